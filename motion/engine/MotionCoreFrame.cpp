// Per-frame steps of the motion core: global motion, frame intake and pyramids, the search driver
// over the pyramid levels, the hand-over of the level-0 field to the engine's grid and the
// per-frame update of the motion boxes.
#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/engine/MotionCore.h"
#include "motion/engine/MotionJobs.h"

namespace {

const ComTaskEntry kRebuildEntry = {MotionCore_rebuildFrameJobs, COM_TASK_BODY(MotionCore_rebuildFramePyramid), 1};

// Number of frames the frame ring holds, framesBefore + framesAfter. MotionCore_start is given 2
// and 2 by the engine, which gives 4, equal to MOTION_CORE_SLOTS.
inline uint32_t ringSize(const MotionCore* c) { return static_cast<uint32_t>(c->framesBefore + c->framesAfter); }
inline uint32_t slotBack(const MotionCore* c, uint32_t back) {
    const uint32_t n = ringSize(c);
    // Slot `back` frames before the newest, wrapping around the ring. Adding n * 4 keeps the
    // unsigned difference from going below zero for any back up to 4n. Example: n 4, newest 0,
    // back 1 gives (0 + 16 - 1) % 4 = 3.
    return (c->newestSlot + n * 4 - back) % n;
}

// Multiplication that wraps instead of overflowing (Q15 positions of very large frames).
inline int32_t mulWrap(int32_t a, int32_t b) {
    // The product is taken on unsigned operands, so an overflow wraps modulo 2^32 and is not
    // undefined. Converting back gives the two's-complement low 32 bits.
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

}  // namespace

uint32_t MotionCore_rebuildFramePyramid(void* arg, int32_t job, const ComJobContext* ctx) {
    (void)ctx;
    MotionCore* core = static_cast<MotionCore*>(arg);
    // MotionJobs_run is asked for MOTION_CORE_SLOTS jobs even when the ring is smaller. Jobs past
    // the slot array or past the ring size do nothing and report success.
    if (job < 0 || job >= MOTION_CORE_SLOTS || static_cast<uint32_t>(job) >= ringSize(core)) return 0;
    return MotionCore_buildLevelImages(&core->frames[job]);
}

uint32_t MotionCore_rebuildFrameJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                                     uint32_t cpuMask, uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, cpuMask, bound, MotionCore_rebuildFramePyramid);
}

uint32_t MotionCore_checkInput(const MotionCore* core, const ComImage* input) {
    if (!core || !input) return COM_E_INVALID_ARG;
    if (core->framesBefore < 1) return COM_E_INVALID_STATE;
    // Every slot's scaler is created alike; the frame goes into one of them.
    return MotionFrameSlot_checkInput(&core->frames[core->newestSlot], input);
}

uint32_t MotionCore_estimateGlobalMotion(MotionCore* core, const ComImage* input) {
    if (!core || !input) return COM_E_INVALID_ARG;
    if (core->framesBefore < 1) return COM_E_INVALID_STATE;
    MotionFrameSlot* slot = &core->frames[core->newestSlot];
    // The input is loaded into the newest slot's work image. This is why buildPyramid skips its
    // own load when gyroSeen is 1, the only case in which the engine runs this estimate first.
    uint32_t st = MotionFrameSlot_loadInput(slot, input);
    if (st) return st;
    if ((st = Gme_estimate(&core->gme, &slot->work))) return st;
    Mat33 T;
    if ((st = Gme_getTransform(&core->gme, &T))) return st;
    // The estimator works in working-scale coordinates. Scaling the translation terms (m[2], m[5])
    // up by s and the projective terms (m[6], m[7]) down by s expresses the same mapping in
    // full-resolution pixels. Example: s 3 turns a shift of 2 working pixels into 6.
    const double s = core->scale;
    T.m[2] *= s;
    T.m[5] *= s;
    T.m[6] /= s;
    T.m[7] /= s;
    core->currentTransform = T;
    return 0;
}

uint32_t MotionCore_storeGlobalTransform(MotionCore* core, const Mat33* transform) {
    if (!core || !transform) return COM_E_INVALID_ARG;
    // The transform is written into this frame's entry of the three-entry ring. The flag makes
    // searchBlocks seed its meshes from the ring instead of resetting them.
    core->transforms[core->ringIndex % MOTION_CORE_TRANSFORMS] = *transform;
    core->haveGlobalTransform = 1;
    return 0;
}

