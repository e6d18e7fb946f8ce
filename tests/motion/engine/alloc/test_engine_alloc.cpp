/*
 * Replaces the process's allocation functions with wrappers that forward to glibc's internal entry
 * points and count calls while a global flag is on. It then checks that a sensor, after init,
 * processes eight frames with and without gyro samples without a single counted allocation or
 * free. Counting covers only the sensor calls, not the test's own setup.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "../EngineTestSupport.h"
#include "motion/engine/TalvikMotionSensor.h"
#include "platform/testing/PlatformTestHooks.h"

// The wrappers must forward here: calling malloc from inside malloc would recurse into the
// wrapper.
extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);
extern "C" void __libc_free(void*);

namespace {
std::atomic<int> gCounting{0};
std::atomic<long> gCalls{0};
}  // namespace

// Every allocation call of the process is counted while counting is on.
extern "C" void* malloc(size_t n) {
    if (gCounting.load(std::memory_order_relaxed)) gCalls.fetch_add(1);
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t a, size_t b) {
    if (gCounting.load(std::memory_order_relaxed)) gCalls.fetch_add(1);
    return __libc_calloc(a, b);
}
extern "C" void* realloc(void* p, size_t n) {
    if (gCounting.load(std::memory_order_relaxed)) gCalls.fetch_add(1);
    return __libc_realloc(p, n);
}
extern "C" void free(void* p) {
    // A free of null is not counted, since it releases nothing.
    if (p && gCounting.load(std::memory_order_relaxed)) gCalls.fetch_add(1);
    __libc_free(p);
}

namespace {

TEST(MotionEngineAlloc, NoSystemAllocationBetweenInitAndUninit) {
    PlatformPropertyClearAll();
    // The counter sees allocations at all.
    gCalls = 0;
    // One malloc and one free of the probe must give exactly 2, proving the wrappers are the ones
    // linked.
    gCounting = 1;
    void* probe = malloc(64);
    free(probe);
    gCounting = 0;
    ASSERT_EQ(gCalls.load(), 2);
    for (bool gyro : {false, true}) {
        TalvikMotionSensorHandle* h = nullptr;
        TalvikMotionSensorInitParams p{320, 240, 320, 49, 30};
        ASSERT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
        ASSERT_EQ(TalvikMotionSensor_setDropFramePercent(&h, 0.0), 0u);
        EngineScene s(320, 240);
        std::vector<double> vec(2 * 400);
        TalvikMotionSensorParams params{};
        params.platform_exposure_time = 30.0;
        std::vector<EngineScene> frames;
        // Reset after init and the scene and vector setup, so only allocations inside the
        // per-frame sensor calls are counted.
        gCalls = 0;
        for (int k = 0; k < 8; ++k) {
            // The background shifts half a pixel per frame while the 80 x 64 box moves 4 pixels,
            // so the search has motion to follow.
            s.paint(0.5 * k, 0.0, 60 + 4 * k, 60, 80, 64);
            TalvikMotionSensorMotionInfo mi{};
            TalvikMotionSensorGridInfo gi{};
            gi.grid_size_width = gi.grid_size_height = 16;
            gi.grid_vector_size = 400;
            gi.grid_vector = vec.data();
            TalvikMotionSensorGyroData g[2] = {{0.001, 0.0, 0.002, (int64_t)(2 * k) * 16000000LL},
                                               {0.001, 0.0, 0.002, (int64_t)(2 * k + 1) * 16000000LL}};
            gCounting = 1;
            uint32_t st = gyro ? TalvikMotionSensor_addGyroData(&h, g, 2) : 0u;
            st |= TalvikMotionSensor_process(&h, &s.frame, &params, &mi, &gi);
            gCounting = 0;
            ASSERT_EQ(st, 0u) << k;
        }
        EXPECT_EQ(gCalls.load(), 0) << (gyro ? "with gyro" : "without gyro");
        ASSERT_EQ(TalvikMotionSensor_uninit(&h), 0u);
    }
}

}  // namespace
