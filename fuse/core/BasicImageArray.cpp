// Construction, allocation, views, release, GetMinMax and Clip of the image container.
#include "fuse/core/BasicImageArray.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuse/core/ImageSize.h"
#include "fuse/core/MemPool.h"

// A new image has no buffer, owns nothing and has every size, stride and region field at 0.
template <typename T>
CBasicImageArray<T>::CBasicImageArray()
    : m_nStride(0),
      m_nAllocHeight(0),
      m_nLeft(0),
      m_nTop(0),
      m_nRight(0),
      m_nBottom(0),
      m_bExternal(false),
      m_nWidth(0),
      m_nHeight(0),
      m_nDim(0),
      m_pData(nullptr),
      m_nBufferSize(0) {}

template <typename T>
CBasicImageArray<T>::~CBasicImageArray() {
    // Only an owned buffer goes back to the pool; a view set by SetExternal leaves the caller's
    // memory alone.
    if (m_pData != nullptr && !m_bExternal) MemPool::Free(m_pData);
}

template <typename T>
void CBasicImageArray<T>::FreeAndClear() {
    // Stride and m_nAllocHeight are left as they were; everything else returns to the empty state,
    // and the image counts as owning again.
    if (m_pData != nullptr && !m_bExternal) MemPool::Free(m_pData);
    m_pData = nullptr;
    m_nBufferSize = 0;
    m_bExternal = false;
    m_nWidth = m_nHeight = m_nDim = 0;
    m_nLeft = m_nTop = m_nRight = m_nBottom = 0;
}

template <typename T>
bool CBasicImageArray<T>::Allocate(int width, int height, int dim) {
    uint64_t request = 0;
    if (!ImageBufferBytes(width, height, dim, sizeof(T), 128, &request)) {
        printf("Allocate: invalid image size %d x %d x %d\n", width, height, dim);
        FreeAndClear();
        return false;
    }
    // A view has m_nBufferSize 0 and the request always includes 128 extra bytes, so a view always
    // gets a fresh pool buffer. An owned buffer is reused when large enough: for example, a 100 x
    // 100 x 3 byte image (30128 bytes) keeps its buffer and contents for 50 x 50 x 3 (7628 bytes).
    if (request > m_nBufferSize) {
        // The old buffer is given back before the new request, so a failed Alloc leaves the image
        // empty rather than half-resized.
        FreeAndClear();
        void* p = MemPool::Alloc((size_t)request);
        if (p == nullptr) {
            printf("Allocate: out of memory for %d x %d x %d (%llu bytes)\n", width, height, dim,
                   (unsigned long long)request);
            return false;
        }
        AdoptBuffer(static_cast<T*>(p), request);
    }
    // A freshly allocated or reused buffer is laid out compactly, with stride equal to width.
    SetLayout(width, height, dim, width);
    return true;
}

template <typename T>
void CBasicImageArray<T>::SetExternal(T* pData, int width, int height, int dim, int stride) {
    FreeAndClear();
    m_pData = pData;
    m_bExternal = true;
    // Zero here makes a later Allocate take a pool buffer instead of writing into the caller's
    // memory.
    m_nBufferSize = 0;
    SetLayout(width, height, dim, stride);
}

template <typename T>
void CBasicImageArray<T>::SetLayout(int width, int height, int dim, int stride) {
    m_nWidth = width;
    m_nHeight = height;
    m_nDim = dim;
    m_nStride = stride;
    m_nAllocHeight = height;
    m_nLeft = 0;
    m_nTop = 0;
    m_nRight = width;
    m_nBottom = height;
}

template <typename T>
void CBasicImageArray<T>::AdoptBuffer(T* pData, uint64_t bytes) {
    if (m_pData != nullptr && !m_bExternal) MemPool::Free(m_pData);
    m_pData = pData;
    m_nBufferSize = bytes;
    m_bExternal = false;
}

template <typename T>
void CBasicImageArray<T>::CopyRegionTo(T* dst, int w, int h) const {
    if (w <= 0 || h <= 0) return;
    const size_t rowSamples = (size_t)w * (size_t)m_nDim;
    // One block when the region is the whole compact buffer.
    if (m_nLeft == 0 && m_nTop == 0 && m_nStride == w) {
        memcpy(dst, m_pData, rowSamples * (size_t)h * sizeof(T));
        return;
    }
    // Source row y starts m_nDim * ((m_nTop + y) * stride + m_nLeft) samples into the buffer. For
    // example, with m_nTop 2, m_nLeft 3, stride 10 and dim 3, row 0 starts at sample 69.
    for (int y = 0; y < h; ++y)
        memcpy(dst + (ptrdiff_t)y * (ptrdiff_t)rowSamples,
               m_pData + (ptrdiff_t)m_nDim * ((ptrdiff_t)(m_nTop + y) * m_nStride + m_nLeft), rowSamples * sizeof(T));
}

template <typename T>
void CBasicImageArray<T>::GetMinMax(T* pMin, T* pMax) {
    // An image without a buffer leaves both outputs as they are.
    if (m_pData == nullptr || pMin == nullptr || pMax == nullptr) return;
    *pMin = m_pData[0];
    *pMax = m_pData[0];
    // The count is taken in 64 bits, so a large image with several channels cannot overflow it.
    const int64_t n = (int64_t)m_nHeight * m_nWidth * m_nDim;
    for (int64_t i = 0; i < n; ++i) {
        const T v = m_pData[i];
        if (v < *pMin) *pMin = v;
        if (v > *pMax) *pMax = v;
    }
}

template <typename T>
void CBasicImageArray<T>::Clip(T lo, T hi) {
    if (m_pData == nullptr) return;
    const int64_t n = (int64_t)m_nHeight * m_nWidth * m_nDim;
    for (int64_t i = 0; i < n; ++i) {
        T v = m_pData[i];
        if (v < lo) v = lo;
        if (v > hi) v = hi;
        m_pData[i] = v;
    }
}

template <typename T>
bool CBasicImageArray<T>::Release() {
    if (m_pData != nullptr && !m_bExternal) MemPool::Free(m_pData);
    m_nDim = 0;
    m_pData = nullptr;
    m_nBufferSize = 0;
    m_bExternal = false;
    m_nLeft = -1;
    m_nTop = -1;
    m_nRight = 1;
    m_nBottom = 1;
    m_nWidth = 2;
    m_nHeight = 2;
    return true;
}

// These six types are the only instantiations; the header's extern declarations stop other files
// from making their own.
template class CBasicImageArray<unsigned char>;
template class CBasicImageArray<unsigned short>;
template class CBasicImageArray<short>;
template class CBasicImageArray<unsigned int>;
template class CBasicImageArray<int>;
template class CBasicImageArray<float>;
