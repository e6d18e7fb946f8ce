// Debug dumps of the brightness shift, the chroma stretch and the final colour pass. Callers
// invoke them only with bDebugDumpEnable set; each writes BMP files under fixed relative names
// (index names formatted with a bounded call; a name that does not fit skips that dump with a
// line) and skips quietly when its images are missing or a working image cannot be had.
#ifndef XLQ_FUSE_TONE_TONEDUMPS_H
#define XLQ_FUSE_TONE_TONEDUMPS_H

#include <stddef.h>
#include <stdint.h>

#include "fuse/core/ImageClasses.h"

// Formats a dump name with one index into buf (n bytes); false, with a line, when it does not fit.
bool FormatDumpName(char* buf, size_t n, const char* fmt, int32_t i);

// Luma of the brightness shift: scale 64 (16-bit path: 0 below 0, 255 above 16320, else >> 6)
// or 1 (clamped to 0..255). Before: "Dump/YShifted_Before.bmp"; after: the plain, half and
// half-plus-128 images.
void DumpYShiftBefore(const CMultiChannelImage& fused, int32_t scale);
void DumpYShiftAfter(const CMultiChannelImage& fused, int32_t scale);

// Chroma stretch at level L: yL the level luma (16-bit container, scale 64 or 1), levelY the
// exposures' 8-bit luma, uv the level's chroma (16-bit or two-channel bytes) of count exposures.
void DumpStretchBefore(const CMultiChannelImage& yL, int32_t scale, const CGrayImage* levelY,
                       const CMultiChannelImage* uv, int32_t count);
void DumpStretchBefore(const CMultiChannelImage& yL, int32_t scale, const CGrayImage* levelY, const CGrayImage* uv,
                       int32_t count);
void DumpStretchAfter(const CMultiChannelImage* uv, int32_t count);
// Colour dump "Dump/UVStretched_EV%i.bmp" of each exposure (chroma order bUVOrder): the dump
// kernels on yL and level L of uvPyramid (flat, 16 levels x 8 exposures; levelY carried).
void DumpStretchColour(const CMultiChannelImage& yL, const CGrayImage* levelY, const CMultiChannelImage* uvPyramid,
                       int32_t L, int32_t count, int32_t bUVOrder);
void DumpStretchColour(const CMultiChannelImage& yL, const CGrayImage* levelY, const CGrayImage* uvPyramid, int32_t L,
                       int32_t count, int32_t bUVOrder);

// Colour pass: the clipped YCbCr input, the BGR conversion and value plane, a BGR picture, a
// YCbCr picture shown as RGB, and the pasted outputs.
void DumpPasteInput(const CMultiChannelImage& fusedYLF, const CMultiChannelImage& fusedUVLF, int32_t s,
                    int32_t bUVOrder);
void DumpPasteConversion(const CMultiChannelImage& bgr16, const CMultiChannelImage& value16, int32_t s);
void DumpBGR8(const CRGBYUVImage& bgr, const char* path);
void DumpYCC8(const CRGBYUVImage& ycc, int32_t bUVOrder, const char* path);
void DumpPasted(const CGrayImage& pastedY, const CGrayImage& pastedUV, int32_t bUVOrder);

#endif
