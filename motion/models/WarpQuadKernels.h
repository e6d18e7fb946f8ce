// Quad-warp kernels: each fills one destination rectangle (a mesh cell) by resampling the source
// along the quadrilateral of the cell corners' source positions, bilinearly in fixed point.
#ifndef MOTION_MODELS_WARPQUADKERNELS_H
#define MOTION_MODELS_WARPQUADKERNELS_H

#include <stdint.h>

#include "motion/common/ComImage.h"

struct WarpQuadArgs {
    ComImage* dst;
    const ComImage* src;
    const double* corners;  // TL.x, TL.y, TR.x, TR.y, BL.x, BL.y, BR.x, BR.y
    const int32_t* rect;    // {x0, y0, x1, y1}, x1 and y1 exclusive
    int32_t clip;
};

typedef uint32_t (*WarpQuadKernel)(const WarpQuadArgs* args);

// "UINT8": general quadrilateral, parallelogram, parallelogram with horizontal rows.
uint32_t WarpQuadUint8_variantA(const WarpQuadArgs* args);
uint32_t WarpQuadUint8_variantB(const WarpQuadArgs* args);
uint32_t WarpQuadUint8_variantC(const WarpQuadArgs* args);
// The three "UINT8" kernels (variant 0, 1, 2 for A, B, C) with their groups of eight pixels formed
// lane by lane: the reference form the kernels are compared with.
uint32_t WarpQuadUint8_reference(const WarpQuadArgs* args, int32_t variant);
// "FLOAT": every slot runs the general rule.
uint32_t WarpQuadFloat_variantA(const WarpQuadArgs* args);
uint32_t WarpQuadFloat_variantB(const WarpQuadArgs* args);
uint32_t WarpQuadFloat_variantC(const WarpQuadArgs* args);

// Semi-planar 4:2:0 ("YUV420_SEMIPLANAR", "YVU420_SEMIPLANAR"): modes 0 and 1 bilinear luma,
// mode 2 nearest luma, each as general, parallelogram and axis kernels; mode 3 a row copy.
uint32_t WarpQuadNv12M0_variantA(const WarpQuadArgs* args);
uint32_t WarpQuadNv12M0_variantB(const WarpQuadArgs* args);
uint32_t WarpQuadNv12M0_variantC(const WarpQuadArgs* args);
uint32_t WarpQuadNv12M1_variantA(const WarpQuadArgs* args);
uint32_t WarpQuadNv12M1_variantB(const WarpQuadArgs* args);
uint32_t WarpQuadNv12M1_variantC(const WarpQuadArgs* args);
uint32_t WarpQuadNv12M2_variantA(const WarpQuadArgs* args);
uint32_t WarpQuadNv12M2_variantB(const WarpQuadArgs* args);
uint32_t WarpQuadNv12M2_variantC(const WarpQuadArgs* args);
uint32_t WarpQuadNv12_copy(const WarpQuadArgs* args);

// Planar 4:2:0 ("YUV420_PLANAR"): modes 0 and 1 (bilinear luma), mode 3 row copy.
uint32_t WarpQuadYuv420pM0_variantA(const WarpQuadArgs* args);
uint32_t WarpQuadYuv420pM0_variantB(const WarpQuadArgs* args);
uint32_t WarpQuadYuv420pM0_variantC(const WarpQuadArgs* args);
uint32_t WarpQuadYuv420pM1_variantA(const WarpQuadArgs* args);
uint32_t WarpQuadYuv420pM1_variantB(const WarpQuadArgs* args);
uint32_t WarpQuadYuv420pM1_variantC(const WarpQuadArgs* args);
uint32_t WarpQuadYuv420p_copy(const WarpQuadArgs* args);

// Planar 4:2:2 ("YUV422_PLANAR"): one per-pixel rule in every slot.
uint32_t WarpQuadYuv422p_variantA(const WarpQuadArgs* args);
uint32_t WarpQuadYuv422p_variantB(const WarpQuadArgs* args);
uint32_t WarpQuadYuv422p_variantC(const WarpQuadArgs* args);

// Packed 4:2:2: "YUV422_YUYV" and "YUV422_YVYU" (luma at byte 2x), "YUV422_VYUY" and
// "YUV422_UYVY" (luma at byte 2x + 1); chroma pairs travel as stored.
uint32_t WarpQuadYuyv_variantA(const WarpQuadArgs* args);
uint32_t WarpQuadYuyv_variantB(const WarpQuadArgs* args);
uint32_t WarpQuadYuyv_variantC(const WarpQuadArgs* args);
uint32_t WarpQuadVyuy_variantA(const WarpQuadArgs* args);
uint32_t WarpQuadVyuy_variantB(const WarpQuadArgs* args);
uint32_t WarpQuadVyuy_variantC(const WarpQuadArgs* args);

// Counters of the "UINT8" kernels' paths (pixels written by groups and by the pixel path; of the
// group pixels, those whose lanes stepped by exactly one source column), for benchmarks and tests;
// null disables counting. Set it from one thread while no kernel runs.
struct WarpQuadPathStats {
    uint64_t groupPixels;
    uint64_t singlePixels;
    uint64_t unitStepPixels;
};
void WarpQuad_setPathStats(WarpQuadPathStats* stats);

// Fixed-point helpers shared by the kernels: truncation toward zero, saturating.
int32_t WarpQuad_toQ15(double v);
int32_t WarpQuad_truncInt32(double v);
int64_t WarpQuad_toQ31(double v);

#endif
