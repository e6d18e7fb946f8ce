/*
 * Builds the denoise-and-sharpen flow. The constructor names the instance and adds the multi-frame
 * denoise filter and the sharpness check as children. Only when both children are added does it
 * register the flow's tuning parameters, with their ranges, and load the defaults; CreateFilter
 * only sets the class name.
 */
#include "fuse/denoise/YUVDNSSharpenProcessFlow.h"

#include "fuse/framework/ParamDefaults.h"

CYUVDNSSharpenProcessFlow::CYUVDNSSharpenProcessFlow() {
    SetInstanceName("CYUVDNSSharpenProcessFlow");
    // The qualified calls bind to this class's own versions, whatever a further subclass
    // overrides.
    if (CYUVDNSSharpenProcessFlow::CreateFilterList()) {
        CYUVDNSSharpenProcessFlow::InitParamList();
    } else {
        // A refused child leaves no parameter registered and marks the list as not built.
        m_bFilterListBuilt = false;
    }
}

void CYUVDNSSharpenProcessFlow::CreateFilter() { SetClassName("CYUVDNSSharpenProcessFlow"); }

bool CYUVDNSSharpenProcessFlow::CreateFilterList() {
    // A child that cannot be added leaves the flow unusable.
    return AddFilter(&m_MultiFrameDNSFilter, nullptr, false) &&
           AddFilter(&m_CheckSharpnessFilter, nullptr, false);
}

void CYUVDNSSharpenProcessFlow::InitParamList() {
    CFilterParameterList& l = m_ParamList;
    l.Add("nISONum", &nISONum, 1, 8);
    l.AddVector("nISOList", nISOList, 8, 1, 2147483647);
    l.AddVector("nYNoiseList", nYNoiseList, 8, 1, 2147483647);
    l.AddVector("nUNoiseList", nUNoiseList, 8, 1, 2147483647);
    l.AddVector("nVNoiseList", nVNoiseList, 8, 1, 2147483647);
    l.AddVector("nISOADRC_MaxFrameNumList", nISOADRC_MaxFrameNumList, 8, 1, 2147483647);
    l.AddVector("nMaxFrameNumList", nMaxFrameNumList, 8, 1, 16);
    l.AddVector("nMaxFrameNumList1", nMaxFrameNumList1, 8, 1, 16);
    l.AddVector("nSharpenGainList", nSharpenGainList, 8, 16, 8192);
    l.Add("bSharpenEnable", &bSharpenEnable, 0, 1);
    l.Add("nSimpleAvgExpoThre", &nSimpleAvgExpoThre, 0, 1000);
    l.Add("nSimpleAvgISOThre", &nSimpleAvgISOThre, 1, 2147483647);
    l.Add("bSimpleAvgSharpnessEnable", &bSimpleAvgSharpnessEnable, 0, 1);

    // These values are set after registration. The ADRC frame-number ISO table starts equal to
    // nISOList. The three noise tables start flat at 1024, so interpolation gives 1024 at every
    // key until tuning replaces them.
    nISONum = 8;
    SetParamValues(nISOList, {800, 1200, 1600, 2400, 3200, 4800, 6400, 12800});
    FillParamValues(nYNoiseList, 1024);
    FillParamValues(nUNoiseList, 1024);
    FillParamValues(nVNoiseList, 1024);
    SetParamValues(nISOADRC_MaxFrameNumList, {800, 1200, 1600, 2400, 3200, 4800, 6400, 12800});
    SetParamValues(nMaxFrameNumList, {3, 4, 6, 8, 12, 16, 16, 16});
    SetParamValues(nMaxFrameNumList1, {3, 4, 6, 8, 12, 16, 16, 16});
    SetParamValues(nSharpenGainList, {128, 192, 256, 384, 512, 768, 1024, 1536});
    bSharpenEnable = 1;
    nSimpleAvgExpoThre = 62;
    nSimpleAvgISOThre = 6400;
    bSimpleAvgSharpnessEnable = 1;
}
