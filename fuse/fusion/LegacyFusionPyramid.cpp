// The older flow's stacked Laplacian fusion pyramid.
#include "fuse/fusion/LegacyFusionPyramid.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/GainLut.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/fusion/Decomposition.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/fusion/FusionKernels.h"
#include "fuse/fusion/ImageAdopt.h"
#include "fuse/pyramid/DownScaleGray2.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "fuse/resample/PyramidUpScaleFilter.h"

using fusionutil::RegionH;
using fusionutil::RegionW;

namespace {

// Interleaves k channels of a and k of b per pixel into 2k channels (a's at 0..k-1, b's at
// k..2k-1) over a's region; columns past b's width repeat b's last column. E.g. k 3 yields a
// six-channel image.
bool JoinPair(const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* out, int k) {
    const int w = RegionW(a), h = RegionH(a), bw = RegionW(b);
    // out is reallocated, so it may not be either input.
    if (out == nullptr || out == &a || out == &b || a.m_pData == nullptr || b.m_pData == nullptr || a.m_nDim < k ||
        b.m_nDim < k || w <= 0 || h <= 0 || bw <= 0) {
        printf("JoinImagePair%d: inputs without buffers or with fewer than %d channels\n", k, k);
        return false;
    }
    // The 8-bit range is set before Allocate.
    out->m_nBitDepth = 8;
    out->m_nMaxValue = 255;
    out->m_nMinValue = 0;
    if (!out->Allocate(w, h, 2 * k)) return false;
    // Rows are independent, so they are split across the team.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const int16_t* ar = a.GetRow(y);
        const int16_t* br = b.GetRow(y);
        int16_t* o = out->GetRow(y);
        for (int x = 0; x < w; ++x) {
            const int xb = std::min(x, bw - 1);
            for (int c = 0; c < k; ++c) {
                o[(size_t)x * 2 * k + c] = ar[(size_t)x * a.m_nDim + c];
                o[(size_t)x * 2 * k + k + c] = br[(size_t)xb * b.m_nDim + c];
            }
        }
    });
    return true;
}

void Dump(const LegacyPyramidParams& p, const CMultiChannelImage& img, const char* fmt, int l) {
    // Nothing is written unless debug dumps are on; a path that fails to format or does not fit in
    // 256 bytes is skipped without a message.
    if (p.bDebugDumpEnable == 0) return;
    char path[256];
    const int len = snprintf(path, sizeof(path), fmt, l);
    if (len > 0 && (size_t)len < sizeof(path)) SaveShortImageRGBBMP(img, path, 0, 1, 2, -1, 1, 0);
}

// Highlight extension of a single exposure's level from the low-pass minimum of U (16-bit or 8-bit).
template <typename GuideImg>
void ExtendHighlights(CMultiChannelImage* level, const GuideImg& U, int t, int slope) {
    // g holds Q16 gains (65536 = 1): a guide minimum v at or above t is mapped to t + (v - t) *
    // slope / (256 - t), and the gain is that over v. E.g. t 200, slope 128, v 228: 200 + 28 * 128
    // / 56 = 264, g = (264 << 16) / 228 = 75883, about 1.16.
    int64_t g[256] = {};
    t = std::max(0, std::min(255, t));
    // g[t] is exactly 65536 (gain 1) unless t is 0, where it is 0.
    g[t] = t == 0 ? 0 : ((int64_t)t << 16) / t;
    for (int v = t + 1; v < 256; ++v) g[v] = ((int64_t)(t + (int64_t)(v - t) * slope / (256 - t)) << 16) / v;
    const int w = RegionW(*level), h = RegionH(*level);
    for (int y = 0; y < h; ++y) {
        int16_t* r = level->GetRow(y);
        const auto* u = U.GetRow(y);
        for (int x = 0; x < w; ++x) {
            // The smallest of the guide's three channels, limited to 0..255, picks the gain;
            // pixels whose minimum lies below t keep their detail.
            const int m = std::max(0, std::min(255, (int)std::min(u[3 * x], std::min(u[3 * x + 1], u[3 * x + 2]))));
            if (m < t) continue;
            // The shift floors, so a negative product rounds away from zero.
            for (int j = 0; j < 3; ++j) r[3 * x + j] = (int16_t)(((int64_t)r[3 * x + j] * g[m]) >> 16);
        }
    }
}

}  // namespace

bool CheckBGRExposures(const char* who, const CRGBYUVImage* exposures, int n, int* W, int* H) {
    // Between one and eight exposures are accepted.
    if (exposures == nullptr || n < 1 || n > 8) {
        printf("%s: missing exposures or %d exposures outside 1..8\n", who, n);
        return false;
    }
    *W = RegionW(exposures[0]);
    *H = RegionH(exposures[0]);
    // Every exposure, the first included, must hold data, three channels and the first's non-empty
    // region size; W and H are written even when a later check fails.
    for (int e = 0; e < n; ++e) {
        const CRGBYUVImage& x = exposures[e];
        if (x.m_pData == nullptr || x.m_nDim != 3 || RegionW(x) != *W || RegionH(x) != *H || *W <= 0 || *H <= 0) {
            printf("%s: exposure %d is missing, empty, not BGR or of another size\n", who, e);
            return false;
        }
    }
    return true;
}

