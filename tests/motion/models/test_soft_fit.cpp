// Software-double fit sets against Eigen least squares and the fixed cases of each model type.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <random>

#include "motion/common/ComSoftDouble.h"
#include "motion/models/SoftFit.h"

namespace {

// Reads the bits of a ComSoftDouble as a host double, so results can be compared as ordinary
// numbers.
double toD(ComSoftDouble v) {
    double d;
    std::memcpy(&d, &v, sizeof d);
    return d;
}

// The order matters: select fills the function table, type is stored in the state, and only then
// does reset clear the sums for that type.
struct Fit {
    SoftFitSet set{};
    SoftFitState st{};
    explicit Fit(int type) {
        EXPECT_EQ(SoftFit_select(type, &set), 0u);
        st.type = type;
        set.reset(&st);
    }
};

// Type 4 gets six points shifted by (+3, -2) at weight 2. The result is identity plus m02 =
// 3·32768 = 98304 and m12 = -2·32768 = -65536, within 1 LSB. The weight-0 sample at (1000,
// 1000)→(0, 0) would pull the fit hard if it were counted.
TEST(SoftFit, TranslationCasesAndGuards) {
    const int pts[6][2] = {{10, 20}, {-30, 5}, {40, -25}, {0, 0}, {17, 33}, {-8, -41}};
    Fit f4(4);
    for (auto& p : pts) f4.set.addSample(&f4.st, p[0], p[1], 2, p[0] + 3, p[1] - 2);
    f4.set.addSample(&f4.st, 1000, 1000, 0, 0, 0);  // weight 0: no sum, no count
    AffineQ15 a;
    f4.set.solve(&f4.st, &a);
    const int32_t want[6] = {32768, 0, 98304, 0, 32768, -65536};
    const int32_t got[6] = {a.m00, a.m01, a.m02, a.m10, a.m11, a.m12};
    for (int i = 0; i < 6; ++i) EXPECT_LE(std::abs(got[i] - want[i]), 1) << i;
    // Four samples of weight >= 1: the mean translation.
    for (int type : {4, 3, -3}) {
        Fit f(type);
        for (int i = 0; i < 4; ++i) f.set.addSample(&f.st, pts[i][0], pts[i][1], 1, pts[i][0] * 2 + 1, pts[i][1] - 4);
        f.set.solve(&f.st, &a);
        EXPECT_EQ(a.m00, 32768) << type;
        EXPECT_EQ(a.m01, 0) << type;
        // mean of (x + 1) over the four points = 5 + 1
        EXPECT_EQ(a.m02, static_cast<int32_t>((5.0 + 1.0) * 32768)) << type;
        // y2 - y1 = -4 for every sample.
        EXPECT_EQ(a.m12, -4 * 32768) << type;
    }
    // Type 0 gives identity with zero translation despite its sample. Type 2 with no samples also
    // gives zero translation.
    Fit f0(0);
    f0.set.addSample(&f0.st, 1, 2, 3, 4, 5);
    f0.set.solve(&f0.st, &a);
    EXPECT_EQ(a.m00, 32768);
    EXPECT_EQ(a.m02, 0);
    Fit f2(2);
    f2.set.solve(&f2.st, &a);
    EXPECT_EQ(a.m02, 0);
    SoftFitSet none;
    // 5 is not a selectable type.
    EXPECT_NE(SoftFit_select(5, &none), 0u);
}

// Type 3 must return a pure rotation: rows of Q15 length 32768 (±2), with m11 = m00 and m10 =
// -m01. The scale 2 is dropped, and the centroid must land where the mean displacement puts it.
TEST(SoftFit, RotationFromScaledSimilarity) {
    // Scale 2 and 10 degrees about the origin, then (5, 7): the rotation keeps unit scale and moves
    // the centroid by the fitted displacement.
    const double c = 2 * std::cos(0.1745329), s = 2 * std::sin(0.1745329);
    Fit f(3);
    double mx = 0, my = 0, dx = 0, dy = 0;
    const int pts[6][2] = {{10, 20}, {-30, 5}, {40, -25}, {3, 0}, {17, 33}, {-8, -41}};
    for (auto& p : pts) {
        const double x2 = c * p[0] + s * p[1] + 5, y2 = -s * p[0] + c * p[1] + 7;
        // addSample takes integers, so the targets are rounded. The 0.05 tolerance below absorbs
        // this.
        const int X2 = static_cast<int>(std::lround(x2)), Y2 = static_cast<int>(std::lround(y2));
        f.set.addSample(&f.st, p[0], p[1], 1, X2, Y2);
        mx += p[0] / 6.0;
        my += p[1] / 6.0;
        dx += (X2 - p[0]) / 6.0;
        dy += (Y2 - p[1]) / 6.0;
    }
    AffineQ15 a;
    f.set.solve(&f.st, &a);
    EXPECT_NEAR(std::hypot(a.m00, a.m01), 32768, 2);
    EXPECT_EQ(a.m11, a.m00);
    EXPECT_EQ(a.m10, -a.m01);
    // The fitted Q15 transform is applied to the source centroid and converted back to pixels.
    const double cx = (a.m00 * mx + a.m01 * my + a.m02) / 32768.0, cy = (a.m10 * mx + a.m11 * my + a.m12) / 32768.0;
    EXPECT_NEAR(cx - mx, dx, 0.05);
    EXPECT_NEAR(cy - my, dy, 0.05);
}

// Type 6 is a full affine fit. Type 7 fits x2 - x1 and y2 as quadratics in y1 only. Both
// references solve weighted least squares by scaling each row and target by √w.
TEST(SoftFit, AffineAndRowQuadraticAgainstEigen) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> u(-200, 200), wd(1, 9);
    Fit f6(6), f7(7);
    Eigen::MatrixXd A(60, 3), Q(60, 3);
    Eigen::VectorXd bx(60), by(60), qd(60), qy(60);
    for (int i = 0; i < 60; ++i) {
        const int x1 = u(rng), y1 = u(rng), w = wd(rng);
        // u(rng) % 3 lies in -2..2 (C++ % keeps the sign), which adds integer noise to every
        // target.
        const int x2 = static_cast<int>(std::lround(1.02 * x1 + 0.03 * y1 + 4 + (u(rng) % 3)));
        const int y2 = static_cast<int>(std::lround(-0.01 * x1 + 0.98 * y1 - 2 + (u(rng) % 3)));
        f6.set.addSample(&f6.st, x1, y1, w, x2, y2);
        f7.set.addSample(&f7.st, x1, y1, w, x2, y2);
        const double sw = std::sqrt(double(w));
        A.row(i) << sw * x1, sw * y1, sw;
        bx(i) = sw * x2;
        by(i) = sw * y2;
        Q.row(i) << sw * y1 * y1, sw * y1, sw;
        qd(i) = sw * (x2 - x1);
        qy(i) = sw * y2;
    }
    AffineQ15 a;
    f6.set.solve(&f6.st, &a);
    const Eigen::Vector3d rx = A.colPivHouseholderQr().solve(bx), ry = A.colPivHouseholderQr().solve(by);
    const double ref[6] = {rx(0), rx(1), rx(2), ry(0), ry(1), ry(2)};
    const int32_t got[6] = {a.m00, a.m01, a.m02, a.m10, a.m11, a.m12};
    // Q15 outputs are compared with the truncated reference, within 1 LSB.
    for (int i = 0; i < 6; ++i) EXPECT_LE(std::abs(got[i] - std::trunc(ref[i] * 32768)), 1.0) << i;
    RowQuadSoft r;
    f7.set.solve(&f7.st, &r);
    const Eigen::Vector3d pa = Q.colPivHouseholderQr().solve(qd), pb = Q.colPivHouseholderQr().solve(qy);
    const double want7[6] = {pa(0), pa(1), pa(2), pb(0), pb(1), pb(2)};
    // Normal equations with y^4 terms (rows up to 200) lose digits against the QR reference.
    for (int i = 0; i < 6; ++i) EXPECT_NEAR(toD(r.m[i]), want7[i], 1e-7 * (1 + std::fabs(want7[i]))) << i;
    // All samples on row 0: the first pivot is zero, the mean translation comes back.
    Fit z(7);
    // With y1 = 0 throughout, the y² and y columns vanish. The fit falls back to y2 = y + 3 and x2
    // = x + 2.
    for (int i = 0; i < 5; ++i) z.set.addSample(&z.st, i * 10, 0, 1, i * 10 + 2, 3);
    z.set.solve(&z.st, &r);
    EXPECT_EQ(toD(r.m[4]), 1.0);
    EXPECT_EQ(toD(r.m[2]), 2.0);
    EXPECT_EQ(toD(r.m[5]), 3.0);
    int32_t ox = 0, oy = 0;
    // The quadratic terms are zero, so (7, 9) maps to (7+2, 9·1+3) = (9, 12).
    EXPECT_EQ(RowQuadSoft_mapPoint(&r, &ox, &oy, 7, 9), 0u);
    EXPECT_EQ(ox, 9);
    EXPECT_EQ(oy, 12);
    // Recentring ignores the column centre.
    RowQuadSoft p = r, q = r;
    RowQuadSoft_recentre(&p, 11, 4);
    RowQuadSoft_recentre(&q, -50, 4);
    EXPECT_EQ(std::memcmp(&p, &q, sizeof p), 0);
}

}  // namespace

