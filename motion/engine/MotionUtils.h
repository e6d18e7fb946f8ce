// Internal utilities of the motion engine: system properties, public format names, the
// process-wide random facade, integer sorts, whole-frame files and rectangle clearing.
#ifndef MOTION_ENGINE_MOTIONUTILS_H
#define MOTION_ENGINE_MOTIONUTILS_H

#include <stddef.h>
#include <stdint.h>

#include "motion/common/ComImage.h"
#include "motion/engine/TalvikMotionSensorTypes.h"
#include "motion/geometry/AffineQ15.h"
#include "motion/geometry/Mat33.h"

// System properties, read through __system_property_get resolved at run time.
uint32_t MotionUtils_getPropertyInt(const char* name, int32_t* out);
uint32_t MotionUtils_getPropertyInt64(const char* name, int64_t* out);
uint32_t MotionUtils_getPropertyFloat(const char* name, float* out);
uint32_t MotionUtils_getPropertyDouble(const char* name, double* out);
// `out` must hold at least 92 bytes (the system's value limit).
uint32_t MotionUtils_getPropertyString(const char* name, char* out);

// Public format code 1..89 to its name; "NONE" for anything else.
const char* MotionUtils_getFormatName(int32_t code);
const char* MotionUtils_getVersion(void);

// Random facade over a private 128 KiB block (process-wide, serialised by a lock). When the
// block cannot be obtained the seeding calls return 0x80000004 and the draws return 0 (lo for
// the integer ranges, mean for the Gaussian).
uint32_t MotionRandom_seed(uint32_t seed);
uint32_t MotionRandom_seedFrom(const uint32_t* seed);
uint32_t MotionRandom_nextU32(void);
float MotionRandom_nextFloat(void);
float MotionRandom_nextFloatClosed(void);
double MotionRandom_nextDouble(void);
double MotionRandom_nextDoubleClosed(void);
long double MotionRandom_nextLongDouble(void);
long double MotionRandom_nextLongDoubleClosed(void);
int32_t MotionRandom_uniformInt(int32_t lo, int32_t hi);
int32_t MotionRandom_uniformIntFast(int32_t lo, int32_t hi);
double MotionRandom_gaussian(double mean, double sigma);

// Integer sorts in place; the merge sorts take a scratch array of n elements.
void MotionSort_mergeI32Asc(int32_t* a, int32_t* scratch, int32_t n);
void MotionSort_mergeI32Desc(int32_t* a, int32_t* scratch, int32_t n);
void MotionSort_mergeU32Asc(uint32_t* a, uint32_t* scratch, int32_t n);
void MotionSort_mergeU32Desc(uint32_t* a, uint32_t* scratch, int32_t n);
void MotionSort_mergeU8Asc(uint8_t* a, uint8_t* scratch, int32_t n);
void MotionSort_mergeU8Desc(uint8_t* a, uint8_t* scratch, int32_t n);
void MotionSort_mergeTopDown(int32_t* a, int32_t* scratch, int32_t n);
void MotionSort_quick(int32_t* a, int32_t n);
void MotionSort_comb(int32_t* a, int32_t n);
void MotionSort_shell(int32_t* a, int32_t n);
void MotionSort_insertion(int32_t* a, int32_t n);
void MotionSort_exchange(int32_t* a, int32_t n);

// Whole-frame files: plane 0 then plane 1, stride x rows bytes each (see the .cpp table).
uint32_t MotionUtils_readFrameFile(TalvikMotionSensorImage* frame, const char* path, int32_t code);
uint32_t MotionUtils_writeFrameFile(const TalvikMotionSensorImage* frame, const char* path,
                                    int32_t code);

// Clears a 3-pixel border of each rectangle {sx, sy, ex, ey} in plane 0 (one byte per pixel),
// clipped to the frame.
uint32_t MotionUtils_clearRects(TalvikMotionSensorImage* frame, const int32_t* rects,
                                int32_t count, int32_t code);

// Warps of a source into a destination of the same format (27, 29: luma and half-size
// interleaved chroma; 30: interleaved 4:4:4; 36: three byte planes; 60: one byte plane). The
// destination is cut into square blocks; each block corner (a multiple of the block size in
// destination pixels) gets a source position, positions inside a block are interpolated
// bilinearly between its corners in Q15, and every destination sample becomes
// ((256 - alpha) d + alpha s) >> 8 with s the source sample at the position's integer part (a
// chroma sample at (x, y) takes the position of full-size point (2x, 2y), halved). A block with a
// corner outside the source tests each sample and leaves those outside unchanged; a corner
// without a position leaves its block unchanged. Status: 0x80000010 (with a line on standard
// error) for another format, 0x80000001 for different formats, missing planes, alpha outside
// 0..256 or a block size that is not a power of two, 0x80000004 when the three working rows of
// corners cannot be had from the destination's heap.
//
// Corner callback of the grid form: the source position (*sx, *sy) of destination point (x, y);
// a non-zero result marks the corner as having none. Positions beyond 32768 pixels count as none.
typedef int32_t (*MotionUtils_CornerFn)(void* user, void* data, int32_t x, int32_t y, double* sx, double* sy);
// Blocks of 32: the corner (x, y) maps by the matrix (homogeneous weight above 0.1 required).
uint32_t MotionUtils_warpHomography(ComImage* dst, const ComImage* src, const Mat33* h, int32_t alpha);
// The matrix with rows (m00, m01, m02) / 32768, (m10, m11, m12) / 32768 and (0, 0, 1).
uint32_t MotionUtils_warpAffine(ComImage* dst, const ComImage* src, const AffineQ15* a, int32_t alpha);
// Blocks of blockSize (a power of two) with the corners from the callback (user and data passed on).
uint32_t MotionUtils_warpGrid(ComImage* dst, const ComImage* src, void* user, MotionUtils_CornerFn corner,
                              void* data, int32_t blockSize, int32_t alpha);

#endif
