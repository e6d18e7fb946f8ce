#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "tests/HostileInput.h"
#include "motion/engine/MotionSensorInternal.h"
#include "motion/engine/TalvikMotionSensor.h"
#include "motion/engine/TalvikMotionSensorTesting.h"
#include "platform/testing/PlatformTestHooks.h"

extern "C" int talvikRecordLayoutChecked(void);

namespace {

// The log lines of the motion library's tag ("TALVIK") with their priorities, and every line of
// every tag as "tag/priority: text".
struct LogCapture {
    std::mutex m;
    std::vector<std::pair<int, std::string>> lines;
    std::vector<std::string> all;
    static void hook(int prio, const char* tag, const char* msg, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard<std::mutex> g(self->m);
        self->all.push_back(std::string(tag) + "/" + std::to_string(prio) + ": " + msg);
        if (std::string(tag) == "TALVIK") self->lines.emplace_back(prio, msg);
    }
    LogCapture() { PlatformLogSetHook(hook, this); }
    ~LogCapture() { PlatformLogSetHook(nullptr, nullptr); }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (auto& l : lines)
            if (l.second.find(s) != std::string::npos) return true;
        return false;
    }
    // Every line of every tag since the last call.
    std::vector<std::string> takeAll() {
        std::lock_guard<std::mutex> g(m);
        std::vector<std::string> out;
        out.swap(all);
        lines.clear();
        return out;
    }
};

struct Props {
    Props() { PlatformPropertyClearAll(); }
    ~Props() { PlatformPropertyClearAll(); }
    void set(const char* k, const std::string& v) { PlatformPropertySet(k, v.c_str()); }
};

std::string tempDir() {
    char tmpl[] = "/tmp/talvik_api_XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

std::vector<std::string> listFiles(const std::string& dir) {
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n == "." || n == "..") continue;
        out.push_back(n);
        if (e->d_type == DT_DIR)
            for (auto& s : listFiles(dir + "/" + n)) out.push_back(n + "/" + s);
    }
    closedir(d);
    return out;
}

void removeTree(const std::string& dir) {
    for (auto& f : listFiles(dir)) unlink((dir + "/" + f).c_str());
    auto files = listFiles(dir);
    for (auto it = files.rbegin(); it != files.rend(); ++it) rmdir((dir + "/" + *it).c_str());
    rmdir(dir.c_str());
}

TalvikMotionSensorInitParams initParams(int w, int h, int format = 49) {
    TalvikMotionSensorInitParams p{};
    p.width = w;
    p.height = h;
    p.stride = w;
    p.format = format;
    p.frame_rate = 30;
    return p;
}

TEST(MotionSensorApi, RecordsAndVersion) {
    EXPECT_EQ(talvikRecordLayoutChecked(), 344);
    EXPECT_STREQ(TalvikMotionSensor_getVersion(), "Talvik Motion Sensor Ver.1.1.1 2024-03-25 For Zumiro");
    EXPECT_STREQ(MotionSensorInternal_getVersion(), "Talvik Internal MotionSensor Ver.1.0.30 2023-02-15");
}

TEST(MotionSensorApi, ArgumentRefusals) {
    Props props;
    TalvikMotionSensorHandle* h = nullptr;
    TalvikMotionSensorInitParams p = initParams(320, 240);
    struct Bad {
        int field, value;
    } bad[] = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {3, 90}};
    for (auto b : bad) {
        TalvikMotionSensorInitParams q = p;
        int* f[4] = {&q.width, &q.height, &q.stride, &q.format};
        *f[b.field] = b.value;
        EXPECT_EQ(TalvikMotionSensor_init(&h, &q), 0x80000001u) << b.field;
        EXPECT_EQ(h, nullptr);
    }
    // A frame too small for the engine's sizing: a general failure, the handle stays null.
    TalvikMotionSensorInitParams small = initParams(100, 100);
    h = reinterpret_cast<TalvikMotionSensorHandle*>(&small);
    EXPECT_EQ(TalvikMotionSensor_init(&h, &small), 0x80000000u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(TalvikMotionSensor_init(nullptr, &p), 0x80000001u);
    EXPECT_EQ(TalvikMotionSensor_init(&h, nullptr), 0x80000001u);
    p.frame_rate = 0;  // reads as 30
    ASSERT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
    ASSERT_NE(h, nullptr);
    EngineScene s(320, 240);
    const uint32_t speed10 = 10, speed9 = 9;
    // One gyro sample in a buffer that ends with it, and a pointer at which nothing can be read:
    // counts past 0x7FFFFFFF read as negative, below 1, and return 0 with nothing read.
    hostile::GuardedBuffer oneSample(sizeof(TalvikMotionSensorGyroData)), noSample(0);
    ASSERT_TRUE(oneSample.ok() && noSample.ok());
    const TalvikMotionSensorGyroData g{0.01, 0.02, 0.03, 1000000};
    memcpy(oneSample.data(), &g, sizeof g);
    const auto* one = reinterpret_cast<const TalvikMotionSensorGyroData*>(oneSample.data());
    const auto* none = reinterpret_cast<const TalvikMotionSensorGyroData*>(noSample.data());
    struct Call {
        uint32_t got, want;
    } calls[] = {
        {TalvikMotionSensor_setDropFramePercent(&h, -0.1), 0x80000001u},
        {TalvikMotionSensor_setDropFramePercent(&h, 1.5), 0x80000001u},
        {TalvikMotionSensor_setDropFramePercent(&h, NAN), 0x80000001u},
        {TalvikMotionSensor_setDropFramePercent(nullptr, 0.5), 0x80000001u},
        {TalvikMotionSensor_setParams(&h, &speed10), 0x80000001u},
        {TalvikMotionSensor_setParams(&h, nullptr), 0x80000001u},
        {TalvikMotionSensor_setParams(&h, &speed9), 0u},
        {TalvikMotionSensor_process(&h, nullptr, nullptr, nullptr, nullptr), 0x80000001u},
        {TalvikMotionSensor_process(nullptr, &s.frame, nullptr, nullptr, nullptr), 0x80000001u},
        {TalvikMotionSensor_process(&h, &s.frame, nullptr, nullptr, nullptr), 0u},  // nothing asked
        {TalvikMotionSensor_addGyroData(&h, nullptr, 1), 0x80000001u},
        {TalvikMotionSensor_addGyroData(&h, one, 0xFFFFFFFFu), 0u},
        {TalvikMotionSensor_addGyroData(&h, one, 0x80000000u), 0u},
        {TalvikMotionSensor_addGyroData(&h, none, 0xFFFFFFFFu), 0u},
        {TalvikMotionSensor_addGyroData(&h, none, 0), 0u},
        {TalvikMotionSensor_addGyroData(&h, one, 1), 0u},
    };
    for (auto& c : calls) EXPECT_EQ(c.got, c.want);
    // A processed frame without its parameter record, or a grid output without vectors.
    TalvikMotionSensorMotionInfo mi{};
    EXPECT_EQ(TalvikMotionSensor_process(&h, &s.frame, nullptr, &mi, nullptr), 0x80000001u);
    TalvikMotionSensorParams params{};
    params.platform_exposure_time = 20;
    TalvikMotionSensorGridInfo gi{};
    gi.grid_size_width = gi.grid_size_height = 32;
    gi.grid_vector_size = 100;
    EXPECT_EQ(TalvikMotionSensor_process(&h, &s.frame, &params, nullptr, &gi), 0x80000001u);
    // A frame of another size is refused before anything is read.
    TalvikMotionSensorImage other = s.frame;
    other.height = 200;
    EXPECT_EQ(TalvikMotionSensor_process(&h, &other, &params, &mi, nullptr), 0x80000001u);
    EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0u);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0x80000001u);  // a second uninit is safe
}

