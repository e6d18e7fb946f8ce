// Mask kernels of the up-scale filter: blending, box filtering, soft binarisation, doubling into
// a sized region, band add-back and the colour-guided window matching.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/resample/PyramidUpScaleFilter.h"

namespace {

// Allocates a one-channel w x h image and copies v from the start of its buffer, so each caller
// passes exactly w * h values and the tests index the result as rows of w bytes.
void Gray(CGrayImage* img, int w, int h, const std::vector<uint8_t>& v) {
    ASSERT_TRUE(img->Allocate(w, h, 1));
    std::memcpy(img->m_pData, v.data(), v.size());
}

// Same seed, same bytes: each test's random image is the same on every run, uniform over 0..255.
std::vector<uint8_t> Random8(int n, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = (uint8_t)d(g);
    return v;
}

}  // namespace

// The expected values fit (a * w + b * (128 - w)) >> 7 with truncation: w = 64 gives 16320 >> 7 =
// 127 for the first pixel and 13440 >> 7 = 105 for the second, while w = 0 and w = 128 pick b and
// a whole.
TEST(MaskKernels, BlendWeights) {
    CGrayImage a, b, o;
    Gray(&a, 2, 1, {255, 10});
    Gray(&b, 2, 1, {0, 200});
    const struct { int w; uint8_t o0, o1; } cases[] = {{0, 0, 200}, {128, 255, 10}, {64, 127, 105}};
    for (auto c : cases) {
        ASSERT_TRUE(CPyramidUpScaleFilter::BlendMask(a, b, &o, c.w));
        EXPECT_EQ(o.m_pData[0], c.o0) << c.w;
        EXPECT_EQ(o.m_pData[1], c.o1) << c.w;
    }
    // The weight range ends at 128, so 129 is refused.
    EXPECT_FALSE(CPyramidUpScaleFilter::BlendMask(a, b, &o, 129));
    // In place on the first input.
    ASSERT_TRUE(CPyramidUpScaleFilter::BlendMask(a, b, &a, 64));
    EXPECT_EQ(a.m_pData[0], 127);
}

TEST(MaskKernels, BoxFilterMask) {
    // A single 255 under a 7 x 7 window: r = 4080 / 49 = 83, (83 + 8) >> 4 = 5 within 3 pixels.
    std::vector<uint8_t> z(20 * 15, 0);
    z[7 * 20 + 9] = 255;
    CGrayImage in, out;
    Gray(&in, 20, 15, z);
    // The loops check the whole 20 x 15 image, so every pixel more than 3 away from (9, 7) in
    // either axis must stay 0.
    ASSERT_TRUE(CPyramidUpScaleFilter::BoxFilterMask(in, &out, 3, 3, 0));
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 20; ++x)
            ASSERT_EQ(out.m_pData[y * 20 + x], (std::abs(x - 9) <= 3 && std::abs(y - 7) <= 3) ? 5 : 0) << x << "," << y;
    // Constant image keeps its value.
    Gray(&in, 20, 15, std::vector<uint8_t>(300, 77));
    ASSERT_TRUE(CPyramidUpScaleFilter::BoxFilterMask(in, &out, 2, 5, 0));
    for (int k = 0; k < 300; ++k) ASSERT_EQ(out.m_pData[k], 77);
    // Random image against the replicated-border window mean.
    auto px = Random8(37 * 23, 3);
    Gray(&in, 37, 23, px);
    cv::Mat m(23, 37, CV_8U, px.data()), ref;
    // The radii cover zero in one axis and, with 18 and 11, a window exactly as large as the 37 x
    // 23 region. The float reference allows one step for integer rounding.
    for (auto [rx, ry] : {std::pair{3, 3}, std::pair{0, 2}, std::pair{5, 0}, std::pair{18, 11}}) {
        ASSERT_TRUE(CPyramidUpScaleFilter::BoxFilterMask(in, &out, rx, ry, 0));
        cv::boxFilter(m, ref, CV_32F, cv::Size(2 * rx + 1, 2 * ry + 1), cv::Point(-1, -1), true, cv::BORDER_REPLICATE);
        for (int y = 0; y < 23; ++y)
            for (int x = 0; x < 37; ++x) ASSERT_NEAR(out.m_pData[y * 37 + x], ref.at<float>(y, x), 1.0) << rx << " " << ry;
    }
    // A window wider than the region is refused.
    EXPECT_FALSE(CPyramidUpScaleFilter::BoxFilterMask(in, &out, 19, 0, 0));
}

