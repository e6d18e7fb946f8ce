// Grey-level erosion and dilation of 8-bit images with a 3x3 window whose edge pixels repeat
// (a window position outside the region takes the nearest region pixel of its row; the row above
// the region is never read and its first row stands in for it). One-channel and three-channel
// drivers, with the row and three-row steps they are built from.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// Horizontal step: slot[3 * channels * x + ch] = min / max of pixels x - 1, x, x + 1.
void MinFilterRow3(const uint8_t* src, uint8_t* slot, int width, int channels);
void MaxFilterRow3(const uint8_t* src, uint8_t* slot, int width, int channels);
// Vertical step over the three slots of a pixel-interleaved three-row buffer.
void MinOfThreeRows(const uint8_t* const* slots, uint8_t* dst, int width, int channels);
void MaxOfThreeRows(const uint8_t* const* slots, uint8_t* dst, int width, int channels);

// One-channel drivers (rows image-relative: the row below the region is read where the image has
// it). False when the pool gives no buffer or the source is not one-channel.
bool MinFilter3x3Gray(const CBasicImageArray<unsigned char>* src, CBasicImageArray<unsigned char>* dst);
bool MaxFilter3x3Gray(const CBasicImageArray<unsigned char>* src, CBasicImageArray<unsigned char>* dst);
// Three-channel drivers (rows region-relative below the region as well: the row under the region
// is read where the image has it, clamped into the image). The destination's m_bYUV is cleared.
bool MinFilter3x3RGB(const CBasicImageArray<unsigned char>* src, CRGBYUVImage* dst);
bool MaxFilter3x3RGB(const CBasicImageArray<unsigned char>* src, CRGBYUVImage* dst);
