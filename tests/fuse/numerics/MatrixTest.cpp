// CMatrix and CVector: shape rules, element storage, arithmetic and the error record.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "NumericsTestUtil.h"
#include "fuse/numerics/Matrix.h"

namespace {

// One shape request and what the matrix must report for it: expectFlags is 1 only when the stored
// shape is square and nonempty, judging by the cases below.
struct ShapeCase {
    const char* name;
    int rows, cols;
    int expectRows, expectCols, expectFlags;
};

TEST(CMatrixShape, ConstructorAndResizeShapes)
{
    // A zero or negative dimension collapses both dimensions to 0, so "zero rows" ends up 0x0
    // rather than 0x5. Only the square case gets flag 1; the wide and tall shapes get 0.
    const ShapeCase cases[] = {
        {"zero rows", 0, 5, 0, 0, 0},
        {"negative cols", 3, -1, 0, 0, 0},
        {"square", 3, 3, 3, 3, 1},
        {"wide", 2, 3, 2, 3, 0},
        {"tall", 4, 1, 4, 1, 0},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMatrix m(c.rows, c.cols);
        EXPECT_EQ(m.GetRows(), c.expectRows);
        EXPECT_EQ(m.GetCols(), c.expectCols);
        EXPECT_EQ(m.GetFlags(), c.expectFlags);
        // Storage exists exactly when the resulting shape is nonempty, so an empty matrix has a
        // null data pointer.
        EXPECT_EQ(m.GetData() == nullptr, c.expectRows == 0);
        // Every element of a freshly shaped matrix is zero.
        for (int i = 0; i < c.expectRows * c.expectCols; ++i) {
            // SameBits is used instead of == so that a -0.0 element would fail: fresh elements
            // must be positive zero.
            EXPECT_TRUE(SameBits(m.GetData()[i], 0.0));
        }
        // Resize from an existing 2x2 must give the same shape and flags as constructing directly
        // with the requested dimensions.
        CMatrix r(2, 2);
        r.Resize(c.rows, c.cols);
        EXPECT_EQ(r.GetRows(), c.expectRows);
        EXPECT_EQ(r.GetCols(), c.expectCols);
        EXPECT_EQ(r.GetFlags(), c.expectFlags);
    }
}

// The flags follow every Resize. 2x3 gives 0 and 2x2 gives 1. Then 4x0 collapses to 0x0, releases
// the storage and clears the flag again.
TEST(CMatrixShape, ResizeToEmptyAndSquareFlags)
{
    CMatrix m(2, 3);
    EXPECT_EQ(m.GetFlags(), 0);
    m.Resize(2, 2);
    EXPECT_EQ(m.GetFlags(), 1);
    m.Resize(4, 0);
    EXPECT_EQ(m.GetRows(), 0);
    EXPECT_EQ(m.GetCols(), 0);
    EXPECT_EQ(m.GetFlags(), 0);
    EXPECT_EQ(m.GetData(), nullptr);
}

// A shape whose storage cannot be provided leaves an empty matrix and says so.
TEST(CMatrixShape, OversizedShapeIsReported)
{
    // 2^15 x 2^14 is 536,870,912 elements, 4 GiB of doubles. The constructor must refuse this
    // shape, leave a 0x0 matrix with no storage, and record MATRIX_NO_MEMORY under the routine
    // name "Resize".
    CMatrix m(1 << 15, 1 << 14);
    EXPECT_EQ(m.GetRows(), 0);
    EXPECT_EQ(m.GetCols(), 0);
    EXPECT_EQ(m.GetData(), nullptr);
    EXPECT_EQ(m.GetErrorCode(), MATRIX_NO_MEMORY);
    EXPECT_STREQ(m.GetErrorRoutine(), "Resize");
}

TEST(CMatrixShape, ResizeDiscardsContents)
{
    CMatrix m = MakeMatrix(2, 2, {1, 2, 3, 4});
    // Resizing to the unchanged 2x2 shape still zeroes every element: the old contents 1..4 are
    // not kept.
    m.Resize(2, 2);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(m.GetData()[i], 0.0);
    }
}

