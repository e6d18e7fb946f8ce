// Image operations of the render stages between the big kernels.
#include "fuse/pyramid/FlowImageOps.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ImageSize.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"

namespace {

// A pool buffer given back on every exit path.
template <typename T>
struct PoolBuf {
    // Stays null until Take succeeds, and also when the pool refuses the request; callers test the
    // returned pointer or Take's result before using it.
    T* p = nullptr;
    bool Take(uint64_t count) {
        // The request is in samples, not bytes: count * sizeof(T) is formed in 64 bits, and 128
        // bytes are added past the last sample.
        p = static_cast<T*>(MemPool::Alloc((size_t)(count * sizeof(T) + 128)));
        return p != nullptr;
    }
    // Because the buffer is given back in the destructor, every early return in the functions
    // below hands the scratch copy back to the pool without explicit cleanup.
    ~PoolBuf() { MemPool::Free(p); }
};


// Copies the w x h x dim region of `src` into a compact W x H x dim buffer, repeating the last
// column and row into the extra columns and rows (W >= w, H >= h).
template <typename T>
void CopyExtended(const CBasicImageArray<T>& src, T* dst, int w, int h, int W, int H, int dim) {
    // Output rows are packed at W * dim elements. Example: w = 5, h = 3, W = 6, H = 4, dim = 1.
    // Output row 3 repeats source row 2, and column 5 of each row repeats that row's pixel 4.
    const int64_t rowOut = (int64_t)W * dim;
    for (int y = 0; y < H; ++y) {
        // Rows at or below h reread the last source row. This needs h >= 1, which callers ensure
        // by returning before this point on an empty region.
        const T* s = src.GetRow(y < h ? y : h - 1);
        T* d = dst + y * rowOut;
        memcpy(d, s, (size_t)w * dim * sizeof(T));
        // Each extra column receives all dim samples of the row's last pixel. The halving callers
        // pad by at most one column.
        for (int x = w; x < W; ++x) memcpy(d + (int64_t)x * dim, s + (int64_t)(w - 1) * dim, (size_t)dim * sizeof(T));
    }
}

template <typename T>
bool IsCompactWhole(const CBasicImageArray<T>& img) {
    // Only the origin and the packed stride are checked. The bottom edge is not checked, since the
    // kernels read just h rows from m_pData.
    return img.m_nLeft == 0 && img.m_nTop == 0 && img.m_nStride == img.m_nRight - img.m_nLeft;
}

// Pointer to a compact w x h copy of src's region (src itself when compact), extended to W x H.
template <typename T>
const T* CompactSource(const CBasicImageArray<T>& src, int w, int h, int W, int H, PoolBuf<T>* tmp) {
    // With no padding and a packed region at the origin, the image's own buffer is returned
    // uncopied. Otherwise the copy belongs to tmp and must not be used after tmp is destroyed.
    if (W == w && H == h && IsCompactWhole(src)) return src.m_pData;
    // Null on pool failure. The caller then returns false with dst already allocated.
    if (!tmp->Take((uint64_t)W * H * src.m_nDim)) return nullptr;
    CopyExtended(src, tmp->p, w, h, W, H, src.m_nDim);
    return tmp->p;
}

// Allocate, plus memory accounting.
bool CountedAllocate(CBasicImageArray<unsigned char>* img, int w, int h, int dim) {
    const uint64_t before = img->m_nBufferSize;
    const unsigned char* old = img->m_pData;
    if (!img->Allocate(w, h, dim)) return false;
    // The full buffer size is reported to MemUsageAdd, not the growth, and only when Allocate
    // moved or resized the buffer. A reused buffer is therefore not counted again.
    if (img->m_pData != old || img->m_nBufferSize != before) MemUsageAdd((size_t)img->m_nBufferSize);
    return true;
}

// A width or height of zero passes this check. Only a missing buffer, a negative size or dim < 1
// fail, so callers handle empty regions themselves after allocating dst.
bool SourceOk(const char* who, const void* data, int w, int h, int dim) {
    if (data == nullptr || w < 0 || h < 0 || dim < 1) {
        printf("%s: source without buffer or of invalid size %d x %d x %d\n", who, w, h, dim);
        return false;
    }
    return true;
}

}  // namespace

