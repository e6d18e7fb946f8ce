// Row access of the colour images, the semi-planar frame buffer, plane hand-over and the
// mosaic flips.
#include "fuse/core/ImageClasses.h"

#include <cstdio>
#include <cstring>

#include "fuse/core/ImageSize.h"
#include "fuse/core/MemPool.h"

static inline int ClampRow(int row, int height) {
    if (row < 0) row = 0;
    if (row >= height) row = height - 1;
    return row;
}

// ---------------------------------------------------------------- CRGBYUVImage

bool CRGBYUVImage::IsYUV() const { return m_bYUV; }

// Addresses the buffer as a planar picture whose row length is m_nWidth, with the row counted from
// the ROI top. Example: width 640, left 8, top 4, row 2 gives offset 8 + 640 x 6 = 3848.
unsigned char* CRGBYUVImage::GetYRow(int row) {
    row = ClampRow(row, m_nHeight);
    return m_pData + m_nLeft + (ptrdiff_t)m_nWidth * (m_nTop + row);
}

// The chroma plane starts after the width x height luma bytes and holds two bytes per pixel, so
// its rows are 2 x width long and its columns two bytes wide. Example: 640 x 480, left 8, top 4,
// row 2 gives 307200 + 16 + 1280 x 6 = 314896.
unsigned char* CRGBYUVImage::GetUVRow(int row) {
    row = ClampRow(row, m_nHeight);
    return m_pData + (ptrdiff_t)m_nWidth * m_nHeight + 2 * (ptrdiff_t)m_nLeft +
           2 * (ptrdiff_t)m_nWidth * (m_nTop + row);
}

// ---------------------------------------------------------------- CYUV420Image

CYUV420Image::CYUV420Image()
    : m_pY(nullptr),
      m_pUV(nullptr),
      m_pV(nullptr),
      m_pPlane3(nullptr),
      m_nYStride(0),
      m_nUVStride(0),
      m_nVStride(0),
      m_nPlane3Stride(0),
      m_nChromaLayout(0) {}

bool CYUV420Image::IsYUV() const { return true; }

// Rows step by m_nYStride, not the width, so a frame with padded rows is addressed correctly.
unsigned char* CYUV420Image::GetYRow(int row) {
    row = ClampRow(row, m_nHeight);
    return m_pY + m_nLeft + (ptrdiff_t)m_nYStride * (m_nTop + row);
}

// One chroma row serves two luma rows, so both the ROI top and the row are halved (top 4, row 5
// gives chroma row 2 + 2 = 4). m_nLeft is added unhalved: half-width U,V pairs take two bytes
// each, so for an even x, luma column x lies over chroma byte x.
unsigned char* CYUV420Image::GetUVRow(int row) {
    row = ClampRow(row, m_nHeight);
    return m_pUV + m_nLeft + (ptrdiff_t)m_nUVStride * (m_nTop / 2 + row / 2);
}

// A buffer that already holds the request is reused unchanged. Otherwise an owned buffer is
// returned, the image is emptied and exactly the requested byte count is allocated.
bool CYUV420Image::AllocateSemiPlanar(int w, int h) {
    uint64_t request = 0;
    // The frame is w*h luma bytes plus w*h/2 chroma bytes; checked as a 3-channel image of
    // half the height so that the sample count stays within 32 bits.
    const bool sizeOk = ImageBufferBytes(w, h, 3, 1, 0, &request);
    // Halving the three-channel byte count gives w*h*3/2. Example: 640 x 480 gives 921600 / 2 =
    // 460800, which is 307200 luma plus 153600 chroma bytes.
    request = sizeOk ? request / 2 : 0;
    if (!sizeOk || request > m_nBufferSize) {
        // Only an owned buffer goes back to the pool and is taken off the usage counter; an
        // external buffer stays with its owner.
        if (m_pData != nullptr && !m_bExternal) {
            MemPool::Free(m_pData);
            MemUsageSub((size_t)m_nBufferSize);
        }
        m_pData = nullptr;
        m_nLeft = m_nTop = m_nRight = m_nBottom = 0;
        m_bExternal = false;
        m_nBufferSize = 0;
        m_pY = m_pUV = m_pV = m_pPlane3 = nullptr;
        m_nYStride = m_nUVStride = m_nVStride = m_nPlane3Stride = 0;
        // Until a buffer is had the frame is empty, 0 x 0.
        m_nWidth = m_nHeight = 0;
        // A bad size is reported only after the old buffer is released, so on false the image is
        // empty.
        if (!sizeOk) {
            printf("AllocateSemiPlanar: invalid frame size %d x %d\n", w, h);
            return false;
        }
        void* p = MemPool::Alloc((size_t)request);
        if (p == nullptr) {
            printf("AllocateSemiPlanar: out of memory for %d x %d\n", w, h);
            return false;
        }
        m_pData = static_cast<unsigned char*>(p);
        m_nBufferSize = request;
        m_bExternal = false;
        // The counter grows by the same amount, m_nBufferSize, that is subtracted when this buffer
        // is released.
        MemUsageAdd((size_t)request);
    }
    // The layout is set whether the buffer was reused or new. A reused larger buffer keeps its
    // m_nBufferSize, so a later frame of that size still fits without a new allocation.
    m_nWidth = w;
    m_nHeight = h;
    m_nChromaLayout = 1;
    m_pY = m_pData;
    // The chroma plane follows the luma directly. Its stride is w because w/2 U,V pairs take w
    // bytes.
    m_pUV = m_pData + (ptrdiff_t)w * h;
    m_nYStride = w;
    m_nUVStride = w;
    m_nLeft = 0;
    m_nTop = 0;
    m_nRight = w;
    m_nBottom = h;
    return true;
}

