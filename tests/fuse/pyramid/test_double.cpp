// Doubling: the Short binomial doubling, the 64-bit [1 6 1] combine, the
// bilinear doubling of Short planes, column doublings and the Byte drivers'
// own cases.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "PyramidTestUtil.h"

using namespace pyrtest;

namespace {

// Column value of the doubling at source pixel p (clamped), channel ch, output row 2y + a: odd rows
// sum the row and the one below; even rows (u + 6g + d) / 4, floored on the groups of four samples
// of the row and truncated on the rest.
int64_t ColumnValue(const std::vector<int16_t>& s, int w, int h, int dim, int y, int a, int p, int ch) {
    const int64_t groupEnd = (int64_t(w) * dim / 4) * 4;
    const int ru = std::max(y - 1, 0), rd = std::min(y + 1, h - 1);
    p = Clamp(p, 0, w - 1);
    if (a == 1) return At(s, w, dim, p, y, ch) + At(s, w, dim, p, rd, ch);
    const int64_t c = At(s, w, dim, p, ru, ch) + 6 * At(s, w, dim, p, y, ch) + At(s, w, dim, p, rd, ch);
    return (int64_t(p) * dim + ch < groupEnd) ? FloorDiv(c, 4) : c / 4;
}

int16_t Sat16(int64_t v) { return int16_t(std::max<int64_t>(-32768, std::min<int64_t>(32767, v))); }

std::vector<int16_t> OracleShortDouble(const std::vector<int16_t>& s, int w, int h, int dim) {
    std::vector<int16_t> o(size_t(4) * w * h * dim);
    for (int y = 0; y < h; ++y)
        for (int a = 0; a < 2; ++a) {
            auto V = [&](int p, int ch) { return ColumnValue(s, w, h, dim, y, a, p, ch); };
            for (int x = 0; x < w; ++x)
                for (int ch = 0; ch < dim; ++ch) {
                    int64_t S = V(x - 1, ch) + 6 * V(x, ch) + V(x + 1, ch);
                    int64_t D = V(x, ch) + V(x + 1, ch);
                    int16_t ev, od;
                    if (dim == 3) {
                        ev = int16_t(FloorDiv(S, 16));
                        od = int16_t(FloorDiv(D, 4));
                    } else if ((dim == 1 || dim == 2) && x < 4 * (w / 4)) {
                        ev = Sat16(FloorDiv(S, 16));
                        od = Sat16(FloorDiv(D, 4));
                    } else {
                        ev = int16_t((S + 8) / 16);
                        od = int16_t((D + 2) / 4);
                    }
                    size_t base = (size_t(2 * y + a) * 2 * w) * dim;
                    o[base + size_t(2 * x) * dim + ch] = ev;
                    o[base + size_t(2 * x + 1) * dim + ch] = od;
                }
        }
    return o;
}

// The dithered rule on one thread taking the rows in order: the column values as above, then per
// output row the carry chains, all starting at 0 and running on from row to row. Grouped part
// (dim 1 or 2, x < 4 (w / 4)), entry (x mod 4) dim + ch: e += S >> 2, even = e >> 2, G = D + (e & 3),
// odd = G >> 2, e = G & 3. The rest, entry 24 + ch: N = e + (S + 8) / 4 truncated, e = N & 3,
// even = N >> 2; O = D + e + 2, e = O & 3, odd = O >> 2. Both parts saturate. dim 3: no dither.
std::vector<int16_t> OracleShortDoubleDither(const std::vector<int16_t>& s, int w, int h, int dim) {
    if (dim == 3) return OracleShortDouble(s, w, h, dim);
    std::vector<int16_t> o(size_t(4) * w * h * dim);
    int64_t carry[36] = {};
    for (int y = 0; y < h; ++y)
        for (int a = 0; a < 2; ++a) {
            auto V = [&](int p, int ch) { return ColumnValue(s, w, h, dim, y, a, p, ch); };
            for (int x = 0; x < w; ++x)
                for (int ch = 0; ch < dim; ++ch) {
                    const int64_t S = V(x - 1, ch) + 6 * V(x, ch) + V(x + 1, ch);
                    const int64_t D = V(x, ch) + V(x + 1, ch);
                    int16_t ev, od;
                    if ((dim == 1 || dim == 2) && x < 4 * (w / 4)) {
                        int64_t& e = carry[(x % 4) * dim + ch];
                        e += FloorDiv(S, 4);
                        ev = Sat16(FloorDiv(e, 4));
                        const int64_t G = D + (e & 3);
                        od = Sat16(FloorDiv(G, 4));
                        e = G & 3;
                    } else {
                        int64_t& e = carry[24 + ch];
                        const int64_t N = e + (S + 8) / 4;
                        e = N & 3;
                        ev = Sat16(FloorDiv(N, 4));
                        const int64_t O = D + e + 2;
                        e = O & 3;
                        od = Sat16(FloorDiv(O, 4));
                    }
                    size_t base = (size_t(2 * y + a) * 2 * w) * dim;
                    o[base + size_t(2 * x) * dim + ch] = ev;
                    o[base + size_t(2 * x + 1) * dim + ch] = od;
                }
        }
    return o;
}

}  // namespace

