// Half-size packing and unpacking of camera mosaics, level estimate and 2 x 2 split.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "fuse/core/MosaicHalf.h"
#include "image_test_util.h"

namespace {

// Builds a 4 x 2 single-channel mosaic stored row by row: row 0 is 10 20 30 40 and row 1 is 50 60
// 70 80, so each 2 x 2 block is (10 20 / 50 60) or (30 40 / 70 80). An ASSERT failing here returns
// only from this helper, not from the calling test.
void SmallMosaic(CCFAImage* m) {
    ASSERT_TRUE(m->Allocate(4, 2, 1));
    const uint16_t s[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    memcpy(m->m_pData, s, sizeof(s));
}

// Packed 32-bit image of w x h pixels whose four channels all hold value(x, y).
template <typename F>
void Packed(CMultiChannelHDRImage* img, int w, int h, F value) {
    // The callback is called once per channel, so all four channels of a pixel get the same value,
    // and it can depend on the position.
    ASSERT_TRUE(img->Allocate(w, h, 4));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 4; ++c) img->GetRow(y)[4 * x + c] = value(x, y);
}

}  // namespace

TEST(UtilMosaicHalf, PackingClampsToTheSaturationLevel) {
    CCFAImage m;
    SmallMosaic(&m);
    CMosaicHalfSize owner;
    // The member form of packing takes its clamp from m_nMAXS and reports m_nBLC as the minimum,
    // whatever levels the mosaic itself carries.
    owner.m_nMAXS = 65;
    owner.m_nBLC = 7;
    CMultiChannelHDRImage packed;
    ASSERT_TRUE(owner.MosaicToHalfSizeInt(m, packed));
    ASSERT_EQ(packed.m_nWidth, 2);
    ASSERT_EQ(packed.m_nHeight, 1);
    ASSERT_EQ(packed.m_nDim, 4);
    // Pixel 0 takes block (10 20 / 50 60) as channels tl, tr, bl, br. Pixel 1 takes (30 40 / 70
    // 80), where 70 and 80 exceed the saturation level 65 and are clamped to it.
    const int32_t want[8] = {10, 20, 50, 60, 30, 40, 65, 65};
    EXPECT_EQ(0, memcmp(packed.m_pData, want, sizeof(want)));
    EXPECT_EQ(packed.m_nMaxValue, 65);
    EXPECT_EQ(packed.m_nMinValue, 7);

    // The static 16-bit form has no owner, so it reads the levels from the mosaic: the clamp stays
    // 65, but the reported minimum becomes this black level, 3 rather than 7.
    m.m_nWhiteLevel = 65;
    m.m_nBlackLevel = 3;
    CMultiChannelImage p16;
    ASSERT_TRUE(CMosaicHalfSize::MosaicToHalfSizeShort(m, p16));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(p16.m_pData[i], want[i]) << i;
    EXPECT_EQ(p16.m_nMaxValue, 65);
    EXPECT_EQ(p16.m_nMinValue, 3);
    EXPECT_EQ(p16.m_nBitDepth, 8);  // set when the destination is reshaped

    // Unpacking with the same saturation level.
    CCFAImage back;
    // Unpacking doubles both sides back to 4 x 2 and takes the white and black levels from the
    // owner. The clamped 70 and 80 come back as 65, because packing lost them.
    ASSERT_TRUE(owner.HalfSizeIntToMosaic(packed, back));
    const uint16_t mosaic[8] = {10, 20, 30, 40, 50, 60, 65, 65};
    ASSERT_EQ(back.m_nWidth, 4);
    ASSERT_EQ(back.m_nHeight, 2);
    EXPECT_EQ(0, memcmp(back.m_pData, mosaic, sizeof(mosaic)));
    EXPECT_EQ(back.m_nWhiteLevel, 65);
    EXPECT_EQ(back.m_nBlackLevel, 7);
    EXPECT_EQ(back.m_nCFAPattern, 16);
    CCFAImage back16;
    // The 16-bit packed image unpacks to the same samples as the 32-bit one.
    ASSERT_TRUE(owner.HalfSizeShortToMosaic(p16, back16));
    EXPECT_EQ(0, memcmp(back16.m_pData, mosaic, sizeof(mosaic)));
}

