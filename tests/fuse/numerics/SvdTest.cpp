// Singular value decomposition, pseudo-inverse, least squares and the line fit.
#include <gtest/gtest.h>

#include <Eigen/QR>
#include <Eigen/SVD>
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "NumericsTestUtil.h"
#include "fuse/numerics/Matrix.h"

namespace {

Eigen::MatrixXd Diag(const CVector& w)
{
    Eigen::MatrixXd d = Eigen::MatrixXd::Zero(w.GetCount(), w.GetCount());
    for (int i = 0; i < w.GetCount(); ++i) {
        d(i, i) = w[i];
    }
    return d;
}

std::vector<double> Sorted(const CVector& w)
{
    std::vector<double> v(w.GetData(), w.GetData() + w.GetCount());
    std::sort(v.begin(), v.end());
    return v;
}

TEST(SingularValueDecomposition, MatchesEigenAndReconstructs)
{
    std::mt19937 rng(3);
    const int shapes[][2] = {{1, 1}, {3, 3}, {5, 3}, {10, 4}, {3, 5}, {8, 9}, {2, 6}, {20, 9}, {6, 1}, {1, 4}};
    for (const auto& s : shapes) {
        const int m = s[0], n = s[1];
        SCOPED_TRACE(testing::Message() << m << "x" << n);
        const CMatrix a0 = RandomMatrix(m, n, rng);
        CMatrix u(a0), v;
        CVector w;
        CMatrix holder;
        bool converged = false;
        ASSERT_EQ(holder.SingularVlueDecomposition(u, w, v, &converged), 0);
        EXPECT_TRUE(converged);
        ASSERT_EQ(w.GetCount(), n);
        ASSERT_EQ(v.GetRows(), n);
        ASSERT_EQ(v.GetCols(), n);
        ASSERT_EQ(u.GetRows(), m);
        ASSERT_EQ(u.GetCols(), n);

        const Eigen::MatrixXd A = ToEigen(a0);
        const double scale = A.norm();
        // A = U diag(w) V^T
        EXPECT_LE(MaxAbsDiff(ToEigen(u) * Diag(w) * ToEigen(v).transpose(), A), 1e-13 * scale);
        // V is orthogonal; so are the columns of U when m >= n.
        EXPECT_LE(MaxAbsDiff(ToEigen(v).transpose() * ToEigen(v), Eigen::MatrixXd::Identity(n, n)), 1e-13);
        if (m >= n) {
            EXPECT_LE(MaxAbsDiff(ToEigen(u).transpose() * ToEigen(u), Eigen::MatrixXd::Identity(n, n)), 1e-13);
        }
        // Singular values, sorted, against Eigen (which has min(m, n) of them; the rest are 0).
        const Eigen::JacobiSVD<Eigen::MatrixXd> ref(A);
        std::vector<double> expect(ref.singularValues().data(), ref.singularValues().data() + ref.singularValues().size());
        expect.resize(n, 0.0);
        std::sort(expect.begin(), expect.end());
        const std::vector<double> got = Sorted(w);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(got[i], expect[i], 1e-13 * scale);
            EXPECT_GE(w[i], 0.0);
        }
    }
}

// The homography estimate decomposes 8 x 9 systems: the column of V at the smallest singular
// value spans the null space.
TEST(SingularValueDecomposition, EightByNineNullSpace)
{
    std::mt19937 rng(19);
    const CMatrix a0 = RandomMatrix(8, 9, rng);
    CMatrix u(a0), v;
    CVector w;
    ASSERT_EQ(u.SingularVlueDecomposition(u, w, v), 0);
    int k = 0;
    for (int j = 1; j < 9; ++j) {
        if (w[j] < w[k]) {
            k = j;
        }
    }
    EXPECT_LT(w[k], 1e-14);
    const Eigen::VectorXd nullVec = ToEigen(v).col(k);
    EXPECT_LE((ToEigen(a0) * nullVec).cwiseAbs().maxCoeff(), 1e-14);
    const Eigen::JacobiSVD<Eigen::MatrixXd> ref(ToEigen(a0), Eigen::ComputeFullV);
    const Eigen::VectorXd refNull = ref.matrixV().col(8);
    EXPECT_GE(std::fabs(nullVec.dot(refNull)), 1.0 - 1e-12);
}

struct SvdCase {
    const char* name;
    CMatrix a;
    CVector w;
    CMatrix u, v;
};

