// Frame slots of the per-frame core: the input frame reduced to the working scale (the work image)
// and its pyramid of halved levels, with the scaler that does the reduction.
#ifndef MOTION_ENGINE_MOTIONFRAMESLOT_H
#define MOTION_ENGINE_MOTIONFRAMESLOT_H

#include <stdint.h>

#include "motion/common/ComImage.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/models/ImagePyramid.h"

struct MotionFrameScaler {
    ComHeap* heap;
    ComWorkerPool* pool;
    int32_t cropWidth;
    int32_t cropHeight;
    int32_t scale;
    int32_t method;
    ImagePyramid pyramid;
};

struct MotionFrameSlot {
    ComHeap* heap;
    ComWorkerPool* pool;
    int32_t downscaleMethod;
    int32_t width;
    int32_t height;
    int32_t levels;
    ComImage work;
    ComImage* levelImages;
    MotionFrameScaler scaler;
};

// Argument of one reduction step run as bands; each band works on its own copy of the rectangle.
typedef uint32_t (*MotionReduceKernel)(ComImage* dst, const ComImage* src, const int32_t* rect);
struct MotionReduceJob {
    ComImage* dst;
    const ComImage* src;
    int32_t rect[4];
    int32_t factor;
    MotionReduceKernel kernel;
};

uint32_t MotionFrameSlot_getBufferSize(int32_t W, int32_t H, int32_t scale, int32_t w, int32_t h, int32_t levels);
uint32_t MotionFrameSlot_construct(MotionFrameSlot* slot, ComHeap* heap);
uint32_t MotionFrameSlot_destroy(MotionFrameSlot* slot);
uint32_t MotionFrameSlot_setPool(MotionFrameSlot* slot, ComWorkerPool* pool);
uint32_t MotionFrameSlot_setDownscaleMethod(MotionFrameSlot* slot, int32_t method);
uint32_t MotionFrameSlot_create(MotionFrameSlot* slot, int32_t W, int32_t H, int32_t scale, int32_t w, int32_t h,
                                int32_t levels);
// 0 when the slot's scaler can reduce the input frame into the work image: every reduction by a
// factor of 2 or more reads plane 0 of the input as one byte a pixel over the crop rectangle;
// otherwise 0x80000001, with nothing logged and nothing changed.
uint32_t MotionFrameSlot_checkInput(const MotionFrameSlot* slot, const ComImage* input);
uint32_t MotionFrameSlot_loadInput(MotionFrameSlot* slot, const ComImage* input);
uint32_t MotionFrameSlot_copyFrom(MotionFrameSlot* slot, const ComImage* work);
uint32_t MotionFrameSlot_resizeLike(MotionFrameSlot* slot, const MotionFrameSlot* other);
uint32_t MotionFrameSlot_swapLevels(MotionFrameSlot* a, MotionFrameSlot* b);
uint32_t MotionCore_buildLevelImages(MotionFrameSlot* slot);

uint32_t MotionFrameScaler_getBufferSize(int32_t W, int32_t H, int32_t scale);
uint32_t MotionFrameScaler_levelCount(int32_t* out, int32_t n);
uint32_t MotionFrameScaler_construct(MotionFrameScaler* s, ComHeap* heap);
uint32_t MotionFrameScaler_destroy(MotionFrameScaler* s);
uint32_t MotionFrameScaler_setPool(MotionFrameScaler* s, ComWorkerPool* pool);
uint32_t MotionFrameScaler_setMethod(MotionFrameScaler* s, int32_t method);
uint32_t MotionFrameScaler_create(MotionFrameScaler* s, int32_t W, int32_t H, int32_t scale);
uint32_t MotionCore_prepareFrame(MotionFrameScaler* s, ComImage* dst, const ComImage* src);
uint32_t MotionCore_downscaleLevel(ComImage* dst, const ComImage* src, int32_t factor, const int32_t* rect,
                                   ComWorkerPool* pool);

// The engine's own smoothing reductions by 2 (4 x 4 taps) and 3 (7 x 7 taps) over a band rectangle.
uint32_t MotionCore_reduce2(ComImage* dst, const ComImage* src, const int32_t* rect);
uint32_t MotionCore_reduce3(ComImage* dst, const ComImage* src, const int32_t* rect);
uint32_t MotionCore_prepareJobs(const ComJobContext* ctx, void* job, int32_t* counter, int32_t end, uint32_t cpuMask,
                                uint32_t* bound);
uint32_t MotionCore_prepareBand(void* job, int32_t index, const ComJobContext* ctx);

#endif
