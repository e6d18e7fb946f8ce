// Brightness shift and chroma stretch: closed-form cases and a per-pixel reference.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/tone/ColourStretch.h"
#include "StretchReference.h"
#include "ToneTestUtil.h"

namespace {

// Allocates a one-channel 8-bit image and fills every row with v through memset, so only the low
// byte of v is stored. A failed allocation ends this helper, not the calling test.
void Gray(CGrayImage& g, int w, int h, int v) {
    ASSERT_TRUE(g.Allocate(w, h, 1));
    for (int y = 0; y < h; ++y) memset(g.GetRow(y), v, (size_t)w);
}
// Fills all w * dim shorts of each row with v, so every channel of a multi-channel plane gets the
// same value.
void Plane(CMultiChannelImage& m, int w, int h, int dim, short v) {
    ASSERT_TRUE(m.Allocate(w, h, dim));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * dim; ++x) m.GetRow(y)[x] = v;
}

// ---------------------------------------------------------------- brightness shift
struct ShiftCase {
    const char* name;
    int refLevel;
    // Fused luma in the 16-bit scale, 64 per 8-bit level. The 8-bit run divides it by 64 first, so
    // 180 * 64 becomes 180.
    short fused;
    // Lower and upper limits on the shift. In "clamped to 100" the raw gap 200 - 50 = 150 is cut
    // to 100. In "only brightens" the lower limit 0 turns the gap 100 - 150 = -50 into 0.
    int thr0, thr1;
    bool face;
    // Passed unchanged as the last two arguments of YShift and YShiftByte; the face cases differ
    // only in these and in weight.
    int best[2], fus[2];
    int weight;
    // Scaled by 64 for the 16-bit path when the wanted value is formed below.
    int expectedShift;  // in 8-bit levels
};

TEST(YShift, ClosedFormCases) {
    const ShiftCase cases[] = {
        {"median 200 fused 180", 200, 180 * 64, -100, 100, false, {0, 0}, {0, 0}, 100, 20},
        {"clamped to 100", 200, 50 * 64, -100, 100, false, {0, 0}, {0, 0}, 100, 100},
        {"only brightens", 100, 150 * 64, 0, 100, false, {0, 0}, {0, 0}, 100, 0},
        {"switched off", 200, 180 * 64, 0, 0, false, {0, 0}, {0, 0}, 100, 0},
        {"level 255 outside range: empty band", 255, 0, -100, 100, false, {0, 0}, {0, 0}, 100, 0},
        {"face shift 14 wins", 200, 170 * 64, -100, 100, true, {100, 140}, {90, 121}, 100, 14},
        {"face shift 7 at weight 50", 200, 170 * 64, -100, 100, true, {100, 140}, {90, 121}, 50, 7},
        {"face shift -14 wins", 200, 170 * 64, -100, 100, true, {90, 121}, {100, 140}, 100, -14},
        {"face shift 30 does not win", 200, 170 * 64, -100, 100, true, {130, 130}, {100, 100}, 100, 30},
        {"empty band, face never wins", 255, 0, -100, 100, true, {100, 140}, {90, 121}, 100, 0},
    };
    for (const ShiftCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Pass 0 runs YShift on the 16-bit plane, pass 1 runs YShiftByte on the same case scaled
        // to 8 bits.
        for (int byte = 0; byte < 2; ++byte) {
            // Only slot 2 of the eight reference images is filled, and index 2 is what both calls
            // receive.
            CGrayImage ref[8];
            Gray(ref[2], 37, 21, c.refLevel);
            CMultiChannelImage fused;
            const short f = byte ? (short)(c.fused / 64) : c.fused;
            Plane(fused, 37, 21, 1, f);
            YShiftParams p;
            p.nYShiftThres[0] = c.thr0;
            p.nYShiftThres[1] = c.thr1;
            p.nYShiftWeight = c.weight;
            if (byte)
                YShiftByte(p, fused, ref, 2, c.face, c.best, c.fus);
            else
                YShift(p, fused, ref, 2, c.face, c.best, c.fus);
            // Case one on the 16-bit path gives 180 * 64 + 20 * 64 = 12800. On the 8-bit path it
            // gives 180 + 20 = 200. Every pixel must carry the same value.
            const short want = (short)(f + c.expectedShift * (byte ? 1 : 64));
            for (short v : Pixels(fused)) ASSERT_EQ(v, want);
        }
    }
}

