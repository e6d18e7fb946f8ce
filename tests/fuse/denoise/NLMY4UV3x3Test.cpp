// Y4UV cell kernels with a 3x3 window against the naive cell reference, their closed forms and
// the per-offset distance helpers.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NLMY4UVReference.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace {

using F = CNLMDNSFilter7x7;
using y4uvref::Cells;

// Input cells, the three byte maps and the YUV420 output of one run, kept together so a refusal
// case can pre-fill the output.
struct Call3 {
    CY4UVImage in;
    CGrayImage dir, noise, flat;
    CYUV420Image out;
};

// Fixed noise range 9..140 and alpha 60; only the 3D kernel takes the noise map and fusion
// coefficient 20.
bool Run3(F& f, bool multi, Call3& c, const int* uv, int aY, int aUV) {
    return multi ? f.RunDNSY4UVImage3D_3x3(c.in, c.dir, c.noise, c.flat, c.out, 9, 140, 20, uv, 60, aY, aUV)
                 : f.RunDNSY4UVImage2D_3x3(c.in, c.dir, c.flat, c.out, 9, 140, uv, 60, aY, aUV);
}

// Trial 2 passes negative UV noise: negative reciprocals, chroma exponents past 30 (weight 2^30).
TEST(NLMY4UV3x3, BothKernelsMatchTheCellReference) {
    std::mt19937 rng(333);
    // Sizes include a 2-cell-wide grid and a 3-row grid, the smallest that are not refused.
    const int sizes[][2] = {{2, 3}, {3, 4}, {9, 7}, {12, 5}};
    for (bool multi : {false, true})
        for (const auto& sz : sizes)
            for (int dim : {6, 4})
                for (int trial = 0; trial < 3; ++trial) {
                    const int w = sz[0], h = sz[1];
                    SCOPED_TRACE(std::string(multi ? "3D " : "2D ") + std::to_string(w) + "x" + std::to_string(h) +
                                 " dim " + std::to_string(dim) + " trial " + std::to_string(trial));
                    const Cells cells = y4uvref::RandomCells(rng, w, h, dim, trial == 0);
                    const std::vector<uint8_t> dirV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
                    const std::vector<uint8_t> noiseV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
                    const std::vector<uint8_t> flatV = y4uvref::RandomBytes(rng, (size_t)w * h, 100);
                    F f;
                    y4uvref::RandomTuning(rng, f);
                    // A quarter of the runs use threshold 128; the rest draw from 0..127.
                    f.m_nNoiseCoefThre = (int)(rng() % 4) == 0 ? 128 : (int)(rng() % 128);
                    int uv[2] = {1 + (int)(rng() % 30), (int)(rng() % 30)};
                    // uv[0] becomes -1..-30 and uv[1] becomes -1..-30, giving negative
                    // reciprocals.
                    if (trial == 2) uv[0] = -uv[0], uv[1] = -1 - uv[1];
                    const int aY = (int)(rng() % 17), aUV = (int)(rng() % 17);
                    Call3 c;
                    y4uvref::ToImage(cells, c.in);
                    y4uvref::ToMap(dirV, w, h, c.dir);
                    y4uvref::ToMap(noiseV, w, h, c.noise);
                    y4uvref::ToMap(flatV, w, h, c.flat);
                    ASSERT_TRUE(Run3(f, multi, c, uv, aY, aUV));
                    // The reference reads f after the wrapper ran, so it uses the block the
                    // wrapper stored; the 2D kernel gets an empty noise map.
                    const y4uvref::Output want =
                        y4uvref::Kernel3x3(f, cells, dirV, multi ? noiseV : std::vector<uint8_t>(), flatV);
                    const y4uvref::Output got = y4uvref::FromYuv(c.out, w, h);
                    ASSERT_EQ(got.y, want.y);
                    ASSERT_EQ(got.uv, want.uv);
                    // The 3x3 kernels must leave the direction map exactly as it was given.
                    ASSERT_EQ(y4uvref::FromMap(c.dir), dirV);
                }
}

