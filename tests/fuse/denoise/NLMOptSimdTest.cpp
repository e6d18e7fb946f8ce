// Vector twins of the parallel filter's distance steps against their scalar forms, for every
// instruction set the dispatch can pick here: random rows with the extreme bytes mixed in, row
// lengths with and without a tail, every reachable sum of the divisions by 3 and 9, and the
// library's own vertical box sum of the patch distances as a second oracle.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "fuse/core/SimdDispatch.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMY4UVSimd.h"
#include "hwy/detect_targets.h"

namespace {

std::vector<uint8_t> Bytes(std::mt19937& rng, int64_t n) {
    std::vector<uint8_t> v((size_t)n);
    for (auto& b : v) {
        const uint32_t r = rng();
        b = r % 5 == 0 ? (r & 8 ? 255 : 0) : (uint8_t)(r >> 8);
    }
    return v;
}

class OptTargets : public ::testing::TestWithParam<int64_t> {
protected:
    void SetUp() override { xlqsimd::SetTargetsForTest(GetParam()); }
    void TearDown() override { xlqsimd::SetTargetsForTest(0); }
};

const int kLengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 33, 64, 259};

TEST_P(OptTargets, SquaresAndGroupDistancesEqualScalar) {
    std::mt19937 rng(901);
    for (int n : kLengths) {
        const std::vector<uint8_t> c = Bytes(rng, 4 * n + 3), o = Bytes(rng, 4 * n + 3);
        std::vector<uint16_t> a((size_t)n + 1, 0xBEEF), e((size_t)n + 1, 0xBEEF);
        nlmopt::SquaredDiffBytes(c.data(), o.data(), a.data(), n);
        nlmopt::SquaredDiffBytesScalar(c.data(), o.data(), e.data(), n);
        ASSERT_EQ(a, e) << "squares n " << n;
        for (int i = 0; i < n; ++i) ASSERT_EQ(e[i], (o[i] - c[i]) * (o[i] - c[i]));
        // Unaligned starts: cells need not begin on a vector boundary.
        nlmopt::GroupDistances(c.data() + 3, o.data() + 1, a.data(), n);
        nlmopt::GroupDistancesScalar(c.data() + 3, o.data() + 1, e.data(), n);
        ASSERT_EQ(a, e) << "group distances n " << n;
        EXPECT_EQ(a[(size_t)n], 0xBEEF) << "written past the row";
    }
    // Closed forms: the largest distance, and floor((a0 + a1 + a2 + a3) / 4) with odd sums.
    const uint8_t c[8] = {0, 0, 0, 0, 0, 0, 0, 0}, o[8] = {255, 255, 255, 255, 1, 1, 1, 0};
    uint16_t d[2];
    nlmopt::GroupDistances(c, o, d, 2);
    EXPECT_EQ(d[0], 65025);
    EXPECT_EQ(d[1], 0);
}

TEST_P(OptTargets, MeansByReciprocalEqualDivision) {
    // Every sum of three halfwords, 0 to 3 * 65535, spread over the three rows.
    const int64_t n3 = 3 * 65535 + 1;
    std::vector<uint16_t> a((size_t)n3), b((size_t)n3), c((size_t)n3), m((size_t)n3);
    for (int64_t s = 0; s < n3; ++s) {
        a[s] = (uint16_t)(s < 65535 ? s : 65535);
        b[s] = (uint16_t)(s - a[s] < 65535 ? s - a[s] : 65535);
        c[s] = (uint16_t)(s - a[s] - b[s]);
    }
    nlmopt::Mean3U16(a.data(), b.data(), c.data(), m.data(), n3);
    for (int64_t s = 0; s < n3; ++s) ASSERT_EQ(m[s], s / 3) << "sum " << s;
    std::mt19937 rng(77);
    for (int n : kLengths) {
        std::vector<uint16_t> x((size_t)n), y((size_t)n), z((size_t)n), p((size_t)n + 1, 7), q((size_t)n + 1, 7);
        for (int i = 0; i < n; ++i) {
            x[i] = (uint16_t)rng();
            y[i] = rng() % 3 ? (uint16_t)rng() : 65535;
            z[i] = (uint16_t)(rng() % 700);
        }
        nlmopt::Mean3U16(x.data(), y.data(), z.data(), p.data(), n);
        nlmopt::Mean3U16Scalar(x.data(), y.data(), z.data(), q.data(), n);
        ASSERT_EQ(p, q) << "n " << n;
    }
    // Every sum of nine halfwords, 0 to 9 * 65535, in three slots of K = 24 positions a cell.
    const int K = 24;
    const int64_t n9 = 9 * 65535 + 1, cells = (n9 + K - 1) / K;
    std::vector<uint32_t> sums((size_t)(3 * K * cells), 0);
    for (int64_t s = 0; s < n9; ++s) {
        uint32_t* p = sums.data() + 3 * K * (s / K) + s % K;
        p[0] = (uint32_t)(s / 3);
        p[K] = (uint32_t)(s / 3);
        p[2 * K] = (uint32_t)(s - 2 * (s / 3));
    }
    std::vector<uint16_t> out((size_t)(K * cells));
    nlmopt::BoxMean9Slots(sums.data(), out.data(), K, (int)cells);
    for (int64_t s = 0; s < n9; ++s) ASSERT_EQ(out[s], s / 9) << "sum " << s;
}

// The patch-distance means of the 5x5 and 7x7 frames (K = 25, 49) and the 3x3 (K = 9) equal the
// library's vertical box sums of three slots on random horizontal sums.
TEST_P(OptTargets, SlotMeansEqualBoxSums) {
    std::mt19937 rng(5);
    for (int K : {9, 25, 49})
        for (int count : {1, 2, 5, 31}) {
            std::vector<uint32_t> sums((size_t)3 * K * count);
            for (auto& s : sums) s = rng() % 4 == 0 ? 196605u : rng() % 196606u;
            std::vector<uint16_t> a((size_t)K * count + 1, 3), e((size_t)K * count + 1, 3);
            nlmopt::BoxMean9Slots(sums.data(), a.data(), K, count);
            // Slots in rotated order: the sum does not depend on which slot is which.
            const PatchSumSlots ps{{sums.data() + K, sums.data() + 2 * K, sums.data()}};
            if (K == 25)
                CNLMDNSFilter7x7::BoxSumDistances5x5(&ps, e.data(), count);
            else if (K == 49)
                CNLMDNSFilter7x7::BoxSumDistances7x7(&ps, e.data(), count);
            else
                CNLMDNSFilter7x7::BoxSumDistances3x3(&ps, e.data(), count);
            ASSERT_EQ(a, e) << "K " << K << " count " << count;
        }
}

INSTANTIATE_TEST_SUITE_P(NLMOptSimd, OptTargets,
                         ::testing::Values((int64_t)HWY_AVX2, (int64_t)HWY_SSE4, (int64_t)HWY_SSSE3,
                                           (int64_t)HWY_NEON, (int64_t)1, (int64_t)0));

}  // namespace
