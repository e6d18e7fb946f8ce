// YUV420 global alignment flows (chained and reference-anchored), the serial SSD matcher and
// refinement with the older pair matcher, and the pyramid building and detection helpers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "AlignTestUtil.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "tests/CaptureGuard.h"

using aligntest::BuildLevelsConsecutive;
using aligntest::ScratchFolder;
using aligntest::TestParams;
using aligntest::TexturedScene;
using aligntest::ToGray;
using aligntest::ToMat;

namespace {

// YUV420 frames of one scene, frame i showing the scene moved by -shift[i]; flat chroma.
struct YuvBurst {
    std::vector<CYUV420Image> frames;
    void Build(int w, int h, const std::vector<cv::Point>& shifts, uint32_t seed = 41) {
        const int m = 40;
        const cv::Mat scene = TexturedScene(w + 2 * m, h + 2 * m, seed, 500);
        frames = std::vector<CYUV420Image>(shifts.size());
        for (size_t i = 0; i < shifts.size(); ++i) {
            ASSERT_TRUE(frames[i].AllocateSemiPlanar(w, h));
            for (int y = 0; y < h; ++y)
                memcpy(frames[i].GetYRow(y), scene.ptr(y + m + shifts[i].y) + m + shifts[i].x, (size_t)w);
            for (int y = 0; y < h / 2; ++y) memset(frames[i].GetUVRow(y), 128, (size_t)w);
        }
    }
    cv::Mat Luma(int i) {
        const int w = frames[i].m_nRight - frames[i].m_nLeft, h = frames[i].m_nBottom - frames[i].m_nTop;
        cv::Mat m(h, w, CV_8UC1);
        for (int y = 0; y < h; ++y) memcpy(m.ptr(y), frames[i].GetYRow(y), (size_t)w);
        return m;
    }
};

// Largest luma difference to the reference inside the (eroded, full-size) mask of frame j.
double WarpError(YuvBurst& b, int j, int ref, const CGrayImage& mask) {
    cv::Mat m;
    cv::resize(ToMat(mask), m, b.Luma(ref).size(), 0, 0, cv::INTER_NEAREST);
    cv::erode(m, m, cv::Mat(), cv::Point(-1, -1), 3);
    cv::Mat d;
    cv::absdiff(b.Luma(j), b.Luma(ref), d);
    double mx = 0;
    cv::minMaxLoc(d, nullptr, &mx, nullptr, nullptr, m);
    return mx;
}

}  // namespace

TEST(GlobalAlignYUV420, ChainedAndReferenceAnchoredFlowsAlignAShiftedBurst) {
    const int w = 320, h = 240;
    const std::vector<cv::Point> shifts = {{0, 0}, {4, -3}, {1, 2}, {-2, 0}};
    for (int anchored : {0, 1}) {
        for (int ref : {0, 2}) {
            YuvBurst b;
            b.Build(w, h, shifts);
            CMultipleImagesAlignFilterOpt af;
            TestParams(af);
            af.nMinFeatureNum = 16;
            CGrayImage masks[4];
            int32_t range[2] = {0, 4};
            testing::internal::CaptureStdout();
            const bool ok = anchored ? af.GlobalAlignYUV420ToRef(b.frames.data(), 4, ref, masks, range)
                                     : af.GlobalAlignYUV420(b.frames.data(), 4, ref, masks, range);
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << out;
            EXPECT_EQ(out.find("fail"), std::string::npos) << out;
            EXPECT_EQ(range[0], 0);
            EXPECT_EQ(range[1], 4);
            for (int i = 0; i < 4; ++i) {
                if (anchored && i == ref) continue;
                if (!anchored && i == 3) continue;
                // Chained: frame i + 1 to frame i; anchored: the reference to frame i.
                const cv::Point d = anchored ? shifts[ref] - shifts[i] : shifts[i + 1] - shifts[i];
                const CMatrix& H = af.m_HomographyMatrix[i];
                EXPECT_NEAR(H[0][2] / H[2][2], d.x, 0.15) << anchored << ref << i;
                EXPECT_NEAR(H[1][2] / H[2][2], d.y, 0.15) << anchored << ref << i;
            }
            for (int j = 0; j < 4; ++j) {
                EXPECT_EQ(masks[j].m_nWidth, (w + 1) / 2);
                EXPECT_EQ(masks[j].m_nHeight, (h + 1) / 2);
                if (j != ref) {
                    EXPECT_LE(WarpError(b, j, ref, masks[j]), 3.0) << anchored << ref << j;
                }
            }
            EXPECT_LT(cv::countNonZero(ToMat(masks[ref])), (w / 2) * (h / 2));
        }
    }
}

