// Gains looked up by the brightness of a guide image (shadow-detail enhancement of the
// high-frequency levels). Gains are Q4 (16 = x1); a level gain k scales the departure of the
// table's gain from unity: G = (((T - 16) * k) >> 4) + 16.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// Effective gain of table entry T for level gain k.
inline int32_t LevelGain(int32_t T, int32_t k) { return (((T - 16) * k) >> 4) + 16; }

// Scales the samples of `img` in place by the gain indexed by the 16-bit guide at the same place.
// ch 1: one gain a sample, index g (t 1), g >> 2 (t 4), g >> 6 (t 64) or g / t; ch 3: one gain a
// group of three samples, index from S = 2 g0 + 9 g1 + 5 g2 + 8 as S >> 4, S >> 6, S >> 10 or
// S / (16 t). t <= 0 reads index 0. The index is clamped to [0, tableLen - 1]. Samples become
// v * G / 16 truncated toward zero, saturated to -32768..32767. k == 0 changes nothing. Refused
// (log line, image untouched): ch other than 1 or 3, a guide without buffer, of another channel
// count or smaller than the image's region, a missing or empty table.
void ScaleByLUT(CMultiChannelImage* img, const CMultiChannelImage* guide, int32_t k, const int32_t* table,
                int tableLen, int ch, int t);
// The same with an 8-bit guide: index g (ch 1) or S >> 4 (ch 3). The three-channel form rounds the
// product toward minus infinity ((v * G) >> 4); the one-channel form truncates toward zero. Both
// saturate as above.
void ScaleByLUTByte(CMultiChannelImage* img, const CBasicImageArray<unsigned char>* guide, int32_t k,
                    const int32_t* table, int tableLen, int ch);

// Row loop of the legacy fusion's shadow detail: rows 0..h-1 of a signed 16-bit image of w pixels
// with nTriples triples each (row pitch imgStride samples) and an 8-bit guide of the same layout
// (row pitch guideStride bytes). For each triple: y = (9 G + 2 B + 5 R + 8) >> 4 from the guide's
// (B, G, R), o = (((table[y] - 16) * k) >> 4) + 16, each sample s -> (s * o) / 16 truncated toward
// zero and saturated to -32768..32767. The table has 256 entries. Rows are split over the calling thread's team in static blocks.
void ScaleByLUTRowsLegacy(int16_t* img, int64_t imgStride, const uint8_t* guide, int64_t guideStride,
                          const int32_t* table, int32_t k, int w, int h, int nTriples);
