// Ghost-region decisions of the older fusion flow: ghost regions labelled at one pyramid level,
// one exposure chosen per region, the exposure weights of that level rewritten (or the whole frame
// given to the reference exposure when the ghost area is too large), detail gains computed where
// weight moved to darker exposures, and both carried to the neighbouring levels.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/filters/RegionLabeler.h"
#include "fuse/filters/SmoothFilter5x5.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Flow keys and tables the clustering reads (declared defaults). The level keys and
// bCheckSatuEnable are written back as the clustering leaves them; nRatioTable is rewritten.
struct GhostClusterParams {
    int32_t nMinDeghostLevel = 0;
    int32_t nMaxDeghostLevel = 4;
    int32_t nStartDeghostLevel = 3;
    int32_t nGhostBinaryThresh = 64;
    int32_t nMinConnectAreaPer = 10;
    int32_t nMaxGhostRegionNum = 32;
    int32_t nGhostLimitPerTh = 5000;
    int32_t bSaturationMethod = 0;
    int32_t nSatuValueTh = 240;
    int32_t nRegionEdgeWeightW = 0;
    int32_t bMaxMeanWeightFill = 1;
    int32_t nMaxDecrease = 1;
    int32_t nGhostRegionSaturatePerTh = 5700;
    int32_t nGhostEdgeSaturatePerTh = 3200;
    int32_t DeGhostStrength = 256;
    int32_t nRatio[8] = {32, 32, 32, 32, 32, 32, 32, 32};
    int32_t bUseDilatedGhost = 1;
    int32_t nGhostSmoothIter = 2;
    int32_t bEdgeCompensateEnable = 1;
    int32_t nMaxCompensateGain = 160;
    int32_t bPyramidFilter = 0;
    int32_t bDownScaleImageDither = 0;
    int32_t bDownScaleOtherDither = 0;
    int32_t bUpScaleOtherDither = 0;
    int32_t bCheckSatuEnable = 1;
    int32_t bDebugDumpEnable = 0;
    // Luma (0..255) to linear light (0..1023), 34 ascending nodes each.
    int32_t nLumaCurveX[34] = {0,   16,  32,  56,  76,  93,  106, 118, 129, 139, 150, 158, 166, 174, 181, 188, 192,
                               197, 202, 207, 210, 214, 218, 222, 225, 229, 232, 236, 239, 242, 246, 249, 252, 255};
    int32_t nLumaCurveY[34] = {0,   4,   8,   16,  24,  32,  40,  48,  56,  64,  72,  80,  88,  96,  104, 112,  120,
                               128, 136, 144, 152, 160, 168, 176, 184, 192, 200, 208, 216, 224, 232, 240, 248, 1023};
    // Q4 brightness ratio from exposure i to exposure j (j > i); 16 elsewhere.
    int32_t nRatioTable[8][8] = {};
};

// Q4 brightness ratio table for n exposures (clamped to 0..8) from the step ratios: entry [i][j],
// j > i, is (16 * ratio[i] * ... * ratio[j - 1]) >> (4 (j - i)) formed in 64 bits and saturated to
// the int32 range; every other entry of the 8 x 8 table 16. clampNegative: a negative step ratio
// counts as 0 (otherwise it is multiplied in with its sign).
void BuildRatioTable(int32_t table[8][8], const int32_t ratio[8], int n, bool clampNegative);
// Writes nRatioTable for n exposures from nRatio (negative step ratios multiplied in).
void BuildRatioTable(GhostClusterParams* p, int n);

// Gains (Q7) of one pixel for n exposures (clamped to 8; nothing for n < 1) from its old and new
// weights and the exposures' BGR pixels: an exposure i that took weight from brighter exposures j
// gets 128 + (sum over those j of the moved share (1024 = all) times the predicted relative
// brightness above 1.0, in Q7) >> 10, capped at maxGain and kept in the int16 range. The predicted
// brightness goes through the luma curve (curveX: luma nodes, curveY: linear nodes, 34 ascending
// each) and ratioTable. Other gains keep their value.
void ComputeEdgeCompensationGains(int16_t* gains, const int32_t* wOld, const int32_t* wNew,
                                  const uint8_t* const* pixels, int n, const int32_t ratioTable[8][8],
                                  const int32_t curveX[34], const int32_t curveY[34], int32_t maxGain);
// The same with the flow's curve, ratio table and nMaxCompensateGain.
void ComputeEdgeCompensationGains(const GhostClusterParams& p, int16_t* gains, const int32_t* wOld,
                                  const int32_t* wNew, const uint8_t* const* pixels, int n);

// Channel `channel` (clamped) of a 16-bit image as an 8-bit gray BMP: value * 255 / divisor with
// the remainder carried along the raster, clamped to 0..255 (all 0 for divisor 0).
bool SaveShortChannelGrayBMP(const CMultiChannelImage& img, const char* path, int channel, int divisor);

// Clusters the ghost map (level-0 size, 0..255) at level nStartDeghostLevel and rewrites
// LegacyWeightPyramid (L levels of n channels, n = 1..8) and EdgeCoefPyramid (L levels, written).
// exposures: n BGR images of the ghost map's size; ref: the reference exposure. True in every
// outcome (no region, too many regions, whole-frame fallback, rewrite). False, with a log line and
// nothing changed, for bad input (counts, sizes, a weight level smaller than its level), a working
// image that cannot be allocated, or soft masks that lose their saved copy ("Image Size Error").
bool GhostClusterLegacy(CGaussianPyramid2* k, CSmoothFilter5x5* smoother, CRegionLabeler* labels,
                        GhostClusterParams* p, const CGrayImage& ghostMap, CMultiChannelImage* LegacyWeightPyramid,
                        CMultiChannelImage* EdgeCoefPyramid, const CRGBYUVImage* exposures, int L, int ref);
