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

// Steps shared by both paths: the half-size luma (5-tap reduction read in place with the
// frame's stride, or the 2 x 2 mean in mode 2) and the full-resolution luma high frequency
// Y - up2(HalfSizeY) (binomial doubling in mode 0, replication otherwise).
bool HalfSizeAndFullScaleHF(CGaussianPyramid2* k, const DecompositionParams& p, const CYUV420Image& f,
                            CGrayImage& half, CMultiChannelImage& hf, bool renderThread) {
    const int W = f.m_nRight - f.m_nLeft, H = f.m_nBottom - f.m_nTop;
    const int mode = p.nHighFreqAddBackMode;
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
    return true;
}

bool DecomposeOne(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a, int L, int e,
                  bool renderThread, const int32_t gainLUT[512]) {
    const CYUV420Image& f = a.frames[e];
    const int W = f.m_nRight - f.m_nLeft, H = f.m_nBottom - f.m_nTop;
    CGrayImage& half = a.HalfSizeY[e];
    if (!HalfSizeAndFullScaleHF(k, p, f, half, a.FullScaleHFY[e], renderThread)) return false;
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

namespace {

bool CheckFrames(const char* who, const DecompositionParams& p, const CYUV420Image* frames, bool arraysPresent,
                 int* pL, int n) {
    if (n < 2 || n > kMaxExposures) {
        printf("%s: exposure count %d outside 2..%d\n", who, n, kMaxExposures);
        return false;
    }
    if (frames == nullptr || !arraysPresent) {
        printf("%s: missing output array\n", who);
        return false;
    }
    const CYUV420Image* a_frames = frames;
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
    const int W = a_frames[0].m_nRight - a_frames[0].m_nLeft, H = a_frames[0].m_nBottom - a_frames[0].m_nTop;
    for (int e = 0; e < n; ++e) {
        const CYUV420Image& f = a_frames[e];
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

}  // namespace

bool CheckDecompositionInput(const char* who, const DecompositionParams& p, const DecompositionArraysByte& a, int* pL,
                             int n) {
    const bool arrays = a.FullScaleHFY != nullptr && a.HalfSizeY != nullptr && a.WeightLevelY != nullptr &&
                        a.GhostLevelY != nullptr && a.YHFPyramid != nullptr && a.UVLFPyramid != nullptr &&
                        a.UVHFPyramid != nullptr && a.GhostLevelRGB != nullptr;
    return CheckFrames(who, p, a.frames, arrays, pL, n);
}

bool CheckDecompositionInput(const char* who, const DecompositionParams& p, const DecompositionArraysShort& a, int* pL,
                             int n) {
    const bool arrays = a.FullScaleHFY != nullptr && a.HalfSizeY != nullptr && a.WeightLevelY != nullptr &&
                        a.GhostLevelY != nullptr && a.YHFPyramid != nullptr && a.GhostLevelYLF != nullptr &&
                        a.UVLFPyramid != nullptr && a.UVHFPyramid != nullptr && a.GhostLevelRGB != nullptr;
    return CheckFrames(who, p, a.frames, arrays, pL, n);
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

bool DownHFWorker::Launch(std::function<bool()> job, bool bFirstClusterFaster) {
    Join();
    m_bResult = true;
    try {
        m_thread = std::thread([this, job, bFirstClusterFaster]() {
            omp_set_num_threads(4);
            int policy = 0, priority = 0;
            if (xlqplat::GetThreadPolicy(&policy, &priority) && policy != 0)
                XlqLogInfo("tid(%d) policy(Real-Time:%d) priority(%d)", (int)gettid(), policy, priority);
            else
                xlqplat::SetThreadNice(-19);
            xlqplat::SetThreadAffinityMask(bFirstClusterFaster ? 0xF0u : 0x0Fu);
            m_bResult = job();
        });
    } catch (const std::exception&) {
        printf("DownHFWorker: the worker could not be started; decomposing on the calling thread\n");
        m_bResult = job();
        return false;
    }
    return true;
}

bool DownHFWorker::Start(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysByte& a, int L,
                         int n, bool bFirstClusterFaster) {
    return Launch([k, p, a, L, n]() { return DownScaleImageHFLastByte(k, p, a, L, n); }, bFirstClusterFaster);
}

bool DownHFWorker::Start(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a, int L,
                         int n, bool bFirstClusterFaster) {
    return Launch([k, p, a, L, n]() { return DownScaleImageHFLast(k, p, a, L, n); }, bFirstClusterFaster);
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

// ---- 16-bit path: low-frequency samples are 8-bit values times 64 ----

namespace {

struct WorkPyramid16 {
    CMultiChannelImage level[kPyrLevels];
};

// band = level - (top-left crop of the doubled level), 16-bit, channels of the level.
bool SubtractCropShort(const CMultiChannelImage& level, const CMultiChannelImage& up, CMultiChannelImage* band) {
    const int w = level.m_nRight - level.m_nLeft, h = level.m_nBottom - level.m_nTop, d = level.m_nDim;
    if (up.m_nRight - up.m_nLeft < w || up.m_nBottom - up.m_nTop < h || up.m_nDim != d) {
        printf("SubtractCropShort: doubled image smaller than its level\n");
        return false;
    }
    if (!band->Allocate(w, h, d)) return false;
    band->m_nMaxValue = 255;
    band->m_nMinValue = 0;
    band->m_nBitDepth = 8;
    const int64_t n = (int64_t)w * d;
#pragma omp parallel for schedule(static)
    for (int y = 0; y < h; ++y) {
        const int16_t* a = level.GetRow(y);
        const int16_t* b = up.GetRow(y);
        int16_t* o = band->GetRow(y);
        for (int64_t i = 0; i < n; ++i) o[i] = (int16_t)((int32_t)a[i] - (int32_t)b[i]);
    }
    return true;
}

// dst (one channel, 8-bit) = channel 0 of the 16-bit level / 64, truncated toward zero.
bool LevelToBytes(const CMultiChannelImage& level, CGrayImage* dst) {
    const int w = level.m_nRight - level.m_nLeft, h = level.m_nBottom - level.m_nTop;
    if (!dst->Allocate(w, h, 1)) return false;
#pragma omp parallel for schedule(static)
    for (int y = 0; y < h; ++y) {
        const int16_t* s = level.GetRow(y);
        uint8_t* d = dst->GetRow(y);
        for (int x = 0; x < w; ++x) d[x] = (uint8_t)(s[(int64_t)x * level.m_nDim] / 64);
    }
    return true;
}

// The stop rule: building ends once 2^nTopLevel reaches the width or height of the source level.
inline bool StopAfter(const DecompositionParams& p, int w, int h) {
    const int64_t top = (int64_t)1 << p.nTopLevel;
    return top >= w || top >= h;
}

bool DecomposeOne16(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a, int L,
                    int e, bool renderThread, const int32_t gainLUT[512]) {
    const CYUV420Image& f = a.frames[e];
    const int W = f.m_nRight - f.m_nLeft, H = f.m_nBottom - f.m_nTop;
    CGrayImage& half = a.HalfSizeY[e];
    if (!HalfSizeAndFullScaleHF(k, p, f, half, a.FullScaleHFY[e], renderThread)) return false;
    // Level 0 = HalfSizeY x 64, then levels 1..L+1.
    WorkPyramid16 ylf;
    {
        CMultiChannelImage& l0 = ylf.level[0];
        if (!l0.Allocate(half.m_nWidth, half.m_nHeight, 1)) return false;
        for (int y = 0; y < half.m_nHeight; ++y) {
            const uint8_t* s = half.GetRow(y);
            int16_t* d = l0.GetRow(y);
            for (int x = 0; x < half.m_nWidth; ++x) d[x] = (int16_t)(s[x] * 64);
        }
    }
    for (int l = 1; l <= L + 1; ++l) {
        if (!DownScaleShortLegacy(k, ylf.level[l - 1], &ylf.level[l], false, true)) return false;
        if (StopAfter(p, ylf.level[l - 1].m_nWidth, ylf.level[l - 1].m_nHeight)) break;
    }
    const int wl = p.nDownScaleLevel_Weight < L ? p.nDownScaleLevel_Weight : L;
    printf("weightlevel = %d \n", wl);
    if (wl > 0) {
        if (!LevelToBytes(ylf.level[wl], &a.WeightLevelY[e])) return false;
    } else if (!CopyGrayImage(&a.WeightLevelY[e], half)) {
        return false;
    }
    if (!LevelToBytes(ylf.level[L], &a.GhostLevelY[e]) || !a.GhostLevelYLF[e].CopyFrom(ylf.level[L])) return false;
    for (int l = 0; l <= L; ++l) {
        CMultiChannelImage T;
        if (!UpScaleShortImage2x(k, ylf.level[l + 1], &T, false)) return false;
        CMultiChannelImage& hf = a.YHFPyramid[PyrIndex(l, e)];
        if (!SubtractCropShort(ylf.level[l], T, &hf)) return false;
        if (l <= 10 && p.bShadowDetailEnhanceEnable == 1)
            ScaleByLUT(&hf, &T, p.nLevelSharpen[l + 1], gainLUT, 512, 1, 64);
    }
    // Chroma level 0 = the frame's chroma plane x 64, then levels 1..L and the bands 0..L-1.
    CMultiChannelImage& uv0 = a.UVLFPyramid[PyrIndex(0, e)];
    if (!uv0.Allocate(W / 2, H / 2, 2)) return false;
    for (int j = 0; j < H / 2; ++j) {
        const uint8_t* s = f.m_pUV + (int64_t)(f.m_nTop / 2 + j) * f.m_nUVStride + (f.m_nLeft / 2) * 2;
        int16_t* d = uv0.GetRow(j);
        for (int x = 0; x < W; ++x) d[x] = (int16_t)(s[x] * 64);
    }
    printf("DownScaleUVLevel = %d \n", L);
    for (int l = 1; l <= L; ++l) {
        const CMultiChannelImage& prev = a.UVLFPyramid[PyrIndex(l - 1, e)];
        if (!DownScaleShortLegacy(k, prev, &a.UVLFPyramid[PyrIndex(l, e)], false, true)) return false;
        if (StopAfter(p, prev.m_nWidth, prev.m_nHeight)) break;
    }
    for (int l = 0; l < L; ++l) {
        CMultiChannelImage T;
        if (!UpScaleShortImage2x(k, a.UVLFPyramid[PyrIndex(l + 1, e)], &T, false)) return false;
        if (!SubtractCropShort(a.UVLFPyramid[PyrIndex(l, e)], T, &a.UVHFPyramid[PyrIndex(l, e)])) return false;
    }
    // Ghost-level colour image.
    const CMultiChannelImage& yL = ylf.level[L];
    const CMultiChannelImage& uvL = a.UVLFPyramid[PyrIndex(L, e)];
    const int gw = yL.m_nWidth, gh = yL.m_nHeight;
    if (uvL.m_nWidth != gw || uvL.m_nHeight != gh) return false;
    CRGBYUVImage& rgb = a.GhostLevelRGB[e];
    if (!rgb.Allocate(gw, gh, 3)) return false;
    rgb.m_bYUV = false;
    for (int y = 0; y < gh; ++y) {
        const int16_t* ys = yL.GetRow(y);
        const int16_t* cs = uvL.GetRow(y);
        uint8_t* o = rgb.GetRow(y);
        for (int x = 0; x < gw; ++x) {
            o[3 * x] = (uint8_t)(ys[x] / 64);
            o[3 * x + 1] = (uint8_t)(cs[2 * x] / 64);
            o[3 * x + 2] = (uint8_t)(cs[2 * x + 1] / 64);
        }
    }
    return YUVToRGB(&rgb, nullptr, false, p.bUVOrder);
}

bool DecomposeRange16(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a, int L,
                      int first, int last, bool renderThread) {
    int32_t gainLUT[512];
    BuildShadowDetailGainLUT(p, gainLUT);
    printf("m_nHighFreqAddBackMode = %d \n", p.nHighFreqAddBackMode);
    bool ok = true;
    for (int e = first; e <= last; ++e)
        if (!DecomposeOne16(k, p, a, L, e, renderThread, gainLUT)) {
            printf("DownScaleImageHF: exposure %d could not be decomposed (out of memory)\n", e);
            ok = false;
        }
    return ok;
}

}  // namespace

bool DownScaleImageHF(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a, int L,
                      int n) {
    if (k == nullptr || !CheckDecompositionInput("DownScaleImageHF", p, a, &L, n)) return false;
    return DecomposeRange16(k, p, a, L, 0, n - 2, true);
}

bool DownScaleImageHFLast(CGaussianPyramid2* k, const DecompositionParams& p, const DecompositionArraysShort& a,
                          int L, int n) {
    if (k == nullptr || !CheckDecompositionInput("DownScaleImageHFLast", p, a, &L, n)) return false;
    return DecomposeRange16(k, p, a, L, n - 1, n - 1, false);
}

bool DownScaleImageLFY(CGaussianPyramid2* k, const DecompositionParams& p, CMultiChannelImage* YLFTop,
                       CGrayImage* GhostLevelY, CMultiChannelImage* YHFPyramid, CMultiChannelImage* UVLFPyramid,
                       CMultiChannelImage* GhostLevelYLF, CRGBYUVImage* GhostLevelRGB, int L, int n, uint8_t bDeghost,
                       const CGrayImage* LabelWeight, int* pTop) {
    const char* who = "DownScaleImageLFY";
    if (k == nullptr || YLFTop == nullptr || GhostLevelY == nullptr || YHFPyramid == nullptr ||
        UVLFPyramid == nullptr || GhostLevelYLF == nullptr || GhostLevelRGB == nullptr || n < 1 ||
        n > kMaxExposures || L < 0 || p.nTopLevel < 0 || p.nTopLevel > 16) {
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
        const CMultiChannelImage& uv = UVLFPyramid[PyrIndex(L, e)];
        const CMultiChannelImage& ylf = GhostLevelYLF[e];
        if (g.m_pData == nullptr || g.m_nDim != 3 || g.m_nRight - g.m_nLeft != gw || g.m_nBottom - g.m_nTop != gh ||
            GhostLevelY[e].m_pData == nullptr || GhostLevelY[e].m_nWidth != gw || GhostLevelY[e].m_nHeight != gh ||
            uv.m_pData == nullptr || uv.m_nDim != 2 || uv.m_nWidth != gw || uv.m_nHeight != gh ||
            ylf.m_pData == nullptr || ylf.m_nDim != 1 || ylf.m_nWidth != gw || ylf.m_nHeight != gh || gw < 1 ||
            gh < 1) {
            printf("%s: ghost-level images of exposure %d missing or of another size\n", who, e);
            return false;
        }
    }
    printf("bDeghost = %d \n", bDeghost);
    for (int e = 0; e < n; ++e)
        if (!RGBToYUVRows(&GhostLevelRGB[e], false, p.bUVOrder != 0)) return false;
    std::vector<WorkPyramid16> ylf((size_t)n);
    for (int e = 0; e < n; ++e)
        if (!ylf[e].level[L].CopyFrom(GhostLevelYLF[e])) return false;
    if (bDeghost) {
        // A missing label-weight image reads as 0 everywhere.
        auto weight = [&](int e, int x, int y) -> int {
            if (LabelWeight == nullptr) return 0;
            const CGrayImage& lw = LabelWeight[e];
            if (lw.m_pData == nullptr || lw.m_nWidth < 1 || lw.m_nHeight < 1) return 0;
            return lw.GetRow(y)[x < lw.m_nWidth ? x : lw.m_nWidth - 1];
        };
        for (int y = 0; y < gh; ++y)
            for (int x = 0; x < gw; ++x) {
                int A = -1, best = 0;
                for (int e = 0; e < n; ++e) {
                    const int v = weight(e, x, y);
                    const int m = v < 255 - v ? v : 255 - v;
                    if (v != 0 && m > best) {
                        best = m;
                        A = e;
                    }
                }
                if (A < 0) continue;
                const uint8_t* pa = GhostLevelRGB[A].GetRow(y) + 3 * x;
                const int16_t base = GhostLevelYLF[A].GetRow(y)[x];
                for (int e = 0; e < n; ++e) {
                    if (e == A) continue;
                    const uint8_t* pe = GhostLevelRGB[e].GetRow(y) + 3 * x;
                    GhostLevelY[e].GetRow(y)[x] = pe[0];
                    ylf[e].level[L].GetRow(y)[x] = (int16_t)(base + 64 * ((int)pe[0] - (int)pa[0]));
                    int16_t* uv = UVLFPyramid[PyrIndex(L, e)].GetRow(y) + 2 * x;
                    uv[0] = (int16_t)(pe[1] * 64);
                    uv[1] = (int16_t)(pe[2] * 64);
                }
            }
    }
    int topOut = -1;
    for (int e = 0; e < n; ++e) {
        WorkPyramid16& pyr = ylf[e];
        int top = -1;
        for (int l = L + 1; l < kPyrLevels; ++l) {
            if (!DownScaleShortLegacy(k, pyr.level[l - 1], &pyr.level[l], false, true)) return false;
            if (StopAfter(p, pyr.level[l - 1].m_nWidth, pyr.level[l - 1].m_nHeight) || l == kPyrLevels - 1) {
                top = l;
                break;
            }
        }
        if (!YLFTop[e].CopyFrom(pyr.level[top])) return false;
        printf("nLevel = %d\n", top);
        for (int l = L; l < top; ++l) {
            CMultiChannelImage T;
            if (!UpScaleShortImage2x(k, pyr.level[l + 1], &T, false)) return false;
            if (!SubtractCropShort(pyr.level[l], T, &YHFPyramid[PyrIndex(l, e)])) return false;
        }
        topOut = top;
    }
    if (pTop != nullptr) *pTop = topOut;
    return true;
}
