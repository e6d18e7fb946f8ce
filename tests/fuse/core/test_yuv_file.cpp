// Raw YUV files: round trips for every type code, the byte orders, short files refused with their
// messages, the 4:4:4 <-> 4:2:2 conversions.
#include <gtest/gtest.h>

#include <random>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/YuvFile.h"
#include "image_test_util.h"

using imgtest::TempDir;

namespace {

// Reader type that reads back what the writer wrote with type t.
int ReaderTypeFor(int writerType) {
    // Writer codes 0 and 1 read back with the same code, and writer 2 reads back with reader 3.
    // Every other writer code (3, 4 and -1) writes the same order and reads back with reader 2.
    switch (writerType) {
        case 0: return 0;
        case 1: return 1;
        case 2: return 3;
        default: return 2;
    }
}

}  // namespace

TEST(YuvFile, FourFourFourRoundTripAndShortFiles) {
    TempDir dir;
    CRGBYUVImage img;
    ASSERT_TRUE(img.Allocate(7, 5, 3));
    imgtest::FillRandom(&img, 3);
    const std::string path = dir.File("a.yuv");
    ASSERT_TRUE(img.SaveYUV444File(path.c_str()));
    const std::vector<uint8_t> bytes = imgtest::ReadFileBytes(path);
    // 7 x 5 pixels x 3 bytes gives 105. The file is a byte-for-byte copy of m_pData with no
    // header.
    ASSERT_EQ(bytes.size(), 105u);
    EXPECT_EQ(0, memcmp(bytes.data(), img.m_pData, 105));
    CRGBYUVImage back;
    // Set beforehand so that the loader's reset of the flag to false can be seen.
    back.m_bYUV = true;
    ASSERT_TRUE(back.LoadYUV444File(path.c_str(), 7, 5));
    EXPECT_FALSE(back.m_bYUV);
    EXPECT_EQ(0, memcmp(back.m_pData, img.m_pData, 105));
    // Longer is fine, one byte short is not.
    std::vector<uint8_t> longer = bytes;
    longer.push_back(1);
    imgtest::WriteFileBytes(path, longer);
    // Only a minimum size is checked, so one extra byte still loads.
    EXPECT_TRUE(back.LoadYUV444File(path.c_str(), 7, 5));
    imgtest::WriteFileBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(back.LoadYUV444File(path.c_str(), 7, 5));
    EXPECT_EQ(imgtest::CaptureEnd(), path + " file size is smaller than 7X5X3\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(back.LoadYUV444File(dir.File("missing.yuv").c_str(), 7, 5));
    // The failed open reports err=0 in the captured text.
    EXPECT_EQ(imgtest::CaptureEnd(), "Can not load YUV444 image from " + dir.File("missing.yuv") + "!!! err=0\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(img.SaveYUV444File(dir.File("no/dir.yuv").c_str()));
    EXPECT_EQ(imgtest::CaptureEnd(), "Can not Save YUV444 image to " + dir.File("no/dir.yuv") + "!!! err=0\n");
    testing::internal::CaptureStdout();
    // A negative width is refused. Its output is captured only to keep it off the console.
    EXPECT_FALSE(back.LoadYUV444File(path.c_str(), -3, 5));
    imgtest::CaptureEnd();
}

TEST(YuvFile, FourTwoTwoRoundTripsForEveryTypeCode) {
    TempDir dir;
    CBasicImageArray<unsigned char> img;
    // 10 x 6 pixels at 2 bytes each gives the 120 bytes checked per file.
    ASSERT_TRUE(img.Allocate(10, 6, 2));
    imgtest::FillRandom(&img, 5);
    const std::string path = dir.File("p.yuv");
    for (int type : {0, 1, 2, 3, 4, -1}) {
        ASSERT_TRUE(img.SaveYUV422File(path.c_str(), type));
        const std::vector<uint8_t> file = imgtest::ReadFileBytes(path);
        ASSERT_EQ(file.size(), 120u);
        // The byte order of the first pair on disk.
        const uint8_t y0 = img.m_pData[0], u = img.m_pData[1], y1 = img.m_pData[2], v = img.m_pData[3];
        const uint8_t orders[4][4] = {{y0, u, y1, v}, {y0, v, y1, u}, {u, y0, v, y1}, {v, y0, u, y1}};
        // Codes 3, 4 and -1 all share the last row, so any code outside 0..2 writes V Y0 U Y1.
        const int row = type >= 0 && type <= 2 ? type : 3;
        EXPECT_EQ(0, memcmp(file.data(), orders[row], 4)) << "type " << type;
        CBasicImageArray<unsigned char> back;
        ASSERT_TRUE(back.LoadYUV422File(path.c_str(), 10, 6, ReaderTypeFor(type)));
        EXPECT_EQ(0, memcmp(back.m_pData, img.m_pData, 120)) << "type " << type;
    }
    // Reading type 3 of a type-3 file is not the identity: the reader and writer tables differ.
    ASSERT_TRUE(img.SaveYUV422File(path.c_str(), 3));
    CBasicImageArray<unsigned char> other;
    ASSERT_TRUE(other.LoadYUV422File(path.c_str(), 10, 6, 3));
    EXPECT_NE(0, memcmp(other.m_pData, img.m_pData, 120));
}

TEST(YuvFile, FourTwoTwoReaderRoundsTheWidthAndRefusesShortFiles) {
    TempDir dir;
    const std::string path = dir.File("q.yuv");
    // 36 bytes is exactly 6 x 3 x 2, enough only for an even width of 6.
    imgtest::WriteFileBytes(path, std::vector<uint8_t>(6 * 3 * 2, 7));
    CBasicImageArray<unsigned char> img;
    // The odd width 7 is rounded down to 6, so 36 bytes suffice.
    ASSERT_TRUE(img.LoadYUV422File(path.c_str(), 7, 3, 0));
    EXPECT_EQ(img.m_nWidth, 6);
    EXPECT_EQ(img.m_nDim, 2);
    testing::internal::CaptureStdout();
    // Width 8 needs 48 bytes and is refused. The message names the requested width, not a rounded
    // one.
    EXPECT_FALSE(img.LoadYUV422File(path.c_str(), 8, 3, 0));
    EXPECT_EQ(imgtest::CaptureEnd(), path + " file size is smaller than 8X3X2!!!\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(img.LoadYUV422File(dir.File("none").c_str(), 8, 3, 0));
    EXPECT_EQ(imgtest::CaptureEnd(), "Load YUV422 file " + dir.File("none") + " fail!!!\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(img.SaveYUV422File(dir.File("x/y").c_str(), 0));
    EXPECT_EQ(imgtest::CaptureEnd(), "Save to YUV422 file " + dir.File("x/y") + " fail!!!\n");
}

TEST(YuvFile, FourFourFourToFourTwoTwoAndBack) {
    CRGBYUVImage src;
    ASSERT_TRUE(src.Allocate(4, 1, 3));
    // Pairs (Y, U, V): (1, 10, 100) (2, 10, 110) | (3, 30, 120) (4, 30, 121)
    const uint8_t px[12] = {1, 10, 100, 2, 10, 110, 3, 30, 120, 4, 30, 121};
    memcpy(src.m_pData, px, 12);
    CBasicImageArray<unsigned char> packed;
    ASSERT_TRUE(YUV444ToYUV422(&packed, &src));
    // Each pair keeps both Y values. V is the truncated mean: (100 + 110) / 2 = 105, and (120 +
    // 121) / 2 = 120.5 becomes 120. U is 10 and 30 because both pixels of each pair already agree.
    const uint8_t expect[8] = {1, 10, 2, 105, 3, 30, 4, 120};
    EXPECT_EQ(0, memcmp(packed.m_pData, expect, 8));
    CRGBYUVImage wide;
    ASSERT_TRUE(packed.YUV422ToYUV444(&wide));
    // U = 10, 15, 25, 30; V from 105 and 120: 105, 108, 116, 120.
    const uint8_t back[12] = {1, 10, 105, 2, 15, 108, 3, 25, 116, 4, 30, 120};
    EXPECT_EQ(0, memcmp(wide.m_pData, back, 12));
    // An odd width is refused and the destination left alone.
    CRGBYUVImage odd;
    ASSERT_TRUE(odd.Allocate(5, 2, 3));
    CBasicImageArray<unsigned char> untouched;
    ASSERT_TRUE(untouched.Allocate(3, 3, 2));
    unsigned char* before = untouched.m_pData;
    // Width 5 cannot be split into pairs, so the call fails before reallocating anything.
    EXPECT_FALSE(YUV444ToYUV422(&untouched, &odd));
    EXPECT_EQ(untouched.m_pData, before);
    EXPECT_EQ(untouched.m_nWidth, 3);
    // A single pair stands in for both its neighbours.
    CBasicImageArray<unsigned char> one;
    ASSERT_TRUE(one.Allocate(2, 1, 2));
    const uint8_t pair[4] = {5, 40, 6, 90};
    memcpy(one.m_pData, pair, 4);
    // wide is reused here, and only its first six bytes are compared.
    ASSERT_TRUE(one.YUV422ToYUV444(&wide));
    const uint8_t single[6] = {5, 40, 90, 6, 40, 90};
    EXPECT_EQ(0, memcmp(wide.m_pData, single, 6));
}

TEST(YuvFile, FourTwoZeroFilesWithBothChromaOrders) {
    TempDir dir;
    const int w = 8, h = 6;
    // 4:2:0 stores w*h luma bytes plus w*h/2 chroma bytes: 48 + 24 = 72.
    std::vector<uint8_t> bytes(w * h * 3 / 2);
    std::mt19937 rng(2);
    for (auto& b : bytes) b = (uint8_t)rng();
    const std::string path = dir.File("f.nv");
    imgtest::WriteFileBytes(path, bytes);
    CYUV420Image f;
    ASSERT_TRUE(f.LoadYUV420File(path.c_str(), w, h, 0));
    // Loading with layout 0 copies the whole file unchanged into m_pData.
    EXPECT_EQ(f.m_nChromaLayout, 1);
    EXPECT_EQ(0, memcmp(f.m_pData, bytes.data(), bytes.size()));
    ASSERT_TRUE(f.LoadYUV420File(path.c_str(), w, h, 1));
    EXPECT_EQ(0, memcmp(f.m_pY, bytes.data(), w * h));
    // With layout 1 the luma matches, but every chroma byte pair comes back swapped.
    for (int i = 0; i < w * h / 2; i += 2) {
        EXPECT_EQ(f.m_pUV[i], bytes[w * h + i + 1]);
        EXPECT_EQ(f.m_pUV[i + 1], bytes[w * h + i]);
    }
    imgtest::WriteFileBytes(path, std::vector<uint8_t>(bytes.begin(), bytes.end() - 1));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.LoadYUV420File(path.c_str(), w, h, 0));
    // The required size is printed as 8X6 luma plus 4X3X2 chroma, or 72 bytes, against the 71
    // present.
    EXPECT_EQ(imgtest::CaptureEnd(), path + " file size 71 is smaller than 8X6+4X3X2!!!\n");
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.LoadYUV420File(dir.File("gone").c_str(), w, h, 0));
    // A missing 4:2:0 file is reported with the YUV422 wording and err=0.
    EXPECT_EQ(imgtest::CaptureEnd(), "Load YUV422 file " + dir.File("gone") + " fail!!! err=0\n");
}
