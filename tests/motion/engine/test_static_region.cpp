/*
 * Tests a static-region detector on a 64 x 48 frame with a 9 x 7 grid of cells. prepareImages
 * scores each cell from its five hypothesis costs, and each call moves a score an eighth of the
 * way toward its target. markCells turns the scores into a mask: 255 for a marked cell, 128 for
 * its neighbours, 0 elsewhere, plus a detected flag. prepareFeatures then blends noise into the
 * blocks of flagged cells, and pinMesh pins mesh vertices from the same mask. The Detector fixture
 * constructs and starts a detector on its own heap, then destroys it when it goes out of scope.
 */
#include <gtest/gtest.h>

#include <set>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/StaticRegionDetector.h"

namespace {

struct Detector {
    ModelsHeap h{2u << 20};
    StaticRegionDetector d;
    Detector(int w, int hgt) {
        EXPECT_EQ(StaticRegionDetector_construct(&d, &h.heap), 0u);
        EXPECT_EQ(StaticRegionDetector_start(&d, w, hgt, nullptr), 0u);
    }
    ~Detector() { EXPECT_EQ(StaticRegionDetector_destroy(&d), 0u); }
    // The score plane holds int32 values. The row offset is in bytes (i times stride0), then the
    // cast indexes column k, so arguments go column first, row second.
    int32_t& score(int k, int i) { return reinterpret_cast<int32_t*>(d.score.plane0 + i * d.score.stride0)[k]; }
    uint8_t mask(int k, int i) { return d.mask.plane0[i * d.mask.stride0 + k]; }
};

TEST(StaticRegion, IdenticalFlatFramesGiveTheBaseScore) {
    Detector t(64, 48);
    // 9 x 7 matches one cell per point of an 8-pixel lattice, counting both edges: 64/8 + 1 and
    // 48/8 + 1.
    EXPECT_EQ(t.d.cols, 9);
    EXPECT_EQ(t.d.rows, 7);
    ComImage f = makeImage(&t.h.heap, 64, 48);
    memset(f.plane0, 90, (size_t)f.stride0 * 48);
    // Both pairs point at the same flat frame, so every hypothesis compares identical pixels and
    // all five costs are zero.
    const ComImage* a[2] = {&f, &f};
    const ComImage* b[2] = {&f, &f};
    ASSERT_EQ(MotionCore_prepareImages(&t.d, a, b), 0u);
    for (int i = 0; i < t.d.rows; ++i)
        for (int k = 0; k < t.d.cols; ++k) {
            for (int j = 0; j < 5; ++j) EXPECT_EQ(reinterpret_cast<int32_t*>(t.d.cellCost[j].plane0 + i * t.d.cellCost[j].stride0)[k], 0);
            // Zero costs leave each cell at the same base score, well below the marking threshold,
            // so no cell is marked.
            EXPECT_EQ(t.score(k, i), -162);
            EXPECT_EQ(t.mask(k, i), 0);
        }
    EXPECT_EQ(t.d.detected, 0);
    EXPECT_EQ(t.d.frameCount, 1u);
    // A score of 1000 decays by an eighth of the difference: 1000 + (-2296) / 8 = 713.
    t.score(3, 3) = 1000;
    ASSERT_EQ(MotionCore_prepareImages(&t.d, a, b), 0u);
    EXPECT_EQ(t.score(3, 3), 713);
    // A null first pair is refused with an error status.
    EXPECT_EQ(MotionCore_prepareImages(&t.d, nullptr, b), 0x80000001u);
    // Identical textured frames: still everywhere, every moving hypothesis costs more, so every
    // cell is marked; that covers more than an eighth of the grid, so nothing is detected.
    fillRandom(&f, 4);
    ASSERT_EQ(MotionCore_prepareImages(&t.d, a, b), 0u);
    EXPECT_GT(t.score(4, 3), 0);
    EXPECT_EQ(t.mask(4, 3), 255);
    EXPECT_EQ(t.d.detected, 0);
    ComImage_destroy(&f);
}

TEST(StaticRegion, SingleCellMarkedFromThePenaltyThreshold) {
    // 20735 lies just under the threshold, 20736 on it and 100000 far above it, which shows the
    // threshold itself marks. Every other cell sits at -1296 and stays unmarked.
    for (int s : {20735, 20736, 100000}) {
        Detector t(64, 48);
        for (int i = 0; i < t.d.rows; ++i)
            for (int k = 0; k < t.d.cols; ++k) t.score(k, i) = -1296;
        t.score(4, 3) = s;
        ASSERT_EQ(StaticRegionDetector_markCells(&t.d), 0u);
        EXPECT_EQ(t.mask(4, 3), s >= 20736 ? 255 : 0) << s;
        EXPECT_EQ(t.d.detected, s >= 20736 ? 1 : 0);
        if (s >= 20736) {
            // One marked cell is under an eighth of the 63 cells, so it counts as detected. Its
            // eight neighbours are set to 128, while a far corner stays 0.
            for (int i = 2; i <= 4; ++i)
                for (int k = 3; k <= 5; ++k)
                    if (i != 3 || k != 4) {
                        EXPECT_EQ(t.mask(k, i), 128);
                    }
            EXPECT_EQ(t.mask(0, 0), 0);
        }
    }
}

// Four columns make 28 of 63 cells, more than an eighth. Detection is refused, and no neighbour
// gets 128.
TEST(StaticRegion, TooManyMarksAreNotFilledOrDilated) {
    Detector t(64, 48);
    for (int i = 0; i < t.d.rows; ++i)
        for (int k = 0; k < t.d.cols; ++k) t.score(k, i) = (k < 4) ? 200000 : -1296;
    ASSERT_EQ(StaticRegionDetector_markCells(&t.d), 0u);
    EXPECT_EQ(t.d.detected, 0);
    std::set<int> values;
    for (int i = 0; i < t.d.rows; ++i)
        for (int k = 0; k < t.d.cols; ++k) values.insert(t.mask(k, i));
    EXPECT_EQ(values.count(128), 0u);
    EXPECT_EQ(values.count(255), 1u);
}

// The read spans 60 x 40, beyond the 50 x 30 frame. Two detectors of equal size must yield the
// same three-valued noise.
TEST(StaticRegion, NoiseTextureIsFixed) {
    Detector a(50, 30), b(50, 30);
    std::set<int> values;
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 60; ++x) {
            uint8_t v = a.d.noise.plane0[y * a.d.noise.stride0 + x];
            values.insert(v);
            ASSERT_EQ(v, b.d.noise.plane0[y * b.d.noise.stride0 + x]);
        }
    for (int v : values) EXPECT_TRUE(v == 0 || v == 128 || v == 255) << v;
    EXPECT_GE(values.size(), 2u);
}

