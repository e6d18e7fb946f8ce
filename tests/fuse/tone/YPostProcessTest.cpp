// Y post-process: the row kernels against their per-sample rules, the saturation and dark level
// checks on the worked values, and the Y stretch (identity table, face range limits, shifts).
#include <gtest/gtest.h>
#include <omp.h>

#include <math.h>

#include <random>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/tone/YPostProcess.h"
#include "ToneTestUtil.h"
#include "tests/CaptureGuard.h"

namespace {

void Plane(CMultiChannelImage& m, int w, int h, int dim, const std::vector<short>& v) {
    ASSERT_TRUE(m.Allocate(w, h, dim));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * dim; ++x) m.GetRow(y)[x] = v[(size_t)(y * w * dim + x) % v.size()];
}
void Gray(CGrayImage& g, int w, int h, int v) {
    ASSERT_TRUE(g.Allocate(w, h, 1));
    for (int y = 0; y < h; ++y) memset(g.GetRow(y), v, (size_t)w);
}

// ---------------------------------------------------------------- row kernels
struct ByteKernelCase {
    const char* name;
    short in;
    short second;  // high frequency (AddTo) or stretched byte (AddHF)
    int addTo, half, half128, addHF;
};

TEST(YPostKernels, PerSampleRules) {
    const ByteKernelCase cases[] = {
        {"luma 100 hf -20", 100, -20, 80, 50, 178, 80},
        {"luma 250 hf +20", 250, 20, 255, 125, 253, 255},
        {"-256", -256, 0, 0, 0, 0, 0},
        {"0", 0, 0, 0, 0, 128, 0},
        {"255", 255, 0, 255, 127, 255, 255},
        {"256", 256, 0, 255, 128, 255, 255},
        {"-1: half is 0", -1, 0, 0, 0, 128, 0},
        {"32767 + 1 wraps negative", 32767, 1, 0, 255, 255, 255},
    };
    for (const ByteKernelCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMultiChannelImage in, hf;
        Plane(in, 3, 2, 1, {c.in});
        Plane(hf, 3, 2, 1, {c.second});
        CGrayImage out, y8;
        ASSERT_TRUE(ReallocGrayImage(&out, 3, 2));
        PairToByteJob pair = {&in, &hf, &out, 3, 2};
        AddToByteRows(&pair);
        EXPECT_EQ(out.GetRow(1)[2], c.addTo);
        ToByteJob one = {&in, &out, 3, 2};
        HalfToByteRows(&one);
        EXPECT_EQ(out.GetRow(0)[0], c.half);
        HalfShift128ToByteRows(&one);
        EXPECT_EQ(out.GetRow(0)[1], c.half128);
        // AddHF: stretched byte (here the clamped input) plus the 16-bit high frequency.
        Gray(y8, 3, 2, c.in < 0 ? 0 : (c.in > 255 ? 255 : c.in));
        PairToByteJob hfJob = {&hf, &y8, &out, 3, 2};
        AddHFToByteRows(&hfJob);
        EXPECT_EQ(out.GetRow(1)[0], c.addHF);
    }
}

