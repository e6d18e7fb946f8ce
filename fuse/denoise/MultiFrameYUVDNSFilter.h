// Multi-frame YUV denoise: the tuning parameters of the filter and its
// section of the parameter text. The filter is a flow without children; its translation search
// and keypoint pairing come from CPyramidMatch.
#ifndef XLQ_FUSE_DENOISE_MULTIFRAMEYUVDNSFILTER_H
#define XLQ_FUSE_DENOISE_MULTIFRAMEYUVDNSFILTER_H

#include "fuse/align/PyramidMatch.h"
#include "fuse/framework/Filter.h"

class CMultiFrameYUVDNSFilter : public CPyramidMatch, public CMultipleFilterProcessFlow {
public:
    // Named "CMultiFrameYUVDNSFilter" with its parameters registered.
    CMultiFrameYUVDNSFilter();

    void CreateFilter() override;
    bool CreateFilterList() override;
    void InitParamList() override;

    // Members without a default keep the zero they start with.
    int32_t bDumpDebugFile = 0;
    int32_t nNoiseHCoef = 0;
    int32_t nNoiseYLevelCoef[5] = {};
    int32_t nNoiseUVLevelCoef[4] = {};
    int32_t bAddBackLocalGainEnable = 0;
    int32_t nAddBackYLevelCoef[5] = {};
    int32_t nAddBackUVLevelCoef[4] = {};
    int32_t bPre2DEnable = 0;
    int32_t bFastPre2DEnable = 0;
    int32_t nRemoveL0 = 0;
    int32_t nRemoveL0_ISO_TH = 0;
    int32_t nNoiseCoefTH = 0;
    int32_t nDirNLM[4] = {};
    int32_t nMFCombineCoef = 0;
    int32_t bAftFusionFast2DEnable[4] = {};
    int32_t nPre2DAddBackYCoef[5] = {};
    int32_t nAlpha[5] = {};
    int32_t nMinNoiseLevelCoef[5] = {};
    int32_t nCurveGainList[9] = {};
    int32_t nDirCoef[3] = {};
    int32_t nDirThreCoef[5] = {};
    int32_t nUVWCoef[4] = {};
    int32_t bUVDNSEnable = 0;
    int32_t nOffsetInitLevel = 0;
    int32_t nInitOffsetRange = 0;
    int32_t nUpdateOffsetRange = 0;
    int32_t bFeatureMatchEnable = 0;
    int32_t nFeatureDetectLevel = 0;
    int32_t nMaxFeatureNum = 0;
    int32_t nMinFeatureNum = 0;
    int32_t nInitMatchLevel = 0;
    int32_t nInitSearchRange = 0;
    int32_t nRefineMatchThre = 0;
    int32_t nRANSACMaxIt = 0;
    int32_t nRANSACThre[2] = {};
    int32_t bGhostNoiseOption = 0;
    int32_t m_nGhostNoiseState = 0;
    int32_t nCombineThreCoef[5] = {};
    int32_t nPrevCombineWCoef[4] = {};
    int32_t nFusionWinW = 0;
    // Elements 5 to 8 are not parameters; the mask is symmetric.
    int32_t nFusionMask1D[9] = {};
    int32_t nAftFusionYNoiseCoef[5] = {};
    int32_t bRadiusGainEnable = 0;
    int32_t nRadiusT[2] = {};
    int32_t nRadiusGainSlope[3] = {};
    int32_t nR2Shift = 0;
    int32_t nGhostAddBackYCoef[5] = {};
    int32_t nGhostAddBackUVCoef[4] = {};
    int32_t bPreImageWeightEnable = 0;
    int32_t bFastAlignEnable = 0;
    int32_t bFastMappingEnable = 0;
    int32_t bGroupingEnable = 0;
    int32_t bAutoBoostEnable = 0;
    int32_t nAutoBoostMeanYThre = 0;
    int32_t nAutoBoostMeanYTarget = 0;
    int32_t bHDREnable = 0;
    int32_t bNormalizeHDREnable = 0;
    int32_t bAutoGammaEnable = 0;
    int32_t nGammaTarget = 0;
    uint8_t m_bGammaState = 0;
    int32_t nGammaBrightenTH = 0;
    int32_t nHDRBrightenTH = 0;
    int32_t nBoostTargetLow = 0;
    int32_t nGammaBoostTarget = 0;
    int32_t nFlatThreshold = 0;
    int32_t nFlatPercent = 0;
    int32_t nLevel1ShrinkCoef = 0;
    int32_t nYShrinkCoef[4] = {};
    int32_t nUShrinkCoef[4] = {};
    int32_t nVShrinkCoef[4] = {};
    int32_t nWTShrinkKeepEdgeCoef = 0;
    int32_t bWienerSmoothEnable = 0;
    int32_t nWienerCoef[4] = {};
    int32_t bColorKillEnable = 0;
    int32_t nKillColorYList[4] = {};
    int32_t nKillColorCoef[4] = {};
};

#endif
