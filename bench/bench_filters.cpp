// Image filtering beside OpenCV on the same 2000 x 1500 data and thread count: 5x5 binomial
// smoothing (GaussianBlur 5x5), 3x3 erosion of a mask (erode) and connected-component labelling of
// a blob mask (connectedComponents). Argument: thread count.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/filters/MorphologyFilter.h"
#include "fuse/filters/RegionLabeler.h"
#include "fuse/filters/SmoothFilter5x5.h"

namespace {

// Both libraries work on the same 2000 x 1500 frame, so every iteration covers 3,000,000 pixels.
constexpr int kW = 2000, kH = 1500;

// Each input is held twice: as a cv::Mat for the OpenCV side and as a CGrayImage copy for the
// library side, so both sides read identical pixels.
struct Data {
    cv::Mat gray, mask;
    CGrayImage grayImg, maskImg;
    int32_t maskCount = 0;
    Data() {
        // The pool is set up before Fill allocates the library images.
        MemPool::Init(64u << 20);
        gray.create(kH, kW, CV_8UC1);
        // Uniform noise over all 256 grey levels, since randu's upper bound is exclusive.
        cv::randu(gray, 0, 256);
        // Blob mask: smoothed noise thresholded, about half foreground in irregular regions.
        cv::Mat noise(kH / 8, kW / 8, CV_8UC1);
        cv::randu(noise, 0, 256);
        cv::Mat up;
        // Upsampling noise by 8 and then blurring gives regions many pixels wide instead of
        // isolated dots.
        cv::resize(noise, up, {kW, kH}, 0, 0, cv::INTER_LINEAR);
        cv::GaussianBlur(up, up, {9, 9}, 0);
        // The comparison yields 255 for foreground and 0 for background, the same in both copies.
        mask = up > 128;
        // This foreground count is passed by pointer to the library labeller.
        maskCount = cv::countNonZero(mask);
        Fill(gray, grayImg);
        Fill(mask, maskImg);
    }
    // Rows are copied one by one through m.ptr(y), so the packed image has a row pitch of exactly
    // m.cols bytes.
    static void Fill(const cv::Mat& m, CGrayImage& img) {
        img.Allocate(m.cols, m.rows, 1);
        for (int y = 0; y < m.rows; ++y) memcpy(img.m_pData + (size_t)y * m.cols, m.ptr(y), (size_t)m.cols);
    }
};

// The function-local static builds the data on the first call and shares it with every benchmark
// after that.
Data& D() {
    static Data d;
    return d;
}

// range(0) sets the thread count for both OpenMP and OpenCV's pool, so each pair compares at equal
// parallelism.
void SetThreads(const benchmark::State& st) {
    omp_set_num_threads((int)st.range(0));
    cv::setNumThreads((int)st.range(0));
}

void BM_Smooth5x5_Xlq(benchmark::State& st) {
    SetThreads(st);
    CSmoothFilter5x5 f;
    CGrayImage out;
    for (auto _ : st) benchmark::DoNotOptimize(f.SmoothGrayImage_opt(&D().grayImg, &out, false));
    // With items equal to pixels, the report shows a pixel rate comparable across sizes and sides.
    st.SetItemsProcessed(st.iterations() * kW * kH);
}
void BM_Smooth5x5_OpenCV(benchmark::State& st) {
    SetThreads(st);
    cv::Mat out;
    // A sigma of 0 makes OpenCV derive sigma from the 5x5 size, and replicated borders are used
    // for edges.
    for (auto _ : st) cv::GaussianBlur(D().gray, out, {5, 5}, 0, 0, cv::BORDER_REPLICATE);
    st.SetItemsProcessed(st.iterations() * kW * kH);
}
void BM_Erode3x3_Xlq(benchmark::State& st) {
    SetThreads(st);
    CMorphologyFilter f;
    CGrayImage out;
    for (auto _ : st) benchmark::DoNotOptimize(f.Erode3x3(&D().maskImg, &out));
    st.SetItemsProcessed(st.iterations() * kW * kH);
}
void BM_Erode3x3_OpenCV(benchmark::State& st) {
    SetThreads(st);
    cv::Mat out;
    // A full 3x3 rectangle erodes over the whole 8-neighbourhood.
    const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    for (auto _ : st) cv::erode(D().mask, out, k);
    st.SetItemsProcessed(st.iterations() * kW * kH);
}
void BM_Labeling_Xlq(benchmark::State& st) {
    SetThreads(st);
    CRegionLabeler rl;
    CLabelImage32 lab, edge;
    for (auto _ : st) benchmark::DoNotOptimize(rl.Labeling(&D().maskImg, &lab, &edge, &D().maskCount));
    st.SetItemsProcessed(st.iterations() * kW * kH);
}
void BM_Labeling_OpenCV(benchmark::State& st) {
    SetThreads(st);
    cv::Mat lab;
    // 8-connectivity and 32-bit labels, matching CLabelImage32.
    for (auto _ : st) benchmark::DoNotOptimize(cv::connectedComponents(D().mask, lab, 8, CV_32S));
    st.SetItemsProcessed(st.iterations() * kW * kH);
}

// The labeller also counts areas and edge pixels; this is OpenCV's labelling with statistics.
void BM_LabelingStats_OpenCV(benchmark::State& st) {
    SetThreads(st);
    cv::Mat lab, stats, cents;
    for (auto _ : st)
        benchmark::DoNotOptimize(cv::connectedComponentsWithStats(D().mask, lab, stats, cents, 8, CV_32S));
    st.SetItemsProcessed(st.iterations() * kW * kH);
}

}  // namespace

// Real time is reported because CPU time would add up over all threads in the 4-thread runs.
BENCHMARK(BM_Smooth5x5_Xlq)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Smooth5x5_OpenCV)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Erode3x3_Xlq)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Erode3x3_OpenCV)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Labeling_Xlq)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Labeling_OpenCV)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LabelingStats_OpenCV)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
