/*
 * Exercises the vertex grids of AuxStore and BlockBuffer. A rectangle is cut into cells of a given
 * size, the last row and column are clamped to the far edge, and vertices are stored row-major
 * with nx per row as destination positions (dstX, dstY) and source positions (X, Y). Building a
 * grid sets X and Y equal to the destination. mapMatrix sends every destination vertex through a
 * 3x3 matrix into X and Y, marking vertices where the divisor vanishes. Refused builds keep the
 * previous grid. Each test ends with the heap back at zero bytes used.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/models/WarpMesh.h"

namespace {

// Vertex rows are nx long, so the first nx dstX values give the column positions and every nx-th
// dstY gives a row position.
std::vector<int> columnsOf(const AuxStore& s) { return std::vector<int>(s.dstX, s.dstX + s.nx); }
std::vector<int> rowsOfGrid(const AuxStore& s) {
    std::vector<int> r;
    for (int j = 0; j < s.ny; ++j) r.push_back(s.dstY[j * s.nx]);
    return r;
}

TEST(AuxStore, GridShapes) {
    ModelsHeap h(1u << 20);
    AuxStore s;
    ASSERT_EQ(AuxStore_construct(&s, &h.heap), 0u);
    int r1[4] = {0, 0, 640, 480};
    // 640/16 = 40 cells gives 41 columns, and 480/16 = 30 cells gives 31 rows.
    ASSERT_EQ(AuxStore_buildGrid(&s, r1, 16, 16), 0u);
    EXPECT_EQ(s.nx, 41);
    EXPECT_EQ(s.ny, 31);
    EXPECT_EQ(s.dstX[40], 640);
    EXPECT_EQ(s.dstY[30 * 41], 480);
    int r2[4] = {0, 0, 100, 50};
    ASSERT_EQ(AuxStore_buildGrid(&s, r2, 16, 16), 0u);
    // 100 is not a multiple of 16: the steps stop at 96 and the edge 100 is appended.
    EXPECT_EQ(columnsOf(s), (std::vector<int>{0, 16, 32, 48, 64, 80, 96, 100}));
    EXPECT_EQ(rowsOfGrid(s), (std::vector<int>{0, 16, 32, 48, 50}));
    for (int k = 0; k < s.nx * s.ny; ++k) {
        EXPECT_EQ(s.X[k], s.dstX[k]);
        EXPECT_EQ(s.Y[k], s.dstY[k]);
    }
    int off[4] = {10, 20, 50, 45};
    // The last two region values are absolute right and bottom edges: columns start at 10, step 16
    // and clamp at 50. A null second argument is refused.
    ASSERT_EQ(AuxStore_build(&s, &h, off, 16), 0u);
    EXPECT_EQ(columnsOf(s), (std::vector<int>{10, 26, 42, 50}));
    EXPECT_EQ(rowsOfGrid(s), (std::vector<int>{20, 36, 45}));
    EXPECT_EQ(AuxStore_build(&s, nullptr, off, 16), 0x80000001u);

    int bounds[4] = {0, 0, 0, 0};
    // These checks fix each builder's cell size for the given inputs.
    ASSERT_EQ(AuxStore_buildDivided(&s, bounds, 640, 480, 16), 0u);
    EXPECT_EQ(s.cellWidth, 16);
    ASSERT_EQ(AuxStore_buildDivided(&s, bounds, 200, 150, 16), 0u);
    EXPECT_EQ(s.cellWidth, 8);
    ASSERT_EQ(AuxStore_buildDivided(&s, bounds, 640, 480, 1), 0u);
    EXPECT_EQ(s.cellWidth, 640);
    EXPECT_EQ(s.cellHeight, 480);
    EXPECT_EQ(s.nx, 2);
    ASSERT_EQ(AuxStore_buildStrips(&s, bounds, 640, 480, 4), 0u);
    EXPECT_EQ(s.cellWidth, 640);
    EXPECT_EQ(s.cellHeight, 112);
    int rr[4] = {8, 8, 328, 248};
    ASSERT_EQ(AuxStore_buildRectDivided(&s, bounds, rr, 5), 0u);
    EXPECT_EQ(s.cellWidth, 48);
    ASSERT_EQ(AuxStore_buildSquare(&s, bounds, 64, 40, 9), 0u);
    EXPECT_EQ(s.cellHeight, 9);
    EXPECT_EQ(AuxStore_buildSquare(&s, bounds, 64, 40, 7), 0x80000001u);
    EXPECT_EQ(AuxStore_getBufferSize(), 409600u);
    AuxStore_destroy(&s);
    EXPECT_EQ(ComHeap_getUsedBytes(&h.heap), 0u);
}

TEST(AuxStore, RefusedGridKeepsTheCurrentGrid) {
    ModelsHeap h(1u << 20);
    AuxStore s;
    AuxStore_construct(&s, &h.heap);
    int r[4] = {0, 0, 100, 50};
    ASSERT_EQ(AuxStore_buildGrid(&s, r, 16, 16), 0u);
    int big[4] = {0, 0, 2048, 1024};
    // A 2048x1024 grid at 8 px is refused, and nx, ny, region and cellWidth keep the 100x50 grid's
    // values.
    EXPECT_EQ(AuxStore_buildGrid(&s, big, 8, 8), 0x80000001u);
    EXPECT_EQ(s.nx, 8);
    EXPECT_EQ(s.ny, 5);
    EXPECT_EQ(s.region[2], 100);
    EXPECT_EQ(s.cellWidth, 16);
    Mat33 id;
    Mat33_setIdentity(&id);
    ASSERT_EQ(AuxStore_mapMatrix(&s, &id), 0u);  // reads only the 40 vertices it has
    // Vertex 39 is the last of 8×5 = 40, the (100, 50) corner, so identity gives X = 100.
    EXPECT_EQ(s.X[39], 100.0);
    AuxStore_destroy(&s);
}

TEST(AuxStore, MapMatrixCopyAndDegenerateDivisor) {
    ModelsHeap h(1u << 20);
    AuxStore s, t;
    AuxStore_construct(&s, &h.heap);
    AuxStore_construct(&t, &h.heap);
    int r[4] = {0, 0, 64, 48};
    ASSERT_EQ(AuxStore_buildGrid(&s, r, 16, 16), 0u);
    // A perspective whose w vanishes on the line x = 32.
    Mat33 m{};
    // w = 1 - x/32: for example, x = 16 gives w = 0.5 and X = 32, and x = 48 gives w = -0.5 and X
    // = -96.
    m.m[0] = 1.0; m.m[4] = 1.0; m.m[6] = -1.0 / 32.0; m.m[8] = 1.0;
    ASSERT_EQ(AuxStore_mapMatrix(&s, &m), 0u);
    for (int k = 0; k < s.nx * s.ny; ++k) {
        if (s.dstX[k] == 32) {
            // Both coordinates carry the marker where w is exactly zero. Negative w is mapped
            // normally.
            EXPECT_EQ(s.X[k], WARP_MESH_UNUSABLE);
            EXPECT_EQ(s.Y[k], WARP_MESH_UNUSABLE);
        } else {
            double w = 1.0 - s.dstX[k] / 32.0;
            EXPECT_DOUBLE_EQ(s.X[k], s.dstX[k] / w);
        }
    }
    ASSERT_EQ(AuxStore_copy(&t, &s), 0u);
    EXPECT_EQ(t.nx, s.nx);
    for (int k = 0; k < s.nx * s.ny; ++k) EXPECT_EQ(t.X[k], s.X[k]);
    EXPECT_EQ(AuxStore_copy(&t, nullptr), 0x80000001u);
    AuxStore_destroy(&s);
    AuxStore_destroy(&t);
    EXPECT_EQ(ComHeap_getUsedBytes(&h.heap), 0u);
}

TEST(BlockBuffer, CreateRegularClampAndSize) {
    ModelsHeap h(1u << 20);
    // Each vertex costs 24 bytes. A size that exceeds 32 bits, or a negative count, yields
    // 0xFFFFFFFF.
    EXPECT_EQ(BlockBuffer_getSize(41, 31), 41u * 31u * 24u);
    EXPECT_EQ(BlockBuffer_getSize(100000, 100000), 0xFFFFFFFFu);  // beyond 32 bits
    EXPECT_EQ(BlockBuffer_getSize(-1, 3), 0xFFFFFFFFu);
    BlockBuffer b;
    ASSERT_EQ(BlockBuffer_construct(&b, &h.heap), 0u);
    // A refused create leaves the buffer empty (nx = 0). Zero columns is accepted and still
    // allocates X.
    EXPECT_EQ(BlockBuffer_create(&b, -1, 4), 0x80000001u);
    EXPECT_EQ(b.nx, 0);
    ASSERT_EQ(BlockBuffer_create(&b, 0, 5), 0u);
    EXPECT_NE(b.X, nullptr);
    ASSERT_EQ(BlockBuffer_buildRegular(&b, 100, 80, 16, 16), 0u);
    // 100 px at 16 gives 0…96 then 100 (8 columns). 80 px gives 0…80 in steps of 16 (6 rows), with
    // no extra edge because 80 divides evenly.
    EXPECT_EQ(b.nx, 8);
    EXPECT_EQ(b.ny, 6);
    EXPECT_EQ(b.dstX[7], 100);
    EXPECT_EQ(b.dstY[5 * 8], 80);
    b.X[3] = 99.5;
    b.Y[3] = -3.0;
    b.X[4] = std::nan("");
    int rect[4] = {0, 0, 100, 80};
    ASSERT_EQ(BlockBuffer_clampSource(&b, rect), 0u);
    // X is clamped to 98 within the 100-wide rectangle, negative Y becomes 0, and NaN becomes 0.
    EXPECT_EQ(b.X[3], 98.0);
    EXPECT_EQ(b.Y[3], 0.0);
    EXPECT_EQ(b.X[4], 0.0);
    Mat33 sh{};
    sh.m[0] = 1; sh.m[2] = 2.5; sh.m[4] = 1; sh.m[8] = 1;
    ASSERT_EQ(BlockBuffer_mapMatrix(&b, &sh), 0u);
    // mapMatrix works from dstX, not the clamped X: 16 + 2.5 = 18.5.
    EXPECT_EQ(b.X[1], 18.5);
    EXPECT_EQ(BlockBuffer_mapMatrix(&b, nullptr), 0x80000001u);
    BlockBuffer_destroy(&b);
    EXPECT_EQ(ComHeap_getUsedBytes(&h.heap), 0u);
}

}  // namespace
