// The result of a motion model in one of three representations (Q15 affine, 3x3 in doubles,
// camera rotation as a quaternion with its matrix), with its own table of operations, and the
// helpers that move transforms between parameter blocks, matrices and coordinate frames.
#ifndef MOTION_MODELS_MOTIONTRANSFORM_H
#define MOTION_MODELS_MOTIONTRANSFORM_H

#include <stdint.h>

#include "motion/geometry/AffineQ15.h"
#include "motion/geometry/Mat33.h"

struct MotionTransform;

typedef uint32_t (*MotionTransformSetIdentityFn)(void* params);
typedef uint32_t (*MotionTransformInvertFn)(void* dst, const void* src);
typedef uint32_t (*MotionTransformMultiplyFn)(void* dst, const void* a, const void* b);
typedef uint32_t (*MotionTransformMapPointFn)(const MotionTransform* t, int32_t* outX, int32_t* outY, int32_t x,
                                              int32_t y, int32_t aux1, int32_t aux2);
typedef uint32_t (*MotionTransformMapHomogeneousFn)(const MotionTransform* t, int32_t* outX, int32_t* outY,
                                                    int32_t* outW, int32_t X, int32_t Y, int32_t W);
// Writes a Q15 homogeneous triple for the Q15 point (x, y).
typedef uint32_t (*MotionTransformUndistortFn)(void* data, int32_t* outX, int32_t* outY, int32_t* outW, int32_t x,
                                               int32_t y, int32_t aux1, int32_t aux2);
// Writes a Q15 point for the Q15 homogeneous triple (X, Y, W).
typedef uint32_t (*MotionTransformDistortFn)(void* data, int32_t* outX, int32_t* outY, int32_t X, int32_t Y,
                                             int32_t W, int32_t aux1, int32_t aux2);

// Rotation family: quaternion (x, y, z, w), then the matrix of the normalised quaternion.
struct QuatParams {
    double q[4];
    Mat33 rot;
};

struct MotionTransform {
    union {
        AffineQ15 affine;
        Mat33 mat;
        QuatParams quat;
        double raw[16];
    } params;
    uint32_t code;
    MotionTransformSetIdentityFn setIdentity;
    MotionTransformInvertFn invert;
    MotionTransformMultiplyFn multiply;
    MotionTransformMapPointFn mapPoint;
    MotionTransformMapPointFn mapPointQ15;
    MotionTransformMapHomogeneousFn mapHomogeneous;
    void* undistortData;
    MotionTransformUndistortFn undistort;
    void* distortData;
    MotionTransformDistortFn distort;
};

uint32_t MotionTransform_init(MotionTransform* t, uint32_t code);
uint32_t MotionTransform_setDistortion(MotionTransform* t, void* undistortData, MotionTransformUndistortFn undistortFn,
                                       void* distortData, MotionTransformDistortFn distortFn);
uint32_t MotionTransform_mapPointDistorted(const MotionTransform* t, int32_t* outX, int32_t* outY, int32_t x,
                                           int32_t y, int32_t aux1, int32_t aux2);
uint32_t MotionTransform_mapPointQ15Distorted(const MotionTransform* t, int32_t* outX, int32_t* outY, int32_t x,
                                              int32_t y, int32_t aux1, int32_t aux2);

uint32_t MotionTransform_setParams(MotionTransform* t, const void* block);
uint32_t MotionTransform_getParams(const MotionTransform* t, void* block);
uint32_t MotionTransform_setFromMatrix(MotionTransform* t, const Mat33* mat);
uint32_t MotionTransform_toFullScale(MotionTransform* dst, const MotionTransform* src, int32_t scale, int32_t offsetX,
                                     int32_t offsetY);
uint32_t MotionTransform_toWorkingScale(MotionTransform* dst, const MotionTransform* src, int32_t scale,
                                        int32_t offsetX, int32_t offsetY);