// Uniform cells: nine weights of 128, L = 1152: luma v - 1 (0 stays 0) unless the add-back is 16.
TEST(NLMY4UV3x3, UniformImageClosedForm) {
    for (bool multi : {false, true})
        for (int v : {0, 1, 128, 255})
            for (int aY : {0, 16}) {
                // Each cell holds four equal luma bytes, U = 11 and V = 250; the expected chroma
                // comes back unchanged.
                Cells cells(4, 3, 6);
                for (int y = 0; y < 3; ++y)
                    for (int x = 0; x < 4; ++x) {
                        for (int i = 0; i < 4; ++i) cells.at(x, y, i) = (uint8_t)v;
                        cells.at(x, y, 4) = 11;
                        cells.at(x, y, 5) = 250;
                    }
                F f;
                for (auto& t : f.m_nLumaNoiseTable) t = 90;
                f.m_nNoiseCoefThre = 0;
                f.m_nGhostAddBack[0] = 16;  // lowered to aY by the wrapper: the line is flat at aY
                f.m_nGhostAddBack[1] = 16;
                Call3 c;
                y4uvref::ToImage(cells, c.in);
                // Direction 0, noise 99 and flat 255 are the same everywhere, so every cell sees
                // the same window.
                y4uvref::ToMap(std::vector<uint8_t>(12, 0), 4, 3, c.dir);
                y4uvref::ToMap(std::vector<uint8_t>(12, 99), 4, 3, c.noise);
                y4uvref::ToMap(std::vector<uint8_t>(12, 255), 4, 3, c.flat);
                const int uv[2] = {5, 5};
                // Chroma add-back 16 with equal neighbours leaves U and V as they were.
                ASSERT_TRUE(Run3(f, multi, c, uv, aY, 16));
                const y4uvref::Output got = y4uvref::FromYuv(c.out, 4, 3);
                // Luma comes back unchanged when aY is 16 or the value is 0, and one lower
                // otherwise: 128 becomes 127.
                for (uint8_t b : got.y) ASSERT_EQ(b, (aY == 16 || v == 0) ? v : v - 1);
                for (size_t i = 0; i < got.uv.size(); ++i) ASSERT_EQ(got.uv[i], i % 2 ? 250 : 11);
            }
}

// Per-offset distances: dx = 0 compares with the cell below, dx = -2 mirrors (cell 0 with cell 2,
// cell 1 with cell 1); the absolute form sums |differences| >> 2. The window form leaves the
// centre entry alone.
TEST(NLMY4UV3x3, OffsetDistances) {
    const uint8_t a[3 * 6] = {10, 20, 30, 40, 1, 1, 0, 0, 0, 0, 2, 2, 255, 255, 255, 255, 3, 3};
    const uint8_t b[3 * 6] = {14, 20, 26, 40, 9, 9, 1, 2, 3, 4, 9, 9, 0, 0, 0, 0, 9, 9};
    uint16_t d[6] = {};
    // Cell 0 has squared differences 16 + 0 + 16 + 0 = 32, and 32 >> 2 = 8. The chroma bytes
    // differ too (1 against 9) but are not counted. Entries are written every second slot.
    F::Y4UVCellDistanceOffset(a, b, d, 0, 6, 3, 2);
    EXPECT_EQ(d[0], (16 + 16) >> 2);
    EXPECT_EQ(d[2], (1 + 4 + 9 + 16) >> 2);
    // 4 * 255 * 255 = 260100, and 260100 >> 2 = 65025, which still fits in uint16_t.
    EXPECT_EQ(d[4], (4 * 255 * 255) >> 2);
    // Absolute form: cell 0 against zeros gives 100 >> 2 = 25, and cell 1 gives 10 >> 2 = 2.
    F::Y4UVCellAbsDiffOffset(a, b, d, -2, 6, 3, 1);
    EXPECT_EQ(d[0], (10 + 20 + 30 + 40) >> 2);  // cell 0 vs cell 2 of the other row
    EXPECT_EQ(d[1], (1 + 2 + 3 + 4) >> 2);      // cell 1 vs cell 1
    uint16_t win[3 * 9];
    // The 0xBEEF fill shows which entries the window form leaves untouched.
    for (auto& v : win) v = 0xBEEF;
    const uint8_t* rows[3] = {b, a, b};
    // rows + 1 points at a, with b above and below; each cell gets 9 entries, one per (dy, dx).
    F::Y4UVCellDistanceWindow(rows + 1, win, 6, 3, 3);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(win[9 * x + 4], 0xBEEF);
    // Index (dy + 1) * 3 + (dx + 1) = 7 for dy = 1, dx = 0.
    EXPECT_EQ(win[9 * 0 + 7], (16 + 16) >> 2);  // dy = 1, dx = 0 of cell 0
}