// Range [100, 200): 10 pixels at each level 100..199 and 400 below: the walk stops at 189.
TEST(YShift, MedianWalkStartsAtRangeLow) {
    CGrayImage ref[8];
    ASSERT_TRUE(ref[0].Allocate(100, 14, 1));
    int k = 0;
    for (int y = 0; y < 14; ++y)
        for (int x = 0; x < 100; ++x, ++k) ref[0].GetRow(y)[x] = (unsigned char)(k < 400 ? 50 : 100 + (k - 400) / 10);
    CMultiChannelImage fused;
    Plane(fused, 100, 14, 1, 0);
    YShiftParams p;
    // Limits of plus and minus 255 keep the shift from being clipped. Because fused starts at 0,
    // the stored value is the shift itself.
    p.nYShiftThres[0] = -255;
    p.nYShiftThres[1] = 255;
    p.nAnchorIntensityRange[0] = 100;
    p.nAnchorIntensityRange[1] = 200;
    const int32_t z[2] = {0, 0};
    YShift(p, fused, ref, 0, 0, z, z);
    for (short v : Pixels(fused)) ASSERT_EQ(v, 189 * 64);
    // Pixels only below lo: fallback median 128 with band 123..133, which holds none of them.
    CGrayImage low[8];
    Gray(low[0], 10, 10, 50);
    CMultiChannelImage f2;
    Plane(f2, 10, 10, 1, 0);
    YShift(p, f2, low, 0, 0, z, z);
    for (short v : Pixels(f2)) ASSERT_EQ(v, 0);
}

// One reference image that is narrower than the fused plane, then reference indices 9 and -1,
// which lie outside the eight slots. Each call still returns true, and the plane keeps 100 * 64 =
// 6400.
TEST(YShift, RefusedInputsKeepTheImage) {
    CGrayImage ref[8];
    Gray(ref[0], 10, 10, 200);
    CMultiChannelImage fused;
    Plane(fused, 20, 10, 1, 64 * 100);  // wider than the reference
    YShiftParams p;
    const int32_t z[2] = {0, 0};
    EXPECT_TRUE(YShift(p, fused, ref, 0, 0, z, z));
    EXPECT_TRUE(YShift(p, fused, ref, 9, 0, z, z));
    EXPECT_TRUE(YShift(p, fused, ref, -1, 0, z, z));
    for (short v : Pixels(fused)) ASSERT_EQ(v, 6400);
}

// ---------------------------------------------------------------- chroma stretch
struct StretchFixture {
    int W, H, n, ref;
    // One luma image per exposure. Index ref of this array is passed as the reference luma.
    CGrayImage y[8];
    // Only the first n entries are allocated; chroma entries are indexed by exposure here, at
    // level 0.
    CMultiChannelImage uv16[128];
    CGrayImage uv8[128];
    CMultiChannelImage fused;
    CGrayImage skin, ghost;

    // Both chroma forms of an exposure are filled from the same rng stream. The fixture rebuilds
    // identical inputs for the same seed, so repeated runs can be compared.
    StretchFixture(int w, int h, int count, int r, uint32_t seed) : W(w), H(h), n(count), ref(r) {
        std::mt19937 rng(seed);
        for (int e = 0; e < n; ++e) {
            y[e].Allocate(W, H, 1);
            FillRandom(y[e], seed + e);
            uv16[e].Allocate(W, H, 2);
            uv8[e].Allocate(W, H, 2);
            FillRandom(uv8[e], seed + 100 + e);
            for (int yy = 0; yy < H; ++yy)
                for (int x = 0; x < 2 * W; ++x) {
                    // About one draw in twenty is forced to the 16-bit neutral 8192, so the
                    // unchanged-neutral rule is exercised. Two rng() calls are made in this order,
                    // and changing the order changes every later sample.
                    const int r16 = (int)(rng() % 20) == 0 ? 8192 : (int)(rng() % 16384);
                    uv16[e].GetRow(yy)[x] = (short)r16;
                    // The same rule for the 8-bit chroma, whose neutral value is 128.
                    if (rng() % 20 == 0) uv8[e].GetRow(yy)[x] = 128;
                }
        }
        fused.Allocate(W, H, 1);
        for (int yy = 0; yy < H; ++yy)
            for (int x = 0; x < W; ++x) fused.GetRow(yy)[x] = (short)(rng() % 16321);
        skin.Allocate(W, H, 1);
        FillRandom(skin, seed + 7, 0, 128);
        ghost.Allocate(W, H, 1);
        for (int yy = 0; yy < H; ++yy)
            for (int x = 0; x < W; ++x) ghost.GetRow(yy)[x] = (rng() % 10 == 0) ? 3 : 0;
    }
};

