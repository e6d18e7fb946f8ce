// Colour-kill table and weighted blending of YUV420 bursts: worked values, identities, a naive
// per-pixel reference for every form, and the refusals of malformed weight maps and bursts.
#include <gtest/gtest.h>

#include <omp.h>

#include <memory>
#include <random>
#include <vector>

#include "MultiFrameDNSTestUtil.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

using namespace mfdns_test;

TEST(MultiFrameDNSTables, DefaultColorKillTable) {
    CMultiFrameYUVDNSFilter f;
    int32_t kill[256];
    f.BuildColorKillLUT(kill);
    const int pts[][2] = {{0, 0}, {4, 0}, {6, 32}, {8, 64}, {12, 128}, {16, 192}, {24, 224}, {32, 256}, {255, 256}};
    for (const auto& p : pts) EXPECT_EQ(kill[p[0]], p[1]) << p[0];
    // Knots that fall back on each other never divide by zero.
    f.nKillColorYList[0] = f.nKillColorYList[1] = f.nKillColorYList[2] = f.nKillColorYList[3] = 10;
    f.BuildColorKillLUT(kill);
    EXPECT_EQ(kill[10], 0);
    EXPECT_EQ(kill[11], 256);
}

// Per-pixel reference of every blend form, written from the rules with 64-bit sums.
struct RefBlend {
    bool boosted, scaled, kill;
    int gain;
    std::vector<int> factors;
    int32_t lut[256];
};

void ReferenceBlend(const RefBlend& p, CYUV420Image* fr, int n, const CGrayImage& wm, int Wb, int Hb,
                    std::vector<uint8_t>& yOut, std::vector<uint8_t>& cOut) {
    yOut.assign((size_t)4 * Wb * Hb, 0);
    cOut.assign((size_t)2 * Wb * Hb, 0);
    auto cl = [](long long v) { return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v); };
    for (int by = 0; by < Hb; ++by)
        for (int bx = 0; bx < Wb; ++bx) {
            std::vector<long long> w(n, 128);
            long long S = 128;
            for (int k = 1; k < n; ++k) {
                const long long m = wm.m_pData[((size_t)by * Wb + bx) * (n - 1) + k - 1];
                w[k] = p.scaled ? (p.factors[k - 1] * m + 64) / 128 : m;
                S += w[k];
            }
            long long ys[4] = {0, 0, 0, 0};
            for (int i = 0; i < 4; ++i)
                for (int k = 0; k < n; ++k) ys[i] += w[k] * Y(fr[k], 2 * bx + (i & 1), 2 * by + (i >> 1));
            const long long H = 128 * S;
            for (int i = 0; i < 4; ++i)
                yOut[(size_t)(2 * by + (i >> 1)) * 2 * Wb + 2 * bx + (i & 1)] =
                    p.boosted ? cl((p.gain * ys[i] + H / 2) / H) : cl((ys[i] + S / 2) / S);
            long long kf = 256;
            if (p.boosted && p.kill) kf = p.lut[std::min(255LL, (H / 2 + ((ys[0] + ys[1] + ys[2] + ys[3]) / 4) * 128) / H)];
            for (int c = 0; c < 2; ++c) {
                long long cs = 0;
                for (int k = 0; k < n; ++k) cs += w[k] * (C(fr[k], bx, by, c) - 128);
                const long long sg = cs < 0 ? -1 : 1;
                long long v;
                if (!p.boosted)
                    v = (cs + sg * (S / 2)) / S;
                else if (kf != 256)
                    v = (kf * ((p.gain * cs + sg * 128) / 256) + sg * (H / 2)) / H;
                else
                    v = (p.gain * cs + sg * (H / 2)) / H;
                cOut[((size_t)by * Wb + bx) * 2 + c] = cl(v + 128);
            }
        }
}

void RandomWeights(CGrayImage& wm, int Wb, int Hb, int ch, std::mt19937& rng) {
    if (ch == 0) ch = 1;
    ASSERT_TRUE(wm.Allocate(Wb, Hb, ch));
    for (int i = 0; i < Wb * Hb * ch; ++i) wm.m_pData[i] = (uint8_t)(rng() % 256);
}

void ExpectFrameMatches(const CYUV420Image& f, const std::vector<uint8_t>& yRef, const std::vector<uint8_t>& cRef,
                        int Wb, int Hb, const char* what) {
    for (int y = 0; y < 2 * Hb; ++y)
        for (int x = 0; x < 2 * Wb; ++x)
            ASSERT_EQ(Y(f, x, y), yRef[(size_t)y * 2 * Wb + x]) << what << " luma " << x << "," << y;
    for (int y = 0; y < Hb; ++y)
        for (int x = 0; x < Wb; ++x)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(C(f, x, y, c), cRef[((size_t)y * Wb + x) * 2 + c]) << what << " chroma " << x << "," << y;
}

