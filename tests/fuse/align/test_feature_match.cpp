// Feature matching, the RANSAC pair homography and the global translation search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <opencv2/calib3d.hpp>

#include "AlignTestUtil.h"
#include "tests/CaptureGuard.h"

using namespace aligntest;

namespace {

// Two frames, B = A moved by (sx, sy) (B(x + sx, y + sy) = A(x, y)), with pyramids of L levels.
struct ShiftedPair {
    CGrayImage pyr[16 * 8];
    void Build(int w, int h, int sx, int sy, int L, uint32_t seed, double blur = 0.0) {
        cv::Mat scene = TexturedScene(w + 80, h + 80, seed, 500);
        if (blur > 0) cv::GaussianBlur(scene, scene, cv::Size(0, 0), blur);
        ToGray(scene(cv::Rect(40, 40, w, h)).clone(), &pyr[0]);
        ToGray(scene(cv::Rect(40 - sx, 40 - sy, w, h)).clone(), &pyr[1]);
        BuildLevels(pyr, 0, L);
        BuildLevels(pyr, 1, L);
    }
};

}  // namespace

TEST(FeatureMatch, ShiftedCopyGivesTheShiftForEveryInitialAndRefinedMatch) {
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    ShiftedPair p;
    p.Build(512, 384, 8, -4, 2, 21);
    FeaturePoint* feats = nullptr;
    int32_t counts[8] = {}, stride = 0;
    ASSERT_TRUE(af.PyramidFeatureDetect(p.pyr, &feats, counts, 2, 2, &stride));
    ASSERT_EQ(stride, 8192);
    ASSERT_GT(counts[0], 40);
    std::vector<FeaturePoint> block(2 * 8192);
    MatchList list{block.data(), block.data() + 8192};
    int32_t n = 0;
    EXPECT_TRUE(af.FindInitMatchPair(&p.pyr[16], &p.pyr[17], feats, counts[0], feats + stride, counts[1], &list, &n,
                                     0, 0, 2));
    ASSERT_GE(n, 32);
    // Away from the borders (where the copy shows clamped content) every offset is the shift.
    auto inside = [](const FeaturePoint& q) { return q.x >= 40 && q.y >= 40 && q.x < 512 - 40 && q.y < 384 - 40; };
    for (int k = 0; k < n; ++k) {
        if (!inside(list.pA[k])) continue;
        EXPECT_EQ(list.pB[k].x - list.pA[k].x, 8);
        EXPECT_EQ(list.pB[k].y - list.pA[k].y, -4);
    }
    const int32_t n0 = n;
    EXPECT_TRUE(af.RefineMatchPair(p.pyr, 0, 1, &list, &n));
    EXPECT_GE(n, n0 * 9 / 10);
    for (int k = 0; k < n; ++k) {
        if (!inside(list.pA[k])) continue;
        EXPECT_EQ(list.pB[k].x - list.pA[k].x, 8);
        EXPECT_EQ(list.pB[k].y - list.pA[k].y, -4);
        EXPECT_EQ(list.pA[k].tag, 0);
    }
    // Same matches with one thread.
    {
        TeamScope t(1);
        std::vector<FeaturePoint> block1(2 * 8192);
        MatchList l1{block1.data(), block1.data() + 8192};
        int32_t n1 = 0;
        af.FindInitMatchPair(&p.pyr[16], &p.pyr[17], feats, counts[0], feats + stride, counts[1], &l1, &n1, 0, 0, 2);
        ASSERT_EQ(n1, n0);
        af.RefineMatchPair(p.pyr, 0, 1, &l1, &n1);
        ASSERT_EQ(n1, n);
        for (int k = 0; k < n; ++k) EXPECT_TRUE(l1.pA[k].x == list.pA[k].x && l1.pB[k].y == list.pB[k].y);
    }
    delete[] feats;
}

