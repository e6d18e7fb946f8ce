// Render ghost detector: power-law confidence of the tone curves (fit against Eigen), the
// confidence-weighted histogram mask, region-dependent correlation thresholds, the morphology
// size codes against OpenCV, the post-processing program and the whole detector on synthetic
// exposure pairs.
#include <gtest/gtest.h>
#include <omp.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/core/MemPool.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/ghost/GhostRenderStages.h"
#include "platform/memory/MemShadow.h"
#include "tests/CaptureGuard.h"

namespace {

void GrayFrom(CGrayImage* img, const cv::Mat& m) {
    ASSERT_TRUE(AllocNewGrayImage(img, m.cols, m.rows));
    for (int y = 0; y < m.rows; ++y) std::memcpy(img->m_pData + (size_t)y * m.cols, m.ptr(y), m.cols);
}

cv::Mat ToMat(const CGrayImage& img) {
    cv::Mat m(img.m_nHeight, img.m_nWidth, CV_8U);
    for (int y = 0; y < m.rows; ++y) std::memcpy(m.ptr(y), img.GetRow(y), m.cols);
    return m;
}

void ColourFrom(CRGBYUVImage* img, const cv::Mat& m) {
    ASSERT_TRUE(img->Allocate(m.cols, m.rows, 3));
    img->m_bYUV = false;
    for (int y = 0; y < m.rows; ++y) std::memcpy(img->m_pData + (size_t)y * m.cols * 3, m.ptr(y), m.cols * 3);
}

cv::Mat RandomMat(int w, int h, int type, uint32_t seed, int lo = 0, int hi = 255) {
    cv::Mat m(h, w, type);
    cv::RNG rng(seed);
    rng.fill(m, cv::RNG::UNIFORM, lo, hi + 1);
    return m;
}

std::vector<int32_t> PowerCurve(double A, double B) {
    std::vector<int32_t> c(256);
    for (int x = 0; x < 256; ++x) c[x] = (int32_t)std::min(255.0, std::floor(A * std::pow((double)x, B) + 0.5));
    return c;
}

struct TeamSize {
    int old;
    explicit TeamSize(int n) : old(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~TeamSize() { omp_set_num_threads(old); }
};

}  // namespace

TEST(GhostPowerFit, MatchesEigenLeastSquares) {
    struct Case {
        std::vector<int32_t> curve;
        int s, e;
    };
    std::vector<int32_t> noisy = PowerCurve(3.0, 0.8);
    std::mt19937 g(7);
    for (auto& v : noisy) v = std::max(0, std::min(255, v + (int)(g() % 5) - 2));
    std::vector<int32_t> zeroStart = PowerCurve(0.5, 1.2);  // starts with several zeros
    for (const Case& c : {Case{PowerCurve(2.0, 0.9), 0, 255}, Case{noisy, 3, 200}, Case{zeroStart, 0, 256}}) {
        std::vector<double> lx, ly;
        for (int x = c.s; x < c.e; ++x)
            if (x > 0 && c.curve[x] > 0) {
                lx.push_back(std::log10((double)x));
                ly.push_back(std::log10((double)c.curve[x]));
            }
        Eigen::MatrixXd X(lx.size(), 2);
        Eigen::VectorXd y(lx.size());
        for (size_t i = 0; i < lx.size(); ++i) X(i, 0) = lx[i], X(i, 1) = 1.0, y(i) = ly[i];
        const Eigen::VectorXd sol = X.colPivHouseholderQr().solve(y);
        double A = 0, B = 0;
        ASSERT_TRUE(FitPowerLaw(c.curve.data(), c.s, c.e, &A, &B));
        EXPECT_NEAR(B, sol(0), 1e-6);
        EXPECT_NEAR(std::log10(A), sol(1), 1e-6);
    }
    // Fewer than two usable samples: no fit.
    std::vector<int32_t> flat(256, 0);
    flat[5] = 9;
    double A = -1, B = -1;
    EXPECT_FALSE(FitPowerLaw(flat.data(), 0, 256, &A, &B));
    EXPECT_FALSE(FitPowerLaw(PowerCurve(2, 1).data(), 0, 2, &A, &B));  // x = 0 left out, one sample
    EXPECT_EQ(A, -1);
}

TEST(GhostHistConfidence, ZeroConfidenceRulesAndPowerCurves) {
    CGhostProcessFilter f;
    std::vector<int32_t> curves(768);
    int32_t conf[768];
    // Channel 0: an exact power law: high confidence over the fit range.
    std::vector<int32_t> pw = PowerCurve(10.0, 0.6);
    // Channel 1: saturates at input 60 (before 120): zero confidence.
    // Channel 2: a saw far from any power law: distorted, zero confidence.
    for (int v = 0; v < 256; ++v) {
        curves[v] = pw[v];
        curves[256 + v] = std::min(255, v * 5);
        curves[512 + v] = std::min(249, v + 40 * ((v / 8) % 2));
    }
    testing::internal::CaptureStdout();
    f.HistCurveConfidence(curves.data(), conf);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Reaches 255 at intensity 51, apply zero confidence."), std::string::npos) << out;
    EXPECT_NE(out.find("Projection curve too distorted, apply zero confidence."), std::string::npos) << out;
    int e = 0;
    while (e < 256 && pw[e] < f.nDeghostHistOverExposedThres) ++e;
    for (int x = 1; x <= e; ++x) EXPECT_GE(conf[x], 255 - 8) << x;  // within one level of the fit
    for (int x = e + 1; x < 256; ++x) EXPECT_EQ(conf[x], 0) << x;
    for (int v = 0; v < 256; ++v) EXPECT_EQ(conf[256 + v], 0);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(conf[512 + v], 0);

    // Entry 0 already saturated: e = 1; without the ignore switch neither rule applies.
    std::vector<int32_t> sat(768, 255);
    testing::internal::CaptureStdout();
    f.HistCurveConfidence(sat.data(), conf);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Reaches 255 at intensity 1,"), std::string::npos);
    f.bDeghostHistIgnoreChannel = 0;
    testing::internal::CaptureStdout();
    f.HistCurveConfidence(curves.data(), conf);
    const std::string out2 = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out2.find("apply zero confidence"), std::string::npos) << out2;
    EXPECT_GT(conf[256 + 30], 0);
}

