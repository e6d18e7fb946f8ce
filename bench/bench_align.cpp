// Alignment of a 3-frame burst at 4000 x 3000 (mapping curves, alignment pyramid, AlignImages)
// beside OpenCV's median-threshold-bitmap translation alignment and an ORB + brute-force
// Hamming matcher + RANSAC homography + perspective warp of the Y and chroma planes of the two
// other frames. Data: the StillLife shift bracket resized with Lanczos (when the quality kit's
// brackets are rendered in XLQ_QUALITY_DIR) and a synthetic burst. Argument: OpenMP team of the
// render thread and OpenCV pool size (the warp worker always runs a team of 4).
#include <benchmark/benchmark.h>
#include <omp.h>
#include <stdio.h>
#include <stdlib.h>

#include <cmath>
#include <fstream>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/photo.hpp>
#include <random>
#include <vector>

#include "fuse/align/FeaturePointDetection.h"
#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "fuse/ghost/GhostProcessFilter.h"

namespace {

// The burst has kN = 3 frames, and frame kRef = 1 (the middle one) is the reference. The alignment
// pyramid halves the frame kLevels = 2 times, so 4000 x 3000 becomes 2000 x 1500 and then 1000 x
// 750.
const int kW = 4000, kH = 3000, kN = 3, kRef = 1, kLevels = 2;

// Each frame i has three views. y is the kH x kW luma. uv is the kH/2 x kW/2 chroma as two
// interleaved byte channels, in NV21 order. bgr is a colour copy that Finish builds for AlignMTB.
// ok becomes true only at the end of Finish.
struct Data {
    cv::Mat y[kN], uv[kN], bgr[kN];
    bool ok = false;
};

// The fixed seed gives the same picture on every run. Shapes alternate over 3000 draws: odd i
// draws a disc of diameter s, even i draws an s x (2s/3 + 2) rectangle. s runs from 8 to w/16,
// which is 250 at 4000 wide. Grey levels run from 30 to 220 on a mid-grey ground.
cv::Mat Textured(int w, int h, uint32_t seed) {
    std::mt19937 rng(seed);
    cv::Mat m(h, w, CV_8UC1, cv::Scalar(128));
    std::uniform_int_distribution<int> gx(0, w - 1), gy(0, h - 1), gv(30, 220), gs(8, w / 16);
    for (int i = 0; i < 3000; ++i) {
        const int x = gx(rng), y = gy(rng), s = gs(rng), v = gv(rng);
        if (i % 2)
            cv::circle(m, cv::Point(x, y), s / 2, cv::Scalar(v), cv::FILLED);
        else
            cv::rectangle(m, cv::Rect(x, y, s, s * 2 / 3 + 2), cv::Scalar(v), cv::FILLED);
    }
    // The 5 x 5, sigma 1 blur softens the hard edges of the drawn shapes.
    cv::GaussianBlur(m, m, cv::Size(5, 5), 1.0);
    return m;
}

// For each frame, the Y rows and the chroma rows are copied into one kH*3/2 x kW NV21 buffer,
// which is then converted to BGR.
void Finish(Data& d) {
    for (int i = 0; i < kN; ++i) {
        cv::Mat nv21(kH * 3 / 2, kW, CV_8UC1);
        d.y[i].copyTo(nv21(cv::Rect(0, 0, kW, kH)));
        // This views the kH/2 x kW/2 two-channel chroma as kH/2 rows of kW bytes. The view takes
        // uv's data pointer with no step, so it relies on uv having no row padding.
        cv::Mat uvRows(kH / 2, kW, CV_8UC1, d.uv[i].data);
        uvRows.copyTo(nv21(cv::Rect(0, kH, kW, kH / 2)));
        cv::cvtColor(nv21, d.bgr[i], cv::COLOR_YUV2BGR_NV21);
    }
    d.ok = true;
}

// All three frames are warps of one textured picture. Frame 0 is rotated 0.3 degrees about the
// centre and shifted by (40, -25). Frame 1 is unchanged. Frame 2 is rotated -0.25 degrees and
// shifted by (-30, 18). After the early return, the build happens only once.
Data& Synthetic() {
    static Data d;
    if (d.ok) return d;
    const cv::Mat ref = Textured(kW, kH, 5);
    const double deg[3] = {0.3, 0, -0.25}, tx[3] = {40, 0, -30}, ty[3] = {-25, 0, 18};
    for (int i = 0; i < kN; ++i) {
        cv::Mat M = cv::getRotationMatrix2D(cv::Point2f(kW / 2.f, kH / 2.f), deg[i], 1.0);
        M.at<double>(0, 2) += tx[i];
        M.at<double>(1, 2) += ty[i];
        // BORDER_REFLECT fills the corners that the rotation uncovers with mirrored texture rather
        // than a constant.
        cv::warpAffine(ref, d.y[i], M, cv::Size(kW, kH), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        // Frame 0 is halved and frame 2 is doubled, with convertTo saturating at 255. This gives
        // dark, middle and bright luma in the same order as ev-2, ev0 and ev+2 of StillLife.
        if (i == 0) d.y[i].convertTo(d.y[i], CV_8U, 0.5);
        if (i == 2) d.y[i].convertTo(d.y[i], CV_8U, 2.0);
        // The chroma is flat (120, 136) everywhere, so all of the structure for alignment is in
        // luma.
        d.uv[i] = cv::Mat(kH / 2, kW / 2, CV_8UC2, cv::Scalar(120, 136));
    }
    Finish(d);
    return d;
}

// tried makes the file read happen only once, so a missing file is reported once. After a failure,
// d.ok stays false and every StillLife benchmark skips. The 1240 x 846 frames are scaled by about
// 3.23 across and 3.55 down, so the aspect ratio changes.
Data& StillLife() {
    static Data d;
    static bool tried = false;
    if (tried) return d;
    tried = true;
    const char* dir = XLQ_QUALITY_DIR "/brackets/StillLife-shift/";
    const char* names[kN] = {"ev-2", "ev0", "ev+2"};
    const int W = 1240, H = 846;
    for (int i = 0; i < kN; ++i) {
        std::ifstream f(std::string(dir) + names[i] + ".nv21.yuv", std::ios::binary);
        if (!f) {
            fprintf(stderr, "missing %s%s.nv21.yuv\n", dir, names[i]);
            return d;
        }
        std::vector<uint8_t> raw((size_t)W * H * 3 / 2);
        f.read((char*)raw.data(), (std::streamsize)raw.size());
        cv::resize(cv::Mat(H, W, CV_8UC1, raw.data()), d.y[i], cv::Size(kW, kH), 0, 0, cv::INTER_LANCZOS4);
        // The chroma starts W*H bytes into the file. It is resized as H/2 x W/2 byte pairs, so the
        // V, U order of each pair is kept.
        cv::resize(cv::Mat(H / 2, W / 2, CV_8UC2, raw.data() + (size_t)W * H), d.uv[i], cv::Size(kW / 2, kH / 2), 0, 0,
                   cv::INTER_LANCZOS4);
    }
    Finish(d);
    return d;
}

// OpenMP and OpenCV are given the same count, so our code and the reference calls run with equal
// thread budgets.
void Threads(int n) {
    omp_set_num_threads(n);
    cv::setNumThreads(n);
}

// This copies the kW x kH luma and the kW*kH/2 bytes of interleaved chroma into a freshly
// allocated semi-planar frame.
void LoadFrame(CYUV420Image& f, const Data& d, int i) {
    f.AllocateSemiPlanar(kW, kH);
    f.m_nChromaLayout = 0;
    memcpy(f.m_pY, d.y[i].data, (size_t)kW * kH);
    memcpy(f.m_pUV, d.uv[i].data, (size_t)kW * kH / 2);
}

// Each iteration loads the frames and allocates buffers untimed. The timed span covers the luma
// histograms, the mapping curves, a kLevels-deep pyramid per frame and AlignImages.
void Ours(benchmark::State& st, Data& d) {
    if (!d.ok) {
        st.SkipWithError("data not available");
        return;
    }
    Threads((int)st.range(0));
    MemPool::Init(512u << 20);
    // XLQ_BENCH_SPLIT=1 prints the stage timer lines (detect / match / warp) instead of hiding them.
    const bool split = getenv("XLQ_BENCH_SPLIT") != nullptr;
    SetTimingEnable(split ? 1 : 0);
    CMultiExposureHDRProcessFlowOpt ctx;
    ctx.m_AlignFilter.bDumpDebug = 0;
    ctx.m_AlignFilter.nFeatureMatchLevel = 2;
    ctx.m_AlignFilter.nMinFeatureNum = 32;
    ctx.m_AlignFilter.m_FeaturePointDetection.nRetainBestNum = 0;
    ctx.nDownScaleLevel_Align = kLevels;
    // saved keeps the real stdout. When split is not set, the stdout variable points at /dev/null
    // during the timed span, and is then closed and restored in the paused section.
    FILE* saved = stdout;
    for (auto _ : st) {
        st.PauseTiming();
        // The pyramid is laid out with 8 slots per level: pyr[l * 8 + i] is level l of frame i.
        // The curve tables hold 256 entries for each of up to 8 frames.
        CYUV420Image frames[8];
        for (int i = 0; i < kN; ++i) LoadFrame(frames[i], d, i);
        CGrayImage pyr[16 * 8];
        int32_t up[8][256], down[8][256], ta[8][256], fb[8][256], hist[8][256];
        if (!split) stdout = fopen("/dev/null", "w");
        st.ResumeTiming();
        for (int i = 0; i < kN; ++i) {
            CGrayImage v;
            v.SetExternal(frames[i].m_pY, kW, kH, 1, kW);
            v.CalcHistogram(hist[i]);
        }
        // The mapping curves are built from the kN luma histograms against frame kRef. Table ta[i]
        // is then used to map the luma of each other frame.
        HistogramMapY_Ref(&ctx.m_GhostFilter, hist, kN, kRef, up, down, ta, fb);
        for (int i = 0; i < kN; ++i) {
            CGrayImage v;
            v.SetExternal(frames[i].m_pY, kW, kH, 1, kW);
            // Level 0 of the reference wraps its own Y plane without a copy. Each other frame gets
            // a new buffer holding its luma mapped through ta[i].
            if (i == kRef) {
                pyr[i].SetExternal(frames[i].m_pY, kW, kH, 1, kW);
            } else {
                pyr[i].Allocate(kW, kH, 1);
                v.ApplyLUT(ta[i], pyr[i]);
            }
            for (int l = 1; l <= kLevels; ++l) {
                // w and h are the size of level l - 1. At l = 1 the level goes from 4000 x 3000 to
                // 2000 x 1500, and at l = 2 from 2000 x 1500 to 1000 x 750.
                const int w = kW >> (l - 1), h = kH >> (l - 1);
                pyr[l * 8 + i].Allocate(w / 2, h / 2, 1);
                ctx.DownScaleByteImage6Tap(pyr[(l - 1) * 8 + i].m_pData, pyr[l * 8 + i].m_pData, w, h, 1, false);
            }
        }
        ctx.AlignImages(frames, pyr, kRef, kN, kLevels, up, down, ta, fb);
        st.PauseTiming();
        if (!split) fclose(stdout);
        stdout = saved;
        // Frames and pyramid levels are freed while timing is paused, so every iteration allocates
        // afresh outside the timed span.
        for (CYUV420Image& f : frames) f.Release();
        for (CGrayImage& g : pyr) g.Release();
        st.ResumeTiming();
    }
}

// AlignMTB works on the three BGR frames. dst is reused across iterations.
void OpenCvMtb(benchmark::State& st, Data& d) {
    if (!d.ok) {
        st.SkipWithError("data not available");
        return;
    }
    Threads((int)st.range(0));
    cv::Ptr<cv::AlignMTB> mtb = cv::createAlignMTB();
    std::vector<cv::Mat> src(d.bgr, d.bgr + kN), dst;
    for (auto _ : st) {
        mtb->process(src, dst);
        benchmark::DoNotOptimize(dst.data());
    }
}

// Each iteration detects ORB keypoints on all three lumas. It then matches each non-reference
// frame against the reference and warps that frame. crossCheck = true in the matcher keeps only
// mutual best matches.
void OpenCvOrb(benchmark::State& st, Data& d) {
    if (!d.ok) {
        st.SkipWithError("data not available");
        return;
    }
    Threads((int)st.range(0));
    cv::Ptr<cv::ORB> orb = cv::ORB::create();
    cv::BFMatcher matcher(cv::NORM_HAMMING, true);
    for (auto _ : st) {
        std::vector<cv::KeyPoint> kp[kN];
        cv::Mat desc[kN];
        for (int i = 0; i < kN; ++i) orb->detectAndCompute(d.y[i], cv::noArray(), kp[i], desc[i]);
        for (int i = 0; i < kN; ++i) {
            if (i == kRef) continue;
            std::vector<cv::DMatch> m;
            matcher.match(desc[i], desc[kRef], m);
            std::vector<cv::Point2f> a, b;
            for (const cv::DMatch& x : m) {
                a.push_back(kp[i][x.queryIdx].pt);
                b.push_back(kp[kRef][x.trainIdx].pt);
            }
            // findHomography needs at least four pairs. With fewer pairs, or an empty RANSAC
            // result, the identity is used so that the warps still run.
            cv::Mat H = a.size() >= 4 ? cv::findHomography(a, b, cv::RANSAC) : cv::Mat();
            if (H.empty()) H = cv::Mat::eye(3, 3, CV_64F);
            cv::Mat wy, wuv;
            cv::warpPerspective(d.y[i], wy, H, d.y[i].size());
            // Chroma coordinates are half the luma ones, so Hc = S H S^-1 with S = diag(0.5, 0.5,
            // 1). The translation halves, the two perspective terms double and the 2 x 2 part is
            // unchanged. For example, a 40 pixel luma shift becomes 20 chroma pixels.
            cv::Mat Hc = H.clone();
            Hc.at<double>(0, 2) *= 0.5;
            Hc.at<double>(1, 2) *= 0.5;
            Hc.at<double>(2, 0) *= 2.0;
            Hc.at<double>(2, 1) *= 2.0;
            cv::warpPerspective(d.uv[i], wuv, Hc, d.uv[i].size());
            benchmark::DoNotOptimize(wy.data);
            benchmark::DoNotOptimize(wuv.data);
        }
    }
}

// The data sets are lazy statics, so loading or synthesis happens in the first benchmark that asks
// for them, outside the timed loop.
void BM_Ours_StillLife(benchmark::State& st) { Ours(st, StillLife()); }
void BM_OpenCV_AlignMTB_StillLife(benchmark::State& st) { OpenCvMtb(st, StillLife()); }
void BM_OpenCV_ORB_StillLife(benchmark::State& st) { OpenCvOrb(st, StillLife()); }
void BM_Ours_Synthetic(benchmark::State& st) { Ours(st, Synthetic()); }
void BM_OpenCV_AlignMTB_Synthetic(benchmark::State& st) { OpenCvMtb(st, Synthetic()); }
void BM_OpenCV_ORB_Synthetic(benchmark::State& st) { OpenCvOrb(st, Synthetic()); }

// Corner detection alone on a 1000 x 750 level (the matching level of a 12 MP frame), one
// thread: the pre-test and Harris response, the maxima and the per-cell cap.
void BM_DetectLevel(benchmark::State& st) {
    Data& d = Synthetic();
    cv::Mat level;
    // The reference luma is shrunk to a quarter, 1000 x 750, with area averaging. It is then
    // copied row by row because g has its own stride.
    cv::resize(d.y[kRef], level, cv::Size(kW / 4, kH / 4), 0, 0, cv::INTER_AREA);
    CGrayImage g;
    g.Allocate(level.cols, level.rows, 1);
    for (int y = 0; y < level.rows; ++y) memcpy(g.m_pData + (size_t)y * g.m_nStride, level.ptr(y), (size_t)level.cols);
    Threads((int)st.range(0));
    CFeaturePointDetection det;
    det.nRetainBestNum = 0;
    std::vector<FeaturePoint> pts(8192);
    for (auto _ : st) {
        int32_t n = 0;
        det.DetectFastFeatures(&g, pts.data(), &n, 8192, 0, 0, level.cols, level.rows);
        benchmark::DoNotOptimize(n);
    }
}

// The frame warp alone: one 12 MP YUV420 frame by a near-identity homography (0.25 degrees and
// a sub-pixel shift, as in a shaken bracket), bilinear, beside OpenCV's bilinear perspective warp
// of the Y and interleaved chroma planes. Argument: team size for both.
CMatrix NearIdentity(double cx, double cy) {
    // This is a rotation of 0.25 degrees with a 1.001 scale about (cx, cy), plus a shift of (3.37,
    // -2.61). The centre maps to (cx + 3.37, cy - 2.61).
    const double a = 0.25 * M_PI / 180.0, c = std::cos(a) * 1.001, s = std::sin(a) * 1.001;
    const double v[9] = {c, -s, cx - c * cx + s * cy + 3.37, s, c, cy - s * cx - c * cy - 2.61, 0, 0, 1};
    return CMatrix(3, 3, v);
}

// The destination is allocated once, and each iteration warps frame 0 of the synthetic burst into
// it.
void BM_WarpFrame(benchmark::State& st) {
    Data& d = Synthetic();
    CYUV420Image src, dst;
    LoadFrame(src, d, 0);
    dst.AllocateSemiPlanar(kW, kH);
    const CMatrix H = NearIdentity(kW / 2.0, kH / 2.0);
    Threads((int)st.range(0));
    CHomographMappingFilter f;
    for (auto _ : st) benchmark::DoNotOptimize(f.ProcessImage(&src, &dst, H));
}

void BM_OpenCV_WarpFrame(benchmark::State& st) {
    Data& d = Synthetic();
    const CMatrix H = NearIdentity(kW / 2.0, kH / 2.0);
    // hy copies the row-major 3 x 3 data of H. hc = S hy S^-1 rescales it to the half-size chroma
    // plane, as in the ORB chroma warp.
    cv::Mat hy(3, 3, CV_64F), hc;
    for (int i = 0; i < 9; ++i) hy.at<double>(i / 3, i % 3) = H.GetData()[i];
    const cv::Mat S = (cv::Mat_<double>(3, 3) << 0.5, 0, 0, 0, 0.5, 0, 0, 0, 1);
    hc = S * hy * S.inv();
    cv::setNumThreads((int)st.range(0));
    cv::Mat wy, wuv;
    for (auto _ : st) {
        // WARP_INVERSE_MAP makes OpenCV use hy as the map from destination to source without
        // inverting it. BORDER_REPLICATE repeats edge pixels.
        cv::warpPerspective(d.y[0], wy, hy, d.y[0].size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
        cv::warpPerspective(d.uv[0], wuv, hc, d.uv[0].size(), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP,
                            cv::BORDER_REPLICATE);
        benchmark::DoNotOptimize(wy.data);
    }
}

}  // namespace

// Ours: render-thread team 4 + worker 4 (8 threads) and team 2 (+ worker 4); OpenCV: 8 and 2.
BENCHMARK(BM_Ours_StillLife)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV_AlignMTB_StillLife)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV_ORB_StillLife)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Ours_Synthetic)->Arg(4)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV_AlignMTB_Synthetic)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV_ORB_Synthetic)->Arg(8)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Detection and the frame warp run with 1 and 4 threads.
BENCHMARK(BM_DetectLevel)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WarpFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCV_WarpFrame)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
