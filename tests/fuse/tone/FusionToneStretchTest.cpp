// Tone stretch of the older fusion flow: gamma table, means, linear and carried mappings, the
// face-anchored level curve with its degenerate anchors, dumps, team independence.
#include <gtest/gtest.h>
#include <math.h>
#include <omp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "ToneTestUtil.h"
#include "fuse/tone/FusionToneStretch.h"

namespace {

// Six-channel fused image of one row per entry list: low frequency s (all three colours equal
// unless given per channel) and high frequency h.
struct Fused {
    CMultiChannelImage img;
    Fused(int w, int h) { EXPECT_TRUE(img.Allocate(w, h, 6)); memset(img.m_pData, 0, (size_t)w * h * 12); }
    void Set(int x, int y, int s, int hf) {
        short* p = img.GetRow(y) + x * 6;
        for (int c = 0; c < 3; ++c) {
            p[c] = (short)s;
            p[c + 3] = (short)hf;
        }
    }
};

// Parameters with the statistics switched off: levels stay as the caller sets them.
ToneStretchLegacyParams Quiet() {
    ToneStretchLegacyParams p;
    p.bCheckSatuEnable = 0;
    p.stat.bKeepHighLightDetailEnable = 0;
    return p;
}

std::string Captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

}  // namespace

TEST(FusionToneStretch, GammaTable) {
    struct Case {
        int in, out, prsv, maxGamma;
        bool applies;
        const char* line;  // printed gamma, or null when none
        int i, entry;      // one entry of the table
    } cases[] = {
        // ln(50/255) / ln(100/255) = 1.74, capped to 1.5; entry 1 = min(2, 6).
        {100, 50, 1, 150, true, "gamma=1.500000", 1, 2},
        {100, 50, 1, 150, true, "gamma=1.500000", 100, 137},  // 255 (100/255)^(2/3) = 136.6
        {100, 80, 1, 200, true, "gamma=1.238", 64, 84},      // ln(80/255) / ln(100/255), not capped
        {100, 100, 1, 150, false, nullptr, 64, 64},  // Out >= In: identity, nothing printed
        {100, 150, 1, 150, false, nullptr, 64, 64},
        {100, 50, 0, 150, false, nullptr, 64, 64},   // brightening switched off
        {255, 100, 1, 150, true, "gamma=1.000000", 64, 64},  // ln(255/255) = 0: gamma 1
        {0, -5, 1, 150, false, nullptr, 7, 7},       // both clamp to 1: no gamma
    };
    for (const Case& c : cases) {
        ToneStretchLegacyParams p;
        p.bBrightnessPRSV = c.prsv;
        p.nMaxGamma = c.maxGamma;
        int32_t t[256];
        bool applies = false;
        const std::string out = Captured([&] { applies = BuildStretchGammaTable(p, c.in, c.out, t); });
        SCOPED_TRACE(c.in * 1000 + c.out);
        EXPECT_EQ(c.applies, applies);
        if (c.line) EXPECT_NE(std::string::npos, out.find(c.line)) << out;
        else EXPECT_EQ(std::string::npos, out.find("gamma=")) << out;
        EXPECT_EQ(c.entry, t[c.i]);
        EXPECT_EQ(0, t[0]);
        EXPECT_EQ(255, t[255]);
        for (int i = 1; i < 256; ++i) {
            EXPECT_GE(t[i], t[i - 1]);
            EXPECT_LE(t[i], 2 * i);
        }
    }
}

// The table against the closed form in double precision at entries away from a rounding tie.
TEST(FusionToneStretch, GammaTableClosedForm) {
    ToneStretchLegacyParams p;
    int32_t t[256];
    Captured([&] { BuildStretchGammaTable(p, 100, 50, t); });
    for (int i = 0; i < 256; ++i) {
        const double v = 255.0 * pow(i / 255.0, 1.0 / 1.5) + 0.5;
        if (fabs(v - floor(v)) < 1e-3) continue;
        const int e = (int)v < 2 * i ? (int)v : 2 * i;
        EXPECT_EQ(e, t[i]) << i;
    }
}

