// Decomposition of the aligned exposures, 8-bit path.
#include "fuse/fusion/Decomposition.h"

#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/GainLut.h"
#include "fuse/core/HalfSize.h"
#include "fuse/core/MemPool.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "platform/cpu/CpuPlacement.h"

namespace {

constexpr int kMaxGhostLevel = 14;  // level L + 1 must fit the 16 levels of the arrays

// Row r of the frame's Y plane inside its region (rows clamped to the region).
inline const uint8_t* YRow(const CYUV420Image& f, int r, int h) {
    if (r < 0) r = 0;
    if (r > h - 1) r = h - 1;
    return f.m_pY + (int64_t)(f.m_nTop + r) * f.m_nYStride + f.m_nLeft;
}

// 5-tap [1 4 6 4 1] halving of the frame's Y region read in place with its stride (w, h even):
// the same rows and rounding as CGaussianPyramid2::DownScaleByteImage2_opt without dither.
void DownScaleFrameY5Tap(const CYUV420Image& f, int w, int h, CGrayImage* out) {
    const int nOut = h / 2;
    const int team = omp_get_max_threads();
    std::vector<uint16_t> lines((size_t)team * (w + 4));
#pragma omp parallel num_threads(team)
    {
        uint16_t* line = lines.data() + (size_t)omp_get_thread_num() * (w + 4) + 2;
        uint16_t carry[kPyramidCarryEntries] = {};
#pragma omp for schedule(dynamic, 8)
        for (int r = 0; r < nOut; ++r) {
            const int g = 2 * r;
            const bool last = g >= h - 2;
            const uint8_t* rows[5] = {YRow(f, g - 2, h), YRow(f, g - 1, h), YRow(f, g, h),
                                      YRow(f, last ? g : g + 1, h), YRow(f, last ? g : g + 2, h)};
            CGaussianPyramid2::FilterByteColumns5Tap(rows, line, w, 1);
            line[-2] = line[-1] = line[0];
            line[w] = line[w + 1] = line[w - 1];
            CGaussianPyramid2::DownScaleByteRow5Tap(line, out->GetRow(r), w, 1, carry, false);
        }
    }
}

// band = level - (top-left crop of the doubled image), over level's region and channels.
bool SubtractCrop(const CBasicImageArray<uint8_t>& level, const CBasicImageArray<uint8_t>& up,
                  CMultiChannelImage* band) {
    const int w = level.m_nRight - level.m_nLeft, h = level.m_nBottom - level.m_nTop, d = level.m_nDim;
    if (up.m_nRight - up.m_nLeft < w || up.m_nBottom - up.m_nTop < h || up.m_nDim != d) {
        printf("SubtractCrop: doubled image smaller than its level\n");
        return false;
    }
    if (!band->Allocate(w, h, d)) return false;
    band->m_nMaxValue = 255;
    band->m_nMinValue = 0;
    band->m_nBitDepth = 8;
    const int64_t n = (int64_t)w * d;
#pragma omp parallel for schedule(static)
    for (int y = 0; y < h; ++y) {
        const uint8_t* a = level.GetRow(y);
        const uint8_t* b = up.GetRow(y);
        int16_t* o = band->GetRow(y);
        for (int64_t i = 0; i < n; ++i) o[i] = (int16_t)((int)a[i] - (int)b[i]);
    }
    return true;
}

// Working low-frequency pyramid of one call; buffers go back to the pool when it ends.
struct WorkPyramid {
    CGrayImage level[kPyrLevels];
};

bool DecomposeOne(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a, int L, int e,
                  bool renderThread, const int32_t gainLUT[512]) {
    const CYUV420Image& f = a.frames[e];
    const int W = f.m_nRight - f.m_nLeft, H = f.m_nBottom - f.m_nTop;
    const int mode = p.nHighFreqAddBackMode;
    CGrayImage& half = a.HalfSizeY[e];
    // 1. Half-size Y.
    if (mode == 2) {
        HalfSizeByte(&f, &half, 1);
        if (half.m_pData == nullptr) return false;
    } else {
        if (!half.Allocate(W / 2, H / 2, 1)) return false;
        if (renderThread) {
            DownScaleFrameY5Tap(f, W, H, &half);
        } else {
            // The kernel reads a compact plane: hand it the region directly when the rows are
            // packed, otherwise a packed copy.
            if (f.m_nLeft == 0 && f.m_nYStride == W) {
                k->DownScaleByteImage2_opt(f.m_pY + (int64_t)f.m_nTop * W, half.m_pData, W, H, 1, false);
            } else {
                CGrayImage y;
                if (!y.Allocate(W, H, 1)) return false;
                for (int r = 0; r < H; ++r) memcpy(y.GetRow(r), YRow(f, r, H), (size_t)W);
                k->DownScaleByteImage2_opt(y.m_pData, half.m_pData, W, H, 1, false);
            }
        }
    }
    // 2-3. Full-scale high frequency: Y - up2(HalfSizeY).
    {
        CGrayImage up;
        const bool ok = mode == 0 ? UpScaleImage2x(k, half, &up, false, true) : UpScaleImage2xReplicate(half, &up);
        if (!ok) return false;
        CMultiChannelImage& hf = a.FullScaleHFY[e];
        if (!hf.Allocate(W, H, 1)) return false;
        hf.m_nMaxValue = 255;
        hf.m_nMinValue = 0;
        hf.m_nBitDepth = 8;
#pragma omp parallel for schedule(static)
        for (int y = 0; y < H; ++y) {
            const uint8_t* s = YRow(f, y, H);
            const uint8_t* u = up.GetRow(y);
            int16_t* o = hf.GetRow(y);
            for (int x = 0; x < W; ++x) o[x] = (int16_t)((int)s[x] - (int)u[x]);
        }
    }
    // 4-5. Y low-frequency levels 0..L+1 (the input check guarantees the stop rule lets them be built).
    WorkPyramid ylf;
    if (!CopyGrayImage(&ylf.level[0], half)) return false;
    for (int l = 1; l <= L + 1; ++l) {
        if (!DownScaleImage2x(k, ylf.level[l - 1], &ylf.level[l], false, true)) return false;
        const int64_t top = (int64_t)1 << p.nTopLevel;
        if (top >= ylf.level[l - 1].m_nWidth || top >= ylf.level[l - 1].m_nHeight) break;
    }
    // 6-7. Weight level and ghost level.
    const int wl = p.nDownScaleLevel_Weight < L ? p.nDownScaleLevel_Weight : L;
    if (renderThread) printf("weightlevel = %d \n", wl);
    if (!CopyGrayImage(&a.WeightLevelY[e], wl > 0 ? ylf.level[wl] : half)) return false;
    if (!CopyGrayImage(&a.GhostLevelY[e], ylf.level[L])) return false;
    // 8. Y high-frequency levels 0..L with the shadow-detail gain.
    for (int l = 0; l <= L; ++l) {
        CGrayImage G;
        if (!UpScaleImage2x(k, ylf.level[l + 1], &G, false, true)) return false;
        CMultiChannelImage& hf = a.YHFPyramid[PyrIndex(l, e)];
        if (!SubtractCrop(ylf.level[l], G, &hf)) return false;
        if (l <= 10 && p.bShadowDetailEnhanceEnable == 1 && p.nLevelSharpen[l + 1] != 0)
            ScaleByLUTByte(&hf, &G, p.nLevelSharpen[l + 1], gainLUT, 512, 1);
    }
    // 9. Level-0 chroma from the frame's interleaved chroma plane.
    CGrayImage& uv0 = a.UVLFPyramid[PyrIndex(0, e)];
    if (!uv0.Allocate(W / 2, H / 2, 2)) return false;
    for (int j = 0; j < H / 2; ++j)
        memcpy(uv0.GetRow(j), f.m_pUV + (int64_t)(f.m_nTop / 2 + j) * f.m_nUVStride + (f.m_nLeft / 2) * 2, (size_t)W);
    // 10. Chroma low-frequency levels 1..L.
    for (int l = 1; l <= L; ++l) {
        if (!DownScaleImage2x(k, a.UVLFPyramid[PyrIndex(l - 1, e)], &a.UVLFPyramid[PyrIndex(l, e)], false, true))
            return false;
        const CGrayImage& prev = a.UVLFPyramid[PyrIndex(l - 1, e)];
        const int64_t top = (int64_t)1 << p.nTopLevel;
        if (top >= prev.m_nWidth || top >= prev.m_nHeight) break;
    }
    // 11. Chroma high-frequency levels 0..L-1.
    for (int l = 0; l < L; ++l) {
        CGrayImage G;
        if (!UpScaleImage2x(k, a.UVLFPyramid[PyrIndex(l + 1, e)], &G, false, true)) return false;
        if (!SubtractCrop(a.UVLFPyramid[PyrIndex(l, e)], G, &a.UVHFPyramid[PyrIndex(l, e)])) return false;
    }
    // 12. Ghost-level colour image.
    CRGBYUVImage& rgb = a.GhostLevelRGB[e];
    const CGrayImage& yL = ylf.level[L];
    const CGrayImage& uvL = a.UVLFPyramid[PyrIndex(L, e)];
    const int gw = yL.m_nWidth, gh = yL.m_nHeight;
    if (uvL.m_nWidth != gw || uvL.m_nHeight != gh) {
        printf("DownScaleImageHF: luma and chroma levels %d differ in size\n", L);
        return false;
    }
    if (!rgb.Allocate(gw, gh, 3)) return false;
    rgb.m_bYUV = false;
    for (int y = 0; y < gh; ++y) {
        const uint8_t* ys = yL.GetRow(y);
        const uint8_t* cs = uvL.GetRow(y);
        uint8_t* o = rgb.GetRow(y);
        for (int x = 0; x < gw; ++x) {
            o[3 * x] = ys[x];
            o[3 * x + 1] = cs[2 * x];
            o[3 * x + 2] = cs[2 * x + 1];
        }
    }
    return YUVToRGB(&rgb, nullptr, false, p.bUVOrder);
}

bool DecomposeRange(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a, int L,
                    int first, int last, bool renderThread) {
    int32_t gainLUT[512];
    BuildShadowDetailGainLUT(p, gainLUT);
    printf("m_nHighFreqAddBackMode = %d \n", p.nHighFreqAddBackMode);
    bool ok = true;
    for (int e = first; e <= last; ++e) {
        if (!DecomposeOne(k, p, a, L, e, renderThread, gainLUT)) {
            printf("DownScaleImageHF: exposure %d could not be decomposed (out of memory)\n", e);
            ok = false;
        }
    }
    return ok;
}

}  // namespace

