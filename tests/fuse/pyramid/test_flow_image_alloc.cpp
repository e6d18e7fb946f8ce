// Working-image preparation of the render stages (AllocRGBImage, AllocGrayImage,
// AllocImage) and the Y-plane BMP dump, checked against the buffer rule
// (w * h * n + 128 bytes, reuse when large enough) and against the BMP bytes
// built by hand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuse/core/MemPool.h"
#include "fuse/pyramid/FlowImageOps.h"

namespace {

// Layout every prepared image has: compact w x h x n, region the whole image.
void FiaExpectLayout(const CBasicImageArray<unsigned char>& img, int w, int h, int n) {
    EXPECT_EQ(img.m_nWidth, w);
    EXPECT_EQ(img.m_nHeight, h);
    EXPECT_EQ(img.m_nDim, n);
    EXPECT_EQ(img.m_nStride, w);
    EXPECT_EQ(img.m_nAllocHeight, h);
    EXPECT_EQ(img.m_nLeft, 0);
    EXPECT_EQ(img.m_nTop, 0);
    EXPECT_EQ(img.m_nRight, w);
    EXPECT_EQ(img.m_nBottom, h);
    EXPECT_FALSE(img.m_bExternal);
    EXPECT_NE(img.m_pData, nullptr);
}

// A fresh folder under TMPDIR (or /tmp), removed with its files at the end.
struct FiaTempDir {
    std::string path;
    FiaTempDir() {
        const char* base = getenv("TMPDIR");
        std::string t = std::string(base != nullptr && base[0] != '\0' ? base : "/tmp") + "/ybmp.XXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path = buf.data();
    }
    ~FiaTempDir() {
        if (!path.empty()) {
            remove((path + "/y_opt.bmp").c_str());
            rmdir(path.c_str());
        }
    }
};

std::vector<uint8_t> FiaReadFile(const std::string& p) {
    std::vector<uint8_t> v;
    FILE* f = fopen(p.c_str(), "rb");
    if (f == nullptr) return v;
    int c;
    while ((c = fgetc(f)) != EOF) v.push_back(uint8_t(c));
    fclose(f);
    return v;
}

uint32_t FiaLe32(const std::vector<uint8_t>& b, size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}

}  // namespace

TEST(FlowImagePrepare, BufferIsReusedWhenLargeEnoughAndReplacedOtherwise) {
    MemUsageEnable();  // the three preparations are not counted
    // Steps on one image, in order: which preparation, its size, the bytes the buffer must then
    // hold (w * h * n + 128 when a new buffer was needed) and whether the old buffer stays.
    struct Step {
        int kind;  // 0 AllocGrayImage, 1 AllocImage
        int w, h, n;
        uint64_t bufferBytes;
        bool reused;
    };
    const Step steps[] = {
        {0, 5, 3, 1, 5 * 3 + 128, false},  // first buffer: 143 bytes
        {1, 2, 2, 3, 143, true},           // 140 bytes needed: kept, contents kept
        {1, 1, 1, 1, 143, true},           // width 1
        {0, 1, 15, 1, 143, true},          // exactly the 15 + 128 bytes held: kept
        {0, 4, 4, 1, 16 + 128, false},     // 144 > 143: replaced
        {1, 2, 1, 8, 144, true},           // 2 x 1 x 8 = 16 + 128: kept
        {1, 3, 7, 5, 3 * 7 * 5 + 128, false},
    };
    CGrayImage img;
    unsigned char* before = nullptr;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.w << "x" << s.h << "x" << s.n);
        if (img.m_pData != nullptr) {
            for (int i = 0; i < 12; ++i) img.m_pData[i] = uint8_t(0xA0 + i);
            img.m_nLeft = 1;  // a region left over from earlier work
            img.m_nTop = 1;
        }
        before = img.m_pData;
        const bool ok = s.kind == 0 ? AllocGrayImage(&img, s.w, s.h) : AllocImage(&img, s.w, s.h, s.n);
        ASSERT_TRUE(ok);
        FiaExpectLayout(img, s.w, s.h, s.n);
        EXPECT_EQ(img.m_nBufferSize, s.bufferBytes);
        // A replaced buffer may come back at the old address (the pool takes the first free
        // segment that fits), so only a kept buffer is told by its address and contents.
        if (s.reused) {
            EXPECT_EQ(img.m_pData, before);
            for (int i = 0; i < 12; ++i) EXPECT_EQ(img.m_pData[i], uint8_t(0xA0 + i));
        }
    }
    EXPECT_EQ(MemUsageCurrent(), 0);

    // The three-channel image: w * h * 3 + 128 bytes; a smaller request keeps the buffer.
    CRGBYUVImage rgb;
    ASSERT_TRUE(AllocRGBImage(&rgb, 3, 2));
    FiaExpectLayout(rgb, 3, 2, 3);
    EXPECT_EQ(rgb.m_nBufferSize, uint64_t(3 * 2 * 3 + 128));
    unsigned char* p = rgb.m_pData;
    ASSERT_TRUE(AllocRGBImage(&rgb, 1, 2));
    FiaExpectLayout(rgb, 1, 2, 3);
    EXPECT_EQ(rgb.m_pData, p);
    ASSERT_TRUE(AllocRGBImage(&rgb, 7, 1));
    FiaExpectLayout(rgb, 7, 1, 3);
    EXPECT_EQ(rgb.m_nBufferSize, uint64_t(7 * 3 + 128));
    EXPECT_EQ(MemUsageCurrent(), 0);
}

