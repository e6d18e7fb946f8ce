// The luma-only 16-bit multi-frame wrapper, the strided chunk copy and the two map builders.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "NLMReference.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "tests/CaptureGuard.h"

namespace {

using F = CNLMDNSFilter7x7;

TEST(NLMFilterHelpers, CopyStridedChunksInterleavesRows) {
    std::vector<uint8_t> src(12), dst(60, 0xEE);
    for (int i = 0; i < 12; ++i) src[i] = (uint8_t)(i + 1);
    // Four 3-byte chunks go to dst offsets 6, 21, 36 and 51, so each 15-byte row gets src bytes
    // only in positions 6..8, and the last write ends at byte 54 of 60.
    F::CopyStridedChunks(src.data(), dst.data() + 6, 4, 3, 15);  // slot 2 of five 3-byte slots
    for (int i = 0; i < 4; ++i)
        for (int b = 0; b < 15; ++b) {
            // All 60 bytes are checked. For example, i = 2 and b = 7 give dst[37], which must
            // equal src[7] = 8; every byte outside the slot must still be 0xEE.
            const int at = 15 * i + b;
            if (b >= 6 && b < 9)
                EXPECT_EQ(dst[at], src[3 * i + b - 6]);
            else
                EXPECT_EQ(dst[at], 0xEE);
        }
    // A zero chunk count and then a zero chunk size must write nothing, so dst[0], which a 3-byte
    // chunk at the base would overwrite, keeps 0xEE.
    F::CopyStridedChunks(src.data(), dst.data(), 0, 3, 15);
    F::CopyStridedChunks(src.data(), dst.data(), 4, 0, 15);
    EXPECT_EQ(dst[0], 0xEE);
}

TEST(NLMFilterHelpers, RadiusGainMap) {
    F f;
    CGrayImage map;
    f.m_nCenterX = 40;
    f.m_nCenterY = 24;
    // Step shift 3 samples the gain at positions (8x, 8y); with every slope 0 each entry comes out
    // 64.
    ASSERT_TRUE(f.BuildRadiusGainMap(map, 11, 7, 3));
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 11; ++x) ASSERT_EQ(map.GetRow(y)[x], 64);  // all slopes 0
    f.m_nRadiusT[0] = 100;
    f.m_nRadiusT[1] = 300;
    f.m_nRadiusGainSlope[0] = 200;
    f.m_nRadiusGainSlope[1] = 90;
    f.m_nRadiusGainSlope[2] = 2000;
    // Radial folds these bands, slopes and R2Shift into the gain; the map stores that gain minus
    // 64, held to 64..255.
    f.m_nR2Shift = 2;
    ASSERT_TRUE(f.BuildRadiusGainMap(map, 11, 7, 3));
    EXPECT_EQ(map.m_nStride, 11);
    bool saturated = false;
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 11; ++x) {
            const int g = std::min(255, std::max(64, nlmref::Radial(f, x * 8, y * 8) - 64));
            ASSERT_EQ(map.GetRow(y)[x], g) << x << "," << y;
            saturated |= g == 255;
        }
    // Slope 2000 in the outermost band must push at least one entry to the 255 ceiling, so the
    // upper clamp is exercised.
    EXPECT_TRUE(saturated);
    // A zero width is refused.
    EXPECT_FALSE(f.BuildRadiusGainMap(map, 0, 7, 3));
    // Step shifts above 15 while the positions stay within 32 bits: at 16 (R2Shift 24 keeps r2
    // moderate) the map follows the gain at (x << 16, y << 16); at 27 (10 << 27 = 1.34e9) with all
    // slopes 0 it is 64 everywhere; 28 (10 << 28 > 2^31 - 1), 32 and -1 are refused.
    f.m_nR2Shift = 24;
    ASSERT_TRUE(f.BuildRadiusGainMap(map, 11, 7, 16));
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 11; ++x)
            ASSERT_EQ(map.GetRow(y)[x], std::min(255, std::max(64, nlmref::Radial(f, x << 16, y << 16) - 64)))
                << x << "," << y;
    EXPECT_EQ(map.GetRow(0)[1], 98);  // r2 = (65496^2 + 24^2) >> 24 = 255: 128 + 20 + 14 - 64
    F flat;
    ASSERT_TRUE(flat.BuildRadiusGainMap(map, 11, 7, 27));
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 11; ++x) ASSERT_EQ(map.GetRow(y)[x], 64);
    testing::internal::CaptureStderr();
    // Each refused shift must report on stderr, which is captured so the message does not reach
    // the test log.
    for (int shift : {28, 32, -1}) EXPECT_FALSE(flat.BuildRadiusGainMap(map, 11, 7, shift)) << shift;
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST(NLMFilterHelpers, LumaNoiseMap) {
    F f;
    const int L[9] = {10, 40, 90, 70, 200, 255, 300, 120, 20};
    for (int i = 0; i < 9; ++i) f.m_nLumaNoiseTable[i] = L[i];
    CMultiChannelImage plane;
    // Two channels per pixel: channel 0 carries the sample and channel 1 is filled with 999, which
    // must not affect the map.
    ASSERT_TRUE(plane.Allocate(6, 3, 2));
    // -40 and 0 reach level 0, giving L[0]; 256 << 2 and 30000 go past 255 and all give the
    // level-255 value.
    const short samples[6] = {-40, 0, 33 << 2, 255 << 2, 256 << 2, 30000};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x) {
            plane.GetRow(y)[2 * x] = samples[x];
            plane.GetRow(y)[2 * x + 1] = 999;
        }
    CGrayImage map;
    ASSERT_TRUE(f.BuildYNoiseMap(plane, map, 2));
    // Level 255 is segment 7 with fraction 31: 120 + (20 - 120) * 31 / 32 = 120 - 96 = 24, because
    // integer division truncates toward zero.
    const int top = L[7] + (L[8] - L[7]) * 31 / 32;
    const int want[6] = {L[0], L[0], L[1] + (L[2] - L[1]) * 1 / 32, top, top, top};
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(map.GetRow(y)[x], std::min(255, want[x])) << x;
    // 33 << 2 >> 2 = 33: segment 1, fraction 1. 255: segment 7, fraction 31 (= L7 + (L8 - L7) 31/32).
    EXPECT_EQ(map.GetRow(0)[2], 41);
    // Shift 31: every 16-bit sample gives 0 or -1, so L[0]; 32 and -1 are refused.
    ASSERT_TRUE(f.BuildYNoiseMap(plane, map, 31));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(map.GetRow(y)[x], L[0]) << x;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(f.BuildYNoiseMap(plane, map, 32));
    EXPECT_FALSE(f.BuildYNoiseMap(plane, map, -1));
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
}

