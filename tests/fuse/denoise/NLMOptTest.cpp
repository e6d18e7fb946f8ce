// The row-parallel NLM filter against its naive reference, its closed forms, team independence
// and refusals. The NLMOptTeams cases use only the library's own thread teams (label tsan).
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NLMOptReference.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7Opt.h"
#include "fuse/denoise/NLMY4UVCells.h"
#include "tests/CaptureGuard.h"

namespace {

using Opt = CNLMDNSFilter7x7Opt;
using optref::Yuv;

// Restores the team size of the calling thread.
struct TeamGuard {
    int saved = omp_get_max_threads();
    ~TeamGuard() { omp_set_num_threads(saved); }
};

Yuv RandomYuv(std::mt19937& rng, int w, int h, bool smooth) {
    Yuv im;
    im.w = w;
    im.h = h;
    im.v.resize((size_t)w * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                const int base = smooth ? 40 + ((x * 5 + y * 3 + c * 17) % 23) * 7 : 0;
                im.v[((size_t)y * w + x) * 3 + c] =
                    (uint8_t)(smooth ? std::min(255, base + (int)(rng() % 11)) : (int)(rng() % 256));
            }
    return im;
}

void RandomOptTuning(std::mt19937& rng, Opt& f) {
    y4uvref::RandomTuning(rng, f);
    for (auto& k : f.m_nDirCoef) k = (int)(rng() % 33);
    f.m_nMaxYNoise = 5 + (int)(rng() % 300);
    f.m_nFusionMaxYNoise = 5 + (int)(rng() % 300);
    f.m_nAlpha = (int)(rng() % 129);
    f.m_nAddBackYCoef = (int)(rng() % 17);
    f.m_nAddBackUVCoef = (int)(rng() % 17);
    f.m_nUVNoiseRecip[0] = 32768 / (1 + (int)(rng() % 40));
    f.m_nUVNoiseRecip[1] = (rng() % 5) == 0 ? 0 : 32768 / (1 + (int)(rng() % 40));
    f.m_nNoiseCoefThre = (rng() % 4) == 0 ? 128 : (int)(rng() % 128);
}

struct YuvCall {
    CRGBYUVImage src;
    CGrayImage state, noise;
    CMultiChannelImage acc;
};

void Load(const Yuv& im, const std::vector<uint8_t>& st, const std::vector<uint8_t>& nz, const std::vector<short>& acc,
          YuvCall& c) {
    c.src.Allocate(im.w, im.h, 3);
    c.src.m_bYUV = true;
    c.state.Allocate(im.w, im.h, 1);
    c.noise.Allocate(im.w, im.h, 1);
    c.acc.Allocate(im.w, im.h, 3);
    for (int y = 0; y < im.h; ++y) {
        memcpy(c.src.GetRow(y), &im.v[(size_t)y * im.w * 3], (size_t)im.w * 3);
        memcpy(c.state.GetRow(y), &st[(size_t)y * im.w], (size_t)im.w);
        memcpy(c.noise.GetRow(y), &nz[(size_t)y * im.w], (size_t)im.w);
        memcpy(c.acc.GetRow(y), &acc[(size_t)y * im.w * 3], (size_t)im.w * 6);
    }
}

bool RunYuvOp(Opt& f, int op, YuvCall& c, int shift) {
    switch (op) {
        case 0: return f.DNSYUV8Image2D(c.src, c.state, c.acc, shift);
        case 1: return f.DNSYUV8Image2D_L(c.src, c.state, c.acc, c.noise, shift);
        default: return f.DNSYUV8Image2D_5x5Parallel(c.src, c.state, c.acc, shift);
    }
}

std::vector<short> AccOf(CMultiChannelImage& a, int w, int h) {
    std::vector<short> v;
    for (int y = 0; y < h; ++y) v.insert(v.end(), a.GetRow(y), a.GetRow(y) + 3 * w);
    return v;
}

std::vector<uint8_t> MapOf(CGrayImage& m, int w, int h) {
    std::vector<uint8_t> v;
    for (int y = 0; y < h; ++y) v.insert(v.end(), m.GetRow(y), m.GetRow(y) + w);
    return v;
}

// Random state and noise-coefficient maps, accumulator and tuning for one call on w x h pixels.
void RandomPixelCall(std::mt19937& rng, int w, int h, std::vector<uint8_t>& st, std::vector<uint8_t>& nz,
                     std::vector<short>& acc, Opt& f) {
    st = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
    nz = y4uvref::RandomBytes(rng, (size_t)w * h, 200);
    acc.assign((size_t)w * h * 3, 0);
    for (auto& a : acc) a = (short)(rng() % 65536 - 32768);
    RandomOptTuning(rng, f);
}

// The per-pixel reference of operation op over the whole image, pixels in row order: each
// accumulator sample gains its result (16-bit wrap) and each state byte is rewritten.
void ApplyReference(const Opt& f, const Yuv& im, int op, int shift, std::vector<uint8_t>& st,
                    const std::vector<uint8_t>& nz, std::vector<short>& acc) {
    for (int y = 0; y < im.h; ++y)
        for (int x = 0; x < im.w; ++x) {
            const size_t i = (size_t)y * im.w + x;
            const auto r = optref::Pixel(f, im, x, y, op == 2 ? 5 : 7, shift, st[i], op == 1 ? nz[i] : -1);
            for (int ch = 0; ch < 3; ++ch)
                acc[i * 3 + ch] = (short)(uint16_t)((uint32_t)(uint16_t)acc[i * 3 + ch] + (uint32_t)r[ch]);
            st[i] = (uint8_t)r[3];
        }
}

// One call of operation op on the image with the given maps and accumulator against the reference.
void CheckPixelCall(Opt& f, int op, int shift, const Yuv& im, std::vector<uint8_t> st, const std::vector<uint8_t>& nz,
                    std::vector<short> acc) {
    YuvCall c;
    Load(im, st, nz, acc, c);
    ASSERT_TRUE(RunYuvOp(f, op, c, shift));
    ApplyReference(f, im, op, shift, st, nz, acc);
    ASSERT_EQ(AccOf(c.acc, im.w, im.h), acc);
    ASSERT_EQ(MapOf(c.state, im.w, im.h), st);
}

// Operations 0, 1 and 2 (parallel path) equal the naive per-pixel reference.
TEST(NLMOpt, PixelOperationsMatchTheReference) {
    TeamGuard guard;
    omp_set_num_threads(3);
    std::mt19937 rng(91);
    const int sizes[][2] = {{4, 1}, {4, 5}, {9, 7}, {17, 11}};
    for (int op : {0, 1, 2})
        for (const auto& sz : sizes)
            for (int trial = 0; trial < 2; ++trial) {
                const int w = sz[0], h = sz[1];
                SCOPED_TRACE("op " + std::to_string(op) + " " + std::to_string(w) + "x" + std::to_string(h));
                const Yuv im = RandomYuv(rng, w, h, trial == 0);
                std::vector<uint8_t> st, nz;
                std::vector<short> acc;
                Opt f;
                RandomPixelCall(rng, w, h, st, nz, acc, f);
                const int shift = op == 2 ? 2 : (int)(rng() % 5);
                CheckPixelCall(f, op, shift, im, st, nz, acc);
            }
}

// Shifts above 9 up to the largest that keeps the positions of the region within 32 bits: the
// operations equal the reference (accumulators compared in their low 16 bits); operation 2 at a
// shift other than 2 runs the serial kernel of the base, which takes the same shifts.
TEST(NLMOpt, LargeShiftsMatchTheReference) {
    TeamGuard guard;
    omp_set_num_threads(2);
    std::mt19937 rng(93);
    const int w = 5, h = 4;  // positions up to 4 << 28 = 2^30
    for (int op : {0, 1})
        for (int shift : {10, 19, 28}) {
            SCOPED_TRACE("op " + std::to_string(op) + " shift " + std::to_string(shift));
            const Yuv im = RandomYuv(rng, w, h, false);
            std::vector<uint8_t> st, nz;
            std::vector<short> acc;
            Opt f;
            RandomPixelCall(rng, w, h, st, nz, acc, f);
            // The radial gain grows with the squared position: a larger R2Shift keeps it (and the
            // noise gain) moderate up to shift 19 (r2 below 2^15); at 28 the slopes are 0 (gain 128).
            f.m_nR2Shift = 2 * shift - 10 > 31 ? 31 : 2 * shift - 10;
            if (shift > 20)
                for (auto& sl : f.m_nRadiusGainSlope) sl = 0;
            CheckPixelCall(f, op, shift, im, st, nz, acc);
        }
    for (int shift : {17, 28}) {
        const Yuv im = RandomYuv(rng, 6, 5, true);
        Opt f;
        RandomOptTuning(rng, f);
        CNLMDNSFilter7x7 base = f;
        YuvCall a, b;
        const std::vector<uint8_t> st = y4uvref::RandomBytes(rng, 30, 256), nz(30, 0);
        const std::vector<short> acc(90, 11);
        Load(im, st, nz, acc, a);
        Load(im, st, nz, acc, b);
        ASSERT_TRUE(f.DNSYUV8Image2D_5x5(a.src, a.state, a.acc, shift)) << shift;
        ASSERT_TRUE(base.CNLMDNSFilter7x7::DNSYUV8Image2D_5x5(b.src, b.state, b.acc, shift)) << shift;
        EXPECT_EQ(AccOf(a.acc, 6, 5), AccOf(b.acc, 6, 5)) << shift;
        EXPECT_EQ(MapOf(a.state, 6, 5), MapOf(b.state, 6, 5)) << shift;
    }
}

// A constant window keeps its luma whatever the add-back; the scaled accumulation of a uniform
// window returns the scaled input for any weights with a positive centre.
TEST(NLMOpt, ScaledAccumulationClosedForms) {
    Opt f;
    std::mt19937 rng(3);
    RandomOptTuning(rng, f);
    uint8_t win[147];
    for (int p = 0; p < 49; ++p) {
        win[3 * p] = 77;
        win[3 * p + 1] = 200;
        win[3 * p + 2] = 9;
    }
    int32_t w[49], res[3];
    for (int& v : w) v = (int32_t)(rng() % 257);
    w[24] = 256;
    for (int shift : {0, 3}) {
        f.AccumulateYUV7x7Scaled(w, 1, 32, res, 3, shift, win, 180);
        EXPECT_EQ(res[0], 77 << shift);
        EXPECT_EQ(res[1], (200 - 128) << shift);
        EXPECT_EQ(res[2], (9 - 128) * (1 << shift));
        f.AccumulateYUV5x5Scaled(w, 2, 24, res, 3, shift, win, 100);
        EXPECT_EQ(res[0], 77 << shift);
    }
    // AddBackY 16 without local gain: the centre luma; AddBackUV 16: the centre chroma.
    for (int p = 0; p < 75; ++p) win[p] = (uint8_t)(rng() % 256);
    f.m_bAddBackLocalGainEnable = false;
    f.m_nAddBackYCoef = 16;
    f.m_nAddBackUVCoef = 16;
    f.AccumulateYUV5x5Scaled(w, 0, 0, res, 3, 2, win, 150);
    EXPECT_EQ(res[0], win[36] << 2);
    EXPECT_EQ(res[1], (win[37] - 128) * 4);
    // Local gain: e = 200 turns AddBackY 8 into 5.
    f.m_bAddBackLocalGainEnable = true;
    f.m_nAddBackYCoef = 8;
    f.m_nAddBackUVCoef = 0;
    f.m_bDirWeightEnable = 0;
    int32_t only[25] = {};
    only[12] = 256;
    only[11] = 256;  // the pixel above the centre (column-major: same group, previous row)
    f.AccumulateYUV5x5Scaled(only, 0, 0, res, 3, 0, win, 200);
    const int mean = (win[36] + win[33]) / 2;
    EXPECT_EQ(res[0], mean + 5 * (win[36] - mean) / 16);
}

// UV noise -1 gives the reciprocals -32768: a pixel whose U is 8 above the centre's gets the
// chroma exponent 8 + 64 = 72, taken as 30; with UVWCoef 16 its weight 2^30 outweighs the others
// (256 each): U - 128 = (n * 256 * (100 - 128) + 2^30 * (108 - 128)) / (n * 256 + 2^30) = -20 for the
// n = 24 and n = 48 other pixels of the 5x5 and 7x7 windows; V - 128 = -28.
TEST(NLMOpt, ScaledAccumulationNegativeUVNoise) {
    Opt f;
    f.m_nUVNoiseRecip[0] = f.m_nUVNoiseRecip[1] = 0x8000 / -1;
    f.m_nUVWCoef = 16;
    f.m_nAddBackYCoef = 0;
    f.m_nAddBackUVCoef = 0;
    f.m_bAddBackLocalGainEnable = false;
    f.m_bDirWeightEnable = 0;
    uint8_t win[147];
    for (int p = 0; p < 49; ++p) {
        win[3 * p] = 50;
        win[3 * p + 1] = 100;
        win[3 * p + 2] = 100;
    }
    win[1] = 108;  // U of the first pixel
    int32_t w[49], res[3];
    for (int& v : w) v = 256;
    for (int64_t n : {24, 48}) {
        const int wantU = (int)((n * 256 * (100 - 128) + (1LL << 30) * (108 - 128)) / (n * 256 + (1LL << 30)));
        ASSERT_EQ(wantU, -20);
        if (n == 24)
            f.AccumulateYUV5x5Scaled(w, 0, 0, res, 3, 0, win, 128);
        else
            f.AccumulateYUV7x7Scaled(w, 0, 0, res, 3, 0, win, 128);
        EXPECT_EQ(res[0], 50) << n;
        EXPECT_EQ(res[1], wantU) << n;
        EXPECT_EQ(res[2], 100 - 128) << n;
    }
}

// The reciprocal estimate: worked values, 9 significant bits, within 0.3 % below or above 1/x.
TEST(NLMOpt, ReciprocalEstimate) {
    EXPECT_EQ(Opt::ReciprocalEstimate(1.0f), 0.998046875f);
    EXPECT_EQ((double)Opt::ReciprocalEstimate(6400.0f) * 6400.0, 0.9979248046875);
    std::mt19937 rng(1);
    for (int i = 0; i < 20000; ++i) {
        const float x = (float)(1 + rng() % 2000000);
        const double r = Opt::ReciprocalEstimate(x);
        EXPECT_EQ(r, optref::Recip(x)) << x;
        ASSERT_LT(std::fabs(r * x - 1.0), 0.003) << x;
    }
    // Every binary exponent of a normal float, where the estimate's own exponent may leave the
    // normal range.
    for (int e = -126; e <= 127; ++e)
        for (float m : {1.0f, 1.3f, 1.999f}) {
            const float x = std::ldexp(m, e);
            EXPECT_EQ((double)Opt::ReciprocalEstimate(x), optref::Recip(x)) << x;
        }
}

struct CellCall {
    CY4UVImage in;
    CGrayImage state, noise, flat;
    CYUV420Image out;
};

void LoadCells(const y4uvref::Cells& c, const std::vector<uint8_t>& st, const std::vector<uint8_t>& nz,
               const std::vector<uint8_t>& fl, CellCall& k) {
    y4uvref::ToImage(c, k.in);
    y4uvref::ToMap(st, c.w, c.h, k.state);
    y4uvref::ToMap(nz, c.w, c.h, k.noise);
    y4uvref::ToMap(fl, c.w, c.h, k.flat);
}

bool RunCellOp(Opt& f, int op, CellCall& k) {
    return op == 3 ? f.DNSY4UVImage2D_L_5x5(k.in, k.state, k.noise, k.flat, k.out)
                   : f.DNSY4UVImage2D_L_5x5_NoGuide(k.in, k.state, k.flat, k.out);
}

// Operations 3 and 4 equal the naive per-cell reference; the maps are only read.
TEST(NLMOpt, CellOperationsMatchTheReference) {
    TeamGuard guard;
    omp_set_num_threads(3);
    std::mt19937 rng(57);
    const int sizes[][2] = {{3, 4}, {5, 6}, {11, 9}};
    for (int op : {3, 4})
        for (const auto& sz : sizes)
            for (int dim : {6, 4})
                for (int trial = 0; trial < 2; ++trial) {
                    const int w = sz[0], h = sz[1];
                    SCOPED_TRACE("op " + std::to_string(op) + " " + std::to_string(w) + "x" + std::to_string(h) +
                                 " dim " + std::to_string(dim));
                    const y4uvref::Cells cells = y4uvref::RandomCells(rng, w, h, dim, trial == 0);
                    const std::vector<uint8_t> st = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
                    const std::vector<uint8_t> nz = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
                    const std::vector<uint8_t> fl = y4uvref::RandomBytes(rng, (size_t)w * h, 80);
                    Opt f;
                    RandomOptTuning(rng, f);
                    f.m_nGhostAddBack[0] = (int)(rng() % 17);
                    f.m_nGhostAddBack[1] = (int)(rng() % 17);
                    CellCall k;
                    LoadCells(cells, st, nz, fl, k);
                    ASSERT_TRUE(RunCellOp(f, op, k));
                    y4uvref::Output want;
                    want.w = w;
                    want.h = h;
                    want.y.assign((size_t)4 * w * h, 0);
                    want.uv.assign((size_t)2 * w * h, 128);
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) {
                            const size_t i = (size_t)y * w + x;
                            std::array<int, 6> r{};
                            if (fl[i] < f.m_nFlatThreshold) {
                                for (int j = 0; j < dim; ++j) r[j] = cells.at(x, y, j);
                            } else {
                                r = optref::Cell(f, cells, x, y, st[i], op == 3 ? nz[i] : -1);
                            }
                            for (auto& v : r) v = std::min(255, std::max(0, v));
                            y4uvref::PutCell(want, x, y, dim, r);
                        }
                    const y4uvref::Output got = y4uvref::FromYuv(k.out, w, h);
                    ASSERT_EQ(got.y, want.y);
                    ASSERT_EQ(got.uv, want.uv);
                    ASSERT_EQ(y4uvref::FromMap(k.state), st);
                }
}

