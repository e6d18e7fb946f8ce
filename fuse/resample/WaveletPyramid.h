// Level operations of block coefficient images (8x8 blocks each holding a three-level Haar
// decomposition, see BlockTransform8x8.h): band images out and back in, shrinkage of the detail
// bands, inverse steps, whole-image one-level Haar split and merge, block image reconstructions
// and the UV plane codec.
//
// Level k (3, 2, 1) has band squares of side s = 8 >> k inside each block plane; its band images
// measure (W >> k) x (H >> k). Band pixel (y, x) belongs to block row y / s, block column x / s,
// square element (y mod s, x mod s): the low band at (i, j), H1 at (i, s + j), H2 at (s + i, j),
// H3 at (s + i, s + j). Extracted band images carry the block image's maximum and minimum shifted
// left by k (a level-k low band is 2^k times the mean of its pixels).
//
// Checked at entry (refused with a log line before anything is written): a block image whose
// width or height is not a positive multiple of 8, a block channel outside 0..nc-1, band images
// or maps narrower than the band or with the wrong channel count, outputs larger than the block
// image or with another channel count.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/resample/BlockTransform8x8.h"

// Base of the multi-frame denoise filter; it holds nothing and its operations are the free
// functions below.
class CWaveletPyramid {};

// ---- 16-bit block coefficient images ----
bool ExtractLowBandLevel3(const CMultiChannelImage* blocks, CMultiChannelImage* out);  // parallel rows
bool ExtractLowBandLevel2(const CMultiChannelImage* blocks, CMultiChannelImage* out);
bool ExtractLowBandLevel1(const CMultiChannelImage* blocks, CMultiChannelImage* out);
bool InsertLowBandLevel3(CMultiChannelImage* blocks, const CMultiChannelImage* band);  // parallel rows
bool InsertLowBandLevel2(CMultiChannelImage* blocks, const CMultiChannelImage* band);
bool InsertLowBandLevel1(CMultiChannelImage* blocks, const CMultiChannelImage* band);
// Channel 0 only. Out: value >> (shift mod 32); level 3 keeps the low 8 bits (300 gives 44),
// levels 2 and 1 clamp to 0..255. In: pixel << (shift mod 32).
bool ExtractLowBandLevel3ToGray(const CMultiChannelImage* blocks, CGrayImage* out, unsigned shift);
bool ExtractLowBandLevel2ToGray(const CMultiChannelImage* blocks, CGrayImage* out, unsigned shift);
bool ExtractLowBandLevel1ToGray(const CMultiChannelImage* blocks, CGrayImage* out, unsigned shift);
bool InsertLowBandLevel3FromGray(CMultiChannelImage* blocks, const CGrayImage* band, unsigned shift);
bool InsertLowBandLevel2FromGray(CMultiChannelImage* blocks, const CGrayImage* band, unsigned shift);
bool InsertLowBandLevel1FromGray(CMultiChannelImage* blocks, const CGrayImage* band, unsigned shift);
// H1, H2, H3 of block channel ch as a 3-channel image.
bool ExtractDetailBandsLevel3(const CMultiChannelImage* blocks, CMultiChannelImage* out, int ch);
bool ExtractDetailBandsLevel2(const CMultiChannelImage* blocks, CMultiChannelImage* out, int ch);
bool ExtractDetailBandsLevel1(const CMultiChannelImage* blocks, CMultiChannelImage* out, int ch);
bool InsertDetailBandsLevel3(CMultiChannelImage* blocks, const CMultiChannelImage* band, int ch);
bool InsertDetailBandsLevel2(CMultiChannelImage* blocks, const CMultiChannelImage* band, int ch);
bool InsertDetailBandsLevel1(CMultiChannelImage* blocks, const CMultiChannelImage* band, int ch);
// Wiener-like shrinkage of the details of block channel ch with the noise map N and the signal
// map S (one channel, band size): v' = (S' v) / I + (a v) / 16, kept only when |v'| <= |v|.
// k, a and d must not be negative. Levels 2 and 1 run on the thread team.
bool ShrinkDetailBandsLevel3(CMultiChannelImage* blocks, int ch, const CGrayImage* N, const CGrayImage* S, int k,
                             int a, int d);
bool ShrinkDetailBandsLevel2(CMultiChannelImage* blocks, int ch, const CGrayImage* N, const CGrayImage* S, int k,
                             int a, int d);
bool ShrinkDetailBandsLevel1(CMultiChannelImage* blocks, int ch, const CGrayImage* N, const CGrayImage* S, int k,
                             int a, int d);
// Inverse steps 3 -> 2 (parallel), 2 -> 1, 1 -> pixels (parallel). Level 1 copies the pixels into
// out (its own width and height, at most the block image's, and the block image's channel
// count) and sets out's maximum 511 and minimum 0.
bool InverseBlockLevel3(CMultiChannelImage* blocks);
bool InverseBlockLevel2(CMultiChannelImage* blocks);
bool InverseBlockLevel1(CMultiChannelImage* blocks, CMultiChannelImage* out);

