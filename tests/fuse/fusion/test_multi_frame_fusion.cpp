// Multi-frame fusion, max-RGB of the best exposure and the best-exposure weight rows.
#include <gtest/gtest.h>

#include <vector>

#include "fuse/fusion/MultiFrameFusion.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "fusion_test_util.h"

namespace {

TEST(FusionImage1, RoundedMeanCasesTeamsAndHalfSizeWeights) {
    struct Case {
        std::vector<int> xs, ws;
        int expect;
    };
    // Each expectation is the weighted sum plus half the weight total, divided by the total and
    // truncated toward zero: (10·64 + 11·64 + 64) / 128 = 11, (−5 + 1) / 2 = −2, (5 + 1) / 2 = 3,
    // (77·3 + 1) / 3 = 77, (77·4 + 2) / 4 = 77. When every weight is zero the result is 0.
    const Case cases[] = {{{10, 11}, {64, 64}, 11}, {{200, 9}, {0, 0}, 0}, {{77}, {3}, 77}, {{77}, {4}, 77},
                          {{-5, 0}, {1, 1}, -2},    {{5, 0}, {1, 1}, 3}};
    for (const Case& c : cases) {
        const int n = (int)c.ws.size();
        // Only the first n exposures are filled. The weight image carries one channel per
        // exposure, so channel k is the weight of exposure k.
        CMultiChannelImage ex[8], out;
        CByteImage w;
        for (int k = 0; k < n; ++k) FillShort(&ex[k], 1, 1, 1, [&](int, int, int) { return c.xs[k]; });
        FillByte(&w, 1, 1, n, [&](int, int, int ch) { return c.ws[ch]; });
        ASSERT_TRUE(FusionImage1(ex, w, &out));
        EXPECT_EQ(Sample(out, 0, 0, 0), c.expect);
    }
    // Random three-channel exposures: naive rule, teams 1 and 4, and the half-size form.
    std::mt19937 rng(6);
    CMultiChannelImage ex[5], o1, o4, o2;
    for (int k = 0; k < 5; ++k) FillShort(&ex[k], 30, 18, 3, [&](int, int, int) { return (int)(rng() % 512) - 256; });
    CByteImage half, doubled;
    FillByte(&half, 15, 9, 5, [&](int, int, int) { return (int)(rng() % 60); });
    CGaussianPyramid2 k;
    // This overload takes the half-size weights, leaves the doubled weights in `doubled` and fuses
    // into o2. o1 and o4 fuse with `doubled`, while the expectation uses `ref`. So the check also
    // ties this call's doubling to UpScaleImage2x called with the same switches.
    ASSERT_TRUE(FusionImage1(&k, half, &doubled, ex, &o2, false, true));
    // Team sizes 1 and 4 must give the same samples as the naive rule.
    WithTeam(1, [&] { ASSERT_TRUE(FusionImage1(ex, doubled, &o1)); });
    WithTeam(4, [&] { ASSERT_TRUE(FusionImage1(ex, doubled, &o4)); });
    CByteImage ref;
    ASSERT_TRUE(UpScaleImage2x(&k, half, &ref, false, true));
    for (int y = 0; y < 18; ++y)
        for (int x = 0; x < 30; ++x)
            for (int c = 0; c < 3; ++c) {
                int xs[5], ws[5], W = 0;
                for (int e = 0; e < 5; ++e) {
                    xs[e] = Sample(ex[e], x, y, c);
                    ws[e] = Sample(ref, x, y, e);
                    W += ws[e];
                }
                // A pixel whose five weights are all zero expects 0. Any other pixel rounds with
                // half the weight total.
                const int expect = W ? NaiveFuse(xs, ws, 5, 1, W / 2) : 0;
                ASSERT_EQ(Sample(o1, x, y, c), expect);
                ASSERT_EQ(Sample(o4, x, y, c), expect);
                ASSERT_EQ(Sample(o2, x, y, c), expect);
            }
}

TEST(MaxRGB, NeutralWhiteDefaultIndexAndChromaOrder) {
    CGrayImage luma[2], chroma[2];
    CMultiChannelImage chroma16[2];
    // Pixel 0: neutral 128; pixel 1: Y 255, V 255; pixel 2: Y 100 with strong U.
    const int Y[3] = {128, 255, 100}, U[3] = {128, 128, 250}, V[3] = {128, 255, 128};
    // Only exposure 0 carries content. Exposure 1 is black with neutral chroma 128.
    for (int e = 0; e < 2; ++e) {
        FillByte(&luma[e], 3, 1, 1, [&](int x, int, int) { return e == 0 ? Y[x] : 0; });
        FillByte(&chroma[e], 3, 1, 2, [&](int x, int, int c) { return e == 0 ? (c == 0 ? U[x] : V[x]) : 128; });
        FillShort(&chroma16[e], 3, 1, 2, [&](int x, int y, int c) { return Sample(chroma[e], x, y, c) * 64; });
    }
    // Fixed point with 2048 as 1.0, giving the largest of R, G and B shifted down 11 bits and
    // capped at 255. For pixel 1, r = 2048·255 + 2871·127 = 886857, and 886857 >> 11 = 433, which
    // is capped to 255.
    auto expect = [](int y, int u, int v) {
        const int r = 2048 * y + 2871 * (v - 128), b = 2048 * y + 3629 * (u - 128);
        const int g = 2048 * y - 1463 * (v - 128) - 705 * (u - 128);
        return std::min(255, std::max(r, std::max(g, b)) >> 11);
    };
    CByteImage w, out, out16, outSwap;
    FillByte(&w, 3, 1, 2, [](int, int, int) { return 0; });  // no weight: the default index
    ASSERT_TRUE(MaxRGBOfBestExposure(0, luma, chroma, w, 0, &out));
    // The 16-bit chroma is the 8-bit value times 64 and must give the same result as the 8-bit
    // path.
    ASSERT_TRUE(MaxRGBOfExposureShort(0, luma, chroma16, 2, 0, &out16));
    // With the first argument 1 the chroma channels are read in the other order, so the
    // expectation passes V where U goes.
    ASSERT_TRUE(MaxRGBOfExposure(1, luma, chroma, 2, 0, &outSwap));
    EXPECT_EQ(Sample(out, 0, 0, 0), 128);
    EXPECT_EQ(Sample(out, 1, 0, 0), 255);
    for (int x = 0; x < 3; ++x) {
        EXPECT_EQ(Sample(out, x, 0, 0), expect(Y[x], U[x], V[x]));
        EXPECT_EQ(Sample(out16, x, 0, 0), expect(Y[x], U[x], V[x]));
        EXPECT_EQ(Sample(outSwap, x, 0, 0), expect(Y[x], V[x], U[x]));
    }
    // Weight 9 on channel 1 beats 3 at every pixel. Exposure 1 is chosen, and its black, neutral
    // pixels give 0.
    FillByte(&w, 3, 1, 2, [](int, int, int c) { return c == 1 ? 9 : 3; });  // exposure 1 wins
    ASSERT_TRUE(MaxRGBOfBestExposure(0, luma, chroma, w, 0, &out));
    for (int x = 0; x < 3; ++x) EXPECT_EQ(Sample(out, x, 0, 0), 0);
    // Index 2 is refused when there are only two exposures.
    EXPECT_FALSE(MaxRGBOfExposure(0, luma, chroma, 2, 2, &out));
}

TEST(BestExposureWeight, ScoresAndBlend) {
    // Exposure values per pixel: {128, 0}, {0, 255}, {0, 0}, {100, 200}.
    CGrayImage ex[2];
    const int v[2][4] = {{128, 0, 0, 100}, {0, 255, 0, 200}};
    for (int e = 0; e < 2; ++e) FillByte(&ex[e], 4, 1, 1, [&](int x, int, int) { return v[e][x]; });
    CByteImage outs[2];
    FillByte(&outs[0], 4, 1, 3, [](int, int, int) { return 50; });
    BestExposureWeightJob j;
    j.outputs = outs;
    j.exposures = ex;
    j.E = 2;
    j.m = 3;
    j.i = 0;
    ASSERT_TRUE(BestExposureWeightRows(j));
    // At each pixel the exposure with the higher score is chosen. Its output channel becomes 128
    // and every other channel becomes 1. Pixel 2 scores zero for both exposures and keeps its old
    // value of 50.
    const int best[4] = {0, 1, -1, 0};  // 128 scores 128, 255 scores 1, all-zero keeps the weights
    for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(Sample(outs[0], x, 0, c), best[x] < 0 ? 50 : (c == best[x] ? 128 : 1)) << x << c;
    FillByte(&outs[0], 4, 1, 3, [](int, int, int) { return 50; });
    // The blend mixes with score g: (target·g + old·(128 − g) + 64) / 128. The target is 128 for
    // the best exposure's channel and 0 for the others. At pixel 0, g = 128 gives 128 and 0. At
    // pixel 1, g = 1 gives (128 + 50·127 + 64) / 128. At pixel 3, g = 100 gives (100·128 + 50·28 +
    // 64) / 128.
    ASSERT_TRUE(BestExposureWeightBlendRows(j));
    EXPECT_EQ(Sample(outs[0], 0, 0, 0), 128);  // g = 128
    EXPECT_EQ(Sample(outs[0], 0, 0, 1), 0);
    EXPECT_EQ(Sample(outs[0], 1, 0, 1), (1 * 128 + 50 * 127 + 64) / 128);
    EXPECT_EQ(Sample(outs[0], 1, 0, 0), (50 * 127 + 64) / 128);
    EXPECT_EQ(Sample(outs[0], 2, 0, 2), 50);
    EXPECT_EQ(Sample(outs[0], 3, 0, 0), (100 * 128 + 50 * 28 + 64) / 128);
    j.i = 2;
    // A job with i = 2 is refused.
    EXPECT_FALSE(BestExposureWeightRows(j));
    // Output pixels of more than 8 channels: every channel takes the floor weight, the best
    // exposure's channel the full weight.
    CByteImage wide[2];
    // Ten channels take the path for output pixels of more than eight channels. The expected
    // values are the same as for three channels.
    FillByte(&wide[0], 4, 1, 10, [](int, int, int) { return 50; });
    j.outputs = wide;
    j.m = 10;
    j.i = 0;
    ASSERT_TRUE(BestExposureWeightRows(j));
    for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 10; ++c)
            EXPECT_EQ(Sample(wide[0], x, 0, c), best[x] < 0 ? 50 : (c == best[x] ? 128 : 1)) << x << c;
}

}  // namespace