TEST(FusionToneStretch, MeanByHistStatType) {
    // Two pixels (b, g, r): (10, 40, 100) and (300, -5, 20); each pixel's value is clamped to 0..255.
    Fused f(2, 1);
    short* p = f.img.m_pData;
    const short px[6] = {10, 40, 100, 300, -5, 20};
    for (int k = 0; k < 3; ++k) {
        p[k] = px[k];
        p[6 + k] = px[3 + k];
    }
    struct Case {
        int type, mean;
    } cases[] = {
        {0, (100 + 255) / 2},
        {1, (10 + 0) / 2},
        {2, (50 + 105) / 2},                   // (151 + 1) / 3 = 50, (315 + 1) / 3 = 105
        {3, ((20 + 360 + 500 + 8) / 16 + (600 - 45 + 100 + 8) / 16) / 2},  // 55 and 41
        {4, (40 + 0) / 2},
    };
    for (const Case& c : cases) EXPECT_EQ(c.mean, MeanByHistStatType(c.type, f.img)) << c.type;
    CMultiChannelImage empty;
    EXPECT_EQ(0, MeanByHistStatType(0, empty));
}

TEST(FusionToneStretch, MeanColours) {
    Fused f(3, 1);
    short* p = f.img.m_pData;
    // Pixel 0: low bytes of 260 + 10 -> 4 + 10. Pixel 1: 100 + 20. Pixel 2: 200 + 100 > 255, left out.
    const short px[18] = {260, 50, 60, 10, 0, 0, 100, 30, 40, 20, 0, 0, 200, 0, 0, 100, 0, 0};
    memcpy(p, px, sizeof(px));
    int32_t m[3];
    MeanColorWithHighFreq(f.img, m);
    EXPECT_EQ((14 + 120) / 2, m[0]);
    EXPECT_EQ((50 + 30) / 2, m[1]);
    EXPECT_EQ((60 + 40) / 2, m[2]);

    CRGBYUVImage rgb;
    ASSERT_TRUE(rgb.Allocate(3, 1, 3));
    const unsigned char q[9] = {255, 255, 255, 10, 20, 30, 255, 255, 254};
    memcpy(rgb.m_pData, q, 9);
    MeanColorUnsaturated(rgb, m);
    EXPECT_EQ((10 + 255) / 2, m[0]);
    EXPECT_EQ((20 + 255) / 2, m[1]);
    EXPECT_EQ((30 + 254) / 2, m[2]);
    memset(rgb.m_pData, 255, 9);
    MeanColorUnsaturated(rgb, m);
    EXPECT_EQ(0, m[0]);
}

// Without the level statistics the linear mapping is s + h, clamped.
TEST(FusionToneStretch, LinearWithoutLevels) {
    Fused f(4, 1);
    f.Set(0, 0, 100, 7);
    f.Set(1, 0, 250, 20);
    f.Set(2, 0, 10, -20);
    f.Set(3, 0, 128, 0);
    CRGBYUVImage out;
    CGrayImage mask;
    ToneStretchLevels lv;
    lv.m_nLowLevel = 17;
    ToneStretchLegacyParams p = Quiet();
    bool ok = false;
    const std::string s = Captured([&] { ok = FusionToneStretchLegacy(p, f.img, out, mask, lv); });
    ASSERT_TRUE(ok);
    EXPECT_NE(std::string::npos, s.find("InMean=122\n"));
    ASSERT_EQ(4, out.m_nWidth);
    const int want[4] = {107, 255, 0, 128};
    for (int x = 0; x < 4; ++x)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(want[x], out.m_pData[x * 3 + c]) << x;
    EXPECT_EQ(17, lv.m_nLowLevel);
}