TEST(GhostHistConfidence, MaskTable) {
    CGhostProcessFilter f;
    f.bDeghostHistIgnoreChannel = 0;
    // Identity curves: full confidence over the fit range 0..250, none above it.
    std::vector<int32_t> id(768);
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) id[c * 256 + v] = v;
    // Pixels: 0 prediction matches; 1 blue off by 40 (255).
    cv::Mat dark(1, 4, CV_8UC3), bright(1, 4, CV_8UC3), pred(1, 4, CV_8UC3);
    dark.at<cv::Vec3b>(0, 0) = {100, 100, 100}, bright.at<cv::Vec3b>(0, 0) = {150, 150, 150},
    pred.at<cv::Vec3b>(0, 0) = {150, 150, 150};
    dark.at<cv::Vec3b>(0, 1) = {100, 100, 100}, bright.at<cv::Vec3b>(0, 1) = {190, 150, 150},
    pred.at<cv::Vec3b>(0, 1) = {150, 150, 150};
    // Blue differs by 30 with confidence 0 (dark blue 252 lies beyond the fit range), green of the bright exposure below the
    // dark one by 50: marked 155 although no channel reaches the weighted threshold.
    dark.at<cv::Vec3b>(0, 2) = {252, 200, 0}, bright.at<cv::Vec3b>(0, 2) = {30, 150, 0},
    pred.at<cv::Vec3b>(0, 2) = {0, 150, 0};
    // Same, difference of 20 only (not above 20): untouched.
    dark.at<cv::Vec3b>(0, 3) = {252, 200, 0}, bright.at<cv::Vec3b>(0, 3) = {20, 150, 0},
    pred.at<cv::Vec3b>(0, 3) = {0, 150, 0};
    CRGBYUVImage d, b, p;
    ColourFrom(&d, dark), ColourFrom(&b, bright), ColourFrom(&p, pred);
    CGrayImage lw;
    GrayFrom(&lw, cv::Mat::zeros(1, 4, CV_8U));
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(f.HistSelfAdjusting(d, b, p, &lw, id.data(), 0));
    EXPECT_NE(capture1.Take().find("nWidth=4,nHeight=1"), std::string::npos);
    EXPECT_EQ(lw.m_pData[0], 0);
    EXPECT_EQ(lw.m_pData[1], 255);
    EXPECT_EQ(lw.m_pData[2], 155);
    EXPECT_EQ(lw.m_pData[3], 0);
}

TEST(GhostMorphologyCodes, MatchOpenCvCompositions) {
    CGhostProcessFilter f;
    const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, {3, 3});
    const cv::Mat rect = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    cv::Mat src = RandomMat(37, 23, CV_8U, 3);
    cv::threshold(src, src, 200, 255, cv::THRESH_BINARY);
    struct Step {
        bool dilate;
        std::vector<cv::Mat> seq;
        int code;
    };
    const std::vector<Step> steps = {
        {true, {cross}, 3},
        {true, {rect}, 4},
        {true, {rect, cross}, 5},
        {true, {rect, cross, cross}, 7},
        {true, {rect, rect, cross, cross}, 9},
        {false, {cross}, 3},
        {false, {rect}, 4},
        {false, {rect, cross}, 5},
        {false, {rect, cross, cross}, 7},
        {false, {rect, rect, cross, cross}, 9},
    };
    for (const cv::Mat& input : {src, RandomMat(37, 23, CV_8U, 4)})
        for (const Step& s : steps) {
            cv::Mat ref = input.clone();
            for (const cv::Mat& k : s.seq) {
                if (s.dilate)
                    cv::dilate(ref, ref, k);
                else
                    cv::erode(ref, ref, k);
            }
            CGrayImage in, out;
            GrayFrom(&in, input);
            bool done = false;
            ASSERT_TRUE(f.ApplyMorphologyCode(&in, &out, s.code, s.dilate, &done));
            EXPECT_TRUE(done);
            EXPECT_EQ(cv::norm(ToMat(out), ref, cv::NORM_INF), 0) << s.code << " " << s.dilate;
            // In place gives the same.
            ASSERT_TRUE(f.ApplyMorphologyCode(&in, &in, s.code, s.dilate, &done));
            EXPECT_EQ(cv::norm(ToMat(in), ref, cv::NORM_INF), 0) << s.code << " in place";
        }
    CGrayImage in;
    GrayFrom(&in, src);
    for (int code : {0, 1, 2, 6, 8})
        EXPECT_FALSE(f.ApplyMorphologyCode(&in, &in, code, true, nullptr)) << code;
}

