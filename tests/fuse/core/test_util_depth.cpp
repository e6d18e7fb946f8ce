// Conversions of 16-bit and 32-bit working images to 8 bits, 32-bit copies, dumps and block copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/DepthConvert.h"
#include "fuse/core/MemPool.h"
#include "image_test_util.h"

namespace {

// Clamping in 64 bits lets the reference apply the 0 to 255 limit to sums and products that would
// not fit in int.
int Clamp255(long long t) { return (int)std::min(255LL, std::max(0LL, t)); }
// A zero divisor yields 0, so the expected value falls back to the clamped offset, which is what
// these conversions give for a range or divisor of 0; otherwise the quotient truncates toward
// zero.
long long Quot(long long a, long long b) { return b == 0 ? 0 : a / b; }

// A 16-bit image of w x h x dim inside a larger buffer (ROI at (2, 1)), random samples in [lo, hi].
void MakeShortRegion(CMultiChannelImage* img, int w, int h, int dim, int lo, int hi, uint32_t seed) {
    // The buffer is 5 columns and 3 rows larger, leaving 2 columns left and 3 right, 1 row above
    // and 2 below the w x h region.
    ASSERT_TRUE(img->Allocate(w + 5, h + 3, dim));
    std::mt19937 rng(seed);
    for (int i = 0; i < (w + 5) * (h + 3) * dim; ++i) img->m_pData[i] = (int16_t)(lo + (int)(rng() % (uint32_t)(hi - lo + 1)));
    img->m_nLeft = 2;
    img->m_nTop = 1;
    img->m_nRight = 2 + w;
    img->m_nBottom = 1 + h;
    img->m_nWidth = w;
    img->m_nHeight = h;
}

// Pixel x of row y as GetRow returns it, stepping m_nDim samples per pixel; the expectations index
// the converted images the same way.
const int16_t* ShortPixel(CMultiChannelImage& img, int x, int y) { return img.GetRow(y) + x * img.m_nDim; }

}  // namespace

TEST(UtilDepth, ToGrayImageDividesTheRangeBy255First) {
    CMultiChannelImage img;
    ASSERT_TRUE(img.Allocate(4, 1, 1));
    // Range 16320 gives a divisor of 16320 / 255 = 64: 16320 / 64 = 255, 511 / 64 truncates to 7
    // and 12800 / 64 = 200.
    const int16_t s[4] = {16320, 64 * 7 + 63, 64 * 200, -1};
    memcpy(img.m_pData, s, sizeof(s));
    CGrayImage g;
    ASSERT_TRUE(img.ToGrayImage(g, 0, 16320, 0));
    EXPECT_EQ(g.m_pData[0], 255);
    EXPECT_EQ(g.m_pData[1], 7);
    EXPECT_EQ(g.m_pData[2], 200);
    EXPECT_EQ(g.m_pData[3], 0);  // -1 / 64 truncates to 0

    const int16_t t[2] = {-200, 100};
    memcpy(img.m_pData, t, sizeof(t));
    // Range 255 divides by 1, so the offset 128 only shifts: -200 + 128 clamps to 0 and 100 + 128
    // = 228.
    ASSERT_TRUE(img.ToGrayImage(g, 0, 255, 128));
    EXPECT_EQ(g.m_pData[0], 0);
    EXPECT_EQ(g.m_pData[1], 228);

    // A range below 255 gives the clamped offset everywhere.
    for (int offset : {-5, 77, 300}) {
        // 200 / 255 is 0, so the quotient is taken as 0 and only the offset remains: -5 clamps to
        // 0 and 300 to 255.
        ASSERT_TRUE(img.ToGrayImage(g, 0, 200, offset));
        for (int i = 0; i < 4; ++i) EXPECT_EQ(g.m_pData[i], Clamp255(offset));
    }
}

