// Pyramid kernels beside OpenCV on the same data and thread count.
// Argument: the number of threads (OpenMP team and OpenCV pool alike).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/pyramid/GaussianPyramid2.h"

namespace {

// The 4000 x 3000 source size of the halving benchmarks; they write 2000 x 1500, which the
// doubling benchmarks read back as their source.
const int kW = 4000, kH = 3000;

template <typename T>
std::vector<T> Noise(size_t n, int lo, int hi) {
    std::mt19937 gen(1234);
    std::uniform_int_distribution<int> d(lo, hi);
    std::vector<T> v(n);
    for (auto& x : v) x = T(d(gen));
    return v;
}

// Sets both the OpenMP team and OpenCV's pool, so each pair of benchmarks runs at the same thread
// count.
void SetThreads(int n) {
    omp_set_num_threads(n);
    cv::setNumThreads(n);
}

void BM_DownScaleByteImage2_opt(benchmark::State& st) {
    SetThreads(int(st.range(0)));
    CGaussianPyramid2 pyr;
    auto src = Noise<uint8_t>(size_t(kW) * kH, 0, 255);
    std::vector<uint8_t> dst(size_t(kW / 2) * (kH / 2));
    for (auto _ : st) {
        pyr.DownScaleByteImage2_opt(src.data(), dst.data(), kW, kH, 1, false);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_DownScaleByteImage6Tap_opt(benchmark::State& st) {
    SetThreads(int(st.range(0)));
    CGaussianPyramid2 pyr;
    auto src = Noise<uint8_t>(size_t(kW) * kH, 0, 255);
    std::vector<uint8_t> dst(size_t(kW / 2) * (kH / 2));
    for (auto _ : st) {
        pyr.DownScaleByteImage6Tap_opt(src.data(), dst.data(), kW, kH, 1, false);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_CvPyrDown8U(benchmark::State& st) {
    SetThreads(int(st.range(0)));
    auto src = Noise<uint8_t>(size_t(kW) * kH, 0, 255);
    cv::Mat s(kH, kW, CV_8UC1, src.data()), d;
    for (auto _ : st) {
        cv::pyrDown(s, d, cv::Size(kW / 2, kH / 2), cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(d.data);
    }
}

void BM_UpScaleShortImage2_opt(benchmark::State& st) {
    SetThreads(int(st.range(0)));
    CGaussianPyramid2 pyr;
    // 16320 is 255 x 64, the top of the 8-bit-times-64 range.
    auto src = Noise<int16_t>(size_t(kW / 2) * (kH / 2), 0, 16320);
    std::vector<int16_t> dst(size_t(kW) * kH);
    for (auto _ : st) {
        pyr.UpScaleShortImage2_opt(src.data(), dst.data(), kW / 2, kH / 2, 1, false);
        benchmark::DoNotOptimize(dst.data());
    }
}

void BM_CvPyrUp16S(benchmark::State& st) {
    SetThreads(int(st.range(0)));
    auto src = Noise<int16_t>(size_t(kW / 2) * (kH / 2), 0, 16320);
    cv::Mat s(kH / 2, kW / 2, CV_16SC1, src.data()), d;
    for (auto _ : st) {
        cv::pyrUp(s, d, cv::Size(kW, kH));
        benchmark::DoNotOptimize(d.data);
    }
}

// Six-level Laplacian pyramid of a 2000 x 1500 16-bit plane (8-bit values x 64),
// built and collapsed again: five halvings, five doublings, five band
// subtractions and five add-backs. Odd sizes are extended before halving.
struct Level {
    // img is the Gaussian level; band is img minus the doubled next level, so only levels 0 to L-2
    // get one.
    int w = 0, h = 0;
    std::vector<int16_t> img, band;
};

void BM_LaplacianBuildCollapse(benchmark::State& st) {
    SetThreads(int(st.range(0)));
    CGaussianPyramid2 pyr;
    const int W = 2000, H = 1500, L = 6;
    std::vector<Level> lv(L);
    lv[0].w = W;
    lv[0].h = H;
    lv[0].img = Noise<int16_t>(size_t(W) * H, 0, 255);
    for (auto& v : lv[0].img) v = int16_t(v * 64);
    // Sizes round up on halving: 2000 x 1500, 1000 x 750, 500 x 375, 250 x 188, 125 x 94, 63 x 47.
    for (int i = 1; i < L; ++i) {
        lv[i].w = (lv[i - 1].w + 1) / 2;
        lv[i].h = (lv[i - 1].h + 1) / 2;
        lv[i].img.resize(size_t(lv[i].w) * lv[i].h);
        lv[i - 1].band.resize(size_t(lv[i - 1].w) * lv[i - 1].h);
    }
    // ext and up are allocated once outside the timed loop and are large enough for any level here
    // (the biggest doubling is 1000 x 750 to 2000 x 1500).
    std::vector<int16_t> ext(size_t(W + 1) * (H + 1)), up(size_t(W + 2) * (H + 2)), rebuilt(size_t(W) * H);
    // The collapse alternates these two by i & 1 (i 3 to tmp[1], 2 to tmp[0], 1 to tmp[1]), so it
    // never writes into the level it is reading.
    std::vector<int16_t> tmp[2] = {std::vector<int16_t>(rebuilt.size()), std::vector<int16_t>(rebuilt.size())};
    for (auto _ : st) {
        for (int i = 0; i + 1 < L; ++i) {
            Level& a = lv[i];
            Level& b = lv[i + 1];
            const int16_t* s = a.img.data();
            // Odd sides are made even, e.g. 500 x 375 becomes 500 x 376. The copy goes into ext,
            // which then replaces the source, so the halving always sees even sizes.
            int ew = a.w + (a.w & 1), eh = a.h + (a.h & 1);
            if (ew != a.w || eh != a.h) {
                pyr.ExtendShortImage(s, ext.data(), a.w, a.h, ew, eh, 1);
                s = ext.data();
            }
            pyr.DownScaleShortImage2_opt(s, b.img.data(), ew, eh, 1);
            pyr.UpScaleShortImage2_opt(b.img.data(), up.data(), b.w, b.h, 1, false);
            // The doubled image can be larger than the level (500 x 376 against 500 x 375), so
            // both sizes are passed and only a.w x a.h band values are written.
            pyr.SubtractShortEdge(a.img.data(), up.data(), a.band.data(), a.w, a.h, 2 * b.w, 2 * b.h, 1);
        }
        // The coarsest Gaussian level seeds the collapse; the build leaves it as the base and it
        // needs no band.
        std::vector<int16_t>* cur = &lv[L - 1].img;
        for (int i = L - 2; i >= 0; --i) {
            pyr.UpScaleShortImage2_opt(cur->data(), up.data(), lv[i + 1].w, lv[i + 1].h, 1, false);
            // Level 0 goes straight into rebuilt, which the check below compares.
            std::vector<int16_t>* out = i == 0 ? &rebuilt : &tmp[i & 1];
            pyr.AddShortEdge(up.data(), lv[i].band.data(), out->data(), 2 * lv[i + 1].w, 2 * lv[i + 1].h, lv[i].w,
                             lv[i].h, 1);
            cur = out;
        }
        benchmark::DoNotOptimize(rebuilt.data());
    }
    // Runs after timing, on the last iteration's result. The collapse doubles rebuilt levels, not
    // stored ones, so equality holds only if each add-back undoes its subtraction exactly at every
    // level.
    if (rebuilt != lv[0].img) st.SkipWithError("collapse did not rebuild the plane");
}

void BM_CvLaplacianBuildCollapse(benchmark::State& st) {
    SetThreads(int(st.range(0)));
    const int W = 2000, H = 1500, L = 6;
    auto data = Noise<int16_t>(size_t(W) * H, 0, 255);
    for (auto& v : data) v = int16_t(v * 64);
    cv::Mat base(H, W, CV_16SC1, data.data());
    std::vector<cv::Mat> g(L), band(L);
    // g[0] wraps data without copying. pyrDown rounds odd sizes up, and pyrUp and the bands take
    // the finer level's exact size; no exactness check is made on this side.
    g[0] = base;
    cv::Mat up, rebuilt;
    for (auto _ : st) {
        for (int i = 0; i + 1 < L; ++i) {
            cv::pyrDown(g[i], g[i + 1]);
            cv::pyrUp(g[i + 1], up, g[i].size());
            cv::subtract(g[i], up, band[i]);
        }
        cv::Mat cur = g[L - 1];
        for (int i = L - 2; i >= 0; --i) {
            cv::pyrUp(cur, up, band[i].size());
            cv::Mat next;
            cv::add(up, band[i], next);
            cur = next;
        }
        rebuilt = cur;
        benchmark::DoNotOptimize(rebuilt.data);
    }
}

}  // namespace

// Arguments are thread counts 1 and 4; the library chooses the iteration count.
BENCHMARK(BM_DownScaleByteImage2_opt)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DownScaleByteImage6Tap_opt)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvPyrDown8U)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UpScaleShortImage2_opt)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvPyrUp16S)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaplacianBuildCollapse)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CvLaplacianBuildCollapse)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
