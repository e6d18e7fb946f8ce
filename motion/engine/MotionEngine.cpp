// Motion engine context: the work buffer, setup, settings and getters, the per-frame call, the
// exposure advice and the debug drawings.
#include "motion/engine/MotionEngine.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/engine/Overlay.h"

namespace {

// A null handle gives a null context, which every entry point below rejects.
inline MotionEngineContext* ctxOf(MotionEngineHandle* engine) { return engine ? *engine : nullptr; }

// Planes a caller frame of this engine format hands over.
int32_t wrapPlaneCount(int32_t format) {
    // Plane counts are keyed on engine format numbers: 3 for three formats, 2 for seven, and 1 for
    // every other format.
    if (format == 24 || format == 26 || format == 36) return 3;
    if (format == 25 || format == 27 || format == 28 || format == 29 || format == 37 || format == 38 ||
        format == 39)
        return 2;
    return 1;
}

// Bytes of one row of plane p (0..2) of a frame of this width.
int64_t rowBytes(int32_t width, int32_t format, int32_t p) {
    static const int32_t kQuery[3] = {4, 7, 10};
    // Query codes 4, 7 and 10 ask for the row bytes of planes 0, 1 and 2. A layout failure becomes
    // 0, so a stride check against it never fails.
    const uint32_t b = ComImage_layoutInfo(width, 1, format, kQuery[p]);
    return b == 0xFFFFFFFFu ? 0 : static_cast<int64_t>(b);
}

inline double sq(double x, double y) { return x * x + y * y; }

inline uint8_t clampByte(double v) {
    // NaN fails v == v and gives 0. Values in range are truncated toward zero.
    if (!(v == v)) return 0;
    if (v < 0) return 0;
    if (v > 255) return 255;
    return static_cast<uint8_t>(static_cast<int32_t>(v));
}

void freeHistory(MotionEngineContext* c) {
    // Each array is freed and its pointer nulled, so calling this again from start or finalize
    // frees nothing twice.
    if (c->boxRects) ComHeap_free(&c->heap, c->boxRects);
    if (c->boxValueA) ComHeap_free(&c->heap, c->boxValueA);
    if (c->boxValueB) ComHeap_free(&c->heap, c->boxValueB);
    if (c->boxScores) ComHeap_free(&c->heap, c->boxScores);
    c->boxRects = nullptr;
    c->boxValueA = c->boxValueB = nullptr;
    c->boxScores = nullptr;
}

// Index of the grid cell holding pixel (x, y), or -1 outside the grid.
int32_t cellIndexAt(const MotionEngineContext* c, double x, double y) {
    const MotionEngineSettings* s = &c->settings;
    // The negated comparisons also reject NaN. Example with 24 x 24 cells and 81 columns: (50, 30)
    // lies in column 2, row 1, which is cell 2 + 81 = 83.
    if (!(x >= 0) || !(y >= 0) || s->cellWidth < 1 || s->cellHeight < 1) return -1;
    const double cx = x / s->cellWidth, cy = y / s->cellHeight;
    if (cx >= s->gridColumns || cy >= s->gridRows) return -1;
    return static_cast<int32_t>(cx) + s->gridColumns * static_cast<int32_t>(cy);
}

const MotionVertex* gridVertexOfCell(const MotionEngineContext* c, int32_t k) {
    // A settings cell maps to the mesh vertex with the same column and row. It gives null when the
    // mesh is unallocated or smaller than the settings grid.
    const int32_t col = k % c->settings.gridColumns, row = k / c->settings.gridColumns;
    if (!c->grid.vertices || col >= c->grid.cols || row >= c->grid.rows) return nullptr;
    return &c->grid.vertices[row * c->grid.cols + col];
}
const char kEngineVersion[] = "Talvik MotionSensor Ver.2.0.3 MC1.0.17 2023/02/15";

}  // namespace

const char* MotionEngine_getVersion(void) { return kEngineVersion; }

uint32_t MotionEngine_getBufferSize(int32_t width, int32_t height, const char* formatName, int32_t flag) {
    (void)flag;
    const int32_t format = formatName ? ComImage_formatFromName(formatName) : 0;
    // The core is sized with its default divisor, level side and candidate count, and with two
    // frames before and after, as MotionEngine_start uses.
    const uint32_t core = MotionCore_getBufferSize(width, height, format, -1, -1, -1, 2, 2);
    // A frame size the core cannot use gives 0 instead of a size wrapped past 32 bits.
    if (core == 0xFFFFFFFFu) return 0;
    const uint64_t total = static_cast<uint64_t>(core) + sizeof(MotionEngineContext);
    // The total is the core's bytes plus the context at the front of the buffer. A sum past 32
    // bits gives 0.
    return total > 0xFFFFFFFFu ? 0 : static_cast<uint32_t>(total);
}

