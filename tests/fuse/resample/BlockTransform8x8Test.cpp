/*
 * Tests an 8x8 integer block transform against a plain reference and checks the image drivers
 * built on it. At each of three levels, the transform turns every 2x2 group into a halved sum and
 * three halved differences. The low parts go to the top-left quarter, and the next level works on
 * that quarter. The 16-bit and 32-bit block forms must both match the reference, and the per-level
 * inverses, applied coarsest first, must give the pixels back within the rounding. The image tests
 * need MemPool, which the fixture sets up once per suite.
 */
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/MemPool.h"
#include "fuse/resample/BlockTransform8x8.h"

namespace {

// Independent form of the forward transform: each level written out with explicit group loops
// over a copy, in 64-bit arithmetic with truncating division.
void NaiveForward(const int* in, long long* out) {
    long long b[64];
    for (int i = 0; i < 64; ++i) b[i] = in[i];
    // Level sizes 8, 4 and 2. Each level reads 2x2 groups in the top-left s x s area.
    for (int s = 8; s >= 2; s /= 2) {
        const int h = s / 2;
        long long c[64];
        // Reading from the copy keeps this level's writes from changing the groups still to be
        // read.
        memcpy(c, b, sizeof(c));
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < h; ++j) {
                const long long a = c[8 * (2 * i) + 2 * j], bb = c[8 * (2 * i) + 2 * j + 1],
                                cc = c[8 * (2 * i + 1) + 2 * j], d = c[8 * (2 * i + 1) + 2 * j + 1];
                // Integer division truncates toward zero, so -3 / 2 is -1. The transform under
                // test must round the same way to match exactly.
                b[8 * i + j] = (a + bb + cc + d) / 2;
                b[8 * i + h + j] = (a - bb + cc - d) / 2;
                b[8 * (h + i) + j] = (a + bb - cc - d) / 2;
                b[8 * (h + i) + h + j] = (a - bb - cc + d) / 2;
            }
    }
    for (int i = 0; i < 64; ++i) out[i] = b[i];
}

TEST(BlockTransform8x8, ForwardMatchesTheNaiveTransform) {
    std::mt19937 gen(5);
    std::uniform_int_distribution<int> u(-4096, 4095);
    for (int rep = 0; rep < 200; ++rep) {
        int in[64];
        int16_t s[64];
        int32_t w[64];
        for (int i = 0; i < 64; ++i) {
            // The first 100 blocks use 0..255 and the rest use signed 13-bit values.
            in[i] = rep < 100 ? u(gen) & 255 : u(gen);
            s[i] = (int16_t)in[i];
            w[i] = in[i];
        }
        long long ref[64];
        NaiveForward(in, ref);
        ForwardTransformBlockShort(s);
        ForwardTransformBlockInt(w);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(s[i], ref[i]) << rep << " " << i;
            ASSERT_EQ(w[i], ref[i]);
        }
    }
    // Extremes of the 16-bit range: a block of 4095 gives 32760 at the origin.
    int16_t hi[64];
    for (int16_t& v : hi) v = 4095;
    ForwardTransformBlockShort(hi);
    // A constant block doubles at each level (4v / 2), so 4095 becomes 8 x 4095 = 32760, just
    // inside int16.
    EXPECT_EQ(hi[0], 32760);
    for (int i = 1; i < 64; ++i) EXPECT_EQ(hi[i], 0);
}

TEST(BlockTransform8x8, RoundTripAndConstantBlocks) {
    std::mt19937 gen(9);
    for (int rep = 0; rep < 100; ++rep) {
        int16_t b[64], orig[64];
        int32_t bi[64];
        const bool negative = rep >= 50;
        for (int i = 0; i < 64; ++i) {
            orig[i] = (int16_t)((int)(gen() % 256) - (negative ? 128 : 0));
            b[i] = orig[i];
            bi[i] = orig[i];
        }
        ForwardTransformBlockShort(b);
        // The inverses run coarsest level first, each undoing one forward level.
        InverseLevel3BlockShort(b);
        InverseLevel2BlockShort(b);
        InverseLevel1BlockShort(b);
        ForwardTransformBlockInt(bi);
        InverseLevel3BlocksInt(bi, 1, 1);
        InverseLevel2BlocksInt(bi, 1, 1);
        InverseLevel1BlocksInt(bi, 1, 1);
        for (int i = 0; i < 64; ++i) {
            const int d = b[i] - orig[i];
            EXPECT_GE(d, -1);
            // Negative inputs can come back up to 3 higher, since truncation toward zero rounds
            // them the other way.
            EXPECT_LE(d, negative ? 3 : 1);
            EXPECT_EQ(bi[i], b[i]);
        }
    }
    for (int v : {0, 7, 255, -1, -3}) {
        int16_t b[64];
        for (int16_t& x : b) x = (int16_t)v;
        ForwardTransformBlockShort(b);
        EXPECT_EQ(b[0], 8 * v);
        for (int i = 1; i < 64; ++i) EXPECT_EQ(b[i], 0);
        InverseLevel3BlockShort(b);
        InverseLevel2BlockShort(b);
        InverseLevel1BlockShort(b);
        // The expected values come from the rounding: -1 returns as 0 and -3 returns as -2.
        const int back = v >= 0 ? v : (v == -1 ? 0 : -2);
        for (int i = 0; i < 64; ++i) EXPECT_EQ(b[i], back) << v;
    }
    // Level by level from a single low coefficient of 8.
    int16_t b[64] = {8};
    InverseLevel3BlockShort(b);
    // The inverse of level 3 spreads the 8 over the top-left 2x2 (indices 0, 1, 8, 9) and halves
    // it to 4.
    EXPECT_EQ(b[0], 4);
    EXPECT_EQ(b[9], 4);
    InverseLevel2BlockShort(b);
    // Index 27 is row 3, column 3, the far corner of the 4x4 area the value has now spread over.
    EXPECT_EQ(b[27], 2);
    InverseLevel1BlockShort(b);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(b[i], 1);
}

