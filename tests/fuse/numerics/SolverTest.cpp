// Gauss-Jordan, LU decomposition, back substitution, determinant and inverse.
#include <gtest/gtest.h>

#include <Eigen/LU>
#include <cmath>
#include <string>

#include "NumericsTestUtil.h"
#include "fuse/numerics/Matrix.h"

namespace {

// Random well-conditioned square matrix: random entries plus a dominant diagonal.
CMatrix WellConditioned(int n, std::mt19937& rng)
{
    // Off-diagonal entries are below 1 in magnitude, and there are n-1 of them per row. Adding ±n
    // makes each diagonal entry exceed n-1 in magnitude, so every row is strictly diagonally
    // dominant and the matrix nonsingular.
    CMatrix m = RandomMatrix(n, n, rng);
    for (int i = 0; i < n; ++i) {
        m[i][i] += (i % 2 == 0) ? n : -n;
    }
    return m;
}

TEST(GaussJordanSolver, InverseAndSolutionsMatchEigen)
{
    std::mt19937 rng(11);
    for (int n : {1, 2, 3, 5, 8}) {
        SCOPED_TRACE(n);
        const CMatrix a0 = WellConditioned(n, rng);
        const CMatrix b0 = RandomMatrix(n, 3, rng);
        CMatrix a(a0), b(b0);
        CMatrix holder;
        // GaussJordan overwrites a with its inverse and b with the solution. The holder only
        // receives the error record and supplies the return code.
        EXPECT_EQ(holder.GaussJordan(a, b), 0);
        const Eigen::FullPivLU<Eigen::MatrixXd> lu(ToEigen(a0));
        EXPECT_LE(MaxAbsDiff(ToEigen(a), lu.inverse()), 1e-12);
        EXPECT_LE(MaxAbsDiff(ToEigen(b), lu.solve(ToEigen(b0))), 1e-12);
    }
}

TEST(GaussJordanSolver, PermutedMatrixNeedsColumnUnscrambling)
{
    // Large off-diagonal elements force pivots away from the diagonal.
    CMatrix a = MakeMatrix(3, 3, {0, 0, 5, 2, 0, 0, 0, 4, 1});
    const CMatrix a0(a);
    CMatrix b;  // no right-hand side: an empty matrix stands for n x 0
    CMatrix holder;
    EXPECT_EQ(holder.GaussJordan(a, b), 0);
    EXPECT_LE(MaxAbsDiff(ToEigen(a0) * ToEigen(a), Eigen::MatrixXd::Identity(3, 3)), 1e-15);
}

struct GaussJordanCase {
    const char* name;
    CMatrix a, b;
    int expectCode;
    CMatrix expectA, expectB;
};

TEST(GaussJordanSolver, EdgeCases)
{
    // The singular case's second row is twice its first. In the 1x1 case the inverse of 2 is 0.5,
    // and 6 solves to 3.
    const GaussJordanCase cases[] = {
        {"singular 2x2", MakeMatrix(2, 2, {1, 2, 2, 4}), MakeMatrix(2, 1, {1, 1}), MATRIX_SINGULAR, CMatrix(), CMatrix()},
        {"1x1", MakeMatrix(1, 1, {2}), MakeMatrix(1, 1, {6}), MATRIX_NO_ERROR, MakeMatrix(1, 1, {0.5}),
         MakeMatrix(1, 1, {3})},
        {"zero matrix", CMatrix(3, 3), CMatrix(3, 1), MATRIX_SINGULAR, CMatrix(), CMatrix()},
    };
    for (const GaussJordanCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMatrix a(c.a), b(c.b);
        CMatrix holder;
        EXPECT_EQ(holder.GaussJordan(a, b), c.expectCode);
        EXPECT_EQ(holder.GetErrorCode(), c.expectCode);
        // For singular cases the outputs are not compared; only the code and the routine name are
        // checked.
        if (c.expectCode == MATRIX_SINGULAR) {
            EXPECT_STREQ(holder.GetErrorRoutine(), "GaussJordan");
        } else {
            EXPECT_TRUE(a == c.expectA);
            EXPECT_TRUE(b == c.expectB);
        }
    }
}

TEST(GaussJordanSolver, StickyHolderAndNaN)
{
    CMatrix holder;
    CMatrix s = MakeMatrix(2, 2, {1, 2, 2, 4}), sb;
    // The return value is the holder's recorded code, so after this failure a later successful
    // solve on the same holder still returns 1.
    EXPECT_EQ(holder.GaussJordan(s, sb), 1);
    CMatrix ok = MakeMatrix(1, 1, {2}), ob = MakeMatrix(1, 1, {6});
    EXPECT_EQ(holder.GaussJordan(ok, ob), 1);  // succeeds, but the holder's code stays 1
    EXPECT_EQ(ob[0][0], 3.0);

    // Every candidate is NaN: no pivot can be chosen, which is reported, not read.
    const double nan = std::nan("");
    CMatrix n = MakeMatrix(2, 2, {nan, nan, nan, nan}), nb;
    CMatrix h2;
    EXPECT_EQ(h2.GaussJordan(n, nb), MATRIX_SINGULAR);
}

TEST(GaussJordanSolver, ShapeMismatch)
{
    // A non-square a is refused, and so is a right-hand side whose row count differs from a's.
    CMatrix a(2, 3), b(2, 1), holder;
    testing::internal::CaptureStdout();
    EXPECT_EQ(holder.GaussJordan(a, b), MATRIX_SIZE_MISMATCH);
    CMatrix sq(2, 2), wrongRows(3, 1);
    CMatrix h2;
    EXPECT_EQ(h2.GaussJordan(sq, wrongRows), MATRIX_SIZE_MISMATCH);
    testing::internal::GetCapturedStdout();
}

TEST(LUDecompositionSolver, SolveDeterminantInverseMatchEigen)
{
    std::mt19937 rng(5);
    for (int n : {1, 2, 3, 4, 7, 12}) {
        SCOPED_TRACE(n);
        const CMatrix a0 = RandomMatrix(n, n, rng, -3.0, 3.0);
        const Eigen::PartialPivLU<Eigen::MatrixXd> ref(ToEigen(a0));
        // The tolerance scales with the condition number, estimated as the product of the
        // Frobenius norms of a and its inverse.
        const double cond = ToEigen(a0).norm() * ref.inverse().norm();
        const double tol = 1e-13 * cond;

        CMatrix lu(a0);
        std::vector<int> pivot(n);
        double parity = 0.0;
        CMatrix holder;
        // The factors overwrite lu, while pivot and parity receive the row exchanges. The back
        // substitution below solves in place in b.
        ASSERT_EQ(holder.LUDecomposition(lu, pivot.data(), parity), 0);
        CVector b(n, 1);
        for (int i = 0; i < n; ++i) {
            b[i] = std::sin(1.0 + i);
        }
        Eigen::VectorXd be(n);
        for (int i = 0; i < n; ++i) {
            be[i] = b[i];
        }
        EXPECT_EQ(holder.LUBackSubstitution(lu, pivot.data(), b), 0);
        const Eigen::VectorXd xe = ref.solve(be);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(b[i], xe[i], tol * (1.0 + std::fabs(xe[i])));
        }

        // Determinant, Inverse and Invert are called on copies of a0, and a0's own error record
        // must stay 0.
        const double det = a0.Determinant();
        EXPECT_NEAR(det, ref.determinant(), tol * std::fabs(ref.determinant()));
        const CMatrix inv = a0.Inverse();
        EXPECT_LE(MaxAbsDiff(ToEigen(inv), ref.inverse()), tol * ref.inverse().cwiseAbs().maxCoeff());
        CMatrix inPlace(a0);
        EXPECT_EQ(&inPlace.Invert(), &inPlace);
        // Invert returns a reference to its own object and gives the same bits as Inverse.
        EXPECT_TRUE(inPlace == inv);
        EXPECT_EQ(a0.GetErrorCode(), 0);
    }
}

