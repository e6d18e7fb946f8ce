// Brightness and resampling helpers of the multi-frame denoise filter on 12 MP frames, beside
// OpenCV on the same data and the same number of threads:
// - weighted accumulation of three 4000 x 3000 YUV420 frames and the conversion back vs
//   cv::accumulateWeighted of the planes into 32-bit floats and a cv::convertTo back;
// - BlendFramesScaled of three frames with a 2000 x 1500 weight map vs two cv::addWeighted;
// - ResizeGrayLanczos 2000 x 1500 -> 4000 x 3000 (radius 2) vs cv::resize INTER_LANCZOS4;
// - FuseLongShortHDR of the accumulated burst (no reference).
// Arguments: threads.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/core/MemPool.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

constexpr int kW = 4000, kH = 3000;
// Evaluated during static initialisation, before main, so the pool of 1024 << 20 bytes (1 GiB) is
// set up ahead of the first frame allocation.
const bool kPool = MemPool::Init(size_t(1024) << 20);

// Declared ahead so that Threads can build the frames.
CYUV420Image* Frames();

// Team size of the run; the frames are made before any timing.
void Threads(const benchmark::State& s) {
    // Both libraries get the same team size from the first argument, so each pair of rows compares
    // equal thread counts; calling Frames here moves the one-time frame synthesis out of the timed
    // loop.
    omp_set_num_threads(int(s.range(0)));
    cv::setNumThreads(int(s.range(0)));
    Frames();
}

// Three dark frames of a smooth scene with noise.
CYUV420Image* Frames() {
    static CYUV420Image f[3];
    // The frames are built only on the first call, while the first frame still has no buffer;
    // later calls return the same static array.
    if (f[0].m_pData == nullptr) {
        std::mt19937 rng(7);
        std::normal_distribution<float> nz(0.f, 4.f);
        for (int k = 0; k < 3; ++k) {
            f[k].AllocateSemiPlanar(kW, kH);
            // Luma is a diagonal ramp of (x + y) / 200, 0 to 34 across the frame, plus 40 on
            // alternate 64 x 64 squares, over a base of 20 with Gaussian noise of sigma 4,
            // saturated to 0..255; e.g. (100, 100) gives 20 + 1 + 0 = 21 before noise.
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    f[k].m_pY[(size_t)y * kW + x] =
                        (uint8_t)cv::saturate_cast<uint8_t>(20 + (x + y) / 200 + ((x / 64 + y / 64) & 1) * 40 + nz(rng));
            // kW * kH / 2 bytes is the whole interleaved chroma plane of a 4:2:0 frame, 2000 x
            // 1500 pairs; values cycle through 125..131 before noise.
            for (size_t i = 0; i < (size_t)kW * kH / 2; ++i)
                f[k].m_pUV[i] = (uint8_t)cv::saturate_cast<uint8_t>(128 + (int)(i % 7) - 3 + nz(rng));
        }
    }
    return f;
}

void Accumulate(CMultiFrameYUVDNSFilter& f) {
    CYUV420Image* fr = Frames();
    for (int k = 0; k < 3; ++k) {
        // The first frame goes in with m_nFrameNum 1 and the later two with 3, and the count is
        // left at 3 afterwards for the conversion that follows.
        f.m_nFrameNum = k == 0 ? 1 : 3;
        f.AccumulateFrameYUV420Weighted(&fr[k], 16);
    }
    f.m_nFrameNum = 3;
}

void BM_WeightedAccumulate(benchmark::State& state) {
    Threads(state);
    CMultiFrameYUVDNSFilter f;
    CYUV420Image out;
    // Each iteration redoes all three accumulations and the conversion, so the time covers the
    // whole weighted pass, not the conversion alone.
    for (auto _ : state) {
        Accumulate(f);
        f.WeightedAccumulatorToYUV420(&out);
        benchmark::DoNotOptimize(out.m_pData);
    }
}

