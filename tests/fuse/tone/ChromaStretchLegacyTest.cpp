// Chroma stretch variants: the rounded byte update, both forms against a per-pixel reference
// (teams of 1 and 4), the rate switch, the skin image of a clear face flag and refusals.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "fuse/tone/ChromaStretchLegacy.h"
#include "StretchReference.h"
#include "ToneTestUtil.h"
#include "tests/CaptureGuard.h"

namespace {

// Reference for one chroma byte: the offset from 128 is scaled by g / 256, rounded half away from
// 128 and clamped to 0..255, while 128 stays 128. For example, v = 60 and g = 384 give d = -68,
// then (-26112 - 128) / 256 = -102, which is 26.
int RefByte(int v, int g) {
    if (v == 128) return 128;
    const int d = v - 128;
    // Adding plus or minus 128 before the truncating division rounds halves away from neutral. v =
    // 130 with g = 64 gives 256 / 256 = 1, so 129, and v = 126 gives -256 / 256 = -1, so 127.
    const int r = d > 0 ? 128 + (g * d + 128) / 256 : 128 + (g * d - 128) / 256;
    return r < 0 ? 0 : (r > 255 ? 255 : r);
}

TEST(StretchChromaByte, RoundsHalvesAwayFromNeutral) {
    // Each row is {byte, gain, expected}. Gain 256 is the identity and 512 doubles the offset,
    // clamping at 255 (from 200) or 0 (from 0).
    const int cases[][3] = {{129, 128, 129}, {127, 128, 127}, {128, 0, 128}, {200, 256, 200}, {200, 512, 255},
                            {60, 384, 26},   {0, 512, 0},     {130, 64, 129}, {126, 64, 127}};
    for (const auto& c : cases) EXPECT_EQ(StretchChromaByte(c[0], c[1]), c[2]) << c[0] << " x " << c[1];
}

// Every rate is away from 256 so the stretch is active. The two 17-entry weight ramps are turned
// into 256-entry tables by BuildUVStretchWeightLUT.
UVStretchParams ActiveParams() {
    UVStretchParams p;
    p.nUVStretchYThres[0] = 10;
    p.nUVStretchYThres[1] = 250;
    p.nUVStretchRate[0] = 100;
    p.nUVStretchRate[1] = 480;
    p.nUVStretchRateSkin[0] = 150;
    p.nUVStretchRateSkin[1] = 300;
    for (int k = 0; k < 17; ++k) {
        p.nUVStretchEV0YWeight[k] = 200 + 8 * k;
        p.nUVStretchSkinWeight[k] = 300 - 6 * k;
    }
    return p;
}

// 2 x 2 means rounded down, the reduction of the level images.
int Half(const CGrayImage& g, int x, int y) {
    const int W = g.m_nWidth, H = g.m_nHeight;
    // On odd sizes the last column or row is reused: with W = 5, x = 2 reads column 4 twice.
    const int x1 = std::min(2 * x + 1, W - 1), y1 = std::min(2 * y + 1, H - 1);
    return (g.GetRow(2 * y)[2 * x] + g.GetRow(2 * y)[x1] + g.GetRow(y1)[2 * x] + g.GetRow(y1)[x1]) >> 2;
}

// Level images are W x H while fused and skin are twice that and reduced by Half. uv is indexed L
// * 8 + e, so with L = 1 only entries 8..10 are allocated.
struct LevelFixture {
    int W = 23, H = 14, n = 3, ref = 1, L = 1;
    CGrayImage fused, skin, levelY[8], uv[128];
    explicit LevelFixture(uint32_t seed) {
        EXPECT_TRUE(fused.Allocate(2 * W, 2 * H, 1));
        EXPECT_TRUE(skin.Allocate(2 * W, 2 * H, 1));
        FillRandom(fused, seed, 5, 250);
        FillRandom(skin, seed + 1, 0, 128);
        for (int e = 0; e < n; ++e) {
            EXPECT_TRUE(levelY[e].Allocate(W, H, 1));
            FillRandom(levelY[e], seed + 2 + e, 0, 255);
            EXPECT_TRUE(uv[L * 8 + e].Allocate(W, H, 2));
            FillRandom(uv[L * 8 + e], seed + 20 + e, 0, 255);
        }
    }
};

// Expected bytes are computed per pixel with RefGain and RefByte. Two fixtures with the same seed
// then run with one and four threads, and both must match, so the result cannot depend on how rows
// are split among threads.
TEST(StretchUVByteLegacy, MatchesReferenceAndTeamsAgree) {
    const UVStretchParams p = ActiveParams();
    int16_t E[256], S[256];
    BuildUVStretchWeightLUT(p.nUVStretchEV0YWeight, E);
    BuildUVStretchWeightLUT(p.nUVStretchSkinWeight, S);
    for (int face = 0; face < 2; ++face) {
        SCOPED_TRACE(face);
        LevelFixture a(3), b(3);
        std::vector<uint8_t> expect[3];
        for (int e = 0; e < a.n; ++e) {
            expect[e] = Pixels(a.uv[a.L * 8 + e]);
            for (int y = 0; y < a.H; ++y)
                for (int x = 0; x < a.W; ++x) {
                    const int g = RefGain(p, E, S, a.levelY[e].GetRow(y)[x], a.levelY[a.ref].GetRow(y)[x],
                                          Half(a.fused, x, y), face ? Half(a.skin, x, y) : 0);
                    for (int c = 0; c < 2; ++c) {
                        // Chroma is interleaved two bytes per pixel, so pixel (x, y) starts at (y
                        // * W + x) * 2.
                        uint8_t& v = expect[e][(size_t)(y * a.W + x) * 2 + c];
                        v = (uint8_t)RefByte(v, g);
                    }
                }
        }
        testing::internal::CaptureStdout();
        omp_set_num_threads(1);
        EXPECT_TRUE(StretchUVByteLegacy(p, a.fused, a.levelY, a.uv, nullptr, a.n, a.ref, a.L, 0, (uint8_t)face,
                                        a.skin));
        omp_set_num_threads(4);
        EXPECT_TRUE(StretchUVByteLegacy(p, b.fused, b.levelY, b.uv, nullptr, b.n, b.ref, b.L, 0, (uint8_t)face,
                                        b.skin));
        testing::internal::GetCapturedStdout();
        for (int e = 0; e < a.n; ++e) {
            EXPECT_EQ(Pixels(a.uv[a.L * 8 + e]), expect[e]) << e;
            EXPECT_EQ(Pixels(b.uv[b.L * 8 + e]), expect[e]) << e;
        }
    }
}

TEST(StretchUVByteLegacy, RateSwitchAndRefusalsLeaveChroma) {
    UVStretchParams p = ActiveParams();
    LevelFixture f(9);
    const std::vector<uint8_t> before = Pixels(f.uv[f.L * 8 + 0]);
    xlqtest::StdoutCapture capture1;
    // Each of these three calls has an argument out of range: nine exposures, reference 3 of 3,
    // and level 16 (index 128 of uv). All return true, and the final check shows entry L * 8
    // unchanged.
    EXPECT_TRUE(StretchUVByteLegacy(p, f.fused, f.levelY, f.uv, nullptr, 9, 0, f.L, 0, 0, f.skin));
    EXPECT_TRUE(StretchUVByteLegacy(p, f.fused, f.levelY, f.uv, nullptr, f.n, 3, f.L, 0, 0, f.skin));
    EXPECT_TRUE(StretchUVByteLegacy(p, f.fused, f.levelY, f.uv, nullptr, f.n, 0, 16, 0, 0, f.skin));
    // All four rates 256: returns at once, also with dumps on (no file is written).
    p.nUVStretchRate[0] = p.nUVStretchRate[1] = p.nUVStretchRateSkin[0] = p.nUVStretchRateSkin[1] = 256;
    p.bDebugDumpEnable = 1;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The neutral-rate call runs in a fresh temp directory that already has a UVDump folder, so a
    // dump file would show up there.
    char tmpl[] = "/tmp/xlq_stretch_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    ASSERT_EQ(mkdir("UVDump", 0700), 0);
    EXPECT_TRUE(StretchUVByteLegacy(p, f.fused, f.levelY, f.uv, nullptr, f.n, 0, f.L, 0, 0, f.skin));
    // The file is probed before cleanup, and the working directory is restored before the result
    // is checked.
    const bool wrote = access("UVDump/UVStretched_V_EV0_Before_opt.bmp", F_OK) == 0;
    rmdir("UVDump");
    ASSERT_EQ(chdir(cwd), 0);
    rmdir(tmpl);
    capture1.Take();
    EXPECT_FALSE(wrote);
    EXPECT_EQ(Pixels(f.uv[f.L * 8 + 0]), before);
}

// Frames are full size, with semi-planar chroma of W x H interleaved pairs. That chroma lines up
// with fused, skin and expY without reduction, and only H rows at stride m_nUVStride are filled
// and compared.
struct FrameFixture {
    int W = 19, H = 11, n = 2, ref = 0;
    CGrayImage fused, skin, expY[8];
    CYUV420Image frames[8];
    explicit FrameFixture(uint32_t seed) {
        EXPECT_TRUE(fused.Allocate(W, H, 1));
        FillRandom(fused, seed, 5, 250);
        EXPECT_TRUE(skin.Allocate(W, H, 1));
        FillRandom(skin, seed + 1, 0, 128);
        for (int e = 0; e < n; ++e) {
            EXPECT_TRUE(expY[e].Allocate(W, H, 1));
            FillRandom(expY[e], seed + 2 + e);
            EXPECT_TRUE(frames[e].AllocateSemiPlanar(2 * W, 2 * H));
            std::mt19937 rng(seed + 10 + e);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < 2 * W; ++x) frames[e].m_pUV[(size_t)y * frames[e].m_nUVStride + x] = (uint8_t)rng();
        }
    }
    // Copies only the 2 * W used bytes of each chroma row and skips the stride padding.
    std::vector<uint8_t> Chroma(int e) const {
        std::vector<uint8_t> v;
        for (int y = 0; y < H; ++y)
            v.insert(v.end(), frames[e].m_pUV + (size_t)y * frames[e].m_nUVStride,
                     frames[e].m_pUV + (size_t)y * frames[e].m_nUVStride + 2 * W);
        return v;
    }
};