TEST(GhostMapPostProcess, ProgramEntries) {
    CGhostProcessFilter f;
    cv::Mat m = cv::Mat::zeros(15, 15, CV_8U);
    m(cv::Rect(3, 3, 7, 7)).setTo(255);
    m.at<uint8_t>(6, 6) = 0;    // one-pixel hole inside a region
    m.at<uint8_t>(12, 12) = 255;  // isolated pixel
    CGrayImage g;
    GrayFrom(&g, m);
    // Defaults: unchanged, silent.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(f.GhostMapPostProcess(&g));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(cv::norm(ToMat(g), m, cv::NORM_INF), 0);
    // Code 0 with two repetitions in the last entry: two messages, no change.
    f.nGhostPostProcessDilationIlter[7] = 2;
    testing::internal::CaptureStdout();
    f.GhostMapPostProcess(&g);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Error Ghost Post Process Command!\nError Ghost Post Process Command!\n");
    EXPECT_EQ(cv::norm(ToMat(g), m, cv::NORM_INF), 0);
    // 3 x 3 closing in entry 2: the hole is filled, the isolated pixel stays.
    f.nGhostPostProcessDilationIlter[7] = 0;
    f.nGhostPostProcessDilationMaskSize[2] = 4, f.nGhostPostProcessDilationIlter[2] = 1;
    f.nGhostPostProcessErosionMaskSize[2] = 4, f.nGhostPostProcessErosionIlter[2] = 1;
    f.GhostMapPostProcess(&g);
    cv::Mat ref;
    cv::morphologyEx(m, ref, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
    EXPECT_EQ(cv::norm(ToMat(g), ref, cv::NORM_INF), 0);
    EXPECT_EQ(g.m_pData[6 * 15 + 6], 255);
    EXPECT_EQ(g.m_pData[12 * 15 + 12], 255);
    // An opening needs the erosion in entry i and the dilation in entry i + 1.
    CGhostProcessFilter o;
    o.nGhostPostProcessErosionMaskSize[4] = 4, o.nGhostPostProcessErosionIlter[4] = 1;
    o.nGhostPostProcessDilationMaskSize[5] = 4, o.nGhostPostProcessDilationIlter[5] = 1;
    GrayFrom(&g, m);
    o.GhostMapPostProcess(&g);
    cv::morphologyEx(m, ref, cv::MORPH_OPEN, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}));
    EXPECT_EQ(cv::norm(ToMat(g), ref, cv::NORM_INF), 0);
}

TEST(GhostCorrelationSelfAdjusting, PlainThresholdOutsideTheDilatedMask) {
    const int W = 41, H = 29;
    cv::Mat corr = RandomMat(W, H, CV_8U, 11), ydark = RandomMat(W, H, CV_8U, 12),
            ybright = RandomMat(W, H, CV_8U, 13), var = RandomMat(W, H, CV_8U, 14);
    cv::threshold(var, var, 100, 255, cv::THRESH_BINARY);
    cv::Mat expo = cv::Mat::zeros(H, W, CV_8U);
    expo(cv::Rect(10, 8, 9, 7)).setTo(255);
    CGrayImage c, yd, yb, vm, em;
    GrayFrom(&c, corr), GrayFrom(&yd, ydark), GrayFrom(&yb, ybright), GrayFrom(&vm, var), GrayFrom(&em, expo);
    for (int code : {3, 4, 5, 7, 9, 0, 6}) {
        CGhostProcessFilter f;
        f.nGhostCorrSA_TransitDilationMaskSize = code;
        CGrayImage gw, plain;
        GrayFrom(&gw, cv::Mat::zeros(H, W, CV_8U));
        GrayFrom(&plain, cv::Mat::zeros(H, W, CV_8U));
        ASSERT_TRUE(f.CorrelationSelfAdjusting(c, &gw, em, vm, yd, yb, 0));
        ASSERT_TRUE(f.ThresholdCorrelation(c, &plain, vm, f.nGhostCorrelationThreshold_normal));
        cv::Mat dil = expo.clone();
        CGrayImage dm;
        GrayFrom(&dm, expo);
        const bool known = f.ApplyMorphologyCode(&dm, &dm, code, true, nullptr);
        if (known) dil = ToMat(dm);
        int differ = 0;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                const uint8_t got = gw.m_pData[y * W + x];
                if (!known || dil.at<uint8_t>(y, x) != 255) {
                    EXPECT_EQ(got, plain.m_pData[y * W + x]) << code << " " << x << "," << y;
                } else if (expo.at<uint8_t>(y, x) == 255) {
                    // Inside: the exposed thresholds (30) on dark / saturated pixels only.
                    const bool tex = var.at<uint8_t>(y, x) == 255, v30 = corr.at<uint8_t>(y, x) < 30;
                    const bool dk = ydark.at<uint8_t>(y, x) < 15, sat = ybright.at<uint8_t>(y, x) > 250;
                    EXPECT_EQ(got, tex && v30 && (dk || sat) ? 255 : 0) << code;
                    differ += got != plain.m_pData[y * W + x];
                } else {
                    const bool tex = var.at<uint8_t>(y, x) == 255;
                    EXPECT_EQ(got, tex && corr.at<uint8_t>(y, x) < 100 ? 255 : 0) << code;
                }
            }
        if (known) {
            EXPECT_GT(differ, 0) << code;
        }
    }
}

