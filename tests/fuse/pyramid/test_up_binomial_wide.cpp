// Binomial EXPAND of 16- and 32-bit planes and its row and column steps:
// whole planes against a two-stage reference, small tables computed by hand, the
// position-dependent rounding of the pre-pass and of the 16-bit row pass, and
// the carry entries each kernel may touch.
#include <gtest/gtest.h>

#include "PyramidTestUtil.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"

using namespace pyrtest;
using namespace xlqpyrup;

namespace {

// Two-stage reference: wide rows from the row formulas (division by 4 as a
// floor for the unsigned plane, toward zero otherwise), then the column
// formulas with clamped rows; with dither one carry per channel in raster
// order.
template <typename T>
std::vector<int64_t> BinomialRef(const std::vector<T>& s, int w, int h, int dim, bool dither, bool floorDiv) {
    // For the signed plane this is plain C++ division, which truncates toward zero, so div(-9, 4)
    // gives -2 where a floor would give -3.
    auto div = [&](int64_t v, int64_t d) { return floorDiv ? FloorDiv(v, d) : v / d; };
    // The remainder is derived from div, so t == 4 * div(t, 4) + mod(t, 4) always holds; with
    // truncation a negative t leaves a carry between -3 and 0, e.g. t = -5 gives quotient -1 and
    // carry -1.
    auto mod = [&](int64_t v, int64_t d) { return v - d * div(v, d); };
    // Each wide row has 2 * w * dim samples at twice the source scale: an even slot holds (p + 6m
    // + n) / 4 and an odd slot holds the plain pair sum m + n.
    std::vector<std::vector<int64_t>> W(h, std::vector<int64_t>(size_t(2) * w * dim));
    for (int r = 0; r < h; ++r)
        for (int k = 0; k < w; ++k)
            for (int c = 0; c < dim; ++c) {
                // Clamping repeats the edge pixels, so at width 1 p, m and n are all the same
                // sample and both slots become 2m.
                int64_t p = At(s, w, dim, Clamp(k - 1, 0, w - 1), r, c), m = At(s, w, dim, k, r, c),
                        n = At(s, w, dim, Clamp(k + 1, 0, w - 1), r, c);
                W[r][(2 * k) * dim + c] = div(p + 6 * m + n, 4);
                W[r][(2 * k + 1) * dim + c] = m + n;
            }
    // Output rows are twice as many as source rows and twice as long, giving 4 * w * h * dim
    // samples.
    std::vector<int64_t> o(size_t(4) * w * h * dim);
    // There is one carry per channel for the whole plane; it is not reset between rows, so
    // dithered values depend on raster order.
    std::vector<int64_t> carry(dim, 0);
    const int64_t M = int64_t(2) * w * dim;
    for (int Y = 0; Y < 2 * h; ++Y) {
        int r = Y / 2;
        // The rows above and below are clamped, so output rows 0 and 2h - 1 reuse the edge wide
        // row in place of a missing neighbour.
        const auto& A = W[Clamp(r - 1, 0, h - 1)];
        const auto& B = W[r];
        const auto& C = W[Clamp(r + 1, 0, h - 1)];
        for (int64_t k = 0; k < M; ++k) {
            // Wide rows interleave channels, so sample k belongs to channel k % dim.
            int c = int(k % dim);
            int64_t v;
            // The odd phase sums two rows of values at twice the scale, which is four times the
            // scale, hence one division by 4; the even phase [1 6 1] sum is sixteen times the
            // scale.
            if (Y & 1) {
                int64_t S = B[k] + C[k];
                if (!dither) {
                    v = div(S, 4);
                } else {
                    // The carry holds the remainder of this channel's previous division and is
                    // added before dividing, so dropped fractions are passed on rather than lost.
                    int64_t t = carry[c] + S;
                    carry[c] = mod(t, 4);
                    v = div(t, 4);
                }
            } else {
                int64_t S = A[k] + 6 * B[k] + C[k];
                if (!dither) {
                    v = div(S, 16);
                } else {
                    // The even phase first divides by 4 with no carry, then adds the carry and
                    // divides by 4 again; the first division loses its remainder for good.
                    int64_t t = carry[c] + div(S, 4);
                    carry[c] = mod(t, 4);
                    v = div(t, 4);
                }
            }
            o[size_t(Y) * M + k] = v;
        }
    }
    return o;
}

// The output buffer is int16_t even though the source is unsigned, and it is prefilled with 0x5A5A
// so that any sample the kernel fails to write breaks the comparison.
std::vector<int64_t> RunUShort(const std::vector<uint16_t>& s, int w, int h, int dim, bool d) {
    CGaussianPyramid2 k;
    std::vector<int16_t> o(size_t(4) * w * h * dim, 0x5A5A);
    EXPECT_TRUE(k.UpScaleUShortImage2(s.data(), o.data(), w, h, dim, d));
    return std::vector<int64_t>(o.begin(), o.end());
}

// Same as RunUShort for 32-bit planes; the 0x5A5A5A5A fill marks samples the kernel did not write.
std::vector<int64_t> RunInt(const std::vector<int32_t>& s, int w, int h, int dim, bool d) {
    CGaussianPyramid2 k;
    std::vector<int32_t> o(size_t(4) * w * h * dim, 0x5A5A5A5A);
    EXPECT_TRUE(k.UpScaleIntImage2(s.data(), o.data(), w, h, dim, d));
    return std::vector<int64_t>(o.begin(), o.end());
}

// This maps a reference value to what an int16_t output holds, e.g. 40000 becomes 40000 - 65536 =
// -25536.
std::vector<int64_t> Low16All(std::vector<int64_t> v) {
    for (auto& x : v) x = int16_t(uint16_t(x & 0xFFFF));
    return v;
}

using Rows = std::vector<std::vector<int64_t>>;

// Joins hand-written output rows into one raster-order vector for comparison with a whole plane.
std::vector<int64_t> Flat(const Rows& r) {
    std::vector<int64_t> f;
    for (auto& x : r) f.insert(f.end(), x.begin(), x.end());
    return f;
}

}  // namespace

