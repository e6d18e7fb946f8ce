// Gyro integration against Eigen's angle-axis rotation and the pinhole homography K R K^-1.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>

#include "motion/common/ComStatus.h"
#include "motion/models/GyroHomography.h"

namespace {

TEST(GyroHomography, ConstantRateMatchesAngleAxis) {
    GyroHomography g;
    ASSERT_EQ(GyroHomography_construct(&g, nullptr), 0u);
    ASSERT_EQ(GyroHomography_setFieldOfView(&g, 2, 70.0), 0u);
    ASSERT_EQ(GyroHomography_setImageSize(&g, 640, 360), 0u);
    // With mode 2 the field of view spans the image diagonal: hypot(640, 360) = 734.3, halved to
    // 367.2 and divided by tan 35° = 0.7002, gives f ≈ 524.3.
    const double f = 0.5 / std::tan(35.0 * M_PI / 180) * std::hypot(640.0, 360.0);
    EXPECT_NEAR(g.focal, f, 1e-9);
    const Eigen::Vector3d omega(0.4, -0.25, 0.1);
    const uint64_t t0 = 1000000000ull, step = 5000000ull;  // 200 Hz
    const int n = 21;                                        // T = 0.1 s
    for (int i = 0; i < n; ++i) GyroHomography_addSample(&g, t0 + i * step, omega.x(), omega.y(), omega.z());
    // 21 samples bound 20 intervals of 5 ms, so T = 0.1 s.
    const double T = (n - 1) * step / 1e9;
    // The expected rotation turns the opposite way to the integrated rate, by |omega| T = 0.482 ×
    // 0.1 ≈ 0.048 rad about the rate axis.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(-omega.norm() * T, omega.normalized()).toRotationMatrix();
    Eigen::Matrix3d K = Eigen::Matrix3d::Identity();
    K(0, 0) = K(1, 1) = f;
    Eigen::Matrix3d C = Eigen::Matrix3d::Identity();  // top-left origin: centre at (w/2, h/2)
    C(0, 2) = 320;
    C(1, 2) = 180;
    // C moves the origin to the image centre and back, so the reference works in top-left pixel
    // coordinates like the module's matrix.
    Eigen::Matrix3d Href = C * K * R * K.inverse() * C.inverse();
    Href /= Href(2, 2);
    MotionTransform t;
    MotionTransform_init(&t, 8);
    ASSERT_EQ(GyroHomography_takeTransform(&g, &t), 0u);
    Eigen::Matrix3d H;
    for (int i = 0; i < 9; ++i) H(i / 3, i % 3) = t.params.mat.m[i];
    // Both matrices are scaled to a last entry of 1, since a homography holds only up to scale.
    H /= H(2, 2);
    EXPECT_LT((H - Href).cwiseAbs().maxCoeff() / Href.cwiseAbs().maxCoeff(), 1e-9);
    // Taken twice: the second transform is the identity.
    ASSERT_EQ(GyroHomography_takeTransform(&g, &t), 0u);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(t.params.mat.m[i], (i % 4 == 0) ? 1.0 : 0.0, 1e-12);
}

TEST(GyroHomography, NoRotationCases) {
    GyroHomography g;
    GyroHomography_construct(&g, nullptr);
    GyroHomography_setFieldOfView(&g, 0, 60.0);
    GyroHomography_setImageSize(&g, 100, 80);
    GyroHomography_addSample(&g, 50, 1.0, 2.0, 3.0);
    GyroHomography_addSample(&g, 50, 1.0, 2.0, 3.0);  // same timestamp
    GyroHomography_addSample(&g, 100000000, 0, 0, 0); // zero rate
    // Neither a zero time step nor a zero rate turns the quaternion, whose scalar part sits at
    // index 3, yet every sample is counted.
    EXPECT_EQ(g.quat[3], 1.0);
    EXPECT_EQ(g.quat[0], 0.0);
    EXPECT_EQ(g.sampleCount, 3);
}

TEST(GyroHomography, Refusals) {
    GyroHomography g;
    EXPECT_EQ(GyroHomography_construct(nullptr, nullptr), COM_E_INVALID_ARG);
    GyroHomography_construct(&g, nullptr);
    EXPECT_EQ(GyroHomography_setFieldOfView(&g, 1, 0.5), COM_E_INVALID_ARG);
    // The refused call leaves invTan at its constructed value.
    EXPECT_EQ(g.invTan, 2.0);
    GyroHomography_setFieldOfView(&g, 7, 60.0);
    g.focal = 123;
    EXPECT_EQ(GyroHomography_setImageSize(&g, 10, 10), COM_E_INVALID_ARG);
    // A refused image size leaves the focal length untouched.
    EXPECT_EQ(g.focal, 123.0);
    EXPECT_EQ(g.quat[3], 1.0);
    EXPECT_EQ(GyroHomography_takeTransform(&g, nullptr), COM_E_INVALID_ARG);
    EXPECT_EQ(GyroHomography_addSample(nullptr, 0, 0, 0, 0), COM_E_INVALID_ARG);
}

}  // namespace
