// Deviation-curve exposure weights and the legacy gain passes.
#include <gtest/gtest.h>

#include <vector>

#include "fuse/fusion/DeviationWeights.h"

TEST(DeviationWeights, CurveValues) {
    DeviationWeightParams p;
    EXPECT_EQ(CurveWeightFromDeviation(p, 0, false), 128);
    EXPECT_EQ(CurveWeightFromDeviation(p, 256, false), 128);
    EXPECT_EQ(CurveWeightFromDeviation(p, 1024, false), 80);
    EXPECT_EQ(CurveWeightFromDeviation(p, 1024, true), 128);
    EXPECT_EQ(CurveWeightFromDeviation(p, 16384, false), 1);
    EXPECT_EQ(CurveWeightFromDeviation(p, 99999, true), 1);
    // The curve names refer to the one storage.
    p.m_nDevCurveY[1] = 90;
    EXPECT_EQ(p.m_nDistWeightY[1], 90);
    DeviationWeightParams q = p;
    EXPECT_EQ(q.m_nDevCurveY[1], 90);
    q.m_nPortraitTransitBelow = 7;
    EXPECT_EQ(q.m_nDistWeightParam[0], 7);
    EXPECT_EQ(p.m_nDistWeightParam[0], 20);
}

TEST(DeviationWeights, PixelWeightsWorkedCases) {
    DeviationWeightParams p;
    const int32_t v[3] = {100, 120, 200};
    uint8_t raw[3];
    ASSERT_TRUE(ExposureWeightsFromBrightness(p, v, raw, 3, 1));
    EXPECT_EQ(raw[0], 95);
    EXPECT_EQ(raw[1], 128);
    EXPECT_EQ(raw[2], 25);
    int16_t out[3];
    ASSERT_TRUE(PixelExposureWeightsLegacy(p, v, out, 3, 1));
    EXPECT_EQ(out[0], 55);
    EXPECT_EQ(out[1], 73);
    EXPECT_EQ(out[2], 0);
    const int32_t grey[3] = {128, 128, 128};
    ASSERT_TRUE(PixelExposureWeightsLegacy(p, grey, out, 3, 0));
    EXPECT_EQ(out[0], 64);
    EXPECT_EQ(out[1], 64);
    EXPECT_EQ(out[2], 0);
    // The first exposure brighter and the last darker than the target get the zero-deviation weight.
    const int32_t ends[3] = {250, 128, 3};
    ASSERT_TRUE(ExposureWeightsFromBrightness(p, ends, raw, 3, 1));
    EXPECT_EQ(raw[0], 128);
    EXPECT_EQ(raw[2], 128);
    // A count of 9 exposures is rejected with false.
    EXPECT_FALSE(PixelExposureWeightsLegacy(p, v, out, 9, 0));
    const int32_t one[1] = {17};
    // A single exposure takes the whole 128, whatever its brightness.
    ASSERT_TRUE(PixelExposureWeightsLegacy(p, one, out, 1, 0));
    EXPECT_EQ(out[0], 128);
}

TEST(DeviationWeights, PortraitRampOfTheReference) {
    DeviationWeightParams p;
    p.bPortraitMode = 1;
    // These are the first exposure's weights for brightness 0 to 6. They fall from 128 in steps of
    // 21 to 25, down to 12 at brightness 5.
    const int want[7] = {128, 103, 79, 56, 33, 12, 14};
    for (int b = 0; b <= 6; ++b) {
        const int32_t v[2] = {b, b};
        uint8_t out[2];
        ASSERT_TRUE(ExposureWeightsFromBrightness(p, v, out, 2, 0));
        EXPECT_EQ(out[0], want[b]) << b;
    }
}

TEST(GainPasses, ScaleByLutAndSquareScale) {
    CMultiChannelImage img;
    ASSERT_TRUE(img.Allocate(2, 1, 6));
    const int16_t s[12] = {-17, 100, 5, 7, 8, 9, 100, 100, 100, 1, 2, 3};
    memcpy(img.m_pData, s, sizeof(s));
    CRGBYUVImage guide;
    ASSERT_TRUE(guide.Allocate(2, 1, 6));
    memset(guide.m_pData, 0, 12);
    std::vector<int32_t> table(256, 16);
    table[0] = 24;  // k 16: o = 24
    ASSERT_TRUE(ScaleByLUTLegacy(&img, guide, 16, table.data()));
    // With the guide all zero, every pixel reads table entry 0, which is a gain of 24 / 16 = 1.5.
    // So 100 gives 150, while -25.5 and 10.5 drop toward zero to -25 and 10.
    EXPECT_EQ(img.m_pData[0], -25);
    EXPECT_EQ(img.m_pData[1], 150);
    EXPECT_EQ(img.m_pData[3], 10);  // second triple of the pixel scaled too
    // Each pass rewrites the image in place, so the original samples are copied back before the
    // next pass.
    memcpy(img.m_pData, s, sizeof(s));
    ASSERT_TRUE(SquareScaleLegacy(&img, 16));
    // Channel 0 of the second pixel, 100, gives 10000 with parameter 16 and 600 with parameter 1.
    EXPECT_EQ(img.m_pData[6], 10000);
    EXPECT_EQ(img.m_pData[9], 1);  // channels 3..5 untouched
    memcpy(img.m_pData, s, sizeof(s));
    ASSERT_TRUE(SquareScaleLegacy(&img, 1));
    EXPECT_EQ(img.m_pData[6], 600);
    CRGBYUVImage small;
    ASSERT_TRUE(small.Allocate(1, 1, 3));
    // A 1x1 guide, smaller than the 2x1 image, is refused.
    EXPECT_FALSE(ScaleByLUTLegacy(&img, small, 16, table.data()));
}
