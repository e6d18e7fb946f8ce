// Static-region detection over four frames.
#include "motion/engine/StaticRegionDetector.h"

#include <string.h>

#include "motion/common/ComRandom.h"
#include "motion/common/ComStatus.h"

namespace {

// The five motion hypotheses as (x, y) pixel steps per frame. Entry 0 is the stationary one that
// updateScores compares against the best of entries 1 to 4.
const int32_t kVelocity[STATIC_REGION_HYPOTHESES][2] = {{0, 0}, {-1, 0}, {1, 0}, {0, -1}, {0, 1}};

// Each entry pairs a job runner with its per-index body. runJobs hands the entry to ComParallelFor
// with this detector as the argument.
const ComTaskEntry kMeasureEntry = {MotionCore_measureJobs, COM_TASK_BODY(MotionCore_measureHypothesis), 1};
const ComTaskEntry kStageEntry = {MotionCore_stageJobs, COM_TASK_BODY(MotionCore_stageStep), 1};
const ComTaskEntry kFeatureEntry = {MotionCore_featureJobs, COM_TASK_BODY(MotionCore_featureStep), 1};

// Division by 2 rounded toward minus infinity. For example, -1 gives -1, -3 gives -2 and 3 gives
// 1.
inline int32_t floorHalf(int32_t v) { return v >= 0 ? v / 2 : -((-v + 1) / 2); }
inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }
inline int32_t imax(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t imin(int32_t a, int32_t b) { return a < b ? a : b; }
// These add and subtract through uint32_t so that overflow wraps instead of being undefined for
// int32_t.
inline int32_t wadd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t wsub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }

template <typename T>
inline T* at(const ComImage& im, int32_t x, int32_t y) {
    // The row offset is computed in 64 bits. x counts elements of T, not bytes.
    return reinterpret_cast<T*>(im.plane0 + static_cast<int64_t>(y) * im.stride0) + x;
}

// Maps index 0 to 13 onto the detector's images: 0 to 3 are noise, mask, score and paths, 4 to 8
// are cost[0..4], and 9 to 13 are cellCost[0..4]. construct and destroy walk them in this order.
ComImage* images(StaticRegionDetector* d, int i) {
    ComImage* list[14] = {&d->noise, &d->mask, &d->score, &d->paths};
    if (i < 4) return list[i];
    if (i < 9) return &d->cost[i - 4];
    return &d->cellCost[i - 9];
}

uint32_t runJobs(StaticRegionDetector* d, const ComTaskEntry* e, int32_t count) {
    // The pool is used only when bit 0 of its flags is set; otherwise no pool is passed.
    if (d->pool && (d->pool->flags & 1u)) return ComParallelFor(d->pool, e, d, count);
    return ComParallelFor(nullptr, e, d, count);
}

// Destroys, reconstructs and creates the image, stopping at the first failure. On success the
// whole layout is zeroed, so margins that later steps never write read as 0.
uint32_t recreate(ComImage* im, ComHeap* heap, int32_t w, int32_t h, int32_t format) {
    uint32_t st = ComImage_destroy(im);
    if (!st) st = ComImage_construct(im, heap);
    if (!st) st = ComImage_create(im, w, h, nullptr, format);
    if (!st) {
        uint32_t bytes = ComImage_layoutInfo(w, h, format, 0);
        memset(im->plane0, 0, bytes);
    }
    return st;
}

