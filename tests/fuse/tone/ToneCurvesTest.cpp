// Tone curves of the final colour pass: framing, LUT from anchors, finishing, tables and gammas.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fuse/tone/ColourPass.h"

namespace {

// Default parameters: no anchors; the LUT rises linearly from 0 at LowLevel.
TEST(ToneLUT, DefaultsGiveTheLinearLUTBetweenTheFramedAnchors) {
    struct Case {
        int low, high;
    } cases[] = {{0, 255}, {-20, 240}, {10, 287}, {10, 255}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.high);
        int32_t n = 0, Ref[kMaxFramedAnchors] = {0}, Fus[kMaxFramedAnchors] = {0};
        int32_t start = c.low, end = c.high;
        ASSERT_TRUE(FrameAnchorPoints(n, Ref, Fus, start, end));
        ASSERT_EQ(n, 3);
        EXPECT_EQ(Ref[0], 0);
        EXPECT_EQ(Fus[0], c.low);
        EXPECT_EQ(Fus[1], c.high);
        const int top = c.high > 255 ? 255 : c.high - c.low;
        EXPECT_EQ(Ref[1], top);
        EXPECT_EQ(Ref[2], top + 50);
        EXPECT_EQ(end, c.high + 50);
        int16_t lut[1024] = {0};
        ToneCurveShape plain;
        BuildToneLUTFromAnchors(n, Ref, Fus, start, plain, lut);
        ASSERT_TRUE(FinishToneLUT(lut, start, end, true));
        EXPECT_EQ(start, c.low);
        const int d = c.high - c.low;
        for (int j = 0; j <= d; ++j) {
            const int want = c.high > 255 ? (j * 255 * 2 + d) / (2 * d) : j;
            ASSERT_NEAR(lut[j], want, 1) << j;
        }
        for (int j = 1; j < 1024; ++j) ASSERT_GE(lut[j], lut[j - 1]) << j;
    }
}

TEST(ToneLUT, FinishingSlopeLimitAndIdentityPrefix) {
    int16_t lut[1024];
    // Entry 0 at 40 with a flat start: the dark slope limit makes entries below 30 fall by one per
    // step, and entry 0 above 0 then gets an identity run in front.
    for (int j = 0; j < 1024; ++j) lut[j] = (int16_t)(j < 10 ? 40 : 40 + j);
    int32_t start = 0;
    ASSERT_TRUE(FinishToneLUT(lut, start, 300, true));
    const int L0 = 40 - 0;  // entry 0 stays 40 (its step to entry 1 is 0)
    EXPECT_EQ(start, -L0);
    for (int j = 0; j < L0; ++j) ASSERT_EQ(lut[j], j);
    EXPECT_EQ(lut[L0], 40);
    for (int j = 1; j < 1024; ++j) ASSERT_GE(lut[j], lut[j - 1]) << j;
    // A LUT whose first 256 entries stay at or below 29 keeps them.
    int16_t low[1024];
    for (int j = 0; j < 1024; ++j) low[j] = (int16_t)(j < 256 ? (j % 2) * 20 : 100);
    int32_t s2 = 0;
    ASSERT_TRUE(FinishToneLUT(low, s2, 600, false));
    for (int j = 1; j < 256; ++j) ASSERT_EQ(low[j], (j % 2) * 20);
    // Ranges that do not fit are refused.
    int32_t s3 = 0;
    EXPECT_FALSE(FinishToneLUT(low, s3, 1024, true));
    EXPECT_FALSE(FinishToneLUT(low, s3, 1, true));
}

// Finishing a LUT whose dark end rises faster than one level per entry. Reference written apart
// from the backward pass: below the first entry above 29 (index i) an entry becomes the largest
// of lut[k] - (k - j) over k = j..i+1, i.e. the curve climbs to entry i + 1 with slope at most 1.
// Then entry 0, when above 0, is reached by an identity run of that length (at most 1023 - d).
std::vector<int> FinishedLUTReference(std::vector<int> lut, int d, int* start) {
    lut[d] = 2 * lut[d - 1] - lut[d - 2];
    for (int j = d + 1; j < 1024; ++j) lut[j] = lut[d];
    int first = -1;
    for (int j = 0; j < 256 && first < 0; ++j)
        if (lut[j] >= 30) first = j;
    std::vector<int> limited = lut;
    for (int j = 0; first >= 0 && j <= first; ++j)
        for (int k = j; k <= first + 1; ++k) limited[j] = std::max(limited[j], lut[k] - (k - j));
    const int run = limited[0] > 0 ? std::min(limited[0], 1023 - d) : 0;
    std::vector<int> out(1024);
    for (int j = 0; j < 1024; ++j) out[j] = j < run ? j : limited[j - run];
    *start -= run;
    return out;
}

