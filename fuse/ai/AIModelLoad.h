// Model loading of init: the embedded segmentation and face models into an AIClass.
#ifndef XLQ_FUSE_AI_AIMODELLOAD_H
#define XLQ_FUSE_AI_AIMODELLOAD_H

class AIClass;

// Body of CMultiExposureHDRProcessFlowOpt::LoadAIModelFromArray: copies the cache path texts
// into the segmentation and face wrappers and loads both models (segmentation with the GPU
// delegate, face on the CPU). A text of 264 characters or more skips its model (logged); a
// missing text loads nothing. Always true.
bool LoadAIModels(AIClass& ai, const char* AISegstr, const char* AIFacestr);

#endif
