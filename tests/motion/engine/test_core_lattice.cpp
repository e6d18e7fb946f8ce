// Core operations with no caller in the engine: the full-frame warp lattices built from the
// level-0 grid and the rebuild of the frame slots' pyramids (single job and job-runner form).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/MotionCore.h"

namespace {

// A smooth sum of three sinusoids around 128 with amplitudes adding to 110, so values stay within
// 18..238 and the clamp in paintScene never bites, while there is texture at every pyramid scale.
double scene(double x, double y) {
    return 128.0 + 45.0 * std::sin(0.13 * x + 0.05 * y) + 40.0 * std::sin(0.09 * y - 0.07 * x + 1.0) +
           25.0 * std::sin(0.21 * x + 0.17 * y + 2.0);
}

// Pixel (x, y) takes scene(x - tx, y - ty), so the content moves tx pixels right and ty down. Only
// plane 0 is written, rounded to the nearest byte.
void paintScene(ComImage* im, double tx, double ty) {
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->width; ++x)
            im->plane0[(size_t)y * im->stride0 + x] =
                (uint8_t)std::lround(std::min(255.0, std::max(0.0, scene(x - tx, y - ty))));
}

// A core run over a few frames of a panning scene.
struct PanningCore {
    ModelsHeap mem{64u << 20};
    MotionCore core{};
    MotionMesh grid{};
    PanningCore() {
        EXPECT_EQ(MotionCore_construct(&core, &mem.heap), 0u);
        MotionCoreParams_setEngine(&core.params);
        EXPECT_EQ(MotionCore_start(&core, 640, 480, 60, 2, 2), 0u);
        MotionMesh_construct(&grid, &mem.heap);
        ComImage im = makeImage(&mem.heap, 640, 480);
        // Frame k is shifted by (2k, -k), a steady pan of 2 pixels right and 1 up per frame. Each
        // frame runs pyramid, block search and grid collection in that order, which fills the
        // level-0 mesh the tests read.
        for (int k = 0; k < 5; ++k) {
            paintScene(&im, 2.0 * k, -1.0 * k);
            EXPECT_EQ(MotionCore_buildPyramid(&core, &im), 0u);
            EXPECT_EQ(MotionCore_searchBlocks(&core), 0u);
            EXPECT_EQ(MotionCore_collectGridVectors(&core, &grid), 0u);
        }
        ComImage_destroy(&im);
    }
    // The grid is destroyed before the core, and the core's destroy status is checked.
    ~PanningCore() {
        MotionMesh_destroy(&grid);
        EXPECT_EQ(MotionCore_destroy(&core), 0u);
    }
};

// Interior corners follow the closed form of the grid's warp corners (level-0 grid, m = (2 L + 1)
// halfStep s with s the core's scale); the border rows and columns are snapped onto the frame edges
// and every corner lies inside the frame (interior ones at least 8 pixels in).
TEST(CoreLattice, WarpLatticesFromTheLevelZeroGrid) {
    PanningCore p;
    const MotionMesh& m0 = p.core.meshes.meshes[0];
    const double s = p.core.scale;
    // With t = 0.25 below, the forward factor f is 2 (1 - t) = 1.5 and the backward one is 2 t =
    // 0.5.
    const int32_t k = p.core.params.halfStep * p.core.scale;
    for (int forward = 0; forward < 2; ++forward)
        for (int lane : {0, 1}) {
            const double t = 0.25;
            BlockBuffer b;
            ASSERT_EQ(BlockBuffer_construct(&b, &p.mem.heap), 0u);
            ASSERT_EQ(forward ? MotionCore_buildWarpLattice(&p.core, &b, lane, t)
                              : MotionCore_buildWarpLatticeAlt(&p.core, &b, lane, t),
                      0u);
            ASSERT_EQ(b.nx, m0.cols);
            ASSERT_EQ(b.ny, m0.rows);
            // Lane 0 scales the residual by k and lane 1 by 3 k.
            const double mm = (2 * lane + 1) * k;
            int checked = 0;
            for (int r = 0; r < b.ny; ++r)
                for (int j = 0; j < b.nx; ++j) {
                    const int i = r * b.nx + j;
                    const bool edgeX = j == 0 || j == b.nx - 1, edgeY = r == 0 || r == b.ny - 1;
                    if (j == 0) {
                        EXPECT_EQ(b.dstX[i], 0);
                    }
                    if (j == b.nx - 1) {
                        EXPECT_EQ(b.dstX[i], 640);
                    }
                    if (r == 0) {
                        EXPECT_EQ(b.dstY[i], 0);
                    }
                    if (r == b.ny - 1) {
                        EXPECT_EQ(b.dstY[i], 480);
                    }
                    EXPECT_GE(b.X[i], edgeX ? 0.0 : 8.0);
                    EXPECT_LE(b.X[i], edgeX ? 640.0 : 632.0);
                    EXPECT_GE(b.Y[i], edgeY ? 0.0 : 8.0);
                    EXPECT_LE(b.Y[i], edgeY ? 480.0 : 472.0);
                    if (edgeX || edgeY) continue;
                    const MotionVertex& v = m0.vertices[i];
                    // Vertex fields are in units of 1 / 32768. Multiplying by the core's scale and
                    // dividing by 32768 gives frame pixels.
                    const double X0 = v.base[0] * s / 32768.0, Y0 = v.base[1] * s / 32768.0;
                    const double sign = forward ? 1.0 : -1.0, f = forward ? 2 * (1 - t) : 2 * t;
                    // Each expected corner starts at the vertex base and moves f times the way
                    // towards the lane's sample. The residual term is added forward and subtracted
                    // backward.
                    const double ex = X0 + f * ((v.sample[lane][0] * s + sign * mm * v.residual[0]) / 32768.0 - X0);
                    const double ey = Y0 + f * ((v.sample[lane][1] * s + sign * mm * v.residual[1]) / 32768.0 - Y0);
                    // Corners outside 8..632 by 8..472 are clamped by the builder, so the closed
                    // form no longer holds and they are skipped.
                    if (ex < 8 || ex > 632 || ey < 8 || ey > 472) continue;  // clamped
                    EXPECT_NEAR(b.X[i], ex, 1e-9) << forward << " " << i;
                    EXPECT_NEAR(b.Y[i], ey, 1e-9) << forward << " " << i;
                    // trunc(X0 + 0.5) rounds half up here because interior bases are positive.
                    EXPECT_EQ(b.dstX[i], (int32_t)std::trunc(X0 + 0.5));
                    ++checked;
                }
            // More than 100 matches per case are required, so clamping cannot leave the check
            // empty.
            EXPECT_GT(checked, 100);
            BlockBuffer_destroy(&b);
        }
    BlockBuffer b;
    ASSERT_EQ(BlockBuffer_construct(&b, &p.mem.heap), 0u);
    // A null core or a null buffer is refused with 0x80000001.
    EXPECT_EQ(MotionCore_buildWarpLattice(nullptr, &b, 0, 0.5), 0x80000001u);
    EXPECT_EQ(MotionCore_buildWarpLatticeAlt(&p.core, nullptr, 0, 0.5), 0x80000001u);
    BlockBuffer_destroy(&b);
}