TEST(FeatureMatch, MutualBestAndTieRules) {
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    af.nMinFeatureNum = 8;
    cv::Mat m(64, 64, CV_8UC1);
    cv::RNG rng(5);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    CGrayImage a, b;
    ToGray(m, &a);
    ToGray(m, &b);
    std::vector<FeaturePoint> block(2 * 8192);
    MatchList list{block.data(), block.data() + 8192};
    int32_t n = 0;
    // B holds two features on one pixel: only the later one can be found.
    FeaturePoint fa[3] = {{30, 30, 1, 0}, {31, 30, 1, 0}, {20, 40, 1, 0}};
    FeaturePoint fb[3] = {{30, 30, 1, 0}, {30, 30, 1, 0}, {20, 40, 1, 0}};
    af.FindInitMatchPair(&a, &b, fa, 3, fb, 3, &list, &n, 0, 0, 0);
    // A's feature 1 sits one pixel off: A's feature 0 fits its partner strictly better.
    EXPECT_EQ(fa[0].tag, 1);
    EXPECT_EQ(fa[1].tag, -1);
    EXPECT_EQ(fa[2].tag, 2);
    EXPECT_EQ(n, 2);
    // Two features of A on one pixel tie with each other: both keep the match.
    FeaturePoint ga[2] = {{30, 30, 1, 0}, {30, 30, 1, 0}};
    FeaturePoint gb[1] = {{30, 30, 1, 0}};
    af.FindInitMatchPair(&a, &b, ga, 2, gb, 1, &list, &n, 0, 0, 0);
    EXPECT_EQ(ga[0].tag, 0);
    EXPECT_EQ(ga[1].tag, 0);
    // Nothing inside the search window: unmatched; nMaxSearchY 0 searches one row only.
    af.nMaxSearchX = 3;
    af.nMaxSearchY = 0;
    FeaturePoint ha[1] = {{30, 30, 1, 0}};
    FeaturePoint hb[2] = {{30, 31, 1, 0}, {36, 30, 1, 0}};
    af.FindInitMatchPair(&a, &b, ha, 1, hb, 2, &list, &n, 0, 0, 0);
    EXPECT_EQ(ha[0].tag, -1);
    EXPECT_EQ(n, 0);
    // A level that was not built: no match.
    CGrayImage empty;
    empty.m_nLeft = empty.m_nTop = empty.m_nRight = empty.m_nBottom = 0;
    EXPECT_FALSE(af.FindInitMatchPair(&empty, &empty, ha, 1, hb, 2, &list, &n, 0, 0, 3));
    EXPECT_EQ(n, 0);
}

TEST(FeatureMatch, RefinementChecksAndAnchor) {
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    af.nMinFeatureNum = 1;
    cv::Mat m(128, 128, CV_8UC1);
    cv::RNG rng(9);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, cv::Size(3, 3), 0.8);
    CGrayImage pyr[16 * 8];
    ToGray(m, &pyr[0]);
    ToGray(m, &pyr[1]);
    BuildLevels(pyr, 0, 2);
    BuildLevels(pyr, 1, 2);
    std::vector<FeaturePoint> block(2 * 8192);
    MatchList list{block.data(), block.data() + 8192};
    struct Case {
        const char* name;
        FeaturePoint a, b;
        bool kept;
        int ax, ay, bx, by;
    } cases[] = {
        // Moved point 4 rows off: the strict y check drops it; 3 rows off is kept and moves.
        {"y off by 4 dropped", {60, 60, 10, 0}, {60, 64, 1, 0}, false, 0, 0, 0, 0},
        {"y off by 3 kept", {60, 60, 10, 0}, {60, 63, 1, 0}, true, 60, 60, 60, 60},
        {"x off by 4 kept", {60, 60, 10, 0}, {64, 60, 1, 0}, true, 60, 60, 60, 60},
        // Equal scores: the second list's point is the anchor, the first one moves.
        {"tie anchors B", {62, 60, 5, 0}, {60, 60, 5, 0}, true, 60, 60, 60, 60},
        {"A anchors", {62, 60, 6, 0}, {60, 60, 5, 0}, true, 62, 60, 62, 60},
    };
    for (const Case& c : cases) {
        list.pA[0] = c.a;
        list.pB[0] = c.b;
        int32_t n = 1;
        af.RefineMatchPair(pyr, 0, 1, &list, &n);
        ASSERT_EQ(n, c.kept ? 1 : 0) << c.name;
        if (!c.kept) continue;
        EXPECT_EQ(list.pA[0].x, c.ax) << c.name;
        EXPECT_EQ(list.pA[0].y, c.ay) << c.name;
        EXPECT_EQ(list.pB[0].x, c.bx) << c.name;
        EXPECT_EQ(list.pB[0].y, c.by) << c.name;
    }
}