TEST(GlobalAlignYUV420, SingleFrameDropRangeTranslationFallbackAndRefusal) {
    const int w = 320, h = 240;
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    af.nMinFeatureNum = 16;
    {
        YuvBurst b;
        b.Build(w, h, {{0, 0}});
        CGrayImage masks[1];
        int32_t range[2] = {0, 1};
        xlqtest::StdoutCapture capture1;
        ASSERT_TRUE(af.GlobalAlignYUV420(b.frames.data(), 1, 0, masks, range));
        ASSERT_TRUE(af.GlobalAlignYUV420ToRef(b.frames.data(), 1, 0, masks, range));
        capture1.Take();
        EXPECT_EQ(cv::countNonZero(ToMat(masks[0])), ((w + 1) / 2) * ((h + 1) / 2));
    }
    {
        // The last frame is flat: with drops on, pair (1, 2) narrows the end to 2.
        YuvBurst b;
        b.Build(w, h, {{0, 0}, {3, 1}, {0, 0}});
        for (int y = 0; y < h; ++y) memset(b.frames[2].GetYRow(y), 100, (size_t)w);
        af.bDropAlignFail = 1;
        CGrayImage masks[3];
        int32_t range[2] = {0, 3};
        xlqtest::StdoutCapture capture2;
        ASSERT_TRUE(af.GlobalAlignYUV420(b.frames.data(), 3, 0, masks, range));
        std::string out = capture2.Take();
        EXPECT_NE(out.find("Pyramid Match 1 with 2 fail"), std::string::npos);
        EXPECT_EQ(range[0], 0);
        EXPECT_EQ(range[1], 2);
        EXPECT_EQ(af.m_HomographyMatrix[1][0][2], 0.0);
        // Anchored with reference 2 (the flat frame): frames 0 and 1 fail, first becomes 2.
        YuvBurst c;
        c.Build(w, h, {{0, 0}, {3, 1}, {0, 0}});
        for (int y = 0; y < h; ++y) memset(c.frames[2].GetYRow(y), 100, (size_t)w);
        range[0] = 0;
        range[1] = 3;
        testing::internal::CaptureStdout();
        const bool ok = af.GlobalAlignYUV420ToRef(c.frames.data(), 3, 2, masks, range);
        out = testing::internal::GetCapturedStdout();
        if (ok) {
            EXPECT_EQ(range[0], 2);
            EXPECT_NE(out.find("Pyramid Match 0 with 1 fail"), std::string::npos);
            EXPECT_NE(out.find("Pyramid Match 1 with 2 fail"), std::string::npos);
        } else {
            // No reference features at all.
            EXPECT_NE(out.find("Detecting Feature points fail, 1-th"), std::string::npos);
        }
    }
    {
        // Matching refused (too many pairs required): the translation search stands in.
        YuvBurst b;
        b.Build(w, h, {{0, 0}, {5, -3}});
        af.bDropAlignFail = 0;
        af.bEstimateGlobalOffsetEnable = 1;
        af.nMinFeatureNum = 1024;
        CGrayImage masks[2];
        int32_t range[2] = {0, 2};
        xlqtest::StdoutCapture capture3;
        ASSERT_TRUE(af.GlobalAlignYUV420(b.frames.data(), 2, 0, masks, range));
        const std::string out = capture3.Take();
        EXPECT_NE(out.find("Estimated GlobalOffset: 5, -3"), std::string::npos) << out;
        EXPECT_EQ(af.m_HomographyMatrix[0][0][2], 5.0);
        EXPECT_EQ(af.m_HomographyMatrix[0][1][2], -3.0);
        EXPECT_LE(WarpError(b, 1, 0, masks[1]), 3.0);
        // Without the search: the identity.
        af.bEstimateGlobalOffsetEnable = 0;
        xlqtest::StdoutCapture capture4;
        ASSERT_TRUE(af.GlobalAlignYUV420ToRef(b.frames.data(), 2, 0, masks, range));
        capture4.Take();
        EXPECT_EQ(af.m_HomographyMatrix[1][0][2], 0.0);
        EXPECT_EQ(af.m_HomographyMatrix[1][0][0], 1.0);
    }
    {
        // 200 x 150 frames with nFeatureMatchLevel 8 and the box halving: level 7 is 1 x 1 and
        // level 8 empty (0 x 0). Detection there finds nothing, so the chained flow falls back to
        // the translation search, which finds the shift from the finer levels; the anchored flow
        // has no reference features and stops before warping anything.
        YuvBurst b;
        b.Build(200, 150, {{0, 0}, {5, -3}});
        const std::vector<uint8_t> before = std::vector<uint8_t>(b.frames[1].GetYRow(0), b.frames[1].GetYRow(0) + 200);
        af.nFeatureMatchLevel = 8;
        af.bSimpleHVDownForHDRHomo = 1;
        af.bDropAlignFail = 0;
        af.bEstimateGlobalOffsetEnable = 1;
        af.nMinFeatureNum = 16;
        CGrayImage masks[2];
        int32_t range[2] = {0, 2};
        xlqtest::StdoutCapture capture5;
        ASSERT_TRUE(af.GlobalAlignYUV420(b.frames.data(), 2, 0, masks, range));
        std::string out = capture5.Take();
        EXPECT_NE(out.find("Pyramid Match 0 with 1 fail"), std::string::npos) << out;
        EXPECT_NE(out.find("Estimated GlobalOffset: 5, -3"), std::string::npos) << out;
        EXPECT_EQ(af.m_HomographyMatrix[0][0][2], 5.0);
        EXPECT_EQ(af.m_HomographyMatrix[0][1][2], -3.0);
        EXPECT_LE(WarpError(b, 1, 0, masks[1]), 3.0);
        YuvBurst c;
        c.Build(200, 150, {{0, 0}, {5, -3}});
        xlqtest::StdoutCapture capture6;
        EXPECT_FALSE(af.GlobalAlignYUV420ToRef(c.frames.data(), 2, 0, masks, range));
        out = capture6.Take();
        EXPECT_NE(out.find("Detecting Feature points fail, 1-th"), std::string::npos) << out;
        EXPECT_TRUE(std::equal(before.begin(), before.end(), c.frames[1].GetYRow(0)));
        af.nFeatureMatchLevel = 2;
    }
    {
        YuvBurst b;
        b.Build(w, h, {{0, 0}, {1, 1}});
        CGrayImage masks[2];
        int32_t range[2] = {0, 2};
        testing::internal::CaptureStdout();
        EXPECT_FALSE(af.GlobalAlignYUV420(b.frames.data(), 2, 2, masks, range));
        EXPECT_FALSE(af.GlobalAlignYUV420ToRef(b.frames.data(), 9, 0, masks, range));
        EXPECT_FALSE(af.GlobalAlignYUV420(b.frames.data(), 2, 0, masks, nullptr));
        testing::internal::GetCapturedStdout();
    }
}

namespace {

struct PyrPair {
    CGrayImage a[4], b[4];
    void Build(int w, int h, int dx, int dy, int L) {
        const cv::Mat s = TexturedScene(w + 80, h + 80, 21, 500);
        ToGray(s(cv::Rect(40, 40, w, h)).clone(), &a[0]);
        ToGray(s(cv::Rect(40 - dx, 40 - dy, w, h)).clone(), &b[0]);
        BuildLevelsConsecutive(a, L);
        BuildLevelsConsecutive(b, L);
    }
};

}  // namespace