TEST(SingularValueDecomposition, EdgeCases)
{
    const SvdCase cases[] = {
        // Nothing is sorted; both values come out negative at convergence and are made
        // positive by negating the columns of V.
        {"diag(1,3)", MakeMatrix(2, 2, {1, 0, 0, 3}), MakeVector({1, 3}), MakeMatrix(2, 2, {-1, 0, 0, -1}),
         MakeMatrix(2, 2, {-1, 0, 0, -1})},
        {"[[-2]]", MakeMatrix(1, 1, {-2}), MakeVector({2}), MakeMatrix(1, 1, {-1}), MakeMatrix(1, 1, {1})},
        {"zero 3x2", CMatrix(3, 2), MakeVector({0, 0}), CMatrix(), MakeMatrix(2, 2, {1, 0, 0, 1})},
    };
    for (const SvdCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMatrix u(c.a), v;
        CVector w;
        CMatrix holder;
        EXPECT_EQ(holder.SingularVlueDecomposition(u, w, v), 0);
        EXPECT_EQ(w, c.w);
        EXPECT_EQ(MaxAbsDiff(ToEigen(v), ToEigen(c.v)), 0.0);
        if (c.u.GetRows() > 0) {
            EXPECT_EQ(MaxAbsDiff(ToEigen(u), ToEigen(c.u)), 0.0);
        }
    }
}

// A decomposition that cannot converge (a NaN element) is reported through the error record
// with the routine's own name, and the results built on it come out empty.
TEST(SingularValueDecomposition, NoConvergenceIsReported)
{
    CMatrix a = MakeMatrix(3, 3, {1, 2, 3, 4, std::nan(""), 6, 7, 8, 10});
    const CMatrix a0(a);
    CVector w;
    CMatrix v;
    bool converged = true;
    CMatrix holder;
    EXPECT_EQ(holder.SingularVlueDecomposition(a, w, v, &converged), MATRIX_NO_CONVERGENCE);
    EXPECT_FALSE(converged);
    EXPECT_EQ(holder.GetErrorCode(), MATRIX_NO_CONVERGENCE);
    EXPECT_STREQ(holder.GetErrorRoutine(), "SingularVlueDecomposition");
    EXPECT_STREQ(holder.GetErrorText(), "No convergence in 30 SVD iterations");

    EXPECT_EQ(a0.PseudoInverse().GetRows(), 0);
    EXPECT_EQ(a0.GetErrorCode(), MATRIX_NO_CONVERGENCE);
    EXPECT_EQ(a0.SolveLeastSquares(MakeVector({1, 2, 3})).GetCount(), 0);
}

// On success the decomposition returns the holder's code, which is sticky; the converged flag
// tells this call's outcome apart.
TEST(SingularValueDecomposition, ReturnsStickyHolderCode)
{
    CMatrix holder;
    holder.SetError(MATRIX_SINGULAR, "GaussJordan");
    CMatrix a = MakeMatrix(2, 2, {1, 2, 3, 4});
    CVector w;
    CMatrix v;
    bool converged = false;
    EXPECT_EQ(holder.SingularVlueDecomposition(a, w, v, &converged), MATRIX_SINGULAR);
    EXPECT_TRUE(converged);
    EXPECT_STREQ(holder.GetErrorRoutine(), "GaussJordan");
    EXPECT_NEAR(w[0] * w[1], 2.0, 1e-14);  // |det|
}

TEST(CMatrixPseudoInverse, MatchesEigen)
{
    std::mt19937 rng(23);
    // rows, cols, rank: wide matrices and products of thin factors are rank deficient, so
    // their smallest singular values come out as rounding noise, not as exact zeros.
    const int shapes[][3] = {{3, 3, 3}, {5, 2, 2}, {2, 5, 2}, {6, 4, 4}, {1, 3, 1}, {6, 4, 2}, {4, 4, 3}, {3, 5, 1}};
    for (const auto& s : shapes) {
        const int m = s[0], n = s[1], rank = s[2];
        SCOPED_TRACE(testing::Message() << m << "x" << n << " rank " << rank);
        const Eigen::MatrixXd L = ToEigen(RandomMatrix(m, rank, rng));
        const Eigen::MatrixXd R = ToEigen(RandomMatrix(rank, n, rng));
        const CMatrix a = FromEigen(L * R);
        const CMatrix p = a.PseudoInverse();
        ASSERT_EQ(p.GetRows(), n);
        ASSERT_EQ(p.GetCols(), m);
        const Eigen::MatrixXd ref = ToEigen(a).completeOrthogonalDecomposition().pseudoInverse();
        EXPECT_LE(MaxAbsDiff(ToEigen(p), ref), 1e-10 * (1.0 + ref.cwiseAbs().maxCoeff()));
        // Moore-Penrose identities.
        const Eigen::MatrixXd A = ToEigen(a), P = ToEigen(p);
        EXPECT_LE(MaxAbsDiff(A * P * A, A), 1e-12);
        EXPECT_LE(MaxAbsDiff(P * A * P, P), 1e-10 * (1.0 + P.cwiseAbs().maxCoeff()));
    }
}