TEST(YPostKernels, ClampsShiftAndStretchTable) {
    // Level clamps visit only the first channel; a sample equal to the level stays.
    CMultiChannelImage img;
    Plane(img, 4, 3, 3, {100, 200, 300, 250, 251, 90});
    LevelClampJob mx = {&img, 4, 3, 250, 3};
    ClampMaxLevelRows(&mx);
    LevelClampJob mn = {&img, 4, 3, 100, 3};
    ClampMinLevelRows(&mn);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            const short* p = img.GetRow(y) + 3 * x;
            const int k = (y * 12 + 3 * x) % 6;  // pattern phase of channel 0
            const int ch0 = k == 0 ? 100 : 250;  // 100 stays, 250 stays (equal to the level)
            EXPECT_EQ(p[0], ch0);
            EXPECT_EQ(p[1], k == 0 ? 200 : 251);  // other channels untouched
            EXPECT_EQ(p[2], k == 0 ? 300 : 90);
        }
    // Shift: negative lowers, results wrap at 16 bits.
    CMultiChannelImage s;
    Plane(s, 2, 2, 1, {32767, -32768, 0, 100});
    YShiftAddJob up = {&s, 2, 2, 1};
    AddYShiftRows(&up);
    EXPECT_EQ(s.GetRow(0)[0], -32768);
    EXPECT_EQ(s.GetRow(0)[1], -32767);
    YShiftAddJob down = {&s, 2, 2, -2};
    AddYShiftRows(&down);
    EXPECT_EQ(s.GetRow(0)[1], 32767);
    EXPECT_EQ(s.GetRow(1)[1], 99);
    // Stretch table: below LowLevel the first entry, above HighLevel the last, entries limited to bytes.
    CMultiChannelImage in;
    Plane(in, 6, 1, 1, {-50, 10, 11, 12, 13, 400});
    const int16_t table[4] = {-7, 300, 77, 254};
    ToneStretchLevels lv;
    lv.m_nLowLevel = 10;
    lv.m_nHighLevel = 13;
    CGrayImage out;
    ASSERT_TRUE(ReallocGrayImage(&out, 6, 1));
    StretchLUTJob job = {&in, &out, &lv, table, 6, 1};
    StretchYByLUTRows(&job);
    const int expect[6] = {0, 0, 255, 77, 254, 254};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out.GetRow(0)[x], expect[x]) << x;
}

TEST(YPostKernels, TeamsOfOneAndFourAgree) {
    CMultiChannelImage a, b, hf;
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> d(-600, 600);
    std::vector<short> v(97 * 61);
    for (auto& s : v) s = (short)d(rng);
    Plane(a, 97, 61, 1, v);
    Plane(b, 97, 61, 1, v);
    std::reverse(v.begin(), v.end());
    Plane(hf, 97, 61, 1, v);
    CGrayImage o1, o4;
    ASSERT_TRUE(ReallocGrayImage(&o1, 97, 61));
    ASSERT_TRUE(ReallocGrayImage(&o4, 97, 61));
    omp_set_num_threads(1);
    PairToByteJob j1 = {&a, &hf, &o1, 97, 61};
    AddToByteRows(&j1);
    omp_set_num_threads(4);
    PairToByteJob j4 = {&b, &hf, &o4, 97, 61};
    AddToByteRows(&j4);
    EXPECT_EQ(Pixels(o1), Pixels(o4));
}

// ---------------------------------------------------------------- level checks
// Builds an image whose mask-weighted estimates are known: every masked pixel holds one of the
// levels of `pixels`, each with weight 1.
void LevelImage(CMultiChannelImage& img, CGrayImage& mask, const std::vector<short>& pixels, int W, int H) {
    ASSERT_TRUE(img.Allocate(W, H, 1));
    ASSERT_TRUE(mask.Allocate(W, H, 1));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t i = (size_t)y * W + x;
            img.GetRow(y)[x] = i < pixels.size() ? pixels[i] : 0;
            mask.GetRow(y)[x] = i < pixels.size() ? 1 : 0;
        }
}

// Expands (level, count) pairs into the pixel list LevelImage takes, in the given order.
std::vector<short> Expand(const std::vector<std::pair<short, int>>& levels) {
    std::vector<short> px;
    for (const auto& lc : levels) px.insert(px.end(), (size_t)lc.second, lc.first);
    return px;
}

TEST(LevelChecks, EmptyMaskFallsBack) {
    CMultiChannelImage img;
    CGrayImage mask;
    LevelImage(img, mask, {}, 40, 30);
    for (int y = 0; y < 30; ++y) img.GetRow(y)[5] = 200;
    ToneStatParams p;
    ToneStretchLevels lv;
    uint8_t done = 9;
    ASSERT_TRUE(CheckMaxLevel(p, img, mask, done, lv));
    EXPECT_EQ(done, 0);
    EXPECT_EQ(lv.m_nHighLevel, 255);
    ASSERT_TRUE(CheckMinLevel(p, img, mask, done, lv));
    EXPECT_EQ(done, 0);
    EXPECT_EQ(lv.m_nLowLevel, 0);
    EXPECT_EQ(img.GetRow(3)[5], 200);
}

