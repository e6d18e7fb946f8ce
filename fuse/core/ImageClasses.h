// Image kinds of libxlqfuse: each is a subclass of one instance of CBasicImageArray.
#pragma once

#include <cstdint>

#include "fuse/core/BasicImageArray.h"

// 8-bit single-channel image: luma planes, half-size planes, masks, weight maps.
class CGrayImage : public CBasicImageArray<unsigned char> {
};

class CYUV420Image;

// 8-bit image of 2 x 2 luma cells: 6 channels (four Y of the block, then U, V) or 4 (luma only).
class CY4UVImage : public CBasicImageArray<unsigned char> {
public:
    // A w x h cell image into a 2w x 2h frame (layout 1). False when the pool fails.
    bool ToYUV420Image(CYUV420Image* pDst) const;
};

// Abstract base of the colour images.
class CYUVImageBasic : public CBasicImageArray<unsigned char> {
public:
    virtual bool IsYUV() const = 0;
    // Start of the Y samples / chroma samples that belong to ROI row `row` (row clamped).
    virtual unsigned char* GetYRow(int row) = 0;
    virtual unsigned char* GetUVRow(int row) = 0;
};

// 8-bit interleaved three-channel image: RGB stored B, G, R (channel 0 = blue) or Y, U, V.
class CRGBYUVImage : public CYUVImageBasic {
public:
    CRGBYUVImage() : m_bYUV(false) {}

    bool IsYUV() const override;
    // These two address the buffer as a planar picture (Y plane, then a full-resolution
    // interleaved chroma plane); they use m_nWidth and ignore m_nStride and m_nDim.
    unsigned char* GetYRow(int row) override;
    unsigned char* GetUVRow(int row) override;

    // Reads a 24-bit BMP into this image (resized; content RGB).
    bool LoadBMP(const char* path);
    // Headerless interleaved YUV 4:4:4 files.
    bool LoadYUV444File(const char* path, int width, int height);
    bool SaveYUV444File(const char* path) const;
    // Repeats each gray sample into the three channels.
    bool FromGrayImage(const CBasicImageArray<unsigned char>* pGray);

    // Deep copy of a compact whole three-channel source (ROI at (0, 0), stride = width), this image
    // reshaped to the source's size (buffer reused when large enough); m_bYUV is taken from
    // src.IsYUV(). The copy is taken from the start of the source buffer, so any other source
    // (region of interest inside a larger buffer, padded rows, another channel count) is refused:
    // false with this image unchanged. A failed allocation gives false and leaves this image
    // without a buffer.
    bool CopyFrom(const CYUVImageBasic& src);

    bool m_bYUV;  // samples are Y, U, V rather than RGB
};

// Camera frame: full-resolution Y plane, chroma at half resolution in both directions.
// m_nChromaLayout: 0 = interleaved V,U pairs; 1 = interleaved U,V pairs; 2 = separate U and V planes.
class CYUV420Image : public CYUVImageBasic {
public:
    CYUV420Image();

    bool IsYUV() const override;
    unsigned char* GetYRow(int row) override;
    unsigned char* GetUVRow(int row) override;

    // Semi-planar frame buffer of w*h*3/2 bytes (no slack), layout 1, counted in the usage counters.
    bool AllocateSemiPlanar(int w, int h);

    // Writes the ROI as an RGB BMP (file name gets the "_opt.bmp" suffix).
    bool SaveBMP(const char* path) const;
    bool SaveBMP(const char* path, int nSwapUV) const;
    // Headerless semi-planar 4:2:0 file; bSwapUV 1: the file holds V before U.
    bool LoadYUV420File(const char* path, int width, int height, int bSwapUV);

    // Expansion to interleaved Y, U, V (chroma repeated over each 2 x 2 block).
    bool ToYUV444(CRGBYUVImage* pDst) const;
    // The same into a destination rounded up to multiples of 2^nAlignLog2; bParallel false:
    // chroma interpolated bilinearly on the calling thread.
    bool ToYUV444Aligned(CRGBYUVImage* pDst, bool bParallel, int nAlignLog2) const;
    // Bilinear expansion reading the chroma plane as V,U pairs.
    bool ToYUV444Bilinear(CRGBYUVImage* pDst) const;
    // Half-size U or V plane (chroma plane read as U,V pairs with row length m_nWidth).
    bool GetUImage(CBasicImageArray<unsigned char>* pDst) const;
    bool GetVImage(CBasicImageArray<unsigned char>* pDst) const;
    // Takes over the planes and buffer of pSrc, which is left empty, as a new image.
    void Attach(CYUV420Image* pSrc);
    // Y plane from an unpadded gray image, neutral chroma.
    bool FromGrayImage(const CBasicImageArray<unsigned char>* pGray);

    unsigned char* m_pY;
    unsigned char* m_pUV;  // interleaved chroma (layouts 0, 1) or U plane (layout 2)
    unsigned char* m_pV;   // V plane (layout 2)
    unsigned char* m_pPlane3;
    int32_t m_nYStride;
    int32_t m_nUVStride;
    int32_t m_nVStride;
    int32_t m_nPlane3Stride;
    int32_t m_nChromaLayout;

private:
    void ExpandRows(CRGBYUVImage* pDst, int nRows) const;
    bool BilinearExpand(CRGBYUVImage* pDst, bool bForceVU) const;
};

