// The motion engine: one context at the start of the caller's work buffer, a heap over the rest,
// the worker pool, the motion core, the vector grid and the per-frame statistics; setup,
// settings, getters, the per-frame call and the frame wrappers.
#ifndef MOTION_ENGINE_MOTIONENGINE_H
#define MOTION_ENGINE_MOTIONENGINE_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/engine/MotionCore.h"
#include "motion/engine/MotionEngineSettings.h"
#include "motion/engine/MotionEngineStats.h"
#include "motion/engine/MotionMesh.h"
#include "motion/engine/TalvikMotionSensorTypes.h"

// Frame handed to the drawing operations: its width and height in pixels, the plane pointers and
// the planes' row strides in bytes. A stride of 0 stands for the format's row size at that width.
// Drawing covers the frame's own pixels only: never the row padding, never past a plane's last row.
struct MotionDrawRecord {
    int32_t width;
    int32_t height;
    void* planes[3];
    int32_t strides[3];
};

struct MotionEngineContext {
    ComHeap heap;
    ComWorkerPool pool;
    MotionCore core;
    MotionMesh grid;
    MotionEngineStats stats;
    MotionEngineSettings settings;
    double* cellVectors;  // (vx, vy) per grid cell in full-resolution pixels
    int32_t boxLatticeStep;
    // Box history: rectangles, two values and a score per entry.
    int32_t* boxRects;
    double* boxValueA;
    double* boxValueB;
    int32_t* boxScores;
    int32_t started;
    double reserved[2];  // read by the reserved getters; no operation writes them
};

typedef MotionEngineContext* MotionEngineHandle;

const char* MotionEngine_getVersion(void);
uint32_t MotionEngine_getBufferSize(int32_t width, int32_t height, const char* formatName, int32_t flag);
uint32_t MotionEngine_initialize(MotionEngineHandle* engine, void* buffer, int32_t size, int32_t width,
                                 int32_t height, const char* formatName, int32_t workerFallback);
uint32_t MotionEngine_start(MotionEngineHandle* engine);
uint32_t MotionEngine_finalize(MotionEngineHandle* engine);

uint32_t MotionEngine_setRoi(MotionEngineHandle* engine, const int32_t* roi);
uint32_t MotionEngine_setFrameRate(MotionEngineHandle* engine, int32_t fps);
uint32_t MotionEngine_setMode(MotionEngineHandle* engine, uint32_t mode);
uint32_t MotionEngine_setWeight(MotionEngineHandle* engine, double weight);
uint32_t MotionEngine_setMaxExposureDiff(MotionEngineHandle* engine, double diff);
uint32_t MotionEngine_setNumExposureBuffer(MotionEngineHandle* engine, int32_t n);
uint32_t MotionEngine_setMotionAreaPercent(MotionEngineHandle* engine, int32_t high, int32_t low);
uint32_t MotionEngine_setMinAeTimeDecreasingRatio(MotionEngineHandle* engine, float ratio);
uint32_t MotionEngine_setPlatformExposureTime(MotionEngineHandle* engine, double ms);
uint32_t MotionEngine_setAcceptableMotionPixel(MotionEngineHandle* engine, int32_t pixels);
uint32_t MotionEngine_setThresholdOffset(MotionEngineHandle* engine, uint32_t offset);
uint32_t MotionEngine_setMotionBoxStatus(MotionEngineHandle* engine, int32_t on);
uint32_t MotionEngine_setBoxSensitivity(MotionEngineHandle* engine, uint32_t mode);
uint32_t MotionEngine_setMaxBoxes(MotionEngineHandle* engine, uint32_t n);
uint32_t MotionEngine_getMinAeTimeDecreasingRatio(MotionEngineHandle* engine, float* out);
uint32_t MotionEngine_getAcceptableMotionPixel(MotionEngineHandle* engine, int32_t* out);
uint32_t MotionEngine_getFailureCode(MotionEngineHandle* engine, int32_t* out);

uint32_t MotionEngine_findMotionBox(MotionEngineHandle* engine);
uint32_t MotionEngine_getMotionNumber(MotionEngineHandle* engine, int32_t* out);
uint32_t MotionEngine_getMotionBox(MotionEngineHandle* engine, int32_t* rect, double* dx, double* dy, int32_t index);
uint32_t MotionEngine_setGyroData(MotionEngineHandle* engine, double x, double y, double z, int64_t timestamp);
uint32_t MotionEngine_trackMotionBoxes(MotionEngineHandle* engine);

