// Per-frame statistics of the engine's vector field.
#include "motion/engine/MotionEngineStats.h"

#include <string.h>

#include "motion/common/ComStatus.h"

namespace {

// Orders entries by key alone; equal keys and NaN compare as 0. The header states the queue keeps
// the largest key on top, so drainSorted yields descending order.
int32_t compareCellKey(const void* a, const void* b) {
    const double x = static_cast<const MotionCellEntry*>(a)->key;
    const double y = static_cast<const MotionCellEntry*>(b)->key;
    return x > y ? 1 : (x < y ? -1 : 0);
}

int32_t compareGrowKey(const void* a, const void* b) {
    const double x = static_cast<const MotionGrowEntry*>(a)->key;
    const double y = static_cast<const MotionGrowEntry*>(b)->key;
    return x > y ? 1 : (x < y ? -1 : 0);
}

// Squared length of (x, y). Every key and threshold in this file is compared in squared units.
inline double sq(double x, double y) { return x * x + y * y; }

// After freeing, it nulls the pointers and zeroes columns and rows. A second call is therefore
// harmless, and update refuses to run until start succeeds again.
void releaseMaps(MotionEngineStats* st) {
    if (st->labels) ComHeap_free(st->heap, st->labels);
    if (st->growThreshold) ComHeap_free(st->heap, st->growThreshold);
    if (st->seedThreshold) ComHeap_free(st->heap, st->seedThreshold);
    st->labels = nullptr;
    st->growThreshold = nullptr;
    st->seedThreshold = nullptr;
    st->columns = st->rows = 0;
}

// Statuses are combined with OR, as everywhere in this file, so any failing step leaves its bits
// in the returned code.
uint32_t emptyAll(MotionEngineStats* st) {
    return ComHeapQueue_clear(&st->sortQueue) | ComVector_clear(&st->cellsInOrder) |
           ComVector_clear(&st->cellsSorted);
}

// Pops every entry of the sort queue into cellsSorted, largest key first.
uint32_t drainSorted(MotionEngineStats* st) {
    uint32_t status = COM_OK;
    while (st->sortQueue.vector.size > 0) {
        status |= ComVector_pushBack(&st->cellsSorted, ComHeapQueue_top(&st->sortQueue));
        status |= ComHeapQueue_pop(&st->sortQueue);
    }
    return status;
}

}  // namespace

// The memset before the container inits means every map pointer and count starts null or zero,
// which releaseMaps relies on. Both queues order by key, while the two vectors keep push order.
uint32_t MotionEngineStats_construct(MotionEngineStats* st, ComHeap* heap) {
    if (st == nullptr || heap == nullptr) return COM_E_INVALID_ARG;
    memset(st, 0, sizeof(*st));
    st->heap = heap;
    uint32_t status = ComHeapQueue_init(&st->sortQueue, heap, sizeof(MotionCellEntry));
    status |= ComHeapQueue_setCallbacks(&st->sortQueue, nullptr, nullptr, nullptr, nullptr,
                                        compareCellKey);
    status |= ComVector_init(&st->cellsInOrder, heap, sizeof(MotionCellEntry));
    status |= ComVector_init(&st->cellsSorted, heap, sizeof(MotionCellEntry));
    status |= ComHeapQueue_init(&st->growQueue, heap, sizeof(MotionGrowEntry));
    status |= ComHeapQueue_setCallbacks(&st->growQueue, nullptr, nullptr, nullptr, nullptr,
                                        compareGrowKey);
    return status;
}

// Frees the per-cell maps and then all four containers, ORing their statuses.
uint32_t MotionEngineStats_destroy(MotionEngineStats* st) {
    if (st == nullptr || st->heap == nullptr) return COM_E_INVALID_ARG;
    releaseMaps(st);
    uint32_t status = ComHeapQueue_destroy(&st->sortQueue) | ComVector_destroy(&st->cellsInOrder) |
                      ComVector_destroy(&st->cellsSorted) | ComHeapQueue_destroy(&st->growQueue);
    return status;
}

