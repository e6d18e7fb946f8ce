#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/MotionFrameSlot.h"

namespace {

// Naive weighted sums, written from the tap tables.
std::vector<uint8_t> naiveReduce2(const ComImage& s, int dw, int dh, const int* r) {
    const int k[4] = {6, 14, 14, 6}, m[4] = {14, 30, 30, 14};
    std::vector<uint8_t> out((size_t)dw * dh, 0);
    for (int y = r[1] / 2; y < r[3] / 2; ++y)
        for (int x = r[0] / 2; x < r[2] / 2; ++x) {
            int sum = 0;
            for (int i = 0; i < 4; ++i)
                for (int j = 0; j < 4; ++j) {
                    int row = std::min(std::max(2 * y - 1 + i, 0), s.height - 1);
                    int col = 2 * x - 1 + j;
                    if (x == r[0] / 2 && j == 0) col = 2 * x;
                    col = std::min(std::max(col, 0), std::min(2 * dw - 1, s.width - 1));
                    int wgt = (i == 0 || i == 3) ? k[j] : m[j];
                    sum += wgt * s.plane0[row * s.stride0 + col];
                }
            out[y * dw + x] = (uint8_t)((sum + 128) >> 8);
        }
    return out;
}

std::vector<uint8_t> naiveReduce3(const ComImage& s, int dw, int dh, const int* r) {
    const int rowW[4][7] = {{3, 8, 12, 12, 12, 8, 3}, {3, 6, 11, 12, 11, 6, 3}, {2, 4, 6, 8, 6, 4, 2}, {1, 2, 3, 3, 3, 2, 1}};
    std::vector<uint8_t> out((size_t)dw * dh, 0);
    for (int y = r[1] / 3; y < r[3] / 3; ++y)
        for (int x = r[0] / 3; x < r[2] / 3; ++x) {
            int cx = x == r[0] / 3 ? 3 * x + 3 : 3 * x + 1, sum = 0;
            for (int dy = -3; dy <= 3; ++dy)
                for (int dx = -3; dx <= 3; ++dx) {
                    int row = std::min(std::max(3 * y + 1 + dy, 0), s.height - 1);
                    int col = std::min(std::max(cx + dx, 0), s.width - 1);
                    sum += rowW[std::abs(dy)][dx + 3] * s.plane0[row * s.stride0 + col];
                }
            out[y * dw + x] = (uint8_t)((sum + 128) >> 8);
        }
    return out;
}

// The down-scaler's 2 x 2 mean: along each row the outputs in whole groups of eight from the first
// are sum >> 2 (truncated), the fewer than eight after them (sum + 2) >> 2.
std::vector<uint8_t> naiveMean2(const ComImage& s, int dw, int dh, const int* r) {
    std::vector<uint8_t> out((size_t)dw * dh, 0);
    const int x0 = r[0] / 2, x1 = r[2] / 2, truncatedEnd = x0 + (x1 - x0) / 8 * 8;
    for (int y = r[1] / 2; y < r[3] / 2; ++y)
        for (int x = x0; x < x1; ++x) {
            int sum = 0;
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) sum += s.plane0[(2 * y + i) * s.stride0 + 2 * x + j];
            out[y * dw + x] = (uint8_t)(x < truncatedEnd ? sum >> 2 : (sum + 2) >> 2);
        }
    return out;
}

// With a pool the level reduction runs the engine's own kernels (checked on a one-worker pool).
TEST(MotionFrameSlot, OwnReductionsAgainstNaiveWeightedSums) {
    ModelsHeap h;
    ModelsPool pool(&h.heap, 1);
    ComImage src = makeImage(&h.heap, 121, 95);  // 121 = 3 * 40 + 1, 95 odd
    fillRandom(&src, 8);
    int r2[4] = {0, 0, 120, 94};
    ComImage d2 = makeImage(&h.heap, 60, 47);
    ASSERT_EQ(MotionCore_downscaleLevel(&d2, &src, 2, r2, pool.pool), 0u);
    EXPECT_EQ(rowsOf(d2), naiveReduce2(src, 60, 47, r2));
    int r3[4] = {0, 0, 120, 93};
    ComImage d3 = makeImage(&h.heap, 40, 31);
    ASSERT_EQ(MotionCore_downscaleLevel(&d3, &src, 3, r3, pool.pool), 0u);
    EXPECT_EQ(rowsOf(d3), naiveReduce3(src, 40, 31, r3));
    // Exactly three times as wide: the last column's taps beyond the source come from its last column.
    int r3b[4] = {0, 0, 121, 93};
    ComImage src3 = makeImage(&h.heap, 120, 93);
    fillRandom(&src3, 9);
    int r3c[4] = {0, 0, 120, 93};
    ASSERT_EQ(MotionCore_downscaleLevel(&d3, &src3, 3, r3c, pool.pool), 0u);
    EXPECT_EQ(rowsOf(d3), naiveReduce3(src3, 40, 31, r3c));
    EXPECT_EQ(MotionCore_downscaleLevel(&d3, &src3, 3, r3b, pool.pool), 0x80000001u);  // outside the source
    // A constant image stays constant, edges included.
    memset(src.plane0, 77, (size_t)src.stride0 * src.height);
    ASSERT_EQ(MotionCore_downscaleLevel(&d2, &src, 2, r2, pool.pool), 0u);
    for (uint8_t v : rowsOf(d2)) ASSERT_EQ(v, 77);
    for (ComImage* im : {&src, &d2, &d3, &src3}) ComImage_destroy(im);
}

