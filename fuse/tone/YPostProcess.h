// Luma finishing path of the half-size fused luma: clip it to a saturation level and a dark level
// measured from masked histograms, shift it, and stretch the range between the two levels onto
// 8 bits through a tone table built from anchor points and contrast gammas. The row kernels run
// on the library's thread team, one row at a time; each writes only its own rows.
//
// Like the other stages of the context these operations take the parameter values they read as
// records and keep LowLevel and HighLevel in ToneStretchLevels.
#ifndef XLQ_FUSE_TONE_YPOSTPROCESS_H
#define XLQ_FUSE_TONE_YPOSTPROCESS_H

#include <stdint.h>

#include "fuse/core/ImageClasses.h"
#include "fuse/fusion/HistLevel.h"
#include "fuse/tone/HistogramStats.h"

// ---- Row kernels. Samples are 8-bit levels in signed 16-bit containers; all arithmetic is signed
// 32-bit with divisions truncated toward zero. Row r of every image is row r of its region.

// Visits nWidth samples nDim apart per row (the first channel of each pixel).
struct LevelClampJob {
    CBasicImageArray<short>* image;
    int32_t nWidth;
    int32_t nHeight;
    int32_t level;
    int32_t nDim;
};
struct YShiftAddJob {
    CBasicImageArray<short>* image;
    int32_t nWidth;
    int32_t nHeight;
    int32_t shift;
};
// first: 16-bit luma (AddToByteRows) or high frequency (AddHFToByteRows); second: the 16-bit high
// frequency (AddToByteRows) or the 8-bit stretched luma (AddHFToByteRows).
struct PairToByteJob {
    const CBasicImageArray<short>* first;
    const void* second;
    CBasicImageArray<unsigned char>* output;
    int32_t nWidth;
    int32_t nHeight;
};
struct ToByteJob {
    const CBasicImageArray<short>* input;
    CBasicImageArray<unsigned char>* output;
    int32_t nWidth;
    int32_t nHeight;
};
// table holds HighLevel - LowLevel + 1 entries (HighLevel >= LowLevel).
struct StretchLUTJob {
    const CBasicImageArray<short>* input;
    CBasicImageArray<unsigned char>* output;
    const ToneStretchLevels* context;
    const int16_t* table;
    int32_t nWidth;
    int32_t nHeight;
};

void ClampMaxLevelRows(const LevelClampJob* job);    // s = min(s, level)
void ClampMinLevelRows(const LevelClampJob* job);    // s = max(s, level)
void AddYShiftRows(const YShiftAddJob* job);         // s = (s + shift) modulo 2^16
void AddToByteRows(const PairToByteJob* job);        // clamp((int16)(luma + hf), 0, 255)
void HalfToByteRows(const ToByteJob* job);           // clamp(s / 2, 0, 255)
void HalfShift128ToByteRows(const ToByteJob* job);   // clamp(s / 2 + 128, 0, 255)
void StretchYByLUTRows(const StretchLUTJob* job);    // clamp(table[clamp(s, Low, High) - Low], 0, 255)
void AddHFToByteRows(const PairToByteJob* job);      // clamp((int16)(stretched + hf), 0, 255)

// ---- Saturation and dark level checks. image: 16-bit, nDim channels, channel 0 read and clipped
// in place; mask: per-pixel weight over the image's W x H region. done becomes 1 when the mask
// weight exceeded W x H / 256 and the histogram analysis ran. Sums are 64-bit. False, with a log
// line and nothing changed, for a mask that does not cover the image or a failed allocation.
bool CheckMaxLevel(const ToneStatParams& params, CMultiChannelImage& image,
                   const CBasicImageArray<unsigned char>& mask, uint8_t& done, ToneStretchLevels& levels);
bool CheckMinLevel(const ToneStatParams& params, CMultiChannelImage& image,
                   const CBasicImageArray<unsigned char>& mask, uint8_t& done, ToneStretchLevels& levels);

// The flow's level-search keys as the histogram level record.
HistLevelParams ToHistLevelParams(const ToneStatParams& s, int32_t nHistStatType, int32_t bAddHighFrequency);

// Parameter values read by the Y stretch post-process (same names as the flow's keys).
struct YPostProcessParams {
    ToneStatParams stat;
    int32_t bCheckSatuEnable = 1;
    int32_t nHistStatType = 0;
    int32_t nISOxGainxExpTimeThres = 32;
    int32_t nAnchorIntensityRange[2] = {0, 255};
    int32_t nContrastBoostGammaLow[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    int32_t nContrastBoostGammaHigh[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    int32_t nYLinearStretchFaceRateThresMax = 30;
    int32_t nYLinearStretchFaceRateThresMin = 30;
    int32_t nBoostGammaRange = 0;
    int32_t nBoostGamma = 100;
    int32_t nBoostGammaRangeFace = 0;
    int32_t nBoostGammaFace = 100;
    int32_t bContrastEnable = 1;
};

// Dark and bright contrast gammas from a level histogram of nMaxHighLevel - nMinLowLevel + 1 bins
// (counts capped at 20000, at least 1000 per side), with the reciprocal rule when both lie on the
// same side of 1. Prints the score and gamma lines.
void PostProcessContrastGamma(const YPostProcessParams& p, const int32_t* hist, float* gL, float* gH);

// Face target range: the best face range narrowed or widened around its centre so that its width
// stays within the rate limits of the fused face width.
void LimitFaceStretchRate(const YPostProcessParams& p, const int32_t fused[2], int32_t best[2]);

// Tone table of levels low..high (high - low + 1 entries; entry high - low is 255) from the anchor
// lists (n entries each, ordered) with contrast gammas gL, gH and the dark boost R, B.
void BuildPostProcessTable(int32_t n, const int32_t Ref[], const int32_t Fus[], int32_t low, int32_t high, float gL,
                           float gH, float R, float B, int16_t* table);

// Shifts the luma (face-driven, or towards the reference median and only upwards), sets the
// levels, builds the tone table and maps the luma into output (8-bit, W x H). luma: one 16-bit plane
// of 8-bit levels, shifted in place; hf: its high frequency (dumps only); reference: 8-bit luma of
// the reference exposure; satMask, darkMask: weights of the level checks. False, with a log line,
// when the output cannot be allocated or the inputs do not cover W x H (nothing changed then).
bool StretchYPostProcess(const YPostProcessParams& p, ToneStretchLevels& levels, CMultiChannelImage& luma,
                         const CMultiChannelImage& hf, CGrayImage& output, const CGrayImage& reference,
                         const CGrayImage& satMask, const CGrayImage& darkMask, float expTime, uint8_t bFace,
                         const int32_t bestFace[2], const int32_t fusedFace[2], int32_t gain, int32_t ISO);

// Channel k of a multi-channel 8-bit image as a gray BMP; false for k outside the channels or a
// failed allocation.
bool SaveChannelAsGray(const CBasicImageArray<unsigned char>& image, int32_t k, const char* path);
// o[0..n-1] = 0, o[1] = table[256 + p[1]] & 255; the deficit 128 - o[1], when positive, goes to
// o[0] when p[1] >= 128, else is added to o[n - 1]. Needs n >= 3.
bool LookupByteToVector(const uint8_t* p, uint8_t* o, int32_t n, const int32_t table[512]);

#endif