bool JoinImagePair3(const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* out) {
    return JoinPair(a, b, out, 3);
}
bool JoinImagePair2(const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* out) {
    return JoinPair(a, b, out, 2);
}
bool JoinImagePair1(const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* out) {
    return JoinPair(a, b, out, 1);
}

bool SaveShortImageRGBBMP(const CMultiChannelImage& img, const char* path, int c0, int c1, int c2, int added,
                          int divisor, int offset) {
    CRGBYUVImage rgb;
    // The 16-bit image is first turned into a byte RGB image with the given channels and scaling;
    // a failed conversion writes no file.
    if (!img.ToRGBImage(rgb, c0, c1, c2, added, divisor, offset)) return false;
    return rgb.SaveBMP(path);
}

void ScaleChannelsByWeight(CMultiChannelImage* stacked, const CMultiChannelImage& weights) {
    if (stacked == nullptr || stacked->m_pData == nullptr || weights.m_pData == nullptr) return;
    const int w = RegionW(*stacked), h = RegionH(*stacked);
    if (RegionW(weights) != w || RegionH(weights) != h) {
        printf("ScaleChannelsByWeight: gains of %d x %d for a level of %d x %d skipped\n", RegionW(weights), RegionH(weights),
               w, h);
        return;
    }
    // weights are Q7 (128 = 1) with one channel per exposure; only exposures present in both
    // images are scaled.
    const int n = std::min(weights.m_nDim, stacked->m_nDim / 3);
    for (int y = 0; y < h; ++y) {
        int16_t* r = stacked->GetRow(y);
        const int16_t* g = weights.GetRow(y);
        for (int x = 0; x < w; ++x)
            for (int e = 0; e < n; ++e) {
                const int32_t wt = g[(size_t)x * weights.m_nDim + e];
                for (int j = 0; j < 3; ++j) {
                    int16_t& s = r[(size_t)x * stacked->m_nDim + 3 * e + j];
                    // E.g. weight 64 halves: 100 becomes 50; the division truncates toward zero,
                    // so -3 becomes -1.
                    s = (int16_t)((int32_t)s * wt / 128);
                }
            }
    }
}

void ScaleDetailByLumaLegacy(const LegacyPyramidParams& p, CMultiChannelImage* stacked,
                             const CMultiChannelImage& guide, int strength) {
    if (strength == 0 || stacked == nullptr || stacked->m_pData == nullptr || guide.m_pData == nullptr) return;
    const int w = RegionW(*stacked), h = RegionH(*stacked), d = stacked->m_nDim;
    // The guide must carry the same stacked layout and be at least as wide as the level.
    if (guide.m_nDim != d || RegionW(guide) < w) {
        printf("ScaleDetailByLumaLegacy: the guide does not cover the level\n");
        return;
    }
    const int n = d / 3;
    for (int y = 0; y < h; ++y) {
        int16_t* r = stacked->GetRow(y);
        const int16_t* g = guide.GetRow(y);
        for (int x = 0; x < w; ++x)
            for (int e = 0; e < n; ++e) {
                const int16_t* gp = g + (size_t)x * d + 3 * e;
                // Luma of the guide's exposure from its blue, green and red at 2, 9 and 5
                // sixteenths, rounded; e.g. (16, 32, 48): (32 + 288 + 240 + 8) >> 4 = 35.
                const int32_t Y = (9 * gp[1] + 2 * gp[0] + 5 * gp[2] + 8) >> 4;
                const int32_t wv = InterpolateNodes(p.nSharpenYThList, p.nSharpenYWList, 8, Y);
                // A node weight of 16 is neutral and strength scales the departure from it; e.g.
                // strength 8, wv 32: G = 8 * 16 / 16 + 16 = 24, so the detail grows by 24/16.
                const int32_t G = strength * (wv - 16) / 16 + 16;
                for (int j = 0; j < 3; ++j) {
                    int16_t& s = r[(size_t)x * d + 3 * e + j];
                    s = (int16_t)((int32_t)s * G / 16);
                }
            }
    }
}

