// One-row kernels run on their own: the decimating row kernels and row
// combines of the one-dimensional halving passes, the six-tap row pass of the
// signed 16-bit halving, the bilinear and binomial row doublings and the cubic
// column-row kernel. Each is checked against a reference written here from the
// line rules (padded lines and explicit weight folding), against values
// computed by hand, and for writing exactly its own output range.
#include <gtest/gtest.h>

#include <type_traits>

#include "PyramidTestUtil.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"

using namespace pyrtest;

namespace {

const int kRkSentinelCount = 8;

// Division by 2^shift as the halving kernels normalise: toward zero for the
// signed type (sign and magnitude apart), a plain floor for the unsigned ones.
template <typename T>
int64_t RkNormalise(int64_t s, int shift) {
    if (std::is_signed<T>::value && s < 0) return -((-s) >> shift);
    return s >> shift;
}

// Five-tap halving of one line: the line padded with two copies of its first
// and two of its last sample, the taps slid over the padded line in steps of 2.
std::vector<int64_t> RkHalve5Line(const std::vector<int64_t>& v) {
    std::vector<int64_t> p{v.front(), v.front()};
    p.insert(p.end(), v.begin(), v.end());
    p.push_back(v.back());
    p.push_back(v.back());
    std::vector<int64_t> o;
    for (size_t k = 0; 2 * k < v.size(); ++k)
        o.push_back(p[2 * k] + 4 * p[2 * k + 1] + 6 * p[2 * k + 2] + 4 * p[2 * k + 3] + p[2 * k + 4]);
    return o;
}

// Six-tap halving of one line: the even part padded with two copies of the
// first sample in front and the last pair repeated behind; an odd line adds
// 16 * v[n - 3] + 16 * v[n - 2].
std::vector<int64_t> RkHalve6Line(const std::vector<int64_t>& v) {
    const size_t n = v.size(), ne = n & ~size_t(1);
    std::vector<int64_t> p{v[0], v[0]};
    p.insert(p.end(), v.begin(), v.begin() + long(ne));
    p.push_back(v[ne - 2]);
    p.push_back(v[ne - 1]);
    std::vector<int64_t> o;
    for (size_t k = 0; k < ne / 2; ++k)
        o.push_back(p[2 * k] + 5 * p[2 * k + 1] + 10 * p[2 * k + 2] + 10 * p[2 * k + 3] + 5 * p[2 * k + 4] +
                    p[2 * k + 5]);
    if (n & 1) o.push_back(16 * v[n - 3] + 16 * v[n - 2]);
    return o;
}

template <typename T>
struct RkLimits {
    static int64_t Lo() { return std::is_signed<T>::value ? -32768 : 0; }
    static int64_t Hi() { return std::is_same<T, uint8_t>::value ? 255 : (std::is_signed<T>::value ? 32767 : 65535); }
};

// Runs a decimating row kernel on a random row (or a constant row at either end
// of the range) and checks every channel against the line reference and the
// sentinels after the (w + 1) / 2 output pixels.
template <typename T>
void RkCheckDecimate(void (*kernel)(const T*, T*, int, int), bool six, int w, int dim, int fill, uint32_t seed) {
    std::vector<T> src = RandomPlane<T>(size_t(w) * dim, RkLimits<T>::Lo(), RkLimits<T>::Hi(), seed);
    if (fill == 1) std::fill(src.begin(), src.end(), T(RkLimits<T>::Lo()));
    if (fill == 2) std::fill(src.begin(), src.end(), T(RkLimits<T>::Hi()));
    const int nOut = (w + 1) / 2;
    std::vector<T> dst(size_t(nOut) * dim + kRkSentinelCount, T(0x5A));
    kernel(src.data(), dst.data(), w, dim);
    for (int ch = 0; ch < dim; ++ch) {
        std::vector<int64_t> line;
        for (int x = 0; x < w; ++x) line.push_back(int64_t(src[size_t(x) * dim + ch]));
        const std::vector<int64_t> sums = six ? RkHalve6Line(line) : RkHalve5Line(line);
        ASSERT_EQ(int(sums.size()), nOut);
        for (int k = 0; k < nOut; ++k)
            ASSERT_EQ(int64_t(dst[size_t(k) * dim + ch]), RkNormalise<T>(sums[size_t(k)], six ? 5 : 4))
                << "w " << w << " dim " << dim << " ch " << ch << " k " << k;
    }
    for (size_t i = size_t(nOut) * dim; i < dst.size(); ++i) ASSERT_EQ(dst[i], T(0x5A)) << "wrote past the row";
}

// Runs a row combine on separately allocated source rows (row r of the set may
// repeat another row) and checks the weighted sums and the sentinels.
template <typename T, int N>
void RkCheckCombine(void (*kernel)(const T* const[N], T*, int, int), int w, int dim, int fill, uint32_t seed) {
    static const int64_t kW5[5] = {1, 4, 6, 4, 1}, kW6[6] = {1, 5, 10, 10, 5, 1};
    const int64_t* wts = N == 5 ? kW5 : kW6;
    const size_t n = size_t(w) * dim;
    std::vector<std::vector<T>> rows;
    for (int r = 0; r < N; ++r) {
        rows.push_back(RandomPlane<T>(n, RkLimits<T>::Lo(), RkLimits<T>::Hi(), seed + uint32_t(r)));
        if (fill) std::fill(rows.back().begin(), rows.back().end(), T(fill == 1 ? RkLimits<T>::Lo() : RkLimits<T>::Hi()));
    }
    const T* ptrs[N];
    for (int r = 0; r < N; ++r) ptrs[r] = rows[size_t(r)].data();
    if (seed & 1) ptrs[N - 1] = ptrs[0];  // a set that names one row twice
    std::vector<T> dst(n + kRkSentinelCount, T(0x5A));
    kernel(ptrs, dst.data(), w, dim);
    for (size_t e = 0; e < n; ++e) {
        int64_t s = 0;
        for (int r = 0; r < N; ++r) s += wts[r] * int64_t(ptrs[r][e]);
        ASSERT_EQ(int64_t(dst[e]), RkNormalise<T>(s, N == 5 ? 4 : 5)) << "w " << w << " dim " << dim << " e " << e;
    }
    for (size_t i = n; i < dst.size(); ++i) ASSERT_EQ(dst[i], T(0x5A)) << "wrote past the row";
}

}  // namespace