// Frames 0, 11, 21, 31 are processed with the default ratio; every frame with 0.0; only the first
// with 1.0. A cell size of 0 is refused only on a frame that would be processed.
TEST(MotionSensorApi, FrameThinning) {
    Props props;
    struct Case {
        double drop;  // < 0: default
        std::vector<int> processed;
    } cases[] = {{-1, {0, 11, 21, 31}}, {0.0, {}}, {1.0, {0}}};
    for (const Case& c : cases) {
        TalvikMotionSensorHandle* h = nullptr;
        TalvikMotionSensorInitParams p = initParams(160, 120);
        ASSERT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
        if (c.drop >= 0) {
            ASSERT_EQ(TalvikMotionSensor_setDropFramePercent(&h, c.drop), 0u);
        }
        EngineScene s(160, 120);
        s.paint(0, 0);
        std::vector<double> vec(2 * 400);
        TalvikMotionSensorParams params{};
        params.platform_exposure_time = 33.0;
        std::vector<int> got;
        // Calls with both outputs null do not count.
        for (int k = 0; k < 3; ++k) EXPECT_EQ(TalvikMotionSensor_process(&h, &s.frame, &params, nullptr, nullptr), 0u);
        for (int k = 0; k < 35; ++k) {
            TalvikMotionSensorGridInfo gi{};
            gi.grid_size_width = 16;
            gi.grid_size_height = 16;
            gi.grid_vector_size = 400;
            gi.grid_vector = vec.data();
            gi.target_exposure_time = -1;
            if (k == 0) {
                // Cell size 0 on a frame that would be processed: refused, no counter moves.
                gi.grid_size_width = 0;
                EXPECT_EQ(TalvikMotionSensor_process(&h, &s.frame, &params, nullptr, &gi), 0x80000001u);
                EXPECT_EQ(gi.target_exposure_time, -1);
                gi.grid_size_width = 16;
            }
            if (k == 1 && c.drop != 0.0) gi.grid_size_width = 0;  // skipped frame: not checked
            EXPECT_EQ(TalvikMotionSensor_process(&h, &s.frame, &params, nullptr, &gi), 0u) << k;
            if (gi.target_exposure_time != -1) got.push_back(k);
        }
        std::vector<int> want = c.processed;
        if (c.drop == 0.0) {
            for (int k = 0; k < 35; ++k) want.push_back(k);
        }
        EXPECT_EQ(got, want) << c.drop;
        EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0u);
    }
}

// The thinning rule goes on across 2^31 frames. A frame n is processed when keep * n - p >= 1,
// p = frames processed so far minus one; with keep = 1 / m (exact in binary), after frame m * k
// is processed p = k, and the next frame processed is m * (k + 1), where keep * n - p = 1 again.
// Each handle starts in that state just below the count's 32-bit limits (offered frames minus one
// F = m * k, p = k; the internal run count, which numbers the dumps, at 2^31 - 2):
//   keep 1:   F = p = 2^31 - 3: every frame n = 2^31 - 2, 2^31 - 1, 2^31, ... is processed;
//   keep 1/4: F = 2^31 - 8, p = 2^29 - 2: frames 2^31 - 4, 2^31, 2^31 + 4, 2^31 + 8, i.e. calls
//             3, 7, 11 and 15 (call c offers frame 2^31 - 7 + c);
//   keep 1/2: F = 2^32 - 4, p = 2^31 - 2: frames 2^32 - 2, 2^32, 2^32 + 2, 2^32 + 4 (calls 1, 3,
//             5, 7), p passing 2^31 and F passing 2^32 on the way.
// Every processed run writes its input dump numbered by the run count, 2^31 - 2 upwards.
TEST(MotionSensorApi, FrameThinningAcrossTwoTo31Frames) {
    const int64_t two31 = int64_t{1} << 31;
    struct Case {
        double drop;
        int64_t frameCounter, processedCounter;
        int calls;
        std::vector<int> processed;
    } cases[] = {
        {0.0, two31 - 3, two31 - 3, 6, {0, 1, 2, 3, 4, 5}},
        {0.75, two31 - 8, (int64_t{1} << 29) - 2, 16, {3, 7, 11, 15}},
        {0.5, 2 * two31 - 4, two31 - 2, 8, {1, 3, 5, 7}},
    };
    for (const Case& c : cases) {
        const std::string dir = tempDir();
        ASSERT_FALSE(dir.empty());
        Props props;
        props.set("debug.talvik.motion_sensor.enable", "1");
        props.set("debug.talvik.motion_sensor.dump", "1");
        props.set("debug.talvik.motion_sensor.dump_path", dir);
        TalvikMotionSensorHandle* h = nullptr;
        TalvikMotionSensorInitParams p = initParams(160, 120);
        ASSERT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
        ASSERT_EQ(TalvikMotionSensor_setDropFramePercent(&h, c.drop), 0u);
        TalvikMotionSensor_setFrameCountsForTest(h, c.frameCounter, c.processedCounter);
        MotionSensorInternalHandle* internal = TalvikMotionSensor_internalForTest(h);
        internal->frameIndex = two31 - 2;
        EngineScene s(160, 120);
        s.paint(0, 0);
        std::vector<double> vec(2 * 100);
        TalvikMotionSensorParams params{};
        params.platform_exposure_time = 33.0;
        std::vector<int> got;
        for (int k = 0; k < c.calls; ++k) {
            TalvikMotionSensorGridInfo gi{};
            gi.grid_size_width = gi.grid_size_height = 16;
            gi.grid_vector_size = 100;
            gi.grid_vector = vec.data();
            gi.target_exposure_time = -1;
            EXPECT_EQ(TalvikMotionSensor_process(&h, &s.frame, &params, nullptr, &gi), 0u) << c.drop << " call " << k;
            if (gi.target_exposure_time != -1) got.push_back(k);
        }
        EXPECT_EQ(got, c.processed) << c.drop;
        EXPECT_EQ(internal->frameIndex, two31 - 2 + (int64_t)c.processed.size()) << c.drop;
        std::vector<std::string> want, dumps;
        for (size_t i = 0; i < c.processed.size(); ++i)
            want.push_back("talvik_motion_sensor_input_160x120_" + std::to_string(two31 - 2 + (int64_t)i) + ".yuv");
        for (const std::string& f : listFiles(dir)) {
            const size_t at = f.find("/input/");
            if (at != std::string::npos) dumps.push_back(f.substr(at + 7));
        }
        std::sort(dumps.begin(), dumps.end());
        EXPECT_EQ(dumps, want) << c.drop;
        EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0u);
        removeTree(dir);
    }
}

