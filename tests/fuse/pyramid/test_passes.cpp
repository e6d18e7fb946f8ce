// One-dimensional halving passes, border extension and power-of-two
// resampling.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/imgproc.hpp>

#include "PyramidTestUtil.h"

using namespace pyrtest;

namespace {

// Line rules on one channel, as the edge weights are defined: the
// replicated five-tap rule, and the six-tap rule whose end repeats the last pair.
std::vector<int64_t> Line5Sums(const std::vector<int64_t>& v) {
    // Each output is taken at an even index i, so n samples give (n + 1) / 2 sums. Indices past
    // either end are clamped to the nearest sample. The sums are left unscaled (the weights total
    // 16); for example n = 3 gives two sums, centred on samples 0 and 2.
    const int n = int(v.size());
    std::vector<int64_t> o;
    for (int i = 0; i < n; i += 2) {
        auto g = [&](int p) { return v[size_t(Clamp(p, 0, n - 1))]; };
        o.push_back(g(i - 2) + 4 * g(i - 1) + 6 * g(i) + 4 * g(i + 1) + g(i + 2));
    }
    return o;
}

// Works on the even part ne of the line and adds one extra sum when n is odd. The weights total
// 32. For n = 3 (ne = 2), output 0 reads v0, v0, v0, v1, v0, v1 and so sums to 21 v0 + 11 v1.
std::vector<int64_t> Line6Sums(const std::vector<int64_t>& v) {
    const int n = int(v.size());
    // Clearing the low bit gives the largest even length; for n = 7, ne = 6.
    const int ne = n & ~1;
    std::vector<int64_t> o;
    auto g = [&](int p) {
        if (p < 0) return v[0];
        // Positions ne and ne + 1 read back the last even pair (ne - 2, ne - 1) rather than
        // clamping to one sample.
        if (p == ne) return v[size_t(ne - 2)];
        if (p == ne + 1) return v[size_t(ne - 1)];
        return v[size_t(p)];
    };
    for (int i = 0; i < ne; i += 2) o.push_back(g(i - 2) + 5 * g(i - 1) + 10 * g(i) + 10 * g(i + 1) + 5 * g(i + 2) + g(i + 3));
    // The odd tail weighs the two samples before the last one equally, so v[n - 1] itself never
    // enters a sum.
    if (n & 1) o.push_back(16 * v[size_t(n - 3)] + 16 * v[size_t(n - 2)]);
    return o;
}

// Signed planes divide toward zero, as C++ integer division does, so -22 at shift 4 gives -1;
// unsigned planes shift, which floors.
template <typename T>
int64_t Norm(int64_t s, int shift) {
    return std::is_signed<T>::value ? s / (int64_t(1) << shift) : (s >> shift);
}

// Checks one row pass and one column pass of a given type against the line rules, reading each row
// or column of a random plane as one line.
template <typename T>
void CheckRowsAndColumns(int w, int h, int dim, uint32_t seed, int64_t lo, int64_t hi, bool six,
                         void (CGaussianPyramid2::*rowsOp)(const T*, T*, int, int, int),
                         void (CGaussianPyramid2::*colsOp)(const T*, T*, int, int, int)) {
    CGaussianPyramid2 pyr;
    auto s = RandomPlane<T>(size_t(w) * h * dim, lo, hi, seed);
    const int shift = six ? 5 : 4;
    // The row pass is compared only for even widths, since an odd width is refused (see
    // WorkedValues); the column pass below accepts any height.
    if (!(w & 1)) {
        std::vector<T> o(size_t(w / 2) * h * dim);
        (pyr.*rowsOp)(s.data(), o.data(), w, h, dim);
        for (int y = 0; y < h; ++y)
            for (int ch = 0; ch < dim; ++ch) {
                std::vector<int64_t> line;
                for (int x = 0; x < w; ++x) line.push_back(At(s, w, dim, x, y, ch));
                auto e = six ? Line6Sums(line) : Line5Sums(line);
                for (size_t k = 0; k < e.size(); ++k)
                    ASSERT_EQ(int64_t(o[(size_t(y) * (w / 2) + k) * dim + ch]), Norm<T>(e[k], shift)) << y << " " << k;
            }
    }
    // An odd height keeps its extra output row, for example h = 5 gives 3 rows.
    const int oh = (h + 1) / 2;
    std::vector<T> oc(size_t(w) * oh * dim);
    (pyr.*colsOp)(s.data(), oc.data(), w, h, dim);
    for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < dim; ++ch) {
            std::vector<int64_t> line;
            for (int y = 0; y < h; ++y) line.push_back(At(s, w, dim, x, y, ch));
            auto e = six ? Line6Sums(line) : Line5Sums(line);
            // The reference must produce exactly oh sums, or the indexing below would read past
            // the line.
            ASSERT_EQ(int(e.size()), oh);
            for (int k = 0; k < oh; ++k)
                ASSERT_EQ(int64_t(oc[(size_t(k) * w + x) * dim + ch]), Norm<T>(e[size_t(k)], shift)) << x << " " << k;
        }
}

}  // namespace

