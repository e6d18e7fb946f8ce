// Weight rules and level searches on inputs chosen so that each rule changes the result: rounding
// of the label-weight blend, its tie between exposures, the dominant-exposure tie, the pyramid stop
// at equality, the floor of the strongest weight, the rounding of the two-exposure rule, the skin
// rule, the level thresholds, the smoothing rounding and the dark-peak tie.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fuse/fusion/BuildWeight.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/fusion/HistLevel.h"

namespace mut_fusion_checks {

void MutAFill(CGrayImage* g, int w, int h, uint8_t v) {
    ASSERT_TRUE(g->Allocate(w, h, 1));
    memset(g->m_pData, v, (size_t)w * h);
}

// Two exposures, a wm x hm weight level (8 x 8 unless given) and the ghost level of half its size
// above it (G = 1), flat lumas and flat table rows, so that every pixel's weights before the label
// blend are the table values.
struct MutABurst {
    CGrayImage WeightLevelY[2], GhostLevelY[2], GhostLabel, LabelWeight[2], Skin;
    int32_t lut[8][256];
    CBasicImageArray<unsigned char> WP[16];
    MutABurst(int32_t w0, int32_t w1, int wm = 8, int hm = 8, uint8_t luma = 100) {
        for (int i = 0; i < 256; ++i) {
            lut[0][i] = w0;
            lut[1][i] = w1;
        }
        for (int e = 0; e < 2; ++e) {
            MutAFill(&WeightLevelY[e], wm, hm, luma);
            MutAFill(&GhostLevelY[e], wm / 2, hm / 2, luma);
            MutAFill(&LabelWeight[e], wm / 2, hm / 2, 0);
        }
        MutAFill(&GhostLabel, wm / 2, hm / 2, 0);
        MutAFill(&Skin, wm, hm, 0);
    }
    BuildWeightInputs In() {
        BuildWeightInputs in;
        in.WeightLevelY = WeightLevelY;
        in.GhostLevelY = GhostLevelY;
        in.ExposureWeightLUT = lut;
        in.GhostLabel = &GhostLabel;
        in.LabelWeight = LabelWeight;
        in.SkinMask = &Skin;
        return in;
    }
};

BuildWeightParams MutARawParams() {
    BuildWeightParams p;
    p.weights.bNormalizeWeightEnable = 0;  // the weights are the table values as they stand
    p.nGhostBoxFilterSmoothSize = 0;       // label weights used as given
    p.nTopLevel = 2;
    return p;
}

}  // namespace mut_fusion_checks

// Label weight v of each exposure acts with d = min(v, 256 - v); the exposure with the largest d
// (lowest index on ties) takes w = (w (128 - d) + 128 d + 64) / 128, every other one
// (w (128 - d) + 64) / 128. Before the blend every level-0 pixel holds (95, 33).
TEST(MutAWeightRules, LabelWeightBlendRoundsAndBreaksTiesTowardsTheLowerExposure) {
    using namespace mut_fusion_checks;
    struct Case {
        int v0, v1;
        int w0, w1;  // worked by hand
    } cases[] = {
        {0, 0, 95, 33},      // no label weight: unchanged
        {40, 0, 105, 23},    // (95*88 + 5120 + 64) / 128 = 105, (33*88 + 64) / 128 = 23
        {40, 216, 105, 23},  // 216 acts as 40: a tie, exposure 0 wins
        {0, 128, 0, 128},    // 128 hands the pixel to exposure 1
        {255, 3, 93, 35},    // d = 1 and 3: exposure 1, (95*125 + 64) / 128 = 93, (33*125 + 384 + 64) / 128 = 35
        {100, 90, 121, 7},   // (95*28 + 12800 + 64) / 128 = 121, (33*28 + 64) / 128 = 7
    };
    MutABurst b(95, 33);
    const int nc = (int)(sizeof(cases) / sizeof(cases[0]));
    for (int c = 0; c < nc; ++c) {
        b.LabelWeight[0].GetRow(c / 4)[c % 4] = (uint8_t)cases[c].v0;
        b.LabelWeight[1].GetRow(c / 4)[c % 4] = (uint8_t)cases[c].v1;
    }
    CGaussianPyramid2 k;
    int dom = -1, top = -1;
    ASSERT_TRUE(BuildWeight(&k, MutARawParams(), b.In(), b.WP, 2, 2, 0, &dom, 0, true, 1, false, 0, &top));
    const auto& L0 = b.WP[0];
    ASSERT_EQ(L0.m_nWidth, 8);
    ASSERT_EQ(L0.m_nHeight, 8);
    for (int c = 0; c < nc; ++c) {
        const int gx = c % 4, gy = c / 4;
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx) {
                const uint8_t* px = L0.GetRow(2 * gy + dy) + 2 * (2 * gx + dx);
                EXPECT_EQ(px[0], cases[c].w0) << "case " << c;
                EXPECT_EQ(px[1], cases[c].w1) << "case " << c;
            }
    }
}

