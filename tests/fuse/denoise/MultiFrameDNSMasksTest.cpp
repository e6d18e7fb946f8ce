// Grey mask primitives against OpenCV's morphology and hand-computed values, and the Y4UV
// conversions against each other and a per-cell sum-and-difference reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <utility>
#include <random>
#include <vector>

#include "MultiFrameDNSTestUtil.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

using Filter = CMultiFrameYUVDNSFilter;

TEST(MultiFrameDNSMasks, DilateAndErodeEqualOpenCVWithReplicatedBorders) {
    Filter f;
    std::mt19937 rng(17);
    for (int d = 1; d <= 4; ++d) {
        for (int a : {1, 3, 5, 65}) {  // 65: a window wider and taller than the region
            // A 23 x 17 region inside a 30 x 20 image, so that offset and stride matter.
            CBasicImageArray<unsigned char> src;
            ASSERT_TRUE(src.Allocate(30, 20, d));
            for (size_t i = 0; i < (size_t)30 * 20 * d; ++i) src.m_pData[i] = (uint8_t)(rng() & 255);
            src.m_nLeft = 4;
            src.m_nTop = 2;
            src.m_nRight = 27;
            src.m_nBottom = 19;
            cv::Mat all(20, 30, CV_8UC(d), src.m_pData);
            const cv::Mat roi = all(cv::Rect(4, 2, 23, 17)).clone();
            const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(a, a));
            cv::Mat dil, ero;
            cv::dilate(roi, dil, k, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
            cv::erode(roi, ero, k, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
            CBasicImageArray<unsigned char> D, E;
            ASSERT_TRUE(f.GrayDilate(src, D, a));
            ASSERT_TRUE(f.GrayErode(src, E, a));
            ASSERT_EQ(D.m_nWidth, 23);
            ASSERT_EQ(D.m_nHeight, 17);
            ASSERT_EQ(D.m_nDim, d);
            EXPECT_EQ(memcmp(D.m_pData, dil.data, (size_t)23 * 17 * d), 0) << "d " << d << " a " << a;
            EXPECT_EQ(memcmp(E.m_pData, ero.data, (size_t)23 * 17 * d), 0) << "d " << d << " a " << a;
        }
    }
}

TEST(MultiFrameDNSMasks, ThresholdMaskHandComputedValuesAndOutputLayout) {
    Filter f;
    CBasicImageArray<unsigned char> src;
    ASSERT_TRUE(src.Allocate(8, 4, 1));
    for (int i = 0; i < 32; ++i) src.m_pData[i] = (uint8_t)(i * 8);
    CBasicImageArray<unsigned char> dst;
    EXPECT_FLOAT_EQ(f.ThresholdMaskBelow(src, dst, 0), 0.0f);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(dst.m_pData[i], 128);
    EXPECT_FLOAT_EQ(f.ThresholdMaskBelow(src, dst, 256), 1.0f);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(dst.m_pData[i], 0);
    EXPECT_FLOAT_EQ(f.ThresholdMaskBelow(src, dst, 100), 13.0f / 32.0f);  // 0, 8, ..., 96 are below
    for (int i = 0; i < 32; ++i) EXPECT_EQ(dst.m_pData[i], i * 8 < 100 ? 0 : 128);

    // An output whose region already has the size keeps its stride and offset.
    CBasicImageArray<unsigned char> big;
    ASSERT_TRUE(big.Allocate(12, 6, 1));
    memset(big.m_pData, 7, 72);
    big.m_nLeft = 2, big.m_nTop = 1, big.m_nRight = 10, big.m_nBottom = 5;
    f.ThresholdMaskBelow(src, big, 100);
    EXPECT_EQ(big.m_nStride, 12);
    EXPECT_EQ(big.m_nLeft, 2);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 12; ++x) {
            const bool in = y >= 1 && y < 5 && x >= 2 && x < 10;
            const int v = in ? ((y - 1) * 8 + x - 2) * 8 : -1;
            EXPECT_EQ(big.m_pData[y * 12 + x], in ? (v < 100 ? 0 : 128) : 7) << x << "," << y;
        }
    // In place.
    EXPECT_FLOAT_EQ(f.ThresholdMaskBelow(src, src, 9), 2.0f / 32.0f);
    EXPECT_EQ(src.m_pData[1], 0);
    EXPECT_EQ(src.m_pData[2], 128);
    // An empty region has no pixel to count: the fraction 0 / 0 is not a number, and the
    // output is reshaped to the empty size.
    for (const auto& wh : {std::make_pair(0, 4), std::make_pair(8, 0)}) {
        CBasicImageArray<unsigned char> empty, mask;
        ASSERT_TRUE(empty.Allocate(wh.first, wh.second, 1));
        EXPECT_TRUE(std::isnan(f.ThresholdMaskBelow(empty, mask, 100))) << wh.first << " x " << wh.second;
        EXPECT_EQ(mask.m_nWidth, wh.first);
        EXPECT_EQ(mask.m_nHeight, wh.second);
    }
}

