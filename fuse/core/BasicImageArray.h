// Image container of libxlqfuse: an interleaved multi-channel pixel array in one buffer taken from
// MemPool, with a region of interest (right and bottom exclusive) that places the image inside it.
#pragma once

#include <cstddef>
#include <cstdint>

class CRGBYUVImage;

template <typename T>
class CBasicImageArray {
public:
    CBasicImageArray();
    // Not virtual: images are embedded by value and never deleted through a base pointer.
    ~CBasicImageArray();

    // An image owns a pool buffer; a bitwise copy would free it twice.
    CBasicImageArray(const CBasicImageArray&) = delete;
    CBasicImageArray& operator=(const CBasicImageArray&) = delete;

    // Gives the image a packed buffer for width x height pixels of dim samples. The request is
    // width*height*dim*sizeof(T) + 128 bytes (computed in 64 bits); a buffer that is already large
    // enough is kept with its contents. On failure (pool exhausted or impossible size) the image is
    // left empty, a line is printed and the result is false.
    bool Allocate(int width, int height, int dim);

    // Start of ROI row y; y is clamped into [0, m_nHeight - 1]. Columns are never clamped.
    T* GetRow(int y) {
        if (y < 0) y = 0;
        if (y >= m_nHeight) y = m_nHeight - 1;
        return m_pData + (ptrdiff_t)m_nDim * ((ptrdiff_t)(m_nTop + y) * m_nStride + m_nLeft);
    }
    const T* GetRow(int y) const {
        if (y < 0) y = 0;
        if (y >= m_nHeight) y = m_nHeight - 1;
        return m_pData + (ptrdiff_t)m_nDim * ((ptrdiff_t)(m_nTop + y) * m_nStride + m_nLeft);
    }

    // Makes this image a view of memory it does not own; an owned buffer is given back first.
    void SetExternal(T* pData, int width, int height, int dim, int stride);

    // Lays the image out as width x height pixels of dim samples, rows stride pixels apart, with the
    // region of interest covering it all. The buffer is not touched.
    void SetLayout(int width, int height, int dim, int stride);
    // Makes pData (bytes from the pool) the image's own buffer; an owned buffer is given back first.
    void AdoptBuffer(T* pData, uint64_t bytes);
    // Copies the w x h pixels from the start of the region of interest, row after row, into the
    // compact buffer dst (w x m_nDim samples per row).
    void CopyRegionTo(T* dst, int w, int h) const;

    // The eleven virtual operations, in this order.
    virtual void GetMinMax(T* pMin, T* pMax);
    virtual void Clip(T lo, T hi);
    virtual bool FlipHorizontal();
    virtual bool FlipVertical();
    virtual bool Transpose();
    virtual bool Rotate90(CBasicImageArray<T>* pDst, bool bFirstChannelOnly);
    virtual bool Rotate270(CBasicImageArray<T>* pDst, bool bFirstChannelOnly);
    virtual bool RotateMinus90(CBasicImageArray<T>* pDst, bool bFirstChannelOnly);
    virtual bool Rotate180(CBasicImageArray<T>* pDst, bool bFirstChannelOnly);
    virtual bool Crop(int leftCut, int topCut, int rightCut, int bottomCut);
    virtual bool Release();

    // Operations of 8-bit images only (defined for CBasicImageArray<unsigned char>).
    // BMP files: the file written is the path with its last four characters replaced by "_opt.bmp".
    bool SaveBMP(const char* path) const;      // 3-channel image
    bool SaveGrayBMP(const char* path) const;  // 1-channel image as a gray 24-bit BMP
    bool LoadGrayBMP(const char* path);        // 1-channel image, mean of the three channels
    // Packed YUV 4:2:2 (2 channels, pairs Y0 U Y1 V).
    bool YUV422ToYUV444(CRGBYUVImage* pDst) const;
    bool SaveYUV422File(const char* path, int type) const;
    bool LoadYUV422File(const char* path, int width, int height, int type);

