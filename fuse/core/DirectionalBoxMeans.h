// Widening of the bright parts of an 8-bit plane with soft edges.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// Raises every pixel of the ROI of a one-channel 8-bit image to the larger of itself and the means
// of the n pixels just before and just after it, first along the rows, then (on that result) along
// the columns. Values only grow; n = 0, or n at least the width and height, changes nothing.
// False, image unchanged, for an image without a buffer or with more than one channel, or when the
// working buffers cannot be obtained.
bool RaiseToBoxMeans(CBasicImageArray<unsigned char>& img, uint32_t n);
