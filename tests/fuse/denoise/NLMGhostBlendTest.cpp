// Ghost-aware temporal blend of frame groups against a naive per-pixel reference (direct 9x9
// weighted patch means, threshold from the noise model, trimmed weights, blend), and its closed
// forms.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "NLMReference.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace {

using F = CNLMDNSFilter7x7;
using nlmref::ClampI;
using nlmref::Mirror;

struct Planes {
    int W = 0, H = 0;
    std::vector<std::vector<int>> img;    // [k][y * W + x], k = 0 the reference
    std::vector<std::vector<int>> comp;   // [k][(y * W + x) * 3 + j]
    std::vector<uint8_t> noise, weights;  // weights: [(y * W + x) * n + k]
};

// Reference: distances from the unblended images, then pixel by pixel in raster order.
void RefBlend(const F& f, Planes& p, int combineT, int prevCoef, int shift, bool level0) {
    const int n = (int)p.img.size() - 1, W = p.W, H = p.H;
    const std::vector<std::vector<int>> orig = p.img;
    const int tap[9] = {1, 2, 2, 2, 2, 2, 2, 2, 1};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t i = (size_t)y * W + x;
            const int r = p.img[0][i], fc = p.noise[i];
            const int L = ClampI(r >> shift, 0, 255);
            int64_t u = ((int64_t)combineT * nlmref::Gain(f, L) + 64) >> 7;
            if (f.m_bRadiusGainEnable == 1) {
                const int64_t G = nlmref::Radial(f, x << shift, y << shift);
                u = (u * ((G * G + 64) >> 7) + 64) >> 7;
            }
            u *= fc + f.m_nTemporalNoiseBias;
            if (n == 0) continue;
            std::vector<uint16_t> d(n);
            for (int k = 0; k < n; ++k) {
                int64_t s = 0;
                for (int a = -4; a <= 4; ++a)
                    for (int b = -4; b <= 4; ++b) {
                        const size_t j = (size_t)Mirror(y + a, H) * W + Mirror(x + b, W);
                        const int64_t dd = (int64_t)orig[k + 1][j] - orig[0][j];
                        s += (int64_t)tap[a + 4] * tap[b + 4] * std::min<int64_t>((dd * dd) >> shift, 65535);
                    }
                d[k] = (uint16_t)(s >> 8);
            }
            uint8_t* w = &p.weights[i * n];
            if ((u >> 6) > 0)
                F::TrimmedSum(d.data(), w, n, (int)(u >> 6), prevCoef);
            else
                for (int k = 0; k < n; ++k) w[k] = 0;
            int64_t A = 128LL * r, V = 16384LL * fc, S = 128, C[3];
            for (int j = 0; j < 3; ++j) C[j] = level0 ? 128LL * p.comp[0][i * 3 + j] : 0;
            for (int k = 0; k < n; ++k) {
                int64_t wk = w[k];
                if (f.m_bFrameWeightEnable) wk = (f.m_nGroupFrameWeight[k] * wk + 64) >> 7;
                A += wk * orig[k + 1][i];
                V += wk * wk * f.m_nTemporalNoiseBias;
                S += wk;
                for (int j = 0; j < 3; ++j)
                    if (level0) C[j] += wk * p.comp[k + 1][i * 3 + j];
            }
            p.img[0][i] = (int)(A / S);
            p.noise[i] = (uint8_t)(V / (S * S));
            if (level0)
                for (int j = 0; j < 3; ++j) p.comp[0][i * 3 + j] = (int)(C[j] / S);
        }
}

struct Images {
    std::unique_ptr<CMultiChannelImage[]> img, comp;
    CBasicImageArray<unsigned char> weights;
    CGrayImage noise;
};