bool FusionPyramid(CGaussianPyramid2* k, const LegacyPyramidParams& p, const CRGBYUVImage* exposures,
                   const CMultiChannelImage* LegacyWeightPyramid, const CMultiChannelImage* EdgeCoefPyramid,
                   CMultiChannelImage* out, int n) {
    const char* who = "FusionPyramid";
    int W = 0, H = 0;
    if (k == nullptr || LegacyWeightPyramid == nullptr || out == nullptr ||
        !CheckBGRExposures(who, exposures, n, &W, &H))
        return false;
    // The cap keeps the 1LL << nTopLevel tests below defined.
    if (p.nTopLevel < 0 || p.nTopLevel > 30) {
        printf("%s: empty exposures or top level %d\n", who, p.nTopLevel);
        return false;
    }
    CMultiChannelImage lv[16];
    CMultiChannelImage U, F, D;
    // 1. Stack.
    lv[0].m_nBitDepth = 8;
    lv[0].m_nMaxValue = 255;
    lv[0].m_nMinValue = 0;
    if (!lv[0].Allocate(W, H, 3 * n)) return false;
    // Level 0 holds every exposure side by side as 16-bit values: exposure e's channels at 3e ..
    // 3e + 2.
    for (int y = 0; y < H; ++y) {
        int16_t* o = lv[0].GetRow(y);
        for (int e = 0; e < n; ++e) {
            const uint8_t* s = exposures[e].GetRow(y);
            for (int x = 0; x < W; ++x)
                for (int j = 0; j < 3; ++j) o[(size_t)x * 3 * n + 3 * e + j] = s[3 * x + j];
        }
    }
    // 2. Build.
    int L = 0;
    for (int l = 0; l < 16; ++l) {
        printf("Build Pyramid: Level%d size=[%dx%d]\n", l, RegionW(lv[l]), RegionH(lv[l]));
        // The build stops at the first level no wider or higher than 2^nTopLevel, or at level 15,
        // and L counts the levels; e.g. nTopLevel 5 with sizes halving from 1024 x 768 stops at 32
        // x 24 with L 6. The top level is never differenced and stays low-pass.
        if ((1LL << p.nTopLevel) >= RegionW(lv[l]) || (1LL << p.nTopLevel) >= RegionH(lv[l]) || l == 15) {
            L = l + 1;
            printf("\n");
            break;
        }
        // lv[l + 1] receives the halved level and U its doubling back towards lv[l]'s size.
        if (!DownScaleShortLegacy(k, lv[l], &lv[l + 1], p.bDownScaleImageDither != 0, p.bPyramidFilter != 0) ||
            !UpScaleShortLegacy(k, lv[l + 1], &U, p.bUpScaleImageDither != 0, p.bPyramidFilter != 0)) {
            printf("%s: level %d cannot be allocated\n", who, l + 1);
            return false;
        }
        const int w = RegionW(lv[l]), h = RegionH(lv[l]);
        if (RegionW(U) < w || RegionH(U) < h || U.m_nDim != lv[l].m_nDim) return false;
        for (int y = 0; y < h; ++y) {
            int16_t* r = lv[l].GetRow(y);
            const int16_t* u = U.GetRow(y);
            // lv[l] is replaced in place by its detail lv[l] - U, while lv[l + 1] stays low-pass
            // for the next pass; each row runs over w times the channel count, which the U.m_nDim
            // check keeps aligned.
            for (int x = 0; x < w * lv[l].m_nDim; ++x) r[x] = (int16_t)(r[x] - u[x]);
        }
        // Shadow-detail sharpening only on levels 0..7, guided by the doubled low-pass.
        if (l <= 7 && p.bShadowDetailEnhanceEnable) ScaleDetailByLumaLegacy(p, &lv[l], U, p.nLevelSharpen[l]);
        // The highlight extension applies only to a single exposure (3 channels); levels past 7
        // reuse entry 7 of its tables.
        if (p.bExtendHL && lv[l].m_nDim == 3)
            ExtendHighlights(&lv[l], U, p.nExtendHLSatuThre[std::min(l, 7)], p.nExtendHLSlope[std::min(l, 7)]);
        // Edge gains apply only on the deghost range and where a gain level exists.
        if (p.bEdgeCompensateEnable && EdgeCoefPyramid != nullptr && p.nMinDeghostLevel <= l &&
            l <= p.nMaxDeghostLevel && EdgeCoefPyramid[l].m_pData != nullptr)
            ScaleChannelsByWeight(&lv[l], EdgeCoefPyramid[l]);
        printf("\n");
    }
    for (int l = 0; l < L; ++l) {
        const CMultiChannelImage& wl = LegacyWeightPyramid[l];
        // Every built level needs a weight level with one channel per exposure, at least as wide
        // and not empty.
        if (wl.m_pData == nullptr || wl.m_nDim != n || RegionW(wl) < RegionW(lv[l]) || RegionH(wl) < 1) {
            printf("%s: weight level %d does not cover its level with %d exposures\n", who, l, n);
            return false;
        }
    }
    // 3. Top.
    printf("PyramidLevel=%d\n", L);
    // The top low-pass level is fused first and becomes the running image F.
    if (!FuseStackedLevelLegacy(lv[L - 1], LegacyWeightPyramid[L - 1], &F)) return false;
    printf(" FusionPyramid: Level%d size=[%dX%d]\n ", L - 1, RegionW(F), RegionH(F));
    Dump(p, F, "FusionDump/Fusion_%d.bmp", L - 1);
    // One level gives no detail to join, so the fused top is only printed and dumped.
    if (L == 1) {
        printf("%s: a single level leaves no output\n", who);
        return false;
    }
    // 4. Collapse.
    for (int l = L - 2; l >= 0; --l) {
        // Coarse to fine: fuse the level's detail, double the running image, then add them.
        if (!FuseStackedLevelLegacy(lv[l], LegacyWeightPyramid[l], &D)) return false;
        if (!UpScaleShortLegacy(k, F, &U, p.bUpScaleImageDither != 0, p.bPyramidFilter != 0)) return false;
        if (l > 0) {
            // The add writes the new running image into F, which the next pass doubles.
            if (RegionW(U) < RegionW(D) || RegionH(U) < RegionH(D) || U.m_nDim != D.m_nDim || !AddMultiChannelImage(U, D, &F)) return false;
            printf("FusionPyramid: Level%d size=[%dX%d]\n ", l, RegionW(F), RegionH(F));
            Dump(p, F, "FusionDump/Fusion_%d.bmp", l);
            Dump(p, U, "FusionDump/Fusion_US_%d.bmp", l);
        } else {
            // Level 0 is not summed: the output carries the doubled image in channels 0..2 and the
            // fused detail in 3..5.
            if (!JoinImagePair3(U, D, out)) return false;
            printf("FusionPyramid: Level%d size=[%dX%d]\n ", 0, RegionW(*out), RegionH(*out));
            if (p.bDebugDumpEnable) {
                CMultiChannelImage sum;
                // The sum is made only for the dump.
                if (AddMultiChannelImage(U, D, &sum)) Dump(p, sum, "FusionDump/Fusion_%d.bmp", 0);
                Dump(p, U, "FusionDump/Fusion_US_%d.bmp", 0);
            }
        }
    }
    return true;
}

