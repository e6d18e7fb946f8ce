// Decomposition (both stages, last-exposure worker included) and BuildWeight of three 12 MP NV21
// exposures on the default 8-bit path, beside OpenCV doing the Laplacian split of the same Y and
// UV planes (buildPyramid, pyrUp, subtract) and well-exposedness weights computed the way
// exposure-fusion merging does (exponential of the squared deviation, per-pixel normalisation,
// buildPyramid of the weights). Argument: threads of the render team and of OpenCV's pool.
#include <benchmark/benchmark.h>
#include <omp.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/core/MemPool.h"
#include "fuse/fusion/BuildWeight.h"
#include "fuse/fusion/Decomposition.h"
#include "tests/fuse/fusion/decomposition_arrays.h"

namespace {

const int kW = 4000, kH = 3000, kN = 3, kGhost = 2;

// Three exposures of one smooth scene at different brightness, NV21 (V, U pairs).
struct Burst {
    std::vector<uint8_t> planes[kN];
    Burst() {
        std::mt19937 rng(1234);
        for (int e = 0; e < kN; ++e) {
            planes[e].resize((size_t)kW * kH * 3 / 2);
            uint8_t* y = planes[e].data();
            for (int r = 0; r < kH; ++r)
                for (int c = 0; c < kW; ++c) {
                    const int base = ((r / 7 + c / 5) % 200) + 20 * e + (int)(rng() % 16);
                    y[(size_t)r * kW + c] = (uint8_t)(base > 255 ? 255 : base);
                }
            for (size_t i = (size_t)kW * kH; i < planes[e].size(); ++i) planes[e][i] = (uint8_t)(112 + rng() % 32);
        }
    }
};

const Burst& Data() {
    static Burst b;
    return b;
}

void SetThreads(int n) {
    omp_set_num_threads(n);
    cv::setNumThreads(n);
}

struct Arrays : DecompositionStore {
    CBasicImageArray<unsigned char> WeightPyramid[16];
    DecompositionArraysByte View() { return View8(); }
};

void BM_DecompositionAndBuildWeight(benchmark::State& st) {
    SetThreads(int(st.range(0)));
    // The pipeline keeps its pool for the whole session; so does the benchmark, so that the
    // working images are not mapped afresh on every iteration.
    static const bool pool = MemPool::Init((size_t)640 << 20);
    (void)pool;
    const Burst& b = Data();
    Arrays A;
    for (int e = 0; e < kN; ++e) {
        uint8_t* y = const_cast<uint8_t*>(b.planes[e].data());
        A.UsePlanes(e, y, kW, y + (size_t)kW * kH, kW, kW, kH, 0);
    }
    CGaussianPyramid2 k;
    DecompositionParams dp;
    BuildWeightParams wp;
    int32_t lut[8][256];
    double tHF = 0, tLFY = 0, tW = 0;
    bool warm = false;
    for (auto _ : st) {
        if (!warm) {
            // First touch of the working images (page mapping) is not part of a render's cost.
            st.PauseTiming();
            DownScaleImageHFLastByte(&k, dp, A.View(), kGhost, kN);
            DownScaleImageHFByte(&k, dp, A.View(), kGhost, kN);
            st.ResumeTiming();
            warm = true;
        }
        const double t0 = omp_get_wtime();
        DownHFWorker worker;
        worker.Start(&k, dp, A.View(), kGhost, kN, false);
        DownScaleImageHFByte(&k, dp, A.View(), kGhost, kN);
        worker.Join();
        const double t1 = omp_get_wtime();
        DownScaleImageLFYByte(&k, dp, A.YLFTop, A.GhostLevelY, A.YHFPyramid, A.UVLFPyramid, A.GhostLevelRGB, kGhost,
                              kN, 0);
        const double t2 = omp_get_wtime();
        BuildWeightLUT(wp.weights, kN, 1, lut);
        BuildWeightInputs in;
        in.WeightLevelY = A.WeightLevelY;
        in.GhostLevelY = A.GhostLevelY;
        in.ExposureWeightLUT = lut;
        int dom, top;
        BuildWeight(&k, wp, in, A.WeightPyramid, kN, kN, 1, &dom, 0, false, kGhost, false, 1, &top);
        benchmark::DoNotOptimize(A.WeightPyramid[0].m_pData);
        const double t3 = omp_get_wtime();
        tHF += t1 - t0;
        tLFY += t2 - t1;
        tW += t3 - t2;
    }
    const double n = (double)st.iterations();
    st.counters["decompose_ms"] = 1000 * tHF / n;
    st.counters["lfy_ms"] = 1000 * tLFY / n;
    st.counters["weight_ms"] = 1000 * tW / n;
}

// Laplacian split of one plane: levels 0..L+1 by pyrDown, bands 0..L by pyrUp and subtract.
void CvLaplacian(const cv::Mat& plane, int levels, std::vector<cv::Mat>* gauss, std::vector<cv::Mat>* bands) {
    cv::buildPyramid(plane, *gauss, levels, cv::BORDER_REPLICATE);
    bands->resize(levels);
    cv::Mat up;
    for (int l = 0; l < levels; ++l) {
        cv::pyrUp((*gauss)[l + 1], up, (*gauss)[l].size());
        cv::subtract((*gauss)[l], up, (*bands)[l], cv::noArray(), CV_16S);
    }
}

void BM_CvLaplacianAndExposureWeights(benchmark::State& st) {
    SetThreads(int(st.range(0)));
    const Burst& b = Data();
    std::vector<cv::Mat> gy, by, guv, buv, gw;
    bool warm = false;
    for (auto _ : st) {
        if (!warm) {
            st.PauseTiming();
            cv::Mat y(kH, kW, CV_8UC1, const_cast<uint8_t*>(b.planes[0].data()));
            CvLaplacian(y, kGhost + 2, &gy, &by);
            st.ResumeTiming();
            warm = true;
        }
        std::vector<cv::Mat> halfY(kN);
        for (int e = 0; e < kN; ++e) {
            cv::Mat y(kH, kW, CV_8UC1, const_cast<uint8_t*>(b.planes[e].data()));
            cv::Mat uv(kH / 2, kW / 2, CV_8UC2, const_cast<uint8_t*>(b.planes[e].data()) + (size_t)kW * kH);
            // Full-resolution split into half-size Y and its high frequency, then the Y pyramid
            // from the half-size Y to the ghost level and beyond, and the chroma pyramid.
            CvLaplacian(y, kGhost + 2, &gy, &by);
            halfY[e] = gy[1];
            CvLaplacian(uv, kGhost, &guv, &buv);
            benchmark::DoNotOptimize(by[0].data);
            benchmark::DoNotOptimize(buv[0].data);
        }
        // Well-exposedness weights at the half-size level, normalised per pixel, then a pyramid.
        std::vector<cv::Mat> w(kN);
        cv::Mat sum = cv::Mat::zeros(kH / 2, kW / 2, CV_32F);
        for (int e = 0; e < kN; ++e) {
            cv::Mat f;
            halfY[e].convertTo(f, CV_32F, 1.0 / 255.0, -0.5);
            cv::pow(f, 2.0, f);
            cv::exp(f * (-1.0 / (2 * 0.2 * 0.2)), w[e]);
            w[e] += 1e-12f;
            sum += w[e];
        }
        for (int e = 0; e < kN; ++e) {
            w[e] /= sum;
            cv::buildPyramid(w[e], gw, kGhost + 8, cv::BORDER_REPLICATE);
            benchmark::DoNotOptimize(gw.back().data);
        }
    }
}

BENCHMARK(BM_DecompositionAndBuildWeight)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_CvLaplacianAndExposureWeights)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

}  // namespace

BENCHMARK_MAIN();
