// Ghost stages of the render that work on the whole burst: the region labelling with the choice
// of each region's reference exposure and the exposure drops, and the paste of the reference
// content into the regions. They read the flow keys handed to them in the parameter structs
// (defaults of the HDR flow) and the labelling state of the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/filters/RegionLabeler.h"
#include "fuse/ghost/GhostProcessFilter.h"

// Least-squares power law curve(x) ~ A x^B over x = s .. e-1 in log-log space, through the
// pseudo-inverse of the 2 x 2 normal matrix. Samples with x or curve[x] at 0 or below are left
// out. False (A, B untouched) with fewer than 2 samples, a failed decomposition or a non-finite
// A or B.
bool FitPowerLaw(const int32_t* curve, int s, int e, double* pA, double* pB);

// Flow keys of GhostFindRefAndDropImage; nHistOPIntensity and nHistUDIntensity are the ghost
// filter's keys of the same names.
struct GhostRegionParams {
    int32_t nMinConnectAreaPer = 10;
    int32_t nGhostLimitPerTh = 5000;
    int32_t nMaxGhostRegionNum = 32;
    int32_t bGhostRefineFillHole = 1;
    int32_t bDebugDumpEnable = 0;
    int32_t nHistOPIntensity = 254;
    int32_t nHistUDIntensity = 10;
    int32_t nOverExposureThres = 256;
    int32_t nUnderExposureThres = 0;
    int32_t bSimpleGhostEmbeddingWeight = 0;
    int32_t nSimpleGhostEmbeddingOPRateThres[3] = {100, 100, 100};
    int32_t nSimpleGhostEmbeddingUDRateThres[3] = {100, 100, 100};
    int32_t nSimpleGhostEmbeddingTotalRateThres[3] = {100, 100, 100};
    int32_t nSimpleGhostEmbeddingOPWeight[3] = {100, 100, 100};
    int32_t nSimpleGhostEmbeddingUDWeight[3] = {100, 100, 100};
    int32_t nSimpleGhostEmbeddingWeightIgnoreThres = 100;
    int32_t nOverExposureNumDropThres = 10000;
    int32_t nUnderExposureNumDropThres = 10000;
    int32_t bDropGhostUD = 0;
    int32_t bDropGhostOP = 0;
    int32_t nDropGhostWeightSumThres = 100;
    int32_t nDropGhostWeightRefThresDark[2] = {100, 100};
    int32_t nDropGhostWeightRefThresBright[2] = {0, 0};
    int32_t nGhostSpecialEVMUDRateThres = 1000;
    int32_t nGhostSpecialEV0OPRateThres = 1000;
    int32_t nGhostSpecialScoreThres = 1000;
};

// Labels the ghost map (holes filled in place when asked), chooses each region's reference
// exposure, moves it away from over- or under-exposed exposures, drops exposures (their
// histogram row copied from the redirect, their weight row zeroed) and paints GhostLabel
// (0, or 1 + the region's exposure) and IgnoreEVMMask at the map's size. *pbDeghost is cleared
// at entry and set when some region keeps a reference exposure. pRegionRef, when given,
// receives the per-region references (1-based exposure, 0 = left alone).
// False, with a log line, nothing written and *pbDeghost false: n outside 2..8, ref outside
// 0..n-1, a missing image or table, colour images not three-channel or smaller than the map.
// True otherwise, also on the "no ghost" exits.
bool GhostFindRefAndDropImage(const GhostRegionParams& p, CRegionLabeler* pLabelStat, const CRGBYUVImage* GhostLevelRGB,
                              CGrayImage* pGhostMap, CGrayImage* pGhostLabel, CGrayImage* pIgnoreEVMMask,
                              const int32_t* EV, int n, int ref, int32_t (*ExposureHistogram)[256],
                              int32_t (*ExposureWeightLUT)[256], bool* pbDeghost,
                              std::vector<int32_t>* pRegionRef = nullptr);

