// Configuration of a detection handle: the enciphered container, its blocks and the
// dump directory entry of a deciphered text.
//
// Container layout (little-endian): bytes 04 05 06 07, a 64-byte version text, then
// the payload. Payload bytes 0-3 are not read; for sensor id k the int32 pair at
// payload offset 4 + 8k is (block offset from the payload start, block length). Each
// block is the parameter text of one sensor, DES-enciphered.
#ifndef XLQ_SCENE_SCENECONFIG_H
#define XLQ_SCENE_SCENECONFIG_H

#include <stddef.h>
#include <stdint.h>

#include "scene/XlqHdrDetect.h"

namespace xlqscene {

constexpr size_t kContainerHeaderSize = 68;
constexpr size_t kContainerVersionSize = 64;
// Largest container payload read into memory.
constexpr size_t kMaxContainerPayload = 16u << 20;

// True when the first four bytes are the container magic 04 05 06 07.
bool IsContainerMagic(const uint8_t* header, size_t size);

// Deciphers the block of sensor `id` from a payload of `payloadSize` bytes into a
// new zero-terminated buffer (*out, array new; an earlier buffer is freed) and
// writes the text length through `outLen`. False for a block that does not lie
// inside the payload or that cannot be deciphered.
bool LoadParameterFromBuffer(const char* payload, size_t payloadSize, XLQHDRDetectSensorID id,
                             char** out, int32_t* outLen);

// Finds "DumpPath" in the last min(length, 768) bytes of `text`; its value starts
// after the separator character and runs to the next ';' or the end of the text.
// Copies it into out (256 bytes, cut to 255 characters). Prints "not found" and
// leaves out unchanged when the key is absent. Returns true when the key was found.
bool DumpPathCheck(const char* text, int length, char* out);

}  // namespace xlqscene

#endif
