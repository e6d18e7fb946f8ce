// Index-pair RANSAC, the align generator, the affine and similarity fits and the Jacobi SVD.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fuse/align/AffineFit.h"
#include "fuse/align/AlignRandom.h"
#include "fuse/align/MultipleImagesAlignFilter.h"

TEST(AlignRandom, LcgStepsAreEvenAndBelowTwoToThe31) {
    SeedAlignRandom(1234u);
    uint32_t s = 1234u;
    for (int k = 0; k < 1000; ++k) {
        const int r = NextAlignRandom();
        s = s * 1103515245u + 12345u;
        // The mask keeps bits 1..30: every value is even and lies in 0..2^31 - 2.
        EXPECT_EQ((uint32_t)r, s & 0x7FFFFFFEu);
    }
    // RansacHomography seeds the state with 1234 on every call.
    SeedAlignRandom(99u);
    CMultipleImagesAlignFilterOpt af;
    CMatrix H(3, 3);
    std::vector<FeaturePoint> a(2), b(2);
    MatchList list{a.data(), b.data()};
    const int widths[2] = {10, 10}, heights[2] = {10, 10};
    testing::internal::CaptureStdout();
    af.RansacHomography(&list, 2, widths, heights, H, 10, false);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(gAlignRandomState.load(), 1234u);
}

namespace {

// Feature lists related by a translation (+7, -3) with a few outliers, and index pairs in a
// shuffled order.
struct IndexedFixture {
    std::vector<FeaturePoint> first, second;
    std::vector<MatchIndexPair> pairs;
    void Build(int n, int outliers) {
        std::mt19937 rng(4);
        std::uniform_int_distribution<int> ux(0, 639), uy(0, 479);
        for (int i = 0; i < n; ++i) {
            const int x = ux(rng), y = uy(rng);
            first.push_back({x, y, 1.0f, 0});
            const bool out = i < outliers;
            second.push_back({x + 7 + (out ? 40 : 0), y - 3 + (out ? -25 : 0), 1.0f, 0});
        }
        std::vector<int> perm(n);
        for (int i = 0; i < n; ++i) perm[i] = i;
        std::shuffle(perm.begin(), perm.end(), rng);
        for (int i = 0; i < n; ++i) pairs.push_back({perm[i], perm[i], 77});
    }
};

}  // namespace

TEST(RansacIndexed, FitsCountsAndContinuesItsDraws) {
    CMultipleImagesAlignFilterOpt af;
    IndexedFixture f;
    f.Build(60, 12);
    const int widths[2] = {640, 640}, heights[2] = {480, 480};
    CMatrix H(3, 3);
    srand(5);
    const int r0 = rand();
    srand(5);
    testing::internal::CaptureStdout();
    const int best = af.RansacHomographyIndexed(f.pairs.data(), f.first.data(), f.second.data(), 60, widths, heights,
                                                H, 100, false);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(best, 48) << out;
    // H maps centred second-frame coordinates to first-frame ones.
    EXPECT_NEAR(H[0][2] / H[2][2], -7.0, 1e-3);
    EXPECT_NEAR(H[1][2] / H[2][2], 3.0, 1e-3);
    EXPECT_EQ(rand(), r0);

    // Two calls in a row draw different samples: the generator is not reseeded.
    const std::minstd_rand g0 = IndexedRansacGenerator();
    testing::internal::CaptureStdout();
    af.RansacHomographyIndexed(f.pairs.data(), f.first.data(), f.second.data(), 60, widths, heights, H, 1, false);
    testing::internal::GetCapturedStdout();
    std::minstd_rand g1 = g0;
    g1.discard(4);
    EXPECT_TRUE(IndexedRansacGenerator() == g1);

    // Zero iterations: the identity, 0 and the iteration line with 0.
    H[0][2] = 5.0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(af.RansacHomographyIndexed(f.pairs.data(), f.first.data(), f.second.data(), 60, widths, heights, H, 0,
                                         false),
              0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "RANSAC Iteration=0\n");
    EXPECT_EQ(H[0][2], 0.0);
    EXPECT_EQ(H[0][0], 1.0);

    // Count 4 samples pairs 0..3 whatever the draws; fewer than 4 returns the count.
    testing::internal::CaptureStdout();
    EXPECT_EQ(af.RansacHomographyIndexed(f.pairs.data() + 20, f.first.data(), f.second.data(), 4, widths, heights, H,
                                         3, true),
              0);  // a consensus of 4 is never refitted
    EXPECT_EQ(af.RansacHomographyIndexed(f.pairs.data(), f.first.data(), f.second.data(), 3, widths, heights, H, 3,
                                         false),
              3);
    EXPECT_EQ(af.RansacHomographyIndexed(f.pairs.data(), f.first.data(), f.second.data(), 8193, widths, heights, H,
                                         3, false),
              -1);
    testing::internal::GetCapturedStdout();
}