TEST(ToneLUT, DarkSlopeLimitOnSteepStarts) {
    struct Case {
        const char* name;
        int d;
        std::vector<int> head;  // entries 0.. before finishing; later entries below d continue by +step
        int step;
        int wantStart;           // hand-worked
        std::vector<int> want;   // hand-worked first entries after finishing
    };
    const Case cases[] = {
        // 0, 3, 6, ..: entry 10 (30) is the first above 29; entries 0..11 become 22..33, and the
        // run of 22 in front makes the curve the identity up to 33, then 36, 39, ...
        {"ramp of 3 from 0", 200, {0}, 3, -22,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
          29, 30, 31, 32, 33, 36, 39}},
        // 29 at entry 5 does not start the limit, 30 at entry 6 does: entry 7 (40) pulls 6..0 to
        // 39..33; identity up to 40, then 50.
        {"29 then 30", 300, {0, 0, 0, 0, 0, 29, 30, 40}, 10, -33,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
          29, 30, 31, 32, 33, 34, 35, 36, 37, 38, 39, 40, 50, 60}},
        // Steps of one are kept: 25, 26, ..; only the identity run of 25 is added.
        {"slope one", 300, {25}, 1, -25, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20,
                                          21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31}},
        // Flat at 10, then 31, 32, ..: the step of 21 into entry 5 is spread back to 26..30.
        {"flat then jump", 300, {10, 10, 10, 10, 10, 31}, 1, -26,
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28,
          29, 30, 31, 32}},
        // A step of exactly 2 above the first entry over 29 is limited: 28, 30 -> 29, 30.
        {"step of two", 300, {28, 30, 31}, 1, -29, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17,
                                                    18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32}},
        // Range near the table size: the run is cut to 1023 - 1010 = 13, so entry 13 jumps to 22.
        {"run capped", 1010, {0}, 3, -13, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 22, 23, 24}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int> in(1024, -5);  // entries above d are rewritten by the finishing
        for (int j = 0; j < c.d; ++j)
            in[j] = j < (int)c.head.size() ? c.head[j] : in[j - 1] + c.step;
        int16_t lut[1024];
        for (int j = 0; j < 1024; ++j) lut[j] = (int16_t)in[j];
        int32_t start = 0;
        ASSERT_TRUE(FinishToneLUT(lut, start, c.d, true));
        EXPECT_EQ(start, c.wantStart);
        for (size_t j = 0; j < c.want.size(); ++j) EXPECT_EQ(lut[j], c.want[j]) << j;
        int refStart = 0;
        const std::vector<int> ref = FinishedLUTReference(in, c.d, &refStart);
        EXPECT_EQ(start, refStart);
        for (int j = 0; j < 1024; ++j) ASSERT_EQ(lut[j], ref[j]) << j;
    }
}

