// Multi-frame estimators: one transform per frame fitted to weighted point matches between pairs of
// frames, behind a record of seventeen operation slots chosen by mode; and the homography estimator
// (mode 3) with the homography motion model (code 8) built on it.
#ifndef MOTION_MODELS_MFESTIMATOR_H
#define MOTION_MODELS_MFESTIMATOR_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/geometry/Mat33.h"
#include "motion/models/MotionTransform.h"

// One record per estimator. Each slot takes the untyped state as its first argument, and the
// MfEstimator_* functions pass ownedState into it. construct zeroes the slots and create fills
// them.
struct MfEstimator {
    // create sets it to the same block as ownedState; the forwards and releaseState read
    // ownedState instead.
    void* state;
    // The heap block the record owns; finalize and then ComHeap_free release it. While it is null,
    // every forward answers COM_E_INVALID_STATE.
    void* ownedState;
    uint32_t (*init)(void* st, ComHeap* heap);
    // Called by releaseState before the block is freed; when it is null, the block is freed
    // without it.
    uint32_t (*finalize)(void* st);
    // Receives the frame count given to create; in mode 2 it is MfEstMode2_setFrameCount.
    uint32_t (*setFrameCount)(void* st, uint32_t n);
    uint32_t (*clear)(void* st);
    uint32_t (*resizeFrames)(void* st, int32_t n);
    // Both pointers are states of the same mode, because MfEstimator_copy recreates dst in src's
    // mode before calling it.
    uint32_t (*copyFrom)(void* dst, const void* src);
    // Takes frame indices fA and fB, a point in each and a weight w. addMatchQ15 has the same
    // argument order, while addMatch takes doubles with the two frame indices first.
    uint32_t (*addMatchInt)(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                            int32_t w);
    uint32_t (*addMatchQ15)(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                            int32_t w);
    uint32_t (*addMatch)(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB, double w);
    uint32_t (*solve)(void* st);
    uint32_t (*getAffineQ15)(void* st, int32_t* out, int32_t k);
    uint32_t (*getMatrix)(void* st, Mat33* out, int32_t k);
    // Optional: null in similarity mode, where the forward answers 0.
    uint32_t (*setInitialQ15)(void* st, const int32_t* in, int32_t k);
    uint32_t (*setInitialMatrix)(void* st, const Mat33* in, int32_t k);
    // Optional: installed only for modes 4 and 5.
    uint32_t (*configure)(void* st, int32_t width, int32_t height, double fovDeg);
    uint32_t (*getStatus)(void* st, uint32_t* out);
    uint32_t (*resetPair)(void* st, int32_t a, int32_t b);
    // 0 rigid, 1 similarity, 2 projective, 3 homography, 4 rotation, 5 the Mode5 estimator; kept
    // even when create rejects the value.
    uint32_t mode;
    // Set by create and by MfEstimator_resizeFrames; the estimator state keeps a count of its own.
    uint32_t frameCount;
    // Stored by construct; create allocates from it and releaseState frees into it.
    ComHeap* heap;
};

uint32_t MfEstimator_construct(MfEstimator* e, ComHeap* heap);
uint32_t MfEstimator_destroy(MfEstimator* e);
uint32_t MfEstimator_create(MfEstimator* e, uint32_t mode, uint32_t frameCount);
uint32_t MfEstimator_resizeFrames(MfEstimator* e, int32_t n);
uint32_t MfEstimator_clear(MfEstimator* e);
uint32_t MfEstimator_copy(MfEstimator* dst, const MfEstimator* src);
uint32_t MfEstimator_addMatchInt(MfEstimator* e, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                 int32_t yB, int32_t w);
uint32_t MfEstimator_addMatchQ15(MfEstimator* e, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                 int32_t yB, int32_t w);
uint32_t MfEstimator_addMatch(MfEstimator* e, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB,
                              double w);
uint32_t MfEstimator_solve(MfEstimator* e);
uint32_t MfEstimator_getAffineQ15(MfEstimator* e, int32_t* out, int32_t k);
uint32_t MfEstimator_getMatrix(MfEstimator* e, Mat33* out, int32_t k);
uint32_t MfEstimator_setInitialQ15(MfEstimator* e, const int32_t* in, int32_t k);
uint32_t MfEstimator_setInitialMatrix(MfEstimator* e, const Mat33* in, int32_t k);
uint32_t MfEstimator_configure(MfEstimator* e, int32_t width, int32_t height, double fovDeg);
uint32_t MfEstimator_getStatus(MfEstimator* e, uint32_t* out);
uint32_t MfEstimator_resetPair(MfEstimator* e, int32_t a, int32_t b);