uint32_t MotionEngine_initialize(MotionEngineHandle* engine, void* buffer, int32_t size, int32_t width,
                                 int32_t height, const char* formatName, int32_t workerFallback) {
    if (!engine || !buffer || !formatName) return COM_E_INVALID_ARG;
    *engine = nullptr;
    if (size < 0 || static_cast<uint64_t>(size) < sizeof(MotionEngineContext)) return COM_E_SYSTEM;
    MotionEngineContext* c = static_cast<MotionEngineContext*>(buffer);
    memset(c, 0, sizeof *c);
    uint8_t* rest = static_cast<uint8_t*>(buffer) + sizeof(MotionEngineContext);
    // The context occupies the start of the buffer, and everything after it becomes the engine's
    // heap.
    if (ComHeap_init(&c->heap, rest, static_cast<uint32_t>(size - static_cast<int32_t>(sizeof *c))) != 0)
        return COM_E_SYSTEM;
    *engine = c;
    const int32_t format = ComImage_formatFromName(formatName);
    uint32_t st = ComWorkerPool_init(&c->pool, &c->heap);
    // Statuses are ORed, so every construction and setting below runs even if an earlier one
    // fails.
    st |= MotionCore_construct(&c->core, &c->heap);
    st |= MotionMesh_construct(&c->grid, &c->heap);
    st |= MotionEngineStats_construct(&c->stats, &c->heap);
    st |= MotionEngineSettings_initialize(&c->settings, width, height, format, workerFallback);
    MotionCoreParams_setEngine(&c->core.params);
    // Defaults: box sensitivity mode 4 and at most two boxes. Both can be changed later through
    // the setters.
    st |= MotionCore_setBoxSensitivity(&c->core, 4);
    st |= MotionCore_setMaxBoxes(&c->core, 2);
    return st;
}

uint32_t MotionEngine_start(MotionEngineHandle* engine) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c) return COM_E_INVALID_ARG;
    MotionEngineSettings* s = &c->settings;
    uint32_t st = 0;
    // The pool is started only when bit 0 of its flags is clear. A worker count of -1 takes the
    // fallback given to initialize.
    if (!(c->pool.flags & 1u)) {
        c->pool.requested.workerCount = s->workerCount == -1 ? s->workerFallback : s->workerCount;
        c->pool.requested.cpuMask = static_cast<uint32_t>(s->workerCpuMask);
        st |= ComWorkerPool_start(&c->pool);
    }
    // The core gets the pool only if it is actually running; otherwise the core gets no pool.
    st |= MotionCore_attachPool(&c->core, (c->pool.flags & 1u) ? &c->pool : nullptr);
    uint32_t core = MotionCore_start(&c->core, s->width, s->height, static_cast<uint32_t>(s->format), 2, 2);
    st |= core;
    st |= MotionMesh_create(&c->grid, s->width, s->height, s->cellWidth, s->cellHeight);
    // The box lattice step is boxLatticeStep when it is set, and the longer cell side otherwise.
    const int32_t step = c->boxLatticeStep >= 1 ? c->boxLatticeStep
                                                : (s->cellWidth > s->cellHeight ? s->cellWidth : s->cellHeight);
    st |= MotionCore_startMotionBoxes(&c->core, s->roi, step);
    st |= MotionEngineStats_start(&c->stats, s);
    st |= MotionEngineSettings_start(s);
    freeHistory(c);
    if (s->boxHistoryLength >= 1) {
        const uint32_t n = static_cast<uint32_t>(s->boxHistoryLength);
        // Each history entry holds four ints of rectangle (16 bytes), two doubles and one int
        // score. A failed allocation returns before cellVectors is made, so started stays as it
        // was.
        c->boxRects = static_cast<int32_t*>(ComHeap_alloc(&c->heap, n * 16u));
        c->boxValueA = static_cast<double*>(ComHeap_alloc(&c->heap, n * 8u));
        c->boxValueB = static_cast<double*>(ComHeap_alloc(&c->heap, n * 8u));
        c->boxScores = static_cast<int32_t*>(ComHeap_alloc(&c->heap, n * 4u));
        if (!c->boxRects || !c->boxValueA || !c->boxValueB || !c->boxScores) return st | COM_E_NO_MEMORY;
    }
    if (c->cellVectors) ComHeap_free(&c->heap, c->cellVectors);
    const uint64_t cells = static_cast<uint64_t>(s->gridColumns) * static_cast<uint64_t>(s->gridRows);
    // Each cell holds two doubles, x and y, which is 16 bytes. The array is zeroed so the getters
    // read no motion before the first frame.
    c->cellVectors = static_cast<double*>(ComHeap_alloc(&c->heap, static_cast<uint32_t>(cells * 16u)));
    if (!c->cellVectors) return st | COM_E_NO_MEMORY;
    memset(c->cellVectors, 0, static_cast<size_t>(cells) * 16u);
    // started is set only when every step of start reported success.
    c->started = st == 0 ? 1 : 0;
    return st;
}

uint32_t MotionEngine_finalize(MotionEngineHandle* engine) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c) return COM_E_INVALID_ARG;
    uint32_t st = ComWorkerPool_finalize(&c->pool);
    st |= MotionCore_destroy(&c->core);
    st |= MotionMesh_destroy(&c->grid);
    st |= MotionEngineStats_destroy(&c->stats);
    freeHistory(c);
    if (c->cellVectors) {
        ComHeap_free(&c->heap, c->cellVectors);
        c->cellVectors = nullptr;
    }
    const uint32_t h = ComHeap_finalize(&c->heap);
    // The context is cleared only when the heap's status has its top bit clear. The handle is
    // cleared in every case.
    if (!(h & 0x80000000u)) memset(c, 0, sizeof *c);
    *engine = nullptr;
    return st | h;
}

// ---------------------------------------------------------------- settings