void BM_CvAccumulateWeighted(benchmark::State& state) {
    Threads(state);
    CYUV420Image* fr = Frames();
    // One 4500 x 4000 float matrix covers luma and chroma together, since the 8-bit view below
    // reads each frame's m_pData as contiguous Y rows followed by UV rows.
    cv::Mat acc(kH * 3 / 2, kW, CV_32F), out;
    for (auto _ : state) {
        acc.setTo(0);
        // accumulateWeighted keeps a running average: from zero with alpha 1/3, the three frames
        // end with weights 4/27, 6/27 and 9/27.
        for (int k = 0; k < 3; ++k) cv::accumulateWeighted(cv::Mat(kH * 3 / 2, kW, CV_8U, fr[k].m_pData), acc, 1.0 / 3);
        // convertTo rounds and saturates back to 8 bits; out is allocated on the first iteration
        // and reused afterwards.
        acc.convertTo(out, CV_8U);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_BlendFramesScaled(benchmark::State& state) {
    Threads(state);
    CMultiFrameYUVDNSFilter f;
    CGrayImage wm;
    // The map is half width and half height, 2000 x 1500, and the loop below fills kW * kH / 2 =
    // 6,000,000 bytes of it with values 0..128.
    wm.Allocate(kW / 2, kH / 2, 2);
    std::mt19937 rng(3);
    for (size_t i = 0; i < (size_t)kW * kH / 2; ++i) wm.m_pData[i] = (uint8_t)(rng() % 129);
    const int32_t fac[2] = {128, 96};
    CYUV420Image out;
    for (auto _ : state) {
        // After the first call Frames() costs only a pointer check, so the loop times the blend.
        f.BlendFramesScaled(Frames(), &out, &wm, 3, fac);
        benchmark::DoNotOptimize(out.m_pData);
    }
}

void BM_CvAddWeighted(benchmark::State& state) {
    Threads(state);
    CYUV420Image* fr = Frames();
    cv::Mat a(kH * 3 / 2, kW, CV_8U, fr[0].m_pData), b(kH * 3 / 2, kW, CV_8U, fr[1].m_pData),
        c(kH * 3 / 2, kW, CV_8U, fr[2].m_pData), t, out;
    for (auto _ : state) {
        // The two steps give equal thirds: 0.5 * 2/3 = 1/3 for each of the first two frames and
        // 1/3 for the third, with an 8-bit rounding of t in between.
        cv::addWeighted(a, 0.5, b, 0.5, 0, t);
        cv::addWeighted(t, 2.0 / 3, c, 1.0 / 3, 0, out);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_ResizeGrayLanczos(benchmark::State& state) {
    Threads(state);
    CMultiFrameYUVDNSFilter f;
    // The kernel table is built once, outside the timed loop, with the same radius 2 and 16 that
    // the resize call passes.
    f.BuildLanczosTable(2, 16);
    std::vector<uint8_t> src((size_t)kW * kH / 4), dst((size_t)kW * kH);
    // The source is the first kW * kH / 4 bytes of frame 0's luma, read as a 2000 x 1500 image;
    // the OpenCV variant wraps the same bytes, so both resize identical input.
    for (size_t i = 0; i < src.size(); ++i) src[i] = Frames()[0].m_pY[i];
    for (auto _ : state) {
        f.ResizeGrayLanczos(src.data(), dst.data(), kW / 2, kH / 2, 1, kW, kH, 2.0f, 2, 16);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_CvResizeLanczos4(benchmark::State& state) {
    Threads(state);
    // Wraps the luma buffer without copying; the default step equals the 2000-pixel width, so
    // these are the same bytes as the Lanczos source.
    cv::Mat src(kH / 2, kW / 2, CV_8U, Frames()[0].m_pY), dst;
    for (auto _ : state) {
        cv::resize(src, dst, cv::Size(kW, kH), 0, 0, cv::INTER_LANCZOS4);
        benchmark::DoNotOptimize(dst.data);
    }
}

void BM_FuseLongShortHDR(benchmark::State& state) {
    Threads(state);
    CMultiFrameYUVDNSFilter f;
    f.bDumpDebugFile = 0;
    CYUV420Image* fr = Frames();
    // The burst is accumulated and the boost gain computed once before the loop, so only
    // FuseLongShortHDR is timed, repeatedly on the same accumulated state.
    for (int k = 0; k < 3; ++k) {
        f.m_nFrameNum = k == 0 ? 1 : 3;
        f.AccumulateFrameYUV420(&fr[k]);
    }
    f.m_nFrameNum = 3;
    f.ComputeAccumulatedBoostGain();
    CYUV420Image out;
    CMultiChannelImage det;
    for (auto _ : state) {
        f.FuseLongShortHDR(&out, &det);
        benchmark::DoNotOptimize(out.m_pData);
    }
}

}  // namespace

// Wall-clock time is reported because the work is spread over OpenMP or OpenCV worker threads;
// arguments 1 and 8 are the team sizes.
BENCHMARK(BM_WeightedAccumulate)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvAccumulateWeighted)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlendFramesScaled)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvAddWeighted)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ResizeGrayLanczos)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvResizeLanczos4)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FuseLongShortHDR)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
