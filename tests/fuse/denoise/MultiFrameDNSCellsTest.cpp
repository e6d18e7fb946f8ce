// Level-0 planes packed into Y4UV cells: the worked cells, the luma-only cells equal to the first
// four bytes of the full ones, and the agreement with the three-channel conversion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "MultiFrameDNSTestUtil.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

using Filter = CMultiFrameYUVDNSFilter;

TEST(MultiFrameDNSCells, WorkedCells) {
    struct Case {
        int y, h0, u;
        uint8_t l[4], c;
    } cases[] = {{100, 0, 0, {50, 50, 50, 50}, 128},     {300, 200, -257, {250, 250, 50, 50}, 0},
                 {400, 200, -300, {255, 255, 100, 100}, 0}, {0, 5, 253, {3, 3, 0, 0}, 255},
                 {10, 0, 1000, {5, 5, 5, 5}, 255}};
    Filter f;
    for (const Case& k : cases) {
        CMultiChannelImage Y, UV, H;
        ASSERT_TRUE(Y.Allocate(1, 1, 1));
        ASSERT_TRUE(UV.Allocate(1, 1, 2));
        ASSERT_TRUE(H.Allocate(1, 1, 3));
        Y.m_pData[0] = (short)k.y;
        UV.m_pData[0] = (short)k.u;
        UV.m_pData[1] = 0;
        H.m_pData[0] = (short)k.h0;
        H.m_pData[1] = H.m_pData[2] = 0;
        CY4UVImage cells, luma;
        ASSERT_TRUE(f.YUVPlanesH2Y4UVImage(Y, UV, H, cells));
        ASSERT_TRUE(f.YH2Y4Image(Y, H, luma));
        ASSERT_EQ(cells.m_nDim, 6);
        ASSERT_EQ(luma.m_nDim, 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(cells.m_pData[i], k.l[i]) << k.y << " " << i;
            EXPECT_EQ(luma.m_pData[i], k.l[i]) << k.y << " " << i;
        }
        EXPECT_EQ(cells.m_pData[4], k.c) << k.u;
        EXPECT_EQ(cells.m_pData[5], 128);
    }
}

// Random planes: the cells equal those of the three-channel conversion of the interleaved planes,
// the luma-only cells their first four bytes; an output large enough keeps its buffer.
TEST(MultiFrameDNSCells, MatchThreeChannelConversion) {
    Filter f;
    std::mt19937 rng(3);
    const int w = 37, h = 11;
    CMultiChannelImage Y, UV, H, YUV;
    ASSERT_TRUE(Y.Allocate(w, h, 1));
    ASSERT_TRUE(UV.Allocate(w, h, 2));
    ASSERT_TRUE(H.Allocate(w, h, 3));
    ASSERT_TRUE(YUV.Allocate(w, h, 3));
    for (int i = 0; i < w * h; ++i) {
        Y.m_pData[i] = YUV.m_pData[3 * i] = (short)(rng() % 600);
        for (int c = 0; c < 2; ++c) UV.m_pData[2 * i + c] = YUV.m_pData[3 * i + 1 + c] = (short)((int)(rng() % 700) - 350);
        for (int c = 0; c < 3; ++c) H.m_pData[3 * i + c] = (short)((int)(rng() % 301) - 150);
    }
    CY4UVImage cells, want, luma;
    ASSERT_TRUE(f.YUVH2Y4UVImage(YUV, H, want));
    ASSERT_TRUE(f.YUVPlanesH2Y4UVImage(Y, UV, H, cells));
    ASSERT_TRUE(f.YH2Y4Image(Y, H, luma));
    ASSERT_EQ(std::vector<uint8_t>(cells.m_pData, cells.m_pData + w * h * 6),
              std::vector<uint8_t>(want.m_pData, want.m_pData + w * h * 6));
    for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(luma.m_pData[4 * i + c], want.m_pData[6 * i + c]) << i;
    unsigned char* const buf = luma.m_pData;
    ASSERT_TRUE(f.YH2Y4Image(Y, H, luma));
    EXPECT_EQ(luma.m_pData, buf);
    CMultiChannelImage two;
    ASSERT_TRUE(two.Allocate(w, h, 2));
    EXPECT_FALSE(f.YH2Y4Image(two, H, luma));
    EXPECT_FALSE(f.YUVPlanesH2Y4UVImage(Y, H, H, cells));
}

