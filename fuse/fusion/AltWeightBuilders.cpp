// Alternative weight builders.
#include "fuse/fusion/AltWeightBuilders.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/filters/SmoothFilter5x5.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/fusion/FusionDump.h"
#include "fuse/fusion/MaskFit.h"
#include "fuse/pyramid/FlowImageOps.h"

namespace {

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// One-hot weights of every labelled pixel of `work` that lies inside `level`.
void PasteInto(const CGrayImage& work, CBasicImageArray<unsigned char>* level, int c0, int32_t m0, int32_t F) {
    // A level that was never allocated is skipped without error, so a paste aimed below the built
    // pyramid writes nothing.
    if (level->m_pData == nullptr) return;
    // Only the overlap of the label map and the level is written. Label pixels beyond the level's
    // edge are dropped, and level pixels beyond the label keep their weights.
    const int w = work.m_nWidth < level->m_nWidth ? work.m_nWidth : level->m_nWidth;
    const int h = work.m_nHeight < level->m_nHeight ? work.m_nHeight : level->m_nHeight;
    const int dim = level->m_nDim;
    for (int y = 0; y < h; ++y) {
        const uint8_t* g = work.GetRow(y);
        uint8_t* row = level->GetRow(y);
        // Label 0 means unlabelled. Label g picks exposure g - 1 for the one-hot write. The weight
        // count is capped at the level's channel count, so a write stays within one pixel.
        for (int x = 0; x < w; ++x)
            if (g[x] != 0) SetOneHotWeights(row + (int64_t)x * dim, c0 < dim ? c0 : dim, g[x] - 1, m0, F);
    }
}

// Labels doubled level by level from S down to 0 and pasted into levels S-1..0.
bool PasteDown(const CGrayImage& label, CBasicImageArray<unsigned char>* WP, int S, int c0, int32_t m0, int32_t F) {
    // The label is copied first, so the doubling below never changes the caller's map.
    CGrayImage work;
    if (!CopyGrayImage(&work, label)) return false;
    // Level S itself is not pasted. Each pass doubles before pasting, so level l receives the map
    // at 2^(S-l) times its size: with S = 3, level 2 gets twice the label size and level 0 eight
    // times.
    for (int l = S - 1; l >= 0; --l) {
        CGrayImage tmp;
        // The enlarged map lands in tmp and is copied back into work. If either step fails, the
        // levels pasted so far keep their new weights.
        if (!UpScaleImage2xReplicate(work, &tmp) || !CopyGrayImage(&work, tmp)) return false;
        PasteInto(work, &WP[l], c0, m0, F);
    }
    return true;
}

// Halving loop shared by the 8-bit builders: level l + 1 from level l until the stop test holds
// on level l (or level 15, the last held, is built). Returns the total, or -2 on failure.
template <typename StopFn, typename TotalFn>
int HalveLevels(CGaussianPyramid2* k, CBasicImageArray<unsigned char>* WP, bool dither, bool fiveTap, StopFn stop,
                TotalFn total) {
    // Level 0 must already hold weights. Each pass logs level l and then applies the stop test to
    // that level, so the test sees the level just built, not the next one.
    for (int l = 0;; ++l) {
        printf("Build Weight Pyramid: Level%d size=[%dx%d]\n", l, WP[l].m_nWidth, WP[l].m_nHeight);
        // total(l) turns the stopping index into the caller's result. The callers here pass l - 1
        // or l + 1, so a total is never below -1 and cannot be mistaken for the -2 failure marker.
        if (stop(WP[l].m_nWidth, WP[l].m_nHeight)) {
            printf("\n");
            return total(l);
        }
        // Level 15 has no successor among the 16 held levels, so the loop ends there even when the
        // stop test never holds.
        if (l + 1 >= kWeightPyramidLevels) return total(l);
        if (!DownScaleImage2x(k, WP[l], &WP[l + 1], dither, fiveTap)) return -2;
        printf("\n");
    }
}

// The channel order is b, g, r at px[0..2]. Select 0 is a rounded luma using 9/16 green, 2/16 blue
// and 5/16 red: b = 100, g = 200, r = 50 gives (1800 + 200 + 250 + 8) >> 4 = 141. Select 1 gives
// the largest channel; any other value gives the smallest.
inline int Brightness(int select, const uint8_t* px) {
    const int b = px[0], g = px[1], r = px[2];
    if (select == 0) return (9 * g + 2 * b + 5 * r + 8) >> 4;
    if (select == 1) return b > g ? (b > r ? b : r) : (g > r ? g : r);
    return b < g ? (b < r ? b : r) : (g < r ? g : r);
}

// work must already hold count images, because it is indexed and not grown. The loop stops at the
// first exposure that fails, and later entries are left untouched.
bool SmoothExposures(const CRGBYUVImage* in, int count, std::vector<CRGBYUVImage>* work) {
    CSmoothFilter5x5 smooth;
    for (int e = 0; e < count; ++e)
        if (!smooth.SmoothImage_opt(&in[e], &(*work)[e], true)) return false;
    return true;
}

// The size comes from exposure 0's bounds rectangle (right - left, bottom - top), not from its
// allocated width. W and H are written before the per-exposure checks, even when those checks then
// fail.
bool CheckInputs(const char* who, const CRGBYUVImage* in, const void* out, int count, int r, int* W, int* H) {
    // At most 8 exposures are accepted, because the per-pixel weight and brightness arrays in the
    // builders hold 8 entries.
    if (in == nullptr || out == nullptr || count < 1 || count > 8 || r < 0 || r >= count) {
        printf("%s: count %d or reference %d out of range\n", who, count, r);
        return false;
    }
    *W = in[0].m_nRight - in[0].m_nLeft;
    *H = in[0].m_nBottom - in[0].m_nTop;
    for (int e = 0; e < count; ++e)
        if (in[e].m_pData == nullptr || in[e].m_nDim != 3 || in[e].m_nRight - in[e].m_nLeft < *W ||
            in[e].m_nBottom - in[e].m_nTop < *H) {
            printf("%s: exposure %d missing, not three-channel or smaller than exposure 0\n", who, e);
            return false;
        }
    // A zero or negative size is refused even when every exposure passed the checks above.
    return *W > 0 && *H > 0;
}

}  // namespace