TEST(StaticRegion, FreezeAndPin) {
    Detector t(64, 48);
    for (int i = 0; i < t.d.rows; ++i)
        for (int k = 0; k < t.d.cols; ++k) t.score(k, i) = -1296;
    t.score(4, 3) = 100000;
    ASSERT_EQ(StaticRegionDetector_markCells(&t.d), 0u);
    ComImage work = makeImage(&t.h.heap, 64, 48), l0[4];
    fillRandom(&work, 1);
    ComImage* levels[4][1];
    for (int j = 0; j < 4; ++j) {
        l0[j] = makeImage(&t.h.heap, 64, 48);
        fillRandom(&l0[j], 10 + j);
        levels[j][0] = &l0[j];
    }
    const ComImage* wa[2] = {&work, &work};
    // The blend's work pixels come from frames[1].
    t.d.frames[1] = wa[1];
    ComImage* const* a[2] = {levels[1], levels[0]};
    ComImage* const* b[2] = {levels[2], levels[3]};
    int32_t flag = 0;
    ASSERT_EQ(MotionCore_prepareFeatures(&t.d, a, b, &flag), 0u);
    EXPECT_EQ(flag, 1);
    // Cell (3, 2) is a neighbour (128): its block 20..28 x 12..20 is frozen in all four frames.
    for (int j = 0; j < 4; ++j) {
        int x = 22, y = 14;
        // The frozen value is a rounded quarter blend of noise, read 5 pixels down and right, with
        // the work pixel. For example, noise 128 and work 100 give (128 + 300 + 2) >> 2 = 107.
        int want = (t.d.noise.plane0[(y + 5) * t.d.noise.stride0 + x + 5] + 3 * work.plane0[y * work.stride0 + x] + 2) >> 2;
        EXPECT_EQ(l0[j].plane0[y * l0[j].stride0 + x], want);
    }
    MotionMesh m;
    MotionMesh_construct(&m, &t.h.heap);
    MotionMesh_create(&m, 64, 48, 8, 8);
    // Every vertex gets prior 5, so a touched vertex shows residual -5 and an untouched one keeps
    // 0.
    for (int i = 0; i < m.cols * m.rows; ++i) m.vertices[i].prior[0] = 5;
    ASSERT_EQ(StaticRegionDetector_pinMesh(&t.d, &m, 0), 0u);
    // The vertex of the static cell is pinned. The neighbour vertex (3, 2) gets the residual
    // without the pin, and vertex 0, outside the neighbourhood, is unchanged.
    EXPECT_EQ(m.vertices[3 * m.cols + 4].pinned, 1);
    EXPECT_EQ(m.vertices[3 * m.cols + 4].residual[0], -5);
    EXPECT_EQ(m.vertices[2 * m.cols + 3].pinned, 0);
    EXPECT_EQ(m.vertices[2 * m.cols + 3].residual[0], -5);
    EXPECT_EQ(m.vertices[0].residual[0], 0);
    MotionMesh_destroy(&m);
    for (ComImage& im : l0) ComImage_destroy(&im);
    ComImage_destroy(&work);
}

}  // namespace
