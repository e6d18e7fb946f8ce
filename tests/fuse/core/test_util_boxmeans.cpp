// Raising an 8-bit plane to its directional box means.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/DirectionalBoxMeans.h"
#include "image_test_util.h"

namespace {

// Direct form: for every pixel the means of the n samples after it and of the n samples that end
// at it (excluding the first sample of that window's start), summed sample by sample.
std::vector<int> RaiseNaive(std::vector<int> p, int w, int h, unsigned n) {
    // With n of 0 there is no window, so the input comes back unchanged, which is the same outcome
    // the test below expects from RaiseToBoxMeans.
    if (n == 0) return p;
    // Each pass writes into a copy and then replaces p, so every pixel reads only values from
    // before the pass and never a neighbour already raised in it.
    auto pass = [&](bool rows) {
        std::vector<int> out = p;
        const int len = rows ? w : h;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int i = rows ? x : y;
                auto at = [&](int j) { return rows ? p[(size_t)y * w + j] : p[(size_t)j * w + x]; };
                // Starting from the pixel's own value and only taking maxima means no pixel can
                // drop, which the region test checks on every sample.
                int best = at(i);
                // The forward window needs sample i+n inside the line: with len 7 and n 3 it
                // exists for i 0 to 3, and at i 0 it averages samples 1, 2 and 3.
                if (i + (int)n < len) {  // mean of samples i+1 .. i+n
                    int s = 0;
                    for (unsigned k = 1; k <= n; ++k) s += at(i + (int)k);
                    // The samples are never negative, so integer division rounds down, as in 90 /
                    // 3 = 30 in the one-row example.
                    best = std::max(best, s / (int)n);
                }
                // The backward window is taken only when i is at least n, so with n 3 the first
                // backward mean sits at i 3 and covers samples 1 to 3; at i 2 there is none.
                if (i - (int)n >= 0) {  // mean of samples i-n+1 .. i
                    int s = 0;
                    for (unsigned k = 0; k < n; ++k) s += at(i - (int)k);
                    best = std::max(best, s / (int)n);
                }
                out[(size_t)y * w + x] = best;
            }
        p = out;
    };
    // Rows come first and the column pass works on the row results, so a bright pixel can spread
    // sideways and then up and down within one call.
    pass(true);
    pass(false);
    return p;
}

}  // namespace

TEST(UtilBoxMeans, OneRowExample) {
    CGrayImage img;
    ASSERT_TRUE(img.Allocate(7, 1, 1));
    const uint8_t row[7] = {0, 0, 0, 90, 0, 0, 0};
    memcpy(img.m_pData, row, 7);
    ASSERT_TRUE(RaiseToBoxMeans(img, 3));
    const uint8_t want[7] = {30, 30, 30, 90, 30, 30, 0};
    EXPECT_EQ(0, memcmp(img.m_pData, want, 7));
}

TEST(UtilBoxMeans, NothingChangesWithoutAWindowThatFits) {
    CGrayImage img;
    ASSERT_TRUE(img.Allocate(9, 6, 1));
    imgtest::FillRandom(&img, 3);
    std::vector<uint8_t> before(img.m_pData, img.m_pData + 54);
    // 9 equals the width and exceeds the height of 6, so no window fits in either direction; the
    // unsigned maximum checks that a huge n leaves the image alone as well.
    for (unsigned n : {0u, 9u, 100u, 0xFFFFFFFFu}) {
        ASSERT_TRUE(RaiseToBoxMeans(img, n));
        EXPECT_EQ(0, memcmp(img.m_pData, before.data(), 54)) << n;
    }
    // A pixel above every neighbouring mean keeps its value.
    CGrayImage peak;
    ASSERT_TRUE(peak.Allocate(5, 5, 1));
    memset(peak.m_pData, 10, 25);
    peak.m_pData[12] = 200;
    ASSERT_TRUE(RaiseToBoxMeans(peak, 2));
    EXPECT_EQ(peak.m_pData[12], 200);
}

TEST(UtilBoxMeans, MatchesTheDirectFormOnARegion) {
    std::mt19937 rng(4);
    struct Size {
        int w, h;
    } sizes[] = {{31, 23}, {8, 40}, {50, 3}, {1, 12}};
    for (const Size& sz : sizes)
        for (unsigned n : {1u, 2u, 3u, 5u, 8u}) {
            // Sparse bright spots on a dark background, inside a larger buffer at (2, 3).
            CGrayImage buf;
            ASSERT_TRUE(buf.Allocate(sz.w + 4, sz.h + 5, 1));
            const size_t total = (size_t)(sz.w + 4) * (sz.h + 5);
            // About one sample in eight is a bright value from 0 to 255 and the rest stay below
            // 20, so raised means are common but not everywhere.
            for (size_t i = 0; i < total; ++i) buf.m_pData[i] = (uint8_t)(rng() % 8 == 0 ? rng() % 256 : rng() % 20);
            std::vector<uint8_t> before(buf.m_pData, buf.m_pData + total);
            CGrayImage img;
            // img is a view onto buf's memory, so the check below sees what RaiseToBoxMeans wrote
            // both in the region and in the margin around it.
            img.SetExternal(buf.m_pData, sz.w + 4, sz.h + 5, 1, sz.w + 4);
            img.m_nLeft = 2, img.m_nTop = 3, img.m_nRight = 2 + sz.w, img.m_nBottom = 3 + sz.h;
            img.m_nWidth = sz.w, img.m_nHeight = sz.h;
            std::vector<int> p((size_t)sz.w * sz.h);
            for (int y = 0; y < sz.h; ++y)
                for (int x = 0; x < sz.w; ++x) p[(size_t)y * sz.w + x] = img.GetRow(y)[x];
            const std::vector<int> want = RaiseNaive(p, sz.w, sz.h, n);
            ASSERT_TRUE(RaiseToBoxMeans(img, n));
            for (int y = 0; y < sz.h + 5; ++y)
                for (int x = 0; x < sz.w + 4; ++x) {
                    const size_t i = (size_t)y * (sz.w + 4) + x;
                    const bool inside = x >= 2 && x < 2 + sz.w && y >= 3 && y < 3 + sz.h;
                    const int expect = inside ? want[(size_t)(y - 3) * sz.w + (x - 2)] : before[i];
                    ASSERT_EQ(buf.m_pData[i], expect) << sz.w << "x" << sz.h << " n " << n << " at " << x << "," << y;
                    ASSERT_GE(buf.m_pData[i], before[i]);  // values only grow
                }
        }
}

TEST(UtilBoxMeans, RefusesImagesOfSeveralChannels) {
    CRGBYUVImage rgb;
    ASSERT_TRUE(rgb.Allocate(6, 6, 3));
    memset(rgb.m_pData, 0, 108);
    // A single bright sample makes any change visible if a refused call wrote anything.
    rgb.m_pData[50] = 200;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(RaiseToBoxMeans(rgb, 2));
    CGrayImage none;
    EXPECT_FALSE(RaiseToBoxMeans(none, 2));
    imgtest::CaptureEnd();
    for (int i = 0; i < 108; ++i) EXPECT_EQ(rgb.m_pData[i], i == 50 ? 200 : 0);
}
