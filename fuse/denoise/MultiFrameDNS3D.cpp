// Multi-frame passes of the block-transform levels 3, 2 and 1 (luma bursts of three-channel
// wavelet images, and one-channel luma bursts with the reference's chroma): on its level a pass
// takes the low band out of every frame of the burst, fuses the frames temporally into the reference,
// denoises the fused band with the three-dimensional NLM kernel, pulls the other frames toward
// it, writes every band back and steps the blocks down to the next finer level. The fusion
// weights and the direction map of a level are left in m_FusionWeight and m_DirMap (index
// level + 1) for the next finer pass, which doubles and consumes them.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/core/FilterImageUtil.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ScaledDump.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/resample/UpSample.h"

namespace {

using xlqfilt::ImgRelRow;
using xlqfilt::ReshapeImage;

constexpr int kMaxBurst = 16;

bool ExtractBand(const CMultiChannelImage& W, CMultiChannelImage& L, int N) {
    return N == 3 ? ExtractLowBandLevel3(&W, &L) : N == 2 ? ExtractLowBandLevel2(&W, &L) : ExtractLowBandLevel1(&W, &L);
}

// Writes a band back into its frame and, at levels 3 and 2, steps the blocks one level down.
bool InsertBandAndStep(CMultiChannelImage& W, const CMultiChannelImage& L, int N) {
    const bool ok =
        N == 3 ? InsertLowBandLevel3(&W, &L) : N == 2 ? InsertLowBandLevel2(&W, &L) : InsertLowBandLevel1(&W, &L);
    if (!ok) return false;
    return N == 3 ? InverseBlockLevel3(&W) : N == 2 ? InverseBlockLevel2(&W) : true;
}

// The weights of the coarser level doubled into `dst` (not counted in the usage counters).
bool DoubleWeights(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>& dst) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop, planes = src.m_nDim;
    if (src.m_pData == nullptr || w <= 0 || h <= 0) {
        // Nothing handed over: the fusion starts its weights afresh.
        dst.Release();
        return true;
    }
    if (src.m_nStride != w) {
        printf("Y3DLevel: coarser fusion weights are not packed\n");
        return false;
    }
    const uint64_t bytes = (uint64_t)(2 * w) * (2 * h) * planes + 128;
    if (!PrepareImageBuffer(&dst, 2 * w, 2 * h, planes, bytes, false)) return false;
    const uint8_t* first = src.m_pData + (int64_t)planes * ((int64_t)src.m_nTop * src.m_nStride + src.m_nLeft);
    return UpSample2xBilinear8(first, dst.m_pData, planes, w, h);
}

// The fusion reads a one-channel detail set and consumes it (leaves it 0): channel 0 of the
// pre-filtered low bands goes in, and what the fusion leaves goes back into channel 0.
bool CopyChannel0(const CMultiChannelImage& src, CMultiChannelImage& dst) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    if (!dst.Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) {
        const short* s = src.GetRow(y);
        short* d = dst.GetRow(y);
        for (int x = 0; x < w; ++x) d[x] = s[(int64_t)x * src.m_nDim];
    }
    return true;
}

void StoreChannel0(const CMultiChannelImage& src, CMultiChannelImage& dst) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    for (int y = 0; y < h; ++y) {
        const short* s = src.GetRow(y);
        short* d = dst.GetRow(y);
        for (int x = 0; x < w; ++x) d[(int64_t)x * dst.m_nDim] = s[x];
    }
}

}  // namespace

int CMultiFrameYUVDNSFilter::CombineThreshold(int noise, int coef) {
    const int64_t t = (int64_t)noise * coef;
    if (t <= 7) return 1;
    const int64_t c = (t + 8) >> 4;
    return c > 0x7fffffff ? 0x7fffffff : (int)c;
}

