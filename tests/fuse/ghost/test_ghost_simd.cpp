// Vector twins of the ghost byte loops against their scalar forms on random data, for every
// instruction set the dispatch can pick on this machine and lengths with and without a tail.
#include <gtest/gtest.h>

#include <vector>

#include "fuse/core/SimdDispatch.h"
#include "fuse/ghost/GhostSimd.h"
#include "ghost_test_util.h"
#include "hwy/detect_targets.h"

using ghosttest::Random8;

TEST(GhostSimd, TwinsEqualTheScalarForms) {
    // Each value goes to SetTargetsForTest before the vector calls; the list ends with 1 and 0,
    // and 0 is also what the loop restores after each length. The lengths below sit on and beside
    // multiples of 16 and 64, so full vectors, leftovers and the empty case are all hit.
    const int64_t targets[] = {(int64_t)HWY_AVX2, (int64_t)HWY_SSE4, (int64_t)HWY_SSSE3, (int64_t)HWY_NEON, 1, 0};
    for (int64_t t : targets)
        for (int n : {0, 1, 15, 16, 17, 63, 64, 100, 1001}) {
            // Seeds depend on n, so each length gets its own data, and x and y never share a seed.
            const auto x = Random8((size_t)n, 100 + n), y = Random8((size_t)n, 200 + n);
            auto raw = Random8((size_t)n * 2, 300 + n);
            std::vector<int16_t> s((size_t)n);
            // High byte from raw[2i], low byte from raw[2i+1], so negatives occur too: bytes 0xFF,
            // 0x01 give 0xFF01, which wraps to -255.
            for (int i = 0; i < n; ++i) s[i] = (int16_t)(raw[2 * i] << 8 | raw[2 * i + 1]);
            // Plants -32768, whose magnitude does not fit int16, the largest positive value, and
            // -255, whose magnitude is just below a byte's limit.
            if (n > 2) s[0] = -32768, s[1] = 32767, s[2] = -255;
            std::vector<uint8_t> a((size_t)n), b((size_t)n);
            xlqsimd::SetTargetsForTest(t);
            xlqghost::MaxBytes(x.data(), y.data(), a.data(), n);
            xlqghost::MaxBytesScalar(x.data(), y.data(), b.data(), n);
            EXPECT_EQ(a, b) << "max " << t << " " << n;
            // In place (z = x).
            auto xi = x;
            // Output aliases the first input, so the vector form must read each block before
            // writing it.
            xlqghost::MaxBytes(xi.data(), y.data(), xi.data(), n);
            EXPECT_EQ(xi, b) << "max in place " << t << " " << n;
            xlqghost::AbsToBytes(s.data(), a.data(), n);
            xlqghost::AbsToBytesScalar(s.data(), b.data(), n);
            EXPECT_EQ(a, b) << "abs " << t << " " << n;
            // Thresholds below 0 and above 255 check that both forms agree outside the byte range
            // too.
            for (int thr : {-5, 0, 1, 32, 120, 200, 255, 256, 300}) {
                // Fresh copies each time because CutBelow rewrites its buffer in place.
                auto c1 = x, c2 = x;
                xlqghost::CutBelow(c1.data(), n, thr);
                xlqghost::CutBelowScalar(c2.data(), n, thr);
                EXPECT_EQ(c1, c2) << "cut " << t << " " << n << " " << thr;
                xlqghost::SeedAtOrAbove(x.data(), a.data(), n, thr);
                xlqghost::SeedAtOrAboveScalar(x.data(), b.data(), n, thr);
                EXPECT_EQ(a, b) << "seed " << t << " " << n << " " << thr;
            }
            xlqsimd::SetTargetsForTest(0);
        }
}
