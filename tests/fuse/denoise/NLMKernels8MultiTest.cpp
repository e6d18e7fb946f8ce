// 8-bit multi-frame kernels after fusion and the accumulations with a channel count: against the
// naive reference, against their fixed three-channel forms, identities, refusals and wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "NLMReference.h"
#include "NLMTestData.h"
#include "tests/CaptureGuard.h"

namespace {

using F = CNLMDNSFilter7x7;
using nlmref::Plane;
using nlmtest::GrayBytes;

// A level held as 8-bit source plus 16-bit remainders, maps included.
struct Level {
    // ch is the source channel count the level is built with: 3 for the Y, U, V kernels and 1 for
    // the luma kernels. The remainder planes always carry three channels.
    int w = 0, h = 0, ch = 3;
    // srcP and remP keep the inputs as plain ints after the kernels overwrite y and uv in place,
    // so the reference can be fed the original values.
    Plane srcP, remP;  // remP: Y, U, V remainders
    CRGBYUVImage src;  // 3 channels, or 1 for the luma kernels
    // y holds the Y remainders, one short per pixel. uv holds U and V interleaved, so pixel x sits
    // at 2x and 2x + 1.
    CMultiChannelImage y, uv;
    CGrayImage dir, noise;
    // Byte copies of the two maps for the reference. The reference rewrites its own copy of dirV,
    // which is then compared with what the kernel wrote into dir.
    std::vector<uint8_t> dirV, noiseV;
};

// Builds one random level. A failed Allocate returns from this helper only, through the ASSERT,
// leaving L partly filled; the calling test still records the failure.
void MakeLevel(std::mt19937& rng, int w, int h, int ch, bool smooth, Level& L) {
    L.w = w;
    L.h = h;
    L.ch = ch;
    // srcP follows the source channel count, but remP is always three channels, because y and uv
    // are allocated for the luma kernels too.
    L.srcP = Plane(w, h, ch);
    L.remP = Plane(w, h, 3);
    ASSERT_TRUE(L.src.Allocate(w, h, ch));
    ASSERT_TRUE(L.y.Allocate(w, h, 1));
    ASSERT_TRUE(L.uv.Allocate(w, h, 2));
    ASSERT_TRUE(L.dir.Allocate(w, h, 1));
    ASSERT_TRUE(L.noise.Allocate(w, h, 1));
    L.dirV.resize((size_t)w * h);
    L.noiseV.resize((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int t = 0; t < ch; ++t) {
                // The smooth pattern repeats with period 23 in 5x + 3y + 17t, steps of 6, plus
                // 0..8 of jitter. That keeps it within 40..180 (40 + 22 * 6 + 8), so the min with
                // 255 never binds. The non-smooth case is uniform over 0..255.
                const int v = smooth ? std::min(255, 40 + ((x * 5 + y * 3 + t * 17) % 23) * 6 + (int)(rng() % 9))
                                     : (int)(rng() % 256);
                L.srcP.at(x, y, t) = v;
                L.src.GetRow(y)[x * ch + t] = (uint8_t)v;
            }
            for (int t = 0; t < 3; ++t) {
                // Remainders span the whole short range, -32768..32767. Added terms can therefore
                // wrap, which is why expected values elsewhere go through an int16 cast.
                const int r = (int)(rng() % 65536) - 32768;
                L.remP.at(x, y, t) = r;
                if (t == 0)
                    L.y.GetRow(y)[x] = (short)r;
                else
                    L.uv.GetRow(y)[2 * x + t - 1] = (short)r;
            }
            // The same byte goes into the image and into the vector, so the kernel and the
            // reference read identical maps.
            L.dir.GetRow(y)[x] = L.dirV[(size_t)y * w + x] = (uint8_t)rng();
            L.noise.GetRow(y)[x] = L.noiseV[(size_t)y * w + x] = (uint8_t)(rng() % 160);
        }
}

// Reads y and uv back into the three-channel layout of remP, so results compare element by element
// with the reference planes.
Plane Remainders(Level& L) {
    Plane p(L.w, L.h, 3);
    for (int y = 0; y < L.h; ++y)
        for (int x = 0; x < L.w; ++x) {
            p.at(x, y, 0) = L.y.GetRow(y)[x];
            p.at(x, y, 1) = L.uv.GetRow(y)[2 * x];
            p.at(x, y, 2) = L.uv.GetRow(y)[2 * x + 1];
        }
    return p;
}

// R is the window radius: 3 selects the 7x7 (_L) kernel and anything else the 5x5 one. Both take
// source, maps, then the y and uv remainders.
bool RunYUV(F& f, int R, Level& L, int shift) {
    return R == 3 ? f.DNSYUV8Image3D_L(L.src, L.dir, L.noise, L.y, L.uv, shift)
                  : f.DNSYUV8Image3D_5x5(L.src, L.dir, L.noise, L.y, L.uv, shift);
}
// Luma counterpart of RunYUV: only the Y remainders are passed and written.
bool RunY(F& f, int R, Level& L, int shift) {
    return R == 3 ? f.DNSY8Image3D(L.src, L.dir, L.noise, L.y, shift) : f.DNSY8Image3D_5x5(L.src, L.dir, L.noise, L.y, shift);
}

}  // namespace