// With dither, the samples are those of one thread taking the rows in order (the naive rule
// above), on any team and in any order of the chunks of 8 source rows: a 16 x 40 ramp (5 chunks,
// every pixel in the grouped part), two channels with a rest of the row, four channels (a chain per
// channel only) and three (no dither), with negative samples. The ramp's steps are rounded (a ramp
// of whole steps doubles without remainders, leaving nothing to carry).
TEST(ShortDoubling, DitherDoesNotDependOnTheTeamOrTheChunkOrder) {
    CGaussianPyramid2 pyr;
    const int cases[][3] = {{16, 40, 1}, {18, 40, 2}, {7, 33, 4}, {16, 40, 3}};
    for (const auto& c : cases) {
        const int w = c[0], h = c[1], dim = c[2];
        std::vector<int16_t> s(size_t(w) * h * dim);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int ch = 0; ch < dim; ++ch) s[(size_t(y) * w + x) * dim + ch] = int16_t((977 * x - 413 * y) / 7 + 5 * ch);
        const auto ref = OracleShortDoubleDither(s, w, h, dim);
        auto run = [&](int team) {
            TeamScope scope(team);
            std::vector<int16_t> o(ref.size(), 0x5A5A);
            EXPECT_TRUE(pyr.UpScaleShortImage2_opt(s.data(), o.data(), w, h, dim, true));
            return o;
        };
        EXPECT_EQ(run(1), ref) << w << "x" << h << "x" << dim << " team 1";
        for (int team : {4, 7}) EXPECT_EQ(run(team), ref) << w << "x" << h << "x" << dim << " team " << team;
        ReversedDoublingChunks reversed;
        EXPECT_EQ(run(1), ref) << w << "x" << h << "x" << dim << " team 1, chunks reversed";
        EXPECT_EQ(run(4), ref) << w << "x" << h << "x" << dim << " team 4, chunks reversed";
    }
}

TEST(ShortDoubling, MatchesDirectSumsForAllTeamsAndChannelCounts) {
    CGaussianPyramid2 pyr;
    const int sizes[][2] = {{1, 1}, {1, 5}, {4, 1}, {7, 3}, {9, 12}, {16, 9}};
    uint32_t seed = 11;
    for (auto& sz : sizes)
        for (int dim : kDims) {
            const int w = sz[0], h = sz[1];
            auto s = RandomPlane<int16_t>(size_t(w) * h * dim, -4096, 4095, seed++);
            auto e = OracleShortDouble(s, w, h, dim);
            for (int team : kTeams) {
                TeamScope scope(team);
                std::vector<int16_t> o(e.size(), 0x5A5A);
                ASSERT_TRUE(pyr.UpScaleShortImage2_opt(s.data(), o.data(), w, h, dim, false));
                ASSERT_EQ(o, e) << w << "x" << h << " dim " << dim << " team " << team;
            }
        }
}

