// Long and short exposure fusion of the multi-frame denoise filter: the plain average of the
// accumulated burst is the short exposure, the boosted average the long one. Both are split into
// a half-resolution low image and 2x2 Haar details; where the long exposure nears saturation the
// short one takes over, level by level on a Laplacian pyramid of the low images weighted by a
// Gaussian pyramid of the weights, and at full resolution for the details.
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ScaledDump.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/resample/DownSample.h"
#include "fuse/resample/SmallSmooth.h"
#include "fuse/resample/UpSample.h"
#include "fuse/resample/WaveletPyramid.h"

namespace {

// Array size of the pyramid levels. LongShortPyramidTop stops one below it, so top stays a valid
// index.
constexpr int kMaxFusionLevels = 16;

using xlqfilt::ImgRelRow;
using xlqfilt::RegionH;
using xlqfilt::RegionW;

// GetYRow is called through a cast because it is not const; the row is only read.
const uint8_t* LumaRow(const CYUV420Image* f, int r) { return const_cast<CYUV420Image*>(f)->GetYRow(r); }

template <typename T>
bool HasSamples(const CBasicImageArray<T>* img) {
    return img != nullptr && img->m_pData != nullptr && img->m_nDim >= 1;
}

// Saves a semi-planar frame as an RGB BMP through its three-channel expansion.
void DumpFrameRGB(const CYUV420Image& f, const char* path) {
    // Expands to an aligned three-channel image and converts it to RGB in place. The BMP is
    // written only when both steps succeed, and the buffer is released either way.
    CRGBYUVImage rgb;
    if (f.ToYUV444Aligned(&rgb, true, 0) && YUVToRGB(&rgb, nullptr, false, 0)) rgb.SaveBMP(path);
    rgb.Release();
}

}  // namespace

// Packs both exposures into six channels per 2x2 cell, long at 0..2 and short at 3..5. The low
// image holds the Haar low luma plus the doubled, centred chroma; the detail image holds the three
// Haar details. A trailing odd row or column is dropped, and chroma layout 2 is refused.
bool CMultiFrameYUVDNSFilter::DecomposeLongShort(const CYUV420Image* pLong, const CYUV420Image* pShort,
                                                 CMultiChannelImage* pLow, CMultiChannelImage* pDetail) {
    const CYUV420Image* ex[2] = {pLong, pShort};
    for (const CYUV420Image* f : ex)
        if (f == nullptr || f->m_pY == nullptr || f->m_pUV == nullptr || f->m_nChromaLayout == 2 || pLow == nullptr ||
            pDetail == nullptr) {
            printf("DecomposeLongShort: missing exposure or output\n");
            return false;
        }
    if (RegionW(pLong) != RegionW(pShort) || RegionH(pLong) != RegionH(pShort)) {
        printf("DecomposeLongShort: exposures of %d x %d and %d x %d differ in size\n", RegionW(pLong), RegionH(pLong),
               RegionW(pShort), RegionH(pShort));
        return false;
    }
    const int w0 = RegionW(pLong) / 2, h0 = RegionH(pShort) / 2;
    if (!ResizeShortImage(pLow, w0, h0, 6) || !ResizeShortImage(pDetail, w0, h0, 6)) return false;
    for (CMultiChannelImage* o : {pLow, pDetail}) {
        o->m_nMaxValue = 255;
        o->m_nMinValue = 0;
        o->m_nBitDepth = 8;
    }
    // With fewer than two rows h0 is 0, and the bands stay shaped but empty.
    if (RegionH(pLong) < 2) return true;
    // det holds three details for 64 cells, so each row is split in chunks of at most 64 cells.
    short det[3 * 64];
    for (int i = 0; i < h0; ++i) {
        short* lo = pLow->GetRow(i);
        short* de = pDetail->GetRow(i);
        for (int e = 0; e < 2; ++e) {
            const CYUV420Image* f = ex[e];
            const uint8_t* uv = f->m_pUV + ((int64_t)f->m_nTop / 2 + i) * f->m_nUVStride + f->m_nLeft;
            // The shared 2x2 cell kernel, 64 cells at a time through a small detail buffer.
            for (int x0 = 0; x0 < w0; x0 += 64) {
                const int n = w0 - x0 < 64 ? w0 - x0 : 64;
                // Low values go straight into channel 3e with a step of six. The details are
                // copied from det into the same channels of the detail image.
                HaarSplitLumaRow(LumaRow(f, 2 * i) + 2 * x0, LumaRow(f, 2 * i + 1) + 2 * x0, n, lo + 6 * x0 + 3 * e,
                                 6, det);
                for (int x = 0; x < n; ++x) std::memcpy(de + 6 * (x0 + x) + 3 * e, det + 3 * x, 3 * sizeof(short));
            }
            for (int x = 0; x < w0; ++x) {
                // Chroma is centred on 128 and doubled: 200 becomes 144 and 0 becomes -256.
                lo[6 * x + 3 * e + 1] = (short)(2 * (uv[2 * x] - 128));
                lo[6 * x + 3 * e + 2] = (short)(2 * (uv[2 * x + 1] - 128));
            }
        }
    }
    return true;
}

