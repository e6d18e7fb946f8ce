// Separable 5x5 smoothing of 8-bit and 16-bit interleaved images: [1 4 6 4 1] per axis divided
// by 256, or [1 2 2 2 1] per axis divided by 64.
//
// A row kernel filters one row along x into exact wider sums (edge pixels repeated); a column
// kernel (combine) weights five such rows along y and divides, rounding half up, or, with the
// dithering flag, carrying the remainder of each division on to the next sample. The "Rounded"
// combine kernels always round their leading blocks (8 samples, 4 for 16-bit output) and apply
// the flag only to the samples after the last whole block, all sharing carry 0.
// The class holds no data.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"

class CSmoothFilter5x5 {
public:
    typedef CBasicImageArray<unsigned char> ByteImage;

    // Row kernels, [1 4 6 4 1]: D = 1..3 channels, output pixel x at dst[x * step + j].
    virtual void FilterRowByte(const uint8_t* src, int16_t* dst, int w, int dstPixelStep, int d);
    virtual void CombineRowsToByte(const int16_t* const* rows, uint8_t* dst, int32_t* carries, int w,
                                   int srcPixelStep, int d, bool dither);
    virtual void FilterRowShort(const int16_t* src, int32_t* dst, int w, int dstPixelStep, int d);
    virtual void CombineRowsToShort(const int32_t* const* rows, int16_t* dst, int32_t* carries, int w,
                                    int srcPixelStep, int d, bool dither);
    // Contiguous-row kernels for any channel count.
    virtual void FilterRowByte_NEON(const uint8_t* src, int16_t* dst, int w, int d);
    virtual void CombineRowsToByteRounded(const int16_t* const* rows, uint8_t* dst, int32_t* carries, int w, int d,
                                          bool dither);
    virtual void FilterRowByteFlat_NEON(const uint8_t* src, int16_t* dst, int w, int d);
    virtual void CombineRowsFlatToByteRounded(const int16_t* const* rows, uint8_t* dst, int32_t* carries, int w,
                                              int d, bool dither);
    virtual void FilterRowShort_NEON(const int16_t* src, int32_t* dst, int w, int d);
    virtual void CombineRowsToShortRounded(const int32_t* const* rows, int16_t* dst, int32_t* carries, int w, int d,
                                           bool dither);

    // Image drivers: (input, output, dithering flag); false when a buffer cannot be had or the
    // input is outside the driver's contract (printed).
    // Output always reshaped to the region size; input and output must differ.
    virtual bool SmoothImage_opt(const ByteImage* pIn, ByteImage* pOut, bool dither);
    // One channel; rows image-relative; in place allowed (then one thread).
    virtual bool SmoothGrayImage_opt(const ByteImage* pIn, ByteImage* pOut, bool dither);
    virtual bool SmoothByteImage(const ByteImage* pIn, ByteImage* pOut, bool dither);      // serial, D <= 3
    virtual bool SmoothByteImage_opt(const ByteImage* pIn, ByteImage* pOut, bool dither);  // via a temporary
    virtual bool SmoothGrayImageFlat_opt(const ByteImage* pIn, ByteImage* pOut, bool dither);
    virtual bool SmoothShortImage(const CMultiChannelImage* pIn, CMultiChannelImage* pOut, bool dither);
    virtual bool SmoothMultiChannelImage_opt(const CMultiChannelImage* pIn, CMultiChannelImage* pOut, bool dither);
};

// Free kernels and drivers of the same family.
void FilterGrayRowByte(const uint8_t* src, int16_t* dst, int w);
void FilterInterleavedRowByte(const uint8_t* src, int16_t* dst, int w, int d);
// D 1 or 3 with w >= 8: the first 8 * floor(w / 8) pixels rounded; the rest by the flag, one
// carry per channel.
void CombineInterleavedRowsToByte(const int16_t* const* rows, uint8_t* dst, int32_t* carries, int w, int d,
                                  bool dither);
bool Smooth5x5Image_opt(const CBasicImageArray<unsigned char>* pIn, CBasicImageArray<unsigned char>* pOut,
                        bool dither);
bool Smooth5x5GrayImage_opt(const CBasicImageArray<unsigned char>* pIn, CBasicImageArray<unsigned char>* pOut,
                            bool dither);
