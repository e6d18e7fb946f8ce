// Brightness tables of the multi-frame denoise filter: the auto boost gains, the two gamma
// tables with the chroma gain that goes with the second, the colour-kill table and the
// operations that apply the gamma tables.
#include <cmath>
#include <cstdio>

#include "fuse/core/Yuv420Convert.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

bool IsSemiPlanarFrame(const CYUV420Image* f, const char* who) {
    if (f == nullptr || f->m_pY == nullptr || f->m_pUV == nullptr || f->m_nChromaLayout == 2) {
        printf("%s: not a semi-planar YUV420 frame\n", who);
        return false;
    }
    return true;
}

const uint8_t* LumaRow(const CYUV420Image* f, int r) { return const_cast<CYUV420Image*>(f)->GetYRow(r); }

// Mean luma of the region, summed in single precision in row order; -1 for an empty region.
float RegionMeanY(const CYUV420Image* f) {
    const int w = f->m_nRight - f->m_nLeft, h = f->m_nBottom - f->m_nTop;
    if (w <= 0 || h <= 0) return -1.0f;
    float sum = 0.0f;
    for (int r = 0; r < h; ++r) {
        const uint8_t* y = LumaRow(f, r);
        for (int x = 0; x < w; ++x) sum += (float)y[x];
    }
    return sum / (float)((int64_t)w * h);
}

// Gain target x 128 / mean, truncated, no larger than `limit` (a mean of 0 has no bound).
int BoundedGain(int target, uint32_t mean, int limit) {
    if (mean == 0) return limit;
    const double g = std::trunc((double)target * 128.0 / (double)mean);
    return g > (double)limit ? limit : (int)g;
}

// pow(i / 255, p) x 255 in double precision, rounded to single precision.
float GammaCurve(int i, float p) { return (float)(std::pow((double)i / 255.0, (double)p) * 255.0); }

}  // namespace

void CMultiFrameYUVDNSFilter::BuildColorKillLUT(int32_t kill[256]) const {
    printf("Build Color Kill LUT\n");
    const int* Y = nKillColorYList;
    const int* C = nKillColorCoef;
    for (int y = 0; y < 256; ++y) {
        int v;
        // A segment is entered only when y lies above its lower knot and at most at its upper
        // one, so its knots differ and the division is defined.
        if (y <= Y[0])
            v = C[0];
        else if (y <= Y[1])
            v = C[0] + (y - Y[0]) * (C[1] - C[0]) / (Y[1] - Y[0]);
        else if (y <= Y[2])
            v = C[1] + (y - Y[1]) * (C[2] - C[1]) / (Y[2] - Y[1]);
        else if (y <= Y[3])
            v = C[2] + (y - Y[2]) * (C[3] - C[2]) / (Y[3] - Y[2]);
        else
            v = C[3];
        kill[y] = v < 0 ? 0 : (v > 256 ? 256 : v);
    }
}

bool CMultiFrameYUVDNSFilter::ComputeAutoBoostGain(const CYUV420Image* pFrame) {
    nAutoBoostGain = 128;
    if (pFrame == nullptr || pFrame->m_pY == nullptr) {
        printf("ComputeAutoBoostGain: frame without a luma plane\n");
        return false;
    }
    const uint32_t m = ComputeYUVStatistics(pFrame);
    if ((int64_t)m < nAutoBoostMeanYThre) {
        const int g = BoundedGain(nAutoBoostMeanYTarget, m, 257);
        nAutoBoostGain = g > 256 ? 256 : g;
        return g > 128;
    }
    nAutoBoostGain = 128;
    return false;
}

bool CMultiFrameYUVDNSFilter::ComputeHDRBoostGain(const CYUV420Image* pFrame, int nMaxGain) {
    nAutoBoostGain = 128;
    if (pFrame == nullptr || pFrame->m_pY == nullptr) {
        printf("ComputeHDRBoostGain: frame without a luma plane\n");
        return false;
    }
    const uint32_t m = ComputeYUVStatistics(pFrame);
    printf("HDR nMeanY: %d \n", (int)m);
    if ((int64_t)nBoostTargetLow < (int64_t)m && (int64_t)m < nAutoBoostMeanYThre) {
        nAutoBoostGain = BoundedGain(nAutoBoostMeanYTarget, m, nMaxGain);
        return nAutoBoostGain > 128;
    }
    nAutoBoostGain = 128;
    return false;
}

bool CMultiFrameYUVDNSFilter::BuildAutoGammaLUT(const CYUV420Image* pFrame) {
    m_bGammaApplied = 0;
    if (pFrame == nullptr || pFrame->m_pY == nullptr) {
        printf("BuildAutoGammaLUT: frame without a luma plane\n");
        return false;
    }
    float mean = RegionMeanY(pFrame);
    if (mean < 0.0f) return false;
    if (mean < 1.0f) mean = 1.0f;
    if (!(mean < (float)nGammaTarget)) return false;
    const float f = std::log10((float)nGammaTarget / 255.0f) / std::log10(mean / 255.0f);
    if (!(f < 1.0f)) return false;
    const float p = f < 0.5f ? 0.5f : f;
    printf("Apply Gamma=%f\n", (double)p);
    m_GammaLUT[0] = 0;
    for (int i = 1; i < 256; ++i) {
        float v = GammaCurve(i, p);
        if (v > (float)(2 * i)) v = (float)(2 * i);
        const int e = (int)((double)v + 0.5);
        m_GammaLUT[i] = (uint8_t)(e > 255 ? 255 : e);
    }
    m_bGammaApplied = 1;
    return true;
}

