// HDR scene decision on synthetic thumbnails.
#include <gtest/gtest.h>

#include <vector>

#include "SceneTestUtil.h"
#include "scene/HdrMode.h"
#include "scene/LumaThumbnail.h"

using namespace xlqscene;
using scenetest::ApplyOverrides;
using scenetest::Overrides;

namespace {

// Thumbnail of 40 x 25 = 1000 pixels: one pixel is one per mille.
constexpr int kTW = 40;
constexpr int kTH = 25;

std::vector<uint8_t> Thumb(int black, int white, uint8_t rest = 128) {
    std::vector<uint8_t> t(kTW * kTH, rest);
    for (int i = 0; i < black; ++i) t[i] = 0;
    for (int i = 0; i < white; ++i) t[black + i] = 255;
    return t;
}

struct Detector {
    explicit Detector(const Overrides& o = {}) {
        EXPECT_TRUE(m.Setup());
        m.hdrnum = 10;
        ApplyOverrides(m, o);
        m.ClearHistory();
    }

    XLQHDRDetectOutput Run(const std::vector<uint8_t>& thumb, int mode, int tw = kTW, int th = kTH,
                           XLQHDRDetectInput* input = nullptr) {
        m.m_nFrameWidth = 2 * tw;
        m.m_nFrameHeight = 2 * th;
        EXPECT_TRUE(PrepareThumbnail(&m));
        memcpy(m.m_pThumbnail, thumb.data(), thumb.size());
        XLQHDRDetectInput in = input ? *input : scenetest::MakeInput(2 * tw, 2 * th, nullptr);
        XLQHDRDetectOutput out;
        memset(&out, 0x5A, sizeof(out));
        testing::internal::CaptureStdout();
        m.Decide(in, mode, &out);
        testing::internal::GetCapturedStdout();
        return out;
    }

    Chdrmode m;
};

std::vector<int> EVs(const XLQHDRDetectOutput& o) {
    return std::vector<int>(o.EV, o.EV + o.Total_Frame_Num);
}

}  // namespace

TEST(SceneEVList, EachSequenceOrdersTheExposuresAndNamesTheReference) {
    struct Case {
        int evs[3];
        int counts[3];
        int sequence;
        std::vector<int> ev;
        int evNum;
        int refIdx;
    } cases[] = {
        // Gap 15 below and above EV 0: k = 14 / 10 = 1, step 15 / 2 = 7.
        {{-15, 0, 15}, {1, 2, 1}, 0, {-15, -8, 0, 0, 7, 15}, 5, 2},
        {{-15, 0, 15}, {1, 2, 1}, 1, {0, 0, -8, -15, 7, 15}, 5, 0},
        {{-15, 0, 15}, {1, 2, 1}, 2, {0, 0, 15, 7, -15, -8}, 5, 0},
        // No reference group: the reference index starts at 0 and the one entry inserted
        // after the dark frame (-15 + 7 = -8) moves it to 1; EV_Num 1 + 1.
        {{-15, 0, 0}, {1, 0, 0}, 0, {-15, -8}, 2, 1},
        // First pass: R = -8 at index 1 swaps with -15 at index 0; R is then first at 0.
        {{-15, 0, 0}, {1, 0, 0}, 1, {-8, -15}, 2, 0},
        // Second pass: nothing above R = -8.
        {{-15, 0, 0}, {1, 0, 0}, 2, {-8, -15}, 2, 0},
        // Gap 30 with k = 29 / 10 = 2, step 10: -30, -30, -20, -10; reference 0 + 2.
        {{-30, 0, 0}, {2, 0, 0}, 0, {-30, -30, -20, -10}, 3, 2},
    };
    for (const auto& c : cases) {
        Detector d({{"hdrEVsequence", c.sequence}, {"nMaxEVStep", 10}});
        XLQHDRDetectOutput out;
        memset(&out, 0, sizeof(out));
        const int total = static_cast<int>(c.ev.size());
        out.EV[total] = 1234;
        d.m.BuildEVList(c.evs, c.counts, &out);
        EXPECT_EQ(EVs(out), c.ev) << c.sequence;
        EXPECT_EQ(out.Total_Frame_Num, total);
        EXPECT_EQ(out.EV_Num, c.evNum);
        EXPECT_EQ(out.RefIdx, c.refIdx) << c.evs[0] << " " << c.sequence;
        EXPECT_EQ(out.EV[total], 1234);  // beyond the list: untouched
    }
}