TEST(OneDimensionalHalving, MatchesTheLineRules) {
    // The widths include 7, so for that size only the column passes are checked; heights 3, 5 and
    // 9 exercise the odd column tail.
    const int sizes[][2] = {{2, 2}, {4, 3}, {6, 5}, {10, 4}, {7, 9}};
    uint32_t seed = 700;
    for (auto& sz : sizes)
        for (int dim : {1, 2, 3, 20}) {
            const int w = sz[0], h = sz[1];
            CheckRowsAndColumns<uint8_t>(w, h, dim, seed++, 0, 255, false, &CGaussianPyramid2::DownScaleByteRows5Tap,
                                         &CGaussianPyramid2::DownScaleByteColumns5Tap);
            CheckRowsAndColumns<int16_t>(w, h, dim, seed++, -32768, 32767, false,
                                         &CGaussianPyramid2::DownScaleShortRows5Tap,
                                         &CGaussianPyramid2::DownScaleShortColumns5Tap);
            CheckRowsAndColumns<uint8_t>(w, h, dim, seed++, 0, 255, true, &CGaussianPyramid2::DownScaleByteRows6Tap,
                                         &CGaussianPyramid2::DownScaleByteColumns6Tap);
            CheckRowsAndColumns<int16_t>(w, h, dim, seed++, -32768, 32767, true,
                                         &CGaussianPyramid2::DownScaleShortRows6Tap,
                                         &CGaussianPyramid2::DownScaleShortColumns6Tap);
            CheckRowsAndColumns<uint16_t>(w, h, dim, seed++, 0, 65535, true, &CGaussianPyramid2::DownScaleUShortRows6Tap,
                                          &CGaussianPyramid2::DownScaleUShortColumns6Tap);
        }
}