void ClearShortImage(CMultiChannelImage* img) {
    if (img == nullptr || img->m_pData == nullptr) return;
    // Clears m_nHeight * m_nWidth * m_nDim int16 samples from the buffer start, ignoring the
    // region and stride.
    memset(img->m_pData, 0, (size_t)img->m_nHeight * (size_t)img->m_nWidth * (size_t)img->m_nDim * sizeof(int16_t));
}

// Each Allocate wrapper gives false for a null image, otherwise Allocate's own result.
bool AllocRGBImage(CRGBYUVImage* img, int w, int h) { return img != nullptr && img->Allocate(w, h, 3); }
bool AllocGrayImage(CBasicImageArray<unsigned char>* img, int w, int h) {
    return img != nullptr && img->Allocate(w, h, 1);
}
bool AllocImage(CBasicImageArray<unsigned char>* img, int w, int h, int n) {
    return img != nullptr && img->Allocate(w, h, n);
}

bool SaveShortImageBMP(const CMultiChannelImage& img, const char* path, int range, int offset, int channel) {
    CGrayImage tmp;
    // Channel selection and the range and offset mapping are left to ToGrayImage. If that
    // conversion fails, no file is written.
    if (!img.ToGrayImage(tmp, channel, range, offset)) return false;
    return tmp.SaveGrayBMP(path);
}

bool SaveYPlaneBMP(const CYUV420Image& frame, const char* path) {
    const int w = frame.m_nRight - frame.m_nLeft, h = frame.m_nBottom - frame.m_nTop;
    // The check is made on the Y plane pointer; the chroma planes are neither read nor checked.
    if (!SourceOk("SaveYPlaneBMP", frame.m_pY, w, h, 1)) return false;
    CGrayImage tmp;
    if (!CountedAllocate(&tmp, w, h, 1)) return false;
    for (int y = 0; y < h; ++y)
        memcpy(tmp.GetRow(y), frame.m_pY + (int64_t)(frame.m_nTop + y) * frame.m_nYStride + frame.m_nLeft, (size_t)w);
    return tmp.SaveGrayBMP(path);
}

bool SaveLabelImage32BMP(const CLabelImage32& labels, const char* path) {
    const int w = labels.m_nRight - labels.m_nLeft, h = labels.m_nBottom - labels.m_nTop;
    if (!SourceOk("SaveLabelImage32BMP", labels.m_pData, w, h, 1)) return false;
    CGrayImage tmp;
    if (!CountedAllocate(&tmp, w, h, 1)) return false;
    for (int y = 0; y < h; ++y) {
        const uint32_t* s = labels.GetRow(y);
        uint8_t* d = tmp.GetRow(y);
        // Only the first channel of each pixel is read, at x * m_nDim. Example: label 3 gives 0u -
        // 3 = 0xFFFFFFFD, whose low byte is 253; label 256 gives 0.
        for (int x = 0; x < w; ++x) d[x] = (uint8_t)(0u - s[(int64_t)x * labels.m_nDim]);
    }
    return tmp.SaveGrayBMP(path);
}

bool CopyGrayImage(CBasicImageArray<unsigned char>* dst, const CBasicImageArray<unsigned char>& src) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    if (dst == nullptr || !SourceOk("CopyGrayImage", src.m_pData, w, h, src.m_nDim)) return false;
    // Copying onto itself is a no-op that returns true, even when the region is strided.
    if (dst == &src) return true;
    if (!CountedAllocate(dst, w, h, 1)) return false;
    for (int y = 0; y < h; ++y) memcpy(dst->GetRow(y), src.GetRow(y), (size_t)w);
    return true;
}

bool CopyChannel(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>* dst, int channel) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop, dim = src.m_nDim;
    // Unlike CopyGrayImage, an in-place call is refused, since dst is reallocated to one channel
    // before src is read.
    if (dst == nullptr || dst == &src || !SourceOk("CopyChannel", src.m_pData, w, h, dim)) return false;
    if (channel < 0) channel = 0;
    // Example: channel 5 with dim = 3 reads channel 2, and channel -1 reads channel 0.
    if (channel > dim - 1) channel = dim - 1;
    // Plain Allocate, so this buffer is not reported through MemUsageAdd.
    if (!dst->Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = src.GetRow(y);
        uint8_t* d = dst->GetRow(y);
        for (int x = 0; x < w; ++x) d[x] = s[(int64_t)x * dim + channel];
    }
    return true;
}

