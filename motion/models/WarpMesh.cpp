// Warp meshes over the engine heap.
#include "motion/models/WarpMesh.h"

#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/models/ModelsLog.h"

namespace {

// |w| below this marks a vertex whose destination maps to infinity.
const double kMinDivisor = 1e-12;

// Each array goes back to the record's heap and its pointer is cleared only when ComHeap_free
// reports 0. nx and ny are left for callers to clear.
void freeArrays(BlockBuffer* m) {
    if (m->X && ComHeap_free(m->heap, m->X) == 0) m->X = nullptr;
    if (m->Y && ComHeap_free(m->heap, m->Y) == 0) m->Y = nullptr;
    if (m->dstX && ComHeap_free(m->heap, m->dstX) == 0) m->dstX = nullptr;
    if (m->dstY && ComHeap_free(m->heap, m->dstY) == 0) m->dstY = nullptr;
}

// Frees the old arrays and allocates nx * ny vertices; the counts are stored by the caller.
uint32_t allocArrays(BlockBuffer* m, int32_t nx, int32_t ny) {
    freeArrays(m);
    // Every vertex takes 24 bytes: two doubles of source position and two int32 of destination,
    // the figure BlockBuffer_getSize reports. 209 vertices take 1672 bytes for X and for Y, and
    // 836 for dstX and for dstY.
    uint32_t n = static_cast<uint32_t>(nx) * static_cast<uint32_t>(ny);
    m->X = static_cast<double*>(ComHeap_alloc(m->heap, n * 8u));
    m->Y = static_cast<double*>(ComHeap_alloc(m->heap, n * 8u));
    m->dstX = static_cast<int32_t*>(ComHeap_alloc(m->heap, n * 4u));
    m->dstY = static_cast<int32_t*>(ComHeap_alloc(m->heap, n * 4u));
    // Arrays that did allocate stay assigned after a failure, and the next freeArrays releases
    // them.
    if (!m->X || !m->Y || !m->dstX || !m->dstY) return COM_E_NO_MEMORY;
    return 0;
}

// The matrix maps destination to source. Each (dstX, dstY, 1) is multiplied by the row-major 3x3
// matrix and divided by its third component. The destination arrays are only read, so a mesh can
// be remapped any number of times.
void mapVertices(BlockBuffer* m, const Mat33* h) {
    const double* k = h->m;
    int32_t n = m->nx * m->ny;
    for (int32_t i = 0; i < n; ++i) {
        double x = m->dstX[i], y = m->dstY[i];
        double w = k[8] + (k[6] * x + k[7] * y);
        // A near-zero divisor marks both coordinates WARP_MESH_UNUSABLE instead of dividing;
        // warpCell skips cells with such a corner when clipping.
        if (w < kMinDivisor && w > -kMinDivisor) {
            m->X[i] = WARP_MESH_UNUSABLE;
            m->Y[i] = WARP_MESH_UNUSABLE;
            continue;
        }
        m->X[i] = (k[2] + (k[0] * x + k[1] * y)) / w;
        m->Y[i] = (k[5] + (k[3] * x + k[4] * y)) / w;
    }
}

// This holds only while AuxStore begins with exactly BlockBuffer's fields in the same order, which
// lets the store share freeArrays, allocArrays and mapVertices.
BlockBuffer* asMesh(AuxStore* s) { return reinterpret_cast<BlockBuffer*>(s); }

// Each division is rounded down to a multiple of 16 by clearing the low four bits, then raised to
// WARP_MESH_MIN_CELL. 1080 / 16 = 67 gives 64, while 100 / 16 = 6 gives 0 and so 8.
int32_t roundedSide(int32_t length, int32_t divisions) {
    int32_t side = (length / divisions) & ~15;
    return side < WARP_MESH_MIN_CELL ? WARP_MESH_MIN_CELL : side;
}

}  // namespace