// The Y, U, V and luma kernels (7x7 and 5x5) equal the per-pixel reference at minimum and odd
// sizes, random parameter blocks and maps; luma kernels leave the low Shift bits unchanged.
TEST(NLMKernels8Multi, EqualReference) {
    std::mt19937 rng(3221);
    // R 3 and 2 cover both window sizes. ch 3 runs the Y, U, V kernels and ch 1 the luma kernels.
    for (int R : {3, 2})
        for (int ch : {3, 1})
            for (int sz = 0; sz < 3; ++sz)
                for (int shift : {0, 3, 4}) {
                    // sz 0 is the smallest accepted level, R + 1 wide and 2R + 1 high: 4x7 for R 3
                    // and 3x5 for R 2. The Refusals cases one column or row below these are
                    // rejected. sz 1 is 7x8 and sz 2 is 13x9.
                    const int w = sz == 0 ? R + 1 : (sz == 1 ? 7 : 13), h = sz == 0 ? 2 * R + 1 : (sz == 1 ? 8 : 9);
                    Level L;
                    // Only the 7x8 level is uniform noise; the others use the smooth pattern, so
                    // both many-equal-patch and all-different cases are covered.
                    MakeLevel(rng, w, h, ch, sz != 1, L);
                    F f;
                    nlmtest::RandomTuning(rng, f, 400, 0);
                    // ref is copied before either run, so the reference and the kernel start from
                    // the same tuning.
                    F ref = f;
                    std::vector<uint8_t> dir = L.dirV;
                    Plane expect;
                    if (ch == 3) {
                        expect = nlmref::RefYUV8RemainderR(ref, L.srcP, L.remP, dir, shift, R, &L.noiseV, true);
                        ASSERT_TRUE(RunYUV(f, R, L, shift));
                    } else {
                        expect = nlmref::RefY8Ghost(ref, L.srcP, L.remP, dir, shift, R, L.noiseV);
                        ASSERT_TRUE(RunY(f, R, L, shift));
                    }
                    const Plane got = Remainders(L);
                    ASSERT_EQ(got.v, expect.v) << "R " << R << " ch " << ch << " " << w << "x" << h << " shift " << shift;
                    ASSERT_EQ(GrayBytes(L.dir), dir);
                    // For luma, output minus input must have its low shift bits zero. At shift 4
                    // the mask is 15. At shift 0 the mask is 0 and the check always holds.
                    if (ch == 1) {
                        for (int y = 0; y < h; ++y)
                            for (int x = 0; x < w; ++x)
                                ASSERT_EQ((got.at(x, y, 0) - L.remP.at(x, y, 0)) & ((1 << shift) - 1), 0);
                    }
                }
}

