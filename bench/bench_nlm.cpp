// NLM kernels beside OpenCV's photo module on the EV 0 frame of the static StillLife bracket
// (4000 x 3000 NV21) with Gaussian noise (sigma 8 luma, 4 chroma; private generators, fixed seeds):
//  - single frame: DNSYUV16Image2D on the luma plane vs cv::fastNlMeansDenoising (7 / 21);
//  - three noise draws: TemporalFusionLevel0 then DNSYUVH16Image3D on the 2000 x 1500 low band and
//    H planes of the 2x2 butterfly (4000 x 3000 out) vs cv::fastNlMeansDenoisingMulti.
// Counters: PSNR of the result against the clean luma. Threads: 1 and 8 for both sides.
// The frame is read from $XLQ_NLM_FRAME or the rendered quality brackets.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>
#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace {

constexpr int kW = 4000, kH = 3000;

struct Data {
    std::vector<uint8_t> clean;                // NV21
    std::vector<std::vector<uint8_t>> noisy;   // three draws
    bool ok = false;
};

const Data& GetData() {
    static Data d = [] {
        Data r;
        const char* path = getenv("XLQ_NLM_FRAME");
        if (path == nullptr) path = "/tmp/quality/brackets/StillLife-static-12mp/ev0.nv21.yuv";
        FILE* f = fopen(path, "rb");
        if (f == nullptr) return r;
        r.clean.resize((size_t)kW * kH * 3 / 2);
        r.ok = fread(r.clean.data(), 1, r.clean.size(), f) == r.clean.size();
        fclose(f);
        for (int k = 0; k < 3; ++k) {
            std::mt19937 rng(1000 + k);
            std::normal_distribution<double> ny(0.0, 8.0), nc(0.0, 4.0);
            std::vector<uint8_t> v = r.clean;
            for (size_t i = 0; i < v.size(); ++i) {
                const double s = i < (size_t)kW * kH ? ny(rng) : nc(rng);
                v[i] = (uint8_t)std::min(255.0, std::max(0.0, std::round(v[i] + s)));
            }
            r.noisy.push_back(std::move(v));
        }
        return r;
    }();
    return d;
}

// CPU time of the whole process (all threads), in milliseconds.
double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec * 1e-6;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += (double)(a[i] - b[i]) * (a[i] - b[i]);
    return 10.0 * std::log10(255.0 * 255.0 / (se / (double)n));
}

void Params(CNLMDNSFilter7x7& f, int maxY, int noise) {
    for (int i = 0; i < 9; ++i) f.m_nLumaNoiseTable[i] = 128;
    f.m_nMaxY = maxY;
    f.m_nMaxYNoise = noise;
    f.m_nFusionMaxYNoise = noise / 2;
    f.m_nAlpha = 128;
    f.m_nDirThreCoef = 4;
    f.m_nDirCoef[0] = 16;
    f.m_nDirCoef[1] = 12;
    f.m_nDirCoef[2] = 8;
    f.m_nAddBackYCoef = 2;
    f.m_nAddBackUVCoef = 2;
    f.m_nAddBackHCoef = 3;
    f.m_nGhostAddBack[0] = 2;
    f.m_nGhostAddBack[1] = 2;
    f.m_nGhostAddBack[2] = 3;
    f.m_nUVWCoef = 8;
    f.m_nUVNoiseRecip[0] = f.m_nUVNoiseRecip[1] = 32768 / 64;
    f.m_nNoiseCoefThre = 0;
}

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

void BM_OpenCV2D(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    cv::setNumThreads((int)st.range(0));
    cv::Mat in(kH, kW, CV_8UC1, const_cast<uint8_t*>(d.noisy[0].data())), out;
    for (auto _ : st) cv::fastNlMeansDenoising(in, out, 8.0f, 7, 21);
    st.counters["PSNR"] = Psnr(out.data, d.clean.data(), (size_t)kW * kH);
}

