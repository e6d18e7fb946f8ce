// Feeds arbitrary bytes to the parameter-text loaders of the engine's flow:
// the text loader, the stream loader and the user-knob loader.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "fuse/api/MultiExposureHDRProcessFlow.h"

namespace {
CMultiExposureHDRProcessFlowOpt* gFlow = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The loaders report every problem on standard output; keep it quiet.
    if (freopen("/dev/null", "w", stdout) == nullptr) return 0;
    gFlow = new CMultiExposureHDRProcessFlowOpt;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    const size_t len = strlen(text.data());

    int32_t used = -1;
    if (gFlow->LoadParameterFromString(text.data(), &used)) {
        if (used < 0 || (size_t)used > len) abort();
    }

    FILE* f = fmemopen((void*)text.data(), size, "r");
    if (f != nullptr) {
        gFlow->LoadParamFromFile(f);
        fclose(f);
    }

    gFlow->m_UserParamList.ResetLoadedFlags();
    gFlow->LoadUserParamFromString(text.data());

    int32_t used2 = -1;
    if (gFlow->m_AlignFilter.m_FeaturePointDetection.LoadParameterFromString(text.data(), &used2)) {
        if (used2 < 0 || (size_t)used2 > len) abort();
    }
    return 0;
}
