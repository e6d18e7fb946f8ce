// 16-bit Bayer raw images with raw-file input and output, and filter frames that walk
// an image line by line with a sliding window of row pointers, handing each line to
// virtual hooks that derived filters supply (the hooks here do nothing).
#ifndef XLQ_SCENE_CFAIMAGE_H
#define XLQ_SCENE_CFAIMAGE_H

#include <stdint.h>

#include "scene/SceneFilter.h"

namespace xlqscene {

// Opaque record passed through to the start and end hooks.
struct tagProcessControl;

// 16-bit single-channel raw image.
class CCFAImage {
public:
    CCFAImage() = default;
    ~CCFAImage() { delete[] data; }
    CCFAImage(const CCFAImage&) = delete;
    CCFAImage& operator=(const CCFAImage&) = delete;

    // Replaces the buffer by a zeroed width x height one (one channel); an empty size
    // gives an empty image. False for a negative or too large size, or when memory runs out.
    bool Create(int w, int h);
    // Sets bitDepth with m_nMAXS = 2^bitDepth - 1 and m_nBLC = 2^bitDepth / 64.
    bool SetBitDepth(int bits);

    // Reads width x height 16-bit samples: byte-swapped unless nativeOrder, shifted
    // right by 16 - bitDepth when msbAligned, masked with 2^bitDepth - 1 (a larger
    // value is reported). False for bad arguments, a missing file or a short file.
    bool LoadFrom16BitRAWFile(const char* path, int w, int h, int bits, bool msbAligned,
                              bool nativeOrder, int unused);
    // Writes the samples with `bits` significant bits (MSB-aligned or not), byte-swapped
    // unless nativeOrder.
    bool SaveTo16BitRAWFile(const char* path, int bits, bool msbAligned, bool nativeOrder) const;

    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 1;
    uint16_t* data = nullptr;
    int32_t bitDepth = 0;
    int32_t m_nMAXS = 0;
    int32_t m_nBLC = 0;
};

// 16-bit image with interleaved channels.
class CMultiChannelImage {
public:
    CMultiChannelImage() = default;
    ~CMultiChannelImage() { delete[] data; }
    CMultiChannelImage(const CMultiChannelImage&) = delete;
    CMultiChannelImage& operator=(const CMultiChannelImage&) = delete;
    // Replaces the buffer by a zeroed one; a zero height gives an empty image.
    bool Create(int w, int h, int c);

    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    uint16_t* data = nullptr;
};

// 8-bit image with interleaved channels.
class CBGRImage {
public:
    CBGRImage() = default;
    ~CBGRImage() { delete[] data; }
    CBGRImage(const CBGRImage&) = delete;
    CBGRImage& operator=(const CBGRImage&) = delete;
    bool Create(int w, int h, int c);

    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    uint8_t* data = nullptr;
};

// Row index that stands for row r of an image of h rows: a row above the image is
// replaced by the row two further in (-1 -> 1, -2 -> 0), a row below by the row two
// above it (h -> h-2, h+1 -> h-1), repeatedly; images of one row use row 0.
int WindowRow(int r, int h);

class CCFAProcessFilter : public CFilter {
public:
    // Per-line hooks. `window` points at the window's centre entry: window[-k] is the
    // row k above the current one and window[k] the row k below.
    virtual bool ProcessLine2D(uint16_t** window, uint16_t* out, int width, int row);
    virtual bool ProcessLine1D(uint16_t* line, int width, int row);
    virtual bool ProcessLine1D(uint16_t* in, uint16_t* out, int width, int row);
    virtual bool StartFrame(tagProcessControl* control);
    virtual bool EndFrame();
    // In place: the output row is the input row.
    virtual bool ProcessImage(CCFAImage* image, tagProcessControl* control);
    // The output gets the input's bit depth and a new buffer of its size.
    virtual bool ProcessImage(CCFAImage* in, CCFAImage* out, tagProcessControl* control);

    int32_t maxValue = 0;
    int32_t windowLines = 1;  // row pointers in the window
    int32_t centre = 0;       // index of the current row inside the window

protected:
    // Runs the window over the rows of `in`, output rows from `outRows` (pitch
    // `outPitch` elements) or in place when it is null.
    bool RunWindow(CCFAImage* in, uint16_t* outRows, int64_t outPitch);
};

class CInterpolateFilter : public CCFAProcessFilter {
public:
    using CCFAProcessFilter::ProcessImage;
    // The output becomes a 4-channel image of the input's size.
    virtual bool ProcessImage(CCFAImage* in, CMultiChannelImage* out, tagProcessControl* control);

    int32_t m_nWidth = 0;
    int32_t m_nHeight = 0;
};

class CScaledInterpolateFilter : public CCFAProcessFilter {
public:
    using CCFAProcessFilter::ProcessImage;
    // Per output row i: the window around input row f, the output row, the width, f, i
    // and the number of input rows below f.
    virtual bool ProcessScaledLine(uint16_t** window, uint16_t* out, int width, int srcRow,
                                   int dstRow, int rowsBelow);
    // Output height = input height x 128 / m_nScale (0 when the scale is not positive),
    // width unchanged, 4 channels; output row i samples input row (i x scale + 64) / 128.
    virtual bool ProcessImage(CCFAImage* in, CMultiChannelImage* out, tagProcessControl* control);

    int32_t m_nScale = 128;  // vertical scale in 1/128 units
};

class CPostProcessFilter : public CFilter {
public:
    virtual bool StartFrame(tagProcessControl* control);
    virtual bool ProcessLine(uint16_t* line, int width);
    virtual bool ProcessLine(uint16_t* in, uint16_t* out, int width);
    virtual bool EndFrame();
    // In place; returns what the end hook returns.
    virtual bool ProcessImage(CMultiChannelImage* image, tagProcessControl* control);
    // The output gets the input's size and channel count.
    virtual bool ProcessImage(CMultiChannelImage* in, CMultiChannelImage* out,
                              tagProcessControl* control);
};

class CRenderFilter : public CFilter {
public:
    virtual bool StartFrame(tagProcessControl* control, CBGRImage* out);
    virtual bool ProcessLine(uint16_t* in, uint8_t* out, int width);
    virtual bool EndFrame();
    // The output must hold at least the input's rows; returns what the end hook returns.
    virtual bool ProcessImage(CMultiChannelImage* in, CBGRImage* out, tagProcessControl* control);
};

}  // namespace xlqscene

#endif
