// Jacobi eigen-decomposition of symmetric matrices.
#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>
#include <algorithm>
#include <cmath>

#include "NumericsTestUtil.h"
#include "fuse/numerics/Matrix.h"

namespace {

// The sign rule: a column with fewer than ceil(n / 2) non-negative entries is negated.
void ApplySignRule(Eigen::MatrixXd& v)
{
    const int n = static_cast<int>(v.rows());
    for (int j = 0; j < v.cols(); ++j) {
        int nonNegative = 0;
        for (int r = 0; r < n; ++r) {
            nonNegative += (v(r, j) >= 0.0) ? 1 : 0;
        }
        if (nonNegative < (n + 1) / 2) {
            v.col(j) = -v.col(j);
        }
    }
}

CMatrix RandomSymmetric(int n, std::mt19937& rng)
{
    const CMatrix r = RandomMatrix(n, n, rng);
    return r + r.GetTranspose();
}

TEST(JacobiEigenSolver, MatchesEigenWithSignRule)
{
    std::mt19937 rng(31);
    for (int n : {1, 2, 3, 4, 6, 9, 16}) {
        SCOPED_TRACE(n);
        const CMatrix a0 = RandomSymmetric(n, rng);
        CMatrix a(a0);
        CVector d(n, 1);
        CMatrix V(n, n);
        ASSERT_EQ(a.JacobiEigen(d, V), 1);

        const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> ref(ToEigen(a0));
        // Eigen sorts ascending; the decomposition sorts descending.
        Eigen::MatrixXd refV = ref.eigenvectors().rowwise().reverse();
        ApplySignRule(refV);
        for (int j = 0; j < n; ++j) {
            EXPECT_NEAR(d[j], ref.eigenvalues()[n - 1 - j], 1e-12);
            if (j > 0) {
                EXPECT_GE(d[j - 1], d[j]);
            }
        }
        // Where both signs of a column pass the rule (n even, half the entries negative), the
        // rule leaves the sign to the iteration: compare up to sign there.
        for (int j = 0; j < n; ++j) {
            const Eigen::VectorXd got = ToEigen(V).col(j);
            const Eigen::VectorXd want = refV.col(j);
            int nonNegative = 0, nonPositive = 0;
            for (int r = 0; r < n; ++r) {
                nonNegative += (want[r] >= 0.0) ? 1 : 0;
                nonPositive += (want[r] <= 0.0) ? 1 : 0;
            }
            const bool ambiguous = nonPositive >= (n + 1) / 2 && nonNegative >= (n + 1) / 2;
            const double diff = (got - want).cwiseAbs().maxCoeff();
            if (ambiguous) {
                EXPECT_LE(std::min(diff, (got + want).cwiseAbs().maxCoeff()), 1e-10) << "column " << j;
            } else {
                EXPECT_LE(diff, 1e-10) << "column " << j;
            }
        }
        // A V = V diag(d), and V is orthogonal.
        Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, n);
        for (int j = 0; j < n; ++j) {
            D(j, j) = d[j];
        }
        EXPECT_LE(MaxAbsDiff(ToEigen(a0) * ToEigen(V), ToEigen(V) * D), 1e-12);
        EXPECT_LE(MaxAbsDiff(ToEigen(V).transpose() * ToEigen(V), Eigen::MatrixXd::Identity(n, n)), 1e-13);
        // The diagonal and the lower triangle are left as they were; the upper one is consumed.
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j <= i; ++j) {
                EXPECT_EQ(a[i][j], a0[i][j]);
            }
            for (int j = i + 1; j < n; ++j) {
                EXPECT_LE(std::fabs(a[i][j]), 1e-12);
            }
        }
    }
}

struct EigenCase {
    const char* name;
    CMatrix a;
    CVector d;
    CMatrix v;
};

