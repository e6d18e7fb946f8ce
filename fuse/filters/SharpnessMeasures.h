// Measures on 8-bit single-channel images used by the denoise flow's flat-region and
// gradient-map steps: histogram percentile, 2x2 maximum halving, saturating sums and maxima of
// two images, a 0/128 percentile mask and the composite Laplacian sharpness share.
//
// Region row y of an image is image row m_nTop + y clamped into the image; its samples are taken
// one byte apart from the region's left column. Destinations whose region already measures the
// result size are written inside their region (MaxDownScale2x2 always reshapes its destination).
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// One above the level at which `fraction` of the region's samples is reached (1 .. 255); level
// 255 is never counted, so the result is 255 when the levels below it do not reach the target.
int32_t GetHistogramPercentileValue(const CBasicImageArray<unsigned char>* image, float fraction);
// destination(x, y) = max of the 2x2 block at (2x, 2y); an odd last column or row is ignored.
bool MaxDownScale2x2(const CBasicImageArray<unsigned char>* src, CBasicImageArray<unsigned char>* dst);
// destination = min(255, A + B) over B's region; the destination may be A or B.
bool CalcGradientStatistics(const CBasicImageArray<unsigned char>* a, const CBasicImageArray<unsigned char>* b,
                            CBasicImageArray<unsigned char>* dst);
// destination = max(destination, source) over the destination's region.
void MaxImageInPlace(const CBasicImageArray<unsigned char>* src, CBasicImageArray<unsigned char>* dst);
// B = min(255, B + A); returns the share of B's region whose sum stayed below t (0 for an empty
// region).
float AddAndCountBelow(const CBasicImageArray<unsigned char>* a, CBasicImageArray<unsigned char>* b, int32_t t);
// 0 where the source is below its percentile value at `fraction`, 128 elsewhere; true when some
// sample lay below (false for an empty source or a refused buffer).
bool PercentileThresholdMask(const CBasicImageArray<unsigned char>* src, CBasicImageArray<unsigned char>* dst,
                             float fraction);
// Halves the response image by 2x2 maxima, takes the level of its 80 % point, spreads it by a
// clipped 3x3 maximum, adds that into the accumulator and returns the share of the accumulator
// that stays below the level; 0 when the halved image is empty, larger than the accumulator
// allows, or a buffer is refused.
float LaplacianSharpness(const CBasicImageArray<unsigned char>* response, CBasicImageArray<unsigned char>* accum);
