// Bilinear doubling of 16- and 32-bit planes (one division by 16 toward zero,
// optional per-channel carry through the raster) and the one-row bilinear
// column-phase kernels.
#include <gtest/gtest.h>

#include "PyramidTestUtil.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"

using namespace pyrtest;

namespace {

// Gives the bilinear source taps of doubled output coordinate X over n source samples. Odd X = 2k
// + 1 weights sample k by 3 and k + 1 by 1; even X = 2k weights k - 1 by 1 and k by 3. Indices are
// clamped, so X = 0 reads sample 0 with both weights.
void BilTaps(int X, int n, int* i0, int* i1, int* w0, int* w1) {
    // X = 0 must map to -1 explicitly, because C++ division would truncate (0 - 1) / 2 to 0.
    int i = (X - 1) >= 0 ? (X - 1) / 2 : -1;
    *i0 = Clamp(i, 0, n - 1);
    *i1 = Clamp(i + 1, 0, n - 1);
    *w0 = (X & 1) ? 3 : 1;
    *w1 = (X & 1) ? 1 : 3;
}

// Closed form: sum of the 2 x 2 weights (total 16) in 64 bits, then /16
// toward zero; with dither one carry per channel in raster order.
template <typename T>
std::vector<int64_t> BilRef(const std::vector<T>& s, int w, int h, int dim, bool dither) {
    std::vector<int64_t> o(size_t(4) * w * h * dim);
    std::vector<int64_t> carry(dim, 0);
    for (int Y = 0; Y < 2 * h; ++Y)
        for (int X = 0; X < 2 * w; ++X) {
            int y0, y1, wy0, wy1, x0, x1, wx0, wx1;
            BilTaps(Y, h, &y0, &y1, &wy0, &wy1);
            BilTaps(X, w, &x0, &x1, &wx0, &wx1);
            for (int c = 0; c < dim; ++c) {
                // The 2 x 2 weights are 1, 3 or 9 and total 16; the sum is 64-bit because 32-bit
                // input times 16 can exceed int32.
                int64_t S = wy0 * (wx0 * At(s, w, dim, x0, y0, c) + wx1 * At(s, w, dim, x1, y0, c)) +
                            wy1 * (wx0 * At(s, w, dim, x0, y1, c) + wx1 * At(s, w, dim, x1, y1, c));
                if (dither) {
                    // The carry is the truncated remainder, which keeps the sign of S; it is added
                    // before dividing the next sample of the same channel, across rows too.
                    S += carry[c];
                    carry[c] = S % 16;
                }
                o[(size_t(Y) * 2 * w + X) * dim + c] = S / 16;
            }
        }
    return o;
}

template <typename T>
std::vector<int64_t> Widen(const std::vector<T>& v) {
    return std::vector<int64_t>(v.begin(), v.end());
}

std::vector<int64_t> RunShort(const std::vector<int16_t>& s, int w, int h, int dim, bool dither, int team = 1) {
    // The kernel runs inside TeamScope(team), so the team tests can compare results across team
    // sizes.
    TeamScope scope(team);
    CGaussianPyramid2 k;
    // The output is prefilled with 0x5A5A so any output the kernel leaves unwritten shows up as a
    // mismatch.
    std::vector<int16_t> o(size_t(4) * w * h * dim, 0x5A5A);
    EXPECT_TRUE(k.UpScaleShortImageBilinear(s.data(), o.data(), w, h, dim, dither));
    return Widen(o);
}

std::vector<int64_t> RunUShort(const std::vector<uint16_t>& s, int w, int h, int dim, bool dither) {
    CGaussianPyramid2 k;
    std::vector<int16_t> o(size_t(4) * w * h * dim, 0x5A5A);
    EXPECT_TRUE(k.UpScaleUShortImageBilinear(s.data(), o.data(), w, h, dim, dither));
    std::vector<int64_t> r(o.size());
    // UShort output is stored as int16_t and read back as uint16_t, so 65535 compares as 65535.
    for (size_t i = 0; i < o.size(); ++i) r[i] = uint16_t(o[i]);
    return r;
}

std::vector<int64_t> RunInt(const std::vector<int32_t>& s, int w, int h, int dim, bool dither) {
    CGaussianPyramid2 k;
    std::vector<int32_t> o(size_t(4) * w * h * dim, 0x5A5A5A5A);
    EXPECT_TRUE(k.UpScaleIntImageBilinear(s.data(), o.data(), w, h, dim, dither));
    return Widen(o);
}

}  // namespace

