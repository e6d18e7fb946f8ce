// HDR scene decision at the edges of its rules: values exactly at a threshold, the last
// histogram block, the ends of the level tables, face-shift rounding and the face-luma bins.
// Every expected value is worked by hand in the comment beside it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SceneTestUtil.h"
#include "scene/HdrMode.h"
#include "scene/LumaThumbnail.h"

namespace mut_b_checks {

using scenetest::ApplyOverrides;
using scenetest::Overrides;
using xlqscene::Chdrmode;
using xlqscene::Chdrmodeday;

// Thumbnail of 40 x 25 = 1000 pixels: a pixel is one per mille of the weights.
constexpr int kMutBThumbW = 40;
constexpr int kMutBThumbH = 25;

// 1000 pixels: `runs` gives (value, count) pairs in order, the rest is `rest`.
std::vector<uint8_t> MutBThumb(const std::vector<std::pair<int, int>>& runs, int rest) {
    std::vector<uint8_t> t(kMutBThumbW * kMutBThumbH, static_cast<uint8_t>(rest));
    size_t at = 0;
    for (const auto& r : runs)
        for (int i = 0; i < r.second; ++i) t[at++] = static_cast<uint8_t>(r.first);
    return t;
}

struct MutBDetector {
    explicit MutBDetector(const Overrides& o = {}) {
        EXPECT_TRUE(m.Setup());
        m.hdrnum = 10;
        ApplyOverrides(m, o);
        m.ClearHistory();
    }

    // Histogram and block scores of one thumbnail (weights 1 everywhere by default).
    void Score(const std::vector<uint8_t>& thumb, bool flags[2], float* op, float* ud) {
        unsigned hist[256];
        Chdrmodeday& day = m.m_hdrmodeday;
        testing::internal::CaptureStdout();
        day.histogram(thumb.data(), kMutBThumbW, kMutBThumbH, hist);
        day.getmode(thumb.data(), flags, kMutBThumbW, kMutBThumbH, hist, op, ud, 100, 1.0f, 1000);
        testing::internal::GetCapturedStdout();
    }

    // SetEV on the given groups; returns the groups after the merge.
    void SetEV(float op, float ud, int evs[3], int counts[3], int iso, int exp, int faceLuma) {
        testing::internal::CaptureStdout();
        m.m_hdrmodeday.SetEV(op, ud, evs, counts, iso, 1.0f, exp, faceLuma);
        testing::internal::GetCapturedStdout();
    }

    Chdrmode m;
};

}  // namespace mut_b_checks

using namespace mut_b_checks;

// The spread is the mean absolute distance from the mean. 500 pixels at 0 and 500 at 20:
// mean 10, spread (500 x 10 + 500 x 10) / 1000 = 10. At nVarThres 10 the frame is scored
// (10 is not below 10): block 0 holds 500 per mille, OP = 500 x 0.01 x 100 = 500; value 20
// lies in block 4 (14..29) whose weights are 0, so UD = 0. At nVarThres 11 it is flat.
TEST(SceneDecisionEdges, SpreadExactlyAtTheThresholdIsScored) {
    const auto thumb = MutBThumb({{0, 500}}, 20);
    struct Case {
        int varThres;
        bool scored;
    } cases[] = {{10, true}, {11, false}, {9, true}};
    for (const auto& c : cases) {
        MutBDetector d({{"nVarThres", c.varThres}});
        bool flags[2] = {false, false};
        float op = -1.0f, ud = -1.0f;
        d.Score(thumb, flags, &op, &ud);
        SCOPED_TRACE(c.varThres);
        if (c.scored) {
            EXPECT_NEAR(op, 500.0f, 1e-3f);
            EXPECT_TRUE(flags[0]);
        } else {
            EXPECT_EQ(op, 0.0f);
            EXPECT_FALSE(flags[0]);
        }
        EXPECT_EQ(ud, 0.0f);
        EXPECT_FALSE(flags[1]);
    }
}