void Load(const Planes& p, Images& im, bool level0) {
    const int G = (int)p.img.size();
    im.img.reset(new CMultiChannelImage[G]);
    im.comp.reset(new CMultiChannelImage[G]);
    for (int k = 0; k < G; ++k) {
        im.img[k].Allocate(p.W, p.H, 1);
        for (int y = 0; y < p.H; ++y)
            for (int x = 0; x < p.W; ++x) im.img[k].GetRow(y)[x] = (short)p.img[k][(size_t)y * p.W + x];
        im.img[k].m_nMaxValue = 1000;
        if (level0) {
            im.comp[k].Allocate(p.W, p.H, 3);
            for (int y = 0; y < p.H; ++y)
                for (int x = 0; x < 3 * p.W; ++x) im.comp[k].GetRow(y)[x] = (short)p.comp[k][(size_t)y * p.W * 3 + x];
        }
    }
    im.noise.Allocate(p.W, p.H, 1);
    for (int y = 0; y < p.H; ++y)
        for (int x = 0; x < p.W; ++x) im.noise.GetRow(y)[x] = p.noise[(size_t)y * p.W + x];
}

Planes RandomPlanes(std::mt19937& rng, int W, int H, int groups, int maxV, bool ghosts) {
    Planes p;
    p.W = W;
    p.H = H;
    p.img.assign(groups, std::vector<int>((size_t)W * H));
    p.comp.assign(groups, std::vector<int>((size_t)W * H * 3));
    for (size_t i = 0; i < (size_t)W * H; ++i) {
        const int base = (int)(rng() % (unsigned)maxV);
        for (int k = 0; k < groups; ++k) {
            int v = base + (int)(rng() % 21) - 10;
            if (ghosts && k > 0 && rng() % 7 == 0) v = (int)(rng() % (unsigned)maxV);
            p.img[k][i] = v;
            for (int j = 0; j < 3; ++j) p.comp[k][i * 3 + j] = (int)(rng() % 2000) - 1000;
        }
    }
    p.noise = std::vector<uint8_t>((size_t)W * H);
    for (auto& b : p.noise) b = (uint8_t)(rng() % 200);
    p.weights.assign((size_t)W * H * (groups - 1), 0);
    return p;
}

void RandomBlendTuning(std::mt19937& rng, F& f) {
    for (auto& v : f.m_nLumaNoiseTable) v = 20 + (int)(rng() % 200);
    f.m_nTemporalNoiseBias = (int)(rng() % 100);
    f.m_bRadiusGainEnable = (int)(rng() % 2);
    f.m_nCenterX = (int)(rng() % 60);
    f.m_nCenterY = (int)(rng() % 60);
    f.m_nRadiusT[0] = (int)(rng() % 300);
    f.m_nRadiusT[1] = f.m_nRadiusT[0] + (int)(rng() % 500);
    for (auto& s : f.m_nRadiusGainSlope) s = (int)(rng() % 50);
    f.m_nR2Shift = (int)(rng() % 4);
    f.m_bFrameWeightEnable = rng() % 2;
    for (auto& c : f.m_nGroupFrameWeight) c = 64 + (int)(rng() % 128);
}

