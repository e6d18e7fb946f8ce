// Public motion-sensor API: argument checks, frame thinning by a keep ratio, redrawing the last
// debug texts on skipped frames, and forwarding to the internal layer.
#include "motion/engine/TalvikMotionSensor.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/engine/MotionSensorInternal.h"
#include "motion/engine/MotionUtils.h"
#include "motion/engine/TalvikMotionSensorTesting.h"
#include "platform/Export.h"

// The two frame counts are 64-bit: a preview stream offers more than 2^31 frames in about 104
// days at 240 fps, and the thinning rule needs both counts exact (a 32-bit count would overflow
// there, and no frame would be processed after it).
struct TalvikMotionSensorHandle {
    int64_t frameCounter;
    uint32_t motionSpeed;
    int32_t format;
    MotionSensorInternalHandle* internal;
    int64_t processedCounter;
    double keepRatio;
    int32_t lastMotionNumber;
    double lastGlobalMotion;
    int32_t drawMotionVector;
    int32_t drawMotionNumber;
};

namespace {
const char kVersion[] = "Talvik Motion Sensor Ver.1.1.1 2024-03-25 For Zumiro";
}

extern "C" {

XLQ_EXPORT const char* TalvikMotionSensor_getVersion(void) { return kVersion; }

XLQ_EXPORT uint32_t TalvikMotionSensor_init(TalvikMotionSensorHandle** handle,
                                            const TalvikMotionSensorInitParams* params) {
    if (!handle || !params || params->width < 1 || params->height < 1 || params->stride < 1 || params->format < 1 ||
        params->format > 89)
        return COM_E_INVALID_ARG;
    TalvikMotionSensorHandle* h = static_cast<TalvikMotionSensorHandle*>(calloc(1, sizeof(TalvikMotionSensorHandle)));
    if (!h) return COM_E_NO_MEMORY;
    MotionSensorInternalParams ip;
    ip.width = params->width;
    ip.height = params->height;
    ip.stride = params->stride;
    ip.frame_rate = params->frame_rate < 1 ? 30 : params->frame_rate;
    ip.format = params->format;
    uint32_t st = MotionSensorInternal_init(&h->internal, &ip);
    st |= MotionUtils_getPropertyInt("debug.talvik.motion_sensor.draw_motion_vector", &h->drawMotionVector);
    st |= MotionUtils_getPropertyInt("debug.talvik.motion_sensor.draw_motion_number", &h->drawMotionNumber);
    if (st) {
        if (h->internal) MotionSensorInternal_uninit(&h->internal);
        free(h);
        *handle = nullptr;
        return st;
    }
    h->frameCounter = -1;
    h->motionSpeed = 2;
    h->format = params->format;
    h->processedCounter = -1;
    h->keepRatio = 1.0 - 0.9;
    h->lastMotionNumber = 0;
    h->lastGlobalMotion = 0;
    *handle = h;
    return 0;
}

XLQ_EXPORT uint32_t TalvikMotionSensor_setDropFramePercent(TalvikMotionSensorHandle** handle, double percent) {
    if (!handle || !*handle || !(percent >= 0.0 && percent <= 1.0)) return COM_E_INVALID_ARG;
    (*handle)->keepRatio = 1.0 - percent;
    return 0;
}

XLQ_EXPORT uint32_t TalvikMotionSensor_setParams(TalvikMotionSensorHandle** handle, const uint32_t* params) {
    if (!handle || !*handle || !params || *params > 9) return COM_E_INVALID_ARG;
    (*handle)->motionSpeed = *params;
    return 0;
}

XLQ_EXPORT uint32_t TalvikMotionSensor_process(TalvikMotionSensorHandle** handle, TalvikMotionSensorImage* image,
                                               TalvikMotionSensorParams* params, TalvikMotionSensorMotionInfo* motion,
                                               TalvikMotionSensorGridInfo* grid) {
    if (!handle || !image || !*handle) return COM_E_INVALID_ARG;
    TalvikMotionSensorHandle* h = *handle;
    if (!motion && !grid) return 0;
    const int64_t n = h->frameCounter + 1;
    // Counts below 2^53 convert to double exactly: the rule selects the same frames at any count.
    const double q = h->keepRatio * static_cast<double>(n) - static_cast<double>(h->processedCounter);
    const bool process = !(q < 1.0);  // a NaN result also processes
    if (process) {
        // Checked before any counter moves: a processed frame needs its parameters and the
        // grid output its vector array.
        if (!params) return COM_E_INVALID_ARG;
        if (grid && (grid->grid_size_width < 1 || grid->grid_size_height < 1 || !grid->grid_vector))
            return COM_E_INVALID_ARG;
    }
    h->frameCounter = n;
    if (!process) {
        uint32_t st = 0;
        char text[96];
        if (motion && h->drawMotionVector) {
            snprintf(text, sizeof text, "%s:%.2lf", "global motion", h->lastGlobalMotion);
            st |= MotionSensorInternal_drawText(&h->internal, image, text, 10, 10);
        }
        if (grid && h->drawMotionNumber) {
            snprintf(text, sizeof text, "%s:%d", "motion number", h->lastMotionNumber);
            st |= MotionSensorInternal_drawText(&h->internal, image, text, 10, 40);
        }
        return st;
    }
    uint32_t st = 0;
    if (grid) {
        MotionSensorInternalGrid ig;
        ig.motion_number = grid->motion_number;
        ig.cellWidth = grid->grid_size_width;
        ig.cellHeight = grid->grid_size_height;
        ig.grid_vector_size = grid->grid_vector_size;
        ig.targetExposure = 0;
        ig.grid_vector = grid->grid_vector;
        st = MotionSensorInternal_process(&h->internal, image, params, nullptr, &ig);
        grid->motion_number = ig.motion_number;
        grid->target_exposure_time = ig.targetExposure;
        h->lastMotionNumber = ig.motion_number;
    }
    if (motion) {
        motion->global_motion = 0;
        MotionSensorInternalMotion im;
        memset(&im, 0, sizeof im);
        const uint32_t ms = MotionSensorInternal_process(&h->internal, image, params, &im, nullptr);
        if (ms) return ms | st;
        const double g = im.movingEnergy < 0 ? 0 : im.movingEnergy;
        motion->global_motion = g;
        h->lastGlobalMotion = g;
        motion->target_exposure_time = im.targetExposure;
        // The grid run's failure stays reported.
    }
    h->processedCounter += 1;
    return st;
}

XLQ_EXPORT uint32_t TalvikMotionSensor_addGyroData(TalvikMotionSensorHandle** handle,
                                                   const TalvikMotionSensorGyroData* samples, uint32_t count) {
    if (!handle || !samples || !*handle) return COM_E_INVALID_ARG;
    // The count goes to the internal layer as a signed 32-bit count: a count past 0x7FFFFFFF reads
    // as negative there, and a count below 1 reads no sample.
    const int32_t n = static_cast<int32_t>(count);
    return MotionSensorInternal_addGyroData(&(*handle)->internal, samples, n);
}

XLQ_EXPORT uint32_t TalvikMotionSensor_uninit(TalvikMotionSensorHandle** handle) {
    if (!handle || !*handle) return COM_E_INVALID_ARG;
    TalvikMotionSensorHandle* h = *handle;
    const uint32_t st = MotionSensorInternal_uninit(&h->internal);
    free(h);
    // The host's handle is cleared, so a second uninit is refused instead of freeing twice.
    *handle = nullptr;
    return st;
}

}  // extern "C"

void TalvikMotionSensor_setFrameCountsForTest(TalvikMotionSensorHandle* handle, int64_t frameCounter,
                                              int64_t processedCounter) {
    handle->frameCounter = frameCounter;
    handle->processedCounter = processedCounter;
}

MotionSensorInternalHandle* TalvikMotionSensor_internalForTest(TalvikMotionSensorHandle* handle) {
    return handle->internal;
}