// One line of the two-label path scan from (r, c) with step (dr, dc), scores into the slot.
void scanLine(StaticRegionDetector* d, int32_t r, int32_t c, int32_t dr, int32_t dc, int32_t slot, int32_t q) {
    // This is a two-label dynamic programme along one line. P is the best score of paths ending in
    // the positive label and N of those ending in the negative label, and switching labels costs
    // q.
    int32_t P = 0, N = 0;
    for (bool first = true; r >= 0 && r < d->rows && c >= 0 && c < d->cols; r += dr, c += dc, first = false) {
        const int32_t s = *at<int32_t>(d->score, c, r);
        if (first) {
            // Starting in the positive label already pays q. For example, s = 10 and q = 5 give P
            // = 5 and N = -10, and a second s = 10 then gives P = max(15, -5) = 15 and N =
            // max(-10, -20) = -10.
            P = wsub(s, q);
            N = wsub(0, s);
        } else {
            // p2 and n1 are the label switches, each paying q. The positive label gains s and the
            // negative label loses s.
            int32_t p1 = wadd(P, s), p2 = wadd(wsub(N, q), s);
            int32_t n1 = wsub(wsub(P, q), s), n2 = wsub(N, s);
            P = imax(p1, p2);
            N = imax(n1, n2);
        }
        *at<int32_t>(d->paths, 16 * c + slot, r) = P;
        *at<int32_t>(d->paths, 16 * c + 8 + slot, r) = N;
    }
}

// Fills the run of non-core cells that starts at `start` on a line (cells `step` apart) with 128
// when the gap is short: a run longer than count/2 + 1 stays; a run closed by a core cell on both
// sides is filled, and a run at the line's open end only when it is at most count/4 long.
void fillGap(uint8_t* line0, int32_t step, int32_t start, int32_t length, int32_t count) {
    // Counts the non-core cells (anything but 255) from start up to the next core cell or the
    // line's end.
    int32_t run = 0;
    while (start + run < length && line0[(start + run) * step] != 255) ++run;
    // count is the number of core cells on this line. For example, with count = 8 any run over 5
    // is kept.
    if (run > count / 2 + 1) return;
    // start != 0 means a core cell precedes the run, because markCells calls this only at such a
    // cell or at the line's start.
    bool closed = start + run < length;
    bool inner = closed && start != 0;
    if (inner || run <= count / 4)
        for (int32_t k = 0; k < run; ++k) line0[(start + k) * step] = 128;
}

}  // namespace

uint32_t StaticRegionDetector_getBufferSize(int32_t w, int32_t h) {
    // There is one cell per 8 pixels, with centres from 0 up to at least w. For example, w = 64
    // gives 9 columns and w = 65 gives 10.
    int32_t cols = (w + 7) / 8 + 1, rows = (h + 7) / 8 + 1;
    // The fixed allowance is added to the exact sizes of the images and arrays that start
    // allocates.
    uint64_t t = 16384u;
    t += ComImage_layoutInfo(w + 10, h + 10, COM_FMT_UINT8, 0);
    t += ComImage_layoutInfo(cols, rows, COM_FMT_UINT8, 0);
    t += ComImage_layoutInfo(cols, rows, COM_FMT_INT32, 0);
    t += ComImage_layoutInfo(16 * cols, rows, COM_FMT_INT32, 0);
    // The five cost and five cellCost images match the five hypotheses. The next term covers
    // rowCounts and colCounts at 4 bytes per entry.
    t += 5ull * ComImage_layoutInfo(w + 18, h + 18, COM_FMT_UINT16, 0);
    t += 5ull * ComImage_layoutInfo(cols, rows, COM_FMT_INT32, 0);
    t += 4ull * (cols + rows);
    t += MotionMesh_getBufferSize(w, h, 8, 8);
    // Totals above 0xFFFFFFFE are reported as 0xFFFFFFFF.
    return t > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<uint32_t>(t);
}

// Zeroes the detector and constructs its 14 images and mesh on the given heap, returning the first
// failing status. It stores no sizes; start does that.
uint32_t StaticRegionDetector_construct(StaticRegionDetector* d, ComHeap* heap) {
    if (!d || !heap) return COM_E_INVALID_ARG;
    memset(d, 0, sizeof *d);
    d->heap = heap;
    for (int i = 0; i < 14; ++i) {
        uint32_t st = ComImage_construct(images(d, i), heap);
        if (st) return st;
    }
    return MotionMesh_construct(&d->mesh, heap);
}

