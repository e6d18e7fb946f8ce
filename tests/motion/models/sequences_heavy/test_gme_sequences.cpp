// The engine's configuration of the global-motion estimator on real sequences: a handheld camera
// over a textured scene, and a fixed camera with people walking, against a per-pair reference of
// corner tracking with a RANSAC homography, confirmed by a homography fitted to dense flow.
#include <gtest/gtest.h>

#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <opencv2/videoio.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "../../CubeFrames.h"
#include "../GmeTestSupport.h"
#include "motion/models/Gme.h"

namespace {

const std::string kData = XLQ_TESTDATA_DIR;

cv::Point2d apply(const cv::Matx33d& H, double x, double y) {
    const double w = H(2, 0) * x + H(2, 1) * y + H(2, 2);
    return {(H(0, 0) * x + H(0, 1) * y + H(0, 2)) / w, (H(1, 0) * x + H(1, 1) * y + H(1, 2)) / w};
}

double cornerDistance(const cv::Matx33d& a, const cv::Matx33d& b, int w, int h) {
    double worst = 0;
    for (const auto& c : {cv::Point2d(0, 0), cv::Point2d(w, 0), cv::Point2d(0, h), cv::Point2d(w, h)})
        worst = std::max(worst, cv::norm(apply(a, c.x, c.y) - apply(b, c.x, c.y)));
    return worst;
}

// Corners tracked by pyramidal Lucas-Kanade, homography by RANSAC; empty when it fails.
bool trackedHomography(const cv::Mat& prev, const cv::Mat& next, cv::Matx33d* H) {
    std::vector<cv::Point2f> p0, p1;
    cv::goodFeaturesToTrack(prev, p0, 300, 0.01, 7);
    if (p0.size() < 8) return false;
    std::vector<uchar> st;
    std::vector<float> err;
    cv::calcOpticalFlowPyrLK(prev, next, p0, p1, st, err);
    std::vector<cv::Point2f> a, b;
    for (size_t i = 0; i < p0.size(); ++i)
        if (st[i]) {
            a.push_back(p0[i]);
            b.push_back(p1[i]);
        }
    if (a.size() < 8) return false;
    cv::Mat m = cv::findHomography(a, b, cv::RANSAC, 1.0);
    if (m.empty()) return false;
    *H = cv::Matx33d(m);
    return true;
}

// A homography fitted (RANSAC) to dense flow sampled every 8 pixels.
bool flowHomography(const cv::Mat& prev, const cv::Mat& next, cv::Matx33d* H) {
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    cv::Mat flow;
    dis->calc(prev, next, flow);
    std::vector<cv::Point2f> a, b;
    for (int y = 8; y < prev.rows - 8; y += 8)
        for (int x = 8; x < prev.cols - 8; x += 8) {
            const cv::Point2f f = flow.at<cv::Point2f>(y, x);
            a.emplace_back((float)x, (float)y);
            b.emplace_back(x + f.x, y + f.y);
        }
    cv::Mat m = cv::findHomography(a, b, cv::RANSAC, 1.0);
    if (m.empty()) return false;
    *H = cv::Matx33d(m);
    return true;
}

// Runs the estimator as the engine configures it over the frames (with another inlier distance when
// one is given); transforms[k] is the motion from frame k - 1 to frame k (transforms[0] the first estimate).
std::vector<cv::Matx33d> estimateAll(std::vector<cv::Mat>& frames, double inlierDistance = 0) {
    const int w = frames[0].cols, h = frames[0].rows;
    const uint32_t bytes = Gme_getBufferSize(w, h, 3, 1, 64);
    std::vector<uint8_t> buf(bytes);
    ComHeap heap;
    EXPECT_EQ(ComHeap_init(&heap, buf.data(), bytes), 0u);
    GmeContext g;
    EXPECT_EQ(Gme_construct(&g, &heap), 0u);
    engineConfigure(&g);
    if (inlierDistance > 0) { EXPECT_EQ(Gme_setInlierDistance(&g, inlierDistance), 0u); }
    EXPECT_EQ(Gme_start(&g, w, h, 3), 0u);
    std::vector<cv::Matx33d> out;
    for (cv::Mat& f : frames) {
        ComImage im = viewOf(&heap, f);
        EXPECT_EQ(Gme_estimate(&g, &im), 0u);
        Mat33 m;
        EXPECT_EQ(Gme_getTransform(&g, &m), 0u);
        cv::Matx33d H;
        for (int i = 0; i < 9; ++i) H.val[i] = m.m[i];
        out.push_back(H);
    }
    EXPECT_LE(ComHeap_getPeakBytes(&heap), bytes);
    EXPECT_EQ(Gme_destroy(&g), 0u);
    return out;
}

}  // namespace

