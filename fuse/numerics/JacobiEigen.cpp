// Eigenvalues and eigenvectors of a real symmetric matrix by the cyclic Jacobi method with
// threshold sweeps; results sorted by decreasing eigenvalue with a majority sign rule.
#include <cmath>
#include <new>

#include "fuse/numerics/Matrix.h"
#include "fuse/numerics/NumericsInternal.h"

using numerics_internal::ReportMismatch;

namespace {

// Upper bound on sweeps. If the off-diagonal sum is still not exactly zero after this many, the
// method returns 0.
const int kMaxSweeps = 20;

// Replaces x by x - s (y + x tau) and y by y + s (x - y tau), both from the old values.
inline void Rotate(double& x, double& y, double s, double tau)
{
    const double g = x;
    const double h = y;
    x = g - s * (h + g * tau);
    y = h + s * (g - h * tau);
}

}  // namespace

// Only the strict upper triangle of this matrix is read and rotated. On convergence it is left all
// zero, while the diagonal and lower triangle keep their input values. d receives the eigenvalues
// and the columns of V the eigenvectors. Only the first n entries of d and the top-left n x n of V
// are written.
int CMatrix::JacobiEigen(CVector& d, CMatrix& V)
{
    const int n = m_nCols;
    // V may not be this matrix, because both are written during the sweeps.
    if (m_nRows != n || d.GetCount() < n || V.GetRows() < n || V.GetCols() < n || &V == this) {
        ReportMismatch(*this, "JacobiEigen");
        return 0;
    }
    if (n == 0) {
        return 1;
    }
    // b holds the diagonal at the start of a sweep and z collects that sweep's diagonal shifts.
    // Folding z into b once per sweep limits rounding drift in d.
    double* b = new (std::nothrow) double[static_cast<size_t>(n)];
    double* z = new (std::nothrow) double[static_cast<size_t>(n)];
    if (b == nullptr || z == nullptr) {
        delete[] b;
        delete[] z;
        SetError(MATRIX_NO_MEMORY, "JacobiEigen");
        return 0;
    }
    CMatrix& A = *this;

    // V starts as the identity so that it accumulates the product of all rotations.
    for (int p = 0; p < n; ++p) {
        for (int q = 0; q < n; ++q) {
            V[p][q] = (p == q) ? 1.0 : 0.0;
        }
    }
    for (int p = 0; p < n; ++p) {
        b[p] = d[p] = A[p][p];
        z[p] = 0.0;
    }

    bool done = false;
    for (int i = 0; i < kMaxSweeps; ++i) {
        double sum = 0.0;
        for (int p = 0; p < n - 1; ++p) {
            for (int q = p + 1; q < n; ++q) {
                sum += std::fabs(A[p][q]);
            }
        }
        if (sum == 0.0) {
            done = true;
            break;
        }
        // The first three sweeps only rotate elements above 0.2 * sum / n^2, so the large ones go
        // first. For n = 3 and sum = 0.9 the threshold is 0.02. Later sweeps rotate every non-zero
        // element.
        const double threshold = (i < 3) ? 0.2 * sum / static_cast<double>(n * n) : 0.0;
        for (int p = 0; p < n - 1; ++p) {
            for (int q = p + 1; q < n; ++q) {
                const double g = 100.0 * std::fabs(A[p][q]);
                // From the fifth sweep on, an element whose hundredfold magnitude vanishes when
                // added to both |d[p]| and |d[q]| is set to zero without a rotation.
                if (i > 3 && std::fabs(d[p]) + g == std::fabs(d[p]) && std::fabs(d[q]) + g == std::fabs(d[q])) {
                    A[p][q] = 0.0;
                } else if (std::fabs(A[p][q]) > threshold) {
                    double h = d[q] - d[p];
                    double t;
                    // When a[p][q] is negligible against h, t = a[p][q] / h is the small-angle
                    // root.
                    if (std::fabs(h) + g == std::fabs(h)) {
                        t = A[p][q] / h;
                    } else {
                        // theta = (d[q] - d[p]) / (2 a[p][q]), and t is the smaller root of t^2 +
                        // 2 theta t - 1 = 0. With d[p] = d[q], theta is 0 and t is 1, which gives
                        // a 45-degree rotation with c = s = 1/sqrt(2).
                        const double theta = 0.5 * h / A[p][q];
                        t = 1.0 / (std::fabs(theta) + std::sqrt(1.0 + theta * theta));
                        if (theta < 0.0) {
                            t = -t;
                        }
                    }
                    const double c = 1.0 / std::sqrt(1.0 + t * t);
                    const double s = t * c;
                    const double tau = s / (1.0 + c);
                    h = t * A[p][q];
                    z[p] -= h;
                    z[q] += h;
                    d[p] -= h;
                    d[q] += h;
                    A[p][q] = 0.0;
                    // The three ranges of j address each pair through its upper-triangle position,
                    // so the lower triangle is never read or written.
                    for (int j = 0; j < p; ++j) {
                        Rotate(A[j][p], A[j][q], s, tau);
                    }
                    for (int j = p + 1; j < q; ++j) {
                        Rotate(A[p][j], A[j][q], s, tau);
                    }
                    for (int j = q + 1; j < n; ++j) {
                        Rotate(A[p][j], A[q][j], s, tau);
                    }
                    for (int j = 0; j < n; ++j) {
                        Rotate(V[j][p], V[j][q], s, tau);
                    }
                }
            }
        }
        for (int p = 0; p < n; ++p) {
            b[p] += z[p];
            d[p] = b[p];
            z[p] = 0.0;
        }
    }
    delete[] b;
    delete[] z;
    // Without convergence, d and V keep the last sweep's values unsorted, and no error record is
    // set.
    if (!done) {
        return 0;
    }

    // Decreasing order; among equal values the later index is taken.
    for (int l = 0; l < n - 1; ++l) {
        // Selection sort. For d = (1, 3, 3) the first pass picks index 2 (the later tie), giving
        // (3, 3, 1).
        int k = l;
        double best = d[l];
        for (int j = l + 1; j < n; ++j) {
            if (d[j] >= best) {
                best = d[j];
                k = j;
            }
        }
        if (k != l) {
            d[k] = d[l];
            d[l] = best;
            for (int j = 0; j < n; ++j) {
                const double t = V[j][l];
                V[j][l] = V[j][k];
                V[j][k] = t;
            }
        }
    }

    // Sign rule: a column with fewer than ceil(n / 2) non-negative entries is negated.
    const int half = (n + 1) / 2;
    // For n = 3, half is 2. A column (-0.6, -0.8, 0.0) has one non-negative entry, so it becomes
    // (0.6, 0.8, -0.0).
    for (int j = 0; j < n; ++j) {
        int nonNegative = 0;
        for (int r = 0; r < n; ++r) {
            if (V[r][j] >= 0.0) {
                ++nonNegative;
            }
        }
        if (nonNegative < half) {
            for (int r = 0; r < n; ++r) {
                V[r][j] = -V[r][j];
            }
        }
    }
    return 1;
}
