// Block motion estimator: global motion between a reference frame and an incoming 8-bit frame,
// coarse to fine over its own pyramids, by exhaustive translation search on the coarsest level and
// software-double model fits to tracked feature patches on the finer ones.
#ifndef MOTION_MODELS_BLOCKMOTION_H
#define MOTION_MODELS_BLOCKMOTION_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/geometry/AffineQ15.h"
#include "motion/models/Gme.h"
#include "motion/models/SoftFit.h"

enum { BLOCK_MOTION_MAX_LEVELS = 16, BLOCK_MOTION_FIT_TYPES = 7 };

// Transform operations of the model family: an AffineQ15 or a RowQuadSoft behind void pointers.
struct BlockMotionTransformOps {
    void* (*alloc)(ComHeap* heap);
    uint32_t (*free)(ComHeap* heap, void* t);
    uint32_t (*copy)(void* dst, const void* src);
    uint32_t (*setIdentity)(void* t);
    void* unused4;
    uint32_t (*translate)(void* t, int32_t tx, int32_t ty);
    void* unused6;
    uint32_t (*mapPoint)(const void* t, int32_t* outX, int32_t* outY, int32_t x, int32_t y);
    uint32_t (*recentre)(void* t, int32_t cx, int32_t cy);
    uint32_t (*rescale)(void* t, int32_t sxQ15, int32_t syQ15);
};

struct BlockMotionResidual {
    int32_t mean;
    int32_t max;
    int32_t zero;
};

struct BlockMotion {
    int32_t responseWindow;
    int32_t patchSize;
    int32_t modelType;
    int32_t minSamples;
    int32_t normalise;
    int32_t strict;
    int32_t gain;
    int32_t minDownscale;
    int32_t workingWidth, workingHeight;
    int32_t cropX0, cropY0, cropX1, cropY1;
    int32_t levelCount;
    int32_t features[BLOCK_MOTION_MAX_LEVELS];
    int32_t radius[BLOCK_MOTION_MAX_LEVELS];
    int32_t spreadThreshold;
    AffineQ15 result;
    void* finalTransform;
    void* workTransform;
    ComImage* refImages;
    GmeFeatureList* refLists;
    ComImage* secondImages;
    GmeFeatureList* secondLists;
    ComImage* inImages;
    int32_t spread;
    SoftFitState* fit;
    SoftFitSet fitSet;
    SoftFitState fitStates[BLOCK_MOTION_FIT_TYPES];
    BlockMotionTransformOps ops;
    ComHeap* heap;
};

uint32_t BlockMotion_construct(BlockMotion* est, ComHeap* heap);
// Returns the downscale factor n, or 0 (nothing changed) for a working size or frame side below 1.
int32_t BlockMotion_setFrameSize(BlockMotion* est, int32_t workingSize, int32_t width, int32_t height);
uint32_t BlockMotion_planLevels(BlockMotion* est, int32_t minLevelSize, int32_t features0, int32_t minFeatures,
                                int32_t radius, int32_t coarsePercent);
uint32_t BlockMotion_start(BlockMotion* est);
uint32_t BlockMotion_stop(BlockMotion* est);
uint32_t BlockMotion_buildPyramid(BlockMotion* est, int32_t which);
uint32_t BlockMotion_selectFeatures(BlockMotion* est, int32_t which);
uint32_t BlockMotion_process(BlockMotion* est, const void* previousMotion, const void* predictor);
uint32_t BlockMotion_estimateLevel(BlockMotion* est, int32_t level, const void* previous, const void* predictor);
uint32_t BlockMotion_acceptNewFrame(BlockMotion* est);
uint32_t BlockMotion_finish(BlockMotion* est);

int32_t BlockMotion_getSpread(const BlockMotion* est);
int32_t BlockMotion_getWeightSum(const BlockMotion* est);
int32_t BlockMotion_maxBlockDifference(const BlockMotion* est, const int32_t* rect);
int32_t BlockMotion_textureAnisotropy(const BlockMotion* est);
uint32_t BlockMotion_residualStats(const BlockMotion* est, BlockMotionResidual* out);

int32_t BlockMotion_patchMean(const ComImage* image, int32_t x, int32_t y, int32_t s);
int32_t BlockMotion_patchSad(const ComImage* a, int32_t xA, int32_t yA, int32_t meanA, const ComImage* b, int32_t xB,
                             int32_t yB, int32_t bound, int32_t s);
uint32_t BlockMotion_refineMatch(int32_t* x, int32_t* y, int32_t* cost, const ComImage* a, const ComImage* b,
                                 int32_t xA, int32_t yA, int32_t meanA, int32_t radius, int32_t s);

#endif
