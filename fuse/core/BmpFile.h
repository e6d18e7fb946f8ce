// 24-bit BMP debug files. The readers and writers are members of the image classes
// (ImageClasses.h); this header holds the file-name rule they share.
#pragma once

#include <cstddef>

// Output name of the BMP writers: the path with its last four characters replaced by "_opt.bmp";
// a path shorter than four characters gets "_opt.bmp" appended. False (nothing written to pOut
// beyond a terminator) when the name does not fit in nCapacity bytes or the path is null.
bool BuildBmpOutputName(const char* pPath, char* pOut, size_t nCapacity);

// Capacity of the name buffer of the writers.
const size_t kBmpNameCapacity = 256;