// Two calls in a row (the second blends with the first's weights) against the reference. Shifts
// above 15 are taken while the positions stay within 32 bits (7 << 28 on 5 x 8); there the radial
// gain is off (its squared positions would leave 64 bits), except in the rows that name an R2Shift
// (24 at shift 16: r2 = 256 (x^2 + y^2) and so on, moderate gains).
TEST(NLMGhostBlend, MatchesTheNaiveReferenceOverTwoCalls) {
    std::mt19937 rng(2024);
    struct Case {
        bool level0;
        int W, H, groups, shift;  // shift -1: 1 .. 4 at random
        int r2Shift = -1;         // >= 0: the radial gain on with this R2Shift
    };
    std::vector<Case> cases;
    const int sizes[][2] = {{5, 8}, {9, 11}, {17, 9}};
    for (bool level0 : {false, true})
        for (const auto& sz : sizes)
            for (int groups : {1, 2, 3, 4}) cases.push_back({level0, sz[0], sz[1], groups, -1});
    for (int shift : {16, 23, 28}) cases.push_back({false, 5, 8, 3, shift});
    cases.push_back({false, 5, 8, 3, 16, 24});
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.level0 ? "level0 " : "") + std::to_string(c.W) + "x" + std::to_string(c.H) +
                     " groups " + std::to_string(c.groups) + " shift " + std::to_string(c.shift) + " R2Shift " +
                     std::to_string(c.r2Shift));
        const int groups = c.groups;
        const bool level0 = c.level0;
        const int shift = level0 ? 1 : (c.shift >= 0 ? c.shift : 1 + (int)(rng() % 4));
        Planes p = RandomPlanes(rng, c.W, c.H, groups, shift <= 6 ? 255 << shift : 16000, true);
        F f;
        RandomBlendTuning(rng, f);
        if (shift > 9) f.m_bRadiusGainEnable = 0;
        if (c.r2Shift >= 0) {
            f.m_bRadiusGainEnable = 1;
            f.m_nR2Shift = c.r2Shift;
        }
        Images im;
        Load(p, im, level0);
        const int combineT = 50 + (int)(rng() % 400);
        for (int call = 0; call < 2; ++call) {
            const int prev = call == 0 ? 9 : 1 + (int)(rng() % 16);  // the first call resets the map
            bool ok;
            if (level0)
                ok = f.GhostTemporalBlendYUV_Level0(im.img[0], im.comp[0], im.img.get() + 1, im.comp.get() + 1,
                                                    im.weights, im.noise, combineT, prev, groups);
            else
                ok = f.GhostTemporalBlendYUV(im.img[0], im.img.get() + 1, im.weights, im.noise, combineT, prev, groups,
                                             shift);
            ASSERT_TRUE(ok);
            RefBlend(f, p, combineT, call == 0 ? 0 : prev, shift, level0);
            for (int y = 0; y < p.H; ++y)
                for (int x = 0; x < p.W; ++x) {
                    const size_t i = (size_t)y * p.W + x;
                    ASSERT_EQ(im.img[0].GetRow(y)[x], p.img[0][i]) << x << "," << y << " call " << call;
                    ASSERT_EQ(im.noise.GetRow(y)[x], p.noise[i]);
                    for (int k = 0; k < groups - 1; ++k)
                        ASSERT_EQ(im.weights.GetRow(y)[x * (groups - 1) + k], p.weights[i * (groups - 1) + k]);
                    if (level0) {
                        for (int j = 0; j < 3; ++j) ASSERT_EQ(im.comp[0].GetRow(y)[3 * x + j], p.comp[0][i * 3 + j]);
                    }
                }
            EXPECT_EQ(f.m_nMaxY, 1000);
        }
    }
}

