// Ghost regions and ghost paste on inputs chosen so that each rule changes the result: the width
// of the border frame on every side, the luma that indexes the weight table, the saturation
// counts at exactly the intensity limits, the "too big" limit at equality and the label weight
// taken from the darkest channel of the reference exposure.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "fuse/ghost/GhostRenderStages.h"

namespace mut_ghost_checks {

struct MutARect {
    int x, y, w, h;
};

// A W x H scene of n exposures, every exposure one flat colour, and a ghost map of rectangles.
struct MutARegionScene {
    GhostRegionParams p;
    CRegionLabeler labels;
    CRGBYUVImage ex[8];
    CGrayImage map, label, ignore;
    int32_t ev[8] = {-2, 0, 2, 4, 4, 4, 4, 4};
    int32_t hist[8][256];
    int32_t lut[8][256];
    bool deghost = false;
    std::vector<int32_t> refs;
    std::string out;
    int W, H, n;
    MutARegionScene(int w, int h, int count) : W(w), H(h), n(count) {
        for (int k = 0; k < 8; ++k)
            for (int v = 0; v < 256; ++v) hist[k][v] = v, lut[k][v] = 64;
        EXPECT_TRUE(AllocNewGrayImage(&map, W, H));
        memset(map.m_pData, 0, (size_t)W * H);
        for (int k = 0; k < n; ++k) Colour(k, 128, 128, 128);
    }
    void Colour(int k, uint8_t b, uint8_t g, uint8_t r) {
        ASSERT_TRUE(ex[k].Allocate(W, H, 3));
        for (int i = 0; i < W * H; ++i) {
            ex[k].m_pData[3 * i] = b;
            ex[k].m_pData[3 * i + 1] = g;
            ex[k].m_pData[3 * i + 2] = r;
        }
    }
    void Mark(const MutARect& q) {
        for (int y = q.y; y < q.y + q.h; ++y) memset(map.m_pData + (size_t)y * W + q.x, 255, (size_t)q.w);
    }
    bool Run(int ref) {
        testing::internal::CaptureStdout();
        const bool r = GhostFindRefAndDropImage(p, &labels, ex, &map, &label, &ignore, ev, n, ref, hist, lut,
                                                &deghost, &refs);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    int LabelAt(int x, int y) const { return label.m_pData[(size_t)y * W + x]; }
};

}  // namespace mut_ghost_checks

// A region is left alone when more than 80 % of it lies within 5 pixels of the map border, on any
// side; exactly 80 % keeps it. Each edge region is 6 deep: 50 of its 60 pixels in the frame.
TEST(MutARegionRules, BorderFrameIsFivePixelsOnEverySide) {
    using namespace mut_ghost_checks;
    const int W = 64, H = 64;
    struct Case {
        const char* what;
        std::vector<MutARect> parts;
        int px, py;  // a pixel of the region
        bool kept;
    } cases[] = {
        {"top", {{10, 0, 10, 6}}, 12, 5, false},
        {"bottom", {{10, 58, 10, 6}}, 12, 58, false},
        {"left", {{0, 20, 6, 10}}, 5, 22, false},
        {"right", {{58, 40, 6, 10}}, 58, 42, false},
        // Rows 0-4 of 8 columns (40 in the frame) and row 5 of 10 columns: 40 of 50, exactly 80 %.
        {"exactly 80 %", {{30, 0, 8, 5}, {30, 5, 10, 1}}, 39, 5, true},
        {"inside", {{25, 25, 8, 8}}, 28, 28, true},
    };
    for (const Case& c : cases) {
        MutARegionScene s(W, H, 3);
        for (const MutARect& q : c.parts) s.Mark(q);
        ASSERT_TRUE(s.Run(1));
        // All exposures clean: exposure 0 is chosen and moved to exposure 1 (label 2).
        EXPECT_EQ(s.LabelAt(c.px, c.py), c.kept ? 2 : 0) << c.what;
        EXPECT_EQ(s.deghost, c.kept) << c.what;
    }
}

// The weight table is indexed by the region luma (2 b + 9 g + 5 r) >> 4 of each exposure, with b,
// g, r the bytes in memory order. Exposure 1 is (3, 100, 7): 941 >> 4 = 58; exposure 2 is
// (0, 0, 100): 500 >> 4 = 31. Only those table entries carry weight, so the choice by weight shows
// which entry was read.
TEST(MutARegionRules, WeightSumReadsTheTableAtTheRegionLuma) {
    using namespace mut_ghost_checks;
    struct Case {
        int32_t at58, at31;
        int ref;  // 1-based exposure chosen
    } cases[] = {{100, 50, 2}, {10, 50, 3}};
    for (const Case& c : cases) {
        MutARegionScene s(64, 64, 3);
        s.p.bSimpleGhostEmbeddingWeight = 1;
        for (auto& row : s.lut) std::fill(row, row + 256, 0);
        // Neighbouring entries carry large weights, so a luma off by one or more shows.
        for (int v = 0; v < 256; ++v) s.lut[1][v] = s.lut[2][v] = 1000;
        s.lut[1][58] = c.at58;
        s.lut[2][31] = c.at31;
        s.Colour(1, 3, 100, 7);
        s.Colour(2, 0, 0, 100);
        s.Mark({20, 20, 10, 10});
        ASSERT_TRUE(s.Run(1));
        ASSERT_EQ(s.refs.size(), 1u);
        EXPECT_EQ(s.refs[0], c.ref) << c.at58;
    }
}

// A channel counts as saturated only strictly above nHistOPIntensity (254) and as dark only
// strictly below nHistUDIntensity (10). Exposure 0 is chosen (equal weight sums); it moves to
// exposure 1 only when neither exposure 0 nor 1 counts a saturated or dark pixel in the region.
TEST(MutARegionRules, SaturationCountsAtExactlyTheIntensityLimits) {
    using namespace mut_ghost_checks;
    struct Case {
        uint8_t first[3], last[3];  // exposure 0 and exposure 1 (the brightest), b g r
        int ref;
    } cases[] = {
        {{254, 100, 100}, {255, 100, 100}, 1},  // exposure 1 brighter than a 254 at exposure 0: counted
        {{255, 100, 100}, {255, 100, 100}, 2},  // both 255: nothing counted, moved to exposure 1
        {{254, 100, 100}, {254, 100, 100}, 2},  // 254 is not above 254
        {{9, 100, 100}, {10, 100, 100}, 1},     // exposure 0 darker than a 10 at exposure 1: counted
        {{10, 100, 100}, {10, 100, 100}, 2},    // 10 is not below 10
    };
    for (const Case& c : cases) {
        MutARegionScene s(64, 64, 2);
        s.p.bSimpleGhostEmbeddingWeight = 1;  // equal weights: the tie keeps exposure 0
        s.Colour(0, c.first[0], c.first[1], c.first[2]);
        s.Colour(1, c.last[0], c.last[1], c.last[2]);
        s.Mark({20, 20, 10, 10});
        ASSERT_TRUE(s.Run(0));
        ASSERT_EQ(s.refs.size(), 1u);
        EXPECT_EQ(s.refs[0], c.ref) << (int)c.first[0] << "/" << (int)c.last[0];
    }
}

// "Too Big Ghost" needs the ghost area strictly above Th = (W H nGhostLimitPerTh) >> 14; on a
// 128 x 128 map Th is nGhostLimitPerTh itself. 200 ghost pixels.
TEST(MutARegionRules, GhostAreaEqualToTheLimitIsHandled) {
    using namespace mut_ghost_checks;
    for (int limit : {199, 200}) {
        MutARegionScene s(128, 128, 3);
        s.p.nGhostLimitPerTh = limit;
        s.Mark({20, 20, 10, 10});
        s.Mark({60, 60, 10, 10});
        ASSERT_TRUE(s.Run(1));
        const bool tooBig = s.out.find("Too Big Ghost") != std::string::npos;
        EXPECT_EQ(tooBig, limit == 199) << limit;
        EXPECT_EQ(s.deghost, limit == 200) << limit;
    }
}

// The label weight of a region pixel comes from the darkest channel m of its reference exposure:
// below the dark end A0 = 50 the ramp gives ((T0 - (A0 - m)) 128) / T0, above the bright end
// A1 = 200 it gives 128 + ((m - A1) 128) / T1 (T0 = T1 = 40).
TEST(MutARegionRules, PasteLabelWeightFromTheDarkestChannel) {
    const int W = 4, H = 1;
    GhostPasteParams p;
    p.nGhostHistogramMapTransit[0] = p.nGhostHistogramMapTransit[1] = 40;
    CRGBYUVImage ex[2];
    CGrayImage lw[2], label, ignore;
    ASSERT_TRUE(ex[0].Allocate(W, H, 3));
    ASSERT_TRUE(ex[1].Allocate(W, H, 3));
    // Pixel 0: region of exposure 0, colour (30, 90, 120): m = 30, (20 * 128) / 40 = 64.
    // Pixel 1: region of exposure 1, colour (210, 250, 220): m = 210, 128 + (10 * 128) / 40 = 160.
    // Pixel 2: region of exposure 0, colour (120, 90, 35): m = 35, (25 * 128) / 40 = 80.
    const uint8_t c0[3][3] = {{30, 90, 120}, {0, 0, 0}, {120, 90, 35}};
    const uint8_t c1[3][3] = {{0, 0, 0}, {210, 250, 220}, {0, 0, 0}};
    memset(ex[0].m_pData, 100, (size_t)W * H * 3);
    memset(ex[1].m_pData, 100, (size_t)W * H * 3);
    for (int x = 0; x < 3; ++x)
        for (int c = 0; c < 3; ++c) {
            ex[0].m_pData[3 * x + c] = c0[x][c];
            ex[1].m_pData[3 * x + c] = c1[x][c];
        }
    ASSERT_TRUE(AllocNewGrayImage(&label, W, H));
    ASSERT_TRUE(AllocNewGrayImage(&ignore, W, H));
    const uint8_t labs[W] = {1, 2, 1, 0};
    memcpy(label.m_pData, labs, W);
    memset(ignore.m_pData, 0, W);
    std::vector<int32_t> d2b(768), b2d(768);
    for (int i = 0; i < 768; ++i) d2b[i] = b2d[i] = i % 256;
    ASSERT_TRUE(GhostPasteImage(p, ex, lw, label, ignore, d2b.data(), b2d.data(), 2));
    EXPECT_EQ(lw[0].m_pData[0], 64);
    EXPECT_EQ(lw[1].m_pData[1], 160);
    EXPECT_EQ(lw[0].m_pData[2], 80);
    EXPECT_EQ(lw[1].m_pData[0], 0);
    EXPECT_EQ(lw[0].m_pData[1], 0);
    EXPECT_EQ(lw[0].m_pData[3], 0);
    EXPECT_EQ(lw[1].m_pData[3], 0);
}

// The bright-end averaging also runs when it starts at the last entry (A1 = 255): entry 255 of
// every channel becomes max(channel mean, entry 254). Step limits of 256 never apply.
TEST(MutARegionRules, BrightEndAveragingAtTheLastEntry) {
    GhostPasteParams p;
    p.nGhostHistogramMapAverageRange[0] = 0;
    p.nGhostHistogramMapAverageRange[1] = 255;
    p.nGhostHistogramMapStepThres[0] = p.nGhostHistogramMapStepThres[1] = 256;
    std::vector<int32_t> t(768);
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 255; ++v) t[c * 256 + v] = v / 2 + c;
    t[255] = 200, t[256 + 255] = 230, t[512 + 255] = 254;  // mean 228, above every entry 254
    ConditionPasteCurves(p, t.data(), 1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(t[c * 256 + 255], 228) << c;
        EXPECT_EQ(t[c * 256 + 254], 127 + c) << c;
    }
    // The dark end over entry 0 alone: the mean (0 + 1 + 2) / 3 = 1, never above entry 1.
    EXPECT_EQ(t[0], 0);
    EXPECT_EQ(t[256], 1);
    EXPECT_EQ(t[512], 1);
}

