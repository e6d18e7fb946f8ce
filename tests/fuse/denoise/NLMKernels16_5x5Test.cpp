// 16-bit Y, U, V kernels with a 5x5 window (single frame and after fusion) against the naive
// reference; refusals and wrappers.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "NLMReference.h"
#include "NLMTestData.h"

namespace {

using F = CNLMDNSFilter7x7;
using nlmref::Plane;
using nlmtest::GrayBytes;

Plane Joined(CBasicImageArray<short>& y3orY, CBasicImageArray<short>* uv) {
    const int w = y3orY.m_nRight - y3orY.m_nLeft, h = y3orY.m_nBottom - y3orY.m_nTop;
    Plane p(w, h, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int t = 0; t < 3; ++t)
                p.at(x, y, t) = uv == nullptr ? y3orY.GetRow(y)[x * 3 + t]
                                              : (t == 0 ? y3orY.GetRow(y)[x] : uv->GetRow(y)[2 * x + t - 1]);
    return p;
}

}  // namespace

// Shifts 16 and 20 as well: the kernels take any shift (squares, centre luma and positions). At
// shift 16 the radial gain is also on, with R2Shift 30 (r2 about 4 (x^2 + y^2)) and 24 (r2 about
// 256 (x^2 + y^2): pixel noise up to about 2e7, so that the fusion threshold's u = e1 v + 64 passes
// 2^31; e.g. luma 0, table node 230, pixel noise 413, at (15 << 16, 0) with centre (39, 76),
// R2Shift 24, bands {60, 141} and slopes {13, 189, 97}: r2 = 57595, gain 5586, pixel noise 786562;
// with MaxYNoise 463, FusionMaxYNoise 3613, threshold 15 and coefficient 117: nc = 3306,
// e1 = 20315422, u = 2376904438, E = 18569565, lo = 4642391, so every weight is 256).
TEST(NLMKernels16_5x5, EqualReference) {
    std::mt19937 rng(3231);
    // r2Shift -1: the tuning's own radial gain, off above shift 9.
    auto check = [&](int fused, int w, int h, int shift, int r2Shift) {
        SCOPED_TRACE("fused " + std::to_string(fused) + " " + std::to_string(w) + "x" + std::to_string(h) +
                     " shift " + std::to_string(shift) + " R2Shift " + std::to_string(r2Shift));
        const int scale = shift <= 6 ? 1 << shift : 64;  // samples within 16 bits
        F f;
        nlmtest::RandomTuning(rng, f, 4000, 255 * scale);
        if (shift > 9) f.m_bRadiusGainEnable = 0;  // the radial gain of far positions passes 32 bits
        if (r2Shift >= 0) {
            f.m_bRadiusGainEnable = 1;
            f.m_nR2Shift = r2Shift;
        }
        const Plane p = nlmtest::SmoothPlane(rng, w, h, 3, -60 * scale, 255 * scale, 6 * scale);
        std::vector<uint8_t> dir((size_t)w * h), noise((size_t)w * h);
        for (auto& v : dir) v = (uint8_t)rng();
        for (auto& v : noise) v = (uint8_t)(rng() % 150);
        CGrayImage dirImg, noiseImg;
        nlmtest::ToGray(dir, w, h, dirImg);
        nlmtest::ToGray(noise, w, h, noiseImg);
        F ref = f;
        const Plane expect = nlmref::RefYUV16Map(ref, p, nlmref::AllDistances(p, 2, 1, shift, nlmref::Border::Ring),
                                                 dir, shift, fused ? &noise : nullptr, false, 2);
        CBasicImageArray<short> a, uv;
        Plane got;
        if (fused) {
            nlmtest::ChannelsToImage(p, 0, 1, a);
            nlmtest::ChannelsToImage(p, 1, 2, uv);
            ASSERT_TRUE(f.DNSYUV16Image3D_5x5(a, uv, dirImg, noiseImg, shift));
            got = Joined(a, &uv);
        } else {
            nlmtest::ChannelsToImage(p, 0, 3, a);
            ASSERT_TRUE(f.DNSYUV16Image2D_5x5(a, dirImg, shift));
            got = Joined(a, nullptr);
        }
        ASSERT_EQ(got.v, expect.v);
        ASSERT_EQ(GrayBytes(dirImg), dir);
        if (w == 17) {
            EXPECT_NE(got.v, p.v);
        }
    };
    for (int fused = 0; fused < 2; ++fused)
        for (auto sz : {std::pair<int, int>{3, 4}, {5, 7}, {17, 11}})
            for (int shift : {0, 1, 2, 16, 20}) check(fused, sz.first, sz.second, shift, -1);
    for (int fused = 0; fused < 2; ++fused)
        for (auto sz : {std::pair<int, int>{5, 7}, {17, 11}})
            for (int r2Shift : {30, 24}) check(fused, sz.first, sz.second, 16, r2Shift);
}

