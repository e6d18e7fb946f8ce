// Integrates gyroscope rate samples into a rotation and hands out the homography that rotation
// induces on a pinhole camera's image, with the image's top-left corner as origin.
#ifndef MOTION_MODELS_GYROHOMOGRAPHY_H
#define MOTION_MODELS_GYROHOMOGRAPHY_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/models/MotionTransform.h"

struct GyroHomography {
    ComHeap* heap;
    int32_t width, height;
    uint64_t lastTimestamp;  // nanoseconds
    int32_t sampleCount;
    double bias[3];          // rad/s
    double quat[4];          // x, y, z, w
    uint32_t focalMode;      // 0 width, 1 height, 2 diagonal
    double invTan;           // 1 / tan(fov / 2)
    double focal;            // pixels
};

uint32_t GyroHomography_construct(GyroHomography* g, ComHeap* heap);
uint32_t GyroHomography_destroy(GyroHomography* g);
uint32_t GyroHomography_setFieldOfView(GyroHomography* g, uint32_t focalMode, double degrees);
uint32_t GyroHomography_setImageSize(GyroHomography* g, int32_t width, int32_t height);
uint32_t GyroHomography_addSample(GyroHomography* g, uint64_t timestamp, double rx, double ry, double rz);
uint32_t GyroHomography_takeTransform(GyroHomography* g, MotionTransform* t);

#endif
