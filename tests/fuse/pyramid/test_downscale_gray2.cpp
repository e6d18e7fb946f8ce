// Halving of one-channel image regions: padding of odd sizes, the two kernels on even sizes,
// the refused in-place call, a single row pair and team-size independence.
#include <gtest/gtest.h>

#include <cstring>

#include "PyramidTestUtil.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/pyramid/DownScaleGray2.h"

using namespace pyrtest;

namespace {

// Allocates a w x h image and copies w * h random bytes from the seed in one memcpy, so it relies
// on the rows being packed at stride w, as the other tests also index the buffer.
void Fill(CGrayImage* img, int w, int h, uint32_t seed) {
    ASSERT_TRUE(AllocNewGrayImage(img, w, h));
    auto v = RandomPlane<uint8_t>(size_t(w) * h, 0, 255, seed);
    std::memcpy(img->m_pData, v.data(), v.size());
}

// Walks only the region from m_nLeft and m_nTop through m_nStride, so images with different
// strides or offsets compare equal when their region pixels match.
std::vector<uint8_t> Bytes(const CGrayImage& img) {
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    std::vector<uint8_t> v;
    for (int y = 0; y < h; ++y) {
        const uint8_t* r = img.m_pData + (int64_t)(img.m_nTop + y) * img.m_nStride + img.m_nLeft;
        v.insert(v.end(), r, r + w);
    }
    return v;
}

}  // namespace

TEST(DownScaleGrayImage2, EvenSizesMatchTheKernels) {
    CGaussianPyramid2 pyr;
    // 2 x 2 is the smallest even size and gives a single output pixel.
    for (auto [w, h] : {std::pair{64, 48}, std::pair{2, 2}, std::pair{38, 10}}) {
        CGrayImage src, d5, d6;
        Fill(&src, w, h, 7u + w);
        std::vector<uint8_t> r5(size_t(w / 2) * (h / 2)), r6(r5.size());
        pyr.DownScaleByteImage2_opt(src.m_pData, r5.data(), w, h, 1, false);
        ASSERT_TRUE(pyr.DownScaleByteImage6Tap(src.m_pData, r6.data(), w, h, 1, true));
        // A true last argument gives the five-tap result of DownScaleByteImage2_opt, and a false
        // one the six-tap result.
        ASSERT_TRUE(DownScaleGrayImage2(pyr, &src, &d5, false, true));
        ASSERT_TRUE(DownScaleGrayImage2(pyr, &src, &d6, true, false));
        EXPECT_EQ(d5.m_nRight, w / 2);
        EXPECT_EQ(d5.m_nBottom, h / 2);
        EXPECT_EQ(Bytes(d5), r5) << w << "x" << h;
        EXPECT_EQ(Bytes(d6), r6) << w << "x" << h;
    }
}

TEST(DownScaleGrayImage2, OddSizeIsPaddedByRepeatingTheLastColumnAndRow) {
    CGaussianPyramid2 pyr;
    CGrayImage src, dst;
    Fill(&src, 7, 5, 3);
    std::vector<uint8_t> pad(8 * 6);
    // Builds the 8 x 6 padded source by clamping x to 6 and y to 4, so, for example, pad[5 * 8 +
    // 7] is the last pixel src[4 * 7 + 6].
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x) pad[y * 8 + x] = src.m_pData[std::min(y, 4) * 7 + std::min(x, 6)];
    for (bool five : {true, false}) {
        std::vector<uint8_t> ref(4 * 3);
        if (five)
            pyr.DownScaleByteImage2_opt(pad.data(), ref.data(), 8, 6, 1, false);
        else
            ASSERT_TRUE(pyr.DownScaleByteImage6Tap(pad.data(), ref.data(), 8, 6, 1, false));
        // 7 x 5 rounds up to 8 x 6 and so halves to 4 x 3.
        ASSERT_TRUE(DownScaleGrayImage2(pyr, &src, &dst, false, five));
        EXPECT_EQ(dst.m_nRight - dst.m_nLeft, 4);
        EXPECT_EQ(dst.m_nBottom - dst.m_nTop, 3);
        EXPECT_EQ(Bytes(dst), ref) << five;
    }
}

