// 8-bit Y, U, V kernels adding into a 16-bit remainder, against the naive reference.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "NLMReference.h"

namespace {

using F = CNLMDNSFilter7x7;
using nlmref::Plane;

struct Yuv8Case {
    CRGBYUVImage src;
    CMultiChannelImage rem;
    CGrayImage dir, noise;
    Plane srcP, remP;
    std::vector<uint8_t> dirV, noiseV;
};

void MakeCase(std::mt19937& rng, int w, int h, bool smooth, Yuv8Case& c) {
    c.srcP = Plane(w, h, 3);
    c.remP = Plane(w, h, 3);
    ASSERT_TRUE(c.src.Allocate(w, h, 3));
    ASSERT_TRUE(c.rem.Allocate(w, h, 3));
    ASSERT_TRUE(c.dir.Allocate(w, h, 1));
    ASSERT_TRUE(c.noise.Allocate(w, h, 1));
    c.dirV.resize((size_t)w * h);
    c.noiseV.resize((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int t = 0; t < 3; ++t) {
                const int base = smooth ? 40 + ((x * 5 + y * 3 + t * 17) % 23) * 6 : 0;
                const int v = smooth ? std::min(255, base + (int)(rng() % 9)) : (int)(rng() % 256);
                c.srcP.at(x, y, t) = v;
                c.src.GetRow(y)[x * 3 + t] = (uint8_t)v;
                const int r = (int)(rng() % 65536) - 32768;
                c.remP.at(x, y, t) = r;
                c.rem.GetRow(y)[x * 3 + t] = (short)r;
            }
            c.dir.GetRow(y)[x] = c.dirV[(size_t)y * w + x] = (uint8_t)rng();
            c.noise.GetRow(y)[x] = c.noiseV[(size_t)y * w + x] = (uint8_t)(rng() % 160);
        }
}

void RandomFilter8(std::mt19937& rng, F& f) {
    for (auto& v : f.m_nLumaNoiseTable) v = 64 + (int)(rng() % 200);
    f.m_nMaxYNoise = 1 + (int)(rng() % 400);
    f.m_nFusionMaxYNoise = 1 + (int)(rng() % 400);
    f.m_nAlpha = (int)(rng() % 129);
    f.m_nDirThreCoef = (int)(rng() % 17);
    f.m_bDirSmoothEnable = rng() & 1;
    f.m_bDirWeightEnable = (int)(rng() % 2);
    for (auto& c : f.m_nDirCoef) c = (int)(rng() % 33);
    f.m_nUVWCoef = (int)(rng() % 17);
    f.m_nUVNoiseRecip[0] = 32768 / (1 + (int)(rng() % 40));
    f.m_nUVNoiseRecip[1] = 32768 / (1 + (int)(rng() % 40));
    f.m_nAddBackYCoef = (int)(rng() % 17);
    f.m_nAddBackUVCoef = (int)(rng() % 17);
    f.m_bAddBackLocalGainEnable = rng() & 1;
    f.m_nNoiseCoefThre = (int)(rng() % 140);
    f.m_bRadiusGainEnable = (int)(rng() % 3);
    f.m_nCenterX = (int)(rng() % 80);
    f.m_nCenterY = (int)(rng() % 80);
    f.m_nRadiusT[0] = (int)(rng() % 300);
    f.m_nRadiusT[1] = f.m_nRadiusT[0] + (int)(rng() % 600);
    for (auto& s : f.m_nRadiusGainSlope) s = (int)(rng() % 200);
    f.m_nR2Shift = (int)(rng() % 3);
}

Plane Samples(CMultiChannelImage& img, int w, int h) {
    Plane p(w, h, 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x) p.v[(size_t)y * w * 3 + x] = img.GetRow(y)[x];
    return p;
}

std::vector<uint8_t> Bytes(CGrayImage& img, int w, int h) {
    std::vector<uint8_t> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v.push_back(img.GetRow(y)[x]);
    return v;
}

}  // namespace