TEST(OneDimensionalHalving, WorkedValues) {
    CGaussianPyramid2 pyr;
    int16_t a[5] = {0, 0, -1, 0, 0}, oa[3];
    // a holds five values, but only the first four are read; position 2 sums 4 * 0 + 6 * -1 + 4 *
    // 0 + 0 = -6.
    pyr.DownScaleShortRows5Tap(a, oa, 4, 1, 1);  // width 4: outputs at 0 and 2
    EXPECT_EQ(oa[1], 0);                          // sum -6 truncates to 0
    int16_t b[4] = {-2, 0, 0, 0}, ob[2];
    pyr.DownScaleShortRows5Tap(b, ob, 4, 1, 1);
    // The clamped left border counts -2 three times: -2 - 8 - 12 = -22, which truncates to -1
    // where a floor would give -2.
    EXPECT_EQ(ob[0], -1);  // -22 / 16
    uint8_t c[2] = {10, 200}, oc[1];
    pyr.DownScaleByteRows5Tap(c, oc, 2, 1, 1);
    // Width 2, with both borders clamped: 10 + 40 + 60 = 110 from the first sample and 800 + 200 =
    // 1000 from the second.
    EXPECT_EQ(oc[0], (11 * 10 + 5 * 200) >> 4);
    uint8_t d[4] = {1, 2, 3, 250}, od[2];
    pyr.DownScaleByteRows6Tap(d, od, 4, 1, 1);
    EXPECT_EQ(od[0], (16 * 1 + 10 * 2 + 5 * 3 + 250) >> 5);
    // Output 1 reads samples 0..3 and then positions 4 and 5, which map back to samples 2 and 3;
    // this gives weights 1, 5, 15, 11.
    EXPECT_EQ(od[1], (1 + 5 * 2 + 15 * 3 + 11 * 250) >> 5);
    pyr.DownScaleByteRows6Tap(c, od, 2, 1, 1);
    EXPECT_EQ(od[0], (21 * 10 + 11 * 200) >> 5);
    // Columns with h = 3.
    uint8_t col[3] = {40, 100, 250}, o6[2], o5[2];
    pyr.DownScaleByteColumns6Tap(col, o6, 1, 3, 1);
    EXPECT_EQ(o6[0], (21 * 40 + 11 * 100) >> 5);
    // The odd tail is 16 * 40 + 16 * 100 = 2240, which shifts to 70; the sample 250 is never read.
    EXPECT_EQ(o6[1], (16 * 40 + 16 * 100) >> 5);
    pyr.DownScaleByteColumns5Tap(col, o5, 1, 3, 1);
    EXPECT_EQ(o5[0], (11 * 40 + 4 * 100 + 250) >> 4);
    // Output 1 is centred on the last sample, so positions 3 and 4 clamp to it: 4 + 6 + 1 = 11
    // times 250.
    EXPECT_EQ(o5[1], (40 + 4 * 100 + 11 * 250) >> 4);
    // Constants, including 65535.
    std::vector<uint16_t> u(8 * 6, 65535), ou(4 * 6), oc2(8 * 3);
    pyr.DownScaleUShortRows6Tap(u.data(), ou.data(), 8, 6, 1);
    pyr.DownScaleUShortColumns6Tap(u.data(), oc2.data(), 8, 6, 1);
    // A constant 65535 must survive the sum and shift, since 32 * 65535 >> 5 = 65535.
    for (uint16_t v : ou) EXPECT_EQ(v, 65535);
    for (uint16_t v : oc2) EXPECT_EQ(v, 65535);
    // rows = 0 writes nothing; an odd width is refused.
    uint8_t guard[4] = {5, 5, 5, 5};
    pyr.DownScaleByteRows5Tap(d, guard, 4, 0, 1);
    // The capture starts after the rows = 0 call, so the count of 1 refers only to the refused odd
    // width.
    LogCapture log;
    pyr.DownScaleByteRows5Tap(d, guard, 3, 1, 1);
    for (uint8_t v : guard) EXPECT_EQ(v, 5);
    EXPECT_EQ(log.Count(), 1u);
}

TEST(BorderExtension, ReplicatesTheLastColumnAndRow) {
    CGaussianPyramid2 pyr;
    uint8_t s[6] = {1, 2, 3, 4, 5, 6}, d[16];
    // A 3 x 2 plane is enlarged to 4 x 4: column 2 is copied into column 3, and row 1 is copied
    // into rows 2 and 3.
    pyr.ExtendByteImage(s, d, 3, 2, 4, 4, 1);
    const uint8_t e[16] = {1, 2, 3, 3, 4, 5, 6, 6, 4, 5, 6, 6, 4, 5, 6, 6};
    EXPECT_EQ(std::vector<uint8_t>(d, d + 16), std::vector<uint8_t>(e, e + 16));
    for (int dim : {1, 3, 20}) {
        const int w = 5, h = 3, W = 6, H = 4;
        auto si = RandomPlane<int32_t>(size_t(w) * h * dim, INT32_MIN, INT32_MAX, 8 + dim);
        std::vector<int32_t> di(size_t(W) * H * dim);
        pyr.ExtendIntImage(si.data(), di.data(), w, h, W, H, dim);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int ch = 0; ch < dim; ++ch)
                    ASSERT_EQ(di[(size_t(y) * W + x) * dim + ch], si[(size_t(std::min(y, h - 1)) * w + std::min(x, w - 1)) * dim + ch]);
        // Short and UShort move the same 16-bit patterns.
        auto ss = RandomPlane<int16_t>(size_t(w) * h * dim, -32768, 32767, 3 + dim);
        std::vector<int16_t> ds(size_t(W) * H * dim);
        std::vector<uint16_t> du(ds.size());
        pyr.ExtendShortImage(ss.data(), ds.data(), w, h, W, H, dim);
        // The same bits are passed as unsigned, so the two extensions must agree bit for bit.
        pyr.ExtendUShortImage(reinterpret_cast<const uint16_t*>(ss.data()), du.data(), w, h, W, H, dim);
        for (size_t i = 0; i < ds.size(); ++i) ASSERT_EQ(uint16_t(ds[i]), du[i]);
    }
    uint8_t one = 42, four[4];
    // The smallest case: one pixel fills the whole 2 x 2 plane.
    pyr.ExtendByteImage(&one, four, 1, 1, 2, 2, 1);
    for (uint8_t v : four) EXPECT_EQ(v, 42);
}

