#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "EngineTestSupport.h"
#include "motion/common/ComHeap.h"
#include "motion/models/LinearModel.h"
#include "motion/models/MfEstRotation.h"
#include "motion/models/MfEstimator.h"

namespace {

// A heap block of n bytes: the payload and its 8-byte tag, rounded up to 16.
uint64_t heapBlock(uint64_t n) { return (n + 23) & ~uint64_t{15}; }
uint64_t round16(uint64_t n) { return (n + 15) & ~uint64_t{15}; }

// The work buffer of a 640 x 480 frame, worked out term by term from the sizing formulas (the
// engine's own terms, the estimator's sum and the two terms added to it for the spare level set and
// the estimate's checkpoint), with this build's record sizes; the figures in the comments are
// those of a 64-bit build.
uint64_t workedOutBufferSize640x480() {
    // The core's working size: scale max(640, 480) / 640 = 1, raised to 2, so 320 x 240; its levels
    // with sides halved by (v >> 2) * 2 while the longer side is at least 64: 320 x 240, 160 x 120,
    // 80 x 60 (40 x 30 stops), so L = 3. Lattice vertices at 8-pixel cells: (w / 8 + 1) (h / 8 + 1).
    const int levelW[3] = {320, 160, 80}, levelH[3] = {240, 120, 60};
    const uint64_t vertex = sizeof(MotionVertex);  // 64
    uint64_t meshes = 2048 + 3 * sizeof(MotionMesh), slotLevels = 0, search = 3 * sizeof(BlockSearchLevel) + 2048;
    for (int l = 0; l < 3; ++l) {
        const uint64_t w = levelW[l], h = levelH[l], cells = (w / 8 + 1) * (h / 8 + 1);  // 1271, 336, 88
        meshes += 2048 + cells * vertex;
        slotLevels += w * h;
        // A level searcher: no mutex bytes (spin lock), 8 candidate images and one more of 32-bit
        // cells, four warped images with an 8-pixel border and four 24-byte-cell lattices, two
        // cell masks and two grids, and 2048.
        search += 9 * cells * 4 + 4 * ((w + 16) * (h + 16) + 24 * cells) + 2 * (cells + 2048 + cells * vertex) + 2048;
    }
    // meshes 116792; search 990778 (sizeof(BlockSearchLevel) 19072)
    // A frame slot: the 320 x 240 working image, 3 level records and 2048, the level pixels
    // (76800 + 19200 + 4800) and the pyramid of scale 2, whose one stage has no intermediate: 128.
    const uint64_t slot = 320 * 240 + 3 * sizeof(ComImage) + 2048 + slotLevels + 128;  // 179968
    const uint64_t gyro = 24576, boxFinder = 221696;
    const uint64_t grid = 2048 + 41 * 31 * vertex;   // 83392: the 8 x 8 vector grid at 320 x 240
    const uint64_t lattice = 2048 + 41 * 31 * 24;    // 32552: its block lattice

    // The estimator at the working size, 3 frames, scale 1, 64 features.
    const uint64_t F = 3, N = 64;
    // Levels by the minimum area 256, (v - 2) >> 1 a halving: 320 x 240, 159 x 119, 78 x 58,
    // 38 x 28 (18 x 13 = 234 stops): L' = 4. Their pixels, each with the 32 bytes of its block.
    const uint64_t gmeW[4] = {320, 159, 78, 38}, gmeH[4] = {240, 119, 58, 28}, L = 4;
    uint64_t pixels = 0;
    for (int l = 0; l < 4; ++l) pixels += gmeW[l] * gmeH[l] + 32;  // 101437
    // Per frame: the frame record, 128, the largest tracking scratch (search radius 8, template
    // radius 3: (30 | 17 x 32 x 2) + 23^2 + 2 x 24^2 + 173 = 1118 + 529 + 1152 + 173 = 2972), and per
    // level the list entries (44 N), an image record, a list record and 48.
    const uint64_t P = heapBlock(sizeof(GmeFrame)) + 128 + 2972 +
                       L * (44 * N + heapBlock(sizeof(ComImage)) + heapBlock(sizeof(GmeFeatureList)) + 48) + pixels;
    // Per level: F level transforms, 176, the model record, 44 N, and the templates: 128 and per
    // template its record in the shared array, its 7 x 7 + 15 = 64 pixel bytes and two gradient
    // arrays of 128 bytes, each a heap block.
    const uint64_t Q = F * sizeof(MotionTransform) + 176 + heapBlock(sizeof(MotionModel)) + 44 * N + 128 +
                       N * (heapBlock(sizeof(GmeTemplate)) - 16 + heapBlock(64) + 2 * heapBlock(128));
    // Models (n = 3, v = 2): the largest buffer is the rotation kind's, 1048712 + 424 + 3 n + 144 v
    // + 40 v (n - 2) = 1049513; the largest scratch the homography's, m = 8 v = 16: 8 m^2 + 56 m +
    // 128 = 3072.
    const uint64_t M = 1049513 + 3072;
    // Detection: 1200 pixels a feature, isqrt 34, step 34 >> 2 = 8: a 40 x 30 response of 32-bit
    // cells, 44 N and 1152.
    const uint64_t D = 40 * 30 * 4 + 44 * N + 1152;  // 8768
    // The spare level set: the array of L' image records and the pixels again.
    const uint64_t spare = heapBlock(L * sizeof(ComImage)) + pixels;  // 272 + 101437
    // The checkpoint, one block of parts each rounded to 16 bytes: F frame transforms, L' x F level
    // transforms, F L' + 1 feature lists of N entries and their counts, L' N template records and
    // their bytes (pixels and two gradients, 5 x 64 each), and L' model states of the largest kind:
    // a homography's record with (n - 1)^2 cells of 36 sums and 3 (n - 1) rows of 8 doubles (1624),
    // above a rotation's record with its arrays (296 + 56 + 240 + 80 + 9 = 681) and the affine
    // kind's record with its sums and parameters (56 + 4 x 15 x 8 + 2 x 6 x 8 = 632).
    const uint64_t homography = sizeof(HomographyModelState) + 4 * 36 * 8 + 3 * 2 * 8 * 8;
    const uint64_t rotation = sizeof(RotationModelState) + (3 * 2 + 1) * 8 + 2 * 120 + 2 * 40 + 3 * 3;
    const uint64_t affine = sizeof(LinearModelState) + 4 * 15 * 8 + 2 * 6 * 8;
    const uint64_t state = std::max({homography, rotation, affine});
    const uint64_t checkpoint = round16(F * sizeof(MotionTransform)) + round16(L * F * sizeof(MotionTransform)) +
                                round16((F * L + 1) * N * sizeof(GmeFeature)) + round16((F * L + 1) * 4) +
                                round16(L * N * sizeof(GmeTemplate)) + round16(L * N * 5 * 64) + round16(L * state);
    // 16384 + 4 x 32600 + 3 x 117337 + 1052585 + 8768 + 101709 + heapBlock(148816) = 1810689
    const uint64_t gme = 16384 + L * Q + F * P + M + D + spare + heapBlock(checkpoint);

    // Core: meshes, four frame slots, the searchers, the gyro record, the estimator, the box finder,
    // the grid, the lattice and 8448; then the engine's context record (82928).
    return meshes + 4 * slot + search + gyro + gme + boxFinder + grid + lattice + 8448 + sizeof(MotionEngineContext);
}

TEST(MotionEngine, BufferSizeInitialiseRefusals) {
    const uint32_t size = MotionEngine_getBufferSize(640, 480, "YVU420_SEMIPLANAR", 0);
    EXPECT_EQ(size, MotionCore_getBufferSize(640, 480, 29, -1, -1, -1, 2, 2) + sizeof(MotionEngineContext));
    // The sum worked out term by term: 4,091,723 bytes in a 64-bit build.
    EXPECT_EQ(size, workedOutBufferSize640x480());
    if (sizeof(void*) == 8) {
        EXPECT_EQ(workedOutBufferSize640x480(), 4091723u);
    }
    EXPECT_EQ(MotionEngine_getBufferSize(100, 100, "UINT8", 0), 0u);  // no level at the sizing values
    std::vector<uint8_t> buf(size);
    MotionEngineHandle e = reinterpret_cast<MotionEngineHandle>(&buf);
    EXPECT_EQ(MotionEngine_initialize(&e, buf.data(), (int32_t)sizeof(MotionEngineContext) - 1, 640, 480, "UINT8", 3),
              0xC0000000u);
    EXPECT_EQ(e, nullptr);
    // A frame smaller than the sizing needs is still initialised: 100 x 100 gives s = 100 / 160 = 0,
    // raised to 2, so 16-pixel cells and (100 / 2) / 8 + 1 = 7 columns and rows.
    EXPECT_EQ(MotionEngine_initialize(&e, buf.data(), (int32_t)size, 100, 100, "UINT8", 3), 0u);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->settings.cellWidth, 16);
    EXPECT_EQ(e->settings.cellHeight, 16);
    EXPECT_EQ(e->settings.gridColumns, 7);
    EXPECT_EQ(e->settings.gridRows, 7);
    EXPECT_EQ(e->settings.roiArea, 10000);
    EXPECT_EQ(MotionEngine_finalize(&e), 0u);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(MotionEngine_initialize(nullptr, buf.data(), (int32_t)size, 640, 480, "UINT8", 3), 0x80000001u);
    EXPECT_EQ(MotionEngine_initialize(&e, nullptr, (int32_t)size, 640, 480, "UINT8", 3), 0x80000001u);
    EXPECT_EQ(MotionEngine_initialize(&e, buf.data(), (int32_t)size, 640, 480, nullptr, 3), 0x80000001u);
    EXPECT_STREQ(MotionEngine_getVersion(), "Talvik MotionSensor Ver.2.0.3 MC1.0.17 2023/02/15");
}

