// Six-tap halving and five-tap ring halving on the OpenMP team.
#include <gtest/gtest.h>

#include "PyramidTestUtil.h"

using namespace pyrtest;

namespace {

// Weighted taps of the six-tap output centred between p and p + 1 on an axis
// of n samples, as (position, weight) pairs accumulated into wts[0 .. n-1].
void SixTapWeights(int p, int n, std::vector<int64_t>& wts) {
    wts.assign(size_t(n), 0);
    // The six weights sum to 32 on each axis, so a full 2-D output weight totals 1024.
    const int64_t k[6] = {1, 5, 10, 10, 5, 1};
    for (int t = 0; t < 6; ++t) {
        int q = p - 2 + t;
        // Near the end of the axis, the last two taps fold back onto p and p + 1. Example p = 0, n
        // = 2: position 0 gets 1 + 5 + 10 + 5 = 21 and position 1 gets 10 + 1 = 11.
        if (p + 3 >= n && t >= 4) q = p + (t - 4);  // taps p + 2, p + 3 read p, p + 1
        if (q < 0) q = 0;                          // the first sample repeats
        wts[size_t(q)] += k[t];
    }
}

// Five-tap counterpart with weights summing to 16; near the end, taps p + 1 and p + 2 fold back
// onto p - 1 and p. Example p = 2, n = 4: positions 0, 1, 2 get 1, 8, 7. With n = 2 every tap
// lands on position 0, which gets 16.
void FiveTapWeights(int p, int n, std::vector<int64_t>& wts) {
    wts.assign(size_t(n), 0);
    const int64_t k[5] = {1, 4, 6, 4, 1};
    for (int t = 0; t < 5; ++t) {
        int q = p - 2 + t;
        if (p + 3 >= n && t >= 3) q = p - 1 + (t - 3);  // taps p + 1, p + 2 read p - 1, p
        if (q < 0) q = 0;
        wts[size_t(q)] += k[t];
    }
}

// Unscaled 2-D sum for each output, built from the per-axis weight vectors, so callers apply the
// final shift or division themselves. For the six-tap rule the total weight is 1024; for the
// five-tap rule it is 256.
template <typename T>
std::vector<int64_t> SeparableSums(const std::vector<T>& s, int w, int h, int dim, int oh, bool six) {
    const int ow = w / 2;
    std::vector<int64_t> out(size_t(ow) * oh * dim);
    std::vector<int64_t> wy, wx;
    for (int j = 0; j < oh; ++j) {
        // For the six-tap rule the row axis is h & ~1, so an odd last row gets no weight. The
        // column axis keeps w, because the fold already skips a fifth column: with w = 5 and p = 2
        // the taps read only columns 2 and 3.
        if (six)
            SixTapWeights(2 * j, h & ~1, wy);
        else
            FiveTapWeights(2 * j, h, wy);
        for (int x = 0; x < ow; ++x) {
            if (six)
                SixTapWeights(2 * x, w, wx);
            else
                FiveTapWeights(2 * x, w, wx);
            for (int ch = 0; ch < dim; ++ch) {
                int64_t S = 0;
                for (size_t yy = 0; yy < wy.size(); ++yy) {
                    // Zero weights are skipped only to save work; each nonzero row weight is
                    // multiplied by each nonzero column weight.
                    if (!wy[yy]) continue;
                    for (size_t xx = 0; xx < wx.size(); ++xx)
                        if (wx[xx]) S += wy[yy] * wx[xx] * At(s, w, dim, int(xx), int(yy), ch);
                }
                out[(size_t(j) * ow + x) * dim + ch] = S;
            }
        }
    }
    return out;
}

}  // namespace