TEST(ShortDoubling, WorkedValues) {
    CGaussianPyramid2 pyr;
    struct Case {
        int w, h, dim, v, expect;
    } cases[] = {
        {4, 2, 1, -1, -1},   // grouped part floors
        {1, 2, 1, -1, 0},    // the rest adds half and truncates
        {2, 2, 4, -1, 0},    // dim 4 has no grouped part
        {5, 3, 2, 1234, 1234},
        {3, 3, 3, 77, 77},
    };
    for (auto& c : cases) {
        std::vector<int16_t> s(size_t(c.w) * c.h * c.dim, int16_t(c.v)), o(s.size() * 4);
        ASSERT_TRUE(pyr.UpScaleShortImage2_opt(s.data(), o.data(), c.w, c.h, c.dim, false));
        for (int16_t v : o) ASSERT_EQ(v, c.expect) << c.w << " " << c.dim << " " << c.v;
    }
    // h = 1: both output rows are the horizontal doubling of the single row.
    std::vector<int16_t> s = {0, 100, 40, -60, 8};
    std::vector<int16_t> o(20);
    ASSERT_TRUE(pyr.UpScaleShortImage2_opt(s.data(), o.data(), 5, 1, 1, false));
    for (int x = 0; x < 10; ++x) EXPECT_EQ(o[x], o[10 + x]);
}

TEST(ShortDoubling, NoSampleWritesNothingAndSucceeds) {
    CGaussianPyramid2 pyr;
    std::vector<int16_t> s(16, 9), o(64, 0x2222);
    LogCapture log;
    const int zero[][3] = {{0, 4, 1}, {4, 0, 1}, {4, 4, 0}, {0, 0, 0}};
    for (const auto& z : zero)
        for (bool dither : {false, true})
            EXPECT_TRUE(pyr.UpScaleShortImage2_opt(s.data(), o.data(), z[0], z[1], z[2], dither))
                << z[0] << "x" << z[1] << "x" << z[2];
    EXPECT_EQ(log.Count(), 0u);
    EXPECT_FALSE(pyr.UpScaleShortImage2_opt(s.data(), o.data(), 4, -1, 1, false));
    EXPECT_FALSE(pyr.UpScaleShortImage2_opt(nullptr, o.data(), 0, 4, 1, false));
    EXPECT_EQ(log.Count(), 2u);
    for (int16_t v : o) ASSERT_EQ(v, 0x2222);
}

TEST(ShortDoubling, DitherIsRepeatableAndCloseToThePlainResult) {
    CGaussianPyramid2 pyr;
    TeamScope scope(1);
    const int w = 13, h = 7;
    for (int dim : {1, 2, 4}) {
        auto s = RandomPlane<int16_t>(size_t(w) * h * dim, 0, 2000, 5 + dim);
        std::vector<int16_t> a(s.size() * 4), b(a.size()), plain(a.size());
        ASSERT_TRUE(pyr.UpScaleShortImage2_opt(s.data(), a.data(), w, h, dim, true));
        ASSERT_TRUE(pyr.UpScaleShortImage2_opt(s.data(), b.data(), w, h, dim, true));
        ASSERT_TRUE(pyr.UpScaleShortImage2_opt(s.data(), plain.data(), w, h, dim, false));
        EXPECT_EQ(a, b);
        for (size_t i = 0; i < a.size(); ++i) ASSERT_LE(std::abs(a[i] - plain[i]), 1);
    }
}