// Skipped frames redraw the last global-motion text when the property asks for it, whatever the
// master switch says; a text for the grid output is not drawn without a grid output. A frame of
// another size is never drawn into.
TEST(MotionSensorApi, SkippedFramesRedrawTheLastText) {
    Props props;
    props.set("debug.talvik.motion_sensor.draw_motion_vector", "1");
    props.set("debug.talvik.motion_sensor.draw_motion_number", "1");
    TalvikMotionSensorHandle* h = nullptr;
    TalvikMotionSensorInitParams p = initParams(320, 240);
    ASSERT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
    EngineScene s(320, 240);
    s.paint(0, 0);
    TalvikMotionSensorParams params{};
    params.platform_exposure_time = 30.0;
    TalvikMotionSensorMotionInfo mi{};
    ASSERT_EQ(TalvikMotionSensor_process(&h, &s.frame, &params, &mi, nullptr), 0u);  // frame 0: processed
    s.paint(0, 0);
    const std::vector<uint8_t> before = s.bytes;
    mi.target_exposure_time = -1;
    ASSERT_EQ(TalvikMotionSensor_process(&h, &s.frame, &params, &mi, nullptr), 0u);  // frame 1: skipped
    EXPECT_EQ(mi.target_exposure_time, -1);
    int changedTop = 0, changedBelow = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const bool diff = s.bytes[(size_t)y * 320 + x] != before[(size_t)y * 320 + x];
            (y < 60 ? changedTop : changedBelow) += diff;  // glyphs are 48 rows tall
        }
    EXPECT_GT(changedTop, 50);  // the text at (10, 10)
    EXPECT_EQ(changedBelow, 0);  // no motion-number text without a grid output
    TalvikMotionSensorImage other = s.frame;
    other.width = 300;
    EXPECT_EQ(TalvikMotionSensor_process(&h, &other, &params, &mi, nullptr), 0x80000001u);
    EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0u);
}

// ---- debug drawings in host frames: every plane ends where its last row ends ----

// Rows and bytes per row of each plane the host hands over, written out per format from its
// layout: 8-bit grey, 32-bit integer samples, Lab (three 32-bit samples a pixel), RGB888, NV21
// (chroma rows of (w + 1) & ~1 interleaved bytes), planar 4:2:0, planar 4:2:2, 16-bit samples
// and packed 4:2:2 YUYV (four bytes a pixel pair).
struct PlaneShape {
    int rows, bytes;
};
std::vector<PlaneShape> hostPlaneShapes(int format, int w, int h) {
    switch (format) {
        case 1: return {{h, w}};
        case 4: return {{h, 4 * w}};
        case 89: return {{h, 12 * w}};
        case 9: return {{h, 3 * w}};
        case 49: return {{h, w}, {(h + 1) / 2, (w + 1) & ~1}};
        case 47: return {{h, w}, {(h + 1) / 2, (w + 1) / 2}, {(h + 1) / 2, (w + 1) / 2}};
        case 44: return {{h, w}, {h, (w + 1) / 2}, {h, (w + 1) / 2}};
        case 2: return {{h, 2 * w}};
        case 36: return {{h, 4 * ((w + 1) / 2)}};
    }
    ADD_FAILURE() << "no plane shapes for format " << format;
    return {};
}

const uint8_t kPadding = 0xA5;

// A host frame: each plane in a buffer of its own that ends with the last byte of its last row,
// row padding filled with kPadding (when the padding is small enough to fill).
struct HostFrame {
    int format, w, h;
    std::vector<PlaneShape> shape;
    std::vector<std::unique_ptr<hostile::GuardedBuffer>> buffers;
    TalvikMotionSensorImage image{};
    HostFrame(int fmt, int W, int H, std::vector<int> strides)
        : format(fmt), w(W), h(H), shape(hostPlaneShapes(fmt, W, H)) {
        image.width = W;
        image.height = H;
        for (size_t p = 0; p < shape.size(); ++p) {
            const size_t bytes = hostile::PlaneBytes(shape[p].rows, shape[p].bytes, strides[p]);
            buffers.emplace_back(new hostile::GuardedBuffer(bytes));
            image.plane[p] = buffers[p]->data();
            image.stride[p] = strides[p];
            if (padded(p))
                for (int y = 0; y + 1 < shape[p].rows; ++y)
                    memset(row(p, y) + shape[p].bytes, kPadding, (size_t)(strides[p] - shape[p].bytes));
        }
    }
    bool ok() const {
        for (auto& b : buffers)
            if (!b->ok()) return false;
        return true;
    }
    bool padded(size_t p) const { return image.stride[p] - shape[p].bytes <= (1 << 20); }
    uint8_t* row(size_t p, int y) const { return buffers[p]->data() + (size_t)y * (size_t)image.stride[p]; }
    // The engine's test scene (background shifted by bx, an object at (ox, 150)) as grey levels;
    // chroma 128. 32-bit samples hold the grey level, Lab pixels the lightness g * 12850 (100 in
    // Q15 at 255) with a = b = 0; they are stored byte-wise, as the host's stride may leave them
    // unaligned.
    void paint(double bx, double ox) {
        for (int y = 0; y < h; ++y) {
            uint8_t* r = row(0, y);
            for (int x = 0; x < w; ++x) {
                double v = engineBackground(x - bx, y);
                if (x >= ox && x < ox + 80 && y >= 150 && y < 214) v = engineObject(x - ox, y - 150);
                const uint8_t g = (uint8_t)std::lround(std::min(255.0, std::max(0.0, v)));
                if (format == 9) {
                    r[3 * x] = r[3 * x + 1] = r[3 * x + 2] = g;
                } else if (format == 4) {
                    const int32_t s = g;
                    memcpy(r + 4 * (size_t)x, &s, 4);
                } else if (format == 89) {
                    const int32_t lab[3] = {g * 12850, 0, 0};
                    memcpy(r + 12 * (size_t)x, lab, 12);
                } else if (format == 2) {
                    const int16_t v16 = g;
                    memcpy(r + 2 * (size_t)x, &v16, 2);
                } else if (format == 36) {
                    r[2 * x] = g;
                    r[2 * x + 1] = 128;
                } else {
                    r[x] = g;
                }
            }
        }
        for (size_t p = 1; p < shape.size(); ++p)
            for (int y = 0; y < shape[p].rows; ++y) memset(row(p, y), 128, (size_t)shape[p].bytes);
    }
    bool paddingIntact() const {
        for (size_t p = 0; p < shape.size(); ++p) {
            if (!padded(p)) continue;
            for (int y = 0; y + 1 < shape[p].rows; ++y)
                for (int i = shape[p].bytes; i < image.stride[p]; ++i)
                    if (row(p, y)[i] != kPadding) return false;
        }
        return true;
    }
    // The frame's own bytes, plane by plane and row by row, without the padding.
    std::vector<uint8_t> content() const {
        std::vector<uint8_t> out;
        for (size_t p = 0; p < shape.size(); ++p)
            for (int y = 0; y < shape[p].rows; ++y) out.insert(out.end(), row(p, y), row(p, y) + shape[p].bytes);
        return out;
    }
};

