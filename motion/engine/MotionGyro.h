// Gyro samples of the core: a 256-entry ring with the camera's field of view and focal length; the
// samples of one frame interval can be integrated into a rotation and its image homography.
#ifndef MOTION_ENGINE_MOTIONGYRO_H
#define MOTION_ENGINE_MOTIONGYRO_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/geometry/Mat33.h"

enum { MOTION_GYRO_RING = 256, MOTION_GYRO_BUFFER_SIZE = 24576 };

struct MotionGyro {
    ComHeap* heap;
    int32_t width;
    int32_t height;
    uint32_t rate;
    uint32_t rateCopy;
    double bias[3];
    double angle[3];
    double meanRate[3];
    double* ringX;
    double* ringY;
    double* ringZ;
    int64_t* ringTime;
    int32_t next;
    int64_t timeOffset;
    int32_t first;
    int64_t interval;
    int64_t frameTime;
    double quaternion[4];
    Mat33 transform;
    int32_t fovAxis;
    double invTanHalfFov;
    double focal;
    int32_t pending;
};

uint32_t MotionGyro_getBufferSize(void);
uint32_t MotionGyro_construct(MotionGyro* g, ComHeap* heap);
uint32_t MotionGyro_destroy(MotionGyro* g);
uint32_t MotionGyro_setTimeOffset(MotionGyro* g, int64_t offset);
uint32_t MotionGyro_setFieldOfView(MotionGyro* g, int32_t axis, double degrees);
uint32_t MotionGyro_setRate(MotionGyro* g, uint32_t rate);
uint32_t MotionGyro_start(MotionGyro* g, int32_t width, int32_t height);
uint32_t MotionGyro_addSample(MotionGyro* g, int64_t timeNs, double x, double y, double z);
uint32_t MotionGyro_integrate(MotionGyro* g);
uint32_t MotionGyro_toHomography(MotionGyro* g, Mat33* out);
uint32_t MotionGyro_absorbMeanRate(MotionGyro* g);
// The unit quaternion (x, y, z, w) of the last integrated rotation; all zero before the first integration.
uint32_t MotionGyro_getQuaternion(const MotionGyro* g, double* x, double* y, double* z, double* w);

#endif
