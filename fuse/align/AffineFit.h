// Least-squares fit of a 2 x 3 affine or similarity transform between two point sets, with the
// small dense solver it uses: a one-sided Jacobi SVD and the minimum-norm solve built on it.
#ifndef XLQ_FUSE_ALIGN_AFFINEFIT_H
#define XLQ_FUSE_ALIGN_AFFINEFIT_H

#include <cstddef>
#include <cstdint>

#include "fuse/numerics/GeometricEstimators.h"

// M (row-major 2 x 3) maps first[i] onto second[i] in the least-squares sense: a full affine
// map, or with fullAffine false a similarity (a, -b, tx, b, a, ty). Always true.
bool FitAffineTransform(const Point2F* first, const Point2F* second, int count, double M[6], bool fullAffine);
// Minimum-norm least-squares solution of the 6 x 6 system A x = b. Always true.
bool SolveSVD6x6(const double A[36], const double b[6], double x[6]);
// The same for an n x n system; with b null, x receives the n x n pseudo-inverse of A. False
// (x untouched) for n < 1 or a failed allocation.
bool SolveSVD(const double* A, const double* b, double* x, int n);
// One-sided Jacobi SVD of the n rows (length m) of At, in place; strides in bytes. W receives
// the n singular values in descending order; with Vt (n x n) the right vectors are its rows and
// the first nLeft rows of At become the left vectors (null directions completed).
void JacobiSVD(double* At, size_t atStride, double* W, double* Vt, size_t vtStride, int m, int n, int nLeft,
               double minValue, double eps);
// sqrt(a^2 + b^2) without overflow or underflow in the squares.
double SafeHypot(double a, double b);
// Multiply-with-carry step: the low 32 bits of the new state.
uint32_t NextMwcRandom(uint64_t* state);

#endif
