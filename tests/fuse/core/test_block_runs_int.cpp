// 32-bit block transform runs and the row copies between pixel rows and block rows.
//
// The forward transform is checked against one level at a time written as an integer matrix
// product: with P the s x s matrix whose row r (r < s/2) sums the pair of columns 2r, 2r+1 and
// whose row s/2 + r takes their difference, P X P^T holds the four 2x2 butterflies of every group
// (low band top-left, left-minus-right top-right, top-minus-bottom bottom-left, diagonal
// bottom-right), each still to be halved with truncation toward zero.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cstdint>
#include <random>
#include <vector>

#include "fuse/core/BlockTransform8x8.h"

namespace blockrunsint {

typedef Eigen::Matrix<int64_t, Eigen::Dynamic, Eigen::Dynamic> MatI;

MatI PairMatrix(int s) {
    MatI P = MatI::Zero(s, s);
    for (int r = 0; r < s / 2; ++r) {
        P(r, 2 * r) = 1;
        P(r, 2 * r + 1) = 1;
        P(s / 2 + r, 2 * r) = 1;
        P(s / 2 + r, 2 * r + 1) = -1;
    }
    return P;
}

// Three levels of the block transform, level k on the top-left square of side 8 >> (k - 1).
void ForwardByMatrixProducts(const int64_t* in, int64_t* out) {
    MatI B(8, 8);
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) B(i, j) = in[8 * i + j];
    for (int s = 8; s >= 2; s /= 2) {
        const MatI P = PairMatrix(s);
        MatI Y = P * B.topLeftCorner(s, s) * P.transpose();
        for (int i = 0; i < s; ++i)
            for (int j = 0; j < s; ++j) Y(i, j) /= 2;  // C++ division truncates toward zero
        B.topLeftCorner(s, s) = Y;
    }
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) out[8 * i + j] = B(i, j);
}

TEST(BlockRunsInt, ForwardRunsMatchTheMatrixProductOnEveryBlock) {
    std::mt19937 gen(23);
    struct Case {
        int rows, perRow;
        int64_t lo, hi;  // sample range; the widest keeps every sum inside 32 bits
    };
    const Case cases[] = {{1, 1, 0, 255}, {2, 3, -4096, 4095}, {3, 2, -(1 << 24), (1 << 24) - 1},
                          {1, 4, -(1 << 26), (1 << 26) - 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.perRow));
        std::uniform_int_distribution<int64_t> u(c.lo, c.hi);
        const int nBlocks = c.rows * c.perRow;
        std::vector<int32_t> blocks((size_t)64 * nBlocks + 64, 0x5A5A5A5A);
        std::vector<int64_t> src((size_t)64 * nBlocks);
        for (size_t i = 0; i < src.size(); ++i) blocks[i] = (int32_t)(src[i] = u(gen));
        ForwardTransformBlocksInt(blocks.data(), c.rows, c.perRow);
        for (int b = 0; b < nBlocks; ++b) {
            int64_t ref[64];
            ForwardByMatrixProducts(&src[(size_t)64 * b], ref);
            for (int i = 0; i < 64; ++i) ASSERT_EQ(blocks[(size_t)64 * b + i], ref[i]) << "block " << b << " coef " << i;
        }
        // The block after the run is not touched.
        for (int i = 0; i < 64; ++i) ASSERT_EQ(blocks[(size_t)64 * nBlocks + i], 0x5A5A5A5A);
    }
    // Beyond the 16-bit range the 32-bit form keeps exact sums: a constant block v gives 8 v at
    // (0, 0) and 0 elsewhere, for v = 100000 (8 v = 800000) and for a negative constant.
    for (int32_t v : {100000, -250000}) {
        int32_t blk[64];
        for (int32_t& x : blk) x = v;
        ForwardTransformBlocksInt(blk, 1, 1);
        EXPECT_EQ(blk[0], 8 * v);
        for (int i = 1; i < 64; ++i) EXPECT_EQ(blk[i], 0) << i;
    }
    // Truncation toward zero: a block holding 1 at (0, 0) only gives 0 everywhere (1 / 2 = 0 at
    // the first level), while -3 at (0, 0) gives -1 in the four level-1 butterflies of its group.
    int32_t one[64] = {1}, neg[64] = {-3};
    ForwardTransformBlocksInt(one, 1, 1);
    ForwardTransformBlockInt(neg);  // the single-block form agrees (same run of one)
    for (int i = 0; i < 64; ++i) EXPECT_EQ(one[i], 0) << i;
    int64_t negIn[64] = {-3}, negRef[64];
    ForwardByMatrixProducts(negIn, negRef);
    for (int i = 0; i < 64; ++i) EXPECT_EQ(neg[i], negRef[i]) << i;
    EXPECT_EQ(negRef[4], -1);   // level-1 H1 of group (0, 0)
    EXPECT_EQ(negRef[32], -1);  // level-1 H2
    EXPECT_EQ(negRef[36], -1);  // level-1 H3
    // Runs of no rows or no blocks per row change nothing.
    std::vector<int32_t> keep(128, 7), same = keep;
    ForwardTransformBlocksInt(same.data(), 0, 2);
    ForwardTransformBlocksInt(same.data(), 2, 0);
    ForwardTransformBlocksInt(same.data(), -1, 2);
    EXPECT_EQ(same, keep);
}

