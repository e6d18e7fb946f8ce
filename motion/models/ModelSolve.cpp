// L D L^T solve without pivoting, in the evaluation order the models rely on.
#include "motion/models/ModelSolve.h"

#include "motion/common/ComMath.h"

int32_t ModelSolve_ldlt(double* A, const double* g, double* x, int32_t m, double minPivot) {
    // L goes into the lower triangle, D onto the diagonal.
    for (int32_t j = 0; j < m; ++j) {
        // Row j of L is complete, and for k < j A[k][k] already holds D[k], so d = A[j][j] − Σ
        // L[j][k]²·D[k].
        double d = A[j * m + j];
        for (int32_t k = 0; k < j; ++k) d -= A[j * m + k] * (A[k * m + k] * A[j * m + k]);
        // A pivot strictly inside (−minPivot, minPivot) stops with 1 before x is written, with A
        // left partly factored.
        if (d < minPivot && d > -minPivot) return 1;
        for (int32_t i = j + 1; i < m; ++i) {
            // The upper triangle is only read, never written, so it still holds the input while L
            // fills the lower one.
            double v = A[j * m + i];
            for (int32_t k = 0; k < j; ++k) v -= (A[k * m + k] * A[j * m + k]) * A[i * m + k];
            A[i * m + j] = v / d;
        }
        A[j * m + j] = d;
    }
    // Forward solve with the unit lower L, then division by D, then back solve with L^T, read
    // column-wise from the lower triangle.
    for (int32_t i = 0; i < m; ++i) {
        double y = g[i];
        for (int32_t k = 0; k < i; ++k) y -= A[i * m + k] * x[k];
        x[i] = y;
    }
    for (int32_t i = 0; i < m; ++i) x[i] /= A[i * m + i];
    for (int32_t i = m - 1; i >= 0; --i) {
        double v = x[i];
        for (int32_t k = m - 1; k > i; --k) v -= A[k * m + i] * x[k];
        x[i] = v;
    }
    return 0;
}

int32_t ModelSolve_cholesky(double* A, const double* g, double* x, int32_t m, double minPivot) {
    // L goes into the lower triangle, its diagonal onto the diagonal.
    for (int32_t k = 0; k < m; ++k) {
        // Example: A = [[4, 2], [2, 5]], g = (2, 3) gives L00 = 2, L10 = 2/2 = 1, L11 = √(5 − 1) =
        // 2; the forward pass gives (1, 1) and the back pass x = (0.25, 0.5).
        for (int32_t q = 0; q < k; ++q) {
            double v = A[q * m + k];
            for (int32_t l = 0; l < q; ++l) v -= A[k * m + l] * A[q * m + l];
            A[k * m + q] = v / A[q * m + q];
        }
        double s = A[k * m + k];
        for (int32_t q = 0; q < k; ++q) s -= A[k * m + q] * A[k * m + q];
        if (!(s >= minPivot)) return 1;
        A[k * m + k] = ComMath_sqrt(s);
    }
    for (int32_t i = 0; i < m; ++i) {
        double v = g[i];
        for (int32_t k = 0; k < i; ++k) v -= A[i * m + k] * x[k];
        x[i] = v / A[i * m + i];
    }
    for (int32_t i = m - 1; i >= 0; --i) {
        double v = x[i];
        for (int32_t k = i + 1; k < m; ++k) v -= A[k * m + i] * x[k];
        x[i] = v / A[i * m + i];
    }
    return 0;
}
