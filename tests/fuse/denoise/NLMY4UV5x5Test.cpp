// Y4UV cell kernels with a 5x5 window against the naive cell reference, their identities, worked
// values of the cell filters, the output and refusal rules.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NLMTestData.h"
#include "NLMY4UVReference.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "tests/CaptureGuard.h"

namespace {

using F = CNLMDNSFilter7x7;
using y4uvref::Cells;
using y4uvref::Mode5;

const int kUV[2] = {9, 23};

struct Call {
    CY4UVImage in;
    CGrayImage dir, noise, flat;
    CYUV420Image out;
};

// Runs a mode through its wrapper.
bool RunMode(F& f, Mode5 m, Call& c, int minN, int maxN, int fusion, const int* uv, int alpha, int aY, int aUV) {
    switch (m) {
        case Mode5::Slot3:
            return f.DNSY4UVImage2D_5x5(c.in, c.dir, c.noise, c.flat, c.out, minN, maxN, fusion, uv, alpha, aY, aUV);
        case Mode5::Multi:
            return f.RunDNSY4UVImage3D_5x5(c.in, c.dir, c.noise, c.out, minN, maxN, fusion, uv, alpha, aY, aUV);
        case Mode5::NoDir: return f.RunDNSY4UVImage2D_5x5NoDir(c.in, c.dir, c.out, minN, maxN, uv, alpha, aY, aUV);
        case Mode5::Dir: return f.RunDNSY4UVImage2D_5x5Dir(c.in, c.dir, c.flat, c.out, minN, maxN, uv, alpha, aY, aUV);
        case Mode5::AbsDir:
            return f.RunDNSY4UVImage2D_5x5AbsDiffDir(c.in, c.dir, c.out, minN, maxN, uv, alpha, aY, aUV);
        case Mode5::AbsAlpha: return f.RunDNSY4UVImage2D_5x5AbsDiffAlpha(c.in, c.out, minN, maxN, uv, alpha, aY, aUV);
    }
    return false;
}

const char* Name(Mode5 m) {
    const char* names[] = {"slot3", "multi", "nodir", "dir", "absdir", "absalpha"};
    return names[(int)m];
}

const Mode5 kModes[] = {Mode5::Slot3, Mode5::Multi, Mode5::NoDir, Mode5::Dir, Mode5::AbsDir, Mode5::AbsAlpha};

// Trial 2 passes negative UV noise: negative reciprocals, chroma exponents past 30 (weight 2^30).
TEST(NLMY4UV5x5, EveryKernelMatchesTheCellReference) {
    std::mt19937 rng(4711);
    const int sizes[][2] = {{3, 5}, {4, 6}, {7, 9}, {13, 11}};
    for (Mode5 m : kModes)
        for (const auto& sz : sizes)
            for (int dim : {6, 4})
                for (int trial = 0; trial < 3; ++trial) {
                    const int w = sz[0], h = sz[1];
                    SCOPED_TRACE(std::string(Name(m)) + " " + std::to_string(w) + "x" + std::to_string(h) + " dim " +
                                 std::to_string(dim) + " trial " + std::to_string(trial));
                    const Cells cells = y4uvref::RandomCells(rng, w, h, dim, trial == 0);
                    std::vector<uint8_t> dirV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
                    const std::vector<uint8_t> noiseV = y4uvref::RandomBytes(rng, (size_t)w * h, 160);
                    const std::vector<uint8_t> flatV = y4uvref::RandomBytes(rng, (size_t)w * h, 96);
                    F f;
                    y4uvref::RandomTuning(rng, f);
                    const int minN = 1 + (int)(rng() % 50), maxN = 20 + (int)(rng() % 400);
                    const int fusion = 8 + (int)(rng() % 20), alpha = (int)(rng() % 129);
                    const int aY = (int)(rng() % 17), aUV = (int)(rng() % 17);
                    int uv[2] = {(int)(rng() % 40), 1 + (int)(rng() % 40)};
                    if (trial == 2) uv[0] = -1 - uv[0], uv[1] = -uv[1];
                    Call c;
                    y4uvref::ToImage(cells, c.in);
                    y4uvref::ToMap(dirV, w, h, c.dir);
                    y4uvref::ToMap(noiseV, w, h, c.noise);
                    y4uvref::ToMap(flatV, w, h, c.flat);
                    ASSERT_TRUE(RunMode(f, m, c, minN, maxN, fusion, uv, alpha, aY, aUV));
                    // The reference starts from the parameter block the wrapper left.
                    F g = f;
                    const y4uvref::Output want = y4uvref::Kernel5x5(g, cells, dirV, noiseV, flatV, m);
                    const y4uvref::Output got = y4uvref::FromYuv(c.out, w, h);
                    ASSERT_EQ(got.y, want.y);
                    ASSERT_EQ(got.uv, want.uv);
                    ASSERT_EQ(y4uvref::FromMap(c.dir), dirV);
                }
}

// A uniform image: luma v - 1 (0 stays 0), chroma unchanged; add-back 16 keeps everything.
TEST(NLMY4UV5x5, UniformImageClosedForms) {
    for (Mode5 m : kModes)
        for (int v : {0, 1, 77, 255})
            for (int aY : {0, 16}) {
                SCOPED_TRACE(std::string(Name(m)) + " v " + std::to_string(v) + " aY " + std::to_string(aY));
                Cells cells(6, 7, 6);
                for (int y = 0; y < 7; ++y)
                    for (int x = 0; x < 6; ++x) {
                        for (int i = 0; i < 4; ++i) cells.at(x, y, i) = (uint8_t)v;
                        cells.at(x, y, 4) = 90;
                        cells.at(x, y, 5) = 200;
                    }
                F f;
                for (auto& t : f.m_nLumaNoiseTable) t = 128;
                f.m_nNoiseCoefThre = 128;
                f.m_nUVWCoef = 8;
                Call c;
                y4uvref::ToImage(cells, c.in);
                y4uvref::ToMap(std::vector<uint8_t>(42, 0), 6, 7, c.dir);
                y4uvref::ToMap(std::vector<uint8_t>(42, 100), 6, 7, c.noise);
                y4uvref::ToMap(std::vector<uint8_t>(42, 255), 6, 7, c.flat);
                ASSERT_TRUE(RunMode(f, m, c, 10, 60, 16, kUV, 64, aY, 0));
                const y4uvref::Output got = y4uvref::FromYuv(c.out, 6, 7);
                const int wantY = (aY == 16 || v == 0) ? v : v - 1;
                for (uint8_t b : got.y) ASSERT_EQ(b, wantY);
                for (size_t i = 0; i < got.uv.size(); ++i) ASSERT_EQ(got.uv[i], i % 2 == 0 ? 90 : 200);
            }
}

// Add-back 16 with no ghost ramp and no gain scaling returns the input cells, chroma too at 16.
TEST(NLMY4UV5x5, AddBackSixteenReturnsTheInput) {
    std::mt19937 rng(5);
    for (Mode5 m : kModes) {
        SCOPED_TRACE(Name(m));
        const Cells cells = y4uvref::RandomCells(rng, 9, 8, 6, false);
        F f;
        y4uvref::RandomTuning(rng, f);
        f.m_nNoiseCoefThre = 128;
        f.m_bAddBackLocalGainEnable = false;
        f.m_nFlatThreshold = 0;
        Call c;
        y4uvref::ToImage(cells, c.in);
        y4uvref::ToMap(y4uvref::RandomBytes(rng, 72, 256), 9, 8, c.dir);
        y4uvref::ToMap(y4uvref::RandomBytes(rng, 72, 200), 9, 8, c.noise);
        y4uvref::ToMap(y4uvref::RandomBytes(rng, 72, 256), 9, 8, c.flat);
        ASSERT_TRUE(RunMode(f, m, c, 10, 200, 16, kUV, 64, 16, 16));
        const y4uvref::Output got = y4uvref::FromYuv(c.out, 9, 8);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 9; ++x) {
                EXPECT_EQ(got.y[(size_t)(2 * y) * 18 + 2 * x], cells.at(x, y, 0));
                EXPECT_EQ(got.y[(size_t)(2 * y) * 18 + 2 * x + 1], cells.at(x, y, 1));
                EXPECT_EQ(got.y[(size_t)(2 * y + 1) * 18 + 2 * x], cells.at(x, y, 2));
                EXPECT_EQ(got.y[(size_t)(2 * y + 1) * 18 + 2 * x + 1], cells.at(x, y, 3));
                EXPECT_EQ(got.uv[(size_t)y * 18 + 2 * x], cells.at(x, y, 4));
                EXPECT_EQ(got.uv[(size_t)y * 18 + 2 * x + 1], cells.at(x, y, 5));
            }
    }
}