// Uniform cells: v - 1 (0 stays 0) plus trunc(AB / 16); flat cells copied exactly; the add-back
// table of operation 3.
TEST(NLMOpt, CellClosedFormsAndAddBackTable) {
    for (int op : {3, 4})
        for (int v : {0, 1, 100, 255})
            for (int ab : {0, 15, 16}) {
                y4uvref::Cells cells(5, 4, 6);
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 5; ++x) {
                        for (int j = 0; j < 4; ++j) cells.at(x, y, j) = (uint8_t)v;
                        cells.at(x, y, 4) = 60;
                        cells.at(x, y, 5) = 190;
                    }
                Opt f;
                for (auto& t : f.m_nLumaNoiseTable) t = 128;
                f.m_nMaxYNoise = 30;
                f.m_nAddBackYCoef = ab;
                f.m_nAddBackUVCoef = ab;
                f.m_nGhostAddBack[0] = f.m_nGhostAddBack[1] = ab;
                f.m_nNoiseCoefThre = 0;
                CellCall k;
                LoadCells(cells, std::vector<uint8_t>(20, 0), std::vector<uint8_t>(20, 70), std::vector<uint8_t>(20, 9),
                          k);
                ASSERT_TRUE(RunCellOp(f, op, k));
                const y4uvref::Output got = y4uvref::FromYuv(k.out, 5, 4);
                const int want = v == 0 ? 0 : v - 1 + (ab == 16 ? 1 : 0);
                for (uint8_t b : got.y) ASSERT_EQ(b, want) << op << " " << v << " " << ab;
                // Chroma: 60 - 1 and 190 - 1 plus trunc(AB / 16).
                for (size_t i = 0; i < got.uv.size(); ++i)
                    ASSERT_EQ(got.uv[i], (i % 2 ? 189 : 59) + (ab == 16 ? 1 : 0));
            }
    // Flat cells are copied exactly.
    std::mt19937 rng(4);
    const y4uvref::Cells cells = y4uvref::RandomCells(rng, 6, 5, 6, false);
    Opt f;
    f.m_nFlatThreshold = 256;
    CellCall k;
    LoadCells(cells, std::vector<uint8_t>(30, 0), std::vector<uint8_t>(30, 0), std::vector<uint8_t>(30, 255), k);
    ASSERT_TRUE(f.DNSY4UVImage2D_L_5x5(k.in, k.state, k.noise, k.flat, k.out));
    const y4uvref::Output got = y4uvref::FromYuv(k.out, 6, 5);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x) {
            EXPECT_EQ(got.y[(size_t)2 * y * 12 + 2 * x + 1], cells.at(x, y, 1));
            EXPECT_EQ(got.y[(size_t)(2 * y + 1) * 12 + 2 * x], cells.at(x, y, 2));
            EXPECT_EQ(got.uv[(size_t)y * 12 + 2 * x + 1], cells.at(x, y, 5));
        }
    // AddBackY 8, ghost 4, threshold 64: 12 at 0, 8 at 64, 4 at 128, -3 at 255; all 0 at 128.
    f.m_nFlatThreshold = 0;
    f.m_nAddBackYCoef = 8;
    f.m_nGhostAddBack[0] = 4;
    f.m_nNoiseCoefThre = 64;
    ASSERT_TRUE(f.DNSY4UVImage2D_L_5x5(k.in, k.state, k.noise, k.flat, k.out));
    EXPECT_EQ(f.m_nGhostAddBackYTable[0], 12);
    EXPECT_EQ(f.m_nGhostAddBackYTable[64], 8);
    EXPECT_EQ(f.m_nGhostAddBackYTable[128], 4);
    EXPECT_EQ(f.m_nGhostAddBackYTable[255], -3);
    f.m_nNoiseCoefThre = 128;
    ASSERT_TRUE(f.DNSY4UVImage2D_L_5x5(k.in, k.state, k.noise, k.flat, k.out));
    for (int v = 0; v < 256; ++v) ASSERT_EQ(f.m_nGhostAddBackYTable[v], 0);
}