// Without a pool the level reduction is the down-scaler's: for factor 2 the 2 x 2 mean (60 outputs a
// row: 56 truncated in groups of eight, 4 rounded), not the 4 x 4 kernel; other factors and
// refusals as the down-scaler has them.
TEST(MotionFrameSlot, LevelReductionWithoutAPoolIsTheMean) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 121, 95);
    fillRandom(&src, 8);
    int r2[4] = {0, 0, 120, 94};
    ComImage d2 = makeImage(&h.heap, 60, 47);
    ASSERT_EQ(MotionCore_downscaleLevel(&d2, &src, 2, r2, nullptr), 0u);
    EXPECT_EQ(rowsOf(d2), naiveMean2(src, 60, 47, r2));
    EXPECT_NE(rowsOf(d2), naiveReduce2(src, 60, 47, r2));
    int r3[4] = {0, 0, 120, 93};
    ComImage d3 = makeImage(&h.heap, 40, 31), ref = makeImage(&h.heap, 40, 31);
    ASSERT_EQ(MotionCore_downscaleLevel(&d3, &src, 3, r3, nullptr), 0u);
    ASSERT_EQ(ImagePyramid_downscaleBands(&ref, &src, 3, r3, nullptr), 0u);
    EXPECT_EQ(rowsOf(d3), rowsOf(ref));
    int outside[4] = {0, 0, 122, 94};
    EXPECT_EQ(MotionCore_downscaleLevel(&d2, &src, 2, outside, nullptr), 0x80000001u);
    for (ComImage* im : {&src, &d2, &d3, &ref}) ComImage_destroy(im);
}

TEST(MotionFrameSlot, BandsAndCropSizes) {
    int rect[4] = {0, 0, 640, 360}, band[4];
    const int starts[8] = {0, 44, 90, 134, 180, 224, 270, 314};
    for (int j = 0; j < 8; ++j) {
        ImagePyramid_bandRect(rect, 2, j, 8, band);
        EXPECT_EQ(band[1], starts[j]);
        EXPECT_EQ(band[3], j == 7 ? 360 : starts[j + 1]);
    }
    ModelsHeap h;
    MotionFrameScaler s;
    ASSERT_EQ(MotionFrameScaler_construct(&s, &h.heap), 0u);
    ASSERT_EQ(MotionFrameScaler_create(&s, 1920, 1080, 3), 0u);
    EXPECT_EQ(s.cropWidth, 1920);
    EXPECT_EQ(s.cropHeight, 1080);
    ASSERT_EQ(MotionFrameScaler_create(&s, 1920, 1080, 7), 0u);
    EXPECT_EQ(s.cropWidth, 1918);
    EXPECT_EQ(s.cropHeight, 1078);
    int32_t n = 0;
    EXPECT_EQ(MotionFrameScaler_levelCount(&n, 13), 0u);
    EXPECT_EQ(n, 12);
    MotionFrameScaler_destroy(&s);
}