// Reallocates the three per-cell maps for the settings' grid, one 4-byte value per cell. If any
// allocation fails, all three are freed and COM_E_NO_MEMORY is ORed in, leaving columns and rows
// at 0.
uint32_t MotionEngineStats_start(MotionEngineStats* st, const MotionEngineSettings* s) {
    if (st == nullptr || st->heap == nullptr || s == nullptr) return COM_E_INVALID_ARG;
    const int32_t cols = s->gridColumns, rows = s->gridRows;
    if (cols < 1 || rows < 1) return COM_E_INVALID_ARG;
    releaseMaps(st);
    uint32_t status = emptyAll(st) | ComHeapQueue_clear(&st->growQueue);
    const uint32_t n = static_cast<uint32_t>(cols) * static_cast<uint32_t>(rows);
    st->labels = static_cast<int32_t*>(ComHeap_alloc(st->heap, n * 4u));
    st->growThreshold = static_cast<float*>(ComHeap_alloc(st->heap, n * 4u));
    st->seedThreshold = static_cast<float*>(ComHeap_alloc(st->heap, n * 4u));
    if (!st->labels || !st->growThreshold || !st->seedThreshold) {
        releaseMaps(st);
        return status | COM_E_NO_MEMORY;
    }
    st->columns = cols;
    st->rows = rows;
    memset(st->labels, 0, n * 4u);
    const int32_t w = s->width, h = s->height;
    // R2 is the squared half-diagonal of the frame in integer pixels. Each threshold grows
    // linearly with the squared distance of the cell's grid point from the frame centre. The grow
    // threshold runs from 6 at the centre to about 12 at a corner, and the seed threshold from 16
    // to about 32.
    const float R2 = static_cast<float>((w * w + h * h) / 4);
    for (int32_t j = 0; j < rows; ++j)
        for (int32_t i = 0; i < cols; ++i) {
            const int32_t dx = s->cellWidth * i - w / 2;
            const int32_t dy = s->cellHeight * j - h / 2;
            const float r2 = static_cast<float>(dx * dx + dy * dy);
            st->growThreshold[j * cols + i] = r2 * 6.0f / R2 + 6.0f;
            st->seedThreshold[j * cols + i] = r2 * 16.0f / R2 + 16.0f;
        }
    return status;
}

