// Multi-frame estimator record: the factory by mode and the record-level forwarding operations.
#include "motion/models/MfEstimator.h"

#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/models/MfEstRotation.h"
#include "motion/models/ModelsLog.h"

namespace {

// Runs the mode's finalize slot on the owned state, then returns the block to the record's heap.
// ownedState is cleared only when ComHeap_free reports 0. A record that was constructed but never
// created has ownedState null, so it passes through untouched, and create can call this on every
// rebuild.
void releaseState(MfEstimator* e) {
    if (!e->ownedState) return;
    if (e->finalize) e->finalize(e->ownedState);
    if (ComHeap_free(e->heap, e->ownedState) == 0) e->ownedState = nullptr;
}

// Fills all seventeen slots for modes 2 and 3. configure is set to null explicitly, so
// MfEstimator_configure answers 0 for these modes.
void installHomography(MfEstimator* e) {
    e->init = MfEstHomography_init;
    e->finalize = MfEstHomography_finalize;
    e->setFrameCount = MfEstHomography_setFrameCount;
    e->clear = MfEstHomography_clear;
    e->resizeFrames = MfEstHomography_resizeFrames;
    e->copyFrom = MfEstHomography_copyFrom;
    e->addMatchInt = MfEstHomography_addMatchInt;
    e->addMatchQ15 = MfEstHomography_addMatchQ15;
    e->addMatch = MfEstHomography_addMatch;
    e->solve = MfEstHomography_solve;
    e->getAffineQ15 = MfEstHomography_getAffineQ15;
    e->getMatrix = MfEstHomography_getMatrix;
    e->setInitialQ15 = MfEstHomography_setInitialQ15;
    e->setInitialMatrix = MfEstHomography_setInitialMatrix;
    e->configure = nullptr;
    e->getStatus = MfEstHomography_getStatus;
    e->resetPair = MfEstHomography_resetPair;
}

// Leaves configure null as clearSlots set it, so configure on a rigid record does nothing and
// answers 0.
void installRigid(MfEstimator* e) {
    e->init = MfEstRigid_init;
    e->finalize = MfEstRigid_finalize;
    e->setFrameCount = MfEstRigid_setFrameCount;
    e->clear = MfEstRigid_clear;
    e->resizeFrames = MfEstRigid_resizeFrames;
    e->copyFrom = MfEstRigid_copyFrom;
    e->addMatchInt = MfEstRigid_addMatchInt;
    e->addMatchQ15 = MfEstRigid_addMatchQ15;
    e->addMatch = MfEstRigid_addMatch;
    e->solve = MfEstRigid_solve;
    e->getAffineQ15 = MfEstRigid_getAffineQ15;
    e->getMatrix = MfEstRigid_getMatrix;
    e->setInitialQ15 = MfEstRigid_setInitialQ15;
    e->setInitialMatrix = MfEstRigid_setInitialMatrix;
    e->getStatus = MfEstRigid_getStatus;
    e->resetPair = MfEstRigid_resetPair;
}

// Leaves setInitialQ15, setInitialMatrix and configure null, so those three optional forwards
// answer 0 without reaching the state.
void installSimilarity(MfEstimator* e) {
    e->init = MfEstSimilarity_init;
    e->finalize = MfEstSimilarity_finalize;
    e->setFrameCount = MfEstSimilarity_setFrameCount;
    e->clear = MfEstSimilarity_clear;
    e->resizeFrames = MfEstSimilarity_resizeFrames;
    e->copyFrom = MfEstSimilarity_copyFrom;
    e->addMatchInt = MfEstSimilarity_addMatchInt;
    e->addMatchQ15 = MfEstSimilarity_addMatchQ15;
    e->addMatch = MfEstSimilarity_addMatch;
    e->solve = MfEstSimilarity_solve;
    e->getAffineQ15 = MfEstSimilarity_getAffineQ15;
    e->getMatrix = MfEstSimilarity_getMatrix;
    e->getStatus = MfEstSimilarity_getStatus;
    e->resetPair = MfEstSimilarity_resetPair;
}

void installRotation(MfEstimator* e) {
    e->init = MfEstRotation_init;
    e->finalize = MfEstRotation_finalize;
    e->setFrameCount = MfEstRotation_setFrameCount;
    e->clear = MfEstRotation_clear;
    e->resizeFrames = MfEstRotation_resizeFrames;
    e->copyFrom = MfEstRotation_copyFrom;
    e->addMatchInt = MfEstRotation_addMatchInt;
    e->addMatchQ15 = MfEstRotation_addMatchQ15;
    e->addMatch = MfEstRotation_addMatch;
    e->solve = MfEstRotation_solve;
    e->getAffineQ15 = MfEstRotation_getAffineQ15;
    e->getMatrix = MfEstRotation_getMatrix;
    e->setInitialQ15 = MfEstRotation_setInitialQ15;
    e->setInitialMatrix = MfEstRotation_setInitialMatrix;
    e->configure = MfEstRotation_configure;
    e->getStatus = MfEstRotation_getStatus;
    e->resetPair = MfEstRotation_resetPair;
}

void installMode5(MfEstimator* e) {
    e->init = MfEstMode5_init;
    e->finalize = MfEstMode5_finalize;
    e->setFrameCount = MfEstMode5_setFrameCount;
    e->clear = MfEstMode5_clear;
    e->resizeFrames = MfEstMode5_resizeFrames;
    e->copyFrom = MfEstMode5_copyFrom;
    e->addMatchInt = MfEstMode5_addMatchInt;
    e->addMatchQ15 = MfEstMode5_addMatchQ15;
    e->addMatch = MfEstMode5_addMatch;
    e->solve = MfEstMode5_solve;
    e->getAffineQ15 = MfEstMode5_getAffineQ15;
    e->getMatrix = MfEstMode5_getMatrix;
    e->setInitialQ15 = MfEstMode5_setInitialQ15;
    e->setInitialMatrix = MfEstMode5_setInitialMatrix;
    e->configure = MfEstMode5_configure;
    e->getStatus = MfEstMode5_getStatus;
    e->resetPair = MfEstMode5_resetPair;
}

// Runs before each install because a record can be recreated in another mode. Without it, a
// similarity record built after a rotation record would keep the rotation's setInitial and
// configure slots and call them on a state of another type.
void clearSlots(MfEstimator* e) {
    e->init = nullptr; e->finalize = nullptr; e->setFrameCount = nullptr; e->clear = nullptr;
    e->resizeFrames = nullptr; e->copyFrom = nullptr; e->addMatchInt = nullptr; e->addMatchQ15 = nullptr;
    e->addMatch = nullptr; e->solve = nullptr; e->getAffineQ15 = nullptr; e->getMatrix = nullptr;
    e->setInitialQ15 = nullptr; e->setInitialMatrix = nullptr; e->configure = nullptr; e->getStatus = nullptr;
    e->resetPair = nullptr;
}

}  // namespace