namespace {

// Matches b -> a = G(b) in centred coordinates of a 200 x 100 frame, with outliers.
void MakeMatches(MatchList& l, int n, int outliers, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> gx(-90, 90), gy(-40, 40);
    for (int k = 0; k < n; ++k) {
        const int bx = gx(rng), by = gy(rng);
        int ax = -by + 5, ay = bx - 3;  // 90 degree turn and a shift: exact in integers
        if (k % (n / std::max(outliers, 1) + 1) == 1 && outliers > 0) {
            ax += 20 + k;
            ay -= 15;
        }
        l.pA[k] = FeaturePoint{ax + 100, ay + 50, 1, 0};
        l.pB[k] = FeaturePoint{bx + 100, by + 50, 1, 0};
    }
}

int CountOutliers(const MatchList& l, int n) {
    int c = 0;
    for (int k = 0; k < n; ++k) c += (l.pA[k].x - 100) != -(l.pB[k].y - 50) + 5;
    return c;
}

}  // namespace

TEST(Ransac, OutliersAndEarlyStop) {
    CMultipleImagesAlignFilterOpt af;
    std::vector<FeaturePoint> block(2 * 8192);
    MatchList l{block.data(), block.data() + 8192};
    const int w[2] = {200, 200}, h[2] = {100, 100};
    MakeMatches(l, 100, 30, 1);
    const int outl = CountOutliers(l, 100);
    ASSERT_GE(outl, 25);
    CMatrix H(3, 3);
    H.SetIdentity();
    const int32_t best = af.RansacHomography(&l, 100, w, h, H, 100, false);
    EXPECT_EQ(best, 100 - outl);
    for (int y = -40; y <= 40; y += 10)
        for (int x = -90; x <= 90; x += 15) {
            const double d = H[2][0] * x + H[2][1] * y + H[2][2];
            const double px = (H[0][0] * x + H[0][1] * y + H[0][2]) / d, py = (H[1][0] * x + H[1][1] * y + H[1][2]) / d;
            EXPECT_NEAR(px, -y + 5, 0.1);
            EXPECT_NEAR(py, x - 3, 0.1);
        }
    // 95 of 100 agreeing do not stop the loop early (95 is not above 95); 96 do.
    for (int agree : {95, 96}) {
        MakeMatches(l, 100, 0, 2);
        for (int k = agree; k < 100; ++k) l.pA[k].x += 30 + k;
        testing::internal::CaptureStdout();
        CMatrix M(3, 3);
        M.SetIdentity();
        EXPECT_EQ(af.RansacHomography(&l, 100, w, h, M, 100, false), agree);
        const std::string out = testing::internal::GetCapturedStdout();
        if (agree == 95)
            EXPECT_NE(out.find("RANSAC Iteration=100\n"), std::string::npos);
        else
            EXPECT_EQ(out.find("RANSAC Iteration=100\n"), std::string::npos);
    }
}