uint32_t MotionCore_storeTransformAt(MotionCore* core, const Mat33* transform, int32_t age) {
    if (!core || !transform || age < 0 || age > 2) return COM_E_INVALID_ARG;
    // Age 0 is this frame's entry, age 1 the one before and age 2 the one two frames back.
    // Example: with ringIndex 1 and age 2, the entry is (3 - 2 + 1) % 3 = 2, which equals 1 - 2
    // modulo 3.
    core->transforms[(3 - age + core->ringIndex) % MOTION_CORE_TRANSFORMS] = *transform;
    return 0;
}

uint32_t MotionCore_beginFrame(const MotionCore* core, MotionCoreFrameMark* mark) {
    if (!core || !mark) return COM_E_INVALID_ARG;
    // Only this frame's ring entry is saved. storeGlobalTransform and storeTransformAt at age 0
    // are the frame steps that write the ring, and both write this entry.
    mark->transform = core->transforms[core->ringIndex % MOTION_CORE_TRANSFORMS];
    mark->currentTransform = core->currentTransform;
    mark->haveGlobalTransform = core->haveGlobalTransform;
    mark->residual = core->residual;
    // The estimator's count is saved so that abandonFrame can tell whether an estimate of this
    // frame completed.
    mark->estimates = core->gme.estimateCount;
    return 0;
}

uint32_t MotionCore_abandonFrame(MotionCore* core, const MotionCoreFrameMark* mark) {
    if (!core || !mark) return COM_E_INVALID_ARG;
    // An estimate of this frame that succeeded counted itself; one that failed put itself back.
    const uint32_t st = core->gme.estimateCount != mark->estimates ? Gme_undoEstimate(&core->gme) : 0;
    // The remaining fields are put back after the estimator. A failing undo still restores them,
    // and its status is returned.
    core->transforms[core->ringIndex % MOTION_CORE_TRANSFORMS] = mark->transform;
    core->currentTransform = mark->currentTransform;
    core->haveGlobalTransform = mark->haveGlobalTransform;
    core->residual = mark->residual;
    return st;
}

uint32_t MotionCore_buildPyramid(MotionCore* core, const ComImage* input) {
    if (!core || !input) return COM_E_INVALID_ARG;
    // A core whose parameters do not allow a search is refused before any slot is loaded.
    if (!MotionCoreParams_isSearchable(&core->params)) return COM_E_INVALID_ARG;
    if (core->framesBefore < 1 || core->levelCount < 1) return COM_E_INVALID_STATE;
    // When the pool is running, the step is named in the worker pool before any work is handed to
    // it.
    if (MotionJobs_poolRunning(core->pool)) ComWorkerPool_enterStep(core->pool, "level build");
    const uint32_t n = ringSize(core);
    uint32_t st;
    if (core->framesSeen == 0) {
        // With gyroSeen 1, estimateGlobalMotion has already loaded this input. Otherwise the first
        // frame is loaded into slot 0, which every other slot then copies.
        if (core->gyroSeen != 1 && (st = MotionFrameSlot_loadInput(&core->frames[0], input))) return st;
        // The ring starts filled with the first frame, its pyramid included: the search of the
        // first frames reads the coarser levels of slots that hold no frame of their own yet.
        for (uint32_t k = 1; k < n; ++k) {
            if ((st = MotionFrameSlot_copyFrom(&core->frames[k], &core->frames[0].work))) return st;
            // The newest slot is skipped here because its level images are built further down,
            // together with every later frame.
            if (k != core->newestSlot && (st = MotionCore_buildLevelImages(&core->frames[k]))) return st;
        }
    } else if (core->gyroSeen != 1) {
        if ((st = MotionFrameSlot_loadInput(&core->frames[core->newestSlot], input))) return st;
    }
    const uint32_t t = core->newestSlot;
    // Without the prepare step, or with fewer than two previous frames, only the newest frame's
    // pyramid is built.
    if (core->params.usePrepare == 0 || core->framesBefore < 2)
        return MotionCore_buildLevelImages(&core->frames[t]);
    // The static-region detector compares two pairs of work images: the previous and the newest
    // frame, and the frames two and three back.
    const ComImage* a[2] = {&core->frames[slotBack(core, 1)].work, &core->frames[t].work};
    const ComImage* b[2] = {&core->frames[slotBack(core, 2)].work, &core->frames[slotBack(core, 3)].work};
    if ((st = MotionCore_prepareImages(&core->staticRegions, a, b))) return st;
    // The flag left by the previous frame's feature step decides whether every other slot is
    // reloaded before its pyramid is rebuilt below.
    if (core->prepareFlag == 1) {
        for (uint32_t k = 0; k < n; ++k)
            if (k != t && (st = MotionFrameSlot_loadInput(&core->frames[k], nullptr))) return st;
    }
    ComImage* const* la[2] = {&core->frames[slotBack(core, 1)].levelImages, &core->frames[t].levelImages};
    ComImage* const* lb[2] = {&core->frames[slotBack(core, 2)].levelImages, &core->frames[slotBack(core, 3)].levelImages};
    int32_t flag = 0;
    if ((st = MotionCore_prepareFeatures(&core->staticRegions, la, lb, &flag))) return st;
    // The newest slot alone is rebuilt only when neither this frame's nor the previous frame's
    // flag is set. Otherwise every slot in the ring is rebuilt through the pool.
    if (flag == 0 && core->prepareFlag == 0) {
        st = MotionCore_buildLevelImages(&core->frames[t]);
    } else {
        st = MotionJobs_run(core->pool, &kRebuildEntry, MotionCore_rebuildFramePyramid, core, MOTION_CORE_SLOTS);
    }
    // The flag is stored for the next frame, where it decides the reload above and the rebuild of
    // all slots.
    core->prepareFlag = flag ? 1u : 0u;
    return st;
}

