// Ghost clusters on the weight pyramid: analysis at the working level (labels, cluster masks,
// statistics, exposure choice), the weight rewrite with edge-compensation gains, the propagation
// to the neighbouring levels and the label map back at full resolution.
#include "fuse/ghost/GhostClusters.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ScaledDump.h"
#include "fuse/filters/MorphologyFilter.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/fusion/GhostCluster.h"
#include "fuse/ghost/GhostImageUtil.h"
#include "fuse/ghost/GhostStageUtil.h"
#include "fuse/pyramid/DownScaleGray2.h"
#include "fuse/pyramid/FlowImageOps.h"

using ghostutil::Covers;
using ghostutil::RegionH;
using ghostutil::RegionW;
using ghostutil::Row;

GhostClusterContext::GhostClusterContext() {
    // The same re-linearisation curve as the fusion flow's clustering.
    static_assert(sizeof(m_nEncodedNodes) == sizeof(GhostClusterParams::nLumaCurveX) &&
                      sizeof(m_nLinearNodes) == sizeof(GhostClusterParams::nLumaCurveY),
                  "curve node counts");
    const GhostClusterParams curve;
    memcpy(m_nEncodedNodes, curve.nLumaCurveX, sizeof(m_nEncodedNodes));
    memcpy(m_nLinearNodes, curve.nLumaCurveY, sizeof(m_nLinearNodes));
}

void GhostClusterContext::BuildEVRatioTable(int n) { BuildRatioTable(m_nEVRatioTable, nRatio, n, true); }

void GhostClusterContext::ComputeEdgeCoef(int16_t* gains, const int16_t* oldW, const uint8_t* newW,
                                          const uint8_t* const* colour, int n) const {
    if (n < 1 || gains == nullptr) return;
    n = std::min(n, 8);
    int32_t o[8], w[8];
    for (int e = 0; e < n; ++e) o[e] = oldW[e], w[e] = newW[e];
    ComputeEdgeCompensationGains(gains, o, w, colour, n, m_nEVRatioTable, m_nEncodedNodes, m_nLinearNodes,
                                 nMaxCompensateGain);
}

