// Quad warper: kernel selection, scheduling and the cell walk.
#include "motion/models/WarpQuad.h"

#include <string.h>

#include "motion/models/ModelsLog.h"

namespace {

// These are the three kernels of one format and mode. warpCell picks general for twisted cells,
// affine for tilted ones and axis otherwise.
struct KernelSet {
    WarpQuadKernel general, affine, axis;
};

// The kernels of a format and interpolation mode; false when there are none.
bool kernelsFor(int32_t format, int32_t mode, KernelSet* out) {
    // Each 4:2:2 packed case covers a pair of adjacent format values. The mode only matters for
    // 4:2:0 planar and semi-planar, where mode 3 fills all three slots with one copy kernel and
    // mode 2 exists for semi-planar only; other formats ignore the mode.
    switch (format) {
        case COM_FMT_YUV422_YUYV:
        case COM_FMT_YUV422_YUYV + 1:
            *out = {WarpQuadYuyv_variantA, WarpQuadYuyv_variantB, WarpQuadYuyv_variantC};
            return true;
        case COM_FMT_YUV422_UYVY - 1:
        case COM_FMT_YUV422_UYVY:
            *out = {WarpQuadVyuy_variantA, WarpQuadVyuy_variantB, WarpQuadVyuy_variantC};
            return true;
        case COM_FMT_YUV422_PLANAR:
            *out = {WarpQuadYuv422p_variantA, WarpQuadYuv422p_variantB, WarpQuadYuv422p_variantC};
            return true;
        case COM_FMT_YUV420_PLANAR:
            if (mode == 0) *out = {WarpQuadYuv420pM0_variantA, WarpQuadYuv420pM0_variantB, WarpQuadYuv420pM0_variantC};
            else if (mode == 1) *out = {WarpQuadYuv420pM1_variantA, WarpQuadYuv420pM1_variantB, WarpQuadYuv420pM1_variantC};
            else if (mode == 3) *out = {WarpQuadYuv420p_copy, WarpQuadYuv420p_copy, WarpQuadYuv420p_copy};
            else return false;
            return true;
        case COM_FMT_YUV420_SEMIPLANAR:
        case COM_FMT_YVU420_SEMIPLANAR:
            if (mode == 0) *out = {WarpQuadNv12M0_variantA, WarpQuadNv12M0_variantB, WarpQuadNv12M0_variantC};
            else if (mode == 1) *out = {WarpQuadNv12M1_variantA, WarpQuadNv12M1_variantB, WarpQuadNv12M1_variantC};
            else if (mode == 2) *out = {WarpQuadNv12M2_variantA, WarpQuadNv12M2_variantB, WarpQuadNv12M2_variantC};
            else if (mode == 3) *out = {WarpQuadNv12_copy, WarpQuadNv12_copy, WarpQuadNv12_copy};
            else return false;
            return true;
        case COM_FMT_UINT8:
            *out = {WarpQuadUint8_variantA, WarpQuadUint8_variantB, WarpQuadUint8_variantC};
            return true;
        case COM_FMT_FLOAT:
            *out = {WarpQuadFloat_variantA, WarpQuadFloat_variantB, WarpQuadFloat_variantC};
            return true;
        default:
            return false;
    }
}

// A pool counts only when it is non-null and bit 0 of its flags is set.
bool poolRuns(const ComWorkerPool* pool) { return pool && (pool->flags & 1u); }

inline double absD(double v) { return v < 0 ? -v : v; }

// Pairs the dispatcher WarpQuad_cellJobs with the body WarpQuad_warpCells; WarpQuad_warpMesh and
// WarpQuad_getTaskEntry both use it.
const ComTaskEntry kCellEntry = {WarpQuad_cellJobs, COM_TASK_BODY(WarpQuad_warpCells), 1};

// Destination geometry, formats and the mesh must agree before any kernel runs: kernels write
// only through the mesh's destination positions, which must lie inside the destination.
uint32_t checkImagesAndMesh(const ComImage* dst, const ComImage* src, const BlockBuffer* mesh) {
    if (dst->format != src->format || !dst->plane0 || !src->plane0 || dst->width < 0 || dst->height < 0) {
        MODELS_LOGE("WarpQuad: destination format %d and source format %d do not match", dst->format, src->format);
        return COM_E_INVALID_ARG;
    }
    if (mesh->nx < 0 || mesh->ny < 0) return COM_E_INVALID_ARG;
    // n is formed in 64 bits. Counts with null arrays are a state error, not an argument error.
    // Vertices exactly on the right or bottom edge pass, as the built grids place their last
    // column and row there.
    int64_t n = static_cast<int64_t>(mesh->nx) * mesh->ny;
    if (n > 0 && (!mesh->X || !mesh->Y || !mesh->dstX || !mesh->dstY)) return COM_E_INVALID_STATE;
    for (int64_t k = 0; k < n; ++k)
        if (mesh->dstX[k] < 0 || mesh->dstX[k] > dst->width || mesh->dstY[k] < 0 || mesh->dstY[k] > dst->height) {
            MODELS_LOGE("WarpQuad: mesh vertex (%d, %d) outside the %dx%d destination", mesh->dstX[k], mesh->dstY[k],
                        dst->width, dst->height);
            return COM_E_INVALID_ARG;
        }
    return COM_OK;
}

// Shared prologue of every warp.
uint32_t prologue(WarpQuad* w, ComImage* dst, const ComImage* src, bool* reselected) {
    // The bounds are reset from the source every call to {0, 0, width, height}. inBounds tests
    // this closed box, so a corner exactly at width counts as inside.
    w->srcBounds[0] = 0;
    w->srcBounds[1] = 0;
    w->srcBounds[2] = src->width;
    w->srcBounds[3] = src->height;
    *reselected = false;
    // Kernels are reselected only when the destination's size or format changed; reselected then
    // tells WarpQuad_warpMatrix to rebuild its mesh.
    if (dst->width != w->width || dst->height != w->height || dst->format != w->format) {
        uint32_t st = WarpQuad_selectKernels(w, dst->width, dst->height, dst->format);
        if (st) return st;
        *reselected = true;
    }
    // A refused selection stores the format (or the mode) but leaves the slots with the kernels of
    // an earlier one: a destination whose format and mode have no kernels is refused every time.
    KernelSet k;
    if (!w->kernelGeneral || !kernelsFor(w->format, w->interpolation, &k))
        return COM_E_UNSUPPORTED;
    return COM_OK;
}

// True when a cell row other than the last has an odd height: its kernels write the first row of
// the cell row below, so the rows must run in order.
bool needsOrderedRows(const BlockBuffer* mesh) {
    // Only cell rows with another row below are checked, and the difference is taken unsigned so
    // its low bit is the parity. dstY 0, 64, 127 passes because the odd row is last; 0, 63, 127
    // does not.
    for (int32_t j = 0; j + 2 < mesh->ny; ++j)
        for (int32_t i = 0; i + 1 < mesh->nx; ++i) {
            int32_t tl = j * mesh->nx + i;
            if ((static_cast<uint32_t>(mesh->dstY[tl + mesh->nx]) - static_cast<uint32_t>(mesh->dstY[tl])) & 1u)
                return true;
        }
    return false;
}

inline bool inBounds(const int32_t* b, double x, double y) { return x >= b[0] && x <= b[2] && y >= b[1] && y <= b[3]; }

uint32_t warpCell(WarpQuad* w, const BlockBuffer* mesh, ComImage* dst, const ComImage* src, int32_t n) {
    const int32_t nx = mesh->nx;
    // Cells are numbered row by row, nx - 1 to a row, and each vertex row is one longer, so TL = n
    // + r. With nx = 5, cell 6 is in row 1 and has corners 7, 8, 12 and 13.
    const int32_t r = n / (nx - 1);
    const int32_t TL = n + r, TR = TL + 1, BL = TL + nx, BR = BL + 1;
    // The destination rect comes from TL and BR alone.
    const int32_t x0 = mesh->dstX[TL], y0 = mesh->dstY[TL], x1 = mesh->dstX[BR], y1 = mesh->dstY[BR];
    const double corners[8] = {mesh->X[TL], mesh->Y[TL], mesh->X[TR], mesh->Y[TR],
                               mesh->X[BL], mesh->Y[BL], mesh->X[BR], mesh->Y[BR]};
    const int32_t* b = w->srcBounds;
    // When clipping, a cell with any unusable coordinate is skipped, and a cell is dropped only
    // when all four corners lie outside the source. Without clipping, one corner outside is enough
    // to skip it.
    if (w->clip) {
        for (double c : corners)
            if (c >= WARP_MESH_UNUSABLE) return 0;
        if (!inBounds(b, corners[0], corners[1]) && !inBounds(b, corners[2], corners[3]) &&
            !inBounds(b, corners[4], corners[5]) && !inBounds(b, corners[6], corners[7]))
            return 0;
    } else {
        if (!inBounds(b, corners[0], corners[1]) || !inBounds(b, corners[2], corners[3]) ||
            !inBounds(b, corners[4], corners[5]) || !inBounds(b, corners[6], corners[7]))
            return 0;
    }
    if (x0 >= x1 || y0 >= y1) return 0;
    const int32_t cw = mesh->dstX[TR] - mesh->dstX[TL], ch = mesh->dstY[BL] - mesh->dstY[TL];
    const double m = cw < ch ? cw : ch;
    WarpQuadKernel k = w->kernelGeneral;
    // Twist is the corner sum TL + BR - TR - BL, which is zero for a parallelogram; slope is the
    // rise of the top edge in the source. Both are scaled to 128 pixels of the shorter cell side,
    // so with m = 64 and a limit of 0.5 a corner sum of 0.25 pixel already counts as twisted. With
    // limits of 0, as after WarpQuad_construct until a group or pool is set, every cell gets the
    // general kernel.
    if (m > 0) {
        double twistX = absD((corners[0] + corners[6] - corners[2] - corners[4]) * 128.0 / m);
        double twistY = absD((corners[1] + corners[7] - corners[3] - corners[5]) * 128.0 / m);
        double slope = absD((corners[1] - corners[3]) * 128.0 / m);
        if (w->twistLimit <= twistX || w->twistLimit <= twistY)
            k = w->kernelGeneral;
        else if (w->slopeLimit <= slope)
            k = w->kernelAffine;
        else
            k = w->kernelAxis;
    }
    const int32_t rect[4] = {x0, y0, x1, y1};
    WarpQuadArgs args = {dst, src, corners, rect, w->clip};
    // A nonzero kernel status stops the serial walk, band or job that called.
    return k(&args);
}

int32_t cellCount(const BlockBuffer* mesh) {
    if (mesh->nx < 2 || mesh->ny < 2) return 0;
    return (mesh->nx - 1) * (mesh->ny - 1);
}

uint32_t serialWalk(WarpQuad* w, const BlockBuffer* mesh, ComImage* dst, const ComImage* src) {
    int32_t cells = cellCount(mesh);
    for (int32_t n = 0; n < cells; ++n) {
        uint32_t st = warpCell(w, mesh, dst, src, n);
        if (st) return st;
    }
    return 0;
}

}  // namespace

