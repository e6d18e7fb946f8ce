// The brightness shift's band around the reference median: levels strictly between median - 5 and
// median + 5 (255 as the upper bound once the median is above 250) take part in the fused mean, and
// the mean and the 16-bit samples' conversion truncate toward zero.
#include <gtest/gtest.h>

#include <vector>

#include "fuse/tone/ColourStretch.h"

namespace {

struct Level {
    int ref;    // reference half-size level
    int fused;  // fused luma at 8-bit scale
    int count;
};

// A one-row reference and fused image holding the listed levels; returns the shift applied to a
// sample (in 8-bit levels), checking that every sample moved by the same amount.
int ShiftOf(const std::vector<Level>& levels, bool byte, int thr0 = -100, int thr1 = 100) {
    int w = 0;
    for (const Level& l : levels) w += l.count;
    CGrayImage ref[8];
    CMultiChannelImage fused;
    EXPECT_TRUE(ref[0].Allocate(w, 1, 1));
    EXPECT_TRUE(fused.Allocate(w, 1, 1));
    std::vector<int> before;
    int x = 0;
    for (const Level& l : levels)
        for (int i = 0; i < l.count; ++i, ++x) {
            ref[0].GetRow(0)[x] = (uint8_t)l.ref;
            fused.GetRow(0)[x] = (short)(byte ? l.fused : l.fused * 64);
            before.push_back(fused.GetRow(0)[x]);
        }
    YShiftParams p;
    p.nYShiftThres[0] = thr0;
    p.nYShiftThres[1] = thr1;
    const int32_t z[2] = {0, 0};
    if (byte)
        YShiftByte(p, fused, ref, 0, 0, z, z);
    else
        YShift(p, fused, ref, 0, 0, z, z);
    const int scale = byte ? 1 : 64;
    const int d = (fused.GetRow(0)[0] - before[0]);
    for (int i = 0; i < w; ++i) EXPECT_EQ(d, fused.GetRow(0)[i] - before[i]) << i;
    EXPECT_EQ(0, d % scale);
    return d / scale;
}

}  // namespace

// Median 100 (T = 280 / 2 = 140 is used up at level 100): band 95 .. 105, both excluded.
// Mean over 96, 100, 104: (10 x 80 + 200 x 84 + 10 x 90) / 220 = 84.09 -> 84, shift 16. Counting
// level 95 would give 74 (shift 26), level 105 would give 104 (shift -4).
TEST(YShiftBand, BandBoundsAreExcluded) {
    const std::vector<Level> levels = {{95, 0, 30}, {96, 80, 10}, {100, 84, 200}, {104, 90, 10}, {105, 250, 30}};
    EXPECT_EQ(16, ShiftOf(levels, true));
    EXPECT_EQ(16, ShiftOf(levels, false));
}

// Median 251 (level 255 lies outside the default median range [0, 255): T = 120 / 2 = 60, used up
// at 251): band 246 .. 255, both excluded. Mean (100 x 200 + 10 x 190) / 110 = 199.09 -> 199,
// shift 52; counting the 20 pixels at 255 (fused 0) would give 168 and a shift of 83.
TEST(YShiftBand, UpperBoundIs255AboveMedian250) {
    const std::vector<Level> levels = {{246, 0, 10}, {247, 190, 10}, {251, 200, 100}, {255, 0, 20}};
    EXPECT_EQ(52, ShiftOf(levels, true));
    EXPECT_EQ(52, ShiftOf(levels, false));
    // Median 250: band 245 .. 255 (250 + 5), the same bound by the other rule.
    const std::vector<Level> at250 = {{245, 0, 10}, {246, 190, 10}, {250, 200, 100}, {255, 0, 20}};
    EXPECT_EQ(51, ShiftOf(at250, true));
}

// Negative fused samples: 16-bit samples of -100 each count as -100 / 64 = -1 (toward zero), so
// the mean is -1 and the shift 100 - (-1) = 101; 8-bit samples -1, -2, -1, -2 give the mean -6 / 4 = -1
// (toward zero), shift 101 again.
TEST(YShiftBand, NegativeSamplesTruncateTowardZero) {
    CGrayImage ref[8];
    ASSERT_TRUE(ref[0].Allocate(4, 1, 1));
    for (int x = 0; x < 4; ++x) ref[0].GetRow(0)[x] = 100;
    YShiftParams p;
    p.nYShiftThres[0] = -255;
    p.nYShiftThres[1] = 255;
    const int32_t z[2] = {0, 0};
    CMultiChannelImage f16;
    ASSERT_TRUE(f16.Allocate(4, 1, 1));
    for (int x = 0; x < 4; ++x) f16.GetRow(0)[x] = -100;
    YShift(p, f16, ref, 0, 0, z, z);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(-100 + 101 * 64, f16.GetRow(0)[x]);
    CMultiChannelImage f8;
    ASSERT_TRUE(f8.Allocate(4, 1, 1));
    const short v8[4] = {-1, -2, -1, -2};
    for (int x = 0; x < 4; ++x) f8.GetRow(0)[x] = v8[x];
    YShiftByte(p, f8, ref, 0, 0, z, z);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(v8[x] + 101, f8.GetRow(0)[x]);
}

// The shift is added in 32 bits and saturated to the int16 range: a fused sample near either end
// (a bright level plus its saturated detail) must not wrap into the other sign. Reference level
// 100 everywhere (median 100, target 100). 16-bit path: samples 32000, 32000, -32000, -32000
// count as 500, 500, -500, -500: mean 0, shift 100 (the limit), +6400: 38400 saturates to 32767
// (wrapped: -27136), -25600 is in range. Samples 32000 x 3 and -32700 count as 500 x 3 and -510:
// mean 990 / 4 = 247, shift -147 limited to -100, -6400: 25600, and -39100 saturates to -32768
// (wrapped: 26436). 8-bit path: 32767, 32767, -32768, -32768: mean -1 / 4 = 0, shift +100:
// 32867 saturates to 32767, -32668 is in range.
TEST(YShiftBand, ShiftedSamplesSaturateAtTheInt16Ends) {
    CGrayImage ref[8];
    ASSERT_TRUE(ref[0].Allocate(4, 1, 1));
    for (int x = 0; x < 4; ++x) ref[0].GetRow(0)[x] = 100;
    const YShiftParams p;  // limits -100 .. 100
    const int32_t z[2] = {0, 0};
    struct Row {
        bool byte;
        short in[4], out[4];
    } rows[] = {
        {false, {32000, 32000, -32000, -32000}, {32767, 32767, -25600, -25600}},
        {false, {32000, 32000, 32000, -32700}, {25600, 25600, 25600, -32768}},
        {true, {32767, 32767, -32768, -32768}, {32767, 32767, -32668, -32668}},
    };
    for (const Row& r : rows) {
        CMultiChannelImage f;
        ASSERT_TRUE(f.Allocate(4, 1, 1));
        for (int x = 0; x < 4; ++x) f.GetRow(0)[x] = r.in[x];
        if (r.byte)
            YShiftByte(p, f, ref, 0, 0, z, z);
        else
            YShift(p, f, ref, 0, 0, z, z);
        for (int x = 0; x < 4; ++x) EXPECT_EQ(r.out[x], f.GetRow(0)[x]) << (r.byte ? "8-bit " : "16-bit ") << x;
    }
}