bool DownScaleImage2x(CGaussianPyramid2* k, const CBasicImageArray<unsigned char>& src,
                      CBasicImageArray<unsigned char>* dst, bool dither, bool fiveTap) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop, dim = src.m_nDim;
    if (k == nullptr || dst == nullptr || dst == &src || !SourceOk("DownScaleImage2x", src.m_pData, w, h, dim))
        return false;
    // Odd sizes are rounded up to the next even size. Example: w = 5 gives W = 6 and a destination
    // 3 pixels wide; w = 4 stays 4 and gives 2.
    const int W = w + (w & 1), H = h + (h & 1);
    // dst is sized before the empty check, so an empty source leaves an empty dst and returns
    // true.
    if (!dst->Allocate(W / 2, H / 2, dim)) return false;
    if (W == 0 || H == 0) return true;
    PoolBuf<unsigned char> tmp;
    // s is either src's own buffer or a padded compact copy owned by tmp.
    const unsigned char* s = CompactSource(src, w, h, W, H, &tmp);
    if (s == nullptr) {
        printf("DownScaleImage2x: out of memory for %d x %d\n", W, H);
        return false;
    }
    if (fiveTap) {
        // The five-tap kernel returns nothing, so this path always reports success, and it is
        // passed false for dither whatever the caller asked.
        k->DownScaleByteImage2_opt(s, dst->m_pData, W, H, dim, false);
        return true;
    }
    return k->DownScaleByteImage6Tap_opt(s, dst->m_pData, W, H, dim, dither);
}

bool UpScaleImage2x(CGaussianPyramid2* k, const CBasicImageArray<unsigned char>& src,
                    CBasicImageArray<unsigned char>* dst, bool dither, bool binomial) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop, dim = src.m_nDim;
    if (k == nullptr || dst == nullptr || dst == &src || !SourceOk("UpScaleImage2x", src.m_pData, w, h, dim))
        return false;
    if (!dst->Allocate(2 * w, 2 * h, dim)) return false;
    if (w == 0 || h == 0) return true;
    PoolBuf<unsigned char> tmp;
    // No padding is needed for doubling; the copy is made only to pack a strided or offset region.
    const unsigned char* s = CompactSource(src, w, h, w, h, &tmp);
    if (s == nullptr) return false;
    return binomial ? k->UpScaleByteImage2_opt(s, dst->m_pData, w, h, dim, dither)
                    : k->UpScaleByteImageBilinear_opt(s, dst->m_pData, w, h, dim, dither);
}

bool UpScaleImage2xInto(CGaussianPyramid2* k, const CBasicImageArray<unsigned char>& src,
                        CBasicImageArray<unsigned char>* dst) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    if (k == nullptr || dst == nullptr || dst == &src || src.m_nDim != 1 ||
        !SourceOk("UpScaleImage2xInto", src.m_pData, w, h, 1))
        return false;
    // A one-channel destination that already has a buffer and a 2w x 2h region keeps its buffer
    // and surroundings; only its region is rewritten.
    const bool fits = dst->m_pData != nullptr && dst->m_nDim == 1 && dst->m_nRight - dst->m_nLeft == 2 * w &&
                      dst->m_nBottom - dst->m_nTop == 2 * h;
    if (!fits && !CountedAllocate(dst, 2 * w, 2 * h, 1)) return false;
    if (w == 0 || h == 0) return true;
    PoolBuf<unsigned char> tmp;
    const unsigned char* s = CompactSource(src, w, h, w, h, &tmp);
    if (s == nullptr) return false;
    // A packed destination at the origin receives the kernel output directly, without the extra
    // copy.
    if (IsCompactWhole(*dst)) return k->UpScaleByteImage2_opt(s, dst->m_pData, w, h, 1, false);
    // A region inside a larger buffer: double into a compact buffer and copy the rows in.
    PoolBuf<unsigned char> out;
    // 4 * w * h bytes, which is the compact 2w x 2h one-channel result.
    if (!out.Take((uint64_t)4 * w * h)) return false;
    if (!k->UpScaleByteImage2_opt(s, out.p, w, h, 1, false)) return false;
    // Each packed output row of 2w bytes is copied to the matching row of dst's region through
    // GetRow, which follows dst's stride.
    for (int y = 0; y < 2 * h; ++y) memcpy(dst->GetRow(y), out.p + (int64_t)y * 2 * w, (size_t)2 * w);
    return true;
}

