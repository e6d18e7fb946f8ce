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

#endif