// Fuses up to three noise-coefficient maps into one by squared weights: sum of w*w*c over (sum of
// w) squared, rounded and capped at 128. E.g. weights 100 and 100 with coefficients 40 and 80:
// (1,200,000 + 20,000) / 40,000 = 30.
bool FuseNoiseCoefImages(const CBasicImageArray<unsigned char>* noiseCoef, const CBasicImageArray<unsigned char>& weights,
                         CBasicImageArray<unsigned char>* out) {
    const char* who = "FuseNoiseCoefImages";
    if (noiseCoef == nullptr || out == nullptr || noiseCoef[0].m_pData == nullptr) {
        printf("%s: missing noise coefficients or output\n", who);
        return false;
    }
    // The output size comes from the first map's region.
    const int W = noiseCoef[0].m_nRight - noiseCoef[0].m_nLeft, H = noiseCoef[0].m_nBottom - noiseCoef[0].m_nTop;
    // One map is read per weight channel, at most three.
    const int n = std::min(weights.m_nDim, 3);
    // With no weight channels nothing is read and every output pixel is 0.
    if (W <= 0 || H <= 0 || (n > 0 && (weights.m_pData == nullptr || weights.m_nRight - weights.m_nLeft < W))) {
        printf("%s: empty map or weights narrower than %d\n", who, W);
        return false;
    }
    for (int e = 0; e < n; ++e)
        if (noiseCoef[e].m_pData == nullptr || noiseCoef[e].m_nRight - noiseCoef[e].m_nLeft < W) {
            printf("%s: map %d is missing or narrower\n", who, e);
            return false;
        }
    if (!PrepareImageBuffer(out, W, H, 1, (uint64_t)W * H + 128, true)) return false;
    for (int y = 0; y < H; ++y) {
        uint8_t* o = out->GetRow(y);
        for (int x = 0; x < W; ++x) {
            uint64_t num = 0, S = 0;
            for (int e = 0; e < n; ++e) {
                const uint64_t w = weights.GetRow(y)[(size_t)x * weights.m_nDim + e];
                num += w * w * noiseCoef[e].GetRow(y)[x];
                S += w;
            }
            const uint64_t s2 = S * S;
            // A zero weight sum gives 0.
            o[x] = (uint8_t)(s2 == 0 ? 0 : std::min<uint64_t>(128, (num + s2 / 2) / s2));
        }
    }
    return true;
}

namespace {

// Steps a caller adds to the collapse: after the fused top (with its print and dump) and after each
// level's add-back (l > 0, on the running image) or the final join (l = 0, on the output). Either
// may be empty; a step that returns false ends the collapse with false.
struct CollapseSteps {
    std::function<bool()> afterTop;
    std::function<bool(int, CMultiChannelImage*)> afterLevel;
};

// Collapses a stacked pyramid whose top levelImages[L - 1] is a byte low-pass image and whose
// hfLevels[0..L - 2] are 16-bit details, fusing each with its weight level; the output is the join
// of the doubled running image and the fused level-0 detail.
bool CollapseStacked(const char* who, CGaussianPyramid2* k, const LegacyPyramidParams& p,
                     const CBasicImageArray<unsigned char>* levelImages, const CMultiChannelImage* hfLevels, int L,
                     const CBasicImageArray<unsigned char>* weights, CMultiChannelImage* out,
                     const CollapseSteps& steps) {
    if (k == nullptr || levelImages == nullptr || weights == nullptr || out == nullptr || L < 1 || L > 16 ||
        (L > 1 && hfLevels == nullptr) || weights[0].m_pData == nullptr || weights[0].m_nDim < 1 ||
        levelImages[0].m_pData == nullptr) {
        printf("%s: missing input or level count %d outside 1..16\n", who, L);
        return false;
    }
    // Channels per exposure: e.g. 9 stacked channels with 3 weight channels give 3.
    const int m = levelImages[0].m_nDim / weights[0].m_nDim;
    if (m < 1 || m > 3) {
        printf("%s: %d channels per exposure cannot be joined\n", who, m);
        return false;
    }
    // The join matches the fused per-exposure channel count.
    auto join = [m](const CMultiChannelImage& a, const CMultiChannelImage& b, CMultiChannelImage* o) {
        return m == 1 ? JoinImagePair1(a, b, o) : (m == 2 ? JoinImagePair2(a, b, o) : JoinImagePair3(a, b, o));
    };
    StageTimer collapseTimer("==== ==== ==== Fusion and Merge6Channel Done");
    CMultiChannelImage F, U, H;
    if (!FuseInterleavedExposures(levelImages[L - 1], weights[L - 1], &F)) return false;
    printf(" FusionPyramid: Level%d size=[%dX%d]\n ", L - 1, RegionW(F), RegionH(F));
    Dump(p, F, "FusionDump/Fusion_%d.bmp", L - 1);
    if (steps.afterTop && !steps.afterTop()) return false;
    // With one level the fused top is joined with a zeroed detail, so the output keeps the same
    // two-half layout.
    if (L < 2) {
        CMultiChannelImage zero;
        if (!zero.Allocate(RegionW(F), RegionH(F), F.m_nDim)) return false;
        ClearShortImage(&zero);
        if (!join(F, zero, out)) return false;
        collapseTimer.Stop();
        return true;
    }
    for (int l = L - 2; l >= 0; --l) {
        // Each pass fuses detail level l and doubles the running image F into U.
        if (!FuseStackedLevel(hfLevels[l], weights[l], &H) ||
            !UpScaleShortLegacy(k, F, &U, p.bUpScaleImageDither != 0, p.bPyramidFilter != 0))
            return false;
        if (l == 0) {
            if (!join(U, H, out)) return false;
            printf("FusionPyramid: Level%d size=[%dX%d]\n ", 0, RegionW(*out), RegionH(*out));
            if (p.bDebugDumpEnable) {
                CMultiChannelImage sum;
                if (AddMultiChannelImage(U, H, &sum)) Dump(p, sum, "FusionDump/Fusion_%d.bmp", 0);
                Dump(p, U, "FusionDump/Fusion_US_%d.bmp", 0);
            }
            // afterLevel at level 0 sees the joined output, not a summed image.
            if (steps.afterLevel && !steps.afterLevel(0, out)) return false;
            break;
        }
        // The sum becomes the running image F; afterLevel may change it in place before the next
        // pass doubles it.
        if (RegionW(U) < RegionW(H) || RegionH(U) < RegionH(H) || U.m_nDim != H.m_nDim || !AddMultiChannelImage(U, H, &F)) {
            printf("%s: add-back of level %d failed\n", who, l);
            return false;
        }
        printf("FusionPyramid: Level%d size=[%dX%d]\n ", l, RegionW(F), RegionH(F));
        Dump(p, F, "FusionDump/Fusion_%d.bmp", l);
        Dump(p, U, "FusionDump/Fusion_US_%d.bmp", l);
        if (steps.afterLevel && !steps.afterLevel(l, &F)) return false;
    }
    collapseTimer.Stop();
    return true;
}

}  // namespace

