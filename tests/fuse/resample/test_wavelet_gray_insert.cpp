// Gray low-band insertion at levels 2 and 1 (and 3 alongside): every channel-0 low-band
// coefficient becomes the band pixel shifted left, stored as 16 bits, and nothing else changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuse/resample/WaveletPyramid.h"

namespace wavgrayins {

void FillRandomBlocks(CMultiChannelImage* b, int W, int H, int nc, unsigned seed) {
    ASSERT_TRUE(b->Allocate(W, H, nc));
    std::mt19937 g(seed);
    for (size_t i = 0; i < (size_t)W * H * nc; ++i) b->m_pData[i] = (int16_t)((int)(g() % 20001) - 10000);
}

// Element index of in-block coefficient (r, c) of block (by, bx), channel ch.
size_t CoefIndex(int W, int nc, int by, int bx, int ch, int r, int c) {
    return (((size_t)by * (W / 8) + bx) * nc + ch) * 64 + (size_t)r * 8 + c;
}

TEST(WaveletGrayInsert, LowBandFromGrayAtEveryLevel) {
    typedef bool (*InsertFn)(CMultiChannelImage*, const CGrayImage*, unsigned);
    struct Level {
        InsertFn fn;
        int k;
    };
    const Level levels[] = {{InsertLowBandLevel3FromGray, 3}, {InsertLowBandLevel2FromGray, 2},
                            {InsertLowBandLevel1FromGray, 1}};
    struct Case {
        unsigned shift;
        int extraCols;  // band wider than the band size: its stride is followed
        int missingRows;  // band shorter than the band size: its last row repeats
    };
    const Case cases[] = {{0, 0, 0}, {3, 2, 0}, {35, 0, 0} /* 35 mod 32 = 3 */, {8, 1, 1}, {7, 0, 2},
                          {12, 0, 0}, {20, 0, 0} /* every bit shifted out */};
    const int W = 24, H = 16, nc = 2;
    for (const Level& lv : levels)
        for (const Case& c : cases) {
            SCOPED_TRACE("level " + std::to_string(lv.k) + " shift " + std::to_string(c.shift) + " cols +" +
                         std::to_string(c.extraCols) + " rows -" + std::to_string(c.missingRows));
            const int s = 8 >> lv.k, w = W >> lv.k, h = H >> lv.k;
            const int bandRows = std::max(1, h - c.missingRows);
            CMultiChannelImage blocks;
            FillRandomBlocks(&blocks, W, H, nc, 10 * lv.k + c.shift);
            const std::vector<int16_t> before(blocks.m_pData, blocks.m_pData + (size_t)W * H * nc);
            CGrayImage band;
            ASSERT_TRUE(band.Allocate(w + c.extraCols, bandRows, 1));
            std::mt19937 g(lv.k + c.shift);
            for (size_t i = 0; i < (size_t)(w + c.extraCols) * bandRows; ++i) band.m_pData[i] = (uint8_t)(g() & 255);
            band.m_pData[0] = 255;  // the largest pixel: 255 << 8 = 65280 reads as -256 in 16 bits
            band.m_pData[1] = 0;
            ASSERT_TRUE(lv.fn(&blocks, &band, c.shift));
            const unsigned sh = c.shift % 32;
            std::vector<bool> isLow((size_t)W * H * nc, false);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const int yy = std::min(y, bandRows - 1);
                    const uint8_t p = band.m_pData[(size_t)yy * band.m_nStride + x];
                    const size_t i = CoefIndex(W, nc, y / s, x / s, 0, y % s, x % s);
                    isLow[i] = true;
                    // The low 16 bits of p * 2^sh, read as a signed number.
                    int64_t wide = ((int64_t)p << sh) % 65536;
                    if (wide >= 32768) wide -= 65536;
                    const int16_t want = (int16_t)wide;
                    ASSERT_EQ(blocks.m_pData[i], want) << "band pixel (" << x << ", " << y << ")";
                }
            if (sh == 8) {
                EXPECT_EQ(blocks.m_pData[CoefIndex(W, nc, 0, 0, 0, 0, 0)], -256);
            }
            // Channel 1 and every detail coefficient keep their values.
            for (size_t i = 0; i < before.size(); ++i)
                if (!isLow[i]) {
                    ASSERT_EQ(blocks.m_pData[i], before[i]) << "element " << i;
                }
        }
}