// Flat threshold 0 turns the slot into the multi-frame kernel and the Dir kernel into NoDir; a flat
// cell is copied whole and keeps its direction byte.
TEST(NLMY4UV5x5, FlatMapRelations) {
    std::mt19937 rng(99);
    const int w = 8, h = 7;
    const Cells cells = y4uvref::RandomCells(rng, w, h, 6, true);
    const std::vector<uint8_t> dirV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
    const std::vector<uint8_t> noiseV = y4uvref::RandomBytes(rng, (size_t)w * h, 160);
    std::vector<uint8_t> flatV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
    F base;
    y4uvref::RandomTuning(rng, base);
    auto run = [&](Mode5 m, int thre, std::vector<uint8_t>* dirOut) {
        F f = base;
        f.m_nFlatThreshold = thre;
        Call c;
        y4uvref::ToImage(cells, c.in);
        y4uvref::ToMap(dirV, w, h, c.dir);
        y4uvref::ToMap(noiseV, w, h, c.noise);
        y4uvref::ToMap(flatV, w, h, c.flat);
        EXPECT_TRUE(RunMode(f, m, c, 10, 150, 20, kUV, 50, 3, 5));
        if (dirOut != nullptr) *dirOut = y4uvref::FromMap(c.dir);
        return y4uvref::FromYuv(c.out, w, h);
    };
    std::vector<uint8_t> d1, d2;
    const y4uvref::Output a = run(Mode5::Slot3, 0, &d1), b = run(Mode5::Multi, 0, &d2);
    EXPECT_EQ(a.y, b.y);
    EXPECT_EQ(a.uv, b.uv);
    EXPECT_EQ(d1, d2);
    const y4uvref::Output nd = run(Mode5::NoDir, 0, nullptr), dd = run(Mode5::Dir, 0, nullptr);
    EXPECT_EQ(nd.y, dd.y);
    EXPECT_EQ(nd.uv, dd.uv);
    // Threshold 128: the cells with a flat byte below it are copied and keep their direction byte.
    for (Mode5 m : {Mode5::Slot3, Mode5::Dir}) {
        std::vector<uint8_t> d;
        const y4uvref::Output o = run(m, 128, &d);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (flatV[(size_t)y * w + x] >= 128) continue;
                EXPECT_EQ(o.y[(size_t)(2 * y) * 2 * w + 2 * x], cells.at(x, y, 0));
                EXPECT_EQ(o.y[(size_t)(2 * y + 1) * 2 * w + 2 * x + 1], cells.at(x, y, 3));
                EXPECT_EQ(o.uv[(size_t)y * 2 * w + 2 * x], cells.at(x, y, 4));
                EXPECT_EQ(o.uv[(size_t)y * 2 * w + 2 * x + 1], cells.at(x, y, 5));
                EXPECT_EQ(d[(size_t)y * w + x], dirV[(size_t)y * w + x]);
            }
    }
}