TEST(BlockTransform8x8, ShrinkInverse) {
    std::mt19937 gen(3);
    int16_t src[64], copy[64], out[64];
    for (int i = 0; i < 64; ++i) src[i] = (int16_t)((int)(gen() % 401) - 200);
    memcpy(copy, src, sizeof(src));
    // Threshold 0 leaves the details unchanged, so the output is the plain sum and difference of
    // each group.
    ShrinkInverseLevel1Block(src, out, 0);
    // The source block must be left as it was.
    EXPECT_EQ(memcmp(src, copy, sizeof(src)), 0);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const int L = src[8 * i + j], h1 = src[8 * i + 4 + j], h2 = src[8 * (4 + i) + j],
                      h3 = src[8 * (4 + i) + 4 + j];
            // Unlike the forward transform, this step does not halve. Output row 2i starts at 16i
            // and row 2i + 1 at 16i + 8.
            EXPECT_EQ(out[16 * i + 2 * j], L + h1 + h2 + h3);
            EXPECT_EQ(out[16 * i + 2 * j + 1], L - h1 + h2 - h3);
            EXPECT_EQ(out[16 * i + 8 + 2 * j], L + h1 - h2 - h3);
            EXPECT_EQ(out[16 * i + 9 + 2 * j], L - h1 - h2 + h3);
        }
    // Every detail shrunk to 0: the four pixels of a group take the low value (which is already
    // at twice the pixel scale).
    ShrinkInverseLevel1Block(src, out, 1000);
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            for (int k : {0, 1, 8, 9}) EXPECT_EQ(out[16 * i + 2 * j + k], src[8 * i + j]);
    // Soft threshold: 10 with T = 3 becomes 7, -10 becomes -7, 2 becomes 0.
    int16_t one[64] = {0};
    // Index 4 is the first detail of group (0, 0), so out[0] = 0 + 7 and out[1] = 0 - 7.
    one[4] = 10;
    ShrinkInverseLevel1Block(one, out, 3);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], -7);
    one[4] = 2;
    ShrinkInverseLevel1Block(one, out, 3);
    EXPECT_EQ(out[0], 0);
}

class BlockImageTransform : public ::testing::Test {
protected:
    // One 16 MiB pool serves every test in the suite and is released after the last one.
    static void SetUpTestSuite() { MemPool::Init(16u << 20); }
    static void TearDownTestSuite() { MemPool::Release(); }
};

