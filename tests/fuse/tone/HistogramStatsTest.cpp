// Dark and bright level statistics, saturated and dark region limits, face histograms, curve helpers.
#include <gtest/gtest.h>
#include <math.h>
#include <omp.h>

#include "ToneTestUtil.h"
#include "fuse/tone/HistogramStats.h"

namespace {

// 100 x 100 scene: 40 pixels whose brightest-exposure luma is 10 (the darkest 0.4 %), 40 other
// pixels whose darkest-exposure luma is 240 (the brightest 0.4 %), the rest mid-gray.
struct Scene {
    CMultiChannelImage v;
    CGrayImage dark, bright;
    Scene(int darkV, int brightV) {
        EXPECT_TRUE(v.Allocate(100, 100, 1));
        EXPECT_TRUE(dark.Allocate(100, 100, 1));
        EXPECT_TRUE(bright.Allocate(100, 100, 1));
        for (int i = 0; i < 10000; ++i) {
            v.m_pData[i] = 128;
            dark.m_pData[i] = 50;
            bright.m_pData[i] = 200;
        }
        for (int i = 0; i < 40; ++i) {
            const int a = 137 * i + 11, b = 137 * i + 4000;
            bright.m_pData[a] = 10;
            v.m_pData[a] = (short)darkV;
            dark.m_pData[b] = 240;
            v.m_pData[b] = (short)brightV;
        }
    }
    bool Run(const ToneStatParams& p, ToneStretchLevels& l, bool face = false, bool night = false) {
        return HistStatDarkBright(p, v, dark, bright, 10000, face, night, l);
    }
};

}  // namespace

TEST(HistStatDarkBright, PeaksOfKnownTails) {
    Scene s(5, 250);
    ToneStatParams p;
    p.nEndPointMaxNumDis[0] = p.nEndPointMaxNumDis[1] = 10;
    ToneStretchLevels l;
    ASSERT_TRUE(s.Run(p, l));
    EXPECT_EQ(5, l.m_nLowLevelLimit);
    EXPECT_EQ(5, l.m_nLowLevel);
    EXPECT_EQ(250, l.m_nHighLevel);
    // Default divisor 2: no bin reaches five times the peak; the dark peak (bin 37) is not below
    // e = 10, so h = e; the bright peak (bin 282) lies above n = 240, so u = 282.
    ToneStatParams d;
    ToneStretchLevels l2;
    ASSERT_TRUE(s.Run(d, l2));
    EXPECT_EQ(10 - 32, l2.m_nLowLevelLimit);
    EXPECT_EQ(-22, l2.m_nLowLevel);
    EXPECT_EQ(250, l2.m_nHighLevel);
    // Clamps into the windows, and the keep switches.
    Scene c(60, 300);
    ToneStretchLevels l3;
    ASSERT_TRUE(c.Run(p, l3));
    EXPECT_EQ(32, l3.m_nLowLevel);
    EXPECT_EQ(287, l3.m_nHighLevel);
    p.bKeepDarkDetailEnable = 0;
    p.bKeepHighLightDetailEnable = 0;
    ASSERT_TRUE(c.Run(p, l3));
    EXPECT_EQ(0, l3.m_nLowLevel);
    EXPECT_EQ(255, l3.m_nHighLevel);
}

TEST(HistStatDarkBright, EmptyStatisticsAndOutOfRangeSamples) {
    Scene s(5, 250);
    for (int i = 0; i < 10000; ++i) s.v.m_pData[i] = 400;  // all above the range: last bright bin
    ToneStatParams p;
    ToneStretchLevels l;
    ASSERT_TRUE(s.Run(p, l));
    EXPECT_EQ(-32, l.m_nLowLevelLimit);  // every dark bin 0: h = 0
    EXPECT_EQ(-32, l.m_nLowLevel);
    EXPECT_EQ(287, l.m_nHighLevel);
    for (int i = 0; i < 10000; ++i) s.v.m_pData[i] = -100;  // all below: dark bin 0
    ASSERT_TRUE(s.Run(p, l));
    EXPECT_EQ(10 - 32, l.m_nLowLevelLimit);  // peak in bin 0 never reaches 5x: h = e
    p.nEndPointMaxNumDis[0] = 10;
    ASSERT_TRUE(s.Run(p, l));
    EXPECT_EQ(-32, l.m_nLowLevelLimit);  // the peak bin 0 reaches the threshold itself
}