TEST(FlowImagePrepare, ExternalBuffersAndRefusals) {
    // A caller's buffer is never reused or freed: the image takes a pool buffer of its own.
    unsigned char outside[64];
    memset(outside, 0x33, sizeof(outside));
    CGrayImage ext;
    ext.SetExternal(outside, 8, 8, 1, 8);
    ASSERT_TRUE(AllocGrayImage(&ext, 2, 2));
    FiaExpectLayout(ext, 2, 2, 1);
    EXPECT_NE(ext.m_pData, outside);
    EXPECT_EQ(ext.m_nBufferSize, uint64_t(2 * 2 + 128));
    for (unsigned char c : outside) EXPECT_EQ(c, 0x33);

    // A negative size, or no image, is refused; the refused image is left without a buffer.
    CGrayImage g;
    ASSERT_TRUE(AllocGrayImage(&g, 4, 4));
    EXPECT_FALSE(AllocImage(&g, -1, 4, 1));
    EXPECT_EQ(g.m_pData, nullptr);
    EXPECT_EQ(g.m_nWidth, 0);
    EXPECT_EQ(g.m_nHeight, 0);
    EXPECT_FALSE(AllocGrayImage(nullptr, 2, 2));
    EXPECT_FALSE(AllocImage(nullptr, 2, 2, 1));
    EXPECT_FALSE(AllocRGBImage(nullptr, 2, 2));
}

