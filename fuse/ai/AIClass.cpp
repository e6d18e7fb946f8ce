/*
 * Constructs the AI flow: both pooling filters get their class names, the parameter list is
 * registered with its ranges, and the two 3 x 3 matrices start as identity.
 */
#include "fuse/ai/AIClass.h"

#include "fuse/framework/ParamDefaults.h"

AIClass::AIClass() {
    m_AveragePoolingFilter.CreateFilter();
    m_AveragePoolingFilter2.CreateFilter();
    SetInstanceName("CAIFlow");
    // The qualified calls run this class's own versions; parameters are registered only when
    // CreateFilterList reports success, which this version always does.
    if (AIClass::CreateFilterList()) AIClass::InitParamList();
    m_Matrix0.Resize(3, 3);
    m_Matrix0.SetIdentity();
    m_Matrix1.Resize(3, 3);
    m_Matrix1.SetIdentity();
}

AIClass::~AIClass() = default;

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
