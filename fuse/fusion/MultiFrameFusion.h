// Whole-image operations on up to 8 exposures outside the render path: fusion with half-size
// weights, the largest of R, G and B of the best (or a given) exposure, and the best-exposure
// weight rows.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/fusion/FusionKernels.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Doubles the half-size weights into `doubled` (binomial with pyramidFilter, else bilinear; with the
// dither switch) and fuses with FusionImage1. False when the doubled weights cannot be made or the
// fusion refuses its input.
bool FusionImage1(CGaussianPyramid2* k, const CByteImage& halfWeights, CByteImage* doubled,
                  const CMultiChannelImage* exposures, CMultiChannelImage* out, bool dither, bool pyramidFilter);

// max(R, G, B) >> 11 (limited to 0..255) of the Q11 conversion of Y and the chroma pair (U, V when
// bUVOrder is 0, V, U otherwise) of exposure L per pixel: L = the first exposure of largest weight
// when a weight is above 0, else defaultIndex. Output one channel at luma 0's size. False, with a
// log line and the output untouched, for bad input; false when the output cannot be allocated.
bool MaxRGBOfBestExposure(int32_t bUVOrder, const CGrayImage* luma, const CGrayImage* chroma,
                          const CByteImage& weights, int defaultIndex, CByteImage* out);
// The same for exposure `index` at every pixel (n exposures given).
bool MaxRGBOfExposure(int32_t bUVOrder, const CGrayImage* luma, const CGrayImage* chroma, int n, int index,
                      CByteImage* out);
// The same with 16-bit chroma holding values times 64 (divided by 64 first).
bool MaxRGBOfExposureShort(int32_t bUVOrder, const CGrayImage* luma, const CMultiChannelImage* chroma, int n,
                           int index, CByteImage* out);

// Record of the best-exposure weight rows: element i of `outputs` (m channels, at least the size of
// exposure image i) is updated from exposure images 0..E-1 (one channel each).
struct BestExposureWeightJob {
    CByteImage* outputs = nullptr;
    const CGrayImage* exposures = nullptr;
    int32_t nMinFusionWeight = 1;
    int32_t nMaxFusionWeight = 128;
    int E = 0, m = 0, i = 0;
};
// Score min(v, 256 - v); the best exposure is the first of largest score above 0. Its pixel's
// channels become the minimum weight and channel best the maximum weight. False for bad records.
bool BestExposureWeightRows(const BestExposureWeightJob& job);
// Blend toward the best exposure by its score g: channel best (g * 128 + o * (128 - g) + 64) / 128,
// the others (o * (128 - g) + 64) / 128.
bool BestExposureWeightBlendRows(const BestExposureWeightJob& job);
