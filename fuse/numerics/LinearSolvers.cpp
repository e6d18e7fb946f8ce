// Direct solvers of CMatrix: Gauss-Jordan elimination with full pivoting, Crout LU
// decomposition with partial pivoting and implicit scaling, back substitution, determinant
// and inverse.
#include <cmath>
#include <cstring>
#include <new>

#include "fuse/numerics/Matrix.h"
#include "fuse/numerics/NumericsInternal.h"

using numerics_internal::ReportMismatch;

namespace {

// Replaces an exactly zero pivot of the LU decomposition so the factorisation completes.
const double kTinyPivot = 1.0e-20;

inline void SwapValues(double& a, double& b)
{
    const double t = a;
    a = b;
    b = t;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Gauss-Jordan

int CMatrix::GaussJordan(CMatrix& a, CMatrix& b)
{
    const int n = a.GetRows();
    // b holds n rows and m columns; a matrix with no columns is stored empty (0 x 0).
    const bool bEmpty = (b.GetRows() == 0 && b.GetCols() == 0);
    if (a.GetCols() != n || (!bEmpty && b.GetRows() != n) || &a == &b) {
        ReportMismatch(*this, "GaussJordan");
        return m_nErrorCode;
    }
    const int m = bEmpty ? 0 : b.GetCols();
    if (n == 0) {
        return m_nErrorCode;
    }

    int* used = new (std::nothrow) int[static_cast<size_t>(n)]();
    int* pivotRow = new (std::nothrow) int[static_cast<size_t>(n)]();
    int* pivotCol = new (std::nothrow) int[static_cast<size_t>(n)]();
    if (used == nullptr || pivotRow == nullptr || pivotCol == nullptr) {
        delete[] used;
        delete[] pivotRow;
        delete[] pivotCol;
        SetError(MATRIX_NO_MEMORY, "GaussJordan");
        return m_nErrorCode;
    }

    bool singular = false;
    for (int i = 0; i < n && !singular; ++i) {
        // Pivot search over the rows and columns not yet used; among equal magnitudes the last
        // one in row-major order wins.
        double big = 0.0;
        int r = -1;
        int q = -1;
        for (int j = 0; j < n && !singular; ++j) {
            if (used[j] == 1) {
                continue;
            }
            for (int k = 0; k < n; ++k) {
                if (used[k] == 0) {
                    const double v = std::fabs(a[j][k]);
                    if (v >= big) {
                        big = v;
                        r = j;
                        q = k;
                    }
                } else if (used[k] > 1) {
                    singular = true;
                    break;
                }
            }
        }
        // No candidate at all means every candidate was NaN: nothing can serve as pivot.
        if (singular || q < 0) {
            singular = true;
            break;
        }
        ++used[q];
        if (r != q) {
            for (int k = 0; k < n; ++k) {
                SwapValues(a[r][k], a[q][k]);
            }
            for (int k = 0; k < m; ++k) {
                SwapValues(b[r][k], b[q][k]);
            }
        }
        pivotRow[i] = r;
        pivotCol[i] = q;
        if (a[q][q] == 0.0) {
            singular = true;
            break;
        }
        const double p = 1.0 / a[q][q];
        a[q][q] = 1.0;
        for (int k = 0; k < n; ++k) {
            a[q][k] *= p;
        }
        for (int k = 0; k < m; ++k) {
            b[q][k] *= p;
        }
        for (int l = 0; l < n; ++l) {
            if (l == q) {
                continue;
            }
            const double f = a[l][q];
            a[l][q] = 0.0;
            for (int k = 0; k < n; ++k) {
                a[l][k] -= a[q][k] * f;
            }
            for (int k = 0; k < m; ++k) {
                b[l][k] -= b[q][k] * f;
            }
        }
    }

    if (!singular) {
        // Undo the column exchanges implied by the pivot choices.
        for (int l = n - 1; l >= 0; --l) {
            if (pivotRow[l] != pivotCol[l]) {
                for (int k = 0; k < n; ++k) {
                    SwapValues(a[k][pivotRow[l]], a[k][pivotCol[l]]);
                }
            }
        }
    } else {
        SetError(MATRIX_SINGULAR, "GaussJordan");
    }

    delete[] used;
    delete[] pivotRow;
    delete[] pivotCol;
    return m_nErrorCode;
}

// ---------------------------------------------------------------------------------------------
// LU decomposition

int CMatrix::LUDecomposition(CMatrix& a, int* pivot, double& parity, bool* succeeded)
{
    if (succeeded != nullptr) {
        *succeeded = false;
    }
    const int n = a.GetCols();
    parity = 1.0;
    if (a.GetRows() != n || (n > 0 && pivot == nullptr)) {
        ReportMismatch(*this, "LUDecomposition");
        return m_nErrorCode;
    }
    CVector scale(n, 1);
    if (scale.GetCount() != n) {
        SetError(MATRIX_NO_MEMORY, "LUDecomposition");
        return m_nErrorCode;
    }

    // Implicit scaling: 1 / largest magnitude of each row. An all-zero row fails before
    // anything of a or of the pivot array is written.
    for (int i = 0; i < n; ++i) {
        double big = 0.0;
        for (int j = 0; j < n; ++j) {
            const double v = std::fabs(a[i][j]);
            if (v > big) {
                big = v;
            }
        }
        if (big == 0.0) {
            SetError(MATRIX_SINGULAR, "LUDecomposition");
            return 1;
        }
        scale[i] = 1.0 / big;
    }

    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < j; ++i) {
            double sum = a[i][j];
            for (int k = 0; k < i; ++k) {
                sum -= a[i][k] * a[k][j];
            }
            a[i][j] = sum;
        }
        double big = 0.0;
        int imax = j;
        for (int i = j; i < n; ++i) {
            double sum = a[i][j];
            for (int k = 0; k < j; ++k) {
                sum -= a[i][k] * a[k][j];
            }
            a[i][j] = sum;
            const double v = scale[i] * std::fabs(sum);
            if (v >= big) {
                big = v;
                imax = i;
            }
        }
        if (imax != j) {
            for (int k = 0; k < n; ++k) {
                SwapValues(a[imax][k], a[j][k]);
            }
            parity = -parity;
            scale[imax] = scale[j];
        }
        pivot[j] = imax;
        if (a[j][j] == 0.0) {
            a[j][j] = kTinyPivot;
        }
        if (j != n - 1) {
            const double inv = 1.0 / a[j][j];
            for (int i = j + 1; i < n; ++i) {
                a[i][j] *= inv;
            }
        }
    }
    if (succeeded != nullptr) {
        *succeeded = true;
    }
    return m_nErrorCode;
}

