// Row doublings, the cubic doubling and the two-bit narrowing.
#include <gtest/gtest.h>

#include "PyramidTestUtil.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"

using namespace pyrtest;
using namespace xlqpyrup;

namespace {

// Row doubling reference: the [1 6 1]/8 and [4 4]/8 taps with repeated edges
// (the last pixel's right neighbour is itself, so (prev + 7 cur) / 8 and cur).
template <typename T>
std::vector<int64_t> RowsRef(const std::vector<T>& s, int w, int rows, int dim, bool trunc) {
    // The int16 path divides with truncation toward zero and the others use FloorDiv. The two
    // differ only when the sum is negative: -1 / 8 gives 0 by truncation and -1 by flooring.
    auto div = [&](int64_t v, int64_t d) { return trunc ? v / d : FloorDiv(v, d); };
    // Each input row of w pixels becomes one output row of 2w pixels, so the row count is
    // unchanged and the sample count doubles.
    std::vector<int64_t> o(size_t(2) * w * rows * dim);
    for (int r = 0; r < rows; ++r)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < dim; ++c) {
                // Neighbours are clamped into the row, so at x = 0 the left tap reads the pixel
                // itself. With w = 1 all three taps read the same sample and both outputs equal
                // it.
                int64_t p = At(s, w, dim, Clamp(x - 1, 0, w - 1), r, c), m = At(s, w, dim, x, r, c),
                        n = At(s, w, dim, Clamp(x + 1, 0, w - 1), r, c);
                // Even output 2x is centred on pixel x, and its weights 1, 6, 1 sum to 8, so a
                // flat row stays flat.
                o[(size_t(r) * 2 * w + 2 * x) * dim + c] = div(p + 6 * m + n, 8);
                // Odd output 2x + 1 lies between pixel x and its right neighbour and takes their
                // mean.
                o[(size_t(r) * 2 * w + 2 * x + 1) * dim + c] = div(m + n, 2);
            }
    return o;
}

// Widens any sample type to int64 so kernel output compares directly with the int64 reference
// vectors.
template <typename T>
std::vector<int64_t> Wide(const std::vector<T>& v) {
    return std::vector<int64_t>(v.begin(), v.end());
}

// Cubic reference: F(-5 P[i-2] + 35 P[i-1] + 105 P[i] - 7 P[i+1]) for output
// 2i, the mirrored taps for 2i + 1, along rows then along columns.
int64_t F(int64_t s, int64_t lo, int64_t hi) {
    // The taps sum to 128 (-5 + 35 + 105 - 7), so a constant line maps to itself. C++ division
    // truncates toward zero, so -1275 / 128 = -9.
    int64_t q = s / 128;
    // Clamping low first and then high means that when lo > hi every result becomes hi, as the
    // 100, 50 case below expects.
    if (q < lo) q = lo;
    if (q > hi) q = hi;
    return q;
}

std::vector<int64_t> CubicLine(const std::vector<int64_t>& P, int64_t lo, int64_t hi) {
    const int n = int(P.size());
    // Indices outside the line are clamped, repeating the first and last samples, so lines of one
    // or two samples still get four taps.
    auto p = [&](int k) { return P[Clamp(k, 0, n - 1)]; };
    std::vector<int64_t> o(2 * n);
    for (int i = 0; i < n; ++i) {
        o[2 * i] = F(-5 * p(i - 2) + 35 * p(i - 1) + 105 * p(i) - 7 * p(i + 1), lo, hi);
        o[2 * i + 1] = F(-7 * p(i - 1) + 105 * p(i) + 35 * p(i + 1) - 5 * p(i + 2), lo, hi);
    }
    return o;
}

