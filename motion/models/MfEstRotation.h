// Camera-rotation multi-frame estimator (mode 4): three angles a frame fitted by Gauss-Newton to
// unit rays of a pinhole camera; and the rotation motion models (codes 3 and 18) built on it.
#ifndef MOTION_MODELS_MFESTROTATION_H
#define MOTION_MODELS_MFESTROTATION_H

#include <string.h>
#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/geometry/Mat33.h"
#include "motion/models/MotionTransform.h"

struct MfEstRotationPair {
    int32_t count;
    double c[9];  // sum w a_p b_q, a the ray of the lower frame
};

struct MfEstRotation {
    int32_t frameCount;
    int32_t status;
    int32_t width, height;
    double fieldOfView;
    double focal, cx, cy;
    double tolerance;
    double* params;            // 3(n-1)+1 angles
    double* frameSums;         // (n-1) x 15: six self moments, nine cross moments with frame 0
    MfEstRotationPair* pairs;  // one record a pair 1 <= i < j <= n-1
    Mat33 referenceHomography;
    uint8_t* flags;  // 3n bytes; nothing sets them
    int32_t referenceRotationFlag;
    double referenceRotation[9];
    ComHeap* heap;
};

uint32_t MfEstRotation_init(void* st, ComHeap* heap);
uint32_t MfEstRotation_finalize(void* st);
uint32_t MfEstRotation_releaseArrays(MfEstRotation* e);
uint32_t MfEstRotation_setFrameCount(void* st, uint32_t n);
uint32_t MfEstRotation_clear(void* st);
uint32_t MfEstRotation_resizeFrames(void* st, int32_t n);
uint32_t MfEstRotation_copyFrom(void* dst, const void* src);
uint32_t MfEstRotation_addMatchInt(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                   int32_t w);
uint32_t MfEstRotation_addMatchQ15(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                   int32_t w);
uint32_t MfEstRotation_addMatch(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB,
                                double w);
uint32_t MfEstRotation_addMatchRay(MfEstRotation* e, int32_t fA, int32_t fB, double xA, double yA, double zA,
                                   double xB, double yB, double zB, double w);
uint32_t MfEstRotation_solve(void* st);
uint32_t MfEstRotation_getAffineQ15(void* st, int32_t* out, int32_t k);
uint32_t MfEstRotation_getMatrix(void* st, Mat33* out, int32_t k);
uint32_t MfEstRotation_getRotation(MfEstRotation* e, double* out, int32_t k);
uint32_t MfEstRotation_setInitialQ15(void* st, const int32_t* in, int32_t k);
uint32_t MfEstRotation_setInitialMatrix(void* st, const Mat33* in, int32_t k);
uint32_t MfEstRotation_configure(void* st, int32_t width, int32_t height, double fovDeg);
uint32_t MfEstRotation_getStatus(void* st, uint32_t* out);
uint32_t MfEstRotation_resetPair(void* st, int32_t a, int32_t b);
uint32_t MfEstRotation_rotationFromHomography(MfEstRotation* e, double* out, const double* h);
// Index of the pair record (i, j), 1 <= i < j <= n-1.
int32_t MfEstRotation_pairIndex(int32_t n, int32_t i, int32_t j);
// Shared by both rotation estimators: the four zeroed arrays for n frames (angles, frame sums, pair
// records, flags; all or none), their release, the pinhole camera of a configuration, and the
// adjugate solve of a 3x3 system read through its upper triangle (false when |det| < 1e-8).
bool MfEstRotation_takeArrays(ComHeap* heap, int32_t n, double** params, void** sums, void** pairs, uint8_t** flags);
void MfEstRotation_freeArrays(ComHeap* heap, void** sums, void** pairs, double** params, uint8_t** flags);
uint32_t MfEstRotation_arrayBytes(int32_t n, uint32_t* params, uint32_t* sums, uint32_t* pairs, uint32_t* flags);
void MfEstRotation_camera(int32_t width, int32_t height, double fovDeg, double* f, double* cx, double* cy);
bool MfEstRotation_solve3(const double* H, const double* g, double* x);