// Noisy matches over a 1280 x 960 frame (integer positions, up to 1 px of added noise, some
// far outliers): the accepted model must fit every agreeing pair, not only the pairs near the
// 4-point sample it started from. Oracles: the true map on a grid over the matched area, and
// OpenCV's least-squares fit on the same agreeing pairs.
TEST(Ransac, AcceptedModelFitsEveryAgreeingPair) {
    struct Case {
        const char* name;
        double deg, scale, tx, ty, p0, p1;
        int n, outliers, noise;
        uint32_t seed;
    };
    const Case cases[] = {
        {"rotation and shift", 0.25, 1.0, 1.2, -3.7, 0, 0, 90, 0, 1, 11},
        {"zoom with perspective", -0.4, 1.004, -6.0, 4.0, 2e-6, -1e-6, 120, 10, 1, 12},
        {"few matches in a band", 0.3, 0.998, 3.0, 2.0, 0, 0, 60, 3, 0, 13},
    };
    const int W = 1280, Hh = 960;
    const int w[2] = {W, W}, h[2] = {Hh, Hh};
    for (const Case& c : cases) {
        const double a = c.deg * CV_PI / 180.0;
        const cv::Matx33d G(c.scale * std::cos(a), -c.scale * std::sin(a), c.tx, c.scale * std::sin(a),
                            c.scale * std::cos(a), c.ty, c.p0, c.p1, 1.0);  // centred b -> centred a
        auto map = [&](const cv::Matx33d& M, double x, double y, double* px, double* py) {
            const double d = M(2, 0) * x + M(2, 1) * y + M(2, 2);
            *px = (M(0, 0) * x + M(0, 1) * y + M(0, 2)) / d;
            *py = (M(1, 0) * x + M(1, 1) * y + M(1, 2)) / d;
        };
        std::mt19937 rng(c.seed);
        const bool band = c.n == 60;  // the third case keeps its matches in rows 150..810
        std::uniform_int_distribution<int> gx(20, W - 20), gy(band ? 150 : 20, band ? 810 : Hh - 20), noise(-c.noise, c.noise);
        std::vector<FeaturePoint> block(2 * 8192);
        MatchList l{block.data(), block.data() + 8192};
        for (int k = 0; k < c.n; ++k) {
            const int bx = gx(rng), by = gy(rng);
            double ax, ay;
            map(G, bx - W / 2.0, by - Hh / 2.0, &ax, &ay);
            int ix = (int)std::lround(ax + W / 2.0) + noise(rng), iy = (int)std::lround(ay + Hh / 2.0) + noise(rng);
            if (k < c.outliers) ix += 40 + 3 * k;
            l.pA[k] = FeaturePoint{ix, iy, 1, 0};
            l.pB[k] = FeaturePoint{bx, by, 1, 0};
        }
        CMultipleImagesAlignFilterOpt af;
        CMatrix H(3, 3);
        H.SetIdentity();
        const int32_t best = af.RansacHomography(&l, c.n, w, h, H, 100, false);
        EXPECT_EQ(best, c.n - c.outliers) << c.name;
        const cv::Matx33d R(H[0][0], H[0][1], H[0][2], H[1][0], H[1][1], H[1][2], H[2][0], H[2][1], H[2][2]);
        // The pairs that agree with the result within the counting gate, and OpenCV's fit on them.
        std::vector<cv::Point2f> src, dst;
        for (int k = 0; k < c.n; ++k) {
            const double bx = l.pB[k].x - W * 0.5, by = l.pB[k].y - Hh * 0.5;
            double px, py;
            map(R, bx, by, &px, &py);
            if (std::fabs(l.pA[k].x - W * 0.5 - px) <= 4 && std::fabs(l.pA[k].y - Hh * 0.5 - py) <= 4) {
                src.emplace_back((float)bx, (float)by);
                dst.emplace_back((float)(l.pA[k].x - W * 0.5), (float)(l.pA[k].y - Hh * 0.5));
            }
        }
        ASSERT_EQ((int)src.size(), best) << c.name;
        const cv::Matx33d L(cv::findHomography(src, dst, 0));
        double worstTruth = 0, worstFit = 0;
        for (int y = -Hh / 2; y <= Hh / 2; y += Hh / 8)
            for (int x = -W / 2; x <= W / 2; x += W / 8) {
                double rx, ry, tx, ty, lx, ly;
                map(R, x, y, &rx, &ry);
                map(G, x, y, &tx, &ty);
                map(L, x, y, &lx, &ly);
                // Against the truth only where the matches lie: noise extrapolates beyond them.
                if (!band || (y >= 150 - Hh / 2 && y <= 810 - Hh / 2))
                    worstTruth = std::max(worstTruth, std::hypot(rx - tx, ry - ty));
                worstFit = std::max(worstFit, std::hypot(rx - lx, ry - ly));
            }
        EXPECT_LE(worstTruth, 0.75) << c.name;
        EXPECT_LE(worstFit, 0.15) << c.name;
    }
}