// D is the long low luma and E the short. The weight stays 128 (all long) up to D = 382, then
// falls as 511 - D, clamped at 0: D = 450 gives 61. The mask rises from 0 at E = 495 by 8 per step
// to a cap of 128: E = 505 gives 80. The three means go to members and the log; a zero-sized image
// leaves them 0.
bool CMultiFrameYUVDNSFilter::BuildLongShortWeights(const CMultiChannelImage* pLow, CGrayImage* pWeight,
                                                    CGrayImage* pMask) {
    if (!HasSamples(pLow) || pLow->m_nDim < 2 || (pLow->m_nDim & 1) || pWeight == nullptr || pMask == nullptr) {
        printf("BuildLongShortWeights: needs a low image with long and short channels\n");
        return false;
    }
    const int w = RegionW(pLow), h = RegionH(pLow), n = pLow->m_nDim;
    if (!pWeight->Allocate(w, h, 1) || !pMask->Allocate(w, h, 1)) return false;
    m_nLMeanY = m_nSMeanY = m_nCMeanY = 0;
    int64_t sumL = 0, sumS = 0, sumC = 0;
    for (int r = 0; r < h; ++r) {
        const short* s = ImgRelRow(pLow, r);
        uint8_t* wt = pWeight->GetRow(r);
        uint8_t* m = pMask->GetRow(r);
        for (int x = 0; x < w; ++x) {
            const int D = s[(int64_t)x * n], E = s[(int64_t)x * n + n / 2];
            if (D > 382) {
                const int v = 511 - D;
                wt[x] = (uint8_t)(v < 0 ? 0 : v);
                // Above the knee the estimate moves from E toward D by (511 - D) / 128, the same
                // weighting the band blend applies.
                sumC += E + ((D - E) * (511 - D)) / 128;
            } else {
                wt[x] = 128;
                sumC += D;
            }
            m[x] = (uint8_t)(E < 495 ? 0 : ((E - 495) * 8 > 128 ? 128 : (E - 495) * 8));
            sumL += D;
            sumS += E;
        }
    }
    const int64_t cnt = (int64_t)w * h;
    if (cnt > 0) {
        m_nLMeanY = (int32_t)(sumL / cnt);
        m_nSMeanY = (int32_t)(sumS / cnt);
        m_nCMeanY = (int32_t)(sumC / cnt);
    }
    printf("LMeanY=%d SMeanY=%d CMeanY=%d\n", m_nLMeanY, m_nSMeanY, m_nCMeanY);
    return true;
}

