// Feature points of the frame alignment (FAST corners, Harris response): the
// tuning parameters and their section of the parameter text.
#ifndef XLQ_FUSE_ALIGN_FEATUREPOINTDETECTION_H
#define XLQ_FUSE_ALIGN_FEATUREPOINTDETECTION_H

#include "fuse/framework/Filter.h"

class CFeaturePointDetection : public CFilter {
public:
    // Named "CFeaturePointDetection" with its parameters registered.
    CFeaturePointDetection();

    void CreateFilter() override;
    void InitParamList() override;
    // Recomputes the Harris factor from a loaded nHarris_K.
    bool UpdateInternalParameter() override;
    // Harris factor = nHarris_K / 100 (computed in double precision).
    virtual void UpdateRatio();

    int32_t nPtThre1 = 0;
    int32_t nPtThre2 = 0;
    int32_t nThre = 0;
    int32_t nRatio = 0;
    int32_t nHarris_K = 0;
    int32_t nHarrisThre = 0;
    int32_t bFindFeatureBlock = 0;
    int32_t nFindFeatureWidthBlockNum = 0;
    int32_t nFindFeatureHeightBlockNum = 0;
    int32_t nFindFeaturePerBlockThres = 0;
    int32_t bSimpleFastFeature = 0;
    int32_t nFastThre = 0;
    int32_t nRetainBestNum = 0;

    // Harris factor derived from nHarris_K.
    float m_fHarrisK = 0.0f;
};

class CFeaturePointDetectionOpt : public CFeaturePointDetection {
public:
    CFeaturePointDetectionOpt() = default;
};

#endif
