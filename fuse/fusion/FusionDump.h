// Debug dumps of the fusion stages: 16-bit channels and weight channels as gray BMP files under
// bounded, formatted paths (a path that does not fit skips its dump with a line printed).
#pragma once

#include <cstdarg>
#include <cstdio>

#include "fuse/core/ImageClasses.h"

namespace fusiondump {

// Channel `channel` of a 16-bit image through CMultiChannelImage::ToGrayImage (range, offset).
void ShortChannel(const CMultiChannelImage& img, int range, int offset, int channel, const char* fmt, ...)
    __attribute__((format(printf, 5, 6)));
// Channel `channel` of an 8-bit multi-channel image (weights) as a gray BMP.
void ByteChannel(const CBasicImageArray<unsigned char>& img, int channel, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Every channel e of a 16-bit image as a gray BMP of outRange / inRange times its samples, the
// division remainder carried along the raster (SaveScaledShortChannelBMP); the path is `fmt`
// formatted with e and `level`.
void ScaledShortChannels(const CMultiChannelImage& img, int inRange, int outRange, const char* fmt, int level);

// Formats a dump path into buf (bounded); false, with a line printed, when it does not fit.
bool FormatPath(char* buf, size_t n, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

}  // namespace fusiondump