void BuildShadowDetailGainLUT(const DecompositionParams& p, int32_t table[512]) {
    for (int i = 0; i < 512; ++i) table[i] = InterpolateNodes(p.nSharpenYThList, p.nSharpenYWList, 8, i);
}

bool CheckDecompositionInput(const char* who, const DecompositionParams& p, const DecompositionArraysByte& a, int* pL,
                             int n) {
    if (n < 2 || n > kMaxExposures) {
        printf("%s: exposure count %d outside 2..%d\n", who, n, kMaxExposures);
        return false;
    }
    if (a.frames == nullptr || a.FullScaleHFY == nullptr || a.HalfSizeY == nullptr || a.WeightLevelY == nullptr ||
        a.GhostLevelY == nullptr || a.YHFPyramid == nullptr || a.UVLFPyramid == nullptr || a.UVHFPyramid == nullptr ||
        a.GhostLevelRGB == nullptr) {
        printf("%s: missing output array\n", who);
        return false;
    }
    if (p.nTopLevel < 0 || p.nTopLevel > 16 || p.nHighFreqAddBackMode < 0 || p.nHighFreqAddBackMode > 2 ||
        p.nDownScaleLevel_Weight < 0) {
        printf("%s: nTopLevel %d, nHighFreqAddBackMode %d or nDownScaleLevel_Weight %d out of range\n", who, p.nTopLevel,
               p.nHighFreqAddBackMode, p.nDownScaleLevel_Weight);
        return false;
    }
    int L = *pL;
    if (L < 0) {
        printf("%s: ghost level %d below 0\n", who, L);
        return false;
    }
    if (L > kMaxGhostLevel) {
        printf("%s: ghost level %d clamped to %d\n", who, L, kMaxGhostLevel);
        L = kMaxGhostLevel;
    }
    const int W = a.frames[0].m_nRight - a.frames[0].m_nLeft, H = a.frames[0].m_nBottom - a.frames[0].m_nTop;
    for (int e = 0; e < n; ++e) {
        const CYUV420Image& f = a.frames[e];
        if (f.m_pY == nullptr || f.m_pUV == nullptr || f.m_nRight - f.m_nLeft != W || f.m_nBottom - f.m_nTop != H ||
            (f.m_nChromaLayout != 0 && f.m_nChromaLayout != 1) || f.m_nLeft % 2 != 0 || f.m_nTop % 2 != 0) {
            printf("%s: frame %d missing, of another size than frame 0 or without interleaved chroma\n", who, e);
            return false;
        }
    }
    if (W <= 0 || H <= 0 || W % 2 != 0 || H % 2 != 0) {
        printf("%s: frame size %d x %d must be even\n", who, W, H);
        return false;
    }
    // Levels 0..L-1 must be wider and taller than 2^nTopLevel for levels up to L + 1 to exist.
    int64_t w = W / 2, h = H / 2;
    const int64_t top = (int64_t)1 << p.nTopLevel;
    for (int l = 0; l < L; ++l) {
        if (top >= w || top >= h) {
            printf("%s: frame %d x %d too small for %d levels (nTopLevel %d)\n", who, W, H, L + 2, p.nTopLevel);
            return false;
        }
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    *pL = L;
    return true;
}

bool DownScaleImageHFByte(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a, int L,
                          int n) {
    if (k == nullptr || !CheckDecompositionInput("DownScaleImageHFByte", p, a, &L, n)) return false;
    return DecomposeRange(k, p, a, L, 0, n - 2, true);
}

bool DownScaleImageHFLastByte(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a,
                              int L, int n) {
    if (k == nullptr || !CheckDecompositionInput("DownScaleImageHFLastByte", p, a, &L, n)) return false;
    return DecomposeRange(k, p, a, L, n - 1, n - 1, false);
}

bool DownHFWorker::Start(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a, int L,
                         int n, bool bFirstClusterFaster) {
    Join();
    m_bResult = true;
    try {
        m_thread = std::thread([this, k, p, a, L, n, bFirstClusterFaster]() {
            omp_set_num_threads(4);
            int policy = 0, priority = 0;
            if (xlqplat::GetThreadPolicy(&policy, &priority) && policy != 0)
                XlqLogInfo("tid(%d) policy(Real-Time:%d) priority(%d)", (int)gettid(), policy, priority);
            else
                xlqplat::SetThreadNice(-19);
            xlqplat::SetThreadAffinityMask(bFirstClusterFaster ? 0xF0u : 0x0Fu);
            m_bResult = DownScaleImageHFLastByte(k, p, a, L, n);
        });
    } catch (const std::system_error&) {
        printf("DownHFWorker: the worker could not be started; decomposing on the calling thread\n");
        m_bResult = DownScaleImageHFLastByte(k, p, a, L, n);
        return false;
    }
    return true;
}

bool DownHFWorker::Join() {
    if (m_thread.joinable()) m_thread.join();
    return m_bResult;
}

bool DownScaleImageLFYByte(CGaussianPyramid2* k, const DecompositionParams& p, CGrayImage* YLFTop,
                           CGrayImage* GhostLevelY, CMultiChannelImage* YHFPyramid, CGrayImage* UVLFPyramid,
                           CRGBYUVImage* GhostLevelRGB, int L, int n, uint8_t bDeghost, int* pTop) {
    const char* who = "DownScaleImageLFYByte";
    if (k == nullptr || YLFTop == nullptr || GhostLevelY == nullptr || YHFPyramid == nullptr ||
        UVLFPyramid == nullptr || GhostLevelRGB == nullptr || n < 1 || n > kMaxExposures || L < 0 ||
        p.nTopLevel < 0 || p.nTopLevel > 16) {
        printf("%s: refused (exposure count %d, ghost level %d, nTopLevel %d)\n", who, n, L, p.nTopLevel);
        return false;
    }
    if (L > kMaxGhostLevel) {
        printf("%s: ghost level %d clamped to %d\n", who, L, kMaxGhostLevel);
        L = kMaxGhostLevel;
    }
    const int gw = GhostLevelRGB[0].m_nRight - GhostLevelRGB[0].m_nLeft;
    const int gh = GhostLevelRGB[0].m_nBottom - GhostLevelRGB[0].m_nTop;
    for (int e = 0; e < n; ++e) {
        const CRGBYUVImage& g = GhostLevelRGB[e];
        const CGrayImage& uv = UVLFPyramid[PyrIndex(L, e)];
        if (g.m_pData == nullptr || g.m_nDim != 3 || g.m_nRight - g.m_nLeft != gw || g.m_nBottom - g.m_nTop != gh ||
            GhostLevelY[e].m_pData == nullptr || GhostLevelY[e].m_nWidth != gw || GhostLevelY[e].m_nHeight != gh ||
            uv.m_pData == nullptr || uv.m_nDim != 2 || uv.m_nWidth != gw || uv.m_nHeight != gh || gw < 1 || gh < 1) {
            printf("%s: ghost-level images of exposure %d missing or of another size\n", who, e);
            return false;
        }
    }
    printf("bDeghost = %d \n", bDeghost);
    for (int e = 0; e < n; ++e)
        if (!RGBToYUVRows(&GhostLevelRGB[e], false, p.bUVOrder != 0)) return false;
    std::vector<WorkPyramid> ylf((size_t)n);
    for (int e = 0; e < n; ++e) {
        CGrayImage& lv = ylf[e].level[L];
        if (!lv.Allocate(gw, gh, 1)) return false;
        for (int y = 0; y < gh; ++y) {
            const uint8_t* s = GhostLevelRGB[e].GetRow(y);
            uint8_t* dy = lv.GetRow(y);
            uint8_t* gy = GhostLevelY[e].GetRow(y);
            uint8_t* uv = UVLFPyramid[PyrIndex(L, e)].GetRow(y);
            for (int x = 0; x < gw; ++x) {
                dy[x] = gy[x] = s[3 * x];
                uv[2 * x] = s[3 * x + 1];
                uv[2 * x + 1] = s[3 * x + 2];
            }
        }
    }
    const int64_t stop = (int64_t)1 << p.nTopLevel;
    int topOut = -1;
    for (int e = 0; e < n; ++e) {
        WorkPyramid& pyr = ylf[e];
        int top = -1;
        for (int l = L + 1; l < kPyrLevels; ++l) {
            if (!DownScaleImage2x(k, pyr.level[l - 1], &pyr.level[l], false, true)) return false;
            if (stop >= pyr.level[l - 1].m_nWidth || stop >= pyr.level[l - 1].m_nHeight || l == kPyrLevels - 1) {
                // The last level held ends the pyramid even when the stop test never holds.
                top = l;
                break;
            }
        }
        if (!CopyGrayImage(&YLFTop[e], pyr.level[top])) return false;
        printf("nLevel = %d\n", top);
        for (int l = L; l < top; ++l) {
            CGrayImage G;
            if (!UpScaleImage2x(k, pyr.level[l + 1], &G, false, true)) return false;
            if (!SubtractCrop(pyr.level[l], G, &YHFPyramid[PyrIndex(l, e)])) return false;
        }
        topOut = top;
    }
    if (pTop != nullptr) *pTop = topOut;
    return true;
}
