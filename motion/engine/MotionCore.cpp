// Motion core: sizing, construction, destruction, pool attachment, start, and the forwarders to
// the box finder and the gyro module.
#include "motion/engine/MotionCore.h"

#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/engine/MotionCoreGeometry.h"

namespace {

inline uint64_t sizeOrFail(uint32_t v, bool* bad) {
    // All-ones is the failure value of each sub-size query and is latched into bad.
    if (v == 0xFFFFFFFFu) *bad = true;
    return v;
}

}  // namespace

uint32_t MotionCore_getBufferSize(int32_t width, int32_t height, int32_t format, int32_t scaleDivisor,
                                  int32_t minLevelSide, int32_t candidateCount, int32_t framesBefore,
                                  int32_t framesAfter) {
    (void)format;
    // Negative values select defaults, and format has no effect on the size.
    if (scaleDivisor < 0) scaleDivisor = 640;
    if (minLevelSide < 0) minLevelSide = 64;
    if (candidateCount < 0) candidateCount = 8;
    if (width < 1 || height < 1 || scaleDivisor == 0 || framesBefore < 0 || framesAfter < 0) return 0xFFFFFFFFu;
    const int32_t s = MotionCore_workingScale(width, height, scaleDivisor);
    if (s < 1) return 0xFFFFFFFFu;
    const int32_t w = width / s, h = height / s;
    const int32_t L = MotionCore_levelCount(w, h, minLevelSide);
    if (L < 1) return 0xFFFFFFFFu;
    bool bad = false;
    uint64_t total = 0;
    total += sizeOrFail(MotionMeshPyramid_getBufferSize(w, h, L, 8, 8), &bad);
    // One frame slot is needed per frame before and after.
    total += sizeOrFail(MotionFrameSlot_getBufferSize(width, height, s, w, h, L), &bad) *
             static_cast<uint64_t>(framesBefore + framesAfter);
    total += sizeOrFail(MotionSearchLevelSet_getBufferSize(w, h, L, 8, 8, candidateCount, framesBefore, framesAfter),
                        &bad);
    // The gyro and box-finder sizes are added without a failure check.
    total += MotionGyro_getBufferSize();
    total += sizeOrFail(Gme_getBufferSize(w, h, 3, 1, 64), &bad);
    total += MOTION_BOX_FINDER_BYTES;
    total += sizeOrFail(MotionCore_getVectorGridBytes(width, height, 640), &bad);
    total += sizeOrFail(MotionCore_getLatticeBytes(width, height, 640), &bad);
    total += 8448;
    // The total must stay below the failure value to be returned.
    if (bad || total > 0xFFFFFFFEu) return 0xFFFFFFFFu;
    return static_cast<uint32_t>(total);
}

uint32_t MotionCore_construct(MotionCore* core, ComHeap* heap) {
    if (!core || !heap) return COM_E_INVALID_ARG;
    // The core is zeroed before the mutex is initialised. A failing sub-construct returns at once,
    // leaving the earlier parts constructed.
    memset(core, 0, sizeof *core);
    pthread_mutex_init(&core->gyroLock, nullptr);
    core->heap = heap;
    uint32_t st = MotionGyro_construct(&core->gyro, heap);
    if (st) return st;
    // The gyro defaults are axis 1 at 40 degrees, rate 30 and offset 0.
    MotionGyro_setFieldOfView(&core->gyro, 1, 40.0);
    MotionGyro_setRate(&core->gyro, 30);
    MotionGyro_setTimeOffset(&core->gyro, 0);
    core->modelSelector = 0;
    for (int k = 0; k < MOTION_CORE_SLOTS; ++k) {
        st = MotionFrameSlot_construct(&core->frames[k], heap);
        if (st) return st;
    }
    if ((st = MotionMeshPyramid_construct(&core->meshes, heap))) return st;
    if ((st = MotionSearchLevelSet_construct(&core->levels, heap))) return st;
    if ((st = StaticRegionDetector_construct(&core->staticRegions, heap))) return st;
    MotionCoreParams_setConstruction(&core->params);
    if ((st = Gme_construct(&core->gme, heap))) return st;
    if ((st = MotionBoxFinder_construct(&core->boxes, heap))) return st;
    if ((st = AuxStore_construct(&core->lattice, heap))) return st;
    for (int k = 0; k < MOTION_CORE_TRANSFORMS; ++k) Mat33_setIdentity(&core->transforms[k]);
    Mat33_setIdentity(&core->currentTransform);
    return 0;
}

uint32_t MotionCore_destroy(MotionCore* core) {
    if (!core) return COM_E_INVALID_ARG;
    uint32_t st;
    if ((st = MotionGyro_destroy(&core->gyro))) return st;
    for (int k = 0; k < MOTION_CORE_SLOTS; ++k)
        if ((st = MotionFrameSlot_destroy(&core->frames[k]))) return st;
    if ((st = MotionMeshPyramid_destroy(&core->meshes))) return st;
    if ((st = MotionSearchLevelSet_destroy(&core->levels))) return st;
    if ((st = StaticRegionDetector_destroy(&core->staticRegions))) return st;
    if ((st = Gme_destroy(&core->gme))) return st;
    if ((st = MotionBoxFinder_destroy(&core->boxes))) return st;
    if ((st = AuxStore_destroy(&core->lattice))) return st;
    // The pointer is cleared only when the heap reports success. Any earlier failure returns
    // before this point, leaving later parts undestroyed.
    if (core->boxVectors && ComHeap_free(core->heap, core->boxVectors) == 0) core->boxVectors = nullptr;
    return 0;
}