// Scrambled pyramid levels come back from level 0 (a copy of the work image): every further level
// is rebuilt exactly as the frame path built it; out-of-range jobs do nothing.
TEST(CoreLattice, RebuildFramePyramids) {
    PanningCore p;
    const int slots = p.core.framesBefore + p.core.framesAfter;
    ASSERT_GE(slots, 2);
    std::vector<std::vector<std::vector<uint8_t>>> saved(slots);
    for (int j = 0; j < slots; ++j) {
        const MotionFrameSlot& fs = p.core.frames[j];
        ASSERT_GE(fs.levels, 2);
        // All levels of every slot are kept. Level 0 must equal the work image, since it is the
        // rebuild's source and is never scrambled.
        for (int l = 0; l < fs.levels; ++l) saved[j].push_back(rowsOf(fs.levelImages[l]));
        EXPECT_EQ(saved[j][0], rowsOf(fs.work)) << j;
    }
    auto scramble = [&] {
        for (int j = 0; j < slots; ++j)
            for (int l = 1; l < p.core.frames[j].levels; ++l) {
                ComImage& im = p.core.frames[j].levelImages[l];
                // Only width bytes per row are overwritten, on levels 1 and up. Row padding and
                // level 0 are left alone.
                for (int y = 0; y < im.height; ++y) memset(im.plane0 + (size_t)y * im.stride0, 0x5A, im.width);
            }
    };
    auto check = [&](const char* how) {
        for (int j = 0; j < slots; ++j)
            for (int l = 0; l < p.core.frames[j].levels; ++l)
                EXPECT_TRUE(rowsOf(p.core.frames[j].levelImages[l]) == saved[j][l]) << how << " " << j << " " << l;
    };
    scramble();
    for (int j = 0; j < slots; ++j) ASSERT_EQ(MotionCore_rebuildFramePyramid(&p.core, j, nullptr), 0u);
    // Slot indices one past the end and -1 return 0 and change nothing; check() proves the latter.
    EXPECT_EQ(MotionCore_rebuildFramePyramid(&p.core, slots, nullptr), 0u);
    EXPECT_EQ(MotionCore_rebuildFramePyramid(&p.core, -1, nullptr), 0u);
    check("single");
    scramble();
    int32_t counter = 0;
    // The job-runner form is called with a null runner and a shared counter. The counter must end
    // at least at the job count, so the jobs advance it.
    ASSERT_EQ(MotionCore_rebuildFrameJobs(nullptr, &p.core, &counter, slots, 0, nullptr), 0u);
    EXPECT_GE(counter, slots);
    check("jobs");
    // Level 1 halves level 0: each pixel lies within the range of its 2 x 2 block.
    const ComImage& l0 = p.core.frames[0].levelImages[0];
    const ComImage& l1 = p.core.frames[0].levelImages[1];
    EXPECT_EQ(l1.width, l0.width / 2);
    EXPECT_EQ(l1.height, l0.height / 2);
    int outside = 0;
    // Border pixels are skipped because their window would leave level 0. The window is the 4 x 4
    // pixels from 2y - 1 to 2y + 2 around each 2 x 2 block, so a filter wider than the block still
    // fits.
    for (int y = 1; y + 1 < l1.height; ++y)
        for (int x = 1; x + 1 < l1.width; ++x) {
            int lo = 255, hi = 0;
            for (int dy = -1; dy <= 2; ++dy)
                for (int dx = -1; dx <= 2; ++dx) {
                    const int v = l0.plane0[(size_t)(2 * y + dy) * l0.stride0 + 2 * x + dx];
                    lo = std::min(lo, v);
                    hi = std::max(hi, v);
                }
            const int v = l1.plane0[(size_t)y * l1.stride0 + x];
            // One level of slack allows for rounding in the downscale.
            outside += v < lo - 1 || v > hi + 1;
        }
    EXPECT_EQ(outside, 0);
}

}  // namespace
