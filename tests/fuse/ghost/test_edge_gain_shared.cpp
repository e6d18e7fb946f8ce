// Ratio table and edge-compensation gains shared by the weight-pyramid clustering and the older
// fusion flow: the clustering's context and the flow's parameters give the same outputs, and both
// are pinned to checksums of a seeded set of pixels.
#include <gtest/gtest.h>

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

}  // namespace

// Both forms of the gains on random pixels: equal to each other, and the checksum of every gain
// stays what it was when the two lived apart.
TEST(SharedEdgeGain, ContextAndFlowAgreeOnSeededPixels) {
    std::mt19937 rng(20261214);
    Fnv fnv;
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
        int16_t g1[8], g2[8];
        for (int e = 0; e < 8; ++e) g1[e] = g2[e] = 77;
        c.ComputeEdgeCoef(g1, oldW, newW, ptr, n);
        ComputeEdgeCompensationGains(p, g2, oldW32, newW32, ptr, n);
        for (int e = 0; e < n; ++e) {
            ASSERT_EQ(g1[e], g2[e]) << "iteration " << iter << " exposure " << e;
            fnv.Add(g1[e]);
        }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                ASSERT_EQ(c.m_nEVRatioTable[i][j], p.nRatioTable[i][j]) << i << "," << j;
                fnv.Add(p.nRatioTable[i][j]);
            }
    }
    EXPECT_EQ(fnv.h, 5431477936843253842ull);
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