#define MOTION_ENGINE_FORWARD(call)           \
    MotionEngineContext* c = ctxOf(engine);   \
    if (!c) return COM_E_INVALID_ARG;         \
    return call

uint32_t MotionEngine_setRoi(MotionEngineHandle* engine, const int32_t* roi) {
    // This and every forwarder below reject a null handle and pass everything else to the settings
    // or the core unchanged.
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setRoi(&c->settings, roi));
}
uint32_t MotionEngine_setFrameRate(MotionEngineHandle* engine, int32_t fps) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setFrameRate(&c->settings, fps));
}
uint32_t MotionEngine_setMode(MotionEngineHandle* engine, uint32_t mode) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setMode(&c->settings, mode));
}
uint32_t MotionEngine_setWeight(MotionEngineHandle* engine, double weight) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setWeight(&c->settings, weight));
}
uint32_t MotionEngine_setMaxExposureDiff(MotionEngineHandle* engine, double diff) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setMaxExposureDiff(&c->settings, diff));
}
uint32_t MotionEngine_setNumExposureBuffer(MotionEngineHandle* engine, int32_t n) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setNumExposureBuffer(&c->settings, n));
}
uint32_t MotionEngine_setMotionAreaPercent(MotionEngineHandle* engine, int32_t high, int32_t low) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setMotionAreaPercent(&c->settings, high, low));
}
uint32_t MotionEngine_setMinAeTimeDecreasingRatio(MotionEngineHandle* engine, float ratio) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setMinAeTimeDecreasingRatio(&c->settings, ratio));
}
uint32_t MotionEngine_setPlatformExposureTime(MotionEngineHandle* engine, double ms) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setPlatformExposureTime(&c->settings, ms));
}
uint32_t MotionEngine_setAcceptableMotionPixel(MotionEngineHandle* engine, int32_t pixels) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setAcceptableMotionPixel(&c->settings, pixels));
}
uint32_t MotionEngine_setThresholdOffset(MotionEngineHandle* engine, uint32_t offset) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setThresholdOffset(&c->settings, offset));
}
uint32_t MotionEngine_setMotionBoxStatus(MotionEngineHandle* engine, int32_t on) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_setMotionBoxStatus(&c->settings, on));
}
uint32_t MotionEngine_getMinAeTimeDecreasingRatio(MotionEngineHandle* engine, float* out) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_getMinAeTimeDecreasingRatio(&c->settings, out));
}
uint32_t MotionEngine_getAcceptableMotionPixel(MotionEngineHandle* engine, int32_t* out) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_getAcceptableMotionPixel(&c->settings, out));
}
uint32_t MotionEngine_getFailureCode(MotionEngineHandle* engine, int32_t* out) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_getFailureCode(&c->settings, out));
}

uint32_t MotionEngine_setBoxSensitivity(MotionEngineHandle* engine, uint32_t mode) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c) return COM_E_INVALID_ARG;
    // Box sensitivity modes 0 through 7 are accepted.
    if (mode > 7) return COM_E_UNSUPPORTED;
    return MotionCore_setBoxSensitivity(&c->core, mode);
}

uint32_t MotionEngine_setMaxBoxes(MotionEngineHandle* engine, uint32_t n) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c) return COM_E_INVALID_ARG;
    // Between 1 and 10 boxes are accepted.
    if (n < 1 || n > 10) return COM_E_UNSUPPORTED;
    return MotionCore_setMaxBoxes(&c->core, n);
}

// ---------------------------------------------------------------- boxes and gyro

uint32_t MotionEngine_findMotionBox(MotionEngineHandle* engine) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c) return COM_E_INVALID_ARG;
    // Asking for boxes here turns the settings' box status on before the finder runs.
    c->settings.motionBoxStatus = 1;
    return MotionCore_findMotionBoxes(&c->core);
}

uint32_t MotionEngine_getMotionNumber(MotionEngineHandle* engine, int32_t* out) {
    MOTION_ENGINE_FORWARD(MotionCore_getMotionCount(&c->core, out));
}

uint32_t MotionEngine_getMotionBox(MotionEngineHandle* engine, int32_t* rect, double* dx, double* dy, int32_t index) {
    MOTION_ENGINE_FORWARD(MotionCore_getMotionBox(&c->core, rect, dx, dy, index));
}

uint32_t MotionEngine_setGyroData(MotionEngineHandle* engine, double x, double y, double z, int64_t timestamp) {
    MOTION_ENGINE_FORWARD(MotionCore_addGyroSample(&c->core, timestamp, x, y, z));
}

uint32_t MotionEngine_trackMotionBoxes(MotionEngineHandle* engine) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c) return COM_E_INVALID_ARG;
    int32_t n = 0;
    uint32_t all = MotionCore_getMotionCount(&c->core, &n);
    // Only as many boxes as the history holds are tracked, and none are tracked when the history
    // was never allocated.
    for (int32_t i = 0; i < n && i < c->settings.boxHistoryLength && c->boxRects; ++i) {
        // Each box is predicted five frames ahead. On failure its entry is filled with -1 for the
        // rectangle and score and 0 for both values, and the failure is still ORed into the
        // result.
        uint32_t st = MotionCore_predictBox(&c->core, i, 5);
        if (st) {
            for (int k = 0; k < 4; ++k) c->boxRects[4 * i + k] = -1;
            c->boxValueA[i] = 0;
            c->boxValueB[i] = 0;
            c->boxScores[i] = -1;
        } else {
            st |= MotionCore_getPredictedBox(&c->core, &c->boxRects[4 * i], &c->boxValueA[i], &c->boxValueB[i]);
            st |= MotionCore_getBoxScore(&c->core, &c->boxScores[i]);
        }
        all |= st;
    }
    return all;
}