TEST(GhostDetectCorrelation, InputChecksAndTrivialBursts) {
    CGhostProcessFilter f;
    cv::Mat a = RandomMat(48, 36, CV_8UC3, 21, 40, 200);
    cv::GaussianBlur(a, a, {5, 5}, 1.5);
    CRGBYUVImage ex[9];
    for (auto& e : ex) ColourFrom(&e, a);
    std::vector<int32_t> d2b(8 * 768, -7), b2d(8 * 768, -7);
    CGrayImage map;
    xlqtest::StdoutCapture capture2;
    // One exposure: zero map, curves untouched.
    ASSERT_TRUE(f.DetectGhostCorrelation(ex, d2b.data(), b2d.data(), 1, &map));
    EXPECT_EQ(map.m_nWidth, 48);
    EXPECT_EQ(cv::countNonZero(ToMat(map)), 0);
    EXPECT_EQ(d2b[0], -7);
    // Two and three identical exposures: zero map.
    for (int n : {2, 3}) {
        ASSERT_TRUE(f.DetectGhostCorrelation(ex, d2b.data(), b2d.data(), n, &map));
        EXPECT_EQ(cv::countNonZero(ToMat(map)), 0) << n;
    }
    // Refused: n = 0, 9, an exposure smaller than exposure 0.
    CGrayImage untouched;
    GrayFrom(&untouched, cv::Mat(4, 4, CV_8U, cv::Scalar(7)));
    EXPECT_FALSE(f.DetectGhostCorrelation(ex, d2b.data(), b2d.data(), 9, &untouched));
    EXPECT_FALSE(f.DetectGhostCorrelation(ex, d2b.data(), b2d.data(), 0, &untouched));
    ColourFrom(&ex[1], a(cv::Rect(0, 0, 40, 36)));
    EXPECT_FALSE(f.DetectGhostCorrelation(ex, d2b.data(), b2d.data(), 2, &untouched));
    capture2.Take();
    EXPECT_EQ(untouched.m_nWidth, 4);
    EXPECT_EQ(untouched.m_pData[0], 7);
}

namespace {

// Three exposures of one textured scene through a gamma response, with a textured square at a
// different place in each exposure.
void MovingSquareBurst(CRGBYUVImage* ex, cv::Mat* truth, int W, int H) {
    cv::Mat scene = RandomMat(W, H, CV_8UC3, 31, 60, 160);
    cv::GaussianBlur(scene, scene, {0, 0}, 6);
    cv::Mat object = RandomMat(16, 16, CV_8UC3, 32, 0, 255);
    const double gains[3] = {0.5, 1.0, 2.0};
    *truth = cv::Mat::zeros(H, W, CV_8U);
    for (int e = 0; e < 3; ++e) {
        cv::Mat radiance = scene.clone();
        const cv::Rect r(12 + 16 * e, 20, 16, 16);
        object.copyTo(radiance(r));
        (*truth)(r).setTo(255);
        cv::Mat f;
        radiance.convertTo(f, CV_32F, 1.0 / 255);
        cv::pow(f, 2.2, f);
        f *= gains[e];
        cv::pow(f, 1 / 2.2, f);
        cv::Mat out;
        f.convertTo(out, CV_8U, 255);
        ColourFrom(&ex[e], out);
    }
}

}  // namespace

