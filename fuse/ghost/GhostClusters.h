// Ghost removal through the fusion weights: ghost clusters at a working pyramid level, one
// exposure per cluster chosen from the weights and saturation inside and on the edge of the
// cluster, the weight pyramid rewritten around the clusters, and brightness gains of the darker
// exposures where weight moved to them (edge compensation).
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/filters/RegionLabeler.h"
#include "fuse/filters/SmoothFilter5x5.h"
#include "fuse/pyramid/GaussianPyramid2.h"

// Flow keys and flow state of the clustering. The three level keys are clamped in place by every
// call and bCheckSatuEnable is cleared by a too-big ghost: both stay for later calls.
struct GhostClusterContext {
    int32_t nMinDeghostLevel = 0;
    int32_t nMaxDeghostLevel = 4;
    int32_t nStartDeghostLevel = 3;
    int32_t DeGhostStrength = 256;
    int32_t bUseDilatedGhost = 1;
    int32_t bEdgeCompensateEnable = 1;
    int32_t bPyramidFilter = 0;
    int32_t bDownScaleImageDither = 0;
    int32_t bDownScaleOtherDither = 0;
    int32_t bUpScaleOtherDither = 0;
    int32_t bDebugDumpEnable = 0;
    int32_t bCheckSatuEnable = 1;
    int32_t nGhostBinaryThresh = 64;
    int32_t nMinConnectAreaPer = 10;
    int32_t nGhostLimitPerTh = 5000;
    int32_t nMaxGhostRegionNum = 32;
    int32_t nGhostSmoothIter = 2;
    int32_t bSaturationMethod = 0;
    int32_t nSatuValueTh = 240;
    int32_t nRegionEdgeWeightW = 0;
    int32_t bMaxMeanWeightFill = 1;
    int32_t nMaxDecrease = 1;
    int32_t nGhostRegionSaturatePerTh = 5700;
    int32_t nGhostEdgeSaturatePerTh = 3200;
    int32_t nRatio[8] = {32, 32, 32, 32, 32, 32, 32, 32};
    int32_t nMaxCompensateGain = 160;

    // Exposure ratios in Q4: entry (i, j) = brightness of j relative to i.
    int32_t m_nEVRatioTable[8][8] = {};
    // Re-linearisation curve nodes (encoded luma <-> linear 0..1023).
    int32_t m_nLinearNodes[34] = {};
    int32_t m_nEncodedNodes[34] = {};

    GhostClusterContext();

    // Rebuilds the ratio table for n exposures (products in 64 bits, saturated to the int32 range;
    // a negative step ratio counts as 0; entries outside 0..n-1 and on or below the diagonal 16).
    void BuildEVRatioTable(int n);
    // Q7 gains of the darker exposures of one pixel whose weights were rewritten from `oldW` to
    // `newW`; colour[e] points at the B, G, R bytes of exposure e at the pixel.
    void ComputeEdgeCoef(int16_t* gains, const int16_t* oldW, const uint8_t* newW, const uint8_t* const* colour,
                         int n) const;
};

// Tools the clustering runs on: the flow's pyramid kernels, smoothing and labelling state.
struct GhostClusterTools {
    CGaussianPyramid2* pyramid = nullptr;
    CSmoothFilter5x5* smooth = nullptr;
    CRegionLabeler* labels = nullptr;
};

// Rewrites weight levels nMinDeghostLevel..nMaxDeghostLevel around the ghost clusters found at
// level nStartDeghostLevel, fills EdgeCoefPyramid (nLevels elements) and, when DeghostLabel is
// given, the full-resolution label map (0, or 1 + the exposure holding the cluster). colour holds
// the n level-0 colour images, n being the channel count of the working weight level.
// True also when nothing is labelled or there are too many clusters (weights unchanged); false
// for a failed mask smoothing, "Image Size Error", or refused input (log line, nothing written):
// missing arguments, nLevels outside 1..16, n outside 1..8, colour or weight images narrower or
// lower than the working ghost map.
bool ClusterDeghostWeight(GhostClusterContext* ctx, const GhostClusterTools& tools, const CGrayImage& ghostMap,
                          CBasicImageArray<unsigned char>* weightPyramid, CMultiChannelImage* EdgeCoefPyramid,
                          const CRGBYUVImage* colour, int nLevels, int reference, CGrayImage* DeghostLabel);
// The same without the label map.
bool ClusterDeghostWeightNoLabel(GhostClusterContext* ctx, const GhostClusterTools& tools, const CGrayImage& ghostMap,
                                 CBasicImageArray<unsigned char>* weightPyramid, CMultiChannelImage* EdgeCoefPyramid,
                                 const CRGBYUVImage* colour, int nLevels, int reference);