TEST(HalvingRowKernels, DecimatingKernelsFollowTheLineRules) {
    // Widths 2 and 3 meet both borders in one output; odd widths give the extra
    // pixel centred on (five-tap) or before (six-tap) the last sample; channel
    // counts from 18 (bytes) and 10 (16-bit) take the grouped path.
    const int widths[] = {2, 3, 4, 5, 6, 7, 8, 9, 33};
    const int dims[] = {1, 2, 3, 10, 18, 20};
    uint32_t seed = 11;
    for (int w : widths)
        for (int dim : dims)
            for (int fill : {0, 1, 2}) {
                RkCheckDecimate<uint8_t>(&CGaussianPyramid2::DecimateByteRow5Tap, false, w, dim, fill, seed++);
                RkCheckDecimate<int16_t>(&CGaussianPyramid2::DecimateShortRow5Tap, false, w, dim, fill, seed++);
                RkCheckDecimate<uint8_t>(&CGaussianPyramid2::DecimateByteRow6Tap, true, w, dim, fill, seed++);
                RkCheckDecimate<int16_t>(&CGaussianPyramid2::DecimateShortRow6Tap, true, w, dim, fill, seed++);
                RkCheckDecimate<uint16_t>(&CGaussianPyramid2::DecimateUShortRow6Tap, true, w, dim, fill, seed++);
            }
}

TEST(HalvingRowKernels, CombinesWeightTheRowsInOrder) {
    const int widths[] = {1, 2, 3, 7, 16, 17};
    const int dims[] = {1, 3, 10, 18};
    uint32_t seed = 500;
    for (int w : widths)
        for (int dim : dims)
            for (int fill : {0, 1, 2}) {
                RkCheckCombine<uint8_t, 5>(&CGaussianPyramid2::CombineByteRows5Tap, w, dim, fill, seed++);
                RkCheckCombine<int16_t, 5>(&CGaussianPyramid2::CombineShortRows5Tap, w, dim, fill, seed++);
                RkCheckCombine<uint8_t, 6>(&CGaussianPyramid2::CombineByteRows6Tap, w, dim, fill, seed++);
                RkCheckCombine<int16_t, 6>(&CGaussianPyramid2::CombineShortRows6Tap, w, dim, fill, seed++);
                RkCheckCombine<uint16_t, 6>(&CGaussianPyramid2::CombineUShortRows6Tap, w, dim, fill, seed++);
            }
}