// The projective fit solves the weighted linearised least-squares problem: equal to Eigen's QR
// solution of the same design rows, and close to the homography that made the (rounded) matches.
TEST(SoftFit, ProjectiveFitAgainstEigenLinearisedLeastSquares) {
    std::mt19937 rng(77);
    std::uniform_int_distribution<int> coord(-320, 320), weight(1, 9);
    const double H[9] = {1.01, 0.02, 3.5, -0.015, 0.99, -2.25, 2e-5, -1.5e-5, 1.0};
    for (int n : {20, 60}) {
        SCOPED_TRACE(n);
        DoubleFitProjective fit;
        ASSERT_EQ(DoubleFitProjective_reset(&fit), 0u);
        double out9[9];
        // Before any solve, result gives 0x80000002, the same code it gives after a refused solve
        // below.
        EXPECT_EQ(DoubleFitProjective_result(&fit, out9), 0x80000002u);
        Eigen::MatrixXd A(2 * n, 8);
        Eigen::VectorXd b(2 * n);
        for (int i = 0; i < n; ++i) {
            const int x1 = coord(rng), y1 = coord(rng), w = weight(rng);
            const double wz = H[6] * x1 + H[7] * y1 + H[8];
            const int x2 = (int)std::lround((H[0] * x1 + H[1] * y1 + H[2]) / wz);
            const int y2 = (int)std::lround((H[3] * x1 + H[4] * y1 + H[5]) / wz);
            ASSERT_EQ(DoubleFitProjective_addSample(&fit, x1, y1, x2, y2, w), 0u);
            const double sw = std::sqrt((double)w);
            // The standard linearisation with h8 fixed at 1: each sample adds one row for x2 and
            // one for y2, the unknowns multiplied by the target terms moving to the left-hand
            // side.
            A.row(2 * i) << x1, y1, 1, 0, 0, 0, -(double)x1 * x2, -(double)y1 * x2;
            A.row(2 * i + 1) << 0, 0, 0, x1, y1, 1, -(double)x1 * y2, -(double)y1 * y2;
            A.row(2 * i) *= sw;
            A.row(2 * i + 1) *= sw;
            b(2 * i) = sw * x2;
            b(2 * i + 1) = sw * y2;
        }
        double h[8];
        ASSERT_EQ(DoubleFitProjective_solve(&fit, h), 0u);
        const Eigen::VectorXd ref = A.colPivHouseholderQr().solve(b);
        // The tolerance is relative for large coefficients and absolute (1e-7) for the small
        // perspective terms.
        for (int k = 0; k < 8; ++k) EXPECT_NEAR(h[k], ref(k), 1e-7 * std::max(1.0, std::fabs(ref(k)))) << k;
        ASSERT_EQ(DoubleFitProjective_result(&fit, out9), 0u);
        // result returns the eight solved values unchanged, followed by the fixed 1.
        EXPECT_EQ(out9[8], 1.0);
        for (int k = 0; k < 8; ++k) EXPECT_EQ(out9[k], h[k]);
        // Corners of the sample area within a pixel of the generating homography.
        for (const auto& p : {std::pair<int, int>{-320, -320}, {320, -320}, {-320, 320}, {320, 320}}) {
            // The matches were rounded to whole pixels, so agreement with H is only required to
            // within 1 px at the extreme corners.
            const double z = h[6] * p.first + h[7] * p.second + 1, zt = H[6] * p.first + H[7] * p.second + 1;
            EXPECT_NEAR((h[0] * p.first + h[1] * p.second + h[2]) / z, (H[0] * p.first + H[1] * p.second + H[2]) / zt, 1.0);
            EXPECT_NEAR((h[3] * p.first + h[4] * p.second + h[5]) / z, (H[3] * p.first + H[4] * p.second + H[5]) / zt, 1.0);
        }
    }
    // A degenerate system (one point repeated) is not positive definite: refused, output untouched.
    DoubleFitProjective fit;
    DoubleFitProjective_reset(&fit);
    // Ten copies of one sample leave the normal matrix with rank far below 8.
    for (int i = 0; i < 10; ++i) DoubleFitProjective_addSample(&fit, 5, 7, 6, 8, 1);
    double h[8] = {42, 42, 42, 42, 42, 42, 42, 42};
    EXPECT_EQ(DoubleFitProjective_solve(&fit, h), 0x80000000u);
    EXPECT_EQ(h[0], 42.0);
    double out9[9];
    EXPECT_EQ(DoubleFitProjective_result(&fit, out9), 0x80000002u);
    // A null fit gives a separate code from the refused system.
    EXPECT_EQ(DoubleFitProjective_solve(nullptr, h), 0x80000001u);
}
