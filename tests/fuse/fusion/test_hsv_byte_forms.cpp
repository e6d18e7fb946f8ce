// The byte-hue and 16-bit conversions between blue-green-red and HSV that only the colour-finishing
// variants use: each against a naive form written from the conversion rules, over every input of
// a byte range or a dense random sample of the 16-bit range.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

#include "fuse/fusion/Hsv.h"

namespace {

int Wrap16(int v) { return (int16_t)(uint16_t)(uint32_t)v; }

// Channel order of the sector rows: red, green, blue from the largest value, p, q, t.
void SectorRow(int k, int vmax, int p, int q, int t, int* r, int* g, int* b) {
    switch (k) {
        case 0: *r = vmax, *g = t, *b = p; break;
        case 1: *r = q, *g = vmax, *b = p; break;
        case 2: *r = p, *g = vmax, *b = t; break;
        case 3: *r = p, *g = q, *b = vmax; break;
        case 4: *r = t, *g = p, *b = vmax; break;
        default: *r = vmax, *g = p, *b = q; break;
    }
}

// Forward conversion to byte hue and byte saturation with the dark lift of the low level L.
void NaiveShortByteLevel(const int16_t bgr[3], int L, int* hue, int* sat, int* value) {
    int b = bgr[0], g = bgr[1], r = bgr[2];
    if (L >= 0) {
        b = std::max(b, 0), g = std::max(g, 0), r = std::max(r, 0);
    }
    int V = std::max({b, g, r}), m = std::min({b, g, r});
    if (L < 0) {
        if (m < L) {
            const int d = L - m;
            b = Wrap16(b + d), g = Wrap16(g + d), r = Wrap16(r + d), V = Wrap16(V + d);
            m = L;
        }
        *value = V;
        if (m < -3 * L) {
            const int k = Wrap16((-3 * L - m) >> 2);
            b = Wrap16(b + k), g = Wrap16(g + k), r = Wrap16(r + k), V = Wrap16(V + k), m = Wrap16(m + k);
        }
    } else {
        *value = V;
    }
    *hue = *sat = 0;
    if (V == 0) return;
    *sat = (((V - m) * 255) / V) & 255;
    if (*sat == 0) return;
    const int d = V - m;
    int h;
    if (V == r)
        h = ((g - b) * 43) / d;
    else if (V == g)
        h = ((b - r) * 43) / d + 85;
    else
        h = ((r - g) * 43) / d - 85;
    *hue = h & 255;
}

// Quarter-degree hue and 0..1020 saturation back to bytes (1024 divisor for p, q, t).
void NaiveQuarterToBgr(int H, int S, int V, uint8_t out[3]) {
    const int Vc = std::min(255, std::max(0, V));
    if (S == 0) {
        out[0] = out[1] = out[2] = (uint8_t)Vc;
        return;
    }
    const int k = H / 240, f = 5 * (H - 240 * k);
    auto lim = [](int x) { return std::min(255, std::max(0, x)); };
    const int p = lim((V * (1020 - S)) >> 10);
    const int q = lim((V * (1020 - (S * f) / 1200)) >> 10);
    const int t = lim((V * (1020 - (S * (1200 - f)) / 1200)) >> 10);
    int r, g, b;
    SectorRow(H < 0 || H >= 1440 ? 5 : k, Vc, p, q, t, &r, &g, &b);
    out[0] = (uint8_t)b, out[1] = (uint8_t)g, out[2] = (uint8_t)r;
}

void NaiveByteToBgr(int H, int S, int V, uint8_t out[3]) {
    if (S == 0) {
        out[0] = out[1] = out[2] = (uint8_t)V;
        return;
    }
    const int k = H / 43, f = 6 * (H - 43 * k);
    const int p = (V * (255 - S)) >> 8;
    const int q = (V * (255 - ((f * S) >> 8))) >> 8;
    const int t = (V * (255 - ((S * (255 - f)) >> 8))) >> 8;
    int r, g, b;
    SectorRow(k, V, p & 255, q & 255, t & 255, &r, &g, &b);
    out[0] = (uint8_t)b, out[1] = (uint8_t)g, out[2] = (uint8_t)r;
}

}  // namespace

