// The AI flow (face detection and portrait segmentation): its tuning
// parameters and the filters it owns. None of them is read from a parameter
// text; they work with their defaults.
#ifndef XLQ_FUSE_AI_AICLASS_H
#define XLQ_FUSE_AI_AICLASS_H

#include "fuse/ai/AveragePoolingDownScaleFilter.h"
#include "fuse/align/HomographMappingFilter.h"
#include "fuse/framework/Filter.h"
#include "fuse/resample/PyramidUpScaleFilter.h"

class AIClass : public CMultipleFilterProcessFlow {
public:
    // Named "CAIFlow" with its parameters registered; the owned filters are
    // named and registered by their own construction.
    AIClass();

    void CreateFilter() override;
    bool CreateFilterList() override;
    void InitParamList() override;

    CPyramidUpScaleFilter m_PyramidUpScaleFilter;
    CHomographMappingFilter m_HomographMappingFilter;
    CAveragePoolingDownScaleFilter m_AveragePoolingFilter;

    // Members without a default keep the zero they start with.
    int32_t nDumpDebugFile = 0;
    int32_t nMaskEdgeBlur = 0;
    int32_t nFFnetScoreThreshold = 0;
    int32_t nFFnetNMSThreshold = 0;
    int32_t nLandMarkSmoothWindow = 0;
    int32_t nLandMarkSmoothSigma = 0;
};

#endif
