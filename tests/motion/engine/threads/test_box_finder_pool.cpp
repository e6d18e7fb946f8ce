#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "../BoxFinderFixture.h"
#include "../../models/ModelsTestSupport.h"
#include "motion/engine/StaticRegionDetector.h"

namespace {

// One update's reported boxes, directions, ids, track lengths and the strength image.
struct PoolBoxRecord {
    std::vector<int32_t> ints;
    std::vector<double> dirs;
    bool operator==(const PoolBoxRecord& o) const { return ints == o.ints && dirs == o.dirs; }
};

PoolBoxRecord poolRecordOf(BoxFinderFixture& t) {
    PoolBoxRecord r;
    int32_t n = 0;
    EXPECT_EQ(MotionBoxFinder_getCount(&t.f, &n), 0u);
    r.ints.push_back(n);
    for (int i = 0; i < n; ++i) {
        int32_t b[4], id = -1, len = 0;
        double dx = 0, dy = 0;
        EXPECT_EQ(MotionBoxFinder_getBox(&t.f, b, &dx, &dy, i), 0u);
        EXPECT_EQ(MotionBoxFinder_getTrackId(&t.f, &id, i), 0u);
        EXPECT_EQ(MotionBoxFinder_getTrackLength(&t.f, &len, i), 0u);
        r.ints.insert(r.ints.end(), {b[0], b[1], b[2], b[3], id, len});
        r.dirs.push_back(dx);
        r.dirs.push_back(dy);
    }
    const std::vector<uint8_t> s = rowsOf(t.f.strength, 4);
    for (size_t i = 0; i + 3 < s.size(); i += 4) {
        int32_t v;
        memcpy(&v, &s[i], 4);
        r.ints.push_back(v);
    }
    return r;
}

// Two blobs moving apart over the lattice, twelve updates: the finder on a started pool (its
// strength bands, search bands and box refinements run as pool jobs) reports exactly what it
// reports on the calling thread, update by update.
TEST(BoxFinderPool, PoolJobsGiveTheSerialBoxes) {
    std::vector<PoolBoxRecord> runs[2];
    for (int run = 0; run < 2; ++run) {
        BoxFinderFixture t(4);
        ModelsPool pool(&t.mem.heap, 3);
        if (run == 1) ASSERT_EQ(MotionBoxFinder_setPool(&t.f, pool.pool), 0u);
        for (int k = 0; k < 12; ++k) {
            std::fill(t.vec.begin(), t.vec.end(), 0.0);
            for (int j = 0; j < t.rows; ++j)
                for (int i = 0; i < t.cols; ++i) {
                    const int x = t.lattice.dstX[j * t.cols + i], y = t.lattice.dstY[j * t.cols + i];
                    double* v = &t.vec[2 * (j * t.cols + i)];
                    if (x >= 96 + 6 * k && x < 224 + 6 * k && y >= 96 && y < 224) v[0] = 3.0;
                    if (x >= 380 - 4 * k && x < 508 - 4 * k && y >= 256 && y < 384) {
                        v[0] = -2.0;
                        v[1] = 1.5;
                    }
                }
            ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
            runs[run].push_back(poolRecordOf(t));
        }
        ASSERT_EQ(MotionBoxFinder_setPool(&t.f, nullptr), 0u);
    }
    int withBoxes = 0;
    for (size_t k = 0; k < runs[0].size(); ++k) {
        EXPECT_TRUE(runs[0][k] == runs[1][k]) << "update " << k;
        withBoxes += runs[0][k].ints[0] > 0;
    }
    EXPECT_GT(withBoxes, 3);  // detection, search and refinement really ran
}

// Frozen blocks of the static-region detector written by pool jobs are those of the serial run
// and follow the freezing rule (noise + 3 work + 2) / 4 in cells next to a static one.
TEST(StaticRegionPool, FeatureJobsFreezeLikeTheSerialRun) {
    std::vector<uint8_t> out[2][4];
    for (int run = 0; run < 2; ++run) {
        ModelsHeap h(4u << 20);
        ModelsPool pool(&h.heap, 3);
        StaticRegionDetector d;
        ASSERT_EQ(StaticRegionDetector_construct(&d, &h.heap), 0u);
        if (run == 1) ASSERT_EQ(StaticRegionDetector_setPool(&d, pool.pool), 0u);
        ASSERT_EQ(StaticRegionDetector_start(&d, 64, 48, nullptr), 0u);
        for (int i = 0; i < d.rows; ++i)
            for (int k = 0; k < d.cols; ++k)
                reinterpret_cast<int32_t*>(d.score.plane0 + i * d.score.stride0)[k] = -1296;
        reinterpret_cast<int32_t*>(d.score.plane0 + 3 * d.score.stride0)[4] = 100000;
        ASSERT_EQ(StaticRegionDetector_markCells(&d), 0u);
        ASSERT_EQ(d.detected, 1);
        ComImage work = makeImage(&h.heap, 64, 48), l0[4];
        fillRandom(&work, 1);
        ComImage* levels[4][1];
        for (int j = 0; j < 4; ++j) {
            l0[j] = makeImage(&h.heap, 64, 48);
            fillRandom(&l0[j], 10 + j);
            levels[j][0] = &l0[j];
        }
        d.frames[1] = &work;
        ComImage* const* a[2] = {levels[1], levels[0]};
        ComImage* const* b[2] = {levels[2], levels[3]};
        int32_t flag = 0;
        ASSERT_EQ(MotionCore_prepareFeatures(&d, a, b, &flag), 0u);
        EXPECT_EQ(flag, 1);
        for (int j = 0; j < 4; ++j) {
            // Cell (3, 2) neighbours the static cell: its block 20..28 x 12..20 is frozen.
            for (int y = 12; y <= 20; ++y)
                for (int x = 20; x <= 28; ++x) {
                    const int want = (d.noise.plane0[(y + 5) * d.noise.stride0 + x + 5] + 3 * work.plane0[y * work.stride0 + x] + 2) >> 2;
                    ASSERT_EQ(l0[j].plane0[y * l0[j].stride0 + x], want) << run << " " << j;
                }
            out[run][j] = rowsOf(l0[j]);
        }
        ASSERT_EQ(StaticRegionDetector_destroy(&d), 0u);
        for (ComImage& im : l0) ComImage_destroy(&im);
        ComImage_destroy(&work);
    }
    for (int j = 0; j < 4; ++j) EXPECT_EQ(out[0][j], out[1][j]) << j;
}

}  // namespace
