/*
 * Sets up the alignment flow: the constructor names the instance and adds the feature-point
 * detection and homography mapping children. Only when both children are added does it register
 * and default the tuning parameters. Each parameter is registered with its allowed range before
 * its default is assigned. UpdateInternalParameter then keeps the histogram level no deeper than
 * the feature level.
 */
#include "fuse/align/MultipleImagesAlignFilter.h"

#include "fuse/framework/ParamDefaults.h"

CMultipleImagesAlignFilter::CMultipleImagesAlignFilter() {
    SetInstanceName("CMultipleImagesAlignFilter");
    if (CMultipleImagesAlignFilter::CreateFilterList()) {
        CMultipleImagesAlignFilter::InitParamList();
    } else {
        // When either child cannot be added, this class registers no parameters, and
        // m_bFilterListBuilt records the failure.
        m_bFilterListBuilt = false;
    }
}

void CMultipleImagesAlignFilter::CreateFilter() { SetClassName("CMultipleImagesAlignFilter"); }

bool CMultipleImagesAlignFilter::CreateFilterList() {
    // A child that cannot be added leaves the flow unusable.
    return AddFilter(&m_FeaturePointDetection, nullptr, false) &&
           AddFilter(&m_HomographMappingFilter, nullptr, false);
}

void CMultipleImagesAlignFilter::InitParamList() {
    CFilterParameterList& l = m_ParamList;
    l.Add("bDumpDebug", &bDumpDebug, 0, 1);
    l.Add("bSimpleHVDownForHDRHomo", &bSimpleHVDownForHDRHomo, 0, 1);
    l.Add("bDropAlignFail", &bDropAlignFail, 0, 1);
    l.Add("nFeatureMatchLevel", &nFeatureMatchLevel, 0, 8);
    l.Add("nHistogramMatchingLevel", &nHistogramMatchingLevel, 0, 8);
    l.Add("nMaxSearchX", &nMaxSearchX, 1, 256);
    l.Add("nMaxSearchY", &nMaxSearchY, 0, 256);
    l.Add("nInitMatchThreX", &nInitMatchThreX, 1, 8);
    l.Add("nInitMatchThreY", &nInitMatchThreY, 1, 8);
    l.Add("nMinFeatureNum", &nMinFeatureNum, 8, 1024);
    l.Add("bRefineMatchEnable", &bRefineMatchEnable, 0, 1);
    l.Add("nRefineMatchThreX", &nRefineMatchThreX, 1, 32);
    l.Add("nRefineMatchThreY", &nRefineMatchThreY, 1, 32);
    l.Add("nMatchLevel", &nMatchLevel, 0, 8);
    l.Add("nRANSACMaxIt", &nRANSACMaxIt, 1, 1000);
    l.AddVector("nRANSACThre", nRANSACThre, 2, 1, 16);
    l.AddVector("nRANSACPsThre", nRANSACPsThre, 2, 0, 100);
    l.Add("nMatchNumThre", &nMatchNumThre, 0, 1000);
    l.Add("bAlignPyramidFilter", &bAlignPyramidFilter, 0, 1);
    l.Add("bAlignPyramidDither", &bAlignPyramidDither, 0, 1);
    l.Add("bEstimateGlobalOffsetEnable", &bEstimateGlobalOffsetEnable, 0, 1);
    l.Add("bForceGlobalOffsetEnable", &bForceGlobalOffsetEnable, 0, 1);
    l.Add("nInitOffsetRange", &nInitOffsetRange, 1, 20);
    l.Add("nUpdateOffsetRange", &nUpdateOffsetRange, 1, 2);

    // Every default lies inside its registered range, e.g. nMinFeatureNum 128 within 8..1024 and
    // nRANSACPsThre 90, 95 within 0..100.
    bDumpDebug = 1;
    bSimpleHVDownForHDRHomo = 1;
    bDropAlignFail = 0;
    nFeatureMatchLevel = 3;
    nHistogramMatchingLevel = 0;
    nMaxSearchX = 20;
    nMaxSearchY = 20;
    nInitMatchThreX = 2;
    nInitMatchThreY = 2;
    nMinFeatureNum = 128;
    bRefineMatchEnable = 1;
    nRefineMatchThreX = 4;
    nRefineMatchThreY = 4;
    nMatchLevel = 3;
    nRANSACMaxIt = 100;
    FillParamValues(nRANSACThre, 4);
    SetParamValues(nRANSACPsThre, {90, 95});
    nMatchNumThre = 32;
    bAlignPyramidFilter = 0;
    bAlignPyramidDither = 0;
    bEstimateGlobalOffsetEnable = 1;
    bForceGlobalOffsetEnable = 0;
    nInitOffsetRange = 1;
    nUpdateOffsetRange = 1;

    // Each call replaces all eight per-frame matrices, one per frame up to kAlignMaxFrames.
    for (int32_t i = 0; i < 8; ++i) m_HomographyMatrix[i] = CMatrix(3, 3);
}

bool CMultipleImagesAlignFilter::UpdateInternalParameter() {
    // The pyramid holds levels 0..nFeatureMatchLevel, so e.g. feature level 2 with histogram level
    // 5 sets the histogram level to 2; the method always returns true.
    if (nFeatureMatchLevel < nHistogramMatchingLevel) nHistogramMatchingLevel = nFeatureMatchLevel;
    return true;
}