uint32_t MotionCore_attachPool(MotionCore* core, ComWorkerPool* pool) {
    if (!core) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    for (int k = 0; k < MOTION_CORE_SLOTS; ++k) st |= MotionFrameSlot_setPool(&core->frames[k], pool);
    st |= MotionSearchLevelSet_setPool(&core->levels, pool);
    st |= StaticRegionDetector_setPool(&core->staticRegions, pool);
    // Statuses are OR'ed. The pool is recorded only when every part accepted it, though parts that
    // did accept it keep it.
    if (!st) core->pool = pool;
    return st;
}

uint32_t MotionCore_start(MotionCore* core, int32_t width, int32_t height, uint32_t format, int32_t framesBefore,
                          int32_t framesAfter) {
    if (!core) return COM_E_INVALID_ARG;
    // Only 1 or 2 frames on each side are accepted, and both counts must be equal.
    if (framesBefore > 2 || framesBefore < 1 || framesBefore != framesAfter) return COM_E_INVALID_ARG;
    if (!MotionCoreParams_isSearchable(&core->params)) return COM_E_INVALID_ARG;
    if (width < 1 || height < 1) return COM_E_INVALID_ARG;
    const int32_t s = MotionCore_workingScale(width, height, core->params.scaleDivisor);
    if (s < 1) return COM_E_INVALID_ARG;
    core->width = width;
    core->height = height;
    core->format = format;
    core->framesBefore = framesBefore;
    core->framesAfter = framesAfter;
    core->scale = s;
    const int32_t w = width / s, h = height / s;
    for (int k = 0; k < MOTION_CORE_TRANSFORMS; ++k) Mat33_setIdentity(&core->transforms[k]);
    core->ringIndex = 0;
    // The gyro is restarted under the same lock that guards sample arrival, and the arrival flag
    // is cleared with it.
    pthread_mutex_lock(&core->gyroLock);
    uint32_t st = MotionGyro_start(&core->gyro, w, h);
    core->gyroArrived = 0;
    pthread_mutex_unlock(&core->gyroLock);
    if (st) return st;
    core->levelCount = MotionCore_levelCount(w, h, core->params.minLevelSide);
    if (core->levelCount < 1) return COM_E_INVALID_ARG;
    // The 2*framesBefore slots equal framesBefore + framesAfter, the count sized by
    // MotionCore_getBufferSize.
    for (int32_t k = 0; k < 2 * framesBefore; ++k) {
        MotionFrameSlot_setDownscaleMethod(&core->frames[k], core->params.downscaleMethod);
        st = MotionFrameSlot_create(&core->frames[k], width, height, s, w, h, core->levelCount);
        if (st) return st;
    }
    core->newestSlot = 0;
    if ((st = MotionMeshPyramid_create(&core->meshes, w, h, core->levelCount, 8, 8))) return st;
    if ((st = MotionSearchLevelSet_create(&core->levels, &core->meshes, core->params.halfStep, &core->params)))
        return st;
    if (core->params.usePrepare == 1) {
        if ((st = StaticRegionDetector_start(&core->staticRegions, w, h, &core->params))) return st;
    }
    core->prepareFlag = 0;
    core->framesSeen = 0;
    core->gyroSeen = 0;
    core->globalMotionRun = 0;
    core->boxFrameSize[0] = width;
    core->boxFrameSize[1] = height;
    static const uint32_t kModelCodes[3] = {8, 6, 2};
    // Selectors 0 to 2 map to model codes 8, 6 and 2. Any other selector leaves the model code
    // unset.
    if (core->modelSelector <= 2) Gme_setModelCode(&core->gme, kModelCodes[core->modelSelector]);
    Gme_setWorkerPool(&core->gme, core->pool);
    Gme_setFixedReference(&core->gme, 0);
    // Selector 2 uses 32 samples, and every other selector uses 64.
    Gme_setSampleCount(&core->gme, core->modelSelector == 2 ? 32 : 64);
    Gme_setPlainSad(&core->gme, 1);
    return Gme_start(&core->gme, w, h, 3);
}