// The curve values of the LUT, exact, at levels where each shape's rule decides the value:
// steps other than one, a skipped anchor pair (the level accumulator stays), the 2m cap, both
// halves of the contrast and portrait curves and the boost below its range. Inputs chosen so
// that the powers are exact (exponents 2 and 1/2 of squares); values worked by hand.
TEST(ToneLUT, CurveValuesOfEachShape) {
    struct Probe {
        int x, want;
    };
    struct Case {
        const char* name;
        ToneCurveShape shape;
        int n, start;
        int32_t Ref[6], Fus[6];
        std::vector<Probe> probes;
    };
    auto shape = [](int mode, float gl, float gh, float pivot, float rb, float gb) {
        ToneCurveShape s;
        s.mode = mode;
        s.gammaLow = gl;
        s.gammaHigh = gh;
        s.pivot = pivot;
        s.boostRange = rb;
        s.boostGamma = gb;
        return s;
    };
    const Case cases[] = {
        // Plain: m itself. Steps of 2 then 1; above 128 the line 128 + 127 (m - 128) / 127 is m.
        {"plain, steps 2 and 1", shape(0, 1, 1, 128, 0, 100), 3, 0, {0, 100, 300}, {0, 50, 250},
         {{0, 0}, {10, 20}, {49, 98}, {50, 100}, {100, 150}, {228, 278}, {249, 299}}},
        // The pair (50, 50) is skipped: the next segment starts from m = 100, not from Ref 120.
        {"skipped pair", shape(0, 1, 1, 128, 0, 100), 4, 0, {0, 100, 120, 320}, {0, 50, 50, 250},
         {{49, 98}, {50, 100}, {60, 110}, {249, 299}}},
        // The table starts at level -10.
        {"start below 0", shape(0, 1, 1, 128, 0, 100), 2, -10, {0, 256}, {-10, 246}, {{0, 0}, {5, 5}, {255, 255}}},
        // Contrast gammas 0.5 / 2: m^2 / 128 below 128, 128 + 128 sqrt((m - 128) / 128) above.
        {"contrast gammas", shape(1, 0.5f, 2.0f, 128, 0, 100), 2, 0, {0, 256}, {0, 256},
         {{8, 1}, {32, 8}, {64, 32}, {100, 78}, {128, 128}, {130, 144}, {160, 192}, {200, 224}}},
        // Low gamma 2: 128 sqrt(m / 128) is above 2m for small m, which caps it.
        {"contrast cap 2m", shape(1, 2.0f, 1.0f, 128, 0, 100), 2, 0, {0, 256}, {0, 256},
         {{2, 4}, {8, 16}, {32, 64}, {72, 96}, {200, 200}}},
        // Portrait pivot 160, gammas 0.5: m^2 / 160 below, 160 + 145 ((m - 160) / 145)^2 above.
        {"portrait pivot", shape(2, 0.5f, 0.5f, 160, 0, 100), 2, 0, {0, 256}, {0, 256},
         {{40, 10}, {80, 40}, {160, 160}, {189, 166}, {233, 197}}},
        // Boost range 64 with gamma 200: below 64 the value is min(2m, 64 sqrt(m / 64)); from 64 on
        // none.
        {"boost", shape(0, 1, 1, 128, 64, 200), 2, 0, {0, 256}, {0, 256},
         {{0, 0}, {4, 8}, {16, 32}, {36, 48}, {49, 56}, {64, 64}, {100, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int16_t lut[1024];
        for (auto& v : lut) v = -7;
        BuildToneLUTFromAnchors(c.n, c.Ref, c.Fus, c.start, c.shape, lut);
        for (const Probe& p : c.probes) EXPECT_EQ(lut[p.x], p.want) << "entry " << p.x;
    }
}

TEST(ToneLUT, SegmentsOutsideTheTableAreSkipped) {
    int32_t Ref[kMaxFramedAnchors] = {0, 100, 2000}, Fus[kMaxFramedAnchors] = {-500, 100, 2000};
    int16_t lut[1024];
    for (auto& v : lut) v = -7;
    ToneCurveShape plain;
    BuildToneLUTFromAnchors(3, Ref, Fus, 0, plain, lut);  // writes only entries 0..1023
    EXPECT_NE(lut[0], -7);
    EXPECT_NE(lut[1023], -7);
    int32_t n = kMaxFramedAnchors - 2, end = 10;
    EXPECT_FALSE(FrameAnchorPoints(n, Ref, Fus, 0, end));
}

TEST(SatBoostTable, NodesAndNeutral) {
    int32_t nodes[17];
    for (int k = 0; k < 17; ++k) nodes[k] = 256 + 16 * k;
    int16_t t[256];
    BuildSatBoostTable(nodes, false, t);
    for (int z = 0; z < 256; ++z) ASSERT_EQ(t[z], 256 + z);
    BuildSatBoostTable(nodes, true, t);
    for (int z = 0; z < 256; ++z) ASSERT_EQ(t[z], 256);
}

TEST(ContrastGamma, NodesAndThresholds) {
    const int Lm = -32, Lmax = 287, nb = Lmax - Lm + 1;
    int32_t flat[9], gl[9], gh[9];
    for (int k = 0; k < 9; ++k) {
        flat[k] = 100;
        gl[k] = 50 + 10 * k;
        gh[k] = 100 + 20 * k;
    }
    std::vector<int32_t> h(nb, 0);
    for (int i = 0; i < nb; ++i) h[i] = 50;
    float lo, hi;
    ContrastGammaFromHist(h.data(), Lm, Lmax, flat, flat, &lo, &hi);
    EXPECT_EQ(lo, 1.0f);
    EXPECT_EQ(hi, 1.0f);
    // Too few dark samples: low gamma 1. Bright mean above 255: the last node.
    std::vector<int32_t> b(nb, 0);
    b[10] = 500;
    b[nb - 1] = 5000;  // level 287
    ContrastGammaFromHist(b.data(), Lm, Lmax, gl, gh, &lo, &hi);
    EXPECT_EQ(lo, 1.0f);
    EXPECT_FLOAT_EQ(hi, 2.6f);
    // Dark mean at level 64 (node 4 exactly): 0.9; bright at 192 (node 4): 1.8; not paired
    // (one below 1, one above).
    std::vector<int32_t> c(nb, 0);
    c[64 - Lm] = 3000;
    c[192 - Lm] = 3000;
    ContrastGammaFromHist(c.data(), Lm, Lmax, gl, gh, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 0.9f);
    EXPECT_FLOAT_EQ(hi, 1.8f);
    // Both above 1: the smaller becomes the reciprocal of the larger.
    int32_t gl2[9];
    for (int k = 0; k < 9; ++k) gl2[k] = 120;
    ContrastGammaFromHist(c.data(), Lm, Lmax, gl2, gh, &lo, &hi);
    EXPECT_FLOAT_EQ(hi, 1.8f);
    EXPECT_FLOAT_EQ(lo, 1.0f / 1.8f);
}

// Cases where the histogram rules decide the gammas: bins above 20000 count as 20000, the
// sample floors of each half (at least 1000 dark, more than 999 bright), a dark mean below level
// 1 and the pairing of two gammas below 1. Levels are index + Lm; values worked by hand.
TEST(ContrastGamma, CapsFloorsAndPairingBelowOne) {
    const int Lm = -32, Lmax = 287, nb = Lmax - Lm + 1;
    int32_t gl[9], gh[9], ghLow[9], ghTie[9], ghOne[9];
    for (int k = 0; k < 9; ++k) {
        gl[k] = 50 + 10 * k;
        gh[k] = 100 + 20 * k;
        ghLow[k] = 40 + 5 * k;
        ghTie[k] = 50 + 10 * k;  // 0.9 at level 192, as gl at 64
        ghOne[k] = 100;
    }
    struct Bin {
        int level, count;
    };
    struct Case {
        const char* name;
        std::vector<Bin> bins;
        const int32_t* high;
        float wantLow, wantHigh;
    };
    const Case cases[] = {
        // 50000 at 40 counts as 20000: mean index (72 + 104) / 2 = 88, level 56 (node 3, f 8):
        // (8 * 80 + 8 * 90) / 1600; uncapped it would be level 49.
        {"bin capped", {{40, 50000}, {72, 20000}}, gh, 0.85f, 1.0f},
        // Exactly 1000 dark and 1000 bright samples are enough.
        {"floors reached", {{64, 1000}, {192, 1000}}, gh, 0.9f, 1.8f},
        {"floors missed", {{64, 999}, {192, 999}}, gh, 1.0f, 1.0f},
        // Dark mean at level -10: the first node, 50 / 100.
        {"dark mean below 1", {{-10, 3000}}, gh, 0.5f, 1.0f},
        // Low 0.9, high 0.6 (node 4 of 40 + 5k): both below 1, the low one is nearer to 1 and
        // becomes 1 / 0.6.
        {"both below 1", {{64, 3000}, {192, 3000}}, ghLow, 1.0f / 0.6f, 0.6f},
        // Dark mean exactly at level 0: the first node as well.
        {"dark mean at 0", {{0, 3000}}, gh, 0.5f, 1.0f},
        // Both 0.9: not high > low, so the low one becomes 1 / 0.9.
        {"tie below 1", {{64, 3000}, {192, 3000}}, ghTie, 1.0f / 0.9f, 0.9f},
        // High exactly 1: no pairing.
        {"high exactly 1", {{64, 3000}, {192, 3000}}, ghOne, 0.9f, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<int32_t> h(nb, 0);
        for (const Bin& b : c.bins) h[b.level - Lm] = b.count;
        float lo = -1, hi = -1;
        ContrastGammaFromHist(h.data(), Lm, Lmax, gl, c.high, &lo, &hi);
        EXPECT_FLOAT_EQ(lo, c.wantLow);
        EXPECT_FLOAT_EQ(hi, c.wantHigh);
    }
    // Both 1.2: not high < low, so the low one becomes 1 / 1.2.
    int32_t flat120[9];
    for (int k = 0; k < 9; ++k) flat120[k] = 120;
    std::vector<int32_t> h(nb, 0);
    h[64 - Lm] = 3000;
    h[192 - Lm] = 3000;
    float lo = -1, hi = -1;
    ContrastGammaFromHist(h.data(), Lm, Lmax, flat120, flat120, &lo, &hi);
    EXPECT_FLOAT_EQ(lo, 1.0f / 1.2f);
    EXPECT_FLOAT_EQ(hi, 1.2f);
}

}  // namespace
