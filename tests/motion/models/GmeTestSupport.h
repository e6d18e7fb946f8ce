// Helpers of the global-motion estimator tests: an 8-bit view of an OpenCV image and the engine's
// configuration of the estimator.
#ifndef TESTS_MOTION_MODELS_GME_SUPPORT_H
#define TESTS_MOTION_MODELS_GME_SUPPORT_H

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "motion/models/Gme.h"

// A "UINT8" image over the pixels of an 8-bit OpenCV matrix.
inline ComImage viewOf(ComHeap* heap, cv::Mat& m) {
    ComImage im;
    ComImage_construct(&im, heap);
    ComImagePlanes p{};
    p.planes[0] = m.data;
    p.strides[0] = static_cast<int32_t>(m.step);
    EXPECT_EQ(ComImage_setLayout(&im, m.cols, m.rows, &p, COM_FMT_UINT8), 0u);
    return im;
}

// A smooth random texture: uniform noise blurred with sigma 1.6, stretched to 0..255.
inline cv::Mat gmeSmoothTexture(int w, int h, uint32_t seed) {
    cv::Mat m(h, w, CV_8U);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at<uint8_t>(y, x) = static_cast<uint8_t>(rng());
    cv::GaussianBlur(m, m, cv::Size(0, 0), 1.6);
    cv::normalize(m, m, 0, 255, cv::NORM_MINMAX);
    return m;
}

// n frames, 640 x 360 windows of `base`, frame k at (130 - k dx, 130 - k dy): the scene moves by
// (dx, dy) whole pixels a frame, so every track is exact.
inline std::vector<cv::Mat> gmeShiftedWindows(const cv::Mat& base, int n, int dx, int dy) {
    std::vector<cv::Mat> out;
    for (int k = 0; k < n; ++k) out.push_back(base(cv::Rect(130 - k * dx, 130 - k * dy, 640, 360)).clone());
    return out;
}

// The settings the engine gives its estimator before the start.
inline void engineConfigure(GmeContext* g, uint32_t code = 8, uint32_t featureCount = 64) {
    EXPECT_EQ(Gme_setModelCode(g, code), 0u);
    EXPECT_EQ(Gme_setFixedReference(g, 0), 0u);
    EXPECT_EQ(Gme_setSampleCount(g, featureCount), 0u);
    EXPECT_EQ(Gme_setPlainSad(g, 1), 0u);
}

#endif
