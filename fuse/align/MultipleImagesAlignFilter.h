// Frame alignment flow: its own tuning parameters, followed in the parameter
// text by the sections of its feature-point and warp filters.
#ifndef XLQ_FUSE_ALIGN_MULTIPLEIMAGESALIGNFILTER_H
#define XLQ_FUSE_ALIGN_MULTIPLEIMAGESALIGNFILTER_H

#include "fuse/align/FeaturePointDetection.h"
#include "fuse/align/HomographMappingFilter.h"
#include "fuse/framework/Filter.h"
#include "fuse/numerics/Matrix.h"
#include "fuse/pyramid/GaussianPyramid2.h"

class CMultipleImagesAlignFilter : public CMultipleFilterProcessFlow, public CGaussianPyramid2 {
public:
    // Named "CMultipleImagesAlignFilter", children added, parameters registered.
    CMultipleImagesAlignFilter();

    void CreateFilter() override;
    bool CreateFilterList() override;
    void InitParamList() override;
    // Keeps nHistogramMatchingLevel at or below nFeatureMatchLevel.
    bool UpdateInternalParameter() override;

    CHomographMappingFilter m_HomographMappingFilter;
    CFeaturePointDetectionOpt m_FeaturePointDetection;
    // Homography of each frame to the reference; 3 x 3 zeros after construction.
    CMatrix m_HomographyMatrix[8];

    int32_t bDumpDebug = 0;
    int32_t bSimpleHVDownForHDRHomo = 0;
    int32_t bDropAlignFail = 0;
    int32_t nFeatureMatchLevel = 0;
    int32_t nHistogramMatchingLevel = 0;
    int32_t nMaxSearchX = 0;
    int32_t nMaxSearchY = 0;
    int32_t nInitMatchThreX = 0;
    int32_t nInitMatchThreY = 0;
    int32_t nMinFeatureNum = 0;
    int32_t bRefineMatchEnable = 0;
    int32_t nRefineMatchThreX = 0;
    int32_t nRefineMatchThreY = 0;
    int32_t nMatchLevel = 0;
    int32_t nRANSACMaxIt = 0;
    int32_t nRANSACThre[2] = {};
    int32_t nRANSACPsThre[2] = {};
    int32_t nMatchNumThre = 0;
    int32_t bAlignPyramidFilter = 0;
    int32_t bAlignPyramidDither = 0;
    int32_t bEstimateGlobalOffsetEnable = 0;
    int32_t bForceGlobalOffsetEnable = 0;
    int32_t nInitOffsetRange = 0;
    int32_t nUpdateOffsetRange = 0;
};

class CMultipleImagesAlignFilterOpt : public CMultipleImagesAlignFilter {
public:
    CMultipleImagesAlignFilterOpt() = default;
};

#endif