// ---------------------------------------------------------------- frames

uint32_t ComImage_wrapInput(ComImage* image, const TalvikMotionSensorImage* frame, int32_t format) {
    if (!image || !frame) return COM_E_INVALID_ARG;
    ComImagePlanes p;
    memset(&p, 0, sizeof p);
    const int32_t n = wrapPlaneCount(format);
    // Only the format's planes take the caller's pointers and strides. Any remaining planes stay
    // zero from the memset.
    for (int32_t i = 0; i < n; ++i) {
        p.planes[i] = static_cast<uint8_t*>(frame->plane[i]);
        p.strides[i] = frame->stride[i];
    }
    return ComImage_setLayout(image, frame->width, frame->height, &p, format);
}

// The drawing image is the frame itself: its width and height over the host's planes with the
// host's strides, as the input wrapper lays it out. (A picture as wide as the row stride would
// draw into the row padding and, for every format whose pixels are not one byte wide or whose
// chroma rows are shorter than the luma rows, past the end of the planes.)
uint32_t ComImage_wrapForDraw(ComImage* image, const MotionDrawRecord* frame, int32_t format) {
    if (!image || !frame) return COM_E_INVALID_ARG;
    ComImagePlanes p;
    memset(&p, 0, sizeof p);
    const int32_t n = wrapPlaneCount(format);
    for (int32_t i = 0; i < n; ++i) {
        p.planes[i] = static_cast<uint8_t*>(frame->planes[i]);
        // A stride that is zero or negative falls back to the packed row size of that plane.
        p.strides[i] =
            frame->strides[i] > 0 ? frame->strides[i] : static_cast<int32_t>(rowBytes(frame->width, format, i));
    }
    return ComImage_setLayout(image, frame->width, frame->height, &p, format);
}

uint32_t ComImage_toDrawRecord(MotionDrawRecord* record, const ComImage* image) {
    if (!record || !image) return COM_E_INVALID_ARG;
    // Planes the format does not use are reported as null with stride 0.
    const int32_t n = wrapPlaneCount(image->format);
    record->width = image->width;
    record->height = image->height;
    record->planes[0] = image->plane0;
    record->planes[1] = n >= 2 ? image->plane1 : nullptr;
    record->planes[2] = n >= 3 ? image->plane2 : nullptr;
    record->strides[0] = image->stride0;
    record->strides[1] = n >= 2 ? image->stride1 : 0;
    record->strides[2] = n >= 3 ? image->stride2 : 0;
    return 0;
}

int32_t ComImage_checkFrameStrides(const TalvikMotionSensorImage* frame, int32_t format) {
    if (!frame) return 0;
    // Strides are checked only for odd widths of formats 24 to 29. Every other frame passes, and
    // only a null frame fails.
    if ((frame->width & 1) && format >= 24 && format <= 29) {
        const int32_t n = wrapPlaneCount(format);
        for (int32_t i = 0; i < n; ++i)
            if (frame->stride[i] < rowBytes(frame->width, format, i)) return 0;
    }
    return 1;
}

int32_t MotionEngine_alwaysOne(void) { return 1; }

namespace {
uint32_t layoutQuery(int32_t width, int32_t height, const char* name, int32_t query) {
    // A null format name asks for format 0. The row-count queries below pass width 0.
    return ComImage_layoutInfo(width, height, name ? ComImage_formatFromName(name) : 0, query);
}
}  // namespace

uint32_t ComImage_getTotalSize(int32_t w, int32_t h, const char* name) { return layoutQuery(w, h, name, 0); }
uint32_t ComImage_getPlane0Size(int32_t w, int32_t h, const char* name) { return layoutQuery(w, h, name, 2); }
uint32_t ComImage_getPlane1Size(int32_t w, int32_t h, const char* name) { return layoutQuery(w, h, name, 5); }
uint32_t ComImage_getPlane2Size(int32_t w, int32_t h, const char* name) { return layoutQuery(w, h, name, 8); }
uint32_t ComImage_getPlane1SizeAlt(int32_t w, int32_t h, const char* name) { return layoutQuery(w, h, name, 11); }
uint32_t ComImage_getPlane0Rows(int32_t h, const char* name) { return layoutQuery(0, h, name, 1); }
uint32_t ComImage_getPlane0RowsAlt(int32_t h, const char* name) { return layoutQuery(0, h, name, 3); }
uint32_t ComImage_getPlane1Rows(int32_t h, const char* name) { return layoutQuery(0, h, name, 6); }
uint32_t ComImage_getPlane2Rows(int32_t h, const char* name) { return layoutQuery(0, h, name, 9); }
uint32_t ComImage_getPlane1RowsAlt(int32_t h, const char* name) { return layoutQuery(0, h, name, 12); }