TEST(UpWideBilinear, MatchesClosedFormForAllThreeTypes) {
    uint32_t seed = 1;
    for (int w : {1, 2, 7, 9, 16, 17})
        for (int h : {1, 2, 5})
            for (int dim : {1, 2, 3, 4, 11, 12, 13})
                for (bool d : {false, true}) {
                    auto s16 = RandomPlane<int16_t>(size_t(w) * h * dim, -32768, 32767, seed++);
                    ASSERT_EQ(RunShort(s16, w, h, dim, d), BilRef(s16, w, h, dim, d)) << w << "x" << h << "x" << dim;
                    auto u16 = RandomPlane<uint16_t>(size_t(w) * h * dim, 0, 65535, seed++);
                    ASSERT_EQ(RunUShort(u16, w, h, dim, d), BilRef(u16, w, h, dim, d)) << w << "x" << h << "x" << dim;
                    // The Int plane spans the full int32 range, which is why the reference needs
                    // 64-bit sums.
                    auto s32 = RandomPlane<int32_t>(size_t(w) * h * dim, INT32_MIN, INT32_MAX, seed++);
                    ASSERT_EQ(RunInt(s32, w, h, dim, d), BilRef(s32, w, h, dim, d)) << w << "x" << h << "x" << dim;
                }
}

TEST(UpWideBilinear, WorkedRows) {
    // One row (-1, 0): rows (-1, 0, 0, 0) plain, (-1, 0, -1, 0) dithered.
    std::vector<int16_t> r = {-1, 0};
    // With h = 1 both output rows read source row 0. X = 0..3 sum to -16, -12, -4 and 0, giving
    // -1, 0, 0, 0 after truncation by 16.
    EXPECT_EQ(RunShort(r, 2, 1, 1, false), (std::vector<int64_t>{-1, 0, 0, 0, -1, 0, 0, 0}));
    // With dither, -12 leaves a carry of -12, so X = 2 gets -4 - 12 = -16, which gives -1; the
    // carry is back to 0 at each row end.
    EXPECT_EQ(RunShort(r, 2, 1, 1, true), (std::vector<int64_t>{-1, 0, -1, 0, -1, 0, -1, 0}));
    // 2 x 2 plane: the carry runs on from one destination row to the next.
    std::vector<int16_t> p = {-1, 0, 5, 7};
    EXPECT_EQ(RunShort(p, 2, 2, 1, false),
              (std::vector<int64_t>{-1, 0, 0, 0, 0, 0, 1, 1, 3, 3, 4, 5, 5, 5, 6, 7}));
    EXPECT_EQ(RunShort(p, 2, 2, 1, true),
              (std::vector<int64_t>{-1, 0, -1, 0, 0, 1, 1, 2, 4, 3, 5, 6, 5, 5, 7, 7}));
    // Unsigned 65535 is kept as the word 0xFFFF.
    std::vector<uint16_t> u = {65535, 0, 65535, 1};
    // Channel 0 is 65535 everywhere. Channel 1 (0, 1) gives 0, 0, 0, 1 per row, since 4 and 12
    // truncate to 0 by 16. The sum 65535 x 16 needs more than 16 bits.
    EXPECT_EQ(RunUShort(u, 2, 1, 2, false),
                  (std::vector<int64_t>{65535, 0, 65535, 0, 65535, 0, 65535, 1, 65535, 0, 65535, 0, 65535, 0, 65535, 1}));
    // 32-bit: no intermediate sum wraps.
    std::vector<int32_t> i = {2000000000, -2000000000};
    // Output 1 is (3 x 2000000000 - 2000000000) x 4 / 16 = 1000000000; its weighted sum of
    // 16000000000 exceeds int32.
    EXPECT_EQ(RunInt(i, 2, 1, 1, false),
              (std::vector<int64_t>{2000000000, 1000000000, -1000000000, -2000000000, 2000000000, 1000000000,
                                    -1000000000, -2000000000}));
}