TEST(PowerOfTwoResampling, BoxReductionsMatchBlockMeans) {
    CGaussianPyramid2 pyr;
    for (int k : {0, 1, 2, 3})
        for (int dim : {1, 2, 3}) {
            // B runs from 1 to 8. Because 13 and 11 are not multiples of B, the trailing partial
            // blocks are dropped: ow = 13 / B, so B = 8 gives a single output column and row.
            const int B = 1 << k, w = 13, h = 11;
            auto sb = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, 40 + k * 3 + dim);
            auto ss = RandomPlane<int16_t>(size_t(w) * h * dim, -32768, 32767, 90 + k * 3 + dim);
            const int ow = w / B, oh = h / B;
            std::vector<uint8_t> rb(size_t(ow) * h * dim), cb(size_t(w) * oh * dim), ib(size_t(ow) * oh * dim);
            std::vector<int16_t> rs(rb.size()), cs(cb.size()), is(ib.size());
            pyr.AvgDownScaleByteRows(sb.data(), rb.data(), w, h, dim, k);
            pyr.AvgDownScaleByteColumns(sb.data(), cb.data(), w, h, dim, k);
            pyr.AvgDownScaleByteImage(sb.data(), ib.data(), w, h, dim, k);
            pyr.AvgDownScaleShortRows(ss.data(), rs.data(), w, h, dim, k);
            pyr.AvgDownScaleShortColumns(ss.data(), cs.data(), w, h, dim, k);
            pyr.AvgDownScaleShortImage(ss.data(), is.data(), w, h, dim, k);
            // This generic lambda sums a bw x bh block of either plane, in 64 bits.
            auto block = [&](auto& s, int x0, int y0, int bw, int bh, int ch) {
                int64_t sum = 0;
                for (int y = y0; y < y0 + bh; ++y)
                    for (int x = x0; x < x0 + bw; ++x) sum += At(s, w, dim, x, y, ch);
                return sum;
            };
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    for (int ch = 0; ch < dim; ++ch) {
                        if (x < ow) {
                            // Box means floor for both types, unlike the five-tap passes, which
                            // truncate signed sums.
                            ASSERT_EQ(rb[(size_t(y) * ow + x) * dim + ch], FloorDiv(block(sb, x * B, y, B, 1, ch), B));
                            ASSERT_EQ(rs[(size_t(y) * ow + x) * dim + ch], FloorDiv(block(ss, x * B, y, B, 1, ch), B));
                        }
                        if (y < oh) {
                            ASSERT_EQ(cb[(size_t(y) * w + x) * dim + ch], FloorDiv(block(sb, x, y * B, 1, B, ch), B));
                            ASSERT_EQ(cs[(size_t(y) * w + x) * dim + ch], FloorDiv(block(ss, x, y * B, 1, B, ch), B));
                        }
                        if (x < ow && y < oh) {
                            ASSERT_EQ(ib[(size_t(y) * ow + x) * dim + ch], FloorDiv(block(sb, x * B, y * B, B, B, ch), B * B));
                            ASSERT_EQ(is[(size_t(y) * ow + x) * dim + ch], FloorDiv(block(ss, x * B, y * B, B, B, ch), B * B));
                        }
                    }
        }
    // Worked values.
    uint8_t a[2] = {1, 2}, oa[1];
    pyr.AvgDownScaleByteRows(a, oa, 2, 1, 1, 1);
    EXPECT_EQ(oa[0], 1);
    int16_t b[2] = {-1, 0}, ob[1];
    pyr.AvgDownScaleShortRows(b, ob, 2, 1, 1, 1);
    // -1 / 2 floors to -1 here; truncation would give 0.
    EXPECT_EQ(ob[0], -1);
    uint8_t c[4] = {1, 2, 3, 4}, oc[1];
    pyr.AvgDownScaleByteImage(c, oc, 2, 2, 1, 1);
    // The block sum is 10, and 10 / 4 floors to 2.
    EXPECT_EQ(oc[0], 2);
}

