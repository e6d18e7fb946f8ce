// Face detection, portrait segmentation and the portrait-mask thread with the embedded models,
// beside the reference library's cascade face detector at 640 x 480, on synthetic frames and the
// same thread counts (OpenMP teams of 8 and 2; the interpreter uses its own 2 threads as the
// wrapper sets). For the 2-core figures run the program under `taskset -c 0,1`.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <thread>
#include <opencv2/objdetect.hpp>

#include "fuse/ai/AIClass.h"
#include "fuse/ai/PortraitMask.h"
#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/tfutils/AIModels.h"

namespace {

void Fill(CRGBYUVImage& img, int w, int h) {
    img.Allocate(w, h, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                img.GetRow(y)[3 * x + c] =
                    static_cast<unsigned char>(128 + 100 * std::sin(0.013 * x * (c + 1) + 0.007 * y));
}

struct Models {
    AIClass ai;
    bool ok;
    Models() {
        ok = FaceModelSize > 0 &&
             ai.m_TFLiteModel[kAIFaceModel].Init(reinterpret_cast<const char*>(FaceModel), FaceModelSize, 2, false) &&
             ai.m_TFLiteModel[kAISegModel].Init(reinterpret_cast<const char*>(SegModel), SegModelSize, 2, false);
        ai.nFFnetScoreThreshold = 50;
        ai.nFFnetNMSThreshold = 30;
    }
};

Models& Get() {
    static Models m;
    return m;
}

void BM_DetectFaces_4000x3000(benchmark::State& st) {
    omp_set_num_threads(static_cast<int>(st.range(0)));
    if (!Get().ok) return st.SkipWithError("no models");
    CRGBYUVImage img;
    Fill(img, 4000, 3000);
    std::vector<FaceDetectResult> r;
    for (auto _ : st) benchmark::DoNotOptimize(Get().ai.DetectFaces(img, r, nullptr));
}

void BM_GetPortraitMask_500x375(benchmark::State& st) {
    omp_set_num_threads(static_cast<int>(st.range(0)));
    if (!Get().ok) return st.SkipWithError("no models");
    CRGBYUVImage img;
    Fill(img, 500, 375);
    CGrayImage mask;
    for (auto _ : st) benchmark::DoNotOptimize(Get().ai.GetPortraitMask(&img, &mask, nullptr));
}

// A head-and-shoulders silhouette in skin and shirt tones on a sky-blue background (B, G, R
// bytes), so that the segmentation has an outline for the refinement to follow.
void Portrait(CRGBYUVImage& img, int w, int h) {
    cv::Mat m(h, w, CV_8UC3, cv::Scalar(230, 190, 140));
    cv::ellipse(m, cv::Point(w / 2, h), cv::Size(w * 2 / 5, h * 2 / 5), 0, 180, 360, cv::Scalar(60, 60, 150), -1);
    cv::ellipse(m, cv::Point(w / 2, h * 2 / 5), cv::Size(w / 8, h / 5), 0, 0, 360, cv::Scalar(120, 150, 210), -1);
    img.Allocate(w, h, 3);
    for (int y = 0; y < h; ++y) std::memcpy(img.GetRow(y), m.ptr(y), size_t(w) * 3);
    img.m_bYUV = false;
}

// The mask thread as the render starts it for a 4000 x 3000 frame: the 500 x 375 level-2 picture
// segmented, cleaned, doubled twice to the 2000 x 1500 half size and refined against the guide.
void BM_GetMask_500x375_to_2000x1500(benchmark::State& st) {
    if (!Get().ok) return st.SkipWithError("no models");
    CGaussianPyramid2 pyr;
    GetMaskContext ctx;
    ctx.pAI = &Get().ai;
    ctx.pPyramid = &pyr;
    ctx.nTeamSize = static_cast<int>(st.range(0));
    ctx.bPlaceThread = false;
    ctx.params.bRefinePortraitMask = 1;
    CRGBYUVImage rgb, guide;
    Portrait(rgb, 500, 375);
    Portrait(guide, 2000, 1500);
    const int face[4] = {875, 400, 1125, 800};  // half-size pixels
    CGrayImage mask;
    for (auto _ : st) {
        std::thread t(GetMask, &ctx, 0, 2, face, &guide, &rgb, &mask);
        t.join();
    }
    int64_t sum = 0;
    for (int y = 0; y < mask.m_nHeight; ++y)
        for (int x = 0; x < mask.m_nWidth; ++x) sum += mask.GetRow(y)[x];
    st.counters["mask_w"] = mask.m_nWidth;
    st.counters["mask_mean"] = mask.m_nWidth > 0 ? double(sum) / (double(mask.m_nWidth) * mask.m_nHeight) : 0.0;
}

void BM_OpenCVCascade_640x480(benchmark::State& st) {
    cv::setNumThreads(static_cast<int>(st.range(0)));
    cv::CascadeClassifier c;
    // The installed cascade (opencv-data), or the copy of scripts/fetch-test-data.sh.
    if (!c.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml") &&
        !c.load("build/testdata/haarcascade_frontalface_default.xml"))
        return st.SkipWithError("cascade file missing (opencv-data)");
    cv::Mat gray(480, 640, CV_8U);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) gray.at<uint8_t>(y, x) = static_cast<uint8_t>(128 + 100 * std::sin(0.013 * x + 0.007 * y));
    std::vector<cv::Rect> faces;
    for (auto _ : st) c.detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(40, 40));
}

}  // namespace

BENCHMARK(BM_DetectFaces_4000x3000)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetPortraitMask_500x375)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetMask_500x375_to_2000x1500)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCVCascade_640x480)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