uint32_t MotionTransform_toFinerLevel(MotionTransform* dst, const MotionTransform* src);
uint32_t MotionTransform_toCoarserLevels(MotionTransform* dst, const MotionTransform* src, int32_t n);
uint32_t MotionTransform_translate(MotionTransform* dst, const MotionTransform* src, int32_t txQ15, int32_t tyQ15);
uint32_t MotionTransform_recentre(MotionTransform* dst, const MotionTransform* src, int32_t txQ15, int32_t tyQ15);

// Affine family (Q15, integer arithmetic with 64-bit intermediates).
uint32_t AffineQ15_invert(AffineQ15* dst, const AffineQ15* src);
uint32_t AffineQ15_multiplyOp(AffineQ15* dst, const AffineQ15* a, const AffineQ15* b);
uint32_t AffineQ15_mapPointQ15(const AffineQ15* a, int32_t* outX, int32_t* outY, int32_t x, int32_t y);
uint32_t AffineQ15_mapHomogeneous(const AffineQ15* a, int32_t* outX, int32_t* outY, int32_t* outW, int32_t X,
                                  int32_t Y, int32_t W);
uint32_t AffineQ15_toFullScale(AffineQ15* dst, const AffineQ15* src, int32_t s, int32_t ox, int32_t oy);
uint32_t AffineQ15_toWorkingScale(AffineQ15* dst, const AffineQ15* src, int32_t s, int32_t ox, int32_t oy);
uint32_t AffineQ15_toFinerLevel(AffineQ15* dst, const AffineQ15* src);
uint32_t AffineQ15_toCoarserLevels(AffineQ15* dst, const AffineQ15* src, int32_t n);
uint32_t AffineQ15_translateQ15(AffineQ15* dst, const AffineQ15* src, int32_t tx, int32_t ty);
uint32_t AffineQ15_recentreQ15(AffineQ15* dst, const AffineQ15* src, int32_t tx, int32_t ty);
uint32_t AffineQ15_toMat33(Mat33* mat, const AffineQ15* a);

// 3x3 family.
uint32_t Mat33_mapHomogeneousQ15(const Mat33* h, int32_t* outX, int32_t* outY, int32_t* outW, int32_t X, int32_t Y,
                                 int32_t W);
uint32_t Mat33_toFullScale(Mat33* dst, const Mat33* src, int32_t s, int32_t ox, int32_t oy);
uint32_t Mat33_toWorkingScale(Mat33* dst, const Mat33* src, int32_t s, int32_t ox, int32_t oy);
uint32_t Mat33_toFinerLevel(Mat33* dst, const Mat33* src);
uint32_t Mat33_toCoarserLevels(Mat33* dst, const Mat33* src, int32_t n);
uint32_t Mat33_translateQ15(Mat33* dst, const Mat33* src, int32_t tx, int32_t ty);
uint32_t Mat33_recentre(Mat33* dst, const Mat33* src, double tx, double ty);
uint32_t Mat33_toAffineQ15(AffineQ15* a, const Mat33* h);
// dst = src / h22; h22 = 0 gives COM_E_FAIL with dst unchanged.
uint32_t Mat33_normalize(Mat33* dst, const Mat33* src);

// Rotation family.
uint32_t QuatTransform_setIdentity(QuatParams* p);
uint32_t QuatTransform_invert(QuatParams* dst, const QuatParams* src);
uint32_t QuatTransform_multiply(QuatParams* dst, const QuatParams* a, const QuatParams* b);
uint32_t QuatTransform_setQuaternion(QuatParams* p, const double* q);
uint32_t QuatTransform_fromMatrix(QuatParams* p, const Mat33* mat);

// Truncates toward zero to 32 bits, saturating at the ends of the range; NaN gives 0.
int32_t MotionTransform_truncToI32(double v);
// Rounds half away from zero to 32 bits, with the same saturation and NaN rule.
int32_t MotionTransform_roundToI32(double v);
// v in Q15 (v * 32768 rounded half away from zero), saturating; NaN gives 0.
int32_t MotionTransform_toQ15(double v);

#endif
