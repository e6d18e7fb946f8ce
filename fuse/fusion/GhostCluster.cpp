// Ghost-region clustering of the older fusion flow.
#include "fuse/fusion/GhostCluster.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "fuse/core/ScaledDump.h"
#include "fuse/fusion/FusionDump.h"
#include "fuse/fusion/FusionKernels.h"
#include "fuse/fusion/FusionToolkit.h"
#include "fuse/pyramid/DownScaleGray2.h"
#include "fuse/pyramid/FlowImageOps.h"

using fusionutil::RegionH;
using fusionutil::RegionW;

namespace {

// BGR luma with weights 2, 9 and 5 out of 16, rounded. Pure green (0, 255, 0) gives (2295 + 8) >>
// 4 = 143.
inline int Luma(const uint8_t* bgr) { return (2 * bgr[0] + 9 * bgr[1] + 5 * bgr[2] + 8) >> 4; }

// a * b saturated to the int64 range.
inline int64_t SaturatingProduct(int64_t a, int64_t b) {
    int64_t r;
    // On overflow the exact product's sign follows the operands' signs, so the result saturates
    // toward that end.
    if (__builtin_mul_overflow(a, b, &r))
        return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
    return r;
}

bool SetGainLevel(CMultiChannelImage* g, int W, int H, int n) {
    g->m_nBitDepth = 8;
    g->m_nMaxValue = 128;
    g->m_nMinValue = 0;
    if (!g->Allocate(W, H, n)) return false;
    // Every channel is set to 128. The edge-compensation gains treat 128 as no change, because a
    // computed gain is H + 128.
    for (int y = 0; y < H; ++y) std::fill_n(g->GetRow(y), (size_t)W * n, (int16_t)128);
    return true;
}

}  // namespace

void BuildRatioTable(int32_t table[8][8], const int32_t ratio[8], int n, bool clampNegative) {
    // Only exposures 0..n-1 take part. The diagonal and the lower triangle stay at 16 (unit, Q4).
    n = std::min(std::max(n, 0), 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) table[i][j] = 16;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j) {
            // Step ratios come from parameters: the product saturates instead of overflowing.
            int64_t v = 16;
            for (int m = i; m < j; ++m) {
                const int64_t r = clampNegative ? std::max<int64_t>(ratio[m], 0) : ratio[m];
                v = SaturatingProduct(v, r);
            }
            // Each factor of the product is in Q4, so j - i factors need 4 * (j - i) bits removed.
            // With ratio[0] = 32 and ratio[1] = 24, table[0][1] = 512 >> 4 = 32 and table[0][2] =
            // 12288 >> 8 = 48.
            v >>= 4 * (j - i);
            table[i][j] = (int32_t)std::max<int64_t>(std::numeric_limits<int32_t>::min(),
                                                     std::min<int64_t>(v, std::numeric_limits<int32_t>::max()));
        }
}

void BuildRatioTable(GhostClusterParams* p, int n) { BuildRatioTable(p->nRatioTable, p->nRatio, n, false); }

