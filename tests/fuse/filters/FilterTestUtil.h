// Helpers of the filter tests: images filled from OpenCV matrices and back, random content,
// regions of interest placed inside larger buffers, and thread-team switching.
#pragma once

#include <omp.h>

#include <cstdint>
#include <cstring>
#include <random>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "fuse/core/ImageClasses.h"

namespace ft {

// Copies a CV_8UC(n) / CV_16SC(n) matrix into a freshly allocated whole image.
template <typename T>
inline void FromMat(const cv::Mat& m, CBasicImageArray<T>& img) {
    ASSERT_TRUE(img.Allocate(m.cols, m.rows, m.channels()));
    for (int y = 0; y < m.rows; ++y)
        memcpy(img.m_pData + (size_t)y * m.cols * m.channels(), m.ptr(y), (size_t)m.cols * m.channels() * sizeof(T));
}

// The region of an image as a matrix of the given type.
template <typename T>
inline cv::Mat ToMat(const CBasicImageArray<T>& img, int type) {
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    cv::Mat m(h, w, type);
    for (int y = 0; y < h; ++y)
        memcpy(m.ptr(y), img.m_pData + (size_t)img.m_nDim * ((size_t)(img.m_nTop + y) * img.m_nStride + img.m_nLeft),
               (size_t)w * img.m_nDim * sizeof(T));
    return m;
}

inline cv::Mat RandomMat(int rows, int cols, int type, uint32_t seed, int lo = 0, int hi = 256) {
    cv::Mat m(rows, cols, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, lo, hi);
    return m;
}

// Random 0/255 mask with about `density` foreground.
inline cv::Mat RandomMask(int rows, int cols, uint32_t seed, double density) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    cv::Mat m(rows, cols, CV_8UC1);
    for (int y = 0; y < rows; ++y)
        for (int x = 0; x < cols; ++x) m.at<uint8_t>(y, x) = u(gen) < density ? 255 : 0;
    return m;
}

// Places the matrix as the region (left, top) of a larger image filled with `fill`, whose stride
// exceeds the region width.
inline void FromMatAsRoi(const cv::Mat& m, CBasicImageArray<unsigned char>& img, int left, int top, int right,
                         int bottom, uint8_t fill) {
    const int W = m.cols + left + right, H = m.rows + top + bottom, n = m.channels();
    ASSERT_TRUE(img.Allocate(W, H, n));
    memset(img.m_pData, fill, (size_t)W * H * n);
    for (int y = 0; y < m.rows; ++y)
        memcpy(img.m_pData + ((size_t)(y + top) * W + left) * n, m.ptr(y), (size_t)m.cols * n);
    img.m_nLeft = left;
    img.m_nTop = top;
    img.m_nRight = left + m.cols;
    img.m_nBottom = top + m.rows;
}

// Runs the callable with the calling thread's default team set to n, then restores it.
template <class F>
inline void WithTeam(int n, F f) {
    const int old = omp_get_max_threads();
    omp_set_num_threads(n);
    f();
    omp_set_num_threads(old);
}

inline bool MatEq(const cv::Mat& a, const cv::Mat& b) {
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int y = 0; y < a.rows; ++y)
        if (memcmp(a.ptr(y), b.ptr(y), a.cols * a.elemSize()) != 0) return false;
    return true;
}

}  // namespace ft
