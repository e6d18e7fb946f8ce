// The global-motion estimator with a worker pool of four gives the same features, tracks and
// transforms as without a pool.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../GmeRecord.h"
#include "../ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/models/Gme.h"
#include "tests/MemShadowProbe.h"
#include "tests/motion/PoolStepStall.h"

namespace {

// A smooth texture: random bytes box-filtered twice.
std::vector<uint8_t> smoothTexture(int w, int h, uint32_t seed) {
    std::vector<int> a(static_cast<size_t>(w) * h), b(a.size());
    std::mt19937 rng(seed);
    for (int& v : a) v = static_cast<int>(rng() & 255);
    for (int pass = 0; pass < 2; ++pass) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int s = 0, n = 0;
                for (int j = -2; j <= 2; ++j)
                    for (int i = -2; i <= 2; ++i) {
                        const int xx = x + i, yy = y + j;
                        if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                        s += a[static_cast<size_t>(yy) * w + xx];
                        ++n;
                    }
                b[static_cast<size_t>(y) * w + x] = s / n;
            }
        a.swap(b);
    }
    std::vector<uint8_t> out(a.size());
    for (size_t i = 0; i < a.size(); ++i) out[i] = static_cast<uint8_t>(std::min(255, (a[i] - 96) * 4 + 128 < 0 ? 0 : (a[i] - 96) * 4 + 128));
    return out;
}

// Frame k of a sequence moving (2, 1) pixels a frame: a 320 x 240 view of the texture (tw pixels a
// row) at (20 + 2k, 20 + k), laid into `im`; returns the layout's status.
uint32_t viewFrame(ComImage* im, const std::vector<uint8_t>& tex, int tw, int k) {
    ComImagePlanes p{};
    p.planes[0] = const_cast<uint8_t*>(tex.data()) + static_cast<size_t>(20 + k) * tw + 20 + 2 * k;
    p.strides[0] = tw;
    return ComImage_setLayout(im, 320, 240, &p, COM_FMT_UINT8);
}

struct GmeRun {
    std::vector<double> transforms;
    std::vector<int32_t> features;
};

GmeRun estimate(ComWorkerPool* pool, ComHeap* heap, const std::vector<uint8_t>& tex, int tw) {
    GmeContext g;
    GmeRun r;
    EXPECT_EQ(Gme_construct(&g, heap), 0u);
    Gme_setWorkerPool(&g, pool);
    Gme_setFixedReference(&g, 0);
    Gme_setSampleCount(&g, 128);  // above 64: the tracking of the older frames runs as pool jobs
    EXPECT_EQ(Gme_start(&g, 320, 240, 3), 0u);
    for (int k = 0; k < 4; ++k) {
        ComImage im;
        ComImage_construct(&im, heap);
        EXPECT_EQ(viewFrame(&im, tex, tw, k), 0u);
        EXPECT_EQ(Gme_estimate(&g, &im), 0u);
        Mat33 m;
        EXPECT_EQ(Gme_getTransform(&g, &m), 0u);
        r.transforms.insert(r.transforms.end(), m.m, m.m + 9);
        for (int l = 0; l < g.modelCount; ++l)
            for (int f = 0; f < 3; ++f) {
                const GmeFeatureList& list = g.frames[f].lists[l];
                const int32_t* p32 = reinterpret_cast<const int32_t*>(list.data);
                r.features.push_back(list.count);
                r.features.insert(r.features.end(), p32, p32 + 11 * list.count);
            }
    }
    EXPECT_EQ(Gme_destroy(&g), 0u);
    return r;
}