TEST(CMatrixShape, ConstructFromData)
{
    const double d[6] = {1, 2, 3, 4, 5, 6};
    // The source array is read row-major, so m[1][0] is d[3] = 4 and m[0][2] is d[2] = 3.
    CMatrix m(2, 3, d);
    EXPECT_EQ(m[1][0], 4.0);
    EXPECT_EQ(m[0][2], 3.0);
    // With an empty shape the data pointer is ignored and no storage is allocated.
    CMatrix e(0, 3, d);
    EXPECT_EQ(e.GetData(), nullptr);
}

TEST(CMatrixShape, SetIdentityOnWideAndTall)
{
    CMatrix w(2, 3);
    // Filling with 7 first shows that SetIdentity overwrites every off-diagonal element with 0. On
    // non-square shapes it puts 1 only where row equals column.
    w = 7.0;
    w.SetIdentity();
    EXPECT_TRUE(w == MakeMatrix(2, 3, {1, 0, 0, 0, 1, 0}));
    CMatrix t(3, 2);
    t = 7.0;
    t.SetIdentity();
    EXPECT_TRUE(t == MakeMatrix(3, 2, {1, 0, 0, 1, 0, 0}));
}

TEST(CMatrixShape, TransposeInPlaceAndCopy)
{
    CMatrix m = MakeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    // GetTranspose returns a new 3x2 matrix and leaves m as it was. Transpose reshapes m in place
    // and returns a reference to m itself.
    const CMatrix t = m.GetTranspose();
    EXPECT_TRUE(m == MakeMatrix(2, 3, {1, 2, 3, 4, 5, 6}));
    EXPECT_TRUE(t == MakeMatrix(3, 2, {1, 4, 2, 5, 3, 6}));
    CMatrix& same = m.Transpose();
    EXPECT_EQ(&same, &m);
    EXPECT_TRUE(m == t);
}

TEST(CMatrixCompare, EqualityIsBytewise)
{
    // A default matrix and a 0x4 request compare equal because both end up 0x0 with no elements.
    EXPECT_TRUE(CMatrix() == CMatrix(0, 4));
    CMatrix a(1, 1), b(1, 1);
    a[0][0] = 0.0;
    b[0][0] = -0.0;
    // Equality compares bit patterns: 0.0 and -0.0 differ, while two NaNs with the same bits
    // compare equal. The last check shows that matching element counts with different shapes (2x3
    // against 3x2) are not equal.
    EXPECT_FALSE(a == b);
    EXPECT_TRUE(a != b);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    a[0][0] = nan;
    b[0][0] = nan;
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(CMatrix(2, 3) == CMatrix(3, 2));
}

TEST(CMatrixAssign, ScalarAssignment)
{
    CMatrix m(2, 2);
    // Assigning -0.0 as a scalar stores positive zero in every element, as SameBits against 0.0
    // confirms. A NaN scalar is stored as NaN.
    m = -0.0;
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(SameBits(m.GetData()[i], 0.0));
    }
    m = std::numeric_limits<double>::quiet_NaN();
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(std::isnan(m.GetData()[i]));
    }
}

TEST(CMatrixAssign, SelfAssignmentKeepsElements)
{
    CMatrix m = MakeMatrix(2, 2, {1, 2, 3, 4});
    CMatrix& alias = m;
    // Assigning a matrix to itself through a reference must keep its elements.
    m = alias;
    EXPECT_TRUE(m == MakeMatrix(2, 2, {1, 2, 3, 4}));
}

TEST(CMatrixAssign, ErrorCodeOnCopyAndAssignment)
{
    CMatrix bad(2, 2);  // all-zero rows: the determinant records "Singular Matrix!"
    // Determinant runs LUDecomposition on the zero matrix. That records MATRIX_SINGULAR on bad
    // itself, even though bad keeps its elements.
    EXPECT_EQ(bad.Determinant(), 0.0);
    ASSERT_EQ(bad.GetErrorCode(), MATRIX_SINGULAR);
    const CMatrix copy(bad);
    // Copy construction does not carry the source's error record over.
    EXPECT_EQ(copy.GetErrorCode(), MATRIX_NO_ERROR);
    CMatrix target(bad);
    target = MakeMatrix(1, 1, {5});
    EXPECT_EQ(target.GetErrorCode(), MATRIX_NO_ERROR);
    // Assignment copies the elements but neither copies nor clears the error record: bad keeps its
    // singular record after taking a 1x1 value.
    bad = MakeMatrix(1, 1, {5});
    EXPECT_EQ(bad.GetErrorCode(), MATRIX_SINGULAR);
    EXPECT_STREQ(bad.GetErrorRoutine(), "LUDecomposition");
    EXPECT_STREQ(bad.GetErrorText(), "Singular Matrix!");
}