// The RGB source is 37 wide. The mosaic built from it is checked to have an even width, so every
// pixel belongs to a whole 2 x 2 block.
TEST(UtilMosaicHalf, PackThenUnpackRoundTripsForEveryPattern) {
    CRGBYUVImage rgb;
    ASSERT_TRUE(rgb.Allocate(37, 26, 3));
    imgtest::FillRandom(&rgb, 21);
    for (int depth : {10, 12, 15})
        for (int pattern = 0; pattern < 4; ++pattern)
            for (int threads : {1, 4}) {
                CCFAImage m;
                ASSERT_TRUE(m.FromRGBImage(&rgb, pattern, depth));
                ASSERT_EQ(m.m_nWidth % 2, 0);
                CMosaicHalfSize owner;
                // Setting the saturation level to the mosaic's white level means no sample is
                // clamped, so the round trip must be exact for every depth and pattern.
                owner.m_nMAXS = m.m_nWhiteLevel;
                CMultiChannelHDRImage p32;
                CMultiChannelImage p16;
                ASSERT_TRUE(owner.MosaicToHalfSizeInt(m, p32));
                // The 16-bit packing runs under 1 and 4 threads, and its result must match the
                // single-threaded 32-bit packing sample for sample.
                imgtest::WithThreads(threads, [&] { ASSERT_TRUE(CMosaicHalfSize::MosaicToHalfSizeShort(m, p16)); });
                // Channel c of pixel (x, y) is the sample of the block position c.
                for (int y = 0; y < m.m_nHeight / 2; ++y)
                    for (int x = 0; x < m.m_nWidth / 2; ++x)
                        for (int c = 0; c < 4; ++c) {
                            // Channel c reads row 2y + c / 2 and column 2x + c % 2, so c = 0, 1,
                            // 2, 3 are top-left, top-right, bottom-left and bottom-right. For
                            // example, c = 3 of pixel (x, y) is the mosaic sample at (2x + 1, 2y +
                            // 1).
                            const int s = m.GetRow(2 * y + c / 2)[2 * x + c % 2];
                            ASSERT_EQ(p32.GetRow(y)[4 * x + c], s);
                            ASSERT_EQ(p16.GetRow(y)[4 * x + c], s);
                        }
                CCFAImage a, b;
                ASSERT_TRUE(owner.HalfSizeIntToMosaic(p32, a));
                ASSERT_TRUE(owner.HalfSizeShortToMosaic(p16, b));
                for (CCFAImage* r : {&a, &b}) {
                    ASSERT_EQ(r->m_nWidth, m.m_nWidth);
                    ASSERT_EQ(r->m_nHeight, m.m_nHeight);
                    // Compares the whole mosaic as 2-byte samples, so both unpacked images must
                    // come back compact, with a stride equal to the width.
                    EXPECT_EQ(0, memcmp(r->m_pData, m.m_pData, (size_t)m.m_nWidth * m.m_nHeight * 2))
                        << depth << " " << pattern;
                    EXPECT_EQ(r->m_nWhiteLevel, m.m_nWhiteLevel);
                }
            }
}

TEST(UtilMosaicHalf, SamplesStayInsideSixteenBits) {
    // A 16-bit mosaic with samples above the signed 16-bit range.
    CCFAImage m;
    ASSERT_TRUE(m.Allocate(2, 2, 1));
    const uint16_t s[4] = {40000, 65535, 32767, 100};
    memcpy(m.m_pData, s, sizeof(s));
    m.m_nWhiteLevel = 65535;
    CMultiChannelImage p16;
    // Packing into 16 bits saturates at 32767: 40000 and 65535 both become 32767, and 32767 and
    // 100 pass through unchanged.
    ASSERT_TRUE(CMosaicHalfSize::MosaicToHalfSizeShort(m, p16));
    EXPECT_EQ(p16.m_pData[0], 32767);
    EXPECT_EQ(p16.m_pData[1], 32767);
    EXPECT_EQ(p16.m_pData[2], 32767);
    EXPECT_EQ(p16.m_pData[3], 100);

    // Unpacking clamps into [0, 65535] whatever the saturation level.
    CMultiChannelHDRImage p32;
    ASSERT_TRUE(p32.Allocate(1, 1, 4));
    // One packed pixel unpacks to a 2 x 2 mosaic: -5 clamps up to 0, and 70000 clamps down to
    // 65535 even though the saturation level of 100000 would allow it.
    const int32_t v[4] = {-5, 70000, 65535, 12};
    memcpy(p32.m_pData, v, sizeof(v));
    CMosaicHalfSize owner;
    owner.m_nMAXS = 100000;
    CCFAImage out;
    ASSERT_TRUE(owner.HalfSizeIntToMosaic(p32, out));
    EXPECT_EQ(out.m_pData[0], 0);
    EXPECT_EQ(out.m_pData[1], 65535);
    EXPECT_EQ(out.m_pData[2], 65535);
    EXPECT_EQ(out.m_pData[3], 12);
}