// Every output byte is written: the result does not depend on what the output held before.
TEST(NLMY4UV5x5, OutputBytesIndependentOfPriorContent) {
    std::mt19937 rng(17);
    const int w = 7, h = 6;
    const Cells cells = y4uvref::RandomCells(rng, w, h, 6, true);
    const std::vector<uint8_t> flatV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
    for (Mode5 m : kModes) {
        y4uvref::Output res[2];
        for (int fill = 0; fill < 2; ++fill) {
            F f;
            rng.seed(3);
            y4uvref::RandomTuning(rng, f);
            f.m_nFlatThreshold = 128;
            Call c;
            y4uvref::ToImage(cells, c.in);
            y4uvref::ToMap(std::vector<uint8_t>((size_t)w * h, 0x47), w, h, c.dir);
            y4uvref::ToMap(std::vector<uint8_t>((size_t)w * h, 90), w, h, c.noise);
            y4uvref::ToMap(flatV, w, h, c.flat);
            ASSERT_TRUE(c.out.AllocateSemiPlanar(2 * w, 2 * h));
            memset(c.out.m_pData, fill ? 0xFF : 0x00, (size_t)c.out.m_nBufferSize);
            ASSERT_TRUE(RunMode(f, m, c, 10, 150, 20, kUV, 50, 3, 5));
            res[fill] = y4uvref::FromYuv(c.out, w, h);
        }
        EXPECT_EQ(res[0].y, res[1].y) << Name(m);
        EXPECT_EQ(res[0].uv, res[1].uv) << Name(m);
    }
}