TEST(LUDecompositionSolver, ImplicitScalingPicksLaterRowOnTies)
{
    // Both candidates in column 0 score 0.5 once each row is scaled by its largest element: 1/2
    // and 2/4. The tie goes to row 1, so parity is -1. Elimination then gives 2 - 0.5*4 = 0, which
    // is replaced by 1e-20.
    CMatrix a = MakeMatrix(2, 2, {1, 2, 2, 4});
    int pivot[2] = {-7, -7};
    double parity = 0.0;
    CMatrix holder;
    EXPECT_EQ(holder.LUDecomposition(a, pivot, parity), 0);
    EXPECT_EQ(pivot[0], 1);
    EXPECT_EQ(parity, -1.0);
    EXPECT_EQ(a[1][1], 1e-20);  // the exactly zero pivot is replaced
    EXPECT_EQ(holder.GetErrorCode(), 0);

    const CMatrix m = MakeMatrix(2, 2, {1, 2, 2, 4});
    // Worked: -1 (parity) times 2 times 1e-20 gives -2e-20 instead of 0.
    EXPECT_DOUBLE_EQ(m.Determinant(), -2e-20);
}

TEST(LUDecompositionSolver, ZeroRowFailsBeforeWriting)
{
    CMatrix a = MakeMatrix(2, 2, {0, 0, 1, 2});
    const CMatrix a0(a);
    int pivot[2] = {-7, -7};
    double parity = 0.0;
    CMatrix holder;
    // Row 0 has no nonzero element, so the decomposition fails with code 1. It writes neither the
    // matrix nor the pivots, though parity comes back 1.
    EXPECT_EQ(holder.LUDecomposition(a, pivot, parity), 1);
    EXPECT_TRUE(a == a0);
    EXPECT_EQ(pivot[0], -7);
    EXPECT_EQ(pivot[1], -7);
    EXPECT_EQ(parity, 1.0);
    EXPECT_STREQ(holder.GetErrorRoutine(), "LUDecomposition");
}

struct DeterminantCase {
    const char* name;
    CMatrix m;
    double det;
    int code;
};

