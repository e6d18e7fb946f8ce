// Colour conversion and 4:2:0 expansion of a 4000 x 3000 frame beside OpenCV's cvtColor on the
// same data with the same number of threads (argument: thread count).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/Yuv420Convert.h"

namespace {

const int kW = 4000;
const int kH = 3000;

struct Frame {
    CYUV420Image yuv;  // semi-planar, U then V
    cv::Mat nv12;      // the same bytes for OpenCV
    cv::Mat ycrcb;     // 4:4:4 in OpenCV's channel order
    Frame() {
        yuv.AllocateSemiPlanar(kW, kH);
        std::mt19937 rng(1);
        for (uint64_t i = 0; i < yuv.m_nBufferSize; ++i) yuv.m_pData[i] = (uint8_t)rng();
        nv12 = cv::Mat(kH * 3 / 2, kW, CV_8UC1, yuv.m_pData);
        CRGBYUVImage e;
        yuv.ToYUV444(&e);
        cv::Mat m(kH, kW, CV_8UC3, e.m_pData);
        std::vector<cv::Mat> ch;
        cv::split(m, ch);
        std::swap(ch[1], ch[2]);
        cv::merge(ch, ycrcb);
    }
};

Frame& TheFrame() {
    static Frame f;
    return f;
}

void SetThreads(int t) {
    omp_set_num_threads(t);
    cv::setNumThreads(t);
}

// 4:2:0 frame to RGB as the pipeline does it: expansion, then the vectorised inverse in place.
void BM_Yuv420ToRgb_Ours(benchmark::State& state) {
    SetThreads((int)state.range(0));
    Frame& f = TheFrame();
    CRGBYUVImage rgb;
    for (auto _ : state) {
        f.yuv.ToYUV444(&rgb);
        YUVToRGB(&rgb, nullptr, false, 0);
        benchmark::DoNotOptimize(rgb.m_pData);
    }
}

void BM_Yuv420ToRgb_OpenCV(benchmark::State& state) {
    SetThreads((int)state.range(0));
    Frame& f = TheFrame();
    cv::Mat bgr;
    for (auto _ : state) {
        cv::cvtColor(f.nv12, bgr, cv::COLOR_YUV2BGR_NV12);
        benchmark::DoNotOptimize(bgr.data);
    }
}

// The 4:2:0 expansion alone.
void BM_Expand420_Ours(benchmark::State& state) {
    SetThreads((int)state.range(0));
    Frame& f = TheFrame();
    CRGBYUVImage out;
    for (auto _ : state) {
        f.yuv.ToYUV444(&out);
        benchmark::DoNotOptimize(out.m_pData);
    }
}

// The 4:4:4 inverse alone, in place (copy of the source restored outside the timing).
void BM_Yuv444ToRgb_Ours(benchmark::State& state) {
    SetThreads((int)state.range(0));
    Frame& f = TheFrame();
    CRGBYUVImage src, dst;
    f.yuv.ToYUV444(&src);
    for (auto _ : state) {
        YUVToRGB(&src, &dst, false, 0);
        benchmark::DoNotOptimize(dst.m_pData);
    }
}

void BM_Yuv444ToRgb_OpenCV(benchmark::State& state) {
    SetThreads((int)state.range(0));
    Frame& f = TheFrame();
    cv::Mat bgr;
    for (auto _ : state) {
        cv::cvtColor(f.ycrcb, bgr, cv::COLOR_YCrCb2BGR);
        benchmark::DoNotOptimize(bgr.data);
    }
}

}  // namespace

BENCHMARK(BM_Yuv420ToRgb_Ours)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv420ToRgb_OpenCV)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Expand420_Ours)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv444ToRgb_Ours)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv444ToRgb_OpenCV)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