// Each input pixel holds u long channels followed by u short ones. Each output channel is short +
// (long - short) * w / 128, so weight 128 gives the long value and 0 the short. Long 400, short
// 200 and weight 64 give 300. The range is read before pOut is reshaped.
bool CMultiFrameYUVDNSFilter::BlendLongShortBands(const CMultiChannelImage* pIn, const CGrayImage* pWeight,
                                                  CMultiChannelImage* pOut) {
    if (!HasSamples(pIn) || pIn->m_nDim < 2 || (pIn->m_nDim & 1) || !HasSamples(pWeight) || pWeight->m_nDim != 1 ||
        pOut == nullptr || pOut == pIn) {
        printf("BlendLongShortBands: needs long and short channels, a one-channel weight map and another output\n");
        return false;
    }
    const int w = RegionW(pIn), h = RegionH(pIn), u = pIn->m_nDim / 2;
    if (RegionW(pWeight) < w || RegionH(pWeight) < h) {
        printf("BlendLongShortBands: weight map smaller than the bands\n");
        return false;
    }
    const int32_t mx = pIn->m_nMaxValue, mn = pIn->m_nMinValue;
    if (!ResizeShortImage(pOut, w, h, u)) return false;
    pOut->m_nMaxValue = mx;
    pOut->m_nMinValue = mn;
    pOut->m_nBitDepth = 8;
    for (int r = 0; r < h; ++r) {
        const short* s = ImgRelRow(pIn, r);
        const uint8_t* wt = ImgRelRow(pWeight, r);
        short* o = pOut->GetRow(r);
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < u; ++k) {
                const int l = s[(int64_t)x * 2 * u + k], sh = s[(int64_t)x * 2 * u + u + k];
                o[(int64_t)x * u + k] = (short)(sh + ((l - sh) * wt[x]) / 128);
            }
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::SubtractShortImage(CMultiChannelImage* pA, const CMultiChannelImage* pB) {
    // b's rows are clamped to its height: it needs a row when a has rows.
    if (!HasSamples(pA) || !HasSamples(pB) || pA->m_nDim != pB->m_nDim || RegionW(pB) < RegionW(pA) ||
        (RegionH(pA) > 0 && pB->m_nHeight < 1)) {
        printf("SubtractShortImage: images of different channels or a narrower subtrahend or one without a row\n");
        return false;
    }
    const int64_t n = (int64_t)RegionW(pA) * pA->m_nDim;
    for (int r = 0; r < RegionH(pA); ++r) {
        short* a = ImgRelRow(pA, r);
        const short* b = ImgRelRow(pB, r);
        // The difference wraps in 16 bits through unsigned arithmetic, so AddShortImage's wrapping
        // sum restores the original exactly when the same b is added back.
        for (int64_t i = 0; i < n; ++i) a[i] = (short)(uint16_t)((uint32_t)(int32_t)a[i] - (uint32_t)(int32_t)b[i]);
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::AddShortImage(const CMultiChannelImage* pA, CMultiChannelImage* pB) {
    // a's rows are clamped to its height: it needs a row when b has rows.
    if (!HasSamples(pA) || !HasSamples(pB) || pA->m_nDim != pB->m_nDim || RegionW(pA) < RegionW(pB) ||
        (RegionH(pB) > 0 && pA->m_nHeight < 1)) {
        printf("AddShortImage: images of different channels or a narrower addend or one without a row\n");
        return false;
    }
    const int64_t n = (int64_t)RegionW(pB) * pB->m_nDim;
    for (int r = 0; r < RegionH(pB); ++r) {
        const short* a = ImgRelRow(pA, r);
        short* b = ImgRelRow(pB, r);
        for (int64_t i = 0; i < n; ++i) b[i] = (short)(uint16_t)((uint32_t)(int32_t)a[i] + (uint32_t)(int32_t)b[i]);
    }
    return true;
}

// Measures channel 0 of the low band: its mean, its maximum, and maxY1. maxY1 is the mask-weighted
// mean luma when the mask averages at least 1 per pixel, else the plain maximum; this also keeps a
// zero mask sum out of the division. When maxY1 exceeds 511, all channels of both bands are scaled
// by 512 / maxY1 in Q9.
bool CMultiFrameYUVDNSFilter::NormalizeHDRBrightness(CMultiChannelImage* pLow, const CGrayImage* pMask,
                                                     CMultiChannelImage* pDetail) {
    if (!HasSamples(pLow) || pLow->m_nDim != 3 || !HasSamples(pMask) || pMask->m_nDim != 1 || !HasSamples(pDetail) ||
        pDetail->m_nDim != 3) {
        printf("NormalizeHDRBrightness: needs three-channel bands and a one-channel mask\n");
        return false;
    }
    const int w = RegionW(pLow), h = RegionH(pLow);
    if (RegionW(pMask) < w || RegionH(pMask) < h) {
        printf("NormalizeHDRBrightness: mask smaller than the low band\n");
        return false;
    }
    int64_t sum = 0, maskSum = 0, prod = 0;
    int mx = 0;
    for (int r = 0; r < h; ++r) {
        const short* s = ImgRelRow(pLow, r);
        const uint8_t* m = ImgRelRow(pMask, r);
        for (int x = 0; x < w; ++x) {
            const int v = s[3 * x];
            sum += v;
            if (v > mx) mx = v;
            maskSum += m[x];
            prod += (int64_t)v * m[x];
        }
    }
    const int64_t cnt = (int64_t)w * h;
    int meanY = 0, maxY1 = 0;
    if (cnt > 0) {
        meanY = (int)(sum / cnt);
        maxY1 = maskSum < cnt ? mx : (int)(prod / maskSum);
    } else {
        mx = 0;
    }
    printf("MeanY=%d maxY=%d maxY1=%d\n", meanY, mx, maxY1);
    if (maxY1 > 511) {
        // f = 262144 / maxY1 equals 512 * 512 / maxY1: maxY1 = 600 gives f = 436, which maps 600
        // to 510. The low band floors with a shift while the detail band truncates toward zero
        // with a division; the two differ only on negative values.
        const int f = 262144 / maxY1;
        for (int r = 0; r < h; ++r) {
            short* s = ImgRelRow(pLow, r);
            for (int x = 0; x < 3 * w; ++x) s[x] = (short)(((int32_t)s[x] * f) >> 9);
        }
        const int wd = RegionW(pDetail), hd = RegionH(pDetail);
        for (int r = 0; r < hd; ++r) {
            short* d = ImgRelRow(pDetail, r);
            for (int x = 0; x < 3 * wd; ++x) d[x] = (short)(((int32_t)d[x] * f) / 512);
        }
    }
    return true;
}

// Doubles both dimensions with the bilinear kernel, keeping channel count and value range. The
// range is read before pDst is reshaped. An empty source leaves a shaped but empty output.
bool CMultiFrameYUVDNSFilter::UpSampleShortImage2x(const CMultiChannelImage* pSrc, CMultiChannelImage* pDst) {
    if (!HasSamples(pSrc) || pDst == nullptr || pDst == pSrc) {
        printf("UpSampleShortImage2x: missing source or output\n");
        return false;
    }
    const int w = RegionW(pSrc), h = RegionH(pSrc);
    // The bilinear kernel reads packed rows from the region's first sample.
    if (pSrc->m_nStride != w && h > 1) {
        printf("UpSampleShortImage2x: source rows are not packed\n");
        return false;
    }
    const int32_t mx = pSrc->m_nMaxValue, mn = pSrc->m_nMinValue;
    if (!ResizeShortImage(pDst, 2 * w, 2 * h, pSrc->m_nDim)) return false;
    pDst->m_nMaxValue = mx;
    pDst->m_nMinValue = mn;
    pDst->m_nBitDepth = 8;
    if (w == 0 || h == 0) return true;
    return UpSample2xBilinear16(ImgRelRow(pSrc, 0), pDst->m_pData, pSrc->m_nDim, w, h);
}

// Stores a - b + 128 clamped to 0..255. pDst may be pA, which is then written in place without
// reallocation.
bool CMultiFrameYUVDNSFilter::DifferenceGrayImage(const CGrayImage* pA, const CGrayImage* pB, CGrayImage* pDst) {
    if (!HasSamples(pA) || pA->m_nDim != 1 || !HasSamples(pB) || pB->m_nDim != 1 || pDst == nullptr || pDst == pB) {
        printf("DifferenceGrayImage: needs one-channel planes\n");
        return false;
    }
    const int w = RegionW(pA), h = RegionH(pA);
    if (RegionW(pB) < w || RegionH(pB) < h) {
        printf("DifferenceGrayImage: second plane smaller than the first\n");
        return false;
    }
    if (pDst != pA && !pDst->Allocate(w, h, 1)) return false;
    for (int r = 0; r < h; ++r) {
        const uint8_t* a = ImgRelRow(pA, r);
        const uint8_t* b = ImgRelRow(pB, r);
        uint8_t* d = ImgRelRow(pDst, r);
        for (int x = 0; x < w; ++x) {
            const int v = a[x] - b[x] + 128;
            d[x] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
    return true;
}

// Adds d - 128 back, clamped. This undoes DifferenceGrayImage only where that step did not clamp:
// a = 200 and b = 50 give 255, and adding that back to 50 yields 177, not 200.
bool CMultiFrameYUVDNSFilter::AddDifferenceGrayImage(CGrayImage* pA, const CGrayImage* pD) {
    if (!HasSamples(pA) || pA->m_nDim != 1 || !HasSamples(pD) || pD->m_nDim != 1) {
        printf("AddDifferenceGrayImage: needs one-channel planes\n");
        return false;
    }
    const int w = RegionW(pD), h = RegionH(pD);
    if (RegionW(pA) < w || RegionH(pA) < h) {
        printf("AddDifferenceGrayImage: plane smaller than the difference\n");
        return false;
    }
    for (int r = 0; r < h; ++r) {
        uint8_t* a = ImgRelRow(pA, r);
        const uint8_t* d = ImgRelRow(pD, r);
        for (int x = 0; x < w; ++x) {
            const int v = a[x] + d[x] - 128;
            a[x] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
    return true;
}

// Counts ceiling halvings while both sides stay above 4, capped at kMaxFusionLevels - 1. For
// example, 100 x 60 goes to 50 x 30, 25 x 15, 13 x 8 and 7 x 4, and the function returns 4.
int CMultiFrameYUVDNSFilter::LongShortPyramidTop(int w0, int h0) {
    // The first reduction is always made.
    int l = 1, w = (w0 + 1) / 2, h = (h0 + 1) / 2;
    while (w > 4 && h > 4 && l < kMaxFusionLevels - 1) {
        ++l;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    return l;
}

// Takes the short exposure from the plain accumulator average and the long one from the boosted
// average. Both are split into low and detail bands, and smoothed weights and a saturation mask
// are derived from the low band. The details are blended once at band size. The low bands are
// blended level by level on a Laplacian pyramid with Gaussian-pyramid weights, then summed back
// up, optionally normalised, and joined with the fused details into pOut.
bool CMultiFrameYUVDNSFilter::FuseLongShortHDR(CYUV420Image* pOut, CMultiChannelImage* pFusedDetail) {
    if (pOut == nullptr || pFusedDetail == nullptr) {
        printf("FuseLongShortHDR: missing output\n");
        return false;
    }
    char path[64];
    CYUV420Image S, L;
    CMultiChannelImage G[kMaxFusionLevels], F[kMaxFusionLevels], detail, U;
    CGrayImage W[kMaxFusionLevels], M;
    // Every exit path goes through releaseAll, so all levels and intermediates are freed on
    // failure and on success.
    auto releaseAll = [&]() {
        S.Release();
        L.Release();
        detail.Release();
        U.Release();
        M.Release();
        for (int i = 0; i < kMaxFusionLevels; ++i) {
            G[i].Release();
            F[i].Release();
            W[i].Release();
        }
    };
    auto fail = [&]() {
        releaseAll();
        return false;
    };
    if (!AccumulatorToYUV420(&S) || !AccumulatorToBoostedYUV420(&L)) return fail();
    if (DumpPath(path, sizeof(path), "HDRDump/Avg_S.bmp")) DumpFrameRGB(S, path);
    if (DumpPath(path, sizeof(path), "HDRDump/Avg_L.bmp")) DumpFrameRGB(L, path);
    if (!DecomposeLongShort(&L, &S, &G[0], &detail)) return fail();
    if (!BuildLongShortWeights(&G[0], &W[0], &M) || !Smooth121Gray(&W[0])) return fail();
    if (!BlendLongShortBands(&detail, &W[0], pFusedDetail)) return fail();
    if (DumpPath(path, sizeof(path), "HDRDump/Weight.bmp")) W[0].SaveGrayBMP(path);
    if (DumpPath(path, sizeof(path), "HDRDump/SYMask.bmp")) M.SaveGrayBMP(path);
    const int top = LongShortPyramidTop(RegionW(&G[0]), RegionH(&G[0]));
    // Level l - 1 becomes its Laplacian band, G minus the up-sampled next level, before blending.
    // Its Gaussian image and weight are released once blended.
    for (int l = 1; l <= top; ++l) {
        if (!DownSample2xGray(&W[l - 1], &W[l]) || !Smooth121Gray(&W[l])) return fail();
        if (!DownSample2xShort(&G[l - 1], &G[l]) || !Smooth161Short(&G[l])) return fail();
        if (!UpSampleShortImage2x(&G[l], &U) || !SubtractShortImage(&G[l - 1], &U)) return fail();
        if (!BlendLongShortBands(&G[l - 1], &W[l - 1], &F[l - 1])) return fail();
        G[l - 1].Release();
        W[l - 1].Release();
    }
    // The top level stays a Gaussian band and is blended as it is.
    if (!BlendLongShortBands(&G[top], &W[top], &F[top])) return fail();
    // Collapses from the top: each blended level is up-sampled and added into the one below,
    // ending in F[0].
    for (int k = top; k >= 1; --k) {
        if (!UpSampleShortImage2x(&F[k], &U) || !AddShortImage(&U, &F[k - 1])) return fail();
        F[k].Release();
    }
    if (DumpPath(path, sizeof(path), "HDRDump/FusionY.bmp")) SaveScaledShortImageBMP(F[0], path, 511, 255, 0);
    if (bNormalizeHDREnable == 1 && !NormalizeHDRBrightness(&F[0], &M, pFusedDetail)) return fail();
    // The result is kept before releasing so the buffers are freed on success as well.
    const bool ok = ShortYUVToYUV420(&F[0], pFusedDetail, pOut);
    releaseAll();
    return ok;
}