TEST(GhostDetectCorrelation, MovingSquareAndTeams) {
    const int W = 96, H = 64;
    CRGBYUVImage ex[3];
    cv::Mat truth;
    MovingSquareBurst(ex, &truth, W, H);
    std::vector<int32_t> d2b[2], b2d[2];
    CGrayImage map[2];
    for (int t = 0; t < 2; ++t) {
        TeamSize team(t == 0 ? 1 : 4);
        CGhostProcessFilter f;
        d2b[t].assign(8 * 768, 0), b2d[t].assign(8 * 768, 0);
        xlqtest::StdoutCapture capture3;
        ASSERT_TRUE(f.DetectGhostCorrelation(ex, d2b[t].data(), b2d[t].data(), 3, &map[t]));
        const std::string out = capture3.Take();
        EXPECT_NE(out.find("m_bUseHistogramSelfAdjusting = 1"), std::string::npos);
        EXPECT_NE(out.find("GHOST 1th Dark to Bright Map Refined:"), std::string::npos);
    }
    EXPECT_EQ(d2b[0], d2b[1]);
    EXPECT_EQ(b2d[0], b2d[1]);
    const cv::Mat m = ToMat(map[0]);
    EXPECT_EQ(cv::norm(m, ToMat(map[1]), cv::NORM_INF), 0);
    // Every value 0 or 255; the curves non-decreasing within 0..255.
    for (int i = 0; i < W * H; ++i) EXPECT_TRUE(m.data[i] == 0 || m.data[i] == 255);
    for (int k = 0; k < 2 * 3; ++k)
        for (int v = 0; v < 256; ++v) {
            EXPECT_GE(d2b[0][k * 256 + v], 0);
            EXPECT_LE(d2b[0][k * 256 + v], 255);
            if (v) {
                EXPECT_GE(d2b[0][k * 256 + v], d2b[0][k * 256 + v - 1]);
            }
        }
    // Most of the square footprints marked, little of the far background.
    cv::Mat far;
    cv::dilate(truth, far, cv::getStructuringElement(cv::MORPH_RECT, {5, 5}));
    const int covered = cv::countNonZero(m & truth), area = cv::countNonZero(truth);
    const int falseMarks = cv::countNonZero(m & ~far), bg = W * H - cv::countNonZero(far);
    EXPECT_GE(covered * 10, area * 7) << covered << " of " << area;
    EXPECT_LE(falseMarks * 50, bg) << falseMarks << " of " << bg;

    // The same exposures as the top-left region of larger buffers (other content around them)
    // give the same map and curves: only the region is read.
    CRGBYUVImage padded[3];
    for (int e = 0; e < 3; ++e) {
        cv::Mat big = RandomMat(W + 10, H + 6, CV_8UC3, 40 + e);
        cv::Mat(H, W, CV_8UC3, ex[e].m_pData).copyTo(big(cv::Rect(0, 0, W, H)));
        ColourFrom(&padded[e], big);
        padded[e].m_nRight = W;
        padded[e].m_nBottom = H;
    }
    CGhostProcessFilter f;
    std::vector<int32_t> d2bP(8 * 768, 0), b2dP(8 * 768, 0);
    CGrayImage mapP;
    xlqtest::StdoutCapture capture4;
    ASSERT_TRUE(f.DetectGhostCorrelation(padded, d2bP.data(), b2dP.data(), 3, &mapP));
    capture4.Take();
    ASSERT_EQ(mapP.m_nWidth, W);
    ASSERT_EQ(mapP.m_nHeight, H);
    EXPECT_EQ(cv::norm(m, ToMat(mapP), cv::NORM_INF), 0);
    EXPECT_EQ(d2bP, d2b[0]);
    EXPECT_EQ(b2dP, b2d[0]);
}

