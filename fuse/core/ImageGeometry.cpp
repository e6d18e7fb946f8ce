// Flips, transposition, cropping and rotations of the image container.

#include <cstdint>
#include <cstring>

#include "fuse/core/BasicImageArray.h"
#include "fuse/core/ImageSize.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"

// Pixels are swapped as units of m_nDim samples, so the channel order inside a pixel is kept.
// Example: width 4, dim 3 swaps samples 0..2 with samples 9..11.
template <typename T>
bool CBasicImageArray<T>::FlipHorizontal() {
    if (m_pData == nullptr) return false;
    const int w = m_nWidth;
    const int d = m_nDim;
    // An image one column wide is its own mirror and is left untouched.
    if (w <= 1) return true;
    for (int y = 0; y < m_nHeight; ++y) {
        T* row = GetRow(y);
        for (int x = 0; x < w / 2; ++x) {
            T* a = row + (ptrdiff_t)x * d;
            T* b = row + (ptrdiff_t)(w - 1 - x) * d;
            for (int c = 0; c < d; ++c) {
                const T t = a[c];
                a[c] = b[c];
                b[c] = t;
            }
        }
    }
    return true;
}

template <typename T>
bool CBasicImageArray<T>::FlipVertical() {
    if (m_pData == nullptr) return false;
    const int h = m_nHeight;
    if (h <= 1) return true;
    // The sample count per row is kept in 64 bits and covers every channel of the row.
    const int64_t n = (int64_t)m_nWidth * m_nDim;
    for (int y = 0; y < h / 2; ++y) {
        T* a = GetRow(y);
        T* b = GetRow(h - 1 - y);
        for (int64_t i = 0; i < n; ++i) {
            const T t = a[i];
            a[i] = b[i];
            b[i] = t;
        }
    }
    return true;
}

// Writes a packed copy column by column: output row j is source column j, read through GetRow so
// the ROI is respected. Example: a 3 x 2 source gives 2 rows of 3 pixels.
template <typename T>
bool CBasicImageArray<T>::Transpose() {
    if (m_pData == nullptr) return false;
    const int w = m_nWidth;
    const int h = m_nHeight;
    const int d = m_nDim;
    uint64_t bytes = 0;
    if (!ImageBufferBytes(h, w, d, sizeof(T), 0, &bytes)) return false;
    // A zero byte count is raised to 1, so an image with no samples still gets a buffer from the
    // pool.
    T* pNew = static_cast<T*>(MemPool::Alloc((size_t)(bytes > 0 ? bytes : 1)));
    // If the size check or the allocation fails, the image is left as it was.
    if (pNew == nullptr) return false;
    T* out = pNew;
    for (int j = 0; j < w; ++j) {
        for (int i = 0; i < h; ++i) {
            const T* src = GetRow(i) + (ptrdiff_t)j * d;
            for (int c = 0; c < d; ++c) *out++ = src[c];
        }
    }
    AdoptBuffer(pNew, bytes);
    // The new width is h, with stride h, which matches the packed output.
    SetLayout(h, w, d, h);
    return true;
}

