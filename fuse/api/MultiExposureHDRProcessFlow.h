// The HDR merge flow: the engine's context object. It owns the filters of the
// pipeline, declares the flow's own tuning parameters and the user knobs, and
// loads or saves the whole parameter text in one call: its own section first,
// then the sections of its children, depth first.
#ifndef XLQ_FUSE_API_MULTIEXPOSUREHDRPROCESSFLOW_H
#define XLQ_FUSE_API_MULTIEXPOSUREHDRPROCESSFLOW_H

#include <stdint.h>

#include <atomic>
#include <thread>

#include "fuse/ai/AIClass.h"
#include "fuse/ai/AIModelLoad.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/YUVDNSSharpenProcessFlow.h"
#include "fuse/filters/RegionLabeler.h"
#include "fuse/filters/SmoothFilter5x5.h"
#include "fuse/framework/Filter.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/tone/FaceSkin.h"
#include "fuse/tone/LocalAutoCurveFilter.h"
#include "fuse/tone/YUV420USMFilter.h"

// Elements of m_UserKnobs, the knobs of a user-configuration section.
enum XlqUserKnob {
    kKnob_bDenoise = 0,
    kKnob_bSharpen = 1,
    kKnob_YDenoise_Level_EV0 = 2,
    kKnob_YDenosie_Level_EVPlus = 3,
    kKnob_UVDenoise_Level_EV0 = 4,
    kKnob_UVDenosie_Level_EVPlus = 5,
    kKnob_Y_HighFreq_Denoise_Level = 6,
    kKnob_UV_HighFreq_Denoise_Level = 7,
    kKnob_Ghost_Area_Max = 8,
    kKnob_Ghost_Area_Min = 9,
    kKnob_Ghost_NG_Max = 10,
    kKnob_Contrast_Level = 11,
    kKnob_Saturate_Level = 12,
    kKnob_Dark_Gamma_Range = 13,
    kKnob_Dark_Gamma_Value = 14,
    kKnob_Dark_Gamma_Range_Face = 15,
    kKnob_Dark_Gamma_Value_Face = 16,
    kKnob_Bright_Detail_Level = 17,
    kKnob_Bright_Detail_Level_Face = 18,
    kKnob_Dark_Detail_Level = 19,
    kKnob_Dark_Detail_Level_Face = 20,
    kKnob_Sharpen_High_Freq_Level = 21,
    kKnob_Sharpen_MidHigh_Freq_Level = 22,
    kKnob_Sharpen_MidLow_Freq_Level = 23,
    kKnob_Sharpen_Low_Freq_Level = 24,
    kUserKnobCount = 25,
};

#define XLQ_CFG_VERSION_LEN 64
// Input slots of the context, one per frame of a burst.
#define XLQ_INPUT_SLOTS 8
// Bins of the per-frame luma histograms.
#define XLQ_FRAME_HIST_BINS 256

