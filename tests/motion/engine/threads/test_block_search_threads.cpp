/*
 * Checks that a block-search level gives the same vertex field, byte for byte, on the calling
 * thread as on pools of one and four workers. Each pool is also run with its active-vertex
 * threshold dropped to zero. searchField builds the parameters, mesh and level in the order
 * construct, setPool, start, setFrames, resetMasks, then runs every pass, so each run starts from
 * a fresh level.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "../../models/ModelsTestSupport.h"
#include "motion/engine/MotionBlockSearch.h"

namespace {

// The search field after all passes over one level, with or without a pool of `workers`; with
// `everyIterationPooled` the pool runs every iteration, however few vertices are active.
std::vector<MotionVertex> searchField(ModelsHeap& mem, ComWorkerPool* pool, const ComImage* frames,
                                      bool everyIterationPooled = false) {
    MotionCoreParams p;
    MotionCoreParams_setConstruction(&p);
    MotionCoreParams_setEngine(&p);
    MotionMesh mesh;
    MotionMesh_construct(&mesh, &mem.heap);
    EXPECT_EQ(MotionMesh_create(&mesh, frames[0].width, frames[0].height, 8, 8), 0u);
    BlockSearchLevel level;
    EXPECT_EQ(BlockSearchLevel_construct(&level, &mem.heap), 0u);
    BlockSearchLevel_setPool(&level, pool);
    // Zero lowers the threshold below which iterations stay off the pool, so the pool takes even
    // the final iterations.
    if (everyIterationPooled) level.poolMinActive = 0;
    EXPECT_EQ(BlockSearchLevel_start(&level, &mesh, p.halfStep, &p), 0u);
    const ComImage* A[2] = {&frames[0], &frames[1]};
    const ComImage* B[2] = {&frames[2], &frames[3]};
    EXPECT_EQ(BlockSearchLevel_setFrames(&level, A, B, 2, 2), 0u);
    BlockSearchLevel_resetMasks(&level);
    uint32_t residual;
    EXPECT_EQ(MotionCore_searchLevelPasses(&level, &residual), 0u);
    // The vertices are copied out before the level and mesh are destroyed, because the vector must
    // outlive them.
    std::vector<MotionVertex> out(mesh.vertices, mesh.vertices + mesh.cols * mesh.rows);
    EXPECT_EQ(BlockSearchLevel_destroy(&level), 0u);
    MotionMesh_destroy(&mesh);
    return out;
}

TEST(BlockSearchThreads, PoolOfFourEqualsCallingThread) {
    ModelsHeap mem{16u << 20};
    ComImage frames[4];
    // Each frame shifts the pattern by +0.3t in x and -0.2t in y. For example, frame 1 (t = 1.5)
    // moves 0.45 right and 0.3 up, so the search has sub-pixel motion to find.
    const double t[4] = {0.5, 1.5, -0.5, -1.5};
    for (int k = 0; k < 4; ++k) {
        frames[k] = makeImage(&mem.heap, 160, 96);
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 160; ++x) {
                double xx = x - 0.3 * t[k], yy = y + 0.2 * t[k];
                double v = 128 + 60 * std::sin(0.5 * xx + 0.3 * yy) + 50 * std::sin(0.4 * yy - 0.2 * xx);
                // Both sines together keep v within 128 ± 110, so the cast to uint8_t never wraps.
                frames[k].plane0[(size_t)y * frames[k].stride0 + x] = (uint8_t)std::lround(v);
            }
    }
    std::vector<MotionVertex> serial = searchField(mem, nullptr, frames);
    for (int workers : {1, 4}) {
        ModelsPool pool(&mem.heap, workers);
        for (bool everyIteration : {false, true}) {
            std::vector<MotionVertex> pooled = searchField(mem, pool.pool, frames, everyIteration);
            ASSERT_EQ(serial.size(), pooled.size());
            // Exact equality is required, with no tolerance: splitting work across threads must
            // not change any result.
            EXPECT_EQ(0, memcmp(serial.data(), pooled.data(), serial.size() * sizeof(MotionVertex)))
                << workers << " " << everyIteration;
        }
    }
    for (auto& f : frames) ComImage_destroy(&f);
}

}  // namespace
