#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/MotionCore.h"

namespace {

double texture(double x, double y) {
    return 128.0 + 45.0 * std::sin(0.13 * x + 0.05 * y) + 40.0 * std::sin(0.09 * y - 0.07 * x + 1.0) +
           25.0 * std::sin(0.21 * x + 0.17 * y + 2.0);
}

void paint(ComImage* im, double tx, double ty) {
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->width; ++x)
            im->plane0[(size_t)y * im->stride0 + x] =
                (uint8_t)std::lround(std::min(255.0, std::max(0.0, texture(x - tx, y - ty))));
}

struct CoreFixture {
    ModelsHeap mem{64u << 20};
    MotionCore core{};
    CoreFixture() {
        EXPECT_EQ(MotionCore_construct(&core, &mem.heap), 0u);
        MotionCoreParams_setEngine(&core.params);
    }
    ~CoreFixture() { EXPECT_EQ(MotionCore_destroy(&core), 0u); }
    uint32_t frame(const ComImage* im, MotionMesh* grid) {
        uint32_t st = MotionCore_buildPyramid(&core, im);
        if (!st) st = MotionCore_searchBlocks(&core);
        if (!st) st = MotionCore_collectGridVectors(&core, grid);
        return st;
    }
};

TEST(MotionCore, BufferSizeAndStartRefusals) {
    // The engine's call: construction values; a longer side below 128 has no level.
    EXPECT_EQ(MotionCore_getBufferSize(120, 90, 60, -1, -1, -1, 2, 2), 0xFFFFFFFFu);
    EXPECT_EQ(MotionCore_getBufferSize(127, 127, 60, -1, -1, -1, 2, 2), 0xFFFFFFFFu);
    for (auto wh : {std::make_pair(640, 480), std::make_pair(1920, 1080), std::make_pair(130, 100)}) {
        uint32_t b = MotionCore_getBufferSize(wh.first, wh.second, 60, -1, -1, -1, 2, 2);
        EXPECT_NE(b, 0xFFFFFFFFu);
        EXPECT_GT(b, (uint32_t)(221696 + 24576));
    }
    CoreFixture f;
    const int bad[][2] = {{2, 1}, {3, 3}, {0, 0}};
    for (auto& b : bad) EXPECT_EQ(MotionCore_start(&f.core, 640, 480, 60, b[0], b[1]), 0x80000001u) << b[0];
    f.core.params.matchWindow = 8;
    EXPECT_EQ(MotionCore_start(&f.core, 640, 480, 60, 2, 2), 0x80000001u);
    f.core.params.matchWindow = 7;
    // Engine values: a working side below 40 has no level (longer frame side below 80).
    EXPECT_EQ(MotionCore_start(&f.core, 78, 60, 60, 2, 2), 0x80000001u);
    ASSERT_EQ(MotionCore_start(&f.core, 640, 480, 60, 2, 2), 0u);
    EXPECT_EQ(f.core.scale, 4);
    EXPECT_EQ(f.core.levelCount, 3);
    EXPECT_EQ(f.core.levels.count, 3);
    EXPECT_EQ(MotionCore_start(nullptr, 640, 480, 60, 2, 2), 0x80000001u);
}

// The first frame fills the whole ring: every slot holds its level images too, so that the search
// of the next frames (whose list B still reads the first frame in two slots) reads the first
// frame's pyramid at every level.
TEST(MotionCore, FirstFrameFillsEverySlotsPyramid) {
    CoreFixture f;
    ASSERT_EQ(MotionCore_start(&f.core, 640, 480, 60, 2, 2), 0u);
    ASSERT_GE(f.core.levelCount, 2);
    // Slots that still hold another frame's pyramid from an earlier start.
    ModelsHeap other;
    ComImage old = makeImage(&other.heap, 640, 480);
    paint(&old, 17, 9);
    ASSERT_EQ(MotionCore_buildPyramid(&f.core, &old), 0u);
    for (int k = 0; k < 4; ++k) ASSERT_EQ(MotionCore_buildLevelImages(&f.core.frames[k]), 0u);
    ASSERT_EQ(MotionCore_start(&f.core, 640, 480, 60, 2, 2), 0u);
    ComImage im = makeImage(&other.heap, 640, 480);
    paint(&im, 0, 0);
    ASSERT_EQ(MotionCore_buildPyramid(&f.core, &im), 0u);
    for (int k = 1; k < 4; ++k)
        for (int l = 0; l < f.core.levelCount; ++l)
            EXPECT_EQ(rowsOf(f.core.frames[k].levelImages[l]), rowsOf(f.core.frames[0].levelImages[l]))
                << "slot " << k << " level " << l;
    ComImage_destroy(&old);
    ComImage_destroy(&im);
}