bool PyramidCollapseMerge(CGaussianPyramid2* k, const LegacyPyramidParams& p,
                          const CBasicImageArray<unsigned char>* levelImages, const CMultiChannelImage* hfLevels, int L,
                          const CBasicImageArray<unsigned char>* weights, CMultiChannelImage* out) {
    // No extra steps are added to the collapse.
    return CollapseStacked("PyramidCollapseMerge", k, p, levelImages, hfLevels, L, weights, out, CollapseSteps{});
}

namespace {

// Three channels of exposure e of a stacked 8-bit level as a BGR BMP.
void DumpStackedExposure(const CByteImage& G, int e, int l) {
    char path[256];
    const int len = snprintf(path, sizeof(path), "FusionDump/Fusion_Im%d_Lv%d.bmp", e, l);
    if (len <= 0 || (size_t)len >= sizeof(path)) {
        printf("FusionDump: path of exposure %d level %d does not fit, dump skipped\n", e, l);
        return;
    }
    CRGBYUVImage rgb;
    const int w = RegionW(G), h = RegionH(G);
    if (!rgb.Allocate(w, h, 3)) return;
    for (int y = 0; y < h; ++y) {
        const uint8_t* s = G.GetRow(y);
        uint8_t* o = rgb.GetRow(y);
        for (int x = 0; x < w; ++x)
            for (int j = 0; j < 3; ++j) o[3 * x + j] = s[(size_t)x * G.m_nDim + 3 * e + j];
    }
    rgb.SaveBMP(path);
}

}  // namespace