namespace mut_ghost_checks {

void MutAGrayRow(CGrayImage* g, const std::vector<uint8_t>& v) {
    ASSERT_TRUE(AllocNewGrayImage(g, (int)v.size(), 1));
    memcpy(g->m_pData, v.data(), v.size());
}

void MutAColourRow(CRGBYUVImage* img, const std::vector<std::vector<uint8_t>>& px) {
    ASSERT_TRUE(img->Allocate((int)px.size(), 1, 3));
    for (size_t i = 0; i < px.size(); ++i)
        for (int c = 0; c < 3; ++c) img->m_pData[3 * i + c] = px[i][c];
}

}  // namespace mut_ghost_checks

// The correlation mask is cleared only where the brighter luma is strictly above Over (250) or the
// darker luma strictly below Dark (15).
TEST(MutARegionRules, CorrelationMaskClearedStrictlyBeyondTheLimits) {
    using namespace mut_ghost_checks;
    CGhostProcessFilter f;
    f.bOverExposedisGhost = 0;
    f.bOverDarkisGhost = 0;
    f.nDeghostHistDarkThres = 15;
    f.nDeghostHistOverExposedThres = 250;
    CGrayImage a, b, gw;
    MutAGrayRow(&a, {15, 14, 100, 100, 16});    // darker exposure
    MutAGrayRow(&b, {100, 100, 250, 251, 249});  // brighter exposure
    MutAGrayRow(&gw, {255, 255, 255, 255, 255});
    ASSERT_TRUE(f.RemoveExposedFromCorrelation(a, b, &gw, 0));
    const uint8_t want[5] = {255, 0, 255, 0, 255};
    for (int x = 0; x < 5; ++x) EXPECT_EQ(gw.m_pData[x], want[x]) << x;
}