namespace {

// The detection stage composed again from its operations, each of which has tests of its own: per
// pair, the correlation mask (plain threshold, or the self-adjusting thresholds with
// bUseCorreltationSelfAdjusting; the exposed pixels removed with bCorrelationRemoveExposedPixels;
// rebuilt with the large window with bUseCorrelationLargeMask) and the histogram mask (the
// self-adjusting one with bUseHistogramSelfAdjusting, else the plain one; textured, exposed and dark
// areas removed; under- and over-exposed ghosts with bUEOEGhostDetect; confirmed regions added);
// a pixel is ghost when either mask of any pair marks it.
struct DetectReference {
    cv::Mat map;
    std::vector<int32_t> d2b, b2d;
};

bool Zeroed(CGrayImage* m, int W, int H) {
    if (!AllocNewGrayImage(m, W, H)) return false;
    std::memset(m->m_pData, 0, (size_t)W * H);
    return true;
}

// A window the box filter refuses (wider than the level) leaves a variance of 0: untextured.
bool Variance(CGhostProcessFilter& f, const CGrayImage& y, int win, CMultiChannelImage* var, CMultiChannelImage* mean) {
    if (!ResizeShortImage(var, y.m_nWidth, y.m_nHeight, 1)) return false;
    var->m_nMaxValue = 255;
    var->m_nMinValue = 0;
    var->m_nBitDepth = 8;
    if (2 * win + 1 > y.m_nWidth) {
        std::memset(var->m_pData, 0, sizeof(int16_t) * (size_t)y.m_nWidth * y.m_nHeight);
        return true;
    }
    return f.BoxFilterMeanSq(y, var, win, mean);
}

bool ReferenceDetect(CGhostProcessFilter& f, CRGBYUVImage* ex, int n, DetectReference* out) {
    const int W = ex[0].m_nWidth, H = ex[0].m_nHeight, P = n - 1;
    std::vector<CGrayImage> Y(n), expRGB(P), expY(P), Gw(P), Lw(P), corr(P), varMask(P);
    std::vector<CMultiChannelImage> var(n), mean(n), bigVar(n), bigMean(n);
    for (int i = 0; i < n; ++i) {
        if (!AllocNewGrayImage(&Y[i], W, H) || !RGBToGray(&ex[i], &Y[i], false)) return false;
        if (!Variance(f, Y[i], f.nGhostCorrelationWinSize, &var[i], &mean[i])) return false;
        if (!Variance(f, Y[i], f.nGhostCorrelationLargeWinSize, &bigVar[i], &bigMean[i])) return false;
    }
    for (int k = 0; k < P; ++k) {
        if (!Zeroed(&expRGB[k], W, H) || !Zeroed(&expY[k], W, H) || !Zeroed(&corr[k], W, H) || !Zeroed(&Gw[k], W, H))
            return false;
        f.RemoveExposedAreasRGB(ex[k], ex[k + 1], Y[k], Y[k + 1], &expRGB[k], &expY[k]);
        f.CalcCorrelation(Y[k], Y[k + 1], &corr[k], var[k], var[k + 1], f.nGhostCorrelationWinSize, &mean[k],
                          &mean[k + 1]);
        if (!f.BuildVarianceMask(var[k], var[k + 1], &varMask[k], f.nGhostVarianceThreshold)) return false;
        if (f.bUseCorreltationSelfAdjusting)
            f.CorrelationSelfAdjusting(corr[k], &Gw[k], expRGB[k], varMask[k], Y[k], Y[k + 1], k);
        else
            f.ThresholdCorrelation(corr[k], &Gw[k], varMask[k], f.nGhostCorrelationThreshold_normal);
        if (f.bCorrelationRemoveExposedPixels) f.RemoveExposedFromCorrelation(Y[k], Y[k + 1], &Gw[k], k);
    }
    if (f.bUseCorrelationLargeMask) {
        for (int k = 0; k < P; ++k) {
            CGrayImage bigCorr, bigMask;
            if (!Zeroed(&bigCorr, W, H)) return false;
            f.CalcCorrelation(Y[k], Y[k + 1], &bigCorr, bigVar[k], bigVar[k + 1], f.nGhostCorrelationLargeWinSize,
                              &bigMean[k], &bigMean[k + 1]);
            if (!f.BuildVarianceMask(bigVar[k], bigVar[k + 1], &bigMask, f.nGhostVarianceThreshold)) return false;
            f.LargeWinCorrelation(corr[k], bigCorr, expY[k], &Gw[k], varMask[k], bigMask, k);
            f.RemoveExposedFromCorrelation(Y[k], Y[k + 1], &Gw[k], k);
        }
    }
    // Tone curves from the colour histograms (the counted form when the self-adjusting mask reads
    // the counts).
    std::vector<float> cdf(8 * 768, 0.f), counts(8 * 768, 0.f);
    out->d2b.assign(8 * 768, 0);
    out->b2d.assign(8 * 768, 0);
    const bool counted = f.bUseHistogramSelfAdjusting == 1;
    if (!(counted ? f.BuildMaskHistogramsWithCounts(ex, cdf.data(), n, counts.data())
                  : f.BuildMaskHistograms(ex, cdf.data(), n)))
        return false;
    f.FindMappingCurve(cdf.data(), out->d2b.data(), out->b2d.data(), n);
    for (int k = 0; k < P; ++k) {
        CRGBYUVImage db, bd;
        if (!ex[k].CopyRGBImage(out->d2b.data() + (size_t)k * 768, db) ||
            !ex[k + 1].CopyRGBImage(out->b2d.data() + (size_t)k * 768, bd) || !Zeroed(&Lw[k], W, H))
            return false;
        if (counted)
            f.HistSelfAdjusting(ex[k], ex[k + 1], db, &Lw[k], out->d2b.data() + (size_t)k * 768, k);
        else
            f.DetectHistogramGhost(ex[k + 1], db, &Lw[k]);
        f.RemoveTexturedAreas(&Lw[k], var[k], var[k + 1]);
        f.RemoveExposedAndDarkAreas(ex[k], ex[k + 1], &Lw[k]);
        if (f.bUEOEGhostDetect) {
            f.DetectUnderExposedGhost(ex[k], bd, &Lw[k], k);
            f.DetectOverExposedGhost(ex[k + 1], db, &Lw[k], k);
        }
        f.AddConfirmedGhostRegions(Y[k], Y[k + 1], &Lw[k]);
    }
    out->map = cv::Mat::zeros(H, W, CV_8U);
    for (int k = 0; k < P; ++k)
        for (int i = 0; i < W * H; ++i)
            if (Gw[k].m_pData[i] || Lw[k].m_pData[i]) out->map.data[i] = 255;
    return true;
}

// Smooth random texture (integer 9 x 9 box means of noise), a noisy 20 x 20 block moving by 12
// pixels per exposure, a flat 16 x 16 patch whose tone jumps in the last exposure, and exposures
// at 1/2, 1 and 3/2 of the scene with clipping.
void SwitchBurst(CRGBYUVImage* ex, int W, int H) {
    std::mt19937 rng(77);
    std::vector<int> noise((size_t)W * H * 3), scene((size_t)W * H * 3);
    for (int& v : noise) v = 20 + (int)(rng() % 200);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int k = 0; k < 3; ++k) {
                int sum = 0;
                for (int dy = -4; dy <= 4; ++dy)
                    for (int dx = -4; dx <= 4; ++dx) {
                        const int yy = std::min(std::max(y + dy, 0), H - 1), xx = std::min(std::max(x + dx, 0), W - 1);
                        sum += noise[((size_t)yy * W + xx) * 3 + k];
                    }
                scene[((size_t)y * W + x) * 3 + k] = sum / 81 + (int)(rng() % 9) - 4;
            }
    for (int e = 0; e < 3; ++e) {
        ASSERT_TRUE(ex[e].Allocate(W, H, 3));
        ex[e].m_bYUV = false;
        std::vector<int> img = scene;
        for (int y = 30; y < 50; ++y)
            for (int x = 30 + 12 * e; x < 50 + 12 * e; ++x)
                for (int k = 0; k < 3; ++k) img[((size_t)y * W + x) * 3 + k] = (int)(rng() % 256);
        for (int y = 8; y < 24; ++y)
            for (int x = 90; x < 106; ++x)
                for (int k = 0; k < 3; ++k) img[((size_t)y * W + x) * 3 + k] = e == 2 ? 40 : 150;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W * 3; ++x)
                ex[e].m_pData[(size_t)y * ex[e].m_nStride * 3 + x] =
                    (uint8_t)std::min(255, img[(size_t)y * W * 3 + x] * (e + 1) / 2);
    }
}

}  // namespace

