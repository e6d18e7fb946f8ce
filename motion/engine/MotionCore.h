// The motion core: frame ring and pyramids, the ring of global transforms, the level searchers of
// the vector-field search, static regions, the global-motion estimator, gyro samples and the
// motion-box finder with its lattice; sizing, construction, start and the per-frame steps.
#ifndef MOTION_ENGINE_MOTIONCORE_H
#define MOTION_ENGINE_MOTIONCORE_H

#include <pthread.h>
#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/engine/MotionBlockSearch.h"
#include "motion/engine/MotionBoxFinder.h"
#include "motion/engine/MotionFrameSlot.h"
#include "motion/engine/MotionGyro.h"
#include "motion/engine/MotionMesh.h"
#include "motion/engine/StaticRegionDetector.h"
#include "motion/geometry/Mat33.h"
#include "motion/models/Gme.h"
#include "motion/models/WarpMesh.h"

enum { MOTION_CORE_SLOTS = 4, MOTION_CORE_TRANSFORMS = 3 };

struct MotionCore {
    ComHeap* heap;
    ComWorkerPool* pool;
    int32_t width;
    int32_t height;
    uint32_t format;
    Mat33 transforms[MOTION_CORE_TRANSFORMS];
    uint32_t ringIndex;
    Mat33 currentTransform;
    MotionGyro gyro;
    int32_t scale;
    int32_t levelCount;
    MotionFrameSlot frames[MOTION_CORE_SLOTS];
    uint32_t newestSlot;
    MotionMeshPyramid meshes;
    MotionSearchLevelSet levels;
    StaticRegionDetector staticRegions;
    uint32_t prepareFlag;
    uint64_t framesSeen;
    uint32_t residual;
    MotionCoreParams params;
    int32_t framesBefore;
    int32_t framesAfter;
    uint32_t haveGlobalTransform;
    uint32_t modelSelector;
    GmeContext gme;
    int32_t boxFrameSize[2];
    MotionBoxFinder boxes;
    AuxStore lattice;
    double* boxVectors;
    uint32_t finderFlags;
    uint32_t globalMotionRun;
    uint32_t gyroSeen;  // the frame path's copy of gyroArrived, taken once per frame
    // Gyro samples arrive on the host's sensor thread while a frame is processed: gyroLock
    // guards the gyro ring (its arrays, next and pending) and gyroArrived.
    pthread_mutex_t gyroLock;
    uint32_t gyroArrived;
};

uint32_t MotionCore_getBufferSize(int32_t width, int32_t height, int32_t format, int32_t scaleDivisor,
                                  int32_t minLevelSide, int32_t candidateCount, int32_t framesBefore,
                                  int32_t framesAfter);
uint32_t MotionCore_construct(MotionCore* core, ComHeap* heap);
uint32_t MotionCore_destroy(MotionCore* core);
uint32_t MotionCore_attachPool(MotionCore* core, ComWorkerPool* pool);
uint32_t MotionCore_start(MotionCore* core, int32_t width, int32_t height, uint32_t format, int32_t framesBefore,
                          int32_t framesAfter);
uint32_t MotionCore_startMotionBoxes(MotionCore* core, const int32_t* roi, int32_t step);
uint32_t MotionCore_getMotionCount(const MotionCore* core, int32_t* out);
uint32_t MotionCore_getMotionBox(const MotionCore* core, int32_t* rect, double* dx, double* dy, int32_t i);
uint32_t MotionCore_setBoxSensitivity(MotionCore* core, uint32_t mode);
uint32_t MotionCore_setMaxBoxes(MotionCore* core, uint32_t n);
uint32_t MotionCore_predictBox(MotionCore* core, int32_t i, int32_t ahead);
uint32_t MotionCore_getBoxScore(MotionCore* core, int32_t* out);
uint32_t MotionCore_getPredictedBox(const MotionCore* core, int32_t* rect, double* vx, double* vy);
uint32_t MotionCore_addGyroSample(MotionCore* core, int64_t timestamp, double x, double y, double z);
// Copies whether a gyro sample has arrived into gyroSeen, which the steps of one frame read.
uint32_t MotionCore_takeGyroArrival(MotionCore* core);
uint32_t MotionCore_setGyroFieldOfView(MotionCore* core, int32_t axis, double degrees);
uint32_t MotionCore_setGyroRate(MotionCore* core, uint32_t value);
uint32_t MotionCore_setGyroTimeOffset(MotionCore* core, int64_t value);
uint32_t MotionCore_getGyroState(const MotionCore* core, double* x, double* y, double* z, double* w);
uint32_t MotionCore_getResidual(const MotionCore* core, uint32_t* out);

// 0 when the frame load can take the input frame (MotionFrameSlot_checkInput); nothing changes.
uint32_t MotionCore_checkInput(const MotionCore* core, const ComImage* input);
// Per frame, in this order: estimateGlobalMotion and storeGlobalTransform (with global motion on),
// buildPyramid, searchBlocks, collectGridVectors; findMotionBoxes on request.
uint32_t MotionCore_estimateGlobalMotion(MotionCore* core, const ComImage* input);
uint32_t MotionCore_storeGlobalTransform(MotionCore* core, const Mat33* transform);
uint32_t MotionCore_storeTransformAt(MotionCore* core, const Mat33* transform, int32_t age);
uint32_t MotionCore_buildPyramid(MotionCore* core, const ComImage* input);
uint32_t MotionCore_searchBlocks(MotionCore* core);
uint32_t MotionCore_collectGridVectors(MotionCore* core, MotionMesh* grid);
uint32_t MotionCore_findMotionBoxes(MotionCore* core);
uint32_t MotionCore_buildWarpLattice(MotionCore* core, BlockBuffer* lattice, int32_t option, double weight);
uint32_t MotionCore_buildWarpLatticeAlt(MotionCore* core, BlockBuffer* lattice, int32_t option, double weight);

// What the steps of one frame change in the core while the frame may still end early, as it was
// when the frame began: the transform ring's entry of the frame, the current transform and the
// search residual, and the estimator, whose estimate of the frame is taken back
// (Gme_undoEstimate). The frame ring moves only when the search completes; the newest slot, which
// a frame's steps write, holds the oldest frame, which no later search reads. The static-region
// detector of usePrepare (off under the engine's parameters) and its flag are not put back.
struct MotionCoreFrameMark {
    Mat33 transform;
    Mat33 currentTransform;
    uint32_t haveGlobalTransform;
    uint32_t residual;
    uint64_t estimates;
};
uint32_t MotionCore_beginFrame(const MotionCore* core, MotionCoreFrameMark* mark);
// Puts the core back as the mark holds it, for a frame that ends before its search completes.
uint32_t MotionCore_abandonFrame(MotionCore* core, const MotionCoreFrameMark* mark);

uint32_t MotionCore_rebuildFramePyramid(void* core, int32_t job, const ComJobContext* ctx);
uint32_t MotionCore_rebuildFrameJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                                     uint32_t cpuMask, uint32_t* bound);

#endif