uint32_t StaticRegionDetector_destroy(StaticRegionDetector* d) {
    if (!d) return COM_E_INVALID_ARG;
    uint32_t first = 0;
    // Every image and the mesh are destroyed even after a failure. Only the first nonzero status
    // is returned.
    for (int i = 0; i < 14; ++i) {
        uint32_t st = ComImage_destroy(images(d, i));
        if (st && !first) first = st;
    }
    uint32_t st = MotionMesh_destroy(&d->mesh);
    if (st && !first) first = st;
    // A pointer is cleared only when the free succeeds.
    if (d->rowCounts && ComHeap_free(d->heap, d->rowCounts) == 0) d->rowCounts = nullptr;
    if (d->colCounts && ComHeap_free(d->heap, d->colCounts) == 0) d->colCounts = nullptr;
    return first;
}

// A null pool is rejected, so this cannot switch a detector back to running without a pool.
uint32_t StaticRegionDetector_setPool(StaticRegionDetector* d, ComWorkerPool* pool) {
    if (!d || !pool) return COM_E_INVALID_ARG;
    d->pool = pool;
    return 0;
}

// Sizes every buffer for a w by h frame, builds the dithering noise and resets the scores,
// penalties and detection state. It must precede prepareImages, which checks that score exists.
uint32_t StaticRegionDetector_start(StaticRegionDetector* d, int32_t w, int32_t h, const void* settings) {
    if (!d || w < 1 || h < 1) return COM_E_INVALID_ARG;
    d->settings = settings;
    d->width = w;
    d->height = h;
    d->cols = (w + 7) / 8 + 1;
    d->rows = (h + 7) / 8 + 1;
    uint32_t st = recreate(&d->noise, d->heap, w + 10, h + 10, COM_FMT_UINT8);
    if (st) return st;
    const int32_t nw = w + 10, nh = h + 10;
    // This row holds the current noise octave's values for one band of rows.
    uint8_t* row = static_cast<uint8_t*>(ComHeap_alloc(d->heap, static_cast<uint32_t>(nw)));
    if (!row) return COM_E_NO_MEMORY;
    memset(row, 0, static_cast<size_t>(nw));
    ComRandom gen;
    st = ComRandom_construct(&gen, d->heap);
    // A fixed seed makes the noise independent of the frames.
    if (!st) st = ComRandom_init(&gen, 3240);
    if (!st) {
        for (int32_t k = 0; k < 8; ++k) {
            // Octave k uses square blocks of 4 << k pixels, drawn with an upper bound of (1 << (7
            // - k)) + 1. For example, k = 0 gives 4-pixel blocks with bound 129, and k = 7 gives
            // 512-pixel blocks with bound 2.
            const int32_t cell = 4 << k, range = (1 << (7 - k)) + 1;
            for (int32_t y = 0; y < nh; ++y) {
                // New values are drawn only on a block's first row. The following rows reuse them,
                // so each block is constant.
                if (y % cell == 0) {
                    uint8_t v = 0;
                    for (int32_t x = 0; x < nw; ++x) {
                        if (x % cell == 0) v = static_cast<uint8_t>(ComRandom_nextRange(&gen, 0, range));
                        row[x] = v;
                    }
                }
                uint8_t* out = at<uint8_t>(d->noise, 0, y);
                // The octaves accumulate in the zeroed noise image as 8-bit sums.
                for (int32_t x = 0; x < nw; ++x) out[x] = static_cast<uint8_t>(out[x] + row[x]);
            }
        }
        for (int32_t y = 0; y < nh; ++y) {
            uint8_t* out = at<uint8_t>(d->noise, 0, y);
            // The sum is thresholded to three levels: below 128 becomes 0, exactly 128 stays, and
            // above 128 becomes 255.
            for (int32_t x = 0; x < nw; ++x) out[x] = out[x] < 128 ? 0 : (out[x] == 128 ? 128 : 255);
        }
    }
    // The row and generator are released before any random-setup failure is returned.
    ComHeap_free(d->heap, row);
    uint32_t gst = ComRandom_destroy(&gen);
    if (st) return st;
    if (gst) return gst;
    if (d->rowCounts && ComHeap_free(d->heap, d->rowCounts) == 0) d->rowCounts = nullptr;
    if (d->colCounts && ComHeap_free(d->heap, d->colCounts) == 0) d->colCounts = nullptr;
    // The counts are reallocated on each start because rows and cols follow the frame size.
    d->rowCounts = static_cast<int32_t*>(ComHeap_alloc(d->heap, static_cast<uint32_t>(d->rows) * 4u));
    d->colCounts = static_cast<int32_t*>(ComHeap_alloc(d->heap, static_cast<uint32_t>(d->cols) * 4u));
    if (!d->rowCounts || !d->colCounts) return COM_E_NO_MEMORY;
    memset(d->rowCounts, 0, static_cast<size_t>(d->rows) * 4u);
    memset(d->colCounts, 0, static_cast<size_t>(d->cols) * 4u);
    st = recreate(&d->score, d->heap, d->cols, d->rows, COM_FMT_INT32);
    if (!st) st = recreate(&d->paths, d->heap, 16 * d->cols, d->rows, COM_FMT_INT32);
    for (int i = 0; i < STATIC_REGION_HYPOTHESES && !st; ++i) {
        st = recreate(&d->cost[i], d->heap, w + 18, h + 18, COM_FMT_UINT16);
        if (!st) st = recreate(&d->cellCost[i], d->heap, d->cols, d->rows, COM_FMT_INT32);
    }
    if (!st) st = recreate(&d->mask, d->heap, d->cols, d->rows, COM_FMT_UINT8);
    if (st) return st;
    // Both scan penalties start equal. stageStep uses axisPenalty for the horizontal and vertical
    // lines and diagonalPenalty for the diagonal ones.
    d->axisPenalty = d->diagonalPenalty = 5184;
    d->frameCount = 0;
    d->detected = 0;
    return 0;
}