TEST(CMatrixError, FixedTexts)
{
    const CMatrix m;
    // This GetErrorText overload maps a code to fixed text without reading the matrix's own
    // record. A default matrix starts with code 0 and an empty routine name.
    EXPECT_STREQ(m.GetErrorText(MATRIX_NO_ERROR), "No error!");
    EXPECT_STREQ(m.GetErrorText(MATRIX_SINGULAR), "Singular Matrix!");
    EXPECT_STREQ(m.GetErrorText(MATRIX_NO_CONVERGENCE), "No convergence in 30 SVD iterations");
    EXPECT_STREQ(m.GetErrorRoutine(), "");
    EXPECT_EQ(m.GetErrorCode(), 0);
}

TEST(CMatrixArithmetic, ProductsMatchEigen)
{
    // A fixed seed keeps the random operands, and so any failure, reproducible.
    std::mt19937 rng(7);
    const int shapes[][3] = {{1, 1, 1}, {3, 3, 3}, {4, 3, 2}, {2, 7, 5}, {9, 1, 6}, {16, 9, 9}};
    for (const auto& s : shapes) {
        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1] << " * " << s[1] << "x" << s[2]);
        const CMatrix a = RandomMatrix(s[0], s[1], rng);
        const CMatrix b = RandomMatrix(s[1], s[2], rng);
        const Eigen::MatrixXd ref = ToEigen(a) * ToEigen(b);
        const CMatrix p = a * b;
        ASSERT_EQ(p.GetRows(), s[0]);
        ASSERT_EQ(p.GetCols(), s[2]);
        // Entries lie in [-1, 1), so each output element is a sum of s[1] products. The tolerance
        // allows about 1e-14 of rounding per term.
        EXPECT_LE(MaxAbsDiff(ToEigen(p), ref), 1e-14 * s[1]);
        CMatrix m(s[0], s[2]);
        m.Multiply(a, b);
        // Multiply into a preshaped target and *= must give the same bits as operator*.
        EXPECT_TRUE(m == p);  // one product rule everywhere
        CMatrix inPlace(a);
        inPlace *= b;
        EXPECT_TRUE(inPlace == p);
    }
}

TEST(CMatrixArithmetic, SmallIntegerProductsAreExact)
{
    const CMatrix a = MakeMatrix(4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, -1, -2, -3});
    const CMatrix b = MakeMatrix(3, 2, {1, 0, 2, 1, 0, 3});
    CMatrix m(a);
    m *= b;  // 4x3 times 3x2 reshapes to 4x2 with sums over all three columns
    // Worked: row [1 2 3] times column [1 2 0] gives 5, and times column [0 1 3] gives 11. The 4x2
    // result is not square, so the flag is 0.
    EXPECT_TRUE(m == MakeMatrix(4, 2, {5, 11, 14, 23, 23, 35, -5, -11}));
    EXPECT_EQ(m.GetFlags(), 0);
}

TEST(CMatrixArithmetic, InPlaceProductWithItself)
{
    const CMatrix a = MakeMatrix(2, 2, {1, 2, 3, 4});
    CMatrix m(a);
    // The right operand is the target itself, so the product must read the original values. For
    // example, row [1 2] times column [1 3] gives 7.
    m *= m;
    EXPECT_TRUE(m == MakeMatrix(2, 2, {7, 10, 15, 22}));
    CMatrix n(a);
    n.Multiply(n, a);  // the target is also an operand
    EXPECT_TRUE(n == MakeMatrix(2, 2, {7, 10, 15, 22}));
}

