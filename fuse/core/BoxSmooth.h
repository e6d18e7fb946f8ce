// Box smoothing of 8-bit one-channel images in a 12.4 fixed-point intermediate.
#pragma once

#include "fuse/core/ImageClasses.h"

// Smooths the region of `src` with a (2 rx + 1) x (2 ry + 1) box, borders replicated, into `dst`
// (w x h, one channel, compact). Out = ((uint16)(S * 2^gainShift / box) + 8) >> 4 capped at 255,
// S being the exact sum of the 12.4 samples, so gainShift 0 gives the box mean with halves going
// up. Every row and column index is clamped, so radii at or past the image size are fine. The
// cost does not depend on the radii (running sums). False, with a log line, for negative radii,
// a source that is not one-channel or has no buffer, or an exhausted pool.
bool SmoothImage(const CBasicImageArray<unsigned char>& src, CBasicImageArray<unsigned char>& dst, int rx, int ry,
                 int gainShift);
