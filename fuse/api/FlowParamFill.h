// Parameter records that more than one render flow fills from the flow's keys:
// the exposure-weight record and the tone-statistics record, and the array-key copy they use.
#pragma once

#include <string.h>

#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "fuse/fusion/ExposureWeights.h"
#include "fuse/tone/HistogramStats.h"

// Copies the array member `name` of src into the same-named member of dst.
#define XLQ_FILL_COPY(dst, src, name) memcpy(&(dst).name, &(src).name, sizeof((dst).name))

inline void FillExposureWeightParams(const CMultiExposureHDRProcessFlowOpt& f, ExposureWeightParams* p) {
    XLQ_FILL_COPY(*p, f, nNormalEVBrightnessWeightLUT);
    XLQ_FILL_COPY(*p, f, nRefEVBrightnessWeightLUT);
    p->bNormalizeWeightEnable = f.bNormalizeWeightEnable;
    p->nDominateWTh = f.nDominateWTh;
    p->nDominateWTransitRange = f.nDominateWTransitRange;
    p->bMax2ExpWeightEnable = f.bMax2ExpWeightEnable;
    p->bDebugDumpEnable = f.bDebugDumpEnable;
    p->m_nMinWeight = f.m_nMinWeight;
    p->m_nMaxWeight = f.m_nMaxWeight;
}

inline void FillToneStatParams(const CMultiExposureHDRProcessFlowOpt& f, ToneStatParams* p) {
    p->nMinLowLevel = f.nMinLowLevel;
    p->nMaxLowLevel = f.nMaxLowLevel;
    p->nMinHighLevel = f.nMinHighLevel;
    p->nMaxHighLevel = f.nMaxHighLevel;
    p->nDarkPercetage = f.nDarkPercetage;
    p->nDarkPercetageFace = f.nDarkPercetageFace;
    p->nDarkPercetageNight = f.nDarkPercetageNight;
    p->nHLPercetage = f.nHLPercetage;
    p->nHLPercetageFace = f.nHLPercetageFace;
    p->nHLPercetageNight = f.nHLPercetageNight;
    XLQ_FILL_COPY(*p, f, nEndPointMaxNumDis);
    p->nLowLevelStep = f.nLowLevelStep;
    p->nHighLevelStep = f.nHighLevelStep;
    p->bKeepDarkDetailEnable = f.bKeepDarkDetailEnable;
    p->bKeepHighLightDetailEnable = f.bKeepHighLightDetailEnable;
    p->bDebugDumpEnable = f.bDebugDumpEnable;
    p->nSaturatePsThre = f.nSaturatePsThre;
    p->nPeakPtSaturateRateThre = f.nPeakPtSaturateRateThre;
    p->nDarkPsThre = f.nDarkPsThre;
    p->nPeakPtDarkRateThre = f.nPeakPtDarkRateThre;
    p->nFaceHistDropLowLightRate = f.nFaceHistDropLowLightRate;
    p->nFaceHistDropHighLightRate = f.nFaceHistDropHighLightRate;
}

