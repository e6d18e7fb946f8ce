// Test-only access to a motion-sensor handle's frame counts. These functions are not exported from
// the shared library; tests that link the engine statically use them to start a handle at a
// given count.
#ifndef MOTION_ENGINE_TALVIKMOTIONSENSORTESTING_H
#define MOTION_ENGINE_TALVIKMOTIONSENSORTESTING_H

#include <stdint.h>

#include "motion/engine/MotionSensorInternal.h"
#include "motion/engine/TalvikMotionSensor.h"

// frameCounter: frames offered minus one; processedCounter: frames processed minus one.
void TalvikMotionSensor_setFrameCountsForTest(TalvikMotionSensorHandle* handle, int64_t frameCounter,
                                              int64_t processedCounter);
// The handle's internal-layer handle (its frameIndex numbers the dumps and the gyro log lines).
MotionSensorInternalHandle* TalvikMotionSensor_internalForTest(TalvikMotionSensorHandle* handle);

#endif
