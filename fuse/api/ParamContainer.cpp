/*
 * Reads a parameter container whose body starts with a little-endian block count, followed by a
 * directory with one entry per sensor. Each entry gives the offset and size of two blocks, a main
 * text and a high-ISO text. DecryptParamContainer checks the directory against the body's length,
 * deciphers both blocks with the caller's key and hands them over as NUL-terminated texts.
 * IsParamContainer tests a header for the magic bytes. ExtractDumpPath reads the DumpPath value
 * from the tail of a main text.
 */
#include "fuse/api/ParamContainer.h"

#include <stdio.h>
#include <string.h>

#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/framework/UsingDes.h"

const uint8_t kXlqContainerMagic[XLQ_CONTAINER_MAGIC_LEN] = {0x04, 0x05, 0x06, 0x07};

namespace {

// Assembles the value byte by byte, so the result does not depend on host byte order; a high bit
// set in the last byte gives a negative result.
int32_t ReadLE32(const uint8_t* p) {
    const uint32_t v = (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
    return (int32_t)v;
}

// A block of the body as a NUL-terminated deciphered text, or NULL.
char* DecipherBlock(const uint8_t* body, uint64_t offset, uint64_t size, const char* key, int32_t keyLen) {
    // One byte more than the block, zero-filled: only whole 8-byte groups
    // are deciphered, the bytes after the last one stay zero, and the text
    // always ends within the buffer.
    char* text = new (std::nothrow) char[size + 1];
    if (text == nullptr) return nullptr;
    memset(text, 0, size + 1);
    const uint64_t whole = size & ~(uint64_t)7;
    if (whole > 0) memcpy(text, body + offset, whole);
    if (!Using_DES(text, text, (long)size, keyLen, key, true)) {
        delete[] text;
        return nullptr;
    }
    return text;
}

}  // namespace

// A null head, or one shorter than the magic, is never taken for a container.
bool IsParamContainer(const uint8_t* head, size_t n) {
    return head != nullptr && n >= XLQ_CONTAINER_MAGIC_LEN &&
           memcmp(head, kXlqContainerMagic, XLQ_CONTAINER_MAGIC_LEN) == 0;
}

XlqContainerStatus DecryptParamContainer(const uint8_t* body, uint64_t bodyLen, int32_t sensorid,
                                         const char* key, int32_t keyLen, char** ppMain, char** ppHigh) {
    if (body == nullptr || bodyLen < 4 || ppMain == nullptr || ppHigh == nullptr) {
        XlqLogError("Config file too short: body of %llu bytes", (unsigned long long)bodyLen);
        printf("Config file too short: body of %llu bytes \n", (unsigned long long)bodyLen);
        return kContainerTooShort;
    }
    const int32_t nBlocks = ReadLE32(body);
    if (nBlocks < XLQ_CONTAINER_MIN_BLOCKS) {
        XlqLogError("Decypt parameter file num < 6");
        printf("Decypt parameter file num < 6");
        return kContainerFewBlocks;
    }
    // Computed in 64 bits: a huge sensor id must not wrap into range.
    if (sensorid < 0 || ((int64_t)sensorid + 2) * 2 >= (int64_t)nBlocks) {
        XlqLogError("Config file DES error! num = %d sensorid = %d", nBlocks, sensorid);
        printf("Config file DES error! num = %d sensorid = %d \n", nBlocks, sensorid);
        return kContainerBadSensor;
    }
    const uint64_t entry = XLQ_CONTAINER_DIR_START + (uint64_t)XLQ_CONTAINER_DIR_ENTRY * (uint64_t)sensorid;
    if (entry + XLQ_CONTAINER_DIR_ENTRY > bodyLen) {
        XlqLogError("Config file directory entry %d lies outside the body of %llu bytes", sensorid,
                    (unsigned long long)bodyLen);
        printf("Config file directory entry %d lies outside the body \n", sensorid);
        return kContainerBadEntry;
    }
    int32_t values[4];
    for (int i = 0; i < 4; ++i) values[i] = ReadLE32(body + entry + 4 * i);
    // values holds offset and size of the main block, then of the high block; negatives come from
    // words with the high bit set, and the int64 sum of two int32 values cannot overflow.
    for (int b = 0; b < 2; ++b) {
        const int64_t off = values[2 * b];
        const int64_t size = values[2 * b + 1];
        if (off < 0 || size < 0 || (uint64_t)(off + size) > bodyLen) {
            XlqLogError("Config file block %d of sensor %d (offset %lld, size %lld) lies outside the body", b,
                        sensorid, (long long)off, (long long)size);
            printf("Config file block %d of sensor %d lies outside the body \n", b, sensorid);
            return kContainerBadEntry;
        }
    }
    char* mainText = DecipherBlock(body, (uint64_t)values[0], (uint64_t)values[1], key, keyLen);
    char* highText = nullptr;
    // The high block is deciphered only after the main one succeeded; either failure frees what
    // was made and leaves the outputs untouched.
    if (mainText != nullptr) highText = DecipherBlock(body, (uint64_t)values[2], (uint64_t)values[3], key, keyLen);
    if (mainText == nullptr || highText == nullptr) {
        delete[] mainText;
        XlqLogInfo("Decypt parameter file error\n");
        return kContainerDecipherFail;
    }
    // The caller's old texts are released only on success, so both outputs must hold new[] arrays
    // or null.
    delete[] *ppMain;
    delete[] *ppHigh;
    *ppMain = mainText;
    *ppHigh = highText;
    return kContainerOk;
}

bool ExtractDumpPath(const char* mainText, char* dst) {
    if (mainText == nullptr || dst == nullptr) return false;
    // The window: the last (at most) 768 characters of the text, terminated.
    char window[XLQ_DUMP_PATH_WINDOW + 1];
    memset(window, 0, sizeof(window));
    const size_t len = strlen(mainText);
    // A 1000-character text gives a window starting at offset 232; a 100-character text is taken
    // whole.
    const size_t n = len < XLQ_DUMP_PATH_WINDOW ? len : XLQ_DUMP_PATH_WINDOW;
    memcpy(window, mainText + (len - n), n);
    static const char kKey[] = "DumpPath";
    const size_t keyLen = sizeof(kKey) - 1;
    // Only the first DumpPath inside the window counts; one lying wholly before the last 768
    // characters is not found.
    const char* hit = n >= keyLen ? strstr(window, kKey) : nullptr;
    if (hit == nullptr) {
        printf("not found\n");
        return false;
    }
    // One separator character after the key, whatever it is; a key at the
    // very end of the text has an empty folder.
    size_t start = (size_t)(hit - window) + keyLen;
    if (start < n) ++start;
    size_t end = start;
    while (end < n && window[end] != ';') ++end;
    const size_t valueLen = end - start;
    // dst must hold at least XLQ_DUMP_PATH_LEN bytes: the longest accepted value plus its
    // terminator.
    if (valueLen >= XLQ_DUMP_PATH_LEN) {
        XlqLogError("DumpPath of %zu characters is too long; no dump folder", valueLen);
        printf("DumpPath of %zu characters is too long; no dump folder\n", valueLen);
        return false;
    }
    memcpy(dst, window + start, valueLen);
    dst[valueLen] = '\0';
    return true;
}
