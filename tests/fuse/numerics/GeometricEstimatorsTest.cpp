// Homography, fundamental-matrix and row-alignment estimators; rotation helpers.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/SVD>
#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "NumericsTestUtil.h"
#include "fuse/numerics/GeometricEstimators.h"

namespace {

// Maps (x, y) through a 3x3 homography given row-major.
cv::Point2d Map(const double* h, double x, double y)
{
    // The third row gives the projective scale w; dividing both coordinates by it turns the
    // homogeneous image back into a pixel point. With the matrices from RandomHomography, w stays
    // within about 0.965 to 1.035 over the frame, so it never comes near zero there.
    const double w = h[6] * x + h[7] * y + h[8];
    return {(h[0] * x + h[1] * y + h[2]) / w, (h[3] * x + h[4] * y + h[5]) / w};
}

// Largest distance between the images of a grid of points over [-1000, 1000] x [-750, 750]
// (centred frame coordinates, as alignment uses them) under two homographies.
double GridReprojectionGap(const double* a, const double* b)
{
    double worst = 0.0;
    for (int gy = 0; gy <= 10; ++gy) {
        for (int gx = 0; gx <= 10; ++gx) {
            // This forms an 11 x 11 grid of 121 points, in steps of 200 in x and 150 in y. For
            // example, gx = 0 gives x = -1000 and gx = 10 gives x = 1000, so the corners of the
            // frame are included, and that is where perspective differences grow largest.
            const double x = -1000.0 + 200.0 * gx, y = -750.0 + 150.0 * gy;
            const cv::Point2d pa = Map(a, x, y), pb = Map(b, x, y);
            worst = std::max(worst, std::hypot(pa.x - pb.x, pa.y - pb.y));
        }
    }
    // The result is the worst single-point gap in pixels, not an average. One badly mapped corner
    // is therefore enough to fail a comparison.
    return worst;
}

std::vector<double> ToRowMajor(const cv::Mat& m)
{
    cv::Mat d;
    // Converting to CV_64F makes the double iterators read the elements correctly, whatever depth
    // the OpenCV result has. Reading a 3x3 matrix in iterator order yields h[0..8] row by row, the
    // layout Map expects.
    m.convertTo(d, CV_64F);
    return std::vector<double>(d.begin<double>(), d.end<double>());
}

// A mild perspective homography of the kind frame alignment meets.
void RandomHomography(std::mt19937& rng, double* h)
{
    // The ranges keep the matrix close to the identity: shear and rotation within ±0.03, shifts
    // within ±40 px, and perspective terms within ±2e-5. At x = 1000 and y = 750, the perspective
    // terms change w by at most 0.02 + 0.015.
    std::uniform_real_distribution<double> small(-0.03, 0.03), shift(-40.0, 40.0), persp(-2e-5, 2e-5);
    h[0] = 1.0 + small(rng); h[1] = small(rng); h[2] = shift(rng);
    h[3] = small(rng); h[4] = 1.0 + small(rng); h[5] = shift(rng);
    // h[8] is fixed at 1, the same scale the estimators give their output by dividing by H[2][2].
    // The generating matrix can therefore be compared element by element as well as by
    // reprojection.
    h[6] = persp(rng); h[7] = persp(rng); h[8] = 1.0;
}

// q holds uniform source points over the centred frame, and p holds their images under h. The pair
// order (p, q) matches EstimateHomographyDLT, whose result maps q onto p.
void MakePairs(std::mt19937& rng, const double* h, int n, double noise, std::vector<Point2F>& p,
               std::vector<Point2F>& q)
{
    std::uniform_real_distribution<double> ux(-1000.0, 1000.0), uy(-750.0, 750.0);
    // A normal distribution needs a positive standard deviation, so a zero noise level builds it
    // with 1.0. It is then never sampled, which means noise-free calls draw fewer numbers from
    // rng.
    std::normal_distribution<double> nd(0.0, noise > 0 ? noise : 1.0);
    p.resize(n);
    q.resize(n);
    for (int i = 0; i < n; ++i) {
        const double x = ux(rng), y = uy(rng);
        const cv::Point2d m = Map(h, x, y);
        q[i] = {static_cast<float>(x), static_cast<float>(y)};
        // Noise is drawn separately for x and y, and only when the noise level is positive. The
        // noisy images are rounded to float like the inputs the estimator receives.
        p[i] = {static_cast<float>(m.x + (noise > 0 ? nd(rng) : 0.0)), static_cast<float>(m.y + (noise > 0 ? nd(rng) : 0.0))};
    }
}

// This copies points into OpenCV's point type, so the same pairs can be passed to the OpenCV
// reference functions.
std::vector<cv::Point2f> ToCv(const std::vector<Point2F>& v)
{
    std::vector<cv::Point2f> out;
    for (const Point2F& a : v) {
        out.emplace_back(a.x, a.y);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Homography

// Four pairs give an exact solve. The estimate works in single precision, so each input point
// is matched to within float rounding of its coordinates; over the frame the two solutions then
// agree to a small fraction of a pixel for spread samples (one point per quadrant).
TEST(HomographyDLTEstimate, FourPointsMatchGetPerspectiveTransform)
{
    std::mt19937 rng(41);
    // In odd trials each point sits in its own quadrant, between 20% and 95% of the half extents.
    // The four corners always form a well-spread convex quad.
    std::uniform_real_distribution<double> jitter(0.2, 0.95);
    for (int trial = 0; trial < 40; ++trial) {
        double h0[9];
        RandomHomography(rng, h0);
        std::vector<Point2F> p, q;
        if (trial % 2 == 0) {
            MakePairs(rng, h0, 4, 0.0, p, q);  // anywhere in the frame, possibly thin quads
        } else {
            // The sign pairs run (-,-), (+,-), (+,+), (-,+), going round the quadrants in order,
            // so consecutive points are neighbours on the quad.
            const double sx[4] = {-1, 1, 1, -1}, sy[4] = {-1, -1, 1, 1};
            for (int i = 0; i < 4; ++i) {
                const double x = sx[i] * 1000.0 * jitter(rng), y = sy[i] * 750.0 * jitter(rng);
                const cv::Point2d m = Map(h0, x, y);
                q.push_back({static_cast<float>(x), static_cast<float>(y)});
                p.push_back({static_cast<float>(m.x), static_cast<float>(m.y)});
            }
        }
        CMatrix H(3, 3);
        ASSERT_TRUE(EstimateHomographyDLT(p.data(), q.data(), 4, H, false));
        // An exact comparison holds because the estimator divides the whole matrix by H[2][2],
        // which makes that element exactly 1.0.
        EXPECT_EQ(H[2][2], 1.0);
        for (int i = 0; i < 4; ++i) {
            const cv::Point2d m = Map(H.GetData(), q[i].x, q[i].y);
            // Each q point must land on its p partner to within 2e-4 px. That is about float
            // rounding at coordinates near 1000, consistent with a four-point fit being an exact
            // solve.
            EXPECT_LE(std::hypot(m.x - p[i].x, m.y - p[i].y), 2e-4) << "trial " << trial << " point " << i;
        }
        // Only the spread quads of odd trials are compared with OpenCV. The random quads of even
        // trials may be thin, and there two exact solutions can differ widely away from the four
        // samples.
        if (trial % 2 == 1) {
            // getPerspectiveTransform takes source then destination. Passing q then p asks for the
            // same direction, q to p, as the estimator.
            const std::vector<double> ref = ToRowMajor(cv::getPerspectiveTransform(ToCv(q), ToCv(p)));
            EXPECT_LE(GridReprojectionGap(H.GetData(), ref.data()), 1e-3) << "trial " << trial;
        }
    }
}

TEST(HomographyDLTEstimate, ManyPointsMatchFindHomography)
{
    std::mt19937 rng(43);
    for (double noise : {0.0, 0.5}) {
        for (int n : {5, 12, 60, 400}) {
            SCOPED_TRACE(testing::Message() << "noise " << noise << " n " << n);
            double h0[9];
            RandomHomography(rng, h0);
            std::vector<Point2F> p, q;
            MakePairs(rng, h0, n, noise, p, q);
            CMatrix H(3, 3);
            ASSERT_TRUE(EstimateHomographyDLT(p.data(), q.data(), n, H, false));
            // Method 0 makes findHomography fit all points by least squares, with no robust
            // rejection. It is therefore the same kind of fit as the DLT estimate.
            const std::vector<double> ref = ToRowMajor(cv::findHomography(ToCv(q), ToCv(p), 0));
            if (noise == 0.0) {
                EXPECT_LE(GridReprojectionGap(H.GetData(), ref.data()), 1e-3);
                // Without noise, both estimates must also reproduce the generating matrix over the
                // whole grid, not just agree with each other.
                EXPECT_LE(GridReprojectionGap(H.GetData(), h0), 1e-3);
            } else {
                // Both are least-squares fits of the same noisy data: their residuals agree.
                double ours = 0.0, theirs = 0.0;
                for (int i = 0; i < n; ++i) {
                    const cv::Point2d a = Map(H.GetData(), q[i].x, q[i].y);
                    const cv::Point2d b = Map(ref.data(), q[i].x, q[i].y);
                    ours += std::pow(a.x - p[i].x, 2) + std::pow(a.y - p[i].y, 2);
                    theirs += std::pow(b.x - p[i].x, 2) + std::pow(b.y - p[i].y, 2);
                }
                // This compares the RMS residuals over the n pairs. Ours may exceed OpenCV's by at
                // most 5% plus 1e-3 px, which leaves room for the two solvers reaching slightly
                // different least-squares optima.
                EXPECT_LE(std::sqrt(ours / n), 1.05 * std::sqrt(theirs / n) + 1e-3);
                // With only 5 or 12 noisy pairs, the fit can stray from h0 at the frame corners,
                // so closeness to the true matrix is checked only from 60 pairs up.
                if (n >= 60) {
                    EXPECT_LE(GridReprojectionGap(H.GetData(), h0), 1.0);
                }
            }
        }
    }
}

TEST(HomographyDLTEstimate, PureTranslation)
{
    const std::vector<Point2F> q = {{0, 0}, {100, 0}, {100, 80}, {10, 90}};
    std::vector<Point2F> p;
    for (const Point2F& a : q) {
        p.push_back({a.x + 5.0f, a.y - 3.0f});
    }
    CMatrix H(3, 3);
    ASSERT_TRUE(EstimateHomographyDLT(p.data(), q.data(), 4, H, false));
    // The offset of (+5, -3) gives the identity with that translation in the last column.
    const double expect[9] = {1, 0, 5, 0, 1, -3, 0, 0, 1};
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(H.GetData()[i], expect[i], 1e-5) << i;
    }
    CMatrix T(3, 3);
    ASSERT_TRUE(EstimateHomographyDLT(p.data(), q.data(), 4, T, true));
    // The translation-only form adds floor(n / 2) / n to the mean offset. Here 4 / 2 / 4 = 0.5, so
    // 5 becomes 5.5 and -3 becomes -2.5, and these values are matched exactly.
    const CMatrix expectT = MakeMatrix(3, 3, {1, 0, 5.5, 0, 1, -2.5, 0, 0, 1});
    EXPECT_TRUE(T == expectT);
}

// The translation-only form returns the mean offset plus floor(n / 2) / n.
TEST(HomographyDLTEstimate, TranslationOnlyBias)
{
    struct {
        int n;
        float dx, dy;
    } cases[] = {{4, 5, -3}, {5, 5, -3}, {6, 0, 0}, {7, -2, 11}, {9, 1, 1}, {4, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        std::vector<Point2F> p, q;
        for (int i = 0; i < c.n; ++i) {
            // The q points (3i, i^2) spread unevenly, so a correct result can only come from the
            // mean offset, not from any symmetry of the points.
            q.push_back({static_cast<float>(3 * i), static_cast<float>(i * i)});
            p.push_back({q.back().x + c.dx, q.back().y + c.dy});
        }
        CMatrix H(3, 3);
        ASSERT_TRUE(EstimateHomographyDLT(p.data(), q.data(), c.n, H, true));
        // The integer division happens first. For n = 5, 5 / 2 = 2 and 2 / 5 = 0.4, so the
        // expected x is dx + 0.4.
        const double bias = static_cast<double>(c.n / 2) / c.n;
        EXPECT_NEAR(H[0][2], c.dx + bias, 1e-6);
        EXPECT_NEAR(H[1][2], c.dy + bias, 1e-6);
        // The linear part stays exactly the identity, and only H[0][2] and H[1][2] carry the
        // estimate.
        EXPECT_EQ(H[0][0], 1.0);
        EXPECT_EQ(H[2][2], 1.0);
        EXPECT_EQ(H[0][1], 0.0);
    }
}

TEST(HomographyDLTEstimate, FailuresLeaveOutputUntouched)
{
    const std::vector<Point2F> q = {{0, 0}, {100, 0}, {100, 80}, {10, 90}};
    // Four equal points have zero mean distance from their centroid, so the set cannot be
    // normalised.
    const std::vector<Point2F> same = {{7, 7}, {7, 7}, {7, 7}, {7, 7}};
    std::vector<Point2F> withNaN = q;
    withNaN[2].x = std::nanf("");
    // The marker's distinct values make any partial write to the output visible when H is compared
    // with it afterwards.
    const CMatrix marker = MakeMatrix(3, 3, {9, 8, 7, 6, 5, 4, 3, 2, 1});
    struct Case {
        const char* name;
        const Point2F* p;
        const Point2F* q;
        int n;
        bool translation;
    } cases[] = {
        {"three pairs", q.data(), q.data(), 3, false},
        {"three pairs, translation", q.data(), q.data(), 3, true},
        {"coincident first set", same.data(), q.data(), 4, false},
        {"coincident second set", q.data(), same.data(), 4, false},
        {"NaN coordinate", withNaN.data(), q.data(), 4, false},
        {"NaN coordinate, translation", withNaN.data(), q.data(), 4, true},
        {"null points", nullptr, q.data(), 4, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMatrix H(marker);
        // Every case must fail, and the following check requires the output to keep all nine
        // marker values.
        EXPECT_FALSE(EstimateHomographyDLT(c.p, c.q, c.n, H, c.translation));
        EXPECT_TRUE(H == marker);
    }
}

// The normalised direct linear transform written out step by step, apart from the estimator:
// single-precision sums, centroids and mean distances; normalising transforms in double; each
// normalised coordinate formed in double from the float point and centroid and rounded once to
// single precision; products of the system rows in single precision; the first smallest singular
// value; H = (Tp^-1 * Hn) * Tq with plain row-by-column sums; division by H[2][2].
bool StepwiseHomography(const std::vector<Point2F>& p, const std::vector<Point2F>& q, double out[9])
{
    const int n = static_cast<int>(p.size());
    // The sums accumulate in float, in index order, because summation order and precision decide
    // the last bits of the centroid the bit-exact test compares.
    float sxp = 0, syp = 0, sxq = 0, syq = 0;
    for (int i = 0; i < n; ++i) {
        sxp += p[i].x; syp += p[i].y; sxq += q[i].x; syq += q[i].y;
    }
    const float nf = static_cast<float>(n);
    const float mxp = sxp / nf, myp = syp / nf, mxq = sxq / nf, myq = syq / nf;
    float dp = 0, dq = 0;
    for (int i = 0; i < n; ++i) {
        const float ax = p[i].x - mxp, ay = p[i].y - myp, bx = q[i].x - mxq, by = q[i].y - myq;
        dp += std::sqrt(ax * ax + ay * ay);
        dq += std::sqrt(bx * bx + by * by);
    }
    dp /= nf;
    dq /= nf;
    // Coincident points in either set would make the scale r / d divide by zero. The estimator is
    // expected to fail in this case too, so the stepwise form reports failure.
    if (dp == 0.0f || dq == 0.0f) {
        return false;
    }
    // This is the square root of 2. Scaling by r / d gives each set a mean distance of √2 from its
    // centroid.
    const double r = 1.4142135623730951;
    CMatrix Tp(3, 3), Tq(3, 3);
    Tp[0][0] = Tp[1][1] = r / dp;
    // The offset is formed as (-mean * r) / d, not -mean * (r / d), following the same order the
    // coordinates use below. The two orders can round apart.
    Tp[0][2] = (-static_cast<double>(mxp) * r) / dp;
    Tp[1][2] = (-static_cast<double>(myp) * r) / dp;
    Tp[2][2] = 1.0;
    // Tp is inverted in place, because the final matrix needs Tp^-1 to undo the p normalisation
    // after solving in normalised coordinates.
    Tp.Invert();
    Tq[0][0] = Tq[1][1] = r / dq;
    Tq[0][2] = (-static_cast<double>(mxq) * r) / dq;
    Tq[1][2] = (-static_cast<double>(myq) * r) / dq;
    Tq[2][2] = 1.0;
    CMatrix A(2 * n, 9);
    for (int i = 0; i < n; ++i) {
        // The difference and scaling are done in double and rounded to float once. The test's note
        // shows that rounding (x - mean) first changes the last bit for one point.
        const float up = static_cast<float>(((double(p[i].x) - double(mxp)) * r) / double(dp));
        const float vp = static_cast<float>(((double(p[i].y) - double(myp)) * r) / double(dp));
        const float uq = static_cast<float>(((double(q[i].x) - double(mxq)) * r) / double(dq));
        const float vq = static_cast<float>(((double(q[i].y) - double(myq)) * r) / double(dq));
        // Each pair gives two rows of A h = 0, from the cross product of (up, vp, 1) with Hn (uq,
        // vq, 1). The products are taken in float, and each row is stored into A as a float value.
        const float row0[9] = {0, 0, 0, -uq, -vq, -1, vp * uq, vp * vq, vp};
        const float row1[9] = {uq, vq, 1, 0, 0, 0, -up * uq, -up * vq, -up};
        for (int j = 0; j < 9; ++j) {
            A[2 * i][j] = row0[j];
            A[2 * i + 1][j] = row1[j];
        }
    }
    CVector w;
    CMatrix V;
    A.SingularVlueDecomposition(A, w, V);
    // This searches for the smallest singular value. The strict < keeps the first index on ties,
    // so equal values pick the earliest column of V.
    int k = 0;
    float m = static_cast<float>(w[0]);
    for (int j = 1; j < w.GetCount(); ++j) {
        if (w[j] < m) {
            k = j;
            m = static_cast<float>(w[j]);
        }
    }
    double hn[3][3], t[3][3], h[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Column k of V is the null vector of A. Its nine entries fill the normalised
            // homography row by row.
            hn[i][j] = V[3 * i + j][k];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Tp already holds its inverse, so this is Tp^-1 * Hn, summed term by term in a fixed
            // order.
            t[i][j] = Tp[i][0] * hn[0][j] + Tp[i][1] * hn[1][j] + Tp[i][2] * hn[2][j];
        }
    }
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // Multiplying by Tq on the right lets the result take raw q coordinates, undoing the
            // normalisation of q.
            h[i][j] = t[i][0] * Tq[0][j] + t[i][1] * Tq[1][j] + t[i][2] * Tq[2][j];
        }
    }
    const double h22 = h[2][2];
    for (int i = 0; i < 9; ++i) {
        // The result is scaled so that H[2][2] = 1. It is left unscaled only when that element is
        // exactly zero.
        out[i] = h22 != 0.0 ? h[i / 3][i % 3] / h22 : h[i / 3][i % 3];
    }
    return true;
}

// Bit-exact agreement with the stepwise form. The OpenCV comparisons above allow for rounding and
// cannot see where a normalised coordinate is rounded; these sets can. In the first, the centroid
// x of p is 976.2000122f and the mean distance 1236.4846f: point 0 normalises to
// 1.251019835472107f when (x - mean) is formed in double, but to 1.2510199546813965f when the
// difference is rounded to single precision first.
TEST(HomographyDLTEstimate, BitExactAgainstStepwiseReference)
{
    // This is an affine float map with a small shear and shift, used to give each set of sample
    // points a mapped partner set.
    const auto mapped = [](const std::vector<Point2F>& from) {
        std::vector<Point2F> to;
        for (const Point2F& a : from) {
            to.push_back({1.01f * a.x - 0.02f * a.y + 3.25f, 0.015f * a.x + 0.99f * a.y - 7.5f});
        }
        return to;
    };
    const std::vector<Point2F> spread = {{2070, 966}, {147, 1268}, {29, 315}, {442, 2456}, {2193, 128}};
    const std::vector<Point2F> spreadQ = mapped(spread);
    // Here the order of scaling and division shows: point 2's y normalises to -1.21760213f as
    // ((y - mean) * r) / d, but to -1.21760201f as (y - mean) * (r / d).
    const std::vector<Point2F> scaled = {{2005, 168}, {1170, 1760}, {2524, 339}, {1040, 1861}, {710, 1832}};
    std::mt19937 rng(47);
    double h0[9];
    RandomHomography(rng, h0);
    std::vector<Point2F> sampleP, sampleQ, noisyP, noisyQ;
    MakePairs(rng, h0, 4, 0.0, sampleP, sampleQ);
    // These are a four-point exact case and thirty pairs with 0.5 px noise, both from one random
    // homography. The over-determined path is covered too, not only minimal sets.
    MakePairs(rng, h0, 30, 0.5, noisyP, noisyQ);
    struct Case {
        const char* name;
        std::vector<Point2F> p, q;
    } cases[] = {
        {"five spread points", spread, spreadQ},
        {"five spread points, swapped", spreadQ, spread},
        {"five points where scaling and division round apart", scaled, mapped(scaled)},
        {"four-point sample", sampleP, sampleQ},
        {"thirty noisy pairs", noisyP, noisyQ},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        double expect[9];
        ASSERT_TRUE(StepwiseHomography(c.p, c.q, expect));
        CMatrix H(3, 3);
        ASSERT_TRUE(EstimateHomographyDLT(c.p.data(), c.q.data(), static_cast<int>(c.p.size()), H, false));
        for (int i = 0; i < 9; ++i) {
            // The elements must be equal bit for bit. Any difference in operation order or
            // precision between the estimator and the stepwise form fails here.
            EXPECT_EQ(H.GetData()[i], expect[i]) << "element " << i;
        }
    }
}

TEST(HomographyDLTEstimate, EmptyOutputIsShaped)
{
    const std::vector<Point2F> q = {{0, 0}, {100, 0}, {100, 80}, {10, 90}};
    // A default-constructed output must come back as 3x3. Identical point sets give the identity
    // to within 1e-5.
    CMatrix H;
    ASSERT_TRUE(EstimateHomographyDLT(q.data(), q.data(), 4, H, false));
    ASSERT_EQ(H.GetRows(), 3);
    EXPECT_LE(MaxAbsDiff(ToEigen(H), Eigen::MatrixXd::Identity(3, 3)), 1e-5);
}

// ---------------------------------------------------------------------------------------------
// Fundamental matrix and row-alignment models

// Two views of random points in front of both cameras; pixel coordinates with focal length
// 800 and the principal point at (640, 360).
void TwoViews(std::mt19937& rng, int n, std::vector<Point2F>& p, std::vector<Point2F>& q)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0), depth(4.0, 10.0);
    // The second camera is rotated 0.1 rad about Y and -0.05 rad about X, then shifted mostly
    // along x. The resulting epipolar geometry is general, not purely horizontal.
    const Eigen::Matrix3d R = (Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY()) *
                               Eigen::AngleAxisd(-0.05, Eigen::Vector3d::UnitX()))
                                  .toRotationMatrix();
    const Eigen::Vector3d t(0.7, 0.1, 0.05);
    p.clear();
    q.clear();
    for (int i = 0; i < n; ++i) {
        // Points lie within ±2 in x and ±1.5 in y at depths 4 to 10. The small rotation and
        // translation then keep Y.z well above zero.
        const Eigen::Vector3d X(2.0 * u(rng), 1.5 * u(rng), depth(rng));
        const Eigen::Vector3d Y = R * X + t;
        // p is the projection in the first camera and q the projection of R X + t in the second,
        // using focal length 800 and principal point (640, 360).
        p.push_back({static_cast<float>(640 + 800 * X.x() / X.z()), static_cast<float>(360 + 800 * X.y() / X.z())});
        q.push_back({static_cast<float>(640 + 800 * Y.x() / Y.z()), static_cast<float>(360 + 800 * Y.y() / Y.z())});
    }
}