template <typename T>
std::vector<int64_t> CubicRef(const std::vector<T>& s, int w, int h, int dim, int64_t lo, int64_t hi) {
    // Pass one doubles each row of each channel into a 2w by h buffer that already holds clamped
    // values, so the column pass starts from narrowed samples.
    std::vector<int64_t> rows(size_t(2) * w * h * dim);
    for (int y = 0; y < h; ++y)
        for (int c = 0; c < dim; ++c) {
            std::vector<int64_t> line(w);
            for (int x = 0; x < w; ++x) line[x] = At(s, w, dim, x, y, c);
            auto d = CubicLine(line, lo, hi);
            for (int X = 0; X < 2 * w; ++X) rows[(size_t(y) * 2 * w + X) * dim + c] = d[X];
        }
    std::vector<int64_t> o(size_t(4) * w * h * dim);
    // Pass two doubles every column of that buffer, giving 2w by 2h with the channels still
    // interleaved.
    for (int X = 0; X < 2 * w; ++X)
        for (int c = 0; c < dim; ++c) {
            std::vector<int64_t> col(h);
            for (int y = 0; y < h; ++y) col[y] = rows[(size_t(y) * 2 * w + X) * dim + c];
            auto d = CubicLine(col, lo, hi);
            for (int Y = 0; Y < 2 * h; ++Y) o[(size_t(Y) * 2 * w + X) * dim + c] = d[Y];
        }
    return o;
}

}  // namespace

TEST(UpRows, MatchTheTapsForAllThreeTypes) {
    CGaussianPyramid2 k;
    uint32_t seed = 3;
    // Width 1 makes all taps read one pixel, and the mixed widths, channel counts and row counts
    // vary the total sample count.
    for (int w : {1, 2, 3, 9, 17})
        for (int dim : {1, 2, 3, 13})
            for (int rows : {1, 3}) {
                const size_t n = size_t(w) * rows * dim;
                auto b = RandomPlane<uint8_t>(n, 0, 255, seed++);
                std::vector<uint8_t> ob(2 * n);
                k.UpScaleByteRows(b.data(), ob.data(), w, rows, dim);
                // Byte and uint16 samples are never negative, so flooring and truncating agree for
                // them; only int16 needs the truncating reference.
                ASSERT_EQ(Wide(ob), RowsRef(b, w, rows, dim, false));
                auto s = RandomPlane<int16_t>(n, -32768, 32767, seed++);
                std::vector<int16_t> os(2 * n);
                k.UpScaleShortRows(s.data(), os.data(), w, rows, dim);
                ASSERT_EQ(Wide(os), RowsRef(s, w, rows, dim, true));
                auto u = RandomPlane<uint16_t>(n, 0, 65535, seed++);
                std::vector<uint16_t> ou(2 * n);
                k.UpScaleUShortRows(u.data(), ou.data(), w, rows, dim);
                ASSERT_EQ(Wide(ou), RowsRef(u, w, rows, dim, false));
                // The row kernels alone give the same row.
                std::vector<uint8_t> one(size_t(2) * w * dim);
                // Converts only the first row, which must match the first 2 * w * dim samples of
                // the multi-row result.
                UpScaleByteRow(b.data(), one.data(), w, dim);
                ASSERT_TRUE(std::equal(one.begin(), one.end(), ob.begin()));
            }
}

TEST(UpRows, WorkedValues) {
    CGaussianPyramid2 k;
    uint8_t ab[2] = {0, 255}, o[4];
    // Traced: x = 0 gives (0 + 0 + 255) / 8 = 31 and (0 + 255) / 2 = 127. x = 1 gives (0 + 1530 +
    // 255) / 8 = 223, and the clamped right neighbour gives 255.
    k.UpScaleByteRows(ab, o, 2, 1, 1);
    EXPECT_EQ(std::vector<int>(o, o + 4), (std::vector<int>{31, 127, 223, 255}));
    int16_t s[3] = {0, -1, 0}, os[6];
    // Sums -1, -6 and -1 truncate to 0 for outputs 1, 2 and 3, where flooring would give -1.
    k.UpScaleShortRows(s, os, 3, 1, 1);
    EXPECT_EQ(os[1], 0);
    EXPECT_EQ(os[2], 0);
    EXPECT_EQ(os[3], 0);
    uint8_t w1[2] = {9, 200}, o1[4];
    // One pixel with two channels: each channel is doubled on its own, and the outputs stay
    // interleaved as 9, 200, 9, 200.
    k.UpScaleByteRows(w1, o1, 1, 1, 2);
    EXPECT_EQ(std::vector<int>(o1, o1 + 4), (std::vector<int>{9, 200, 9, 200}));
    uint16_t big[3] = {65535, 65535, 65535}, ob[6];
    // The even tap sum reaches 8 * 65535, which is beyond 16 bits, yet every output must stay
    // 65535.
    k.UpScaleUShortRows(big, ob, 3, 1, 1);
    for (uint16_t v : ob) EXPECT_EQ(v, 65535);
    uint8_t untouched[4] = {1, 2, 3, 4};
    // Zero rows must write nothing and leave the destination as it was.
    k.UpScaleByteRows(ab, untouched, 2, 0, 1);
    EXPECT_EQ(untouched[0], 1);
}