TEST(GmeThreads, PoolAndNoPoolAgree) {
    ModelsHeap h(48u << 20);
    const int tw = 360;
    const std::vector<uint8_t> tex = smoothTexture(tw, 280, 3);
    const GmeRun serial = estimate(nullptr, &h.heap, tex, tw);
    ModelsPool pool(&h.heap, 4);
    const GmeRun pooled = estimate(pool.pool, &h.heap, tex, tw);
    EXPECT_EQ(serial.transforms, pooled.transforms);
    EXPECT_EQ(serial.features, pooled.features);
    // The scene moves by (2, 1) pixels a frame.
    ASSERT_EQ(serial.transforms.size(), 36u);
    EXPECT_NEAR(serial.transforms[27 + 2], -2.0, 0.1);
    EXPECT_NEAR(serial.transforms[27 + 5], -1.0, 0.1);
}

// The advance countdown around an estimate whose analysis wait runs out: a fixed reference, the
// window advancing every third estimate, one worker thread that the caller does not help. The
// estimates before run with the pool's own bound; then the pool is started again with a 1 ms bound
// on every wait and its thread held by a job of the test, so that the analysis's jobs stay queued
// until that wait runs out. Returns the failed estimate's status; *before and *after are the
// countdown before and after it.
uint32_t countdownAroundARunOutEstimate(const std::vector<uint8_t>& tex, int tw, int estimatesBefore,
                                        int32_t* before, int32_t* after) {
    ModelsHeap poolHeap(1u << 20);
    ModelsHeap h(48u << 20);
    ModelsPool worker(&poolHeap.heap, 1, false);
    ComWorkerPool* pool = worker.pool;
    GmeContext g;
    EXPECT_EQ(Gme_construct(&g, &h.heap), 0u);
    Gme_setWorkerPool(&g, pool);
    EXPECT_EQ(Gme_setFixedReference(&g, 1), 0u);
    EXPECT_EQ(Gme_setAdvanceInterval(&g, 3), 0u);
    EXPECT_EQ(Gme_start(&g, 320, 240, 3), 0u);
    ComImage im;
    ComImage_construct(&im, &h.heap);
    auto offer = [&](int k) {
        EXPECT_EQ(viewFrame(&im, tex, tw, k), 0u);
        return Gme_estimate(&g, &im);
    };
    for (int k = 0; k < estimatesBefore; ++k) EXPECT_EQ(offer(k), 0u) << "estimate " << k;
    *before = g.advanceCountdown;
    pool->requested.timeoutMs = 1;
    EXPECT_EQ(ComWorkerPool_start(pool), 0u);
    std::atomic<int> open{0};
    uint32_t held = 0;
    EXPECT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &open, 0, nullptr, &held), 0u);
    const uint32_t st = offer(estimatesBefore);
    *after = g.advanceCountdown;
    open = 1;
    while (ComWorkerPool_wait(pool, 1, &held) == 0x80000080u) {
    }
    EXPECT_EQ(ComWorkerPool_release(pool, held), 0u);
    while (ComWorkerPool_waitAll(pool) == 0x80000080u) {
    }
    EXPECT_EQ(Gme_destroy(&g), 0u);
    return st;
}

