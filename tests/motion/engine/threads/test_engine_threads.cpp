#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <thread>
#include <vector>

#include "../EngineTestSupport.h"
#include "tests/motion/GatedJob.h"
#include "motion/engine/TalvikMotionSensor.h"
#include "motion/engine/TalvikMotionSensorTesting.h"

namespace {

// A short engine run on its worker pool: the frames go through the pooled pyramid, warp, match
// and refine steps while the calling thread waits.
TEST(MotionEngineThreads, ShortRunOnThreeWorkers) {
    EngineInBuffer eb(320, 240, "YVU420_SEMIPLANAR", 3);
    ASSERT_EQ(eb.initStatus, 0u);
    ASSERT_EQ(eb.startStatus, 0u);
    ASSERT_TRUE(eb.engine->pool.flags & 1u);
    poolEverySearchIteration(eb.engine);
    EngineScene s(320, 240);
    for (int k = 0; k < 5; ++k) {
        s.paint(0.5 * k, 0, 80 + 4 * k, 60, 96, 80);
        ASSERT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0u);
        ASSERT_EQ(MotionEngine_findMotionBox(&eb.engine), 0u);
    }
}

// Stalls the analysis of one frame's global motion: armed, the estimator's hook on the new level-0
// image (called on the engine's calling thread just before the frame's features are detected)
// bounds every wait of the pool by 1 ms and hands the pool one gated job per worker thread. The
// caller takes no part in the pool's work, so the analysis's jobs stay queued behind the gated
// ones and its wait runs out. letGo() opens the gate, waits for the gated jobs and gives the pool
// its 3 s bound back.
struct AnalysisStall {
    ComWorkerPool* pool = nullptr;
    pthread_t caller{};
    std::atomic<int> armed{0}, open{0};
    std::vector<uint32_t> held;
    static uint32_t hook(void* context, ComImage*) {
        AnalysisStall* s = static_cast<AnalysisStall*>(context);
        if (!pthread_equal(pthread_self(), s->caller) || !s->armed.exchange(0)) return 0;
        s->pool->active.timeoutMs = 1;
        for (int32_t i = 0; i < s->pool->threadCount; ++i) {
            uint32_t id = 0;
            EXPECT_EQ(ComWorkerPool_submitDependent(s->pool, &kGatedJob, &s->open, 0, nullptr, &id), 0u);
            s->held.push_back(id);
        }
        return 0;
    }
    void letGo() {
        open = 1;
        pool->active.timeoutMs = 3000;
        for (uint32_t id : held) {
            while (ComWorkerPool_wait(pool, 1, &id) == 0x80000080u) {
            }
            EXPECT_EQ(ComWorkerPool_release(pool, id), 0u);
        }
        held.clear();
        open = 0;
    }
};

struct FrameResult {
    uint32_t status;
    double globalMotion, target;
    int32_t count;
    std::vector<int32_t> boxes;
    bool operator==(const FrameResult& o) const {
        return status == o.status && globalMotion == o.globalMotion && target == o.target && count == o.count &&
               boxes == o.boxes;
    }
};

// Eight frames of 320 x 240 through the public API, every frame processed with the motion output,
// two gyro samples with fixed timestamps before each (global motion on): the background pans and a
// box crosses it. Frame `stall` has its analysis stalled; frame `skip` is not offered (its gyro
// samples are). The engine's pool runs without the caller's help in both runs.
std::vector<FrameResult> runStalledSequence(int stall, int skip) {
    std::vector<FrameResult> out;
    TalvikMotionSensorHandle* h = nullptr;
    TalvikMotionSensorInitParams p{320, 240, 320, 49, 30};
    EXPECT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
    if (!h) return out;
    EXPECT_EQ(TalvikMotionSensor_setDropFramePercent(&h, 0.0), 0u);
    MotionEngineContext* engine = TalvikMotionSensor_internalForTest(h)->engine;
    ComWorkerPool* pool = &engine->pool;
    pool->requested.callerParticipates = 0;
    EXPECT_EQ(ComWorkerPool_start(pool), 0u);
    AnalysisStall staller;
    staller.pool = pool;
    staller.caller = pthread_self();
    EXPECT_EQ(Gme_setImageHook(&engine->core.gme, &staller, AnalysisStall::hook), 0u);
    EngineScene s(320, 240);
    TalvikMotionSensorParams params{};
    params.platform_exposure_time = 30.0;
    for (int k = 0; k < 8; ++k) {
        const TalvikMotionSensorGyroData g[2] = {{0.01, -0.02, 0.0, (int64_t)(2 * k) * 16666666LL},
                                                 {0.01, -0.02, 0.0, (int64_t)(2 * k + 1) * 16666666LL}};
        EXPECT_EQ(TalvikMotionSensor_addGyroData(&h, g, 2), 0u);
        if (k == skip) continue;
        s.paint(1.5 * k, 0.75 * k, 60 + 7 * k, 90, 96, 72);
        TalvikMotionSensorMotionInfo mi{-1.0, -1.0};
        params.motion_count = -1;
        for (auto& b : params.boxes) b = {-1, -1, -1, -1};
        if (k == stall) staller.armed = 1;
        const uint32_t st = TalvikMotionSensor_process(&h, &s.frame, &params, &mi, nullptr);
        if (k == stall) {
            EXPECT_EQ(staller.armed.load(), 0) << "the analysis of the stalled frame did not start";
            staller.letGo();
        }
        FrameResult r{st, mi.global_motion, mi.target_exposure_time, params.motion_count, {}};
        for (const auto& b : params.boxes) r.boxes.insert(r.boxes.end(), {b.sx, b.sy, b.ex, b.ey});
        out.push_back(r);
    }
    EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0u);
    return out;
}

// A frame whose global-motion analysis outlives the pool's bound is a frame that was not
// processed: it returns the timeout with nothing written but the zero global motion, and the
// frames after it report what they report when that frame is never offered. The estimator keeps
// no part of it (its window, its level images as the next reference, its tracks), and neither
// does the engine (frame ring, transform ring, statistics).
TEST(MotionEngineThreads, FrameWhoseAnalysisRunsOutCountsAsNotProcessed) {
    const std::vector<FrameResult> stalled = runStalledSequence(2, -1), dropped = runStalledSequence(-1, 2);
    ASSERT_EQ(stalled.size(), 8u);
    ASSERT_EQ(dropped.size(), 7u);
    EXPECT_EQ(stalled[2].status, 0x80000080u);
    EXPECT_EQ(stalled[2].globalMotion, 0.0);
    EXPECT_EQ(stalled[2].target, -1.0);
    EXPECT_EQ(stalled[2].count, -1);
    EXPECT_EQ(stalled[2].boxes, std::vector<int32_t>(80, -1));
    for (int k = 0; k < 8; ++k) {
        if (k == 2) continue;
        const FrameResult& a = stalled[k];
        const FrameResult& b = dropped[k < 2 ? k : k - 1];
        EXPECT_EQ(a.status, 0u) << k;
        EXPECT_TRUE(a == b) << "frame " << k << ": global motion " << a.globalMotion << " against " << b.globalMotion
                            << ", exposure " << a.target << " against " << b.target << ", boxes " << a.count
                            << " against " << b.count;
    }
    // The scene moves: the frames after the stalled one report motion of their own.
    double moving = 0;
    for (int k = 3; k < 8; ++k) moving += stalled[k].globalMotion;
    EXPECT_GT(moving, 0.0);
}

}  // namespace