TEST(PowerOfTwoResampling, LinearEnlargementWeights) {
    CGaussianPyramid2 pyr;
    uint8_t a[2] = {0, 4}, oa[4];
    pyr.LinearUpScaleByteRows(a, oa, 2, 1, 1, 1);
    // With B = 2, outputs 1 and 2 sit a quarter and three quarters of the way from 0 to 4. Outputs
    // 0 and 3 lie outside the sample centres and clamp to the end samples.
    EXPECT_EQ(std::vector<uint8_t>(oa, oa + 4), (std::vector<uint8_t>{0, 1, 3, 4}));
    uint8_t b[2] = {0, 1};
    pyr.LinearUpScaleByteRows(b, oa, 2, 1, 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(oa, oa + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    int16_t c[2] = {-1, 0}, oc[4];
    pyr.LinearUpScaleShortRows(c, oc, 2, 1, 1, 1);
    // Output 1 is (-1 * 3 + 0) / 4, which truncates to 0; enlargement truncates toward zero for
    // signed values.
    EXPECT_EQ(std::vector<int16_t>(oc, oc + 4), (std::vector<int16_t>{-1, 0, 0, 0}));
    // k = 3 against positions (m + 1/2) / B - 1/2 with exact rational weights.
    for (int k : {1, 2, 3}) {
        const int B = 1 << k, w = 5, h = 4, dim = 2;
        auto s = RandomPlane<int16_t>(size_t(w) * h * dim, -3000, 3000, 60 + k);
        // The row form is w * B wide over h rows. The column form is w wide over h * B rows, so
        // both hold the same number of samples.
        std::vector<int16_t> r(size_t(w) * B * h * dim), col(size_t(w) * h * B * dim);
        pyr.LinearUpScaleShortRows(s.data(), r.data(), w, h, dim, k);
        pyr.LinearUpScaleShortColumns(s.data(), col.data(), w, h, dim, k);
        for (int m = 0; m < w * B; ++m) {
            // Twice-B-scaled position: 2 * B * pos = 2m + 1 - B.
            int num = 2 * m + 1 - B;
            // A negative num is never below 1 - B, so its floor is -1 anyway. Both neighbours then
            // clamp to sample 0 and frac does not matter.
            int x0 = FloorDiv(num, 2 * B) >= 0 ? int(FloorDiv(num, 2 * B)) : -1;
            int frac = num - x0 * 2 * B;  // weight of the right neighbour, out of 2B
            for (int y = 0; y < h; ++y)
                for (int ch = 0; ch < dim; ++ch) {
                    int64_t l = At(s, w, dim, Clamp(x0, 0, w - 1), y, ch), rr = At(s, w, dim, Clamp(x0 + 1, 0, w - 1), y, ch);
                    // Dividing by 2B in C++ truncates toward zero, and this is the rounding the
                    // short passes must match.
                    int64_t e = (l * (2 * B - frac) + rr * frac) / (2 * B);
                    ASSERT_EQ(r[(size_t(y) * w * B + m) * dim + ch], e) << k << " " << m;
                }
        }
        // The column form is the row form on the transposed plane.
        for (int y = 0; y < h * B; ++y)
            for (int x = 0; x < w; ++x)
                for (int ch = 0; ch < dim; ++ch) {
                    int num = 2 * y + 1 - B;
                    int y0 = FloorDiv(num, 2 * B) >= 0 ? int(FloorDiv(num, 2 * B)) : -1;
                    int frac = num - y0 * 2 * B;
                    int64_t u = At(s, w, dim, x, Clamp(y0, 0, h - 1), ch), d = At(s, w, dim, x, Clamp(y0 + 1, 0, h - 1), ch);
                    ASSERT_EQ(col[(size_t(y) * w + x) * dim + ch], (u * (2 * B - frac) + d * frac) / (2 * B));
                }
    }
    // k = 0 is refused and writes nothing.
    LogCapture log;
    uint8_t guard[2] = {9, 9};
    // The call is made with k = 0, so the output would have the same size as the input; it is
    // refused and logged once.
    pyr.LinearUpScaleByteRows(a, guard, 2, 1, 1, 0);
    EXPECT_EQ(guard[0], 9);
    EXPECT_EQ(log.Count(), 1u);
}

TEST(PowerOfTwoResampling, LinearEnlargementUpToTheLargestExponentOfEachType) {
    // The weighted sums reach 2B times the largest magnitude: within 32 bits up to k = 22 for
    // bytes (510 * 2^22 < 2^31) and k = 15 for shorts (32768 * 2^16 = 2^31 for the negative
    // extreme); one more is refused and writes nothing.
    CGaussianPyramid2 pyr;
    // This closed form has only two samples, so positions before sample 0 or past sample 1 return
    // the end values directly.
    auto expect = [](int64_t p0, int64_t p1, int k, int m) {
        // Output m of the two-sample row (p0, p1) at position (m + 1/2) / B - 1/2, truncated
        // toward zero.
        const int64_t B = int64_t(1) << k;
        const int64_t num = 2 * m + 1 - B;  // 2B times the position
        if (num <= 0) return p0;
        if (num >= 2 * B) return p1;
        return (p0 * (2 * B - num) + p1 * num) / (2 * B);
    };
    {
        const int k = 22, B = 1 << k;
        const uint8_t src[2] = {0, 255};
        // Filling with 7 shows up any output left unwritten, because no interpolation between 0
        // and 255 is checked against 7 unless the expected value is 7.
        std::vector<uint8_t> rows(size_t(2) * B, 7), cols(size_t(2) * B, 7);
        pyr.LinearUpScaleByteRows(src, rows.data(), 2, 1, 1, k);
        // A one-wide, two-high column holds the same data as the two-sample row, so the two forms
        // must give identical results.
        pyr.LinearUpScaleByteColumns(src, cols.data(), 1, 2, 1, k);
        for (int m : {0, B / 2 - 1, B / 2, B - 1, B, B + 1, 3 * B / 2 - 1, 3 * B / 2, 2 * B - 1, 12345, B + 777}) {
            ASSERT_EQ(rows[m], expect(0, 255, k, m)) << m;
            ASSERT_EQ(cols[m], expect(0, 255, k, m)) << m;
        }
        EXPECT_EQ(rows[B], 127);  // first sample past the middle: 255 (B + 1) / 2B truncates to 127
    }
    {
        // A row of 17 samples enlarged by 2^22: 71,303,168 outputs in one row, written whole.
        const int k = 22, B = 1 << k, w = 17;
        uint8_t src[w];
        for (int x = 0; x < w; ++x) src[x] = uint8_t(10 + (x * 97) % 240);  // never the fill 7
        std::vector<uint8_t> rows(size_t(w) * B, 7);
        pyr.LinearUpScaleByteRows(src, rows.data(), w, 1, 1, k);
        // No output can be 7 if every output was written, because all source values are at least
        // 10 and any interpolation between them is too.
        EXPECT_EQ(memchr(rows.data(), 7, rows.size()), nullptr);
        for (int x = 0; x < w; ++x)
            for (int j : {0, 1, B / 2 - 1, B / 2, B / 2 + 1, B - 1, 777777}) {
                // Output m sits at 2B times the source position num = 2m + 1 - B, between
                // samples x0 and x0 + 1 (clamped) with the right one weighted frac / 2B.
                const int64_t m = int64_t(x) * B + j, num = 2 * m + 1 - B;
                // A non-negative num makes truncating division a floor; a negative num only occurs
                // in the first half block of sample 0.
                const int64_t x0 = num >= 0 ? num / (2 * B) : -1, frac = num - x0 * 2 * B;
                const int64_t l = src[Clamp(int(x0), 0, w - 1)], r = src[Clamp(int(x0) + 1, 0, w - 1)];
                ASSERT_EQ(rows[size_t(m)], (l * (2 * B - frac) + r * frac) / (2 * B)) << x << " " << j;
            }
    }
    {
        // With B = 32768, all 65536 outputs are checked at both extremes of the short range.
        const int k = 15, B = 1 << k;
        const int16_t src[2] = {-32768, 32767};
        std::vector<int16_t> rows(size_t(2) * B), cols(size_t(2) * B);
        pyr.LinearUpScaleShortRows(src, rows.data(), 2, 1, 1, k);
        pyr.LinearUpScaleShortColumns(src, cols.data(), 1, 2, 1, k);
        for (int m = 0; m < 2 * B; ++m) {
            ASSERT_EQ(rows[m], expect(-32768, 32767, k, m)) << m;
            ASSERT_EQ(cols[m], expect(-32768, 32767, k, m)) << m;
        }
    }
    LogCapture log;
    uint8_t guard8[4] = {9, 9, 9, 9};
    int16_t guard16[4] = {9, 9, 9, 9};
    const uint8_t s8[2] = {1, 2};
    const int16_t s16[2] = {1, 2};
    // One exponent past each type's limit is passed, and the guards would overflow if anything
    // were written.
    pyr.LinearUpScaleByteRows(s8, guard8, 2, 1, 1, 23);
    pyr.LinearUpScaleByteColumns(s8, guard8, 1, 2, 1, 23);
    pyr.LinearUpScaleShortRows(s16, guard16, 2, 1, 1, 16);
    pyr.LinearUpScaleShortColumns(s16, guard16, 1, 2, 1, 16);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(guard8[i], 9);
        EXPECT_EQ(guard16[i], 9);
    }
    // The four refused calls each log once.
    EXPECT_EQ(log.Count(), 4u);
}

TEST(PowerOfTwoResampling, CloseToOpenCv) {
    CGaussianPyramid2 pyr;
    const int w = 24, h = 16;
    auto s = RandomPlane<uint8_t>(size_t(w) * h, 0, 255, 5);
    cv::Mat src(h, w, CV_8UC1, s.data()), area, lin;
    std::vector<uint8_t> half(size_t(w / 2) * (h / 2));
    // One halving is compared with OpenCV's area resize. The floored block mean is allowed to be
    // equal to OpenCV's value or one below it.
    pyr.AvgDownScaleByteImage(s.data(), half.data(), w, h, 1, 1);
    cv::resize(src, area, cv::Size(w / 2, h / 2), 0, 0, cv::INTER_AREA);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) {
            int d = int(half[size_t(y) * (w / 2) + x]) - int(area.at<uint8_t>(y, x));
            ASSERT_TRUE(d == 0 || d == -1) << d;
        }
    std::vector<uint8_t> rows(size_t(2) * w * h), both(size_t(4) * w * h);
    pyr.LinearUpScaleByteRows(s.data(), rows.data(), w, h, 1, 1);
    // The column pass reads the row pass output, whose width is 2w, so the two passes together
    // make a 2x bilinear enlargement that OpenCV's linear resize must match within 1.
    pyr.LinearUpScaleByteColumns(rows.data(), both.data(), 2 * w, h, 1, 1);
    cv::resize(src, lin, cv::Size(2 * w, 2 * h), 0, 0, cv::INTER_LINEAR);
    for (int y = 0; y < 2 * h; ++y)
        for (int x = 0; x < 2 * w; ++x)
            ASSERT_LE(std::abs(int(both[size_t(y) * 2 * w + x]) - int(lin.at<uint8_t>(y, x))), 1);
}
