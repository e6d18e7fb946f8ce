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

// This is the size of the per-pass stack arrays of bands. BurstArgsOk refuses larger frame counts.
constexpr int kMaxBurst = 16;

// Any N other than 3 or 2 takes the level-1 form.
bool ExtractBand(const CMultiChannelImage& W, CMultiChannelImage& L, int N) {
    return N == 3 ? ExtractLowBandLevel3(&W, &L) : N == 2 ? ExtractLowBandLevel2(&W, &L) : ExtractLowBandLevel1(&W, &L);
}

// Writes a band back into its frame and, at levels 3 and 2, steps the blocks one level down.
bool InsertBandAndStep(CMultiChannelImage& W, const CMultiChannelImage& L, int N) {
    const bool ok =
        N == 3 ? InsertLowBandLevel3(&W, &L) : N == 2 ? InsertLowBandLevel2(&W, &L) : InsertLowBandLevel1(&W, &L);
    if (!ok) return false;
    // Level 1 inserts the band without a block step.
    return N == 3 ? InverseBlockLevel3(&W) : N == 2 ? InverseBlockLevel2(&W) : true;
}

// The weights of the coarser level doubled into `dst` (not counted in the usage counters).
bool DoubleWeights(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>& dst) {
    // The size is that of the source ROI, and planes is its channel count.
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop, planes = src.m_nDim;
    if (src.m_pData == nullptr || w <= 0 || h <= 0) {
        // Nothing handed over: the fusion starts its weights afresh.
        dst.Release();
        return true;
    }
    // The up-sampler receives a raw pointer and the width, so rows must be packed back to back.
    if (src.m_nStride != w) {
        printf("Y3DLevel: coarser fusion weights are not packed\n");
        return false;
    }
    // The size is twice each dimension plus 128 spare bytes. For example, w 100, h 50 and 2 planes
    // give 200 * 100 * 2 + 128 = 40128.
    const uint64_t bytes = (uint64_t)(2 * w) * (2 * h) * planes + 128;
    if (!PrepareImageBuffer(&dst, 2 * w, 2 * h, planes, bytes, false)) return false;
    // The stride counts pixels, so the offset is multiplied by planes to reach the ROI's first
    // byte.
    const uint8_t* first = src.m_pData + (int64_t)planes * ((int64_t)src.m_nTop * src.m_nStride + src.m_nLeft);
    return UpSample2xBilinear8(first, dst.m_pData, planes, w, h);
}

// The fusion reads a one-channel detail set and consumes it (leaves it 0): channel 0 of the
// pre-filtered low bands goes in, and what the fusion leaves goes back into channel 0.
bool CopyChannel0(const CMultiChannelImage& src, CMultiChannelImage& dst) {
    // dst is reallocated at the source ROI size with one channel. Channel 0 is read every m_nDim
    // samples.
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    if (!dst.Allocate(w, h, 1)) return false;
    for (int y = 0; y < h; ++y) {
        const short* s = src.GetRow(y);
        short* d = dst.GetRow(y);
        for (int x = 0; x < w; ++x) d[x] = s[(int64_t)x * src.m_nDim];
    }
    return true;
}

// Only channel 0 of dst is written, and the other channels keep their values. dst is assumed to be
// at least as large as src.
void StoreChannel0(const CMultiChannelImage& src, CMultiChannelImage& dst) {
    const int w = src.m_nRight - src.m_nLeft, h = src.m_nBottom - src.m_nTop;
    for (int y = 0; y < h; ++y) {
        const short* s = src.GetRow(y);
        short* d = dst.GetRow(y);
        for (int x = 0; x < w; ++x) d[(int64_t)x * dst.m_nDim] = s[x];
    }
}

}  // namespace

// The threshold is noise times coef divided by 16, rounded, with a minimum of 1. For example,
// noise 20 and coef 10 give (200 + 8) >> 4 = 13. Any product of 7 or less, negatives included,
// gives 1. The 64-bit product is clamped to int.
int CMultiFrameYUVDNSFilter::CombineThreshold(int noise, int coef) {
    const int64_t t = (int64_t)noise * coef;
    if (t <= 7) return 1;
    const int64_t c = (t + 8) >> 4;
    return c > 0x7fffffff ? 0x7fffffff : (int)c;
}

// Each frame's band goes into low[i] and, when pre-filtered frames are given, its band into
// preLow[i]. The first failure stops the loop.
bool CMultiFrameYUVDNSFilter::BurstExtract(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                           CMultiChannelImage* low, CMultiChannelImage* preLow, int n, int N,
                                           const char* dumpFmt) {
    char path[128];
    for (int i = 0; i < n; ++i) {
        if (!ExtractBand(pFrames[i], low[i], N)) return false;
        if (pPre2DFrames != nullptr && !ExtractBand(pPre2DFrames[i], preLow[i], N)) return false;
        // A dump is written only when DumpPath fills the path.
        if (DumpPath(path, sizeof(path), dumpFmt, N, i)) SaveScaledShortImageBMP(low[i], path, low[i].m_nMaxValue, 255, 0);
    }
    return true;
}

