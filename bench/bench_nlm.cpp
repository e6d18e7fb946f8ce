// NLM kernels beside OpenCV's photo module on the EV 0 frame of the static StillLife bracket
// (4000 x 3000 NV21) with Gaussian noise (sigma 8 luma, 4 chroma; private generators, fixed seeds):
//  - single frame: DNSYUV16Image2D on the luma plane vs cv::fastNlMeansDenoising (7 / 21);
//  - three noise draws: TemporalFusionLevel0 then DNSYUVH16Image3D on the 2000 x 1500 low band and
//    H planes of the 2x2 butterfly (4000 x 3000 out) vs cv::fastNlMeansDenoisingMulti.
// Counters: PSNR of the result against the clean luma. Threads: 1 and 8 for both sides.
// The frame is read from $XLQ_NLM_FRAME or the rendered quality brackets.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>
#include <vector>

#include "bench/NLMBenchData.h"

namespace {

using namespace nlmbench;

void BM_Ours2D(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(0));
    CMultiChannelImage img;
    CGrayImage dir;
    dir.Allocate(kW, kH, 1);
    std::vector<uint8_t> out((size_t)kW * kH);
    for (auto _ : st) {
        st.PauseTiming();
        img.Allocate(kW, kH, 1);
        for (int i = 0; i < kW * kH; ++i) img.m_pData[i] = (short)(d.noisy[0][i] << 2);
        for (int i = 0; i < kW * kH; ++i) dir.m_pData[i] = 0;
        CNLMDNSFilter7x7 f;
        Params(f, 1020, 2 * 1024);
        st.ResumeTiming();
        f.DNSYUV16Image2D(img, dir, 2);
    }
    for (int i = 0; i < kW * kH; ++i) out[i] = (uint8_t)std::min(255, std::max(0, (img.m_pData[i] + 2) >> 2));
    st.counters["PSNR"] = Psnr(out.data(), d.clean.data(), out.size());
    st.counters["PSNR_in"] = Psnr(d.noisy[0].data(), d.clean.data(), out.size());
}

void BM_OpenCV2D(benchmark::State& st) { OpenCVSingleReference(st); }

void BM_Ours3D(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(0));
    std::vector<CMultiChannelImage> L(3), H(3);
    CBasicImageArray<unsigned char> weights;
    CGrayImage noise, dir;
    dir.Allocate(kW / 2, kH / 2, 1);
    CYUV420Image out;
    StageTimes times;
    for (auto _ : st) {
        st.PauseTiming();
        for (int k = 0; k < 3; ++k) Butterfly(d.noisy[k], L[k], H[k], 3, nullptr);
        for (int i = 0; i < kW * kH / 4; ++i) dir.m_pData[i] = 0;
        CNLMDNSFilter7x7 f;
        Params(f, 510, 600);
        st.ResumeTiming();
        times.Run([&] { f.TemporalFusionLevel0(L.data(), H.data(), weights, noise, 4000, 0, 3, 0); },
                  [&] { f.DNSYUVH16Image3D(L[0], H[0], dir, noise, out, 16); });
    }
    times.Report(st);
    st.counters["PSNR"] = LumaPsnr(out, d);
}

void BM_OpenCV3D(benchmark::State& st) { OpenCVMultiReference(st); }

PoolInit gPool;

}  // namespace

BENCHMARK(BM_Ours2D)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV2D)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours3D)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV3D)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