uint32_t WarpQuad_getBufferSize(void) { return WARP_QUAD_BUFFER_SIZE; }

uint32_t WarpQuad_construct(WarpQuad* w, ComHeap* heap) {
    if (!w) return COM_E_INVALID_ARG;
    memset(w, 0, sizeof *w);
    uint32_t st = AuxStore_construct(&w->mesh, heap);
    if (st) return st;
    w->heap = heap;
    // Zeroing leaves interpolation mode 0, no clip, limits of 0 and width 0, so no kernels are
    // chosen until the first selection. The 16 divisions feed AuxStore_buildDivided in
    // WarpQuad_warpMatrix.
    w->meshDivisions = 16;
    return 0;
}

uint32_t WarpQuad_destroy(WarpQuad* w) {
    if (!w) return COM_E_INVALID_ARG;
    return AuxStore_destroy(&w->mesh);
}

uint32_t WarpQuad_setInterpolation(WarpQuad* w, int32_t mode) {
    if (!w) return COM_E_INVALID_ARG;
    w->interpolation = mode;
    // Kernels are reselected at once only after a destination size is known; otherwise the stored
    // mode is used at the first warp. A refused mode stays stored.
    if (w->width >= 1 && w->height >= 1) return WarpQuad_selectKernels(w, w->width, w->height, w->format);
    return 0;
}

