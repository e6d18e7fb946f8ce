// Serial fusion with 16-bit weights, re-linearisation of exposures and the box mean.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <vector>

#include "fuse/fusion/FusionKernels.h"
#include "fuse/fusion/FusionToolkit.h"
#include "fuse/fusion/ImageAdopt.h"
#include "fusion_test_util.h"

namespace {

TEST(FuseWeightedLevelSerial, EqualsTheParallelKernelAndTakesSignedWeights) {
    std::mt19937 rng(12);
    CMultiChannelImage ex[4], w16, a, b;
    CByteImage w8;
    for (int k = 0; k < 4; ++k) FillShort(&ex[k], 23, 9, 2, [&](int, int, int) { return (int)(rng() % 30000) - 15000; });
    // Column 4 gets all-zero weights, so both kernels must agree on the zero-sum case.
    FillByte(&w8, 23, 9, 4, [&](int x, int, int) { return x == 4 ? 0 : (int)(rng() % 256); });
    FillShort(&w16, 23, 9, 4, [&](int x, int y, int c) { return Sample(w8, x, y, c); });
    ASSERT_TRUE(FuseWeightedLevel(ex, w8, &a));
    ASSERT_TRUE(FuseWeightedLevelSerial(ex, w16, &b));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 23 * 2; ++x) ASSERT_EQ(a.GetRow(y)[x], b.GetRow(y)[x]);
    // Signed weights: (3 * 10 - 1 * 20) / 2 = 5; weights summing to 0 give 0.
    CMultiChannelImage e2[2], ws, out;
    FillShort(&e2[0], 2, 1, 1, [](int, int, int) { return 10; });
    FillShort(&e2[1], 2, 1, 1, [](int, int, int) { return 20; });
    FillShort(&ws, 2, 1, 2, [](int x, int, int c) { return x == 0 ? (c == 0 ? 3 : -1) : (c == 0 ? 5 : -5); });
    ASSERT_TRUE(FuseWeightedLevelSerial(e2, ws, &out));
    EXPECT_EQ(Sample(out, 0, 0, 0), 5);
    EXPECT_EQ(Sample(out, 1, 0, 0), 0);
    // The weights have two channels but a count of 1 is given, so the call is refused.
    EXPECT_FALSE(FuseWeightedLevelSerial(e2, ws, &out, 1));  // two weight channels, one exposure given
}

// The luma curve nodes of the flow: 8-bit nodes and linear nodes ending at 255.
const int32_t kCurveX[34] = {0,   16,  32,  56,  76,  93,  106, 118, 129, 139, 150, 158, 166, 174, 181, 188, 192,
                             197, 202, 207, 210, 214, 218, 222, 225, 229, 232, 236, 239, 242, 246, 249, 252, 255};
// Node values are 0, then 4, then 8 per step (8 at node 2, 248 at node 32), and 255 at the last
// node.
int32_t CurveY255(int i) { return i == 0 ? 0 : (i == 1 ? 4 : (i == 33 ? 255 : 8 * (i - 1))); }

TEST(ReLinearizeExposures, CurvesZeroWeightsAndLinearMeans) {
    int32_t Y[34], ident[34];
    for (int i = 0; i < 34; ++i) {
        Y[i] = CurveY255(i);
        // Using the same array for x and y makes a curve that maps each node to itself.
        ident[i] = i * 255 / 33;
    }
    EXPECT_EQ(LinearizeLuma(kCurveX, Y, 16), 4);
    // 24 lies halfway between nodes 16 (value 4) and 32 (value 8), which gives 6.
    EXPECT_EQ(LinearizeLuma(kCurveX, Y, 24), 4 + (4 * 8) / 16);
    EXPECT_EQ(LinearizeLuma(kCurveX, Y, 300), 255);
    // 6 lies between values 4 and 8, which sit at nodes 16 and 32, so the inverse is 16 + 32 / 4 =
    // 24.
    EXPECT_EQ(InverseLumaCurve(kCurveX, Y, 6), 16 + (16 * 2) / 4);
    EXPECT_EQ(InverseLumaCurve(kCurveX, Y, 5000), 255);

    CRGBYUVImage ex[2];
    FillByte(&ex[0], 6, 3, 3, [](int x, int y, int c) { return 20 * x + 10 * y + c; });
    FillByte(&ex[1], 6, 3, 3, [](int x, int y, int c) { return 100 + 10 * x + y + c; });
    CMultiChannelImage w;
    // Column 0 has all-zero weights. Elsewhere exposure 0 gets x and exposure 1 gets 7 - x. The
    // third channel's 99 plays no part with two exposures, as the expected values show.
    FillShort(&w, 6, 3, 3, [](int x, int, int c) { return x == 0 ? 0 : (c == 0 ? x : (c == 1 ? 7 - x : 99)); });
    const int32_t ratios[2] = {16, 16};
    std::vector<int> before[2];
    for (int k = 0; k < 2; ++k)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 18; ++x) before[k].push_back(ex[k].GetRow(y)[x]);
    ASSERT_TRUE(ReLinearizeExposures(w, ex, ratios, 2, ident, ident, 0));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x)
            for (int c = 0; c < 3; ++c) {
                const int p0 = before[0][y * 18 + x * 3 + c], p1 = before[1][y * 18 + x * 3 + c];
                // Identity curves and equal gains: both exposures take the truncated weighted mean.
                const int expect = x == 0 ? -1 : (16 * p0 * x + 16 * p1 * (7 - x)) / 7 / 16;
                for (int k = 0; k < 2; ++k)
                    ASSERT_EQ(Sample(ex[k], x, y, c), x == 0 ? before[k][y * 18 + c] : expect) << x << y << c << k;
            }
    // One exposure: each channel becomes inv(lin(v)) where its weight is positive.
    CRGBYUVImage one[1];
    FillByte(&one[0], 4, 1, 3, [](int x, int, int c) { return 37 * x + 11 * c; });
    CMultiChannelImage w1;
    FillShort(&w1, 4, 1, 3, [](int x, int, int) { return x == 3 ? 0 : 1; });
    ASSERT_TRUE(ReLinearizeExposures(w1, one, ratios, 1, kCurveX, Y, 0));
    for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 3; ++c) {
            const int v = 37 * x + 11 * c;
            EXPECT_EQ(Sample(one[0], x, 0, c), x == 3 ? v : InverseLumaCurve(kCurveX, Y, LinearizeLuma(kCurveX, Y, v)));
        }
    // A count of 4 with one exposure given is refused.
    EXPECT_FALSE(ReLinearizeExposures(w1, one, ratios, 4, kCurveX, Y, 0));
}