TEST(UtilDepth, ToGrayImageMatchesTheFormulaOnARegion) {
    CMultiChannelImage img;
    MakeShortRegion(&img, 23, 17, 2, -32768, 32767, 5);
    struct Case {
        int range, offset;
    } cases[] = {{16320, 0}, {255, 128}, {510, 0}, {1020, 3}, {4096, -10}, {65535, 128}, {300, 128}};
    for (const Case& c : cases) {
        CGrayImage g;
        ASSERT_TRUE(img.ToGrayImage(g, 1, c.range, c.offset));
        ASSERT_EQ(g.m_nWidth, 23);
        ASSERT_EQ(g.m_nHeight, 17);
        // A stride of 23 shows the output is compact: only the region is converted, not the margin
        // around it.
        ASSERT_EQ(g.m_nStride, 23);
        for (int y = 0; y < 17; ++y)
            for (int x = 0; x < 23; ++x)
                ASSERT_EQ(g.GetRow(y)[x], Clamp255(c.offset + Quot(ShortPixel(img, x, y)[1], c.range / 255)))
                    << c.range << " " << x << "," << y;
    }
    CGrayImage g;
    testing::internal::CaptureStdout();
    // Unlike ToRGBImage, which clamps channel numbers, ToGrayImage refuses channel 2 of a
    // two-channel image and channel -1; stdout is captured so any message stays out of the test
    // log.
    EXPECT_FALSE(img.ToGrayImage(g, 2, 255, 0));
    EXPECT_FALSE(img.ToGrayImage(g, -1, 255, 0));
    imgtest::CaptureEnd();
}

TEST(UtilDepth, ToGrayImageCountsOnlyRequestsThatReachThePool) {
    CMultiChannelImage img;
    ASSERT_TRUE(img.Allocate(10, 10, 1));
    memset(img.m_pData, 0, 200);
    CGrayImage g;
    MemUsageEnable();
    ASSERT_TRUE(img.ToGrayImage(g, 0, 255, 0));
    // The first call allocates the gray buffer through the counted pool, and the counter rises by
    // 10 x 10 + 128.
    EXPECT_EQ(MemUsageCurrent(), 10 * 10 + 128);
    ASSERT_TRUE(img.ToGrayImage(g, 0, 255, 0));  // buffer reused: not counted again
    EXPECT_EQ(MemUsageCurrent(), 10 * 10 + 128);
    MemUsageEnable();  // back to the process default: counting on
}

TEST(UtilDepth, ToRgbImageMultipliesBeforeDividing) {
    CMultiChannelImage img;
    MakeShortRegion(&img, 19, 13, 3, -3000, 3000, 9);
    struct Case {
        int c0, c1, c2, offCh, range, offset;
    } cases[] = {
        {0, 1, 2, -1, 1000, 0}, {2, 1, 0, 1, 300, 128}, {5, -3, 1, -1, 16320, 0},  // channels clamped
        {0, 1, 2, 3, 7, 10},    {0, 0, 0, 0, 1, 0},     {1, 2, 0, -1, 0, 40},     // range 0: offset
    };
    for (const Case& c : cases) {
        CRGBYUVImage out;
        // m_bYUV is set beforehand so the check below shows the conversion clears it.
        out.m_bYUV = true;
        ASSERT_TRUE(img.ToRGBImage(out, c.c0, c.c1, c.c2, c.offCh, c.range, c.offset));
        EXPECT_FALSE(out.m_bYUV);
        // Channel numbers are clamped to 0..2: in the third case 5 reads channel 2 and -3 reads
        // channel 0.
        const int ch[3] = {std::min(2, std::max(0, c.c0)), std::min(2, std::max(0, c.c1)),
                           std::min(2, std::max(0, c.c2))};
        for (int y = 0; y < 13; ++y)
            for (int x = 0; x < 19; ++x) {
                const int16_t* p = ShortPixel(img, x, y);
                // Only offCh 0 to 2 adds a channel; -1 and 3 add nothing. Example: sample 100,
                // offset channel 20, range 300, offset 128 gives 128 + 120 x 255 / 300 = 128 + 102
                // = 230.
                const long long t = (c.offCh >= 0 && c.offCh < 3) ? p[c.offCh] : 0;
                for (int k = 0; k < 3; ++k)
                    ASSERT_EQ(out.GetRow(y)[3 * x + k], Clamp255(c.offset + Quot((p[ch[k]] + t) * 255, c.range)))
                        << c.range << " " << x << "," << y << " " << k;
            }
    }
    // Range 1: samples 0 and 1 give 0 and 255.
    CMultiChannelImage one;
    ASSERT_TRUE(one.Allocate(2, 1, 1));
    one.m_pData[0] = 0;
    one.m_pData[1] = 1;
    CRGBYUVImage out;
    ASSERT_TRUE(one.ToRGBImage(out, 0, 0, 0, -1, 1, 0));
    EXPECT_EQ(out.m_pData[0], 0);
    // With range 1 the product 255 is divided by 1, so a sample of 1 already reaches the maximum.
    EXPECT_EQ(out.m_pData[3], 255);
}

