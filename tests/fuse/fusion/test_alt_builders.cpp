// Alternative weight builders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuse/fusion/AltWeightBuilders.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/fusion/FusionDump.h"
#include "fuse/fusion/MaskFit.h"
#include "fusion_test_util.h"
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

// With the debug switch the 16-bit builder writes each exposure's level-0 weights and each halved
// level's weights as 8-bit images, weight x 255 / 128 with the remainder carried along the raster
// from row to row (a weight of 128 gives 255; 64 alternates 127, 128).
TEST(AltBuilders, LegacyPyramidDumpsScaledWeights) {
    CGaussianPyramid2 k;
    for (int dump = 0; dump < 2; ++dump) {
        AltWeightParams p;
        p.dev.weights.bDebugDumpEnable = dump;
        CRGBYUVImage in[3];
        for (int e = 0; e < 3; ++e) Uniform(&in[e], 9, 6, 90, (uint8_t)(100 + 20 * e), 10);
        CMultiChannelImage wp16[16];
        int levels = -1;
        std::vector<std::vector<int>> read[3];
        const std::vector<std::string> files = FilesWrittenBy([&] {
            xlqtest::StdoutCapture capture;
            ASSERT_TRUE(BuildWeightPyramidLegacy(&k, p, in, wp16, 3, 1, &levels));
            for (int e = 0; e < 3; ++e)
                for (const std::string& name : {"WeightDump/WeightInit_" + std::to_string(e) + "_opt.bmp",
                                               "WeightDump/Weight_" + std::to_string(e) + "_lvl2_opt.bmp"}) {
                    CGrayImage g;
                    read[e].push_back(g.LoadGrayBMP(name.c_str()) ? Samples(g) : std::vector<int>{});
                }
        });
        ASSERT_EQ(levels, 3);
        if (dump == 0) {
            EXPECT_TRUE(files.empty());
            continue;
        }
        std::vector<std::string> want;
        for (int e = 0; e < 3; ++e) {
            want.push_back("WeightDump/WeightInit_" + std::to_string(e) + "_opt.bmp");
            for (int l = 1; l <= 2; ++l)
                want.push_back("WeightDump/Weight_" + std::to_string(e) + "_lvl" + std::to_string(l) + "_opt.bmp");
        }
        std::sort(want.begin(), want.end());
        EXPECT_EQ(files, want);
        for (int e = 0; e < 3; ++e) {
            const CMultiChannelImage* levelOf[2] = {&wp16[0], &wp16[2]};
            for (int i = 0; i < 2; ++i) {
                const CMultiChannelImage& w = *levelOf[i];
                std::vector<int> scaled;
                int acc = 0;
                for (int y = 0; y < w.m_nHeight; ++y)
                    for (int x = 0; x < w.m_nWidth; ++x) {
                        acc += w.GetRow(y)[x * 3 + e] * 255;
                        scaled.push_back(std::min(255, acc / 128));
                        acc %= 128;
                    }
                EXPECT_EQ(read[e][i], scaled) << "exposure " << e << " level " << 2 * i;
            }
        }
    }
    // The carried remainder by hand: weights 128 and 64.
    CMultiChannelImage w;
    FillShort(&w, 4, 1, 2, [](int, int, int c) { return c == 0 ? 128 : 64; });
    const std::vector<std::string> files = FilesWrittenBy([&] {
        fusiondump::ScaledShortChannels(w, 128, 255, "WeightDump/W_%d.bmp", 0);
        CGrayImage g0, g1;
        ASSERT_TRUE(g0.LoadGrayBMP("WeightDump/W_0_opt.bmp"));
        ASSERT_TRUE(g1.LoadGrayBMP("WeightDump/W_1_opt.bmp"));
        EXPECT_EQ(Samples(g0), (std::vector<int>{255, 255, 255, 255}));
        EXPECT_EQ(Samples(g1), (std::vector<int>{127, 128, 127, 128}));
    });
    EXPECT_EQ(files.size(), 2u);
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
    // The paste levels are read only with the label flag set: without it any S builds the same
    // weights, with it an S outside the pyramid's levels is refused.
    for (int S : {-1, 16, 1000}) {
        SCOPED_TRACE(S);
        total = -9;
        ASSERT_TRUE(BuildWeightThreeCurve(&k, p, Y, wp, 2, 2, 1, &ref, T, S, S + 3, false, nullptr, false, 0, &total,
                                          &skin, &portrait));
        int32_t w[2] = {10, 40};
        uint8_t want[2];
        ASSERT_TRUE(NormalizeExposureWeights(p.dev.weights, w, want, 2, 1));
        EXPECT_EQ(wp[0].GetRow(7)[2 * 9], want[0]);
        EXPECT_EQ(wp[0].GetRow(7)[2 * 9 + 1], want[1]);
        EXPECT_EQ(total, 3);
        xlqtest::StdoutCapture capture;
        EXPECT_FALSE(BuildWeightThreeCurve(&k, p, Y, wp, 2, 2, 1, &ref, T, S, S, true, &label, false, 0, &total, &skin,
                                           &portrait));
        EXPECT_NE(capture.Take().find("refused"), std::string::npos);
    }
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

// The ghost level may be any level the pyramid holds, the last one (15) included; a level above it
// is clamped to 15 with a log line. Two exposures, reference 0, tables by hand: row 0 rising
// (1 + v / 2), row 1 falling (128 - v / 2), both left as they are by the re-flattening (row 0's
// first peak is at 254 and only 255 follows it, row 1's is its first entry). nTopLevel 0: no level
// is too small, so the levels up to 15 are built and the total is 15.
// - Level 0 from 16-bit Y 160 (entry 40): (21, 108), S 129, w1 = (108 x 128 + 64) / 129 = 107 >= 80:
//   exposure 1 takes the pixel, (0, 128); every halving of a constant map keeps it.
// - Level L from 8-bit Y 240: (121, 8), S 129, w0 = (121 x 128 + 64) / 129 = 120 >= 80: (128, 0).
// Level L itself is replaced by the halving of level L - 1, so level 15 holds the level-L weights
// halved once for L = 14, and the level-0 weights for L = 15 (and 16, clamped).
TEST(AltBuilders, GhostLevelUpToTheLastLevelHeld) {
    struct Case {
        int L;
        int want15[2];
        bool clamped;
    } cases[] = {{14, {128, 0}, false}, {15, {0, 128}, false}, {16, {0, 128}, true}};
    CGaussianPyramid2 k;
    AltWeightParams p;
    p.nTopLevel = 0;
    int32_t lut[8][256];
    for (int v = 0; v < 256; ++v) {
        lut[0][v] = 1 + v / 2;
        lut[1][v] = 128 - v / 2;
    }
    CMultiChannelImage Y0[2];
    CGrayImage YL[2];
    for (int e = 0; e < 2; ++e) {
        FillShort(&Y0[e], 8, 8, 1, [](int, int, int) { return 160; });
        Gray(&YL[e], 2, 2, 240);
    }
    for (const Case& c : cases) {
        CBasicImageArray<unsigned char> wp8[16];
        int ref = -1, total = -1;
        xlqtest::StdoutCapture capture;
        ASSERT_TRUE(BuildWeightGhostLevel(&k, p, Y0, YL, wp8, 2, 2, 0, &ref, lut, c.L, true, nullptr, nullptr, 0,
                                          false, 0, &total, nullptr, nullptr))
            << c.L;
        EXPECT_EQ(capture.Take().find("clamped to 15") != std::string::npos, c.clamped) << c.L;
        EXPECT_EQ(total, 15) << c.L;
        EXPECT_EQ(ref, 1) << c.L;  // reference 0 and exposure 1 holds every level-0 weight
        for (int l = 0; l < 16; ++l) {
            const auto& m = wp8[l];
            ASSERT_NE(m.m_pData, nullptr) << "L " << c.L << " level " << l;
            for (int y = 0; y < m.m_nHeight; ++y)
                for (int x = 0; x < m.m_nWidth; ++x)
                    for (int e = 0; e < 2; ++e)
                        ASSERT_EQ(m.GetRow(y)[2 * x + e], l == 15 ? c.want15[e] : 128 * e)
                            << "L " << c.L << " level " << l << " exposure " << e;
        }
    }
}
