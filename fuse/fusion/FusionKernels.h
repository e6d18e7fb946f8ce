// Weighted fusion of exposures: at each pixel, out = sum(w_k * x_k) / sum(w_k) with one 8-bit
// weight per exposure, taken from a weight image whose channel count n is the number of exposures
// (1 to 8). The kernels differ in the sample type they read, the rounding term and an optional
// scale; all sums are held in 32 bits (64 bits where a scale multiplies them), the division
// truncates toward zero and a pixel whose weights are all 0 gives 0.
//
// An exposure set is n consecutive image objects (element k = exposure k). The output size is the
// region of exposure 0 (of the weight image for FusionImageFrameUVFromYUV420); every input row index
// is clamped to its image's last row, columns are not clamped. Each kernel checks its input first:
// false with a log line, output untouched, when n is outside 1..8 or above `nGiven` (the number of
// images the caller's set holds), an image has no buffer, an input or the weight image is narrower
// than the output or the channel counts disagree. False with the output empty when its buffer cannot
// be taken from the pool. The output becomes a compact image with bit depth 8, range 255 / 0
// (copied from exposure 0 where noted). Rows are spread over the calling thread's default team; the
// result does not depend on the team size.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

typedef CBasicImageArray<unsigned char> CByteImage;

namespace fusionutil {
// Region-of-interest width and height of any image.
template <typename T>
inline int RegionW(const CBasicImageArray<T>& a) {
    return a.m_nRight - a.m_nLeft;
}
template <typename T>
inline int RegionH(const CBasicImageArray<T>& a) {
    return a.m_nBottom - a.m_nTop;
}
}  // namespace fusionutil

// Any pyramid level of 16-bit images, 1..8 channels: S / W; range copied from exposure 0.
bool FuseWeightedLevel(const CMultiChannelImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                       int nGiven = 8);
// Top level of the 16-bit luma (one channel): S / W.
bool FusionImageYpyramid(const CMultiChannelImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                         int nGiven = 8);
// Top level of the 8-bit luma (one channel): S / W.
bool FusionImageYpyramidByte(const CGrayImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                             int nGiven = 8);
// One 8-bit image holding n groups of m channels (group k = exposure k): m = channels / n.
// Prints "nDim = %d nExposureNum =%d \n".
bool FuseInterleavedExposures(const CByteImage& source, const CByteImage& weights, CMultiChannelImage* out);

// One level of 16-bit chroma (1..8 channels): (S * scale) / W; range copied from exposure 0.
bool FusionImageFrame(const CMultiChannelImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                      int scale, int nGiven = 8);
// Top level of 16-bit chroma (two channels): (S + W / 2 + 1) / W.
bool FusionImageFrameShortUV(const CMultiChannelImage* exposures, const CByteImage& weights,
                             CMultiChannelImage* out, int nGiven = 8);
// Top level of 8-bit chroma (two channels): (S * scale) / W.
bool FusionImageFrameShortUVByte(const CGrayImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                                 int scale, int nGiven = 8);
// 8-bit chroma (two channels) in 8-bit units: (S + W / 2) / W.
bool FusionImageFrameUVByte(const CGrayImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                            int nGiven = 8);
// The interleaved chroma planes of n frames (layouts 0 and 1), (S + W / 2) / W; the output has the
// weight image's region size and output row y reads chroma row top / 2 + min(2y, height - 1) / 2.
bool FusionImageFrameUVFromYUV420(const CYUV420Image* frames, const CByteImage& weights, CMultiChannelImage* out,
                                  int nGiven = 8);
// Up to three 8-bit images of any channel count (at most 8): (S + W / 2) / W.
bool FusionImageThreeFrame(const CGrayImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                           int nGiven = 3);

// Shared input check of the exposure-set kernels: n = weights' channel count in 1..max(1, nGiven)
// and at most 8; every exposure has a buffer, `channels` channels (any when channels is 0) and is
// at least w wide; the weight image has a buffer and is at least w wide. Logs `who` and the reason.
template <typename Img>
bool CheckExposureSet(const char* who, const Img* exposures, int nGiven, const CByteImage& weights, int w,
                      int channels);

// Full-resolution luma detail: (S + W / 2) / W per pixel of the one-channel 16-bit exposures
// with the full-size weights (one channel per exposure). The output must already be one channel
// and cover the region of FullScaleHFY[0]; it is not reallocated. False, nothing written, for bad input.
bool FuseFullScaleHF(const CMultiChannelImage* FullScaleHFY, const CByteImage& weights, CMultiChannelImage* out);

// The weighted mean of FuseWeightedLevel on the calling thread with signed 16-bit weights (one
// channel per exposure in a 16-bit image): S / W with 64-bit sums, 0 where W is 0; range copied
// from exposure 0.
bool FuseWeightedLevelSerial(const CMultiChannelImage* exposures, const CMultiChannelImage& weights,
                             CMultiChannelImage* out, int nGiven = 8);

// Multi-frame fusion of n 16-bit exposures of any channel count with full-size weights:
// (S + W / 2) / W, 32-bit sums; range copied from exposure 0. Prints
// "FusionImage1 nDim = %d nExposureNum = %d\n".
bool FusionImage1(const CMultiChannelImage* exposures, const CByteImage& weights, CMultiChannelImage* out,
                  int nGiven = 8);

// A stacked level (n groups of k channels, group e = exposure e) fused with 16-bit weights (one
// channel per exposure): S / W per output channel with 64-bit sums, 0 where W is 0; output k
// channels with the level's range, on the calling thread. False for a level whose channel count is
// not a multiple of the weights' (at most 8 groups of at most 8), weights narrower than the level, or
// a failed allocation. Rows are spread over the default team.
bool FuseStackedLevelLegacy(const CMultiChannelImage& level, const CMultiChannelImage& weights,
                            CMultiChannelImage* out);
// The same with 8-bit weights (a stacked 16-bit level fused by the rule of FuseWeightedLevel, one
// group of channels per exposure).
bool FuseStackedLevel(const CMultiChannelImage& level, const CByteImage& weights, CMultiChannelImage* out);