uint32_t WarpQuad_setClip(WarpQuad* w, int32_t flag) {
    if (!w) return COM_E_INVALID_ARG;
    w->clip = flag;
    return 0;
}

uint32_t WarpQuad_setTaskGroup(WarpQuad* w, ComTaskGroup* group) {
    if (!w) return COM_E_INVALID_ARG;
    w->taskGroup = group;
    // Group and pool exclude each other: setting one clears the other, and both set the
    // kernel-choice limits to 0.5.
    w->pool = nullptr;
    w->twistLimit = w->slopeLimit = 0.5;
    return 0;
}

uint32_t WarpQuad_setPool(WarpQuad* w, ComWorkerPool* pool) {
    if (!w) return COM_E_INVALID_ARG;
    w->pool = pool;
    w->taskGroup = nullptr;
    w->twistLimit = w->slopeLimit = 0.5;
    return 0;
}

uint32_t WarpQuad_selectKernels(WarpQuad* w, int32_t width, int32_t height, int32_t format) {
    if (!w) return COM_E_INVALID_ARG;
    // Size and format are stored before any check, and the size itself is never checked; prologue
    // compares against these stored values.
    w->width = width;
    w->height = height;
    w->format = format;
    KernelSet k;
    if (format < 16 || format > 66 || !kernelsFor(format, w->interpolation, &k)) {
        MODELS_LOGE("WarpQuad: no kernels for format %d, mode %d", format, w->interpolation);
        return COM_E_UNSUPPORTED;
    }
    w->kernelGeneral = k.general;
    w->kernelAffine = k.affine;
    w->kernelAxis = k.axis;
    return 0;
}

