// Double-precision 3x3 projective transforms and the homographies of camera rotations.
#ifndef MOTION_GEOMETRY_MAT33_H
#define MOTION_GEOMETRY_MAT33_H

#include <stdint.h>

// m: the matrix in row-major order; e: three further doubles the operations here do not interpret.
struct Mat33 {
    double m[9];
    double e[3];
};

struct AffineQ15;

uint32_t Mat33_setIdentity(Mat33* h);
// The 3x3 form of a Q15 affine transform (entries over 32768, last row 0 0 1).
uint32_t Mat33_fromAffineQ15(Mat33* out, const AffineQ15* a);
uint32_t Mat33_mapPoint(const Mat33* h, int32_t* outX, int32_t* outY, int32_t x, int32_t y);
uint32_t Mat33_mapPointQ15(const Mat33* h, int32_t* outX, int32_t* outY, int32_t x, int32_t y);
uint32_t Mat33_mapPointF(const Mat33* h, double* outX, double* outY, double x, double y);
uint32_t Mat33_mapHomogeneous(const Mat33* h, double* outX, double* outY, double* outW, double x, double y, double w);
uint32_t Mat33_invert(Mat33* out, const Mat33* in);
uint32_t Mat33_multiply(Mat33* out, const Mat33* a, const Mat33* b);
uint32_t Mat33_normalizeRotation(double* out, const double* in);
void Mat33_fromEulerAngles(double* out, int32_t inverse, double a1, double a2, double a3);
uint32_t Mat33_rotationHomography(Mat33* out, int32_t imgW, int32_t imgH, int32_t inverse, double a1, double a2,
                                  double a3, double fovDeg);
uint32_t Mat33_fromRotation(Mat33* out, const double* r, int32_t imgW, int32_t imgH, int32_t invert, double fovDeg);
uint32_t Mat33_toRotation(double* out, const Mat33* h, int32_t imgW, int32_t imgH, double fovDeg);
uint32_t Mat33_toEulerAngles(double* a1, double* a2, double* a3, const Mat33* h, int32_t imgW, int32_t imgH,
                             double fovDeg);
// Focal length of the camera model: half the image diagonal over tan(fov / 2), fov over the diagonal.
double Mat33_focalLength(int32_t imgW, int32_t imgH, double fovDeg);

// The names the global-motion layer uses for the two conversions back from a homography.
static inline uint32_t Mat33_anglesFromHomography(double* a1, double* a2, double* a3, const Mat33* h, int32_t w,
                                                  int32_t hgt, double fov) {
    return Mat33_toEulerAngles(a1, a2, a3, h, w, hgt, fov);
}
static inline uint32_t Mat33_rotationFromHomography(double* out, const Mat33* h, int32_t w, int32_t hgt, double fov) {
    return Mat33_toRotation(out, h, w, hgt, fov);
}

#endif