TEST(SerialMatch, SsdPairsAgreeWithTheParallelMatcherAndRefinementLevels) {
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    PyrPair p;
    p.Build(512, 384, 8, -4, 2);
    std::vector<FeaturePoint> fa(8192), fb(8192);
    int32_t na = 0, nb = 0;
    ASSERT_TRUE(af.DetectFramePyramidFeatures(p.a, 2, 0, 0, 128, 96, fa.data(), &na, 8192));
    ASSERT_TRUE(af.DetectFramePyramidFeatures(p.b, 2, 0, 0, 128, 96, fb.data(), &nb, 8192));
    ASSERT_GT(na, 40);
    std::vector<FeaturePoint> l1(2 * 8192), l2(2 * 8192);
    MatchList ssd{l1.data(), l1.data() + 8192}, par{l2.data(), l2.data() + 8192};
    int32_t ns = 0, np = 0;
    std::vector<FeaturePoint> fa2 = fa, fb2 = fb;
    testing::internal::CaptureStdout();
    EXPECT_TRUE(af.FindInitMatchPairSSD(&p.a[2], &p.b[2], fa.data(), na, fb.data(), nb, &ssd, &ns, 0, 0, 2));
    EXPECT_TRUE(af.FindInitMatchPair(&p.a[2], &p.b[2], fa2.data(), na, fb2.data(), nb, &par, &np, 0, 0, 2));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Match Pair=" + std::to_string(ns) + ", MinMatchPair=32"), std::string::npos);
    // Away from the borders (where the windows differ) and where no second-frame feature is
    // claimed twice, both matchers give the same pairs.
    std::set<std::pair<int, int>> parPairs, ssdPairs, claimed, twice;
    for (int k = 0; k < np; ++k) {
        const int key = par.pB[k].x * 100000 + par.pB[k].y;
        if (!claimed.insert({key, 0}).second) twice.insert({key, 0});
    }
    auto inner = [](const FeaturePoint& f) { return f.x >= 120 && f.x < 392 && f.y >= 120 && f.y < 264; };
    for (int k = 0; k < np; ++k)
        if (inner(par.pA[k]) && !twice.count({par.pB[k].x * 100000 + par.pB[k].y, 0}))
            parPairs.insert({par.pA[k].x * 100000 + par.pA[k].y, par.pB[k].x * 100000 + par.pB[k].y});
    for (int k = 0; k < ns; ++k) {
        if (inner(ssd.pA[k])) {
            EXPECT_EQ(ssd.pB[k].x - ssd.pA[k].x, 8);
            EXPECT_EQ(ssd.pB[k].y - ssd.pA[k].y, -4);
        }
        if (inner(ssd.pA[k]) && !twice.count({ssd.pB[k].x * 100000 + ssd.pB[k].y, 0}))
            ssdPairs.insert({ssd.pA[k].x * 100000 + ssd.pA[k].y, ssd.pB[k].x * 100000 + ssd.pB[k].y});
    }
    EXPECT_EQ(ssdPairs, parPairs);
    EXPECT_GT(ssdPairs.size(), 10u);
    // Serial refinement from level m equals the parallel one from level m + 1.
    for (int m : {0, 1}) {
        std::vector<FeaturePoint> c1 = l1, c2 = l1;
        MatchList r1{c1.data(), c1.data() + 8192}, r2{c2.data(), c2.data() + 8192};
        int32_t n1 = ns, n2 = ns;
        af.nMatchLevel = m;
        testing::internal::CaptureStdout();
        af.RefineMatchPairPyramid(p.a, p.b, 3, &r1, &n1);
        af.nMatchLevel = m + 1;
        af.RefineMatchPairPyramids(p.a, p.b, 3, &r2, &n2);
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(n1, n2) << m;
        for (int k = 0; k < n1; ++k) {
            EXPECT_EQ(c1[k].x, c2[k].x);
            EXPECT_EQ(c1[k].y, c2[k].y);
            EXPECT_EQ(c1[8192 + k].x, c2[8192 + k].x);
            EXPECT_EQ(c1[8192 + k].y, c2[8192 + k].y);
        }
    }
    // A deeper nMatchLevel than the levels held starts at the top level, with a line.
    af.nMatchLevel = 6;
    int32_t n3 = ns;
    testing::internal::CaptureStdout();
    af.RefineMatchPairPyramid(p.a, p.b, 3, &ssd, &n3);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("deeper than"), std::string::npos);
    // A window taller than wide (Y > X) and empty lists.
    af.nMaxSearchX = 3;
    af.nMaxSearchY = 40;
    testing::internal::CaptureStdout();
    af.FindInitMatchPairSSD(&p.a[2], &p.b[2], fa.data(), na, fb.data(), nb, &ssd, &ns, 0, 0, 2);
    EXPECT_FALSE(af.FindInitMatchPairSSD(&p.a[2], &p.b[2], fa.data(), 0, fb.data(), nb, &ssd, &ns, 0, 0, 2));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(ns, 0);
}

TEST(SerialMatch, OlderPairMatcherFindsTheTranslation) {
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    PyrPair p;
    p.Build(320, 240, -5, 3, 2);
    af.nMinFeatureNum = 16;
    CMatrix H(3, 3);
    testing::internal::CaptureStdout();
    const bool ok = af.PyramidMatchHomographyLegacy(p.a, p.b, H);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << out;
    EXPECT_NE(out.find("Refine: nMatchPair="), std::string::npos);
    EXPECT_NEAR(H[0][2] / H[2][2], 5.0, 0.1);
    EXPECT_NEAR(H[1][2] / H[2][2], -3.0, 0.1);
}