// Runs frames of a moving object through the public API (every frame processed, the motion
// output or the grid output of 16-pixel cells) and returns the status of each call.
std::vector<uint32_t> runHostFrames(HostFrame& f, int frames, bool grid) {
    std::vector<uint32_t> out;
    TalvikMotionSensorHandle* h = nullptr;
    TalvikMotionSensorInitParams p = initParams(f.w, f.h, f.format);
    p.stride = f.image.stride[0];
    EXPECT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
    if (!h) return out;
    EXPECT_EQ(TalvikMotionSensor_setDropFramePercent(&h, 0.0), 0u);
    TalvikMotionSensorParams params{};
    params.platform_exposure_time = 30.0;
    std::vector<double> vec(2 * (size_t)(f.w / 16) * (size_t)(f.h / 16));
    for (int k = 0; k < frames; ++k) {
        f.paint(0.5 * k, 60 + 6 * k);
        TalvikMotionSensorMotionInfo mi{};
        TalvikMotionSensorGridInfo gi{};
        gi.grid_size_width = gi.grid_size_height = 16;
        gi.grid_vector_size = (int32_t)(vec.size() / 2);
        gi.grid_vector = vec.data();
        out.push_back(TalvikMotionSensor_process(&h, &f.image, &params, grid ? nullptr : &mi, grid ? &gi : nullptr));
    }
    EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0u);
    return out;
}

// The motion marks and texts drawn into a processed frame depend on the frame's pixels, not on its
// row strides: a frame with row padding, or with chroma rows shorter than the luma rows, ends up
// with the same pixels as the frame with the format's own strides, its padding untouched and
// nothing written past its planes.
TEST(MotionSensorApi, DrawingsDoNotDependOnTheStrides) {
    struct Case {
        int format, w, h;
        std::vector<int> strides, tight;
        bool grid;
    } cases[] = {
        {49, 320, 240, {352, 352}, {320, 320}, true},        // NV21, padded rows
        {49, 320, 240, {352, 320}, {320, 320}, false},       // NV21, chroma stride below the luma's
        {47, 320, 240, {352, 160, 160}, {320, 160, 160}, false},  // planar 4:2:0
        {44, 320, 240, {352, 160, 176}, {320, 160, 160}, true},   // planar 4:2:2
        {1, 320, 240, {384}, {320}, false},                  // 8-bit grey
    };
    Props props;
    props.set("debug.talvik.motion_sensor.enable", "1");
    props.set("debug.talvik.motion_sensor.draw_motion", "1");
    props.set("debug.talvik.motion_sensor.draw_motion_vector", "1");
    props.set("debug.talvik.motion_sensor.draw_motion_number", "1");
    props.set("debug.talvik.motion_sensor.draw_exposure_time", "1");
    for (const Case& c : cases) {
        HostFrame padded(c.format, c.w, c.h, c.strides), tight(c.format, c.w, c.h, c.tight);
        ASSERT_TRUE(padded.ok() && tight.ok());
        const std::vector<uint32_t> a = runHostFrames(padded, 4, c.grid), b = runHostFrames(tight, 4, c.grid);
        EXPECT_EQ(a, std::vector<uint32_t>(4, 0u)) << c.format;
        EXPECT_EQ(b, std::vector<uint32_t>(4, 0u)) << c.format;
        EXPECT_TRUE(padded.paddingIntact()) << c.format << " stride " << c.strides[0];
        // Motion marks were drawn: below the three texts (rows 10 to 117), around the moving
        // object.
        std::vector<uint8_t> painted = tight.content();
        HostFrame plain(c.format, c.w, c.h, c.tight);
        plain.paint(1.5, 78);
        const std::vector<uint8_t> unmarked = plain.content();
        int marked = 0;
        for (size_t i = (size_t)118 * c.w; i < (size_t)c.w * c.h; ++i) marked += painted[i] != unmarked[i];
        EXPECT_GT(marked, 20) << c.format;
        EXPECT_TRUE(padded.content() == painted) << c.format << " stride " << c.strides[0];
    }
}

// What a handle carries from one processed frame to the next: the core's frame count, frame-ring
// slot and transform-ring slot, the statistics' history slots and last energy, the run count.
std::vector<double> handleState(TalvikMotionSensorHandle* h) {
    const MotionSensorInternalHandle* in = TalvikMotionSensor_internalForTest(h);
    const MotionEngineContext* e = in->engine;
    return {(double)e->core.framesSeen,
            (double)e->core.newestSlot,
            (double)e->core.ringIndex,
            (double)e->core.haveGlobalTransform,
            (double)e->settings.energyHistoryIndex,
            (double)e->settings.exposureRingIndex,
            e->settings.movingEnergy,
            (double)in->frameIndex};
}

