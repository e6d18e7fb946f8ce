#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "../EngineTestSupport.h"
#include "tests/motion/PoolStepStall.h"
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

// Everything the host reads back after one frame, as bit patterns; the host's records start
// filled with marks (-1 for the motion output and the boxes, -3 for the motion number, -5 for the
// grid's exposure advice, -7 for the grid vectors), so that a field the call does not write keeps
// its mark.
// The engine's search residual is kept beside them (the host does not read it).
struct FrameResult {
    uint32_t status = 0;
    uint64_t globalMotion = 0, target = 0, gridTarget = 0;
    int32_t count = 0, motionNumber = 0;
    std::vector<int32_t> boxes;
    std::vector<uint64_t> vectors;
    uint32_t residual = 0;
    bool operator==(const FrameResult& o) const {
        return status == o.status && globalMotion == o.globalMotion && target == o.target &&
               gridTarget == o.gridTarget && count == o.count && motionNumber == o.motionNumber &&
               boxes == o.boxes && vectors == o.vectors;
    }
};

uint64_t bitsOf(double v) {
    uint64_t u;
    std::memcpy(&u, &v, sizeof u);
    return u;
}
double valueOf(uint64_t u) {
    double v;
    std::memcpy(&v, &u, sizeof v);
    return v;
}

// The host asks for the motion output (global motion, exposure advice and motion boxes) or for the
// grid output (grid vectors, motion number, exposure advice and motion boxes); a frame asked for
// both is run once for each.
enum class Output { kMotion, kGrid };

const int kW = 352, kH = 288;  // 176 x 144 at the working scale: 23 x 19 = 437 search vertices
const int kCell = 16, kCells = (kW / kCell) * (kH / kCell);

// The status with which the estimator's image hook refuses the estimate of a frame.
const uint32_t kRefused = 0x80000001u;

// The estimator's image hook: it refuses the frame's estimate while `refusing` is set.
uint32_t refuseWhileSet(void* refusing, ComImage*) {
    return static_cast<std::atomic<int>*>(refusing)->load() ? kRefused : 0u;
}

// Eight frames of 352 x 288 through the public API, two gyro samples with fixed timestamps before
// each (global motion on): the background pans and a box crosses it. In frame `stall` the step
// `step` is held back; frame `skip` is not offered (its gyro samples are); the estimate of frame
// `refuse` fails (kRefused, from the estimator's image hook). The engine's pool runs without the
// caller's help in both runs.
std::vector<FrameResult> runSequence(const char* step, int stall, int skip, Output output, int refuse = -1) {
    std::vector<FrameResult> out;
    TalvikMotionSensorHandle* h = nullptr;
    TalvikMotionSensorInitParams p{kW, kH, kW, 49, 30};
    EXPECT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
    if (!h) return out;
    EXPECT_EQ(TalvikMotionSensor_setDropFramePercent(&h, 0.0), 0u);
    MotionEngineContext* engine = TalvikMotionSensor_internalForTest(h)->engine;
    ComWorkerPool* pool = &engine->pool;
    std::atomic<int> refusing{0};
    EXPECT_EQ(Gme_setImageHook(&engine->core.gme, &refusing, refuseWhileSet), 0u);
    pool->requested.callerParticipates = 0;
    EXPECT_EQ(ComWorkerPool_start(pool), 0u);
    EngineScene s(kW, kH);
    PoolStepStall staller(step, pool);
    for (int k = 0; k < 8; ++k) {
        const TalvikMotionSensorGyroData g[2] = {{0.01, -0.02, 0.0, (int64_t)(2 * k) * 16666666LL},
                                                 {0.01, -0.02, 0.0, (int64_t)(2 * k + 1) * 16666666LL}};
        EXPECT_EQ(TalvikMotionSensor_addGyroData(&h, g, 2), 0u);
        if (k == skip) continue;
        s.paint(1.5 * k, 0.75 * k, 60 + 7 * k, 90, 96, 72);
        TalvikMotionSensorParams params{};
        params.platform_exposure_time = 30.0;
        params.motion_count = -1;
        for (auto& b : params.boxes) b = {-1, -1, -1, -1};
        TalvikMotionSensorMotionInfo mi{-1.0, -1.0};
        std::vector<double> vectors(2 * kCells, -7.0);
        TalvikMotionSensorGridInfo gi{-3, kCell, kCell, kCells, vectors.data(), -5.0};
        if (k == stall) staller.armed = 1;
        refusing = k == refuse;
        const uint32_t st = TalvikMotionSensor_process(&h, &s.frame, &params, output == Output::kMotion ? &mi : nullptr,
                                                       output == Output::kGrid ? &gi : nullptr);
        refusing = 0;
        EXPECT_EQ(staller.armed.load(), 0) << "the step \"" << step << "\" of frame " << k << " did not start";
        if (!staller.held.empty()) staller.letGo();
        FrameResult r;
        r.status = st;
        r.globalMotion = bitsOf(mi.global_motion);
        r.target = bitsOf(mi.target_exposure_time);
        r.gridTarget = bitsOf(gi.target_exposure_time);
        r.count = params.motion_count;
        r.motionNumber = gi.motion_number;
        for (const auto& b : params.boxes) r.boxes.insert(r.boxes.end(), {b.sx, b.sy, b.ex, b.ey});
        for (double v : vectors) r.vectors.push_back(bitsOf(v));
        EXPECT_EQ(MotionCore_getResidual(&engine->core, &r.residual), 0u);
        out.push_back(r);
    }
    EXPECT_EQ(staller.stalls, stall >= 0 ? 1 : 0);
    EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0u);
    return out;
}