// The ghost map and both curve sets under every setting of the histogram, large-window and
// correlation switches equal the stage composed again from its operations; every switch changes
// the map on this burst, so a switch the stage ignored would show.
TEST(GhostDetectCorrelation, SwitchesFollowTheComposedStages) {
    const int W = 120, H = 80;
    CRGBYUVImage ex[3];
    SwitchBurst(ex, W, H);
    cv::Mat maps[8];
    for (int c = 0; c < 8; ++c) {
        const int histSA = c & 1, largeMask = (c >> 1) & 1, corrSA = (c >> 2) & 1;
        CGhostProcessFilter f;
        f.bUseHistogramSelfAdjusting = histSA;
        f.bUseCorrelationLargeMask = largeMask;
        f.bUseCorreltationSelfAdjusting = corrSA;
        std::vector<int32_t> d2b(8 * 768, 0), b2d(8 * 768, 0);
        CGrayImage map;
        DetectReference ref;
        testing::internal::CaptureStdout();
        const bool ok = f.DetectGhostCorrelation(ex, d2b.data(), b2d.data(), 3, &map);
        CGhostProcessFilter g;
        g.bUseHistogramSelfAdjusting = histSA;
        g.bUseCorrelationLargeMask = largeMask;
        g.bUseCorreltationSelfAdjusting = corrSA;
        const bool refOk = ReferenceDetect(g, ex, 3, &ref);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        ASSERT_TRUE(refOk);
        SCOPED_TRACE(testing::Message() << "hist " << histSA << " large " << largeMask << " corr " << corrSA);
        maps[c] = ToMat(map);
        EXPECT_EQ(cv::norm(maps[c], ref.map, cv::NORM_INF), 0);
        EXPECT_EQ(d2b, ref.d2b);
        EXPECT_EQ(b2d, ref.b2d);
    }
    for (int bit = 0; bit < 3; ++bit) {
        int differ = 0;
        for (int c = 0; c < 8; ++c)
            if (!(c & (1 << bit))) differ += cv::norm(maps[c], maps[c | (1 << bit)], cv::NORM_INF) != 0;
        EXPECT_GT(differ, 0) << "switch " << bit << " never changes the map";
    }
}

namespace {

uint8_t gPoolPattern = 0;
void* PatternMalloc(size_t n) {
    void* p = malloc(n);
    if (p != nullptr) std::memset(p, gPoolPattern, n);
    return p;
}

// Runs f with every pool byte that is not handed out set to `pattern`: the free segments of the
// chunks held now and every chunk added while f runs.
template <typename F>
void WithPoolPattern(uint8_t pattern, F f) {
    gPoolPattern = pattern;
    MemPool::SetAllocator(&PatternMalloc, &DefaultFree);
    void* hold = MemPool::Alloc(64);  // keeps a chunk, and the pattern written into it, while f runs
    std::vector<MemPoolSegment> segs(MemPool::GetSegments(nullptr, 0));
    segs.resize(MemPool::GetSegments(segs.data(), segs.size()));
    // Free segments are the pool's own, closed to the memory checkers: opened for the fill.
    for (const MemPoolSegment& s : segs)
        if (s.bFree) {
            memshadow::Open(s.pStart, (size_t)s.nSize);
            std::memset(s.pStart, pattern, (size_t)s.nSize);
            memshadow::Close(s.pStart, (size_t)s.nSize);
        }
    f();
    MemPool::Free(hold);
    MemPool::SetAllocator(nullptr, nullptr);
}

}  // namespace

