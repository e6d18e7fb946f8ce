// Working scale, pyramid levels and grid geometry of the motion core and engine.
#ifndef MOTION_ENGINE_MOTIONCOREGEOMETRY_H
#define MOTION_ENGINE_MOTIONCOREGEOMETRY_H

#include <stdint.h>

// Working scale s = max(width, height) / divisor, raised to 2 below 3 (divisor < 0: 640).
// Returns 0 for a size or divisor that cannot be used (width or height below 1, divisor 0).
int32_t MotionCore_workingScale(int32_t width, int32_t height, int32_t divisor);

// Pyramid level count of a working size: 0 when the longer side is below minLevelSide,
// otherwise the number of halvings (w -> (w >> 1) & ~1, h -> (h >> 2) * 2) whose longer side
// stays at least minLevelSide, level 0 included (minLevelSide < 0: 64).
int32_t MotionCore_levelCount(int32_t workWidth, int32_t workHeight, int32_t minLevelSide);

// Size of level `level` of a working size (level 0 is the working size itself).
void MotionCore_levelSize(int32_t workWidth, int32_t workHeight, int32_t level, int32_t* w,
                          int32_t* h);

// Grid of 8 x 8 working-pixel cells: cols = (width / s) / 8 + 1, rows = (height / s) / 8 + 1.
uint32_t MotionCore_getCoarseGridSize(int32_t* cols, int32_t* rows, int32_t width, int32_t height,
                                      int32_t divisor);
// Full-resolution size of one grid cell: 8 * s in both directions.
uint32_t MotionCore_getCellSize(int32_t* cellWidth, int32_t* cellHeight, int32_t width,
                                int32_t height, int32_t divisor);
// Bytes of one level-0 mesh, respectively one 8 x 8 block lattice, at the working size.
uint32_t MotionCore_getVectorGridBytes(int32_t width, int32_t height, int32_t divisor);
uint32_t MotionCore_getLatticeBytes(int32_t width, int32_t height, int32_t divisor);

// Size classes of frames: the index of the first class whose pixel count width * height
// reaches (23 below the last class, 24 above the first), and the pixel count of class 0..22 (else 0).
int32_t MotionEngine_getSizeClass(int32_t width, int32_t height);
int32_t MotionEngine_getSizeClassPixels(int32_t index);

#endif
