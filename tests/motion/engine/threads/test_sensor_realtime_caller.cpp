#include <gtest/gtest.h>

#include <sched.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "../EngineTestSupport.h"
#include "motion/engine/TalvikMotionSensor.h"
#include "platform/testing/PlatformTestHooks.h"
#include "tests/motion/RealtimeCaller.h"

namespace {

struct TimedCall {
    std::string what;
    uint32_t status;
    double ms;
};

// A camera host's real-time thread (SCHED_FIFO | SCHED_RESET_ON_FORK, one CPU) drives the sensor
// through its exported calls: init, ten frames of a panning background with a moving box and
// their gyro samples, uninit. The workers init starts run at ordinary priority on that CPU, so
// every call must block, not spin, while it waits for them: each returns well inside the kernel's
// real-time throttling period (about 1 s), and the thread keeps its own policy and CPU.
TEST(SensorRealtimeCaller, InitFramesAndUninitReturnPromptlyOnOneCpu) {
    PlatformPropertyClearAll();
    const int w = 160, h = 120, frames = 10;
    std::vector<TimedCall> calls;
    const realtime::Outcome run = realtime::runOnRealtimeThread(5, std::chrono::seconds(60), [&] {
        TalvikMotionSensorInitParams p{};
        p.width = w;
        p.height = h;
        p.stride = w;
        p.format = 49;
        p.frame_rate = 30;
        TalvikMotionSensorHandle* handle = nullptr;
        uint32_t st = 0;
        calls.push_back({"init", 0, realtime::timedMs([&] { st = TalvikMotionSensor_init(&handle, &p); })});
        calls.back().status = st;
        if (st || !handle) return;
        st = TalvikMotionSensor_setDropFramePercent(&handle, 0.0);  // every frame is processed
        calls.push_back({"setDropFramePercent", st, 0.0});
        EngineScene scene(w, h);  // exact-size NV21 planes
        TalvikMotionSensorParams params{};
        params.platform_exposure_time = 33.0;
        for (int k = 0; k < frames; ++k) {
            scene.paint(1.5 * k, 0.5 * k, 30 + 6 * k, 30, 48, 40);
            std::vector<TalvikMotionSensorGyroData> gyro(4);  // exact size
            for (int i = 0; i < 4; ++i)
                gyro[i] = {0.01 * i, -0.02, 0.005, (int64_t)(4 * k + i) * 8333333LL};
            TalvikMotionSensorMotionInfo mi{};
            calls.push_back({"frame " + std::to_string(k), 0, realtime::timedMs([&] {
                                 st = TalvikMotionSensor_addGyroData(&handle, gyro.data(), 4);
                                 st |= TalvikMotionSensor_process(&handle, &scene.frame, &params, &mi, nullptr);
                             })});
            calls.back().status = st;
        }
        calls.push_back({"uninit", 0, realtime::timedMs([&] { st = TalvikMotionSensor_uninit(&handle); })});
        calls.back().status = st;
    });
    ASSERT_TRUE(run.refused.empty()) << run.refused;
    EXPECT_FALSE(run.hung) << "the real-time caller did not return within 60 s and was dropped to ordinary priority";
    const double bound = realtime::callBoundMs();
    for (const TimedCall& c : calls) {
        EXPECT_EQ(c.status, 0u) << c.what;
        EXPECT_LT(c.ms, bound) << c.what << " from a SCHED_FIFO thread on CPU " << run.cpu << " took "
                               << std::lround(c.ms) << " ms";
    }
    ASSERT_EQ(calls.size(), static_cast<size_t>(frames + 3));
    double slowestFrame = 0;
    for (size_t i = 2; i + 1 < calls.size(); ++i) slowestFrame = std::max(slowestFrame, calls[i].ms);
    printf("real-time caller on CPU %d: init %.1f ms, slowest frame %.1f ms, uninit %.1f ms\n", run.cpu,
           calls.front().ms, slowestFrame, calls.back().ms);
    EXPECT_EQ(run.policyAfter, SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_TRUE(run.oneCpuAfter);
}

}  // namespace