TEST(HalvingRowKernels, ValuesComputedByHand) {
    // Short five-tap truncates toward zero: 0, 0, -1, 0, 0 sums to -6 at its
    // centre (0, a floor gives -1); -2, 0, 0, 0, 0 sums to -22 at the first
    // output (-1, a floor gives -2); a row of -1 stays -1.
    int16_t a[5] = {0, 0, -1, 0, 0}, oa[3];
    CGaussianPyramid2::DecimateShortRow5Tap(a, oa, 5, 1);
    EXPECT_EQ(oa[1], 0);
    int16_t b[5] = {-2, 0, 0, 0, 0}, ob[3];
    CGaussianPyramid2::DecimateShortRow5Tap(b, ob, 5, 1);
    EXPECT_EQ(ob[0], -1);
    int16_t m1[6] = {-1, -1, -1, -1, -1, -1}, om1[3];
    CGaussianPyramid2::DecimateShortRow5Tap(m1, om1, 6, 1);
    CGaussianPyramid2::DecimateShortRow6Tap(m1, om1, 6, 1);
    for (int16_t v : om1) EXPECT_EQ(v, -1);
    // Width 2: five-tap (11 * 10 + 5 * 200) >> 4 = 69; six-tap (21 * 10 + 11 * 200) >> 5 = 75.
    uint8_t c[2] = {10, 200}, oc[1];
    CGaussianPyramid2::DecimateByteRow5Tap(c, oc, 2, 1);
    EXPECT_EQ(oc[0], 69);
    CGaussianPyramid2::DecimateByteRow6Tap(c, oc, 2, 1);
    EXPECT_EQ(oc[0], 75);
    // Six-tap width 4: (16 + 20 + 15 + 250) >> 5 = 9 and (1 + 10 + 45 + 2750) >> 5 = 87.
    uint8_t d[4] = {1, 2, 3, 250}, od[2];
    CGaussianPyramid2::DecimateByteRow6Tap(d, od, 4, 1);
    EXPECT_EQ(od[0], 9);
    EXPECT_EQ(od[1], 87);
    // Six-tap width 3: 21 * 40 + 11 * 100 = 1940 -> 60, then 16 * 40 + 16 * 100 = 2240 -> 70;
    // the third sample enters no output.
    uint8_t e[3] = {40, 100, 250}, oe[2];
    CGaussianPyramid2::DecimateByteRow6Tap(e, oe, 3, 1);
    EXPECT_EQ(oe[0], 60);
    EXPECT_EQ(oe[1], 70);
    // Five-tap width 3: (11 * 40 + 4 * 100 + 250) >> 4 = 68, (40 + 400 + 2750) >> 4 = 199.
    CGaussianPyramid2::DecimateByteRow5Tap(e, oe, 3, 1);
    EXPECT_EQ(oe[0], 68);
    EXPECT_EQ(oe[1], 199);
    // Signed combines at the truncation edges of 16 and 32.
    const int16_t z[1] = {0};
    const struct {
        int16_t v;
        int16_t by16, by32;
    } edges[] = {{-15, 0, 0}, {-16, -1, 0}, {-17, -1, 0}, {-31, -1, 0}, {-32, -2, -1}, {-33, -2, -1}, {33, 2, 1}};
    for (const auto& c0 : edges) {
        const int16_t one[1] = {c0.v};
        const int16_t* r5[5] = {one, z, z, z, z};
        const int16_t* r6[6] = {z, z, z, z, z, one};
        int16_t o5 = 99, o6 = 99;
        CGaussianPyramid2::CombineShortRows5Tap(r5, &o5, 1, 1);
        CGaussianPyramid2::CombineShortRows6Tap(r6, &o6, 1, 1);
        EXPECT_EQ(o5, c0.by16) << c0.v;
        EXPECT_EQ(o6, c0.by32) << c0.v;
    }
    // The six-row set (a, a, a, b, b, b) gives 16a + 16b: the last row of an odd column pass.
    const uint8_t ra[1] = {40}, rb[1] = {100};
    const uint8_t* pair[6] = {ra, ra, ra, rb, rb, rb};
    uint8_t op = 0;
    CGaussianPyramid2::CombineByteRows6Tap(pair, &op, 1, 1);
    EXPECT_EQ(op, 70);
    // UShort six-tap at full scale: 32 * 65535 stays exact.
    const uint16_t full[2] = {65535, 65535};
    const uint16_t* rf[6] = {full, full, full, full, full, full};
    uint16_t of[2] = {0, 0};
    CGaussianPyramid2::CombineUShortRows6Tap(rf, of, 2, 1);
    EXPECT_EQ(of[0], 65535);
    EXPECT_EQ(of[1], 65535);
    // Width 1 and non-positive counts write nothing.
    uint8_t guard[2] = {7, 7};
    CGaussianPyramid2::DecimateByteRow5Tap(c, guard, 1, 1);
    CGaussianPyramid2::DecimateByteRow6Tap(c, guard, 1, 1);
    CGaussianPyramid2::DecimateByteRow6Tap(c, guard, 2, 0);
    CGaussianPyramid2::CombineByteRows6Tap(pair, guard, 0, 1);
    EXPECT_EQ(guard[0], 7);
    EXPECT_EQ(guard[1], 7);
}

