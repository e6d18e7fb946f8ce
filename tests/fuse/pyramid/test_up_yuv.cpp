// Half-size YUV 4:4:4 from semi-planar 4:2:0 and double-size 4:2:0 from 4:4:4:
// sample rules, region handling, buffer reuse and replacement, refusals and
// the usage counter.
#include <gtest/gtest.h>

#include "PyramidTestUtil.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"

using namespace pyrtest;
using namespace xlqpyrup;

namespace {

// A semi-planar frame over caller memory (U, V pairs), whole-frame region.
struct Frame {
    std::vector<uint8_t> buf;
    CYUV420Image img;
    Frame(int w, int h, uint32_t seed) {
        // Holds the Y plane followed by interleaved chroma, with 8 spare bytes past the w * h * 3
        // / 2 frame.
        buf = RandomPlane<uint8_t>(size_t(w) * h * 3 / 2 + 8, 0, 255, seed);
        img.m_pData = buf.data();
        img.m_bExternal = true;
        img.m_nWidth = img.m_nStride = w;
        img.m_nHeight = img.m_nAllocHeight = h;
        img.m_nDim = 1;
        img.m_nLeft = img.m_nTop = 0;
        img.m_nRight = w;
        img.m_nBottom = h;
        img.m_pY = buf.data();
        img.m_nYStride = w;
        // The chroma plane follows the luma plane. With stride w it holds U, V byte pairs, one
        // pair per two pixels across and one row per two luma rows.
        img.m_pUV = buf.data() + size_t(w) * h;
        img.m_nUVStride = w;
        // Layout 1 is the semi-planar form the converters accept; the refusal case sets 2.
        img.m_nChromaLayout = 1;
    }
    // Y reads luma at pixel (x, y). UV reads byte b of chroma row y, so the U and V of a pair sit
    // at even and odd b.
    int Y(int x, int y) const { return img.m_pY[y * img.m_nYStride + x]; }
    int UV(int b, int y) const { return img.m_pUV[y * img.m_nUVStride + b]; }
};

// A three-channel image over caller memory.
struct Image444 {
    std::vector<uint8_t> buf;
    CRGBYUVImage img;
    Image444(int w, int h, uint32_t seed) {
        // Three bytes per pixel, interleaved. m_nStride counts pixels, as the px helper's (row * 5
        // + x) * 3 indexing shows.
        buf = RandomPlane<uint8_t>(size_t(w) * h * 3, 0, 255, seed);
        img.m_pData = buf.data();
        img.m_bExternal = true;
        img.m_nWidth = img.m_nStride = w;
        img.m_nHeight = img.m_nAllocHeight = h;
        img.m_nDim = 3;
        img.m_nRight = w;
        img.m_nBottom = h;
    }
};

// Linear doubling along one axis: 0 copies, 2i+1 = (3 P[i] + P[i+1]) >> 2,
// 2i+2 = (P[i] + 3 P[i+1]) >> 2, last copies.
std::vector<int> Lin2(const std::vector<int>& P) {
    const int n = int(P.size());
    std::vector<int> o(2 * n);
    // The first and last outputs copy the end samples, so a one-sample line gives two copies.
    o[0] = P[0];
    for (int i = 0; i + 1 < n; ++i) {
        // The >> 2 floors, so (3 * 165 + 24) >> 2 = 129.
        o[2 * i + 1] = (3 * P[i] + P[i + 1]) >> 2;
        o[2 * i + 2] = (P[i] + 3 * P[i + 1]) >> 2;
    }
    o[2 * n - 1] = P[n - 1];
    return o;
}

}  // namespace

