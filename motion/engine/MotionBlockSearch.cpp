// Multi-frame vector-field search: level records, one search iteration (sampling, warp, match,
// refine) and the container of the per-level records.
#include "motion/engine/MotionBlockSearch.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/engine/MotionCoreGeometry.h"
#include "motion/engine/MotionJobs.h"
#include "motion/models/WarpQuadKernels.h"

namespace {

// Candidate moves of the search, index 0 being no move; the rest come in rings: 1 to 4 are the
// axis steps, 5 to 8 the diagonals, 9 to 12 the two-pixel axis steps, 13 to 20 the (1, 2) and (2,
// 1) moves and 21 to 24 the (2, 2) corners. The candidate counts accepted by
// MotionCoreParams_isSearchable (4, 8, 12, 20, 24) each end on a full ring.
const int8_t kOffsets[MOTION_SEARCH_MAX_CANDIDATES][2] = {
    {0, 0},   {0, -1},  {-1, 0}, {1, 0},  {0, 1},  {-1, -1}, {1, -1}, {-1, 1}, {1, 1},
    {0, -2},  {-2, 0},  {2, 0},  {0, 2},  {-1, -2}, {1, -2}, {-2, -1}, {2, -1}, {-2, 1},
    {2, 1},   {-1, 2},  {1, 2},  {-2, -2}, {2, -2}, {-2, 2}, {2, 2}};

inline int32_t clampI(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline double clampD(double v, double lo, double hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline int32_t absI(int32_t v) { return v < 0 ? -v : v; }

// Fills the pixels (not the row padding) of a one-plane image byte by byte.
void fillRows(ComImage* im, int32_t bytesPerPixel, uint8_t value) {
    // An image with no pixel buffer is left as it is, so a fill on a record that was constructed
    // but never started does nothing.
    if (!im->plane0) return;
    for (int32_t y = 0; y < im->height; ++y)
        memset(im->plane0 + static_cast<size_t>(y) * im->stride0, value,
               static_cast<size_t>(im->width) * bytesPerPixel);
}

// The row offset is formed in size_t, so y * stride cannot overflow 32 bits on large images.
inline uint8_t* rowU8(const ComImage* im, int32_t y) { return im->plane0 + static_cast<size_t>(y) * im->stride0; }
inline int32_t* rowI32(const ComImage* im, int32_t y) {
    return reinterpret_cast<int32_t*>(im->plane0 + static_cast<size_t>(y) * im->stride0);
}

// ComImage_layoutInfo reports an unusable layout as 0xFFFFFFFF; that becomes 0 here, so the size
// sums in BlockSearchLevel_getSize add nothing for it instead of wrapping.
uint32_t imageBytes(int32_t w, int32_t h, int32_t format) {
    uint32_t b = ComImage_layoutInfo(w, h, format, 0);
    return b == 0xFFFFFFFFu ? 0 : b;
}

// Saturating sum: a result above 0xFFFFFFFF is clamped. For example 0xFFFFFFF0 + 0x20 gives
// 0xFFFFFFFF, and once a running total sits there every later add keeps it there.
inline uint32_t add32(uint64_t a, uint64_t b) {
    uint64_t s = a + b;
    return s > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(s);
}

// Argument of the warp jobs: the warp body needs only the level record.
struct WarpTask {
    BlockSearchLevel* level;
};

// Per-index entries (mode 1): each wrapper hands its body to ComTask_runIndices on pool threads,
// and the same body is named for runs without a pool.
const ComTaskEntry kWarpEntry = {MotionCore_warpJobs, COM_TASK_BODY(MotionCore_warpBlock), 1};
const ComTaskEntry kMatchEntry = {MotionCore_matchJobs, COM_TASK_BODY(MotionCore_matchBlock), 1};
const ComTaskEntry kRefineEntry = {MotionCore_refineJobs, COM_TASK_BODY(MotionCore_refineBlock), 1};

// Sum over the window of one shifted sample, in 1/256 grey levels: the pixel at
// (x + sx * whole, y + sy * whole) weighted (16 - f) and its neighbour one further along the shift
// weighted f, per axis; no rounding.
struct Shift {
    int32_t sign;
    int32_t whole;
    int32_t frac;
};

// The magnitude is mult * |d| * stepHalf >> 11, in 1/16 pixel, formed in 64 bits. For example with
// d = -2, mult = 3 and stepHalf = 8192, mag = 24, so whole = 1, frac = 8 and sign = -1. With
// stepHalf = 2048 and d = 1, mult 1 gives frac 1 and mult 3 gives frac 3, both with whole 0.
inline Shift makeShift(int32_t d, int32_t mult, int32_t stepHalf) {
    Shift s;
    int32_t mag = static_cast<int32_t>((static_cast<int64_t>(mult) * absI(d) * stepHalf) >> 11);
    s.sign = d > 0 ? 1 : (d < 0 ? -1 : 0);
    s.whole = mag >> 4;
    s.frac = mag & 15;
    return s;
}

// Samples of one window row (2 * hw + 1 pixels centred at x) under one shift; the branches on
// the fractional axes sit outside the pixel loop.
inline void sampleRow(const ComImage* im, int32_t x, int32_t y, int32_t hw, const Shift& sx, const Shift& sy,
                      int32_t* out) {
    // x0 is the window's left column moved by the whole pixels of the shift, and x1 is one further
    // in the shift's direction. With a zero shift, sign is 0 and x1 equals x0, and frac is 0 as
    // well.
    const int32_t x0 = x - hw + sx.sign * sx.whole, x1 = x0 + sx.sign;
    const int32_t y0 = y + sy.sign * sy.whole, y1 = y0 + sy.sign;
    const uint8_t* a = rowU8(im, y0);
    const uint8_t* b = rowU8(im, y1);
    // The weights of each axis add up to 16, so every branch scales a grey level by 256. A flat
    // input of 100 gives 25600 whatever the fractions are. The one-axis branches multiply by 16 to
    // reach the same scale.
    const int32_t wx0 = 16 - sx.frac, wx1 = sx.frac, wy0 = 16 - sy.frac, wy1 = sy.frac;
    const int32_t n = 2 * hw + 1;
    // A zero fractional weight selects a branch that never reads the neighbour it would weight by
    // 0. With both fractions 0, row b is not read.
    if (wx1 == 0 && wy1 == 0) {
        for (int32_t u = 0; u < n; ++u) out[u] = 256 * a[x0 + u];
    } else if (wy1 == 0) {
        for (int32_t u = 0; u < n; ++u) out[u] = 16 * (wx0 * a[x0 + u] + wx1 * a[x1 + u]);
    } else if (wx1 == 0) {
        for (int32_t u = 0; u < n; ++u) out[u] = 16 * (wy0 * a[x0 + u] + wy1 * b[x0 + u]);
    } else {
        for (int32_t u = 0; u < n; ++u)
            out[u] = wy0 * (wx0 * a[x0 + u] + wx1 * a[x1 + u]) + wy1 * (wx0 * b[x0 + u] + wx1 * b[x1 + u]);
    }
}

// Pixels per span of the row-wise matcher (a run of vertex windows).
enum { kMatchSpan = 256 };

// |a - b| of two 16-bit samples, kept in 16 bits (the larger minus the smaller): vector loops then
// work on eight lanes per register (unsigned 16-bit minimum and maximum exist on SSE2 and NEON).
inline uint16_t absDiffU16(uint16_t a, uint16_t b) {
    return static_cast<uint16_t>((a > b ? a : b) - (a < b ? a : b));
}

// The samples of sampleRow for `len` consecutive pixels from column x; every value is at most
// 255 * 256, so 16 bits hold it.
inline void sampleSpan(const ComImage* im, int32_t x, int32_t y, int32_t len, const Shift& sx, const Shift& sy,
                       uint16_t* __restrict out) {
    // Same samples as sampleRow, except that x is the span's first column rather than a window
    // centre. The four restrict pointers tell the compiler that the rows do not alias the output.
    const int32_t x0 = x + sx.sign * sx.whole, x1 = x0 + sx.sign;
    const int32_t y0 = y + sy.sign * sy.whole, y1 = y0 + sy.sign;
    const uint8_t* __restrict a = rowU8(im, y0) + x0;
    const uint8_t* __restrict a1 = rowU8(im, y0) + x1;
    const uint8_t* __restrict b = rowU8(im, y1) + x0;
    const uint8_t* __restrict b1 = rowU8(im, y1) + x1;
    const uint16_t wx0 = static_cast<uint16_t>(16 - sx.frac), wx1 = static_cast<uint16_t>(sx.frac);
    const uint16_t wy0 = static_cast<uint16_t>(16 - sy.frac), wy1 = static_cast<uint16_t>(sy.frac);
    if (wx1 == 0 && wy1 == 0) {
        // a[u] << 8 is the 256 * a of sampleRow's unshifted case. The largest value, 255 << 8 =
        // 65280, still fits in 16 bits.
        for (int32_t u = 0; u < len; ++u) out[u] = static_cast<uint16_t>(a[u] << 8);
    } else if (wy1 == 0) {
        for (int32_t u = 0; u < len; ++u) out[u] = static_cast<uint16_t>(16 * (wx0 * a[u] + wx1 * a1[u]));
    } else if (wx1 == 0) {
        for (int32_t u = 0; u < len; ++u) out[u] = static_cast<uint16_t>(16 * (wy0 * a[u] + wy1 * b[u]));
    } else {
        for (int32_t u = 0; u < len; ++u)
            out[u] = static_cast<uint16_t>(wy0 * (wx0 * a[u] + wx1 * a1[u]) + wy1 * (wx0 * b[u] + wx1 * b1[u]));
    }
}

// Stretch index of the four neighbours for a candidate; returns 0 when the grid would fold.
struct NeighbourSet {
    int32_t has[4];   // right, left, lower, upper
    int32_t dvx[4];   // clamped neighbour minus point, x
    int32_t dvy[4];   // clamped neighbour minus point, y
};

// For each neighbour, a is the change in the link's length and b the shear across it, after the
// candidate move (dx, dy) is subtracted. The left and upper links negate their along-axis term, so
// a positive a always means the gap grew. Folding is flagged when a link shrinks by more than the
// cell bound. A neighbour that does not exist has zero differences, so it adds the penalty of the
// move alone.
inline int64_t smoothSum(const int32_t* centre, const NeighbourSet& n, int32_t dx, int32_t dy, int32_t boundX,
                         int32_t boundY, bool* folds) {
    int32_t a[4], b[4];
    a[0] = n.dvx[0] - dx;
    b[0] = n.dvy[0] - dy;
    a[1] = -(n.dvx[1] - dx);
    b[1] = n.dvy[1] - dy;
    a[2] = n.dvy[2] - dy;
    b[2] = n.dvx[2] - dx;
    a[3] = -(n.dvy[3] - dy);
    b[3] = n.dvx[3] - dx;
    *folds = a[0] < -boundX || a[1] < -boundX || a[2] < -boundY || a[3] < -boundY;
    int64_t sum = 0;
    for (int k = 0; k < 4; ++k) sum += centre[a[k] * MOTION_PENALTY_SIDE + b[k]];
    return sum;
}

}  // namespace

// Construction preset: 9-pixel windows, 8 candidates, 3 passes and 32 iterations per pass.
// MotionCoreParams_isSearchable accepts it.
void MotionCoreParams_setConstruction(MotionCoreParams* p) {
    if (!p) return;
    p->scaleDivisor = 640;
    p->minLevelSide = 64;
    p->maxIterations = 32;
    p->passCount = 3;
    p->halfStep = 8192;
    p->downscaleMethod = 1;
    p->candidatePenalty = 32;
    p->matchWindow = 9;
    p->candidateCount = 8;
    p->smoothWeight = 8192;
    p->maxDeviation = 2;
    p->reactivateFactor = 131072;
    p->reserved = 0;
    p->usePrepare = 1;
}

// Engine preset: 7-pixel windows, 4 candidates and a single pass. Fields it does not write keep
// their values. With passCount 1, MotionCore_searchLevelPasses never reactivates, so
// reactivateFactor is not read.
void MotionCoreParams_setEngine(MotionCoreParams* p) {
    if (!p) return;
    p->scaleDivisor = 160;
    p->minLevelSide = 40;
    p->maxIterations = 10;
    p->passCount = 1;
    p->halfStep = 2048;
    p->downscaleMethod = 4;
    p->candidatePenalty = 48;
    p->matchWindow = 7;
    p->candidateCount = 4;
    p->smoothWeight = 4032;
    p->maxDeviation = 16;
    p->reserved = 0;
    p->usePrepare = 0;
}

// Accepts 7 or 9 pixel windows, and only candidate counts that end on a complete ring of kOffsets.
int32_t MotionCoreParams_isSearchable(const MotionCoreParams* p) {
    if (!p) return 0;
    if (p->matchWindow != 7 && p->matchWindow != 9) return 0;
    const int32_t c = p->candidateCount;
    return (c == 4 || c == 8 || c == 12 || c == 20 || c == 24) ? 1 : 0;
}

// An index outside the table falls back to candidate 0, the zero move. A null output pointer is
// skipped.
void MotionSearch_candidateOffset(int32_t i, int32_t* dx, int32_t* dy) {
    if (i < 0 || i >= MOTION_SEARCH_MAX_CANDIDATES) i = 0;
    if (dx) *dx = kOffsets[i][0];
    if (dy) *dy = kOffsets[i][1];
}

// ---------------------------------------------------------------- level record

uint32_t BlockSearchLevel_getSize(int32_t levelW, int32_t levelH, int32_t cellW, int32_t cellH,
                                  int32_t candidateCount, int32_t framesBefore, int32_t framesAfter) {
    (void)framesBefore;
    (void)framesAfter;
    // candidateCount must stay below MOTION_SEARCH_MAX_CANDIDATES, because the record keeps
    // candidateCount + 1 cost images (the zero move included). The frame counts do not change the
    // size.
    if (levelW < 0 || levelH < 0 || cellW < 1 || cellH < 1 || candidateCount < 0 ||
        candidateCount >= MOTION_SEARCH_MAX_CANDIDATES)
        return 0xFFFFFFFFu;
    // The vertex grid has a vertex at both ends of each axis. For example 640 / 16 + 1 = 41
    // columns.
    const int32_t cols = levelW / cellW + 1, rows = levelH / cellH + 1;
    // The total is formed in 64 bits: one spin mutex, costCount int32 cost images, four bordered
    // warp images with their four lattices, two uint8 masks, two meshes and 2048 bytes more.
    // Anything past 32 bits is reported as 0xFFFFFFFF.
    uint64_t total = ComMutex_getSize(COM_MUTEX_SPIN);
    total += static_cast<uint64_t>(candidateCount + 1) * imageBytes(cols, rows, COM_FMT_INT32);
    uint32_t lattice = BlockBuffer_getSize(cols, rows);
    // A lattice size the buffer cannot hold is passed on as 0xFFFFFFFF.
    if (lattice == 0xFFFFFFFFu) return lattice;
    total += 4ull * (imageBytes(levelW + 2 * MOTION_SEARCH_BORDER, levelH + 2 * MOTION_SEARCH_BORDER, COM_FMT_UINT8) +
                     static_cast<uint64_t>(lattice));
    total += 2ull * (imageBytes(cols, rows, COM_FMT_UINT8) + MotionMesh_getBufferSize(levelW, levelH, cellW, cellH));
    total += 2048;
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

// Zeroes the record, then constructs every member even after one fails, and returns the first
// nonzero status. The lock is only constructed here; BlockSearchLevel_start creates it.
uint32_t BlockSearchLevel_construct(BlockSearchLevel* level, ComHeap* heap) {
    if (!level || !heap) return COM_E_INVALID_ARG;
    memset(level, 0, sizeof *level);
    level->heap = heap;
    uint32_t first = ComMutex_construct(&level->lock, heap);
    uint32_t st = MotionMesh_construct(&level->iterationGrid, heap);
    if (st && !first) first = st;
    st = MotionMesh_construct(&level->initialGrid, heap);
    if (st && !first) first = st;
    for (int k = 0; k < 4; ++k) {
        st = ComImage_construct(&level->warp[k], heap);
        if (st && !first) first = st;
        st = ComImage_construct(&level->warpView[k], heap);
        if (st && !first) first = st;
        st = BlockBuffer_construct(&level->lattices[k], heap);
        if (st && !first) first = st;
    }
    for (int k = 0; k < MOTION_SEARCH_MAX_CANDIDATES; ++k) {
        st = ComImage_construct(&level->costs[k], heap);
        if (st && !first) first = st;
    }
    st = ComImage_construct(&level->changed, heap);
    if (st && !first) first = st;
    st = ComImage_construct(&level->active, heap);
    if (st && !first) first = st;
    // Points at the table entry for a = 0, b = 0 (offset 32 on each axis), so indices from -32 to
    // 31 can be used around it. BlockSearchLevel_start sets it again after filling the table.
    level->penaltyCentre = level->penalty + 32 * MOTION_PENALTY_SIDE + 32;
    level->poolMinActive = MOTION_SEARCH_POOL_MIN_ACTIVE;
    return first;
}

uint32_t BlockSearchLevel_destroy(BlockSearchLevel* level) {
    if (!level) return COM_E_INVALID_ARG;
    uint32_t first = 0, st;
    // The lock is closed only when BlockSearchLevel_start created it. The flag is cleared so a
    // second destroy does not close it again.
    if (level->lockCreated) {
        st = ComMutex_close(&level->lock);
        if (st && !first) first = st;
        level->lockCreated = 0;
    }
    st = MotionMesh_destroy(&level->iterationGrid);
    if (st && !first) first = st;
    st = MotionMesh_destroy(&level->initialGrid);
    if (st && !first) first = st;
    for (int k = 0; k < 4; ++k) {
        // Each view is destroyed before the warp image it was created on.
        st = ComImage_destroy(&level->warpView[k]);
        if (st && !first) first = st;
        st = ComImage_destroy(&level->warp[k]);
        if (st && !first) first = st;
        st = BlockBuffer_destroy(&level->lattices[k]);
        if (st && !first) first = st;
    }
    for (int k = 0; k < MOTION_SEARCH_MAX_CANDIDATES; ++k) {
        st = ComImage_destroy(&level->costs[k]);
        if (st && !first) first = st;
    }
    st = ComImage_destroy(&level->changed);
    if (st && !first) first = st;
    st = ComImage_destroy(&level->active);
    if (st && !first) first = st;
    // With grid cleared, a later MotionCore_searchLevel on this record fails with
    // COM_E_INVALID_ARG instead of reading freed buffers.
    level->costCount = 0;
    level->grid = nullptr;
    return first;
}

// The pool is passed to MotionJobs_runSized for each phase of MotionCore_searchLevel. It is stored
// as given, null included.
uint32_t BlockSearchLevel_setPool(BlockSearchLevel* level, ComWorkerPool* pool) {
    if (!level) return COM_E_INVALID_ARG;
    level->pool = pool;
    return 0;
}

// Needs a constructed record. Creates the lock, sizes every buffer from the grid, marks all
// vertices changed and active, and fills the smoothness table. A failure part way returns at once
// with the buffers made so far.
uint32_t BlockSearchLevel_start(BlockSearchLevel* level, MotionMesh* grid, int32_t halfStep,
                                MotionCoreParams* params) {
    if (!level || !grid || !params) return COM_E_INVALID_ARG;
    if (params->candidateCount < 0 || params->candidateCount >= MOTION_SEARCH_MAX_CANDIDATES || halfStep < 1)
        return COM_E_INVALID_ARG;
    uint32_t st = ComMutex_create(&level->lock, COM_MUTEX_SPIN);
    if (st) return st;
    level->lockCreated = 1;
    level->grid = grid;
    level->params = params;
    level->halfStep = halfStep;
    // A negative matchWindow makes each window span one cell, for example 8 and 6 for a 16 x 12
    // cell. Otherwise a window of 9 gives half-widths of 4, that is 2 * 4 + 1 pixels.
    if (params->matchWindow < 0) {
        level->halfWindowX = grid->cellWidth / 2;
        level->halfWindowY = grid->cellHeight / 2;
    } else {
        level->halfWindowX = level->halfWindowY = params->matchWindow >> 1;
    }
    const int32_t w = grid->width, h = grid->height, cols = grid->cols, rows = grid->rows;
    // Each of the four frame slots gets a warp image with MOTION_SEARCH_BORDER on every side,
    // filled with grey 128, so that shifted samples outside the warped area read mid grey. The
    // warps are written through warpView, the inner w x h window. The old view is dropped before
    // its parent image is made again.
    for (int k = 0; k < 4; ++k) {
        ComImage_destroy(&level->warpView[k]);
        st = ComImage_create(&level->warp[k], w + 2 * MOTION_SEARCH_BORDER, h + 2 * MOTION_SEARCH_BORDER, nullptr,
                             COM_FMT_UINT8);
        if (st) return st;
        fillRows(&level->warp[k], 1, 128);
        st = ComImage_createView(&level->warpView[k], &level->warp[k], MOTION_SEARCH_BORDER, MOTION_SEARCH_BORDER, w,
                                 h);
        if (st) return st;
        st = BlockBuffer_create(&level->lattices[k], cols, rows);
        if (st) return st;
    }
    // One cost image per candidate plus the zero move, each zeroed.
    level->costCount = params->candidateCount + 1;
    for (int32_t k = 0; k < level->costCount; ++k) {
        st = ComImage_create(&level->costs[k], cols, rows, nullptr, COM_FMT_INT32);
        if (st) return st;
        fillRows(&level->costs[k], 4, 0);
    }
    st = ComImage_create(&level->changed, cols, rows, nullptr, COM_FMT_UINT8);
    if (st) return st;
    st = ComImage_create(&level->active, cols, rows, nullptr, COM_FMT_UINT8);
    if (st) return st;
    // With every vertex changed and active, the first iteration samples, warps and matches the
    // whole grid.
    fillRows(&level->changed, 1, 255);
    fillRows(&level->active, 1, 255);
    // Smoothness penalty: a spring of rest length 8 stretched by a and sheared by b.
    for (int32_t a = -32; a < 32; ++a)
        for (int32_t b = -32; b < 32; ++b) {
            // Penalty for a neighbour at rest length 8 moved by a along the link and b across it.
            // At (0, 0) it is 0. At (0, 6), hypot(8, 6) - 8 = 2, giving 4 * 32768. At (-8, 0) it
            // is 64 * 32768.
            double d = ComMath_hypot(static_cast<double>(a + 8), static_cast<double>(b)) - 8.0;
            level->penalty[(a + 32) * MOTION_PENALTY_SIDE + (b + 32)] = static_cast<int32_t>(d * d * 32768.0);
        }
    level->penaltyCentre = level->penalty + 32 * MOTION_PENALTY_SIDE + 32;
    // Both counters restart, so the first MotionCore_searchLevel uses the full masks without
    // dilating them.
    level->iterations = 0;
    level->iterationsSinceReset = 0;
    return 0;
}

// One or two 8-bit frames per list. List A feeds warp slots 0 and 1, list B slots 2 and 3. The
// grid is copied to initialGrid, and refinement limits each residual's L1 distance from that copy
// to maxDeviation.
uint32_t BlockSearchLevel_setFrames(BlockSearchLevel* level, const ComImage* const* listA,
                                    const ComImage* const* listB, int32_t nA, int32_t nB) {
    if (!level || !listA || !listB || !level->grid) return COM_E_INVALID_ARG;
    if (nA < 1 || nA > 2 || nB < 1 || nB > 2) return COM_E_INVALID_ARG;
    for (int32_t k = 0; k < nA; ++k)
        if (!listA[k] || listA[k]->format != COM_FMT_UINT8) return COM_E_INVALID_ARG;
    for (int32_t k = 0; k < nB; ++k)
        if (!listB[k] || listB[k]->format != COM_FMT_UINT8) return COM_E_INVALID_ARG;
    level->nA = nA;
    level->nB = nB;
    level->listA[0] = listA[0];
    level->listA[1] = nA > 1 ? listA[1] : nullptr;
    level->listB[0] = listB[0];
    level->listB[1] = nB > 1 ? listB[1] : nullptr;
    uint32_t st = MotionMesh_copy(&level->initialGrid, level->grid);
    if (st) return st;
    level->iterations = 0;
    return 0;
}

// All vertices are marked changed and active again. With iterationsSinceReset at 0, the next
// iteration uses these masks without dilating them.
uint32_t BlockSearchLevel_resetMasks(BlockSearchLevel* level) {
    if (!level) return COM_E_INVALID_ARG;
    fillRows(&level->changed, 1, 255);
    fillRows(&level->active, 1, 255);
    level->iterationsSinceReset = 0;
    return 0;
}

// A vertex becomes active when its cost exceeds matchWindow * factor * matchWindow; anyActive
// reports whether any did. The product is taken in unsigned arithmetic. For example 9 * 131072 * 9
// = 10616832. Resetting iterationsSinceReset makes the next iteration keep this mask rather than
// dilate the changed mask over it.
uint32_t BlockSearchLevel_reactivate(BlockSearchLevel* level, int32_t factor, int32_t* anyActive) {
    if (!level || !anyActive || !level->grid || !level->params) return COM_E_INVALID_ARG;
    *anyActive = 0;
    const int32_t r = level->params->matchWindow;
    // Signed 32-bit threshold, computed without undefined overflow.
    const int32_t limit = static_cast<int32_t>(static_cast<uint32_t>(r) * static_cast<uint32_t>(factor) *
                                               static_cast<uint32_t>(r));
    const MotionMesh* g = level->grid;
    // The loops stop at the smaller of the grid and the mask, so a mask of another size is not
    // overrun.
    for (int32_t y = 0; y < g->rows && y < level->active.height; ++y) {
        uint8_t* act = rowU8(&level->active, y);
        for (int32_t x = 0; x < g->cols && x < level->active.width; ++x) {
            if (g->vertices[y * g->cols + x].cost > limit) {
                act[x] = 255;
                *anyActive = 1;
            } else {
                act[x] = 0;
            }
        }
    }
    level->iterationsSinceReset = 0;
    return 0;
}

// The active mask becomes the 3 x 3 dilation of the changed mask, with edge rows and columns
// repeated by clamping. A single changed vertex activates itself and its eight neighbours.
uint32_t BlockSearchLevel_dilateMask(BlockSearchLevel* level) {
    if (!level) return COM_E_INVALID_ARG;
    const int32_t w = level->changed.width, h = level->changed.height;
    for (int32_t y = 0; y < h; ++y) {
        uint8_t* act = rowU8(&level->active, y);
        for (int32_t x = 0; x < w; ++x) {
            uint8_t any = 0;
            // The v loop stops once a changed neighbour is found, and the break ends the u loop.
            for (int32_t v = -1; v <= 1 && !any; ++v) {
                const uint8_t* ch = rowU8(&level->changed, clampI(y + v, 0, h - 1));
                for (int32_t u = -1; u <= 1; ++u)
                    if (ch[clampI(x + u, 0, w - 1)]) {
                        any = 1;
                        break;
                    }
            }
            act[x] = any ? 255 : 0;
        }
    }
    return 0;
}

// ---------------------------------------------------------------- one iteration

uint32_t MotionCore_warpBlock(void* arg, int32_t job, const ComJobContext* ctx) {
    (void)ctx;
    // Job job warps cell rows [y0, y1). The J = rows / 2 jobs share the rows - 1 cell rows, with
    // products in 64 bits. For example rows = 9 gives J = 4, and jobs cover [0,2), [2,4), [4,6)
    // and [6,8).
    BlockSearchLevel* L = static_cast<WarpTask*>(arg)->level;
    const MotionMesh* g = L->grid;
    const int32_t cols = g->cols, rows = g->rows, J = rows / 2;
    // Indices outside the job range do nothing and report success.
    if (J < 1 || job < 0 || job >= J) return 0;
    const int32_t y0 = static_cast<int32_t>(static_cast<int64_t>(rows - 1) * job / J);
    const int32_t y1 = static_cast<int32_t>(static_cast<int64_t>(rows - 1) * (job + 1) / J);
    for (int32_t y = y0; y < y1; ++y) {
        const uint8_t* c0 = rowU8(&L->changed, y);
        const uint8_t* c1 = rowU8(&L->changed, y + 1);
        for (int32_t x = 0; x + 1 < cols; ++x) {
            // A cell is warped again only when one of its corners changed. Other cells keep the
            // pixels of earlier iterations in the warp images.
            if (!c0[x] && !c0[x + 1] && !c1[x] && !c1[x + 1]) continue;
            const int32_t i00 = y * cols + x, i10 = i00 + 1, i01 = i00 + cols, i11 = i01 + 1;
            for (int32_t slot = 0; slot < 4; ++slot) {
                const ComImage* src;
                if (slot < 2) {
                    // Second frames that a list does not have are skipped, so slots 1 and 3 stay
                    // grey unless two frames were set.
                    if (slot >= L->nA) continue;
                    src = L->listA[slot];
                } else {
                    if (slot - 2 >= L->nB) continue;
                    src = L->listB[slot - 2];
                }
                const BlockBuffer* b = &L->lattices[slot];
                // Source corners come from the slot's lattice sampling positions in the order
                // top-left, top-right, bottom-left, bottom-right. The target rectangle runs from
                // the top-left corner's destination pixel to the bottom-right's.
                const double corners[8] = {b->X[i00], b->Y[i00], b->X[i10], b->Y[i10],
                                           b->X[i01], b->Y[i01], b->X[i11], b->Y[i11]};
                const int32_t rect[4] = {b->dstX[i00], b->dstY[i00], b->dstX[i11], b->dstY[i11]};
                WarpQuadArgs wa;
                wa.dst = &L->warpView[slot];
                wa.src = src;
                wa.corners = corners;
                wa.rect = rect;
                wa.clip = 0;
                uint32_t st = WarpQuadUint8_variantA(&wa);
                // The first failing warp ends the job and returns its status.
                if (st) return st;
            }
        }
    }
    return 0;
}

namespace {

// What both forms of the matcher take from a job: the candidate, the band's vertex rows, the
// window, the targets and the shifts of the two lists (list B reads the opposite shift). False
// when the job has nothing to do, with the status to return in *status.
struct MatchJob {
    const BlockSearchLevel* level;
    int32_t cand, r0, r1, hwx, hwy, originX;
    bool four;
    const ComImage *A0, *A1, *B0, *B1;
    Shift ax1, ax3, ay1, ay3, bx1, bx3, by1, by3;
};

// A job index packs candidate and band as job = cand * bands + band. For example bands = 4 and job
// = 9 give candidate 2 and band 1, which with 9 rows covers vertex rows [2, 4). The first frames
// of each list are shifted by mult 1 and the second by mult 3, and list B's shifts have the sign
// flipped. A false return carries status 0, except that a window wider than
// MOTION_SEARCH_MAX_WINDOW reports COM_E_UNSUPPORTED.
bool matchJobOf(const MotionMatchTask* t, int32_t job, MatchJob* m, uint32_t* status) {
    *status = 0;
    const BlockSearchLevel* L = t->level;
    const MotionMesh* g = L->grid;
    if (t->bands < 1 || job < 0) return false;
    const int32_t cand = job / t->bands, band = job % t->bands;
    if (cand >= L->costCount) return false;
    m->level = L;
    m->cand = cand;
    m->r0 = band * g->rows / t->bands;
    m->r1 = (band + 1) * g->rows / t->bands;
    int32_t dx, dy;
    MotionSearch_candidateOffset(cand, &dx, &dy);
    m->ax1 = makeShift(dx, 1, t->stepHalf);
    m->ax3 = makeShift(dx, 3, t->stepHalf);
    m->ay1 = makeShift(dy, 1, t->stepHalf);
    m->ay3 = makeShift(dy, 3, t->stepHalf);
    m->bx1 = m->ax1;
    m->bx3 = m->ax3;
    m->by1 = m->ay1;
    m->by3 = m->ay3;
    m->bx1.sign = -m->bx1.sign;
    m->bx3.sign = -m->bx3.sign;
    m->by1.sign = -m->by1.sign;
    m->by3.sign = -m->by3.sign;
    m->hwx = L->halfWindowX;
    m->hwy = L->halfWindowY;
    if (2 * m->hwx + 1 > MOTION_SEARCH_MAX_WINDOW) {
        *status = COM_E_UNSUPPORTED;
        return false;
    }
    // Vertex 0's x position is rounded from 1/32768 pixel to the nearest pixel. For example 3.5
    // pixels (114688) becomes (114688 + 16384) >> 15 = 4.
    m->originX = (g->vertices[0].base[0] + 16384) >> 15;
    // The four-frame cost is used only when both lists have two frames.
    m->four = L->nA > 1 && L->nB > 1;
    m->A0 = &L->warp[0];
    m->A1 = &L->warp[1];
    m->B0 = &L->warp[2];
    m->B1 = &L->warp[3];
    return true;
}

}  // namespace

// For each active vertex of the band, sums over its window the absolute difference between list A
// and list B, each sampled at opposite shifts. With four frames that difference counts twice, and
// each list's two frames are also compared with each other. Columns come from vertex 0 plus i cell
// widths, and rows from the row's first vertex. Inactive vertices keep the cost stored earlier.
uint32_t MotionCore_matchBlockScalar(void* arg, int32_t job, const ComJobContext* ctx) {
    (void)ctx;
    MatchJob m;
    uint32_t st = 0;
    if (!matchJobOf(static_cast<const MotionMatchTask*>(arg), job, &m, &st)) return st;
    const BlockSearchLevel* L = m.level;
    const MotionMesh* g = L->grid;
    const int32_t cols = g->cols, cand = m.cand, r0 = m.r0, r1 = m.r1, hwx = m.hwx, hwy = m.hwy;
    const int32_t originX = m.originX;
    const bool four = m.four;
    const ComImage *A0 = m.A0, *A1 = m.A1, *B0 = m.B0, *B1 = m.B1;
    const Shift &ax1 = m.ax1, &ax3 = m.ax3, &ay1 = m.ay1, &ay3 = m.ay3;
    const Shift &bx1 = m.bx1, &bx3 = m.bx3, &by1 = m.by1, &by3 = m.by3;
    for (int32_t j = r0; j < r1; ++j) {
        const uint8_t* act = rowU8(&L->active, j);
        int32_t* out = rowI32(&L->costs[cand], j);
        // Row position rounded to whole pixels, plus the border, because samples are read from the
        // bordered warp images.
        const int32_t Y = ((g->vertices[j * cols].base[1] + 16384) >> 15) + MOTION_SEARCH_BORDER;
        for (int32_t i = 0; i < cols; ++i) {
            if (!act[i]) continue;
            const int32_t X = originX + i * g->cellWidth + MOTION_SEARCH_BORDER;
            int64_t sum = 0;
            int32_t a0[MOTION_SEARCH_MAX_WINDOW], b0[MOTION_SEARCH_MAX_WINDOW];
            int32_t a1[MOTION_SEARCH_MAX_WINDOW], b1[MOTION_SEARCH_MAX_WINDOW];
            const int32_t n = 2 * hwx + 1;
            for (int32_t v = -hwy; v <= hwy; ++v) {
                sampleRow(A0, X, Y + v, hwx, ax1, ay1, a0);
                sampleRow(B0, X, Y + v, hwx, bx1, by1, b0);
                if (four) {
                    sampleRow(A1, X, Y + v, hwx, ax3, ay3, a1);
                    sampleRow(B1, X, Y + v, hwx, bx3, by3, b1);
                    int32_t rowSum = 0;
                    for (int32_t u = 0; u < n; ++u)
                        rowSum += 2 * absI(a0[u] - b0[u]) + absI(a0[u] - a1[u]) + absI(b0[u] - b1[u]);
                    sum += rowSum;
                } else {
                    int32_t rowSum = 0;
                    for (int32_t u = 0; u < n; ++u) rowSum += absI(a0[u] - b0[u]);
                    sum += rowSum;
                }
            }
            out[i] = static_cast<int32_t>(sum);
        }
    }
    return 0;
}

// The same costs, computed a vertex row at a time: each run of consecutive active vertices is
// one contiguous pixel span (the windows of neighbouring vertices touch or overlap), whose shifted
// samples and per-pixel costs are formed by loops over the whole span that the compiler
// vectorises; the per-pixel costs are summed down the window rows first, then across each
// vertex's window. Integer sums in another order: the results equal the scalar form's.
uint32_t MotionCore_matchBlock(void* arg, int32_t job, const ComJobContext* ctx) {
    (void)ctx;
    // Reads the same job layout as the scalar form and writes the same cost image entries.
    MatchJob m;
    uint32_t st = 0;
    if (!matchJobOf(static_cast<const MotionMatchTask*>(arg), job, &m, &st)) return st;
    const BlockSearchLevel* L = m.level;
    const MotionMesh* g = L->grid;
    const int32_t cols = g->cols, cw = g->cellWidth, cand = m.cand, hwx = m.hwx, hwy = m.hwy;
    const int32_t n = 2 * hwx + 1, originX = m.originX;
    const bool four = m.four;
    const ComImage *A0 = m.A0, *A1 = m.A1, *B0 = m.B0, *B1 = m.B1;
    uint16_t a0[kMatchSpan], b0[kMatchSpan], a1[kMatchSpan], b1[kMatchSpan];
    int32_t col[kMatchSpan];
    for (int32_t j = m.r0; j < m.r1; ++j) {
        const uint8_t* act = rowU8(&L->active, j);
        int32_t* out = rowI32(&L->costs[cand], j);
        const int32_t Y = ((g->vertices[j * cols].base[1] + 16384) >> 15) + MOTION_SEARCH_BORDER;
        for (int32_t i = 0; i < cols;) {
            if (!act[i]) {
                ++i;
                continue;
            }
            // A run of active vertices whose windows fit one span.
            const int32_t xs = originX + i * cw + MOTION_SEARCH_BORDER - hwx;
            int32_t last = i;
            while (last + 1 < cols && act[last + 1] &&
                   originX + (last + 1) * cw + MOTION_SEARCH_BORDER + hwx - xs + 1 <= kMatchSpan)
                ++last;
            const int32_t len = originX + last * cw + MOTION_SEARCH_BORDER + hwx - xs + 1;
            // col holds, for each span pixel, the cost summed down the window rows.
            for (int32_t p = 0; p < len; ++p) col[p] = 0;
            for (int32_t v = -hwy; v <= hwy; ++v) {
                sampleSpan(A0, xs, Y + v, len, m.ax1, m.ay1, a0);
                sampleSpan(B0, xs, Y + v, len, m.bx1, m.by1, b0);
                if (four) {
                    sampleSpan(A1, xs, Y + v, len, m.ax3, m.ay3, a1);
                    sampleSpan(B1, xs, Y + v, len, m.bx3, m.by3, b1);
                    for (int32_t p = 0; p < len; ++p)
                        col[p] += 2 * absDiffU16(a0[p], b0[p]) + absDiffU16(a0[p], a1[p]) + absDiffU16(b0[p], b1[p]);
                } else {
                    for (int32_t p = 0; p < len; ++p) col[p] += absDiffU16(a0[p], b0[p]);
                }
            }
            // Vertex k's window starts (k - i) cell widths into the span and covers n columns of
            // col.
            for (int32_t k = i; k <= last; ++k) {
                const int32_t* c = col + (k - i) * cw;
                int32_t sum = 0;
                for (int32_t u = 0; u < n; ++u) sum += c[u];
                out[k] = sum;
            }
            // Scanning resumes after the run. An active vertex that did not fit starts the next
            // run.
            i = last + 1;
        }
    }
    return 0;
}

// Job job covers vertex rows [rows * job / J, rows * (job + 1) / J). For each active vertex it
// chooses between staying and the candidate moves times step, by data cost plus the move penalty P
// plus the smoothness term, and writes the result into the live grid. Its changed count and cost
// sum are added to the task totals under the level lock.
uint32_t MotionCore_refineBlock(void* arg, int32_t job, const ComJobContext* ctx) {
    (void)ctx;
    const MotionRefineTask* t = static_cast<const MotionRefineTask*>(arg);
    BlockSearchLevel* L = t->level;
    MotionMesh* g = L->grid;
    const MotionCoreParams* p = L->params;
    const int32_t cols = g->cols, rows = g->rows, J = t->jobs;
    if (J < 1 || job < 0 || job >= J) return 0;
    const int32_t r0 = static_cast<int32_t>(static_cast<int64_t>(rows) * job / J);
    const int32_t r1 = static_cast<int32_t>(static_cast<int64_t>(rows) * (job + 1) / J);
    const int64_t R2 = static_cast<int64_t>(p->matchWindow) * p->matchWindow;
    // Smoothness scale. With a window of 9 and smoothWeight 8192, W = 81 * 8192 * 32768 / 64 =
    // 339738624. A penalty sum of 131072 then adds (W * 131072) >> 30 = 41472.
    const int64_t W = (R2 * p->smoothWeight * 32768) / 64;
    // The cell size in residual units, since a residual unit moves samples by halfStep / 32768
    // pixel. For example a 16-pixel cell at halfStep 8192 gives 64.
    const int32_t boundX = static_cast<int32_t>((static_cast<int64_t>(g->cellWidth) << 15) / L->halfStep);
    const int32_t boundY = static_cast<int32_t>((static_cast<int64_t>(g->cellHeight) << 15) / L->halfStep);
    // P is added to the data cost of every nonzero move.
    const int64_t P = static_cast<int64_t>(p->candidatePenalty) * R2;
    const int32_t D = p->maxDeviation;
    const MotionVertex* snap = L->iterationGrid.vertices;
    const MotionVertex* init = L->initialGrid.vertices;
    int32_t localChanged = 0;
    int64_t localSum = 0;
    for (int32_t y = r0; y < r1; ++y) {
        const uint8_t* act = rowU8(&L->active, y);
        uint8_t* chg = rowU8(&L->changed, y);
        for (int32_t x = 0; x < cols; ++x) {
            MotionVertex& live = g->vertices[y * cols + x];
            const int32_t cost0 = rowI32(&L->costs[0], y)[x];
            // Inactive vertices keep their residual, cost and changed flag. Their cost still
            // enters the sum.
            if (!act[x]) {
                localSum += live.cost;
                continue;
            }
            // A pinned vertex never moves. Its cost is refreshed from the zero move's window cost.
            if (live.pinned) {
                chg[x] = 0;
                live.cost = 32 * cost0;
                localSum += live.cost;
                continue;
            }
            // The vertex's own residual and its neighbours' are read from the snapshot taken
            // before this phase. Moves written to the live grid by other rows or jobs therefore do
            // not change the choices.
            const MotionVertex& me = snap[y * cols + x];
            const int32_t vx = me.residual[0], vy = me.residual[1];
            NeighbourSet n;
            const int32_t idx[4] = {x < cols - 1 ? y * cols + x + 1 : -1, x > 0 ? y * cols + x - 1 : -1,
                                    y < rows - 1 ? (y + 1) * cols + x : -1, y > 0 ? (y - 1) * cols + x : -1};
            for (int k = 0; k < 4; ++k) {
                n.has[k] = idx[k] >= 0;
                n.dvx[k] = n.has[k] ? clampI(snap[idx[k]].residual[0] - vx, -29, 29) : 0;
                n.dvy[k] = n.has[k] ? clampI(snap[idx[k]].residual[1] - vy, -29, 29) : 0;
            }
            bool folds;
            // The baseline is staying put: the zero move's data cost plus its smoothness, with no
            // P. Folding is not checked for it.
            int64_t best = cost0 + ((W * smoothSum(L->penaltyCentre, n, 0, 0, boundX, boundY, &folds)) >> 30);
            int32_t chosen = 0, bestCost = cost0;
            const int32_t ix = init[y * cols + x].residual[0], iy = init[y * cols + x].residual[1];
            for (int32_t i = 1; i < L->costCount; ++i) {
                int32_t dx = kOffsets[i][0] * t->step, dy = kOffsets[i][1] * t->step;
                // Vertices on the left and right edges do not move in x, and those on the top and
                // bottom edges do not move in y.
                if (dx && (x == 0 || x == cols - 1)) continue;
                if (dy && (y == 0 || y == rows - 1)) continue;
                // A move is allowed only if the residual stays within an L1 distance of
                // maxDeviation from initialGrid's.
                if (absI(vx + dx - ix) + absI(vy + dy - iy) > D) continue;
                const int32_t ci = rowI32(&L->costs[i], y)[x];
                const int64_t data = ci + P;
                // Penalty entries are squares, so with a non-negative smoothWeight the smoothness
                // term cannot lower a total. A candidate whose data cost alone does not beat the
                // best is skipped before the table lookups.
                if (!(best > data)) continue;
                const int64_t s = smoothSum(L->penaltyCentre, n, dx, dy, boundX, boundY, &folds);
                if (folds) continue;
                const int64_t total = data + ((W * s) >> 30);
                // Only a strictly lower total wins, so on a tie staying put or the earlier
                // candidate is kept.
                if (total < best) {
                    best = total;
                    chosen = i;
                    bestCost = ci;
                }
            }
            // A moved vertex is marked changed. That drives the next iteration's resampling and
            // mask dilation.
            if (chosen) {
                live.residual[0] += kOffsets[chosen][0] * t->step;
                live.residual[1] += kOffsets[chosen][1] * t->step;
                chg[x] = 255;
                ++localChanged;
            } else {
                chg[x] = 0;
            }
            // The stored cost is 32 times the chosen window cost, without P or smoothness.
            // BlockSearchLevel_reactivate compares against this value.
            live.cost = 32 * bestCost;
            localSum += live.cost;
        }
    }
    // Each job adds its totals once, under the level lock, so that parallel jobs do not race on
    // the shared counters.
    uint32_t st = ComMutex_lock(&L->lock);
    if (st) return st;
    *t->changed += localChanged;
    *t->costSum += localSum;
    return ComMutex_unlock(&L->lock);
}

// Pool-side loops of the three phases. Each one claims indices through ComTask_runIndices and runs
// the same body as its entry.
uint32_t MotionCore_warpJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                             uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, cpuMask, bound, MotionCore_warpBlock);
}

uint32_t MotionCore_matchJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                              uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, cpuMask, bound, MotionCore_matchBlock);
}