bool PasteGhostLabelWeights(const CGrayImage& label, CBasicImageArray<unsigned char>* WP, int S, int32_t minWeight,
                            int32_t fullWeight) {
    // S must name a held level. Level S is only read for its width here; it is never written.
    if (WP == nullptr || label.m_pData == nullptr || S < 0 || S >= kWeightPyramidLevels) return false;
    const int a = label.m_nWidth, wS = WP[S].m_nWidth;
    // This is only a warning, and the paste goes ahead clipped to each level. For a label 100
    // wide, level widths 51 through 199 pass without the message.
    if (wS >= 2 * a || wS <= a / 2) printf("Size Error. Check Level\n");
    // The number of weights per pixel is level 0's channel count, so level 0 should be allocated
    // at its final channel count before this call.
    return PasteDown(label, WP, S, WP[0].m_nDim, minWeight, fullWeight);
}

bool BuildWeightThreeCurve(CGaussianPyramid2* k, const AltWeightParams& p, CGrayImage* Y,
                           CBasicImageArray<unsigned char>* WP, int d, int n, int r, int* pIntensityRef,
                           const int32_t T[3][256], int S, int E, bool bLabel, const CGrayImage* GhostLabel,
                           bool bMask, int f, int* pTotalLevels, CGrayImage* SkinMask, CGrayImage* PortraitMask) {
    const char* who = "BuildWeightThreeCurve";
    // d must equal n, because each pixel stores exactly one weight per exposure. With bLabel set,
    // a held level S and a label map with pixels are also required.
    if (k == nullptr || Y == nullptr || WP == nullptr || pIntensityRef == nullptr || T == nullptr ||
        pTotalLevels == nullptr || SkinMask == nullptr || PortraitMask == nullptr || n < 2 || n > 8 || d != n ||
        r < 0 || r >= n || f < 0 || f >= n ||
        (bLabel && (S < 0 || S >= kWeightPyramidLevels || GhostLabel == nullptr || GhostLabel->m_pData == nullptr))) {
        printf("%s: refused (exposures %d, channels %d, reference %d, favoured %d, level %d)\n", who, n, d, r, f, S);
        return false;
    }
    // The size is taken from luma 0's bounds. The other exposures only need at least that many
    // pixels.
    const int W = Y[0].m_nRight - Y[0].m_nLeft, H = Y[0].m_nBottom - Y[0].m_nTop;
    for (int e = 0; e < n; ++e)
        if (Y[e].m_pData == nullptr || Y[e].m_nWidth < W || Y[e].m_nHeight < H) {
            printf("%s: luma of exposure %d missing or smaller than exposure 0\n", who, e);
            return false;
        }
    const int32_t m0 = p.dev.weights.m_nMinWeight, F = p.dev.weights.m_nMaxWeight;
    StageTimer setupTimer("---BuildWeight 1---");
    if (!WP[0].Allocate(W, H, d)) return false;
    // This resizes a mask to W x H and zeroes it. A zeroed skin mask reads 0 everywhere, so no
    // skin rule fires in the loop below.
    auto reset = [&](CGrayImage* m) {
        if (!ReallocGrayImage(m, W, H)) return false;
        memset(m->m_pData, 0, (size_t)W * H);
        return true;
    };
    // With bMask, the portrait mask is zeroed unless the portrait flag is on with a rate other
    // than 10. The skin mask is zeroed when its rate is 10, which changes nothing: (w*(128-s)*10 +
    // 10*w*s)/1280 = w. Without bMask both are zeroed. The weight loop below reads only the skin
    // mask.
    if (bMask) {
        if (!(p.bPortraitMask != 0 && p.nPortraitWeightBoostRate != 10) && !reset(PortraitMask)) return false;
        if (p.nSkinWeightBoostRate == 10 && !reset(SkinMask)) return false;
    } else if (!reset(PortraitMask) || !reset(SkinMask)) {
        return false;
    }
    setupTimer.Stop();
    StageTimer weightTimer("---BuildWeight 2---");
    // Only the totals of the first three stored weights are kept, since the reference choice below
    // compares at most channels 0..2.
    int64_t sum[3] = {0, 0, 0};
    int32_t w[8];
    for (int y = 0; y < H; ++y) {
        uint8_t* row = WP[0].GetRow(y);
        for (int x = 0; x < W; ++x) {
            int v[8];
            for (int e = 0; e < n; ++e) v[e] = Y[e].GetRow(y)[x];
            // With two exposures, the reference one takes the larger of curves 0 and 1 and the
            // other takes its own end curve. r = 0 gives w0 = max(T0, T1)(v0) and w1 = T2(v1); r =
            // 1 gives w0 = T0(v0) and w1 = max(T1, T2)(v1).
            if (n == 2) {
                if (r == 0) {
                    w[0] = T[1][v[0]] > T[0][v[0]] ? T[1][v[0]] : T[0][v[0]];
                    w[1] = T[2][v[1]];
                } else {
                    w[0] = T[0][v[0]];
                    w[1] = T[1][v[1]] > T[2][v[1]] ? T[1][v[1]] : T[2][v[1]];
                }
            } else {
                // With three or more exposures, the first exposure uses curve 0, the last uses
                // curve 2, and every middle exposure uses curve 1.
                w[0] = T[0][v[0]];
                w[n - 1] = T[2][v[n - 1]];
                for (int e = 1; e <= n - 2; ++e) w[e] = T[1][v[e]];
            }
            // The skin mask column is clamped to its width, and a mask without size reads 0.
            const int s = SkinMask->m_nWidth > 0 && SkinMask->m_nHeight > 0
                              ? SkinMask->GetRow(y)[x < SkinMask->m_nWidth ? x : SkinMask->m_nWidth - 1]
                              : 0;
            if (s != 0) {
                // Rate 100 forces the favoured exposure: every weight drops to m0 and exposure f
                // takes F.
                if (p.nSkinWeightBoostRate == 100) {
                    for (int e = 0; e < n; ++e) w[e] = m0;
                    w[f] = F;
                } else {
                    // This blends between no change at s = 0 and a factor of rate/10 at s = 128.
                    // For example, w = 60, s = 64 and rate 20 give (38400 + 76800) / 1280 = 90,
                    // which is then clamped to m0..F.
                    w[f] = Clamp((w[f] * (128 - s) * 10 + p.nSkinWeightBoostRate * w[f] * s) / 1280, m0, F);
                }
            }
            uint8_t* px = row + (int64_t)x * d;
            NormalizeExposureWeights(p.dev.weights, w, px, n, r);
            sum[0] += px[0];
            sum[1] += px[1];
            // For n == 2 there is no third channel, so sum[2] stays 0.
            if (n >= 3) sum[2] += px[2];
        }
    }
    weightTimer.Stop();
    // The reference moves one step up when the next exposure's total weight is larger. r = 0 moves
    // to 1 if sum[1] > sum[0], and for three or more exposures r = 1 moves to 2 if sum[2] >
    // sum[1]. Each test reads r, not ref, so the reference moves at most one step.
    int ref = r;
    if (n == 2) {
        if (r == 0 && sum[1] > sum[0]) ref = 1;
    } else {
        if (r == 1 && sum[2] > sum[1]) ref = 2;
        if (r == 0 && sum[1] > sum[0]) ref = 1;
    }
    *pIntensityRef = ref;
    StageTimer downTimer("---DownScaleImage---");
    // Halving stops at the first level with a side below 2^nTopLevel, for example below 2 with the
    // default nTopLevel of 1.
    const int64_t stopSize = (int64_t)1 << p.nTopLevel;
    // The halving is undithered and uses the 5-tap filter. When the stop test ends it, the total
    // is the stopping index minus one, which is the last level whose two sides both reach
    // stopSize.
    const int total = HalveLevels(
        k, WP, false, true, [&](int w_, int h_) { return w_ < stopSize || h_ < stopSize; },
        [](int l) { return l - 1; });
    if (total == -2) return false;
    *pTotalLevels = total;
    downTimer.Stop();
    printf("Total Levels=%d\n", total);
    // Labels go into levels S-1..0 by doubling. When S <= E, they also go into level S and then
    // into each coarser level up to E, with the map passed through DownScaleMax2x once per level.
    if (bLabel) {
        if (!PasteDown(*GhostLabel, WP, S, n, m0, F)) return false;
        if (S <= E) {
            CGrayImage work;
            if (!CopyGrayImage(&work, *GhostLabel)) return false;
            PasteInto(work, &WP[S], n, m0, F);
            // The loop stops at E or at the last held level, whichever comes first.
            for (int l = S + 1; l <= E && l < kWeightPyramidLevels; ++l) {
                if (!DownScaleMax2x(&work)) return false;
                PasteInto(work, &WP[l], n, m0, F);
            }
        }
    }
    printf("=========================done=============================\n");
    return true;
}

