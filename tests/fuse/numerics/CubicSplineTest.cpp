// Natural cubic spline and least-squares piecewise-linear curve.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "fuse/numerics/CubicSpline.h"
#include "tests/CaptureGuard.h"

namespace {

// Tests a natural cubic spline and a least-squares piecewise-linear curve. The spline keeps its
// knots in a doubly linked list, added one at a time in strictly increasing x. Solve fills each
// knot's second derivative dM, which this walk from GetFirst along pNext reads back. Those values,
// and the Evaluate and Slope results, are compared with worked numbers or with a dense Eigen
// solve. The curve writes its fit into a knot array owned by the caller; its tests check the
// written knots, the start and step that Fit sets, the printed text, and Evaluate between and
// beyond the knots.
std::vector<double> SecondDerivatives(const CCubicSpline& s)
{
    std::vector<double> m;
    for (const SplineKnot* k = s.GetFirst(); k != nullptr; k = k->pNext) {
        m.push_back(k->dM);
    }
    return m;
}

// Each knot must be accepted (AddKnot returns 1), so callers pass x in strictly increasing order;
// a failed ASSERT here returns only from this helper.
void Build(CCubicSpline& s, const std::vector<std::pair<double, double>>& knots)
{
    for (const auto& k : knots) {
        ASSERT_EQ(s.AddKnot(k.first, k.second), 1);
    }
}

TEST(CubicSplineCurve, AddKnotRejectsNonIncreasingAbscissae)
{
    CCubicSpline s;
    EXPECT_EQ(s.GetKnotCount(), 0);
    EXPECT_EQ(s.AddKnot(1, 1), 1);
    // An x equal to the last knot, below it, or NaN returns 0 and is not stored, as the count of 1
    // below confirms.
    EXPECT_EQ(s.AddKnot(1, 2), 0);
    EXPECT_EQ(s.AddKnot(0.5, 2), 0);
    EXPECT_EQ(s.AddKnot(std::nan(""), 2), 0);
    EXPECT_EQ(s.GetKnotCount(), 1);
    EXPECT_EQ(s.AddKnot(2, 0), 1);
    EXPECT_EQ(s.GetKnotCount(), 2);
    // With two knots, the last knot's pPrev is the first knot, so the list is linked both ways.
    EXPECT_EQ(s.GetLast()->pPrev, s.GetFirst());
    s.Clear();
    EXPECT_EQ(s.GetKnotCount(), 0);
    EXPECT_EQ(s.GetFirst(), nullptr);
    EXPECT_EQ(s.GetLast(), nullptr);
    EXPECT_EQ(s.Solve(), 0);
}

struct SplineValue {
    bool slope;
    double x, expect;
};

struct SplineCase {
    const char* name;
    std::vector<std::pair<double, double>> knots;
    std::vector<double> m;
    std::vector<SplineValue> values;
};

TEST(CubicSplineCurve, WorkedCases)
{
    // Three unit-spaced knots give the interior row 4 M1 = 6((0-1)-(1-0)), so M1 = -3; at t = 0.5
    // on [0,1] the value is -3(0.125)/6 + 1.5(0.5) = 0.6875. On end segments the expected slope is
    // the chord slope (1, not the cubic's 1.125); beyond the ends, values stay at the end knot's y
    // and slopes keep the end chord's slope.
    const SplineCase cases[] = {
        {"three knots",
         {{0, 0}, {1, 1}, {2, 0}},
         {0, -3, 0},
         {{false, 0.5, 0.6875}, {true, 0.5, 1}, {true, 1.5, -1}, {false, -1, 0}, {false, 5, 0}, {false, 1, 1}}},
        {"four knots",
         {{0, 0}, {1, 1}, {2, 0}, {3, 1}},
         {0, -4, 4, 0},
         {{false, 1.5, 0.5}, {true, 1.5, -4.0 / 3}, {true, 0.5, 1}, {true, 2.5, 1}, {true, 9, 1}, {false, 3, 1}}},
        {"two knots",
         {{1, 2}, {3, 6}},
         {0, 0},
         {{false, 2, 4}, {false, 1.5, 3}, {true, 2, 2}, {true, 7, 2}, {false, 0, 2}, {false, 4, 6}}},
        {"one knot", {{1, 5}}, {0}, {{false, 0, 5}, {false, 9, 5}, {true, 3, 0}}},
    };
    for (const SplineCase& c : cases) {
        SCOPED_TRACE(c.name);
        CCubicSpline s;
        Build(s, c.knots);
        // Solve returns 1 only with two or more knots; a lone knot still reads dM 0, evaluates to
        // its y everywhere and has slope 0.
        EXPECT_EQ(s.Solve(), c.knots.size() >= 2 ? 1 : 0);
        const std::vector<double> m = SecondDerivatives(s);
        ASSERT_EQ(m.size(), c.m.size());
        for (size_t i = 0; i < m.size(); ++i) {
            EXPECT_NEAR(m[i], c.m[i], 1e-14) << i;
        }
        for (const SplineValue& v : c.values) {
            const double got = v.slope ? s.Slope(v.x) : s.Evaluate(v.x);
            EXPECT_NEAR(got, v.expect, 1e-14) << (v.slope ? "slope" : "value") << " at " << v.x;
        }
    }
}

// Natural-spline second derivatives from an independent dense solve of the tridiagonal system.
TEST(CubicSplineCurve, MatchesDenseSolveAndInterpolates)
{
    // Steps of 0.2 to 2 keep x strictly increasing, as AddKnot requires.
    std::mt19937 rng(97);
    std::uniform_real_distribution<double> step(0.2, 2.0), val(-5, 5);
    for (int n : {4, 5, 10, 25}) {
        SCOPED_TRACE(n);
        std::vector<double> x(n), y(n);
        x[0] = val(rng);
        for (int i = 0; i < n; ++i) {
            if (i > 0) {
                x[i] = x[i - 1] + step(rng);
            }
            y[i] = val(rng);
        }
        CCubicSpline s;
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(s.AddKnot(x[i], y[i]), 1);
        }
        ASSERT_EQ(s.Solve(), 1);

        // Rows 0 and n-1 pin M to 0 (natural ends). Each interior row is h0 M(i-1) + 2(h0+h1) M(i)
        // + h1 M(i+1) = 6 times the difference of the neighbouring chord slopes.
        Eigen::MatrixXd A = Eigen::MatrixXd::Zero(n, n);
        Eigen::VectorXd r = Eigen::VectorXd::Zero(n);
        A(0, 0) = 1;
        A(n - 1, n - 1) = 1;
        for (int i = 1; i < n - 1; ++i) {
            const double h0 = x[i] - x[i - 1], h1 = x[i + 1] - x[i];
            A(i, i - 1) = h0;
            A(i, i) = 2 * (h0 + h1);
            A(i, i + 1) = h1;
            r[i] = 6 * ((y[i + 1] - y[i]) / h1 - (y[i] - y[i - 1]) / h0);
        }
        const Eigen::VectorXd mref = A.partialPivLu().solve(r);
        const std::vector<double> m = SecondDerivatives(s);
        for (int i = 0; i < n; ++i) {
            // The tolerance scales with the size of the reference value; the Evaluate check shows
            // that the curve passes through every knot.
            EXPECT_NEAR(m[i], mref[i], 1e-11 * (1 + std::fabs(mref[i])));
            EXPECT_NEAR(s.Evaluate(x[i]), y[i], 1e-12);
        }
        // On interior segments the slope is the derivative of the curve.
        for (int seg = 1; seg <= n - 3; ++seg) {
            // Segments 0 and n-2 are skipped because their Slope is the chord slope; the midpoint
            // slope is compared with a central difference of step 1e-6.
            const double xm = 0.5 * (x[seg] + x[seg + 1]);
            const double e = 1e-6;
            const double fd = (s.Evaluate(xm + e) - s.Evaluate(xm - e)) / (2 * e);
            EXPECT_NEAR(s.Slope(xm), fd, 1e-5);
        }
    }
}