TEST(HalvingRowKernels, PassesAreTheKernelsRowByRow) {
    // A row pass is its one-row kernel on every row (packed rows of w / 2 pixels);
    // a six-tap column pass is one six-row combine per output row over the rows
    // that the line rule names, (h - 3, h - 3, h - 3, h - 2, h - 2, h - 2) for the
    // last row of an odd height.
    CGaussianPyramid2 pyr;
    const int w = 6, rows = 3, dim = 2;
    auto s = RandomPlane<uint16_t>(size_t(w) * rows * dim, 0, 65535, 77);
    std::vector<uint16_t> pass(size_t(w / 2) * rows * dim + kRkSentinelCount, 0x5A5A), one(size_t(w / 2) * dim);
    pyr.DownScaleUShortRows6Tap(s.data(), pass.data(), w, rows, dim);
    for (int r = 0; r < rows; ++r) {
        CGaussianPyramid2::DecimateUShortRow6Tap(s.data() + size_t(r) * w * dim, one.data(), w, dim);
        for (size_t i = 0; i < one.size(); ++i) ASSERT_EQ(pass[size_t(r) * one.size() + i], one[i]);
    }
    for (size_t i = size_t(w / 2) * rows * dim; i < pass.size(); ++i) EXPECT_EQ(pass[i], 0x5A5A);
    for (int h : {2, 3, 4, 5, 9}) {
        auto c = RandomPlane<int16_t>(size_t(w) * h * dim, -32768, 32767, 90 + uint32_t(h));
        std::vector<int16_t> cols(size_t(w) * ((h + 1) / 2) * dim);
        pyr.DownScaleShortColumns6Tap(c.data(), cols.data(), w, h, dim);
        const int64_t n = int64_t(w) * dim;
        for (int k = 0; k < (h + 1) / 2; ++k) {
            int set[6];
            if ((h & 1) && k == (h - 1) / 2) {
                for (int t = 0; t < 6; ++t) set[t] = t < 3 ? h - 3 : h - 2;
            } else {
                const int he = h & ~1;
                for (int t = 0; t < 6; ++t) {
                    int p = 2 * k - 2 + t;
                    set[t] = p < 0 ? 0 : (p >= he ? p - 2 : p);
                }
            }
            const int16_t* rp[6];
            for (int t = 0; t < 6; ++t) rp[t] = c.data() + set[t] * n;
            std::vector<int16_t> row(static_cast<size_t>(n));
            CGaussianPyramid2::CombineShortRows6Tap(rp, row.data(), w, dim);
            for (int64_t e = 0; e < n; ++e) ASSERT_EQ(cols[size_t(k * n + e)], row[size_t(e)]) << h << " " << k;
        }
    }
}

namespace {

// Six-tap row pass of the signed 16-bit halving, by folding: the weights
// 1 5 10 10 5 1 of output k sit on samples 2k - 2 .. 2k + 3; a weight before
// sample 0 moves onto sample 0, and when 2k + 3 reaches past the row the
// weights of 2k + 2 and 2k + 3 move two samples back. The sum is the dot
// product of the folded weights with the row.
std::vector<int64_t> RkSixTapFoldedWeights(int k, int w) {
    static const int64_t kTaps[6] = {1, 5, 10, 10, 5, 1};
    std::vector<int64_t> wt(size_t(w), 0);
    const int p = 2 * k;
    for (int t = 0; t < 6; ++t) {
        int q = p - 2 + t;
        if (p + 3 >= w && t >= 4) q -= 2;
        if (q < 0) q = 0;
        wt[size_t(q)] += kTaps[t];
    }
    return wt;
}

}  // namespace

