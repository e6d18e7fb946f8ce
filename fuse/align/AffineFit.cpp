// Affine and similarity fits and the Jacobi SVD solver behind them.
#include "fuse/align/AffineFit.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <utility>

namespace {

// Strides are in bytes, so rows may be padded beyond their element count.
inline double* Row(double* base, size_t stride, int i) {
    return reinterpret_cast<double*>(reinterpret_cast<uint8_t*>(base) + stride * (size_t)i);
}

inline double Dot(const double* a, const double* b, int m) {
    double s = 0.0;
    for (int k = 0; k < m; ++k) s += a[k] * b[k];
    return s;
}

// The smallest normal double; JacobiSVD treats a singular value at or below it as a null direction
// to be replaced.
constexpr double kMinNormal = 2.2250738585072014e-308;
// Ten times the double epsilon: a column pair counts as orthogonal once the dot product is at most
// this times the product of their norms.
constexpr double kSvdEps = 2.220446049250313e-15;
// Twice the double epsilon: singular values below this fraction of their sum are dropped from the
// solve.
constexpr double kThresholdEps = 4.440892098500626e-16;

// The solve of both sizes: A (n x n), work arrays At, Vt (n x n) and W (n) in `work`.
void SolveWith(const double* A, const double* b, double* x, int n, double* work) {
    // A is transposed so the rows of At are the columns of A. After the SVD the rows of At are the
    // left vectors u_i and the rows of Vt the right vectors v_i, so x = sum over i of v_i (u_i .
    // b) / w_i.
    double* At = work;
    double* Vt = work + (size_t)n * n;
    double* W = work + 2 * (size_t)n * n;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            At[(size_t)i * n + j] = A[(size_t)j * n + i];
            Vt[(size_t)i * n + j] = i == j ? 1.0 : 0.0;
        }
    JacobiSVD(At, sizeof(double) * n, W, Vt, sizeof(double) * n, n, n, n, kMinNormal, kSvdEps);
    double sum = 0.0;
    for (int i = 0; i < n; ++i) sum += W[i];
    // Dropping small singular values gives the minimum-norm solution. For example, singular values
    // summing to 10 give a threshold of about 4.4e-15, and an all-zero A gives threshold 0, every
    // w_i skipped and x all zero.
    const double threshold = kThresholdEps * sum;
    // With b null, x accumulates the n x n pseudo-inverse V W^-1 U^T instead of one vector.
    const size_t outCount = b != nullptr ? (size_t)n : (size_t)n * n;
    for (size_t k = 0; k < outCount; ++k) x[k] = 0.0;
    for (int i = 0; i < n; ++i) {
        // The negated comparison also skips a NaN singular value.
        if (!(std::fabs(W[i]) > threshold)) continue;
        const double* u = At + (size_t)i * n;
        const double* v = Vt + (size_t)i * n;
        if (b != nullptr) {
            const double s = Dot(u, b, n) / W[i];
            for (int k = 0; k < n; ++k) x[k] += s * v[k];
        } else {
            for (int r = 0; r < n; ++r)
                for (int c = 0; c < n; ++c) x[(size_t)r * n + c] += v[r] * (u[c] / W[i]);
        }
    }
}

}  // namespace

// Divides by the larger magnitude before squaring. For 3 and 4: r = 0.75 and 4 * sqrt(1.5625) = 5.
// Two zeros give 0.
double SafeHypot(double a, double b) {
    a = std::fabs(a);
    b = std::fabs(b);
    if (a > b) {
        const double r = b / a;
        return a * std::sqrt(1.0 + r * r);
    }
    if (b > 0.0) {
        const double r = a / b;
        return b * std::sqrt(1.0 + r * r);
    }
    return 0.0;
}

// The low 32 bits times the multiplier plus the high 32 bits as carry form the new 64-bit state.
uint32_t NextMwcRandom(uint64_t* state) {
    *state = (*state & 0xFFFFFFFFull) * 4164903690ull + (*state >> 32);
    return (uint32_t)*state;
}