TEST(ShortDoubling, CloseToOpenCvPyrUpInTheInterior) {
    CGaussianPyramid2 pyr;
    const int w = 40, h = 30;
    auto s = RandomPlane<int16_t>(size_t(w) * h, -2000, 2000, 3);
    std::vector<int16_t> o(size_t(4) * w * h);
    ASSERT_TRUE(pyr.UpScaleShortImage2_opt(s.data(), o.data(), w, h, 1, false));
    cv::Mat src(h, w, CV_16SC1, s.data()), ref;
    cv::pyrUp(src, ref, cv::Size(2 * w, 2 * h));
    for (int y = 2; y < 2 * h - 2; ++y)
        for (int x = 2; x < 2 * w - 2; ++x)
            ASSERT_LE(std::abs(int(o[size_t(y) * 2 * w + x]) - int(ref.at<int16_t>(y, x))), 1) << x << "," << y;
}

// A flat image at the top of the range doubles to itself with dither too. The column pass gives
// 8 * 32767 / 4 = 65534; in the pixels after the groups of four (all pixels at 4 channels) the odd
// output is (2 * 65534 + carry + 2) >> 2, which is 32768 already for a carry of 0 and saturates.
TEST(ShortDoubling, DitheredTailSaturatesAtTheTopOfTheRange) {
    CGaussianPyramid2 pyr;
    for (int team : {1, 4})
        for (int dim : {1, 2, 4}) {
            TeamScope scope(team);
            const int w = 5, h = 3;
            std::vector<int16_t> s(size_t(w) * h * dim, 32767), o(s.size() * 4, 0);
            ASSERT_TRUE(pyr.UpScaleShortImage2_opt(s.data(), o.data(), w, h, dim, true));
            for (size_t i = 0; i < o.size(); ++i) ASSERT_EQ(o[i], 32767) << "dim " << dim << " sample " << i;
        }
    // The row pass alone: one pixel (w 1, dim 1: the tail) of column value 65534 on both sides,
    // s = 8 x 65534 = 524272, d = 131068, with the tail carry (entry 24) c:
    // c = 0: n = 0 + (s + 8) / 4 = 131070, even 131070 >> 2 = 32767, carry 2, odd
    //   (131068 + 2 + 2) >> 2 = 32768, saturated; carry 131072 & 3 = 0.
    // c = 2: n = 2 + 131070 = 131072, even 32768, saturated (its low 16 bits are -32768); carry 0,
    //   odd (131068 + 0 + 2) >> 2 = 32767; carry 131070 & 3 = 2.
    const struct {
        int32_t carryIn;
        int16_t even, odd;
        int32_t carryOut;
    } rows[] = {{0, 32767, 32767, 0}, {2, 32767, 32767, 2}};
    for (const auto& r : rows) {
        std::vector<int32_t> line(3, 65534);
        int32_t carry[36] = {};
        carry[kPyramidCarryTailBase] = r.carryIn;
        int16_t out[2];
        CGaussianPyramid2::UpScaleShortRow2(line.data() + 1, out, 1, 1, carry, true);
        EXPECT_EQ(out[0], r.even) << "carry " << r.carryIn;
        EXPECT_EQ(out[1], r.odd) << "carry " << r.carryIn;
        EXPECT_EQ(carry[kPyramidCarryTailBase], r.carryOut) << "carry " << r.carryIn;
    }
}

TEST(ShortDoubling, RowPassDitherChainsOfTheGroupedPart) {
    // dim 1, w = 4: four lanes, each with its own chain through even then odd.
    std::vector<int32_t> line(6, 2);  // S = 16, D = 4
    int32_t carry[36] = {};
    int16_t out[8];
    CGaussianPyramid2::UpScaleShortRow2(line.data() + 1, out, 4, 1, carry, true);
    // e = 0 + 4 -> even 1, G = 4 + 0 -> odd 1, entry 0.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i], 1);
    for (int l = 0; l < 4; ++l) EXPECT_EQ(carry[l], 0);
}