void UpScaleByteReplicateRows(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>* dst,
                              int y0, int y1) {
    // Writes are limited to half of dst's width and clamped to its last row, so a smaller dst is
    // not overrun.
    const int w = std::min(src.m_nRight - src.m_nLeft, dst->m_nWidth / 2), lastRow = dst->m_nHeight - 1;
    if (w <= 0 || lastRow < 0) return;
    // The row range is clipped to [max(y0, 0), min(y1, source height)).
    for (int y = std::max(y0, 0); y < y1 && y < src.m_nBottom - src.m_nTop; ++y) {
        const uint8_t* s = src.GetRow(y);
        uint8_t* d0 = dst->GetRow(std::min(2 * y, lastRow));
        uint8_t* d1 = dst->GetRow(std::min(2 * y + 1, lastRow));
        // Example: source pixel (1, 0) holding v sets dst pixels (2, 0), (3, 0), (2, 1) and (3,
        // 1).
        for (int x = 0; x < w; ++x) d0[2 * x] = d0[2 * x + 1] = d1[2 * x] = d1[2 * x + 1] = s[x];
    }
}

bool UpScaleImage2xReplicate(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>* dst) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    if (dst == nullptr || dst == &src || src.m_nDim != 1 || !SourceOk("UpScaleImage2xReplicate", src.m_pData, w, h, 1))
        return false;
    if (!CountedAllocate(dst, 2 * w, 2 * h, 1)) return false;
    // One task per source row. Row y writes only dst rows 2y and 2y + 1, so no two tasks write the
    // same bytes.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y, int) {
        UpScaleByteReplicateRows(src, dst, (int)y, (int)y + 1);
    });
    return true;
}

bool UpScaleShortImage2x(CGaussianPyramid2* k, const CMultiChannelImage& src, CMultiChannelImage* dst, bool dither) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop, dim = src.m_nDim;
    if (k == nullptr || dst == nullptr || dst == &src || !SourceOk("UpScaleShortImage2x", src.m_pData, w, h, dim))
        return false;
    if (!dst->Allocate(2 * w, 2 * h, dim)) return false;
    // Bit depth and the value range are set before the empty check, so even an empty result
    // carries src's maximum and minimum.
    dst->m_nBitDepth = 8;
    dst->m_nMaxValue = src.m_nMaxValue;
    dst->m_nMinValue = src.m_nMinValue;
    if (w == 0 || h == 0) return true;
    PoolBuf<short> tmp;
    const short* s = CompactSource(src, w, h, w, h, &tmp);
    if (s == nullptr) return false;
    return k->UpScaleShortImage2_opt(s, dst->m_pData, w, h, dim, dither);
}

bool AddDivideShortImages(const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* out,
                          int divisor) {
    const int aw = a.m_nRight - a.m_nLeft, ah = a.m_nBottom - a.m_nTop;
    const int w = b.m_nRight - b.m_nLeft, h = b.m_nBottom - b.m_nTop, dim = b.m_nDim;
    if (out == nullptr || a.m_pData == nullptr || b.m_pData == nullptr || aw < w || ah < h || a.m_nDim != dim ||
        w < 0 || h < 0) {
        printf("AddDivideShortImages: refused (a %d x %d x %d, b %d x %d x %d)\n", aw, ah, a.m_nDim, w, h, dim);
        return false;
    }
    // a and b are read through GetRow and may be strided. The output o is written packed at
    // rowPitch elements per row.
    auto body = [&](short* o, int64_t rowPitch) {
        const int64_t n = (int64_t)w * dim;
        // Rows are independent, and each task writes only its own output row.
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
            const int y = (int)y_;
            const short* pa = a.GetRow(y);
            const short* pb = b.GetRow(y);
            short* po = o + y * rowPitch;
            for (int64_t i = 0; i < n; ++i) {
                // The sum of two int16 samples (a coarse level and a saturated detail) can leave
                // the int16 range: it saturates, since a wrapped sum turns bright into dark.
                const int32_t s = (int32_t)pa[i] + pb[i];
                // Division truncates toward zero: s = -7 with divisor 2 gives -3. Example of
                // saturation: 30000 + 10000 = 40000 becomes 32767.
                po[i] = xlqfilt::SaturateShort(divisor == 0 ? 0 : (divisor == 1 ? s : s / divisor));
            }
        });
    };
    // Captured before out is touched, because out may be a.
    const int32_t maxV = a.m_nMaxValue, minV = a.m_nMinValue;
    if (out != &a) {
        // Writing into b is allowed only when a and b are equal-size packed images. Then element i
        // is read from both before it is written, at the same index.
        if (out == &b && !(IsCompactWhole(b) && IsCompactWhole(a) && aw == w && ah == h)) {
            printf("AddDivideShortImages: output may be a, or b only when both are equal compact images\n");
            return false;
        }
        // When out is b, b keeps its buffer and no allocation takes place.
        if (out != &b && !out->Allocate(w, h, dim)) return false;
        out->m_nBitDepth = 8;
        out->m_nMaxValue = maxV;
        out->m_nMinValue = minV;
        body(out->m_pData, (int64_t)w * dim);
        return true;
    }
    // The in-place case reads and writes each element at the same index. a's own maximum and
    // minimum are already in place.
    if (aw == w && ah == h && IsCompactWhole(a) && IsCompactWhole(b)) {
        body(out->m_pData, (int64_t)w * dim);
        out->m_nBitDepth = 8;
        return true;
    }
    // Rows of another width would overwrite rows still to be read: form the result apart.
    CMultiChannelImage tmp;
    if (!tmp.Allocate(w, h, dim)) return false;
    // The result is formed in a fresh image at b's size. CopyFrom then replaces a, so no unread
    // row of a is overwritten early.
    body(tmp.m_pData, (int64_t)w * dim);
    tmp.m_nMaxValue = maxV;
    tmp.m_nMinValue = minV;
    tmp.m_nBitDepth = 8;
    return out->CopyFrom(tmp);
}

