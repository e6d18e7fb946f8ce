// The final colour pass: from the fused half-size luma and chroma to the 8-bit PastedY and
// PastedUV that the up-fusion takes to full size.
#ifndef XLQ_FUSE_TONE_PASTEUV_H
#define XLQ_FUSE_TONE_PASTEUV_H

#include <stdint.h>

#include <thread>

#include "fuse/tone/ColourPass.h"
#include "fuse/tone/HistogramStats.h"
#include "fuse/tone/LocalAutoCurveFilter.h"

// Parameter values of the flow read by the pass and its tone curves (same names as the keys).
struct PasteUVParams {
    ColourPassParams pass;
    ToneStatParams stat;
    int32_t nDarkPointRefineWithEV0 = 0;
    int32_t nDarkPercetage = 256;
    int32_t nDarkPercetageFace = 256;
    int32_t nMaxLowLevel = 32;
    int32_t nYShiftFaceTarget = 200;
    int32_t nYShiftFaceTargetWeight = 0;
    int32_t nBackgroundFaceProtectWeight = 100;
    int32_t nContrastBoostGammaLow[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    int32_t nContrastBoostGammaHigh[9] = {100, 100, 100, 100, 100, 100, 100, 100, 100};
    int32_t nBoostGammaRange = 0;
    int32_t nBoostGamma = 100;
    int32_t nBoostGammaRangeFace = 0;
    int32_t nBoostGammaFace = 100;
    int32_t nBoostGammaPortraitLow = 100;
    int32_t nBoostGammaPortraitHigh = 100;
    int32_t nSatuBoostWeight[17] = {256, 256, 256, 256, 256, 256, 256, 256, 256,
                                    256, 256, 256, 256, 256, 256, 256, 256};
    int32_t bSatuBoostNoPortrait = 0;
    int32_t nHistContrastAdaptive = 0;
    int32_t bUVOrder = 0;
    int32_t nISOxGainxExpTimeThres = 32;
    int32_t bContrastEnable = 1;
    int32_t bContrastSkinProtectEnable = 1;
};

// The pass. levels: the context's LowLevel, HighLevel and DarkPointLevel (m_nLowLevel,
// m_nHighLevel, m_nLowLevelLimit), carried from render to render. localCurves may be null (local
// curves then skipped); maskThread, when joinable, is joined before PortraitMask is read.
// Always true; working images the pool cannot supply skip the steps that need them.
bool PasteUV(const PasteUVParams& params, ToneStretchLevels& levels, CLocalAutoCurveFilter* localCurves,
             std::thread* maskThread, const CMultiChannelImage& FusedYLF, const CMultiChannelImage& FusedYHF0,
             const CMultiChannelImage& FusedUVLF, const CMultiChannelImage& FusedUVHF0, const CGrayImage* HalfSizeY,
             const CGrayImage& RefHalfSizeV, CGrayImage& PastedY, float gain, CGrayImage& PastedUV, int32_t n,
             int32_t refIndex, uint8_t bFace, const int32_t BestFaceIntensity[2], int32_t BestFaceV[2],
             const int32_t faceRect[4], const CGrayImage& FaceMask, int32_t ISO, int32_t exposure, bool bPortrait,
             const CGrayImage& PortraitMask, const CGrayImage& SkinMask, int32_t s);

#endif