// Worked values of the cell filter: direction shaping, ghost ramp, gain scaling, no weights.
TEST(NLMY4UV5x5, CellFilterWorkedValues) {
    F f;
    // Window: luma 255 in columns 1 and 3, 0 elsewhere; chroma equal.
    for (int r = 0; r < 5; ++r)
        for (int q = 0; q < 5; ++q)
            for (int i = 0; i < 6; ++i) f.m_nWindowY4UV5x5[r][q][i] = i < 4 ? ((q == 1 || q == 3) ? 255 : 0) : 128;
    int32_t w[25];
    for (int& v : w) v = 256;
    int32_t out[6];
    f.m_bDirWeightEnable = 1;
    // Vertical, strength 32: columns 0 and 4 drop out, 1 and 3 keep a quarter: L = 1920.
    f.NLMFilterCell5x5(w, 1, 32, out, 6);
    EXPECT_EQ(out[0], (int)(((int64_t)10 * 64 * 255 * (4194304 / 1920)) >> 22));
    // Horizontal, strength 32: rows 0, 4 drop out, rows 1, 3 a quarter: L = 1920 again, luma
    // sum 255 * (2 * 256 + 2 * 2 * 64).
    f.NLMFilterCell5x5(w, 3, 32, out, 6);
    EXPECT_EQ(out[0], (int)(((int64_t)255 * (2 * 256 + 4 * 64) * (4194304 / 1920)) >> 22));
    // Shaping off: L = 6400.
    f.m_bDirWeightEnable = 0;
    f.NLMFilterCell5x5(w, 1, 32, out, 6);
    EXPECT_EQ(out[0], (int)(((int64_t)10 * 256 * 255 * 655) >> 22));
    EXPECT_EQ(out[4], 128);
    // No weight at all keeps the centre cell.
    int32_t zero[25] = {};
    f.m_nWindowY4UV5x5[2][2][0] = 77;
    f.NLMFilterCell5x5(zero, 0, 0, out, 6);
    EXPECT_EQ(out[0], 77);
    // Ghost ramp: plain 16, ghost 0, threshold 0: at g = 64 the add-back is 8, at g = 128 it is 0,
    // g = 160 extrapolates to -4. A cell alone (weight 256 at the centre only) keeps its value.
    f.m_nAddBackYCoef = 16;
    f.m_nGhostAddBack[0] = 0;
    f.m_nNoiseCoefThre = 0;
    for (int& v : w) v = 0;
    w[12] = 256;
    w[11] = 256;  // the left neighbour (luma 255): mean (77 + 255) / 2 - Q22 bias
    const int mean = (int)(((int64_t)(77 + 255) * 256 * (4194304 / 512)) >> 22);
    const struct { int g, aY; } ramp[] = {{0, 16}, {32, 12}, {64, 8}, {96, 4}, {128, 0}, {160, -4}};
    for (const auto& t : ramp) {
        f.NLMFilterCell5x5Ghost(w, 0, 0, out, t.g, 6);
        EXPECT_EQ(out[0], std::max(0, std::min(255, mean + (77 - mean) * t.aY / 16))) << t.g;
    }
    // Threshold 128 switches the ramp off.
    f.m_nNoiseCoefThre = 128;
    f.NLMFilterCell5x5Ghost(w, 0, 0, out, 128, 6);
    EXPECT_EQ(out[0], 77);
    // Gain scaling: gain 256 halves the add-back (16 -> 8); below 128 counts as 128.
    f.m_bAddBackLocalGainEnable = true;
    f.m_nPixelNoise = 256;
    f.NLMFilterCell5x5(w, 0, 0, out, 6);
    EXPECT_EQ(out[0], mean + (77 - mean) * 8 / 16);
    f.m_nPixelNoise = 20;
    f.NLMFilterCell5x5(w, 0, 0, out, 6);
    EXPECT_EQ(out[0], 77);
}