// The Y4UV wrapper of the base reaches operation 3 of the parallel filter through the virtual table.
TEST(NLMOpt, WrapperRunsTheParallelSlot) {
    std::mt19937 rng(8);
    const y4uvref::Cells cells = y4uvref::RandomCells(rng, 7, 6, 6, true);
    const std::vector<uint8_t> st = y4uvref::RandomBytes(rng, 42, 256);
    const std::vector<uint8_t> nz = y4uvref::RandomBytes(rng, 42, 200);
    const std::vector<uint8_t> fl = y4uvref::RandomBytes(rng, 42, 40);
    Opt a;
    RandomOptTuning(rng, a);
    Opt b = a;
    const int uv[2] = {6, 11};
    CellCall ka, kb;
    LoadCells(cells, st, nz, fl, ka);
    LoadCells(cells, st, nz, fl, kb);
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(a.DNSY4UVImage2D_5x5(ka.in, ka.state, ka.noise, ka.flat, ka.out, 12, 140, 20, uv, 64, 3, 5));
    const std::string text = capture1.Take();
    EXPECT_EQ(text.find("DNSY4UVImage2D_L_5x5 y:"), std::string::npos);  // the serial slot's lines
    // The same parameter block stored by hand, then operation 3 called directly.
    const int fusion = 20;
    ASSERT_TRUE(y4uv::StoreParams(b, "test", 12, 140, &fusion, uv, 64, 3, 5));
    ASSERT_TRUE(b.CNLMDNSFilter7x7Opt::DNSY4UVImage2D_L_5x5(kb.in, kb.state, kb.noise, kb.flat, kb.out));
    const y4uvref::Output ga = y4uvref::FromYuv(ka.out, 7, 6), gb = y4uvref::FromYuv(kb.out, 7, 6);
    EXPECT_EQ(ga.y, gb.y);
    EXPECT_EQ(ga.uv, gb.uv);
}