// OP flag = OP score strictly above nOPThres. 50 black pixels of 1000 (the rest at 128,
// spread (50 x 121.6 + 950 x 6.4) / 1000 = 12.16, above 10): OP = 50 per mille x 0.01 x 100
// = 50, which is not above 50; 51 black pixels give 51, which is.
TEST(SceneDecisionEdges, OPScoreExactlyAtTheThresholdSetsNoFlag) {
    struct Case {
        int black;
        int opThres;
        float op;
        bool flag;
    } cases[] = {{50, 50, 50.0f, false}, {51, 50, 51.0f, true}, {50, 49, 50.0f, true}};
    for (const auto& c : cases) {
        MutBDetector d({{"nOPThres", c.opThres}});
        bool flags[2] = {true, true};
        float op = -1.0f, ud = -1.0f;
        d.Score(MutBThumb({{0, c.black}}, 128), flags, &op, &ud);
        SCOPED_TRACE(std::to_string(c.black) + " black, threshold " + std::to_string(c.opThres));
        EXPECT_NEAR(op, c.op, 1e-4f);
        EXPECT_EQ(flags[0], c.flag);
        EXPECT_EQ(ud, 0.0f);  // 0 and 128 lie in blocks 0 and 7: UD weights 0
        EXPECT_FALSE(flags[1]);
    }
}

// With block starts 252, 253, 254, 255 for blocks 12..15, bin 255 is the only bin of block 15
// and bin 254 the only one of block 14. UD weight 100 on block 15 alone: 500 white pixels
// give UD = 500 x 0.01 x 100 = 500; the same weight on block 14 gives 0 from white pixels.
TEST(SceneDecisionEdges, LastHistogramBlockTakesTheTopBins) {
    Overrides o = {{"nHistBlock_12", 252}, {"nHistBlock_13", 253}, {"nHistBlock_14", 254},
                   {"nHistBlock_15", 255}};
    for (int k = 0; k < 16; ++k) o["nHistBlockWeightUD_" + std::to_string(k)] = 0;
    struct Case {
        int weightedBlock;
        int value;  // of the 500 bright pixels
        float ud;
    } cases[] = {{15, 255, 500.0f}, {14, 255, 0.0f}, {14, 254, 500.0f}, {15, 254, 0.0f},
                 {13, 253, 500.0f}};
    for (const auto& c : cases) {
        Overrides oc = o;
        oc["nHistBlockWeightUD_" + std::to_string(c.weightedBlock)] = 100;
        MutBDetector d(oc);
        bool flags[2];
        float op = -1.0f, ud = -1.0f;
        d.Score(MutBThumb({{c.value, 500}}, 128), flags, &op, &ud);
        EXPECT_NEAR(ud, c.ud, 1e-3f) << "block " << c.weightedBlock << " value " << c.value;
    }
}

// The ends of the level tables, through evs[0] of SetEV (rear day tables, one group each).
// Levels 20, 30, 40, 50, 60, 70, 80, 120 with EV- 0, -1, -2, -3, -4, -5, -6, -10.
TEST(SceneDecisionEdges, LevelTableEnds) {
    const int levels[8] = {20, 30, 40, 50, 60, 70, 80, 120};
    const int evMinus[8] = {0, -1, -2, -3, -4, -5, -6, -10};
    Overrides base;
    for (int i = 0; i < 8; ++i) {
        base["nRearOPScoreLevel_" + std::to_string(i)] = levels[i];
        base["nRearEVMinus_" + std::to_string(i)] = evMinus[i];
    }
    struct Case {
        int interp;
        float op;
        int ev0;
    } cases[] = {
        // Below L[0]: E[0]. Exactly at L[0]: the first level above 20 is 30, so E[1] without
        // interpolation, E[0] + (E[1] - E[0]) x 0 / 10 = 0 with it.
        {0, 19.5f, 0},
        {0, 20.0f, -1},
        {1, 20.0f, 0},
        // Between L[6] = 80 and L[7] = 120: j = 7. 100 gives E[7] = -10 without interpolation,
        // -6 + (-4 x 20) / 40 = -8 with it; 119.5 gives -6 + (-4 x 39) / 40 = -6 + (-3) = -9.
        {0, 100.0f, -10},
        {1, 100.0f, -8},
        {1, 119.5f, -9},
        // At and above L[7]: E[7].
        {1, 120.0f, -10},
        {0, 120.0f, -10},
        {1, 5000.0f, -10},
        // Inside: 79.9 is below 80, j = 6: -5 + (-1 x 9) / 10 = -5 without rounding up.
        {1, 79.9f, -5},
        {0, 79.9f, -6},
    };
    for (const auto& c : cases) {
        Overrides o = base;
        o["bInterPolation"] = c.interp;
        MutBDetector d(o);
        int evs[3] = {0, 0, 0};
        int counts[3] = {1, 1, 0};
        d.SetEV(c.op, 0.0f, evs, counts, 100, 1000, -1);
        EXPECT_EQ(evs[0], c.ev0) << "interp " << c.interp << " op " << c.op;
    }
}

