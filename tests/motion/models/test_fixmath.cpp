// Q15 fixed-point functions: tables against an arbitrary-precision generator, boundary values,
// and sweeps against the host's libm.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>

#include "motion/models/FixMath.h"

#include "fixmath_tables_ref.inc"

namespace {

// Largest excess of |got - f| over the linear-interpolation bound h^2/8 * max|f''| on the cell
// (plus two units of rounding); 0 when every sample lies within its bound.
template <class Fn, class Fn2, class Got>
double sweepExcess(int32_t lo, int32_t hi, int32_t step, double cellQ15, Fn f, Fn2 f2, Got got) {
    // cellQ15 is the table cell width in Q15 units; the bound is taken per sample so excess > 0
    // marks any sample outside it.
    double excess = 0;
    for (int32_t x = lo; x <= hi; x += step) {
        // c0 is the start of the cell holding x, in real units: x = 300 with cell 128 gives
        // floor(2.34) = 2 and c0 = 256 / 32768.
        const double c0 = std::floor(x / cellQ15) * cellQ15 / 32768.0;
        const double c1 = c0 + cellQ15 / 32768.0;
        const double h = cellQ15 / 32768.0;
        // h^2 / 8 * max|f''| over the two cell ends, scaled back to Q15, plus two units of
        // rounding.
        const double bound = 2.0 + h * h / 8.0 * std::max(std::fabs(f2(c0)), std::fabs(f2(c1))) * 32768.0;
        const double err = std::fabs(got(x) - f(x / 32768.0) * 32768.0);
        excess = std::max(excess, err - bound);
    }
    return excess;
}

template <size_t N>
void expectTable(const int32_t* got, const long long (&ref)[N], const char* name) {
    // The reference tables are long long so the comparison sees any int32 overflow in the
    // generator.
    for (size_t i = 0; i < N; ++i) ASSERT_EQ(got[i], ref[i]) << name << "[" << i << "]";
}

TEST(FixMath, TablesEqualIndependentGenerator) {
    expectTable(MfEstMode5SinTable, kRefSin, "sin");
    expectTable(FixMathTanTable, kRefTan, "tan");
    expectTable(FixMathTanhTable, kRefTanh, "tanh");
    expectTable(FixMathAsinTable, kRefAsin, "asin");
    expectTable(FixMathAsinFineTable, kRefAsinFine, "asinFine");
    expectTable(FixMathAsinEndTable, kRefAsinEnd, "asinEnd");
    expectTable(FixMathLogTable, kRefLog, "log");
    EXPECT_EQ(MfEstMode5SinTable[402], 1048576);
    EXPECT_EQ(MfEstMode5SinTable[804], 1015);
    EXPECT_EQ(FixMathLogTable[0], -1207218);
}

TEST(FixMath, SineBoundaries) {
    EXPECT_EQ(MfEstMode5_sinQ15(0), 0);
    // 51472 is pi/2 in Q15, where sine reaches exactly 1.0.
    EXPECT_EQ(MfEstMode5_sinQ15(51472), 32768);
    EXPECT_EQ(MfEstMode5_sinQ15(-51472), -32768);
    int32_t s = 7, c = 7;
    FixMath_sinCosQ15(&s, &c, 0);
    EXPECT_EQ(s, 0);
    EXPECT_EQ(c, 32768);
    FixMath_sinCosQ15(&s, &c, 51472);
    EXPECT_NEAR(s, 32768, 1);
    EXPECT_NEAR(c, 0, 1);
    // Wrapping of x * 1024 and extreme arguments stay within the unit circle.
    for (int32_t x : {INT32_MIN, INT32_MIN + 1, INT32_MAX, 2097151, 2097152, -2097153}) {
        FixMath_sinCosQ15(&s, &c, x);
        EXPECT_LE(std::abs(s), 32768);
        EXPECT_LE(std::abs(c), 32768);
    }
}

TEST(FixMath, SineSweepAgainstLibm) {
    int32_t worst = 0;
    // About ±9.2 radians in steps of 7, against libm rounded to Q15; at most two units off.
    for (int32_t x = -300000; x <= 300000; x += 7) {
        int32_t s, c;
        FixMath_sinCosQ15(&s, &c, x);
        ASSERT_LE(std::abs(s), 32768);
        const double a = x / 32768.0;
        worst = std::max(worst, std::abs(s - static_cast<int32_t>(std::lround(std::sin(a) * 32768))));
        worst = std::max(worst, std::abs(c - static_cast<int32_t>(std::lround(std::cos(a) * 32768))));
    }
    EXPECT_LE(worst, 2);
}

TEST(FixMath, TangentCases) {
    // 25736 is pi/4, where tan is 1.0.
    EXPECT_NEAR(FixMath_tanQ15(25736), 32768, 1);
    // With pi = 102944, 80000 - pi = -22944, so the period and odd symmetry give the negated
    // value.
    EXPECT_EQ(FixMath_tanQ15(80000), -FixMath_tanQ15(22944));
    EXPECT_EQ(FixMath_tanQ15(0), 0);
    EXPECT_EQ(FixMath_tanQ15(-25736), -FixMath_tanQ15(25736));
    // Beyond the table: the double path.
    EXPECT_EQ(FixMath_tanQ15(50000), static_cast<int32_t>(std::lround(std::tan(50000 / 32768.0) * 32768)));
    // The period point reduces to -pi/2 in Q15 and must terminate (tan there overflows i32 and
    // saturates with the sign of the reduced argument).
    EXPECT_EQ(FixMath_tanQ15(51472), INT32_MAX);
    EXPECT_EQ(FixMath_tanQ15(INT32_MIN), -FixMath_tanQ15(INT32_MAX));
    // tan'' = 2 tan (1 + tan^2), taken at |a| so it is non-negative.
    auto tan2 = [](double a) { const double t = std::tan(std::fabs(a)); return 2 * t * (1 + t * t); };
    EXPECT_LE(sweepExcess(0, 44917, 3, 128, [](double a) { return std::tan(a); }, tan2,
                          [](int32_t x) { return FixMath_tanQ15(x); }), 0.0);
}

TEST(FixMath, HyperbolicTangent) {
    // 4.0 in Q15 takes the double path and is rounded exactly.
    EXPECT_EQ(FixMath_tanhQ15(131072), static_cast<int32_t>(std::lround(std::tanh(4.0) * 32768)));
    // 131071 = 256 * 512 - 1 lands in cell 255 with fraction 511/512, so nearly all weight falls
    // on entry 256.
    const int32_t tablePath = (FixMathTanhTable[255] * 1 + FixMathTanhTable[256] * 511) >> 9;
    EXPECT_EQ(FixMath_tanhQ15(131071), tablePath);
    // Extreme inputs saturate to ±1.0.
    EXPECT_EQ(FixMath_tanhQ15(INT32_MAX), 32768);
    EXPECT_EQ(FixMath_tanhQ15(INT32_MIN), -32768);
    int32_t worst = 0;
    for (int32_t x = -200000; x <= 200000; x += 5) {
        const double ref = std::tanh(x / 32768.0) * 32768;
        worst = std::max(worst, static_cast<int32_t>(std::fabs(FixMath_tanhQ15(x) - ref) + 0.5));
    }
    EXPECT_LE(worst, 3);
}

TEST(FixMath, Arcsine) {
    EXPECT_EQ(FixMath_asinQ15(32768), 51472);
    // Inputs above 1.0 are clamped to ±pi/2.
    EXPECT_EQ(FixMath_asinQ15(40000), 51472);
    EXPECT_EQ(FixMath_asinQ15(-40000), -51472);
    EXPECT_EQ(FixMath_asinQ15(0), 0);
    // 32000 starts the fine table (cells of 8) and 32750 the end table.
    EXPECT_EQ(FixMath_asinQ15(32750), FixMathAsinEndTable[0]);
    EXPECT_EQ(FixMath_asinQ15(32000), FixMathAsinFineTable[0]);
    // asin'' = a / (1 - a^2)^1.5, with a held below 1 so the bound stays finite near the top.
    auto asin2 = [](double a) { a = std::min(std::fabs(a), 0.99999); return a / std::pow(1 - a * a, 1.5); };
    auto asinF = [](double a) { return std::asin(a); };
    auto asinQ = [](int32_t x) { return FixMath_asinQ15(x); };
    EXPECT_LE(sweepExcess(0, 31999, 1, 128, asinF, asin2, asinQ), 0.0);
    EXPECT_LE(sweepExcess(32000, 32749, 1, 8, asinF, asin2, asinQ), 0.0);
    // The last 19 inputs must round to the exact value.
    for (int32_t x = 32750; x <= 32768; ++x)
        EXPECT_NEAR(FixMath_asinQ15(x), std::asin(x / 32768.0) * 32768, 0.5 + 1e-9);
}

TEST(FixMath, Arctangent) {
    // pi in Q15 is 102944, returned for the negative x axis.
    EXPECT_EQ(FixMath_atan2Q15(0, -5), 102944);
    EXPECT_EQ(FixMath_atan2Q15(5, 0), 51472);
    EXPECT_EQ(FixMath_atan2Q15(-5, 0), -51472);
    EXPECT_EQ(FixMath_atan2Q15(0, 5), 0);
    EXPECT_NEAR(FixMath_atan2Q15(1, 1), 25736, 2);
    int32_t worst = 0;
    // Values from a single unit to ±2e9 exercise the halving of large arguments.
    const int32_t vals[] = {-2000000000, -700000, -40000, -32768, -20000, -3000, -17, -1, 0, 1, 9, 500,
                            12345, 32767, 32768, 65536, 99999, 2000000000};
    for (int32_t y : vals)
        for (int32_t x : vals) {
            if (x == 0 && y == 0) continue;
            const int32_t got = FixMath_atan2Q15(y, x);
            EXPECT_GE(got, -102944);
            EXPECT_LE(got, 102944);
            // Halving both arguments costs precision only when one side underflows to a few units.
            const double ref = std::atan2(static_cast<double>(y), static_cast<double>(x)) * 32768;
            // Error is recorded only where neither argument exceeds about four times the other
            // plus 30000.
            if (std::abs(static_cast<long long>(x)) < 4 * std::abs(static_cast<long long>(y)) + 30000 &&
                std::abs(static_cast<long long>(y)) < 4 * std::abs(static_cast<long long>(x)) + 30000)
                worst = std::max(worst, static_cast<int32_t>(std::fabs(got - ref) + 0.5));
        }
    EXPECT_LE(worst, 8);
}

TEST(FixMath, Logarithm) {
    EXPECT_EQ(FixMath_logQ15(32768), 0);
    // 255 and 163712 sit just outside the table range 256..163711 and use the double path.
    EXPECT_EQ(FixMath_logQ15(255), static_cast<int32_t>(std::lround(std::log(255 / 32768.0) * 32768)));
    EXPECT_EQ(FixMath_logQ15(163712), static_cast<int32_t>(std::lround(std::log(163712 / 32768.0) * 32768)));
    // Zero and negative inputs return INT32_MIN.
    EXPECT_EQ(FixMath_logQ15(0), INT32_MIN);
    EXPECT_EQ(FixMath_logQ15(-5), INT32_MIN);
    auto logQ = [](int32_t x) { return FixMath_logQ15(x); };
    // |log''| = 1 / a^2.
    EXPECT_LE(sweepExcess(256, 163711, 3, 128, [](double a) { return std::log(a); },
                          [](double a) { return 1.0 / (a * a); }, logQ), 0.0);
    // Outside the table the double path rounds the exact value.
    for (int32_t x : {1, 17, 255, 163712, 1000000, INT32_MAX})
        EXPECT_EQ(logQ(x), static_cast<int32_t>(std::lround(std::log(x / 32768.0) * 32768))) << x;
}

TEST(FixMath, IntegerSquareRoot) {
    // 0xFFFFFFFF gives 65535 because 65536^2 already exceeds 32 bits.
    struct Case { uint32_t x, r; } cases[] = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4},
                                              {65535u * 65535u, 65535}, {0xFFFFFFFFu, 65535}};
    for (const Case& c : cases) EXPECT_EQ(FixMath_isqrt(c.x), c.r) << c.x;
    // Every value below 200000 must satisfy r^2 <= x < (r + 1)^2, computed in 64 bits.
    for (uint32_t x = 0; x < 200000; ++x) {
        const uint32_t r = FixMath_isqrt(x);
        ASSERT_TRUE(static_cast<uint64_t>(r) * r <= x && static_cast<uint64_t>(r + 1) * (r + 1) > x) << x;
    }
    // Above that, a geometric descent by 7/9 from the top of the range samples each magnitude.
    for (uint64_t x = 0xFFFFFFFFull; x > 200000; x = x * 7 / 9) {
        const uint32_t r = FixMath_isqrt(static_cast<uint32_t>(x));
        ASSERT_TRUE(static_cast<uint64_t>(r) * r <= x && static_cast<uint64_t>(r + 1) * (r + 1) > x) << x;
    }
}

}  // namespace
