// One level of 2x2 Haar-type bands of 8-bit planes: a half-size low band and three half-size
// detail bands in 16 bits, and the rendering of detail bands back into an 8-bit picture.
#include <cstdio>

#include "fuse/core/ImageAlloc.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/resample/WaveletPyramid.h"

namespace {

// Shapes a band image to w x h with `channels` samples, value range 0..511 at 8 bits.
bool ShapeBand(CMultiChannelImage* img, int w, int h, int channels) {
    if (!ResizeShortImage(img, w, h, channels)) return false;
    img->m_nMaxValue = 511;
    img->m_nMinValue = 0;
    img->m_nBitDepth = 8;
    return true;
}

// Splits the 2w x 2h bytes whose rows start `stride` bytes apart at src. Source rows at or past
// `rows` repeat row rows - 1. The centred form subtracts 256 from the low band.
void SplitCells(const uint8_t* src, int64_t stride, int rows, int w, int h, bool centred, CMultiChannelImage* low,
                CMultiChannelImage* detail) {
    for (int y = 0; y < h; ++y) {
        // Row indexes clamp to rows - 1: with rows = 5 and h = 3, y = 2 reads row 4 twice.
        const int r0 = 2 * y < rows ? 2 * y : rows - 1;
        const int r1 = 2 * y + 1 < rows ? 2 * y + 1 : rows - 1;
        short* lo = low->GetRow(y);
        // Low values land one per cell; details land three per cell in the detail row.
        HaarSplitLumaRow(src + (int64_t)r0 * stride, src + (int64_t)r1 * stride, w, lo, 1, detail->GetRow(y));
        if (centred)
            for (int x = 0; x < w; ++x) lo[x] = (short)(lo[x] - 256);
    }
}

bool SplitPlane(const uint8_t* src, int64_t stride, int rows, int w, int h, bool centred, CMultiChannelImage* low,
                CMultiChannelImage* detail) {
    // Bands are shaped before the source check. Empty sizes, or fewer than two source rows,
    // succeed without reading src and leave the shaped bands unfilled.
    if (low == nullptr || detail == nullptr || w < 0 || h < 0) {
        printf("HaarSplit: invalid arguments\n");
        return false;
    }
    if (!ShapeBand(low, w, h, 1) || !ShapeBand(detail, w, h, 3)) return false;
    if (w == 0 || h == 0 || rows < 2) return true;
    if (src == nullptr) {
        printf("HaarSplit: no source samples\n");
        return false;
    }
    SplitCells(src, stride, rows, w, h, centred, low, detail);
    return true;
}

// Shared check for the gray entry points; who names the caller in the message.
bool IsGrayPlane(const CGrayImage* img, const char* who) {
    if (img == nullptr || img->m_pData == nullptr || img->m_nDim != 1) {
        printf("%s: source must be a one-channel image with a buffer\n", who);
        return false;
    }
    return true;
}

}  // namespace

bool CMultiFrameYUVDNSFilter::HaarSplitBytePlane(const uint8_t* pSrc, CMultiChannelImage* pLow,
                                                 CMultiChannelImage* pDetail, int w, int h) {
    // The source is a packed buffer of 2h rows of 2w bytes each.
    return SplitPlane(pSrc, 2 * (int64_t)w, 2 * h, w, h, false, pLow, pDetail);
}

// Rows are taken through the image's stride, so regions inside wider buffers split correctly.
bool CMultiFrameYUVDNSFilter::HaarSplitGrayImage(const CGrayImage* pSrc, CMultiChannelImage* pLow,
                                                 CMultiChannelImage* pDetail) {
    if (!IsGrayPlane(pSrc, "HaarSplitGrayImage")) return false;
    // Odd region sizes drop their last column or row: a 7 x 5 region gives 3 x 2 bands.
    const int w = (pSrc->m_nRight - pSrc->m_nLeft) >> 1, h = (pSrc->m_nBottom - pSrc->m_nTop) >> 1;
    const uint8_t* src = pSrc->m_pData + (int64_t)pSrc->m_nTop * pSrc->m_nStride + pSrc->m_nLeft;
    return SplitPlane(src, pSrc->m_nStride, 2 * h, w, h, false, pLow, pDetail);
}

