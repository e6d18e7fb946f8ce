// Feeds arbitrary texts to both dump-folder extractors (the HDR library's and the
// scene detector's): each writes a terminated folder name within its buffer or
// leaves the buffer untouched.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "FuzzFile.h"
#include "fuse/api/ParamContainer.h"
#include "scene/SceneConfig.h"
#include "scene/SceneState.h"

namespace {

bool AllBytes(const char* p, size_t n, char v) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != v) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    xlqfuzz::QuietStdout();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');

    // The buffers sit between guard bytes that must stay as they were.
    std::vector<char> fuse(XLQ_DUMP_PATH_LEN + 32, 0x7F);
    char* dst = fuse.data() + 16;
    const bool found = ExtractDumpPath(text.data(), dst);
    if (!AllBytes(fuse.data(), 16, 0x7F) || !AllBytes(dst + XLQ_DUMP_PATH_LEN, 16, 0x7F)) abort();
    if (found && memchr(dst, '\0', XLQ_DUMP_PATH_LEN) == nullptr) abort();
    if (!found && !AllBytes(dst, XLQ_DUMP_PATH_LEN, 0x7F)) abort();

    std::vector<char> scene(xlqscene::kDumpPathSize + 32, 0x7F);
    char* out = scene.data() + 16;
    const int len = (int)strlen(text.data());
    const bool sfound = xlqscene::DumpPathCheck(text.data(), len, out);
    if (!AllBytes(scene.data(), 16, 0x7F) || !AllBytes(out + xlqscene::kDumpPathSize, 16, 0x7F)) abort();
    if (sfound && memchr(out, '\0', xlqscene::kDumpPathSize) == nullptr) abort();
    if (!sfound && !AllBytes(out, xlqscene::kDumpPathSize, 0x7F)) abort();
    return 0;
}
