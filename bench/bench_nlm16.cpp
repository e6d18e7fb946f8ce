// Multi-frame full-resolution NLM beside OpenCV's photo module on the EV 0 frame of the static
// StillLife bracket (4000 x 3000 NV21) with three Gaussian noise draws (sigma 8 luma, 4 chroma;
// private generators, fixed seeds): the 2x2 butterfly of each draw gives a 2000 x 1500 luma low
// band and its H bands; TemporalFusionLevel0 fuses the three, then DNSYUVH16Image3D_7x7 filters
// the fused luma with the chroma of the first draw into the 4000 x 3000 YUV 4:2:0 frame; beside
// it cv::fastNlMeansDenoisingMulti on the three noisy luma planes (h 8, 7 / 21). Counters: luma
// PSNR against the clean frame. Threads: 1 and 8 for both sides.
// The frame is read from $XLQ_NLM_FRAME or the rendered quality brackets (bench/NLMBenchData.h).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>
#include <vector>

#include "bench/NLMBenchData.h"

namespace {

using namespace nlmbench;

void Params(CNLMDNSFilter7x7& f) { nlmbench::Params(f, 510, 600); }

void BM_OursFusionThenNLM7x7(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(0));
    std::vector<CMultiChannelImage> L(3), H(3);
    CMultiChannelImage UV;
    CBasicImageArray<unsigned char> weights;
    CGrayImage noise, dir;
    dir.Allocate(kW / 2, kH / 2, 1);
    CYUV420Image out;
    StageTimes times;
    for (auto _ : st) {
        st.PauseTiming();
        for (int k = 0; k < 3; ++k) Butterfly(d.noisy[k], L[k], H[k], 1, k == 0 ? &UV : nullptr);
        for (int i = 0; i < kW * kH / 4; ++i) dir.m_pData[i] = 0;
        CNLMDNSFilter7x7 f;
        Params(f);
        st.ResumeTiming();
        times.Run([&] { f.TemporalFusionLevel0(L.data(), H.data(), weights, noise, 4000, 0, 3, 0); },
                  [&] { f.DNSYUVH16Image3D_7x7(L[0], UV, H[0], dir, noise, out, 16); });
    }
    times.Report(st);
    st.counters["PSNR"] = LumaPsnr(out, d);
    st.counters["PSNR_in"] = Psnr(d.noisy[0].data(), d.clean.data(), (size_t)kW * kH);
}

// The kernel alone on the fused planes.
void BM_OursNLM7x7(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(0));
    std::vector<CMultiChannelImage> L(3), H(3);
    CMultiChannelImage UV;
    CBasicImageArray<unsigned char> weights;
    CGrayImage noise, dir;
    dir.Allocate(kW / 2, kH / 2, 1);
    for (int k = 0; k < 3; ++k) Butterfly(d.noisy[k], L[k], H[k], 1, k == 0 ? &UV : nullptr);
    CNLMDNSFilter7x7 f;
    Params(f);
    f.TemporalFusionLevel0(L.data(), H.data(), weights, noise, 4000, 0, 3, 0);
    CYUV420Image out;
    for (auto _ : st) f.DNSYUVH16Image3D_7x7(L[0], UV, H[0], dir, noise, out, 16);
}

// The 8-bit multi-frame Y, U, V kernel and the 16-bit 5x5 kernel after fusion on the fused
// 2000 x 1500 low band as a level (8-bit part Shift 1, chroma of the first draw): kernel time only.
void BM_OursLevelKernels(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(0));
    const int w = kW / 2, h = kH / 2;
    std::vector<CMultiChannelImage> L(3), H(3);
    CMultiChannelImage UV, Y16, UV16;
    CBasicImageArray<unsigned char> weights;
    CGrayImage noise, dir;
    dir.Allocate(w, h, 1);
    for (int k = 0; k < 3; ++k) Butterfly(d.noisy[k], L[k], H[k], 1, k == 0 ? &UV : nullptr);
    CNLMDNSFilter7x7 f;
    Params(f);
    f.TemporalFusionLevel0(L.data(), H.data(), weights, noise, 4000, 0, 3, 0);
    CRGBYUVImage src;
    src.Allocate(w, h, 3);
    Y16.Allocate(w, h, 1);
    UV16.Allocate(w, h, 2);
    for (int i = 0; i < w * h; ++i) {
        src.m_pData[3 * i] = (uint8_t)std::min(255, std::max(0, L[0].m_pData[i] >> 1));
        src.m_pData[3 * i + 1] = (uint8_t)std::min(255, std::max(0, (UV.m_pData[2 * i] >> 1) + 128));
        src.m_pData[3 * i + 2] = (uint8_t)std::min(255, std::max(0, (UV.m_pData[2 * i + 1] >> 1) + 128));
    }
    f.m_nMaxYNoise = 300;
    f.m_nFusionMaxYNoise = 150;
    for (auto _ : st) {
        st.PauseTiming();
        for (int i = 0; i < w * h; ++i) Y16.m_pData[i] = 0;
        for (int i = 0; i < 2 * w * h; ++i) UV16.m_pData[i] = 0;
        st.ResumeTiming();
        if (st.range(1) == 0)
            f.DNSYUV8Image3D_L(src, dir, noise, Y16, UV16, 1);
        else
            f.DNSYUV16Image3D_5x5(L[0], UV, dir, noise, 1);
    }
    st.SetLabel(st.range(1) == 0 ? "DNSYUV8Image3D_L" : "DNSYUV16Image3D_5x5");
}

void BM_OpenCVMulti(benchmark::State& st) { OpenCVMultiReference(st); }

PoolInit gPool;

}  // namespace

BENCHMARK(BM_OursFusionThenNLM7x7)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursNLM7x7)->Arg(1)->Arg(8)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OursLevelKernels)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCVMulti)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