// A frame whose wait on the pool runs out in any of its steps is a frame that was not processed:
// it returns the timeout with nothing written but the zero global motion (or, for the grid
// output, the zero exposure advice of the grid record), and the frames after it report, bit for
// bit, what they report when that frame is never offered. The estimator keeps no part of it (its
// window, its level images as the next reference, its tracks, its level transforms), whether its
// estimate had run out itself or had completed before the pyramid step or the search ran out; and
// neither does the engine (frame ring, transform ring, current transform, search residual,
// statistics): the residual after the frame is the one before it, whatever levels the search had
// finished. The search of the stalled step uses the pool: 437 vertices at the finest level, over
// the 400 below which it runs on the calling thread.
//
// A row may also have the estimate of frame 3 refused in both runs (a failure that is no run-out):
// that frame keeps the engine's current transform as its own, so the transform it stores is the
// one of the last frame processed, frame 1, in both runs, although frame 2's estimate had
// completed before the frame's pyramid step ran out.
struct StallRow {
    StalledStep stall;
    int refused;  // the frame whose estimate is refused in both runs, or -1
};
void PrintTo(const StallRow& r, std::ostream* os) {
    *os << r.stall.step;
    if (r.refused >= 0) *os << ", estimate of frame " << r.refused << " refused";
}
std::string stallRowName(const ::testing::TestParamInfo<StallRow>& info) {
    return std::string(info.param.stall.name) + (info.param.refused >= 0 ? "ThenEstimateRefused" : "");
}

class FrameWhoseWaitRunsOut : public ::testing::TestWithParam<StallRow> {};

TEST_P(FrameWhoseWaitRunsOut, CountsAsNotProcessed) {
    const char* step = GetParam().stall.step;
    const int refused = GetParam().refused;
    for (Output output : {Output::kMotion, Output::kGrid}) {
        const bool motion = output == Output::kMotion;
        SCOPED_TRACE(motion ? "motion output" : "grid output");
        const std::vector<FrameResult> stalled = runSequence(step, 2, -1, output, refused),
                                       dropped = runSequence(step, -1, 2, output, refused);
        ASSERT_EQ(stalled.size(), 8u);
        ASSERT_EQ(dropped.size(), 7u);
        const FrameResult& f = stalled[2];
        EXPECT_EQ(f.status, 0x80000080u);
        EXPECT_EQ(f.globalMotion, bitsOf(motion ? 0.0 : -1.0));
        EXPECT_EQ(f.target, bitsOf(-1.0));
        EXPECT_EQ(f.gridTarget, bitsOf(motion ? -5.0 : 0.0));
        EXPECT_EQ(f.count, -1);
        EXPECT_EQ(f.motionNumber, -3);
        EXPECT_EQ(f.boxes, std::vector<int32_t>(80, -1));
        EXPECT_EQ(f.vectors, std::vector<uint64_t>(2 * kCells, bitsOf(-7.0)));
        EXPECT_EQ(f.residual, stalled[1].residual) << "the search residual after the frame that ran out";
        for (int k = 0; k < 8; ++k) {
            if (k == 2) continue;
            const FrameResult& a = stalled[k];
            const FrameResult& b = dropped[k < 2 ? k : k - 1];
            EXPECT_EQ(a.status, k == refused ? kRefused : 0u) << k;
            EXPECT_TRUE(a == b) << "frame " << k << ": global motion " << valueOf(a.globalMotion) << " against "
                                << valueOf(b.globalMotion) << ", exposure " << valueOf(a.target) << " against "
                                << valueOf(b.target) << ", grid exposure " << valueOf(a.gridTarget) << " against "
                                << valueOf(b.gridTarget) << ", boxes " << a.count << " against " << b.count
                                << ", grid vectors " << (a.vectors == b.vectors ? "equal" : "differ");
        }
        // The scene moves: the frames after the stalled one report motion of their own.
        double moving = 0;
        for (int k = 3; k < 8; ++k)
            if (motion) {
                moving += valueOf(stalled[k].globalMotion);
            } else {
                for (uint64_t v : stalled[k].vectors) moving += std::fabs(valueOf(v));
            }
        EXPECT_GT(moving, 0.0);
    }
}

INSTANTIATE_TEST_SUITE_P(MotionEngineThreads, FrameWhoseWaitRunsOut,
                         ::testing::Values(StallRow{{"Analysis", "analysis"}, -1},
                                           StallRow{{"CoarseAlignment", "coarse alignment"}, -1},
                                           StallRow{{"LevelBuild", "level build"}, -1},
                                           StallRow{{"BlockSearch", "block search"}, -1},
                                           StallRow{{"LevelBuild", "level build"}, 3}),
                         stallRowName);

}  // namespace