TEST(HalvingRowKernels, ShortSixTapRowPassKeepsTheWideSums) {
    const int widths[] = {2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 33};
    const int dims[] = {1, 2, 3, 4, 5, 13};
    uint32_t seed = 900;
    for (int w : widths)
        for (int dim : dims) {
            auto src = RandomPlane<int16_t>(size_t(w) * dim, -32768, 32767, seed++);
            const int nOut = w / 2;
            std::vector<int32_t> half(size_t(nOut) * dim + kRkSentinelCount, 0x5A5A5A5A);
            HalveShortRow6Tap(src.data(), half.data(), w, dim);
            for (int k = 0; k < nOut; ++k) {
                const std::vector<int64_t> wt = RkSixTapFoldedWeights(k, w);
                int64_t total = 0;
                for (int64_t x : wt) total += x;
                ASSERT_EQ(total, 32);
                if (w & 1) {
                    ASSERT_EQ(wt[size_t(w - 1)], 0) << "the last column of an odd row enters no output";
                }
                for (int ch = 0; ch < dim; ++ch) {
                    int64_t s = 0;
                    for (int x = 0; x < w; ++x) s += wt[size_t(x)] * src[size_t(x) * dim + ch];
                    ASSERT_EQ(int64_t(half[size_t(k) * dim + ch]), s) << "w " << w << " dim " << dim << " k " << k;
                }
            }
            for (size_t i = size_t(nOut) * dim; i < half.size(); ++i) ASSERT_EQ(half[i], 0x5A5A5A5A);
        }
    // By hand: width 2 gives 21 x0 + 11 x1; width 4 gives 16, 10, 5, 1 and 1, 5, 15, 11.
    int16_t two[2] = {-1, 0};
    int32_t h2[1];
    HalveShortRow6Tap(two, h2, 2, 1);
    EXPECT_EQ(h2[0], -21);
    int16_t four[4] = {1, 2, 3, 4};
    int32_t h4[2];
    HalveShortRow6Tap(four, h4, 4, 1);
    EXPECT_EQ(h4[0], 16 + 20 + 15 + 4);
    EXPECT_EQ(h4[1], 1 + 10 + 45 + 44);
    // Width 5: two outputs, and the fifth sample changes nothing.
    int16_t five[5] = {100, -200, 300, -400, 500}, five2[5] = {100, -200, 300, -400, -32768};
    int32_t h5[3] = {7, 7, 7}, h5b[3] = {7, 7, 7};
    HalveShortRow6Tap(five, h5, 5, 1);
    HalveShortRow6Tap(five2, h5b, 5, 1);
    EXPECT_EQ(h5[0], h5b[0]);
    EXPECT_EQ(h5[1], h5b[1]);
    EXPECT_EQ(h5[1], 100 + 5 * -200 + 15 * 300 + 11 * -400);
    EXPECT_EQ(h5[2], 7);
    // Full scale: 32 * 32767 and 32 * -32768 are kept exactly.
    int16_t hi[4] = {32767, 32767, 32767, 32767}, lo[4] = {-32768, -32768, -32768, -32768};
    HalveShortRow6Tap(hi, h4, 4, 1);
    EXPECT_EQ(h4[0], 32 * 32767);
    HalveShortRow6Tap(lo, h4, 4, 1);
    EXPECT_EQ(h4[1], 32 * -32768);
    // Width 1 writes nothing.
    HalveShortRow6Tap(two, h2, 1, 1);
    EXPECT_EQ(h2[0], -21);
}

