// Dense symmetric solve shared by the motion models and the multi-frame estimators.
#ifndef MOTION_MODELS_MODELSOLVE_H
#define MOTION_MODELS_MODELSOLVE_H

#include <stdint.h>

// Solves A x = g for the symmetric m x m matrix A (row-major, read through its diagonal and upper
// triangle) by L D L^T without pivoting. A is overwritten by the factors. Returns 0, or 1 when a
// pivot falls below minPivot in magnitude (x is then left as it was).
int32_t ModelSolve_ldlt(double* A, const double* g, double* x, int32_t m, double minPivot);


// Solves A x = g for the symmetric positive definite m x m matrix A (diagonal and upper triangle
// read) by L L^T, row by row, with the runtime's square root. A is overwritten. Returns 0, or 1 when
// a squared pivot falls below minPivot or is not a number (a signed test, so an indefinite matrix
// fails too).
int32_t ModelSolve_cholesky(double* A, const double* g, double* x, int32_t m, double minPivot);

#endif