TEST(NLMKernels8, YUV7x7EqualReference) {
    std::mt19937 rng(3301);
    for (int slot = 0; slot < 2; ++slot)
        for (auto sz : {std::pair<int, int>{4, 7}, {5, 8}, {13, 11}})
            for (int shift : {0, 2, 4})
                for (bool smooth : {true, false}) {
                    const int w = sz.first, h = sz.second;
                    Yuv8Case c;
                    MakeCase(rng, w, h, smooth, c);
                    F f;
                    RandomFilter8(rng, f);
                    F ref = f;
                    std::vector<uint8_t> dir = c.dirV;
                    const Plane expect =
                        nlmref::RefYUV8Remainder(ref, c.srcP, c.remP, dir, shift, slot == 1 ? &c.noiseV : nullptr);
                    testing::internal::CaptureStdout();
                    const bool ok = slot == 0 ? f.DNSYUV8Image2D(c.src, c.dir, c.rem, shift)
                                              : f.DNSYUV8Image2D_L(c.src, c.dir, c.rem, c.noise, shift);
                    EXPECT_EQ(testing::internal::GetCapturedStdout(), slot == 1 ? "DNSYUV8Image2D_L\n" : "");
                    ASSERT_TRUE(ok);
                    ASSERT_EQ(Samples(c.rem, w, h).v, expect.v) << "slot " << slot << " " << w << "x" << h
                                                                 << " shift " << shift;
                    ASSERT_EQ(Bytes(c.dir, w, h), dir);
                }
}

// A constant image adds exactly Y << shift and (U - 128) << shift whatever the parameters;
// add-back 16 adds the input's own values.
TEST(NLMKernels8, ConstantImageAndAddBack16) {
    std::mt19937 rng(3302);
    for (int mode = 0; mode < 2; ++mode) {
        const int w = 6, h = 7, shift = 3;
        Yuv8Case c;
        MakeCase(rng, w, h, false, c);
        F f;
        RandomFilter8(rng, f);
        f.m_bDirWeightEnable = 0;
        if (mode == 0) {
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    c.src.GetRow(y)[x * 3] = 77;
                    c.src.GetRow(y)[x * 3 + 1] = 100;
                    c.src.GetRow(y)[x * 3 + 2] = 200;
                }
        } else {
            f.m_nAddBackYCoef = 16;
            f.m_nAddBackUVCoef = 16;
            f.m_bAddBackLocalGainEnable = false;
        }
        ASSERT_TRUE(f.DNSYUV8Image2D(c.src, c.dir, c.rem, shift));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                for (int t = 0; t < 3; ++t) {
                    const int s = c.src.GetRow(y)[x * 3 + t] - (t == 0 ? 0 : 128);
                    EXPECT_EQ(c.rem.GetRow(y)[x * 3 + t], (int16_t)(uint16_t)(c.remP.at(x, y, t) + s * (1 << shift)))
                        << mode << " " << x << "," << y << "," << t;
                }
    }
}

// Regions below 4 x 7, a shift outside 0..9, a short output or map: false, nothing written.
TEST(NLMKernels8, Refusals) {
    std::mt19937 rng(3303);
    struct Case {
        int w, h, shift, outW, mapW;
    };
    const Case cases[] = {{3, 7, 2, 3, 3}, {4, 6, 2, 4, 4}, {5, 8, 10, 5, 5}, {5, 8, -1, 5, 5}, {5, 8, 2, 4, 5},
                          {5, 8, 2, 5, 4}};
    for (const Case& k : cases)
        for (int slot = 0; slot < 2; ++slot) {
            Yuv8Case c;
            MakeCase(rng, k.w, k.h, false, c);
            CMultiChannelImage out;
            ASSERT_TRUE(out.Allocate(k.outW, k.h, 3));
            for (int y = 0; y < k.h; ++y)
                for (int x = 0; x < k.outW * 3; ++x) out.GetRow(y)[x] = 5;
            CGrayImage dir;
            ASSERT_TRUE(dir.Allocate(k.mapW, k.h, 1));
            for (int y = 0; y < k.h; ++y)
                for (int x = 0; x < k.mapW; ++x) dir.GetRow(y)[x] = 9;
            F f;
            testing::internal::CaptureStderr();
            testing::internal::CaptureStdout();
            const bool ok = slot == 0 ? f.DNSYUV8Image2D(c.src, dir, out, k.shift)
                                      : f.DNSYUV8Image2D_L(c.src, dir, out, c.noise, k.shift);
            testing::internal::GetCapturedStdout();
            EXPECT_NE(testing::internal::GetCapturedStderr(), "");
            EXPECT_FALSE(ok);
            for (int y = 0; y < k.h; ++y) {
                for (int x = 0; x < k.outW * 3; ++x) ASSERT_EQ(out.GetRow(y)[x], 5);
                for (int x = 0; x < k.mapW; ++x) ASSERT_EQ(dir.GetRow(y)[x], 9);
            }
        }
}