TEST(CubicSplineCurve, LinearDataStaysLinear)
{
    CCubicSpline s;
    // On y = 3x - 2 every chord slope is 3, so every right-hand side is 0 and every M must come
    // out 0.
    for (int i = 0; i < 8; ++i) {
        ASSERT_EQ(s.AddKnot(i * 1.5, 3.0 * i * 1.5 - 2.0), 1);
    }
    ASSERT_EQ(s.Solve(), 1);
    for (double m : SecondDerivatives(s)) {
        EXPECT_NEAR(m, 0.0, 1e-12);
    }
    EXPECT_NEAR(s.Evaluate(4.2), 3.0 * 4.2 - 2.0, 1e-12);
    // 4.2 lies in the interior segment [3, 4.5], where Slope is the true derivative.
    EXPECT_NEAR(s.Slope(4.2), 3.0, 1e-12);
}

TEST(CubicSplineCurve, EmptySplineIsReported)
{
    const CCubicSpline s;
    // Stdout is captured so that the "no knots" report can be checked.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(std::isnan(s.Evaluate(1.0)));
    EXPECT_TRUE(std::isnan(s.Slope(1.0)));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("no knots"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Piecewise-linear curve

std::vector<double> ParseLines(const std::string& text, bool& endsWithEmptyLine)
{
    std::vector<double> v;
    std::istringstream in(text);
    std::string line;
    endsWithEmptyLine = false;
    // Any empty line sets the flag, not only a final one, and adds no value; strtod yields 0 for a
    // line holding no number.
    while (std::getline(in, line)) {
        if (line.empty()) {
            endsWithEmptyLine = true;
            continue;
        }
        v.push_back(std::strtod(line.c_str(), nullptr));
    }
    return v;
}

TEST(PiecewiseLinearCurveFit, FitsAndPrintsKnots)
{
    // The knots start at -9 so that each must be overwritten; two segments need three knots.
    double knots[3] = {-9, -9, -9};
    CPiecewiseLinearCurve curve(knots, 2);
    const CurveSample samples[] = {{0, 0}, {0.5, 0.5}, {1, 1}, {1.5, 1.5}, {2, 2}};
    xlqtest::StdoutCapture capture1;
    ASSERT_EQ(curve.Fit(samples, 5), 1);
    const std::string out = capture1.Take();
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(knots[k], k, 1e-12);
    }
    EXPECT_EQ(curve.m_dStartX, 0.0);
    // The samples span [0, 2], so the start is 0 and the step is 2 / 2 segments = 1.
    EXPECT_EQ(curve.m_dStep, 1.0);
    bool emptyLast = false;
    // Fit prints one knot per line and then an empty line; the 1e-6 tolerance allows for the
    // printed precision.
    const std::vector<double> printed = ParseLines(out, emptyLast);
    ASSERT_EQ(printed.size(), 3u);
    EXPECT_TRUE(emptyLast);
    EXPECT_EQ(out.back(), '\n');
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(printed[k], k, 1e-6);
    }
}

