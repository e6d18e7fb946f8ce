// Writes an enciphered parameter container: the magic bytes 04 05 06 07, a
// 64-byte version header and a body with a block count, a directory of one
// entry per sensor id (main-text offset and size, high-ISO-text offset and
// size, offsets from the body start) and the texts, each with its NUL,
// padded with zeros to whole 8-byte groups and enciphered with the
// container key.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuse/api/ParamContainer.h"
#include "fuse/framework/DesKey.h"
#include "fuse/framework/UsingDes.h"
#include "tools/xlqtool/ContainerCommand.h"
#include "tools/xlqtool/Commands.h"

namespace {

// Largest text the command packs.
const size_t kMaxText = 64u * 1024 * 1024;

bool ReadText(const char* path, std::string* text) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    char buf[65536];
    size_t n;
    bool ok = true;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) {
        if (text->size() + n > kMaxText) {
            ok = false;
            break;
        }
        text->append(buf, n);
    }
    if (ferror(f)) ok = false;
    fclose(f);
    return ok;
}

void PutLE32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = (uint8_t)(v >> (8 * i));
}

int Usage() {
    fprintf(stderr,
            "usage: xlqtool container OUT VERSION [--key KEYFILE] MAIN0 HIGH0 [MAIN1 HIGH1 ...]\n"
            "  MAINi and HIGHi are the main and the high-ISO parameter text of sensor id i\n");
    return 2;
}

}  // namespace

int CmdContainer(int argc, char** argv) {
    if (argc < 4) return Usage();
    const char* outPath = argv[0];
    const char* version = argv[1];
    int next = 2;
    std::string key = XLQ_PARAM_DES_KEY;
    if (strcmp(argv[next], "--key") == 0) {
        if (argc < next + 2 || !ReadKeyFile(argv[next + 1], &key) || key.empty()) {
            fprintf(stderr, "xlqtool: can not read the key file\n");
            return 1;
        }
        next += 2;
    }
    const int texts = argc - next;
    if (texts < 2 || texts % 2 != 0) return Usage();
    if (strlen(version) > XLQ_CONTAINER_VERSION_LEN) {
        fprintf(stderr, "xlqtool: the version text holds more than %d characters\n", XLQ_CONTAINER_VERSION_LEN);
        return 1;
    }
    const size_t sensors = (size_t)texts / 2;
    if (sensors > 1000) {
        fprintf(stderr, "xlqtool: at most 1000 sensor ids\n");
        return 1;
    }

    // Blocks follow the directory, each starting on an 8-byte boundary.
    const size_t dirEnd = XLQ_CONTAINER_DIR_START + XLQ_CONTAINER_DIR_ENTRY * sensors;
    std::vector<uint8_t> body((dirEnd + 7) / 8 * 8, 0);
    // The reader accepts sensor id s when the count exceeds 2 x (s + 2).
    PutLE32(&body, 0, (uint32_t)(2 * (sensors + 2)));
    for (int i = 0; i < texts; ++i) {
        std::string text;
        if (!ReadText(argv[next + i], &text)) {
            fprintf(stderr, "xlqtool: can not read %s\n", argv[next + i]);
            return 1;
        }
        if (memchr(text.data(), '\0', text.size()) != nullptr) {
            fprintf(stderr, "xlqtool: %s holds a NUL byte\n", argv[next + i]);
            return 1;
        }
        std::vector<uint8_t> block(text.begin(), text.end());
        block.resize((text.size() + 1 + 7) / 8 * 8, 0);  // the NUL and the padding
        if (!Using_DES((char*)block.data(), (char*)block.data(), (long)block.size(), (int32_t)key.size(),
                       key.c_str(), false)) {
            fprintf(stderr, "xlqtool: the cipher refused %s\n", argv[next + i]);
            return 1;
        }
        const size_t offset = body.size();
        if (offset + block.size() > 0x7FFFFFFFu) {
            fprintf(stderr, "xlqtool: the container would exceed 2 GiB\n");
            return 1;
        }
        body.insert(body.end(), block.begin(), block.end());
        const size_t entry = XLQ_CONTAINER_DIR_START + XLQ_CONTAINER_DIR_ENTRY * (size_t)(i / 2) + 8 * (size_t)(i % 2);
        PutLE32(&body, entry, (uint32_t)offset);
        PutLE32(&body, entry + 4, (uint32_t)block.size());
    }

    std::vector<uint8_t> file(XLQ_CONTAINER_HEADER_LEN, 0);
    memcpy(file.data(), kXlqContainerMagic, XLQ_CONTAINER_MAGIC_LEN);
    memcpy(file.data() + XLQ_CONTAINER_MAGIC_LEN, version, strlen(version));
    file.insert(file.end(), body.begin(), body.end());
    FILE* f = fopen(outPath, "wb");
    if (f == nullptr) {
        fprintf(stderr, "xlqtool: can not write %s\n", outPath);
        return 1;
    }
    const bool ok = fwrite(file.data(), 1, file.size(), f) == file.size();
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "xlqtool: writing %s failed\n", outPath);
        return 1;
    }
    printf("%s: %zu sensor ids, version \"%s\", %zu bytes\n", outPath, sensors, version, file.size());
    return 0;
}