// Must run before create or destroy, because releaseState and the forwards rely on a zeroed record
// having ownedState and every slot null. The heap is only stored here; create allocates from it
// later.
uint32_t MfEstimator_construct(MfEstimator* e, ComHeap* heap) {
    if (!e) return COM_E_INVALID_ARG;
    memset(e, 0, sizeof *e);
    e->heap = heap;
    return 0;
}

// Frees the state but keeps the slots, mode and heap; once ownedState is null, every forward
// answers COM_E_INVALID_STATE.
uint32_t MfEstimator_destroy(MfEstimator* e) {
    if (!e) return COM_E_INVALID_ARG;
    releaseState(e);
    return 0;
}

// Builds or rebuilds the record in order: drop the old state, allocate a block sized for the mode,
// reset and install the slots, then run init and setFrameCount. mode and frameCount are stored
// before the range check, so a rejected mode still leaves them in the record.
uint32_t MfEstimator_create(MfEstimator* e, uint32_t mode, uint32_t frameCount) {
    if (!e) return COM_E_INVALID_ARG;
    releaseState(e);
    e->mode = mode;
    e->frameCount = frameCount;
    // Only modes 0 to 5 are accepted; for mode 6 the function returns here with no state, so later
    // forwards answer COM_E_INVALID_STATE.
    if (mode > 5) return COM_E_INVALID_ARG;
    uint32_t bytes = 0;
    switch (mode) {
        case 0: bytes = sizeof(MfEstRigid); break;
        case 1: bytes = sizeof(MfEstSimilarity); break;
        // Modes 2 and 3 share one layout, and the projective flag inside MfEstHomography tells
        // them apart.
        case 2: case 3: bytes = sizeof(MfEstHomography); break;
        case 4: bytes = sizeof(MfEstRotation); break;
        case 5: bytes = sizeof(MfEstMode5); break;
        default:
            return COM_E_INVALID_ARG;
    }
    void* st = ComHeap_alloc(e->heap, bytes);
    if (!st) return COM_E_NO_MEMORY;
    e->state = st;
    e->ownedState = st;
    clearSlots(e);
    if (mode == 0) installRigid(e);
    else if (mode == 1) installSimilarity(e);
    else if (mode == 4) installRotation(e);
    else if (mode == 5) installMode5(e);
    else installHomography(e);
    // Mode 2 reuses the homography slots and swaps in its own init and setFrameCount only.
    if (mode == 2) {
        e->init = MfEstMode2_init;
        e->setFrameCount = MfEstMode2_setFrameCount;
    }
    // init runs before setFrameCount. Both always run and their codes are OR-ed, so either failure
    // shows in the result: init returning 0 and setFrameCount returning COM_E_NO_MEMORY gives
    // COM_E_NO_MEMORY.
    const uint32_t s1 = e->init(st, e->heap);
    return s1 | e->setFrameCount(st, frameCount);
}