// Formats that init accepts but whose frames the frame load cannot take (plane 0 holds more than
// one byte a pixel: YUYV, 16-bit samples, RGB888): every processed frame is refused with
// 0x80000001 before the engine changes anything (no search on level images never written, no
// frame-ring advance), and nothing reaches the host but the zero global motion the public layer
// writes first; the frame's bytes stay as they were. After three refused frames the handle is in
// the state of a fresh one, so a further frame gives what it gives on a fresh handle. The refusal
// is logged as the internal layer logs: nothing at all with the debug switch off, and at log level
// 1 the error line of the failed motion calculation, once a frame. Every host buffer ends with its
// frame. The same holds with two gyro samples handed over before each frame, as every real host
// does: they switch the estimate on, and the refused frame must not reach it either (no estimate
// against levels never built, no transform stored, no ring step). An 8-bit grey frame of the same
// size loads (contrast row): three frames, three ring steps.
TEST(MotionSensorApi, FormatsTheFrameLoadCannotTake) {
    struct Case {
        int format, w, h, stride;
        uint32_t status;
        int gyroSamples;  // handed over before each frame, in a buffer that ends with them
    } cases[] = {
        {36, 320, 240, 640, 0x80000001u, 0},  // YUV422 YUYV
        {2, 320, 240, 640, 0x80000001u, 0},   // INT16
        {9, 320, 240, 960, 0x80000001u, 0},   // RGB888
        {36, 320, 240, 640, 0x80000001u, 2},
        {2, 320, 240, 640, 0x80000001u, 2},
        {9, 320, 240, 960, 0x80000001u, 2},
        {1, 320, 240, 320, 0u, 0},            // UINT8
    };
    for (bool logging : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::to_string(c.format) + (logging ? " log level 1" : " debug off") + ", " +
                         std::to_string(c.gyroSamples) + " gyro samples a frame");
            Props props;
            if (logging) {
                props.set("debug.talvik.motion_sensor.enable", "1");
                props.set("debug.talvik.motion_sensor.log_level", "1");
            }
            LogCapture log;
            HostFrame f(c.format, c.w, c.h, {c.stride});
            hostile::GuardedBuffer gyro(c.gyroSamples * sizeof(TalvikMotionSensorGyroData));
            ASSERT_TRUE(f.ok() && gyro.ok());
            TalvikMotionSensorHandle *h = nullptr, *fresh = nullptr;
            TalvikMotionSensorInitParams p = initParams(c.w, c.h, c.format);
            p.stride = c.stride;
            ASSERT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
            ASSERT_EQ(TalvikMotionSensor_init(&fresh, &p), 0u);
            ASSERT_EQ(TalvikMotionSensor_setDropFramePercent(&h, 0.0), 0u);
            const std::vector<double> initial = handleState(fresh);
            log.takeAll();
            TalvikMotionSensorParams params{};
            params.platform_exposure_time = 30.0;
            for (int k = 0; k < 3; ++k) {
                for (int i = 0; i < c.gyroSamples; ++i) {
                    const TalvikMotionSensorGyroData g{0.001 * (i + 1), 0.002, 0.0,
                                                       (int64_t)(c.gyroSamples * k + i) * 16666666LL};
                    memcpy(gyro.data() + i * sizeof g, &g, sizeof g);
                }
                if (c.gyroSamples) {
                    ASSERT_EQ(TalvikMotionSensor_addGyroData(
                                  &h, reinterpret_cast<const TalvikMotionSensorGyroData*>(gyro.data()),
                                  (uint32_t)c.gyroSamples),
                              0u) << k;
                }
                f.paint(1.5 * k, 60 + 6 * k);
                const std::vector<uint8_t> before = f.content();
                TalvikMotionSensorMotionInfo mi{-1.0, -1.0};
                params.motion_count = -1;
                for (auto& b : params.boxes) b = {-1, -1, -1, -1};
                EXPECT_EQ(TalvikMotionSensor_process(&h, &f.image, &params, &mi, nullptr), c.status) << k;
                if (c.status) {
                    EXPECT_EQ(mi.global_motion, 0.0) << k;
                    EXPECT_EQ(mi.target_exposure_time, -1.0) << k;
                    EXPECT_EQ(params.motion_count, -1) << k;
                    for (const auto& b : params.boxes) EXPECT_TRUE(b.sx == -1 && b.sy == -1 && b.ex == -1 && b.ey == -1);
                    EXPECT_TRUE(f.content() == before) << k;
                } else {
                    EXPECT_GT(mi.target_exposure_time, 0.0) << k;  // written
                }
            }
            const std::vector<std::string> lines = log.takeAll();
            if (c.status) {
                EXPECT_EQ(handleState(h), initial);
                const std::vector<std::string> want =
                    logging ? std::vector<std::string>(3, "TALVIK/6: Failed to calculate motion vector, errno = 80000001")
                            : std::vector<std::string>();
                EXPECT_EQ(lines, want);
            } else {
                std::vector<double> want = initial;
                want[0] = 3;  // frames seen
                want[1] = 3;  // newest slot of four
                want[2] = 0;  // transform slot of three
                want[4] = 3;  // energy history slot of six
                want[7] = 3;  // runs
                std::vector<double> got = handleState(h);
                got[3] = want[3];  // not compared: the transform flag,
                got[5] = want[5];  // the exposure ring, which the advice moves,
                got[6] = want[6];  // and the energy itself
                EXPECT_EQ(got, want);
                EXPECT_TRUE(lines.empty());
            }
            EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0u);
            EXPECT_EQ(TalvikMotionSensor_uninit(&fresh), 0u);
        }
    }
}