// Job j measures how badly hypothesis j's velocity explains the four frames. It fills cost[j] per
// pixel, then cellCost[j] as a weighted 9 or 10 by 9 or 10 sum per cell.
uint32_t MotionCore_measureHypothesis(void* arg, int32_t j, const ComJobContext* ctx) {
    (void)ctx;
    StaticRegionDetector* d = static_cast<StaticRegionDetector*>(arg);
    if (j < 0 || j >= STATIC_REGION_HYPOTHESES) return 0;
    const int32_t ox = kVelocity[j][0], oy = kVelocity[j][1], w = d->width, h = d->height;
    const ComImage& cost = d->cost[j];
    // Offsets of the four samples on one track at constant velocity.
    const int32_t o1x = floorHalf(ox), o1y = floorHalf(oy), o0x = floorHalf(3 * ox), o0y = floorHalf(3 * oy);
    // For ox = 1 the x offsets are 1 (frames[1]), 0 (frames[0]), -1 (frames[2]) and -2
    // (frames[3]), one pixel apart. For ox = -1 they are -2, -1, 0 and 1.
    const int32_t o2x = floorHalf(-ox), o2y = floorHalf(-oy), o3x = floorHalf(-3 * ox), o3y = floorHalf(-3 * oy);
    const int32_t xEnd = w + iabs(ox) - 5, yEnd = h + iabs(oy) - 5;
    for (int32_t y = 5; y < yEnd; ++y) {
        const uint8_t* f1 = at<uint8_t>(*d->frames[0], 0, y + o1y) + o1x;
        const uint8_t* f0 = at<uint8_t>(*d->frames[1], 0, y + o0y) + o0x;
        const uint8_t* f2 = at<uint8_t>(*d->frames[2], 0, y + o2y) + o2x;
        const uint8_t* f3 = at<uint8_t>(*d->frames[3], 0, y + o3y) + o3x;
        // Image column x is written to cost column x + 4, and row y to row y + 4, so the first
        // written column and row are both 9.
        uint16_t* out = at<uint16_t>(cost, 4, y + 4);
        for (int32_t x = 5; x < xEnd; ++x) {
            int32_t a = f0[x], b = f1[x], c = f2[x], e = f3[x];
            // Absolute differences around the track frames[1], frames[0], frames[2], frames[3] and
            // back. A perfect fit gives 0, and the largest value is 4 × 255 = 1020.
            out[x] = static_cast<uint16_t>(iabs(a - b) + iabs(b - c) + iabs(e - c) + iabs(a - e));
        }
        // For an odd x velocity, column 9 is folded into column 10 at half weight. Column L is the
        // last written one, and is either halved or folded into L - 1 depending on where it falls
        // in its 8-column cell.
        if (ox & 1) {
            uint16_t* r = at<uint16_t>(cost, 0, y + 4);
            r[10] = static_cast<uint16_t>(r[10] + (r[9] >> 1));
            r[9] = 0;
            const int32_t L = w + iabs(ox) - 2;
            if ((((w + iabs(ox) - 5) % 8) & ~1) != 4) {
                r[L] = static_cast<uint16_t>(r[L] >> 1);
            } else {
                r[L - 1] = static_cast<uint16_t>(r[L - 1] + (r[L] >> 1));
                r[L] = 0;
            }
        }
    }
    // For an odd y velocity, the first written row is folded into the next one at half weight in
    // the same way.
    if (oy & 1) {
        uint16_t* r9 = at<uint16_t>(cost, 0, 9);
        uint16_t* r10 = at<uint16_t>(cost, 0, 10);
        for (int32_t x = 0; x < cost.width; ++x) {
            r10[x] = static_cast<uint16_t>(r10[x] + (r9[x] >> 1));
            r9[x] = 0;
        }
    }
    // Weighted sums per cell: 9 lines of weight 2, or 10 lines weighted 1, 2, ..., 2, 1.
    const int32_t nx = (ox & 1) ? 10 : 9, ny = (oy & 1) ? 10 : 9;
    // Either choice weighs 18 per axis, 9 × 2 or 1 + 8 × 2 + 1, so every hypothesis's cell sum
    // carries the same total weight of 324.
    int32_t wx[10], wy[10];
    for (int32_t t = 0; t < 10; ++t) {
        wx[t] = (nx == 10 && (t == 0 || t == 9)) ? 1 : 2;
        wy[t] = (ny == 10 && (t == 0 || t == 9)) ? 1 : 2;
    }
    for (int32_t i = 0; i < d->rows; ++i)
        for (int32_t k = 0; k < d->cols; ++k) {
            int32_t sum = 0;
            for (int32_t r = 0; r < ny; ++r) {
                // Cell (k, i) starts at cost column 8k, which is image column 8k - 4, so the
                // window is centred on pixel (8k, 8i).
                const uint16_t* c = at<uint16_t>(cost, 8 * k, 8 * i + r);
                int32_t rowSum = 0;
                for (int32_t t = 0; t < nx; ++t) rowSum += wx[t] * c[t];
                sum += wy[r] * rowSum;
            }
            *at<int32_t>(d->cellCost[j], k, i) = sum;
        }
    return 0;
}

