// Public interface of the motion sensor: seven entry points over an opaque handle.
#ifndef MOTION_ENGINE_TALVIKMOTIONSENSOR_H
#define MOTION_ENGINE_TALVIKMOTIONSENSOR_H

#include <stdint.h>

#include "motion/engine/TalvikMotionSensorTypes.h"

#ifdef __cplusplus
extern "C" {
#endif

// Callers only ever hold a pointer: init allocates the record and stores it through the handle
// argument, and uninit frees it and sets that pointer to null.
typedef struct TalvikMotionSensorHandle TalvikMotionSensorHandle;

const char* TalvikMotionSensor_getVersion(void);
uint32_t TalvikMotionSensor_init(TalvikMotionSensorHandle** handle, const TalvikMotionSensorInitParams* params);
// percent is a fraction from 0 to 1, and NaN is refused; 0.9 keeps about one frame in ten.
uint32_t TalvikMotionSensor_setDropFramePercent(TalvikMotionSensorHandle** handle, double percent);
uint32_t TalvikMotionSensor_setParams(TalvikMotionSensorHandle** handle, const uint32_t* params);
// Returns 0 at once when motion and grid are both null.
uint32_t TalvikMotionSensor_process(TalvikMotionSensorHandle** handle, TalvikMotionSensorImage* image,
                                    TalvikMotionSensorParams* params, TalvikMotionSensorMotionInfo* motion,
                                    TalvikMotionSensorGridInfo* grid);
uint32_t TalvikMotionSensor_addGyroData(TalvikMotionSensorHandle** handle, const TalvikMotionSensorGyroData* samples,
                                        uint32_t count);
uint32_t TalvikMotionSensor_uninit(TalvikMotionSensorHandle** handle);

#ifdef __cplusplus
}
#endif

#endif