TEST(UpWideBilinear, ConstantsOddSizesAndChannelIndependence) {
    for (bool d : {false, true}) {
        // The 3 x 5 plane keeps an odd width and height at the clamped edges.
        std::vector<int16_t> c(size_t(3) * 5 * 2, -1234);
        for (int64_t v : RunShort(c, 3, 5, 2, d)) ASSERT_EQ(v, -1234);
    }
    // Thirteen channels equal thirteen one-channel planes, with dither too.
    const int w = 9, h = 4, dim = 13;
    auto s = RandomPlane<int16_t>(size_t(w) * h * dim, -30000, 30000, 5);
    for (bool d : {false, true}) {
        auto all = RunShort(s, w, h, dim, d);
        for (int c = 0; c < dim; ++c) {
            std::vector<int16_t> one(size_t(w) * h);
            // This extracts channel c as a one-channel plane; because the carry is per channel,
            // dithered results must match too.
            for (size_t i = 0; i < one.size(); ++i) one[i] = s[i * dim + c];
            auto o = RunShort(one, w, h, 1, d);
            for (size_t i = 0; i < o.size(); ++i) ASSERT_EQ(all[i * dim + c], o[i]) << c << " " << i;
        }
    }
}

TEST(UpWideBilinear, ShortPlainIsIndependentOfTheTeam) {
    // 83 rows: six row chunks, so every team below shares the work out.
    auto s = RandomPlane<int16_t>(size_t(31) * 83 * 2, -32768, 32767, 8);
    // The team 1 run is also checked against the closed form.
    auto ref = RunShort(s, 31, 83, 2, false, 1);
    EXPECT_EQ(ref, BilRef(s, 31, 83, 2, false));
    for (int team : {2, 3, 4, 7}) EXPECT_EQ(RunShort(s, 31, 83, 2, false, team), ref) << team;
    // Dithered results do not depend on the team either: the chains stay serial.
    EXPECT_EQ(RunShort(s, 31, 83, 2, true, 4), RunShort(s, 31, 83, 2, true, 1));
}

TEST(UpWideBilinear, BadArgumentsAreRefused) {
    CGaussianPyramid2 k;
    std::vector<int16_t> s(16, 1), o(64, 7);
    LogCapture log;
    // A null source, a zero height and null planes must each return false and log once, and the
    // output buffer must stay all 7.
    EXPECT_FALSE(k.UpScaleShortImageBilinear(nullptr, o.data(), 2, 2, 1, false));
    EXPECT_FALSE(k.UpScaleShortImageBilinear(s.data(), o.data(), 2, 0, 1, false));
    EXPECT_FALSE(k.UpScaleIntImageBilinear(nullptr, nullptr, 2, 2, 1, true));
    EXPECT_EQ(log.Count(), 3u);
    for (int16_t v : o) ASSERT_EQ(v, 7);
}

// ---------------------------------------------------------------------------
// One-row kernels.

TEST(UpBilinearOutputRow, WorkedCarries) {
    // Byte member, u = 4, l = 8, width 1, one channel.
    std::vector<uint16_t> u(2, 4), l(2, 8);
    // rows[0] and rows[1] are the two column-pass rows; phase 1 weights them 3 and 1, and phase 0
    // weights them 1 and 3.
    const uint16_t* rows[2] = {u.data(), l.data()};
    uint8_t out[2];
    int32_t carry = 0;
    // In phase 1, 3 x 4 + 8 = 20 per sample, so both outputs are 1 without dither.
    xlqpyrup::UpScaleByteBilinearOutputRow(rows, out, 1, 1, 1, false, &carry);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 1);
    // With dither from carry 0, 20 gives 1 and leaves 4, then 24 gives 1 and leaves 8.
    xlqpyrup::UpScaleByteBilinearOutputRow(rows, out, 1, 1, 1, true, &carry);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(carry, 8);
    carry = 0;
    // In phase 0, 4 + 3 x 8 = 28 gives 1 and leaves 12, then 40 gives 2 and leaves 8.
    xlqpyrup::UpScaleByteBilinearOutputRow(rows, out, 0, 1, 1, true, &carry);
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[1], 2);
    EXPECT_EQ(carry, 8);
    // s = -17: toward zero (-1, carry -1) against floor (-2, carry 15).
    std::vector<int32_t> uu = {-5, 0}, ll = {-2, 0};  // 3u + l = -17, then 0
    const int32_t* rr[2] = {uu.data(), ll.data()};
    int16_t o16[2];
    int32_t c1 = 0, c2 = 0;
    // Both Short kernels start from a zero carry and differ only in the division rule.
    xlqpyrup::UpScaleShortBilinearOutputRow(rr, o16, 1, 1, 1, true, &c1);
    EXPECT_EQ(o16[0], -1);
    int16_t f16[2];
    xlqpyrup::UpScaleShortBilinearOutputRowFloor(rr, f16, 1, 1, 1, true, &c2);
    EXPECT_EQ(f16[0], -2);
    // After the second sample (s = 0 + carry): toward zero keeps -1 -> 0, floor 15 -> 0.
    EXPECT_EQ(c1, -1);
    EXPECT_EQ(c2, 15);
}