// Refuses with COM_E_INVALID_STATE when start has not sized the maps or the settings' grid has
// changed since. vectors must hold 2 * columns * rows values.
uint32_t MotionEngineStats_update(MotionEngineStats* st, MotionEngineSettings* s,
                                  const double* vectors, const MotionBoxLattice* lattice) {
    if (st == nullptr || s == nullptr || vectors == nullptr) return COM_E_INVALID_ARG;
    const int32_t cols = st->columns, rows = st->rows;
    if (st->labels == nullptr || cols != s->gridColumns || rows != s->gridRows)
        return COM_E_INVALID_STATE;
    const int32_t n = cols * rows;
    uint32_t status = emptyAll(st);

    // First pass: cells by magnitude.
    for (int32_t k = 0; k < n; ++k) {
        const double vx = vectors[2 * k], vy = vectors[2 * k + 1];
        // The first-pass key is the squared magnitude of the cell's vector.
        MotionCellEntry e = {sq(vx, vy), vx, vy, k % cols, k / cols};
        status |= ComHeapQueue_push(&st->sortQueue, &e);
        status |= ComVector_pushBack(&st->cellsInOrder, &e);
    }
    status |= drainSorted(st);

    // Mean of the middle quarter of the cells by magnitude.
    const int32_t a = 3 * n / 8, b = 5 * n / 8;
    double mx = 0.0, my = 0.0, mk = 0.0;
    // The middle quarter is taken from the descending order, so n 100 uses indices 37 to 61. For n
    // 1 the range is empty and the mean stays zero.
    if (b > a && st->cellsSorted.size >= b) {
        for (int32_t i = a; i < b; ++i) {
            const MotionCellEntry* e = static_cast<const MotionCellEntry*>(ComVector_at(&st->cellsSorted, i));
            mx += e->vx;
            my += e->vy;
            mk += e->key;
        }
        mx /= (b - a);
        my /= (b - a);
        mk /= (b - a);
    }
    // The stored mean and mean energy are twice the middle-quarter averages. mx and my stay
    // undoubled and are the reference for the relative vectors below.
    s->meanVector[0] = 2.0 * mx;
    s->meanVector[1] = 2.0 * my;
    s->meanEnergy2 = 2.0 * mk;
    // T is the larger of the squared stored mean and meanEnergy2, plus thresholdOffset. Example:
    // mean (2, 0) and meanEnergy2 6 give max(4, 6) + 1 = 7.
    const double T = (sq(s->meanVector[0], s->meanVector[1]) > s->meanEnergy2
                          ? sq(s->meanVector[0], s->meanVector[1])
                          : s->meanEnergy2) +
                     s->thresholdOffset;

    // Second pass: relative vectors and the moving cells.
    status |= emptyAll(st);
    // Lattice vectors are written only when boxes are enabled and the lattice is complete and
    // non-empty.
    const bool writeBoxes = s->motionBoxStatus == 1 && lattice != nullptr &&
                            lattice->vectors != nullptr && lattice->cols > 0 &&
                            lattice->rows > 0 && lattice->step > 0;
    // The whole lattice is zeroed first, 16 bytes per point, so points no cell lands on read (0,
    // 0).
    if (writeBoxes)
        memset(lattice->vectors, 0,
               static_cast<size_t>(lattice->cols) * static_cast<size_t>(lattice->rows) * 16u);
    double sumX = 0.0, sumY = 0.0, sumE = 0.0, vertical = 0.0;
    // Starting at 1 keeps the divisor below nonzero when no cell moves. The moving sums are
    // therefore divided by one more than the number of moving cells.
    int32_t movingCount = 1;
    for (int32_t k = 0; k < n; ++k) {
        const double vx = vectors[2 * k], vy = vectors[2 * k + 1];
        const double dx = vx - mx, dy = vy - my;
        const double kv = sq(vx, vy), kd = sq(dx, dy);
        // The second-pass key is the smaller of the absolute and relative squared magnitudes.
        // Example: v (3, 0) and mx (1, 0) give min(9, 4) = 4. The entry's vector is relative to
        // mx, my.
        MotionCellEntry e = {kv < kd ? kv : kd, dx, dy, k % cols, k / cols};
        status |= ComHeapQueue_push(&st->sortQueue, &e);
        status |= ComVector_pushBack(&st->cellsInOrder, &e);
        const double ex = vx - s->meanVector[0], ey = vy - s->meanVector[1];
        // A cell counts as moving when its distance from the stored doubled mean, not from mx, my,
        // exceeds T.
        const bool moving = sq(ex, ey) > T;
        if (moving) {
            sumX += ex;
            sumY += ey;
            sumE += sq(ex, ey);
            ++movingCount;
        }
        if (writeBoxes) {
            // The cell's grid point in pixels, placed on the lattice by position.
            const int64_t px = static_cast<int64_t>(e.column) * s->cellWidth - lattice->x0;
            const int64_t py = static_cast<int64_t>(e.row) * s->cellHeight - lattice->y0;
            if (px >= 0 && py >= 0 && px % lattice->step == 0 && py % lattice->step == 0) {
                const int64_t lx = px / lattice->step, ly = py / lattice->step;
                if (lx < lattice->cols && ly < lattice->rows) {
                    double* out = lattice->vectors + 2 * (ly * lattice->cols + lx);
                    out[0] = moving ? ex : 0.0;
                    out[1] = moving ? ey : 0.0;
                }
            }
        }
        vertical += vy;
    }
    s->movingVector[0] = sumX / movingCount;
    s->movingVector[1] = sumY / movingCount;
    s->movingEnergy = sumE / movingCount;
    // The vertical mean uses the raw vy of all cells, not only the moving ones.
    s->meanVerticalMotion = n > 0 ? vertical / n : 0.0;
    const int32_t histLen = s->energyHistoryLength >= 1 && s->energyHistoryLength <= 128
                                ? s->energyHistoryLength
                                : 6;
    // The energy ring uses the same fallback length 6 as getGlobalMotionHonor, which reads the
    // slots just before energyHistoryIndex.
    s->energyHistory[s->energyHistoryIndex % histLen] = s->movingEnergy;
    s->energyHistoryIndex = (s->energyHistoryIndex + 1) % histLen;
    status |= drainSorted(st);
    // Labels are cleared every frame. Label 0 means unlabelled, and regions are numbered from 1.
    memset(st->labels, 0, static_cast<size_t>(n) * 4u);

    // Region growing from the strongest seeds.
    const int32_t left = s->roiCells[0] > 1 ? s->roiCells[0] : 1;
    const int32_t top = s->roiCells[1] > 1 ? s->roiCells[1] : 1;
    const int32_t right = s->roiCells[2] < cols - 1 ? s->roiCells[2] : cols - 1;
    const int32_t bottom = s->roiCells[3] < rows - 1 ? s->roiCells[3] : rows - 1;
    int32_t label = 1, bestCount = 0, bestLabel = 1;
    for (int32_t i = 0; i < st->cellsSorted.size; ++i) {
        const MotionCellEntry seed = *static_cast<const MotionCellEntry*>(ComVector_at(&st->cellsSorted, i));
        const int32_t sc = seed.column, sr = seed.row, sk = sr * cols + sc;
        // Seeds are tried in descending key order. The loop stops at the first one below its own
        // cell's seed threshold, even though later cells may have lower thresholds.
        if (seed.key < st->seedThreshold[sk]) break;
        // A three-cell border of the grid never seeds a region.
        if (sc < 3 || sr < 3 || sc >= cols - 3 || sr >= rows - 3) continue;
        if (sc < left || sc >= right || sr < top || sr >= bottom) continue;
        status |= ComHeapQueue_clear(&st->growQueue);
        // Growth keys come from cellsInOrder, indexed by cell number, so they are the second-pass
        // keys.
        const MotionCellEntry* se = static_cast<const MotionCellEntry*>(ComVector_at(&st->cellsInOrder, sk));
        MotionGrowEntry g0 = {sc, sr, se->key};
        status |= ComHeapQueue_push(&st->growQueue, &g0);
        int32_t count = 0;
        const float growT = st->growThreshold[sk];
        while (st->growQueue.vector.size > 0) {
            const MotionGrowEntry g = *static_cast<const MotionGrowEntry*>(ComHeapQueue_top(&st->growQueue));
            status |= ComHeapQueue_pop(&st->growQueue);
            const int32_t k = g.row * cols + g.column;
            const int32_t l = st->labels[k];
            // Popping a cell that belongs to an earlier region ends this region's growth.
            if (l != 0 && l < label) break;
            // A cell can be pushed more than once before it is labelled; later copies are skipped
            // here.
            if (l == label) continue;
            // The queue pops the largest key first. The first key below the seed cell's grow
            // threshold therefore means no remaining entry qualifies.
            if (g.key < growT) break;
            const int32_t nb[4][2] = {{g.column + 1, g.row}, {g.column - 1, g.row},
                                      {g.column, g.row + 1}, {g.column, g.row - 1}};
            // Neighbours must stay within columns [left, right) and rows [top, bottom).
            const bool ok[4] = {g.column + 1 < right, g.column > left, g.row + 1 < bottom,
                                g.row > top};
            for (int q = 0; q < 4; ++q) {
                if (!ok[q]) continue;
                const int32_t nk = nb[q][1] * cols + nb[q][0];
                if (st->labels[nk] != 0) continue;
                const MotionCellEntry* ne = static_cast<const MotionCellEntry*>(ComVector_at(&st->cellsInOrder, nk));
                MotionGrowEntry ng = {nb[q][0], nb[q][1], ne->key};
                status |= ComHeapQueue_push(&st->growQueue, &ng);
            }
            st->labels[k] = label;
            ++count;
        }
        // On equal counts the earlier label stays best. When no region grows, no cell carries
        // label 1 and the region vector comes out zero.
        if (count > bestCount) {
            bestCount = count;
            bestLabel = label;
        }
        // A seed that labels nothing does not use up a label.
        if (count > 0) ++label;
    }

    // Vector of the largest region.
    double rx = 0.0, ry = 0.0;
    int32_t rc = 0;
    for (int32_t k = 0; k < n; ++k) {
        if (st->labels[k] != bestLabel) continue;
        const MotionCellEntry* e = static_cast<const MotionCellEntry*>(ComVector_at(&st->cellsInOrder, k));
        // Adding mx, my back recovers each raw vector. regionVector is therefore twice the mean
        // raw vector of the best region, the same scaling as meanVector.
        rx += e->vx + mx;
        ry += e->vy + my;
        ++rc;
    }
    s->regionVector[0] = rc > 0 ? 2.0 * rx / rc : 0.0;
    s->regionVector[1] = rc > 0 ? 2.0 * ry / rc : 0.0;
    // Exponential smoothing with factor 1/8: smoothed 0 and region 8 give 1.
    s->smoothedRegionVector[0] += (s->regionVector[0] - s->smoothedRegionVector[0]) * 0.125;
    s->smoothedRegionVector[1] += (s->regionVector[1] - s->smoothedRegionVector[1]) * 0.125;
    // movingArea is the best region's cell count times the cell size in pixels, which
    // getTargetExposureTime compares with fractions of roiArea. Example: 20 cells of 16 x 16 give
    // 5120.
    s->movingArea = static_cast<int32_t>(static_cast<int64_t>(s->cellWidth) * bestCount * s->cellHeight);
    s->framesProcessed += 1;
    return status;
}
