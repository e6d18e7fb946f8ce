// A piecewise-linear curve made with the default constructor: empty until its owner attaches a
// knot array and a segment count, then fitted and evaluated like any other.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "fuse/numerics/CubicSpline.h"

TEST(PiecewiseLinearCurveDefault, StartsEmptyAndFitsOnceTheOwnerAttachesKnots)
{
    CPiecewiseLinearCurve curve;
    EXPECT_EQ(curve.m_pKnots, nullptr);
    EXPECT_EQ(curve.m_dStartX, 0.0);
    EXPECT_EQ(curve.m_dStep, 0.0);
    EXPECT_EQ(curve.m_nSegments, 0);

    // Without knots: the fit is refused silently, the evaluation says so and gives NaN.
    const CurveSample samples[] = {{0, 2}, {0.5, 1.5}, {1, 1}, {1.5, 0.5}, {2, 0}, {2.5, 0.5},
                                   {3, 1},  {3.5, 1.5}, {4, 2}};
    testing::internal::CaptureStdout();
    const int refused = curve.Fit(samples, 9);
    const double none = curve.Evaluate(1.0);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(refused, 0);
    EXPECT_TRUE(std::isnan(none));
    EXPECT_EQ(printed, "CPiecewiseLinearCurve::Evaluate: no knots\n");
    EXPECT_EQ(curve.m_dStartX, 0.0);
    EXPECT_EQ(curve.m_dStep, 0.0);

    // A knot array without a segment count is still refused and left alone.
    std::vector<double> knots(5, -7.0);
    curve.m_pKnots = knots.data();
    testing::internal::CaptureStdout();
    EXPECT_EQ(curve.Fit(samples, 9), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(knots, std::vector<double>(5, -7.0));

    // With 4 segments the samples of |x - 2| on [0, 4] lie on the curve whose knots are the
    // function's values at 0, 1, 2, 3, 4: the least-squares fit reproduces them.
    curve.m_nSegments = 4;
    testing::internal::CaptureStdout();
    const int fitted = curve.Fit(samples, 9);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(fitted, 1);
    const double want[5] = {2, 1, 0, 1, 2};
    for (int k = 0; k < 5; ++k) EXPECT_NEAR(knots[k], want[k], 1e-10) << k;
    EXPECT_EQ(curve.m_dStartX, 0.0);
    EXPECT_EQ(curve.m_dStep, 1.0);
    const struct {
        double x, y;
    } at[] = {{-1, 2}, {0.25, 1.75}, {2, 0}, {2.5, 0.5}, {3.75, 1.75}, {9, 2}};
    for (const auto& c : at) EXPECT_NEAR(curve.Evaluate(c.x), c.y, 1e-10) << c.x;
}
