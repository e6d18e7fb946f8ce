// Block wavelet transform set of a 12 MP frame's wavelet image and the 2x bilinear up-sampling
// drivers, beside OpenCV on the same data and the same number of threads:
// - forward 8x8 block transform, low-band extract/insert per level and the three inverse steps of
//   a 2000 x 1504 x 3 16-bit image vs a three-level cv::pyrDown build and cv::pyrUp collapse;
// - UpSample2xBilinear8 (two interleaved planes) and UpSample2xBilinear16 (three channels) from
//   1000 x 750 vs cv::resize INTER_LINEAR.
// Arguments: threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <algorithm>
#include <random>
#include <vector>

#include "fuse/core/MemPool.h"
#include "fuse/resample/UpSample.h"
#include "fuse/resample/WaveletPyramid.h"

namespace {

constexpr int kW = 2000, kH = 1504, kC = 3;

// One pool chunk up front, as a render sets it up, so that images do not add chunks while timed.
const bool kPool = MemPool::Init(size_t(512) << 20);
constexpr int kUw = 1000, kUh = 750;

template <typename T>
std::vector<T> Noise(size_t n, int lo, int hi) {
    std::mt19937 gen(1234);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = T(d(gen));
    return v;
}

void Threads(const benchmark::State& s) {
    omp_set_num_threads(int(s.range(0)));
    cv::setNumThreads(int(s.range(0)));
}

CMultiChannelImage& Source() {
    static CMultiChannelImage img;
    if (img.m_pData == nullptr) {
        img.Allocate(kW, kH, kC);
        const auto v = Noise<int16_t>(size_t(kW) * kH * kC, 0, 511);
        std::copy(v.begin(), v.end(), img.m_pData);
        img.m_nMaxValue = 511;
    }
    return img;
}

void BM_ForwardTransform(benchmark::State& state) {
    Threads(state);
    CMultiChannelImage blocks;
    for (auto _ : state) {
        ForwardBlockTransform8x8(&Source(), &blocks, kC);
        benchmark::DoNotOptimize(blocks.m_pData);
    }
}

void BM_LowBandExtractInsert(benchmark::State& state) {
    Threads(state);
    CMultiChannelImage blocks, band;
    ForwardBlockTransform8x8(&Source(), &blocks, kC);
    for (auto _ : state) {
        ExtractLowBandLevel3(&blocks, &band);
        InsertLowBandLevel3(&blocks, &band);
        ExtractLowBandLevel2(&blocks, &band);
        InsertLowBandLevel2(&blocks, &band);
        ExtractLowBandLevel1(&blocks, &band);
        InsertLowBandLevel1(&blocks, &band);
        benchmark::DoNotOptimize(blocks.m_pData);
    }
}

void BM_InverseSteps(benchmark::State& state) {
    Threads(state);
    CMultiChannelImage blocks, fresh, out;
    ForwardBlockTransform8x8(&Source(), &fresh, kC);
    out.Allocate(kW, kH, kC);
    for (auto _ : state) {
        state.PauseTiming();
        blocks.CopyFrom(fresh);
        state.ResumeTiming();
        InverseBlockLevel3(&blocks);
        InverseBlockLevel2(&blocks);
        InverseBlockLevel1(&blocks, &out);
        benchmark::DoNotOptimize(out.m_pData);
    }
}

// The whole per-frame set: forward, the three levels' low bands out and in, the three inverses.
void BM_TransformSet(benchmark::State& state) {
    Threads(state);
    CMultiChannelImage blocks, band, out;
    out.Allocate(kW, kH, kC);
    for (auto _ : state) {
        ForwardBlockTransform8x8(&Source(), &blocks, kC);
        ExtractLowBandLevel3(&blocks, &band);
        InsertLowBandLevel3(&blocks, &band);
        InverseBlockLevel3(&blocks);
        ExtractLowBandLevel2(&blocks, &band);
        InsertLowBandLevel2(&blocks, &band);
        InverseBlockLevel2(&blocks);
        ExtractLowBandLevel1(&blocks, &band);
        InsertLowBandLevel1(&blocks, &band);
        InverseBlockLevel1(&blocks, &out);
        benchmark::DoNotOptimize(out.m_pData);
    }
}

void BM_CvPyramidBuildCollapse(benchmark::State& state) {
    Threads(state);
    cv::Mat src(kH, kW, CV_16SC3, Source().m_pData);
    cv::Mat l1, l2, l3, u2, u1, u0;
    for (auto _ : state) {
        cv::pyrDown(src, l1);
        cv::pyrDown(l1, l2);
        cv::pyrDown(l2, l3);
        cv::pyrUp(l3, u2, l2.size());
        cv::pyrUp(u2, u1, l1.size());
        cv::pyrUp(u1, u0, src.size());
        benchmark::DoNotOptimize(u0.data);
    }
}

void BM_UpSample2xBilinear8(benchmark::State& state) {
    Threads(state);
    const auto src = Noise<uint8_t>(size_t(kUw) * kUh * 2, 0, 255);
    std::vector<uint8_t> dst(src.size() * 4);
    for (auto _ : state) {
        UpSample2xBilinear8(src.data(), dst.data(), 2, kUw, kUh);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_CvResize8(benchmark::State& state) {
    Threads(state);
    auto src = Noise<uint8_t>(size_t(kUw) * kUh * 2, 0, 255);
    cv::Mat s(kUh, kUw, CV_8UC2, src.data()), d;
    for (auto _ : state) {
        cv::resize(s, d, cv::Size(2 * kUw, 2 * kUh), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(d.data);
    }
}

void BM_UpSample2xBilinear16(benchmark::State& state) {
    Threads(state);
    const auto src = Noise<int16_t>(size_t(kUw) * kUh * 3, -512, 511);
    std::vector<int16_t> dst(src.size() * 4);
    for (auto _ : state) {
        UpSample2xBilinear16(src.data(), dst.data(), 3, kUw, kUh);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_CvResize16(benchmark::State& state) {
    Threads(state);
    auto src = Noise<int16_t>(size_t(kUw) * kUh * 3, -512, 511);
    cv::Mat s(kUh, kUw, CV_16SC3, src.data()), d;
    for (auto _ : state) {
        cv::resize(s, d, cv::Size(2 * kUw, 2 * kUh), 0, 0, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(d.data);
    }
}

}  // namespace

#define XLQ_THREADS ->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_ForwardTransform) XLQ_THREADS;
BENCHMARK(BM_LowBandExtractInsert) XLQ_THREADS;
BENCHMARK(BM_InverseSteps) XLQ_THREADS;
BENCHMARK(BM_TransformSet) XLQ_THREADS;
BENCHMARK(BM_CvPyramidBuildCollapse) XLQ_THREADS;
BENCHMARK(BM_UpSample2xBilinear8) XLQ_THREADS;
BENCHMARK(BM_CvResize8) XLQ_THREADS;
BENCHMARK(BM_UpSample2xBilinear16) XLQ_THREADS;
BENCHMARK(BM_CvResize16) XLQ_THREADS;

BENCHMARK_MAIN();
