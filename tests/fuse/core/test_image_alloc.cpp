// 8-bit image sizing, deep copy of 16-bit images and 16-bit channel dumps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/MemPool.h"
#include "image_test_util.h"

using imgtest::TempDir;

// A 3 x 5 request needs 15 bytes and fits the 8 x 4 buffer of 32 + 128 bytes. So the buffer, its
// size and its old bytes stay, and only the geometry is reset, with stride equal to width and the
// region spanning the whole image.
TEST(ImageAlloc, ReallocToSmallerKeepsBufferAndContents) {
    CGrayImage g;
    ASSERT_TRUE(ReallocGrayImage(&g, 8, 4));
    EXPECT_EQ(g.m_nBufferSize, 8u * 4u + 128u);
    for (int i = 0; i < 32; ++i) g.m_pData[i] = (uint8_t)i;
    unsigned char* before = g.m_pData;
    ASSERT_TRUE(ReallocGrayImage(&g, 3, 5));
    EXPECT_EQ(g.m_pData, before);
    EXPECT_EQ(g.m_nBufferSize, 8u * 4u + 128u);
    EXPECT_EQ(g.m_nWidth, 3);
    EXPECT_EQ(g.m_nHeight, 5);
    EXPECT_EQ(g.m_nStride, 3);
    EXPECT_EQ(g.m_nAllocHeight, 5);
    EXPECT_EQ(g.m_nDim, 1);
    EXPECT_EQ(g.m_nRight, 3);
    EXPECT_EQ(g.m_nBottom, 5);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(g.m_pData[i], i);
}

// The 4 x 4 view of a 16-byte vector cannot hold 10 x 10. A pool buffer of 100 + 128 bytes
// replaces it, the image stops being a view, and the vector's own bytes stay 0x5A.
TEST(ImageAlloc, ReallocOfTooSmallExternalBufferLeavesItToItsOwner) {
    std::vector<uint8_t> ext(16, 0x5A);
    CGrayImage g;
    g.SetExternal(ext.data(), 4, 4, 1, 4);
    ASSERT_TRUE(ReallocGrayImage(&g, 10, 10));
    EXPECT_NE(g.m_pData, ext.data());
    EXPECT_FALSE(g.m_bExternal);
    EXPECT_EQ(g.m_nBufferSize, 100u + 128u);
    for (uint8_t b : ext) EXPECT_EQ(b, 0x5A);
    g.m_pData[99] = 1;  // the new buffer is writable over the whole image
}

// The pool's used size is the same before and after the second 64 x 64 request. That shows the
// owned buffer was given back before the new one was taken.
TEST(ImageAlloc, AllocNewGivesBackAnOwnedBufferFirst) {
    CGrayImage g;
    ASSERT_TRUE(AllocNewGrayImage(&g, 64, 64));
    MemPoolStats before;
    MemPool::GetStats(&before);
    ASSERT_TRUE(AllocNewGrayImage(&g, 64, 64));
    MemPoolStats after;
    MemPool::GetStats(&after);
    EXPECT_EQ(after.nUsedSize, before.nUsedSize);  // the first buffer went back
    EXPECT_EQ(g.m_nBufferSize, 64u * 64u + 128u);
    EXPECT_EQ(g.m_nWidth, 64);
    EXPECT_EQ(g.m_nDim, 1);
}

// Negative sides are refused by both calls. 70000 x 70000 is 4.9e9 samples, more than an int can
// hold, and is refused as well.
TEST(ImageAlloc, RefusesBadSizesAndReportsAnExhaustedPool) {
    CGrayImage g;
    EXPECT_FALSE(ReallocGrayImage(&g, -1, 4));
    EXPECT_FALSE(AllocNewGrayImage(&g, 4, -1));
    EXPECT_FALSE(ReallocGrayImage(&g, 70000, 70000));
    {
        // While this scope lives the pool is made to fail, so the huge request returns false and
        // leaves the image without a buffer.
        imgtest::PoolFailureScope fail;
        EXPECT_FALSE(ReallocGrayImage(&g, imgtest::kHugeSide, imgtest::kHugeSide));
        EXPECT_EQ(g.m_pData, nullptr);
    }
}