bool BuildWeightPyramidLegacy(CGaussianPyramid2* k, const AltWeightParams& p, const CRGBYUVImage* in,
                              CMultiChannelImage* WP, int count, int r, int* pWeightLevels) {
    int W, H;
    if (k == nullptr || pWeightLevels == nullptr ||
        !CheckInputs("BuildWeightPyramidLegacy", in, WP, count, r, &W, &H))
        return false;
    // Each pixel holds count 16-bit weights. The bit depth and the 0..128 range are recorded on
    // level 0 only.
    if (!WP[0].Allocate(W, H, count)) return false;
    WP[0].m_nBitDepth = 8;
    WP[0].m_nMinValue = 0;
    WP[0].m_nMaxValue = 128;
    // The vector is sized to count before smoothing, because SmoothExposures indexes it.
    std::vector<CRGBYUVImage> work((size_t)count);
    if (!SmoothExposures(in, count, &work)) return false;
    for (int y = 0; y < H; ++y) {
        int16_t* row = WP[0].GetRow(y);
        for (int x = 0; x < W; ++x) {
            int32_t v[8];
            // The column offset is 3*x because CheckInputs has required three-channel exposures.
            for (int e = 0; e < count; ++e) v[e] = Brightness(p.nFusionWeightSelect, work[e].GetRow(y) + 3 * x);
            PixelExposureWeightsLegacy(p.dev, v, row + (int64_t)x * count, count, r);
        }
    }
    // Weights of 0..128 dumped as 0..255.
    const bool dump = p.dev.weights.bDebugDumpEnable != 0;
    if (dump) fusiondump::ScaledShortChannels(WP[0], 128, 255, "WeightDump/WeightInit_%d.bmp", 0);
    const int64_t stopSize = (int64_t)1 << p.nTopLevel;
    int total = 0;
    // Unlike HalveLevels, this test stops when a side is at most 2^nTopLevel, and the total counts
    // levels (index + 1). For a width of 1024 and nTopLevel 3, level 7 is 8 wide, so the loop
    // stops there with a total of 8 (given a tall enough image).
    for (int l = 0;; ++l) {
        printf("Build Weight Pyramid: Level%d size=[%dx%d]\n", l, WP[l].m_nWidth, WP[l].m_nHeight);
        if (stopSize >= WP[l].m_nWidth || stopSize >= WP[l].m_nHeight || l + 1 >= kWeightPyramidLevels) {
            printf("\n");
            total = l + 1;
            break;
        }
        // Dithering and the filter choice come from the parameters here, unlike in the three-curve
        // builder.
        if (!DownScaleShortLegacy(k, WP[l], &WP[l + 1], p.bDownScaleOtherDither != 0, p.bPyramidFilter != 0))
            return false;
        if (dump) fusiondump::ScaledShortChannels(WP[l + 1], 128, 255, "WeightDump/Weight_%d_lvl%d.bmp", l + 1);
        printf("\n");
    }
    *pWeightLevels = total;
    printf("Total Levels=%d\n", total);
    return true;
}