uint32_t MotionCore_refineJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                               uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, cpuMask, bound, MotionCore_refineBlock);
}

// One iteration over the grid, in this order: dilate masks, size lattices, set sampling positions
// of changed vertices, keep them inside the level, warp, match every candidate, snapshot the grid,
// refine. It reports the number of moved vertices and the mean residual. Phases whose active
// vertex count is below poolMinActive are given to MotionJobs_runSized to run on this thread.
uint32_t MotionCore_searchLevel(BlockSearchLevel* level, int32_t step, int32_t* changedCount, uint32_t* residual) {
    if (!level || !changedCount || !residual || !level->grid || !level->params || level->nA < 1 || level->nB < 1)
        return COM_E_INVALID_ARG;
    MotionMesh* g = level->grid;
    const int32_t cols = g->cols, rows = g->rows, W = g->width, H = g->height;
    // The masks must have the grid's size, as BlockSearchLevel_start made them. Otherwise the call
    // fails with COM_E_INVALID_STATE.
    if (level->changed.width != cols || level->changed.height != rows) return COM_E_INVALID_STATE;
    // 1. Work where the neighbourhood changed in the last iteration.
    if (level->iterationsSinceReset >= 1) BlockSearchLevel_dilateMask(level);
    // 2. Lattices of the grid's size.
    for (int k = 0; k < 4; ++k)
        if (level->lattices[k].nx != cols || level->lattices[k].ny != rows) {
            uint32_t st = BlockBuffer_create(&level->lattices[k], cols, rows);
            if (st) return st;
        }
    // 3. Sampling positions of the changed points.
    const int64_t h = static_cast<int64_t>(level->halfStep) * step;
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* chg = rowU8(&level->changed, y);
        for (int32_t x = 0; x < cols; ++x) {
            if (!chg[x]) continue;
            const int32_t i = y * cols + x;
            const MotionVertex& v = g->vertices[i];
            for (int k = 0; k < 4; ++k) {
                BlockBuffer* b = &level->lattices[k];
                // The destination is the vertex base position truncated to whole pixels.
                b->dstX[i] = v.base[0] >> 15;
                b->dstY[i] = v.base[1] >> 15;
                const int32_t kk = k & 1;
                const int64_t sgn = k < 2 ? 1 : -1;
                const int64_t m = (2 * kk + 1) * h * sgn;
                b->X[i] = static_cast<double>(v.sample[k][0] + m * v.residual[0]) / 32768.0;
                b->Y[i] = static_cast<double>(v.sample[k][1] + m * v.residual[1]) / 32768.0;
            }
        }
    }
    // 4, 5. Border columns and rows onto the level border; sources kept inside.
    for (int k = 0; k < 4; ++k) BlockBuffer_snapBorders(&level->lattices[k], W, H);
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* chg = rowU8(&level->changed, y);
        const bool edgeY = y == 0 || y == rows - 1;
        for (int32_t x = 0; x < cols; ++x) {
            if (!chg[x]) continue;
            const bool edgeX = x == 0 || x == cols - 1;
            const int32_t i = y * cols + x;
            for (int k = 0; k < 4; ++k) {
                BlockBuffer* b = &level->lattices[k];
                b->X[i] = edgeX ? clampD(b->X[i], 0, W) : clampD(b->X[i], 8, W - 8);
                b->Y[i] = edgeY ? clampD(b->Y[i], 0, H) : clampD(b->Y[i], 8, H - 8);
            }
        }
    }
    // Each phase uses J = rows / 2 jobs per candidate.
    const int32_t J = rows / 2;
    // Few active vertices (small levels, late iterations) are searched on the calling thread.
    int64_t activeCount = 0;
    for (int32_t y = 0; y < rows; ++y) {
        const uint8_t* act = rowU8(&level->active, y);
        for (int32_t x = 0; x < cols; ++x) activeCount += act[x] != 0;
    }
    const int64_t inlineBelow = level->poolMinActive;
    // 6. Warp.
    WarpTask wt = {level};
    // The match phase reads the warp images written by this phase.
    uint32_t st = MotionJobs_runSized(level->pool, &kWarpEntry, MotionCore_warpBlock, &wt, J, activeCount, inlineBelow);
    if (st) return st;
    // 7. Match.
    MotionMatchTask mt = {level, static_cast<int32_t>(h), J};
    st = MotionJobs_runSized(level->pool, &kMatchEntry, MotionCore_matchBlock, &mt, level->costCount * J, activeCount,
                             inlineBelow);
    if (st) return st;
    // 8. Snapshot of the field: neighbours are read from it.
    st = MotionMesh_copy(&level->iterationGrid, g);
    if (st) return st;
    // 9. Refine.
    int32_t changed = 0;
    int64_t sum = 0;
    MotionRefineTask rt = {level, step, &changed, &sum, J};
    st = MotionJobs_runSized(level->pool, &kRefineEntry, MotionCore_refineBlock, &rt, J, activeCount, inlineBelow);
    *changedCount = changed;
    if (st) return st;
    // 10. Mean residual per window pixel.
    const int64_t r = level->params->matchWindow;
    // The cost sum is divided by the window area times the interior vertex count. For example a 9
    // x 9 window on a 41 x 31 grid gives 81 * 39 * 29 = 91611. A zero divisor gives 0.
    const int64_t div = r * r * (cols - 2) * (rows - 2);
    *residual = div != 0 ? static_cast<uint32_t>(sum / div) : 0;
    level->iterations += 1;
    level->iterationsSinceReset += 1;
    return 0;
}

