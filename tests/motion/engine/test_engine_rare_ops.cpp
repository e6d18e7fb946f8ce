// Operations of the engine that the per-frame path does not call: settings and getters checked
// through what they change, layout queries against the plane geometry worked by hand, gyro setters
// against the focal length and frame interval they set, buffer sizes against their closed forms,
// and the frame-slot helpers against the images they move.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "../models/ModelsTestSupport.h"
#include "EngineTestSupport.h"
#include "motion/common/ComImage.h"
#include "motion/engine/MotionCore.h"
#include "motion/engine/MotionFrameSlot.h"
#include "motion/engine/MotionMesh.h"
#include "motion/engine/MotionUtils.h"
#include "motion/engine/StaticRegionDetector.h"
#include "motion/geometry/AffineQ15.h"

namespace {

const double kRareFrame = 1000.0 / 30.0;

// The advice of one call with a one-entry ring and no rate limit, so that it is the candidate of
// this call: P * acceptable / speed, at least P * minAeRatio.
double rareAdvice(MotionEngineHandle* e) {
    double t = 0;
    EXPECT_EQ(MotionEngine_getTargetExposureTime(e, &t), 0u);
    return t;
}

// Weight and lowest exposure ratio, through the advice. Local motion |(0.6, 0.8)| = 1 over the
// whole frame (area ratio 1), moving motion |(0.3, 0.4)| = 0.5, 30 fps, one pixel acceptable:
// speed = (w + 0.5 (1 - w)) * 30, advice = max(P / speed, ratio * P), ratio 0.01 by default.
TEST(EngineRareOps, WeightAndMinimumRatioThroughTheAdvice) {
    EngineInBuffer eb(640, 480);
    ASSERT_EQ(eb.startStatus, 0u);
    MotionEngineHandle* e = &eb.engine;
    ASSERT_EQ(MotionEngine_setNumExposureBuffer(e, 1), 0u);
    ASSERT_EQ(MotionEngine_setMaxExposureDiff(e, 1000.0), 0u);
    MotionEngineSettings& s = eb.engine->settings;
    s.meanVector[0] = 0.6;
    s.meanVector[1] = 0.8;
    s.movingVector[0] = 0.3;
    s.movingVector[1] = 0.4;
    s.movingArea = 640 * 480;
    struct Case {
        double weight;
        uint32_t status;
        double speed;  // of the weight in force after the call
    } cases[] = {
        {0.0, 0u, 15.0}, {0.25, 0u, 18.75}, {1.0, 0u, 30.0},
        {1.5, 0x80000001u, 30.0}, {-0.1, 0x80000001u, 30.0}, {0.5, 0u, 22.5},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MotionEngine_setWeight(e, c.weight), c.status) << c.weight;
        EXPECT_DOUBLE_EQ(rareAdvice(e), kRareFrame / c.speed) << c.weight;
    }
    // The lowest ratio: 0.25 of P holds the advice above P / 22.5; 0.02 lets it through.
    float r = 0;
    ASSERT_EQ(MotionEngine_getMinAeTimeDecreasingRatio(e, &r), 0u);
    EXPECT_EQ(r, 0.01f);
    ASSERT_EQ(MotionEngine_setMinAeTimeDecreasingRatio(e, 0.25f), 0u);
    ASSERT_EQ(MotionEngine_getMinAeTimeDecreasingRatio(e, &r), 0u);
    EXPECT_EQ(r, 0.25f);
    EXPECT_DOUBLE_EQ(rareAdvice(e), 0.25 * kRareFrame);
    ASSERT_EQ(MotionEngine_setMinAeTimeDecreasingRatio(e, 0.02f), 0u);
    ASSERT_EQ(MotionEngine_getMinAeTimeDecreasingRatio(e, &r), 0u);
    EXPECT_EQ(r, 0.02f);
    EXPECT_DOUBLE_EQ(rareAdvice(e), kRareFrame / 22.5);
    EXPECT_EQ(MotionEngine_getMinAeTimeDecreasingRatio(e, nullptr), 0x80000001u);
    EXPECT_EQ(MotionEngine_getMinAeTimeDecreasingRatio(nullptr, &r), 0x80000001u);
    // The mode is stored for nobody to read; 0 is refused and leaves it.
    EXPECT_EQ(eb.engine->settings.mode, 1);
    EXPECT_EQ(MotionEngine_setMode(e, 3), 0u);
    EXPECT_EQ(eb.engine->settings.mode, 3);
    EXPECT_EQ(MotionEngine_setMode(e, 0), 0x80000001u);
    EXPECT_EQ(eb.engine->settings.mode, 3);
    EXPECT_EQ(MotionEngine_setMode(nullptr, 2), 0x80000001u);
    EXPECT_EQ(MotionEngine_setWeight(nullptr, 0.5), 0x80000001u);
}