TEST(CMatrixArithmetic, ElementwiseAndScalarForms)
{
    const CMatrix a = MakeMatrix(2, 2, {1, 2, 3, 4});
    const CMatrix b = MakeMatrix(2, 2, {0.5, -1, 2, 8});
    EXPECT_TRUE(a + b == MakeMatrix(2, 2, {1.5, 1, 5, 12}));
    EXPECT_TRUE(a - b == MakeMatrix(2, 2, {0.5, 3, 1, -4}));
    EXPECT_TRUE(-a == MakeMatrix(2, 2, {-1, -2, -3, -4}));
    EXPECT_TRUE(a * 2.0 == MakeMatrix(2, 2, {2, 4, 6, 8}));
    EXPECT_TRUE(a / 4.0 == MakeMatrix(2, 2, {0.25, 0.5, 0.75, 1}));
    CMatrix c(2, 2);
    c.Add(a, b);
    EXPECT_TRUE(c == a + b);
    c.Subtract(a, b);
    EXPECT_TRUE(c == a - b);
    c = a;
    c += b;
    EXPECT_TRUE(c == a + b);
    c -= b;
    EXPECT_TRUE(c == a);
    c *= 3.0;
    c /= 3.0;
    EXPECT_TRUE(c == a);
    // Unary minus flips the sign of zero as well.
    const CMatrix z(1, 1);
    EXPECT_TRUE(std::signbit((-z)[0][0]));
}

// An operand smaller than the shape that governs the loops is refused: no element outside
// either operand is read.
TEST(CMatrixArithmetic, SmallerOperandSetsErrorRecord)
{
    const CMatrix a2 = MakeMatrix(2, 2, {1, 2, 3, 4});
    const CMatrix r12 = MakeMatrix(1, 2, {1, 2});
    const CMatrix c21 = MakeMatrix(2, 1, {1, 2});
    const CMatrix r13 = MakeMatrix(1, 3, {1, 2, 3});
    const CMatrix c23 = MakeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    const CMatrix one = MakeMatrix(1, 1, {5});

    struct Case {
        const char* routine;
        std::function<void(CMatrix&)> op;
    };
    // Each case passes an operand too small for the shape that drives the loops. The routine's
    // name must appear both on stdout and in the error record, and the operation must not be
    // carried out.
    const std::vector<Case> cases = {
        {"operator+", [&](CMatrix& m) { EXPECT_EQ((m + r12).GetRows(), 0); }},       // one row short
        {"operator-", [&](CMatrix& m) { EXPECT_EQ((m - c21).GetRows(), 0); }},       // one column short
        {"operator*", [&](CMatrix& m) { EXPECT_EQ((m * r13).GetRows(), 0); }},       // 1 row < inner 2
        {"Add", [&](CMatrix& m) { m.Add(a2, c21); }},
        {"Subtract", [&](CMatrix& m) { m.Subtract(r12, a2); }},
        {"Multiply", [&](CMatrix& m) { m.Multiply(c23, c23); }},                     // inner 3, b has 2 rows
        {"operator+=", [&](CMatrix& m) { m += one; }},
        {"operator-=", [&](CMatrix& m) { m -= c21; }},
        {"operator*=", [&](CMatrix& m) { m *= one; }},                               // square 1x1: 2 columns read
        {"operator*=", [&](CMatrix& m) { m *= r13; }},                               // 1 row < inner 2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.routine);
        // Each case starts from a fresh copy of a2, so error records and elements never carry over
        // between cases.
        CMatrix m(a2);
        testing::internal::CaptureStdout();
        c.op(m);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.routine), std::string::npos) << out;
        // For the binary operators the record lands on m, the left operand, even though m is not
        // modified. Their result is an empty matrix.
        EXPECT_EQ(m.GetErrorCode(), MATRIX_SIZE_MISMATCH);
        EXPECT_STREQ(m.GetErrorRoutine(), c.routine);
        EXPECT_TRUE(m == a2);  // the in-place forms change nothing
    }
}