// A noise map at 128 everywhere gives the ghost add-back, one at the threshold the plain one: with
// ghost add-back 16 and map 128 the luma kernels add exactly the source << Shift.
TEST(NLMKernels8Multi, GhostAddBackIdentity) {
    std::mt19937 rng(3222);
    for (int R : {3, 2}) {
        Level L;
        MakeLevel(rng, 6, 7, 1, false, L);
        F f;
        nlmtest::RandomTuning(rng, f, 400, 0);
        // Threshold 40 puts the map value 128 written below above the threshold, which selects the
        // ghost add-back for every pixel.
        f.m_nNoiseCoefThre = 40;
        f.m_nGhostAddBack[0] = 16;
        // With the local gain off, the add-back is not scaled per pixel, so the result is exactly
        // remainder + source << 2.
        f.m_bAddBackLocalGainEnable = false;
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 6; ++x) L.noise.GetRow(y)[x] = 128;
        ASSERT_TRUE(RunY(f, R, L, 2));
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 6; ++x)
                ASSERT_EQ(L.y.GetRow(y)[x], (int16_t)(uint16_t)(L.remP.at(x, y, 0) + L.srcP.at(x, y, 0) * 4));
    }
}

// The channel-count forms with n = 3 equal the fixed forms (threshold below 128); n = 1 writes
// out[0] only, n = 2 keeps out[1] = U0; all-zero weights keep the centre; counts outside 1..3 are
// refused.
TEST(NLMKernels8Multi, ChannelCountForms) {
    std::mt19937 rng(3223);
    for (int trial = 0; trial < 400; ++trial) {
        F f;
        nlmtest::RandomTuning(rng, f, 400, 0);
        // The threshold stays in 0..127, the range where the fixed and channel-count forms are
        // claimed equal.
        f.m_nNoiseCoefThre = (int)(rng() % 128);
        f.m_nPixelNoise = (int)(rng() % 300);
        if (trial % 7 == 0) f.m_nAddBackYCoef = 16;
        if (trial % 5 == 0) f.m_nAddBackUVCoef = 16 + (int)(rng() % 3);
        // Negative UV noise: negative reciprocals, chroma exponents past 30 (weight 2^30 in both forms).
        if (trial % 13 == 0) f.m_nUVNoiseRecip[0] = f.m_nUVNoiseRecip[1] = 0x8000 / -3;
        for (auto& row : f.m_nWindow7x7)
            for (auto& cell : row)
                for (int t = 0; t < 3; ++t) cell[t] = (int)(rng() % 256);
        for (auto& row : f.m_nWindow5x5)
            for (auto& cell : row)
                for (int t = 0; t < 3; ++t) cell[t] = (int)(rng() % 256);
        int32_t w[49];
        // Every eleventh trial has all weights 0. Otherwise each weight is 256 >> 0..9, so it lies
        // in {256, 128, ..., 1, 0}; a 0 can appear in any trial.
        for (auto& v : w) v = trial % 11 == 0 ? 0 : (256 >> (rng() % 10));
        // d is 0..3, s is 0, 12 or 24, m is a map byte 0..255 and shift is 0..5, all shared by
        // both window sizes below.
        const int d = (int)(rng() % 4), s = (int)(rng() % 3) * 12, m = (int)(rng() % 256), shift = (int)(rng() % 6);
        for (int R : {3, 2}) {
            int32_t fixedG[3], fixedP[3], nG[3], nP[3];
            if (R == 3) {
                // Each fixed form is compared with its channel-count form at n = 3, ghost and
                // plain alike.
                f.AccumulateYUV7x7Ghost(w, d, s, fixedG, m, shift);
                f.AccumulateYUV7x7(w, d, s, fixedP, shift);
                ASSERT_TRUE(f.AccumulateYUV7x7GhostN(w, d, s, nG, m, 3, shift));
                ASSERT_TRUE(f.AccumulateYUV7x7N(w, d, s, nP, 3, shift));
            } else {
                f.AccumulateYUV5x5Ghost(w, d, s, fixedG, m, shift);
                f.AccumulateYUV5x5(w, d, s, fixedP, shift);
                ASSERT_TRUE(f.AccumulateYUV5x5GhostN(w, d, s, nG, m, 3, shift));
                ASSERT_TRUE(f.AccumulateYUV5x5N(w, d, s, nP, 3, shift));
            }
            for (int t = 0; t < 3; ++t) {
                ASSERT_EQ(nG[t], fixedG[t]) << "ghost R " << R << " t " << t << " trial " << trial;
                ASSERT_EQ(nP[t], fixedP[t]) << "plain R " << R << " t " << t << " trial " << trial;
            }
            for (int n : {1, 2}) {
                // The -7 sentinels show which outputs a call with n 1 or 2 actually writes.
                int32_t o[3] = {-7, -7, -7};
                ASSERT_TRUE(R == 3 ? f.AccumulateYUV7x7GhostN(w, d, s, o, m, n, shift)
                                   : f.AccumulateYUV5x5GhostN(w, d, s, o, m, n, shift));
                EXPECT_EQ(o[0], nG[0]);
                // With n = 2, out[1] must be the centre cell's U window value unshifted: [3][3]
                // for 7x7 and [2][2] for 5x5.
                EXPECT_EQ(o[1], n == 2 ? (R == 3 ? f.m_nWindow7x7[3][3][1] : f.m_nWindow5x5[2][2][1]) : -7);
                EXPECT_EQ(o[2], -7);
            }
            // The << binds tighter than !=, so this compares nG[0] with the centre Y shifted by
            // shift. With all weights 0 only the centre may survive.
            if (trial % 11 == 0 && nG[0] != (R == 3 ? f.m_nWindow7x7[3][3][0] : f.m_nWindow5x5[2][2][0]) << shift) {
                ADD_FAILURE() << "zero weights must keep the centre, trial " << trial;
            }
        }
        // The luma-only ghost accumulations keep the centre for zero weights and above add-back 15.
        for (auto& row : f.m_nWindowY)
            for (auto& v : row) v = (int)(rng() % 256);
        // Zero weights on the luma-only ghost accumulation must return the raw centre
        // m_nWindowY[3][3].
        int32_t zero[49] = {};
        EXPECT_EQ(f.AccumulateY7x7Ghost(zero, d, s, m), f.m_nWindowY[3][3]);
    }
    F f;
    int32_t w[49] = {}, o[3] = {1, 2, 3};
    testing::internal::CaptureStderr();
    // Channel counts 4 and 0 lie outside 1..3. Both calls must fail, log to stderr, and leave o
    // untouched, so o[0] stays 1.
    EXPECT_FALSE(f.AccumulateYUV7x7GhostN(w, 0, 0, o, 0, 4, 0));
    EXPECT_FALSE(f.AccumulateYUV5x5N(w, 0, 0, o, 0, 0));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(o[0], 1);
}

