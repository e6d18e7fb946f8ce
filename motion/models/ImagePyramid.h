// Staged integer down-scaler of 8-bit images: a scale of 1 to 35 split into prime-factor stages,
// each stage replacing f x f blocks by the mean of four of their samples.
#ifndef MOTION_MODELS_IMAGEPYRAMID_H
#define MOTION_MODELS_IMAGEPYRAMID_H

#include <stdint.h>

#include "motion/common/ComImage.h"
#include "motion/common/ComTaskGroup.h"
#include "motion/common/ComWorkerPool.h"

enum { IMAGE_PYRAMID_MAX_SCALE = 35, IMAGE_PYRAMID_SLOTS = 10, IMAGE_PYRAMID_POOL_JOBS = 8 };

struct ImagePyramid {
    ComHeap* heap;
    ComWorkerPool* pool;
    int32_t width;
    int32_t height;
    int32_t scale;
    int32_t factors[IMAGE_PYRAMID_SLOTS];
    int32_t stageCount;
    ComImage slots[IMAGE_PYRAMID_SLOTS];
    int32_t chained;
};

// One decimation of the source rectangle {x0, y0, x1, y1} (x1, y1 exclusive) by factor.
struct ImagePyramidStage {
    ComImage* dst;
    const ComImage* src;
    int32_t rect[4];
    int32_t factor;
};

typedef uint32_t (*ImagePyramidDecimateFn)(const ImagePyramidStage* stage);

// What the pool jobs of one decimation share.
struct ImagePyramidStageJob {
    ComImage* dst;
    const ComImage* src;
    const int32_t* rect;
    int32_t factor;
    ImagePyramidDecimateFn decimate;
    int32_t jobCount;
};

uint32_t ImagePyramid_getBufferSize(int32_t width, int32_t height, int32_t scale);
uint32_t ImagePyramid_roundScale(int32_t* out, int32_t scale);
uint32_t ImagePyramid_construct(ImagePyramid* p, ComHeap* heap);
uint32_t ImagePyramid_destroy(ImagePyramid* p);
uint32_t ImagePyramid_setPool(ImagePyramid* p, ComWorkerPool* pool);
uint32_t ImagePyramid_setChained(ImagePyramid* p, int32_t flag);
uint32_t ImagePyramid_create(ImagePyramid* p, int32_t width, int32_t height, int32_t scale);
uint32_t ImagePyramid_getOutputSize(const ImagePyramid* p, int32_t* outWidth, int32_t* outHeight);
uint32_t ImagePyramid_build(ImagePyramid* p, ComImage* dst, const ComImage* src);
uint32_t ImagePyramid_downscale(ComImage* dst, const ComImage* src, int32_t factor, const int32_t* rect,
                                ComWorkerPool* pool);
uint32_t ImagePyramid_downscaleBands(ComImage* dst, const ComImage* src, int32_t factor, const int32_t* rect,
                                     ComTaskGroup* group);
// Task entry of the pool jobs: the wrapper claims job indices, the body decimates one band.
uint32_t ImagePyramid_bandJobs(const ComJobContext* ctx, void* job, int32_t* counter, int32_t end, uint32_t cpuMask,
                               uint32_t* bound);
uint32_t ImagePyramid_band(void* job, int32_t index, const ComJobContext* ctx);
uint32_t ImagePyramid_down2(const ImagePyramidStage* s);
uint32_t ImagePyramid_down3(const ImagePyramidStage* s);
uint32_t ImagePyramid_down4(const ImagePyramidStage* s);
uint32_t ImagePyramid_downN(const ImagePyramidStage* s);
// The scalar form of the factors 2, 3 and 4 (groups of eight truncated outputs, rounded tail);
// ImagePyramid_down4 reproduces it with a vectorised loop. Other factors run ImagePyramid_downN.
uint32_t ImagePyramid_decimateScalar(const ImagePyramidStage* s);
// Band j of n over the rows of rect for factor f: bounds are multiples of f from y0 and the last
// band ends at y1, so the bands write disjoint destination rows.
void ImagePyramid_bandRect(const int32_t* rect, int32_t f, int32_t j, int32_t n, int32_t* out);
// The decimation function of a factor (2, 3, 4, else the general one).
ImagePyramidDecimateFn ImagePyramid_decimationFor(int32_t factor);

#endif
