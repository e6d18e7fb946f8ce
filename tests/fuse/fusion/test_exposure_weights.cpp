// Exposure weight table, node interpolation and weight normalisation.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fuse/fusion/ExposureWeights.h"

// Between nodes the value is y0 + (y1 - y0) * (x - x0) / (x1 - x0), truncated toward zero. At 31
// this is 32 - 45 / 16 = 30, and at 100 it is 18 - 8 / 16, which stays 18. Left of the first node
// and right of the last, the end values hold.
TEST(InterpolateNodes, ShadowDetailNodes) {
    const int32_t xs[8] = {16, 32, 48, 64, 80, 96, 112, 128}, ys[8] = {32, 29, 26, 24, 21, 18, 16, 16};
    const int32_t at[][2] = {{0, 32},  {16, 32}, {24, 31}, {31, 30}, {32, 29},  {40, 28},  {56, 25},
                             {64, 24}, {72, 23}, {88, 20}, {100, 18}, {104, 17}, {112, 16}, {511, 16}};
    for (auto& a : at) EXPECT_EQ(InterpolateNodes(xs, ys, 8, a[0]), a[1]) << a[0];
    const int32_t one = 7;
    // A single node gives its own y for any x.
    EXPECT_EQ(InterpolateNodes(xs, &one, 1, 100), 7);
}

TEST(ExposureWeightLUT, GoldenRowsWithDefaults) {
    ExposureWeightParams p;
    int32_t t[8][256];
    // Three exposures, and the second argument 1 picks row 1 to follow the ref shape.
    ASSERT_TRUE(BuildWeightLUT(p, 3, 1, t));
    // The normal curve rises from the floor of 1 after 80, holds 128 from 128 to 176, then falls
    // back to 1 from 224. The ref curve has the same shape with a wider plateau, from 64 to 192.
    auto normal = [](int i) {
        if (i <= 80) return 1;
        if (i <= 111) return 2 * (i - 80);
        if (i <= 128) return 64 + 4 * (i - 112);
        if (i <= 176) return 128;
        if (i <= 191) return 128 - 4 * (i - 176);
        if (i <= 223) return 64 - 2 * (i - 192);
        return 1;
    };
    auto ref = [](int i) {
        if (i <= 16) return 1;
        if (i <= 47) return 2 * (i - 16);
        if (i <= 64) return 64 + 4 * (i - 48);
        if (i <= 192) return 128;
        if (i <= 207) return 128 - 4 * (i - 192);
        if (i <= 239) return 64 - 2 * (i - 208);
        return 1;
    };
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(t[1][i], ref(i)) << i;
        // Row 0 follows the normal curve below 128 and holds 128 above it, while row 2 does the
        // mirror of that.
        EXPECT_EQ(t[0][i], i < 128 ? normal(i) : 128) << i;
        EXPECT_EQ(t[2][i], i > 128 ? normal(i) : 128) << i;
    }
    // The reference at an end is the row flattened; all-zero curves give the floor everywhere.
    ASSERT_TRUE(BuildWeightLUT(p, 2, 0, t));
    // Row 0 keeps the ref curve's rise below 64 (at 40 it is 2 * 24 = 48) but holds 128 all the
    // way up to 255.
    EXPECT_EQ(t[0][255], 128);
    EXPECT_EQ(t[0][64], 128);
    EXPECT_EQ(t[0][40], 48);
    ExposureWeightParams z;
    // All 17 nodes of both curves are set to zero, so every entry of every row comes out at the
    // floor of 1.
    for (int k = 0; k < 17; ++k) z.nNormalEVBrightnessWeightLUT[k] = z.nRefEVBrightnessWeightLUT[k] = 0;
    ASSERT_TRUE(BuildWeightLUT(z, 3, 1, t));
    for (int e = 0; e < 3; ++e)
        for (int i = 0; i < 256; ++i) ASSERT_EQ(t[e][i], 1);
    // Nine exposures are refused, and so is a row index of 3 when there are only three rows.
    EXPECT_FALSE(BuildWeightLUT(p, 9, 0, t));
    EXPECT_FALSE(BuildWeightLUT(p, 3, 3, t));
}

