/*
 * Unit tests for the motion engine's mesh, block buffer and gyro parts. Each test builds its
 * object on a ModelsHeap, takes it through construct and create or start, runs the operation under
 * test, and checks fields against values worked out by hand. Mesh positions are in 1/32768-pixel
 * fixed point, so a position of x pixels is stored as x << 15. The tests cover grid sizing,
 * samples placed from transforms, upsampling, border snapping and pyramid level sizes. The gyro
 * tests cover the sample ring, the focal length taken from the field of view, rate integration and
 * the homography built from it.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/MotionGyro.h"
#include "motion/engine/MotionMesh.h"

namespace {

TEST(MotionMesh, GridAndPriors) {
    ModelsHeap h(4u << 20);
    MotionMesh m;
    ASSERT_EQ(MotionMesh_construct(&m, &h.heap), 0u);
    ASSERT_EQ(MotionMesh_create(&m, 640, 480, 8, 8), 0u);
    // 640 / 8 gives 80 cells, and one more vertex on the far edge makes 81 columns; likewise 480 /
    // 8 + 1 gives 61 rows.
    EXPECT_EQ(m.cols, 81);
    EXPECT_EQ(m.rows, 61);
    EXPECT_EQ(m.vertices[80].base[0], 640 << 15);
    EXPECT_EQ(m.vertices[60 * 81].base[1], 480 << 15);
    // 644 is not a multiple of 8, yet the column count stays 81 and the last vertex sits on the
    // true width, 644 << 15.
    ASSERT_EQ(MotionMesh_create(&m, 644, 480, 8, 8), 0u);
    EXPECT_EQ(m.cols, 81);
    EXPECT_EQ(m.vertices[80].base[0], 644 << 15);
    Mat33 id, ta;
    Mat33_setIdentity(&id);
    ASSERT_EQ(MotionMesh_setFromTransforms(&m, &id, &id, &id, 2048), 0u);
    for (int i = 0; i < m.cols * m.rows; ++i)
        for (int s = 0; s < 4; ++s) ASSERT_EQ(m.vertices[i].sample[s][0], m.vertices[i].base[0]);
    ta = id;
    // An x translation of 2 pixels: the checks below find the samples 32768 units, one pixel,
    // either side of the base.
    ta.m[2] = 2.0;
    for (int k : {8192, 2048}) {
        ASSERT_EQ(MotionMesh_setFromTransforms(&m, &ta, &id, &id, k), 0u);
        const MotionVertex& v = m.vertices[5 * 81 + 7];
        // The prior falls as k rises: k = 8192 gives 4 and k = 2048 gives 16, four times as much
        // for a quarter of k.
        EXPECT_EQ(v.prior[0], k == 8192 ? 4 : 16);
        EXPECT_EQ(v.sample[0][0], v.base[0] + 32768);
        EXPECT_EQ(v.sample[2][0], v.base[0] - 32768);
        EXPECT_EQ(v.sample[1][0], v.base[0] + 32768);  // Tb identity maps x + h
        EXPECT_EQ(v.sample[3][0], v.base[0] - 32768);
    }
    Mat33 sing{};
    // An all-zero matrix is refused with 0x80000000, while a null transform gives 0x80000001.
    EXPECT_EQ(MotionMesh_setFromTransforms(&m, &ta, &id, &sing, 2048), 0x80000000u);
    EXPECT_EQ(MotionMesh_setFromTransforms(&m, nullptr, &id, &id, 2048), 0x80000001u);
    ASSERT_EQ(MotionMesh_reset(&m), 0u);
    EXPECT_EQ(m.vertices[3].prior[0], 0);
    EXPECT_EQ(m.vertices[3].sample[2][0], m.vertices[3].base[0]);
    MotionMesh_destroy(&m);
}

TEST(MotionMesh, UpsampleDoublesTheCoarseMotionAndPyramidSizes) {
    ModelsHeap h(4u << 20);
    MotionMesh coarse, fine;
    MotionMesh_construct(&coarse, &h.heap);
    MotionMesh_construct(&fine, &h.heap);
    ASSERT_EQ(MotionMesh_create(&coarse, 80, 48, 8, 8), 0u);
    ASSERT_EQ(MotionMesh_create(&fine, 160, 96, 8, 8), 0u);
    for (int i = 0; i < coarse.cols * coarse.rows; ++i) {
        coarse.vertices[i].prior[0] = 1;
        coarse.vertices[i].residual[0] = 0;
        coarse.vertices[i].cost = 10 + (i % 2) * 4;
    }
    for (int i = 0; i < fine.cols * fine.rows; ++i) fine.vertices[i].prior[0] = 1;
    ASSERT_EQ(MotionMesh_upsample(&fine, &coarse), 0u);
    for (int i = 0; i < fine.cols * fine.rows; ++i) {
        // Each coarse vertex carries prior 1 plus residual 0; doubled, this gives 2 on every fine
        // vertex, wherever it is split between prior and residual.
        ASSERT_EQ(fine.vertices[i].prior[0] + fine.vertices[i].residual[0], 2);
        ASSERT_EQ(fine.vertices[i].residual[1], 0);
    }
    EXPECT_EQ(fine.vertices[1].cost, 12);  // the mean of 10 and 14
    // Border snap moves samples with their vertex.
    fine.vertices[0].base[0] = 100;
    fine.vertices[0].sample[1][0] = 150;
    ASSERT_EQ(MotionMesh_snapBorders(&fine), 0u);
    // Snapping moves the base from 100 to 0, and the sample moves by the same -100, from 150 to
    // 50.
    EXPECT_EQ(fine.vertices[0].base[0], 0);
    EXPECT_EQ(fine.vertices[0].sample[1][0], 50);
    MotionMeshPyramid p;
    ASSERT_EQ(MotionMeshPyramid_construct(&p, &h.heap), 0u);
    ASSERT_EQ(MotionMeshPyramid_create(&p, 1280, 720, 3, 8, 8), 0u);
    // Each level halves both sides: 1280 to 640 to 320, and 720 to 360 to 180.
    EXPECT_EQ(p.meshes[1].width, 640);
    EXPECT_EQ(p.meshes[2].width, 320);
    EXPECT_EQ(p.meshes[2].height, 180);
    Mat33 id, ta;
    Mat33_setIdentity(&id);
    ta = id;
    ta.m[2] = 8.0;  // full resolution, working scale 2: 4 px at level 0, 2 px at level 1
    ASSERT_EQ(MotionMeshPyramid_setFromTransforms(&p, &ta, &id, &id, 8192, 2), 0u);
    EXPECT_EQ(p.meshes[0].vertices[10].prior[0], 8);
    EXPECT_EQ(p.meshes[1].vertices[10].prior[0], 4);
    MotionMeshPyramid_destroy(&p);
    MotionMesh_destroy(&coarse);
    MotionMesh_destroy(&fine);
    EXPECT_EQ(ComHeap_getUsedBytes(&h.heap), 0u);
}

TEST(BlockBufferBorders, SnapAndClamp) {
    ModelsHeap h(1u << 20);
    BlockBuffer b;
    BlockBuffer_construct(&b, &h.heap);
    ASSERT_EQ(BlockBuffer_buildRegular(&b, 64, 48, 16, 16), 0u);
    b.dstX[0] = 3;
    b.X[0] = 5.0;
    b.dstX[4] = 60;
    b.X[4] = 61.0;
    BlockBuffer_snapBorders(&b, 64, 48);
    EXPECT_EQ(b.dstX[0], 0);
    // Snapping dstX from 3 to 0 shifts X by the same -3, so 5.0 becomes 2.0; likewise 60 to 64
    // takes 61.0 to 65.0.
    EXPECT_EQ(b.X[0], 2.0);
    EXPECT_EQ(b.dstX[4], 64);
    EXPECT_EQ(b.X[4], 65.0);
    b.X[6] = 3.0;  // interior column
    BlockBuffer_clampCorners(&b, 64, 48);
    // After clamping, the interior value 3.0 reads 8.0 and the border value 65.0 is held to the
    // width, 64.0.
    EXPECT_EQ(b.X[6], 8.0);
    EXPECT_EQ(b.X[4], 64.0);
    BlockBuffer_destroy(&b);
}

TEST(MotionGyro, FocalRingAndRefusedFieldOfView) {
    ModelsHeap h(1u << 20);
    MotionGyro g;
    ASSERT_EQ(MotionGyro_construct(&g, &h.heap), 0u);
    EXPECT_EQ(g.rate, 30u);
    EXPECT_EQ(MotionGyro_setFieldOfView(&g, 1, 40.0), 0u);
    ASSERT_EQ(MotionGyro_start(&g, 640, 360), 0u);
    // Half the 360-pixel height over tan of half the 40-degree field: 180 / tan(20°) ≈ 494.6.
    EXPECT_NEAR(g.focal, 360 * 0.5 / std::tan(20.0 * M_PI / 180.0), 1e-9);
    EXPECT_NEAR(g.focal, 494.6, 0.1);
    for (int i = 0; i < 300; ++i) MotionGyro_addSample(&g, 1000000LL * i, 0.01 * i, 0, 0);
    // After 300 samples, next is 300 - 256 = 44 and entry 44 still holds sample 44, so the ring
    // has 256 entries, while pending keeps counting all 300.
    EXPECT_EQ(g.next, 44);
    EXPECT_EQ(g.pending, 300);
    EXPECT_EQ(g.ringX[43], 0.01 * 299);
    EXPECT_EQ(g.ringTime[44], 1000000LL * 44);  // entry 44 still holds sample 44 (overwritten only up to 43)
    EXPECT_EQ(MotionGyro_setFieldOfView(&g, 1, 0.5), 0x80000001u);
    // The refused call leaves invTanHalfFov as it was.
    EXPECT_EQ(g.invTanHalfFov, 2.0);
    MotionGyro_destroy(&g);
    MotionGyro unstarted;
    MotionGyro_construct(&unstarted, &h.heap);
    // A sample added before start is refused with 0x80000002.
    EXPECT_EQ(MotionGyro_addSample(&unstarted, 0, 0, 0, 0), 0x80000002u);
}

TEST(MotionGyro, IntegrationOfAConstantRateAndItsHomography) {
    ModelsHeap h(1u << 20);
    MotionGyro g;
    MotionGyro_construct(&g, &h.heap);
    MotionGyro_setFieldOfView(&g, 1, 40.0);
    ASSERT_EQ(MotionGyro_start(&g, 640, 360), 0u);
    // 0.3 rad/s about y, a sample every 2 ms over one 1/30 s frame.
    for (int i = 0; i <= 17; ++i) MotionGyro_addSample(&g, 2000000LL * i, 0, 0.3, 0);
    ASSERT_EQ(MotionGyro_integrate(&g), 0u);
    EXPECT_EQ(g.pending, 0);
    EXPECT_NEAR(g.meanRate[1], 0.3, 0.02);
    // The angle is the mean rate times the interval, which is kept in nanoseconds.
    EXPECT_NEAR(g.angle[1], 0.3 * g.interval / 1e9, 1e-3);
    Mat33 H;
    ASSERT_EQ(MotionGyro_toHomography(&g, &H), 0u);
    double x, y;
    Mat33_mapPointF(&H, &x, &y, 320, 180);  // the centre moves horizontally only
    EXPECT_NEAR(y, 180, 1e-6);
    EXPECT_LT(std::abs(x - 320), 10.0);
    MotionGyro_absorbMeanRate(&g);
    // absorbMeanRate takes the measured mean rate over as the bias.
    EXPECT_NEAR(g.bias[1], g.meanRate[1], 1e-15);
    MotionGyro_destroy(&g);
}

}  // namespace
