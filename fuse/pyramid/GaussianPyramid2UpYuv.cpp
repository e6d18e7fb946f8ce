// Conversions between semi-planar YUV 4:2:0 and interleaved YUV 4:4:4 at the
// chroma resolution: the half-size image averages each 2 x 2 luma block
// (truncating) and pairs it with the chroma sample of the block; the double-size
// image takes the chroma unchanged and doubles the luma with the kernel's
// linear doublings along rows and then columns. Buffers come from MemPool.
#include <string.h>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"
#include "fuse/pyramid/PyramidInternal.h"

using namespace xlqpyr;

namespace xlqpyrup {

namespace {

// Of the layout codes, the downscale rejects only the planar one; every other value is read as
// interleaved U, V pairs.
const int kChromaPlanar = 2;        // separate U and V planes
const int kChromaPairsUV = 1;       // one interleaved plane of U, V pairs
// The slack is added to the downscale destination and to both upscale scratch buffers, but not to
// the upscale destination.
const uint64_t kImageSlack = 128;   // spare bytes the image classes add to a buffer

// The region of an image, checked: non-negative edges, right >= left, bottom >= top.
template <typename T>
bool ReadRegion(const char* op, const CBasicImageArray<T>* img, int64_t* w, int64_t* h) {
    // A zero-width or zero-height region passes this check.
    if (img->m_nLeft < 0 || img->m_nTop < 0 || img->m_nRight < img->m_nLeft || img->m_nBottom < img->m_nTop) {
        PyrLogError("%s: bad region [%d, %d, %d, %d]", op, img->m_nLeft, img->m_nTop, img->m_nRight,
                    img->m_nBottom);
        return false;
    }
    *w = int64_t(img->m_nRight) - img->m_nLeft;
    *h = int64_t(img->m_nBottom) - img->m_nTop;
    return true;
}

}  // namespace

bool DownScaleYUV420ToYUV444(const CYUV420Image* src, CRGBYUVImage* dst) {
    if (src == nullptr || dst == nullptr) {
        PyrLogError("DownScaleYUV420ToYUV444: null image");
        return false;
    }
    // m_bYUV is cleared before the layout and plane checks, so every return after the null check
    // leaves it false.
    dst->m_bYUV = false;
    if (src->m_nChromaLayout == kChromaPlanar) {
        PyrLogError("DownScaleYUV420ToYUV444: the source must be semi-planar");
        return false;
    }
    if (src->m_pY == nullptr || src->m_pUV == nullptr) {
        PyrLogError("DownScaleYUV420ToYUV444: the source has no planes");
        return false;
    }
    int64_t rw = 0, rh = 0;
    if (!ReadRegion("DownScaleYUV420ToYUV444", src, &rw, &rh)) return false;
    // An odd last column or row is dropped: a region of 101 x 51 gives 50 x 25.
    const int64_t W = rw / 2, H = rh / 2;
    const uint64_t need = uint64_t(3 * W * H) + kImageSlack;
    // A buffer that is already large enough is reused as it is. Otherwise the old one is freed
    // only if the image owns it, and the header is zeroed first, so a failed allocation leaves an
    // empty image.
    if (dst->m_nBufferSize < need) {
        if (dst->m_pData != nullptr && !dst->m_bExternal) MemPool::Free(dst->m_pData);
        dst->m_pData = nullptr;
        dst->m_nBufferSize = 0;
        dst->m_nLeft = dst->m_nTop = dst->m_nRight = dst->m_nBottom = 0;
        dst->m_bExternal = false;
        dst->m_nWidth = dst->m_nHeight = dst->m_nDim = 0;
        dst->m_pData = static_cast<unsigned char*>(MemPool::Alloc(size_t(need)));
        if (dst->m_pData == nullptr) {
            PyrLogError("DownScaleYUV420ToYUV444: out of pool memory (%llu bytes)", (unsigned long long)need);
            return false;
        }
        dst->m_nBufferSize = need;
        dst->m_bExternal = false;
    }
    // Rows are packed tightly: the stride equals the width, at three bytes per pixel.
    dst->m_nWidth = dst->m_nStride = int32_t(W);
    dst->m_nHeight = dst->m_nAllocHeight = int32_t(H);
    dst->m_nDim = 3;
    dst->m_nLeft = 0;
    dst->m_nTop = 0;
    dst->m_nRight = int32_t(W);
    dst->m_nBottom = int32_t(H);
    const int64_t L = src->m_nLeft, T = src->m_nTop;
    for (int64_t y = 0; y < H; ++y) {
        // Output row y averages luma rows T + 2y and T + 2y + 1.
        const uint8_t* a = src->m_pY + (T + 2 * y) * src->m_nYStride + L;
        const uint8_t* c = a + src->m_nYStride;
        // The chroma row is T / 2 + y. For an even L, the pair of source column L starts at byte L
        // of the interleaved plane (pair L / 2, two bytes each).
        const uint8_t* uv = src->m_pUV + (T / 2 + y) * src->m_nUVStride + L;
        uint8_t* o = dst->m_pData + 3 * W * y;
        for (int64_t x = 0; x < W; ++x) {
            // Truncating mean: 10 + 11 + 12 + 13 = 46, and 46 >> 2 = 11.
            o[3 * x] = uint8_t((a[2 * x] + a[2 * x + 1] + c[2 * x] + c[2 * x + 1]) >> 2);
            o[3 * x + 1] = uv[2 * x];
            o[3 * x + 2] = uv[2 * x + 1];
        }
    }
    return true;
}

bool UpScaleYUV444ToYUV420(CGaussianPyramid2* kernel, const CBasicImageArray<unsigned char>* src,
                           CYUV420Image* dst) {
    if (kernel == nullptr || src == nullptr || dst == nullptr) {
        PyrLogError("UpScaleYUV444ToYUV420: null argument");
        return false;
    }
    if (src->m_nDim != 3 || src->m_pData == nullptr) {
        PyrLogError("UpScaleYUV444ToYUV420: the source must be a three-channel image (dim %d)", src->m_nDim);
        return false;
    }
    int64_t W = 0, H = 0;
    if (!ReadRegion("UpScaleYUV444ToYUV420", src, &W, &H)) return false;
    // These limits keep 2W, 2H and the strides and region edges written below within int32.
    if (W < 1 || H < 1 || 2 * W > INT32_MAX / 4 || 2 * H > INT32_MAX / 4) {
        PyrLogError("UpScaleYUV444ToYUV420: bad region size %lld x %lld", (long long)W, (long long)H);
        return false;
    }
    // 1. Luma scratch.
    const size_t lumaBytes = size_t(W * H) + kImageSlack;
    uint8_t* luma = static_cast<uint8_t*>(MemPool::Alloc(lumaBytes));
    if (luma == nullptr) {
        PyrLogError("UpScaleYUV444ToYUV420: out of pool memory for the luma scratch");
        return false;
    }
    // Each pool allocation is added to the usage counter here and subtracted again when it is
    // released, so the counter returns to its old value.
    MemUsageAdd(lumaBytes);
    auto freeLuma = [&]() {
        MemPool::Free(luma);
        MemUsageSub(lumaBytes);
    };
    // 2. Destination buffer and header.
    const uint64_t need = uint64_t(6 * W * H);
    // Width and height are set before the buffer check, so they change even if the allocation
    // below fails.
    dst->m_nWidth = int32_t(2 * W);
    dst->m_nHeight = int32_t(2 * H);
    if (dst->m_nBufferSize < need) {
        if (dst->m_pData != nullptr && !dst->m_bExternal) {
            MemPool::Free(dst->m_pData);
            MemUsageSub(size_t(dst->m_nBufferSize));
        }
        dst->m_pData = nullptr;
        dst->m_nBufferSize = 0;
        dst->m_nLeft = dst->m_nTop = dst->m_nRight = dst->m_nBottom = 0;
        dst->m_bExternal = false;
        dst->m_pY = dst->m_pUV = dst->m_pV = nullptr;
        dst->m_nYStride = dst->m_nUVStride = dst->m_nVStride = 0;
        dst->m_pData = static_cast<unsigned char*>(MemPool::Alloc(size_t(need)));
        if (dst->m_pData == nullptr) {
            PyrLogError("UpScaleYUV444ToYUV420: out of pool memory (%llu bytes)", (unsigned long long)need);
            freeLuma();
            return false;
        }
        dst->m_nBufferSize = need;
        dst->m_bExternal = false;
        MemUsageAdd(size_t(need));
    }
    dst->m_nLeft = 0;
    dst->m_nTop = 0;
    dst->m_nRight = int32_t(2 * W);
    dst->m_nBottom = int32_t(2 * H);
    dst->m_pY = dst->m_pData;
    dst->m_nYStride = int32_t(2 * W);
    // The chroma plane starts right after the luma plane's 4WH bytes.
    dst->m_pUV = dst->m_pData + 4 * W * H;
    dst->m_nUVStride = int32_t(2 * W);
    dst->m_nChromaLayout = kChromaPairsUV;
    // 3. Luma into the scratch, chroma pairs into the chroma plane.
    for (int64_t y = 0; y < H; ++y) {
        // The source stride counts pixels, so the row and column offset is multiplied by the
        // channel count to get bytes.
        const uint8_t* s = src->m_pData + int64_t(src->m_nDim) * (int64_t(src->m_nStride) * (src->m_nTop + y) +
                                                                 src->m_nLeft);
        uint8_t* l = luma + W * y;
        // The chroma is copied unchanged, at the source resolution: one pair per source pixel.
        uint8_t* uv = dst->m_pUV + 2 * W * y;
        for (int64_t x = 0; x < W; ++x) {
            l[x] = s[3 * x];
            uv[2 * x] = s[3 * x + 1];
            uv[2 * x + 1] = s[3 * x + 2];
        }
    }
    // 4. Row-doubled luma.
    const size_t interBytes = size_t(2 * W * H) + kImageSlack;
    uint8_t* inter = static_cast<uint8_t*>(MemPool::Alloc(interBytes));
    if (inter == nullptr) {
        PyrLogError("UpScaleYUV444ToYUV420: out of pool memory for the row-doubled luma");
        // Only the luma scratch is released here; dst keeps the header and buffer set up above.
        freeLuma();
        return false;
    }
    MemUsageAdd(interBytes);
    // 5, 6. Linear doubling along rows, then along columns.
    kernel->LinearUpScaleByteRows(luma, inter, int(W), int(H), 1, 1);
    kernel->LinearUpScaleByteColumns(inter, dst->m_pY, int(2 * W), int(H), 1, 1);
    // 7. Scratch back to the pool; the counters fall by what they rose.
    MemPool::Free(inter);
    MemUsageSub(interBytes);
    freeLuma();
    return true;
}

}  // namespace xlqpyrup