namespace {

// The build shared by the stacked 8-bit flows: the n exposures (checked, W x H) stacked into G[0],
// the shadow-detail table, then for each level l the halving G[l + 1], its doubling U and the detail
// D[l] = G[l] - U (3n channels) with its adjustments: shadow detail for l <= lastSharpenLevel, the
// highlight extension for a single exposure, the gains of `levelGains` (may be null) on the deghost
// levels. Stops at the first level at most 2^nTopLevel wide or high (index *top, at most 15).
// With dumpExposures each exposure's three channels of G[l] are written. False on a failed
// allocation or scaling (G and D then hold what was made).
bool BuildStackedLevels(const char* who, CGaussianPyramid2* k, const LegacyPyramidParams& p,
                        const CRGBYUVImage* exposures, int n, int W, int H, const CMultiChannelImage* levelGains,
                        int lastSharpenLevel, bool dumpExposures, CByteImage* G, CMultiChannelImage* D, int* top) {
    // U is reused for each level's doubling.
    CByteImage U;
    // 1. Stack the exposures: exposure e's channels at 3e .. 3e + 2.
    StageTimer copyTimer("==== ==== ==== PyramidFusion copy Done");
    // G[0] stacks exposure e's bytes at channels 3e .. 3e + 2.
    if (!G[0].Allocate(W, H, 3 * n)) {
        printf("%s: the stacked image cannot be allocated\n", who);
        return false;
    }
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
        const int y = (int)y_;
        uint8_t* o = G[0].GetRow(y);
        for (int e = 0; e < n; ++e) {
            const uint8_t* s = exposures[e].GetRow(y);
            for (int x = 0; x < W; ++x)
                for (int j = 0; j < 3; ++j) o[(size_t)x * 3 * n + 3 * e + j] = s[3 * x + j];
        }
    });
    copyTimer.Stop();
    // 2. Shadow-detail gains.
    int32_t table[512];
    // The table is built once and shared by every level's shadow-detail scaling.
    BuildShadowDetailGainLUT(p.nSharpenYThList, p.nSharpenYWList, table);
    // 3. Laplacian levels of the stacked image with their detail adjustments.
    Tic();
    int L = 0;
    bool ok = true;
    for (int l = 0; l < 16; ++l) {
        const int w = RegionW(G[l]), h = RegionH(G[l]);
        printf("Build Pyramid: Level%d size=[%dx%d]\n", l, w, h);
        // Unlike FusionPyramid, L here is the index of the top level, not a count, so callers pass
        // top + 1 levels to the collapse.
        if ((1LL << p.nTopLevel) >= w || (1LL << p.nTopLevel) >= h || l == 15) {
            L = l;
            printf("\n");
            break;
        }
        // A doubling smaller than its level fails the build, since the difference below reads w by
        // h values of U.
        if (!DownScaleImage2x(k, G[l], &G[l + 1], p.bDownScaleImageDither != 0, p.bPyramidFilter != 0) ||
            !UpScaleImage2x(k, G[l + 1], &U, p.bUpScaleImageDither != 0, p.bPyramidFilter != 0) ||
            RegionW(U) < w || RegionH(U) < h) {
            printf("%s: level %d cannot be built\n", who, l + 1);
            ok = false;
            break;
        }
        if (dumpExposures && p.bDebugDumpEnable)
            for (int e = 0; e < n; ++e) DumpStackedExposure(G[l], e, l);
        D[l].m_nBitDepth = 8;
        D[l].m_nMaxValue = 255;
        D[l].m_nMinValue = 0;
        if (!D[l].Allocate(w, h, 3 * n)) {
            ok = false;
            break;
        }
        const int d = 3 * n;
        xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
            const int y = (int)y_;
            const uint8_t* g = G[l].GetRow(y);
            const uint8_t* u = U.GetRow(y);
            int16_t* o = D[l].GetRow(y);
            // Byte minus byte, so each detail value lies in -255..255.
            for (int x = 0; x < w * d; ++x) o[x] = (int16_t)((int)g[x] - (int)u[x]);
        });
        // The strength comes from nLevelSharpen only up to the caller's last level and never past
        // 11; otherwise 0 skips the scaling.
        const int s = l <= lastSharpenLevel && l <= 11 ? p.nLevelSharpen[l] : 0;
        if (p.bShadowDetailEnhanceEnable && s != 0)
            ScaleByLUTRowsLegacy(D[l].GetRow(0), (int64_t)D[l].m_nStride * d, U.GetRow(0), (int64_t)U.m_nStride * U.m_nDim,
                                 table, s, w, h, n);
        // As in FusionPyramid, only a single exposure gets the highlight extension.
        if (p.bExtendHL && d == 3)
            ExtendHighlights(&D[l], U, p.nExtendHLSatuThre[std::min(l, 7)], p.nExtendHLSlope[std::min(l, 7)]);
        if (p.bEdgeCompensateEnable && levelGains != nullptr && p.nMinDeghostLevel <= l && l <= p.nMaxDeghostLevel &&
            levelGains[l].m_pData != nullptr)
            ScaleChannelsByWeight(&D[l], levelGains[l]);
        printf("\n");
    }
    Toc("==== ==== ==== level 16 Done");
    // Timing ends even on failure; G and D keep what was built.
    if (!ok) return false;
    printf("PyramidLevel=%d\n", L + 1);
    *top = L;
    return true;
}

}  // namespace

bool PyramidFusionInterleavedLegacy(CGaussianPyramid2* k, const LegacyPyramidParams& p, const CRGBYUVImage* exposures,
                                    const CByteImage* weights, const CMultiChannelImage* levelGains,
                                    CMultiChannelImage* out, int n) {
    const char* who = "PyramidFusionInterleavedLegacy";
    int W = 0, H = 0;
    if (k == nullptr || weights == nullptr || out == nullptr || !CheckBGRExposures(who, exposures, n, &W, &H))
        return false;
    if (p.nTopLevel < 0 || p.nTopLevel > 30) {
        printf("%s: empty exposures or top level %d\n", who, p.nTopLevel);
        return false;
    }
    CByteImage G[16];
    CMultiChannelImage D[16];
    int L = 0;
    // Shadow detail up to level 11, with per-exposure dumps of each stacked level.
    if (!BuildStackedLevels(who, k, p, exposures, n, W, H, levelGains, 11, true, G, D, &L)) return false;
    // top 0 means the first level already met the stop size, so there is no detail.
    if (L == 0) {
        // 4. A single level: the top is fused for the dump only; no output is made.
        CMultiChannelImage F;
        if (!FuseInterleavedExposures(G[0], weights[0], &F)) return false;
        printf(" FusionPyramid: Level%d size=[%dX%d]\n ", 0, RegionW(F), RegionH(F));
        Dump(p, F, "FusionDump/Fusion_%d.bmp", 0);
        printf("%s: a single level leaves no output\n", who);
        return false;
    }
    // 4.-5. Fused top, then the fused detail levels added to the doubled running image.
    return PyramidCollapseMerge(k, p, G, D, L + 1, weights, out);
}