bool CMultiFrameYUVDNSFilter::HaarSplitYPlane(const CYUV420Image* pSrc, CMultiChannelImage* pLow,
                                              CMultiChannelImage* pDetail) {
    if (pSrc == nullptr || pSrc->m_pY == nullptr) {
        printf("HaarSplitYPlane: frame without a luma plane\n");
        return false;
    }
    const int w = (pSrc->m_nRight - pSrc->m_nLeft) >> 1, h = (pSrc->m_nBottom - pSrc->m_nTop) >> 1;
    // Same split as for a gray image, walking the luma plane with its own stride.
    const uint8_t* src = pSrc->m_pY + (int64_t)pSrc->m_nTop * pSrc->m_nYStride + pSrc->m_nLeft;
    return SplitPlane(src, pSrc->m_nYStride, 2 * h, w, h, false, pLow, pDetail);
}

bool CMultiFrameYUVDNSFilter::HaarSplitGrayCentred(const CGrayImage* pSrc, CMultiChannelImage* pLow,
                                                   CMultiChannelImage* pDetail) {
    if (!IsGrayPlane(pSrc, "HaarSplitGrayCentred")) return false;
    const int w = (pSrc->m_nRight - pSrc->m_nLeft) >> 1, h = (pSrc->m_nBottom - pSrc->m_nTop) >> 1;
    const uint8_t* src = pSrc->m_pData + (int64_t)pSrc->m_nTop * pSrc->m_nStride + pSrc->m_nLeft;
    // Rows below the image repeat its last row.
    const int rows = pSrc->m_nHeight - pSrc->m_nTop;
    // With no row at or below the top, the bands are only shaped.
    if (rows < 1) return ShapeBand(pLow, w, h, 1) && ShapeBand(pDetail, w, h, 3);
    return SplitPlane(src, pSrc->m_nStride, rows, w, h, true, pLow, pDetail);
}

// Renders each cell's three details as a 2x2 block around 128, using halved sums with a sign
// pattern per position. Zero details give four 128s; h0 = 20 with the others 0 gives 138, 138 on
// top and 118, 118 below. The output is reused when it is already a gray 2w x 2h region and
// reallocated otherwise.
bool CMultiFrameYUVDNSFilter::DetailBandsToGray(const CMultiChannelImage* pDetail, CGrayImage* pOut) {
    if (pDetail == nullptr || pOut == nullptr || pDetail->m_pData == nullptr || pDetail->m_nDim != 3) {
        printf("DetailBandsToGray: detail bands must be a three-channel image with a buffer\n");
        return false;
    }
    const int w = pDetail->m_nRight - pDetail->m_nLeft, h = pDetail->m_nBottom - pDetail->m_nTop;
    const bool reuse = pOut->m_pData != nullptr && pOut->m_nDim == 1 && pOut->m_nRight - pOut->m_nLeft == 2 * w &&
                       pOut->m_nBottom - pOut->m_nTop == 2 * h;
    if (!reuse && !ReallocGrayImage(pOut, 2 * w, 2 * h)) return false;
    auto clamp8 = [](int v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); };
    for (int y = 0; y < h; ++y) {
        const short* de = pDetail->GetRow(y);
        uint8_t* o0 = pOut->GetRow(2 * y);
        uint8_t* o1 = pOut->GetRow(2 * y + 1);
        for (int x = 0; x < w; ++x) {
            const int h0 = de[3 * x], h1 = de[3 * x + 1], h2 = de[3 * x + 2];
            o0[2 * x] = clamp8((h0 + h1 + h2 + 256) / 2);
            o0[2 * x + 1] = clamp8((h0 - h1 - h2 + 256) / 2);
            o1[2 * x] = clamp8((h1 - h0 - h2 + 256) / 2);
            o1[2 * x + 1] = clamp8((h2 - h0 - h1 + 256) / 2);
        }
    }
    return true;
}
