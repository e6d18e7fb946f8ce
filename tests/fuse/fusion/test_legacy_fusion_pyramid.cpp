// The older flow's stacked Laplacian fusion pyramid and its channel helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "fuse/fusion/FusionKernels.h"
#include "fuse/fusion/LegacyFusionPyramid.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "fusion_test_util.h"

namespace {

struct Burst {
    CRGBYUVImage ex[3];
    CMultiChannelImage weights[16];
    Burst(int W, int H, int n, bool identical) {
        for (int e = 0; e < n; ++e)
            FillByte(&ex[e], W, H, 3, [&](int x, int y, int c) {
                const int s = identical ? 0 : 40 * e;
                return (x * 3 + y * 5 + c * 30 + s + (x * y) % 11) & 255;
            });
        int w = W, h = H;
        for (int l = 0; l < 16; ++l) {
            FillShort(&weights[l], w, h, n, [&](int x, int y, int c) { return 10 + (x + 2 * y + 7 * c + l) % 50; });
            w = (w + 1) / 2;
            h = (h + 1) / 2;
        }
    }
};

LegacyPyramidParams Plain() {
    LegacyPyramidParams p;
    p.bShadowDetailEnhanceEnable = 0;
    p.bExtendHL = 0;
    p.bEdgeCompensateEnable = 0;
    return p;
}

TEST(FusionPyramid, IdenticalExposuresReconstructTheImageForEveryKernelChoice) {
    for (int variant = 0; variant < 4; ++variant) {
        for (int size = 0; size < 2; ++size) {
            const int W = size ? 61 : 64, H = size ? 37 : 40;
            Burst b(W, H, 2, true);
            LegacyPyramidParams p = Plain();
            p.bPyramidFilter = variant & 1;
            p.bUpScaleImageDither = (variant >> 1) & 1;
            p.bDownScaleImageDither = (variant >> 1) & 1;
            CGaussianPyramid2 k;
            CMultiChannelImage out;
            ASSERT_TRUE(FusionPyramid(&k, p, b.ex, b.weights, nullptr, &out, 2)) << variant;
            ASSERT_EQ(out.m_nDim, 6);
            EXPECT_GE(out.m_nWidth, W);
            EXPECT_GE(out.m_nHeight, H);
            // The bilinear kernels double any channel count alike: the collapse is exact. The binomial
            // doubling rounds a 6-channel stack and floors the 3-channel fused levels, so each of the
            // six levels may move a sample by one.
            const int bound = p.bPyramidFilter ? 6 : 0;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    for (int c = 0; c < 3; ++c)
                        ASSERT_LE(std::abs(Sample(out, x, y, c) + Sample(out, x, y, 3 + c) - Sample(b.ex[0], x, y, c)),
                                  bound)
                            << variant << " " << W << " " << x << "," << y;
        }
    }
}

TEST(FusionPyramid, SingleLevelLeavesNoOutputAndBadWeightsAreRefused) {
    Burst b(6, 5, 2, false);
    CGaussianPyramid2 k;
    LegacyPyramidParams p = Plain();
    p.nTopLevel = 3;  // 8 >= 6: level 0 is the top
    CMultiChannelImage out;
    EXPECT_FALSE(FusionPyramid(&k, p, b.ex, b.weights, nullptr, &out, 2));
    EXPECT_EQ(out.m_pData, nullptr);
    Burst c(40, 30, 2, false);
    c.weights[1].Release();
    EXPECT_FALSE(FusionPyramid(&k, Plain(), c.ex, c.weights, nullptr, &out, 2));
    EXPECT_FALSE(FusionPyramid(&k, Plain(), c.ex, c.weights, nullptr, &out, 9));
}

TEST(FuseStackedLevelLegacy, PerGroupMeanWithoutWrap) {
    CMultiChannelImage level, w, out;
    FillShort(&level, 3, 1, 9, [](int x, int, int c) { return x == 0 ? 255 : (x == 1 ? (c % 3) - 4 * (c / 3) : 7); });
    FillShort(&w, 3, 1, 3, [](int x, int, int) { return x == 0 ? 128 : (x == 1 ? 1 : 0); });
    ASSERT_TRUE(FuseStackedLevelLegacy(level, w, &out));
    ASSERT_EQ(out.m_nDim, 3);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(Sample(out, 0, 0, c), 255);                       // weights summing to 384
        EXPECT_EQ(Sample(out, 1, 0, c), (3 * c - 12) / 3);          // truncated toward zero
        EXPECT_EQ(Sample(out, 2, 0, c), 0);                         // all weights 0
    }
    CMultiChannelImage bad;
    FillShort(&bad, 3, 1, 8, [](int, int, int) { return 1; });
    EXPECT_FALSE(FuseStackedLevelLegacy(bad, w, &out));
}