// A shift is taken modulo 32: 32 filters as the reference at shift 0, -1 as the kernel at 31.
TEST(NLMKernels16_5x5, ShiftModulo32) {
    std::mt19937 rng(3233);
    const int w = 6, h = 5;
    for (int fused = 0; fused < 2; ++fused) {
        F f;
        nlmtest::RandomTuning(rng, f, 4000, 255);
        f.m_bRadiusGainEnable = 0;  // positions shifted by 31 would take the radial gain past 64 bits
        const Plane p = nlmtest::SmoothPlane(rng, w, h, 3, -60, 255, 6);
        std::vector<uint8_t> dir((size_t)w * h), noise((size_t)w * h);
        for (auto& v : dir) v = (uint8_t)rng();
        for (auto& v : noise) v = (uint8_t)(rng() % 150);
        // One call at `shift`: the filtered samples and the rewritten map.
        auto run = [&](int shift, std::vector<uint8_t>& dirOut) {
            F g = f;
            CGrayImage dirImg, noiseImg;
            nlmtest::ToGray(dir, w, h, dirImg);
            nlmtest::ToGray(noise, w, h, noiseImg);
            CBasicImageArray<short> a, uv;
            Plane got;
            if (fused) {
                nlmtest::ChannelsToImage(p, 0, 1, a);
                nlmtest::ChannelsToImage(p, 1, 2, uv);
                EXPECT_TRUE(g.DNSYUV16Image3D_5x5(a, uv, dirImg, noiseImg, shift)) << shift;
                got = Joined(a, &uv);
            } else {
                nlmtest::ChannelsToImage(p, 0, 3, a);
                EXPECT_TRUE(g.DNSYUV16Image2D_5x5(a, dirImg, shift)) << shift;
                got = Joined(a, nullptr);
            }
            dirOut = GrayBytes(dirImg);
            return got.v;
        };
        F ref = f;
        std::vector<uint8_t> refDir = dir, d32, dm1, d31;
        const Plane expect = nlmref::RefYUV16Map(ref, p, nlmref::AllDistances(p, 2, 1, 0, nlmref::Border::Ring), refDir,
                                                 0, fused ? &noise : nullptr, false, 2);
        EXPECT_EQ(run(32, d32), expect.v) << "fused " << fused;
        EXPECT_EQ(d32, refDir);
        EXPECT_EQ(run(-1, dm1), run(31, d31)) << "fused " << fused;
        EXPECT_EQ(dm1, d31);
    }
}

TEST(NLMKernels16_5x5, RefusalsAndWrappers) {
    std::mt19937 rng(3232);
    struct Case {
        int fused, w, h, dimA, dimUV, shift, mapW;
    };
    const Case cases[] = {{0, 2, 4, 3, 2, 0, 2}, {0, 3, 3, 3, 2, 0, 3}, {0, 5, 5, 1, 2, 0, 5},
                          {0, 5, 5, 3, 2, 0, 4}, {1, 5, 5, 3, 2, 0, 5}, {1, 5, 5, 1, 1, 0, 5},
                          {1, 3, 3, 1, 2, 0, 3}};
    for (const Case& c : cases) {
        const Plane p = nlmtest::SmoothPlane(rng, c.w, c.h, 3, 0, 500, 5);
        CBasicImageArray<short> a, uv;
        nlmtest::ChannelsToImage(p, 0, c.dimA, a);
        nlmtest::ChannelsToImage(p, 1, c.dimUV, uv);
        CGrayImage dirImg, noiseImg;
        nlmtest::ToGray(std::vector<uint8_t>((size_t)c.w * c.h, 9), c.mapW, c.h, dirImg);
        nlmtest::ToGray(std::vector<uint8_t>((size_t)c.w * c.h, 100), c.w, c.h, noiseImg);
        F f;
        testing::internal::CaptureStderr();
        const bool ok = c.fused ? f.DNSYUV16Image3D_5x5(a, uv, dirImg, noiseImg, c.shift)
                                : f.DNSYUV16Image2D_5x5(a, dirImg, c.shift);
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_FALSE(ok);
        const Plane after = c.dimA == 3 ? Joined(a, nullptr) : (c.dimUV == 2 ? Joined(a, &uv) : p);
        EXPECT_EQ(after.v, p.v);
        EXPECT_EQ(GrayBytes(dirImg), std::vector<uint8_t>((size_t)c.mapW * c.h, 9));
    }
    // Wrappers: stored block, the ghost line, ghost lowering, the kernel's result.
    const Plane p = nlmtest::SmoothPlane(rng, 6, 5, 3, 0, 1000, 9);
    CMultiChannelImage img, y, uv;
    nlmtest::ChannelsToImage(p, 0, 3, img);
    nlmtest::ChannelsToImage(p, 0, 1, y);
    nlmtest::ChannelsToImage(p, 1, 2, uv);
    img.m_nMaxValue = y.m_nMaxValue = 1000;
    CGrayImage dirImg, noiseImg;
    nlmtest::ToGray(std::vector<uint8_t>(30, 0), 6, 5, dirImg);
    nlmtest::ToGray(std::vector<uint8_t>(30, 128), 6, 5, noiseImg);
    const int uvNoise[2] = {0, 0};
    for (int fused = 0; fused < 2; ++fused) {
        F f;
        f.m_nGhostAddBack[0] = 6;
        f.m_nGhostAddBack[1] = 6;
        testing::internal::CaptureStdout();
        const bool ok = fused ? f.RunDNSYUV16Image3D_5x5(y, uv, dirImg, noiseImg, 10, 40, 12, 33, uvNoise, 8, 4, 2)
                              : f.RunDNSYUV16Image2D_5x5(img, dirImg, 10, 40, 33, uvNoise, 8, 4, 2);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "MinYNoise=10 MaxYNoise=40 UVNoise=[0,0] Alpha=33 AddBackYUV=[8,4] Shift=2 GhostAddBack=[6,4]\n");
        EXPECT_TRUE(ok);
        EXPECT_EQ(f.m_nMaxY, 1000);
        EXPECT_EQ(f.m_nMinYNoise, 10);
        EXPECT_EQ(f.m_nUVNoiseRecip[0], 0);
        EXPECT_EQ(f.m_nFusionMaxYNoise, fused ? 30 : 0);
    }
}
