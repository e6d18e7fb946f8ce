// Warp meshes: grids of vertices, each with a destination pixel position and the source position
// that point maps to. BlockBuffer is the bare mesh; AuxStore adds its region and cell size and
// builds its own regular grid.
#ifndef MOTION_MODELS_WARPMESH_H
#define MOTION_MODELS_WARPMESH_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/geometry/Mat33.h"

enum { WARP_MESH_MAX_VERTICES = 16384, WARP_MESH_MIN_CELL = 8, AUX_STORE_BUFFER_SIZE = 409600 };

// A source coordinate at or above this value marks a vertex as unusable.
#define WARP_MESH_UNUSABLE 16777216.0

// Vertex (i, j) is element j * nx + i of every array.
struct BlockBuffer {
    int32_t nx;
    int32_t ny;
    double* X;
    double* Y;
    int32_t* dstX;
    int32_t* dstY;
    ComHeap* heap;
};

// Begins with the fields of BlockBuffer so that the warp reads either record the same way.
struct AuxStore {
    int32_t nx;
    int32_t ny;
    double* X;
    double* Y;
    int32_t* dstX;
    int32_t* dstY;
    ComHeap* heap;
    int32_t region[4];
    int32_t cellWidth;
    int32_t cellHeight;
};

// Heap bytes of nx x ny vertices; 0xFFFFFFFF for negative counts or a size beyond 32 bits.
uint32_t BlockBuffer_getSize(int32_t nx, int32_t ny);
uint32_t BlockBuffer_construct(BlockBuffer* mesh, ComHeap* heap);
uint32_t BlockBuffer_destroy(BlockBuffer* mesh);
uint32_t BlockBuffer_create(BlockBuffer* mesh, int32_t nx, int32_t ny);
uint32_t BlockBuffer_buildRegular(BlockBuffer* mesh, int32_t width, int32_t height, int32_t cellWidth,
                                  int32_t cellHeight);
uint32_t BlockBuffer_mapMatrix(BlockBuffer* mesh, const Mat33* m);
uint32_t BlockBuffer_clampSource(BlockBuffer* mesh, const int32_t* rect);

uint32_t AuxStore_getBufferSize(void);
uint32_t AuxStore_construct(AuxStore* store, ComHeap* heap);
uint32_t AuxStore_destroy(AuxStore* store);
uint32_t AuxStore_buildGrid(AuxStore* store, const int32_t* region, int32_t cellWidth, int32_t cellHeight);
uint32_t AuxStore_build(AuxStore* store, const void* context, const int32_t* region, int32_t side);
uint32_t AuxStore_buildDivided(AuxStore* store, const void* bounds, int32_t width, int32_t height, int32_t divisions);
uint32_t AuxStore_buildStrips(AuxStore* store, const void* context, int32_t width, int32_t height, int32_t divisions);
uint32_t AuxStore_buildSquare(AuxStore* store, const void* context, int32_t width, int32_t height, int32_t side);
uint32_t AuxStore_buildRectDivided(AuxStore* store, const void* context, const int32_t* region, int32_t divisions);
uint32_t AuxStore_mapMatrix(AuxStore* store, const Mat33* m);
uint32_t AuxStore_copy(AuxStore* store, const AuxStore* other);

#endif