// Rules 2 and 4 of the dark and exposed areas need P strictly above Dark and Q strictly below
// Over. With Dark 30, Over 230 and a margin of 15, a difference of 25 or 20 at exactly the limit
// would otherwise mark the pixel. Channels 1 and 2 are 128 in both exposures (no rule applies).
TEST(MutARegionRules, DarkAndExposedAreaRulesAtExactlyTheLimits) {
    using namespace mut_ghost_checks;
    CGhostProcessFilter f;
    f.bOverExposedisGhost = 0;
    f.bOverDarkisGhost = 0;
    f.nDeghostHistDarkThres = 30;
    f.nDeghostHistOverExposedThres = 230;
    f.nDeghostHistBuff_LongExposurePixelIsSmaller = 15;
    struct Case {
        uint8_t P, Q, want;
    } cases[] = {
        {30, 5, 7},     // P at Dark: rule 2 does not apply, pixel unchanged
        {31, 5, 155},   // P above Dark, Q dark, 26 apart
        {250, 230, 7},  // Q at Over: rule 4 does not apply
        {250, 229, 155},
        {29, 128, 0},   // rule 1
        {128, 231, 0},  // rule 3
    };
    std::vector<std::vector<uint8_t>> ps, qs;
    std::vector<uint8_t> start;
    for (const Case& c : cases) {
        ps.push_back({c.P, 128, 128});
        qs.push_back({c.Q, 128, 128});
        start.push_back(7);
    }
    CRGBYUVImage p, q;
    MutAColourRow(&p, ps);
    MutAColourRow(&q, qs);
    CGrayImage lw;
    MutAGrayRow(&lw, start);
    ASSERT_TRUE(f.RemoveExposedAndDarkAreas(p, q, &lw));
    for (size_t i = 0; i < start.size(); ++i)
        EXPECT_EQ(lw.m_pData[i], cases[i].want) << (int)cases[i].P << "/" << (int)cases[i].Q;
}

