/*
 * Tests the software double library bit for bit against the host's IEEE doubles. Values cross the
 * boundary as raw 64-bit patterns through B and D. Fixed cases pin the library's own rules for
 * zeros, infinities, NaN and overflow. Seeded random loops bound each operation's error against
 * hardware results: conversions and compare must match exactly, add and sub within 2^-51 relative,
 * mul, div and sqrt within looser bounds, and transcendentals within fixed absolute tolerances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "motion/common/ComSoftDouble.h"

namespace {

// memcpy copies the bit pattern without breaking strict aliasing, so the expected value is the
// exact encoding the library must produce.
uint64_t B(double x) {
    uint64_t b;
    memcpy(&b, &x, 8);
    return b;
}
double D(uint64_t b) {
    double x;
    memcpy(&x, &b, 8);
    return x;
}
// ERR is the pattern the library returns for NaN input and for overflow; where the expectations
// below set its sign bit, it follows the sign of the NaN or of the overflowing operand.
const uint64_t INF = 0x7ff0000000000000ull, NINF = 0xfff0000000000000ull, ERR = 0x7ff0000000000001ull;

TEST(SoftDouble, Conversions) {
    EXPECT_EQ(ComSoftDouble_fromInt32(0), 0u);
    // INT32_MIN is written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
    EXPECT_EQ(ComSoftDouble_fromInt32(-2147483647 - 1), 0xc1e0000000000000ull);
    EXPECT_EQ(ComSoftDouble_fromQ15(32768), 0x3ff0000000000000ull);
    // Q15 scales by 2^15: 1.5 * 32768 = 49152, and fromQ15(32768) is 1.0.
    EXPECT_EQ(ComSoftDouble_toQ15(B(1.5)), 49152);
    EXPECT_EQ(ComSoftDouble_toQ15(B(-0.5)), -16384);
    EXPECT_EQ(ComSoftDouble_toInt32(B(-2.9)), -2);
    // 2^53 + 1 needs 54 bits, so the low bit is dropped and the result is 2^53; likewise 2^64 - 1
    // becomes 2^64 - 2048 instead of rounding up to 2^64.
    EXPECT_EQ(ComSoftDouble_fromInt64((1ll << 53) + 1), B(9007199254740992.0));
    EXPECT_EQ(ComSoftDouble_fromUInt64(0xFFFFFFFFFFFFFFFFull), B(18446744073709549568.0));  // truncated
    // toUInt32 of a negative value returns the truncated magnitude, 7 for -7.9, not a wrapped
    // value.
    EXPECT_EQ(ComSoftDouble_toUInt32(B(-7.9)), 7u);
    EXPECT_EQ(ComSoftDouble_toInt64(B(-1e15 - 0.5)), -1000000000000000ll);
    EXPECT_EQ(ComSoftDouble_toUInt64(B(1e19)), 10000000000000000000ull);
    std::mt19937 rng(1);
    for (int i = 0; i < 100000; ++i) {
        int32_t v = static_cast<int32_t>(rng());
        ASSERT_EQ(ComSoftDouble_fromInt32(v), B(static_cast<double>(v)));
        ASSERT_EQ(ComSoftDouble_toInt32(ComSoftDouble_fromInt32(v)), v);
        ASSERT_EQ(ComSoftDouble_fromQ15(v), B(std::ldexp(static_cast<double>(v), -15)));
        ASSERT_EQ(ComSoftDouble_toQ15(ComSoftDouble_fromQ15(v)), v);
        ASSERT_EQ(ComSoftDouble_fromUInt32(static_cast<uint32_t>(v)), B(static_cast<double>(static_cast<uint32_t>(v))));
        // Scaling a 32-bit integer down by 0..19 binary places gives fractions whose truncation
        // toward zero must match the C++ cast.
        double x = std::ldexp(static_cast<double>(v), -static_cast<int>(rng() % 20));
        ASSERT_EQ(ComSoftDouble_toInt32(B(x)), static_cast<int32_t>(x));  // truncation toward zero
    }
}

TEST(SoftDouble, AddAndSubRules) {
    // 2^-60 lies below the 53-bit mantissa of 1.0, so it is shifted out and the sum stays exactly
    // 1.0.
    EXPECT_EQ(ComSoftDouble_add(B(1.0), B(std::ldexp(1.0, -60))), B(1.0));
    EXPECT_EQ(ComSoftDouble_add(B(1.5), B(1.5)), B(3.0));
    EXPECT_EQ(ComSoftDouble_add(B(2.75), B(-2.75)), 0u);
    EXPECT_EQ(ComSoftDouble_sub(0, B(3.0)), B(-3.0));
    // 0 - 0 gives negative zero while 2.75 + -2.75 gives positive zero; INF - INF yields INF
    // rather than ERR.
    EXPECT_EQ(ComSoftDouble_sub(0, 0), 0x8000000000000000ull);
    EXPECT_EQ(ComSoftDouble_sub(INF, INF), INF);
    EXPECT_EQ(ComSoftDouble_add(B(-1.0), NINF), NINF);
    EXPECT_EQ(ComSoftDouble_add(B(NAN), B(1.0)), ERR);
    EXPECT_EQ(ComSoftDouble_sub(B(-1.0), B(-NAN)), ERR | 0x8000000000000000ull);
    EXPECT_EQ(ComSoftDouble_add(B(1.7e308), B(1.7e308)), ERR);
    // Against hardware: adds of exactly aligned values are exact; otherwise truncation (never above).
    std::mt19937_64 rng(5);
    for (int i = 0; i < 100000; ++i) {
        // Operands are 32-bit integers scaled by 2^-20..2^19, so their magnitudes can differ by
        // more than the mantissa width and the truncating alignment path is exercised.
        double a = std::ldexp(static_cast<double>(static_cast<int32_t>(rng())), static_cast<int>(rng() % 40) - 20);
        double b = std::ldexp(static_cast<double>(static_cast<int32_t>(rng())), static_cast<int>(rng() % 40) - 20);
        double s = D(ComSoftDouble_add(B(a), B(b)));
        double d = D(ComSoftDouble_sub(B(a), B(b)));
        long double es = static_cast<long double>(a) + b, ed = static_cast<long double>(a) - b;
        ASSERT_LE(std::fabs(static_cast<long double>(s) - es), std::fabs(es) * 0x1p-51L) << a << " " << b;
        ASSERT_LE(std::fabs(static_cast<long double>(d) - ed), std::fabs(ed) * 0x1p-51L) << a << " " << b;
    }
}

TEST(SoftDouble, MulDivRules) {
    // A zero factor gives positive zero even against -2.0, but INF times zero stays INF; division
    // by zero gives an infinity carrying the dividend's sign, including 0/0.
    EXPECT_EQ(ComSoftDouble_mul(INF, 0), INF);
    EXPECT_EQ(ComSoftDouble_mul(B(-2.0), 0), 0u);
    EXPECT_EQ(ComSoftDouble_div(B(1.0), 0), INF);
    EXPECT_EQ(ComSoftDouble_div(0, 0), INF);
    EXPECT_EQ(ComSoftDouble_div(B(1.0), INF), INF);
    EXPECT_EQ(ComSoftDouble_div(B(-1.0), 0), NINF);
    EXPECT_EQ(ComSoftDouble_mul(B(-NAN), B(2.0)), ERR | 0x8000000000000000ull);
    // The product keeps fewer mantissa bits than a double, so the 2^-40 part of the factor is lost
    // and the result is exactly 1.0.
    EXPECT_EQ(ComSoftDouble_mul(B(1.0 + std::ldexp(1.0, -40)), B(1.0)), B(1.0));
    EXPECT_EQ(ComSoftDouble_mul(B(3.0), B(0.5)), B(1.5));
    EXPECT_EQ(ComSoftDouble_div(B(6.0), B(3.0)), B(2.0));
    EXPECT_NEAR(D(ComSoftDouble_div(B(1.0), B(3.0))), 1.0 / 3.0, 1e-9);
    EXPECT_NE(ComSoftDouble_div(B(1.0), B(3.0)), B(1.0 / 3.0));  // about 32 significant bits only
    std::mt19937_64 rng(9);
    std::uniform_real_distribution<double> u(-1e6, 1e6);
    for (int i = 0; i < 100000; ++i) {
        double a = u(rng), b = u(rng);
        double m = D(ComSoftDouble_mul(B(a), B(b)));
        double q = D(ComSoftDouble_div(B(a), B(b)));
        // The tolerance is 2^-30 relative for random operands in +-1e6, in line with the roughly
        // 32 significant bits of mul and div.
        ASSERT_LE(std::fabs(m - a * b), std::fabs(a * b) * std::ldexp(1.0, -30));
        ASSERT_LE(std::fabs(q - a / b), std::fabs(a / b) * std::ldexp(1.0, -30));
    }
}

TEST(SoftDouble, CompareOrdersLikeHardware) {
    // compare returns 1 only when the first argument is strictly less, and 0 for greater or equal;
    // negative zero counts as less than positive zero.
    EXPECT_EQ(ComSoftDouble_compare(B(1.0), B(2.0)), 1);
    EXPECT_EQ(ComSoftDouble_compare(B(2.0), B(1.0)), 0);
    EXPECT_EQ(ComSoftDouble_compare(B(1.0), B(1.0)), 0);
    EXPECT_EQ(ComSoftDouble_compare(B(-0.0), B(0.0)), 1);
    EXPECT_EQ(ComSoftDouble_compare(B(-2.0), B(-1.0)), 1);
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(-1e3, 1e3);
    for (int i = 0; i < 50000; ++i) {
        // Every fifth pair is equal, so the 0 answer for equality is checked alongside ordering.
        double a = u(rng), b = (i % 5 == 0) ? a : u(rng);
        ASSERT_EQ(ComSoftDouble_compare(B(a), B(b)), a < b ? 1 : 0);
    }
}

TEST(SoftDouble, LdexpAndSqrt) {
    EXPECT_EQ(ComSoftDouble_ldexp(B(1.5), 3), B(12.0));
    // Underflow goes to positive zero, overflow to ERR with the operand's sign.
    EXPECT_EQ(ComSoftDouble_ldexp(B(1.5), -2000), 0u);
    EXPECT_EQ(ComSoftDouble_ldexp(B(-1.5), 2000), ERR | 0x8000000000000000ull);
    // sqrt of negative zero is negative infinity, while sqrt of positive zero is zero.
    EXPECT_EQ(ComSoftDouble_sqrt(B(-0.0)), NINF);
    EXPECT_EQ(ComSoftDouble_sqrt(0), 0u);
    EXPECT_EQ(ComSoftDouble_sqrt(B(4.0)), B(2.0));
    for (int v = 1; v < 3000; ++v) {
        double r = D(ComSoftDouble_sqrt(ComSoftDouble_fromInt32(v * v)));
        ASSERT_NEAR(r, v, v * 1e-9) << v;
        double s = D(ComSoftDouble_sqrt(ComSoftDouble_fromInt32(v)));
        ASSERT_NEAR(s, std::sqrt(static_cast<double>(v)), std::sqrt(v) * 1e-9);
    }
}

TEST(SoftDouble, TranscendentalsWithoutCaller) {
    // The series stops at x^7/7!, so the fraction part is accurate to about 3e-5.
    EXPECT_NEAR(D(ComSoftDouble_exp(B(1.0))), std::exp(1.0), 1e-4);
    EXPECT_NEAR(D(ComSoftDouble_exp(B(-2.5))), std::exp(-2.5), 1e-4);
    // exp of a large argument overflows to ERR and of a large negative one underflows to 0; log
    // rejects zero, negatives and infinity with ERR.
    EXPECT_EQ(ComSoftDouble_exp(B(800.0)), ERR);
    EXPECT_EQ(ComSoftDouble_exp(B(-800.0)), 0u);
    EXPECT_NEAR(D(ComSoftDouble_log(B(10.0))), std::log(10.0), 1e-4);
    EXPECT_NEAR(D(ComSoftDouble_log(B(0.2))), std::log(0.2), 1e-4);
    EXPECT_EQ(ComSoftDouble_log(0), ERR);
    EXPECT_EQ(ComSoftDouble_log(B(-3.0)), ERR);
    EXPECT_EQ(ComSoftDouble_log(INF), ERR);
    EXPECT_EQ(ComSoftDouble_pow(0, B(2.0)), 0u);
    EXPECT_NEAR(D(ComSoftDouble_pow(B(2.0), B(10.0))), 1024.0, 0.1);
    // Arguments up to 100 are included, so sin and cos must reduce the angle before their series
    // and still stay within 1e-6.
    for (double x : {0.0, 0.3, 1.0, 2.0, 3.0, 4.5, 6.0, -1.2, 10.0, 100.0}) {
        EXPECT_NEAR(D(ComSoftDouble_cos(B(x))), std::cos(x), 1e-6) << x;
        EXPECT_NEAR(D(ComSoftDouble_sin(B(x))), std::sin(x), 1e-6) << x;
    }
}

}  // namespace