double EpipolarResidual(const CMatrix& F, const Point2F& p, const Point2F& q)
{
    const Eigen::Vector3d pv(p.x, p.y, 1.0), qv(q.x, q.y, 1.0);
    const Eigen::Vector3d line = ToEigen(F) * qv;  // the line of p in the first image
    // Dividing |p · l| by the length of the line normal (l0, l1) gives the point's distance to its
    // epipolar line in pixels.
    return std::fabs(pv.dot(line)) / std::hypot(line.x(), line.y());
}

TEST(Fundamental8PointEstimate, MatchesOpenCv)
{
    std::mt19937 rng(47);
    for (int n : {8, 12, 50}) {
        SCOPED_TRACE(n);
        std::vector<Point2F> p, q;
        TwoViews(rng, n, p, q);
        CMatrix F(3, 3);
        ASSERT_TRUE(EstimateFundamental8Point(p.data(), q.data(), n, F));
        // The estimator scales F so that F[1][2] is exactly -1, up to 1e-7.
        EXPECT_NEAR(F[1][2], -1.0, 1e-7);
        const Eigen::Matrix3d Fe = ToEigen(F);
        // The determinant is checked relative to the matrix norm, so the rank-2 condition is
        // tested independently of F's scale.
        EXPECT_LE(std::fabs(Fe.determinant()) / Fe.norm(), 1e-9);
        for (int i = 0; i < n; ++i) {
            EXPECT_LE(EpipolarResidual(F, p[i], q[i]), 1e-2);
        }
        // OpenCV's convention: points2^T F points1 = 0, so the second image's points go first.
        const cv::Mat Fcv = cv::findFundamentalMat(ToCv(q), ToCv(p), cv::FM_8POINT);
        ASSERT_FALSE(Fcv.empty());
        std::vector<double> ref = ToRowMajor(Fcv);
        // The OpenCV matrix is rescaled so its element 5, row 1 column 2, becomes -1. This removes
        // both the scale and the sign freedom before the element-wise comparison.
        const double s = -1.0 / ref[5];
        for (double& v : ref) {
            v *= s;
        }
        for (int i = 0; i < 9; ++i) {
            // The tolerance is relative, 1e-4 of the element, with a floor of 1e-7 for entries
            // near zero.
            EXPECT_NEAR(F.GetData()[i], ref[i], 1e-4 * (std::fabs(ref[i]) + 1e-3)) << "element " << i;
        }
    }
}

