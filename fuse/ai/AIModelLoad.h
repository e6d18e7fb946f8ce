// Model loading of init: the embedded segmentation and face models into an AIClass.
#ifndef XLQ_FUSE_AI_AIMODELLOAD_H
#define XLQ_FUSE_AI_AIMODELLOAD_H

#include <stdint.h>

class AIClass;

// Body of CMultiExposureHDRProcessFlowOpt::LoadAIModelFromArray: copies the cache path texts
// into the segmentation and face wrappers and loads both models (segmentation with the GPU
// delegate, face on the CPU). A text of 264 characters or more skips its model (logged); a
// missing text loads nothing. Always true.
bool LoadAIModels(AIClass& ai, const char* AISegstr, const char* AIFacestr);

// Init's choice whether to load the models: true when bPortraitMask is set and both texts are
// given, after logging and printing the two texts; false otherwise (no model is loaded).
bool AIModelsWanted(int32_t bPortraitMask, const char* AISegstr, const char* AIFacestr);

#endif