// The face shift applies when max(exp, 1) x ISO x gain is strictly above its threshold;
// luma / 32 picks the table entry; interpolation rounds half up through + 16 before the
// truncating division by 32; mode 1 acts on negative shifts only.
TEST(SceneDecisionEdges, FaceShiftEdges) {
    struct Case {
        Overrides o;
        int luma;
        int exp;
        int ev0;  // evs[0] after the shift; the groups start at 0, 0, 0 with counts 1, 1, 0
    } cases[] = {
        // 128 x 100 x 1 = 12800 is not above 12800; 129 x 100 = 12900 is.
        {{{"nFaceShift_ISOxadrGain_Thres", 12800}, {"nFaceIntensityShift_3", -3}}, 100, 128, 0},
        {{{"nFaceShift_ISOxadrGain_Thres", 12800}, {"nFaceIntensityShift_3", -3}}, 100, 129, -3},
        // exp below 1 counts as 1: 1 x 100 = 100 is above 99, not above 100.
        {{{"nFaceShift_ISOxadrGain_Thres", 99}, {"nFaceIntensityShift_3", -3}}, 100, -5, -3},
        {{{"nFaceShift_ISOxadrGain_Thres", 100}, {"nFaceIntensityShift_3", -3}}, 100, -5, 0},
        // Luma 95 is entry 2, luma 96 entry 3, luma 127 entry 3, luma 128 entry 4.
        {{{"nFaceIntensityShift_2", -2}, {"nFaceIntensityShift_3", -3}, {"nFaceIntensityShift_4", -4}},
         95, 1000, -2},
        {{{"nFaceIntensityShift_2", -2}, {"nFaceIntensityShift_3", -3}, {"nFaceIntensityShift_4", -4}},
         96, 1000, -3},
        {{{"nFaceIntensityShift_2", -2}, {"nFaceIntensityShift_3", -3}, {"nFaceIntensityShift_4", -4}},
         127, 1000, -3},
        {{{"nFaceIntensityShift_2", -2}, {"nFaceIntensityShift_3", -3}, {"nFaceIntensityShift_4", -4}},
         128, 1000, -4},
        // Interpolated, luma 112 = 3 x 32 + 16: (16 x 1 + 16 x 0 + 16) / 32 = 1; luma 111:
        // (15 + 16) / 32 = 0. Negative: (16 x -1 + 16) / 32 = 0 and (16 x -3 + 16) / 32 = -1
        // (truncating).
        {{{"nFaceIntensityShiftInterPolation", 1}, {"nFaceIntensityShift_4", 1}}, 112, 1000, 1},
        {{{"nFaceIntensityShiftInterPolation", 1}, {"nFaceIntensityShift_4", 1}}, 111, 1000, 0},
        {{{"nFaceIntensityShiftInterPolation", 1}, {"nFaceIntensityShift_4", -1}}, 112, 1000, 0},
        {{{"nFaceIntensityShiftInterPolation", 1}, {"nFaceIntensityShift_4", -3}}, 112, 1000, -1},
        // Entry 8 at the top: luma 249 is entry 7, interpolated towards entry 8:
        // (25 x 8 + 7 x 0 + 16) / 32 = 216 / 32 = 6.
        {{{"nFaceIntensityShiftInterPolation", 1}, {"nFaceIntensityShift_8", 8}}, 249, 1000, 6},
    };
    for (const auto& c : cases) {
        Overrides o = c.o;
        o["nFaceShiftMode"] = 0;
        MutBDetector d(o);
        int evs[3] = {0, 0, 0};
        int counts[3] = {1, 1, 0};
        d.SetEV(0.0f, 0.0f, evs, counts, 100, c.exp, c.luma);
        EXPECT_EQ(evs[0], c.ev0) << "luma " << c.luma << " exp " << c.exp;
    }

    // Mode 1 with a bright group at +5 (UD 50 on the default tables, noise cap 15): a shift of
    // 0 changes nothing, -1 takes the bright EV off the other groups.
    struct ModeOne {
        int shift;
        int evs[2];
        int counts[2];
    } modeOne[] = {{0, {0, 5}, {2, 1}}, {1, {0, 5}, {2, 1}}, {-1, {-5, 0}, {2, 1}}};
    for (const auto& c : modeOne) {
        MutBDetector d({{"nFaceShiftMode", 1}, {"nFaceIntensityShift_3", c.shift},
                        {"nNoiseLevel_0", 1024}});
        int evs[3] = {0, 0, 0};
        int counts[3] = {1, 1, 1};
        d.SetEV(0.0f, 50.0f, evs, counts, 100, 1000, 100);
        EXPECT_EQ(evs[0], c.evs[0]) << "shift " << c.shift;
        EXPECT_EQ(evs[1], c.evs[1]) << "shift " << c.shift;
        EXPECT_EQ(counts[0], c.counts[0]) << "shift " << c.shift;
        EXPECT_EQ(counts[1], c.counts[1]) << "shift " << c.shift;
        EXPECT_EQ(counts[2], 0);
    }
}

