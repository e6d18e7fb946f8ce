// Tone and sharpening stages beside OpenCV on the same data and thread count:
//  - local tone curves (ProcessLocalCurves, 2000 x 1500 B, G, R, dumps off) beside CLAHE with 8 x 8
//    tiles on the luma, colour conversions included;
//  - dark and bright level statistics (HistStatDarkBright, 2000 x 1500) beside calcHist of the same
//    three planes;
//  - sharpening (SharpYImage, option 0, 4000 x 3000 output) beside an unsharp mask made of
//    sepFilter2D with the same kernel and addWeighted.
// Argument: thread count.
#include <benchmark/benchmark.h>
#include <omp.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/tone/HistogramStats.h"
#include "fuse/tone/LocalAutoCurveFilter.h"
#include "fuse/tone/YUV420USMFilter.h"

namespace {

constexpr int kW = 2000, kH = 1500, kSW = 4000, kSH = 3000;

// A scene with large-scale structure and noise, so tiles and tails differ.
cv::Mat Scene(int w, int h, int type) {
    cv::Mat noise(h / 16, w / 16, type);
    cv::randu(noise, 0, 256);
    cv::Mat up;
    cv::resize(noise, up, {w, h}, 0, 0, cv::INTER_CUBIC);
    cv::Mat fine(h, w, type);
    cv::randn(fine, 0, 12);
    return up + fine;
}

struct Data {
    cv::Mat bgr, dark, bright, bright16, yPlane;
    Data() {
        MemPool::Init(256u << 20);
        bgr = Scene(kW, kH, CV_8UC3);
        dark = Scene(kW, kH, CV_8UC1);
        bright = Scene(kW, kH, CV_8UC1);
        cv::Mat s = Scene(kW, kH, CV_8UC1);
        s.convertTo(bright16, CV_16S, 1.25, -32);
        yPlane = Scene(kSW, kSH, CV_8UC1);
    }
};

Data& D() {
    static Data d;
    return d;
}

void SetThreads(const benchmark::State& st) {
    omp_set_num_threads((int)st.range(0));
    cv::setNumThreads((int)st.range(0));
}

// The libraries print progress lines; keep them out of the benchmark output.
struct QuietStdout {
    QuietStdout() { fflush(stdout), saved = dup(1), fd = open("/dev/null", 1), dup2(fd, 1); }
    ~QuietStdout() { fflush(stdout), dup2(saved, 1), close(saved), close(fd); }
    int saved, fd;
};

void BM_LocalCurves_Xlq(benchmark::State& st) {
    SetThreads(st);
    Data& d = D();
    CLocalAutoCurveFilter f;
    CRGBYUVImage pic;
    pic.Allocate(kW, kH, 3);
    QuietStdout q;
    for (auto _ : st) {
        st.PauseTiming();
        for (int y = 0; y < kH; ++y) memcpy(pic.GetRow(y), d.bgr.ptr(y), (size_t)kW * 3);
        st.ResumeTiming();
        f.ProcessLocalCurves(pic);
        benchmark::DoNotOptimize(pic.m_pData);
    }
}

void BM_LocalCurves_OpenCVClahe(benchmark::State& st) {
    SetThreads(st);
    Data& d = D();
    cv::Ptr<cv::CLAHE> clahe = cv::createCLAHE(2.0, cv::Size(8, 8));
    cv::Mat ycc, out;
    std::vector<cv::Mat> planes;
    for (auto _ : st) {
        cv::cvtColor(d.bgr, ycc, cv::COLOR_BGR2YCrCb);
        cv::split(ycc, planes);
        clahe->apply(planes[0], planes[0]);
        cv::merge(planes, ycc);
        cv::cvtColor(ycc, out, cv::COLOR_YCrCb2BGR);
        benchmark::DoNotOptimize(out.data);
    }
}

struct StatImages {
    CMultiChannelImage v;
    CGrayImage a, b;
    StatImages() {
        Data& d = D();
        v.Allocate(kW, kH, 1);
        a.Allocate(kW, kH, 1);
        b.Allocate(kW, kH, 1);
        for (int y = 0; y < kH; ++y) {
            memcpy(v.GetRow(y), d.bright16.ptr(y), (size_t)kW * 2);
            memcpy(a.GetRow(y), d.dark.ptr(y), (size_t)kW);
            memcpy(b.GetRow(y), d.bright.ptr(y), (size_t)kW);
        }
    }
};

void BM_HistStat_Xlq(benchmark::State& st) {
    SetThreads(st);
    static StatImages im;
    ToneStatParams p;
    ToneStretchLevels l;
    QuietStdout q;
    for (auto _ : st) {
        HistStatDarkBright(p, im.v, im.a, im.b, kW * kH, false, false, l);
        benchmark::DoNotOptimize(l.m_nLowLevel);
    }
}

void BM_HistStat_OpenCVCalcHist(benchmark::State& st) {
    SetThreads(st);
    Data& d = D();
    cv::Mat v32;
    d.bright16.convertTo(v32, CV_32F);  // calcHist takes no signed 16-bit planes
    cv::Mat ha, hb, hv;
    const int bins256[] = {256}, bins320[] = {320};
    const float r8[] = {0, 256}, rv[] = {-32, 288};
    const float* ranges8[] = {r8};
    const float* rangesV[] = {rv};
    const int ch[] = {0};
    for (auto _ : st) {
        cv::calcHist(&d.dark, 1, ch, cv::Mat(), ha, 1, bins256, ranges8);
        cv::calcHist(&d.bright, 1, ch, cv::Mat(), hb, 1, bins256, ranges8);
        cv::calcHist(&v32, 1, ch, cv::Mat(), hv, 1, bins320, rangesV);
        benchmark::DoNotOptimize(hv.data);
    }
}

void BM_Sharpen_Xlq(benchmark::State& st) {
    SetThreads(st);
    Data& d = D();
    CYUV420USMFilter f;
    CYUV420Image img;
    img.AllocateSemiPlanar(kSW, kSH);
    QuietStdout q;
    for (auto _ : st) {
        st.PauseTiming();
        memcpy(img.m_pY, d.yPlane.data, (size_t)kSW * kSH);
        st.ResumeTiming();
        f.SharpYImage(img, 0);
        benchmark::DoNotOptimize(img.m_pY);
    }
}

void BM_Sharpen_OpenCVUsm(benchmark::State& st) {
    SetThreads(st);
    Data& d = D();
    // The default kernel 2, 4, 6, 8, 6, 4, 2 / 32; sharpened = 2 Y - blur.
    cv::Mat k = (cv::Mat_<float>(1, 7) << 2, 4, 6, 8, 6, 4, 2) / 32.0f;
    cv::Mat blur, out;
    for (auto _ : st) {
        cv::sepFilter2D(d.yPlane, blur, CV_8U, k, k, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
        cv::addWeighted(d.yPlane, 2.0, blur, -1.0, 0.0, out);
        benchmark::DoNotOptimize(out.data);
    }
}

}  // namespace

#define XLQ_TONE_BENCH(fn) BENCHMARK(fn)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)
XLQ_TONE_BENCH(BM_LocalCurves_Xlq);
XLQ_TONE_BENCH(BM_LocalCurves_OpenCVClahe);
XLQ_TONE_BENCH(BM_HistStat_Xlq);
XLQ_TONE_BENCH(BM_HistStat_OpenCVCalcHist);
XLQ_TONE_BENCH(BM_Sharpen_Xlq);
XLQ_TONE_BENCH(BM_Sharpen_OpenCVUsm);
BENCHMARK_MAIN();
