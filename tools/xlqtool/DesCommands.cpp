// Enciphering and deciphering a file with the parameter-container cipher.
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "fuse/framework/DesKey.h"
#include "fuse/framework/UsingDes.h"
#include "tools/xlqtool/Commands.h"

namespace {

// Reads the whole file in 64 KiB chunks. A read error gives false with whatever was read left in
// out, and an empty file gives true.
bool ReadAll(const char* path, std::vector<uint8_t>* out) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out->insert(out->end(), buf, buf + n);
    const bool ok = !ferror(f);
    fclose(f);
    return ok;
}

}  // namespace

int CmdDes(int argc, char** argv, bool decrypt) {
    if (argc < 2) {
        fprintf(stderr, "usage: xlqtool %s IN OUT [KEYFILE]\n", decrypt ? "des-decrypt" : "des-encrypt");
        return 2;
    }
    std::string key = XLQ_PARAM_DES_KEY;
    if (argc >= 3 && !ReadKeyFile(argv[2], &key)) {
        fprintf(stderr, "xlqtool: can not read the key file %s\n", argv[2]);
        return 1;
    }
    std::vector<uint8_t> in;
    if (!ReadAll(argv[0], &in)) {
        fprintf(stderr, "xlqtool: can not read %s\n", argv[0]);
        return 1;
    }
    // At least one whole 8-byte block is required, and 0x7FFFFFF8 is the largest multiple of 8
    // below 2^31.
    if (in.size() < 8 || in.size() > 0x7FFFFFF8u) {
        fprintf(stderr, "xlqtool: %s holds %zu bytes; the cipher needs 8 up to 2 GiB\n", argv[0], in.size());
        return 1;
    }
    // Bytes after the last whole block are copied unchanged.
    std::vector<uint8_t> out = in;
    // out starts as a copy of the input, so any bytes the cipher leaves alone keep their input
    // value. Input and output are separate buffers.
    if (!Using_DES((char*)out.data(), (char*)in.data(), (long)in.size(), (int32_t)key.size(), key.c_str(),
                   decrypt)) {
        fprintf(stderr, "xlqtool: the cipher refused the input\n");
        return 1;
    }
    FILE* f = fopen(argv[1], "wb");
    if (f == nullptr) {
        fprintf(stderr, "xlqtool: can not write %s\n", argv[1]);
        return 1;
    }
    const bool ok = fwrite(out.data(), 1, out.size(), f) == out.size();
    if (fclose(f) != 0 || !ok) {
        fprintf(stderr, "xlqtool: writing %s failed\n", argv[1]);
        return 1;
    }
    // This is only a warning after the file is written; the exit code stays 0.
    if (in.size() % 8 != 0)
        fprintf(stderr, "xlqtool: the last %zu bytes are not whole block and were copied as they are\n",
                in.size() % 8);
    return 0;
}

bool ReadKeyFile(const char* path, std::string* key) {
    FILE* f = fopen(path, "rb");
    if (f == nullptr) return false;
    char buf[64];
    // fgets reads at most 63 characters of the first line.
    const bool ok = fgets(buf, sizeof(buf), f) != nullptr;
    fclose(f);
    if (!ok) return false;
    // The key ends at the first CR or LF; for example, "abc\r\n" gives n = 3. An empty first line
    // yields an empty key and still returns true.
    size_t n = strcspn(buf, "\r\n");
    if (n > 24) n = 24;
    key->assign(buf, n);
    return true;
}