// One frame on its own: white squares on black (corners on multiples of 4, so they survive two
// halvings), its own pyramid, the histogram of the chosen level and the carried corners.
TEST(AlignPyramids, SingleFrameDetectionWithItsHistogram) {
    const int W = 320, H = 240;
    cv::Mat m(H, W, CV_8UC1, cv::Scalar(0));
    std::vector<cv::Point> corners;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 4; ++c) {
            const cv::Rect sq(24 + 76 * c, 24 + 72 * r, 36, 32);
            cv::rectangle(m, sq, cv::Scalar(255), cv::FILLED);
            for (cv::Point p : {sq.tl(), cv::Point(sq.br().x - 1, sq.y), cv::Point(sq.x, sq.br().y - 1), sq.br() - cv::Point(1, 1)})
                corners.push_back(p);
        }
    CGrayImage src;
    ToGray(m, &src);
    auto naiveCdf = [](const cv::Mat& img, int k) {
        return (double)cv::countNonZero(img <= k) / (double)img.total();
    };
    struct Case {
        int histLevel, usedLevel;
    };
    for (const Case c : {Case{0, 0}, Case{1, 1}, Case{7, 2}}) {  // 7 reads the deepest level built, 2
        CMultipleImagesAlignFilterOpt af;
        TestParams(af);  // matching level 2
        af.nHistogramMatchingLevel = c.histLevel;
        CGrayImage pyr[3];
        float cdf[256];
        FeaturePoint* pts = nullptr;
        int32_t n = -1;
        xlqtest::StdoutCapture capture5;
        ASSERT_TRUE(af.PyramidFeatureDetectSingle(&src, pyr, cdf, &pts, &n));
        const std::string out = capture5.Take();
        EXPECT_NE(out.find("m_nHistogramMatchingLevel " + std::to_string(c.histLevel) + "\n"), std::string::npos);
        ASSERT_NE(pts, nullptr);
        EXPECT_EQ(pyr[2].m_nWidth, W / 4);
        EXPECT_EQ(cv::norm(ToMat(pyr[0]), m, cv::NORM_INF), 0.0);
        const cv::Mat level = ToMat(pyr[c.usedLevel]);
        for (int k = 0; k < 256; k += 15) EXPECT_NEAR(cdf[k], naiveCdf(level, k), 1e-6) << c.histLevel << " " << k;
        // Every point near a square corner, and every corner found.
        ASSERT_GT(n, 0);
        std::vector<bool> found(corners.size(), false);
        for (int32_t k = 0; k < n; ++k) {
            double best = 1e9;
            size_t which = 0;
            for (size_t q = 0; q < corners.size(); ++q) {
                const double d = std::hypot(pts[k].x - corners[q].x, pts[k].y - corners[q].y);
                if (d < best) best = d, which = q;
            }
            EXPECT_LE(best, 1.5) << "point " << k << " at " << pts[k].x << "," << pts[k].y;
            found[which] = found[which] || best <= 1.5;
        }
        for (size_t q = 0; q < corners.size(); ++q) EXPECT_TRUE(found[q]) << corners[q];
        // The same points as the detection and carry of the frame-pyramid form on that pyramid.
        std::vector<FeaturePoint> ref(8192);
        int32_t nr = 0;
        ASSERT_TRUE(af.DetectFramePyramidFeatures(pyr, 2, 0, 0, W >> 2, H >> 2, ref.data(), &nr, 8192));
        ASSERT_EQ(nr, n);
        EXPECT_EQ(0, memcmp(ref.data(), pts, sizeof(FeaturePoint) * (size_t)n));
        delete[] pts;
    }
    // Refusals: nothing handed over.
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    CGrayImage pyr[16];
    float cdf[256];
    FeaturePoint* pts = reinterpret_cast<FeaturePoint*>(&af);
    int32_t n = 0;
    EXPECT_FALSE(af.PyramidFeatureDetectSingle(nullptr, pyr, cdf, &pts, &n));
    EXPECT_EQ(pts, nullptr);
    af.nFeatureMatchLevel = 16;
    EXPECT_FALSE(af.PyramidFeatureDetectSingle(&src, pyr, cdf, &pts, &n));
    EXPECT_EQ(pts, nullptr);
}

TEST(AlignPyramids, BuildDetectAndMapHelpers) {
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    cv::Mat m = TexturedScene(101, 75, 3);
    CGrayImage src, pyr[3];
    ToGray(m, &src);
    af.bSimpleHVDownForHDRHomo = 1;
    ASSERT_TRUE(af.BuildAlignPyramid(&src, pyr, 2));
    EXPECT_EQ(pyr[1].m_nWidth, 50);
    EXPECT_EQ(pyr[1].m_nHeight, 37);
    EXPECT_EQ(pyr[2].m_nWidth, 25);
    af.bSimpleHVDownForHDRHomo = 0;
    ASSERT_TRUE(af.BuildAlignPyramidFromBuffer(&src, pyr, 1));
    EXPECT_EQ(pyr[1].m_nWidth, 51);
    EXPECT_EQ(pyr[1].m_nHeight, 38);
    EXPECT_EQ(cv::norm(ToMat(pyr[0]), m, cv::NORM_INF), 0.0);
    CGrayImage only[1];
    ASSERT_TRUE(af.BuildAlignPyramid(&src, only, 0));
    EXPECT_EQ(cv::norm(ToMat(only[0]), m, cv::NORM_INF), 0.0);
    // Level 0 detection: no carry-up, the points of the plain detector.
    std::vector<FeaturePoint> f1(4096), f2(4096);
    int32_t n1 = 0, n2 = 0;
    ASSERT_TRUE(af.DetectFramePyramidFeatures(pyr, 0, 0, 0, 101, 75, f1.data(), &n1, 4096));
    ASSERT_TRUE(af.m_FeaturePointDetection.DetectFastFeatures(&pyr[0], f2.data(), &n2, 4096, 0, 0, 101, 75));
    ASSERT_EQ(n1, n2);
    EXPECT_EQ(0, memcmp(f1.data(), f2.data(), sizeof(FeaturePoint) * n1));
    // The level-major form reads element level * 8 + frame.
    std::vector<CGrayImage> major(24);
    ToGray(m, &major[3]);
    ASSERT_TRUE(af.DetectPyramidFeatures(major.data(), 3, 0, 0, 0, 101, 75, f2.data(), &n2, 4096));
    EXPECT_EQ(n1, n2);
    int32_t table[256];
    for (int k = 0; k < 256; ++k) table[k] = 255 - k;
    af.nFeatureMatchLevel = 1;
    testing::internal::CaptureStdout();
    af.ApplyPyramidLUT(pyr, table);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "==== ==== ==== HistMapping level=0 Done\n==== ==== ==== HistMapping level=1 Done\n");
    EXPECT_EQ(pyr[0].m_pData[0], 255 - m.at<uint8_t>(0, 0));
}

