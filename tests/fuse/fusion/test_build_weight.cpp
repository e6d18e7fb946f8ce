// Weight maps, weight pyramid and mask fitting.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>

#include "fuse/fusion/BuildWeight.h"
#include "fuse/fusion/MaskFit.h"
#include "fusion_test_util.h"

namespace {

void RandomGray(CGrayImage* g, int w, int h, uint32_t seed, int lo = 0, int hi = 255) {
    ASSERT_TRUE(g->Allocate(w, h, 1));
    std::mt19937 rng(seed);
    for (int i = 0; i < w * h; ++i) g->m_pData[i] = (uint8_t)(lo + (int)(rng() % (uint32_t)(hi - lo + 1)));
}

void Fill(CGrayImage* g, int w, int h, uint8_t v) {
    ASSERT_TRUE(g->Allocate(w, h, 1));
    memset(g->m_pData, v, (size_t)w * h);
}

// A burst of n exposures: weight level 0 at wm x hm, ghost level 2 at a quarter of it.
struct Burst {
    CGrayImage WeightLevelY[8], GhostLevelY[8], GhostLabel, LabelWeight[8], Skin;
    int32_t lut[8][256];
    CBasicImageArray<unsigned char> WP[16];
    Burst(int n, int wm, int hm, uint32_t seed) {
        ExposureWeightParams p;
        BuildWeightLUT(p, n, n / 2, lut);
        for (int e = 0; e < n; ++e) {
            RandomGray(&WeightLevelY[e], wm, hm, seed + e, 20 * e, 120 + 40 * e);
            RandomGray(&GhostLevelY[e], (wm + 3) / 4, (hm + 3) / 4, seed + 10 + e, 20 * e, 120 + 40 * e);
        }
        Fill(&GhostLabel, (wm + 3) / 4, (hm + 3) / 4, 0);
    }
    BuildWeightInputs In(bool withLabelWeight) {
        BuildWeightInputs in;
        in.WeightLevelY = WeightLevelY;
        in.GhostLevelY = GhostLevelY;
        in.ExposureWeightLUT = lut;
        in.GhostLabel = &GhostLabel;
        in.LabelWeight = withLabelWeight ? LabelWeight : nullptr;
        in.SkinMask = &Skin;
        return in;
    }
};

template <typename T>
bool Same(const CBasicImageArray<T>& a, const CBasicImageArray<T>& b) {
    if (a.m_nWidth != b.m_nWidth || a.m_nHeight != b.m_nHeight || a.m_nDim != b.m_nDim || a.m_pData == nullptr)
        return false;
    for (int y = 0; y < a.m_nHeight; ++y)
        if (memcmp(a.GetRow(y), b.GetRow(y), (size_t)a.m_nWidth * a.m_nDim) != 0) return false;
    return true;
}

}  // namespace

TEST(BuildWeight, ComputedLevelsSumTo128AndTeamsAgree) {
    CGaussianPyramid2 k;
    BuildWeightParams p;
    Burst b(3, 61, 45, 1);
    int dom = -1, top = -1;
    ASSERT_TRUE(BuildWeight(&k, p, b.In(false), b.WP, 3, 4, 1, &dom, 0, false, 2, false, 1, &top));
    EXPECT_GE(top, 3);
    EXPECT_TRUE(dom == 1 || dom == 2);
    for (int l : {0, 2}) {
        const auto& m = b.WP[l];
        ASSERT_EQ(m.m_nDim, 4);
        for (int y = 0; y < m.m_nHeight; ++y)
            for (int x = 0; x < m.m_nWidth; ++x) {
                const uint8_t* px = m.GetRow(y) + 4 * x;
                ASSERT_EQ(px[0] + px[1] + px[2], 128) << "level " << l << " at " << x << "," << y;
                ASSERT_EQ(px[3], 0);  // channels past n are zero
            }
    }
    EXPECT_EQ(b.WP[0].m_nWidth, 61);
    EXPECT_EQ(b.WP[1].m_nWidth, 31);
    EXPECT_EQ(b.WP[2].m_nWidth, 16);
    EXPECT_EQ(b.WP[top].m_nWidth == 1 || b.WP[top].m_nHeight == 1, true);
    Burst c(3, 61, 45, 1);
    const int old = omp_get_max_threads();
    omp_set_num_threads(1);
    int dom1 = -1, top1 = -1;
    ASSERT_TRUE(BuildWeight(&k, p, c.In(false), c.WP, 3, 4, 1, &dom1, 0, false, 2, false, 1, &top1));
    omp_set_num_threads(old);
    EXPECT_EQ(dom1, dom);
    EXPECT_EQ(top1, top);
    for (int l = 0; l <= top; ++l) EXPECT_TRUE(Same(b.WP[l], c.WP[l])) << l;
}

