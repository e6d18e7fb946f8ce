// Homography warp of a 4000 x 3000 semi-planar frame (Y and interleaved chroma) beside OpenCV's
// bilinear perspective warp of the same planes at the same thread count.
// Argument: the number of threads (OpenMP team and OpenCV pool alike).
#include <benchmark/benchmark.h>
#include <math.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>

#include "fuse/align/HomographMappingFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"

namespace {

const int kW = 4000, kH = 3000;

void SetThreads(int n) {
    omp_set_num_threads(n);
    cv::setNumThreads(n);
}

// Rotation by 2 degrees about the centre, 1.5 % scale and a small perspective term.
CMatrix BenchHomography() {
    // The 2x2 part is rotation times scale, and the translation keeps the centre fixed in the
    // affine part; at the centre (2000, 1500) the bottom row gives w = 1 + 1e-6·2000 − 2e-6·1500 =
    // 0.999.
    const double a = 2.0 * M_PI / 180.0, s = 1.015, c = cos(a) * s, sn = sin(a) * s;
    const double cx = kW / 2.0, cy = kH / 2.0;
    const double v[9] = {c, -sn, cx - c * cx + sn * cy, sn, c, cy - sn * cx - c * cy, 1e-6, -2e-6, 1.0};
    return CMatrix(3, 3, v);
}

struct Frame {
    CYUV420Image src, dst;
    Frame() {
        // Each Y sample is 128 ± 60 plus 0 to 15 of noise, so it stays within 68 to 203; chroma is
        // 100 to 163. The fixed seed makes every run warp the same frame.
        MemPool::Init(256u << 20);  // as the library's init does: no pool growth inside the loop
        src.AllocateSemiPlanar(kW, kH);
        dst.AllocateSemiPlanar(kW, kH);
        std::mt19937 g(7);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                src.m_pY[(size_t)y * kW + x] = (uint8_t)(128 + 60 * sin(x * 0.05) * cos(y * 0.03) + (g() & 15));
        for (size_t i = 0; i < (size_t)kW * kH / 2; ++i) src.m_pUV[i] = (uint8_t)(100 + (g() & 63));
    }
};

// One frame, built on first use, is shared by every case; dst is overwritten by each warp.
Frame& SharedFrame() {
    static Frame f;
    return f;
}

// mode goes to nHomoGraphyOption; the three cases below pass 0, 1 and 2.
void RunMode(benchmark::State& st, int mode) {
    SetThreads(int(st.range(0)));
    SetTimingEnable(0);
    Frame& f = SharedFrame();
    CHomographMappingFilter filter;
    filter.nHomoGraphyOption = mode;
    const CMatrix H = BenchHomography();
    for (auto _ : st) {
        filter.ProcessImage(&f.src, &f.dst, H);
        benchmark::DoNotOptimize(f.dst.m_pY);
    }
    // Items are Y pixels, 12 million per iteration.
    st.SetItemsProcessed(st.iterations() * (int64_t)kW * kH);
}

void BM_WarpYuvPerPixel(benchmark::State& st) { RunMode(st, 0); }
void BM_WarpYuvMesh(benchmark::State& st) { RunMode(st, 1); }
void BM_WarpYuvPatchTransform(benchmark::State& st) { RunMode(st, 2); }

void BM_OpenCvWarpPerspectiveYuv(benchmark::State& st) {
    SetThreads(int(st.range(0)));
    Frame& f = SharedFrame();
    const CMatrix H = BenchHomography();
    cv::Mat M(3, 3, CV_64F), S = cv::Mat::eye(3, 3, CV_64F);
    // H is copied into M reading its data row-major.
    for (int i = 0; i < 9; ++i) M.at<double>(i / 3, i % 3) = H.GetData()[i];
    S.at<double>(0, 0) = S.at<double>(1, 1) = 0.5;
    // Chroma is half resolution, so S halves coordinates: Mc doubles a chroma position, applies M
    // and halves the result.
    const cv::Mat Mc = S * M * S.inv();
    cv::Mat y(kH, kW, CV_8UC1, f.src.m_pY), uv(kH / 2, kW / 2, CV_8UC2, f.src.m_pUV);
    cv::Mat oy(kH, kW, CV_8UC1, f.dst.m_pY), ouv(kH / 2, kW / 2, CV_8UC2, f.dst.m_pUV);
    for (auto _ : st) {
        // WARP_INVERSE_MAP makes OpenCV use M as the map from each output pixel to its source
        // position.
        cv::warpPerspective(y, oy, M, oy.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        cv::warpPerspective(uv, ouv, Mc, ouv.size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(oy.data);
    }
    st.SetItemsProcessed(st.iterations() * (int64_t)kW * kH);
}

}  // namespace

// Each case runs with 1 and 4 threads.
BENCHMARK(BM_WarpYuvPerPixel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpYuvMesh)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpYuvPatchTransform)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCvWarpPerspectiveYuv)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