TEST(JacobiEigenSolver, EdgeCases)
{
    const double r = std::sqrt(0.5);
    const EigenCase cases[] = {
        {"[[2,1],[1,2]]", MakeMatrix(2, 2, {2, 1, 1, 2}), MakeVector({3, 1}), MakeMatrix(2, 2, {r, r, r, -r})},
        {"diag(1,3)", MakeMatrix(2, 2, {1, 0, 0, 3}), MakeVector({3, 1}), MakeMatrix(2, 2, {0, 1, 1, 0})},
        {"[[5]]", MakeMatrix(1, 1, {5}), MakeVector({5}), MakeMatrix(1, 1, {1})},
        // Equal values: the sort keeps taking the later one, so the columns are exchanged.
        {"2I", MakeMatrix(2, 2, {2, 0, 0, 2}), MakeVector({2, 2}), MakeMatrix(2, 2, {0, 1, 1, 0})},
        // Eigenvectors (0.6, 0.8) and (0.8, -0.6): the second column keeps one non-negative
        // entry, which reaches ceil(2 / 2), so it is not negated.
        {"3x3 block", MakeMatrix(3, 3, {1.36, 0.48, 0, 0.48, 1.64, 0, 0, 0, -4}), MakeVector({2, 1, -4}),
         MakeMatrix(3, 3, {0.6, 0.8, 0, 0.8, -0.6, 0, 0, 0, 1})},
    };
    for (const EigenCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMatrix a(c.a);
        const int n = a.GetRows();
        CVector d(n, 1);
        CMatrix V(n, n);
        ASSERT_EQ(a.JacobiEigen(d, V), 1);
        for (int j = 0; j < n; ++j) {
            EXPECT_NEAR(d[j], c.d[j], 1e-14);
        }
        EXPECT_LE(MaxAbsDiff(ToEigen(V), ToEigen(c.v)), 1e-14);
    }
}

// d and V may be larger than the matrix: V is indexed with its own column count and only its
// leading n x n block is written.
TEST(JacobiEigenSolver, LargerOutputs)
{
    CMatrix b = MakeMatrix(2, 2, {1.36, 0.48, 0.48, 1.64});
    CVector d4(4, 1);
    d4 = 9.0;
    CMatrix V4(3, 4);
    V4 = 9.0;
    ASSERT_EQ(b.JacobiEigen(d4, V4), 1);
    EXPECT_NEAR(d4[0], 2.0, 1e-14);
    EXPECT_NEAR(d4[1], 1.0, 1e-14);
    EXPECT_EQ(d4[2], 9.0);
    EXPECT_NEAR(V4[0][0], 0.6, 1e-14);
    EXPECT_NEAR(V4[1][0], 0.8, 1e-14);
    EXPECT_NEAR(V4[0][1], 0.8, 1e-14);
    EXPECT_NEAR(V4[1][1], -0.6, 1e-14);
    EXPECT_EQ(V4[0][3], 9.0);
    EXPECT_EQ(V4[2][0], 9.0);
}

// Every returned column has at least ceil(n / 2) non-negative entries.
TEST(JacobiEigenSolver, SignRuleHoldsOnRandomMatrices)
{
    std::mt19937 rng(37);
    int negatedSomewhere = 0;
    for (int trial = 0; trial < 40; ++trial) {
        const int n = 3 + trial % 5;
        CMatrix a = RandomSymmetric(n, rng);
        CVector d(n, 1);
        CMatrix V(n, n);
        ASSERT_EQ(a.JacobiEigen(d, V), 1);
        for (int j = 0; j < n; ++j) {
            int nonNegative = 0;
            for (int r = 0; r < n; ++r) {
                nonNegative += (V[r][j] >= 0.0) ? 1 : 0;
            }
            EXPECT_GE(nonNegative, (n + 1) / 2);
            negatedSomewhere += (nonNegative == (n + 1) / 2) ? 1 : 0;
        }
    }
    EXPECT_GT(negatedSomewhere, 0);  // the boundary of the rule is reached
}

TEST(JacobiEigenSolver, FailuresAreReported)
{
    // A NaN element never vanishes: no convergence within 20 sweeps.
    CMatrix a = MakeMatrix(2, 2, {1, std::nan(""), 0, 1});
    CVector d(2, 1);
    CMatrix V(2, 2);
    EXPECT_EQ(a.JacobiEigen(d, V), 0);
    EXPECT_EQ(a.GetErrorCode(), 0);  // non-convergence is reported by the result only

    // Outputs too small for the matrix are refused instead of written past their end.
    CMatrix b = MakeMatrix(2, 2, {2, 1, 1, 2});
    CVector small(1, 1);
    CMatrix smallV(1, 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(b.JacobiEigen(small, V), 0);
    EXPECT_EQ(b.JacobiEigen(d, smallV), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(b.GetErrorCode(), MATRIX_SIZE_MISMATCH);
}

}  // namespace