// 16-bit camera mosaic (colour filter array), one sample per pixel. The members beyond the
// container are the decoder's description of the mosaic; pairs of names in one union are two
// names of the same member.
class CMultiChannelImage;

class CCFAImage : public CBasicImageArray<unsigned short> {
public:
    CCFAImage();

    // Mirror like the container, then follow the colour-filter phase: a code below 16 toggles
    // bit 0 (horizontal) or bit 1 (vertical) of the code, otherwise of the phase word.
    bool FlipHorizontal() override;
    bool FlipVertical() override;

    // 8-bit BMP preview of the mosaic, gray or coloured by its 2 x 2 pattern.
    bool SavePreviewBMP(const char* path, bool bColour);
    // Mosaic sampled from an RGB image (B, G, R channels) with the given pattern and bit depth.
    bool FromRGBImage(const CRGBYUVImage* pSrc, int pattern, int bitDepth);
    bool LoadFromBMP(const char* path, int pattern, int bitDepth);

    // Raw sample files (fuse/rawio/RawFiles.cpp). Loaders (re)allocate a compact image; writers
    // read the region of interest. 1 on success, 0 on failure with a printed reason.
    int SaveRaw16(const char* path, bool bMSBAligned, bool bLittleEndian, bool bWriteTrailer) const;
    int LoadRaw16(const char* path, int width, int height, int bitDepth, int pattern, bool bMSBAligned,
                  bool bLittleEndian, bool* pHasTrailer);
    int SaveRaw8(const char* path, bool bWriteTrailer) const;
    int LoadRaw8(const char* path, int width, int height, int bitDepth, int pattern, bool* pHasTrailer);
    int LoadFrom16BitRAWFile(const char* path, int width, int height, int bitDepth, bool bMSBAligned,
                             bool bLittleEndian, int format);
    int SaveTo16BitRAWFile(const char* path, int bitDepth, bool bMSBAligned, bool bLittleEndian) const;
    int SaveTo8BitRAWFile(const char* path) const;
    int LoadFrom8BitRAWFile(const char* path, int width, int height);
    // Samples with their levels, gains, matrix and exposure data in one file.
    int SaveCalibratedRaw(const char* path) const;
    int CheckSaturationLevel(const char* path);

    // Pattern descriptor (fuse/rawio/CfaPattern.cpp).
    void SetCFAPattern(uint16_t code);
    int CopyFrom(const CCFAImage& src);

    // Conversions (fuse/rawio/CfaConvert.cpp).
    int ToFourPlanes(CMultiChannelImage& out) const;
    int FromFourPlanes(const CMultiChannelImage& in, int pattern);
    int ToGreenSumDiffPlanes(CMultiChannelImage& out) const;
    int FromGreenSumDiffPlanes(const CMultiChannelImage& in, int pattern);
    bool ChangeBitDepth(int bitDepth);
    void SetBitDepth(int bitDepth);
    int FromBGRImage(const CRGBYUVImage& src, int bitDepth);
    int LoadFromBMP(const char* path, int bitDepth);
    CRGBYUVImage* ToBGRImage(bool bGrey) const;
    int SaveToBMP(const char* path, bool bGrey) const;
    int MosaicFromBGRImage(const CRGBYUVImage& src, int bitDepth);
    int AverageBlocks4x4(CMultiChannelImage& out) const;

    // Camera raw file through the raw decoder (fuse/rawio/CameraRaw.cpp).
    int LoadCameraRaw(const char* path);

    int32_t m_nBitDepth;  // significant bits per sample
    union {
        int32_t m_nMAXS;        // saturation level, largest valid sample
        int32_t m_nWhiteLevel;
    };
    union {
        int32_t m_nBLC;  // black level
        int32_t m_nBlackLevel;
    };
    int32_t m_nCameraGain;  // x128
    int32_t m_nAWBGain[3];  // x256, blue, green, red
    int32_t m_nCCM[9];      // x1024, row-major, blue, green, red
    int32_t m_nGainBits;
    union {
        int32_t m_nFlip;  // orientation / phase bits used by the flips for codes of 16 and above
        int32_t m_nCFAPhase;
    };
    float m_fISO;
    float m_fShutter;
    float m_fAperture;
    float m_fFocalLength;
    char m_szMake[64];
    char m_szModel[64];
    int32_t m_nLeftMargin;
    int32_t m_nTopMargin;
    int32_t m_nActiveWidth;
    int32_t m_nActiveHeight;
    uint16_t m_nColors;
    union {
        // Pattern code. Codes 0..15: 2 x 2 mosaics; bits 0 and 1 are the column and row of
        // colour index 0 (blue, channel 0 of a three-channel image) inside the cell at the origin.
        uint16_t m_nCFAPattern;
        uint16_t m_nCFACode;
    };
    int32_t m_nCFAPeriod;
    int32_t m_nCFAChannel[4][4];
    char m_szCFAColors[4];
    int32_t m_nRGBToCFA[4][3];
    int32_t m_nCFAToRGB[3][4];
};

