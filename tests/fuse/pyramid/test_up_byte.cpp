// 8-bit doublings on the OpenMP team: the binomial EXPAND (vertical first at
// twice the scale, then [1 6 1] / [1 1] along the rows with truncations) and
// the centred bilinear doubling (9/3/3/1 sixteenths, one truncation).
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include "PyramidTestUtil.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"

using namespace pyrtest;

namespace {

// ---- Naive references. ----

// Binomial EXPAND, straight from the four phase formulas (no dither).
std::vector<uint8_t> ExpandRef(const std::vector<uint8_t>& s, int w, int h, int dim) {
    std::vector<uint8_t> o(size_t(4) * w * h * dim);
    auto I = [&](int x, int y, int c) { return At(s, w, dim, Clamp(x, 0, w - 1), Clamp(y, 0, h - 1), c); };
    for (int Y = 0; Y < 2 * h; ++Y)
        for (int X = 0; X < 2 * w; ++X)
            for (int c = 0; c < dim; ++c) {
                int r = Y / 2, x = X / 2;
                auto V = [&](int xx) -> int64_t {
                    return (Y & 1) ? I(xx, r, c) + I(xx, r + 1, c)
                                   : (6 * I(xx, r, c) + I(xx, r - 1, c) + I(xx, r + 1, c)) >> 2;
                };
                int64_t v = (X & 1) ? (V(x) + V(x + 1)) >> 2 : (6 * V(x) + V(x - 1) + V(x + 1)) >> 4;
                o[(size_t(Y) * 2 * w + X) * dim + c] = uint8_t(std::min<int64_t>(v, 255));
            }
    return o;
}

// Centred bilinear weights of output index X among n samples: indices i0, i1
// (clamped) with weights w0, w1 (sum 4).
void BilTaps(int X, int n, int* i0, int* i1, int* w0, int* w1) {
    int i = (X - 1) >= 0 ? (X - 1) / 2 : -1;
    *i0 = Clamp(i, 0, n - 1);
    *i1 = Clamp(i + 1, 0, n - 1);
    if (X & 1) {
        *w0 = 3;
        *w1 = 1;
    } else {
        *w0 = 1;
        *w1 = 3;
    }
}

std::vector<uint8_t> BilinearRef(const std::vector<uint8_t>& s, int w, int h, int dim) {
    std::vector<uint8_t> o(size_t(4) * w * h * dim);
    for (int Y = 0; Y < 2 * h; ++Y)
        for (int X = 0; X < 2 * w; ++X) {
            int y0, y1, wy0, wy1, x0, x1, wx0, wx1;
            BilTaps(Y, h, &y0, &y1, &wy0, &wy1);
            BilTaps(X, w, &x0, &x1, &wx0, &wx1);
            for (int c = 0; c < dim; ++c) {
                int64_t S = wy0 * (wx0 * At(s, w, dim, x0, y0, c) + wx1 * At(s, w, dim, x1, y0, c)) +
                            wy1 * (wx0 * At(s, w, dim, x0, y1, c) + wx1 * At(s, w, dim, x1, y1, c));
                o[(size_t(Y) * 2 * w + X) * dim + c] = uint8_t(S >> 4);
            }
        }
    return o;
}

// Dithered EXPAND on one thread: output rows in order 0, 1, 2, ...; the
// grouped part of a row (1 to 3 channels, width >= 8) keeps one chain per
// (x mod 8, channel), the rest one chain per channel.
std::vector<uint8_t> ExpandDitherRef(const std::vector<uint8_t>& s, int w, int h, int dim) {
    std::vector<uint8_t> o(size_t(4) * w * h * dim);
    std::vector<int64_t> block(24, 0), tail(12, 0);
    auto I = [&](int x, int y, int c) { return At(s, w, dim, Clamp(x, 0, w - 1), Clamp(y, 0, h - 1), c); };
    const int e = (dim <= 3 && w >= 8) ? (w / 8) * 8 : 0;
    for (int Y = 0; Y < 2 * h; ++Y) {
        int r = Y / 2;
        auto V = [&](int xx, int c) -> int64_t {
            return (Y & 1) ? I(xx, r, c) + I(xx, r + 1, c)
                           : (6 * I(xx, r, c) + I(xx, r - 1, c) + I(xx, r + 1, c)) >> 2;
        };
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < dim; ++c) {
                int64_t& k = x < e ? block[(x % 8) * dim + c] : tail[c];
                int64_t t = k + ((6 * V(x, c) + V(x - 1, c) + V(x + 1, c)) >> 2);
                o[(size_t(Y) * 2 * w + 2 * x) * dim + c] = uint8_t(std::min<int64_t>(t >> 2, 255));
                k = t & 3;
                t = k + V(x, c) + V(x + 1, c);
                o[(size_t(Y) * 2 * w + 2 * x + 1) * dim + c] = uint8_t(std::min<int64_t>(t >> 2, 255));
                k = t & 3;
            }
    }
    return o;
}