// Chroma and details with fewer rows than the luma: each serves the rows below it from its last
// row. The reference is the three-channel conversion of inputs with those rows written out.
TEST(MultiFrameDNSCells, ShorterChromaAndDetailsServeFromTheirLastRows) {
    Filter f;
    std::mt19937 rng(8);
    const int w = 5, h = 4;
    CMultiChannelImage Y, UV, H, YUV, Hfull;
    ASSERT_TRUE(Y.Allocate(w, h, 1));
    ASSERT_TRUE(UV.Allocate(w, 1, 2));
    ASSERT_TRUE(H.Allocate(w, 2, 3));
    ASSERT_TRUE(YUV.Allocate(w, h, 3));
    ASSERT_TRUE(Hfull.Allocate(w, h, 3));
    for (int i = 0; i < w; ++i)
        for (int c = 0; c < 2; ++c) UV.m_pData[2 * i + c] = (short)((int)(rng() % 700) - 350);
    for (int i = 0; i < 2 * w * 3; ++i) H.m_pData[i] = (short)((int)(rng() % 301) - 150);
    for (int r = 0; r < h; ++r)
        for (int x = 0; x < w; ++x) {
            const int i = r * w + x;
            Y.m_pData[i] = YUV.m_pData[3 * i] = (short)(rng() % 600);
            for (int c = 0; c < 2; ++c) YUV.m_pData[3 * i + 1 + c] = UV.m_pData[2 * x + c];
            for (int c = 0; c < 3; ++c) Hfull.m_pData[3 * i + c] = H.m_pData[3 * (std::min(r, 1) * w + x) + c];
        }
    CY4UVImage cells, luma, want;
    ASSERT_TRUE(f.YUVH2Y4UVImage(YUV, Hfull, want));
    ASSERT_TRUE(f.YUVPlanesH2Y4UVImage(Y, UV, H, cells));
    ASSERT_TRUE(f.YH2Y4Image(Y, H, luma));
    ASSERT_EQ(cells.m_nHeight, h);
    ASSERT_EQ(std::vector<uint8_t>(cells.m_pData, cells.m_pData + w * h * 6),
              std::vector<uint8_t>(want.m_pData, want.m_pData + w * h * 6));
    for (int i = 0; i < w * h; ++i)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(luma.m_pData[4 * i + c], want.m_pData[6 * i + c]) << i;
}

// Chroma or details with a buffer and no row (4 x 0) are refused, the output untouched: the
// details' row min(0, height - 1) = -1 lies before their block, the chroma's row 0 past it.
TEST(MultiFrameDNSCells, ChromaOrDetailsWithoutARowAreRefused) {
    Filter f;
    const int w = 4;
    CMultiChannelImage Y, UV, H;
    ASSERT_TRUE(Y.Allocate(w, 1, 1));
    ASSERT_TRUE(UV.Allocate(w, 1, 2));
    ASSERT_TRUE(H.Allocate(w, 1, 3));
    for (int i = 0; i < w; ++i) Y.m_pData[i] = (short)(40 * i);
    for (int i = 0; i < 2 * w; ++i) UV.m_pData[i] = (short)(i - 3);
    for (int i = 0; i < 3 * w; ++i) H.m_pData[i] = (short)(2 * i - 11);
    CY4UVImage cells;
    ASSERT_TRUE(cells.Allocate(w, 1, 6));
    memset(cells.m_pData, 7, 6 * w);
    for (int op = 0; op < 3; ++op) {
        bool ok = true;
        testing::internal::CaptureStdout();
        // Room behind the row-less image for the buffers the conversions take before reading it.
        const size_t changed = mfdns_test::WithRowlessImage<CMultiChannelImage>(
            w, op == 1 ? 2 : 3, 2048, [&](CMultiChannelImage& none) {
                ok = op == 0 ? f.YUVPlanesH2Y4UVImage(Y, UV, none, cells)
                             : (op == 1 ? f.YUVPlanesH2Y4UVImage(Y, none, H, cells) : f.YH2Y4Image(Y, none, cells));
            });
        EXPECT_NE(testing::internal::GetCapturedStdout(), "") << op;
        EXPECT_FALSE(ok) << op;
        EXPECT_EQ(changed, 0u) << op;
        for (int i = 0; i < 6 * w; ++i) ASSERT_EQ(cells.m_pData[i], 7) << op;
    }
}

}  // namespace
