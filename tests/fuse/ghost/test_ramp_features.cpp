// Masked colour histograms and their all-pairs curves, the three-point ghost ramp, the
// absolute-value dump, and the per-pixel feature and score kernels of the pyramid detectors.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuse/ghost/GhostProcessFilter.h"
#include "ghost_test_util.h"
#include "tests/ScratchDir.h"

using ghosttest::Bytes;
using ghosttest::Fill16;
using ghosttest::Fill8;
using ghosttest::Random8;

TEST(GhostRamp, DefaultPointsAndEmptySegments) {
    struct Case {
        int lo, mid, hi;
        std::vector<std::pair<int, int>> levels;
    };
    const Case cases[] = {
        {32, 64, 96, {{0, 0}, {31, 0}, {32, 0}, {40, 16}, {63, 62}, {64, 64}, {80, 96}, {95, 126}, {96, 128}, {255, 128}}},
        {50, 50, 100, {{49, 0}, {50, 64}, {75, 96}, {100, 128}}},  // empty first segment
        {32, 64, 64, {{48, 32}, {63, 62}, {64, 128}, {200, 128}}},  // empty second segment
    };
    CGhostProcessFilter f;
    for (const auto& c : cases) {
        const int32_t pts[3] = {c.lo, c.mid, c.hi};
        CGrayImage src, dst;
        std::vector<uint8_t> v;
        for (auto [x, y] : c.levels) v.push_back((uint8_t)x);
        Fill8(&src, (int)v.size(), 1, 1, v);
        ASSERT_TRUE(f.RampGhostMap(src, &dst, pts));
        ASSERT_EQ(dst.m_nRight - dst.m_nLeft, (int)v.size());
        for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(dst.m_pData[i], c.levels[i].second) << c.lo << " " << v[i];
        // The table builder on its own gives the same ramp.
        uint8_t lut[256];
        const int a = c.mid - c.lo, b = c.hi - c.mid;
        CGhostProcessFilter::BuildRampLUT(lut, c.lo, a ? 65536 / a : 0, b ? 65536 / b : 0, a, b);
        for (auto [x, y] : c.levels) EXPECT_EQ(lut[x], y);
    }
}

TEST(GhostRamp, RegionOfSourceAndMatchingDestinationKept) {
    CGhostProcessFilter f;
    const int32_t pts[3] = {32, 64, 96};
    CGrayImage src, dst;
    Fill8(&src, 6, 4, 1, Random8(24, 3));
    src.m_nLeft = 1, src.m_nTop = 1, src.m_nRight = 5, src.m_nBottom = 3;  // 4 x 2 region
    // A destination whose region already measures 4 x 2 is written inside that region.
    Fill8(&dst, 6, 4, 1, std::vector<uint8_t>(24, 7));
    dst.m_nLeft = 2, dst.m_nTop = 2, dst.m_nRight = 6, dst.m_nBottom = 4;
    ASSERT_TRUE(f.RampGhostMap(src, &dst, pts));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            const uint8_t got = dst.m_pData[y * 6 + x];
            if (y >= 2 && x >= 2) {
                const int s = src.m_pData[(y - 1) * 6 + x - 1];
                const int want = s < 32 ? 0 : s < 64 ? (((s - 32) * 64 + 16) * 2048) >> 16
                                        : s < 96 ? ((((s - 64) * 64 + 16) * 2048) >> 16) + 64 : 128;
                EXPECT_EQ(got, want);
            } else {
                EXPECT_EQ(got, 7);
            }
        }
    // Another size: the destination is resized to the source region.
    CGrayImage small;
    Fill8(&small, 2, 2, 1, {0, 0, 0, 0});
    ASSERT_TRUE(f.RampGhostMap(src, &small, pts));
    EXPECT_EQ(small.m_nRight - small.m_nLeft, 4);
    EXPECT_EQ(small.m_nBottom - small.m_nTop, 2);
    EXPECT_FALSE(f.RampGhostMap(src, &small, nullptr));
}

namespace {

void Rgb(CRGBYUVImage* img, int w, int h, const std::vector<uint8_t>& v) { Fill8(img, w, h, 3, v); }

}  // namespace