// Threshold 128: the add-backs of the channel-count ghost forms and of the luma ghost forms are 0.
TEST(NLMKernels8Multi, Threshold128GivesAddBackZero) {
    F f;
    // At threshold 128 every add-back is 0, so with equal weights the result is the plain window
    // mean.
    f.m_nNoiseCoefThre = 128;
    f.m_nAddBackYCoef = 12;
    f.m_nGhostAddBack[0] = 16;
    f.m_nAddBackUVCoef = 16;
    for (int j = 0; j < 7; ++j)
        for (int k = 0; k < 7; ++k) {
            f.m_nWindowY[j][k] = 10 * j + k;
            f.m_nWindow7x7[j][k][0] = 10 * j + k;
        }
    int32_t w[49];
    for (auto& v : w) v = 256;
    int sum = 0;
    for (int j = 0; j < 7; ++j)
        for (int k = 0; k < 7; ++k) sum += 10 * j + k;
    EXPECT_EQ(f.AccumulateY7x7Ghost(w, 0, 0, 77), sum / 49);
    int32_t o[1];
    ASSERT_TRUE(f.AccumulateYUV7x7GhostN(w, 0, 0, o, 77, 1, 2));
    EXPECT_EQ(o[0], sum * 4 / 49);
    // Worked value: add-back 15 returns avg + (centre - avg) * 15 / 16.
    f.m_nNoiseCoefThre = 0;
    f.m_nAddBackYCoef = 15;
    f.m_nGhostAddBack[0] = 15;
    // Here the centre (10 * 3 + 3 = 33) equals the mean, so the expected value is 33 + 0 * 15 / 16
    // = 33.
    const int avg = sum / 49, centre = 33;
    EXPECT_EQ(f.AccumulateY7x7Ghost(w, 0, 0, 50), avg + (centre - avg) * 15 / 16);
}