TEST(HsvByteForms, ShortByteLevelEqualsTheNaiveForm) {
    std::mt19937 rng(91);
    for (int L : {0, 16, -1, -10, -64}) {
        for (int n = 0; n < 40000; ++n) {
            const int16_t bgr[3] = {(int16_t)((int)(rng() % 1600) - 400), (int16_t)((int)(rng() % 1600) - 400),
                                    (int16_t)((int)(rng() % 1600) - 400)};
            uint8_t hs[2] = {77, 77};
            int16_t v = 1234;
            RGBToHSVShortByteLevel(bgr, hs, &v, L);
            int hue, sat, value;
            NaiveShortByteLevel(bgr, L, &hue, &sat, &value);
            ASSERT_EQ(hs[0], hue) << bgr[0] << " " << bgr[1] << " " << bgr[2] << " L " << L;
            ASSERT_EQ(hs[1], sat) << bgr[0] << " " << bgr[1] << " " << bgr[2] << " L " << L;
            ASSERT_EQ(v, value) << bgr[0] << " " << bgr[1] << " " << bgr[2] << " L " << L;
        }
    }
    // Worked by hand, L = -64: (-50, -40, -30) is not lifted to L (its smallest channel is above
    // it), its value is -30; the smallest channel lies below 192, so 60 is added: (10, 20, 30),
    // saturation 20 * 255 / 30 = 170, red largest: hue (20 - 10) * 43 / 20 = 21.
    const int16_t dark[3] = {-50, -40, -30};
    uint8_t hs[2];
    int16_t v;
    RGBToHSVShortByteLevel(dark, hs, &v, -64);
    EXPECT_EQ(v, -30);
    EXPECT_EQ(hs[1], 170);
    EXPECT_EQ(hs[0], 21);
    // Pure colours with a non-negative level: red 0, green 85, blue 171 (the last as -85 & 255).
    const int16_t red[3] = {0, 0, 200}, green[3] = {0, 200, 0}, blue[3] = {200, 0, 0}, grey[3] = {90, 90, 90};
    RGBToHSVShortByteLevel(red, hs, &v, 0);
    EXPECT_EQ(hs[0], 0);
    EXPECT_EQ(hs[1], 255);
    RGBToHSVShortByteLevel(green, hs, &v, 0);
    EXPECT_EQ(hs[0], 85);
    RGBToHSVShortByteLevel(blue, hs, &v, 0);
    EXPECT_EQ(hs[0], 171);
    RGBToHSVShortByteLevel(grey, hs, &v, 0);
    EXPECT_EQ(hs[0], 0);
    EXPECT_EQ(hs[1], 0);
    EXPECT_EQ(v, 90);
}

TEST(HsvByteForms, ShortHueAndSaturationToBytesEqualTheNaiveForm) {
    std::mt19937 rng(92);
    for (int n = 0; n < 200000; ++n) {
        const int H = (int)(rng() % 1800) - 180, S = (int)(rng() % 1021), V = (int)(rng() % 400) - 60;
        const int16_t hs[2] = {(int16_t)H, (int16_t)S};
        uint8_t got[3], want[3];
        HSVShortToRGBByte(got, hs, (int16_t)V);
        NaiveQuarterToBgr(H, S, V, want);
        ASSERT_TRUE(std::equal(got, got + 3, want)) << H << " " << S << " " << V;
    }
    // By hand: saturation 0 writes the limited value; hue 0 with 510 and 200 gives blue 99.
    uint8_t bgr[3];
    const int16_t grey[2] = {700, 0}, half[2] = {0, 510}, full[2] = {0, 1020};
    HSVShortToRGBByte(bgr, grey, 300);
    EXPECT_EQ(bgr[0] + bgr[1] + bgr[2], 3 * 255);
    HSVShortToRGBByte(bgr, half, 200);
    EXPECT_EQ(bgr[2], 200);
    EXPECT_EQ(bgr[0], 99);
    HSVShortToRGBByte(bgr, full, 255);
    EXPECT_EQ(bgr[2], 255);
    EXPECT_EQ(bgr[1], 0);
    EXPECT_EQ(bgr[0], 0);
}

