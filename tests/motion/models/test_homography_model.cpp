// Homography estimator (mode 3 of the multi-frame record) and the homography motion model:
// exact and noisy fits against the true matrix, an Eigen DLT on the same algebraic residual and
// cv::findHomography; invariants of the pair sums; the record's factory and forwarding.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <opencv2/calib3d.hpp>
#include <random>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/models/MfEstimator.h"
#include "motion/models/MotionModel.h"

namespace {

using Vec2 = Eigen::Vector2d;

Vec2 mapH(const Eigen::Matrix3d& H, const Vec2& p) {
    const Eigen::Vector3d q = H * Eigen::Vector3d(p.x(), p.y(), 1.0);
    return {q.x() / q.z(), q.y() / q.z()};
}

Eigen::Matrix3d toEigen(const Mat33& m) {
    Eigen::Matrix3d e;
    for (int i = 0; i < 9; ++i) e(i / 3, i % 3) = m.m[i];
    return e;
}

std::vector<Vec2> points(int n, uint32_t seed, double range = 300) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-range, range);
    std::vector<Vec2> p;
    for (int i = 0; i < n; ++i) p.push_back({u(rng), u(rng)});
    return p;
}

// A homography from frame 1 to frame 0 (centred coordinates).
Eigen::Matrix3d sampleH(double k = 1.0) {
    Eigen::Matrix3d H;
    H << 1.01, 0.02 * k, 3.5, -0.015 * k, 0.99, -2.25, 2e-5 * k, -1.5e-5 * k, 1.0;
    return H;
}

struct Est {
    ModelsHeap h{4u << 20};
    MfEstimator e{};
    explicit Est(uint32_t n) {
        MfEstimator_construct(&e, &h.heap);
        EXPECT_EQ(MfEstimator_create(&e, 3, n), 0u);
    }
    ~Est() { MfEstimator_destroy(&e); }
    MfEstHomography* st() { return static_cast<MfEstHomography*>(e.ownedState); }
    void wide() {
        const double w[8] = {1e10, 1e10, 1e10, 1e10, 1e10, 1e10, 1e10, 1e10};
        for (uint32_t k = 1; k < st()->frameCount; ++k) EXPECT_EQ(MfEstHomography_setFrameWidths(st(), w, k), 0u);
    }
};

TEST(HomographyEstimator, ExactMatchesGiveTheTrueMatrix) {
    for (int n : {4, 20, 50}) {
        Est E(2);
        E.wide();
        const Eigen::Matrix3d H = sampleH();
        uint32_t status = 0;
        EXPECT_EQ(MfEstimator_getStatus(&E.e, &status), 0u);
        EXPECT_EQ(status, 4u);  // nothing solved yet
        for (const Vec2& p : points(n, 7 + n)) {
            const Vec2 q = mapH(H, p);
            // Frame 1 point p maps into the frame 0 point q; the order of the two frames is free.
            EXPECT_EQ(MfEstimator_addMatch(&E.e, n % 2 ? 1 : 0, n % 2 ? 0 : 1, n % 2 ? p.x() : q.x(),
                                           n % 2 ? p.y() : q.y(), n % 2 ? q.x() : p.x(), n % 2 ? q.y() : p.y(), 1.0),
                      0u);
        }
        EXPECT_EQ(MfEstimator_solve(&E.e), 0u);
        EXPECT_EQ(MfEstimator_getStatus(&E.e, &status), 0u);
        EXPECT_EQ(status, 0u) << n;
        const double* h = E.st()->params;
        for (int i = 0; i < 8; ++i) EXPECT_NEAR(h[i], H(i / 3, i % 3), 1e-8 * (1 + std::fabs(H(i / 3, i % 3)))) << i;
        Mat33 inv;
        EXPECT_EQ(MfEstimator_getMatrix(&E.e, &inv, 1), 0u);
        Eigen::Matrix3d Hi = H.inverse();
        Hi /= Hi(2, 2);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(inv.m[i], Hi(i / 3, i % 3), 1e-8 * (1 + std::fabs(Hi(i / 3, i % 3))));
        int32_t q[9];
        EXPECT_EQ(MfEstimator_getAffineQ15(&E.e, q, 1), 0u);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(q[i], static_cast<int32_t>(std::lround(32768 * inv.m[i]))) << i;
        EXPECT_EQ(q[8], 32768);
    }
}