// Most matches crowd one corner of a 1280 x 960 frame, a few lie across the rest of it, under
// a map with perspective (up to 1 px of noise, some far outliers), and the sampling loop runs
// only a few draws: a model fitted near the corner misses part of the far matches. The refit
// on the agreeing pairs, repeated while the agreeing set grows, must take in every match that
// the true map carries within the gate. Oracles: the true map, and OpenCV's least-squares fit
// on the true inliers.
TEST(Ransac, RefitTakesInTheMatchesTheCornerFitMissed) {
    struct Case {
        const char* name;
        int iterations;
        uint32_t seed;
    };
    const Case cases[] = {{"one draw", 1, 31}, {"three draws", 3, 32}, {"one draw, other data", 1, 33}};
    const int W = 1280, Hh = 960, n = 80, far = 14, outliers = 6;
    const int w[2] = {W, W}, h[2] = {Hh, Hh};
    const cv::Matx33d G(0.99, -0.035, 4.0, 0.03, 1.01, -3.0, 3e-5, -2e-5, 1.0);  // centred b -> centred a
    auto map = [](const cv::Matx33d& M, double x, double y, double* px, double* py) {
        const double d = M(2, 0) * x + M(2, 1) * y + M(2, 2);
        *px = (M(0, 0) * x + M(0, 1) * y + M(0, 2)) / d;
        *py = (M(1, 0) * x + M(1, 1) * y + M(1, 2)) / d;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(c.seed);
        std::uniform_int_distribution<int> cx(20, 300), cy(20, 240), gx(20, W - 20), gy(20, Hh - 20), noise(-1, 1);
        std::vector<FeaturePoint> block(2 * 8192);
        MatchList l{block.data(), block.data() + 8192};
        std::vector<cv::Point2f> src, dst;
        for (int k = 0; k < n; ++k) {
            const bool spread = k >= n - far;
            const int bx = spread ? gx(rng) : cx(rng), by = spread ? gy(rng) : cy(rng);
            double ax, ay;
            map(G, bx - W / 2.0, by - Hh / 2.0, &ax, &ay);
            int ix = (int)std::lround(ax + W / 2.0) + noise(rng), iy = (int)std::lround(ay + Hh / 2.0) + noise(rng);
            if (k < outliers) iy += 60 + 7 * k;
            l.pA[k] = FeaturePoint{ix, iy, 1, 0};
            l.pB[k] = FeaturePoint{bx, by, 1, 0};
            if (k >= outliers) {
                src.emplace_back((float)(bx - W * 0.5), (float)(by - Hh * 0.5));
                dst.emplace_back((float)(ix - W * 0.5), (float)(iy - Hh * 0.5));
            }
        }
        CMultipleImagesAlignFilterOpt af;
        CMatrix H(3, 3);
        H.SetIdentity();
        testing::internal::CaptureStdout();
        const int32_t best = af.RansacHomography(&l, n, w, h, H, c.iterations, false);
        const std::string log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(best, n - outliers) << log;
        const cv::Matx33d R(H[0][0], H[0][1], H[0][2], H[1][0], H[1][1], H[1][2], H[2][0], H[2][1], H[2][2]);
        const cv::Matx33d L(cv::findHomography(src, dst, 0));
        double worstTruth = 0, worstFit = 0;
        for (int y = -Hh / 2; y <= Hh / 2; y += Hh / 8)
            for (int x = -W / 2; x <= W / 2; x += W / 8) {
                double rx, ry, tx, ty, lx, ly;
                map(R, x, y, &rx, &ry);
                map(G, x, y, &tx, &ty);
                map(L, x, y, &lx, &ly);
                worstTruth = std::max(worstTruth, std::hypot(rx - tx, ry - ty));
                worstFit = std::max(worstFit, std::hypot(rx - lx, ry - ly));
            }
        EXPECT_LE(worstTruth, 2.0);
        EXPECT_LE(worstFit, 0.15);
    }
}

