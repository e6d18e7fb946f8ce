// Three-level two-dimensional Haar transform inside every 8x8 block of an image, for 16-bit and
// 32-bit signed samples, with inverse steps one level at a time.
//
// Butterfly of a 2x2 group (x00 x01 over x10 x11): L = (x00 + x01 + x10 + x11) / 2,
// H1 = (x00 - x01 + x10 - x11) / 2 (left minus right), H2 = (x00 + x01 - x10 - x11) / 2 (top minus
// bottom), H3 = (x00 - x01 - x10 + x11) / 2 (diagonal), divisions truncating toward zero. Level k
// works on the top-left square of side 8 >> (k - 1) and leaves its low band in the top-left
// quarter, H1 in the top-right, H2 in the bottom-left and H3 in the bottom-right quarter.
// Inverse: x00 = (L + H1 + H2 + H3 + 1) / 2, x01 = (L - H1 + H2 - H3 + 1) / 2,
// x10 = (L + H1 - H2 - H3 + 1) / 2, x11 = (L - H1 - H2 + H3 + 1) / 2.
//
// Block coefficient image: a W x H x D image (W, H multiples of 8) whose buffer holds, block row
// by block row and block column by block column, one 64-coefficient block per channel; block
// (bx, by), channel ch starts at element ((by * W / 8 + bx) * D + ch) * 64.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// Single blocks, in place.
void ForwardTransformBlockShort(int16_t* block);
void ForwardTransformBlockInt(int32_t* block);
void InverseLevel3BlockShort(int16_t* block);
void InverseLevel2BlockShort(int16_t* block);
void InverseLevel1BlockShort(int16_t* block);
void InverseLevel3BlockInt(int32_t* block);
void InverseLevel2BlockInt(int32_t* block);
void InverseLevel1BlockInt(int32_t* block);
// Soft-thresholds the level-1 details of src by t and inverts level 1 without halving (output at
// twice the pixel scale) into out; src is not changed.
void ShrinkInverseLevel1Block(const int16_t* src, int16_t* out, int t);

// Runs of rows * blocksPerRow consecutive blocks; nothing for a count of 0 or less.
void ForwardTransformBlocksShort(int16_t* blocks, int rows, int blocksPerRow);
void ForwardTransformBlocksInt(int32_t* blocks, int rows, int blocksPerRow);
void InverseLevel3BlocksShort(int16_t* blocks, int rows, int blocksPerRow);
void InverseLevel2BlocksShort(int16_t* blocks, int rows, int blocksPerRow);
void InverseLevel1BlocksShort(int16_t* blocks, int rows, int blocksPerRow);
void InverseLevel3BlocksInt(int32_t* blocks, int rows, int blocksPerRow);
void InverseLevel2BlocksInt(int32_t* blocks, int rows, int blocksPerRow);
void InverseLevel1BlocksInt(int32_t* blocks, int rows, int blocksPerRow);

// Row copies between a pixel row and in-block row i of a block row (pos = block row start + 8 i):
// pixel x, channel ch <-> pos[(x / 8) * n * 64 + ch * 64 + x % 8]. Gather repeats pixel w - 1 up
// to the next multiple of 8.
void GatherRowToBlocksShort(const int16_t* src, int16_t* pos, int w, int srcPixelStride, int n);
void GatherRowToBlocksInt(const int32_t* src, int32_t* pos, int w, int srcPixelStride, int n);
void ScatterBlocksToRowShort(const int16_t* pos, int16_t* dst, int w, int n, int dstPixelStride);
void ScatterBlocksToRowInt(const int32_t* pos, int32_t* dst, int w, int n);
void ScatterBlocksToRowByte(const uint8_t* pos, uint8_t* dst, int w, int n, int dstPixelStride);

// Forward transform of the first n channels (n <= 0 or above the source's: all) of the source
// region into a block coefficient image of the region rounded up to multiples of 8 (edge columns
// and rows repeated). The 16-bit form runs its block rows on the thread team, gives the output
// bit depth 8 and copies the source's maximum and minimum. False (output emptied) when the pool
// gives no buffer.
bool ForwardBlockTransform8x8(const CMultiChannelImage* src, CMultiChannelImage* dst, int n);
bool ForwardBlockTransform8x8Int(const CMultiChannelHDRImage* src, CMultiChannelHDRImage* dst, int n);
// Whole-image inverse steps of a 32-bit block coefficient image, in place; level 1 also copies
// the pixels into the output's region (which must have the block image's channel count; false
// otherwise).
void InverseBlockLevel3Int(CMultiChannelHDRImage* blocks);
void InverseBlockLevel2Int(CMultiChannelHDRImage* blocks);
bool InverseBlockLevel1Int(CMultiChannelHDRImage* blocks, CMultiChannelHDRImage* out);