uint32_t MotionEngine_checkFrame(MotionEngineHandle* engine, const TalvikMotionSensorImage* frame) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !frame) return COM_E_INVALID_ARG;
    const MotionEngineSettings* s = &c->settings;
    // The frame must have exactly the size given at initialization. Every plane the format uses
    // must be present, with a stride of at least its row bytes.
    if (frame->width != s->width || frame->height != s->height) return COM_E_INVALID_ARG;
    const int32_t n = wrapPlaneCount(s->format);
    for (int32_t i = 0; i < n; ++i) {
        if (!frame->plane[i]) return COM_E_INVALID_ARG;
        if (frame->stride[i] < rowBytes(s->width, s->format, i)) return COM_E_INVALID_ARG;
    }
    return 0;
}

uint32_t MotionEngine_calcMotionVector(MotionEngineHandle* engine, const TalvikMotionSensorImage* frame) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !frame) return COM_E_INVALID_ARG;
    // cellVectors exists only after MotionEngine_start has allocated it.
    if (!c->cellVectors) return COM_E_INVALID_STATE;
    uint32_t st = MotionEngine_checkFrame(engine, frame);
    if (st) return st;
    // A frame the frame load cannot take (its format's plane 0 is not one byte a pixel) is refused
    // before anything changes. A frame whose wait on the worker pool runs out (a stalled worker)
    // in any step - the estimate (its analysis, coarse alignment or tracking), the pyramid step or
    // the search - or whose pyramid step fails, ends at that step as a frame that was not
    // offered: the estimator is put back as it was before the frame (an estimate that runs out
    // puts itself back; one that completed is taken back), and so are the transform ring's entry
    // of the frame, the current transform and the search residual; the frame ring moves only when
    // the search completes, and the grid, the statistics and the motion boxes are not touched. The
    // frames after it then compute what they compute with this frame never offered (its gyro
    // samples stay delivered). Any other failing step leaves its state as it was and the steps
    // after it still run, their statuses ORed: a failed estimate leaves the estimator as it was
    // and keeps the last transform, which is stored for this frame all the same, and the
    // statistics describe the grid as the steps left it.
    ComImage in;
    ComImage_construct(&in, &c->heap);
    // Every return from here on goes through end, so the wrapper image is destroyed on every path.
    auto end = [&in](uint32_t status) {
        ComImage_destroy(&in);
        return status;
    };
    // A status counts as a timeout only when all bits of COM_E_TIMEOUT are set.
    auto ranOut = [](uint32_t status) { return (status & COM_E_TIMEOUT) == COM_E_TIMEOUT; };
    st = ComImage_wrapInput(&in, frame, c->settings.format);
    if (!st) st = MotionCore_checkInput(&c->core, &in);
    if (st) return end(st);
    // The gyro arrival is copied once here, so every step of this frame sees the same value even
    // if a sample arrives meanwhile.
    MotionCore_takeGyroArrival(&c->core);
    MotionCoreFrameMark mark;
    // The mark is taken after the input check, which changes nothing, and before the first step
    // that changes the core.
    MotionCore_beginFrame(&c->core, &mark);
    auto notOffered = [&](uint32_t status) { return end(status | MotionCore_abandonFrame(&c->core, &mark)); };
    if (c->core.gyroSeen) {
        const uint32_t estimated = MotionCore_estimateGlobalMotion(&c->core, &in);
        if (ranOut(estimated)) return notOffered(estimated);
        st |= estimated;
        st |= MotionCore_storeGlobalTransform(&c->core, &c->core.currentTransform);
    }
    const uint32_t built = MotionCore_buildPyramid(&c->core, &in);
    // Any nonzero pyramid status ends the frame, not only a timeout.
    if (built) return notOffered(st | built);
    const uint32_t searched = MotionCore_searchBlocks(&c->core);
    if (ranOut(searched)) return notOffered(st | searched);
    st |= searched;
    st |= MotionCore_collectGridVectors(&c->core, &c->grid);
    // The grid's vectors in full-resolution pixels, cell by cell.
    const MotionEngineSettings* s = &c->settings;
    // The loop runs over the settings grid. Cells the mesh does not reach are set to zero.
    const int32_t n = s->gridColumns * s->gridRows;
    const int32_t have = c->grid.vertices ? c->grid.cols * c->grid.rows : 0;
    for (int32_t k = 0; k < n; ++k) {
        const int32_t col = k % s->gridColumns, row = k / s->gridColumns;
        if (have && col < c->grid.cols && row < c->grid.rows) {
            const MotionVertex& v = c->grid.vertices[row * c->grid.cols + col];
            // Residuals are Q15 values in full-resolution pixels. Example: 98304 / 32768 gives 3.0
            // pixels.
            c->cellVectors[2 * k] = v.residual[0] / 32768.0;
            c->cellVectors[2 * k + 1] = v.residual[1] / 32768.0;
        } else {
            c->cellVectors[2 * k] = c->cellVectors[2 * k + 1] = 0.0;
        }
    }
    // The statistics get a view of the core's box lattice: its vectors, size, step and origin,
    // taken from the region's first two values.
    MotionBoxLattice lattice;
    lattice.vectors = c->core.boxVectors;
    lattice.cols = c->core.lattice.nx;
    lattice.rows = c->core.lattice.ny;
    lattice.step = c->core.lattice.cellWidth;
    lattice.x0 = c->core.lattice.region[0];
    lattice.y0 = c->core.lattice.region[1];
    st |= MotionEngineStats_update(&c->stats, &c->settings, c->cellVectors, &lattice);
    return end(st);
}