TEST(MotionFrameSlot, Method2ReducesByThreeThenTwoAndBuildsLevels) {
    ModelsHeap h;
    ComImage in = makeImage(&h.heap, 200, 130);
    fillRandom(&in, 21);
    MotionFrameSlot slot;
    ASSERT_EQ(MotionFrameSlot_construct(&slot, &h.heap), 0u);
    MotionFrameSlot_setDownscaleMethod(&slot, 2);
    ASSERT_EQ(MotionFrameSlot_create(&slot, 200, 130, 6, 32, 20, 3), 0u);
    EXPECT_EQ(slot.scaler.cropWidth, 192);
    EXPECT_EQ(slot.scaler.cropHeight, 120);
    EXPECT_EQ(slot.levelImages[1].width, 16);
    EXPECT_EQ(slot.levelImages[2].width, 8);
    ASSERT_EQ(MotionFrameSlot_loadInput(&slot, &in), 0u);
    int r[4] = {0, 0, 192, 120};
    std::vector<uint8_t> third = naiveReduce3(in, 64, 40, r);
    ComImage mid = makeImage(&h.heap, 64, 40);
    for (int y = 0; y < 40; ++y) memcpy(mid.plane0 + y * mid.stride0, &third[y * 64], 64);
    int r2[4] = {0, 0, 64, 40};
    EXPECT_EQ(rowsOf(slot.work), naiveReduce2(mid, 32, 20, r2));
    EXPECT_EQ(rowsOf(slot.levelImages[0]), rowsOf(slot.work));
    // Levels with method 2: the 2 x 2 mean without a pool, the 4 x 4 kernel with one.
    ASSERT_EQ(MotionCore_buildLevelImages(&slot), 0u);
    int rl[4] = {0, 0, 32, 20};
    EXPECT_EQ(rowsOf(slot.levelImages[1]), naiveMean2(slot.levelImages[0], 16, 10, rl));
    {
        ModelsPool pool(&h.heap, 1);
        ASSERT_EQ(MotionFrameSlot_setPool(&slot, pool.pool), 0u);
        ASSERT_EQ(MotionCore_buildLevelImages(&slot), 0u);
        EXPECT_EQ(rowsOf(slot.levelImages[1]), naiveReduce2(slot.levelImages[0], 16, 10, rl));
        ASSERT_EQ(MotionFrameSlot_setPool(&slot, nullptr), 0u);
    }
    // Method 4 (one decimation by the whole scale) and level reduction by the down-scaler.
    MotionFrameSlot_setDownscaleMethod(&slot, 1);
    slot.scaler.method = 4;
    ASSERT_EQ(MotionFrameSlot_loadInput(&slot, &in), 0u);
    ComImage ref = makeImage(&h.heap, 32, 20);
    ASSERT_EQ(ImagePyramid_downscale(&ref, &in, 6, r, nullptr), 0u);
    EXPECT_EQ(rowsOf(slot.work), rowsOf(ref));
    ASSERT_EQ(MotionCore_buildLevelImages(&slot), 0u);
    ComImage_destroy(&mid);
    ComImage_destroy(&ref);
    ComImage_destroy(&in);
    EXPECT_EQ(MotionFrameSlot_destroy(&slot), 0u);
    EXPECT_GT(MotionFrameSlot_getBufferSize(200, 130, 6, 32, 20, 3), 32u * 20u * 2u);
}

// An odd working size (1050 x 750 at scale 6 is 175 x 125) reduces only the even crop (174 x 124
// working pixels); the last column and row of the work image, and of level 0, take the last
// reduced column and row.
TEST(MotionFrameSlot, WorkingSizeBeyondTheCropTakesTheLastReducedColumnAndRow) {
    ModelsHeap h(16u << 20);
    ComImage in = makeImage(&h.heap, 1050, 750);
    fillRandom(&in, 5);
    MotionFrameSlot slot;
    ASSERT_EQ(MotionFrameSlot_construct(&slot, &h.heap), 0u);
    MotionFrameSlot_setDownscaleMethod(&slot, 4);
    ASSERT_EQ(MotionFrameSlot_create(&slot, 1050, 750, 6, 175, 125, 2), 0u);
    ASSERT_EQ(slot.scaler.cropWidth, 1044);
    ASSERT_EQ(slot.scaler.cropHeight, 744);
    for (int y = 0; y < 125; ++y) memset(slot.work.plane0 + (size_t)y * slot.work.stride0, 0x5A, 175);
    ASSERT_EQ(MotionFrameSlot_loadInput(&slot, &in), 0u);
    ComImage ref = makeImage(&h.heap, 174, 124);
    const int r[4] = {0, 0, 1044, 744};
    ASSERT_EQ(ImagePyramid_downscale(&ref, &in, 6, r, nullptr), 0u);
    auto at = [](const ComImage& im, int x, int y) { return im.plane0[(size_t)y * im.stride0 + x]; };
    for (int y = 0; y < 125; ++y)
        for (int x = 0; x < 175; ++x)
            ASSERT_EQ(at(slot.work, x, y), at(ref, std::min(x, 173), std::min(y, 123))) << x << "," << y;
    EXPECT_EQ(rowsOf(slot.levelImages[0]), rowsOf(slot.work));
    ComImage_destroy(&ref);
    ComImage_destroy(&in);
    EXPECT_EQ(MotionFrameSlot_destroy(&slot), 0u);
}

}  // namespace