// The debug texts land in the rectangle their glyph cells cover, clipped to the frame: the text
// of a skipped frame at (10, 40) with the motion-number switch (grid output only), and the
// exposure text of a processed frame at (10, 70), 48 rows tall, clipped at the frame's last row.
// The pixels drawn are those drawn into the same frame laid out with the format's own stride:
// 32-bit samples (INT32, Lab) in rows of 4w + 1 or 12w + 1 bytes lie at addresses that are not
// multiples of 4 on rows 1, 2 and 3 of every four, and are drawn all the same.
TEST(MotionSensorApi, DebugTextsStayInTheirCells) {
    struct Case {
        int format, w, h, stride;
        const char* property;
        bool enable, grid;
        int frames;       // the last one is checked
        int x0, y0;       // the text's corner
    } cases[] = {
        {9, 320, 180, 960, "debug.talvik.motion_sensor.draw_motion_number", false, true, 2, 10, 40},
        {1, 128, 100, 256, "debug.talvik.motion_sensor.draw_exposure_time", true, false, 1, 10, 70},
        {49, 320, 240, 352, "debug.talvik.motion_sensor.draw_exposure_time", true, false, 1, 10, 70},
        // INT32 and Lab 348 pixels wide, rows of 4 * 348 + 1 and 12 * 348 + 1 bytes: the
        // motion-number text of the skipped frame after a refused one.
        {4, 348, 96, 1393, "debug.talvik.motion_sensor.draw_motion_number", false, true, 2, 10, 40},
        {89, 348, 96, 4177, "debug.talvik.motion_sensor.draw_motion_number", false, true, 2, 10, 40},
    };
    for (const Case& c : cases) {
        Props props;
        if (c.enable) props.set("debug.talvik.motion_sensor.enable", "1");
        props.set(c.property, "1");
        const int ownStride = hostPlaneShapes(c.format, c.w, c.h)[0].bytes;
        // Runs the case's frames into a frame of the given stride; returns the last status and the
        // frame's content before the last call.
        auto run = [&](HostFrame& f, int stride, std::vector<uint8_t>* before) {
            f.paint(0, 60);
            TalvikMotionSensorHandle* h = nullptr;
            TalvikMotionSensorInitParams p = initParams(c.w, c.h, c.format);
            p.stride = stride;
            EXPECT_EQ(TalvikMotionSensor_init(&h, &p), 0u) << c.format;
            if (!h) return ~0u;
            TalvikMotionSensorParams params{};
            params.platform_exposure_time = 30.0;
            std::vector<double> vec(2 * (size_t)(c.w / 16) * (size_t)(c.h / 16));
            uint32_t last = 0;
            for (int k = 0; k < c.frames; ++k) {
                *before = f.content();
                TalvikMotionSensorMotionInfo mi{};
                TalvikMotionSensorGridInfo gi{};
                gi.grid_size_width = gi.grid_size_height = 16;
                gi.grid_vector_size = (int32_t)(vec.size() / 2);
                gi.grid_vector = vec.data();
                // (Frames the engine's reduction to grey cannot read, RGB, INT32 and Lab, are
                // refused; the skipped frame after one draws all the same.)
                last = TalvikMotionSensor_process(&h, &f.image, &params, c.grid ? nullptr : &mi,
                                                  c.grid ? &gi : nullptr);
            }
            EXPECT_EQ(TalvikMotionSensor_uninit(&h), 0u);
            return last;
        };
        HostFrame f(c.format, c.w, c.h, {c.stride, c.stride}), own(c.format, c.w, c.h, {ownStride, ownStride});
        ASSERT_TRUE(f.ok() && own.ok());
        std::vector<uint8_t> before, ownBefore;
        EXPECT_EQ(run(f, c.stride, &before), 0u) << c.format;
        EXPECT_EQ(run(own, ownStride, &ownBefore), 0u) << c.format;
        EXPECT_TRUE(f.paddingIntact()) << c.format;
        // Plane 0 only: the texts are white on black, so grey formats keep their chroma.
        const std::vector<uint8_t> after = f.content();
        const int bpp = ownStride / c.w;
        int inside = 0, outside = 0;
        for (int y = 0; y < c.h; ++y)
            for (int i = 0; i < c.w * bpp; ++i) {
                const size_t at = (size_t)y * c.w * bpp + i;
                const int x = i / bpp;
                const bool cell = x >= c.x0 && y >= c.y0 && y < c.y0 + 48;
                (cell ? inside : outside) += after[at] != before[at];
            }
        EXPECT_GT(inside, 100) << c.format;
        EXPECT_EQ(outside, 0) << c.format;
        const size_t luma = (size_t)c.w * bpp * c.h;
        EXPECT_TRUE(std::equal(after.begin() + luma, after.end(), before.begin() + luma)) << c.format;
        EXPECT_TRUE(before == ownBefore && after == own.content()) << c.format << " stride " << c.stride;
    }
}

// A row stride far beyond the row (2^31 - 1 bytes, the frame spread over a terabyte of address
// space of which only the rows are touched): the marks of an 8-bit grey frame are drawn over its
// 640 pixels, as in the frame without padding, and the call returns.
TEST(MotionSensorApi, MarksOfAFrameWithAHugeStride) {
    Props props;
    props.set("debug.talvik.motion_sensor.enable", "1");
    props.set("debug.talvik.motion_sensor.draw_motion", "1");
    HostFrame huge(1, 640, 480, {0x7FFFFFFF});
    ASSERT_TRUE(huge.ok()) << "no address space for a frame of 2^31 - 1 byte rows";
    HostFrame tight(1, 640, 480, {640});
    int status = -1;
    ASSERT_TRUE(hostile::ReturnsWithoutHanging(
        [&] {
            const std::vector<uint32_t> st = runHostFrames(huge, 3, false);
            return st == std::vector<uint32_t>(3, 0u) ? 0 : 1;
        },
        &status));
    EXPECT_EQ(status, 0);
    EXPECT_EQ(runHostFrames(tight, 3, false), std::vector<uint32_t>(3, 0u));
    EXPECT_TRUE(huge.content() == tight.content());
}

TEST(MotionSensorApi, DumpFolderNameAndXmlFile) {
    char name[32];
    // 2024-03-25 17:05:09 UTC: eight hours ahead is the next day, 01:05:09.
    ASSERT_EQ(MotionSensorInternal_formatDumpFolder(name, sizeof name, 1711386309), 0u);
    EXPECT_STREQ(name, "20240326_010509");
    ASSERT_EQ(MotionSensorInternal_formatDumpFolder(name, sizeof name, 1711328709), 0u);  // 01:05:09 UTC
    EXPECT_STREQ(name, "20240325_090509");
    EXPECT_EQ(MotionSensorInternal_formatDumpFolder(name, 8, 1711328709), 0x80000001u);

    MotionSensorInternalHandle h{};
    h.width = 640;
    h.height = 480;
    h.stride = 704;
    h.format = 49;
    h.motionMode = 1;
    char* text = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&text, &len);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(MotionSensorInternal_writeParamFile(f, &h), 0u);
    fclose(f);
    const std::string golden =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
        "\n"
        "<!-- Talvik MotionSensor Parameters Configuration -->\n"
        "<!-- Written by the motion sensor from the settings of its first processed frame -->\n"
        "\n"
        "<motion_sensor>\n"
        "    <params>\n"
        "        <!--\n"
        "            0     : JPEG format\n"
        "            other : refer to @talvik_image_format\n"
        "        -->\n"
        "        <format type=\"int\" length=\"1\">49</format>\n"
        "        <width  type=\"int\" length=\"1\">640</width>\n"
        "        <height type=\"int\" length=\"1\">480</height>\n"
        "        <stride type=\"int\" length=\"1\">704</stride>\n"
        "\n"
        "        <!--\n"
        "            0 : global motion detection mode\n"
        "            1 : grid motion detection mode\n"
        "        -->\n"
        "        <motion_mode    type=\"int\" length=\"1\" rang=\"[0, 1]\">1</motion_mode>\n"
        "        <dump_output    type=\"int\" length=\"1\">1</dump_output>\n"
        "\n"
        "        <!--\n"
        "            0 : jpeg\n"
        "            1 : yuv\n"
        "        -->\n"
        "        <image_type     type=\"int\" length=\"1\">1</image_type>\n"
        "\n"
        "        <!--\n"
        "            only for global motion detection mode\n"
        "        -->\n"
        "        <motion_speed type=\"int\" length=\"1\" range=\"[0, 9]\">2</motion_speed>\n"
        "\n"
        "        <!--\n"
        "            only for grid motion mode\n"
        "            grid_size_width : grid size in width\n"
        "            grid_size_height : grid size in height\n"
        "        -->\n"
        "        <grid_size_width  type=\"int\" length=\"1\">64</grid_size_width>\n"
        "        <grid_size_height type=\"int\" length=\"1\">48</grid_size_height>\n"
        "\n"
        "    </params>\n"
        "</motion_sensor>\n";
    EXPECT_EQ(std::string(text, len), golden);
    free(text);
}