// 0 when the frame has the engine's size and every plane its format uses, with strides at least
// the format's row size; else 0x80000001 (nothing is read).
uint32_t MotionEngine_checkFrame(MotionEngineHandle* engine, const TalvikMotionSensorImage* frame);
// Per frame: the core over the frame, then the statistics of the grid.
uint32_t MotionEngine_calcMotionVector(MotionEngineHandle* engine, const TalvikMotionSensorImage* frame);
uint32_t MotionEngine_getTargetExposureTime(MotionEngineHandle* engine, double* out);
uint32_t MotionEngine_getGlobalMotion(MotionEngineHandle* engine, double* x, double* y, double* energy);
uint32_t MotionEngine_getGlobalMotionHonor(MotionEngineHandle* engine, double* x, double* y, double* energy);
// Vector of the grid cell holding pixel (x, y); a position outside the frame is refused.
uint32_t MotionEngine_getMotionGridVector(MotionEngineHandle* engine, double* vx, double* vy, double x, double y);
uint32_t MotionEngine_getUVInfo(MotionEngineHandle* engine, uint32_t* u, uint32_t* v, double vx, double vy, double mx,
                                double my);
uint32_t MotionEngine_getMeanVector(MotionEngineHandle* engine, double* x, double* y);
uint32_t MotionEngine_getCellSize(MotionEngineHandle* engine, int32_t* w, int32_t* h);
uint32_t MotionEngine_getCellCount(MotionEngineHandle* engine, int32_t* n);
uint32_t MotionEngine_getRegionVector(MotionEngineHandle* engine, double* x, double* y);
uint32_t MotionEngine_getMeanVerticalMotion(MotionEngineHandle* engine, double* a, double* b);
uint32_t MotionEngine_getReservedA(MotionEngineHandle* engine, double* a, double* b);
uint32_t MotionEngine_getReservedB(MotionEngineHandle* engine, double* a, double* b);
// Rotation of the gyro module's last integration as a unit quaternion (x, y, z, w).
uint32_t MotionEngine_getGyroState(MotionEngineHandle* engine, double* x, double* y, double* z, double* w);
// The cell vector at (x, y) minus (meanVerticalMotion, 0).
uint32_t MotionEngine_getRelativeGridVector(MotionEngineHandle* engine, double* vx, double* vy, double x, double y);
// Grid-point position (pixels) of the cell holding (x, y).
uint32_t MotionEngine_getCellPosition(MotionEngineHandle* engine, double* px, double* py, double x, double y);
// Grid-point position of cell `index` and its vector minus the mean vector.
uint32_t MotionEngine_getCellInfo(MotionEngineHandle* engine, double* dx, double* dy, int32_t* px, int32_t* py,
                                  int32_t index);
// Bilinear interpolation of the box finder's vectors at pixel (x, y); (0, 0) outside the lattice.
uint32_t MotionEngine_interpolateBoxVector(MotionEngineHandle* engine, double* vx, double* vy, double x, double y);
// Moving vector and energy again from the cells at (stepX i, stepY j) inside the record's size.
uint32_t MotionEngine_sampleMovingMotion(MotionEngineHandle* engine, const MotionDrawRecord* size, int32_t stepX,
                                         int32_t stepY);
uint32_t MotionEngine_drawBox(MotionEngineHandle* engine, const MotionDrawRecord* frame, const int32_t* box);
uint32_t MotionEngine_drawLine(MotionEngineHandle* engine, const MotionDrawRecord* frame, int32_t x0, int32_t y0,
                               int32_t x1, int32_t y1);
uint32_t MotionEngine_drawString(MotionEngineHandle* engine, const MotionDrawRecord* frame, const char* text,
                                 int32_t x, int32_t y);
uint32_t MotionEngine_drawMotionLine(MotionEngineHandle* engine, const MotionDrawRecord* frame, int32_t drawAllDots,
                                     int32_t drawLines, int32_t drawMeanArrow, int32_t drawBoxes, int32_t stepX,
                                     int32_t stepY);

// Frame wrappers.
uint32_t ComImage_wrapInput(ComImage* image, const TalvikMotionSensorImage* frame, int32_t format);
uint32_t ComImage_wrapForDraw(ComImage* image, const MotionDrawRecord* frame, int32_t format);
uint32_t ComImage_toDrawRecord(MotionDrawRecord* record, const ComImage* image);
int32_t ComImage_checkFrameStrides(const TalvikMotionSensorImage* frame, int32_t format);
int32_t MotionEngine_alwaysOne(void);
// Layout queries by format name (plane sizes in bytes, plane rows).
uint32_t ComImage_getTotalSize(int32_t width, int32_t height, const char* formatName);
uint32_t ComImage_getPlane0Size(int32_t width, int32_t height, const char* formatName);
uint32_t ComImage_getPlane1Size(int32_t width, int32_t height, const char* formatName);
uint32_t ComImage_getPlane2Size(int32_t width, int32_t height, const char* formatName);
uint32_t ComImage_getPlane1SizeAlt(int32_t width, int32_t height, const char* formatName);
uint32_t ComImage_getPlane0Rows(int32_t height, const char* formatName);
uint32_t ComImage_getPlane0RowsAlt(int32_t height, const char* formatName);
uint32_t ComImage_getPlane1Rows(int32_t height, const char* formatName);
uint32_t ComImage_getPlane2Rows(int32_t height, const char* formatName);
uint32_t ComImage_getPlane1RowsAlt(int32_t height, const char* formatName);

#endif