TEST(MotionEngine, DefaultsAndSetters) {
    EngineInBuffer eb(1920, 1080);
    ASSERT_EQ(eb.initStatus, 0u);
    ASSERT_EQ(eb.startStatus, 0u);
    MotionEngineContext* c = eb.engine;
    EXPECT_EQ(c->settings.cellWidth, 96);
    EXPECT_EQ(c->settings.gridColumns, 21);
    EXPECT_EQ(c->settings.gridRows, 12);
    EXPECT_EQ(c->core.params.scaleDivisor, 160);
    EXPECT_EQ(c->core.params.reactivateFactor, 131072);
    EXPECT_EQ(c->core.scale, 12);
    EXPECT_EQ(c->core.levelCount, 3);
    EXPECT_EQ(c->core.boxes.sizeDivisor, 2000.0);
    EXPECT_EQ(c->core.boxes.slotCount, 2);
    EXPECT_EQ(c->core.lattice.nx, 21);
    EXPECT_EQ(c->core.lattice.ny, 13);  // 1080 / 96 rounded up, plus the far edge
    struct Refusal {
        uint32_t got, want;
    } refusals[] = {
        {MotionEngine_setBoxSensitivity(&eb.engine, 8), 0x80000010u},
        {MotionEngine_setMaxBoxes(&eb.engine, 0), 0x80000010u},
        {MotionEngine_setMaxBoxes(&eb.engine, 11), 0x80000010u},
        {MotionEngine_setThresholdOffset(&eb.engine, 6), 0x80000010u},
        {MotionEngine_setMotionAreaPercent(&eb.engine, 20, 30), 0x80000001u},
        {MotionEngine_setNumExposureBuffer(&eb.engine, 129), 0x80000001u},
        {MotionEngine_setFrameRate(nullptr, 30), 0x80000001u},
        {MotionEngine_setMaxBoxes(&eb.engine, 10), 0u},
        {MotionEngine_setBoxSensitivity(&eb.engine, 0), 0u},
        {MotionEngine_setAcceptableMotionPixel(&eb.engine, 10), 0u},
    };
    for (auto& r : refusals) EXPECT_EQ(r.got, r.want);
    EXPECT_EQ(c->core.boxes.maxBoxes, 10);
    EXPECT_EQ(c->core.boxes.sizeDivisor, 500.0);
    int32_t px = 0;
    EXPECT_EQ(MotionEngine_getAcceptableMotionPixel(&eb.engine, &px), 0u);
    EXPECT_EQ(px, 10);
}