TEST(CombineIntRows161, WorkedValuesAndDither) {
    int64_t p[2] = {0, 0}, q[2] = {1 << 20, 0}, r[2] = {0, 0};
    // s = 6 * 2^20 / 16 = 393216 -> low 16 bits 0.
    int32_t out[2];
    CombineIntRows161({p, q, r}, out, 1, 1, false, nullptr);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    int64_t q2[2] = {0, 0}, p2[2] = {1048576, -7}, r2[2] = {0, -7};
    CombineIntRows161({p2, q2, r2}, out, 1, 1, false, nullptr);
    EXPECT_EQ(out[0], 0);  // 65536 stored as 0
    EXPECT_EQ(out[1], 0);  // -14 / 16 truncates to 0
    int32_t rem[1] = {0};
    int64_t a[4] = {-3, -3, -3, -3}, zero[4] = {0, 0, 0, 0};
    int32_t o4[4];
    CombineIntRows161({a, zero, zero}, o4, 2, 1, true, rem);
    // d = -3/4 + rem: 0 -> rem 0 ... -3/4 truncates to 0 each time.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(o4[i], 0);
    int64_t b[2] = {-10, -10};
    rem[0] = 0;
    CombineIntRows161({b, zero, zero}, o4, 1, 1, true, rem);
    // d = -2 -> out 0, rem -2; d = -4 -> out -1, rem 0.
    EXPECT_EQ(o4[0], 0);
    EXPECT_EQ(o4[1], -1);
    EXPECT_EQ(rem[0], 0);
}

namespace {

std::vector<int64_t> BilinearRow4x(const std::vector<int16_t>& s, int w, int dim, int y) {
    std::vector<int64_t> H(size_t(2) * w * dim);
    for (int X = 0; X < 2 * w; ++X)
        for (int ch = 0; ch < dim; ++ch) {
            // Output pixel X sits at source position X / 2 - 1 / 4.
            int x0 = (X - 1) >> 1;  // left neighbour (floor)
            int a = Clamp(x0, 0, w - 1), b = Clamp(x0 + 1, 0, w - 1);
            int64_t va = At(s, w, dim, a, y, ch), vb = At(s, w, dim, b, y, ch);
            H[size_t(X) * dim + ch] = (X & 1) ? 3 * va + vb : va + 3 * vb;
        }
    return H;
}

}  // namespace

TEST(ShortBilinearDoubling, MatchesDirectSumsForAllTeams) {
    CGaussianPyramid2 pyr;
    const int sizes[][2] = {{1, 2}, {3, 2}, {5, 7}, {12, 19}, {9, 45}};
    uint32_t seed = 40;
    for (auto& sz : sizes)
        for (int dim : kDims) {
            const int w = sz[0], h = sz[1];
            auto s = RandomPlane<int16_t>(size_t(w) * h * dim, -2048, 2047, seed++);
            const size_t m = size_t(2) * w * dim;
            std::vector<int16_t> e(m * 2 * h);
            std::vector<uint8_t> eb(m * 2 * h);
            auto b = RandomPlane<int16_t>(size_t(w) * h * dim, 0, 1020, seed++);
            for (int y = 0; y < h; ++y) {
                auto H = BilinearRow4x(s, w, dim, y);
                auto HB = BilinearRow4x(b, w, dim, y);
                if (y == 0)
                    for (size_t k = 0; k < m; ++k) e[k] = int16_t(H[k] / 4), eb[k] = uint8_t((HB[k] + 8) / 16);
                if (y == h - 1)
                    for (size_t k = 0; k < m; ++k)
                        e[(2 * h - 1) * m + k] = int16_t(H[k] / 4), eb[(2 * h - 1) * m + k] = uint8_t((HB[k] + 8) / 16);
                if (y + 1 < h) {
                    auto L = BilinearRow4x(s, w, dim, y + 1);
                    auto LB = BilinearRow4x(b, w, dim, y + 1);
                    for (size_t k = 0; k < m; ++k) {
                        e[(2 * y + 1) * m + k] = int16_t((3 * H[k] + L[k]) / 16);
                        e[(2 * y + 2) * m + k] = int16_t((H[k] + 3 * L[k]) / 16);
                        eb[(2 * y + 1) * m + k] = uint8_t((3 * HB[k] + LB[k]) / 64);
                        eb[(2 * y + 2) * m + k] = uint8_t((HB[k] + 3 * LB[k]) / 64);
                    }
                }
            }
            for (int team : kTeams) {
                TeamScope scope(team);
                std::vector<int16_t> o(e.size(), 0x1234);
                std::vector<uint8_t> ob(eb.size(), 0x12);
                ASSERT_TRUE(pyr.UpScaleShortImageBilinear_opt(s.data(), o.data(), w, h, 2 * w, 2 * h, dim));
                ASSERT_TRUE(pyr.UpScaleShortImageBilinearToByte_opt(b.data(), ob.data(), w, h, 2 * w, 2 * h, dim));
                ASSERT_EQ(o, e) << w << "x" << h << " dim " << dim << " team " << team;
                ASSERT_EQ(ob, eb) << w << "x" << h << " dim " << dim << " team " << team;
            }
        }
}

