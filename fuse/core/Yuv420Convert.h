// Conversions between YUV 4:2:0 frames and interleaved 3-channel images, plane extraction and
// the frame statistics. The CYUV420Image / CY4UVImage members are declared in ImageClasses.h.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// Interleaved Y, U, V (channels 0, 1, 2) into a 4:2:0 frame; chroma averaged over 2 x 2 blocks.
// bKeepLayout false: pDst is sized to the source ROI (layout 1); true: written into pDst's planes.
// Odd sizes are refused (the chroma of 4:2:0 has no room for them).
bool YUV444ToYUV420(CYUV420Image* pDst, const CBasicImageArray<unsigned char>* pSrc, bool bKeepLayout);

// Mean of the first width x height bytes of the buffer (0 for an empty image).
uint32_t ComputeYUVStatistics(const CBasicImageArray<unsigned char>* pImage);

// Horizontal step of the bilinear chroma up-sampling for one row: `width` output pixels of
// (U, V) pairs, each scaled by 4. bUFirst non-zero: the first byte of each pair is U.
void UpsampleChromaRow(const uint8_t* pRow, uint16_t* pOut, int width, int bUFirst);
void UpsampleChromaRowPlanar(const uint8_t* pU, const uint8_t* pV, uint16_t* pOut, int width);

// One expanded row: pixel pairs share the chroma sample k, U read at pU[k * step] and V at
// pV[k * step]; `width` even. Scalar reference and vectorised twin (identical results).
void ExpandRow420Scalar(const uint8_t* pY, const uint8_t* pU, const uint8_t* pV, int step, uint8_t* pOut,
                        int width);
void ExpandRow420Vector(const uint8_t* pY, const uint8_t* pU, const uint8_t* pV, int step, uint8_t* pOut,
                        int width);