// Jobs 0 to 11 run scanLine over every line in one direction. Slots 0 to 3 are right, down, left
// and up; slots 4 to 7 are the diagonals. Paired jobs share a slot but start on disjoint
// diagonals, so every cell gets each slot exactly once.
uint32_t MotionCore_stageStep(void* arg, int32_t job, const ComJobContext* ctx) {
    (void)ctx;
    StaticRegionDetector* d = static_cast<StaticRegionDetector*>(arg);
    const int32_t R = d->rows, C = d->cols, qa = d->axisPenalty, qd = d->diagonalPenalty;
    switch (job) {
        case 0: for (int32_t r = 0; r < R; ++r) scanLine(d, r, 0, 0, 1, 0, qa); break;
        case 1: for (int32_t c = 0; c < C; ++c) scanLine(d, 0, c, 1, 0, 1, qa); break;
        case 2: for (int32_t r = 0; r < R; ++r) scanLine(d, r, C - 1, 0, -1, 2, qa); break;
        case 3: for (int32_t c = 0; c < C; ++c) scanLine(d, R - 1, c, -1, 0, 3, qa); break;
        case 4: for (int32_t c = 0; c < C; ++c) scanLine(d, 0, c, 1, 1, 4, qd); break;
        // Rows start at 1 because row 0's diagonal is covered by job 4's start at column 0. Jobs
        // 7, 9 and 11 skip a corner in the same way.
        case 5: for (int32_t r = 1; r < R; ++r) scanLine(d, r, 0, 1, 1, 4, qd); break;
        case 6: for (int32_t c = 0; c < C; ++c) scanLine(d, 0, c, 1, -1, 5, qd); break;
        case 7: for (int32_t r = 1; r < R; ++r) scanLine(d, r, C - 1, 1, -1, 5, qd); break;
        case 8: for (int32_t c = 0; c < C; ++c) scanLine(d, R - 1, c, -1, -1, 6, qd); break;
        case 9: for (int32_t r = 0; r < R - 1; ++r) scanLine(d, r, C - 1, -1, -1, 6, qd); break;
        case 10: for (int32_t c = 0; c < C; ++c) scanLine(d, R - 1, c, -1, 1, 7, qd); break;
        case 11: for (int32_t r = 0; r < R - 1; ++r) scanLine(d, r, 0, -1, 1, 7, qd); break;
        default: break;
    }
    return 0;
}

