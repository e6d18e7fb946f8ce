#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "FilterTestUtil.h"
#include "fuse/filters/BlurMeasure.h"
#include "tests/CaptureGuard.h"

namespace {

// A one-channel 16-bit image of the matrix's 8-bit values.
void ToShort(const cv::Mat& m, CMultiChannelImage& img) {
    cv::Mat s;
    m.convertTo(s, CV_16S);
    ft::FromMat(s, img);
}

float Measure(const cv::Mat& m, std::string* printed = nullptr) {
    CMultiChannelImage img;
    ToShort(m, img);
    testing::internal::CaptureStdout();
    const float e = BlurMetric(&img);
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) *printed = out;
    return e;
}

TEST(BlurMeasure, FastLog2AndBandEnergy) {
    EXPECT_NEAR(FastLog2(0.5f), -0.998674f, 1e-6f);
    for (float x = 1e-6f; x < 1e6f; x *= 1.37f) EXPECT_NEAR(FastLog2(x), std::log2(x), 0.00135f) << x;
    EXPECT_NEAR(FastLog2(-8.0f), 3.0f, 0.00135f);
    const int16_t zeros[3] = {0, 0, 0};
    EXPECT_NEAR(BandLogEnergy(zeros, 3), 0.00039926f, 2e-8f);
    const int16_t v[2] = {30, 40};
    EXPECT_NEAR(BandLogEnergy(v, 2), std::log10(1.0 + 1250.0), 0.0005);
    EXPECT_TRUE(std::isnan(BandLogEnergy(v, 0)));
}

TEST(BlurMeasure, TopListKeepsTheLargestValues) {
    int16_t list[4] = {0, 0, 0, 0};
    const int16_t offers[] = {5, -3, 9, 5, 2, 9, 7, 1};
    for (int16_t o : offers) EXPECT_EQ(InsertTopValue(list, 4, o), 1);
    const int16_t expect[4] = {9, 9, 7, 5};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(list[i], expect[i]);
    InsertTopValue(list, 4, 5);  // equal to the last entry: does not enter
    EXPECT_EQ(list[3], 5);
    InsertTopValue(list, 0, 100);
}

TEST(BlurMeasure, UniformAndEdgeImages) {
    std::string out;
    const float uniform = Measure(cv::Mat(64, 64, CV_8UC1, cv::Scalar(120)), &out);
    EXPECT_NEAR(uniform, 0.0019963f, 2e-7f);
    EXPECT_EQ(out, "E:0.00200\nBlur condition:0.00008\n ");
    cv::Mat edge = cv::Mat::zeros(64, 64, CV_8UC1);
    edge.colRange(0, 36).setTo(255);
    const float e = Measure(edge, &out);
    EXPECT_NEAR(e, 1.20540f, 5e-5f);
    EXPECT_EQ(out, "E:1.20540\nBlur condition:0.04822\n ");
    cv::Mat mirror;
    cv::flip(edge, mirror, 1);
    EXPECT_NEAR(Measure(mirror), 0.0019963f, 2e-7f);
    // Under 25 blocks there is no level-2 coefficient to keep.
    EXPECT_TRUE(std::isnan(Measure(cv::Mat(32, 32, CV_8UC1, cv::Scalar(3)))));
    EXPECT_FALSE(std::isnan(Measure(cv::Mat(40, 40, CV_8UC1, cv::Scalar(3)))));
    // Partial blocks count: 20 x 16 is 3 x 2 blocks (NaN as well), and a region inside a larger
    // image measures its own samples.
    CMultiChannelImage img;
    cv::Mat big = cv::Mat::zeros(80, 90, CV_8UC1);
    edge.copyTo(big(cv::Rect(7, 5, 64, 64)));
    ToShort(big, img);
    img.m_nLeft = 7;
    img.m_nTop = 5;
    img.m_nRight = 71;
    img.m_nBottom = 69;
    testing::internal::CaptureStdout();
    EXPECT_NEAR(BlurMetric(&img), 1.20540f, 5e-5f);
    testing::internal::GetCapturedStdout();
}

TEST(BlurMeasure, LargeImagesKeepLongLists) {
    // A 40 x 40-block tile keeps its top 8 and 32 values per band; the image of 6 x 6 tiles
    // keeps 288 and 1152, more than fixed lists of 235 / 1024 entries could hold. Its lists
    // hold each of the tile's top values 36 times, so the measure is the tile's; a list cut
    // short would keep only the largest of them and measure more.
    const cv::Mat tile = ft::RandomMat(320, 320, CV_8UC1, 3);
    cv::Mat big;
    cv::repeat(tile, 6, 6, big);
    const float e = Measure(tile);
    ASSERT_TRUE(std::isfinite(e));
    EXPECT_NEAR(Measure(big), e, 1e-4f * std::fabs(e));
}

// Four-channel raw image whose channels 0, 1, 3 give red, green and blue of `luma`.
void RawFromLuma(const cv::Mat& m, CMultiChannelHDRImage& raw, int ch2) {
    ASSERT_TRUE(raw.Allocate(m.cols, m.rows, 4));
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) {
            int32_t* p = raw.m_pData + ((size_t)y * m.cols + x) * 4;
            const int v = m.at<uint8_t>(y, x) * 4;  // q(v) = (4 v * 255) / 1020 = v
            p[0] = p[1] = p[3] = v;
            p[2] = ch2;
        }
}

TEST(BlurMeasure, MapHoldsTheLowByteOfTenTimesTheMeasure) {
    cv::Mat edge = cv::Mat::zeros(64, 64, CV_8UC1);
    edge.colRange(0, 36).setTo(255);
    CMultiChannelHDRImage raw;
    RawFromLuma(edge, raw, 0);
    CGrayImage ref, map;
    ASSERT_TRUE(ref.Allocate(10, 7, 1));
    CMosaicHalfSize conv;
    conv.m_nMAXS = 1020;
    conv.m_nBLC = 0;
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(BlurMetricMap(conv, &raw, &ref, &map));
    EXPECT_EQ(map.m_nWidth, 10);
    EXPECT_EQ(map.m_nHeight, 7);
    for (int i = 0; i < 70; ++i) ASSERT_EQ(map.m_pData[i], 12);
    // Raw channel 2 has no influence.
    RawFromLuma(edge, raw, 999999);
    ASSERT_TRUE(BlurMetricMap(conv, &raw, &ref, &map));
    EXPECT_EQ(map.m_pData[0], 12);
    // A NaN measure writes 0; a saturation maximum of 0 is refused.
    RawFromLuma(cv::Mat(32, 32, CV_8UC1, cv::Scalar(9)), raw, 0);
    ASSERT_TRUE(BlurMetricMap(conv, &raw, &ref, &map));
    EXPECT_EQ(map.m_pData[3], 0);
    conv.m_nMAXS = 0;
    EXPECT_FALSE(BlurMetricMap(conv, &raw, &ref, &map));
    capture1.Take();
}

}  // namespace