TEST(AffineFit, ExactAffineSimilarityAndSingularSets) {
    std::mt19937 rng(8);
    std::uniform_int_distribution<int> u(-100, 100);
    // Dyadic coefficients and integer points: every float product of the sums is exact.
    const double T[6] = {1.0625, -0.125, 13.5, 0.0625, 0.9375, -7.25};
    std::vector<Point2F> p, q;
    for (int i = 0; i < 40; ++i) {
        const float x = (float)u(rng), y = (float)u(rng);
        p.push_back({x, y});
        q.push_back({(float)(T[0] * x + T[1] * y + T[2]), (float)(T[3] * x + T[4] * y + T[5])});
    }
    double M[6];
    ASSERT_TRUE(FitAffineTransform(p.data(), q.data(), 40, M, true));
    for (int k = 0; k < 6; ++k) EXPECT_NEAR(M[k], T[k], 1e-9) << k;
    // Similarity: scale 1.2 and rotation 0.3.
    const double s = 1.2, t = 0.3;
    std::vector<Point2F> r;
    for (const Point2F& a : p)
        r.push_back({(float)(s * std::cos(t) * a.x - s * std::sin(t) * a.y + 4.0),
                     (float)(s * std::sin(t) * a.x + s * std::cos(t) * a.y - 2.5)});
    ASSERT_TRUE(FitAffineTransform(p.data(), r.data(), 40, M, false));
    EXPECT_NEAR(M[0], s * std::cos(t), 1e-6);
    EXPECT_NEAR(M[3], s * std::sin(t), 1e-6);
    EXPECT_EQ(M[1], -M[3]);
    EXPECT_EQ(M[4], M[0]);
    EXPECT_NEAR(M[2], 4.0, 1e-4);
    EXPECT_NEAR(M[5], -2.5, 1e-4);
    // All points identical: the minimum-norm solution of the singular normal equations.
    std::vector<Point2F> same(10, Point2F{3.0f, 4.0f}), img(10, Point2F{6.0f, 1.0f});
    ASSERT_TRUE(FitAffineTransform(same.data(), img.data(), 10, M, true));
    Eigen::Matrix3d N;
    N << 2 * 90.0, 2 * 120.0, 2 * 30.0, 2 * 120.0, 2 * 160.0, 2 * 40.0, 2 * 30.0, 2 * 40.0, 2 * 10.0;
    const Eigen::Vector3d rx(2 * 180.0, 2 * 240.0, 2 * 60.0), ry(2 * 30.0, 2 * 40.0, 2 * 10.0);
    const Eigen::Vector3d ex = N.completeOrthogonalDecomposition().solve(rx);
    const Eigen::Vector3d ey = N.completeOrthogonalDecomposition().solve(ry);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(M[k], ex(k), 1e-9);
        EXPECT_NEAR(M[3 + k], ey(k), 1e-9);
    }
    // No points: zero.
    ASSERT_TRUE(FitAffineTransform(p.data(), q.data(), 0, M, true));
    for (double v : M) EXPECT_EQ(v, 0.0);
}