TEST_F(BlockImageTransform, ImageDriverPadsAndLaysOutBlocks) {
    CMultiChannelImage src;
    // 13 x 11 is not a multiple of 8, so the output is padded up to 16 x 16.
    ASSERT_TRUE(src.Allocate(13, 11, 2));
    for (int i = 0; i < 13 * 11 * 2; ++i) src.m_pData[i] = (short)((i * 37) % 251);
    src.m_nMaxValue = 250;
    src.m_nMinValue = 3;
    // The coefficients must not depend on the thread team size or on n.
    for (int team : {1, 4}) {
        for (int n : {0, -1, 5, 2}) {
            CMultiChannelImage dst;
            const int old = omp_get_max_threads();
            omp_set_num_threads(team);
            ASSERT_TRUE(ForwardBlockTransform8x8(&src, &dst, n));
            omp_set_num_threads(old);
            EXPECT_EQ(dst.m_nWidth, 16);
            EXPECT_EQ(dst.m_nHeight, 16);
            EXPECT_EQ(dst.m_nDim, 2);
            EXPECT_EQ(dst.m_nBitDepth, 8);
            EXPECT_EQ(dst.m_nMaxValue, 250);
            EXPECT_EQ(dst.m_nMinValue, 3);
            // Every block against the naive transform of the padded pixels.
            for (int by = 0; by < 2; ++by)
                for (int bx = 0; bx < 2; ++bx)
                    for (int ch = 0; ch < 2; ++ch) {
                        int in[64];
                        for (int i = 0; i < 8; ++i)
                            for (int j = 0; j < 8; ++j) {
                                // Padding repeats the last row (10) and the last column (12) of
                                // the source.
                                const int y = std::min(8 * by + i, 10), x = std::min(8 * bx + j, 12);
                                in[8 * i + j] = src.m_pData[(y * 13 + x) * 2 + ch];
                            }
                        long long ref[64];
                        NaiveForward(in, ref);
                        // The blocks lie in raster order of the block grid, with each block's
                        // channels next to each other, 64 coefficients each.
                        const short* blk = dst.m_pData + ((by * 2 + bx) * 2 + ch) * 64;
                        for (int k = 0; k < 64; ++k) ASSERT_EQ(blk[k], ref[k]) << bx << by << ch << " " << k;
                    }
        }
    }
    CMultiChannelImage one;
    ASSERT_TRUE(ForwardBlockTransform8x8(&src, &one, 1));
    // With n = 1 the result has one channel, while 0, -1, 5 and 2 kept both.
    EXPECT_EQ(one.m_nDim, 1);
    // The 32-bit twin gives the same coefficients, and its inverse steps give the pixels back
    // within the rounding of the transform.
    CMultiChannelHDRImage s32, d32, back;
    ASSERT_TRUE(s32.Allocate(13, 11, 2));
    for (int i = 0; i < 13 * 11 * 2; ++i) s32.m_pData[i] = src.m_pData[i];
    ASSERT_TRUE(ForwardBlockTransform8x8Int(&s32, &d32, 0));
    CMultiChannelImage d16;
    ASSERT_TRUE(ForwardBlockTransform8x8(&src, &d16, 0));
    for (int i = 0; i < 16 * 16 * 2; ++i) ASSERT_EQ(d32.m_pData[i], d16.m_pData[i]);
    ASSERT_TRUE(back.Allocate(13, 11, 2));
    InverseBlockLevel3Int(&d32);
    InverseBlockLevel2Int(&d32);
    // Level 1 writes into the 13 x 11 image, leaving out the padding.
    ASSERT_TRUE(InverseBlockLevel1Int(&d32, &back));
    for (int i = 0; i < 13 * 11 * 2; ++i) {
        // All inputs are 0..250, so the round trip stays within 1.
        EXPECT_GE(back.m_pData[i] - s32.m_pData[i], -1);
        EXPECT_LE(back.m_pData[i] - s32.m_pData[i], 1);
    }
    CMultiChannelHDRImage wrong;
    ASSERT_TRUE(wrong.Allocate(13, 11, 1));
    // An image with a different channel count is refused.
    EXPECT_FALSE(InverseBlockLevel1Int(&d32, &wrong));
}

TEST_F(BlockImageTransform, RowCopies) {
    int16_t row[30];
    for (int i = 0; i < 30; ++i) row[i] = (int16_t)(i + 1);
    std::vector<int16_t> blocks(2 * 2 * 64, 0);
    // Writing at offset 24 puts the row in row 3 of each block.
    GatherRowToBlocksShort(row, blocks.data() + 8 * 3, 10, 3, 2);  // pixels 3 samples apart, 2 channels
    // Pixel 9 of channel 1 is block 1, channel 1, position 1; positions 10 .. 15 repeat pixel 9.
    EXPECT_EQ(blocks[(1 * 2 + 1) * 64 + 24 + 1], row[9 * 3 + 1]);
    EXPECT_EQ(blocks[(1 * 2 + 0) * 64 + 24 + 7], row[9 * 3]);
    int16_t outRow[30] = {0};
    // The third sample of each output pixel is never written, so it stays 0.
    ScatterBlocksToRowShort(blocks.data() + 24, outRow, 10, 2, 3);
    for (int x = 0; x < 10; ++x) {
        EXPECT_EQ(outRow[3 * x], row[3 * x]);
        EXPECT_EQ(outRow[3 * x + 1], row[3 * x + 1]);
        EXPECT_EQ(outRow[3 * x + 2], 0);
    }
    // Runs with no rows change nothing.
    std::vector<int16_t> keep(blocks);
    ForwardTransformBlocksShort(blocks.data(), 0, 4);
    InverseLevel1BlocksShort(blocks.data(), 2, -1);
    EXPECT_EQ(keep, blocks);
}

}  // namespace
