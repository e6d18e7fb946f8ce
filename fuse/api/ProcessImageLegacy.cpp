// The older fusion flow from start to end on full-resolution BGR exposures.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "fuse/api/FlowParamFill.h"
#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "fuse/core/ColorConvert.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/Yuv420Convert.h"
#include "fuse/fusion/AltWeightBuilders.h"
#include "fuse/fusion/GhostCluster.h"
#include "fuse/fusion/LegacyFusionPyramid.h"
#include "fuse/tone/FusionToneStretch.h"

namespace {

using Flow = CMultiExposureHDRProcessFlowOpt;

// Copies the flow's settings into the Laplacian fusion parameters. It is called only after the
// ghost clustering has written its levels back, so nMinDeghostLevel and nMaxDeghostLevel here are
// the clustered values whenever ghost processing is on.
void FillLegacyPyramid(const Flow& f, LegacyPyramidParams* p) {
    p->nTopLevel = f.nTopLevel;
    p->bPyramidFilter = f.bPyramidFilter;
    p->bDownScaleImageDither = f.bDownScaleImageDither;
    p->bUpScaleImageDither = f.bUpScaleImageDither;
    p->bShadowDetailEnhanceEnable = f.bShadowDetailEnhanceEnable;
    XLQ_FILL_COPY(*p, f, nSharpenYThList);
    XLQ_FILL_COPY(*p, f, nSharpenYWList);
    XLQ_FILL_COPY(*p, f, nLevelSharpen);
    p->bExtendHL = f.bExtendHL;
    XLQ_FILL_COPY(*p, f, nExtendHLSatuThre);
    XLQ_FILL_COPY(*p, f, nExtendHLSlope);
    p->bEdgeCompensateEnable = f.bEdgeCompensateEnable;
    p->nMinDeghostLevel = f.nMinDeghostLevel;
    p->nMaxDeghostLevel = f.nMaxDeghostLevel;
    p->bDebugDumpEnable = f.bDebugDumpEnable;
}

// Builds the ghost clustering parameters from the flow's current settings. The clustering may
// change nMinDeghostLevel, nMaxDeghostLevel, nStartDeghostLevel, bCheckSatuEnable and nRatioTable,
// and ProcessImageLegacy copies those back afterwards.
void FillGhostCluster(const Flow& f, GhostClusterParams* p) {
    p->nMinDeghostLevel = f.nMinDeghostLevel;
    p->nMaxDeghostLevel = f.nMaxDeghostLevel;
    p->nStartDeghostLevel = f.nStartDeghostLevel;
    p->nGhostBinaryThresh = f.nGhostBinaryThresh;
    p->nMinConnectAreaPer = f.nMinConnectAreaPer;
    p->nMaxGhostRegionNum = f.nMaxGhostRegionNum;
    p->nGhostLimitPerTh = f.nGhostLimitPerTh;
    p->bSaturationMethod = f.bSaturationMethod;
    p->nSatuValueTh = f.nSatuValueTh;
    p->nRegionEdgeWeightW = f.nRegionEdgeWeightW;
    p->bMaxMeanWeightFill = f.bMaxMeanWeightFill;
    p->nMaxDecrease = f.nMaxDecrease;
    p->nGhostRegionSaturatePerTh = f.nGhostRegionSaturatePerTh;
    p->nGhostEdgeSaturatePerTh = f.nGhostEdgeSaturatePerTh;
    p->DeGhostStrength = f.DeGhostStrength;
    XLQ_FILL_COPY(*p, f, nRatio);
    p->bUseDilatedGhost = f.bUseDilatedGhost;
    p->nGhostSmoothIter = f.nGhostSmoothIter;
    p->bEdgeCompensateEnable = f.bEdgeCompensateEnable;
    p->nMaxCompensateGain = f.nMaxCompensateGain;
    p->bPyramidFilter = f.bPyramidFilter;
    p->bDownScaleImageDither = f.bDownScaleImageDither;
    p->bDownScaleOtherDither = f.bDownScaleOtherDither;
    p->bUpScaleOtherDither = f.bUpScaleOtherDither;
    p->bCheckSatuEnable = f.bCheckSatuEnable;
    p->bDebugDumpEnable = f.bDebugDumpEnable;
    // The luma-to-linear curve is held as the node curves (luma nodes, linear nodes).
    memcpy(p->nLumaCurveX, f.m_nNodeCurve1Y, sizeof(p->nLumaCurveX));
    // Each copy takes its size from the destination, so each node array on the flow must be at
    // least as large as the curve array it fills. The luma X axis takes the Y node array and the
    // luma Y axis takes the X node array, so the two axes are crossed over.
    memcpy(p->nLumaCurveY, f.m_nNodeCurve1X, sizeof(p->nLumaCurveY));
}

// Gathers the exposure weight settings, the distance weight tables, the top level and the weight
// selector for BuildWeightPyramidLegacy.
void FillLegacyWeights(const Flow& f, AltWeightParams* p) {
    FillExposureWeightParams(f, &p->dev.weights);
    p->dev.bConstantBrightnessTargetEnable = f.bConstantBrightnessTargetEnable;
    p->dev.bPortraitMode = f.bPortraitMode;
    XLQ_FILL_COPY(p->dev, f, m_nDistWeightParam);
    XLQ_FILL_COPY(p->dev, f, m_nDistWeightX);
    XLQ_FILL_COPY(p->dev, f, m_nDistWeightY);
    XLQ_FILL_COPY(p->dev, f, m_nDistWeightX2);
    XLQ_FILL_COPY(p->dev, f, m_nDistWeightY2);
    p->nTopLevel = f.nTopLevel;
    p->nFusionWeightSelect = f.nFusionWeightSelect;
    p->bPyramidFilter = f.bPyramidFilter;
    p->bDownScaleOtherDither = f.bDownScaleOtherDither;
}

// Gathers the histogram statistics, gamma, stretch and face threshold settings for the legacy tone
// stretch. bCheckSatuEnable is read here after the ghost clustering may have overwritten it.
void FillToneStretchLegacy(const Flow& f, ToneStretchLegacyParams* p) {
    FillToneStatParams(f, &p->stat);
    p->bCheckSatuEnable = f.bCheckSatuEnable;
    p->nHistStatType = f.nHistStatType;
    p->bBrightnessPRSV = f.bBrightnessPRSV;
    p->nMaxGamma = f.nMaxGamma;
    p->bStretchEnhanceEnable = f.bStretchEnhanceEnable;
    p->bAddHighFrequency = f.bAddHighFrequency;
    XLQ_FILL_COPY(*p, f, nFaceHighThres);
    XLQ_FILL_COPY(*p, f, nFaceLowThres);
    p->nFaceHighCombineWeight = f.nFaceHighCombineWeight;
}

}  // namespace

