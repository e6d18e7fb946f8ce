// Mosaic preview and import: pattern sampling, bit-depth scaling of the preview, BMP import.
#include <gtest/gtest.h>

#include "fuse/core/ImageClasses.h"
#include "image_test_util.h"

using imgtest::TempDir;

TEST(Mosaic, FromRgbImageSamplesThePatternAtTheRequestedDepth) {
    CRGBYUVImage rgb;
    ASSERT_TRUE(rgb.Allocate(5, 3, 3));
    // Channel k of pixel (x, y) = 40 k + 10 y + x.
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x)
            for (int k = 0; k < 3; ++k) rgb.GetRow(y)[3 * x + k] = (uint8_t)(40 * k + 10 * y + x);
    const int table[4][4] = {{0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}};
    for (int pattern = 0; pattern < 4; ++pattern) {
        CCFAImage c;
        ASSERT_TRUE(c.FromRGBImage(&rgb, pattern + 4, 10));  // only the low two bits count
        EXPECT_EQ(c.m_nCFAPattern, pattern);
        ASSERT_EQ(c.m_nWidth, 4);
        ASSERT_EQ(c.m_nHeight, 2);
        EXPECT_EQ(c.m_nBitDepth, 10);
        EXPECT_EQ(c.m_nWhiteLevel, 1023);
        EXPECT_EQ(c.m_nBlackLevel, 0);
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x) {
                const int k = table[pattern][2 * (y & 1) + (x & 1)];
                EXPECT_EQ(c.GetRow(y)[x], ((40 * k + 10 * y + x) << 2) | 3) << pattern << " " << x << "," << y;
            }
    }
    CRGBYUVImage ext;
    ASSERT_TRUE(ext.Allocate(2, 2, 3));
    memset(ext.m_pData, 255, 6);
    memset(ext.m_pData + 6, 0, 6);
    CCFAImage c;
    ASSERT_TRUE(c.FromRGBImage(&ext, 0, 10));
    EXPECT_EQ(c.GetRow(0)[0], 1023);
    EXPECT_EQ(c.GetRow(1)[0], 3);
    // Depths above 16 are stored as 16: the samples keep to 16 bits.
    ASSERT_TRUE(c.FromRGBImage(&ext, 0, 20));
    EXPECT_EQ(c.m_nBitDepth, 16);
    EXPECT_EQ(c.m_nWhiteLevel, 65535);
    EXPECT_EQ(c.GetRow(0)[0], 65535);
    EXPECT_EQ(c.GetRow(1)[0], 255);
    // Below 8 bits nothing is shifted or ORed in.
    ASSERT_TRUE(c.FromRGBImage(&ext, 0, 6));
    EXPECT_EQ(c.GetRow(0)[0], 255);
    EXPECT_EQ(c.GetRow(1)[0], 0);
    // A single row gives an empty mosaic and true.
    CRGBYUVImage flat;
    ASSERT_TRUE(flat.Allocate(4, 1, 3));
    ASSERT_TRUE(c.FromRGBImage(&flat, 0, 10));
    EXPECT_EQ(c.m_nHeight, 0);
    // Depth 0: white level 2^0 - 1 = 0, samples taken as they are.
    ASSERT_TRUE(c.FromRGBImage(&ext, 1, 0));
    EXPECT_EQ(c.m_nBitDepth, 0);
    EXPECT_EQ(c.m_nWhiteLevel, 0);
    EXPECT_EQ(c.m_nCFAPattern, 1);
    EXPECT_EQ(c.GetRow(0)[0], 255);  // pattern 1 position 0: channel 1 of pixel (0, 0)
    EXPECT_EQ(c.GetRow(1)[1], 0);
    // A negative depth has no white level.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c.FromRGBImage(&flat, 0, -1));
    EXPECT_NE(imgtest::CaptureEnd().find("bit depth -1"), std::string::npos);
}

TEST(Mosaic, PreviewScalesSamplesToEightBits) {
    TempDir dir;
    CCFAImage c;
    ASSERT_TRUE(c.Allocate(2, 2, 1));
    const unsigned short s[4] = {1023, 512, 100, 4};
    memcpy(c.m_pData, s, sizeof(s));
    c.m_nBitDepth = 10;
    c.m_nWhiteLevel = 1023;
    ASSERT_TRUE(c.SavePreviewBMP(dir.File("g.bmp").c_str(), false));
    CRGBYUVImage back;
    ASSERT_TRUE(back.LoadBMP(dir.File("g_opt.bmp").c_str()));
    const uint8_t shifted[4] = {255, 128, 25, 1};  // v >> 2
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(back.m_pData[3 * i], shifted[i]);
        EXPECT_EQ(back.m_pData[3 * i + 2], shifted[i]);
    }
    c.m_nWhiteLevel = 1000;  // not 2^depth - 1: scaled by 255/1000 with rounding
    ASSERT_TRUE(c.SavePreviewBMP(dir.File("s.bmp").c_str(), false));
    ASSERT_TRUE(back.LoadBMP(dir.File("s_opt.bmp").c_str()));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(back.m_pData[3 * i + 1], (uint8_t)((s[i] * 255 + 500) / 1000)) << i;
}

TEST(Mosaic, ColourPreviewAndBmpImportInvertEachOther) {
    TempDir dir;
    for (int pattern = 0; pattern < 4; ++pattern) {
        // A block-constant colour image survives mosaic sampling and the coloured preview.
        CRGBYUVImage rgb;
        ASSERT_TRUE(rgb.Allocate(6, 4, 3));
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                uint8_t* p = rgb.GetRow(y) + 3 * x;
                const int blk = (y / 2) * 3 + x / 2;
                p[0] = (uint8_t)(20 + blk);
                p[1] = (uint8_t)(100 + blk);
                p[2] = (uint8_t)(200 + blk);
            }
        ASSERT_TRUE(rgb.SaveBMP(dir.File("in.bmp").c_str()));
        CCFAImage c;
        ASSERT_TRUE(c.LoadFromBMP(dir.File("in_opt.bmp").c_str(), pattern, 12));
        EXPECT_EQ(c.m_nCFAPattern, pattern);
        ASSERT_TRUE(c.SavePreviewBMP(dir.File("out.bmp").c_str(), true));
        CRGBYUVImage back;
        ASSERT_TRUE(back.LoadBMP(dir.File("out_opt.bmp").c_str()));
        EXPECT_TRUE(imgtest::SameAsMat(&back, imgtest::ToMat(&rgb))) << "pattern " << pattern;
    }
    CCFAImage c;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(c.LoadFromBMP(dir.File("missing.bmp").c_str(), 0, 10));
    EXPECT_FALSE(c.SavePreviewBMP(dir.File("x.bmp").c_str(), true));
    imgtest::CaptureEnd();
}