// For each cell marked 128 (a filled gap or a border around core cells), overwrites the 9 by 9
// block centred on the cell in feature level j's first image. The result is a 1:3 rounded blend of
// the noise and frames[1]. For example, noise 255 and source 100 give (255 + 300 + 2) >> 2 = 139.
uint32_t MotionCore_featureStep(void* arg, int32_t j, const ComJobContext* ctx) {
    (void)ctx;
    StaticRegionDetector* d = static_cast<StaticRegionDetector*>(arg);
    if (j < 0 || j >= STATIC_REGION_FEATURE_JOBS || !d->featureLevels[j]) return 0;
    const ComImage& level0 = *d->featureLevels[j][0];
    const ComImage& work = *d->frames[1];
    const int32_t w = imin(d->width, imin(level0.width, work.width)), h = imin(d->height, imin(level0.height, work.height));
    for (int32_t i = 0; i < d->rows; ++i)
        for (int32_t k = 0; k < d->cols; ++k) {
            uint8_t m = *at<uint8_t>(d->mask, k, i);
            if (m == 0 || m == 255) continue;
            // Neighbouring blocks share one row and column. Both writes use the same formula, so
            // the result does not depend on order.
            for (int32_t y = imax(8 * i - 4, 0); y < imin(8 * i + 5, h); ++y) {
                uint8_t* out = at<uint8_t>(level0, 0, y);
                const uint8_t* src = at<uint8_t>(work, 0, y);
                // The noise image has a margin of 5 on each side, so pixel (x, y) reads noise (x +
                // 5, y + 5).
                const uint8_t* nz = at<uint8_t>(d->noise, 5, y + 5);
                for (int32_t x = imax(8 * k - 4, 0); x < imin(8 * k + 5, w); ++x)
                    out[x] = static_cast<uint8_t>((nz[x] + 3 * src[x] + 2) >> 2);
            }
        }
    return 0;
}

// The three runners differ only in the per-index body they pass to ComTask_runIndices.
uint32_t MotionCore_measureJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                                uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, cpuMask, bound, MotionCore_measureHypothesis);
}

uint32_t MotionCore_stageJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                              uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, cpuMask, bound, MotionCore_stageStep);
}

uint32_t MotionCore_featureJobs(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                                uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, cpuMask, bound, MotionCore_featureStep);
}