TEST(UtilDepth, DitheredConversionCarriesTheDroppedBits) {
    // 10-bit constant 2: 2/4 of a level per pixel, 0 1 0 1 ...
    CMultiChannelImage img;
    ASSERT_TRUE(img.Allocate(5, 2, 3));
    // Each channel adds 2 per pixel and drops 2 bits: accumulators 2, 4, 2, 4 give 0, 1, 0, 1, and
    // the sixth pixel continues the count of the first row.
    for (int i = 0; i < 30; ++i) img.m_pData[i] = 2;
    img.m_nBitDepth = 10;
    img.m_nMaxValue = 1023;
    CRGBYUVImage out;
    ASSERT_TRUE(img.ToRGBImageDithered(out));
    for (int i = 0; i < 10; ++i)
        for (int k = 0; k < 3; ++k) EXPECT_EQ(out.m_pData[3 * i + k], i % 2) << i;  // carried across rows

    // Random 12-bit content with an offset channel against a naive carried sum.
    CMultiChannelImage r;
    // Channel 3 acts as the offset and samples run from -200 to 4300, so sums fall outside 0..4095
    // and are clamped before they enter the accumulator.
    MakeShortRegion(&r, 31, 9, 4, -200, 4300, 12);
    r.m_nBitDepth = 12;
    r.m_nMaxValue = 4095;
    ASSERT_TRUE(r.ToRGBImageDithered(out));
    long long a[3] = {0, 0, 0};
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 31; ++x) {
            const int16_t* p = ShortPixel(r, x, y);
            for (int k = 0; k < 3; ++k) {
                // The reference keeps one accumulator per colour channel over the region in raster
                // order, divides by 16 for the 4 dropped bits and keeps the remainder.
                const long long v = std::min(4095LL, std::max(0LL, (long long)p[k] + p[3]));
                a[k] += v;
                // The cap is needed: a 4095 sample on top of a remainder of 15 gives 4110 / 16 =
                // 256.
                ASSERT_EQ(out.GetRow(y)[3 * x + k], (int)std::min(255LL, a[k] / 16)) << x << "," << y;
                a[k] %= 16;
            }
        }

    // Below 8 bits nothing is shifted.
    CMultiChannelImage low;
    ASSERT_TRUE(low.Allocate(1, 1, 3));
    low.m_pData[0] = 5, low.m_pData[1] = 9, low.m_pData[2] = 0;
    low.m_nBitDepth = 4;
    low.m_nMaxValue = 15;
    ASSERT_TRUE(low.ToRGBImageDithered(out));
    EXPECT_EQ(out.m_pData[0], 5);
    EXPECT_EQ(out.m_pData[1], 9);

    // Depth and maximum disagree, or too few channels: false, destination untouched.
    CRGBYUVImage keep;
    ASSERT_TRUE(keep.Allocate(2, 2, 3));
    memset(keep.m_pData, 42, 12);
    // 16 does not match the 4-bit depth, whose maximum is 15.
    low.m_nMaxValue = 16;
    xlqtest::StdoutCapture capture1;
    EXPECT_FALSE(low.ToRGBImageDithered(keep));
    CMultiChannelImage two;
    ASSERT_TRUE(two.Allocate(2, 2, 2));
    two.m_nBitDepth = 8;
    two.m_nMaxValue = 255;
    EXPECT_FALSE(two.ToRGBImageDithered(keep));
    imgtest::CaptureEnd(capture1);
    // The destination keeps its size and bytes, so both refusals returned before touching it.
    EXPECT_EQ(keep.m_nWidth, 2);
    EXPECT_EQ(keep.m_pData[11], 42);
}