TEST(Fundamental8PointEstimate, DegenerateInputFails)
{
    std::mt19937 rng(53);
    std::vector<Point2F> p, q;
    TwoViews(rng, 8, p, q);
    const CMatrix marker = MakeMatrix(3, 3, {9, 8, 7, 6, 5, 4, 3, 2, 1});
    CMatrix F(marker);
    // Seven pairs are one short of the eight the method needs, so it must fail and leave F as the
    // marker.
    EXPECT_FALSE(EstimateFundamental8Point(p.data(), q.data(), 7, F));
    EXPECT_TRUE(F == marker);
    for (Point2F& a : p) {
        a.x = 12.0f;  // no spread in x
    }
    EXPECT_FALSE(EstimateFundamental8Point(p.data(), q.data(), 8, F));
    EXPECT_TRUE(F == marker);
}

// The fields are the five entries F[1][0], F[1][1], F[2][0], F[2][1] and F[2][2], read in that
// order into got below.
struct RowModel {
    double f10, f11, f20, f21, f22;
};

double RowModelY(const RowModel& m, double xq, double yq)
{
    // With row 0 of F zero and F[1][2] = -1, p^T F q = 0 becomes yp (f10 xq + f11 yq - 1) + (f20
    // xq + f21 yq + f22) = 0. Solving for yp gives this ratio, and xp drops out.
    return (m.f20 * xq + m.f21 * yq + m.f22) / (1.0 - m.f10 * xq - m.f11 * yq);
}

