// Motion engine services beside OpenCV on the same data and thread count:
//  - the quad warp of a 640 x 360 plane through 16 x 16 cells of a mild perspective (every cell by
//    the general 8-bit kernel) beside cv::warpPerspective (bilinear);
//  - the staged down-scaler, 1920 x 1080 to 160 x 90 (one decimation by 12, and the staged build
//    3, 2, 2), beside cv::resize (area).
//  - the whole per-frame call of the motion sensor on NV21 frames (drop 0, both outputs, with and
//    without gyro samples) beside cv::DISOpticalFlow (ultrafast preset) on the same grey frames,
//    OpenCV's threads set to the engine's three workers.
// Argument: the number of threads (worker-pool size and OpenCV pool alike; 1 runs without a pool).
#include <benchmark/benchmark.h>
#include <math.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "motion/common/ComHeap.h"
#include "motion/common/ComImage.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/models/ImagePyramid.h"
#include "motion/models/WarpQuad.h"
#include "motion/engine/TalvikMotionSensor.h"
#include "platform/testing/PlatformTestHooks.h"
#include <opencv2/video/tracking.hpp>

namespace {

// Holds the shared allocator and the worker pools of all motion benchmarks; it is built once
// through env() and kept until the process exits.
struct Env {
    // 64 MiB backing store for the heap; buf is declared first, so it exists before the
    // constructor hands its data to ComHeap_init.
    std::vector<uint8_t> buf = std::vector<uint8_t>(64u << 20);
    ComHeap heap{};
    ComWorkerPool* pools[2] = {nullptr, nullptr};  // 1 and 4 workers
    Env() {
        ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size()));
        for (int i = 0; i < 2; ++i) {
            // Each pool is initialised on the shared heap, given its worker count before start,
            // and started at once.
            pools[i] = new ComWorkerPool;
            ComWorkerPool_init(pools[i], &heap);
            pools[i]->requested.workerCount = i == 0 ? 1 : 4;
            ComWorkerPool_start(pools[i]);
        }
    }
    // A thread count of 1 or less gives no pool, so the call runs on the caller's thread; any
    // larger count gives the 4-worker pool, which is what Arg(4) selects.
    ComWorkerPool* pool(int threads) { return threads <= 1 ? nullptr : pools[1]; }
};

Env& env() {
    static Env e;
    return e;
}

ComImage image(int w, int h) {
    ComImage im;
    // Images are allocated from the shared heap; the fixed seed makes every image of the same size
    // identical, so src and dst start with the same content.
    ComImage_construct(&im, &env().heap);
    ComImage_create(&im, w, h, nullptr, COM_FMT_UINT8);
    std::mt19937 g(7);
    // Writes go through stride0, which may exceed w; values stay within 68..203 (128 plus or minus
    // 60, plus 0..15 of noise).
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            im.plane0[(size_t)y * im.stride0 + x] = (uint8_t)(128 + 60 * sin(x * 0.05) * cos(y * 0.03) + (g() & 15));
    return im;
}

// dst -> src: 1 degree about the centre, 1 % scale, a small perspective term.
Mat33 mildPerspective(int w, int h) {
    // A 1 degree rotation scaled by 1.01 about (w/2, h/2); the translation terms make the centre
    // map to itself in the affine part.
    const double a = 1.0 * M_PI / 180.0, s = 1.01, c = cos(a) * s, sn = sin(a) * s, cx = w / 2.0, cy = h / 2.0;
    Mat33 m;
    Mat33_setIdentity(&m);
    // Row-major 3 x 3; the bottom row adds the perspective term, e.g. at the 640 x 360 centre
    // (320, 180) w = 0.0032 - 0.0036 + 1 = 0.9996.
    const double v[9] = {c, -sn, cx - c * cx + sn * cy, sn, c, cy - sn * cx - c * cy, 1e-5, -2e-5, 1.0};
    for (int i = 0; i < 9; ++i) m.m[i] = v[i];
    return m;
}

