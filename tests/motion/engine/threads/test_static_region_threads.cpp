/*
 * Checks that the static-region detector gives the same bytes with and without a worker pool. The
 * same four random frames go through three prepare calls on a serial detector and on one given a
 * four-worker pool. Its mask, five cost planes and paths are then compared.
 */
#include <gtest/gtest.h>

#include "../../models/ModelsTestSupport.h"
#include "motion/engine/StaticRegionDetector.h"

namespace {

// Measuring, scanning and marking on a pool give the bytes of the serial run.
TEST(StaticRegionThreads, PoolAndSerialDetectionsAgree) {
    ModelsHeap h(32u << 20);
    ModelsPool pool(&h.heap, 4);
    ComImage f[4];
    for (int i = 0; i < 4; ++i) {
        f[i] = makeImage(&h.heap, 96, 64);
        fillRandom(&f[i], 100 + i);
    }
    std::vector<uint8_t> masks[2], costs[2];
    for (int run = 0; run < 2; ++run) {
        StaticRegionDetector d;
        ASSERT_EQ(StaticRegionDetector_construct(&d, &h.heap), 0u);
        // Only the second run gets the pool, so run 0 is the serial reference.
        if (run == 1) StaticRegionDetector_setPool(&d, pool.pool);
        ASSERT_EQ(StaticRegionDetector_start(&d, 96, 64, nullptr), 0u);
        const ComImage* a[2] = {&f[0], &f[1]};
        const ComImage* b[2] = {&f[2], &f[3]};
        for (int k = 0; k < 3; ++k) ASSERT_EQ(MotionCore_prepareImages(&d, a, b), 0u);
        masks[run] = rowsOf(d.mask);
        for (int j = 0; j < 5; ++j) {
            // Cost planes and paths are read at 4 bytes a pixel and appended to one buffer per
            // run.
            std::vector<uint8_t> c = rowsOf(d.cellCost[j], 4);
            costs[run].insert(costs[run].end(), c.begin(), c.end());
        }
        std::vector<uint8_t> p = rowsOf(d.paths, 4);
        costs[run].insert(costs[run].end(), p.begin(), p.end());
        ASSERT_EQ(StaticRegionDetector_destroy(&d), 0u);
    }
    EXPECT_EQ(masks[0], masks[1]);
    EXPECT_EQ(costs[0], costs[1]);
    for (ComImage& im : f) ComImage_destroy(&im);
}

}  // namespace