namespace {

// Records which slot ran; the wrappers must reach it through the virtual table.
class SlotSpy : public CNLMDNSFilter7x7 {
public:
    bool DNSYUV8Image2D(const CRGBYUVImage&, CGrayImage&, CMultiChannelImage&, int shift) override {
        ran = "slot0:" + std::to_string(shift);
        return true;
    }
    bool DNSYUV8Image2D_L(const CRGBYUVImage&, CGrayImage&, CMultiChannelImage&, const CGrayImage&,
                          int shift) override {
        ran = "slot1:" + std::to_string(shift);
        return false;
    }
    std::string ran;
};

}  // namespace

// Stored noise shifted right by Shift with a floor of 1, fusion noise from the shifted values,
// ghost lowering and the printed lines; the result is the kernel's.
TEST(NLMKernels8, Wrappers) {
    std::mt19937 rng(3304);
    Yuv8Case c;
    MakeCase(rng, 6, 7, true, c);
    c.rem.m_nMaxValue = 4095;
    {
        F f;
        f.m_nGhostAddBack[0] = 6;
        f.m_nGhostAddBack[1] = 6;
        F ref = f;
        const int uv[2] = {20, -5};
        testing::internal::CaptureStdout();
        ASSERT_TRUE(f.RunDNSYUV8Image2D(c.src, c.rem, c.dir, 10, 40, 33, uv, 8, 4, 4));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "MinYNoise=10 MaxYNoise=40 UVNoise=[20,-5] Alpha=33 AddBackYUV=[8,4] Shift=4\n");
        EXPECT_EQ(f.m_nMaxY, 4095);
        EXPECT_EQ(f.m_nMinYNoise, 1);
        EXPECT_EQ(f.m_nMaxYNoise, 2);
        EXPECT_EQ(f.m_nUVNoise[0], 1);
        EXPECT_EQ(f.m_nUVNoise[1], 1);
        EXPECT_EQ(f.m_nUVNoiseRecip[0], 32768);
        EXPECT_EQ(f.m_nUVNoiseRecip[1], 32768);
        EXPECT_EQ(f.m_nGhostAddBack[0], 6);
        EXPECT_EQ(f.m_nGhostAddBack[1], 4);
        // Same output as the slot run on the stored block.
        ref.m_nMinYNoise = 1;
        ref.m_nMaxYNoise = 2;
        ref.m_nUVNoiseRecip[0] = ref.m_nUVNoiseRecip[1] = 32768;
        ref.m_nAlpha = 33;
        ref.m_nAddBackYCoef = 8;
        ref.m_nAddBackUVCoef = 4;
        std::vector<uint8_t> dir = c.dirV;
        const Plane expect = nlmref::RefYUV8Remainder(ref, c.srcP, c.remP, dir, 4);
        EXPECT_EQ(Samples(c.rem, 6, 7).v, expect.v);
        EXPECT_EQ(Bytes(c.dir, 6, 7), dir);
    }
    {
        F f;
        f.m_nGhostAddBack[0] = 3;
        f.m_nGhostAddBack[1] = 9;
        const int uv[2] = {0, 9};
        testing::internal::CaptureStdout();
        ASSERT_TRUE(f.RunDNSYUV8Image2D_L(c.src, c.rem, c.dir, c.noise, 64, 160, 12, 70, uv, 5, 7, 2));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "MinYNoise=64 MaxYNoise=160 UVNoise=[0,9] Alpha=70 AddBackYUV=[5,7] Shift=2 GhostAddBack=[3,7] "
                  "nAftFusionYNoiseCoef=12 m_nAddBackYCoef=5 m_nAddBackUVCoef=7\nDNSYUV8Image2D_L\n");
        EXPECT_EQ(f.m_nMinYNoise, 16);
        EXPECT_EQ(f.m_nMaxYNoise, 40);
        EXPECT_EQ(f.m_nFusionMinYNoise, 12);
        EXPECT_EQ(f.m_nFusionMaxYNoise, 30);
        EXPECT_EQ(f.m_nUVNoise[0], 1);
        EXPECT_EQ(f.m_nUVNoise[1], 2);
        EXPECT_EQ(f.m_nUVNoiseRecip[0], 32768);
        EXPECT_EQ(f.m_nUVNoiseRecip[1], 16384);
    }
    // The slot wrappers run the override, with its result.
    {
        SlotSpy spy;
        const int uv[2] = {1, 1};
        testing::internal::CaptureStdout();
        EXPECT_TRUE(spy.RunDNSYUV8Image2D(c.src, c.rem, c.dir, 1, 2, 3, uv, 4, 5, 3));
        EXPECT_EQ(spy.ran, "slot0:3");
        EXPECT_FALSE(spy.RunDNSYUV8Image2D_L(c.src, c.rem, c.dir, c.noise, 1, 2, 16, 3, uv, 4, 5, 1));
        EXPECT_EQ(spy.ran, "slot1:1");
        testing::internal::GetCapturedStdout();
    }
    // Shift outside 0..9 on the 8-bit paths: false before anything is stored or printed.
    {
        F f;
        const int uv[2] = {1, 1};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f.RunDNSYUV8Image2D(c.src, c.rem, c.dir, 100, 200, 3, uv, 4, 5, 10));
        EXPECT_FALSE(f.RunDNSYUV8Image2D_L(c.src, c.rem, c.dir, c.noise, 100, 200, 16, 3, uv, 4, 5, -1));
        EXPECT_FALSE(f.RunDNSYUV8Image2D(c.src, c.rem, c.dir, 100, 200, 3, nullptr, 4, 5, 2));
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(f.m_nMaxYNoise, 0);
        EXPECT_EQ(f.m_nAlpha, 0);
    }
}