TEST(MaskKernels, BinarizeMaskDefaults) {
    CPyramidUpScaleFilter f;
    EXPECT_EQ(f.nMaskThreshold, 70);
    EXPECT_EQ(f.nBinaryRate, 45);
    CGrayImage m, o;
    Gray(&m, 5, 1, {31, 50, 70, 200, 0});
    ASSERT_TRUE(f.BinarizeMask(&m, &o));
    EXPECT_EQ(std::vector<uint8_t>(o.m_pData, o.m_pData + 5), (std::vector<uint8_t>{0, 123, 255, 255, 0}));
    // The input mask is rewritten as well: its 200 reads back as 70, the threshold.
    EXPECT_EQ(m.m_pData[3], 70);
    // A rate that would push the lower threshold to thr or beyond keeps it below thr.
    f.nMaskThreshold = 100;
    f.nBinaryRate = 255;
    Gray(&m, 3, 1, {98, 99, 100});
    ASSERT_TRUE(f.BinarizeMask(&m, &o));
    EXPECT_EQ(o.m_pData[0], 0);
    EXPECT_EQ(o.m_pData[2], 255);
}

// Run with both values of the last flag. The first call into an empty image sets a 12 x 8 region,
// twice 6 x 4. The second writes the same pixels into the (2, 3)-(14, 11) region of a 16 x 12
// buffer and leaves its bounds as they were.
TEST(MaskKernels, UpScaleIntoASizedRegionLeavesTheRest) {
    CGaussianPyramid2 P;
    CGrayImage src, dst, ref;
    Gray(&src, 6, 4, Random8(24, 5));
    for (bool sel : {true, false}) {
        ASSERT_TRUE(CPyramidUpScaleFilter::UpScaleMask2x(P, src, &ref, false, sel));
        ASSERT_EQ(ref.m_nRight, 12);
        ASSERT_EQ(ref.m_nBottom, 8);
        Gray(&dst, 16, 12, std::vector<uint8_t>(192, 33));
        dst.m_nLeft = 2, dst.m_nTop = 3, dst.m_nRight = 14, dst.m_nBottom = 11;
        ASSERT_TRUE(CPyramidUpScaleFilter::UpScaleMask2x(P, src, &dst, false, sel));
        EXPECT_EQ(dst.m_nLeft, 2);
        EXPECT_EQ(dst.m_nWidth, 16);
        for (int y = 0; y < 12; ++y)
            for (int x = 0; x < 16; ++x) {
                const bool in = x >= 2 && x < 14 && y >= 3 && y < 11;
                ASSERT_EQ(dst.m_pData[y * 16 + x], in ? ref.m_pData[(y - 3) * 12 + x - 2] : 33) << x << "," << y;
            }
    }
}

// The band is 2 x 2 and the mask 3 x 2, so the output takes the band's size and reads mask rows
// with stride 3. 10 - 20 clamps to 0, 250 + 10 clamps to 255, 0 + 7 = 7 and 5 - 3 = 2.
TEST(MaskKernels, AddMaskBandClampsAndWorksInPlace) {
    CGaussianPyramid2 P;
    CGrayImage mask, out;
    Gray(&mask, 3, 2, {10, 250, 100, 0, 5, 6});
    CMultiChannelImage band;
    ASSERT_TRUE(band.Allocate(2, 2, 1));
    const int16_t b[4] = {-20, 10, 7, -3};
    std::memcpy(band.m_pData, b, sizeof(b));
    ASSERT_TRUE(CPyramidUpScaleFilter::AddMaskBand(P, &mask, band, &out));
    EXPECT_EQ(std::vector<uint8_t>(out.m_pData, out.m_pData + 4), (std::vector<uint8_t>{0, 255, 7, 2}));
    ASSERT_TRUE(CPyramidUpScaleFilter::AddMaskBand(P, &mask, band, &mask));
    // Written in place, the mask's region shrinks to the band's two columns.
    EXPECT_EQ(mask.m_nRight, 2);
    EXPECT_EQ(std::vector<uint8_t>(mask.m_pData, mask.m_pData + 4), (std::vector<uint8_t>{0, 255, 7, 2}));
    CMultiChannelImage three;
    ASSERT_TRUE(three.Allocate(2, 2, 3));
    // The band must have one channel.
    EXPECT_FALSE(CPyramidUpScaleFilter::AddMaskBand(P, &mask, three, &out));
}