// 16-bit signed interleaved multi-channel image of the 16-bit merge path.
// Conversions to 8 bits size their destination with Allocate (buffer reused when large enough,
// destination compact afterwards, ROI = whole image) and divide with truncation toward zero, a zero
// divisor giving a zero quotient; a failed allocation gives false and leaves the destination
// without a buffer.
class CMultiChannelImage : public CBasicImageArray<short> {
public:
    // One channel of the ROI to 8 bits: out = clamp(offset + v / (range / 255), 0, 255)
    // (out = clamped offset when range / 255 is 0). Range 16320 suits 8-bit content times 64, 255
    // plain 8-bit content, offset 128 band-pass values around mid-gray. False for a channel
    // outside [0, m_nDim) or an image without a buffer.
    bool ToGrayImage(CGrayImage& dst, int channel, int range, int offset) const;
    // Three channels of the ROI to an 8-bit three-channel image (marked RGB):
    // out[k] = clamp(offset + ((sample of channel ck + t) x 255) / range, 0, 255), t being the
    // sample of offsetChannel when 0 <= offsetChannel < m_nDim, else 0. The channel indices are
    // clamped into [0, m_nDim - 1].
    bool ToRGBImage(CRGBYUVImage& dst, int channel0, int channel1, int channel2, int offsetChannel, int range,
                    int offset) const;
    // Channels 0..2 (plus channel 3 when there is one) of an image whose maximum is
    // 2^m_nBitDepth - 1 to 8 bits by dropping m_nBitDepth - 8 bits, the dropped remainder of each
    // channel carried from pixel to pixel in scan order over the whole image. False, dst
    // untouched, when the depth and maximum disagree or the image has fewer than three channels.
    bool ToRGBImageDithered(CRGBYUVImage& dst) const;
    // Deep copy of the source's region with its value range (m_nMaxValue, m_nMinValue,
    // m_nBitDepth); this image becomes compact and whole. A buffer of at least
    // D x W x H x 2 + 128 bytes is reused. False for a source without buffer or an exhausted pool
    // (this image then has no buffer).
    bool CopyFrom(const CMultiChannelImage& src);

    // In-place small-window filters of channel `channel` (radius 0 to 4; kernels of 2r + 1
    // weights, weight k at offset k - r; sums in 32 bits divided with truncation, 0 for a divisor
    // of 0; edges replicated; results kept as their low 16 bits). Other channels are not changed.
    // False, image untouched, for a radius outside [0, 4], a channel outside [0, m_nDim), an image
    // without a buffer, NULL kernels or a failed allocation of the row ring.
    bool FilterRowsInPlace(int channel, const int32_t* kernel, int r, int divisor);
    bool FilterColumnsInPlace(int channel, const int32_t* kernel, int r, int divisor);
    bool SeparableFilterInPlace(int channel, const int32_t* hKernel, int hRadius, int hDivisor,
                                const int32_t* vKernel, int vRadius, int vDivisor);
    // 1-D medians of 2r + 1 samples along the rows / along the columns.
    bool MedianFilterRows(int channel, int r);
    bool MedianFilterColumns(int channel, int r);

    int32_t m_nMaxValue = 0;
    int32_t m_nMinValue = 0;
    int32_t m_nBitDepth = 0;
};

// 32-bit unsigned label image of connected regions.
class CLabelImage32 : public CBasicImageArray<unsigned int> {
};

// 32-bit signed interleaved multi-channel image.
class CMultiChannelHDRImage : public CBasicImageArray<int> {
public:
    // Deep copy of a compact whole image (all channels) with its maximum and minimum. The copy is
    // taken from the start of the source buffer, so a source whose ROI does not start at (0, 0) or
    // whose rows are padded is refused (false, this image unchanged).
    bool CopyFrom(const CMultiChannelHDRImage& src);
    // Channels 0..2 plus channel 3 of a four-channel (or wider) image to 8 bits:
    // out = (255 v) / m_nMaxValue with the remainder of each channel carried in scan order over the
    // whole image. False for fewer than four channels or a maximum of 0 or less.
    bool ToRGBImage(CRGBYUVImage& dst) const;
    // Writes three channels (plus an offset channel) scaled by 255 / m_nMaxValue as a BMP (the
    // writer's name rule applies), with a random residual added before each division to break up
    // banding. The noise comes from a private generator restarted on every call, so a dump is
    // reproducible. False when the maximum is 0 or less, the temporary cannot be allocated or the
    // file cannot be written.
    bool SaveRGBBMP(const char* path, int channel0, int channel1, int channel2, int offsetChannel) const;
    // Writes one channel as a gray BMP: a running sum a += multiplier x sample gives
    // out = clamp(offset + a / divisor, 0, 255), then a = a mod divisor (the remainder is carried
    // in scan order over the whole image). False when the temporary cannot be allocated or the
    // file cannot be written.
    bool SaveChannelGrayBMP(const char* path, int channel, int divisor, int multiplier, int offset) const;

    int32_t m_nMaxValue = 0;
    int32_t m_nMinValue = 0;
};
