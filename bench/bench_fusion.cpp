// Pyramid fusion of three decomposed 12 MP exposures on the default 8-bit path: the full-scale
// detail worker started after the weights, the Y pyramid fusion, the UV pyramid fusion (level 0
// only, and three levels), the join and the up-fusion to full resolution; timed with and without
// the decomposition and weight stages in front. Beside it OpenCV's exposure-fusion merge on the
// same frames (converted to BGR outside the timing). Argument: threads in all (the render team and
// the worker team take half each; OpenCV's pool takes all).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <random>
#include <thread>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/fusion/BuildWeight.h"
#include "fuse/fusion/Decomposition.h"
#include "fuse/fusion/FullScaleHF.h"
#include "fuse/fusion/PyramidFusion.h"
#include "fuse/fusion/UpFusion.h"
#include "tests/fuse/fusion/decomposition_arrays.h"

namespace {

// 4000 x 3000 is the 12 MP frame size; kGhost is the pyramid level handed to every stage as the
// ghost level.
const int kW = 4000, kH = 3000, kN = 3, kGhost = 2;

// Three exposures of one smooth scene at different brightness, NV21 (V, U pairs).
struct Burst {
    std::vector<uint8_t> planes[kN];
    Burst() {
        // A fixed seed makes every run fuse the same frames.
        std::mt19937 rng(99);
        for (int e = 0; e < kN; ++e) {
            planes[e].resize((size_t)kW * kH * 3 / 2);
            uint8_t* y = planes[e].data();
            for (int r = 0; r < kH; ++r)
                for (int c = 0; c < kW; ++c) {
                    // The diagonal ramp repeats every 180 steps and each exposure is 35 brighter;
                    // std::min saturates, e.g. 179 + 70 + 15 = 264 is stored as 255.
                    const int base = ((r / 9 + c / 6) % 180) + 35 * e + (int)(rng() % 16);
                    y[(size_t)r * kW + c] = (uint8_t)std::min(base, 255);
                }
            // Chroma bytes fall in 112..143, close to neutral 128.
            for (size_t i = (size_t)kW * kH; i < planes[e].size(); ++i) planes[e][i] = (uint8_t)(112 + rng() % 32);
        }
    }
};

// Built once on the first call and shared by both benchmarks.
const Burst& Data() {
    static Burst b;
    return b;
}

// The store gains a 16-level weight pyramid that BuildWeight fills and the fusion stages read.
struct Arrays : DecompositionStore {
    CBasicImageArray<unsigned char> WeightPyramid[16];
};

// Decomposition and weights; returns the top level index.
int DecomposeAndWeigh(CGaussianPyramid2* k, Arrays* A, double* tDecompose, double* tWeight) {
    DecompositionParams dp;
    BuildWeightParams wp;
    const double t0 = omp_get_wtime();
    DownHFWorker worker;
    // The last-exposure worker runs beside DownScaleImageHFByte on the calling thread and is
    // joined before the LFY stage starts.
    worker.Start(k, dp, A->View8(), kGhost, kN, false);
    DownScaleImageHFByte(k, dp, A->View8(), kGhost, kN);
    worker.Join();
    DownScaleImageLFYByte(k, dp, A->YLFTop, A->GhostLevelY, A->YHFPyramid, A->UVLFPyramid, A->GhostLevelRGB, kGhost,
                          kN, 0);
    const double t1 = omp_get_wtime();
    int32_t lut[8][256];
    // The LUT has 8 rows of 256 entries, of which the first kN are used here.
    BuildWeightLUT(wp.weights, kN, 1, lut);
    BuildWeightInputs in;
    in.WeightLevelY = A->WeightLevelY;
    in.GhostLevelY = A->GhostLevelY;
    in.ExposureWeightLUT = lut;
    // BuildWeight reports the dominant exposure in dom and the top pyramid level in top; only top
    // is used.
    int dom = 0, top = 0;
    BuildWeight(k, wp, in, A->WeightPyramid, kN, kN, 1, &dom, 0, false, kGhost, false, 1, &top);
    const double t2 = omp_get_wtime();
    *tDecompose += t1 - t0;
    *tWeight += t2 - t1;
    return top;
}

// Returns the pool's used size in bytes, narrowed to int32_t.
int32_t PoolUsed() {
    MemPoolStats s;
    MemPool::GetStats(&s);
    return s.nUsedSize;
}

// range(0): threads in all; range(1): nUVPyramidFusionLevel.
void BM_PyramidFusionAndUpFusion(benchmark::State& st) {
    const int threads = int(st.range(0)), uvLevel = int(st.range(1));
    // The render team and the fusion worker each get half: 8 threads give teams of 4, and 2
    // threads give 1.
    const int team = std::max(1, threads / 2);
    omp_set_num_threads(team);
    SetTimingEnable(0);  // the stage lines stay silent, as in a render
    // The static makes the 768 MiB pool get initialised only once per process, so later argument
    // sets reuse it.
    static const bool pool = MemPool::Init((size_t)768 << 20);
    (void)pool;
    const Burst& b = Data();
    Arrays A;
    // Each exposure is used in place: Y at the buffer start with stride kW, and the interleaved
    // chroma right after the kW * kH luma bytes.
    for (int e = 0; e < kN; ++e) {
        uint8_t* y = const_cast<uint8_t*>(b.planes[e].data());
        A.UsePlanes(e, y, kW, y + (size_t)kW * kH, kW, kW, kH, 0);
    }
    CGaussianPyramid2 k;
    CMultiChannelImage fusedHF, refView;
    CBasicImageArray<unsigned char> fullY, halfY, halfUV;
    bool valid = false;
    // One thread object serves all iterations; the guard made in each iteration joins it.
    std::thread worker;
    double tDec = 0, tW = 0, tY = 0, tUV = 0, tWait = 0, tUp = 0, tFusion = 0;
    int32_t peak = 0;
    bool warm = false;
    for (auto _ : st) {
        // Decomposition and weights are redone before every fusion, outside the timing; their own
        // times still go into d0 and w0 for the counters.
        st.PauseTiming();
        double d0 = 0, w0 = 0;
        const int top = DecomposeAndWeigh(&k, &A, &d0, &w0);
        st.ResumeTiming();
        const double t0 = omp_get_wtime();
        // The job gives the worker the kernels, level 0 of the weights, the full-scale Y detail
        // and where to put its fused result and validity flag.
        FusedHFJob job;
        job.kernels = &k;
        job.weight0 = &A.WeightPyramid[0];
        job.FullScaleHFY = A.FullScaleHFY;
        job.out = &fusedHF;
        job.pValid = &valid;
        job.nTeam = team;
        ThreadJoinGuard guard(&worker);
        StartThreadFusioWeight(&worker, job);
        CMultiChannelImage ylf, yhf, uv, uvhf;
        PyramidFusionParams pp;
        // The Y fusion runs on the render team while the worker runs, starting from the top level
        // that BuildWeight returned.
        PyramidFusionYByte(&k, pp, A.YLFTop, A.YHFPyramid, top, A.WeightPyramid, &ylf, &yhf);
        const double t1 = omp_get_wtime();
        // uvLevel is 0 or 3 in the argument sets.
        PyramidFusionUVByte(&k, pp, A.UVLFPyramid, A.UVHFPyramid, A.WeightPyramid, &uv, &uvhf, kN, uvLevel, kGhost);
        const double t2 = omp_get_wtime();
        // The pool's use is sampled after the colour stages, after the join and after the
        // up-fusion, and the highest value is kept.
        peak = std::max(peak, PoolUsed());
        if (!warm) {
            // The finished half-size picture of the colour stages, made once (not timed).
            st.PauseTiming();
            halfY.Allocate(ylf.m_nWidth, ylf.m_nHeight, 1);
            for (int y = 0; y < ylf.m_nHeight; ++y)
                for (int x = 0; x < ylf.m_nWidth; ++x) {
                    // yhf may be smaller than ylf, so its indices are clamped to its last row and
                    // column; the sum is then clamped to 0..255.
                    const int v = ylf.GetRow(y)[x] + yhf.GetRow(std::min(y, yhf.m_nHeight - 1))[std::min(x, yhf.m_nWidth - 1)];
                    halfY.GetRow(y)[x] = (uint8_t)std::max(0, std::min(255, v));
                }
            halfUV.Allocate(kW / 2, kH / 2, 2);
            for (int y = 0; y < kH / 2; ++y)
                for (int x = 0; x < kW; ++x) halfUV.GetRow(y)[x] = (uint8_t)std::max(0, std::min(255, (int)uv.GetRow(y)[x]));
            st.ResumeTiming();
        }
        // Everything from here to t3 is time spent waiting for the worker after the UV stage.
        guard.Join();
        const double t3 = omp_get_wtime();
        peak = std::max(peak, PoolUsed());
        UpFusionParams up;
        CYUV420Image out;
        UpFusion(&k, up, &fullY, halfY, halfUV, fusedHF, valid, A.FullScaleHFY[0], &out, 800, 0, 1024.f);
        const double t4 = omp_get_wtime();
        peak = std::max(peak, PoolUsed());
        benchmark::DoNotOptimize(out.m_pY);
        // The first iteration is left out of all counters; continue skips the accumulation below.
        if (!warm) {
            warm = true;
            continue;
        }
        tDec += d0;
        tW += w0;
        tY += t1 - t0;
        tUV += t2 - t1;
        tWait += t3 - t2;
        tUp += t4 - t3;
        tFusion += t4 - t0;
    }
    // With Iterations(6), five iterations are counted; max keeps the divisor at least 1.
    const double n = std::max(1.0, (double)st.iterations() - 1);
    st.counters["fusion_ms"] = 1000 * tFusion / n;
    st.counters["y_ms"] = 1000 * tY / n;
    st.counters["uv_ms"] = 1000 * tUV / n;
    st.counters["wait_worker_ms"] = 1000 * tWait / n;
    st.counters["upfusion_ms"] = 1000 * tUp / n;
    st.counters["decompose_ms"] = 1000 * tDec / n;
    st.counters["weight_ms"] = 1000 * tW / n;
    // Total adds the untimed decomposition and weight stages to the timed fusion.
    st.counters["total_ms"] = 1000 * (tDec + tW + tFusion) / n;
    st.counters["pool_peak_MiB"] = peak / 1048576.0;
}

void BM_CvMergeMertens(benchmark::State& st) {
    cv::setNumThreads(int(st.range(0)));
    const Burst& b = Data();
    std::vector<cv::Mat> bgr(kN);
    for (int e = 0; e < kN; ++e) {
        // NV21 is seen as one 8-bit plane of 1.5 * kH rows, the layout cvtColor takes for YUV
        // 4:2:0 input.
        cv::Mat nv21(kH * 3 / 2, kW, CV_8UC1, const_cast<uint8_t*>(b.planes[e].data()));
        cv::cvtColor(nv21, bgr[e], cv::COLOR_YUV2BGR_NV21);
    }
    cv::Ptr<cv::MergeMertens> merge = cv::createMergeMertens();
    cv::Mat out;
    for (auto _ : st) {
        merge->process(bgr, out);
        benchmark::DoNotOptimize(out.data);
    }
}

// Each pair is {threads in all, nUVPyramidFusionLevel}.
BENCHMARK(BM_PyramidFusionAndUpFusion)
    ->Args({8, 0})
    ->Args({8, 3})
    ->Args({2, 0})
    ->Args({2, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);
BENCHMARK(BM_CvMergeMertens)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
