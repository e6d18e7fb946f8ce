// Caller-side frame record of the motion sensor (C layout, shared with the public API).
#ifndef MOTION_ENGINE_TALVIKMOTIONSENSORTYPES_H
#define MOTION_ENGINE_TALVIKMOTIONSENSORTYPES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// A caller's frame: planes the format uses, row strides in bytes (48 bytes on LP64).
typedef struct TalvikMotionSensorImage {
    int32_t width;
    int32_t height;
    void* plane[3];
    int32_t stride[3];
    int32_t reserved;
} TalvikMotionSensorImage;

// Frame geometry and stream settings given to TalvikMotionSensor_init (20 bytes).
typedef struct TalvikMotionSensorInitParams {
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t format;      // public format code 1..89
    int32_t frame_rate;  // below 1 means 30
} TalvikMotionSensorInitParams;

typedef struct TalvikMotionSensorRect {
    int32_t sx;
    int32_t sy;
    int32_t ex;
    int32_t ey;
} TalvikMotionSensorRect;

// Per-frame input and motion boxes (344 bytes).
typedef struct TalvikMotionSensorParams {
    TalvikMotionSensorRect* roi;  // null keeps the current region
    TalvikMotionSensorRect boxes[20];
    int32_t motion_count;
    double platform_exposure_time;
} TalvikMotionSensorParams;

typedef struct TalvikMotionSensorMotionInfo {
    double global_motion;
    double target_exposure_time;
} TalvikMotionSensorMotionInfo;

typedef struct TalvikMotionSensorGridInfo {
    int32_t motion_number;
    int32_t grid_size_width;
    int32_t grid_size_height;
    int32_t grid_vector_size;
    double* grid_vector;  // (vx, vy) per output cell, row by row
    double target_exposure_time;
} TalvikMotionSensorGridInfo;

typedef struct TalvikMotionSensorGyroData {
    double x;
    double y;
    double z;
    int64_t timestamp;
} TalvikMotionSensorGyroData;

#ifdef __cplusplus
}
#endif

#endif
