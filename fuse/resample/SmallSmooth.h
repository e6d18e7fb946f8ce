// Three-tap separable binomial smoothing, [1 6 1]/8 and [1 2 1]/4, in place on an image region
// with a scratch of three horizontally filtered rows, and the row kernels it is made of.
//
// The horizontal pass truncates (8-bit: shift; 16-bit: division toward zero) and stores in the
// element type; only the vertical pass adds a rounding term (+4 for /8, +2 for /4). Edge taps use
// the edge sample for the missing neighbour.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

struct SmoothRowSet8 {
    const uint8_t* first;
    const uint8_t* middle;
    const uint8_t* last;
};
struct SmoothRowSet16 {
    const int16_t* first;
    const int16_t* middle;
    const int16_t* last;
};

// In place on the region (regions under 2 x 2 stay unchanged). The 8-bit forms treat the image
// as one channel; the 16-bit form filters every channel separately. False only when the heap
// scratch cannot be had (the image is then unchanged).
bool Smooth161Gray(CGrayImage* img);
bool Smooth121Gray(CGrayImage* img);
bool Smooth161Short(CMultiChannelImage* img);

// Horizontal [1 6 1]/8 of one row of w >= 2 bytes, ends [7 1]/8, truncating.
void Smooth161RowByte(const uint8_t* src, uint8_t* dst, int w);
// out[x] = (first[x] + 6 middle[x] + last[x] + 4) >> 3.
void Smooth161CombineRowsByte(const SmoothRowSet8& rows, uint8_t* dst, int w);
// Vertical [1 2 1]/4 (no rounding) over n >= 2 rows w apart; destination rows 3w apart.
void Smooth121VerticalByte(const uint8_t* src, uint8_t* dst, int w, int n);
// Vertical [1 6 1]/8 toward zero (no rounding) over n >= 2 rows w apart; destination rows 3w apart.
void Smooth161VerticalShort(const int16_t* src, int16_t* dst, int w, int n);
// n packed output rows of the rounded combination; the three row pointers move on by 3w per row.
void Combine121RowsByte(const SmoothRowSet8& rows, uint8_t* dst, int w, int n);
void Combine161RowsByte(const SmoothRowSet8& rows, uint8_t* dst, int w, int n);
void Combine161RowsShort(const SmoothRowSet16& rows, int16_t* dst, int w, int n);