TEST(LegacyDetailGains, ChannelWeightsLumaGainAndJoins) {
    CMultiChannelImage s, g, gSmall;
    FillShort(&s, 2, 1, 6, [](int, int, int c) { return c < 3 ? -3 : 100; });
    FillShort(&g, 2, 1, 2, [](int, int, int c) { return c == 0 ? 100 : 256; });
    FillShort(&gSmall, 1, 1, 2, [](int, int, int) { return 0; });
    ScaleChannelsByWeight(&s, gSmall);  // another size: skipped
    EXPECT_EQ(Sample(s, 0, 0, 0), -3);
    ScaleChannelsByWeight(&s, g);
    EXPECT_EQ(Sample(s, 0, 0, 0), -2);   // -300 / 128 toward zero
    EXPECT_EQ(Sample(s, 1, 0, 4), 200);
    // Shadow detail: guide luma 16 doubles at strength 16, luma 112 and above leaves the detail.
    LegacyPyramidParams p;
    CMultiChannelImage d, guide;
    FillShort(&d, 2, 1, 3, [](int, int, int) { return -7; });
    FillShort(&guide, 2, 1, 3, [](int x, int, int) { return x == 0 ? 16 : 112; });
    ScaleDetailByLumaLegacy(p, &d, guide, 16);
    EXPECT_EQ(Sample(d, 0, 0, 0), -14);
    EXPECT_EQ(Sample(d, 1, 0, 2), -7);
    ScaleDetailByLumaLegacy(p, &d, guide, 0);
    EXPECT_EQ(Sample(d, 0, 0, 0), -14);
    // Joins: a's region, b's rows and columns clamped.
    CMultiChannelImage a, b, out;
    FillShort(&a, 4, 3, 3, [](int x, int y, int c) { return 100 * y + 10 * x + c; });
    FillShort(&b, 2, 1, 3, [](int x, int, int c) { return -(10 * x + c); });
    ASSERT_TRUE(JoinImagePair3(a, b, &out));
    ASSERT_EQ(out.m_nDim, 6);
    EXPECT_EQ(Sample(out, 3, 2, 2), 232);
    EXPECT_EQ(Sample(out, 3, 2, 5), -12);
    ASSERT_TRUE(JoinImagePair1(a, b, &out));
    EXPECT_EQ(Sample(out, 2, 1, 1), -10);
    CMultiChannelImage none, keep;
    EXPECT_FALSE(JoinImagePair2(a, none, &keep));
    EXPECT_EQ(keep.m_pData, nullptr);
}

}  // namespace