// W first holds squared row norms. Each sweep rotates every row pair that is not yet orthogonal
// until a sweep makes no rotation. The norms then become the singular values, the rows are sorted
// by them, and the left vectors are normalized.
void JacobiSVD(double* At, size_t atStride, double* W, double* Vt, size_t vtStride, int m, int n, int nLeft,
               double minValue, double eps) {
    for (int i = 0; i < n; ++i) {
        const double* a = Row(At, atStride, i);
        W[i] = Dot(a, a, m);
        if (Vt != nullptr) {
            double* v = Row(Vt, vtStride, i);
            for (int k = 0; k < n; ++k) v[k] = i == k ? 1.0 : 0.0;
        }
    }
    // The number of sweeps is capped at max(m, 30), so a case that does not converge still ends.
    const int maxSweeps = std::max(m, 30);
    for (int sweep = 0; sweep < maxSweeps; ++sweep) {
        bool rotated = false;
        for (int i = 0; i < n - 1; ++i)
            for (int j = i + 1; j < n; ++j) {
                double* ai = Row(At, atStride, i);
                double* aj = Row(At, atStride, j);
                double p = Dot(ai, aj, m);
                if (std::fabs(p) <= eps * std::sqrt(W[i] * W[j])) continue;
                p *= 2.0;
                // The rotation angle comes from 2 ai . aj and the squared-norm gap beta. The
                // branch on the sign of beta keeps the square root away from gamma + beta
                // cancelling. Equal norms (beta = 0) give cs = sn = sqrt(1/2), a 45 degree turn.
                const double beta = W[i] - W[j];
                const double gamma = SafeHypot(p, beta);
                double cs, sn;
                if (beta < 0.0) {
                    sn = std::sqrt((gamma - beta) / (gamma * 2.0));
                    cs = p / (gamma * sn * 2.0);
                } else {
                    cs = std::sqrt((gamma + beta) / (gamma * 2.0));
                    sn = p / (gamma * cs * 2.0);
                }
                for (int k = 0; k < m; ++k) {
                    const double x = ai[k], y = aj[k];
                    ai[k] = cs * x + sn * y;
                    aj[k] = -sn * x + cs * y;
                }
                // The squared norms are recomputed after each rotation, because the next pair test
                // uses them.
                W[i] = Dot(ai, ai, m);
                W[j] = Dot(aj, aj, m);
                if (Vt != nullptr) {
                    double* vi = Row(Vt, vtStride, i);
                    double* vj = Row(Vt, vtStride, j);
                    for (int k = 0; k < n; ++k) {
                        const double x = vi[k], y = vj[k];
                        vi[k] = cs * x + sn * y;
                        vj[k] = -sn * x + cs * y;
                    }
                }
                rotated = true;
            }
        if (!rotated) break;
    }
    for (int i = 0; i < n; ++i) {
        const double* a = Row(At, atStride, i);
        W[i] = std::sqrt(Dot(a, a, m));
    }
    // Selection sort into descending order. The rows of At and Vt move with W only when Vt is
    // given.
    for (int i = 0; i < n - 1; ++i) {
        int best = i;
        for (int k = i + 1; k < n; ++k)
            if (W[k] > W[best]) best = k;
        if (best == i) continue;
        std::swap(W[i], W[best]);
        if (Vt != nullptr) {
            std::swap_ranges(Row(At, atStride, i), Row(At, atStride, i) + m, Row(At, atStride, best));
            std::swap_ranges(Row(Vt, vtStride, i), Row(Vt, vtStride, i) + n, Row(Vt, vtStride, best));
        }
    }
    if (Vt == nullptr) return;
    // A fixed seed makes the completed null directions the same on every call.
    uint64_t state = 0x12345678ull;
    for (int i = 0; i < nLeft; ++i) {
        double* a = Row(At, atStride, i);
        // A row whose singular value is at most minValue is replaced by a random +-1/m vector. Two
        // Gram-Schmidt passes against the earlier rows follow, each with L1 normalization, and the
        // loop repeats until the result has a usable norm.
        double sd = i < n ? W[i] : 0.0;
        while (sd <= minValue) {
            const double val = 1.0 / (double)m;
            for (int k = 0; k < m; ++k) a[k] = (NextMwcRandom(&state) & 0x100u) ? val : -val;
            for (int pass = 0; pass < 2; ++pass) {
                for (int j = 0; j < i; ++j) {
                    const double* aj = Row(At, atStride, j);
                    const double d = Dot(a, aj, m);
                    for (int k = 0; k < m; ++k) a[k] -= d * aj[k];
                }
                double asum = 0.0;
                for (int k = 0; k < m; ++k) asum += std::fabs(a[k]);
                const double scale = asum != 0.0 ? 1.0 / asum : 0.0;
                for (int k = 0; k < m; ++k) a[k] *= scale;
            }
            sd = std::sqrt(Dot(a, a, m));
        }
        // Dividing by the norm makes each left vector unit length; a row with W = 5 is divided by
        // 5.
        const double inv = 1.0 / sd;
        for (int k = 0; k < m; ++k) a[k] *= inv;
    }
}