TEST(ShortBilinearDoubling, WorkedValues) {
    CGaussianPyramid2 pyr;
    std::vector<int16_t> s = {-1, 0, -1, 0}, o(16);
    ASSERT_TRUE(pyr.UpScaleShortImageBilinear_opt(s.data(), o.data(), 2, 2, 4, 4, 1));
    for (int r = 0; r < 4; ++r) {
        EXPECT_EQ(o[r * 4 + 0], -1);
        EXPECT_EQ(o[r * 4 + 1], 0);
        EXPECT_EQ(o[r * 4 + 2], 0);
        EXPECT_EQ(o[r * 4 + 3], 0);
    }
    // Byte form, constant 6: edge rows (24 + 8) / 16 = 2, inner rows 96 / 64 = 1.
    std::vector<int16_t> c(3 * 3, 6);
    std::vector<uint8_t> ob(6 * 6);
    ASSERT_TRUE(pyr.UpScaleShortImageBilinearToByte_opt(c.data(), ob.data(), 3, 3, 6, 6, 1));
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(ob[x], 2);
        EXPECT_EQ(ob[5 * 6 + x], 2);
        for (int y = 1; y < 5; ++y) EXPECT_EQ(ob[y * 6 + x], 1);
    }
    // Constant planes are reproduced.
    for (int v : {-2048, -1, 0, 5, 2047}) {
        std::vector<int16_t> p(size_t(7) * 4 * 2, int16_t(v)), q(p.size() * 4);
        ASSERT_TRUE(pyr.UpScaleShortImageBilinear_opt(p.data(), q.data(), 7, 4, 14, 8, 2));
        for (int16_t x : q) ASSERT_EQ(x, v);
    }
}

TEST(ShortBilinearDoubling, SingleRowWritesBothRowsWithTheEdgeRule) {
    CGaussianPyramid2 pyr;
    std::vector<int16_t> s = {8, 16, 400};
    std::vector<int16_t> o(12, 0x7777);
    ASSERT_TRUE(pyr.UpScaleShortImageBilinear_opt(s.data(), o.data(), 3, 1, 6, 2, 1));
    const int16_t row[6] = {8, 10, 14, 112, 304, 400};
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(o[x], row[x]) << x;
        EXPECT_EQ(o[6 + x], row[x]) << x;
    }
    std::vector<uint8_t> ob(12, 0x77);
    ASSERT_TRUE(pyr.UpScaleShortImageBilinearToByte_opt(s.data(), ob.data(), 3, 1, 6, 2, 1));
    for (int x = 0; x < 6; ++x) EXPECT_EQ(ob[x], ob[6 + x]);
    EXPECT_EQ(ob[0], (32 + 8) / 16);
}

