// Ratio table and edge-compensation gains shared by the weight-pyramid clustering and the older
// fusion flow: both forms against a plain reference written from the gain rules, and a checksum
// of a seeded set of pixels as a change detector.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>

#include "fuse/fusion/GhostCluster.h"
#include "fuse/ghost/GhostClusters.h"

namespace {

struct Fnv {
    uint64_t h = 1469598103934665603ull;
    void Add(int64_t v) {
        for (int b = 0; b < 8; ++b) {
            h ^= (uint64_t)((v >> (8 * b)) & 0xff);
            h *= 1099511628211ull;
        }
    }
};

// Reference forms, written from the rules of the gains without the library's helpers.

// Q4 ratio of exposure j to exposure i: 16 for j <= i, else (16 x ratio[i] x ... x ratio[j-1])
// >> 4 (j - i); the ratios here are small enough for the product to fit 64 bits.
int32_t RefRatio(const int32_t* ratio, int i, int j) {
    if (j <= i) return 16;
    int64_t p = 16;
    for (int k = i; k < j; ++k) p *= ratio[k];
    p >>= 4 * (j - i);
    return (int32_t)std::min<int64_t>(p, INT32_MAX);
}

// Piecewise-linear lookup through 34 ascending nodes: the first segment that brackets t,
// truncating division; past the last node the last value.
int RefCurve(const int32_t* from, const int32_t* to, int t) {
    for (int k = 0; k < 33; ++k) {
        if (from[k] <= t && t <= from[k + 1]) {
            const int width = from[k + 1] - from[k];
            return width == 0 ? to[k] : to[k] + (t - from[k]) * (to[k + 1] - to[k]) / width;
        }
    }
    return to[33];
}

// Gains of one pixel: exposure i gets a gain only when the exposures brighter than it lost weight
// share together; the gain adds, for each brighter exposure j that lost share, the lost share
// (1024 = all) times how much brighter than exposure i it would show the pixel (Q7, above 1.0
// only), shifted down by 10, capped at maxGain.
void RefGains(int16_t* gains, const int32_t* wOld, const int32_t* wNew, const uint8_t (*px)[3], int n,
              const int32_t* ratio, int32_t maxGain) {
    static const int32_t lumaNodes[34] = {0,   16,  32,  56,  76,  93,  106, 118, 129, 139, 150, 158,
                                          166, 174, 181, 188, 192, 197, 202, 207, 210, 214, 218, 222,
                                          225, 229, 232, 236, 239, 242, 246, 249, 252, 255};
    int32_t linNodes[34];
    linNodes[0] = 0, linNodes[1] = 4, linNodes[33] = 1023;
    for (int k = 2; k <= 32; ++k) linNodes[k] = 8 * (k - 1);
    int64_t so = 0, sn = 0;
    for (int e = 0; e < n; ++e) so += wOld[e], sn += wNew[e];
    int64_t a[8], b[8], luma[8];
    for (int e = 0; e < n; ++e) {
        a[e] = so ? (int64_t)wOld[e] * 1024 / so : 0;
        b[e] = sn ? (int64_t)wNew[e] * 1024 / sn : 0;
        luma[e] = (2 * px[e][0] + 9 * px[e][1] + 5 * px[e][2] + 8) >> 4;  // B, G, R
    }
    for (int i = 0; i + 1 < n; ++i) {
        int64_t oldAbove = 0, newAbove = 0;  // shares of the brighter exposures
        for (int j = i + 1; j < n; ++j) oldAbove += a[j], newAbove += b[j];
        if (!(newAbove < oldAbove)) continue;
        const int lin = RefCurve(lumaNodes, linNodes, (int)luma[i]);
        int64_t h = 0;
        for (int j = i + 1; j < n; ++j) {
            int64_t t = ((int64_t)lin * RefRatio(ratio, i, j) + 8) >> 4;
            t = std::max<int64_t>(0, std::min<int64_t>(1023, t));
            const int predicted = RefCurve(linNodes, lumaNodes, (int)t);
            const int64_t excess = (int64_t)predicted * 128 / std::max<int64_t>(luma[i], 1) - 128;
            const int64_t lost = a[j] - b[j];
            if (lost >= 0 && excess >= 0) h += lost * excess;
        }
        gains[i] = (int16_t)std::min<int64_t>(128 + (h >> 10), maxGain);
    }
}

}  // namespace

