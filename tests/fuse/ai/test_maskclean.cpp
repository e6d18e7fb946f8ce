// Component clean-up of the portrait mask against the reference library's labelling.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>
#include <random>
#include <set>

#include "fuse/ai/PortraitMaskClean.h"

namespace {

// Allocates the gray image at the Mat's size and copies it row by row; each row copy moves cols
// bytes, so the Mat must be 8-bit and single-channel.
void FromMat(const cv::Mat& m, CGrayImage& g) {
    ASSERT_TRUE(g.Allocate(m.cols, m.rows, 1));
    for (int y = 0; y < m.rows; ++y) std::memcpy(g.GetRow(y), m.ptr(y), size_t(m.cols));
}

// Reads the image back into a new 8-bit Mat of the image's width and height, one row at a time.
cv::Mat ToMat(CGrayImage& g) {
    cv::Mat m(g.m_nHeight, g.m_nWidth, CV_8U);
    for (int y = 0; y < m.rows; ++y) std::memcpy(m.ptr(y), g.GetRow(y), size_t(m.cols));
    return m;
}

// The value a kept pixel should get: 30 or less gives 0, 70 or more gives 128, and values in
// between follow a line with integer division, so 31 gives 128 / 40 = 3 and 50 gives 20 × 128 / 40
// = 64.
int Remap(int v) { return v <= 30 ? 0 : v >= 70 ? 128 : ((v - 30) * 128) / 40; }

}  // namespace

// Each trial draws 40 filled circles and labels the pixels above 30 with 8-connectivity. A
// component must be cleared unless one of its pixels lies in the face rectangle shifted right by
// 2; every other pixel must be remapped.
TEST(PortraitMaskConnect, MatchesConnectedComponents) {
    std::mt19937 gen(5);
    for (int trial = 0; trial < 20; ++trial) {
        // Blobs of random values on a dark background.
        cv::Mat m(61 + trial, 83 - trial, CV_8U, cv::Scalar(0));
        std::uniform_int_distribution<int> px(0, m.cols - 1), py(0, m.rows - 1), r(1, 7), v(0, 128);
        for (int k = 0; k < 40; ++k) cv::circle(m, {px(gen), py(gen)}, r(gen), cv::Scalar(v(gen)), -1);
        const int face[4] = {px(gen) * 4, py(gen) * 4, 0, 0};
        // The width grows by 4 with each trial and the height is always 30, so the rectangle
        // covers about 10 + trial columns and 7 rows of the small mask.
        const int f2[4] = {face[0], face[1], face[0] + 40 + trial * 4, face[1] + 30};
        CGrayImage g;
        FromMat(m, g);
        ASSERT_TRUE(PortraitMaskConnect(&g, f2, 2));
        cv::Mat lab;
        cv::connectedComponents(m > 30, lab, 8, CV_32S);
        std::set<int> touching;
        // Both bounds are shifted by 2 and then clamped to the image; the upper bounds are
        // exclusive.
        for (int y = std::max(f2[1] >> 2, 0); y < std::min(f2[3] >> 2, m.rows); ++y)
            for (int x = std::max(f2[0] >> 2, 0); x < std::min(f2[2] >> 2, m.cols); ++x)
                if (lab.at<int>(y, x)) touching.insert(lab.at<int>(y, x));
        const cv::Mat out = ToMat(g);
        for (int y = 0; y < m.rows; ++y)
            for (int x = 0; x < m.cols; ++x) {
                const int l = lab.at<int>(y, x);
                // Label 0 means the value is 30 or less, so Remap gives 0 for it as well.
                const int e = (l && !touching.count(l)) ? 0 : Remap(m.at<uint8_t>(y, x));
                ASSERT_EQ(out.at<uint8_t>(y, x), e) << trial << " " << x << "," << y;
            }
    }
}

TEST(PortraitMaskConnect, ValuesRectangleAndManyRegions) {
    // Worked values inside one region that covers the face.
    cv::Mat m(20, 20, CV_8U, cv::Scalar(0));
    const int vals[] = {30, 31, 50, 69, 70, 128};
    const int expect[] = {0, 3, 64, 124, 128, 128};
    m(cv::Rect(2, 2, 16, 16)) = 100;
    for (int i = 0; i < 6; ++i) m.at<uint8_t>(5, 3 + i) = static_cast<uint8_t>(vals[i]);
    CGrayImage g;
    FromMat(m, g);
    // Shifted by 2, the face covers columns and rows 10 to 14, which lie inside the 16 × 16 block,
    // so the row of test values belongs to the kept region.
    const int face[4] = {40, 40, 60, 60};
    PortraitMaskConnect(&g, face, 2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(g.GetRow(5)[3 + i], expect[i]) << vals[i];

    // L = 2, face (100, 60, 180, 160): columns 25..44 and rows 15..39 of the small mask.
    cv::Mat s(60, 60, CV_8U, cv::Scalar(0));
    s.at<uint8_t>(15, 44) = 200;  // inside (last column)
    s.at<uint8_t>(15, 46) = 200;  // outside
    s.at<uint8_t>(40, 30) = 200;  // outside (row 40)
    CGrayImage g2;
    FromMat(s, g2);
    const int f2[4] = {100, 60, 180, 160};
    PortraitMaskConnect(&g2, f2, 2);
    EXPECT_EQ(g2.GetRow(15)[44], 128);
    EXPECT_EQ(g2.GetRow(15)[46], 0);
    EXPECT_EQ(g2.GetRow(40)[30], 0);

    // Forty separate regions before the face's one: its label is above 31, still kept.
    cv::Mat many(40, 100, CV_8U, cv::Scalar(0));
    for (int k = 0; k < 40; ++k) many.at<uint8_t>(0, 2 * k) = 200;
    many(cv::Rect(40, 20, 10, 10)) = 200;
    CGrayImage g3;
    FromMat(many, g3);
    // With shift 0 the face covers pixels 42 to 43 in x and 22 to 23 in y, all inside the 10 × 10
    // block.
    const int f3[4] = {42, 22, 44, 24};
    PortraitMaskConnect(&g3, f3, 0);
    EXPECT_EQ(g3.GetRow(25)[45], 128);
    EXPECT_EQ(g3.GetRow(0)[0], 0);
    // No region touches the face: everything goes.
    CGrayImage g4;
    FromMat(many, g4);
    // This rectangle touches neither the block nor the dots in row 0.
    const int f4[4] = {95, 35, 99, 39};
    PortraitMaskConnect(&g4, f4, 0);
    EXPECT_EQ(cv::countNonZero(ToMat(g4)), 0);
}