// Every form against the reference for n = 1..6 and for bursts of 17 and 20 frames on random
// data; 21 blocks per row so that the eight-block runs and the leftover blocks both occur, with
// kill on and off and gains below and above 1.
TEST(MultiFrameDNSBlend, AllFormsMatchReference) {
    CMultiFrameYUVDNSFilter filt;
    std::mt19937 rng(42);
    const int Wb = 21, Hb = 5, w = 2 * Wb, h = 2 * Hb;
    for (int n : {1, 2, 3, 4, 5, 6, 17, 20})
        for (int form = 0; form < 4; ++form)
            for (int killOn = 0; killOn < 2; ++killOn) {
                const bool boosted = form == 0 || form == 2, scaled = form >= 2;
                if (!boosted && killOn) continue;
                filt.bColorKillEnable = killOn;
                std::unique_ptr<CYUV420Image[]> frames(new CYUV420Image[n]);
                CYUV420Image* fr = frames.get();
                for (int k = 0; k < n; ++k) RandomFrame(fr[k], w, h, rng, k == 0 ? 0 : 0, k == 0 ? 60 : 255);
                CGrayImage wm;
                RandomWeights(wm, Wb, Hb, n - 1, rng);
                RefBlend p{};
                p.boosted = boosted;
                p.scaled = scaled;
                p.kill = killOn != 0;
                p.gain = (n % 2) ? 300 : 100;
                for (int k = 0; k + 1 < n; ++k) p.factors.push_back((int)(rng() % 256));
                filt.BuildColorKillLUT(p.lut);
                std::vector<uint8_t> yRef, cRef;
                ReferenceBlend(p, fr, n, wm, Wb, Hb, yRef, cRef);
                CYUV420Image out;
                switch (form) {
                    case 0: ASSERT_TRUE(filt.BlendFramesBoosted(fr, &wm, n, p.gain)); break;
                    case 1: ASSERT_TRUE(filt.BlendFrames(fr, &wm, n)); break;
                    case 2: ASSERT_TRUE(filt.BlendFramesScaledBoosted(fr, &out, &wm, n, p.gain, p.factors.data())); break;
                    default: ASSERT_TRUE(filt.BlendFramesScaled(fr, &out, &wm, n, p.factors.data())); break;
                }
                ExpectFrameMatches(scaled ? out : fr[0], yRef, cRef, Wb, Hb,
                                   (std::string("n=") + std::to_string(n) + " form=" + std::to_string(form)).c_str());
            }
}

TEST(MultiFrameDNSBlend, WorkedValues) {
    CMultiFrameYUVDNSFilter filt;
    CYUV420Image fr[2];
    CGrayImage wm;
    ASSERT_TRUE(wm.Allocate(2, 2, 1));
    for (int i = 0; i < 4; ++i) wm.m_pData[i] = 128;
    // Y 100 and 60 at equal weight give (12800 + 7680 + 128) / 256 = 80.
    FlatFrame(fr[0], 4, 4, 100, 140, 116);
    FlatFrame(fr[1], 4, 4, 60, 140, 116);
    ASSERT_TRUE(filt.BlendFrames(fr, &wm, 2));
    EXPECT_EQ(Y(fr[0], 3, 3), 80);
    EXPECT_EQ(C(fr[0], 1, 1, 0), 140);
    EXPECT_EQ(C(fr[0], 1, 1, 1), 116);
    // A factor of 64 halves the weight: (64 x 128 + 64) >> 7 = 64, (12800 + 3840 + 96) / 192 = 87.
    FlatFrame(fr[0], 4, 4, 100, 128, 128);
    CYUV420Image out;
    const int32_t half = 64;
    ASSERT_TRUE(filt.BlendFramesScaled(fr, &out, &wm, 2, &half));
    EXPECT_EQ(Y(out, 0, 0), 87);
    // A weight of 0 leaves the reference alone.
    for (int i = 0; i < 4; ++i) wm.m_pData[i] = 0;
    FlatFrame(fr[0], 4, 4, 100, 150, 101);
    ASSERT_TRUE(filt.BlendFrames(fr, &wm, 2));
    EXPECT_EQ(FrameBytes(fr[0]), [&] { CYUV420Image r; FlatFrame(r, 4, 4, 100, 150, 101); return FrameBytes(r); }());
}