void CYUV420Image::Attach(CYUV420Image* pSrc) {
    // A null source is ignored, and so is this image itself, which would otherwise clear the
    // buffer it had just taken.
    if (pSrc == nullptr || pSrc == this) return;
    if (m_pData != nullptr && !m_bExternal) MemPool::Free(m_pData);
    m_pY = pSrc->m_pY;
    m_pUV = pSrc->m_pUV;
    m_pV = pSrc->m_pV;
    m_pPlane3 = pSrc->m_pPlane3;
    m_nYStride = pSrc->m_nYStride;
    m_nUVStride = pSrc->m_nUVStride;
    m_nVStride = pSrc->m_nVStride;
    m_nPlane3Stride = pSrc->m_nPlane3Stride;
    m_nChromaLayout = pSrc->m_nChromaLayout;
    m_nLeft = pSrc->m_nLeft;
    m_nTop = pSrc->m_nTop;
    m_nRight = pSrc->m_nRight;
    m_nBottom = pSrc->m_nBottom;
    m_pData = pSrc->m_pData;
    m_nBufferSize = pSrc->m_nBufferSize;
    // The buffer passes with its ownership: a view stays a view.
    m_bExternal = pSrc->m_bExternal;
    // Width and height come from the taken region, not from the source's m_nWidth and m_nHeight.
    m_nWidth = m_nRight - m_nLeft;
    m_nHeight = m_nBottom - m_nTop;
    // The source is left as a new image: without a buffer, planes, strides or region, so that
    // nothing it still held can reach the buffer it no longer owns.
    pSrc->m_pData = nullptr;
    pSrc->m_nBufferSize = 0;
    pSrc->m_bExternal = false;
    pSrc->m_nWidth = 0;
    pSrc->m_nHeight = 0;
    pSrc->m_pY = pSrc->m_pUV = pSrc->m_pV = pSrc->m_pPlane3 = nullptr;
    pSrc->m_nYStride = pSrc->m_nUVStride = pSrc->m_nVStride = pSrc->m_nPlane3Stride = 0;
    pSrc->m_nChromaLayout = 0;
    pSrc->m_nLeft = pSrc->m_nTop = pSrc->m_nRight = pSrc->m_nBottom = 0;
}

// ---------------------------------------------------------------- CCFAImage

CCFAImage::CCFAImage()
    : m_nBitDepth(0),
      m_nMAXS(0),
      m_nBLC(0),
      m_nCameraGain(0),
      m_nAWBGain{},
      m_nCCM{},
      m_nGainBits(0),
      m_nFlip(0),
      m_fISO(0.0f),
      m_fShutter(0.0f),
      m_fAperture(0.0f),
      m_fFocalLength(0.0f),
      m_szMake{},
      m_szModel{},
      m_nLeftMargin(0),
      m_nTopMargin(0),
      m_nActiveWidth(0),
      m_nActiveHeight(0),
      m_nColors(0),
      m_nCFAPattern(0),
      m_nCFAPeriod(0),
      m_nCFAChannel{},
      m_szCFAColors{},
      m_nRGBToCFA{},
      m_nCFAToRGB{} {}

// The mosaic has one sample per pixel, so samples are swapped directly. With an odd width the
// middle column stays in place.
bool CCFAImage::FlipHorizontal() {
    if (m_pData == nullptr) return false;
    const int w = m_nWidth;
    for (int y = 0; y < m_nHeight; ++y) {
        unsigned short* row = GetRow(y);
        for (int x = 0; x < w / 2; ++x) {
            const unsigned short t = row[x];
            row[x] = row[w - 1 - x];
            row[w - 1 - x] = t;
        }
    }
    // Example: code 2 (colour 0 at column 0, row 1) becomes 3.
    if (m_nCFACode < 16)
        SetCFAPattern((uint16_t)(m_nCFACode ^ 1));  // the descriptor follows the new layout
    else
        m_nCFAPhase ^= 1;
    return true;
}

// Whole rows y and h-1-y are swapped through GetRow, so the row stride and the ROI are respected.
// With an odd height the middle row stays.
bool CCFAImage::FlipVertical() {
    if (m_pData == nullptr) return false;
    const int h = m_nHeight;
    const int w = m_nWidth;
    for (int y = 0; y < h / 2; ++y) {
        unsigned short* a = GetRow(y);
        unsigned short* b = GetRow(h - 1 - y);
        for (int x = 0; x < w; ++x) {
            const unsigned short t = a[x];
            a[x] = b[x];
            b[x] = t;
        }
    }
    // Example: code 1 (colour 0 at column 1, row 0) becomes 3.
    if (m_nCFACode < 16)
        SetCFAPattern((uint16_t)(m_nCFACode ^ 2));  // the descriptor follows the new layout
    else
        m_nCFAPhase ^= 2;
    return true;
}
