// Multi-frame full-resolution NLM beside OpenCV's photo module on the EV 0 frame of the static
// StillLife bracket (4000 x 3000 NV21) with three Gaussian noise draws (sigma 8 luma, 4 chroma;
// private generators, fixed seeds): the 2x2 butterfly of each draw gives a 2000 x 1500 luma low
// band and its H bands; TemporalFusionLevel0 fuses the three, then DNSYUVH16Image3D_7x7 filters
// the fused luma with the chroma of the first draw into the 4000 x 3000 YUV 4:2:0 frame; beside
// it cv::fastNlMeansDenoisingMulti on the three noisy luma planes (h 8, 7 / 21). Counters: luma
// PSNR against the clean frame. Threads: 1 and 8 for both sides.
// The frame is read from $XLQ_NLM_FRAME or the rendered quality brackets.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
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
    std::vector<uint8_t> clean;               // NV21
    std::vector<std::vector<uint8_t>> noisy;  // three draws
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

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += (double)(a[i] - b[i]) * (a[i] - b[i]);
    return 10.0 * std::log10(255.0 * 255.0 / (se / (double)n));
}

void Params(CNLMDNSFilter7x7& f) {
    for (int i = 0; i < 9; ++i) f.m_nLumaNoiseTable[i] = 128;
    f.m_nMaxY = 510;
    f.m_nMaxYNoise = 600;
    f.m_nFusionMaxYNoise = 300;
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

// 2x2 butterfly of a noisy frame into the luma low band, its H bands and (optionally) the U, V
// plane of the low band.
void Butterfly(const std::vector<uint8_t>& nv21, CMultiChannelImage& L, CMultiChannelImage& H,
               CMultiChannelImage* UV) {
    const int w = kW / 2, h = kH / 2;
    L.Allocate(w, h, 1);
    H.Allocate(w, h, 3);
    if (UV != nullptr) UV->Allocate(w, h, 2);
    L.m_nMaxValue = 510;
    const uint8_t* uv = nv21.data() + (size_t)kW * kH;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int a = nv21[(size_t)(2 * y) * kW + 2 * x], b = nv21[(size_t)(2 * y) * kW + 2 * x + 1];
            const int c = nv21[(size_t)(2 * y + 1) * kW + 2 * x], e = nv21[(size_t)(2 * y + 1) * kW + 2 * x + 1];
            const size_t i = (size_t)y * w + x;
            L.m_pData[i] = (short)((a + b + c + e) / 2);
            H.m_pData[3 * i] = (short)((a + b - c - e) / 2);
            H.m_pData[3 * i + 1] = (short)((a - b + c - e) / 2);
            H.m_pData[3 * i + 2] = (short)((a - b - c + e) / 2);
            if (UV != nullptr) {
                UV->m_pData[2 * i] = (short)(2 * (uv[(size_t)y * kW + 2 * x + 1] - 128));  // NV21: V then U
                UV->m_pData[2 * i + 1] = (short)(2 * (uv[(size_t)y * kW + 2 * x] - 128));
            }
        }
}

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
    for (auto _ : st) {
        st.PauseTiming();
        for (int k = 0; k < 3; ++k) Butterfly(d.noisy[k], L[k], H[k], k == 0 ? &UV : nullptr);
        for (int i = 0; i < kW * kH / 4; ++i) dir.m_pData[i] = 0;
        CNLMDNSFilter7x7 f;
        Params(f);
        st.ResumeTiming();
        f.TemporalFusionLevel0(L.data(), H.data(), weights, noise, 4000, 0, 3, 0);
        f.DNSYUVH16Image3D_7x7(L[0], UV, H[0], dir, noise, out, 16);
    }
    std::vector<uint8_t> y((size_t)kW * kH);
    for (int r = 0; r < kH; ++r)
        for (int x = 0; x < kW; ++x) y[(size_t)r * kW + x] = out.m_pY[(size_t)r * out.m_nYStride + x];
    st.counters["PSNR"] = Psnr(y.data(), d.clean.data(), y.size());
    st.counters["PSNR_in"] = Psnr(d.noisy[0].data(), d.clean.data(), y.size());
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
    for (int k = 0; k < 3; ++k) Butterfly(d.noisy[k], L[k], H[k], k == 0 ? &UV : nullptr);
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
    for (int k = 0; k < 3; ++k) Butterfly(d.noisy[k], L[k], H[k], k == 0 ? &UV : nullptr);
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

void BM_OpenCVMulti(benchmark::State& st) {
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