namespace {

// Wide bilinear row: output pixel X takes 3 x the source pixel X / 2 and 1 x
// its neighbour on the side of X (right for odd X, left for even X), the edge
// pixel standing in for a missing neighbour.
template <typename S>
std::vector<int64_t> RkBilinearWideRow(const std::vector<S>& src, int w, int dim) {
    std::vector<int64_t> o(size_t(2) * w * dim);
    for (int X = 0; X < 2 * w; ++X) {
        const int nearPix = X / 2;
        int farPix = (X & 1) ? nearPix + 1 : nearPix - 1;
        farPix = farPix < 0 ? 0 : (farPix > w - 1 ? w - 1 : farPix);
        for (int ch = 0; ch < dim; ++ch)
            o[size_t(X) * dim + ch] = 3 * int64_t(src[size_t(nearPix) * dim + ch]) + int64_t(src[size_t(farPix) * dim + ch]);
    }
    return o;
}

template <typename S, typename W>
void RkCheckBilinearRow(void (*kernel)(const S*, W*, int, int), int64_t lo, int64_t hi, int w, int dim, uint32_t seed) {
    auto src = RandomPlane<S>(size_t(w) * dim, lo, hi, seed);
    if (seed % 3 == 0) std::fill(src.begin(), src.end(), S(seed % 2 ? lo : hi));
    std::vector<W> wide(size_t(2) * w * dim + kRkSentinelCount, W(0x5A5A5A5A));
    kernel(src.data(), wide.data(), w, dim);
    const std::vector<int64_t> ref = RkBilinearWideRow(src, w, dim);
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(int64_t(wide[i]), ref[i]) << "w " << w << " dim " << dim << " i " << i;
    for (size_t i = ref.size(); i < wide.size(); ++i) ASSERT_EQ(wide[i], W(0x5A5A5A5A));
}

}  // namespace

TEST(UpRowKernels, BilinearWideRowsForAllThreeTypes) {
    // Widths up to 100 run the vector form of the 16-bit rows with one and two
    // channels; above ten channels the grouped channel loop.
    const int widths[] = {1, 2, 3, 8, 9, 17, 33, 100};
    const int dims[] = {1, 2, 3, 4, 5, 10, 11, 12};
    uint32_t seed = 1300;
    for (int w : widths)
        for (int dim : dims) {
            RkCheckBilinearRow<int16_t, int32_t>(&xlqpyrup::UpScaleShortRowBilinear, -32768, 32767, w, dim, seed++);
            RkCheckBilinearRow<uint16_t, int32_t>(&xlqpyrup::UpScaleUShortRowBilinear, 0, 65535, w, dim, seed++);
            RkCheckBilinearRow<int32_t, int64_t>(&xlqpyrup::UpScaleIntRowBilinear, INT32_MIN, INT32_MAX, w, dim, seed++);
        }
    // Rows computed by hand.
    const int16_t s[2] = {-1, 0};
    int32_t ws[4];
    xlqpyrup::UpScaleShortRowBilinear(s, ws, 2, 1);
    EXPECT_EQ(std::vector<int32_t>(ws, ws + 4), (std::vector<int32_t>{-4, -3, -1, 0}));
    const uint16_t u[4] = {65535, 0, 65535, 1};  // two pixels of two channels
    int32_t wu[8];
    xlqpyrup::UpScaleUShortRowBilinear(u, wu, 2, 2);
    EXPECT_EQ(std::vector<int32_t>(wu, wu + 8), (std::vector<int32_t>{262140, 0, 262140, 1, 262140, 3, 262140, 4}));
    const int32_t big[2] = {2000000000, -2000000000};
    int64_t wi[4];
    xlqpyrup::UpScaleIntRowBilinear(big, wi, 2, 1);
    EXPECT_EQ(std::vector<int64_t>(wi, wi + 4),
              (std::vector<int64_t>{8000000000LL, 4000000000LL, -4000000000LL, -8000000000LL}));
    const int32_t single[3] = {-7, 0, 9};  // one pixel of three channels
    int64_t w1[6];
    xlqpyrup::UpScaleIntRowBilinear(single, w1, 1, 3);
    EXPECT_EQ(std::vector<int64_t>(w1, w1 + 6), (std::vector<int64_t>{-28, 0, 36, -28, 0, 36}));
    // Zero counts write nothing; a null row writes nothing and logs.
    int32_t guard[2] = {5, 5};
    xlqpyrup::UpScaleShortRowBilinear(s, guard, 0, 1);
    xlqpyrup::UpScaleUShortRowBilinear(u, guard, 1, 0);
    LogCapture log;
    xlqpyrup::UpScaleShortRowBilinear(nullptr, guard, 1, 1);
    EXPECT_EQ(guard[0], 5);
    EXPECT_EQ(guard[1], 5);
    EXPECT_EQ(log.Count(), 1u);
}

