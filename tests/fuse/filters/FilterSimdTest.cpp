/*
 * For each listed target mask, runs the vector and scalar forms of the binomial row pass and of
 * the five-row combine, and compares their outputs element for element. Row lengths run from 0 to
 * 100.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fuse/core/SimdDispatch.h"
#include "fuse/filters/FilterSimd.h"
#include "hwy/targets.h"

namespace {

// Every compiled target gives the scalar bytes, on random rows of many lengths and on sums that
// wrap the 16-bit lanes.
TEST(FilterSimd, VectorTwinsEqualTheScalarForms) {
    std::mt19937 gen(17);
    const int64_t masks[] = {HWY_AVX2, HWY_SSE4, HWY_SSSE3, HWY_NEON, 0x1};
    for (int64_t mask : masks) {
        xlqsimd::SetTargetsForTest(mask);
        for (int n : {0, 1, 7, 8, 15, 16, 17, 33, 100}) {
            // Two margin bytes on each side keep taps up to two positions before and after every
            // interior position inside the buffer.
            std::vector<uint8_t> src((size_t)n + 4);
            for (auto& v : src) v = (uint8_t)gen();
            std::vector<int16_t> a((size_t)n + 1), b((size_t)n + 1);
            xlqfilt::BinomialRowInterior(src.data() + 2, a.data(), n);
            xlqfilt::BinomialRowInteriorScalar(src.data() + 2, b.data(), n);
            EXPECT_EQ(a, b) << mask << " " << n;
            std::vector<int16_t> rows[5];
            const int16_t* p[5];
            for (int k = 0; k < 5; ++k) {
                rows[k].resize((size_t)n + 1);
                // The middle row takes any int16; the others take 0..4080, the range of byte row
                // sums under weights 1, 4, 6, 4, 1.
                for (auto& v : rows[k]) v = (int16_t)(k == 2 ? gen() : gen() % 4081);
                p[k] = rows[k].data();
            }
            std::vector<uint8_t> oa((size_t)n + 1), ob((size_t)n + 1);
            xlqfilt::BinomialCombineLanes(p, oa.data(), n);
            xlqfilt::BinomialCombineLanesScalar(p, ob.data(), n);
            EXPECT_EQ(oa, ob) << mask << " " << n;
        }
    }
    xlqsimd::SetTargetsForTest(0);
}

}  // namespace