TEST(UtilMosaicHalf, DestinationsOfTheRightSizeKeepTheirRegion) {
    CCFAImage m;
    SmallMosaic(&m);
    CMosaicHalfSize owner;
    // A saturation level of 1000 is above every sample, so nothing is clamped here.
    owner.m_nMAXS = 1000;
    // A 2 x 1 region at (1, 1) of a 4 x 3 buffer.
    CMultiChannelHDRImage dst;
    ASSERT_TRUE(dst.Allocate(4, 3, 4));
    // Filling the 48 ints (4 x 3 pixels of 4 channels) with -1 makes any write outside the region
    // visible.
    for (int i = 0; i < 48; ++i) dst.m_pData[i] = -1;
    dst.m_nLeft = 1, dst.m_nTop = 1, dst.m_nRight = 3, dst.m_nBottom = 2, dst.m_nWidth = 2, dst.m_nHeight = 1;
    int32_t* const data = dst.m_pData;
    // A destination whose region already has the packed size (2 x 1) is written in place: the
    // buffer, stride and offsets are kept.
    ASSERT_TRUE(owner.MosaicToHalfSizeInt(m, dst));
    EXPECT_EQ(dst.m_pData, data);
    EXPECT_EQ(dst.m_nStride, 4);
    EXPECT_EQ(dst.m_nLeft, 1);
    const int32_t want[8] = {10, 20, 50, 60, 30, 40, 70, 80};
    // The region starts at pixel (1, 1) of a 4-pixel-wide buffer, which is int offset 4 * (4 * 1 +
    // 1) = 20, and spans two pixels, or 8 ints.
    EXPECT_EQ(0, memcmp(data + 4 * (4 + 1), want, sizeof(want)));
    EXPECT_EQ(data[0], -1);
    // Pixel index 7 is (3, 1), just right of the region, and pixel 0 is above it. Both keep their
    // -1.
    EXPECT_EQ(data[4 * 7], -1);

    // Another size is reshaped to a compact image.
    CCFAImage big;
    ASSERT_TRUE(big.Allocate(6, 5, 1));
    // 6 x 5 samples of 2 bytes each make 60 bytes.
    memset(big.m_pData, 0, 60);
    // A 6 x 5 mosaic packs to 3 x 2. That size differs from the region, so the destination is
    // reshaped to a compact image at the origin.
    ASSERT_TRUE(owner.MosaicToHalfSizeInt(big, dst));
    EXPECT_EQ(dst.m_nWidth, 3);  // the odd last row is dropped
    EXPECT_EQ(dst.m_nHeight, 2);
    EXPECT_EQ(dst.m_nStride, 3);
    EXPECT_EQ(dst.m_nLeft, 0);
    EXPECT_EQ(dst.m_nTop, 0);
}