TEST(SceneEVList, ListsAreCutToTheRecord) {
    struct Case {
        int evs[3];
        int counts[3];
        int step;
        std::vector<int> ev;
        int evNum;
        int refIdx;
    } cases[] = {
        // 1 + 14 intermediates + 2 + 14 + 1 = 32 entries; the reference is the 16th.
        {{-15, 0, 15}, {1, 2, 1}, 1,
         {-15, -14, -13, -12, -11, -10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0}, 16, 15},
        // 21 frames of one EV.
        {{-3, 0, 0}, {21, 0, 0}, 10, std::vector<int>(16, -3), 1, 0},
        // The reference group lies beyond the record: it points at the last entry.
        {{-40, 0, 0}, {2, 1, 0}, 2, {-40, -40, -38, -36, -34, -32, -30, -28, -26, -24, -22, -20,
                                      -18, -16, -14, -12}, 15, 15},
    };
    for (const auto& c : cases) {
        Detector d({{"nMaxEVStep", c.step}});
        XLQHDRDetectOutput out;
        memset(&out, 0, sizeof(out));
        testing::internal::CaptureStdout();
        d.m.BuildEVList(c.evs, c.counts, &out);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.Total_Frame_Num, 16);
        EXPECT_EQ(EVs(out), c.ev);
        EXPECT_EQ(out.EV_Num, c.evNum);
        EXPECT_EQ(out.RefIdx, c.refIdx);
    }
}

TEST(SceneEVList, MergedGroupsAndOneFrameAnswer) {
    Detector d;
    XLQHDRDetectOutput out;
    memset(&out, 0, sizeof(out));
    const int one[3] = {0, 0, 0};
    const int oneCounts[3] = {0, 1, 0};
    d.m.BuildEVList(one, oneCounts, &out);
    EXPECT_EQ(EVs(out), std::vector<int>({0}));
    EXPECT_EQ(out.EV_Num, 1);
    EXPECT_EQ(out.RefIdx, 0);
    // EV- equal to EV0 merged into the first group, a brighter group after it.
    const int merged[3] = {0, 5, 0};
    const int mergedCounts[3] = {3, 1, 0};
    d.m.BuildEVList(merged, mergedCounts, &out);
    EXPECT_EQ(EVs(out), std::vector<int>({0, 0, 0, 5}));
    EXPECT_EQ(out.RefIdx, 3);
    EXPECT_EQ(out.EV_Num, 2);
}

TEST(SceneSetNum, CountsByCameraAndIsoTimesGain) {
    struct Case {
        int camera;
        float x;
        int counts[3];
    } cases[] = {
        {0, 500.0f, {1, 2, 2}},    {0, 999.0f, {1, 2, 2}},     {0, 1000.0f, {1, 6, 0}},
        {0, 12799.0f, {1, 6, 0}},  {0, 12800.0f, {1, 1, 0}},   {0, 0.0f, {1, 1, 0}},
        {1, 500.0f, {1, 4, 0}},    {1, 1000.0f, {1, 5, 0}},    {1, 4000.0f, {1, 5, 0}},
        {1, 4001.0f, {1, 6, 0}},   {1, -1.0f, {1, 1, 0}},      {2, 500.0f, {1, 1, 0}},
    };
    for (const auto& c : cases) {
        Detector d({{"CameraNum", c.camera}});
        int evs[3] = {0, 0, 0};
        int counts[3] = {0, 1, 0};
        d.m.m_hdrmodeday.SetNum(c.x, evs, counts);
        EXPECT_EQ(counts[0], c.counts[0]);
        EXPECT_EQ(counts[1], c.counts[1]) << c.camera << " " << c.x;
        EXPECT_EQ(counts[2], c.counts[2]) << c.camera << " " << c.x;
    }
}

