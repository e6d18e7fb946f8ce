// Directional masks: the widening against a direct (windowed mean) reference, the single-pixel
// worked case, and the windowed maximum of several masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "fuse/tone/DirectionalMasks.h"
#include "ToneTestUtil.h"

namespace {

// Direct form: every pixel the maximum of itself and the means of the d pixels on each side
// (horizontal pass, then vertical on its result), means computed by summing the window.
std::vector<uint8_t> NaiveWiden(std::vector<uint8_t> m, int W, int H, int d) {
    if (d == 0) return m;
    auto pass = [&](bool horizontal) {
        std::vector<uint8_t> out = m;
        const int n = horizontal ? W : H, lines = horizontal ? H : W;
        for (int l = 0; l < lines; ++l)
            for (int i = 0; i < n; ++i) {
                auto at = [&](int k) { return horizontal ? m[(size_t)l * W + k] : m[(size_t)k * W + l]; };
                int v = at(i);
                if (i + d < n) {  // mean of the d pixels after i
                    int s = 0;
                    for (int k = i + 1; k <= i + d; ++k) s += at(k);
                    v = std::max(v, s / d);
                }
                if (i - d >= 0) {  // mean of the d pixels ending at i
                    int s = 0;
                    for (int k = i - d + 1; k <= i; ++k) s += at(k);
                    v = std::max(v, s / d);
                }
                (horizontal ? out[(size_t)l * W + i] : out[(size_t)i * W + l]) = (uint8_t)v;
            }
        m = out;
    };
    pass(true);
    pass(false);
    return m;
}

TEST(FaceDirectionMask, MatchesDirectWindowMeans) {
    for (int d : {0, 1, 3, 7, 40}) {
        SCOPED_TRACE(d);
        CGrayImage m;
        ASSERT_TRUE(m.Allocate(37, 23, 1));
        FillRandom(m, 100 + d);
        // Sparse mask: most pixels 0 so that the means matter.
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x)
                if (m.GetRow(y)[x] < 200) m.GetRow(y)[x] = 0;
        const std::vector<uint8_t> expect = NaiveWiden(Pixels(m), 37, 23, d);
        ASSERT_TRUE(FaceDirectionMask(0, m, (uint32_t)d));
        EXPECT_EQ(Pixels(m), expect);
    }
}

TEST(FaceDirectionMask, SinglePixelSpreadsFourBackThreeAhead) {
    CGrayImage m;
    ASSERT_TRUE(m.Allocate(20, 20, 1));
    memset(m.m_pData, 0, 400);
    m.GetRow(10)[10] = 255;
    ASSERT_TRUE(FaceDirectionMask(0, m, 4));
    // Row 10 after the horizontal step: 63 at columns 6..9 and 11..13, 255 at 10.
    for (int x = 0; x < 20; ++x) {
        const int h = x == 10 ? 255 : ((x >= 6 && x <= 13) ? 63 : 0);
        EXPECT_GE(m.GetRow(10)[x], h) << x;
    }
    EXPECT_EQ(m.GetRow(10)[10], 255);
    EXPECT_EQ(m.GetRow(10)[5], 0);
    EXPECT_EQ(m.GetRow(10)[14], 0);
    // Column 10: four rows up and three down at 63.
    for (int y = 6; y <= 13; ++y) {
        if (y != 10) {
            EXPECT_EQ(m.GetRow(y)[10], 63) << y;
        }
    }
    EXPECT_EQ(m.GetRow(5)[10], 0);
    EXPECT_EQ(m.GetRow(14)[10], 0);
}

TEST(MaxMasksInFaceWindow, WindowCutAtTheEdgesAndVectorFormAgrees) {
    CGrayImage masks[4], out;
    for (int k = 0; k < 4; ++k) {
        ASSERT_TRUE(masks[k].Allocate(50, 40, 1));
        FillRandom(masks[k], 7 + k);
    }
    struct {
        int face[4], first, last;
    } cases[] = {{{10, 10, 20, 16}, 1, 3}, {{0, 0, 5, 5}, 0, 4}, {{40, 30, 49, 39}, 2, 3}};
    for (auto& c : cases) {
        ASSERT_TRUE(out.Allocate(50, 40, 1));
        memset(out.m_pData, 9, 2000);
        ASSERT_TRUE(MaxMasksInFaceWindow(masks, out, c.first, c.last, c.face));
        const int c0 = std::max(0, 2 * c.face[0] - c.face[2]), c1 = std::min(49, 2 * c.face[2] - c.face[0]);
        const int r0 = std::max(0, 2 * c.face[1] - c.face[3]), r1 = std::min(39, 2 * c.face[3] - c.face[1]);
        for (int y = 0; y < 40; ++y)
            for (int x = 0; x < 50; ++x) {
                int v = 9;
                if (x >= c0 && x <= c1 && y >= r0 && y <= r1) {
                    v = 0;
                    for (int k = c.first; k < c.last; ++k) v = std::max(v, (int)masks[k].GetRow(y)[x]);
                }
                ASSERT_EQ(out.GetRow(y)[x], v) << x << "," << y;
            }
    }
    std::vector<uint8_t> a(53), b(53), s(53), v(53);
    std::mt19937 rng(1);
    for (int i = 0; i < 53; ++i) {
        a[i] = (uint8_t)rng();
        b[i] = (uint8_t)rng();
    }
    MaxTwoRowsScalar(a.data(), b.data(), s.data(), 53);
    MaxTwoRowsVector(a.data(), b.data(), v.data(), 53);
    EXPECT_EQ(s, v);
    // Nine masks, or an output larger than the masks, are refused without writing.
    CGrayImage big;
    ASSERT_TRUE(big.Allocate(51, 40, 1));
    const int face[4] = {1, 1, 2, 2};
    EXPECT_FALSE(MaxMasksInFaceWindow(masks, big, 0, 2, face));
    EXPECT_FALSE(MaxMasksInFaceWindow(masks, out, 0, 9, face));
    EXPECT_FALSE(MaxMasksInFaceWindow(masks, out, 2, 2, face));
}

}  // namespace
