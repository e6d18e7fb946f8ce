// Translation search, mutual keypoint pairing, pair refinement, pair dumps and the homography
// fit of CPyramidMatch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "AlignTestUtil.h"
#include "fuse/align/AlignRandom.h"
#include "fuse/align/PyramidMatch.h"
#include "tests/CaptureGuard.h"

using aligntest::BuildLevelsConsecutive;
using aligntest::ScratchFolder;
using aligntest::TexturedScene;
using aligntest::ToGray;
using aligntest::ToMat;

namespace {

// Pyramids of two crops of one scene: A(x, y) = B(x + dx, y + dy) on level 0.
struct PyrPair {
    CGrayImage a[6], b[6];
    cv::Mat scene;
    void Build(int w, int h, int dx, int dy, int L, uint32_t seed = 7, double blur = 0.0) {
        const int m = 40;
        scene = TexturedScene(w + 2 * m, h + 2 * m, seed);
        if (blur > 0) cv::GaussianBlur(scene, scene, cv::Size(0, 0), blur);
        ToGray(scene(cv::Rect(m, m, w, h)), &a[0]);
        ToGray(scene(cv::Rect(m - dx, m - dy, w, h)), &b[0]);
        BuildLevelsConsecutive(a, L);
        BuildLevelsConsecutive(b, L);
    }
};

// Naive cost: every (or every 4th) pixel of A whose partner in B lies inside A's size.
double NaiveCost(const cv::Mat& A, const cv::Mat& B, int dx, int dy, int step) {
    double s = 0;
    long n = 0;
    for (int y = 0; y < A.rows; y += step)
        for (int x = 0; x < A.cols; x += step) {
            const int u = x + dx, v = y + dy;
            if (u < 0 || v < 0 || u >= A.cols || v >= A.rows) continue;
            const double d = (double)A.at<uint8_t>(y, x) - (double)B.at<uint8_t>(v, u);
            s += d * d;
            ++n;
        }
    return n ? s / n : (double)A.cols * A.rows * 65025.0;
}

std::string Captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(PyramidMatchCost, EqualsNaiveSumsIncludingSparseAndNoOverlap) {
    std::mt19937 rng(3);
    for (int trial = 0; trial < 6; ++trial) {
        const int w = 9 + trial * 5, h = 7 + trial * 3;
        cv::Mat A(h, w, CV_8UC1), B(h, w, CV_8UC1);
        cv::randu(A, 0, 256);
        cv::randu(B, 0, 256);
        CGrayImage ga, gb;
        ToGray(A, &ga);
        ToGray(B, &gb);
        CPyramidMatch pm;
        for (int dy = -h; dy <= h; dy += 3)
            for (int dx = -w; dx <= w; dx += 2) {
                EXPECT_EQ(pm.MatchCost(&ga, &gb, dx, dy), NaiveCost(A, B, dx, dy, 1)) << dx << "," << dy;
                EXPECT_EQ(pm.MatchCostSparse(&ga, &gb, dx, dy), NaiveCost(A, B, dx, dy, 4)) << dx << "," << dy;
            }
        const double worst = (double)w * h * 65025.0;
        EXPECT_EQ(pm.MatchCost(&ga, &gb, w, 0), worst);
        EXPECT_EQ(pm.MatchCost(&ga, &gb, 0, -h), worst);
        // No sampled row in the overlap: rows 1..3 of A only meet B at dy = -(h - 3).
        EXPECT_EQ(pm.MatchCostSparse(&ga, &gb, 0, -(h - 3) + 0), NaiveCost(A, B, 0, -(h - 3), 4));
    }
}

TEST(PyramidMatchCost, ReadsThroughRegionOfInterestAndStride) {
    cv::Mat A(20, 30, CV_8UC1), B(20, 30, CV_8UC1);
    cv::randu(A, 0, 256);
    cv::randu(B, 0, 256);
    // Region views inside larger padded buffers give the costs of the packed images.
    CGrayImage pa, pb, va, vb;
    ToGray(A, &pa);
    ToGray(B, &pb);
    ASSERT_TRUE(va.Allocate(37, 25, 1));
    ASSERT_TRUE(vb.Allocate(37, 25, 1));
    memset(va.m_pData, 255, 37 * 25);
    memset(vb.m_pData, 0, 37 * 25);
    for (CGrayImage* v : {&va, &vb}) {
        v->m_nLeft = 4;
        v->m_nTop = 3;
        v->m_nRight = 34;
        v->m_nBottom = 23;
        v->m_nWidth = 30;
        v->m_nHeight = 20;
    }
    for (int y = 0; y < 20; ++y) {
        memcpy(va.m_pData + (y + 3) * 37 + 4, A.ptr(y), 30);
        memcpy(vb.m_pData + (y + 3) * 37 + 4, B.ptr(y), 30);
    }
    CPyramidMatch pm;
    for (int d : {-5, 0, 3})
        EXPECT_EQ(pm.MatchCost(&va, &vb, d, -d), pm.MatchCost(&pa, &pb, d, -d));
}

TEST(PyramidMatchSearch, FullSearchTieRuleRangeWarningAndOutOfRangeMove) {
    CPyramidMatch pm;
    // Columns alternate 0 / 255 and every row is the same: moves with even dx all cost 0, so the
    // first of them in scan order (dy = -3, dx = -2) wins and lies on the outer ring of R = 2.
    cv::Mat S(16, 16, CV_8UC1);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) S.at<uint8_t>(y, x) = (x % 2) ? 255 : 0;
    CGrayImage a, b;
    ToGray(S, &a);
    ToGray(S, &b);
    int32_t off[2] = {0, 0};
    std::string out = Captured([&] { pm.FullSearch(&a, &b, off, 2); });
    EXPECT_EQ(off[0], -2);
    EXPECT_EQ(off[1], -3);
    EXPECT_NE(out.find("Offset Out Of Range!!!"), std::string::npos);