TEST(SceneSetEV, DarkGroupEVFromTheLevelTables) {
    struct Case {
        Overrides o;
        float op;
        int iso;
        int ev0;
    } cases[] = {
        {{{"bInterPolation", 1}}, 60.0f, 100, -6},  // -5 + (-5 x 10) / 30
        {{{"bInterPolation", 0}}, 60.0f, 100, -10},
        {{{"bInterPolation", 0}}, 50.0f, 100, -10},  // first level strictly above 50 is 80
        {{{"bInterPolation", 1}}, 50.0f, 100, -5},
        {{{"bInterPolation", 1}}, 200.0f, 100, -15},
        {{{"bInterPolation", 1}}, 1.0e6f, 100, -15},
        {{{"bInterPolation", 1}}, 10.0f, 100, -1},  // 0 + (-5 x 10) / 50
        // Night tables from ISO x gain 1000 on.
        {{{"nRearEVMinusNightTime_1", -7}, {"nRearEVMinusNightTime_2", -7}}, 60.0f, 1000, -7},
        {{{"nRearEVMinusNightTime_1", -7}, {"nRearEVMinusNightTime_2", -7}}, 60.0f, 999, -6},
        // Front tables for any camera other than 0.
        {{{"CameraNum", 3}, {"nFrontEVMinus_2", -20}}, 60.0f, 100, -10},
    };
    for (const auto& c : cases) {
        Detector d(c.o);
        int evs[3] = {0, 0, 0};
        int counts[3] = {1, 1, 0};
        testing::internal::CaptureStdout();
        d.m.m_hdrmodeday.SetEV(c.op, 0.0f, evs, counts, c.iso, 1.0f, 1000, -1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(evs[0], c.ev0) << c.op << " iso " << c.iso;
        EXPECT_EQ(counts[0], 1);
        EXPECT_EQ(counts[1], 1);
    }
}

TEST(SceneSetEV, BrightGroupIsCappedByNoiseInTheMiddleRangeOnly) {
    const Overrides plus = {{"nRearEVPlus_4", 20}, {"nRearEVPlus_5", 30}, {"nRearEVPlus_6", 40},
                            {"nRearEVPlus_7", 50}};
    struct Case {
        Overrides noise;
        float ud;
        int ev2;
    } cases[] = {
        {{}, 150.0f, 15},                                               // cap 15 (K 1 < 1024)
        {{{"nNoiseLevel_0", 0}, {"nNoiseLevel_1", 0}, {"nNoiseLevel_2", 2}}, 150.0f, 10},
        {{{"nNoiseLevel_0", 0}, {"nNoiseLevel_1", 0}, {"nNoiseLevel_2", 2}}, 200.0f, 50},
        {{{"nNoiseLevel_0", 0}, {"nNoiseLevel_1", 0}, {"nNoiseLevel_2", 2}}, 40.0f, 4},
    };
    for (const auto& c : cases) {
        Overrides o = plus;
        for (auto& kv : c.noise) o[kv.first] = kv.second;
        for (int i = 0; i < 8; ++i) {
            if (!o.count("nNoiseLevel_" + std::to_string(i))) o["nNoiseLevel_" + std::to_string(i)] = 1024;
        }
        Detector d(o);
        int evs[3] = {0, 0, 0};
        int counts[3] = {1, 1, 1};
        testing::internal::CaptureStdout();
        d.m.m_hdrmodeday.SetEV(0.0f, c.ud, evs, counts, 100, 1.0f, 1000, -1);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(evs[1], c.ev2) << c.ud;  // the bright group moved up after the merge
        EXPECT_EQ(counts[0], 2);
    }
}

TEST(SceneSetEV, NoiseInterpolatesOverTheIsoList) {
    // ISO 800 -> 1024, 1200 -> 2048: ISO 1000 gives 1536, K = 1.5.
    Detector d({{"nYNoiseList_1", 2048}, {"nYNoiseList_2", 2048}, {"nYNoiseList_7", 3072},
                {"nNoiseLevel_0", 1},
                {"nNoiseLevel_1", 2}, {"nNoiseLevel_2", 3}});
    EXPECT_EQ(d.m.m_hdrmodeday.NoiseEVPlusCap(1000, 1.0f), 12);
    EXPECT_EQ(d.m.m_hdrmodeday.NoiseEVPlusCap(700, 1.0f), 12);     // K = 1: first level above is 2
    EXPECT_EQ(d.m.m_hdrmodeday.NoiseEVPlusCap(700, 0.5f), 15);     // K = 0.5 < 1
    EXPECT_EQ(d.m.m_hdrmodeday.NoiseEVPlusCap(12800, 1.0f), 0);    // K = 3: no level above it
    // Large table values: the interpolation product needs 64 bits.
    Detector big({{"nISONum", 2}, {"nISOList_0", 1}, {"nISOList_1", 2147483647},
                  {"nYNoiseList_0", 1}, {"nYNoiseList_1", 2147483647}, {"nNoiseLevel_0", 1024},
                  {"nNoiseLevel_1", 1024}});
    // noise = 1073741824, K = noise / 2^20 = 1024: not below any level -> last cap.
    EXPECT_EQ(big.m.m_hdrmodeday.NoiseEVPlusCap(1073741824, 1.0f / 1024.0f), 12);
    EXPECT_EQ(big.m.m_hdrmodeday.NoiseEVPlusCap(1073741823 / 2, 1.0f / 1024.0f), 15);
}

TEST(SceneSetEV, FaceShift) {
    const Overrides faces = {{"nFaceIntensityShift_3", -3}, {"nFaceIntensityShift_4", -9}};
    struct Case {
        Overrides o;
        int faceLuma;
        int exp;
        int evs[3];
        int counts[3];
    } cases[] = {
        // Mode 0 adds the shift to every group; equal groups then merge.
        {{{"nFaceShiftMode", 0}}, 120, 1000, {-3, 0, 0}, {2, 0, 0}},
        {{{"nFaceShiftMode", 0}, {"nFaceIntensityShiftInterPolation", 1}}, 120, 1000, {-7, 0, 0}, {2, 0, 0}},
        // No face luma, or exposure x ISO x gain not above the threshold: no shift.
        {{{"nFaceShiftMode", 0}}, -1, 1000, {0, 0, 0}, {2, 0, 0}},
        {{{"nFaceShiftMode", 0}, {"nFaceShift_ISOxadrGain_Thres", 12800}}, 120, 100, {0, 0, 0}, {2, 0, 0}},
        {{{"nFaceShiftMode", 0}, {"nFaceMode", 0}}, 120, 1000, {0, 0, 0}, {2, 0, 0}},
        // Mode 1 with a positive shift changes nothing.
        {{{"nFaceShiftMode", 1}, {"nFaceIntensityShift_3", 4}}, 120, 1000, {0, 0, 0}, {2, 0, 0}},
    };
    for (const auto& c : cases) {
        Overrides o = faces;
        for (auto& kv : c.o) o[kv.first] = kv.second;
        Detector d(o);
        int evs[3] = {0, 0, 0};
        int counts[3] = {1, 1, 0};
        testing::internal::CaptureStdout();
        d.m.m_hdrmodeday.SetEV(0.0f, 0.0f, evs, counts, 100, 1.0f, c.exp, c.faceLuma);
        testing::internal::GetCapturedStdout();
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(evs[k], c.evs[k]) << "luma " << c.faceLuma << " k " << k;
            EXPECT_EQ(counts[k], c.counts[k]) << "luma " << c.faceLuma << " k " << k;
        }
    }
    // Mode 1, negative shift: the bright EV is taken off the other groups.
    // (nNoiseLevel 1024 lifts the default noise cap of 0 off the bright group.)
    Detector d({{"nFaceShiftMode", 1}, {"nFaceIntensityShift_3", -2}, {"nNoiseLevel_0", 1024}});
    int evs[3] = {0, 0, 0};
    int counts[3] = {1, 1, 1};
    testing::internal::CaptureStdout();
    d.m.m_hdrmodeday.SetEV(0.0f, 50.0f, evs, counts, 100, 1.0f, 1000, 100);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(evs[0], -5);
    EXPECT_EQ(evs[1], 0);
    EXPECT_EQ(counts[0], 2);
    EXPECT_EQ(counts[1], 1);
    EXPECT_EQ(counts[2], 0);
}