TEST(NLMOpt, BandSplit) {
    const int want[4][2] = {{0, 3}, {3, 3}, {6, 2}, {8, 2}};
    for (int m = 0; m < 4; ++m) {
        int first = -1, count = -1;
        Opt::BandOf(10, 4, m, &first, &count);
        EXPECT_EQ(first, want[m][0]);
        EXPECT_EQ(count, want[m][1]);
    }
    int first = 0, count = 0;
    Opt::BandOf(2, 4, 3, &first, &count);
    EXPECT_EQ(count, 0);
}

TEST(NLMOpt, RefusalsWriteNothing) {
    std::mt19937 rng(2);
    const Yuv im = RandomYuv(rng, 8, 6, false);
    // Undersized accumulator, state map, a bad shift and a too narrow source; shifts 32 and 29
    // (7 << 29 moves the last position of the 8 x 6 region past 32 bits).
    for (int k = 0; k < 6; ++k) {
        YuvCall c;
        Load(im, std::vector<uint8_t>(48, 5), std::vector<uint8_t>(48, 5), std::vector<short>(144, 7), c);
        int shift = 1;
        if (k == 0) c.acc.Allocate(8, 5, 3);
        if (k == 1) c.state.Allocate(7, 6, 1);
        if (k == 2) shift = 32;
        if (k == 4) shift = 29;
        if (k == 5) shift = -1;
        if (k == 3) {
            c.src.m_nRight = 3;
        }
        if (k == 0) memset(c.acc.m_pData, 0, (size_t)c.acc.m_nBufferSize);
        if (k == 1) memset(c.state.m_pData, 5, (size_t)c.state.m_nBufferSize);
        const std::vector<short> accBefore(c.acc.m_pData, c.acc.m_pData + c.acc.m_nBufferSize / 2);
        Opt f;
        EXPECT_FALSE(f.DNSYUV8Image2D(c.src, c.state, c.acc, shift)) << k;
        EXPECT_FALSE(f.DNSYUV8Image2D_L(c.src, c.state, c.acc, c.noise, shift)) << k;
        const std::vector<short> accAfter(c.acc.m_pData, c.acc.m_pData + c.acc.m_nBufferSize / 2);
        EXPECT_EQ(accAfter, accBefore);
    }
    // Cells: five bytes a cell, two cells wide, a flat map without a row.
    for (int k = 0; k < 3; ++k) {
        CellCall c;
        const int w = k == 1 ? 2 : 5;
        y4uvref::Cells cells(w, 4, k == 0 ? 5 : 6);
        LoadCells(cells, std::vector<uint8_t>((size_t)w * 4, 0), std::vector<uint8_t>((size_t)w * 4, 0),
                  std::vector<uint8_t>((size_t)w * 4, 0), c);
        if (k == 2) c.flat.m_nHeight = 0;
        ASSERT_TRUE(c.out.AllocateSemiPlanar(2 * w, 8));
        memset(c.out.m_pData, 0x5A, (size_t)c.out.m_nBufferSize);
        Opt f;
        EXPECT_FALSE(f.DNSY4UVImage2D_L_5x5(c.in, c.state, c.noise, c.flat, c.out)) << k;
        EXPECT_FALSE(f.DNSY4UVImage2D_L_5x5_NoGuide(c.in, c.state, c.flat, c.out)) << k;
        for (uint64_t i = 0; i < c.out.m_nBufferSize; ++i) ASSERT_EQ(c.out.m_pData[i], 0x5A);
    }
}