// Getters of the grid and of the last frame's statistics, through the handle.
TEST(EngineRareOps, GridAndStatisticGetters) {
    struct Size { int w, h, cell, cols, rows; } sizes[] = {
        {640, 480, 32, 21, 16},    // s = 640 / 160 = 4: cells 8 s, (640 / 4) / 8 + 1 columns
        {1920, 1080, 96, 21, 12},  // s = 12
        {320, 240, 16, 21, 16},    // s = 2
    };
    for (const Size& z : sizes) {
        EngineInBuffer eb(z.w, z.h);
        ASSERT_EQ(eb.startStatus, 0u);
        int32_t cw = 0, ch = 0, n = 0;
        ASSERT_EQ(MotionEngine_getCellSize(&eb.engine, &cw, &ch), 0u);
        EXPECT_EQ(cw, z.cell) << z.w;
        EXPECT_EQ(ch, z.cell) << z.w;
        ASSERT_EQ(MotionEngine_getCellCount(&eb.engine, &n), 0u);
        EXPECT_EQ(n, z.cols * z.rows) << z.w;
        EXPECT_EQ(MotionEngine_getCellSize(&eb.engine, &cw, nullptr), 0x80000001u);
        EXPECT_EQ(MotionEngine_getCellCount(nullptr, &n), 0x80000001u);
    }
    // The region vector of the engine's statistics step: 12 cells moving by (10, 0) over a field of
    // (0.5, 0.25) form the largest moving region; its vector is twice their mean, (20, 0).
    EngineInBuffer eb(640, 480);
    ASSERT_EQ(eb.startStatus, 0u);
    MotionEngineContext* c = eb.engine;
    const int cols = c->settings.gridColumns, rows = c->settings.gridRows;
    std::vector<double> field((size_t)cols * rows * 2);
    for (int r = 0; r < rows; ++r)
        for (int k = 0; k < cols; ++k) {
            const bool in = k >= 8 && k < 12 && r >= 4 && r < 7;
            field[2 * ((size_t)r * cols + k)] = in ? 10.0 : 0.5;
            field[2 * ((size_t)r * cols + k) + 1] = in ? 0.0 : 0.25;
        }
    ASSERT_EQ(MotionEngineStats_update(&c->stats, &c->settings, field.data(), nullptr), 0u);
    double rx = 0, ry = 0;
    ASSERT_EQ(MotionEngine_getRegionVector(&eb.engine, &rx, &ry), 0u);
    EXPECT_DOUBLE_EQ(rx, 20.0);
    EXPECT_DOUBLE_EQ(ry, 0.0);
    EXPECT_EQ(c->settings.movingArea, 12 * 32 * 32);
    EXPECT_EQ(MotionEngine_getRegionVector(&eb.engine, &rx, nullptr), 0x80000001u);
    // The vote: moving energy only when the two history entries before the newest are positive.
    MotionEngineSettings& st = eb.engine->settings;
    st.movingVector[0] = 1.5;
    st.movingVector[1] = -2.5;
    st.movingEnergy = 9.0;
    st.energyHistoryIndex = 3;  // newest at 2, then 1, 0, 5, 4
    for (int honoured = 0; honoured < 2; ++honoured) {
        for (double& h : st.energyHistory) h = 0.0;
        st.energyHistory[1] = st.energyHistory[0] = honoured ? 1.0 : 0.0;
        st.energyHistory[2] = 1.0;
        double x = 0, y = 0, en = -1;
        ASSERT_EQ(MotionEngine_getGlobalMotionHonor(&eb.engine, &x, &y, &en), 0u);
        EXPECT_EQ(x, 1.5);
        EXPECT_EQ(y, -2.5);
        EXPECT_EQ(en, honoured ? 9.0 : 0.0);
    }
    double a = 1, b = 1;
    EXPECT_EQ(MotionEngine_getGlobalMotionHonor(nullptr, &a, &a, &a), 0x80000001u);
    // The second reserved value is written by no operation.
    ASSERT_EQ(MotionEngine_getReservedB(&eb.engine, &a, &b), 0u);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(b, 0.0);
    EXPECT_EQ(MotionEngine_getReservedB(&eb.engine, &a, nullptr), 0x80000001u);
}