TEST(GhostMaskHistIntegral, CountsNormalisationAndEmptyMask) {
    CGhostProcessFilter f;
    const int W = 13, H = 9;
    CRGBYUVImage a, b;
    Rgb(&a, W, H, Random8(W * H * 3, 1));
    Rgb(&b, W, H, Bytes(a));
    CGrayImage mask;
    auto mv = Random8(W * H, 2);
    int selected = 0;
    for (auto& m : mv) m = m < 100 ? 0 : 255, selected += m != 0;
    Fill8(&mask, W, H, 1, mv);
    const CRGBYUVImage* imgs[2] = {&a, &b};
    std::vector<float> Hs(2 * 3 * 256, -1.0f);
    f.BuildMaskHist_Integral(imgs, Hs.data(), 2, mask);
    for (int c = 0; c < 3; ++c) {
        // Identical exposures: identical histograms ending at 1/2.
        EXPECT_FLOAT_EQ(Hs[c * 256 + 255], 0.5f);
        for (int v = 0; v < 256; ++v) EXPECT_EQ(Hs[c * 256 + v], Hs[(3 + c) * 256 + v]);
        // Naive count of the selected pixels at or below level 100.
        int below = 0;
        for (int p = 0; p < W * H; ++p) below += mv[p] && a.m_pData[3 * p + c] <= 100;
        EXPECT_FLOAT_EQ(Hs[c * 256 + 100], (float)below / (float)(2 * selected));
    }
    // A mask that selects nothing leaves the histograms at 0.
    CGrayImage none;
    Fill8(&none, W, H, 1, std::vector<uint8_t>(W * H, 0));
    f.BuildMaskHist_Integral(imgs, Hs.data(), 2, none);
    for (float x : Hs) EXPECT_EQ(x, 0.0f);
}

TEST(GhostMaskHistIntegral, AllPairsCurvesOfShiftedExposures) {
    // Exposure j = exposure 0 + 10 j: the all-pairs order is (0,1), (1,2), (0,2), so the third
    // forward curve maps v to v + 20 at every level present in exposure 0, the others add 10.
    CGhostProcessFilter f;
    const int W = 16, H = 8;
    auto base = Random8(W * H * 3, 5, 20, 200);
    CRGBYUVImage e[3];
    for (int j = 0; j < 3; ++j) {
        auto v = base;
        for (auto& x : v) x = (uint8_t)(x + 10 * j);
        Rgb(&e[j], W, H, v);
    }
    CGrayImage mask;
    Fill8(&mask, W, H, 1, std::vector<uint8_t>(W * H, 1));
    const CRGBYUVImage* imgs[3] = {&e[0], &e[1], &e[2]};
    std::vector<int32_t> fwd(3 * 3 * 256), bwd(3 * 3 * 256);
    ASSERT_TRUE(f.FindMappingCurveMask_AllPairs(imgs, mask, 3, 0, fwd.data(), bwd.data()));
    const int shift[3] = {10, 10, 20}, first[3] = {0, 1, 0};
    for (int p = 0; p < 3; ++p)
        for (int px = 0; px < W * H; ++px)
            for (int c = 0; c < 3; ++c) {
                const int v = base[3 * px + c] + 10 * first[p];
                EXPECT_EQ(fwd[(p * 3 + c) * 256 + v], v + shift[p]) << p;
                EXPECT_EQ(bwd[(p * 3 + c) * 256 + v + shift[p]], v) << p;
            }
    const CGhostProcessFilter::ByteImage* masks[2] = {nullptr, &mask};
    std::vector<int32_t> fwd2(fwd.size()), bwd2(bwd.size());
    ASSERT_TRUE(f.FindMappingCurveMaskAt_AllPairs(imgs, masks, 3, 1, fwd2.data(), bwd2.data()));
    EXPECT_EQ(fwd2, fwd);
    EXPECT_EQ(bwd2, bwd);
    EXPECT_FALSE(f.FindMappingCurveMaskAt_AllPairs(imgs, masks, 3, 0, fwd2.data(), bwd2.data()));
    EXPECT_FALSE(f.FindMappingCurveMask_AllPairs(imgs, mask, 9, 0, fwd2.data(), bwd2.data()));
}

