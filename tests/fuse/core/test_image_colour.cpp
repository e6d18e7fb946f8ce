// BT.601 full-range colour conversion: the fixed-point examples exactly, OpenCV's YCrCb conversion
// within the rounding of the fixed-point forms, the vectorised inverse against the scalar one,
// the carried forms and independence from the team size.
#include <gtest/gtest.h>

#include "fuse/core/SimdDispatch.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageClasses.h"
#include "image_test_util.h"

namespace {

// Every 24-bit value once: pixel i holds the bytes (i, i >> 8, i >> 16).
void MakeAllValues(CBasicImageArray<unsigned char>* img) {
    // 4096 x 4096 is 1 << 24 pixels. Writing pixel i at 3 * i relies on the newly allocated
    // image's stride equalling its width.
    ASSERT_TRUE(img->Allocate(4096, 4096, 3));
    for (uint32_t i = 0; i < (1u << 24); ++i) {
        img->m_pData[3 * i] = (uint8_t)i;
        img->m_pData[3 * i + 1] = (uint8_t)(i >> 8);
        img->m_pData[3 * i + 2] = (uint8_t)(i >> 16);
    }
}

void SetPixel(CBasicImageArray<unsigned char>* img, int x, uint8_t c0, uint8_t c1, uint8_t c2) {
    img->m_pData[3 * x] = c0;
    img->m_pData[3 * x + 1] = c1;
    img->m_pData[3 * x + 2] = c2;
}

}  // namespace

TEST(ColourConvert, ForwardExamplesOfTheFixedPointForm) {
    // Each case is an input in B, G, R order and the expected Y, U, V. For example, pure blue
    // (255, 0, 0) gives Y 29, since 255 x 467 / 4096 is about 29.1, and U saturated at 255.
    struct Case {
        uint8_t b, g, r;
        uint8_t y, u, v;
    } cases[] = {
        {255, 255, 255, 255, 128, 128}, {0, 0, 0, 0, 128, 128},   {77, 77, 77, 77, 128, 128},
        {255, 0, 0, 29, 255, 107},      {0, 0, 255, 76, 85, 255},
    };
    for (bool serial : {false, true}) {
        for (const Case& c : cases) {
            // The pure colours are examples of the rounded form; the carried form drops the
            // rounding term on the first pixel (pure red gives U = 84 there).
            if (serial && !(c.b == c.g && c.g == c.r)) continue;
            CBasicImageArray<unsigned char> img;
            ASSERT_TRUE(img.Allocate(1, 1, 3));
            SetPixel(&img, 0, c.b, c.g, c.r);
            ASSERT_TRUE(RGBToYUV(&img, serial));
            EXPECT_EQ(img.m_pData[0], c.y) << int(c.b) << "," << int(c.g) << "," << int(c.r) << " serial " << serial;
            EXPECT_EQ(img.m_pData[1], c.u);
            EXPECT_EQ(img.m_pData[2], c.v);
        }
    }
    // Swapped output order.
    CBasicImageArray<unsigned char> img;
    ASSERT_TRUE(img.Allocate(1, 1, 3));
    SetPixel(&img, 0, 255, 0, 0);
    // The third argument swaps the chroma outputs, so pure blue's U of 255 and V of 107 land in
    // each other's slots.
    ASSERT_TRUE(RGBToYUVRows(&img, false, true));
    EXPECT_EQ(img.m_pData[1], 107);
    EXPECT_EQ(img.m_pData[2], 255);
}

// Each input must give the same B, G, R on the vector, swapped-scalar and carried paths. All three
// inputs have U equal to V, so swapping chroma cannot change their result.
TEST(ColourConvert, InverseExamplesOfTheFixedPointForm) {
    struct Case {
        uint8_t y, u, v;
        uint8_t b, g, r;
    } cases[] = {{128, 128, 128, 128, 128, 128}, {0, 0, 0, 0, 135, 0}, {255, 128, 128, 255, 255, 255}};
    for (int path = 0; path < 3; ++path) {
        for (const Case& c : cases) {
            CBasicImageArray<unsigned char> img;
            ASSERT_TRUE(img.Allocate(1, 1, 3));
            SetPixel(&img, 0, c.y, c.u, c.v);
            // path 0: vector kernel; 1: scalar kernel with swapped chroma (symmetric cases); 2: carried.
            ASSERT_TRUE(YUVToRGB(&img, nullptr, path == 2, path == 1 ? 1 : 0));
            EXPECT_EQ(img.m_pData[0], c.b) << "path " << path;
            EXPECT_EQ(img.m_pData[1], c.g);
            EXPECT_EQ(img.m_pData[2], c.r);
        }
    }
}