TEST(UpCubic, WorkedRows) {
    uint8_t r8[4] = {0, 0, 255, 255}, o8[8];
    // Traced: output 3 is (35 - 5) * 255 / 128 = 59 and output 4 is 98 * 255 / 128 = 195. Negative
    // sums such as -1275 / 128 clamp to 0, and 135 * 255 / 128 = 268 clamps to 255.
    UpScaleByteRowCubic(r8, o8, 4, 1);
    EXPECT_EQ(std::vector<int>(o8, o8 + 8), (std::vector<int>{0, 0, 0, 59, 195, 255, 255, 255}));
    int16_t r16[4] = {0, 0, -255, -255}, o16[8];
    // The same line negated under full int16 limits shows truncation toward zero: 9.96 gives 9 and
    // -59.76 gives -59, and -268 is no longer clamped.
    UpScaleShortRowCubic(r16, o16, 4, 1, -32768, 32767);
    EXPECT_EQ(std::vector<int>(o16, o16 + 8), (std::vector<int>{0, 9, 13, -59, -195, -268, -264, -255}));
    int16_t alt[4] = {1000, -1000, 1000, -1000};
    // Output 0 sums to 142000, which is 1109 after division and clamps to 500. Output 1 sums to
    // 58000 and stays at 453.
    UpScaleShortRowCubic(alt, o16, 4, 1, -500, 500);
    EXPECT_EQ(std::vector<int>(o16, o16 + 8), (std::vector<int>{500, 453, -500, -500, 500, 500, -453, -500}));
    UpScaleShortRowCubic(alt, o16, 4, 1, 100, 50);
    for (int16_t v : o16) EXPECT_EQ(v, 50);
    uint8_t two[2] = {10, 20}, o4[4];
    // With two samples, the sums 1210, 1580, 2260 and 2630 divided by 128 truncate to 9, 12, 17
    // and 20.
    UpScaleByteRowCubic(two, o4, 2, 1);
    EXPECT_EQ(std::vector<int>(o4, o4 + 4), (std::vector<int>{9, 12, 17, 20}));
}

TEST(UpCubic, WholeImagesMatchSeparableReferenceForEverySize) {
    CGaussianPyramid2 k;
    uint32_t seed = 50;
    for (int w : {1, 2, 3, 5})
        for (int h : {1, 2, 3, 4, 7})
            for (int dim : {1, 3, 10, 12}) {
                const size_t n = size_t(w) * h * dim;
                auto b = RandomPlane<uint8_t>(n, 0, 255, seed++);
                std::vector<uint8_t> ob(4 * n);
                ASSERT_TRUE(k.UpScaleByteImageCubic(b.data(), ob.data(), w, h, dim));
                ASSERT_EQ(Wide(ob), CubicRef(b, w, h, dim, 0, 255)) << w << "x" << h << "x" << dim;
                auto s = RandomPlane<int16_t>(n, -20000, 20000, seed++);
                std::vector<int16_t> os(4 * n);
                // The limits -15000 and 18000 lie inside the random range, so clamping happens in
                // both passes.
                ASSERT_TRUE(k.UpScaleShortImageCubic(s.data(), os.data(), w, h, dim, -15000, 18000));
                ASSERT_EQ(Wide(os), CubicRef(s, w, h, dim, -15000, 18000)) << w << "x" << h << "x" << dim;
            }
}

