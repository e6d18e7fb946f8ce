// BT.601 full-range colour conversion in fixed point (forward in 1/4096, inverse in 1/2048).
#include "fuse/core/ColorConvert.h"

#include <omp.h>

#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/ImageSize.h"
#include "fuse/core/ParallelFor.h"

namespace xlqfuse {
// Vector twin of the inverse (ColorSimd.cpp).
void YUVToRGBRowHwy(const uint8_t* pIn, uint8_t* pOut, int n);
}  // namespace xlqfuse

namespace {

// The three luma weights add up to 4096, so Y = s >> 12 of white (255, 255, 255) gives s = 255 *
// 4096 and Y = 255 exactly.
const int32_t kWeightR = 1225;
const int32_t kWeightG = 2404;
const int32_t kWeightB = 467;
// The chroma and inverse factors are scaled by 2048; the same constants drive both the forward
// chroma divisors and the inverse in YuvPixelToScaledBgr.
const int32_t kCbFactor = 3629;
const int32_t kCrFactor = 2871;
const int32_t kCbToG = 705;
const int32_t kCrToG = 1463;
// Mid-grey chroma 128 at the forward 1/4096 scale; the rounded variant adds half a unit (2048) so
// the later >> 12 rounds instead of flooring.
const int32_t kChromaOffset = 524288;         // 128 << 12
const int32_t kChromaOffsetRounded = 526336;  // (128 << 12) + 2048

// Takes any int32 and pins it to 0..255; callers use it after shifts that can yield negative or
// above-255 values.
inline uint8_t Clamp255(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

// Shared guard of the image operations: prints the failing operation's name and rejects a null
// image, a missing buffer or a channel count other than 3.
bool Is3Channel(const CBasicImageArray<unsigned char>* p, const char* what) {
    if (p == nullptr || p->m_pData == nullptr) {
        printf("%s: image has no buffer\n", what);
        return false;
    }
    if (p->m_nDim != 3) {
        printf("%s: image has %d channels, 3 expected\n", what, p->m_nDim);
        return false;
    }
    return true;
}

// B, G, R of one Y, U, V pixel (U at index iu, V at iv) scaled by 2048, before clamping.
inline void YuvPixelToScaledBgr(const uint8_t* p, int iu, int iv, int32_t bgr[3]) {
    // Luma is scaled by 2048 and chroma is centred on zero. For example Y = 100 with U = V = 128
    // gives 204800 in every channel, which is 100 after >> 11.
    const int32_t y = 2048 * (int32_t)p[0];
    const int32_t u = (int32_t)p[iu] - 128;
    const int32_t v = (int32_t)p[iv] - 128;
    bgr[0] = y + kCbFactor * u;
    bgr[1] = y - kCbToG * u - kCrToG * v;
    bgr[2] = y + kCrFactor * v;
}

}  // namespace

// ---------------------------------------------------------------- row kernels

void RGBToYUVRowRounded(const uint8_t* pIn, uint8_t* pOut, int n, bool bSwapUV) {
    // The swap only moves where U and V are written; the luma always goes to byte 0.
    const int iu = bSwapUV ? 2 : 1;
    const int iv = bSwapUV ? 1 : 2;
    for (int i = 0; i < n; ++i) {
        const int32_t b = pIn[3 * i], g = pIn[3 * i + 1], r = pIn[3 * i + 2];
        const int32_t s = kWeightR * r + kWeightG * g + kWeightB * b;
        // The products stay inside int32. The largest |4096 b - s| is 3629 * 255, and times 2048
        // that is 1,895,208,960. The division truncates toward zero, so qb lies in [-522240,
        // 522240].
        const int32_t qb = ((4096 * b - s) * 2048) / kCbFactor;
        const int32_t qr = ((4096 * r - s) * 2048) / kCrFactor;
        // Each pixel's three bytes are read before any is written, so pIn may equal pOut. With the
        // rounded offset, qb = -522240 gives U = 1 and qb = 522240 gives 256, which is clamped to
        // 255.
        pOut[3 * i] = Clamp255((s + 2048) >> 12);
        pOut[3 * i + iu] = Clamp255((qb + kChromaOffsetRounded) >> 12);
        pOut[3 * i + iv] = Clamp255((qr + kChromaOffsetRounded) >> 12);
    }
}

void RGBToYUVRowCarried(const uint8_t* pIn, uint8_t* pOut, int n, bool bSwapUV, int32_t* pAccY,
                        int32_t* pAccU, int32_t* pAccV) {
    const int iu = bSwapUV ? 2 : 1;
    const int iv = bSwapUV ? 1 : 2;
    // Accumulators come in from the caller and go back at the end, so a run of pixels can continue
    // across calls, for example from one row into the next.
    int32_t ay = *pAccY, au = *pAccU, av = *pAccV;
    for (int i = 0; i < n; ++i) {
        const int32_t b = pIn[3 * i], g = pIn[3 * i + 1], r = pIn[3 * i + 2];
        const int32_t s = kWeightR * r + kWeightG * g + kWeightB * b;
        const int32_t qb = ((4096 * b - s) * 2048) / kCbFactor;
        const int32_t qr = ((4096 * r - s) * 2048) / kCrFactor;
        ay += s;
        const int32_t yo = ay >> 12;
        // Only the 12-bit remainder is kept and added to the next pixel's sum. The error diffuses
        // along the run, and since s is never negative, luma needs only the upper clamp.
        ay &= 4095;
        const int32_t tb = qb + kChromaOffset;
        // A negative chroma term is dropped to zero before accumulating, which keeps each
        // accumulator non-negative, so the shift and mask stay a plain quotient and remainder.
        au += tb > 0 ? tb : 0;
        const int32_t uo = au >> 12;
        au &= 4095;
        const int32_t tr = qr + kChromaOffset;
        av += tr > 0 ? tr : 0;
        const int32_t vo = av >> 12;
        av &= 4095;
        pOut[3 * i] = (uint8_t)(yo > 255 ? 255 : yo);
        pOut[3 * i + iu] = (uint8_t)(uo > 255 ? 255 : uo);
        pOut[3 * i + iv] = (uint8_t)(vo > 255 ? 255 : vo);
    }
    *pAccY = ay;
    *pAccU = au;
    *pAccV = av;
}

void YUVToRGBRowScalar(const uint8_t* pIn, uint8_t* pOut, int n, int nSwapUV) {
    const int iu = nSwapUV ? 2 : 1;
    const int iv = nSwapUV ? 1 : 2;
    for (int i = 0; i < n; ++i) {
        int32_t x[3];
        YuvPixelToScaledBgr(pIn + 3 * i, iu, iv, x);
        // A negative x stays negative after the shift, and Clamp255 then maps it to 0.
        for (int c = 0; c < 3; ++c) pOut[3 * i + c] = Clamp255(x[c] >> 11);
    }
}

void YUVToRGBRowVector(const uint8_t* pIn, uint8_t* pOut, int n) {
    if (n <= 0) return;
    // Rows that are identical or fully disjoint take the vector kernel. For example with n = 4 (12
    // bytes), pOut = pIn + 3 overlaps partly and goes to the scalar loop instead.
    const ptrdiff_t bytes = (ptrdiff_t)n * 3;
    if (pIn == pOut || pIn + bytes <= pOut || pOut + bytes <= pIn)
        xlqfuse::YUVToRGBRowHwy(pIn, pOut, n);
    else
        YUVToRGBRowScalar(pIn, pOut, n, 0);  // partly overlapping rows: no caller does this
}

void YUVToRGBRowCarried(const uint8_t* pIn, uint8_t* pOut, int n, int nSwapUV, int32_t* pAcc) {
    const int iu = nSwapUV ? 2 : 1;
    const int iv = nSwapUV ? 1 : 2;
    for (int i = 0; i < n; ++i) {
        int32_t x[3];
        YuvPixelToScaledBgr(pIn + 3 * i, iu, iv, x);
        for (int c = 0; c < 3; ++c) {
            // Negative sums are floored to zero before the carry is added. The low four bits of
            // each channel's sum are then kept in pAcc[c] for the same channel of the next pixel.
            int32_t t = x[c] < 0 ? 0 : x[c];
            t += pAcc[c];
            pAcc[c] = t & 15;
            t >>= 11;
            pOut[3 * i + c] = (uint8_t)(t > 255 ? 255 : t);
        }
    }
}

// ---------------------------------------------------------------- image operations

bool RGBToYUV(CBasicImageArray<unsigned char>* pImage, bool bSerial) {
    // The parallel form leaves the channel check to RGBToYUVRows. There it uses no carry and no
    // swap.
    if (!bSerial) return RGBToYUVRows(pImage, false, false);
    if (!Is3Channel(pImage, "RGBToYUV")) return false;
    // A single set of accumulators runs through every row in raster order. Each pixel depends on
    // the previous one, which is why this path stays on the calling thread.
    int32_t ay = 0, au = 0, av = 0;
    for (int y = 0; y < pImage->m_nHeight; ++y) {
        uint8_t* row = pImage->GetRow(y);
        RGBToYUVRowCarried(row, row, pImage->m_nWidth, false, &ay, &au, &av);
    }
    return true;
}

bool RGBToYUVRows(CBasicImageArray<unsigned char>* pImage, bool bCarry, bool bSwapUV) {
    if (!Is3Channel(pImage, "RGBToYUVRows")) return false;
    const int h = pImage->m_nHeight;
    const int w = pImage->m_nWidth;
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        uint8_t* row = pImage->GetRow(y);
        if (bCarry) {
            // Seeding each row from its index makes rows independent of each other, so the carried
            // form can run in parallel. For example, row 3 starts all three accumulators at 12.
            int32_t ay = 4 * y, au = 4 * y, av = 4 * y;
            RGBToYUVRowCarried(row, row, w, bSwapUV, &ay, &au, &av);
        } else {
            RGBToYUVRowRounded(row, row, w, bSwapUV);
        }
    });
    return true;
}