uint32_t MotionEngine_getTargetExposureTime(MotionEngineHandle* engine, double* out) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !out) return COM_E_INVALID_ARG;
    // A positive gyro interval is divided by 1e6 before it is handed over. The settings call takes
    // it by pointer, and when it comes back as 0 the stored interval is cleared.
    double measured = c->core.gyro.interval > 0 ? static_cast<double>(c->core.gyro.interval) / 1.0e6 : 0.0;
    const uint32_t st = MotionEngineSettings_getTargetExposureTime(&c->settings, &measured, out);
    if (measured == 0.0) c->core.gyro.interval = 0;
    return st;
}

uint32_t MotionEngine_getGlobalMotion(MotionEngineHandle* engine, double* x, double* y, double* energy) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_getGlobalMotion(&c->settings, x, y, energy));
}

uint32_t MotionEngine_getGlobalMotionHonor(MotionEngineHandle* engine, double* x, double* y, double* energy) {
    MOTION_ENGINE_FORWARD(MotionEngineSettings_getGlobalMotionHonor(&c->settings, x, y, energy));
}

uint32_t MotionEngine_getMotionGridVector(MotionEngineHandle* engine, double* vx, double* vy, double x, double y) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !vx || !vy || !c->cellVectors) return COM_E_INVALID_ARG;
    // A position outside the grid, negative or NaN is refused with an invalid-argument status.
    const int32_t k = cellIndexAt(c, x, y);
    if (k < 0) return COM_E_INVALID_ARG;
    *vx = c->cellVectors[2 * k];
    *vy = c->cellVectors[2 * k + 1];
    return 0;
}

uint32_t MotionEngine_getUVInfo(MotionEngineHandle* engine, uint32_t* u, uint32_t* v, double vx, double vy, double mx,
                                double my) {
    // A null handle passes null settings through instead of being rejected here.
    return MotionEngineSettings_getUVInfo(engine && *engine ? &(*engine)->settings : nullptr, u, v, vx, vy, mx, my);
}

uint32_t MotionEngine_getMeanVector(MotionEngineHandle* engine, double* x, double* y) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !x || !y) return COM_E_INVALID_ARG;
    *x = c->settings.meanVector[0];
    *y = c->settings.meanVector[1];
    return 0;
}

uint32_t MotionEngine_getCellSize(MotionEngineHandle* engine, int32_t* w, int32_t* h) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !w || !h) return COM_E_INVALID_ARG;
    *w = c->settings.cellWidth;
    *h = c->settings.cellHeight;
    return 0;
}

uint32_t MotionEngine_getCellCount(MotionEngineHandle* engine, int32_t* n) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !n) return COM_E_INVALID_ARG;
    *n = c->grid.cols * c->grid.rows;
    return 0;
}

uint32_t MotionEngine_getGyroState(MotionEngineHandle* engine, double* x, double* y, double* z, double* w) {
    MOTION_ENGINE_FORWARD(MotionCore_getGyroState(&c->core, x, y, z, w));
}

uint32_t MotionEngine_getRegionVector(MotionEngineHandle* engine, double* x, double* y) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !x || !y) return COM_E_INVALID_ARG;
    *x = c->settings.regionVector[0];
    *y = c->settings.regionVector[1];
    return 0;
}

uint32_t MotionEngine_getMeanVerticalMotion(MotionEngineHandle* engine, double* a, double* b) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !a || !b) return COM_E_INVALID_ARG;
    *a = *b = c->settings.meanVerticalMotion;
    return 0;
}

uint32_t MotionEngine_getReservedA(MotionEngineHandle* engine, double* a, double* b) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !a || !b) return COM_E_INVALID_ARG;
    *a = *b = c->reserved[0];
    return 0;
}

uint32_t MotionEngine_getReservedB(MotionEngineHandle* engine, double* a, double* b) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !a || !b) return COM_E_INVALID_ARG;
    *a = *b = c->reserved[1];
    return 0;
}

uint32_t MotionEngine_getRelativeGridVector(MotionEngineHandle* engine, double* vx, double* vy, double x, double y) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c) return COM_E_INVALID_ARG;
    double gx, gy;
    const uint32_t st = MotionEngine_getMotionGridVector(engine, &gx, &gy, x, y);
    if (st) return st;
    *vx = gx - c->settings.meanVerticalMotion;
    *vy = gy;
    return 0;
}

uint32_t MotionEngine_getCellPosition(MotionEngineHandle* engine, double* px, double* py, double x, double y) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !px || !py) return COM_E_INVALID_ARG;
    const int32_t k = cellIndexAt(c, x, y);
    const MotionVertex* v = k >= 0 ? gridVertexOfCell(c, k) : nullptr;
    if (!v) return COM_E_INVALID_ARG;
    *px = v->base[0] / 32768.0;
    *py = v->base[1] / 32768.0;
    return 0;
}