TEST(MultiFrameDNSMasks, SuppressLocalExtremaAveragesAPeakWithItsNeighbourhood) {
    Filter f;
    CBasicImageArray<unsigned char> img;
    ASSERT_TRUE(img.Allocate(9, 7, 1));
    memset(img.m_pData, 60, 63);
    ASSERT_TRUE(f.SuppressLocalExtrema(img, 3));
    for (int i = 0; i < 63; ++i) ASSERT_EQ(img.m_pData[i], 60);
    img.m_pData[3 * 9 + 4] = 200;
    ASSERT_TRUE(f.SuppressLocalExtrema(img, 3));
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
            const bool near = std::abs(y - 3) <= 1 && std::abs(x - 4) <= 1;
            EXPECT_EQ(img.m_pData[y * 9 + x], near ? (200 + 60) >> 1 : 60) << x << "," << y;
        }
    for (int a : {0, -3, 2, 4}) EXPECT_FALSE(f.SuppressLocalExtrema(img, a)) << a;
    CBasicImageArray<unsigned char> out;
    EXPECT_FALSE(f.GrayDilate(img, out, 2));
    EXPECT_FALSE(f.GrayErode(img, out, 0));
}

void RandomShort(CMultiChannelImage& img, int w, int h, std::mt19937& rng, int lo, int hi) {
    ASSERT_TRUE(img.Allocate(w, h, 3));
    for (size_t i = 0; i < (size_t)w * h * 3; ++i) img.m_pData[i] = (short)(lo + (int)(rng() % (uint32_t)(hi - lo + 1)));
}

// A random W x H level: low band within the clamps' reach on both sides, details of either sign.
void RandomLevel(CMultiChannelImage& yuv, CMultiChannelImage& h, int W, int H, unsigned seed) {
    std::mt19937 rng(seed);
    RandomShort(yuv, W, H, rng, -300, 700);
    RandomShort(h, W, H, rng, -120, 120);
}

// The six bytes of a cell from its low-band sample a and details d: the four block sums halved
// with rounding, the chroma 128 + c / 2 rounded half up, all clamped to bytes.
void ReferenceCell(const short* a, const short* d, int out[6]) {
    auto clampB = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
    const int S[4] = {a[0] + d[0] + d[1] + d[2], a[0] + d[0] - d[1] - d[2], a[0] - d[0] + d[1] - d[2],
                      a[0] - d[0] - d[1] + d[2]};
    for (int j = 0; j < 4; ++j) out[j] = clampB((S[j] + 1) >> 1);
    out[4] = clampB((a[1] + 257) >> 1);
    out[5] = clampB((a[2] + 257) >> 1);
}

// Pixel k of region row i, rows clamped to the region.
const short* RegionPixel(const CMultiChannelImage& img, int i, int k) {
    const int h = img.m_nBottom - img.m_nTop;
    return img.m_pData + ((size_t)(img.m_nTop + std::min(i, h - 1)) * img.m_nStride + img.m_nLeft + k) * 3;
}

