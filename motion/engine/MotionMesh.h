// The block-search grid: per vertex the grid position, four sample positions, the motion predicted
// from the global transforms and the local motion found by the search; one grid per pyramid level.
#ifndef MOTION_ENGINE_MOTIONMESH_H
#define MOTION_ENGINE_MOTIONMESH_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/geometry/Mat33.h"
#include "motion/models/WarpMesh.h"

// One grid vertex. setFromTransforms fills its four samples as base plus prior, tb's forward
// point, base minus prior, and tc's inverse backward point.
struct MotionVertex {
    // Each of the four lanes holds an x,y position; the block buffers read one lane at a time.
    int32_t sample[4][2];  // Q15 pixels
    // Grid position in Q15, where one pixel is 32768. MotionMesh_snapBorders moves it to the frame
    // edge.
    int32_t base[2];       // Q15 pixels
    // Motion found beyond the prior. Its unit is one q-th of a pixel, with q = 32768 / k as in
    // setFromTransforms.
    int32_t residual[2];   // vector units
    int32_t prior[2];      // vector units
    // Blended from the coarse level by MotionMesh_upsample with the same weights as the motion.
    int32_t cost;
    // Cleared for every vertex by MotionMesh_upsample.
    int32_t pinned;
};

// A grid of cols x rows vertices stored row by row from the heap. cols is width / cellWidth + 1.
struct MotionMesh {
    ComHeap* heap;
    int32_t width;
    int32_t height;
    int32_t cellWidth;
    int32_t cellHeight;
    int32_t cols;
    int32_t rows;
    // Null until MotionMesh_create succeeds, and after a successful destroy.
    MotionVertex* vertices;
};

// One mesh per level. Each level's size is (previous >> 2) * 2 of the one before, starting at
// width x height.
struct MotionMeshPyramid {
    ComHeap* heap;
    int32_t width;
    int32_t height;
    int32_t cellWidth;
    int32_t cellHeight;
    // The number of meshes counted in the array, including one whose creation failed.
    int32_t levels;
    MotionMesh* meshes;
};

uint32_t MotionMesh_getBufferSize(int32_t width, int32_t height, int32_t cellWidth, int32_t cellHeight);
uint32_t MotionMesh_getBlockBufferSize(int32_t width, int32_t height, int32_t cellWidth, int32_t cellHeight);
uint32_t MotionMesh_construct(MotionMesh* mesh, ComHeap* heap);
uint32_t MotionMesh_destroy(MotionMesh* mesh);
uint32_t MotionMesh_create(MotionMesh* mesh, int32_t width, int32_t height, int32_t cellWidth, int32_t cellHeight);
uint32_t MotionMesh_copy(MotionMesh* dst, const MotionMesh* src);
uint32_t MotionMesh_setFromTransforms(MotionMesh* mesh, const Mat33* ta, const Mat33* tb, const Mat33* tc, int32_t k);
uint32_t MotionMesh_reset(MotionMesh* mesh);
uint32_t MotionMesh_upsample(MotionMesh* fine, const MotionMesh* coarse);
uint32_t MotionMesh_snapBorders(MotionMesh* mesh);
uint32_t MotionMesh_toBlockBufferForward(const MotionMesh* mesh, BlockBuffer* buffer, int32_t lane, int32_t k,
                                         double scale, double t);
uint32_t MotionMesh_toBlockBufferBackward(const MotionMesh* mesh, BlockBuffer* buffer, int32_t lane, int32_t k,
                                          double scale, double t);
uint32_t BlockBuffer_snapBorders(BlockBuffer* buffer, int32_t width, int32_t height);
uint32_t BlockBuffer_clampCorners(BlockBuffer* buffer, int32_t width, int32_t height);

uint32_t MotionMeshPyramid_getBufferSize(int32_t width, int32_t height, int32_t levels, int32_t cellWidth,
                                         int32_t cellHeight);
uint32_t MotionMeshPyramid_construct(MotionMeshPyramid* p, ComHeap* heap);
uint32_t MotionMeshPyramid_destroy(MotionMeshPyramid* p);
uint32_t MotionMeshPyramid_create(MotionMeshPyramid* p, int32_t width, int32_t height, int32_t levels,
                                  int32_t cellWidth, int32_t cellHeight);
uint32_t MotionMeshPyramid_copy(MotionMeshPyramid* dst, const MotionMeshPyramid* src);
uint32_t MotionMeshPyramid_setFromTransforms(MotionMeshPyramid* p, const Mat33* ta, const Mat33* tb, const Mat33* tc,
                                             int32_t k, int32_t scale);
uint32_t MotionMeshPyramid_reset(MotionMeshPyramid* p);

#endif
