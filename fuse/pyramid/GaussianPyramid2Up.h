// Row and column steps of the doubling kernels of CGaussianPyramid2 (the
// up-sampling half), with the two YUV layout conversions. None of them reads a
// kernel object, so they are free functions; the whole-image operations are the
// virtual members declared in GaussianPyramid2.h.
//
// Layout: packed rows, channels interleaved. "width" is always the source width
// in pixels; a doubled row holds 2 * width pixels. A "wide row" is a row after
// the first (horizontal or vertical) direction of a separable doubling, kept
// unnormalised in a wider type.
//
// Every function checks its pointers and counts: a count of 0 or less writes
// nothing; a null pointer, or a dither request that its carry state cannot
// hold, writes nothing and logs a line.
#ifndef FUSE_PYRAMID_GAUSSIANPYRAMID2UP_H
#define FUSE_PYRAMID_GAUSSIANPYRAMID2UP_H

#include <stddef.h>
#include <stdint.h>

#include "fuse/pyramid/GaussianPyramid2.h"

template <typename T>
class CBasicImageArray;
class CYUV420Image;
class CRGBYUVImage;

namespace xlqpyrup {

// Test hook: while set, the binomial doublings (8-bit and 16-bit) hand their chunks of source
// rows out last first, an order a dynamic schedule may give, so a test can show that their bytes
// do not depend on it.
void SetDoublingChunksReversedForTest(bool reversed);

// ---- Binomial doubling of 8-bit images (team body helpers). ----

// Horizontal pass of the 8-bit binomial doubling: `row` points at pixel 0 of a
// scratch row at twice the pixel scale whose pixels -1 and width are filled.
// Writes 2 * width * channels bytes. With dither the carry record holds the
// chains: entries lane * channels + ch for the grouped part of the row (pixels
// 0 .. 8 * (width / 8) - 1 when 1 to 3 channels and width >= 8), entries 24 + ch
// for the rest; channels above 12 are refused with dither.
void UpScaleUShortRowToByte(const uint16_t* row, uint8_t* out, int width, int channels,
                            UpScaleCarryRecord* carry, bool dither);

// Vector form of the undithered pass above for 1 to 3 channels; returns the
// number of leading pixels it wrote (the caller finishes the row).
int ExpandRowBytesSimd(const uint16_t* row, uint8_t* out, int width, int channels);

// ---- Bilinear doubling of 8-bit images. ----

// Horizontal bilinear doubling of one 8-bit row into 2 * width * channels
// 16-bit values at four times the pixel scale.
void UpScaleByteRowBilinear(const uint8_t* src, uint16_t* out, int width, int channels);

// Vector forms of the two passes (row pass: pairs of output pixels 2i + 1,
// 2i + 2 for 1 to 4 channels; blend: both output rows); each returns how many
// pairs / samples it wrote and the scalar forms finish.
int64_t ByteRowBilinearPairsSimd(const uint8_t* src, uint16_t* out, int width, int channels);
int64_t BlendRowsToBytesSimd(const uint16_t* upper, const uint16_t* lower, uint8_t* out, int64_t n);

// The two scratch rows of one thread of the 8-bit bilinear doubling.
struct BilinearRowPair {
    uint16_t* upper;
    uint16_t* lower;
    // Output rows 2i + 1 (n bytes at out) and 2i + 2 (the n bytes after them):
    // (3u + l) >> 4 and (u + 3l) >> 4.
    void BlendToBytes(uint8_t* out, int n) const;
};

// ---- Bilinear doubling of 16- and 32-bit planes: row passes. ----
// wide[2i] = x[i - 1] + 3 x[i], wide[2i + 1] = 3 x[i] + x[i + 1], edges repeated.
void UpScaleShortRowBilinear(const int16_t* src, int32_t* wide, int width, int channels);
void UpScaleUShortRowBilinear(const uint16_t* src, int32_t* wide, int width, int channels);
void UpScaleIntRowBilinear(const int32_t* src, int64_t* wide, int width, int channels);

// Vector forms of the undithered 16-bit steps (1 and 2 channels for the row
// pass); each returns how many pairs / values it wrote, the scalar forms finish.
int64_t ShortRowBilinearPairsSimd(const int16_t* src, int32_t* wide, int width, int channels);
int64_t ShortBilinearColumnSimd(const int32_t* a, const int32_t* b, int16_t* out, int64_t count);

// ---- Bilinear column-phase row kernels. rows[0] upper, rows[1] lower.
// phase != 0: (3u + l), phase == 0: (u + 3l); then / 16 (with dither the
// channel's carry is added first and the remainder kept).
void UpScaleByteBilinearOutputRow(const uint16_t* const* rows, uint8_t* out, int phase, int width,
                                  int channels, bool dither, int32_t* carry);
void UpScaleShortBilinearOutputRow(const int32_t* const* rows, int16_t* out, int phase, int width,
                                   int channels, bool dither, int32_t* carry);
void UpScaleShortBilinearOutputRowFloor(const int32_t* const* rows, int16_t* out, int phase, int width,
                                        int channels, bool dither, int32_t* carry);
void UpScaleIntBilinearOutputRow(const int64_t* const* rows, int32_t* out, int phase, int width,
                                 int channels, bool dither, int32_t* carry);

// ---- Binomial doubling of 16- and 32-bit planes. ----
// Row passes: wide[2k] = (x[k-1] + 6 x[k] + x[k+1]) / 4, wide[2k+1] = x[k] + x[k+1].
void UpScaleUShortRowToInt(const uint16_t* src, int32_t* wide, int width, int channels);
void UpScaleShortRowToInt(const int16_t* src, int32_t* wide, int width, int channels);
void UpScaleIntRowToInt64(const int32_t* src, int64_t* wide, int width, int channels);
// Column steps: rows = {A, B, C}; odd phase (phase != 0) reads B and C only.
void UpScaleShortOutputRow(const int32_t* const* rows, int16_t* out, int phase, int width, int channels,
                           bool dither, int32_t* carry);
void UpScaleIntOutputRow(const int64_t* const* rows, int32_t* out, int phase, int width, int channels,
                         bool dither, int32_t* carry);
void UpScaleIntEvenRow(const int64_t* const* rows, int32_t* out, int width, int channels, bool dither,
                       int32_t* carry);
// Floor-rounding twin of UpScaleShortOutputRow over 2 * count groups of len values.
void UpScaleShortOutputRowFloor(const int32_t* const* rows, int16_t* out, int odd, int count, int len,
                                bool dither, int32_t* carry);

// ---- Column-phase row kernels of the binomial doubling (plain rows). ----
void UpScaleByteColumnsRow(const uint8_t* const* rows, uint8_t* out, int phase, int width, int channels);
void UpScaleShortColumnsRow(const int16_t* const* rows, int16_t* out, int phase, int width, int channels);
void UpScaleUShortColumnsRow(const uint16_t* const* rows, uint16_t* out, int phase, int width,
                             int channels);
// Rows at twice the pixel scale to bytes, optional dither (carry per channel).
void UpScaleByteOutputRow(const uint16_t* const* rows, uint8_t* out, int phase, int width, int channels,
                          bool dither, int32_t* carry);

// ---- Vertical pre-pass row kernels (width * channels values). ----
void UpScaleByteColumnToUShort(const uint8_t* const* rows, uint16_t* out, int phase, int width,
                               int channels);
void UpScaleShortColumnToInt(const int16_t* const* rows, int32_t* out, int phase, int width, int channels);

// ---- Row pass of the 16-bit binomial doubling (vertical pass done first). ----
// `in` points at pixel 0 of a row whose pixels -1 and width are readable.
void UpScaleIntRowToShort(const int32_t* in, int16_t* out, int width, int channels,
                          UpScaleIntCarryRecord* carry, bool dither);

// ---- Row doublings (one row kernel each). ----
void UpScaleByteRow(const uint8_t* src, uint8_t* dst, int width, int channels);
void UpScaleShortRow(const int16_t* src, int16_t* dst, int width, int channels);
void UpScaleUShortRow(const uint16_t* src, uint16_t* dst, int width, int channels);

// ---- Cubic doubling (taps -5 35 105 -7 / 128, divide toward zero, clamp). ----
void UpScaleByteRowCubic(const uint8_t* src, uint8_t* dst, int width, int dim);
void UpScaleShortRowCubic(const int16_t* src, int16_t* dst, int width, int dim, int lo, int hi);
void UpScaleByteColumnsRowCubic(const uint8_t* const* rows, uint8_t* dst, int count, int dim, int odd);
void UpScaleShortColumnsRowCubic(const int16_t* const* rows, int16_t* dst, int count, int dim, int lo,
                                 int hi, int odd);

// ---- Narrowing of 2 * width * height unsigned 16-bit samples: (v >> 2) & 255. ----
void NarrowUShortPlaneToByte(const uint16_t* src, uint8_t* dst, int width, int height);

// ---- YUV layout conversions (image buffers from MemPool). ----
// Half-size interleaved Y, U, V from the region of a semi-planar 4:2:0 image.
bool DownScaleYUV420ToYUV444(const CYUV420Image* src, CRGBYUVImage* dst);
// Double-size semi-planar 4:2:0 (U, V pairs) from the region of a three-channel
// 4:4:4 image; the luma is doubled with the kernel object's linear doublings.
bool UpScaleYUV444ToYUV420(CGaussianPyramid2* kernel, const CBasicImageArray<unsigned char>* src,
                           CYUV420Image* dst);

}  // namespace xlqpyrup

#endif  // FUSE_PYRAMID_GAUSSIANPYRAMID2UP_H