TEST(HsvByteForms, ByteTripleEqualsTheNaiveFormForEveryHueAndSaturation) {
    for (int V : {0, 1, 77, 128, 200, 255})
        for (int H = 0; H < 256; ++H)
            for (int S = 0; S < 256; ++S) {
                const uint8_t hsv[3] = {(uint8_t)H, (uint8_t)S, (uint8_t)V};
                uint8_t got[3], want[3];
                HSVByteTripleToRGBByte(got, hsv);
                NaiveByteToBgr(H, S, V, want);
                ASSERT_TRUE(std::equal(got, got + 3, want)) << H << " " << S << " " << V;
            }
    // Hue 255 is sector 5 with r = 40 (f 240): red V, green p, blue q.
    const uint8_t last[3] = {255, 255, 255};
    uint8_t bgr[3];
    HSVByteTripleToRGBByte(bgr, last);
    EXPECT_EQ(bgr[2], 255);
    EXPECT_EQ(bgr[1], 0);
    EXPECT_EQ(bgr[0], (255 * (255 - ((240 * 255) >> 8))) >> 8);
}

TEST(HsvByteForms, FloatHueOnTheByteScale) {
    // Written out in single precision as the rule reads: k the integer part of H / 43, f six
    // times the remainder, p truncated, q and t rounded by + 0.5 before the shift.
    auto naive = [](float H, float S, float V, uint8_t out[3]) {
        if (S == 0.0f) {
            out[0] = out[1] = out[2] = (uint8_t)(uint32_t)V;
            return;
        }
        const int k = (int)(H / 43.0f) & 255;
        const float f = 6.0f * (H - 43.0f * (float)k);
        const int p = (int)(((uint32_t)(V * (255.0f - S))) >> 8) & 255;
        const int q = (int)(((uint32_t)(V * (255.0f - S * f / 256.0f) + 0.5f)) >> 8) & 255;
        const int t = (int)(((uint32_t)(V * (255.0f - S * (255.0f - f) / 256.0f) + 0.5f)) >> 8) & 255;
        int r, g, b;
        SectorRow(k, (int)(uint32_t)V & 255, p, q, t, &r, &g, &b);
        out[0] = (uint8_t)b, out[1] = (uint8_t)g, out[2] = (uint8_t)r;
    };
    std::mt19937 rng(93);
    std::uniform_real_distribution<float> hue(0.0f, 255.9f), unit(0.0f, 255.0f);
    for (int n = 0; n < 100000; ++n) {
        const float hsv[3] = {hue(rng), n % 50 == 0 ? 0.0f : unit(rng), unit(rng)};
        uint8_t got[3], want[3];
        HSVFloatToRGBByte(got, hsv);
        naive(hsv[0], hsv[1], hsv[2], want);
        ASSERT_TRUE(std::equal(got, got + 3, want)) << hsv[0] << " " << hsv[1] << " " << hsv[2];
    }
    // Whole-number inputs agree with the integer byte form up to the rounding of q and t.
    for (int H = 0; H < 256; H += 5)
        for (int S = 1; S < 256; S += 7) {
            const float hsv[3] = {(float)H, (float)S, 200.0f};
            uint8_t a[3], b[3];
            HSVFloatToRGBByte(a, hsv);
            HSVByteToRGBByte(b, (uint8_t)H, (uint8_t)S, 200);
            for (int c = 0; c < 3; ++c) ASSERT_LE(std::abs(a[c] - b[c]), 2) << H << " " << S << " " << c;
        }
    // Grey: the value's integer part in every channel; red at full saturation.
    const float grey[3] = {100.0f, 0.0f, 77.9f}, red[3] = {0.0f, 255.0f, 255.0f};
    uint8_t bgr[3];
    HSVFloatToRGBByte(bgr, grey);
    EXPECT_EQ(bgr[0], 77);
    EXPECT_EQ(bgr[2], 77);
    HSVFloatToRGBByte(bgr, red);
    EXPECT_EQ(bgr[2], 255);
    EXPECT_EQ(bgr[0], 0);
}