TEST(DownScaleGrayImage2, StridedRegionReadsThroughItsStride) {
    CGaussianPyramid2 pyr;
    CGrayImage big, region, d1, d2;
    // The region set below covers x 3 to 22 and y 5 to 16 of a 40-wide image, the same pixels that
    // were copied into the packed 20 x 12 image.
    Fill(&big, 40, 30, 11);
    ASSERT_TRUE(AllocNewGrayImage(&region, 20, 12));
    for (int y = 0; y < 12; ++y) std::memcpy(region.m_pData + y * 20, big.m_pData + (5 + y) * 40 + 3, 20);
    big.m_nLeft = 3;
    big.m_nTop = 5;
    big.m_nRight = 23;
    big.m_nBottom = 17;
    for (bool five : {true, false}) {
        ASSERT_TRUE(DownScaleGrayImage2(pyr, &big, &d1, false, five));
        ASSERT_TRUE(DownScaleGrayImage2(pyr, &region, &d2, false, five));
        EXPECT_EQ(Bytes(d1), Bytes(d2));
    }
}

// On an even size, the five-tap kernel with source and destination as one image must fail, log a
// message, and leave the size and pixels unchanged.
TEST(DownScaleGrayImage2, InPlaceFiveTapIsRefusedAndLeavesTheImage) {
    CGaussianPyramid2 pyr;
    CGrayImage img;
    Fill(&img, 16, 8, 5);
    auto before = Bytes(img);
    LogCapture log;
    EXPECT_FALSE(DownScaleGrayImage2(pyr, &img, &img, false, true));
    EXPECT_GT(log.Count(), 0u);
    EXPECT_EQ(img.m_nRight, 16);
    EXPECT_EQ(Bytes(img), before);
}

TEST(DownScaleGrayImage2, OddSizeHalvesInPlaceThroughItsPaddedCopy) {
    // 7 x 5 is padded into a temporary, which is then the source: source and destination may be
    // one image, and the result is that of halving a separate copy.
    CGaussianPyramid2 pyr;
    for (bool five : {true, false}) {
        CGrayImage img, copy, ref;
        Fill(&img, 7, 5, 21);
        Fill(&copy, 7, 5, 21);
        ASSERT_TRUE(DownScaleGrayImage2(pyr, &copy, &ref, false, five));
        ASSERT_TRUE(DownScaleGrayImage2(pyr, &img, &img, false, five)) << five;
        EXPECT_EQ(img.m_nRight - img.m_nLeft, 4);
        EXPECT_EQ(img.m_nBottom - img.m_nTop, 3);
        EXPECT_EQ(Bytes(img), Bytes(ref)) << five;
    }
}

TEST(DownScaleGrayImage2, HeightTwoGivesTheHorizontallyFilteredFirstRow) {
    CGaussianPyramid2 pyr;
    CGrayImage src, dst;
    Fill(&src, 12, 2, 9);
    ASSERT_TRUE(DownScaleGrayImage2(pyr, &src, &dst, false, true));
    ASSERT_EQ(dst.m_nBottom, 1);
    const int k[5] = {1, 4, 6, 4, 1};
    // Each output pixel x is centred on input column 2x, and Clamp repeats the edge pixels, so x =
    // 0 reads columns 0, 0, 0, 1, 2.
    for (int x = 0; x < 6; ++x) {
        int s = 0;
        // Column sums of five copies of row 0 are 16 p >> 2 = 4 p.
        for (int u = 0; u < 5; ++u) s += k[u] * 4 * src.m_pData[Clamp(2 * x - 2 + u, 0, 11)];
        // The weights 1, 4, 6, 4, 1 sum to 16, and the factor 4 raises the total to 64, so a flat
        // row p gives (64 p + 32) >> 6 = p, rounded to nearest.
        EXPECT_EQ(dst.m_pData[x], (s + 32) >> 6) << x;
    }
}

TEST(DownScaleGrayImage2, TeamSizeDoesNotChangeTheResult) {
    CGaussianPyramid2 pyr;
    CGrayImage src, d1, d4;
    // 101 x 75 is odd in both directions, so the padded 102 x 76 source halves to 51 x 38.
    Fill(&src, 101, 75, 13);
    {
        // Each TeamScope sets the team size only within its own block, so d1 and d4 are computed
        // with 1 and 4 members and must be byte-equal.
        TeamScope t(1);
        ASSERT_TRUE(DownScaleGrayImage2(pyr, &src, &d1, false, true));
    }
    {
        TeamScope t(4);
        ASSERT_TRUE(DownScaleGrayImage2(pyr, &src, &d4, false, true));
    }
    EXPECT_EQ(d1.m_nRight, 51);
    EXPECT_EQ(d1.m_nBottom, 38);
    EXPECT_EQ(Bytes(d1), Bytes(d4));
}
