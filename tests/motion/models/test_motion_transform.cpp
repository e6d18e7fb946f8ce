// Motion transforms: operation tables by code, the affine Q15 rules, the 3x3 helpers against
// closed forms, quaternions against Eigen, and the distortion-aware mappings.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>

#include "motion/common/ComStatus.h"
#include "motion/models/MotionTransform.h"

namespace {

// Builds an AffineQ15 in field order m00, m01, m02, m10, m11, m12, so the third and sixth
// arguments are the Q15 translation, where 32768 is one pixel.
AffineQ15 aff(int32_t a, int32_t b, int32_t c, int32_t d, int32_t e, int32_t f) { return AffineQ15{a, b, c, d, e, f}; }

// Checks each of the six fields on its own, so a failure names the exact field that differs.
void expectAff(const AffineQ15& g, const AffineQ15& w) {
    EXPECT_EQ(g.m00, w.m00); EXPECT_EQ(g.m01, w.m01); EXPECT_EQ(g.m02, w.m02);
    EXPECT_EQ(g.m10, w.m10); EXPECT_EQ(g.m11, w.m11); EXPECT_EQ(g.m12, w.m12);
}

// Refused codes return COM_E_INVALID_ARG but still store the code, leave every slot null and make
// the free helpers refuse too; accepted codes install a table whose identity keeps a homogeneous
// point.
TEST(MotionTransform, InitInstallsTheFamilyOrNothing) {
    for (uint32_t code : {0u, 1u, 4u, 5u, 25u, 0xFFFFFFFFu}) {
        MotionTransform t;
        EXPECT_EQ(MotionTransform_init(&t, code), COM_E_INVALID_ARG) << code;
        EXPECT_EQ(t.code, code);
        EXPECT_EQ(t.setIdentity, nullptr);
        EXPECT_EQ(t.mapHomogeneous, nullptr);
        // With no table installed, translate is refused even with dst and src the same object.
        EXPECT_EQ(MotionTransform_translate(&t, &t, 1, 1), COM_E_INVALID_ARG);
    }
    for (uint32_t code : {2u, 3u, 6u, 8u, 14u, 18u, 24u}) {
        MotionTransform t;
        ASSERT_EQ(MotionTransform_init(&t, code), 0u) << code;
        ASSERT_NE(t.setIdentity, nullptr);
        EXPECT_EQ(t.setIdentity(&t), 0u);
        int32_t X = 0, Y = 0, W = 32768;
        // W = 32768 is 1.0 in Q15, so under the identity the point (5, -3) comes back unchanged.
        EXPECT_EQ(t.mapHomogeneous(&t, &X, &Y, &W, 5 << 15, -3 * 32768, 32768), 0u);
        EXPECT_EQ(X, 5 << 15);
        EXPECT_EQ(Y, -3 * 32768);
    }
}

TEST(MotionTransform, AffinePointRules) {
    MotionTransform t;
    MotionTransform_init(&t, 6);
    t.setIdentity(&t);
    int32_t x = 0, y = 0;
    t.mapPoint(&t, &x, &y, 7, -3, 0, 0);
    EXPECT_EQ(x, 7);
    EXPECT_EQ(y, -3);
    // 16384 is 0.5 in Q15, so x now maps to x / 2 while y is unchanged.
    t.params.affine.m00 = 16384;
    t.mapPoint(&t, &x, &y, 1, 0, 0, 0);
    EXPECT_EQ(x, 1);  // halves round up
    // -1 * 0.5 = -0.5 rounds up to 0, matching 0.5 rounding up to 1 above.
    t.mapPoint(&t, &x, &y, -1, 0, 0, 0);
    EXPECT_EQ(x, 0);
    // The Q15 variant floors instead: -0.5 Q15 units becomes -1.
    t.mapPointQ15(&t, &x, &y, -1, 0, 0, 0);
    EXPECT_EQ(x, -1);  // floor
    // Homogeneous input: divided first, outW untouched; W = 0 leaves everything as it was.
    int32_t w = 77;
    // W = 65536 is 2.0, so (4, 6) is divided to (2, 3) before mapping; m00 = 0.5 then halves x to
    // 1.
    EXPECT_EQ(t.mapHomogeneous(&t, &x, &y, &w, 4 << 15, 6 << 15, 65536), 0u);
    EXPECT_EQ(x, 1 << 15);
    EXPECT_EQ(y, 3 << 15);
    EXPECT_EQ(w, 77);
    // The failing call keeps x at the 1 << 15 left by the previous call.
    EXPECT_EQ(t.mapHomogeneous(&t, &x, &y, &w, 4 << 15, 6 << 15, 0), COM_E_FAIL);
    EXPECT_EQ(x, 1 << 15);
}

TEST(MotionTransform, AffineInverseAndProduct) {
    AffineQ15 inv;
    // s2 scales by 2 and shifts x by one pixel; its inverse scales by 0.5 and shifts by -0.5
    // (-16384).
    const AffineQ15 s2 = aff(65536, 0, 32768, 0, 65536, 0);
    EXPECT_EQ(AffineQ15_invert(&inv, &s2), 0u);
    expectAff(inv, aff(16384, 0, -16384, 0, 16384, 0));
    // The linear part (1, 2; 0.5, 1) has determinant 1 - 1 = 0; the refused inversion writes the
    // identity into dst.
    AffineQ15 sing = aff(32768, 65536, 5, 16384, 32768, 9);
    EXPECT_EQ(AffineQ15_invert(&sing, &sing), COM_E_INVALID_ARG);
    expectAff(sing, aff(32768, 0, 0, 0, 32768, 0));
    // A general matrix times its inverse is the identity within a few Q15 units; in place too.
    const AffineQ15 a = aff(30000, -2000, 123456, 1500, 34000, -98765);
    AffineQ15 ai = a, p;
    ASSERT_EQ(AffineQ15_invert(&ai, &ai), 0u);
    AffineQ15_multiplyOp(&p, &a, &ai);
    // The translations get a looser bound than the linear terms because offsets near 123456
    // enlarge the rounding of the product.
    EXPECT_NEAR(p.m00, 32768, 2); EXPECT_NEAR(p.m01, 0, 2); EXPECT_NEAR(p.m02, 0, 8);
    EXPECT_NEAR(p.m10, 0, 2); EXPECT_NEAR(p.m11, 32768, 2); EXPECT_NEAR(p.m12, 0, 8);
    // Product order: dst maps by b first, then a.
    const AffineQ15 sh = aff(32768, 0, 32768, 0, 32768, 0);
    // p = s2 * sh: the origin is shifted to 1, then doubled and shifted again, giving 3.
    AffineQ15_multiplyOp(&p, &s2, &sh);
    int32_t x, y;
    AffineQ15_mapPointQ15(&p, &x, &y, 0, 0);
    EXPECT_EQ(x, 3 << 15);  // (0 + 1) * 2 + 1
    AffineQ15 q = s2;
    // dst aliasing the first factor must give the same product as a separate output.
    AffineQ15_multiplyOp(&q, &q, &sh);
    expectAff(q, p);
}

TEST(MotionTransform, AffineFrameHelpers) {
    MotionTransform t, d;
    MotionTransform_init(&t, 2);
    t.setIdentity(&t);
    d = t;
    // Zero levels copies the transform unchanged.
    EXPECT_EQ(MotionTransform_toCoarserLevels(&d, &t, 0), 0u);
    expectAff(d.params.affine, t.params.affine);
    EXPECT_EQ(MotionTransform_toCoarserLevels(&d, &t, 1), 0u);
    expectAff(d.params.affine, aff(32768, 0, 0, 0, 32768, 0));
    t.params.affine.m00 = 32769;
    MotionTransform_toFinerLevel(&d, &t);
    EXPECT_EQ(d.params.affine.m00, 32768);
    const AffineQ15 g = aff(33000, -700, 41234, 900, 32100, -5555);
    t.params.affine = g;
    // Scale 1 with no offset leaves the matrix as it is, in both directions and in place.
    MotionTransform_toFullScale(&t, &t, 1, 0, 0);
    expectAff(t.params.affine, g);
    MotionTransform_toWorkingScale(&t, &t, 1, 0, 0);
    expectAff(t.params.affine, g);
    // A working-scale shift of one pixel is two full-scale pixels at s = 2.
    t.params.affine = aff(32768, 0, 32768, 0, 32768, -32768);
    MotionTransform_toFullScale(&d, &t, 2, 0, 0);
    expectAff(d.params.affine, aff(32768, 0, 65536, 0, 32768, -65536));
    // Translate and recentre keep the code and slots of dst.
    MotionTransform_translate(&d, &t, 5, -7);
    EXPECT_EQ(d.params.affine.m02, 32768 + 5);
    EXPECT_EQ(d.params.affine.m12, -32768 - 7);
    t.params.affine = aff(65536, 0, 0, 0, 65536, 0);
    // recentre gives d(p) = src(p + 10) - 10; with src scaling by 2 the origin maps to 2 * 10 - 10
    // = 10.
    MotionTransform_recentre(&d, &t, 10 << 15, 0);
    int32_t x, y;
    AffineQ15_mapPointQ15(&d.params.affine, &x, &y, 0, 0);
    EXPECT_EQ(x, 10 << 15);  // src(0 + 10) - 10
}

// Starts from the identity, so a shorter list leaves the remaining row-major entries as in the
// identity.
Mat33 mat(std::initializer_list<double> v) {
    Mat33 m;
    Mat33_setIdentity(&m);
    int i = 0;
    for (double d : v) m.m[i++] = d;
    return m;
}

Eigen::Matrix3d eig(const Mat33& m) {
    Eigen::Matrix3d e;
    for (int i = 0; i < 9; ++i) e(i / 3, i % 3) = m.m[i];
    return e;
}

TEST(MotionTransform, MatrixHelpersAgainstClosedForms) {
    const Mat33 h = mat({1.01, 0.02, 3.5, -0.015, 0.99, -2.25, 1e-4, -2e-4, 1.0});
    // The frame helpers equal B * H * A with A and B the scale-and-offset maps written below.
    struct Case { int s, ox, oy; } cases[] = {{1, 0, 0}, {2, 0, 0}, {3, 5, -4}};
    for (const Case& c : cases) {
        Mat33 d;
        Mat33_toFullScale(&d, &h, c.s, c.ox, c.oy);
        // k is the half-pixel centre correction: 0 at s = 1, -0.25 at s = 2 and -1/3 at s = 3.
        const double k = 0.5 / c.s - 0.5;
        Eigen::Matrix3d A, B;
        A << 1.0 / c.s, 0, k - double(c.ox) / c.s, 0, 1.0 / c.s, k - double(c.oy) / c.s, 0, 0, 1;
        B << c.s, 0, c.ox - k * c.s, 0, c.s, c.oy - k * c.s, 0, 0, 1;
        EXPECT_LT((eig(d) - B * eig(h) * A).norm(), 1e-12);
        Mat33 back;
        // toWorkingScale must undo toFullScale for the same s and offsets.
        Mat33_toWorkingScale(&back, &d, c.s, c.ox, c.oy);
        EXPECT_LT((eig(back) - eig(h)).norm(), 1e-12);
    }
    Mat33 f, c;
    Mat33_toFinerLevel(&f, &h);
    // One level finer and then one coarser must give back h.
    Mat33_toCoarserLevels(&c, &f, 1);
    EXPECT_LT((eig(c) - eig(h)).norm(), 1e-12);
    // Translation moves the image by t in level pixels; recentring conjugates by the shift.
    Mat33 t;
    // The offsets are Q15: 3 << 15 is 3.0 and -(1 << 14) is -0.5, added to the translation entries
    // m[2] and m[5].
    Mat33_translateQ15(&t, &h, 3 << 15, -(1 << 14));
    EXPECT_DOUBLE_EQ(t.m[2], h.m[2] + 3.0);
    EXPECT_DOUBLE_EQ(t.m[5], h.m[5] - 0.5);
    Mat33 r;
    // recentre by (4, 6) means r(p) = h(p + (4, 6)) - (4, 6), checked at (10, 20) against h at
    // (14, 26).
    Mat33_recentre(&r, &h, 4, 6);
    double x0, y0, x1, y1;
    Mat33_mapPointF(&r, &x0, &y0, 10, 20);
    Mat33_mapPointF(&h, &x1, &y1, 14, 26);
    EXPECT_NEAR(x0, x1 - 4, 1e-12);
    EXPECT_NEAR(y0, y1 - 6, 1e-12);
}

TEST(MotionTransform, MatrixConversions) {
    Mat33 h = mat({2, 0.5, 6, -1, 4, 8, 0.25, 0.5, 2});
    AffineQ15 a;
    // Each entry is divided by m[8] = 2 and the projective row is dropped: 0.5 / 2 = 0.25 gives
    // 8192, 6 / 2 = 3 gives 98304, 8 / 2 = 4 gives 131072.
    Mat33_toAffineQ15(&a, &h);
    expectAff(a, aff(32768, 8192, 98304, -16384, 65536, 131072));
    Mat33 back;
    AffineQ15_toMat33(&back, &a);
    EXPECT_DOUBLE_EQ(back.m[2], 3.0);
    EXPECT_DOUBLE_EQ(back.m[6], 0.0);
    EXPECT_DOUBLE_EQ(back.m[8], 1.0);
    Mat33 n;
    // normalize divides by m[8], so m[0] = 2 / 2 = 1.
    ASSERT_EQ(Mat33_normalize(&n, &h), 0u);
    EXPECT_DOUBLE_EQ(n.m[8], 1.0);
    EXPECT_DOUBLE_EQ(n.m[0], 1.0);
    Mat33 z = mat({1, 0, 0, 0, 1, 0, 0, 0, 0});
    Mat33 keep = h;
    // With m[8] = 0 the call fails and leaves dst untouched.
    EXPECT_EQ(Mat33_normalize(&keep, &z), COM_E_FAIL);
    EXPECT_EQ(std::memcmp(&keep, &h, sizeof h), 0);
    // Homogeneous Q15 product without divide, saturating.
    int32_t X, Y, W;
    // The point (1, 0) with W = 1 gives X = 2 + 6, Y = -1 + 8 and W = 0.25 + 2 = 2.25, with no
    // division.
    Mat33_mapHomogeneousQ15(&h, &X, &Y, &W, 32768, 0, 32768);
    EXPECT_EQ(X, (2 + 6) * 32768);
    EXPECT_EQ(Y, (-1 + 8) * 32768);
    EXPECT_EQ(W, static_cast<int32_t>(2.25 * 32768));
    Mat33 big = mat({1e6, 0, 0, 0, -1e6, 0, 0, 0, 1});
    // 1 << 20 is 32 pixels; times 1e6 the result is far past the int32 range, so it saturates to
    // INT32_MAX and INT32_MIN.
    Mat33_mapHomogeneousQ15(&big, &X, &Y, &W, 1 << 20, 1 << 20, 32768);
    EXPECT_EQ(X, INT32_MAX);
    EXPECT_EQ(Y, INT32_MIN);
}

TEST(MotionTransform, QuaternionsAgainstEigen) {
    MotionTransform t;
    MotionTransform_init(&t, 3);
    // Quaternions are stored (x, y, z, w); the non-unit value is kept as given while the rotation
    // is built from the normalised quaternion.
    const double q2[4] = {0, 0, 0, 2};
    MotionTransform_setParams(&t, q2);
    EXPECT_EQ(t.params.quat.q[3], 2.0);
    EXPECT_LT((eig(t.params.quat.rot) - Eigen::Matrix3d::Identity()).norm(), 1e-15);
    const double q0[4] = {0, 0, 0, 0};
    MotionTransform_setParams(&t, q0);
    EXPECT_LT((eig(t.params.quat.rot) - Eigen::Matrix3d::Identity()).norm(), 1e-15);

    const double qa[4] = {0.1, 0.2, 0.3, 0.9};
    MotionTransform_setParams(&t, qa);
    // Eigen's constructor takes w first, so this is the same quaternion as qa.
    const Eigen::Quaterniond ea(0.9, 0.1, 0.2, 0.3);
    EXPECT_LT((eig(t.params.quat.rot) - ea.normalized().toRotationMatrix()).norm(), 1e-14);
    MotionTransform inv = t;
    // The inverse is the conjugate: only the vector part is negated and nothing is renormalised,
    // so the values are exact.
    inv.invert(&inv, &inv);
    EXPECT_EQ(inv.params.quat.q[0], -0.1);
    EXPECT_EQ(inv.params.quat.q[1], -0.2);
    EXPECT_EQ(inv.params.quat.q[2], -0.3);
    EXPECT_EQ(inv.params.quat.q[3], 0.9);

    MotionTransform b, p;
    MotionTransform_init(&b, 3);
    MotionTransform_init(&p, 3);
    const double qb[4] = {-0.4, 0.05, 0.2, 0.7};
    MotionTransform_setParams(&b, qb);
    p.multiply(&p, &t, &b);
    // The product matches Eigen's ea * eb, so t is the left factor.
    const Eigen::Quaterniond eb(0.7, -0.4, 0.05, 0.2), ep = ea * eb;
    EXPECT_NEAR(p.params.quat.q[0], ep.x(), 1e-15);
    EXPECT_NEAR(p.params.quat.q[1], ep.y(), 1e-15);
    EXPECT_NEAR(p.params.quat.q[2], ep.z(), 1e-15);
    EXPECT_NEAR(p.params.quat.q[3], ep.w(), 1e-15);

    // From a scaled rotation matrix back to the quaternion; det <= 0 gives the identity.
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
    Mat33 m;
    Mat33_setIdentity(&m);
    for (int i = 0; i < 9; ++i) m.m[i] = 2.0 * R(i / 3, i % 3);
    MotionTransform_setFromMatrix(&t, &m);
    const Eigen::Quaterniond er(R);
    // setFromMatrix returns the quaternion with w >= 0, so Eigen's result is flipped when its w is
    // negative.
    const double sgn = er.w() < 0 ? -1 : 1;
    EXPECT_NEAR(t.params.quat.q[0], sgn * er.x(), 1e-12);
    EXPECT_NEAR(t.params.quat.q[1], sgn * er.y(), 1e-12);
    EXPECT_NEAR(t.params.quat.q[2], sgn * er.z(), 1e-12);
    EXPECT_NEAR(t.params.quat.q[3], sgn * er.w(), 1e-12);
    // Negating a 3x3 matrix negates its determinant, which makes it non-positive here and yields
    // the identity.
    for (int i = 0; i < 9; ++i) m.m[i] = -m.m[i];
    MotionTransform_setFromMatrix(&t, &m);
    EXPECT_EQ(t.params.quat.q[3], 1.0);
    EXPECT_EQ(t.params.quat.q[0], 0.0);

    int32_t x = 11, y = 12;
    // Quaternion transforms do not map points; both calls refuse and leave the outputs as they
    // were.
    EXPECT_EQ(t.mapPoint(&t, &x, &y, 1, 2, 0, 0), COM_E_UNSUPPORTED);
    EXPECT_EQ(t.mapPointQ15(&t, &x, &y, 1, 2, 0, 0), COM_E_UNSUPPORTED);
    EXPECT_EQ(x, 11);
    EXPECT_EQ(y, 12);
}

// An undistort callback with W = 2.0 in Q15, so the later division halves the point.
uint32_t halveW(void*, int32_t* X, int32_t* Y, int32_t* W, int32_t x, int32_t y, int32_t, int32_t) {
    *X = x; *Y = y; *W = 65536;  // (x, y) / 2
    return 0;
}
// Stores aux1 + aux2 in data so the test can see which auxiliary values reached the distort step.
uint32_t zeroDistort(void* data, int32_t* ox, int32_t* oy, int32_t X, int32_t Y, int32_t W, int32_t a1, int32_t a2) {
    *static_cast<int32_t*>(data) = a1 + a2;
    *ox = static_cast<int32_t>(X * 32768.0 / W);
    *oy = static_cast<int32_t>(Y * 32768.0 / W);
    return 0;
}

TEST(MotionTransform, DistortionAwareMappings) {
    MotionTransform t;
    MotionTransform_init(&t, 6);
    t.setIdentity(&t);
    t.params.affine = aff(33000, 500, 12345, -400, 32000, -5000);
    const MotionTransform plain = t;
    int32_t seen = 0;
    // Installing a distort callback swaps both point slots to the distortion-aware versions.
    MotionTransform_setDistortion(&t, nullptr, nullptr, &seen, zeroDistort);
    EXPECT_EQ(t.mapPoint, &MotionTransform_mapPointDistorted);
    EXPECT_EQ(t.mapPointQ15, &MotionTransform_mapPointQ15Distorted);
    // Clearing the callbacks keeps those slots, which then match the plain affine map with
    // round-half-up to pixels.
    MotionTransform_setDistortion(&t, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(t.mapPoint, &MotionTransform_mapPointDistorted);  // slots stay
    for (int32_t x : {-50, 0, 7, 300})
        for (int32_t y : {-9, 0, 200}) {
            int32_t gx, gy, rx, ry;
            ASSERT_EQ(t.mapPoint(&t, &gx, &gy, x, y, 640, 360), 0u);
            AffineQ15_mapPointQ15(&plain.params.affine, &rx, &ry, x * 32768, y * 32768);
            EXPECT_EQ(gx, (rx + 16384) >> 15);
            EXPECT_EQ(gy, (ry + 16384) >> 15);
        }
    // Undistort halves the point; distort sees aux1 and aux2.
    MotionTransform_setDistortion(&t, nullptr, halveW, &seen, zeroDistort);
    t.params.affine = aff(32768, 0, 0, 0, 32768, 0);
    int32_t gx, gy;
    // Identity map: halveW makes W = 2 and zeroDistort divides by it, so (10, 4) becomes (5, 2);
    // aux 3 + 4 gives 7.
    ASSERT_EQ(t.mapPointQ15(&t, &gx, &gy, 10 << 15, 4 << 15, 3, 4), 0u);
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(gx, 5 << 15);
    EXPECT_EQ(gy, 2 << 15);
    // A 3x3 sending the point to infinity: W' = 0 without a distort callback leaves the outputs.
    MotionTransform h;
    MotionTransform_init(&h, 8);
    h.setIdentity(&h);
    // With m[6] = -0.1 and halveW's W = 2.0, the point x = 20 gives W' = 2 - 20 / 10 = 0.
    h.params.mat.m[6] = -1.0 / 10;
    MotionTransform_setDistortion(&h, nullptr, halveW, nullptr, nullptr);
    gx = 123, gy = 456;
    EXPECT_EQ(h.mapPoint(&h, &gx, &gy, 20, 0, 0, 0), COM_E_FAIL);
    EXPECT_EQ(gx, 123);
    EXPECT_EQ(gy, 456);
}

}  // namespace
