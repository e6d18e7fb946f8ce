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
bool ExtractLowBandLevel3(const CMultiChannelImage* blocks, CMultiChannelImage* out);  // OpenMP
bool ExtractLowBandLevel2(const CMultiChannelImage* blocks, CMultiChannelImage* out);
bool ExtractLowBandLevel1(const CMultiChannelImage* blocks, CMultiChannelImage* out);
bool InsertLowBandLevel3(CMultiChannelImage* blocks, const CMultiChannelImage* band);  // OpenMP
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
// Inverse steps 3 -> 2 (OpenMP), 2 -> 1, 1 -> pixels (OpenMP). Level 1 copies the pixels into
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
