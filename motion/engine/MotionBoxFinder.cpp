// Motion box detection: point strengths, integral image, local-maximum rectangles, selection of
// the smallest non-overlapping ones and their refinement.
#include "motion/engine/MotionBoxFinder.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/engine/MotionJobs.h"

namespace {

// Indexed by the sensitivity mode (0 to 7). A larger divisor gives a smaller motion threshold:
// with a region of interest 2000 pixels wide, mode 4 gives T = 2000 / 2000 = 1.0 pixel and mode 7
// gives 0.5.
const double kSizeDivisors[8] = {500.0, 1000.0, 1400.0, 1700.0, 2000.0, 2500.0, 3000.0, 4000.0};
// The lattice rows are split into this many strength jobs. Each job writes its moving-point count
// into its own entry of StrengthTask::moving, so the jobs share no counter.
const int32_t kStrengthBands = 8;
const int32_t kSearchBands = MOTION_BOX_SEARCH_BANDS;
// Lattice stride of the detection search. The top-edge bounds of each band are rounded down to a
// multiple of it, so all bands walk one common grid.
const int32_t kSearchStep = 4;

inline int32_t clampI(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline double absD(double v) { return v < 0 ? -v : v; }

// The row offset is computed in size_t so that y * stride cannot overflow int32. Callers use it
// only on images created as COM_FMT_INT32.
inline int32_t* rowI32(const ComImage* im, int32_t y) {
    return reinterpret_cast<int32_t*>(im->plane0 + static_cast<size_t>(y) * im->stride0);
}

// Clears width * 4 bytes per row and leaves any stride padding alone. An image with no plane is
// left as it is.
void fillZero(ComImage* im) {
    if (!im->plane0) return;
    for (int32_t y = 0; y < im->height; ++y) memset(rowI32(im, y), 0, static_cast<size_t>(im->width) * 4);
}

// Smallest area on top; equal areas leave the queue in the order the heap's sift rules give for
// their push order (the bands push in index order, so that order is fixed).
int32_t compareCandidates(const void* a, const void* b) {
    const MotionBoxCandidate* x = static_cast<const MotionBoxCandidate*>(a);
    const MotionBoxCandidate* y = static_cast<const MotionBoxCandidate*>(b);
    return y->area - x->area;
}

// Shared by all strength jobs: T is only read, and each job writes only moving[job].
struct StrengthTask {
    MotionBoxFinder* f;
    double T;
    int32_t moving[kStrengthBands];
};

struct Limits {
    int32_t x0min, y0min, x0max, y0max;  // top-left ranges [min, max)
    int32_t x1min, y1min, x1max, y1max;  // bottom-right: from max(min, top-left + step) while below max + step - 1
};

// Running minimum of the refine search. The area is counted in lattice cells and is seeded with
// the slot's own box, so only a strictly smaller local maximum replaces it.
struct BestRecord {
    int32_t area;
    int32_t rect[4];
    int32_t cells[4];
};

// Each entry pairs a dispatcher that feeds job indices to ComTask_runIndices with the per-index
// body it runs. MotionJobs_run receives both the entry and the body.
const ComTaskEntry kStrengthEntry = {MotionCore_cellStrengthJobs, COM_TASK_BODY(MotionCore_cellStrengthBand), 1};
const ComTaskEntry kSearchEntry = {MotionBoxFinder_searchJobs, COM_TASK_BODY(MotionBoxFinder_searchBand), 1};
const ComTaskEntry kRefineEntry = {MotionBoxFinder_refineJobs, COM_TASK_BODY(MotionBoxFinder_refineBox), 1};

// Without a lattice both counts are 0, so the band and box loops do no work.
inline int32_t latCols(const MotionBoxFinder* f) { return f->lattice ? f->lattice->nx : 0; }
inline int32_t latRows(const MotionBoxFinder* f) { return f->lattice ? f->lattice->ny : 0; }

// Sum of strengths over lattice points [x0, x1) x [y0, y1); indices clamped to the integral image.
inline int64_t boxSum(const MotionBoxFinder* f, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // The integral image is (cols + 1) by (rows + 1), so indices up to cols and rows are valid.
    // Clamping turns a box that reaches past the edge into the clipped box.
    const int32_t c = latCols(f), r = latRows(f);
    x0 = clampI(x0, 0, c);
    x1 = clampI(x1, 0, c);
    y0 = clampI(y0, 0, r);
    y1 = clampI(y1, 0, r);
    const ComImage* I = &f->integral;
    // The first term is widened so that the four-term sum is done in 64 bits. For example, x0 = 0,
    // y0 = 0, x1 = 2, y1 = 1 gives I[1][2] - I[1][0] - I[0][2] + I[0][0] = s[0][0] + s[0][1].
    return static_cast<int64_t>(rowI32(I, y0)[x0]) + rowI32(I, y1)[x1] - rowI32(I, y1)[x0] - rowI32(I, y0)[x1];
}

// Pixel position of a lattice index; an index past the last point maps to the last point.
inline int32_t pointX(const MotionBoxFinder* f, int32_t i, int32_t j) {
    const int32_t c = latCols(f), r = latRows(f);
    // dstX is row-major (row j, column i). An exclusive right edge i == cols therefore reads the
    // pixel of the last column.
    return f->lattice->dstX[clampI(j, 0, r - 1) * c + clampI(i, 0, c - 1)];
}
inline int32_t pointY(const MotionBoxFinder* f, int32_t i, int32_t j) {
    const int32_t c = latCols(f), r = latRows(f);
    return f->lattice->dstY[clampI(j, 0, r - 1) * c + clampI(i, 0, c - 1)];
}

// Vertex of the parabola through the box sums at offsets of one step: G (the grown box), S (the
// current box) and H (the shrunk box), scaled to p pixels. For a leading edge, growing means
// moving to -1; for a trailing edge it means +1, so the sign flips. Example: G = 80, H = 100, S =
// 110 gives den = -80, and a leading edge moves by 20p / 80 = p / 4 toward the shrinking side.
// Integer division truncates toward zero, and a flat fit (den 0) gives no shift.
inline int64_t subStep(int64_t G, int64_t H, int64_t S, int64_t p, bool leading) {
    const int64_t den = 2 * (G + H - 2 * S);
    if (den == 0) return 0;
    return (leading ? (G - H) : (H - G)) * p / den;
}

// Box search over a range of top-left corners; appends local maxima to a band's candidate list,
// or in best mode keeps the smallest one.
uint32_t searchRect(MotionBoxFinder* f, const Limits& L, int32_t step, ComVector* found, BestRecord* best) {
    const int32_t cols = latCols(f), rows = latRows(f);
    // Boxes with a side shorter than a quarter of the smaller lattice dimension are never
    // candidates.
    const int32_t minSide = (cols < rows ? cols : rows) / 4;
    const int32_t px = f->lattice->cellWidth * step, py = f->lattice->cellHeight * step;
    for (int32_t y0 = L.y0min; y0 < L.y0max; y0 += step) {
        for (int32_t x0 = L.x0min; x0 < L.x0max; x0 += step) {
            // y1s runs from max(y1min, y0 + step) in strides of step, and y1 is clamped to y1max -
            // 1 so that the last stride lands on that edge. Example: y0 = 0, step 4, y1min 0,
            // y1max 10 gives y1s = 4, 8, 12 and so y1 = 4, 8, 9.
            for (int32_t y1s = (L.y1min > y0 + step ? L.y1min : y0 + step); y1s < L.y1max + step - 1; y1s += step) {
                const int32_t y1 = y1s < L.y1max - 1 ? y1s : L.y1max - 1;
                // Heights only grow along this loop. Once the height times step reaches the best
                // area, the remaining heights are dropped.
                if (best && static_cast<int64_t>(y1 - y0) * step >= best->area) break;
                for (int32_t x1s = (L.x1min > x0 + step ? L.x1min : x0 + step); x1s < L.x1max + step - 1;
                     x1s += step) {
                    const int32_t x1 = x1s < L.x1max - 1 ? x1s : L.x1max - 1;
                    // Widths only grow along this loop, so the first width that reaches the best
                    // area ends it.
                    if (best && static_cast<int64_t>(x1 - x0) * (y1 - y0) >= best->area) break;
                    if (x1 - x0 < minSide || y1 - y0 < minSide) continue;
                    const int64_t S = boxSum(f, x0, y0, x1, y1);
                    // Points below T have negative strength, so a box whose net sum is negative is
                    // not a candidate.
                    if (S < 0) continue;
                    // A side is grown only when a whole step stays inside the lattice. Otherwise
                    // its grown sum is S itself, which never beats S and gives subStep a zero or
                    // sign-fixed offset.
                    const bool canL = x0 >= step, canR = x1 < cols - step, canU = y0 >= step, canD = y1 < rows - step;
                    const int64_t gL = canL ? boxSum(f, x0 - step, y0, x1, y1) : S;
                    const int64_t gR = canR ? boxSum(f, x0, y0, x1 + step, y1) : S;
                    const int64_t gU = canU ? boxSum(f, x0, y0 - step, x1, y1) : S;
                    const int64_t gD = canD ? boxSum(f, x0, y0, x1, y1 + step) : S;
                    // The comparisons are strict, so ties pass: a plateau of equal sums can yield
                    // several neighbouring candidates.
                    if (S < gL || S < gR || S < gU || S < gD) continue;
                    const int64_t hL = boxSum(f, x0 + step, y0, x1, y1), hR = boxSum(f, x0, y0, x1 - step, y1);
                    const int64_t hU = boxSum(f, x0, y0 + step, x1, y1), hD = boxSum(f, x0, y0, x1, y1 - step);
                    if (S < hL || S < hR || S < hU || S < hD) continue;
                    MotionBoxCandidate c;
                    // Corners come from lattice pixel positions plus the sub-step edge shift, and
                    // are then clamped into frameRect.
                    c.rect[0] = pointX(f, x0, y0) + static_cast<int32_t>(subStep(gL, hL, S, px, true));
                    c.rect[1] = pointY(f, x0, y0) + static_cast<int32_t>(subStep(gU, hU, S, py, true));
                    c.rect[2] = pointX(f, x1, y1) + static_cast<int32_t>(subStep(gR, hR, S, px, false));
                    c.rect[3] = pointY(f, x1, y1) + static_cast<int32_t>(subStep(gD, hD, S, py, false));
                    c.rect[0] = clampI(c.rect[0], f->frameRect[0], f->frameRect[2]);
                    c.rect[2] = clampI(c.rect[2], f->frameRect[0], f->frameRect[2]);
                    c.rect[1] = clampI(c.rect[1], f->frameRect[1], f->frameRect[3]);
                    c.rect[3] = clampI(c.rect[3], f->frameRect[1], f->frameRect[3]);
                    c.cells[0] = x0;
                    c.cells[1] = y0;
                    c.cells[2] = x1;
                    c.cells[3] = y1;
                    // The area is counted in lattice cells, not pixels. The queue order and the
                    // best-mode comparison both use this value.
                    c.area = (x1 - x0) * (y1 - y0);
                    // In list mode every local maximum is appended, and a failed append stops the
                    // search with its status. In best mode only a strictly smaller area is kept.
                    if (found) {
                        const uint32_t st = ComVector_pushBack(found, &c);
                        if (st) return st;
                    } else if (best && c.area < best->area) {
                        best->area = c.area;
                        memcpy(best->rect, c.rect, sizeof best->rect);
                        memcpy(best->cells, c.cells, sizeof best->cells);
                    }
                }
            }
        }
    }
    return 0;
}

inline int64_t rectArea(const int32_t* r) { return static_cast<int64_t>(r[2] - r[0]) * (r[3] - r[1]); }

// Overlap area of two x0, y0, x1, y1 rectangles, or 0 when they are disjoint or only touch.
// Example: [0,0,10,10] and [5,5,20,20] give 5 * 5 = 25.
int64_t intersection(const int32_t* a, const int32_t* b) {
    const int32_t w = (a[2] < b[2] ? a[2] : b[2]) - (a[0] > b[0] ? a[0] : b[0]);
    const int32_t h = (a[3] < b[3] ? a[3] : b[3]) - (a[1] > b[1] ? a[1] : b[1]);
    return (w > 0 && h > 0) ? static_cast<int64_t>(w) * h : 0;
}

}  // namespace

void MotionBox_setEmpty(MotionBox* b) {
    // Every other field is zeroed before the sentinels are set.
    memset(b, 0, sizeof *b);
    for (int k = 0; k < 4; ++k) b->rect[k] = b->cells[k] = -1;
    b->score = -1.0;
    b->id = -1;
}

uint32_t MotionBoxFinder_construct(MotionBoxFinder* f, ComHeap* heap) {
    if (!f || !heap) return COM_E_INVALID_ARG;
    // Zeroing first lets destroy run on a partly built finder. The defaults are two boxes and
    // divisor 2000, which is mode 4.
    memset(f, 0, sizeof *f);
    f->heap = heap;
    f->maxBoxes = 2;
    f->sizeDivisor = 2000.0;
    MotionBox_setEmpty(&f->prediction);
    // The statuses are OR-combined, so a nonzero result shows that some step failed but not which
    // one.
    uint32_t st = ComImage_construct(&f->strength, heap);
    st |= ComImage_construct(&f->integral, heap);
    st |= ComHeapQueue_init(&f->queue, heap, static_cast<int32_t>(sizeof(MotionBoxCandidate)));
    st |= ComHeapQueue_setCallbacks(&f->queue, nullptr, nullptr, nullptr, nullptr, compareCandidates);
    for (int32_t j = 0; j < kSearchBands; ++j)
        st |= ComVector_init(&f->bandCandidates[j], heap, static_cast<int32_t>(sizeof(MotionBoxCandidate)));
    return st;
}

namespace {
// Destroys the patterns before freeing them and keeps only the first failing status. current and
// previous point into the slot block, so they are cleared with it.
uint32_t releaseSlots(MotionBoxFinder* f) {
    uint32_t first = 0;
    if (f->patterns) {
        for (int32_t i = 0; i < f->slotCount; ++i) MotionPattern_destroy(&f->patterns[i]);
        uint32_t st = ComHeap_free(f->heap, f->patterns);
        if (st && !first) first = st;
        f->patterns = nullptr;
    }
    if (f->slots) {
        uint32_t st = ComHeap_free(f->heap, f->slots);
        if (st && !first) first = st;
        f->slots = f->current = f->previous = nullptr;
    }
    f->slotCount = 0;
    f->count = f->prevCount = 0;
    return first;
}
}  // namespace

uint32_t MotionBoxFinder_destroy(MotionBoxFinder* f) {
    if (!f) return COM_E_INVALID_ARG;
    // Teardown continues after a failure, and the first failing status is returned.
    uint32_t first = releaseSlots(f), st;
    st = ComImage_destroy(&f->strength);
    if (st && !first) first = st;
    st = ComImage_destroy(&f->integral);
    if (st && !first) first = st;
    st = ComHeapQueue_destroy(&f->queue);
    if (st && !first) first = st;
    for (int32_t j = 0; j < kSearchBands; ++j) {
        st = ComVector_destroy(&f->bandCandidates[j]);
        if (st && !first) first = st;
    }
    f->started = 0;
    return first;
}

uint32_t MotionBoxFinder_start(MotionBoxFinder* f, const int32_t* frameRect, const int32_t* roiRect,
                               const AuxStore* lattice) {
    if (!f || !frameRect || !roiRect || !lattice) return COM_E_INVALID_ARG;
    // Cleared first, so a start that fails part way leaves update refusing with
    // COM_E_INVALID_STATE.
    f->started = 0;
    memcpy(f->frameRect, frameRect, sizeof f->frameRect);
    memcpy(f->roiRect, roiRect, sizeof f->roiRect);
    f->frameSize[0] = frameRect[2] - frameRect[0];
    f->frameSize[1] = frameRect[3] - frameRect[1];
    f->roiSize[0] = roiRect[2] - roiRect[0];
    f->roiSize[1] = roiRect[3] - roiRect[1];
    // The search rectangle follows the region of interest until setSearchRect has been called.
    if (!f->searchRectSet) memcpy(f->searchRect, roiRect, sizeof f->searchRect);
    f->lattice = lattice;
    const int32_t cols = lattice->nx, rows = lattice->ny;
    uint32_t st = ComImage_create(&f->strength, cols, rows, nullptr, COM_FMT_INT32);
    if (st) return st;
    // The integral image is one larger in each direction. Its zeroed first row and column are the
    // border that the recurrence in update reads.
    st = ComImage_create(&f->integral, cols + 1, rows + 1, nullptr, COM_FMT_INT32);
    if (st) return st;
    fillZero(&f->strength);
    fillZero(&f->integral);
    st = releaseSlots(f);
    if (st) return st;
    // maxBoxes is read only here, so setMaxBoxes takes effect at the next start. With n == 0
    // nothing is allocated and update returns early.
    const int32_t n = f->maxBoxes;
    if (n > 0) {
        // One block of 2n slots: the first n become current and the last n previous. update
        // exchanges the two pointers instead of copying.
        f->slots = static_cast<MotionBox*>(ComHeap_alloc(f->heap, static_cast<uint32_t>(2 * n * sizeof(MotionBox))));
        f->patterns = static_cast<MotionPattern*>(ComHeap_alloc(f->heap, static_cast<uint32_t>(n * sizeof(MotionPattern))));
        // On failure both blocks are released. slotCount is still 0 from releaseSlots, so update
        // does nothing.
        if (!f->slots || !f->patterns) {
            if (f->slots) ComHeap_free(f->heap, f->slots);
            if (f->patterns) ComHeap_free(f->heap, f->patterns);
            f->slots = nullptr;
            f->patterns = nullptr;
            return COM_E_NO_MEMORY;
        }
        for (int32_t i = 0; i < 2 * n; ++i) MotionBox_setEmpty(&f->slots[i]);
        for (int32_t i = 0; i < n; ++i) {
            MotionPattern_construct(&f->patterns[i], f->heap);
            MotionPattern_start(&f->patterns[i], roiRect);
        }
        f->current = f->slots;
        f->previous = f->slots + n;
    }
    f->slotCount = n;
    // The default scorer is installed only when no callback has been set, so a callback set before
    // start survives it.
    if (!f->score) {
        f->score = MotionBoxFinder_defaultScore;
        f->scoreArg = nullptr;
    }
    f->updates = 0;
    f->flags = 0;
    f->started = 1;
    return 0;
}

uint32_t MotionBoxFinder_setSensitivity(MotionBoxFinder* f, uint32_t mode) {
    if (!f) return COM_E_INVALID_ARG;
    // Modes of 8 or more leave the divisor unchanged and still return 0.
    if (mode < 8) f->sizeDivisor = kSizeDivisors[mode];
    return 0;
}

uint32_t MotionBoxFinder_setMaxBoxes(MotionBoxFinder* f, uint32_t n) {
    // Any count from 0 to MOTION_BOX_MAX is accepted; it applies at the next start.
    if (!f || n > MOTION_BOX_MAX) return COM_E_INVALID_ARG;
    f->maxBoxes = static_cast<int32_t>(n);
    return 0;
}

uint32_t MotionBoxFinder_setPool(MotionBoxFinder* f, ComWorkerPool* pool) {
    if (!f) return COM_E_INVALID_ARG;
    f->pool = pool;
    return 0;
}

uint32_t MotionBoxFinder_setScoreCallback(MotionBoxFinder* f, void* arg, MotionBoxScoreFn fn) {
    if (!f || !fn) return COM_E_INVALID_ARG;
    f->scoreArg = arg;
    f->score = fn;
    return 0;
}

uint32_t MotionBoxFinder_setSearchRect(MotionBoxFinder* f, const int32_t* rect) {
    if (!f || !rect) return COM_E_INVALID_ARG;
    // Empty or inverted rectangles are refused. Once a rectangle is accepted, start no longer
    // overwrites it.
    if (rect[2] <= rect[0] || rect[3] <= rect[1]) return COM_E_INVALID_ARG;
    memcpy(f->searchRect, rect, sizeof f->searchRect);
    f->searchRectSet = 1;
    return 0;
}

double MotionBoxFinder_threshold(const MotionBoxFinder* f) {
    // The negated test also returns 0 for a NaN divisor. Example: a 1920 by 1080 region with
    // divisor 2000 gives 0.96.
    if (!f || !(f->sizeDivisor > 0)) return 0;
    const int32_t m = f->roiSize[0] > f->roiSize[1] ? f->roiSize[0] : f->roiSize[1];
    return m / f->sizeDivisor;
}

uint32_t MotionCore_cellStrengthBand(void* arg, int32_t job, const ComJobContext* ctx) {
    (void)ctx;
    StrengthTask* t = static_cast<StrengthTask*>(arg);
    MotionBoxFinder* f = t->f;
    const int32_t cols = latCols(f), rows = latRows(f);
    if (job < 0 || job >= kStrengthBands) return 0;
    // Band job covers rows [rows * job / 8, rows * (job + 1) / 8). With rows = 30, job 0 gets rows
    // 0 to 2 and job 7 gets rows 26 to 29.
    const int32_t r0 = rows * job / kStrengthBands, r1 = rows * (job + 1) / kStrengthBands;
    int32_t moving = 0;
    for (int32_t y = r0; y < r1; ++y) {
        int32_t* out = rowI32(&f->strength, y);
        for (int32_t x = 0; x < cols; ++x) {
            // Vectors are interleaved (vx, vy) pairs in row-major lattice order.
            const double* v = f->vectors + 2 * (static_cast<size_t>(y) * cols + x);
            // Strength is the L1 speed above T, capped at 16T and scaled by 1024 to fixed point.
            // Example: T = 1 and v = (2, 0.5) give 1.5, stored as 1536, while slower points go
            // negative.
            double s = absD(v[0]) + absD(v[1]) - t->T;
            if (s > 16 * t->T) s = 16 * t->T;
            s *= 1024.0;
            // NaN and out-of-range speeds count as the strongest motion instead of undefined conversions.
            const int32_t si = (s == s && s < 2147483647.0 && s > -2147483648.0) ? static_cast<int32_t>(s)
                                                                                : static_cast<int32_t>(16 * 1024 * t->T);
            out[x] = si;
            // A point counts as moving when it exceeds T by at least 1/1024.
            if (si >= 1) ++moving;
        }
    }
    t->moving[job] = moving;
    return 0;
}

uint32_t MotionCore_cellStrengthJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                                     uint32_t cpuMask, uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, cpuMask, bound, MotionCore_cellStrengthBand);
}