TEST(MotionEngine, LayoutQueriesByName) {
    const char* nv21 = "YVU420_SEMIPLANAR";
    EXPECT_EQ(ComImage_getTotalSize(640, 480, nv21), 460800u);
    EXPECT_EQ(ComImage_getPlane0Size(640, 480, nv21), 307200u);
    EXPECT_EQ(ComImage_getPlane1Size(640, 480, nv21), 153600u);
    EXPECT_EQ(ComImage_getPlane0Rows(480, nv21), 480u);
    EXPECT_EQ(ComImage_getPlane1Rows(480, nv21), 240u);
    EXPECT_EQ(ComImage_getTotalSize(64, 48, "UINT8"), 3072u);
    TalvikMotionSensorImage odd{};
    odd.width = 11;
    odd.stride[0] = 10;
    EXPECT_EQ(ComImage_checkFrameStrides(&odd, 29), 0);
    odd.stride[0] = odd.stride[1] = 12;
    EXPECT_EQ(ComImage_checkFrameStrides(&odd, 29), 1);
    EXPECT_EQ(MotionEngine_alwaysOne(), 1);
}

// Frames of another size, a missing plane or a short stride are refused before anything is read.
TEST(MotionEngine, FrameChecks) {
    EngineInBuffer eb(320, 240);
    ASSERT_EQ(eb.startStatus, 0u);
    EngineScene s(320, 240);
    s.paint(0, 0);
    EXPECT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0u);
    const uint64_t seen = eb.engine->core.framesSeen;
    TalvikMotionSensorImage bad = s.frame;
    bad.width = 322;
    EXPECT_EQ(MotionEngine_calcMotionVector(&eb.engine, &bad), 0x80000001u);
    bad = s.frame;
    bad.plane[1] = nullptr;
    EXPECT_EQ(MotionEngine_calcMotionVector(&eb.engine, &bad), 0x80000001u);
    bad = s.frame;
    bad.stride[0] = 319;
    EXPECT_EQ(MotionEngine_calcMotionVector(&eb.engine, &bad), 0x80000001u);
    EXPECT_EQ(eb.engine->core.framesSeen, seen);
    double vx, vy;
    EXPECT_EQ(MotionEngine_getMotionGridVector(&eb.engine, &vx, &vy, 319, 239), 0u);
    EXPECT_EQ(MotionEngine_getMotionGridVector(&eb.engine, &vx, &vy, -1, 0), 0x80000001u);
    EXPECT_EQ(MotionEngine_getMotionGridVector(&eb.engine, &vx, &vy, 1e9, 0), 0x80000001u);
}