    // R = 1 covers 5 x 5 moves and warns for a move of 2, which is taken.
    PyrPair p;
    p.Build(64, 48, 2, 0, 0);
    off[0] = off[1] = 0;
    out = Captured([&] { pm.FullSearch(&p.a[0], &p.b[0], off, 1); });
    EXPECT_EQ(off[0], 2);
    EXPECT_EQ(off[1], 0);
    EXPECT_NE(out.find("Offset Out Of Range!!!"), std::string::npos);
    off[0] = 1;
    out = Captured([&] { pm.FullSearch(&p.a[0], &p.b[0], off, 1); });
    EXPECT_EQ(off[0], 2);
    EXPECT_EQ(out.find("Out Of Range"), std::string::npos);
    // Sparse search finds the same move on texture.
    off[0] = 0;
    pm.FullSearchSparse(&p.a[0], &p.b[0], off, 1);
    EXPECT_EQ(off[0], 2);
}

TEST(PyramidMatchSearch, LocalStepsMoveOneAndTwoCells) {
    CPyramidMatch pm;
    PyrPair p;
    p.Build(96, 72, 2, -2, 0, 11, 3.0);
    int32_t off[2] = {0, 0};
    pm.LocalSearchStep(&p.a[0], &p.b[0], off);
    EXPECT_EQ(off[0], 1);
    EXPECT_EQ(off[1], -1);
    off[0] = off[1] = 0;
    pm.LocalSearch(&p.a[0], &p.b[0], off);
    EXPECT_EQ(off[0], 2);
    EXPECT_EQ(off[1], -2);
    // At the true offset neither step moves.
    pm.LocalSearch(&p.a[0], &p.b[0], off);
    pm.LocalSearchStep(&p.a[0], &p.b[0], off);
    EXPECT_EQ(off[0], 2);
    EXPECT_EQ(off[1], -2);
}

TEST(PyramidMatchSearch, EveryDriverRecoversKnownShifts) {
    CPyramidMatch pm;
    const int shifts[][2] = {{0, 0}, {6, -5}, {-9, 4}, {3, 11}};
    for (const auto& s : shifts) {
        PyrPair p;
        p.Build(160, 120, s[0], s[1], 2, 5, 1.5);
        cv::Mat fa, fb;
        ToMat(p.a[0]).convertTo(fa, CV_64F);
        ToMat(p.b[0]).convertTo(fb, CV_64F);
        const cv::Point2d pc = cv::phaseCorrelate(fa, fb);
        EXPECT_NEAR(pc.x, s[0], 1.0);
        EXPECT_NEAR(pc.y, s[1], 1.0);
        int32_t off[2];
        xlqtest::StdoutCapture capture1;
        ASSERT_TRUE(pm.PyramidOffset(p.a, p.b, 2, off, 2, 1));
        EXPECT_EQ(off[0], s[0]);
        EXPECT_EQ(off[1], s[1]);
        ASSERT_TRUE(pm.PyramidOffsetRange(p.a, p.b, 2, 0, off, 2, 1));
        EXPECT_EQ(off[0], s[0]);
        EXPECT_EQ(off[1], s[1]);
        // Stopping at level 1 gives level-0 pixels within one pixel.
        ASSERT_TRUE(pm.PyramidOffsetRange(p.a, p.b, 2, 1, off, 2, 2));
        EXPECT_NEAR(off[0], s[0], 1);
        EXPECT_NEAR(off[1], s[1], 1);
        ASSERT_TRUE(pm.PyramidOffsetSparse(p.a, p.b, 2, 1, off, 2, 1));
        EXPECT_EQ(off[0], s[0]);
        EXPECT_EQ(off[1], s[1]);
        // Refining a nearby offset.
        off[0] = s[0] + 3;
        off[1] = s[1] - 2;
        ASSERT_TRUE(pm.UpdateOffset(p.a, p.b, 3, off, 1));
        EXPECT_EQ(off[0], s[0]);
        EXPECT_EQ(off[1], s[1]);
        const std::string out = capture1.Take();
        EXPECT_NE(out.find("GlobalOffset=[" + std::to_string(s[0]) + "," + std::to_string(s[1]) + "]"),
                  std::string::npos);
    }
}

