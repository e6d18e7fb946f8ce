/*
 * Checks the frame-geometry helpers against tables of expected values: working scale and level
 * count, level size, engine cell and coarse-grid size, buffer byte counts and size classes.
 * naiveLevels gives an independent count of pyramid levels to compare with MotionCore_levelCount.
 * Negative divisor or minimum-side arguments select the construction defaults; for the level
 * reference that minimum side is 64. Null outputs or a zero dimension are refused with 0x80000001.
 */
#include <gtest/gtest.h>

#include "motion/engine/MotionCoreGeometry.h"
#include "motion/engine/MotionMesh.h"

namespace {

// Level count by repeated halving of the longer side, written independently of the core.
int naiveLevels(int w, int h, int minSide) {
    int n = 0;
    // The positive-side guard stops the count once both sides reach zero, even when minSide is
    // zero or negative.
    while (std::max(w, h) >= minSide && std::max(w, h) > 0) {
        ++n;
        // Each level halves a side rounded down to even: 90 -> 44, and 500 -> 250 -> 124, matching
        // the MotionCore_levelSize checks below.
        w = (w / 4) * 2;
        h = (h / 4) * 2;
    }
    return n;
}

TEST(MotionCoreGeometry, ScalesAndLevelsOfTheSizeExamples) {
    struct Case {
        int w, h, divisor, minSide, s, workW, workH, levels;
    };
    const Case cases[] = {
        // engine values
        {1920, 1080, 160, 40, 12, 160, 90, 3},
        {1280, 720, 160, 40, 8, 160, 90, 3},
        {640, 480, 160, 40, 4, 160, 120, 3},
        // construction values (negative arguments select them)
        {1920, 1080, -1, -1, 3, 640, 360, 4},
        {1280, 720, -1, -1, 2, 640, 360, 4},
        {3840, 2160, -1, -1, 6, 640, 360, 4},
        {1000, 1000, -1, -1, 2, 500, 500, 3},
        // longer side below 128: no level at the construction values
        {120, 100, -1, -1, 2, 60, 50, 0},
        // engine values: a longer frame side of 80 still has one level, 78 none
        {80, 20, 160, 40, 2, 40, 10, 1},
        {78, 20, 160, 40, 2, 39, 10, 0},
    };
    for (const auto& c : cases) {
        int s = MotionCore_workingScale(c.w, c.h, c.divisor);
        EXPECT_EQ(s, c.s) << c.w << "x" << c.h;
        EXPECT_EQ(c.w / s, c.workW);
        EXPECT_EQ(c.h / s, c.workH);
        // Traced for 640 x 480 at the engine values: the working size 160 x 120 counts at 160 and
        // 80 and 40 (40 >= 40), then stops at 20, giving 3.
        int l = MotionCore_levelCount(c.w / s, c.h / s, c.minSide);
        EXPECT_EQ(l, c.levels) << c.w << "x" << c.h;
        EXPECT_EQ(l, naiveLevels(c.w / s, c.h / s, c.minSide < 0 ? 64 : c.minSide));
    }
    int w, h;
    MotionCore_levelSize(500, 500, 2, &w, &h);
    EXPECT_EQ(w, 124);
    EXPECT_EQ(h, 124);
    MotionCore_levelSize(160, 90, 1, &w, &h);
    EXPECT_EQ(w, 80);
    EXPECT_EQ(h, 44);
    // A zero frame side or a zero divisor yields scale 0 rather than a division by zero.
    EXPECT_EQ(MotionCore_workingScale(0, 10, 160), 0);
    EXPECT_EQ(MotionCore_workingScale(10, 10, 0), 0);
}

TEST(MotionCoreGeometry, EngineGridAndCellSize) {
    struct Case {
        int w, h, cell, cols, rows;
    };
    const Case cases[] = {{1920, 1080, 96, 21, 12}, {100, 100, 16, 7, 7}, {640, 480, 32, 21, 16},
                          {130, 100, 16, 9, 7}};
    for (const auto& c : cases) {
        int cw = 0, ch = 0, cols = 0, rows = 0;
        ASSERT_EQ(MotionCore_getCellSize(&cw, &ch, c.w, c.h, 160), 0u);
        ASSERT_EQ(MotionCore_getCoarseGridSize(&cols, &rows, c.w, c.h, 160), 0u);
        EXPECT_EQ(cw, c.cell) << c.w;
        EXPECT_EQ(ch, c.cell);
        EXPECT_EQ(cols, c.cols) << c.w;
        EXPECT_EQ(rows, c.rows) << c.w;
    }
    int a, b;
    EXPECT_EQ(MotionCore_getCoarseGridSize(nullptr, &b, 64, 64, 160), 0x80000001u);
    EXPECT_EQ(MotionCore_getCellSize(&a, nullptr, 64, 64, 160), 0x80000001u);
    EXPECT_EQ(MotionCore_getCoarseGridSize(&a, &b, 0, 64, 160), 0x80000001u);
    // -1 selects the divisor 640.
    ASSERT_EQ(MotionCore_getCoarseGridSize(&a, &b, 1920, 1080, -1), 0u);
    EXPECT_EQ(a, 81);
    EXPECT_EQ(b, 46);
    // 160 x 90 is the 1920 x 1080 working size at divisor 160, so both byte counts equal the mesh
    // buffers for that grid with 8 x 8 blocks.
    EXPECT_EQ(MotionCore_getVectorGridBytes(1920, 1080, 160), MotionMesh_getBufferSize(160, 90, 8, 8));
    EXPECT_EQ(MotionCore_getLatticeBytes(1920, 1080, 160),
              MotionMesh_getBlockBufferSize(160, 90, 8, 8));
}

TEST(MotionCoreGeometry, SizeClasses) {
    // Class 0 holds 33177600 = 7680 x 4320 pixels; a frame just below a class's pixel count falls
    // to a later class (1920 x 1079 gives 9), and class 23 with 0 pixels takes frames below 128 x
    // 96.
    EXPECT_EQ(MotionEngine_getSizeClass(7680, 4320), 0);   // exactly the first class
    EXPECT_EQ(MotionEngine_getSizeClass(7681, 4320), 24);  // above the first
    EXPECT_EQ(MotionEngine_getSizeClass(1920, 1080), 8);
    EXPECT_EQ(MotionEngine_getSizeClass(1920, 1079), 9);
    EXPECT_EQ(MotionEngine_getSizeClass(640, 480), 18);
    EXPECT_EQ(MotionEngine_getSizeClass(128, 96), 22);
    EXPECT_EQ(MotionEngine_getSizeClass(10, 10), 23);
    EXPECT_EQ(MotionEngine_getSizeClassPixels(0), 33177600);
    EXPECT_EQ(MotionEngine_getSizeClassPixels(22), 12288);
    EXPECT_EQ(MotionEngine_getSizeClassPixels(23), 0);
    EXPECT_EQ(MotionEngine_getSizeClassPixels(-1), 0);
}

}  // namespace
