#include <omp.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "fuse/fusion/Hsv.h"
#include "fuse/tone/ColourPass.h"
#include "fuse/tone/ToneInternal.h"

namespace {
inline int32_t DivS(int32_t v, int32_t s) { return s == 0 ? 0 : v / s; }
inline uint8_t Clamp255(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }
template <typename T>
bool Covers(const CBasicImageArray<T>& img, int32_t w, int32_t h, int32_t dim) {
    return img.m_pData != nullptr && img.m_nDim >= dim && RegionW(img) >= w && RegionH(img) >= h;
}
}  // namespace

void CountGrayHist256(const CBasicImageArray<unsigned char>& img, int32_t hist[256]) {
    memset(hist, 0, 256 * sizeof(int32_t));
    if (img.m_pData == nullptr) return;
    const int32_t W = RegionW(img), H = RegionH(img), dim = img.m_nDim;
#pragma omp parallel num_threads(4)
    {
        int32_t local[256] = {0};
#pragma omp for schedule(static)
        for (int32_t y = 0; y < H; ++y) {
            const unsigned char* r = img.GetRow(y);
            for (int32_t x = 0; x < W; ++x) ++local[r[(size_t)x * dim]];
        }
#pragma omp critical(colour_hist256)
        for (int k = 0; k < 256; ++k) hist[k] += local[k];
    }
}

void CountLevelHist(const CMultiChannelImage& fusedYLF, int32_t s, int32_t nMinLowLevel, int32_t nMaxHighLevel,
                    int32_t* hist) {
    const int32_t n = nMaxHighLevel - nMinLowLevel + 1;
    if (n < 1 || hist == nullptr) return;
    memset(hist, 0, (size_t)n * sizeof(int32_t));
    if (fusedYLF.m_pData == nullptr) return;
    const int32_t W = RegionW(fusedYLF), H = RegionH(fusedYLF), dim = fusedYLF.m_nDim;
#pragma omp parallel num_threads(4)
    {
        std::vector<int32_t> local((size_t)n, 0);
#pragma omp for schedule(dynamic, 8)
        for (int32_t y = 0; y < H; ++y) {
            const short* r = fusedYLF.GetRow(y);
            for (int32_t x = 0; x < W; ++x) {
                const int32_t level = DivS(r[(size_t)x * dim], s);
                const int32_t bin = level < nMinLowLevel ? 0 : (level < nMaxHighLevel ? level : nMaxHighLevel) - nMinLowLevel;
                ++local[bin];
            }
        }
#pragma omp critical(colour_levelhist)
        for (int32_t k = 0; k < n; ++k) hist[k] += local[k];
    }
}

bool PackYUV16(const CMultiChannelImage& fusedYLF, const CMultiChannelImage& fusedUVLF, CMultiChannelImage& out) {
    const int32_t W = RegionW(fusedYLF), H = RegionH(fusedYLF);
    if (fusedYLF.m_pData == nullptr || !Covers(fusedUVLF, W, H, 2)) {
        printf("PackYUV16: chroma missing or smaller than the luma\n");
        return false;
    }
    if (!out.Allocate(W, H, 3)) return false;
    const int32_t yDim = fusedYLF.m_nDim, cDim = fusedUVLF.m_nDim;
#pragma omp parallel for schedule(dynamic, 8)
    for (int32_t y = 0; y < H; ++y) {
        const short* py = fusedYLF.GetRow(y);
        const short* pc = fusedUVLF.GetRow(y);
        short* o = out.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            o[3 * x] = py[(size_t)x * yDim];
            o[3 * x + 1] = pc[(size_t)x * cDim];
            o[3 * x + 2] = pc[(size_t)x * cDim + 1];
        }
    }
    return true;
}

void YCbCrToBGRPixel(const int16_t ycc[3], int32_t bUVOrder, int32_t s, int16_t bgr[3]) {
    const int32_t Y = ycc[0];
    const int32_t Cb = bUVOrder ? ycc[2] : ycc[1], Cr = bUVOrder ? ycc[1] : ycc[2];
    const int32_t u = Cr - 128 * s, t = Cb - 128 * s;
    const int32_t A = 2048 * Y + 3629 * t;
    bgr[0] = (int16_t)(A >> 11);
    bgr[1] = (int16_t)((A - 1463 * u - 4334 * t) >> 11);
    bgr[2] = (int16_t)((2048 * Y + 2871 * u) >> 11);
}