// Identical groups: fresh weights 128, the sample becomes (r + sum G) / (n + 1) and the
// coefficient (f + n c) / (n + 1)^2; PrevCoef 16 then freezes the weights; a zero noise table
// clears them and leaves the pixels; one group leaves everything unchanged.
TEST(NLMGhostBlend, ClosedForms) {
    std::mt19937 rng(6);
    const int W = 7, H = 9, groups = 3;
    Planes p = RandomPlanes(rng, W, H, groups, 200, false);
    for (int k = 1; k < groups; ++k) p.img[k] = p.img[0];
    F f;
    for (auto& v : f.m_nLumaNoiseTable) v = 128;
    f.m_nTemporalNoiseBias = 10;
    Images im;
    Load(p, im, false);
    ASSERT_TRUE(f.GhostTemporalBlendYUV(im.img[0], im.img.get() + 1, im.weights, im.noise, 200, 0, groups, 0));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const size_t i = (size_t)y * W + x;
            EXPECT_EQ(im.img[0].GetRow(y)[x], (p.img[0][i] * 3) / 3);
            EXPECT_EQ(im.noise.GetRow(y)[x], (p.noise[i] + 2 * 10) / 9);
            EXPECT_EQ(im.weights.GetRow(y)[2 * x], 128);
        }
    // PrevCoef 16: ghost-like group images no longer move the weights.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) im.img[1].GetRow(y)[x] = (short)(im.img[1].GetRow(y)[x] + 5000);
    ASSERT_TRUE(f.GhostTemporalBlendYUV(im.img[0], im.img.get() + 1, im.weights, im.noise, 200, 16, groups, 0));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) EXPECT_EQ(im.weights.GetRow(y)[2 * x], 128);
    // A zero noise table clears the weights; the pixels and coefficients stay.
    std::vector<short> before;
    std::vector<uint8_t> nBefore;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            before.push_back(im.img[0].GetRow(y)[x]);
            nBefore.push_back(im.noise.GetRow(y)[x]);
        }
    F z;
    ASSERT_TRUE(z.GhostTemporalBlendYUV(im.img[0], im.img.get() + 1, im.weights, im.noise, 200, 16, groups, 0));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            EXPECT_EQ(im.img[0].GetRow(y)[x], before[(size_t)y * W + x]);
            EXPECT_EQ(im.noise.GetRow(y)[x], nBefore[(size_t)y * W + x]);
            EXPECT_EQ(im.weights.GetRow(y)[2 * x], 0);
            EXPECT_EQ(im.weights.GetRow(y)[2 * x + 1], 0);
        }
    // One group: unchanged; the two-channel map is reset to a zero-channel one.
    ASSERT_TRUE(f.GhostTemporalBlendYUV(im.img[0], nullptr, im.weights, im.noise, 200, 4, 1, 0));
    EXPECT_EQ(im.weights.m_nDim, 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) EXPECT_EQ(im.img[0].GetRow(y)[x], before[(size_t)y * W + x]);
}

// Saturated radial gains: 5 x 8, 2 groups, shift 16, radial gain on with centre (0, 0), bands
// T = {0, 0}, slopes {0, 0, 1024}, R2Shift 0, luma table 128, CombineT 300, group noise 10,
// reference 0 and group image 30000 everywhere, noise map 0, PrevCoef 0 (a fresh map).
// Every pixel: luma level 0 >> 16 = 0, t = 128, u = (300 ((128 128 + 64) >> 7) + 64) >> 7 = 300;
// distance min((30000^2) >> 16, 65535) = 13732 (the 9x9 mean of a constant).
// (0, 0): r2 = 0, a = 128, u stays 300, times f + 10 = 10: 3000, threshold 3000 >> 6 = 46;
//   one group image: the reference distance is min(46, 13732) = 46, 32768 / 46 = 712,
//   (13732 x 712) >> 15 = 298 > 7: weight 0; the sample and the coefficient stay 0.
// Any other pixel: r2 = (x 2^16)^2 + (y 2^16)^2 >= 2^32, a = 128 + r2 (held at 2^31 - 1), u at
//   least 300 ((2^62 - 2^32 + 65) >> 7) >> 7 = 300 (2^48 - 2^18), times 10: the threshold passes
//   2^31 (held there); the reference distance (13732 + T) / 2 is above 32768, so 32768 / it = 0
//   and the weight is 128: R = (128 x 0 + 128 x 30000) / 256 = 15000,
//   N = (16384 x 0 + 128^2 x 10) / 256^2 = 2 (2.5 truncated).
TEST(NLMGhostBlend, SaturatedRadialGainsGiveFullWeights) {
    const int W = 5, H = 8, groups = 2;
    Planes p;
    p.W = W;
    p.H = H;
    p.img.assign(groups, std::vector<int>((size_t)W * H, 0));
    for (auto& v : p.img[1]) v = 30000;
    p.comp.assign(groups, std::vector<int>((size_t)W * H * 3, 0));
    p.noise.assign((size_t)W * H, 0);
    F f;
    for (auto& v : f.m_nLumaNoiseTable) v = 128;
    f.m_nTemporalNoiseBias = 10;
    f.m_bRadiusGainEnable = 1;
    f.m_nRadiusGainSlope[2] = 1024;
    Images im;
    Load(p, im, false);
    ASSERT_TRUE(f.GhostTemporalBlendYUV(im.img[0], im.img.get() + 1, im.weights, im.noise, 300, 0, groups, 16));
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const bool centre = x == 0 && y == 0;
            EXPECT_EQ(im.weights.GetRow(y)[x], centre ? 0 : 128) << x << "," << y;
            EXPECT_EQ(im.img[0].GetRow(y)[x], centre ? 0 : 15000) << x << "," << y;
            EXPECT_EQ(im.noise.GetRow(y)[x], centre ? 0 : 2) << x << "," << y;
        }
}