namespace {

TEST(FuseNoiseCoefImages, SquaredWeightMeanCappedAt128) {
    CByteImage nc[3], w, out;
    FillByte(&nc[0], 4, 1, 1, [](int x, int, int) { return x == 3 ? 200 : 40; });
    FillByte(&nc[1], 4, 1, 1, [](int, int, int) { return 100; });
    FillByte(&nc[2], 4, 1, 1, [](int, int, int) { return 10; });
    FillByte(&w, 4, 1, 1, [](int x, int, int) { return x == 1 ? 0 : 7; });
    ASSERT_TRUE(FuseNoiseCoefImages(nc, w, &out));
    EXPECT_EQ(Sample(out, 0, 0, 0), 40);
    EXPECT_EQ(Sample(out, 1, 0, 0), 0);
    EXPECT_EQ(Sample(out, 3, 0, 0), 128);
    CByteImage w4;  // a fourth exposure is ignored
    FillByte(&w4, 4, 1, 4, [](int, int, int c) { return c == 0 ? 1 : (c == 1 ? 3 : (c == 2 ? 0 : 200)); });
    ASSERT_TRUE(FuseNoiseCoefImages(nc, w4, &out));
    EXPECT_EQ(Sample(out, 0, 0, 0), (1 * 40 + 9 * 100 + 8) / 16);
}

TEST(PyramidCollapseMerge, IdenticalStackedExposuresCollapseToLevelZero) {
    const int n = 2, L = 4, W = 40, H = 28;
    CGaussianPyramid2 k;
    // One exposure's 8-bit levels and 3-channel details, stacked twice.
    CByteImage one[L], stacked[L], weights[L];
    CMultiChannelImage hf[L];
    FillByte(&one[0], W, H, 3, [](int x, int y, int c) { return (x * 5 + y * 7 + c * 60 + (x * y) % 9) & 255; });
    for (int l = 1; l < L; ++l) ASSERT_TRUE(DownScaleImage2x(&k, one[l - 1], &one[l], false, false));
    for (int l = 0; l < L; ++l) {
        const int w = one[l].m_nWidth, h = one[l].m_nHeight;
        FillByte(&stacked[l], w, h, 3 * n, [&](int x, int y, int c) { return Sample(one[l], x, y, c % 3); });
        FillByte(&weights[l], w, h, n, [&](int x, int y, int c) { return 1 + (x * (c + 2) + y + l) % 90; });
        if (l + 1 < L) {
            CMultiChannelImage above, up;
            FillShort(&above, one[l + 1].m_nWidth, one[l + 1].m_nHeight, 3,
                      [&](int x, int y, int c) { return Sample(one[l + 1], x, y, c); });
            ASSERT_TRUE(UpScaleShortLegacy(&k, above, &up, false, false));
            FillShort(&hf[l], w, h, 3 * n,
                      [&](int x, int y, int c) { return Sample(one[l], x, y, c % 3) - Sample(up, x, y, c % 3); });
        }
    }
    LegacyPyramidParams p;
    CMultiChannelImage out;
    ASSERT_TRUE(PyramidCollapseMerge(&k, p, stacked, hf, L, weights, &out));
    ASSERT_EQ(out.m_nDim, 6);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(Sample(out, x, y, c) + Sample(out, x, y, 3 + c), Sample(one[0], x, y, c)) << x << "," << y;
    // One level: the fused top joined with zeros.
    ASSERT_TRUE(PyramidCollapseMerge(&k, p, stacked, hf, 1, weights, &out));
    EXPECT_EQ(Sample(out, 5, 3, 1), Sample(one[0], 5, 3, 1));
    EXPECT_EQ(Sample(out, 5, 3, 4), 0);
}

}  // namespace