// Tunes the filter's NLM stage for fused level l (0..3): the minimum and the per-level
// coefficients are read at l + 1, the maximum from the level's first noise entry, both floored at
// 1.
bool SetFusionLevelDenoiseParams(CMultiFrameYUVDNSFilter* dns, int l, int w, int h) {
    if (dns == nullptr || l < 0 || l > 3 || w <= 0 || h <= 0) {
        printf("SetFusionLevelDenoiseParams: missing filter, level %d or size %d x %d refused\n", l, w, h);
        return false;
    }
    CNLMDNSFilter7x7& f = dns->m_NLMFilter;
    // A failed base tuning leaves the other fields untouched.
    if (!f.SetTuningFromFlow(*dns, l, w, h)) return false;
    const int k = l + 1;
    const int32_t minNoise = std::max<int32_t>(1, dns->m_nMinYNoise[k]);
    const int32_t maxNoise = std::max<int32_t>(1, dns->m_nYUVNoiseLevel[l][0]);
    const int64_t q = dns->nAftFusionYNoiseCoef[k];
    f.m_nDirThreCoef = dns->nDirThreCoef[k];
    f.m_nMinYNoise = minNoise;
    f.m_nMaxYNoise = maxNoise;
    f.m_nAddBackYCoef = dns->nAddBackYLevelCoef[k];
    // The fusion bounds scale the noise bounds by q / 16, rounded; e.g. minimum 10, q 24: (240 +
    // 8) >> 4 = 15.
    f.m_nFusionMinYNoise = (int32_t)((minNoise * q + 8) >> 4);
    f.m_nFusionMaxYNoise = (int32_t)((maxNoise * q + 8) >> 4);
    printf("nDirThreCoef, nMinNoise, nMaxNoise, nAddBackYCoef: %d %d %d %d\n", f.m_nDirThreCoef, minNoise, maxNoise,
           f.m_nAddBackYCoef);
    printf("nAftFusionYNoiseCoef, nMinNoise1, nMaxNoise1 : %d %d %d\n", (int)q, f.m_nFusionMinYNoise,
           f.m_nFusionMaxYNoise);
    return true;
}

namespace {

// One gray dump of the fusion denoise under FusionDump/, skipped with a line when the path does not fit.
void DumpGray(const LegacyPyramidParams& p, const CGrayImage& img, const char* fmt, int l) {
    if (p.bDebugDumpEnable == 0) return;
    char path[256];
    const int len = snprintf(path, sizeof(path), fmt, l);
    if (len <= 0 || (size_t)len >= sizeof(path)) {
        printf("FusionDump: path of level %d does not fit, dump skipped\n", l);
        return;
    }
    img.SaveGrayBMP(path);
}

// The denoise of the fused levels: the noise-coefficient pyramid NC[0..3] and the direction map D
// that is made at the first denoised level and doubled for each finer one.
class FusedLevelDenoiser {
public:
    // m_p is kept as a reference, so the parameters must outlive the denoiser.
    FusedLevelDenoiser(CGaussianPyramid2* k, const LegacyPyramidParams& p, CMultiFrameYUVDNSFilter* dns, int W, int H)
        : m_k(k), m_p(p), m_dns(dns), m_W(W), m_H(H) {}

    // NC[0] = the fused coefficients of the exposures, NC[1..3] successive halvings (odd sizes padded).
    bool BuildNoisePyramid(const CByteImage* noiseCoef, const CByteImage& weights0) {
        printf("pNoiseCoefImages W, H=[%d, %d]\n", RegionW(noiseCoef[0]), RegionH(noiseCoef[0]));
        printf("pWeightImage W, H= [%d, %d]\n", RegionW(weights0), RegionH(weights0));
        // NC[0] is the fused map at full size and each halving matches the next level, so NC[l] is
        // used at level l.
        if (!FuseNoiseCoefImages(noiseCoef, weights0, &m_NC[0])) return false;
        for (int i = 0; i < 3; ++i)
            if (!DownScaleGrayImage2(*m_k, &m_NC[i], &m_NC[i + 1], false, false)) {
                printf("PyramidFusionDNS: noise coefficients of level %d cannot be made\n", i + 1);
                return false;
            }
        return true;
    }

