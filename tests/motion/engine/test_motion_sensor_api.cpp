#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "motion/engine/MotionSensorInternal.h"
#include "motion/engine/TalvikMotionSensor.h"
#include "platform/testing/PlatformTestHooks.h"

extern "C" int talvikRecordLayoutChecked(void);

namespace {

struct LogCapture {
    std::mutex m;
    std::vector<std::pair<int, std::string>> lines;
    static void hook(int prio, const char* tag, const char* msg, void* user) {
        auto* self = static_cast<LogCapture*>(user);
        if (std::string(tag) != "TALVIK") return;
        std::lock_guard<std::mutex> g(self->m);
        self->lines.emplace_back(prio, msg);
    }
    LogCapture() { PlatformLogSetHook(hook, this); }
    ~LogCapture() { PlatformLogSetHook(nullptr, nullptr); }
    bool has(const std::string& s) {
        std::lock_guard<std::mutex> g(m);
        for (auto& l : lines)
            if (l.second.find(s) != std::string::npos) return true;
        return false;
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
void runStream(int frames, bool gyro = false) {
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