// The analysis of a new frame whose wait runs out (one worker thread, the caller taking no part,
// 1 ms bound on every wait) returns only once none of its jobs can run any more: the records they
// use live in a block the call frees before it returns. Checked as: no byte of the estimator's heap
// changes after the return, and the heaps hold what they held before the call.
//  - queued: the worker is held by a job of the test, so every job of the analysis is still queued
//    when the wait runs out; the status is the timeout, and after the worker is let go none of them
//    runs.
//  - running: the worker is free and takes the analysis's first job (the response set-up of level
//    0), which creates its response image on the heap of the level-0 feature list: a heap of its
//    own here, whose lock the test holds, so the job stalls inside. The lock is let go once the call
//    has returned, or 100 ms after it began, whichever comes first; the call cannot return while
//    the stalled job runs. The status is the timeout, or 0 when the caller met its wait only after
//    the lock was let go.
// Through the estimate, the analysis running out leaves the advance countdown as it found it (a
// fixed reference, interval 3). From the start the countdown is the interval; every estimate after
// the first takes one off it, and at 0 or below the window advances and it goes back to the
// interval: 2 after two estimates, 1 after three. The failed estimate takes it to 1 (no advance),
// or to 0 and back to 3 (an advance it then undoes); it reads 2 and 1 again afterwards.
TEST(GmeThreads, AnalysisWhoseWaitRunsOutReturnsAfterItsJobs) {
    const int tw = 360;
    const std::vector<uint8_t> tex = smoothTexture(tw, 280, 5);
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "queued");
        ModelsHeap poolHeap(1u << 20);
        ModelsHeap gateHeap(4u << 20);
        ModelsHeap h(16u << 20);
        ModelsPool worker(&poolHeap.heap, 1, false, 1);
        ComWorkerPool* pool = worker.pool;
        GmeContext g;
        ASSERT_EQ(Gme_construct(&g, &h.heap), 0u);
        Gme_setWorkerPool(&g, pool);
        ASSERT_EQ(Gme_start(&g, 320, 240, 2), 0u);
        GmeFrame* fr = &g.frames[1];
        ASSERT_GE(fr->levelCount, 2);
        ComImage im;
        ComImage_construct(&im, &h.heap);
        ASSERT_EQ(viewFrame(&im, tex, tw, 0), 0u);
        ASSERT_EQ(Gme_prepareBaseLevel(fr, &im), 0u);

        std::atomic<int> open{0};
        uint32_t held = 0;
        ComHeap* const listHeap = fr->lists[0].heap;
        if (running) {
            fr->lists[0].heap = &gateHeap.heap;
            __atomic_store_n(&gateHeap.heap.lock, 1u, __ATOMIC_RELEASE);
        } else {
            ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &open, 0, nullptr, &held), 0u);
        }
        const uint32_t usedBefore = ComHeap_getUsedBytes(&h.heap);
        std::atomic<int> returned{0};
        std::thread opener;
        if (running) {
            opener = std::thread([&] {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
                while (!returned.load() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
                __atomic_store_n(&gateHeap.heap.lock, 0u, __ATOMIC_RELEASE);
            });
        }
        const uint32_t st = Gme_analyseNewFrame(fr, g.templates);
        const std::vector<uint8_t> atReturn = xlqtest::RawCopy(h.buf.data(), h.buf.size());
        returned = 1;
        const uint32_t usedAtReturn = ComHeap_getUsedBytes(&h.heap);
        const uint32_t gateUsedAtReturn = ComHeap_getUsedBytes(&gateHeap.heap);
        if (running) {
            opener.join();
            EXPECT_TRUE(st == 0x80000080u || st == 0u) << std::hex << st;
        } else {
            EXPECT_EQ(st, 0x80000080u);
            open = 1;
            while (ComWorkerPool_wait(pool, 1, &held) == 0x80000080u) {
            }
            EXPECT_EQ(ComWorkerPool_release(pool, held), 0u);
        }
        while (ComWorkerPool_waitAll(pool) == 0x80000080u) {
        }
        EXPECT_EQ(usedAtReturn, usedBefore);
        EXPECT_EQ(gateUsedAtReturn, 0u);
        EXPECT_EQ(ComHeap_getUsedBytes(&gateHeap.heap), 0u);
        EXPECT_TRUE(xlqtest::RawCopy(h.buf.data(), h.buf.size()) == atReturn)
            << "the estimator's heap changed after the call returned";
        fr->lists[0].heap = listHeap;
        EXPECT_EQ(Gme_destroy(&g), 0u);
        EXPECT_EQ(ComHeap_getUsedBytes(&h.heap), 0u);
    }
    struct EstimateRow {
        int estimatesBefore;
        int32_t countdown;
    } estimateRows[] = {{2, 2}, {3, 1}};
    for (const EstimateRow& e : estimateRows) {
        SCOPED_TRACE("estimate after " + std::to_string(e.estimatesBefore));
        int32_t before = 0, after = 0;
        EXPECT_EQ(countdownAroundARunOutEstimate(tex, tw, e.estimatesBefore, &before, &after), 0x80000080u);
        EXPECT_EQ(before, e.countdown);
        EXPECT_EQ(after, e.countdown);
    }
}

