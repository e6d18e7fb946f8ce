// Shared data of the NLM benchmarks: the EV 0 frame of the static StillLife bracket (4000 x 3000
// NV21, from $XLQ_NLM_FRAME or the rendered quality brackets in XLQ_QUALITY_DIR) with three
// Gaussian noise draws (sigma 8 luma, 4 chroma; private generators, fixed seeds), the 2x2
// butterfly of a draw, the filter settings of the runs and the luma PSNR against the clean frame.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace nlmbench {

constexpr int kW = 4000, kH = 3000;

struct Data {
    std::vector<uint8_t> clean;               // NV21
    std::vector<std::vector<uint8_t>> noisy;  // three draws
    bool ok = false;
};

inline const Data& GetData() {
    static Data d = [] {
        Data r;
        const char* path = getenv("XLQ_NLM_FRAME");
        if (path == nullptr) path = XLQ_QUALITY_DIR "/brackets/StillLife-static-12mp/ev0.nv21.yuv";
        FILE* f = fopen(path, "rb");
        if (f == nullptr) {
            fprintf(stderr, "missing %s\n", path);
            return r;
        }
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
inline double ProcessCpuMs() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec * 1e-6;
}

// Times of the two stages of a run (fusion, then a kernel), summed over iterations: wall clock
// and CPU time of all threads (on a loaded machine the wall clock of a team says little).
struct StageTimes {
    double ms[2] = {0, 0}, cpu[2] = {0, 0};
    template <typename FuseFn, typename KernelFn>
    void Run(FuseFn fuse, KernelFn kernel) {
        const double c0 = ProcessCpuMs();
        const auto t0 = std::chrono::steady_clock::now();
        fuse();
        const auto t1 = std::chrono::steady_clock::now();
        const double c1 = ProcessCpuMs();
        kernel();
        const auto t2 = std::chrono::steady_clock::now();
        const double c2 = ProcessCpuMs();
        ms[0] += std::chrono::duration<double, std::milli>(t1 - t0).count();
        ms[1] += std::chrono::duration<double, std::milli>(t2 - t1).count();
        cpu[0] += c1 - c0;
        cpu[1] += c2 - c1;
    }
    // Per-iteration counters fusion_ms, kernel_ms, fusion_cpu_ms, kernel_cpu_ms.
    void Report(benchmark::State& st) const {
        const double n = (double)st.iterations();
        st.counters["fusion_ms"] = ms[0] / n;
        st.counters["kernel_ms"] = ms[1] / n;
        st.counters["fusion_cpu_ms"] = cpu[0] / n;
        st.counters["kernel_cpu_ms"] = cpu[1] / n;
    }
};

inline double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) se += (double)(a[i] - b[i]) * (a[i] - b[i]);
    return 10.0 * std::log10(255.0 * 255.0 / (se / (double)n));
}

// Luma PSNR of a 4000 x 3000 YUV 4:2:0 result against the clean frame.
inline double LumaPsnr(const CYUV420Image& out, const Data& d) {
    std::vector<uint8_t> y((size_t)kW * kH);
    for (int r = 0; r < kH; ++r)
        for (int x = 0; x < kW; ++x) y[(size_t)r * kW + x] = out.m_pY[(size_t)r * out.m_nYStride + x];
    return Psnr(y.data(), d.clean.data(), y.size());
}

// Settings of the runs: maximum Y maxY, noise `noise` (half of it after fusion).
inline void Params(CNLMDNSFilter7x7& f, int maxY, int noise) {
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

// 2x2 butterfly of a noisy frame into the 2000 x 1500 low band and its H planes. The low band has
// lowDim channels: 3 holds luma, U, V; 1 holds luma only, with U, V into *uv when it is given.
inline void Butterfly(const std::vector<uint8_t>& nv21, CMultiChannelImage& L, CMultiChannelImage& H, int lowDim,
                      CMultiChannelImage* uv) {
    const int w = kW / 2, h = kH / 2;
    L.Allocate(w, h, lowDim);
    H.Allocate(w, h, 3);
    if (uv != nullptr) uv->Allocate(w, h, 2);
    L.m_nMaxValue = 510;
    const uint8_t* c = nv21.data() + (size_t)kW * kH;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const int a = nv21[(size_t)(2 * y) * kW + 2 * x], b = nv21[(size_t)(2 * y) * kW + 2 * x + 1];
            const int g = nv21[(size_t)(2 * y + 1) * kW + 2 * x], e = nv21[(size_t)(2 * y + 1) * kW + 2 * x + 1];
            const size_t i = (size_t)y * w + x;
            const short u = (short)(2 * (c[(size_t)y * kW + 2 * x + 1] - 128));  // NV21: V then U
            const short v = (short)(2 * (c[(size_t)y * kW + 2 * x] - 128));
            short* l = L.m_pData + i * lowDim;
            l[0] = (short)((a + b + g + e) / 2);
            if (lowDim == 3) {
                l[1] = u;
                l[2] = v;
            } else if (uv != nullptr) {
                uv->m_pData[2 * i] = u;
                uv->m_pData[2 * i + 1] = v;
            }
            H.m_pData[3 * i] = (short)((a + b - g - e) / 2);
            H.m_pData[3 * i + 1] = (short)((a - b + g - e) / 2);
            H.m_pData[3 * i + 2] = (short)((a - b - g + e) / 2);
        }
}

struct PoolInit {
    PoolInit() { MemPool::Init(256u << 20); }
};

// The reference runs beside ours, with OpenCV's threads as range(0) says: single-frame NLM on the
// first noisy luma, and multi-frame NLM on the three noisy lumas (middle frame, window 3); both
// template 7, search 21, h 8 unless the caller gives its own h and windows. PSNR of the luma
// against the clean frame as a counter.
inline void OpenCVSingleReference(benchmark::State& st, float h = 8.0f, int templateSize = 7, int searchSize = 21) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    cv::setNumThreads((int)st.range(0));
    cv::Mat in(kH, kW, CV_8UC1, const_cast<uint8_t*>(d.noisy[0].data())), out;
    for (auto _ : st) cv::fastNlMeansDenoising(in, out, h, templateSize, searchSize);
    st.counters["PSNR"] = Psnr(out.data, d.clean.data(), (size_t)kW * kH);
}

inline void OpenCVMultiReference(benchmark::State& st, float h = 8.0f, int templateSize = 7, int searchSize = 21) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    cv::setNumThreads((int)st.range(0));
    std::vector<cv::Mat> in;
    for (int k = 0; k < 3; ++k) in.emplace_back(kH, kW, CV_8UC1, const_cast<uint8_t*>(d.noisy[k].data()));
    cv::Mat out;
    for (auto _ : st) cv::fastNlMeansDenoisingMulti(in, out, 1, 3, h, templateSize, searchSize);
    st.counters["PSNR"] = Psnr(out.data, d.clean.data(), (size_t)kW * kH);
}

}  // namespace nlmbench