// A variance window wider than the ghost level (2r + 1 > 120) is refused by the box filter; the
// level then counts as untextured (variance 0 everywhere): no correlation mark, and the flat-area
// rules of the histogram mask decide every pixel. The map is the same whatever the pool held
// before (0x7f7f would read as a variance of 32639, far above the threshold, and mark every pixel
// through a correlation of 0) and equals the stage composed with zero variances.
TEST(GhostDetectCorrelation, RefusedVarianceWindowReadsAsUntextured) {
    const int W = 120, H = 80;
    CRGBYUVImage ex[3];
    SwitchBurst(ex, W, H);
    struct Case {
        int win, largeWin, largeMask;
    } cases[] = {{100, 20, 0}, {2, 100, 1}, {100, 100, 1}, {60, 2, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "window " << c.win << " large " << c.largeWin << " on " << c.largeMask);
        auto setup = [&](CGhostProcessFilter& f) {
            f.nGhostCorrelationWinSize = c.win;
            f.nGhostCorrelationLargeWinSize = c.largeWin;
            f.bUseCorrelationLargeMask = c.largeMask;
        };
        cv::Mat maps[2];
        const uint8_t patterns[2] = {0x00, 0x7f};
        for (int k = 0; k < 2; ++k)
            WithPoolPattern(patterns[k], [&] {
                CGhostProcessFilter f;
                setup(f);
                std::vector<int32_t> d2b(8 * 768, 0), b2d(8 * 768, 0);
                CGrayImage map;
                xlqtest::StdoutCapture capture;
                ASSERT_TRUE(f.DetectGhostCorrelation(ex, d2b.data(), b2d.data(), 3, &map));
                EXPECT_NE(capture.Take().find("Variance calculation: input image nil. "), std::string::npos);
                maps[k] = ToMat(map);
            });
        ASSERT_FALSE(maps[0].empty());
        ASSERT_FALSE(maps[1].empty());
        EXPECT_EQ(cv::norm(maps[0], maps[1], cv::NORM_INF), 0);
        CGhostProcessFilter g;
        setup(g);
        DetectReference ref;
        xlqtest::StdoutCapture capture;
        ASSERT_TRUE(ReferenceDetect(g, ex, 3, &ref));
        capture.Take();
        EXPECT_EQ(cv::norm(maps[0], ref.map, cv::NORM_INF), 0);
        // The flat-area rules still mark the moving block and the patch whose tone jumps.
        EXPECT_GT(cv::countNonZero(maps[0]), 0);
        EXPECT_LT(cv::countNonZero(maps[0]), W * H / 2);
    }
}

// Random exposures and a predicted image near the bright one, with curves bending both ways: the marks
// equal a per-pixel reference of the mask rules on the confidence table (which has tests of its
// own against a least-squares fit); both the 255 and the 155 decisions occur; a checksum of the
// marks stays as a change detector.
TEST(GhostHistConfidence, PinnedMarksOnRandomPixels) {
    const int W = 73, H = 41;
    std::mt19937 rng(31);
    CRGBYUVImage d, b, p;
    ASSERT_TRUE(d.Allocate(W, H, 3));
    ASSERT_TRUE(b.Allocate(W, H, 3));
    ASSERT_TRUE(p.Allocate(W, H, 3));
    for (int i = 0; i < W * H * 3; ++i) {
        d.m_pData[i] = (uint8_t)(rng() % 256);
        b.m_pData[i] = (uint8_t)std::min(255, d.m_pData[i] + (int)(rng() % 90) - 30);
        p.m_pData[i] = (uint8_t)std::min(255, std::max(0, b.m_pData[i] + (int)(rng() % 61) - 30));
    }
    std::vector<int32_t> curves(768);
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) curves[c * 256 + v] = c == 0 ? v * (510 - v) / 255 : c == 1 ? v : v * v / 255;
    CGhostProcessFilter f;
    CGrayImage lw;
    ASSERT_TRUE(lw.Allocate(W, H, 1));
    for (int i = 0; i < W * H; ++i) lw.m_pData[i] = (uint8_t)(i % 7 == 0 ? 9 : 0);
    xlqtest::StdoutCapture capture5;
    ASSERT_TRUE(f.HistSelfAdjusting(d, b, p, &lw, curves.data(), 0));
    capture5.Take();
    // Reference: per channel (blue, green, red) in turn, a difference weighted by the confidence
    // of the dark value above the threshold marks 255; else, for blue and green, a bright value of
    // the next channel below the dark one by more than the margin, with this channel's difference
    // above 20, marks 155; a pixel left unmarked keeps its value.
    int32_t conf[768];
    testing::internal::CaptureStdout();
    f.HistCurveConfidence(curves.data(), conf);
    testing::internal::GetCapturedStdout();
    const int T = f.nGhostHistogramThreshold, M = f.nDeghostHistBuff_LongExposurePixelIsSmaller;
    for (int i = 0; i < W * H; ++i) {
        const uint8_t* dk = d.m_pData + 3 * i;
        const uint8_t* br = b.m_pData + 3 * i;
        const uint8_t* pr = p.m_pData + 3 * i;
        int want = i % 7 == 0 ? 9 : 0;
        for (int ch = 0; ch < 3; ++ch) {
            const int delta = std::abs(br[ch] - pr[ch]);
            if (((delta * conf[ch * 256 + dk[ch]]) >> 8) > T) {
                want = 255;
                break;
            }
            if (ch < 2 && br[ch + 1] < dk[ch + 1] && delta > 20 && dk[ch + 1] - br[ch + 1] > M) {
                want = 155;
                break;
            }
        }
        ASSERT_EQ(want, lw.m_pData[i]) << "pixel " << i;
    }
    uint64_t h = 1469598103934665603ull;
    int n255 = 0, n155 = 0;
    for (int i = 0; i < W * H; ++i) {
        h = (h ^ lw.m_pData[i]) * 1099511628211ull;
        n255 += lw.m_pData[i] == 255, n155 += lw.m_pData[i] == 155;
    }
    EXPECT_GT(n255, 0);
    EXPECT_GT(n155, 0);
    EXPECT_EQ(h, 3907373556762393018ull);
}
