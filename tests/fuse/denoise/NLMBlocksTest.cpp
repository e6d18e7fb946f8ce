// Building blocks of the NLM kernels: squared-difference rows, box sums, noise model and
// direction selection, weights and accumulators, each checked against worked values and against
// the naive reference on random data.
#include <gtest/gtest.h>

#include <climits>
#include <random>
#include <string>
#include <vector>

#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMDNSFilter7x7Opt.h"
#include "NLMReference.h"

namespace {

using F = CNLMDNSFilter7x7;

// ---- squared differences --------------------------------------------------------------------

TEST(NLMSquaredDiff, WindowMembersEqualDirectSquares) {
    std::mt19937 rng(11);
    for (int width : {4, 5, 37}) {
        for (int R : {2, 3}) {
            const int S = 2 * R + 1, K = S * S;
            for (int step : {1, 3}) {
                std::vector<std::vector<uint8_t>> rows(S, std::vector<uint8_t>((size_t)width * step));
                for (auto& r : rows)
                    for (auto& v : r) v = (uint8_t)(rng() & 255);
                std::vector<const uint8_t*> table(S);
                for (int i = 0; i < S; ++i) table[i] = rows[i].data();
                std::vector<uint16_t> out((size_t)width * K, 7);
                if (R == 3)
                    (step == 3 ? F::SquaredDiffRowYUV8_7x7 : F::SquaredDiffRowY8_7x7)(table.data() + R, out.data(), width);
                else
                    (step == 3 ? F::SquaredDiffRowYUV8_5x5 : F::SquaredDiffRowY8_5x5)(table.data() + R, out.data(), width);
                for (int x = 0; x < width; ++x)
                    for (int i = 0; i < S; ++i)
                        for (int dx = -R; dx <= R; ++dx) {
                            const int j = nlmref::Mirror(x + dx, width);
                            const int d = rows[i][(size_t)j * step] - rows[R][(size_t)x * step];
                            ASSERT_EQ(out[(size_t)x * K + i * S + dx + R], d * d) << width << " " << x;
                        }
            }
            // 16-bit, n of 1 and 3, shifts 0 and 1, signed samples.
            for (int n : {1, 3}) {
                for (int shift : {0, 1}) {
                    std::vector<std::vector<int16_t>> rows(S, std::vector<int16_t>((size_t)width * 3));
                    for (auto& r : rows)
                        for (auto& v : r) v = (int16_t)((int)(rng() % 40000) - 20000);
                    std::vector<const int16_t*> table(S);
                    for (int i = 0; i < S; ++i) table[i] = rows[i].data();
                    std::vector<uint16_t> out((size_t)width * K);
                    (R == 3 ? F::SquaredDiffRow16_7x7 : F::SquaredDiffRow16_5x5)(table.data() + R, out.data(), n, 3,
                                                                                 width, shift);
                    for (int x = 0; x < width; ++x)
                        for (int i = 0; i < S; ++i)
                            for (int dx = -R; dx <= R; ++dx) {
                                const int j = nlmref::Mirror(x + dx, width);
                                int64_t s = 0;
                                for (int t = 0; t < n; ++t) {
                                    const int64_t d = rows[i][(size_t)j * 3 + t] - rows[R][(size_t)x * 3 + t];
                                    s += (d * d) >> shift;
                                }
                                ASSERT_EQ(out[(size_t)x * K + i * S + dx + R], std::min<int64_t>(s / n, 65535));
                            }
                }
            }
        }
    }
}

TEST(NLMSquaredDiff, HandComputedValues) {
    struct Case {
        std::vector<int16_t> a, b;
        int n, shift;
        uint16_t mean, min;
    };
    // Pairs of one pixel (width 1 is enough for the single-offset primitives at dx 0).
    const Case cases[] = {
        {{16320}, {0}, 1, 1, 65535, 65535},      // 133171200 before the clamp
        {{-5}, {5}, 1, 0, 100, 100},             // signed samples
        {{0, 0, 0}, {1, 1, 2}, 3, 1, 0, 0},      // terms 0, 0, 2 -> 2 / 3 = 0
        {{0, 0, 0}, {10, 10, 3}, 3, 0, 69, 9},   // terms 100, 100, 9 -> 209 / 3
        {{32767}, {-32768}, 1, 0, 65535, 65535}, // beyond 46340: no overflow, clamped
        {{0, 0, 0}, {5, 5, 5}, 0, 0, 0, 0},      // n = 0
    };
    for (const Case& c : cases) {
        uint16_t m = 1, mn = 1;
        F::SquaredDiffOffset16(c.a.data(), c.b.data(), &m, 0, c.n, 3, 1, 1, c.shift);
        F::SquaredDiffOffset16Min(c.a.data(), c.b.data(), &mn, 0, c.n, 3, 1, 1, c.shift);
        EXPECT_EQ(m, c.mean);
        EXPECT_EQ(mn, c.min);
    }
    // Terms 1, 1, 0 -> 0; the smallest of 100 and 49 -> 49.
    const int16_t z[3] = {0, 0, 0};
    const int16_t t1[3] = {1, 1, 0};
    uint16_t o = 0;
    F::SquaredDiffOffset16(z, t1, &o, 0, 3, 3, 1, 1, 0);
    EXPECT_EQ(o, 0);  // (1 + 1 + 0) / 3
    const int16_t t2[3] = {10, 7, 0};
    F::SquaredDiffOffset16Min(z, t2, &o, 0, 2, 3, 1, 1, 0);
    EXPECT_EQ(o, 49);
    // 8-bit: 0 and 255 give 65025; an interleaved pixel differing only in U or V gives 0.
    const uint8_t c8[6] = {0, 10, 20, 7, 7, 7}, n8[6] = {255, 0, 0, 7, 99, 1};
    uint16_t o8[2];
    F::SquaredDiffOffset8(c8, n8, o8, 0, 3, 2, 1);
    EXPECT_EQ(o8[0], 65025);
    EXPECT_EQ(o8[1], 0);
}

TEST(NLMSquaredDiff, Width4MirrorsAndCentreIsZero) {
    const uint8_t row[4] = {10, 20, 40, 80};
    const uint8_t* table[7] = {row, row, row, row, row, row, row};
    std::vector<uint16_t> out(4 * 49);
    F::SquaredDiffRowY8_7x7(table + 3, out.data(), 4);
    // Pixel 0 at dx = -3 compares column 3; pixel 3 at dx = +3 compares column 0.
    EXPECT_EQ(out[0 * 49 + 21], 70 * 70);
    EXPECT_EQ(out[3 * 49 + 27], 70 * 70);
    for (int x = 0; x < 4; ++x) EXPECT_EQ(out[x * 49 + 24], 0);
}

// ---- box sums ------------------------------------------------------------------------------

TEST(NLMBoxSums, DivisionByNineTwinAndCases) {
    // The vertical pass divides by 9 with a multiply-shift: compare with plain division over
    // random and extreme 32-bit sums (the slots wrap modulo 2^32).
    std::mt19937 rng(3);
    const int count = 64, K = 49;
    std::vector<uint32_t> buf((size_t)count * 3 * K);
    for (auto& v : buf) v = rng();
    buf[0] = 0xFFFFFFFFu;
    buf[K] = 0;
    buf[2 * K] = 0;
    buf[1] = 8;
    buf[K + 1] = 0;
    buf[2 * K + 1] = 0;
    PatchSumSlots ps{{buf.data(), buf.data() + K, buf.data() + 2 * K}};
    std::vector<uint16_t> out((size_t)count * K);
    F::BoxSumDistances7x7(&ps, out.data(), count);
    for (int x = 0; x < count; ++x)
        for (int k = 0; k < K; ++k) {
            const uint32_t s = buf[(size_t)x * 147 + k] + buf[(size_t)x * 147 + K + k] + buf[(size_t)x * 147 + 2 * K + k];
            ASSERT_EQ(out[(size_t)x * K + k], (uint16_t)(s / 9u));
        }
    // Edge values 8, 9, 17, 18 and three slots of 3 * 65535.
    const uint32_t sums[][3] = {{8, 0, 0}, {9, 0, 0}, {17, 0, 0}, {18, 0, 0}, {196605, 196605, 196605}, {195075, 195075, 195075}};
    const uint16_t expect[] = {0, 1, 1, 2, 65535, 65025};
    for (int i = 0; i < 6; ++i) {
        uint32_t s[27] = {};
        s[0] = sums[i][0];
        s[9] = sums[i][1];
        s[18] = sums[i][2];
        PatchSumSlots p3{{s, s + 9, s + 18}};
        uint16_t o[9];
        F::BoxSumDistances3x3(&p3, o, 1);
        EXPECT_EQ(o[0], expect[i]);
    }
    uint16_t untouched = 77;
    F::BoxSumDistances5x5(&ps, &untouched, 0);
    EXPECT_EQ(untouched, 77);
}

TEST(NLMBoxSums, HorizontalPassCountsEndsTwiceAndKeepsOtherSlots) {
    const int K = 25;
    std::vector<uint16_t> in(2 * K);
    for (int k = 0; k < K; ++k) {
        in[k] = (uint16_t)(k + 1);
        in[K + k] = (uint16_t)(1000 + k);
    }
    std::vector<uint32_t> slots(2 * 3 * K, 0xABCDu);
    F::BoxSum3x3RowsU16(in.data(), slots.data() + K, K, 2);
    for (int k = 0; k < K; ++k) {
        EXPECT_EQ(slots[K + k], 2u * in[k] + in[K + k]);
        EXPECT_EQ(slots[3 * K + K + k], in[k] + 2u * in[K + k]);
        EXPECT_EQ(slots[k], 0xABCDu);
        EXPECT_EQ(slots[2 * K + k], 0xABCDu);
        EXPECT_EQ(slots[3 * K + k], 0xABCDu);
        EXPECT_EQ(slots[5 * K + k], 0xABCDu);
    }
    std::vector<uint32_t> contiguous(2 * K);
    F::BoxSum3x3RowsU16Contiguous(in.data(), contiguous.data(), K, 2);
    for (int k = 0; k < K; ++k) EXPECT_EQ(contiguous[K + k], in[k] + 2u * in[K + k]);
}

TEST(NLMBoxSums, MaxWithScaled) {
    struct Case {
        int factor;
        uint16_t src, before, after;
    };
    const Case cases[] = {{16, 100, 50, 100}, {16, 100, 200, 200}, {8, 1, 0, 1}, {7, 1, 0, 0},
                          {32, 65535, 3, 65535}, {-5, 1000, 3, 3}};
    for (const Case& c : cases) {
        uint16_t v = c.before;
        F::MaxWithScaledU16(&v, &c.src, 1, 1, c.factor);
        EXPECT_EQ(v, c.after) << c.factor;
    }
}

// ---- noise model and selection ---------------------------------------------------------------

F SelectionFilter() {
    F f;
    f.m_nMaxYNoise = 64;
    f.m_nPixelNoise = 128;
    f.m_nDirThreCoef = 4;
    f.m_nAlpha = 64;
    return f;
}

// The selections a row names: plain, square-root, Alpha (no direction: dir and str stay -1) and
// the parallel filter's fusion form (noise gain e passed, fusion value L).
enum class Sel { Plain, Sqrt, Alpha, FusionOpt };

TEST(NLMSelection, DirectionThresholdAndStrengthOverACaseTable) {
    struct Case {
        int32_t D[4];
        int priorDir, priorStr;
        bool smooth;
        int32_t h, dir, str;
        // Rows that leave these at their defaults run the plain selection on SelectionFilter().
        Sel sel = Sel::Plain;
        int32_t maxYNoise = 64, pixelNoise = 128, coef = 4;
        int32_t fusionMaxYNoise = 0, coefThre = 0, L = 0;
    };
    const Case cases[] = {
        {{100, 40, 90, 120}, 0, 0, false, 64, 1, 32},
        {{100, 40, 90, 120}, 0, 12, true, 64, 1, 22},
        {{100, 40, 90, 120}, 0, 40, true, 64, 1, 32},
        {{5, 5, 5, 5}, 0, 0, false, 16, 0, 0},
        {{50, 20, 60, 20}, 0, 0, false, 27, 3, 28},
        {{30, 20, 33, 36}, 2, 28, false, 25, 1, 32},  // relaxed test with margin 8
        {{30, 33, 20, 36}, 0, 28, false, 25, 0, 0},   // 2 and 0 are not neighbours
        {{30, 33, 36, 20}, 0, 28, false, 25, 3, 32},  // 3 and 0 are neighbours
        {{30, 20, 33, 36}, 2, 3, false, 25, 0, 0},    // prior strength 3 never relaxes
        // A saturated pixel noise (2^31 - 1, the held value of a far radial gain). Alpha 64;
        // D {500, 10, 500, 500}: min 10 (direction 1), max 500, mid 500, blend
        // 10 + 64 x 490 / 128 = 255 (the Alpha form: 10 + ((490 x 64) >> 7) = 255).
        // Plain, MaxYNoise 128, coefficient 16: e = (128 (2^31 - 1) + 64) >> 7 = 2^31 - 1 (fits),
        // t = 16 e = 2^35 - 16, m = (t + 8) >> 4 = 2^31 - 1: 10 + m is not below 500, prior
        // strength 0: no direction; h = max(min(255, e), e >> 2 = 536870911). (t in 32 bits wraps
        // to -16: margin 1, direction 1, strength 32.)
        {{500, 10, 500, 500}, 0, 0, false, 536870911, 0, 0, Sel::Plain, 128, INT32_MAX, 16},
        // Square root, MaxYNoise 64, coefficient 16: e = (64 (2^31 - 1) + 64) >> 7 = 2^30, E = 32768,
        // lo = 8192; t = 2^34 (past 32 bits), m0 = (2^34 + 8) >> 4 = 2^30, M = 32768: no
        // direction; h = max(min(255, 32768), 8192) = 8192.
        {{500, 10, 500, 500}, 0, 0, false, 8192, 0, 0, Sel::Sqrt, 64, INT32_MAX, 16},
        // Square root, MaxYNoise 256: e = (2^39 - 256 + 64) >> 7 = 2^32 - 2 (past 32 bits; -2
        // when narrowed, which gave threshold 1); E = 65536 as (2 x 65536 - 1)^2 < 4e <
        // (2 x 65536 + 1)^2, lo = 16384; m0 = (16 e + 8) >> 4 = 2^32 - 2, M = 65536: no
        // direction; h = 16384.
        {{500, 10, 500, 500}, 0, 0, false, 16384, 0, 0, Sel::Sqrt, 256, INT32_MAX, 16},
        // Square root, MaxYNoise and coefficient 2^31 - 1: e = ((2^31 - 1)^2 + 64) >> 7
        // = 2^55 - 2^25 = 36028796985409536; R = 189812531 since R^2 - R = 36028796734813430
        // < e <= R^2 + R = 36028797114438492, lo = R >> 2 = 47453132; e x coefficient is about
        // 2^86, its m0 held at 2^63 - 1, M = 3037000500 (far beyond every distance either way):
        // no direction; h = lo.
        {{500, 10, 500, 500}, 0, 0, false, 47453132, 0, 0, Sel::Sqrt, INT32_MAX, INT32_MAX, INT32_MAX},
        // Square root at the exact root's tie: MaxYNoise 256, pixel noise 1073767311, coefficient
        // 16: e = (256 x 1073767311 + 64) >> 7 = 2147534622 (past 32 bits) = 46341^2 + 46341, so
        // sqrt(e) < 46341.5 (46341.5^2 = e + 0.25) and E = 46341 (46342 if the tie rounds up);
        // lo = 11585; m0 = (16 e + 8) >> 4 = e, M = 46341. D all 100000: min = max, no direction;
        // blend 100000, held at E.
        {{100000, 100000, 100000, 100000}, 0, 0, false, 46341, 0, 0, Sel::Sqrt, 256, 1073767311, 16},
        // Alpha, MaxYNoise 256: E = 65536 as above, lo = E >> 1 = 32768; h = max(255, 32768).
        {{500, 10, 500, 500}, 0, 0, false, 32768, -1, -1, Sel::Alpha, 256, INT32_MAX, 16},
        // Parallel fusion form: both max noises 512, threshold 128 (no ramp: nmax 512),
        // coefficient 16, noise gain e = 2^31 - 1, L = 255: h1 = (512 (2^31 - 1) + 64) >> 7
        // = 2^33 - 4, v = 255 h1 + 64; v >> 7 = 17112760312 and v >> 9 = 255 x 2^24 - 2
        // = 4278190078 are both held at 2^31 - 1. D all 0: no direction, blend 0, raised to
        // lo = 2^31 - 1. (lo unheld returns 4278190078 - 2^32 = -16777218.)
        {{0, 0, 0, 0}, 0, 0, false, INT32_MAX, 0, 0, Sel::FusionOpt, 512, INT32_MAX, 16, 512, 128, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("D {" + std::to_string(c.D[0]) + ", " + std::to_string(c.D[1]) + ", " + std::to_string(c.D[2]) +
                     ", " + std::to_string(c.D[3]) + "} selection " + std::to_string((int)c.sel) + " MaxYNoise " +
                     std::to_string(c.maxYNoise));
        CNLMDNSFilter7x7Opt f;
        static_cast<F&>(f) = SelectionFilter();
        f.m_bDirSmoothEnable = c.smooth;
        f.m_nMaxYNoise = c.maxYNoise;
        f.m_nPixelNoise = c.pixelNoise;
        f.m_nDirThreCoef = c.coef;
        f.m_nFusionMaxYNoise = c.fusionMaxYNoise;
        f.m_nNoiseCoefThre = c.coefThre;
        int32_t dir = -1, str = -1, h = 0;
        switch (c.sel) {
            case Sel::Plain: h = f.SelectDirectionThreshold(c.D, c.priorDir, c.priorStr, &dir, &str); break;
            case Sel::Sqrt: h = f.SelectDirectionThresholdSqrt(c.D, c.priorDir, c.priorStr, &dir, &str); break;
            case Sel::Alpha: h = f.SelectDirectionThresholdAlpha(c.D); break;
            case Sel::FusionOpt:
                h = f.SelectDirectionThresholdFusionOpt(c.D, c.priorDir << 6 | c.priorStr, c.pixelNoise, c.L, &dir,
                                                        &str);
                break;
        }
        EXPECT_EQ(h, c.h);
        EXPECT_EQ(dir, c.dir);
        EXPECT_EQ(str, c.str);
    }
    // DirThreCoef 0: margin 1, (41, 40, 90, 120) -> direction 1, strength 28.
    F f = SelectionFilter();
    f.m_nDirThreCoef = 0;
    const int32_t D[4] = {41, 40, 90, 120};
    int32_t dir, str;
    f.SelectDirectionThreshold(D, 0, 0, &dir, &str);
    EXPECT_EQ(dir, 1);
    EXPECT_EQ(str, 28);
    // Fusion variant: GhostOption 0, MaxNoise1 32, fusion value 64 -> coefficient 48, E 24.
    F g = SelectionFilter();
    g.m_nFusionMaxYNoise = 32;
    const int32_t W[4] = {100, 40, 90, 120};
    EXPECT_EQ(g.SelectDirectionThresholdFusion(W, 0, 0, &dir, &str, 64), 24);
    // Inside the bounds the blend rounds: D {10, 11, 20, 30} gives min 10, mid (11 + 20) >> 1 = 15,
    // h = 10 + ((64 * 5 + 64) >> 7) = 13 (12 without the rounding term); E 24 and lo 3136 >> 9 = 6
    // leave it.
    const int32_t R[4] = {10, 11, 20, 30};
    EXPECT_EQ(g.SelectDirectionThresholdFusion(R, 0, 0, &dir, &str, 64), 13);
    // GhostOption 128: MaxNoise1 at every value; fusion value 0 gives E 0 -> 1.
    g.m_nNoiseCoefThre = 128;
    EXPECT_EQ(g.SelectDirectionThresholdFusion(W, 0, 0, &dir, &str, 0), 1);
    // Square-root variant: e 64, margin 16 -> E 8, M 4, lo 2.
    F s = SelectionFilter();
    const int32_t Q[4] = {3, 3, 3, 3};
    EXPECT_EQ(s.SelectDirectionThresholdSqrt(Q, 0, 0, &dir, &str), 3);
    const int32_t Q2[4] = {1, 1, 1, 1};
    EXPECT_EQ(s.SelectDirectionThresholdSqrt(Q2, 0, 0, &dir, &str), 2);
    const int32_t Q3[4] = {20, 20, 20, 20};
    EXPECT_EQ(s.SelectDirectionThresholdSqrt(Q3, 0, 0, &dir, &str), 8);
}

// The four selections against the reference over random fields, distances, priors and noise
// coefficients: tuning ranges first, then any non-negative MaxYNoise, pixel noise and coefficient
// (bounds and margins past 32 and 64 bits) with distances up to 65535.
TEST(NLMSelection, RandomAgainstReference) {
    std::mt19937 rng(5);
    auto check = [](const F& f, const int32_t* D, int prior, int v, int it) {
        int32_t dir, str;
        const int32_t h = f.SelectDirectionThreshold(D, prior >> 6, prior & 63, &dir, &str);
        const nlmref::Selection r = nlmref::Select(f, D, prior, f.m_nPixelNoise);
        ASSERT_EQ(h, r.h) << it;
        ASSERT_EQ(dir, r.dir) << it;
        ASSERT_EQ(str, r.strength) << it;
        const int32_t hf = f.SelectDirectionThresholdFusion(D, prior >> 6, prior & 63, &dir, &str, v);
        const nlmref::Selection rf = nlmref::SelectFusion(f, D, prior, f.m_nPixelNoise, v);
        ASSERT_EQ(hf, rf.h) << it;
        ASSERT_EQ(dir, rf.dir) << it;
        ASSERT_EQ(str, rf.strength) << it;
        const int32_t hs = f.SelectDirectionThresholdSqrt(D, prior >> 6, prior & 63, &dir, &str);
        const nlmref::Selection rs = nlmref::SelectSqrt(f, D, prior, f.m_nPixelNoise);
        ASSERT_EQ(hs, rs.h) << it;
        ASSERT_EQ(dir, rs.dir) << it;
        ASSERT_EQ(str, rs.strength) << it;
        ASSERT_EQ(f.SelectDirectionThresholdAlpha(D), nlmref::SelectAlpha(f, D, f.m_nPixelNoise)) << it;
    };
    for (int it = 0; it < 20000; ++it) {
        F f;
        f.m_nMaxYNoise = (int)(rng() % 300);
        f.m_nFusionMaxYNoise = (int)(rng() % 300);
        f.m_nNoiseCoefThre = (int)(rng() % 140);
        f.m_nPixelNoise = (int)(rng() % 600);
        f.m_nDirThreCoef = (int)(rng() % 17);
        f.m_nAlpha = (int)(rng() % 129);
        f.m_bDirSmoothEnable = rng() & 1;
        int32_t D[4];
        for (auto& d : D) d = (int32_t)(rng() % 200);
        const int prior = (int)(rng() & 255), v = (int)(rng() % 256);
        ASSERT_NO_FATAL_FAILURE(check(f, D, prior, v, it));
    }
    // Wide: each field at a random bit length, so that every magnitude up to 2^31 - 1 occurs.
    auto any = [&rng]() {
        const uint32_t bits = (uint32_t)rng();
        return (int32_t)(bits >> (1 + rng() % 31));
    };
    for (int it = 0; it < 20000; ++it) {
        F f;
        f.m_nMaxYNoise = any();
        f.m_nFusionMaxYNoise = any();
        f.m_nNoiseCoefThre = (int)(rng() % 140);
        f.m_nPixelNoise = it % 3 == 0 ? INT32_MAX : any();
        f.m_nDirThreCoef = any();
        f.m_nAlpha = (int)(rng() % 129);
        f.m_bDirSmoothEnable = rng() & 1;
        int32_t D[4];
        for (auto& d : D) d = (int32_t)(rng() % 65536);
        const int prior = (int)(rng() & 255), v = (int)(rng() % 256);
        ASSERT_NO_FATAL_FAILURE(check(f, D, prior, v, it));
    }
}

TEST(NLMNoiseModel, LumaGainAndRadialGain) {
    F f;
    for (int i = 0; i < 9; ++i) f.m_nLumaNoiseTable[i] = 128;
    EXPECT_EQ(f.LumaNoiseGain(100), 128);
    for (int i = 0; i < 9; ++i) f.m_nLumaNoiseTable[i] = 255;
    EXPECT_EQ(f.LumaNoiseGain(0), 508);
    for (int i = 0; i < 9; ++i) f.m_nLumaNoiseTable[i] = 64;
    EXPECT_EQ(f.LumaNoiseGain(255), 32);
    // Luma 255 interpolates nodes 7 and 8 with fraction 31/32; out-of-range luma is clamped.
    f.m_nLumaNoiseTable[7] = 0;
    f.m_nLumaNoiseTable[8] = 320;
    const int64_t g = (31 * 320) >> 5;
    EXPECT_EQ(f.LumaNoiseGain(255), (int32_t)((g * g + 64) >> 7));
    EXPECT_EQ(f.LumaNoiseGain(9999), f.LumaNoiseGain(255));
    EXPECT_EQ(f.LumaNoiseGain(-7), f.LumaNoiseGain(0));
    // Radial gain: 128 at the centre and with zero slopes; bands continue.
    F r;
    r.m_nCenterX = 10;
    r.m_nCenterY = 20;
    EXPECT_EQ(r.RadialGain(500, 700), 128);
    r.m_nRadiusT[0] = 100;
    r.m_nRadiusT[1] = 400;
    r.m_nRadiusGainSlope[0] = 1024;
    r.m_nRadiusGainSlope[1] = 512;
    r.m_nRadiusGainSlope[2] = 2048;
    EXPECT_EQ(r.RadialGain(10, 20), 128);
    EXPECT_EQ(r.RadialGain(10 + 5, 20), 128 + 25);
    EXPECT_EQ(r.RadialGain(10 + 15, 20), 128 + 100 + (125 * 512 + 512) / 1024);
    EXPECT_EQ(r.RadialGain(10 + 30, 20), 128 + 100 + 150 + 1000);
    // Huge coordinates do not overflow (64-bit radius).
    r.m_nR2Shift = 40;  // only the low 5 bits count: shift 8
    EXPECT_EQ(r.RadialGain(10 + 160, 20), 128 + 100 + (0 * 512 + 512) / 1024);
    // Far positions with steep slopes: the squared radius and its slope product pass 64 bits, and
    // the gain saturates at the int32 range. Corners at the extreme positions, shift 0:
    // r2 = 2 x (2^31 - 11)^2 and more, slope 2^31 - 1 in the last band.
    r.m_nR2Shift = 0;
    r.m_nRadiusGainSlope[2] = INT32_MAX;
    EXPECT_EQ(r.RadialGain(INT32_MAX, INT32_MAX), INT32_MAX);
    EXPECT_EQ(r.RadialGain(INT32_MIN, INT32_MIN), INT32_MAX);
    r.m_nRadiusGainSlope[2] = INT32_MIN;
    EXPECT_EQ(r.RadialGain(INT32_MAX, INT32_MIN), INT32_MIN);
    // Just inside: r2 = 2^20 in the last band, slope 2048 gives 128 + 100 + 150 + 2 (2^20 - 400).
    r.m_nRadiusGainSlope[2] = 2048;
    EXPECT_EQ(r.RadialGain(10 + 1024, 20), 128 + 100 + 150 + 2 * ((1 << 20) - 400));

    // Saturated gains downstream. Luma table 128 (luma gain 128), centre (0, 0), bands T = {0, 0},
    // slope[2] 2^31 - 1, R2Shift 0. At (2^31 - 1, 2^31 - 1): r2 = 2 (2^31 - 1)^2, the gain is far
    // above 2^31 (held at 2^31 - 1), and the pixel noise (128 ((G G + 64) >> 7)) >> 7 with G at
    // least 2^31 - 1 is at least (2^62 - 2^32 + 65) >> 7 = 2^55 - 2^25: it is held at 2^31 - 1.
    // The serial weights, the parallel filter's per-pixel gain (both roundings) and its cell gain
    // (cell luma sum 400 = luma 100, at (2 i, 2 y)) agree.
    {
        CNLMDNSFilter7x7Opt s;
        for (int i = 0; i < 9; ++i) s.m_nLumaNoiseTable[i] = 128;
        s.m_nRadiusGainSlope[2] = INT32_MAX;
        s.m_bRadiusGainEnable = 1;
        EXPECT_EQ(s.RadialGain(INT32_MAX, INT32_MAX), INT32_MAX);
        std::vector<uint16_t> d(49, 3);
        uint8_t byte = 0;
        int32_t dir, str, w[49];
        s.NLMWeights7x7Radius(d.data(), &byte, 100, &dir, &str, w, INT32_MAX, INT32_MAX);
        EXPECT_EQ(s.m_nPixelNoise, INT32_MAX);
        // 46341^2 > 2^31: r2 = 2 x 46341^2 puts every gain past 2^31 at shift 0; (46341 << 0).
        EXPECT_EQ(s.PixelNoiseGainOpt(100, 46341, 46341, 0, false), INT32_MAX);
        EXPECT_EQ(s.PixelNoiseGainOpt(100, 46341, 46341, 0, true), INT32_MAX);
        EXPECT_EQ(s.CellNoiseLevelOpt(400, 1 << 20, 1 << 20, false), INT32_MAX);
        EXPECT_EQ(s.CellNoiseLevelOpt(400, 1 << 20, 1 << 20, true), INT32_MAX);
        // At the centre the gain is 128 and the pixel noise stays 128.
        EXPECT_EQ(s.PixelNoiseGainOpt(100, 0, 0, 0, false), 128);
        s.NLMWeights7x7Radius(d.data(), &byte, 100, &dir, &str, w, 0, 0);
        EXPECT_EQ(s.m_nPixelNoise, 128);

        // The absolute-difference members at (2^20, 2^20): r2 = 2^41, the gain 128 + (2^41 (2^31 - 1)
        // + 512) / 1024 (about 2^62) and the pixel noise (G G + 64) >> 7 are held at 2^31 - 1.
        // Alpha 64, coefficient 16; distances 400, the directional pairs giving D {500, 10, 500,
        // 500}, centre 0. The selection rows of the case table give the thresholds: MaxYNoise 64:
        // h = 8192, no direction (margin M = 32768), q = 16384 / 8192 = 2, u = (2d + 512) >> 10
        // <= 1 and (u u + 128) >> 8 = 0 for every d <= 500: all weights 256. MaxYNoise 256:
        // h = 16384, q = 1, u = 0: all 256 (the narrowed bound gave h = 1: weight 0 beyond the
        // centre). Alpha member, MaxYNoise 256: h = 32768, q = 0: all 256.
        std::vector<uint16_t> a(25, 400);
        a[12] = 0;
        a[6] = a[18] = a[8] = a[16] = a[11] = a[13] = 500;
        a[7] = a[17] = 10;
        s.m_nAlpha = 64;
        s.m_nDirThreCoef = 16;
        for (int maxYNoise : {64, 256}) {
            SCOPED_TRACE("MaxYNoise " + std::to_string(maxYNoise));
            s.m_nMaxYNoise = maxYNoise;
            int32_t wa[25];
            dir = str = -1;
            s.NLMWeights5x5AbsDiff(a.data(), &byte, 100, &dir, &str, wa, 1 << 20, 1 << 20);
            EXPECT_EQ(s.m_nPixelNoise, INT32_MAX);
            EXPECT_EQ(dir, 0);
            EXPECT_EQ(str, 0);
            EXPECT_EQ(std::vector<int32_t>(wa, wa + 25), std::vector<int32_t>(25, 256));
            if (maxYNoise == 256) {
                s.NLMWeights5x5AbsDiffAlpha(a.data(), 100, wa, 1 << 20, 1 << 20);
                EXPECT_EQ(s.m_nPixelNoise, INT32_MAX);
                EXPECT_EQ(std::vector<int32_t>(wa, wa + 25), std::vector<int32_t>(25, 256));
            }
        }

        // Fusion noise strength at luma index 100, CombineT 65536, position (2^31 - 1, 2^31 - 1):
        // L = 128, (L L + 64) >> 7 = 128, T = (65536 x 128 + 64) >> 7 = 65536; G held at 2^31 - 1,
        // (G G + 64) >> 7 = 2^55 - 2^25, (T (2^55 - 2^25) + 64) >> 7 = 2^64 - 2^34: held at
        // 2^63 - 1 (a plain cast gives -2^34).
        EXPECT_EQ(s.FusionNoiseStrength(100, 65536, INT32_MAX, INT32_MAX), INT64_MAX);
    }

    // Radius gain map (unit 64, clamped to 64..255): slope[0] INT32_MIN below T0 = 2^31 - 1,
    // centre (0, 0), R2Shift 0, one row of 64 at step shift 0. Pixel j: r2 = j^2 < T0, so
    // g = 64 + (j^2 (-2^31) + 512) / 1024 = 64 - j^2 2^21 (+ 1 for j >= 1, truncating toward
    // zero): 64 at j = 0 and far below 64 beyond, so 64 everywhere. From j = 33 (r2 = 1089) the
    // 128-based gain is below -2^31 and is held at INT32_MIN; the map still stores 64.
    {
        F m;
        m.m_nRadiusGainSlope[0] = INT32_MIN;
        m.m_nRadiusT[0] = INT32_MAX;
        CGrayImage map;
        ASSERT_TRUE(m.BuildRadiusGainMap(map, 64, 1, 0));
        for (int j = 0; j < 64; ++j) EXPECT_EQ(map.GetRow(0)[j], 64) << j;
        // The mirror case: slope[0] INT32_MAX gives g = 64 + j^2 2^21 (j >= 1): 255 beyond j = 0.
        m.m_nRadiusGainSlope[0] = INT32_MAX;
        ASSERT_TRUE(m.BuildRadiusGainMap(map, 64, 1, 0));
        EXPECT_EQ(map.GetRow(0)[0], 64);
        for (int j = 1; j < 64; ++j) EXPECT_EQ(map.GetRow(0)[j], 255) << j;
    }
}

// ---- weights -------------------------------------------------------------------------------------

TEST(NLMWeights, ThresholdOneAndTen) {
    // Zero noise table: gain 0, threshold 1, so k equals the distance.
    F f;
    std::vector<uint16_t> d(49, 0);
    for (int i = 0; i < 49; ++i) d[i] = (uint16_t)(i % 12);
    d[24] = 0;
    uint8_t byte = 0;
    int32_t dir, str, w[49];
    f.NLMWeights7x7(d.data(), &byte, 100, &dir, &str, w);
    for (int i = 0; i < 49; ++i) EXPECT_EQ(w[i], d[i] <= 8 ? 256 >> d[i] : 0) << i;
    EXPECT_EQ(f.m_nPixelNoise, 0);
    // h = 10: q = 3276; distance 9 -> 256, 10 -> 256, 11 -> 128, centre 256.
    F g;
    for (int i = 0; i < 9; ++i) g.m_nLumaNoiseTable[i] = 128;
    g.m_nMaxYNoise = 10;
    g.m_nAlpha = 128;
    std::vector<uint16_t> e(25, 40);
    e[12] = 0;
    e[6] = e[18] = e[7] = e[17] = e[8] = e[16] = e[11] = e[13] = 30;  // mid and min 30 -> h = e = 10
    e[0] = 9;
    e[1] = 10;
    e[2] = 11;
    int32_t w5[25];
    g.NLMWeights5x5(e.data(), &byte, 60, &dir, &str, w5);
    EXPECT_EQ(w5[0], 256);
    EXPECT_EQ(w5[1], 256);
    EXPECT_EQ(w5[2], 128);
    EXPECT_EQ(w5[12], 256);
}

TEST(NLMWeights, OtherMembers) {
    F f;
    for (int i = 0; i < 9; ++i) f.m_nLumaNoiseTable[i] = 128;
    f.m_nMaxYNoise = 4 * 4;
    f.m_nAlpha = 128;
    // Absolute-difference member with h = 4: distance 4 -> 128, 8 -> 16, 12 -> 0.
    std::vector<uint16_t> d(25, 30);
    d[12] = 0;
    d[0] = 4;
    d[1] = 8;
    d[2] = 12;
    uint8_t byte = 0;
    int32_t dir, str, w[25];
    f.NLMWeights5x5AbsDiff(d.data(), &byte, 10, &dir, &str, w, 0, 0);
    EXPECT_EQ(w[0], 128);
    EXPECT_EQ(w[1], 16);
    EXPECT_EQ(w[2], 0);
    EXPECT_EQ(w[12], 256);
    // Alpha member with h = 10 (e 100 -> E 10, lo 5): distance 10 -> 128, 5 -> 256.
    F a;
    for (int i = 0; i < 9; ++i) a.m_nLumaNoiseTable[i] = 128;
    a.m_nMaxYNoise = 100;
    a.m_nAlpha = 128;
    std::vector<uint16_t> e(25, 40);
    e[12] = 0;
    e[0] = 10;
    e[1] = 5;
    a.NLMWeights5x5AbsDiffAlpha(e.data(), 10, w, 0, 0);
    EXPECT_EQ(w[0], 128);
    EXPECT_EQ(w[1], 256);
    // YHRadius stores strength | direction << 6; YH leaves the byte alone.
    F y = SelectionFilter();
    for (int i = 0; i < 9; ++i) y.m_nLumaNoiseTable[i] = 128;
    std::vector<uint16_t> g(25, 0);
    g[6] = g[18] = 50;  // D0 50
    g[7] = g[17] = 60;  // D1 60
    g[8] = g[16] = 70;  // D2 70
    g[11] = g[13] = 20; // D3 20 -> direction 3, strength 28 (two above 36)
    uint8_t b = 0;
    y.NLMWeights5x5YHRadius(g.data(), &b, 100, &dir, &str, w, 0, 0);
    EXPECT_EQ(dir, 3);
    EXPECT_EQ(str, 32);
    EXPECT_EQ(b, 32 | (3 << 6));
    uint8_t b2 = 5;
    y.NLMWeights5x5YH(g.data(), &b2, 100, &dir, &str, w);
    EXPECT_EQ(b2, 5);
    // 3x3 member: centre 128, radius only when enable is exactly 1.
    std::vector<uint16_t> t(9, 0);
    int32_t w3[9];
    F z;
    z.m_bRadiusGainEnable = 2;
    z.NLMWeights3x3Radius(t.data(), &byte, 0, &dir, &str, w3, 0, 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(w3[i], 128);
}

TEST(NLMWeights, RandomAgainstReferenceIncludingRadius) {
    std::mt19937 rng(9);
    for (int it = 0; it < 3000; ++it) {
        F f;
        for (auto& v : f.m_nLumaNoiseTable) v = (int)(rng() % 300);
        f.m_nMaxYNoise = (int)(rng() % 200);
        f.m_nDirThreCoef = (int)(rng() % 17);
        f.m_nAlpha = (int)(rng() % 129);
        f.m_bDirSmoothEnable = rng() & 1;
        f.m_nCenterX = (int)(rng() % 100);
        f.m_nCenterY = (int)(rng() % 100);
        f.m_nRadiusT[0] = (int)(rng() % 2000);
        f.m_nRadiusT[1] = f.m_nRadiusT[0] + (int)(rng() % 4000);
        for (auto& s : f.m_nRadiusGainSlope) s = (int)(rng() % 64);
        f.m_nR2Shift = (int)(rng() % 4);
        const bool seven = rng() & 1, radius = rng() & 1;
        const int K = seven ? 49 : 25;
        std::vector<uint16_t> d(K);
        for (auto& v : d) v = (uint16_t)(rng() % 400);
        d[K / 2] = 0;
        const uint8_t byte = (uint8_t)rng();
        const int luma = (int)(rng() % 256), x = (int)(rng() % 200), y = (int)(rng() % 200);
        int32_t dir, str, w[49];
        if (seven)
            radius ? f.NLMWeights7x7Radius(d.data(), &byte, luma, &dir, &str, w, x, y)
                   : f.NLMWeights7x7(d.data(), &byte, luma, &dir, &str, w);
        else
            radius ? f.NLMWeights5x5Radius(d.data(), &byte, luma, &dir, &str, w, x, y)
                   : f.NLMWeights5x5(d.data(), &byte, luma, &dir, &str, w);
        std::vector<int32_t> rw;
        int32_t gain;
        const nlmref::Selection s = nlmref::Weights(f, d, byte, luma, radius, x, y, rw, &gain);
        ASSERT_EQ(f.m_nPixelNoise, gain);
        ASSERT_EQ(dir, s.dir);
        ASSERT_EQ(str, s.strength);
        for (int i = 0; i < K; ++i) ASSERT_EQ(w[i], rw[i]) << i;
    }
}

// ---- accumulators ------------------------------------------------------------------------------

template <int N>
void FillCache(int32_t (*cache)[N][6], const nlmref::Cells& cells) {
    for (int i = 0; i < N * N; ++i)
        for (int t = 0; t < 6; ++t) cache[i / N][i % N][t] = cells[i][t];
}

F RandomParams(std::mt19937& rng) {
    F f;
    f.m_nMaxY = 300 + (int)(rng() % 800);
    f.m_nAddBackYCoef = (int)(rng() % 18);
    f.m_nAddBackUVCoef = (int)(rng() % 18);
    f.m_nAddBackHCoef = (int)(rng() % 18);
    for (auto& c : f.m_nDirCoef) c = (int)(rng() % 40);
    f.m_nUVWCoef = (int)(rng() % 17);
    const int uvn[2] = {1 + (int)(rng() % 60), 1 + (int)(rng() % 60)};
    f.m_nUVNoiseRecip[0] = 32768 / uvn[0];
    f.m_nUVNoiseRecip[1] = 32768 / uvn[1];
    f.m_bAddBackLocalGainEnable = rng() & 1;
    f.m_nPixelNoise = (int)(rng() % 400);
    f.m_bDirWeightEnable = (int)(rng() & 1);
    f.m_nNoiseCoefThre = (int)(rng() % 170) - 20;
    for (auto& g : f.m_nGhostAddBack) g = (int)(rng() % 17);
    if (rng() % 4 == 0) f.m_nAddBackYCoef = f.m_nAddBackHCoef = 16;
    return f;
}

nlmref::Cells RandomCells(std::mt19937& rng, int K, int lo, int hi) {
    nlmref::Cells c(K);
    for (auto& cell : c)
        for (auto& v : cell) v = lo + (int)(rng() % (uint32_t)(hi - lo + 1));
    return c;
}

std::vector<int32_t> RandomWeights(std::mt19937& rng, int K) {
    std::vector<int32_t> w(K);
    for (auto& v : w) {
        const int k = (int)(rng() % 11);
        v = k <= 8 ? 256 >> k : 0;
    }
    if (rng() % 8 == 0) std::fill(w.begin(), w.end(), 0);
    return w;
}

TEST(NLMAccumulate, SixteenBitMembersEqualReference) {
    std::mt19937 rng(21);
    for (int it = 0; it < 4000; ++it) {
        F f = RandomParams(rng);
        const bool seven = rng() & 1;
        const int K = seven ? 49 : 25;
        const nlmref::Cells cells = RandomCells(rng, K, -600, 1200);
        const std::vector<int32_t> w = RandomWeights(rng, K);
        const int dir = (int)(rng() % 6) - 1, s = (int)(rng() % 40) - 4, shift = (int)(rng() % 3);
        const int v = (int)(rng() % 140), n = 1 + (int)(rng() % 6);
        if (seven)
            FillCache<7>(f.m_nWindow7x7, cells);
        else
            FillCache<5>(f.m_nWindow5x5, cells);
        int32_t out[6];
        auto check = [&](const std::vector<int32_t>& ref, int m, const char* what) {
            for (int t = 0; t < m; ++t) ASSERT_EQ(out[t], ref[t]) << what << " channel " << t << " it " << it;
        };
        if (seven) {
            f.AccumulateChannels7x7(w.data(), dir, s, out, n, shift);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, n, shift, false, v, f.m_nPixelNoise), n, "Ch7");
            f.AccumulateChannels7x7Ghost(w.data(), dir, s, out, v, n, shift);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, n, shift, true, v, f.m_nPixelNoise), n, "Ch7G");
            f.AccumulateYH7x7(w.data(), dir, s, out);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, 4, 0, false, v, f.m_nPixelNoise), 4, "YH7");
            f.AccumulateYUVH7x7Ghost(w.data(), dir, s, out, v, shift);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, 3, shift, true, v, f.m_nPixelNoise), 3, "YUVH7G");
            f.AccumulateMultiChannel7x7Ghost(w.data(), dir, s, out, v);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, 6, 1, true, v, f.m_nPixelNoise), 6, "MC7G");
        } else {
            f.AccumulateChannels5x5(w.data(), dir, s, out, n, shift);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, n, shift, false, v, f.m_nPixelNoise), n, "Ch5");
            f.AccumulateChannels5x5Ghost(w.data(), dir, s, out, v, n, shift);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, n, shift, true, v, f.m_nPixelNoise), n, "Ch5G");
            f.AccumulateYH5x5(w.data(), dir, s, out);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, 4, 0, false, v, f.m_nPixelNoise), 4, "YH5");
            f.AccumulateYUVH5x5(w.data(), dir, s, out, shift);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, 3, shift, false, v, f.m_nPixelNoise), 3, "YUVH5");
            f.AccumulateYUVH5x5Ghost(w.data(), dir, s, out, v, shift);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, 3, shift, true, v, f.m_nPixelNoise), 3, "YUVH5G");
            f.AccumulateMultiChannel5x5Ghost(w.data(), dir, s, out, v);
            check(nlmref::AccumulateLayout(f, cells, w, dir, s, 6, 1, true, v, f.m_nPixelNoise), 6, "MC5G");
        }
    }
}