// The size is formed in 64 bits so large counts cannot wrap. 0xFFFFFFFF is the error value, so any
// larger size reports it.
uint32_t BlockBuffer_getSize(int32_t nx, int32_t ny) {
    if (nx < 0 || ny < 0) return 0xFFFFFFFFu;
    uint64_t bytes = static_cast<uint64_t>(nx) * static_cast<uint64_t>(ny) * 24u;
    return bytes > 0xFFFFFFFEu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

uint32_t BlockBuffer_construct(BlockBuffer* mesh, ComHeap* heap) {
    if (!mesh) return COM_E_INVALID_ARG;
    memset(mesh, 0, sizeof *mesh);
    mesh->heap = heap;
    return 0;
}

uint32_t BlockBuffer_destroy(BlockBuffer* mesh) {
    if (!mesh) return COM_E_INVALID_ARG;
    freeArrays(mesh);
    return 0;
}

// The counts are set before allocating and cleared on failure, so the record never claims vertices
// its arrays may not hold. No vertex values are written here.
uint32_t BlockBuffer_create(BlockBuffer* mesh, int32_t nx, int32_t ny) {
    if (!mesh || nx < 0 || ny < 0 || BlockBuffer_getSize(nx, ny) == 0xFFFFFFFFu) return COM_E_INVALID_ARG;
    mesh->nx = nx;
    mesh->ny = ny;
    uint32_t st = allocArrays(mesh, nx, ny);
    if (st) mesh->nx = mesh->ny = 0;
    return st;
}

uint32_t BlockBuffer_buildRegular(BlockBuffer* mesh, int32_t width, int32_t height, int32_t cellWidth,
                                  int32_t cellHeight) {
    if (!mesh || width < 0 || height < 0 || cellWidth < 1 || cellHeight < 1) return COM_E_INVALID_ARG;
    // Each axis gets one vertex more than the rounded-up cell count. Width 100 with cells of 32
    // gives (100 + 31) / 32 + 1 = 5 vertices at 0, 32, 64, 96 and 100, so the last cell is 4
    // pixels wide.
    int32_t nx = (width + cellWidth - 1) / cellWidth + 1;
    int32_t ny = (height + cellHeight - 1) / cellHeight + 1;
    uint32_t st = BlockBuffer_create(mesh, nx, ny);
    if (st) return st;
    for (int32_t j = 0; j < ny; ++j)
        for (int32_t i = 0; i < nx; ++i) {
            int32_t k = j * nx + i;
            int64_t x = static_cast<int64_t>(i) * cellWidth, y = static_cast<int64_t>(j) * cellHeight;
            mesh->dstX[k] = static_cast<int32_t>(x < width ? x : width);
            mesh->dstY[k] = static_cast<int32_t>(y < height ? y : height);
            mesh->X[k] = mesh->dstX[k];
            mesh->Y[k] = mesh->dstY[k];
        }
    return 0;
}

uint32_t BlockBuffer_mapMatrix(BlockBuffer* mesh, const Mat33* m) {
    if (!mesh || !m) return COM_E_INVALID_ARG;
    mapVertices(mesh, m);
    return 0;
}

// rect is {x0, y0, x1, y1}; X is held in [x0, x1 - 2] and Y in [y0, y1 - 2]. The upper clamp runs
// last, so it wins for a rect under 2 pixels, and unusable markers become the upper bound.
uint32_t BlockBuffer_clampSource(BlockBuffer* mesh, const int32_t* rect) {
    if (!mesh || !rect) return COM_E_INVALID_ARG;
    const double x0 = rect[0], y0 = rect[1], xm = rect[2] - 2.0, ym = rect[3] - 2.0;
    int32_t n = mesh->nx * mesh->ny;
    for (int32_t i = 0; i < n; ++i) {
        double x = mesh->X[i] > x0 ? mesh->X[i] : x0;  // a NaN becomes the lower bound
        double y = mesh->Y[i] > y0 ? mesh->Y[i] : y0;
        mesh->X[i] = x < xm ? x : xm;
        mesh->Y[i] = y < ym ? y : ym;
    }
    return 0;
}

uint32_t AuxStore_getBufferSize(void) { return AUX_STORE_BUFFER_SIZE; }

uint32_t AuxStore_construct(AuxStore* store, ComHeap* heap) {
    if (!store) return COM_E_INVALID_ARG;
    memset(store, 0, sizeof *store);
    store->heap = heap;
    return 0;
}

uint32_t AuxStore_destroy(AuxStore* store) {
    if (!store) return COM_E_INVALID_ARG;
    freeArrays(asMesh(store));
    return 0;
}

// region is {x0, y0, x1, y1}, with the far edges included. For {0, 0, 1920, 1080} and cells of 64
// the counts are (1920 + 63) / 64 + 1 = 31 and (1080 + 63) / 64 + 1 = 18, giving 558 vertices. The
// last column and row are clamped onto the edges.
uint32_t AuxStore_buildGrid(AuxStore* store, const int32_t* region, int32_t cellWidth, int32_t cellHeight) {
    if (!store || !region) return COM_E_INVALID_ARG;
    if (cellWidth < WARP_MESH_MIN_CELL || cellHeight < WARP_MESH_MIN_CELL || region[2] < region[0] ||
        region[3] < region[1])
        return COM_E_INVALID_ARG;
    const int32_t x0 = region[0], y0 = region[1], x1 = region[2], y1 = region[3];
    int64_t nx = (static_cast<int64_t>(x1) - x0 + cellWidth - 1) / cellWidth + 1;
    int64_t ny = (static_cast<int64_t>(y1) - y0 + cellHeight - 1) / cellHeight + 1;
    if (nx * ny > WARP_MESH_MAX_VERTICES) {
        // The refused grid is not stored: the record keeps describing its current arrays.
        MODELS_LOGE("AuxStore: grid of %lld x %lld vertices exceeds %d", static_cast<long long>(nx),
                    static_cast<long long>(ny), WARP_MESH_MAX_VERTICES);
        return COM_E_INVALID_ARG;
    }
    // On failure the counts drop to 0, while the region and cell sizes keep the previous grid's
    // values.
    uint32_t st = allocArrays(asMesh(store), static_cast<int32_t>(nx), static_cast<int32_t>(ny));
    if (st) {
        store->nx = store->ny = 0;
        return st;
    }
    store->nx = static_cast<int32_t>(nx);
    store->ny = static_cast<int32_t>(ny);
    memcpy(store->region, region, sizeof store->region);
    store->cellWidth = cellWidth;
    store->cellHeight = cellHeight;
    int32_t k = 0;
    for (int32_t j = 0; j < store->ny; ++j) {
        int64_t yy = static_cast<int64_t>(y0) + static_cast<int64_t>(j) * cellHeight;
        int32_t y = static_cast<int32_t>(yy < y1 ? yy : y1);
        for (int32_t i = 0; i < store->nx; ++i, ++k) {
            int64_t xx = static_cast<int64_t>(x0) + static_cast<int64_t>(i) * cellWidth;
            int32_t x = static_cast<int32_t>(xx < x1 ? xx : x1);
            store->dstX[k] = x;
            store->dstY[k] = y;
            store->X[k] = x;
            store->Y[k] = y;
        }
    }
    return 0;
}

uint32_t AuxStore_build(AuxStore* store, const void* context, const int32_t* region, int32_t side) {
    if (!store || !context || !region) return COM_E_INVALID_ARG;
    return AuxStore_buildGrid(store, region, side, side);
}

// Below 2 divisions one cell covers the frame, which buildGrid refuses if a side is under
// WARP_MESH_MIN_CELL. Otherwise the square side comes from the shorter side: 64 for 1920 x 1080 in
// 16 divisions.
uint32_t AuxStore_buildDivided(AuxStore* store, const void* bounds, int32_t width, int32_t height, int32_t divisions) {
    if (!store || !bounds) return COM_E_INVALID_ARG;
    int32_t region[4] = {0, 0, width, height};
    if (divisions < 2) return AuxStore_buildGrid(store, region, width, height);
    int32_t side = roundedSide(width < height ? width : height, divisions);
    return AuxStore_buildGrid(store, region, side, side);
}

// Cells span the full width, so each vertex row holds two vertices and the mesh is a stack of
// horizontal strips.
uint32_t AuxStore_buildStrips(AuxStore* store, const void* context, int32_t width, int32_t height, int32_t divisions) {
    if (!store || !context) return COM_E_INVALID_ARG;
    int32_t region[4] = {0, 0, width, height};
    int32_t ch = divisions >= 2 ? roundedSide(height, divisions) : height;
    return AuxStore_buildGrid(store, region, width, ch);
}

uint32_t AuxStore_buildSquare(AuxStore* store, const void* context, int32_t width, int32_t height, int32_t side) {
    if (!store || !context) return COM_E_INVALID_ARG;
    int32_t region[4] = {0, 0, width, height};
    return AuxStore_buildGrid(store, region, side, side);
}

uint32_t AuxStore_buildRectDivided(AuxStore* store, const void* context, const int32_t* region, int32_t divisions) {
    if (!store || !context || !region) return COM_E_INVALID_ARG;
    int32_t w = region[2] - region[0], h = region[3] - region[1];
    if (divisions < 2) return AuxStore_buildGrid(store, region, w, h);
    int32_t side = roundedSide(w < h ? w : h, divisions);
    return AuxStore_buildGrid(store, region, side, side);
}

uint32_t AuxStore_mapMatrix(AuxStore* store, const Mat33* m) {
    if (!store || !m) return COM_E_INVALID_ARG;
    mapVertices(asMesh(store), m);
    return 0;
}

// The target is rebuilt only when its layout differs or it has no arrays; otherwise it is
// overwritten in place. A source that was never built fails in buildGrid, because its cell sizes
// of 0 are below the minimum.
uint32_t AuxStore_copy(AuxStore* store, const AuxStore* other) {
    if (!store || !other) return COM_E_INVALID_ARG;
    if (memcmp(store->region, other->region, sizeof store->region) != 0 || store->cellWidth != other->cellWidth ||
        store->cellHeight != other->cellHeight || store->nx != other->nx || store->ny != other->ny || !store->X) {
        // Clearing first means a refused rebuild leaves an empty store, never counts that disagree
        // with its arrays.
        freeArrays(asMesh(store));
        store->nx = store->ny = 0;
        uint32_t st = AuxStore_buildGrid(store, other->region, other->cellWidth, other->cellHeight);
        if (st) return st;
    }
    int32_t n = store->nx * store->ny;
    memcpy(store->X, other->X, sizeof(double) * n);
    memcpy(store->Y, other->Y, sizeof(double) * n);
    memcpy(store->dstX, other->dstX, sizeof(int32_t) * n);
    memcpy(store->dstY, other->dstY, sizeof(int32_t) * n);
    return 0;
}