// ---------------------------------------------------------------------------
// Whole planes.

TEST(UpWideBinomial, MatchesTwoStageReference) {
    // The seed is advanced for every plane, so each case gets different yet repeatable data.
    uint32_t seed = 11;
    // Width 1 makes both horizontal clamps land on the same pixel, and height 1 does the same for
    // the vertical clamps.
    for (int w : {1, 2, 3, 8, 13})
        for (int h : {1, 2, 3, 6})
            for (int dim : {1, 2, 3, 4, 7, 11, 12, 13})
                for (bool d : {false, true}) {
                    auto u = RandomPlane<uint16_t>(size_t(w) * h * dim, 0, 65535, seed++);
                    // The unsigned plane uses the floor reference and is compared through its low
                    // 16 bits, since the kernel stores int16_t.
                    ASSERT_EQ(RunUShort(u, w, h, dim, d), Low16All(BinomialRef(u, w, h, dim, d, true)))
                        << w << "x" << h << "x" << dim << " " << d;
                    auto i = RandomPlane<int32_t>(size_t(w) * h * dim, INT32_MIN, INT32_MAX, seed++);
                    // Signed planes span the full int32 range; the reference works in int64 and is
                    // compared with no narrowing.
                    ASSERT_EQ(RunInt(i, w, h, dim, d), BinomialRef(i, w, h, dim, d, false))
                        << w << "x" << h << "x" << dim << " " << d;
                }
}