// A still scene moves nothing; a box moving over a still background gives moving cells, a moving
// area near the box, and a tracked motion box over it.
TEST(MotionEngine, MovingBoxOverStillBackground) {
    EngineInBuffer eb(640, 480);
    ASSERT_EQ(eb.startStatus, 0u);
    EngineScene s(640, 480);
    const int bw = 160, bh = 128;
    int boxFrames = 0, boxOnObject = 0;
    for (int k = 0; k < 24; ++k) {
        const double ox = 100 + 4.0 * k, oy = 170;
        s.paint(0, 0, ox, oy, bw, bh);
        ASSERT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0u) << k;
        ASSERT_EQ(MotionEngine_findMotionBox(&eb.engine), 0u);
        int32_t n = 0;
        ASSERT_EQ(MotionEngine_getMotionNumber(&eb.engine, &n), 0u);
        for (int i = 0; i < n; ++i) {
            int32_t r[4];
            double dx, dy;
            ASSERT_EQ(MotionEngine_getMotionBox(&eb.engine, r, &dx, &dy, i), 0u);
            ++boxFrames;
            const double cx = (r[0] + r[2]) / 2.0, cy = (r[1] + r[3]) / 2.0;
            if (cx >= ox - 32 && cx < ox + bw + 32 && cy >= oy - 32 && cy < oy + bh + 32) ++boxOnObject;
        }
        if (k >= 4) {
            EXPECT_GT(eb.engine->settings.movingEnergy, 0) << k;
            double vx, vy;
            ASSERT_EQ(MotionEngine_getMotionGridVector(&eb.engine, &vx, &vy, ox + bw / 2, oy + bh / 2), 0u);
            EXPECT_NEAR(vx, 2.0, 0.5) << k;  // half the 4-pixel step per frame
            EXPECT_NEAR(vy, 0.0, 0.5) << k;
            ASSERT_EQ(MotionEngine_getMotionGridVector(&eb.engine, &vx, &vy, 40, 40), 0u);
            EXPECT_NEAR(vx, 0.0, 0.5) << k;
        }
    }
    EXPECT_GT(boxFrames, 3);
    EXPECT_EQ(boxOnObject, boxFrames);
}