TEST(BuildWeight, GhostBoostOfOneHundredAndLabelWeightsTakeThePixel) {
    CGaussianPyramid2 k;
    BuildWeightParams p;
    p.nGhostRefBoostRate = 100;
    p.nGhostBoxFilterSmoothSize = 0;
    Burst b(2, 32, 32, 5);
    // Left half of the ghost level: a ghost region taken from exposure 1.
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) b.GhostLabel.GetRow(y)[x] = 2;
    // Label weights (0, 128) on the same region.
    Fill(&b.LabelWeight[0], 8, 8, 0);
    Fill(&b.LabelWeight[1], 8, 8, 0);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) b.LabelWeight[1].GetRow(y)[x] = 128;
    int dom, top;
    ASSERT_TRUE(BuildWeight(&k, p, b.In(true), b.WP, 2, 2, 0, &dom, 0, true, 2, false, 0, &top));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(b.WP[2].GetRow(y)[2 * x], 0);
            EXPECT_EQ(b.WP[2].GetRow(y)[2 * x + 1], 128);
        }
    // Level 0 (recomputed) and level 1: the label weights hand the region to exposure 1.
    for (int l : {0, 1})
        for (int y = 0; y < b.WP[l].m_nHeight; ++y)
            for (int x = 0; x < (l == 0 ? 16 : 8); ++x) {
                EXPECT_EQ(b.WP[l].GetRow(y)[2 * x], 0) << l;
                EXPECT_EQ(b.WP[l].GetRow(y)[2 * x + 1], 128) << l;
            }
}

TEST(BuildWeight, MissingLabelWeightsReadAsZero) {
    CGaussianPyramid2 k;
    BuildWeightParams p;
    p.nGhostHistogramMapTransit[0] = 64;
    p.nGhostHistogramMapTransit[1] = 64;
    Burst a(3, 40, 24, 9), b(3, 40, 24, 9);
    int da, db, ta, tb;
    // Ghosts found but no label-weight images: same as the run without ghost processing.
    ASSERT_TRUE(BuildWeight(&k, p, a.In(false), a.WP, 3, 3, 1, &da, 0, true, 2, false, 1, &ta));
    ASSERT_TRUE(BuildWeight(&k, p, b.In(false), b.WP, 3, 3, 1, &db, 0, false, 2, false, 1, &tb));
    for (int l = 0; l <= ta; ++l) EXPECT_TRUE(Same(a.WP[l], b.WP[l])) << l;
    // With a label but no label weights, the dark adjustment reads v = 0 and gives the chosen
    // exposure its full weight.
    Burst c(3, 40, 24, 9);
    c.GhostLabel.GetRow(0)[0] = 1;
    int dc, tc;
    ASSERT_TRUE(BuildWeight(&k, p, c.In(false), c.WP, 3, 3, 1, &dc, 0, true, 2, false, 1, &tc));
    EXPECT_EQ(c.WP[2].GetRow(0)[0], 128);
}