TEST(FeatureListMatch, TranslationOnlyFitOwnershipAndFallbacks) {
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    af.nMinFeatureNum = 16;
    PyrPair p;
    p.Build(320, 240, 4, -2, 2);
    std::vector<FeaturePoint> fb(8192);
    int32_t nb = 0;
    ASSERT_TRUE(af.DetectFramePyramidFeatures(p.b, 2, 0, 0, 80, 60, fb.data(), &nb, 8192));
    FeaturePoint* fa = nullptr;
    int32_t na = -1;
    CMatrix H(3, 3);
    // Translation-only RANSAC when the global offset is enabled: an exact translation matrix.
    af.bEstimateGlobalOffsetEnable = 1;
    testing::internal::CaptureStdout();
    bool ok = af.CalHomo2(p.a, p.b, &fa, &na, fb.data(), nb, H, false);
    std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << out;
    ASSERT_NE(fa, nullptr);
    EXPECT_GT(na, 16);
    EXPECT_EQ(H[0][0], 1.0);
    EXPECT_EQ(H[0][1], 0.0);
    EXPECT_EQ(H[2][0], 0.0);
    EXPECT_NEAR(H[0][2], -4.0, 1.0);
    EXPECT_NEAR(H[1][2], 2.0, 1.0);
    // The caller owns the features: they serve a second match in the other direction.
    CMatrix H2(3, 3);
    af.bEstimateGlobalOffsetEnable = 0;
    testing::internal::CaptureStdout();
    ok = af.FeatureMatchHomography2(p.b, p.a, fb.data(), nb, fa, na, H2);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_NEAR(H2[0][2] / H2[2][2], 4.0, 0.15);
    EXPECT_NEAR(H2[1][2] / H2[2][2], -2.0, 0.15);
    // At a given level: the same full fit.
    CMatrix H3(3, 3);
    testing::internal::CaptureStdout();
    ok = af.FeatureMatchHomographyAtLevel(&p.b[2], &p.a[2], p.b, p.a, fb.data(), nb, fa, na, H3, 2);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    EXPECT_NEAR(H3[0][2] / H3[2][2], 4.0, 0.15);
    delete[] fa;
    // A failed match: identity without drop or search, false with drop, translation with search.
    af.nMinFeatureNum = 1024;
    H[0][2] = 9.0;
    testing::internal::CaptureStdout();
    ok = af.CalHomo2(p.a, p.b, &fa, &na, fb.data(), nb, H, true);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(fa, nullptr);
    EXPECT_NE(out.find("Pyramid Match fail"), std::string::npos);
    EXPECT_EQ(H[0][2], 0.0);
    af.bDropAlignFail = 1;
    H[0][2] = 9.0;
    testing::internal::CaptureStdout();
    ok = af.CalHomo2(p.a, p.b, &fa, &na, fb.data(), nb, H, true);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(ok);
    EXPECT_EQ(H[0][2], 9.0);
    af.bDropAlignFail = 0;
    af.bEstimateGlobalOffsetEnable = 1;
    testing::internal::CaptureStdout();
    ok = af.CalHomo2(p.a, p.b, &fa, &na, fb.data(), nb, H, true);
    out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_NE(out.find("Estimated GlobalOffset: -4, 2"), std::string::npos) << out;
    EXPECT_EQ(H[0][2], -4.0);
}

// Matching on level-3 images given apart, with pyramids that hold only the levels 0 ..
// nFeatureMatchLevel (1) that the refinement, the dumps and the RANSAC sizes read: nothing past
// them is read. One row holds the pyramids in heap arrays of exactly 2 levels (a read past them
// is a sanitizer report), the other in arrays of 4 whose levels 2 and 3 were never built.
TEST(FeatureListMatch, AtLevelReadsOnlyTheLevelsThePyramidsHold) {
    PyrPair p;
    p.Build(640, 480, 4, -2, 3);  // b(x, y) = a(x - 4, y + 2)
    for (int held : {2, 4}) {
        SCOPED_TRACE(::testing::Message() << "arrays of " << held << " levels");
        std::unique_ptr<CGrayImage[]> a(new CGrayImage[held]), b(new CGrayImage[held]);
        for (int l = 0; l < 2; ++l) {
            ToGray(ToMat(p.a[l]), &a[l]);
            ToGray(ToMat(p.b[l]), &b[l]);
        }
        CMultipleImagesAlignFilterOpt af;
        TestParams(af);
        af.nFeatureMatchLevel = 1;
        af.nMatchLevel = 2;
        af.nMinFeatureNum = 16;
        std::vector<FeaturePoint> fa(8192), fb(8192);
        int32_t na = 0, nb = 0;
        ASSERT_TRUE(af.DetectFramePyramidFeatures(p.a, 3, 0, 0, 80, 60, fa.data(), &na, 8192));
        ASSERT_TRUE(af.DetectFramePyramidFeatures(p.b, 3, 0, 0, 80, 60, fb.data(), &nb, 8192));
        CMatrix H(3, 3);
        H.SetIdentity();
        testing::internal::CaptureStdout();
        const bool ok = af.FeatureMatchHomographyAtLevel(&p.a[3], &p.b[3], a.get(), b.get(), fa.data(), na,
                                                         fb.data(), nb, H, 3);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
        EXPECT_NE(out.find("Final Match Pair="), std::string::npos) << out;
        EXPECT_NEAR(H[0][2] / H[2][2], -4.0, 0.15);
        EXPECT_NEAR(H[1][2] / H[2][2], 2.0, 0.15);
    }
}

// Matching on level 0 of 4-level pyramids with nMatchLevel 3: the refinement starts on level 2,
// so it reaches the true partner of a pair up to about 4 x 2 + 2 x 2 + 2 = 14 px away.
TEST(FeatureListMatch, RefinementAtAGivenLevelStartsAtTheMatchLevel) {
    const int w = 320, h = 240, dx = 7;
    PyrPair p;
    p.Build(w, h, dx, 0, 3);  // b(x, y) = a(x - 7, y): the partner of a(x, y) is b(x + 7, y)
    // The same grid of points on both frames (wrong partners, 7 px off) and the grid moved by
    // (7, 0) on the second frame (true partners).
    std::vector<FeaturePoint> fa, fbWrong, fbTrue;
    for (int y = 40; y <= h - 40; y += 20)
        for (int x = 40; x <= w - 48; x += 20) {
            fa.push_back({x, y, 1.0f, 0});
            fbWrong.push_back({x, y, 1.0f, 0});
            fbTrue.push_back({x + dx, y, 1.0f, 0});
        }
    const int32_t n = (int32_t)fa.size();
    struct Case {
        std::vector<FeaturePoint>* fb;
        int search, matchLevel;
        bool expected;
        double tx, tol;
    };
    // Wrong partners: searches of +-2 px (thresholds 2 px) pair every grid point with its twin.
    // A refinement of level 0 alone moves a point by at most 2 px and keeps the pairs (a
    // translation within 2 px of 0); one from level 2 finds the true partner 7 px away, beyond the
    // 4 px threshold, and drops every pair. True partners (searches of +-8 px) are kept: -7.
    const Case cases[] = {
        {&fbWrong, 2, 1, true, 0.0, 2.0}, {&fbWrong, 2, 3, false, 0.0, 0.0}, {&fbTrue, 8, 3, true, -dx, 0.15}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "nMatchLevel " << c.matchLevel << (c.fb == &fbTrue ? " true" : " wrong"));
        CMultipleImagesAlignFilterOpt af;
        TestParams(af);
        af.nFeatureMatchLevel = 3;
        af.nMatchLevel = c.matchLevel;
        af.nMinFeatureNum = 16;
        af.nMaxSearchX = af.nMaxSearchY = c.search;
        af.nInitMatchThreX = af.nInitMatchThreY = 2;
        af.nRefineMatchThreX = af.nRefineMatchThreY = 4;
        std::vector<FeaturePoint> a = fa, b = *c.fb;
        CMatrix H(3, 3);
        H.SetIdentity();
        testing::internal::CaptureStdout();
        const bool ok = af.FeatureMatchHomographyAtLevel(&p.a[0], &p.b[0], p.a, p.b, a.data(), n, b.data(), n, H, 0);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("FindInitMatchPair " + std::string(af.m_szPairName) + ": " + std::to_string(n)),
                  std::string::npos)
            << out;
        ASSERT_EQ(ok, c.expected) << out;
        EXPECT_EQ(out.find("Final Match Pair="), c.expected ? out.find("Final Match Pair=") : std::string::npos);
        if (ok) {
            EXPECT_NEAR(H[0][2] / H[2][2], c.tx, c.tol);
        }
    }
}