// Face luma over a thumbnail of 100 x 80 (frame 200 x 160): the rectangle's half-perimeter
// must be above 100; only bins 20..249 with more than nFaceNumThres pixels count.
TEST(SceneDecisionEdges, FaceLumaBinsAndRectangleSize) {
    const int tw = 100, th = 80;
    auto run = [&](const std::vector<uint8_t>& t, XLQHDRFaceRect r, int numThres) {
        MutBDetector d;
        d.m.m_hdrmodeday.nFaceNumThres = numThres;
        d.m.m_nFrameWidth = 2 * tw;
        d.m.m_nFrameHeight = 2 * th;
        EXPECT_TRUE(xlqscene::PrepareThumbnail(&d.m));
        memcpy(d.m.m_pThumbnail, t.data(), t.size());
        XLQHDRDetectInput in = scenetest::MakeInput(2 * tw, 2 * th, nullptr);
        in.faceNum = 1;
        in.faces[0] = r;
        testing::internal::CaptureStdout();
        const int luma = d.m.FaceMeanLuma(in);
        testing::internal::GetCapturedStdout();
        return luma;
    };

    // Luma 120 at thumbnail columns 20..59, rows 10..49, 10 elsewhere.
    std::vector<uint8_t> face(tw * th, 10);
    for (int y = 10; y < 50; ++y)
        for (int x = 20; x < 60; ++x) face[y * tw + x] = 120;
    // (90 - 40) + (70 - 20) = 100: too small; one more column makes 101 (25 x 25 pixels of 120).
    EXPECT_EQ(run(face, {40, 20, 90, 70}, 30), -1);
    EXPECT_EQ(run(face, {40, 20, 91, 70}, 30), 120);
    EXPECT_EQ(run(face, {40, 20, 90, 71}, 30), 120);

    // Four bands of 100 pixels at 19, 20, 249 and 250 (thumbnail rows 0..19, columns 0..19;
    // rows 20..39 of the rectangle hold 0, below bin 20):
    // only 20 and 249 count, (20 x 100 + 249 x 100) / 200 = 134 (134.5 truncated).
    std::vector<uint8_t> bands(tw * th, 0);
    const int values[4] = {19, 20, 249, 250};
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x) bands[y * tw + x] = static_cast<uint8_t>(values[y / 5]);
    EXPECT_EQ(run(bands, {0, 0, 40, 80}, 30), 134);

    // Bins need more than nFaceNumThres pixels: 31 pixels of 100 count, 30 pixels of 200 do
    // not, so the luma is 100; with the threshold at 29 both count: (3100 + 6000) / 61 = 149.
    std::vector<uint8_t> counts(tw * th, 0);
    for (int i = 0; i < 31; ++i) counts[(i / 20) * tw + i % 20] = 100;
    for (int i = 0; i < 30; ++i) counts[(5 + i / 20) * tw + i % 20] = 200;
    EXPECT_EQ(run(counts, {0, 0, 40, 80}, 30), 100);
    EXPECT_EQ(run(counts, {0, 0, 40, 80}, 29), 149);
    EXPECT_EQ(run(counts, {0, 0, 40, 80}, 31), -1);  // no bin above 31
    // Threshold 0 with no pixel in 20..249: no total, no luma.
    EXPECT_EQ(run(std::vector<uint8_t>(tw * th, 10), {0, 0, 80, 80}, 0), -1);
}