TEST(LevelChecks, AllAtOneLevelRaisedToMinHighLevel) {
    CMultiChannelImage img;
    CGrayImage mask;
    ASSERT_TRUE(img.Allocate(16, 16, 3));
    ASSERT_TRUE(mask.Allocate(16, 16, 1));
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 48; ++x) img.GetRow(y)[x] = 100;
        memset(mask.GetRow(y), 1, 16);
    }
    ToneStatParams p;
    ToneStretchLevels lv;
    uint8_t done = 0;
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(CheckMaxLevel(p, img, mask, done, lv));
    const std::string out = capture1.Take();
    EXPECT_NE(out.find("MAXS=100 \n"), std::string::npos) << out;
    EXPECT_EQ(done, 1);
    EXPECT_EQ(lv.m_nHighLevel, 224);
    EXPECT_EQ(img.GetRow(7)[0], 100);
}

// Worked values: a histogram with mean M, peak P and percentile point T chosen by construction.
// Pixels: `np` at the peak level, and `nt` at the point level placed first so that the 16/128
// percentile lands on it; the mean is checked from the print.
struct MaxCase {
    const char* name;
    std::vector<std::pair<short, int>> levels;  // (level, count)
    int M, P, T, MAXS, high;
};

TEST(LevelChecks, MaxLevelDecisionTable) {
    // 128 weights: T is where the running sum reaches 16. Level counts give M = sum / 128.
    const MaxCase cases[] = {
        // 16 at 235 reach the point (16 of 128 weights), 100 at 250 are the peak, 12 at 176:
        // M = (16*235 + 100*250 + 12*176) / 128 = 241; 235*100 >= 250*80, so the lowest wins.
        {"agree: lowest estimate", {{235, 16}, {250, 100}, {176, 12}}, 241, 250, 176, 235, 235},
        // M = (16*200 + 100*210 + 12*205) / 128 = 208, P = 210, T = 200: 200 is raised to 224.
        {"agree, raised to nMinHighLevel", {{200, 16}, {210, 100}, {205, 12}}, 208, 210, 200, 200, 224},
        {"disagree: highest", {{150, 20}, {250, 100}, {240, 8}}, 233, 250, 150, 250, 250},
    };
    for (const MaxCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMultiChannelImage img;
        CGrayImage mask;
        LevelImage(img, mask, Expand(c.levels), 16, 8);
        ToneStatParams p;
        ToneStretchLevels lv;
        uint8_t done = 0;
        xlqtest::StdoutCapture capture2;
        ASSERT_TRUE(CheckMaxLevel(p, img, mask, done, lv));
        const std::string out = capture2.Take();
        EXPECT_NE(out.find("PeakSaturatedY=" + std::to_string(c.P) + " "), std::string::npos) << out;
        const int T = c.levels[0].first;  // the first level holds the 16th weight
        EXPECT_NE(out.find("PtSaturatedY=" + std::to_string(T) + "@"), std::string::npos) << out;
        EXPECT_NE(out.find("MAXS=" + std::to_string(c.MAXS) + " "), std::string::npos) << out;
        EXPECT_EQ(lv.m_nHighLevel, c.high);
        // Everything above the level is clipped to it.
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) EXPECT_LE(img.GetRow(y)[x], c.high);
    }
}

TEST(LevelChecks, MinLevelMiddleEstimateAndNegativeLevels) {
    struct Case {
        const char* name;
        std::vector<std::pair<short, int>> levels;
        int MINS, low;
    } cases[] = {
        // Peak P' = 10 (15 pixels), point T' = 15 (the 16th pixel), and 14 pixels at each of 16..23:
        // M = 2349 / 128 = 18; (256 - 10) * 80 <= (256 - 18) * 100, so the middle estimate T' wins.
        {"middle estimate",
         {{10, 15}, {15, 1}, {16, 14}, {17, 14}, {18, 14}, {19, 14}, {20, 14}, {21, 14}, {22, 14}, {23, 14}},
         15,
         15},
        // All at 12: M = P' = T' = 12, so MINS = MIN = 0.
        {"all equal gives MIN", {{12, 128}}, 0, 0},
        // Negative samples: MIN = -40, all at -40 with weight: M = P' = T' = -40 -> MIN -40, clamped to -32.
        {"negative level clamped", {{-40, 128}}, -40, -32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CMultiChannelImage img;
        CGrayImage mask;
        LevelImage(img, mask, Expand(c.levels), 16, 8);
        ToneStatParams p;
        ToneStretchLevels lv;
        uint8_t done = 0;
        xlqtest::StdoutCapture capture3;
        ASSERT_TRUE(CheckMinLevel(p, img, mask, done, lv));
        const std::string out = capture3.Take();
        EXPECT_NE(out.find("MINS=" + std::to_string(c.MINS) + "\n"), std::string::npos) << out;
        EXPECT_EQ(done, 1);
        EXPECT_EQ(lv.m_nLowLevel, c.low);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 16; ++x) EXPECT_GE(img.GetRow(y)[x], c.low);
    }
}