TEST(NLMFilterHelpers, LumaWrapperOf16BitMultiFrameKernel) {
    std::mt19937 rng(12);
    CMultiChannelImage a, b;
    CGrayImage da, db, noise;
    ASSERT_TRUE(a.Allocate(9, 8, 1));
    ASSERT_TRUE(b.Allocate(9, 8, 1));
    da.Allocate(9, 8, 1);
    db.Allocate(9, 8, 1);
    noise.Allocate(9, 8, 1);
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 9; ++x) {
            a.GetRow(y)[x] = b.GetRow(y)[x] = (short)(rng() % 1000);
            da.GetRow(y)[x] = db.GetRow(y)[x] = (uint8_t)rng();
            noise.GetRow(y)[x] = (uint8_t)(rng() % 160);
        }
    a.m_nMaxValue = b.m_nMaxValue = 1000;
    F f, g;
    for (F* p : {&f, &g}) {
        // Both filters start from the same table and ghost add-back 6, so their later state can
        // differ only through what the wrapper stores.
        for (auto& v : p->m_nLumaNoiseTable) v = 150;
        p->m_nGhostAddBack[0] = 6;
    }
    xlqtest::StdoutCapture capture1;
    // The arguments are min noise 20, max noise 90, fusion factor 24, Alpha 64, AddBackY 9 and
    // Shift 2. The printed line reports GhostAddBack 6 although AddBackY is 9.
    ASSERT_TRUE(f.RunDNSY16Image3D(a, da, noise, 20, 90, 24, 64, 9, 2));
    EXPECT_EQ(capture1.Take(),
              "MinYNoise=20 MaxYNoise=90 Alpha=64 AddBackY=9 Shift=2 GhostAddBack=6\n");
    EXPECT_EQ(f.m_nGhostAddBack[0], 6);
    // The fusion bound is the max noise scaled by 24/16 and rounded: (2160 + 8) >> 4 = 135; the
    // min gives 488 >> 4 = 30.
    EXPECT_EQ(f.m_nFusionMaxYNoise, (90 * 24 + 8) >> 4);
    // The same stores by hand give the same bytes.
    g.m_nMaxY = 1000;
    g.m_nMinYNoise = 20;
    g.m_nMaxYNoise = 90;
    g.m_nAddBackYCoef = 9;
    g.m_nAlpha = 64;
    g.m_nFusionMinYNoise = (20 * 24 + 8) >> 4;
    g.m_nFusionMaxYNoise = (90 * 24 + 8) >> 4;
    // The kernel runs on g with these stores made by hand, on an identical copy of the input; its
    // output must match the wrapper's sample for sample.
    ASSERT_TRUE(g.DNSYUV16Image3D(b, db, noise, 2));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 9; ++x) ASSERT_EQ(a.GetRow(y)[x], b.GetRow(y)[x]);
    xlqtest::StdoutCapture capture2;
    // With AddBackY 3 the ghost add-back drops to 3; across these calls it ends at the smaller of
    // its previous value and AddBackY.
    ASSERT_TRUE(f.RunDNSY16Image3D(a, da, noise, 20, 90, 24, 64, 3, 2));
    capture2.Take();
    EXPECT_EQ(f.m_nGhostAddBack[0], 3);
    // Shifts 16 and 27 are taken (positions up to 8 << 27 = 2^30): the wrapper gives what the
    // kernel gives with the block it stored. 28 (8 << 28 = 2^31), 32 and -1 are refused with
    // nothing stored or printed.
    for (int shift : {16, 27}) {
        CMultiChannelImage a2, b2;
        CGrayImage da2, db2;
        ASSERT_TRUE(a2.Allocate(9, 8, 1));
        ASSERT_TRUE(b2.Allocate(9, 8, 1));
        ASSERT_TRUE(da2.Allocate(9, 8, 1));
        ASSERT_TRUE(db2.Allocate(9, 8, 1));
        for (int i = 0; i < 72; ++i) {
            a2.m_pData[i] = b2.m_pData[i] = (short)(rng() % 30000);
            da2.m_pData[i] = db2.m_pData[i] = (uint8_t)rng();
        }
        a2.m_nMaxValue = b2.m_nMaxValue = 30000;
        xlqtest::StdoutCapture capture3;
        ASSERT_TRUE(f.RunDNSY16Image3D(a2, da2, noise, 20, 90, 24, 64, 3, shift)) << shift;
        capture3.Take();
        // k copies f after the wrapper has stored its block, so the kernel runs on k with exactly
        // the settings the wrapper used.
        F k = f;
        ASSERT_TRUE(k.DNSYUV16Image3D(b2, db2, noise, shift));
        for (int i = 0; i < 72; ++i) {
            ASSERT_EQ(a2.m_pData[i], b2.m_pData[i]) << shift;
            ASSERT_EQ(da2.m_pData[i], db2.m_pData[i]) << shift;
        }
    }
    for (int shift : {28, 32, -1}) {
        xlqtest::StdoutCapture capture4;
        testing::internal::CaptureStderr();
        // Min noise 77 is passed here; m_nMinYNoise still reading 20 afterwards shows the refusal
        // stored nothing.
        EXPECT_FALSE(f.RunDNSY16Image3D(a, da, noise, 77, 90, 24, 64, 3, shift)) << shift;
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(capture4.Take(), "");
        EXPECT_EQ(f.m_nMinYNoise, 20);
    }
}