// The getters nothing in the system calls, against the state they read.
TEST(MotionEngine, CellGettersAndBoxVectorInterpolation) {
    EngineInBuffer eb(640, 480);
    ASSERT_EQ(eb.startStatus, 0u);
    EngineScene s(640, 480);
    for (int k = 0; k < 4; ++k) {
        s.paint(0, 0, 100 + 4.0 * k, 170, 160, 128);
        ASSERT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0u);
    }
    const MotionEngineSettings& st = eb.engine->settings;
    double px, py, a, b, gx, gy, rx, ry;
    ASSERT_EQ(MotionEngine_getCellPosition(&eb.engine, &px, &py, 100, 70), 0u);
    EXPECT_EQ(px, 96.0);  // 32-pixel cells: cell (3, 2)
    EXPECT_EQ(py, 64.0);
    EXPECT_EQ(MotionEngine_getCellPosition(&eb.engine, &px, &py, -1, 70), 0x80000001u);
    double dx, dy;
    int32_t ix, iy;
    const int32_t k = 3 + st.gridColumns * 2;
    ASSERT_EQ(MotionEngine_getCellInfo(&eb.engine, &dx, &dy, &ix, &iy, k), 0u);
    EXPECT_EQ(ix, 96);
    EXPECT_EQ(iy, 64);
    EXPECT_EQ(dx, eb.engine->cellVectors[2 * k] - st.meanVector[0]);
    EXPECT_EQ(MotionEngine_getCellInfo(&eb.engine, &dx, &dy, &ix, &iy, st.gridColumns * st.gridRows), 0x80000001u);
    ASSERT_EQ(MotionEngine_getMeanVerticalMotion(&eb.engine, &a, &b), 0u);
    EXPECT_EQ(a, b);
    ASSERT_EQ(MotionEngine_getMotionGridVector(&eb.engine, &gx, &gy, 180, 230), 0u);
    ASSERT_EQ(MotionEngine_getRelativeGridVector(&eb.engine, &rx, &ry, 180, 230), 0u);
    EXPECT_EQ(rx, gx - a);
    EXPECT_EQ(ry, gy);
    ASSERT_EQ(MotionEngine_getReservedA(&eb.engine, &a, &b), 0u);
    EXPECT_EQ(a, 0.0);
    // A linear field on the lattice is reproduced exactly by the bilinear interpolation.
    const AuxStore& L = eb.engine->core.lattice;
    for (int j = 0; j < L.ny; ++j)
        for (int i = 0; i < L.nx; ++i) {
            const int p = j * L.nx + i;
            eb.engine->core.boxVectors[2 * p] = L.dstX[p] / 100.0;
            eb.engine->core.boxVectors[2 * p + 1] = -L.dstY[p] / 50.0;
        }
    const double pts[][2] = {{10.5, 20.25}, {333, 101}, {639.5, 479.5}, {0, 0}};
    for (auto& q : pts) {
        double vx, vy;
        ASSERT_EQ(MotionEngine_interpolateBoxVector(&eb.engine, &vx, &vy, q[0], q[1]), 0u);
        EXPECT_NEAR(vx, q[0] / 100.0, 1e-12);
        EXPECT_NEAR(vy, -q[1] / 50.0, 1e-12);
    }
    double vx = 1, vy = 1;
    ASSERT_EQ(MotionEngine_interpolateBoxVector(&eb.engine, &vx, &vy, 700, 10), 0u);
    EXPECT_EQ(vx, 0.0);
    EXPECT_EQ(vy, 0.0);
    // Sampling over a size not taller than the step gives no motion.
    MotionDrawRecord size{640, 16, {nullptr, nullptr, nullptr}, {640, 640, 0}};
    ASSERT_EQ(MotionEngine_sampleMovingMotion(&eb.engine, &size, 16, 16), 0u);
    EXPECT_EQ(st.movingEnergy, 0.0);
    EXPECT_EQ(st.movingVector[0], 0.0);
    // Box and line drawings go into the frame.
    const std::vector<uint8_t> before = s.bytes;
    MotionDrawRecord rec{640, 480, {s.frame.plane[0], s.frame.plane[1], nullptr},
                         {s.frame.stride[0], s.frame.stride[1], 0}};
    const int32_t box[4] = {50, 50, 150, 120};
    ASSERT_EQ(MotionEngine_drawBox(&eb.engine, &rec, box), 0u);
    ASSERT_EQ(MotionEngine_drawLine(&eb.engine, &rec, 300, 300, 400, 320), 0u);
    EXPECT_NE(s.bytes, before);
}

