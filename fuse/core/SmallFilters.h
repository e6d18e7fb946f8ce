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

// Image filters, all in place over the ROI.

// Separable convolution of a one-channel 8-bit image: the horizontal pass saturates to 16 bits,
// the vertical pass clamps to [0, 255]. Both radii are clamped into [0, 4]. The image must be
// compact (ROI at (0, 0), stride = width) and one-channel; anything else, or a failed allocation
// of the row ring, gives false with the image unchanged.
bool SeparableFilterGrayInPlace(CBasicImageArray<unsigned char>& img, const int32_t* hKernel, int hRadius,
                                int hDivisor, const int32_t* vKernel, int vRadius, int vDivisor);

// The 16-bit filters change only channel `channel` and keep all results as the low 16 bits.
// False, image untouched, for a radius outside [0, 4], a channel outside [0, m_nDim), an image
// without a buffer, NULL kernels or a failed allocation.
bool FilterRowsInPlace(CMultiChannelImage& img, int channel, const int32_t* kernel, int r, int divisor);
bool FilterColumnsInPlace(CMultiChannelImage& img, int channel, const int32_t* kernel, int r, int divisor);
bool SeparableFilterInPlace(CMultiChannelImage& img, int channel, const int32_t* hKernel, int hRadius,
                            int hDivisor, const int32_t* vKernel, int vRadius, int vDivisor);
bool MedianFilterRows(CMultiChannelImage& img, int channel, int r);
bool MedianFilterColumns(CMultiChannelImage& img, int channel, int r);
