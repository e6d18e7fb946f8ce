// Halving of a one-channel 8-bit image region with padding of odd sizes, on the
// kernels of a CGaussianPyramid2.
#pragma once

#include "fuse/core/BasicImageArray.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Halves the region of `src` into `dst` (resized to (w + 1) / 2 x (h + 1) / 2, compact, one
// channel). An odd width or height is first padded by repeating the last column or row. With
// `fiveTap` the [1 4 6 4 1] kernel runs over row pairs on the library's thread team (the same rows and
// rounding as DownScaleByteImage2_opt, carry off); otherwise the six-tap halving with `dither`
// as its carry switch. False, with a log line and `dst` untouched, for a missing or
// multi-channel source, an empty region or an in-place five-tap call; false when
// the pool cannot supply the destination or scratch.
bool DownScaleGrayImage2(CGaussianPyramid2& pyr, const CBasicImageArray<unsigned char>* src,
                         CBasicImageArray<unsigned char>* dst, bool dither, bool fiveTap);

// The same for a three-channel image: the destination gets a compact (w + 1) / 2 x (h + 1) / 2
// three-channel buffer (marked RGB); the five-tap path is DownScaleByteImage2_opt, the six-tap
// path DownScaleByteImage6Tap with `dither`. A strided region is read through a packed copy.
// False, with a log line, for a missing or non-three-channel source, an empty region, an
// in-place call, or when the pool cannot supply a buffer.
bool DownScaleRGBImage2(CGaussianPyramid2& pyr, const CRGBYUVImage* src, CRGBYUVImage* dst, bool dither,
                        bool fiveTap);
