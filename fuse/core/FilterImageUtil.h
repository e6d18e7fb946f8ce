// Helpers shared by the image filters: destination reshaping, row addressing, team sizing and the
// static split of rows over a thread team.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "fuse/core/BasicImageArray.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/MemPool.h"
#include "fuse/core/ParallelFor.h"

namespace xlqfilt {

// Bytes of a W x H x D image of elemSize-byte samples plus the 128 spare bytes; false for a
// negative size or one that does not fit 63 bits.
inline bool ImageRequest(int w, int h, int d, size_t elemSize, uint64_t* pBytes) {
    if (w < 0 || h < 0 || d < 0) return false;
    const uint64_t n = (uint64_t)w * (uint64_t)h;
    const uint64_t nd = n * (uint64_t)d;
    if (d != 0 && nd / (uint64_t)d != n) return false;
    const uint64_t bytes = nd * (uint64_t)elemSize;
    if (elemSize != 0 && bytes / elemSize != nd) return false;
    if (bytes > (UINT64_MAX >> 2)) return false;
    *pBytes = bytes + 128;
    return true;
}

// Gives the image stride W and W x H x D geometry with the region at the origin. The buffer is
// replaced (the old one given back unless external) only when it holds fewer bytes than needed;
// a new buffer is added to the usage counter when bCountUsage is set. False (image left without
// buffer and geometry) when the size is impossible or the pool gives nothing.
template <typename T>
bool ReshapeImage(CBasicImageArray<T>* img, int w, int h, int d, bool bCountUsage) {
    uint64_t need = 0;
    if (!ImageRequest(w, h, d, sizeof(T), &need)) {
        printf("ReshapeImage: invalid size %d x %d x %d\n", w, h, d);
        return false;
    }
    return PrepareImageBuffer(img, w, h, d, need, bCountUsage);
}

// Gives an image's buffer back (unless external) and clears it.
template <typename T>
void ReleaseImage(CBasicImageArray<T>* img) {
    if (img->m_pData != nullptr && !img->m_bExternal) MemPool::Free(img->m_pData);
    img->m_pData = nullptr;
    img->m_nBufferSize = 0;
    img->m_bExternal = false;
    img->m_nWidth = img->m_nHeight = img->m_nDim = 0;
    img->m_nStride = img->m_nAllocHeight = 0;
    img->m_nLeft = img->m_nTop = img->m_nRight = img->m_nBottom = 0;
}

template <typename T>
inline int RegionW(const CBasicImageArray<T>* img) {
    return img->m_nRight - img->m_nLeft;
}
template <typename T>
inline int RegionH(const CBasicImageArray<T>* img) {
    return img->m_nBottom - img->m_nTop;
}
template <typename T>
inline bool RegionIs(const CBasicImageArray<T>* img, int w, int h) {
    return RegionW(img) == w && RegionH(img) == h;
}

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// A signed 16-bit sample from a wider result, saturated instead of wrapped.
inline int16_t SaturateShort(int64_t v) { return (int16_t)(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

// First sample of image row `absRow` (clamped into the image) at the region's left column.
template <typename T>
inline T* AbsRow(const CBasicImageArray<T>* img, int absRow) {
    const int r = Clamp(absRow, 0, img->m_nHeight > 0 ? img->m_nHeight - 1 : 0);
    return img->m_pData + (ptrdiff_t)img->m_nDim * ((ptrdiff_t)r * img->m_nStride + img->m_nLeft);
}
// Region row y taken image-relative: image row m_nTop + y, clamped into the image.
template <typename T>
inline T* ImgRelRow(const CBasicImageArray<T>* img, int y) {
    return AbsRow(img, img->m_nTop + y);
}
// Region row y taken region-relative: y clamped into the region, then placed in the image (and
// clamped into it as well, so that no row outside the buffer is ever addressed).
template <typename T>
inline T* RoiRelRow(const CBasicImageArray<T>* img, int y) {
    const int h = RegionH(img);
    return AbsRow(img, img->m_nTop + Clamp(y, 0, h > 0 ? h - 1 : 0));
}

// Team of the parallel regions: the team the runtime starts for this thread. Scratch per thread
// is sized by this value and the region is started with exactly this many threads.
inline int TeamSize() { return xlqpar::DefaultTeamSize(); }

// Static split of n rows over T threads: the first n mod T threads take one row more.
inline void SplitRows(int n, int nThreads, int t, int* pStart, int* pCount) {
    int64_t first = 0, count = 0;
    xlqpar::StaticBlock(n, nThreads, t, &first, &count);
    *pStart = (int)first;
    *pCount = (int)count;
}

}  // namespace xlqfilt