TEST(SixTapHalving, MatchesDirectSumsForAllTeamsAndChannelCounts) {
    CGaussianPyramid2 pyr;
    const int sizes[][2] = {{2, 2}, {3, 2}, {4, 5}, {5, 7}, {17, 10}, {24, 13}, {31, 4}};
    uint32_t seed = 100;
    for (auto& sz : sizes)
        for (int dim : kDims) {
            const int w = sz[0], h = sz[1], ow = w / 2, oh = h / 2;
            auto sb = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, seed++);
            auto ss = RandomPlane<int16_t>(size_t(w) * h * dim, -32768, 32767, seed++);
            auto Sb = SeparableSums(sb, w, h, dim, oh, true);
            auto Ss = SeparableSums(ss, w, h, dim, oh, true);
            std::vector<uint8_t> eb(Sb.size());
            std::vector<uint16_t> eu(Sb.size());
            std::vector<int16_t> es(Ss.size());
            // The byte result truncates the sum over 1024. The unsigned 16-bit result divides by
            // 256 instead, keeping two more fractional bits.
            for (size_t i = 0; i < Sb.size(); ++i) eb[i] = uint8_t(Sb[i] >> 10), eu[i] = uint16_t(Sb[i] >> 8);
            // Floor division makes negative sums round down, so -441 gives -1 rather than 0.
            for (size_t i = 0; i < Ss.size(); ++i) es[i] = int16_t(FloorDiv(Ss[i], 1024));
            for (int team : kTeams) {
                TeamScope scope(team);
                // Sentinel fills expose any output element the code under test leaves unwritten.
                std::vector<uint8_t> ob(eb.size(), 0xEE), ob2(eb.size(), 0xEE);
                std::vector<uint16_t> ou(eu.size(), 0xEEEE);
                std::vector<int16_t> os(es.size(), 0x0EEE);
                // The last argument alternates with the team size, yet the same truncated
                // expectation must hold for both values.
                ASSERT_TRUE(pyr.DownScaleByteImage6Tap_opt(sb.data(), ob.data(), w, h, dim, team & 1));
                ASSERT_TRUE(pyr.DownScaleByteImage6Tap(sb.data(), ob2.data(), w, h, dim, false));
                ASSERT_TRUE(pyr.DownScaleByteImage6TapToUShort(sb.data(), ou.data(), w, h, dim, true));
                ASSERT_TRUE(pyr.DownScaleShortImage6Tap_opt(ss.data(), os.data(), w, h, dim));
                ASSERT_EQ(ob, eb) << w << "x" << h << " dim " << dim << " team " << team;
                ASSERT_EQ(ob2, eb);
                ASSERT_EQ(ou, eu) << w << "x" << h << " dim " << dim << " team " << team;
                ASSERT_EQ(os, es) << w << "x" << h << " dim " << dim << " team " << team;
                (void)ow;
            }
        }
}

TEST(SixTapHalving, WorkedValues) {
    CGaussianPyramid2 pyr;
    uint8_t s[4] = {255, 0, 0, 0}, d[1];
    uint16_t u[1];
    ASSERT_TRUE(pyr.DownScaleByteImage6Tap_opt(s, d, 2, 2, 1, false));
    ASSERT_TRUE(pyr.DownScaleByteImage6TapToUShort(s, u, 2, 2, 1, false));
    // The corner sample gets weight 21 * 21 = 441, and 441 * 255 = 112455; shifted right by 10
    // that is 109.
    EXPECT_EQ(d[0], 109);
    // The same sum shifted right by 8 is 439.
    EXPECT_EQ(u[0], 439);
    int16_t ss[4] = {-1, 0, 0, 0}, sd[1];
    ASSERT_TRUE(pyr.DownScaleShortImage6Tap_opt(ss, sd, 2, 2, 1));
    EXPECT_EQ(sd[0], -1);
    // First and last output columns take the weights 16, 10, 5, 1 and 1, 5, 15, 11.
    std::vector<uint8_t> row = {32, 0, 0, 0, 0, 0, 0, 32};
    std::vector<uint8_t> img;
    for (int r = 0; r < 2; ++r) img.insert(img.end(), row.begin(), row.end());
    std::vector<uint8_t> out(4);
    // Two rows give a vertical weight of 21 + 11 = 32, so out[0] = 16 * 32 * 32 >> 10 = 16.
    ASSERT_TRUE(pyr.DownScaleByteImage6Tap_opt(img.data(), out.data(), 8, 2, 1, false));
    EXPECT_EQ(out[0], (16 * 32 * 32) >> 10);
    EXPECT_EQ(out[3], (11 * 32 * 32) >> 10);
    EXPECT_EQ(out[1], (1 * 32 * 32) >> 10);
    // A constant plane halves to itself; a width of 5 ignores the fifth column.
    for (int v : {0, 3, 128, 255}) {
        std::vector<uint8_t> c(size_t(10) * 6 * 3, uint8_t(v)), o(5 * 3 * 3);
        ASSERT_TRUE(pyr.DownScaleByteImage6Tap_opt(c.data(), o.data(), 10, 6, 3, false));
        for (uint8_t x : o) ASSERT_EQ(x, v);
    }
    std::vector<uint8_t> a = RandomPlane<uint8_t>(5 * 4, 0, 255, 4), b = a;
    // Inverting every sample of column 4 must leave the output unchanged, since a width of 5 gives
    // no weight to that column.
    for (int y = 0; y < 4; ++y) b[size_t(y) * 5 + 4] = uint8_t(255 - b[size_t(y) * 5 + 4]);
    std::vector<uint8_t> oa(4), obv(4);
    ASSERT_TRUE(pyr.DownScaleByteImage6Tap_opt(a.data(), oa.data(), 5, 4, 1, false));
    ASSERT_TRUE(pyr.DownScaleByteImage6Tap_opt(b.data(), obv.data(), 5, 4, 1, false));
    EXPECT_EQ(oa, obv);
}