struct PinvCase {
    const char* name;
    CMatrix a;
    CMatrix expect;
};

TEST(CMatrixPseudoInverse, EdgeCases)
{
    const PinvCase cases[] = {
        {"diag(2,4)", MakeMatrix(2, 2, {2, 0, 0, 4}), MakeMatrix(2, 2, {0.5, 0, 0, 0.25})},
        // An exactly zero singular value contributes 0: the standard pseudo-inverse.
        {"diag(1,0)", MakeMatrix(2, 2, {1, 0, 0, 0}), MakeMatrix(2, 2, {1, 0, 0, 0})},
        {"zero 3x2", CMatrix(3, 2), CMatrix(2, 3)},
        {"column", MakeMatrix(3, 1, {1, 2, 2}), MakeMatrix(1, 3, {1.0 / 9, 2.0 / 9, 2.0 / 9})},
    };
    for (const PinvCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CMatrix p = c.a.PseudoInverse();
        ASSERT_EQ(p.GetRows(), c.expect.GetRows());
        ASSERT_EQ(p.GetCols(), c.expect.GetCols());
        EXPECT_LE(MaxAbsDiff(ToEigen(p), ToEigen(c.expect)), 1e-15);
    }
}

// The cut: a singular value at or below max(m, n) * epsilon * (largest singular value) counts
// as zero; one just above enters as 1 / w. With largest value 1 the bound is 2 eps for a 2x2
// matrix and 3 eps for a 3x2 one (max(m, n) = 3, not n = 2); the values below are exact in
// binary and the decomposition of these diagonal forms gives them back exactly.
TEST(CMatrixPseudoInverse, SmallSingularValuesAtOrBelowTheBoundCountAsZero)
{
    const double eps = std::numeric_limits<double>::epsilon();
    struct Case {
        const char* name;
        int rows;
        double t;     // second singular value
        bool kept;    // above the bound
    };
    const Case cases[] = {
        {"2x2 at 2 eps", 2, 2 * eps, false},
        {"2x2 at 4 eps", 2, 4 * eps, true},
        {"3x2 at 3 eps", 3, 3 * eps, false},
        {"3x2 at 2 eps", 3, 2 * eps, false},
        {"3x2 at 4 eps", 3, 4 * eps, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CMatrix a(c.rows, 2);
        a.SetZero();
        a[0][0] = 1.0;
        a[1][1] = c.t;
        const CMatrix p = a.PseudoInverse();
        ASSERT_EQ(p.GetRows(), 2);
        ASSERT_EQ(p.GetCols(), c.rows);
        // pinv of [1 0; 0 t; (0 0)] is [1 0 (0); 0 1/t (0)], or with 1/t replaced by 0.
        EXPECT_EQ(p[0][0], 1.0);
        EXPECT_EQ(p[1][1], c.kept ? 1.0 / c.t : 0.0);
        EXPECT_EQ(p[0][1], 0.0);
        EXPECT_EQ(p[1][0], 0.0);
    }
}

TEST(CMatrixPseudoInverse, StickyErrorGivesEmptyResults)
{
    const CMatrix a = MakeMatrix(2, 2, {0, 0, 1, 2});
    a.Determinant();  // records "Singular Matrix!"
    ASSERT_EQ(a.GetErrorCode(), MATRIX_SINGULAR);
    const CMatrix b = MakeMatrix(2, 2, {1, 2, 3, 4});
    CMatrix flagged(b);
    flagged.SetError(MATRIX_SINGULAR, "LUDecomposition");
    EXPECT_EQ(flagged.PseudoInverse().GetRows(), 0);
    EXPECT_EQ(flagged.SolveLeastSquares(MakeVector({1, 1})).GetCount(), 0);
    EXPECT_EQ(b.PseudoInverse().GetRows(), 2);
}

TEST(CMatrixLeastSquares, MatchesClosedFormAndEigen)
{
    const CMatrix a = MakeMatrix(3, 2, {1, 0, 1, 1, 1, 2});
    const CVector x = a.SolveLeastSquares(MakeVector({1, 3, 5}));
    ASSERT_EQ(x.GetCount(), 2);
    EXPECT_NEAR(x[0], 1.0, 1e-14);
    EXPECT_NEAR(x[1], 2.0, 1e-14);
    EXPECT_EQ(x.GetFlag(), 1);

    std::mt19937 rng(29);
    for (int m : {4, 9, 30}) {
        const CMatrix A = RandomMatrix(m, 4, rng);
        CVector b(m, 1);
        Eigen::VectorXd be(m);
        for (int i = 0; i < m; ++i) {
            b[i] = be[i] = std::cos(0.3 * i);
        }
        const CVector sol = A.SolveLeastSquares(b);
        const Eigen::VectorXd ref = ToEigen(A).householderQr().solve(be);
        ASSERT_EQ(sol.GetCount(), 4);
        for (int i = 0; i < 4; ++i) {
            EXPECT_NEAR(sol[i], ref[i], 1e-11 * (1.0 + std::fabs(ref[i])));
        }
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(a.SolveLeastSquares(MakeVector({1, 2})).GetCount(), 0);  // b shorter than the rows
    testing::internal::GetCapturedStdout();
}

TEST(LineFitLeastSquares, ClosedFormsAndLargeCounts)
{
    const double x[] = {0, 1, 2};
    const double y[] = {1, 3, 5};
    double c[2] = {0, 0};
    ASSERT_TRUE(FitLineLeastSquares(x, y, 3, c));
    EXPECT_NEAR(c[0], 2.0, 1e-13);
    EXPECT_NEAR(c[1], 1.0, 1e-13);

    // More than 256 points: the observation matrix is sized by the count.
    const int n = 1000;
    std::vector<double> xs(n), ys(n);
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    for (int i = 0; i < n; ++i) {
        xs[i] = 0.01 * i;
        ys[i] = -0.5 * xs[i] + 4.0 + 0.1 * std::sin(7.0 * i);
        sx += xs[i];
        sy += ys[i];
        sxx += xs[i] * xs[i];
        sxy += xs[i] * ys[i];
    }
    const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const double intercept = (sy - slope * sx) / n;
    ASSERT_TRUE(FitLineLeastSquares(xs.data(), ys.data(), n, c));
    EXPECT_NEAR(c[0], slope, 1e-9);
    EXPECT_NEAR(c[1], intercept, 1e-9);

    double untouched[2] = {7, 8};
    testing::internal::CaptureStdout();
    EXPECT_FALSE(FitLineLeastSquares(x, y, 0, untouched));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(untouched[0], 7);
    EXPECT_EQ(untouched[1], 8);
}

// All x equal: the normal equations are singular. The result is the minimum-norm solution,
// a finite line through the mean of the data: with every x = c it is slope c m / (1 + c^2)
// and intercept m / (1 + c^2) for the mean m.
TEST(LineFitLeastSquares, DegenerateAbscissaeGiveMinimumNormLine)
{
    const double y[] = {1, 2, 3, 6};
    for (double cx : {0.0, 2.0, -3.5, 1000.0}) {
        SCOPED_TRACE(cx);
        const double x[] = {cx, cx, cx, cx};
        double c[2];
        ASSERT_TRUE(FitLineLeastSquares(x, y, 4, c));
        const double mean = 3.0;
        EXPECT_NEAR(c[0], cx * mean / (1.0 + cx * cx), 1e-9);
        EXPECT_NEAR(c[1], mean / (1.0 + cx * cx), 1e-9);
        EXPECT_NEAR(c[0] * cx + c[1], mean, 1e-9);
    }
}

struct ScalarCase {
    double a, b, expect;
};

TEST(SvdScalarHelpers, Tables)
{
    const ScalarCase hyp[] = {{3, 4, 5}, {-3, 4, 5}, {0, 0, 0}, {0, -2, 2}, {5, 0, 5}};
    for (const ScalarCase& c : hyp) {
        EXPECT_EQ(Hypotenuse(c.a, c.b), c.expect) << c.a << "," << c.b;
    }
    const double big = Hypotenuse(1e200, 1e200);
    EXPECT_TRUE(std::isfinite(big));
    EXPECT_NEAR(big / 1e200, std::sqrt(2.0), 1e-15);
    EXPECT_NEAR(Hypotenuse(1e-200, 1e-200) / 1e-200, std::sqrt(2.0), 1e-15);

    EXPECT_EQ(TransferSign(3, -0.0), 3);
    EXPECT_EQ(TransferSign(-3, 0.0), 3);
    EXPECT_EQ(TransferSign(3, -1), -3);
    EXPECT_EQ(Square(0.0), 0.0);
    EXPECT_EQ(Square(-3.0), 9.0);
    EXPECT_TRUE(std::signbit(MaxDouble(0.0, -0.0)));  // equal values: the second is returned
    EXPECT_EQ(MaxDouble(2, 1), 2);
    EXPECT_EQ(MaxDouble(1, 2), 2);
}

}  // namespace