TEST(BuildWeight, SkinRampWithEqualThresholdsIsAStep) {
    CGaussianPyramid2 k;
    BuildWeightParams p;
    p.nSkinWeightBoostRate = 100;
    p.nSkinWeightBrightnessThresLow = 100;
    p.nSkinWeightBrightnessThresHigh = 100;
    Burst b(2, 16, 16, 3);
    for (int e = 0; e < 2; ++e) {
        for (int x = 0; x < 4; ++x) {
            b.GhostLevelY[e].GetRow(0)[x] = (uint8_t)(98 + x);  // 98, 99, 100, 101
            b.WeightLevelY[e].GetRow(0)[x] = (uint8_t)(98 + x);
        }
    }
    Fill(&b.Skin, 16, 16, 128);
    int dom, top;
    ASSERT_TRUE(BuildWeight(&k, p, b.In(false), b.WP, 2, 2, 0, &dom, 0, false, 2, true, 1, &top));
    // Above Hs (closed interval): the favoured exposure 1 takes the pixel; at or below: table weights.
    EXPECT_EQ(b.WP[2].GetRow(0)[2 * 3 + 1], 128);
    EXPECT_EQ(b.WP[0].GetRow(0)[2 * 3 + 1], 128);
    BuildWeightParams plain;
    Burst c(2, 16, 16, 3);
    for (int e = 0; e < 2; ++e)
        for (int x = 0; x < 4; ++x) {
            c.GhostLevelY[e].GetRow(0)[x] = (uint8_t)(98 + x);
            c.WeightLevelY[e].GetRow(0)[x] = (uint8_t)(98 + x);
        }
    int dc, tc;
    ASSERT_TRUE(BuildWeight(&k, plain, c.In(false), c.WP, 2, 2, 0, &dc, 0, false, 2, false, 1, &tc));
    for (int x = 0; x < 3; ++x) EXPECT_EQ(b.WP[2].GetRow(0)[2 * x], c.WP[2].GetRow(0)[2 * x]) << x;
}

// The skin boost of the favoured exposure 0, with n 3, reference 1, every table weight 128 and
// skin 128 everywhere (portrait on): W0 = (128 x 0 x 10 + 128 x 128 x rate) / 1280 = 128 rate / 10.
// The ghost-label loop limits it to 128; the no-label loop and the level-m portrait loop keep it as
// computed; the level-0 loop applies no boost. Normalisation by hand (T 80, R 20, two kept):
// - W0 128: S 384, each (128 x 128 + 192) / 384 = 43; largest 0, second 1; t 0 (43 <= 60); 43 < 80;
//   two kept: s 86, w1 = (43 x 128 + 43) / 86 = 64, w0 = 64: (64, 64, 0).
// - W0 384 (rate 30): S 640, w0 = (49152 + 320) / 640 = 77, w1 = w2 = (16384 + 320) / 640 = 26; t 0;
//   77 < 80; s 103, w1 = (26 x 128 + 51) / 103 = 32, w0 = 96: (96, 32, 0). A boost cut to 255 first
//   would give S 511, (64, 32, 32) and (85, 43, 0).
// - W0 640 (rate 50): S 896, w0 = (81920 + 448) / 896 = 91 >= 80 takes the pixel: (128, 0, 0).
// - Normalisation off: the weights as they are, the boost of 384 kept within the byte: (255, 128, 128).
TEST(BuildWeight, SkinBoostIsNormalisedUncut) {
    struct Case {
        int rate, normalise;
        bool deghost;
        int weightLevel, level;
        int want[3];
    } cases[] = {
        {30, 1, false, 0, 2, {96, 32, 0}},     // no-label loop
        {30, 1, true, 0, 2, {64, 64, 0}},      // ghost-label loop: limited to 128
        {30, 1, false, 1, 1, {96, 32, 0}},     // level-m portrait loop
        {30, 1, false, 0, 0, {64, 64, 0}},     // level-0 loop: no boost
        {50, 1, false, 0, 2, {128, 0, 0}},     // dominant after the boost
        {10, 1, false, 0, 2, {64, 64, 0}},     // rate 10: unchanged
        {30, 0, false, 0, 2, {255, 128, 128}}, // written without normalisation
    };
    CGaussianPyramid2 k;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " normalise " << c.normalise << " deghost "
                                        << c.deghost << " level " << c.level);
        BuildWeightParams p;
        p.nSkinWeightBoostRate = c.rate;
        p.weights.bNormalizeWeightEnable = c.normalise;
        Burst b(3, 40, 24, 11);
        for (int e = 0; e < 3; ++e)
            for (int v = 0; v < 256; ++v) b.lut[e][v] = 128;
        Fill(&b.Skin, 40, 24, 128);
        int dom = -1, top = -1;
        ASSERT_TRUE(BuildWeight(&k, p, b.In(false), b.WP, 3, 3, 1, &dom, c.weightLevel, c.deghost, 2, true, 0, &top));
        const auto& m = b.WP[c.level];
        ASSERT_NE(m.m_pData, nullptr);
        for (int y = 0; y < m.m_nHeight; ++y)
            for (int x = 0; x < m.m_nWidth; ++x)
                for (int e = 0; e < 3; ++e)
                    ASSERT_EQ(m.GetRow(y)[3 * x + e], c.want[e]) << x << "," << y << " exposure " << e;
    }
}