TEST(PyramidMatchSearch, DriverLinesStartOffsetsAndShifts) {
    CPyramidMatch pm;
    // Flat images: no move ever wins, so the lines show the start offsets and the shifts.
    CGrayImage a[3], b[3];
    for (int l = 0; l < 3; ++l) {
        ASSERT_TRUE(a[l].Allocate(64 >> l, 48 >> l, 1));
        ASSERT_TRUE(b[l].Allocate(64 >> l, 48 >> l, 1));
        memset(a[l].m_pData, 90, (size_t)(64 >> l) * (48 >> l));
        memset(b[l].m_pData, 90, (size_t)(64 >> l) * (48 >> l));
    }
    int32_t off[2] = {-5, 9};
    std::string out = Captured([&] { pm.UpdateOffset(a, b, 3, off, 1); });
    EXPECT_EQ(out,
              "Level2 Offset=[-2,2]\nLevel1 Offset=[-4,4]\nLevel0 Offset=[-8,8]\nUpdate GlobalOffset=[-8,8]\n");
    off[0] = 7;
    off[1] = -1;
    out = Captured([&] { pm.UpdateOffset(a, b, 0, off, 1); });
    EXPECT_EQ(out, "Update GlobalOffset=[7,-1]\n");
    EXPECT_EQ(off[0], 7);
    // Identical sizes start at 0; T < Bt searches nothing.
    out = Captured([&] { pm.PyramidOffsetRange(a, b, 1, 2, off, 2, 1); });
    EXPECT_EQ(out, "GlobalOffset=[0,0]\n");
    out = Captured([&] { pm.PyramidOffsetRange(a, b, 2, 0, off, 1, 1); });
    EXPECT_EQ(out, "Level2 Offset=[0,0]\nLevel1 Offset=[0,0]\nLevel0 Offset=[0,0]\nGlobalOffset=[0,0]\n");
    // The exhaustive search starts from the worst cost: on flat images every move ties and the
    // first in scan order is taken on every level.
    out = Captured([&] { pm.PyramidOffset(a, b, 1, off, 1, 1); });
    EXPECT_EQ(out,
              "Offset Out Of Range!!!\nLevel1 Offset=[-2,-2]\nOffset Out Of Range!!!\nLevel0 Offset=[-6,-6]\n"
              "GlobalOffset=[-6,-6]\n");
    // A larger B starts centred: (80 - 64) / 8 = 2 on level 2.
    CGrayImage wide;
    ASSERT_TRUE(wide.Allocate(80, 48, 1));
    memset(wide.m_pData, 90, 80 * 48);
    int32_t o2[2];
    out = Captured([&] { pm.PyramidOffsetRange(a, &wide, 2, 3, o2, 1, 1); });
    EXPECT_EQ(out, "GlobalOffset=[8,0]\n");
    EXPECT_FALSE(pm.PyramidOffset(a, b, -1, off, 1, 1));
}

