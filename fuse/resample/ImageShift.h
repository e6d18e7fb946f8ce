// Whole-pixel and sub-pixel image shifts with mirrored borders.
//
// A shift samples the source at the shifted position: output(x, y) = source(x + dx, y + dy), so a
// positive dx moves the content to the left. Indices outside 0..n-1 are reflected about the edge
// sample without repeating it (MirrorIndex). The raw kernels take dense buffers (rows without
// gaps); source and destination are distinct blocks of the same size.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// i < 0 gives -i, i >= n gives 2(n - 1) - i.
inline int MirrorIndex(int i, int n) { return i < 0 ? -i : (i >= n ? 2 * (n - 1) - i : i); }

// ---- Integer shift. Offsets within |dx| <= width - 1, |dy| <= height - 1 (not checked). ----
void ShiftBytePlane(const uint8_t* src, uint8_t* dst, int width, int height, int32_t dx, int32_t dy);
void ShiftByteImage(const uint8_t* src, uint8_t* dst, int channels, int width, int height, int32_t dx, int32_t dy);
// Shifts the region of a one-channel 8-bit image. The result goes into dst's region when that
// region has the source region's size and dst is another object; otherwise dst becomes a packed
// w x h one-channel image (also when dst is src). Refuses, with a log line and nothing written,
// a multi-channel or empty source and offsets outside the valid range.
bool ShiftGrayImage(const CGrayImage* src, CGrayImage* dst, int32_t dx, int32_t dy);
// Empties levels 0..topLevel: buffers go back to the pool unless external; stride and allocated
// height are kept, every other size and region field becomes 0.
template <typename T>
void ReleaseImageLevels(CBasicImageArray<T>* levels, int topLevel);

// ---- Sub-pixel cubic shift: four-tap Lagrange weights in Q12 (4096 is 1). ----
struct CubicWeightsQ12 {
    int32_t w[4];  // taps at -1, 0, 1, 2
};
struct CubicRowSet {
    const void* rows[4];  // four dense blocks, first tap first
};
// Splits an offset component into the first tap (floor(d) - 1) and the fraction in [0, 1].
void SplitCubicOffset(float d, int* base, float* t);
CubicWeightsQ12 MakeCubicWeights(float t);
// True when every tap of an axis of n samples stays inside the mirrored range:
// -(n - 2) <= floor(d) <= n - 3 and n >= 3.
bool CubicOffsetValid(float d, int n);

// Complete shifts; offsets within the valid range (debug assertions). False only when the heap
// scratch cannot be had.
bool SubPixelShiftBytePlane(const uint8_t* src, uint8_t* dst, int width, int height, float dx, float dy);
bool SubPixelShiftByteImage(const uint8_t* src, uint8_t* dst, int channels, int width, int height, float dx,
                            float dy);
bool SubPixelShiftShortImage(const int16_t* src, int16_t* dst, int channels, int width, int height, float dx,
                             float dy);
bool SubPixelShiftIntImage(const int32_t* src, int32_t* dst, int channels, int width, int height, float dx,
                           float dy);
// Interpolation along the row index of `rows` rows of rowLength elements (horizontal-pass
// normalisation of the element type).
void CubicInterpolateRowsByte(const uint8_t* src, uint8_t* dst, int base, const CubicWeightsQ12& wt,
                              int rowLength, int rows);
void CubicInterpolateRowsShort(const int16_t* src, int16_t* dst, int base, const CubicWeightsQ12& wt,
                               int rowLength, int rows);
void CubicInterpolateRowsInt(const int32_t* src, int32_t* dst, int base, const CubicWeightsQ12& wt,
                             int rowLength, int rows);
// Blend of four given blocks of width x height elements (vertical-pass normalisation).
void CubicBlendRowsByte(const CubicRowSet& rows, uint8_t* dst, const CubicWeightsQ12& wt, int width, int height);
void CubicBlendRowsShort(const CubicRowSet& rows, int16_t* dst, const CubicWeightsQ12& wt, int width, int height);
void CubicBlendRowsInt(const CubicRowSet& rows, int32_t* dst, const CubicWeightsQ12& wt, int width, int height);

// Region wrappers. The result goes into dst's region when it has the source region's size
// (also in place), else dst is resized. Refused with a log line and nothing written: a
// multi-channel gray source, a planar 4:2:0 frame, axes under 3 samples, offsets out of range.
bool SubPixelShiftGrayImage(const CGrayImage* src, CGrayImage* dst, float dx, float dy);
bool SubPixelShiftYUV420Image(const CYUV420Image* src, CYUV420Image* dst, float dx, float dy);