TEST(UpWideBinomial, TwoByTwoAndSingleColumnImagesByHand) {
    // Wide rows are [1, 4, 7, 8] and [17, 20, 23, 24]; for Y = 0, 7 * 1 + 17 = 24 gives 24 / 16 =
    // 1, and for Y = 1, 1 + 17 = 18 gives 18 / 4 = 4.
    std::vector<uint16_t> u = {0, 4, 8, 12};
    EXPECT_EQ(RunUShort(u, 2, 2, 1, false), Flat({{1, 3, 4, 5}, {4, 6, 7, 8}, {7, 9, 10, 11}, {8, 10, 11, 12}}));
    // Dithered Y = 0: t = 0 + 24 / 4 = 6 gives 1 with carry 2, then t = 2 + 48 / 4 = 14 gives 3
    // with carry 2, then t = 2 + 18 = 20 gives 5.
    EXPECT_EQ(RunUShort(u, 2, 2, 1, true), Flat({{1, 3, 5, 5}, {4, 6, 8, 8}, {7, 9, 11, 11}, {8, 10, 12, 12}}));
    std::vector<int32_t> i = {-1, -2, -3, -4};
    // Wide rows are [-2, -3, -3, -4] and [-6, -7, -7, -8]; for Y = 0, 7 * -2 - 6 = -20 truncates
    // to -20 / 16 = -1.
    EXPECT_EQ(RunInt(i, 2, 2, 1, false),
              Flat({{-1, -1, -1, -2}, {-2, -2, -2, -3}, {-2, -3, -3, -3}, {-3, -3, -3, -4}}));
    // Dithered: t = -20 / 4 = -5 gives -1 with carry -1, then t = -1 + -28 / 4 = -8 gives -2, so
    // the signed carry can push values down.
    EXPECT_EQ(RunInt(i, 2, 2, 1, true),
              Flat({{-1, -2, -1, -3}, {-2, -2, -3, -3}, {-2, -4, -3, -4}, {-3, -3, -4, -4}}));
    // Width 1, column [5, 9], in both operations.
    std::vector<uint16_t> cu = {5, 9};
    std::vector<int32_t> ci = {5, 9};
    // Wide rows are [10, 10] and [18, 18], giving Y = 0: 88 / 16 = 5, Y = 1: 28 / 4 = 7, Y = 2:
    // 136 / 16 = 8 and Y = 3: 36 / 4 = 9.
    EXPECT_EQ(RunUShort(cu, 1, 2, 1, false), Flat({{5, 5}, {7, 7}, {8, 8}, {9, 9}}));
    // In row 0, 88 / 4 = 22 gives 5 with carry 2, and the next sample gives 2 + 22 = 24, which is
    // 6.
    EXPECT_EQ(RunUShort(cu, 1, 2, 1, true), Flat({{5, 6}, {7, 7}, {8, 9}, {9, 9}}));
    EXPECT_EQ(RunInt(ci, 1, 2, 1, false), Flat({{5, 5}, {7, 7}, {8, 8}, {9, 9}}));
    EXPECT_EQ(RunInt(ci, 1, 2, 1, true), Flat({{5, 6}, {7, 7}, {8, 9}, {9, 9}}));
}

TEST(UpWideBinomial, ConstantsNarrowingAndHeightOne) {
    for (bool d : {false, true}) {
        // A constant v gives wide values 2v, column sums 16v and 4v, and no remainders, so
        // dithering changes nothing.
        for (int64_t v : RunUShort(std::vector<uint16_t>(size_t(5) * 3 * 2, 321), 5, 3, 2, d)) ASSERT_EQ(v, 321);
        // The unsigned plane stores the low 16 bits: 40000 reads back as -25536.
        for (int64_t v : RunUShort(std::vector<uint16_t>(size_t(4) * 4, 40000), 4, 4, 1, d)) ASSERT_EQ(v, -25536);
        // 32-bit results keep all their bits.
        for (int64_t v : RunInt(std::vector<int32_t>(size_t(3) * 3, 100000), 3, 3, 1, d)) ASSERT_EQ(v, 100000);
        // Column sums reach about sixteen times this value, far outside int32, yet every output
        // must come back as the input value.
        for (int64_t v : RunInt(std::vector<int32_t>(size_t(3) * 2, -2147483647), 3, 2, 1, d))
            ASSERT_EQ(v, -2147483647);
    }
    // Height 1: the single row stands for its neighbours (S = 8 W0, then 2 W0).
    std::vector<int32_t> one = {7, -3, 12};
    // With height 1, the even output row is 8 W0 / 16 and the odd row is 2 W0 / 4, both truncating
    // to the same W0 / 2, so the two output rows match.
    auto o = RunInt(one, 3, 1, 1, false);
    auto ref = BinomialRef(one, 3, 1, 1, false, false);
    EXPECT_EQ(o, ref);
    EXPECT_EQ(std::vector<int64_t>(o.begin(), o.begin() + 6), std::vector<int64_t>(o.begin() + 6, o.end()));
}