// Steps the two rotation estimators share on their own records (each has heap, params,
// frameSums, pairs, flags, frameCount and the camera fields width .. cy).
// A fresh record: all zero, status 4, the default pinhole camera (focal 250, centre 160, 160).
template <class E>
void MfEstRotation_initRecord(E* e, ComHeap* heap) {
    memset(e, 0, sizeof *e);
    e->status = 4;
    e->focal = 250.0;
    e->cx = e->cy = 160.0;
    e->heap = heap;
}
// Frees the four arrays and clears their pointers.
template <class E>
void MfEstRotation_releaseRecordArrays(E* e) {
    void* sums = e->frameSums;
    void* pairs = e->pairs;
    MfEstRotation_freeArrays(e->heap, &sums, &pairs, &e->params, &e->flags);
    e->frameSums = static_cast<decltype(e->frameSums)>(sums);
    e->pairs = static_cast<decltype(e->pairs)>(pairs);
}
// Takes over arrays for n frames, the record's own having been released.
template <class E, class S, class P>
void MfEstRotation_adoptArrays(E* e, double* params, S* sums, P* pairs, uint8_t* flags, int32_t n) {
    e->params = params;
    e->frameSums = sums;
    e->pairs = pairs;
    e->flags = flags;
    e->frameCount = n;
}
// The configured image size and camera of s.
template <class E>
void MfEstRotation_copyCamera(E* d, const E* s) {
    d->width = s->width;
    d->height = s->height;
    d->fieldOfView = s->fieldOfView;
    d->focal = s->focal;
    d->cx = s->cx;
    d->cy = s->cy;
}

struct RotationModelState {
    int32_t levelWidth, levelHeight;
    double focal;
    uint32_t code;  // 3: quaternion result, 18: homography result
    MfEstRotation est;
};

uint32_t RotationModel_init(void* state, ComHeap* heap);
uint32_t RotationModel_finalize(void* state);
uint32_t RotationModel_setFocalLength(void* state, double focal);
uint32_t RotationModel_prepare(void* state, int32_t w, int32_t h, int32_t n);
uint32_t RotationModel_resetFrame(void* state, int32_t f);
uint32_t RotationModel_addMatch(void* state, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                int32_t w);
uint32_t RotationModel_addMatchScaled(void* state, int32_t fA, int32_t xA, int32_t yA, int32_t wA, int32_t fB,
                                      int32_t xB, int32_t yB, int32_t wB, int32_t w);
uint32_t RotationModel_setInitialTransform(void* state, const MotionTransform* t, int32_t k);
uint32_t RotationModel_solve(void* state);
uint32_t RotationModel_getStatus(void* state, uint32_t* out);
uint32_t RotationModel_getTransform(void* state, MotionTransform* t, int32_t k);
uint32_t RotationModel_removeFrame(void* state, int32_t f);
uint32_t RotationModel_stateBytes(int32_t frameCount);
uint32_t RotationModel_saveState(const void* state, void* out);
uint32_t RotationModel_restoreState(void* state, const void* in);

// Mode 5: the same problem with R = Rz(t2) Rx(t1) Ry(t0), Q15 rotations, optional integer moments of
// Q5 rays for images of at most 80 x 80 pixels, an envelope L D L^T and one step a solve.
struct MfEstMode5 {
    int32_t frameCount;
    int32_t status;
    int32_t width, height;
    double fieldOfView;
    double focal, cx, cy;
    double* params;
    int32_t fixedPoint;  // 1: MfEstMode5_addMatchQ15 accumulates integer moments
    int32_t sums32;      // with fixedPoint: 32-bit (1) or 64-bit (0) sums
    int32_t focalQ5, cxQ5, cyQ5;
    uint8_t* frameSums;  // (n-1) x 120 bytes
    uint8_t* pairs;      // 80 bytes a pair
    uint8_t* flags;
    ComHeap* heap;
};

uint32_t MfEstMode5_init(void* st, ComHeap* heap);
uint32_t MfEstMode5_finalize(void* st);
uint32_t MfEstMode5_releaseArrays(MfEstMode5* e);
uint32_t MfEstMode5_setFrameCount(void* st, uint32_t n);
uint32_t MfEstMode5_clear(void* st);
uint32_t MfEstMode5_resizeFrames(void* st, int32_t n);
uint32_t MfEstMode5_copyFrom(void* dst, const void* src);
uint32_t MfEstMode5_addMatchInt(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                int32_t w);
uint32_t MfEstMode5_addMatchQ15(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                int32_t w);
uint32_t MfEstMode5_addMatch(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB, double w);
uint32_t MfEstMode5_solve(void* st);
uint32_t MfEstMode5_getAffineQ15(void* st, int32_t* out, int32_t k);
uint32_t MfEstMode5_getMatrix(void* st, Mat33* out, int32_t k);
uint32_t MfEstMode5_setInitialQ15(void* st, const int32_t* in, int32_t k);
uint32_t MfEstMode5_setInitialMatrix(void* st, const Mat33* in, int32_t k);
uint32_t MfEstMode5_configure(void* st, int32_t width, int32_t height, double fovDeg);
uint32_t MfEstMode5_getStatus(void* st, uint32_t* out);
uint32_t MfEstMode5_resetPair(void* st, int32_t a, int32_t b);
uint32_t MfEstMode5_rotationFromHomography(MfEstMode5* e, double* out, const double* h);
uint32_t MfEstMode5_addPointMoments(MfEstMode5* e, int32_t* sums, int32_t x, int32_t y, int32_t w);

#endif
