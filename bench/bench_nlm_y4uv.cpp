// Y4UV NLM kernels and the row-parallel filter beside OpenCV's photo module on the EV 0 frame of
// the static StillLife bracket (4000 x 3000 NV21) with Gaussian noise (sigma 8 luma, 4 chroma;
// private generators, fixed seeds), packed into 2000 x 1500 cells (four luma, U, V):
//  - single frame: operation 4 of the parallel filter vs cv::fastNlMeansDenoising on the Y plane
//    (h 8, and OpenCV at its best h for the default search window and for a 5 x 5 one);
//  - three noise draws: TemporalFusionLevel0 on the 2x2 low band and H planes, cells rebuilt from
//    the fused planes, then operation 3 with the fusion's noise map, or the serial multi-frame
//    Y4UV 5x5 kernel, vs cv::fastNlMeansDenoisingMulti (h 8, and at its best h for the default
//    and for a 5 x 5 search window);
//  - operations 0 and 2 (shift 2: parallel path, shift 3: serial) on a 2000 x 1500 Y, U, V level.
// Counters: PSNR of the output luma against the clean luma (the single-frame run also prints
// OpenCV's at h 8 beside its own). Threads as the argument says.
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
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/denoise/NLMDNSFilter7x7Opt.h"
#include "bench/NLMBenchData.h"
#include "fuse/denoise/NLMY4UVCells.h"

namespace {

using namespace nlmbench;

constexpr int kCW = kW / 2, kCH = kH / 2;

// NV21 frame into cells: Y of the 2x2 block, then U, V (NV21 stores V first).
void ToCells(const std::vector<uint8_t>& nv21, CY4UVImage& cells) {
    cells.Allocate(kCW, kCH, 6);
    const uint8_t* vu = nv21.data() + (size_t)kW * kH;
    for (int y = 0; y < kCH; ++y)
        for (int x = 0; x < kCW; ++x) {
            uint8_t* c = cells.m_pData + ((size_t)y * kCW + x) * 6;
            c[0] = nv21[(size_t)(2 * y) * kW + 2 * x];
            c[1] = nv21[(size_t)(2 * y) * kW + 2 * x + 1];
            c[2] = nv21[(size_t)(2 * y + 1) * kW + 2 * x];
            c[3] = nv21[(size_t)(2 * y + 1) * kW + 2 * x + 1];
            c[4] = vu[(size_t)y * kW + 2 * x + 1];
            c[5] = vu[(size_t)y * kW + 2 * x];
        }
}

// The shared settings at 8 bits (maximum Y 255, noise 180), without H add-backs, with chroma noise 64.
void Params(CNLMDNSFilter7x7& f) {
    nlmbench::Params(f, 255, 180);
    f.m_nAddBackHCoef = 0;
    f.m_nGhostAddBack[2] = 0;
    f.m_nUVNoise[0] = f.m_nUVNoise[1] = 64;
}

// Luma PSNR of cv::fastNlMeansDenoising (h 8, template 7, search 21) on the first noisy frame,
// computed once outside any timed loop, so the single-frame run prints both figures side by side.
double OpenCVSinglePsnr(const Data& d) {
    static const double psnr = [&d] {
        cv::Mat in(kH, kW, CV_8UC1, const_cast<uint8_t*>(d.noisy[0].data())), out;
        cv::fastNlMeansDenoising(in, out, 8.0f, 7, 21);
        return Psnr(out.data, d.clean.data(), (size_t)kW * kH);
    }();
    return psnr;
}

// Operation 4 on the first noisy frame with the filter as set up by the caller (no direction
// state, no flat cells); luma PSNR as a counter.
void RunOp4(benchmark::State& st, const Data& d, CNLMDNSFilter7x7Opt& f) {
    CY4UVImage cells;
    ToCells(d.noisy[0], cells);
    CGrayImage dir, flat;
    dir.Allocate(kCW, kCH, 1);
    flat.Allocate(kCW, kCH, 1);
    for (int i = 0; i < kCW * kCH; ++i) dir.m_pData[i] = flat.m_pData[i] = 0;
    CYUV420Image out;
    for (auto _ : st) f.DNSY4UVImage2D_L_5x5_NoGuide(cells, dir, flat, out);
    st.counters["PSNR"] = LumaPsnr(out, d);
}

void BM_Op4(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(0));
    CNLMDNSFilter7x7Opt f;
    Params(f);
    // Single frame: the luma settings of the best PSNR on this frame from a joint sweep of every
    // field the operation reads (noise level, direction margin, Alpha, direction weighting and
    // strength smoothing, luma add-back, state bytes, radial gain; the noise curve kept flat, as
    // the added noise does not depend on brightness). Direction weighting with smoothed strengths
    // is worth about 0.1 dB over neither; Alpha and the luma add-back move it by less than
    // 0.01 dB; the chroma fields do not reach the luma. Another noise level may be tried out
    // through $XLQ_NLM_Y4UV_NOISE.
    f.m_nMaxYNoise = 76;
    f.m_nDirThreCoef = 2;
    f.m_nAlpha = 64;
    f.m_bDirWeightEnable = 1;
    f.m_bDirSmoothEnable = true;
    f.m_nAddBackYCoef = 0;
    if (const char* n = getenv("XLQ_NLM_Y4UV_NOISE")) f.m_nMaxYNoise = atoi(n);
    RunOp4(st, d, f);
    st.counters["PSNR_in"] = Psnr(d.noisy[0].data(), d.clean.data(), (size_t)kW * kH);
    st.counters["PSNR_OpenCV"] = OpenCVSinglePsnr(d);
}