namespace {
bool ConvertRows(CMultiChannelImage& c, CMultiChannelImage& v, int32_t bUVOrder, int32_t s, int32_t* histY,
                 int32_t* histV, int32_t minLow, int32_t n) {
    if (c.m_pData == nullptr || c.m_nDim < 3) {
        printf("YCbCrToBGRValue: colour image missing or not three channels\n");
        return false;
    }
    const int32_t W = RegionW(c), H = RegionH(c), dim = c.m_nDim;
    if (!v.Allocate(W, H, 1)) return false;
    const bool hist = histY != nullptr && histV != nullptr && n >= 1;
    if (hist) {
        memset(histY, 0, (size_t)n * sizeof(int32_t));
        memset(histV, 0, (size_t)n * sizeof(int32_t));
    }
    const int32_t team = hist ? 4 : omp_get_num_procs();
#pragma omp parallel num_threads(team)
    {
        std::vector<int32_t> ly(hist ? (size_t)n : 0, 0), lv(hist ? (size_t)n : 0, 0);
#pragma omp for schedule(dynamic, 8)
        for (int32_t y = 0; y < H; ++y) {
            short* p = c.GetRow(y);
            short* pv = v.GetRow(y);
            for (int32_t x = 0; x < W; ++x) {
                short* px = p + (size_t)x * dim;
                if (hist) {
                    int32_t b = DivS(px[0], s) - minLow;
                    b = b < 0 ? 0 : (b > n - 1 ? n - 1 : b);
                    ++ly[b];
                }
                int16_t bgr[3];
                YCbCrToBGRPixel(px, bUVOrder, s, bgr);
                px[0] = bgr[0];
                px[1] = bgr[1];
                px[2] = bgr[2];
                int32_t m = bgr[0] > bgr[1] ? bgr[0] : bgr[1];
                m = m > bgr[2] ? m : bgr[2];
                const int16_t val = (int16_t)DivS(m, s);
                pv[x] = val;
                if (hist) {
                    int32_t b = val - minLow;
                    b = b < 0 ? 0 : (b > n - 1 ? n - 1 : b);
                    ++lv[b];
                }
            }
        }
        if (hist) {
#pragma omp critical(colour_convhist)
            for (int32_t k = 0; k < n; ++k) {
                histY[k] += ly[k];
                histV[k] += lv[k];
            }
        }
    }
    return true;
}
}  // namespace

bool YCbCrToBGRValue(CMultiChannelImage& lfColour16, CMultiChannelImage& lfValue16, int32_t bUVOrder, int32_t s) {
    return ConvertRows(lfColour16, lfValue16, bUVOrder, s, nullptr, nullptr, 0, 0);
}

bool YCbCrToBGRValueHist(const ColourPassParams& params, CMultiChannelImage& lfColour16,
                         CMultiChannelImage& lfValue16, int32_t bUVOrder, int32_t* histY, int32_t* histV, int32_t s) {
    const int32_t n = params.nMaxHighLevel - params.nMinLowLevel + 1;
    return ConvertRows(lfColour16, lfValue16, bUVOrder, s, histY, histV, params.nMinLowLevel, n);
}

bool ToneCurveHSV(const CMultiChannelImage& lfColour16, const CBasicImageArray<unsigned char>& refY,
                  const int16_t* lut, int32_t start, int32_t end, const int16_t sat[256], int32_t s,
                  CRGBYUVImage& toneBGR8) {
    const int32_t W = RegionW(lfColour16), H = RegionH(lfColour16);
    if (lfColour16.m_pData == nullptr || lfColour16.m_nDim < 3 || !Covers(refY, W, H, 1) || lut == nullptr ||
        sat == nullptr || end < start || s <= 0) {
        printf("ToneCurveHSV: inputs missing or not matching, tone image not written\n");
        return false;
    }
    if (!toneBGR8.Allocate(W, H, 3)) return false;
    toneBGR8.m_bYUV = false;
    const int32_t dim = lfColour16.m_nDim, yDim = refY.m_nDim, lo = s * start, hi = s * end;
#pragma omp parallel for schedule(dynamic, 8)
    for (int32_t y = 0; y < H; ++y) {
        const short* p = lfColour16.GetRow(y);
        const unsigned char* z = refY.GetRow(y);
        unsigned char* o = toneBGR8.GetRow(y);
        for (int32_t x = 0; x < W; ++x) {
            int32_t hs[2];
            int16_t V;
            ToneHSVPixel(p + (size_t)x * dim, lut, start, end, lo, hi, s, sat[z[(size_t)x * yDim]], hs, &V,
                         o + 3 * (size_t)x);
        }
    }
    return true;
}