// Synthetic image with known levels: half the pixels at 10, half at 240, full steps: the levels
// move to 9 and 241 (one level outside each tail) and the stretch uses scale 65280 / 232 = 281.
TEST(FusionToneStretch, LinearWithKnownLevels) {
    Fused f(100, 100);
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) f.Set(x, y, y < 50 ? 10 : 240, 0);
    f.Set(0, 99, 240, 1);
    ToneStretchLegacyParams p;
    p.bCheckSatuEnable = 0;
    p.stat.nMinHighLevel = 200;
    p.stat.nLowLevelStep = p.stat.nHighLevelStep = 16;
    ToneStretchLevels lv;
    CRGBYUVImage out;
    CGrayImage mask;
    bool ok = false;
    const std::string s = Captured([&] { ok = FusionToneStretchLegacy(p, f.img, out, mask, lv); });
    ASSERT_TRUE(ok);
    EXPECT_EQ(9, lv.m_nLowLevel);
    EXPECT_EQ(241, lv.m_nHighLevel);
    EXPECT_NE(std::string::npos, s.find("LowLevel = 9, HighLevel=241, scale = 281\n")) << s;
    EXPECT_NE(std::string::npos, s.find("OutMeanY bf=127\n")) << s;  // 281 (125 - 9) / 256
    EXPECT_EQ(std::string::npos, s.find("gamma="));
    EXPECT_EQ(1, out.GetRow(0)[0]);     // (10 - 9) 281 / 256
    EXPECT_EQ(253, out.GetRow(60)[0]);  // 231 x 281 / 256
    EXPECT_EQ(254, out.GetRow(99)[0]);  // (64911 + 281) / 256
}

// Levels wider than 255 give scale < 256, the output mean falls and the capped gamma brightens.
TEST(FusionToneStretch, LinearGammaAgainstFormula) {
    Fused f(16, 8);
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> s(-40, 300), h(-30, 30);
    for (int i = 0; i < 16 * 8 * 6; ++i) f.img.m_pData[i] = (short)(i % 6 < 3 ? s(rng) : h(rng));
    ToneStretchLegacyParams p = Quiet();
    p.stat.bKeepHighLightDetailEnable = 1;
    p.stat.nLowLevelStep = p.stat.nHighLevelStep = 0;  // keep the caller's levels
    ToneStretchLevels lv;
    lv.m_nLowLevel = -30;
    lv.m_nHighLevel = 290;
    CMultiChannelImage copy;
    ASSERT_TRUE(copy.Allocate(16, 8, 6));
    memcpy(copy.m_pData, f.img.m_pData, 16 * 8 * 12);
    CRGBYUVImage out;
    CGrayImage mask;
    bool ok = false;
    const std::string log = Captured([&] { ok = FusionToneStretchLegacy(p, f.img, out, mask, lv); });
    ASSERT_TRUE(ok);
    const int scale = 65280 / 320;
    const int in = MeanByHistStatType(0, copy);
    const int outMean = scale * (in + 30) / 256;
    ASSERT_LT(outMean, in);
    int32_t t[256];
    Captured([&] { ASSERT_TRUE(BuildStretchGammaTable(p, in, outMean, t)); });
    EXPECT_NE(std::string::npos, log.find("gamma="));
    for (int i = 0; i < 16 * 8; ++i)
        for (int c = 0; c < 3; ++c) {
            const long lo = (long)(copy.m_pData[i * 6 + c] + 30) * scale;
            const long v = ((lo < 0 ? 0 : (lo > 65280 ? 65280 : lo)) + (long)copy.m_pData[i * 6 + 3 + c] * 256) / 256;
            EXPECT_EQ(t[v < 0 ? 0 : (v > 255 ? 255 : v)], out.m_pData[i * 3 + c]) << i;
        }
}

// Carried mapping: levels 0..200 (scale 326), every sample 1: the remainders 70, 140, 210 of the
// first row make the first pixel of the second row 2.
TEST(FusionToneStretch, CarriedRemainderCrossesRows) {
    Fused f(3, 2);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) f.Set(x, y, 1, 0);
    ToneStretchLegacyParams p = Quiet();
    p.stat.bKeepHighLightDetailEnable = 1;
    p.stat.nLowLevelStep = p.stat.nHighLevelStep = 0;
    ToneStretchLevels lv;
    lv.m_nHighLevel = 200;
    CRGBYUVImage out;
    CGrayImage mask;
    for (int carried = 0; carried < 2; ++carried) {
        p.bStretchEnhanceEnable = carried;
        bool ok = false;
        Captured([&] { ok = FusionToneStretchLegacy(p, f.img, out, mask, lv); });
        ASSERT_TRUE(ok);
        const int want[2][6] = {{1, 1, 1, 1, 1, 1}, {1, 1, 1, 2, 1, 1}};
        for (int i = 0; i < 6; ++i)
            for (int c = 0; c < 3; ++c) EXPECT_EQ(want[carried][i], out.m_pData[i * 3 + c]) << carried << " " << i;
    }
}