TEST(UtilDepth, HdrToRgbCarriesTheRemainderOfEachDivision) {
    CMultiChannelHDRImage img;
    ASSERT_TRUE(img.Allocate(8, 1, 4));
    memset(img.m_pData, 0, 32 * sizeof(int32_t));
    // Only channel 0 carries 2; with maximum 1000 each pixel adds 255 x 2 = 510 to the remainder
    // carried from the previous one.
    for (int x = 0; x < 8; ++x) img.m_pData[4 * x] = 2;
    img.m_nMaxValue = 1000;
    CRGBYUVImage out;
    ASSERT_TRUE(img.ToRGBImage(out));
    for (int x = 0; x < 8; ++x) EXPECT_EQ(out.m_pData[3 * x], x % 2) << x;  // sums 510, 20, 530, 40 ...

    // Long-run mean of a constant sample equals 255 v / M.
    CMultiChannelHDRImage big;
    ASSERT_TRUE(big.Allocate(100, 100, 4));
    for (int i = 0; i < 10000; ++i) {
        big.m_pData[4 * i] = 2, big.m_pData[4 * i + 1] = 777, big.m_pData[4 * i + 2] = 5000, big.m_pData[4 * i + 3] = 0;
    }
    big.m_nMaxValue = 1000;
    ASSERT_TRUE(big.ToRGBImage(out));
    double mean[3] = {0, 0, 0};
    for (int i = 0; i < 10000; ++i)
        for (int k = 0; k < 3; ++k) mean[k] += out.m_pData[3 * i + k] / 10000.0;
    // The expected means are 255 v / 1000: 0.51 for 2 and 198.135 for 777, which the carried
    // remainder reproduces over 10000 pixels; 5000 gives 1275 and saturates.
    EXPECT_NEAR(mean[0], 0.51, 0.001);
    EXPECT_NEAR(mean[1], 198.135, 0.001);
    EXPECT_NEAR(mean[2], 255.0, 1e-9);  // clamped to the maximum

    CMultiChannelHDRImage three;
    ASSERT_TRUE(three.Allocate(2, 2, 3));
    three.m_nMaxValue = 10;
    testing::internal::CaptureStdout();
    // A three-channel image and a maximum of 0 are both refused.
    EXPECT_FALSE(three.ToRGBImage(out));
    big.m_nMaxValue = 0;
    EXPECT_FALSE(big.ToRGBImage(out));
    imgtest::CaptureEnd();
}

TEST(UtilDepth, HdrCopyFromCopiesEveryChannelOfACompactImage) {
    CMultiChannelHDRImage src;
    ASSERT_TRUE(src.Allocate(7, 5, 3));
    imgtest::FillRandom(&src, 2);
    src.m_nMaxValue = 4095;
    src.m_nMinValue = -12;
    CMultiChannelHDRImage dst;
    ASSERT_TRUE(dst.CopyFrom(src));
    EXPECT_EQ(dst.m_nWidth, 7);
    EXPECT_EQ(dst.m_nHeight, 5);
    EXPECT_EQ(dst.m_nDim, 3);
    // The copy is compact, stride equal to width, and m_nMaxValue and m_nMinValue come across with
    // the samples.
    EXPECT_EQ(dst.m_nStride, 7);
    EXPECT_EQ(dst.m_nMaxValue, 4095);
    EXPECT_EQ(dst.m_nMinValue, -12);
    EXPECT_EQ(0, memcmp(dst.m_pData, src.m_pData, 7 * 5 * 3 * sizeof(int32_t)));

    // A region inside the buffer would be copied from the wrong place: refused, dst unchanged.
    src.m_nLeft = 1;
    src.m_nRight = 7;
    src.m_nWidth = 6;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(dst.CopyFrom(src));
    imgtest::CaptureEnd();
    // dst keeps width 7, so the refused copy left it as it was.
    EXPECT_EQ(dst.m_nWidth, 7);
}

TEST(UtilDepth, ChannelGrayDumpCarriesTheRemainder) {
    imgtest::TempDir dir;
    CMultiChannelHDRImage img;
    ASSERT_TRUE(img.Allocate(13, 7, 2));
    std::mt19937 rng(17);
    // Samples from -1000 to 7999 make negative sums too; C++ % keeps the sign of the dividend, so
    // the carried remainder can be negative.
    for (int i = 0; i < 13 * 7 * 2; ++i) img.m_pData[i] = (int32_t)(rng() % 9000) - 1000;
    struct Case {
        int ch, divisor, multiplier, offset;
    } cases[] = {{1, 16, 1, 0}, {0, 7, 3, 128}, {9, -5, 1, 200}, {0, 0, 1, 77}};
    for (const Case& c : cases) {
        const std::string path = dir.File("dump.bmp");
        ASSERT_TRUE(img.SaveChannelGrayBMP(path.c_str(), c.ch, c.divisor, c.multiplier, c.offset));
        CGrayImage back;
        // The writer stores the image under the given name with _opt added before the extension,
        // and the test loads that file back.
        ASSERT_TRUE(back.LoadGrayBMP(dir.File("dump_opt.bmp").c_str()));
        ASSERT_EQ(back.m_nWidth, 13);
        ASSERT_EQ(back.m_nHeight, 7);
        const int ch = std::min(1, std::max(0, c.ch));
        long long a = 0;
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 13; ++x) {
                // Example for the second case: a sample of 10 gives a = 30, 30 / 7 = 4 so the byte
                // is 132, and 2 carries to the next pixel.
                a += (long long)c.multiplier * img.m_pData[(y * 13 + x) * 2 + ch];
                const int want = Clamp255(c.offset + Quot(a, c.divisor));
                if (c.divisor != 0) a %= c.divisor;
                ASSERT_EQ(back.GetRow(y)[x], want) << c.divisor << " " << x << "," << y;
            }
    }
}