// The residuals r1 = p1 - p3 vx, r2 = p2 - p3 vy of the reference pair (v in frame 0) as the rows of
// A h - b, with h22 = 1.
void dltRows(const std::vector<Vec2>& u, const std::vector<Vec2>& v, Eigen::MatrixXd* A, Eigen::VectorXd* b) {
    A->resize(2 * u.size(), 8);
    b->resize(2 * u.size());
    for (size_t i = 0; i < u.size(); ++i) {
        const double x = u[i].x(), y = u[i].y(), X = v[i].x(), Y = v[i].y();
        A->row(2 * i) << x, y, 1, 0, 0, 0, -x * X, -y * X;
        A->row(2 * i + 1) << 0, 0, 0, x, y, 1, -x * Y, -y * Y;
        (*b)(2 * i) = X;
        (*b)(2 * i + 1) = Y;
    }
}

// DLT: the least-squares solution of A h = b.
Eigen::Matrix<double, 8, 1> dlt(const std::vector<Vec2>& u, const std::vector<Vec2>& v) {
    Eigen::MatrixXd A;
    Eigen::VectorXd b;
    dltRows(u, v, &A, &b);
    return (A.transpose() * A).ldlt().solve(A.transpose() * b);
}

TEST(HomographyEstimator, NoisyMatchesAgainstDltWithWidePriors) {
    Est E(2);
    E.wide();
    std::mt19937 rng(3);
    std::normal_distribution<double> noise(0, 0.3);
    std::vector<Vec2> u = points(40, 11), v;
    for (const Vec2& p : u) v.push_back(mapH(sampleH(), p) + Vec2(noise(rng), noise(rng)));
    for (size_t i = 0; i < u.size(); ++i) MfEstimator_addMatch(&E.e, 1, 0, u[i].x(), u[i].y(), v[i].x(), v[i].y(), 1);
    EXPECT_EQ(MfEstimator_solve(&E.e), 0u);
    const auto ref = dlt(u, v);
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(E.st()->params[i], ref(i), 1e-6 * (1 + std::fabs(ref(i)))) << i;
}

// The prior at the default widths (1, 1, 1e10, 1, 1, 1e10, 0.001, 0.001) about the identity. The
// estimator minimises E(h) exp(sum_j ((h_j - p_j) / s_j)^2), E the algebraic error 1/2 |A h - b|^2
// of the DLT rows; at its minimum the gradient of that product vanishes, which after division by
// the exponential is grad E + E D (h - p) = 0 with D = diag(2 / s^2). The reference solves this
// system by Newton's method with its exact Jacobian A^T A + D (h - p) (grad E)^T + E D, from the
// DLT fit, and must agree with the estimator. Twenty matches within +-20 px with unit noise make
// the prior move the fit well away from the DLT, so its strength is visible.
TEST(HomographyEstimator, DefaultPriorAgainstNewtonOnTheSameObjective) {
    Eigen::Matrix3d Ht;
    Ht << 1.08, 0.05, 3.0, -0.04, 0.95, -2.0, 4e-4, -3e-4, 1.0;
    std::mt19937 rng(21);
    std::normal_distribution<double> noise(0, 1.0);
    const std::vector<Vec2> u = points(20, 17, 20.0);
    std::vector<Vec2> v;
    for (const Vec2& p : u) v.push_back(mapH(Ht, p) + Vec2(noise(rng), noise(rng)));
    Est E(2);
    for (size_t i = 0; i < u.size(); ++i)
        ASSERT_EQ(MfEstimator_addMatch(&E.e, 1, 0, u[i].x(), u[i].y(), v[i].x(), v[i].y(), 1), 0u);
    ASSERT_EQ(MfEstimator_solve(&E.e), 0u);
    uint32_t status = 9;
    MfEstimator_getStatus(&E.e, &status);
    EXPECT_EQ(status, 0u);

    Eigen::MatrixXd A;
    Eigen::VectorXd b;
    dltRows(u, v, &A, &b);
    Eigen::Matrix<double, 8, 1> p, D;
    p << 1, 0, 0, 0, 1, 0, 0, 0;
    const double widths[8] = {1, 1, 1e10, 1, 1, 1e10, 0.001, 0.001};
    for (int j = 0; j < 8; ++j) D(j) = 2 / (widths[j] * widths[j]);
    const Eigen::Matrix<double, 8, 1> dltFit = dlt(u, v);
    Eigen::Matrix<double, 8, 1> h = dltFit;
    for (int it = 0; it < 100; ++it) {
        const Eigen::VectorXd r = A * h - b;
        const double En = 0.5 * r.squaredNorm();
        const Eigen::Matrix<double, 8, 1> gE = A.transpose() * r;
        const Eigen::Matrix<double, 8, 1> F = gE + En * D.cwiseProduct(h - p);
        Eigen::Matrix<double, 8, 8> J = A.transpose() * A;
        J += D.cwiseProduct(h - p) * gE.transpose();
        J += Eigen::Matrix<double, 8, 8>(D.asDiagonal()) * En;
        const Eigen::Matrix<double, 8, 1> step = J.fullPivLu().solve(F);
        h -= step;
        if (step.cwiseAbs().maxCoeff() < 1e-14) break;
    }
    const double* got = E.st()->params;
    double moved = 0;
    for (int j = 0; j < 8; ++j) {
        EXPECT_NEAR(got[j], h(j), 1e-7 * (1 + std::fabs(h(j)))) << j;
        moved = std::max(moved, std::fabs(h(j) - dltFit(j)) / (1 + std::fabs(h(j))));
    }
    EXPECT_GT(moved, 1e-4);  // the prior's pull, a thousand times the agreement asked for
    std::printf("default prior: largest move from the DLT fit %.3g (relative)\n", moved);
}

