/*
 * Registers the filter's one parameter, nDownScaleSize, with range 0 to 16 and default 2;
 * CreateFilter names the class.
 */
#include "fuse/ai/AveragePoolingDownScaleFilter.h"

CAveragePoolingDownScaleFilter::CAveragePoolingDownScaleFilter() {
    CAveragePoolingDownScaleFilter::InitParamList();
}

void CAveragePoolingDownScaleFilter::CreateFilter() { SetClassName("AveragePoolingDownScaleFilter"); }

void CAveragePoolingDownScaleFilter::InitParamList() {
    m_ParamList.Add("nDownScaleSize", &nDownScaleSize, 0, 16);
    nDownScaleSize = 2;
}