std::vector<uint8_t> RunExpand(const std::vector<uint8_t>& s, int w, int h, int dim, bool dither, int team) {
    TeamScope scope(team);
    CGaussianPyramid2 k;
    std::vector<uint8_t> o(size_t(4) * w * h * dim, 0xAB);
    EXPECT_TRUE(k.UpScaleByteImage2_opt(s.data(), o.data(), w, h, dim, dither));
    return o;
}

std::vector<uint8_t> RunBilinear(const std::vector<uint8_t>& s, int w, int h, int dim, int team) {
    TeamScope scope(team);
    CGaussianPyramid2 k;
    std::vector<uint8_t> o(size_t(4) * w * h * dim, 0xAB);
    EXPECT_TRUE(k.UpScaleByteImageBilinear_opt(s.data(), o.data(), w, h, dim, false));
    return o;
}

const int kWidths[] = {1, 2, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17};
const int kChannels[] = {1, 2, 3, 4, 5, 8, 11, 12, 13};

}  // namespace

// ---------------------------------------------------------------------------
// Binomial EXPAND.

TEST(UpByteExpand, MatchesPhaseFormulasAcrossWidthsChannelsAndTeams) {
    for (int team : {1, 4}) {
        uint32_t seed = 1;
        for (int w : kWidths)
            for (int dim : kChannels)
                for (int h : {1, 2, 5, 19}) {
                    auto s = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, seed++);
                    ASSERT_EQ(RunExpand(s, w, h, dim, false, team), ExpandRef(s, w, h, dim))
                        << "w " << w << " h " << h << " dim " << dim << " team " << team;
                }
    }
}

TEST(UpByteExpand, ImpulsePatch) {
    const int w = 9, h = 9, r = 4, x = 4;
    std::vector<uint8_t> s(size_t(w) * h, 0);
    s[size_t(r) * w + x] = 255;
    auto o = RunExpand(s, w, h, 1, false, 2);
    const int patch[5][5] = {{3, 15, 23, 15, 3},
                             {15, 63, 95, 63, 15},
                             {23, 95, 143, 95, 23},
                             {15, 63, 95, 63, 15},
                             {3, 15, 23, 15, 3}};
    for (int Y = 0; Y < 2 * h; ++Y)
        for (int X = 0; X < 2 * w; ++X) {
            int dy = Y - 2 * r, dx = X - 2 * x;
            int want = (std::abs(dy) <= 2 && std::abs(dx) <= 2) ? patch[dy + 2][dx + 2] : 0;
            ASSERT_EQ(o[size_t(Y) * 2 * w + X], want) << Y << "," << X;
        }
}