TEST(UtilDepth, RgbDumpAddsBoundedReproducibleNoise) {
    imgtest::TempDir dir;
    CMultiChannelHDRImage img;
    ASSERT_TRUE(img.Allocate(40, 30, 4));
    for (int i = 0; i < 1200; ++i) {
        img.m_pData[4 * i + 0] = 300;
        img.m_pData[4 * i + 1] = i % 1001;
        img.m_pData[4 * i + 2] = 5000;
        img.m_pData[4 * i + 3] = 10;
    }
    img.m_nMaxValue = 1000;
    // Channels 0, 1 and 2 are written as colours, and channel 3, 10 everywhere, is added to each
    // before scaling by 255 / 1000.
    ASSERT_TRUE(img.SaveRGBBMP(dir.File("a.bmp").c_str(), 0, 1, 2, 3));
    ASSERT_TRUE(img.SaveRGBBMP(dir.File("b.bmp").c_str(), 0, 1, 2, 3));
    // Two saves give identical files, so the added noise is reproducible from the same input.
    EXPECT_EQ(imgtest::ReadFileBytes(dir.File("a_opt.bmp")), imgtest::ReadFileBytes(dir.File("b_opt.bmp")));
    CRGBYUVImage back;
    ASSERT_TRUE(back.LoadBMP(dir.File("a_opt.bmp").c_str()));
    ASSERT_EQ(back.m_nWidth, 40);
    ASSERT_EQ(back.m_nHeight, 30);
    double mean0 = 0;
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const int i = y * 40 + x;
            const uint8_t* p = back.GetRow(y) + 3 * x;
            // out = (r + 255 v) / M with 0 <= r < M: the plain quotient or one above.
            const int v1 = std::min(1000, i % 1001 + 10);
            const int q0 = 255 * 310 / 1000, q1 = 255 * v1 / 1000;
            EXPECT_TRUE(p[0] == q0 || p[0] == q0 + 1) << i;
            EXPECT_TRUE(p[1] == q1 || p[1] == std::min(255, q1 + 1)) << i;
            EXPECT_EQ(p[2], 255);
            mean0 += p[0] / 1200.0;
        }
    // The mean over 1200 pixels must lie within 0.05 of 255 x 310 / 1000 = 79.05.
    EXPECT_NEAR(mean0, 255 * 310 / 1000.0, 0.05);

    img.m_nMaxValue = 0;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(img.SaveRGBBMP(dir.File("c.bmp").c_str(), 0, 1, 2, 3));
    imgtest::CaptureEnd();
}

TEST(UtilDepth, CopyShortBlockFollowsBothSteps) {
    std::vector<int16_t> src(6 * 5), dst(8 * 4, -1);
    for (size_t i = 0; i < src.size(); ++i) src[i] = (int16_t)i;
    // Width 3, height 4, steps 6 and 8: row y copies source samples y x 6 + 1 to y x 6 + 3 into
    // destination columns 2 to 4, and the rest keep -1.
    CopyShortBlock(src.data() + 1, dst.data() + 2, 3, 4, 6, 8);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) {
            const int want = (x >= 2 && x < 5) ? y * 6 + 1 + (x - 2) : -1;
            EXPECT_EQ(dst[y * 8 + x], want) << x << "," << y;
        }
    // A width of 0 or a negative height copies nothing, so dst[0] stays -1.
    CopyShortBlock(src.data(), dst.data(), 0, 4, 6, 8);
    CopyShortBlock(src.data(), dst.data(), 3, -1, 6, 8);
    EXPECT_EQ(dst[0], -1);
}
