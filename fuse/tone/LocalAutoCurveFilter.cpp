#include "fuse/tone/LocalAutoCurveFilter.h"

#include "fuse/framework/ParamDefaults.h"

CLocalAutoCurveFilter::CLocalAutoCurveFilter() {
    SetInstanceName("CLocalAutoCurveFilter");
    CLocalAutoCurveFilter::InitParamList();
}

void CLocalAutoCurveFilter::CreateFilter() { SetClassName("CLocalAutoCurveFilter"); }

void CLocalAutoCurveFilter::InitParamList() {
    CFilterParameterList& l = m_ParamList;
    l.Add("bDumpDebugFile", &bDumpDebugFile, 0, 1);
    l.Add("nWinXNum", &nWinXNum, 1, 16);
    l.Add("nWinYNum", &nWinYNum, 1, 16);
    l.Add("nLocalWeight", &nLocalWeight, 0, 16);
    l.Add("nCurveStep", &nCurveStep, 0, 16);
    l.Add("nSmoothMaskSize", &nSmoothMaskSize, 0, 10);
    l.Add("nMinBin", &nMinBin, 1, 8);
    l.Add("nMaxBin", &nMaxBin, 8, 32);
    l.Add("nContrastLevel", &nContrastLevel, 0, 32);
    l.Add("nWYUV", &nWYUV, 0, 16);
    l.Add("nSaturateBoost", &nSaturateBoost, -256, 256);
    l.Add("bContrastFaceProtect", &bContrastFaceProtect, 0, 1);
    l.Add("nContrastFaceTransitRange", &nContrastFaceTransitRange, 0, 256);

    bDumpDebugFile = 1;
    nWinXNum = 8;
    nWinYNum = 8;
    nLocalWeight = 8;
    nCurveStep = 16;
    nSmoothMaskSize = 4;
    nMinBin = 4;
    nMaxBin = 16;
    nContrastLevel = 16;
    nWYUV = 16;
    nSaturateBoost = 0;
    bContrastFaceProtect = 0;
    nContrastFaceTransitRange = 0;

    m_nCurveBitDepth = 8;
    m_nCurveMaxValue = 255;
    // Identity curves: node k holds 4 * (k + 1).
    for (int32_t y = 0; y < XLQ_CURVE_GRID; ++y)
        for (int32_t x = 0; x < XLQ_CURVE_GRID; ++x)
            for (int32_t k = 0; k < XLQ_CURVE_NODES; ++k) m_nCurves[y][x][k] = 4 * (k + 1);
}