// The YUV dump writes width bytes of every row of both planes, stepping each plane by its own stride.
TEST(MotionSensorApi, YuvDumpUsesPlaneStrides) {
    const int w = 6, h = 4, s0 = 8, s1 = 10;
    std::vector<uint8_t> p0(s0 * h), p1(s1 * h / 2);
    for (size_t i = 0; i < p0.size(); ++i) p0[i] = (uint8_t)i;
    for (size_t i = 0; i < p1.size(); ++i) p1[i] = (uint8_t)(100 + i);
    TalvikMotionSensorImage f{};
    f.width = w;
    f.height = h;
    f.plane[0] = p0.data();
    f.plane[1] = p1.data();
    f.stride[0] = s0;
    f.stride[1] = s1;
    std::string dir = tempDir();
    std::string path = dir + "/d.yuv";
    ASSERT_EQ(MotionSensorInternal_dumpYuv(path.c_str(), &f, 49), 0u);
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<uint8_t> want;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) want.push_back(p0[y * s0 + x]);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) want.push_back(p1[y * s1 + x]);
    EXPECT_EQ(got, want);
    std::string other = dir + "/e.yuv";
    ASSERT_EQ(MotionSensorInternal_dumpYuv(other.c_str(), &f, 47), 0u);  // not an NV layout: no file
    EXPECT_NE(access(other.c_str(), F_OK), 0);
    removeTree(dir);
}

// Runs a short stream of NV21 frames through the public API with the given properties set.
// The advice and the grid vectors of every frame go to *results when it is given.
void runStream(int frames, bool gyro = false, std::vector<double>* results = nullptr) {
    TalvikMotionSensorHandle* h = nullptr;
    TalvikMotionSensorInitParams p = initParams(320, 240);
    ASSERT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
    ASSERT_EQ(TalvikMotionSensor_setDropFramePercent(&h, 0.0), 0u);
    EngineScene s(320, 240);
    TalvikMotionSensorParams params{};
    params.platform_exposure_time = 30.0;
    std::vector<double> vec(2 * 400);
    for (int k = 0; k < frames; ++k) {
        if (gyro) {
            TalvikMotionSensorGyroData g[3];
            for (int i = 0; i < 3; ++i) g[i] = {0.001, 0.002, 0.0, (int64_t)(k * 3 + i) * 11000000LL};
            ASSERT_EQ(TalvikMotionSensor_addGyroData(&h, g, 3), 0u);
        }
        s.paint(0, 0, 60 + 4 * k, 60, 80, 64);
        TalvikMotionSensorMotionInfo mi{};
        TalvikMotionSensorGridInfo gi{};
        gi.grid_size_width = gi.grid_size_height = 16;
        gi.grid_vector_size = 400;
        gi.grid_vector = vec.data();
        ASSERT_EQ(TalvikMotionSensor_process(&h, &s.frame, &params, &mi, &gi), 0u) << k;
        EXPECT_GE(mi.global_motion, 0.0);
        EXPECT_GT(mi.target_exposure_time, 0.0);
        if (results) {
            results->push_back(mi.global_motion);
            results->push_back(mi.target_exposure_time);
            results->insert(results->end(), vec.begin(), vec.end());
        }
    }
    ASSERT_EQ(TalvikMotionSensor_uninit(&h), 0u);
}

TEST(MotionSensorApi, DebugPropertiesMatrix) {
    struct Case {
        const char* enable;
        int logLevel, dump;
        bool wantLog, wantParamLines, wantFiles;
    } cases[] = {
        {nullptr, 2, 1, false, false, false},  // enable unset: nothing logged, no file
        {"1", 4, 0, true, false, false},       // bit 1 clear: no init parameter lines
        {"1", 2, 1, true, true, true},
        {"1", 2, 2, true, true, true},
    };
    for (const Case& c : cases) {
        Props props;
        LogCapture log;
        std::string dir = tempDir();
        if (c.enable) props.set("debug.talvik.motion_sensor.enable", c.enable);
        props.set("debug.talvik.motion_sensor.log_level", std::to_string(c.logLevel));
        props.set("debug.talvik.motion_sensor.dump", std::to_string(c.dump));
        props.set("debug.talvik.motion_sensor.dump_path", dir);
        runStream(3);
        EXPECT_EQ(log.has("motion num = "), c.wantLog) << c.logLevel;
        EXPECT_EQ(log.has("width          = 320"), c.wantParamLines) << c.logLevel;
        std::vector<std::string> files = listFiles(dir);
        bool xml = false, info = false;
        int inputs = 0, outputs = 0;
        for (auto& f : files) {
            xml |= f.find("talvik_motion_sensor_params.xml") != std::string::npos;
            info |= f.find("motion_sensor_debug_info.txt") != std::string::npos;
            inputs += f.find("input/talvik_motion_sensor_input_320x240_") != std::string::npos;
            outputs += f.find("output/talvik_motion_sensor_output_320x240_") != std::string::npos;
        }
        EXPECT_EQ(xml, c.wantFiles) << c.dump;
        EXPECT_EQ(info, c.wantFiles) << c.dump;
        // Both outputs run the engine twice a frame: frame indices 0..5.
        EXPECT_EQ(inputs, c.wantFiles && c.dump == 1 ? 6 : 0);
        EXPECT_EQ(outputs, c.wantFiles && c.dump == 2 ? 6 : 0);
        removeTree(dir);
    }
}

