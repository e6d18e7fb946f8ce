// Level-0 fast pass of the multi-frame denoise filter beside OpenCV's photo module, on the EV 0
// frame of the static StillLife bracket (4000 x 3000 NV21) with Gaussian noise (sigma 8 luma,
// 4 chroma; private generator, fixed seed):
//  - ours: YUVLevel0_Fast with cell kernel 1 (3x3) and 2 (5x5 with direction) on the 2000 x 1500
//    level 0 (low band and luma details of the noisy frame), 4000 x 3000 out, flat-cell blend
//    included;
//  - reference: cv::fastNlMeansDenoising (h 8, 7 / 21) of the 12 MP luma.
// Counters: luma PSNR against the clean frame. Threads: 1 and 8 for both sides.
// The frame is read from $XLQ_NLM_FRAME or the rendered quality brackets. The pass prints its
// parameter lines; read the figures with --benchmark_out.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/photo.hpp>
#include <random>
#include <vector>

#include "bench/NLMBenchData.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/resample/WaveletPyramid.h"

namespace {

using nlmbench::kH;
using nlmbench::kW;

struct Data {
    std::vector<uint8_t> clean, noisy;  // 4:2:0 with U, V order
    bool ok = false;
};

// The shared frame and its first noise draw, with the chroma pairs turned from V, U to U, V.
const Data& GetData() {
    static Data d = [] {
        Data r;
        const nlmbench::Data& shared = nlmbench::GetData();
        if (!shared.ok) return r;
        r.clean = shared.clean;
        r.noisy = shared.noisy[0];
        for (std::vector<uint8_t>* v : {&r.clean, &r.noisy})
            for (size_t i = (size_t)kW * kH; i + 1 < v->size(); i += 2) std::swap((*v)[i], (*v)[i + 1]);
        r.ok = true;
        return r;
    }();
    return d;
}

using nlmbench::Psnr;

void BM_YUVLevel0_Fast(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(1));
    CYUV420Image frame;
    frame.AllocateSemiPlanar(kW, kH);
    memcpy(frame.m_pData, d.noisy.data(), d.noisy.size());
    CMultiChannelImage low, detail;
    YUV420ToShortYUV(&frame, &low, &detail);
    CYUV420Image out;
    for (auto _ : st) {
        st.PauseTiming();
        CMultiFrameYUVDNSFilter f;
        f.m_nFrameNum = 1;
        f.m_nYUVNoiseLevel[0][0] = 400;
        f.m_nYUVNoiseLevel[0][1] = f.m_nYUVNoiseLevel[0][2] = 200;
        f.m_nMinYNoise[1] = 100;
        f.bAftFusionFast2DEnable[0] = (int)st.range(0);
        f.m_nAdjustedFlatThreshold = 4;
        f.m_DirMap[2].Allocate(kW / 4, kH / 4, 1);
        memset(f.m_DirMap[2].m_pData, 0, (size_t)f.m_DirMap[2].m_nBufferSize);
        f.ShortYUVToByteYUVDiv2(low, f.m_CoarseYUVImage);
        st.ResumeTiming();
        if (!f.YUVLevel0_Fast(low, detail, out)) st.SkipWithError("pass failed");
    }
    std::vector<uint8_t> y((size_t)kW * kH);
    for (int r = 0; r < kH; ++r) memcpy(&y[(size_t)r * kW], out.m_pY + (size_t)r * out.m_nYStride, kW);
    st.counters["PSNR"] = Psnr(y.data(), d.clean.data(), y.size());
    st.counters["PSNR_in"] = Psnr(d.noisy.data(), d.clean.data(), y.size());
}

void BM_OpenCVLuma(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    cv::setNumThreads((int)st.range(0));
    cv::Mat in(kH, kW, CV_8UC1, const_cast<uint8_t*>(d.noisy.data())), out;
    for (auto _ : st) cv::fastNlMeansDenoising(in, out, 8.0f, 7, 21);
    st.counters["PSNR"] = Psnr(out.data, d.clean.data(), (size_t)kW * kH);
}

struct PoolInit {
    PoolInit() { MemPool::Init(256u << 20); }
} gPool;

}  // namespace

BENCHMARK(BM_YUVLevel0_Fast)
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({2, 1})
    ->Args({2, 8})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCVLuma)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