// n = 1: the plain forms return the reference; the boosted ones scale it by G/128, with the
// colour-kill factor of the block's luma (6 gives factor 32: chroma 148 becomes 133, 168 unkilled).
TEST(MultiFrameDNSBlend, SingleFrameIdentitiesAndColourKill) {
    CMultiFrameYUVDNSFilter filt;
    std::mt19937 rng(8);
    CYUV420Image fr[1], out;
    RandomFrame(fr[0], 10, 6, rng);
    const std::vector<uint8_t> before = FrameBytes(fr[0]);
    CGrayImage wm;
    ASSERT_TRUE(wm.Allocate(5, 3, 1));
    ASSERT_TRUE(filt.BlendFrames(fr, &wm, 1));
    EXPECT_EQ(FrameBytes(fr[0]), before);
    ASSERT_TRUE(filt.BlendFramesScaled(fr, &out, &wm, 1, nullptr));
    EXPECT_EQ(FrameBytes(out), before);

    FlatFrame(fr[0], 4, 4, 6, 148, 108);
    ASSERT_TRUE(filt.BlendFramesScaledBoosted(fr, &out, &wm, 1, 256, nullptr) == false);  // grid 5x3 too big
    ASSERT_TRUE(wm.Allocate(2, 2, 1));
    ASSERT_TRUE(filt.BlendFramesScaledBoosted(fr, &out, &wm, 1, 256, nullptr));
    EXPECT_EQ(Y(out, 1, 1), 12);
    EXPECT_EQ(C(out, 0, 0, 0), 133);
    EXPECT_EQ(C(out, 0, 0, 1), 123);  // mirrored about 128
    filt.bColorKillEnable = 0;
    ASSERT_TRUE(filt.BlendFramesBoosted(fr, &wm, 1, 256));
    EXPECT_EQ(Y(fr[0], 0, 0), 12);
    EXPECT_EQ(C(fr[0], 0, 0, 0), 168);
    EXPECT_EQ(C(fr[0], 0, 0, 1), 88);
}

TEST(MultiFrameDNSBlend, Refusals) {
    CMultiFrameYUVDNSFilter filt;
    std::mt19937 rng(1);
    CYUV420Image fr[3], out, odd;
    for (int k = 0; k < 3; ++k) RandomFrame(fr[k], 8, 8, rng);
    const std::vector<uint8_t> before = FrameBytes(fr[0]);
    CGrayImage wm2, wm1, big;
    ASSERT_TRUE(wm2.Allocate(4, 4, 2));
    ASSERT_TRUE(wm1.Allocate(4, 4, 1));
    ASSERT_TRUE(big.Allocate(5, 4, 2));
    const int32_t f2[2] = {128, 128}, bad[2] = {128, 256};
    EXPECT_FALSE(filt.BlendFrames(fr, &wm1, 3));  // n - 1 = 2 channels needed
    EXPECT_FALSE(filt.BlendFrames(fr, &big, 3));  // grid wider than the frames
    EXPECT_FALSE(filt.BlendFrames(fr, &wm2, 0));
    EXPECT_FALSE(filt.BlendFrames(fr, &wm2, -1));
    EXPECT_FALSE(filt.BlendFramesScaled(fr, &out, &wm2, 3, bad));
    EXPECT_FALSE(filt.BlendFramesScaled(fr, &fr[0], &wm2, 3, f2));
    RandomFrame(fr[2], 8, 6, rng);
    EXPECT_FALSE(filt.BlendFramesBoosted(fr, &wm2, 3, 200));  // frame 2 of another size
    EXPECT_EQ(FrameBytes(fr[0]), before);
    EXPECT_EQ(out.m_pData, nullptr);
}

// The parallel scaled form gives the same bytes for teams of 1 and 4: with 4 frames (runs of
// eight blocks and leftovers) and with 9 (every block by the exact rules, on each member's own
// row scratch).
TEST(MultiFrameDNSBlend, ScaledTeamsAgree) {
    CMultiFrameYUVDNSFilter filt;
    std::mt19937 rng(77);
    const int Wb = 67, Hb = 140;
    for (int n : {4, 9}) {
        std::unique_ptr<CYUV420Image[]> fr(new CYUV420Image[n]);
        CYUV420Image o1, o4;
        for (int k = 0; k < n; ++k) RandomFrame(fr[k], 2 * Wb, 2 * Hb, rng);
        CGrayImage wm;
        RandomWeights(wm, Wb, Hb, n - 1, rng);
        std::vector<int32_t> fac(n - 1);
        for (int k = 0; k + 1 < n; ++k) fac[k] = (int32_t)(rng() % 256);
        const int saved = omp_get_max_threads();
        omp_set_num_threads(1);
        ASSERT_TRUE(filt.BlendFramesScaled(fr.get(), &o1, &wm, n, fac.data()));
        omp_set_num_threads(4);
        ASSERT_TRUE(filt.BlendFramesScaled(fr.get(), &o4, &wm, n, fac.data()));
        omp_set_num_threads(saved);
        EXPECT_EQ(FrameBytes(o1), FrameBytes(o4)) << n << " frames";
    }
}

}  // namespace