// A larger operand is read with its own column count over the named shape (its top-left part).
// a2 = [1 2; 3 4], b3 = [1 2 3; 4 5 6; 7 8 9], c23 = [1 0 2; 0 1 1], d31 = [1; 2; 5].
TEST(CMatrixArithmetic, LargerOperandsAreReadWithTheirOwnColumnCount)
{
    const CMatrix a2 = MakeMatrix(2, 2, {1, 2, 3, 4});
    const CMatrix b3 = MakeMatrix(3, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9});
    const CMatrix c23 = MakeMatrix(2, 3, {1, 0, 2, 0, 1, 1});
    const CMatrix d31 = MakeMatrix(3, 1, {1, 2, 5});
    struct Case {
        const char* name;
        std::function<CMatrix()> op;
        CMatrix expected;
    };
    // Runs one in-place form on a fresh copy of a2. It expects no error to be recorded, and
    // returns the copy for comparison.
    auto inPlace = [&](const std::function<void(CMatrix&)>& f) {
        CMatrix m(a2);
        f(m);
        EXPECT_EQ(m.GetErrorCode(), MATRIX_NO_ERROR);
        return m;
    };
    const std::vector<Case> cases = {
        // [1+1 2+2; 3+4 4+5] and [1-1 2-2; 3-4 4-5]
        {"a2 + b3", [&] { return a2 + b3; }, MakeMatrix(2, 2, {2, 4, 7, 9})},
        {"a2 - b3", [&] { return a2 - b3; }, MakeMatrix(2, 2, {0, 0, -1, -1})},
        // rows of a2 x columns of b3, inner 2: [1+8 2+10 3+12; 3+16 6+20 9+24]
        {"a2 * b3", [&] { return a2 * b3; }, MakeMatrix(2, 3, {9, 12, 15, 19, 26, 33})},
        {"Add", [&] { return inPlace([&](CMatrix& m) { m.Add(b3, a2); }); }, MakeMatrix(2, 2, {2, 4, 7, 9})},
        {"Subtract", [&] { return inPlace([&](CMatrix& m) { m.Subtract(b3, a2); }); }, MakeMatrix(2, 2, {0, 0, 1, 1})},
        // 2x2 result, inner 3 (c23's columns), b3's first two columns: [1+14 2+16; 4+7 5+8]
        {"Multiply", [&] { return inPlace([&](CMatrix& m) { m.Multiply(c23, b3); }); },
         MakeMatrix(2, 2, {15, 18, 11, 13})},
        {"operator+=", [&] { return inPlace([&](CMatrix& m) { m += c23; }); }, MakeMatrix(2, 2, {2, 2, 3, 5})},
        {"operator-=", [&] { return inPlace([&](CMatrix& m) { m -= b3; }); }, MakeMatrix(2, 2, {0, 0, -1, -1})},
        // square b3 keeps 2x2, inner 2: [1+8 2+10; 3+16 6+20]
        {"operator*= square", [&] { return inPlace([&](CMatrix& m) { m *= b3; }); },
         MakeMatrix(2, 2, {9, 12, 19, 26})},
        // non-square d31 gives 2x1, inner 2: [1+4; 3+8]
        {"operator*= tall", [&] { return inPlace([&](CMatrix& m) { m *= d31; }); }, MakeMatrix(2, 1, {5, 11})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStdout();
        const CMatrix r = c.op();
        // An operand larger than needed is accepted silently: nothing is printed.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_TRUE(r == c.expected);
    }
    // a2 is the left operand of the binary forms and never receives an error record here.
    EXPECT_EQ(a2.GetErrorCode(), MATRIX_NO_ERROR);
}

TEST(CMatrixVector, MultiplyMatrixVector)
{
    const CMatrix m = MakeMatrix(2, 3, {1, 2, 3, 4, 5, 6});
    const CVector v = MakeVector({1, -1, 2});
    // The output is preallocated with at least as many entries as the matrix has rows.
    CVector out(2, 1);
    // Worked: [1 2 3] times [1 -1 2] is 1 - 2 + 6 = 5, and [4 5 6] times [1 -1 2] is 4 - 5 + 12 =
    // 11.
    MultiplyMatrixVector(out, m, v);
    EXPECT_EQ(out, MakeVector({5, 11}));
    const CVector copy = m.MultiplyVector(v);
    EXPECT_EQ(copy, out);

    // A vector shorter than the column count, or an output shorter than the row count.
    testing::internal::CaptureStdout();
    CVector shortOut(1, 1);
    shortOut[0] = 42.0;
    // An output shorter than the row count is refused, and its existing value 42 stays untouched.
    MultiplyMatrixVector(shortOut, m, v);
    EXPECT_EQ(shortOut[0], 42.0);
    // A vector with fewer entries than the matrix has columns makes MultiplyVector return an empty
    // vector.
    EXPECT_EQ(m.MultiplyVector(MakeVector({1, 2})).GetCount(), 0);
    testing::internal::GetCapturedStdout();
    // m is const, yet its error record is updated: the record can change on const objects.
    EXPECT_EQ(m.GetErrorCode(), MATRIX_SIZE_MISMATCH);
}