TEST(UtilMosaicHalf, LevelEstimate) {
    struct Case {
        int w, h, maxValue, mean, maxs, blc;
        float level;
    } cases[] = {
        {16, 16, 3000, 640, 4095, 64, 3.5f},
        {16, 16, 2047, 64, 2047, 32, 0.5f},
        {16, 16, 8191, 128, 8191, 128, 1.0f},
        {16, 16, 8192, 256, 16384, 256, 2.0f},
    };
    for (const Case& c : cases) {
        // Centre pixels (margin 4) hold `mean`, one of them the maximum balanced by another; the
        // margin holds values that would change every figure if it were read.
        CMultiChannelHDRImage src;
        Packed(&src, c.w, c.h, [&](int x, int y) {
            const bool centre = x >= 4 && x < 12 && y >= 4 && y < 12;
            if (!centre) return 100000;
            if (x == 5 && y == 6) return c.maxValue;
            if (x == 6 && y == 6) return 2 * c.mean - c.maxValue;
            return c.mean;
        });
        CMosaicHalfSize owner;
        CMultiChannelHDRImage crop;
        // The estimate prints its figures. StdoutCapture collects that output, and CaptureEnd
        // returns it for comparison.
        xlqtest::StdoutCapture capture1;
        ASSERT_TRUE(owner.EstimateMosaicLevels(src, crop));
        const std::string out = imgtest::CaptureEnd(capture1);
        EXPECT_EQ(crop.m_nWidth, 8);
        EXPECT_EQ(crop.m_nHeight, 8);
        // The crop drops the 4-pixel margin, so source pixel (5, 6) appears at crop pixel (1, 2),
        // channel 0.
        EXPECT_EQ(crop.GetRow(2)[4 * 1], c.maxValue);
        EXPECT_EQ(owner.m_nMAXS, c.maxs);
        EXPECT_EQ(owner.m_nBLC, c.blc);
        EXPECT_FLOAT_EQ(owner.m_fMeanLevel, c.level);
        char want[256];
        snprintf(want, sizeof(want),
                 "nWidth = 8, nHeight = 8, nDim=4 \nmean = %d, pixels=64,max=%d,min=%d \nm_nMAXS = %d, m_nBLC = %d\n",
                 c.mean, c.maxValue, std::min(c.mean, 2 * c.mean - c.maxValue), c.maxs, c.blc);
        EXPECT_EQ(out, want);
    }

    // Averages truncate toward zero: channels 1, 2, 2, 2 give 1.
    CMultiChannelHDRImage one;
    ASSERT_TRUE(one.Allocate(1, 1, 4));
    const int32_t ch[4] = {1, 2, 2, 2};
    memcpy(one.m_pData, ch, sizeof(ch));
    CMosaicHalfSize owner;
    CMultiChannelHDRImage crop;
    xlqtest::StdoutCapture capture2;
    // The printed max and min are 1 even though the largest channel is 2, so they are taken over
    // the per-pixel channel averages.
    ASSERT_TRUE(owner.EstimateMosaicLevels(one, crop));
    EXPECT_NE(imgtest::CaptureEnd(capture2).find("mean = 1, pixels=1,max=1,min=1"), std::string::npos);
}

TEST(UtilMosaicHalf, LevelEstimateWithoutCentreRows) {
    CMultiChannelHDRImage src;
    // A height of 6 minus two 4-pixel margins leaves no centre rows at all.
    Packed(&src, 16, 6, [](int, int) { return 9000; });
    CMosaicHalfSize owner;
    // A nonzero starting mean level shows that the empty estimate resets it to 0.
    owner.m_fMeanLevel = 2.0f;
    CMultiChannelHDRImage crop;
    // The crop is pre-allocated so the test can check that an empty estimate releases it back to a
    // null buffer.
    ASSERT_TRUE(crop.Allocate(3, 3, 4));
    testing::internal::CaptureStdout();
    // With no centre pixels the call still succeeds: it prints zero figures and falls back to the
    // levels 2047 and 32.
    EXPECT_TRUE(owner.EstimateMosaicLevels(src, crop));
    EXPECT_EQ(imgtest::CaptureEnd(),
              "nWidth = 0, nHeight = 0, nDim=0 \nmean = 0, pixels=0,max=0,min=0 \nm_nMAXS = 2047, m_nBLC = 32\n");
    EXPECT_EQ(owner.m_nMAXS, 2047);
    EXPECT_EQ(owner.m_nBLC, 32);
    EXPECT_EQ(owner.m_fMeanLevel, 0.0f);
    EXPECT_EQ(crop.m_pData, nullptr);
    EXPECT_EQ(crop.m_nWidth, 0);
    EXPECT_EQ(crop.m_nHeight, 0);

    // Fewer than four channels cannot be averaged: refused, owner unchanged.
    CMultiChannelHDRImage three;
    ASSERT_TRUE(three.Allocate(16, 16, 3));
    owner.m_nMAXS = 5;
    testing::internal::CaptureStdout();
    // Three channels are refused before any level is written, so the saturation level set just
    // before stays 5.
    EXPECT_FALSE(owner.EstimateMosaicLevels(three, crop));
    imgtest::CaptureEnd();
    EXPECT_EQ(owner.m_nMAXS, 5);
}