bool SolveSVD6x6(const double A[36], const double b[6], double x[6]) {
    // 2 * 36 + 6 doubles: At, Vt and W for n = 6, on the stack.
    double work[6 * 6 * 2 + 6];
    SolveWith(A, b, x, 6, work);
    return true;
}

bool SolveSVD(const double* A, const double* b, double* x, int n) {
    if (n < 1 || A == nullptr || x == nullptr) return false;
    // A failed allocation returns false with x untouched.
    double* work = new (std::nothrow) double[2 * (size_t)n * n + (size_t)n];
    if (work == nullptr) return false;
    SolveWith(A, b, x, n, work);
    delete[] work;
    return true;
}

bool FitAffineTransform(const Point2F* first, const Point2F* second, int count, double M[6], bool fullAffine) {
    // Sums for the normal equations. In the full affine case each output coordinate has its own 3
    // x 3 system [sxx sxy sx; sxy syy sy; sx sy n], with the right-hand side taken from the sums
    // of x x', y x', x' or of x y', y y', y'.
    double sxx = 0, sxy = 0, syy = 0, sx = 0, sy = 0, r = 0;
    double bx[3] = {0, 0, 0}, by[3] = {0, 0, 0}, bs[4] = {0, 0, 0, 0};
    for (int i = 0; i < count; ++i) {
        const float x = first[i].x, y = first[i].y, xp = second[i].x, yp = second[i].y;
        sxx += (double)(x * x);
        sxy += (double)(x * y);
        syy += (double)(y * y);
        sx += (double)x;
        sy += (double)y;
        bx[0] += (double)(x * xp);
        bx[1] += (double)(y * xp);
        bx[2] += (double)xp;
        by[0] += (double)(x * yp);
        by[1] += (double)(y * yp);
        by[2] += (double)yp;
        // Similarity sums: r = sum of (x^2 + y^2), bs[0] = sum of (x x' + y y') and bs[1] = sum of
        // (x y' - y x').
        r += (double)(x * x) + (double)(y * y);
        bs[0] += (double)(x * xp) + (double)(y * yp);
        bs[1] += (double)(x * yp) - (double)(y * xp);
    }
    // A count of 0 or less makes every sum and the matrix zero, so the solve returns M all zero.
    const double n = (double)std::max(count, 0);
    if (fullAffine) {
        const double blk[9] = {sxx, sxy, sx, sxy, syy, sy, sx, sy, n};
        double A[36] = {};
        for (int rr = 0; rr < 3; ++rr)
            for (int cc = 0; cc < 3; ++cc) {
                A[rr * 6 + cc] = 2.0 * blk[rr * 3 + cc];
                A[(rr + 3) * 6 + cc + 3] = 2.0 * blk[rr * 3 + cc];
            }
        // The right-hand side is doubled with the matrix, so that an exact affine relation is
        // reproduced (the doubled matrix alone would halve the map).
        const double b[6] = {2.0 * bx[0], 2.0 * bx[1], 2.0 * bx[2], 2.0 * by[0], 2.0 * by[1], 2.0 * by[2]};
        SolveSVD6x6(A, b, M);
        return true;
    }
    // The unknowns are (a, b, tx, ty) for x' = a x - b y + tx and y' = b x + a y + ty. Each row is
    // the derivative of the squared residual with respect to one unknown.
    const double A[16] = {r, 0, sx, sy, 0, r, -sy, sx, sx, -sy, n, 0, sy, sx, 0, n};
    const double b[4] = {bs[0], bs[1], bx[2], by[2]};
    double p[4] = {0, 0, 0, 0};
    // SolveSVD fails only when allocation fails; M is then all zero and the result is still true.
    if (!SolveSVD(A, b, p, 4)) {
        for (int k = 0; k < 6; ++k) M[k] = 0.0;
        return true;
    }
    // A pure 90 degree turn gives a = 0 and b = 1, so M = (0, -1, tx, 1, 0, ty).
    M[0] = p[0];
    M[1] = -p[1];
    M[2] = p[2];
    M[3] = p[1];
    M[4] = p[0];
    M[5] = p[3];
    return true;
}