// Each pixel has only R = 1, a luma sum of 1225 out of 4096, so rounding gives 0. The carried form
// accumulates 1225, 2450, 3675, 4900 and emits 1 at the fourth pixel, where the sum first passes
// 4096.
TEST(ColourConvert, GrayRoundedAndCarriedForms) {
    CBasicImageArray<unsigned char> rgb;
    CGrayImage gray;
    ASSERT_TRUE(rgb.Allocate(4, 1, 3));
    for (int x = 0; x < 4; ++x) SetPixel(&rgb, x, 0, 0, 1);
    ASSERT_TRUE(gray.Allocate(4, 1, 1));
    ASSERT_TRUE(RGBToGray(&rgb, &gray, false));
    for (int x = 0; x < 4; ++x) EXPECT_EQ(gray.m_pData[x], 0);
    ASSERT_TRUE(RGBToGray(&rgb, &gray, true));
    const uint8_t carried[4] = {0, 0, 0, 1};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(gray.m_pData[x], carried[x]);
    CGrayImage small;
    ASSERT_TRUE(small.Allocate(2, 1, 1));
    // A 2-wide destination cannot take the 4-wide source. Stdout is captured so any message from
    // the failing call stays out of the test log.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(RGBToGray(&rgb, &small, false));
    imgtest::CaptureEnd();
}

// Every 24-bit B, G, R value goes through OpenCV's BGR to YCrCb and through the rounded
// fixed-point form. worst keeps the largest absolute difference over all three channels.
TEST(ColourConvert, ForwardIsWithinOneLevelOfOpenCVForEveryColour) {
    CBasicImageArray<unsigned char> img;
    MakeAllValues(&img);
    const cv::Mat bgr = imgtest::ToMat(&img);
    cv::Mat ycrcb;
    cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
    ASSERT_TRUE(RGBToYUV(&img, false));
    int worst = 0;
    for (int y = 0; y < 4096; ++y) {
        const uint8_t* ours = img.GetRow(y);
        const uint8_t* ref = ycrcb.ptr<uint8_t>(y);
        for (int x = 0; x < 4096; ++x) {
            worst = std::max(worst, std::abs(ours[3 * x] - ref[3 * x]));
            worst = std::max(worst, std::abs(ours[3 * x + 1] - ref[3 * x + 2]));  // U = Cb
            worst = std::max(worst, std::abs(ours[3 * x + 2] - ref[3 * x + 1]));  // V = Cr
        }
    }
    EXPECT_LE(worst, 1);
}

TEST(ColourConvert, InverseIsWithinTheTruncationOfOpenCVForEveryValue) {
    CBasicImageArray<unsigned char> img;
    MakeAllValues(&img);
    cv::Mat ycrcb = imgtest::ToMat(&img);
    // Our order is Y, U (Cb), V (Cr); OpenCV's is Y, Cr, Cb.
    std::vector<cv::Mat> ch;
    cv::split(ycrcb, ch);
    std::swap(ch[1], ch[2]);
    cv::merge(ch, ycrcb);
    cv::Mat bgr;
    cv::cvtColor(ycrcb, bgr, cv::COLOR_YCrCb2BGR);
    ASSERT_TRUE(YUVToRGB(&img, nullptr, false, 0));
    // The fixed-point inverse truncates (no rounding term) and its coefficients differ from the
    // rounded real ones by less than 0.0011: at most two levels apart, never more than one above.
    int lo = 0, hi = 0;
    for (int y = 0; y < 4096; ++y) {
        const uint8_t* ours = img.GetRow(y);
        const uint8_t* ref = bgr.ptr<uint8_t>(y);
        for (int i = 0; i < 4096 * 3; ++i) {
            const int d = ours[i] - ref[i];
            lo = std::min(lo, d);
            hi = std::max(hi, d);
        }
    }
    EXPECT_GE(lo, -2);
    EXPECT_LE(hi, 1);
}

