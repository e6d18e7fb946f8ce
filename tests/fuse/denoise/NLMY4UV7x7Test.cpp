// Y4UV cell kernels with a 7x7 window against the naive cell reference, and their closed forms.
#include <gtest/gtest.h>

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

// Bundles the cell image, the direction and noise maps and the output image so Run7 can hand the
// same set to either 7x7 entry point.
struct Call7 {
    CY4UVImage in;
    CGrayImage dir, noise;
    CYUV420Image out;
};

// The 3D entry also takes the noise map and the fusion value, and the 2D entry takes neither. The
// constants 12, 160 and 70 are the same for every test. Returns the entry point's success flag.
bool Run7(F& f, bool multi, Call7& c, int fusion, const int* uv, int aY, int aUV) {
    return multi ? f.RunDNSY4UVImage3D_7x7(c.in, c.dir, c.noise, c.out, 12, 160, fusion, uv, 70, aY, aUV)
                 : f.RunDNSY4UVImage2D_7x7(c.in, c.dir, c.out, 12, 160, uv, 70, aY, aUV);
}

// Trial 2 passes negative UV noise: negative reciprocals, chroma exponents past 30 (weight 2^30).
TEST(NLMY4UV7x7, BothKernelsMatchTheCellReference) {
    // A fixed seed makes every trial, including a failing one, reproducible.
    std::mt19937 rng(777);
    // 4x7 cells is the smallest grid the wrappers accept, as the last test shows by refusing 3x7
    // and 4x6.
    const int sizes[][2] = {{4, 7}, {5, 8}, {11, 9}};
    for (bool multi : {false, true})
        for (const auto& sz : sizes)
            for (int dim : {6, 4})
                for (int trial = 0; trial < 3; ++trial) {
                    const int w = sz[0], h = sz[1];
                    SCOPED_TRACE(std::string(multi ? "3D " : "2D ") + std::to_string(w) + "x" + std::to_string(h) +
                                 " dim " + std::to_string(dim));
                    // Only trial 0 draws smooth cells; the other trials draw plain noise.
                    const Cells cells = y4uvref::RandomCells(rng, w, h, dim, trial == 0);
                    const std::vector<uint8_t> dirV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
                    const std::vector<uint8_t> noiseV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
                    F f;
                    y4uvref::RandomTuning(rng, f);
                    // Each direction coefficient is drawn in 0..32.
                    for (auto& k : f.m_nDirCoef) k = (int)(rng() % 33);
                    // This overrides the threshold drawn by RandomTuning. About a quarter of the
                    // draws take 128, where LineRef gives both add-backs 0.
                    f.m_nNoiseCoefThre = (int)(rng() % 4) == 0 ? 128 : (int)(rng() % 128);
                    // The ghost luma add-back is drawn in -3..16, so negative values are covered
                    // too.
                    f.m_nGhostAddBack[0] = (int)(rng() % 20) - 3;
                    // uv[0] is drawn in 1..30 and uv[1] in 0..29. After the trial-2 negation both
                    // fall in -30..-1.
                    int uv[2] = {1 + (int)(rng() % 30), (int)(rng() % 30)};
                    if (trial == 2) uv[0] = -uv[0], uv[1] = -1 - uv[1];
                    // aY is drawn in 0..16 and aUV in 0..20, so aY 16 takes the cell filter's
                    // early return and aUV can pass 16.
                    const int aY = (int)(rng() % 17), aUV = (int)(rng() % 21);
                    Call7 c;
                    y4uvref::ToImage(cells, c.in);
                    y4uvref::ToMap(dirV, w, h, c.dir);
                    y4uvref::ToMap(noiseV, w, h, c.noise);
                    ASSERT_TRUE(Run7(f, multi, c, 8 + (int)(rng() % 30), uv, aY, aUV));
                    // The reference reads f after the run, so it sees whatever the wrapper stored
                    // in it. The last test shows aY and aUV ending up in m_nGhostAddBack.
                    const y4uvref::Output want =
                        y4uvref::Kernel7x7(f, cells, dirV, multi ? noiseV : std::vector<uint8_t>());
                    const y4uvref::Output got = y4uvref::FromYuv(c.out, w, h);
                    ASSERT_EQ(got.y, want.y);
                    ASSERT_EQ(got.uv, want.uv);
                    // The direction map must come back unchanged.
                    ASSERT_EQ(y4uvref::FromMap(c.dir), dirV);
                }
}