// Fuses n full-resolution BGR exposures around exposures[ref] and writes a 4:2:0 picture to
// output. It returns false on bad input or on any failed stage. Several members (ghost levels,
// ratio table, saturation switch, tone levels) are rewritten, so later calls start from this
// call's results.
bool CMultiExposureHDRProcessFlowOpt::ProcessImageLegacy(CRGBYUVImage* exposures, CYUV420Image* output, int n, int ref) {
    const char* who = "ProcessImageLegacy";
    int W = 0, H = 0;
    // All three failures print the same message. This includes a failure of CheckBGRExposures,
    // which also supplies W and H.
    if (output == nullptr || ref < 0 || ref >= n || !CheckBGRExposures(who, exposures, n, &W, &H)) {
        printf("%s: missing output or reference %d outside the %d exposures\n", who, ref, n);
        return false;
    }
    // 4:2:0 keeps one chroma sample per 2 x 2 block, so both sides must be even. For example, a
    // 641 x 480 set is rejected.
    if ((W & 1) != 0 || (H & 1) != 0) {
        printf("%s: a %d x %d picture has no 4:2:0 form\n", who, W, H);
        return false;
    }
    // 1. Cleared ghost map.
    if (!m_LegacyGhostMap.Allocate(W, H, 1)) return false;
    // The map is a member reused across calls, so it is zeroed to drop the last call's ghosts. It
    // stays zero when ghost detection is off or alignment fails.
    for (int y = 0; y < H; ++y) std::fill_n(m_LegacyGhostMap.GetRow(y), W, (uint8_t)0);

    CGrayImage masks[8], satuMask;
    CMultiChannelImage weightPyramid[16], edgeCoef[16], fused;
    CRGBYUVImage picture;
    bool aligned = true;
    // 2. Alignment (or whole-frame masks).
    if (nGlobalAlignEnable) {
        // A false result sends the flow down the reference-only path below.
        aligned = m_AlignFilter.AlignImagesLegacy(exposures, n, ref, masks);
    } else {
        for (int e = 0; e < n; ++e) {
            if (!masks[e].Allocate(W, H, 1)) return false;
            // 255 marks every pixel of each exposure as usable when no alignment is done.
            for (int y = 0; y < H; ++y) std::fill_n(masks[e].GetRow(y), W, (uint8_t)255);
        }
    }
    if (!aligned) {
        // The reference exposure, with local curves, is the picture.
        if (!picture.Allocate(W, H, 3)) return false;
        // Each row is W * 3 bytes, one byte per BGR channel.
        for (int y = 0; y < H; ++y) memcpy(picture.GetRow(y), exposures[ref].GetRow(y), (size_t)W * 3);
        picture.m_bYUV = exposures[ref].m_bYUV;
        if (bContrastEnable) m_LocalCurveFilter.ProcessLocalCurves(picture);
    } else {
        // 3. Saturation mask of the first exposure: min(b, g, r) - 239 where at least nSaturateThre.
        if (bCheckSatuEnable) {
            // Only the first exposure is checked, and a failure here aborts the whole call.
            if (!BuildSaturationMaskLegacy(exposures[0], nSaturateThre, &satuMask)) return false;
            if (bDebugDumpEnable) satuMask.SaveGrayBMP("Dump/SatuMask.bmp");
        }
        // 4. Ghost map.
        if (bGhostProcessEnable) m_GhostFilter.DetectGhostLegacy(exposures, masks, n, ref, &m_LegacyGhostMap);
        // 5. Weight pyramid.
        AltWeightParams wp;
        FillLegacyWeights(*this, &wp);
        int levels = 0;
        if (!BuildWeightPyramidLegacy(this, wp, exposures, weightPyramid, n, ref, &levels)) {
            printf("%s: the weight pyramid cannot be built\n", who);
            return false;
        }
        // The level count is kept on the flow because the clustering and fusion below read it from
        // there.
        m_nLegacyPyramidLevels = levels;
        // 6. Ghost regions; the clustering writes its levels, ratio table and saturation switch back.
        if (bGhostProcessEnable) {
            GhostClusterParams gp;
            FillGhostCluster(*this, &gp);
            GhostClusterLegacy(this, this, &m_LabelStats, &gp, m_LegacyGhostMap, weightPyramid, edgeCoef, exposures,
                               m_nLegacyPyramidLevels, ref);
            // Writing these back before FillLegacyPyramid and FillToneStretchLegacy means both of
            // those calls see the values the clustering chose.
            nMinDeghostLevel = gp.nMinDeghostLevel;
            nMaxDeghostLevel = gp.nMaxDeghostLevel;
            nStartDeghostLevel = gp.nStartDeghostLevel;
            bCheckSatuEnable = gp.bCheckSatuEnable;
            memcpy(m_nRatioTable, gp.nRatioTable, sizeof(m_nRatioTable));
        }
        // 7. Laplacian fusion.
        LegacyPyramidParams lp;
        FillLegacyPyramid(*this, &lp);
        // edgeCoef is filled only by the ghost clustering, so it is passed only when that step
        // ran.
        if (!FusionPyramid(this, lp, exposures, weightPyramid, bGhostProcessEnable ? edgeCoef : nullptr, &fused, n)) {
            printf("%s: the fusion pyramid failed\n", who);
            return false;
        }
        // 8. Tone stretch and local curves.
        ToneStretchLegacyParams tp;
        FillToneStretchLegacy(*this, &tp);
        ToneStretchLevels lv;
        // The levels are both input and output. The stretched values are stored back, so the next
        // call begins from them.
        lv.m_nLowLevel = m_nLowLevel;
        lv.m_nHighLevel = m_nHighLevel;
        lv.m_nLowLevelLimit = m_nLowLevelLimit;
        // The stretched result is written into picture, which is then converted below.
        if (!FusionToneStretchLegacy(tp, fused, picture, satuMask, lv)) {
            printf("%s: the tone stretch failed\n", who);
            return false;
        }
        m_nLowLevel = lv.m_nLowLevel;
        m_nHighLevel = lv.m_nHighLevel;
        m_nLowLevelLimit = lv.m_nLowLevelLimit;
        if (bContrastEnable) m_LocalCurveFilter.ProcessLocalCurves(picture);
    }
    // 9. To 4:2:0.
    if (!RGBToYUV(&picture, false) || !YUV444ToYUV420(output, &picture, false)) {
        // One message covers both conversions. If the RGB-to-YUV step fails, the 4:2:0 step is
        // skipped.
        printf("%s: the picture cannot be converted\n", who);
        return false;
    }
    return true;
}
