// Helpers of the global-motion estimator tests: an 8-bit view of an OpenCV image and the engine's
// configuration of the estimator.
#ifndef TESTS_MOTION_MODELS_GME_SUPPORT_H
#define TESTS_MOTION_MODELS_GME_SUPPORT_H

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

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

// The settings the engine gives its estimator before the start.
inline void engineConfigure(GmeContext* g, uint32_t code = 8, uint32_t featureCount = 64) {
    EXPECT_EQ(Gme_setModelCode(g, code), 0u);
    EXPECT_EQ(Gme_setFixedReference(g, 0), 0u);
    EXPECT_EQ(Gme_setSampleCount(g, featureCount), 0u);
    EXPECT_EQ(Gme_setPlainSad(g, 1), 0u);
}

#endif
