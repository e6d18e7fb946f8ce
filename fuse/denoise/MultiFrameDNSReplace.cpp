// Masked replacement of a frame's quarter-resolution low band: the byte blend under a weight
// map, the bit split of a byte image, and the two-level pyramid replacement itself.
#include <algorithm>
#include <cstring>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/pyramid/GaussianPyramid2.h"

namespace {

using mfdns::RegionH;
using mfdns::RegionW;
template <typename T>
T* RegionRow(CBasicImageArray<T>& img, int y) {
    return img.m_pData + (size_t)img.m_nDim * ((size_t)(img.m_nTop + y) * img.m_nStride + img.m_nLeft);
}
template <typename T>
const T* RegionRow(const CBasicImageArray<T>& img, int y) {
    return img.m_pData + (size_t)img.m_nDim * ((size_t)(img.m_nTop + y) * img.m_nStride + img.m_nLeft);
}

// Pixel i (in raster order over the source region's width) of an image, rows by its stride: the
// secondary images are walked at the source's width so that their row padding is skipped.
template <typename T>
bool HoldsPixels(const CBasicImageArray<T>& img, int64_t n, const char* who, const char* what) {
    const int64_t have = (int64_t)RegionW(img) * RegionH(img);
    if (img.m_pData == nullptr || have < n) {
        XlqLogError("%s: %s holds %lld pixels, %lld needed", who, what, (long long)have, (long long)n);
        return false;
    }
    return true;
}

}  // namespace

void CMultiFrameYUVDNSFilter::BlendByteImageByMask(const CBasicImageArray<unsigned char>& src,
                                                   CBasicImageArray<unsigned char>& dst,
                                                   const CBasicImageArray<unsigned char>& weight) {
    const int64_t n = (int64_t)RegionW(src) * RegionH(src);
    if (src.m_nDim != 3 || dst.m_nDim != 3 || weight.m_nDim != 1) {
        XlqLogError("BlendByteImageByMask: channels %d, %d, %d refused (3, 3, 1)", src.m_nDim, dst.m_nDim,
                    weight.m_nDim);
        return;
    }
    if (!HoldsPixels(dst, n, "BlendByteImageByMask", "destination") ||
        !HoldsPixels(weight, n, "BlendByteImageByMask", "weight map"))
        return;
    const int sw = RegionW(src), dw = RegionW(dst), ww = RegionW(weight);
    for (int64_t i = 0; i < n; ++i) {
        const uint8_t* s = RegionRow(src, (int)(i / sw)) + 3 * (i % sw);
        uint8_t* d = RegionRow(dst, (int)(i / dw)) + 3 * (i % dw);
        const int w = RegionRow(weight, (int)(i / ww))[i % ww];
        if (w == 0) {
            d[0] = s[0], d[1] = s[1], d[2] = s[2];
        } else if (w < 128) {
            for (int c = 0; c < 3; ++c) d[c] = (uint8_t)((s[c] * (128 - w) + d[c] * w + 64) >> 7);
        }
    }
}

bool CMultiFrameYUVDNSFilter::SplitByteImageBits(const CBasicImageArray<unsigned char>& src, CGrayImage& high,
                                                 CGrayImage& low) {
    const int w = RegionW(src), h = RegionH(src);
    if (src.m_nDim != 1) {
        XlqLogError("SplitByteImageBits: %d channels refused (one channel)", src.m_nDim);
        return false;
    }
    if (!ReallocGrayImage(&high, w, h) || !ReallocGrayImage(&low, w, h)) return false;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = RegionRow(src, y);
        for (int x = 0; x < w; ++x) {
            high.m_pData[(size_t)y * w + x] = (uint8_t)(s[x] >> 6);
            low.m_pData[(size_t)y * w + x] = (uint8_t)(s[x] << 2);
        }
    }
    return true;
}