// Each mean must equal OpenCV's unnormalised box sum under reflect-101 borders, divided by the
// window area and truncated. Radius 0 is the identity, and radius 63 on a 64x64 image mirrors
// right up to the far edge.
TEST(BoxMeanByte, EqualsOpenCvBoxSumDividedForEverySizeAndTeam) {
    struct Case {
        int w, h, r;
    };
    const Case cases[] = {{40, 70, 0}, {40, 70, 3}, {33, 7, 6}, {9, 31, 4}, {64, 64, 63}, {5, 100, 2}, {128, 40, 1}};
    std::mt19937 rng(31);
    for (const Case& c : cases) {
        CByteImage src, o1, o4;
        FillByte(&src, c.w, c.h, 1, [&](int, int, int) { return (int)(rng() % 256); });
        WithTeam(1, [&] { ASSERT_TRUE(BoxMeanByte(src, &o1, c.r)); });
        WithTeam(4, [&] { ASSERT_TRUE(BoxMeanByte(src, &o4, c.r)); });
        // The Mat wraps the byte buffer directly, which assumes rows are packed at their width.
        cv::Mat m(c.h, c.w, CV_8UC1, src.m_pData), sum;
        cv::boxFilter(m, sum, CV_32S, cv::Size(2 * c.r + 1, 2 * c.r + 1), cv::Point(-1, -1), false,
                      cv::BORDER_REFLECT_101);
        const int A = (2 * c.r + 1) * (2 * c.r + 1);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                ASSERT_EQ(Sample(o1, x, y, 0), sum.at<int>(y, x) / A) << c.w << "x" << c.h << " r" << c.r;
                ASSERT_EQ(Sample(o4, x, y, 0), Sample(o1, x, y, 0));
            }
    }
    CByteImage ones, o;
    FillByte(&ones, 50, 40, 1, [](int, int, int) { return 1; });
    // An all-ones image sums to exactly the area, so every mean is 1.
    ASSERT_TRUE(BoxMeanByte(ones, &o, 5));
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 50; ++x) ASSERT_EQ(Sample(o, x, y, 0), 1);
    CByteImage untouched;
    EXPECT_FALSE(BoxMeanByte(ones, &untouched, 40));  // the window reaches past the mirror
    EXPECT_FALSE(BoxMeanByte(ones, &untouched, -1));
    // The refused calls leave the output unallocated.
    EXPECT_EQ(untouched.m_pData, nullptr);
}

}  // namespace

// The buffer moves with its layout: a padded source's rows read the same through the destination,
// the source is left empty, and a view stays a view (releasing it frees nothing).
TEST(AdoptImageBuffer, MovesTheBufferWithItsLayout) {
    CGrayImage src, dst;
    ASSERT_TRUE(dst.Allocate(3, 3, 1));
    ASSERT_TRUE(src.Allocate(10, 6, 1));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 10; ++x) src.GetRow(y)[x] = (uint8_t)(10 * y + x);
    // Region 7 x 4 at (2, 1) of the 10-wide buffer.
    src.m_nLeft = 2;
    src.m_nTop = 1;
    src.m_nRight = 9;
    src.m_nBottom = 5;
    src.m_nWidth = 7;
    src.m_nHeight = 4;
    AdoptImageBuffer(&dst, &src);
    EXPECT_EQ(src.m_pData, nullptr);
    EXPECT_EQ(src.m_nWidth, 0);
    EXPECT_EQ(src.m_nBufferSize, 0u);
    ASSERT_NE(dst.m_pData, nullptr);
    EXPECT_FALSE(dst.m_bExternal);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 7; ++x) ASSERT_EQ(dst.GetRow(y)[x], 10 * (y + 1) + x + 2);
    uint8_t outside[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    CGrayImage view, owner;
    view.SetExternal(outside, 4, 3, 1, 4);
    AdoptImageBuffer(&owner, &view);
    EXPECT_TRUE(owner.m_bExternal);
    // Row 2, column 3 of the 4x3 view is the last array entry, which is 12.
    EXPECT_EQ(owner.GetRow(2)[3], 12);
    owner.Release();  // must not hand the caller's array to the pool
    EXPECT_EQ(outside[11], 12);
    // Adopting from nullptr and from itself must simply return.
    AdoptImageBuffer(&owner, nullptr);
    AdoptImageBuffer(&owner, &owner);
}
