// Denoise-and-sharpen flow: its own tuning parameters (ISO tables, noise
// levels, frame counts, sharpening gains), followed in the parameter text by
// the sections of the multi-frame denoise filter and the sharpness check.
#ifndef XLQ_FUSE_DENOISE_YUVDNSSHARPENPROCESSFLOW_H
#define XLQ_FUSE_DENOISE_YUVDNSSHARPENPROCESSFLOW_H

#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/filters/CheckSharpnessFilter.h"
#include "fuse/framework/Filter.h"

class CYUVDNSSharpenProcessFlow : public CMultipleFilterProcessFlow {
public:
    // Named "CYUVDNSSharpenProcessFlow", children added, parameters registered.
    CYUVDNSSharpenProcessFlow();

    void CreateFilter() override;
    bool CreateFilterList() override;
    void InitParamList() override;

    CMultiFrameYUVDNSFilter m_MultiFrameDNSFilter;
    CCheckSharpnessFilter m_CheckSharpnessFilter;

    int32_t nISONum = 0;
    int32_t nISOList[8] = {};
    int32_t nYNoiseList[8] = {};
    int32_t nUNoiseList[8] = {};
    int32_t nVNoiseList[8] = {};
    int32_t nISOADRC_MaxFrameNumList[8] = {};
    int32_t nMaxFrameNumList[8] = {};
    int32_t nMaxFrameNumList1[8] = {};
    int32_t nSharpenGainList[8] = {};
    int32_t bSharpenEnable = 0;
    int32_t nSimpleAvgExpoThre = 0;
    int32_t nSimpleAvgISOThre = 0;
    int32_t bSimpleAvgSharpnessEnable = 0;
};

#endif
