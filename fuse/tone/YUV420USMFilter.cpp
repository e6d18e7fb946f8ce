/*
 * Sets up the unsharp-mask filter's tuning parameters. The constructor names the instance and
 * registers them, and CreateFilter sets the class name. InitParamList first adds every field to
 * m_ParamList under its own name, then assigns the defaults in a second block.
 */
#include "fuse/tone/YUV420USMFilter.h"

#include "fuse/framework/ParamDefaults.h"

CYUV420USMFilter::CYUV420USMFilter() {
    SetInstanceName("CYUV420USMFilter");
    // The qualified call runs this class's InitParamList directly rather than through the virtual
    // table, so a derived class's override is not the one run here.
    CYUV420USMFilter::InitParamList();
}

void CYUV420USMFilter::CreateFilter() { SetClassName("CYUV420USMFilter"); }

// nSharpenOption has no default here: it keeps the value its owner gave it.
void CYUV420USMFilter::InitParamList() {
    CFilterParameterList& l = m_ParamList;
    l.Add("bDebugDumpFile", &bDebugDumpFile, 0, 1);
    l.Add("nSharpenOption", &nSharpenOption, 0, 2);
    l.Add("bSimpleFilterEnable", &bSimpleFilterEnable, 0, 1);
    l.Add("nSimpleFilterShift", &nSimpleFilterShift, 1, 8);
    // Each vector's count argument equals the length of its array in the class, for example 3 for
    // nSimpleFilter4 and 5 for nSimpleFilter12.
    l.AddVector("nSimpleFilter4", nSimpleFilter4, 3, 0, 256);
    l.AddVector("nSimpleFilter8", nSimpleFilter8, 4, 0, 256);
    l.AddVector("nSimpleFilter12", nSimpleFilter12, 5, 0, 256);
    l.AddVector("nGainList", nGainList, 3, 16, 8192);
    l.AddVector("nRadiusGainList", nRadiusGainList, 3, 0, 16);
    l.AddVector("nSharpenPList", nSharpenPList, 3, 0, 1024);
    l.AddVector("nSharpenNList", nSharpenNList, 3, 0, 1024);
    l.AddVector("nDetailPList", nDetailPList, 3, 0, 255);
    l.AddVector("nDetailNList", nDetailNList, 3, 0, 255);
    l.Add("bManualFilterEnable", &bManualFilterEnable, 0, 1);
    l.Add("nManualFilterLen", &nManualFilterLen, 1, 13);
    l.AddVector("nManualFilter", nManualFilter, 7, 0, 256);
    l.Add("nManualFilterShift", &nManualFilterShift, 0, 10);
    l.AddVector("nRadiusList", nRadiusList, 5, 1, 16);
    // For the nFilterN kernels the registered count is (N + 1) / 2, from 3 for nFilter5 up to 7
    // for nFilter13.
    l.AddVector("nFilter5", nFilter5, 3, 0, 256);
    l.AddVector("nFilter7", nFilter7, 4, 0, 256);
    l.AddVector("nFilter9", nFilter9, 5, 0, 256);
    l.AddVector("nFilter11", nFilter11, 6, 0, 256);
    l.AddVector("nFilter13", nFilter13, 7, 0, 256);
    l.Add("bSharpYCurveEnable", &bSharpYCurveEnable, 0, 1);
    l.AddVector("nSharpPYCurve", nSharpPYCurve, 5, 0, 128);
    l.AddVector("nSharpNYCurve", nSharpNYCurve, 5, 0, 128);
    l.Add("bPyramidSharpEnable", &bPyramidSharpEnable, 0, 1);
    // Each of the 8 rows of the two [8][2] tables is added separately under the same name, with
    // its row index r and 2 entries.
    for (int32_t r = 0; r < 8; ++r) {
        l.AddMatrixRow("nSharpenLevel", nSharpenLevel[r], r, 2, 0, 1024);
        l.AddMatrixRow("nDetailLevel", nDetailLevel[r], r, 2, 0, 1024);
    }
    l.AddVector("nSaturationLevel", nSaturationLevel, 7, 0, 1024);

    bDebugDumpFile = 0;
    bSimpleFilterEnable = 1;
    nSimpleFilterShift = 5;
    SetParamValues(nSimpleFilter4, {3, 8, 10});
    SetParamValues(nSimpleFilter8, {2, 4, 6, 8});
    SetParamValues(nSimpleFilter12, {1, 3, 4, 5, 6});
    SetParamValues(nGainList, {4, 8, 16});
    FillParamValues(nRadiusGainList, 8);
    FillParamValues(nSharpenPList, 128);
    FillParamValues(nSharpenNList, 128);
    FillParamValues(nDetailPList, 0);
    FillParamValues(nDetailNList, 0);
    bManualFilterEnable = 0;
    nManualFilterLen = 13;
    // The manual kernel defaults to the same seven values as nFilter13, and its length is set to
    // the full 13 just above.
    SetParamValues(nManualFilter, {2, 9, 15, 22, 28, 34, 36});
    nManualFilterShift = 8;
    SetParamValues(nRadiusList, {2, 6, 10, 14, 16});
    SetParamValues(nFilter5, {25, 62, 82});
    SetParamValues(nFilter7, {14, 32, 52, 60});
    SetParamValues(nFilter9, {10, 20, 32, 43, 46});
    SetParamValues(nFilter11, {8, 14, 21, 30, 36, 38});
    SetParamValues(nFilter13, {2, 9, 15, 22, 28, 34, 36});
    bSharpYCurveEnable = 0;
    FillParamValues(nSharpPYCurve, 64);
    FillParamValues(nSharpNYCurve, 64);
    bPyramidSharpEnable = 0;
    // All 8 rows of both level tables and the seven saturation entries start at zero.
    for (int32_t r = 0; r < 8; ++r) {
        FillParamValues(nSharpenLevel[r], 0);
        FillParamValues(nDetailLevel[r], 0);
    }
    FillParamValues(nSaturationLevel, 0);
}