TEST(HomographyEstimator, SingularAndRefusals) {
    Est E(3);
    // Frame 2 has no match at all: its block is zero and the first pivot of it fails.
    for (const Vec2& p : points(10, 5)) MfEstimator_addMatch(&E.e, 1, 0, p.x(), p.y(), p.x() + 1, p.y(), 1);
    EXPECT_EQ(MfEstimator_solve(&E.e), 0u);
    uint32_t status = 0;
    MfEstimator_getStatus(&E.e, &status);
    EXPECT_EQ(status, 1u);
    Mat33 m;
    Mat33_setIdentity(&m);
    EXPECT_EQ(MfEstimator_setInitialMatrix(&E.e, &m, 0), COM_E_INVALID_ARG);
    EXPECT_EQ(MfEstimator_setInitialMatrix(&E.e, &m, 3), COM_E_INVALID_ARG);
    EXPECT_EQ(MfEstimator_addMatch(&E.e, 1, 1, 0, 0, 0, 0, 1), COM_E_INVALID_ARG);
    EXPECT_EQ(MfEstimator_addMatch(&E.e, 0, 3, 0, 0, 0, 0, 1), COM_E_INVALID_ARG);
    EXPECT_EQ(MfEstimator_resetPair(&E.e, -1, 2), COM_E_INVALID_ARG);
    // A solve without room for its workspace reports status 5.
    std::vector<uint8_t> small(Gme_modelBufferSize(8, 3));
    ComHeap heap;
    ASSERT_EQ(ComHeap_init(&heap, small.data(), static_cast<uint32_t>(small.size())), 0u);
    MfEstimator f;
    MfEstimator_construct(&f, &heap);
    ASSERT_EQ(MfEstimator_create(&f, 3, 3), 0u);
    EXPECT_EQ(MfEstimator_solve(&f), COM_E_NO_MEMORY);
    MfEstimator_getStatus(&f, &status);
    EXPECT_EQ(status, 5u);
    MfEstimator_destroy(&f);
    EXPECT_EQ(heap.used, 0u);
}

TEST(MfEstimatorRecord, FactoryAndForwarding) {
    ModelsHeap h(1 << 20);
    MfEstimator e;
    MfEstimator_construct(&e, &h.heap);
    uint32_t s = 0;
    Mat33 m;
    EXPECT_EQ(MfEstimator_solve(&e), COM_E_INVALID_STATE);
    EXPECT_EQ(MfEstimator_getStatus(&e, &s), COM_E_INVALID_STATE);
    EXPECT_EQ(MfEstimator_getMatrix(&e, &m, 1), COM_E_INVALID_STATE);
    EXPECT_EQ(MfEstimator_configure(&e, 10, 10, 60), COM_E_INVALID_STATE);
    EXPECT_EQ(MfEstimator_create(&e, 6, 4), COM_E_INVALID_ARG);
    EXPECT_EQ(e.mode, 6u);
    EXPECT_EQ(e.frameCount, 4u);
    EXPECT_EQ(e.ownedState, nullptr);
    ASSERT_EQ(MfEstimator_create(&e, 3, 3), 0u);
    const uint32_t used = h.heap.used;
    ASSERT_EQ(MfEstimator_create(&e, 3, 3), 0u);  // the first state is released before the second
    EXPECT_EQ(h.heap.used, used);
    EXPECT_EQ(MfEstimator_configure(&e, 10, 10, 60), 0u);  // not provided by the homography mode
    MfEstimator_destroy(&e);
    EXPECT_EQ(h.heap.used, 0u);
}