TEST(GhostAbsDump, SignedSamplesClampedToByte) {
    CGhostProcessFilter f;
    xlqtest::ScratchDir scratch;
    const std::string dir = scratch.Path() + "/";
    CMultiChannelImage one;
    Fill16(&one, 6, 1, 1, {-300, -20, 0, 20, 32767, -32768});
    const std::string p1 = dir + "abs1.bmp";
    f.SaveAbsShortImageBMP(one, p1.c_str());
    CGrayImage back;
    ASSERT_TRUE(back.LoadGrayBMP((dir + "abs1_opt.bmp").c_str()));
    EXPECT_EQ(Bytes(back), (std::vector<uint8_t>{255, 20, 0, 20, 255, 255}));

    // Three channels, random band-pass values, against the rule applied sample by sample.
    const int W = 37, H = 5;
    std::vector<int16_t> v(W * H * 3);
    auto r = Random8(v.size() * 2, 9);
    for (size_t i = 0; i < v.size(); ++i) v[i] = (int16_t)((r[2 * i] << 8 | r[2 * i + 1]) - 32768) / 64;
    CMultiChannelImage three;
    Fill16(&three, W, H, 3, v);
    const std::string p3 = dir + "abs3.bmp";
    f.SaveAbsShortImageBMP(three, p3.c_str());
    CRGBYUVImage col;
    ASSERT_TRUE(col.LoadBMP((dir + "abs3_opt.bmp").c_str()));
    auto got = Bytes(col);
    ASSERT_EQ(got.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(got[i], std::min(255, std::abs((int)v[i]))) << i;

    // Two channels: nothing written.
    CMultiChannelImage two;
    Fill16(&two, 2, 1, 2, {1, 2, 3, 4});
    const std::string p2 = dir + "abs2.bmp";
    f.SaveAbsShortImageBMP(two, p2.c_str());
    EXPECT_FALSE(std::filesystem::exists(dir + "abs2_opt.bmp"));
}

namespace {

struct Px {
    int a, b, p, q;
};

// One-pixel feature of the gray and of the three-channel kernel (equal channels).
std::vector<int16_t> FeaturesOf(const Px& x, int T, int E, int D, bool rgb) {
    CGhostProcessFilter f;
    CMultiChannelImage A, B, F;
    const int dim = rgb ? 3 : 1;
    Fill16(&A, 1, 1, dim, std::vector<int16_t>(dim, (int16_t)x.a));
    Fill16(&B, 1, 1, dim, std::vector<int16_t>(dim, (int16_t)x.b));
    EXPECT_TRUE(F.Allocate(1, 1, 4));
    if (rgb) {
        CRGBYUVImage P, Q;
        Fill8(&P, 1, 1, 3, {(uint8_t)x.p, 0, 0});
        Fill8(&Q, 1, 1, 3, {0, 0, (uint8_t)x.q});
        EXPECT_TRUE(f.GhostEdgeFeaturesRGB(A, B, P, Q, &F, T, E, D, 1, 1, 3));
    } else {
        CGrayImage P, Q;
        Fill8(&P, 1, 1, 1, {(uint8_t)x.p});
        Fill8(&Q, 1, 1, 1, {(uint8_t)x.q});
        EXPECT_TRUE(f.GhostEdgeFeaturesGray(A, B, P, Q, &F, T, E, D, 1, 1, 1));
    }
    return std::vector<int16_t>(F.m_pData, F.m_pData + 4);
}

}  // namespace

TEST(GhostFeatures, EdgeCaseTable) {
    struct Case {
        Px px;
        int T, E, D;
        std::vector<int16_t> want;
    };
    const Case cases[] = {
        {{20, -20, 0, 0}, 4, 8, 8, {512, 8 + 200, 0, 1}},
        {{3, -4, 0, 0}, 4, 8, 8, {0, 8 + 6, 0, 1}},            // both inside the soft threshold
        {{0, 0, 200, 100}, 4, 8, 8, {0, 8, 284, 1}},           // brightness term
        {{0, 0, 107, 100}, 4, 8, 8, {0, 8, 0, 1}},             // d = 7 < D
        {{255, -255, 0, 0}, 0, 256, 8, {32767, 32767, 0, 1}},  // capped energy
    };
    for (const auto& c : cases)
        for (bool rgb : {false, true})
            EXPECT_EQ(FeaturesOf(c.px, c.T, c.E, c.D, rgb), c.want) << c.px.a << " " << c.px.p << " " << rgb;
}

TEST(GhostFeatures, ScoreTable) {
    CGhostProcessFilter f;
    f.nGhostIntensityLimit[0] = 10;
    f.nGhostIntensityLimit[1] = 250;
    struct Case {
        std::vector<int16_t> feat;
        int t1, t2, lumaU, lumaL;
        int want;
    };
    const Case cases[] = {
        {{512, 208, 0, 1}, 0, 0, 100, 100, 255},
        {{100, 0, 40, 1}, 5, 0, 100, 100, 40},   // f1 = 0: only the brightness term
        {{100, 0, 3, 1}, 5, 0, 100, 100, 3},
        {{0, 0, 0, 0}, 0, 0, 100, 100, 0},
        {{512, 208, 0, 1}, 0, 0, 100, 9, 0},     // dark L level
        {{512, 208, 0, 1}, 0, 0, 251, 100, 0},   // bright U level
        {{64, 128, 30, 2}, 60, 0, 100, 100, 15}, // r1 = 64 - 60 = 4, r2 = 15
    };
    for (const auto& c : cases) {
        CMultiChannelImage F;
        Fill16(&F, 1, 1, 4, c.feat);
        CGrayImage U, L, S;
        Fill8(&U, 1, 1, 1, {(uint8_t)c.lumaU});
        Fill8(&L, 1, 1, 1, {(uint8_t)c.lumaL});
        Fill8(&S, 1, 1, 1, {77});
        EXPECT_TRUE(f.GhostScoreGray(F, U, L, &S, c.t1, c.t2, 1, 1, 1));
        EXPECT_EQ(S.m_pData[0], c.want) << c.feat[0] << " " << c.lumaL;
        CRGBYUVImage U3, L3;
        Fill8(&U3, 1, 1, 3, {(uint8_t)c.lumaU, (uint8_t)c.lumaU, (uint8_t)c.lumaU});
        Fill8(&L3, 1, 1, 3, {(uint8_t)c.lumaL, (uint8_t)c.lumaL, (uint8_t)c.lumaL});
        S.m_pData[0] = 77;
        EXPECT_TRUE(f.GhostScoreRGB(F, U3, L3, &S, c.t1, c.t2, 1, 1, 3));
        EXPECT_EQ(S.m_pData[0], c.want);
    }
}

// Images one column narrower than the requested width: each kernel reports the refusal and
// writes nothing.
TEST(GhostFeatures, NarrowImagesAreRefused) {
    CGhostProcessFilter f;
    CMultiChannelImage A, B, F;
    Fill16(&A, 1, 1, 1, {5});
    Fill16(&B, 1, 1, 1, {-5});
    Fill16(&F, 2, 1, 4, std::vector<int16_t>(8, 9));
    CGrayImage P, Q, S;
    Fill8(&P, 1, 1, 1, {100});
    Fill8(&Q, 1, 1, 1, {120});
    Fill8(&S, 2, 1, 1, {77, 77});
    CRGBYUVImage P3, Q3;
    Fill8(&P3, 1, 1, 3, {100, 100, 100});
    Fill8(&Q3, 1, 1, 3, {120, 120, 120});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.GhostEdgeFeaturesGray(A, B, P, Q, &F, 4, 8, 8, 2, 1, 1));
    EXPECT_FALSE(f.GhostEdgeFeaturesRGB(A, B, P3, Q3, &F, 4, 8, 8, 2, 1, 1));
    EXPECT_FALSE(f.GhostScoreGray(F, P, Q, &S, 0, 0, 2, 1, 1));
    EXPECT_FALSE(f.GhostScoreRGB(F, P3, Q3, &S, 0, 0, 2, 1, 3));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("narrower than 2"), std::string::npos) << out;
    EXPECT_EQ(std::vector<int16_t>(F.m_pData, F.m_pData + 8), std::vector<int16_t>(8, 9));
    EXPECT_EQ(S.m_pData[0], 77);
    EXPECT_EQ(S.m_pData[1], 77);
}