TEST(NLMY4UV3x3, RefusalsLeaveTheOutputUnwritten) {
    // Refused cases are one cell wide, two rows high, five bytes per cell, and maps one cell
    // narrower than the image.
    const struct { int w, h, dim, mapW; } cases[] = {{1, 3, 6, 1}, {2, 2, 6, 2}, {4, 4, 5, 4}, {4, 4, 6, 3}};
    for (const auto& k : cases)
        for (bool multi : {false, true}) {
            Call3 c;
            y4uvref::ToImage(Cells(k.w, k.h, k.dim), c.in);
            y4uvref::ToMap(std::vector<uint8_t>((size_t)k.mapW * k.h, 0), k.mapW, k.h, c.dir);
            y4uvref::ToMap(std::vector<uint8_t>((size_t)k.mapW * k.h, 0), k.mapW, k.h, c.noise);
            y4uvref::ToMap(std::vector<uint8_t>((size_t)k.mapW * k.h, 0), k.mapW, k.h, c.flat);
            ASSERT_TRUE(c.out.AllocateSemiPlanar(2 * k.w, 2 * k.h));
            // The 0x3C fill shows that a refused call writes no output byte.
            memset(c.out.m_pData, 0x3C, (size_t)c.out.m_nBufferSize);
            F f;
            const int uv[2] = {4, 4};
            EXPECT_FALSE(Run3(f, multi, c, uv, 4, 4)) << k.w << "x" << k.h << " dim " << k.dim;
            for (uint64_t i = 0; i < c.out.m_nBufferSize; ++i) ASSERT_EQ(c.out.m_pData[i], 0x3C);
        }
}

// The rows are split into bands over the team: teams of 1, 2, 3 and 4 give the same bytes.
TEST(NLMY4UVTeams, ThreeByThreeIndependentOfTheTeam) {
    // The team size is global, so it is saved here and restored at the end.
    const int saved = omp_get_max_threads();
    std::mt19937 rng(35);
    for (int h : {3, 11}) {
        const int w = 6;
        const Cells cells = y4uvref::RandomCells(rng, w, h, 6, true);
        const std::vector<uint8_t> dirV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
        const std::vector<uint8_t> noiseV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
        const std::vector<uint8_t> flatV = y4uvref::RandomBytes(rng, (size_t)w * h, 100);
        F base;
        y4uvref::RandomTuning(rng, base);
        for (bool multi : {false, true}) {
            y4uvref::Output first;
            for (int team : {1, 2, 3, 4}) {
                // Each team size reruns both kernels on identical inputs; the results must match
                // the one-thread run.
                omp_set_num_threads(team);
                F f = base;
                Call3 c;
                y4uvref::ToImage(cells, c.in);
                y4uvref::ToMap(dirV, w, h, c.dir);
                y4uvref::ToMap(noiseV, w, h, c.noise);
                y4uvref::ToMap(flatV, w, h, c.flat);
                const int uv[2] = {7, 9};
                ASSERT_TRUE(Run3(f, multi, c, uv, 5, 6));
                const y4uvref::Output got = y4uvref::FromYuv(c.out, w, h);
                if (team == 1) {
                    first = got;
                } else {
                    EXPECT_EQ(got.y, first.y) << multi << " team " << team;
                    EXPECT_EQ(got.uv, first.uv) << multi << " team " << team;
                }
            }
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace
