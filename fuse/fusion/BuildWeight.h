// The fusion weights of every exposure as a weight pyramid: one interleaved 8-bit map per level,
// channel e = exposure e, 128 = full weight. Level G (the ghost level) is computed from the
// ghost-level luma with the skin, ghost and label-weight rules; coarser levels are reduced from
// it; finer levels are enlarged from it or recomputed at the weight level; the ghost label
// weights are blended into the finer levels.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Flow keys BuildWeight reads (defaults of the HDR flow).
struct BuildWeightParams {
    ExposureWeightParams weights;  // normalisation keys, m_nMinWeight, m_nMaxWeight
    int32_t nSkinWeightBoostRate = 10;
    int32_t nSkinWeightBrightnessThresLow = 30;
    int32_t nSkinWeightBrightnessThresHigh = 230;
    int32_t nGhostRefBoostRate = 10;
    int32_t nGhostRefBoostSaturated = 250;
    int32_t nGhostRefBoostDark = 15;
    int32_t bSatRegRefSet = 1;
    int32_t nGhostPasteImage = 2;
    int32_t nGhostHistogramMapTransit[2] = {0, 0};
    int32_t nTopLevel = 1;
    int32_t nGhostBoxFilterSmoothSize = 10;
};

// Inputs of BuildWeight. LabelWeight may be null (or hold images without buffers): the label
// weights then read as 0. SkinMask may be null (no skin).
struct BuildWeightInputs {
    CGrayImage* WeightLevelY = nullptr;  // [n], level m = min(nDownScaleLevel_Weight, G)
    CGrayImage* GhostLevelY = nullptr;   // [n], level G
    int32_t (*ExposureWeightLUT)[256] = nullptr;  // [8][256]; rows 0 and n - 1 are re-flattened
    const CGrayImage* GhostLabel = nullptr;       // level G, 0 or 1 + chosen exposure
    CGrayImage* LabelWeight = nullptr;            // [n], level G; smoothed in place when used
    const CGrayImage* SkinMask = nullptr;
};

// Fills WeightPyramid[0..top] and writes the dominant exposure and the top level index.
// Refused (log line, false, nothing written): 1 <= n <= ch <= 8, 0 <= r < n, 0 <= favoured < n,
// nTopLevel 0..16, levels >= 0, luma images with buffers and one size per array, a ghost label
// of the ghost-level size when the labels are used. G and the weight level above 14 are clamped
// to 14 with a log line. Channels n..ch-1 of every map are 0.
bool BuildWeight(CGaussianPyramid2* k, const BuildWeightParams& p, const BuildWeightInputs& in,
                 CBasicImageArray<unsigned char>* WeightPyramid, int n, int ch, int r, int* pDominant,
                 int nDownScaleLevel_Weight, bool bDeghost, int nDownScaleLevel_Ghost, bool bPortrait, int favoured,
                 int* pTotalLevels);