// Uniform cells: L = 12544, luma v - 1 (0 stays 0) unless the add-back is 16; chroma unchanged.
TEST(NLMY4UV7x7, UniformImageClosedForm) {
    for (bool multi : {false, true})
        for (int v : {0, 1, 200, 255})
            for (int aY : {5, 16}) {
                Cells cells(5, 7, 6);
                for (int y = 0; y < 7; ++y)
                    for (int x = 0; x < 5; ++x) {
                        for (int i = 0; i < 4; ++i) cells.at(x, y, i) = (uint8_t)v;
                        // U and V get different values so that a swap of the two planes would
                        // show.
                        cells.at(x, y, 4) = 30;
                        cells.at(x, y, 5) = 222;
                    }
                F f;
                for (auto& t : f.m_nLumaNoiseTable) t = 100;
                // Threshold 0 with noise 77 puts every cell on the ghost side of the add-back
                // line.
                f.m_nNoiseCoefThre = 0;
                f.m_nGhostAddBack[0] = aY;  // the ramp gives aY for every coefficient
                f.m_nGhostAddBack[1] = 3;
                Call7 c;
                y4uvref::ToImage(cells, c.in);
                y4uvref::ToMap(std::vector<uint8_t>(35, 0), 5, 7, c.dir);
                // Every cell's noise value is 77.
                y4uvref::ToMap(std::vector<uint8_t>(35, 77), 5, 7, c.noise);
                const int uv[2] = {6, 6};
                ASSERT_TRUE(Run7(f, multi, c, 16, uv, aY, 3));
                const y4uvref::Output got = y4uvref::FromYuv(c.out, 5, 7);
                // With weights 256 on 49 cells, 4194304 / 12544 truncates to 334, and 12544 * 334
                // = 4189696 is just under 2^22. So the mean is v - 1 (255 gives 254) and v stays 0
                // for 0. The add-back of 1 * 5 / 16 is 0; aY 16 returns the centre unchanged.
                for (uint8_t b : got.y) ASSERT_EQ(b, (aY == 16 || v == 0) ? v : v - 1);
                // The chroma is uniform, so its weighted mean equals the centre and any add-back
                // leaves it unchanged.
                for (size_t i = 0; i < got.uv.size(); ++i) ASSERT_EQ(got.uv[i], i % 2 ? 222 : 30);
            }
}

