// The one-dimensional passes of the cubic shift and of the 2x/4x enlargement called on their own:
// each against a naive form of its rule (taps, edge handling and the per-type normalisation).
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fuse/resample/ImageShift.h"
#include "fuse/resample/UpSample.h"

namespace {

// Checks the row kernels of the cubic shift and of the 2x and 4x enlargement against naive 64-bit
// forms of their rules. Mirror reflects without repeating the edge sample, so -1 maps to 1 and n
// maps to n - 2. Sum4 applies four Q12 taps. The Horiz and Vert helpers give each pass's
// normalisation: clamp and shift for bytes, truncating division for wider types in the row pass,
// and rounding in the column pass. Random data, sentinel bytes past the end, and hand-built cases
// check the taps, edge rows, and the rounding of negative values.
int Mirror(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); }

// Works in 64 bits so that products of Q12 weights with 32-bit samples cannot overflow the
// reference.
int64_t Sum4(const CubicWeightsQ12& w, int64_t a, int64_t b, int64_t c, int64_t d) {
    return w.w[0] * a + w.w[1] * b + w.w[2] * c + w.w[3] * d;
}

// Horizontal-pass normalisation: bytes clamp and shift, wider types divide toward zero.
int HorizByte(int64_t s) { return s < 0 ? 0 : (s >= 1048576 ? 255 : (int)(s >> 12)); }
// C++ division truncates toward zero, so -4097 / 4096 gives -1 where a shift would give -2.
int64_t HorizInt(int64_t s) { return s / 4096; }
// Vertical-pass normalisation: rounded.
int16_t VertShort(int64_t s) { return (int16_t)(uint16_t)(uint64_t)((s + 2048) / 4096); }
// Adds half of 4096 before a truncating division: 2048 rounds to 1, and -2049 becomes -1 before
// dividing and so gives 0.
int64_t VertInt(int64_t s) { return (s + 2048) / 4096; }

// Five weight sets come from MakeCubicWeights and two are written out by hand.
std::vector<CubicWeightsQ12> WeightSets() {
    std::vector<CubicWeightsQ12> v;
    for (float t : {0.0f, 0.25f, 0.5f, 0.8f, 1.0f}) v.push_back(MakeCubicWeights(t));
    // These taps sum to 4096, but their negative ends reach further than the computed sets do.
    v.push_back(CubicWeightsQ12{{-300, 3000, 1700, -304}});
    v.push_back(CubicWeightsQ12{{-1000, 2500, 3000, -400}});  // overshoots: the clamps and wraps matter
    return v;
}

}  // namespace