// A compact W x H copy of a w x h region of `dim` channels, the last column and row repeated.
static bool EvenCopy(CGaussianPyramid2& k, const uint8_t* packed, int w, int h, int dim, CBasicImageArray<unsigned char>& out) {
    const int W = w + (w & 1), H = h + (h & 1);
    if (!PrepareImageBuffer(&out, W, H, dim, (uint64_t)W * H * dim + 128, false)) return false;
    k.ExtendByteImage(packed, out.m_pData, w, h, W, H, dim);
    return true;
}

bool CMultiFrameYUVDNSFilter::ReplaceLowBandByMask(const CRGBYUVImage& replacement, const CGrayImage& guide,
                                                   const CYUV420Image& frame, int threshold, CRGBYUVImage& rebuilt,
                                                   CMultiChannelImage& lumaDetail) {
    const int w = RegionW(frame), h = RegionH(frame);
    if (frame.m_pY == nullptr || frame.m_pUV == nullptr || w < 2 || h < 2 || replacement.m_nDim != 3 ||
        replacement.m_pData == nullptr) {
        XlqLogError("ReplaceLowBandByMask: frame %d x %d or replacement refused", w, h);
        return false;
    }
    const int W0 = w + (w & 1), H0 = h + (h & 1), W1 = W0 / 2, H1 = H0 / 2;
    const int W2 = (W1 + (W1 & 1)) / 2, H2 = (H1 + (H1 & 1)) / 2;
    CGaussianPyramid2 k;

    // Mask of the guide, 0 below the threshold and 128 elsewhere.
    CBasicImageArray<unsigned char> mask;
    ThresholdMaskBelow(guide, mask, threshold);
    if (mask.m_pData == nullptr) return false;

    // Frame luma as a compact W0 x H0 plane (last column and row repeated), halved to level 0.
    CBasicImageArray<unsigned char> luma, reduced;
    if (!PrepareImageBuffer(&luma, W0, H0, 1, (uint64_t)W0 * H0 + 128, false)) return false;
    for (int y = 0; y < H0; ++y) {
        const uint8_t* s = frame.m_pY + (size_t)(frame.m_nTop + std::min(y, h - 1)) * frame.m_nYStride + frame.m_nLeft;
        uint8_t* d = luma.m_pData + (size_t)y * W0;
        memcpy(d, s, (size_t)w);
        if (W0 > w) d[w] = d[w - 1];
    }
    if (!PrepareImageBuffer(&reduced, W1, H1, 1, (uint64_t)W1 * H1 + 128, false)) return false;
    if (!k.DownScaleByteImage6Tap(luma.m_pData, reduced.m_pData, W0, H0, 1, false)) return false;

    // Level 0: reduced luma with the frame's chroma pair of each 2 x 2 block (edge pairs repeated
    // for odd sizes).
    CRGBYUVImage level0;
    if (!PrepareImageBuffer<unsigned char>(&level0, W1, H1, 3, (uint64_t)W1 * H1 * 3 + 128, false)) return false;
    const int cw = std::max(w / 2, 1), ch = std::max(h / 2, 1);
    for (int r = 0; r < H1; ++r) {
        const uint8_t* uv =
            frame.m_pUV + (size_t)(frame.m_nTop / 2 + std::min(r, ch - 1)) * frame.m_nUVStride + (frame.m_nLeft & ~1);
        uint8_t* o = level0.m_pData + (size_t)r * W1 * 3;
        const uint8_t* yv = reduced.m_pData + (size_t)r * W1;
        for (int j = 0; j < W1; ++j) {
            const int p = std::min(j, cw - 1);
            o[3 * j] = yv[j];
            o[3 * j + 1] = uv[2 * p];
            o[3 * j + 2] = uv[2 * p + 1];
        }
    }
    reduced.Release();

    // Luma detail: the frame's luma minus level 0's luma enlarged again.
    CBasicImageArray<unsigned char> y1, enlargedY;
    if (!PrepareImageBuffer(&y1, W1, H1, 1, (uint64_t)W1 * H1 + 128, false)) return false;
    for (int i = 0; i < W1 * H1; ++i) y1.m_pData[i] = level0.m_pData[3 * i];
    if (!PrepareImageBuffer(&enlargedY, W0, H0, 1, (uint64_t)W0 * H0 + 128, false)) return false;
    if (!k.UpScaleByteImageBilinear_opt(y1.m_pData, enlargedY.m_pData, W1, H1, 1, false)) return false;
    y1.Release();
    if (!PrepareImageBuffer<short>(&lumaDetail, w, h, 1, (uint64_t)w * h * 2 + 128, false)) return false;
    lumaDetail.m_nMaxValue = 255;
    lumaDetail.m_nMinValue = 0;
    lumaDetail.m_nBitDepth = 8;
    for (int y = 0; y < h; ++y)
        k.SubtractByteEdge(luma.m_pData + (size_t)y * W0, enlargedY.m_pData + (size_t)y * W0,
                           lumaDetail.m_pData + (size_t)y * w, w, 1, W0, 1, 1);
    luma.Release();
    enlargedY.Release();

    // Level 1 and its enlargement; level 0's detail against it.
    CBasicImageArray<unsigned char> even;
    const uint8_t* l0 = level0.m_pData;
    if ((W1 & 1) || (H1 & 1)) {
        if (!EvenCopy(k, level0.m_pData, W1, H1, 3, even)) return false;
        l0 = even.m_pData;
    }
    CRGBYUVImage level1, enlarged1;
    if (!PrepareImageBuffer<unsigned char>(&level1, W2, H2, 3, (uint64_t)W2 * H2 * 3 + 128, false)) return false;
    if (!k.DownScaleByteImage6Tap(l0, level1.m_pData, 2 * W2, 2 * H2, 3, false)) return false;
    even.Release();
    if (!k.UpScaleRGBYUVImage(level1, enlarged1, false, false)) return false;
    if (enlarged1.m_nWidth < W1 || enlarged1.m_nHeight < H1) return false;
    CMultiChannelImage detail0;
    if (!PrepareImageBuffer<short>(&detail0, W1, H1, 3, (uint64_t)W1 * H1 * 6 + 128, false)) return false;
    detail0.m_nMaxValue = 255;
    detail0.m_nMinValue = 0;
    detail0.m_nBitDepth = 8;
    k.SubtractByteEdge(level0.m_pData, enlarged1.m_pData, detail0.m_pData, W1, H1, 2 * W2, 2 * H2, 3);

    // Half mask: weights 0 (below the threshold) to 128.
    const int mw = RegionW(mask), mh = RegionH(mask);
    CBasicImageArray<unsigned char> maskEven, halfMask;
    const uint8_t* m = mask.m_pData;
    if ((mw & 1) || (mh & 1)) {
        if (!EvenCopy(k, mask.m_pData, mw, mh, 1, maskEven)) return false;
        m = maskEven.m_pData;
    }
    const int hw = (mw + (mw & 1)) / 2, hh = (mh + (mh & 1)) / 2;
    if (!PrepareImageBuffer(&halfMask, hw, hh, 1, (uint64_t)hw * hh + 128, false)) return false;
    if (!k.DownScaleByteImage6Tap(m, halfMask.m_pData, 2 * hw, 2 * hh, 1, false)) return false;

    // Blend the replacement into level 1 (refused when the mask or level 1 is smaller), enlarge
    // again and add level 0's detail back.
    const int64_t n = (int64_t)RegionW(replacement) * RegionH(replacement);
    if (!HoldsPixels(level1, n, "ReplaceLowBandByMask", "level 1") ||
        !HoldsPixels(halfMask, n, "ReplaceLowBandByMask", "half mask"))
        return false;
    BlendByteImageByMask(replacement, level1, halfMask);
    if (!k.UpScaleRGBYUVImage(level1, enlarged1, false, false)) return false;
    return k.AddBackRGBYUVEdge(enlarged1, detail0, rebuilt);
}
