// Vector twins of the row-wide NLM steps against their scalar forms, for every instruction set the
// dispatch can pick here, on random rows with the extreme samples mixed in and row lengths with
// and without a tail; plus closed-form values of the scalar forms.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fuse/core/SimdDispatch.h"
#include "fuse/denoise/NLMFast.h"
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
            nlmfast::BoxMean3x3(r0.data(), r1.data(), r2.data(), a.data(), n);
            nlmfast::BoxMean3x3Scalar(r0.data(), r1.data(), r2.data(), e.data(), n);
            ASSERT_EQ(a, e) << "box n " << n;
            for (int f : {1, 16, 24, 4095, 65535}) {
                auto d1 = Records(rng, n), d2 = d1;
                const auto h = Records(rng, n);
                nlmfast::MaxWithScaled(d1.data(), h.data(), n, f);
                nlmfast::MaxWithScaledScalar(d2.data(), h.data(), n, f);
                ASSERT_EQ(d1, d2) << "max n " << n << " f " << f;
            }
        }
}

// Sums of 49 offsets over rows of the extreme samples: the vector form equals the scalar one.
TEST_P(Targets, OffsetSumsEqualScalar) {
    std::mt19937 rng(8);
    for (int n : kLengths) {
        const auto dist = Records(rng, n);
        std::vector<uint32_t> q((size_t)n);
        std::vector<int32_t> dir((size_t)n), s((size_t)n);
        for (int i = 0; i < n; ++i) {
            q[i] = 32768u / (1 + rng() % (rng() % 2 ? 40 : 40000));
            dir[i] = (int32_t)(rng() % 4);
            s[i] = (int32_t)(rng() % 3 == 0 ? 0 : rng() % 64);
        }
        const auto p0 = Samples(rng, n, true), p1 = Samples(rng, n, true), p2 = Samples(rng, n, true);
        const auto cU = Samples(rng, n, true), cV = Samples(rng, n, true);
        const int16_t* p[3] = {p0.data(), p1.data(), p2.data()};
        for (const auto& coef4 : {std::vector<int32_t>{16, 12, 8, 0}, std::vector<int32_t>{0, 1 << 20, 40, 7}})
            for (int u : {0, 1, 8, 16})
                for (int shift : {0, 1, 5})
                    for (bool chroma : {false, true}) {
                        // Two sets of sums (vector, scalar): Sh, three channels, Sw, SU, SV.
                        std::vector<int32_t> sums[2][7];
                        int32_t* acc[2][3];
                        nlmfast::OffsetRow r[2];
                        const int32_t rU = (int32_t)(rng() % 32769), rV = (u == 16) ? 32768 : (int32_t)(rng() % 9);
                        for (int v = 0; v < 2; ++v) {
                            for (auto& row : sums[v]) row.assign((size_t)n, 0);
                            for (int t = 0; t < 3; ++t) acc[v][t] = sums[v][1 + t].data();
                            r[v] = nlmfast::OffsetRow{dist.data(), q.data(), dir.data(), s.data(), coef4.data(),
                                                      p, 3, sums[v][0].data(), acc[v]};
                            if (chroma) {
                                r[v].pU = p0.data();
                                r[v].pV = p1.data();
                                r[v].cU = cU.data();
                                r[v].cV = cV.data();
                                r[v].shift = shift;
                                r[v].rU = rU;
                                r[v].rV = rV;
                                r[v].u = u;
                                r[v].Sw = sums[v][4].data();
                                r[v].SU = sums[v][5].data();
                                r[v].SV = sums[v][6].data();
                            }
                        }
                        for (int k = 0; k < 49; ++k) {
                            nlmfast::OffsetSums(r[0], 0, n);
                            nlmfast::OffsetSumsScalar(r[1], 0, n);
                        }
                        for (int t = 0; t < 7; ++t)
                            ASSERT_EQ(sums[0][t], sums[1][t]) << "sum " << t << " n " << n << " u " << u;
                    }
        // A run inside the row leaves the rest untouched.
        if (n >= 9) {
            std::vector<int32_t> a((size_t)n, 0), b((size_t)n, 0);
            int32_t* none[1] = {nullptr};
            const int32_t coef4[4] = {16, 12, 8, 0};
            nlmfast::OffsetRow ra{dist.data(), q.data(), dir.data(), s.data(), coef4, p, 0, a.data(), none};
            nlmfast::OffsetRow rb{dist.data(), q.data(), dir.data(), s.data(), coef4, p, 0, b.data(), none};
            nlmfast::OffsetSums(ra, 3, n - 2);
            nlmfast::OffsetSumsScalar(rb, 3, n - 2);
            ASSERT_EQ(a, b);
            EXPECT_EQ(a[0] | a[1] | a[2] | a[n - 1] | a[n - 2], 0);
        }
    }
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
    uint16_t m[2];
    nlmfast::BoxMean3x3(full, full, full, m, 2);
    EXPECT_EQ(m[0], 65535);
    nlmfast::BoxMean3x3(nine, nine, nine, m, 2);
    EXPECT_EQ(m[0], 1);  // 9 / 9
    nlmfast::BoxMean3x3(one, nine, nine, m, 2);
    EXPECT_EQ(m[0], 0);  // 7 / 9
    EXPECT_EQ(m[1], 0);  // 7 / 9

    // Power weights and their shaping: sums of one offset from zero are the shaped weights, and
    // the chroma weights with u = 0 are the power weights.
    const uint16_t dist[5] = {0, 100, 200, 900, 65535};
    const uint32_t q[5] = {32768 / 100, 32768 / 100, 32768 / 100, 32768 / 100, 32768};
    const int32_t dir[5] = {0, 1, 2, 3, 0}, s0[5] = {0, 0, 0, 0, 0}, s32[5] = {32, 32, 32, 32, 32};
    const int32_t coef4[4] = {16, 8, 4, 32};
    const int16_t zero[5] = {0, 0, 0, 0, 0};
    int32_t* none[1] = {nullptr};
    auto run = [&](const int32_t* s, std::vector<int32_t>* hw, std::vector<int32_t>* w) {
        hw->assign(5, 0);
        w->assign(5, 0);
        std::vector<int32_t> su(5, 0), sv(5, 0);
        nlmfast::OffsetRow r{dist, q, dir, s, coef4, nullptr, 0, hw->data(), none};
        r.pU = r.pV = r.cU = r.cV = zero;
        r.Sw = w->data();
        r.SU = su.data();
        r.SV = sv.data();
        nlmfast::OffsetSumsScalar(r, 0, 5);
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
