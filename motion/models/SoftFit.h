// Least-squares fit sets on the runtime's software double: translation, scale, similarity,
// rotation, affine and row-quadratic models from weighted point correspondences; and the
// operations of the row-quadratic transform record.
#ifndef MOTION_MODELS_SOFTFIT_H
#define MOTION_MODELS_SOFTFIT_H

#include <stdint.h>

#include "motion/common/ComSoftDouble.h"
#include "motion/geometry/AffineQ15.h"

typedef AffineQ15Soft RowQuadSoft;

// One state serves every model type; the type picks the sums in use.
struct SoftFitState {
    int32_t type;
    int32_t sums32[5];  // type 2
    int64_t sums[12];   // types 3, -3, 4 (S0..S3, R0..R3), 6 and 7
    int32_t count;      // samples with w >= 1 (types 3, -3, 4)
    int64_t sumX1, sumY1;  // type 3: unweighted over samples with w >= 1
    ComSoftDouble lo, hi;  // pivot window
};

struct SoftFitSet {
    void (*reset)(SoftFitState* s);
    void (*addSample)(SoftFitState* s, int32_t x1, int32_t y1, int32_t w, int32_t x2, int32_t y2);
    void (*solve)(SoftFitState* s, void* result);
    void (*solveFallback)(SoftFitState* s, void* result);
};

// The fit set of a model type (0, 2, -3, 3, 4, 6, 7); 0x80000010 for another type.
uint32_t SoftFit_select(int32_t type, SoftFitSet* out);

#define SOFT_FIT_DECLARE(T)                                                                                     \
    void SoftFitType##T##_reset(SoftFitState* s);                                                              \
    void SoftFitType##T##_addSample(SoftFitState* s, int32_t x1, int32_t y1, int32_t w, int32_t x2, int32_t y2); \
    void SoftFitType##T##_solve(SoftFitState* s, void* result);                                                \
    void SoftFitType##T##_solveFallback(SoftFitState* s, void* result);
SOFT_FIT_DECLARE(0)
SOFT_FIT_DECLARE(2)
SOFT_FIT_DECLARE(Minus3)
SOFT_FIT_DECLARE(3)
SOFT_FIT_DECLARE(4)
SOFT_FIT_DECLARE(6)
SOFT_FIT_DECLARE(7)
#undef SOFT_FIT_DECLARE

uint32_t RowQuadSoft_setIdentity(RowQuadSoft* r);
uint32_t RowQuadSoft_setZero(RowQuadSoft* r);
uint32_t RowQuadSoft_translate(RowQuadSoft* r, int32_t tx, int32_t ty);
uint32_t RowQuadSoft_mapPoint(const RowQuadSoft* r, int32_t* outX, int32_t* outY, int32_t x, int32_t y);
uint32_t RowQuadSoft_recentre(RowQuadSoft* r, int32_t cx, int32_t cy);
uint32_t RowQuadSoft_rescale(RowQuadSoft* r, int32_t sxQ15, int32_t syQ15);
uint32_t RowQuadSoft_unsupported(void);

// Projective fit on native doubles from weighted correspondences, by the linearised model
// x2 (h20 x1 + h21 y1 + 1) = h00 x1 + h01 y1 + h02 (and y2 likewise): 23 sums, 8x8 normal
// equations solved by a Cholesky factorisation. The solution stays in the state and is handed out.
struct DoubleFitProjective {
    double sums[23];
    double h[8];  // h00, h01, h02, h10, h11, h12, h20, h21 of the last successful solve
    int32_t solved;
};

uint32_t DoubleFitProjective_reset(DoubleFitProjective* s);
uint32_t DoubleFitProjective_addSample(DoubleFitProjective* s, int32_t x1, int32_t y1, int32_t x2, int32_t y2,
                                       int32_t w);
// Solves and writes the eight parameters to `out` (may be null). A system that is not positive
// definite gives 0x80000000 and leaves `out` and the kept solution unchanged.
uint32_t DoubleFitProjective_solve(DoubleFitProjective* s, double* out);
// The nine entries of the last solution (h22 = 1); 0x80000002 before a successful solve.
uint32_t DoubleFitProjective_result(const DoubleFitProjective* s, double* out9);

#endif