namespace {

// 8-bit weight pyramid of the stacked flow: level sizes halved with rounding up, n channels.
void ByteWeights(CByteImage* wp, int W, int H, int n, const std::function<int(int, int, int, int)>& f) {
    int w = W, h = H;
    for (int l = 0; l < 16; ++l) {
        FillByte(&wp[l], w, h, n, [&](int x, int y, int c) { return f(l, x, y, c); });
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
}

// Interleaved flow on exposures `ex` (n of them) with weights from f; ASSERTs success.
std::vector<int> Interleaved(const LegacyPyramidParams& p, const CRGBYUVImage* ex, int n,
                             const std::function<int(int, int, int, int)>& f, int team = 4) {
    CByteImage wp[16];
    ByteWeights(wp, ex[0].m_nWidth, ex[0].m_nHeight, n, f);
    CGaussianPyramid2 k;
    CMultiChannelImage out;
    bool ok = false;
    WithTeam(team, [&] { ok = PyramidFusionInterleavedLegacy(&k, p, ex, wp, nullptr, &out, n); });
    EXPECT_TRUE(ok);
    EXPECT_EQ(out.m_nDim, 6);
    return Samples(out);
}

}  // namespace

// Fusing identical exposures is exact on every level, whatever the weights, so three identical
// exposures give the single exposure's result bit for bit; one exposure at weight 128 with the
// others at 0 gives that exposure's own result (the stacking and grouping keep the exposures
// apart). Both hold with every detail adjustment on that treats exposures alike, for both kernel
// choices, with teams of 1 and 4.
TEST(PyramidFusionInterleavedLegacy, ExposureGroupsAreFusedApart) {
    for (int filter = 0; filter < 2; ++filter) {
        Burst same(61, 37, 3, true), diff(61, 37, 3, false);
        LegacyPyramidParams p;
        p.bExtendHL = 0;  // applies only to a single exposure
        p.bPyramidFilter = filter;
        std::mt19937 rng(7);
        const std::vector<int> one = Interleaved(p, same.ex, 1, [](int, int, int, int) { return 128; });
        EXPECT_EQ(Interleaved(p, same.ex, 3, [&](int, int, int, int) { return (int)(rng() % 129); }, 1), one);
        EXPECT_EQ(Interleaved(p, same.ex, 3, [&](int, int, int, int) { return (int)(rng() % 129); }, 4), one);
        const std::vector<int> own = Interleaved(p, &diff.ex[2], 1, [](int, int, int, int) { return 128; });
        EXPECT_EQ(Interleaved(p, diff.ex, 3, [](int, int, int, int c) { return c == 2 ? 128 : 0; }, 1), own);
        EXPECT_EQ(Interleaved(p, diff.ex, 3, [](int, int, int, int c) { return c == 2 ? 128 : 0; }, 4), own);
    }
}

// A single exposure with the adjustments off: the low frequency plus the detail is the exposure
// within one unit per level (8-bit and 16-bit doublings may round apart); the highlight extension of
// a single exposure only ever shrinks the detail toward 0 on bright low-pass pixels.
TEST(PyramidFusionInterleavedLegacy, SingleExposureCollapsesToTheImage) {
    const int W = 64, H = 40;
    Burst b(W, H, 1, false);
    const std::vector<int> plain = Interleaved(Plain(), b.ex, 1, [](int, int, int, int) { return 128; });
    ASSERT_EQ(plain.size(), (size_t)W * H * 6);
    int worst = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < 3; ++c) {
                const size_t i = ((size_t)y * W + x) * 6;
                worst = std::max(worst, std::abs(plain[i + c] + plain[i + 3 + c] - Sample(b.ex[0], x, y, c)));
            }
    EXPECT_LE(worst, 5);  // five detail levels: 64 x 40 down to the 2 x 2 top
    LegacyPyramidParams p = Plain();
    p.bExtendHL = 1;
    p.nExtendHLSatuThre[0] = 0;  // extend every pixel of level 0
    const std::vector<int> ext = Interleaved(p, b.ex, 1, [](int, int, int, int) { return 128; });
    for (size_t i = 0; i < ext.size(); i += 6)
        for (int c = 3; c < 6; ++c) EXPECT_LE(std::abs(ext[i + c]), std::abs(plain[i + c])) << i;
}

TEST(PyramidFusionInterleavedLegacy, RefusalsSingleLevelAndDumps) {
    Burst b(32, 20, 2, false);
    CByteImage wp[16];
    ByteWeights(wp, 32, 20, 2, [](int, int, int, int) { return 64; });
    CGaussianPyramid2 k;
    CMultiChannelImage out;
    LegacyPyramidParams p;
    EXPECT_FALSE(PyramidFusionInterleavedLegacy(&k, p, b.ex, wp, nullptr, &out, 0));
    EXPECT_FALSE(PyramidFusionInterleavedLegacy(&k, p, b.ex, wp, nullptr, &out, 9));
    CRGBYUVImage odd[2];
    FillByte(&odd[0], 32, 20, 3, [](int, int, int) { return 1; });
    FillByte(&odd[1], 30, 20, 3, [](int, int, int) { return 1; });
    EXPECT_FALSE(PyramidFusionInterleavedLegacy(&k, p, odd, wp, nullptr, &out, 2));
    p.nTopLevel = 5;  // 32 columns: one level
    EXPECT_FALSE(PyramidFusionInterleavedLegacy(&k, p, b.ex, wp, nullptr, &out, 2));
    EXPECT_EQ(out.m_pData, nullptr);
    p.nTopLevel = 1;
    EXPECT_TRUE(FilesWrittenBy([&] { PyramidFusionInterleavedLegacy(&k, p, b.ex, wp, nullptr, &out, 2); }).empty());
    p.bDebugDumpEnable = 1;
    const std::vector<std::string> files =
        FilesWrittenBy([&] { EXPECT_TRUE(PyramidFusionInterleavedLegacy(&k, p, b.ex, wp, nullptr, &out, 2)); });
    for (const char* f : {"FusionDump/Fusion_Im1_Lv0_opt.bmp", "FusionDump/Fusion_Im0_Lv2_opt.bmp",
                          "FusionDump/Fusion_0_opt.bmp", "FusionDump/Fusion_US_1_opt.bmp"})
        EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
}