// Both forms of the gains and of the ratio table on random pixels equal the reference; the
// checksum of every gain is a change detector beside that check.
TEST(SharedEdgeGain, ContextAndFlowAgreeOnSeededPixels) {
    std::mt19937 rng(20261214);
    Fnv fnv;
    int changed = 0, capped = 0;
    for (int iter = 0; iter < 4000; ++iter) {
        const int n = 2 + (int)(rng() % 7);
        GhostClusterContext c;
        GhostClusterParams p;
        for (int e = 0; e < 8; ++e) c.nRatio[e] = p.nRatio[e] = 16 + (int)(rng() % 48);
        c.nMaxCompensateGain = p.nMaxCompensateGain = 128 + (int)(rng() % 160);
        c.BuildEVRatioTable(n);
        BuildRatioTable(&p, n);
        int16_t oldW[8];
        uint8_t newW[8];
        int32_t oldW32[8], newW32[8];
        uint8_t px[8][3];
        const uint8_t* ptr[8];
        for (int e = 0; e < n; ++e) {
            oldW[e] = (int16_t)(rng() % 256);
            newW[e] = (uint8_t)(rng() % 256);
            oldW32[e] = oldW[e];
            newW32[e] = newW[e];
            for (int k = 0; k < 3; ++k) px[e][k] = (uint8_t)(rng() % 256);
            ptr[e] = px[e];
        }
        int16_t g1[8], g2[8], ref[8];
        for (int e = 0; e < 8; ++e) g1[e] = g2[e] = ref[e] = 77;
        c.ComputeEdgeCoef(g1, oldW, newW, ptr, n);
        ComputeEdgeCompensationGains(p, g2, oldW32, newW32, ptr, n);
        RefGains(ref, oldW32, newW32, px, n, p.nRatio, p.nMaxCompensateGain);
        for (int e = 0; e < n; ++e) {
            ASSERT_EQ(ref[e], g1[e]) << "iteration " << iter << " exposure " << e;
            ASSERT_EQ(ref[e], g2[e]) << "iteration " << iter << " exposure " << e;
            fnv.Add(g1[e]);
            changed += ref[e] != 77;
            capped += ref[e] == p.nMaxCompensateGain;
        }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                ASSERT_EQ(RefRatio(p.nRatio, i, j), c.m_nEVRatioTable[i][j]) << i << "," << j;
                ASSERT_EQ(RefRatio(p.nRatio, i, j), p.nRatioTable[i][j]) << i << "," << j;
                fnv.Add(p.nRatioTable[i][j]);
            }
    }
    // The draws reach written gains and capped ones.
    EXPECT_GT(changed, 1000);
    EXPECT_GT(capped, 100);
    EXPECT_EQ(fnv.h, 5431477936843253842ull);
}

// Hand-worked pixels with the default ratios (2.0 a step) and cap 160.
TEST(SharedEdgeGain, HandWorkedPixels) {
    GhostClusterParams p;
    BuildRatioTable(&p, 2);
    struct Case {
        int32_t wOld[2], wNew[2];
        uint8_t luma0;
        int16_t gain0;
    } const cases[] = {
        // Luma 4 maps to linear 1, doubled to 2 (rounded (1 x 32 + 8) >> 4), back to luma 8: an
        // excess of 8 x 128 / 4 - 128 = 128; exposure 1 lost half the weight (share 512):
        // 128 + (512 x 128 >> 10) = 192, capped at 160.
        {{64, 64}, {128, 0}, 4, 160},
        // The same with a lost share of 512 - 448 = 64: 128 + (64 x 128 >> 10) = 136.
        {{64, 64}, {72, 56}, 4, 136},
        // Luma 0 and luma 255 predict no excess: 128.
        {{64, 64}, {128, 0}, 0, 128},
        {{64, 64}, {128, 0}, 255, 128},
        // No share lost by the brighter exposure: the gain keeps its value.
        {{64, 64}, {64, 64}, 100, 77},
    };
    for (const Case& k : cases) {
        const uint8_t px[2][3] = {{k.luma0, k.luma0, k.luma0}, {0, 0, 0}};
        const uint8_t* ptr[2] = {px[0], px[1]};
        int16_t g[2] = {77, 77};
        ComputeEdgeCompensationGains(p, g, k.wOld, k.wNew, ptr, 2);
        EXPECT_EQ(k.gain0, g[0]) << (int)k.luma0;
        EXPECT_EQ(77, g[1]);
    }
}

// Where the two forms differ on purpose: the clustering counts a negative step ratio as 0, the
// older flow multiplies it in (two negative steps give a positive ratio).
TEST(SharedEdgeGain, NegativeStepRatios) {
    GhostClusterContext c;
    GhostClusterParams p;
    const int32_t ratio[3] = {-32, -32, 48};
    for (int e = 0; e < 3; ++e) c.nRatio[e] = p.nRatio[e] = ratio[e];
    c.BuildEVRatioTable(4);
    BuildRatioTable(&p, 4);
    struct Case {
        int i, j;
        int32_t context, flow;
    } const cases[] = {
        {0, 1, 0, -32},  // 16 * -32 >> 4
        {0, 2, 0, 64},   // 16 * 1024 >> 8
        {0, 3, 0, 192},  // 16 * 49152 >> 12
        {1, 3, 0, -96},  // 16 * -1536 >> 8
        {2, 3, 48, 48},
        {3, 1, 16, 16},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(c.m_nEVRatioTable[k.i][k.j], k.context) << k.i << "," << k.j;
        EXPECT_EQ(p.nRatioTable[k.i][k.j], k.flow) << k.i << "," << k.j;
    }
}

// Step ratios far outside any bracket saturate instead of overflowing, with their sign in the
// older flow; counts above 8 build the 8 x 8 table.
TEST(SharedEdgeGain, ExtremeStepRatiosSaturate) {
    int32_t table[8][8];
    int32_t ratio[8];
    for (int32_t& r : ratio) r = INT32_MAX;
    BuildRatioTable(table, ratio, 12, false);
    EXPECT_EQ(table[0][1], INT32_MAX);  // 16 * (2^31 - 1) >> 4
    EXPECT_EQ(table[0][7], INT32_MAX);
    EXPECT_EQ(table[6][7], INT32_MAX);
    EXPECT_EQ(table[7][0], 16);
    for (int32_t& r : ratio) r = -INT32_MAX;
    BuildRatioTable(table, ratio, 8, false);
    EXPECT_EQ(table[0][1], -INT32_MAX);
    EXPECT_EQ(table[0][3], INT32_MIN);  // odd count of negative steps
    EXPECT_EQ(table[0][2], INT32_MAX);
    BuildRatioTable(table, ratio, 8, true);
    EXPECT_EQ(table[0][1], 0);
    EXPECT_EQ(table[0][7], 0);
}