// Fills a three-frame estimator with matches of two homographies (frame k -> frame 0) in every pair.
void fillThree(MfEstimator* e, bool swapOrder, uint32_t seed) {
    const Eigen::Matrix3d H1 = sampleH(1.0), H2 = sampleH(-0.7) * sampleH(0.5);
    for (const Vec2& p0 : points(30, seed, 200)) {
        const Vec2 p1 = mapH(H1.inverse(), p0), p2 = mapH(H2.inverse(), p0);
        const Vec2* pts[3] = {&p0, &p1, &p2};
        const int pairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};
        for (const auto& pr : pairs) {
            const int a = swapOrder ? pr[1] : pr[0], b = swapOrder ? pr[0] : pr[1];
            MfEstimator_addMatch(e, a, b, pts[a]->x(), pts[a]->y(), pts[b]->x(), pts[b]->y(), 0.75);
        }
    }
}

TEST(HomographyEstimator, Invariants) {
    // Pair order gives identical sums.
    Est A(3), B(3);
    fillThree(&A.e, false, 1);
    fillThree(&B.e, true, 1);
    EXPECT_EQ(std::memcmp(A.st()->pairSums, B.st()->pairSums, sizeof(double) * 36 * 4), 0);
    // resizeFrames keeps the kept frames' cells; copy gives equal outputs.
    Est C(3);
    fillThree(&C.e, false, 2);
    MfEstimator D;
    MfEstimator_construct(&D, &C.h.heap);
    ASSERT_EQ(MfEstimator_copy(&D, &C.e), 0u);
    EXPECT_EQ(MfEstimator_solve(&C.e), 0u);
    EXPECT_EQ(MfEstimator_solve(&D), 0u);
    Mat33 mc, md;
    for (int k = 1; k < 3; ++k) {
        MfEstimator_getMatrix(&C.e, &mc, k);
        MfEstimator_getMatrix(&D, &md, k);
        EXPECT_EQ(std::memcmp(mc.m, md.m, sizeof mc.m), 0);
    }
    std::vector<double> cell01(MfEstHomography_pairCell(C.st(), 0, 1), MfEstHomography_pairCell(C.st(), 0, 1) + 36);
    std::vector<double> cell12(MfEstHomography_pairCell(C.st(), 1, 2), MfEstHomography_pairCell(C.st(), 1, 2) + 36);
    ASSERT_EQ(MfEstimator_resizeFrames(&C.e, 5), 0u);
    EXPECT_EQ(C.e.frameCount, 5u);
    EXPECT_EQ(std::memcmp(MfEstHomography_pairCell(C.st(), 0, 1), cell01.data(), 36 * sizeof(double)), 0);
    EXPECT_EQ(std::memcmp(MfEstHomography_pairCell(C.st(), 1, 2), cell12.data(), 36 * sizeof(double)), 0);
    for (int i = 0; i < 36; ++i) EXPECT_EQ(MfEstHomography_pairCell(C.st(), 0, 4)[i], 0.0);
    MfEstimator_destroy(&D);
}

TEST(HomographyModel, PrepareWidthsAndStatus) {
    ModelsHeap h(1 << 20);
    MotionModel m;
    ASSERT_EQ(MotionModel_create(&m, &h.heap, 8), 0u);
    ASSERT_EQ(MotionModel_setLevelSize(&m, 320, 240, 3), 0u);
    auto* st = static_cast<HomographyModelState*>(m.state);
    const double want[8] = {1, 1, 32000, 1, 1, 24000, 0.001, 0.001};
    for (int k = 0; k < 2; ++k)
        for (int i = 0; i < 8; ++i) EXPECT_EQ(st->est.widths[8 * k + i], want[i]);
    EXPECT_EQ(st->centreX, 160 << 15);
    uint32_t s = 0;
    EXPECT_EQ(m.getStatus(m.state, &s), 0u);
    EXPECT_EQ(s, 4u);
    EXPECT_LE(ComHeap_getPeakBytes(&h.heap), Gme_modelBufferSize(8, 3));
    EXPECT_EQ(MotionModel_destroy(&m), 0u);
    EXPECT_EQ(h.heap.used, 0u);
}