// Refusals: false, a log line, remainders and maps unchanged.
TEST(NLMKernels8Multi, Refusals) {
    std::mt19937 rng(3224);
    struct Case {
        int R, ch, w, h, shift;
        const char* what;
    };
    // narrow is one column below R + 1 and low is one row below 2R + 1. Shifts 10 and -1 are out
    // of range. ch builds the source with the other channel count. uv gives uv one channel, y
    // makes y one column short, and dir makes the direction map one column short.
    const Case cases[] = {{3, 3, 3, 7, 2, "narrow"}, {3, 3, 4, 6, 2, "low"},      {2, 3, 2, 5, 2, "narrow"},
                          {2, 1, 3, 4, 2, "low"},    {3, 3, 5, 8, 10, "shift"},   {2, 1, 5, 8, -1, "shift"},
                          {3, 3, 5, 8, 2, "ch"},     {3, 1, 5, 8, 2, "ch"},       {2, 3, 5, 8, 2, "uv"},
                          {3, 1, 5, 8, 2, "y"},      {3, 1, 5, 8, 2, "dir"}};
    for (const Case& c : cases) {
        Level L;
        const std::string what = c.what;
        // For ch, the level is built with the opposite channel count while the call below still
        // picks its kernel by c.ch, so source and kernel disagree.
        MakeLevel(rng, c.w, c.h, what == "ch" ? (c.ch == 3 ? 1 : 3) : c.ch, false, L);
        // After the uv or y reallocations, Remainders cannot read those images in its usual
        // layout, so the before and after comparison is skipped for them.
        const bool outputsFit = what != "uv" && what != "y";
        if (what == "uv") {
            ASSERT_TRUE(L.uv.Allocate(c.w, c.h, 1));
        } else if (what == "y") {
            ASSERT_TRUE(L.y.Allocate(c.w - 1, c.h, 1));
        } else if (what == "dir") {
            ASSERT_TRUE(L.dir.Allocate(c.w - 1, c.h, 1));
        }
        const Plane before = outputsFit ? Remainders(L) : Plane();
        const std::vector<uint8_t> dirBefore = GrayBytes(L.dir);
        F f;
        // A refusal must leave a message on stderr, and the captured text is checked to be
        // non-empty.
        testing::internal::CaptureStderr();
        const bool ok = c.ch == 3 ? RunYUV(f, c.R, L, c.shift) : RunY(f, c.R, L, c.shift);
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_FALSE(ok) << c.what;
        if (outputsFit) {
            EXPECT_EQ(Remainders(L).v, before.v) << c.what;
        }
        EXPECT_EQ(GrayBytes(L.dir), dirBefore) << c.what;
    }
}

