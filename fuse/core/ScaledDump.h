// Debug dumps of 16-bit image planes as 8-bit gray BMP files, scaled by a ratio of two ranges
// with the division remainder carried from pixel to pixel.
#pragma once

#include "fuse/core/ImageClasses.h"

// Writes channel 0 of the region: each byte is offset + (outRange x sample + carried remainder) /
// inRange (truncated toward zero, the remainder carried along the raster, never reset), clamped to
// 0..255; an inRange of 0 writes the clamped offset everywhere. False, nothing written, for an
// image without buffer or a failed allocation; otherwise the result of the BMP write.
bool SaveScaledShortImageBMP(const CMultiChannelImage& img, const char* path, int inRange, int outRange, int offset);
// The same for one channel, clamped to 0 .. m_nDim - 1.
bool SaveScaledShortChannelBMP(const CMultiChannelImage& img, const char* path, int channel, int inRange,
                               int outRange, int offset);
// The 8-bit plane both writers save (compact w x h); exposed for tests.
bool ScaleShortChannelToGray(const CMultiChannelImage& img, int channel, int inRange, int outRange, int offset,
                             CGrayImage* out);
