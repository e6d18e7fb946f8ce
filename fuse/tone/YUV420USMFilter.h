// Unsharp-mask sharpening of the output's Y plane: the tuning parameters and
// the filter's section of the parameter text.
#ifndef XLQ_FUSE_TONE_YUV420USMFILTER_H
#define XLQ_FUSE_TONE_YUV420USMFILTER_H

#include "fuse/framework/Filter.h"
#include "fuse/pyramid/GaussianPyramid2.h"

class CYUV420USMFilter : public CGaussianPyramid2, public CFilter {
public:
    // Named "CYUV420USMFilter" with its parameters registered.
    CYUV420USMFilter();

    void CreateFilter() override;
    void InitParamList() override;

    int32_t bDebugDumpFile = 0;
    int32_t nSharpenOption = 0;
    int32_t bSimpleFilterEnable = 0;
    int32_t nSimpleFilterShift = 0;
    int32_t nSimpleFilter4[3] = {};
    int32_t nSimpleFilter8[4] = {};
    int32_t nSimpleFilter12[5] = {};
    int32_t nGainList[3] = {};
    int32_t nRadiusGainList[3] = {};
    int32_t nSharpenPList[3] = {};
    int32_t nSharpenNList[3] = {};
    int32_t nDetailPList[3] = {};
    int32_t nDetailNList[3] = {};
    int32_t bManualFilterEnable = 0;
    int32_t nManualFilterLen = 0;
    int32_t nManualFilter[7] = {};
    int32_t nManualFilterShift = 0;
    int32_t nRadiusList[5] = {};
    int32_t nFilter5[3] = {};
    int32_t nFilter7[4] = {};
    int32_t nFilter9[5] = {};
    int32_t nFilter11[6] = {};
    int32_t nFilter13[7] = {};
    int32_t bSharpYCurveEnable = 0;
    int32_t nSharpPYCurve[5] = {};
    int32_t nSharpNYCurve[5] = {};
    int32_t bPyramidSharpEnable = 0;
    int32_t nSharpenLevel[8][2] = {};
    int32_t nDetailLevel[8][2] = {};
    int32_t nSaturationLevel[7] = {};
};

#endif