// The record's frameCount takes n, cast to unsigned, whatever the slot returns; with no
// resizeFrames slot the result is COM_E_UNSUPPORTED and the count still changes.
uint32_t MfEstimator_resizeFrames(MfEstimator* e, int32_t n) {
    if (!e || !e->ownedState) return COM_E_INVALID_STATE;
    const uint32_t st = e->resizeFrames ? e->resizeFrames(e->ownedState, n) : COM_E_UNSUPPORTED;
    e->frameCount = static_cast<uint32_t>(n);
    return st;
}

// Rebuilds dst in src's mode with src's frame count, releasing any state dst held, then lets the
// mode's copyFrom fill the new state from src's. If dst is left without state (bad mode or failed
// allocation) or src has none, COM_E_INVALID_STATE is added to create's status instead of copying.
uint32_t MfEstimator_copy(MfEstimator* dst, const MfEstimator* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    const uint32_t st = MfEstimator_create(dst, src->mode, src->frameCount);
    if (!dst->ownedState || !src->ownedState) return st | COM_E_INVALID_STATE;
    return st | dst->copyFrom(dst->ownedState, src->ownedState);
}

// Forwarding: a record without a state answers COM_E_INVALID_STATE; an absent slot either the
// neutral 0 (optional operations) or COM_E_UNSUPPORTED.
#define MFEST_FORWARD(e, slot, absent, ...)                                 \
    do {                                                                    \
        if (!(e) || !(e)->ownedState) return COM_E_INVALID_STATE;           \
        if (!(e)->slot) return (absent);                                    \
        return (e)->slot((e)->ownedState, ##__VA_ARGS__);                   \
    } while (0)

// When no arguments follow the slot, as here, ##__VA_ARGS__ drops the trailing comma, so the slot
// gets the state alone.
uint32_t MfEstimator_clear(MfEstimator* e) { MFEST_FORWARD(e, clear, COM_E_UNSUPPORTED); }
uint32_t MfEstimator_addMatchInt(MfEstimator* e, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                 int32_t yB, int32_t w) {
    MFEST_FORWARD(e, addMatchInt, COM_E_UNSUPPORTED, fA, xA, yA, fB, xB, yB, w);
}
uint32_t MfEstimator_addMatchQ15(MfEstimator* e, int32_t fA, int32_t xA, int32_t yA, int32_t fB, int32_t xB,
                                 int32_t yB, int32_t w) {
    MFEST_FORWARD(e, addMatchQ15, COM_E_UNSUPPORTED, fA, xA, yA, fB, xB, yB, w);
}
uint32_t MfEstimator_addMatch(MfEstimator* e, int32_t fA, int32_t fB, double xA, double yA, double xB, double yB,
                              double w) {
    MFEST_FORWARD(e, addMatch, COM_E_UNSUPPORTED, fA, fB, xA, yA, xB, yB, w);
}
uint32_t MfEstimator_solve(MfEstimator* e) { MFEST_FORWARD(e, solve, COM_E_UNSUPPORTED); }
uint32_t MfEstimator_getAffineQ15(MfEstimator* e, int32_t* out, int32_t k) {
    MFEST_FORWARD(e, getAffineQ15, COM_E_UNSUPPORTED, out, k);
}
uint32_t MfEstimator_getMatrix(MfEstimator* e, Mat33* out, int32_t k) {
    MFEST_FORWARD(e, getMatrix, COM_E_UNSUPPORTED, out, k);
}
// With the slot absent, the forward still reports success: a similarity record ignores the initial
// values and answers 0.
uint32_t MfEstimator_setInitialQ15(MfEstimator* e, const int32_t* in, int32_t k) {
    MFEST_FORWARD(e, setInitialQ15, 0u, in, k);
}
uint32_t MfEstimator_setInitialMatrix(MfEstimator* e, const Mat33* in, int32_t k) {
    MFEST_FORWARD(e, setInitialMatrix, 0u, in, k);
}
// Only modes 4 and 5 install configure, so only they receive width, height and fovDeg; the other
// modes answer 0.
uint32_t MfEstimator_configure(MfEstimator* e, int32_t width, int32_t height, double fovDeg) {
    MFEST_FORWARD(e, configure, 0u, width, height, fovDeg);
}
uint32_t MfEstimator_getStatus(MfEstimator* e, uint32_t* out) { MFEST_FORWARD(e, getStatus, COM_E_UNSUPPORTED, out); }
uint32_t MfEstimator_resetPair(MfEstimator* e, int32_t a, int32_t b) {
    MFEST_FORWARD(e, resetPair, COM_E_UNSUPPORTED, a, b);
}