// UV noise -1 gives the reciprocals -32768: a cell whose U is 8 above the centre's gets the
// exponent 8 + 64 = 72, taken as 30, so its chroma weight 2^30 outweighs the 24 others (256 each,
// UVWCoef 16 takes the chroma weights alone): U = 128 + (24 * 256 * (100 - 128) + 2^30 * (108 -
// 128)) / (24 * 256 + 2^30) = 108 (quotient -20.00005 truncated); V stays 100.
TEST(NLMY4UV5x5, CellFilterNegativeUVNoise) {
    F f;
    for (int r = 0; r < 5; ++r)
        for (int q = 0; q < 5; ++q)
            for (int i = 0; i < 6; ++i) f.m_nWindowY4UV5x5[r][q][i] = i < 4 ? 50 : 100;
    f.m_nWindowY4UV5x5[0][0][4] = 108;
    f.m_nUVNoiseRecip[0] = f.m_nUVNoiseRecip[1] = 0x8000 / -1;
    f.m_nUVWCoef = 16;
    int32_t w[25];
    for (int& v : w) v = 256;
    const int64_t W = 24 * 256 + (1LL << 30);
    const int wantU = 128 + (int)((24 * 256 * (100 - 128) + (1LL << 30) * (108 - 128)) / W);
    ASSERT_EQ(wantU, 108);
    int32_t out[6];
    f.NLMFilterCell5x5(w, 0, 0, out, 6);
    EXPECT_EQ(out[0], (int)(((int64_t)50 * 6400 * (4194304 / 6400)) >> 22));  // the Q22 mean: 49
    EXPECT_EQ(out[4], wantU);
    EXPECT_EQ(out[5], 100);
    f.NLMFilterCell5x5Ghost(w, 0, 0, out, 64, 6);
    EXPECT_EQ(out[4], wantU);
    // The Alpha step (add-back 16, chroma only, rounded mean): (24 * 256 * 100 + 2^30 * 108 + W / 2) / W.
    f.m_nAddBackYCoef = 16;
    f.NLMFilterCell5x5Alpha(w, out, 6);
    EXPECT_EQ(out[4], (int)((24 * 256 * 100 + (1LL << 30) * 108 + W / 2) / W));
    EXPECT_EQ(out[4], 108);
    EXPECT_EQ(out[5], 100);
}

// Alpha pixel step: UVNoise [8, 32] gives the chroma scale 2560; a cell whose U and V differ by
// 4 weighs 64, by 8 weighs 0.
TEST(NLMY4UV5x5, AlphaChromaWeights) {
    F f;
    f.m_nUVNoiseRecip[0] = 0x8000 / 8;
    f.m_nUVNoiseRecip[1] = 0x8000 / 32;
    f.m_nAddBackYCoef = 16;
    f.m_nAddBackUVCoef = 0;
    for (int r = 0; r < 5; ++r)
        for (int q = 0; q < 5; ++q) {
            f.m_nWindowY4UV5x5[r][q][4] = 100 + 8;
            f.m_nWindowY4UV5x5[r][q][5] = 100 + 8;
        }
    f.m_nWindowY4UV5x5[2][2][4] = f.m_nWindowY4UV5x5[2][2][5] = 100;
    f.m_nWindowY4UV5x5[0][0][4] = f.m_nWindowY4UV5x5[0][0][5] = 104;
    int32_t w[25] = {};
    int32_t out[6];
    f.NLMFilterCell5x5Alpha(w, out, 6);
    // Weights: centre 256 (100), one cell 64 (104), the rest 0.
    EXPECT_EQ(out[4], (256 * 100 + 64 * 104 + 160) / 320);
}

