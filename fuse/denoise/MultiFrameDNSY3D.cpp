// Multi-frame luma passes of the block-transform levels 3, 2 and 1: on its level a pass takes
// the low band out of every frame of the burst, fuses the frames temporally into the reference,
// denoises the fused band with the three-dimensional NLM kernel, pulls the other frames toward
// it, writes every band back and steps the blocks down to the next finer level. The fusion
// weights and the direction map of a level are left in m_FusionWeight and m_DirMap (index
// level + 1) for the next finer pass, which doubles and consumes them.
#include <cstdio>
#include <cstring>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ScaledDump.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/resample/UpSample.h"

namespace {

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

bool CMultiFrameYUVDNSFilter::Y3DLevelN(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, int N) {
    const int n = m_nFrameNum;
    if (n < 1 || n > kMaxBurst) {
        printf("Y3DLevel%d: frame count %d outside 1..%d\n", N, n, kMaxBurst);
        return false;
    }
    const bool pre = bPre2DEnable == 1;
    if (pFrames == nullptr || (pre && pPre2DFrames == nullptr) || N < 1 || N > 3) {
        printf("Y3DLevel%d: missing frames\n", N);
        return false;
    }
    const int k = N + 1, shift = N + 1;
    const int combineT = CombineThreshold(m_nYUVNoiseLevel[N][0], nCombineThreCoef[k]);
    printf("Y3DLevel%d: CombineT=%d ", N, combineT);

    CMultiChannelImage low[kMaxBurst], preLow[kMaxBurst];
    CGrayImage noiseMap;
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
    const int uv[2] = {m_nYUVNoiseLevel[N][1], m_nYUVNoiseLevel[N][2]};
    if (!m_NLMFilter.RunDNSYUV16Image3D(low[0], m_DirMap[k], noiseMap, m_nMinYNoise[k], m_nYUVNoiseLevel[N][0],
                                        nAftFusionYNoiseCoef[k], nAlpha[k], uv, nAddBackYLevelCoef[k],
                                        nAddBackUVLevelCoef[N], shift))
        return false;
    noiseMap.Release();
    if (!m_NLMFilter.UpdateFramesFromFused(low, m_FusionWeight[k], n)) return false;

    for (int i = 0; i < n; ++i) {
        if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_OutY%d.bmp", N, i))
            SaveScaledShortImageBMP(low[i], path, low[i].m_nMaxValue, 255, 0);
        if (!InsertBandAndStep(pFrames[i], low[i], N)) return false;
        if (pre && !InsertBandAndStep(pPre2DFrames[i], preLow[i], N)) return false;
    }
    return true;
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