// Plane sizes and rows by format name, worked from the plane geometry: width rounded up to the
// horizontal alignment, height to the vertical one. 101 x 75 "YUV420_PLANAR": Y 102 x 76, U and V
// 51 x 38 (1938 bytes each). "YUV422_PLANAR": U and V 51 x 75 (full height). NV21 has no plane 2.
TEST(EngineRareOps, LayoutQueriesOfTheLaterPlanes) {
    struct Case {
        const char* name;
        int w, h;
        uint32_t size2, size1Alt, rows0Alt, rows2, rows1Alt;
    } cases[] = {
        {"YUV420_PLANAR", 101, 75, 1938, 1938, 76, 38, 38},
        {"YUV422_PLANAR", 101, 75, 51 * 75, 51 * 75, 75, 75, 75},
        {"YVU420_SEMIPLANAR", 640, 480, 0, 640 * 240, 480, 0, 240},
        {"UINT8", 64, 48, 0, 0, 48, 0, 0},
        {"NOT_A_FORMAT", 64, 48, 0, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComImage_getPlane2Size(c.w, c.h, c.name), c.size2) << c.name;
        EXPECT_EQ(ComImage_getPlane1SizeAlt(c.w, c.h, c.name), c.size1Alt) << c.name;
        EXPECT_EQ(ComImage_getPlane1SizeAlt(c.w, c.h, c.name), ComImage_getPlane1Size(c.w, c.h, c.name)) << c.name;
        EXPECT_EQ(ComImage_getPlane0RowsAlt(c.h, c.name), c.rows0Alt) << c.name;
        EXPECT_EQ(ComImage_getPlane2Rows(c.h, c.name), c.rows2) << c.name;
        EXPECT_EQ(ComImage_getPlane1RowsAlt(c.h, c.name), c.rows1Alt) << c.name;
        // The planes add up to the buffer.
        EXPECT_EQ(ComImage_getPlane0Size(c.w, c.h, c.name) + ComImage_getPlane1Size(c.w, c.h, c.name) + c.size2,
                  ComImage_getTotalSize(c.w, c.h, c.name))
            << c.name;
    }
    EXPECT_EQ(ComImage_getPlane2Size(-1, 75, "YUV420_PLANAR"), 0u);
    EXPECT_EQ(ComImage_getPlane2Rows(75, nullptr), 0u);
}

// A draw record carries the width, the height and exactly the planes the format has; wrapped
// again for drawing it gives the same planes.
TEST(EngineRareOps, DrawRecordOfAnImage) {
    ModelsHeap h(1u << 20);
    struct Case { int32_t format; int planes; } cases[] = {{26, 3}, {29, 2}, {60, 1}};
    for (const Case& c : cases) {
        ComImage im = makeImage(&h.heap, 64, 48, c.format);
        MotionDrawRecord r;
        memset(&r, 0xAB, sizeof r);
        ASSERT_EQ(ComImage_toDrawRecord(&r, &im), 0u);
        EXPECT_EQ(r.width, 64);
        EXPECT_EQ(r.height, 48);
        EXPECT_EQ(r.planes[0], (void*)im.plane0);
        EXPECT_EQ(r.planes[1], c.planes >= 2 ? (void*)im.plane1 : nullptr) << c.format;
        EXPECT_EQ(r.planes[2], c.planes >= 3 ? (void*)im.plane2 : nullptr) << c.format;
        EXPECT_EQ(r.strides[0], im.stride0) << c.format;
        EXPECT_EQ(r.strides[1], c.planes >= 2 ? im.stride1 : 0) << c.format;
        EXPECT_EQ(r.strides[2], c.planes >= 3 ? im.stride2 : 0) << c.format;
        ComImage back;
        ComImage_construct(&back, &h.heap);
        ASSERT_EQ(ComImage_wrapForDraw(&back, &r, c.format), 0u);
        EXPECT_EQ(back.plane0, im.plane0);
        if (c.planes >= 2) EXPECT_EQ(back.plane1, im.plane1);
        if (c.planes >= 3) EXPECT_EQ(back.plane2, im.plane2);
        ComImage_destroy(&back);
        ComImage_destroy(&im);
    }
    // A host frame's record: the image is the frame's width and height with the host's strides
    // (chroma rows may be shorter than the luma rows); a stride of 0 is the format's row size
    // (64 luma bytes, 32 bytes of each 4:2:0 plane, 64 bytes of interleaved chroma).
    uint8_t bytes[3][4];
    struct Host { int32_t format, strides[3], want[3]; } hosts[] = {
        {26, {80, 40, 48}, {80, 40, 48}},
        {29, {96, 70, 0}, {96, 70, 0}},
        {29, {96, 64, 0}, {96, 64, 0}},
        {60, {1000, 0, 0}, {1000, 0, 0}},
        {26, {0, 0, 0}, {64, 32, 32}},
        {27, {0, 0, 0}, {64, 64, 0}},
    };
    for (const Host& c : hosts) {
        MotionDrawRecord r{64, 48, {bytes[0], bytes[1], bytes[2]}, {c.strides[0], c.strides[1], c.strides[2]}};
        ComImage back;
        ComImage_construct(&back, &h.heap);
        ASSERT_EQ(ComImage_wrapForDraw(&back, &r, c.format), 0u);
        EXPECT_EQ(back.width, 64);
        EXPECT_EQ(back.height, 48);
        EXPECT_EQ(back.stride0, c.want[0]) << c.format << " " << c.strides[0];
        EXPECT_EQ(back.stride1, c.want[1]) << c.format << " " << c.strides[0];
        EXPECT_EQ(back.stride2, c.want[2]) << c.format << " " << c.strides[0];
        EXPECT_EQ(back.plane0, bytes[0]);
        ComImage_destroy(&back);
    }
    MotionDrawRecord r;
    EXPECT_EQ(ComImage_toDrawRecord(&r, nullptr), 0x80000001u);
    EXPECT_EQ(ComImage_toDrawRecord(nullptr, nullptr), 0x80000001u);
}