bool YUVToRGB(CBasicImageArray<unsigned char>* pSrc, CRGBYUVImage* pDst, bool bCarry, int nSwapUV) {
    if (!Is3Channel(pSrc, "YUVToRGB")) return false;
    const int w = pSrc->m_nWidth;
    const int h = pSrc->m_nHeight;
    CBasicImageArray<unsigned char>* pOut = pSrc;
    // m_bYUV is cleared before allocation, so it is cleared even when Allocate fails. Passing pSrc
    // itself as pDst converts in place, like a null pDst.
    if (pDst != nullptr && pDst != pSrc) {
        pDst->m_bYUV = false;
        if (!pDst->Allocate(w, h, 3)) return false;
        pOut = pDst;
    }
    // The carried inverse shares one acc across all rows, so it runs serially in raster order.
    if (bCarry) {
        int32_t acc[3] = {0, 0, 0};
        for (int y = 0; y < h; ++y) YUVToRGBRowCarried(pSrc->GetRow(y), pOut->GetRow(y), w, nSwapUV, acc);
    } else if (nSwapUV == 0) {
        xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
            const int y = (int)y_;
            YUVToRGBRowVector(pSrc->GetRow(y), pOut->GetRow(y), w);
        });
    } else {
        xlqpar::ParallelForDynamic(omp_get_num_procs(), 0, h, 8, [&](int64_t y_, int) {
            const int y = (int)y_;
            YUVToRGBRowScalar(pSrc->GetRow(y), pOut->GetRow(y), w, nSwapUV);
        });
    }
    return true;
}