// The 8-bit luma wrapper: bounds shifted down (0 raised to 1) and the fusion noise taken from the
// shifted bounds, the caller's bounds printed; the result equals the kernel run on a block stored
// by hand; a Shift the kernel refuses stores nothing.
TEST(NLMFilterHelpers, LumaWrapperOf8BitMultiFrameKernel) {
    std::mt19937 rng(41);
    const int w = 11, h = 9;
    CGrayImage luma, da, db, ghost;
    CMultiChannelImage ra, rb;
    for (CGrayImage* m : {&luma, &da, &db, &ghost}) ASSERT_TRUE(m->Allocate(w, h, 1));
    ASSERT_TRUE(ra.Allocate(w, h, 1));
    ASSERT_TRUE(rb.Allocate(w, h, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            luma.GetRow(y)[x] = (uint8_t)(60 + rng() % 40);
            da.GetRow(y)[x] = db.GetRow(y)[x] = (uint8_t)rng();
            ghost.GetRow(y)[x] = (uint8_t)(rng() % 160);
            // The residual plane starts at 0..2, so any value of 4 or more afterwards shows the
            // filter changed it.
            ra.GetRow(y)[x] = rb.GetRow(y)[x] = (short)(rng() % 3);
        }
    ra.m_nMaxValue = rb.m_nMaxValue = 1023;
    F f, g;
    for (F* p : {&f, &g}) {
        for (auto& v : p->m_nLumaNoiseTable) v = 150;
        p->m_nGhostAddBack[0] = 6;
    }
    xlqtest::StdoutCapture capture3;
    // Bounds 50 and 3 are shifted right by 2 to give 12 and 0, and the 0 is raised to 1. With
    // fusion factor 40 this yields (12 * 40 + 8) >> 4 = 30 and (1 * 40 + 8) >> 4 = 3. m_nMaxY is
    // taken from ra's maximum, 1023.
    ASSERT_TRUE(f.RunDNSY8Image3D(luma, ra, da, ghost, 50, 3, 40, 64, 4, 2));
    EXPECT_EQ(capture3.Take(),
              "MinYNoise=50 MaxYNoise=3 Alpha=64 AddBackY=4 Shift=2 GhostAddBack=4\n");
    EXPECT_EQ(f.m_nMaxY, 1023);
    EXPECT_EQ(f.m_nMinYNoise, 12);
    EXPECT_EQ(f.m_nMaxYNoise, 1);
    EXPECT_EQ(f.m_nFusionMinYNoise, (12 * 40 + 8) >> 4);
    EXPECT_EQ(f.m_nFusionMaxYNoise, (1 * 40 + 8) >> 4);
    // AddBackY 4 is below the earlier 6, so the ghost add-back becomes 4, and this is the value
    // printed.
    EXPECT_EQ(f.m_nGhostAddBack[0], 4);
    g.m_nMaxY = 1023;
    g.m_nMinYNoise = 12;
    g.m_nMaxYNoise = 1;
    g.m_nAddBackYCoef = 4;
    g.m_nAlpha = 64;
    // These are the fusion bounds worked out above, stored by hand: 30 and 3.
    g.m_nFusionMinYNoise = 30;
    g.m_nFusionMaxYNoise = 3;
    g.m_nGhostAddBack[0] = 4;
    ASSERT_TRUE(g.DNSY8Image3D(luma, db, ghost, rb, 2));
    bool changed = false;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            ASSERT_EQ(ra.GetRow(y)[x], rb.GetRow(y)[x]) << x << "," << y;
            ASSERT_EQ(da.GetRow(y)[x], db.GetRow(y)[x]) << x << "," << y;
            changed |= ra.GetRow(y)[x] >= 4;
        }
    EXPECT_TRUE(changed);
    // A negative bound shifts arithmetically and is raised to 1; the ghost add-back is not raised.
    xlqtest::StdoutCapture capture4;
    // Shift 0 leaves -9 as -9, which is raised to 1, and keeps 300 as it is. AddBackY 9 is above
    // the stored 4, so the ghost add-back does not change.
    ASSERT_TRUE(f.RunDNSY8Image3D(luma, ra, da, ghost, -9, 300, 16, 32, 9, 0));
    capture4.Take();
    EXPECT_EQ(f.m_nMinYNoise, 1);
    EXPECT_EQ(f.m_nMaxYNoise, 300);
    EXPECT_EQ(f.m_nGhostAddBack[0], 4);
    F before = f;
    // Shifts 10 and -1 are refused by the kernel. The min/max noise bounds must equal the snapshot
    // and the ghost add-back must stay 4, so neither refused call stored any of them.
    EXPECT_FALSE(f.RunDNSY8Image3D(luma, ra, da, ghost, 50, 90, 40, 64, 0, 10));
    EXPECT_FALSE(f.RunDNSY8Image3D(luma, ra, da, ghost, 50, 90, 40, 64, 0, -1));
    EXPECT_EQ(f.m_nMinYNoise, before.m_nMinYNoise);
    EXPECT_EQ(f.m_nMaxYNoise, before.m_nMaxYNoise);
    EXPECT_EQ(f.m_nGhostAddBack[0], 4);
}

}  // namespace