TEST(HistStatDarkBright, StepsAndFlagPriority) {
    ToneStatParams p;
    p.nEndPointMaxNumDis[0] = p.nEndPointMaxNumDis[1] = 10;
    p.nLowLevelStep = 8;
    for (auto tc : {std::pair<int, int>{3, 2}, {-3, -1}}) {
        Scene s(tc.first, 250);
        ToneStretchLevels l;
        ASSERT_TRUE(s.Run(p, l));
        EXPECT_EQ(tc.second, l.m_nLowLevel) << tc.first;
    }
    p.nLowLevelStep = 0;
    {
        Scene s(20, 250);
        ToneStretchLevels l;
        ASSERT_TRUE(s.Run(p, l));
        EXPECT_EQ(0, l.m_nLowLevel);
    }
    // A night dark fraction of everything makes every in-range sample dark; night wins over face.
    p.nLowLevelStep = 16;
    p.nDarkPercetageNight = 65536;
    Scene s(5, 250);
    ToneStretchLevels night, both, face;
    ASSERT_TRUE(s.Run(p, night, false, true));
    ASSERT_TRUE(s.Run(p, both, true, true));
    ASSERT_TRUE(s.Run(p, face, true, false));
    EXPECT_EQ(night.m_nLowLevelLimit, both.m_nLowLevelLimit);
    EXPECT_EQ(128, night.m_nLowLevelLimit > 32 ? 128 : 0);  // peak of the mid-gray mass
    EXPECT_EQ(32, night.m_nLowLevel);
    EXPECT_EQ(5, face.m_nLowLevel);
}

TEST(HistStatDarkBright, NoBinsKeepsLevels) {
    Scene s(5, 250);
    ToneStatParams p;
    p.nMinLowLevel = 100;
    p.nMaxHighLevel = 50;
    ToneStretchLevels l;
    l.m_nLowLevel = 7;
    l.m_nHighLevel = 201;
    EXPECT_FALSE(s.Run(p, l));
    EXPECT_EQ(7, l.m_nLowLevel);
    EXPECT_EQ(201, l.m_nHighLevel);
    CGrayImage small;
    ASSERT_TRUE(small.Allocate(50, 100, 1));
    EXPECT_FALSE(HistStatDarkBright(ToneStatParams(), s.v, small, s.bright, 10000, false, false, l));
}

TEST(HistStatDarkBright, RandomImagesIndependentOfTeam) {
    CMultiChannelImage v;
    CGrayImage a, b;
    ASSERT_TRUE(v.Allocate(321, 199, 1));
    ASSERT_TRUE(a.Allocate(321, 199, 1));
    ASSERT_TRUE(b.Allocate(321, 199, 1));
    FillRandom(a, 1);
    FillRandom(b, 2);
    std::mt19937 rng(3);
    for (int i = 0; i < 321 * 199; ++i) v.m_pData[i] = (short)((int)(rng() % 400) - 60);
    ToneStatParams p;
    p.nEndPointMaxNumDis[0] = p.nEndPointMaxNumDis[1] = 50;
    ToneStretchLevels l1, l4;
    omp_set_num_threads(1);
    ASSERT_TRUE(HistStatDarkBright(p, v, a, b, 321 * 199, false, false, l1));
    omp_set_num_threads(4);
    ASSERT_TRUE(HistStatDarkBright(p, v, a, b, 321 * 199, false, false, l4));
    EXPECT_EQ(l1.m_nLowLevelLimit, l4.m_nLowLevelLimit);
    EXPECT_EQ(l1.m_nHighLevel, l4.m_nHighLevel);
}