uint32_t WarpQuad_warpCells(void* arg, int32_t index, const ComJobContext* ctx) {
    (void)ctx;
    const WarpQuadJob* job = static_cast<const WarpQuadJob*>(arg);
    int32_t cells = cellCount(job->mesh);
    // A job index covers cells [index * cellsPerJob, that + cellsPerJob), clipped to the cell
    // count. With 4 cells a job, job 3 takes cells 12 to 15.
    int64_t first = static_cast<int64_t>(index) * job->cellsPerJob;
    for (int64_t n = first; n < first + job->cellsPerJob && n < cells; ++n) {
        uint32_t st = warpCell(job->warper, job->mesh, job->dst, job->src, static_cast<int32_t>(n));
        if (st) return st;
    }
    return 0;
}

uint32_t WarpQuad_cellJobs(const ComJobContext* ctx, void* job, int32_t* counter, int32_t end, uint32_t cpuMask,
                           uint32_t* bound) {
    return ComTask_runIndices(ctx, job, counter, end, cpuMask, bound, WarpQuad_warpCells);
}

uint32_t WarpQuad_meshRowBand(void* arg) {
    const WarpQuadBand* band = static_cast<const WarpQuadBand*>(arg);
    const BlockBuffer* mesh = band->mesh;
    // Rows [firstRow, endRow) are cell rows, capped at ny - 1. The cell number r * (nx - 1) + i
    // matches warpCell's numbering.
    int32_t end = band->endRow < mesh->ny - 1 ? band->endRow : mesh->ny - 1;
    for (int32_t r = band->firstRow; r < end; ++r)
        for (int32_t i = 0; i < mesh->nx - 1; ++i) {
            uint32_t st = warpCell(band->warper, mesh, band->dst, band->src, r * (mesh->nx - 1) + i);
            if (st) return st;
        }
    return 0;
}

// The entry and body let a caller schedule cells itself after WarpQuad_prepareJob.
uint32_t WarpQuad_getTaskEntry(const WarpQuad* w, ComTaskEntry* out) {
    if (!w || !out) return COM_E_INVALID_ARG;
    *out = kCellEntry;
    return 0;
}

uint32_t WarpQuad_getCellFunction(const WarpQuad* w, ComTaskBodyIndex* out) {
    if (!w || !out) return COM_E_INVALID_ARG;
    *out = WarpQuad_warpCells;
    return 0;
}