TEST(UpBilinearOutputRow, MatchesWholePlaneRowsAndConstants) {
    // The Short and Int kernels compute the whole-plane column step: rows of
    // the constant 4v give v; random rows match the per-sample formula.
    const int w = 5, dim = 3;
    // The column step reads N = 2 x w x dim entries from each row and writes N outputs.
    const int64_t N = 2 * w * dim;
    auto u = RandomPlane<int32_t>(N, -100000, 100000, 3);
    auto l = RandomPlane<int32_t>(N, -100000, 100000, 4);
    std::vector<int64_t> u64(u.begin(), u.end()), l64(l.begin(), l.end());
    for (int phase : {0, 1})
        for (bool d : {false, true}) {
            std::vector<int32_t> c16(dim, 0), c32(dim, 0), cref(dim, 0);
            std::vector<int16_t> o16(N);
            std::vector<int32_t> o32(N);
            const int32_t* r[2] = {u.data(), l.data()};
            const int64_t* r64[2] = {u64.data(), l64.data()};
            xlqpyrup::UpScaleShortBilinearOutputRow(r, o16.data(), phase, w, dim, d, c16.data());
            // The Int kernel takes 64-bit rows, so the same values are widened.
            xlqpyrup::UpScaleIntBilinearOutputRow(r64, o32.data(), phase, w, dim, d, c32.data());
            for (int64_t k = 0; k < N; ++k) {
                int64_t s = phase ? 3 * int64_t(u[k]) + l[k] : int64_t(u[k]) + 3 * int64_t(l[k]);
                if (d) {
                    s += cref[k % dim];
                    cref[k % dim] = int32_t(s % 16);
                }
                // The Short output is a 16-bit word, so the expected quotient is compared after
                // wrapping to 16 bits.
                ASSERT_EQ(o16[k], int16_t(uint16_t(s / 16)));
                ASSERT_EQ(o32[k], s / 16);
            }
            // After the row, the carry left in each channel must equal the reference one.
            EXPECT_EQ(c16, cref);
            EXPECT_EQ(c32, cref);
        }
    // Rows of 800 give 3 x 800 + 800 = 3200 per sample in phase 1, and 3200 / 16 = 200 with no
    // remainder.
    std::vector<uint16_t> c4(8, 4 * 200);
    const uint16_t* cr[2] = {c4.data(), c4.data()};
    uint8_t ob[8];
    int32_t carry[2] = {0, 0};
    xlqpyrup::UpScaleByteBilinearOutputRow(cr, ob, 1, 2, 2, true, carry);
    for (uint8_t b : ob) EXPECT_EQ(b, 200);
    EXPECT_EQ(carry[0], 0);
    EXPECT_EQ(carry[1], 0);
}

// The vector forms of the 16-bit row pass and column step against the closed
// form on every instruction set this machine runs (and with none).
#include "fuse/core/SimdDispatch.h"

TEST(UpWideBilinear, EveryVectorTargetGivesTheScalarValues) {
    std::vector<int64_t> masks = {int64_t(1) << 62};  // an unknown bit: static form only
    const int64_t all = xlqsimd::SupportedTargets();
    // Each supported target bit is then tried on its own.
    for (int b = 0; b < 62; ++b)
        if (all & (int64_t(1) << b)) masks.push_back(int64_t(1) << b);
    uint32_t seed = 700;
    for (int64_t mask : masks) {
        xlqsimd::SetTargetsForTest(mask);
        for (int w : {1, 2, 5, 8, 9, 16, 17, 33})
            for (int dim : {1, 2, 3})
                for (int h : {1, 2, 5}) {
                    auto s = RandomPlane<int16_t>(size_t(w) * h * dim, -32768, 32767, seed++);
                    ASSERT_EQ(RunShort(s, w, h, dim, false), BilRef(s, w, h, dim, false))
                        << "mask " << mask << " " << w << "x" << h << "x" << dim;
                }
    }
    // This is called with 0 after the loop so the last single-bit mask is not left set for later
    // tests.
    xlqsimd::SetTargetsForTest(0);
}