bool RGBToGray(const CBasicImageArray<unsigned char>* pSrc, CBasicImageArray<unsigned char>* pGray,
               bool bSerial) {
    if (!Is3Channel(pSrc, "RGBToGray")) return false;
    // The destination may be larger than the source; only the source's w by h region is written.
    if (pGray == nullptr || pGray->m_pData == nullptr || pGray->m_nWidth < pSrc->m_nWidth ||
        pGray->m_nHeight < pSrc->m_nHeight) {
        printf("RGBToGray: destination missing or smaller than the source\n");
        return false;
    }
    const int w = pSrc->m_nWidth;
    const int h = pSrc->m_nHeight;
    if (bSerial) {
        // The remainder carries across row ends over the whole image. Index 2 is red and index 0
        // is blue, because RGB is stored B, G, R.
        int32_t acc = 0;
        for (int y = 0; y < h; ++y) {
            const uint8_t* in = pSrc->GetRow(y);
            uint8_t* out = pGray->GetRow(y);
            for (int x = 0; x < w; ++x) {
                acc += kWeightR * in[3 * x + 2] + kWeightG * in[3 * x + 1] + kWeightB * in[3 * x];
                const int32_t g = acc >> 12;
                acc &= 4095;
                out[x] = (uint8_t)(g > 255 ? 255 : g);
            }
        }
        return true;
    }
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint8_t* in = pSrc->GetRow(y);
        uint8_t* out = pGray->GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int32_t s = kWeightR * in[3 * x + 2] + kWeightG * in[3 * x + 1] + kWeightB * in[3 * x];
            // Adding 2048 before >> 12 rounds half up, so each pixel is independent and rows can
            // run in parallel.
            out[x] = Clamp255((s + 2048) >> 12);
        }
    });
    return true;
}