// Inputs out of range are refused before anything is changed.
// (The reference's maximum is taken as m_nMaxY before the checks; nothing else changes.) Shifts
// outside 0..31, or moving the positions of the 6 x 8 region past 32 bits (7 << 29), are refused.
TEST(NLMGhostBlend, RefusalsChangeNothing) {
    const struct {
        const char* what;
        int W, H, groups, dimR, gW, shift;
    } cases[] = {{"narrow", 4, 8, 2, 1, 4, 2},
                 {"short", 5, 7, 2, 1, 5, 2},
                 {"no groups", 6, 8, 0, 1, 6, 2},
                 {"17 groups", 6, 8, 17, 1, 6, 2},
                 {"two-channel reference", 6, 8, 2, 2, 6, 2},
                 {"group size", 6, 8, 2, 1, 5, 2},
                 {"shift 32", 6, 8, 2, 1, 6, 32},
                 {"negative shift", 6, 8, 2, 1, 6, -1},
                 {"positions past 32 bits", 6, 8, 2, 1, 6, 29}};
    for (const auto& c : cases) {
        std::unique_ptr<CMultiChannelImage[]> g(new CMultiChannelImage[17]);
        CMultiChannelImage r;
        r.Allocate(c.W, c.H, c.dimR);
        for (int k = 0; k < 17; ++k) g[k].Allocate(c.gW, c.H, 1);
        CBasicImageArray<unsigned char> m;
        CGrayImage nm;
        nm.Allocate(c.W, c.H, 1);
        memset(nm.m_pData, 7, (size_t)nm.m_nBufferSize);
        r.m_nMaxValue = 321;
        F f;
        f.m_nMaxY = -5;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f.GhostTemporalBlendYUV(r, g.get(), m, nm, 100, 0, c.groups, c.shift)) << c.what;
        EXPECT_NE(testing::internal::GetCapturedStderr(), "") << c.what;
        EXPECT_EQ(f.m_nMaxY, 321) << c.what;
        EXPECT_EQ(m.m_pData, nullptr) << c.what;
        for (uint64_t i = 0; i < nm.m_nBufferSize; ++i) ASSERT_EQ(nm.m_pData[i], 7);
    }
    // Level 0 takes at most 4 groups.
    std::unique_ptr<CMultiChannelImage[]> g(new CMultiChannelImage[5]), q(new CMultiChannelImage[5]);
    for (int k = 0; k < 5; ++k) {
        g[k].Allocate(6, 8, 1);
        q[k].Allocate(6, 8, 3);
    }
    CBasicImageArray<unsigned char> m;
    CGrayImage nm;
    nm.Allocate(6, 8, 1);
    g[0].m_nMaxValue = 654;
    F f;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.GhostTemporalBlendYUV_Level0(g[0], q[0], g.get() + 1, q.get() + 1, m, nm, 100, 0, 5));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.m_nMaxY, 654);
    EXPECT_TRUE(f.GhostTemporalBlendYUV_Level0(g[0], q[0], g.get() + 1, q.get() + 1, m, nm, 100, 0, 4));
}

}  // namespace