TEST(PyramidMatchPairs, MutualMatchingRules) {
    CPyramidMatch pm;
    auto blank = [](CGrayImage* g) {
        ASSERT_TRUE(g->Allocate(48, 40, 1));
        memset(g->m_pData, 50, 48 * 40);
    };
    auto dot = [](CGrayImage* g, int x, int y, int v) { g->m_pData[y * g->m_nStride + x] = (uint8_t)v; };
    {
        // Two identical keypoints of A near one of B: the first pass pairs neither, the second
        // pairs the B keypoint with the earlier one.
        CGrayImage A, B;
        blank(&A);
        blank(&B);
        dot(&A, 20, 20, 200);
        dot(&A, 24, 20, 200);
        dot(&B, 22, 20, 200);
        FeaturePoint pa[2] = {{20, 20, 0, 5}, {24, 20, 0, 5}}, pb[1] = {{22, 20, 0, 5}};
        MatchedPointPair m[2];
        int32_t n = -1;
        pm.MatchFeaturesMutual(&A, &B, pa, 2, pb, 1, m, &n, 0, 0, 3, 1);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(m[0].xA, 20);
        EXPECT_EQ(m[0].xB, 22);
        EXPECT_EQ(pa[0].tag, 0);
        EXPECT_EQ(pa[1].tag, -1);
        EXPECT_EQ(pb[0].tag, 0);
    }
    {
        // A keypoint of B paired in the first pass is not a candidate again.
        CGrayImage A, B;
        blank(&A);
        blank(&B);
        dot(&A, 20, 20, 200);
        dot(&A, 24, 20, 120);
        dot(&B, 22, 20, 200);
        FeaturePoint pa[2] = {{20, 20, 0, 0}, {24, 20, 0, 0}}, pb[1] = {{22, 20, 0, 0}};
        MatchedPointPair m[2];
        int32_t n = 0;
        pm.MatchFeaturesMutual(&A, &B, pa, 2, pb, 1, m, &n, 0, 0, 3, 1);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(m[0].xA, 20);
        EXPECT_EQ(pa[1].tag, -1);
    }
    {
        // Prediction by the offset on a half-size level (q = 2), window inclusive at b.
        CGrayImage A, B;
        blank(&A);
        blank(&B);
        dot(&A, 10, 10, 200);
        dot(&B, 14, 9, 200);
        FeaturePoint pa[1] = {{20, 20, 0, 0}}, pb[1] = {{28, 18, 0, 0}};
        MatchedPointPair m[1];
        int32_t n = 0;
        // (20 + 6) / 2 + 0.5 -> 13: one level pixel from 14 in x.
        pm.MatchFeaturesMutual(&A, &B, pa, 1, pb, 1, m, &n, 6.0f, -2.0f, 1, 2);
        ASSERT_EQ(n, 1);
        EXPECT_EQ(m[0].xB, 28);
        EXPECT_EQ(m[0].yB, 18);
        pm.MatchFeaturesMutual(&A, &B, pa, 1, pb, 1, m, &n, 4.0f, -2.0f, 1, 2);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(pa[0].tag, -1);
    }
}

TEST(PyramidMatchPairs, MutualMatchingOnShiftedTexture) {
    CPyramidMatch pm;
    PyrPair p;
    p.Build(160, 120, 5, -3, 1);
    CFeaturePointDetection det;
    det.CreateFilter();
    std::vector<FeaturePoint> fa(4096), fb(4096);
    int32_t na = 0, nb = 0;
    ASSERT_TRUE(det.DetectCornersFull(&p.a[0], fa.data(), &na, 4096));
    ASSERT_TRUE(det.DetectCornersFull(&p.b[0], fb.data(), &nb, 4096));
    ASSERT_GT(na, 20);
    std::vector<MatchedPointPair> m((size_t)std::min(na, nb));
    int32_t n = 0;
    pm.MatchFeaturesMutual(&p.a[0], &p.b[0], fa.data(), na, fb.data(), nb, m.data(), &n, 5, -3, 2, 1);
    ASSERT_GT(n, na / 2);
    for (int32_t k = 0; k < n; ++k) {
        EXPECT_EQ(m[k].xB - m[k].xA, 5);
        EXPECT_EQ(m[k].yB - m[k].yA, -3);
    }
}

