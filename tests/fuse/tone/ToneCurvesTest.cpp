// Tone curves of the final colour pass: framing, LUT from anchors, finishing, tables and gammas.
#include <gtest/gtest.h>

#include <vector>

#include "fuse/tone/ColourPass.h"

namespace {

// Default parameters: no anchors; the LUT rises linearly from 0 at LowLevel.
TEST(ToneLUT, DefaultsGiveTheLinearLUTBetweenTheFramedAnchors) {
    struct Case {
        int low, high;
    } cases[] = {{0, 255}, {-20, 240}, {10, 287}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.high);
        int32_t n = 0, Ref[kMaxFramedAnchors] = {0}, Fus[kMaxFramedAnchors] = {0};
        int32_t start = c.low, end = c.high;
        ASSERT_TRUE(FrameAnchorPoints(n, Ref, Fus, start, end));
        ASSERT_EQ(n, 3);
        EXPECT_EQ(Ref[0], 0);
        EXPECT_EQ(Fus[0], c.low);
        EXPECT_EQ(Fus[1], c.high);
        const int top = c.high > 255 ? 255 : c.high - c.low;
        EXPECT_EQ(Ref[1], top);
        EXPECT_EQ(Ref[2], top + 50);
        EXPECT_EQ(end, c.high + 50);
        int16_t lut[1024] = {0};
        ToneCurveShape plain;
        BuildToneLUTFromAnchors(n, Ref, Fus, start, plain, lut);
        ASSERT_TRUE(FinishToneLUT(lut, start, end, true));
        EXPECT_EQ(start, c.low);
        const int d = c.high - c.low;
        for (int j = 0; j <= d; ++j) {
            const int want = c.high > 255 ? (j * 255 * 2 + d) / (2 * d) : j;
            ASSERT_NEAR(lut[j], want, 1) << j;
        }
        for (int j = 1; j < 1024; ++j) ASSERT_GE(lut[j], lut[j - 1]) << j;
    }
}

TEST(ToneLUT, FinishingSlopeLimitAndIdentityPrefix) {
    int16_t lut[1024];
    // Entry 0 at 40 with a flat start: the dark slope limit makes entries below 30 fall by one per
    // step, and entry 0 above 0 then gets an identity run in front.
    for (int j = 0; j < 1024; ++j) lut[j] = (int16_t)(j < 10 ? 40 : 40 + j);
    int32_t start = 0;
    ASSERT_TRUE(FinishToneLUT(lut, start, 300, true));
    const int L0 = 40 - 0;  // entry 0 stays 40 (its step to entry 1 is 0)
    EXPECT_EQ(start, -L0);
    for (int j = 0; j < L0; ++j) ASSERT_EQ(lut[j], j);
    EXPECT_EQ(lut[L0], 40);
    for (int j = 1; j < 1024; ++j) ASSERT_GE(lut[j], lut[j - 1]) << j;
    // A LUT whose first 256 entries stay at or below 29 keeps them.
    int16_t low[1024];
    for (int j = 0; j < 1024; ++j) low[j] = (int16_t)(j < 256 ? (j % 2) * 20 : 100);
    int32_t s2 = 0;
    ASSERT_TRUE(FinishToneLUT(low, s2, 600, false));
    for (int j = 1; j < 256; ++j) ASSERT_EQ(low[j], (j % 2) * 20);
    // Ranges that do not fit are refused.
    int32_t s3 = 0;
    EXPECT_FALSE(FinishToneLUT(low, s3, 1024, true));
    EXPECT_FALSE(FinishToneLUT(low, s3, 1, true));
}

TEST(ToneLUT, SegmentsOutsideTheTableAreSkipped) {
    int32_t Ref[kMaxFramedAnchors] = {0, 100, 2000}, Fus[kMaxFramedAnchors] = {-500, 100, 2000};
    int16_t lut[1024];
    for (auto& v : lut) v = -7;
    ToneCurveShape plain;
    BuildToneLUTFromAnchors(3, Ref, Fus, 0, plain, lut);  // writes only entries 0..1023
    EXPECT_NE(lut[0], -7);
    EXPECT_NE(lut[1023], -7);
    int32_t n = kMaxFramedAnchors - 2, end = 10;
    EXPECT_FALSE(FrameAnchorPoints(n, Ref, Fus, 0, end));
}

TEST(SatBoostTable, NodesAndNeutral) {
    int32_t nodes[17];
    for (int k = 0; k < 17; ++k) nodes[k] = 256 + 16 * k;
    int16_t t[256];
    BuildSatBoostTable(nodes, false, t);
    for (int z = 0; z < 256; ++z) ASSERT_EQ(t[z], 256 + z);
    BuildSatBoostTable(nodes, true, t);
    for (int z = 0; z < 256; ++z) ASSERT_EQ(t[z], 256);
}

TEST(ContrastGamma, NodesAndThresholds) {
    const int Lm = -32, Lmax = 287, nb = Lmax - Lm + 1;
    int32_t flat[9], gl[9], gh[9];
    for (int k = 0; k < 9; ++k) {
        flat[k] = 100;
        gl[k] = 50 + 10 * k;
        gh[k] = 100 + 20 * k;
    }
    std::vector<int32_t> h(nb, 0);
    for (int i = 0; i < nb; ++i) h[i] = 50;
    float lo, hi;
    ContrastGammaFromHist(h.data(), Lm, Lmax, flat, flat, &lo, &hi);
    EXPECT_EQ(lo, 1.0f);
    EXPECT_EQ(hi, 1.0f);
    // Too few dark samples: low gamma 1. Bright mean above 255: the last node.
    std::vector<int32_t> b(nb, 0);
    b[10] = 500;
    b[nb - 1] = 5000;  // level 287
    ContrastGammaFromHist(b.data(), Lm, Lmax, gl, gh, &lo, &hi);
    EXPECT_EQ(lo, 1.0f);
    EXPECT_FLOAT_EQ(hi, 2.6f);
    // Dark mean at level 64 (node 4 exactly): 0.9; bright at 192 (node 4): 1.8; not paired
    // (one below 1, one above).
    std::vector<int32_t> c(nb, 0);
    c[64 - Lm] = 3000;
    c[192 - Lm] = 3000;
    ContrastGammaFromHist(c.data(), Lm, Lmax, gl, gh, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 0.9f);
    EXPECT_FLOAT_EQ(hi, 1.8f);
    // Both above 1: the smaller becomes the reciprocal of the larger.
    int32_t gl2[9];
    for (int k = 0; k < 9; ++k) gl2[k] = 120;
    ContrastGammaFromHist(c.data(), Lm, Lmax, gl2, gh, &lo, &hi);
    EXPECT_FLOAT_EQ(hi, 1.8f);
    EXPECT_FLOAT_EQ(lo, 1.0f / 1.8f);
}

}  // namespace