// Each cut is clamped into [0, size-1] on its own before the result is checked. Example: width 100
// with left 30 and right 80 leaves -10 columns, so the call returns false. A left cut of 150
// becomes 99.
template <typename T>
bool CBasicImageArray<T>::Crop(int leftCut, int topCut, int rightCut, int bottomCut) {
    if (m_pData == nullptr) return false;
    const int w = m_nWidth;
    const int h = m_nHeight;
    auto clampCut = [](int v, int size) {
        if (v > size - 1) v = size - 1;
        if (v < 0) v = 0;
        return v;
    };
    leftCut = clampCut(leftCut, w);
    rightCut = clampCut(rightCut, w);
    topCut = clampCut(topCut, h);
    bottomCut = clampCut(bottomCut, h);
    const int nw = w - leftCut - rightCut;
    const int nh = h - topCut - bottomCut;
    if (nw <= 0 || nh <= 0) return false;
    // With no cut there is no copy, and the current buffer and ROI are kept.
    if (nw == w && nh == h) return true;
    const int d = m_nDim;
    uint64_t bytes = 0;
    if (!ImageBufferBytes(nw, nh, d, sizeof(T), 0, &bytes)) return false;
    T* pNew = static_cast<T*>(MemPool::Alloc((size_t)(bytes > 0 ? bytes : 1)));
    if (pNew == nullptr) return false;
    // Rows are copied packed, so the stride of the new buffer equals nw.
    const size_t rowBytes = (size_t)nw * d * sizeof(T);
    for (int r = 0; r < nh; ++r) {
        const T* src = GetRow(topCut + r) + (ptrdiff_t)leftCut * d;
        if (rowBytes > 0) memcpy(pNew + (ptrdiff_t)r * nw * d, src, rowBytes);
    }
    // Only an owned buffer is released. The new buffer is always owned.
    if (!m_bExternal) MemPool::Free(m_pData);
    m_pData = pNew;
    m_nBufferSize = bytes;
    m_bExternal = false;
    m_nWidth = m_nStride = nw;
    m_nHeight = m_nAllocHeight = nh;
    m_nLeft = 0;
    m_nTop = 0;
    m_nRight = nw;
    m_nBottom = nh;
    return true;
}

namespace {

enum RotateKind { kRotate90, kRotate270, kRotate180 };

// Index of the output pixel that source pixel (x, y) of a w x h image lands on, output packed.
template <int Kind>
inline ptrdiff_t RotatedPixel(int x, int y, int w, int h) {
    // Example for a quarter turn with w 4, h 3: source (1, 0) maps to 1 x 3 + 2 = 5, which is
    // output row 1, column 2, with stride 3.
    if (Kind == kRotate90) return (ptrdiff_t)x * h + (h - 1 - y);           // (H-1-y, x), stride H
    if (Kind == kRotate270) return (ptrdiff_t)(w - 1 - x) * h + y;          // (y, W-1-x), stride H
    return (ptrdiff_t)(h - 1 - y) * w + (w - 1 - x);                        // (W-1-x, H-1-y), stride W
}

// One body for the three kernel kinds: Step 3 / Out 1 (first channel of an RGB image),
// Step 1 / Out 1 (one channel), Step 0 (general: the first `e` samples of each pixel, stepping d).
template <typename T, int Kind, int Step>
void RotateBody(const CBasicImageArray<T>* pSrc, T* pOut, int e) {
    const int w = pSrc->m_nWidth;
    const int h = pSrc->m_nHeight;
    const int d = pSrc->m_nDim;
    // Rows run in parallel. Each source pixel maps to its own output pixel, so no two iterations
    // write the same place.
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        const T* row = pSrc->GetRow(y);
        // Step is a template constant, so each instance keeps only one of the two branches.
        if (Step == 3 || Step == 1) {
            for (int x = 0; x < w; ++x) pOut[RotatedPixel<Kind>(x, y, w, h)] = row[(ptrdiff_t)x * Step];
        } else {
            for (int x = 0; x < w; ++x) {
                // The output is packed with e samples per pixel and takes the first e of the d
                // source samples.
                T* o = pOut + RotatedPixel<Kind>(x, y, w, h) * e;
                const T* s = row + (ptrdiff_t)x * d;
                for (int c = 0; c < e; ++c) o[c] = s[c];
            }
        }
    });
}

template <typename T, int Kind>
void RunRotateBody(const CBasicImageArray<T>* pSrc, T* pOut, int e) {
    const int d = pSrc->m_nDim;
    // Picks the loop for one sample taken from a three-channel or a one-channel image; any other
    // case uses the general loop.
    if (e == 1 && d == 3)
        RotateBody<T, Kind, 3>(pSrc, pOut, e);
    else if (e == 1 && d == 1)
        RotateBody<T, Kind, 1>(pSrc, pOut, e);
    else
        RotateBody<T, Kind, 0>(pSrc, pOut, e);
}