// A band owns a range of top edges, but bottom and right edges range over the whole lattice, so
// boxes may extend across bands.
uint32_t MotionBoxFinder_searchBand(void* arg, int32_t job, const ComJobContext* ctx) {
    (void)ctx;
    MotionBoxFinder* f = static_cast<MotionBoxFinder*>(arg);
    const int32_t cols = latCols(f), rows = latRows(f);
    if (job < 0 || job >= kSearchBands) return 0;
    Limits L;
    // Bounds are rounded down to the step grid, and the last band runs to rows - 4. With rows =
    // 64, band 0 tries y0 = 0, 4 and band 7 tries only y0 = 56.
    L.y0min = ((rows * job / kSearchBands) / kSearchStep) * kSearchStep;
    L.y0max = job == kSearchBands - 1 ? rows - kSearchStep
                                      : ((rows * (job + 1) / kSearchBands) / kSearchStep) * kSearchStep;
    L.x0min = 0;
    L.x0max = cols - kSearchStep;
    L.x1min = 0;
    L.y1min = 0;
    L.x1max = cols;
    L.y1max = rows;
    ComVector* found = &f->bandCandidates[job];
    // The list is cleared first so that no candidates from an earlier update remain.
    uint32_t st = ComVector_clear(found);
    if (st) return st;
    return searchRect(f, L, kSearchStep, found, nullptr);
}

