// Conversion helpers of the multi-frame denoise filter: worked values of the 8-bit split and the
// byte conversions, the split's round trip, strided regions, the cell variance and the map
// doubling.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "MultiFrameDNSTestUtil.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "tests/CaptureGuard.h"

namespace {

using Filter = CMultiFrameYUVDNSFilter;

void Fill(CMultiChannelImage& img, int w, int h, int dim, const std::vector<short>& v) {
    ASSERT_TRUE(img.Allocate(w, h, dim));
    ASSERT_EQ(v.size(), (size_t)w * h * dim);
    memcpy(img.m_pData, v.data(), v.size() * sizeof(short));
}

TEST(MultiFrameDNSHelpers, SplitLowBandTo8EdgesAndRoundTrip) {
    Filter f;
    struct Case {
        int s, c, sample, byte, residual;
    };
    // Chroma at and above 128 << s and at -(128 << s); luma clamped to 0 .. 255 << s.
    const Case cases[] = {{2, 1, 512, 255, 4},  {2, 2, 513, 255, 4}, {2, 1, -512, 0, 0}, {2, 1, -513, 0, 0},
                          {3, 0, -5, 0, 0},     {3, 0, 2047, 255, 0}, {3, 0, 2040, 255, 0}, {1, 0, 7, 3, 1},
                          {4, 1, -1, 127, 15}, {4, 2, 17, 129, 1},
                          // Shift 14, the largest whose residual fits 16 bits: chroma 32767 gives
                          // 32767 + (128 << 14) = 2129919 = 129 * 16384 + 16383; -32768 gives
                          // 2064384 = 126 * 16384; luma 32767 = 1 * 16384 + 16383.
                          {14, 1, 32767, 129, 16383}, {14, 2, -32768, 126, 0}, {14, 0, 32767, 1, 16383}};
    for (const Case& k : cases) {
        CMultiChannelImage img;
        std::vector<short> v = {0, 0, 0};
        v[k.c] = (short)k.sample;
        Fill(img, 1, 1, 3, v);
        CRGBYUVImage out;
        out.m_bYUV = 1;
        ASSERT_TRUE(f.SplitLowBandTo8(img, out, k.s));
        EXPECT_EQ(out.m_bYUV, 0);
        EXPECT_EQ(out.m_pData[k.c], k.byte) << k.sample << " shift " << k.s;
        EXPECT_EQ(img.m_pData[k.c], k.residual) << k.sample << " shift " << k.s;
    }
    // Shift 15 would leave a residual of 1 << 15 for a chroma sample at the top of its range.
    for (int s : {15, -1}) {
        CMultiChannelImage img;
        Fill(img, 1, 1, 3, {1, 2, 3});
        CRGBYUVImage out;
        EXPECT_FALSE(f.SplitLowBandTo8(img, out, s)) << s;
        EXPECT_EQ(img.m_pData[1], 2);
    }
    // Inside the ranges, (byte << s) + residual rebuilds the sample (chroma offset by 128 << s).
    std::mt19937 rng(5);
    for (int s = 1; s <= 4; ++s) {
        const int w = 37, h = 23;
        std::vector<short> v((size_t)w * h * 3);
        for (size_t i = 0; i < v.size(); ++i)
            v[i] = (short)(i % 3 == 0 ? (int)(rng() % (255u << s)) : (int)(rng() % (256u << s)) - (128 << s));
        CMultiChannelImage img;
        Fill(img, w, h, 3, v);
        CRGBYUVImage out;
        ASSERT_TRUE(f.SplitLowBandTo8(img, out, s));
        for (size_t i = 0; i < v.size(); ++i) {
            const int off = i % 3 == 0 ? 0 : 128 << s;
            ASSERT_EQ((out.m_pData[i] << s) + img.m_pData[i], v[i] + off) << i;
            ASSERT_GE(img.m_pData[i], 0);
            ASSERT_LT(img.m_pData[i], 1 << s);
        }
    }
}

TEST(MultiFrameDNSHelpers, ByteConversionsRoundLumaAndTruncateChromaTowardZero) {
    Filter f;
    CMultiChannelImage img;
    // Six pixels: luma -1, 0, 1, 509, 510, 511; chroma values whose truncating and flooring
    // divisions differ.
    Fill(img, 6, 1, 3, {-1, -7, 7, 0, -1, 1, 1, -3, 3, 509, 300, -300, 510, -255, 255, 511, 1000, -1000});
    CGrayImage g;
    ASSERT_TRUE(f.ShortYToGrayHalved(img, g));
    const uint8_t halved[6] = {0, 0, 1, 255, 255, 255};
    for (int x = 0; x < 6; ++x) EXPECT_EQ(g.m_pData[x], halved[x]) << x;

    CBasicImageArray<unsigned char> b2, b4;
    ASSERT_TRUE(f.ShortYUVToByteYUVDiv2(img, b2));
    ASSERT_TRUE(f.ShortYUVToByteYUVDiv4(img, b4));
    const uint8_t div2[18] = {0, 125, 131, 0, 128, 128, 1, 127, 129, 255, 255, 0, 255, 1, 255, 255, 255, 0};
    const uint8_t div4[18] = {0, 127, 129, 0, 128, 128, 0, 128, 128, 127, 203, 53, 128, 65, 191, 128, 255, 0};
    for (int i = 0; i < 18; ++i) {
        EXPECT_EQ(b2.m_pData[i], div2[i]) << i;
        EXPECT_EQ(b4.m_pData[i], div4[i]) << i;
    }
}

TEST(MultiFrameDNSHelpers, FirstChannelOfARegionInsideAWiderImage) {
    Filter f;
    CMultiChannelImage img;
    ASSERT_TRUE(img.Allocate(10, 6, 3));
    for (int i = 0; i < 10 * 6 * 3; ++i) img.m_pData[i] = (short)(i - 90);
    // Region 5 x 3 starting at (2, 1) of the 10 x 6 image.
    img.m_nLeft = 2;
    img.m_nTop = 1;
    img.m_nRight = 7;
    img.m_nBottom = 4;
    CMultiChannelImage out;
    ASSERT_TRUE(f.ExtractFirstShortChannel(img, out));
    ASSERT_EQ(out.m_nWidth, 5);
    ASSERT_EQ(out.m_nHeight, 3);
    ASSERT_EQ(out.m_nDim, 1);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(out.m_pData[y * 5 + x], (short)(3 * ((y + 1) * 10 + x + 2) - 90));
}

TEST(MultiFrameDNSHelpers, CellVarianceOfFlatAndAlternatingLuma) {
    Filter f;
    CBasicImageArray<unsigned char> cells;
    ASSERT_TRUE(cells.Allocate(4, 3, 6));
    for (int i = 0; i < 4 * 3; ++i) {
        uint8_t* c = cells.m_pData + 6 * i;
        c[0] = 0, c[1] = 255, c[2] = 0, c[3] = 255, c[4] = 17, c[5] = 99;
    }
    CGrayImage out;
    // 100 samples, half 255: var = (100 Q - S^2 + 5000) / 10000 = 16256.
    ASSERT_TRUE(f.Y4UVLumaVariance(cells, out, 16384));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out.m_pData[i], 4);  // (16256 + 2048) >> 12
    ASSERT_TRUE(f.Y4UVLumaVariance(cells, out, 0));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out.m_pData[i], 0);
    for (int i = 0; i < 12; ++i) memset(cells.m_pData + 6 * i, 77, 4);
    ASSERT_TRUE(f.Y4UVLumaVariance(cells, out, 1));
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out.m_pData[i], 0);
    // A single bright cell in a flat field: the naive 5 x 5 reflected-window variance.
    memset(cells.m_pData + 6 * 5, 200, 4);
    ASSERT_TRUE(f.Y4UVLumaVariance(cells, out, 64));
    auto refl = [](int i, int n) { return i < 0 ? -i : (i >= n ? 2 * n - 2 - i : i); };
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 4; ++x) {
            long long S = 0, Q = 0;
            for (int dy = -2; dy <= 2; ++dy)
                for (int dx = -2; dx <= 2; ++dx) {
                    int yy = refl(y + dy, 3), xx = refl(x + dx, 4);
                    yy = std::min(std::max(yy, 0), 2);
                    const int v = yy * 4 + xx == 5 ? 200 : 77;
                    S += 4 * v;
                    Q += 4LL * v * v;
                }
            const long long var = (100 * Q - S * S + 5000) / 10000;
            EXPECT_EQ(out.m_pData[y * 4 + x], std::min(255LL, (var * 256 + 2048) >> 12)) << x << "," << y;
        }
}