bool DownScaleShortLegacy(CGaussianPyramid2* k, const CMultiChannelImage& src, CMultiChannelImage* dst, bool dither,
                          bool pyramidFilter) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop, dim = src.m_nDim;
    if (k == nullptr || dst == nullptr || dst == &src || !SourceOk("DownScaleShortLegacy", src.m_pData, w, h, dim))
        return false;
    // Same odd-size rounding as DownScaleImage2x, but for 16-bit samples.
    const int W = w + (w & 1), H = h + (h & 1);
    const int32_t maxV = src.m_nMaxValue, minV = src.m_nMinValue;
    if (!dst->Allocate(W / 2, H / 2, dim)) return false;
    dst->m_nMaxValue = maxV;
    dst->m_nMinValue = minV;
    dst->m_nBitDepth = 8;
    if (W == 0 || H == 0) return true;
    PoolBuf<short> tmp;
    const short* s = CompactSource(src, w, h, W, H, &tmp);
    if (s == nullptr) {
        printf("DownScaleShortLegacy: out of memory for %d x %d\n", W, H);
        return false;
    }
    // Kernel selection: pyramidFilter takes the five-tap team kernel with no carry; otherwise
    // dither takes the serial six-tap kernel with carry, and the default is the team six-tap
    // kernel without carry.
    if (pyramidFilter) return k->DownScaleShortImage2_opt(s, dst->m_pData, W, H, dim);
    if (dither) return k->DownScaleShortImage6Tap(s, dst->m_pData, W, H, dim, true);
    return k->DownScaleShortImage6Tap_opt(s, dst->m_pData, W, H, dim);
}

bool UpScaleShortLegacy(CGaussianPyramid2* k, const CMultiChannelImage& src, CMultiChannelImage* dst, bool dither,
                        bool pyramidFilter) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop, dim = src.m_nDim;
    if (k == nullptr || dst == nullptr || dst == &src || !SourceOk("UpScaleShortLegacy", src.m_pData, w, h, dim))
        return false;
    const int32_t maxV = src.m_nMaxValue, minV = src.m_nMinValue;
    if (!dst->Allocate(2 * w, 2 * h, dim)) return false;
    dst->m_nMaxValue = maxV;
    dst->m_nMinValue = minV;
    dst->m_nBitDepth = 8;
    if (w == 0 || h == 0) return true;
    PoolBuf<short> tmp;
    const short* s = CompactSource(src, w, h, w, h, &tmp);
    if (s == nullptr) return false;
    // Selection mirrors the halving: binomial with dither passed on, else serial bilinear with
    // carry, else team bilinear truncated. 2w and 2h are passed as ow and oh, which that kernel
    // does not read.
    if (pyramidFilter) return k->UpScaleShortImage2_opt(s, dst->m_pData, w, h, dim, dither);
    if (dither) return k->UpScaleShortImageBilinear(s, dst->m_pData, w, h, dim, true);
    return k->UpScaleShortImageBilinear_opt(s, dst->m_pData, w, h, 2 * w, 2 * h, dim);
}