bool BuildWeightSmoothedLegacy(CGaussianPyramid2* k, const AltWeightParams& p, const CRGBYUVImage* in,
                               CBasicImageArray<unsigned char>* WP, int count, int r, int* pWeightLevels) {
    int W, H;
    if (k == nullptr || pWeightLevels == nullptr ||
        !CheckInputs("BuildWeightSmoothedLegacy", in, WP, count, r, &W, &H))
        return false;
    if (!WP[0].Allocate(W, H, count)) return false;
    StageTimer firstTimer("==== ==== ==== ==== BuildWeight First Done");
    // One brightness-to-weight row for every exposure.
    int32_t table[8][256];
    for (int v = 0; v < 256; ++v) {
        int32_t vs[8];
        uint8_t out[8];
        for (int e = 0; e < count; ++e) vs[e] = v;
        ExposureWeightsFromBrightness(p.dev, vs, out, count, r);
        for (int e = 0; e < count; ++e) table[e][v] = out[e];
    }
    std::vector<CRGBYUVImage> work((size_t)count);
    if (!SmoothExposures(in, count, &work)) return false;
    firstTimer.Stop();
    StageTimer midTimer("==== ==== ==== ==== BuildWeight Mid Done");
    const int select = p.nFusionWeightSelect;
    // Each row writes only its own output row. The table, the smoothed images and the parameters
    // are only read, so rows can run in any order.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, H, [&](int64_t y_, int) {
        const int y = (int)y_;
        int32_t w[8];
        uint8_t* row = WP[0].GetRow(y);
        for (int x = 0; x < W; ++x) {
            for (int e = 0; e < count; ++e) {
                const uint8_t* px = work[e].GetRow(y) + 3 * x;
                // Only select 1 uses the table, indexed by the largest channel. Select 0 uses the
                // rounded luma as the weight directly, and any other value uses the smallest
                // channel directly.
                w[e] = select == 1 ? table[e][Brightness(1, px)] : Brightness(select == 0 ? 0 : 2, px);
            }
            NormalizeExposureWeights(p.dev.weights, w, row + (int64_t)x * count, count, r);
        }
    });
    midTimer.Stop();
    StageTimer lastTimer("==== ==== ==== ==== BuildWeight Last Done");
    const int64_t stopSize = (int64_t)1 << p.nTopLevel;
    // Dithering and the filter come from the parameters. The pyramid stops when a side is at most
    // 2^nTopLevel, and the total counts levels, as in the 16-bit builder.
    const int total = HalveLevels(
        k, WP, p.bDownScaleOtherDither != 0, p.bPyramidFilter != 0,
        [&](int w_, int h_) { return stopSize >= w_ || stopSize >= h_; }, [](int l) { return l + 1; });
    if (total == -2) return false;
    lastTimer.Stop();
    *pWeightLevels = total;
    printf("Total Levels=%d\n", total);
    return true;
}