// Running one channel alone must reproduce that channel of the interleaved result; with dither
// this also shows that the carries are kept per channel.
TEST(UpWideBinomial, ChannelsNeverMix) {
    const int w = 6, h = 3;
    for (int dim : {2, 12, 13}) {
        auto s = RandomPlane<uint16_t>(size_t(w) * h * dim, 0, 60000, 77 + dim);
        for (bool d : {false, true}) {
            auto all = RunUShort(s, w, h, dim, d);
            for (int c = 0; c < dim; ++c) {
                std::vector<uint16_t> one(size_t(w) * h);
                // Pulls channel c out of the interleaved plane into a one-channel plane.
                for (size_t i = 0; i < one.size(); ++i) one[i] = s[i * dim + c];
                auto o = RunUShort(one, w, h, 1, d);
                for (size_t i = 0; i < o.size(); ++i) ASSERT_EQ(all[i * dim + c], o[i]);
            }
        }
    }
}

TEST(UpWideBinomial, BadArgumentsAreRefused) {
    CGaussianPyramid2 k;
    std::vector<int32_t> o(16, 3);
    // Refused calls are expected to add one logged line each, going by the counts checked below.
    LogCapture log;
    EXPECT_FALSE(k.UpScaleIntImage2(nullptr, o.data(), 2, 2, 1, false));
    EXPECT_FALSE(k.UpScaleUShortImage2(nullptr, nullptr, -1, 2, 1, false));
    EXPECT_EQ(log.Count(), 2u);
    // A width or channel count of 0 writes nothing and succeeds; a height of 0 under a row of
    // samples has no row 0 to read and is refused.
    const std::vector<uint16_t> s(16, 5);
    const std::vector<int32_t> si(16, 5);
    std::vector<int16_t> o16(16, 3);
    // Each entry is width, height and channel count; every case has a zero width or zero channel
    // count, including width 0 over one row of three channels.
    const int zero[][3] = {{0, 2, 1}, {2, 2, 0}, {0, 0, 0}, {0, 1, 3}};
    for (const auto& z : zero)
        for (bool d : {false, true}) {
            EXPECT_TRUE(k.UpScaleUShortImage2(s.data(), o16.data(), z[0], z[1], z[2], d)) << z[0] << "x" << z[2];
            EXPECT_TRUE(k.UpScaleIntImage2(si.data(), o.data(), z[0], z[1], z[2], d)) << z[0] << "x" << z[2];
        }
    EXPECT_EQ(log.Count(), 2u);
    // Height 0 with width 2 is refused even though no output would be written.
    EXPECT_FALSE(k.UpScaleIntImage2(si.data(), o.data(), 2, 0, 1, false));
    EXPECT_FALSE(k.UpScaleUShortImage2(s.data(), o16.data(), 0, -1, 1, false));
    EXPECT_EQ(log.Count(), 4u);
    // Neither the refused calls nor the zero-sized ones may touch either output buffer.
    for (int32_t v : o) ASSERT_EQ(v, 3);
    for (int16_t v : o16) ASSERT_EQ(v, 3);
}

// ---------------------------------------------------------------------------
// Row passes and column steps as separate kernels.