TEST(FusionToneStretch, RefusalsLeaveOutputUntouched) {
    CRGBYUVImage out;
    ASSERT_TRUE(out.Allocate(2, 2, 3));
    memset(out.m_pData, 77, 12);
    CGrayImage mask;
    ToneStretchLevels lv;
    int32_t ref[3] = {150, 150, 150}, fus[3] = {100, 100, 100};
    CMultiChannelImage three;
    ASSERT_TRUE(three.Allocate(2, 2, 3));
    ToneStretchLegacyParams q = Quiet();
    Captured([&] {
        EXPECT_FALSE(FusionToneStretchLegacy(q, three, out, mask, lv));
        EXPECT_FALSE(FusionToneStretchFaceLegacy(q, three, out, out, mask, ref, fus, lv));
    });
    // Saturation check on, but no mask: refused before anything is written.
    Fused f(2, 2);
    ToneStretchLegacyParams p;
    Captured([&] {
        EXPECT_FALSE(FusionToneStretchLegacy(p, f.img, out, mask, lv));
        EXPECT_FALSE(FusionToneStretchFaceLegacy(p, f.img, out, out, mask, ref, fus, lv));
    });
    for (int i = 0; i < 12; ++i) EXPECT_EQ(77, out.m_pData[i]);
    EXPECT_EQ(150, ref[0]);
}

TEST(FusionToneStretch, ReferenceFaceNormalisation) {
    struct Case {
        int32_t in[3], out[3];
    } cases[] = {
        {{230, 150, 120}, {220, 143, 114}},  // blue above 220
        {{200, 210, 100}, {190, 200, 95}},   // green above 200
        {{100, 150, 210}, {95, 142, 200}},   // red above 200
        {{100, 150, 150}, {120, 180, 180}},  // blue below 120
        {{130, 90, 150}, {144, 100, 166}},   // green below 100
        {{130, 110, 50}, {260, 220, 100}},   // red below 100
        {{0, 150, 150}, {120, 0, 0}},        // zero component
        {{150, 150, 150}, {150, 150, 150}},  // inside the limits
        {{250, 250, 50}, {220, 220, 44}},    // first rule wins
    };
    Fused f(2, 1);
    CRGBYUVImage out;
    CGrayImage mask;
    for (const Case& c : cases) {
        int32_t ref[3] = {c.in[0], c.in[1], c.in[2]}, fus[3] = {60, 80, 100};
        ToneStretchLevels lv;
        Captured([&] { ASSERT_TRUE(FusionToneStretchFaceLegacy(Quiet(), f.img, out, out, mask, ref, fus, lv)); });
        for (int k = 0; k < 3; ++k) EXPECT_EQ(c.out[k], ref[k]) << c.in[0] << "," << c.in[1] << "," << c.in[2];
    }
}