TEST(CMatrixDeterminant, EdgeCases)
{
    // The empty matrix gives 1, the empty product. The diagonal case is 2 * -3 * 0.5 = -3, and a
    // single row exchange gives -1.
    const DeterminantCase cases[] = {
        {"zero row", MakeMatrix(2, 2, {0, 0, 1, 2}), 0.0, MATRIX_SINGULAR},
        {"one exchange", MakeMatrix(2, 2, {0, 1, 1, 0}), -1.0, 0},
        {"identity", MakeMatrix(3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}), 1.0, 0},
        {"empty", CMatrix(), 1.0, 0},
        {"diagonal", MakeMatrix(3, 3, {2, 0, 0, 0, -3, 0, 0, 0, 0.5}), -3.0, 0},
    };
    for (const DeterminantCase& c : cases) {
        SCOPED_TRACE(c.name);
        const CMatrix before(c.m);
        // Determinant works on a copy: the source keeps its elements, and only its error record
        // can change.
        EXPECT_EQ(c.m.Determinant(), c.det);
        EXPECT_EQ(c.m.GetErrorCode(), c.code);
        EXPECT_TRUE(c.m == before);  // the source keeps its elements
    }
}

TEST(LUBackSubstitutionSolver, LeadingZerosOfTheRightHandSide)
{
    const CMatrix a0 = MakeMatrix(3, 3, {4, 1, 2, 1, 5, 1, 2, 1, 6});
    CMatrix lu(a0);
    int pivot[3];
    double parity;
    CMatrix holder;
    holder.LUDecomposition(lu, pivot, parity);
    // The leading zeros of b are solved against Eigen's partial-pivot LU for the same system.
    CVector b = MakeVector({0, 0, 1});
    holder.LUBackSubstitution(lu, pivot, b);
    const Eigen::Vector3d ref = ToEigen(a0).partialPivLu().solve(Eigen::Vector3d(0, 0, 1));
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(b[i], ref[i], 1e-15);
    }
    // Pivot indices out of range are refused instead of indexing past the vector.
    int badPivot[3] = {0, 5, 2};
    CVector c = MakeVector({1, 2, 3});
    testing::internal::CaptureStdout();
    // Pivot 5 lies outside the three-entry vector, so the call returns MATRIX_SIZE_MISMATCH and
    // leaves c untouched.
    EXPECT_EQ(holder.LUBackSubstitution(lu, badPivot, c), MATRIX_SIZE_MISMATCH);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(c, MakeVector({1, 2, 3}));
}

TEST(CMatrixInverse, TwoByTwoInPlace)
{
    // Worked: det = 4*6 - 7*2 = 10, so the inverse is [6 -7; -2 4] / 10.
    CMatrix m = MakeMatrix(2, 2, {4, 7, 2, 6});
    m.Invert();
    EXPECT_NEAR(m[0][0], 0.6, 1e-15);
    EXPECT_NEAR(m[0][1], -0.7, 1e-15);
    EXPECT_NEAR(m[1][0], -0.2, 1e-15);
    EXPECT_NEAR(m[1][1], 0.4, 1e-15);
}

// A matrix with an all-zero row has no pivot indices; the inverse is reported as failed (the
// error record) and comes out as the zero matrix rather than from unset indices.
TEST(CMatrixInverse, ZeroRowGivesZeroMatrixAndError)
{
    // The all-zero middle row makes LUDecomposition fail. The error is recorded on the const
    // source, and the result is all zeros.
    const CMatrix m = MakeMatrix(3, 3, {1, 2, 3, 0, 0, 0, 4, 5, 6});
    const CMatrix inv = m.Inverse();
    EXPECT_TRUE(inv == CMatrix(3, 3));
    EXPECT_EQ(m.GetErrorCode(), MATRIX_SINGULAR);
    EXPECT_STREQ(m.GetErrorRoutine(), "LUDecomposition");
    CMatrix n(m);
    n.Invert();
    EXPECT_TRUE(n == CMatrix(3, 3));
    EXPECT_EQ(n.GetErrorCode(), MATRIX_SINGULAR);
}

TEST(CMatrixInverse, NonSquareIsRefused)
{
    CMatrix m = MakeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    const CMatrix before(m);
    // A 2x3 matrix is refused by all three calls. Inverse returns an empty matrix, Invert leaves m
    // unchanged, Determinant returns 0, and each records MATRIX_SIZE_MISMATCH.
    testing::internal::CaptureStdout();
    EXPECT_EQ(m.Inverse().GetRows(), 0);
    m.Invert();
    EXPECT_EQ(m.Determinant(), 0.0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m == before);
    EXPECT_EQ(m.GetErrorCode(), MATRIX_SIZE_MISMATCH);
}

TEST(CMatrixInverse, HomographyRoundTrip)
{
    const CMatrix h = MakeMatrix(3, 3, {1.02, 0.01, 12.5, -0.015, 0.98, -7.25, 1e-5, -2e-5, 1.0});
    // The product of h and its inverse must match the identity to within 1e-13.
    const CMatrix inv = h.Inverse();
    EXPECT_LE(MaxAbsDiff(ToEigen(h * inv), Eigen::MatrixXd::Identity(3, 3)), 1e-13);
}

}  // namespace
