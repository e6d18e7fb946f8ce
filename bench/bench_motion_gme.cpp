// Global-motion estimation per 640 x 360 frame (N = 64 features, the engine's configuration: code 8,
// sliding window of three frames, plain SAD) beside the usual OpenCV pipeline on the same frames:
// goodFeaturesToTrack(64) + calcOpticalFlowPyrLK + findHomography (RANSAC).
// Argument: the number of threads (worker-pool size and OpenCV pool alike; 1 runs without a pool).
#include <benchmark/benchmark.h>

#include <cmath>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#include <random>
#include <vector>

#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/models/Gme.h"

namespace {

constexpr int kW = 640, kH = 360, kFrames = 8;

// Frames of a textured scene moving by 1.5 px and 0.3 degrees a frame.
std::vector<cv::Mat> makeFrames() {
    // A 1000 x 700 base of uniform noise, blurred with sigma 1.6 and stretched back to the full
    // 0..255 range, gives dense texture for both trackers.
    cv::Mat base(700, 1000, CV_8U);
    std::mt19937 rng(5);
    for (int y = 0; y < base.rows; ++y)
        for (int x = 0; x < base.cols; ++x) base.at<uint8_t>(y, x) = static_cast<uint8_t>(rng());
    cv::GaussianBlur(base, base, cv::Size(0, 0), 1.6);
    cv::normalize(base, base, 0, 255, cv::NORM_MINMAX);
    std::vector<cv::Mat> out;
    for (int k = 0; k < kFrames; ++k) {
        const double a = 0.3 * k * M_PI / 180, c = std::cos(a), s = std::sin(a);
        // Frame k rotates by 0.3k degrees and shifts by (-180 + 1.5k, -170 + 0.5k); frame 0 shows
        // the base window from (180, 170) to (820, 530), and BORDER_REFLECT fills any pixel the
        // rotation pulls in from outside the base.
        cv::Mat M = (cv::Mat_<double>(2, 3) << c, -s, -180 + 1.5 * k, s, c, -170 + 0.5 * k);
        cv::Mat f;
        cv::warpAffine(base, f, M, cv::Size(kW, kH), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        out.push_back(f);
    }
    return out;
}

struct Env {
    // Sized from Gme_getBufferSize for the same window of three and 64 samples set later, plus 1
    // MiB for the other allocations made on this heap, the views and the pool.
    std::vector<uint8_t> buf = std::vector<uint8_t>(Gme_getBufferSize(kW, kH, 3, 1, 64) + (1u << 20));
    ComHeap heap{};
    ComWorkerPool* pool4 = nullptr;
    // Frames are made when env() is first called, which each benchmark does before its loop.
    std::vector<cv::Mat> frames = makeFrames();
    Env() {
        ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size()));
        pool4 = new ComWorkerPool;
        ComWorkerPool_init(pool4, &heap);
        pool4->requested.workerCount = 4;
        ComWorkerPool_start(pool4);
    }
};

Env& env() {
    static Env e;
    return e;
}

ComImage view(cv::Mat& m) {
    ComImage im;
    ComImage_construct(&im, &env().heap);
    // The view only points at the Mat's pixels and step, so no pixel data is copied.
    ComImagePlanes p{};
    p.planes[0] = m.data;
    p.strides[0] = static_cast<int32_t>(m.step);
    ComImage_setLayout(&im, m.cols, m.rows, &p, COM_FMT_UINT8);
    return im;
}

void BM_GmeEstimate(benchmark::State& st) {
    Env& e = env();
    GmeContext g;
    Gme_construct(&g, &e.heap);
    Gme_setModelCode(&g, 8);
    // Argument 1 runs without a pool; any larger count gets the 4-worker pool.
    Gme_setWorkerPool(&g, st.range(0) > 1 ? e.pool4 : nullptr);
    Gme_setFixedReference(&g, 0);
    Gme_setSampleCount(&g, 64);
    Gme_setPlainSad(&g, 1);
    // Window of three frames, matching the buffer sizing in Env.
    if (Gme_start(&g, kW, kH, 3) != 0) st.SkipWithError("start failed");
    int k = 0;
    Mat33 m;
    for (auto _ : st) {
        // Frames cycle through 0..7, so after frame 7 the estimator sees the jump back to frame 0.
        ComImage im = view(e.frames[k]);
        if (Gme_estimate(&g, &im) != 0) st.SkipWithError("estimate failed");
        Gme_getTransform(&g, &m);
        benchmark::DoNotOptimize(m.m[2]);
        k = (k + 1) % kFrames;
    }
    Gme_destroy(&g);
}

void BM_FeaturesFlowHomographyOpenCv(benchmark::State& st) {
    cv::setNumThreads(int(st.range(0)));
    Env& e = env();
    // Starting at 1 makes the first pair frames 0 and 1; adding kFrames before the modulo keeps
    // the previous index non-negative.
    int k = 1;
    std::vector<cv::Point2f> pts, next;
    std::vector<uint8_t> ok;
    std::vector<float> err;
    for (auto _ : st) {
        const cv::Mat& prev = e.frames[(k + kFrames - 1) % kFrames];
        const cv::Mat& cur = e.frames[k];
        // Features are redetected on every previous frame, so detection is part of the timed cost.
        cv::goodFeaturesToTrack(prev, pts, 64, 0.01, 10);
        cv::calcOpticalFlowPyrLK(prev, cur, pts, next, ok, err);
        std::vector<cv::Point2f> a, b;
        for (size_t i = 0; i < pts.size(); ++i)
            if (ok[i]) {
                a.push_back(pts[i]);
                b.push_back(next[i]);
            }
        // findHomography needs at least four correspondences; with fewer, the result stays an
        // empty Mat.
        cv::Mat H = a.size() >= 4 ? cv::findHomography(a, b, cv::RANSAC) : cv::Mat();
        benchmark::DoNotOptimize(H.data);
        k = (k + 1) % kFrames;
    }
}

}  // namespace

BENCHMARK(BM_GmeEstimate)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_FeaturesFlowHomographyOpenCv)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

BENCHMARK_MAIN();