TEST(UpByteExpand, EdgeRulesAndConstants) {
    // 1 x 1 gives 2 x 2 of its value, with and without dither.
    for (bool d : {false, true}) {
        std::vector<uint8_t> s = {77, 5, 200};
        EXPECT_EQ(RunExpand(s, 1, 1, 3, d, 1), (std::vector<uint8_t>{77, 5, 200, 77, 5, 200, 77, 5, 200, 77, 5, 200}));
    }
    // Constant images stay constant, with and without dither, on any team.
    for (int v : {0, 1, 128, 254, 255})
        for (bool d : {false, true})
            for (int dim : {1, 3, 12}) {
                std::vector<uint8_t> s(size_t(21) * 6 * dim, uint8_t(v));
                auto o = RunExpand(s, 21, 6, dim, d, 3);
                for (uint8_t b : o) ASSERT_EQ(b, v);
            }
    // Height 1: both output rows equal; last output column of an even row.
    auto s = RandomPlane<uint8_t>(13, 0, 255, 9);
    auto o = RunExpand(s, 13, 1, 1, false, 1);
    EXPECT_TRUE(std::equal(o.begin(), o.begin() + 26, o.begin() + 26));
    EXPECT_EQ(o[25], (2 * s[12]) >> 1);
}

TEST(UpByteExpand, DitherOnOneThreadFollowsTheChainLayout) {
    uint32_t seed = 100;
    for (int w : {3, 8, 12, 16, 17})
        for (int dim : {1, 2, 3, 4, 12})
            for (int h : {1, 4, 9}) {
                auto s = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, seed++);
                ASSERT_EQ(RunExpand(s, w, h, dim, true, 1), ExpandDitherRef(s, w, h, dim))
                    << "w " << w << " h " << h << " dim " << dim;
            }
}

// With dither, the bytes are those of one thread taking the rows in order (the naive chain above),
// on any team and in any order of the chunks of 8 source rows: a 16 x 40 ramp (5 chunks), the
// rest of the row with two channels, and a chain per channel only (4 channels). The ramp's steps
// are rounded (a ramp of whole steps doubles without remainders, leaving nothing to carry).
TEST(UpByteExpand, DitherDoesNotDependOnTheTeamOrTheChunkOrder) {
    const int cases[][3] = {{16, 40, 1}, {19, 40, 2}, {9, 17, 4}};
    for (const auto& c : cases) {
        const int w = c[0], h = c[1], dim = c[2];
        std::vector<uint8_t> s(size_t(w) * h * dim);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int ch = 0; ch < dim; ++ch) s[(size_t(y) * w + x) * dim + ch] = uint8_t((29 * x + 11 * y) / 4 + 3 * ch);
        const auto ref = ExpandDitherRef(s, w, h, dim);
        EXPECT_EQ(RunExpand(s, w, h, dim, true, 1), ref) << w << "x" << h << "x" << dim << " team 1";
        for (int team : {4, 7})
            EXPECT_EQ(RunExpand(s, w, h, dim, true, team), ref) << w << "x" << h << "x" << dim << " team " << team;
        ReversedDoublingChunks reversed;
        EXPECT_EQ(RunExpand(s, w, h, dim, true, 1), ref) << w << "x" << h << "x" << dim << " team 1, chunks reversed";
        EXPECT_EQ(RunExpand(s, w, h, dim, true, 4), ref) << w << "x" << h << "x" << dim << " team 4, chunks reversed";
    }
}

TEST(UpByteExpand, DitherOnManyThreadsStaysWithinOneOfPlain) {
    auto s = RandomPlane<uint8_t>(size_t(37) * 41 * 2, 0, 255, 7);
    auto plain = RunExpand(s, 37, 41, 2, false, 1);
    for (int team : {2, 4, 7}) {
        auto d = RunExpand(s, 37, 41, 2, true, team);
        for (size_t i = 0; i < d.size(); ++i) ASSERT_TRUE(d[i] == plain[i] || d[i] == plain[i] + 1) << i;
    }
}

