// Small helpers shared by the raw file readers and writers of fuse/rawio.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace rawio {

// Length of an open file in bytes (the position is restored); -1 when it cannot be told.
int64_t FileLength(FILE* fp);

// True when a raw file's bit depth can be shifted by the loaders (1..16).
inline bool BitDepthOk(int bitDepth) { return bitDepth >= 1 && bitDepth <= 16; }

// Little-endian field access of file headers and trailers.
inline uint16_t GetU16(const uint8_t* p) { return (uint16_t)(p[0] | (p[1] << 8)); }
inline uint32_t GetU32(const uint8_t* p) {
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}
inline void PutU16(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}
// A 16-bit sample in the file's byte order.
inline void PutSample16(uint8_t* p, unsigned v, bool bLittleEndian) {
    p[bLittleEndian ? 0 : 1] = (uint8_t)v;
    p[bLittleEndian ? 1 : 0] = (uint8_t)(v >> 8);
}
inline unsigned GetSample16(const uint8_t* p, bool bLittleEndian) {
    return bLittleEndian ? (unsigned)(p[0] | (p[1] << 8)) : (unsigned)((p[0] << 8) | p[1]);
}
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

// Sizes a byte buffer; false (with the buffer empty) when the memory is not available.
bool TryResize(std::vector<uint8_t>& v, uint64_t n);

// Closes the file and reports whether every write reached it.
bool CloseWritten(FILE* fp, bool ok);

}  // namespace rawio