TEST(UpWideBinomialSteps, RowPassesAndOutputRowsComposeToTheWholePlane) {
    const int w = 5, h = 4, dim = 3;
    auto s = RandomPlane<int16_t>(size_t(w) * h * dim, -32768, 32767, 21);
    const int64_t m = int64_t(2) * w * dim;
    std::vector<std::vector<int32_t>> W(h, std::vector<int32_t>(m));
    // Builds the wide rows at twice the scale from each int16_t source row.
    for (int r = 0; r < h; ++r) UpScaleShortRowToInt(s.data() + r * w * dim, W[r].data(), w, dim);
    for (bool d : {false, true}) {
        std::vector<int32_t> carry(dim, 0);
        std::vector<int64_t> got;
        for (int Y = 0; Y < 2 * h; ++Y) {
            int r = Y / 2;
            // Clamps the rows exactly as the reference does, so the kernel's output must match it.
            const int32_t* rows[3] = {W[Clamp(r - 1, 0, h - 1)].data(), W[r].data(), W[Clamp(r + 1, 0, h - 1)].data()};
            if (Y & 1) rows[0] = nullptr;  // the odd phase does not read it
            std::vector<int16_t> out(m);
            // The same carry array goes through every output row, matching the reference's
            // raster-order chain.
            UpScaleShortOutputRow(rows, out.data(), Y & 1, w, dim, d, carry.data());
            got.insert(got.end(), out.begin(), out.end());
        }
        // The reference uses truncating division here, and its values are cut to 16 bits as the
        // kernel's int16_t output is.
        EXPECT_EQ(got, Low16All(BinomialRef(s, w, h, dim, d, false))) << d;
    }
    // 64-bit steps: the even row kernel equals the even phase of the output row.
    auto si = RandomPlane<int32_t>(size_t(w) * 3 * dim, INT32_MIN, INT32_MAX, 22);
    std::vector<std::vector<int64_t>> W64(3, std::vector<int64_t>(m));
    for (int r = 0; r < 3; ++r) UpScaleIntRowToInt64(si.data() + r * w * dim, W64[r].data(), w, dim);
    const int64_t* rows64[3] = {W64[0].data(), W64[1].data(), W64[2].data()};
    // Both carries start at 1, so this also checks that both kernels update the carry alike.
    std::vector<int32_t> a(m), b(m), ca(dim, 1), cb(dim, 1);
    UpScaleIntOutputRow(rows64, a.data(), 0, w, dim, true, ca.data());
    UpScaleIntEvenRow(rows64, b.data(), w, dim, true, cb.data());
    EXPECT_EQ(a, b);
    EXPECT_EQ(ca, cb);
    // UShort row pass: width 1 gives 2 x[0] twice.
    uint16_t x1[2] = {1000, 65535};
    int32_t wide[4];
    // At width 1 both slots are 2 * x[0]; 2 * 65535 = 131070 does not fit in 16 bits, hence the
    // int32 output.
    UpScaleUShortRowToInt(x1, wide, 1, 2);
    EXPECT_EQ(wide[0], 2000);
    EXPECT_EQ(wide[1], 131070);
    EXPECT_EQ(wide[2], 2000);
    EXPECT_EQ(wide[3], 131070);
}

TEST(UpWideBinomialSteps, FloorColumnStep) {
    std::vector<int32_t> m1(2, -1);
    const int32_t* rows[3] = {m1.data(), m1.data(), m1.data()};
    int16_t out[2];
    // All rows are -1, so S = -8 floors to -8 / 16 = -1, while the truncating kernel below gives
    // 0.
    UpScaleShortOutputRowFloor(rows, out, 0, 1, 1, false, nullptr);
    EXPECT_EQ(out[0], -1);
    int16_t outz[2];
    UpScaleShortOutputRow(rows, outz, 0, 1, 1, false, nullptr);
    EXPECT_EQ(outz[0], 0);
    int32_t carry = 0;
    // t = 0 + floor(-8 / 4) = -2 gives -1 with carry 2, then t = 2 - 2 = 0 gives 0 with carry 0.
    UpScaleShortOutputRowFloor(rows, out, 0, 1, 1, true, &carry);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], 0);
    EXPECT_EQ(carry, 0);
    std::vector<int32_t> y = {5, 6}, z = {7, 8};
    const int32_t* odd[3] = {nullptr, y.data(), z.data()};
    carry = 1;
    // S = 5 + 7 = 12 plus carry 1 gives 13, which is 3 with carry 1; then 1 + 6 + 8 = 15 gives 3
    // with carry 3.
    UpScaleShortOutputRowFloor(odd, out, 1, 1, 1, true, &carry);
    EXPECT_EQ(out[0], 3);
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(carry, 3);
    std::vector<int32_t> zero(2, 0), big(2, 100000);
    const int32_t* r3[3] = {zero.data(), big.data(), zero.data()};
    // 6 * 100000 / 16 = 37500, and its low 16 bits read as 37500 - 65536 = -28036.
    UpScaleShortOutputRowFloor(r3, out, 0, 1, 1, false, nullptr);
    EXPECT_EQ(out[0], -28036);
    int16_t keep[2] = {11, 12};
    carry = 2;
    // Width 0 must leave both the output and the carry as they were.
    UpScaleShortOutputRowFloor(r3, keep, 0, 0, 1, true, &carry);
    EXPECT_EQ(keep[0], 11);
    EXPECT_EQ(carry, 2);
}