// prepare takes any frame count that the estimator's setFrameCount takes (one frame: nothing to
// solve) and refuses a level without width or height, whose prior widths would divide by zero.
TEST(HomographyModel, PrepareRefusesOnlyAnEmptyLevel) {
    struct Row {
        int32_t w, h, n;
        uint32_t status;
    } rows[] = {{320, 240, 1, 0u}, {320, 240, 2, 0u}, {41, 1, 3, 0u},          {0, 240, 3, 0x80000001u},
                {320, 0, 3, 0x80000001u}, {-4, 240, 2, 0x80000001u}, {320, 240, 0, 0x80000001u}};
    for (const Row& r : rows) {
        ModelsHeap h(1 << 20);
        MotionModel m;
        ASSERT_EQ(MotionModel_create(&m, &h.heap, 8), 0u);
        EXPECT_EQ(MotionModel_setLevelSize(&m, r.w, r.h, r.n), r.status) << r.w << "x" << r.h << " n " << r.n;
        if (r.status == 0 && r.n == 1) {
            // A single frame: the solve has no unknowns and reports success; frame 0 is the identity.
            EXPECT_EQ(m.solve(m.state), 0u);
            uint32_t s = 9;
            EXPECT_EQ(m.getStatus(m.state, &s), 0u);
            EXPECT_EQ(s, 0u);
            MotionTransform t;
            ASSERT_EQ(MotionTransform_init(&t, 8), 0u);
            EXPECT_EQ(m.getTransform(m.state, &t, 0), 0u);
            EXPECT_EQ(t.params.mat.m[0], 1.0);
            EXPECT_EQ(t.params.mat.m[2], 0.0);
        }
        EXPECT_EQ(MotionModel_destroy(&m), 0u);
        EXPECT_EQ(h.heap.used, 0u);
    }
}

// The model on a 640x360 level: matches from frame k to frame 0 through a homography about the image
// origin; its transforms map frame-0 pixels to frame k, checked against cv::findHomography.
TEST(HomographyModel, DefaultWidthsAgainstFindHomography) {
    const int W = 640, Hh = 360;
    std::vector<uint8_t> buf(Gme_modelBufferSize(8, 3) + Gme_modelScratchSize(8, 3));
    ComHeap heap;
    ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
    MotionModel m;
    ASSERT_EQ(MotionModel_create(&m, &heap, 8), 0u);
    ASSERT_EQ(MotionModel_setLevelSize(&m, W, Hh, 3), 0u);
    Eigen::Matrix3d C;
    C << 1, 0, W / 2.0, 0, 1, Hh / 2.0, 0, 0, 1;
    // Frame 0 -> frame k in pixels.
    const Eigen::Matrix3d G1 = C * sampleH(0.3).inverse() * C.inverse();
    const Eigen::Matrix3d G2 = C * sampleH(-0.4).inverse() * C.inverse();
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> ux(10, W - 10), uy(10, Hh - 10);
    std::normal_distribution<double> noise(0, 0.3);
    std::vector<cv::Point2f> s1, d1;
    for (int i = 0; i < 60; ++i) {
        const Vec2 p0(ux(rng), uy(rng));
        const Vec2 p1 = mapH(G1, p0) + Vec2(noise(rng), noise(rng)), p2 = mapH(G2, p0);
        auto q = [](double v) { return static_cast<int32_t>(std::lround(v * 32768)); };
        EXPECT_EQ(m.addMatch(m.state, 1, q(p1.x()), q(p1.y()), 0, q(p0.x()), q(p0.y()), 32768), 0u);
        EXPECT_EQ(m.addMatch(m.state, 2, q(p2.x()), q(p2.y()), 0, q(p0.x()), q(p0.y()), 32768), 0u);
        s1.emplace_back(p0.x(), p0.y());
        d1.emplace_back(p1.x(), p1.y());
    }
    MotionTransform t;
    ASSERT_EQ(MotionTransform_init(&t, 8), 0u);
    t.setIdentity(&t.params);
    for (int k = 1; k < 3; ++k) EXPECT_EQ(m.setInitialTransform(m.state, &t, k), 0u);
    EXPECT_EQ(m.solve(m.state), 0u);
    uint32_t s = 9;
    m.getStatus(m.state, &s);
    EXPECT_EQ(s, 0u);
    const cv::Mat ref = cv::findHomography(s1, d1, 0);
    ASSERT_EQ(m.getTransform(m.state, &t, 1), 0u);
    Eigen::Matrix3d R;
    for (int i = 0; i < 9; ++i) R(i / 3, i % 3) = ref.at<double>(i / 3, i % 3);
    const Eigen::Matrix3d got = toEigen(t.params.mat);
    for (Vec2 c : {Vec2(0, 0), Vec2(W, 0), Vec2(0, Hh), Vec2(W, Hh), Vec2(W / 2.0, Hh / 2.0)})
        EXPECT_LT((mapH(got, c) - mapH(R, c)).norm(), 0.5);
    ASSERT_EQ(m.getTransform(m.state, &t, 2), 0u);
    for (Vec2 c : {Vec2(0, 0), Vec2(W, Hh)}) EXPECT_LT((mapH(toEigen(t.params.mat), c) - mapH(G2, c)).norm(), 0.05);
    ASSERT_EQ(m.getTransform(m.state, &t, 0), 0u);
    EXPECT_EQ(t.params.mat.m[0], 1.0);
    EXPECT_LE(ComHeap_getPeakBytes(&heap), buf.size());
    EXPECT_EQ(MotionModel_destroy(&m), 0u);
}

