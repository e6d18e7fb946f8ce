// Rigid and similarity multi-frame estimators against Eigen::umeyama, the fixed (5, -3) case, and the
// record-level factory, copy and resize behaviour of both modes.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/models/MfEstimator.h"

namespace {

struct Rec {
    ModelsHeap h{1u << 20};
    MfEstimator e{};
    Rec(uint32_t mode, uint32_t n) {
        MfEstimator_construct(&e, &h.heap);
        EXPECT_EQ(MfEstimator_create(&e, mode, n), 0u);
    }
    ~Rec() {
        MfEstimator_destroy(&e);
        EXPECT_EQ(h.heap.used, 0u);
    }
};

// Points of frame 1 and their images in frame 0 under scale s, angle a, translation t, with noise.
void pairs(double s, double a, Eigen::Vector2d t, double sigma, Eigen::Matrix2Xd* p1, Eigen::Matrix2Xd* p0) {
    std::mt19937 rng(12);
    std::uniform_real_distribution<double> u(-320, 320);
    std::normal_distribution<double> nz(0, sigma > 0 ? sigma : 1);
    const int n = 30;
    p1->resize(2, n);
    p0->resize(2, n);
    Eigen::Matrix2d R;
    R << std::cos(a), -std::sin(a), std::sin(a), std::cos(a);
    for (int i = 0; i < n; ++i) {
        p1->col(i) = Eigen::Vector2d(u(rng), u(rng));
        p0->col(i) = s * R * p1->col(i) + t;
        if (sigma > 0) p0->col(i) += Eigen::Vector2d(nz(rng), nz(rng));
    }
}

// The transform of frame 1 (frame 1 -> frame 0) from the inverse the getter hands out.
Eigen::Matrix3d frameOneToZero(MfEstimator* e) {
    Mat33 m;
    EXPECT_EQ(MfEstimator_getMatrix(e, &m, 1), 0u);
    Eigen::Matrix3d M;
    for (int i = 0; i < 9; ++i) M(i / 3, i % 3) = m.m[i];
    return M.inverse();
}

TEST(MfEstSimilar, AgainstUmeyama) {
    for (double sigma : {0.0, 0.3}) {
        Eigen::Matrix2Xd p1, p0;
        pairs(1.03, 0.2, {12.5, -7.25}, sigma, &p1, &p0);
        for (uint32_t mode : {0u, 1u}) {
            Rec r(mode, 2);
            for (int i = 0; i < p1.cols(); ++i)
                EXPECT_EQ(MfEstimator_addMatch(&r.e, i % 2 ? 1 : 0, i % 2 ? 0 : 1, i % 2 ? p1(0, i) : p0(0, i),
                                               i % 2 ? p1(1, i) : p0(1, i), i % 2 ? p0(0, i) : p1(0, i),
                                               i % 2 ? p0(1, i) : p1(1, i), 1.0),
                          0u);
            EXPECT_EQ(MfEstimator_solve(&r.e), 0u);
            uint32_t status = 9;
            MfEstimator_getStatus(&r.e, &status);
            EXPECT_EQ(status, 0u);
            const Eigen::Matrix3d ref = Eigen::umeyama(p1, p0, mode == 1);
            const Eigen::Matrix3d got = frameOneToZero(&r.e);
            const double tol = mode == 1 ? 1e-9 : 1e-7;
            EXPECT_LT((got - ref).cwiseAbs().maxCoeff(), tol * 400) << "mode " << mode << " sigma " << sigma;
        }
    }
}

TEST(MfEstSimilar, RigidShiftAndOneFrame) {
    Rec r(0, 2);
    for (auto p : {std::make_pair(10.0, 20.0), std::make_pair(-40.0, 7.0), std::make_pair(100.0, -60.0)})
        MfEstimator_addMatch(&r.e, 1, 0, p.first, p.second, p.first + 5, p.second - 3, 1.0);
    EXPECT_EQ(MfEstimator_solve(&r.e), 0u);
    int32_t q[9];
    EXPECT_EQ(MfEstimator_getAffineQ15(&r.e, q, 1), 0u);
    const int32_t want[9] = {32768, 0, -163840, 0, 32768, 98304, 0, 0, 32768};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(q[i], want[i]) << i;
    Rec one(0, 1);
    EXPECT_EQ(MfEstimator_solve(&one.e), 0u);
    uint32_t status = 9;
    MfEstimator_getStatus(&one.e, &status);
    EXPECT_EQ(status, 0u);
    Mat33 m;
    EXPECT_EQ(MfEstimator_getMatrix(&one.e, &m, 0), 0u);
    EXPECT_EQ(m.m[0], 1.0);
    EXPECT_EQ(m.m[2], 0.0);
}

TEST(MfEstSimilar, SumsOrderResizeCopyAndRefusals) {
    // (2, p, 1, q) accumulates exactly as (1, q, 2, p).
    Rec a(1, 3), b(1, 3);
    MfEstimator_addMatch(&a.e, 2, 1, 3.5, -2, 7, 9.25, 0.5);
    MfEstimator_addMatch(&b.e, 1, 2, 7, 9.25, 3.5, -2, 0.5);
    auto* sa = static_cast<MfEstSimilarity*>(a.e.ownedState);
    auto* sb = static_cast<MfEstSimilarity*>(b.e.ownedState);
    EXPECT_EQ(std::memcmp(sa->blocks, sb->blocks, sizeof(double) * 4 * 7), 0);
    EXPECT_EQ(MfEstimator_resetPair(&a.e, 1, 2), COM_E_UNSUPPORTED);
    EXPECT_EQ(MfEstimator_setInitialQ15(&a.e, nullptr, 1), 0u);  // not provided: nothing happens
    EXPECT_EQ(MfEstimator_addMatch(&a.e, 1, 1, 0, 0, 0, 0, 1), COM_E_INVALID_ARG);
    int32_t q[9];
    EXPECT_EQ(MfEstimator_getAffineQ15(&a.e, q, 0), 0u);
    EXPECT_EQ(q[0], 32768);
    // Unsolved frames read as the identity.
    EXPECT_EQ(MfEstimator_getAffineQ15(&a.e, q, 2), 0u);
    EXPECT_EQ(q[0], 32768);
    EXPECT_EQ(q[2], 0);
    // Rigid resize keeps the blocks of the kept frames and zeroes the new ones.
    Rec r(0, 4);
    MfEstimator_addMatch(&r.e, 0, 1, 1, 2, 3, 4, 1);
    MfEstimator_addMatch(&r.e, 2, 3, 1, 2, 3, 4, 1);
    auto* rs = static_cast<MfEstRigid*>(r.e.ownedState);
    std::vector<double> b01(rs->sums + 13, rs->sums + 26);
    ASSERT_EQ(MfEstimator_resizeFrames(&r.e, 2), 0u);
    EXPECT_EQ(std::memcmp(rs->sums + 13, b01.data(), sizeof(double) * 13), 0);
    ASSERT_EQ(MfEstimator_resizeFrames(&r.e, 4), 0u);
    EXPECT_EQ(r.e.frameCount, 4u);
    EXPECT_EQ(std::memcmp(rs->sums + 13, b01.data(), sizeof(double) * 13), 0);
    for (int i = 0; i < 13; ++i) EXPECT_EQ(rs->sums[(2 * 4 + 3) * 13 + i], 0.0);
    // Copy into a record of another mode and count takes the source's mode, count and sums.
    Rec src(1, 5);
    MfEstimator_addMatch(&src.e, 0, 4, 1, 2, 3, 4, 1);
    Rec dst(0, 3);
    ASSERT_EQ(MfEstimator_copy(&dst.e, &src.e), 0u);
    EXPECT_EQ(dst.e.mode, 1u);
    EXPECT_EQ(dst.e.frameCount, 5u);
    auto* ds = static_cast<MfEstSimilarity*>(dst.e.ownedState);
    auto* ss = static_cast<MfEstSimilarity*>(src.e.ownedState);
    EXPECT_EQ(std::memcmp(ds->blocks, ss->blocks, sizeof(double) * 16 * 7), 0);
    EXPECT_EQ(std::memcmp(ds->rhs, ss->rhs, sizeof(double) * 16), 0);
    // Every mode up to 5 is built; a mode-4 record re-created in mode 0 answers configure with 0.
    MfEstimator x;
    MfEstimator_construct(&x, &src.h.heap);
    for (uint32_t mode = 0; mode <= 5; ++mode) EXPECT_EQ(MfEstimator_create(&x, mode, 3), 0u) << mode;
    ASSERT_EQ(MfEstimator_create(&x, 4, 3), 0u);
    ASSERT_EQ(MfEstimator_create(&x, 0, 3), 0u);
    EXPECT_EQ(MfEstimator_configure(&x, 64, 48, 60), 0u);
    MfEstimator_destroy(&x);
}

}  // namespace