TEST(NormalizeExposureWeights, WorkedCases) {
    struct Case {
        std::vector<int32_t> in;
        // r is passed as the last argument, R is the transition range, and max2 and normalize are
        // the two flags.
        int r, R, max2, normalize;
        std::vector<int> out;
    } cases[] = {
        {{64, 128, 32}, 1, 20, 1, 1, {15, 113, 0}},
        {{64, 128, 32}, 1, 0, 1, 1, {43, 85, 0}},
        {{64, 128, 32}, 1, 20, 0, 1, {12, 110, 6}},
        {{0, 0, 0}, 0, 20, 1, 1, {128, 0, 0}},
        {{0, 0, 0}, 0, 20, 1, 0, {0, 0, 0}},
        {{10, 100, 20}, 0, 20, 1, 1, {0, 128, 0}},
        {{100, 100}, 0, 20, 1, 1, {77, 51}},
        {{300, 2}, 0, 20, 1, 0, {44, 2}},  // weights written as their low 8 bits
        {{5}, 0, 20, 1, 1, {128}},          // one exposure takes the whole pixel
    };
    for (const Case& c : cases) {
        ExposureWeightParams p;
        p.nDominateWTransitRange = c.R;
        p.bMax2ExpWeightEnable = c.max2;
        p.bNormalizeWeightEnable = c.normalize;
        std::vector<int32_t> w = c.in;
        std::vector<uint8_t> out(w.size());
        ASSERT_TRUE(NormalizeExposureWeights(p, w.data(), out.data(), (int)w.size(), c.r));
        for (size_t j = 0; j < out.size(); ++j) EXPECT_EQ(out[j], c.out[j]) << "case " << c.in[0] << " j " << j;
    }
    // Exactly T: dominant with a transition range, not without.
    ExposureWeightParams p;
    int32_t w[2] = {80, 48};
    uint8_t out[2];
    ASSERT_TRUE(NormalizeExposureWeights(p, w, out, 2, 1));
    EXPECT_EQ(out[0], 128);
    // Without the transition range, the same pair is not dominant. Since 80 + 48 already makes
    // 128, the shares come back as 80 and 48.
    p.nDominateWTransitRange = 0;
    int32_t w2[2] = {80, 48};
    ASSERT_TRUE(NormalizeExposureWeights(p, w2, out, 2, 1));
    EXPECT_EQ(out[0], 80);
    EXPECT_EQ(out[1], 48);
    int32_t w9[9] = {};
    uint8_t o9[9];
    // Nine exposures are refused.
    EXPECT_FALSE(NormalizeExposureWeights(p, w9, o9, 9, 0));
}

// The share of each exposure, round(w * F / S) capped at F, against the formula in 64 bits
// over random weights from table-sized to very large ones. With no dominance, no transition
// and no two-exposure rule, every weight but the largest keeps its share.
TEST(NormalizeExposureWeights, SharesMatchTheWideFormula) {
    std::mt19937 rng(77);
    // 2^27 times F (up to 300) goes past 2^31, so these products need more than 32 bits. Both 2^23
    // and one above it are tried.
    const int32_t ranges[] = {255, 4096, 1 << 23, (1 << 23) + 1, 1 << 27};
    for (int32_t F : {128, 200, 255, 300}) {
        for (int32_t top : ranges) {
            for (int it = 0; it < 2000; ++it) {
                ExposureWeightParams p;
                p.m_nMaxWeight = F;
                // A threshold of 2^30 keeps any weight from dominating. Every fifth draw also puts
                // the range top into exposure 0, so the largest values of each range are hit.
                p.nDominateWTh = 1 << 30;
                p.nDominateWTransitRange = 0;
                p.bMax2ExpWeightEnable = 0;
                const int n = 2 + (int)(rng() % 7);
                int32_t w[8], in[8];
                int64_t S = 0;
                for (int j = 0; j < n; ++j) {
                    in[j] = w[j] = (it % 5 == 0 && j == 0) ? top : (int32_t)(rng() % ((uint32_t)top + 1));
                    S += w[j];
                }
                uint8_t out[8];
                ASSERT_TRUE(NormalizeExposureWeights(p, w, out, n, 0));
                int64_t q[8], qmax = -1;
                for (int j = 0; j < n; ++j) {
                    // For example, weights 1 and 2 with F 128 give S = 3: (128 + 1) / 3 = 43 and
                    // (256 + 1) / 3 = 85. If S is 0, every share is 0.
                    q[j] = S == 0 ? 0 : std::min<int64_t>(((int64_t)in[j] * F + (S >> 1)) / S, F);
                    qmax = std::max(qmax, q[j]);
                }
                for (int j = 0; j < n; ++j) {
                    if (q[j] == qmax) continue;
                    // The output is 8-bit, so shares above 255 (possible when F is 300) are
                    // compared by their low 8 bits.
                    ASSERT_EQ((uint8_t)q[j], out[j]) << "F " << F << " top " << top << " j " << j;
                }
            }
        }
    }
}
