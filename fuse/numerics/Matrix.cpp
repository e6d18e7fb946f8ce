// CMatrix: construction, shape, element access, arithmetic and comparison.
#include "fuse/numerics/Matrix.h"

#include <cstring>
#include <new>

#include "fuse/numerics/NumericsInternal.h"

using numerics_internal::ReportMismatch;

namespace {

// Indexed by MatrixErrorCode. InitState copies these texts into each matrix's own m_szErrorText.
const char* const kErrorTexts[MATRIX_ERROR_COUNT] = {
    "No error!",
    "Singular Matrix!",
    "No convergence in 30 SVD iterations",
    "Matrix size mismatch!",
    "Out of memory!",
};

// Largest element count we accept for one matrix: keeps every index product within int64 and
// every allocation size within size_t on 32-bit targets as well.
const int64_t kMaxElements = (int64_t(1) << 28);

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and lifetime

CMatrix& CMatrix::InitState()
{
    // Resets the flags and the error record, and sets m_pValues to null without freeing it. The
    // constructors call it right after their initialiser lists have nulled both pointers.
    m_pValues = nullptr;
    m_nFlags = 0;
    m_nErrorCode = MATRIX_NO_ERROR;
    for (int i = 0; i < MATRIX_ERROR_COUNT; ++i) {
        std::memset(m_szErrorText[i], 0, kErrorTextSize);
        // Clearing first and copying at most kErrorTextSize - 1 characters leaves every text
        // NUL-terminated.
        std::strncpy(m_szErrorText[i], kErrorTexts[i], kErrorTextSize - 1);
    }
    std::memset(m_szErrorRoutine, 0, sizeof(m_szErrorRoutine));
    return *this;
}

CMatrix::CMatrix() : m_ppRows(nullptr), m_pValues(nullptr), m_nCols(0), m_nRows(0), m_nFlags(0), m_nErrorCode(0)
{
    InitState();
}

CMatrix::CMatrix(int rows, int cols)
    : m_ppRows(nullptr), m_pValues(nullptr), m_nCols(0), m_nRows(0), m_nFlags(0), m_nErrorCode(0)
{
    InitState();
    // Rows or columns of 0 or less give an empty 0 x 0 matrix. A failed allocation records
    // MATRIX_NO_MEMORY in the new object.
    Resize(rows, cols);
}

CMatrix::CMatrix(int rows, int cols, const double* data)
    : m_ppRows(nullptr), m_pValues(nullptr), m_nCols(0), m_nRows(0), m_nFlags(0), m_nErrorCode(0)
{
    InitState();
    Resize(rows, cols);
    // Copies rows * cols doubles in row-major order from data, which must hold that many. A null
    // data pointer or an empty matrix leaves the zeros in place.
    SetData(data);
}

CMatrix::CMatrix(const CMatrix& other)
    : m_ppRows(nullptr), m_pValues(nullptr), m_nCols(0), m_nRows(0), m_nFlags(0), m_nErrorCode(0)
{
    // The copy starts with its own clean error record, not the one of other. The flags are copied
    // only when storage was obtained.
    InitState();
    Resize(other.m_nRows, other.m_nCols);
    if (m_pValues != nullptr) {
        std::memcpy(m_pValues, other.m_pValues, sizeof(double) * static_cast<size_t>(m_nRows) * m_nCols);
        m_nFlags = other.m_nFlags;
    }
}

CMatrix::~CMatrix()
{
    Release();
}

void CMatrix::Release()
{
    // delete[] on a null pointer does nothing, so Release is harmless on an empty matrix and when
    // called twice.
    delete[] m_pValues;
    delete[] m_ppRows;
    m_pValues = nullptr;
    m_ppRows = nullptr;
}

bool CMatrix::Allocate(int rows, int cols)
{
    // Resize has already ensured both counts are positive. The 64-bit product cannot overflow:
    // 70000 x 70000 = 4.9e9 exceeds 2^28 and is refused.
    const int64_t count = static_cast<int64_t>(rows) * cols;
    if (count > kMaxElements) {
        return false;
    }
    // The trailing () value-initialises every element to 0.0.
    double* values = new (std::nothrow) double[static_cast<size_t>(count)]();
    double** rowPtrs = new (std::nothrow) double*[static_cast<size_t>(rows)];
    if (values == nullptr || rowPtrs == nullptr) {
        delete[] values;
        delete[] rowPtrs;
        return false;
    }
    for (int i = 0; i < rows; ++i) {
        rowPtrs[i] = values + static_cast<int64_t>(i) * cols;
    }
    // The members are assigned only after both allocations succeed, so a failure leaves the matrix
    // without storage.
    m_pValues = values;
    m_ppRows = rowPtrs;
    return true;
}

// ---------------------------------------------------------------------------------------------
// Shape and access

void CMatrix::Resize(int rows, int cols)
{
    // Resize always discards the contents, and the new elements are zero. Callers that need the
    // old values copy them first, as Transpose and operator*= do.
    Release();
    if (rows <= 0 || cols <= 0) {
        m_nRows = 0;
        m_nCols = 0;
        m_nFlags = 0;
        return;
    }
    if (!Allocate(rows, cols)) {
        m_nRows = 0;
        m_nCols = 0;
        m_nFlags = 0;
        SetError(MATRIX_NO_MEMORY, "Resize");
        return;
    }
    m_nRows = rows;
    m_nCols = cols;
    // A square shape sets bit 0 and keeps the other bits. A non-square shape clears all flags.
    if (rows == cols) {
        m_nFlags |= 1;
    } else {
        m_nFlags = 0;
    }
}

void CMatrix::SetData(const double* data)
{
    if (m_pValues == nullptr || data == nullptr) {
        return;
    }
    std::memcpy(m_pValues, data, sizeof(double) * static_cast<size_t>(m_nRows) * m_nCols);
}

void CMatrix::SetZero()
{
    if (m_pValues != nullptr) {
        std::memset(m_pValues, 0, sizeof(double) * static_cast<size_t>(m_nRows) * m_nCols);
    }
}

void CMatrix::SetIdentity()
{
    // Rows beyond the column count (a tall matrix) end up as zero rows.
    for (int i = 0; i < m_nRows; ++i) {
        // The shape need not be square: a 2 x 3 matrix becomes [1 0 0; 0 1 0].
        double* row = (*this)[i];
        for (int j = 0; j < m_nCols; ++j) {
            row[j] = (i == j) ? 1.0 : 0.0;
        }
    }
}

CMatrix CMatrix::GetTranspose() const
{
    CMatrix t(m_nCols, m_nRows);
    if (t.m_pValues == nullptr) {
        return t;
    }
    for (int i = 0; i < m_nRows; ++i) {
        for (int j = 0; j < m_nCols; ++j) {
            t[j][i] = (*this)[i][j];
        }
    }
    return t;
}

CMatrix& CMatrix::Transpose()
{
    // An empty matrix stays as it is. Otherwise the transposed copy is taken before Resize wipes
    // the elements.
    CMatrix t = GetTranspose();
    if (m_pValues == nullptr) {
        return *this;
    }
    if (t.m_pValues == nullptr) {
        SetError(MATRIX_NO_MEMORY, "Transpose");
        return *this;
    }
    Resize(t.m_nRows, t.m_nCols);
    if (m_pValues != nullptr) {
        std::memcpy(m_pValues, t.m_pValues, sizeof(double) * static_cast<size_t>(m_nRows) * m_nCols);
    }
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Error record

void CMatrix::SetError(int code, const char* routine) const
{
    // The call overwrites any earlier code, and nothing here clears it back to MATRIX_NO_ERROR.
    // The routine name is cut to 31 characters.
    m_nErrorCode = code;
    std::memset(m_szErrorRoutine, 0, sizeof(m_szErrorRoutine));
    if (routine != nullptr) {
        std::strncpy(m_szErrorRoutine, routine, sizeof(m_szErrorRoutine) - 1);
    }
}

const char* CMatrix::GetErrorText(int code) const
{
    if (code < 0 || code >= MATRIX_ERROR_COUNT) {
        return "";
    }
    return m_szErrorText[code];
}

const char* CMatrix::GetErrorText() const
{
    return GetErrorText(m_nErrorCode);
}

// ---------------------------------------------------------------------------------------------
// Arithmetic

namespace {

// Product rule over the given result shape: element (i, j) = sum over k < inner of
// a[i][k] * b[k][j], ascending k, from 0.0. Each operand is read with its own column count.
void ProductInto(double* out, int rows, int cols, const CMatrix& a, const CMatrix& b, int inner)
{
    for (int i = 0; i < rows; ++i) {
        // With no inner dimension no row pointer of a is formed, and each element stays 0.0.
        const double* ai = inner > 0 ? a[i] : nullptr;
        for (int j = 0; j < cols; ++j) {
            double s = 0.0;
            for (int k = 0; k < inner; ++k) {
                s += ai[k] * b[k][j];
            }
            // out is addressed with the result's column count, which may differ from those of a
            // and b.
            out[static_cast<int64_t>(i) * cols + j] = s;
        }
    }
}

// Element-wise rule over the given shape: out[i][j] = op(a[i][j], b[i][j]), each operand read with
// its own column count (out may be a or b).
template <class Op>
void ElementwiseInto(CMatrix& out, int rows, int cols, const CMatrix& a, const CMatrix& b, Op op)
{
    // out may alias a or b because each position is read before it is written.
    for (int i = 0; i < rows; ++i) {
        double* o = out[i];
        const double* ai = a[i];
        const double* bi = b[i];
        for (int j = 0; j < cols; ++j) {
            o[j] = op(ai[j], bi[j]);
        }
    }
}

}  // namespace

// Operands are read with their own column count over the loop shape: one at least as large as
// that shape is fine (its top-left part is read); only a smaller one is refused.
bool CMatrix::Covers(const CMatrix& b, int rows, int cols)
{
    // For a 2 x 3 shape, a 3 x 3 operand is accepted (its first two rows are read) and a 2 x 2 one
    // is refused.
    return (rows <= 0 || cols <= 0) || (b.m_nRows >= rows && b.m_nCols >= cols);
}

CMatrix CMatrix::operator+(const CMatrix& b) const
{
    if (!Covers(b, m_nRows, m_nCols)) {
        ReportMismatch(*this, "operator+");
        return CMatrix();
    }
    CMatrix r(m_nRows, m_nCols);
    ElementwiseInto(r, r.m_nRows, r.m_nCols, *this, b, [](double x, double y) { return x + y; });
    return r;
}

CMatrix CMatrix::operator-(const CMatrix& b) const
{
    if (!Covers(b, m_nRows, m_nCols)) {
        ReportMismatch(*this, "operator-");
        return CMatrix();
    }
    CMatrix r(m_nRows, m_nCols);
    ElementwiseInto(r, r.m_nRows, r.m_nCols, *this, b, [](double x, double y) { return x - y; });
    return r;
}

CMatrix CMatrix::operator-() const
{
    CMatrix r(m_nRows, m_nCols);
    // n comes from r, so a failed allocation (r empty) skips the loop. The same holds for the
    // scalar forms below.
    const int64_t n = static_cast<int64_t>(r.m_nRows) * r.m_nCols;
    for (int64_t i = 0; i < n; ++i) {
        r.m_pValues[i] = -m_pValues[i];
    }
    return r;
}

CMatrix CMatrix::operator*(double s) const
{
    CMatrix r(m_nRows, m_nCols);
    const int64_t n = static_cast<int64_t>(r.m_nRows) * r.m_nCols;
    for (int64_t i = 0; i < n; ++i) {
        r.m_pValues[i] = m_pValues[i] * s;
    }
    return r;
}

CMatrix CMatrix::operator/(double s) const
{
    CMatrix r(m_nRows, m_nCols);
    const int64_t n = static_cast<int64_t>(r.m_nRows) * r.m_nCols;
    for (int64_t i = 0; i < n; ++i) {
        r.m_pValues[i] = m_pValues[i] / s;
    }
    return r;
}

CMatrix CMatrix::operator*(const CMatrix& b) const
{
    // b needs at least m_nCols rows; extra rows are ignored. An empty left operand skips the check
    // and yields an empty result.
    if (m_nRows > 0 && b.m_nRows < m_nCols) {
        ReportMismatch(*this, "operator*");
        return CMatrix();
    }
    CMatrix r(m_nRows, b.m_nCols);
    if (r.m_pValues != nullptr) {
        ProductInto(r.m_pValues, r.m_nRows, r.m_nCols, *this, b, m_nCols);
    }
    return r;
}

void CMatrix::Add(const CMatrix& a, const CMatrix& b)
{
    if (!Covers(a, m_nRows, m_nCols) || !Covers(b, m_nRows, m_nCols)) {
        ReportMismatch(*this, "Add");
        return;
    }
    ElementwiseInto(*this, m_nRows, m_nCols, a, b, [](double x, double y) { return x + y; });
}

void CMatrix::Subtract(const CMatrix& a, const CMatrix& b)
{
    if (!Covers(a, m_nRows, m_nCols) || !Covers(b, m_nRows, m_nCols)) {
        ReportMismatch(*this, "Subtract");
        return;
    }
    ElementwiseInto(*this, m_nRows, m_nCols, a, b, [](double x, double y) { return x - y; });
}

void CMatrix::Multiply(const CMatrix& a, const CMatrix& b)
{
    // The product shape is this matrix's own, with inner dimension a.m_nCols. For this 2 x 2, a
    // must cover 2 x k and b k x 2.
    if (!Covers(a, m_nRows, a.m_nCols) || !Covers(b, a.m_nCols, m_nCols)) {
        ReportMismatch(*this, "Multiply");
        return;
    }
    if (m_pValues == nullptr) {
        return;
    }
    if (this == &a || this == &b) {
        // The result would overwrite an operand while it is read: form it apart first.
        const int64_t n = static_cast<int64_t>(m_nRows) * m_nCols;
        double* tmp = new (std::nothrow) double[static_cast<size_t>(n)];
        if (tmp == nullptr) {
            SetError(MATRIX_NO_MEMORY, "Multiply");
            return;
        }
        ProductInto(tmp, m_nRows, m_nCols, a, b, a.m_nCols);
        std::memcpy(m_pValues, tmp, sizeof(double) * static_cast<size_t>(n));
        delete[] tmp;
        return;
    }
    ProductInto(m_pValues, m_nRows, m_nCols, a, b, a.m_nCols);
}

CMatrix& CMatrix::operator+=(const CMatrix& b)
{
    if (!Covers(b, m_nRows, m_nCols)) {
        ReportMismatch(*this, "operator+=");
        return *this;
    }
    ElementwiseInto(*this, m_nRows, m_nCols, *this, b, [](double x, double y) { return x + y; });
    return *this;
}

CMatrix& CMatrix::operator-=(const CMatrix& b)
{
    if (!Covers(b, m_nRows, m_nCols)) {
        ReportMismatch(*this, "operator-=");
        return *this;
    }
    ElementwiseInto(*this, m_nRows, m_nCols, *this, b, [](double x, double y) { return x - y; });
    return *this;
}

CMatrix& CMatrix::operator*=(double s)
{
    const int64_t n = static_cast<int64_t>(m_nRows) * m_nCols;
    for (int64_t i = 0; i < n; ++i) {
        m_pValues[i] *= s;
    }
    return *this;
}

CMatrix& CMatrix::operator/=(double s)
{
    const int64_t n = static_cast<int64_t>(m_nRows) * m_nCols;
    for (int64_t i = 0; i < n; ++i) {
        m_pValues[i] /= s;
    }
    return *this;
}

CMatrix& CMatrix::operator*=(const CMatrix& b)
{
    // A square b keeps this shape (columns j < cols read from b); another b gives b's columns.
    const int outCols = b.m_nCols == b.m_nRows ? m_nCols : b.m_nCols;
    // For this 2 x 3 and b 3 x 4, outCols is 4: b must cover 3 x 4 and this becomes 2 x 4.
    if (!Covers(b, m_nCols, outCols)) {
        ReportMismatch(*this, "operator*=");
        return *this;
    }
    // The left operand is a copy, so b may be this matrix itself.
    const CMatrix left(*this);
    // right stays readable after Resize even when b is this matrix.
    const CMatrix right(b);
    // Detects a failed copy: storage existed in the source but not in the copy.
    if ((left.m_pValues == nullptr && m_pValues != nullptr) || (right.m_pValues == nullptr && b.m_pValues != nullptr)) {
        SetError(MATRIX_NO_MEMORY, "operator*=");
        return *this;
    }
    // Resize zeroes the elements, but ProductInto then overwrites every one of them from the
    // copies.
    if (right.m_nCols != right.m_nRows) {
        Resize(m_nRows, right.m_nCols);
    }
    if (m_pValues != nullptr) {
        ProductInto(m_pValues, m_nRows, m_nCols, left, right, left.m_nCols);
    }
    return *this;
}

CMatrix& CMatrix::operator=(const CMatrix& b)
{
    // Without this check, Resize would release the source before memcpy reads it.
    if (this == &b) {
        return *this;
    }
    // The target keeps its own error record; only the shape and elements come from b.
    Resize(b.m_nRows, b.m_nCols);
    if (m_pValues != nullptr) {
        std::memcpy(m_pValues, b.m_pValues, sizeof(double) * static_cast<size_t>(m_nRows) * m_nCols);
    }
    return *this;
}

CMatrix& CMatrix::operator=(double s)
{
    const int64_t n = static_cast<int64_t>(m_nRows) * m_nCols;
    if (s == 0.0) {
        SetZero();  // either sign of zero stores +0.0
    } else {
        for (int64_t i = 0; i < n; ++i) {
            m_pValues[i] = s;
        }
    }
    return *this;
}

bool CMatrix::operator==(const CMatrix& b) const
{
    if (m_nRows != b.m_nRows || m_nCols != b.m_nCols) {
        return false;
    }
    for (int i = 0; i < m_nRows; ++i) {
        // memcmp compares bit patterns: -0.0 differs from +0.0, and NaNs with identical bits
        // compare equal.
        if (std::memcmp((*this)[i], b[i], sizeof(double) * static_cast<size_t>(m_nCols)) != 0) {
            return false;
        }
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Matrix times vector

CVector& MultiplyMatrixVector(CVector& out, const CMatrix& m, const CVector& v)
{
    if (out.GetCount() < m.GetRows() || (m.GetRows() > 0 && v.GetCount() < m.GetCols())) {
        ReportMismatch(m, "MultiplyMatrixVector");
        return out;
    }
    // Elements of out beyond m.GetRows() are left untouched.
    for (int i = 0; i < m.GetRows(); ++i) {
        const double* row = m[i];
        double s = 0.0;
        for (int j = 0; j < m.GetCols(); ++j) {
            s += row[j] * v[j];
        }
        out[i] = s;
    }
    return out;
}

CVector CMatrix::MultiplyVector(const CVector& v) const
{
    if (m_nRows > 0 && v.GetCount() < m_nCols) {
        ReportMismatch(*this, "MultiplyVector");
        return CVector();
    }
    CVector out(m_nRows, 1);
    // A failed allocation records MATRIX_NO_MEMORY and returns an empty vector.
    if (out.GetCount() != m_nRows) {
        SetError(MATRIX_NO_MEMORY, "MultiplyVector");
        return CVector();
    }
    MultiplyMatrixVector(out, *this, v);
    return out;
}
