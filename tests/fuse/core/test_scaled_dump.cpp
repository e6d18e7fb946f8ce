// Scaled 16-bit dumps: remainder carried over the whole raster, clamping, channel choice and the
// bytes of the written file.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "fuse/core/ScaledDump.h"

namespace {

void Short(CMultiChannelImage* img, int w, int h, int dim, const std::vector<short>& v) {
    ASSERT_TRUE(img->Allocate(w, h, dim));
    for (size_t i = 0; i < v.size(); ++i) img->m_pData[i] = v[i];
}

std::vector<int> Bytes(const CGrayImage& g) {
    return std::vector<int>(g.m_pData, g.m_pData + (size_t)g.m_nWidth * g.m_nHeight);
}

}  // namespace

TEST(ScaledDump, RemainderCarriedAcrossRows) {
    CMultiChannelImage img;
    // 3 x 2 of value 1 with ranges 3 -> 1: the accumulator reaches 3 on every third sample,
    // also across the row end.
    Short(&img, 3, 2, 1, {1, 1, 1, 1, 1, 1});
    CGrayImage g;
    ASSERT_TRUE(ScaleShortChannelToGray(img, 0, 3, 1, 0, &g));
    EXPECT_EQ(Bytes(g), (std::vector<int>{0, 0, 1, 0, 0, 1}));
    Short(&img, 2, 2, 1, {1, 1, 1, 1});
    ASSERT_TRUE(ScaleShortChannelToGray(img, 0, 3, 1, 0, &g));
    EXPECT_EQ(Bytes(g), (std::vector<int>{0, 0, 1, 0}));  // remainder 2 from row 0 completes at (0, 1)
    // Negative samples: truncation toward zero keeps a negative remainder; offset and clamping.
    Short(&img, 4, 1, 1, {-3, -3, 600, -1000});
    ASSERT_TRUE(ScaleShortChannelToGray(img, 0, 2, 1, 128, &g));
    // acc -3 -> q -1 r -1; acc -4 -> q -2 r 0; 600 -> 300 -> 255; -1000 -> -500 -> 0.
    EXPECT_EQ(Bytes(g), (std::vector<int>{127, 126, 255, 0}));
    // Input range 0: the clamped offset everywhere.
    ASSERT_TRUE(ScaleShortChannelToGray(img, 0, 0, 1, 300, &g));
    EXPECT_EQ(Bytes(g), (std::vector<int>{255, 255, 255, 255}));
}

TEST(ScaledDump, ChannelsRegionAndFile) {
    CMultiChannelImage img;
    Short(&img, 2, 2, 3, {10, 20, 30, 11, 21, 31, 12, 22, 32, 13, 23, 33});
    CGrayImage g;
    ASSERT_TRUE(ScaleShortChannelToGray(img, 1, 1, 1, 0, &g));
    EXPECT_EQ(Bytes(g), (std::vector<int>{20, 21, 22, 23}));
    ASSERT_TRUE(ScaleShortChannelToGray(img, 9, 1, 1, 0, &g));  // clamped to channel 2
    EXPECT_EQ(Bytes(g), (std::vector<int>{30, 31, 32, 33}));
    // A region inside the buffer: only the region is written, from its first sample.
    img.m_nLeft = 1, img.m_nRight = 2;
    ASSERT_TRUE(ScaleShortChannelToGray(img, 0, 1, 1, 0, &g));
    EXPECT_EQ(Bytes(g), (std::vector<int>{11, 13}));
    img.m_nLeft = 0, img.m_nRight = 2;
    // The file holds the same bytes (the writer's "_opt.bmp" name rule applies).
    ASSERT_TRUE(SaveScaledShortImageBMP(img, "scaled_dump_test.bmp", 2, 4, 100));
    CGrayImage back;
    ASSERT_TRUE(back.LoadGrayBMP("scaled_dump_test_opt.bmp"));
    EXPECT_EQ(Bytes(back), (std::vector<int>{120, 122, 124, 126}));
    std::remove("scaled_dump_test_opt.bmp");
    CMultiChannelImage empty;
    EXPECT_FALSE(SaveScaledShortChannelBMP(empty, "never.bmp", 0, 1, 1, 0));
}