TEST(UpByteExpand, RefusesDitherBeyondTwelveChannelsAndBadArguments) {
    CGaussianPyramid2 k;
    std::vector<uint8_t> s(size_t(4) * 4 * 13, 1), o(size_t(16) * 4 * 13, 0xAB);
    LogCapture log;
    EXPECT_FALSE(k.UpScaleByteImage2_opt(s.data(), o.data(), 4, 4, 13, true));
    EXPECT_FALSE(k.UpScaleByteImage2_opt(nullptr, o.data(), 4, 4, 1, false));
    EXPECT_FALSE(k.UpScaleByteImage2_opt(s.data(), o.data(), -1, 4, 1, false));
    EXPECT_FALSE(k.UpScaleByteImage2_opt(s.data(), o.data(), 4, 4, -2, false));
    EXPECT_GE(log.Count(), 4u);
    // A width, height or channel count of 0 writes nothing and succeeds, dither or not.
    const size_t lines = log.Count();
    const int zero[][3] = {{0, 4, 1}, {4, 0, 1}, {4, 4, 0}, {0, 0, 0}, {0, 4, 13}};
    for (const auto& z : zero)
        for (bool dither : {false, true})
            EXPECT_TRUE(k.UpScaleByteImage2_opt(s.data(), o.data(), z[0], z[1], z[2], dither))
                << z[0] << "x" << z[1] << "x" << z[2] << " " << dither;
    EXPECT_EQ(log.Count(), lines);
    for (uint8_t b : o) ASSERT_EQ(b, 0xAB);
}

TEST(UpByteExpand, RowPassTouchesOnlyItsCarryEntries) {
    // Width below 8, or 4 channels and more: only entries 24 + ch move.
    for (int dim : {1, 4}) {
        const int w = dim == 1 ? 5 : 10;
        auto V = RandomPlane<uint16_t>(size_t(w + 2) * dim, 0, 510, 3 + dim);
        std::vector<uint8_t> out(size_t(2) * w * dim);
        UpScaleCarryRecord rec;
        for (int i = 0; i < kPyramidCarryEntries; ++i) rec.carry[i] = uint16_t(i < 24 ? 9 : 0);
        xlqpyrup::UpScaleUShortRowToByte(V.data() + dim, out.data(), w, dim, &rec, true);
        for (int i = 0; i < 24; ++i) EXPECT_EQ(rec.carry[i], 9) << i;
        for (int i = 24; i < kPyramidCarryEntries; ++i) EXPECT_LE(rec.carry[i], 3) << i;
        for (int i = 24 + dim; i < kPyramidCarryEntries; ++i) EXPECT_EQ(rec.carry[i], 0) << i;
    }
}

TEST(UpByteExpand, CloseToOpenCvPyrUpInTheInterior) {
    // OpenCV rounds and reflects; the kernel truncates twice and repeats
    // edges, so only a loose agreement away from the borders is expected.
    auto s = RandomPlane<uint8_t>(size_t(40) * 30, 0, 255, 77);
    auto o = RunExpand(s, 40, 30, 1, false, 4);
    cv::Mat src(30, 40, CV_8UC1, s.data()), up;
    cv::pyrUp(src, up, cv::Size(80, 60));
    for (int Y = 4; Y < 56; ++Y)
        for (int X = 4; X < 76; ++X) ASSERT_LE(std::abs(int(o[Y * 80 + X]) - int(up.at<uint8_t>(Y, X))), 2);
}

// ---------------------------------------------------------------------------
// Bilinear doubling.

TEST(UpByteBilinear, MatchesClosedFormAcrossWidthsChannelsAndTeams) {
    // 17 and 41 rows: the row pairs go out in several runs of at least 8.
    for (int team : {1, 2, 3, 4}) {
        uint32_t seed = 500;
        for (int w : kWidths)
            for (int dim : kChannels)
                for (int h : {1, 2, 3, 17, 41}) {
                    auto s = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, seed++);
                    ASSERT_EQ(RunBilinear(s, w, h, dim, team), BilinearRef(s, w, h, dim))
                        << "w " << w << " h " << h << " dim " << dim << " team " << team;
                }
    }
}