bool GetYImage(CYUVImageBasic* pSrc, CBasicImageArray<unsigned char>* pDst) {
    if (pSrc == nullptr || pDst == nullptr) {
        printf("GetYImage: source or destination missing\n");
        return false;
    }
    const int w = pSrc->m_nWidth;
    const int h = pSrc->m_nHeight;
    // A frame is read through its Y plane (a view of another frame has no buffer of its own),
    // every other image through its buffer; an image without pixels needs neither.
    const CYUV420Image* frame = dynamic_cast<const CYUV420Image*>(pSrc);
    const unsigned char* plane = frame != nullptr ? frame->m_pY : pSrc->m_pData;
    // An empty image (w * h of 0) is allowed through without a plane, and it yields an empty
    // destination.
    if (plane == nullptr && (int64_t)w * h > 0) {
        printf("GetYImage: source has no Y plane\n");
        return false;
    }
    if (!pDst->Allocate(w, h, 1)) return false;
    // YUV content is copied through GetYRow. Any other content takes the first byte of each pixel,
    // stepping by m_nDim bytes.
    const bool isYuv = pSrc->IsYUV();
    for (int y = 0; y < h; ++y) {
        uint8_t* out = pDst->GetRow(y);
        if (isYuv) {
            memcpy(out, pSrc->GetYRow(y), (size_t)w);
        } else {
            const uint8_t* in = pSrc->GetRow(y);
            const int d = pSrc->m_nDim;
            for (int x = 0; x < w; ++x) out[x] = in[(ptrdiff_t)x * d];
        }
    }
    return true;
}

bool CRGBYUVImage::FromGrayImage(const CBasicImageArray<unsigned char>* pGray) {
    // The flag is cleared first, so the image reads as RGB even if the checks or the allocation
    // fail.
    m_bYUV = false;
    if (pGray == nullptr || pGray->m_pData == nullptr) {
        printf("FromGrayImage: source has no buffer\n");
        return false;
    }
    const int w = pGray->m_nWidth;
    const int h = pGray->m_nHeight;
    if (!Allocate(w, h, 3)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* in = pGray->GetRow(y);
        uint8_t* out = GetRow(y);
        // Each grey value is copied into all three channels, so the result converts back to the
        // same luma.
        for (int x = 0; x < w; ++x) out[3 * x] = out[3 * x + 1] = out[3 * x + 2] = in[x];
    }
    return true;
}

bool CalcChannelHistograms(const CBasicImageArray<unsigned char>* pImage, int32_t* pHist0,
                           int32_t* pHist1, int32_t* pHist2) {
    if (pImage == nullptr || pImage->m_pData == nullptr) return false;
    if (pHist0 == nullptr || pHist1 == nullptr || pHist2 == nullptr) return false;
    // One block of 768 counters per member; the counts are integers, so which member counts
    // which rows does not change the totals.
    const int nBlocks = xlqpar::DefaultTeamSize();
    // The blocks are value-initialised to zero. The output histograms are cleared only after this
    // allocation succeeds, so they stay untouched on failure.
    int32_t* blocks = new (std::nothrow) int32_t[(size_t)nBlocks * 768]();
    if (blocks == nullptr) {
        printf("CalcChannelHistograms: out of memory\n");
        return false;
    }
    memset(pHist0, 0, 256 * sizeof(int32_t));
    memset(pHist1, 0, 256 * sizeof(int32_t));
    memset(pHist2, 0, 256 * sizeof(int32_t));
    const int w = pImage->m_nWidth;
    const int h = pImage->m_nHeight;
    const uint8_t* base = pImage->m_pData;
    xlqpar::ParallelForChunked(nBlocks, 0, h, [&](int64_t y, int t) {
        int32_t* blk = blocks + (size_t)t * 768;
        // Rows are addressed as width * 3 bytes from m_pData, with no separate row pitch. The
        // member index t selects the block, so no two threads increment the same counters.
        const uint8_t* row = base + (ptrdiff_t)y * w * 3;
        for (int x = 0; x < w; ++x) {
            ++blk[row[3 * x]];
            ++blk[256 + row[3 * x + 1]];
            ++blk[512 + row[3 * x + 2]];
        }
    });
    // Each member's block is summed into the three outputs after the parallel loop has finished.
    for (int b = 0; b < nBlocks; ++b) {
        const int32_t* blk = blocks + (size_t)b * 768;
        for (int i = 0; i < 256; ++i) {
            pHist0[i] += blk[i];
            pHist1[i] += blk[256 + i];
            pHist2[i] += blk[512 + i];
        }
    }
    delete[] blocks;
    return true;
}

bool CalcChannelHistogram(const CBasicImageArray<unsigned char>* pImage, int channel, int32_t* pHist) {
    if (pImage == nullptr || pImage->m_pData == nullptr || pHist == nullptr) return false;
    if (channel < 0 || channel > 2) {
        printf("CalcChannelHistogram: channel %d out of range\n", channel);
        return false;
    }
    // Pixels are walked as one contiguous run of w * h three-byte pixels, starting at the chosen
    // channel's byte.
    memset(pHist, 0, 256 * sizeof(int32_t));
    const int64_t n = (int64_t)pImage->m_nWidth * pImage->m_nHeight;
    const uint8_t* p = pImage->m_pData + channel;
    for (int64_t i = 0; i < n; ++i) ++pHist[p[3 * i]];
    return true;
}