namespace {

// 10 x 10 gray three-channel image from a list of (count, value) runs; mask weight 1 everywhere.
void GrayRuns(CMultiChannelImage& img, CGrayImage& mask, std::initializer_list<std::pair<int, int>> runs) {
    ASSERT_TRUE(img.Allocate(10, 10, 3));
    ASSERT_TRUE(mask.Allocate(10, 10, 1));
    int i = 0;
    for (auto r : runs)
        for (int k = 0; k < r.first; ++k, ++i)
            for (int c = 0; c < 3; ++c) img.m_pData[3 * i + c] = (short)r.second;
    ASSERT_EQ(100, i);
    memset(mask.m_pData, 1, 100);
}

int MaxSample(const CMultiChannelImage& img) {
    int m = -32768;
    for (int i = 0; i < 300; ++i) m = img.m_pData[i] > m ? img.m_pData[i] : m;
    return m;
}
int MinSample(const CMultiChannelImage& img) {
    int m = 32767;
    for (int i = 0; i < 300; ++i) m = img.m_pData[i] < m ? img.m_pData[i] : m;
    return m;
}

}  // namespace

TEST(RegionLevelStats, SaturationChoice) {
    ToneStatParams p;
    p.nMinHighLevel = 0;
    p.nMaxHighLevel = 512;
    CMultiChannelImage img;
    CGrayImage mask;
    // Percentile 200, peak 210, mean 240: they agree, the level is 200.
    GrayRuns(img, mask, {{12, 200}, {40, 210}, {24, 270}, {24, 280}});
    ASSERT_TRUE(CheckMaxLevelStat(p, img, mask));
    EXPECT_EQ(200, MaxSample(img));
    // Percentile 180, mean 237: they disagree, the level is the highest estimate.
    GrayRuns(img, mask, {{12, 180}, {40, 210}, {24, 270}, {24, 280}});
    ASSERT_TRUE(CheckMaxLevelStat(p, img, mask));
    EXPECT_EQ(237, MaxSample(img));
    // A level below nMinHighLevel is raised to it.
    ToneStatParams d;
    GrayRuns(img, mask, {{12, 200}, {40, 210}, {24, 270}, {24, 280}});
    ASSERT_TRUE(CheckMaxLevelStat(d, img, mask));
    EXPECT_EQ(224, MaxSample(img));
    // No mask weight: the level is the top (255 here), nothing changes.
    GrayRuns(img, mask, {{50, 100}, {50, 250}});
    memset(mask.m_pData, 0, 100);
    ASSERT_TRUE(CheckMaxLevelStat(d, img, mask));
    EXPECT_EQ(250, MaxSample(img));
    // A negative mean starts the peak search inside the histogram.
    GrayRuns(img, mask, {{100, -50}});
    ASSERT_TRUE(CheckMaxLevelStat(p, img, mask));
    EXPECT_EQ(-50, MaxSample(img));
    // Too few channels or a narrow mask are refused.
    CMultiChannelImage one;
    ASSERT_TRUE(one.Allocate(10, 10, 1));
    EXPECT_FALSE(CheckMaxLevelStat(p, one, mask));
    CGrayImage narrow;
    ASSERT_TRUE(narrow.Allocate(5, 10, 1));
    EXPECT_FALSE(CheckMinLevelStat(p, img, narrow));
}

TEST(RegionLevelStats, DarkChoice) {
    ToneStatParams p;
    p.nMinLowLevel = -255;
    p.nMaxLowLevel = 255;
    CMultiChannelImage img;
    CGrayImage mask;
    // Mean 60, peak 30, percentile 20: they disagree, the level is 60.
    GrayRuns(img, mask, {{12, 20}, {40, 30}, {24, 90}, {24, 100}});
    ASSERT_TRUE(CheckMinLevelStat(p, img, mask));
    EXPECT_EQ(60, MinSample(img));
    // Percentile 100, peak 104, mean 106 agree: the level is the highest of them.
    GrayRuns(img, mask, {{12, 100}, {40, 104}, {24, 110}, {24, 112}});
    ASSERT_TRUE(CheckMinLevelStat(p, img, mask));
    EXPECT_EQ(106, MinSample(img));
    // Clamped into the low-level window.
    ToneStatParams d;
    GrayRuns(img, mask, {{12, 20}, {40, 30}, {24, 90}, {24, 100}});
    ASSERT_TRUE(CheckMinLevelStat(d, img, mask));
    EXPECT_EQ(32, MinSample(img));  // level 60 clamped to nMaxLowLevel 32
}