TEST(SixTapHalving, OddHeightGivesFloorRowsAndNeverReadsBelow) {
    CGaussianPyramid2 pyr;
    // The source buffer has exactly h rows: a read of row h would leave it
    // (caught by the address sanitiser); the last row must not matter either.
    const int w = 12, h = 7;
    auto s = RandomPlane<uint8_t>(size_t(w) * h, 0, 255, 77);
    auto t = s;
    // Inverting the last row must not change anything, because with h = 7 the weights cover rows 0
    // to 5 only.
    for (int x = 0; x < w; ++x) t[size_t(h - 1) * w + x] = uint8_t(~t[size_t(h - 1) * w + x]);
    // The buffer holds one element more than the 3 * 6 outputs; that extra element must keep its
    // sentinel.
    std::vector<uint8_t> d1(size_t(w / 2) * (h / 2) + 1, 0xC3), d2(d1.size(), 0xC3);
    ASSERT_TRUE(pyr.DownScaleByteImage6Tap_opt(s.data(), d1.data(), w, h, 1, false));
    ASSERT_TRUE(pyr.DownScaleByteImage6Tap_opt(t.data(), d2.data(), w, h, 1, false));
    EXPECT_EQ(d1, d2);
    EXPECT_EQ(d1.back(), 0xC3);  // exactly floor(h / 2) rows written
    // It equals the halving of the first h - 1 rows.
    std::vector<uint8_t> d3(d1.size(), 0xC3);
    // Halving the first 6 rows must give the same result as halving all 7.
    ASSERT_TRUE(pyr.DownScaleByteImage6Tap_opt(s.data(), d3.data(), w, h - 1, 1, false));
    EXPECT_EQ(d1, d3);
}

TEST(SixTapHalving, RefusesUnusableArguments) {
    CGaussianPyramid2 pyr;
    LogCapture log;
    uint8_t s[4] = {}, d[4] = {7, 7, 7, 7};
    EXPECT_FALSE(pyr.DownScaleByteImage6Tap_opt(s, d, 1, 4, 1, false));
    EXPECT_FALSE(pyr.DownScaleByteImage6Tap_opt(s, d, 4, 1, 1, false));
    EXPECT_FALSE(pyr.DownScaleByteImage6Tap_opt(s, nullptr, 2, 2, 1, false));
    EXPECT_FALSE(pyr.DownScaleByteImage6Tap_opt(s, d, 2, 2, 0, false));
    for (uint8_t v : d) EXPECT_EQ(v, 7);
    // Each refused call (width 1, height 1, null destination, zero channels) writes exactly one
    // log line and leaves d untouched.
    EXPECT_EQ(log.Count(), 4u);
}

TEST(FiveTapRingHalving, MatchesDirectSumsForAllTeams) {
    CGaussianPyramid2 pyr;
    const int sizes[][2] = {{2, 2}, {3, 3}, {4, 4}, {5, 9}, {16, 11}, {21, 14}};
    uint32_t seed = 300;
    for (auto& sz : sizes)
        for (int dim : kDims) {
            const int w = sz[0], h = sz[1];
            auto s = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, seed++);
            // Five-tap weights total 256, so the byte result is the sum shifted right by 8.
            auto S = SeparableSums(s, w, h, dim, h / 2, false);
            std::vector<uint8_t> e(S.size());
            for (size_t i = 0; i < S.size(); ++i) e[i] = uint8_t(S[i] >> 8);
            for (int team : kTeams) {
                TeamScope scope(team);
                std::vector<uint8_t> o(e.size(), 0x99);
                ASSERT_TRUE(pyr.DownScaleByteImage5Tap(s.data(), o.data(), w, h, dim, true));
                ASSERT_EQ(o, e) << w << "x" << h << " dim " << dim << " team " << team;
            }
        }
}

