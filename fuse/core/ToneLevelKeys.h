// Keys of the HDR flow that set the dark and bright tone levels found from a luma histogram:
// the level bounds, the percentile shares (Q16 fractions of a pixel count) of the normal, face
// and night cases, the end-point spread, the steps the levels move by from render to render and
// the detail-keeping switches. The fusion's level statistics and the colour finishing's read the
// same keys, each adding its own.
#pragma once

#include <cstdint>

struct ToneLevelKeys {
    int32_t nMinLowLevel = -32;
    int32_t nMaxLowLevel = 32;
    int32_t nMinHighLevel = 224;
    int32_t nMaxHighLevel = 287;
    int32_t nDarkPercetage = 256;
    int32_t nDarkPercetageFace = 256;
    int32_t nDarkPercetageNight = 256;
    int32_t nHLPercetage = 256;
    int32_t nHLPercetageFace = 256;
    int32_t nHLPercetageNight = 256;
    int32_t nEndPointMaxNumDis[2] = {2, 2};
    int32_t nLowLevelStep = 16;
    int32_t nHighLevelStep = 16;
    int32_t bKeepDarkDetailEnable = 1;
    int32_t bKeepHighLightDetailEnable = 1;
    int32_t bDebugDumpEnable = 0;
};