// Rates other than 256 make the stretch change samples. IdentityParameters sets all four rates to
// 256 to get no change.
UVStretchParams ActiveParams() {
    UVStretchParams p;
    p.nUVStretchYThres[0] = 5;
    p.nUVStretchYThres[1] = 250;
    p.nUVStretchRate[0] = 100;
    p.nUVStretchRate[1] = 400;
    p.nUVStretchRateSkin[0] = 150;
    p.nUVStretchRateSkin[1] = 300;
    p.nUVStretchRoundingShift = 12;
    // Seventeen nodes per weight table, which BuildUVStretchWeightLUT spreads over 256 entries.
    for (int k = 0; k < 17; ++k) {
        p.nUVStretchEV0YWeight[k] = 200 + 10 * k;
        p.nUVStretchSkinWeight[k] = 320 - 7 * k;
    }
    return p;
}

TEST(StretchUV, WeightTableInterpolatesNodes) {
    int32_t nodes[17];
    for (int k = 0; k < 17; ++k) nodes[k] = 16 * k;
    int16_t lut[256];
    BuildUVStretchWeightLUT(nodes, lut);
    // Nodes 16k give entry i equal to i, so node k sits at entry 16k.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(lut[i], i);
    UVStretchParams d;
    BuildUVStretchWeightLUT(d.nUVStretchEV0YWeight, lut);
    // The default node values give a flat table of 256 across all entries.
    for (int i = 0; i < 256; ++i) ASSERT_EQ(lut[i], 256);
}

// Both paths against the reference, skin on, ghost on, at level 0, teams of 1 and 4.
TEST(StretchUV, MatchesReferenceBothPathsAndTeams) {
    const UVStretchParams p = ActiveParams();
    int16_t E[256], S[256];
    BuildUVStretchWeightLUT(p.nUVStretchEV0YWeight, E);
    BuildUVStretchWeightLUT(p.nUVStretchSkinWeight, S);
    for (int byte = 0; byte < 2; ++byte) {
        std::vector<std::vector<int>> results;
        for (int threads : {1, 4}) {
            // The fixture is rebuilt for each thread count with the same seed, so both teams start
            // from identical inputs.
            StretchFixture f(53, 29, 3, 1, 11);
            if (byte)
                for (int yy = 0; yy < f.H; ++yy)
                    for (int x = 0; x < f.W; ++x) f.fused.GetRow(yy)[x] = (short)(f.fused.GetRow(yy)[x] / 64);
            // Expected values from the untouched inputs.
            std::vector<int> want;
            for (int e = 0; e < f.n; ++e)
                for (int yy = 0; yy < f.H; ++yy)
                    for (int x = 0; x < f.W; ++x)
                        for (int c = 0; c < 2; ++c) {
                            const int v = byte ? f.uv8[e].GetRow(yy)[2 * x + c] : f.uv16[e].GetRow(yy)[2 * x + c];
                            // N is the neutral chroma and M the largest storable value for the
                            // path.
                            const int N = byte ? 128 : 8192, M = byte ? 255 : 16383;
                            if (f.ghost.GetRow(yy)[x] != 0 || v == N) {
                                want.push_back(v);
                                continue;
                            }
                            // Fused luma in 8-bit levels on both paths, since the 16-bit value is
                            // divided by 64 here.
                            const int R = byte ? f.fused.GetRow(yy)[x] : f.fused.GetRow(yy)[x] / 64;
                            const int g = RefGain(p, E, S, f.y[e].GetRow(yy)[x], f.y[f.ref].GetRow(yy)[x], R,
                                                  f.skin.GetRow(yy)[x]);
                            // The rounding shift of 12 adds 32 * 4 = 128 to 256 * N, half of the
                            // final divisor 256.
                            const int B = 256 * N + 32 * (p.nUVStretchRoundingShift - 8);
                            // With gain 512 and v = N + 100, (256N + 128 + 51200) / 256 = N + 200,
                            // because the bias 128 is truncated away.
                            const int r = (B + (v - N) * g) / 256;
                            want.push_back(r < 0 ? 0 : (r > M ? M : r));
                        }
            // Sets the OpenMP team size used by the following stretch call.
            omp_set_num_threads(threads);
            if (byte)
                StretchUVByte(p, f.fused, f.y, f.uv8, nullptr, f.n, f.ref, 0, 0, 1, f.skin, 1, f.ghost);
            else
                StretchUV(p, f.fused, f.y, f.uv16, nullptr, f.n, f.ref, 0, 0, 1, f.skin, 1, f.ghost);
            std::vector<int> got;
            for (int e = 0; e < f.n; ++e)
                for (int yy = 0; yy < f.H; ++yy)
                    for (int x = 0; x < 2 * f.W; ++x)
                        got.push_back(byte ? f.uv8[e].GetRow(yy)[x] : f.uv16[e].GetRow(yy)[x]);
            ASSERT_EQ(got, want) << "byte " << byte << " threads " << threads;
            results.push_back(got);
        }
        // Both team sizes must produce the same samples.
        EXPECT_EQ(results[0], results[1]);
    }
    // Leaves the thread count at 4 for the tests that follow.
    omp_set_num_threads(4);
}