// Once the window is full, the newest flag and score go to its last entry after the shift.
// hdrnum 3, hdropin 0, hdrScoreAVGNum 1 (EV- = -100 x trunc(OP score) / 1000 over [0, 1000),
// OP score = black pixels per mille): the EV follows the newest frame alone, and after three
// flat frames no OP flag is left in the window.
TEST(SceneDecisionEdges, NewestEntryOfAFullWindow) {
    Overrides o = {{"hdrdynamicEV", 1}, {"hdrScoreAVGNum", 1}, {"nMaxEVStep", 20}, {"hdropin", 0},
                   {"hdrudin", 20}, {"BackCamera_Satu_EV_Num_0_1", 0}, {"nRearEVMinus_1", -100}};
    for (int i = 1; i < 8; ++i) {
        o["nRearOPScoreLevel_" + std::to_string(i)] = 1000 * i;
        if (i > 1) o["nRearEVMinus_" + std::to_string(i)] = -100;
    }
    MutBDetector d(o);
    d.m.hdrnum = 3;
    d.m.ClearHistory();
    auto run = [&](const std::vector<uint8_t>& thumb, int mode) {
        d.m.m_nFrameWidth = 2 * kMutBThumbW;
        d.m.m_nFrameHeight = 2 * kMutBThumbH;
        EXPECT_TRUE(xlqscene::PrepareThumbnail(&d.m));
        memcpy(d.m.m_pThumbnail, thumb.data(), thumb.size());
        XLQHDRDetectInput in = scenetest::MakeInput(2 * kMutBThumbW, 2 * kMutBThumbH, nullptr);
        XLQHDRDetectOutput out;
        memset(&out, 0, sizeof(out));
        testing::internal::CaptureStdout();
        d.m.Decide(in, mode, &out);
        testing::internal::GetCapturedStdout();
        return out;
    };
    // Black 100, 200, 300, 400, 500 per mille (rest 128): the EV of each frame is its own.
    const int blacks[] = {100, 200, 300, 400, 500};
    for (int f = 0; f < 5; ++f) {
        const XLQHDRDetectOutput out = run(MutBThumb({{0, blacks[f]}}, 128), 2);
        ASSERT_GE(out.Total_Frame_Num, 1);
        EXPECT_EQ(out.EV[0], -blacks[f] / 10) << "frame " << f;
    }
    // Five OP flags, then flat frames analysed in mode 1: the window of three empties after
    // three of them (sums 2, 1, 0), and the fourth stays at 0.
    const auto flat = MutBThumb({}, 90);
    const int opModes[] = {1, 1, 0, 0};
    for (int f = 0; f < 4; ++f) EXPECT_EQ(run(flat, 1).opMode, opModes[f]) << "flat frame " << f;
}

// Luma of a texel: (77 R + 150 G + 29 B + 128) >> 8, halves rounded up. Blue 128 alone gives
// 3712 / 256 = 14.5 -> 15; red 255 gives 19635 / 256 = 76.7 -> 77; green 1 gives 150 / 256 ->
// 1; white gives 255. The thumbnail takes the texel at even row and column of each 2 x 2 block.
TEST(SceneDecisionEdges, TexelLumaRoundsHalvesUp) {
    const struct {
        uint8_t r, g, b;
        int luma;
    } cases[] = {{0, 0, 128, 15}, {255, 0, 0, 77}, {0, 1, 0, 1}, {255, 255, 255, 255},
                 {0, 0, 0, 0},    {1, 0, 0, 0},    {0, 0, 127, 14}};
    for (const auto& c : cases) {
        // 2 x 2 texels: the top-left one is the case, the others differ.
        uint8_t rgba[16] = {c.r, c.g, c.b, 255, 9, 9, 9, 255, 200, 200, 200, 255, 7, 7, 7, 255};
        uint8_t thumb = 0xEE;
        xlqscene::ThumbnailFromRgba(rgba, 2, 2, &thumb);
        EXPECT_EQ(thumb, c.luma) << int(c.r) << " " << int(c.g) << " " << int(c.b);
    }
}

// Frames of at least 2 x 2 and at most 2^30 - 1 pixels are analysed.
TEST(SceneDecisionEdges, FrameSizeLimits) {
    EXPECT_TRUE(xlqscene::FrameSizeValid(2, 2));
    EXPECT_FALSE(xlqscene::FrameSizeValid(1, 2));
    EXPECT_FALSE(xlqscene::FrameSizeValid(2, 1));
    EXPECT_TRUE(xlqscene::FrameSizeValid(3, 357913941));   // 1073741823 = 2^30 - 1
    EXPECT_FALSE(xlqscene::FrameSizeValid(2, 536870912));  // 2^30
    EXPECT_FALSE(xlqscene::FrameSizeValid(65536, 65536));  // 2^32: no 32-bit wrap to 0
}