// The heap peak after start and many frames stays within the size the engine asked for. The row
// with gyro samples runs the global-motion estimate on every frame (its analysis, tracking, model
// solves and checkpoint exchange), over 32 frames.
TEST(MotionEngine, HeapPeakWithinBufferSize) {
    struct Row {
        int w, h;
        bool gyro;
        int frames;
    } rows[] = {{640, 480, false, 6},  {1280, 720, false, 6}, {1920, 1080, false, 6},
                {1000, 1000, false, 6}, {130, 100, false, 6},  {640, 480, true, 32}};
    for (const Row& r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h) + (r.gyro ? " with gyro samples" : ""));
        EngineInBuffer eb(r.w, r.h);
        ASSERT_EQ(eb.initStatus, 0u);
        ASSERT_EQ(eb.startStatus, 0u);
        if (r.gyro) {
            ASSERT_EQ(MotionEngine_setGyroData(&eb.engine, 0.01, -0.02, 0.0, 1000000LL), 0u);
        }
        EngineScene s(r.w, r.h);
        for (int k = 0; k < r.frames; ++k) {
            s.paint(1.5 * k, 0.5 * k, 20 + 4 * k, 20, r.w / 4, r.h / 4);
            ASSERT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0u) << "frame " << k;
            ASSERT_EQ(MotionEngine_findMotionBox(&eb.engine), 0u);
            double t;
            ASSERT_EQ(MotionEngine_getTargetExposureTime(&eb.engine, &t), 0u);
        }
        EXPECT_EQ(eb.engine->core.gme.estimateCount, r.gyro ? static_cast<uint64_t>(r.frames) : 0u);
        const uint32_t peak = ComHeap_getPeakBytes(&eb.engine->heap);
        EXPECT_LE(peak + sizeof(MotionEngineContext), eb.buffer.size());
    }
}

// With gyro samples the global transform is stored on every frame: an estimate that fails keeps
// the last transform, which becomes this frame's entry of the transform ring as well; the failure
// is ORed into the result and the pyramid, search and statistics still run. A refused pyramid
// ends the frame: the frame was not stored, so there is no search on the levels of the slot it
// would have gone into, no ring step and no statistics.
TEST(MotionEngine, FailedStepsStillStoreSearchAndMeasure) {
    EngineInBuffer eb(320, 240);
    ASSERT_EQ(eb.startStatus, 0u);
    MotionCore& core = eb.engine->core;
    const MotionEngineSettings& st = eb.engine->settings;
    ASSERT_EQ(MotionEngine_setGyroData(&eb.engine, 0.0, 0.0, 0.0, 1000000LL), 0u);
    EngineScene s(320, 240);
    for (int k = 0; k < 4; ++k) {
        s.paint(1.5 * k, 0.5 * k);
        ASSERT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0u) << k;
    }
    const Mat33 last = core.currentTransform;
    ASSERT_NE(last.m[2], 0.0);  // the background moves: the estimate is no identity
    for (int e = 0; e < 9; ++e) EXPECT_EQ(core.transforms[(core.ringIndex + 2) % 3].m[e], last.m[e]) << e;
    // Frame 4: the estimator refuses (not started).
    core.gme.started = 0;
    const uint64_t seen = core.framesSeen;
    const int32_t historyIndex = st.energyHistoryIndex;
    s.paint(6.0, 2.0);
    EXPECT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0x80000002u);
    core.gme.started = 1;
    for (int e = 0; e < 9; ++e) {
        EXPECT_EQ(core.currentTransform.m[e], last.m[e]) << e;
        EXPECT_EQ(core.transforms[(core.ringIndex + 2) % 3].m[e], last.m[e]) << e;  // frame 4's entry
    }
    EXPECT_EQ(core.framesSeen, seen + 1);
    EXPECT_EQ(st.energyHistoryIndex, (historyIndex + 1) % st.energyHistoryLength);
    // Frame 5: the pyramid refuses a parameter block it cannot search with; the frame ends there.
    const int32_t window = core.params.matchWindow;
    const uint32_t newest = core.newestSlot;
    core.params.matchWindow = 8;
    s.paint(7.5, 2.5);
    EXPECT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0x80000001u);
    core.params.matchWindow = window;
    EXPECT_EQ(core.framesSeen, seen + 1);
    EXPECT_EQ(core.newestSlot, newest);
    EXPECT_EQ(st.energyHistoryIndex, (historyIndex + 1) % st.energyHistoryLength);
}