// removeFrame(0) on three frames, then the newest frame's pairs cleared and refilled, equals a fresh
// two-frame system fed with the same matches (the reference cell's u and v exchanged on the way).
TEST(HomographyModel, RemoveFrameZeroEqualsFreshSystem) {
    ModelsHeap h(1 << 20);
    MotionModel a, b;
    ASSERT_EQ(MotionModel_create(&a, &h.heap, 8), 0u);
    ASSERT_EQ(MotionModel_create(&b, &h.heap, 8), 0u);
    ASSERT_EQ(MotionModel_setLevelSize(&a, 320, 240, 3), 0u);
    ASSERT_EQ(MotionModel_setLevelSize(&b, 320, 240, 3), 0u);
    std::mt19937 rng(4);
    std::uniform_int_distribution<int32_t> c(0, 320 << 15);
    std::vector<std::array<int32_t, 6>> m12;
    for (int i = 0; i < 25; ++i) {
        std::array<int32_t, 6> p{};
        for (int32_t& v : p) v = c(rng);
        a.addMatch(a.state, 0, p[0], p[1], 1, p[2], p[3], 32768);
        a.addMatch(a.state, 0, p[0], p[1], 2, p[4], p[5], 32768);
        a.addMatch(a.state, 1, p[2], p[3], 2, p[4], p[5], 16384);
        m12.push_back(p);
    }
    const auto* sa = static_cast<HomographyModelState*>(a.state);
    std::vector<double> old12(MfEstHomography_pairCell(const_cast<MfEstHomography*>(&sa->est), 1, 2),
                              MfEstHomography_pairCell(const_cast<MfEstHomography*>(&sa->est), 1, 2) + 36);
    ASSERT_EQ(a.removeFrame(a.state, 0), 0u);
    const double* c01 = MfEstHomography_pairCell(const_cast<MfEstHomography*>(&sa->est), 0, 1);
    EXPECT_EQ(c01[6], old12[10]);  // sum w ux uy <- old sum w vx vy
    EXPECT_EQ(c01[10], old12[6]);
    EXPECT_EQ(c01[0], old12[0]);
    EXPECT_EQ(c01[32], old12[32]);
    ASSERT_EQ(a.resetFrame(a.state, 2), 0u);
    for (const auto& p : m12) b.addMatch(b.state, 0, p[2], p[3], 1, p[4], p[5], 16384);
    const auto* sb = static_cast<HomographyModelState*>(b.state);
    EXPECT_EQ(std::memcmp(c01, MfEstHomography_pairCell(const_cast<MfEstHomography*>(&sb->est), 0, 1),
                          36 * sizeof(double)),
              0);
    MotionModel_destroy(&a);
    MotionModel_destroy(&b);
}