// A refit that would agree with fewer pairs than the model it replaces is dropped. Translation
// fit with a fit gate of 1 px and a count gate of 4 px over three groups of pairs: 50 moved by
// (0, 0), 30 by (4, 0) and 10 by (-3, 0). Only a sample of the first group collects a set
// (itself) whose fit, (0.5, 0.5) (the mean plus the half pixel the translation fit adds:
// floor(50 / 2) / 50), agrees with all 90 pairs; every other sample agrees with fewer. The refit
// on all 90 lands at (1.5, 0.5) ((120 - 30 + 45) / 90), where the third group is 4.5 px off:
// 80 pairs, so the (0.5, 0.5) model stays.
TEST(Ransac, RefitAgreeingWithFewerPairsIsDropped) {
    std::vector<FeaturePoint> block(2 * 8192);
    MatchList l{block.data(), block.data() + 8192};
    std::mt19937 rng(41);
    std::uniform_int_distribution<int> gx(30, 600), gy(30, 440);
    const int n = 90;
    for (int k = 0; k < n; ++k) {
        const int dx = k < 50 ? 0 : k < 80 ? 4 : -3;
        const int bx = gx(rng), by = gy(rng);
        l.pA[k] = FeaturePoint{bx + dx, by, 1, 0};
        l.pB[k] = FeaturePoint{bx, by, 1, 0};
    }
    // Interleave the groups so that the draws see them in no particular order.
    std::shuffle(block.begin(), block.begin() + n, std::mt19937(5));
    std::shuffle(block.begin() + 8192, block.begin() + 8192 + n, std::mt19937(5));
    const int w[2] = {640, 640}, h[2] = {480, 480};
    CMultipleImagesAlignFilterOpt af;
    af.nRANSACThre[0] = 1;
    af.nRANSACThre[1] = 4;
    CMatrix H(3, 3);
    H.SetIdentity();
    testing::internal::CaptureStdout();
    const int32_t best = af.RansacHomography(&l, n, w, h, H, 100, true);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(best, 90) << log;
    EXPECT_NEAR(H[0][2], 0.5, 1e-6) << log;
    EXPECT_NEAR(H[1][2], 0.5, 1e-6) << log;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 2; ++c) EXPECT_EQ(H[r][c], r == c ? 1.0 : 0.0);
}

// Two groups of 40 pairs, moved by (0, 0) and by (10, 0), fitted as translations (fit gate 1 px,
// count gate 4 px): a sample from either group gives a model agreeing with its 40 pairs, a mixed
// sample collects nothing. The first such model is kept: a later one that only ties it is not
// taken (one report of 40 agreeing pairs), and the result is one of the two group fits.
TEST(Ransac, ModelThatOnlyTiesTheBestIsNotTaken) {
    std::vector<FeaturePoint> block(2 * 8192);
    MatchList l{block.data(), block.data() + 8192};
    std::mt19937 rng(43);
    std::uniform_int_distribution<int> gx(30, 600), gy(30, 440);
    const int n = 80;
    for (int k = 0; k < n; ++k) {
        const int dx = k % 2 == 0 ? 0 : 10;
        const int bx = gx(rng), by = gy(rng);
        l.pA[k] = FeaturePoint{bx + dx, by, 1, 0};
        l.pB[k] = FeaturePoint{bx, by, 1, 0};
    }
    const int w[2] = {640, 640}, h[2] = {480, 480};
    CMultipleImagesAlignFilterOpt af;
    af.nRANSACThre[0] = 1;
    af.nRANSACThre[1] = 4;
    CMatrix H(3, 3);
    H.SetIdentity();
    testing::internal::CaptureStdout();
    const int32_t best = af.RansacHomography(&l, n, w, h, H, 100, true);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(best, 40);
    int reports = 0;
    for (size_t at = log.find("BestMatchNum=40,"); at != std::string::npos; at = log.find("BestMatchNum=40,", at + 1))
        ++reports;
    EXPECT_EQ(reports, 1) << log;
    EXPECT_TRUE(std::fabs(H[0][2] - 0.5) < 1e-6 || std::fabs(H[0][2] - 10.5) < 1e-6) << H[0][2];
    EXPECT_NEAR(H[1][2], 0.5, 1e-6);
}