TEST(JacobiSvd, SingularValuesVectorsAndPseudoInverseAgainstEigen) {
    std::mt19937 rng(12);
    std::normal_distribution<double> g(0.0, 1.0);
    for (int n : {2, 3, 5, 6, 9}) {
        Eigen::MatrixXd A(n, n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) A(i, j) = g(rng);
        if (n == 5) A.row(4) = A.row(0) + A.row(1);  // rank deficient
        std::vector<double> At(n * n), Vt(n * n), W(n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) At[i * n + j] = A(j, i);
        JacobiSVD(At.data(), sizeof(double) * n, W.data(), Vt.data(), sizeof(double) * n, n, n, n,
                  2.2250738585072014e-308, 2.220446049250313e-15);
        const Eigen::VectorXd ev = Eigen::JacobiSVD<Eigen::MatrixXd>(A).singularValues();
        for (int i = 0; i < n; ++i) EXPECT_NEAR(W[i], ev(i), 1e-10) << n << " " << i;
        for (int i = 0; i + 1 < n; ++i) EXPECT_GE(W[i], W[i + 1]);
        // A v_i = W_i u_i, and U, V orthonormal.
        Eigen::MatrixXd U(n, n), V(n, n);
        for (int i = 0; i < n; ++i)
            for (int k = 0; k < n; ++k) {
                U(k, i) = At[i * n + k];
                V(k, i) = Vt[i * n + k];
            }
        EXPECT_LT((U.transpose() * U - Eigen::MatrixXd::Identity(n, n)).norm(), 1e-10);
        EXPECT_LT((V.transpose() * V - Eigen::MatrixXd::Identity(n, n)).norm(), 1e-10);
        Eigen::MatrixXd Wd = Eigen::MatrixXd::Zero(n, n);
        for (int i = 0; i < n; ++i) Wd(i, i) = W[i];
        EXPECT_LT((U * Wd * V.transpose() - A).norm(), 1e-10);
        // Pseudo-inverse against Eigen's.
        std::vector<double> a(n * n), pinv(n * n);
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) a[i * n + j] = A(i, j);
        ASSERT_TRUE(SolveSVD(a.data(), nullptr, pinv.data(), n));
        const Eigen::MatrixXd ep = A.completeOrthogonalDecomposition().pseudoInverse();
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) EXPECT_NEAR(pinv[i * n + j], ep(i, j), 1e-8) << n;
    }
    // Only the values.
    std::vector<double> At = {3, 0, 0, 4}, W(2);
    JacobiSVD(At.data(), 16, W.data(), nullptr, 0, 2, 2, 0, 2.2250738585072014e-308, 2.220446049250313e-15);
    EXPECT_DOUBLE_EQ(W[0], 4.0);
    EXPECT_DOUBLE_EQ(W[1], 3.0);
}

TEST(JacobiSvd, NullRowsHypotAndGenerator) {
    EXPECT_EQ(SafeHypot(-3.0, 4.0), 5.0);
    EXPECT_EQ(SafeHypot(0.0, 0.0), 0.0);
    EXPECT_EQ(SafeHypot(1e300, 1e300), std::sqrt(2.0) * 1e300);
    uint64_t st = 0x12345678ull;
    const uint32_t o0 = NextMwcRandom(&st), o1 = NextMwcRandom(&st), o2 = NextMwcRandom(&st);
    EXPECT_EQ(o0 & 0x100u, 0u);
    EXPECT_EQ(o1 & 0x100u, 0u);
    EXPECT_NE(o2 & 0x100u, 0u);
    // A zero 6-column matrix: its first left vector is the +-1/6 pattern normalised.
    std::vector<double> At(36, 0.0), Vt(36), W(6);
    JacobiSVD(At.data(), 48, W.data(), Vt.data(), 48, 6, 6, 6, 2.2250738585072014e-308, 2.220446049250313e-15);
    const double c = 1.0 / std::sqrt(6.0);
    EXPECT_NEAR(At[0], -c, 1e-15);
    EXPECT_NEAR(At[1], -c, 1e-15);
    EXPECT_NEAR(At[2], c, 1e-15);
    for (double w : W) EXPECT_EQ(w, 0.0);
    // Every completed row has unit length. (A draw that falls into the span of the rows before
    // it leaves only rounding noise, which the completion still accepts, so the null rows are
    // not always orthogonal; nothing reads them beside the zero singular values.)
    for (int i = 0; i < 6; ++i) {
        double s2 = 0;
        for (int k = 0; k < 6; ++k) s2 += At[i * 6 + k] * At[i * 6 + k];
        EXPECT_NEAR(s2, 1.0, 1e-12);
    }
    double d01 = 0;
    for (int k = 0; k < 6; ++k) d01 += At[k] * At[6 + k];
    EXPECT_NEAR(d01, 0.0, 1e-15);
    // The 6 x 6 solve equals the general one.
    std::mt19937 rng(2);
    std::uniform_real_distribution<double> u(-1, 1);
    double A[36], b[6], x1[6], x2[6];
    for (double& v : A) v = u(rng);
    for (double& v : b) v = u(rng);
    ASSERT_TRUE(SolveSVD6x6(A, b, x1));
    ASSERT_TRUE(SolveSVD(A, b, x2, 6));
    for (int k = 0; k < 6; ++k) EXPECT_EQ(x1[k], x2[k]);
}
