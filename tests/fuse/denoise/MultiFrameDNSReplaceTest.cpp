// Low-band replacement: worked values of the byte blend and the bit split, the three-channel
// doubling and add-back, and the replacement chain on flat frames of even and odd sizes.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/pyramid/GaussianPyramid2.h"

namespace {

using Filter = CMultiFrameYUVDNSFilter;

// The expected bytes follow (src * (128 - w) + dst * w + 64) >> 7 with the weight capped at 128,
// so weight 20 gives (1080 + 400 + 64) >> 7 = 12, and 128 and 255 both give the destination's 20.
TEST(MultiFrameDNSReplace, BlendWeightsAndBitSplit) {
    Filter f;
    const int weights[7] = {0, 1, 64, 127, 128, 255, 20};
    CRGBYUVImage src, dst;
    CGrayImage wmap;
    ASSERT_TRUE(src.Allocate(7, 1, 3));
    ASSERT_TRUE(dst.Allocate(7, 1, 3));
    ASSERT_TRUE(wmap.Allocate(7, 1, 1));
    for (int i = 0; i < 7; ++i) {
        for (int c = 0; c < 3; ++c) src.m_pData[3 * i + c] = 10, dst.m_pData[3 * i + c] = 20;
        wmap.m_pData[i] = (uint8_t)weights[i];
    }
    f.BlendByteImageByMask(src, dst, wmap);
    const int want[7] = {10, (10 * 127 + 20 + 64) >> 7, 15, (10 + 20 * 127 + 64) >> 7, 20, 20,
                         (10 * 108 + 20 * 20 + 64) >> 7};
    for (int i = 0; i < 7; ++i)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(dst.m_pData[3 * i + c], want[i]) << "weight " << weights[i];
    // A weight map smaller than the source is refused, the destination untouched.
    CGrayImage small;
    ASSERT_TRUE(small.Allocate(3, 1, 1));
    memset(small.m_pData, 0, 3);
    // The 3 x 1 map is all zeros, which would blend every pixel back to the source's 10 if it were
    // read, so unchanged bytes show the call was refused.
    f.BlendByteImageByMask(src, dst, small);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(dst.m_pData[3 * i], want[i]);

    CGrayImage in, hi, lo;
    ASSERT_TRUE(in.Allocate(4, 1, 1));
    const uint8_t v[4] = {255, 64, 63, 130};
    memcpy(in.m_pData, v, 4);
    ASSERT_TRUE(f.SplitByteImageBits(in, hi, lo));
    // The expected pairs split each byte into its top two bits and its low six bits shifted up by
    // two: 130 gives 130 >> 6 = 2 and (130 & 63) << 2 = 8, 63 gives 0 and 252.
    const uint8_t wh[4] = {3, 1, 0, 2}, wl[4] = {252, 0, 252, 8};
    EXPECT_EQ(memcmp(hi.m_pData, wh, 4), 0);
    EXPECT_EQ(memcmp(lo.m_pData, wl, 4), 0);
}

TEST(MultiFrameDNSReplace, DoublingAndAddBackOfThreeChannelImages) {
    CGaussianPyramid2 k;
    CRGBYUVImage src, dst;
    ASSERT_TRUE(src.Allocate(5, 3, 3));
    memset(src.m_pData, 77, 45);
    dst.m_bYUV = 1;
    // The 5 x 3 source becomes 10 x 6 with every byte still 77, and the m_bYUV flag set beforehand
    // comes back cleared.
    ASSERT_TRUE(k.UpScaleRGBYUVImage(src, dst, false, false));
    EXPECT_EQ(dst.m_nWidth, 10);
    EXPECT_EQ(dst.m_nHeight, 6);
    EXPECT_EQ(dst.m_nDim, 3);
    EXPECT_EQ(dst.m_bYUV, 0);
    for (int i = 0; i < 180; ++i) ASSERT_EQ(dst.m_pData[i], 77);

    // 10 x 6 low image, 9 x 5 detail, written into the low image itself.
    CRGBYUVImage low;
    ASSERT_TRUE(low.Allocate(10, 6, 3));
    for (int i = 0; i < 180; ++i) low.m_pData[i] = (uint8_t)(i % 250);
    std::vector<uint8_t> before(low.m_pData, low.m_pData + 180);
    CMultiChannelImage detail;
    ASSERT_TRUE(detail.Allocate(9, 5, 3));
    for (int i = 0; i < 135; ++i) detail.m_pData[i] = (short)((i % 2) ? 100 : -100);
    // The output takes the detail's 9 x 5 size while writing into the 10 x 6 low image it reads
    // from.
    ASSERT_TRUE(k.AddBackRGBYUVEdge(low, detail, low));
    ASSERT_EQ(low.m_nWidth, 9);
    ASSERT_EQ(low.m_nHeight, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 27; ++x) {
            // The original bytes are read with the low image's old row length of 30 bytes, the
            // results with the new one of 27, and each sum is clamped to 0 to 255.
            const int want = std::min(255, std::max(0, before[y * 30 + x] + detail.m_pData[y * 27 + x]));
            ASSERT_EQ(low.m_pData[y * 27 + x], want) << x << "," << y;
        }
    CMultiChannelImage one;
    ASSERT_TRUE(one.Allocate(9, 5, 1));
    CRGBYUVImage out;
    // A one-channel detail is refused and the fresh output is never allocated.
    EXPECT_FALSE(k.AddBackRGBYUVEdge(low, one, out));
    EXPECT_EQ(out.m_pData, nullptr);
}

void FlatFrame(CYUV420Image& frame, int w, int h, uint8_t y, uint8_t u, uint8_t v) {
    ASSERT_TRUE(frame.AllocateSemiPlanar(w, h));
    memset(frame.m_pY, y, (size_t)w * h);
    // Only h / 2 chroma rows and whole U, V pairs are written, so for an odd width the last byte
    // of each chroma row keeps whatever the allocation left there.
    for (int r = 0; r < h / 2; ++r)
        for (int x = 0; x + 1 < w; x += 2) {
            frame.m_pUV[(size_t)r * frame.m_nUVStride + x] = u;
            frame.m_pUV[(size_t)r * frame.m_nUVStride + x + 1] = v;
        }
}

TEST(MultiFrameDNSReplace, ReplacementChainsOnEvenAndOddFrames) {
    for (const auto& size : {std::pair<int, int>{100, 80}, {101, 80}}) {
        const int w = size.first, h = size.second;
        // Each level rounds the width up and the height down: 101 x 80 gives a 51 x 40 first level
        // and a 26 x 20 second level, the size of the replacement.
        const int W1 = (w + 1) / 2, H1 = h / 2, W2 = (W1 + 1) / 2, H2 = H1 / 2;
        SCOPED_TRACE(w);
        CYUV420Image frame;
        FlatFrame(frame, w, h, 100, 120, 130);
        CGrayImage guide;
        ASSERT_TRUE(guide.Allocate(W1, H1, 1));
        for (int i = 0; i < W1 * H1; ++i) guide.m_pData[i] = (uint8_t)(i % 200);
        CRGBYUVImage repl;
        ASSERT_TRUE(repl.Allocate(W2, H2, 3));
        for (int i = 0; i < W2 * H2; ++i) repl.m_pData[3 * i] = 50, repl.m_pData[3 * i + 1] = 60, repl.m_pData[3 * i + 2] = 70;
        // The guide holds 0 to 199, so threshold 0 marks no pixel and 256 marks all of them.
        for (int threshold : {0, 256}) {
            Filter f;
            CRGBYUVImage rebuilt;
            CMultiChannelImage lumaDetail;
            ASSERT_TRUE(f.ReplaceLowBandByMask(repl, guide, frame, threshold, rebuilt, lumaDetail));
            ASSERT_EQ(rebuilt.m_nWidth, W1);
            ASSERT_EQ(rebuilt.m_nHeight, H1);
            ASSERT_EQ(lumaDetail.m_nWidth, w);
            ASSERT_EQ(lumaDetail.m_nHeight, h);
            // On a flat frame every luma sample equals its low band, so the luma detail is zero
            // everywhere.
            for (int i = 0; i < w * h; ++i) ASSERT_EQ(lumaDetail.m_pData[i], 0);
            // Threshold 0 keeps level 1 (the flat frame); above every guide value level 1 becomes
            // the replacement everywhere.
            const int want[3] = {threshold == 0 ? 100 : 50, threshold == 0 ? 120 : 60, threshold == 0 ? 130 : 70};
            for (int i = 0; i < W1 * H1; ++i)
                for (int c = 0; c < 3; ++c) ASSERT_EQ(rebuilt.m_pData[3 * i + c], want[c]) << i << " t " << threshold;
            // The replacement is only read.
            ASSERT_NE(repl.m_pData, nullptr);
            // The first byte must still be the 50 written above.
            EXPECT_EQ(repl.m_pData[0], 50);
        }
    }
}

}  // namespace
