#include <gtest/gtest.h>

#include <cmath>

#include "../ModelsTestSupport.h"
#include "motion/models/WarpQuad.h"

namespace {

// A mesh over 200 x 150 with rows of the given heights, mapped through a mild perspective.
void buildMesh(BlockBuffer* b, const std::vector<int>& rowYs) {
    const int cols[] = {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 160, 176, 192, 200};
    const int nx = 14, ny = (int)rowYs.size();
    ASSERT_EQ(BlockBuffer_create(b, nx, ny), 0u);
    for (int j = 0; j < ny; ++j)
        for (int i = 0; i < nx; ++i) {
            int k = j * nx + i;
            b->dstX[k] = cols[i];
            b->dstY[k] = rowYs[j];
            double x = cols[i], y = rowYs[j], w = 1 + 1e-4 * x - 5e-5 * y;
            b->X[k] = (1.01 * x + 0.02 * y + 1.3) / w;
            b->Y[k] = (-0.015 * x + 0.99 * y + 0.6) / w;
        }
}

TEST(WarpQuadThreads, PoolGroupAndSerialWalksAgree) {
    ModelsHeap h(16u << 20);
    ComImage src = makeImage(&h.heap, 220, 170);
    fillRandom(&src, 3);
    ModelsPool pool(&h.heap, 4);
    ModelsGroup group4(&h.heap, 3), group2(&h.heap, 1);
    const std::vector<std::vector<int>> meshes = {
        {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 150},  // even rows, odd last row
        {0, 16, 31, 48, 63, 80, 96, 112, 128, 144, 149},  // odd rows inside: ordered walk
    };
    for (const auto& rows : meshes) {
        BlockBuffer mesh;
        BlockBuffer_construct(&mesh, &h.heap);
        buildMesh(&mesh, rows);
        std::vector<uint8_t> results[4];
        for (int mode = 0; mode < 4; ++mode) {
            ComImage dst = makeImage(&h.heap, 200, 150);
            memset(dst.plane0, 0x77, (size_t)dst.stride0 * 150);
            WarpQuad w;
            WarpQuad_construct(&w, &h.heap);
            WarpQuad_setClip(&w, 1);
            if (mode == 0) w.twistLimit = w.slopeLimit = 0.5;  // serial at the same limits
            if (mode == 1) WarpQuad_setPool(&w, pool.pool);
            if (mode == 2) WarpQuad_setTaskGroup(&w, &group4.g);
            if (mode == 3) WarpQuad_setTaskGroup(&w, &group2.g);
            ASSERT_EQ(WarpQuad_warpMesh(&w, &dst, &src, &mesh), 0u);
            results[mode] = rowsOf(dst);
            WarpQuad_destroy(&w);
            ComImage_destroy(&dst);
        }
        for (int mode = 1; mode < 4; ++mode) EXPECT_EQ(results[0], results[mode]) << "mode " << mode;
        // A prepared job run on the caller's own pool gives the same bytes.
        ComImage dst = makeImage(&h.heap, 200, 150);
        memset(dst.plane0, 0x77, (size_t)dst.stride0 * 150);
        WarpQuad w;
        WarpQuad_construct(&w, &h.heap);
        WarpQuad_setClip(&w, 1);
        w.twistLimit = w.slopeLimit = 0.5;
        WarpQuadJob job;
        ASSERT_EQ(WarpQuad_prepareJob(&w, &job, &dst, &src, &mesh, 5), 0u);
        ComTaskEntry e;
        WarpQuad_getTaskEntry(&w, &e);
        int cells = (mesh.nx - 1) * (mesh.ny - 1);
        if (rows[2] == 32) {
            ASSERT_EQ(ComParallelFor(pool.pool, &e, &job, (cells + 4) / 5), 0u);
            EXPECT_EQ(rowsOf(dst), results[0]);
        }
        WarpQuad_destroy(&w);
        ComImage_destroy(&dst);
        BlockBuffer_destroy(&mesh);
    }
    ComImage_destroy(&src);
}

// A task group on a pool whose threads are all held: the row bands stay queued, the wait runs out,
// and the call returns the timeout only after taking the bands back, so none of them writes the
// destination afterwards, once the threads are let go. The group goes on: the same warp then writes
// the bytes of the serial walk.
TEST(WarpQuadThreads, GroupWaitThatRunsOutTakesItsBandsBack) {
    ModelsHeap h(16u << 20);
    ComImage src = makeImage(&h.heap, 220, 170);
    fillRandom(&src, 4);
    BlockBuffer mesh;
    BlockBuffer_construct(&mesh, &h.heap);
    buildMesh(&mesh, {0, 16, 32, 48, 64, 80, 96, 112, 128, 144, 150});
    ComImage want = makeImage(&h.heap, 200, 150), got = makeImage(&h.heap, 200, 150);
    memset(want.plane0, 0x77, (size_t)want.stride0 * 150);
    memset(got.plane0, 0x77, (size_t)got.stride0 * 150);
    {
        WarpQuad w;
        WarpQuad_construct(&w, &h.heap);
        WarpQuad_setClip(&w, 1);
        w.twistLimit = w.slopeLimit = 0.5;  // serial at the limits the bands use
        ASSERT_EQ(WarpQuad_warpMesh(&w, &want, &src, &mesh), 0u);
        WarpQuad_destroy(&w);
    }
    {
        StalledPool sp(&h.heap);
        WarpQuad w;
        WarpQuad_construct(&w, &h.heap);
        WarpQuad_setClip(&w, 1);
        WarpQuad_setTaskGroup(&w, &sp.group);
        EXPECT_EQ(WarpQuad_warpMesh(&w, &got, &src, &mesh), 0x80000080u);
        const std::vector<uint8_t> atReturn = rowsOf(got);
        sp.letGo();
        EXPECT_EQ(rowsOf(got), atReturn);
        EXPECT_EQ(atReturn, std::vector<uint8_t>(atReturn.size(), 0x77));
        // Every wait is bounded by 1 ms: a warp whose wait runs out on a busy machine is repeated.
        uint32_t st;
        while ((st = WarpQuad_warpMesh(&w, &got, &src, &mesh)) == 0x80000080u) {
        }
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(rowsOf(got), rowsOf(want));
        WarpQuad_destroy(&w);
    }
    ComImage_destroy(&want);
    ComImage_destroy(&got);
    BlockBuffer_destroy(&mesh);
    ComImage_destroy(&src);
}

}  // namespace