TEST(UpWideBinomialSteps, PlainColumnPhaseKernels) {
    // Width 1, three channels, against the formulas; output aliasing an input.
    auto x = RandomPlane<int16_t>(6, -32768, 32767, 1), y = RandomPlane<int16_t>(6, -32768, 32767, 2),
         z = RandomPlane<int16_t>(6, -32768, 32767, 3);
    for (int phase : {0, 1}) {
        std::vector<int16_t> o(6), alias = y;
        const int16_t* rows[3] = {x.data(), y.data(), z.data()};
        UpScaleShortColumnsRow(rows, o.data(), phase, 1, 3);
        const int16_t* rowsA[3] = {x.data(), alias.data(), z.data()};
        UpScaleShortColumnsRow(rowsA, alias.data(), phase, 1, 3);
        for (int k = 0; k < 6; ++k) {
            // These plain kernels read rows at the source scale, so the phases divide by 2 and by
            // 8, both truncating toward zero.
            int32_t v = phase ? (int32_t(y[k]) + z[k]) / 2 : (int32_t(x[k]) + 6 * y[k] + z[k]) / 8;
            EXPECT_EQ(o[k], int16_t(uint16_t(v)));
        }
        // Writing over the centre row it reads must give the same result as writing to a separate
        // buffer.
        EXPECT_EQ(alias, o);
    }
    int16_t m3[2] = {-3, -3}, zz[2] = {0, 0}, r16[2];
    const int16_t* ro[3] = {nullptr, m3, zz};
    // (-3 + 0) / 2 is -1.5, which truncates to -1.
    UpScaleShortColumnsRow(ro, r16, 1, 1, 1);  // width 1: two output samples
    EXPECT_EQ(r16[0], -1);                     // toward zero, not -2
    // Constant rows stay constant in the plain members.
    std::vector<uint8_t> b(8, 77), ob(8);
    std::vector<uint16_t> us(8, 65535), ou(8);
    const uint8_t* rb[3] = {b.data(), b.data(), b.data()};
    const uint16_t* ru[3] = {us.data(), us.data(), us.data()};
    for (int phase : {0, 1}) {
        UpScaleByteColumnsRow(rb, ob.data(), phase, 2, 2);
        UpScaleUShortColumnsRow(ru, ou.data(), phase, 2, 2);
        for (int k = 0; k < 8; ++k) {
            EXPECT_EQ(ob[k], 77);
            // For the odd phase, 65535 + 65535 needs 17 bits before halving, yet the result must
            // still be 65535.
            EXPECT_EQ(ou[k], 65535);
        }
    }
}