void ComputeEdgeCompensationGains(int16_t* gains, const int32_t* wOld, const int32_t* wNew,
                                  const uint8_t* const* pixels, int n, const int32_t ratioTable[8][8],
                                  const int32_t curveX[34], const int32_t curveY[34], int32_t maxGain) {
    if (gains == nullptr || n < 1) return;
    n = std::min(n, 8);
    int64_t Sw = 0, Sn = 0;
    for (int e = 0; e < n; ++e) {
        Sw += wOld[e];
        Sn += wNew[e];
    }
    int64_t a[8], b[8];
    int v[8];
    for (int e = 0; e < n; ++e) {
        // The old and new weights are normalised to sum to 1024. When every weight is zero, all
        // shares are 0.
        a[e] = Sw == 0 ? 0 : (int64_t)wOld[e] * 1024 / Sw;
        b[e] = Sn == 0 ? 0 : (int64_t)wNew[e] * 1024 / Sn;
        v[e] = Luma(pixels[e]);
    }
    const int32_t* X = curveX;
    const int32_t* Y = curveY;
    int64_t SA = 0, SB = 0;
    // SA and SB accumulate the old and new shares of the exposures above i. Gain i is computed
    // only when those exposures lost share (SB < SA). Otherwise gains[i] keeps its previous value,
    // such as 128 from SetGainLevel.
    for (int i = n - 1; i >= 0; --i) {
        if (SB < SA) {
            const int64_t G = LinearizeLuma(X, Y, v[i]);
            int64_t J = 0;
            for (int j = n - 1; j > i; --j) {
                // The linear luma of exposure i is scaled by the Q4 ratio to exposure j and
                // clamped to the curve's output range, then re-encoded. That gives the value this
                // pixel would have in exposure j.
                const int64_t T = std::max<int64_t>(Y[0], std::min<int64_t>(Y[33], (G * ratioTable[i][j] + 8) >> 4));
                const int64_t Mj = InverseLumaCurve(X, Y, (int32_t)T);
                // P is exposure j's brightness over exposure i's in 1/128 steps, minus 1. A black
                // pixel divides by 1.
                const int64_t P = Mj * 128 / std::max(v[i], 1) - 128;
                const int64_t D = a[j] - b[j];
                // Only exposures that lost weight and are brighter contribute. For example, D =
                // 512 (half the weight lost) and P = 128 (twice as bright) add 65536.
                if (D >= 0 && P >= 0) J += D * P;
            }
            // J carries 1024 from the shares, so >> 10 leaves a 1/128 gain offset. The 65536 from
            // the example becomes H = 64, and the gain is 192 when maxGain allows it. Otherwise
            // the gain is capped at maxGain.
            const int64_t H = std::max<int64_t>(-32768, std::min<int64_t>(32767, J >> 10));
            const int64_t g = H + 127 < maxGain ? H + 128 : maxGain;
            gains[i] = (int16_t)std::max<int64_t>(-32768, std::min<int64_t>(32767, g));
        }
        SA += a[i];
        SB += b[i];
    }
}

void ComputeEdgeCompensationGains(const GhostClusterParams& p, int16_t* gains, const int32_t* wOld,
                                  const int32_t* wNew, const uint8_t* const* pixels, int n) {
    ComputeEdgeCompensationGains(gains, wOld, wNew, pixels, n, p.nRatioTable, p.nLumaCurveX, p.nLumaCurveY,
                                 p.nMaxCompensateGain);
}

bool SaveShortChannelGrayBMP(const CMultiChannelImage& img, const char* path, int channel, int divisor) {
    return SaveScaledShortChannelBMP(img, path, channel, divisor, 255, 0);
}