// ---- homography estimator (mode 3) ----
struct MfEstHomography {
    // The frame count n; the per-frame arrays below hold n - 1 rows.
    uint32_t frameCount;
    uint32_t status;
    // With n = 4 frames there are 3 x 3 = 9 cells, so 9 x 36 = 324 doubles.
    double* pairSums;  // (n-1)^2 cells of 36 sums
    // With n = 4 this holds 3 x 8 = 24 doubles, the same shape as prior and widths.
    double* params;    // (n-1) x 8
    double* prior;     // (n-1) x 8
    double* widths;    // (n-1) x 8
    ComHeap* heap;
    uint32_t projective;  // 1: the projective estimator (no priors, Cholesky, direct two-frame solve)
};

// The number of doubles in each pairSums cell.
enum { MFEST_HOMOGRAPHY_SUMS = 36 };

// The projective estimator (mode 2) keeps the homography estimator's sums and parameters without
// priors; the operations it does not share with it are these.
uint32_t MfEstMode2_init(void* st, ComHeap* heap);
// MfEstimator_create installs this, with MfEstMode2_init, in place of the homography setFrameCount
// for mode 2.
uint32_t MfEstMode2_setFrameCount(void* st, uint32_t n);
// The right side h - N a of the reference cell S (36 sums) at a frame's coefficients a (eight):
// out[r] = h_r - (N a)_r, the row's products summed in column order.
void MfEstMode2_referenceRightSide(const double* S, const double* a, double* out);

// Installed for modes 2 and 3; mode 2 replaces only this init and setFrameCount.
uint32_t MfEstHomography_init(void* st, ComHeap* heap);
uint32_t MfEstHomography_finalize(void* st);
uint32_t MfEstHomography_setFrameCount(void* st, uint32_t n);
uint32_t MfEstHomography_clear(void* st);
uint32_t MfEstHomography_resizeFrames(void* st, int32_t n);
uint32_t MfEstHomography_copyFrom(void* dst, const void* src);
uint32_t MfEstHomography_addMatchInt(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                     int32_t yB, int32_t w);
uint32_t MfEstHomography_addMatchQ15(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                     int32_t yB, int32_t w);
uint32_t MfEstHomography_addMatch(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB,
                                  double w);
uint32_t MfEstHomography_solve(void* st);
uint32_t MfEstHomography_getAffineQ15(void* st, int32_t* out, int32_t k);
uint32_t MfEstHomography_getMatrix(void* st, Mat33* out, int32_t k);
uint32_t MfEstHomography_setInitialQ15(void* st, const int32_t* in, int32_t k);
uint32_t MfEstHomography_setInitialMatrix(void* st, const Mat33* in, int32_t k);
uint32_t MfEstHomography_getStatus(void* st, uint32_t* out);
uint32_t MfEstHomography_resetPair(void* st, int32_t a, int32_t b);
// Takes the typed estimator rather than the untyped state, so callers reach it directly and not
// through an MfEstimator slot.
uint32_t MfEstHomography_setFrameWidths(MfEstHomography* est, const double* w8, int32_t k);
// The 36 sums of the pair (a, b), or null for a pair outside the frame count.
double* MfEstHomography_pairCell(MfEstHomography* est, int32_t a, int32_t b);

// ---- homography motion model (code 8) ----
struct HomographyModelState {
    // Level size, with the centre held both in Q15 (centreX, centreY) and as doubles.
    uint32_t levelWidth, levelHeight;
    int32_t centreX, centreY;  // Q15
    double centreXf, centreYf;
    // Held by value, so the model calls the homography functions directly instead of going through
    // an MfEstimator record and its heap-allocated state.
    MfEstHomography est;
};

uint32_t HomographyModel_init(void* state, ComHeap* heap);
uint32_t HomographyModel_finalize(void* state);
uint32_t HomographyModel_prepare(void* state, int32_t width, int32_t height, int32_t frameCount);
uint32_t HomographyModel_resetFrame(void* state, int32_t frame);
uint32_t HomographyModel_addMatch(void* state, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                  int32_t w);
// Unlike addMatch, which has one weight w, this takes a weight per point (wA, wB) as well as w.
uint32_t HomographyModel_addMatchScaled(void* state, int32_t fA, int32_t xA, int32_t yA, int32_t wA, int32_t fB,
                                        int32_t xB, int32_t yB, int32_t wB, int32_t w);