// 2x2 butterfly of the noisy frames into low band (L, U, V) and H planes.
void Butterfly(const std::vector<uint8_t>& nv21, CMultiChannelImage& L, CMultiChannelImage& H) {
    const int w = kW / 2, h = kH / 2;
    L.Allocate(w, h, 3);
    H.Allocate(w, h, 3);
    L.m_nMaxValue = 510;
    const uint8_t* uv = nv21.data() + (size_t)kW * kH;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int a = nv21[(size_t)(2 * y) * kW + 2 * x], b = nv21[(size_t)(2 * y) * kW + 2 * x + 1];
            const int c = nv21[(size_t)(2 * y + 1) * kW + 2 * x], e = nv21[(size_t)(2 * y + 1) * kW + 2 * x + 1];
            short* l = L.m_pData + ((size_t)y * w + x) * 3;
            short* hh = H.m_pData + ((size_t)y * w + x) * 3;
            l[0] = (short)((a + b + c + e) / 2);
            l[1] = (short)(2 * (uv[(size_t)y * kW + 2 * x + 1] - 128));  // NV21: V then U
            l[2] = (short)(2 * (uv[(size_t)y * kW + 2 * x] - 128));
            hh[0] = (short)((a + b - c - e) / 2);
            hh[1] = (short)((a - b + c - e) / 2);
            hh[2] = (short)((a - b - c + e) / 2);
        }
}

void BM_Ours3D(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(0));
    std::vector<CMultiChannelImage> L(3), H(3);
    CBasicImageArray<unsigned char> weights;
    CGrayImage noise, dir;
    dir.Allocate(kW / 2, kH / 2, 1);
    CYUV420Image out;
    double fuseMs = 0, kernelMs = 0, fuseCpu = 0, kernelCpu = 0;
    for (auto _ : st) {
        st.PauseTiming();
        for (int k = 0; k < 3; ++k) Butterfly(d.noisy[k], L[k], H[k]);
        for (int i = 0; i < kW * kH / 4; ++i) dir.m_pData[i] = 0;
        CNLMDNSFilter7x7 f;
        Params(f, 510, 600);
        st.ResumeTiming();
        const double c0 = ProcessCpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        f.TemporalFusionLevel0(L.data(), H.data(), weights, noise, 4000, 0, 3, 0);
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = ProcessCpuMs();
        f.DNSYUVH16Image3D(L[0], H[0], dir, noise, out, 16);
        const auto t2 = std::chrono::steady_clock::now();
        const double c2 = ProcessCpuMs();
        fuseMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
        kernelMs += std::chrono::duration<double, std::milli>(t2 - t1).count();
        fuseCpu += c1 - c0;
        kernelCpu += c2 - c1;
    }
    // Stage times per iteration (fusion, then the level-0 kernel): wall clock, and CPU time of
    // all threads (on a loaded machine the wall clock of a team says little).
    st.counters["fusion_ms"] = fuseMs / (double)st.iterations();
    st.counters["kernel_ms"] = kernelMs / (double)st.iterations();
    st.counters["fusion_cpu_ms"] = fuseCpu / (double)st.iterations();
    st.counters["kernel_cpu_ms"] = kernelCpu / (double)st.iterations();
    std::vector<uint8_t> y((size_t)kW * kH);
    for (int r = 0; r < kH; ++r)
        for (int x = 0; x < kW; ++x) y[(size_t)r * kW + x] = out.m_pY[(size_t)r * out.m_nYStride + x];
    st.counters["PSNR"] = Psnr(y.data(), d.clean.data(), y.size());
}

void BM_OpenCV3D(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    cv::setNumThreads((int)st.range(0));
    std::vector<cv::Mat> in;
    for (int k = 0; k < 3; ++k) in.emplace_back(kH, kW, CV_8UC1, const_cast<uint8_t*>(d.noisy[k].data()));
    cv::Mat out;
    for (auto _ : st) cv::fastNlMeansDenoisingMulti(in, out, 1, 3, 8.0f, 7, 21);
    st.counters["PSNR"] = Psnr(out.data, d.clean.data(), (size_t)kW * kH);
}

struct PoolInit {
    PoolInit() { MemPool::Init(256u << 20); }
} gPool;

}  // namespace

BENCHMARK(BM_Ours2D)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV2D)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours3D)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV3D)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