TEST(SceneFaceLuma, MeanOverTheFaceRectangle) {
    Detector d;
    // Thumbnail 100 x 80 (frame 200 x 160); a face of luma 120 at thumbnail [20,60) x [10,50).
    const int tw = 100, th = 80;
    std::vector<uint8_t> t(tw * th, 10);
    for (int y = 10; y < 50; ++y)
        for (int x = 20; x < 60; ++x) t[y * tw + x] = 120;
    d.m.m_nFrameWidth = 2 * tw;
    d.m.m_nFrameHeight = 2 * th;
    ASSERT_TRUE(PrepareThumbnail(&d.m));
    memcpy(d.m.m_pThumbnail, t.data(), t.size());
    struct Case {
        XLQHDRFaceRect r;
        int luma;
    } cases[] = {
        {{40, 20, 120, 100}, 120},
        {{-50, -70, 120, 100}, 120},      // negative corners clipped to 0 (luma 10 is below 20)
        {{40, 20, 5000, 5000}, 120},      // clipped to the frame
        {{40, 20, 80, 60}, -1},           // half-perimeter 80: no luma
        // Columns 20..22, rows 10..79 after clipping: 120 pixels of 120 and 90 of 10.
        {{40, 20, 46, 200}, 120},
        {{120, 100, 40, 20}, -1},         // inverted rectangle
    };
    d.m.m_hdrmodeday.nFaceNumThres = 30;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        XLQHDRDetectInput in = scenetest::MakeInput(2 * tw, 2 * th, nullptr);
        in.faceNum = 1;
        in.faces[0] = cases[i].r;
        testing::internal::CaptureStdout();
        const int luma = d.m.FaceMeanLuma(in);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(luma, cases[i].luma) << i;
    }
    d.m.m_hdrmodeday.nFaceNumThres = 200;  // 120 pixels are no longer enough
    XLQHDRDetectInput in = scenetest::MakeInput(2 * tw, 2 * th, nullptr);
    in.faceNum = 1;
    in.faces[0] = {40, 20, 46, 200};
    testing::internal::CaptureStdout();
    EXPECT_EQ(d.m.FaceMeanLuma(in), -1);
    testing::internal::GetCapturedStdout();
}

