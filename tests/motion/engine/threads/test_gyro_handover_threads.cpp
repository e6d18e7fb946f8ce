#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "../EngineTestSupport.h"
#include "motion/engine/TalvikMotionSensor.h"
#include "platform/testing/PlatformTestHooks.h"
#include "tests/ScratchDir.h"

namespace {

// Gyro samples arrive on a sensor thread of the host while the camera thread processes
// frames: both run through the exported calls at once, and every call succeeds. With the dump
// switch on, the sensor thread writes each sample to the debug log with the number of the frame
// being processed: the numbers of the log's lines never go down and stay within the frames run.
TEST(GyroHandOver, SensorThreadAddsWhileFramesAreProcessed) {
    for (bool dump : {false, true}) {
        PlatformPropertyClearAll();
        xlqtest::ScratchDir dir;
        if (dump) {
            PlatformPropertySet("debug.talvik.motion_sensor.enable", "1");
            PlatformPropertySet("debug.talvik.motion_sensor.dump", "4");  // the logs, no frame dumps
            PlatformPropertySet("debug.talvik.motion_sensor.dump_path", dir.Path().c_str());
        }
        TalvikMotionSensorInitParams p{};
        p.width = 160;
        p.height = 120;
        p.stride = 160;
        p.format = 49;
        p.frame_rate = 30;
        TalvikMotionSensorHandle* h = nullptr;
        ASSERT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
        ASSERT_EQ(TalvikMotionSensor_setDropFramePercent(&h, 0.0), 0u);  // every frame is processed

        std::atomic<bool> stop{false};
        std::atomic<int> batches{0};
        std::atomic<uint32_t> addStatus{0};
        std::thread sensor([&] {
            int64_t t = 0;
            while (!stop.load()) {
                TalvikMotionSensorGyroData s[4];
                for (int i = 0; i < 4; ++i) {
                    s[i].x = 0.01 * i;
                    s[i].y = -0.02;
                    s[i].z = 0.005;
                    s[i].timestamp = t;
                    t += 2000000;  // 500 Hz
                }
                addStatus.fetch_or(TalvikMotionSensor_addGyroData(&h, s, 4));
                batches.fetch_add(1);
                std::this_thread::yield();
            }
        });
        // Frames start once samples flow, and samples keep flowing until the last frame is done.
        while (batches.load() == 0) std::this_thread::yield();
        EngineScene scene(160, 120);
        TalvikMotionSensorParams params{};
        params.platform_exposure_time = 33.0;
        uint32_t processStatus = 0;
        const int frames = 12;
        for (int k = 0; k < frames; ++k) {
            scene.paint(1.0 * k, 0.5 * k);
            TalvikMotionSensorMotionInfo mi{};
            processStatus |= TalvikMotionSensor_process(&h, &scene.frame, &params, &mi, nullptr);
        }
        const int before = batches.load();
        while (batches.load() < before + 2) std::this_thread::yield();
        stop.store(true);
        sensor.join();
        EXPECT_EQ(processStatus, 0u);
        EXPECT_EQ(addStatus.load(), 0u);
        EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0u);
        PlatformPropertyClearAll();
        if (!dump) continue;
        // The one dump folder's gyro and frame log.
        std::string log;
        for (const auto& e : std::filesystem::recursive_directory_iterator(dir.Path()))
            if (e.path().filename() == "motion_sensor_debug_info.txt") log = e.path().string();
        ASSERT_FALSE(log.empty());
        std::ifstream in(log);
        std::string line;
        int lines = 0, last = 0;
        while (std::getline(in, line)) {
            char tag = 0;
            int index = -1;
            ASSERT_EQ(sscanf(line.c_str(), "%c %d", &tag, &index), 2) << line;
            EXPECT_EQ(tag, 'G');
            EXPECT_GE(index, last) << line;
            EXPECT_LE(index, frames) << line;
            last = index;
            ++lines;
        }
        EXPECT_EQ(lines, 4 * batches.load());
    }
}

}  // namespace