    // Denoises level l (3..0) of the collapse in place; coarser levels pass untouched.
    bool Level(int l, CMultiChannelImage* img) {
        // Only levels 0..3 are denoised, matching the four noise-coefficient levels.
        if (l > 3) return true;
        // The doubled level 1 of an odd-sized pyramid is a column or row wider than the exposures:
        // the output keeps their size, which its noise coefficients have.
        if (l == 0 && (RegionW(*img) > m_W || RegionH(*img) > m_H) &&
            !img->Crop(0, 0, RegionW(*img) - m_W, RegionH(*img) - m_H)) {
            printf("PyramidFusionDNS: the output cannot be cut to %d x %d\n", m_W, m_H);
            return false;
        }
        const int w = RegionW(*img), h = RegionH(*img);
        // The first denoised call starts with a zeroed direction map at its size; each later call
        // doubles the previous map, so calls must come coarse to fine, one per level, as the
        // collapse makes them.
        if (m_D.m_pData == nullptr) {
            if (!AllocNewGrayImage(&m_D, w, h)) return false;
            for (int y = 0; y < h; ++y) memset(m_D.GetRow(y), 0, (size_t)w);
        } else {
            CGrayImage up;
            if (!CPyramidUpScaleFilter::UpScaleMask2x(*m_k, m_D, &up, m_p.bUpScaleImageDither != 0,
                                                      m_p.bPyramidFilter != 0)) {
                printf("PyramidFusionDNS: the direction map of level %d cannot be doubled\n", l);
                return false;
            }
            // The doubled map replaces the old one by handing over its buffer.
            AdoptImageBuffer(&m_D, &up);
        }
        printf(l > 0 ? "FusedImage: size=[%d, %d, %d]\n " : "pOutImage: size=[%d, %d, %d]\n ", w, h, img->m_nDim);
        if (!SetFusionLevelDenoiseParams(m_dns, l, w, h)) return false;
        // The kernel's result tells only whether it took the level; a declined level stays as fused.
        if (!m_dns->m_NLMFilter.DNSYUV16Image3D_LumaAddBack(*img, m_D, m_NC[l], 0))
            printf("PyramidFusionDNS: level %d (%d x %d x %d) left as fused\n", l, w, h, img->m_nDim);
        // Level 0 is the output and gets no fused-level dump.
        if (l > 0) Dump(m_p, *img, "FusionDump/Fusion_dns_%d.bmp", l);
        DumpGray(m_p, m_D, "FusionDump/DirImage_%d.bmp", l);
        DumpGray(m_p, m_NC[l], "FusionDump/pNoiseCoefPyramid_%d.bmp", l);
        return true;
    }

private:
    // m_D persists between calls; m_NC holds the noise pyramid.
    CGaussianPyramid2* m_k;
    const LegacyPyramidParams& m_p;
    CMultiFrameYUVDNSFilter* m_dns;
    int m_W, m_H;
    CGrayImage m_NC[4];
    CGrayImage m_D;
};

}  // namespace

bool PyramidFusionDNS(CGaussianPyramid2* k, const LegacyPyramidParams& p, const CRGBYUVImage* exposures,
                      const CByteImage* weights, const CMultiChannelImage* edgeGains, CMultiChannelImage* out, int n,
                      CMultiFrameYUVDNSFilter* dns, const CByteImage* noiseCoef) {
    const char* who = "PyramidFusionDNS";
    int W = 0, H = 0;
    if (k == nullptr || weights == nullptr || out == nullptr || dns == nullptr || noiseCoef == nullptr ||
        !CheckBGRExposures(who, exposures, n, &W, &H))
        return false;
    if (p.nTopLevel < 0 || p.nTopLevel > 30) {
        printf("%s: top level %d outside 0..30\n", who, p.nTopLevel);
        return false;
    }
    // The level-0 weights tell how many noise-coefficient maps are read: one channel per exposure.
    if (weights[0].m_pData == nullptr || weights[0].m_nDim != n) {
        printf("%s: the level-0 weights do not hold %d exposures\n", who, n);
        return false;
    }
    // Only the first map is checked here; FuseNoiseCoefImages checks the others' data and width.
    if (noiseCoef[0].m_pData == nullptr || noiseCoef[0].m_nDim != 1 || RegionW(noiseCoef[0]) != W ||
        RegionH(noiseCoef[0]) != H) {
        printf("%s: the first noise-coefficient map is not one channel of %d x %d\n", who, W, H);
        return false;
    }
    CByteImage G[16];
    CMultiChannelImage D[16];
    int top = 0;
    // Shadow detail up to level 7 and no per-exposure dumps.
    if (!BuildStackedLevels(who, k, p, exposures, n, W, H, edgeGains, 7, false, G, D, &top)) return false;
    FusedLevelDenoiser dn(k, p, dns, W, H);
    CollapseSteps steps;
    // The noise pyramid is built once the top is fused, before any level is denoised; each level
    // from 3 down is then denoised after its add-back or the final join.
    steps.afterTop = [&] { return dn.BuildNoisePyramid(noiseCoef, weights[0]); };
    steps.afterLevel = [&](int l, CMultiChannelImage* img) { return dn.Level(l, img); };
    return CollapseStacked(who, k, p, G, D, top + 1, weights, out, steps);
}

bool BuildSaturationMaskLegacy(const CRGBYUVImage& image, int threshold, CGrayImage* mask) {
    const int W = RegionW(image), H = RegionH(image);
    if (mask == nullptr || image.m_pData == nullptr || image.m_nDim != 3 || W <= 0 || H <= 0) {
        printf("BuildSaturationMaskLegacy: missing or non-BGR image\n");
        return false;
    }
    if (!mask->Allocate(W, H, 1)) return false;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
        const int y = (int)y_;
        const uint8_t* s = image.GetRow(y);
        uint8_t* m = mask->GetRow(y);
        for (int x = 0; x < W; ++x) {
            // The smallest channel less 239; values below the threshold give 0. E.g. channels
            // (250, 252, 255) with threshold 5: 250 - 239 = 11.
            const int v = std::min(s[3 * x], std::min(s[3 * x + 1], s[3 * x + 2])) - 239;
            m[x] = (uint8_t)(v >= threshold ? v : 0);
        }
    });
    return true;
}
