// Exposure weights from the squared deviation of a pixel's brightness from a target brightness,
// through two eight-node curves falling from the full weight to the minimum weight, with
// one-sided rules for the first and last exposure and a portrait rule for the reference.
// In-place gain passes of the legacy fusion over 16-bit images.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/fusion/ExposureWeights.h"

// Flow members and keys of the deviation weights. The curves and the portrait record are stored
// once under their flow names (m_nDistWeight*, m_nDistWeightParam); the other names refer to them.
struct DeviationWeightParams {
    ExposureWeightParams weights;  // bNormalizeWeightEnable, nDominateWTh, bMax2ExpWeightEnable, m0, F
    int32_t bConstantBrightnessTargetEnable = 1;
    int32_t bPortraitMode = 0;
    int32_t m_nExposureTargetY[16] = {176, 128, 80, 128, 128, 128, 128, 128, 200, 50, 128, 128, 128, 128, 128, 128};
    int32_t m_nPortraitTargetY = 0;
    int32_t m_nDistWeightParam[3] = {20, 5, 1};  // transit below, transit above, tolerant reference curve
    int32_t m_nDistWeightX[8] = {256, 1024, 2304, 4096, 6400, 9216, 12544, 16384};
    int32_t m_nDistWeightY[8] = {128, 80, 64, 32, 16, 8, 4, 1};
    int32_t m_nDistWeightX2[8] = {256, 1024, 2304, 4096, 6400, 9216, 12544, 16384};
    int32_t m_nDistWeightY2[8] = {128, 128, 128, 128, 96, 80, 32, 1};
    int32_t& m_nPortraitTransitBelow = m_nDistWeightParam[0];
    int32_t& m_nPortraitTransitAbove = m_nDistWeightParam[1];
    int32_t& m_bRefTolerantCurve = m_nDistWeightParam[2];
    int32_t (&m_nDevCurveX)[8] = m_nDistWeightX;
    int32_t (&m_nDevCurveY)[8] = m_nDistWeightY;
    int32_t (&m_nRefDevCurveX)[8] = m_nDistWeightX2;
    int32_t (&m_nRefDevCurveY)[8] = m_nDistWeightY2;

    DeviationWeightParams() = default;
    DeviationWeightParams(const DeviationWeightParams& o) { *this = o; }
    DeviationWeightParams& operator=(const DeviationWeightParams& o);
};

// Weight of a squared deviation d on curve A (or B), limited to m_nMinWeight..m_nFullWeight.
int32_t CurveWeightFromDeviation(const DeviationWeightParams& p, int32_t d, bool curveB);
// out[k] = low byte of the weight of exposure k with brightness v[k]. False for count outside 1..8
// or r outside 0..count-1 (nothing written).
bool ExposureWeightsFromBrightness(const DeviationWeightParams& p, const int32_t* v, uint8_t* out, int count, int r);
// The same weights as 16-bit numbers, normalised to m_nFullWeight with the dominance and
// two-exposure rules; count 1 gives m_nFullWeight.
bool PixelExposureWeightsLegacy(const DeviationWeightParams& p, const int32_t* v, int16_t* out, int count, int r);

// Every channel triple of the image's region times o / 16 (truncated), o from the table (256
// entries) at the luma of the BGR guide at the same pixel and triple; k == 0 changes nothing.
// False (image untouched) when the guide has not three bytes per triple of the image or is smaller.
bool ScaleByLUTLegacy(CMultiChannelImage* img, const CBasicImageArray<unsigned char>& guide, int32_t k,
                      const int32_t table[256]);
// The first triple of every pixel: s -> s * ((s * g) / 16), kept as its low 16 bits.
bool SquareScaleLegacy(CMultiChannelImage* img, int32_t g);