TEST(UpByteBilinear, ImpulsePatchRampAndConstant) {
    const int w = 8, h = 8, r = 4, x = 4;
    std::vector<uint8_t> s(size_t(w) * h, 0);
    s[size_t(r) * w + x] = 255;
    auto o = RunBilinear(s, w, h, 1, 2);
    const int patch[4][4] = {{15, 47, 47, 15}, {47, 143, 143, 47}, {47, 143, 143, 47}, {15, 47, 47, 15}};
    for (int Y = 0; Y < 2 * h; ++Y)
        for (int X = 0; X < 2 * w; ++X) {
            int dy = Y - (2 * r - 1), dx = X - (2 * x - 1);
            int want = (dy >= 0 && dy < 4 && dx >= 0 && dx < 4) ? patch[dy][dx] : 0;
            ASSERT_EQ(o[size_t(Y) * 2 * w + X], want) << Y << "," << X;
        }
    // Ramp 0, 16, 32, ...: 0, 4, 12, 20, 28, ... and copied ends.
    std::vector<uint8_t> ramp(3 * 10);
    for (int y = 0; y < 3; ++y)
        for (int i = 0; i < 10; ++i) ramp[y * 10 + i] = uint8_t(16 * i);
    auto rr = RunBilinear(ramp, 10, 3, 1, 1);
    const uint8_t* row = rr.data() + 2 * 20;
    EXPECT_EQ(row[0], 0);
    for (int X = 1; X < 19; ++X) EXPECT_EQ(row[X], 4 + 8 * (X - 1)) << X;
    EXPECT_EQ(row[19], 144);
    std::vector<uint8_t> c(size_t(9) * 5 * 3, 201);
    for (uint8_t b : RunBilinear(c, 9, 5, 3, 4)) ASSERT_EQ(b, 201);
}

TEST(UpByteBilinear, SecondFormAndFlagGiveTheSameBytes) {
    auto s = RandomPlane<uint8_t>(size_t(23) * 11 * 2, 0, 255, 31);
    CGaussianPyramid2 k;
    std::vector<uint8_t> a(size_t(4) * 23 * 11 * 2), b(a.size()), c(a.size());
    ASSERT_TRUE(k.UpScaleByteImageBilinear_opt(s.data(), a.data(), 23, 11, 2, false));
    ASSERT_TRUE(k.UpScaleByteImageBilinear_opt(s.data(), b.data(), 23, 11, 2, true));
    ASSERT_TRUE(k.UpScaleByteImageBilinear2_opt(s.data(), c.data(), 23, 11, 5, 999, 2));
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, c);
}

TEST(UpByteBilinear, BodyWithOneRowAndMoreThreadsThanPairs) {
    // The body itself on a one-row source: team thread 0 writes both rows.
    auto s = RandomPlane<uint8_t>(size_t(6) * 2, 0, 255, 41);
    std::vector<uint16_t> scratch(size_t(4) * 6 * 2 * 4);
    std::vector<uint8_t> o(size_t(4) * 6 * 2, 0xAB);
    UpScaleBilinearTask task = {s.data(), o.data(), scratch.data(), 6, 1, 2, 24, 0, 4};
#pragma omp parallel num_threads(4)
    CGaussianPyramid2::UpScaleByteImageBilinearRows(&task);
    EXPECT_EQ(o, BilinearRef(s, 6, 1, 2));
    // Three rows (two pairs) on a team of seven.
    auto s3 = RandomPlane<uint8_t>(size_t(5) * 3, 0, 255, 42);
    EXPECT_EQ(RunBilinear(s3, 5, 3, 1, 7), BilinearRef(s3, 5, 3, 1));
}

