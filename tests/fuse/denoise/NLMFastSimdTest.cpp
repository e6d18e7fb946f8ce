// Vector twins of the row-wide NLM steps against their scalar forms, for every instruction set the
// dispatch can pick here, on random rows with the extreme samples mixed in and row lengths with
// and without a tail; plus closed-form values of the scalar forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "fuse/core/SimdDispatch.h"
#include "fuse/denoise/NLMFast.h"
#include "fuse/denoise/NLMAccumulateSimd.h"
#include "fuse/denoise/NLMPatchSimd.h"
#include "hwy/detect_targets.h"

namespace {

std::vector<int16_t> Samples(std::mt19937& rng, int n, bool wide) {
    std::vector<int16_t> v((size_t)n);
    for (int i = 0; i < n; ++i) {
        const uint32_t r = rng();
        if (wide && r % 7 == 0)
            v[i] = (r & 8) ? 32767 : -32768;
        else
            v[i] = wide ? (int16_t)(r >> 8) : (int16_t)((int)(r % 1021) - 510);
    }
    return v;
}

std::vector<uint16_t> Records(std::mt19937& rng, int n) {
    std::vector<uint16_t> v((size_t)n);
    for (int i = 0; i < n; ++i) v[i] = (rng() % 5 == 0) ? 65535 : (uint16_t)(rng() % (rng() % 2 ? 65536 : 300));
    return v;
}

class Targets : public ::testing::TestWithParam<int64_t> {
protected:
    void SetUp() override { xlqsimd::SetTargetsForTest(GetParam()); }
    void TearDown() override { xlqsimd::SetTargetsForTest(0); }
};

const int kLengths[] = {0, 1, 7, 8, 9, 17, 31, 64, 259};

TEST_P(Targets, DistanceStepsEqualScalar) {
    std::mt19937 rng(7);
    for (int n : kLengths)
        for (bool wide : {false, true}) {
            std::vector<int16_t> c[3], b[3];
            for (int t = 0; t < 3; ++t) {
                c[t] = Samples(rng, n, wide);
                b[t] = Samples(rng, n, wide);
            }
            std::vector<uint16_t> a((size_t)n), e((size_t)n);
            for (int shift : {0, 1, 2, 9, 31, 33}) {
                nlmfast::SquaredDiffPlane(c[0].data(), b[0].data(), a.data(), n, shift);
                nlmfast::SquaredDiffPlaneScalar(c[0].data(), b[0].data(), e.data(), n, shift);
                ASSERT_EQ(a, e) << "squares n " << n << " shift " << shift;
            }
            const int16_t* cp[3] = {c[0].data(), c[1].data(), c[2].data()};
            const int16_t* bp[3] = {b[0].data(), b[1].data(), b[2].data()};
            nlmfast::SquaredDiffPlanes3(cp, bp, a.data(), n);
            nlmfast::SquaredDiffPlanes3Scalar(cp, bp, e.data(), n);
            ASSERT_EQ(a, e) << "three planes n " << n;

            const auto r0 = Records(rng, n + 2), r1 = Records(rng, n + 2), r2 = Records(rng, n + 2);
            const auto h0 = Records(rng, n + 2), h1 = Records(rng, n + 2), h2 = Records(rng, n + 2);
            const nlmfast::RecordRows rr{r0.data(), r1.data(), r2.data()}, hr{h0.data(), h1.data(), h2.data()};
            nlmfast::BoxDistance(rr, nullptr, 0, a.data(), n);
            nlmfast::BoxDistanceScalar(rr, nullptr, 0, e.data(), n);
            ASSERT_EQ(a, e) << "box n " << n;
            for (int f : {1, 16, 24, 4095, 65535}) {
                nlmfast::BoxDistance(rr, &hr, f, a.data(), n);
                nlmfast::BoxDistanceScalar(rr, &hr, f, e.data(), n);
                ASSERT_EQ(a, e) << "box with H n " << n << " f " << f;
            }
        }
}

// Window sums over rows of the extreme samples: the vector form equals the scalar one, for the
// channel counts of the kernels (1 and 4, with and without chroma) and one the vector form leaves
// to the scalar form.
TEST_P(Targets, WindowSumsEqualScalar) {
    std::mt19937 rng(8);
    for (int n : kLengths) {
        std::vector<uint16_t> dist[49];
        const uint16_t* dp[49];
        for (int o = 0; o < 49; ++o) {
            dist[o] = Records(rng, n);
            dp[o] = dist[o].data();
        }
        std::vector<uint32_t> q((size_t)n);
        std::vector<int32_t> dir((size_t)n), s((size_t)n);
        for (int i = 0; i < n; ++i) {
            q[i] = 32768u / (1 + rng() % (rng() % 2 ? 40 : 40000));
            dir[i] = (int32_t)(rng() % 4);
            s[i] = (int32_t)(rng() % 3 == 0 ? 0 : rng() % 64);
        }
        // Seven rows (with the margin of 6) per channel; chroma rows and centres.
        std::vector<int16_t> rows[6 * 7], uRows[7], vRows[7];
        const int16_t* p[6 * 7];
        const int16_t* pU[7];
        const int16_t* pV[7];
        for (int t = 0; t < 6 * 7; ++t) {
            rows[t] = Samples(rng, n + 6, true);
            p[t] = rows[t].data();
        }
        for (int j = 0; j < 7; ++j) {
            uRows[j] = Samples(rng, n + 6, true);
            vRows[j] = Samples(rng, n + 6, rng() % 2 == 0);
            pU[j] = uRows[j].data();
            pV[j] = vRows[j].data();
        }
        const auto cU = Samples(rng, n, true), cV = Samples(rng, n, false);
        int32_t coef4[49][4];
        for (int np : {1, 4, 3})
            for (int set = 0; set < 2; ++set) {
                for (auto& c : coef4)
                    for (int& v : c) v = set == 0 ? (int32_t)(rng() % 33) : (int32_t)(rng() % ((1 << 20) + 1));
                for (int u : {0, 1, 8, 16})
                    for (int shift : {0, 1, 5})
                        for (bool chroma : {false, true}) {
                            // Two sets of sums (vector, scalar): Sh, np channels, Sw, SU, SV.
                            std::vector<int32_t> sums[2][10];
                            int32_t* acc[2][6];
                            nlmfast::WindowRows r[2];
                            const int32_t rU = (int32_t)(rng() % 32769), rV = u == 16 ? 32768 : (int32_t)(rng() % 9);
                            for (int v = 0; v < 2; ++v) {
                                for (auto& row : sums[v]) row.assign((size_t)n, -1);
                                for (int t = 0; t < 6; ++t) acc[v][t] = sums[v][1 + t].data();
                                r[v] = nlmfast::WindowRows{dp, q.data(), dir.data(), s.data(), coef4, p, np,
                                                           sums[v][0].data(), acc[v]};
                                if (chroma) {
                                    r[v].pU = pU;
                                    r[v].pV = pV;
                                    r[v].cU = cU.data();
                                    r[v].cV = cV.data();
                                    r[v].shift = shift;
                                    r[v].rU = rU;
                                    r[v].rV = rV;
                                    r[v].u = u;
                                    r[v].Sw = sums[v][7].data();
                                    r[v].SU = sums[v][8].data();
                                    r[v].SV = sums[v][9].data();
                                }
                            }
                            nlmfast::WindowSums(r[0], 0, n);
                            nlmfast::WindowSumsScalar(r[1], 0, n);
                            for (int t = 0; t < 10; ++t)
                                ASSERT_EQ(sums[0][t], sums[1][t])
                                    << "sum " << t << " n " << n << " np " << np << " u " << u << " chroma " << chroma;
                        }
            }
        // A run inside the row leaves the rest untouched.
        if (n >= 9) {
            std::vector<int32_t> a((size_t)n, 7), b((size_t)n, 7);
            int32_t* accA[1] = {a.data()};
            int32_t* accB[1] = {b.data()};
            std::vector<int32_t> shA((size_t)n, 7), shB((size_t)n, 7);
            nlmfast::WindowRows ra{dp, q.data(), dir.data(), s.data(), coef4, p, 1, shA.data(), accA};
            nlmfast::WindowRows rb{dp, q.data(), dir.data(), s.data(), coef4, p, 1, shB.data(), accB};
            nlmfast::WindowSums(ra, 3, n - 2);
            nlmfast::WindowSumsScalar(rb, 3, n - 2);
            ASSERT_EQ(a, b);
            ASSERT_EQ(shA, shB);
            EXPECT_EQ(a[0] + a[1] + a[2] + a[n - 1] + a[n - 2], 35);
        }
    }
}

// Results from the sums: every channel layout, sums of both signs and 0 (centre kept), add-backs
// of 16 (luma kept) and above 15 (chroma kept), and the clamps.
TEST_P(Targets, FinishRowEqualsScalar) {
    std::mt19937 rng(9);
    for (int n : kLengths)
        for (int ch = 1; ch <= 6; ++ch)
            for (int maxY : {255, 1020, 32767}) {
                CNLMDNSFilter7x7 f;
                f.m_nMaxY = maxY;
                std::vector<int16_t> centre[6];
                std::vector<int32_t> sums[10], adds[3], out[2][6];
                const int16_t* cp[6];
                const int32_t* sp[6];
                int32_t* op[2][6];
                for (int t = 0; t < 6; ++t) {
                    centre[t] = Samples(rng, n, t % 2 == 0);
                    cp[t] = centre[t].data();
                    for (int v = 0; v < 2; ++v) {
                        out[v][t].assign((size_t)n, 0);
                        op[v][t] = out[v][t].data();
                    }
                }
                // Sums of non-negative weights (0 in one case of five) over 16-bit samples: each
                // channel sum is the weight sum times a sample plus less than one weight sum.
                for (auto& row : sums) row.resize((size_t)n);
                for (int i = 0; i < n; ++i)
                    for (int wRow : {0, 7}) {
                        const int32_t W = rng() % 5 == 0 ? 0 : 1 + (int32_t)(rng() % (wRow == 0 ? 12544 : 12544));
                        sums[wRow][i] = W;
                        const int first = wRow == 0 ? 1 : 8, last = wRow == 0 ? 6 : 9;
                        for (int t = first; t <= last; ++t) {
                            const int32_t v = (int32_t)(rng() % 65536) - 32768;
                            sums[t][i] = W == 0 ? (int32_t)(rng() % 1000) : W * v + (int32_t)(rng() % (uint32_t)W);
                        }
                    }
                for (auto& a : adds) {
                    a.resize((size_t)n);
                    for (int i = 0; i < n; ++i) {
                        const uint32_t r = rng();
                        a[i] = r % 3 == 0 ? 16 : (r % 7 == 0 ? (int32_t)(r % 65535) - 32767 : (int32_t)(r % 40) - 8);
                    }
                }
                for (int t = 0; t < 6; ++t) sp[t] = sums[1 + t].data();
                nlmfast::FinishRows r[2];
                for (int v = 0; v < 2; ++v)
                    r[v] = nlmfast::FinishRows{ch, cp, sums[0].data(), sp, sums[7].data(), sums[8].data(),
                                               sums[9].data(), adds[0].data(), adds[1].data(), adds[2].data(), op[v]};
                nlmfast::FinishRow(f, r[0], 0, n);
                nlmfast::FinishRowScalar(f, r[1], 0, n);
                for (int t = 0; t < ch; ++t)
                    ASSERT_EQ(out[0][t], out[1][t]) << "channel " << t << " of " << ch << " n " << n << " maxY " << maxY;
            }
}

// Pixel-major squared-difference rows of 8-bit and 16-bit samples: windows of radius 2 and 3, one
// and three samples per pixel, rows from the shortest allowed to longer than a vector run, the
// extreme samples mixed in (differences of 255 and 65535), shifts past 31.
TEST_P(Targets, SquaredDiffRowsEqualScalar) {
    std::mt19937 rng(11);
    for (int R : {2, 3})
        for (int step : {1, 3})
            for (int width : {R + 1, R + 2, 8, 9, 33, 70}) {
                const int S = 2 * R + 1, K = S * S;
                std::vector<uint8_t> s8[7];
                std::vector<int16_t> s16[7];
                const uint8_t* r8[7];
                const int16_t* r16[7];
                for (int i = 0; i < S; ++i) {
                    s8[i].resize((size_t)width * step);
                    for (uint8_t& v : s8[i]) {
                        const uint32_t r = rng();
                        v = r % 5 == 0 ? ((r & 8) ? 255 : 0) : (uint8_t)(r >> 8);
                    }
                    s16[i] = Samples(rng, width * step, i % 2 == 0);
                    r8[i] = s8[i].data();
                    r16[i] = s16[i].data();
                }
                std::vector<uint16_t> a((size_t)width * K, 1), e((size_t)width * K, 2);
                nlmfast::SquaredDiffRow8(r8 + R, a.data(), R, step, width);
                nlmfast::SquaredDiffRow8Scalar(r8 + R, e.data(), R, step, width);
                ASSERT_EQ(a, e) << "8-bit R " << R << " step " << step << " width " << width;
                for (int shift : {0, 1, 9, 31, 33}) {
                    std::fill(a.begin(), a.end(), 1);
                    std::fill(e.begin(), e.end(), 2);
                    nlmfast::SquaredDiffRow16One(r16 + R, a.data(), R, step, width, shift);
                    nlmfast::SquaredDiffRow16OneScalar(r16 + R, e.data(), R, step, width, shift);
                    ASSERT_EQ(a, e) << "16-bit R " << R << " step " << step << " width " << width << " shift "
                                    << shift;
                }
            }
}

// The twin of a cell-sum kernel gives the scalar sums, and the scalar form reading the same
// cells from the window cache gives them too.
template <class Cells>
void ExpectTwinAndCacheSums(Cells c, const int32_t* cache, void (*twin)(const Cells&, nlmfast::Yuv8Sums*),
                            void (*scalar)(const Cells&, nlmfast::Yuv8Sums*), int trial) {
    nlmfast::Yuv8Sums a, e, fromCache;
    twin(c, &a);
    scalar(c, &e);
    ASSERT_EQ(a.Sh, e.Sh) << "trial " << trial;
    ASSERT_EQ(a.SY, e.SY) << "trial " << trial;
    ASSERT_EQ(a.Sw, e.Sw) << "trial " << trial;
    ASSERT_EQ(a.SU, e.SU) << "trial " << trial;
    ASSERT_EQ(a.SV, e.SV) << "trial " << trial;
    c.win = nullptr;
    c.cache = cache;
    scalar(c, &fromCache);
    ASSERT_TRUE(fromCache.Sh == e.Sh && fromCache.SY == e.SY && fromCache.Sw == e.Sw && fromCache.SU == e.SU &&
                fromCache.SV == e.SV)
        << "trial " << trial;
}

// 8-bit window sums: 5x5 and 7x7 windows at a few columns of padded rows, shaped and plain luma
// weights, both chroma mixes, the extreme samples, weights, coefficients, strengths, reciprocals
// and mixes of the exact range, and settings or weights just outside it (the twin must then give
// the scalar sums too). The same cells as a window cache give the same scalar sums.
TEST_P(Targets, Yuv8CellSumsEqualScalar) {
    std::mt19937 rng(5);
    auto pick = [&](std::initializer_list<int32_t> edges, int32_t lo, int32_t hi) {
        const uint32_t r = rng();
        if (r % 3 == 0) return *(edges.begin() + (r / 3) % edges.size());
        return lo + (int32_t)(rng() % (uint32_t)(hi - lo + 1));
    };
    const int kLen = 24;
    for (int trial = 0; trial < 600; ++trial) {
        const int S = trial % 2 ? 7 : 5, K = S * S;
        std::vector<uint8_t> planes[3][7];
        const uint8_t* rp[3][7];
        for (int p = 0; p < 3; ++p)
            for (int j = 0; j < S; ++j) {
                planes[p][j].resize(kLen);
                for (uint8_t& v : planes[p][j]) v = (uint8_t)pick({0, 255}, 0, 255);
                rp[p][j] = planes[p][j].data();
            }
        nlmfast::Yuv8Window win;
        win.Y = rp[0];
        win.U = rp[1];
        win.V = rp[2];
        win.x = (int)(rng() % (uint32_t)(kLen - S - 7));
        int32_t cache[49 * 6] = {}, weights[49 + 8], coef[49 + 8];
        for (int i = 0; i < K + 8; ++i) {
            weights[i] = (int32_t)(256u >> (rng() % 10));  // 0 past 256 >> 8
            coef[i] = pick({0, 1 << 20, 16, 17, (1 << 21) - 1}, 0, 1 << 20);
        }
        for (int j = 0; j < S; ++j)
            for (int k = 0; k < S; ++k)
                for (int p = 0; p < 3; ++p) cache[(j * S + k) * 6 + p] = rp[p][j][win.x + k];
        nlmfast::Yuv8Cells c;
        c.S = S;
        c.win = &win;
        c.weights = weights;
        c.coef = rng() % 2 ? coef : nullptr;
        c.s = pick({0, 32, 63}, 0, 63);
        c.luma = rng() % 4 != 0;
        c.chroma = rng() % 4 != 0;
        c.cU = pick({0, 255}, 0, 255);
        c.cV = pick({0, 255}, 0, 255);
        c.recipU = pick({0, 32768, 1}, 0, 32768);
        c.recipV = pick({0, 32768, 1}, 0, 32768);
        c.u = pick({0, 16}, 0, 16);
        c.floorMix = rng() % 2 == 0;
        if (trial % 10 == 0) {
            switch (rng() % 6) {
                case 0: weights[rng() % K] = (rng() % 2) ? 700 : -3; break;
                case 1: coef[rng() % K] = (1 << 21) + 5; break;
                case 2: c.s = 64; break;
                case 3: c.recipV = 32769; break;
                case 4: c.u = 17; break;
                default: c.cU = -1; break;
            }
        }
        ExpectTwinAndCacheSums(c, cache, &nlmfast::Yuv8CellSums, &nlmfast::Yuv8CellSumsScalar, trial);
        if (HasFatalFailure()) return;
    }
}

// 16-bit 5x5 window sums: random windows at a few columns of padded rows, the extreme samples
// (differences up to 65535, so the chroma square reaches its cap), shifts 0..31 and beyond, shaped
// and plain luma weights, the edge values of the exact range, and one trial in ten with a weight,
// coefficient or setting just outside it (the twin must then give the scalar sums too). The same
// cells laid out as a window cache give the same scalar sums.
TEST_P(Targets, Yuv16CellSumsEqualScalar) {
    std::mt19937 rng(7);
    auto pick = [&](std::initializer_list<int32_t> edges, int32_t lo, int32_t hi) {
        const uint32_t r = rng();
        if (r % 3 == 0) return *(edges.begin() + (r / 3) % edges.size());
        return lo + (int32_t)(rng() % (uint32_t)(hi - lo + 1));
    };
    const int kLen = 24;
    for (int trial = 0; trial < 800; ++trial) {
        std::vector<int16_t> planes[3][5];
        const int16_t* rp[3][5];
        const int32_t lo = trial % 3 == 0 ? -32768 : -300, hi = trial % 3 == 0 ? 32767 : 300;
        for (int p = 0; p < 3; ++p)
            for (int j = 0; j < 5; ++j) {
                planes[p][j].resize(kLen);
                for (int16_t& v : planes[p][j]) v = (int16_t)pick({-32768, 32767, 0}, lo, hi);
                rp[p][j] = planes[p][j].data();
            }
        nlmfast::Yuv16Window win;
        win.Y = rp[0];
        win.U = rp[1];
        win.V = rp[2];
        win.x = (int)(rng() % (uint32_t)(kLen - 5 - 7));
        int32_t cache[25 * 6] = {}, weights[25 + 8], coef[25 + 8];
        for (int i = 0; i < 25 + 8; ++i) {
            weights[i] = (int32_t)(511u >> (rng() % 11));  // 0 past 511 >> 9
            coef[i] = pick({0, 1 << 20, 16, 17, (1 << 21) - 1}, 0, 1 << 20);
        }
        for (int j = 0; j < 5; ++j)
            for (int k = 0; k < 5; ++k)
                for (int p = 0; p < 3; ++p) cache[(j * 5 + k) * 6 + p] = rp[p][j][win.x + k];
        nlmfast::Yuv16Cells c;
        c.win = &win;
        c.weights = weights;
        c.coef = rng() % 2 ? coef : nullptr;
        c.s = pick({0, 32, 63}, 0, 63);
        c.luma = rng() % 4 != 0;
        c.chroma = rng() % 4 != 0;
        c.cU = cache[12 * 6 + 1];
        c.cV = rng() % 2 ? cache[12 * 6 + 2] : pick({-32768, 32767}, lo, hi);
        c.recipU = pick({0, 32768, 1}, 0, 32768);
        c.recipV = pick({0, 32768, 1}, 0, 32768);
        c.u = pick({0, 16}, 0, 16);
        c.shift = pick({0, 1, 15, 31, 33}, 0, 16);
        if (trial % 10 == 0) {
            switch (rng() % 6) {
                case 0: weights[rng() % 25] = (rng() % 2) ? 700 : -3; break;
                case 1: coef[rng() % 25] = (1 << 21) + 5; break;
                case 2: c.s = 64; break;
                case 3: c.recipU = 32769; break;
                case 4: c.u = 17; break;
                default: c.u = -1; break;
            }
        }
        ExpectTwinAndCacheSums(c, cache, &nlmfast::Yuv16CellSums, &nlmfast::Yuv16CellSumsScalar, trial);
        if (HasFatalFailure()) return;
    }
}

// Power weights: window sizes of 1 to 49 cells, distances and reciprocals at their extremes
// (products up to the top of 32 bits and wrapping past it), no store past the last cell, and a
// closed form for a few hand-picked cells.
TEST_P(Targets, PowerWeightsEqualScalar) {
    std::mt19937 rng(9);
    for (int trial = 0; trial < 400; ++trial) {
        const int n = (int)(1 + rng() % 49);
        std::vector<uint16_t> dist((size_t)n);
        for (uint16_t& v : dist) v = rng() % 3 == 0 ? (uint16_t)(rng() % 2 ? 65535 : 0) : (uint16_t)(rng() % 700);
        const uint32_t qs[] = {0u, 1u, 32768u, 16384u, 0xFFFFFFFFu, 0x80000000u, 60u, (uint32_t)rng()};
        const uint32_t q = qs[trial % 8];
        std::vector<int32_t> a((size_t)n + 8, -7), e((size_t)n + 8, -7);
        nlmfast::PowerWeights(dist.data(), q, a.data(), n);
        nlmfast::PowerWeightsScalar(dist.data(), q, e.data(), n);
        ASSERT_EQ(a, e) << "trial " << trial << " n " << n << " q " << q;
    }
    const uint16_t dist[3] = {0, 4, 36};
    int32_t w[3];
    nlmfast::PowerWeights(dist, 8192, w, 3);  // k = d / 4: 0, 1, 9
    EXPECT_EQ(w[0], 256);
    EXPECT_EQ(w[1], 128);
    EXPECT_EQ(w[2], 0);
}

INSTANTIATE_TEST_SUITE_P(NLMFastSimd, Targets,
                         ::testing::Values((int64_t)HWY_AVX2, (int64_t)HWY_SSE4, (int64_t)HWY_SSSE3,
                                           (int64_t)HWY_NEON, (int64_t)1, (int64_t)0));

// Closed forms of the scalar steps: squares of the widest differences, box means at exact
// multiples of 9, power weights and their shaping.
TEST(NLMFastScalar, ClosedForms) {
    const int16_t lo[2] = {-32768, 100}, hi[2] = {32767, 103};
    uint16_t sq[2];
    nlmfast::SquaredDiffPlaneScalar(lo, hi, sq, 2, 0);
    EXPECT_EQ(sq[0], 65535);  // 65535^2 capped
    EXPECT_EQ(sq[1], 9);
    nlmfast::SquaredDiffPlaneScalar(lo, hi, sq, 2, 31);
    EXPECT_EQ(sq[0], 1);  // 4294836225 >> 31
    EXPECT_EQ(sq[1], 0);

    const uint16_t full[4] = {65535, 65535, 65535, 65535}, nine[4] = {1, 1, 1, 1}, one[4] = {0, 0, 1, 0};
    const uint16_t small[4] = {15, 15, 15, 15};
    uint16_t m[2];
    nlmfast::BoxDistanceScalar({full, full, full}, nullptr, 0, m, 2);
    EXPECT_EQ(m[0], 65535);
    nlmfast::BoxDistanceScalar({nine, nine, nine}, nullptr, 0, m, 2);
    EXPECT_EQ(m[0], 1);  // 9 / 9
    nlmfast::BoxDistanceScalar({one, nine, nine}, nullptr, 0, m, 2);
    EXPECT_EQ(m[0], 0);  // 7 / 9
    EXPECT_EQ(m[1], 0);  // 7 / 9
    const nlmfast::RecordRows h15{small, small, small}, hFull{full, full, full};
    nlmfast::BoxDistanceScalar({nine, nine, nine}, &h15, 24, m, 2);
    EXPECT_EQ(m[0], 23);  // max(1, (24 * 15 + 8) >> 4)
    nlmfast::BoxDistanceScalar({nine, nine, nine}, &hFull, 2, m, 2);
    EXPECT_EQ(m[0], 8192);  // (2 * 65535 + 8) >> 4
    nlmfast::BoxDistanceScalar({nine, nine, nine}, &hFull, 65535, m, 2);
    EXPECT_EQ(m[0], 65535);

    // Power weights and their shaping, pixel by pixel from one offset (the others are 65535 away
    // with the smallest q: weight 0): sums of a window of unit cells are the shaped weights, and
    // the chroma weights with u = 0 are the power weights.
    const int n = 5;
    const uint16_t dist[n] = {0, 100, 200, 900, 65535}, far[n] = {65535, 65535, 65535, 65535, 65535};
    const uint16_t* dp[49];
    for (int o = 0; o < 49; ++o) dp[o] = o == 24 ? dist : far;
    const uint32_t q[n] = {32768 / 100, 32768 / 100, 32768 / 100, 32768 / 100, 32768};
    const int32_t dir[n] = {0, 1, 2, 3, 0}, s0[n] = {0, 0, 0, 0, 0}, s32[n] = {32, 32, 32, 32, 32};
    int32_t coef4[49][4];
    for (auto& c : coef4) c[0] = 16, c[1] = 8, c[2] = 4, c[3] = 32;
    const int16_t ones[n + 6] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}, zeros[n + 6] = {};
    const int16_t* p[7] = {ones, ones, ones, ones, ones, ones, ones};
    const int16_t* z[7] = {zeros, zeros, zeros, zeros, zeros, zeros, zeros};
    auto run = [&](const int32_t* s, std::vector<int32_t>* hw, std::vector<int32_t>* w) {
        hw->assign(n, 0);
        w->assign(n, 0);
        std::vector<int32_t> acc(n), su(n), sv(n);
        int32_t* accp[1] = {acc.data()};
        nlmfast::WindowRows r{dp, q, dir, s, coef4, p, 1, hw->data(), accp};
        r.pU = r.pV = z;
        r.cU = r.cV = zeros;
        r.Sw = w->data();
        r.SU = su.data();
        r.SV = sv.data();
        nlmfast::WindowSumsScalar(r, 0, n);
        EXPECT_EQ(acc, *hw);  // unit cells
    };
    std::vector<int32_t> hw, w;
    run(s0, &hw, &w);
    // k = dist * 327 >> 15: 0, 0, 1, 8, 65535 -> 256, 256, 128, 1, 0.
    EXPECT_EQ(w, (std::vector<int32_t>{256, 256, 128, 1, 0}));
    EXPECT_EQ(hw, (std::vector<int32_t>{256, 256, 128, 1, 0}));
    run(s32, &hw, &w);
    // Strength 32: the shaped weight is min(w * coef / 16, 256).
    EXPECT_EQ(hw, (std::vector<int32_t>{256, 128, 32, 2, 0}));
}

}  // namespace
