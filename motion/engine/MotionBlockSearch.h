// Multi-frame vector-field search: per pyramid level a mesh of vertices 8 level pixels apart
// carries one integer residual vector each; the frames around the centre instant are warped by
// the field, candidate changes are scored by a windowed matching cost, and every point takes the
// best candidate under a smoothness prior. One record per level, held by a level set.
#ifndef MOTION_ENGINE_MOTIONBLOCKSEARCH_H
#define MOTION_ENGINE_MOTIONBLOCKSEARCH_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/common/ComSync.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/engine/MotionMesh.h"
#include "motion/models/WarpMesh.h"

// Parameter block of the motion core; the operations read it, never a constant.
struct MotionCoreParams {
    int32_t scaleDivisor;
    int32_t minLevelSide;
    int32_t maxIterations;
    int32_t passCount;
    int32_t halfStep;
    int32_t downscaleMethod;
    int32_t candidatePenalty;
    int32_t matchWindow;
    int32_t candidateCount;
    int32_t smoothWeight;
    int32_t maxDeviation;
    int32_t reactivateFactor;
    int32_t reserved;
    int32_t usePrepare;
};

// Values the core is constructed with, and those the engine puts in their place
// (reactivateFactor is kept).
void MotionCoreParams_setConstruction(MotionCoreParams* p);
void MotionCoreParams_setEngine(MotionCoreParams* p);
// 1 when matchWindow is 7 or 9 and candidateCount one of 4, 8, 12, 20, 24.
int32_t MotionCoreParams_isSearchable(const MotionCoreParams* p);

enum { MOTION_SEARCH_POOL_MIN_ACTIVE = 400 };
enum { MOTION_SEARCH_MAX_CANDIDATES = 25, MOTION_SEARCH_BORDER = 8, MOTION_PENALTY_SIDE = 64, MOTION_SEARCH_MAX_WINDOW = 17 };

// Offset (dx, dy) of candidate i (0..24).
void MotionSearch_candidateOffset(int32_t i, int32_t* dx, int32_t* dy);

struct BlockSearchLevel {
    ComHeap* heap;
    ComWorkerPool* pool;
    ComMutex lock;
    int32_t lockCreated;
    int32_t halfStep;
    int32_t nA;
    int32_t nB;
    const ComImage* listA[2];
    const ComImage* listB[2];
    ComImage warp[4];      // A0, A1, B0, B1: bordered targets
    ComImage warpView[4];  // their interiors at (8, 8)
    BlockBuffer lattices[4];
    ComImage costs[MOTION_SEARCH_MAX_CANDIDATES];
    int32_t costCount;
    ComImage changed;
    ComImage active;
    MotionMesh* grid;
    MotionMesh iterationGrid;
    MotionMesh initialGrid;
    int32_t halfWindowX;
    int32_t halfWindowY;
    uint64_t iterations;
    uint64_t iterationsSinceReset;
    MotionCoreParams* params;
    int32_t penalty[MOTION_PENALTY_SIDE * MOTION_PENALTY_SIDE];
    const int32_t* penaltyCentre;  // T[0][0]; T[a][b] = penaltyCentre[a * 64 + b]
    // An iteration with fewer active vertices runs on the calling thread: waking the pool costs
    // more than it saves on so little work (MOTION_SEARCH_POOL_MIN_ACTIVE after construction).
    int32_t poolMinActive;
};

struct MotionSearchLevelSet {
    ComHeap* heap;
    ComWorkerPool* pool;
    int32_t count;
    BlockSearchLevel* levels;
};

uint32_t BlockSearchLevel_getSize(int32_t levelW, int32_t levelH, int32_t cellW, int32_t cellH,
                                  int32_t candidateCount, int32_t framesBefore, int32_t framesAfter);
uint32_t BlockSearchLevel_construct(BlockSearchLevel* level, ComHeap* heap);
uint32_t BlockSearchLevel_destroy(BlockSearchLevel* level);
uint32_t BlockSearchLevel_setPool(BlockSearchLevel* level, ComWorkerPool* pool);
uint32_t BlockSearchLevel_start(BlockSearchLevel* level, MotionMesh* grid, int32_t halfStep,
                                MotionCoreParams* params);
uint32_t BlockSearchLevel_setFrames(BlockSearchLevel* level, const ComImage* const* listA,
                                    const ComImage* const* listB, int32_t nA, int32_t nB);
uint32_t BlockSearchLevel_resetMasks(BlockSearchLevel* level);
uint32_t BlockSearchLevel_reactivate(BlockSearchLevel* level, int32_t factor, int32_t* anyActive);
uint32_t BlockSearchLevel_dilateMask(BlockSearchLevel* level);
// One iteration: sampling, warp, match, refine.
uint32_t MotionCore_searchLevel(BlockSearchLevel* level, int32_t step, int32_t* changedCount,
                                uint32_t* residual);
// The passes over one level whose frames are set: the first pass with the growing candidate
// penalty, then the re-activation passes; the stored penalty is restored at the end.
uint32_t MotionCore_searchLevelPasses(BlockSearchLevel* level, uint32_t* residual);

// Argument of the matcher: job j computes candidate j / bands over vertex-row band j % bands.
struct MotionMatchTask {
    BlockSearchLevel* level;
    int32_t stepHalf;  // step x halfStep
    int32_t bands;
};

// Argument of the refiner: job j of `jobs` refines vertex rows [rows j / jobs, rows (j + 1) / jobs)
// and adds its changed count and cost sum to the shared totals.
struct MotionRefineTask {
    BlockSearchLevel* level;
    int32_t step;
    int32_t* changed;
    int64_t* costSum;
    int32_t jobs;
};

// Task bodies and wrappers (one job index each).
uint32_t MotionCore_warpBlock(void* task, int32_t job, const ComJobContext* ctx);
uint32_t MotionCore_matchBlock(void* task, int32_t job, const ComJobContext* ctx);
// The matcher one vertex at a time: the reference form the row-wise matcher is compared with.
uint32_t MotionCore_matchBlockScalar(void* task, int32_t job, const ComJobContext* ctx);
uint32_t MotionCore_refineBlock(void* task, int32_t job, const ComJobContext* ctx);
uint32_t MotionCore_warpJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                             uint32_t cpuMask, uint32_t* bound);
uint32_t MotionCore_matchJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                              uint32_t cpuMask, uint32_t* bound);
uint32_t MotionCore_refineJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                               uint32_t cpuMask, uint32_t* bound);

uint32_t MotionSearchLevelSet_levelCount(int32_t* out, int32_t w, int32_t h, int32_t minSide);
uint32_t MotionSearchLevelSet_getBufferSize(int32_t w, int32_t h, int32_t levels, int32_t cellW,
                                            int32_t cellH, int32_t candidateCount,
                                            int32_t framesBefore, int32_t framesAfter);
uint32_t MotionSearchLevelSet_construct(MotionSearchLevelSet* set, ComHeap* heap);
uint32_t MotionSearchLevelSet_destroy(MotionSearchLevelSet* set);
uint32_t MotionSearchLevelSet_setPool(MotionSearchLevelSet* set, ComWorkerPool* pool);
uint32_t MotionSearchLevelSet_create(MotionSearchLevelSet* set, MotionMeshPyramid* meshes, int32_t unit,
                                     MotionCoreParams* params);

#endif