TEST(MultiFrameDNSHelpers, UpSampleImageDoublesTheMap) {
    Filter f;
    CGrayImage src, dst;
    ASSERT_TRUE(src.Allocate(7, 5, 1));
    memset(src.m_pData, 66, (size_t)src.m_nBufferSize);
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(f.UpSampleImage(src, dst));
    EXPECT_EQ(capture1.Take(), "UpSampleImage CGrayImage \n");
    ASSERT_EQ(dst.m_nWidth, 14);
    ASSERT_EQ(dst.m_nHeight, 10);
    for (int i = 0; i < 140; ++i) ASSERT_EQ(dst.m_pData[i], 66);
    // An empty source gives an empty destination, and true.
    CGrayImage empty, none;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.UpSampleImage(empty, none));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(none.m_nWidth, 0);
    EXPECT_EQ(none.m_nHeight, 0);
    // A horizontal ramp: inner samples follow the 3:1 weights of their two neighbours.
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) src.m_pData[y * 7 + x] = (uint8_t)(40 * x);
    xlqtest::StdoutCapture capture2;
    ASSERT_TRUE(f.UpSampleImage(src, dst));
    capture2.Take();
    for (int x = 1; x < 6; ++x) {
        EXPECT_EQ(dst.m_pData[14 * 3 + 2 * x], (3 * 40 * x + 40 * (x - 1)) >> 2) << x;
        EXPECT_EQ(dst.m_pData[14 * 3 + 2 * x + 1], (3 * 40 * x + 40 * (x + 1)) >> 2) << x;
    }
}

