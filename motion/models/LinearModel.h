// Operations of the linear motion models (codes 2, 6, 14, 24); installed by MotionModel_create.
#ifndef MOTION_MODELS_LINEARMODEL_H
#define MOTION_MODELS_LINEARMODEL_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/models/MotionTransform.h"

// Linear kinds (translation 2, affine 6, row skew 14, column skew 24): one shared state record.
struct LinearModelState {
    ComHeap* heap;
    // Frame 0 is the reference and has no parameters.
    int32_t frameCount;
    // Bit 4 is set when the solve finds no workspace or fails; LinearModel_solve clears the status
    // first.
    uint32_t status;
    // (frameCount-1)^2 cells of 5 (translation) or 15 sums, with the reference pair (0, k) in
    // diagonal cell k-1.
    int64_t* pairSums;
    // paramsPerFrame doubles for each of frames 1..frameCount-1.
    double* params;
    int32_t levelWidth, levelHeight;
    // Half the level size in Q15 (size << 14); match points are measured from it.
    int32_t centreX, centreY;
    // Must be set before LinearModel_init, which keeps it across its zeroing.
    uint32_t code;  // which of the four kinds this state serves
};

uint32_t LinearModel_init(void* state, ComHeap* heap);
uint32_t LinearModel_finalize(void* state);
uint32_t LinearModel_prepare(void* state, int32_t width, int32_t height, int32_t frameCount);
uint32_t LinearModel_resetFrame(void* state, int32_t frame);
uint32_t LinearModel_addMatch(void* state, int32_t frameA, int32_t xA, int32_t yA, int32_t frameB, int32_t xB,
                              int32_t yB, int32_t weight);
uint32_t LinearModel_addMatchScaled(void* state, int32_t frameA, int32_t xA, int32_t yA, int32_t wA, int32_t frameB,
                                    int32_t xB, int32_t yB, int32_t wB, int32_t weight);
uint32_t LinearModel_setInitialTransform(void* state, const MotionTransform* t, int32_t frame);
uint32_t LinearModel_solve(void* state);
uint32_t LinearModel_getStatus(void* state, uint32_t* out);
uint32_t LinearModel_getTransform(void* state, MotionTransform* t, int32_t frame);
uint32_t LinearModel_removeFrame(void* state, int32_t frame);
uint32_t LinearModel_stateBytes(uint32_t code, int32_t frameCount);
uint32_t LinearModel_saveState(const void* state, void* out);
uint32_t LinearModel_restoreState(void* state, const void* in);

#endif