// Under- and over-exposed ghost marks at exactly their limits (Dark 15, Over 250, detection
// differences 10 and 40), one pixel per case; the mask starts at 7.
TEST(MutARegionRules, ExposedGhostMarksAtExactlyTheLimits) {
    using namespace mut_ghost_checks;
    CGhostProcessFilter f;
    f.nDeghostHistDarkThres = 15;
    f.nDeghostHistOverExposedThres = 250;
    f.nUnderExposedDetectThres = 10;
    f.nOverExposedDetectThres = 40;
    struct Case {
        std::vector<uint8_t> P, Q;
        uint8_t want;
    };
    auto run = [](const std::vector<Case>& cases, bool under, const CGhostProcessFilter& g) {
        std::vector<std::vector<uint8_t>> ps, qs;
        for (const Case& c : cases) ps.push_back(c.P), qs.push_back(c.Q);
        CRGBYUVImage p, q;
        MutAColourRow(&p, ps);
        MutAColourRow(&q, qs);
        CGrayImage lw;
        MutAGrayRow(&lw, std::vector<uint8_t>(cases.size(), 7));
        ASSERT_TRUE(under ? g.DetectUnderExposedGhost(p, q, &lw, 0) : g.DetectOverExposedGhost(p, q, &lw, 0));
        for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(lw.m_pData[i], cases[i].want) << (under ? "UE " : "OE ") << i;
    };
    run({{{15, 40, 40}, {0, 40, 40}, 7},     // 15 is not below Dark
         {{14, 40, 40}, {0, 40, 40}, 255},   // dark and 14 apart
         {{14, 40, 40}, {4, 40, 40}, 7}},    // 10 apart is not more than 10
        true, f);
    run({{{251, 251, 100}, {250, 200, 100}, 255},  // 250 is not above Over: no channel clipped in both
         {{251, 251, 100}, {251, 200, 100}, 7},    // channel 0 clipped in both: no mark
         {{251, 100, 100}, {211, 100, 100}, 7},    // 40 apart is not more than 40
         {{251, 100, 100}, {210, 100, 100}, 255}},
        false, f);
}