TEST(NLMAccumulate, EightBitMembersEqualReference) {
    std::mt19937 rng(22);
    for (int it = 0; it < 4000; ++it) {
        F f = RandomParams(rng);
        const bool seven = rng() & 1;
        const int K = seven ? 49 : 25;
        const nlmref::Cells cells = RandomCells(rng, K, 0, 255);
        const std::vector<int32_t> w = RandomWeights(rng, K);
        const int dir = (int)(rng() % 4), s = (int)(rng() % 33), shift = (int)(rng() % 5), v = (int)(rng() % 129);
        int32_t out[3];
        std::vector<int32_t> ref;
        if (seven) {
            FillCache<7>(f.m_nWindow7x7, cells);
            f.AccumulateYUV7x7(w.data(), dir, s, out, shift);
            ref = nlmref::AccumulateYUV8(f, cells, w, dir, s, shift, true, true, false, v, f.m_nPixelNoise);
            for (int t = 0; t < 3; ++t) ASSERT_EQ(out[t], ref[t]) << "YUV7 " << t;
            f.AccumulateYUV7x7Ghost(w.data(), dir, s, out, v, shift);
            ref = nlmref::AccumulateYUV8(f, cells, w, dir, s, shift, false, true, true, v, f.m_nPixelNoise);
            for (int t = 0; t < 3; ++t) ASSERT_EQ(out[t], ref[t]) << "YUV7G " << t;
            // Luma member on the Y window.
            for (int i = 0; i < 49; ++i) f.m_nWindowY[i / 7][i % 7] = cells[i][0] * 2 - 100;
            nlmref::Cells yc = cells;
            for (int i = 0; i < 49; ++i) yc[i][0] = cells[i][0] * 2 - 100;
            int32_t a = f.m_nAddBackYCoef;
            if (f.m_bAddBackLocalGainEnable) a = a * 128 / nlmref::ClampI(f.m_nPixelNoise, 128, 256);
            ASSERT_EQ(f.AccumulateY7x7(w.data(), dir, s), nlmref::AccumulateLuma(f, yc, w, dir, s, a));
            int32_t ag = nlmref::Ramp(f.m_nAddBackYCoef, f.m_nGhostAddBack[0], v, f.m_nNoiseCoefThre);
            if (f.m_bAddBackLocalGainEnable) ag = ag * 128 / nlmref::ClampI(f.m_nPixelNoise, 128, 256);
            ASSERT_EQ(f.AccumulateY7x7LumaAddBack(w.data(), v, dir, s), nlmref::AccumulateLuma(f, yc, w, dir, s, ag));
        } else {
            FillCache<5>(f.m_nWindow5x5, cells);
            f.AccumulateYUV5x5(w.data(), dir, s, out, shift);
            ref = nlmref::AccumulateYUV8(f, cells, w, dir, s, shift, true, false, false, v, f.m_nPixelNoise);
            for (int t = 0; t < 3; ++t) ASSERT_EQ(out[t], ref[t]) << "YUV5 " << t;
            f.AccumulateYUV5x5Ghost(w.data(), dir, s, out, v, shift);
            ref = nlmref::AccumulateYUV8(f, cells, w, dir, s, shift, false, false, true, v, f.m_nPixelNoise);
            for (int t = 0; t < 3; ++t) ASSERT_EQ(out[t], ref[t]) << "YUV5G " << t;
        }
    }
}

