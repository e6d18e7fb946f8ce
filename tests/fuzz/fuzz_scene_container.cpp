// Feeds arbitrary container payloads to the scene detector's block reader, then
// looks for the dump folder in the text it deciphered.
// Input: one byte of sensor id (signed), then the payload.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "FuzzFile.h"
#include "scene/SceneConfig.h"
#include "scene/SceneState.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xlqfuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    xlqscene::IsContainerMagic(data, size);
    const XLQHDRDetectSensorID id = (int8_t)data[0];
    char* text = nullptr;
    int32_t len = -1;
    if (xlqscene::LoadParameterFromBuffer(reinterpret_cast<const char*>(data + 1), size - 1, id, &text, &len)) {
        if (text == nullptr || len < 0 || (size_t)len > size - 1 || text[len] != '\0') abort();
        char dump[xlqscene::kDumpPathSize];
        memset(dump, 0x7F, sizeof(dump));
        if (xlqscene::DumpPathCheck(text, len, dump) && memchr(dump, '\0', sizeof(dump)) == nullptr) abort();
    }
    delete[] text;  // a block that fails to decipher may still be handed out
    return 0;
}