class CMultiExposureHDRProcessFlow : public CMultipleFilterProcessFlow,
                                     public CGaussianPyramid2,
                                     public CSmoothFilter5x5 {
public:
    // Builds every filter, names the flow "CMultiExposureHDRProcessFlow",
    // adds the children and registers the parameters with their defaults.
    CMultiExposureHDRProcessFlow();

    void CreateFilter() override;
    bool CreateFilterList() override;
    void InitParamList() override;
    // The configuration version text ("0.0.0.0" until a container sets it).
    virtual char* GetCfgVersion();

    CMultipleImagesAlignFilterOpt m_AlignFilter;
    CGhostProcessFilter m_GhostFilter;
    CLocalAutoCurveFilter m_LocalCurveFilter;
    CYUVDNSSharpenProcessFlow m_DNSSharpenFlow;
    CYUV420USMFilter m_USMFilter;
    char m_CfgVersion[XLQ_CFG_VERSION_LEN + 1] = {};

    // Input frames as added by the host, and their metadata (the render
    // record overwrites the metadata).
    CYUV420Image m_InputImage[XLQ_INPUT_SLOTS];
    float m_fAdrcGain[XLQ_INPUT_SLOTS] = {};
    int32_t m_nISO[XLQ_INPUT_SLOTS] = {};
    int32_t m_nExpo[XLQ_INPUT_SLOTS] = {};
    int32_t m_nEV[XLQ_INPUT_SLOTS] = {};
    // Rank of each frame's EV among the distinct EVs (0 = darkest).
    int32_t m_nEVIndex[XLQ_INPUT_SLOTS] = {};
    // Frames added since the last render or init (hosts may add from several threads).
    std::atomic<int32_t> m_nAddFrameCount{0};

    // Tuning parameters of the flow's own section.
    int32_t bDebugDumpEnable = 0;
    int32_t bHighAccuracyCal = 0;
    int32_t nDownScaleLevel_Align = 0;
    int32_t nDownScaleLevel_Weight = 0;
    int32_t nDownScaleLevel_Ghost = 0;
    int32_t nUVPyramidFusionLevel = 0;
    int32_t bLogoEnable = 0;
    int32_t bSharpenEnable = 0;
    int32_t nSelectThreeExp = 0;
    int32_t nThreeExpDetectDropEVPlus = 0;
    int32_t nThreeExpForceDropToTwo = 0;
    int32_t bDetectDropEV = 0;
    int32_t bDropEVMinus = 0;
    int32_t bDropEVPlus = 0;
    int32_t nParaISOThre = 0;
    int32_t nPickFrameIntensityLowThre = 0;
    int32_t nPickFrameIntensityHighThre = 0;
    int32_t nPickFrameIntensityLowRateThre[2] = {};
    int32_t nPickFrameIntensityHighRateThre[2] = {};
    int32_t nEVMBoost = 0;
    int32_t nEVMBoostISOThre = 0;
    int32_t nEVMWeightThre = 0;
    int32_t nEVMNumRate = 0;
    int32_t nEVMNumThre = 0;
    int32_t nEVMBoostTarget = 0;
    int32_t nEVMBoostRateThre = 0;
    int32_t nEVMBoostSBoost = 0;
    int32_t nHSBoostRate = 0;
    int32_t bEnableMFDnsAutoRef[3] = {};
    int32_t nMFDnsManualRef[3] = {};
    int32_t bEnable2DDns[3] = {};
    int32_t nYNoiseScale[3] = {};
    int32_t nUVNoiseScale[3] = {};
    int32_t bEnableMFDnsBoost[3] = {};
    int32_t b2DDenoiseCFGControl = 0;
    int32_t b2DDenoise = 0;
    int32_t nNLMvsWaveLet = 0;
    int32_t bBGRProcessEnable = 0;
    int32_t bAlignWithRef = 0;
    int32_t nGlobalAlignEnable = 0;
    int32_t bCheckSatuEnable = 0;
    int32_t bGhostProcessEnable = 0;
    int32_t nGhostPasteImage = 0;
    int32_t nGhostBoxFilterSmoothSize = 0;
    int32_t nGhostHistogramMapAverageRange[2] = {};
    int32_t nGhostHistogramMapStepThres[2] = {};
    int32_t nGhostHistogramMapTransit[2] = {};
    int32_t bSimpleGhostEmbedding = 0;
    int32_t bSimpleGhostEmbeddingWeight = 0;
    int32_t nSimpleGhostEmbeddingWeightIgnoreThres = 0;
    int32_t nSimpleGhostEmbeddingUDWeight[3] = {};
    int32_t nSimpleGhostEmbeddingOPWeight[3] = {};
    int32_t nSimpleGhostEmbeddingUDRateThres[3] = {};
    int32_t nSimpleGhostEmbeddingOPRateThres[3] = {};
    int32_t nSimpleGhostEmbeddingTotalRateThres[3] = {};
    int32_t nDropGhostMethod = 0;
    int32_t bDropGhostUD = 0;
    int32_t bDropGhostOP = 0;
    int32_t nDropGhostWeightSumThres = 0;
    int32_t nDropGhostWeightRefThresDark[2] = {};
    int32_t nDropGhostWeightRefThresBright[2] = {};
    int32_t bOverExposureIgnoreSingleChannel = 0;
    int32_t nOverExposureThres = 0;
    int32_t nOverExposureNumDropThres = 0;
    int32_t nUnderExposureThres = 0;
    int32_t nUnderExposureNumDropThres = 0;
    int32_t bP11BlackBarProcess = 0;
    int32_t nVerticalGhostRateThres = 0;
    int32_t nHorizontalContinuousGhostThres = 0;
    int32_t nBlackBarExtendPixelNum = 0;
    int32_t bHistoMapDark = 0;
    int32_t nHistoMapDarkThres = 0;
    int32_t nHistoMatchFailNumThres = 0;
    int32_t bSimpleGhostDetect = 0;
    int32_t bGhostRelinearizeEnable = 0;
    int32_t bContrastEnable = 0;
    int32_t bContrastSkinProtectEnable = 0;
    int32_t nFusionWeightSelect = 0;
    int32_t bConstantBrightnessTargetEnable = 0;
    int32_t bEV0HighLightWeightSuppress = 0;
    int32_t nEV0HighLightWeightSuppressThre = 0;
    int32_t bLUTWeight = 0;
    int32_t bHistoMapRefineWeightCurve = 0;
    int32_t nHistoMapRefineWeightCurveTargetWeight[2] = {};
    int32_t nHistoMapRefineWeightCurveEVMRate = 0;
    int32_t nHistoMapRefineWeightCurveEVPRate = 0;
    int32_t nNormalEVBrightnessWeightLUT[17] = {};
    int32_t nRefEVBrightnessWeightLUT[17] = {};
    int32_t nMidEVShiftLUT[17] = {};
    int32_t nBestFaceWeightLUT[17] = {};
    int32_t bMax2ExpWeightEnable = 0;
    int32_t bNormalizeWeightEnable = 0;
    int32_t nDominateWTh = 0;
    int32_t nDominateWTransitRange = 0;
    int32_t nTopLevel = 0;
    int32_t nMinDeghostLevel = 0;
    int32_t nMaxDeghostLevel = 0;
    int32_t nStartDeghostLevel = 0;
    int32_t nMaxGhostRegionNum = 0;
    int32_t nGhostBinaryThresh = 0;
    int32_t bGhostRefineFillHole = 0;
    int32_t nGhostRangeIntensityType = 0;
    int32_t nGhostBinaryIntensityType = 0;
    int32_t nUDEdgeIntensity = 0;
    int32_t nOPEdgeIntensity = 0;
    int32_t nGhostSpecialEVMUDRateThres = 0;
    int32_t nGhostSpecialEV0OPRateThres = 0;
    int32_t nGhostSpecialScoreThres = 0;
    int32_t nGhostRefBoostRate = 0;
    int32_t nGhostRefBoostSaturated = 0;
    int32_t nGhostRefBoostDark = 0;
    int32_t bIgnoreFullWeight = 0;
    int32_t bSatRegRefSet = 0;
    int32_t nMinConnectAreaPer = 0;
    int32_t nGhostLimitPerTh = 0;
    int32_t bSaturationMethod = 0;
    int32_t nSatuValueTh = 0;
    int32_t nRegionEdgeWeightW = 0;
    int32_t bMaxMeanWeightFill = 0;
    int32_t nMaxDecrease = 0;
    int32_t nGhostRegionSaturatePerTh = 0;
    int32_t nGhostEdgeSaturatePerTh = 0;
    int32_t DeGhostStrength = 0;
    int32_t bPortraitModeCFGControl = 0;
    int32_t bPortraitMode = 0;
    int32_t bPortraitMask = 0;
    int32_t nBackgroundFaceProtectWeight = 0;
    int32_t nPortraitFaceProtectWeight = 0;
    int32_t bRefinePortraitMask = 0;
    int32_t nRefineMatchLevel = 0;
    int32_t nRefineUpScaleWinW = 0;
    int32_t nRefineSigmaSw = 0;
    int32_t nRefinek_size = 0;
    int32_t nRefine_binary = 0;
    int32_t nRefineErosionWeight = 0;
    int32_t nRefineMAX = 0;
    int32_t nPortraitMaskDilationIter = 0;
    int32_t nPortraitBoxFilterSmoothSize = 0;
    int32_t nPortraitWeight[2] = {};
    int32_t bEarlyMaskBilateral = 0;
    int32_t nMatchLevelMofoOption = 0;
    int32_t nMatchLevelMofoWeight = 0;
    int32_t nMatchLevelFarErosionOption = 0;
    int32_t nMatchLevelFarErosionWeight = 0;
    int32_t nMatchLevelCloseErosionOption = 0;
    int32_t nMatchLevelCloseErosionWeight = 0;
    int32_t bInterAreaUpscale = 0;
    int32_t nSharpMaskP = 0;
    int32_t nSharpMaskN = 0;
    int32_t nSharpThreP = 0;
    int32_t nSharpThreN = 0;
    int32_t nUpScaleMofoOption = 0;
    int32_t nUpScaleMofoWeight = 0;
    int32_t bConnectionDetection = 0;
    int32_t nConnectionRatio = 0;
    int32_t nMinY = 0;
    int32_t nMinCb = 0;
    int32_t nMinCr = 0;
    int32_t nMaxY = 0;
    int32_t nMaxCb = 0;
    int32_t nMaxCr = 0;
    int32_t nSkinTransitionWidth = 0;
    int32_t nStaticSkinColor2UpdateLUTEnable = 0;
    int32_t nGaussSkinDetectEnable = 0;
    int32_t nVarYMult = 0;
    int32_t nVarCbMult = 0;
    int32_t nVarCrMult = 0;
    int32_t nBrightDarkFaceThres = 0;
    int32_t bUVOrder = 0;
    int32_t nFaceHeightWidthThres = 0;
    int32_t nFaceNumberThres = 0;
    int32_t nFFnetScoreThreshold = 0;
    int32_t nFFnetNMSThreshold = 0;
    int32_t nFaceHighCombineWeight = 0;
    int32_t nFaceHighThres[3] = {};
    int32_t nFaceLowThres[3] = {};
    int32_t nFaceTarget = 0;
    int32_t nToFaceTargetWeight = 0;
    int32_t nHSVHueChangeThres = 0;
    int32_t nFaceHistDropHighLightRate = 0;
    int32_t nFaceHistDropLowLightRate = 0;
    int32_t nFaceIntensityRangeThres[2] = {};
    int32_t bKeepHighLightDetailEnable = 0;
    int32_t bKeepDarkDetailEnable = 0;
    int32_t bAddHighFrequency = 0;
    int32_t nUVStretchYThres[2] = {};
    int32_t nUVStretchRate[2] = {};
    int32_t nUVStretchRateSkin[2] = {};
    int32_t nUVStretchRoundingShift = 0;
    int32_t nUVStretchEV0YWeight[17] = {};
    int32_t nUVStretchSkinWeight[17] = {};
    int32_t nSkinWeightBoostRate = 0;
    int32_t nSkinWeightBrightnessThresLow = 0;
    int32_t nSkinWeightBrightnessThresHigh = 0;
    int32_t nPortraitWeightBoostRate = 0;
    int32_t bSatuBoostNoPortrait = 0;
    int32_t nSatuBoostWeight[17] = {};
    int32_t nYLinearStretchFaceRateThresMax = 0;
    int32_t nYLinearStretchFaceRateThresMin = 0;
    int32_t nBoostGammaRange = 0;
    int32_t nBoostGamma = 0;
    int32_t nBoostGammaRangeFace = 0;
    int32_t nBoostGammaFace = 0;
    int32_t nBoostGammaPortraitLow = 0;
    int32_t nBoostGammaPortraitHigh = 0;
    int32_t nContrastBoostGammaLow[9] = {};
    int32_t nContrastBoostGammaHigh[9] = {};
    int32_t nYShiftThres[2] = {};
    int32_t nYShiftWeight = 0;
    int32_t nYShiftFaceTarget = 0;
    int32_t nYShiftFaceTargetWeight = 0;
    int32_t nStretchFaceShiftThresLow = 0;
    int32_t nStretchFaceShiftThresHigh = 0;
    int32_t nAnchorPointAdaptive = 0;
    int32_t nAnchorPointAdaptiveMode[2] = {};
    int32_t nAnchorPointSlopeThres[2] = {};
    int32_t nAnchorIntensityRange[2] = {};
    int32_t nHistContrastAdaptive = 0;
    int32_t nMaxHighLevel = 0;
    int32_t nMinHighLevel = 0;
    int32_t nMinLowLevel = 0;
    int32_t nMaxLowLevel = 0;
    int32_t nDarkPointRefineWithEV0 = 0;
    int32_t nISOxGainxExpTimeThres = 0;
    int32_t nHLPercetage = 0;
    int32_t nHLPercetageFace = 0;
    int32_t nHLPercetageNight = 0;
    int32_t nDarkPercetage = 0;
    int32_t nDarkPercetageFace = 0;
    int32_t nDarkPercetageNight = 0;
    int32_t nEndPointMaxNumDis[2] = {};
    int32_t bBrightnessPRSV = 0;
    int32_t nOutGammaYThres = 0;
    int32_t nMaxGamma = 0;
    int32_t nSigmoidControlFace = 0;
    int32_t nSigmoidControlNoFace = 0;
    int32_t nHistStatType = 0;
    int32_t nLowLevelStep = 0;
    int32_t nHighLevelStep = 0;
    int32_t nSaturatePsThre = 0;
    int32_t nSaturateThre = 0;
    int32_t nSaturateThreMax = 0;
    int32_t nDarkPsThre = 0;
    int32_t nDarkThre = 0;
    int32_t nPeakPtSaturateRateThre = 0;
    int32_t nPeakPtDarkRateThre = 0;
    int32_t bBuildWeightY = 0;
    int32_t nDownScaleCalWeightLevel = 0;
    int32_t bShadowDetailEnhanceEnable = 0;
    int32_t nSharpenYThList[8] = {};
    int32_t nSharpenYWList[8] = {};
    int32_t nLevelSharpen[12] = {};
    int32_t nHighFreqAddBackMode = 0;
    int32_t nNoiseLevel[8] = {};
    int32_t nHighFreqRate[8] = {};
    int32_t bExtendHL = 0;
    int32_t nExtendHLSatuThre[8] = {};
    int32_t nExtendHLSlope[8] = {};
    int32_t nRatio[8] = {};
    int32_t bEdgeCompensateEnable = 0;
    int32_t nMaxCompensateGain = 0;
    int32_t nGhostSmoothIter = 0;
    int32_t bUseDilatedGhost = 0;
    int32_t bPyramidFilter = 0;
    int32_t bUpScaleImageDither = 0;
    int32_t bDownScaleImageDither = 0;
    int32_t bDownScaleOtherDither = 0;
    int32_t bUpScaleOtherDither = 0;
    int32_t bStretchEnhanceEnable = 0;
    int32_t bAdjustYCurveGain4StrechEnable = 0;

    // The user-configuration knobs (see XlqUserKnob for the elements).
    int32_t m_UserKnobs[kUserKnobCount] = {};

    // Internal start values; not part of any parameter text.
    int32_t m_nLowLevel = 0;
    int32_t m_nHighLevel = 0;
    int32_t m_nLowLevelLimit = 0;
    int32_t m_nMinWeight = 0;
    int32_t m_nMaxWeight = 0;
    int32_t m_nDistWeightParam[3] = {};
    int32_t m_nDistWeightX[8] = {};
    int32_t m_nDistWeightY[8] = {};
    int32_t m_nDistWeightX2[8] = {};
    int32_t m_nDistWeightY2[8] = {};
    int32_t m_nNodeCurve1X[34] = {};
    int32_t m_nNodeCurve1Y[34] = {};
    int32_t m_nNodeCurve2X[34] = {};
    int32_t m_nNodeCurve2Y[34] = {};

    // Luma histograms of the input slots.
    int32_t m_nFrameHist[XLQ_INPUT_SLOTS][XLQ_FRAME_HIST_BINS] = {};

    // Worker threads of one render; empty between renders.
    std::thread m_ThreadDownHF;
    std::thread m_ThreadPyramidY;
    std::thread m_ThreadAlignImage;
    std::thread m_ThreadFusioWeight;

    // Copy of the cluster choice made at init, for the worker threads.
    int32_t m_bFirstClusterFaster = 0;

    AIClass m_AIClass;
};

