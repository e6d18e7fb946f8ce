// Local tone curves: the tuning parameters, the curve grid and the filter's
// section of the parameter text.
#ifndef XLQ_FUSE_TONE_LOCALAUTOCURVEFILTER_H
#define XLQ_FUSE_TONE_LOCALAUTOCURVEFILTER_H

#include "fuse/framework/Filter.h"

#define XLQ_CURVE_GRID 17
#define XLQ_CURVE_NODES 63

class CLocalAutoCurveFilter : public CFilter {
public:
    // Named "CLocalAutoCurveFilter" with its parameters registered and every
    // curve of the grid set to the identity.
    CLocalAutoCurveFilter();

    void CreateFilter() override;
    void InitParamList() override;

    int32_t bDumpDebugFile = 0;
    int32_t nWinXNum = 0;
    int32_t nWinYNum = 0;
    int32_t nLocalWeight = 0;
    int32_t nCurveStep = 0;
    int32_t nSmoothMaskSize = 0;
    int32_t nMinBin = 0;
    int32_t nMaxBin = 0;
    int32_t nContrastLevel = 0;
    int32_t nWYUV = 0;
    int32_t nSaturateBoost = 0;
    int32_t bContrastFaceProtect = 0;
    int32_t nContrastFaceTransitRange = 0;

    // Bit depth of the curve input (the curve code shifts by it minus 6).
    int32_t m_nCurveBitDepth = 0;
    int32_t m_nCurveMaxValue = 0;
    // 17 x 17 tone curves of 63 nodes each.
    int32_t m_nCurves[XLQ_CURVE_GRID][XLQ_CURVE_GRID][XLQ_CURVE_NODES] = {};
};

#endif