TEST(Ransac, DegenerateInputsKeepTheIdentityAndTheProcessGenerator) {
    CMultipleImagesAlignFilterOpt af;
    std::vector<FeaturePoint> block(2 * 8192);
    MatchList l{block.data(), block.data() + 8192};
    const int w[2] = {200, 200}, h[2] = {100, 100};
    srand(77);
    const int r1 = rand();
    srand(77);
    // Exactly 4 exact matches: the sample agrees with 4 pairs only, which is never refitted.
    MakeMatches(l, 4, 0, 3);
    CMatrix H(3, 3);
    H.SetIdentity();
    EXPECT_EQ(af.RansacHomography(&l, 4, w, h, H, 10, false), 0);
    // All pairs on one point, far apart: no model ever agrees, H stays the identity.
    for (int k = 0; k < 50; ++k) {
        l.pA[k] = FeaturePoint{10, 10, 1, 0};
        l.pB[k] = FeaturePoint{150, 90, 1, 0};
    }
    EXPECT_EQ(af.RansacHomography(&l, 50, w, h, H, 10, false), 0);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(H[r][c], r == c ? 1.0 : 0.0);
    // Fewer than 4 matches: identity, count returned.
    CMatrix Z(3, 3);
    EXPECT_EQ(af.RansacHomography(&l, 3, w, h, Z, 10, false), 3);
    EXPECT_EQ(Z[0][0], 1.0);
    EXPECT_EQ(rand(), r1);  // the process-wide generator was not reseeded or advanced
}

TEST(PairHomography, CalHomoFlags) {
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    ShiftedPair p;
    p.Build(256, 192, 6, 3, 2, 4);
    FeaturePoint* feats = nullptr;
    int32_t counts[8] = {}, stride = 0;
    ASSERT_TRUE(af.PyramidFeatureDetect(p.pyr, &feats, counts, 2, 2, &stride));
    CMatrix H(3, 3);
    // Matching succeeds: the homography of frame 1 -> frame 0 is the shift back.
    ASSERT_TRUE(af.CalHomo(p.pyr, 0, 1, 2, feats, counts[0], feats + stride, counts[1], H, false));
    EXPECT_NEAR(H[0][2], -6, 0.6);
    EXPECT_NEAR(H[1][2], -3, 0.6);
    // Forced translation search: a pure translation, no matching.
    af.bForceGlobalOffsetEnable = 1;
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(af.CalHomo(p.pyr, 0, 1, 2, feats, counts[0], feats + stride, counts[1], H, false));
    std::string out = capture1.Take();
    EXPECT_EQ(out.find("FindInitMatchPair"), std::string::npos);
    EXPECT_EQ(H[0][2], -6.0);
    EXPECT_EQ(H[1][2], -3.0);
    EXPECT_EQ(H[0][0], 1.0);
    // Force without estimate has no effect; with matching failing (no features) H is the identity.
    af.bEstimateGlobalOffsetEnable = 0;
    ASSERT_TRUE(af.CalHomo(p.pyr, 0, 1, 2, feats, 0, feats + stride, 0, H, false));
    EXPECT_EQ(H[0][2], 0.0);
    EXPECT_EQ(H[1][1], 1.0);
    // ... and with bDropAlignFail the pair fails.
    af.bDropAlignFail = 1;
    EXPECT_FALSE(af.CalHomo(p.pyr, 0, 1, 2, feats, 0, feats + stride, 0, H, false));
    // Defaults: matching on level 3, which was not built, falls back to the translation search.
    af.bDropAlignFail = 0;
    af.bForceGlobalOffsetEnable = 0;
    af.bEstimateGlobalOffsetEnable = 1;
    af.nFeatureMatchLevel = 3;
    xlqtest::StdoutCapture capture2;
    ASSERT_TRUE(af.CalHomo(p.pyr, 0, 1, 2, feats, counts[0], feats + stride, counts[1], H, false));
    out = capture2.Take();
    EXPECT_NE(out.find("not built"), std::string::npos);
    EXPECT_EQ(H[0][2], -6.0);
    delete[] feats;
}

