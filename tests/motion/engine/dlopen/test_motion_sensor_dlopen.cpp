// Loads the built libtalvikgyro as a host that opens it for each camera session: init, a frame
// and a skipped frame that draws the debug text, uninit, and unload.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "XlqTestPaths.h"
#include "motion/engine/TalvikMotionSensor.h"
#include "platform/testing/PlatformTestHooks.h"
#include "tests/LibrarySessions.h"

namespace {

using namespace sessiontest;

// One camera session; false when a step did not go as a host expects. `drawn` tells whether the
// skipped frame received the text.
bool session(bool* drawn) {
    void* lib = dlopen(TALVIKGYRO_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        ADD_FAILURE() << dlerror();
        return false;
    }
    auto init = Entry<decltype(&TalvikMotionSensor_init)>(lib, "TalvikMotionSensor_init");
    auto process = Entry<decltype(&TalvikMotionSensor_process)>(lib, "TalvikMotionSensor_process");
    auto uninit = Entry<decltype(&TalvikMotionSensor_uninit)>(lib, "TalvikMotionSensor_uninit");
    bool ok = init && process && uninit;
    if (ok) {
        const int w = 320, h = 240;
        std::vector<uint8_t> bytes((size_t)w * h * 3 / 2);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (uint8_t)(i < (size_t)w * h ? 100 + (i * 7 % 13) : 128);
        TalvikMotionSensorImage frame{};
        frame.width = w;
        frame.height = h;
        frame.plane[0] = bytes.data();
        frame.plane[1] = bytes.data() + (size_t)w * h;
        frame.stride[0] = frame.stride[1] = w;
        TalvikMotionSensorInitParams p{w, h, w, 49, 30};
        TalvikMotionSensorHandle* handle = nullptr;
        ok = init(&handle, &p) == 0;
        if (ok) {
            TalvikMotionSensorParams params{};
            params.platform_exposure_time = 30.0;
            TalvikMotionSensorMotionInfo mi{};
            ok = process(&handle, &frame, &params, &mi, nullptr) == 0;  // processed
            const std::vector<uint8_t> before = bytes;
            ok = ok && process(&handle, &frame, &params, &mi, nullptr) == 0;  // skipped: the text
            *drawn = bytes != before;
            ok = uninit(&handle) == 0 && ok;
        }
    }
    ok = dlclose(lib) == 0 && ok;
    return ok;
}

// What a session takes from the allocator it gives back when the library is unloaded: the glyph
// cache of the debug text (a quarter of a megabyte and more) included.
TEST(MotionSensorLibrary, EachSessionGivesItsMemoryBack) {
    PlatformPropertyClearAll();
    PlatformPropertySet("debug.talvik.motion_sensor.draw_motion_vector", "1");
    bool drawn = false;
    ASSERT_TRUE(session(&drawn));  // the loader's and C library's one-time allocations
    ASSERT_TRUE(drawn);
    // The library really goes away on dlclose.
    EXPECT_FALSE(IsLoaded(TALVIKGYRO_PATH));
    const size_t before = LiveBytes();
    const int sessions = 4;
    for (int i = 0; i < sessions; ++i) {
        drawn = false;
        ASSERT_TRUE(session(&drawn)) << i;
        EXPECT_TRUE(drawn) << i;
    }
    const size_t after = LiveBytes();
    EXPECT_LT(after, before + 64 * 1024) << "grew by " << (after - before) << " bytes over " << sessions << " sessions";
    PlatformPropertyClearAll();
}

}  // namespace