struct RareCore {
    ModelsHeap mem{24u << 20};
    MotionCore core{};
    RareCore() {
        EXPECT_EQ(MotionCore_construct(&core, &mem.heap), 0u);
        MotionCoreParams_setEngine(&core.params);
    }
    ~RareCore() { EXPECT_EQ(MotionCore_destroy(&core), 0u); }
};

// Gyro setters through the core: the focal length follows the field of view and its axis on the
// working size (1 / tan(30 degrees) = sqrt 3); the rate sets the frame interval of an integration
// (1e9 / rate ns when the samples span less); the offset is kept for the window.
TEST(EngineRareOps, GyroSettersThroughTheCore) {
    RareCore f;
    ASSERT_EQ(MotionCore_start(&f.core, 640, 480, 60, 2, 2), 0u);
    const MotionGyro& g = f.core.gyro;
    const double w = g.width, h = g.height;
    ASSERT_GT(w, 0);
    struct Case { int32_t axis; double degrees; uint32_t status; double focal; } cases[] = {
        {0, 60.0, 0u, std::sqrt(3.0) * w * 0.5},
        {1, 60.0, 0u, std::sqrt(3.0) * h * 0.5},
        {2, 90.0, 0u, std::hypot(w, h) * 0.5},
        {1, 40.0, 0u, h * 0.5 / std::tan(20.0 * M_PI / 180.0)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MotionCore_setGyroFieldOfView(&f.core, c.axis, c.degrees), c.status);
        EXPECT_NEAR(g.focal, c.focal, 1e-9 * c.focal) << c.axis << " " << c.degrees;
        EXPECT_EQ(g.fovAxis, c.axis);
    }
    EXPECT_EQ(MotionCore_setGyroFieldOfView(&f.core, 1, 0.5), 0x80000001u);
    EXPECT_EQ(g.invTanHalfFov, 2.0);
    EXPECT_EQ(MotionCore_setGyroFieldOfView(&f.core, 3, 60.0), 0x80000001u);
    EXPECT_EQ(MotionCore_setGyroFieldOfView(nullptr, 1, 60.0), 0x80000001u);
    // Rate: three samples 1 ms apart integrate over 1e9 / rate ns (the gyro restarted each time so
    // that the integration is its first).
    MotionGyro* gy = &f.core.gyro;
    for (uint32_t rate : {30u, 50u, 120u}) {
        ASSERT_EQ(MotionCore_setGyroRate(&f.core, rate), 0u);
        ASSERT_EQ(MotionGyro_start(gy, 160, 120), 0u);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(MotionCore_addGyroSample(&f.core, 1000000LL * i, 0.0, 0.0, 0.0), 0u);
        ASSERT_EQ(MotionGyro_integrate(gy), 0u);
        EXPECT_EQ(gy->interval, 1000000000LL / rate) << rate;
    }
    EXPECT_EQ(MotionCore_setGyroRate(nullptr, 30), 0x80000001u);
    // Offset: the window of a 20 ms interval centred on the samples' mean time (20 ms) lies inside
    // 41 samples of a constant rate; moved 30 ms earlier it reaches past the oldest sample and
    // takes in less of the rate.
    ASSERT_EQ(MotionCore_setGyroRate(&f.core, 50), 0u);
    double angles[2];
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(MotionCore_setGyroTimeOffset(&f.core, k ? 30000000LL : 0LL), 0u);
        EXPECT_EQ(gy->timeOffset, k ? 30000000LL : 0LL);
        ASSERT_EQ(MotionGyro_start(gy, 160, 120), 0u);
        for (int i = 0; i <= 40; ++i) ASSERT_EQ(MotionCore_addGyroSample(&f.core, 1000000LL * i, 0.5, 0.0, 0.0), 0u);
        ASSERT_EQ(MotionGyro_integrate(gy), 0u);
        angles[k] = gy->angle[0];
    }
    EXPECT_NE(angles[0], angles[1]);
    EXPECT_EQ(MotionCore_setGyroTimeOffset(nullptr, 0), 0x80000001u);
}

