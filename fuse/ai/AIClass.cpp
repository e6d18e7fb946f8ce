#include "fuse/ai/AIClass.h"

#include "fuse/framework/ParamDefaults.h"

AIClass::AIClass() {
    m_AveragePoolingFilter.CreateFilter();
    SetInstanceName("CAIFlow");
    if (AIClass::CreateFilterList()) AIClass::InitParamList();
}

void AIClass::CreateFilter() { SetClassName("CAIFlow"); }

bool AIClass::CreateFilterList() { return true; }

void AIClass::InitParamList() {
    CFilterParameterList& l = m_ParamList;
    l.Add("nDumpDebugFile", &nDumpDebugFile, 0, 1);
    l.Add("nMaskEdgeBlur", &nMaskEdgeBlur, 3, 32);
    l.Add("nFFnetScoreThreshold", &nFFnetScoreThreshold, 1, 100);
    l.Add("nFFnetNMSThreshold", &nFFnetNMSThreshold, 1, 100);
    l.Add("nLandMarkSmoothWindow", &nLandMarkSmoothWindow, 1, 100);
    l.Add("nLandMarkSmoothSigma", &nLandMarkSmoothSigma, 1, 30);

    nLandMarkSmoothWindow = 10;
    nLandMarkSmoothSigma = 15;
}
