/*
 * Tests for the motion engine settings record. They cover how initialisation derives defaults and
 * the cell grid from the frame size, and how every setter refuses bad input without touching the
 * record. They also check how start refills the exposure ring, and how the target exposure follows
 * motion speed, moving area, ring minimum and step limit. The last tests cover the colour code of
 * a vector relative to the mean, and the history vote that decides whether global motion energy is
 * honoured. Each test builds its own record through fresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "motion/engine/MotionEngineSettings.h"

namespace {

// Frame period in milliseconds at the default 30 fps. The tests expect it as the default platform
// exposure and as the ring fill value.
const double kFrame = 1000.0 / 30.0;

// The check sits inside the helper, so a failed initialisation is reported, but the record is
// still returned.
MotionEngineSettings fresh(int w = 1920, int h = 1080) {
    MotionEngineSettings s;
    EXPECT_EQ(MotionEngineSettings_initialize(&s, w, h, 27, 2), 0u);
    return s;
}

TEST(MotionEngineSettings, DefaultsAndGrid) {
    MotionEngineSettings s = fresh();
    EXPECT_EQ(s.thresholdOffset, 1);
    EXPECT_EQ(s.workerCount, 3);
    EXPECT_EQ(s.workerCpuMask, 15);
    EXPECT_EQ(s.workerFallback, 2);
    EXPECT_EQ(s.mode, 1);
    EXPECT_EQ(s.energyHistoryLength, 6);
    // The grid counts match integer division plus one: 1920 / 96 + 1 = 21 and 1080 / 96 + 1 = 12.
    // For 100 x 100 with cells of 16 it is 100 / 16 + 1 = 7.
    EXPECT_EQ(s.cellWidth, 96);
    EXPECT_EQ(s.gridColumns, 21);
    EXPECT_EQ(s.gridRows, 12);
    EXPECT_EQ(s.roi[2], 1920);
    EXPECT_EQ(s.roiCells[2], 21);
    EXPECT_EQ(s.roiCells[3], 12);
    EXPECT_EQ(s.roiArea, 1920 * 1080);
    EXPECT_EQ(s.previousTarget, 33.333333333333336);
    // All 128 slots are filled at initialisation, even though only the first 30 form the active
    // ring.
    EXPECT_EQ(s.exposureRing[127], kFrame);
    EXPECT_EQ(s.exposureRingLength, 30);
    EXPECT_EQ(s.minAeRatio, 0.01);
    EXPECT_EQ(s.maxExposureDiff, 3.0);
    EXPECT_EQ(s.boxHistoryLength, 5);
    MotionEngineSettings t = fresh(100, 100);
    EXPECT_EQ(t.cellWidth, 16);
    EXPECT_EQ(t.gridColumns, 7);
    EXPECT_EQ(t.gridRows, 7);
    // A null record and a zero width are both refused with the general error code.
    EXPECT_EQ(MotionEngineSettings_initialize(nullptr, 10, 10, 27, 1), 0x80000001u);
    EXPECT_EQ(MotionEngineSettings_initialize(&t, 0, 10, 27, 1), 0x80000001u);
}

TEST(MotionEngineSettings, SettersCheckAndLeaveStateOnRefusal) {
    MotionEngineSettings s = fresh();
    const MotionEngineSettings before = s;
    const uint32_t bad = 0x80000001u;
    // (20, 30) is refused while (30, 30) is accepted below, so the first fraction may not be below
    // the second. Values above 100 and negative values are refused as well.
    EXPECT_EQ(MotionEngineSettings_setMotionAreaPercent(&s, 20, 30), bad);
    EXPECT_EQ(MotionEngineSettings_setMotionAreaPercent(&s, 101, 30), bad);
    EXPECT_EQ(MotionEngineSettings_setMotionAreaPercent(&s, 50, -1), bad);
    EXPECT_EQ(MotionEngineSettings_setNumExposureBuffer(&s, 0), bad);
    EXPECT_EQ(MotionEngineSettings_setNumExposureBuffer(&s, 129), bad);
    EXPECT_EQ(MotionEngineSettings_setWeight(&s, -0.1), bad);
    EXPECT_EQ(MotionEngineSettings_setWeight(&s, 1.1), bad);
    EXPECT_EQ(MotionEngineSettings_setWeight(&s, NAN), bad);
    EXPECT_EQ(MotionEngineSettings_setMaxExposureDiff(&s, 0.5), bad);
    EXPECT_EQ(MotionEngineSettings_setPlatformExposureTime(&s, 0.0), bad);
    EXPECT_EQ(MotionEngineSettings_setAcceptableMotionPixel(&s, 0), bad);
    EXPECT_EQ(MotionEngineSettings_setMode(&s, 0), bad);
    EXPECT_EQ(MotionEngineSettings_setFrameRate(&s, 0), bad);
    EXPECT_EQ(MotionEngineSettings_setFrameRate(&s, -30), bad);
    // An out-of-range threshold offset returns its own error code, not the general one.
    EXPECT_EQ(MotionEngineSettings_setThresholdOffset(&s, 6), 0x80000010u);
    EXPECT_EQ(MotionEngineSettings_setRoi(&s, nullptr), bad);
    // The byte comparison proves that none of the refused calls above changed any field.
    EXPECT_EQ(memcmp(&s, &before, sizeof(s)), 0);
    EXPECT_EQ(MotionEngineSettings_setWeight(nullptr, 0.5), bad);
    EXPECT_EQ(MotionEngineSettings_setMotionBoxStatus(nullptr, 1), bad);

    EXPECT_EQ(MotionEngineSettings_setMotionAreaPercent(&s, 30, 30), 0u);
    // The percentage is stored as a fraction, 30 / 100.
    EXPECT_EQ(s.areaHigh, 0.3);
    EXPECT_EQ(MotionEngineSettings_setNumExposureBuffer(&s, 128), 0u);
    EXPECT_EQ(MotionEngineSettings_setAcceptableMotionPixel(&s, 10), 0u);
    int32_t px = 0;
    EXPECT_EQ(MotionEngineSettings_getAcceptableMotionPixel(&s, &px), 0u);
    EXPECT_EQ(px, 10);
    EXPECT_EQ(MotionEngineSettings_setMinAeTimeDecreasingRatio(&s, 0.25f), 0u);
    float r = 0;
    EXPECT_EQ(MotionEngineSettings_getMinAeTimeDecreasingRatio(&s, &r), 0u);
    EXPECT_EQ(r, 0.25f);
    EXPECT_EQ(MotionEngineSettings_getMinAeTimeDecreasingRatio(&s, nullptr), bad);
    EXPECT_EQ(MotionEngineSettings_setThresholdOffset(&s, 5), 0u);
    EXPECT_EQ(MotionEngineSettings_setMotionBoxStatus(&s, 7), 0u);
    // The status 7 is stored as 1.
    EXPECT_EQ(s.motionBoxStatus, 1);
    int32_t code = -1;
    EXPECT_EQ(MotionEngineSettings_getFailureCode(&s, &code), 0u);
    EXPECT_EQ(code, 0);
    // The ROI is left, top, right, bottom, so its area is (1000 - 100) * (700 - 50). The right and
    // bottom edges are rounded up to cells as well: (1000 + 95) / 96 = 11 and (700 + 95) / 96 = 8.
    const int32_t roi[4] = {100, 50, 1000, 700};
    EXPECT_EQ(MotionEngineSettings_setRoi(&s, roi), 0u);
    EXPECT_EQ(s.roiArea, 900 * 650);
    EXPECT_EQ(s.roiCells[0], 2);  // (100 + 95) / 96
    EXPECT_EQ(s.roiCells[1], 1);
    EXPECT_EQ(s.roiCells[2], 11);
    EXPECT_EQ(s.roiCells[3], 8);
}

TEST(MotionEngineSettings, StartRefillsTheRingOnlyForAnotherExposure) {
    MotionEngineSettings s = fresh();
    s.exposureRing[3] = 7.0;  // a start with the default exposure leaves the ring untouched
    ASSERT_EQ(MotionEngineSettings_start(&s), 0u);
    EXPECT_EQ(s.exposureRing[3], 7.0);
    ASSERT_EQ(MotionEngineSettings_setPlatformExposureTime(&s, 20.0), 0u);
    ASSERT_EQ(MotionEngineSettings_start(&s), 0u);
    // Only the first exposureRingLength (30) slots are refilled, and previousTarget restarts from
    // the new exposure.
    for (int i = 0; i < 30; ++i) EXPECT_EQ(s.exposureRing[i], 20.0);
    EXPECT_EQ(s.exposureRing[30], kFrame);
    EXPECT_EQ(s.previousTarget, 20.0);
}

TEST(MotionEngineSettings, StaticSceneKeepsThePlatformExposure) {
    MotionEngineSettings s = fresh();
    for (int i = 0; i < 40; ++i) {
        double t = 0;
        // With zero vectors and no moving area, every call keeps the platform exposure.
        ASSERT_EQ(MotionEngineSettings_getTargetExposureTime(&s, nullptr, &t), 0u);
        EXPECT_EQ(t, kFrame);
    }
    EXPECT_EQ(MotionEngineSettings_getTargetExposureTime(&s, nullptr, nullptr), 0x80000001u);
}

TEST(MotionEngineSettings, ExposureSequenceInClosedForm) {
    // Moving vector (3, 4) at 30 fps, weight 0.5, no local motion: speed = 5 * 0.5 * 30 = 75
    // pixels per second; candidate q = P * 1 / 75. The advice falls by maxExposureDiff per call
    // from P until it reaches q, which stays the ring minimum.
    MotionEngineSettings s = fresh();
    ASSERT_EQ(MotionEngineSettings_setMaxExposureDiff(&s, 5.0), 0u);
    s.movingVector[0] = 3.0;
    s.movingVector[1] = 4.0;
    const double P = kFrame;
    // The candidate is floored at minAeRatio times P. Here P / 75 ≈ 0.444 exceeds P * 0.01 ≈
    // 0.333, so q is P / 75.
    const double q = std::max(P * 1.0 / 75.0, P * 0.01);
    double expected = P;
    for (int call = 0; call < 12; ++call) {
        double t = 0;
        ASSERT_EQ(MotionEngineSettings_getTargetExposureTime(&s, nullptr, &t), 0u);
        // Worked: 33.33 falls to 28.33, 23.33 and so on, reaching 3.33 after six calls. The
        // seventh call is held at q, well within the twelve calls.
        expected = std::max(expected - 5.0, q);
        EXPECT_DOUBLE_EQ(t, expected) << call;
    }
    EXPECT_NEAR(expected, P / 75.0, 1e-12);
    // The motion stops: the ring still holds the short candidates for 30 calls, then the
    // advice rises again by at most 5 per call.
    s.movingVector[0] = s.movingVector[1] = 0.0;
    double t = 0;
    // After 29 still-scene calls, one short candidate remains among the last 30 entries, so the
    // ring minimum is still q. The 30th call pushes it out, and the advice may rise only by
    // maxExposureDiff.
    for (int call = 0; call < 29; ++call) {
        ASSERT_EQ(MotionEngineSettings_getTargetExposureTime(&s, nullptr, &t), 0u);
        EXPECT_DOUBLE_EQ(t, q) << call;
    }
    ASSERT_EQ(MotionEngineSettings_getTargetExposureTime(&s, nullptr, &t), 0u);
    EXPECT_DOUBLE_EQ(t, q + 5.0);
}

TEST(MotionEngineSettings, AreaRatioAndMeasuredInterval) {
    // Local motion counts only in proportion to the moving area between the two fractions.
    MotionEngineSettings s = fresh(640, 480);
    ASSERT_EQ(MotionEngineSettings_setWeight(&s, 1.0), 0u);
    ASSERT_EQ(MotionEngineSettings_setMaxExposureDiff(&s, 1000.0), 0u);
    // A one-entry ring and a step limit of 1000 make each call return its own candidate directly.
    ASSERT_EQ(MotionEngineSettings_setNumExposureBuffer(&s, 1), 0u);
    s.meanVector[0] = 2.0;  // 2 px per frame
    const double A = 640.0 * 480.0;
    struct Case {
        double area, ratio;
    };
    const Case cases[] = {{0.10 * A, 0.0}, {0.15 * A, 0.0}, {0.5 * A, 0.5 / 0.75},
                          {0.75 * A, 1.0}, {A, 1.0}};
    for (const auto& c : cases) {
        s.movingArea = (int32_t)c.area;
        double t = 0;
        ASSERT_EQ(MotionEngineSettings_getTargetExposureTime(&s, nullptr, &t), 0u);
        // The ratio is 0 at or below 0.15 of the area and 1 at or above 0.75. Between the two it
        // is movingArea / (0.75 * A): at 0.5 * A that is about 0.667, giving a speed of 40 px/s
        // and P / 40.
        const double ratio = (c.ratio > 0 && c.ratio < 1) ? s.movingArea / (0.75 * A) : c.ratio;
        const double speed = ratio * 2.0 * 30.0;
        const double P = kFrame;
        // A speed of at most 1 pixel per second keeps the platform exposure.
        const double want = speed > 1.0 ? P / speed : P;
        EXPECT_DOUBLE_EQ(t, std::max(want, 0.01 * P)) << c.area;
    }
    // A measured interval of 50 ms replaces 1000 / frameRate once and is reset.
    s.movingArea = (int32_t)A;
    double interval = 50.0, t = 0;
    ASSERT_EQ(MotionEngineSettings_getTargetExposureTime(&s, &interval, &t), 0u);
    EXPECT_DOUBLE_EQ(t, kFrame / 40.0);  // 2 px per 50 ms = 40 px/s
    // The measured interval is consumed: it is zeroed, so the next call falls back to 1000 / 30
    // ms, giving 2 * 30 = 60 px/s.
    EXPECT_EQ(interval, 0.0);
    ASSERT_EQ(MotionEngineSettings_getTargetExposureTime(&s, &interval, &t), 0u);
    EXPECT_DOUBLE_EQ(t, kFrame / 60.0);
}

TEST(MotionEngineSettings, ColourCodeOfVectors) {
    MotionEngineSettings s = fresh();
    s.meanVector[0] = 1.5;
    s.meanVector[1] = -2.0;
    uint32_t u = 0, v = 0;
    ASSERT_EQ(MotionEngineSettings_getUVInfo(&s, &u, &v, 1.5, -2.0, 0, 0), 0u);
    EXPECT_EQ(u, 128u);  // the mean itself
    EXPECT_EQ(v, 128u);
    ASSERT_EQ(MotionEngineSettings_getUVInfo(&s, &u, &v, 2.0, -2.1, 0, 0), 0u);
    EXPECT_EQ(u, 143u);  // 0.5 * 30 + 128
    EXPECT_EQ(v, 125u);  // -0.1 * 30 + 128
    // Worked: (100 - 1.5) * 30 + 128 clamps to 255, and (-100 + 2) * 30 + 128 clamps to 0.
    ASSERT_EQ(MotionEngineSettings_getUVInfo(&s, &u, &v, 100.0, -100.0, 0, 0), 0u);
    EXPECT_EQ(u, 255u);
    EXPECT_EQ(v, 0u);
    // Without a record the two further arguments are the mean.
    EXPECT_EQ(MotionEngineSettings_getUVInfo(nullptr, &u, &v, 3.0, 4.0, 3.0, 3.0), 0x80000001u);
    // (3 - 3) * 30 + 128 = 128 and (4 - 3) * 30 + 128 = 158. The outputs are written even though
    // the call returns the error code.
    EXPECT_EQ(u, 128u);
    EXPECT_EQ(v, 158u);
}

TEST(MotionEngineSettings, HonourVoteNeedsTheMiddleTwoHistoryEntries) {
    // Weights of h1..h5: 0.07414, 0.50683, 0.50683, 0.07414, -0.0088355 and a constant
    // -0.0088355: the vote exceeds 1 only when h2 and h3 are both positive.
    struct Case {
        int h[5];  // 1: positive energy, newest first
        bool honoured;
    };
    // Worked: {0, 1, 1, 0, 0} gives 2 * 0.50683 - 0.0088355 ≈ 1.0048 > 1. Adding h5 subtracts
    // another 0.0088355, giving ≈ 0.9960, which is refused.
    const Case cases[] = {{{1, 1, 1, 1, 1}, true},  {{0, 1, 1, 0, 0}, true},
                          {{0, 1, 1, 0, 1}, false}, {{1, 1, 0, 1, 0}, false},
                          {{1, 0, 1, 1, 0}, false}, {{0, 0, 0, 0, 0}, false}};
    for (const auto& c : cases) {
        MotionEngineSettings s = fresh();
        s.movingVector[0] = 2.0;
        s.movingVector[1] = 3.0;
        s.movingEnergy = 7.0;
        s.energyHistoryIndex = 2;  // the newest entry is at 1, then 0, 5, 4, 3
        const int slot[5] = {1, 0, 5, 4, 3};
        for (int i = 0; i < 5; ++i) s.energyHistory[slot[i]] = c.h[i] ? 4.0 : 0.0;
        double x = 0, y = 0, e = -1;
        ASSERT_EQ(MotionEngineSettings_getGlobalMotionHonor(&s, &x, &y, &e), 0u);
        EXPECT_EQ(x, 2.0);
        EXPECT_EQ(y, 3.0);
        // The vectors are returned whatever the vote; only the energy is zeroed when the vote
        // fails.
        EXPECT_EQ(e, c.honoured ? 7.0 : 0.0) << c.h[0] << c.h[1] << c.h[2] << c.h[3] << c.h[4];
        // The plain getter returns the moving energy without consulting the history.
        ASSERT_EQ(MotionEngineSettings_getGlobalMotion(&s, &x, &y, &e), 0u);
        EXPECT_EQ(e, 7.0);
    }
    double x, y, e;
    EXPECT_EQ(MotionEngineSettings_getGlobalMotionHonor(nullptr, &x, &y, &e), 0x80000001u);
}

}  // namespace
