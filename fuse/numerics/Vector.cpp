// CVector: construction, norms, products, sub-vectors, element-wise arithmetic, comparison.
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "fuse/numerics/Matrix.h"
#include "fuse/numerics/NumericsInternal.h"

using numerics_internal::ReportVectorMismatch;

namespace {

// The trailing () zero-fills the array. Non-positive counts and failed allocations both yield
// nullptr, so every caller can treat nullptr as "count 0".
double* AllocValues(int count)
{
    if (count <= 0) {
        return nullptr;
    }
    return new (std::nothrow) double[static_cast<size_t>(count)]();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Construction and lifetime

CVector::CVector() : m_pValues(nullptr), m_nCount(0), m_nFlag(1) {}

CVector::CVector(int count, int flag) : m_pValues(nullptr), m_nCount(0), m_nFlag(flag)
{
    m_pValues = AllocValues(count);
    // The kept count is 0 whenever no storage exists, so m_nCount > 0 always comes with a valid
    // array.
    m_nCount = (m_pValues != nullptr) ? count : 0;
}

// The copy takes the source's flag. A failed allocation yields an empty vector.
CVector::CVector(const CVector& other) : m_pValues(nullptr), m_nCount(0), m_nFlag(other.m_nFlag)
{
    m_pValues = AllocValues(other.m_nCount);
    if (m_pValues != nullptr) {
        m_nCount = other.m_nCount;
        std::memcpy(m_pValues, other.m_pValues, sizeof(double) * static_cast<size_t>(m_nCount));
    }
}

CVector::~CVector()
{
    delete[] m_pValues;
}

// Old contents are discarded, not kept. The new elements are all zero.
void CVector::Resize(int count, int flag)
{
    m_nFlag = flag;
    delete[] m_pValues;
    m_pValues = AllocValues(count);
    m_nCount = (m_pValues != nullptr) ? count : 0;
}

// Unlike the copy constructor, assignment resets the flag to 1 instead of copying b's.
CVector& CVector::operator=(const CVector& b)
{
    if (this == &b) {
        return *this;
    }
    delete[] m_pValues;
    m_nFlag = 1;
    m_pValues = AllocValues(b.m_nCount);
    m_nCount = (m_pValues != nullptr) ? b.m_nCount : 0;
    if (m_nCount > 0) {
        std::memcpy(m_pValues, b.m_pValues, sizeof(double) * static_cast<size_t>(m_nCount));
    }
    return *this;
}

// this is not used. values must supply at least count doubles.
CVector CVector::MakeFromArray(const double* values, int count, int flag) const
{
    CVector r(count, flag);
    if (r.m_nCount > 0) {
        std::memcpy(r.m_pValues, values, sizeof(double) * static_cast<size_t>(r.m_nCount));
    }
    return r;
}

// ---------------------------------------------------------------------------------------------
// Products and norms

double CVector::Norm() const
{
    // An empty vector has norm 0.
    double s = 0.0;
    for (int i = 0; i < m_nCount; ++i) {
        s += m_pValues[i] * m_pValues[i];
    }
    return std::sqrt(s);
}

CVector& CVector::Normalize()
{
    double s = 0.0;
    for (int i = 0; i < m_nCount; ++i) {
        s += m_pValues[i] * m_pValues[i];
    }
    // A zero or empty vector is left as it is instead of being divided by zero.
    if (s > 0.0) {
        const double n = std::sqrt(s);
        for (int i = 0; i < m_nCount; ++i) {
            m_pValues[i] /= n;
        }
    }
    return *this;
}

double CVector::Dot(const CVector& b) const
{
    // Only the first m_nCount entries of b are used. A shorter b yields NaN.
    if (b.m_nCount < m_nCount) {
        ReportVectorMismatch("Dot");
        return std::numeric_limits<double>::quiet_NaN();
    }
    double s = 0.0;
    for (int i = 0; i < m_nCount; ++i) {
        s += m_pValues[i] * b.m_pValues[i];
    }
    return s;
}

CVector& CVector::Cross(const CVector& a, const CVector& b)
{
    // Only the first three entries of each operand are used. The result always has three entries
    // and flag 1.
    if (a.m_nCount < 3 || b.m_nCount < 3) {
        ReportVectorMismatch("Cross");
        return *this;
    }
    // Formed before the storage is replaced, so a or b may be this vector.
    const double c0 = a[1] * b[2] - a[2] * b[1];
    const double c1 = a[2] * b[0] - a[0] * b[2];
    const double c2 = a[0] * b[1] - a[1] * b[0];
    // If allocation fails, this vector keeps its old contents.
    double* values = AllocValues(3);
    if (values == nullptr) {
        return *this;
    }
    delete[] m_pValues;
    m_pValues = values;
    m_nCount = 3;
    m_nFlag = 1;
    m_pValues[0] = c0;
    m_pValues[1] = c1;
    m_pValues[2] = c2;
    return *this;
}

// The matrix is built so that SkewMatrix() * v equals this x v. Example: this = (1, 0, 0) maps v =
// (0, 1, 0) to (0, 0, 1).
CMatrix CVector::SkewMatrix() const
{
    if (m_nCount < 3) {
        ReportVectorMismatch("SkewMatrix");
        return CMatrix();
    }
    const double x = m_pValues[0], y = m_pValues[1], z = m_pValues[2];
    CMatrix m(3, 3);
    if (m.GetData() == nullptr) {
        return m;
    }
    m[0][0] = 0.0; m[0][1] = -z;  m[0][2] = y;
    m[1][0] = z;   m[1][1] = 0.0; m[1][2] = -x;
    m[2][0] = -y;  m[2][1] = x;   m[2][2] = 0.0;
    return m;
}

// The result has a.GetCount() rows and b.GetCount() columns, with entry (i, j) equal to a[i] *
// b[j].
CMatrix OuterProduct(const CVector& a, const CVector& b)
{
    CMatrix m(a.GetCount(), b.GetCount());
    if (m.GetData() == nullptr) {
        return m;
    }
    for (int i = 0; i < m.GetRows(); ++i) {
        for (int j = 0; j < m.GetCols(); ++j) {
            m[i][j] = a[i] * b[j];
        }
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Sub-vectors and growth

CVector CVector::Head(int n) const
{
    // n is clipped to the length, so Head(n) never reads past the end.
    if (n <= 0) {
        return CVector();
    }
    if (n >= m_nCount) {
        return MakeFromArray(m_pValues, m_nCount, 1);
    }
    return MakeFromArray(m_pValues, n, 1);
}

CVector& CVector::Extend(int n)
{
    if (n <= 0) {
        return *this;
    }
    // This refuses growth whose new count would overflow int.
    if (m_nCount > std::numeric_limits<int32_t>::max() - n) {
        ReportVectorMismatch("Extend");
        return *this;
    }
    // The old values are copied to the front. The n new entries stay zero from the allocation.
    double* values = AllocValues(m_nCount + n);
    if (values == nullptr) {
        return *this;
    }
    if (m_nCount > 0) {
        std::memcpy(values, m_pValues, sizeof(double) * static_cast<size_t>(m_nCount));
    }
    delete[] m_pValues;
    m_pValues = values;
    m_nCount += n;
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Element-wise arithmetic

void CVector::Add(const CVector& a, const CVector& b)
{
    // The length of this vector sets how many entries are written. a and b may be longer, and
    // either one may be this vector, since each entry is read before it is written.
    if (a.m_nCount < m_nCount || b.m_nCount < m_nCount) {
        ReportVectorMismatch("Add");
        return;
    }
    for (int i = 0; i < m_nCount; ++i) {
        m_pValues[i] = a.m_pValues[i] + b.m_pValues[i];
    }
}

void CVector::Subtract(const CVector& a, const CVector& b)
{
    if (a.m_nCount < m_nCount || b.m_nCount < m_nCount) {
        ReportVectorMismatch("Subtract");
        return;
    }
    for (int i = 0; i < m_nCount; ++i) {
        m_pValues[i] = a.m_pValues[i] - b.m_pValues[i];
    }
}

CVector CVector::operator+(const CVector& b) const
{
    // The result has the length of this vector, and b may be longer. A shorter b gives an empty
    // vector that keeps this vector's flag.
    if (b.m_nCount < m_nCount) {
        ReportVectorMismatch("operator+");
        return CVector(0, m_nFlag);
    }
    CVector r(m_nCount, m_nFlag);
    for (int i = 0; i < r.m_nCount; ++i) {
        r.m_pValues[i] = m_pValues[i] + b.m_pValues[i];
    }
    return r;
}

CVector CVector::operator-(const CVector& b) const
{
    if (b.m_nCount < m_nCount) {
        ReportVectorMismatch("operator-");
        return CVector(0, m_nFlag);
    }
    CVector r(m_nCount, m_nFlag);
    for (int i = 0; i < r.m_nCount; ++i) {
        r.m_pValues[i] = m_pValues[i] - b.m_pValues[i];
    }
    return r;
}

CVector CVector::operator-() const
{
    // Negation always gives flag 1, while the other arithmetic results keep this vector's flag.
    CVector r(m_nCount, 1);
    for (int i = 0; i < r.m_nCount; ++i) {
        r.m_pValues[i] = -m_pValues[i];
    }
    return r;
}

CVector CVector::operator*(double s) const
{
    CVector r(m_nCount, m_nFlag);
    for (int i = 0; i < r.m_nCount; ++i) {
        r.m_pValues[i] = m_pValues[i] * s;
    }
    return r;
}

CVector CVector::operator/(double s) const
{
    CVector r(m_nCount, m_nFlag);
    for (int i = 0; i < r.m_nCount; ++i) {
        r.m_pValues[i] = m_pValues[i] / s;
    }
    return r;
}

CVector& CVector::operator+=(const CVector& b)
{
    if (b.m_nCount < m_nCount) {
        ReportVectorMismatch("operator+=");
        return *this;
    }
    for (int i = 0; i < m_nCount; ++i) {
        m_pValues[i] += b.m_pValues[i];
    }
    return *this;
}

CVector& CVector::operator-=(const CVector& b)
{
    if (b.m_nCount < m_nCount) {
        ReportVectorMismatch("operator-=");
        return *this;
    }
    for (int i = 0; i < m_nCount; ++i) {
        m_pValues[i] -= b.m_pValues[i];
    }
    return *this;
}

CVector& CVector::operator*=(double s)
{
    for (int i = 0; i < m_nCount; ++i) {
        m_pValues[i] *= s;
    }
    return *this;
}

CVector& CVector::operator/=(double s)
{
    for (int i = 0; i < m_nCount; ++i) {
        m_pValues[i] /= s;
    }
    return *this;
}

CVector& CVector::operator=(double s)
{
    if (m_nCount <= 0) {
        return *this;
    }
    // For a zero value, memset writes all-zero bytes, which is +0.0 for double.
    if (s == 0.0) {
        std::memset(m_pValues, 0, sizeof(double) * static_cast<size_t>(m_nCount));  // -0.0 stores +0.0
    } else {
        for (int i = 0; i < m_nCount; ++i) {
            m_pValues[i] = s;
        }
    }
    return *this;
}

// ---------------------------------------------------------------------------------------------
// Comparison

bool CVector::operator==(const CVector& b) const
{
    // The flag is not compared. Because the comparison is bytewise, NaNs with equal bits compare
    // equal, while +0.0 and -0.0 differ.
    if (m_nCount != b.m_nCount) {
        return false;
    }
    if (m_nCount == 0) {
        return true;
    }
    return std::memcmp(m_pValues, b.m_pValues, sizeof(double) * static_cast<size_t>(m_nCount)) == 0;
}