TEST(LevelChecks, RefusesMaskSmallerThanImage) {
    CMultiChannelImage img;
    CGrayImage mask;
    LevelImage(img, mask, {200, 200}, 16, 8);
    CGrayImage small;
    Gray(small, 15, 8, 1);
    ToneStatParams p;
    ToneStretchLevels lv;
    lv.m_nHighLevel = 77;
    uint8_t done = 0;
    EXPECT_FALSE(CheckMaxLevel(p, img, small, done, lv));
    EXPECT_FALSE(CheckMinLevel(p, img, small, done, lv));
    EXPECT_EQ(lv.m_nHighLevel, 77);
}

// ---------------------------------------------------------------- tone table and Y stretch
TEST(YStretch, TableIdentityWithUnitGammas) {
    std::vector<int16_t> t(256);
    const int32_t Ref[2] = {0, 255}, Fus[2] = {0, 255};
    BuildPostProcessTable(2, Ref, Fus, 0, 255, 1.0f, 1.0f, 0.0f, 100.0f, t.data());
    for (int k = 0; k < 256; ++k) EXPECT_EQ(t[k], k) << k;
}

TEST(YStretch, TableAgainstClosedFormAndNeverFalls) {
    // Range 20..220, gammas 0.8 / 1.25: entries are the rounded shape of x = (k - 20) * 255 / 200.
    const int low = 20, high = 220;
    std::vector<int16_t> t(high - low + 1);
    const int32_t Ref[2] = {0, 255}, Fus[2] = {low, high};
    BuildPostProcessTable(2, Ref, Fus, low, high, 0.8f, 1.25f, 0.0f, 100.0f, t.data());
    float x = 0.0f;
    for (int k = low; k < high; ++k) {
        const double xd = x;
        double base = xd <= 128 ? std::min(2 * xd, 128 * pow(xd / 128, 1 / 0.8))
                                : std::min(2 * xd, 128 + 128 * pow((xd - 128) / 128, 1 / 1.25));
        EXPECT_NEAR(t[k - low], (int)(base + 0.5), 1) << k;
        if (k > low) {
            EXPECT_GE(t[k - low], t[k - low - 1]) << k;
        }
        x += 255.0f / (float)(high - low);
    }
    EXPECT_EQ(t[high - low], 255);
}

TEST(YStretch, TableDarkBoostFactor) {
    // Range 0..255 with unit gammas: x = k at level k and the base shape is k, so entry k is
    // round(k x factor), factor = min(2x, R (x / R)^(100 / B)) / x for 0 < x < R, else 1.
    struct Case {
        float R, B;
        int k, expect;
    } cases[] = {
        // B = 0: the exponent is infinite, (x / R)^inf = 0 below the range, factor 0.
        {64, 0, 1, 0},
        {64, 0, 63, 0},
        {64, 0, 0, 0},     // x = 0: factor 1, base 0
        {64, 0, 64, 64},   // x = R: factor 1
        {64, 0, 200, 200},
        // B = 50: factor x / 64 (64 (x / 64)^2 < 2x): 8 x 8 / 64 = 1, 32 x 32 / 64 = 16,
        // 63 x 63 / 64 = 62.02.
        {64, 50, 8, 1},
        {64, 50, 32, 16},
        {64, 50, 63, 62},
        // B = 100: 64 (x / 64) = x, factor 1.
        {64, 100, 10, 10},
        // B = 200: min(2x, 64 sqrt(x / 64)): x 4 -> min(8, 16) = 8; x 16 -> 32; x 36 -> min(72, 48).
        {64, 200, 4, 8},
        {64, 200, 16, 32},
        {64, 200, 36, 48},
    };
    for (const Case& c : cases) {
        std::vector<int16_t> t(256);
        const int32_t Ref[2] = {0, 255}, Fus[2] = {0, 255};
        BuildPostProcessTable(2, Ref, Fus, 0, 255, 1.0f, 1.0f, c.R, c.B, t.data());
        EXPECT_EQ(t[c.k], c.expect) << "R " << c.R << " B " << c.B << " k " << c.k;
        EXPECT_EQ(t[255], 255);
    }
}