// Reference face (200, 150, 100): MaxRef = (171 x 150 + 85 x 200) >> 8 = 166, MinRef = 83; fused
// face 60..100; levels 0..255: three segments 0 -> 83 over 0..60, 83 -> 166 over 60..100,
// 166 -> 255 over 100..255.
TEST(FusionToneStretch, FaceCurveSegments) {
    const int s[5] = {30, 60, 80, 100, 255};
    Fused f(5, 1);
    for (int x = 0; x < 5; ++x) f.Set(x, 0, s[x], 0);
    CRGBYUVImage out;
    CGrayImage mask;
    int32_t ref[3] = {200, 150, 100}, fus[3] = {100, 60, 80};
    ToneStretchLevels lv;
    bool ok = false;
    const std::string log =
        Captured([&] { ok = FusionToneStretchFaceLegacy(Quiet(), f.img, out, out, mask, ref, fus, lv); });
    ASSERT_TRUE(ok);
    EXPECT_NE(std::string::npos, log.find("High 200 Mid 150 Low 100 \n"));
    EXPECT_NE(std::string::npos, log.find("MinRef 83 MaxRef 166 MinFus 60 MaxFus 100 \n"));
    EXPECT_NE(std::string::npos, log.find("LUT:0 1 3 4 6 "));  // i x 83 / 60 + 0.5
    EXPECT_EQ(std::string::npos, log.find("gamma="));        // Out = In for levels 0..255
    const int want[5] = {42, 83, 125, 166, 255};
    for (int x = 0; x < 5; ++x)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(want[x], out.m_pData[x * 3 + c]) << x;

    // High frequency added before the table (index clamped) or after it (value clamped).
    f.Set(0, 0, 60, 20);    // entry[80]
    f.Set(1, 0, 100, 200);  // entry[255]
    f.Set(2, 0, 30, -50);   // entry[0]
    f.Set(3, 0, 100, -70);  // before: entry[30]; after: 166 - 70
    f.Set(4, 0, 100, 200);  // after: clamped to 255
    ToneStretchLegacyParams p = Quiet();
    for (int add = 1; add >= 0; --add) {
        p.bAddHighFrequency = add;
        int32_t r2[3] = {200, 150, 100};
        Captured([&] { ASSERT_TRUE(FusionToneStretchFaceLegacy(p, f.img, out, out, mask, r2, fus, lv)); });
        const int w1[5] = {125, 255, 0, 42, 255};
        const int w0[5] = {103, 255, 0, 96, 255};  // 83 + 20, 166 + 200, 42 - 50, 166 - 70, 166 + 200
        for (int x = 0; x < 5; ++x) EXPECT_EQ(add ? w1[x] : w0[x], out.m_pData[x * 3]) << add << " " << x;
    }
}

// Degenerate anchors and a level range wider than 511: every level gets a defined entry and
// samples outside the levels go to 0 and 255.
TEST(FusionToneStretch, FaceCurveZeroDivisorsAndWideRange) {
    struct Case {
        int lo, hi;
        int32_t fus[3];
        int s, want;
    } cases[] = {
        {20, 230, {60, 90, 230}, 230, 166},   // MaxFus == HighLevel: the last segment stays at MaxRef
        {20, 230, {60, 60, 60}, 60, 166},     // MinFus == MaxFus: no middle segment
        {20, 230, {60, 60, 60}, 40, 42},      // (40 - 20) x 83 / 40 + 0.5
        {20, 230, {20, 90, 150}, 20, 83},     // MinFus == LowLevel: starts at MinRef
        {20, 230, {20, 20, 230}, 20, 83},     // all three at once
        {20, 230, {20, 20, 230}, 230, 166},
        {20, 230, {60, 90, 230}, 10, 0},      // below the levels
        {20, 230, {60, 90, 230}, 240, 255},   // above the levels
        {-200, 400, {0, 100, 200}, 400, 255},  // 601 levels
        {-200, 400, {0, 100, 200}, 300, 211},  // 166 + 100 x 89 / 200 + 0.5 = 210.5 + 0.5
        {-200, 400, {0, 100, 200}, -200, 0},
    };
    for (const Case& c : cases) {
        Fused f(2, 1);
        f.Set(0, 0, c.s, 0);
        f.Set(1, 0, c.s, 0);
        ToneStretchLegacyParams p = Quiet();
        p.bBrightnessPRSV = 0;
        ToneStretchLevels lv;
        lv.m_nLowLevel = c.lo;
        lv.m_nHighLevel = c.hi;
        int32_t ref[3] = {200, 150, 100};
        CRGBYUVImage out;
        CGrayImage mask;
        bool ok = false;
        Captured([&] { ok = FusionToneStretchFaceLegacy(p, f.img, out, out, mask, ref, c.fus, lv); });
        ASSERT_TRUE(ok);
        EXPECT_EQ(c.want, out.m_pData[0]) << c.lo << " " << c.hi << " " << c.fus[0] << "," << c.fus[1] << ","
                                          << c.fus[2] << " s " << c.s;
    }
}