uint32_t MotionCore_searchBlocks(MotionCore* core) {
    if (!core) return COM_E_INVALID_ARG;
    if (core->framesBefore < 1) return COM_E_INVALID_STATE;
    uint32_t st;
    const uint32_t r = core->ringIndex % MOTION_CORE_TRANSFORMS;
    // The three ring entries are passed in the order previous frame, this frame, two frames back,
    // since (r + 2) % 3 is r - 1 and (r + 1) % 3 is r - 2 modulo 3. With no global transform the
    // meshes start from zero.
    if (core->haveGlobalTransform == 1)
        st = MotionMeshPyramid_setFromTransforms(&core->meshes, &core->transforms[(r + 2) % 3], &core->transforms[r],
                                                 &core->transforms[(r + 1) % 3], core->params.halfStep, core->scale);
    else
        st = MotionMeshPyramid_reset(&core->meshes);
    if (st) return st;
    // Only levels that both the level count and the searcher set hold are searched.
    const int32_t L = core->levelCount < core->levels.count ? core->levelCount : core->levels.count;
    // No search runs until framesBefore frames have been seen. With framesBefore 2, the first two
    // frames only seed the ring, but the ring still advances below.
    if (core->framesSeen >= static_cast<uint64_t>(core->framesBefore) && L >= 1) {
        const uint32_t t = core->newestSlot;
        // The two-before, two-after layout searches two pairs per level: (previous, newest)
        // against (two back, three back). Every other layout matches the newest frame against the
        // one before.
        const bool four = core->framesBefore == 2 && core->framesAfter == 2;
        if (MotionJobs_poolRunning(core->pool)) ComWorkerPool_enterStep(core->pool, "block search");
        // The levels are searched from coarse to fine. After every level except 0, the mesh is
        // upsampled into the next finer level, so that level's search starts from the coarser
        // result.
        for (int32_t l = L - 1; l >= 0; --l) {
            BlockSearchLevel* level = &core->levels.levels[l];
            if (core->params.usePrepare == 1 && four)
                if ((st = StaticRegionDetector_pinMesh(&core->staticRegions, &core->meshes.meshes[l], l))) return st;
            const ComImage* A[2];
            const ComImage* B[2];
            int32_t nA, nB;
            if (four) {
                A[0] = &core->frames[slotBack(core, 1)].levelImages[l];
                A[1] = &core->frames[t].levelImages[l];
                B[0] = &core->frames[slotBack(core, 2)].levelImages[l];
                B[1] = &core->frames[slotBack(core, 3)].levelImages[l];
                nA = nB = 2;
            } else {
                A[0] = &core->frames[t].levelImages[l];
                B[0] = &core->frames[slotBack(core, 1)].levelImages[l];
                A[1] = B[1] = nullptr;
                nA = nB = 1;
            }
            if ((st = BlockSearchLevel_setFrames(level, A, B, nA, nB))) return st;
            if ((st = BlockSearchLevel_resetMasks(level))) return st;
            // The level's passes add into the core's residual, which beginFrame saves and
            // abandonFrame puts back.
            if ((st = MotionCore_searchLevelPasses(level, &core->residual))) return st;
            if (l > 0 && (st = MotionMesh_upsample(&core->meshes.meshes[l - 1], &core->meshes.meshes[l]))) return st;
        }
    }
    // These updates are reached only when no step above failed. That is what keeps the frame ring
    // unmoved for a frame that ends early.
    core->framesSeen += 1;
    core->ringIndex = (core->ringIndex + 1) % MOTION_CORE_TRANSFORMS;
    core->newestSlot = (core->newestSlot + 1) % ringSize(core);
    // The entry the next frame will use starts as identity, so a frame that stores no global
    // transform seeds the search with no motion for that entry.
    Mat33_setIdentity(&core->transforms[core->ringIndex]);
    return 0;
}

