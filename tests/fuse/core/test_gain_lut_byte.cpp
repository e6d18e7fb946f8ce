// The one-channel form of the 8-bit gain lookup, which the 8-bit decomposition path calls on every
// high-frequency level: each sample is scaled by the table gain at its own guide byte, the level
// gain bending the table toward unity, and the product divided by 16 toward zero.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fuse/core/GainLut.h"
#include "fuse/core/ImageClasses.h"

namespace {

// Effective gain: ((T - 16) * k) >> 4 (flooring) + 16, with the floor written as a division.
int32_t NaiveGain(int32_t T, int32_t k) {
    const int32_t num = (T - 16) * k;
    const int32_t fl = num >= 0 ? num / 16 : -((-num + 15) / 16);
    return fl + 16;
}

// v * G / 16 toward zero, kept as the low 16 bits.
int16_t NaiveScaled(int32_t v, int32_t G) {
    const int32_t p = v * G;
    const int32_t q = p >= 0 ? p / 16 : -((-p) / 16);
    return (int16_t)(uint16_t)(q & 0xFFFF);
}

}  // namespace

// Hand values: gain 17 on -17 gives -289 / 16 = -18.06, kept as -18 (toward zero; flooring would
// give -19); gain 24 (k 8, entry 32) on -7 gives -168 / 16 = -10.5, kept as -10; gain 40 (entry 40,
// k 16) on -1 gives -40 / 16 = -2.5, kept as -2; positive samples floor and truncate alike.
TEST(GainLutByte, OneChannelFormTruncatesTowardZero) {
    struct Case {
        int32_t T, k, v, want;
    } cases[] = {
        {17, 16, -17, -18}, {32, 8, -7, -10}, {40, 16, -1, -2}, {40, 16, 1, 2},
        {17, 16, 17, 18},   {32, -16, -99, 0}, {0, 16, -33, 0}, {8, 8, -15, -11},  // G 12: -180 / 16 = -11.25
    };
    for (const Case& c : cases) {
        CMultiChannelImage img;
        CGrayImage guide;
        ASSERT_TRUE(img.Allocate(3, 2, 1));
        ASSERT_TRUE(guide.Allocate(3, 2, 1));
        for (int i = 0; i < 6; ++i) {
            img.m_pData[i] = (int16_t)c.v;
            guide.m_pData[i] = (uint8_t)(40 * i);
        }
        std::vector<int32_t> table(512, c.T);
        ScaleByLUTByte(&img, &guide, c.k, table.data(), (int)table.size(), 1);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(c.want, img.m_pData[i]) << "T " << c.T << " k " << c.k << " v " << c.v;
    }
}

// Random samples of both signs, random tables and level gains, each sample looked up at its own
// guide byte: every output equals the plain per-sample formula.
TEST(GainLutByte, OneChannelFormMatchesPlainFormula) {
    std::mt19937 rng(1402);
    const int w = 53, h = 19;
    for (int32_t k : {16, 12, 8, 3, -5, -16}) {
        SCOPED_TRACE(k);
        std::vector<int32_t> table(512);
        for (auto& t : table) t = (int32_t)(rng() % 129);
        CMultiChannelImage img;
        CGrayImage guide;
        ASSERT_TRUE(img.Allocate(w, h, 1));
        ASSERT_TRUE(guide.Allocate(w, h, 1));
        std::vector<int16_t> in((size_t)w * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int16_t v = (int16_t)((int)(rng() % 801) - 400);
                in[(size_t)y * w + x] = v;
                img.GetRow(y)[x] = v;
                guide.GetRow(y)[x] = (uint8_t)(rng() % 256);
            }
        ScaleByLUTByte(&img, &guide, k, table.data(), (int)table.size(), 1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int32_t G = NaiveGain(table[guide.GetRow(y)[x]], k);
                ASSERT_EQ(NaiveScaled(in[(size_t)y * w + x], G), img.GetRow(y)[x]) << x << "," << y;
            }
    }
}

// The three-channel form: each group of three samples is scaled by the gain at table index
// (2 g0 + 9 g1 + 5 g2 + 8) >> 4 of its guide samples, and the product shifted right by 4 (floor).
TEST(GainLutByte, ThreeChannelFormMatchesPlainFormula) {
    std::mt19937 rng(1403);
    const int w = 29, h = 13;
    std::vector<int32_t> table(512);
    for (size_t i = 0; i < table.size(); ++i) table[i] = (int32_t)(16 + (i * 7) % 97);  // every index its own gain
    for (int32_t k : {16, 9, -7}) {
        SCOPED_TRACE(k);
        CMultiChannelImage img;
        CGrayImage guide;
        ASSERT_TRUE(img.Allocate(w, h, 3));
        ASSERT_TRUE(guide.Allocate(w, h, 3));
        std::vector<int16_t> in((size_t)w * h * 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 3 * w; ++x) {
                const int16_t v = (int16_t)((int)(rng() % 601) - 300);
                in[(size_t)y * w * 3 + x] = v;
                img.GetRow(y)[x] = v;
                guide.GetRow(y)[x] = (uint8_t)(rng() % 256);
            }
        ScaleByLUTByte(&img, &guide, k, table.data(), (int)table.size(), 3);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint8_t* g = guide.GetRow(y) + 3 * x;
                const int index = (2 * g[0] + 9 * g[1] + 5 * g[2] + 8) / 16;
                const int32_t G = NaiveGain(table[index], k);
                for (int c = 0; c < 3; ++c) {
                    const int32_t p = in[(size_t)y * w * 3 + 3 * x + c] * G;
                    const int32_t fl = p >= 0 ? p / 16 : -((-p + 15) / 16);
                    ASSERT_EQ((int16_t)fl, img.GetRow(y)[3 * x + c]) << x << "," << y << " channel " << c;
                }
            }
    }
}