bool CMultiFrameYUVDNSFilter::BurstFuseLevel(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                             CMultiChannelImage* low, CMultiChannelImage* preLow, CGrayImage& noiseMap,
                                             int N, const char* name) {
    const int n = m_nFrameNum;
    if (n < 1 || n > kMaxBurst) {
        printf("%s%d: frame count %d outside 1..%d\n", name, N, n, kMaxBurst);
        return false;
    }
    const bool pre = bPre2DEnable == 1;
    if (pFrames == nullptr || (pre && pPre2DFrames == nullptr) || N < 1 || N > 3) {
        printf("%s%d: missing frames\n", name, N);
        return false;
    }
    const int k = N + 1, shift = N + 1;
    const int combineT = CombineThreshold(m_nYUVNoiseLevel[N][0], nCombineThreCoef[k]);
    printf("%s%d: CombineT=%d ", name, N, combineT);

    char path[128];
    for (int i = 0; i < n; ++i) {
        if (!ExtractBand(pFrames[i], low[i], N)) return false;
        if (pre && !ExtractBand(pPre2DFrames[i], preLow[i], N)) return false;
        if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_InY%d.bmp", N, i))
            SaveScaledShortImageBMP(low[i], path, low[i].m_nMaxValue, 255, 0);
    }
    if (N < 3) {
        if (!DoubleWeights(m_FusionWeight[k + 1], m_FusionWeight[k])) return false;
        m_FusionWeight[k + 1].Release();
    }
    const int prevCoef = N == 3 ? 0 : nPrevCombineWCoef[k];
    // The tuning fields (noise table, radial gain about the frame centre) serve the fusion and the
    // kernel alike; the wavelet image covers the half-resolution planes of the frame.
    if (!m_NLMFilter.SetTuningFromFlow(*this, N, 2 * pFrames[0].m_nWidth, 2 * pFrames[0].m_nHeight)) return false;
    bool fused;
    if (pre) {
        CMultiChannelImage det[kMaxBurst];
        fused = true;
        for (int i = 0; fused && i < n; ++i) fused = CopyChannel0(preLow[i], det[i]);
        fused = fused && m_NLMFilter.TemporalFusionLevelPre2D(low, det, m_FusionWeight[k], noiseMap, nFusionWinW,
                                                              nFusionMask1D, combineT, prevCoef, n, shift);
        if (fused)
            for (int i = 0; i < n; ++i) StoreChannel0(det[i], preLow[i]);
    } else {
        fused = m_NLMFilter.TemporalFusionLevel(low, m_FusionWeight[k], noiseMap, combineT, prevCoef, n, shift);
    }
    if (!fused) return false;
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_Fusion.bmp", N))
        SaveScaledShortImageBMP(low[0], path, low[0].m_nMaxValue, 255, 0);
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_NoiseCoef.bmp", N)) noiseMap.SaveGrayBMP(path);

    if (N == 3) {
        // No coarser directions: a zero-filled map at the band's size.
        if (!ReallocGrayImage(&m_DirMap[4], low[0].m_nWidth, low[0].m_nHeight)) return false;
        memset(m_DirMap[4].m_pData, 0, (size_t)m_DirMap[4].m_nBufferSize);
    } else {
        if (!UpSampleImage(m_DirMap[k + 1], m_DirMap[k])) return false;
        m_DirMap[k + 1].Release();
    }
    m_NLMFilter.m_nDirThreCoef = nDirThreCoef[k];
    m_NLMFilter.m_nUVWCoef = nUVWCoef[N];
    m_NLMFilter.m_nGhostAddBack[0] = nGhostAddBackYCoef[k];
    m_NLMFilter.m_nGhostAddBack[1] = nGhostAddBackUVCoef[N];
    m_NLMFilter.m_nGhostAddBack[2] = 0;
    return true;
}