// Defaults or all four rates at 256 leave every chroma sample unchanged on both paths.
TEST(StretchUV, IdentityParameters) {
    UVStretchParams defaults;
    UVStretchParams rates256 = ActiveParams();
    // With gain 256 the reference gives (256v + 128) / 256 = v for any v, so every sample should
    // stay as it was.
    rates256.nUVStretchRate[0] = rates256.nUVStretchRate[1] = 256;
    rates256.nUVStretchRateSkin[0] = rates256.nUVStretchRateSkin[1] = 256;
    for (const UVStretchParams* p : {&defaults, &rates256}) {
        StretchFixture f(31, 17, 4, 2, 5);
        std::vector<short> b16[4];
        std::vector<unsigned char> b8[4];
        for (int e = 0; e < 4; ++e) {
            // Snapshots taken before the calls, to compare with afterwards.
            b16[e] = Pixels(f.uv16[e]);
            b8[e] = Pixels(f.uv8[e]);
        }
        StretchUV(*p, f.fused, f.y, f.uv16, nullptr, 4, 2, 0, 0, 1, f.skin, 0, f.ghost);
        StretchUVByte(*p, f.fused, f.y, f.uv8, nullptr, 4, 2, 0, 0, 1, f.skin, 0, f.ghost);
        for (int e = 0; e < 4; ++e) {
            EXPECT_EQ(Pixels(f.uv16[e]), b16[e]);
            EXPECT_EQ(Pixels(f.uv8[e]), b8[e]);
        }
    }
}

// Level 1: the fused luma and the skin weight are halved to the level; the result equals a run at
// level 0 on inputs halved by hand.
TEST(StretchUV, LevelOneHalvesLumaAndSkin) {
    const UVStretchParams p = ActiveParams();
    StretchFixture f(20, 12, 2, 0, 3);
    CMultiChannelImage big;
    // A 40 x 24 plane filled below by repeating each pixel of the 20 x 12 fused image in a 2 x 2
    // block.
    Plane(big, 40, 24, 1, 0);
    CGrayImage bigSkin;
    ASSERT_TRUE(bigSkin.Allocate(40, 24, 1));
    for (int yy = 0; yy < 24; ++yy)
        for (int x = 0; x < 40; ++x) {
            big.GetRow(yy)[x] = f.fused.GetRow(yy / 2)[x / 2];
            bigSkin.GetRow(yy)[x] = f.skin.GetRow(yy / 2)[x / 2];
        }
    CMultiChannelImage level1[16];
    // Level-1 chroma is read from slots 8 + e, eight slots per level. The copies start equal to
    // the level-0 chroma.
    for (int e = 0; e < 2; ++e) ASSERT_TRUE(level1[8 + e].CopyFrom(f.uv16[e]));
    StretchUV(p, big, f.y, level1, nullptr, 2, 0, 1, 0, 1, bigSkin, 1, f.ghost);
    // A level-0 run on the original small inputs; the stretched chroma of the two runs must match.
    StretchUV(p, f.fused, f.y, f.uv16, nullptr, 2, 0, 0, 0, 1, f.skin, 1, f.ghost);
    for (int e = 0; e < 2; ++e) EXPECT_EQ(Pixels(level1[8 + e]), Pixels(f.uv16[e]));
}