// Dumps on, and a FIFO under every dump name the stream can give (the folder is named by the
// second of init: FIFOs are laid out for the next two minutes): each is skipped with a log
// line, no call blocks (with no reader an open would wait for ever), no file is written and
// the frames give what they give without dumps.
TEST(MotionSensorApi, DumpNamesThatAreFifosAreSkipped) {
    std::vector<double> want, got;
    {
        Props props;
        runStream(3, false, &want);
    }
    Props props;
    LogCapture log;
    const std::string dir = tempDir();
    ASSERT_FALSE(dir.empty());
    props.set("debug.talvik.motion_sensor.enable", "1");
    props.set("debug.talvik.motion_sensor.log_level", "2");
    props.set("debug.talvik.motion_sensor.dump", "1");
    props.set("debug.talvik.motion_sensor.dump_path", dir);
    std::vector<std::string> fifos;
    const time_t now = time(nullptr);
    for (time_t t = now - 1; t < now + 120; ++t) {
        char folder[64];
        ASSERT_EQ(MotionSensorInternal_formatDumpFolder(folder, sizeof folder, t), 0u);
        const std::string base = dir + "/" + folder;
        ASSERT_EQ(0, mkdir(base.c_str(), 0700));
        ASSERT_EQ(0, mkdir((base + "/input").c_str(), 0700));
        ASSERT_EQ(0, mkdir((base + "/output").c_str(), 0700));
        std::vector<std::string> names = {"motion_sensor_debug_info.txt", "talvik_motion_sensor_params.xml"};
        for (int i = 0; i < 6; ++i) {  // two engine runs a frame: indices 0..5
            char n[96];
            snprintf(n, sizeof n, "input/talvik_motion_sensor_input_320x240_%04d.yuv", i);
            names.push_back(n);
        }
        for (const std::string& n : names) {
            fifos.push_back(base + "/" + n);
            ASSERT_EQ(0, mkfifo(fifos.back().c_str(), 0600));
        }
    }
    int rc = 0;
    const bool returned = hostile::ReturnsWithoutHanging(
        [&] {
            runStream(3, false, &got);
            return 0;
        },
        &rc,
        [fifos] {
            for (const std::string& f : fifos) hostile::ReleaseFifoWriter(f.c_str());
        });
    ASSERT_TRUE(returned) << "a dump blocked on a FIFO";
    EXPECT_EQ(want, got);
    for (const char* n : {"motion_sensor_debug_info.txt", "talvik_motion_sensor_params.xml",
                          "talvik_motion_sensor_input_320x240_0000.yuv", "talvik_motion_sensor_input_320x240_0005.yuv"})
        EXPECT_TRUE(log.has(std::string(n) + " is not a regular file, skipped")) << n;
    // Every name is still a FIFO, and nothing else was made.
    int regular = 0;
    for (const std::string& f : listFiles(dir)) {
        struct stat st;
        ASSERT_EQ(0, stat((dir + "/" + f).c_str(), &st)) << f;
        regular += S_ISREG(st.st_mode) ? 1 : 0;
    }
    EXPECT_EQ(regular, 0);
    removeTree(dir);
}

// Exposure advice with gyro samples (they switch global-motion estimation on): a static scene keeps
// the platform exposure; an object crossing at growing speed pulls the advice down, never by more
// than 5.0 a call and never below the lowest ratio.
TEST(MotionSensorApi, ExposureAdviceFollowsTheMotion) {
    Props props;
    const double P = 30.0;
    for (bool moving : {false, true}) {
        TalvikMotionSensorHandle* h = nullptr;
        TalvikMotionSensorInitParams p = initParams(320, 240);
        ASSERT_EQ(TalvikMotionSensor_init(&h, &p), 0u);
        ASSERT_EQ(TalvikMotionSensor_setDropFramePercent(&h, 0.0), 0u);
        EngineScene s(320, 240);
        TalvikMotionSensorParams params{};
        params.platform_exposure_time = P;
        double previous = 1000.0 / 30.0, x = 40;
        std::vector<double> targets;
        for (int k = 0; k < 24; ++k) {
            TalvikMotionSensorGyroData g[2] = {{0.0, 0.0, 0.0, (int64_t)(2 * k) * 16666666LL},
                                               {0.0, 0.0, 0.0, (int64_t)(2 * k + 1) * 16666666LL}};
            ASSERT_EQ(TalvikMotionSensor_addGyroData(&h, g, 2), 0u);
            if (moving) x += 1.0 + 0.5 * k;  // growing speed
            s.paint(0, 0, moving ? x : 100, 80, 96, 80);
            TalvikMotionSensorMotionInfo mi{};
            ASSERT_EQ(TalvikMotionSensor_process(&h, &s.frame, &params, &mi, nullptr), 0u) << k;
            EXPECT_LE(std::fabs(mi.target_exposure_time - previous), 5.0 + 1e-9) << k;
            EXPECT_GE(mi.target_exposure_time, 0.01 * P - 1e-12);
            if (!moving) {
                EXPECT_DOUBLE_EQ(mi.target_exposure_time, P) << k;
            }
            previous = mi.target_exposure_time;
            targets.push_back(mi.target_exposure_time);
        }
        if (moving) {
            EXPECT_LT(targets.back(), 0.8 * P);
            EXPECT_LE(targets.back(), targets[targets.size() / 2]);
        }
        ASSERT_EQ(TalvikMotionSensor_uninit(&h), 0u);
    }
}

TEST(MotionSensorApi, GyroSamplesTurnOnGlobalMotion) {
    Props props;
    runStream(6, true);
}

}  // namespace

// The internal colour code of an integer vector: u, v = clamp(trunc((d - mean) * 30 + 128), 0, 255)
// against the engine's mean vector of the last frame; refusals log their line.
TEST(MotionSensorApi, InternalUVInfoOfIntegerVectors) {
    Props props;
    props.set("debug.talvik.motion_sensor.enable", "1");
    props.set("debug.talvik.motion_sensor.log_level", "1");
    LogCapture log;
    MotionSensorInternalParams p{320, 240, 320, 30, 49};
    MotionSensorInternalHandle* h = nullptr;
    ASSERT_EQ(MotionSensorInternal_init(&h, &p), 0u);
    ASSERT_NE(h, nullptr);
    auto code = [](double d) { return (uint32_t)std::min(255.0, std::max(0.0, std::trunc(d * 30.0 + 128.0))); };
    const double means[][2] = {{0.0, 0.0}, {0.5, -0.25}, {-1.7, 2.2}};
    const int vectors[][2] = {{0, 0}, {1, -1}, {-1, 1}, {3, -3}, {5, -5}, {-5, 5}, {2, 0}};
    for (const auto& m : means) {
        h->engine->settings.meanVector[0] = m[0];
        h->engine->settings.meanVector[1] = m[1];
        for (const auto& vec : vectors) {
            uint32_t u = 999, v = 999;
            ASSERT_EQ(MotionSensorInternal_getUVInfo(&h, &u, &v, vec[0], vec[1]), 0u);
            EXPECT_EQ(u, code(vec[0] - m[0])) << vec[0] << " mean " << m[0];
            EXPECT_EQ(v, code(vec[1] - m[1])) << vec[1] << " mean " << m[1];
        }
    }
    // The mean vector itself is the neutral pair when it is integral.
    h->engine->settings.meanVector[0] = 2.0;
    h->engine->settings.meanVector[1] = -1.0;
    uint32_t u = 0, v = 0;
    ASSERT_EQ(MotionSensorInternal_getUVInfo(&h, &u, &v, 2, -1), 0u);
    EXPECT_EQ(u, 128u);
    EXPECT_EQ(v, 128u);
    EXPECT_FALSE(log.has("Failed to get uv info"));
    EXPECT_EQ(MotionSensorInternal_getUVInfo(&h, nullptr, &v, 0, 0), 0x80000001u);
    EXPECT_TRUE(log.has("Failed to get uv info, errno = 80000001"));
    MotionSensorInternalHandle* none = nullptr;
    EXPECT_EQ(MotionSensorInternal_getUVInfo(&none, &u, &v, 0, 0), 0x80000001u);
    EXPECT_EQ(MotionSensorInternal_getUVInfo(nullptr, &u, &v, 0, 0), 0x80000001u);
    ASSERT_EQ(MotionSensorInternal_uninit(&h), 0u);
}