// Transforms in working coordinates are scaled into full resolution; the ring slots follow the
// frame; a stored transform makes later searches start from the ring.
TEST(MotionCore, TransformRing) {
    CoreFixture f;
    ASSERT_EQ(MotionCore_start(&f.core, 640, 480, 60, 2, 2), 0u);
    Mat33 T;
    Mat33_setIdentity(&T);
    T.m[2] = 3;
    EXPECT_EQ(MotionCore_storeTransformAt(&f.core, &T, 1), 0u);
    EXPECT_EQ(f.core.transforms[2].m[2], 3.0);
    EXPECT_EQ(f.core.haveGlobalTransform, 0u);
    EXPECT_EQ(MotionCore_storeGlobalTransform(&f.core, &T), 0u);
    EXPECT_EQ(f.core.transforms[0].m[2], 3.0);
    EXPECT_EQ(f.core.haveGlobalTransform, 1u);
    EXPECT_EQ(MotionCore_storeGlobalTransform(&f.core, nullptr), 0x80000001u);
    EXPECT_EQ(MotionCore_storeTransformAt(&f.core, &T, 3), 0x80000001u);
}

// A camera panning at a known speed: after the warm-up the level-0 field, in full-resolution
// pixels, is half the frame-to-frame displacement on the inner vertices; the first two frames
// report the seeded (zero) field; the first frame fills every ring slot.
TEST(MotionCore, PanningSceneGivesHalfTheDisplacement) {
    struct Case {
        double ux, uy;  // full-resolution pixels per frame
    } cases[] = {{2.0, 0.0}, {-1.0, 1.5}};
    for (const Case& c : cases) {
        CoreFixture f;
        ASSERT_EQ(MotionCore_start(&f.core, 640, 480, 60, 2, 2), 0u);
        MotionMesh grid;
        MotionMesh_construct(&grid, &f.mem.heap);
        ComImage im = makeImage(&f.mem.heap, 640, 480);
        for (int k = 0; k < 8; ++k) {
            paint(&im, c.ux * k, c.uy * k);
            ASSERT_EQ(f.frame(&im, &grid), 0u) << k;
            if (k == 0) {
                for (int s = 1; s < 4; ++s)
                    EXPECT_EQ(rowsOf(f.core.frames[s].work), rowsOf(f.core.frames[0].work)) << s;
            }
            if (k < 2) {
                for (int i = 0; i < grid.cols * grid.rows; ++i) EXPECT_EQ(grid.vertices[i].residual[0], 0);
            }
        }
        EXPECT_EQ(grid.width, 640);
        EXPECT_EQ(grid.cellWidth, 32);
        EXPECT_EQ(grid.cols, 21);
        EXPECT_EQ(grid.rows, 16);
        std::vector<double> ex, ey;
        for (int y = 2; y + 2 < grid.rows; ++y)
            for (int x = 2; x + 2 < grid.cols; ++x) {
                ex.push_back(grid.vertices[y * grid.cols + x].residual[0] / 32768.0);
                ey.push_back(grid.vertices[y * grid.cols + x].residual[1] / 32768.0);
            }
        std::nth_element(ex.begin(), ex.begin() + ex.size() / 2, ex.end());
        std::nth_element(ey.begin(), ey.begin() + ey.size() / 2, ey.end());
        // One vector unit is s / 16 = 0.25 full-resolution pixels.
        EXPECT_NEAR(ex[ex.size() / 2], c.ux / 2, 0.25) << c.ux;
        EXPECT_NEAR(ey[ey.size() / 2], c.uy / 2, 0.25) << c.uy;
        // Outer vertices sit on the frame border.
        EXPECT_EQ(grid.vertices[grid.cols - 1].base[0], 640 << 15);
        ComImage_destroy(&im);
        MotionMesh_destroy(&grid);
    }
}

TEST(MotionCore, BoxesThroughTheCore) {
    CoreFixture f;
    ASSERT_EQ(MotionCore_start(&f.core, 640, 480, 60, 2, 2), 0u);
    const int32_t roi[4] = {0, 0, 640, 480};
    ASSERT_EQ(MotionCore_startMotionBoxes(&f.core, roi, 32), 0u);
    const int cols = f.core.lattice.nx, rows = f.core.lattice.ny;
    ASSERT_EQ(cols, 21);
    ASSERT_EQ(rows, 16);
    // Everything moving: the flag rises every call and from the third call the boxes are cleared.
    for (int i = 0; i < cols * rows; ++i) f.core.boxVectors[2 * i] = 5.0;
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(MotionCore_findMotionBoxes(&f.core), 0u);
        EXPECT_EQ(f.core.finderFlags & 1u, 1u);
        EXPECT_EQ(f.core.globalMotionRun, (uint32_t)k + 1);
    }
    for (int i = 0; i < cols * rows; ++i) f.core.boxVectors[2 * i] = 0.0;
    ASSERT_EQ(MotionCore_findMotionBoxes(&f.core), 0u);
    EXPECT_EQ(f.core.globalMotionRun, 0u);
    int32_t n = -1;
    ASSERT_EQ(MotionCore_getMotionCount(&f.core, &n), 0u);
    EXPECT_EQ(n, 0);
    int32_t r[4];
    double dx, dy;
    EXPECT_EQ(MotionCore_getMotionBox(&f.core, r, &dx, &dy, 0), 0x80000001u);
    EXPECT_EQ(MotionCore_predictBox(&f.core, 0, 2), 0x80000002u);
    EXPECT_EQ(MotionCore_setMaxBoxes(&f.core, 17), 0x80000001u);
}

}  // namespace