// Pass 1 always runs, even with passCount 0. Each later pass first reactivates vertices whose cost
// is over the threshold, and stops when none is. Within a pass, iterations at step 1 go on until
// no vertex moves or maxIterations is reached. The first error ends everything and is returned.
uint32_t MotionCore_searchLevelPasses(BlockSearchLevel* level, uint32_t* residual) {
    if (!level || !residual || !level->params) return COM_E_INVALID_ARG;
    MotionCoreParams* p = level->params;
    const int32_t P0 = p->candidatePenalty;
    uint32_t st = 0;
    for (int32_t pass = 1; pass <= p->passCount || pass == 1; ++pass) {
        if (pass > 1) {
            int32_t any = 0;
            st = BlockSearchLevel_reactivate(level, p->reactivateFactor, &any);
            if (st || !any) break;
        }
        for (int32_t i = 1; i <= p->maxIterations; ++i) {
            // The move penalty grows with the square of the iteration number. With P0 = 32 the
            // iterations use 0, 32, 128, 288 and so on.
            p->candidatePenalty = static_cast<int32_t>(static_cast<int64_t>(P0) * (i - 1) * (i - 1));
            int32_t changed = 0;
            st = MotionCore_searchLevel(level, 1, &changed, residual);
            if (st || changed == 0) break;
        }
        if (st) break;
    }
    // params is written in place and all levels of a set share it, so the original penalty is put
    // back on every path out.
    p->candidatePenalty = P0;
    return st;
}