bool CMultiFrameYUVDNSFilter::BurstWriteBack(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                             CMultiChannelImage* low, CMultiChannelImage* preLow, int N) {
    const int n = m_nFrameNum;
    if (!m_NLMFilter.UpdateFramesFromFused(low, m_FusionWeight[N + 1], n)) return false;
    char path[128];
    for (int i = 0; i < n; ++i) {
        if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_OutY%d.bmp", N, i))
            SaveScaledShortImageBMP(low[i], path, low[i].m_nMaxValue, 255, 0);
        if (!InsertBandAndStep(pFrames[i], low[i], N)) return false;
        if (bPre2DEnable == 1 && !InsertBandAndStep(pPre2DFrames[i], preLow[i], N)) return false;
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::Y3DLevelN(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, int N) {
    CMultiChannelImage low[kMaxBurst], preLow[kMaxBurst];
    CGrayImage noiseMap;
    if (!BurstFuseLevel(pFrames, pPre2DFrames, low, preLow, noiseMap, N, "Y3DLevel")) return false;
    const int k = N + 1;
    const int uv[2] = {m_nYUVNoiseLevel[N][1], m_nYUVNoiseLevel[N][2]};
    if (!m_NLMFilter.RunDNSYUV16Image3D(low[0], m_DirMap[k], noiseMap, m_nMinYNoise[k], m_nYUVNoiseLevel[N][0],
                                        nAftFusionYNoiseCoef[k], nAlpha[k], uv, nAddBackYLevelCoef[k],
                                        nAddBackUVLevelCoef[N], N + 1))
        return false;
    noiseMap.Release();
    return BurstWriteBack(pFrames, pPre2DFrames, low, preLow, N);
}

bool CMultiFrameYUVDNSFilter::SplitYUVLowBandTo8(CMultiChannelImage* pLuma, CMultiChannelImage* pChroma,
                                                 CRGBYUVImage* pPacked, int s) {
    if (pLuma == nullptr || pChroma == nullptr || pPacked == nullptr || pLuma->m_pData == nullptr ||
        pChroma->m_pData == nullptr || pLuma->m_nDim != 1 || pChroma->m_nDim != 2 || s < 0 || s > 15) {
        printf("SplitYUVLowBandTo8: needs a one-channel luma, a two-channel chroma and a shift of 0..15\n");
        return false;
    }
    const int w = pLuma->m_nRight - pLuma->m_nLeft, h = pLuma->m_nBottom - pLuma->m_nTop;
    if (pChroma->m_nRight - pChroma->m_nLeft < w) {
        printf("SplitYUVLowBandTo8: chroma narrower than the luma\n");
        return false;
    }
    if (!ReshapeImage(pPacked, w, h, 3, false)) return false;
    auto split = [s](short& v, int offset) {
        const int u = v + offset;
        const int c = std::min(255, std::max(0, u >> s));
        v = (short)(u - (c << s));
        return (uint8_t)c;
    };
    for (int r = 0; r < h; ++r) {
        short* y = ImgRelRow(pLuma, r);
        short* c = ImgRelRow(pChroma, r);
        uint8_t* o = pPacked->GetRow(r);
        for (int x = 0; x < w; ++x) {
            o[3 * x] = split(y[x], 0);
            o[3 * x + 1] = split(c[2 * x], 128 << s);
            o[3 * x + 2] = split(c[2 * x + 1], 128 << s);
        }
    }
    return true;
}

bool CMultiFrameYUVDNSFilter::YUV3DLevelN(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                          CMultiChannelImage* pUV, int N) {
    if (pUV == nullptr || pUV->m_nDim != 2 || (pFrames != nullptr && pFrames[0].m_nDim != 1)) {
        printf("YUV3DLevel%d: needs one-channel luma frames and a two-channel chroma image\n", N);
        return false;
    }
    CMultiChannelImage low[kMaxBurst], preLow[kMaxBurst], lowUV;
    CGrayImage noiseMap;
    if (!BurstFuseLevel(pFrames, pPre2DFrames, low, preLow, noiseMap, N, "YUV3DLevel")) return false;
    const int k = N + 1, shift = N + 1;
    if (!ExtractBand(*pUV, lowUV, N)) return false;
    char path[128];
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_U_In.bmp", N))
        SaveScaledShortImageBMP(lowUV, path, lowUV.m_nMaxValue, 127, 128);
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_V_In.bmp", N))
        SaveScaledShortChannelBMP(lowUV, path, 1, lowUV.m_nMaxValue, 127, 128);

    const int uv[2] = {m_nYUVNoiseLevel[N][1], m_nYUVNoiseLevel[N][2]};
    const int minY = m_nMinYNoise[k], maxY = m_nYUVNoiseLevel[N][0];
    const int choice = bAftFusionFast2DEnable[N];
    if (choice & 1) {
        printf("YUV3DLevel%d: the 5x5 kernels are not available; choice %d refused\n", N, choice);
        return false;
    }
    if (choice == 0) {
        if (!m_NLMFilter.RunDNSYUV16Image3D_L(low[0], lowUV, m_DirMap[k], noiseMap, minY, maxY, nAftFusionYNoiseCoef[k],
                                              nAlpha[k], uv, nAddBackYLevelCoef[k], nAddBackUVLevelCoef[N], shift))
            return false;
    } else {
        // The 8-bit kernel adds its result back into one three-channel residual image.
        CRGBYUVImage packed;
        CMultiChannelImage residual;
        if (!SplitYUVLowBandTo8(&low[0], &lowUV, &packed, shift) || !InterleaveYUVShort(&low[0], &lowUV, &residual))
            return false;
        if (!m_NLMFilter.RunDNSYUV8Image2D_L(packed, residual, m_DirMap[k], noiseMap, minY, maxY,
                                             nAftFusionYNoiseCoef[k], nAlpha[k], uv, nAddBackYLevelCoef[k],
                                             nAddBackUVLevelCoef[N], shift))
            return false;
        for (int r = 0; r < residual.m_nHeight; ++r) {
            const short* q = residual.GetRow(r);
            short* y = ImgRelRow(&low[0], r);
            short* c = ImgRelRow(&lowUV, r);
            for (int x = 0; x < residual.m_nWidth; ++x) {
                y[x] = q[3 * x];
                c[2 * x] = q[3 * x + 1];
                c[2 * x + 1] = q[3 * x + 2];
            }
        }
    }
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_U_Out.bmp", N))
        SaveScaledShortImageBMP(lowUV, path, lowUV.m_nMaxValue, 127, 128);
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_V_Out.bmp", N))
        SaveScaledShortChannelBMP(lowUV, path, 1, lowUV.m_nMaxValue, 127, 128);
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_Dir.bmp", N)) m_DirMap[k].SaveGrayBMP(path);
    if (!InsertBandAndStep(*pUV, lowUV, N)) return false;
    lowUV.Release();
    noiseMap.Release();
    return BurstWriteBack(pFrames, pPre2DFrames, low, preLow, N);
}

bool CMultiFrameYUVDNSFilter::YUV3DLevel3(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                          CMultiChannelImage* pUV) {
    return YUV3DLevelN(pFrames, pPre2DFrames, pUV, 3);
}
bool CMultiFrameYUVDNSFilter::YUV3DLevel2(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                          CMultiChannelImage* pUV) {
    return YUV3DLevelN(pFrames, pPre2DFrames, pUV, 2);
}
bool CMultiFrameYUVDNSFilter::YUV3DLevel1(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                          CMultiChannelImage* pUV) {
    return YUV3DLevelN(pFrames, pPre2DFrames, pUV, 1);
}

bool CMultiFrameYUVDNSFilter::Y3DLevel3(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames) {
    return Y3DLevelN(pFrames, pPre2DFrames, 3);
}
bool CMultiFrameYUVDNSFilter::Y3DLevel2(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames) {
    return Y3DLevelN(pFrames, pPre2DFrames, 2);
}
bool CMultiFrameYUVDNSFilter::Y3DLevel1(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames) {
    return Y3DLevelN(pFrames, pPre2DFrames, 1);
}