TEST(UpByteBilinear, CloseToOpenCvLinearResize) {
    // Centred linear resize by two has the same weights; OpenCV rounds.
    auto s = RandomPlane<uint8_t>(size_t(33) * 21 * 3, 0, 255, 43);
    auto o = RunBilinear(s, 33, 21, 3, 4);
    cv::Mat src(21, 33, CV_8UC3, s.data()), up;
    cv::resize(src, up, cv::Size(66, 42), 0, 0, cv::INTER_LINEAR);
    for (int Y = 0; Y < 42; ++Y)
        for (int X = 0; X < 66 * 3; ++X)
            ASSERT_LE(std::abs(int(o[Y * 66 * 3 + X]) - int(up.ptr<uint8_t>(Y)[X])), 1) << Y << "," << X;
}

// ---------------------------------------------------------------------------
// The vector form of the row pass against the naive phase formulas on every
// instruction set this machine runs (and with no vector form at all).

#include "fuse/core/SimdDispatch.h"

TEST(UpByteVectorForms, EveryTargetGivesTheScalarBytes) {
    std::vector<int64_t> masks = {0};
    const int64_t all = xlqsimd::SupportedTargets();
    for (int b = 0; b < 63; ++b)
        if (all & (int64_t(1) << b)) masks.push_back(int64_t(1) << b);
    uint32_t seed = 900;
    for (int64_t mask : masks) {
        xlqsimd::SetTargetsForTest(mask == 0 ? int64_t(1) << 62 : mask);  // an unknown bit: static form only
        for (int w : {1, 7, 8, 9, 15, 16, 17, 31, 33, 64, 65})
            for (int dim : {1, 2, 3})
                for (int h : {1, 3}) {
                    auto s = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, seed++);
                    ASSERT_EQ(RunExpand(s, w, h, dim, false, 1), ExpandRef(s, w, h, dim))
                        << "mask " << mask << " w " << w << " dim " << dim;
                }
        for (int w : {1, 2, 9, 16, 17, 33, 40})
            for (int dim : {1, 2, 3, 4, 5})
                for (int h : {1, 2, 4}) {
                    auto s = RandomPlane<uint8_t>(size_t(w) * h * dim, 0, 255, seed++);
                    ASSERT_EQ(RunBilinear(s, w, h, dim, 1), BilinearRef(s, w, h, dim))
                        << "mask " << mask << " w " << w << " dim " << dim;
                }
        {
            // Row blend alone on arbitrary 16-bit rows: 16-bit sums, low 8 bits.
            const int n = 77;
            auto u = RandomPlane<uint16_t>(n, 0, 65535, seed++), l = RandomPlane<uint16_t>(n, 0, 65535, seed++);
            std::vector<uint8_t> out(2 * n);
            xlqpyrup::BilinearRowPair pair = {u.data(), l.data()};
            pair.BlendToBytes(out.data(), n);
            for (int j = 0; j < n; ++j) {
                ASSERT_EQ(out[j], uint8_t(uint16_t(3 * u[j] + l[j]) >> 4)) << mask;
                ASSERT_EQ(out[n + j], uint8_t(uint16_t(u[j] + 3 * l[j]) >> 4)) << mask;
            }
        }
        // Row pass alone on arbitrary 16-bit input: sums wrap alike in both forms.
        for (int dim : {1, 2, 3}) {
            const int w = 37;
            auto V = RandomPlane<uint16_t>(size_t(w + 2) * dim, 0, 65535, seed++);
            std::vector<uint8_t> out(size_t(2) * w * dim);
            xlqpyrup::UpScaleUShortRowToByte(V.data() + dim, out.data(), w, dim, nullptr, false);
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < dim; ++c) {
                    const uint16_t* m = V.data() + size_t(x + 1) * dim + c;
                    uint16_t se = uint16_t(6 * m[0] + m[-dim] + m[dim]), so = uint16_t(m[0] + m[dim]);
                    ASSERT_EQ(out[size_t(2 * x) * dim + c], std::min(se >> 4, 255)) << mask;
                    ASSERT_EQ(out[size_t(2 * x + 1) * dim + c], std::min(so >> 2, 255)) << mask;
                }
        }
    }
    xlqsimd::SetTargetsForTest(0);
}