uint32_t WarpQuad_prepareJob(WarpQuad* w, WarpQuadJob* job, ComImage* dst, const ComImage* src,
                             const BlockBuffer* mesh, int32_t cellsPerJob) {
    // Runs the same checks and prologue as WarpQuad_warpMesh but warps nothing; it only fills the
    // job for a caller to dispatch.
    if (!w || !job || !dst || !src || !mesh || cellsPerJob < 1) return COM_E_INVALID_ARG;
    uint32_t st = checkImagesAndMesh(dst, src, mesh);
    if (st) return st;
    bool reselected;
    st = prologue(w, dst, src, &reselected);
    if (st) return st;
    job->warper = w;
    job->mesh = mesh;
    job->dst = dst;
    job->src = src;
    job->cellsPerJob = cellsPerJob;
    return 0;
}

uint32_t WarpQuad_warpMesh(WarpQuad* w, ComImage* dst, const ComImage* src, const BlockBuffer* mesh) {
    if (!w || !dst || !src || !mesh) return COM_E_INVALID_ARG;
    uint32_t st = checkImagesAndMesh(dst, src, mesh);
    if (st) return st;
    bool reselected;
    st = prologue(w, dst, src, &reselected);
    if (st) return st;
    const int32_t cells = cellCount(mesh);
    if (cells == 0) return 0;
    // Scheduling goes in this order: ordered rows run serially, then a running pool takes one cell
    // per job, then a group of other than one worker takes bands, else the walk is serial.
    if (needsOrderedRows(mesh)) return serialWalk(w, mesh, dst, src);
    if (poolRuns(w->pool)) {
        WarpQuadJob job = {w, mesh, dst, src, 1};
        return ComParallelFor(w->pool, &kCellEntry, &job, cells);
    }
    if (w->taskGroup) {
        int32_t workers = ComTaskGroup_getWorkerCount(w->taskGroup);
        if (workers != 1) {
            const int32_t n = mesh->ny - 1;
            // Two workers give two parts and any other count gives four. The n cell rows go in
            // parts of q = n / parts, and a final band takes any remainder. n = 17 with four parts
            // gives 0-4, 4-8, 8-12, 12-16 and 16-17, while n = 3 leaves the four parts empty and
            // the last band takes all three rows.
            const int32_t parts = workers == 2 ? 2 : 4;
            const int32_t q = n / parts;
            uint32_t startFailure = 0;
            for (int32_t b = 0; b <= parts && !startFailure; ++b) {
                WarpQuadBand band = {w, mesh, dst, src, b * q, b < parts ? (b + 1) * q : n};
                if (b == parts && parts * q >= n) break;
                startFailure = ComTaskGroup_run(w->taskGroup, WarpQuad_meshRowBand, &band, sizeof band);
            }
            // Bands already started still use the images and the mesh: wait for them in every case.
            uint32_t waited = ComTaskGroup_wait(w->taskGroup);
            // A wait that ran out (a group on a pool with a stalled worker) leaves bands queued or
            // running: they are taken back or waited for before the caller gets its images back.
            if (waited) ComTaskGroup_settle(w->taskGroup);
            // A failure to start a band outranks the wait's status.
            return startFailure ? startFailure : waited;
        }
    }
    return serialWalk(w, mesh, dst, src);
}

uint32_t WarpQuad_warpMatrix(WarpQuad* w, ComImage* dst, const ComImage* src, const Mat33* m) {
    if (!w || !dst || !src || !m) return COM_E_INVALID_ARG;
    bool reselected;
    uint32_t st = prologue(w, dst, src, &reselected);
    if (st) return st;
    const AuxStore& ms = w->mesh;
    // The mesh is rebuilt when kernels were reselected, when it was never built, or when the
    // destination size changed; otherwise only its source positions are remapped.
    if (reselected || ms.nx == 0 || ms.region[2] != dst->width || ms.region[3] != dst->height) {
        st = AuxStore_buildDivided(&w->mesh, w->srcBounds, dst->width, dst->height, w->meshDivisions);
        if (st) return st;
    }
    st = AuxStore_mapMatrix(&w->mesh, m);
    if (st) return st;
    return WarpQuad_warpMesh(w, dst, src, WarpQuad_meshOf(&w->mesh));
}

uint32_t WarpQuad_warpAffineQ15(WarpQuad* w, ComImage* dst, const ComImage* src, const AffineQ15* a) {
    if (!w || !dst || !src || !a) return COM_E_INVALID_ARG;
    Mat33 m;
    Mat33_fromAffineQ15(&m, a);
    return WarpQuad_warpMatrix(w, dst, src, &m);
}