TEST(GlobalOffset, ShiftsUpTo13FoundWithDefaultRadiiAndPhaseCorrelationAgrees) {
    CMultipleImagesAlignFilterOpt af;
    struct Case {
        int sx, sy;
        bool reachable;
    } cases[] = {{0, 0, true},   {5, -3, true},  {-7, 11, true}, {13, 0, true},
                 {0, -13, true}, {-13, 0, true}, {14, 0, false}, {0, 14, false}};
    for (const Case& c : cases) {
        ShiftedPair p;
        // Smooth content: the cost falls steadily toward the true shift on every level.
        p.Build(320, 240, c.sx, c.sy, 2, 8, 6.0);
        int32_t off[2] = {99, 99};
        // Frame 1 is B: neighbour pixel (x, y) of A sits at (x + sx, y + sy) of B.
        ASSERT_TRUE(af.EstimateGlobalOffset(p.pyr, 1, 0, 2, off, 1, 1));
        if (c.reachable) {
            EXPECT_EQ(off[0], c.sx);
            EXPECT_EQ(off[1], c.sy);
            cv::Mat a, b;
            ToMat(p.pyr[0]).convertTo(a, CV_64F);
            ToMat(p.pyr[1]).convertTo(b, CV_64F);
            const cv::Point2d pc = cv::phaseCorrelate(a, b);
            EXPECT_NEAR(pc.x, off[0], 1.0);
            EXPECT_NEAR(pc.y, off[1], 1.0);
        } else {
            EXPECT_FALSE(off[0] == c.sx && off[1] == c.sy);
        }
    }
}

TEST(GlobalOffset, CostSamplesFourOfSixteenAndIsExactForAnyTeam) {
    for (int w : {15, 16, 17, 40}) {
        cv::Mat a(9, w, CV_8UC1), b(9, w, CV_8UC1);
        cv::RNG rng(w);
        rng.fill(a, cv::RNG::UNIFORM, 0, 256);
        rng.fill(b, cv::RNG::UNIFORM, 0, 256);
        CGrayImage P, Q;
        ToGray(a, &P);
        ToGray(b, &Q);
        for (int dx : {0, 1, -2})
            for (int dy : {0, 2}) {
                const int x0 = std::max(0, -dx), x1 = w - std::max(0, dx), y0 = std::max(0, -dy),
                          y1 = 9 - std::max(0, dy);
                const int n = x1 - x0, full = n / 16 * 16;
                double sum = 0;
                for (int y = y0; y < y1; ++y)
                    for (int i = 0; i < n; ++i) {
                        if (i < full && i % 16 >= 4) continue;
                        const double d = (double)a.at<uint8_t>(y, x0 + i) - b.at<uint8_t>(y + dy, x0 + i + dx);
                        sum += d * d;
                    }
                const double naive = sum / ((double)n * (y1 - y0));
                EXPECT_EQ(CMultipleImagesAlignFilter::CalcOffsetMSE(&P, &Q, dx, dy), naive);
                for (int team : {1, 4, 20}) {
                    TeamScope t(team);
                    EXPECT_EQ(CMultipleImagesAlignFilter::CalcOffsetMSE_opt(&P, &Q, dx, dy), naive) << team;
                }
            }
        // No overlap: the worst possible cost.
        EXPECT_EQ(CMultipleImagesAlignFilter::CalcOffsetMSE_opt(&P, &Q, w, 0), std::numeric_limits<double>::infinity());
        EXPECT_EQ(CMultipleImagesAlignFilter::CalcOffsetMSE_opt(&P, &Q, 0, -9), std::numeric_limits<double>::infinity());
    }
}

TEST(GlobalOffset, FullSearchReportsTheOuterRing) {
    CMultipleImagesAlignFilterOpt af;
    ShiftedPair p;
    p.Build(160, 120, 4, 0, 0, 12);
    int32_t off[2] = {0, 0};
    testing::internal::CaptureStdout();
    af.SearchOffsetFull(&p.pyr[0], &p.pyr[1], off, 3);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(off[0], 4);
    EXPECT_EQ(off[1], 0);
    EXPECT_NE(out.find("Offset Out Of Range!!!"), std::string::npos);
    // Level 0 only: at most one pixel.
    int32_t o0[2] = {0, 0};
    af.EstimateGlobalOffset(p.pyr, 1, 0, 0, o0, 1, 1);
    EXPECT_EQ(o0[0], 1);
}