// The scalar row kernel is the reference. The vector kernel is forced onto each supported
// instruction-set bit in turn and run out of place, in place, and on short random rows.
TEST(ColourConvert, VectorInverseEqualsScalarInverseOnEveryInstructionSet) {
    CBasicImageArray<unsigned char> img;
    MakeAllValues(&img);
    const int64_t n = (int64_t)1 << 24;
    const std::vector<uint8_t> input(img.m_pData, img.m_pData + 3 * n);
    std::vector<uint8_t> ref = input;
    // The whole 2^24-pixel buffer is converted as one row, so the reference covers every input
    // value.
    YUVToRGBRowScalar(ref.data(), ref.data(), (int)n, 0);
    std::mt19937 rng(11);
    const int64_t supported = xlqsimd::SupportedTargets();
    // The loop covers bits 0 to 62 of the signed 64-bit mask, and each supported bit is forced on
    // its own.
    for (int bit = 0; bit < 63; ++bit) {
        const int64_t target = (int64_t)1 << bit;
        if ((supported & target) == 0) continue;
        xlqsimd::SetTargetsForTest(target);
        std::vector<uint8_t> copy(3 * n);
        YUVToRGBRowVector(input.data(), copy.data(), (int)n);  // out of place
        EXPECT_EQ(0, memcmp(copy.data(), ref.data(), (size_t)(3 * n))) << "target " << std::hex << target;
        copy = input;
        YUVToRGBRowVector(copy.data(), copy.data(), (int)n);  // in place
        EXPECT_EQ(0, memcmp(copy.data(), ref.data(), (size_t)(3 * n))) << "target " << std::hex << target;
        // Short rows exercise every tail length.
        for (int len = 1; len < 70; ++len) {
            std::vector<uint8_t> in(3 * len);
            // The generator is seeded, so a failing length and target can be reproduced.
            for (auto& b : in) b = (uint8_t)rng();
            std::vector<uint8_t> a(3 * len), b(3 * len);
            YUVToRGBRowScalar(in.data(), a.data(), len, 0);
            YUVToRGBRowVector(in.data(), b.data(), len);
            EXPECT_EQ(a, b) << "length " << len << " " << "target " << std::hex << target;
        }
    }
    xlqsimd::SetTargetsForTest(0);
}

// Four operations run with one thread and with four threads on a 333 x 257 image, whose odd sides
// do not split evenly. results[t][k] holds operation k for team t, and each pair must match byte
// for byte.
TEST(ColourConvert, ResultsDoNotDependOnTheTeamSize) {
    CBasicImageArray<unsigned char> src;
    ASSERT_TRUE(src.Allocate(333, 257, 3));
    imgtest::FillRandom(&src, 21);
    std::vector<uint8_t> results[2][4];
    int t = 0;
    for (int threads : {1, 4}) {
        imgtest::WithThreads(threads, [&] {
            CRGBYUVImage a;
            ASSERT_TRUE(YUVToRGB(&src, &a, false, 0));
            results[t][0].assign(a.m_pData, a.m_pData + 333 * 257 * 3);
            ASSERT_TRUE(YUVToRGB(&src, &a, false, 1));
            results[t][1].assign(a.m_pData, a.m_pData + 333 * 257 * 3);
            CBasicImageArray<unsigned char> b;
            ASSERT_TRUE(b.Allocate(333, 257, 3));
            memcpy(b.m_pData, src.m_pData, 333 * 257 * 3);
            // The row-carried form can be held to equality across team sizes because each row's
            // carry starts from its own row index, so no row waits on another's remainder.
            ASSERT_TRUE(RGBToYUVRows(&b, true, false));
            results[t][2].assign(b.m_pData, b.m_pData + 333 * 257 * 3);
            CGrayImage g;
            ASSERT_TRUE(g.Allocate(333, 257, 1));
            ASSERT_TRUE(RGBToGray(&src, &g, false));
            results[t][3].assign(g.m_pData, g.m_pData + 333 * 257);
        });
        ++t;
    }
    for (int k = 0; k < 4; ++k) EXPECT_EQ(results[0][k], results[1][k]) << "operation " << k;
}