uint32_t MotionBoxFinder_searchJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                                    uint32_t cpuMask, uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, cpuMask, bound, MotionBoxFinder_searchBand);
}

uint32_t MotionBoxFinder_refineBox(void* arg, int32_t i, const ComJobContext* ctx) {
    (void)ctx;
    MotionBoxFinder* f = static_cast<MotionBoxFinder*>(arg);
    if (i < 0 || i >= f->count) return 0;
    MotionBox* slot = &f->current[i];
    const int32_t cols = latCols(f), rows = latRows(f);
    // Both passes search around the slot's own cells; the smallest box found by either, or the
    // slot's own box when none is smaller, is written to the slot at the end.
    BestRecord best;
    memcpy(best.rect, slot->rect, sizeof best.rect);
    memcpy(best.cells, slot->cells, sizeof best.cells);
    const int32_t* c = slot->cells;
    best.area = (c[2] - c[0]) * (c[3] - c[1]);
    // The step 2 pass runs before the step 1 pass. Because best is shared, the finer pass must
    // beat the coarser pass's result.
    for (int32_t step = 2; step >= 1; --step) {
        Limits L;
        // Bounds stay inside the integral image (cols + 1 by rows + 1 entries).
        L.x0min = clampI(c[0] - 2 * step, 0, cols + 1 - step);
        L.y0min = clampI(c[1] - 2 * step, 0, rows + 1 - step);
        L.x0max = clampI(c[0] + 2 * step, 0, cols + 1);
        L.y0max = clampI(c[1] + 2 * step, 0, rows + 1);
        L.x1min = clampI(c[2] - 2 * step, 0, cols + 1 - step);
        L.y1min = clampI(c[3] - 2 * step, 0, rows + 1 - step);
        L.x1max = clampI(c[2] + 2 * step - 1, 0, cols + 1);
        L.y1max = clampI(c[3] + 2 * step - 1, 0, rows + 1);
        uint32_t st = searchRect(f, L, step, nullptr, &best);
        if (st) return st;
    }
    memcpy(slot->rect, best.rect, sizeof slot->rect);
    memcpy(slot->cells, best.cells, sizeof slot->cells);
    // The direction is measured over the refined cells.
    return MotionBoxFinder_measureBox(f, slot);
}