TEST(SceneHistogram, WeightedByThirdsAndQuarters) {
    Detector d;
    Chdrmodeday& day = d.m.m_hdrmodeday;
    const int w = 13, h = 10;  // w / 4 = 3, h / 3 = 3: the last groups take the remainder
    std::vector<uint8_t> img(w * h);
    for (int i = 0; i < w * h; ++i) img[i] = static_cast<uint8_t>((i * 37) & 0xFF);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) day.nADGWeightMap[r][c] = 1 + r * 4 + c;
    unsigned hist[256];
    testing::internal::CaptureStdout();
    day.histogram(img.data(), w, h, hist);
    testing::internal::GetCapturedStdout();
    unsigned ref[256] = {0};
    unsigned total = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const int r = y < 3 ? 0 : (y < 6 ? 1 : 2);
            const int c = x < 3 ? 0 : (x < 6 ? 1 : (x < 9 ? 2 : 3));
            ref[img[y * w + x]] += 1 + r * 4 + c;
            total += 1 + r * 4 + c;
        }
    }
    for (int i = 0; i < 256; ++i) EXPECT_EQ(hist[i], ref[i]) << i;
    EXPECT_EQ(day.m_nHistTotal, total);

    day.histogramopt = 0;
    testing::internal::CaptureStdout();
    const unsigned mean = day.histogram(img.data(), w, h, hist);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(day.m_nHistTotal, static_cast<unsigned>(w * h));
    unsigned sum = 0;
    for (int i = 0; i < w * h; ++i) sum += img[i];
    EXPECT_EQ(mean, sum / (w * h));
}

