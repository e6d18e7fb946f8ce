// The multi-frame denoise burst sequencer on three 12 MP frames (the quality kit's StillLife EV0
// at 4000 x 3000 with Gaussian noise, sigma 8 luma and 4 chroma, fixed seed) beside OpenCV
// fastNlMeansDenoisingMulti of the three luma planes (the reference as the middle frame, temporal
// window 3) on the same threads. Counters: luma PSNR against the clean frame, and the peak of the
// image-memory usage counter of one sequencer run. The sequencer runs with its default kernels
// (16-bit planes) and with the packed 8-bit kernels at every level.
// Arguments: threads (and for the sequencer the kernel choice of every level). Needs the quality
// kit's brackets in XLQ_QUALITY_DIR (scripts/install-deps.sh renders them).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/MemPool.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

constexpr int kW = 4000, kH = 3000;
const bool kPool = MemPool::Init(size_t(2048) << 20);

struct Burst {
    CYUV420Image clean, noisy[3];
    bool ok = false;
};

Burst& Data() {
    static Burst b;
    static bool tried = false;
    if (!tried) {
        tried = true;
        const std::string path = std::string(XLQ_QUALITY_DIR) + "/brackets/StillLife-static-12mp/ev0.nv21.yuv";
        if (!b.clean.LoadYUV420File(path.c_str(), kW, kH, 0)) {
            fprintf(stderr, "missing %s\n", path.c_str());
            return b;
        }
        b.clean.m_nChromaLayout = 0;
        std::mt19937 rng(1234);
        std::normal_distribution<float> ny(0.f, 8.f), nc(0.f, 4.f);
        const size_t ys = (size_t)kW * kH, n = ys + ys / 2;
        for (int k = 0; k < 3; ++k) {
            b.noisy[k].AllocateSemiPlanar(kW, kH);
            b.noisy[k].m_nChromaLayout = 0;
            for (size_t i = 0; i < n; ++i)
                b.noisy[k].m_pData[i] = cv::saturate_cast<uint8_t>(b.clean.m_pData[i] + (i < ys ? ny(rng) : nc(rng)));
        }
        b.ok = true;
    }
    return b;
}

double LumaPsnr(const uint8_t* a, const uint8_t* b) {
    double e = 0;
    for (size_t i = 0; i < (size_t)kW * kH; ++i) e += ((double)a[i] - b[i]) * ((double)a[i] - b[i]);
    return 10 * std::log10(255.0 * 255.0 * kW * kH / std::max(e, 1e-9));
}

void Threads(const benchmark::State& s) {
    omp_set_num_threads(int(s.range(0)));
    cv::setNumThreads(int(s.range(0)));
}

void BM_DenoiseBurst(benchmark::State& state) {
    Threads(state);
    Burst& b = Data();
    if (!b.ok) {
        state.SkipWithError("quality brackets missing");
        return;
    }
    CMultiFrameYUVDNSFilter f;
    for (int l = 0; l < 4; ++l) f.bAftFusionFast2DEnable[l] = int(state.range(1));
    CYUV420Image out;
    MemUsageEnable();
    for (auto _ : state) {
        f.DenoiseBurst(b.noisy, 3, 8, 4, false, &out);
        benchmark::DoNotOptimize(out.m_pData);
    }
    state.counters["psnr_in"] = LumaPsnr(b.noisy[0].m_pData, b.clean.m_pData);
    state.counters["psnr_out"] = LumaPsnr(out.m_pData, b.clean.m_pData);
    state.counters["peak_MB"] = MemUsagePeak() / 1048576.0;
    MemUsageDisable();
}

void BM_CvFastNlMeansMulti(benchmark::State& state) {
    Threads(state);
    Burst& b = Data();
    if (!b.ok) {
        state.SkipWithError("quality brackets missing");
        return;
    }
    // The reference in the middle of the window.
    std::vector<cv::Mat> imgs = {cv::Mat(kH, kW, CV_8U, b.noisy[1].m_pData), cv::Mat(kH, kW, CV_8U, b.noisy[0].m_pData),
                                 cv::Mat(kH, kW, CV_8U, b.noisy[2].m_pData)};
    cv::Mat out;
    for (auto _ : state) {
        cv::fastNlMeansDenoisingMulti(imgs, out, 1, 3, 8.0f, 7, 21);
        benchmark::DoNotOptimize(out.data);
    }
    state.counters["psnr_out"] = LumaPsnr(out.data, b.clean.m_pData);
}

}  // namespace

BENCHMARK(BM_DenoiseBurst)->Args({2, 0})->Args({8, 0})->Args({2, 2})->Args({8, 2})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CvFastNlMeansMulti)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK_MAIN();