TEST(UpWideBinomialSteps, ByteOutputRowCarriesAndWraps) {
    std::vector<uint16_t> one(2, 1);
    const uint16_t* rows[3] = {one.data(), one.data(), one.data()};
    uint8_t out[2];
    int32_t carry = 0;
    // S = 8, so t = 8 >> 2 = 2 gives 0 with carry 2, and the next sample gives t = 4, which is 1
    // with carry 0.
    UpScaleByteOutputRow(rows, out, 0, 1, 1, true, &carry);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(carry, 0);
    // Width 1, three channels: each channel's carry passes to the next pixel.
    auto x = RandomPlane<uint16_t>(6, 0, 510, 4), y = RandomPlane<uint16_t>(6, 0, 510, 5),
         z = RandomPlane<uint16_t>(6, 0, 510, 6);
    const uint16_t* r3[3] = {x.data(), y.data(), z.data()};
    for (int phase : {0, 1}) {
        int32_t c[3] = {0, 0, 0}, cr[3] = {0, 0, 0};
        uint8_t o[6], plain[6];
        UpScaleByteOutputRow(r3, o, phase, 1, 3, true, c);
        UpScaleByteOutputRow(r3, plain, phase, 1, 3, false, nullptr);
        for (int k = 0; k < 6; ++k) {
            int32_t S = phase ? y[k] + z[k] : x[k] + 6 * y[k] + z[k];
            // The naive chain keeps one carry per channel; at width 1 with three channels, sample
            // k belongs to channel k % 3.
            int32_t t = phase ? S + cr[k % 3] : cr[k % 3] + (S >> 2);
            cr[k % 3] = t & 3;
            EXPECT_EQ(o[k], t >> 2);
            EXPECT_EQ(plain[k], phase ? S >> 2 : S >> 4);
            // A carry adds at most one to the plain result.
            EXPECT_TRUE(o[k] == plain[k] || o[k] == plain[k] + 1);
        }
        EXPECT_EQ(c[0], cr[0]);
        EXPECT_EQ(c[2], cr[2]);
    }
    // Rows of 2v give v; above 510 only the low 8 bits are kept.
    std::vector<uint16_t> v2(4, 2 * 99), big(4, 1000);
    const uint16_t* rv[3] = {v2.data(), v2.data(), v2.data()};
    const uint16_t* rbig[3] = {big.data(), big.data(), big.data()};
    uint8_t o4[4];
    UpScaleByteOutputRow(rv, o4, 0, 2, 1, false, nullptr);
    EXPECT_EQ(o4[0], 99);
    // 1000 * 8 >> 4 = 500, which keeps only its low 8 bits, 244.
    UpScaleByteOutputRow(rbig, o4, 0, 2, 1, false, nullptr);
    EXPECT_EQ(o4[0], uint8_t(8000 >> 4));
}

TEST(UpWideBinomialSteps, PrePassRoundsByPosition) {
    std::vector<int16_t> x(5, -1), y(5, -1), z(5, -3);
    const int16_t* rows[3] = {x.data(), y.data(), z.data()};
    int32_t out[5];
    UpScaleShortColumnToInt(rows, out, 0, 5, 1);
    // S = -1 - 6 - 3 = -10 and -10 / 4 = -2.5: the first group of four pixels gives -3 and the
    // last pixel gives -2.
    EXPECT_EQ(std::vector<int32_t>(out, out + 5), (std::vector<int32_t>{-3, -3, -3, -3, -2}));
    UpScaleShortColumnToInt(rows, out, 0, 3, 1);  // no group: all rest
    EXPECT_EQ(std::vector<int32_t>(out, out + 3), (std::vector<int32_t>{-2, -2, -2}));
    const int16_t* odd[3] = {nullptr, y.data(), z.data()};
    UpScaleShortColumnToInt(odd, out, 1, 5, 1);
    // The odd phase keeps the pair sum -1 - 3 = -4 without dividing.
    EXPECT_EQ(out[4], -4);
    std::vector<uint8_t> bx(9, 0), by(9, 255), bz(9, 255);
    const uint8_t* br[3] = {bx.data(), by.data(), bz.data()};
    uint16_t bo[9];
    UpScaleByteColumnToUShort(br, bo, 0, 9, 1);
    // (0 + 6 * 255 + 255) / 4 = 1785 / 4 = 446.
    for (uint16_t v : bo) EXPECT_EQ(v, 446);
    const uint8_t* bodd[3] = {nullptr, by.data(), bz.data()};
    // Width 3 with 3 channels fills all nine entries with 255 + 255.
    UpScaleByteColumnToUShort(bodd, bo, 1, 3, 3);
    for (uint16_t v : bo) EXPECT_EQ(v, 510);
    // Constant rows give 2v in both phases.
    std::vector<int16_t> c(7, 123);
    const int16_t* rc[3] = {c.data(), c.data(), c.data()};
    for (int phase : {0, 1}) {
        UpScaleShortColumnToInt(rc, out, phase, 5, 1);
        for (int k = 0; k < 5; ++k) EXPECT_EQ(out[k], 246);
    }
}