int CMatrix::LUBackSubstitution(const CMatrix& lu, const int* pivot, CVector& b)
{
    const int n = lu.GetCols();
    if (lu.GetRows() != n || b.GetCount() < n || (n > 0 && pivot == nullptr)) {
        ReportMismatch(*this, "LUBackSubstitution");
        return m_nErrorCode;
    }
    for (int i = 0; i < n; ++i) {
        if (pivot[i] < 0 || pivot[i] >= n) {
            ReportMismatch(*this, "LUBackSubstitution");
            return m_nErrorCode;
        }
    }

    // Forward pass with the row permutation; leading zeros of the permuted right-hand side
    // are skipped.
    int first = -1;
    for (int i = 0; i < n; ++i) {
        const int ip = pivot[i];
        double s = b[ip];
        b[ip] = b[i];
        if (first >= 0) {
            for (int j = first; j <= i - 1; ++j) {
                s -= lu[i][j] * b[j];
            }
        } else if (s != 0.0) {
            first = i;
        }
        b[i] = s;
    }
    // Backward pass.
    for (int i = n - 1; i >= 0; --i) {
        double s = b[i];
        for (int j = i + 1; j < n; ++j) {
            s -= lu[i][j] * b[j];
        }
        b[i] = s / lu[i][i];
    }
    return m_nErrorCode;
}

// ---------------------------------------------------------------------------------------------
// Determinant and inverse

double CMatrix::Determinant() const
{
    if (m_nRows != m_nCols) {
        ReportMismatch(*this, "Determinant");
        return 0.0;
    }
    CMatrix copy(*this);
    const int n = m_nRows;
    if (copy.GetRows() != n) {
        SetError(MATRIX_NO_MEMORY, "Determinant");
        return 0.0;
    }
    int* pivot = new (std::nothrow) int[static_cast<size_t>(n > 0 ? n : 1)];
    if (pivot == nullptr) {
        SetError(MATRIX_NO_MEMORY, "Determinant");
        return 0.0;
    }
    double parity = 1.0;
    // The holder is this matrix: it collects the error record while keeping its elements.
    const_cast<CMatrix*>(this)->LUDecomposition(copy, pivot, parity);
    // After a failure on an all-zero row the copy is untouched and its diagonal holds that
    // row's zero, so the product is 0.
    double det = parity;
    for (int i = 0; i < n; ++i) {
        det *= copy[i][i];
    }
    delete[] pivot;
    return det;
}

CMatrix CMatrix::Inverse() const
{
    if (m_nRows != m_nCols) {
        ReportMismatch(*this, "Inverse");
        return CMatrix();
    }
    const int n = m_nRows;
    CMatrix copy(*this);
    CMatrix result(n, n);
    CVector col(n, 1);
    int* pivot = new (std::nothrow) int[static_cast<size_t>(n > 0 ? n : 1)];
    if (copy.GetRows() != n || result.GetRows() != n || col.GetCount() != n || pivot == nullptr) {
        delete[] pivot;
        SetError(MATRIX_NO_MEMORY, "Inverse");
        return CMatrix();
    }
    CMatrix* holder = const_cast<CMatrix*>(this);
    double parity = 1.0;
    bool factorised = false;
    holder->LUDecomposition(copy, pivot, parity, &factorised);
    if (!factorised) {
        // No pivot indices were produced: the inverse does not exist. The result stays the
        // zero matrix and the error record of this matrix tells why.
        delete[] pivot;
        return result;
    }
    for (int i = 0; i < n; ++i) {
        col = 0.0;
        col[i] = 1.0;
        holder->LUBackSubstitution(copy, pivot, col);
        for (int j = 0; j < n; ++j) {
            result[j][i] = col[j];
        }
    }
    delete[] pivot;
    return result;
}

CMatrix& CMatrix::Invert()
{
    CMatrix r = Inverse();
    if (r.GetRows() != m_nRows || r.GetCols() != m_nCols) {
        // Not square, or out of memory: the matrix keeps its elements; the error record says why.
        return *this;
    }
    Resize(r.GetRows(), r.GetCols());
    if (m_pValues != nullptr) {
        std::memcpy(m_pValues, r.GetData(), sizeof(double) * static_cast<size_t>(m_nRows) * m_nCols);
    }
    return *this;
}