// k indexes the per-level tables and weight maps. prevCoef is 0 at level 3 because no coarser
// weights are carried in.
bool CMultiFrameYUVDNSFilter::BurstFuse(CMultiChannelImage* low, CMultiChannelImage* preLow, int n, int N,
                                        int combineT, CGrayImage& noiseMap, const CMultiChannelImage& frame0) {
    const int k = N + 1, shift = N + 1;
    const int prevCoef = N == 3 ? 0 : nPrevCombineWCoef[k];
    // The tuning fields (noise table, radial gain about the frame centre) serve the fusion and the
    // kernel alike; the wavelet image covers the half-resolution planes of the frame.
    if (!m_NLMFilter.SetTuningFromFlow(*this, N, 2 * frame0.m_nWidth, 2 * frame0.m_nHeight)) return false;
    // Without the pre-2D option, the plain fusion runs on low alone.
    if (bPre2DEnable != 1) return m_NLMFilter.TemporalFusionLevel(low, m_FusionWeight[k], noiseMap, combineT, prevCoef, n, shift);
    // One detail set per frame, bounded by kMaxBurst like the caller's arrays.
    CMultiChannelImage det[kMaxBurst];
    for (int i = 0; i < n; ++i)
        if (!CopyChannel0(preLow[i], det[i])) return false;
    // The pre-2D fusion also reads channel 0 of the pre-filtered bands and changes it in place.
    if (!m_NLMFilter.TemporalFusionLevelPre2D(low, det, m_FusionWeight[k], noiseMap, nFusionWinW, nFusionMask1D,
                                              combineT, prevCoef, n, shift))
        return false;
    // Whatever the fusion left in each detail set is written back into channel 0 of its
    // pre-filtered band.
    for (int i = 0; i < n; ++i) StoreChannel0(det[i], preLow[i]);
    return true;
}

// The suffix separates the dumps of the grouped stages ("0", "1") from the plain one ("").
void CMultiFrameYUVDNSFilter::BurstDumpFusion(const CMultiChannelImage& low0, const CGrayImage& noiseMap, int N,
                                              const char* suffix) {
    char path[128];
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_Fusion%s.bmp", N, suffix))
        SaveScaledShortImageBMP(low0, path, low0.m_nMaxValue, 255, 0);
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_NoiseCoef%s.bmp", N, suffix)) noiseMap.SaveGrayBMP(path);
}

// Level 3 starts a zero map. Finer levels up-sample the coarser pass's map and then free it. The
// kernel coefficients are then set, with the luma tables indexed by k and the chroma tables by N.
bool CMultiFrameYUVDNSFilter::BurstDirMapAndBlock(int N, int w, int h) {
    const int k = N + 1;
    if (N == 3) {
        // No coarser directions: a zero-filled map at the band's size.
        if (!ReallocGrayImage(&m_DirMap[4], w, h)) return false;
        // The whole buffer is cleared, not only the w x h area.
        memset(m_DirMap[4].m_pData, 0, (size_t)m_DirMap[4].m_nBufferSize);
    } else {
        // This requires the coarser pass to have left m_DirMap[k + 1].
        if (!UpSampleImage(m_DirMap[k + 1], m_DirMap[k])) return false;
        m_DirMap[k + 1].Release();
    }
    m_NLMFilter.m_nDirThreCoef = nDirThreCoef[k];
    m_NLMFilter.m_nUVWCoef = nUVWCoef[N];
    m_NLMFilter.m_nGhostAddBack[0] = nGhostAddBackYCoef[k];
    m_NLMFilter.m_nGhostAddBack[1] = nGhostAddBackUVCoef[N];
    // The H entry serves the detail bands of level 0 only.
    m_NLMFilter.m_nGhostAddBack[2] = N == 0 ? nGhostAddBackYCoef[0] : 0;
    return true;
}

// Each band is dumped before insertion, so the dump shows the band as the fusion left it.
bool CMultiFrameYUVDNSFilter::BurstWriteBack(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                             CMultiChannelImage* low, CMultiChannelImage* preLow, int n, int N,
                                             const char* dumpFmt) {
    char path[128];
    for (int i = 0; i < n; ++i) {
        if (DumpPath(path, sizeof(path), dumpFmt, N, i)) SaveScaledShortImageBMP(low[i], path, low[i].m_nMaxValue, 255, 0);
        if (!InsertBandAndStep(pFrames[i], low[i], N)) return false;
        if (pPre2DFrames != nullptr && !InsertBandAndStep(pPre2DFrames[i], preLow[i], N)) return false;
    }
    return true;
}