namespace {

// The one picture of the working directory whose name starts with `prefix`, channel 0; empty
// without one.
cv::Mat DumpedGray(const std::string& prefix) {
    std::string found;
    for (const auto& e : std::filesystem::directory_iterator("."))
        if (e.path().filename().string().rfind(prefix, 0) == 0) found = e.path().string();
    if (found.empty()) return cv::Mat();
    const cv::Mat m = cv::imread(found, cv::IMREAD_UNCHANGED);
    if (m.empty() || m.channels() == 1) return m;
    cv::Mat c0;
    cv::extractChannel(m, c0, 0);
    return c0;
}

}  // namespace

// Histogram matching on level 2: 2 x 2 highlights of 255 in a frame whose scene stays below 160
// average out on level 2, so the matched curve ends below 255. The table applied to every level
// is non-decreasing: level 0 (dumped after the mapping) is a non-decreasing function of the raw
// luma, and the highlights stay at least as bright as anything else.
TEST(GlobalAlignYUV420, HistogramTableIsNonDecreasingAboveTheMatchedLevels) {
    const int w = 256, h = 192;
    for (int flow = 0; flow < 3; ++flow) {
        SCOPED_TRACE(::testing::Message() << "flow " << flow);
        YuvBurst b;
        b.Build(w, h, {{0, 0}, {2, 1}});
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                uint8_t& v = b.frames[0].GetYRow(y)[x];
                v = (x % 32 < 2 && y % 32 < 2 && x >= 16 && y >= 16) ? 255 : (uint8_t)(v * 0.7);
            }
        const cv::Mat raw = b.Luma(0);
        CMultipleImagesAlignFilterOpt af;
        TestParams(af);
        af.nMinFeatureNum = 16;
        af.nHistogramMatchingLevel = 2;
        af.bDumpDebug = 1;
        af.m_bFlowDumpEnable = 1;
        CGrayImage masks[2];
        int32_t range[2] = {0, 2};
        const ScratchFolder scratch(true);
        ASSERT_TRUE(scratch.Ok(true));
        testing::internal::CaptureStdout();
        const bool ok = flow == 0   ? af.GlobalAlignYUV420(b.frames.data(), 2, 0, masks, range)
                        : flow == 1 ? af.GlobalAlignYUV420ToRef(b.frames.data(), 2, 1, masks, range)
                                    : af.GlobalAlignYUV420Padded(b.frames.data(), 2, 0, masks, range);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
        const cv::Mat mapped = DumpedGray("AlignDump\\Im0_HE1_lvl0");
        ASSERT_EQ(mapped.size(), raw.size());
        int lowest[256], highest[256];
        std::fill(lowest, lowest + 256, 256);
        std::fill(highest, highest + 256, -1);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int v = raw.at<uint8_t>(y, x), m = mapped.at<uint8_t>(y, x);
                lowest[v] = std::min(lowest[v], m);
                highest[v] = std::max(highest[v], m);
            }
        int prev = -1, prevValue = -1;
        for (int v = 0; v < 256; ++v) {
            if (highest[v] < 0) continue;
            ASSERT_EQ(lowest[v], highest[v]) << "raw " << v << " maps to two values";
            ASSERT_GE(lowest[v], prev) << "raw " << v << " maps below raw " << prevValue;
            prev = lowest[v];
            prevValue = v;
        }
        EXPECT_EQ(prevValue, 255);
        EXPECT_GT(highest[255], 0);
    }
}

TEST(AlignGrayFrames, PadCropDivisorAndWarp) {
    const int w = 101, h = 75;
    const cv::Mat scene = TexturedScene(w + 40, h + 40, 9, 200);
    for (int divisor : {0, 3}) {
        CMultipleImagesAlignFilterOpt af;
        af.bDumpDebug = 0;
        af.m_HomographMappingFilter.mPatchSize = 8;
        CGrayImage frames[2], masks[2];
        ToGray(scene(cv::Rect(20, 20, w, h)).clone(), &frames[0]);
        // Frame 1 shows the scene moved by (-6, 0): reference (x, y) is frame 1 (x - 6, y).
        ToGray(scene(cv::Rect(26, 20, w, h)).clone(), &frames[1]);
        for (CMatrix& m : af.m_HomographyMatrix) {
            m.Resize(3, 3);
            m.SetIdentity();
        }
        af.m_HomographyMatrix[1][0][2] = divisor > 0 ? -6.0 * 2 * divisor : -6.0;
        xlqtest::StdoutCapture capture6;
        ASSERT_TRUE(af.AlignGrayFrames(frames, 2, 0, masks, divisor));
        const std::string out = capture6.Take();
        EXPECT_NE(out.find("Global Alignement Done!!!"), std::string::npos);
        // Cropped back to the input size; masks at half the padded size (104 x 80).
        EXPECT_EQ(frames[1].m_nWidth, w);
        EXPECT_EQ(frames[1].m_nHeight, h);
        EXPECT_EQ(masks[1].m_nWidth, 52);
        EXPECT_EQ(masks[1].m_nHeight, 40);
        const cv::Mat got = ToMat(frames[1]), want = scene(cv::Rect(20, 20, w, h));
        EXPECT_EQ(cv::norm(got(cv::Rect(10, 2, w - 20, h - 4)), want(cv::Rect(10, 2, w - 20, h - 4)), cv::NORM_INF),
                  0.0)
            << divisor;
        EXPECT_EQ(cv::norm(ToMat(frames[0]), want, cv::NORM_INF), 0.0);
    }
    // No padding when the size is a multiple of the patch.
    CMultipleImagesAlignFilterOpt af;
    af.bDumpDebug = 0;
    af.m_HomographMappingFilter.mPatchSize = 8;
    CGrayImage frames[1], masks[1];
    ToGray(scene(cv::Rect(0, 0, 96, 64)).clone(), &frames[0]);
    uint8_t* before = frames[0].m_pData;
    xlqtest::StdoutCapture capture7;
    ASSERT_TRUE(af.AlignGrayFrames(frames, 1, 0, masks, 0));
    capture7.Take();
    EXPECT_EQ(frames[0].m_pData, before);
    EXPECT_EQ(cv::countNonZero(ToMat(masks[0])), 48 * 32);
}