TEST(StretchUV, RefusedJobsKeepTheChroma) {
    const UVStretchParams p = ActiveParams();
    StretchFixture f(16, 8, 2, 0, 9);
    std::vector<short> before = Pixels(f.uv16[1]);
    CGrayImage smallSkin;
    // 8 columns against a level that is 16 wide.
    Gray(smallSkin, 8, 8, 64);  // narrower than the level
    StretchUV(p, f.fused, f.y, f.uv16, nullptr, 2, 0, 0, 0, 1, smallSkin, 0, f.ghost);
    // With two exposures, reference index 2 lies outside them.
    StretchUV(p, f.fused, f.y, f.uv16, nullptr, 2, 2, 0, 0, 0, f.skin, 0, f.ghost);  // reference outside
    StretchUV(p, f.fused, f.y, f.uv16, nullptr, 9, 0, 0, 0, 0, f.skin, 0, f.ghost);  // 9 exposures
    EXPECT_EQ(Pixels(f.uv16[1]), before);
    // An exposure chroma image smaller than the level refuses the whole job.
    ASSERT_TRUE(f.uv16[1].Allocate(16, 4, 2));
    std::vector<short> e0 = Pixels(f.uv16[0]);
    StretchUV(p, f.fused, f.y, f.uv16, nullptr, 2, 0, 0, 0, 0, f.skin, 0, f.ghost);
    EXPECT_EQ(Pixels(f.uv16[0]), e0);
}

// Clamps: a stretched 16-bit sample above 16383 is stored as 16383, a negative one as 0.
TEST(StretchUV, SixteenBitClamps) {
    UVStretchParams p;
    p.nUVStretchYThres[0] = 0;
    p.nUVStretchYThres[1] = 256;
    p.nUVStretchRate[0] = 0;
    p.nUVStretchRate[1] = 512;
    // A one-row fixture with one exposure; its random values are overwritten below for the four
    // pixels.
    StretchFixture f(4, 1, 1, 0, 1);
    for (int x = 0; x < 4; ++x) {
        f.y[0].GetRow(0)[x] = 50;
        f.fused.GetRow(0)[x] = 200 * 64;  // gain 256 x 200 / 50 = 1024, limited to 512
        // Ghost is cleared so that no sample is kept for that reason.
        f.ghost.GetRow(0)[x] = 0;
    }
    short* uv = f.uv16[0].GetRow(0);
    const short in[8] = {16000, 100, 8192, 8193, 0, 16383, 12000, 4000};
    memcpy(uv, in, sizeof(in));
    StretchUV(p, f.fused, f.y, f.uv16, nullptr, 1, 0, 0, 0, 0, f.skin, 0, f.ghost);
    // With gain 512 and neutral 8192, each output is 8192 + 2 * (v - 8192) before clamping. 16000
    // gives 23808, stored as 16383; 12000 gives 15808; 4000 gives -192, stored as 0; 8193 gives
    // 8194.
    const short want[8] = {16383, 0, 8192, 8194, 0, 16383, 15808, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(uv[i], want[i]) << i;
}

}  // namespace

