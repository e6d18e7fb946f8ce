// Warp corners from the block-search grid (forward and backward forms) against their closed form
// written out here, and the copy of a grid pyramid.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/MotionMesh.h"

namespace {

struct MeshFixture {
    ModelsHeap mem{4u << 20};
    MotionMesh mesh{};
    MeshFixture(int w, int h) {
        EXPECT_EQ(MotionMesh_construct(&mesh, &mem.heap), 0u);
        EXPECT_EQ(MotionMesh_create(&mesh, w, h, 16, 16), 0u);
        std::mt19937 rng(6);
        std::uniform_int_distribution<int32_t> off(-200000, 200000), res(-40, 40), frac(-30000, 30000);
        for (int i = 0; i < mesh.cols * mesh.rows; ++i) {
            MotionVertex& v = mesh.vertices[i];
            // Grid positions off the whole pixels, so that the integer corner's rounding shows.
            v.base[0] += frac(rng);
            v.base[1] += frac(rng);
            for (int s = 0; s < 4; ++s)
                for (int c = 0; c < 2; ++c) v.sample[s][c] = v.base[c] + off(rng);
            v.residual[0] = res(rng);
            v.residual[1] = res(rng);
        }
    }
    ~MeshFixture() { MotionMesh_destroy(&mesh); }
};

// For each vertex: X0 = base * s / 32768, the integer corner trunc(X0 + 0.5), and the double
// corner X0 + 2 (1 - t) ((sample[L] s + m r) / 32768 - X0) forward or X0 + 2 t ((sample[L] s - m r)
// / 32768 - X0) backward, with m = (2 L + 1) k.
TEST(MeshLattice, ForwardAndBackwardCornersClosedForm) {
    MeshFixture f(96, 64);
    const struct {
        int lane, k;
        double s, t;
    } cases[] = {{0, 1, 1.0, 0.25}, {1, 2, 2.0, 0.5}, {3, 3, 0.5, 0.8}, {2, 1, 1.5, 0.0}};
    for (const auto& c : cases)
        for (int forward = 0; forward < 2; ++forward) {
            BlockBuffer b;
            ASSERT_EQ(BlockBuffer_construct(&b, &f.mem.heap), 0u);
            ASSERT_EQ(forward ? MotionMesh_toBlockBufferForward(&f.mesh, &b, c.lane, c.k, c.s, c.t)
                              : MotionMesh_toBlockBufferBackward(&f.mesh, &b, c.lane, c.k, c.s, c.t),
                      0u);
            ASSERT_EQ(b.nx, f.mesh.cols);
            ASSERT_EQ(b.ny, f.mesh.rows);
            const double m = (2 * c.lane + 1) * c.k;
            for (int i = 0; i < b.nx * b.ny; ++i) {
                const MotionVertex& v = f.mesh.vertices[i];
                const double X0 = v.base[0] * c.s / 32768.0, Y0 = v.base[1] * c.s / 32768.0;
                EXPECT_EQ(b.dstX[i], (int32_t)std::trunc(X0 + 0.5)) << i;
                EXPECT_EQ(b.dstY[i], (int32_t)std::trunc(Y0 + 0.5)) << i;
                double ex, ey;
                if (forward) {
                    ex = X0 + 2 * (1 - c.t) * ((v.sample[c.lane][0] * c.s + m * v.residual[0]) / 32768.0 - X0);
                    ey = Y0 + 2 * (1 - c.t) * ((v.sample[c.lane][1] * c.s + m * v.residual[1]) / 32768.0 - Y0);
                } else {
                    ex = X0 + 2 * c.t * ((v.sample[c.lane][0] * c.s - m * v.residual[0]) / 32768.0 - X0);
                    ey = Y0 + 2 * c.t * ((v.sample[c.lane][1] * c.s - m * v.residual[1]) / 32768.0 - Y0);
                }
                EXPECT_NEAR(b.X[i], ex, 1e-9) << forward << " " << i;
                EXPECT_NEAR(b.Y[i], ey, 1e-9) << forward << " " << i;
            }
            BlockBuffer_destroy(&b);
        }
}

// A copied pyramid has the source's sizes and every vertex of every level; the copy is its own.
TEST(MeshLattice, PyramidCopy) {
    ModelsHeap mem(4u << 20);
    MotionMeshPyramid a, b;
    ASSERT_EQ(MotionMeshPyramid_construct(&a, &mem.heap), 0u);
    ASSERT_EQ(MotionMeshPyramid_construct(&b, &mem.heap), 0u);
    ASSERT_EQ(MotionMeshPyramid_create(&a, 128, 96, 3, 8, 8), 0u);
    std::mt19937 rng(2);
    for (int l = 0; l < a.levels; ++l)
        for (int i = 0; i < a.meshes[l].cols * a.meshes[l].rows; ++i) {
            MotionVertex& v = a.meshes[l].vertices[i];
            v.residual[0] = (int32_t)(rng() % 100) - 50;
            v.prior[1] = (int32_t)(rng() % 100);
            v.cost = (int32_t)rng();
        }
    ASSERT_EQ(MotionMeshPyramid_copy(&b, &a), 0u);
    EXPECT_EQ(b.levels, 3);
    EXPECT_EQ(b.width, 128);
    EXPECT_EQ(b.height, 96);
    for (int l = 0; l < 3; ++l) {
        ASSERT_EQ(b.meshes[l].cols, a.meshes[l].cols);
        ASSERT_EQ(b.meshes[l].rows, a.meshes[l].rows);
        EXPECT_NE(b.meshes[l].vertices, a.meshes[l].vertices);
        EXPECT_EQ(std::memcmp(b.meshes[l].vertices, a.meshes[l].vertices,
                              sizeof(MotionVertex) * a.meshes[l].cols * a.meshes[l].rows),
                  0)
            << l;
    }
    a.meshes[1].vertices[0].cost = 12345;
    EXPECT_NE(b.meshes[1].vertices[0].cost, 12345);
    EXPECT_EQ(MotionMeshPyramid_copy(nullptr, &a), 0x80000001u);
    EXPECT_EQ(MotionMeshPyramid_destroy(&a), 0u);
    EXPECT_EQ(MotionMeshPyramid_destroy(&b), 0u);
}

}  // namespace