// Label weights are smoothed whenever ghosts are handled, also at ghost level 0 where there is no
// finer level to blend them into. S = 1: a 3 x 3 dilation, then the 3 x 3 box mean with halves going
// up. One label weight of 128 at (4, 4) of a 9 x 9 image: the dilation gives 128 on rows and columns
// 3..5, and the mean at a pixel is 128 k / 9 for the k of those pixels inside its window:
// (4, 4) k 9: 128; (3, 3) k 4: 56.9 -> 57; (4, 2) k 3: 42.7 -> 43; (2, 2) k 1: 14.2 -> 14; (1, 1): 0.
TEST(BuildWeight, LabelWeightsSmoothedAtEveryGhostLevel) {
    const int at[5][3] = {{4, 4, 128}, {3, 3, 57}, {4, 2, 43}, {2, 2, 14}, {1, 1, 0}};
    CGaussianPyramid2 k;
    for (int G : {0, 1}) {
        BuildWeightParams p;
        p.nGhostBoxFilterSmoothSize = 1;
        p.weights.bDebugDumpEnable = 1;
        const int wG = 9, wm = 9 << G;
        CGrayImage WeightLevelY[2], GhostLevelY[2], label, labelWeight[2];
        int32_t lut[8][256];
        ExposureWeightParams ep;
        ASSERT_TRUE(BuildWeightLUT(ep, 2, 0, lut));
        for (int e = 0; e < 2; ++e) {
            RandomGray(&WeightLevelY[e], wm, wm, 30 + e);
            RandomGray(&GhostLevelY[e], wG, wG, 40 + e);
            Fill(&labelWeight[e], wG, wG, 0);
        }
        labelWeight[0].GetRow(4)[4] = 128;
        Fill(&label, wG, wG, 0);
        BuildWeightInputs in;
        in.WeightLevelY = WeightLevelY;
        in.GhostLevelY = GhostLevelY;
        in.ExposureWeightLUT = lut;
        in.GhostLabel = &label;
        in.LabelWeight = labelWeight;
        CBasicImageArray<unsigned char> WP[16];
        int dom = -1, top = -1;
        const std::vector<std::string> files = FilesWrittenBy(
            [&] { ASSERT_TRUE(BuildWeight(&k, p, in, WP, 2, 2, 0, &dom, 0, true, G, false, 0, &top)); });
        for (const auto& a : at)
            EXPECT_EQ(labelWeight[0].GetRow(a[1])[a[0]], a[2]) << "G " << G << " at " << a[0] << "," << a[1];
        EXPECT_EQ(labelWeight[1].GetRow(4)[4], 0);
        for (const char* name : {"Dump/EV_0_LabelWeightSmooth_opt.bmp", "Dump/EV_1_LabelWeightSmooth_opt.bmp"})
            EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name << " G " << G;
    }
}