TEST(FiveTapRingHalving, RowPassWorkedValues) {
    uint8_t x[4] = {10, 20, 30, 200};
    uint16_t half[2];
    HalveByteRow5Tap(x, half, 4, 1);
    // Weights 11, 4, 1 on samples 0, 1, 2 give 110 + 80 + 30.
    EXPECT_EQ(half[0], 11 * 10 + 4 * 20 + 30);
    // The fold near the end gives weights 1, 8, 7 on samples 0, 1, 2, and sample 3 is ignored.
    EXPECT_EQ(half[1], 10 + 8 * 20 + 7 * 30);
    HalveByteRow5Tap(x, half, 2, 1);
    // With width 2 all sixteen weight units fall on the first sample. Width 3 below gives the same
    // result, because its third sample gets no weight.
    EXPECT_EQ(half[0], 16 * 10);
    HalveByteRow5Tap(x, half, 3, 1);
    EXPECT_EQ(half[0], 16 * 10);
    uint16_t h6[1];
    HalveByteRow6Tap(x, h6, 2, 1);
    // The six-tap weights for width 2 are 21 and 11, as traced in SixTapWeights.
    EXPECT_EQ(h6[0], 21 * 10 + 11 * 20);
}

TEST(SixTapHalving, SixteenBitCombineEqualsTheWideSum) {
    // The combine of byte half rows works in 16-bit lanes; it must give the
    // 32-bit sum's quotient for every admissible half-row value (0 .. 32 * 255).
    const int n = 4099;
    std::vector<std::vector<uint16_t>> r(6);
    // A half row sums at most 32 * 255 = 8160. Combined with weights totalling 32 this reaches
    // 261120, which is above 65535, so the 16-bit lanes must not overflow on the way to the
    // quotient.
    for (int k = 0; k < 6; ++k) r[size_t(k)] = RandomPlane<uint16_t>(size_t(n), 0, 8160, uint32_t(900 + k));
    // The first three elements pin the extremes: all rows at 8160, all rows at 0, and values just
    // below the maximum.
    for (int k = 0; k < 6; ++k) r[size_t(k)][0] = 8160, r[size_t(k)][1] = 0, r[size_t(k)][2] = uint16_t(8160 - k);
    CSixTapRowRing ring;
    for (int k = 0; k < 6; ++k) ring.rows[k] = r[size_t(k)].data();
    std::vector<uint8_t> ob(n);
    std::vector<uint16_t> ou(n);
    // The width passed is 2 * n, which halves to the n entries checked below.
    ring.CombineToByte(ob.data(), 2 * n, 1);
    ring.CombineToUShort(ou.data(), 2 * n, 1);
    for (int e = 0; e < n; ++e) {
        uint32_t s = r[0][e] + 5u * r[1][e] + 10u * r[2][e] + 10u * r[3][e] + 5u * r[4][e] + r[5][e];
        ASSERT_EQ(ob[size_t(e)], s >> 10) << e;
        ASSERT_EQ(ou[size_t(e)], s >> 8) << e;
    }
    // The one-channel row pass against the multi-channel form of the same rule.
    auto row = RandomPlane<uint8_t>(size_t(2 * n + 1), 0, 255, 5);
    // A run of 255 at the start pushes the first half rows to their largest values.
    for (int k = 0; k < 40; ++k) row[size_t(k)] = 255;
    std::vector<uint16_t> h1(n), h3(size_t(n) * 3);
    HalveByteRow6Tap(row.data(), h1.data(), 2 * n + 1, 1);
    std::vector<uint8_t> row3(row.size() * 3);
    // All three channels carry the same sample, so the middle channel of each multi-channel output
    // must equal the one-channel result.
    for (size_t i = 0; i < row.size(); ++i) row3[3 * i] = row3[3 * i + 1] = row3[3 * i + 2] = row[i];
    HalveByteRow6Tap(row3.data(), h3.data(), 2 * n + 1, 3);
    for (int k = 0; k < n; ++k) ASSERT_EQ(h1[size_t(k)], h3[size_t(3 * k + 1)]) << k;
}
