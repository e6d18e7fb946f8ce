// Face detection and portrait segmentation with the embedded models, beside the reference
// library's cascade face detector at 640 x 480, on the same synthetic frame and thread
// counts (OpenMP teams of 8 and 2; the interpreter uses its own 2 threads as the wrapper sets).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "fuse/ai/AIClass.h"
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

void BM_OpenCVCascade_640x480(benchmark::State& st) {
    cv::setNumThreads(static_cast<int>(st.range(0)));
    cv::CascadeClassifier c;
    if (!c.load("/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml"))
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
BENCHMARK(BM_OpenCVCascade_640x480)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