TEST(SceneDecision, FlatAndSplitFrames) {
    Detector d;
    bool flags[2];
    float op = -1, ud = -1;
    unsigned hist[256];
    // Flat grey: spread 0 below nVarThres.
    std::vector<uint8_t> flat = Thumb(0, 0, 90);
    testing::internal::CaptureStdout();
    d.m.m_hdrmodeday.histogram(flat.data(), kTW, kTH, hist);
    d.m.m_hdrmodeday.getmode(flat.data(), flags, kTW, kTH, hist, &op, &ud, 100, 1.0f, 1000);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(flags[0]);
    EXPECT_FALSE(flags[1]);
    EXPECT_EQ(op, 0.0f);
    EXPECT_EQ(ud, 0.0f);
    // Half black, half white: OP = 500 x 0.01 x 100, UD = 500 x 0.01 x 10.
    std::vector<uint8_t> split = Thumb(500, 500);
    testing::internal::CaptureStdout();
    d.m.m_hdrmodeday.histogram(split.data(), kTW, kTH, hist);
    d.m.m_hdrmodeday.getmode(split.data(), flags, kTW, kTH, hist, &op, &ud, 100, 1.0f, 1000);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NEAR(op, 500.0f, 1e-3);
    EXPECT_NEAR(ud, 50.0f, 1e-4);
    EXPECT_TRUE(flags[0]);
    EXPECT_FALSE(flags[1]);  // 50 is not above nUDThres 50
    EXPECT_NE(out.find("AVG Variance 127.500000"), std::string::npos);
    // No pixel with weight: judged as flat, no division by zero.
    for (auto& row : d.m.m_hdrmodeday.nADGWeightMap)
        for (auto& v : row) v = 0;
    testing::internal::CaptureStdout();
    d.m.m_hdrmodeday.histogram(split.data(), kTW, kTH, hist);
    d.m.m_hdrmodeday.getmode(split.data(), flags, kTW, kTH, hist, &op, &ud, 100, 1.0f, 1000);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(d.m.m_hdrmodeday.m_nHistTotal, 0u);
    EXPECT_FALSE(flags[0]);
    EXPECT_EQ(op, 0.0f);
}

TEST(SceneDecision, WindowOfForcedFrames) {
    // hdropin 6 with hdrnum 10: the seventh forced frame turns opMode on.
    Detector d({{"hdropin", 6}, {"hdrudin", 8}});
    const auto flat = Thumb(0, 0, 90);
    for (int frame = 1; frame <= 12; ++frame) {
        const XLQHDRDetectOutput out = d.Run(flat, 2);
        EXPECT_EQ(out.opMode, frame >= 7 ? 1 : 0) << frame;
        EXPECT_EQ(out.udMode, frame >= 9 ? 1 : 0) << frame;
        // Without the dynamic step the answer is one frame at EV 0.
        EXPECT_EQ(EVs(out), std::vector<int>({0}));
        EXPECT_EQ(out.RefIdx, 0);
        EXPECT_EQ(out.EV_Num, 1);
    }
    // Flat frames analysed normally push the forced flags out of the window again.
    for (int frame = 1; frame <= 10; ++frame) {
        const XLQHDRDetectOutput out = d.Run(flat, 1);
        EXPECT_EQ(out.opMode, frame <= 3 ? 1 : 0) << frame;  // 9, 8, 7 forced flags remain
    }
    EXPECT_EQ(d.m.m_nFrameCount, 22);
}

TEST(SceneDecision, EmptyWindowNeverReportsHdr) {
    Detector d({{"hdropin", 0}, {"hdrudin", 0}, {"hdrdynamicEV", 1}});
    d.m.hdrnum = 0;
    const auto split = Thumb(500, 500);
    for (int frame = 0; frame < 5; ++frame) {
        const XLQHDRDetectOutput out = d.Run(split, 2);
        EXPECT_EQ(out.opMode, 0);
        EXPECT_EQ(out.udMode, 0);
    }
    for (int i = 0; i < kHistoryLength; ++i) EXPECT_EQ(d.m.m_bOPHistory[i], 0);
}

TEST(SceneDecision, DynamicStepAveragesTheNewestScores) {
    // EV- = -100 x trunc(opMean) / 1000 over [0, 1000); OP score = black per mille.
    Overrides o = {{"hdrdynamicEV", 1}, {"hdrScoreAVGNum", 3}, {"nMaxEVStep", 20},
                   {"BackCamera_Satu_EV_Num_0_1", 0}, {"nRearEVMinus_1", -100}};
    for (int i = 1; i < 8; ++i) {
        o["nRearOPScoreLevel_" + std::to_string(i)] = 1000 * i;
        if (i > 1) o["nRearEVMinus_" + std::to_string(i)] = -100;
    }
    Detector d(o);
    const int blacks[] = {250, 500, 700, 100, 900};
    // Expected means: 250, 375, 483.3, 433.3, 566.7 -> EV -25, -37, -48, -43, -56.
    const int expected[] = {-25, -37, -48, -43, -56};
    for (int f = 0; f < 5; ++f) {
        const XLQHDRDetectOutput out = d.Run(Thumb(blacks[f], 0), 2);
        ASSERT_GE(out.Total_Frame_Num, 3);
        EXPECT_EQ(out.EV[0], expected[f]) << f;
        EXPECT_EQ(out.EV[out.RefIdx], 0);
        EXPECT_EQ(out.EV[out.Total_Frame_Num - 1], 0);
    }
    // A window smaller than the average count averages the whole window.
    Detector small(o);
    small.m.hdrnum = 2;
    small.Run(Thumb(100, 0), 2);
    small.Run(Thumb(300, 0), 2);
    const XLQHDRDetectOutput out = small.Run(Thumb(800, 0), 2);  // window holds 300, 800
    EXPECT_EQ(out.EV[0], -55);
}

