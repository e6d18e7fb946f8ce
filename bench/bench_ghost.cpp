// Ghost detection moments beside OpenCV on the same data and thread count: local variance of 3
// exposures (BoxFilterMeanSq vs boxFilter + sqrBoxFilter + array arithmetic) and the local
// correlation of the 2 neighbouring pairs (CalcCorrelation vs the same formula with OpenCV array
// operations). Arguments: width, height, window half-size, threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/ghost/GhostProcessFilter.h"

namespace {

// Three exposures of one blurred random scene, kept both as cv::Mat and as CGrayImage copies; the
// variance and correlation outputs are allocated here, outside the timed loops.
struct Exposures {
    cv::Mat m[3];
    CGrayImage g[3];
    CMultiChannelImage var[3];
    CGrayImage corr;
    Exposures(int w, int h) {
        MemPool::Init(256u << 20);
        cv::Mat base(h, w, CV_8UC1);
        cv::randu(base, 0, 256);
        cv::GaussianBlur(base, base, {7, 7}, 0);
        for (int i = 0; i < 3; ++i) {
            // Exposure i is scaled by 0.6 + 0.3i and offset by 10i, saturating at 255: for i = 2 a
            // value of 200 becomes 260, stored as 255.
            base.convertTo(m[i], CV_8U, 0.6 + 0.3 * i, 10.0 * i);
            g[i].Allocate(w, h, 1);
            for (int y = 0; y < h; ++y) memcpy(g[i].m_pData + (size_t)y * w, m[i].ptr(y), (size_t)w);
            var[i].Allocate(w, h, 1);
        }
        corr.Allocate(w, h, 1);
    }
};

// range(3) is the thread count, shared by OpenMP and OpenCV.
void Threads(const benchmark::State& st) {
    omp_set_num_threads((int)st.range(3));
    cv::setNumThreads((int)st.range(3));
}

void BM_Variance_Xlq(benchmark::State& st) {
    Threads(st);
    Exposures e((int)st.range(0), (int)st.range(1));
    CGhostProcessFilter f;
    // a is the window half-size; the window is 2a + 1 wide.
    const int a = (int)st.range(2);
    for (auto _ : st)
        for (int i = 0; i < 3; ++i) benchmark::DoNotOptimize(f.BoxFilterMeanSq(e.g[i], &e.var[i], a));
}

void BM_Variance_OpenCV(benchmark::State& st) {
    Threads(st);
    Exposures e((int)st.range(0), (int)st.range(1));
    // The OpenCV window side is 2a + 1: 5 for a = 2 and 41 for a = 20.
    const int k = 2 * (int)st.range(2) + 1;
    cv::Mat mean, sq, var;
    for (auto _ : st)
        for (int i = 0; i < 3; ++i) {
            cv::boxFilter(e.m[i], mean, CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
            cv::sqrBoxFilter(e.m[i], sq, CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
            // Variance as mean of squares minus squared mean, both from normalised box sums over
            // the same window.
            var = sq - mean.mul(mean);
            benchmark::DoNotOptimize(var.data);
        }
}

void BM_Correlation_Xlq(benchmark::State& st) {
    Threads(st);
    Exposures e((int)st.range(0), (int)st.range(1));
    CGhostProcessFilter f;
    const int a = (int)st.range(2);
    // CalcCorrelation takes the variances as inputs, so they are computed once outside the timing.
    for (int i = 0; i < 3; ++i) f.BoxFilterMeanSq(e.g[i], &e.var[i], a);
    for (auto _ : st)
        for (int i = 0; i < 2; ++i)
            benchmark::DoNotOptimize(f.CalcCorrelation(e.g[i], e.g[i + 1], &e.corr, e.var[i], e.var[i + 1], a));
}

void BM_Correlation_OpenCV(benchmark::State& st) {
    Threads(st);
    Exposures e((int)st.range(0), (int)st.range(1));
    const int k = 2 * (int)st.range(2) + 1;
    cv::Mat var[3], mean[3];
    // The variances are precomputed untimed here too, matching the library side.
    for (int i = 0; i < 3; ++i) {
        cv::Mat sq;
        cv::boxFilter(e.m[i], mean[i], CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
        cv::sqrBoxFilter(e.m[i], sq, CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
        var[i] = sq - mean[i].mul(mean[i]);
    }
    cv::Mat m1, m2, prod, mp, cov, sd, corr, textured, c8;
    for (auto _ : st)
        for (int i = 0; i < 2; ++i) {
            cv::boxFilter(e.m[i], m1, CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
            cv::boxFilter(e.m[i + 1], m2, CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
            cv::multiply(e.m[i], e.m[i + 1], prod, 1.0, CV_32F);
            cv::boxFilter(prod, mp, CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
            // Covariance is the mean of products minus the product of means.
            cov = mp - m1.mul(m2);
            cv::sqrt(var[i].mul(var[i + 1]), sd);
            // The ratio is scaled by 255 so that full correlation maps to the top of the 8-bit
            // range.
            cv::divide(cov * 255.0, sd, corr);
            // A pixel counts as textured when either exposure's variance exceeds 60.
            textured = (var[i] > 60) | (var[i + 1] > 60);
            // convertTo saturates, so negative correlations become 0.
            corr.convertTo(c8, CV_8U);
            // Untextured pixels get correlation 0.
            c8.setTo(0, ~textured);
            benchmark::DoNotOptimize(textured.data);
        }
}

// Two frame sizes times two half-sizes, all at 4 threads, give four runs per benchmark.
void Args(benchmark::internal::Benchmark* b) {
    for (auto wh : {std::pair{500, 375}, std::pair{2000, 1500}})
        for (int a : {2, 20}) b->Args({wh.first, wh.second, a, 4});
    b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Variance_Xlq)->Apply(Args);
BENCHMARK(BM_Variance_OpenCV)->Apply(Args);
BENCHMARK(BM_Correlation_Xlq)->Apply(Args);
BENCHMARK(BM_Correlation_OpenCV)->Apply(Args);
BENCHMARK_MAIN();