// Worked values of the 7x7 cell filters: shaping L = 3584, the add-back line 8, 6, 4, 2, 0, -7.
TEST(NLMY4UV7x7, CellFilterWorkedValues) {
    F f;
    // Luma is 255 in window columns 2 and 4 and 0 elsewhere; chroma is 128 everywhere.
    for (int j = 0; j < 7; ++j)
        for (int i = 0; i < 7; ++i)
            for (int c = 0; c < 6; ++c) f.m_nWindowY4UV7x7[j][i][c] = c < 4 ? (i == 2 || i == 4 ? 255 : 0) : 128;
    int32_t w[49];
    // Every one of the 49 weights is 256.
    for (int& v : w) v = 256;
    // These are the direction coefficients that the shaping step reads.
    f.m_nDirCoef[0] = 16;
    f.m_nDirCoef[1] = 8;
    f.m_nDirCoef[2] = 0;
    int32_t out[6];
    // Code 1, strength 32: column 3 keeps 256, columns 2 and 4 get 128, the rest 0: L = 3584.
    f.NLMFilterCell7x7(w, 1, 32, out, 6);
    // Fourteen cells carry 255, each with weight 128. 4194304 / 3584 truncates to 1170, and 14 *
    // 128 * 255 * 1170 >> 22 gives 127.
    EXPECT_EQ(out[0], (int)(((int64_t)14 * 128 * 255 * (4194304 / 3584)) >> 22));
    // Strength 0: plain weights, L = 12544.
    f.NLMFilterCell7x7(w, 1, 0, out, 6);
    // 4194304 / 12544 truncates to 334, and 913920 * 334 >> 22 gives 72.
    EXPECT_EQ(out[0], (int)(((int64_t)14 * 256 * 255 * (4194304 / 12544)) >> 22));
    // The add-back line: thr 64, plain 4, ghost 0.
    f.m_nNoiseCoefThre = 64;
    f.m_nAddBackYCoef = 4;
    f.m_nGhostAddBack[0] = 0;
    // Every weight is cleared, so only the centre (index 24) and its left neighbour (23) weigh in.
    for (int& v : w) v = 0;
    w[24] = 256;
    w[23] = 256;  // the left neighbour, luma 0
    f.m_nWindowY4UV7x7[3][2][0] = 0;
    f.m_nWindowY4UV7x7[3][3][0] = 100;
    // 100 * 256 * 8192 is exactly 50 * 2^22, so the mean is 50.
    const int mean = (int)(((int64_t)100 * 256 * (4194304 / 512)) >> 22);
    // On the line through (64, 4) and (128, 0): b = 0 gives 4 * 128 / 64 = 8, and b = 255 gives 4
    // * (-127) / 64 = -7.9375, truncated to -7.
    const struct { int b, aY; } line[] = {{0, 8}, {32, 6}, {64, 4}, {96, 2}, {128, 0}, {255, -7}};
    for (const auto& t : line) {
        f.NLMFilterCell7x7Ghost(w, 0, 0, out, t.b, 6);
        // For example aY 8 gives 50 + 50 * 8 / 16 = 75, and aY -7 gives 50 + (-350 / 16) = 50 - 21
        // = 29.
        EXPECT_EQ(out[0], std::max(0, mean + (100 - mean) * t.aY / 16)) << t.b;
    }
    // thr 128: both add-backs 0, the pure weighted mean.
    f.m_nNoiseCoefThre = 128;
    f.NLMFilterCell7x7Ghost(w, 0, 0, out, 50, 6);
    // At threshold 128 LineRef yields 0, so the output is the weighted mean, 50.
    EXPECT_EQ(out[0], mean);
}

TEST(NLMY4UV7x7, WrapperKeepsANegativeGhostAndRefusesSmallImages) {
    F f;
    // Both ghost add-backs are seeded with 5 so the checks below can see the call overwrite them.
    f.m_nGhostAddBack[0] = 5;
    f.m_nGhostAddBack[1] = 5;
    Call7 c;
    Cells cells(4, 7, 6);
    y4uvref::ToImage(cells, c.in);
    y4uvref::ToMap(std::vector<uint8_t>(28, 0), 4, 7, c.dir);
    y4uvref::ToMap(std::vector<uint8_t>(28, 0), 4, 7, c.noise);
    const int uv[2] = {4, 4};
    ASSERT_TRUE(Run7(f, true, c, 16, uv, -3, 2));
    // The negative luma add-back is stored as passed, without clamping.
    EXPECT_EQ(f.m_nGhostAddBack[0], -3);
    EXPECT_EQ(f.m_nGhostAddBack[1], 2);
    // 3 x 7 and 4 x 6 cells are refused with nothing written.
    for (int k = 0; k < 2; ++k) {
        Call7 s;
        // k = 0 gives 3x7 and k = 1 gives 4x6, each one cell short of 4x7 in a single dimension.
        const int w = k == 0 ? 3 : 4, h = k == 0 ? 7 : 6;
        y4uvref::ToImage(Cells(w, h, 6), s.in);
        y4uvref::ToMap(std::vector<uint8_t>((size_t)w * h, 0), w, h, s.dir);
        y4uvref::ToMap(std::vector<uint8_t>((size_t)w * h, 0), w, h, s.noise);
        // The luma plane is 2w x 2h pixels. Every byte is filled with 0x3C so that any write would
        // show.
        ASSERT_TRUE(s.out.AllocateSemiPlanar(2 * w, 2 * h));
        memset(s.out.m_pData, 0x3C, (size_t)s.out.m_nBufferSize);
        for (bool multi : {false, true}) {
            EXPECT_FALSE(Run7(f, multi, s, 16, uv, 4, 4));
            // After each refused call, every output byte must still be 0x3C.
            for (uint64_t i = 0; i < s.out.m_nBufferSize; ++i) ASSERT_EQ(s.out.m_pData[i], 0x3C);
        }
    }
}

}  // namespace