// ---- 32-bit block coefficient images (same walks; no thread team) ----
bool ExtractLowBandLevel3Int(const CMultiChannelHDRImage* blocks, CMultiChannelHDRImage* out);
bool ExtractLowBandLevel2Int(const CMultiChannelHDRImage* blocks, CMultiChannelHDRImage* out);
bool ExtractLowBandLevel1Int(const CMultiChannelHDRImage* blocks, CMultiChannelHDRImage* out);
bool ExtractDetailBandsLevel3Int(const CMultiChannelHDRImage* blocks, CMultiChannelHDRImage* out, int a);
bool ExtractDetailBandsLevel2Int(const CMultiChannelHDRImage* blocks, CMultiChannelHDRImage* out, int a);
bool ExtractDetailBandsLevel1Int(const CMultiChannelHDRImage* blocks, CMultiChannelHDRImage* out, int a);
bool InsertLowBandLevel3Int(CMultiChannelHDRImage* blocks, const CMultiChannelHDRImage* band);
bool InsertLowBandLevel2Int(CMultiChannelHDRImage* blocks, const CMultiChannelHDRImage* band);
bool InsertLowBandLevel1Int(CMultiChannelHDRImage* blocks, const CMultiChannelHDRImage* band);
bool InsertDetailBandsLevel3Int(CMultiChannelHDRImage* blocks, const CMultiChannelHDRImage* band, int a);
bool InsertDetailBandsLevel2Int(CMultiChannelHDRImage* blocks, const CMultiChannelHDRImage* band, int a);
bool InsertDetailBandsLevel1Int(CMultiChannelHDRImage* blocks, const CMultiChannelHDRImage* band, int a);

// ---- One-level Haar split and merge of whole images ----
// A 2x2 luma group (p00 p01 / p10 p11) gives L = (sum) >> 1 and the details, each / 2 toward
// zero: d0 = top minus bottom, d1 = left minus right, d2 = diagonal. Chroma rides along as
// 2u - 256. Outputs are (w / 2) x (h / 2) with maximum 511, minimum 0, bit depth 8. 4:2:0
// frames must hold interleaved chroma (separate U and V planes are refused).
bool YUV420ToShortHaar6(const CYUV420Image* src, CMultiChannelImage* haar6);  // L, U', V', d0, d1, d2
bool YUV420ToShortYUV(const CYUV420Image* src, CMultiChannelImage* low, CMultiChannelImage* detail);  // parallel rows
bool YUV420LumaToShortHaar(const CYUV420Image* src, CMultiChannelImage* low, CMultiChannelImage* detail);
bool GrayToShortHaar(const CGrayImage* src, CMultiChannelImage* low, CMultiChannelImage* detail);
// Merges: luma sums s give 0 below 0, else min((s + 1) >> 1, 255); chroma m gives 0 below -256,
// 255 from 255, else (m + 257) >> 1. A YUV output whose region has the size 2W x 2H is written in
// place, otherwise it becomes a semi-planar frame; a gray output is resized when its region differs.
bool ShortHaar6ToYUV420(const CMultiChannelImage* haar6, CYUV420Image* out);
// A one-channel low image leaves the chroma plane untouched.
bool ShortYUVToYUV420(const CMultiChannelImage* low, const CMultiChannelImage* detail, CYUV420Image* out);
bool HaarLowAndDetailToGray(const CMultiChannelImage* low, const CMultiChannelImage* detail, CGrayImage* out);
// Row kernel of the luma split: w2 groups of rows a (top) and b (bottom) into L and the details
// (interleaved by `step` samples from the given channel pointers).
void HaarSplitLumaRow(const uint8_t* a, const uint8_t* b, int w2, int16_t* low, int lowStep, int16_t* det);

// ---- Block image reconstruction and UV plane codec ----
// Level-1 block coefficient image to pixels into P, and a denoised picture (level-1 details
// soft-thresholded by T[ch], twice the pixel scale) into D; P and D have the block image's
// channel count and are not larger than it. False when the heap scratch cannot be had.
bool InverseBlockLevel1Shrink(CMultiChannelImage* blocks, CMultiChannelImage* P, CMultiChannelImage* D,
                              const int32_t* T);
// Three-channel Y, U, V form: the denoised picture becomes 8-bit samples with error diffusion
// into Q (resized to P's region). Block rows run on the thread team, each thread with its own
// byte slice (slices sized by the running team).
bool InverseBlockLevel1ShrinkToYUV8(CMultiChannelImage* blocks, CMultiChannelImage* P, CRGBYUVImage* Q,
                                    const int32_t* T);
// Row kernels over one block row (blocksPerRow blocks of nc planes).
void InverseBlockRowShrink(int16_t* row, int16_t* scratch, int blocksPerRow, int nc, const int32_t* T);
void InverseBlockRowShrinkToYUV8(int16_t* row, uint8_t* scratch, int blocksPerRow, const int32_t* T);
// UV plane of a 4:2:0 frame into a two-channel block coefficient image (U plane 0, V plane 1, as
// 2p - 256), edges repeated to whole blocks, all three levels transformed.
bool ForwardBlockTransformUV420(const CYUV420Image* src, CMultiChannelImage* out);
void PackUVRowToBlocks(const uint8_t* uv, int16_t* dst, int n);
// Level-1 two-channel block image back into the frame's UV plane (clamp((v + 257) >> 1, 0, 255)).
bool InverseBlockLevel1ToUV420(CMultiChannelImage* blocks, CYUV420Image* frame);
void UnpackBlocksToUVRow(const int16_t* src, uint8_t* uv, int n);
// Level-1 two-channel block image into a w x h two-channel 16-bit image, without conversion.
bool InverseBlockLevel1ToShortUV(CMultiChannelImage* blocks, CMultiChannelImage* out, int w, int h);
void UnpackBlocksToShortUVRow(const int16_t* src, int16_t* out, int n);
