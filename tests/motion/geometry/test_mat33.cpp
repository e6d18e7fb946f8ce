/*
 * Tests the double 3x3 matrix helpers against Eigen: point mapping with halves rounded away from
 * zero, Q15 and homogeneous mapping, inversion (also in place) and its singular case, and the
 * in-place product. It also covers rotation homographies built from Euler angles and a field of
 * view, with their round trips back to angles and rotations. Matrices are row-major in m, and the
 * e entries are preset before calls to show which calls keep or clear them.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <random>

#include "motion/geometry/Mat33.h"

namespace {

// Row-major: m[i] goes to row i / 3, column i % 3.
Eigen::Matrix3d toEigen(const Mat33& m) {
    Eigen::Matrix3d e;
    for (int i = 0; i < 9; ++i) e(i / 3, i % 3) = m.m[i];
    return e;
}

// Entries past the list stay zero.
Mat33 fromValues(std::initializer_list<double> v) {
    Mat33 m{};
    int i = 0;
    for (double d : v) m.m[i++] = d;
    return m;
}

TEST(Mat33, MapPointRoundsHalfAwayFromZero) {
    Mat33 id;
    ASSERT_EQ(Mat33_setIdentity(&id), 0u);
    int32_t x, y;
    Mat33_mapPoint(&id, &x, &y, -7, 12);
    EXPECT_EQ(x, -7);
    EXPECT_EQ(y, 12);
    // Half scale takes 5 to 2.5, rounded to 3, and -5 to -2.5, rounded to -3: halves go away from
    // zero.
    Mat33 s = fromValues({0.5, 0, 0, 0, 0.5, 0, 0, 0, 1});
    Mat33_mapPoint(&s, &x, &y, 5, -5);
    EXPECT_EQ(x, 3);
    EXPECT_EQ(y, -3);
    EXPECT_EQ(Mat33_mapPoint(&s, nullptr, &y, 1, 1), 0x80000001u);
    EXPECT_EQ(Mat33_setIdentity(nullptr), 0x80000001u);
    int32_t qx, qy;
    // Input (32768, 65536) is (1, 2) in Q15; adding (2.5, -1) gives (3.5, 1), that is 114688 and
    // 32768.
    Mat33 t = fromValues({1, 0, 2.5, 0, 1, -1, 0, 0, 1});
    Mat33_mapPointQ15(&t, &qx, &qy, 32768, 65536);
    EXPECT_EQ(qx, 32768 + 81920);
    EXPECT_EQ(qy, 32768);
    double hx, hy, hw;
    // (2, 3, 2) through t gives hx = 2 + 2.5 * 2 = 7 and hw = 2, with no division by w.
    Mat33_mapHomogeneous(&t, &hx, &hy, &hw, 2, 3, 2);
    EXPECT_DOUBLE_EQ(hx, 7.0);
    EXPECT_DOUBLE_EQ(hw, 2.0);
}

TEST(Mat33, InvertAgainstEigenAndSingularCase) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int it = 0; it < 50; ++it) {
        Mat33 m{};
        // Adding 2 to the diagonal keeps each random matrix far from singular; a successful invert
        // must keep inv.e[1] at 5.
        for (int i = 0; i < 9; ++i) m.m[i] = u(rng) + (i % 4 == 0 ? 2.0 : 0.0);
        m.e[0] = 11.0;
        Mat33 inv{};
        inv.e[1] = 5.0;
        ASSERT_EQ(Mat33_invert(&inv, &m), 0u);
        EXPECT_EQ(inv.e[1], 5.0);
        Eigen::Matrix3d ref = toEigen(m).inverse();
        EXPECT_TRUE(toEigen(inv).isApprox(ref, 1e-12));
        Mat33 same = m;
        ASSERT_EQ(Mat33_invert(&same, &same), 0u);
        EXPECT_TRUE(toEigen(same).isApprox(ref, 1e-12));
    }
    // A 1e-17 pivot counts as singular: the output becomes the identity, and its e[0] and e[2],
    // preset to 9, are zeroed.
    Mat33 tiny = fromValues({1e-17, 0, 0, 0, 1, 0, 0, 0, 1});
    Mat33 out{};
    out.e[0] = out.e[1] = out.e[2] = 9.0;
    EXPECT_EQ(Mat33_invert(&out, &tiny), 0x80000000u);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(out.m[i], i % 4 == 0 ? 1.0 : 0.0);
    EXPECT_EQ(out.e[0], 0.0);
    EXPECT_EQ(out.e[2], 0.0);
}

TEST(Mat33, MultiplyInPlace) {
    Mat33 a = fromValues({1, 2, 3, 4, 5, 6, 7, 8, 10});
    Mat33 b = fromValues({0.5, 0, 1, 0, 2, 0, 1, 0, 1});
    Eigen::Matrix3d ref = toEigen(a) * toEigen(b);
    ASSERT_EQ(Mat33_multiply(&a, &a, &b), 0u);
    EXPECT_TRUE(toEigen(a).isApprox(ref, 1e-15));
    EXPECT_EQ(Mat33_multiply(nullptr, &a, &b), 0x80000001u);
}

TEST(Mat33, EulerAnglesAndRotationHomography) {
    double r[9], ri[9];
    Mat33_fromEulerAngles(r, 0, 0, 0, 0);
    for (int i = 0; i < 9; ++i) EXPECT_EQ(r[i], i % 4 == 0 ? 1.0 : 0.0);
    const double a1 = 0.1, a2 = -0.05, a3 = 0.2;
    // Flag 0 gives Rz(a3) Rx(a2) Ry(a1); flag 1 gives its transpose, the inverse rotation.
    Mat33_fromEulerAngles(r, 0, a1, a2, a3);
    Mat33_fromEulerAngles(ri, 1, a1, a2, a3);
    Eigen::Matrix3d Rz, Rx, Ry;
    Rz << std::cos(a3), -std::sin(a3), 0, std::sin(a3), std::cos(a3), 0, 0, 0, 1;
    Rx << 1, 0, 0, 0, std::cos(a2), -std::sin(a2), 0, std::sin(a2), std::cos(a2);
    Ry << std::cos(a1), 0, std::sin(a1), 0, 1, 0, -std::sin(a1), 0, std::cos(a1);
    Eigen::Matrix3d R = Rz * Rx * Ry;
    for (int i = 0; i < 9; ++i) {
        EXPECT_NEAR(r[i], R(i / 3, i % 3), 1e-14);
        EXPECT_NEAR(ri[i], R(i % 3, i / 3), 1e-14);
    }
    // f K R K^-1, normalised to a unit-norm diagonal.
    const int W = 640, H = 480;
    const double F = 70.0;
    // For 640 x 480 the half diagonal is 400 and tan(35 degrees) is about 0.700, so f is about
    // 571.3.
    double f = std::sqrt(double(W * W + H * H)) * 0.5 / std::tan(F * M_PI / 180.0 * 0.5);
    EXPECT_NEAR(Mat33_focalLength(W, H, F), f, 1e-9);
    Eigen::Matrix3d K;
    K << f, 0, W * 0.5, 0, f, H * 0.5, 0, 0, 1;
    Eigen::Matrix3d G = f * K * R * K.inverse();
    G /= std::sqrt(G(0, 0) * G(0, 0) + G(1, 1) * G(1, 1) + G(2, 2) * G(2, 2));
    Mat33 h{};
    h.e[0] = 4.0;
    ASSERT_EQ(Mat33_rotationHomography(&h, W, H, 0, a1, a2, a3, F), 0u);
    EXPECT_TRUE(toEigen(h).isApprox(G, 1e-12));
    EXPECT_EQ(h.e[0], 4.0);
    // Zero angles: diagonal 1/sqrt(3), points map to themselves.
    Mat33 z;
    Mat33_rotationHomography(&z, W, H, 0, 0, 0, 0, F);
    EXPECT_NEAR(z.m[0], 1.0 / std::sqrt(3.0), 1e-15);
    EXPECT_NEAR(z.m[8], 1.0 / std::sqrt(3.0), 1e-15);
    int32_t px, py;
    // mapPoint divides by w, so the 1/sqrt(3) scale cancels.
    Mat33_mapPoint(&z, &px, &py, 123, 456);
    EXPECT_EQ(px, 123);
    EXPECT_EQ(py, 456);
    EXPECT_EQ(Mat33_rotationHomography(nullptr, W, H, 0, 0, 0, 0, F), 0x80000001u);
    // Euler round trip and the rotation back from the homography.
    double b1, b2, b3;
    ASSERT_EQ(Mat33_toEulerAngles(&b1, &b2, &b3, &h, W, H, F), 0u);
    EXPECT_NEAR(b1, a1, 1e-9);
    EXPECT_NEAR(b2, a2, 1e-9);
    EXPECT_NEAR(b3, a3, 1e-9);
    double back[9];
    Mat33_toRotation(back, &h, W, H, F);
    // toRotation returns the rotation divided by the norm of its last column.
    double scale = 1.0 / std::sqrt(r[2] * r[2] + r[5] * r[5] + r[8] * r[8]);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(back[i], r[i] * scale, 1e-9) << i;
    // fromRotation with the invert flag gives the homography of the inverse rotation.
    Mat33 fr, fi;
    ASSERT_EQ(Mat33_fromRotation(&fr, r, W, H, 0, F), 0u);
    ASSERT_EQ(Mat33_fromRotation(&fi, r, W, H, 1, F), 0u);
    Eigen::Matrix3d prod = toEigen(fr) * toEigen(fi);
    // fr times fi, scaled to a unit corner entry, must be the identity.
    prod /= prod(2, 2);
    EXPECT_TRUE(prod.isApprox(Eigen::Matrix3d::Identity(), 1e-12));
    double n[9];
    // normalizeRotation scales so the squared diagonal sums to 1.
    ASSERT_EQ(Mat33_normalizeRotation(n, h.m), 0u);
    EXPECT_NEAR(n[0] * n[0] + n[4] * n[4] + n[8] * n[8], 1.0, 1e-15);
}

}  // namespace