uint32_t MotionCore_startMotionBoxes(MotionCore* core, const int32_t* roi, int32_t step) {
    if (!core || !roi) return COM_E_INVALID_ARG;
    // The build status is kept and OR'ed with the later statuses rather than returned early.
    uint32_t all = AuxStore_build(&core->lattice, core, roi, step);
    if (core->boxVectors) {
        ComHeap_free(core->heap, core->boxVectors);
        core->boxVectors = nullptr;
    }
    const uint64_t points = static_cast<uint64_t>(core->lattice.nx) * static_cast<uint64_t>(core->lattice.ny);
    // Two doubles are stored per lattice point. An empty lattice still allocates one point, so the
    // request is never zero bytes.
    const uint64_t bytes = (points ? points : 1) * 2 * sizeof(double);
    // Sizes too large for the 32-bit allocator are treated as an allocation failure.
    core->boxVectors = bytes < 0xFFFFFFF0u ? static_cast<double*>(ComHeap_alloc(core->heap, static_cast<uint32_t>(bytes)))
                                           : nullptr;
    if (!core->boxVectors) return all | COM_E_NO_MEMORY;
    memset(core->boxVectors, 0, static_cast<size_t>(bytes));
    const int32_t frame[4] = {0, 0, core->boxFrameSize[0], core->boxFrameSize[1]};
    // Without a lattice the finder is left unstarted, and every later update reports it.
    if (core->lattice.nx > 0 && core->lattice.ny > 0) all |= MotionBoxFinder_start(&core->boxes, frame, roi, &core->lattice);
    // The box limit of 2 and sensitivity 4 are applied whether or not the finder started.
    all |= MotionBoxFinder_setMaxBoxes(&core->boxes, 2);
    all |= MotionBoxFinder_setSensitivity(&core->boxes, 4);
    return all;
}

uint32_t MotionCore_getMotionCount(const MotionCore* core, int32_t* out) {
    if (!core || !out) return COM_E_INVALID_ARG;
    return MotionBoxFinder_getCount(&core->boxes, out);
}

uint32_t MotionCore_getMotionBox(const MotionCore* core, int32_t* rect, double* dx, double* dy, int32_t i) {
    if (!core) return COM_E_INVALID_ARG;
    return MotionBoxFinder_getBox(&core->boxes, rect, dx, dy, i);
}

uint32_t MotionCore_setBoxSensitivity(MotionCore* core, uint32_t mode) {
    if (!core) return COM_E_INVALID_ARG;
    return MotionBoxFinder_setSensitivity(&core->boxes, mode);
}

uint32_t MotionCore_setMaxBoxes(MotionCore* core, uint32_t n) {
    if (!core) return COM_E_INVALID_ARG;
    return MotionBoxFinder_setMaxBoxes(&core->boxes, n);
}

uint32_t MotionCore_predictBox(MotionCore* core, int32_t i, int32_t ahead) {
    if (!core) return COM_E_INVALID_ARG;
    return MotionBoxFinder_predict(&core->boxes, i, ahead);
}

uint32_t MotionCore_getBoxScore(MotionCore* core, int32_t* out) {
    if (!core) return COM_E_INVALID_ARG;
    return MotionBoxFinder_scorePrediction(&core->boxes, out);
}

uint32_t MotionCore_getPredictedBox(const MotionCore* core, int32_t* rect, double* vx, double* vy) {
    if (!core) return COM_E_INVALID_ARG;
    return MotionBoxFinder_getPrediction(&core->boxes, rect, vx, vy);
}

uint32_t MotionCore_addGyroSample(MotionCore* core, int64_t timestamp, double x, double y, double z) {
    if (!core) return COM_E_INVALID_ARG;
    pthread_mutex_lock(&core->gyroLock);
    uint32_t st = MotionGyro_addSample(&core->gyro, timestamp, x, y, z);
    // The arrival flag is raised only for a sample the gyro accepted.
    if (!st) core->gyroArrived = 1;
    pthread_mutex_unlock(&core->gyroLock);
    return st;
}

uint32_t MotionCore_takeGyroArrival(MotionCore* core) {
    if (!core) return COM_E_INVALID_ARG;
    pthread_mutex_lock(&core->gyroLock);
    // The arrival flag is copied into gyroSeen without clearing it. Only MotionCore_start clears
    // it.
    core->gyroSeen = core->gyroArrived;
    pthread_mutex_unlock(&core->gyroLock);
    return 0;
}

uint32_t MotionCore_setGyroFieldOfView(MotionCore* core, int32_t axis, double degrees) {
    if (!core) return COM_E_INVALID_ARG;
    return MotionGyro_setFieldOfView(&core->gyro, axis, degrees);
}

uint32_t MotionCore_setGyroRate(MotionCore* core, uint32_t value) {
    if (!core) return COM_E_INVALID_ARG;
    return MotionGyro_setRate(&core->gyro, value);
}

uint32_t MotionCore_setGyroTimeOffset(MotionCore* core, int64_t value) {
    if (!core) return COM_E_INVALID_ARG;
    return MotionGyro_setTimeOffset(&core->gyro, value);
}

uint32_t MotionCore_getGyroState(const MotionCore* core, double* x, double* y, double* z, double* w) {
    if (!core) return COM_E_INVALID_ARG;
    return MotionGyro_getQuaternion(&core->gyro, x, y, z, w);
}

uint32_t MotionCore_getResidual(const MotionCore* core, uint32_t* out) {
    if (!core || !out) return COM_E_INVALID_ARG;
    *out = core->residual;
    return 0;
}