// Stepped squared-difference rows: steps 3 and 1 equal the fixed rows; any step equals the
// direct formula with mirrored columns.
TEST(NLMKernels8, SteppedSquaredDiffRows) {
    std::mt19937 rng(3305);
    for (int R : {3, 2})
        for (int step : {1, 2, 3, 4})
            for (int w : {4, 9}) {
                const int S = 2 * R + 1, K = S * S;
                std::vector<std::vector<uint8_t>> rowsData(S, std::vector<uint8_t>((size_t)w * step));
                const uint8_t* rows[7];
                for (int j = 0; j < S; ++j) {
                    for (auto& b : rowsData[j]) b = (uint8_t)rng();
                    rows[j] = rowsData[j].data();
                }
                std::vector<uint16_t> got((size_t)w * K), fixed((size_t)w * K);
                if (R == 3)
                    F::SquaredDiffRow8_7x7Step(rows + R, got.data(), step, w);
                else
                    F::SquaredDiffRow8_5x5Step(rows + R, got.data(), step, w);
                for (int x = 0; x < w; ++x)
                    for (int j = 0; j < S; ++j)
                        for (int k = 0; k < S; ++k) {
                            int p = x + k - R;
                            p = p < 0 ? -p : (p > w - 1 ? 2 * (w - 1) - p : p);
                            const int d = rows[j][step * p] - rows[R][step * x];
                            ASSERT_EQ(got[(size_t)x * K + j * S + k], d * d) << R << " " << step << " " << w;
                        }
                if (step == 3 || step == 1) {
                    if (R == 3)
                        (step == 3 ? F::SquaredDiffRowYUV8_7x7 : F::SquaredDiffRowY8_7x7)(rows + R, fixed.data(), w);
                    else
                        (step == 3 ? F::SquaredDiffRowYUV8_5x5 : F::SquaredDiffRowY8_5x5)(rows + R, fixed.data(), w);
                    ASSERT_EQ(got, fixed);
                }
            }
}
