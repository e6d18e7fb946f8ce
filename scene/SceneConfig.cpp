/*
 * Reads the enciphered configuration container. IsContainerMagic checks its first bytes, and
 * LoadParameterFromBuffer follows the directory in the payload to one sensor's block and deciphers
 * it into a new zero-terminated text. DumpPathCheck pulls the DumpPath value out of such a text.
 * Directory offsets count from the payload start, so callers pass the bytes after the 68-byte
 * header, not the whole container.
 */
#include "scene/SceneConfig.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "fuse/framework/UsingDes.h"
#include "scene/SceneDesKey.h"
#include "scene/SceneState.h"

namespace xlqscene {

namespace {

// Assembles the value low byte first from unsigned bytes, so the result does not depend on host
// byte order or char signedness. For example, 10 00 00 00 gives 16, and FF FF FF FF gives -1,
// which callers then refuse as negative.
int32_t ReadLE32(const char* p) {
    const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
    return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
                                (static_cast<uint32_t>(b[2]) << 16) |
                                (static_cast<uint32_t>(b[3]) << 24));
}

}  // namespace

bool IsContainerMagic(const uint8_t* header, size_t size) {
    return header != nullptr && size >= 4 && header[0] == 4 && header[1] == 5 && header[2] == 6 &&
           header[3] == 7;
}

bool LoadParameterFromBuffer(const char* payload, size_t payloadSize, XLQHDRDetectSensorID id,
                             char** out, int32_t* outLen) {
    if (payload == nullptr || out == nullptr) return false;
    // The directory entry and the block it names must lie inside the payload.
    const uint64_t entry = 4 + 8 * static_cast<uint64_t>(id);
    // The explicit id < 0 test is needed because a negative id cast to 64 bits can wrap back to a
    // small entry. Sensor id 3 gives entry 28, so the payload needs at least 36 bytes.
    if (id < 0 || entry + 8 > payloadSize) {
        printf("Sensor id %d has no block in the configuration\n", id);
        LogInfo("Sensor id %d has no block in the configuration", id);
        return false;
    }
    const int32_t offset = ReadLE32(payload + entry);
    const int32_t length = ReadLE32(payload + entry + 4);
    // The sum is taken in 64 bits so offset plus length cannot wrap. A zero length passes and
    // yields an empty text.
    if (offset < 0 || length < 0 ||
        static_cast<uint64_t>(offset) + static_cast<uint64_t>(length) > payloadSize) {
        printf("Block of sensor id %d lies outside the configuration\n", id);
        LogInfo("Block of sensor id %d lies outside the configuration", id);
        return false;
    }
    // Any earlier buffer is freed first, so *out must be null or from array new. If allocation
    // then fails, *out stays null and the length stays 0.
    delete[] *out;
    *out = nullptr;
    if (outLen) *outLen = 0;
    // One byte more than the block: the text carries no terminating zero of its own,
    // and a tail shorter than a cipher block stays zero.
    char* text = new (std::nothrow) char[static_cast<size_t>(length) + 1]();
    if (text == nullptr) return false;
    const char* key = XLQ_SCENE_DES_KEY;
    const bool ok = Using_DES(text, const_cast<char*>(payload + offset), length,
                              static_cast<int32_t>(strlen(key)), key, true);
    // A failed decipher still hands the buffer and length back, so the caller frees *out even when
    // false is returned.
    if (!ok) {
        printf("Decypt parameter file error\n");
        LogInfo("Decypt parameter file error\n");
    }
    *out = text;
    if (outLen) *outLen = length;
    return ok;
}

bool DumpPathCheck(const char* text, int length, char* out) {
    static const char kKey[] = "DumpPath";
    const size_t keyLen = sizeof(kKey) - 1;
    if (text == nullptr || out == nullptr || length <= 0) {
        printf("not found");
        return false;
    }
    // Only the tail is searched, and the first match in it wins. A 1000-byte text is searched from
    // byte 232 on.
    const size_t windowLen = length < 768 ? static_cast<size_t>(length) : 768;
    const char* window = text + (static_cast<size_t>(length) - windowLen);
    const char* end = window + windowLen;
    const char* key = nullptr;
    for (const char* p = window; p + keyLen <= end; ++p) {
        if (memcmp(p, kKey, keyLen) == 0) {
            key = p;
            break;
        }
    }
    if (key == nullptr) {
        printf("not found");
        return false;
    }
    // The one character after the key is skipped whatever it is. The clamp below covers a key that
    // ends the text.
    const char* value = key + keyLen + 1;  // after the separator
    if (value > end) value = end;
    const char* stop = value;
    while (stop < end && *stop != ';' && *stop != '\0') ++stop;
    size_t n = static_cast<size_t>(stop - value);
    if (n > static_cast<size_t>(kDumpPathSize - 1)) {
        printf("DumpPath value of %zu characters cut to %d\n", n, kDumpPathSize - 1);
        LogInfo("DumpPath value of %zu characters cut to %d", n, kDumpPathSize - 1);
        n = kDumpPathSize - 1;
    }
    memcpy(out, value, n);
    out[n] = '\0';
    return true;
}

}  // namespace xlqscene