namespace {
// Fills a 16-bit image with the ramp i * 37 + seed - 500, which includes negative samples. It also
// sets the range and bit-depth fields to values that a copy must carry over.
void MakeShort(CMultiChannelImage* img, int w, int h, int d, int seed) {
    ASSERT_TRUE(img->Allocate(w, h, d));
    for (int i = 0; i < w * h * d; ++i) img->m_pData[i] = (int16_t)(i * 37 + seed - 500);
    img->m_nMaxValue = 4095;
    img->m_nMinValue = -7;
    img->m_nBitDepth = 12;
}
}  // namespace

// The 10 x 10 x 3 destination is larger than the 5 x 3 x 3 source, so CopyFrom keeps its buffer
// and only changes the geometry.
TEST(ImageAlloc, CopyFromReusesALargeEnoughBufferAndCopiesTheValueRange) {
    CMultiChannelImage src, dst;
    MakeShort(&src, 5, 3, 3, 1);
    ASSERT_TRUE(dst.Allocate(10, 10, 3));
    int16_t* buf = dst.m_pData;
    ASSERT_TRUE(dst.CopyFrom(src));
    EXPECT_EQ(dst.m_pData, buf);
    EXPECT_EQ(dst.m_nWidth, 5);
    EXPECT_EQ(dst.m_nHeight, 3);
    EXPECT_EQ(dst.m_nStride, 5);
    EXPECT_EQ(dst.m_nDim, 3);
    EXPECT_EQ(dst.m_nMaxValue, 4095);
    EXPECT_EQ(dst.m_nMinValue, -7);
    EXPECT_EQ(dst.m_nBitDepth, 12);
    EXPECT_EQ(memcmp(dst.m_pData, src.m_pData, 5 * 3 * 3 * 2), 0);
    // A small destination gets a buffer of the exact request.
    CMultiChannelImage small;
    ASSERT_TRUE(small.Allocate(1, 1, 1));
    ASSERT_TRUE(small.CopyFrom(src));
    // 5 x 3 x 3 samples of 2 bytes plus 128 gives 218 bytes.
    EXPECT_EQ(small.m_nBufferSize, 5u * 3u * 3u * 2u + 128u);
    EXPECT_EQ(memcmp(small.m_pData, src.m_pData, 5 * 3 * 3 * 2), 0);
}

// The source region starts at (2, 1) and is 4 x 3. Destination row y holds 4 pixels x 2 channels =
// 8 samples. With stride 7, region pixel (x, y) sits at sample ((y + 1) * 7 + 2 + x) * 2.
TEST(ImageAlloc, CopyFromOfARegionCopiesTheRegion) {
    CMultiChannelImage src, dst;
    MakeShort(&src, 7, 5, 2, 3);
    src.m_nLeft = 2;
    src.m_nTop = 1;
    src.m_nRight = 6;
    src.m_nBottom = 4;
    src.m_nWidth = 4;
    src.m_nHeight = 3;
    ASSERT_TRUE(dst.CopyFrom(src));
    ASSERT_EQ(dst.m_nWidth, 4);
    ASSERT_EQ(dst.m_nHeight, 3);
    for (int y = 0; y < 3; ++y)
        for (int i = 0; i < 4 * 2; ++i) EXPECT_EQ(dst.m_pData[y * 8 + i], src.m_pData[((y + 1) * 7 + 2) * 2 + i]);
    CMultiChannelImage none;
    EXPECT_FALSE(dst.CopyFrom(none));
}

// Channel 0 of the pixels (-5, 0, 300, 77) is written with range 256, so -5 clamps to 0 and 300 to
// 255. The file is read back under the path with _opt added before the extension.
TEST(ImageAlloc, SaveShortChannelClampsWithRange256) {
    TempDir dir;
    CMultiChannelImage img;
    ASSERT_TRUE(img.Allocate(4, 1, 2));
    const int16_t s[8] = {-5, 0, 0, 0, 300, 0, 77, 0};
    memcpy(img.m_pData, s, sizeof(s));
    const std::string path = dir.File("c.bmp");
    ASSERT_TRUE(SaveShortImageChannelBMP(img, path.c_str(), 0, 256, 0));
    CGrayImage back;
    ASSERT_TRUE(back.LoadGrayBMP(dir.File("c_opt.bmp").c_str()));
    ASSERT_EQ(back.m_nWidth, 4);
    const int want[4] = {0, 0, 255, 77};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(back.GetRow(0)[x], want[x]) << x;
    // A two-channel image has no channel 2, so the save fails.
    EXPECT_FALSE(SaveShortImageChannelBMP(img, path.c_str(), 2, 256, 0));
}
