// Singular value decomposition (Householder bidiagonalisation and implicit-shift QR), the
// pseudo-inverse and least-squares solutions built on it, and the straight-line fit.
#include <cmath>
#include <cstring>
#include <limits>

#include "fuse/numerics/Matrix.h"
#include "fuse/numerics/NumericsInternal.h"

using numerics_internal::ReportMismatch;

namespace {

// Convergence tests allowed per singular value.
const int kMaxSvdTests = 30;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Scalar helpers

double Square(double x)
{
    // Zero, including -0.0, comes back as +0.0 without a multiplication.
    return (x == 0.0) ? 0.0 : x * x;
}

// Computes sqrt(a^2 + b^2) by scaling with the larger magnitude, so squaring cannot overflow or
// underflow. Example: a = 3, b = 4 gives p = 3, q = 4, and the result is 4 * sqrt(1 + 0.5625) = 5.
// Two zeros return 0 instead of dividing by zero.
double Hypotenuse(double a, double b)
{
    const double p = std::fabs(a);
    const double q = std::fabs(b);
    if (p > q) {
        return p * std::sqrt(1.0 + Square(q / p));
    }
    if (q == 0.0) {
        return 0.0;
    }
    return q * std::sqrt(1.0 + Square(p / q));
}

// Returns |a| with the sign of b. A b of -0.0 counts as non-negative, so TransferSign(2, -0.0) is
// +2.
double TransferSign(double a, double b)
{
    return (b >= 0.0) ? std::fabs(a) : -std::fabs(a);
}

// When a > b is false (equal values, or either one is NaN), b is returned.
double MaxDouble(double a, double b)
{
    return (a > b) ? a : b;
}

// ---------------------------------------------------------------------------------------------
// Decomposition

int CMatrix::SingularVlueDecomposition(CMatrix& a, CVector& w, CMatrix& v, bool* converged)
{
    // Works on a in place. On success a holds the m x n U, w holds the n singular values
    // (non-negative, in no particular order) and v holds the n x n V, with the original a equal to
    // U diag(w) V^T. The flag turns true only on full success.
    if (converged != nullptr) {
        *converged = false;
    }
    // v is resized and written while a is still read, so the two must be different objects.
    if (&v == &a) {
        ReportMismatch(*this, "SingularVlueDecomposition");
        return m_nErrorCode;
    }
    const int m = a.GetRows();
    const int n = a.GetCols();
    CVector e(n, 1);
    w.Resize(n, 1);
    v.Resize(n, n);
    // A size other than n after resizing is treated as a failed allocation.
    if (e.GetCount() != n || w.GetCount() != n || v.GetRows() != n) {
        SetError(MATRIX_NO_MEMORY, "SingularVlueDecomposition");
        return m_nErrorCode;
    }

    // bound collects max(|w[i]| + |e[i]|) over the bidiagonal. Later it is the scale for the
    // negligibility tests: x + bound == bound means x is below the rounding of bound.
    double g = 0.0, scale = 0.0, bound = 0.0;
    double f, h, s;
    int l = 0;

    // Householder reduction to bidiagonal form.
    for (int i = 0; i < n; ++i) {
        l = i + 1;
        // e holds the superdiagonal. The value comes from the previous row step, so on i = 0 it is
        // 0.
        e[i] = scale * g;
        g = s = scale = 0.0;
        if (i < m) {
            for (int k = i; k < m; ++k) {
                scale += std::fabs(a[k][i]);
            }
            // A column that is already zero below the diagonal needs no reflection. w[i] then
            // becomes 0.
            if (scale != 0.0) {
                for (int k = i; k < m; ++k) {
                    a[k][i] /= scale;
                    s += a[k][i] * a[k][i];
                }
                f = a[i][i];
                // The sign of g is chosen opposite to f, so f - g adds magnitudes and avoids
                // cancellation.
                g = -TransferSign(std::sqrt(s), f);
                h = f * g - s;
                a[i][i] = f - g;
                for (int j = l; j < n; ++j) {
                    s = 0.0;
                    for (int k = i; k < m; ++k) {
                        s += a[k][i] * a[k][j];
                    }
                    f = s / h;
                    for (int k = i; k < m; ++k) {
                        a[k][j] += f * a[k][i];
                    }
                }
                for (int k = i; k < m; ++k) {
                    a[k][i] *= scale;
                }
            }
        }
        w[i] = scale * g;
        g = s = scale = 0.0;
        // The row reflection zeroes a[i][l+1..n-1]. The last column has nothing to the right of
        // the superdiagonal, so it is skipped.
        if (i < m && i != n - 1) {
            for (int k = l; k < n; ++k) {
                scale += std::fabs(a[i][k]);
            }
            if (scale != 0.0) {
                for (int k = l; k < n; ++k) {
                    a[i][k] /= scale;
                    s += a[i][k] * a[i][k];
                }
                f = a[i][l];
                g = -TransferSign(std::sqrt(s), f);
                h = f * g - s;
                a[i][l] = f - g;
                for (int k = l; k < n; ++k) {
                    // e is scratch here, holding the scaled reflector. e[l] is overwritten with
                    // its real value in the next iteration.
                    e[k] = a[i][k] / h;
                }
                for (int j = l; j < m; ++j) {
                    s = 0.0;
                    for (int k = l; k < n; ++k) {
                        s += a[j][k] * a[i][k];
                    }
                    for (int k = l; k < n; ++k) {
                        a[j][k] += s * e[k];
                    }
                }
                for (int k = l; k < n; ++k) {
                    a[i][k] *= scale;
                }
            }
        }
        bound = MaxDouble(bound, std::fabs(w[i]) + std::fabs(e[i]));
    }

    // Accumulation of the right-hand transformations.
    for (int i = n - 1; i >= 0; --i) {
        // The row reflectors stored in a are expanded into V from the bottom up. Each i uses the g
        // and l left by the previous, larger i.
        if (i < n - 1) {
            if (g != 0.0) {
                for (int j = l; j < n; ++j) {
                    v[j][i] = (a[i][j] / a[i][l]) / g;
                }
                for (int j = l; j < n; ++j) {
                    s = 0.0;
                    for (int k = l; k < n; ++k) {
                        s += a[i][k] * v[k][j];
                    }
                    for (int k = l; k < n; ++k) {
                        v[k][j] += s * v[k][i];
                    }
                }
            }
            for (int j = l; j < n; ++j) {
                v[i][j] = 0.0;
                v[j][i] = 0.0;
            }
        }
        v[i][i] = 1.0;
        g = e[i];
        l = i;
    }

    // Accumulation of the left-hand transformations.
    for (int i = (m < n ? m : n) - 1; i >= 0; --i) {
        l = i + 1;
        g = w[i];
        for (int j = l; j < n; ++j) {
            a[i][j] = 0.0;
        }
        // A zero singular value leaves a zero column plus the 1 added below.
        if (g != 0.0) {
            g = 1.0 / g;
            for (int j = l; j < n; ++j) {
                s = 0.0;
                for (int k = l; k < m; ++k) {
                    s += a[k][i] * a[k][j];
                }
                f = (s / a[i][i]) * g;
                for (int k = i; k < m; ++k) {
                    a[k][j] += f * a[k][i];
                }
            }
            for (int j = i; j < m; ++j) {
                a[j][i] *= g;
            }
        } else {
            for (int j = i; j < m; ++j) {
                a[j][i] = 0.0;
            }
        }
        a[i][i] += 1.0;
    }

    // Diagonalisation of the bidiagonal form.
    for (int k = n - 1; k >= 0; --k) {
        // Each singular value gets at most kMaxSvdTests QR sweeps before the routine gives up.
        for (int test = 1; test <= kMaxSvdTests; ++test) {
            bool cancel = true;
            for (l = k; l >= 0; --l) {
                // e[0] is always 0; the explicit stop at l = 0 also holds when bound is not a
                // number, so w[-1] is never read.
                if (l == 0 || std::fabs(e[l]) + bound == bound) {
                    cancel = false;
                    break;
                }
                if (std::fabs(w[l - 1]) + bound == bound) {
                    break;
                }
            }
            // A negligible w[l-1] lets e[l] be rotated away into the rows of U by Givens
            // rotations, which splits the bidiagonal at l.
            if (cancel) {
                const int nm = l - 1;
                double c = 0.0;
                s = 1.0;
                for (int i = l; i <= k; ++i) {
                    f = s * e[i];
                    e[i] = c * e[i];
                    if (std::fabs(f) + bound == bound) {
                        break;
                    }
                    g = w[i];
                    h = Hypotenuse(f, g);
                    w[i] = h;
                    h = 1.0 / h;
                    c = g * h;
                    s = -f * h;
                    for (int j = 0; j < m; ++j) {
                        const double y = a[j][nm];
                        const double z = a[j][i];
                        a[j][nm] = y * c + z * s;
                        a[j][i] = z * c - y * s;
                    }
                }
            }
            double z = w[k];
            // The bottom block has shrunk to one value, so w[k] has converged. A negative value is
            // made positive by negating column k of V, which keeps U diag(w) V^T unchanged.
            if (l == k) {
                if (z < 0.0) {
                    w[k] = -z;
                    for (int j = 0; j < n; ++j) {
                        v[j][k] = -v[j][k];
                    }
                }
                break;
            }
            // A failure leaves a, w and v partly transformed, and the flag stays false.
            if (test == kMaxSvdTests) {
                SetError(MATRIX_NO_CONVERGENCE, "SingularVlueDecomposition");
                return MATRIX_NO_CONVERGENCE;
            }
            // Shift from the bottom 2 x 2 minor.
            double x = w[l];
            const int nm = k - 1;
            double y = w[nm];
            g = e[nm];
            h = e[k];
            // f is formed from the trailing 2 x 2 block of B^T B. The second f is the first bulge
            // entry, shifted by the eigenvalue of that block closer to w[k]^2.
            f = ((y - z) * (y + z) + (g - h) * (g + h)) / (2.0 * h * y);
            g = Hypotenuse(f, 1.0);
            f = ((x - z) * (x + z) + h * ((y / (f + TransferSign(g, f))) - h)) / x;
            // QR sweep.
            double c = 1.0;
            s = 1.0;
            // Each step applies one rotation to columns j and j+1 of V and one to the same columns
            // of U. This moves the bulge one place down until it leaves at k.
            for (int j = l; j <= nm; ++j) {
                const int i = j + 1;
                g = e[i];
                y = w[i];
                h = s * g;
                g = c * g;
                z = Hypotenuse(f, h);
                e[j] = z;
                c = f / z;
                s = h / z;
                f = x * c + g * s;
                g = g * c - x * s;
                h = y * s;
                y *= c;
                for (int r = 0; r < n; ++r) {
                    const double xr = v[r][j];
                    const double zr = v[r][i];
                    v[r][j] = xr * c + zr * s;
                    v[r][i] = zr * c - xr * s;
                }
                z = Hypotenuse(f, h);
                w[j] = z;
                // With z zero, the previous c and s are kept so that no division by zero happens.
                if (z != 0.0) {
                    z = 1.0 / z;
                    c = f * z;
                    s = h * z;
                }
                f = c * g + s * y;
                x = c * y - s * g;
                for (int r = 0; r < m; ++r) {
                    const double yr = a[r][j];
                    const double zr = a[r][i];
                    a[r][j] = yr * c + zr * s;
                    a[r][i] = zr * c - yr * s;
                }
            }
            e[l] = 0.0;
            e[k] = f;
            w[k] = x;
        }
    }
    if (converged != nullptr) {
        *converged = true;
    }
    // On success the holder's current error code is returned unchanged. Callers that test for 0
    // therefore also see any error recorded earlier.
    return m_nErrorCode;
}

// ---------------------------------------------------------------------------------------------
// Pseudo-inverse and least squares

namespace {

// V diag(1/w) U^T from a finished decomposition of an m x n matrix. A singular value that is
// zero, or zero within the rounding of the decomposition (at most max(m, n) * epsilon times the
// largest one), contributes 0: the Moore-Penrose pseudo-inverse. Without that rule a
// rank-deficient matrix would put infinite or huge meaningless values into the result; the
// values of a full-rank matrix lie far above the bound and enter as 1/w unchanged.
CMatrix PseudoInverseFromSvd(CMatrix& u, const CVector& w, const CMatrix& v, int m)
{
    // The tolerance is relative to the largest singular value. Example: m = 3, n = 2, wMax = 10
    // gives a bound of 3 * 2.2e-16 * 10, about 6.7e-15.
    const int n = w.GetCount();
    double wMax = 0.0;
    for (int i = 0; i < n; ++i) {
        wMax = MaxDouble(wMax, w[i]);
    }
    const double bound = static_cast<double>(m > n ? m : n) * std::numeric_limits<double>::epsilon() * wMax;
    CMatrix sInv(n, n);
    sInv.SetZero();
    for (int i = 0; i < n; ++i) {
        sInv[i][i] = (w[i] <= bound) ? 0.0 : 1.0 / w[i];
    }
    // Multiplying V by the diagonal sInv scales column i of V by 1/w[i].
    CMatrix t1 = v * sInv;
    // u is transposed in place, so the caller's u no longer holds U afterwards.
    u.Transpose();
    return t1 * u;
}

}  // namespace

CMatrix CMatrix::PseudoInverse() const
{
    // The decomposition overwrites its input, so it runs on a copy. A row count other than m_nRows
    // means the copy could not be allocated.
    CMatrix u(*this);
    CMatrix v(m_nCols, m_nCols);
    CVector w(m_nCols, 1);
    CMatrix p;
    if (u.GetRows() != m_nRows) {
        SetError(MATRIX_NO_MEMORY, "PseudoInverse");
        return p;
    }
    // The const_cast lets the decomposition record its errors on this matrix. Any failure returns
    // an empty matrix.
    const int r = const_cast<CMatrix*>(this)->SingularVlueDecomposition(u, w, v);
    if (r == 0) {
        CMatrix t2 = PseudoInverseFromSvd(u, w, v, m_nRows);
        p = t2;
    }
    return p;
}

CVector CMatrix::SolveLeastSquares(const CVector& b) const
{
    CVector x;
    // b must have at least m_nRows entries.
    if (b.GetCount() < m_nRows) {
        ReportMismatch(*this, "SolveLeastSquares");
        return x;
    }
    CMatrix u(*this);
    CMatrix v(m_nCols, m_nCols);
    CVector w(m_nCols, 1);
    if (u.GetRows() != m_nRows) {
        SetError(MATRIX_NO_MEMORY, "SolveLeastSquares");
        return x;
    }
    // Gives the minimum-norm least-squares solution x = A+ b of n entries. If the decomposition
    // fails, x stays empty.
    const int r = const_cast<CMatrix*>(this)->SingularVlueDecomposition(u, w, v);
    if (r == 0) {
        x.Resize(m_nCols, 1);
        CMatrix t2 = PseudoInverseFromSvd(u, w, v, m_nRows);
        CVector product(t2.GetRows(), 1);
        MultiplyMatrixVector(product, t2, b);
        x = product;
    }
    return x;
}

// ---------------------------------------------------------------------------------------------
// Straight-line fit

bool FitLineLeastSquares(const double* x, const double* y, int count, double* coefficients)
{
    // Fits y = coefficients[0] * x + coefficients[1] through the normal equations (X^T X) c = X^T
    // y.
    if (count <= 0 || x == nullptr || y == nullptr || coefficients == nullptr) {
        std::printf("FitLineLeastSquares: invalid arguments (count %d)\n", count);
        return false;
    }
    // Each row of the design matrix is (x[i], 1), so X^T X is [[sum x^2, sum x], [sum x, count]].
    CMatrix X(count, 2);
    CMatrix Y(count, 1);  // one row per point, whatever the count
    if (X.GetRows() != count || Y.GetRows() != count) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        X[i][0] = x[i];
        X[i][1] = 1.0;
        Y[i][0] = y[i];
    }
    CMatrix Xt(X);
    Xt.Transpose();
    const CMatrix XtX = Xt * X;
    // The pseudo-inverse keeps rank-deficient cases, such as a single point or equal x values,
    // from failing; they get the minimum-norm coefficients. Example: points (0, 1) and (1, 3) give
    // X^T X = [[1, 1], [1, 2]], inverse [[2, -1], [-1, 1]], X^T y = (3, 4), and so coefficients
    // (2, 1).
    const CMatrix P = XtX.PseudoInverse();
    // A failed pseudo-inverse comes back empty, so its shape reveals the failure.
    if (P.GetRows() != 2 || P.GetCols() != 2) {
        return false;
    }
    const CMatrix R = (P * Xt) * Y;
    if (R.GetRows() != 2 || R.GetCols() != 1) {
        return false;
    }
    coefficients[0] = R[0][0];
    coefficients[1] = R[1][0];
    return true;
}