TEST(PiecewiseLinearCurveFit, EvaluateAtAndBetweenKnots)
{
    double knots[4] = {1, 3, 2, 5};
    CPiecewiseLinearCurve curve(knots, 3);
    curve.m_dStartX = 10;
    curve.m_dStep = 2;
    const struct {
        double x, expect;
    } cases[] = {{5, 1}, {10, 1}, {11, 2}, {12, 3}, {14, 2}, {15, 3.5}, {16, 5}, {40, 5}};
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(curve.Evaluate(c.x), c.expect) << c.x;
    }
}

// With ten segments over [0, 1] the accumulated last boundary is 0.9999999999999999, just below
// the last sample: that sample must stay in the last segment (no column beyond the knots).
TEST(PiecewiseLinearCurveFit, LastSampleBeyondAccumulatedBoundary)
{
    std::vector<double> knots(11, -1.0);
    // 41 samples on y = 2x + 1 make the fit exact, so knot k is 2k/10 + 1.
    CPiecewiseLinearCurve curve(knots.data(), 10);
    std::vector<CurveSample> samples;
    for (int i = 0; i <= 40; ++i) {
        const double x = i / 40.0;
        samples.push_back({x, 2.0 * x + 1.0});
    }
    xlqtest::StdoutCapture capture2;
    ASSERT_EQ(curve.Fit(samples.data(), static_cast<int>(samples.size())), 1);
    capture2.Take();
    for (int k = 0; k <= 10; ++k) {
        EXPECT_NEAR(knots[k], 2.0 * k / 10.0 + 1.0, 1e-10) << k;
    }
    // 0.37 lies in segment 3, and 2(0.37) + 1 = 1.74.
    EXPECT_NEAR(curve.Evaluate(0.37), 1.74, 1e-10);
}

// A knot that no sample weighs gets no weight in the fit: it comes out finite (0, the
// minimum-norm value) instead of infinite.
TEST(PiecewiseLinearCurveFit, UnweightedKnotStaysFinite)
{
    std::vector<double> knots(5, -1.0);
    CPiecewiseLinearCurve curve(knots.data(), 4);
    // Samples only at the ends and in the first segment: knots 2 and 3 see no sample.
    const CurveSample samples[] = {{0, 1}, {0.25, 2}, {0.5, 3}, {4, 5}};
    xlqtest::StdoutCapture capture3;
    ASSERT_EQ(curve.Fit(samples, 4), 1);
    capture3.Take();
    EXPECT_EQ(knots[2], 0.0);
    EXPECT_EQ(knots[3], 0.0);
    // Knot 0 is fixed by the exact line through the samples at 0 to 0.5, and knot 4 only by the
    // sample at x = 4.
    EXPECT_NEAR(knots[0], 1.0, 1e-10);
    EXPECT_NEAR(knots[4], 5.0, 1e-10);
}

TEST(PiecewiseLinearCurveFit, RefusedFits)
{
    double knots[3] = {7, 7, 7};
    const CurveSample samples[] = {{0, 0}, {1, 1}, {2, 2}};
    const CurveSample sameX[] = {{1, 0}, {1, 1}, {1, 2}};
    // Null knots, zero segments, zero or null samples, and samples sharing one x each make Fit
    // return 0 and leave the array at 7.
    CPiecewiseLinearCurve noKnots(nullptr, 2);
    CPiecewiseLinearCurve noSegments(knots, 0);
    CPiecewiseLinearCurve curve(knots, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(noKnots.Fit(samples, 3), 0);
    EXPECT_EQ(noSegments.Fit(samples, 3), 0);
    EXPECT_EQ(curve.Fit(samples, 0), 0);
    EXPECT_EQ(curve.Fit(nullptr, 3), 0);
    EXPECT_EQ(curve.Fit(sameX, 3), 0);
    EXPECT_TRUE(std::isnan(noKnots.Evaluate(1.0)));
    testing::internal::GetCapturedStdout();
    for (double k : knots) {
        EXPECT_EQ(k, 7.0);
    }
    // With zero segments, Evaluate still returns the first knot, 7.
    EXPECT_EQ(noSegments.Evaluate(5.0), 7.0);
}

}  // namespace