// The dominant exposure is r + 1 only when its ghost-level total is strictly larger; the weight
// pyramid stops after reducing a level whose width or height equals 2^nTopLevel (nTopLevel 2:
// a 4 x 8, 8 x 4 or 4 x 4 ghost level gives levels 1 and 2 only; 8 x 8 goes on to level 3).
TEST(MutAWeightRules, DominantExposureTieAndPyramidStopAtEquality) {
    using namespace mut_fusion_checks;
    struct Case {
        int32_t w0, w1;
        int dominant;
        int wm, hm, top;
    } cases[] = {{64, 64, 0, 8, 8, 2},   {64, 65, 1, 8, 16, 2}, {65, 64, 0, 16, 8, 2},
                 {64, 64, 0, 16, 16, 3}};
    for (const Case& c : cases) {
        MutABurst b(c.w0, c.w1, c.wm, c.hm);
        CGaussianPyramid2 k;
        int dom = -1, top = -1;
        ASSERT_TRUE(BuildWeight(&k, MutARawParams(), b.In(), b.WP, 2, 2, 0, &dom, 0, false, 1, false, 0, &top));
        EXPECT_EQ(dom, c.dominant) << c.w0 << "/" << c.w1;
        EXPECT_EQ(top, c.top) << c.wm << " x " << c.hm;
        EXPECT_EQ(b.WP[2].m_nWidth, c.wm / 4);
    }
}

// Portrait skin rule with a boost rate of 100, above the bright threshold (luma 240 > 230): each
// weight moves towards F (favoured exposure 0) or the floor 1 (the others) by s / 128,
// W = (W (128 - s) + s E) / 128. A skin value of 1 already moves exposure 1 from 33 to
// (33 * 127 + 1) / 128 = 32; 128 gives (128, 1); 0 leaves (95, 33).
TEST(MutAWeightRules, SkinRuleAppliesFromTheSmallestSkinValue) {
    using namespace mut_fusion_checks;
    MutABurst b(95, 33, 8, 8, 240);
    b.Skin.GetRow(0)[0] = 1;
    b.Skin.GetRow(0)[1] = 128;
    BuildWeightParams p = MutARawParams();
    p.nSkinWeightBoostRate = 100;
    CGaussianPyramid2 k;
    int dom = -1, top = -1;
    ASSERT_TRUE(BuildWeight(&k, p, b.In(), b.WP, 2, 2, 0, &dom, 0, false, 1, true, 0, &top));
    const uint8_t* row = b.WP[0].GetRow(0);
    EXPECT_EQ(row[0], 95);
    EXPECT_EQ(row[1], 32);
    EXPECT_EQ(row[2], 128);
    EXPECT_EQ(row[3], 1);
    EXPECT_EQ(row[4], 95);
    EXPECT_EQ(row[5], 33);
}

// Inputs where the floor of the strongest weight and the two-exposure rounding matter (defaults
// T = 80, R = 20; the reference stays below T - R so no transition applies).
TEST(MutAWeightRules, StrongestFloorAndTwoExposureRounding) {
    struct Case {
        std::vector<int32_t> in;
        int r, max2;
        std::vector<int> out;
    } cases[] = {
        // Each normalises to 129 / 3 = 43; O = 86 is capped at 85, so the strongest keeps 43.
        {{1, 1, 1}, 0, 0, {43, 43, 43}},
        // Four of 32: O = 96, capped at 85: the strongest gets 43.
        {{1, 1, 1, 1}, 0, 0, {43, 32, 32, 32}},
        // Normalised (50, 30, 48): a = 0, b = 2, s = 98, (48*128 + 49) / 98 = 63, 128 - 63 = 65.
        {{50, 30, 48}, 1, 1, {65, 0, 63}},
    };
    for (const Case& c : cases) {
        ExposureWeightParams p;
        p.bMax2ExpWeightEnable = c.max2;
        std::vector<int32_t> w = c.in;
        std::vector<uint8_t> out(w.size());
        ASSERT_TRUE(NormalizeExposureWeights(p, w.data(), out.data(), (int)w.size(), c.r));
        for (size_t j = 0; j < out.size(); ++j) EXPECT_EQ(out[j], c.out[j]) << "case " << c.in[0] << " j " << j;
    }
}

// Level searches on histograms where the percentile threshold, the rounding of the smoothing step
// and the tie of the dark peak each change the levels. Bins hold levels -32..287 (bin = level +
// 32); 10000 pixels, thresholds (10000 * 256) >> 16 = 39.
TEST(MutAHistLevels, ThresholdRoundingAndPeakTie) {
    HistLevelParams p;
    ASSERT_EQ(p.BinCount(), 320);
    {
        // 50 pixels at level 10 exceed the threshold of 39: low target 9, high target 201
        // raised to 224; steps of 16 move the levels all the way.
        std::vector<int32_t> h(320, 0);
        h[42] = 50;
        h[232] = 9950;
        HistLevelState s;
        ASSERT_TRUE(FindHistLevelBright(p, &s, h.data(), 10000));
        EXPECT_EQ(s.m_nLowLevel, 9);
        EXPECT_EQ(s.m_nHighLevel, 224);
    }
    {
        // Step 8 towards the odd target 11: (8 * 11 + 8) >> 4 = 6.
        HistLevelParams q;
        q.nLowLevelStep = 8;
        std::vector<int32_t> h(320, 0);
        h[44] = 100;
        h[232] = 9900;
        HistLevelState s;
        ASSERT_TRUE(FindHistLevelBright(q, &s, h.data(), 10000));
        EXPECT_EQ(s.m_nLowLevel, 6);
    }
    {
        // Dark search: the threshold is passed at bin 20; bins 10 and 20 tie at 30, the first one
        // is the peak, so the low target is level -22 (not bin 19's level -13).
        std::vector<int32_t> h(320, 0);
        h[10] = 30;
        h[20] = 30;
        h[232] = 9940;
        HistLevelState s;
        ASSERT_TRUE(FindHistLevelDark(p, &s, h.data(), 10000, false, false, false));
        EXPECT_EQ(s.m_nLowLevel, -22);
        EXPECT_EQ(s.m_nHighLevel, 224);
    }
}