// Maps with fewer rows than the source (here 6 of 9, and 1 of 9): rows below them read their last
// row, the direction codes of those rows one after another, each row reading what the row above it
// wrote (the reference walks the rows in order with map row min(y, rows - 1)). Teams of 1 and 4
// give the same bytes.
TEST(NLMKernels8Multi, ShortMapsServeTheirLastRow) {
    std::mt19937 rng(3226);
    for (int R : {3, 2})
        for (int ch : {3, 1})
            for (int mapRows : {6, 1})
                for (int team : {1, 4}) {
                    const int w = 7, h = 9;
                    Level L;
                    MakeLevel(rng, w, h, ch, true, L);
                    // Both maps are reallocated with only mapRows rows, while the source and
                    // remainders keep 9 rows.
                    ASSERT_TRUE(L.dir.Allocate(w, mapRows, 1));
                    ASSERT_TRUE(L.noise.Allocate(w, mapRows, 1));
                    // The reference gets byte vectors of the same shortened size and is told the
                    // row count, so it reads map row min(y, rows - 1).
                    std::vector<uint8_t> dir((size_t)w * mapRows), noise((size_t)w * mapRows);
                    for (int y = 0; y < mapRows; ++y)
                        for (int x = 0; x < w; ++x) {
                            L.dir.GetRow(y)[x] = dir[(size_t)y * w + x] = (uint8_t)rng();
                            L.noise.GetRow(y)[x] = noise[(size_t)y * w + x] = (uint8_t)(rng() % 160);
                        }
                    F f;
                    nlmtest::RandomTuning(rng, f, 400, 0);
                    F ref = f;
                    const Plane expect = ch == 3 ? nlmref::RefYUV8RemainderR(ref, L.srcP, L.remP, dir, 3, R, &noise,
                                                                             true, nullptr, mapRows)
                                                 : nlmref::RefY8Ghost(ref, L.srcP, L.remP, dir, 3, R, noise, mapRows);
                    // The guard lives to the end of this iteration and covers the kernel call.
                    // Team sizes 1 and 4 must both reproduce the single reference.
                    nlmtest::TeamSize guard(team);
                    ASSERT_TRUE(ch == 3 ? RunYUV(f, R, L, 3) : RunY(f, R, L, 3));
                    ASSERT_EQ(Remainders(L).v, expect.v) << "R " << R << " ch " << ch << " rows " << mapRows;
                    // Only the mapRows stored rows exist, so this compares the rewritten codes of
                    // those rows.
                    ASSERT_EQ(GrayBytes(L.dir), dir) << "R " << R << " ch " << ch << " rows " << mapRows;
                }
}

// The multi-frame 8-bit wrappers: shifted noise, fusion noise from the shifted values, ghost
// lowering, the ghost line, the kernel's result.
TEST(NLMKernels8Multi, Wrappers) {
    std::mt19937 rng(3225);
    for (int R : {3, 2}) {
        Level L;
        MakeLevel(rng, 6, 7, 3, true, L);
        // The luma maximum comes from the y image's m_nMaxValue and must be copied into m_nMaxY
        // (checked below as 2040).
        L.y.m_nMaxValue = 2040;
        F f;
        nlmtest::RandomTuning(rng, f, 400, 0);
        f.m_nGhostAddBack[0] = 3;
        f.m_nGhostAddBack[1] = 9;
        F ref = f;
        const int uv[2] = {0, 9};
        testing::internal::CaptureStdout();
        const bool ok = R == 3 ? f.RunDNSYUV8Image3D_L(L.src, L.y, L.uv, L.dir, L.noise, 64, 160, 12, 70, uv, 5, 7, 2)
                               : f.RunDNSYUV8Image3D_5x5(L.src, L.y, L.uv, L.dir, L.noise, 64, 160, 12, 70, uv, 5, 7, 2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "MinYNoise=64 MaxYNoise=160 UVNoise=[0,9] Alpha=70 AddBackYUV=[5,7] Shift=2 GhostAddBack=[3,7]\n");
        ASSERT_TRUE(ok);
        EXPECT_EQ(f.m_nMaxY, 2040);
        EXPECT_EQ(f.m_nMinYNoise, 16);
        EXPECT_EQ(f.m_nMaxYNoise, 40);
        EXPECT_EQ(f.m_nFusionMinYNoise, 12);
        EXPECT_EQ(f.m_nFusionMaxYNoise, 30);
        // The expected reciprocals are 32768 / 1 and 32768 / 2, matching the UV noises 1 and 2 set
        // on ref below.
        EXPECT_EQ(f.m_nUVNoiseRecip[0], 32768);
        EXPECT_EQ(f.m_nUVNoiseRecip[1], 16384);
        // ref is given by hand the state the wrapper should leave. It is then run through the
        // reference on the original remainders, checking that the wrapper's stored parameters
        // drive the kernel.
        ref.m_nMaxY = 2040;
        ref.m_nMinYNoise = 16;
        ref.m_nMaxYNoise = 40;
        ref.m_nFusionMinYNoise = 12;
        ref.m_nFusionMaxYNoise = 30;
        ref.m_nUVNoise[0] = 1;
        ref.m_nUVNoise[1] = 2;
        ref.m_nUVNoiseRecip[0] = 32768;
        ref.m_nUVNoiseRecip[1] = 16384;
        ref.m_nAlpha = 70;
        ref.m_nAddBackYCoef = 5;
        ref.m_nAddBackUVCoef = 7;
        ref.m_nGhostAddBack[1] = 7;
        std::vector<uint8_t> dir = L.dirV;
        const Plane expect = nlmref::RefYUV8RemainderR(ref, L.srcP, L.remP, dir, 2, R, &L.noiseV, true);
        EXPECT_EQ(Remainders(L).v, expect.v);
    }
}