TEST(UtilMosaicHalf, HaarSplitOfTwoByTwoBlocks) {
    CGrayImage img;
    ASSERT_TRUE(img.Allocate(2, 2, 1));
    // The block is 200 100 / 50 0. The sum is (200 + 100 + 50 + 0) / 2 = 175. The differences are
    // (tl + tr - bl - br) / 2 = 125, (tl - tr + bl - br) / 2 = 75 and (tl - tr - bl + br) / 2 =
    // 25.
    const uint8_t b[4] = {200, 100, 50, 0};
    memcpy(img.m_pData, b, 4);
    CMultiChannelImage sums, diffs;
    ASSERT_TRUE(CMosaicHalfSize::SplitHaar2x2(img, sums, diffs));
    EXPECT_EQ(sums.m_pData[0], 175);
    EXPECT_EQ(diffs.m_pData[0], 125);
    EXPECT_EQ(diffs.m_pData[1], 75);
    EXPECT_EQ(diffs.m_pData[2], 25);
    EXPECT_EQ(sums.m_nMaxValue, 255);
    EXPECT_EQ(diffs.m_nBitDepth, 8);

    // Random odd-sized image: the sums and differences give the block back up to the truncations.
    CGrayImage r;
    ASSERT_TRUE(r.Allocate(33, 21, 1));
    imgtest::FillRandom(&r, 8);
    // A 33 x 21 image gives 16 x 10 blocks; the odd last column and row are left out.
    ASSERT_TRUE(CMosaicHalfSize::SplitHaar2x2(r, sums, diffs));
    ASSERT_EQ(sums.m_nWidth, 16);
    ASSERT_EQ(sums.m_nHeight, 10);
    ASSERT_EQ(diffs.m_nDim, 3);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 16; ++x) {
            const int tl = r.GetRow(2 * y)[2 * x], tr = r.GetRow(2 * y)[2 * x + 1];
            const int bl = r.GetRow(2 * y + 1)[2 * x], br = r.GetRow(2 * y + 1)[2 * x + 1];
            const int S = sums.GetRow(y)[x];
            int D[3];
            for (int k = 0; k < 3; ++k) D[k] = diffs.GetRow(y)[3 * x + k];
            ASSERT_GE(S, 0);
            // The sum is half of four bytes, so it lies in 0 to 510.
            ASSERT_LE(S, 510);
            // 2 S, 2 D are the exact sums up to one unit each.
            ASSERT_LE(std::abs((2 * S + 2 * D[0] + 2 * D[1] + 2 * D[2]) - 4 * tl), 4);
            ASSERT_LE(std::abs((2 * S + 2 * D[0] - 2 * D[1] - 2 * D[2]) - 4 * tr), 4);
            ASSERT_LE(std::abs((2 * S - 2 * D[0] + 2 * D[1] - 2 * D[2]) - 4 * bl), 4);
            ASSERT_LE(std::abs((2 * S - 2 * D[0] - 2 * D[1] + 2 * D[2]) - 4 * br), 4);
            // Truncation toward zero on both signs.
            ASSERT_EQ(D[0], (tl + tr - bl - br) / 2);
        }
    // A block 0 0 / 0 1: the differences -1 / 2 truncate to 0.
    const uint8_t c[4] = {0, 0, 0, 1};
    memcpy(img.m_pData, c, 4);
    ASSERT_TRUE(CMosaicHalfSize::SplitHaar2x2(img, sums, diffs));
    // The sum (0 + 0 + 0 + 1) / 2 also truncates to 0, so the whole block encodes as zeros.
    EXPECT_EQ(sums.m_pData[0], 0);
    EXPECT_EQ(diffs.m_pData[0], 0);
    EXPECT_EQ(diffs.m_pData[1], 0);
    EXPECT_EQ(diffs.m_pData[2], 0);
}
