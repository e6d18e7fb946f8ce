// The three doublings that every render runs, beside OpenCV's pyrUp and linear
// resize on the same data and the same number of threads:
// - UpScaleByteImage2_opt (binomial EXPAND, 8-bit, 1 and 3 channels) vs cv::pyrUp;
// - UpScaleByteImageBilinear_opt (8-bit, 1 and 3 channels) vs cv::resize linear;
// - UpScaleShortImageBilinear (16-bit, 2 channels) vs cv::resize linear and cv::pyrUp.
// Arguments: source width, source height, channels, threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/pyramid/GaussianPyramid2.h"

namespace {

template <typename T>
std::vector<T> Noise(size_t n, int lo, int hi) {
    std::mt19937 gen(1234);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = T(d(gen));
    return v;
}

struct Args {
    int w, h, dim, threads;
    explicit Args(const benchmark::State& s)
        : w(int(s.range(0))), h(int(s.range(1))), dim(int(s.range(2))), threads(int(s.range(3))) {}
    void Apply() const {
        omp_set_num_threads(threads);
        cv::setNumThreads(threads);
    }
};

void SetCounters(benchmark::State& state, const Args& a) {
    state.SetItemsProcessed(int64_t(state.iterations()) * 4 * a.w * a.h * a.dim);  // output samples
}

// One doubling of the library on T samples in lo..hi, timed per call of `run`.
template <typename T, typename Run>
void TimeOwn(benchmark::State& state, int lo, int hi, Run run) {
    Args a(state);
    a.Apply();
    auto src = Noise<T>(size_t(a.w) * a.h * a.dim, lo, hi);
    std::vector<T> dst(src.size() * 4);
    CGaussianPyramid2 k;
    for (auto _ : state) {
        run(k, src.data(), dst.data(), a);
        benchmark::DoNotOptimize(dst.data());
    }
    SetCounters(state, a);
}

// The OpenCV counterpart on the same data: `run` maps the source matrix to the destination.
template <typename T, typename Run>
void TimeOpenCv(benchmark::State& state, int lo, int hi, int depth, Run run) {
    Args a(state);
    a.Apply();
    auto src = Noise<T>(size_t(a.w) * a.h * a.dim, lo, hi);
    cv::Mat s(a.h, a.w, CV_MAKETYPE(depth, a.dim), src.data()), d(2 * a.h, 2 * a.w, CV_MAKETYPE(depth, a.dim));
    for (auto _ : state) {
        run(s, d);
        benchmark::DoNotOptimize(d.data);
    }
    SetCounters(state, a);
}

void CvPyrUp(const cv::Mat& s, cv::Mat& d) { cv::pyrUp(s, d, d.size()); }
void CvResizeLinear(const cv::Mat& s, cv::Mat& d) { cv::resize(s, d, d.size(), 0, 0, cv::INTER_LINEAR); }

void BM_Expand8(benchmark::State& state) {
    TimeOwn<uint8_t>(state, 0, 255, [](CGaussianPyramid2& k, const uint8_t* s, uint8_t* d, const Args& a) {
        k.UpScaleByteImage2_opt(s, d, a.w, a.h, a.dim, false);
    });
}

void BM_CvPyrUp8(benchmark::State& state) { TimeOpenCv<uint8_t>(state, 0, 255, CV_8U, CvPyrUp); }

void BM_Bilinear8(benchmark::State& state) {
    TimeOwn<uint8_t>(state, 0, 255, [](CGaussianPyramid2& k, const uint8_t* s, uint8_t* d, const Args& a) {
        k.UpScaleByteImageBilinear_opt(s, d, a.w, a.h, a.dim, false);
    });
}

void BM_CvResizeLinear8(benchmark::State& state) { TimeOpenCv<uint8_t>(state, 0, 255, CV_8U, CvResizeLinear); }

void BM_BilinearShort(benchmark::State& state) {
    TimeOwn<int16_t>(state, 0, 16320, [](CGaussianPyramid2& k, const int16_t* s, int16_t* d, const Args& a) {
        k.UpScaleShortImageBilinear(s, d, a.w, a.h, a.dim, false);
    });
}

void BM_CvResizeLinearShort(benchmark::State& state) {
    TimeOpenCv<int16_t>(state, 0, 16320, CV_16S, CvResizeLinear);
}

void BM_CvPyrUpShort(benchmark::State& state) { TimeOpenCv<int16_t>(state, 0, 16320, CV_16S, CvPyrUp); }

void ByteArgs(benchmark::internal::Benchmark* b) {
    for (int dim : {1, 3})
        for (int t : {1, 4}) b->Args({2000, 1500, dim, t});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void ShortArgs(benchmark::internal::Benchmark* b) {
    for (int t : {1, 4}) b->Args({2000, 1500, 2, t});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Expand8)->Apply(ByteArgs);
BENCHMARK(BM_CvPyrUp8)->Apply(ByteArgs);
BENCHMARK(BM_Bilinear8)->Apply(ByteArgs);
BENCHMARK(BM_CvResizeLinear8)->Apply(ByteArgs);
BENCHMARK(BM_BilinearShort)->Apply(ShortArgs);
BENCHMARK(BM_CvResizeLinearShort)->Apply(ShortArgs);
BENCHMARK(BM_CvPyrUpShort)->Apply(ShortArgs);

BENCHMARK_MAIN();