// ---------------------------------------------------------------------------------------------
// CVector

TEST(CVectorBasics, ConstructionCopyAndAssignment)
{
    // A count of 0 allocates nothing, and copies of an empty vector also have null data.
    CVector empty(0, 1);
    EXPECT_EQ(empty.GetCount(), 0);
    EXPECT_EQ(empty.GetData(), nullptr);
    CVector copy(empty);
    EXPECT_EQ(copy.GetData(), nullptr);
    CVector target(3, 5);
    target = empty;
    EXPECT_EQ(target.GetData(), nullptr);
    // Copy assignment from an empty vector drops the target's three elements and sets its flag to
    // 1, not to the source's flag.
    EXPECT_EQ(target.GetFlag(), 1);

    CVector v(3, 7);
    // The second constructor argument is stored as the flag. Copy construction keeps it (c has 7),
    // while copy assignment does not.
    EXPECT_EQ(v.GetFlag(), 7);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(v[i], 0.0);
    }
    v[1] = 2.5;
    const CVector c(v);
    EXPECT_EQ(c.GetFlag(), 7);
    EXPECT_EQ(c[1], 2.5);
    CVector a;
    a = v;
    EXPECT_EQ(a.GetFlag(), 1);  // copy assignment resets the flag
    EXPECT_EQ(a, v);
    CVector& alias = a;
    a = alias;
    EXPECT_EQ(a[1], 2.5);
    // Resize sets both the count and the flag from its arguments.
    a.Resize(5, 3);
    EXPECT_EQ(a.GetCount(), 5);
    EXPECT_EQ(a.GetFlag(), 3);
    // A negative count is treated as 0.
    CVector neg(-4, 1);
    EXPECT_EQ(neg.GetCount(), 0);
}

TEST(CVectorOps, NormsAndProducts)
{
    const CVector none;
    // An empty vector has norm 0 and a dot product of 0 with itself.
    EXPECT_EQ(none.Norm(), 0.0);
    EXPECT_EQ(none.Dot(none), 0.0);
    CVector zero(3, 1);
    // Normalizing a zero vector leaves it unchanged instead of dividing by its zero norm.
    zero.Normalize();
    EXPECT_EQ(zero, CVector(3, 1));

    CVector v = MakeVector({3, 4});
    // Worked: sqrt(9 + 16) = 5, and 3*2 + 4*(-1) = 2. Normalizing then divides by 5, giving 0.6
    // and 0.8.
    EXPECT_EQ(v.Norm(), 5.0);
    EXPECT_EQ(v.Dot(MakeVector({2, -1})), 2.0);
    v.Normalize();
    EXPECT_DOUBLE_EQ(v[0], 0.6);
    EXPECT_DOUBLE_EQ(v[1], 0.8);
}

TEST(CVectorOps, CrossSkewAndOuter)
{
    // Cross reshapes the seven-element target to three elements and resets its flag to 1.
    CVector t(7, 4);
    t.Cross(MakeVector({1, 0, 0}), MakeVector({0, 1, 0}));
    EXPECT_EQ(t, MakeVector({0, 0, 1}));
    EXPECT_EQ(t.GetFlag(), 1);

    const CVector a = MakeVector({1, 2, 3});
    const CVector b = MakeVector({4, 5, 6});
    // The skew matrix of a times b must equal a x b = (2*6 - 3*5, 3*4 - 1*6, 1*5 - 2*4) = (-3, 6,
    // -3).
    const CMatrix s = a.SkewMatrix();
    CVector prod(3, 1);
    MultiplyMatrixVector(prod, s, b);
    EXPECT_EQ(prod, MakeVector({-3, 6, -3}));
    CVector c(a);
    c.Cross(c, b);  // the target is also an operand
    EXPECT_EQ(c, prod);

    // Rows come from the first vector and columns from the second, so row i is 1*b and 2*b. An
    // empty first vector gives a matrix with no rows.
    const CMatrix o = OuterProduct(MakeVector({1, 2}), b);
    EXPECT_TRUE(o == MakeMatrix(2, 3, {4, 5, 6, 8, 10, 12}));
    EXPECT_EQ(OuterProduct(CVector(), b).GetRows(), 0);
}

