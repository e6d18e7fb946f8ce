// Alternative weight builders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fuse/fusion/AltWeightBuilders.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/fusion/MaskFit.h"
#include "tests/CaptureGuard.h"

namespace {

void Uniform(CRGBYUVImage* img, int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    ASSERT_TRUE(img->Allocate(w, h, 3));
    for (int i = 0; i < w * h; ++i) {
        img->m_pData[3 * i] = b;
        img->m_pData[3 * i + 1] = g;
        img->m_pData[3 * i + 2] = r;
    }
}

void Gray(CGrayImage* g, int w, int h, uint8_t v) {
    ASSERT_TRUE(g->Allocate(w, h, 1));
    memset(g->m_pData, v, (size_t)w * h);
}

}  // namespace

TEST(AltBuilders, LegacyPyramidGeometryAndTotals) {
    CGaussianPyramid2 k;
    AltWeightParams p;
    CRGBYUVImage in[3];
    for (int e = 0; e < 3; ++e) Uniform(&in[e], 9, 6, 90, (uint8_t)(100 + 20 * e), 10);
    CMultiChannelImage wp16[16];
    int levels = -1;
    ASSERT_TRUE(BuildWeightPyramidLegacy(&k, p, in, wp16, 3, 1, &levels));
    EXPECT_EQ(levels, 3);
    EXPECT_EQ(wp16[1].m_nWidth, 5);
    EXPECT_EQ(wp16[1].m_nHeight, 3);
    EXPECT_EQ(wp16[2].m_nWidth, 3);
    EXPECT_EQ(wp16[2].m_nHeight, 2);
    // Largest channels 100, 120, 140 with reference 1 give the legacy normalisation of their weights.
    int16_t want[3];
    const int32_t v[3] = {100, 120, 140};
    ASSERT_TRUE(PixelExposureWeightsLegacy(p.dev, v, want, 3, 1));
    for (int c = 0; c < 3; ++c) EXPECT_EQ(wp16[0].GetRow(2)[3 * 4 + c], want[c]);
    CBasicImageArray<unsigned char> wp8[16];
    ASSERT_TRUE(BuildWeightSmoothedLegacy(&k, p, in, wp8, 3, 1, &levels));
    EXPECT_EQ(levels, 3);
    EXPECT_EQ(wp8[2].m_nWidth, 3);
    CRGBYUVImage tiny[2];
    for (int e = 0; e < 2; ++e) Uniform(&tiny[e], 2, 2, 50, 60, 70);
    ASSERT_TRUE(BuildWeightPyramidLegacy(&k, p, tiny, wp16, 2, 0, &levels));
    EXPECT_EQ(levels, 1);
    ASSERT_TRUE(BuildWeightSmoothedLegacy(&k, p, tiny, wp8, 2, 0, &levels));
    EXPECT_EQ(levels, 1);
    EXPECT_FALSE(BuildWeightSmoothedLegacy(&k, p, tiny, wp8, 9, 0, &levels));
}

TEST(AltBuilders, SmoothedBuilderUsesEveryExposureTable) {
    CGaussianPyramid2 k;
    AltWeightParams p;
    CRGBYUVImage in[4];
    const uint8_t maxc[4] = {100, 120, 200, 140};
    for (int e = 0; e < 4; ++e) Uniform(&in[e], 8, 8, 10, maxc[e], 20);
    CBasicImageArray<unsigned char> wp[16];
    int levels;
    ASSERT_TRUE(BuildWeightSmoothedLegacy(&k, p, in, wp, 4, 1, &levels));
    int32_t w[4];
    uint8_t table[4];
    const int32_t vs[4] = {100, 120, 200, 140};
    ASSERT_TRUE(ExposureWeightsFromBrightness(p.dev, vs, table, 4, 1));
    for (int e = 0; e < 4; ++e) w[e] = table[e];
    uint8_t want[4];
    ASSERT_TRUE(NormalizeExposureWeights(p.dev.weights, w, want, 4, 1));
    for (int c = 0; c < 4; ++c) EXPECT_EQ(wp[0].GetRow(3)[4 * 3 + c], want[c]) << c;
    // With three exposures at 100, 120, 200 the table weights are 95, 128, 25.
    const int32_t v3[3] = {100, 120, 200};
    ASSERT_TRUE(ExposureWeightsFromBrightness(p.dev, v3, table, 3, 1));
    EXPECT_EQ(table[0], 95);
    EXPECT_EQ(table[1], 128);
    EXPECT_EQ(table[2], 25);
}

