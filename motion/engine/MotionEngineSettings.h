// Settings, per-frame statistics and exposure advice of the motion engine: the scalar part of
// the engine context, kept as one record so that the context embeds it beside the core.
#ifndef MOTION_ENGINE_MOTIONENGINESETTINGS_H
#define MOTION_ENGINE_MOTIONENGINESETTINGS_H

#include <stdint.h>

struct MotionEngineSettings {
    int32_t thresholdOffset;
    int32_t motionBoxStatus;
    int32_t width, height, format;
    int32_t workerFallback;
    int32_t workerCount, workerCpuMask;
    int32_t mode;
    // statistics of the last frame
    double meanVector[2];
    double meanEnergy2;
    double regionVector[2];
    double smoothedRegionVector[2];
    double meanVerticalMotion;
    int32_t movingArea;
    double movingVector[2];
    double movingEnergy;
    double energyHistory[128];
    int32_t energyHistoryLength, energyHistoryIndex;
    int32_t failureCode;
    int32_t roi[4];       // sx, sy, ex, ey in pixels
    int32_t roiCells[4];  // grid cells covered by the region
    int32_t roiArea;
    int32_t frameRate;
    int32_t cellWidth, cellHeight;
    int32_t gridColumns, gridRows;
    double previousTarget;
    double exposureRing[128];
    int32_t exposureRingLength, exposureRingIndex;
    double platformExposure;
    double acceptableMotion;
    double minAeRatio;
    double weight;
    double maxExposureDiff;
    double areaHigh, areaLow;
    int64_t framesProcessed;
    int32_t boxHistoryLength;
};

// Defaults of initialise for a frame size and engine format; the grid geometry uses the
// engine's scale divisor 160. Refuses a null record or a size without a grid (0x80000001).
uint32_t MotionEngineSettings_initialize(MotionEngineSettings* s, int32_t width, int32_t height,
                                         int32_t format, int32_t workerFallback);
// Start: when 1000 / frameRate differs from platformExposure, the used ring entries and
// previousTarget take platformExposure.
uint32_t MotionEngineSettings_start(MotionEngineSettings* s);

uint32_t MotionEngineSettings_setRoi(MotionEngineSettings* s, const int32_t* roi);
uint32_t MotionEngineSettings_setFrameRate(MotionEngineSettings* s, int32_t fps);
uint32_t MotionEngineSettings_setMode(MotionEngineSettings* s, uint32_t mode);
uint32_t MotionEngineSettings_setWeight(MotionEngineSettings* s, double weight);
uint32_t MotionEngineSettings_setMaxExposureDiff(MotionEngineSettings* s, double diff);
uint32_t MotionEngineSettings_setNumExposureBuffer(MotionEngineSettings* s, int32_t n);
uint32_t MotionEngineSettings_setMotionAreaPercent(MotionEngineSettings* s, int32_t high,
                                                   int32_t low);
uint32_t MotionEngineSettings_setMinAeTimeDecreasingRatio(MotionEngineSettings* s, float ratio);
uint32_t MotionEngineSettings_setPlatformExposureTime(MotionEngineSettings* s, double ms);
uint32_t MotionEngineSettings_setAcceptableMotionPixel(MotionEngineSettings* s, int32_t pixels);
uint32_t MotionEngineSettings_setThresholdOffset(MotionEngineSettings* s, uint32_t offset);
uint32_t MotionEngineSettings_setMotionBoxStatus(MotionEngineSettings* s, int32_t on);
uint32_t MotionEngineSettings_getMinAeTimeDecreasingRatio(const MotionEngineSettings* s,
                                                          float* out);
uint32_t MotionEngineSettings_getAcceptableMotionPixel(const MotionEngineSettings* s,
                                                       int32_t* out);
uint32_t MotionEngineSettings_getFailureCode(const MotionEngineSettings* s, int32_t* out);

// Exposure advice from the statistics of the last frame. `measuredInterval` (may be null) is
// the frame interval the gyro module measured, in milliseconds: used when at least 1 and then
// reset to 0. Each call adds a ring entry and moves previousTarget.
uint32_t MotionEngineSettings_getTargetExposureTime(MotionEngineSettings* s,
                                                    double* measuredInterval, double* out);

// Colour code of a vector relative to the mean vector: u, v = clamp(trunc(d * 30 + 128), 0, 255).
// A null record uses (mx, my) as the mean, writes the outputs and returns 0x80000001.
uint32_t MotionEngineSettings_getUVInfo(const MotionEngineSettings* s, uint32_t* u, uint32_t* v,
                                        double vx, double vy, double mx, double my);
// movingVector and movingEnergy.
uint32_t MotionEngineSettings_getGlobalMotion(const MotionEngineSettings* s, double* x, double* y,
                                              double* energy);
// movingVector, and movingEnergy only when the vote of the five newest energy-history entries
// exceeds 1.0 (else 0).
uint32_t MotionEngineSettings_getGlobalMotionHonor(const MotionEngineSettings* s, double* x,
                                                   double* y, double* energy);

#endif