namespace {

void DumpColourImage(const CRGBYUVImage& img, const char* fmt, int index) {
    char path[256];
    const int len = snprintf(path, sizeof(path), fmt, index);
    if (len > 0 && len < (int)sizeof(path)) img.SaveBMP(path);
}

// Channel `channel` scaled by range / range; the name takes one or two integers.
void DumpScaled(const CMultiChannelImage& img, const char* fmt, int a, int b, int channel, int range) {
    char path[256];
    const int len = snprintf(path, sizeof(path), fmt, a, b);
    if (len > 0 && len < (int)sizeof(path))
        SaveScaledShortChannelBMP(img, path, channel, range, range, 0);
    else
        printf("ghost dump: name too long, dump skipped\n");
}

bool Deghost(GhostClusterContext* ctx, const GhostClusterTools& tools, const CGrayImage& ghostMap,
             CBasicImageArray<unsigned char>* WP, CMultiChannelImage* E, const CRGBYUVImage* colour, int nLevels,
             int reference, CGrayImage* DeghostLabel) {
    if (ctx == nullptr || tools.pyramid == nullptr || tools.smooth == nullptr || tools.labels == nullptr ||
        WP == nullptr || E == nullptr || colour == nullptr || ghostMap.m_pData == nullptr || nLevels < 1 ||
        nLevels > 16) {
        printf("ClusterDeghostWeight: missing argument or level count %d outside 1..16\n", nLevels);
        return false;
    }
    GhostClusterContext& p = *ctx;
    // Level keys, clamped and kept in the flow.
    p.nMinDeghostLevel = std::min(p.nMinDeghostLevel, nLevels - 1);
    p.nMaxDeghostLevel = std::max(std::min(p.nMaxDeghostLevel, nLevels - 1), p.nMinDeghostLevel);
    p.nStartDeghostLevel = std::min(std::max(p.nStartDeghostLevel, p.nMinDeghostLevel), p.nMaxDeghostLevel);
    const int L = p.nStartDeghostLevel;
    // n is the channel count of the working weight level. It counts the exposures and sizes every
    // per-exposure loop and table below.
    const int n = WP[L].m_nDim;
    const int gw = RegionW(ghostMap), gh = RegionH(ghostMap);
    if (WP[L].m_pData == nullptr || n < 1 || n > 8) {
        printf("ClusterDeghostWeight: weight level %d missing or with %d channels outside 1..8\n", L, n);
        return false;
    }
    for (int e = 0; e < n; ++e)
        if (colour[e].m_nDim != 3 || !Covers(colour[e], gw, gh)) {
            printf("ClusterDeghostWeight: colour image %d smaller than the %d x %d ghost map\n", e, gw, gh);
            return false;
        }
    CGaussianPyramid2* k = tools.pyramid;
    const bool dump = p.bDebugDumpEnable != 0;

    // Working level.
    CGrayImage work, tmp;
    CRGBYUVImage col[8], ctmp;
    // Halves the ghost map and every colour image L times. Level 1 reads the inputs and later
    // levels read the previous result, going through tmp/ctmp because the downscale writes into a
    // separate image. With L 0 the loop does not run and work stays empty.
    for (int l = 1; l <= L; ++l) {
        const CBasicImageArray<unsigned char>& srcMap = l == 1 ? (const CBasicImageArray<unsigned char>&)ghostMap : work;
        if (!DownScaleGrayImage2(*k, &srcMap, &tmp, p.bDownScaleOtherDither != 0, p.bPyramidFilter != 0) ||
            !CopyGrayImage(&work, tmp))
            return false;
        for (int e = 0; e < n; ++e) {
            const CRGBYUVImage& src = l == 1 ? colour[e] : col[e];
            if (!DownScaleImage2x(k, src, &ctmp, p.bDownScaleImageDither != 0, p.bPyramidFilter != 0) ||
                !col[e].Allocate(ctmp.m_nWidth, ctmp.m_nHeight, 3))
                return false;
            // Assumes compact rows of width * 3 bytes in both images. The colour-space flag is
            // taken from the source.
            memcpy(col[e].m_pData, ctmp.m_pData, (size_t)ctmp.m_nWidth * ctmp.m_nHeight * 3);
            col[e].m_bYUV = src.m_bYUV;
        }
    }
    const int W = L > 0 ? RegionW(work) : 0, H = L > 0 ? RegionH(work) : 0;
    // The full-resolution label map is cleared before any later early return, so every outcome
    // without labelling leaves it all zero.
    if (DeghostLabel != nullptr) {
        printf("Ghost W %i H %i \n", gw, gh);
        if (!ReallocGrayImage(DeghostLabel, gw, gh)) return true;
        memset(DeghostLabel->m_pData, 0, (size_t)gw * gh);
    }
    // At level 0 the call returns before touching the weights or the edge coefficients.
    if (L == 0 || W <= 0 || H <= 0) {
        printf("ClusterDeghostWeight: working level 0, nothing labelled\n");
        return true;
    }
    if (!Covers(WP[L], W, H)) {
        printf("ClusterDeghostWeight: weight level %d smaller than the %d x %d working map\n", L, W, H);
        return false;
    }
    // Edge coefficients reset to 1.0 at the working size.
    for (int l = 0; l < nLevels; ++l) {
        E[l].m_nBitDepth = 8;
        E[l].m_nMaxValue = 255;
        E[l].m_nMinValue = 0;
        if (!ResizeShortImage(&E[l], W, H, n)) continue;
        std::fill(E[l].m_pData, E[l].m_pData + (size_t)W * H * n, (short)128);
        E[l].m_nMaxValue = 128;
    }
    // The ratio table must match n before ComputeEdgeCoef reads it in the rewrite below.
    p.BuildEVRatioTable(n);
    CGrayImage labelMap;
    const bool withLabel = DeghostLabel != nullptr;
    if (withLabel) {
        if (!ReallocGrayImage(&labelMap, W, H)) return true;
        memset(labelMap.m_pData, 0, (size_t)W * H);
    }

    // Analysis.
    if (dump)
        for (int e = 0; e < n; ++e) DumpColourImage(col[e], "GhostDump/Im_%d.bmp", e);
    CRegionLabeler& lab = *tools.labels;
    CLabelImage32 seg, edge;
    // Labelling binarises the working map at nGhostBinaryThresh. Label values 1..N in seg name
    // clusters 0..N-1, edge marks cluster border pixels, and the labeler's area and edge arrays
    // are indexed by cluster.
    if (!lab.LabelingWithStats(&work, &seg, &edge, p.nGhostBinaryThresh)) return true;
    if (dump) {
        SaveLabelImage32BMP(seg, "GhostDump/Segment_Init.bmp");
        SaveLabelImage32BMP(edge, "GhostDump/Edge_Init.bmp");
    }
    const int64_t pixels = (int64_t)W * H;
    // Q14 fraction of the working area. With nGhostLimitPerTh 5000 and 400 x 300 pixels, 120000 *
    // 5000 >> 14 = 36621 pixels.
    const int64_t ghostTh = (pixels * p.nGhostLimitPerTh) >> 14;
    printf("GhostArea=%d pixels, Th=%d\n", lab.m_nTotalArea, (int)ghostTh);
    if (lab.m_nTotalRegionNum == 0) return true;
    const int N = lab.m_nTotalRegionNum - 1;
    if (N <= 0 || lab.m_pRegionArea == nullptr || lab.m_pRegionEdge == nullptr) return true;
    // Clusters of at least this area get a single exposure. With 120000 pixels and
    // nMinConnectAreaPer 10, 1200000 >> 14 = 73 pixels.
    const int64_t minArea = (pixels * p.nMinConnectAreaPer) >> 14;
    int big = 0;
    for (int r = 0; r < N; ++r)
        if ((uint32_t)lab.m_pRegionArea[r] > (uint64_t)minArea) ++big;
    // Too many sizeable clusters leaves the weights unchanged, but the coefficient levels have
    // already been reset to 128.
    if (big > p.nMaxGhostRegionNum) {
        puts("Too many ghost regions");
        return true;
    }
    CMultiChannelImage mask;
    // Builds one short channel per cluster, 128 inside it and 0 elsewhere, so each cluster gets a
    // soft halo. copy keeps the unsmoothed masks.
    if (p.bUseDilatedGhost) {
        CMultiChannelImage copy;
        if (!ResizeShortImage(&mask, W, H, N)) return false;
        mask.m_nBitDepth = 8;
        mask.m_nMaxValue = 255;
        mask.m_nMinValue = 0;
        memset(mask.m_pData, 0, sizeof(short) * (size_t)W * H * N);
        if (!lab.LabelToMask(&seg, &mask, 128) || !copy.CopyFrom(mask)) return false;
        // Each pass smooths and then lifts the mask back to the unsmoothed clusters, so the inside
        // stays 128 and the next pass spreads the halo from there.
        for (int it = 0; it < p.nGhostSmoothIter; ++it) {
            if (!ghoststage::SmoothShortChannels(tools.smooth, &mask, true)) return false;
            if (RegionW(copy) < RegionW(mask) || RegionH(copy) < RegionH(mask) || copy.m_nDim < mask.m_nDim) {
                puts("Image Size Error");
                return false;
            }
            for (int y = 0; y < H; ++y) {
                short* m = Row(mask, y);
                const short* c = Row(copy, y);
                // Channels are interleaved per pixel (index x * N + c), the same layout the
                // rewrite reads through mk.
                for (size_t i = 0; i < (size_t)W * N; ++i) m[i] = std::max(m[i], c[i]);
            }
        }
        if (dump)
            for (int c = 0; c < N; ++c) {
                DumpScaled(copy, "ClusterDump/Cluster_%d_bf.bmp", c, 0, c, 128);
                DumpScaled(mask, "ClusterDump/Cluster_%d_aft.bmp", c, 0, c, 128);
            }
    }

    // Statistics.
    std::vector<int64_t> wsum((size_t)8 * N, 0), esum((size_t)8 * N, 0), lsum((size_t)8 * N, 0);
    std::vector<int32_t> sat((size_t)8 * N, 0), sate((size_t)8 * N, 0);
    auto at = [N](int e, int c) { return (size_t)e * N + c; };
    const CBasicImageArray<unsigned char>& wl = WP[L];
    for (int y = 0; y < H; ++y) {
        const uint32_t* sr = Row(seg, y);
        const uint32_t* er = Row(edge, y);
        const uint8_t* wr = wl.GetRow(y);
        for (int x = 0; x < W; ++x) {
            const uint32_t s = sr[x];
            // Skips background and any label above N.
            if (s == 0 || (int64_t)s > N) continue;
            const int c = (int)s - 1;
            const bool isEdge = er[x] != 0;
            for (int e = 0; e < n; ++e) {
                const int w = wr[(size_t)x * n + e];
                const uint8_t* px = col[e].GetRow(y) + 3 * x;
                wsum[at(e, c)] += w;
                // Integer luma from the B, G, R bytes with weights 2, 9 and 5 out of 16, rounded.
                // Example: B = G = R = 100 gives (1600 + 8) >> 4 = 100.
                lsum[at(e, c)] += (9 * px[1] + 2 * px[0] + 5 * px[2] + 8) >> 4;
                if (isEdge) esum[at(e, c)] += w;
                // Method 1 flags a pixel when any channel exceeds nSatuValueTh. Any other method
                // needs all three channels to exceed it.
                const int v = p.bSaturationMethod == 1 ? std::max({px[0], px[1], px[2]})
                                                       : std::min({px[0], px[1], px[2]});
                if (v > p.nSatuValueTh) {
                    ++sat[at(e, c)];
                    if (isEdge) ++sate[at(e, c)];
                }
            }
        }
    }
    const int32_t* area = lab.m_pRegionArea;
    const int32_t* edgeLen = lab.m_pRegionEdge;
    for (int e = 0; e < n; ++e) {
        printf("Cluster WeightMean %d: ", e);
        printf("nGhostClusters %d: ", N);
        for (int c = 0; c < N; ++c) {
            // Sums become means over the cluster area. An area of 0 yields 0.
            wsum[at(e, c)] = area[c] ? wsum[at(e, c)] / area[c] : 0;
            lsum[at(e, c)] = area[c] ? lsum[at(e, c)] / area[c] : 0;
            printf("%3d  ", (int)wsum[at(e, c)]);
        }
        printf("\n");
    }
    for (int e = 0; e < n; ++e) {
        printf("Cluster EdgeWeightMean %d: ", e);
        printf("nGhostClusters %d: ", N);
        printf("m_pEdgeLen %d: ", edgeLen[N]);
        for (int c = 0; c < N; ++c) {
            // Mean weight over the cluster border. A border length of 0 yields 0.
            esum[at(e, c)] = edgeLen[c] ? esum[at(e, c)] / edgeLen[c] : 0;
            printf("%3d  ", (int)esum[at(e, c)]);
        }
        printf("\n");
    }
    // Choice; wsum becomes the cluster weight table.
    for (int c = 0; c < N; ++c) {
        int byWeight = 0, byLuma = 0;
        int64_t bestScore = INT64_MIN, bestDist = INT64_MAX;
        for (int e = 0; e < n; ++e) {
            // Q4 blend of the edge mean and the region mean. nRegionEdgeWeightW 0 scores by the
            // edge mean alone and 16 by the region mean alone. The strict comparison keeps the
            // lowest index on ties.
            const int64_t score =
                (esum[at(e, c)] * (16 - p.nRegionEdgeWeightW) + wsum[at(e, c)] * p.nRegionEdgeWeightW + 8) >> 4;
            if (score > bestScore) bestScore = score, byWeight = e;
            // The luma pick is the exposure whose mean luma is closest to 128, again lowest index
            // on ties.
            const int64_t dist = std::llabs(lsum[at(e, c)] - 128);
            if (dist < bestDist) bestDist = dist, byLuma = e;
        }
        int pick = p.bMaxMeanWeightFill ? byWeight : byLuma;
        if (n < 2) pick = 0;
        // The choice may move at most nMaxDecrease indices down, and never below 0.
        const int low = std::max(pick - p.nMaxDecrease, 0);
        // Q14 saturation limits. With nGhostRegionSaturatePerTh 5700, an area of 1000 gives
        // 5700000 >> 14 = 347 pixels. The edge limit scales the border length the same way.
        const int64_t regionSatTh = ((int64_t)(uint32_t)area[c] * p.nGhostRegionSaturatePerTh) >> 14;
        const int64_t edgeSatTh = ((int64_t)(uint32_t)edgeLen[c] * p.nGhostEdgeSaturatePerTh) >> 14;
        int e = pick;
        while ((sat[at(e, c)] > regionSatTh || sate[at(e, c)] > edgeSatTh) && e - 1 >= low) --e;
        if (sat[at(e, c)] > regionSatTh || sate[at(e, c)] > edgeSatTh) e = low;
        // Only clusters of at least minArea become a one-hot table with 128 for the chosen
        // exposure. Smaller clusters keep their mean weights as the table.
        if ((int64_t)(uint32_t)area[c] >= minArea)
            for (int j = 0; j < n; ++j) wsum[at(j, c)] = j == e ? 128 : 0;
        printf("Cluster %d, Area=%d, AreaTh=%d, Edge=%d, Th=[%d,%d]\n", c, area[c], (int)minArea, edgeLen[c],
               (int)regionSatTh, (int)edgeSatTh);
        printf("Cluster: %d: %d -> %d , Region=[%d->%d], Edge=[%d->%d]\n", c, pick, e, sat[at(pick, c)],
               sat[at(e, c)], sate[at(pick, c)], sate[at(e, c)]);
    }
    for (int e = 0; e < n; ++e) {
        printf("Cluster WeightMean Mod%d: ", e);
        for (int c = 0; c < N; ++c) printf("%3d ", (int)wsum[at(e, c)]);
        printf("\n");
    }

    // A total ghost area above the limit gives all weight to the reference at the working level
    // and rebuilds every other level from it, ignoring the min/max level keys. The coefficients
    // stay at 128 and the label map stays zero. bCheckSatuEnable remains 0 in the context.
    if (ghostTh < lab.m_nTotalArea) {
        // Too big: every weight goes to the reference.
        p.bCheckSatuEnable = 0;
        for (int y = 0; y < RegionH(WP[L]); ++y) {
            uint8_t* r = Row(WP[L], y);
            for (int x = 0; x < RegionW(WP[L]); ++x)
                for (int j = 0; j < n; ++j) r[(size_t)x * n + j] = j == reference ? 128 : 0;
        }
        for (int l = L; l <= nLevels - 2; ++l)
            DownScaleImage2x(k, WP[l], &WP[l + 1], p.bDownScaleOtherDither != 0, p.bPyramidFilter != 0);
        for (int l = L; l >= 1; --l)
            UpScaleImage2x(k, WP[l], &WP[l - 1], p.bUpScaleOtherDither != 0, p.bPyramidFilter != 0);
    } else {
        // Strength in 1/256. 256 replaces the weights fully and 0 keeps them.
        const int S = p.DeGhostStrength;
        std::vector<int32_t> P(8), m(N);
        for (int y = 0; y < H; ++y) {
            const uint32_t* sr = Row(seg, y);
            uint8_t* wr = WP[L].GetRow(y);
            short* er = Row(E[L], y);
            uint8_t* lr = withLabel ? Row(labelMap, y) : nullptr;
            const short* mr = p.bUseDilatedGhost ? Row(mask, y) : nullptr;
            for (int x = 0; x < W; ++x) {
                uint8_t* w = wr + (size_t)x * n;
                int16_t old[8];
                for (int j = 0; j < n; ++j) old[j] = w[j];
                const uint32_t s = sr[x] <= (uint32_t)N ? sr[x] : 0;
                bool changed = false;
                if (!p.bUseDilatedGhost) {
                    // Without the dilated masks, only pixels of clusters of at least minArea are
                    // rewritten, as (S * table + old * (256 - S)) / 256.
                    if (s != 0 && (int64_t)(uint32_t)area[s - 1] >= minArea) {
                        for (int j = 0; j < n; ++j)
                            w[j] = (uint8_t)((S * (int32_t)wsum[at(j, s - 1)] + old[j] * (256 - S)) / 256);
                        changed = true;
                    }
                } else {
                    // T is the total mask coverage at the pixel. It is 128 inside one cluster,
                    // lower in a halo, and can exceed 128 where halos overlap.
                    int32_t T = 0;
                    const short* mk = mr + (size_t)x * N;
                    for (int c = 0; c < N; ++c) T += mk[c];
                    if (T > 0) {
                        for (int j = 0; j < n; ++j) {
                            int32_t sum = 0;
                            for (int c = 0; c < N; ++c) sum += mk[c] * (int32_t)wsum[at(j, c)];
                            P[j] = sum;
                        }
                        for (int j = 0; j < n; ++j) {
                            // Overlap above 128 is normalised by T. Otherwise the missing coverage
                            // keeps the old weight. Example: T 64, table 128, old 40 gives (8192 +
                            // 2560) / 128 = 84 before the strength blend.
                            const int32_t mixed = T >= 129 ? P[j] / T : (P[j] + old[j] * (128 - T)) / 128;
                            w[j] = (uint8_t)((mixed * S + old[j] * (256 - S)) / 256);
                        }
                        changed = true;
                    }
                }
                // Gains are computed only for rewritten pixels, into that pixel's n entries of the
                // working coefficient level. All other pixels keep 128.
                if (changed && p.bEdgeCompensateEnable) {
                    const uint8_t* px[8];
                    for (int e = 0; e < n; ++e) px[e] = col[e].GetRow(y) + 3 * x;
                    p.ComputeEdgeCoef(er + (size_t)x * n, old, w, px, n);
                }
                // Only pixels inside a cluster are labelled, with 1 + the exposure whose table
                // entry is 128; the last such exposure wins. Halo pixels and small clusters
                // without a 128 entry stay 0.
                if (withLabel && s != 0)
                    for (int j = 0; j < n; ++j)
                        if (wsum[at(j, s - 1)] == 128) lr[x] = (uint8_t)(j + 1);
            }
        }
        if (dump && p.bEdgeCompensateEnable)
            for (int e = 0; e < n; ++e) DumpScaled(E[L], "GhostDump/EdgeCoef_%d_Lvl%d.bmp", e, L, e, 255);
        // Levels above the working one are rebuilt one from the next, up to nMaxDeghostLevel, and
        // the coefficients follow when compensation is on. Levels past the range keep their
        // weights.
        for (int l = L; l < p.nMaxDeghostLevel; ++l) {
            DownScaleImage2x(k, WP[l], &WP[l + 1], p.bDownScaleOtherDither != 0, p.bPyramidFilter != 0);
            if (p.bEdgeCompensateEnable)
                DownScaleShortLegacy(k, E[l], &E[l + 1], p.bDownScaleOtherDither != 0, p.bPyramidFilter != 0);
            if (dump)
                for (int e = 0; e < n; ++e) DumpScaled(E[l + 1], "GhostDump/EdgeCoef_%d_Lvl%d.bmp", e, l + 1, e, 255);
        }
        // Downward propagation stops at nMinDeghostLevel. The coefficient dump runs only when the
        // upscale succeeds.
        for (int l = L; l > p.nMinDeghostLevel; --l) {
            UpScaleImage2x(k, WP[l], &WP[l - 1], p.bUpScaleOtherDither != 0, p.bPyramidFilter != 0);
            if (p.bEdgeCompensateEnable &&
                UpScaleShortLegacy(k, E[l], &E[l - 1], p.bUpScaleOtherDither != 0, p.bPyramidFilter != 0)) {
                if (dump)
                    for (int e = 0; e < n; ++e)
                        DumpScaled(E[l - 1], "GhostDump/EdgeCoef_%d_Lvl%d.bmp", e, l - 1, e, 255);
            }
        }
    }

    if (withLabel) {
        CMorphologyFilter morph;
        CGrayImage up;
        // Each of the L steps doubles the label map by pixel replication and grows it by a cross
        // dilation. The loop stops at the first failure and copies whatever it has reached.
        for (int l = 0; l < L; ++l)
            if (!UpScaleImage2xReplicate(labelMap, &up) || !morph.DilateCross(&up, &labelMap)) break;
        CopyGrayImage(DeghostLabel, labelMap);
        printf("DeghostLabel W %i H %i \n", RegionW(*DeghostLabel), RegionH(*DeghostLabel));
    }
    return true;
}

}  // namespace

bool ClusterDeghostWeight(GhostClusterContext* ctx, const GhostClusterTools& tools, const CGrayImage& ghostMap,
                          CBasicImageArray<unsigned char>* weightPyramid, CMultiChannelImage* EdgeCoefPyramid,
                          const CRGBYUVImage* colour, int nLevels, int reference, CGrayImage* DeghostLabel) {
    // This entry refuses a null label map. The NoLabel variant passes null, which skips every
    // label step.
    if (DeghostLabel == nullptr) {
        printf("ClusterDeghostWeight: missing label map\n");
        return false;
    }
    return Deghost(ctx, tools, ghostMap, weightPyramid, EdgeCoefPyramid, colour, nLevels, reference, DeghostLabel);
}

bool ClusterDeghostWeightNoLabel(GhostClusterContext* ctx, const GhostClusterTools& tools, const CGrayImage& ghostMap,
                                 CBasicImageArray<unsigned char>* weightPyramid, CMultiChannelImage* EdgeCoefPyramid,
                                 const CRGBYUVImage* colour, int nLevels, int reference) {
    return Deghost(ctx, tools, ghostMap, weightPyramid, EdgeCoefPyramid, colour, nLevels, reference, nullptr);
}