TEST(NLMY4UV5x5, RefusalsLeaveEverythingUnwritten) {
    struct Case {
        const char* what;
        int dim, w, h, mapW, mapH;
        bool uvNull;
    } cases[] = {
        {"five bytes a cell", 5, 6, 6, 6, 6, false}, {"three bytes a cell", 3, 6, 6, 6, 6, false},
        {"two cells wide", 6, 2, 6, 2, 6, false},    {"four rows", 6, 6, 4, 6, 4, false},
        {"narrow maps", 6, 6, 6, 5, 6, false},       {"maps without a row", 6, 6, 6, 6, 0, false},
        {"no UVNoise", 6, 6, 6, 6, 6, true},
    };
    for (const Case& k : cases)
        for (Mode5 m : kModes) {
            if (m == Mode5::AbsAlpha && (k.mapW != k.w || k.mapH != k.h)) continue;  // takes no map
            SCOPED_TRACE(std::string(k.what) + " " + Name(m));
            Call c;
            ASSERT_TRUE(c.in.Allocate(k.w, k.h, k.dim));
            memset(c.in.m_pData, 50, (size_t)c.in.m_nBufferSize);
            c.dir.Allocate(k.mapW, k.mapH, 1);
            memset(c.dir.m_pData, 0x55, (size_t)c.dir.m_nBufferSize);
            c.noise.Allocate(k.mapW, k.mapH, 1);
            c.flat.Allocate(k.mapW, k.mapH, 1);
            ASSERT_TRUE(c.out.AllocateSemiPlanar(2 * k.w, 2 * k.h));
            memset(c.out.m_pData, 0xA5, (size_t)c.out.m_nBufferSize);
            F f;
            const int before = f.m_nMaxYNoise;
            EXPECT_FALSE(RunMode(f, m, c, 10, 99, 16, k.uvNull ? nullptr : kUV, 64, 4, 4));
            for (uint64_t i = 0; i < c.out.m_nBufferSize; ++i) ASSERT_EQ(c.out.m_pData[i], 0xA5);
            for (uint64_t i = 0; i < c.dir.m_nBufferSize; ++i) ASSERT_EQ(c.dir.m_pData[i], 0x55);
            if (k.uvNull) {
                EXPECT_EQ(f.m_nMaxYNoise, before);
            }
        }
}

// Maps with fewer rows than the cell grid (6 x 8 cells, maps of 5 rows and of 1): the cells below
// read the last map row, and where the weights rewrite the direction map each such cell row reads
// what the row above it wrote (the reference walks the rows in order with map row min(y, rows - 1)).
// Teams of 1 and 4 give the same bytes.
TEST(NLMY4UV5x5, ShortMapsServeTheirLastRow) {
    std::mt19937 rng(4713);
    const int w = 6, h = 8;
    for (Mode5 m : kModes)
        for (int mapRows : {5, 1})
            for (int team : {1, 4}) {
                if (m == Mode5::AbsAlpha) continue;  // takes no map
                SCOPED_TRACE(std::string(Name(m)) + " rows " + std::to_string(mapRows) + " team " +
                             std::to_string(team));
                const Cells cells = y4uvref::RandomCells(rng, w, h, 6, true);
                std::vector<uint8_t> dirV = y4uvref::RandomBytes(rng, (size_t)w * mapRows, 256);
                const std::vector<uint8_t> noiseV = y4uvref::RandomBytes(rng, (size_t)w * mapRows, 160);
                const std::vector<uint8_t> flatV = y4uvref::RandomBytes(rng, (size_t)w * mapRows, 96);
                F f;
                y4uvref::RandomTuning(rng, f);
                Call c;
                y4uvref::ToImage(cells, c.in);
                y4uvref::ToMap(dirV, w, mapRows, c.dir);
                y4uvref::ToMap(noiseV, w, mapRows, c.noise);
                y4uvref::ToMap(flatV, w, mapRows, c.flat);
                nlmtest::TeamSize guard(team);
                ASSERT_TRUE(RunMode(f, m, c, 12, 150, 18, kUV, 70, 5, 6));
                F g = f;
                const y4uvref::Output want = y4uvref::Kernel5x5(g, cells, dirV, noiseV, flatV, m, mapRows);
                const y4uvref::Output got = y4uvref::FromYuv(c.out, w, h);
                ASSERT_EQ(got.y, want.y);
                ASSERT_EQ(got.uv, want.uv);
                ASSERT_EQ(y4uvref::FromMap(c.dir), dirV);
            }
}

// Wrapper stores: ghost add-backs only lowered, then at least 0; fusion noise rounded; the slot
// runs through the virtual table and prints its first two rows.
struct CountingFilter : F {
    int calls = 0;
    bool DNSY4UVImage2D_L_5x5(const CY4UVImage& in, CGrayImage& d, const CGrayImage& n, const CGrayImage& fl,
                              CYUV420Image& o) override {
        ++calls;
        return F::DNSY4UVImage2D_L_5x5(in, d, n, fl, o);
    }
};