// Teams of 1, 2, 3 and 4 threads, and heights below the team size, give the same bytes; 37 rows
// are handed out in several runs per member.
TEST(NLMOptTeams, ResultsIndependentOfTheTeam) {
    TeamGuard guard;
    std::mt19937 rng(77);
    for (int h : {1, 2, 3, 10, 37}) {
        const int w = 9;
        const Yuv im = RandomYuv(rng, w, h, true);
        const std::vector<uint8_t> st = y4uvref::RandomBytes(rng, (size_t)w * h, 256);
        const std::vector<uint8_t> nz = y4uvref::RandomBytes(rng, (size_t)w * h, 200);
        const std::vector<short> acc((size_t)w * h * 3, 11);
        Opt f;
        RandomOptTuning(rng, f);
        for (int op : {0, 1, 2}) {
            std::vector<short> first;
            std::vector<uint8_t> firstSt;
            for (int team : {1, 2, 3, 4}) {
                omp_set_num_threads(team);
                YuvCall c;
                Load(im, st, nz, acc, c);
                ASSERT_TRUE(RunYuvOp(f, op, c, 2));
                if (team == 1) {
                    first = AccOf(c.acc, w, h);
                    firstSt = MapOf(c.state, w, h);
                } else {
                    EXPECT_EQ(AccOf(c.acc, w, h), first) << "op " << op << " h " << h << " team " << team;
                    EXPECT_EQ(MapOf(c.state, w, h), firstSt);
                }
            }
        }
        const y4uvref::Cells cells = y4uvref::RandomCells(rng, w, h, 6, true);
        for (int op : {3, 4}) {
            y4uvref::Output first;
            for (int team : {1, 2, 3, 4}) {
                omp_set_num_threads(team);
                CellCall k;
                LoadCells(cells, st, nz, std::vector<uint8_t>(st.size(), 200), k);
                ASSERT_TRUE(RunCellOp(f, op, k));
                const y4uvref::Output got = y4uvref::FromYuv(k.out, w, h);
                if (team == 1) {
                    first = got;
                } else {
                    EXPECT_EQ(got.y, first.y) << "op " << op << " h " << h << " team " << team;
                    EXPECT_EQ(got.uv, first.uv);
                }
            }
        }
    }
}

