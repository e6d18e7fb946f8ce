// Motion-model record, factory by model code, and heap accounting of the kinds.
#include "motion/models/MotionModel.h"

#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/models/LinearModel.h"
#include "motion/models/MfEstRotation.h"
#include "motion/models/MfEstimator.h"

uint32_t MotionModel_create(MotionModel* model, ComHeap* heap, uint32_t code) {
    if (!model || !heap) return COM_E_INVALID_ARG;
    // Zeroing the record first leaves null every slot a kind does not fill; setFocalLength is set
    // only for the rotation kind, codes 3 and 18.
    memset(model, 0, sizeof *model);
    model->heap = heap;
    switch (code) {
        case 2: case 6: case 14: case 24: {
            // The state is stored in the record before init runs, so whatever init returns it
            // stays there and MotionModel_destroy frees it.
            LinearModelState* st = static_cast<LinearModelState*>(ComHeap_alloc(heap, sizeof(LinearModelState)));
            model->init = LinearModel_init;
            model->finalize = LinearModel_finalize;
            model->prepare = LinearModel_prepare;
            model->resetFrame = LinearModel_resetFrame;
            model->addMatch = LinearModel_addMatch;
            model->addMatchScaled = LinearModel_addMatchScaled;
            model->setInitialTransform = LinearModel_setInitialTransform;
            model->solve = LinearModel_solve;
            model->getStatus = LinearModel_getStatus;
            model->getTransform = LinearModel_getTransform;
            model->removeFrame = LinearModel_removeFrame;
            model->saveState = LinearModel_saveState;
            model->restoreState = LinearModel_restoreState;
            // The four codes share one state type, so the code is recorded in the state itself
            // when the allocation succeeded.
            if (st) st->code = code;
            model->state = st;
            return model->init(st, heap);
        }
        case 8: {
            void* st = ComHeap_alloc(heap, sizeof(HomographyModelState));
            model->init = HomographyModel_init;
            model->finalize = HomographyModel_finalize;
            model->prepare = HomographyModel_prepare;
            model->resetFrame = HomographyModel_resetFrame;
            model->addMatch = HomographyModel_addMatch;
            model->addMatchScaled = HomographyModel_addMatchScaled;
            model->setInitialTransform = HomographyModel_setInitialTransform;
            model->solve = HomographyModel_solve;
            model->getStatus = HomographyModel_getStatus;
            model->getTransform = HomographyModel_getTransform;
            model->removeFrame = HomographyModel_removeFrame;
            model->saveState = HomographyModel_saveState;
            model->restoreState = HomographyModel_restoreState;
            model->state = st;
            return model->init(st, heap);  // no state from the heap: init refuses it
        }
        case 3: case 18: {
            RotationModelState* st = static_cast<RotationModelState*>(ComHeap_alloc(heap, sizeof(RotationModelState)));
            model->init = RotationModel_init;
            model->finalize = RotationModel_finalize;
            model->setFocalLength = RotationModel_setFocalLength;
            model->prepare = RotationModel_prepare;
            model->resetFrame = RotationModel_resetFrame;
            model->addMatch = RotationModel_addMatch;
            model->addMatchScaled = RotationModel_addMatchScaled;
            model->setInitialTransform = RotationModel_setInitialTransform;
            model->solve = RotationModel_solve;
            model->getStatus = RotationModel_getStatus;
            model->getTransform = RotationModel_getTransform;
            model->removeFrame = RotationModel_removeFrame;
            model->saveState = RotationModel_saveState;
            model->restoreState = RotationModel_restoreState;
            model->state = st;
            if (st) st->code = code;
            return model->init(st, heap);  // no state from the heap: init refuses it
        }
        default:
            return COM_E_INVALID_ARG;
    }
}

uint32_t MotionModel_destroy(MotionModel* model) {
    if (!model) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    // finalize runs only when both it and the state exist, and its status is what destroy returns,
    // even when freeing then fails.
    if (model->finalize && model->state) st = model->finalize(model->state);
    // The pointer is cleared only when ComHeap_free returns 0, so after a failed free the record
    // still points at the block.
    if (model->state && ComHeap_free(model->heap, model->state) == 0) model->state = nullptr;
    return st;
}

uint32_t MotionModel_setLevelSize(MotionModel* model, int32_t width, int32_t height, int32_t frameCount) {
    if (!model || !model->prepare) return COM_E_INVALID_ARG;
    // The size is stored on the record before prepare runs, whatever prepare returns.
    model->levelWidth = static_cast<uint32_t>(width);
    model->levelHeight = static_cast<uint32_t>(height);
    return model->prepare(model->state, width, height, frameCount);
}

uint32_t MotionModel_setPointMapper(MotionModel* model, void* context, MotionModelPointMapper mapper) {
    if (!model) return COM_E_INVALID_ARG;
    // Both values are stored as given, null included, replacing any earlier pair.
    model->pointMapperContext = context;
    model->pointMapper = mapper;
    return 0;
}

uint32_t Gme_modelBufferSize(uint32_t code, int32_t frameCount) {
    // v counts the frames after the first and each kind grows with v and v². Example: code 2 with
    // frameCount 3 gives v = 2 and 304 + 32 + 160 = 496 bytes. Unknown codes give 0xFFFFFFFF.
    const uint32_t n = static_cast<uint32_t>(frameCount), v = n - 1;
    switch (code) {
        case 2: return 304 + 16 * v + 40 * v * v;
        case 6: return 304 + 48 * v + 120 * v * v;
        case 14: case 24: return 304 + 32 * v + 120 * v * v;
        case 8: return 344 + 192 * v + 288 * v * v;
        case 3: case 18: {
            // p = v·(n − 2); when it is below 2, t is held at 40, otherwise t = 40·p, computed in
            // 64 bits and cut back to 32. frameCount 3 gives v = 2, p = 2, t = 80 and a total of
            // 1048712 + 424 + 9 + 288 + 80 = 1049513.
            const uint32_t p = v * (n - 2);
            const uint32_t t = p < 2 ? 40u : static_cast<uint32_t>(static_cast<uint64_t>(40) * p);
            return 1048712u + 424u + 3 * n + 144 * v + t;
        }
        default: return 0xFFFFFFFFu;
    }
}

uint32_t Gme_modelStateBytes(uint32_t code, int32_t frameCount) {
    switch (code) {
        case 2: case 6: case 14: case 24: return LinearModel_stateBytes(code, frameCount);
        case 8: return HomographyModel_stateBytes(frameCount);
        case 3: case 18: return RotationModel_stateBytes(frameCount);
        default: return 0xFFFFFFFFu;
    }
}

uint32_t Gme_modelScratchSize(uint32_t code, int32_t frameCount) {
    // m is a per-code multiple of v (2v, 6v or 4v) and the bytes are m·(8m + 8) + 128; code 6 with
    // frameCount 3 gives m = 12 and 12·104 + 128 = 1376.
    const uint32_t v = static_cast<uint32_t>(frameCount) - 1;
    uint32_t m;
    switch (code) {
        case 2: m = 2 * v; break;
        case 6: m = 6 * v; break;
        case 14: case 24: m = 4 * v; break;
        // The 3x3 kind has its own formula in m = 8v, and the rotation kinds one in v alone; both
        // return before the shared formula.
        case 8: m = 8 * v; return 8 * m * m + 56 * m + 128;
        case 3: case 18: return 324 * v * v + 480 * v + 128;
        default: return 0xFFFFFFFFu;
    }
    return m * (8 * m + 8) + 128;
}