uint32_t MotionBoxFinder_refineJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                                    uint32_t cpuMask, uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, cpuMask, bound, MotionBoxFinder_refineBox);
}

uint32_t MotionBoxFinder_measureBox(MotionBoxFinder* f, MotionBox* slot) {
    if (!f || !slot || !f->vectors) return COM_E_INVALID_ARG;
    const int32_t cols = latCols(f), rows = latRows(f);
    // Clamping turns an empty slot's -1 cells into an empty range.
    const int32_t x0 = clampI(slot->cells[0], 0, cols), x1 = clampI(slot->cells[2], 0, cols);
    const int32_t y0 = clampI(slot->cells[1], 0, rows), y1 = clampI(slot->cells[3], 0, rows);
    double sw = 0, sx = 0, sy = 0;
    for (int32_t y = y0; y < y1; ++y)
        for (int32_t x = x0; x < x1; ++x) {
            const double* v = f->vectors + 2 * (static_cast<size_t>(y) * cols + x);
            const double m = v[0] * v[0] + v[1] * v[1];
            // The weight is the speed to the fourth power, so fast points dominate. Example: (1,0)
            // and (2,0) weigh 1 and 16, giving mdir x = 33/17 ≈ 1.94.
            const double w = m * m;
            sw += w;
            sx += w * v[0];
            sy += w * v[1];
        }
    // The floor keeps an all-still or empty box at direction (0, 0) instead of dividing by zero.
    const double d = sw > 1e-16 ? sw : 1e-16;
    slot->mdir[0] = sx / d;
    slot->mdir[1] = sy / d;
    slot->dir[0] = slot->mdir[0];
    slot->dir[1] = slot->mdir[1];
    return 0;
}

