// Feeds arbitrary container bodies to the parameter-container reader of the HDR
// library, then looks for the dump folder in the text it deciphered.
// Input: one byte of sensor id (signed), then the container body.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "FuzzFile.h"
#include "fuse/api/ParamContainer.h"
#include "fuse/framework/DesKey.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xlqfuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    IsParamContainer(data, size);
    const int32_t sensorid = (int8_t)data[0];
    char* mainText = nullptr;
    char* highText = nullptr;
    const XlqContainerStatus st = DecryptParamContainer(data + 1, size - 1, sensorid, XLQ_PARAM_DES_KEY,
                                                        (int32_t)strlen(XLQ_PARAM_DES_KEY), &mainText, &highText);
    if (st == kContainerOk) {
        if (mainText == nullptr || highText == nullptr) abort();
        char dump[XLQ_DUMP_PATH_LEN];
        memset(dump, 0x7F, sizeof(dump));
        if (ExtractDumpPath(mainText, dump) && memchr(dump, '\0', sizeof(dump)) == nullptr) abort();
    } else if (mainText != nullptr || highText != nullptr) {
        abort();  // a refused container hands out nothing
    }
    delete[] mainText;
    delete[] highText;
    return 0;
}
