// Block-search meshes and their pyramid.
#include "motion/engine/MotionMesh.h"

#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"

namespace {

// Integer division that yields 0 when the divisor is 0. A zero cell size therefore gives a single
// column or row, because the callers add 1 (0 + 1).
inline int32_t quot(int32_t a, int32_t b) { return b ? a / b : 0; }
// Subtracts in unsigned arithmetic, so overflow wraps modulo 2^32 and is defined; INT32_MIN minus
// 1 gives INT32_MAX.
inline int32_t wsub(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b)); }
// Adds with the same wrap-around as wsub, so sums of Q15 positions never reach signed overflow.
inline int32_t wadd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
// Shifts through unsigned so negative values and bits moved into the sign are defined. It builds
// Q15 values: 3 << 15 gives 98304, and 100 px gives 3276800.
inline int32_t wshl(int32_t a, int s) { return static_cast<int32_t>(static_cast<uint32_t>(a) << s); }

// Converts a double to int32 by truncating toward zero. NaN gives 0 and out-of-range values
// saturate, so 3.9 gives 3, -3.9 gives -3 and 1e10 gives INT32_MAX. A plain cast of such values
// would be undefined.
int32_t truncSat(double v) {
    // NaN is the only value that compares unequal to itself.
    if (!(v == v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// Counts grid vertices as (columns + 1) times (rows + 1) in 64 bits. For 1920x1080 with 64x64
// cells that is 31 * 17 = 527.
uint64_t vertexCount(int32_t w, int32_t h, int32_t cw, int32_t ch) {
    int64_t c = static_cast<int64_t>(quot(w, cw)) + 1, r = static_cast<int64_t>(quot(h, ch)) + 1;
    // A negative width with a positive cell size makes a negative count (width -200, cell 64 gives
    // -3 + 1 = -2), which becomes 0 vertices.
    if (c < 0 || r < 0) return 0;
    return static_cast<uint64_t>(c) * static_cast<uint64_t>(r);
}

// Narrows a size to 32 bits. Anything above 0xFFFFFFFE becomes 0xFFFFFFFF, the value the size
// functions treat as "does not fit".
uint32_t clamp32(uint64_t v) { return v > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<uint32_t>(v); }

// Shared by the forward and backward corner builders: sign +1 forward, -1 backward.
uint32_t toBlockBuffer(const MotionMesh* mesh, BlockBuffer* buffer, int32_t lane, int32_t k, double s, double t,
                       bool forward) {
    // The lane picks one of the four samples, so it must be 0..3. The buffer is recreated whenever
    // its grid differs from the mesh or it has no X array, so one buffer can serve meshes of
    // several sizes.
    if (!mesh || !buffer || lane < 0 || lane > 3) return COM_E_INVALID_ARG;
    if (buffer->nx != mesh->cols || buffer->ny != mesh->rows || !buffer->X) {
        uint32_t st = BlockBuffer_create(buffer, mesh->cols, mesh->rows);
        if (st) return st;
    }
    // Converts Q15 positions to pixels.
    const double q = 1.0 / 32768.0;
    // Computes the residual multiplier (2 * lane + 1) * k with wrap-around. Lane 1 with k = 2
    // gives 6.
    const int32_t m = static_cast<int32_t>(static_cast<uint32_t>(2 * lane + 1) * static_cast<uint32_t>(k));
    const int32_t n = mesh->cols * mesh->rows;
    for (int32_t i = 0; i < n; ++i) {
        const MotionVertex& v = mesh->vertices[i];
        // X0 and Y0 are the grid position in pixels after scaling by s. A base of 64 px (2097152
        // in Q15) with s = 0.5 gives X0 = 32.
        double X0 = v.base[0] * s * q, Y0 = v.base[1] * s * q;
        // Adding 0.5 before truncation rounds halves upward for non-negative positions, so 32.5
        // becomes 33 and 32.4 becomes 32.
        buffer->dstX[i] = truncSat(X0 + 0.5);
        buffer->dstY[i] = truncSat(Y0 + 0.5);
        double mx = static_cast<double>(m) * v.residual[0], my = static_cast<double>(m) * v.residual[1];
        if (forward) {
            // Moves from X0 toward the lane sample shifted by the residual, with weight 2(1 - t).
            // At t = 0.5 the full offset applies, t = 1 leaves X0 and t = 0 doubles the offset. X0
            // = 32 with a target of 34 gives 34 at t = 0.5.
            buffer->X[i] = X0 + 2 * (1 - t) * ((v.sample[lane][0] * s + mx) * q - X0);
            buffer->Y[i] = Y0 + 2 * (1 - t) * ((v.sample[lane][1] * s + my) * q - Y0);
        } else {
            // The backward buffer subtracts the residual and weights by 2t. At t = 0.5 it uses the
            // same full offset as the forward one, and t = 0 leaves X0.
            buffer->X[i] = X0 + 2 * t * ((v.sample[lane][0] * s - mx) * q - X0);
            buffer->Y[i] = Y0 + 2 * t * ((v.sample[lane][1] * s - my) * q - Y0);
        }
    }
    return 0;
}

// Brings a full-resolution transform to a level: translations divided, perspective multiplied.
void scaleTransform(Mat33* m, double div) {
    // For a row-major homography H this computes S H S^-1 with S = diag(1/div, 1/div, 1). Entries
    // (0,2) and (1,2) are divided, entries (2,0) and (2,1) are multiplied, and the rest are
    // unchanged.
    m->m[2] /= div;
    m->m[5] /= div;
    m->m[6] *= div;
    m->m[7] *= div;
}

}  // namespace

// Returns 2048 bytes of headroom plus one MotionVertex per vertex, clamped to 32 bits. With 527
// vertices of 64 bytes that is 2048 + 33728 = 35776.
uint32_t MotionMesh_getBufferSize(int32_t width, int32_t height, int32_t cellWidth, int32_t cellHeight) {
    return clamp32(2048u + vertexCount(width, height, cellWidth, cellHeight) * sizeof(MotionVertex));
}

uint32_t MotionMesh_getBlockBufferSize(int32_t width, int32_t height, int32_t cellWidth, int32_t cellHeight) {
    // Uses the same grid of columns and rows that MotionMesh_create builds.
    uint32_t b = BlockBuffer_getSize(quot(width, cellWidth) + 1, quot(height, cellHeight) + 1);
    // An all-ones size from BlockBuffer_getSize is passed on unchanged, so the overflow mark
    // cannot be turned into a small wrapped sum.
    return b == 0xFFFFFFFFu ? b : clamp32(static_cast<uint64_t>(b) + 2048u);
}

// Zeroing leaves vertices null and cols/rows at 0. That is why destroy, create and copy can be
// called on a freshly constructed mesh.
uint32_t MotionMesh_construct(MotionMesh* mesh, ComHeap* heap) {
    if (!mesh || !heap) return COM_E_INVALID_ARG;
    memset(mesh, 0, sizeof *mesh);
    mesh->heap = heap;
    return 0;
}

uint32_t MotionMesh_destroy(MotionMesh* mesh) {
    if (!mesh) return COM_E_INVALID_ARG;
    // The pointer is cleared only when the heap reports a successful free. A failed free keeps it,
    // and later calls will try again.
    if (mesh->vertices && ComHeap_free(mesh->heap, mesh->vertices) == 0) mesh->vertices = nullptr;
    return 0;
}

uint32_t MotionMesh_create(MotionMesh* mesh, int32_t width, int32_t height, int32_t cellWidth, int32_t cellHeight) {
    // Zero cell sizes are accepted; through quot they give one column or row.
    if (!mesh || width < 0 || height < 0 || cellWidth < 0 || cellHeight < 0) return COM_E_INVALID_ARG;
    uint64_t n = vertexCount(width, height, cellWidth, cellHeight);
    // The byte size is checked before it is narrowed to the 32-bit allocation size.
    if (n * sizeof(MotionVertex) > 0xFFFFFFF0u) return COM_E_INVALID_ARG;
    // Frees any earlier grid, so create can be called again on the same mesh.
    MotionMesh_destroy(mesh);
    mesh->width = width;
    mesh->height = height;
    mesh->cellWidth = cellWidth;
    mesh->cellHeight = cellHeight;
    // There is one vertex at each cell boundary plus one at the far edge. Width 100 with cells of
    // 32 gives 3 + 1 = 4 columns.
    mesh->cols = quot(width, cellWidth) + 1;
    mesh->rows = quot(height, cellHeight) + 1;
    mesh->vertices = static_cast<MotionVertex*>(ComHeap_alloc(mesh->heap, static_cast<uint32_t>(n * sizeof(MotionVertex))));
    if (!mesh->vertices) return COM_E_NO_MEMORY;
    for (int32_t r = 0; r < mesh->rows; ++r)
        for (int32_t j = 0; j < mesh->cols; ++j) {
            MotionVertex& v = mesh->vertices[r * mesh->cols + j];
            memset(&v, 0, sizeof v);
            int64_t x = static_cast<int64_t>(j) * cellWidth, y = static_cast<int64_t>(r) * cellHeight;
            // The last column and row sit exactly on the image edge even when the size is not a
            // multiple of the cell. In the 100/32 case the columns are at x = 0, 32, 64, 100
            // rather than 96.
            if (x > width || j == mesh->cols - 1) x = width;
            if (y > height || r == mesh->rows - 1) y = height;
            v.base[0] = wshl(static_cast<int32_t>(x), 15);
            v.base[1] = wshl(static_cast<int32_t>(y), 15);
            // All four samples start at the grid position, which means zero motion.
            for (int s = 0; s < 4; ++s) {
                v.sample[s][0] = v.base[0];
                v.sample[s][1] = v.base[1];
            }
        }
    return 0;
}

// dst must already be constructed, because a new vertex array is allocated from dst's own heap.
uint32_t MotionMesh_copy(MotionMesh* dst, const MotionMesh* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    uint32_t n = static_cast<uint32_t>(src->cols) * static_cast<uint32_t>(src->rows);
    if (dst->vertices && dst->cols == src->cols && dst->rows == src->rows) {
        // Same vertex count: the copy reuses the vertices it has (snapshots taken every
        // search iteration allocate nothing).
        dst->width = src->width;
        dst->height = src->height;
        dst->cellWidth = src->cellWidth;
        dst->cellHeight = src->cellHeight;
        // The byte count comes from src's grid, and nothing is copied when src has no vertices.
        if (n && src->vertices) memcpy(dst->vertices, src->vertices, n * sizeof(MotionVertex));
        return 0;
    }
    // The grid sizes differ, or dst has no vertices: the old array is freed and one matching src
    // is allocated.
    MotionMesh_destroy(dst);
    dst->width = src->width;
    dst->height = src->height;
    dst->cellWidth = src->cellWidth;
    dst->cellHeight = src->cellHeight;
    dst->cols = src->cols;
    dst->rows = src->rows;
    dst->vertices = static_cast<MotionVertex*>(ComHeap_alloc(dst->heap, n * sizeof(MotionVertex)));
    if (!dst->vertices) return COM_E_NO_MEMORY;
    if (n && src->vertices) memcpy(dst->vertices, src->vertices, n * sizeof(MotionVertex));
    return 0;
}

// For each vertex, ta's motion is halved and stored as prior, in units where one pixel is q.
// Samples 0 and 2 are base plus and minus that prior. Sample 1 maps the forward half-way point
// through tb, and sample 3 maps the backward half-way point through the inverse of tc. Residuals
// are cleared.
uint32_t MotionMesh_setFromTransforms(MotionMesh* mesh, const Mat33* ta, const Mat33* tb, const Mat33* tc, int32_t k) {
    if (!mesh || !ta) return COM_E_INVALID_ARG;
    // A mesh that was never created has nothing to set.
    if (mesh->rows < 1) return 0;
    // q is 32768 / k units per pixel; k = 0 makes q, the priors and the sample offsets all 0. With
    // k = 4, q is 8192.
    const int32_t q = k ? 32768 / k : 0;
    const int32_t n = mesh->cols * mesh->rows;
    for (int32_t i = 0; i < n; ++i) {
        MotionVertex& v = mesh->vertices[i];
        double x = v.base[0] / 32768.0, y = v.base[1] / 32768.0;
        double ax, ay;
        uint32_t st = Mat33_mapPointF(ta, &ax, &ay, x, y);
        if (st) return st;
        // Half the displacement ta predicts at the vertex. If ta moves (10,10) to (13,10), hx is
        // 1.5 px, so the prior is 1.5 * 8192 = 12288 with k = 4.
        double hx = (ax - x) * 0.5, hy = (ay - y) * 0.5;
        v.prior[0] = truncSat(ComMath_round(hx * q));
        v.prior[1] = truncSat(ComMath_round(hy * q));
        v.residual[0] = v.residual[1] = 0;
        for (int c = 0; c < 2; ++c) {
            // Converts the prior back to Q15 pixels: 12288 << 15 / 8192 = 49152, which is 1.5 px.
            int32_t d = q ? static_cast<int32_t>(static_cast<int64_t>(wshl(v.prior[c], 15)) / q) : 0;
            v.sample[0][c] = wadd(v.base[c], d);
            v.sample[2][c] = wsub(v.base[c], d);
        }
        double bx, by;
        st = Mat33_mapPointF(tb, &bx, &by, x + hx, y + hy);
        if (st) return st;
        v.sample[1][0] = truncSat(bx * 32768.0);
        v.sample[1][1] = truncSat(by * 32768.0);
        Mat33 g;
        memset(&g, 0, sizeof g);
        // The inverse is recomputed for every vertex. A failing inversion or mapping returns its
        // status with the earlier vertices already updated.
        st = Mat33_invert(&g, tc);
        if (st) return st;
        double gx, gy;
        st = Mat33_mapPointF(&g, &gx, &gy, x - hx, y - hy);
        if (st) return st;
        v.sample[3][0] = truncSat(gx * 32768.0);
        v.sample[3][1] = truncSat(gy * 32768.0);
    }
    return 0;
}

// Returns every sample to the grid position and clears prior and residual, but leaves cost and
// pinned as they are.
uint32_t MotionMesh_reset(MotionMesh* mesh) {
    if (!mesh) return COM_E_INVALID_ARG;
    const int32_t n = mesh->cols * mesh->rows;
    for (int32_t i = 0; i < n; ++i) {
        MotionVertex& v = mesh->vertices[i];
        for (int s = 0; s < 4; ++s) {
            v.sample[s][0] = v.base[0];
            v.sample[s][1] = v.base[1];
        }
        v.residual[0] = v.residual[1] = v.prior[0] = v.prior[1] = 0;
    }
    return 0;
}

// The fine grid has twice the coarse resolution. Each fine vertex blends the coarse motion (prior
// + residual, doubled into fine pixels) with weights 2/0 on even indices and 1/1 on odd ones, over
// 4. Its own prior must already be set, because the residual is stored as blend minus prior.
uint32_t MotionMesh_upsample(MotionMesh* fine, const MotionMesh* coarse) {
    if (!fine || !coarse || coarse->rows < 1 || coarse->cols < 1) return COM_E_INVALID_ARG;
    for (int32_t R = 0; R < fine->rows; ++R)
        for (int32_t J = 0; J < fine->cols; ++J) {
            // Fine row R lies between coarse rows R/2 and R/2 + 1. R = 3 blends coarse rows 1 and
            // 2 equally, while R = 2 takes coarse row 1 alone.
            int32_t r0 = R >> 1, c0 = J >> 1;
            int32_t r1 = r0 + 1, c1 = c0 + 1;
            // The indices are clamped, so fine vertices beyond the coarse grid repeat its last row
            // or column.
            if (r0 > coarse->rows - 1) r0 = coarse->rows - 1;
            if (r1 > coarse->rows - 1) r1 = coarse->rows - 1;
            if (c0 > coarse->cols - 1) c0 = coarse->cols - 1;
            if (c1 > coarse->cols - 1) c1 = coarse->cols - 1;
            const double wy0 = 2 - (R & 1), wy1 = R & 1, wx0 = 2 - (J & 1), wx1 = J & 1;
            const MotionVertex* a = &coarse->vertices[r0 * coarse->cols + c0];
            const MotionVertex* b = &coarse->vertices[r0 * coarse->cols + c1];
            const MotionVertex* c = &coarse->vertices[r1 * coarse->cols + c0];
            const MotionVertex* d = &coarse->vertices[r1 * coarse->cols + c1];
            auto blend = [&](double va, double vb, double vc, double vd) {
                return truncSat(ComMath_round(((wx0 * va + wx1 * vb) * wy0 + (wx0 * vc + wx1 * vd) * wy1) * 0.25));
            };
            // Doubles the coarse motion because one coarse pixel spans two fine pixels.
            auto total = [](const MotionVertex* v, int cpt) { return static_cast<double>(wshl(wadd(v->prior[cpt], v->residual[cpt]), 1)); };
            MotionVertex& f = fine->vertices[R * fine->cols + J];
            int32_t X = blend(total(a, 0), total(b, 0), total(c, 0), total(d, 0));
            int32_t Y = blend(total(a, 1), total(b, 1), total(c, 1), total(d, 1));
            // Cost is blended with the same weights and rounded, and pinned is cleared for every
            // fine vertex.
            int32_t V = blend(a->cost, b->cost, c->cost, d->cost);
            f.residual[0] = wsub(X, f.prior[0]);
            f.residual[1] = wsub(Y, f.prior[1]);
            f.cost = V;
            f.pinned = 0;
        }
    return 0;
}

// Moves the outer columns to x = 0 and x = width, and the outer rows to y = 0 and y = height, in
// Q15. All four samples shift by the same amount, so each vertex keeps its motion. A base of
// 3276700 snapped to 3276800 adds 100 to every sample.
uint32_t MotionMesh_snapBorders(MotionMesh* mesh) {
    if (!mesh) return COM_E_INVALID_ARG;
    if (mesh->cols < 1 || mesh->rows < 1) return 0;
    auto snap = [](MotionVertex* v, int c, int32_t target) {
        int32_t d = wsub(target, v->base[c]);
        for (int s = 0; s < 4; ++s) v->sample[s][c] = wadd(v->sample[s][c], d);
        v->base[c] = target;
    };
    for (int32_t r = 0; r < mesh->rows; ++r) {
        // With a single column the first and last vertex are the same, so the second snap wins and
        // x ends at width.
        snap(&mesh->vertices[r * mesh->cols], 0, 0);
        snap(&mesh->vertices[r * mesh->cols + mesh->cols - 1], 0, wshl(mesh->width, 15));
    }
    for (int32_t j = 0; j < mesh->cols; ++j) {
        snap(&mesh->vertices[j], 1, 0);
        snap(&mesh->vertices[(mesh->rows - 1) * mesh->cols + j], 1, wshl(mesh->height, 15));
    }
    return 0;
}

uint32_t MotionMesh_toBlockBufferForward(const MotionMesh* mesh, BlockBuffer* buffer, int32_t lane, int32_t k,
                                         double scale, double t) {
    // Forward variant: the residual is added and the offset is weighted by 2(1 - t).
    return toBlockBuffer(mesh, buffer, lane, k, scale, t, true);
}

uint32_t MotionMesh_toBlockBufferBackward(const MotionMesh* mesh, BlockBuffer* buffer, int32_t lane, int32_t k,
                                          double scale, double t) {
    // Backward variant: the residual is subtracted and the offset is weighted by 2t.
    return toBlockBuffer(mesh, buffer, lane, k, scale, t, false);
}

// Moves each border point to the frame edge and shifts X or Y by the same amount, keeping its
// offset from the point. The difference uses the point with its sign bit cleared. Width 1920 with
// dstX 1919 and X 1921 gives X 1922 and dstX 1920. Empty buffers are left alone.
uint32_t BlockBuffer_snapBorders(BlockBuffer* b, int32_t width, int32_t height) {
    if (!b || b->nx < 1 || b->ny < 1) return 0;
    for (int32_t r = 0; r < b->ny; ++r) {
        int32_t first = r * b->nx, last = first + b->nx - 1;
        b->X[first] += -static_cast<double>(b->dstX[first] & 0x7FFFFFFF);
        b->dstX[first] = 0;
        b->X[last] += width - static_cast<double>(b->dstX[last] & 0x7FFFFFFF);
        b->dstX[last] = width;
    }
    for (int32_t j = 0; j < b->nx; ++j) {
        int32_t first = j, last = (b->ny - 1) * b->nx + j;
        b->Y[first] += -static_cast<double>(b->dstY[first] & 0x7FFFFFFF);
        b->dstY[first] = 0;
        b->Y[last] += height - static_cast<double>(b->dstY[last] & 0x7FFFFFFF);
        b->dstY[last] = height;
    }
    return 0;
}

// Clamps each corner into the frame. Edge points use [0, size], and interior points use [8, size -
// 8], keeping them 8 px from the border.
uint32_t BlockBuffer_clampCorners(BlockBuffer* b, int32_t width, int32_t height) {
    if (!b) return 0;
    for (int32_t r = 0; r < b->ny; ++r)
        for (int32_t j = 0; j < b->nx; ++j) {
            int32_t i = r * b->nx + j;
            bool edgeX = j == 0 || j == b->nx - 1, edgeY = r == 0 || r == b->ny - 1;
            double lx = edgeX ? 0 : 8, hx = edgeX ? width : width - 8;
            double ly = edgeY ? 0 : 8, hy = edgeY ? height : height - 8;
            b->X[i] = b->X[i] < lx ? lx : (b->X[i] > hx ? hx : b->X[i]);
            b->Y[i] = b->Y[i] < ly ? ly : (b->Y[i] > hy ? hy : b->Y[i]);
        }
    return 0;
}

uint32_t MotionMeshPyramid_getBufferSize(int32_t width, int32_t height, int32_t levels, int32_t cellWidth,
                                         int32_t cellHeight) {
    // Starts with 2048 bytes plus one MotionMesh header per level; a negative level count counts
    // as 0.
    uint64_t total = 2048u + static_cast<uint64_t>(levels > 0 ? levels : 0) * sizeof(MotionMesh);
    int32_t w = width, h = height;
    for (int32_t l = 0; l < levels; ++l) {
        total += MotionMesh_getBufferSize(w, h, cellWidth, cellHeight);
        // Each level is (w >> 2) * 2, a quarter rounded down and then doubled, so it is about half
        // and always even. 1920 gives 960 then 480, and 1080 gives 540 then 270. This matches
        // MotionMeshPyramid_create.
        w = (w >> 2) * 2;
        h = (h >> 2) * 2;
    }
    return clamp32(total);
}

// Zeroing leaves meshes null and levels at 0, so destroy and create work on a fresh pyramid.
uint32_t MotionMeshPyramid_construct(MotionMeshPyramid* p, ComHeap* heap) {
    if (!p || !heap) return COM_E_INVALID_ARG;
    memset(p, 0, sizeof *p);
    p->heap = heap;
    return 0;
}

// Frees each level's vertices, then the level array. The pointer is cleared only if that free
// succeeds.
uint32_t MotionMeshPyramid_destroy(MotionMeshPyramid* p) {
    if (!p) return COM_E_INVALID_ARG;
    if (p->meshes) {
        for (int32_t l = 0; l < p->levels; ++l) MotionMesh_destroy(&p->meshes[l]);
        if (ComHeap_free(p->heap, p->meshes) == 0) p->meshes = nullptr;
    }
    return 0;
}

// Rebuilds the pyramid from scratch. With fewer than 1 level it succeeds with an empty pyramid.
uint32_t MotionMeshPyramid_create(MotionMeshPyramid* p, int32_t width, int32_t height, int32_t levels,
                                  int32_t cellWidth, int32_t cellHeight) {
    if (!p) return COM_E_INVALID_ARG;
    MotionMeshPyramid_destroy(p);
    p->width = width;
    p->height = height;
    p->cellWidth = cellWidth;
    p->cellHeight = cellHeight;
    p->levels = 0;
    if (levels < 1) return 0;
    p->meshes = static_cast<MotionMesh*>(ComHeap_alloc(p->heap, static_cast<uint32_t>(levels) * sizeof(MotionMesh)));
    if (!p->meshes) return COM_E_NO_MEMORY;
    int32_t w = width, h = height;
    for (int32_t l = 0; l < levels; ++l) {
        MotionMesh_construct(&p->meshes[l], p->heap);
        // levels is advanced before each mesh is created. A failed create therefore leaves that
        // level counted, so destroy also frees the meshes built so far.
        p->levels = l + 1;
        uint32_t st = MotionMesh_create(&p->meshes[l], w, h, cellWidth, cellHeight);
        if (st) return st;
        w = (w >> 2) * 2;
        h = (h >> 2) * 2;
    }
    return 0;
}

// Recreates dst with src's sizes and then copies each level. Because the grids now match, every
// MotionMesh_copy takes its reuse path.
uint32_t MotionMeshPyramid_copy(MotionMeshPyramid* dst, const MotionMeshPyramid* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    uint32_t st = MotionMeshPyramid_create(dst, src->width, src->height, src->levels, src->cellWidth, src->cellHeight);
    if (st) return st;
    for (int32_t l = 0; l < src->levels; ++l) {
        st = MotionMesh_copy(&dst->meshes[l], &src->meshes[l]);
        if (st) return st;
    }
    return 0;
}

// The transforms are given at full resolution and brought to level 0 by dividing by scale. Each
// later level divides by a further 2. With scale 2, the level 0 translations are halved and the
// level 1 translations are quartered.
uint32_t MotionMeshPyramid_setFromTransforms(MotionMeshPyramid* p, const Mat33* ta, const Mat33* tb, const Mat33* tc,
                                             int32_t k, int32_t scale) {
    if (!p || !ta || !tb || !tc) return COM_E_INVALID_ARG;
    if (p->levels < 1) return 0;
    Mat33 a = *ta, b = *tb, c = *tc;
    const double s = scale;
    scaleTransform(&a, s);
    scaleTransform(&b, s);
    scaleTransform(&c, s);
    for (int32_t l = 0; l < p->levels; ++l) {
        uint32_t st = MotionMesh_setFromTransforms(&p->meshes[l], &a, &b, &c, k);
        if (st) return st;
        scaleTransform(&a, 2.0);
        scaleTransform(&b, 2.0);
        scaleTransform(&c, 2.0);
    }
    return 0;
}

// Stops at the first level whose reset fails and returns its status.
uint32_t MotionMeshPyramid_reset(MotionMeshPyramid* p) {
    if (!p) return COM_E_INVALID_ARG;
    for (int32_t l = 0; l < p->levels; ++l) {
        uint32_t st = MotionMesh_reset(&p->meshes[l]);
        if (st) return st;
    }
    return 0;
}