// Operation 2 runs its parallel path at shift 2 and the serial kernel at other shifts.
TEST(NLMOptTeams, FiveByFivePathsFollowTheShift) {
    TeamGuard guard;
    omp_set_num_threads(2);
    std::mt19937 rng(5);
    const Yuv im = RandomYuv(rng, 8, 7, true);
    const std::vector<uint8_t> st = y4uvref::RandomBytes(rng, 56, 256);
    Opt f;
    RandomOptTuning(rng, f);
    for (int shift : {2, 3}) {
        YuvCall a, b;
        Load(im, st, st, std::vector<short>(168, 0), a);
        Load(im, st, st, std::vector<short>(168, 0), b);
        ASSERT_TRUE(f.DNSYUV8Image2D_5x5(a.src, a.state, a.acc, shift));
        CNLMDNSFilter7x7 base;
        static_cast<CNLMDNSFilter7x7&>(base) = static_cast<const CNLMDNSFilter7x7&>(f);
        if (shift == 2)
            ASSERT_TRUE(f.DNSYUV8Image2D_5x5Parallel(b.src, b.state, b.acc, shift));
        else
            ASSERT_TRUE(base.DNSYUV8Image2D_5x5(b.src, b.state, b.acc, shift));
        EXPECT_EQ(AccOf(a.acc, 8, 7), AccOf(b.acc, 8, 7)) << shift;
        EXPECT_EQ(MapOf(a.state, 8, 7), MapOf(b.state, 8, 7)) << shift;
    }
}

}  // namespace
