/*
 * Checks the ComMath double-precision functions bit for bit against the golden rows in
 * motion_math_golden.inc, then probes zeros, infinities, NaN and subnormals and compares with the
 * platform library within tolerances. Each golden row holds a function index, two argument bit
 * patterns and the expected result's bit pattern. bits and dbl turn doubles into 64-bit patterns
 * and back, and callGolden turns a row's index into a ComMath call. Comparing patterns rather than
 * values separates +0.0 from -0.0, which EXPECT_EQ on doubles treats as equal.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "motion/common/ComMath.h"

namespace {

#include "motion_math_golden.inc"

// memcpy copies the eight bytes unchanged, so the pattern includes the sign of zero and the NaN
// payload.
uint64_t bits(double x) {
    uint64_t b;
    memcpy(&b, &x, 8);
    return b;
}
double dbl(uint64_t b) {
    double x;
    memcpy(&x, &b, 8);
    return x;
}

// The row's first column picks the function: 0 to 17 as listed, and any other index runs round.
// One-argument functions ignore y.
double callGolden(int fn, double x, double y) {
    switch (fn) {
        case 0: return ComMath_exp2(x);
        case 1: return ComMath_log2(x);
        case 2: return ComMath_pow(x, y);
        case 3: return ComMath_exp(x);
        case 4: return ComMath_log(x);
        case 5: return ComMath_sqrt(x);
        case 6: return ComMath_cbrt(x);
        case 7: return ComMath_hypot(x, y);
        case 8: return ComMath_sin(x);
        case 9: return ComMath_cos(x);
        case 10: return ComMath_tan(x);
        case 11: return ComMath_asin(x);
        case 12: return ComMath_acos(x);
        case 13: return ComMath_atan(x);
        case 14: return ComMath_atan2(x, y);
        case 15: return ComMath_sinh(x);
        case 16: return ComMath_cosh(x);
        case 17: return ComMath_tanh(x);
        default: return ComMath_round(x);
    }
}

// The size check catches a table that is empty or cut short. The loop stops after ten failures to
// keep the output short.
TEST(Math, MatchesIndependentModelBitForBit) {
    size_t n = sizeof kGolden / sizeof kGolden[0];
    ASSERT_GT(n, 3000u);
    int failures = 0;
    for (size_t i = 0; i < n && failures < 10; ++i) {
        int fn = static_cast<int>(kGolden[i][0]);
        double r = callGolden(fn, dbl(kGolden[i][1]), dbl(kGolden[i][2]));
        double want = dbl(kGolden[i][3]);
        // An expected NaN accepts any NaN, since sign and payload are not compared; every other
        // result must match exactly.
        bool ok = std::isnan(want) ? std::isnan(r) : bits(r) == kGolden[i][3];
        if (!ok) {
            ++failures;
            ADD_FAILURE() << kGoldenNames[fn] << "(" << std::hexfloat << dbl(kGolden[i][1]) << ", "
                          << dbl(kGolden[i][2]) << ") = " << r << " want " << want;
        }
    }
}

TEST(Math, ExponentCoreEdges) {
    EXPECT_EQ(bits(ComMath_exp2(0.0)), bits(1.0));
    EXPECT_EQ(bits(ComMath_exp2(10.0)), bits(1024.0));
    // 2^-1074 is the smallest subnormal, pattern 1; -1074.5 still gives it and -1075 gives 0. For
    // -1030 the result is 2^-1074 * 2^44, hence 1 << 44.
    EXPECT_EQ(bits(ComMath_exp2(-1074.0)), 1u);
    EXPECT_EQ(bits(ComMath_exp2(-1074.5)), 1u);
    EXPECT_EQ(bits(ComMath_exp2(-1075.0)), 0u);
    EXPECT_EQ(ComMath_exp2(1024.0), HUGE_VAL);
    EXPECT_TRUE(std::isnan(ComMath_exp2(NAN)));
    EXPECT_EQ(bits(ComMath_exp2(-1030.0)), 1ull << 44);  // subnormal built from bits
}

TEST(Math, SqrtAndLogEdges) {
    EXPECT_EQ(ComMath_sqrt(4.0), 2.0);
    EXPECT_EQ(ComMath_sqrt(1.0), 1.0);
    EXPECT_EQ(bits(ComMath_sqrt(0.0)), 0u);
    EXPECT_EQ(ComMath_sqrt(HUGE_VAL), HUGE_VAL);
    EXPECT_TRUE(std::isnan(ComMath_sqrt(-2.0)));
    EXPECT_EQ(bits(ComMath_sqrt(2.0)), 0x3ff6a09e667f3bccull);  // one unit below the rounded root
    // Here pow(0, 0) is NaN, unlike std::pow, which returns 1.
    EXPECT_TRUE(std::isnan(ComMath_pow(0.0, 0.0)));
    EXPECT_EQ(ComMath_pow(7.25, 0.0), 1.0);
    EXPECT_EQ(ComMath_log2(-0.0), -HUGE_VAL);
    // Negative inputs give the quiet NaN with the sign bit set, checked by pattern.
    EXPECT_EQ(bits(ComMath_log2(-1.0)), 0xfff8000000000000ull);
    EXPECT_EQ(bits(ComMath_log2(-HUGE_VAL)), 0xfff8000000000000ull);
    EXPECT_EQ(ComMath_log2(std::ldexp(1.0, -1060)), -1060.0);
    EXPECT_EQ(ComMath_log2(HUGE_VAL), HUGE_VAL);
}

TEST(Math, TrigEdges) {
    EXPECT_EQ(bits(ComMath_cos(HUGE_VAL)), 0x7ff8000000000000ull);
    EXPECT_TRUE(std::isnan(ComMath_sin(NAN)));
    EXPECT_EQ(ComMath_cos(0.0), 1.0);
    const double PI = 3.141592653589793, HALF = 1.5707963267948966, QUARTER = 0.7853981633974483;
    EXPECT_EQ(ComMath_atan2(0.0, 0.0), 0.0);
    EXPECT_EQ(ComMath_atan2(0.0, -0.0), PI);
    EXPECT_EQ(ComMath_atan2(-0.0, -0.0), -PI);
    // The pattern check proves the result is -0.0 rather than +0.0.
    EXPECT_EQ(bits(ComMath_atan2(-0.0, 0.0)), bits(-0.0));
    EXPECT_EQ(ComMath_atan2(HUGE_VAL, HUGE_VAL), QUARTER);
    EXPECT_EQ(ComMath_atan2(1.0, -HUGE_VAL), PI);
    EXPECT_EQ(ComMath_atan2(2.0, -0.0), HALF);
    EXPECT_EQ(ComMath_atan(HUGE_VAL), HALF);
    EXPECT_EQ(ComMath_atan(-HUGE_VAL), -HALF);
    // Accuracy against the platform library: close, though not correctly rounded.
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-20.0, 20.0);
    // sin, cos and atan get absolute bounds. sqrt, log and hypot get bounds scaled by the result,
    // and a = |x| + 1e-3 keeps their arguments positive.
    for (int i = 0; i < 2000; ++i) {
        double x = u(rng);
        EXPECT_NEAR(ComMath_sin(x), std::sin(x), 1e-12);
        EXPECT_NEAR(ComMath_cos(x), std::cos(x), 1e-12);
        EXPECT_NEAR(ComMath_atan(x), std::atan(x), 1e-13);
        EXPECT_NEAR(ComMath_tanh(x * 0.1), std::tanh(x * 0.1), 1e-14);
        double a = std::fabs(x) + 1e-3;
        EXPECT_NEAR(ComMath_sqrt(a), std::sqrt(a), 4e-15 * std::sqrt(a));
        EXPECT_NEAR(ComMath_log(a), std::log(a), 1e-14 * (1 + std::fabs(std::log(a))));
        EXPECT_NEAR(ComMath_hypot(x, a), std::hypot(x, a), 1e-14 * std::hypot(x, a));
    }
}

TEST(Math, RoundingFunctions) {
    // Halves round away from zero, and the largest double below 0.5 gives 1.0 here, where
    // std::round gives 0.0. 2^52 + 1 rounds up to 2^52 + 2.
    EXPECT_EQ(ComMath_round(0.49999999999999994), 1.0);
    EXPECT_EQ(ComMath_round(4503599627370497.0), 4503599627370498.0);
    EXPECT_EQ(bits(ComMath_round(-0.3)), bits(-0.0));
    EXPECT_EQ(ComMath_round(2.5), 3.0);
    EXPECT_EQ(ComMath_round(-2.5), -3.0);
    EXPECT_TRUE(std::isnan(ComMath_round(NAN)));
    // ceil and floor equal the IEEE functions for any bit pattern.
    std::mt19937_64 rng(11);
    for (int i = 0; i < 200000; ++i) {
        uint64_t b = rng();
        // Keeps the sign and the low eight mantissa bits, and limits the exponent field to bits
        // set in a value from 1000 to 1079, so fractions near integers are common.
        if (i % 4 == 0) b &= 0x80000000000000FFull | (static_cast<uint64_t>(rng() % 80 + 1000) << 52);
        if (i % 7 == 0) b &= 0x800fffffffffffffull;  // subnormals and zeros
        double x = dbl(b);
        // For NaN only NaN-ness of ceil is checked, as payloads may differ.
        if (std::isnan(x)) {
            EXPECT_TRUE(std::isnan(ComMath_ceil(x)));
            continue;
        }
        ASSERT_EQ(bits(ComMath_ceil(x)), bits(std::ceil(x))) << std::hexfloat << x;
        ASSERT_EQ(bits(ComMath_floor(x)), bits(std::floor(x))) << std::hexfloat << x;
    }
}

TEST(Math, UlpAndHyperbolic) {
    EXPECT_EQ(ComMath_ulp(1.0), std::ldexp(1.0, -52));
    // ulp(0) and ulp of a subnormal give the smallest subnormal, and ulp(-inf) gives +inf.
    EXPECT_EQ(bits(ComMath_ulp(0.0)), 1u);
    EXPECT_EQ(bits(ComMath_ulp(std::ldexp(1.0, -1060))), 1u);
    EXPECT_EQ(ComMath_ulp(-HUGE_VAL), HUGE_VAL);
    EXPECT_EQ(ComMath_tanh(400.0), 1.0);  // past the overflow of 2^t
    EXPECT_EQ(ComMath_tanh(-400.0), -1.0);
    EXPECT_NEAR(ComMath_sinh(1.0), std::sinh(1.0), 1e-14);
    EXPECT_NEAR(ComMath_cosh(1.0), std::cosh(1.0), 1e-14);
    EXPECT_EQ(bits(ComMath_cbrt(-0.0)), 0u);
}

TEST(Math, IntegerSquareRoot) {
    EXPECT_EQ(ComMath_isqrt(0), 0);
    EXPECT_EQ(ComMath_isqrt(15), 3);
    EXPECT_EQ(ComMath_isqrt(16), 4);
    EXPECT_EQ(ComMath_isqrt(2147483647), 46340);
    // A negative input gives 0.
    EXPECT_EQ(ComMath_isqrt(-9), 0);
    for (int32_t n = 1; n < 200000; n += 7) {
        int32_t r = ComMath_isqrt(n);
        ASSERT_LE(static_cast<int64_t>(r) * r, n);
        ASSERT_GT(static_cast<int64_t>(r + 1) * (r + 1), n);
    }
}

}  // namespace