namespace {
// Pushes every band's candidates into the queue, band 0 first, each band in the order it found
// them; the band lists are emptied. The first failing status is returned.
uint32_t pushBandCandidates(MotionBoxFinder* f) {
    uint32_t first = 0;
    for (int32_t j = 0; j < kSearchBands; ++j) {
        ComVector* found = &f->bandCandidates[j];
        // After the first failed push the remaining candidates are skipped, but every band list is
        // still cleared.
        for (int32_t k = 0; !first && k < found->size; ++k) first = ComHeapQueue_push(&f->queue, ComVector_at(found, k));
        const uint32_t st = ComVector_clear(found);
        if (st && !first) first = st;
    }
    return first;
}
}  // namespace

uint32_t MotionBoxFinder_update(MotionBoxFinder* f, const double* vectors) {
    if (!f || !vectors) return COM_E_INVALID_ARG;
    if (!f->started || !f->lattice) return COM_E_INVALID_STATE;
    // flags describe only the current update.
    f->flags = 0;
    // The pointer is stored, not copied, and is read by the strength jobs and by measureBox during
    // this update.
    f->vectors = vectors;
    if (f->slotCount == 0) return 0;
    // The previous result becomes previous before the new boxes are written into the other half.
    MotionBox* tmp = f->current;
    f->current = f->previous;
    f->previous = tmp;
    const int32_t cols = latCols(f), rows = latRows(f);
    StrengthTask st;
    st.f = f;
    st.T = MotionBoxFinder_threshold(f);
    memset(st.moving, 0, sizeof st.moving);
    uint32_t status = MotionJobs_run(f->pool, &kStrengthEntry, MotionCore_cellStrengthBand, &st, kStrengthBands);
    if (status) return status;
    int64_t moving = 0;
    for (int32_t j = 0; j < kStrengthBands; ++j) moving += st.moving[j];
    const int64_t points = static_cast<int64_t>(cols) * rows;
    // Example: on a 40 by 30 lattice, 601 moving points out of 1200 mark global motion.
    if (points > 0 && static_cast<double>(moving) / static_cast<double>(points) > 0.5) {
        // Global motion: nothing is detected; the exchange is undone so that the slots keep
        // the boxes of the last update.
        f->flags |= 1u;
        tmp = f->current;
        f->current = f->previous;
        f->previous = tmp;
        status = MotionBoxFinder_scoreAndOrder(f);
        f->updates += 1;
        return status;
    }
    const ComImage* S = &f->strength;
    ComImage* I = &f->integral;
    for (int32_t y = 0; y < rows; ++y) {
        const int32_t* s = rowI32(S, y);
        const int32_t* above = rowI32(I, y);
        int32_t* out = rowI32(I, y + 1);
        for (int32_t x = 0; x < cols; ++x)
            out[x + 1] = static_cast<int32_t>(static_cast<uint32_t>(s[x]) + static_cast<uint32_t>(out[x]) +
                                              static_cast<uint32_t>(above[x + 1]) - static_cast<uint32_t>(above[x]));
    }
    // While updates counts 0 to 3 only strengths and the integral are built, so detection starts
    // on the fifth update.
    if (f->updates < 4) {
        status = MotionBoxFinder_scoreAndOrder(f);
        f->updates += 1;
        return status;
    }
    // Detection: the bands collect their candidates, then push them in band order.
    status = ComHeapQueue_removeAll(&f->queue);
    // The search needs more than one step of lattice in each direction; otherwise the queue stays
    // empty. The push runs even after a failed search so that the band lists are emptied.
    if (!status && cols > kSearchStep && rows > kSearchStep) {
        status = MotionJobs_run(f->pool, &kSearchEntry, MotionBoxFinder_searchBand, f, kSearchBands);
        const uint32_t pushed = pushBandCandidates(f);
        if (!status) status = pushed;
    }
    // Selection: smallest first, overlapping more than a tenth of the smaller one refused.
    int32_t filled = 0;
    // Each slot takes the smallest remaining candidate that overlaps every box already taken by at
    // most a tenth of the smaller area. Example: areas 100 and 40 with an overlap of 5 give 5/40 =
    // 0.125, which is refused. Every inspected candidate is popped, whether or not it was taken.
    for (int32_t i = 0; !status && i < f->slotCount; ++i) {
        bool taken = false;
        while (!taken && f->queue.vector.size > 0) {
            const MotionBoxCandidate* c = static_cast<const MotionBoxCandidate*>(ComHeapQueue_top(&f->queue));
            bool ok = true;
            for (int32_t j = 0; j < i && ok; ++j) {
                const int32_t* r = f->current[j].rect;
                const int64_t a = rectArea(r), b = rectArea(c->rect), in = intersection(r, c->rect);
                if (a >= 1 && b >= 1 && in >= 1 && static_cast<double>(in) / static_cast<double>(a < b ? a : b) > 0.1)
                    ok = false;
            }
            if (ok) {
                MotionBox_setEmpty(&f->current[i]);
                memcpy(f->current[i].rect, c->rect, sizeof c->rect);
                memcpy(f->current[i].cells, c->cells, sizeof c->cells);
                f->current[i].score = 0;
                taken = true;
                ++filled;
            }
            status = ComHeapQueue_pop(&f->queue);
            if (status) break;
        }
        // An exhausted queue leaves this and all later slots empty.
        if (!taken) break;
    }
    for (int32_t i = filled; i < f->slotCount; ++i) MotionBox_setEmpty(&f->current[i]);
    f->count = filled;
    // Only the filled slots are refined. The queue is emptied even after a failure, while tracking
    // and scoring run only if every earlier stage succeeded.
    if (!status) status = MotionJobs_run(f->pool, &kRefineEntry, MotionBoxFinder_refineBox, f, filled);
    uint32_t clr = ComHeapQueue_removeAll(&f->queue);
    if (!status) status = clr;
    if (!status) status = MotionBoxFinder_track(f);
    if (!status) status = MotionBoxFinder_scoreAndOrder(f);
    f->updates += 1;
    return status;
}