TEST(NLMAccumulate, HandComputedValues) {
    // Direction example: 5x5, weights 256, direction 0, strength 32, DirCoef 16/4/0, luma i.
    F f;
    f.m_nDirCoef[0] = 16;
    f.m_nDirCoef[1] = 4;
    f.m_bDirWeightEnable = 1;
    f.m_nAddBackUVCoef = 16;
    for (int i = 0; i < 25; ++i) f.m_nWindow5x5[i / 5][i % 5][0] = i;
    std::vector<int32_t> w(25, 256);
    int32_t out[6];
    f.AccumulateYUV5x5(w.data(), 0, 32, out, 0);
    EXPECT_EQ(out[0], 12);
    f.m_bDirWeightEnable = 0;
    f.AccumulateYUV5x5(w.data(), 0, 32, out, 0);
    EXPECT_EQ(out[0], 300 / 25);
    // Chroma factor: UVNoise 10 (reciprocal 3276), a U difference of 5: E = 6, F = 64. With the
    // centre (F 256) and that cell weighted and UVWCoef 16 the centred mean is 64 * 5 / 320 = 1.
    {
        F c;
        c.m_nUVNoiseRecip[0] = c.m_nUVNoiseRecip[1] = 32768 / 10;
        c.m_nUVWCoef = 16;
        c.m_nAddBackYCoef = 16;
        // Cells other than the two are far in U (factor 0, and weight 0).
        for (int i = 0; i < 25; ++i) c.m_nWindow5x5[i / 5][i % 5][1] = 255, c.m_nWindow5x5[i / 5][i % 5][2] = 128;
        c.m_nWindow5x5[2][2][1] = 128;
        c.m_nWindow5x5[0][0][1] = 133;
        std::vector<int32_t> two(25, 0);
        two[0] = two[12] = 256;
        int32_t o[3];
        c.AccumulateYUV5x5(two.data(), 0, 0, o, 0);
        EXPECT_EQ(o[1], 1);
        EXPECT_EQ(o[2], 0);
    }
    // Chroma weight rounding: w 256, F 1 (U difference 3 with reciprocal 30000), UVWCoef 8 gives
    // 129 in the 5x5 member and 128 in the 7x7 member; Shift 9 makes the share visible:
    // (3 w' << 9) / (256 + w') = 514 or 512.
    {
        F c;
        c.m_nUVNoiseRecip[0] = c.m_nUVNoiseRecip[1] = 30000;
        c.m_nUVWCoef = 8;
        c.m_nAddBackYCoef = 16;
        for (int i = 0; i < 49; ++i) c.m_nWindow7x7[i / 7][i % 7][1] = 255, c.m_nWindow7x7[i / 7][i % 7][2] = 128;
        for (int i = 0; i < 25; ++i) c.m_nWindow5x5[i / 5][i % 5][1] = 255, c.m_nWindow5x5[i / 5][i % 5][2] = 128;
        c.m_nWindow5x5[2][2][1] = c.m_nWindow7x7[3][3][1] = 128;
        c.m_nWindow5x5[0][0][1] = 131;
        c.m_nWindow7x7[0][0][1] = 131;
        std::vector<int32_t> w5(25, 0), w7(49, 0);
        w5[0] = w5[12] = 256;
        w7[0] = w7[24] = 256;
        int32_t o[3];
        c.AccumulateYUV5x5(w5.data(), 0, 0, o, 9);
        EXPECT_EQ(o[1], 514);
        c.AccumulateYUV7x7(w7.data(), 0, 0, o, 9);
        EXPECT_EQ(o[1], 512);
    }
    // Local gain: AddBackY 8 with gain 200 -> 5, 100 -> 8, 300 -> 4; with a mean of 0 and a
    // centre of 160 the output Y is A * 10.
    F g;
    g.m_bAddBackLocalGainEnable = true;
    g.m_nAddBackYCoef = 8;
    g.m_nAddBackUVCoef = 16;
    g.m_nWindow5x5[2][2][0] = 160;
    std::vector<int32_t> only(25, 0);
    only[0] = 256;  // cell 0 has luma 0: mean 0
    const int32_t gains[] = {200, 100, 300}, expect[] = {50, 80, 40};
    for (int i = 0; i < 3; ++i) {
        g.m_nPixelNoise = gains[i];
        g.AccumulateYUV5x5(only.data(), 0, 0, out, 0);
        EXPECT_EQ(out[0], expect[i]);
    }
    // All weights 0: the centre value is kept (8-bit and clamped forms, and the luma members).
    F z;
    z.m_nAddBackYCoef = 8;
    z.m_nMaxY = 1000;
    z.m_nWindow5x5[2][2][0] = 101;
    z.m_nWindow5x5[2][2][1] = 140;
    z.m_nWindow7x7[3][3][0] = 101;
    z.m_nWindowY[3][3] = 101;
    std::vector<int32_t> zero(49, 0);
    z.AccumulateYUV5x5(zero.data(), 0, 0, out, 2);
    EXPECT_EQ(out[0], 404);
    z.AccumulateChannels7x7(zero.data(), 0, 0, out, 1, 0);
    EXPECT_EQ(out[0], 101);
    EXPECT_EQ(z.AccumulateY7x7(zero.data(), 0, 0), 101);
    EXPECT_EQ(z.AccumulateY7x7LumaAddBack(zero.data(), 64, 0, 0), 101);
    // Strength 32 with DirCoef all 0 zeroes every luma weight: centre kept as well.
    std::vector<int32_t> full(49, 256);
    EXPECT_EQ(z.AccumulateY7x7(full.data(), 1, 32), 101);
    // Add-back 16 / centre above MaxY: kept unclamped by the shortcut; 15 clamps.
    F y;
    y.m_nMaxY = 100;
    y.m_nAddBackYCoef = y.m_nAddBackHCoef = 16;
    y.m_nWindow7x7[3][3][0] = 150;
    y.AccumulateYH7x7(full.data(), 0, 0, out);
    EXPECT_EQ(out[0], 150);
    y.m_nAddBackHCoef = 15;
    y.AccumulateYH7x7(full.data(), 0, 0, out);
    EXPECT_LE(out[0], 100);
    y.m_nWindowY[3][3] = 300;
    EXPECT_EQ(y.AccumulateY7x7(full.data(), 0, 0), 255);
    y.m_nWindowY[3][3] = -4;
    EXPECT_EQ(y.AccumulateY7x7(full.data(), 0, 0), 0);
}