// Flow keys of GhostFindRefImageY; entry k of the vectors belongs to exposure k.
struct GhostRefImageYParams {
    int32_t nGhostBinaryThresh = 64;
    int32_t nGhostLimitPerTh = 5000;
    int32_t nMinConnectAreaPer = 10;
    int32_t nMaxGhostRegionNum = 32;
    int32_t bDebugDumpEnable = 0;
    int32_t nSimpleGhostEmbeddingOPRateThres[3] = {100, 100, 100};
    int32_t nSimpleGhostEmbeddingUDRateThres[3] = {100, 100, 100};
    int32_t nSimpleGhostEmbeddingTotalRateThres[3] = {100, 100, 100};
    int32_t nSimpleGhostEmbeddingOPWeight[3] = {100, 100, 100};
    int32_t nSimpleGhostEmbeddingUDWeight[3] = {100, 100, 100};
};

// Luma-only region reference choice: labels the map above nGhostBinaryThresh, counts per region
// the pixels of each exposure at or above its bright level (levels[k][1]) and at or below its dark
// level (levels[k][0]), chooses among the first three exposures by the weighted score and paints
// the choice (1-based, 0 = none) into the region pixels of refMap; other pixels keep their values.
// False, with a log line and nothing written: n outside 1..8, missing images or levels, lumas or
// refMap smaller than the map.
bool GhostFindRefImageY(const GhostRefImageYParams& p, CRegionLabeler* pLabelStat, const CGrayImage& ghostMap,
                        const CGrayImage* luma, int n, CGrayImage* refMap, const int32_t (*levels)[2]);

// Flow keys of GhostPasteImage.
struct GhostPasteParams {
    int32_t nGhostHistogramMapAverageRange[2] = {50, 200};
    int32_t nGhostHistogramMapStepThres[2] = {0, 0};
    int32_t nGhostHistogramMapTransit[2] = {0, 0};
    int32_t bDebugDumpEnable = 0;
};

// Conditions the three channel curves of `pairs` pairs in place (layout [pair][channel][256]):
// channel averaging at the dark and bright ends, then the step limits on each side of 128.
void ConditionPasteCurves(const GhostPasteParams& p, int32_t* table, int pairs);

// Label weight of a reference pixel whose darkest channel is m: 128 neutral, the dark and bright
// ramps kept within 1..254.
int GhostLabelWeight(const GhostPasteParams& p, int m);

// Conditions both curve tables, writes LabelWeight[0..n-1] (GhostLabel's size) and pastes, inside
// every ghost region, the reference exposure's content carried through the curve chains into
// the other exposures of GhostLevelRGB. False, with a log line and nothing written: n outside
// 2..8, missing images or tables, GhostLabel values above n, colour images not three-channel or
// smaller than GhostLabel, an IgnoreEVMMask smaller than GhostLabel; false when a LabelWeight map
// cannot be sized (the maps are then left without buffer and read as zero).
bool GhostPasteImage(const GhostPasteParams& p, CRGBYUVImage* GhostLevelRGB, CGrayImage* LabelWeight,
                     const CGrayImage& GhostLabel, const CGrayImage& IgnoreEVMMask, int32_t* DarkToBrightMap,
                     int32_t* BrightToDarkMap, int n);

// What the parallel pair loops read: per-exposure pyramids (16 levels each) and ghost maps.
struct GhostPairLoopContext {
    int n = 0;
    int ref = 0;
    int nGhostMerge = 0;
    CGhostProcessFilter* filter = nullptr;
    // Colour form: mapped[k] is exposure k mapped onto k + 1 (k < n - 1); origin[k] exposure k.
    CRGBYUVImage (*mapped)[16] = nullptr;
    CMultiChannelImage (*mappedBands)[16] = nullptr;
    CRGBYUVImage (*origin)[16] = nullptr;
    CMultiChannelImage (*originBands)[16] = nullptr;
    // One-channel form.
    CGrayImage (*mappedGray)[16] = nullptr;
    CGrayImage (*originGray)[16] = nullptr;
    CGrayImage* ghost = nullptr;  // [n]
};

// Bodies of a parallel region: the pairs 0..n-2 split in contiguous blocks over the team; pair i
// below the reference writes ghost[i] (nGhostMerge 0 or 1), at or above it ghost[i + 1]
// (nGhostMerge 0 or 2). Each pair names its dumps "_Exp%d" through its own suffix.
void DetectGhostPairsParallel(const GhostPairLoopContext& c);
void DetectGhostPairsParallelGray(const GhostPairLoopContext& c);