// Noise level 0 (a fresh filter: zero noise table, add-backs 0) on random data, whose patches all
// differ: every window weight but the pixel's own is 0, so every kernel keeps its input: the 8-bit
// kernels add exactly Y << Shift and (U - 128) << Shift, the in-place 16-bit kernels change nothing.
TEST(NLMKernels8Multi, NoiseLevelZeroKeepsDistinctPatches) {
    std::mt19937 rng(3226);
    const int w = 9, h = 8, shift = 3;
    // Kind 0 is the three 2D 8-bit kernels; 1 and 2 the YUV 7x7 and 5x5; 7 and 8 the luma 7x7 and
    // 5x5; 3 and 4 the 16-bit 5x5 kernels; 5 and 6 the full-resolution 7x7 and 5x5.
    for (int kind = 0; kind < 9; ++kind) {
        const bool luma = kind == 7 || kind == 8;
        Level L;
        MakeLevel(rng, w, h, luma ? 1 : 3, false, L);
        F f;
        bool ok = false;
        // Stdout is captured for the whole case, so any parameter lines the kernels print stay out
        // of the log until Take releases them.
        xlqtest::StdoutCapture capture1;
        switch (kind) {
            case 0: {
                CMultiChannelImage rem;
                ASSERT_TRUE(rem.Allocate(w, h, 3));
                for (int i = 0; i < w * h * 3; ++i) rem.m_pData[i] = (short)L.remP.v[i];
                // Three 2D kernels run in turn on the same remainders at shifts 3, 0 and 1. Each
                // adds v << shift, for a total of v * 11; for example U 130 gives v 2 and adds 22.
                // The && stops at the first refusal, and the check loop is then skipped.
                ok = f.DNSYUV8Image2D(L.src, L.dir, rem, shift) && f.DNSYUV8Image2D_L(L.src, L.dir, rem, L.noise, 0) &&
                     f.DNSYUV8Image2D_5x5(L.src, L.dir, rem, 1);
                for (int y = 0; y < h && ok; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int t = 0; t < 3; ++t) {
                            // Chroma is centred by subtracting 128 and luma is taken as is.
                            const int v = L.srcP.at(x, y, t) - (t == 0 ? 0 : 128);
                            ASSERT_EQ(rem.m_pData[(y * w + x) * 3 + t],
                                      (int16_t)(uint16_t)(L.remP.at(x, y, t) + v * ((1 << shift) + 1 + 2)));
                        }
                break;
            }
            case 1:
            case 2:
            case 7:
            case 8: {
                const int R = kind == 1 || kind == 7 ? 3 : 2;
                ok = luma ? RunY(f, R, L, shift) : RunYUV(f, R, L, shift);
                const Plane got = Remainders(L);
                for (int y = 0; y < h && ok; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int t = 0; t < (luma ? 1 : 3); ++t) {
                            const int v = L.srcP.at(x, y, t) - (t == 0 ? 0 : 128);
                            ASSERT_EQ(got.at(x, y, t), (int16_t)(uint16_t)(L.remP.at(x, y, t) + v * (1 << shift)))
                                << kind << " " << x << "," << y << "," << t;
                        }
                break;
            }
            default: {
                // 16-bit 5x5 kernels in place (kinds 3, 4), the full-resolution kinds (5, 6):
                // the luma range must be given for the clamps.
                f.m_nMaxY = 32767;
                CMultiChannelImage img, y1, uv, hb;
                ASSERT_TRUE(img.Allocate(w, h, 3));
                ASSERT_TRUE(y1.Allocate(w, h, 1));
                ASSERT_TRUE(uv.Allocate(w, h, 2));
                ASSERT_TRUE(hb.Allocate(w, h, 3));
                for (int i = 0; i < w * h; ++i) {
                    // Luma falls in 0..1999 and chroma in -1000..999. y1 and uv receive the same
                    // samples as img, so the in-place kernels can be checked against one snapshot.
                    for (int t = 0; t < 3; ++t) img.m_pData[i * 3 + t] = (short)((int)(rng() % 2000) - (t ? 1000 : 0));
                    y1.m_pData[i] = img.m_pData[i * 3];
                    uv.m_pData[2 * i] = img.m_pData[i * 3 + 1];
                    uv.m_pData[2 * i + 1] = img.m_pData[i * 3 + 2];
                    // The hb image is all zero.
                    for (int t = 0; t < 3; ++t) hb.m_pData[i * 3 + t] = 0;
                }
                const std::vector<short> before(img.m_pData, img.m_pData + w * h * 3);
                if (kind == 3) {
                    ok = f.DNSYUV16Image2D_5x5(img, L.dir, 2);
                    EXPECT_EQ(std::vector<short>(img.m_pData, img.m_pData + w * h * 3), before);
                } else if (kind == 4) {
                    // Only Y and U are compared here; V is not checked for this kind.
                    ok = f.DNSYUV16Image3D_5x5(y1, uv, L.dir, L.noise, 2);
                    for (int i = 0; i < w * h; ++i) {
                        ASSERT_EQ(y1.m_pData[i], before[i * 3]);
                        ASSERT_EQ(uv.m_pData[2 * i], before[i * 3 + 1]);
                    }
                } else {
                    // Luma samples within 0..510 and chroma within -256..254 come back as bytes.
                    for (int i = 0; i < w * h; ++i) {
                        y1.m_pData[i] = (short)(rng() % 511);
                        uv.m_pData[2 * i] = (short)((int)(rng() % 511) - 256);
                        uv.m_pData[2 * i + 1] = (short)((int)(rng() % 511) - 256);
                    }
                    CYUV420Image out;
                    ok = kind == 5 ? f.DNSYUVH16Image3D_7x7(y1, uv, hb, L.dir, L.noise, out, 0)
                                   : f.DNSYUVH16Image3D_5x5(y1, uv, hb, L.dir, L.noise, out, 0);
                    for (int y = 0; y < h && ok; ++y)
                        for (int x = 0; x < w; ++x) {
                            const int Y = y1.m_pData[y * w + x];
                            // Output is read at even rows and columns. The luma byte is (Y + 1) >>
                            // 1 capped at 255, so Y 3 gives 2 and Y 510 gives 255.
                            ASSERT_EQ(out.m_pY[(size_t)(2 * y) * out.m_nYStride + 2 * x], std::min((Y + 1) >> 1, 255));
                            const int U = uv.m_pData[2 * (y * w + x)];
                            // The U byte is (U + 257) >> 1. U -256 gives 0 and U 254 gives 255, so
                            // within the chosen range the cap never binds.
                            ASSERT_EQ(out.m_pUV[(size_t)y * out.m_nUVStride + 2 * x], std::min((U + 257) >> 1, 255));
                        }
                }
            }
        }
        capture1.Take();
        // The check loops above skip their work when ok is false, so any refused call is reported
        // here with its kind.
        EXPECT_TRUE(ok) << kind;
    }
}