TEST(PyramidMatchPairs, RefineKeepsOrderCorrectsAndDrops) {
    CPyramidMatch pm;
    PyrPair p;
    p.Build(160, 120, 4, 3, 2, 9);
    const float dx = 4, dy = 3;
    std::vector<MatchedPointPair> in = {
        {40, 30, 40 + dx, 30 + dy},       // exact
        {70, 50, 70 + dx + 10, 50 + dy},  // B end 10 px off: dropped
        {100, 60, 100 + dx + 1, 60 + dy}, // B end 1 px off: corrected
        {120, 90, 120 + dx, 90 + dy},     // exact
    };
    for (int L : {0, 2}) {
        std::vector<MatchedPointPair> m = in;
        // On level 0 alone the 5 x 5 square cannot reach the true end of the 10-pixel pair.
        if (L == 0) m.erase(m.begin() + 1);
        int32_t n = (int32_t)m.size();
        ASSERT_TRUE(pm.RefineMatches(p.a, p.b, L, m.data(), &n, 2.0f));
        ASSERT_EQ(n, 3) << L;
        EXPECT_EQ(m[0].xA, 40);
        EXPECT_EQ(m[0].xB, 40 + dx);
        EXPECT_EQ(m[1].xA, 100);
        EXPECT_EQ(m[1].xB - m[1].xA, dx) << L;
        EXPECT_EQ(m[1].yB - m[1].yA, dy) << L;
        EXPECT_EQ(m[2].xA, 120);
        EXPECT_EQ(m[2].yB, 90 + dy);
    }
    int32_t n = 4;
    std::vector<MatchedPointPair> m = in;
    EXPECT_FALSE(pm.RefineMatches(p.a, p.b, -1, m.data(), &n, 2.0f));
    EXPECT_EQ(n, 4);
}

TEST(PyramidMatchPairs, DumpColoursEachPairWithStepOne) {
    const ScratchFolder scratch;
    ASSERT_TRUE(scratch.Ok());
    const std::string& dir = scratch.Path();
    CGrayImage g;
    ASSERT_TRUE(g.Allocate(40, 30, 1));
    memset(g.m_pData, 77, 40 * 30);
    std::vector<MatchedPointPair> m;
    for (int k = 0; k < 6; ++k) m.push_back({(float)(4 + 6 * k), 5.4f, (float)(3 + 6 * k), 20.6f});
    CPyramidMatch pm;
    for (int side : {0, 1}) {
        const std::string path = dir + "/m" + std::to_string(side) + ".bmp";
        ASSERT_TRUE(pm.DumpMatches(path.c_str(), &g, m.data(), 6, 1, 1, side));
        const cv::Mat img = cv::imread(dir + "/m" + std::to_string(side) + "_opt.bmp", cv::IMREAD_UNCHANGED);
        ASSERT_EQ(img.rows, 30);
        ASSERT_EQ(img.channels(), 3);
        for (int k = 0; k < 6; ++k) {
            const int x = side == 0 ? 4 + 6 * k : 3 + 6 * k, y = side == 0 ? 5 : 21;
            for (auto pt : {cv::Point(x, y), cv::Point(x - 1, y), cv::Point(x, y + 1)}) {
                const cv::Vec3b c = img.at<cv::Vec3b>(pt);
                EXPECT_EQ(c[0], k);
                EXPECT_EQ(c[1], 2 * k);
                EXPECT_EQ(c[2], 255 - 3 * k);
            }
        }
        EXPECT_EQ(img.at<cv::Vec3b>(0, 39)[0], 77);
    }
}

namespace {

// Pairs whose B ends are H applied to the A ends (centred on (cx, cy)).
std::vector<MatchedPointPair> HomographyPairs(int n, const double h[9], float cx, float cy, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> ux(0, 640), uy(0, 480);
    std::vector<MatchedPointPair> v;
    for (int i = 0; i < n; ++i) {
        const float x = ux(rng), y = uy(rng);
        const double sx = x - cx, sy = y - cy;
        const double w = h[6] * sx + h[7] * sy + h[8];
        const double X = (h[0] * sx + h[1] * sy + h[2]) / w, Y = (h[3] * sx + h[4] * sy + h[5]) / w;
        v.push_back({x, y, (float)X + cx, (float)Y + cy});
    }
    return v;
}

const double kH[9] = {1.01, 0.02, 6.5, -0.015, 0.99, -3.25, 1e-5, -2e-5, 1.0};

}  // namespace

TEST(PyramidMatchRansac, ExactDataReturnsInitialFitWithoutSampling) {
    CPyramidMatch pm;
    const auto v = HomographyPairs(40, kH, 320, 240, 1);
    const float gates[2] = {4.0f, 4.0f};
    CMatrix H(3, 3);
    const std::minstd_rand before = PyramidMatchSampleGenerator();
    int k = 0;
    const std::string out = Captured([&] { k = pm.EstimateHomographyRansac(v.data(), 40, H, 100, gates, 320, 240); });
    EXPECT_EQ(k, 40);
    EXPECT_EQ(out.find("Init RANSAC: BestMatchNum=40 fBestE="), 0u) << out;
    EXPECT_EQ(out.find("RANSAC0"), std::string::npos);
    EXPECT_TRUE(PyramidMatchSampleGenerator() == before);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(H[r][c] / H[2][2], kH[r * 3 + c], 1e-4) << r << c;
}