// The dump kernels against the per-pixel rules written out here: Y8 from the fused luma (16-bit:
// 0 below 0, F / 64 up to 16320, 255 above; 8-bit: clamped), chroma of level HFLevel (16-bit:
// ((S - 8192) / 64 + 128) mod 256; 8-bit: as is), for every exposure, on 1 and 3 threads. The
// samples include the pinned values: chroma 0 -> 0, 16383 -> 255, fused 16320 -> 255, 16321 -> 255.
TEST(StretchUV, DumpKernelsBothPaths) {
    const int W = 37, H = 13, n = 3, L = 2;
    // Fused values on and around the clamp points of the luma dump.
    const short pinnedF[] = {-5, 0, 63, 64, 16320, 16321, 32767, 255, 256};
    // Chroma values on and around the clamp and wrap points of the chroma dump.
    const short pinnedS[] = {0, 16383, 8192, 8191, 8193, 8128, -64, 32767, 127};
    std::mt19937 rng(5);
    for (int byte = 0; byte < 2; ++byte) {
        CMultiChannelImage fused;
        ASSERT_TRUE(fused.Allocate(W, H, 1));
        // 16 levels of eight slots each. Only slots L * 8 + e are allocated, for the path being
        // tested.
        std::vector<CMultiChannelImage> uv16(16 * 8);
        std::vector<CGrayImage> uv8(16 * 8);
        for (int e = 0; e < n; ++e) {
            ASSERT_TRUE(byte ? uv8[L * 8 + e].Allocate(W, H, 2) : uv16[L * 8 + e].Allocate(W, H, 2));
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < 2 * W; ++x) {
                    // Cycles through the nine pinned values, offset by exposure.
                    const int k = (y * 2 * W + x + e) % 9;
                    if (byte)
                        uv8[L * 8 + e].GetRow(y)[x] = (unsigned char)(rng() & 255);
                    else
                        uv16[L * 8 + e].GetRow(y)[x] = (x + y) % 3 == 0 ? pinnedS[k] : (short)(rng() % 16384);
                }
        }
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                fused.GetRow(y)[x] = (x + y) % 2 == 0 ? pinnedF[(x + 3 * y) % 9] : (short)(int(rng() % 20000) - 1000);
        std::vector<std::vector<uint8_t>> runs;
        for (int threads : {1, 3}) {
            CRGBYUVImage dump[3];
            for (auto& d : dump) ASSERT_TRUE(d.Allocate(W, H, 3));
            // Chroma is passed as the base of the slot array, so the kernel must find level L at
            // slot L * 8 + e.
            const StretchUVDumpJob job{nullptr, byte ? (const void*)uv8.data() : (const void*)uv16.data(), &fused, dump,
                                       n, L, H, W};
            omp_set_num_threads(threads);
            if (byte)
                StretchUVByteDumpRows(&job);
            else
                StretchUVDumpRows(&job);
            std::vector<uint8_t> got;
            for (int e = 0; e < n; ++e)
                for (int y = 0; y < H; ++y)
                    for (int x = 0; x < W; ++x) {
                        const int F = fused.GetRow(y)[x];
                        // For example, 63 gives 0, 64 gives 1, 16320 gives 255, and 16321 and -5
                        // are clamped.
                        const int wantY = byte ? std::min(std::max(F, 0), 255) : (F < 0 ? 0 : (F > 16320 ? 255 : F / 64));
                        ASSERT_EQ(wantY, dump[e].GetRow(y)[3 * x]) << byte << " F " << F;
                        for (int c = 0; c < 2; ++c) {
                            const int S = byte ? uv8[L * 8 + e].GetRow(y)[2 * x + c] : uv16[L * 8 + e].GetRow(y)[2 * x + c];
                            // C++ division truncates toward zero, so 8191 gives 0 + 128 = 128. -64
                            // gives -129 + 128 = -1, which wraps to 255. 32767 gives 383 + 128 =
                            // 511, which modulo 256 is 255.
                            int wantC = byte ? S : ((S - 8192) / 64 + 128) % 256;
                            if (wantC < 0) wantC += 256;
                            ASSERT_EQ(wantC, dump[e].GetRow(y)[3 * x + 1 + c]) << byte << " S " << S;
                        }
                        // All three bytes of every pixel are collected so the two team sizes can
                        // be compared.
                        for (int c = 0; c < 3; ++c) got.push_back(dump[e].GetRow(y)[3 * x + c]);
                    }
            runs.push_back(got);
        }
        EXPECT_EQ(runs[0], runs[1]);
        // A dump image smaller than the job is refused: nothing is written.
        CRGBYUVImage small[3];
        for (auto& d : small) {
            // Each dump image is one row short and prefilled with 7 so that any write would show.
            ASSERT_TRUE(d.Allocate(W, H - 1, 3));
            memset(d.m_pData, 7, (size_t)W * (H - 1) * 3);
        }
        const StretchUVDumpJob bad{nullptr, byte ? (const void*)uv8.data() : (const void*)uv16.data(), &fused, small,
                                   n, L, H, W};
        if (byte)
            StretchUVByteDumpRows(&bad);
        else
            StretchUVDumpRows(&bad);
        // The last byte of the last row must still be 7.
        for (auto& d : small) EXPECT_EQ(7, d.GetRow(H - 2)[3 * W - 1]);
    }
    // Leaves the thread count at 4 for the tests that follow.
    omp_set_num_threads(4);
}