namespace {

inline int ReadClamped(const CBasicImageArray<unsigned char>& img, int x, int y) {
    // An image without pixels reads 0. The column is clamped to the width, so x = 150 on a mask
    // 100 wide reads column 99.
    if (img.m_pData == nullptr || img.m_nWidth < 1 || img.m_nHeight < 1) return 0;
    return img.GetRow(y)[x < img.m_nWidth ? x : img.m_nWidth - 1];
}

// The boost of one mask value s on weight f: 100 forces the exposure, other rates scale it.
inline void MaskBoost(int32_t* w, int n, int f, int s, int32_t rate, int32_t m0, int32_t F) {
    if (s == 0) return;
    if (rate == 100) {
        for (int e = 0; e < n; ++e) w[e] = m0;
        w[f] = F;
    } else {
        // Rate 10 leaves the weight unchanged, and rate 20 at s = 128 doubles it before the clamp.
        w[f] = Clamp((w[f] * (128 - s) * 10 + rate * w[f] * s) / 1280, m0, F);
    }
}

}  // namespace

bool BuildWeightGhostLevel(CGaussianPyramid2* k, const AltWeightParams& p, const CMultiChannelImage* Y0,
                           const CGrayImage* YL, CBasicImageArray<unsigned char>* WP, int n, int d, int r,
                           int* pIntensityRef, int32_t lut[8][256], int L, bool bGhostLevel,
                           const CGrayImage* GhostLabel, const CGrayImage* LabelWeight, int G, bool bMask, int f,
                           int* pTotalLevels, const CGrayImage* SkinMask, const CGrayImage* PortraitMask) {
    const char* who = "BuildWeightGhostLevel";
    // Ghost-level luma is only required when the ghost-level flag is set. Without it, only level 0
    // is computed and then halved.
    if (k == nullptr || Y0 == nullptr || WP == nullptr || pIntensityRef == nullptr || lut == nullptr ||
        pTotalLevels == nullptr || n < 2 || n > 8 || d != n || r < 0 || r >= n || f < 0 || f >= n || L < 0 ||
        (bGhostLevel && YL == nullptr)) {
        printf("%s: refused (exposures %d, channels %d, reference %d, favoured %d, level %d)\n", who, n, d, r, f, L);
        return false;
    }
    if (L > kWeightPyramidLevels - 1) {
        printf("%s: ghost level %d clamped to %d\n", who, L, kWeightPyramidLevels - 1);
        L = kWeightPyramidLevels - 1;
    }
    const int W = Y0[0].m_nRight - Y0[0].m_nLeft, H = Y0[0].m_nBottom - Y0[0].m_nTop;
    // At the ghost level every exposure must match YL[0] exactly, while at level 0 each exposure
    // only needs enough pixels.
    for (int e = 0; e < n; ++e)
        if (Y0[e].m_pData == nullptr || Y0[e].m_nWidth < W || Y0[e].m_nHeight < H ||
            (bGhostLevel && (YL[e].m_pData == nullptr || YL[e].m_nWidth != YL[0].m_nWidth ||
                             YL[e].m_nHeight != YL[0].m_nHeight))) {
            printf("%s: luma of exposure %d missing or of another size\n", who, e);
            return false;
        }
    const int32_t m0 = p.dev.weights.m_nMinWeight, F = p.dev.weights.m_nMaxWeight;
    const int64_t stopSize = (int64_t)1 << p.nTopLevel;
    auto tooSmall = [&](int l) { return WP[l].m_nWidth < stopSize || WP[l].m_nHeight < stopSize; };
    const bool dither = p.bDownScaleOtherDither != 0, fiveTap = p.bPyramidFilter != 0;
    // The table rows are changed in place before any lookup, so the caller's table also stays
    // flattened afterwards.
    FlattenEndRows(lut, n);
    if (!WP[0].Allocate(W, H, d)) return false;
    StageTimer levelZeroTimer("---BuildWeight 3---");
    // Each team member keeps its own row of totals, so threads never add into a shared counter.
    // The rows are summed after the loop, and because the sums are integers the way rows were
    // shared does not change them.
    int64_t slots[4][8] = {};
    xlqpar::ParallelForDynamic(4, 0, H, 8, [&](int64_t y_, int member) {
        const int y = (int)y_;
        int32_t w[8];
        int64_t* mine = slots[member];
        uint8_t* row = WP[0].GetRow(y);
        for (int x = 0; x < W; ++x) {
            // Level-0 samples run 0..1023, and dividing by 4 maps them onto the 256 table entries
            // (1023 gives 255). The clamp covers samples outside that range.
            for (int e = 0; e < n; ++e) w[e] = lut[e][Clamp(Y0[e].GetRow(y)[x] / 4, 0, 255)];
            uint8_t* px = row + (int64_t)x * d;
            NormalizeExposureWeights(p.dev.weights, w, px, n, r);
            for (int e = 0; e < n; ++e) mine[e] += px[e];
        }
    });
    int64_t sum[8] = {};
    for (int e = 0; e < 8; ++e)
        for (int t = 0; t < 4; ++t) sum[e] += slots[t][e];
    printf("Build Weight Pyramid: Level%d size=[%dx%d]\n", 0, W, H);
    levelZeroTimer.Stop();
    int total = 0;
    // Plain pyramid from `from`: level l + 1 by halving until level l is too small (or the last
    // level held is built); the total is that level's index.
    auto pyramid = [&](int from, bool log) {
        for (int l = from;; ++l) {
            if (tooSmall(l) || l + 1 >= kWeightPyramidLevels) return l;
            if (!DownScaleImage2x(k, WP[l], &WP[l + 1], dither, fiveTap)) return -1;
            if (log) printf("Build Weight Pyramid: Level%d size=[%dx%d]\n", l + 1, WP[l + 1].m_nWidth, WP[l + 1].m_nHeight);
        }
    };
    if (!bGhostLevel) {
        StageTimer downTimer("---DownScaleImage---");
        total = pyramid(0, true);
        if (total < 0) return false;
        downTimer.Stop();
    } else {
        StageTimer masksTimer("---BuildWeight 1---");
        const int Wl = YL[0].m_nWidth, Hl = YL[0].m_nHeight;
        if (!WP[L].Allocate(Wl, Hl, d)) return false;
        CGrayImage portrait, skin, label;
        auto zeros = [&](CGrayImage* m) {
            if (!ReallocGrayImage(m, Wl, Hl)) return false;
            memset(m->m_pData, 0, (size_t)Wl * Hl);
            return true;
        };
        // Each mask is used only when its rule is active and the image has pixels. Otherwise a
        // zero mask of the ghost-level size is made, so every read returns 0 and no boost fires.
        const bool usePortrait = bMask && p.bPortraitMask != 0 && p.nPortraitWeightBoostRate != 10 &&
                                 PortraitMask != nullptr && PortraitMask->m_pData != nullptr;
        const bool useSkin =
            bMask && p.nSkinWeightBoostRate != 10 && SkinMask != nullptr && SkinMask->m_pData != nullptr;
        // Labels are used for paste modes 0 and 2 with a label map present. A negative G switches
        // them off.
        const bool useLabel = (p.nGhostPasteImage == 0 || p.nGhostPasteImage == 2) && GhostLabel != nullptr &&
                              GhostLabel->m_pData != nullptr && G >= 0;
        if (!(usePortrait ? FitMaskToWidth(*PortraitMask, Wl, &portrait) : zeros(&portrait))) return false;
        if (!(useSkin ? FitMaskToWidth(*SkinMask, Wl, &skin) : zeros(&skin))) return false;
        if (!(useLabel ? ScaleLabelToLevel(*GhostLabel, G, L, &label) : zeros(&label))) return false;
        masksTimer.Stop();
        StageTimer ghostLevelTimer("---BuildWeight 2---");
        xlqpar::ParallelForChunked(4, 0, Hl, [&](int64_t y_, int) {
            const int y = (int)y_;
            int32_t w[8];
            uint8_t* row = WP[L].GetRow(y);
            for (int x = 0; x < Wl; ++x) {
                for (int e = 0; e < n; ++e) w[e] = lut[e][YL[e].GetRow(y)[x]];
                // The skin boost is applied before the portrait boost, both on the favoured
                // exposure, so a portrait pixel at rate 100 overrides any skin boost.
                MaskBoost(w, n, f, ReadClamped(skin, x, y), p.nSkinWeightBoostRate, m0, F);
                MaskBoost(w, n, f, ReadClamped(portrait, x, y), p.nPortraitWeightBoostRate, m0, F);
                const int g = ReadClamped(label, x, y);
                // Label g selects exposure g - 1. Label 0 and labels beyond the exposure count
                // leave the weights alone.
                const int q = g != 0 && g - 1 < n ? g - 1 : -1;
                if (q >= 0) {
                    if (p.nGhostRefBoostRate == 100) {
                        for (int e = 0; e < n; ++e) w[e] = m0;
                        w[q] = F;
                    } else {
                        // The labelled exposure is scaled by rate/10: weight 80 at rate 15 becomes
                        // 120, then it is clamped to m0..F.
                        w[q] = Clamp(w[q] * p.nGhostRefBoostRate / 10, m0, F);
                    }
                }
                uint8_t* px = row + (int64_t)x * d;
                NormalizeExposureWeights(p.dev.weights, w, px, n, r);
                if (q >= 0) {
                    // Without label weights, a reads 0, so when the first transit is on, the
                    // labelled weight becomes F (capped at 255).
                    const int a = LabelWeight != nullptr ? ReadClamped(LabelWeight[q], x, y) : 0;
                    // Below 128, the label weight blends the normalised weight toward F. For px
                    // 40, a 64 and F 128: (2560 + 8192) / 128 = 84. Above 128, (a - 128) * F / 128
                    // is added instead.
                    if (p.nGhostHistogramMapTransit[0] > 0 && a < 128)
                        px[q] = (uint8_t)Clamp((px[q] * a + (128 - a) * F) / 128, 0, 255);
                    if (p.nGhostHistogramMapTransit[1] > 0 && a > 128)
                        px[q] = (uint8_t)Clamp(px[q] + (((a - 128) * F) >> 7), 0, 255);
                }
            }
        });
        ghostLevelTimer.Stop();
        StageTimer upperTimer("---DownScaleImage---");
        // The levels above L are halved from the ghost-level map without logging, and total first
        // becomes the stopping index.
        total = pyramid(L, false);
        if (total < 0) return false;
        upperTimer.Stop();
        StageTimer lowerTimer("---DownScaleImage---");
        // Levels 1..L are halved from level 0. If level 0 is already too small, the total becomes
        // 0. If a level below L is too small, halving stops there and the total becomes that
        // level's index.
        if (L >= 1) {
            if (tooSmall(0)) {
                total = 0;
            } else {
                for (int l = 0; l < L; ++l) {
                    if (!DownScaleImage2x(k, WP[l], &WP[l + 1], dither, fiveTap)) return false;
                    printf("Build Weight Pyramid: Level%d size=[%dx%d]\n", l + 1, WP[l + 1].m_nWidth,
                           WP[l + 1].m_nHeight);
                    if (l + 1 < L && tooSmall(l + 1)) {
                        total = l + 1;
                        break;
                    }
                }
            }
        }
        lowerTimer.Stop();
        StageTimer labelTimer("---bGhostProcess---");
        if (L >= 1 && LabelWeight != nullptr) {
            CGrayImage U[8];
            // The first pass doubles LabelWeight directly, and each later pass doubles the
            // previous result again, one level finer each time.
            for (int m = L - 1; m >= 0; --m) {
                for (int e = 0; e < n; ++e) {
                    const CGrayImage& src = m == L - 1 ? LabelWeight[e] : U[e];
                    // An exposure without label weights is skipped. Its U entry stays empty and
                    // reads 0.
                    if (src.m_pData == nullptr) continue;
                    CGrayImage tmp;
                    if (!UpScaleImage2xReplicate(src, &tmp) || !CopyGrayImage(&U[e], tmp)) return false;
                }
                const int w = WP[m].m_nWidth, h = WP[m].m_nHeight;
                xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), 0, h, 1, [&](int64_t y_, int) {
                    const int y = (int)y_;
                    uint8_t* row = WP[m].GetRow(y);
                    for (int x = 0; x < w; ++x) {
                        int best = -1, bv = 0;
                        for (int e = 0; e < n; ++e) {
                            const int v = ReadClamped(U[e], x, y);
                            // min(v, 256 - v) peaks at 128, so the exposure whose label weight is
                            // nearest 128 wins: v = 100 scores 100, while v = 200 scores 56.
                            const int dv = v < 256 - v ? v : 256 - v;
                            // The strict comparison gives ties to the lower exposure index and
                            // leaves pixels where every score is 0 with their weights.
                            if (dv > bv) {
                                bv = dv;
                                best = e;
                            }
                        }
                        if (best >= 0) SetOneHotWeights(row + (int64_t)x * d, d, best, m0, F);
                    }
                });
            }
        }
        labelTimer.Stop();
    }
    // The reference uses the level-0 totals and moves at most one step, with the same rules as the
    // three-curve builder.
    int ref = r;
    if (r == 1 && sum[2] > sum[1]) ref = 2;
    if (r == 0 && sum[1] > sum[0]) ref = 1;
    *pIntensityRef = ref;
    *pTotalLevels = total;
    printf("Total Levels=%d\n", total);
    printf("Intensity Ref Idx=%d\n", ref);
    printf("=========================done=============================\n");
    return true;
}