// The weights 1225, 2404 and 467 for R, G and B add up to 4096. So sumS / 4096 is the luma total
// that the carried gray and YUV outputs must both reach.
TEST(ColourConvert, CarriedForwardFormsKeepTheDroppedFractions) {
    // Raster-order carry: the Y outputs add up to the whole luma sum divided by 4096.
    CBasicImageArray<unsigned char> img;
    ASSERT_TRUE(img.Allocate(61, 17, 3));
    imgtest::FillRandom(&img, 4);
    int64_t sumS = 0;
    for (int i = 0; i < 61 * 17; ++i)
        sumS += 1225 * img.m_pData[3 * i + 2] + 2404 * img.m_pData[3 * i + 1] + 467 * img.m_pData[3 * i];
    CGrayImage g;
    ASSERT_TRUE(g.Allocate(61, 17, 1));
    // RGBToGray has to run before RGBToYUV, which overwrites img in place.
    ASSERT_TRUE(RGBToGray(&img, &g, true));
    ASSERT_TRUE(RGBToYUV(&img, true));
    int64_t sumY = 0, sumG = 0;
    for (int i = 0; i < 61 * 17; ++i) {
        sumY += img.m_pData[3 * i];
        sumG += g.m_pData[i];
    }
    EXPECT_EQ(sumY, sumS / 4096);
    EXPECT_EQ(sumG, sumS / 4096);

    // Row carry: each row's accumulators start at 4 x its row index.
    CBasicImageArray<unsigned char> black;
    // On a black image the output is the carry alone. Row r starts at 4r, so rows up to 1023 start
    // at 4092 or less and give 0. Row 1024 starts at 4096, gives 1 on its first pixel, and gives 0
    // on its second once the carry is spent.
    ASSERT_TRUE(black.Allocate(2, 1100, 3));
    memset(black.m_pData, 0, 2 * 1100 * 3);
    ASSERT_TRUE(RGBToYUVRows(&black, true, false));
    EXPECT_EQ(black.GetRow(0)[0], 0);
    EXPECT_EQ(black.GetRow(1023)[0], 0);
    EXPECT_EQ(black.GetRow(1024)[0], 1);
    EXPECT_EQ(black.GetRow(1024)[3], 0);
    EXPECT_EQ(black.GetRow(1099)[0], 1);

    // Without carry the row form is the plain rounded form.
    CBasicImageArray<unsigned char> a, b;
    ASSERT_TRUE(a.Allocate(40, 9, 3));
    ASSERT_TRUE(b.Allocate(40, 9, 3));
    imgtest::FillRandom(&a, 8);
    memcpy(b.m_pData, a.m_pData, 40 * 9 * 3);
    ASSERT_TRUE(RGBToYUV(&a, false));
    ASSERT_TRUE(RGBToYUVRows(&b, false, false));
    EXPECT_EQ(0, memcmp(a.m_pData, b.m_pData, 40 * 9 * 3));
}

TEST(ColourConvert, CarriedInverseKeepsFourBitsOfRemainder) {
    // A Y of 1 with neutral chroma gives 2048 per channel: the low four bits are 0, so the
    // outputs equal the plain form; a value whose low bits are set feeds the next pixel.
    CBasicImageArray<unsigned char> img;
    ASSERT_TRUE(img.Allocate(3, 1, 3));
    // U = 129: B = 2048 Y + 3629, low four bits 13; G = 2048 Y - 705, low bits 15 (for Y = 1: 1343).
    for (int x = 0; x < 3; ++x) SetPixel(&img, x, 1, 129, 128);
    CBasicImageArray<unsigned char> plain;
    ASSERT_TRUE(plain.Allocate(3, 1, 3));
    memcpy(plain.m_pData, img.m_pData, 9);
    ASSERT_TRUE(YUVToRGB(&img, nullptr, true, 0));
    ASSERT_TRUE(YUVToRGB(&plain, nullptr, false, 0));
    // acc models the carried kernel, where only the low four bits of each sum pass on. For B: 5677
    // gives 2 and carries 13, 5690 gives 2 and carries 10, and 5700 gives 2 and carries 4.
    int32_t acc[3] = {0, 0, 0};
    for (int x = 0; x < 3; ++x) {
        const int32_t vals[3] = {2048 + 3629, 2048 - 705, 2048};
        for (int c = 0; c < 3; ++c) {
            int32_t t = vals[c] + acc[c];
            acc[c] = t & 15;
            EXPECT_EQ(img.m_pData[3 * x + c], std::min(t >> 11, 255)) << x << "," << c;
        }
    }
    // The plain form truncates the same sum without a carry: 5677 >> 11 is 2.
    EXPECT_EQ(plain.m_pData[0], (2048 + 3629) >> 11);
}

