#include <gtest/gtest.h>

#include <vector>

#include "motion/engine/MotionEngineStats.h"

namespace {

struct StatsFixture : ::testing::Test {
    std::vector<uint8_t> block = std::vector<uint8_t>(1 << 20);
    ComHeap heap{};
    MotionEngineSettings s{};
    MotionEngineStats st{};
    void SetUp() override {
        ASSERT_EQ(ComHeap_init(&heap, block.data(), (uint32_t)block.size()), 0u);
        ASSERT_EQ(MotionEngineSettings_initialize(&s, 1920, 1080, 27, 1), 0u);
        ASSERT_EQ(MotionEngineStats_construct(&st, &heap), 0u);
        ASSERT_EQ(MotionEngineStats_start(&st, &s), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(MotionEngineStats_destroy(&st), 0u);
        EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);  // nothing left on the heap
    }
    std::vector<double> field(double vx, double vy) {
        std::vector<double> f((size_t)s.gridColumns * s.gridRows * 2);
        for (size_t k = 0; k < f.size() / 2; ++k) {
            f[2 * k] = vx;
            f[2 * k + 1] = vy;
        }
        return f;
    }
    void setBlock(std::vector<double>& f, int c0, int r0, int c1, int r1, double vx, double vy) {
        for (int r = r0; r < r1; ++r)
            for (int c = c0; c < c1; ++c) {
                f[2 * ((size_t)r * s.gridColumns + c)] = vx;
                f[2 * ((size_t)r * s.gridColumns + c) + 1] = vy;
            }
    }
};

TEST_F(StatsFixture, ThresholdMapsGrowFromCentreToCorners) {
    // Cell (10, 6) sits 0 and 36 px from the centre; corner cell (0, 0) at 960, 540 px.
    const int cols = s.gridColumns;
    const float R2 = (float)((1920 * 1920 + 1080 * 1080) / 4);
    EXPECT_FLOAT_EQ(st.seedThreshold[6 * cols + 10], (float)(36 * 36) * 16.0f / R2 + 16.0f);
    EXPECT_FLOAT_EQ(st.growThreshold[0], (float)(960 * 960 + 540 * 540) * 6.0f / R2 + 6.0f);
    EXPECT_NEAR(st.seedThreshold[0], 32.0f, 1e-4);
    EXPECT_NEAR(st.growThreshold[0], 12.0f, 1e-4);
}

TEST_F(StatsFixture, UniformFieldMovesNothing) {
    auto f = field(2.0, 1.0);
    ASSERT_EQ(MotionEngineStats_update(&st, &s, f.data(), nullptr), 0u);
    EXPECT_EQ(s.meanVector[0], 4.0);
    EXPECT_EQ(s.meanVector[1], 2.0);
    EXPECT_EQ(s.meanEnergy2, 10.0);
    EXPECT_EQ(s.movingVector[0], 0.0);
    EXPECT_EQ(s.movingVector[1], 0.0);
    EXPECT_EQ(s.movingEnergy, 0.0);
    EXPECT_EQ(s.movingArea, 0);
    EXPECT_EQ(s.meanVerticalMotion, 1.0);
    EXPECT_EQ(s.energyHistoryIndex, 1);
    EXPECT_EQ(s.framesProcessed, 1);
}

TEST_F(StatsFixture, OneMovingRegionGivesCountVectorAndArea) {
    auto f = field(0.5, 0.25);
    setBlock(f, 8, 4, 12, 7, 10.0, 0.0);  // 12 cells
    s.motionBoxStatus = 1;
    const int lc = 21, lr = 13;  // lattice every 96 px over the whole frame
    std::vector<double> boxes((size_t)lc * lr * 2, 99.0);
    MotionBoxLattice lat = {boxes.data(), lc, lr, 96, 0, 0};
    ASSERT_EQ(MotionEngineStats_update(&st, &s, f.data(), &lat), 0u);
    EXPECT_EQ(s.meanVector[0], 1.0);
    EXPECT_EQ(s.meanVector[1], 0.5);
    EXPECT_DOUBLE_EQ(s.movingVector[0], 12.0 * 9.0 / 13.0);  // the count starts at 1
    EXPECT_DOUBLE_EQ(s.movingVector[1], 12.0 * -0.5 / 13.0);
    EXPECT_DOUBLE_EQ(s.movingEnergy, 12.0 * 81.25 / 13.0);
    EXPECT_EQ(s.movingArea, 96 * 12 * 96);
    EXPECT_DOUBLE_EQ(s.regionVector[0], 20.0);
    EXPECT_DOUBLE_EQ(s.regionVector[1], 0.0);
    EXPECT_DOUBLE_EQ(s.smoothedRegionVector[0], 2.5);
    for (int y = 0; y < lr; ++y)
        for (int x = 0; x < lc; ++x) {
            const bool in = x >= 8 && x < 12 && y >= 4 && y < 7;
            EXPECT_EQ(boxes[2 * ((size_t)y * lc + x)], in ? 9.0 : 0.0) << x << "," << y;
            EXPECT_EQ(boxes[2 * ((size_t)y * lc + x) + 1], in ? -0.5 : 0.0);
        }
    // Labels: only the block carries the region's label.
    for (int r = 0; r < s.gridRows; ++r)
        for (int c = 0; c < s.gridColumns; ++c)
            EXPECT_EQ(st.labels[r * s.gridColumns + c] != 0, c >= 8 && c < 12 && r >= 4 && r < 7);
}

TEST_F(StatsFixture, SeedsNearTheBorderAndTiesBetweenRegions) {
    // A block touching the outer three cell rows cannot seed; of two equal regions the one
    // found first (the stronger seed) wins.
    auto f = field(0.0, 0.0);
    setBlock(f, 0, 0, 3, 3, 30.0, 0.0);    // corner: never seeded
    setBlock(f, 4, 4, 6, 6, 12.0, 0.0);    // 4 cells
    setBlock(f, 13, 4, 15, 6, -15.0, 0.0); // 4 cells, stronger
    ASSERT_EQ(MotionEngineStats_update(&st, &s, f.data(), nullptr), 0u);
    EXPECT_EQ(s.movingArea, 96 * 4 * 96);
    EXPECT_DOUBLE_EQ(s.regionVector[0], -30.0);
    EXPECT_EQ(st.labels[0], 0);
}

// The mean vector comes from the middle quarter of the cells ranked by magnitude, largest first:
// with n = 21 x 12 = 252 cells that is ranks 94 to 156 (3n/8 = 94, 5n/8 = 157). Cell k moves by
// ((k + 1) / 4, 0), so rank r holds (252 - r) / 4 and the band holds j / 4 for j = 96..158 (63
// cells): mean vx = (96 + 158) / 8 = 31.75, mean of vx^2 = (sum of j^2, j = 96..158) / 16 / 63
// = (1327279 - 290320) / 1008. Every bound of the band moves both means.
TEST_F(StatsFixture, MeanVectorIsTheMiddleQuarterByMagnitude) {
    ASSERT_EQ(s.gridColumns * s.gridRows, 252);
    auto f = field(0.0, 0.0);
    for (int k = 0; k < 252; ++k) f[2 * k] = (k + 1) * 0.25;
    ASSERT_EQ(MotionEngineStats_update(&st, &s, f.data(), nullptr), 0u);
    EXPECT_EQ(s.meanVector[0], 2 * 31.75);
    EXPECT_EQ(s.meanVector[1], 0.0);
    EXPECT_DOUBLE_EQ(s.meanEnergy2, 2 * (1327279.0 - 290320.0) / 1008.0);
    // The same magnitudes pointing down and in scrambled cell order give the same band.
    auto g = field(0.0, 0.0);
    for (int k = 0; k < 252; ++k) g[2 * ((k * 101) % 252) + 1] = -(k + 1) * 0.25;
    ASSERT_EQ(MotionEngineStats_update(&st, &s, g.data(), nullptr), 0u);
    EXPECT_EQ(s.meanVector[0], 0.0);
    EXPECT_EQ(s.meanVector[1], -2 * 31.75);
    EXPECT_DOUBLE_EQ(s.meanEnergy2, 2 * (1327279.0 - 290320.0) / 1008.0);
}

// Seeds lie at least three cells inside every edge of the 21 x 12 grid: columns 3..17 and rows
// 3..8. A strong 3 x 3 block whose cells all lie beyond column 17 or row 8 cannot start a region
// (the weaker 2 x 2 block is the largest region); one that reaches column 17 or row 8 can, and
// grows to all its nine cells (growth stops at the last column and row only).
TEST_F(StatsFixture, SeedsStayThreeCellsInsideEveryEdge) {
    ASSERT_EQ(s.gridColumns, 21);
    ASSERT_EQ(s.gridRows, 12);
    struct Case { int c0, r0, cells; } cases[] = {
        {18, 4, 4}, {10, 9, 4}, {17, 4, 9}, {10, 8, 9},
    };
    for (const Case& c : cases) {
        auto f = field(0.0, 0.0);
        setBlock(f, 4, 4, 6, 6, 12.0, 0.0);
        setBlock(f, c.c0, c.r0, c.c0 + 3, c.r0 + 3, 30.0, 0.0);
        ASSERT_EQ(MotionEngineStats_update(&st, &s, f.data(), nullptr), 0u);
        EXPECT_EQ(s.movingArea, 96 * c.cells * 96) << c.c0 << "," << c.r0;
    }
}

TEST_F(StatsFixture, RefusesUnstartedOrMismatchedGrids) {
    auto f = field(0.0, 0.0);
    EXPECT_EQ(MotionEngineStats_update(&st, &s, nullptr, nullptr), 0x80000001u);
    MotionEngineSettings other{};
    ASSERT_EQ(MotionEngineSettings_initialize(&other, 640, 480, 27, 1), 0u);
    EXPECT_EQ(MotionEngineStats_update(&st, &other, f.data(), nullptr), 0x80000002u);
}

}  // namespace