TEST(GhostFeatures, TeamsOfOneAndFourAndNaiveReference) {
    CGhostProcessFilter f;
    f.nGhostIntensityLimit[0] = 10;
    f.nGhostIntensityLimit[1] = 250;
    const int W = 41, H = 23;
    CMultiChannelImage A, B;
    auto ra = Random8(W * H * 3, 11), rb = Random8(W * H * 3, 12);
    std::vector<int16_t> va(ra.begin(), ra.end()), vb(rb.begin(), rb.end());
    for (size_t i = 0; i < va.size(); ++i) va[i] = (int16_t)(va[i] * 2 - 255), vb[i] = (int16_t)(vb[i] * 2 - 255);
    Fill16(&A, W, H, 3, va);
    Fill16(&B, W, H, 3, vb);
    CRGBYUVImage P, Q;
    Fill8(&P, W, H, 3, Random8(W * H * 3, 13));
    Fill8(&Q, W, H, 3, Random8(W * H * 3, 14));
    auto run = [&](int team, std::vector<int16_t>* feat, std::vector<uint8_t>* score) {
        CMultiChannelImage F;
        CGrayImage S;
        ASSERT_TRUE(F.Allocate(W, H, 4));
        ASSERT_TRUE(S.Allocate(W, H, 1));
#pragma omp parallel num_threads(team)
        {
            f.GhostEdgeFeaturesRGB(A, B, P, Q, &F, 4, 8, 8, W, H, 3);
            f.GhostScoreRGB(F, P, Q, &S, 0, 0, W, H, 3);
        }
        feat->assign(F.m_pData, F.m_pData + W * H * 4);
        *score = Bytes(S);
    };
    std::vector<int16_t> f1, f4;
    std::vector<uint8_t> s1, s4;
    run(1, &f1, &s1);
    run(4, &f4, &s4);
    EXPECT_EQ(f1, f4);
    EXPECT_EQ(s1, s4);
    // Naive reference in wider arithmetic with the rules written out.
    for (int p = 0; p < W * H; ++p) {
        const int16_t* a = &va[3 * p];
        const int16_t* b = &vb[3 * p];
        long sa = (2L * a[0] + 9L * a[1] + 5L * a[2]) / 16, sb = (2L * b[0] + 9L * b[1] + 5L * b[2]) / 16;
        auto soft = [](long v) { return v > 4 ? v - 4 : v < -4 ? v + 4 : 0; };
        const long d = soft(sa) - soft(sb);
        const long f0 = std::min(32767L, (d * d + 1) / 2), fe = std::min(32767L, 8 + std::labs(sa * sb) / 2);
        const uint8_t* pp = &P.m_pData[3 * p];
        const uint8_t* qq = &Q.m_pData[3 * p];
        const long pm = std::max({pp[0], pp[1], pp[2]}), qm = std::max({qq[0], qq[1], qq[2]});
        const long dd = std::labs(pm - qm);
        const long m = std::min(std::labs(pm - 128), std::labs(qm - 128));
        const long f2 = dd < 8 ? 0 : std::min(32767L, ((128 - m) * (dd - 8) / 128) * 4);
        ASSERT_EQ(f1[4 * p + 0], f0);
        ASSERT_EQ(f1[4 * p + 1], fe);
        ASSERT_EQ(f1[4 * p + 2], f2);
        ASSERT_EQ(f1[4 * p + 3], 1);
        const long lu = (2 * pp[0] + 9 * pp[1] + 5 * pp[2]) / 16, ll = (2 * qq[0] + 9 * qq[1] + 5 * qq[2]) / 16;
        long s = std::max({0L, fe ? 128 * f0 / fe : 0L, f2});
        if (ll < 10 || lu > 250) s = 0;
        ASSERT_EQ(s1[p], std::min(255L, s)) << p;
    }
}