TEST(SceneDecision, GateOfTheDynamicStep) {
    const Overrides o = {{"hdrdynamicEV", 1}, {"hdropin", 0}, {"hdrudin", 20}};
    const auto split = Thumb(500, 500);  // OP flag set by the image
    const auto flat = Thumb(0, 0, 90);
    struct Case {
        Overrides extra;
        std::vector<uint8_t> thumb;
        int mode;
        bool dynamic;
    } cases[] = {
        {{}, split, 1, true},                      // opMode 1 after one OP flag
        {{}, flat, 1, false},                      // both modes 0
        {{}, flat, 2, true},                       // forced
        {{}, split, 3, false},                     // other modes never run it
        {{}, split, -1, false},
        {{{"hdrdynamicEV", 0}}, split, 2, false},
    };
    for (const auto& c : cases) {
        Overrides all = o;
        for (auto& kv : c.extra) all[kv.first] = kv.second;
        Detector d(all);
        const XLQHDRDetectOutput out = d.Run(c.thumb, c.mode);
        if (c.dynamic) {
            EXPECT_GT(out.Total_Frame_Num, 1) << c.mode;
        } else {
            EXPECT_EQ(EVs(out), std::vector<int>({0})) << c.mode;
        }
    }
}

TEST(SceneDecision, NoReferenceGroupStillCountsTheInsertedExposure) {
    // Rear camera with ISO x gain 2000 and no reference frames configured: counts 1, 0, 0.
    // 500 of 1000 pixels black: OP score 500 x 0.01 x 100 = 500 >= 200, so EV- = -15 (night
    // tables, same defaults). EV0 stays 0; one entry at -15 + 15 / 2 = -8 is inserted, and the
    // reference index grows with it from 0 to 1.
    Detector d({{"hdrdynamicEV", 1}, {"BackCamera_Satu_EV_Num_1_0", 0}});
    XLQHDRDetectInput in = scenetest::MakeInput(2 * kTW, 2 * kTH, nullptr, 2000, 1.0f);
    const XLQHDRDetectOutput out = d.Run(Thumb(500, 0), 2, kTW, kTH, &in);
    EXPECT_EQ(EVs(out), std::vector<int>({-15, -8}));
    EXPECT_EQ(out.RefIdx, 1);
    EXPECT_EQ(out.EV_Num, 2);
}

TEST(SceneDecision, FaceLumaShiftsTheWholeList) {
    // A dark face in a flat frame: face luma 60, shift -4 on every group.
    Detector d({{"hdrdynamicEV", 1}, {"nFaceShiftMode", 0}, {"nFaceIntensityShift_1", -4},
                {"BackCamera_Satu_EV_Num_0_1", 0}});
    const int tw = 100, th = 80;
    std::vector<uint8_t> t(tw * th, 90);
    for (int y = 10; y < 50; ++y)
        for (int x = 20; x < 60; ++x) t[y * tw + x] = 60;
    XLQHDRDetectInput in = scenetest::MakeInput(2 * tw, 2 * th, nullptr);
    in.faceNum = 1;
    in.faces[0] = {40, 20, 120, 100};
    const XLQHDRDetectOutput out = d.Run(t, 2, tw, th, &in);
    EXPECT_EQ(EVs(out), std::vector<int>({-4, -4, -4}));
    EXPECT_EQ(out.EV_Num, 1);
    EXPECT_EQ(out.RefIdx, 0);
}
