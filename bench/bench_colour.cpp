// Colour conversion and 4:2:0 expansion of a 4000 x 3000 frame beside OpenCV's cvtColor on the
// same data with the same number of threads (argument: thread count).
#include <benchmark/benchmark.h>
#include <omp.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <random>

#include "fuse/core/ColorConvert.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/core/Yuv420Convert.h"
#include "fuse/tone/ColourStretch.h"
#include "fuse/tone/FaceSkin.h"
#include "fuse/tone/PasteUV.h"

namespace {

// 4000 x 3000 is a 12 MP frame.
const int kW = 4000;
const int kH = 3000;

// Seed 1 fills the whole buffer, luma and chroma, with random bytes. nv12 wraps the same bytes
// without copying, so both sides convert identical input. The Mat header assumes that Y is
// followed directly by the chroma, with rows of kW bytes.
struct Frame {
    CYUV420Image yuv;  // semi-planar, U then V
    cv::Mat nv12;      // the same bytes for OpenCV
    cv::Mat ycrcb;     // 4:4:4 in OpenCV's channel order
    Frame() {
        yuv.AllocateSemiPlanar(kW, kH);
        std::mt19937 rng(1);
        for (uint64_t i = 0; i < yuv.m_nBufferSize; ++i) yuv.m_pData[i] = (uint8_t)rng();
        nv12 = cv::Mat(kH * 3 / 2, kW, CV_8UC1, yuv.m_pData);
        CRGBYUVImage e;
        yuv.ToYUV444(&e);
        // m wraps the 4:4:4 expansion and assumes 3 bytes per pixel with no row padding. cv::merge
        // writes a new buffer, so ycrcb stays valid after e is destroyed.
        cv::Mat m(kH, kW, CV_8UC3, e.m_pData);
        std::vector<cv::Mat> ch;
        cv::split(m, ch);
        // Swapping channels 1 and 2 turns Y, U, V into Y, V, U, which is the Y, Cr, Cb order that
        // COLOR_YCrCb2BGR reads.
        std::swap(ch[1], ch[2]);
        cv::merge(ch, ycrcb);
    }
};

// The frame is built on first use, which happens before any timed loop starts.
Frame& TheFrame() {
    static Frame f;
    return f;
}

void SetThreads(int t) {
    omp_set_num_threads(t);
    cv::setNumThreads(t);
}

// 4:2:0 frame to RGB as the pipeline does it: expansion, then the vectorised inverse in place.
void BM_Yuv420ToRgb_Ours(benchmark::State& state) {
    SetThreads((int)state.range(0));
    Frame& f = TheFrame();
    CRGBYUVImage rgb;
    for (auto _ : state) {
        f.yuv.ToYUV444(&rgb);
        YUVToRGB(&rgb, nullptr, false, 0);
        benchmark::DoNotOptimize(rgb.m_pData);
    }
}

void BM_Yuv420ToRgb_OpenCV(benchmark::State& state) {
    SetThreads((int)state.range(0));
    Frame& f = TheFrame();
    cv::Mat bgr;
    for (auto _ : state) {
        // COLOR_YUV2BGR_NV12 reads the chroma pairs as U then V, the same layout as yuv.
        cv::cvtColor(f.nv12, bgr, cv::COLOR_YUV2BGR_NV12);
        benchmark::DoNotOptimize(bgr.data);
    }
}

// The 4:2:0 expansion alone.
void BM_Expand420_Ours(benchmark::State& state) {
    SetThreads((int)state.range(0));
    Frame& f = TheFrame();
    CRGBYUVImage out;
    for (auto _ : state) {
        f.yuv.ToYUV444(&out);
        benchmark::DoNotOptimize(out.m_pData);
    }
}

// The 4:4:4 inverse alone, in place (copy of the source restored outside the timing).
void BM_Yuv444ToRgb_Ours(benchmark::State& state) {
    SetThreads((int)state.range(0));
    Frame& f = TheFrame();
    CRGBYUVImage src, dst;
    // The source is expanded once, outside the loop. Each iteration converts it into dst.
    f.yuv.ToYUV444(&src);
    for (auto _ : state) {
        YUVToRGB(&src, &dst, false, 0);
        benchmark::DoNotOptimize(dst.m_pData);
    }
}

void BM_Yuv444ToRgb_OpenCV(benchmark::State& state) {
    SetThreads((int)state.range(0));
    Frame& f = TheFrame();
    cv::Mat bgr;
    for (auto _ : state) {
        cv::cvtColor(f.ycrcb, bgr, cv::COLOR_YCrCb2BGR);
        benchmark::DoNotOptimize(bgr.data);
    }
}


// ---- Colour finishing at the half-size working scale (2000 x 1500, 16-bit path).
const int kHW = 2000;
// Samples at this scale are 8-bit values scaled by 64.
const int kHH = 1500;

// Luma follows a ramp lv = 16 + (7x + 3r) % 224, which lies in 16..239. For x = 10 and r = 2, lv =
// 92 and is stored as 5888. The exposures half[e] hold lv * (e + 1) / 2, capped at 255: 46, 92 and
// 138 for lv = 92. Chroma is random in 100..155, and the high band is random in -4..4, all times
// 64.
struct FinishInputs {
    // Entry 16 + e, which is level 2 with 8 slots per level, holds exposure e at 500 x 375.
    CMultiChannelImage y, yhf, uv, uvhf, uvPyr[24];  // chroma pyramid levels 0..2, level 2 filled
    CGrayImage half[8], ghostY[8], refV, face, skin, ghost, portrait;
    CYUV420Image frames[3];
    cv::Mat ycrcb8, hf8;  // the same picture for the reference chain
    FinishInputs() {
        y.Allocate(kHW, kHH, 1);
        yhf.Allocate(kHW, kHH, 1);
        uv.Allocate(kHW, kHH, 2);
        uvhf.Allocate(kHW, kHH, 2);
        refV.Allocate(kHW, kHH, 1);
        skin.Allocate(kHW, kHH, 1);
        ghost.Allocate(kHW / 4, kHH / 4, 1);
        face.Allocate(kHW, kHH, 1);
        ycrcb8.create(kHH, kHW, CV_8UC3);
        hf8.create(kHH, kHW, CV_8UC3);
        std::mt19937 rng(2);
        for (int e = 0; e < 3; ++e) {
            half[e].Allocate(kHW, kHH, 1);
            uvPyr[16 + e].Allocate(kHW / 4, kHH / 4, 2);
            ghostY[e].Allocate(kHW / 4, kHH / 4, 1);
            // The three full-size 4000 x 3000 frames are filled with random bytes from the same
            // generator.
            frames[e].AllocateSemiPlanar(2 * kHW, 2 * kHH);
            for (uint64_t i = 0; i < frames[e].m_nBufferSize; ++i) frames[e].m_pData[i] = (uint8_t)rng();
        }
        for (int r = 0; r < kHH; ++r)
            for (int x = 0; x < kHW; ++x) {
                const int lv = 16 + (x * 7 + r * 3) % 224, c1 = 100 + (int)(rng() % 56), c2 = 100 + (int)(rng() % 56);
                const int h = (int)(rng() % 9) - 4;
                y.GetRow(r)[x] = (short)(lv * 64);
                yhf.GetRow(r)[x] = (short)(h * 64);
                uv.GetRow(r)[2 * x] = (short)(c1 * 64);
                uv.GetRow(r)[2 * x + 1] = (short)(c2 * 64);
                uvhf.GetRow(r)[2 * x] = uvhf.GetRow(r)[2 * x + 1] = 0;
                for (int e = 0; e < 3; ++e) {
                    half[e].GetRow(r)[x] = (uint8_t)std::min(255, lv * (e + 1) / 2);
                    // Each quarter-size plane takes the top-left 500 x 375 of the same values.
                    if (r < kHH / 4 && x < kHW / 4) {
                        ghostY[e].GetRow(r)[x] = half[e].GetRow(r)[x];
                        uvPyr[16 + e].GetRow(r)[2 * x] = (short)(c1 * 64);
                        uvPyr[16 + e].GetRow(r)[2 * x + 1] = (short)(c2 * 64);
                    }
                }
                if (r < kHH / 4 && x < kHW / 4) ghost.GetRow(r)[x] = 0;
                refV.GetRow(r)[x] = (uint8_t)lv;
                skin.GetRow(r)[x] = (uint8_t)(rng() % 129);
                face.GetRow(r)[x] = 255;
                // The reference picture stores c2 as Cr and c1 as Cb. Its high band holds only the
                // positive part of h, in the luma channel.
                ycrcb8.at<cv::Vec3b>(r, x) = cv::Vec3b((uint8_t)lv, (uint8_t)c2, (uint8_t)c1);
                hf8.at<cv::Vec3b>(r, x) = cv::Vec3b((uint8_t)(h > 0 ? h : 0), 0, 0);
            }
    }
};

FinishInputs& TheFinish() {
    static FinishInputs f;
    return f;
}

// The pass prints its stage lines; the benchmark keeps standard output quiet meanwhile.
struct QuietStdout {
    // The flush before each dup2 sends any buffered text to the stream it was meant for. The saved
    // descriptor restores fd 1 when the benchmark function returns.
    int saved;
    QuietStdout() {
        fflush(stdout);
        saved = dup(1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        close(null);
    }
    ~QuietStdout() {
        fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
};

// Plain branch, 16-bit path, local curves off.
void BM_PasteUV_Ours(benchmark::State& state) {
    SetThreads((int)state.range(0));
    FinishInputs& f = TheFinish();
    // Everything except the contrast switch keeps its default. The inputs are the shared
    // TheFinish() buffers, so anything a pass writes into them carries over to later iterations
    // and benchmarks.
    PasteUVParams p;
    p.bContrastEnable = 0;
    CGrayImage py, puv;
    int32_t bestV[2] = {128, 128};
    const int32_t best[2] = {128, 128}, rect[4] = {0, 0, -1, -1};
    QuietStdout quiet;
    for (auto _ : state) {
        ToneStretchLevels lv;
        PasteUV(p, lv, nullptr, nullptr, f.y, f.yhf, f.uv, f.uvhf, f.half, f.refV, py, 1.0f, puv, 3, 1, 0, best, bestV,
                rect, f.face, 100, 10, false, f.portrait, f.skin, 64);
        benchmark::DoNotOptimize(puv.m_pData);
    }
}

// The reference chain on the same picture: YCrCb to BGR, to HSV, a table on V, back to BGR and
// YCrCb, plus the high frequency.
void BM_PasteUV_OpenCVChain(benchmark::State& state) {
    SetThreads((int)state.range(0));
    FinishInputs& f = TheFinish();
    cv::Mat lut(1, 256, CV_8UC3);
    // H and S map to themselves, and V maps to 255 - i/2. For example, V = 100 becomes 205 and V =
    // 255 becomes 128.
    for (int i = 0; i < 256; ++i) lut.at<cv::Vec3b>(0, i) = cv::Vec3b((uint8_t)i, (uint8_t)i, (uint8_t)(255 - i / 2));
    cv::Mat bgr, hsv, toned, ycc, out;
    for (auto _ : state) {
        cv::cvtColor(f.ycrcb8, bgr, cv::COLOR_YCrCb2BGR);
        cv::cvtColor(bgr, hsv, cv::COLOR_BGR2HSV);
        cv::LUT(hsv, lut, toned);
        cv::cvtColor(toned, bgr, cv::COLOR_HSV2BGR);
        cv::cvtColor(bgr, ycc, cv::COLOR_BGR2YCrCb);
        // cv::add saturates at 255.
        cv::add(ycc, f.hf8, out);
        benchmark::DoNotOptimize(out.data);
    }
}

void BM_YShift_Ours(benchmark::State& state) {
    SetThreads((int)state.range(0));
    FinishInputs& f = TheFinish();
    YShiftParams p;
    const int32_t z[2] = {0, 0};
    QuietStdout quiet;
    for (auto _ : state) {
        YShift(p, f.y, f.half, 1, 0, z, z);
        benchmark::DoNotOptimize(f.y.m_pData);
    }
}

// Three exposures at the render's stretch level 2 (500 x 375), skin and stretch active.
void BM_StretchUV_Ours(benchmark::State& state) {
    SetThreads((int)state.range(0));
    FinishInputs& f = TheFinish();
    UVStretchParams p;
    p.nUVStretchYThres[0] = 10;
    p.nUVStretchYThres[1] = 250;
    QuietStdout quiet;
    for (auto _ : state) {
        StretchUV(p, f.y, f.ghostY, f.uvPyr, nullptr, 3, 1, 2, 0, 1, f.skin, 0, f.ghost);
        benchmark::DoNotOptimize(f.uvPyr[16].m_pData);
    }
}

// Best face exposure over a 300 x 360 face and the skin mask of the whole picture.
void BM_FaceSkin_Ours(benchmark::State& state) {
    SetThreads((int)state.range(0));
    FinishInputs& f = TheFinish();
    FaceStatParams fp;
    SkinMaskParams sp;
    sp.nStaticSkinColor2UpdateLUTEnable = 0;
    CGrayImage faceMask, skinMask;
    // The corners are inclusive: 1099 - 800 + 1 = 300 wide and 859 - 500 + 1 = 360 high.
    const int32_t rect[4] = {800, 500, 1099, 859};
    QuietStdout quiet;
    for (auto _ : state) {
        // The ranges, tables and best values are rebuilt on every iteration, so each iteration
        // starts from the same state.
        SkinRanges ranges;
        ranges.nMaxCr = 175;
        SkinTables t;
        int32_t bi[2] = {128, 128}, bv[2] = {128, 128}, be = 0;
        bool flag = false;
        SelectBestFaceExposure(fp, ranges, rect, 1, 3, f.half, f.frames, faceMask, bi, bv, &be, &flag);
        // The skin mask uses the middle exposure, half[1] and frames[1].
        FindSkinMask(sp, ranges, t, f.half[1], f.frames[1], skinMask, rect);
        benchmark::DoNotOptimize(skinMask.m_pData);
    }
}

}  // namespace

// The conversions run with 1 and 4 threads. The finishing passes run with 1 and 8 threads, and
// PasteUV also runs with 4.
BENCHMARK(BM_Yuv420ToRgb_Ours)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv420ToRgb_OpenCV)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Expand420_Ours)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv444ToRgb_Ours)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Yuv444ToRgb_OpenCV)->Arg(1)->Arg(4)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK(BM_PasteUV_Ours)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PasteUV_OpenCVChain)->Arg(1)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_YShift_Ours)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StretchUV_Ours)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FaceSkin_Ours)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
