// Internal motion-sensor layer: owns the engine and its work buffer, runs the fixed per-frame
// sequence of engine calls, and does all debugging (properties, log lines, dumps, gyro log and
// the XML parameter file, debug drawings).
#ifndef MOTION_ENGINE_MOTIONSENSORINTERNAL_H
#define MOTION_ENGINE_MOTIONSENSORINTERNAL_H

#include <stdint.h>
#include <stdio.h>

#include "motion/engine/MotionEngine.h"
#include "motion/engine/TalvikMotionSensorTypes.h"

struct MotionSensorInternalParams {
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t frame_rate;
    int32_t format;
};

struct MotionSensorInternalHandle {
    void* buffer;
    int32_t bufferSize;
    int64_t frameIndex;  // accessed atomically: the gyro input reads it from another thread
    char dumpFolder[128];
    int32_t width;
    int32_t height;
    int32_t stride;
    int32_t frame_rate;
    int32_t format;
    MotionEngineHandle engine;
    FILE* debugInfoFile;
    FILE* paramFile;
    int32_t motionMode;
    int32_t bypass;
};

struct MotionSensorDebugProperties {
    int32_t enable;
    int32_t draw_motion;
    int32_t draw_exposure_time;
    int32_t draw_motion_number;
    int32_t draw_motion_vector;
    int32_t log_level;
    int32_t dump;
    char dump_path[512];
    int32_t bypass;
};

struct MotionSensorInternalGrid {
    int32_t motion_number;
    int32_t cellWidth;
    int32_t cellHeight;
    int32_t grid_vector_size;
    double targetExposure;
    double* grid_vector;
};

struct MotionSensorInternalMotion {
    double targetExposure;
    double movingX;
    double movingY;
    double movingEnergy;
};

const char* MotionSensorInternal_getVersion(void);
uint32_t MotionSensorInternal_init(MotionSensorInternalHandle** handle, const MotionSensorInternalParams* params);
uint32_t MotionSensorInternal_process(MotionSensorInternalHandle** handle, TalvikMotionSensorImage* frame,
                                      TalvikMotionSensorParams* params, MotionSensorInternalMotion* motion,
                                      MotionSensorInternalGrid* grid);
uint32_t MotionSensorInternal_addGyroData(MotionSensorInternalHandle** handle, const TalvikMotionSensorGyroData* samples,
                                          int32_t count);
uint32_t MotionSensorInternal_drawText(MotionSensorInternalHandle** handle, TalvikMotionSensorImage* frame,
                                       const char* text, int32_t x, int32_t y);
uint32_t MotionSensorInternal_getUVInfo(MotionSensorInternalHandle** handle, uint32_t* u, uint32_t* v, int32_t vx,
                                        int32_t vy);
uint32_t MotionSensorInternal_uninit(MotionSensorInternalHandle** handle);
uint32_t MotionSensorInternal_dumpYuv(const char* path, const TalvikMotionSensorImage* frame, int32_t format);
uint32_t MotionSensorInternal_readDebugProperties(MotionSensorDebugProperties* props);
// A copy of the process-wide debug-property record, taken under its lock.
void MotionSensorInternal_getDebugProperties(MotionSensorDebugProperties* out);
// Name of the dump folder of a time in seconds since the epoch: the time 8 hours ahead, broken
// down as UTC, "%04d%02d%02d_%02d%02d%02d". `out` holds at least 16 bytes.
uint32_t MotionSensorInternal_formatDumpFolder(char* out, size_t size, int64_t seconds);
// The XML parameter file of a handle.
uint32_t MotionSensorInternal_writeParamFile(FILE* f, const MotionSensorInternalHandle* h);

#endif