TEST(PyramidMatchRansac, SamplesAtNinetyFivePercentAndContinuesTheDraws) {
    CPyramidMatch pm;
    auto v = HomographyPairs(20, kH, 320, 240, 2);
    v[7].xB += 3.0f;  // 19 of 20 inliers: not more than 95 %
    const float gates[2] = {4.0f, 4.0f};
    CMatrix H(3, 3);
    srand(77);
    const int r0 = rand();
    srand(77);
    std::minstd_rand g = PyramidMatchSampleGenerator();
    EXPECT_EQ(pm.EstimateHomographyRansac(v.data(), 20, H, 10, gates, 320, 240), 19);
    // Ten samples of four draws each, from where the sequence stood.
    g.discard(40);
    EXPECT_TRUE(PyramidMatchSampleGenerator() == g);
    // A second call draws the next forty values, not the same ones.
    EXPECT_EQ(pm.EstimateHomographyRansac(v.data(), 20, H, 10, gates, 320, 240), 19);
    g.discard(40);
    EXPECT_TRUE(PyramidMatchSampleGenerator() == g);
    // The process-wide sequence is untouched.
    EXPECT_EQ(rand(), r0);
    // Iteration count 0 ends after the initial fit.
    const std::minstd_rand before = PyramidMatchSampleGenerator();
    EXPECT_EQ(pm.EstimateHomographyRansac(v.data(), 20, H, 0, gates, 320, 240), 19);
    EXPECT_TRUE(PyramidMatchSampleGenerator() == before);
}

TEST(PyramidMatchRansac, SamplingBeatsASkewedInitialFit) {
    CPyramidMatch pm;
    auto v = HomographyPairs(60, kH, 320, 240, 3);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> e(-12.0f, 12.0f);
    for (int i = 0; i < 60; i += 4) {
        v[i].xB += e(rng) + (e(rng) > 0 ? 25.0f : -25.0f);
        v[i].yB += e(rng);
    }
    const float gates[2] = {2.0f, 2.0f};
    CMatrix H(3, 3);
    int k = 0;
    const std::string out = Captured([&] { k = pm.EstimateHomographyRansac(v.data(), 60, H, 200, gates, 320, 240); });
    EXPECT_EQ(k, 45);
    EXPECT_NE(out.find("\nRANSAC"), std::string::npos);
    // A sample only replaces the best with strictly more inliers: the printed counts rise.
    int last = -1, lines = 0;
    for (size_t p = out.find("BestMatchNum="); p != std::string::npos; p = out.find("BestMatchNum=", p + 1)) {
        const int n = atoi(out.c_str() + p + 13);
        EXPECT_GT(n, last) << out;
        last = n;
        ++lines;
    }
    EXPECT_GE(lines, 2);
    EXPECT_EQ(last, 45);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(H[r][c] / H[2][2], kH[r * 3 + c], 1e-3) << out;
}

TEST(PyramidMatchRansac, RefusesTooFewOrTooManyPairsAndDegenerateSets) {
    CPyramidMatch pm;
    const float gates[2] = {4.0f, 4.0f};
    CMatrix H(3, 3);
    const auto big = HomographyPairs(4097, kH, 320, 240, 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pm.EstimateHomographyRansac(big.data(), 4097, H, 10, gates, 320, 240), -1);
    EXPECT_EQ(pm.EstimateHomographyRansac(big.data(), 3, H, 10, gates, 320, 240), -1);
    std::vector<MatchedPointPair> same(10, MatchedPointPair{5, 5, 6, 6});
    EXPECT_EQ(pm.EstimateHomographyRansac(same.data(), 10, H, 10, gates, 320, 240), -1);
    // Exactly 4 inliers of the initial fit is not enough.
    const auto four = HomographyPairs(5, kH, 320, 240, 6);
    auto v = four;
    v[4].xB += 100.0f;
    EXPECT_EQ(pm.EstimateHomographyRansac(v.data(), 5, H, 10, gates, 320, 240), -1);
    testing::internal::GetCapturedStdout();
    const auto ok = HomographyPairs(4096, kH, 320, 240, 4);
    testing::internal::CaptureStdout();
    EXPECT_EQ(pm.EstimateHomographyRansac(ok.data(), 4096, H, 10, gates, 320, 240), 4096);
    testing::internal::GetCapturedStdout();
}
