// In-place small-window filters (radius 0 to 4, windows of at most 9 samples): separable integer
// convolution with a kernel and divisor per direction, and 1-D median filtering along rows or
// columns, for one-channel 8-bit images and for one channel of a 16-bit CMultiChannelImage.
//
// Kernel: 2r + 1 signed 32-bit weights; weight k multiplies the sample at offset k - r (no
// mirroring). Sums are signed 32-bit (two's complement wrap), divided with truncation toward zero;
// a divisor of 0 gives 0. Outside the line or image the first / last sample is repeated.
// The column filters keep only 2r + 1 rows, in a ring of interleaved row slots (slot s of column
// x at x (2r + 1) + s), so they work in place without a second image.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// Line passes. A line of n samples; sample i lies at src[i * srcStep]. Lines of any length n >= 1
// are handled (shorter than r included); source and destination may be the same line.
// Invalid arguments (radius outside [0, 4], NULL pointers) write nothing and print a line.

// dst[i * dstStep] = sum_k kernel[k] src[i - r + k] / divisor, saturated to [-32768, 32767].
void FilterLineByteToShort(const uint8_t* src, int16_t* dst, int n, const int32_t* kernel, int r, int divisor,
                           int dstStep);
// dst[i] = sum_k kernel[k] rows[k][i * rowStep] / divisor, clamped to [0, 255].
void FilterAcrossRowsShortToByte(const int16_t* const* rows, uint8_t* dst, int n, const int32_t* kernel, int r,
                                 int divisor, int rowStep);
// dst[i * dstStep] = low 16 bits of sum_k kernel[k] src[(i - r + k) srcStep] / divisor.
void FilterLineShort(const int16_t* src, int16_t* dst, const int32_t* kernel, int r, int divisor, int n,
                     int srcStep, int dstStep);
// dst[i * dstStep] = low 16 bits of sum_k kernel[k] rows[k][i * rowStep] / divisor.
void FilterAcrossRowsShort(const int16_t* const* rows, int16_t* dst, const int32_t* kernel, int r, int divisor,
                           int n, int rowStep, int dstStep);
// Element of rank n / 2 (0-based) of n values, 1 <= n <= 82; 0 with a printed line otherwise.
int32_t MedianOfValues(const int32_t* values, int n);
// dst[i * dstStep] = median of src[(i - r + k) srcStep], k = 0 .. 2r.
void MedianFilterLineShort(const int16_t* src, int16_t* dst, int r, int n, int srcStep, int dstStep);
// dst[i * dstStep] = median of rows[k][i * rowStep], k = 0 .. 2r.
void MedianAcrossRowsShort(const int16_t* const* rows, int16_t* dst, int r, int n, int rowStep, int dstStep);

// The image filters, all in place over the ROI, are members of the image classes:
// CBasicImageArray<unsigned char>::SeparableFilterGrayInPlace and CMultiChannelImage::FilterRowsInPlace,
// FilterColumnsInPlace, SeparableFilterInPlace, MedianFilterRows and MedianFilterColumns.