uint32_t MotionCore_collectGridVectors(MotionCore* core, MotionMesh* grid) {
    if (!core || !grid) return COM_E_INVALID_ARG;
    if (core->meshes.levels < 1 || !core->meshes.meshes) return COM_E_INVALID_STATE;
    // The level-0 mesh is copied and then rescaled from working-scale to full-resolution units.
    uint32_t st = MotionMesh_copy(grid, &core->meshes.meshes[0]);
    if (st) return st;
    const int32_t s = core->scale;
    grid->width = core->width;
    grid->height = core->height;
    // Cell sizes and Q15 positions are multiplied by s. Residuals are multiplied by halfStep * s;
    // for example, halfStep 2 and s 3 multiply them by 6. The wrapping multiply keeps very large
    // frames from overflowing.
    grid->cellWidth *= s;
    grid->cellHeight *= s;
    const int32_t unit = core->params.halfStep * s;
    const int32_t n = grid->cols * grid->rows;
    for (int32_t i = 0; i < n; ++i) {
        MotionVertex& v = grid->vertices[i];
        for (int k = 0; k < 4; ++k) {
            v.sample[k][0] = mulWrap(v.sample[k][0], s);
            v.sample[k][1] = mulWrap(v.sample[k][1], s);
        }
        v.base[0] = mulWrap(v.base[0], s);
        v.base[1] = mulWrap(v.base[1], s);
        v.residual[0] = mulWrap(v.residual[0], unit);
        v.residual[1] = mulWrap(v.residual[1], unit);
    }
    return MotionMesh_snapBorders(grid);
}

uint32_t MotionCore_findMotionBoxes(MotionCore* core) {
    if (!core || !core->boxVectors) return COM_E_INVALID_ARG;
    uint32_t st = MotionBoxFinder_update(&core->boxes, core->boxVectors);
    MotionBoxFinder_getFlags(&core->boxes, &core->finderFlags);
    // Bit 0 of the finder flags counts consecutive frames. From the third consecutive flagged
    // frame on, the boxes are cleared, and any unflagged frame resets the count. Example: flags on
    // three frames in a row give before 0, 1 and 2, so the boxes are cleared on the third.
    if (core->finderFlags & 1u) {
        const uint32_t before = core->globalMotionRun;
        core->globalMotionRun += 1;
        if (before >= 2) MotionBoxFinder_clearBoxes(&core->boxes);
    } else {
        core->globalMotionRun = 0;
    }
    return st;
}

namespace {
uint32_t warpLattice(MotionCore* core, BlockBuffer* lattice, int32_t option, double weight, bool forward) {
    if (!core || !lattice) return COM_E_INVALID_ARG;
    if (core->meshes.levels < 1) return COM_E_INVALID_STATE;
    const MotionMesh* m = &core->meshes.meshes[0];
    // The level-0 mesh is converted into the block lattice with step halfStep * s. The lattice is
    // then snapped to the frame borders and its corners are clamped to the full-resolution frame.
    // Only the clamp's status is returned.
    const int32_t k = core->params.halfStep * core->scale;
    uint32_t st = forward ? MotionMesh_toBlockBufferForward(m, lattice, option, k, core->scale, weight)
                          : MotionMesh_toBlockBufferBackward(m, lattice, option, k, core->scale, weight);
    if (st) return st;
    BlockBuffer_snapBorders(lattice, core->width, core->height);
    return BlockBuffer_clampCorners(lattice, core->width, core->height);
}
}  // namespace

uint32_t MotionCore_buildWarpLattice(MotionCore* core, BlockBuffer* lattice, int32_t option, double weight) {
    return warpLattice(core, lattice, option, weight, true);
}

uint32_t MotionCore_buildWarpLatticeAlt(MotionCore* core, BlockBuffer* lattice, int32_t option, double weight) {
    return warpLattice(core, lattice, option, weight, false);
}