TEST(CVectorOps, HeadAndExtend)
{
    const CVector v = MakeVector({1, 2, 3});
    struct {
        int n;
        int count;
    } cases[] = {{3, 3}, {9, 3}, {2, 2}, {0, 0}, {-1, 0}};
    for (const auto& c : cases) {
        // Head clamps n to the range 0 to Count. So 9 gives 3 elements, 0 and -1 give none, and
        // the result always has flag 1.
        const CVector h = v.Head(c.n);
        EXPECT_EQ(h.GetCount(), c.count) << c.n;
        EXPECT_EQ(h.GetFlag(), 1);
        for (int i = 0; i < h.GetCount(); ++i) {
            EXPECT_EQ(h[i], v[i]);
        }
    }
    CVector e(v);
    // Extend appends elements after the existing ones, which Head(3) shows are kept. A count of 0
    // or a negative count changes nothing.
    e.Extend(2);
    EXPECT_EQ(e.GetCount(), 5);
    EXPECT_EQ(e.Head(3), v);
    e.Extend(0);
    e.Extend(-3);
    EXPECT_EQ(e.GetCount(), 5);
}

TEST(CVectorOps, ElementwiseFlagsAndComparison)
{
    const CVector a(CVector(2, 9));
    CVector x(2, 9);
    x[0] = 1;
    x[1] = 2;
    const CVector y = MakeVector({10, 20});
    EXPECT_EQ(x + y, MakeVector({11, 22}));
    // Binary +, - and scalar * keep the left operand's flag 9. Unary minus gives flag 1.
    EXPECT_EQ((x + y).GetFlag(), 9);
    EXPECT_EQ((x - y).GetFlag(), 9);
    EXPECT_EQ((x * 2.0).GetFlag(), 9);
    EXPECT_EQ((x / 2.0)[1], 1.0);
    EXPECT_EQ((-x).GetFlag(), 1);
    EXPECT_EQ(-x, MakeVector({-1, -2}));
    CVector z(2, 1);
    z.Add(x, y);
    EXPECT_EQ(z, MakeVector({11, 22}));
    z.Subtract(z, y);
    EXPECT_EQ(z, MakeVector({1, 2}));
    z += y;
    z -= x;
    EXPECT_EQ(z, y);
    z *= 0.5;
    z /= 5.0;
    EXPECT_EQ(z, MakeVector({1, 2}));
    // Scalar assignment of -0.0 stores positive zero: the next lines show that equality
    // distinguishes 0.0 from -0.0.
    z = -0.0;
    EXPECT_EQ(z, MakeVector({0, 0}));
    EXPECT_NE(MakeVector({0.0}), MakeVector({-0.0}));
    // Empty vectors compare equal whatever their flags.
    EXPECT_EQ(CVector(), CVector(0, 3));
    (void)a;
}

TEST(CVectorOps, ShortOperandIsRefused)
{
    const CVector longer = MakeVector({1, 2, 3});
    const CVector shorter = MakeVector({1, 2});
    testing::internal::CaptureStdout();
    // A right operand shorter than the left is refused. + and - return empty vectors, and Dot
    // returns NaN and names "CVector::Dot" on stdout.
    EXPECT_EQ((longer + shorter).GetCount(), 0);
    EXPECT_EQ((longer - shorter).GetCount(), 0);
    EXPECT_TRUE(std::isnan(longer.Dot(shorter)));
    CVector t(longer);
    t += shorter;
    t -= shorter;
    t.Add(longer, shorter);
    // The refused in-place forms, += and -= above and Add here, all leave t as it was.
    EXPECT_EQ(t, longer);
    // Cross needs two three-element operands. Here it refuses and keeps t's elements, and
    // SkewMatrix of a two-element vector returns an empty matrix.
    t.Cross(shorter, longer);
    EXPECT_EQ(t, longer);
    EXPECT_EQ(shorter.SkewMatrix().GetRows(), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("CVector::Dot"), std::string::npos);
    // The longer operand on the right is fine: only this vector's count is used.
    EXPECT_EQ(shorter + longer, MakeVector({2, 4}));
}

}  // namespace