TEST(YStretch, FaceRateLimits) {
    YPostProcessParams p;
    struct {
        int best[2], fused[2], expect[2];
    } cases[] = {
        {{90, 150}, {100, 120}, {107, 133}},  // too wide: 26 around 120
        {{110, 112}, {100, 120}, {104, 118}},  // too narrow: 14 around 111
        {{100, 120}, {100, 120}, {100, 120}},  // within the limits
    };
    for (auto& c : cases) {
        int32_t best[2] = {c.best[0], c.best[1]};
        LimitFaceStretchRate(p, c.fused, best);
        EXPECT_EQ(best[0], c.expect[0]);
        EXPECT_EQ(best[1], c.expect[1]);
    }
}

TEST(YStretch, GammaFromHistogramSides) {
    YPostProcessParams p;
    for (int k = 0; k < 9; ++k) {
        p.nContrastBoostGammaLow[k] = 50 + 10 * k;
        p.nContrastBoostGammaHigh[k] = 200;
    }
    const int bins = p.stat.nMaxHighLevel - p.stat.nMinLowLevel + 1;
    std::vector<int32_t> hist(bins, 0);
    float gL, gH;
    testing::internal::CaptureStdout();
    PostProcessContrastGamma(p, hist.data(), &gL, &gH);  // no counts: both 1
    EXPECT_EQ(gL, 1.0f);
    EXPECT_EQ(gH, 1.0f);
    // Dark side only: 5000 pixels at level 40 -> d = 40, i = 2, f = 8: (8*80 + 8*70) / 1600 = 0.75.
    hist[40 - p.stat.nMinLowLevel] = 5000;
    PostProcessContrastGamma(p, hist.data(), &gL, &gH);
    EXPECT_FLOAT_EQ(gL, 0.75f);
    EXPECT_EQ(gH, 1.0f);
    // Bright side at 200 with nodes 200: gH = 2, gL 0.75: no reciprocal (different sides).
    hist[200 - p.stat.nMinLowLevel] = 5000;
    PostProcessContrastGamma(p, hist.data(), &gL, &gH);
    EXPECT_FLOAT_EQ(gH, 2.0f);
    // Both below 1: the larger becomes the reciprocal of the other.
    for (int k = 0; k < 9; ++k) p.nContrastBoostGammaHigh[k] = 50;
    PostProcessContrastGamma(p, hist.data(), &gL, &gH);
    testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(gH, 0.5f);
    EXPECT_FLOAT_EQ(gL, 2.0f);
}

struct StretchFixture {
    CMultiChannelImage luma, hf;
    CGrayImage out, ref, sat, dark;
    void Make(int W, int H, short lumaLevel, int refLevel) {
        Plane(luma, W, H, 1, {lumaLevel});
        Plane(hf, W, H, 1, {0});
        Gray(ref, W, H, refLevel);
        Gray(sat, W, H, 0);
        Gray(dark, W, H, 0);
    }
};