TEST(MaskKernels, RefineUpScaledMask) {
    CPyramidUpScaleFilter f;
    const int W = 40, H = 40;
    CRGBYUVImage g;
    ASSERT_TRUE(g.Allocate(W, H, 3));
    auto gp = Random8(W * H * 3, 7);
    std::memcpy(g.m_pData, gp.data(), gp.size());
    CGrayImage ed, a, out;
    auto av = Random8(W * H, 8);
    Gray(&a, W, H, av);
    // No edge band: the mask is copied.
    Gray(&ed, W, H, std::vector<uint8_t>(W * H, 0));
    // With the final flag true here and false below, both forms are exercised.
    ASSERT_TRUE(f.RefineUpScaledMask(g, ed, a, &out, true));
    EXPECT_EQ(std::vector<uint8_t>(out.m_pData, out.m_pData + W * H), av);
    // Inside the band a 255 mask gives at most 128.
    Gray(&ed, W, H, std::vector<uint8_t>(W * H, 200));
    Gray(&a, W, H, std::vector<uint8_t>(W * H, 255));
    ASSERT_TRUE(f.RefineUpScaledMask(g, ed, a, &out, false));
    for (int k = 0; k < W * H; ++k) ASSERT_EQ(out.m_pData[k], 128);
    // A flat guide, full weights and the widest window: the sums exceed 32 bits (1089 x 127 x 255 x 256).
    std::memset(g.m_pData, 90, (size_t)W * H * 3);
    Gray(&ed, W, H, std::vector<uint8_t>(W * H, 1));
    std::vector<uint8_t> half(W * H, 100);
    Gray(&a, W, H, half);
    // A half-width of 16 gives the 33 x 33 window, 1089 pixels, named in the comment above.
    f.nUpScaleWinW = 16;
    ASSERT_TRUE(f.RefineUpScaledMask(g, ed, a, &out, true));
    for (int k = 0; k < W * H; ++k) ASSERT_EQ(out.m_pData[k], 100) << k;
    // A mask larger than the guide is refused.
    CRGBYUVImage small;
    ASSERT_TRUE(small.Allocate(10, 10, 3));
    // The guide is 10 x 10 and the mask 40 x 40, so the mask is larger than the guide.
    EXPECT_FALSE(f.RefineUpScaledMask(small, ed, a, &out, true));
}

// Shrinking from 20 x 10 x 3 to 10 x 10 x 2 keeps the buffer and its contents and updates stride,
// channel count and region. The value range and bit depth survive, a larger size still succeeds
// and a negative width is refused.
TEST(ResizeShortImage, KeepsALargeEnoughBufferAndTheValueRange) {
    CMultiChannelImage img;
    ASSERT_TRUE(ResizeShortImage(&img, 20, 10, 3));
    img.m_nMaxValue = 16320;
    img.m_nBitDepth = 14;
    img.m_pData[5] = 1234;
    int16_t* p = img.m_pData;
    ASSERT_TRUE(ResizeShortImage(&img, 10, 10, 2));
    EXPECT_EQ(img.m_pData, p);
    EXPECT_EQ(img.m_pData[5], 1234);
    EXPECT_EQ(img.m_nStride, 10);
    EXPECT_EQ(img.m_nDim, 2);
    EXPECT_EQ(img.m_nRight, 10);
    EXPECT_EQ(img.m_nMaxValue, 16320);
    EXPECT_EQ(img.m_nBitDepth, 14);
    ASSERT_TRUE(ResizeShortImage(&img, 40, 40, 3));
    EXPECT_EQ(img.m_nBottom, 40);
    EXPECT_FALSE(ResizeShortImage(&img, -1, 4, 1));
}