TEST(MultiFrameDNSMasks, Y4UVConversionsAgreeWithTheDirectFrame) {
    Filter f;
    const int W = 13, H = 9;
    CMultiChannelImage yuv, h;
    RandomLevel(yuv, h, W, H, 3);
    CY4UVImage cells;
    ASSERT_TRUE(f.YUVH2Y4UVImage(yuv, h, cells));
    CYUV420Image viaCells, direct;
    ASSERT_TRUE(f.Y4UV2YUV420Image(cells, viaCells));
    ASSERT_TRUE(f.YUVH2YUV420Image(yuv, h, direct));
    ASSERT_EQ(viaCells.m_nWidth, 2 * W);
    ASSERT_EQ(direct.m_nHeight, 2 * H);
    EXPECT_EQ(memcmp(viaCells.m_pData, direct.m_pData, (size_t)6 * W * H), 0);

    // Every cell against the sums and differences of its four samples, clamped to bytes.
    for (int i = 0; i < H; ++i)
        for (int k = 0; k < W; ++k) {
            int want[6];
            ReferenceCell(yuv.m_pData + (i * W + k) * 3, h.m_pData + (i * W + k) * 3, want);
            const uint8_t* c = cells.m_pData + (i * W + k) * 6;
            for (int j = 0; j < 6; ++j) ASSERT_EQ(c[j], want[j]) << k << "," << i << " byte " << j;
        }

    // Split: luma plane equals the frame's luma, chroma the interleaved plane.
    CGrayImage luma;
    CBasicImageArray<unsigned char> uv;
    ASSERT_TRUE(f.SplitY4UVImage(cells, luma, uv));
    EXPECT_EQ(memcmp(luma.m_pData, direct.m_pY, (size_t)4 * W * H), 0);
    EXPECT_EQ(memcmp(uv.m_pData, direct.m_pUV, (size_t)2 * W * H), 0);
    CGrayImage first;
    CRGBYUVImage rgb;
    ASSERT_TRUE(rgb.Allocate(W, H, 3));
    for (int i = 0; i < W * H * 3; ++i) rgb.m_pData[i] = (uint8_t)(i * 7);
    ASSERT_TRUE(f.ExtractFirstChannel(rgb, first));
    for (int i = 0; i < W * H; ++i) ASSERT_EQ(first.m_pData[i], (uint8_t)(i * 21));
}

// A detail image with a buffer and no row (4 x 0) is refused by the three conversions, their
// outputs untouched: its row min(0, height - 1) = -1 lies before its block.
TEST(MultiFrameDNSMasks, DetailWithoutARowIsRefused) {
    Filter f;
    CMultiChannelImage yuv, h;
    RandomLevel(yuv, h, 4, 1, 5);
    CY4UVImage cells;
    CBasicImageArray<unsigned char> y4, uv;
    CYUV420Image out;
    ASSERT_TRUE(cells.Allocate(4, 1, 6));
    ASSERT_TRUE(y4.Allocate(4, 1, 4));
    ASSERT_TRUE(uv.Allocate(4, 1, 2));
    ASSERT_TRUE(out.AllocateSemiPlanar(8, 2));
    memset(cells.m_pData, 7, 24);
    memset(y4.m_pData, 7, 16);
    memset(uv.m_pData, 7, 8);
    memset(out.m_pData, 7, 24);
    for (int op = 0; op < 3; ++op) {
        bool ok = true;
        testing::internal::CaptureStderr();
        const size_t changed = mfdns_test::WithRowlessImage<CMultiChannelImage>(4, 3, 0, [&](CMultiChannelImage& d) {
            ok = op == 0 ? f.YUVH2Y4UVImage(yuv, d, cells)
                         : (op == 1 ? f.YUVH2Y4UVPlanes(yuv, d, y4, uv) : f.YUVH2YUV420Image(yuv, d, out));
        });
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << op;
        EXPECT_FALSE(ok) << op;
        EXPECT_EQ(changed, 0u) << op;
        for (int i = 0; i < 24; ++i) ASSERT_EQ(cells.m_pData[i], 7) << op;
        for (int i = 0; i < 16; ++i) ASSERT_EQ(y4.m_pData[i], 7) << op;
        for (int i = 0; i < 8; ++i) ASSERT_EQ(uv.m_pData[i], 7) << op;
        for (int i = 0; i < 24; ++i) ASSERT_EQ(out.m_pData[i], 7) << op;
    }
}

