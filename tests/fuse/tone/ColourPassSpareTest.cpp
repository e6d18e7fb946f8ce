// Spare operations of the colour pass: worked values of the contrast-gamma pick, the nearest
// histogram match, the saturation-boost paste, the reference face range and the free anchor
// refinement.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fuse/tone/ColourPassSpare.h"
#include "ToneTestUtil.h"
#include "tests/CaptureGuard.h"

namespace {

TEST(RefineContrastGamma, PeakLevelsAndInterpolation) {
    ColourPassSpareParams p;
    for (int k = 0; k < 9; ++k) {
        p.nContrastBoostGammaLow[k] = 60 + 10 * k;
        p.nContrastBoostGammaHigh[k] = 200 - 10 * k;
    }
    const int Lm = p.pass.nMinLowLevel, bins = p.pass.nMaxHighLevel - Lm + 1;
    struct {
        const char* name;
        std::vector<std::pair<int, int>> counts;  // (level, count)
        int level;
    } cases[] = {
        {"no counts", {}, 128},
        {"highest level above half the peak", {{40, 100}, {90, 51}, {120, 50}}, 90},
        {"counts at 250 and above are not read", {{60, 100}, {250, 1000}}, 60},
        {"level 249 (last read)", {{249, 10}}, 249},
        {"negative levels limited to 0", {{-20, 10}}, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> hist(bins, 0);
        for (auto& lc : c.counts) hist[lc.first - Lm] = lc.second;
        int32_t level = -1;
        float g[2];
        xlqtest::StdoutCapture capture1;
        ASSERT_TRUE(RefineContrastGamma(p, hist.data(), bins, level, g));
        const std::string out = capture1.Take();
        EXPECT_NE(out.find("Contrast Gamma Refined "), std::string::npos);
        EXPECT_EQ(level, c.level);
        if (c.counts.empty()) {
            EXPECT_EQ(g[0], 1.0f);
            EXPECT_EQ(g[1], 1.0f);
            continue;
        }
        const int k = level / 32, r = level - 32 * k;
        const double lo = (p.nContrastBoostGammaLow[k] * (32 - r) + p.nContrastBoostGammaLow[k + 1] * r) / 3200.0;
        const double hi = (p.nContrastBoostGammaHigh[k] * (32 - r) + p.nContrastBoostGammaHigh[k + 1] * r) / 3200.0;
        EXPECT_NEAR(g[0], lo, 1e-6);
        EXPECT_NEAR(g[1], hi, 1e-6);
    }
    // A histogram shorter than the search range is read only as far as it goes.
    std::vector<int32_t> shortHist(10, 0);
    shortHist[9] = 5;
    int32_t level = 0;
    float g[2];
    xlqtest::StdoutCapture capture2;
    ASSERT_TRUE(RefineContrastGamma(p, shortHist.data(), 10, level, g));
    capture2.Take();
    EXPECT_EQ(level, 0);  // -32 + 9 limited to 0
}

TEST(MatchHistAccNearest, RunsEndAtTheNearestEntryLowestOnTies) {
    struct {
        const char* name;
        float offset;
        int firstEnd;  // a(0)
    } cases[] = {{"nearest 4j + 2", 1.6f, 2}, {"tie between 4j + 1 and 4j + 2 takes the lower", 1.5f, 1}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> src(1024), tgt(256);
        for (int i = 0; i < 1024; ++i) src[i] = (float)i;
        for (int j = 0; j < 256; ++j) tgt[j] = 4.0f * (float)j + c.offset;
        std::vector<int32_t> out(1024, -1);
        ASSERT_TRUE(MatchHistAccNearest(src.data(), tgt.data(), out.data()));
        for (int i = 0; i < 1024; ++i) {
            // Run of j ends at a(j) = 4j + firstEnd; entries above a(255) keep -1.
            const int expect = i > 4 * 255 + c.firstEnd ? -1 : (i <= c.firstEnd ? 0 : (i - c.firstEnd + 3) / 4);
            ASSERT_EQ(out[i], expect) << i;
        }
    }
}

void PlaneS(CMultiChannelImage& m, int w, int h, int dim, short v) {
    ASSERT_TRUE(m.Allocate(w, h, dim));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * dim; ++x) m.GetRow(y)[x] = v;
}

TEST(PasteUVSatuBoost, GainCasesAndDefaultIdentity) {
    struct {
        const char* name;
        int weight;  // every node
        short a, h;
        int expect;
    } cases[] = {
        {"default gain: a + h", 256, 200, 5, 205},
        {"127 with gain 256", 256, 127, 0, 127},
        {"127 with gain 0", 0, 127, 0, 128},
        {"200 with gain 128 rounds", 128, 200, 0, 164},  // (72*128 + 128) / 256 = 36
        {"50 with gain 128", 128, 50, -3, 86},           // (-78*128 - 128) / 256 = -39, + 125
        {"neutral stays", 0, 128, 7, 135},
        {"clamped", 512, 250, 0, 255},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ColourPassSpareParams p;
        for (int k = 0; k < 17; ++k) p.nSatuBoostWeight[k] = c.weight;
        CGrayImage luma, half[8];
        ASSERT_TRUE(luma.Allocate(9, 5, 1));
        memset(luma.m_pData, 250, 45);
        ASSERT_TRUE(half[3].Allocate(9, 5, 1));
        memset(half[3].m_pData, 77, 45);
        CMultiChannelImage lhf, clf, chf;
        PlaneS(lhf, 9, 5, 1, 10);
        PlaneS(clf, 9, 5, 2, c.a);
        PlaneS(chf, 9, 5, 2, c.h);
        CRGBYUVImage out;
        ASSERT_TRUE(PasteUVSatuBoost(p, luma, lhf, clf, chf, half, out, 3));
        EXPECT_EQ(out.GetRow(4)[3 * 8], 255);  // 250 + 10 clamped
        EXPECT_EQ(out.GetRow(2)[3 * 4 + 1], c.expect);
        EXPECT_EQ(out.GetRow(2)[3 * 4 + 2], c.expect);
        // A reference outside the exposures or a chroma image narrower than the luma is refused.
        CRGBYUVImage none;
        EXPECT_FALSE(PasteUVSatuBoost(p, luma, lhf, clf, chf, half, none, 8));
        CMultiChannelImage narrow;
        PlaneS(narrow, 8, 5, 2, 0);
        EXPECT_FALSE(PasteUVSatuBoost(p, luma, lhf, narrow, chf, half, none, 3));
        EXPECT_EQ(none.m_pData, nullptr);
    }
}

TEST(RefFaceIntensity, CutsUnderTheMaskAndClippedRectangle) {
    CGrayImage img, mask;
    ASSERT_TRUE(img.Allocate(30, 20, 1));
    ASSERT_TRUE(mask.Allocate(12, 12, 1));
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 30; ++x) img.GetRow(y)[x] = (uint8_t)(100 + x);
    memset(mask.m_pData, 255, 144);
    for (int y = 0; y < 12; ++y) mask.GetRow(y)[0] = 0;  // first column of the rectangle left out
    ColourPassParams p;
    // Rectangle 20..40 x 5..15 clipped to the picture (29) and the mask (20 + 11 = 31): columns
    // 21..29 counted (9 levels 121..129, 11 rows each).
    const int32_t rect[4] = {20, 5, 40, 15};
    int32_t F[2] = {0, 0};
    xlqtest::StdoutCapture capture3;
    ASSERT_TRUE(RefFaceIntensity(p, img, rect, mask, F));
    const std::string out = capture3.Take();
    // 99 pixels, 10 % is 9: low = first level past 9 counts (121: 11), high likewise from the top.
    EXPECT_EQ(F[0], 121);
    EXPECT_EQ(F[1], 129);
    EXPECT_NE(out.find("Ref Face Intensity = [121,129]\n"), std::string::npos);
    // The range found for a rectangle, starting from the fallbacks (3, 4).
    auto range = [&](const CGrayImage& im, const int32_t r[4], const CGrayImage& mk) {
        std::vector<int32_t> K = {3, 4};
        xlqtest::StdoutCapture capture;
        EXPECT_TRUE(RefFaceIntensity(p, im, r, mk, K.data()));
        capture.Take();
        return K;
    };
    // A rectangle outside the picture counts nothing and keeps the fallbacks.
    const int32_t outside[4] = {50, 50, 60, 60};
    EXPECT_EQ(range(img, outside, mask), std::vector<int32_t>({3, 4}));
    // Rows below the picture read its last row again. Picture 5 x 4 with level 50 + 10 y,
    // rectangle rows 1..6: levels 60 and 70 five times each, 80 twenty times (rows 3..6). With a
    // 50 % low cut of 30 pixels (15) the low walk passes 15 at 80; high cut 3: 80.
    CGrayImage img2, mask2;
    ASSERT_TRUE(img2.Allocate(5, 4, 1));
    for (int y = 0; y < 4; ++y) memset(img2.GetRow(y), 50 + 10 * y, 5);
    ASSERT_TRUE(mask2.Allocate(5, 6, 1));
    for (int y = 0; y < 6; ++y) memset(mask2.GetRow(y), 255, 5);
    p.nFaceHistDropLowLightRate = 50;
    const int32_t below[4] = {0, 1, 4, 6};
    EXPECT_EQ(range(img2, below, mask2), std::vector<int32_t>({80, 80}));
}

TEST(RefineAnchorPointsFree, SteepEndSegmentHeldToTheSlopeLimit) {
    ColourPassParams p;
    p.nAnchorPointSlopeThres[0] = 50;
    p.nAnchorPointSlopeThres[1] = 200;
    int32_t Ref[8] = {100, 200}, Fus[8] = {50, 60};
    ASSERT_TRUE(RefineAnchorPointsFree(p, 2, Ref, Fus, 0));
    EXPECT_EQ(Ref[0], 100);
    EXPECT_EQ(Ref[1], 200);
    EXPECT_EQ(Fus[0], 50);
    EXPECT_EQ(Fus[1], 100);  // slope 200 / 100 = 2, the upper limit
}

}  // namespace
