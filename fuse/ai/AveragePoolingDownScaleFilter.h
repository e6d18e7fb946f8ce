// Average-pooling reduction used by the AI inputs: its one parameter.
#ifndef XLQ_FUSE_AI_AVERAGEPOOLINGDOWNSCALEFILTER_H
#define XLQ_FUSE_AI_AVERAGEPOOLINGDOWNSCALEFILTER_H

#include "fuse/framework/Filter.h"

class CAveragePoolingDownScaleFilter : public CFilter {
public:
    // Parameters registered; the instance name stays empty (the owner writes
    // the class-name text instead).
    CAveragePoolingDownScaleFilter();

    void CreateFilter() override;
    void InitParamList() override;

    int32_t nDownScaleSize = 0;
};

#endif
