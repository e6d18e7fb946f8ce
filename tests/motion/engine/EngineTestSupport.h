// Synthetic scenes for the engine tests: a textured static background with an optional textured
// box moving across it, as NV21 or 8-bit frames, and an engine in a work buffer of its own size.
#ifndef TESTS_MOTION_ENGINE_SUPPORT_H
#define TESTS_MOTION_ENGINE_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "motion/engine/MotionEngine.h"

inline double engineBackground(double x, double y) {
    return 128.0 + 40.0 * std::sin(0.11 * x + 0.04 * y) + 35.0 * std::sin(0.08 * y - 0.06 * x + 1.0) +
           20.0 * std::sin(0.19 * x + 0.15 * y + 2.0);
}

inline double engineObject(double x, double y) {
    return 128.0 + 60.0 * std::sin(0.5 * x) * std::cos(0.45 * y) + 30.0 * std::sin(0.23 * (x + y));
}

// A scene: background shifted by (bx, by); a box of size (bw, bh) with its top-left at (ox, oy).
struct EngineScene {
    int w, h;
    std::vector<uint8_t> bytes;  // NV21: w * h luma, then w * h / 2 interleaved chroma
    TalvikMotionSensorImage frame{};
    EngineScene(int W, int H) : w(W), h(H), bytes((size_t)W * H * 3 / 2, 128) {
        frame.width = W;
        frame.height = H;
        frame.plane[0] = bytes.data();
        frame.plane[1] = bytes.data() + (size_t)W * H;
        frame.stride[0] = W;
        frame.stride[1] = W;
    }
    void paint(double bx, double by, double ox = -1e9, double oy = 0, int bw = 0, int bh = 0) {
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                double v = engineBackground(x - bx, y - by);
                if (x >= ox && x < ox + bw && y >= oy && y < oy + bh) v = engineObject(x - ox, y - oy);
                bytes[(size_t)y * w + x] = (uint8_t)std::lround(std::min(255.0, std::max(0.0, v)));
            }
    }
};

struct EngineInBuffer {
    std::vector<uint8_t> buffer;
    MotionEngineHandle engine = nullptr;
    uint32_t initStatus = 0, startStatus = 0;
    EngineInBuffer(int w, int h, const char* format = "YVU420_SEMIPLANAR", int workers = 3) {
        uint32_t size = MotionEngine_getBufferSize(w, h, format, 0);
        EXPECT_GT(size, 0u);
        buffer.assign(size, 0);
        initStatus = MotionEngine_initialize(&engine, buffer.data(), (int32_t)size, w, h, format, workers);
        if (engine) engine->settings.workerCount = workers;
        if (!initStatus) startStatus = MotionEngine_start(&engine);
    }
    ~EngineInBuffer() {
        if (engine) {
            EXPECT_EQ(MotionEngine_finalize(&engine), 0u);
        }
    }
};

// Lets the pool run every search iteration of a started engine, however few vertices are active
// (small frames otherwise search on the calling thread).
inline void poolEverySearchIteration(MotionEngineHandle engine) {
    for (int32_t l = 0; l < engine->core.levels.count; ++l) engine->core.levels.levels[l].poolMinActive = 0;
}

#endif
