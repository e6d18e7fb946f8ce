// Quad warper: selects the three kernels of the destination format, chooses one per mesh cell and
// runs the cells serially, in bands of cell rows on a task group, or one cell a job on a pool.
#ifndef MOTION_MODELS_WARPQUAD_H
#define MOTION_MODELS_WARPQUAD_H

#include <stdint.h>

#include "motion/common/ComImage.h"
#include "motion/common/ComTaskGroup.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/geometry/AffineQ15.h"
#include "motion/geometry/Mat33.h"
#include "motion/models/WarpMesh.h"
#include "motion/models/WarpQuadKernels.h"

enum { WARP_QUAD_BUFFER_SIZE = 409600 };

struct WarpQuad {
    ComHeap* heap;
    ComTaskGroup* taskGroup;
    ComWorkerPool* pool;
    AuxStore mesh;
    int32_t width;
    int32_t height;
    int32_t format;
    int32_t srcBounds[4];
    int32_t meshDivisions;
    int32_t interpolation;
    int32_t clip;
    double twistLimit;
    double slopeLimit;
    WarpQuadKernel kernelGeneral;
    WarpQuadKernel kernelAffine;
    WarpQuadKernel kernelAxis;
};

// A run of cells; mesh is a BlockBuffer or the leading fields of an AuxStore.
struct WarpQuadJob {
    WarpQuad* warper;
    const BlockBuffer* mesh;
    ComImage* dst;
    const ComImage* src;
    int32_t cellsPerJob;
};

struct WarpQuadBand {
    WarpQuad* warper;
    const BlockBuffer* mesh;
    ComImage* dst;
    const ComImage* src;
    int32_t firstRow;
    int32_t endRow;
};

uint32_t WarpQuad_getBufferSize(void);
uint32_t WarpQuad_construct(WarpQuad* w, ComHeap* heap);
uint32_t WarpQuad_destroy(WarpQuad* w);
uint32_t WarpQuad_setInterpolation(WarpQuad* w, int32_t mode);
uint32_t WarpQuad_setClip(WarpQuad* w, int32_t flag);
uint32_t WarpQuad_setTaskGroup(WarpQuad* w, ComTaskGroup* group);
uint32_t WarpQuad_setPool(WarpQuad* w, ComWorkerPool* pool);
uint32_t WarpQuad_selectKernels(WarpQuad* w, int32_t width, int32_t height, int32_t format);
uint32_t WarpQuad_warpMesh(WarpQuad* w, ComImage* dst, const ComImage* src, const BlockBuffer* mesh);
uint32_t WarpQuad_warpMatrix(WarpQuad* w, ComImage* dst, const ComImage* src, const Mat33* m);
uint32_t WarpQuad_warpAffineQ15(WarpQuad* w, ComImage* dst, const ComImage* src, const AffineQ15* a);
uint32_t WarpQuad_prepareJob(WarpQuad* w, WarpQuadJob* job, ComImage* dst, const ComImage* src,
                             const BlockBuffer* mesh, int32_t cellsPerJob);
uint32_t WarpQuad_getTaskEntry(const WarpQuad* w, ComTaskEntry* out);
uint32_t WarpQuad_getCellFunction(const WarpQuad* w, ComTaskBodyIndex* out);
uint32_t WarpQuad_warpCells(void* job, int32_t index, const ComJobContext* ctx);
uint32_t WarpQuad_cellJobs(const ComJobContext* ctx, void* job, int32_t* counter, int32_t end, uint32_t cpuMask,
                           uint32_t* bound);
uint32_t WarpQuad_meshRowBand(void* band);

// The mesh view of an auxiliary store (its leading fields are those of a block buffer).
static inline const BlockBuffer* WarpQuad_meshOf(const AuxStore* s) { return reinterpret_cast<const BlockBuffer*>(s); }

#endif