namespace {

// A one-pixel-wide view of rows 1 .. 4 of a five-row buffer whose height is that of the view (4):
// buffer row r holds rows[r] in every channel. Region row i is buffer row 1 + min(i, 3), so row 3
// of a four-row kernel is buffer row 4 (clamping 1 + i into the height would give row 3).
template <typename T>
void View(CBasicImageArray<T>* img, int dim, const std::vector<int>& rows) {
    ASSERT_TRUE(img->Allocate(1, 5, dim));
    for (int r = 0; r < 5; ++r)
        for (int c = 0; c < dim; ++c) img->m_pData[r * dim + c] = (T)rows[r];
    img->m_nTop = 1;
    img->m_nBottom = 5;
    img->m_nHeight = 4;
}

}  // namespace

// The feature and score kernels and the exposure rows of the masked histogram read region row i as
// the region top + i with i clamped into the image height; the histogram's mask row is the region
// top + i clamped into the image. Four-row kernels (w 1, h 4) on views of a five-row buffer.
TEST(GhostFeatures, ViewRowsCountFromTheRegionTop) {
    CGhostProcessFilter f;
    f.nGhostIntensityLimit[0] = 10;
    f.nGhostIntensityLimit[1] = 250;
    // Edge features, band-pass A rows 0, 0, 10, 20 (buffer rows 1 .. 4), B 0, T 4, E 8: a' = a - 4
    // above 4, f0 = (a'^2 + 1) >> 1 = 0, 0, 18, 128; f1 = 8; equal brightness 100: f2 = 0.
    const std::vector<int> aRows = {99, 0, 0, 10, 20};
    const std::vector<int16_t> feats = {0, 8, 0, 1, 0, 8, 0, 1, 18, 8, 0, 1, 128, 8, 0, 1};
    for (int dim : {1, 3}) {
        CMultiChannelImage A, B, F;
        View(&A, dim, aRows);
        View(&B, dim, {0, 0, 0, 0, 0});
        ASSERT_TRUE(F.Allocate(1, 4, 4));
        bool ok = false;
        if (dim == 3) {
            CRGBYUVImage P, Q;
            Fill8(&P, 1, 4, 3, std::vector<uint8_t>(12, 100));
            Fill8(&Q, 1, 4, 3, std::vector<uint8_t>(12, 100));
            ok = f.GhostEdgeFeaturesRGB(A, B, P, Q, &F, 4, 8, 8, 1, 4, 3);
        } else {
            CGrayImage P, Q;
            Fill8(&P, 1, 4, 1, std::vector<uint8_t>(4, 100));
            Fill8(&Q, 1, 4, 1, std::vector<uint8_t>(4, 100));
            ok = f.GhostEdgeFeaturesGray(A, B, P, Q, &F, 4, 8, 8, 1, 4, 1);
        }
        ASSERT_TRUE(ok) << dim;
        EXPECT_EQ(std::vector<int16_t>(F.m_pData, F.m_pData + 16), feats) << dim;
    }
    // Score: features (100, 0, 40, 1) give 40 unless the L level is darker than 10; L rows 100, 100,
    // 5, 100 (buffer rows 1 .. 4) give 40, 40, 0, 40.
    const std::vector<int> lRows = {0, 100, 100, 5, 100};
    for (int dim : {1, 3}) {
        CMultiChannelImage F;
        Fill16(&F, 1, 4, 4, {100, 0, 40, 1, 100, 0, 40, 1, 100, 0, 40, 1, 100, 0, 40, 1});
        CGrayImage S;
        Fill8(&S, 1, 4, 1, {77, 77, 77, 77});
        bool ok = false;
        if (dim == 3) {
            CRGBYUVImage U, L;
            Fill8(&U, 1, 4, 3, std::vector<uint8_t>(12, 100));
            View(&L, 3, lRows);
            ok = f.GhostScoreRGB(F, U, L, &S, 0, 0, 1, 4, 3);
        } else {
            CGrayImage U, L;
            Fill8(&U, 1, 4, 1, std::vector<uint8_t>(4, 100));
            View(&L, 1, lRows);
            ok = f.GhostScoreGray(F, U, L, &S, 0, 0, 1, 4, 1);
        }
        ASSERT_TRUE(ok) << dim;
        EXPECT_EQ(Bytes(S), (std::vector<uint8_t>{40, 40, 0, 40})) << dim;
    }
    // Masked histogram of two exposures, rows 10, 20, 30, 40 (buffer rows 1 .. 4) and 50 in the
    // other; the mask view's rows 1, 1, 1 and (clamped) 1 again select all four: T = 8, so exposure 0
    // holds 3 / 8 at levels 30 .. 39 and 4 / 8 from 40.
    CRGBYUVImage e0, e1;
    View(&e0, 3, {0, 10, 20, 30, 40});
    View(&e1, 3, {50, 50, 50, 50, 50});
    CGrayImage mask;
    View(&mask, 1, {0, 1, 1, 1, 0});
    const CRGBYUVImage* imgs[2] = {&e0, &e1};
    std::vector<float> Hs(2 * 3 * 256, -1.0f);
    f.BuildMaskHist_Integral(imgs, Hs.data(), 2, mask);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(Hs[c * 256 + 29], 2.0f / 8.0f) << c;
        EXPECT_EQ(Hs[c * 256 + 39], 3.0f / 8.0f) << c;
        EXPECT_EQ(Hs[c * 256 + 40], 4.0f / 8.0f) << c;
        EXPECT_EQ(Hs[(3 + c) * 256 + 50], 4.0f / 8.0f) << c;
    }
}