// The threaded callees (saturation clip, level histogram) give the same bytes and levels for teams
// of 1 and 4.
TEST(FusionToneStretch, TeamsAgree) {
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(64, 48, 1));
    FillRandom(mask, 3, 0, 8);
    std::vector<unsigned char> first;
    ToneStretchLevels firstLv;
    for (int face = 0; face < 2; ++face)
        for (int threads : {1, 4}) {
            Fused f(64, 48);
            std::mt19937 rng(9);
            std::uniform_int_distribution<int> s(-20, 300), h(-25, 25);
            for (int i = 0; i < 64 * 48 * 6; ++i) f.img.m_pData[i] = (short)(i % 6 < 3 ? s(rng) : h(rng));
            ToneStretchLegacyParams p;
            p.bStretchEnhanceEnable = 1;
            ToneStretchLevels lv;
            int32_t ref[3] = {180, 140, 110}, fus[3] = {90, 120, 150};
            CRGBYUVImage out;
            omp_set_num_threads(threads);
            bool ok = false;
            Captured([&] {
                ok = face ? FusionToneStretchFaceLegacy(p, f.img, out, out, mask, ref, fus, lv)
                          : FusionToneStretchLegacy(p, f.img, out, mask, lv);
            });
            ASSERT_TRUE(ok);
            if (threads == 1) {
                first = Pixels(out);
                firstLv = lv;
            } else {
                EXPECT_EQ(first, Pixels(out)) << face;
                EXPECT_EQ(firstLv.m_nLowLevel, lv.m_nLowLevel);
                EXPECT_EQ(firstLv.m_nHighLevel, lv.m_nHighLevel);
            }
        }
    omp_set_num_threads(4);
}

// Dumps go to the working directory; run in a fresh temporary one.
TEST(FusionToneStretch, Dumps) {
    char tmpl[] = "/tmp/i22bdumpXXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    char old[4096];
    ASSERT_NE(nullptr, getcwd(old, sizeof(old)));
    ASSERT_EQ(0, chdir(tmpl));
    ASSERT_EQ(0, mkdir("Dump", 0755));
    Fused f(4, 2);
    CRGBYUVImage out;
    CGrayImage mask;
    ToneStretchLevels lv;
    int32_t ref[3] = {150, 150, 150}, fus[3] = {100, 100, 100};
    struct stat st;
    ToneStretchLegacyParams p = Quiet();
    Captured([&] { ASSERT_TRUE(FusionToneStretchLegacy(p, f.img, out, mask, lv)); });
    EXPECT_NE(0, stat("Dump/Stretch_opt.bmp", &st));
    p.stat.bDebugDumpEnable = 1;
    Captured([&] { ASSERT_TRUE(FusionToneStretchLegacy(p, f.img, out, mask, lv)); });
    for (const char* n : {"Dump/Stretch_opt.bmp", "Dump/FusionWithHighFeq_opt.bmp", "Dump/FusionNoHighFeq_opt.bmp"})
        EXPECT_EQ(0, stat(n, &st)) << n;
    ASSERT_EQ(0, system("rm -f Dump/*"));
    const std::string log =
        Captured([&] { ASSERT_TRUE(FusionToneStretchFaceLegacy(p, f.img, out, out, mask, ref, fus, lv)); });
    EXPECT_NE(std::string::npos, log.find("Before Stretch Mean Fusion H 0.00, S 0.00, V 0.00\n")) << log;
    for (const char* n : {"Dump/Stretch_opt.bmp", "Dump/FusionWithHighFeq_opt.bmp", "Dump/FusionNoHighFeq_opt.bmp"})
        EXPECT_EQ(0, stat(n, &st)) << n;
    ASSERT_EQ(0, chdir(old));
    const std::string cmd = std::string("rm -rf '") + tmpl + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
}
