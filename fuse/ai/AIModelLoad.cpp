/*
 * Copies the two model path texts into the segmentation and face wrappers and loads the embedded
 * model arrays into them, each load timed by Tic and Toc. A second helper decides from the
 * portrait-mask flag and the two texts whether loading is wanted at all.
 */
#include "fuse/ai/AIModelLoad.h"

#include <stdio.h>

#include <cstring>

#include "fuse/ai/AIClass.h"
#include "fuse/core/DebugLog.h"
#include "fuse/tfutils/AIModels.h"

namespace {

// Copies the path into the wrapper; false (logged) when it does not fit its field.
bool SetModelPath(TFLiteModel& m, const char* text, const char* which) {
    // strnlen stops at the field size even without a terminator; a length equal to the field size
    // leaves no room for the terminator, so it is refused.
    const size_t n = strnlen(text, kTFLiteModelPathSize);
    if (n >= static_cast<size_t>(kTFLiteModelPathSize)) {
        XlqLogError("%s model skipped: its path text has %d or more characters", which, kTFLiteModelPathSize);
        return false;
    }
    // n + 1 bytes copies the terminator too.
    std::memcpy(m.pOpenCLBinFile, text, n + 1);
    return true;
}

}  // namespace

bool LoadAIModels(AIClass& ai, const char* AISegstr, const char* AIFacestr) {
    if (!AISegstr || !AIFacestr) {
        XlqLogError("AI models not loaded: a path text is missing");
        return true;
    }
    XlqLogInfo("TFInitThread Start");
    TFLiteModel& seg = ai.m_TFLiteModel[kAISegModel];
    TFLiteModel& face = ai.m_TFLiteModel[kAIFaceModel];
    const bool segPath = SetModelPath(seg, AISegstr, "segmentation");
    const bool facePath = SetModelPath(face, AIFacestr, "face");
    XlqLogInfo("%s %d\n", "bool CMultiExposureHDRProcessFlowOpt::LoadAIModelFromArray()", 16);
    // A path that did not fit skips only its own model; the other one still loads.
    if (segPath) {
        Tic();
        seg.Init(reinterpret_cast<const char*>(SegModel), SegModelSize, 2, true);
        Toc("==== ==== ==== LoadSegModel");
    }
    if (facePath) {
        Tic();
        face.Init(reinterpret_cast<const char*>(FaceModel), FaceModelSize, 2, false);
        Toc("==== ==== ==== LoadFaceModel");
    }
    return true;
}

bool AIModelsWanted(int32_t bPortraitMask, const char* AISegstr, const char* AIFacestr) {
    if (bPortraitMask == 0 || AISegstr == nullptr || AIFacestr == nullptr) return false;
    XlqLogInfo("AISegstr %s", AISegstr);
    XlqLogInfo("AIFacestr %s", AIFacestr);
    printf("AISegstr %s \n", AISegstr);
    printf("AIFacestr %s \n", AIFacestr);
    return true;
}