    // Level histograms and level tables (8 bits). A level histogram is 256 signed 32-bit counters;
    // a level table holds 256 signed 32-bit entries per channel (channel k at 256 k), of which the
    // low 8 bits are stored, unclamped (256 -> 0, -1 -> 255).
    //
    // Counts the first width x height bytes of the buffer, row after row with width bytes per row.
    // This is the histogram of the image only for a compact whole one-channel image: one channel,
    // ROI starting at (0, 0) and stride equal to the width. Any other image (several channels, a
    // region of interest inside a larger buffer, padded rows) is refused: the result is false, a
    // line is printed and the counters are cleared, so that no caller counts the wrong bytes. Use
    // CalcHistogramRect for a region. An image without a buffer gives false with hist untouched.
    bool CalcHistogram(int32_t hist[256]) const;
    // Histogram of the rectangle [x0, x1) x [y0, y1) of the ROI of a one-channel image; the
    // rectangle is clamped to the ROI. False with cleared counters when the clamped rectangle is
    // empty or the image has more than one channel; false with hist untouched without a buffer.
    bool CalcHistogramRect(int32_t hist[256], int x0, int y0, int x1, int y1) const;
    // Maps each byte of the ROI of this one-channel image through lut into the ROI of dst (the low
    // 8 bits of the entry). dst may be this image (in place); it is not resized and must have at
    // least this image's ROI size. Rows are shared dynamically over the calling thread's team; the result
    // does not depend on the team size. False, nothing written, when an image has no buffer, is
    // not one-channel or dst is too small.
    bool ApplyLUT(const int32_t lut[256], CBasicImageArray<unsigned char>& dst) const;
    // Maps the three-channel ROI of this image through a 768-entry table (channel k through
    // entries 256 k .. 256 k + 255) into dst. When dst is not this image it is sized to the ROI
    // (three channels, compact, whole image) and marked RGB (m_bYUV false); when dst is this image
    // the mapping is in place and m_bYUV is kept. False, nothing mapped, when this image is not
    // three-channel with a buffer or dst cannot be allocated.
    bool CopyRGBImage(const int32_t lut[768], CRGBYUVImage& dst) const;

    // In-place separable convolution of a one-channel 8-bit image (kernels of 2r + 1 weights,
    // weight k at offset k - r; truncating division, 0 for a divisor of 0; edges replicated):
    // the horizontal pass saturates to 16 bits, the vertical pass clamps to [0, 255]. Both radii
    // are clamped into [0, 4]. The image must be compact (ROI at (0, 0), stride = width) and
    // one-channel; anything else, or a failed allocation of the row ring, gives false with the
    // image unchanged.
    bool SeparableFilterGrayInPlace(const int32_t* hKernel, int hRadius, int hDivisor, const int32_t* vKernel,
                                    int vRadius, int vDivisor);

    int32_t m_nStride;       // row pitch in pixels
    int32_t m_nAllocHeight;  // rows the buffer was laid out for
    int32_t m_nLeft;         // region of interest
    int32_t m_nTop;
    int32_t m_nRight;   // exclusive
    int32_t m_nBottom;  // exclusive
    bool m_bExternal;   // buffer belongs to somebody else
    int32_t m_nWidth;
    int32_t m_nHeight;
    int32_t m_nDim;  // interleaved samples per pixel
    T* m_pData;
    uint64_t m_nBufferSize;  // bytes obtained from the pool for the owned buffer

protected:
    // Gives back an owned buffer and puts the image into the empty state.
    void FreeAndClear();
};

template <>
bool CBasicImageArray<unsigned char>::SaveBMP(const char* path) const;
template <>
bool CBasicImageArray<unsigned char>::SaveGrayBMP(const char* path) const;
template <>
bool CBasicImageArray<unsigned char>::LoadGrayBMP(const char* path);
template <>
bool CBasicImageArray<unsigned char>::YUV422ToYUV444(CRGBYUVImage* pDst) const;
template <>
bool CBasicImageArray<unsigned char>::SaveYUV422File(const char* path, int type) const;
template <>
bool CBasicImageArray<unsigned char>::LoadYUV422File(const char* path, int width, int height, int type);
template <>
bool CBasicImageArray<unsigned char>::CalcHistogram(int32_t hist[256]) const;
template <>
bool CBasicImageArray<unsigned char>::CalcHistogramRect(int32_t hist[256], int x0, int y0, int x1, int y1) const;
template <>
bool CBasicImageArray<unsigned char>::ApplyLUT(const int32_t lut[256], CBasicImageArray<unsigned char>& dst) const;
template <>
bool CBasicImageArray<unsigned char>::CopyRGBImage(const int32_t lut[768], CRGBYUVImage& dst) const;
template <>
bool CBasicImageArray<unsigned char>::SeparableFilterGrayInPlace(const int32_t* hKernel, int hRadius, int hDivisor,
                                                                 const int32_t* vKernel, int vRadius,
                                                                 int vDivisor);

extern template class CBasicImageArray<unsigned char>;
extern template class CBasicImageArray<unsigned short>;
extern template class CBasicImageArray<short>;
extern template class CBasicImageArray<unsigned int>;
extern template class CBasicImageArray<int>;
extern template class CBasicImageArray<float>;