TEST(UpYuvDown, AveragesLumaAndPairsChroma) {
    Frame f(10, 6, 1);
    f.img.m_nLeft = 2;  // region 2..9 x 2..5 (7 x 3 after the odd cut is 3 x 1)
    f.img.m_nTop = 2;
    f.img.m_nRight = 9;
    f.img.m_nBottom = 5;
    CRGBYUVImage d;
    d.m_bYUV = true;
    ASSERT_TRUE(DownScaleYUV420ToYUV444(&f.img, &d));
    EXPECT_FALSE(d.m_bYUV);
    ASSERT_EQ(d.m_nWidth, 3);
    ASSERT_EQ(d.m_nHeight, 1);
    EXPECT_EQ(d.m_nStride, 3);
    EXPECT_EQ(d.m_nDim, 3);
    EXPECT_EQ(d.m_nRight, 3);
    EXPECT_EQ(d.m_nBottom, 1);
    // The buffer size is three bytes per output pixel plus 128 more.
    EXPECT_EQ(d.m_nBufferSize, uint64_t(3 * 3 * 1 + 128));
    for (int x = 0; x < 3; ++x) {
        // Output pixel x averages the 2 x 2 luma block at columns 2 + 2x and 3 + 2x of rows 2 and
        // 3, flooring with >> 2.
        int a = f.Y(2 + 2 * x, 2), b = f.Y(3 + 2 * x, 2), c = f.Y(2 + 2 * x, 3), e = f.Y(3 + 2 * x, 3);
        EXPECT_EQ(d.m_pData[3 * x], (a + b + c + e) >> 2);
        // Chroma is taken unfiltered from chroma row top / 2 = 1, with U at byte left + 2x and V
        // right after it.
        EXPECT_EQ(d.m_pData[3 * x + 1], f.UV(2 + 2 * x, 1));
        EXPECT_EQ(d.m_pData[3 * x + 2], f.UV(3 + 2 * x, 1));
    }
    // Luma block 1, 2, 3, 5 averages to 2.
    Frame g(2, 2, 2);
    // These four bytes are the whole 2 x 2 luma plane, since the Y plane starts the buffer with
    // stride 2.
    g.buf[0] = 1;
    g.buf[1] = 2;
    g.buf[2] = 3;
    g.buf[3] = 5;
    CRGBYUVImage d2;
    ASSERT_TRUE(DownScaleYUV420ToYUV444(&g.img, &d2));
    EXPECT_EQ(d2.m_pData[0], 2);
}

TEST(UpYuvDown, KeepsLargeBuffersReplacesSmallExternalOnesRefusesPlanar) {
    Frame f(4, 4, 3);
    CRGBYUVImage d;
    std::vector<uint8_t> big(4096, 0);
    d.m_pData = big.data();
    d.m_nBufferSize = big.size();
    d.m_bExternal = true;
    // The 4096-byte external buffer exceeds the 140 bytes needed, so the call writes into it and
    // keeps its pointer and size.
    ASSERT_TRUE(DownScaleYUV420ToYUV444(&f.img, &d));
    EXPECT_EQ(d.m_pData, big.data());
    EXPECT_EQ(d.m_nBufferSize, 4096u);
    std::vector<uint8_t> small(8, 0x11);
    d.m_pData = small.data();
    d.m_nBufferSize = small.size();
    d.m_bExternal = true;
    // Eight bytes is too small, so the call allocates its own buffer, clears m_bExternal and
    // leaves the caller's bytes unwritten.
    ASSERT_TRUE(DownScaleYUV420ToYUV444(&f.img, &d));
    EXPECT_NE(d.m_pData, small.data());
    EXPECT_FALSE(d.m_bExternal);
    EXPECT_EQ(d.m_nBufferSize, uint64_t(3 * 2 * 2 + 128));
    for (uint8_t b : small) EXPECT_EQ(b, 0x11);
    LogCapture log;
    f.img.m_nChromaLayout = 2;
    // A chroma layout other than 1 and a null source are each refused with one logged message.
    EXPECT_FALSE(DownScaleYUV420ToYUV444(&f.img, &d));
    EXPECT_FALSE(DownScaleYUV420ToYUV444(nullptr, &d));
    EXPECT_EQ(log.Count(), 2u);
}