bool CMultiFrameYUVDNSFilter::BuildGammaAndChromaGainLUT(const CYUV420Image* pFrame, int nLowMean, int nTargetMean,
                                                         float fMaxSlope) {
    nAutoBoostGain = 128;
    int32_t kill[256];
    BuildColorKillLUT(kill);
    if (pFrame == nullptr || pFrame->m_pY == nullptr) {
        printf("BuildGammaAndChromaGainLUT: frame without a luma plane\n");
        return false;
    }
    // The region's rows through the luma stride (the same bytes as one run for a whole frame
    // whose stride is its width, and no bytes outside the region otherwise).
    float mean = RegionMeanY(pFrame);
    if (mean < 0.0f) return false;
    if (mean < 1.0f) mean = 1.0f;
    if (!((float)nLowMean < mean && mean < (float)nTargetMean)) return false;
    const float f = std::log10((float)nTargetMean / 255.0f) / std::log10(mean / 255.0f);
    if (!(f < 1.0f)) return false;
    const float p = f < 0.5f ? 0.5f : f;
    printf("Apply Gamma=%f\n", (double)p);
    m_BoostGammaLUT[0] = 0;
    m_ChromaGainLUT[0] = 64;
    for (int i = 1; i < 256; ++i) {
        float v = GammaCurve(i, p);
        const float lim = fMaxSlope * (float)i;
        if (v > lim) v = lim;
        int e = (int)((double)v + 0.5);
        m_BoostGammaLUT[i] = (uint8_t)(e > 255 ? 255 : (e < 0 ? 0 : e));
        const float g = (v / (float)i) * 64.0f;
        e = (int)((double)g + 0.5);
        m_ChromaGainLUT[i] = (uint8_t)(e > 255 ? 255 : (e < 0 ? 0 : e));
    }
    int s = 0;
    for (int i = 20; i < 200; ++i) s += m_ChromaGainLUT[i];
    nAutoBoostGain = (2 * s + 90) / 180;
    if (bColorKillEnable) {
        for (int i = 1; i < 256; ++i) {
            const int g = (m_ChromaGainLUT[i] * kill[i] + 128) >> 8;
            m_ChromaGainLUT[i] = (uint8_t)(g < 64 ? 64 : g);
        }
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::ApplyGammaYUV420(CYUV420Image* pFrame) {
    if (!IsSemiPlanarFrame(pFrame, "ApplyGammaYUV420")) return false;
    const int w = pFrame->m_nRight - pFrame->m_nLeft, h = pFrame->m_nBottom - pFrame->m_nTop;
    for (int r = 0; r + 1 < h; r += 2) {
        uint8_t* y0 = const_cast<uint8_t*>(LumaRow(pFrame, r));
        uint8_t* y1 = const_cast<uint8_t*>(LumaRow(pFrame, r + 1));
        uint8_t* uv = pFrame->GetUVRow(r);
        for (int x = 0; x + 1 < w; x += 2) {
            const int idx = (y0[x] + y0[x + 1] + y1[x] + y1[x + 1] + 2) >> 2;
            y0[x] = m_BoostGammaLUT[y0[x]];
            y0[x + 1] = m_BoostGammaLUT[y0[x + 1]];
            y1[x] = m_BoostGammaLUT[y1[x]];
            y1[x + 1] = m_BoostGammaLUT[y1[x + 1]];
            const int g = m_ChromaGainLUT[idx];
            for (int c = 0; c < 2; ++c) {
                const int d = uv[x + c] - 128;
                if (d > 0) {
                    const int v = 128 + ((d * g + 32) >> 6);
                    uv[x + c] = (uint8_t)(v > 255 ? 255 : v);
                } else if (d < 0) {
                    const int v = 128 - ((-d * g + 32) >> 6);
                    uv[x + c] = (uint8_t)(v < 0 ? 0 : v);
                }
            }
        }
    }
    return true;
}

// The mapped samples go to the destination; the source is mapped in place as well, so callers
// that read either image see the mapped plane.
bool CMultiFrameYUVDNSFilter::ApplyGammaGray(CGrayImage* pSrc, CGrayImage* pDst) {
    if (pSrc == nullptr || pDst == nullptr || pSrc->m_pData == nullptr || pSrc->m_nDim != 1) {
        printf("ApplyGammaGray: source must be a one-channel image with a buffer\n");
        return false;
    }
    const int w = pSrc->m_nRight - pSrc->m_nLeft, h = pSrc->m_nBottom - pSrc->m_nTop;
    if (pDst != pSrc && !pDst->Allocate(w, h, 1)) return false;
    for (int r = 0; r < h; ++r) {
        uint8_t* s = pSrc->GetRow(r);
        for (int x = 0; x < w; ++x) s[x] = m_GammaLUT[s[x]];
        if (pDst != pSrc) {
            uint8_t* d = pDst->GetRow(r);
            for (int x = 0; x < w; ++x) d[x] = s[x];
        }
    }
    return true;
}
