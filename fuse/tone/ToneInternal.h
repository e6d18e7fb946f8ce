// Helpers shared by the tone and sharpening sources.
#ifndef XLQ_FUSE_TONE_TONEINTERNAL_H
#define XLQ_FUSE_TONE_TONEINTERNAL_H

#include <stdint.h>

#include "fuse/core/BasicImageArray.h"

// Width and height of an image's region of interest.
template <typename T>
inline int32_t RegionW(const CBasicImageArray<T>& i) {
    return i.m_nRight - i.m_nLeft;
}
template <typename T>
inline int32_t RegionH(const CBasicImageArray<T>& i) {
    return i.m_nBottom - i.m_nTop;
}

// Marks a hot row function that gets a second build for x86-64 processors with AVX2 (32-bit lane
// multiplications), chosen when the library is loaded. Both builds compute the same bytes; other
// targets get the one portable build. ThreadSanitizer builds get the portable build too: the
// clone's resolver runs during relocation, before the sanitizer's runtime is up, and crashes.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__) && \
    !defined(__SANITIZE_THREAD__)
#define XLQ_TONE_AVX2_CLONE __attribute__((target_clones("avx2", "default")))
#else
#define XLQ_TONE_AVX2_CLONE
#endif

// True when the image has a buffer, at least dim samples per pixel and a region of at least w x h.
template <typename T>
inline bool CoversRegion(const CBasicImageArray<T>& img, int32_t w, int32_t h, int32_t dim) {
    return img.m_pData != nullptr && img.m_nDim >= dim && RegionW(img) >= w && RegionH(img) >= h;
}

// Row y of the region of interest with y clamped into 0 .. region height - 1; the region must
// have at least one row. Columns are not clamped.
template <typename T>
inline const T* RegionRowClamped(const CBasicImageArray<T>& img, int64_t y) {
    const int64_t h = RegionH(img);
    return img.GetRow((int)(y < 0 ? 0 : (y >= h ? h - 1 : y)));
}

template <typename T>
inline T ClampTo(T v, T lo, T hi) {
    return v < lo ? lo : (v > hi ? hi : v);
}

#endif