// Handheld camera over a textured scene, 384x288: on at least 90 % of the pairs where the tracked
// reference and the flow reference agree within 0.5 px, our corners are within 1 px of the reference.
TEST(GmeSequences, HandheldCubeAgainstFlowReference) {
    std::vector<cv::Mat> frames = readCubeFrames(kData);
    ASSERT_GE(frames.size(), 40u) << "the cube frames are missing in " << kData
                                  << "/visp-cube: run scripts/fetch-test-data.sh";
    ASSERT_EQ(frames[0].cols, 384);
    ASSERT_EQ(frames[0].rows, 288);
    const std::vector<cv::Matx33d> ours = estimateAll(frames);
    EXPECT_LT(cornerDistance(ours[0], cv::Matx33d::eye(), 384, 288), 1e-6);
    int confirmed = 0, within = 0;
    double worst = 0;
    for (size_t k = 1; k < frames.size(); ++k) {
        cv::Matx33d ref, flow;
        if (!trackedHomography(frames[k - 1], frames[k], &ref) || !flowHomography(frames[k - 1], frames[k], &flow))
            continue;
        if (cornerDistance(ref, flow, 384, 288) > 0.5) continue;
        ++confirmed;
        const double d = cornerDistance(ours[k], ref, 384, 288);
        worst = std::max(worst, d);
        if (d <= 1.0) ++within;
    }
    std::printf("cube: %d of %zu pairs confirmed, %d within 1 px (worst %.2f px)\n", confirmed, frames.size() - 1,
                within, worst);
    ASSERT_GE(confirmed, 10);
    EXPECT_GE(within, std::ceil(0.9 * confirmed));
}

// Fixed camera, people walking, frames brought to 384x288: the truth is the identity. Measured over
// the 794 pairs with the engine's configuration: ours within 0.5 px on 769 (worst 2.3 px), the
// tracked reference on 790. (With the refinement step shifted before its negation it was 770:
// negating first moves one pair just past 0.5 px.) The misses come from the default inlier distance of 3 px: features on
// walkers moving 1.5 to 3 px a frame pass the inlier test with full weight (a feature whose track
// into the oldest frame failed has no spread and keeps weight 255) and tilt the homography's
// perspective terms, which the far corners show. With a 1 px inlier distance the same estimator
// keeps every pair within 0.5 px, at least as many as the reference.
TEST(GmeSequences, FixedCameraIdentity) {
    cv::VideoCapture cap(kData + "/vtest.avi");
    ASSERT_TRUE(cap.isOpened()) << kData << "/vtest.avi is missing or cannot be read: run scripts/fetch-test-data.sh";
    std::vector<cv::Mat> frames;
    cv::Mat f, g, s;
    while (cap.read(f)) {
        if (f.channels() == 3)
            cv::cvtColor(f, g, cv::COLOR_BGR2GRAY);
        else
            g = f;
        cv::resize(g, s, cv::Size(384, 288), 0, 0, cv::INTER_AREA);
        frames.push_back(s.clone());
    }
    ASSERT_GE(frames.size(), 100u);
    int refWithin = 0;
    for (size_t k = 1; k < frames.size(); ++k) {
        cv::Matx33d ref;
        if (trackedHomography(frames[k - 1], frames[k], &ref) && cornerDistance(ref, cv::Matx33d::eye(), 384, 288) <= 0.5)
            ++refWithin;
    }
    const size_t pairs = frames.size() - 1;
    int within[2] = {0, 0};
    double worst[2] = {0, 0};
    const double inlierDistance[2] = {0, 1.0};  // 0: the engine's configuration (3 px)
    for (int run = 0; run < 2; ++run) {
        const std::vector<cv::Matx33d> ours = estimateAll(frames, inlierDistance[run]);
        for (size_t k = 1; k < frames.size(); ++k) {
            const double d = cornerDistance(ours[k], cv::Matx33d::eye(), 384, 288);
            worst[run] = std::max(worst[run], d);
            within[run] += d <= 0.5;
        }
    }
    std::printf("vtest: ours within 0.5 px on %d of %zu pairs (worst %.2f px), with a 1 px inlier distance on %d "
                "(worst %.2f px), reference on %d\n",
                within[0], pairs, worst[0], within[1], worst[1], refWithin);
    EXPECT_GE(refWithin, (int)std::ceil(0.96 * pairs));
    EXPECT_GE(within[0], 769);
    EXPECT_LT(worst[0], 2.5);
    EXPECT_GE(within[1], refWithin);
    EXPECT_LT(worst[1], 0.5);
}
