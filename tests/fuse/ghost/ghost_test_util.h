// Image fixtures shared by the ghost tests.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/core/ImageClasses.h"

namespace ghosttest {

inline std::vector<uint8_t> Random8(size_t n, uint32_t seed, int lo = 0, int hi = 255) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = (uint8_t)d(g);
    return v;
}

// A compact w x h image of `dim` 8-bit samples per pixel holding v.
inline void Fill8(CBasicImageArray<unsigned char>* img, int w, int h, int dim, const std::vector<uint8_t>& v) {
    ASSERT_TRUE(img->Allocate(w, h, dim));
    ASSERT_EQ(v.size(), (size_t)w * h * dim);
    std::memcpy(img->m_pData, v.data(), v.size());
}

// A compact w x h 16-bit image of `dim` samples per pixel holding v (value range of 8-bit band-pass levels).
inline void Fill16(CMultiChannelImage* img, int w, int h, int dim, const std::vector<int16_t>& v) {
    ASSERT_TRUE(img->Allocate(w, h, dim));
    ASSERT_EQ(v.size(), (size_t)w * h * dim);
    std::memcpy(img->m_pData, v.data(), v.size() * 2);
    img->m_nMaxValue = 255;
    img->m_nMinValue = 0;
    img->m_nBitDepth = 8;
}

inline std::vector<uint8_t> Bytes(const CBasicImageArray<unsigned char>& img) {
    std::vector<uint8_t> v;
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    for (int y = 0; y < h; ++y) {
        const uint8_t* r = img.m_pData + (size_t)img.m_nDim * ((size_t)(img.m_nTop + y) * img.m_nStride + img.m_nLeft);
        v.insert(v.end(), r, r + (size_t)w * img.m_nDim);
    }
    return v;
}

}  // namespace ghosttest