TEST(NLMAccumulate, GhostRamps) {
    struct Case {
        int T, G, v, expect;
    };
    // AddBackY 8: ramps 8/5/2 (T 0), 8/5/14 (T 64), 7 (G 3, v 1), T 128/200 keep 8.
    const Case cases[] = {{0, 2, 0, 8},   {0, 2, 64, 5},  {0, 2, 128, 2},  {64, 2, 64, 8}, {64, 2, 96, 5},
                          {64, 2, 0, 14}, {0, 3, 1, 7},   {128, 2, 128, 8}, {200, 2, 5, 8}, {64, 16, 96, 12},
                          {64, 16, 32, 4}};
    for (const Case& c : cases) {
        F f;
        f.m_nAddBackYCoef = 8;
        f.m_nAddBackUVCoef = 16;
        f.m_nGhostAddBack[0] = c.G;
        f.m_nNoiseCoefThre = c.T;
        // Centre 160, one cell of luma 0 weighted: Y = A * 10.
        f.m_nWindow5x5[2][2][0] = 160;
        std::vector<int32_t> w(25, 0);
        w[0] = 256;
        int32_t out[3];
        f.AccumulateYUV5x5Ghost(w.data(), 0, 0, out, c.v, 0);
        EXPECT_EQ(out[0], c.expect * 10) << c.T << " " << c.v;
        f.m_nWindowY[3][3] = 160;
        std::vector<int32_t> w7(49, 0);
        w7[0] = 256;
        EXPECT_EQ(f.AccumulateY7x7LumaAddBack(w7.data(), c.v, 0, 0), c.expect * 10);
    }
    // Luma add-back of the channel member goes to every channel, unclamped.
    F l;
    l.m_nAddBackYCoef = 16;
    l.m_nMaxY = 10;
    for (int t = 0; t < 3; ++t) l.m_nWindow7x7[3][3][t] = 50 + t;
    std::vector<int32_t> w(49, 256);
    int32_t out[3];
    l.AccumulateChannels7x7LumaAddBack(w.data(), 0, 0, out, 0, 3);
    EXPECT_EQ(out[0], 50);
    EXPECT_EQ(out[1], 51);
    EXPECT_EQ(out[2], 52);
}

}  // namespace