void BM_WarpMeshUint8(benchmark::State& st) {
    const int threads = int(st.range(0));
    const int W = 640, H = 360;
    ComImage src = image(W, H), dst = image(W, H);
    AuxStore mesh;
    AuxStore_construct(&mesh, &env().heap);
    int region[4] = {0, 0, W, H};
    // The grid covers the full 640 x 360 region, and its points are then mapped through the
    // perspective matrix to give the mesh the warp consumes.
    AuxStore_buildGrid(&mesh, region, 16, 16);
    Mat33 m = mildPerspective(W, H);
    AuxStore_mapMatrix(&mesh, &m);
    WarpQuad w;
    WarpQuad_construct(&w, &env().heap);
    WarpQuad_setClip(&w, 1);
    if (threads > 1) WarpQuad_setPool(&w, env().pool(threads));
    w.twistLimit = w.slopeLimit = 0.0;  // every cell by the general kernel
    WarpQuadPathStats stats = {};
    // Statistics are collected for one untimed warp only and detached before the loop, so
    // pixel_path_share describes that warm-up call and counting adds nothing to the timing.
    WarpQuad_setPathStats(&stats);
    WarpQuad_warpMesh(&w, &dst, &src, WarpQuad_meshOf(&mesh));
    WarpQuad_setPathStats(nullptr);
    for (auto _ : st) {
        uint32_t r = WarpQuad_warpMesh(&w, &dst, &src, WarpQuad_meshOf(&mesh));
        benchmark::DoNotOptimize(r);
    }
    // Share of warped pixels taken by the single-pixel path, out of single plus group pixels.
    st.counters["pixel_path_share"] = double(stats.singlePixels) / double(stats.singlePixels + stats.groupPixels);
    WarpQuad_destroy(&w);
    AuxStore_destroy(&mesh);
    ComImage_destroy(&src);
    ComImage_destroy(&dst);
}

void BM_WarpPerspectiveOpenCv(benchmark::State& st) {
    cv::setNumThreads(int(st.range(0)));
    const int W = 640, H = 360;
    ComImage src = image(W, H);
    // Wraps plane0 with stride0 as the row step, so OpenCV reads the same pixels as the engine
    // without a copy.
    cv::Mat s(H, W, CV_8U, src.plane0, src.stride0), d;
    Mat33 m = mildPerspective(W, H);
    // Reads Mat33's nine doubles in place as a row-major homography; WARP_INVERSE_MAP tells OpenCV
    // that the matrix already maps destination to source, as mildPerspective builds it.
    cv::Mat hm(3, 3, CV_64F, m.m);
    for (auto _ : st) {
        cv::warpPerspective(s, d, hm, cv::Size(W, H), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_CONSTANT, 0);
        benchmark::DoNotOptimize(d.data);
    }
    ComImage_destroy(&src);
}

void BM_DownscaleBy12(benchmark::State& st) {
    ComImage src = image(1920, 1080), dst = image(160, 90);
    int rect[4] = {0, 0, 1920, 1080};
    for (auto _ : st) {
        // Factor 12 takes the full 1920 x 1080 rectangle to exactly 1920 / 12 = 160 by 1080 / 12 =
        // 90, the size of dst.
        uint32_t r = ImagePyramid_downscale(&dst, &src, 12, rect, env().pool(int(st.range(0))));
        benchmark::DoNotOptimize(r);
    }
    ComImage_destroy(&src);
    ComImage_destroy(&dst);
}

void BM_BuildStaged12(benchmark::State& st) {
    ComImage src = image(1920, 1080), dst = image(160, 90);
    ImagePyramid p;
    ImagePyramid_construct(&p, &env().heap);
    ImagePyramid_setPool(&p, env().pool(int(st.range(0))));
    // The pyramid is created for the source size and factor before the loop, so only the staged
    // build is timed.
    ImagePyramid_create(&p, 1920, 1080, 12);
    for (auto _ : st) {
        uint32_t r = ImagePyramid_build(&p, &dst, &src);
        benchmark::DoNotOptimize(r);
    }
    ImagePyramid_destroy(&p);
    ComImage_destroy(&src);
    ComImage_destroy(&dst);
}

void BM_ResizeAreaOpenCv(benchmark::State& st) {
    cv::setNumThreads(int(st.range(0)));
    ComImage src = image(1920, 1080);
    cv::Mat s(1080, 1920, CV_8U, src.plane0, src.stride0), d;
    for (auto _ : st) {
        cv::resize(s, d, cv::Size(160, 90), 0, 0, cv::INTER_AREA);
        benchmark::DoNotOptimize(d.data);
    }
    ComImage_destroy(&src);
}


// A textured scene panning slowly with a box moving across it, frame k.
void paintScene(std::vector<uint8_t>& y, int w, int h, int k) {
    // Only the luma plane is painted; the chroma bytes keep the 128 that the vector was filled
    // with.
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // The background drifts by 0.5 px in x and 0.3 px in y per frame, with a fixed
            // diagonal texture on top.
            double v = 128 + 50 * sin((c - 0.5 * k) * 0.07) * cos((r + 0.3 * k) * 0.05) + 20 * sin((c + r) * 0.21);
            // The box starts at w / 4 and steps 6 px per frame modulo w / 2; for 640 x 480 it
            // spans x from 160 + 6k to 266 + 6k and y from 160 to 256.
            const int ox = w / 4 + 6 * k % (w / 2), oy = h / 3;
            // The box texture depends on absolute position, so only the box edges move between
            // frames.
            if (c >= ox && c < ox + w / 6 && r >= oy && r < oy + h / 5) v = 128 + 70 * sin(c * 0.4) * cos(r * 0.35);
            y[(size_t)r * w + c] = (uint8_t)v;
        }
}