// Byte inputs test the clamping; 32-bit inputs test the truncation of negative sums.
TEST(CubicRowPasses, InterpolateRowsFollowsTheMirroredTapsAndTypeRules) {
    std::mt19937 rng(61);
    for (const CubicWeightsQ12& w : WeightSets()) {
        for (int rows : {3, 4, 9}) {
            // Keeps every tap inside one reflection: for rows = 4, base runs from -3 to 0, so the
            // first tap of row 0 is no lower than -3 (mirrored to 3) and the last tap of row 3 is
            // no higher than 6 (mirrored to 0).
            for (int base = -(rows - 1); base <= rows - 4; ++base) {  // the first tap of a valid offset
                // Columns are independent, so five are enough to see that each sample uses its own
                // column.
                const int len = 5;
                std::vector<uint8_t> b8((size_t)rows * len), o8(b8.size());
                std::vector<int32_t> b32(b8.size()), o32(b8.size());
                for (size_t i = 0; i < b8.size(); ++i) {
                    b8[i] = (uint8_t)rng();
                    // The largest weight magnitude sum is 1000 + 2500 + 3000 + 400 = 6900, and
                    // 6900 * 300000 = 2.07e9 is still below 2^31.
                    b32[i] = (int32_t)(rng() % 600001) - 300000;  // sums stay within 32 bits
                }
                // Output row r blends source rows base + r to base + r + 3, each mirrored into
                // range.
                CubicInterpolateRowsByte(b8.data(), o8.data(), base, w, len, rows);
                CubicInterpolateRowsInt(b32.data(), o32.data(), base, w, len, rows);
                for (int r = 0; r < rows; ++r)
                    for (int e = 0; e < len; ++e) {
                        const int t[4] = {Mirror(base + r, rows), Mirror(base + r + 1, rows), Mirror(base + r + 2, rows),
                                          Mirror(base + r + 3, rows)};
                        auto at8 = [&](int k) { return (int64_t)b8[(size_t)t[k] * len + e]; };
                        auto at32 = [&](int k) { return (int64_t)b32[(size_t)t[k] * len + e]; };
                        ASSERT_EQ(o8[(size_t)r * len + e], HorizByte(Sum4(w, at8(0), at8(1), at8(2), at8(3))))
                            << "base " << base << " rows " << rows << " r " << r;
                        ASSERT_EQ(o32[(size_t)r * len + e], HorizInt(Sum4(w, at32(0), at32(1), at32(2), at32(3))))
                            << "base " << base << " rows " << rows << " r " << r;
                    }
            }
        }
    }
    // A constant comes back unchanged at a zero fraction and at any fraction.
    const std::vector<uint8_t> flat(12, 173);
    std::vector<uint8_t> out(12);
    // Four rows of three samples with base -1: a constant must come back exactly, because the
    // weights sum to 4096.
    CubicInterpolateRowsByte(flat.data(), out.data(), -1, MakeCubicWeights(0.37f), 3, 4);
    for (uint8_t v : out) EXPECT_EQ(v, 173);
    // Truncation toward zero of negative 32-bit sums: -4097 / 4096 is -1, not -2.
    const int32_t neg[3] = {-4097, -4097, -4097};
    int32_t o[3];
    // Tap weight 1 at index 1 reads row 0 alone for output row 0, leaving the sum at exactly
    // -4097.
    CubicInterpolateRowsInt(neg, o, -1, CubicWeightsQ12{{0, 1, 0, 0}}, 1, 3);
    EXPECT_EQ(o[0], -1);
}

TEST(CubicRowPasses, BlendRowsOfFourGivenBlocks) {
    std::mt19937 rng(62);
    const int W = 7, H = 3, n = W * H;
    for (const CubicWeightsQ12& w : WeightSets()) {
        // The same four random blocks of W * H samples feed each position of the row set.
        std::vector<int16_t> s16[4];
        std::vector<int32_t> s32[4];
        for (int k = 0; k < 4; ++k) {
            for (int i = 0; i < n; ++i) {
                // Spans the full 16-bit range, so the short path's wrap after rounding is
                // exercised.
                s16[k].push_back((int16_t)(uint16_t)rng());
                s32[k].push_back((int32_t)(rng() % 600001) - 300000);
            }
        }
        const CubicRowSet r16{{s16[0].data(), s16[1].data(), s16[2].data(), s16[3].data()}};
        const CubicRowSet r32{{s32[0].data(), s32[1].data(), s32[2].data(), s32[3].data()}};
        // The extra element is a sentinel: the blend must write exactly W * H samples.
        std::vector<int16_t> o16(n + 1, 0x1234);
        std::vector<int32_t> o32(n + 1, 0x1234);
        CubicBlendRowsShort(r16, o16.data(), w, W, H);
        CubicBlendRowsInt(r32, o32.data(), w, W, H);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(o16[i], VertShort(Sum4(w, s16[0][i], s16[1][i], s16[2][i], s16[3][i]))) << i;
            ASSERT_EQ(o32[i], VertInt(Sum4(w, s32[0][i], s32[1][i], s32[2][i], s32[3][i]))) << i;
        }
        EXPECT_EQ(o16[n], 0x1234);
        EXPECT_EQ(o32[n], 0x1234);
    }
    // Rounding halves: 2048 / 4096 rounds to 1, -2049 / 4096 to 0 (toward zero after the offset).
    const int16_t a[1] = {1}, z[1] = {0};
    const int32_t m[1] = {-2049}, zi[1] = {0};
    int16_t o;
    int32_t oi;
    // (1 * 2048 + 2048) / 4096 = 1, while 2047 gives 4095 / 4096 = 0.
    CubicBlendRowsShort(CubicRowSet{{a, z, z, z}}, &o, CubicWeightsQ12{{2048, 0, 0, 0}}, 1, 1);
    EXPECT_EQ(o, 1);
    CubicBlendRowsShort(CubicRowSet{{a, z, z, z}}, &o, CubicWeightsQ12{{2047, 0, 0, 0}}, 1, 1);
    EXPECT_EQ(o, 0);
    // (-2049 + 2048) / 4096 = 0, since the division truncates toward zero.
    CubicBlendRowsInt(CubicRowSet{{m, zi, zi, zi}}, &oi, CubicWeightsQ12{{1, 0, 0, 0}}, 1, 1);
    EXPECT_EQ(oi, 0);
    CubicBlendRowsInt(CubicRowSet{{m, zi, zi, zi}}, &oi, CubicWeightsQ12{{3, 0, 0, 0}}, 1, 1);
    EXPECT_EQ(oi, -1);  // (-6147 + 2048) / 4096
}