// Correlation of a luma image with itself: the covariance equals the image's own variance V
// (same box sums), so with variance inputs chosen as multiples of V the correlation has a closed
// form: trunc(255 V / s) with s = sqrt(varA) sqrt(varB). varA = varB = 2V gives 127 (255 / 2),
// varA = V, varB = 4V gives 127 as well, varA = varB = V gives 255. Pixels whose variances do not
// exceed T = 60 (both exactly 60 here) are not written.
TEST(MutARegionRules, CorrelationValuesScaleBy255) {
    using namespace mut_ghost_checks;
    CGhostProcessFilter f;
    f.nGhostVarianceThreshold = 60;
    const int W = 24, H = 16;
    std::vector<uint8_t> px(W * H);
    uint32_t s = 12345u;
    for (auto& v : px) {
        s = s * 1664525u + 1013904223u;
        v = (uint8_t)(s >> 24);
    }
    CGrayImage g, corr;
    ASSERT_TRUE(AllocNewGrayImage(&g, W, H));
    memcpy(g.m_pData, px.data(), px.size());
    ASSERT_TRUE(AllocNewGrayImage(&corr, W, H));
    memset(corr.m_pData, 9, (size_t)W * H);
    CMultiChannelImage V, va, vb;
    ASSERT_TRUE(V.Allocate(W, H, 1));
    ASSERT_TRUE(f.BoxFilterMeanSq(g, &V, 2));
    ASSERT_TRUE(va.Allocate(W, H, 1));
    ASSERT_TRUE(vb.Allocate(W, H, 1));
    std::vector<int> want(W * H);
    int kinds[4] = {};
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int v = V.GetRow(y)[x];
            short* a = va.GetRow(y) + x;
            short* b = vb.GetRow(y) + x;
            const int kind = (x + 3 * y) % 4;
            const int i = y * W + x;
            if (v < 31 || v > 8000 || kind == 3) {
                *a = *b = 60;  // at the threshold: left as it was
                want[i] = 9;
                ++kinds[3];
            } else if (kind == 0) {
                *a = *b = (short)(2 * v);
                want[i] = 127;
                ++kinds[0];
            } else if (kind == 1) {
                *a = (short)v;
                *b = (short)(4 * v);
                want[i] = 127;
                ++kinds[1];
            } else {
                *a = *b = (short)v;
                want[i] = 255;
                ++kinds[2];
            }
        }
    for (int k = 0; k < 4; ++k) ASSERT_GT(kinds[k], 10) << k;
    ASSERT_TRUE(f.CalcCorrelation(g, g, &corr, va, vb, 2));
    for (int i = 0; i < W * H; ++i) EXPECT_EQ(corr.m_pData[i], want[i]) << i % W << "," << i / W;
}
