// Static-region detection: grid cells of 8 x 8 pixels where four frames agree at the same place
// better than under any one-pixel-per-frame motion; their surroundings are frozen to a common
// textured copy and the block-search vertices in them pinned to zero motion.
#ifndef MOTION_ENGINE_STATICREGIONDETECTOR_H
#define MOTION_ENGINE_STATICREGIONDETECTOR_H

#include <stdint.h>

#include "motion/common/ComImage.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/engine/MotionMesh.h"

enum { STATIC_REGION_HYPOTHESES = 5, STATIC_REGION_SCAN_JOBS = 12, STATIC_REGION_FEATURE_JOBS = 4 };

struct StaticRegionDetector {
    ComHeap* heap;
    ComWorkerPool* pool;
    const void* settings;
    int32_t width;
    int32_t height;
    const ComImage* frames[4];  // work images t - 1, t, t - 2, t - 3
    int32_t cols;
    int32_t rows;
    ComImage noise;
    ComImage mask;
    ComImage score;
    ComImage paths;
    ComImage cost[STATIC_REGION_HYPOTHESES];
    ComImage cellCost[STATIC_REGION_HYPOTHESES];
    int32_t axisPenalty;
    int32_t diagonalPenalty;
    int32_t* rowCounts;
    int32_t* colCounts;
    MotionMesh mesh;
    int32_t detected;
    uint64_t frameCount;
    ComImage* const* featureLevels[4];  // level arrays of frames t, t - 1, t - 2, t - 3 while freezing
};

uint32_t StaticRegionDetector_getBufferSize(int32_t w, int32_t h);
uint32_t StaticRegionDetector_construct(StaticRegionDetector* d, ComHeap* heap);
uint32_t StaticRegionDetector_destroy(StaticRegionDetector* d);
uint32_t StaticRegionDetector_setPool(StaticRegionDetector* d, ComWorkerPool* pool);
uint32_t StaticRegionDetector_start(StaticRegionDetector* d, int32_t w, int32_t h, const void* settings);
// a = {work(t - 1), work(t)}, b = {work(t - 2), work(t - 3)}.
uint32_t MotionCore_prepareImages(StaticRegionDetector* d, const ComImage* const* a, const ComImage* const* b);
// Level-image arrays: a = {levels(t - 1), levels(t)}, b = {levels(t - 2), levels(t - 3)}.
uint32_t MotionCore_prepareFeatures(StaticRegionDetector* d, ComImage* const* const* a, ComImage* const* const* b,
                                    int32_t* outFlag);
uint32_t StaticRegionDetector_pinMesh(StaticRegionDetector* d, MotionMesh* mesh, int32_t level);
// Score update, path scans, marking, gap filling and dilation of one detection (steps after the
// cost measurement).
uint32_t StaticRegionDetector_updateScores(StaticRegionDetector* d);
uint32_t StaticRegionDetector_markCells(StaticRegionDetector* d);

uint32_t MotionCore_measureJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                                uint32_t* bound);
uint32_t MotionCore_measureHypothesis(void* arg, int32_t index, const ComJobContext* ctx);
uint32_t MotionCore_stageJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                              uint32_t* bound);
uint32_t MotionCore_stageStep(void* arg, int32_t index, const ComJobContext* ctx);
uint32_t MotionCore_featureJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                                uint32_t* bound);
uint32_t MotionCore_featureStep(void* arg, int32_t index, const ComJobContext* ctx);

#endif