TEST(AlignPyramids, ParallelBuilderIsTheSameForTeamsOfOneAndFour) {
    YuvBurst b;
    b.Build(201, 151, {{0, 0}, {2, 1}, {-1, 3}, {4, -2}, {1, 1}});
    std::vector<std::vector<cv::Mat>> levels[2];
    std::vector<std::vector<float>> cdf[2];
    for (int run = 0; run < 2; ++run) {
        aligntest::TeamScope team(run == 0 ? 1 : 4);
        CMultipleImagesAlignFilterOpt af;
        TestParams(af);
        af.nHistogramMatchingLevel = 1;
        for (int box : {0, 1}) {
            af.bSimpleHVDownForHDRHomo = box;
            testing::internal::CaptureStdout();
            const bool ok = af.BuildAlignPyramidsParallel(b.frames.data(), 5);
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok);
            for (int i = 0; i < 5; ++i) {
                std::vector<cv::Mat> lv;
                for (int l = 0; l <= 2; ++l) lv.push_back(ToMat(af.m_pAlignPyramid[i][l]).clone());
                levels[run].push_back(lv);
                cdf[run].push_back(std::vector<float>(af.m_fAlignCumHist[i], af.m_fAlignCumHist[i] + 256));
            }
            EXPECT_EQ(cv::norm(levels[run][box * 5][0], b.Luma(0), cv::NORM_INF), 0.0);
            EXPECT_EQ(levels[run][box * 5][1].cols, box ? 100 : 101);
            af.ReleaseAlignPyramids(5);
        }
    }
    for (size_t k = 0; k < levels[0].size(); ++k) {
        for (int l = 0; l <= 2; ++l) EXPECT_EQ(cv::norm(levels[0][k][l], levels[1][k][l], cv::NORM_INF), 0.0);
        EXPECT_EQ(cdf[0][k], cdf[1][k]);
    }
}

TEST(AlignPyramids, WorkerThreadBuilderEqualsTheFilteredParallelBuild) {
    YuvBurst b;
    b.Build(201, 151, {{0, 0}, {2, 1}, {-1, 3}});
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    af.nHistogramMatchingLevel = 1;
    af.bSimpleHVDownForHDRHomo = 0;
    xlqtest::StdoutCapture capture8;
    ASSERT_TRUE(af.BuildAlignPyramidsParallel(b.frames.data(), 3));
    capture8.Take();
    std::vector<std::vector<cv::Mat>> expected(3);
    std::vector<std::vector<float>> expectedCdf(3);
    for (int i = 0; i < 3; ++i) {
        for (int l = 0; l <= 2; ++l) expected[i].push_back(ToMat(af.m_pAlignPyramid[i][l]).clone());
        expectedCdf[i].assign(af.m_fAlignCumHist[i], af.m_fAlignCumHist[i] + 256);
    }
    af.ReleaseAlignPyramids(3);
    // The worker never takes the box mean, whatever the switch says.
    af.bSimpleHVDownForHDRHomo = 1;
    CGrayImage views[3];
    bool ok[3] = {};
    testing::internal::CaptureStdout();
    {
        std::vector<std::thread> workers;
        for (int i = 0; i < 3; ++i) {
            views[i].SetExternal(b.frames[i].GetYRow(0), 201, 151, 1, b.frames[i].m_nYStride);
            workers.emplace_back([&, i] { ok[i] = CMultipleImagesAlignFilter::BuildAlignPyramidThread(&af, &views[i], i); });
        }
        for (std::thread& t : workers) t.join();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("m_nHistogramMatchingLevel 1\nm_nFeatureMatchLevel 2\n"), std::string::npos) << out;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(ok[i]);
        for (int l = 0; l <= 2; ++l)
            EXPECT_EQ(cv::norm(ToMat(af.m_pAlignPyramid[i][l]), expected[i][l], cv::NORM_INF), 0.0) << i << l;
        EXPECT_EQ(std::vector<float>(af.m_fAlignCumHist[i], af.m_fAlignCumHist[i] + 256), expectedCdf[i]);
    }
    af.ReleaseAlignPyramids(3);
    // Refusals store nothing.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CMultipleImagesAlignFilter::BuildAlignPyramidThread(&af, &views[0], 8));
    EXPECT_FALSE(CMultipleImagesAlignFilter::BuildAlignPyramidThread(&af, nullptr, 0));
    CGrayImage empty;
    EXPECT_FALSE(CMultipleImagesAlignFilter::BuildAlignPyramidThread(&af, &empty, 0));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(af.m_pAlignPyramid[0], nullptr);
}

namespace {

// Y rows and chroma pairs (h / 2 rows of w / 2 pairs) of a frame's region, for byte comparisons.
std::vector<uint8_t> FrameBytes(CYUV420Image& f) {
    const int w = f.m_nRight - f.m_nLeft, h = f.m_nBottom - f.m_nTop;
    std::vector<uint8_t> v;
    for (int y = 0; y < h; ++y) v.insert(v.end(), f.GetYRow(y), f.GetYRow(y) + w);
    for (int r = 0; r < h / 2; ++r) v.insert(v.end(), f.GetUVRow(2 * r), f.GetUVRow(2 * r) + 2 * (w / 2));
    return v;
}

}  // namespace