// Shared driver of the three rotations.
template <typename T, int Kind>
bool RotateImage(CBasicImageArray<T>* pSelf, CBasicImageArray<T>* pDst, bool bFirstChannelOnly,
                 bool (*prepare)(CBasicImageArray<T>*, int, int, int)) {
    // A destination equal to the source is refused because the loop would read the pixels it
    // overwrites.
    if (pSelf->m_pData == nullptr || pDst == pSelf) return false;
    const int w = pSelf->m_nWidth;
    const int h = pSelf->m_nHeight;
    const int d = pSelf->m_nDim;
    const int e = bFirstChannelOnly ? 1 : d;
    const bool quarter = (Kind != kRotate180);
    // A quarter turn swaps the width and the height; a half turn keeps them.
    const int nw = quarter ? h : w;
    const int nh = quarter ? w : h;
    if (pDst != nullptr) {
        // If the destination cannot be prepared, the call returns false and the source is
        // untouched. Output is then written packed from the start of pDst->m_pData.
        if (!prepare(pDst, nw, nh, e)) return false;
        RunRotateBody<T, Kind>(pSelf, pDst->m_pData, e);
        return true;
    }
    // In place: a new buffer with one spare row (quarter turns) or column (half turn).
    uint64_t bytes = 0;
    // The size counts all d channels even when only e are written.
    const bool ok = quarter ? ImageBufferBytes(w, h + 1, d, sizeof(T), 0, &bytes)
                            : ImageBufferBytes(h, w + 1, d, sizeof(T), 0, &bytes);
    if (!ok) return false;
    T* pNew = static_cast<T*>(MemPool::Alloc((size_t)bytes));
    if (pNew == nullptr) return false;
    RunRotateBody<T, Kind>(pSelf, pNew, e);
    // The rotated buffer replaces the current one, and the layout becomes nw x nh with e channels
    // and stride nw.
    pSelf->AdoptBuffer(pNew, bytes);
    pSelf->SetLayout(nw, nh, e, nw);
    return true;
}

template <typename T>
bool PrepareByAllocate(CBasicImageArray<T>* p, int w, int h, int d) {
    return p->Allocate(w, h, d);
}

}  // namespace

template <typename T>
bool CBasicImageArray<T>::Rotate90(CBasicImageArray<T>* pDst, bool bFirstChannelOnly) {
    return RotateImage<T, kRotate90>(this, pDst, bFirstChannelOnly, &PrepareByAllocate<T>);
}

template <typename T>
bool CBasicImageArray<T>::Rotate270(CBasicImageArray<T>* pDst, bool bFirstChannelOnly) {
    return RotateImage<T, kRotate270>(this, pDst, bFirstChannelOnly, &PrepareByAllocate<T>);
}

template <typename T>
bool CBasicImageArray<T>::RotateMinus90(CBasicImageArray<T>* pDst, bool bFirstChannelOnly) {
    // Uses the same mapping as Rotate270.
    return Rotate270(pDst, bFirstChannelOnly);
}

template <typename T>
bool CBasicImageArray<T>::Rotate180(CBasicImageArray<T>* pDst, bool bFirstChannelOnly) {
    return RotateImage<T, kRotate180>(this, pDst, bFirstChannelOnly, &PrepareByAllocate<T>);
}

// Only the six sample types listed below get definitions of these members.
#define XLQ_INSTANTIATE_GEOMETRY(T)                                                    \
    template bool CBasicImageArray<T>::FlipHorizontal();                               \
    template bool CBasicImageArray<T>::FlipVertical();                                 \
    template bool CBasicImageArray<T>::Transpose();                                    \
    template bool CBasicImageArray<T>::Crop(int, int, int, int);                       \
    template bool CBasicImageArray<T>::Rotate90(CBasicImageArray<T>*, bool);           \
    template bool CBasicImageArray<T>::Rotate270(CBasicImageArray<T>*, bool);          \
    template bool CBasicImageArray<T>::RotateMinus90(CBasicImageArray<T>*, bool);      \
    template bool CBasicImageArray<T>::Rotate180(CBasicImageArray<T>*, bool);

XLQ_INSTANTIATE_GEOMETRY(unsigned char)
XLQ_INSTANTIATE_GEOMETRY(unsigned short)
XLQ_INSTANTIATE_GEOMETRY(short)
XLQ_INSTANTIATE_GEOMETRY(unsigned int)
XLQ_INSTANTIATE_GEOMETRY(int)
XLQ_INSTANTIATE_GEOMETRY(float)