// The projective estimator forms each sum's term as a chain from the weight (entry 5 is
// x1 (x1 w), entry 11 is x2 (x1 w)); the homography estimator keeps w (x1 x1). One match (frame 1
// at (0.1, 0.2), frame 0 at (0.3, 0.7), weight 0.7) in doubles: x1 w = 0.06999999999999999, so
// x1 (x1 w) = 0.006999999999999999 and x2 (x1 w) = 0.020999999999999998, while
// x1 x1 = 0.010000000000000002 gives w (x1 x1) = 0.007000000000000001. Entry 7 is y1 (y1 w):
// y1 w = 0.13999999999999999 and 0.2 times that is 0.027999999999999997, where (y1 y1) w =
// 0.04000000000000001 x 0.7 would give 0.028000000000000004.
TEST(ProjectiveEstimator, SumTermsAreChainedFromTheWeight) {
    struct Row {
        uint32_t mode;
        int entry;
        double want;
    } rows[] = {{2, 5, 0.006999999999999999},
                {2, 11, 0.020999999999999998},
                {2, 7, 0.027999999999999997},
                {3, 5, 0.007000000000000001}};
    for (const Row& r : rows) {
        Est e(2);
        ASSERT_EQ(MfEstimator_create(&e.e, r.mode, 2), 0u);
        ASSERT_EQ(MfEstimator_addMatch(&e.e, 1, 0, 0.1, 0.2, 0.3, 0.7, 0.7), 0u);
        EXPECT_EQ(MfEstHomography_pairCell(e.st(), 0, 1)[r.entry], r.want) << "mode " << r.mode << " entry " << r.entry;
    }
}

// The right side of a reference cell in the projective estimator's iteration is h - N a, each row
// of N a summed in column order: for a0, S11 - ((((a0 S5 + a1 S6) + a2 S1) - a6 S15) - a7 S17). With
// S11 = 1, S5 = 0.1, S6 = 0.2, S1 = 0.3, S15 = 0.7, S17 = 0.11 and a = (0.3, 0.6, 0.9, 0, 0, 0, 0.5,
// 0.25): 0.03 + 0.12 = 0.15, + 0.27 = 0.42000000000000004, - 0.35 = 0.07000000000000006,
// - 0.0275 = 0.042500000000000066, and 1 - that = 0.9574999999999999 (the sum begun with the
// negated a6 term, as the general pair path forms it, gives 0.9575). Row a2 holds
// S3 - (a0 S1 + a1 S2 + a2 S0 - a6 S11 - a7 S13) = 2 - (0.09 + 0 + 3.6 - 0.5 - 0.75)
// = 2 - 2.44 = -0.43999999999999995; the rows of a3..a5 are their h alone (S12, S14, S4 = 0), since
// a3..a5 are 0 and those rows have no entry in the columns of a0..a2.
TEST(ProjectiveEstimator, ReferenceRightSideInThePartOrder) {
    double S[36] = {};
    S[0] = 4;
    S[1] = 0.3;
    S[3] = 2;
    S[5] = 0.1;
    S[6] = 0.2;
    S[11] = 1;
    S[13] = 3;
    S[15] = 0.7;
    S[17] = 0.11;
    const double a[8] = {0.3, 0.6, 0.9, 0, 0, 0, 0.5, 0.25};
    double out[8];
    MfEstMode2_referenceRightSide(S, a, out);
    EXPECT_EQ(out[0], 0.9574999999999999);
    EXPECT_EQ(out[2], -0.43999999999999995);
    EXPECT_EQ(out[3], 0.0);
    EXPECT_EQ(out[4], 0.0);
    EXPECT_EQ(out[5], 0.0);
}

