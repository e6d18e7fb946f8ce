// Q15 fixed-point affine transforms (2x3), the Q15 3x3 projective record and the software-double
// affine record. Plain functions on caller memory; no locks, no state.
#ifndef MOTION_GEOMETRY_AFFINEQ15_H
#define MOTION_GEOMETRY_AFFINEQ15_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComSoftDouble.h"

// x' = m00 x + m01 y + m02, y' = m10 x + m11 y + m12; entries in Q15 (translations in Q15 pixels).
struct AffineQ15 {
    int32_t m00, m01, m02;
    int32_t m10, m11, m12;
};

// 3x3 matrix in Q15, row-major.
struct HomographyQ15 {
    int32_t h[9];
};

// Six software doubles in the order of AffineQ15.
struct AffineQ15Soft {
    ComSoftDouble m[6];
};

AffineQ15* AffineQ15_alloc(ComHeap* heap);
uint32_t AffineQ15_free(ComHeap* heap, AffineQ15* a);
uint32_t AffineQ15_copy(AffineQ15* dst, const AffineQ15* src);
uint32_t AffineQ15_setIdentity(AffineQ15* a);
uint32_t AffineQ15_setZero(AffineQ15* a);
uint32_t AffineQ15_translate(AffineQ15* a, int32_t tx, int32_t ty);
uint32_t AffineQ15_recentre(AffineQ15* a, int32_t cx, int32_t cy);
uint32_t AffineQ15_rescale(AffineQ15* a, int32_t sx, int32_t sy);
uint32_t AffineQ15_mapPoint(const AffineQ15* a, int32_t* outX, int32_t* outY, int32_t x, int32_t y);
uint32_t AffineQ15_multiply(AffineQ15* out, const AffineQ15* a, const AffineQ15* b);
uint32_t AffineQ15_multiplyRounded(AffineQ15* out, const AffineQ15* a, const AffineQ15* b);
uint32_t AffineQ15_multiplyFine(AffineQ15* out, const AffineQ15* a, const AffineQ15* b);
uint32_t AffineQ15_multiplySoft(AffineQ15* out, const AffineQ15* a, const AffineQ15* b);
uint32_t AffineQ15_invertFixed(AffineQ15* out, const AffineQ15* a);
uint32_t AffineQ15_invertSoft(AffineQ15* out, const AffineQ15* a);
uint32_t AffineQ15_multiplyInverse(AffineQ15* out, const AffineQ15* a, const AffineQ15* b);
// The nine entries of a Q15 3x3 record become the Q15 identity.
uint32_t AffineQ15_setIdentityExt(int32_t* m);

uint32_t HomographyQ15_setIdentity(HomographyQ15* h);
uint32_t HomographyQ15_mapPoint(const HomographyQ15* h, int32_t* outX, int32_t* outY, int32_t x, int32_t y);
uint32_t HomographyQ15_mapPointQ15(const HomographyQ15* h, int32_t* outX, int32_t* outY, int32_t x, int32_t y);
uint32_t HomographyQ15_mapPointF(const HomographyQ15* h, double* outX, double* outY, double x, double y);
uint32_t HomographyQ15_invert(HomographyQ15* out, const HomographyQ15* h);

AffineQ15Soft* AffineQ15Soft_alloc(ComHeap* heap);
uint32_t AffineQ15Soft_free(ComHeap* heap, AffineQ15Soft* a);
uint32_t AffineQ15Soft_copy(AffineQ15Soft* dst, const AffineQ15Soft* src);

// The software-double row model's record operations are the same functions under its own names.
static inline AffineQ15Soft* RowQuadSoft_alloc(ComHeap* heap) { return AffineQ15Soft_alloc(heap); }
static inline uint32_t RowQuadSoft_free(ComHeap* heap, AffineQ15Soft* a) { return AffineQ15Soft_free(heap, a); }
static inline uint32_t RowQuadSoft_copy(AffineQ15Soft* dst, const AffineQ15Soft* src) {
    return AffineQ15Soft_copy(dst, src);
}

// Rounds half away from zero and truncates toward zero to 32 bits, saturating.
int32_t Geom_roundToInt32(double v);

#endif