// Which parameter set is in force between renders.
enum XlqParamSet {
    kParamSetMain = 0,     // the set loaded at init
    kParamSetHighIso = 1,  // the high-ISO text of the container
};

// Number of parameter values that the user knobs write.
#define XLQ_KNOB_TARGET_COUNT 45

class CMultiExposureHDRProcessFlowOpt : public CMultiExposureHDRProcessFlow {
public:
    CMultiExposureHDRProcessFlowOpt() = default;
    // Joins any worker still running and frees the owned texts.
    ~CMultiExposureHDRProcessFlowOpt() override;

    // Alignment stage of a render: features, pair homographies chained to the reference into
    // m_AlignFilter.m_HomographyMatrix, and the warp of every other frame in place (frame 0 on
    // the worker m_ThreadAlignImage). frames: count frames of one size; pyramid: 16 levels x 8
    // frames (element level * 8 + frame); the four tables are the curves of HistogramMapY_Ref.
    // False, with a line printed and nothing written, for bad input; false also when the
    // features cannot be detected (frames left unaligned).
    bool AlignImages(CYUV420Image* frames, CGrayImage* pyramid, int ref, int count, int levels,
                     int32_t pairCurveUp[8][256], int32_t pairCurveDown[8][256], int32_t refCurveA[8][256],
                     int32_t refCurveB[8][256]);
    // Body of m_ThreadAlignImage: team of 4, raised priority, the other CPU cluster, then the
    // warp of frame 0.
    void ThreadAlignImage(CYUV420Image* frames, int count, int ref, CGrayImage* masks);

