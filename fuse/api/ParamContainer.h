// The enciphered parameter container: a 4-byte magic, a 64-byte version
// header and a body that holds, per camera sensor, an enciphered main
// parameter text and an enciphered high-ISO text.
//
// Body (offsets from the body start, int32 little-endian):
//   0            block count (at least 6, and above 2 x (sensor id + 2) for
//                the directory entry of that sensor to be used)
//   4 .. 27      not read
//   28 + 16 x i  entry of sensor i: main offset, main size, high-ISO offset,
//                high-ISO size (offsets from the body start)
//   elsewhere    the blocks, enciphered whole 8-byte group by group
//
// The reader checks every directory value against the body before it
// touches a block, and hands out NUL-terminated texts.
#ifndef XLQ_FUSE_API_PARAMCONTAINER_H
#define XLQ_FUSE_API_PARAMCONTAINER_H

#include <stddef.h>
#include <stdint.h>

#define XLQ_CONTAINER_MAGIC_LEN 4
#define XLQ_CONTAINER_VERSION_LEN 64
#define XLQ_CONTAINER_HEADER_LEN (XLQ_CONTAINER_MAGIC_LEN + XLQ_CONTAINER_VERSION_LEN)
#define XLQ_CONTAINER_DIR_START 28
#define XLQ_CONTAINER_DIR_ENTRY 16
#define XLQ_CONTAINER_MIN_BLOCKS 6
// The dump folder holds at most 511 characters and its NUL.
#define XLQ_DUMP_PATH_LEN 512
// The dump folder is looked for in the last 768 characters of the main text.
#define XLQ_DUMP_PATH_WINDOW 768

extern const uint8_t kXlqContainerMagic[XLQ_CONTAINER_MAGIC_LEN];

// True when the first n bytes of a file begin with the container magic.
bool IsParamContainer(const uint8_t* head, size_t n);

// Outcome of reading one sensor's texts out of a container body.
enum XlqContainerStatus {
    kContainerOk = 0,
    kContainerTooShort,     // the body cannot hold the block count
    kContainerFewBlocks,    // fewer than 6 blocks
    kContainerBadSensor,    // the sensor id lies outside the directory
    kContainerBadEntry,     // a directory value points outside the body
    kContainerDecipherFail, // a block could not be deciphered (or no memory)
};

// Deciphers the main and the high-ISO text of `sensorid` from the body with
// the key. On success *ppMain and *ppHigh receive new buffers (new[], each
// one byte longer than its block and NUL-terminated) and the previous
// buffers are freed; on failure both stay as they were. Every failure is
// logged.
XlqContainerStatus DecryptParamContainer(const uint8_t* body, uint64_t bodyLen, int32_t sensorid,
                                         const char* key, int32_t keyLen, char** ppMain, char** ppHigh);

// Looks for the key "DumpPath" in the last 768 characters of the main text;
// the folder starts one separator character after the key and runs to the
// first ';' or the end of the text. Writes it with its NUL into dst (512
// bytes) and returns true; without the key, or when the folder would not fit
// into 511 characters, dst is left unchanged and the result is false.
bool ExtractDumpPath(const char* mainText, char* dst);

#endif