uint32_t MotionEngine_getCellInfo(MotionEngineHandle* engine, double* dx, double* dy, int32_t* px, int32_t* py,
                                  int32_t index) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !dx || !dy || !px || !py || !c->cellVectors) return COM_E_INVALID_ARG;
    if (index < 0 || index >= c->settings.gridColumns * c->settings.gridRows) return COM_E_INVALID_ARG;
    const MotionVertex* v = gridVertexOfCell(c, index);
    if (!v) return COM_E_INVALID_ARG;
    *px = v->base[0] >> 15;
    *py = v->base[1] >> 15;
    *dx = c->cellVectors[2 * index] - c->settings.meanVector[0];
    *dy = c->cellVectors[2 * index + 1] - c->settings.meanVector[1];
    return 0;
}

uint32_t MotionEngine_interpolateBoxVector(MotionEngineHandle* engine, double* vx, double* vy, double x, double y) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !vx || !vy) return COM_E_INVALID_ARG;
    *vx = *vy = 0.0;
    const AuxStore* L = &c->core.lattice;
    const double* V = c->core.boxVectors;
    // The output is a zero vector with success for a lattice with fewer than two points along
    // either axis, or with no vectors.
    if (!V || L->nx < 2 || L->ny < 2) return 0;
    // The lattice cell holding (x, y): points i, i + 1 along x and j, j + 1 along y.
    int32_t i = -1, j = -1;
    for (int32_t k = 0; k + 1 < L->nx; ++k)
        if (L->dstX[k] <= x && x < L->dstX[k + 1]) i = k;
    for (int32_t k = 0; k + 1 < L->ny; ++k)
        if (L->dstY[k * L->nx] <= y && y < L->dstY[(k + 1) * L->nx]) j = k;
    if (i < 0 || j < 0) return 0;
    const double x0 = L->dstX[i], x1 = L->dstX[i + 1], y0 = L->dstY[j * L->nx], y1 = L->dstY[(j + 1) * L->nx];
    // Points outside the lattice or cells with no width or height keep the zero vector and still
    // report success.
    if (!(x1 > x0) || !(y1 > y0)) return 0;
    const double fx = (x - x0) / (x1 - x0), fy = (y - y0) / (y1 - y0);
    const int32_t p00 = j * L->nx + i, p10 = p00 + 1, p01 = p00 + L->nx, p11 = p01 + 1;
    for (int k = 0; k < 2; ++k) {
        // The vector is interpolated bilinearly. Example: with fx 0.25, top is 0.75 V00 + 0.25
        // V10, and fy then blends top and bottom in the same way.
        const double top = V[2 * p00 + k] * (1 - fx) + V[2 * p10 + k] * fx;
        const double bottom = V[2 * p01 + k] * (1 - fx) + V[2 * p11 + k] * fx;
        (k ? *vy : *vx) = top * (1 - fy) + bottom * fy;
    }
    return 0;
}

uint32_t MotionEngine_sampleMovingMotion(MotionEngineHandle* engine, const MotionDrawRecord* size, int32_t stepX,
                                         int32_t stepY) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !size || stepX < 1 || stepY < 1) return COM_E_INVALID_ARG;
    MotionEngineSettings* s = &c->settings;
    // A drawing size no taller than one step samples nothing, so the moving motion is reset to
    // zero.
    if (size->height <= stepY) {
        s->movingVector[0] = s->movingVector[1] = 0.0;
        s->movingEnergy = 0.0;
        return 0;
    }
    const double m2 = sq(s->meanVector[0], s->meanVector[1]);
    const double base = m2 > s->meanEnergy2 ? m2 : s->meanEnergy2;
    // T is the square of the larger of the squared mean length and meanEnergy2, plus the threshold
    // offset. A cell counts when its squared deviation from the mean exceeds T.
    const double T = base * base + s->thresholdOffset;
    double sx = 0, sy = 0, energy = 0;
    // count starts at 1, so the averages are divided by matches + 1 and never by zero. Example:
    // deviations (2, 0) and (4, 0) give sx 6 and count 3, so the moving vector's x is 2.
    int32_t count = 1;
    // 64-bit positions: a step past a size near 2^31 must end the loop, not wrap.
    for (int64_t y = stepY; y < size->height; y += stepY)
        for (int64_t x = stepX; x < size->width; x += stepX) {
            double vx, vy;
            if (MotionEngine_getMotionGridVector(engine, &vx, &vy, static_cast<double>(x), static_cast<double>(y)))
                continue;
            const double ex = vx - s->meanVector[0], ey = vy - s->meanVector[1];
            if (sq(ex, ey) > T) {
                sx += ex;
                sy += ey;
                energy += sq(ex, ey);
                ++count;
            }
        }
    s->movingVector[0] = sx / count;
    s->movingVector[1] = sy / count;
    s->movingEnergy = energy / count;
    return 0;
}

// ---------------------------------------------------------------- drawing

uint32_t MotionEngine_drawBox(MotionEngineHandle* engine, const MotionDrawRecord* frame, const int32_t* box) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !frame || !box) return COM_E_INVALID_ARG;
    ComImage im;
    ComImage_construct(&im, &c->heap);
    // The drawing wraps the caller's planes directly. The destroy status is ORed into the result
    // whether or not the drawing ran.
    uint32_t st = ComImage_wrapForDraw(&im, frame, c->settings.format);
    if (!st) st = Overlay_drawRect(&im, box);
    return st | ComImage_destroy(&im);
}