    // Loads the two embedded models into m_AIClass (see LoadAIModels); always true.
    bool LoadAIModelFromArray(const char* AISegstr, const char* AIFacestr) {
        return LoadAIModels(m_AIClass, AISegstr, AIFacestr);
    }
    // Portrait-mask worker of a render.
    std::thread Maskthread;
    // Skin weight tables, rebuilt by every skin mask from nMinY..nMaxCr.
    SkinTables m_SkinTables;
    // Fused full-resolution luma detail of m_ThreadFusioWeight, set valid
    // only after a complete run; and the full-size luma of the up-fusion,
    // which the output views until it is copied out. Buffers are kept
    // between renders.
    CMultiChannelImage m_FusedHFImage;
    bool m_bFusedHFValid = false;
    CGrayImage m_FusedYFullImage;
    // The whole user configuration text, or NULL.
    char* m_pUserCfgText = nullptr;

    // The parameter values of the whole filter tree as loaded at init (every
    // registered item in text order), so that each render starts from them.
    int32_t* m_pMainParamValues = nullptr;
    int32_t m_nMainParamCount = 0;
    // nParaISOThre of the set loaded at init: the high-ISO switch compares
    // against it, whatever set the previous render used.
    int32_t m_nMainParaISOThre = 0;
    // The set in force (XlqParamSet).
    int32_t m_nActiveParamSet = kParamSetMain;

    // The older fusion flow on full-resolution BGR exposures (alignment, saturation mask, ghost
    // map, weight pyramid, ghost regions, Laplacian fusion, tone stretch, local curves) into a
    // 4:2:0 picture. False, with a log line and nothing written, for bad input.
    bool ProcessImageLegacy(CRGBYUVImage* exposures, CYUV420Image* output, int n, int ref);
    // Ghost map of the last older-flow run, its weight level count, the region record of its
    // clustering and the exposure ratio table that the clustering writes.
    CGrayImage m_LegacyGhostMap;
    int32_t m_nLegacyPyramidLevels = 0;
    CRegionLabeler m_LabelStats;
    int32_t m_nRatioTable[8][8] = {};
    // Values of the knob targets in the set in force, before any user section.
    int32_t m_nKnobTargetBase[XLQ_KNOB_TARGET_COUNT] = {};
};

#endif
