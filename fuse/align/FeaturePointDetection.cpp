#include "fuse/align/FeaturePointDetection.h"

#include "fuse/framework/ParamDefaults.h"

CFeaturePointDetection::CFeaturePointDetection() {
    SetInstanceName("CFeaturePointDetection");
    CFeaturePointDetection::InitParamList();
}

void CFeaturePointDetection::CreateFilter() { SetClassName("CFeaturePointDetection"); }

void CFeaturePointDetection::InitParamList() {
    CFilterParameterList& l = m_ParamList;
    l.Add("nPtThre1", &nPtThre1, 2, 3);
    l.Add("nPtThre2", &nPtThre2, 6, 15);
    l.Add("nThre", &nThre, 0, 255);
    l.Add("nRatio", &nRatio, 0, 255);
    l.Add("nHarris_K", &nHarris_K, 1, 10);
    l.Add("nHarrisThre", &nHarrisThre, 1, 65536);
    l.Add("bFindFeatureBlock", &bFindFeatureBlock, 0, 1);
    l.Add("nFindFeatureWidthBlockNum", &nFindFeatureWidthBlockNum, 0, 10);
    l.Add("nFindFeatureHeightBlockNum", &nFindFeatureHeightBlockNum, 0, 10);
    l.Add("nFindFeaturePerBlockThres", &nFindFeaturePerBlockThres, 0, 4095);
    l.Add("bSimpleFastFeature", &bSimpleFastFeature, 0, 1);
    l.Add("nFastThre", &nFastThre, 0, 255);
    l.Add("nRetainBestNum", &nRetainBestNum, 0, 4095);

    nPtThre1 = 2;
    nPtThre2 = 10;
    nThre = 4;
    nRatio = 8;
    nHarris_K = 5;
    nHarrisThre = 10000;
    bFindFeatureBlock = 1;
    nFindFeatureWidthBlockNum = 4;
    nFindFeatureHeightBlockNum = 3;
    nFindFeaturePerBlockThres = 20;
    bSimpleFastFeature = 0;
    nFastThre = 20;
    nRetainBestNum = 128;
    CFeaturePointDetection::UpdateRatio();
}

bool CFeaturePointDetection::UpdateInternalParameter() {
    UpdateRatio();
    return true;
}

void CFeaturePointDetection::UpdateRatio() { m_fHarrisK = (float)((double)nHarris_K / 100.0); }