TEST(UpCubic, ConstantsColumnRowsAndLimits) {
    CGaussianPyramid2 k;
    std::vector<int16_t> c(size_t(6) * 5 * 3, -77), oc(c.size() * 4);
    // A constant input gives -77 * 128 / 128 = -77 everywhere, including the clamped borders.
    ASSERT_TRUE(k.UpScaleShortImageCubic(c.data(), oc.data(), 6, 5, 3, -32768, 32767));
    for (int16_t v : oc) ASSERT_EQ(v, -77);
    // Column-row kernels: the even phase of rows H[i-2 .. i+1].
    auto r = RandomPlane<int16_t>(4 * 6, -3000, 3000, 8);
    const int16_t* rows[4] = {r.data(), r.data() + 6, r.data() + 12, r.data() + 18};
    int16_t out[6];
    for (int odd : {0, 1}) {
        // Width 3 with 2 channels covers 6 samples per row, and odd selects the mirrored taps over
        // the same four rows.
        UpScaleShortColumnsRowCubic(rows, out, 3, 2, -32768, 32767, odd);
        for (int kk = 0; kk < 6; ++kk) {
            int64_t s = odd ? -7 * r[kk] + 105 * r[6 + kk] + 35 * r[12 + kk] - 5 * r[18 + kk]
                            : -5 * r[kk] + 35 * r[6 + kk] + 105 * r[12 + kk] - 7 * r[18 + kk];
            EXPECT_EQ(out[kk], F(s, -32768, 32767));
        }
    }
    // Limits beyond the 16-bit range act as the range itself.
    int16_t big[2] = {32767, 32767}, ob[4];
    // The sum 128 * 32767 needs more than 16 bits, yet each output must still be 32767.
    UpScaleShortRowCubic(big, ob, 2, 1, -100000, 100000);
    for (int16_t v : ob) EXPECT_EQ(v, 32767);
    LogCapture log;
    // Null buffers must be refused with false and exactly one logged message.
    EXPECT_FALSE(k.UpScaleByteImageCubic(nullptr, nullptr, 2, 4, 1));
    EXPECT_EQ(log.Count(), 1u);
}

TEST(UpNarrow, DropsTwoBitsAcrossTheVectorBoundary) {
    uint16_t s[6] = {3, 4, 1023, 1024, 65535, 0};
    uint8_t d[6] = {9, 9, 9, 9, 9, 9};
    // 3, 4 and 1023 shift to 0, 1 and 255. 1024 shifts to 256 and keeps only its low byte, 0, so
    // the narrowing wraps rather than saturating. d[4] and d[5] stay untouched.
    NarrowUShortPlaneToByte(s, d, 1, 2);  // 4 samples
    EXPECT_EQ(std::vector<int>(d, d + 6), (std::vector<int>{0, 1, 255, 0, 9, 9}));
    // A zero count writes nothing. The next call converts the two remaining samples: 65535 to 255
    // and 0 to 0.
    NarrowUShortPlaneToByte(s, d, 0, 2);
    NarrowUShortPlaneToByte(s + 4, d + 4, 1, 1);
    EXPECT_EQ(d[4], 255);
    EXPECT_EQ(d[5], 0);
    for (int n : {9, 10, 33}) {  // 18, 20 and 66 samples
        // Each count is checked sample by sample against (u >> 2) & 255, so every position,
        // including those past the vector boundary, must agree.
        auto u = RandomPlane<uint16_t>(size_t(2) * n, 0, 65535, n);
        std::vector<uint8_t> o(size_t(2) * n);
        NarrowUShortPlaneToByte(u.data(), o.data(), n, 1);
        for (size_t i = 0; i < o.size(); ++i) ASSERT_EQ(o[i], (u[i] >> 2) & 255);
    }
}