TEST(BlockRunsInt, GatherAndScatterRoundTripWithPadding) {
    // Pixel x, channel ch <-> element (x / 8) * n * 64 + ch * 64 + x % 8 of the block row position;
    // gather repeats pixel w - 1 up to the next multiple of 8; scatter writes pixels 0 .. w - 1 only.
    struct Case {
        int w, n, srcStride;
    };
    const Case cases[] = {{8, 1, 1}, {1, 1, 1}, {13, 2, 2}, {13, 2, 3}, {20, 3, 4}, {16, 3, 3}};
    std::mt19937 gen(4);
    std::uniform_int_distribution<int32_t> u(INT32_MIN, INT32_MAX);
    for (const Case& c : cases) {
        SCOPED_TRACE("w " + std::to_string(c.w) + " n " + std::to_string(c.n) + " stride " +
                     std::to_string(c.srcStride));
        const int blocksAcross = (c.w + 7) / 8;
        std::vector<int32_t> row((size_t)c.w * c.srcStride);
        for (int32_t& v : row) v = u(gen);
        // In-block row 5 of the block row: position = start + 8 * 5.
        std::vector<int32_t> blockRow((size_t)blocksAcross * c.n * 64, 0x11111111);
        GatherRowToBlocksInt(row.data(), blockRow.data() + 40, c.w, c.srcStride, c.n);
        for (int bx = 0; bx < blocksAcross; ++bx)
            for (int ch = 0; ch < c.n; ++ch)
                for (int i = 0; i < 8; ++i)
                    for (int j = 0; j < 8; ++j) {
                        const int32_t got = blockRow[((size_t)bx * c.n + ch) * 64 + 8 * i + j];
                        if (i != 5) {
                            ASSERT_EQ(got, 0x11111111) << "in-block row " << i << " written";
                            continue;
                        }
                        const int x = std::min(8 * bx + j, c.w - 1);
                        ASSERT_EQ(got, row[(size_t)x * c.srcStride + ch]) << "bx " << bx << " ch " << ch << " j " << j;
                    }
        // Scatter back with pixel stride n: the first n samples of every source pixel return.
        std::vector<int32_t> back((size_t)c.w * c.n + 3, -77);
        ScatterBlocksToRowInt(blockRow.data() + 40, back.data(), c.w, c.n);
        for (int x = 0; x < c.w; ++x)
            for (int ch = 0; ch < c.n; ++ch)
                ASSERT_EQ(back[(size_t)x * c.n + ch], row[(size_t)x * c.srcStride + ch]) << "x " << x << " ch " << ch;
        for (int k = 0; k < 3; ++k) EXPECT_EQ(back[(size_t)c.w * c.n + k], -77) << "written past pixel w - 1";

        // Byte blocks: the same addressing, any destination pixel stride.
        std::vector<uint8_t> bytes(blockRow.size());
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (uint8_t)(blockRow[i] * 2654435761u >> 24);
        const int dstStride = c.n + 1;
        std::vector<uint8_t> out((size_t)c.w * dstStride + 2, 0xEE);
        ScatterBlocksToRowByte(bytes.data() + 40, out.data(), c.w, c.n, dstStride);
        for (int x = 0; x < c.w; ++x) {
            for (int ch = 0; ch < c.n; ++ch)
                ASSERT_EQ(out[(size_t)x * dstStride + ch], bytes[40 + ((size_t)(x / 8) * c.n + ch) * 64 + x % 8])
                    << "x " << x << " ch " << ch;
            ASSERT_EQ(out[(size_t)x * dstStride + c.n], 0xEE) << "gap sample of pixel " << x << " written";
        }
        EXPECT_EQ(out[(size_t)c.w * dstStride], 0xEE);
    }
    // Nothing is gathered or scattered for w = 0.
    int32_t src[4] = {1, 2, 3, 4}, pos[64];
    for (int32_t& v : pos) v = 9;
    GatherRowToBlocksInt(src, pos, 0, 1, 1);
    ScatterBlocksToRowInt(pos, src, 0, 1);
    for (int32_t v : pos) EXPECT_EQ(v, 9);
    EXPECT_EQ(src[0], 1);
}

TEST(BlockRunsInt, RunThenInverseLevelsReturnSamplesWhoseHalvingsAreExact) {
    // Non-negative multiples of 8: level 1 sums four multiples of 8, level 2 four multiples of 4,
    // level 3 four multiples of 2, so no halving truncates and the inverse runs (whose +1 is
    // dropped again by their halving) give every sample back.
    std::mt19937 gen(8);
    std::uniform_int_distribution<int32_t> u(0, 100000);
    std::vector<int32_t> blocks(64 * 6), orig;
    for (int32_t& v : blocks) v = 8 * u(gen);
    orig = blocks;
    ForwardTransformBlocksInt(blocks.data(), 2, 3);
    EXPECT_NE(blocks, orig);
    InverseLevel3BlocksInt(blocks.data(), 2, 3);
    InverseLevel2BlocksInt(blocks.data(), 2, 3);
    InverseLevel1BlocksInt(blocks.data(), 2, 3);
    EXPECT_EQ(blocks, orig);
    // A flat block of 16: 128 at (0, 0), and exactly 16 again after the inverse steps.
    std::vector<int32_t> flat(64, 16);
    ForwardTransformBlocksInt(flat.data(), 1, 1);
    EXPECT_EQ(flat[0], 128);
    InverseLevel3BlocksInt(flat.data(), 1, 1);
    InverseLevel2BlocksInt(flat.data(), 1, 1);
    InverseLevel1BlocksInt(flat.data(), 1, 1);
    for (int32_t v : flat) EXPECT_EQ(v, 16);
}

}  // namespace blockrunsint