// Operation 4 with the parameter block the multi-frame flow gives its level-0 Y4UV pass: the
// flow's defaults (noise curve, direction coefficients and weighting, add-backs, Alpha, UV weight)
// through SetTuningFromFlow and the Y4UV parameter stores; range(1) is the luma noise level (the
// flow's estimate of the frame's noise), swept by the caller.
void BM_Op4Flow(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(0));
    static CMultiFrameYUVDNSFilter flow;
    CNLMDNSFilter7x7Opt f;
    if (!f.SetTuningFromFlow(flow, 0, kW, kH)) return st.SkipWithError("flow tuning refused");
    f.m_nDirThreCoef = flow.nDirThreCoef[1];
    f.m_nUVWCoef = flow.nUVWCoef[0];
    const int uv[2] = {64, 64};
    const int fusion = flow.nAftFusionYNoiseCoef[1];
    y4uv::StoreParams(f, "bench", 0, (int)st.range(1), &fusion, uv, flow.nAlpha[1], flow.nAddBackYLevelCoef[1],
                      flow.nAddBackUVLevelCoef[0]);
    RunOp4(st, d, f);
}

void BM_OpenCV2D(benchmark::State& st) { OpenCVSingleReference(st); }

// OpenCV at its own best settings on this frame: range(1) is h in tenths, range(2) the search
// window (template 7). With the default search window of 21 the best h is 7; a 5 x 5 search
// window with h 12 gives OpenCV's best luma PSNR of all (and a far shorter time).
void BM_OpenCV2DTuned(benchmark::State& st) {
    OpenCVSingleReference(st, (float)st.range(1) / 10.0f, 7, (int)st.range(2));
}

// 2x2 butterfly into low band (L, U, V; luma sum / 2, chroma doubled around 0) and H planes.
void Butterfly(const std::vector<uint8_t>& nv21, CMultiChannelImage& L, CMultiChannelImage& H) {
    L.Allocate(kCW, kCH, 3);
    H.Allocate(kCW, kCH, 3);
    L.m_nMaxValue = 510;
    const uint8_t* vu = nv21.data() + (size_t)kW * kH;
    for (int y = 0; y < kCH; ++y)
        for (int x = 0; x < kCW; ++x) {
            const int a = nv21[(size_t)(2 * y) * kW + 2 * x], b = nv21[(size_t)(2 * y) * kW + 2 * x + 1];
            const int c = nv21[(size_t)(2 * y + 1) * kW + 2 * x], e = nv21[(size_t)(2 * y + 1) * kW + 2 * x + 1];
            short* l = L.m_pData + ((size_t)y * kCW + x) * 3;
            short* hh = H.m_pData + ((size_t)y * kCW + x) * 3;
            l[0] = (short)((a + b + c + e) / 2);
            l[1] = (short)(2 * (vu[(size_t)y * kW + 2 * x + 1] - 128));
            l[2] = (short)(2 * (vu[(size_t)y * kW + 2 * x] - 128));
            hh[0] = (short)((a + b - c - e) / 2);
            hh[1] = (short)((a - b + c - e) / 2);
            hh[2] = (short)((a - b - c + e) / 2);
        }
}

