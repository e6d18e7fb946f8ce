// Alternative weight builders that the render pipeline does not call: the three-curve builder,
// the ghost label paste into finer levels, the 16-bit builder and the builder on smoothed
// exposures. Each stops at the 16 levels the pyramids hold and always writes its total.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/fusion/DeviationWeights.h"
#include "fuse/pyramid/GaussianPyramid2.h"

constexpr int kWeightPyramidLevels = 16;

struct AltWeightParams {
    DeviationWeightParams dev;  // deviation curves and the normalisation keys (dev.weights)
    int32_t nGhostPasteImage = 2;
    int32_t nGhostRefBoostRate = 10;
    int32_t nGhostHistogramMapTransit[2] = {0, 0};
    int32_t nTopLevel = 1;
    int32_t bPortraitMask = 0;
    int32_t nPortraitWeightBoostRate = 10;
    int32_t nSkinWeightBoostRate = 10;
    int32_t nFusionWeightSelect = 1;  // 0 luma, 1 largest channel, 2 smallest channel
    int32_t bPyramidFilter = 0;
    int32_t bDownScaleOtherDither = 0;
};

// Level-0 weights from 16-bit Y (0..1023, table index sample / 4 clamped to 0..255), the
// intensity reference, and either the plain pyramid or, with the ghost-level flag, level-L weights
// with skin, portrait and ghost boosts and label-weight adjustments, the pyramid above L, the finer
// levels rebuilt from level 0 and re-decided one-hot by the label weights. Refused (false, log
// line): n outside 2..8, d != n, r or f outside 0..n-1, L below 0, images missing. L above 15, the
// last level the pyramid holds, is clamped to 15 with a log line.
bool BuildWeightGhostLevel(CGaussianPyramid2* k, const AltWeightParams& p, const CMultiChannelImage* Y0,
                           const CGrayImage* YL, CBasicImageArray<unsigned char>* WeightPyramid, int n, int d, int r,
                           int* pIntensityRef, int32_t ExposureWeightLUT[8][256], int L, bool bGhostLevel,
                           const CGrayImage* GhostLabel, const CGrayImage* LabelWeight, int G, bool bMask, int f,
                           int* pTotalLevels, const CGrayImage* SkinMask, const CGrayImage* PortraitMask);

// Writes the label map (at the size of level S) as one-hot weights into levels S - 1..0, doubling
// it by replication per level; level 0's channel count is the number of weights. Prints "Size
// Error. Check Level" when the map's width does not match level S within a factor of two.
bool PasteGhostLabelWeights(const CGrayImage& label, CBasicImageArray<unsigned char>* WeightPyramid, int S,
                            int32_t minWeight, int32_t fullWeight);

// Level-0 weights from the three curves (first, middle, last exposure), skin boost, normalisation,
// the intensity reference, the 5-tap pyramid, and the label paste into levels S-1..0 and S..E.
// Refused (false, log line): n outside 2..8, d != n, r outside 0..n-1, f outside 0..n-1, Y images
// missing or of another size.
bool BuildWeightThreeCurve(CGaussianPyramid2* k, const AltWeightParams& p, CGrayImage* Y,
                           CBasicImageArray<unsigned char>* WeightPyramid, int d, int n, int r, int* pIntensityRef,
                           const int32_t ThreeCurveWeightLUT[3][256], int S, int E, bool bLabel,
                           const CGrayImage* GhostLabel, bool bMask, int f, int* pTotalLevels, CGrayImage* SkinMask,
                           CGrayImage* PortraitMask);

// 16-bit pyramid of normalised deviation weights of the smoothed exposures (128 = full). False when
// a halving or the pool fails, or for counts outside 1..8 and images missing or smaller than exposure 0.
bool BuildWeightPyramidLegacy(CGaussianPyramid2* k, const AltWeightParams& p, const CRGBYUVImage* in,
                              CMultiChannelImage* WeightPyramid, int count, int r, int* pWeightLevels);

// 8-bit pyramid of normalised weights of the smoothed exposures: brightness tables of every
// exposure (select 1), or the luma / smallest channel as weight (select 0 / 2).
bool BuildWeightSmoothedLegacy(CGaussianPyramid2* k, const AltWeightParams& p, const CRGBYUVImage* in,
                               CBasicImageArray<unsigned char>* WeightPyramid, int count, int r, int* pWeightLevels);