// A region whose rows would run past the rows its buffer holds is refused, nothing written.
TEST(GhostFeatures, RowsPastTheBufferAreRefused) {
    CGhostProcessFilter f;
    CMultiChannelImage A, B, F;
    Fill16(&A, 1, 4, 1, {5, 5, 5, 5});
    Fill16(&B, 1, 4, 1, {-5, -5, -5, -5});
    A.m_nTop = 1;  // four rows from buffer row 1 of a four-row buffer: row 3 would be buffer row 4
    Fill16(&F, 1, 4, 4, std::vector<int16_t>(16, 9));
    CGrayImage P, Q, S;
    Fill8(&P, 1, 4, 1, {100, 100, 100, 100});
    Fill8(&Q, 1, 4, 1, {120, 120, 120, 120});
    Fill8(&S, 1, 4, 1, {77, 77, 77, 77});
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.GhostEdgeFeaturesGray(A, B, P, Q, &F, 4, 8, 8, 1, 4, 1));
    EXPECT_TRUE(f.GhostEdgeFeaturesGray(A, B, P, Q, &F, 4, 8, 8, 1, 3, 1));  // three rows fit
    Fill16(&F, 1, 4, 4, std::vector<int16_t>(16, 9));
    F.m_nTop = 1;
    EXPECT_FALSE(f.GhostScoreGray(F, P, Q, &S, 0, 0, 1, 4, 1));
    CRGBYUVImage e0;
    Fill8(&e0, 1, 4, 3, std::vector<uint8_t>(12, 7));
    e0.m_nTop = 1;
    const CRGBYUVImage* imgs[1] = {&e0};
    std::vector<float> Hs(3 * 256, -1.0f);
    CGrayImage mask;
    Fill8(&mask, 1, 4, 1, {1, 1, 1, 1});
    e0.m_nBottom = 5;  // region height 4
    f.BuildMaskHist_Integral(imgs, Hs.data(), 1, mask);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("GhostEdgeFeaturesGray: rows 0 .. 3"), std::string::npos) << out;
    EXPECT_NE(out.find("GhostScoreGray: rows 0 .. 3"), std::string::npos) << out;
    EXPECT_NE(out.find("rows outside its buffer"), std::string::npos) << out;
    EXPECT_EQ(S.m_pData[0], 77);
    for (float x : Hs) ASSERT_EQ(x, 0.0f);
}
