// No-reference measure of the fine detail in an image, from the 8x8 block Haar transform: the
// largest 0.5 % of the coefficients of each detail band of levels 3 and 2 give a base-10 log
// energy per band; diagonal against horizontal and vertical, coarse against middle level. A sharp,
// contrasty image scores high, a blurred or flat one low.
#pragma once

#include <cstdint>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MosaicHalf.h"

// Approximate log2 |x| (error below about 0.0013); log2 0 gives -3.1339645.
float FastLog2(float x);
// 0.30103 * FastLog2(1 + sum of squares / nCount) of the first nCount entries; NaN for nCount 0.
float BandLogEnergy(const int16_t* pList, int nCount);
// Offers v to a list of nLength entries kept in descending order; a value not above the last
// entry does not enter. Returns 1.
int InsertTopValue(int16_t* pList, int nLength, int16_t nValue);

// Measure of channel 0 of the image's region; prints "E:%.5f" and "Blur condition:%.5f". A region
// under 25 blocks has no level-2 coefficients to keep and measures NaN.
float BlurMetric(const CMultiChannelImage* pImage);

// Converts four-channel raw samples to 8-bit colour with the saturation maximum nMAXS and black
// level nBLC (q(v) = ((v + nBLC) * 255) / nMAXS, clamped), measures the luma and writes the
// measure times 10 (low 8 bits; 0 for NaN) into every sample of a refW x refH map. False when
// nMAXS is not positive, the raw image has fewer than four channels, or a buffer is refused.
bool BlurMetricMap(int32_t nMAXS, int32_t nBLC, const CMultiChannelHDRImage* pRaw, int refW, int refH,
                   CGrayImage* pMap);
// The same with the raw-conversion object's levels and the size of a reference image's region.
template <typename T>
bool BlurMetricMap(const CMosaicHalfSize& conv, const CMultiChannelHDRImage* pRaw,
                   const CBasicImageArray<T>* pSizeRef, CGrayImage* pMap) {
    if (pSizeRef == nullptr) return false;
    return BlurMetricMap(conv.m_nMAXS, conv.m_nBLC, pRaw, pSizeRef->m_nRight - pSizeRef->m_nLeft,
                         pSizeRef->m_nBottom - pSizeRef->m_nTop, pMap);
}
