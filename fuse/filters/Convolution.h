// Separable convolutions of 8-bit and 16-bit images.
//
// Nine-tap family: kernels of 1, 3, 5, 7 or 9 taps (radius 0 to 4) given as ConvKernel9, a row
// pass into 16-bit intermediates (sum shifted and clamped to 0..65535) and a column pass that
// normalises by a shift with the remainder carried on, by a rounded shift, or by a division.
// Five-tap family: symmetric kernels [k0 k1 k2 k1 k0] whose row and column gains multiply to
// 256; the column pass divides by 256 with rounding.
// Edge samples repeat beyond the ends of a row; sums are 32-bit and wrap on overflow; shifts are
// arithmetic.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

// Weight w[j] applies to the sample at offset j - r from the centre, j = 0 .. 2r.
struct ConvKernel9 {
    int32_t w[9];
};

// Symmetric five-tap kernel [k0 k1 k2 k1 k0]; k[3] and k[4] are not read.
struct ConvKernel5 {
    int32_t k[5];
};

// Row pass: width pixels of 1..3 interleaved channels; output pixel x at dst + x * dstStep.
void ConvolveRowToUShort(const uint8_t* src, uint16_t* dst, int width, int dstStep, const ConvKernel9* kernel,
                         unsigned int shift, int radius, int channels);
// Column pass over 2r + 1 rows (row i of the output reads rows[t] + i * rowStep), shift with the
// remainder of every sample position carried down the rows in carry[0 .. length - 1].
void ConvolveColumnsToByte(const uint16_t* const* rows, uint8_t* dst, int count, int rowStep,
                           const ConvKernel9* kernel, unsigned int shift, int radius, int length, int32_t* carry);
// result = (value + *carry) >> shift; *carry keeps the remainder.
int ShiftWithRemainder(int value, int32_t* carry, unsigned int shift);

// 16-bit row pass: sum / divisor (truncated; divisor 0 gives 0), clamped to -32767..32767.
void ConvolveRowShort(const int16_t* src, int16_t* dst, int width, int dstStep, const ConvKernel9* kernel,
                      int divisor, int radius, int channels);
// Standalone column passes: rounded shift (shift 0: no rounding term) and division.
void ConvolveColumnsToByteRound(const uint16_t* const* rows, uint8_t* out, int count, int rowPitch,
                                const ConvKernel9* kernel, int shift, int radius, int len);
void ConvolveColumnsToShort(const int16_t* const* rows, int16_t* out, int count, int rowPitch,
                            const ConvKernel9* kernel, int divisor, int radius, int len);

// Nine-tap image drivers (calling thread). The destination becomes the source region's size
// (unless it is the source: then the image is filtered in place). False when the pool gives no
// buffer, a shift lies outside 0..31, or the source's channel count does not suit the driver
// (1 for ConvolveSeparableByte, 3 for ConvolveSeparableRGB, 1..3 for the others).
bool ConvolveSeparableByte(const CBasicImageArray<unsigned char>* src, CBasicImageArray<unsigned char>* dst,
                           const ConvKernel9* rowKernel, int rowShift, const ConvKernel9* colKernel, int colShift,
                           int radius);
bool ConvolveSeparableRGB(const CBasicImageArray<unsigned char>* src, CRGBYUVImage* dst,
                          const ConvKernel9* rowKernel, int rowShift, const ConvKernel9* colKernel, int colShift,
                          int radius);
bool ConvolveSeparableByteRound(const CBasicImageArray<unsigned char>* src, CBasicImageArray<unsigned char>* dst,
                                const ConvKernel9* rowKernel, int rowShift, const ConvKernel9* colKernel,
                                int colShift, int radius);
// The same operation under the name the denoise flow uses.
bool ConvolveSeparableShort(const CBasicImageArray<unsigned char>* src, CBasicImageArray<unsigned char>* dst,
                            const ConvKernel9* rowKernel, int rowShift, const ConvKernel9* colKernel, int colShift,
                            int radius);
bool ConvolveSeparableDivShort(const CBasicImageArray<short>* src, CBasicImageArray<short>* dst,
                               const ConvKernel9* rowKernel, int rowDivisor, const ConvKernel9* colKernel,
                               int colDivisor, int radius);

// Five-tap row passes: low 16 bits of the weighted sum.
void ConvolveRow5TapByte(const uint8_t* src, int16_t* dst, int width, const ConvKernel5* kernel);
void ConvolveRow5TapByteChannels(const uint8_t* src, int16_t* dst, int width, const ConvKernel5* kernel,
                                 int channels);
// Five-tap column pass: (S + 128) >> 8, or with carryRemainder the remainder of every division
// carried to the next pixel of the same channel; results clamped to 0..255.
void ConvolveColumn5TapByte(const int16_t* const* rows, uint8_t* dst, int32_t* carry, int width,
                            const ConvKernel5* kernel, int channels, bool carryRemainder);
// Five-tap image drivers, rows split over the thread team. rowShift, colShift and radius are not
// read. Byte_opt maps rows region-relative (no row above the region is read), Gray_opt
// image-relative. A destination whose region already measures the source region keeps it.
bool ConvolveSeparable5TapByte_opt(const CBasicImageArray<unsigned char>* src, CBasicImageArray<unsigned char>* dst,
                                   const ConvKernel5* rowKernel, int rowShift, const ConvKernel5* colKernel,
                                   int colShift, int radius);
bool ConvolveSeparable5TapGray_opt(const CBasicImageArray<unsigned char>* src, CBasicImageArray<unsigned char>* dst,
                                   const ConvKernel5* rowKernel, int rowShift, const ConvKernel5* colKernel,
                                   int colShift, int radius);