uint32_t StaticRegionDetector_updateScores(StaticRegionDetector* d) {
    if (!d || !d->score.plane0) return COM_E_INVALID_STATE;
    for (int32_t i = 0; i < d->rows; ++i)
        for (int32_t k = 0; k < d->cols; ++k) {
            // The best moving hypothesis is the lowest cellCost among 1 to 4.
            int32_t best = *at<int32_t>(d->cellCost[1], k, i);
            for (int h = 2; h < STATIC_REGION_HYPOTHESES; ++h) best = imin(best, *at<int32_t>(d->cellCost[h], k, i));
            // s is positive only when the stationary cost beats every moving cost by more than
            // 1296.
            int32_t s = wsub(wsub(best, *at<int32_t>(d->cellCost[0], k, i)), 1296);
            // A rise is taken at once, while a fall only moves an eighth of the way. For example,
            // a stored 800 with s = 0 becomes 700.
            int32_t* sc = at<int32_t>(d->score, k, i);
            *sc = s > *sc ? s : wadd(*sc, wsub(s, *sc) / 8);
        }
    return 0;
}

// Runs the 12 scans over the current scores, rebuilds the mask and sets detected. Cells become 255
// (core) or, only when detected is set, 128 (gap or border); the rest stay 0.
uint32_t StaticRegionDetector_markCells(StaticRegionDetector* d) {
    if (!d || !d->mask.plane0) return COM_E_INVALID_STATE;
    // The scans must finish before the loop below reads paths.
    uint32_t st = runJobs(d, &kStageEntry, STATIC_REGION_SCAN_JOBS);
    if (st) return st;
    const int32_t R = d->rows, C = d->cols;
    for (int32_t i = 0; i < R; ++i) memset(at<uint8_t>(d->mask, 0, i), 0, static_cast<size_t>(C));
    memset(d->rowCounts, 0, static_cast<size_t>(R) * 4u);
    memset(d->colCounts, 0, static_cast<size_t>(C) * 4u);
    int32_t total = 0;
    for (int32_t i = 0; i < R; ++i)
        for (int32_t k = 0; k < C; ++k) {
            const int32_t s = *at<int32_t>(d->score, k, i);
            const int32_t* p = at<int32_t>(d->paths, 16 * k, i);
            int32_t sp = 0, sn = 0;
            for (int t = 0; t < 8; ++t) {
                sp = wadd(sp, p[t]);
                sn = wadd(sn, p[8 + t]);
            }
            // Each of the 8 P values already contains +s and each N contains -s. Subtracting 7s
            // from P and adding 7s to N leaves the cell's own score counted once on each side.
            int32_t s7 = static_cast<int32_t>(7u * static_cast<uint32_t>(s));
            if (wsub(sp, s7) >= wadd(sn, s7)) {
                *at<uint8_t>(d->mask, k, i) = 255;
                ++d->rowCounts[i];
                ++d->colCounts[k];
                ++total;
            }
        }
    d->detected = 0;
    // Detection needs between 1 and R × C / 8 core cells. Otherwise detected stays 0, although the
    // core marks remain in the mask.
    if (total >= 1 && total <= (R * C) / 8) {
        const int32_t ms = d->mask.stride0;
        for (int32_t i = 0; i < R; ++i)
            for (int32_t k = 0; k < C; ++k) {
                uint8_t* cell = at<uint8_t>(d->mask, k, i);
                // A run starts at a non-core cell whose left (or upper) neighbour is core, or at
                // the line's start. Cells already filled with 128 are not core, so a filled run
                // does not start again.
                bool rowStart = *cell != 255 && (k == 0 || cell[-1] == 255);
                if (rowStart) fillGap(at<uint8_t>(d->mask, 0, i), 1, k, C, d->rowCounts[i]);
                bool colStart = *cell != 255 && (i == 0 || cell[-ms] == 255);
                if (colStart) fillGap(at<uint8_t>(d->mask, k, 0), ms, i, R, d->colCounts[k]);
            }
        // Dilation: every core cell ORs 128 into its 3 by 3 neighbourhood, which turns 0 into 128
        // and leaves 255 and 128 unchanged.
        for (int32_t i = 0; i < R; ++i)
            for (int32_t k = 0; k < C; ++k) {
                if (*at<uint8_t>(d->mask, k, i) != 255) continue;
                for (int32_t a = imax(i - 1, 0); a <= imin(i + 1, R - 1); ++a)
                    for (int32_t b = imax(k - 1, 0); b <= imin(k + 1, C - 1); ++b) *at<uint8_t>(d->mask, b, a) |= 128;
            }
        d->detected = 1;
    }
    return 0;
}