uint32_t MotionBoxFinder_getCount(const MotionBoxFinder* f, int32_t* out) {
    if (!f || !out) return COM_E_INVALID_ARG;
    *out = f->count;
    return 0;
}

uint32_t MotionBoxFinder_getBox(const MotionBoxFinder* f, int32_t* rect, double* dx, double* dy, int32_t i) {
    if (!f || !rect || !dx || !dy) return COM_E_INVALID_ARG;
    // Indices are checked against both count and slotCount.
    if (i < 0 || i >= f->count || i >= f->slotCount) return COM_E_INVALID_ARG;
    memcpy(rect, f->current[i].rect, 4 * sizeof(int32_t));
    *dx = f->current[i].dir[0];
    *dy = f->current[i].dir[1];
    return 0;
}

uint32_t MotionBoxFinder_getFlags(const MotionBoxFinder* f, uint32_t* out) {
    if (!f || !out) return COM_E_INVALID_ARG;
    *out = f->flags;
    return 0;
}

uint32_t MotionBoxFinder_clearBoxes(MotionBoxFinder* f) {
    if (!f) return COM_E_INVALID_ARG;
    // Only the current half is emptied; previous keeps its boxes.
    for (int32_t i = 0; i < f->slotCount; ++i) MotionBox_setEmpty(&f->current[i]);
    f->count = 0;
    return 0;
}