// The source region is 6 x 5 at (3, 2) in a 10 x 8 image. dst starts flagged as YUV so the call is
// seen to clear the flag. Each destination row must match the scalar kernel applied to the region
// row that GetRow returns.
TEST(ColourConvert, DestinationIsSizedToTheSourceRegion) {
    CBasicImageArray<unsigned char> src;
    ASSERT_TRUE(src.Allocate(10, 8, 3));
    imgtest::FillRandom(&src, 9);
    src.m_nLeft = 3;
    src.m_nTop = 2;
    src.m_nRight = 9;
    src.m_nBottom = 7;
    src.m_nWidth = 6;
    src.m_nHeight = 5;
    CRGBYUVImage dst;
    dst.m_bYUV = true;
    ASSERT_TRUE(YUVToRGB(&src, &dst, false, 0));
    EXPECT_FALSE(dst.m_bYUV);
    EXPECT_EQ(dst.m_nWidth, 6);
    EXPECT_EQ(dst.m_nHeight, 5);
    for (int y = 0; y < 5; ++y) {
        uint8_t expect[18];
        YUVToRGBRowScalar(src.GetRow(y), expect, 6, 0);
        EXPECT_EQ(0, memcmp(expect, dst.GetRow(y), 18));
    }
    CGrayImage g;
    ASSERT_TRUE(g.Allocate(1, 1, 1));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(YUVToRGB(&g, &dst, false, 0));  // not three channels
    EXPECT_FALSE(RGBToYUV(&g, false));
    // A null source is refused as well.
    EXPECT_FALSE(YUVToRGB(nullptr, &dst, false, 0));
    imgtest::CaptureEnd();
}

// A 6 x 4 semi-planar frame holds 24 Y bytes and then 12 chroma bytes, 36 in all. GetYImage must
// copy exactly the first 24.
TEST(ColourConvert, YPlaneAndGrayExpansion) {
    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(6, 4));
    for (int i = 0; i < 36; ++i) f.m_pData[i] = (uint8_t)(i * 7);
    CGrayImage y;
    ASSERT_TRUE(GetYImage(&f, &y));
    EXPECT_EQ(0, memcmp(y.m_pData, f.m_pY, 24));

    CRGBYUVImage rgb;
    // The gray value must appear in channels 0 and 2 of each expanded pixel, and the image is
    // flagged as not YUV.
    ASSERT_TRUE(rgb.FromGrayImage(&y));
    EXPECT_FALSE(rgb.m_bYUV);
    for (int i = 0; i < 24; ++i) {
        EXPECT_EQ(rgb.m_pData[3 * i], y.m_pData[i]);
        EXPECT_EQ(rgb.m_pData[3 * i + 2], y.m_pData[i]);
    }
    CGrayImage c0;
    ASSERT_TRUE(GetYImage(&rgb, &c0));  // m_bYUV clear: channel 0
    EXPECT_EQ(0, memcmp(c0.m_pData, y.m_pData, 24));
    MemUsageSub(36);
}

// Counts from a plain loop are the reference for the threaded form at team sizes 1, 3 and 16, and
// for the single-channel form. An image without a buffer is refused by both forms.
TEST(ColourConvert, ChannelHistogramsCountEveryPixelWhateverTheTeam) {
    CBasicImageArray<unsigned char> img;
    ASSERT_TRUE(img.Allocate(37, 23, 3));
    imgtest::FillRandom(&img, 12);
    int32_t naive[3][256] = {};
    for (int i = 0; i < 37 * 23; ++i)
        for (int c = 0; c < 3; ++c) ++naive[c][img.m_pData[3 * i + c]];
    for (int threads : {1, 3, 16}) {  // 16: more threads than this machine has processors
        imgtest::WithThreads(threads, [&] {
            int32_t h[3][256];
            ASSERT_TRUE(CalcChannelHistograms(&img, h[0], h[1], h[2]));
            for (int c = 0; c < 3; ++c) EXPECT_EQ(0, memcmp(h[c], naive[c], sizeof(h[c]))) << threads;
        });
    }
    for (int c = 0; c < 3; ++c) {
        int32_t h[256];
        ASSERT_TRUE(CalcChannelHistogram(&img, c, h));
        EXPECT_EQ(0, memcmp(h, naive[c], sizeof(h)));
    }
    CBasicImageArray<unsigned char> empty;
    int32_t h[3][256];
    EXPECT_FALSE(CalcChannelHistograms(&empty, h[0], h[1], h[2]));
    EXPECT_FALSE(CalcChannelHistogram(&empty, 0, h[0]));
}
