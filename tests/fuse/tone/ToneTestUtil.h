// Small helpers of the tone tests: deterministic pseudo-random images and image comparison.
#pragma once

#include <stdint.h>
#include <string.h>

#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"

// Draws each sample from one mt19937 seeded by `seed`, uniform over [lo, hi] inclusive, so the
// same seed and size always give the same image.
inline void FillRandom(CBasicImageArray<unsigned char>& img, uint32_t seed, int lo = 0, int hi = 255) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(lo, hi);
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    for (int y = 0; y < h; ++y) {
        unsigned char* p = img.GetRow(y);
        // Channels are interleaved, so a row holds w * m_nDim samples, all filled.
        for (int x = 0; x < w * img.m_nDim; ++x) p[x] = (unsigned char)d(rng);
    }
}

// Smooth picture with some texture: gradients plus noise, so that tiles have different histograms.
inline void FillScene(CBasicImageArray<unsigned char>& img, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-20, 20);
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    for (int y = 0; y < h; ++y) {
        unsigned char* p = img.GetRow(y);
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < img.m_nDim; ++c) {
                // Horizontal ramp 0..199, vertical ramp 0..49, 5 more per channel, plus noise in
                // [-20, 20]; at x = w/2, y = 0, c = 0 the sum is 100 plus noise.
                int v = (x * 200) / w + (y * 50) / h + c * 5 + d(rng);
                // Clamps to 0..255 before narrowing, so the noise cannot wrap past the ends.
                p[x * img.m_nDim + c] = (unsigned char)(v < 0 ? 0 : (v > 255 ? 255 : v));
            }
    }
}

// Copies only the w * m_nDim samples of each row, in row order, so two images can be compared with
// == by content alone.
template <typename T>
std::vector<T> Pixels(const CBasicImageArray<T>& img) {
    std::vector<T> out;
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    for (int y = 0; y < h; ++y) {
        const T* p = img.GetRow(y);
        out.insert(out.end(), p, p + (size_t)w * img.m_nDim);
    }
    return out;
}