TEST(StretchFrameUVLegacy, MatchesReferenceTeamsAndClearFaceZeroesSkin) {
    const UVStretchParams p = ActiveParams();
    int16_t E[256], S[256];
    BuildUVStretchWeightLUT(p.nUVStretchEV0YWeight, E);
    BuildUVStretchWeightLUT(p.nUVStretchSkinWeight, S);
    for (int face = 0; face < 2; ++face) {
        SCOPED_TRACE(face);
        FrameFixture a(4), b(4);
        std::vector<uint8_t> expect[2];
        for (int e = 0; e < a.n; ++e) {
            expect[e] = a.Chroma(e);
            for (int y = 0; y < a.H; ++y)
                for (int x = 0; x < a.W; ++x) {
                    const int g = RefGain(p, E, S, a.expY[e].GetRow(y)[x], a.expY[a.ref].GetRow(y)[x],
                                          a.fused.GetRow(y)[x], face ? a.skin.GetRow(y)[x] : 0);
                    for (int c = 0; c < 2; ++c) {
                        uint8_t& v = expect[e][(size_t)(y * a.W + x) * 2 + c];
                        v = (uint8_t)RefByte(v, g);
                    }
                }
        }
        testing::internal::CaptureStdout();
        omp_set_num_threads(1);
        EXPECT_TRUE(StretchFrameUVLegacy(p, a.fused, a.expY, a.frames, nullptr, a.n, a.ref, 0, (uint8_t)face, a.skin));
        omp_set_num_threads(4);
        EXPECT_TRUE(StretchFrameUVLegacy(p, b.fused, b.expY, b.frames, nullptr, b.n, b.ref, 0, (uint8_t)face, b.skin));
        testing::internal::GetCapturedStdout();
        for (int e = 0; e < a.n; ++e) {
            EXPECT_EQ(a.Chroma(e), expect[e]);
            EXPECT_EQ(b.Chroma(e), expect[e]);
        }
        // With the face flag clear, the call zeroes the skin image, which keeps width W.
        if (!face) {
            EXPECT_EQ(a.skin.m_nWidth, a.W);
            for (uint8_t v : Pixels(a.skin)) ASSERT_EQ(v, 0);
        }
    }
}

// With all four rates at 256, every byte must stay as it was. Then setting chroma layout 2 on
// frame 1 must leave frame 0 untouched as well.
TEST(StretchFrameUVLegacy, NeutralRatesKeepEveryByteAndPlanarFramesRefused) {
    UVStretchParams p = ActiveParams();
    p.nUVStretchRate[0] = p.nUVStretchRate[1] = p.nUVStretchRateSkin[0] = p.nUVStretchRateSkin[1] = 256;
    FrameFixture f(6);
    const std::vector<uint8_t> before0 = f.Chroma(0), before1 = f.Chroma(1);
    testing::internal::CaptureStdout();
    EXPECT_TRUE(StretchFrameUVLegacy(p, f.fused, f.expY, f.frames, nullptr, f.n, f.ref, 0, 1, f.skin));
    EXPECT_EQ(f.Chroma(0), before0);
    EXPECT_EQ(f.Chroma(1), before1);
    p = ActiveParams();
    f.frames[1].m_nChromaLayout = 2;
    EXPECT_TRUE(StretchFrameUVLegacy(p, f.fused, f.expY, f.frames, nullptr, f.n, f.ref, 0, 1, f.skin));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(f.Chroma(0), before0);
}

}  // namespace