TEST(AltBuilders, ThreeCurveRulesTotalsAndPaste) {
    CGaussianPyramid2 k;
    AltWeightParams p;
    int32_t T[3][256];
    for (int v = 0; v < 256; ++v) {
        T[0][v] = 10;
        T[1][v] = 40;
        T[2][v] = 20;
    }
    CGrayImage Y[2], skin, portrait;
    Gray(&Y[0], 16, 16, 50);
    Gray(&Y[1], 16, 16, 150);
    CBasicImageArray<unsigned char> wp[16];
    int ref = -1, total = -9;
    // n = 2, r = 0: weights (max(T0, T1), T2) = (40, 20); r = 1: (T0, max(T1, T2)) = (10, 40).
    const int refs[2] = {0, 1};
    const int32_t in0[2][2] = {{40, 20}, {10, 40}};
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(BuildWeightThreeCurve(&k, p, Y, wp, 2, 2, refs[i], &ref, T, 0, -1, false, nullptr, false, 0,
                                          &total, &skin, &portrait));
        int32_t w[2] = {in0[i][0], in0[i][1]};
        uint8_t want[2];
        ASSERT_TRUE(NormalizeExposureWeights(p.dev.weights, w, want, 2, refs[i]));
        EXPECT_EQ(wp[0].m_pData[0], want[0]);
        EXPECT_EQ(wp[0].m_pData[1], want[1]);
        EXPECT_EQ(skin.m_nWidth, 16);  // masks reset to zeros
    }
    EXPECT_EQ(total, 3);  // levels of 16, 8, 4, 2, 1: the first below 2 is level 4
    EXPECT_EQ(ref, 1);
    CGrayImage small[2];
    Gray(&small[0], 1, 1, 9);
    Gray(&small[1], 1, 1, 9);
    ASSERT_TRUE(BuildWeightThreeCurve(&k, p, small, wp, 2, 2, 0, &ref, T, 0, -1, false, nullptr, false, 0, &total,
                                      &skin, &portrait));
    EXPECT_EQ(total, -1);
    // Labels at level 2 pasted into levels 1 and 0 (and level 2 itself, with E = 2).
    CGrayImage label;
    Gray(&label, 4, 4, 0);
    label.GetRow(1)[1] = 2;
    ASSERT_TRUE(BuildWeightThreeCurve(&k, p, Y, wp, 2, 2, 0, &ref, T, 2, 2, true, &label, false, 0, &total, &skin,
                                      &portrait));
    EXPECT_EQ(wp[0].GetRow(5)[2 * 5], 1);
    EXPECT_EQ(wp[0].GetRow(5)[2 * 5 + 1], 128);
    EXPECT_EQ(wp[2].GetRow(1)[3], 128);
    EXPECT_FALSE(BuildWeightThreeCurve(&k, p, Y, wp, 3, 2, 0, &ref, T, 0, -1, false, nullptr, false, 0, &total, &skin,
                                       &portrait));
}

TEST(AltBuilders, PasteGhostLabelWeightsBelowTheLabelLevel) {
    CBasicImageArray<unsigned char> wp[16];
    const int sizes[3] = {16, 8, 4};
    for (int l = 0; l < 3; ++l) {
        ASSERT_TRUE(wp[l].Allocate(sizes[l], sizes[l], 3));
        memset(wp[l].m_pData, 40, (size_t)sizes[l] * sizes[l] * 3);
    }
    CGrayImage label;
    Gray(&label, 4, 4, 0);
    label.GetRow(0)[0] = 2;
    ASSERT_TRUE(PasteGhostLabelWeights(label, wp, 2, 1, 128));
    for (int l = 0; l < 2; ++l) {
        const uint8_t* px = wp[l].GetRow(0);
        EXPECT_EQ(px[0], 1);
        EXPECT_EQ(px[1], 128);
        EXPECT_EQ(px[2], 1);
    }
    EXPECT_EQ(wp[2].GetRow(0)[1], 40);  // level S itself untouched
    EXPECT_EQ(wp[0].GetRow(8)[8 * 3], 40);
    CGrayImage wide;
    Gray(&wide, 8, 8, 0);  // level 2 is 4 wide: 4 <= 8 / 2
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(PasteGhostLabelWeights(wide, wp, 2, 1, 128));
    EXPECT_NE(capture1.Take().find("Size Error. Check Level"), std::string::npos);
}

TEST(AltBuilders, GhostLevelBuilder) {
    CGaussianPyramid2 k;
    AltWeightParams p;
    ExposureWeightParams wp;
    int32_t lut[8][256];
    ASSERT_TRUE(BuildWeightLUT(wp, 2, 0, lut));
    CMultiChannelImage Y0[2];
    CGrayImage YL[2], label, lw[2];
    for (int e = 0; e < 2; ++e) {
        ASSERT_TRUE(Y0[e].Allocate(32, 32, 1));
        for (int i = 0; i < 32 * 32; ++i) Y0[e].m_pData[i] = (int16_t)((i * 7 + 300 * e) % 1100);  // up to 1099
        Gray(&YL[e], 8, 8, (uint8_t)(90 + 60 * e));
        Gray(&lw[e], 8, 8, 0);
    }
    Gray(&label, 8, 8, 0);
    label.GetRow(2)[3] = 2;
    lw[0].GetRow(2)[3] = 128;  // the label weights choose exposure 0 below the ghost level
    CBasicImageArray<unsigned char> wp8[16];
    int ref = -1, total = -1;
    ASSERT_TRUE(BuildWeightGhostLevel(&k, p, Y0, YL, wp8, 2, 2, 0, &ref, lut, 2, false, nullptr, nullptr, 2, false,
                                      0, &total, nullptr, nullptr));
    EXPECT_EQ(total, 5);  // 32, 16, 8, 4, 2, 1: level 5 is the first below 2
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) ASSERT_EQ(wp8[0].GetRow(y)[2 * x] + wp8[0].GetRow(y)[2 * x + 1], 128);
    p.nGhostRefBoostRate = 100;
    ASSERT_TRUE(BuildWeightGhostLevel(&k, p, Y0, YL, wp8, 2, 2, 0, &ref, lut, 2, true, &label, lw, 2, false, 0,
                                      &total, nullptr, nullptr));
    // Level L itself is replaced by the halving of level L - 1; the levels below are re-decided.
    for (int l = 0; l < 2; ++l) {
        const int s = 1 << (2 - l);
        const uint8_t* px = wp8[l].GetRow(2 * s) + 2 * (3 * s);
        EXPECT_EQ(px[0], 128) << l;  // finer levels: re-decided by the label weights
        EXPECT_EQ(px[1], 1) << l;
    }
    EXPECT_FALSE(BuildWeightGhostLevel(&k, p, Y0, YL, wp8, 2, 3, 0, &ref, lut, 2, false, nullptr, nullptr, 2, false,
                                       0, &total, nullptr, nullptr));
}