TEST(YStretch, UpwardShiftOnlyAndLevelsMove) {
    YPostProcessParams p;
    p.bContrastEnable = 0;
    p.stat.bKeepDarkDetailEnable = 0;
    p.stat.bKeepHighLightDetailEnable = 0;
    struct {
        const char* name;
        short luma;
        int ref;
        int shift;
    } cases[] = {{"darker fused: shift up by 40", 100, 140, 40}, {"brighter fused: no shift", 180, 140, 0}};
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        StretchFixture f;
        f.Make(32, 16, c.luma, c.ref);
        ToneStretchLevels lv;
        xlqtest::StdoutCapture capture4;
        ASSERT_TRUE(StretchYPostProcess(p, lv, f.luma, f.hf, f.out, f.ref, f.sat, f.dark, 1.0f, 0, nullptr, nullptr,
                                        1, 100));
        capture4.Take();
        EXPECT_EQ(f.luma.GetRow(3)[3], c.luma + c.shift);
        // Keep switches off: the levels move only by the shift (targets 0 and 255).
        EXPECT_EQ(lv.m_nLowLevel, c.shift);
        EXPECT_EQ(lv.m_nHighLevel, 255 + c.shift);
        // Linear stretch of level v over [shift, 255 + shift] gives v - shift.
        EXPECT_NEAR(f.out.GetRow(3)[3], c.luma, 1);
    }
}

TEST(YStretch, HighBelowLowAndRefusals) {
    YPostProcessParams p;
    p.bContrastEnable = 0;
    p.bCheckSatuEnable = 0;
    p.stat.bKeepDarkDetailEnable = 0;
    p.stat.bKeepHighLightDetailEnable = 0;
    StretchFixture f;
    f.Make(16, 8, 100, 100);
    ToneStretchLevels lv;
    lv.m_nLowLevel = 200;
    lv.m_nHighLevel = 100;
    p.stat.nLowLevelStep = 0;
    p.stat.nHighLevelStep = 0;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(StretchYPostProcess(p, lv, f.luma, f.hf, f.out, f.ref, f.sat, f.dark, 1.0f, 0, nullptr, nullptr, 1,
                                    100));
    CGrayImage small;
    Gray(small, 15, 8, 0);
    EXPECT_FALSE(StretchYPostProcess(p, lv, f.luma, f.hf, f.out, small, f.sat, f.dark, 1.0f, 0, nullptr, nullptr, 1,
                                     100));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.out.GetRow(0)[0], 255);
}

TEST(YStretch, FaceAnchorsShiftAndTable) {
    YPostProcessParams p;
    p.bContrastEnable = 0;
    p.stat.bKeepDarkDetailEnable = 0;
    p.stat.bKeepHighLightDetailEnable = 0;
    StretchFixture f;
    f.Make(16, 8, 100, 100);
    ToneStretchLevels lv;
    const int32_t best[2] = {90, 150}, fused[2] = {100, 120};
    xlqtest::StdoutCapture capture5;
    ASSERT_TRUE(StretchYPostProcess(p, lv, f.luma, f.hf, f.out, f.ref, f.sat, f.dark, 1.0f, 1, best, fused, 1, 100));
    const std::string out = capture5.Take();
    // Face shift (90 + 150 - 100 - 120) / 2 = 10; targets limited to (107, 133).
    EXPECT_EQ(f.luma.GetRow(0)[0], 110);
    EXPECT_NE(out.find("MinRef 107 MaxRef 133 MinFus 110 MaxFus 130 \n"), std::string::npos) << out;
    // Level 110 is the fused face low anchor: it maps onto the target 107.
    EXPECT_EQ(f.out.GetRow(0)[0], 107);
}

TEST(YPostSmall, LookupByteToVectorAndSaveChannel) {
    int32_t table[512];
    for (int k = 0; k < 512; ++k) table[k] = k;  // table[256 + v] = 256 + v: low byte v
    uint8_t o[5];
    const uint8_t pHigh[3] = {0, 200, 0}, pLow[3] = {0, 100, 0};
    ASSERT_TRUE(LookupByteToVector(pHigh, o, 5, table));
    EXPECT_EQ(o[1], 200);  // no deficit
    EXPECT_EQ(o[0], 0);
    ASSERT_TRUE(LookupByteToVector(pLow, o, 5, table));
    EXPECT_EQ(o[1], 100);
    EXPECT_EQ(o[4], 28);  // deficit 28 goes to the last byte when p[1] < 128
    EXPECT_EQ(o[0], 0);
    EXPECT_FALSE(LookupByteToVector(pLow, o, 2, table));
    CGrayImage two;
    ASSERT_TRUE(two.Allocate(4, 4, 2));
    EXPECT_FALSE(SaveChannelAsGray(two, 2, "unused.bmp"));
}

}  // namespace