TEST(RowAlignmentEstimate, RecoversGeneratingModels)
{
    std::mt19937 rng(59);
    std::uniform_real_distribution<double> ux(0.0, 1280.0), uy(0.0, 720.0);
    struct Case {
        const char* name;
        bool (*fn)(const Point2F*, const Point2F*, int, CMatrix&);
        RowModel model;
        int n;
    } cases[] = {
        {"3: y = 2y + 1", EstimateRowAlignment3, {0, 0, 0, 2, 1}, 2},
        {"3: many points", EstimateRowAlignment3, {0, 0, 0, 0.98, -4.5}, 30},
        {"4", EstimateRowAlignment4, {0, 0, 0.01, 0.97, 3.0}, 3},
        {"4: many points", EstimateRowAlignment4, {0, 0, -0.02, 1.01, 7.0}, 40},
        {"6", EstimateRowAlignment6, {1e-5, -2e-5, 0.01, 0.99, 2.0}, 5},
        {"6: many points", EstimateRowAlignment6, {-1e-5, 3e-5, -0.01, 1.02, -6.0}, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Point2F> p, q;
        for (int i = 0; i < c.n; ++i) {
            const double xq = ux(rng), yq = uy(rng);
            q.push_back({static_cast<float>(xq), static_cast<float>(yq)});
            // p's x is random and unrelated to q, since the model predicts only p's row. A correct
            // estimator must ignore it.
            p.push_back({static_cast<float>(ux(rng)), static_cast<float>(RowModelY(c.model, xq, yq))});
        }
        CMatrix F(3, 3);
        ASSERT_TRUE(c.fn(p.data(), q.data(), c.n, F));
        // The first row must be exactly zero and F[1][2] -1, the form RowModelY assumes.
        EXPECT_EQ(F[0][0], 0.0);
        EXPECT_EQ(F[0][1], 0.0);
        EXPECT_EQ(F[0][2], 0.0);
        EXPECT_NEAR(F[1][2], -1.0, 1e-7);
        // Predicted rows agree with the generating model across the frame.
        const RowModel got = {F[1][0], F[1][1], F[2][0], F[2][1], F[2][2]};
        for (double xq : {0.0, 640.0, 1280.0}) {
            for (double yq : {0.0, 360.0, 720.0}) {
                // The models are compared on a 3 x 3 grid over the 1280 x 720 frame, including the
                // corners where the denominator terms f10 and f11 matter most.
                EXPECT_NEAR(RowModelY(got, xq, yq), RowModelY(c.model, xq, yq), 2e-3);
            }
        }
    }
}

TEST(RowAlignmentEstimate, ClosedFormAndSpreadCheck)
{
    // y_p = 2 y_q + 1 gives F[2][1] = 2 and F[2][2] = 1.
    const std::vector<Point2F> q = {{1, 0}, {5, 3}, {2, 7}, {9, 4}};
    std::vector<Point2F> p;
    for (const Point2F& a : q) {
        // Scaling x by 3 and adding 1 must not affect the row estimate. Only y = 2 y_q + 1 should
        // be recovered.
        p.push_back({a.x * 3.0f + 1.0f, 2.0f * a.y + 1.0f});
    }
    CMatrix F(3, 3);
    ASSERT_TRUE(EstimateRowAlignment3(p.data(), q.data(), 4, F));
    EXPECT_NEAR(F[2][1], 2.0, 1e-5);
    EXPECT_NEAR(F[2][2], 1.0, 1e-4);
    // With this estimator the coefficients F[1][0], F[1][1] and F[2][0] are expected to be exactly
    // zero.
    EXPECT_EQ(F[1][0], 0.0);
    EXPECT_EQ(F[1][1], 0.0);
    EXPECT_EQ(F[2][0], 0.0);

    // Every x of one set equal: the deviation of a coordinate the model does not use is also 0.
    std::vector<Point2F> flat = p;
    for (Point2F& a : flat) {
        a.x = 4.0f;
    }
    const CMatrix marker = MakeMatrix(3, 3, {9, 8, 7, 6, 5, 4, 3, 2, 1});
    CMatrix G(marker);
    EXPECT_FALSE(EstimateRowAlignment3(flat.data(), q.data(), 4, G));
    EXPECT_FALSE(EstimateRowAlignment3(p.data(), flat.data(), 4, G));
    // These counts are each one below the minimal set counts of the previous test: 1 for the
    // 2-coefficient model, 2 for 3, and 4 for 5. All must fail without writing G.
    EXPECT_FALSE(EstimateRowAlignment3(p.data(), q.data(), 1, G));
    EXPECT_FALSE(EstimateRowAlignment4(p.data(), q.data(), 2, G));
    EXPECT_FALSE(EstimateRowAlignment6(p.data(), q.data(), 4, G));
    EXPECT_TRUE(G == marker);
}

// ---------------------------------------------------------------------------------------------
// Rotations

CMatrix RotationZYX(float yaw, float pitch, float roll)
{
    CMatrix z(3, 3), y(3, 3), x(3, 3);
    SetRotationZ(z, yaw);
    SetRotationY(y, pitch);
    SetRotationX(x, roll);
    // The product is Rz(yaw) * Ry(pitch) * Rx(roll), so a vector is rotated by roll first and yaw
    // last.
    return (z * y) * x;
}

TEST(RotationHelpers, SetRotationValues)
{
    const float a = 0.3f;
    // The expected entries are cos and sin of the float angle evaluated in double. The exact
    // matrix comparison requires the helpers to produce these same values.
    const double cs = std::cos(a), sn = std::sin(a);
    CMatrix r;
    SetRotationX(r, a);
    EXPECT_TRUE(r == MakeMatrix(3, 3, {1, 0, 0, 0, cs, -sn, 0, sn, cs}));
    SetRotationY(r, a);
    EXPECT_TRUE(r == MakeMatrix(3, 3, {cs, 0, sn, 0, 1, 0, -sn, 0, cs}));
    SetRotationZ(r, a);
    EXPECT_TRUE(r == MakeMatrix(3, 3, {cs, -sn, 0, sn, cs, 0, 0, 0, 1}));
}

TEST(RotationHelpers, EulerAnglesRoundTrip)
{
    // The angles include single-axis rotations and large yaw and roll of -2.5 and 3.0. Pitch stays
    // within ±1.2, inside the range where the angles are recoverable uniquely.
    const float angles[][3] = {{0.3f, 0, 0}, {0, 0.4f, 0}, {0, 0, -0.7f}, {0.3f, -0.2f, 0.5f}, {-2.5f, 1.2f, 3.0f}};
    for (const auto& a : angles) {
        SCOPED_TRACE(testing::Message() << a[0] << " " << a[1] << " " << a[2]);
        const CMatrix R = RotationZYX(a[0], a[1], a[2]);
        float roll, pitch, yaw;
        // The outputs come back as roll, pitch, yaw, the reverse of RotationZYX's argument order.
        GetEulerAngles(R, roll, pitch, yaw);
        EXPECT_NEAR(yaw, a[0], 1e-6);
        EXPECT_NEAR(pitch, a[1], 1e-6);
        EXPECT_NEAR(roll, a[2], 1e-6);
        // The same angles from a matrix composed in double precision by Eigen.
        const Eigen::Matrix3d E = (Eigen::AngleAxisd(a[0], Eigen::Vector3d::UnitZ()) *
                                   Eigen::AngleAxisd(a[1], Eigen::Vector3d::UnitY()) *
                                   Eigen::AngleAxisd(a[2], Eigen::Vector3d::UnitX()))
                                      .toRotationMatrix();
        GetEulerAngles(FromEigen(E), roll, pitch, yaw);
        EXPECT_NEAR(yaw, a[0], 1e-6);
        EXPECT_NEAR(pitch, a[1], 1e-6);
        EXPECT_NEAR(roll, a[2], 1e-6);
    }
}

TEST(RotationHelpers, NearestRotationFromTwoColumns)
{
    const CMatrix R = RotationZYX(0.3f, -0.2f, 0.5f);
    CMatrix out;
    ASSERT_TRUE(RotationFromTwoColumns(R, out, false));
    EXPECT_LE(MaxAbsDiff(ToEigen(out), ToEigen(R)), 1e-6);

    // Columns scaled by different factors: separate scales restore the rotation.
    CMatrix scaled(R);
    // Columns 0 and 1 are scaled by 2 and 3, and column 2 is cleared. The third column must
    // therefore be rebuilt from the first two, with each column's scale removed separately.
    for (int i = 0; i < 3; ++i) {
        scaled[i][0] *= 2.0;
        scaled[i][1] *= 3.0;
        scaled[i][2] = 0.0;
    }
    ASSERT_TRUE(RotationFromTwoColumns(scaled, out, true));
    EXPECT_LE(MaxAbsDiff(ToEigen(out), ToEigen(R)), 1e-6);

    // A perturbed matrix: the nearest orthonormal matrix of the completed columns.
    std::mt19937 rng(61);
    std::uniform_real_distribution<double> noise(-0.05, 0.05);
    CMatrix m(R);
    for (int i = 0; i < 3; ++i) {
        m[i][0] += noise(rng);
        m[i][1] += noise(rng);
    }
    CMatrix same(m);
    ASSERT_TRUE(RotationFromTwoColumns(same, same, true));  // input and output may be one matrix
    Eigen::Matrix3d k;
    // This is the reference: normalise the two perturbed columns, complete them with their cross
    // product, then take U V^T from the SVD, the orthogonal matrix nearest in the Frobenius norm.
    const Eigen::Vector3d c0 = ToEigen(m).col(0).normalized(), c1 = ToEigen(m).col(1).normalized();
    k << c0, c1, c0.cross(c1);
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(k, Eigen::ComputeFullU | Eigen::ComputeFullV);
    const Eigen::Matrix3d nearest = svd.matrixU() * svd.matrixV().transpose();
    EXPECT_LE(MaxAbsDiff(ToEigen(same), nearest), 1e-6);
    // A determinant of 1 confirms a proper rotation, not a reflection.
    EXPECT_NEAR(Eigen::Matrix3d(ToEigen(same)).determinant(), 1.0, 1e-6);
}

// A zero column gives no direction: the decomposition of the resulting NaN matrix does not
// converge and the failure is returned.
TEST(RotationHelpers, ZeroColumnIsReportedAsFailure)
{
    // Column 0 is entirely zero, since every row starts with 0.
    CMatrix m = MakeMatrix(3, 3, {0, 1, 0, 0, 0, 0, 0, 0, 1});
    CMatrix out(3, 3);
    EXPECT_FALSE(RotationFromTwoColumns(m, out, true));
    // The decomposition failure is recorded on the output matrix's error code.
    EXPECT_EQ(out.GetErrorCode(), MATRIX_NO_CONVERGENCE);
}

TEST(RotationHelpers, FromLowerRows)
{
    CMatrix out(3, 3);
    // The lower two rows both have 0 in the middle column. For this input the function must fail
    // and leave out as it was.
    const CMatrix zero = MakeMatrix(3, 3, {1, 2, 3, 4, 0, 6, 7, 0, 9});
    const CMatrix before(out);
    EXPECT_FALSE(RotationFromLowerRows(zero, out));
    EXPECT_TRUE(out == before);

    const CMatrix R = RotationZYX(0.2f, 0.1f, -0.3f);
    ASSERT_TRUE(RotationFromLowerRows(R, out));
    const Eigen::Matrix3d E = ToEigen(out);
    // The result is checked for orthonormality and determinant 1, not against R directly.
    EXPECT_LE(MaxAbsDiff(E.transpose() * E, Eigen::Matrix3d::Identity()), 1e-6);
    EXPECT_NEAR(E.determinant(), 1.0, 1e-6);
}

TEST(RotationHelpers, RemapAxes)
{
    const CMatrix S = MakeMatrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    // The values 1 to 9 are distinct, so the mapping can be read off. Row 0 is (S[2][1], -S[2][0],
    // 0), row 1 copies S's row 2, and row 2 is minus S's row 1.
    const CMatrix expect = MakeMatrix(3, 3, {8, -7, 0, 7, 8, 9, -4, -5, -6});
    CMatrix T;
    RemapRotationAxes(S, T);
    EXPECT_TRUE(T == expect);
    CMatrix inPlace(S);
    // The same matrix as input and output must give the same result as separate matrices.
    RemapRotationAxes(inPlace, inPlace);
    EXPECT_TRUE(inPlace == expect);
}

}  // namespace