namespace {

// Binomial row doubling through a padded row: p = in[0], in[0 .. w - 1],
// in[w - 1]; output 2x = (p[x] + 6 p[x + 1] + p[x + 2]) / 8, output 2x + 1 =
// (p[x + 1] + p[x + 2]) / 2, the signed type dividing toward zero.
template <typename T>
std::vector<int64_t> RkDoubleRow(const std::vector<T>& in, int w, int dim) {
    auto div = [](int64_t v, int64_t d) { return std::is_signed<T>::value && v < 0 ? -((-v) / d) : v / d; };
    std::vector<int64_t> o(size_t(2) * w * dim);
    for (int ch = 0; ch < dim; ++ch) {
        std::vector<int64_t> p{int64_t(in[size_t(ch)])};
        for (int x = 0; x < w; ++x) p.push_back(int64_t(in[size_t(x) * dim + ch]));
        p.push_back(int64_t(in[size_t(w - 1) * dim + ch]));
        for (int x = 0; x < w; ++x) {
            o[size_t(2 * x) * dim + ch] = div(p[size_t(x)] + 6 * p[size_t(x) + 1] + p[size_t(x) + 2], 8);
            o[size_t(2 * x + 1) * dim + ch] = div(p[size_t(x) + 1] + p[size_t(x) + 2], 2);
        }
    }
    return o;
}

template <typename T>
void RkCheckDoubleRow(void (*kernel)(const T*, T*, int, int), int w, int dim, uint32_t seed) {
    auto src = RandomPlane<T>(size_t(w) * dim, RkLimits<T>::Lo(), RkLimits<T>::Hi(), seed);
    if (seed % 4 == 0) std::fill(src.begin(), src.end(), T(RkLimits<T>::Hi()));
    if (seed % 4 == 1) std::fill(src.begin(), src.end(), T(RkLimits<T>::Lo()));
    std::vector<T> dst(size_t(2) * w * dim + kRkSentinelCount, T(0x5A));
    kernel(src.data(), dst.data(), w, dim);
    const std::vector<int64_t> ref = RkDoubleRow(src, w, dim);
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(int64_t(dst[i]), ref[i]) << "w " << w << " dim " << dim << " i " << i;
    for (size_t i = ref.size(); i < dst.size(); ++i) ASSERT_EQ(dst[i], T(0x5A));
}

}  // namespace

TEST(UpRowKernels, BinomialRowDoublingsForAllThreeTypes) {
    const int widths[] = {1, 2, 3, 4, 7, 16, 17};
    const int dims[] = {1, 2, 3, 4, 13, 16, 17};
    uint32_t seed = 2000;
    for (int w : widths)
        for (int dim : dims) {
            RkCheckDoubleRow<uint8_t>(&xlqpyrup::UpScaleByteRow, w, dim, seed++);
            RkCheckDoubleRow<int16_t>(&xlqpyrup::UpScaleShortRow, w, dim, seed++);
            RkCheckDoubleRow<uint16_t>(&xlqpyrup::UpScaleUShortRow, w, dim, seed++);
        }
    // 0, -1, 0 doubles to zeros: -1 / 8, -6 / 8, -1 / 2 all truncate to 0 (a floor gives -1).
    const int16_t s[3] = {0, -1, 0};
    int16_t os[6];
    xlqpyrup::UpScaleShortRow(s, os, 3, 1);
    EXPECT_EQ(std::vector<int16_t>(os, os + 6), (std::vector<int16_t>{0, 0, 0, 0, 0, 0}));
    // Width 2, signed: (7 * -8 + 8) / 8 = -6, 0, (-8 + 56) / 8 = 6, then the last sample.
    const int16_t s2[2] = {-8, 8};
    int16_t o2[4];
    xlqpyrup::UpScaleShortRow(s2, o2, 2, 1);
    EXPECT_EQ(std::vector<int16_t>(o2, o2 + 4), (std::vector<int16_t>{-6, 0, 6, 8}));
    // Width 2, unsigned 0 and 65535: 8191, 32767, 57343, 65535 (8 x 65535 fits the sums).
    const uint16_t u2[2] = {0, 65535};
    uint16_t ou[4];
    xlqpyrup::UpScaleUShortRow(u2, ou, 2, 1);
    EXPECT_EQ(std::vector<uint16_t>(ou, ou + 4), (std::vector<uint16_t>{8191, 32767, 57343, 65535}));
    // Width 1: both pixels are the source pixel, in every channel.
    const int16_t one[2] = {-32768, 32767};
    int16_t o1[4];
    xlqpyrup::UpScaleShortRow(one, o1, 1, 2);
    EXPECT_EQ(std::vector<int16_t>(o1, o1 + 4), (std::vector<int16_t>{-32768, 32767, -32768, 32767}));
    // Zero counts write nothing; a null row writes nothing and logs.
    uint16_t guard[2] = {5, 5};
    xlqpyrup::UpScaleUShortRow(u2, guard, 0, 1);
    xlqpyrup::UpScaleUShortRow(u2, guard, 1, 0);
    LogCapture log;
    xlqpyrup::UpScaleShortRow(nullptr, o1, 1, 1);
    EXPECT_EQ(guard[0], 5);
    EXPECT_EQ(log.Count(), 1u);
}