TEST(FlowImageDumps, YPlaneBmpHeaderRowsAndRoundTrip) {
    // Frame sizes with every padding of a BMP row (3 w mod 4 = 3, 2, 1, 0) and regions that start
    // below the first row; the region spans whole rows, so the plane rows are contiguous.
    const struct {
        int w, h, top;
    } cases[] = {{1, 1, 0}, {2, 1, 0}, {3, 2, 0}, {4, 3, 0}, {5, 2, 1}, {7, 3, 2}, {2, 4, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " top " << c.top);
        FiaTempDir dir;
        ASSERT_FALSE(dir.path.empty());
        CYUV420Image frame;
        ASSERT_TRUE(frame.AllocateSemiPlanar(c.w, c.top + c.h + 1));
        for (int y = 0; y < c.top + c.h + 1; ++y)
            for (int x = 0; x < c.w; ++x) frame.m_pY[y * frame.m_nYStride + x] = uint8_t(37 * y + 11 * x + 5);
        frame.m_nTop = c.top;
        frame.m_nBottom = c.top + c.h;
        const std::string given = dir.path + "/y.bmp";
        ASSERT_TRUE(SaveYPlaneBMP(frame, given.c_str()));
        EXPECT_NE(access(given.c_str(), F_OK), 0) << "the writer names its file y_opt.bmp";
        const std::string written = dir.path + "/y_opt.bmp";
        const std::vector<uint8_t> b = FiaReadFile(written);

        // Expected file, built by hand: 54 header bytes, then the rows bottom-up, three equal
        // bytes a pixel, each row padded with zeros to a multiple of four bytes.
        const size_t rowSize = (size_t(3 * c.w) + 3) / 4 * 4;
        ASSERT_EQ(b.size(), 54 + rowSize * size_t(c.h));
        EXPECT_EQ(b[0], 'B');
        EXPECT_EQ(b[1], 'M');
        EXPECT_EQ(FiaLe32(b, 2), uint32_t(b.size()));
        EXPECT_EQ(FiaLe32(b, 6), 0u);
        EXPECT_EQ(FiaLe32(b, 10), 54u);
        EXPECT_EQ(FiaLe32(b, 14), 40u);
        EXPECT_EQ(FiaLe32(b, 18), uint32_t(c.w));
        EXPECT_EQ(FiaLe32(b, 22), uint32_t(c.h));
        EXPECT_EQ(b[26] | b[27] << 8, 1);
        EXPECT_EQ(b[28] | b[29] << 8, 24);
        EXPECT_EQ(FiaLe32(b, 30), 0u);
        EXPECT_EQ(FiaLe32(b, 34), 0u);
        EXPECT_EQ(FiaLe32(b, 38), 75u);
        EXPECT_EQ(FiaLe32(b, 42), 75u);
        EXPECT_EQ(FiaLe32(b, 46), 0u);
        EXPECT_EQ(FiaLe32(b, 50), 0u);
        for (int i = 0; i < c.h; ++i) {
            const int y = c.top + c.h - 1 - i;  // file row i holds the region's row h - 1 - i
            const uint8_t* row = b.data() + 54 + size_t(i) * rowSize;
            for (int x = 0; x < c.w; ++x)
                for (int k = 0; k < 3; ++k) ASSERT_EQ(row[3 * x + k], uint8_t(37 * y + 11 * x + 5)) << i << " " << x;
            for (size_t k = size_t(3 * c.w); k < rowSize; ++k) ASSERT_EQ(row[k], 0) << "padding";
        }

        // The project's own reader gives the plane back.
        CGrayImage back;
        ASSERT_TRUE(back.LoadGrayBMP(written.c_str()));
        ASSERT_EQ(back.m_nWidth, c.w);
        ASSERT_EQ(back.m_nHeight, c.h);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) ASSERT_EQ(back.GetRow(y)[x], frame.m_pY[(c.top + y) * frame.m_nYStride + x]);
    }
}

TEST(FlowImageDumps, YPlaneBmpFailures) {
    FiaTempDir dir;
    ASSERT_FALSE(dir.path.empty());
    CYUV420Image empty;
    EXPECT_FALSE(SaveYPlaneBMP(empty, (dir.path + "/y.bmp").c_str()));
    EXPECT_NE(access((dir.path + "/y_opt.bmp").c_str(), F_OK), 0);
    CYUV420Image frame;
    ASSERT_TRUE(frame.AllocateSemiPlanar(4, 2));
    memset(frame.m_pY, 9, 8);
    // A folder that does not exist, and a name longer than the writer's name buffer.
    EXPECT_FALSE(SaveYPlaneBMP(frame, (dir.path + "/missing/y.bmp").c_str()));
    const std::string longName = dir.path + "/" + std::string(300, 'a') + ".bmp";
    EXPECT_FALSE(SaveYPlaneBMP(frame, longName.c_str()));
}