// This is the per-frame entry point. It binds a[0], a[1], b[0] and b[1] as frames[0..3], measures
// all hypotheses in parallel, then updates the scores and marks the cells in that order.
uint32_t MotionCore_prepareImages(StaticRegionDetector* d, const ComImage* const* a, const ComImage* const* b) {
    if (!d || !a || !b || !a[0] || !a[1] || !b[0] || !b[1]) return COM_E_INVALID_ARG;
    if (!d->score.plane0) return COM_E_INVALID_STATE;
    const ComImage* f[4] = {a[0], a[1], b[0], b[1]};
    for (const ComImage* im : f)
        if (im->width < d->width || im->height < d->height || !im->plane0) return COM_E_INVALID_ARG;
    for (int i = 0; i < 4; ++i) d->frames[i] = f[i];
    uint32_t st = runJobs(d, &kMeasureEntry, STATIC_REGION_HYPOTHESES);
    if (!st) st = StaticRegionDetector_updateScores(d);
    if (!st) st = StaticRegionDetector_markCells(d);
    if (st) return st;
    // frameCount advances only when every step succeeds.
    d->frameCount += 1;
    return 0;
}

// Dithers the gap and border cells into four feature pyramids, but only when the last
// prepareImages detected static regions. It relies on the frames bound by that call.
uint32_t MotionCore_prepareFeatures(StaticRegionDetector* d, ComImage* const* const* a, ComImage* const* const* b,
                                    int32_t* outFlag) {
    if (!d || !a || !b || !outFlag) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    if (d->detected) {
        // The pyramid order here differs from the frames order in prepareImages.
        d->featureLevels[0] = a[1];
        d->featureLevels[1] = a[0];
        d->featureLevels[2] = b[0];
        d->featureLevels[3] = b[1];
        // The flag is written even when a job fails.
        st = runJobs(d, &kFeatureEntry, STATIC_REGION_FEATURE_JOBS);
    }
    *outFlag = d->detected;
    return st;
}

// Clears every vertex's pin, then for marked cells sets the residual to minus the prior. Only core
// cells are pinned.
uint32_t StaticRegionDetector_pinMesh(StaticRegionDetector* d, MotionMesh* mesh, int32_t level) {
    if (!d || !mesh) return COM_E_INVALID_ARG;
    // Without a detection the mesh is left untouched, including any pins from an earlier call.
    if (!d->detected) return 0;
    for (int32_t i = 0; i < mesh->rows; ++i)
        for (int32_t k = 0; k < mesh->cols; ++k) {
            MotionVertex& v = mesh->vertices[i * mesh->cols + k];
            v.pinned = 0;
            // Vertex (i, k) at level L reads cell (i << L, k << L). For example, at level 1 vertex
            // (3, 2) reads cell row 6, column 4.
            int64_t ci = static_cast<int64_t>(i) << level, ck = static_cast<int64_t>(k) << level;
            if (ci >= d->rows || ck >= d->cols) continue;  // outside the cell grid: nothing marked
            uint8_t m = *at<uint8_t>(d->mask, static_cast<int32_t>(ck), static_cast<int32_t>(ci));
            if (m != 0) {
                v.residual[0] = wsub(0, v.prior[0]);
                v.residual[1] = wsub(0, v.prior[1]);
                // Cells marked 128 get the residual reset but stay unpinned.
                v.pinned = m == 255;
            }
        }
    return 0;
}