TEST(UpRowKernels, CubicByteColumnRow) {
    // Output sample k = F(taps . (R0[k], R1[k], R2[k], R3[k])): taps -5 35 105 -7
    // for the even phase, -7 105 35 -5 for the odd phase, F = divide by 128
    // toward zero and clamp to 0 .. 255.
    const int counts[] = {1, 2, 3, 7, 8, 9, 16, 17, 33};
    const int dims[] = {1, 3, 10};
    uint32_t seed = 3000;
    for (int count : counts)
        for (int dim : dims)
            for (int odd : {0, 1, 5}) {
                const size_t n = size_t(count) * dim;
                std::vector<std::vector<uint8_t>> r;
                for (int t = 0; t < 4; ++t) {
                    r.push_back(RandomPlane<uint8_t>(n, 0, 255, seed++));
                    // Rows of 0 and 255 in turn drive the sums below 0 and above 255.
                    if (seed % 3 == 0) std::fill(r.back().begin(), r.back().end(), uint8_t((t == 1 || t == 2) == (odd == 0) ? 255 : 0));
                }
                const uint8_t* rows[4] = {r[0].data(), r[1].data(), r[2].data(), r[3].data()};
                std::vector<uint8_t> out(n + kRkSentinelCount, 0x5A);
                xlqpyrup::UpScaleByteColumnsRowCubic(rows, out.data(), count, dim, odd);
                const int64_t even[4] = {-5, 35, 105, -7}, oddT[4] = {-7, 105, 35, -5};
                for (size_t k = 0; k < n; ++k) {
                    int64_t s = 0;
                    for (int t = 0; t < 4; ++t) s += (odd ? oddT[t] : even[t]) * int64_t(r[size_t(t)][k]);
                    const int64_t q = s < 0 ? -((-s) / 128) : s / 128;
                    const int64_t e = q < 0 ? 0 : (q > 255 ? 255 : q);
                    ASSERT_EQ(int64_t(out[k]), e) << count << " " << dim << " " << odd << " " << k;
                }
                for (size_t i = n; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A);
            }
    // By hand: rows 0, 0, 255, 255 give 24990 / 128 = 195 (even) and 7650 / 128 = 59 (odd);
    // 0, 255, 255, 0 gives 35700 / 128 = 278, clamped to 255; 255, 0, 0, 255 odd gives -3060, clamped to 0.
    const uint8_t z[1] = {0}, f[1] = {255};
    const uint8_t* ramp[4] = {z, z, f, f};
    const uint8_t* hump[4] = {z, f, f, z};
    const uint8_t* dip[4] = {f, z, z, f};
    uint8_t o = 1;
    xlqpyrup::UpScaleByteColumnsRowCubic(ramp, &o, 1, 1, 0);
    EXPECT_EQ(o, 195);
    xlqpyrup::UpScaleByteColumnsRowCubic(ramp, &o, 1, 1, 1);
    EXPECT_EQ(o, 59);
    xlqpyrup::UpScaleByteColumnsRowCubic(hump, &o, 1, 1, 0);
    EXPECT_EQ(o, 255);
    xlqpyrup::UpScaleByteColumnsRowCubic(dip, &o, 1, 1, 1);
    EXPECT_EQ(o, 0);
    // count or dim of 0 writes nothing; a null row writes nothing and logs.
    uint8_t guard = 42;
    xlqpyrup::UpScaleByteColumnsRowCubic(ramp, &guard, 0, 1, 0);
    xlqpyrup::UpScaleByteColumnsRowCubic(ramp, &guard, 1, 0, 0);
    const uint8_t* broken[4] = {z, nullptr, f, f};
    LogCapture log;
    xlqpyrup::UpScaleByteColumnsRowCubic(broken, &guard, 1, 1, 0);
    EXPECT_EQ(guard, 42);
    EXPECT_EQ(log.Count(), 1u);
}