uint32_t HomographyModel_setInitialTransform(void* state, const MotionTransform* t, int32_t frame);
uint32_t HomographyModel_solve(void* state);
uint32_t HomographyModel_getStatus(void* state, uint32_t* out);
uint32_t HomographyModel_getTransform(void* state, MotionTransform* t, int32_t frame);
uint32_t HomographyModel_removeFrame(void* state, int32_t frame);
// Takes only the frame count, so the size it reports depends on that count and not on a live
// state; saveState and restoreState move a state to and from a buffer.
uint32_t HomographyModel_stateBytes(int32_t frameCount);
uint32_t HomographyModel_saveState(const void* state, void* out);
uint32_t HomographyModel_restoreState(void* state, const void* in);

#endif

#ifndef MOTION_MODELS_MFESTIMATOR_RIGID_H
#define MOTION_MODELS_MFESTIMATOR_RIGID_H
// ---- rigid (mode 0) and similarity (mode 1) estimators ----
struct MfEstRigid {
    // For n = 3, sums holds 3 x 3 x 13 = 117 doubles and params holds 3 x 3 = 9.
    int32_t frameCount;
    int32_t frameCount2;
    uint32_t status;
    double* sums;    // n x n blocks of 13
    double* params;  // n triples (angle, tx, ty)
    ComHeap* heap;
};

struct MfEstSimilarity {
    // For n = 4, m = 3, so blocks holds 9 x 7 = 63 doubles and rhs and solution hold 12 each.
    int32_t frameCount;
    int32_t solvedCount;  // n - 1
    uint32_t status;
    double* blocks;    // m x m blocks of 7
    double* rhs;       // m quadruples
    double* solution;  // m quadruples (a, b, tx, ty)
    ComHeap* heap;
};

// No configure is declared for this estimator, which matches installRigid leaving that slot null.
uint32_t MfEstRigid_init(void* st, ComHeap* heap);
uint32_t MfEstRigid_finalize(void* st);
uint32_t MfEstRigid_setFrameCount(void* st, uint32_t n);
uint32_t MfEstRigid_clear(void* st);
uint32_t MfEstRigid_resizeFrames(void* st, int32_t n);
uint32_t MfEstRigid_copyFrom(void* dst, const void* src);
uint32_t MfEstRigid_addMatchInt(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                int32_t w);
uint32_t MfEstRigid_addMatchQ15(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB, int32_t yB,
                                int32_t w);
uint32_t MfEstRigid_addMatch(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB, double w);
uint32_t MfEstRigid_solve(void* st);
uint32_t MfEstRigid_getAffineQ15(void* st, int32_t* out, int32_t k);
uint32_t MfEstRigid_getMatrix(void* st, Mat33* out, int32_t k);
uint32_t MfEstRigid_setInitialQ15(void* st, const int32_t* in, int32_t k);
uint32_t MfEstRigid_setInitialMatrix(void* st, const Mat33* in, int32_t k);
uint32_t MfEstRigid_getStatus(void* st, uint32_t* out);
uint32_t MfEstRigid_resetPair(void* st, int32_t a, int32_t b);

// No setInitialQ15, setInitialMatrix or configure is declared here, so installSimilarity leaves
// those three slots null.
uint32_t MfEstSimilarity_init(void* st, ComHeap* heap);
uint32_t MfEstSimilarity_finalize(void* st);
uint32_t MfEstSimilarity_setFrameCount(void* st, uint32_t n);
uint32_t MfEstSimilarity_clear(void* st);
uint32_t MfEstSimilarity_resizeFrames(void* st, int32_t n);
uint32_t MfEstSimilarity_copyFrom(void* dst, const void* src);
uint32_t MfEstSimilarity_addMatchInt(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                     int32_t yB, int32_t w);
uint32_t MfEstSimilarity_addMatchQ15(void* st, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                     int32_t yB, int32_t w);
uint32_t MfEstSimilarity_addMatch(void* st, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB,
                                  double w);
uint32_t MfEstSimilarity_solve(void* st);
uint32_t MfEstSimilarity_getAffineQ15(void* st, int32_t* out, int32_t k);
uint32_t MfEstSimilarity_getMatrix(void* st, Mat33* out, int32_t k);
uint32_t MfEstSimilarity_getStatus(void* st, uint32_t* out);
uint32_t MfEstSimilarity_resetPair(void* st, int32_t a, int32_t b);
#endif