// Checks that `out` is the compact semi-planar 2W x 2H frame of the cells of yuv and h.
void ExpectCompactFrame(const CYUV420Image& out, const CMultiChannelImage& yuv, const CMultiChannelImage& h, int W,
                        int H) {
    ASSERT_EQ(out.m_nWidth, 2 * W);
    ASSERT_EQ(out.m_nHeight, 2 * H);
    EXPECT_EQ(out.m_nLeft, 0);
    EXPECT_EQ(out.m_nTop, 0);
    EXPECT_EQ(out.m_nRight, 2 * W);
    EXPECT_EQ(out.m_nBottom, 2 * H);
    EXPECT_EQ(out.m_nChromaLayout, 1);
    ASSERT_EQ(out.m_pY, out.m_pData);
    ASSERT_EQ(out.m_pUV, out.m_pData + (size_t)4 * W * H);
    EXPECT_EQ(out.m_nYStride, 2 * W);
    EXPECT_EQ(out.m_nUVStride, 2 * W);
    for (int i = 0; i < H; ++i)
        for (int k = 0; k < W; ++k) {
            int c[6];
            ReferenceCell(RegionPixel(yuv, i, k), RegionPixel(h, i, k), c);
            const uint8_t* y0 = out.m_pY + (size_t)2 * i * 2 * W + 2 * k;
            const uint8_t* y1 = y0 + 2 * W;
            const uint8_t* uv = out.m_pUV + (size_t)i * 2 * W + 2 * k;
            ASSERT_EQ(y0[0], c[0]) << k << "," << i;
            ASSERT_EQ(y0[1], c[1]) << k << "," << i;
            ASSERT_EQ(y1[0], c[2]) << k << "," << i;
            ASSERT_EQ(y1[1], c[3]) << k << "," << i;
            ASSERT_EQ(uv[0], c[4]) << k << "," << i;
            ASSERT_EQ(uv[1], c[5]) << k << "," << i;
        }
}

// Whatever frame the direct conversion is handed (separate chroma planes, a region inside a
// padded buffer, a buffer too small), it comes back compact and semi-planar: luma plane at the
// buffer's start, chroma 4 W H bytes on, strides 2W; a buffer of at least 6 W H bytes is reused,
// a smaller one replaced by exactly 6 W H bytes.
TEST(MultiFrameDNSMasks, DirectFrameIsResetToACompactSemiPlanarFrame) {
    Filter f;
    const int W = 5, H = 3;
    CMultiChannelImage yuv, h;
    RandomLevel(yuv, h, W, H, 21);
    enum Kind { kPlanar, kRegion, kSmall };
    for (Kind kind : {kPlanar, kRegion, kSmall}) {
        CYUV420Image out;
        if (kind == kPlanar) {
            ASSERT_TRUE(out.AllocateSemiPlanar(2 * W, 2 * H));
            out.m_nChromaLayout = 2;
            out.m_pV = out.m_pUV + W * H;
            out.m_nUVStride = out.m_nVStride = W;
        } else if (kind == kRegion) {
            ASSERT_TRUE(out.AllocateSemiPlanar(2 * W + 6, 2 * H + 4));
            out.m_nLeft = 2, out.m_nTop = 2, out.m_nRight = 2 + 2 * W, out.m_nBottom = 2 + 2 * H;
            out.m_nWidth = 2 * W, out.m_nHeight = 2 * H;
        } else {
            ASSERT_TRUE(out.AllocateSemiPlanar(2, 2));
        }
        const unsigned char* before = out.m_pData;
        ASSERT_TRUE(f.YUVH2YUV420Image(yuv, h, out)) << kind;
        SCOPED_TRACE(kind);
        ExpectCompactFrame(out, yuv, h, W, H);
        if (kind == kSmall)
            EXPECT_EQ(out.m_nBufferSize, (uint64_t)6 * W * H);
        else
            EXPECT_EQ(out.m_pData, before);
    }
}

