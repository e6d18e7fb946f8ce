// Parametric models of global motion behind one record and a table of operations, created by
// model code; and the heap accounting of each kind for the estimator's buffer sizing.
#ifndef MOTION_MODELS_MOTIONMODEL_H
#define MOTION_MODELS_MOTIONMODEL_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/models/MotionTransform.h"

typedef uint32_t (*MotionModelPointMapper)(void* context, int32_t* outX, int32_t* outY, int32_t* outW, int32_t x,
                                           int32_t y, int32_t levelWidth, int32_t levelHeight);

struct MotionModel {
    ComHeap* heap;
    void* state;
    uint32_t (*init)(void* state, ComHeap* heap);
    uint32_t (*finalize)(void* state);
    uint32_t (*setFocalLength)(void* state, double focal);
    uint32_t (*prepare)(void* state, int32_t width, int32_t height, int32_t frameCount);
    uint32_t (*resetFrame)(void* state, int32_t frame);
    uint32_t (*addMatch)(void* state, int32_t frameA, int32_t xA, int32_t yA, int32_t frameB, int32_t xB, int32_t yB,
                         int32_t weight);
    uint32_t (*addMatchScaled)(void* state, int32_t frameA, int32_t xA, int32_t yA, int32_t wA, int32_t frameB,
                               int32_t xB, int32_t yB, int32_t wB, int32_t weight);
    uint32_t (*setInitialTransform)(void* state, const MotionTransform* t, int32_t frame);
    uint32_t (*solve)(void* state);
    uint32_t (*getStatus)(void* state, uint32_t* out);
    uint32_t (*getTransform)(void* state, MotionTransform* t, int32_t frame);
    uint32_t (*removeFrame)(void* state, int32_t frame);
    // The state as bytes (Gme_modelStateBytes of them for the kind and its frame count): the record
    // and the contents of its arrays, one after the other (ModelState.h). saveState writes them;
    // restoreState puts them back into the model they were taken from, whose arrays stay its own.
    uint32_t (*saveState)(const void* state, void* out);
    uint32_t (*restoreState)(void* state, const void* in);
    uint32_t levelWidth, levelHeight;
    void* pointMapperContext;
    MotionModelPointMapper pointMapper;
};

uint32_t MotionModel_create(MotionModel* model, ComHeap* heap, uint32_t code);
uint32_t MotionModel_destroy(MotionModel* model);
uint32_t MotionModel_setLevelSize(MotionModel* model, int32_t width, int32_t height, int32_t frameCount);
uint32_t MotionModel_setPointMapper(MotionModel* model, void* context, MotionModelPointMapper mapper);

uint32_t Gme_modelBufferSize(uint32_t code, int32_t frameCount);
// Bytes of a model's saved state (saveState) for a kind and frame count, 0xFFFFFFFF for an unknown kind.
uint32_t Gme_modelStateBytes(uint32_t code, int32_t frameCount);
uint32_t Gme_modelScratchSize(uint32_t code, int32_t frameCount);

#endif