namespace {

// Checks the frame count and the arrays of a pass; prints and returns false otherwise.
bool BurstArgsOk(const char* name, int N, int n, int maxN, const CMultiChannelImage* frames, bool pre,
                 const CMultiChannelImage* preFrames) {
    // The upper bound is the caller's array size: kMaxBurst, or 4 for the grouped passes.
    if (n < 1 || n > maxN) {
        printf("%s%d: frame count %d outside 1..%d\n", name, N, n, maxN);
        return false;
    }
    // Only levels 1 to 3 are accepted here. Level 0 has its own checks in Level0Burst.
    if (frames == nullptr || (pre && preFrames == nullptr) || N < 1 || N > 3) {
        printf("%s%d: missing frames\n", name, N);
        return false;
    }
    return true;
}

bool RefuseNoChroma(int N) {
    printf("YUV3DLevel%d: missing chroma\n", N);
    return false;
}

}  // namespace

// With null chroma, YUV3DLevelN takes the three-channel path.
bool CMultiFrameYUVDNSFilter::Y3DLevelN(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames, int N) {
    return YUV3DLevelN(pFrames, pPre2DFrames, nullptr, N);
}

// Each value is split into an 8-bit high part, (v + offset) >> s clamped to 0..255, and a residual
// left in place. For example, with s 2, luma 1030 gives 257, clamped to 255, with residual 1030 -
// 1020 = 10. Chroma -9 with offset 512 gives 503 >> 2 = 125, with residual 503 - 500 = 3.
bool CMultiFrameYUVDNSFilter::SplitYUVLowBandTo8(CMultiChannelImage* pLuma, CMultiChannelImage* pChroma,
                                                 CRGBYUVImage* pPacked, int s) {
    if (pLuma == nullptr || pChroma == nullptr || pPacked == nullptr || pLuma->m_pData == nullptr ||
        pChroma->m_pData == nullptr || pLuma->m_nDim != 1 || pChroma->m_nDim != 2 || s < 0 || s > 15) {
        printf("SplitYUVLowBandTo8: needs a one-channel luma, a two-channel chroma and a shift of 0..15\n");
        return false;
    }
    const int w = pLuma->m_nRight - pLuma->m_nLeft, h = pLuma->m_nBottom - pLuma->m_nTop;
    // The chroma's rows are read clamped to its height: it needs one row when the luma has rows.
    if (pChroma->m_nRight - pChroma->m_nLeft < w || (h > 0 && pChroma->m_nHeight < 1)) {
        printf("SplitYUVLowBandTo8: chroma narrower than the luma or without a row\n");
        return false;
    }
    // The packed image is reshaped to the luma ROI size with three channels.
    if (!ReshapeImage(pPacked, w, h, 3, false)) return false;
    auto split = [s](short& v, int offset) {
        const int u = v + offset;
        const int c = std::min(255, std::max(0, u >> s));
        // The residual keeps its sign and any part of the value that the clamp cut off.
        v = (short)(u - (c << s));
        return (uint8_t)c;
    };
    for (int r = 0; r < h; ++r) {
        // Rows are addressed relative to each band's ROI.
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

// Chroma low band of the level taken out, denoised with the fused reference luma by the kernel
// the level's option word chooses, and written back (stepped at levels 3 and 2).
bool CMultiFrameYUVDNSFilter::BurstChromaKernel(CMultiChannelImage& low0, CMultiChannelImage* pUV,
                                                CGrayImage& noiseMap, int N) {
    const int k = N + 1, shift = N + 1;
    CMultiChannelImage lowUV;
    // The chroma band is taken at the same level as the luma bands.
    if (!ExtractBand(*pUV, lowUV, N)) return false;
    char path[128];
    // The chroma dumps are scaled about 128 because the chroma is signed.
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_U_In.bmp", N))
        SaveScaledShortImageBMP(lowUV, path, lowUV.m_nMaxValue, 127, 128);
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_V_In.bmp", N))
        SaveScaledShortChannelBMP(lowUV, path, 1, lowUV.m_nMaxValue, 127, 128);

    const int uv[2] = {m_nYUVNoiseLevel[N][1], m_nYUVNoiseLevel[N][2]};
    const int minY = m_nMinYNoise[k], maxY = m_nYUVNoiseLevel[N][0];
    // Choice 0 runs the 16-bit large kernel and 1 the 16-bit 5x5. Choice 2 runs the 8-bit large
    // kernel and any other value the 8-bit 5x5, both after the split.
    const int choice = bAftFusionFast2DEnable[N];
    const int aft = nAftFusionYNoiseCoef[k], alpha = nAlpha[k], addY = nAddBackYLevelCoef[k];
    const int addUV = nAddBackUVLevelCoef[N];
    bool ok;
    if (choice == 0) {
        ok = m_NLMFilter.RunDNSYUV16Image3D_L(low0, lowUV, m_DirMap[k], noiseMap, minY, maxY, aft, alpha, uv, addY,
                                              addUV, shift);
    } else if (choice == 1) {
        ok = m_NLMFilter.RunDNSYUV16Image3D_5x5(low0, lowUV, m_DirMap[k], noiseMap, minY, maxY, aft, alpha, uv, addY,
                                                addUV, shift);
    } else {
        // The 8-bit kernels read the packed high bits and add their result back into the 16-bit
        // residuals the split leaves in the luma and chroma bands.
        CRGBYUVImage packed;
        // If the split fails, no 8-bit kernel runs.
        ok = SplitYUVLowBandTo8(&low0, &lowUV, &packed, shift) &&
             (choice == 2 ? m_NLMFilter.RunDNSYUV8Image3D_L(packed, low0, lowUV, m_DirMap[k], noiseMap, minY, maxY,
                                                            aft, alpha, uv, addY, addUV, shift)
                          : m_NLMFilter.RunDNSYUV8Image3D_5x5(packed, low0, lowUV, m_DirMap[k], noiseMap, minY, maxY,
                                                              aft, alpha, uv, addY, addUV, shift));
    }
    if (!ok) return false;
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_U_Out.bmp", N))
        SaveScaledShortImageBMP(lowUV, path, lowUV.m_nMaxValue, 127, 128);
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_V_Out.bmp", N))
        SaveScaledShortChannelBMP(lowUV, path, 1, lowUV.m_nMaxValue, 127, 128);
    if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_Dir.bmp", N)) m_DirMap[k].SaveGrayBMP(path);
    // The denoised chroma band goes back into pUV, stepped down at levels 3 and 2 like the luma.
    return InsertBandAndStep(*pUV, lowUV, N);
}

// Without chroma (pUV null) the burst is of three-channel wavelet images whose reference is
// denoised by the three-dimensional kernel alone; with chroma the frames are one-channel luma.
bool CMultiFrameYUVDNSFilter::YUV3DLevelN(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                          CMultiChannelImage* pUV, int N) {
    const char* name = pUV != nullptr ? "YUV3DLevel" : "Y3DLevel";
    // The burst size comes from m_nFrameNum, and frame 0 is the reference that receives the
    // fusion.
    const int n = m_nFrameNum, k = N + 1;
    const bool pre = bPre2DEnable == 1;
    if (!BurstArgsOk(name, N, n, kMaxBurst, pFrames, pre, pPre2DFrames)) return false;
    // The chroma path needs one-channel luma frames and a two-channel chroma image.
    if (pUV != nullptr && (pUV->m_nDim != 2 || pFrames[0].m_nDim != 1)) {
        printf("YUV3DLevel%d: needs one-channel luma frames and a two-channel chroma image\n", N);
        return false;
    }
    const int combineT = CombineThreshold(m_nYUVNoiseLevel[N][0], nCombineThreCoef[k]);
    // Printed without a newline, so later output follows on the same line.
    printf("%s%d: CombineT=%d ", name, N, combineT);
    CMultiChannelImage low[kMaxBurst], preLow[kMaxBurst];
    CGrayImage noiseMap;
    // A null array disables every pre-filtered step below.
    CMultiChannelImage* preArr = pre ? pPre2DFrames : nullptr;
    if (!BurstExtract(pFrames, preArr, low, preLow, n, N, "DNS3DDump/YUV3DLevel%d_InY%d.bmp")) return false;
    // Levels 2 and 1 take over the coarser pass's weights at double size. Level 3 fuses without
    // carried weights.
    if (N < 3) {
        if (!DoubleWeights(m_FusionWeight[k + 1], m_FusionWeight[k])) return false;
        m_FusionWeight[k + 1].Release();
    }
    // The fusion writes the fused band into low[0].
    if (!BurstFuse(low, preLow, n, N, combineT, noiseMap, pFrames[0])) return false;
    BurstDumpFusion(low[0], noiseMap, N, "");
    // The size is used only at level 3, where the map is created.
    if (!BurstDirMapAndBlock(N, low[0].m_nWidth, low[0].m_nHeight)) return false;
    if (pUV != nullptr) {
        if (!BurstChromaKernel(low[0], pUV, noiseMap, N)) return false;
    } else {
        const int uv[2] = {m_nYUVNoiseLevel[N][1], m_nYUVNoiseLevel[N][2]};
        // The three-channel band low[0] is denoised in place with shift N + 1.
        if (!m_NLMFilter.RunDNSYUV16Image3D(low[0], m_DirMap[k], noiseMap, m_nMinYNoise[k], m_nYUVNoiseLevel[N][0],
                                            nAftFusionYNoiseCoef[k], nAlpha[k], uv, nAddBackYLevelCoef[k],
                                            nAddBackUVLevelCoef[N], N + 1))
            return false;
    }
    // The noise map is not needed past the kernel and is freed before the update.
    noiseMap.Release();
    // The other frames are pulled toward the fused reference. m_FusionWeight[k] stays for the next
    // finer pass.
    if (!m_NLMFilter.UpdateFramesFromFused(low, m_FusionWeight[k], n)) return false;
    return BurstWriteBack(pFrames, preArr, low, preLow, n, N, "DNS3DDump/YUV3DLevel%d_OutY%d.bmp");
}

// Group 0 of up to 4 frames is fused as in YUV3DLevelN. The reference is then blended with n1 - 1
// further frames from pGroupFrames, which have their own weight maps.
bool CMultiFrameYUVDNSFilter::YUV3DLevelN_Grouped(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                                  CMultiChannelImage* pUV, CMultiChannelImage* pGroupFrames, int N) {
    const int n0 = m_nGroupFrameNum[0], n1 = m_nGroupFrameNum[1], k = N + 1, shift = N + 1;
    const bool pre = bPre2DEnable == 1;
    if (!BurstArgsOk("YUV3DLevel", N, n0, 4, pFrames, pre, pPre2DFrames)) return false;
    if (n1 < 1 || n1 > 4 || (n1 > 1 && pGroupFrames == nullptr)) {
        printf("YUV3DLevel%d: second group of %d frames outside 1..4 or missing\n", N, n1);
        return false;
    }
    if (pUV == nullptr || pUV->m_nDim != 2 || pFrames[0].m_nDim != 1) {
        printf("YUV3DLevel%d: needs one-channel luma frames and a two-channel chroma image\n", N);
        return false;
    }
    const int combineT = CombineThreshold(m_nYUVNoiseLevel[N][0], nCombineThreCoef[k]);
    printf("YUV3DLevel%d: CombineT=%d ", N, combineT);
    // lowGroup has room for 3 frames, matching n1 at most 4 minus the shared reference.
    CMultiChannelImage low[4], preLow[4], lowGroup[3];
    CGrayImage noiseMap;
    CMultiChannelImage* preArr = pre ? pPre2DFrames : nullptr;
    if (!BurstExtract(pFrames, preArr, low, preLow, n0, N, "DNS3DDump/YUV3DLevel%d_InY_Group0_%d.bmp")) return false;
    char path[128];
    for (int j = 1; j < n1; ++j) {
        if (!ExtractBand(pGroupFrames[j - 1], lowGroup[j - 1], N)) return false;
        if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_InY_Group%d.bmp", N, j))
            SaveScaledShortImageBMP(lowGroup[j - 1], path, lowGroup[j - 1].m_nMaxValue, 255, 0);
    }
    // The lambda doubles a coarser weight map into level k and frees the coarser one.
    auto doubleMaps = [&](CBasicImageArray<unsigned char>* maps) {
        if (!DoubleWeights(maps[k + 1], maps[k])) return false;
        maps[k + 1].Release();
        return true;
    };
    // Level 1 doubles both weight maps before the fusion, level 2 the second after it.
    if (N < 3 && !doubleMaps(m_FusionWeight)) return false;
    if (N == 1 && !doubleMaps(m_GroupFusionWeight)) return false;
    if (!BurstFuse(low, preLow, n0, N, combineT, noiseMap, pFrames[0])) return false;
    BurstDumpFusion(low[0], noiseMap, N, "0");
    if (N == 2 && !doubleMaps(m_GroupFusionWeight)) return false;
    const int prevCoef = N == 3 ? 0 : nPrevCombineWCoef[k];
    // The second group is blended into the fused reference. Its dumps carry suffix "1", after the
    // group-0 dump with "0".
    if (!m_NLMFilter.GhostTemporalBlendYUV(low[0], lowGroup, m_GroupFusionWeight[k], noiseMap, combineT, prevCoef, n1,
                                           shift))
        return false;
    BurstDumpFusion(low[0], noiseMap, N, "1");
    if (!BurstDirMapAndBlock(N, low[0].m_nWidth, low[0].m_nHeight)) return false;
    if (!BurstChromaKernel(low[0], pUV, noiseMap, N)) return false;
    noiseMap.Release();
    if (!m_NLMFilter.UpdateFramesFromFused(low, m_FusionWeight[k], n0)) return false;
    // Group frames are updated only when the second group has frames beyond the reference.
    if (n1 > 1 && !m_NLMFilter.UpdateGroupFramesFromFused(low[0], lowGroup, m_GroupFusionWeight[k], n1)) return false;
    if (!BurstWriteBack(pFrames, preArr, low, preLow, n0, N, "DNS3DDump/YUV3DLevel%d_OutY_Group0_%d.bmp")) return false;
    // The second-group bands are dumped and written back, stepped like group 0.
    for (int j = 1; j < n1; ++j) {
        if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel%d_OutY_Group%d.bmp", N, j))
            SaveScaledShortImageBMP(lowGroup[j - 1], path, lowGroup[j - 1].m_nMaxValue, 255, 0);
        if (!InsertBandAndStep(pGroupFrames[j - 1], lowGroup[j - 1], N)) return false;
    }
    return true;
}

// These three wrappers fix the level of YUV3DLevelN_Grouped. Its null-chroma check applies to each
// of them.
bool CMultiFrameYUVDNSFilter::YUV3DLevel3_Grouped(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                                  CMultiChannelImage* pUV, CMultiChannelImage* pGroupFrames) {
    return YUV3DLevelN_Grouped(pFrames, pPre2DFrames, pUV, pGroupFrames, 3);
}
bool CMultiFrameYUVDNSFilter::YUV3DLevel2_Grouped(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                                  CMultiChannelImage* pUV, CMultiChannelImage* pGroupFrames) {
    return YUV3DLevelN_Grouped(pFrames, pPre2DFrames, pUV, pGroupFrames, 2);
}
bool CMultiFrameYUVDNSFilter::YUV3DLevel1_Grouped(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                                  CMultiChannelImage* pUV, CMultiChannelImage* pGroupFrames) {
    return YUV3DLevelN_Grouped(pFrames, pPre2DFrames, pUV, pGroupFrames, 1);
}

// The YUV forms refuse null chroma here instead of falling into the three-channel path of
// YUV3DLevelN.
bool CMultiFrameYUVDNSFilter::YUV3DLevel3(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                          CMultiChannelImage* pUV) {
    if (pUV == nullptr) return RefuseNoChroma(3);
    return YUV3DLevelN(pFrames, pPre2DFrames, pUV, 3);
}
bool CMultiFrameYUVDNSFilter::YUV3DLevel2(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                          CMultiChannelImage* pUV) {
    if (pUV == nullptr) return RefuseNoChroma(2);
    return YUV3DLevelN(pFrames, pPre2DFrames, pUV, 2);
}
bool CMultiFrameYUVDNSFilter::YUV3DLevel1(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames,
                                          CMultiChannelImage* pUV) {
    if (pUV == nullptr) return RefuseNoChroma(1);
    return YUV3DLevelN(pFrames, pPre2DFrames, pUV, 1);
}

// These wrappers run the three-channel path of YUV3DLevelN at a fixed level.
bool CMultiFrameYUVDNSFilter::Y3DLevel3(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames) {
    return Y3DLevelN(pFrames, pPre2DFrames, 3);
}
bool CMultiFrameYUVDNSFilter::Y3DLevel2(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames) {
    return Y3DLevelN(pFrames, pPre2DFrames, 2);
}
bool CMultiFrameYUVDNSFilter::Y3DLevel1(CMultiChannelImage* pFrames, CMultiChannelImage* pPre2DFrames) {
    return Y3DLevelN(pFrames, pPre2DFrames, 1);
}

// ---- Level 0 -------------------------------------------------------------------------------------

namespace {

// Two-channel chroma of 0 (neutral grey) at the size of a luma band.
bool NeutralChroma(const CMultiChannelImage& luma, CMultiChannelImage& uv) {
    // Zero is the neutral value of the signed chroma. The memset assumes a packed w x h x 2
    // buffer.
    const int w = luma.m_nRight - luma.m_nLeft, h = luma.m_nBottom - luma.m_nTop;
    if (!uv.Allocate(w, h, 2)) return false;
    memset(uv.m_pData, 0, (size_t)w * h * 2 * sizeof(short));
    return true;
}

}  // namespace

// This is the final pass. It fuses the level-0 low and detail bands into the reference, optionally
// blends a second group, and runs one of the level-0 kernels into pOut. It then frees every input
// band, the chroma, the weights and the direction map.
bool CMultiFrameYUVDNSFilter::Level0Burst(CMultiChannelImage* low, CMultiChannelImage* det,
                                          CMultiChannelImage* preLow, CMultiChannelImage* preDet,
                                          CMultiChannelImage* pUV, CYUV420Image* pOut, CMultiChannelImage* gLow,
                                          CMultiChannelImage* gDet, bool grouped) {
    const char* name = grouped ? "YUV3DLevel0_FastGrouped" : pUV != nullptr ? "YUV3DLevel0_Fast" : "Y3DLevel0_Fast";
    // Outside the grouped form, n1 is 1, so the second-group code is skipped.
    const int n = grouped ? m_nGroupFrameNum[0] : m_nFrameNum, n1 = grouped ? m_nGroupFrameNum[1] : 1;
    const bool pre = bPre2DEnable == 1;
    if (n < 1 || n > (grouped ? 4 : kMaxBurst) || n1 < 1 || n1 > 4) {
        printf("%s: frame counts %d, %d outside their ranges\n", name, n, n1);
        return false;
    }
    if (n1 > 1 && (gLow == nullptr || gDet == nullptr)) {
        printf("%s: missing second-group bands\n", name);
        return false;
    }
    if (low == nullptr || det == nullptr || pOut == nullptr || (pre && (preLow == nullptr || preDet == nullptr))) {
        printf("%s: missing bands or output\n", name);
        return false;
    }
    // Level 0 takes one-channel low bands and three-channel detail bands.
    if (low[0].m_nDim != 1 || det[0].m_nDim != 3 || (pUV != nullptr && pUV->m_nDim != 2)) {
        printf("%s: needs one-channel low bands, three-channel details and a two-channel chroma image\n", name);
        return false;
    }
    const int combineT = CombineThreshold(m_nYUVNoiseLevel[0][0], nCombineThreCoef[1]);
    // The luma-only form prints the threshold here. The chroma form prints it after the fusion.
    if (pUV == nullptr) printf("Y3DLevel0_Fast: CombineT=%d ", combineT);
    char path[128];
    for (int i = 0; i < n; ++i)
        if (DumpPath(path, sizeof(path), grouped ? "DNS3DDump/YUV3DLevel0_InY_Group0_%d.bmp" : "DNS3DDump/YUV3DLevel0_InY%d.bmp",
                     i))
            SaveScaledShortImageBMP(low[i], path, low[i].m_nMaxValue, 255, 0);
    for (int j = 1; j < n1; ++j)
        if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel0_InY_Group%d.bmp", j))
            SaveScaledShortImageBMP(gLow[j - 1], path, gLow[j - 1].m_nMaxValue, 255, 0);
    // This requires level 1 to have left m_FusionWeight[2]. It is doubled to the level-0 size.
    if (!DoubleWeights(m_FusionWeight[2], m_FusionWeight[1])) return false;
    m_FusionWeight[2].Release();
    if (grouped) {
        if (!DoubleWeights(m_GroupFusionWeight[2], m_GroupFusionWeight[1])) return false;
        m_GroupFusionWeight[2].Release();
    }

    CGrayImage noiseMap;
    if (!m_NLMFilter.SetTuningFromFlow(*this, 0, 2 * low[0].m_nWidth, 2 * low[0].m_nHeight)) return false;
    // The pre-2D form also reads the pre-filtered low and detail bands. Both forms receive
    // m_nLevel0Pre2DCoef.
    const bool fused =
        pre ? m_NLMFilter.TemporalFusionLevel0Pre2D(low, det, preLow, preDet, m_FusionWeight[1], noiseMap, nFusionWinW,
                                                    nFusionMask1D, combineT, nPrevCombineWCoef[1], n, m_nLevel0Pre2DCoef)
            : m_NLMFilter.TemporalFusionLevel0(low, det, m_FusionWeight[1], noiseMap, combineT, nPrevCombineWCoef[1], n,
                                               m_nLevel0Pre2DCoef);
    if (!fused) return false;
    if (grouped) {
        BurstDumpFusion(low[0], noiseMap, 0, "0");
        if (!m_NLMFilter.GhostTemporalBlendYUV_Level0(low[0], det[0], gLow, gDet, m_GroupFusionWeight[1], noiseMap,
                                                      combineT, nPrevCombineWCoef[1], n1))
            return false;
        BurstDumpFusion(low[0], noiseMap, 0, "1");
    }
    // The reference now holds the burst: the other frames and the pre-filtered copies are done.
    m_FusionWeight[1].Release();
    // The pre-filtered copies are freed when the pre-2D option is on, or in the non-grouped form
    // even without it.
    if (preLow != nullptr && preDet != nullptr && (pre || !grouped))
        for (int i = 0; i < n; ++i) {
            preLow[i].Release();
            preDet[i].Release();
        }
    // Only the reference bands low[0] and det[0] stay for the kernel.
    for (int i = 1; i < n; ++i) {
        low[i].Release();
        det[i].Release();
    }
    for (int j = 1; j < n1; ++j) {
        gLow[j - 1].Release();
        gDet[j - 1].Release();
    }
    if (!grouped) BurstDumpFusion(low[0], noiseMap, 0, "");
    if (pUV != nullptr) printf("YUV3DLevel0_Fast: CombineT=%d ", combineT);
    // N 0 up-samples the level-1 map into m_DirMap[1]. The size arguments are read only at level
    // 3.
    if (!BurstDirMapAndBlock(0, 0, 0)) return false;
    if (pUV != nullptr) {
        if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel0_U_In.bmp"))
            SaveScaledShortImageBMP(*pUV, path, pUV->m_nMaxValue, 127, 128);
        if (DumpPath(path, sizeof(path), "DNS3DDump/YUV3DLevel0_V_In.bmp"))
            SaveScaledShortChannelBMP(*pUV, path, 1, pUV->m_nMaxValue, 127, 128);
    }

    const int uv[2] = {m_nYUVNoiseLevel[0][1], m_nYUVNoiseLevel[0][2]};
    const int minY = m_nMinYNoise[1], maxY = m_nYUVNoiseLevel[0][0], aft = nAftFusionYNoiseCoef[1], alpha = nAlpha[1];
    const int aby = nAddBackYLevelCoef[1], abuv = nAddBackUVLevelCoef[0], abh = nAddBackYLevelCoef[0];
    // Values 0 and 1 select the 16-bit forms (7x7, then 5x5). Value 2 selects the 7x7 cell form
    // and any other value the 5x5 cell form.
    const int v = bAftFusionFast2DEnable[0];
    bool ok;
    if (v == 0 || v == 1) {
        if (pUV != nullptr)
            ok = v == 0 ? m_NLMFilter.RunDNSYUVH16Image3D_7x7(low[0], *pUV, det[0], m_DirMap[1], noiseMap, *pOut, minY,
                                                              maxY, aft, uv, alpha, aby, abuv, abh, nNoiseHCoef)
                        : m_NLMFilter.RunDNSYUVH16Image3D_5x5(low[0], *pUV, det[0], m_DirMap[1], noiseMap, *pOut, minY,
                                                              maxY, aft, uv, alpha, aby, abuv, abh, nNoiseHCoef);
        else if (v == 0)
            ok = m_NLMFilter.RunDNSYUVH16Image3D(low[0], det[0], m_DirMap[1], noiseMap, *pOut, minY, maxY, aft, uv,
                                                 alpha, aby, abuv, abh, nNoiseHCoef);
        else {
            // The 5x5 form reads interleaved Y, U, V: the luma with neutral chroma.
            CMultiChannelImage neutral, yuv;
            // The chain stops at the first failure, and the kernel then does not run.
            ok = NeutralChroma(low[0], neutral) && InterleaveYUVShort(&low[0], &neutral, &yuv) &&
                 m_NLMFilter.RunDNSYH16Image3D_5x5(yuv, det[0], m_DirMap[1], noiseMap, *pOut, minY, maxY, aft, uv,
                                                   alpha, aby, abuv, abh, nNoiseHCoef);
        }
    } else {
        // Six-byte cells for both forms: the luma-only burst gets neutral chroma (128), so the
        // cell kernels never step through data they do not have.
        CY4UVImage cells;
        CMultiChannelImage neutral;
        const CMultiChannelImage* chroma = pUV;
        if (chroma == nullptr) {
            if (!NeutralChroma(low[0], neutral)) return false;
            chroma = &neutral;
        }
        // The luma, chroma and detail bands are packed into six-byte cells that the cell kernels
        // read.
        if (!YUVPlanesH2Y4UVImage(low[0], *chroma, det[0], cells)) return false;
        ok = v == 2 ? m_NLMFilter.RunDNSY4UVImage3D_7x7(cells, m_DirMap[1], noiseMap, *pOut, minY, maxY, aft, uv, alpha,
                                                        aby, abuv)
                    : m_NLMFilter.RunDNSY4UVImage3D_5x5(cells, m_DirMap[1], noiseMap, *pOut, minY, maxY, aft, uv, alpha,
                                                        aby, abuv);
    }
    if (!ok) return false;
    // Once the kernel has written pOut, the chroma, the direction map and the reference bands are
    // freed.
    if (pUV != nullptr) pUV->Release();
    m_DirMap[1].Release();
    low[0].Release();
    det[0].Release();
    return true;
}

// The chroma form refuses null chroma before Level0Burst, which would otherwise run luma-only.
bool CMultiFrameYUVDNSFilter::YUV3DLevel0_Fast(CMultiChannelImage* pLow, CMultiChannelImage* pDetail,
                                               CMultiChannelImage* pPreLow, CMultiChannelImage* pPreDetail,
                                               CMultiChannelImage* pUV, CYUV420Image* pOut) {
    if (pUV == nullptr) {
        printf("YUV3DLevel0_Fast: missing chroma\n");
        return false;
    }
    return Level0Burst(pLow, pDetail, pPreLow, pPreDetail, pUV, pOut);
}

bool CMultiFrameYUVDNSFilter::Y3DLevel0_Fast(CMultiChannelImage* pLow, CMultiChannelImage* pDetail,
                                             CMultiChannelImage* pPreLow, CMultiChannelImage* pPreDetail,
                                             CYUV420Image* pOut) {
    return Level0Burst(pLow, pDetail, pPreLow, pPreDetail, nullptr, pOut);
}

// The grouped form passes the second-group bands and turns on the group blend and its weight
// doubling.
bool CMultiFrameYUVDNSFilter::YUV3DLevel0_FastGrouped(CMultiChannelImage* pLow, CMultiChannelImage* pDetail,
                                                      CMultiChannelImage* pPreLow, CMultiChannelImage* pPreDetail,
                                                      CMultiChannelImage* pUV, CMultiChannelImage* pGroupLow,
                                                      CMultiChannelImage* pGroupDetail, CYUV420Image* pOut) {
    if (pUV == nullptr) {
        printf("YUV3DLevel0_FastGrouped: missing chroma\n");
        return false;
    }
    return Level0Burst(pLow, pDetail, pPreLow, pPreDetail, pUV, pOut, pGroupLow, pGroupDetail, true);
}