// The inputs are read through their regions: each a W x H region inside a larger buffer (with
// width and height those of the region), and a detail image with one row fewer, whose last row
// then serves the last cell row. The cells and the direct frame read the same samples.
TEST(MultiFrameDNSMasks, FourTwoZeroConversionsReadAndWalkTheRegions) {
    Filter f;
    std::mt19937 rng(22);
    const int W = 6, H = 4;
    CMultiChannelImage yuv, h, shortH;
    RandomShort(yuv, W + 3, H + 2, rng, -300, 700);
    RandomShort(h, W + 4, H + 3, rng, -120, 120);
    yuv.m_nLeft = 1, yuv.m_nTop = 2, yuv.m_nRight = 1 + W, yuv.m_nBottom = 2 + H;
    h.m_nLeft = 3, h.m_nTop = 1, h.m_nRight = 3 + W, h.m_nBottom = 1 + H;
    yuv.m_nWidth = h.m_nWidth = W;
    yuv.m_nHeight = h.m_nHeight = H;
    RandomShort(shortH, W, H - 1, rng, -120, 120);
    for (const CMultiChannelImage* d : {&h, &shortH}) {
        SCOPED_TRACE(d == &h ? "detail region" : "detail one row short");
        CYUV420Image direct, viaCells;
        ASSERT_TRUE(f.YUVH2YUV420Image(yuv, *d, direct));
        ExpectCompactFrame(direct, yuv, *d, W, H);
        CY4UVImage cells;
        ASSERT_TRUE(f.YUVH2Y4UVImage(yuv, *d, cells));
        ASSERT_TRUE(f.Y4UV2YUV420Image(cells, viaCells));
        EXPECT_EQ(memcmp(viaCells.m_pData, direct.m_pData, (size_t)6 * W * H), 0);
    }
    // Cells whose region sits inside a larger buffer (its width and height fields those of the
    // buffer): the frame is sized and filled from the region's cells alone.
    CY4UVImage cells;
    ASSERT_TRUE(cells.Allocate(W + 2, H + 2, 6));
    for (size_t i = 0; i < (size_t)(W + 2) * (H + 2) * 6; ++i) cells.m_pData[i] = (uint8_t)(i * 13 + 5);
    cells.m_nLeft = 1, cells.m_nTop = 2, cells.m_nRight = 1 + W, cells.m_nBottom = 2 + H;
    CYUV420Image frame;
    ASSERT_TRUE(f.Y4UV2YUV420Image(cells, frame));
    ASSERT_EQ(frame.m_nWidth, 2 * W);
    ASSERT_EQ(frame.m_nHeight, 2 * H);
    for (int i = 0; i < H; ++i)
        for (int k = 0; k < W; ++k) {
            const uint8_t* c = cells.m_pData + ((size_t)(2 + i) * (W + 2) + 1 + k) * 6;
            const uint8_t* y0 = frame.m_pY + (size_t)2 * i * 2 * W + 2 * k;
            const uint8_t* uv = frame.m_pUV + (size_t)i * 2 * W + 2 * k;
            const uint8_t got[6] = {y0[0], y0[1], y0[2 * W], y0[2 * W + 1], uv[0], uv[1]};
            ASSERT_EQ(memcmp(got, c, 6), 0) << k << "," << i;
        }
}

TEST(MultiFrameDNSMasks, CellChromaAndLumaEdges) {
    Filter f;
    struct Case {
        int Y, U, luma, chroma;
    };
    const Case cases[] = {{200, 0, 100, 128}, {-2, -1, 0, 128}, {509, 1, 255, 129}, {508, -256, 254, 0},
                          {0, 254, 0, 255},   {1, -257, 1, 0}};
    for (const Case& c : cases) {
        CMultiChannelImage yuv, h;
        ASSERT_TRUE(yuv.Allocate(1, 1, 3));
        ASSERT_TRUE(h.Allocate(1, 1, 3));
        yuv.m_pData[0] = (short)c.Y, yuv.m_pData[1] = (short)c.U, yuv.m_pData[2] = 0;
        memset(h.m_pData, 0, 6);
        CY4UVImage cells;
        ASSERT_TRUE(f.YUVH2Y4UVImage(yuv, h, cells));
        for (int j = 0; j < 4; ++j) EXPECT_EQ(cells.m_pData[j], c.luma) << c.Y;
        EXPECT_EQ(cells.m_pData[4], c.chroma) << c.U;
        EXPECT_EQ(cells.m_pData[5], 128);
    }
}

}  // namespace