uint8_t Clip(int v) {
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Cells from the fused low band and H planes (the inverse butterfly), rows over the team.
void CellsFromPlanes(const CMultiChannelImage& L, const CMultiChannelImage& H, CY4UVImage& cells) {
    cells.Allocate(kCW, kCH, 6);
    xlqpar::ParallelForStatic(xlqpar::DefaultTeamSize(), 0, kCH, [&](int64_t y, int) {
        for (size_t i = (size_t)y * kCW; i < (size_t)(y + 1) * kCW; ++i) {
            const short* l = L.m_pData + i * 3;
            const short* h = H.m_pData + i * 3;
            uint8_t* c = cells.m_pData + i * 6;
            c[0] = Clip((l[0] + h[0] + h[1] + h[2] + 1) >> 1);
            c[1] = Clip((l[0] + h[0] - h[1] - h[2] + 1) >> 1);
            c[2] = Clip((l[0] - h[0] + h[1] - h[2] + 1) >> 1);
            c[3] = Clip((l[0] - h[0] - h[1] + h[2] + 1) >> 1);
            c[4] = Clip((l[1] + 257) >> 1);
            c[5] = Clip((l[2] + 257) >> 1);
        }
    });
}

// range(1): 0 operation 3 of the parallel filter, 1 the multi-frame Y4UV 5x5 kernel, 2 fusion and
// cells only (the share of the budget before the kernel).
void BM_Fusion3(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(0));
    std::vector<CMultiChannelImage> L(3), H(3);
    CBasicImageArray<unsigned char> weights;
    CGrayImage noise, dir, flat;
    dir.Allocate(kCW, kCH, 1);
    flat.Allocate(kCW, kCH, 1);
    CY4UVImage cells;
    CYUV420Image out;
    for (auto _ : st) {
        st.PauseTiming();
        for (int k = 0; k < 3; ++k) Butterfly(d.noisy[k], L[k], H[k]);
        for (int i = 0; i < kCW * kCH; ++i) dir.m_pData[i] = flat.m_pData[i] = 0;
        CNLMDNSFilter7x7Opt f;
        Params(f);
        st.ResumeTiming();
        f.TemporalFusionLevel0(L.data(), H.data(), weights, noise, 4000, 0, 3, 0);
        CellsFromPlanes(L[0], H[0], cells);
        if (st.range(1) == 0)
            f.DNSY4UVImage2D_L_5x5(cells, dir, noise, flat, out);
        else if (st.range(1) == 1)
            f.DNSY4UVImage3D_5x5(cells, dir, noise, out);
    }
    if (st.range(1) != 2) st.counters["PSNR"] = LumaPsnr(out, d);
}

void BM_OpenCV3D(benchmark::State& st) { OpenCVMultiReference(st); }

// Multi-frame OpenCV at its own best settings on these draws, arguments as BM_OpenCV2DTuned: h 6.5
// with the default search window of 21, h 10 with a 5 x 5 one (the best of all).
void BM_OpenCV3DTuned(benchmark::State& st) {
    OpenCVMultiReference(st, (float)st.range(1) / 10.0f, 7, (int)st.range(2));
}

// Operations 0 and 2 on a 2000 x 1500 Y, U, V level (the cells' mean luma and chroma).
// range(1): 0 operation 0, 2 operation 2 at shift 2 (parallel), 3 operation 2 at shift 3 (serial).
void BM_Level(benchmark::State& st) {
    const Data& d = GetData();
    if (!d.ok) return st.SkipWithError("frame not found");
    omp_set_num_threads((int)st.range(0));
    CY4UVImage cells;
    ToCells(d.noisy[0], cells);
    CRGBYUVImage src;
    src.Allocate(kCW, kCH, 3);
    src.m_bYUV = true;
    for (size_t i = 0; i < (size_t)kCW * kCH; ++i) {
        const uint8_t* c = cells.m_pData + i * 6;
        src.m_pData[i * 3] = (uint8_t)((c[0] + c[1] + c[2] + c[3] + 2) >> 2);
        src.m_pData[i * 3 + 1] = c[4];
        src.m_pData[i * 3 + 2] = c[5];
    }
    CGrayImage dir;
    dir.Allocate(kCW, kCH, 1);
    CMultiChannelImage acc;
    acc.Allocate(kCW, kCH, 3);
    CNLMDNSFilter7x7Opt f;
    Params(f);
    const int mode = (int)st.range(1);
    for (auto _ : st) {
        if (mode == 0)
            f.DNSYUV8Image2D(src, dir, acc, 2);
        else
            f.DNSYUV8Image2D_5x5(src, dir, acc, mode);
    }
}

PoolInit gPool;

}  // namespace

BENCHMARK(BM_Op4)->Arg(1)->Arg(8)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Op4Flow)
    ->ArgsProduct({{8}, {10, 15, 20, 25, 30, 40, 60, 90, 120}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCV2D)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV2DTuned)
    ->ArgsProduct({{1, 8}, {70}, {21}})
    ->ArgsProduct({{1, 8}, {120}, {5}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Fusion3)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->Args({1, 2})
    ->Args({8, 2})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_OpenCV3D)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV3DTuned)
    ->Args({8, 65, 21})
    ->ArgsProduct({{1, 8}, {100}, {5}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_Level)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 2, 3}})
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_MAIN();