TEST(BuildWeight, RefusesOutOfRangeCounts) {
    CGaussianPyramid2 k;
    BuildWeightParams p;
    Burst b(3, 16, 16, 2);
    int dom = -7, top = -7;
    const int bad[][4] = {{9, 9, 0, 0}, {3, 2, 0, 0}, {3, 3, 3, 0}, {3, 3, 0, 3}, {0, 3, 0, 0}};
    for (auto& c : bad) {
        EXPECT_FALSE(BuildWeight(&k, p, b.In(false), b.WP, c[0], c[1], c[2], &dom, 0, false, 2, false, c[3], &top));
        EXPECT_EQ(b.WP[2].m_pData, nullptr);
    }
    EXPECT_EQ(dom, -7);
    // A ghost level of 16 is clamped to 14 with a log line (the frame is then far too small for
    // the levels, which are still built down to one pixel).
    testing::internal::CaptureStdout();
    BuildWeight(&k, p, b.In(false), b.WP, 3, 3, 0, &dom, 0, false, 16, false, 0, &top);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("clamped to 14"), std::string::npos);
}

TEST(MaskFit, MaxHalvingMatchesDilationAndFittingTerminates) {
    CGrayImage m;
    RandomGray(&m, 37, 23, 4);
    cv::Mat src(23, 37, CV_8UC1);
    memcpy(src.data, m.m_pData, 37 * 23);
    // The 2 x 2 maximum anchored at the block's top-left corner, replicated past the edges.
    cv::Mat dil;
    cv::dilate(src, dil, cv::Mat::ones(2, 2, CV_8U), cv::Point(0, 0), 1, cv::BORDER_REPLICATE);
    ASSERT_TRUE(DownScaleMax2x(&m));
    ASSERT_EQ(m.m_nWidth, 19);
    ASSERT_EQ(m.m_nHeight, 12);
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 19; ++x) EXPECT_EQ(m.GetRow(y)[x], dil.at<uint8_t>(2 * y, 2 * x)) << x << "," << y;
    CGrayImage one, work;
    Fill(&one, 1, 1, 9);
    ASSERT_TRUE(DownScaleMax2x(&one));
    EXPECT_EQ(one.m_nWidth, 1);
    const int cases[][3] = {{64, 16, 16}, {31, 16, 31}, {4, 16, 16}, {20, 0, 1}, {16, 16, 16}};
    for (auto& c : cases) {
        CGrayImage s;
        RandomGray(&s, c[0], 8, 1);
        ASSERT_TRUE(FitMaskToWidth(s, c[1], &work));
        EXPECT_EQ(work.m_nWidth, c[2]) << c[0] << " to " << c[1];
    }
    CGrayImage empty;
    ASSERT_TRUE(empty.Allocate(0, 0, 1));
    ASSERT_TRUE(FitMaskToWidth(empty, 8, &work));
    EXPECT_EQ(work.m_nWidth, 0);
    uint8_t px[3];
    SetOneHotWeights(px, 3, 2, 1, 128);
    EXPECT_EQ(px[0], 1);
    EXPECT_EQ(px[2], 128);
}

TEST(BuildWeight, DumpsOnlyWithTheDebugSwitch) {
    CGaussianPyramid2 k;
    std::vector<std::string> files[2];
    for (int dump = 0; dump < 2; ++dump) {
        BuildWeightParams p;
        p.weights.bDebugDumpEnable = dump;
        Burst b(3, 61, 45, 1);
        int dom = -1, top = -1;
        files[dump] = FilesWrittenBy(
            [&] { ASSERT_TRUE(BuildWeight(&k, p, b.In(false), b.WP, 3, 4, 1, &dom, 0, false, 2, false, 1, &top)); });
    }
    EXPECT_TRUE(files[0].empty());
    EXPECT_EQ(files[1], (std::vector<std::string>{"Dump/EV0_Weight_Raw_opt.bmp", "Dump/EV1_Weight_Raw_opt.bmp",
                                                  "Dump/EV2_Weight_Raw_opt.bmp"}));
}