TEST(FaceHistograms, RangesAndEmptyMask) {
    ToneStatParams p;
    CGrayImage img, mask;
    ASSERT_TRUE(img.Allocate(40, 30, 1));
    ASSERT_TRUE(mask.Allocate(10, 10, 1));
    for (int i = 0; i < 40 * 30; ++i) img.m_pData[i] = 0;
    memset(mask.m_pData, 0, 100);
    int32_t range[2] = {0, 0};
    ToneFaceRect face{5, 5, 14, 14};
    FusionFaceHistogramByte(p, face, img, mask, range);
    EXPECT_EQ(128, range[0]);
    EXPECT_EQ(128, range[1]);
    // 100 face pixels 10..109: 10 % cut from each end.
    memset(mask.m_pData, 255, 100);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) img.m_pData[(5 + y) * 40 + 5 + x] = (unsigned char)(10 + y * 10 + x);
    FusionFaceHistogramByte(p, face, img, mask, range);
    EXPECT_EQ(20, range[0]);
    EXPECT_EQ(99, range[1]);
    // Wide: a sample of 600 lands in the last bin, level 479.
    CMultiChannelImage wide;
    ASSERT_TRUE(wide.Allocate(40, 30, 1));
    for (int i = 0; i < 40 * 30; ++i) wide.m_pData[i] = 600;
    FusionFaceHistogramWide(p, face, wide, mask, range);
    EXPECT_EQ(479, range[0]);
    EXPECT_EQ(479, range[1]);
    // A rectangle beyond the image reads only inside it.
    FusionFaceHistogramWide(p, ToneFaceRect{35, 5, 44, 14}, wide, mask, range);
    EXPECT_EQ(479, range[0]);
}

TEST(CurveHelpers, SRGBNodesAndEvaluators) {
    int32_t nodes[16], values[16];
    for (int k = 0; k < 16; ++k) nodes[k] = (k + 1) * 64;  // F = 1024
    BuildSRGBCurveNodes(nodes, values);
    EXPECT_EQ(188, values[7]);  // node 512 = F / 2
    for (int k = 0; k < 15; ++k) {
        const double t = nodes[k] / 1024.0;
        const double e = t > 0.0031308 ? 1.055 * pow(t, 1 / 2.4) - 0.055 : 12.92 * t;
        EXPECT_EQ((int)(256 * e + 0.5), values[k]);
    }
    EXPECT_EQ(((256 - values[14]) * 256) / 64, values[15]);
    // Linear interpolation, truncating toward zero.
    EXPECT_EQ(values[0] * 10 / 64, EvalCurveNodes(10, values, nodes, 1024));
    EXPECT_EQ(values[3] + (20 * (values[4] - values[3])) / 64, EvalCurveNodes(256 + 20, values, nodes, 1024));
    EXPECT_EQ(values[14] + (30 * (values[15] - values[14])) / 64, EvalCurveNodes(960 + 30, values, nodes, 1024));
    int32_t flat[16] = {0};
    EXPECT_EQ(values[14], EvalCurveNodes(5, values, flat, 0));  // zero divisor: quotient 0
    // Fixed layout: segment [N1, N2) has width exponent 1.
    int32_t fn[16] = {16, 32, 64, 128, 160, 192, 224, 256, 288, 320, 384, 448, 576, 704, 832, 1024};
    FixedCurveLayout lay{0, 15};
    const int x = 50;
    EXPECT_EQ((uint32_t)(values[1] + (((((values[2] - values[1]) * (x - 32)) >> 1) + 8) >> 4)),
              EvalCurveNodesFixed(lay, x, fn, values));
    // The carry form adds up to the same total over a run of inputs.
    int32_t carry = 0;
    int64_t sumCarry = 0;
    for (int xi = 32; xi < 64; ++xi) sumCarry += EvalCurveNodesFixedCarry(lay, xi, fn, values, &carry);
    EXPECT_GE(carry, 0);
    EXPECT_LT(carry, 16);
    int64_t exact = 0;
    for (int xi = 32; xi < 64; ++xi) exact += (int64_t)values[1] * 16 + (((values[2] - values[1]) * (xi - 32)) >> 1);
    EXPECT_EQ(exact / 16, sumCarry);
}