// Identical fields for worker counts 1, 2 and 3.
TEST(MotionEngine, WorkerCountDoesNotChangeResults) {
    std::vector<double> first;
    for (int workers : {1, 2, 3}) {
        EngineInBuffer eb(320, 240, "YVU420_SEMIPLANAR", workers);
        ASSERT_EQ(eb.startStatus, 0u);
        poolEverySearchIteration(eb.engine);
        EngineScene s(320, 240);
        for (int k = 0; k < 6; ++k) {
            s.paint(0.7 * k, -0.4 * k, 100 + 3 * k, 80, 80, 64);
            ASSERT_EQ(MotionEngine_calcMotionVector(&eb.engine, &s.frame), 0u);
        }
        const MotionEngineSettings& st = eb.engine->settings;
        std::vector<double> v(eb.engine->cellVectors, eb.engine->cellVectors + 2 * st.gridColumns * st.gridRows);
        v.push_back(st.movingEnergy);
        v.push_back(st.movingArea);
        if (first.empty())
            first = v;
        else
            EXPECT_EQ(v, first) << workers;
    }
}

// The gyro state is the quaternion of the last integrated rotation: zero after start, then a
// rotation by -theta about the clamped angle's axis. A constant rate v over samples 1 ms apart at
// 0..40 ms gives the window [0, 40 ms] (the span exceeds 1/30 s) and the integral v * 41 ms: the
// full window plus the doubled last millisecond.
TEST(MotionEngine, GyroStateIsTheIntegratedQuaternion) {
    EngineInBuffer eb(640, 480);
    ASSERT_EQ(eb.startStatus, 0u);
    double q[4] = {7, 7, 7, 7};
    ASSERT_EQ(MotionEngine_getGyroState(&eb.engine, &q[0], &q[1], &q[2], &q[3]), 0u);
    for (double v : q) EXPECT_EQ(v, 0.0);
    // Refusals leave the outputs alone.
    double r[4] = {5, 5, 5, 5};
    EXPECT_EQ(MotionEngine_getGyroState(nullptr, &r[0], &r[1], &r[2], &r[3]), 0x80000001u);
    MotionEngineHandle none = nullptr;
    EXPECT_EQ(MotionEngine_getGyroState(&none, &r[0], &r[1], &r[2], &r[3]), 0x80000001u);
    EXPECT_EQ(MotionEngine_getGyroState(&eb.engine, &r[0], nullptr, &r[2], &r[3]), 0x80000001u);
    EXPECT_EQ(MotionEngine_getGyroState(&eb.engine, &r[0], &r[1], &r[2], nullptr), 0x80000001u);
    for (double v : r) EXPECT_EQ(v, 5.0);

    const double rate[3] = {6.0, -2.5, 1.0};
    for (int k = 0; k <= 40; ++k)
        ASSERT_EQ(MotionEngine_setGyroData(&eb.engine, rate[0], rate[1], rate[2], 1000000LL * k), 0u);
    ASSERT_EQ(MotionGyro_integrate(&eb.engine->core.gyro), 0u);
    ASSERT_EQ(MotionEngine_getGyroState(&eb.engine, &q[0], &q[1], &q[2], &q[3]), 0u);
    double a[3], theta2 = 0;
    for (int c = 0; c < 3; ++c) {
        a[c] = std::min(0.2, std::max(-0.2, rate[c] * 0.041));
        theta2 += a[c] * a[c];
    }
    const double theta = std::sqrt(theta2);
    ASSERT_EQ(a[0], 0.2);  // x is clamped
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(q[c], a[c] / theta * std::sin(-theta / 2), 1e-12) << c;
    EXPECT_NEAR(q[3], std::cos(-theta / 2), 1e-12);
    EXPECT_NEAR(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3], 1.0, 1e-12);

    // A still second later, no rotation: the identity quaternion.
    for (int k = 1000; k <= 1040; ++k) ASSERT_EQ(MotionEngine_setGyroData(&eb.engine, 0, 0, 0, 1000000LL * k), 0u);
    ASSERT_EQ(MotionGyro_integrate(&eb.engine->core.gyro), 0u);
    ASSERT_EQ(MotionEngine_getGyroState(&eb.engine, &q[0], &q[1], &q[2], &q[3]), 0u);
    EXPECT_EQ(q[0], 0.0);
    EXPECT_EQ(q[1], 0.0);
    EXPECT_EQ(q[2], 0.0);
    EXPECT_EQ(q[3], 1.0);
}

}  // namespace
