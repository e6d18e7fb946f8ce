// Internal utilities of the motion engine: system properties, public format names, the
// process-wide random facade, integer sorts, whole-frame files and rectangle clearing.
#ifndef MOTION_ENGINE_MOTIONUTILS_H
#define MOTION_ENGINE_MOTIONUTILS_H

#include <stddef.h>
#include <stdint.h>

#include "motion/engine/TalvikMotionSensorTypes.h"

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

#endif
