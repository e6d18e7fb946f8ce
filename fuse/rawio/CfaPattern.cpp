// Copies of CFA images.
#include <cstdio>
#include <cstring>

#include "fuse/core/ImageClasses.h"

namespace {

// Copies a NUL-terminated text of a 64-byte field (up to its NUL, at most 63 characters).
void CopyText(char (&dst)[64], const char (&src)[64]) {
    // Bounds the NUL search to the 64-byte field, so a field with no NUL yields 63 characters and
    // the zeroed destination still ends in NUL.
    const void* end = memchr(src, 0, sizeof(src));
    const size_t n = end != nullptr ? (size_t)((const char*)end - src) : sizeof(src) - 1;
    memset(dst, 0, sizeof(dst));
    memcpy(dst, src, n);
}

}  // namespace

// Copies the source's pixel region and all its calibration and shot metadata. It returns 1 on
// success or self-copy, and 0 when the source has no pixels, has more than one sample per pixel,
// or allocation fails.
int CCFAImage::CopyFrom(const CCFAImage& src) {
    if (&src == this) return 1;
    const int w = src.m_nRight - src.m_nLeft;
    const int h = src.m_nBottom - src.m_nTop;
    if (src.m_pData == nullptr || w <= 0 || h <= 0) {
        printf("CopyFrom: source image has no pixels\n");
        return 0;
    }
    if (src.m_nDim != 1) {
        printf("CopyFrom: source image has %d samples per pixel, a CFA image has one\n", src.m_nDim);
        return 0;
    }
    m_nBitDepth = src.m_nBitDepth;
    // Provisional range from the depth before Allocate, e.g. 10 bits gives MAXS 1023 and BLC 1024
    // >> 6 = 16; once allocation succeeds, the source's own values replace both.
    if (m_nBitDepth >= 1 && m_nBitDepth <= 16) {
        m_nMAXS = (1 << m_nBitDepth) - 1;
        m_nBLC = (1 << m_nBitDepth) >> 6;
    }
    if (!Allocate(w, h, 1)) return 0;
    m_nMAXS = src.m_nMAXS;
    m_nBLC = src.m_nBLC;
    SetCFAPattern(src.m_nCFAPattern);
    m_nColors = src.m_nColors;
    m_nGainBits = src.m_nGainBits;
    memcpy(m_nCCM, src.m_nCCM, sizeof(m_nCCM));
    memcpy(m_nAWBGain, src.m_nAWBGain, sizeof(m_nAWBGain));
    m_nCameraGain = src.m_nCameraGain;
    m_nLeftMargin = src.m_nLeftMargin;
    m_nTopMargin = src.m_nTopMargin;
    m_nActiveWidth = src.m_nActiveWidth;
    m_nActiveHeight = src.m_nActiveHeight;
    m_fISO = src.m_fISO;
    m_fShutter = src.m_fShutter;
    m_fAperture = src.m_fAperture;
    m_fFocalLength = src.m_fFocalLength;
    m_nFlip = src.m_nFlip;
    CopyText(m_szMake, src.m_szMake);
    CopyText(m_szModel, src.m_szModel);
    // The source's region of interest (a cropped source has a wider stride).
    src.CopyRegionTo(m_pData, w, h);
    return 1;
}