// ---------------------------------------------------------------- level set

uint32_t MotionSearchLevelSet_levelCount(int32_t* out, int32_t w, int32_t h, int32_t minSide) {
    // Passes MotionCore_levelCount's answer through and always returns 0 for a non-null out.
    if (!out) return COM_E_INVALID_ARG;
    *out = MotionCore_levelCount(w, h, minSide);
    return 0;
}

// The size of the level records plus 2048 bytes, plus each level's buffers. Each level's size is
// computed from dimensions that shrink to an even half: 1280 and 1283 both give 640. A level the
// buffers cannot hold returns 0xFFFFFFFF, and the total saturates there.
uint32_t MotionSearchLevelSet_getBufferSize(int32_t w, int32_t h, int32_t levels, int32_t cellW, int32_t cellH,
                                            int32_t candidateCount, int32_t framesBefore, int32_t framesAfter) {
    if (levels < 0) return 0xFFFFFFFFu;
    uint64_t total = static_cast<uint64_t>(levels) * sizeof(BlockSearchLevel) + 2048;
    for (int32_t l = 0; l < levels; ++l) {
        uint32_t b = BlockSearchLevel_getSize(w, h, cellW, cellH, candidateCount, framesBefore, framesAfter);
        if (b == 0xFFFFFFFFu) return b;
        total = add32(total, b);
        w = (w >> 2) * 2;
        h = (h >> 2) * 2;
    }
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

// Starts with no levels. The heap is used by MotionSearchLevelSet_create and
// MotionSearchLevelSet_destroy.
uint32_t MotionSearchLevelSet_construct(MotionSearchLevelSet* set, ComHeap* heap) {
    if (!set || !heap) return COM_E_INVALID_ARG;
    memset(set, 0, sizeof *set);
    set->heap = heap;
    return 0;
}

// Destroys every level, then frees the array. A second call finds levels null and only resets
// count.
uint32_t MotionSearchLevelSet_destroy(MotionSearchLevelSet* set) {
    if (!set) return COM_E_INVALID_ARG;
    uint32_t first = 0;
    if (set->levels) {
        for (int32_t l = 0; l < set->count; ++l) {
            uint32_t st = BlockSearchLevel_destroy(&set->levels[l]);
            if (st && !first) first = st;
        }
        uint32_t st = ComHeap_free(set->heap, set->levels);
        if (st && !first) first = st;
        set->levels = nullptr;
    }
    set->count = 0;
    return first;
}

// The pool is copied into the levels by MotionSearchLevelSet_create. A call after create does not
// reach levels that already exist.
uint32_t MotionSearchLevelSet_setPool(MotionSearchLevelSet* set, ComWorkerPool* pool) {
    if (!set) return COM_E_INVALID_ARG;
    set->pool = pool;
    return 0;
}

// Replaces any earlier levels with one record per mesh of the pyramid. A pyramid with no levels
// leaves the set empty and returns 0. Every record is constructed before any is started, and all
// share params; unit becomes each level's halfStep. On a failure count is already set, so
// MotionSearchLevelSet_destroy releases what was made.
uint32_t MotionSearchLevelSet_create(MotionSearchLevelSet* set, MotionMeshPyramid* meshes, int32_t unit,
                                     MotionCoreParams* params) {
    if (!set || !meshes || !params) return COM_E_INVALID_ARG;
    uint32_t st = MotionSearchLevelSet_destroy(set);
    if (st) return st;
    const int32_t count = meshes->levels;
    if (count < 1) return 0;
    set->levels = static_cast<BlockSearchLevel*>(
        ComHeap_alloc(set->heap, static_cast<uint32_t>(count * sizeof(BlockSearchLevel))));
    if (!set->levels) return COM_E_NO_MEMORY;
    set->count = count;
    for (int32_t l = 0; l < count; ++l) {
        st = BlockSearchLevel_construct(&set->levels[l], set->heap);
        if (st) return st;
    }
    for (int32_t l = 0; l < count; ++l) {
        BlockSearchLevel_setPool(&set->levels[l], set->pool);
        st = BlockSearchLevel_start(&set->levels[l], &meshes->meshes[l], unit, params);
        if (st) return st;
    }
    return 0;
}
