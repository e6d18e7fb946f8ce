// Ghost stages of the render that work on the whole burst: the region labelling with the choice
// of each region's reference exposure and the exposure drops, and the paste of the reference
// content into the regions. They read the flow keys handed to them in the parameter structs
// (defaults of the HDR flow) and the labelling state of the caller.
#pragma once

#include <cstdint>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/filters/RegionLabeler.h"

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