bool PastePortrait(const CBasicImageArray<unsigned char>& portraitMask, const CRGBYUVImage& portraitBGR8,
                   CRGBYUVImage& toneBGR8) {
    const int32_t W = RegionW(toneBGR8), H = RegionH(toneBGR8);
    if (toneBGR8.m_pData == nullptr || !Covers(portraitBGR8, W, H, 3) || portraitMask.m_pData == nullptr) {
        printf("PastePortrait: images missing or not matching, tone image kept\n");
        return false;
    }
    const int32_t mW = RegionW(portraitMask), mH = RegionH(portraitMask), mDim = portraitMask.m_nDim;
    const int32_t tDim = toneBGR8.m_nDim, pDim = portraitBGR8.m_nDim;
    const int32_t cols = W < mW ? W : mW;
#pragma omp parallel for schedule(dynamic, 8)
    for (int32_t y = 0; y < H; ++y) {
        if (y >= mH) continue;
        const unsigned char* mk = portraitMask.GetRow(y);
        const unsigned char* pp = portraitBGR8.GetRow(y);
        unsigned char* t = toneBGR8.GetRow(y);
        for (int32_t x = 0; x < cols; ++x) {
            const int32_t m = mk[(size_t)x * mDim];
            if (m == 0) continue;
            for (int c = 0; c < 3; ++c) {
                unsigned char& T = t[(size_t)x * tDim + c];
                const int32_t P = pp[(size_t)x * pDim + c];
                T = m >= 128 ? (unsigned char)P : (unsigned char)((m * P + (128 - m) * T + 64) / 128);
            }
        }
    }
    return true;
}

void AddBackHFRowScalar(const uint8_t* ycc, const int16_t* yhf, int32_t yhfDim, const int16_t* uvhf, int32_t uvhfDim,
                        int32_t s, int32_t W, uint8_t* outY, uint8_t* outUV) {
    for (int32_t x = 0; x < W; ++x) {
        outY[x] = Clamp255(ycc[3 * x] + DivS(yhf[(size_t)x * yhfDim], s));
        outUV[2 * x] = Clamp255(ycc[3 * x + 1] + DivS(uvhf[(size_t)x * uvhfDim], s));
        outUV[2 * x + 1] = Clamp255(ycc[3 * x + 2] + DivS(uvhf[(size_t)x * uvhfDim + 1], s));
    }
}

void AddBackHFRowVector(const uint8_t* ycc, const int16_t* yhf, int32_t yhfDim, const int16_t* uvhf, int32_t uvhfDim,
                        int32_t s, int32_t W, uint8_t* outY, uint8_t* outUV) {
    if (s == 0) {
        AddBackHFRowScalar(ycc, yhf, yhfDim, uvhf, uvhfDim, s, W, outY, outUV);
        return;
    }
    int32_t x = 0;
    // Eight pixels per step: de-interleave into lanes, add the truncated quotients (32-bit lanes,
    // so an 8-bit path high frequency near the 16-bit limits cannot wrap), saturate to 0..255,
    // then narrow and interleave again.
    for (; x + 8 <= W; x += 8) {
        int32_t y8[8], c1[8], c2[8];
        for (int k = 0; k < 8; ++k) {
            const size_t i = (size_t)(x + k);
            y8[k] = ycc[3 * i] + yhf[i * yhfDim] / s;
            c1[k] = ycc[3 * i + 1] + uvhf[i * uvhfDim] / s;
            c2[k] = ycc[3 * i + 2] + uvhf[i * uvhfDim + 1] / s;
        }
        for (int k = 0; k < 8; ++k) {
            outY[x + k] = Clamp255(y8[k]);
            outUV[2 * (x + k)] = Clamp255(c1[k]);
            outUV[2 * (x + k) + 1] = Clamp255(c2[k]);
        }
    }
    if (x < W)
        AddBackHFRowScalar(ycc + 3 * (size_t)x, yhf + (size_t)x * yhfDim, yhfDim, uvhf + (size_t)x * uvhfDim, uvhfDim,
                           s, W - x, outY + x, outUV + 2 * (size_t)x);
}

bool AddBackHF(const CRGBYUVImage& toneYCC8, const CMultiChannelImage& fusedYHF0,
               const CMultiChannelImage& fusedUVHF0, int32_t s, CGrayImage& pastedY, CGrayImage& pastedUV) {
    const int32_t W = RegionW(toneYCC8), H = RegionH(toneYCC8);
    if (toneYCC8.m_pData == nullptr || toneYCC8.m_nDim < 3 || !Covers(fusedYHF0, W, H, 1) ||
        !Covers(fusedUVHF0, W, H, 2)) {
        printf("AddBackHF: high frequencies missing or smaller than the image\n");
        return false;
    }
    if (!pastedY.Allocate(W, H, 1) || !pastedUV.Allocate(W, H, 2)) return false;
    const int32_t yDim = fusedYHF0.m_nDim, cDim = fusedUVHF0.m_nDim;
#pragma omp parallel for schedule(dynamic, 8)
    for (int32_t y = 0; y < H; ++y)
        AddBackHFRowVector(toneYCC8.GetRow(y), fusedYHF0.GetRow(y), yDim, fusedUVHF0.GetRow(y), cDim, s, W,
                           pastedY.GetRow(y), pastedUV.GetRow(y));
    return true;
}
