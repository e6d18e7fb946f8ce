// Conversions of 16-bit and 32-bit working images to 8 bits, copies of 32-bit images, their BMP
// dumps and copies of 16-bit sample blocks.
//
// All integer divisions truncate toward zero and a zero divisor gives a zero quotient. Every
// conversion sizes its destination with Allocate (buffer reused when large enough, destination
// compact afterwards, ROI = whole image); a failed allocation gives false and leaves the
// destination without a buffer.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// One channel of the ROI of src to 8 bits: out = clamp(offset + v / (range / 255), 0, 255)
// (out = clamped offset when range / 255 is 0). Range 16320 suits 8-bit content times 64, 255
// plain 8-bit content, offset 128 band-pass values around mid-gray. False for a channel outside
// [0, m_nDim) or a source without a buffer.
bool ToGrayImage(const CMultiChannelImage& src, CGrayImage& dst, int channel, int range, int offset);

// Three channels of the ROI of src to an 8-bit three-channel image (marked RGB):
// out[k] = clamp(offset + ((sample of channel ck + t) x 255) / range, 0, 255), t being the sample
// of offsetChannel when 0 <= offsetChannel < m_nDim, else 0. The channel indices are clamped into
// [0, m_nDim - 1].
bool ToRGBImage(const CMultiChannelImage& src, CRGBYUVImage& dst, int channel0, int channel1, int channel2,
                int offsetChannel, int range, int offset);

// Channels 0..2 (plus channel 3 when there is one) of an image whose maximum is 2^m_nBitDepth - 1
// to 8 bits by dropping m_nBitDepth - 8 bits with the dropped remainder of each channel carried
// from pixel to pixel in scan order over the whole image. False, dst untouched, when the depth and
// maximum disagree or the image has fewer than three channels.
bool ToRGBImageDithered(const CMultiChannelImage& src, CRGBYUVImage& dst);

// Deep copy of a compact whole 32-bit image (all channels) with its maximum and minimum. The copy
// is taken from the start of the source buffer, so a source whose ROI does not start at (0, 0) or
// whose rows are padded is refused (false, dst unchanged).
bool CopyFrom(CMultiChannelHDRImage& dst, const CMultiChannelHDRImage& src);

// Channels 0..2 plus channel 3 of a four-channel (or wider) 32-bit image to 8 bits:
// out = (255 v) / m_nMaxValue with the remainder of each channel carried in scan order over the
// whole image. False for fewer than four channels or a maximum of 0 or less.
bool ToRGBImage(const CMultiChannelHDRImage& src, CRGBYUVImage& dst);

// Writes three channels (plus an offset channel) of a 32-bit image scaled by 255 / m_nMaxValue as
// a BMP (the writer's name rule applies), with a random residual added before each division to
// break up banding. The noise comes from a private generator restarted on every call, so a dump
// is reproducible. False when the maximum is 0 or less, the temporary cannot be allocated or the
// file cannot be written.
bool SaveRGBBMP(const CMultiChannelHDRImage& src, const char* path, int channel0, int channel1, int channel2,
                int offsetChannel);

// Writes one channel of a 32-bit image as a gray BMP: a running sum a += multiplier x sample gives
// out = clamp(offset + a / divisor, 0, 255), then a = a mod divisor (the remainder is carried in
// scan order over the whole image). False when the temporary cannot be allocated or the file
// cannot be written.
bool SaveChannelGrayBMP(const CMultiChannelHDRImage& src, const char* path, int channel, int divisor,
                        int multiplier, int offset);

// Copies height rows of width 16-bit samples; the row starts advance by srcStep and dstStep
// samples. Nothing for width or height <= 0. Rows of source and destination must not overlap.
void CopyShortBlock(const int16_t* src, int16_t* dst, int width, int height, int srcStep, int dstStep);
