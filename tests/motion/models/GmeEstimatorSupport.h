// The global-motion estimator of the tests: on a heap of its own, configured as the engine
// configures it, with its motions as Eigen matrices.
#ifndef TESTS_MOTION_MODELS_GME_ESTIMATOR_H
#define TESTS_MOTION_MODELS_GME_ESTIMATOR_H

#include <Eigen/Dense>
#include <vector>

#include "GmeTestSupport.h"
#include "ModelsTestSupport.h"
#include "motion/geometry/Mat33.h"

// A 3x3 motion as an Eigen matrix scaled to a last entry of 1.
inline Eigen::Matrix3d gmeToEigen(const Mat33& m) {
    Eigen::Matrix3d e;
    for (int i = 0; i < 9; ++i) e(i / 3, i % 3) = m.m[i];
    return e / e(2, 2);
}

struct GmeEstimator {
    ModelsHeap h{32u << 20};
    GmeContext g{};
    explicit GmeEstimator(uint32_t code = 8, int32_t fixedRef = 0) {
        EXPECT_EQ(Gme_construct(&g, &h.heap), 0u);
        engineConfigure(&g, code, code == 2 ? 32 : 64);
        EXPECT_EQ(Gme_setFixedReference(&g, fixedRef), 0u);
    }
    ~GmeEstimator() { EXPECT_EQ(Gme_destroy(&g), 0u); }
    void run(std::vector<cv::Mat>& frames) {
        for (auto& f : frames) {
            ComImage im = viewOf(&h.heap, f);
            ASSERT_EQ(Gme_estimate(&g, &im), 0u);
        }
    }
    Eigen::Matrix3d newest() {
        Mat33 m;
        EXPECT_EQ(Gme_getTransform(&g, &m), 0u);
        return gmeToEigen(m);
    }
    Eigen::Matrix3d pair(int k) {
        Mat33 m;
        EXPECT_EQ(Gme_getPairTransform(&g, &m, k), 0u);
        return gmeToEigen(m);
    }
};

#endif