TEST(GlobalAlignYUV420, PaddedFlowPadsMatchesWarpsAndCropsBack) {
    // {L, w, h, W, H}: padding by the remainder w mod 2^L, h mod 2^L: rows only (h mod 4 = 2),
    // columns only, both, none; odd sizes grow to even ones (641 mod 8 = 1 -> 642, 481 mod 8 = 1
    // -> 482; 321 mod 4 = 1 -> 322, 243 mod 4 = 3 -> 246) and with L = 0 stay as they are.
    const struct {
        int L, w, h, W, H;
    } cases[] = {{2, 320, 242, 320, 244}, {2, 322, 240, 324, 240}, {2, 318, 242, 320, 244},
                 {2, 320, 240, 320, 240}, {3, 641, 481, 642, 482}, {2, 321, 243, 322, 246},
                 {0, 321, 241, 321, 241}};
    const std::vector<cv::Point> shifts = {{0, 0}, {4, -3}, {-2, 2}};
    for (const auto& c : cases) {
        for (int ref : {0, 1}) {
            SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " L " << c.L << " ref " << ref);
            YuvBurst b;
            b.Build(c.w, c.h, shifts);
            // Chroma with content, so that the crop back is seen in its bytes.
            for (int i = 0; i < 3; ++i)
                for (int r = 0; r < c.h / 2; ++r)
                    for (int x = 0; x < 2 * (c.w / 2); ++x)
                        b.frames[i].GetUVRow(2 * r)[x] = (uint8_t)(x * 7 + r * 6 + i);
            const std::vector<uint8_t> refBefore = FrameBytes(b.frames[ref]);
            CMultipleImagesAlignFilterOpt af;
            TestParams(af);
            af.nMinFeatureNum = 16;
            af.nFeatureMatchLevel = c.L;
            af.nHistogramMatchingLevel = 0;
            CGrayImage masks[3];
            int32_t range[2] = {0, 3};
            testing::internal::CaptureStdout();
            const bool ok = af.GlobalAlignYUV420Padded(b.frames.data(), 3, ref, masks, range);
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << out;
            EXPECT_EQ(out.find("fail"), std::string::npos) << out;
            EXPECT_NE(out.find("sH[2]=\n"), std::string::npos);
            for (int i = 0; i < 2; ++i) {
                const CMatrix& H = af.m_HomographyMatrix[i];
                EXPECT_NEAR(H[0][2] / H[2][2], shifts[i + 1].x - shifts[i].x, 0.15) << c.w << "x" << c.h << " " << i;
                EXPECT_NEAR(H[1][2] / H[2][2], shifts[i + 1].y - shifts[i].y, 0.15) << c.w << "x" << c.h << " " << i;
            }
            for (int j = 0; j < 3; ++j) {
                // Frames back at their size and packed; masks at the padded half size.
                EXPECT_EQ(b.frames[j].m_nRight - b.frames[j].m_nLeft, c.w);
                EXPECT_EQ(b.frames[j].m_nBottom - b.frames[j].m_nTop, c.h);
                EXPECT_EQ(masks[j].m_nWidth, (c.W + 1) / 2);
                EXPECT_EQ(masks[j].m_nHeight, (c.H + 1) / 2);
                if (j != ref) {
                    // The mask counts the repeated edge pixels of the padding as covered, so the
                    // band next to the padded edges is left out of the comparison.
                    const cv::Rect inner(0, 0, c.w - 8, c.h - 8);
                    cv::Mat m;
                    cv::resize(ToMat(masks[j])(cv::Rect(0, 0, c.w / 2, c.h / 2)), m, cv::Size(c.w, c.h), 0, 0,
                               cv::INTER_NEAREST);
                    cv::erode(m, m, cv::Mat(), cv::Point(-1, -1), 3);
                    cv::Mat d;
                    cv::absdiff(b.Luma(j)(inner), b.Luma(ref)(inner), d);
                    double mx = 0;
                    cv::minMaxLoc(d, nullptr, &mx, nullptr, nullptr, m(inner));
                    EXPECT_LE(mx, 3.0) << c.w << "x" << c.h << " ref " << ref << " frame " << j;
                    EXPECT_GT(cv::countNonZero(m(inner)), (c.w - 20) * (c.h - 20));
                }
            }
            // The reference is not warped: padding and crop give its bytes back.
            EXPECT_TRUE(FrameBytes(b.frames[ref]) == refBefore) << c.w << "x" << c.h;
        }
    }
}

TEST(GlobalAlignYUV420, PaddedFlowFailedPairsKeepTheIdentityOrNarrowTheRange) {
    const int w = 320, h = 240;
    for (int drop : {0, 1}) {
        YuvBurst b;
        b.Build(w, h, {{0, 0}, {3, 1}, {0, 0}});
        for (int y = 0; y < h; ++y) memset(b.frames[2].GetYRow(y), 100, (size_t)w);
        CMultipleImagesAlignFilterOpt af;
        TestParams(af);
        af.nMinFeatureNum = 16;
        af.bDropAlignFail = drop;
        af.bEstimateGlobalOffsetEnable = 1;  // no translation search in this flow
        CGrayImage masks[3];
        int32_t range[2] = {0, 3};
        xlqtest::StdoutCapture capture9;
        ASSERT_TRUE(af.GlobalAlignYUV420Padded(b.frames.data(), 3, 0, masks, range));
        const std::string out = capture9.Take();
        EXPECT_NE(out.find("Pyramid Match 1 with 2 fail"), std::string::npos);
        EXPECT_EQ(out.find("Estimated GlobalOffset"), std::string::npos);
        const CMatrix& H = af.m_HomographyMatrix[1];
        for (int r = 0; r < 3; ++r)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(H[r][k], r == k ? 1.0 : 0.0);
        EXPECT_EQ(range[0], 0);
        EXPECT_EQ(range[1], drop ? 2 : 3);
    }
    // Separate chroma planes are refused before anything changes.
    YuvBurst b;
    b.Build(w, h, {{0, 0}, {1, 1}});
    b.frames[1].m_nChromaLayout = 2;
    CGrayImage masks[2];
    int32_t range[2] = {0, 2};
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(af.GlobalAlignYUV420Padded(b.frames.data(), 2, 0, masks, range));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(masks[0].m_pData, nullptr);
    EXPECT_EQ(b.frames[0].m_nRight - b.frames[0].m_nLeft, w);
    // An odd height (frames viewed through a region one row short) is padded (239 mod 4 = 3 rows
    // added), aligned and cropped back to packed 320 x 239 frames.
    b.frames[1].m_nChromaLayout = 1;
    for (CYUV420Image& f : b.frames) f.m_nBottom = h - 1;
    af.nMinFeatureNum = 16;
    testing::internal::CaptureStdout();
    const bool ok = af.GlobalAlignYUV420Padded(b.frames.data(), 2, 0, masks, range);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok) << out;
    EXPECT_EQ(out.find("fail"), std::string::npos) << out;
    EXPECT_NEAR(af.m_HomographyMatrix[0][0][2] / af.m_HomographyMatrix[0][2][2], 1.0, 0.15);
    EXPECT_NEAR(af.m_HomographyMatrix[0][1][2] / af.m_HomographyMatrix[0][2][2], 1.0, 0.15);
    for (CYUV420Image& f : b.frames) {
        EXPECT_EQ(f.m_nRight - f.m_nLeft, w);
        EXPECT_EQ(f.m_nBottom - f.m_nTop, h - 1);
        EXPECT_EQ(f.m_nYStride, w);
    }
    EXPECT_EQ(masks[0].m_nHeight, (h + 2 + 1) / 2);
}