TEST(NLMY4UV5x5, WrapperStoresAndVirtualSlot) {
    std::mt19937 rng(8);
    const Cells cells = y4uvref::RandomCells(rng, 5, 6, 6, true);
    Call c;
    y4uvref::ToImage(cells, c.in);
    y4uvref::ToMap(std::vector<uint8_t>(30, 0), 5, 6, c.dir);
    y4uvref::ToMap(std::vector<uint8_t>(30, 64), 5, 6, c.noise);
    y4uvref::ToMap(std::vector<uint8_t>(30, 200), 5, 6, c.flat);
    CountingFilter f;
    f.m_nGhostAddBack[0] = 9;
    f.m_nGhostAddBack[1] = 3;
    const int uv[2] = {0, 7};
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(f.DNSY4UVImage2D_5x5(c.in, c.dir, c.noise, c.flat, c.out, 11, 37, 24, uv, 64, 5, 6));
    const std::string text = capture1.Take();
    EXPECT_EQ(f.calls, 1);
    EXPECT_EQ(f.m_nGhostAddBack[0], 5);
    EXPECT_EQ(f.m_nGhostAddBack[1], 3);
    EXPECT_EQ(f.m_nUVNoiseRecip[0], 0);
    EXPECT_EQ(f.m_nUVNoiseRecip[1], 0x8000 / 7);
    EXPECT_EQ(f.m_nFusionMinYNoise, (11 * 24 + 8) >> 4);
    EXPECT_EQ(f.m_nFusionMaxYNoise, (37 * 24 + 8) >> 4);
    EXPECT_EQ(f.m_nMaxY, 255);
    EXPECT_EQ(text,
              "entered DNSY4UVImage2D_5x5\n"
              "MinYNoise=11 MaxYNoise=37 UVNoise=[0,7] Alpha=64 AddBackYUV=[5,6] GhostAddBack=[5,3]\n"
              "DNSY4UVImage2D_L_5x5 y: 0\nDNSY4UVImage2D_L_5x5 y: 1\n");
    // A negative add-back lowers the ghost values, which are then raised to 0.
    ASSERT_TRUE(f.RunDNSY4UVImage3D_5x5(c.in, c.dir, c.noise, c.out, 11, 37, 24, uv, 64, -7, 2));
    EXPECT_EQ(f.m_nGhostAddBack[0], 0);
    EXPECT_EQ(f.m_nGhostAddBack[1], 2);
}

// The kernels split their rows over the team: teams of 1, 2, 3 and 4 give the same bytes and
// direction maps, also with fewer rows than threads.
TEST(NLMY4UVTeams, KernelsIndependentOfTheTeam) {
    const int saved = omp_get_max_threads();
    std::mt19937 rng(31);
    for (int h : {5, 13, 37}) {  // 37 rows: several runs per member
        const int w = 7;
        const Cells cells = y4uvref::RandomCells(rng, w, h, 6, true);
        const std::vector<uint8_t> dirV = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
        const std::vector<uint8_t> noiseV = y4uvref::RandomBytes(rng, (size_t)w * h, 160);
        const std::vector<uint8_t> flatV = y4uvref::RandomBytes(rng, (size_t)w * h, 96);
        F base;
        y4uvref::RandomTuning(rng, base);
        for (Mode5 m : kModes) {
            y4uvref::Output first;
            std::vector<uint8_t> firstDir;
            for (int team : {1, 2, 3, 4}) {
                omp_set_num_threads(team);
                F f = base;
                Call c;
                y4uvref::ToImage(cells, c.in);
                y4uvref::ToMap(dirV, w, h, c.dir);
                y4uvref::ToMap(noiseV, w, h, c.noise);
                y4uvref::ToMap(flatV, w, h, c.flat);
                xlqtest::StdoutCapture capture2;
                ASSERT_TRUE(RunMode(f, m, c, 10, 150, 20, kUV, 50, 3, 5));
                capture2.Take();
                const y4uvref::Output got = y4uvref::FromYuv(c.out, w, h);
                if (team == 1) {
                    first = got;
                    firstDir = y4uvref::FromMap(c.dir);
                } else {
                    EXPECT_EQ(got.y, first.y) << Name(m) << " team " << team;
                    EXPECT_EQ(got.uv, first.uv) << Name(m) << " team " << team;
                    EXPECT_EQ(y4uvref::FromMap(c.dir), firstDir) << Name(m) << " team " << team;
                }
            }
        }
    }
    omp_set_num_threads(saved);
}

}  // namespace
