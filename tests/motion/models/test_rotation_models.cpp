// Camera-rotation estimator (mode 4) against the true rotation and a Kabsch solution on rays, and
// the rotation motion models (codes 3 and 18).
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/models/MfEstRotation.h"
#include "motion/models/MfEstimator.h"
#include "motion/models/MotionModel.h"

namespace {

// Builds Ry(t0)·Rx(t1)·Rz(t2), so the Z turn is applied to a vector first. R() below reads the
// mode-4 estimator's three angles per frame through this composition and compares them with true
// rotations to 1e-9, so its order must match the order in which those angles are stored.
Eigen::Matrix3d rotYXZ(double t0, double t1, double t2) {
    return (Eigen::AngleAxisd(t0, Eigen::Vector3d::UnitY()) * Eigen::AngleAxisd(t1, Eigen::Vector3d::UnitX()) *
            Eigen::AngleAxisd(t2, Eigen::Vector3d::UnitZ()))
        .toRotationMatrix();
}

// Pinhole model with focal f and principal point (cx, cy). ray turns a pixel into the unit
// direction (x-cx, y-cy, f)/norm, and pixel projects back by dividing by z, so the norm cancels.
// For example, pixel(ray(cx+f, cy)) gives (cx+f, cy).
struct Camera {
    double f, cx, cy;
    Eigen::Vector3d ray(double x, double y) const { return Eigen::Vector3d(x - cx, y - cy, f).normalized(); }
    Eigen::Vector2d pixel(const Eigen::Vector3d& r) const { return {f * r.x() / r.z() + cx, f * r.y() / r.z() + cy}; }
};

// Members are declared heap first, so the heap outlives the estimator: the destructor body runs
// MfEstimator_destroy while the heap is still alive. The constructor keeps the order construct,
// then create (mode 4, n frames), then configure (640x480).
struct RotRec {
    ModelsHeap h{1u << 20};
    MfEstimator e{};
    explicit RotRec(uint32_t n) {
        MfEstimator_construct(&e, &h.heap);
        EXPECT_EQ(MfEstimator_create(&e, 4, n), 0u);
        EXPECT_EQ(MfEstimator_configure(&e, 640, 480, 60.0), 0u);
    }
    ~RotRec() { MfEstimator_destroy(&e); }
    // The cast is only meaningful because create was given mode 4.
    MfEstRotation* st() { return static_cast<MfEstRotation*>(e.ownedState); }
    Camera cam() { return {st()->focal, st()->cx, st()->cy}; }
    // Frame 0 has no angles: frame k's three angles start at params[3(k-1)], so k must be at least
    // 1.
    Eigen::Matrix3d R(int k) {
        const double* t = st()->params + 3 * (k - 1);
        return rotYXZ(t[0], t[1], t[2]);
    }
};

// The sums of outer products a·bᵀ of frame-0 and frame-1 unit rays feed the Kabsch solution, which
// maximises trace(RᵀB) over rotations. The estimator must equal it to 1e-9 even with 0.5 px noise,
// so it solves that same ray least-squares problem exactly. Without noise it must also equal the
// true rotation.
TEST(RotationEstimator, TrueRotationAndKabsch) {
    const Eigen::Matrix3d Rt = rotYXZ(0.02, -0.015, 0.01);
    for (double sigma : {0.0, 0.5}) {
        RotRec r(2);
        const Camera c = r.cam();
        // The generator is re-seeded for each sigma, so both passes use the same 40 frame-1
        // points.
        std::mt19937 rng(4);
        std::uniform_real_distribution<double> ux(0, 640), uy(0, 480);
        // normal_distribution needs a positive deviation. 1 is used when sigma is 0, and no draws
        // are made in that case.
        std::normal_distribution<double> nz(0, sigma > 0 ? sigma : 1);
        Eigen::Matrix3d B = Eigen::Matrix3d::Zero();
        for (int i = 0; i < 40; ++i) {
            const double x1 = ux(rng), y1 = uy(rng);
            // a = Rt·b: the frame-0 image of the point seen at (x1, y1) in frame 1.
            Eigen::Vector2d p0 = c.pixel(Rt * c.ray(x1, y1));
            if (sigma > 0) p0 += Eigen::Vector2d(nz(rng), nz(rng));
            // Given in descending frame order: the estimator orders the pair itself.
            ASSERT_EQ(MfEstimator_addMatch(&r.e, 1, 0, x1, y1, p0.x(), p0.y(), 1.0), 0u);
            // Built from the noisy p0, which is exactly what the estimator receives, so the
            // reference sees the same data.
            B += c.ray(p0.x(), p0.y()) * c.ray(x1, y1).transpose();
        }
        ASSERT_EQ(MfEstimator_solve(&r.e), 0u);
        // 9 is preset so that a getStatus that writes nothing fails the check.
        uint32_t status = 9;
        MfEstimator_getStatus(&r.e, &status);
        EXPECT_EQ(status, 0u);
        Eigen::JacobiSVD<Eigen::Matrix3d> svd(B, Eigen::ComputeFullU | Eigen::ComputeFullV);
        Eigen::Matrix3d D = Eigen::Matrix3d::Identity();
        // If U·Vᵀ is a reflection (determinant -1), flipping the last singular direction turns it
        // into the nearest proper rotation.
        D(2, 2) = (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0 ? -1 : 1;
        const Eigen::Matrix3d kabsch = svd.matrixU() * D * svd.matrixV().transpose();
        EXPECT_LT((r.R(1) - kabsch).cwiseAbs().maxCoeff(), 1e-9) << sigma;
        if (sigma == 0) {
            EXPECT_LT((r.R(1) - Rt).cwiseAbs().maxCoeff(), 1e-9);
        }
        // getMatrix maps frame-0 pixels to frame-1 pixels (K R^T K^-1, unit-norm diagonal).
        Mat33 m;
        ASSERT_EQ(MfEstimator_getMatrix(&r.e, &m, 1), 0u);
        Eigen::Matrix3d H;
        // Mat33 is read row-major: m[i] is row i/3, column i%3.
        for (int i = 0; i < 9; ++i) H(i / 3, i % 3) = m.m[i];
        // The scaling makes the three diagonal entries a unit vector.
        EXPECT_NEAR(H(0, 0) * H(0, 0) + H(1, 1) * H(1, 1) + H(2, 2) * H(2, 2), 1.0, 1e-12);
        const Eigen::Vector3d q = H * Eigen::Vector3d(100, 200, 1);
        // Reference: the frame-0 ray of pixel (100, 200), rotated by R(1)ᵀ and projected into
        // frame 1.
        const Eigen::Vector2d want = c.pixel(r.R(1).transpose() * c.ray(100, 200));
        EXPECT_NEAR(q.x() / q.z(), want.x(), 1e-6);
        EXPECT_NEAR(q.y() / q.z(), want.y(), 1e-6);
    }
}

// Each of the 30 points gives matches for all three frame pairs, passed in mixed orders: (0,1),
// (2,0) and (2,1). The first pair slot then holds 30 matches. One solve recovers both rotations,
// and resetPair is refused with COM_E_UNSUPPORTED.
TEST(RotationEstimator, ThreeFramesStatesAndRefusals) {
    RotRec r(3);
    const Camera c = r.cam();
    const Eigen::Matrix3d R1 = rotYXZ(0.01, 0.005, -0.02), R2 = rotYXZ(-0.012, 0.02, 0.004);
    std::mt19937 rng(6);
    std::uniform_real_distribution<double> ux(0, 640), uy(0, 480);
    for (int i = 0; i < 30; ++i) {
        // A frame-0 ray and its images in frames 1 and 2 (a = R_k b).
        const Eigen::Vector3d a = c.ray(ux(rng), uy(rng));
        const Eigen::Vector2d p0 = c.pixel(a), p1 = c.pixel(R1.transpose() * a), p2 = c.pixel(R2.transpose() * a);
        MfEstimator_addMatch(&r.e, 0, 1, p0.x(), p0.y(), p1.x(), p1.y(), 1);
        MfEstimator_addMatch(&r.e, 2, 0, p2.x(), p2.y(), p0.x(), p0.y(), 1);
        MfEstimator_addMatch(&r.e, 2, 1, p2.x(), p2.y(), p1.x(), p1.y(), 1);
    }
    EXPECT_EQ(r.st()->pairs[0].count, 30);
    ASSERT_EQ(MfEstimator_solve(&r.e), 0u);
    uint32_t status = 9;
    MfEstimator_getStatus(&r.e, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_LT((r.R(1) - R1).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_LT((r.R(2) - R2).cwiseAbs().maxCoeff(), 1e-9);
    EXPECT_EQ(MfEstimator_resetPair(&r.e, 1, 2), COM_E_UNSUPPORTED);
    // Zero angles: the identity scaled to a unit-norm diagonal.
    RotRec z(3);
    Mat33 m;
    ASSERT_EQ(MfEstimator_getMatrix(&z.e, &m, 2), 0u);
    // Identity scaled to a unit diagonal: each entry is 1/√3, because 3·(1/3) = 1.
    EXPECT_NEAR(m.m[0], 1 / std::sqrt(3.0), 1e-15);
    EXPECT_NEAR(m.m[8], 1 / std::sqrt(3.0), 1e-15);
    int32_t q[9];
    ASSERT_EQ(MfEstimator_getAffineQ15(&z.e, q, 0), 0u);
    // 32768 is 1.0 in Q15.
    EXPECT_EQ(q[0], 32768);
    EXPECT_EQ(q[1], 0);
    // setInitialMatrix then getMatrix gives the matrix back, scaled.
    Mat33 H;
    ASSERT_EQ(MfEstimator_getMatrix(&r.e, &H, 1), 0u);
    // H already has a unit-norm diagonal, so the rescale on the way back leaves it unchanged
    // within 1e-9.
    ASSERT_EQ(MfEstimator_setInitialMatrix(&z.e, &H, 1), 0u);
    ASSERT_EQ(MfEstimator_getMatrix(&z.e, &m, 1), 0u);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.m[i], H.m[i], 1e-9) << i;
    // Copies need equal frame counts; one frame is refused.
    RotRec two(2);
    EXPECT_EQ(MfEstimator_copy(&two.e, &r.e), 0u);  // the record is re-created with the source's count
    // A standalone record on r's heap. setFrameCount(1) is refused and allocates nothing
    // (frameSums stays null), while 2 is taken. copyFrom then fails because r has 3 frames.
    // finalize runs before r releases the heap.
    MfEstRotation bad;
    MfEstRotation_init(&bad, &r.h.heap);
    EXPECT_EQ(MfEstRotation_setFrameCount(&bad, 1), COM_E_INVALID_ARG);
    EXPECT_EQ(bad.frameSums, nullptr);
    ASSERT_EQ(MfEstRotation_setFrameCount(&bad, 2), 0u);
    EXPECT_EQ(MfEstRotation_copyFrom(&bad, r.st()), COM_E_INVALID_STATE);
    MfEstRotation_finalize(&bad);
}

// Model 18 with a focal length of 1000 at 640x480. 43.6028 equals 2·atan(400/1000) in degrees, and
// 400 is the half-diagonal of 640x480. addMatch takes the frame-1 point first and the frame-0
// point second, all in Q15, with weight 32768 (1.0).
TEST(RotationModels, HomographyAndQuaternionKinds) {
    ModelsHeap h(1u << 20);
    MotionModel m18;
    ASSERT_EQ(MotionModel_create(&m18, &h.heap, 18), 0u);
    ASSERT_NE(m18.setFocalLength, nullptr);
    ASSERT_EQ(m18.setFocalLength(m18.state, 1000.0), 0u);
    ASSERT_EQ(MotionModel_setLevelSize(&m18, 640, 480, 2), 0u);
    auto* st = static_cast<RotationModelState*>(m18.state);
    EXPECT_NEAR(st->est.fieldOfView, 43.6028, 5e-5);
    // Q15 pixel matches of a pure rotation: frame-1 points and their frame-0 images.
    const Camera c{st->est.focal, st->est.cx, st->est.cy};
    const Eigen::Matrix3d R = rotYXZ(0.015, -0.01, 0.02);
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> ux(0, 640), uy(0, 480);
    for (int i = 0; i < 30; ++i) {
        const double x1 = ux(rng), y1 = uy(rng);
        const Eigen::Vector2d p0 = c.pixel(R * c.ray(x1, y1));
        // Q15 rounding, for example 100.5 becomes 3293184.
        auto q = [](double v) { return static_cast<int32_t>(std::lround(v * 32768)); };
        ASSERT_EQ(m18.addMatch(m18.state, 1, q(x1), q(y1), 0, q(p0.x()), q(p0.y()), 32768), 0u);
    }
    ASSERT_EQ(m18.solve(m18.state), 0u);
    uint32_t s = 9;
    m18.getStatus(m18.state, &s);
    EXPECT_EQ(s, 0u);
    MotionTransform t;
    ASSERT_EQ(MotionTransform_init(&t, 18), 0u);
    ASSERT_EQ(m18.getTransform(m18.state, &t, 1), 0u);
    for (auto p : {Eigen::Vector2d(10, 20), Eigen::Vector2d(600, 450)}) {
        // The transform is read as a row-major homography from frame-0 to frame-1 pixels. The 1e-3
        // px tolerance allows for the Q15 rounding of the inputs.
        const Eigen::Vector3d r = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(t.params.mat.m) *
                                  Eigen::Vector3d(p.x(), p.y(), 1);
        const Eigen::Vector2d want = c.pixel(R.transpose() * c.ray(p.x(), p.y()));
        EXPECT_NEAR(r.x() / r.z(), want.x(), 1e-3);
        EXPECT_NEAR(r.y() / r.z(), want.y(), 1e-3);
    }
    // The first 15 sums are snapshotted, so the refused resetFrame can be shown to leave them
    // bit-identical.
    std::vector<double> sums(st->est.frameSums, st->est.frameSums + 15);
    EXPECT_EQ(m18.resetFrame(m18.state, 0), COM_E_UNSUPPORTED);
    EXPECT_EQ(std::memcmp(sums.data(), st->est.frameSums, 15 * sizeof(double)), 0);
    EXPECT_EQ(MotionModel_destroy(&m18), 0u);
    // Code 3 with no matches moved: the identity quaternion.
    MotionModel m3;
    ASSERT_EQ(MotionModel_create(&m3, &h.heap, 3), 0u);
    ASSERT_EQ(MotionModel_setLevelSize(&m3, 64, 48, 2), 0u);
    for (int i = 0; i < 5; ++i) {
        // 8192 is 0.25 in Q15, so the points lie on a quarter-pixel lattice. Each point is the
        // same in both frames.
        const int32_t x = (i * 7 - 10) * 8192, y = (i * i - 6) * 8192;
        m3.addMatch(m3.state, 1, x, y, 0, x, y, 1);
    }
    ASSERT_EQ(m3.solve(m3.state), 0u);
    MotionTransform tq;
    ASSERT_EQ(MotionTransform_init(&tq, 3), 0u);
    ASSERT_EQ(m3.getTransform(m3.state, &tq, 1), 0u);
    EXPECT_NEAR(tq.params.quat.q[0], 0, 1e-12);
    EXPECT_NEAR(tq.params.quat.q[1], 0, 1e-12);
    EXPECT_NEAR(tq.params.quat.q[2], 0, 1e-12);
    // An identity quaternion read as (0, 0, 0, 1) puts the scalar part last.
    EXPECT_NEAR(tq.params.quat.q[3], 1, 1e-12);
    EXPECT_EQ(MotionModel_destroy(&m3), 0u);
    EXPECT_EQ(h.heap.used, 0u);
    // m18 is destroyed before m3 is created, so the peak only has to cover model 18's buffer and
    // scratch plus model 3's buffer.
    EXPECT_LE(ComHeap_getPeakBytes(&h.heap), Gme_modelBufferSize(18, 2) + Gme_modelScratchSize(18, 2) +
                                                  Gme_modelBufferSize(3, 2));
}

// Same angles as rotYXZ, but composed Rz(t2)·Rx(t1)·Ry(t0). Mode 5's params are compared with t[]
// directly, so this is the order in which mode 5 stores them.
Eigen::Matrix3d rotZXY(double t0, double t1, double t2) {
    return (Eigen::AngleAxisd(t2, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(t1, Eigen::Vector3d::UnitX()) *
            Eigen::AngleAxisd(t0, Eigen::Vector3d::UnitY()))
        .toRotationMatrix();
}

// Mode 5: three single steps reach the true angles, within 1e-4 rad on the double path (images over
// 80 pixels) and 1e-3 rad on the integer path (Q5 rays, 32-bit sums).
TEST(RotationEstimatorFixedPoint, ThreeStepsDoubleAndIntegerPaths) {
    const double t[3] = {0.03, -0.02, 0.015};
    const Eigen::Matrix3d Rt = rotZXY(t[0], t[1], t[2]);
    // Heights are 3/4 of the width: 480 and 60. Only the 80-pixel case is expected on the integer
    // path.
    for (int w : {640, 80}) {
        const int h = w * 3 / 4;
        ModelsHeap hp(1u << 20);
        MfEstimator e;
        MfEstimator_construct(&e, &hp.heap);
        ASSERT_EQ(MfEstimator_create(&e, 5, 2), 0u);
        ASSERT_EQ(MfEstimator_configure(&e, w, h, 60.0), 0u);
        auto* st = static_cast<MfEstMode5*>(e.ownedState);
        EXPECT_EQ(st->fixedPoint, w <= 80 ? 1 : 0);
        const Camera c{st->focal, st->cx, st->cy};
        std::mt19937 rng(3);
        // Points stay within the central 80%, so their rotated images remain inside the frame.
        std::uniform_real_distribution<double> ux(0.1 * w, 0.9 * w), uy(0.1 * h, 0.9 * h);
        for (int i = 0; i < 40; ++i) {
            const double x1 = ux(rng), y1 = uy(rng);
            const Eigen::Vector2d p0 = c.pixel(Rt * c.ray(x1, y1));
            auto q = [](double v) { return static_cast<int32_t>(std::lround(v * 32768)); };
            ASSERT_EQ(MfEstimator_addMatchQ15(&e, 1, q(x1), q(y1), 0, q(p0.x()), q(p0.y()), 32768), 0u);
        }
        // Each solve is one step, so three calls are needed to converge.
        for (int step = 0; step < 3; ++step) ASSERT_EQ(MfEstimator_solve(&e), 0u);
        uint32_t status = 9;
        MfEstimator_getStatus(&e, &status);
        EXPECT_EQ(status, 0u);
        const double tol = w > 80 ? 1e-4 : 1e-3;
        for (int m = 0; m < 3; ++m) EXPECT_NEAR(st->params[m], t[m], tol) << "w " << w << " angle " << m;
        // Changing the form of sums that hold matches is refused (an integer path configured for a
        // larger image). With the integer fields already clear a configure for a small image
        // changes no form: it is taken, and the fields stay clear.
        EXPECT_EQ(MfEstimator_configure(&e, w > 80 ? 60 : 81, 60, 60.0), w > 80 ? 0u : COM_E_INVALID_STATE);
        EXPECT_EQ(st->fixedPoint, w <= 80 ? 1 : 0);
        EXPECT_EQ(st->sums32, w <= 80 ? 1 : 0);
        // Trace: with w=640, the 60x60 configure is accepted, the fields stay 0 and width becomes
        // 60. With w=80, configure(81, 60) is refused, fixedPoint and sums32 stay 1 and width
        // stays 80.
        EXPECT_EQ(st->width, w > 80 ? 60 : w);
        MfEstimator_destroy(&e);
        EXPECT_EQ(hp.heap.used, 0u);
    }
    // With no matches, reconfiguring is free. 80x80 (and 80x60 above) take the integer path, while
    // 60x81 and 640x480 do not.
    ModelsHeap hp(1u << 16);
    MfEstMode5 m5;
    ASSERT_EQ(MfEstMode5_init(&m5, &hp.heap), 0u);
    EXPECT_EQ(MfEstMode5_configure(&m5, 80, 80, 60.0), 0u);
    EXPECT_EQ(m5.fixedPoint, 1);
    EXPECT_EQ(MfEstMode5_configure(&m5, 60, 81, 60.0), 0u);
    EXPECT_EQ(m5.fixedPoint, 0);
    Mat33 out;
    out.m[0] = 7;
    // There is no solve yet, so the call is refused and the sentinel 7 shows the output was not
    // written.
    EXPECT_EQ(MfEstMode5_getMatrix(&m5, &out, 1), COM_E_INVALID_STATE);
    EXPECT_EQ(out.m[0], 7.0);
    EXPECT_EQ(MfEstMode5_setFrameCount(&m5, 1), COM_E_INVALID_ARG);
    EXPECT_EQ(MfEstMode5_resetPair(&m5, 0, 1), COM_E_UNSUPPORTED);
}

// Mode 5 with three frames: matched as (0,1)+(1,2) (the envelope reaches frame 1's block) and as
// (0,1)+(0,2) (the off-diagonal block lies outside it); both reach the true angles.
TEST(RotationEstimatorFixedPoint, ThreeFrameEnvelopes) {
    const Eigen::Matrix3d R1 = rotZXY(0.02, 0.01, -0.01), R2 = rotZXY(-0.015, 0.02, 0.005);
    const double t1[3] = {0.02, 0.01, -0.01}, t2[3] = {-0.015, 0.02, 0.005};
    for (bool chain : {true, false}) {
        ModelsHeap hp(1u << 20);
        MfEstimator e;
        MfEstimator_construct(&e, &hp.heap);
        ASSERT_EQ(MfEstimator_create(&e, 5, 3), 0u);
        ASSERT_EQ(MfEstimator_configure(&e, 640, 480, 60.0), 0u);
        auto* st = static_cast<MfEstMode5*>(e.ownedState);
        const Camera c{st->focal, st->cx, st->cy};
        std::mt19937 rng(5);
        std::uniform_real_distribution<double> ux(50, 590), uy(50, 430);
        for (int i = 0; i < 40; ++i) {
            const Eigen::Vector3d a = c.ray(ux(rng), uy(rng));
            const Eigen::Vector2d p0 = c.pixel(a), p1 = c.pixel(R1.transpose() * a), p2 = c.pixel(R2.transpose() * a);
            MfEstimator_addMatch(&e, 0, 1, p0.x(), p0.y(), p1.x(), p1.y(), 1);
            if (chain) {
                MfEstimator_addMatch(&e, 1, 2, p1.x(), p1.y(), p2.x(), p2.y(), 1);
            } else {
                MfEstimator_addMatch(&e, 0, 2, p0.x(), p0.y(), p2.x(), p2.y(), 1);
            }
        }
        for (int step = 0; step < 4; ++step) ASSERT_EQ(MfEstimator_solve(&e), 0u);
        uint32_t status = 9;
        MfEstimator_getStatus(&e, &status);
        EXPECT_EQ(status, 0u);
        for (int m = 0; m < 3; ++m) {
            EXPECT_NEAR(st->params[m], t1[m], 1e-4) << chain;
            EXPECT_NEAR(st->params[3 + m], t2[m], 1e-4) << chain;
        }
        MfEstimator_destroy(&e);
    }
}

}  // namespace