// Direction maps have one channel; a source of several would be copied, d bytes a pixel, into a
// one-channel buffer. The pool is left with a hole for exactly the buffers a one-channel 16 x 16
// source needs (the 32 x 32 destination, 1024 + 128 bytes, and a packed copy, 256 + 128 bytes)
// in front of a guard: the refusal writes nothing, neither there nor into the destination.
TEST(MultiFrameDNSHelpers, UpSampleImageRefusesASourceOfSeveralChannels) {
    Filter f;
    for (int d : {2, 3}) {
        CGrayImage src;
        ASSERT_TRUE(src.Allocate(16, 16, d));
        memset(src.m_pData, 7, (size_t)16 * 16 * d);
        CGrayImage dst;
        bool ok = true;
        testing::internal::CaptureStdout();
        const size_t changed =
            mfdns_test::GuardBytesChangedBy(1152 + 384, 4096, [&] { ok = f.UpSampleImage(src, dst); });
        testing::internal::GetCapturedStdout();
        EXPECT_FALSE(ok) << d;
        EXPECT_EQ(changed, 0u) << d << " channels";
        EXPECT_EQ(dst.m_pData, nullptr);
        // A destination the caller holds is left as it was.
        ASSERT_TRUE(dst.Allocate(4, 4, 1));
        memset(dst.m_pData, 9, 16);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(f.UpSampleImage(src, dst));
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(dst.m_nWidth, 4);
        EXPECT_EQ(dst.m_nHeight, 4);
        for (int i = 0; i < 16; ++i) ASSERT_EQ(dst.m_pData[i], 9);
    }
}

}  // namespace