// The projective estimator (mode 2): two frames are one linear least-squares problem (the DLT with
// a8 = 1 on the raw points); three frames without matches between frames 1 and 2 equal two
// independent two-frame solves.
TEST(ProjectiveEstimator, TwoFramesAndDecoupledThree) {
    std::mt19937 rng(8);
    std::normal_distribution<double> noise(0, 0.3);
    std::vector<Vec2> u1 = points(30, 21), v1, u2 = points(30, 22), v2;
    for (const Vec2& p : u1) v1.push_back(mapH(sampleH(0.8), p) + Vec2(noise(rng), noise(rng)));
    for (const Vec2& p : u2) v2.push_back(mapH(sampleH(-0.6), p) + Vec2(noise(rng), noise(rng)));
    const auto ref1 = dlt(u1, v1), ref2 = dlt(u2, v2);
    Est two(2), three(3);
    ASSERT_EQ(MfEstimator_create(&two.e, 2, 2), 0u);
    ASSERT_EQ(MfEstimator_create(&three.e, 2, 3), 0u);
    uint32_t status = 0;
    EXPECT_EQ(MfEstimator_getStatus(&two.e, &status), 0u);
    EXPECT_EQ(status, 4u);
    for (size_t i = 0; i < u1.size(); ++i) {
        MfEstimator_addMatch(&two.e, 1, 0, u1[i].x(), u1[i].y(), v1[i].x(), v1[i].y(), 1);
        MfEstimator_addMatch(&three.e, 0, 1, v1[i].x(), v1[i].y(), u1[i].x(), u1[i].y(), 1);
        MfEstimator_addMatch(&three.e, 2, 0, u2[i].x(), u2[i].y(), v2[i].x(), v2[i].y(), 1);
    }
    EXPECT_EQ(MfEstimator_solve(&two.e), 0u);
    EXPECT_EQ(MfEstimator_solve(&three.e), 0u);
    MfEstimator_getStatus(&two.e, &status);
    EXPECT_EQ(status, 0u);
    MfEstimator_getStatus(&three.e, &status);
    EXPECT_EQ(status, 0u);
    const double* a = two.st()->params;
    const double* b = three.st()->params;
    for (int i = 0; i < 8; ++i) {
        EXPECT_NEAR(a[i], ref1(i), 1e-9 * (1 + std::fabs(ref1(i)))) << i;
        EXPECT_NEAR(b[i], ref1(i), 1e-9 * (1 + std::fabs(ref1(i)))) << i;
        EXPECT_NEAR(b[8 + i], ref2(i), 1e-9 * (1 + std::fabs(ref2(i)))) << i;
    }
    // The getters hand out the inverse (frame 0 -> frame 1) scaled to a last entry of 1.
    Mat33 m;
    EXPECT_EQ(MfEstimator_getMatrix(&two.e, &m, 1), 0u);
    Eigen::Matrix3d A;
    A << a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], 1;
    Eigen::Matrix3d Ai = A.inverse();
    Ai /= Ai(2, 2);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(m.m[i], Ai(i / 3, i % 3), 1e-9 * (1 + std::fabs(Ai(i / 3, i % 3))));
    // Two frames are solved directly from the normal equations, whatever frame 1's parameters were
    // before: a start near the identity, one of size 1e7 (setInitialMatrix with diag(1e-7, 1e-7, 1))
    // and a NaN start all give the same fit, bit for bit, equal to the DLT.
    {
        const double nan = std::nan("");
        const double starts[3][9] = {{1.01, 0.002, 0.5, -0.003, 0.99, -0.25, 0, 0, 1},
                                     {1e-7, 0, 0, 0, 1e-7, 0, 0, 0, 1},
                                     {nan, 0, 0, 0, 1, 0, 0, 0, 1}};
        std::vector<std::vector<double>> fits;
        for (const auto& start : starts) {
            Est e(2);
            ASSERT_EQ(MfEstimator_create(&e.e, 2, 2), 0u);
            for (size_t i = 0; i < u1.size(); ++i)
                MfEstimator_addMatch(&e.e, 1, 0, u1[i].x(), u1[i].y(), v1[i].x(), v1[i].y(), 1);
            Mat33 m0;
            std::memcpy(m0.m, start, sizeof m0.m);
            ASSERT_EQ(MfEstimator_setInitialMatrix(&e.e, &m0, 1), 0u);
            EXPECT_EQ(MfEstimator_solve(&e.e), 0u);
            MfEstimator_getStatus(&e.e, &status);
            EXPECT_EQ(status, 0u);
            fits.emplace_back(e.st()->params, e.st()->params + 8);
            for (int i = 0; i < 8; ++i) EXPECT_NEAR(fits.back()[i], ref1(i), 1e-9 * (1 + std::fabs(ref1(i)))) << i;
        }
        EXPECT_EQ(fits[1], fits[0]);
        EXPECT_EQ(fits[2], fits[0]);
    }
    // No match at all: a failed pivot, frame 1 keeps the identity.
    Est none(2);
    ASSERT_EQ(MfEstimator_create(&none.e, 2, 2), 0u);
    EXPECT_EQ(MfEstimator_solve(&none.e), 0u);
    MfEstimator_getStatus(&none.e, &status);
    EXPECT_EQ(status, 1u);
    EXPECT_EQ(none.st()->params[0], 1.0);
    EXPECT_EQ(none.st()->prior, nullptr);
}

}  // namespace