// The 16-bit row pass reads pixels -1 .. width of a padded row.
namespace {
// Copies the first and last pixels into a one-pixel border on each side and passes the pointer to
// pixel 0, so reads at -1 and w stay inside the buffer.
std::vector<int16_t> RowPass(const std::vector<int32_t>& inner, int w, int dim, UpScaleIntCarryRecord* rec,
                             bool dither) {
    std::vector<int32_t> padded(size_t(w + 2) * dim);
    for (int c = 0; c < dim; ++c) {
        padded[c] = inner[c];
        padded[size_t(w + 1) * dim + c] = inner[size_t(w - 1) * dim + c];
    }
    std::copy(inner.begin(), inner.end(), padded.begin() + dim);
    std::vector<int16_t> out(size_t(2) * w * dim);
    UpScaleIntRowToShort(padded.data() + dim, out.data(), w, dim, rec, dither);
    return out;
}
}  // namespace

TEST(UpWideBinomialSteps, RowPassRegionsRoundDifferently) {
    // An input of 1 gives 8 / 16 and 2 / 4, both one half: the group of four pixels gives 0 and
    // the last pixel gives 1.
    EXPECT_EQ(RowPass(std::vector<int32_t>(5, 1), 5, 1, nullptr, false),
              (std::vector<int16_t>{0, 0, 0, 0, 0, 0, 0, 0, 1, 1}));
    EXPECT_EQ(RowPass(std::vector<int32_t>(4, -2), 4, 1, nullptr, false), std::vector<int16_t>(8, -1));
    auto w5 = RowPass(std::vector<int32_t>(5, -2), 5, 1, nullptr, false);
    EXPECT_EQ(w5[8], 0);
    EXPECT_EQ(w5[9], 0);
    // In the group, 8 * 300000 / 16 = 150000 saturates to 32767.
    auto sat = RowPass(std::vector<int32_t>(4, 300000), 4, 1, nullptr, false);
    EXPECT_EQ(sat[0], 32767);
    auto wrap = RowPass(std::vector<int32_t>(5, 300000), 5, 1, nullptr, false);
    // In the last pixel, 150000 keeps its low 16 bits, 150000 - 131072 = 18928.
    EXPECT_EQ(wrap[8], 18928);
    // Constant 2v gives v everywhere, for every channel count.
    for (int dim : {1, 2, 3, 5})
        for (int16_t v : RowPass(std::vector<int32_t>(size_t(9) * dim, 2 * 321), 9, dim, nullptr, false))
            ASSERT_EQ(v, 321);
}

TEST(UpWideBinomialSteps, RowPassCarryEntries) {
    auto fill = [](UpScaleIntCarryRecord* r) {
        for (int i = 0; i < kPyramidCarryEntries; ++i) r->carry[i] = 0;
    };
    UpScaleIntCarryRecord rec;
    // Width 3, one and two channels: only entries 24 (and 25) move.
    for (int dim : {1, 2}) {
        fill(&rec);
        // Entries 0 to 7 are preset to 2, so any write to them shows.
        for (int i = 0; i < 8; ++i) rec.carry[i] = 2;
        RowPass(RandomPlane<int32_t>(size_t(3) * dim, 0, 2000, 9), 3, dim, &rec, true);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(rec.carry[i], 2);
    }
    // Three channels: dither ignored, record unchanged.
    fill(&rec);
    rec.carry[24] = 1;
    auto in3 = RandomPlane<int32_t>(size_t(7) * 3, -5000, 5000, 10);
    // With three channels the dithered output must equal the plain one, and entry 24 must keep its
    // value.
    EXPECT_EQ(RowPass(in3, 7, 3, &rec, true), RowPass(in3, 7, 3, nullptr, false));
    EXPECT_EQ(rec.carry[24], 1);
    // Four channels: entries 24 .. 27 only.
    fill(&rec);
    for (int i = 0; i < 24; ++i) rec.carry[i] = 3;
    RowPass(RandomPlane<int32_t>(size_t(6) * 4, 0, 5000, 11), 6, 4, &rec, true);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(rec.carry[i], 3);
    // Only entries 24 to 27 may change for four channels.
    for (int i = 28; i < kPyramidCarryEntries; ++i) EXPECT_EQ(rec.carry[i], 0);
}