TEST(UpSampleRowPasses, WideRowsAndLineCombinersFollowTheRule) {
    std::mt19937 rng(63);
    // Rows: 3 cur + prev and 3 cur + next, over 4, toward zero; edge rows repeat themselves.
    for (int rows : {1, 2, 5}) {
        const int len = 6;
        // Each source row yields two output rows, the upper leaning toward the previous row and
        // the lower toward the next.
        std::vector<int16_t> s16((size_t)rows * len), o16((size_t)2 * rows * len);
        std::vector<int32_t> s32(s16.size()), o32(o16.size());
        for (size_t i = 0; i < s16.size(); ++i) {
            s16[i] = (int16_t)(uint16_t)rng();
            // Samples within 5e8 keep 3 * cur + neighbour within 2e9, inside int32.
            s32[i] = (int32_t)(rng() % 1000000001u) - 500000000;
        }
        UpSample2xRows16(s16.data(), o16.data(), len, rows);
        UpSample2xRows32(s32.data(), o32.data(), len, rows);
        for (int k = 0; k < rows; ++k) {
            // Edge rows use themselves as the missing neighbour.
            const int p = k > 0 ? k - 1 : 0, nx = k < rows - 1 ? k + 1 : rows - 1;
            for (int j = 0; j < len; ++j) {
                auto v16 = [&](int r) { return (int64_t)s16[(size_t)r * len + j]; };
                auto v32 = [&](int r) { return (int64_t)s32[(size_t)r * len + j]; };
                ASSERT_EQ(o16[(size_t)2 * k * len + j], (3 * v16(k) + v16(p)) / 4) << rows << " " << k;
                ASSERT_EQ(o16[(size_t)(2 * k + 1) * len + j], (3 * v16(k) + v16(nx)) / 4) << rows << " " << k;
                ASSERT_EQ(o32[(size_t)2 * k * len + j], (3 * v32(k) + v32(p)) / 4) << rows << " " << k;
                ASSERT_EQ(o32[(size_t)(2 * k + 1) * len + j], (3 * v32(k) + v32(nx)) / 4) << rows << " " << k;
            }
        }
    }
    // -5 / 4 is -1: a row of -5 between rows of -5 and 0.
    const int16_t col[2] = {-5, -5};
    int16_t out[4];
    UpSample2xRows16(col, out, 1, 2);
    // (3 * -5 + -5) / 4 = -20 / 4 = -5 exactly.
    EXPECT_EQ(out[0], -5);
    const int16_t two[2] = {-5, 0};
    UpSample2xRows16(two, out, 1, 2);
    EXPECT_EQ(out[1], (3 * -5 + 0) / 4);  // -3 toward zero, not -4
    EXPECT_EQ(out[1], -3);

    // Line combiners over channels x pixels samples.
    const int C = 3, P = 11, n = C * P;
    std::vector<uint8_t> p8(n), c8(n), n8(n);
    std::vector<int16_t> p16(n), c16(n), n16(n);
    std::vector<int32_t> p32(n), c32(n), n32(n);
    for (int i = 0; i < n; ++i) {
        p8[i] = (uint8_t)rng(), c8[i] = (uint8_t)rng(), n8[i] = (uint8_t)rng();
        p16[i] = (int16_t)(uint16_t)rng(), c16[i] = (int16_t)(uint16_t)rng(), n16[i] = (int16_t)(uint16_t)rng();
        p32[i] = (int32_t)(rng() % 1000000001u) - 500000000;
        c32[i] = (int32_t)(rng() % 1000000001u) - 500000000;
        n32[i] = (int32_t)(rng() % 1000000001u) - 500000000;
    }
    const UpSampleLineSet<uint8_t> l8{p8.data(), c8.data(), n8.data()};
    const UpSampleLineSet<int16_t> l16{p16.data(), c16.data(), n16.data()};
    const UpSampleLineSet<int32_t> l32{p32.data(), c32.data(), n32.data()};
    // The 2x outputs carry a sentinel 9 at index n to catch writes past the end; the 4x outputs
    // have none.
    std::vector<uint8_t> u8(n + 1, 9), d8(n + 1, 9), q0(n), q1(n), q2(n), q3(n);
    std::vector<int16_t> u16(n + 1, 9), d16(n + 1, 9);
    std::vector<int32_t> u32(n + 1, 9), d32(n + 1, 9);
    // For each line the 2x combiner writes an upper row toward prev and a lower row toward next.
    UpSample2xCombineLines8(&l8, u8.data(), d8.data(), C, P);
    UpSample2xCombineLines16(&l16, u16.data(), d16.data(), C, P);
    UpSample2xCombineLines32(&l32, u32.data(), d32.data(), C, P);
    // The 4x combiner writes four rows weighted 5:3 and 7:1 toward prev, then 7:1 and 5:3 toward
    // next, over 8.
    UpSample4xCombineLines8(&l8, q0.data(), q1.data(), q2.data(), q3.data(), C, P);
    for (int i = 0; i < n; ++i) {
        // Bytes are never negative, so a right shift matches the division used for the wider
        // types.
        ASSERT_EQ(u8[i], (3 * c8[i] + p8[i]) >> 2);
        ASSERT_EQ(d8[i], (3 * c8[i] + n8[i]) >> 2);
        ASSERT_EQ(u16[i], (3 * c16[i] + p16[i]) / 4);
        ASSERT_EQ(d16[i], (3 * c16[i] + n16[i]) / 4);
        ASSERT_EQ(u32[i], (3 * (int64_t)c32[i] + p32[i]) / 4);
        ASSERT_EQ(d32[i], (3 * (int64_t)c32[i] + n32[i]) / 4);
        ASSERT_EQ(q0[i], (5 * c8[i] + 3 * p8[i]) >> 3);
        ASSERT_EQ(q1[i], (7 * c8[i] + p8[i]) >> 3);
        ASSERT_EQ(q2[i], (7 * c8[i] + n8[i]) >> 3);
        ASSERT_EQ(q3[i], (5 * c8[i] + 3 * n8[i]) >> 3);
    }
    // One sentinel per type is enough, because all the 2x combiners run over the same n.
    EXPECT_EQ(u8[n], 9);
    EXPECT_EQ(d16[n], 9);
    EXPECT_EQ(u32[n], 9);
    // Equal neighbours reproduce the line.
    const UpSampleLineSet<uint8_t> same{c8.data(), c8.data(), c8.data()};
    UpSample4xCombineLines8(&same, q0.data(), q1.data(), q2.data(), q3.data(), C, P);
    UpSample2xCombineLines8(&same, u8.data(), d8.data(), C, P);
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(q0[i], c8[i]);
        ASSERT_EQ(q3[i], c8[i]);
        ASSERT_EQ(u8[i], c8[i]);
    }
}