TEST(WaveletGrayInsert, RoundTripThroughTheGrayExtractionAndRefusals) {
    // Insert with shift t, extract with shift t: the band returns for t up to 7 (p << 7 stays
    // below 32768); levels 2 and 1 clamp on extraction, so shift 8 gives 0 for pixels of 128 up.
    typedef bool (*InsertFn)(CMultiChannelImage*, const CGrayImage*, unsigned);
    typedef bool (*ExtractFn)(const CMultiChannelImage*, CGrayImage*, unsigned);
    const struct {
        InsertFn in;
        ExtractFn out;
        int k;
    } levels[] = {{InsertLowBandLevel2FromGray, ExtractLowBandLevel2ToGray, 2},
                  {InsertLowBandLevel1FromGray, ExtractLowBandLevel1ToGray, 1}};
    for (const auto& lv : levels)
        for (unsigned t : {0u, 2u, 7u, 8u}) {
            SCOPED_TRACE("level " + std::to_string(lv.k) + " shift " + std::to_string(t));
            CMultiChannelImage blocks;
            FillRandomBlocks(&blocks, 16, 24, 3, 90 + t);
            const int w = 16 >> lv.k, h = 24 >> lv.k;
            CGrayImage band, back;
            ASSERT_TRUE(band.Allocate(w, h, 1));
            for (int i = 0; i < w * h; ++i) band.m_pData[i] = (uint8_t)(i * 37 + 11);
            ASSERT_TRUE(lv.in(&blocks, &band, t));
            ASSERT_TRUE(lv.out(&blocks, &back, t));
            ASSERT_EQ(back.m_nWidth, w);
            ASSERT_EQ(back.m_nHeight, h);
            for (int i = 0; i < w * h; ++i) {
                const int p = band.m_pData[i];
                const int want = t < 8 ? p : (p >= 128 ? 0 : p);  // (p << 8) read back as negative
                ASSERT_EQ(back.m_pData[(size_t)(i / w) * back.m_nStride + i % w], want) << i;
            }
        }
    // A band narrower than the band size, a missing band or a block image not made of 8x8 blocks
    // is refused and nothing is written.
    CMultiChannelImage blocks;
    FillRandomBlocks(&blocks, 16, 16, 1, 5);
    const std::vector<int16_t> keep(blocks.m_pData, blocks.m_pData + 256);
    CGrayImage narrow, ok;
    ASSERT_TRUE(narrow.Allocate(3, 4, 1));
    ASSERT_TRUE(ok.Allocate(4, 4, 1));
    memset(narrow.m_pData, 9, 12);
    memset(ok.m_pData, 9, 16);
    CMultiChannelImage odd;
    ASSERT_TRUE(odd.Allocate(12, 16, 1));
    testing::internal::CaptureStdout();
    const bool r1 = InsertLowBandLevel2FromGray(&blocks, &narrow, 0);
    const bool r2 = InsertLowBandLevel1FromGray(&blocks, nullptr, 0);
    const bool r3 = InsertLowBandLevel2FromGray(&odd, &ok, 0);
    const bool r4 = InsertLowBandLevel1FromGray(nullptr, &ok, 0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r1);
    EXPECT_FALSE(r2);
    EXPECT_FALSE(r3);
    EXPECT_FALSE(r4);
    EXPECT_NE(printed.find("InsertLowBandLevel2FromGray"), std::string::npos) << printed;
    EXPECT_NE(printed.find("InsertLowBandLevel1FromGray"), std::string::npos) << printed;
    EXPECT_EQ(std::vector<int16_t>(blocks.m_pData, blocks.m_pData + 256), keep);
}

}  // namespace wavgrayins