TEST(UpYuvUp, DoublesLumaLinearlyAndCopiesChroma) {
    CGaussianPyramid2 k;
    Image444 s(5, 3, 7);
    s.img.m_nLeft = 1;  // region 4 x 2 at (1, 1)
    s.img.m_nTop = 1;
    CYUV420Image d;
    ASSERT_TRUE(UpScaleYUV444ToYUV420(&k, &s.img, &d));
    const int W = 4, H = 2;
    ASSERT_EQ(d.m_nWidth, 2 * W);
    ASSERT_EQ(d.m_nHeight, 2 * H);
    // Luma takes 2W * 2H bytes and chroma takes 2W * H, 6WH in total, with UV placed right after
    // luma.
    EXPECT_EQ(d.m_nBufferSize, uint64_t(6 * W * H));
    EXPECT_EQ(d.m_pY, d.m_pData);
    EXPECT_EQ(d.m_pUV, d.m_pData + 4 * W * H);
    EXPECT_EQ(d.m_nYStride, 2 * W);
    EXPECT_EQ(d.m_nUVStride, 2 * W);
    EXPECT_EQ(d.m_nChromaLayout, 1);
    // Reads channel c of region pixel (x, y); the source stride is 5 pixels of 3 bytes.
    auto px = [&](int x, int y, int c) { return int(s.buf[(size_t(1 + y) * 5 + 1 + x) * 3 + c]); };
    std::vector<std::vector<int>> rows(H);
    for (int y = 0; y < H; ++y) {
        std::vector<int> line(W);
        for (int x = 0; x < W; ++x) line[x] = px(x, y, 0);
        rows[y] = Lin2(line);
        for (int x = 0; x < W; ++x) {
            // Chroma is not filtered: each source pixel's two chroma bytes become one U, V pair in
            // chroma row y.
            EXPECT_EQ(d.m_pUV[y * 2 * W + 2 * x], px(x, y, 1));
            EXPECT_EQ(d.m_pUV[y * 2 * W + 2 * x + 1], px(x, y, 2));
        }
    }
    // Luma is doubled along rows first and then along the columns of the floored intermediate,
    // both times with Lin2.
    for (int X = 0; X < 2 * W; ++X) {
        std::vector<int> col(H);
        for (int y = 0; y < H; ++y) col[y] = rows[y][X];
        auto c2 = Lin2(col);
        for (int Y = 0; Y < 2 * H; ++Y) EXPECT_EQ(d.m_pY[Y * 2 * W + X], c2[Y]) << X << "," << Y;
    }
}

TEST(UpYuvUp, WorkedRowOnePixelAndRefusals) {
    CGaussianPyramid2 k;
    Image444 s(4, 1, 1);
    const int ys[4] = {165, 24, 187, 19};
    for (int x = 0; x < 4; ++x) s.buf[3 * x] = uint8_t(ys[x]);
    CYUV420Image d;
    ASSERT_TRUE(UpScaleYUV444ToYUV420(&k, &s.img, &d));
    // Traced: (3 * 165 + 24) >> 2 = 129 and (165 + 3 * 24) >> 2 = 59, continuing up to the copied
    // 19. With one source row, both output rows are equal.
    const int want[8] = {165, 129, 59, 64, 146, 145, 61, 19};
    for (int Y = 0; Y < 2; ++Y)
        for (int X = 0; X < 8; ++X) EXPECT_EQ(d.m_pY[Y * 8 + X], want[X]);
    Image444 one(1, 1, 2);
    CYUV420Image d1;
    ASSERT_TRUE(UpScaleYUV444ToYUV420(&k, &one.img, &d1));
    // For a single pixel, Lin2 copies it to both ends in each direction, filling the 2 x 2 luma
    // block.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(d1.m_pY[i], one.buf[0]);
    EXPECT_EQ(d1.m_pUV[0], one.buf[1]);
    EXPECT_EQ(d1.m_pUV[1], one.buf[2]);
    LogCapture log;
    one.img.m_nDim = 1;
    // One channel and a null pyramid object are each refused with one logged message.
    EXPECT_FALSE(UpScaleYUV444ToYUV420(&k, &one.img, &d1));
    EXPECT_FALSE(UpScaleYUV444ToYUV420(nullptr, &s.img, &d1));
    EXPECT_EQ(log.Count(), 2u);
}

TEST(UpYuvUp, UsageCounterFollowsOnlyTheDestinationBuffer) {
    CGaussianPyramid2 k;
    Image444 s(6, 4, 9);
    CYUV420Image d;
    MemUsageEnable();  // counting on, whatever the cases before this one left
    const int32_t before = MemUsageCurrent();
    ASSERT_TRUE(UpScaleYUV444ToYUV420(&k, &s.img, &d));
    // A 6 x 4 source gives 12 x 8 luma plus 12 x 4 chroma, 144 bytes, and only that destination
    // buffer stays counted.
    EXPECT_EQ(MemUsageCurrent() - before, 6 * 6 * 4);  // the scratch is given back and counted back
    ASSERT_TRUE(UpScaleYUV444ToYUV420(&k, &s.img, &d));  // buffer large enough: reused
    EXPECT_EQ(MemUsageCurrent() - before, 6 * 6 * 4);
    Image444 s2(8, 4, 10);
    // Width 8 needs 192 bytes, more than 144, so the buffer is replaced and the counter moves by
    // 192 - 144.
    ASSERT_TRUE(UpScaleYUV444ToYUV420(&k, &s2.img, &d));  // replaced: old size counted back
    EXPECT_EQ(MemUsageCurrent() - before, 6 * 8 * 4);
    // Takes the destination's 192 bytes off the counter, bringing it back to the value read before
    // the calls.
    MemUsageSub(size_t(d.m_nBufferSize));
}