TEST(ShortBilinearDoubling, CloseToOpenCvLinearResize) {
    CGaussianPyramid2 pyr;
    const int w = 33, h = 21;
    auto s = RandomPlane<int16_t>(size_t(w) * h, 0, 2000, 8);
    std::vector<int16_t> o(size_t(4) * w * h);
    ASSERT_TRUE(pyr.UpScaleShortImageBilinear_opt(s.data(), o.data(), w, h, 2 * w, 2 * h, 1));
    cv::Mat src(h, w, CV_16SC1, s.data()), ref;
    cv::resize(src, ref, cv::Size(2 * w, 2 * h), 0, 0, cv::INTER_LINEAR);
    for (int y = 0; y < 2 * h; ++y)
        for (int x = 0; x < 2 * w; ++x)
            ASSERT_LE(std::abs(int(o[size_t(y) * 2 * w + x]) - int(ref.at<int16_t>(y, x))), 1) << x << "," << y;
}

TEST(ColumnDoubling, WorkedValuesAndDirectSums) {
    CGaussianPyramid2 pyr;
    {
        uint8_t s[2] = {0, 1}, d[4];
        pyr.UpScaleByteColumns(s, d, 1, 2, 1);
        EXPECT_EQ(std::vector<uint8_t>(d, d + 4), (std::vector<uint8_t>{0, 0, 0, 1}));
    }
    {
        int16_t s[2] = {-1, 0}, d[4];
        pyr.UpScaleShortColumns(s, d, 1, 2, 1);
        EXPECT_EQ(std::vector<int16_t>(d, d + 4), (std::vector<int16_t>{0, 0, 0, 0}));
    }
    {
        uint16_t s[2] = {65535, 65535}, d[4];
        pyr.UpScaleUShortColumns(s, d, 1, 2, 1);
        for (uint16_t v : d) EXPECT_EQ(v, 65535);
    }
    {
        uint8_t s[2] = {16, 80}, d[4];  // (7u + v)/8, (u + v)/2, (u + 7v)/8, v
        pyr.UpScaleByteColumns(s, d, 1, 2, 1);
        EXPECT_EQ(std::vector<uint8_t>(d, d + 4), (std::vector<uint8_t>{24, 48, 72, 80}));
    }
    // h = 1 repeats the row; random planes against the direct rule with dim 3.
    const int w = 5, h = 6, dim = 3;
    auto s = RandomPlane<int16_t>(size_t(w) * h * dim, -3000, 3000, 9);
    std::vector<int16_t> d(s.size() * 2);
    pyr.UpScaleShortColumns(s.data(), d.data(), w, h, dim);
    const int n = w * dim;
    for (int y = 0; y < h; ++y)
        for (int i = 0; i < n; ++i) {
            int p = s[size_t(std::max(y - 1, 0)) * n + i], q = s[size_t(y) * n + i];
            int r = s[size_t(std::min(y + 1, h - 1)) * n + i];
            ASSERT_EQ(d[size_t(2 * y) * n + i], (p + 6 * q + r) / 8);
            ASSERT_EQ(d[size_t(2 * y + 1) * n + i], (q + r) / 2);
        }
}

TEST(ByteColumnsToShort, WorkedValues) {
    {
        uint8_t s[2] = {10, 255};
        int16_t d[4];
        CGaussianPyramid2::UpScaleByteColumnsToShort(s, d, 1, 2);
        EXPECT_EQ(std::vector<int16_t>(d, d + 4), (std::vector<int16_t>{20, 510, 20, 510}));
        CGaussianPyramid2::UpScaleByteColumnsBilinearToShort(s, d, 1, 2);
        EXPECT_EQ(std::vector<int16_t>(d, d + 4), (std::vector<int16_t>{40, 1020, 40, 1020}));
    }
    {
        uint8_t s[2] = {0, 8};
        int16_t d[4];
        CGaussianPyramid2::UpScaleByteColumnsToShort(s, d, 2, 1);
        EXPECT_EQ(std::vector<int16_t>(d, d + 4), (std::vector<int16_t>{2, 8, 14, 16}));
        CGaussianPyramid2::UpScaleByteColumnsBilinearToShort(s, d, 2, 1);
        EXPECT_EQ(std::vector<int16_t>(d, d + 4), (std::vector<int16_t>{0, 8, 24, 32}));
    }
}

