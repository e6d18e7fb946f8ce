// Tone stretch of the older fusion flow: the fused picture (low-frequency plus high-frequency
// colour) becomes an 8-bit blue, green, red image while its level range [LowLevel, HighLevel] is
// stretched onto 0..255, with a capped brightening gamma when the stretch would darken it.
//
// Like the other statistics of the context these operations take the parameter values they read
// as a record and write the levels back through ToneStretchLevels.
#ifndef XLQ_FUSE_TONE_FUSIONTONESTRETCH_H
#define XLQ_FUSE_TONE_FUSIONTONESTRETCH_H

#include <stdint.h>

#include "fuse/core/ImageClasses.h"
#include "fuse/tone/HistogramStats.h"

// Parameter values of the HDR flow read by the stretch (same names as the flow's keys). `stat`
// holds the level range, percentages, steps, keep switches, dump switch and saturation keys.
struct ToneStretchLegacyParams {
    ToneStatParams stat;
    int32_t bCheckSatuEnable = 1;
    int32_t nHistStatType = 0;
    int32_t bBrightnessPRSV = 1;
    int32_t nMaxGamma = 150;
    int32_t bStretchEnhanceEnable = 0;
    int32_t bAddHighFrequency = 1;
    int32_t nFaceHighThres[3] = {220, 200, 200};
    int32_t nFaceLowThres[3] = {120, 100, 100};
    int32_t nFaceHighCombineWeight = 85;
};

// Mean over the region of the per-pixel brightness of channels 0..2 by nHistStatType (0 max, 1 min,
// 2 mean, 3 (2 b + 9 g + 5 r + 8) / 16, else g), each value clamped to 0..255; 0 for no pixels.
int32_t MeanByHistStatType(int32_t nHistStatType, const CMultiChannelImage& fused);
// Per colour channel j the mean of the low bytes of samples j and j + 3, leaving out pixels at
// which any of the three sums exceeds 255 (0 when no pixel is left).
void MeanColorWithHighFreq(const CMultiChannelImage& fused, int32_t mean[3]);
// Per channel mean of a three-channel 8-bit image over its pixels that are not (255, 255, 255).
void MeanColorUnsaturated(const CBasicImageArray<unsigned char>& image, int32_t mean[3]);

// Brightening gamma table for a mean `in` mapped to `out`: true (table filled) when the gamma
// applies (out < in and bBrightnessPRSV), else the identity and false.
bool BuildStretchGammaTable(const ToneStretchLegacyParams& params, int32_t in, int32_t out, int32_t table[256]);

// fused: six-channel 16-bit image (channels 0..2 low-frequency blue, green, red, 3..5 their high
// frequency), in 8-bit units; channels 0..2 may be clipped by the saturation statistics. output
// becomes a W x H three-channel image. False (output untouched) for a fused image of fewer than
// six channels or no pixels, a refused saturation statistic, or a failed allocation.
bool FusionToneStretchLegacy(const ToneStretchLegacyParams& params, CMultiChannelImage& fused,
                             CBasicImageArray<unsigned char>& output, const CBasicImageArray<unsigned char>& mask,
                             ToneStretchLevels& levels);
// The same through a three-segment level curve anchored on a reference face colour (blue, green,
// red; normalised into the face limits in place) and the fused face colour. reference: 8-bit
// three-channel image, read only for the debug prints.
bool FusionToneStretchFaceLegacy(const ToneStretchLegacyParams& params, CMultiChannelImage& fused,
                                 const CBasicImageArray<unsigned char>& reference,
                                 CBasicImageArray<unsigned char>& output, const CBasicImageArray<unsigned char>& mask,
                                 int32_t referenceFace[3], const int32_t fusedFace[3], ToneStretchLevels& levels);

#endif
