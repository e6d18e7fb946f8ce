// Region access and dump helpers shared by the ghost detection sources.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuse/core/BasicImageArray.h"

namespace ghostutil {

template <typename T>
inline int RegionW(const CBasicImageArray<T>& img) {
    return img.m_nRight - img.m_nLeft;
}
template <typename T>
inline int RegionH(const CBasicImageArray<T>& img) {
    return img.m_nBottom - img.m_nTop;
}
// Start of region row y (no clamping).
template <typename T>
inline T* Row(CBasicImageArray<T>& img, int y) {
    return img.m_pData + (int64_t)img.m_nDim * ((int64_t)(img.m_nTop + y) * img.m_nStride + img.m_nLeft);
}
template <typename T>
inline const T* Row(const CBasicImageArray<T>& img, int y) {
    return img.m_pData + (int64_t)img.m_nDim * ((int64_t)(img.m_nTop + y) * img.m_nStride + img.m_nLeft);
}
// The image has a buffer and a region of at least w x h.
template <typename T>
inline bool Covers(const CBasicImageArray<T>& img, int w, int h) {
    return img.m_pData != nullptr && RegionW(img) >= w && RegionH(img) >= h;
}

// Whole-buffer clear of an image laid out by Allocate.
template <typename T>
void ClearAll(CBasicImageArray<T>& img) {
    std::memset(img.m_pData, 0, (size_t)img.m_nWidth * img.m_nHeight * img.m_nDim * sizeof(T));
}

// Row r of the region with the image row clamped into 0 .. height - 1.
template <typename T>
inline T* ClampedRow(CBasicImageArray<T>& m, int r) {
    const int y = m.m_nTop + r < 0 ? 0 : (m.m_nTop + r >= m.m_nHeight ? m.m_nHeight - 1 : m.m_nTop + r);
    return m.m_pData + (int64_t)m.m_nDim * ((int64_t)y * m.m_nStride + m.m_nLeft);
}
template <typename T>
inline const T* ClampedRow(const CBasicImageArray<T>& m, int r) {
    const int y = m.m_nTop + r < 0 ? 0 : (m.m_nTop + r >= m.m_nHeight ? m.m_nHeight - 1 : m.m_nTop + r);
    return m.m_pData + (int64_t)m.m_nDim * ((int64_t)y * m.m_nStride + m.m_nLeft);
}
// Rows 0 .. h - 1 read through GetRow (region top plus the row clamped into 0 .. height - 1) lie in
// the rows the buffer was laid out for.
template <typename T>
inline bool RowsInBuffer(const CBasicImageArray<T>& m, int h) {
    if (h <= 0) return true;
    const int64_t rows = h < m.m_nHeight ? h : m.m_nHeight;
    return m.m_nTop >= 0 && (int64_t)m.m_nTop + rows <= m.m_nAllocHeight;
}
// The image has a buffer, rows, and a region at least w wide (rows are read clamped).
template <typename T>
inline bool Wide(const CBasicImageArray<T>& m, int w) {
    return m.m_pData != nullptr && RegionW(m) >= w && m.m_nHeight > 0;
}

// Saves a one-channel image as a gray BMP under a name formatted from `fmt` with one integer;
// a name that does not fit skips the dump with a log line.
bool DumpGray(const CBasicImageArray<unsigned char>& img, const char* fmt, int index);
// The same with a text suffix (`%s` in `fmt`; nullptr counts as ""); `colour` writes a
// three-channel image with SaveBMP.
bool DumpNamed(const CBasicImageArray<unsigned char>& img, const char* fmt, const char* suffix, bool colour = false);

// Compact w x h luma of the first w x h pixels of a three-channel image's region: the Y channel of
// the rounded BT.601 conversion, computed alone. An image that is exactly its w x h region at the
// origin is read in place; any other goes through a compact copy. False when an image cannot be
// sized.
bool RegionLuma(const CBasicImageArray<unsigned char>& col, int w, int h, CBasicImageArray<unsigned char>* y);

}  // namespace ghostutil