void rarePaint(ComImage* im, double tx) {
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->width; ++x)
            im->plane0[(size_t)y * im->stride0 + x] = (uint8_t)std::lround(
                128.0 + 45.0 * std::sin(0.13 * (x - tx) + 0.05 * y) + 40.0 * std::sin(0.09 * y - 0.07 * (x - tx) + 1.0));
}

// The residual of the last search iteration: none on a still scene, some where the frames do not
// match any smooth motion (independent noise frames).
TEST(EngineRareOps, ResidualOfTheLastSearch) {
    for (int noise = 0; noise < 2; ++noise) {
        RareCore f;
        ASSERT_EQ(MotionCore_start(&f.core, 320, 240, 60, 2, 2), 0u);
        MotionMesh grid;
        MotionMesh_construct(&grid, &f.mem.heap);
        ComImage im = makeImage(&f.mem.heap, 320, 240);
        uint32_t residual = 77;
        for (int k = 0; k < 3; ++k) {
            if (noise) fillRandom(&im, 300 + k);
            else rarePaint(&im, 0);
            ASSERT_EQ(MotionCore_buildPyramid(&f.core, &im), 0u);
            ASSERT_EQ(MotionCore_searchBlocks(&f.core), 0u);
            ASSERT_EQ(MotionCore_collectGridVectors(&f.core, &grid), 0u);
        }
        ASSERT_EQ(MotionCore_getResidual(&f.core, &residual), 0u);
        if (noise) EXPECT_GT(residual, 0u);
        else EXPECT_EQ(residual, 0u);
        EXPECT_EQ(MotionCore_getResidual(&f.core, nullptr), 0x80000001u);
        MotionMesh_destroy(&grid);
        ComImage_destroy(&im);
    }
}

// Buffer sizes against their closed forms: the staged scaler needs 128 bytes plus every
// intermediate image (scale 12 on 1920 x 1080: stages 3, 2, 2 with 640 x 360 and 320 x 180), and
// the static-region detector 16384 bytes plus its images and the per-row and per-column counts.
// A heap of the detector's size holds a started detector.
TEST(EngineRareOps, ScalerAndDetectorBufferSizes) {
    struct Case { int W, H, scale; uint32_t bytes; } cases[] = {
        {1920, 1080, 12, 128 + 640 * 360 + 320 * 180},
        {1920, 1080, 4, 128 + 960 * 540},
        {1000, 700, 1, 128},
        {1000, 700, 3, 128},
        {1000, 700, 36, 0xFFFFFFFFu},
        {1000, 700, 0, 0xFFFFFFFFu},
    };
    for (const Case& c : cases) EXPECT_EQ(MotionFrameScaler_getBufferSize(c.W, c.H, c.scale), c.bytes) << c.scale;
    for (auto wh : {std::make_pair(160, 120), std::make_pair(101, 75)}) {
        const int w = wh.first, h = wh.second;
        const int cols = (w + 7) / 8 + 1, rows = (h + 7) / 8 + 1;
        const uint64_t images = (uint64_t)(w + 10) * (h + 10) + (uint64_t)cols * rows + 4ull * cols * rows +
                                4ull * 16 * cols * rows + 5ull * 2 * (w + 18) * (h + 18) + 5ull * 4 * cols * rows;
        const uint32_t size = StaticRegionDetector_getBufferSize(w, h);
        EXPECT_EQ(size, 16384 + images + 4ull * (cols + rows) + MotionMesh_getBufferSize(w, h, 8, 8)) << w;
        std::vector<uint8_t> block(size);
        ComHeap heap;
        ASSERT_EQ(ComHeap_init(&heap, block.data(), size), 0u);
        StaticRegionDetector d;
        ASSERT_EQ(StaticRegionDetector_construct(&d, &heap), 0u);
        EXPECT_EQ(StaticRegionDetector_start(&d, w, h, nullptr), 0u) << w;
        EXPECT_EQ(StaticRegionDetector_destroy(&d), 0u);
    }
}