// Seven frames of 320 x 240 moving (2, 1) pixels a frame through an estimator on a pool of two
// workers that the caller does not help, 128 features a list (so that the tracking, too, runs as
// pool jobs). In frame `stall` the step `step` is held back; frame `skip` is not offered. The
// records after every estimate.
std::vector<GmeRecord> estimateSequence(const std::vector<uint8_t>& tex, int tw, const char* step, int stall,
                                        int skip) {
    std::vector<GmeRecord> out;
    ModelsHeap poolHeap(1u << 20);
    ModelsHeap h(32u << 20);
    ModelsPool workers(&poolHeap.heap, 2, false);
    ComWorkerPool* pool = workers.pool;
    GmeContext g;
    EXPECT_EQ(Gme_construct(&g, &h.heap), 0u);
    Gme_setWorkerPool(&g, pool);
    Gme_setFixedReference(&g, 0);
    Gme_setSampleCount(&g, 128);
    EXPECT_EQ(Gme_start(&g, 320, 240, 3), 0u);
    PoolStepStall staller(step, pool);
    for (int k = 0; k < 7; ++k) {
        if (k == skip) continue;
        ComImage im;
        ComImage_construct(&im, &h.heap);
        EXPECT_EQ(viewFrame(&im, tex, tw, k), 0u);
        if (k == stall) staller.armed = 1;
        const uint32_t st = Gme_estimate(&g, &im);
        if (!staller.held.empty()) staller.letGo();
        GmeRecord r = gmeRecord(&g);
        r.words.push_back(st);
        out.push_back(r);
    }
    EXPECT_EQ(staller.stalls, stall >= 0 ? 1 : 0);
    EXPECT_EQ(Gme_destroy(&g), 0u);
    return out;
}

// An estimate whose wait on the pool runs out, in its analysis, its coarse alignment or its
// tracking (which comes after the window's advance is complete: the leaving frame is out of the
// models and the level transforms are re-anchored), returns the timeout and leaves the estimator
// as it found it; the estimates after it give, bit for bit, what they give with that frame never
// offered.
class EstimateWhoseWaitRunsOut : public ::testing::TestWithParam<StalledStep> {};

TEST_P(EstimateWhoseWaitRunsOut, LeavesNoTrace) {
    const int tw = 360;
    const std::vector<uint8_t> tex = smoothTexture(tw, 280, 7);
    const std::vector<GmeRecord> stalled = estimateSequence(tex, tw, GetParam().step, 3, -1),
                                 dropped = estimateSequence(tex, tw, GetParam().step, -1, 3);
    ASSERT_EQ(stalled.size(), 7u);
    ASSERT_EQ(dropped.size(), 6u);
    EXPECT_EQ(stalled[3].words.back(), 0x80000080u);
    GmeRecord before = stalled[2], after = stalled[3];
    before.words.pop_back();
    after.words.pop_back();
    EXPECT_TRUE(after == before) << "the estimate that ran out left a trace";
    for (int k = 0; k < 7; ++k) {
        if (k == 3) continue;
        EXPECT_EQ(stalled[k].words.back(), 0u) << k;
        EXPECT_TRUE(stalled[k] == dropped[k < 3 ? k : k - 1]) << "frame " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(GmeThreads, EstimateWhoseWaitRunsOut,
                         ::testing::Values(StalledStep{"Analysis", "analysis"},
                                           StalledStep{"CoarseAlignment", "coarse alignment"},
                                           StalledStep{"Tracking", "tracking"}),
                         stalledStepName);

}  // namespace
