// Face statistics and the skin mask of a portrait render.
//
// SelectBestFaceExposure picks the exposure in which the face's skin is best exposed and measures
// its luma range, the range of its brightest colour component and a mask of its skin pixels;
// FusionFaceHistogram measures the same skin in the fused half-size luma. FindSkinMask gives every
// half-size pixel of the chosen exposure a skin weight 0..128 from three trapezoid tables, after
// re-estimating the chroma ranges from the face when asked to.
//
// The face rectangle is four int32 x0, y0, x1, y1 in half-size pixels, corners included.
// Bad input (a rectangle outside the images, a frame without interleaved chroma, counts out of
// range) is refused with a log line and nothing written.
#ifndef XLQ_FUSE_TONE_FACESKIN_H
#define XLQ_FUSE_TONE_FACESKIN_H

#include <stdint.h>

#include "fuse/core/ImageClasses.h"

// Skin colour ranges (flow keys of the same names). FindSkinMask rewrites the four chroma values
// when the re-estimation is on; the caller keeps them for later renders.
struct SkinRanges {
    int32_t nMinY = 80;
    int32_t nMaxY = 220;
    int32_t nMinCb = 85;
    int32_t nMaxCb = 135;
    int32_t nMinCr = 135;
    int32_t nMaxCr = 95;
};

// Flow keys read by the face statistics.
struct FaceStatParams {
    int32_t nBestFaceWeightLUT[17] = {0, 0, 0, 0, 0, 0, 0, 64, 128, 256, 256, 256, 128, 64, 0, 0, 0};
    int32_t nFaceNumberThres = 300;
    int32_t nFaceHistDropLowLightRate = 10;
    int32_t nFaceHistDropHighLightRate = 10;
    int32_t nFaceIntensityRangeThres[2] = {0, 256};
    int32_t bUVOrder = 0;  // 0: chroma pairs are Cb, Cr; 1: Cr, Cb
    int32_t bDebugDumpEnable = 0;
};

// Flow keys read by the skin mask.
struct SkinMaskParams {
    int32_t nSkinTransitionWidth = 5;
    int32_t nStaticSkinColor2UpdateLUTEnable = 1;
    int32_t bDebugDumpEnable = 0;
};

// The 256-entry preference table: entry j interpolates nBestFaceWeightLUT between nodes at
// luma 16 n, floored at 1.
void BuildFaceExposureWeight(const int32_t lut[17], int32_t table[256]);

// Low and high ends of a histogram of n bins after cutting lowRate and highRate percent of its
// m counts from each end; an end that no bin passes keeps the value it held.
void FaceHistogramEnds(const int32_t* hist, int32_t n, int64_t m, int32_t lowRate, int32_t highRate,
                       int32_t range[2]);

// Narrows a range to at most T1 wide and widens it to at least T0 wide around its centre.
void LimitFaceRange(const int32_t thres[2], int32_t range[2]);

// Chooses the exposure (lowest index with the largest skin score, the reference winning ties),
// shapes FaceDetectMask to the rectangle and marks its skin pixels 255, and, with at least
// nFaceNumberThres skin pixels, sets BestFaceIntensity, BestFaceV (0..511 scale),
// *BestFaceExposure and *faceFlag. HalfSizeY and frames hold count (1..8) exposures.
// False, with a log line and nothing written, for bad input.
bool SelectBestFaceExposure(const FaceStatParams& p, const SkinRanges& ranges, const int32_t rect[4], int32_t ref,
                            int32_t count, const CGrayImage* HalfSizeY, const CYUV420Image* frames,
                            CGrayImage& FaceDetectMask, int32_t BestFaceIntensity[2], int32_t BestFaceV[2],
                            int32_t* BestFaceExposure, bool* faceFlag);

// Luma range of the masked skin in the fused half-size luma (divided by divisor, 0 when divisor
// is 0, clamped to 0..255), or the fallback when fewer than nFaceNumberThres pixels are counted.
// False, with a log line and FusionFaceIntensity untouched, for bad input.
bool FusionFaceHistogram(const FaceStatParams& p, const int32_t rect[4], const CMultiChannelImage& FusedYLF,
                         int32_t FusionFaceIntensity[2], const CGrayImage& FaceDetectMask, const int32_t fallback[2],
                         int32_t divisor);

// The three trapezoid tables of the skin weight.
struct SkinTables {
    int32_t SkinLUTY[256] = {};
    int32_t SkinLUTCb[256] = {};
    int32_t SkinLUTCr[256] = {};
};

// Rebuilds the three tables from the ranges with ramps of width wt.
void UpdateSkinLUT(const SkinRanges& ranges, int32_t wt, SkinTables& t);

// 2^30 / wt^3, 0 when wt is 0.
int32_t SkinWeightScale(int32_t wt);

// Skin weight of one pixel: (Y * Cb * Cr * K) >> 23 on the tables' low 8 bits, in 32 bits.
inline uint8_t SkinWeight(const SkinTables& t, uint32_t K, uint8_t y, uint8_t cb, uint8_t cr) {
    const uint32_t prod = (uint32_t)(t.SkinLUTY[y] & 255) * (uint32_t)(t.SkinLUTCb[cb] & 255) *
                          (uint32_t)(t.SkinLUTCr[cr] & 255) * K;
    return (uint8_t)(prod >> 23);
}

// Re-estimates the chroma ranges from the skin of the face rectangle and rebuilds the tables.
bool UpdateSkinColorRange(SkinRanges& ranges, int32_t wt, SkinTables& t, const CGrayImage& y,
                          const CYUV420Image& frame, const int32_t rect[4]);

// The skin weights of the luma image's region with the present tables.
bool BuildSkinMask(const SkinMaskParams& p, const SkinTables& t, const CGrayImage& y, const CYUV420Image& frame,
                   CGrayImage& SkinMask);

// Tables from the ranges, the optional re-estimation (which rewrites the chroma ranges), then the
// mask. The chroma byte order comes from the frame's layout (1: Cb first, 0: Cr first).
// False, with a log line, for bad input (nothing written) or when the pool has no buffer.
bool FindSkinMask(const SkinMaskParams& p, SkinRanges& ranges, SkinTables& t, const CGrayImage& y,
                  const CYUV420Image& frame, CGrayImage& SkinMask, const int32_t rect[4]);

#endif