// Resizing a slot like another copies every level image (recreating the slot when the geometry
// differs); swapping exchanges the two level arrays.
TEST(EngineRareOps, FrameSlotResizeLikeAndSwap) {
    ModelsHeap h(16u << 20);
    MotionFrameSlot a, b, c;
    for (MotionFrameSlot* s : {&a, &b, &c}) ASSERT_EQ(MotionFrameSlot_construct(s, &h.heap), 0u);
    ASSERT_EQ(MotionFrameSlot_create(&a, 200, 130, 6, 32, 20, 3), 0u);
    ASSERT_EQ(MotionFrameSlot_create(&b, 200, 130, 6, 32, 20, 3), 0u);
    for (int l = 0; l < 3; ++l) {
        fillRandom(&a.levelImages[l], 10 + l);
        fillRandom(&b.levelImages[l], 20 + l);
    }
    std::vector<std::vector<uint8_t>> wantA, wantB;
    for (int l = 0; l < 3; ++l) {
        wantA.push_back(rowsOf(a.levelImages[l]));
        wantB.push_back(rowsOf(b.levelImages[l]));
    }
    ASSERT_EQ(MotionFrameSlot_swapLevels(&a, &b), 0u);
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(rowsOf(a.levelImages[l]), wantB[l]) << l;
        EXPECT_EQ(rowsOf(b.levelImages[l]), wantA[l]) << l;
    }
    // c has another geometry: it takes a's, then a's pixels.
    ASSERT_EQ(MotionFrameSlot_create(&c, 400, 300, 10, 40, 30, 2), 0u);
    ASSERT_EQ(MotionFrameSlot_resizeLike(&c, &a), 0u);
    EXPECT_EQ(c.width, 32);
    EXPECT_EQ(c.height, 20);
    EXPECT_EQ(c.levels, 3);
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(c.levelImages[l].width, a.levelImages[l].width) << l;
        EXPECT_EQ(rowsOf(c.levelImages[l]), wantB[l]) << l;
        EXPECT_NE(c.levelImages[l].plane0, a.levelImages[l].plane0);
    }
    // Same geometry: the pixels only.
    ASSERT_EQ(MotionFrameSlot_resizeLike(&c, &b), 0u);
    for (int l = 0; l < 3; ++l) EXPECT_EQ(rowsOf(c.levelImages[l]), wantA[l]) << l;
    EXPECT_EQ(MotionFrameSlot_resizeLike(&c, nullptr), 0x80000001u);
    EXPECT_EQ(MotionFrameSlot_swapLevels(&c, nullptr), 0x80000001u);
    MotionFrameSlot bare;
    memset(&bare, 0, sizeof bare);
    EXPECT_EQ(MotionFrameSlot_resizeLike(&bare, &a), 0x80000002u);
    for (MotionFrameSlot* s : {&a, &b, &c}) EXPECT_EQ(MotionFrameSlot_destroy(s), 0u);
}

// The closed-interval long double draw is the two next 32-bit outputs as one 64-bit value over
// 2^64 - 1, so that both ends can occur.
TEST(EngineRareOps, LongDoubleClosedDraw) {
    ASSERT_EQ(MotionRandom_seed(4321u), 0u);
    const uint32_t a = MotionRandom_nextU32(), b = MotionRandom_nextU32();
    ASSERT_EQ(MotionRandom_seed(4321u), 0u);
    const long double v = MotionRandom_nextLongDoubleClosed();
    EXPECT_EQ(v, ((long double)a * 4294967296.0L + (long double)b) / 18446744073709551615.0L);
    for (int i = 0; i < 1000; ++i) {
        const long double q = MotionRandom_nextLongDoubleClosed();
        EXPECT_GE(q, 0.0L);
        EXPECT_LE(q, 1.0L);
    }
}

}  // namespace