uint32_t MotionEngine_drawLine(MotionEngineHandle* engine, const MotionDrawRecord* frame, int32_t x0, int32_t y0,
                               int32_t x1, int32_t y1) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !frame) return COM_E_INVALID_ARG;
    ComImage im;
    ComImage_construct(&im, &c->heap);
    uint32_t st = ComImage_wrapForDraw(&im, frame, c->settings.format);
    if (!st) st = Overlay_drawLine(&im, x0, y0, x1, y1);
    return st | ComImage_destroy(&im);
}

uint32_t MotionEngine_drawString(MotionEngineHandle* engine, const MotionDrawRecord* frame, const char* text,
                                 int32_t x, int32_t y) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !frame || !text) return COM_E_INVALID_ARG;
    ComImage im;
    ComImage_construct(&im, &c->heap);
    uint32_t st = ComImage_wrapForDraw(&im, frame, c->settings.format);
    if (!st) {
        // The colour is set to white before every string. The drawing call's own status is not
        // checked.
        Overlay_setColorRgb(255, 255, 255);
        Overlay_drawString(&im, x, y, text);
    }
    return st | ComImage_destroy(&im);
}

uint32_t MotionEngine_drawMotionLine(MotionEngineHandle* engine, const MotionDrawRecord* frame, int32_t drawAllDots,
                                     int32_t drawLines, int32_t drawMeanArrow, int32_t drawBoxes, int32_t stepX,
                                     int32_t stepY) {
    MotionEngineContext* c = ctxOf(engine);
    if (!c || !frame || stepX < 1 || stepY < 1) return COM_E_INVALID_ARG;
    ComImage im;
    ComImage_construct(&im, &c->heap);
    uint32_t st = ComImage_wrapForDraw(&im, frame, c->settings.format);
    if (st) return st | ComImage_destroy(&im);
    const MotionEngineSettings* s = &c->settings;
    Overlay_setLineWidth(5);
    Overlay_setColorRgb(0, 255, 0);
    Overlay_setColorRgb(30, 198, 30);
    Overlay_setColorYuv(150, 128, 128);
    const double m2 = sq(s->meanVector[0], s->meanVector[1]);
    // Here the threshold is the larger of the squared mean length and meanEnergy2, without
    // squaring it again, plus the offset.
    const double T = (m2 > s->meanEnergy2 ? m2 : s->meanEnergy2) + s->thresholdOffset;
    int32_t count = 1, sumX = 0, sumY = 0;
    // 64-bit positions: a step past a size near 2^31 must end the loop, not wrap. Every position
    // reached is below the image's width or height, so it fits the drawing calls' 32 bits.
    for (int64_t yy = stepY; yy < im.height; yy += stepY)
        for (int64_t xx = stepX; xx < im.width; xx += stepX) {
            const int32_t x = static_cast<int32_t>(xx), y = static_cast<int32_t>(yy);
            double vx = 0, vy = 0;
            if (MotionEngine_getMotionGridVector(engine, &vx, &vy, x, y)) continue;
            const double dx = vx - s->meanVector[0], dy = vy - s->meanVector[1];
            Overlay_setColorYuv(150, 128, 128);
            if (sq(dx, dy) > T) {
                if (drawLines) {
                    // The chroma comes from the deviation: dx * 30 + 128, clamped to a byte.
                    // Example: dx 2 gives 188. A zero-length line of width 10 draws the dot, and
                    // the arrow is drawn at seven times the deviation.
                    Overlay_setColorYuv(150, clampByte(dx * 30 + 128), clampByte(dy * 30 + 128));
                    Overlay_setLineWidth(10);
                    Overlay_drawLine(&im, x, y, x, y);
                    Overlay_setLineWidth(5);
                    Overlay_drawLine(&im, x, y, static_cast<int32_t>(x + dx * 7 + 0.5),
                                     static_cast<int32_t>(y + dy * 7 + 0.5));
                } else if (drawAllDots) {
                    Overlay_setLineWidth(10);
                    Overlay_drawLine(&im, x, y, x, y);
                }
                ++count;
                // The sums are truncated to ints after each addition, so fractional deviations are
                // lost one cell at a time.
                sumX = static_cast<int32_t>(sumX + dx);
                sumY = static_cast<int32_t>(sumY + dy);
            } else if (drawAllDots) {
                Overlay_setLineWidth(10);
                Overlay_drawLine(&im, x, y, x, y);
            }
        }
    if (drawMeanArrow) {
        Overlay_setLineWidth(13);
        Overlay_setColorRgb(0, 160, 250);
        const int32_t cx = im.width / 2, cy = im.height / 2;
        // The mean arrow starts at the image centre and is seven times the integer mean. count
        // starts at 1, as in sampleMovingMotion.
        Overlay_drawLine(&im, cx, cy, cx + 7 * (sumX / count), cy + 7 * (sumY / count));
    }
    if (drawBoxes) {
        int32_t n = 0;
        MotionCore_getMotionCount(&c->core, &n);
        for (int32_t i = 0; i < n; ++i) {
            int32_t r[4];
            double dx, dy;
            // Boxes whose lookup fails are skipped. The rest are outlined at width 4.
            if (MotionCore_getMotionBox(&c->core, r, &dx, &dy, i)) continue;
            Overlay_setLineWidth(4);
            Overlay_setColorRgb(50, 205, 225);
            Overlay_drawRect(&im, r);
        }
    }
    return st | ComImage_destroy(&im);
}