TEST(ByteDoublingDrivers, SingleRowBilinearAndBadArguments) {
    CGaussianPyramid2 pyr;
    // One source row: both output rows take the horizontal doubling divided by 4.
    uint8_t s[3] = {8, 16, 200};
    std::vector<uint8_t> d(12, 0x11);
    ASSERT_TRUE(pyr.UpScaleByteImageBilinear_opt(s, d.data(), 3, 1, 1, true));
    const uint8_t row[6] = {8, 10, 14, 62, 154, 200};
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(d[x], row[x]) << x;
        EXPECT_EQ(d[6 + x], row[x]) << x;
    }
    std::vector<uint8_t> d2(12, 0x11);
    ASSERT_TRUE(pyr.UpScaleByteImageBilinear2_opt(s, d2.data(), 3, 1, 0, 0, 1));
    EXPECT_EQ(d, d2);
    LogCapture log;
    std::vector<uint8_t> big(4 * 4 * 13), out(16 * 4 * 13, 0x22);
    EXPECT_FALSE(pyr.UpScaleByteImage2_opt(big.data(), out.data(), 4, 1, 13, true));
    EXPECT_FALSE(pyr.UpScaleByteImage2_opt(nullptr, out.data(), 4, 1, 1, false));
    EXPECT_FALSE(pyr.UpScaleByteImageBilinear_opt(big.data(), out.data(), 0, 1, 1, false));
    for (uint8_t v : out) ASSERT_EQ(v, 0x22);
    EXPECT_GE(log.Count(), 3u);
}

TEST(ByteDoublingDrivers, BilinearOfNoRowsWritesNothingAndSucceeds) {
    // Height 0 (or less) has no source row: the bilinear doublings write nothing and return true;
    // a null buffer or a bad width is still refused.
    CGaussianPyramid2 pyr;
    std::vector<uint8_t> s(16, 9), out(64, 0x22);
    std::vector<int16_t> s16(16, 9), out16(64, 0x2222);
    for (int h : {0, -3}) {
        EXPECT_TRUE(pyr.UpScaleByteImageBilinear_opt(s.data(), out.data(), 4, h, 1, false)) << h;
        EXPECT_TRUE(pyr.UpScaleByteImageBilinear2_opt(s.data(), out.data(), 4, h, 8, 0, 1)) << h;
        EXPECT_TRUE(pyr.UpScaleShortImageBilinear_opt(s16.data(), out16.data(), 4, h, 8, 0, 1)) << h;
        EXPECT_TRUE(pyr.UpScaleShortImageBilinearToByte_opt(s16.data(), out.data(), 4, h, 8, 0, 1)) << h;
    }
    for (uint8_t v : out) ASSERT_EQ(v, 0x22);
    for (int16_t v : out16) ASSERT_EQ(v, 0x2222);
    LogCapture log;
    EXPECT_FALSE(pyr.UpScaleByteImageBilinear_opt(nullptr, out.data(), 4, 0, 1, false));
    EXPECT_FALSE(pyr.UpScaleShortImageBilinear_opt(s16.data(), nullptr, 4, 0, 8, 0, 1));
    EXPECT_FALSE(pyr.UpScaleShortImageBilinearToByte_opt(s16.data(), out.data(), 0, 0, 0, 0, 1));
    EXPECT_GE(log.Count(), 3u);
}