bool GhostClusterLegacy(CGaussianPyramid2* k, CSmoothFilter5x5* smoother, CRegionLabeler* labels,
                        GhostClusterParams* p, const CGrayImage& ghostMap, CMultiChannelImage* WP,
                        CMultiChannelImage* EdgeCoefPyramid, const CRGBYUVImage* exposures, int L, int ref) {
    const char* who = "GhostClusterLegacy";
    if (k == nullptr || smoother == nullptr || labels == nullptr || p == nullptr || WP == nullptr ||
        EdgeCoefPyramid == nullptr || exposures == nullptr || L < 1 || L > 16 || ghostMap.m_pData == nullptr) {
        printf("%s: missing input or %d levels outside 1..16\n", who, L);
        return false;
    }
    // The exposure count comes from the first weight level. Every level, and the exposure array,
    // must provide n exposures.
    const int n = WP[0].m_nDim;
    if (n < 1 || n > 8 || ref < 0 || ref >= n) {
        printf("%s: %d exposures outside 1..8 or reference %d outside them\n", who, n, ref);
        return false;
    }
    const int W0 = RegionW(ghostMap), H0 = RegionH(ghostMap);
    for (int e = 0; e < n; ++e)
        if (exposures[e].m_pData == nullptr || exposures[e].m_nDim != 3 || RegionW(exposures[e]) != W0 ||
            RegionH(exposures[e]) != H0) {
            printf("%s: exposure %d is missing, not BGR or not of the ghost map's size\n", who, e);
            return false;
        }
    for (int l = 0; l < L; ++l)
        if (WP[l].m_pData == nullptr || WP[l].m_nDim != n) {
            printf("%s: weight level %d is missing or has %d channels\n", who, l, WP[l].m_nDim);
            return false;
        }
    // 1. Levels, written back as adjusted.
    int lo = p->nMinDeghostLevel, hi = p->nMaxDeghostLevel, s = p->nStartDeghostLevel;
    // The levels are first limited to L - 1, then hi is raised to lo and s is kept within lo..hi,
    // and only then floored at 0. For example, L = 4, lo = 2, hi = 6 and s = 1 become 2, 3 and 2,
    // and these are stored back into p.
    if (lo >= L) lo = L - 1;
    if (hi >= L) hi = L - 1;
    if (hi < lo) hi = lo;
    if (s < lo) s = lo;
    if (s > hi) s = hi;
    lo = std::max(lo, 0);
    hi = std::max(hi, 0);
    s = std::max(s, 0);
    p->nMinDeghostLevel = lo;
    p->nMaxDeghostLevel = hi;
    p->nStartDeghostLevel = s;
    // 2.-3. Working mask and exposures at level s.
    CGrayImage maskBuf[2];
    CRGBYUVImage exBuf[8][2];
    const CGrayImage* mask = &ghostMap;
    const CRGBYUVImage* ex[8];
    for (int e = 0; e < n; ++e) ex[e] = &exposures[e];
    // Halving i writes buffer i & 1 and reads the one written by step i - 1, or the caller's
    // images at step 0. That way a source is never its own destination.
    for (int i = 0; i < s; ++i) {
        CGrayImage* md = &maskBuf[i & 1];
        if (!DownScaleGrayImage2(*k, mask, md, p->bDownScaleOtherDither != 0, p->bPyramidFilter != 0)) {
            printf("%s: the ghost mask cannot be halved\n", who);
            return false;
        }
        mask = md;
        for (int e = 0; e < n; ++e) {
            CRGBYUVImage* d = &exBuf[e][i & 1];
            if (!DownScaleRGBImage2(*k, ex[e], d, p->bDownScaleImageDither != 0, p->bPyramidFilter != 0)) {
                printf("%s: exposure %d cannot be halved\n", who, e);
                return false;
            }
            ex[e] = d;
        }
    }
    // From here on, W x H is the mask size at level s. Only the top-left W x H of WP[s] is read
    // and rewritten.
    const int W = RegionW(*mask), H = RegionH(*mask);
    if (RegionW(WP[s]) < W || RegionH(WP[s]) < H) {
        printf("%s: weight level %d (%d x %d) smaller than the mask (%d x %d)\n", who, s, RegionW(WP[s]),
               RegionH(WP[s]), W, H);
        return false;
    }
    // 4. Unit gains at the mask size on every level.
    for (int l = 0; l < L; ++l)
        if (!SetGainLevel(&EdgeCoefPyramid[l], W, H, n)) printf("%s: gain level %d cannot be allocated\n", who, l);
    // 5. Ratio table.
    BuildRatioTable(p, n);
    const bool dump = p->bDebugDumpEnable != 0;
    char path[512];
    if (dump)
        for (int e = 0; e < n; ++e)
            if (fusiondump::FormatPath(path, sizeof(path), "GhostDump/Im_%d.bmp", e)) ex[e]->SaveBMP(path);
    // 7. Labelling.
    CLabelImage32 lab, edge;
    if (!labels->LabelingWithStats(mask, &lab, &edge, p->nGhostBinaryThresh)) {
        printf("%s: labelling failed\n", who);
        return false;
    }
    if (dump) {
        SaveLabelImage32BMP(lab, "GhostDump/Segment_Init.bmp");
        SaveLabelImage32BMP(edge, "GhostDump/Edge_Init.bmp");
    }
    auto dumpWeights = [&] {
        if (!dump) return;
        for (int l = 0; l < L; ++l)
            fusiondump::ScaledShortChannels(WP[l], 128, 255, "WeightDump/Weight_%d_lvl%d_mod.bmp", l);
    };
    // 8. Area limits.
    const int64_t A = labels->m_nTotalArea;
    // Both limits are fractions of the level area in Q14. With W * H = 100000 and a per-mille
    // setting of 1638, the limit is 9997 pixels.
    const int64_t Th = ((int64_t)W * H * p->nGhostLimitPerTh) >> 14;
    const int64_t MinArea = ((int64_t)W * H * p->nMinConnectAreaPer) >> 14;
    printf("GhostArea=%d pixels, Th=%d\n", (int)A, (int)Th);
    // Label 0 is the background and region r has label r + 1. With no real region, or further
    // below with too many large ones, the weights are left unchanged and true is returned.
    if (labels->m_nTotalRegionNum <= 1) return true;
    const int N = labels->m_nTotalRegionNum - 1;
    int big = 0;
    for (int r = 0; r < N; ++r) big += labels->m_pRegionArea[r] > MinArea;
    if (big > p->nMaxGhostRegionNum) {
        printf("Too many ghost regions\n");
        return true;
    }
    // 9. Soft region masks.
    CMultiChannelImage masks, saved;
    // The soft masks have N channels at value 128, one per region. Each smoothing pass is followed
    // by a maximum with the original masks, so a region's mask never drops below its hard shape.
    if (p->bUseDilatedGhost) {
        if (!labels->LabelToMask(&lab, &masks, 128)) {
            printf("%s: the region masks cannot be allocated\n", who);
            return false;
        }
        saved.CopyFrom(masks);
        for (int it = 0; it < p->nGhostSmoothIter; ++it) {
            if (!smoother->SmoothShortImage(&masks, &masks, true)) break;
            if (saved.m_pData == nullptr || RegionW(saved) < RegionW(masks) || RegionH(saved) < RegionH(masks) ||
                saved.m_nDim < masks.m_nDim) {
                printf("Image Size Error\n");
                return false;
            }
            for (int y = 0; y < H; ++y) {
                int16_t* m = masks.GetRow(y);
                const int16_t* c = saved.GetRow(y);
                for (int x = 0; x < W * N; ++x) m[x] = std::max(m[x], c[x]);
            }
        }
        if (dump)
            for (int r = 0; r < N; ++r) {
                if (saved.m_pData != nullptr && fusiondump::FormatPath(path, sizeof(path), "ClusterDump/Cluster_%d_bf.bmp", r))
                    SaveScaledShortChannelBMP(saved, path, r, 128, 128, 0);
                if (fusiondump::FormatPath(path, sizeof(path), "ClusterDump/Cluster_%d_aft.bmp", r))
                    SaveScaledShortChannelBMP(masks, path, r, 128, 128, 0);
            }
    }
    // 10. Region statistics at level s.
    std::vector<int64_t> wsum((size_t)n * N), bsum((size_t)n * N), lsum((size_t)n * N);
    std::vector<int32_t> sat((size_t)n * N), satEdge((size_t)n * N);
    for (int y = 0; y < H; ++y) {
        const uint32_t* lr = lab.GetRow(y);
        const uint32_t* er = edge.GetRow(y);
        const int16_t* wr = WP[s].GetRow(y);
        for (int x = 0; x < W; ++x) {
            if (lr[x] == 0) continue;
            const int r = (int)lr[x] - 1;
            const bool boundary = er[x] != 0;
            for (int e = 0; e < n; ++e) {
                const uint8_t* px = ex[e]->GetRow(y) + 3 * (size_t)x;
                const int wt = wr[(size_t)x * n + e];
                const size_t i = (size_t)e * N + r;
                wsum[i] += wt;
                lsum[i] += Luma(px);
                if (boundary) bsum[i] += wt;
                // Saturation is measured on the brightest channel or the darkest channel,
                // depending on bSaturationMethod. The area and boundary counts are kept apart.
                const int m = p->bSaturationMethod ? std::max({px[0], px[1], px[2]}) : std::min({px[0], px[1], px[2]});
                if (m > p->nSatuValueTh) {
                    ++sat[i];
                    if (boundary) ++satEdge[i];
                }
            }
        }
    }
    // 11. Means.
    std::vector<int64_t> wm((size_t)n * N), bm((size_t)n * N), lm((size_t)n * N), rw((size_t)n * N);
    for (int e = 0; e < n; ++e) {
        printf("Cluster WeightMean %d: ", e);
        for (int r = 0; r < N; ++r) {
            const size_t i = (size_t)e * N + r;
            const int64_t area = labels->m_pRegionArea[r];
            wm[i] = area == 0 ? 0 : wsum[i] / area;
            lm[i] = area == 0 ? 0 : lsum[i] / area;
            // rw starts as each region's mean weight. Only regions of at least MinArea are later
            // replaced by a one-hot choice, so small regions keep their mean weight in the dilated
            // blend.
            rw[i] = wm[i];
            printf("%3d  ", (int)wm[i]);
        }
        printf("\n");
    }
    for (int e = 0; e < n; ++e) {
        printf("Cluster EdgeWeightMean %d: ", e);
        for (int r = 0; r < N; ++r) {
            const size_t i = (size_t)e * N + r;
            const int64_t cnt = labels->m_pRegionEdge[r];
            bm[i] = cnt == 0 ? 0 : bsum[i] / cnt;
            printf("%3d  ", (int)bm[i]);
        }
        printf("\n");
    }
    // 12. One exposure per region.
    for (int r = 0; r < N; ++r) {
        const int64_t area = labels->m_pRegionArea[r], cnt = labels->m_pRegionEdge[r];
        int pickScore = 0, pickLuma = 0;
        int64_t best = std::numeric_limits<int64_t>::min(), bestDist = std::numeric_limits<int64_t>::max();
        for (int e = 0; e < n; ++e) {
            const size_t i = (size_t)e * N + r;
            // The score mixes the boundary mean and the region mean in 1/16 steps, where
            // nRegionEdgeWeightW = 16 uses the region mean alone. Both picks keep the lower
            // exposure on ties.
            const int64_t score = ((16 - p->nRegionEdgeWeightW) * bm[i] + p->nRegionEdgeWeightW * wm[i] + 8) >> 4;
            if (score > best) {
                best = score;
                pickScore = e;
            }
            const int64_t dist = std::llabs(lm[i] - 128);
            if (dist < bestDist) {
                bestDist = dist;
                pickLuma = e;
            }
        }
        const int pk = p->bMaxMeanWeightFill ? pickScore : pickLuma;
        const int low = std::max(pk - p->nMaxDecrease, 0);
        const int64_t areaTh = (area * p->nGhostRegionSaturatePerTh) >> 14;
        const int64_t edgeTh = (cnt * p->nGhostEdgeSaturatePerTh) >> 14;
        auto saturated = [&](int e) {
            const size_t i = (size_t)e * N + r;
            return sat[i] > areaTh || satEdge[i] > edgeTh;
        };
        // Steps down from the pick while the exposure is saturated, but no further than
        // nMaxDecrease steps or exposure 0. With pk = 2 and nMaxDecrease = 1, the loop stops at 1
        // even if exposure 1 is saturated too.
        int q = pk;
        while (q > low && saturated(q)) --q;
        if (area >= MinArea)
            for (int e = 0; e < n; ++e) rw[(size_t)e * N + r] = e == q ? 128 : 0;
        printf("Cluster %d, Area=%d, AreaTh=%d, Edge=%d, Th=[%d,%d]\n", r, (int)area, (int)MinArea, (int)cnt, (int)areaTh,
               (int)edgeTh);
        printf("Cluster: %d: %d -> %d , Region=[%d->%d], Edge=[%d->%d]\n", r, pk, q, sat[(size_t)pk * N + r],
               sat[(size_t)q * N + r], satEdge[(size_t)pk * N + r], satEdge[(size_t)q * N + r]);
    }
    // 13.
    for (int e = 0; e < n; ++e) {
        printf("Cluster WeightMean Mod%d: ", e);
        for (int r = 0; r < N; ++r) printf("%3d ", (int)rw[(size_t)e * N + r]);
        printf("\n");
    }
    const bool pf = p->bPyramidFilter != 0;
    // 14. Whole-frame fallback.
    if (A > Th) {
        for (int y = 0; y < H; ++y) {
            int16_t* wr = WP[s].GetRow(y);
            for (int x = 0; x < W; ++x)
                for (int e = 0; e < n; ++e) wr[(size_t)x * n + e] = (int16_t)(e == ref ? 128 : 0);
        }
        p->bCheckSatuEnable = 0;
        for (int l = s + 1; l < L; ++l) DownScaleShortLegacy(k, WP[l - 1], &WP[l], p->bDownScaleOtherDither != 0, pf);
        for (int l = s - 1; l >= 0; --l) UpScaleShortLegacy(k, WP[l + 1], &WP[l], p->bUpScaleOtherDither != 0, pf);
        dumpWeights();
        return true;
    }
    // 15. Weight rewrite at level s.
    const int S = p->DeGhostStrength;
    const bool gains = p->bEdgeCompensateEnable != 0 && EdgeCoefPyramid[s].m_pData != nullptr;
    for (int y = 0; y < H; ++y) {
        int16_t* wr = WP[s].GetRow(y);
        const uint32_t* lr = lab.GetRow(y);
        for (int x = 0; x < W; ++x) {
            int16_t* wp = wr + (size_t)x * n;
            int32_t wOld[8], wNew[8];
            for (int e = 0; e < n; ++e) wOld[e] = wp[e];
            if (p->bUseDilatedGhost) {
                const int16_t* m = masks.GetRow(y) + (size_t)x * N;
                int64_t M = 0;
                for (int r = 0; r < N; ++r) M += m[r];
                // A pixel outside every mask keeps its weights, and no gain is computed for it.
                if (M == 0) continue;
                for (int e = 0; e < n; ++e) {
                    int64_t acc = 0;
                    for (int r = 0; r < N; ++r) acc += (int64_t)m[r] * rw[(size_t)e * N + r];
                    // When the masks cover 128 or less, the uncovered rest keeps the old weight.
                    // Overlapping masks above 128 are normalised by their sum. For example, m = 64
                    // with a target of 128 and an old weight of 0 gives 64.
                    const int64_t mix = M <= 128 ? (acc + (int64_t)wOld[e] * (128 - M)) / 128 : acc / M;
                    wNew[e] = (int32_t)((S * mix + (int64_t)wOld[e] * (256 - S)) / 256);
                }
            } else {
                const uint32_t lbl = lr[x];
                if (lbl == 0 || labels->m_pRegionArea[lbl - 1] < MinArea) continue;
                for (int e = 0; e < n; ++e)
                    wNew[e] = (int32_t)((S * rw[(size_t)e * N + lbl - 1] + (int64_t)wOld[e] * (256 - S)) / 256);
            }
            for (int e = 0; e < n; ++e) wp[e] = (int16_t)wNew[e];
            // The gains at level s come from comparing each pixel's weights before and after the
            // rewrite. They are written into its n channels.
            if (gains) {
                const uint8_t* px[8];
                for (int e = 0; e < n; ++e) px[e] = ex[e]->GetRow(y) + 3 * (size_t)x;
                ComputeEdgeCompensationGains(*p, EdgeCoefPyramid[s].GetRow(y) + (size_t)x * n, wOld, wNew, px, n);
            }
        }
    }
    // 16.
    if (dump && p->bEdgeCompensateEnable)
        fusiondump::ScaledShortChannels(EdgeCoefPyramid[s], 255, 255, "GhostDump/EdgeCoef_%d_Lvl%d.bmp", s);
    // 17. Propagation to lo..hi.
    for (int l = s + 1; l <= hi; ++l) {
        DownScaleShortLegacy(k, WP[l - 1], &WP[l], p->bDownScaleOtherDither != 0, pf);
        if (p->bEdgeCompensateEnable) {
            DownScaleShortLegacy(k, EdgeCoefPyramid[l - 1], &EdgeCoefPyramid[l], p->bDownScaleOtherDither != 0, pf);
            if (dump)
                fusiondump::ScaledShortChannels(EdgeCoefPyramid[l], 1, 1, "GhostDump/EdgeCoef_%d_Lvl%d.bmp", l);
        }
    }
    for (int l = s - 1; l >= lo; --l) {
        UpScaleShortLegacy(k, WP[l + 1], &WP[l], p->bUpScaleOtherDither != 0, pf);
        if (p->bEdgeCompensateEnable) {
            UpScaleShortLegacy(k, EdgeCoefPyramid[l + 1], &EdgeCoefPyramid[l], p->bUpScaleOtherDither != 0, pf);
            if (dump)
                fusiondump::ScaledShortChannels(EdgeCoefPyramid[l], 1, 1, "GhostDump/EdgeCoef_%d_Lvl%d.bmp", l);
        }
    }
    // 18.
    dumpWeights();
    return true;
}