// Indexed by the first benchmark argument: 0 for 640 x 480, 1 for 1920 x 1080.
const int kSizes[2][2] = {{640, 480}, {1920, 1080}};
const int kFrames = 8;

// Per processed frame: TalvikMotionSensor_process with both outputs (the engine runs twice).
void BM_MotionSensorProcess(benchmark::State& st) {
    const int w = kSizes[st.range(0)][0], h = kSizes[st.range(0)][1];
    const bool gyro = st.range(1) != 0;
    // Each frame is an NV21-sized buffer of w * h * 3 / 2 bytes, e.g. 460,800 for 640 x 480.
    std::vector<std::vector<uint8_t>> frames(kFrames, std::vector<uint8_t>((size_t)w * h * 3 / 2, 128));
    for (int k = 0; k < kFrames; ++k) paintScene(frames[k], w, h, k);
    PlatformPropertyClearAll();  // no debug switch is on while timing (and the property stand-in is loaded)
    TalvikMotionSensorHandle* hd = nullptr;
    TalvikMotionSensorInitParams p{w, h, w, 49, 30};
    // A failed init skips the benchmark before any frame is processed and leaves nothing to
    // uninit.
    if (TalvikMotionSensor_init(&hd, &p) != 0) {
        st.SkipWithError("init failed");
        return;
    }
    TalvikMotionSensor_setDropFramePercent(&hd, 0.0);
    TalvikMotionSensorParams params{};
    params.platform_exposure_time = 30.0;
    std::vector<double> vec(2 * 4096);
    int k = 0;
    int64_t t = 0;
    for (auto _ : st) {
        TalvikMotionSensorImage im{};
        im.width = w;
        im.height = h;
        im.plane[0] = frames[k % kFrames].data();
        // The second plane starts right after the w * h luma bytes, with the same stride.
        im.plane[1] = frames[k % kFrames].data() + (size_t)w * h;
        im.stride[0] = im.stride[1] = w;
        if (gyro) {
            TalvikMotionSensorGyroData g[3];
            // Three samples per frame; t persists across iterations, so timestamps keep rising by
            // 11,000,000 per sample and 33,000,000 per frame for the whole run.
            for (int i = 0; i < 3; ++i, t += 11000000) g[i] = {0.002, -0.001, 0.001, t};
            TalvikMotionSensor_addGyroData(&hd, g, 3);
        }
        TalvikMotionSensorMotionInfo mi{};
        TalvikMotionSensorGridInfo gi{};
        // w / 32 cells each way: 20 for 640 wide, 60 for 1920 wide, with results written into vec.
        gi.grid_size_width = gi.grid_size_height = w / 32;
        gi.grid_vector_size = 4096;
        gi.grid_vector = vec.data();
        uint32_t r = TalvikMotionSensor_process(&hd, &im, &params, &mi, &gi);
        benchmark::DoNotOptimize(r);
        ++k;
    }
    TalvikMotionSensor_uninit(&hd);
}

void BM_DisOpticalFlowOpenCv(benchmark::State& st) {
    // Fixed at three threads, the engine's worker count, whatever the argument, which here selects
    // the frame size.
    cv::setNumThreads(3);
    const int w = kSizes[st.range(0)][0], h = kSizes[st.range(0)][1];
    std::vector<std::vector<uint8_t>> frames(kFrames, std::vector<uint8_t>((size_t)w * h * 3 / 2, 128));
    for (int k = 0; k < kFrames; ++k) paintScene(frames[k], w, h, k);
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_ULTRAFAST);
    cv::Mat flow;
    int k = 0;
    for (auto _ : st) {
        // Pairs frame k with frame k + 1 modulo 8, so every eighth call compares frame 7 with
        // frame 0; the Mats view only the luma part of each buffer.
        cv::Mat a(h, w, CV_8U, frames[k % kFrames].data()), b(h, w, CV_8U, frames[(k + 1) % kFrames].data());
        dis->calc(a, b, flow);
        benchmark::DoNotOptimize(flow.data);
        ++k;
    }
}

}  // namespace

BENCHMARK(BM_WarpMeshUint8)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WarpPerspectiveOpenCv)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DownscaleBy12)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_BuildStaged12)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_ResizeAreaOpenCv)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The arguments are the size index and whether gyro samples are fed.
BENCHMARK(BM_MotionSensorProcess)->Args({0, 0})->Args({0, 1})->Args({1, 0})->Args({1, 1})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DisOpticalFlowOpenCv)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
