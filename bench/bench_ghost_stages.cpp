// The four render ghost stages (detection, post-processing, regions, paste) for 3 exposures at
// the ghost level of a 12 MP burst (500 x 375), beside the same masks built from OpenCV calls
// (sqrBoxFilter correlation, calcHist / LUT mapping, absdiff, morphologyEx,
// connectedComponentsWithStats, LUT paste) on the same data and thread count. The stages print
// their log lines; standard output goes to /dev/null while they run.
// Arguments: stage (0 all four, 1..4 one stage), threads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <omp.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "fuse/core/ImageClasses.h"
#include "fuse/core/MemPool.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/ghost/GhostRenderStages.h"

namespace {

// The ghost level of a 4000 x 3000 burst, i.e. 500 x 375.
constexpr int kW = 500, kH = 375, kN = 3;

// Standard output to /dev/null for the lifetime of the object.
struct Quiet {
    // Duplicate of the original descriptor 1, used to restore standard output.
    int saved;
    Quiet() {
        // Flushing first makes text buffered earlier reach the real output before fd 1 is
        // redirected.
        fflush(stdout);
        saved = dup(1);
        const int fd = open("/dev/null", O_WRONLY);
        dup2(fd, 1);
        close(fd);
    }
    ~Quiet() {
        // Flushing before restoring sends text written while quiet to /dev/null, not to the
        // restored output.
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// A blurred scene with a 48 x 48 object that moves 40 pixels right in each exposure (x = 150, 190,
// 230), the motion the ghost stages should find; gains 0.5, 1.0 and 1.5 set the brightness.
struct Burst {
    cv::Mat bgr[kN];
    Burst() {
        MemPool::Init(256u << 20);
        cv::Mat scene(kH, kW, CV_8UC3);
        cv::RNG rng(17);
        rng.fill(scene, cv::RNG::UNIFORM, 30, 200);
        // A zero size with sigma 3 makes OpenCV derive the kernel size from sigma.
        cv::GaussianBlur(scene, scene, {0, 0}, 3);
        cv::Mat object(48, 48, CV_8UC3);
        rng.fill(object, cv::RNG::UNIFORM, 0, 256);
        for (int e = 0; e < kN; ++e) {
            cv::Mat r = scene.clone();
            object.copyTo(r(cv::Rect(150 + 40 * e, 160, 48, 48)));
            // convertTo saturates, so the 1.5 gain clips bright pixels at 255.
            r.convertTo(bgr[e], CV_8U, 0.5 + 0.5 * e, 0);
        }
    }
    // Copies the packed BGR bytes into the library images and marks them as not YUV; it is called
    // again whenever the inputs must be restored.
    void Load(CRGBYUVImage* ex) const {
        for (int e = 0; e < kN; ++e) {
            ex[e].Allocate(kW, kH, 3);
            ex[e].m_bYUV = false;
            memcpy(ex[e].m_pData, bgr[e].data, (size_t)kW * kH * 3);
        }
    }
};

void Threads(const benchmark::State& st) {
    // range(1) sets the thread count for both sides.
    omp_set_num_threads((int)st.range(1));
    cv::setNumThreads((int)st.range(1));
}

void BM_GhostStages_Xlq(benchmark::State& st) {
    Threads(st);
    const Burst b;
    const int stage = (int)st.range(0);
    CGhostProcessFilter f;
    // A closing of the map, so that the post-processing stage has work.
    f.nGhostPostProcessDilationMaskSize[0] = 5, f.nGhostPostProcessDilationIlter[0] = 1;
    f.nGhostPostProcessErosionMaskSize[0] = 5, f.nGhostPostProcessErosionIlter[0] = 1;
    CRegionLabeler labels;
    GhostRegionParams rp;
    GhostPasteParams pp;
    CRGBYUVImage ex[kN];
    CGrayImage map, label, ignore, lw[kN];
    static int32_t d2b[8 * 768], b2d[8 * 768];
    int32_t hist[8][256] = {}, lut[8][256];
    // Every exposure-weight LUT entry is set to 64.
    for (auto& row : lut)
        for (int& v : row) v = 64;
    // EV offsets of the three exposures, passed to the region stage.
    const int32_t ev[kN] = {-2, 0, 2};
    bool deghost = false;
    // Standard output stays redirected until the function returns, which covers the preparation
    // and the whole loop.
    Quiet q;
    // Inputs of the later stages, prepared once.
    b.Load(ex);
    // Stages 2 to 4 read the map, labels and ignore mask made here, so single-stage runs have
    // valid inputs.
    f.DetectGhostCorrelation(ex, d2b, b2d, kN, &map);
    f.GhostMapPostProcess(&map);
    CGrayImage mapCopy;
    mapCopy.Allocate(kW, kH, 1);
    memcpy(mapCopy.m_pData, map.m_pData, (size_t)kW * kH);
    GhostFindRefAndDropImage(rp, &labels, ex, &map, &label, &ignore, ev, kN, 1, hist, lut, &deghost);
    for (auto _ : st) {
        // For the full run and stages 3 and 4, the exposures and map are restored untimed, so each
        // iteration starts from the same inputs.
        if (stage == 0 || stage == 4 || stage == 3) {
            st.PauseTiming();
            b.Load(ex);
            memcpy(map.m_pData, mapCopy.m_pData, (size_t)kW * kH);
            st.ResumeTiming();
        }
        if (stage == 0 || stage == 1) f.DetectGhostCorrelation(ex, d2b, b2d, kN, &map);
        if (stage == 0 || stage == 2) f.GhostMapPostProcess(&map);
        if (stage == 0 || stage == 3)
            GhostFindRefAndDropImage(rp, &labels, ex, &map, &label, &ignore, ev, kN, 1, hist, lut, &deghost);
        // The full run pastes only when the region stage set deghost; stage 4 alone always pastes.
        if ((stage == 0 && deghost) || stage == 4) GhostPasteImage(pp, ex, lw, label, ignore, d2b, b2d, kN);
        benchmark::DoNotOptimize(map.m_pData);
    }
}

// The same masks from OpenCV: luma, local variance and correlation per pair, histogram matching
// curves and mapped prediction per pair, thresholded differences, union, closing, connected
// regions and the LUT paste of the reference content into the regions.
void BM_GhostStages_OpenCV(benchmark::State& st) {
    Threads(st);
    const Burst b;
    const int stage = (int)st.range(0);
    // A 5 x 5 window for the local moments.
    const int k = 5;
    cv::Mat y[kN], yf[kN], mean[kN], var[kN];
    cv::Mat ghost, lab, stats, cent;
    cv::Mat work[kN];
    for (auto _ : st) {
        if (stage == 0 || stage == 1) {
            // For each exposure: luma as float, its local mean and its local variance.
            for (int e = 0; e < kN; ++e) {
                cv::cvtColor(b.bgr[e], y[e], cv::COLOR_BGR2GRAY);
                y[e].convertTo(yf[e], CV_32F);
                cv::boxFilter(yf[e], mean[e], CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
                cv::sqrBoxFilter(yf[e], var[e], CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
                var[e] -= mean[e].mul(mean[e]);
            }
            ghost = cv::Mat::zeros(kH, kW, CV_8U);
            for (int p = 0; p + 1 < kN; ++p) {
                cv::Mat cross, cov, corr, tex, low;
                cv::boxFilter(yf[p].mul(yf[p + 1]), cross, CV_32F, {k, k}, {-1, -1}, true, cv::BORDER_REPLICATE);
                cov = cross - mean[p].mul(mean[p + 1]);
                cv::Mat sd;
                // The variance product is raised to at least 1 before the square root, so the
                // division below never uses a zero denominator.
                cv::sqrt(cv::max(var[p].mul(var[p + 1]), 1.0f), sd);
                corr = 255.0f * cov / sd;
                tex = (var[p] > 60) | (var[p + 1] > 60);
                // Low correlation (below 170 of 255) counts as ghost only in textured pixels.
                low = (corr < 170) & tex;
                ghost |= low;
                // Histogram matching curves per channel and the mapped prediction.
                cv::Mat lutM(1, 256, CV_8UC3);
                // Per channel, j is the smallest level whose cumulative count in p + 1 reaches the
                // cumulative count of p up to v; j never decreases, so one pass builds the curve.
                for (int ch = 0; ch < 3; ++ch) {
                    const int channels[1] = {ch};
                    const int size[1] = {256};
                    const float range[2] = {0, 256};
                    const float* ranges[1] = {range};
                    cv::Mat ha, hb;
                    cv::calcHist(&b.bgr[p], 1, channels, cv::Mat(), ha, 1, size, ranges);
                    cv::calcHist(&b.bgr[p + 1], 1, channels, cv::Mat(), hb, 1, size, ranges);
                    float ca = 0, cb = 0;
                    int j = 0;
                    std::vector<float> cdfB(256);
                    for (int v = 0; v < 256; ++v) cdfB[v] = (cb += hb.at<float>(v));
                    for (int v = 0; v < 256; ++v) {
                        ca += ha.at<float>(v);
                        while (j < 255 && cdfB[j] < ca) ++j;
                        lutM.at<cv::Vec3b>(0, v)[ch] = (uchar)j;
                    }
                }
                cv::Mat pred, diff, diffMax;
                // The prediction is exposure p remapped to the tones of p + 1; the largest channel
                // difference marks a mismatch.
                cv::LUT(b.bgr[p], lutM, pred);
                cv::absdiff(b.bgr[p + 1], pred, diff);
                cv::Mat planes[3];
                cv::split(diff, planes);
                diffMax = cv::max(cv::max(planes[0], planes[1]), planes[2]);
                // In untextured pixels a colour difference above 18 marks a ghost.
                ghost |= (diffMax > 18) & ~tex;
            }
        }
        if (stage == 0 || stage == 2) {
            // When stage 2, 3 or 4 runs alone, the map starts empty and is replaced by zeros.
            if (ghost.empty()) ghost = cv::Mat::zeros(kH, kW, CV_8U);
            // A 5 x 5 elliptical closing stands in for the library's dilation and erosion.
            cv::morphologyEx(ghost, ghost, cv::MORPH_CLOSE, cv::getStructuringElement(cv::MORPH_ELLIPSE, {5, 5}));
        }
        if (stage == 0 || stage == 3) {
            if (ghost.empty()) ghost = cv::Mat::zeros(kH, kW, CV_8U);
            cv::connectedComponentsWithStats(ghost, lab, stats, cent, 8, CV_32S);
        }
        if (stage == 0 || stage == 4) {
            if (ghost.empty()) ghost = cv::Mat::zeros(kH, kW, CV_8U);
            cv::Mat lutM(1, 256, CV_8UC3, cv::Scalar(1, 1, 1));
            for (int e = 0; e < kN; ++e) {
                // Each working copy starts from its own exposure every iteration.
                b.bgr[e].copyTo(work[e]);
                // Exposure 1 is the reference and is left unchanged; the others take mapped
                // reference content where the map is nonzero.
                if (e == 1) continue;
                cv::Mat mapped;
                cv::LUT(b.bgr[1], lutM, mapped);
                mapped.copyTo(work[e], ghost);
            }
        }
        benchmark::DoNotOptimize(ghost.data);
    }
}

// Stages 0 to 4, each at 1 and 4 threads, give ten runs per benchmark.
void Args(benchmark::internal::Benchmark* b) {
    for (int stage = 0; stage <= 4; ++stage)
        for (int t : {1, 4}) b->Args({stage, t});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_GhostStages_Xlq)->Apply(Args);
BENCHMARK(BM_GhostStages_OpenCV)->Apply(Args);
BENCHMARK_MAIN();
