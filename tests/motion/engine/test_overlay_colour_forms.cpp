// HSV and Lab forms of the overlay: colour setters, plots and blends into HSV, Lab and RGB images,
// and the YUV <-> Lab conversions, against colour science written out in doubles here and the
// blend rule s' = ((256 - alpha) s + alpha n + 128) >> 8.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/Overlay.h"

namespace {

// Hexcone HSV with the hue circle in 256 steps, in doubles.
void hsvRef(int h, int s, int v, double* r, double* g, double* b) {
    const double H = h * 6.0 / 256.0, S = s / 255.0, V = v;
    const int i = (int)std::floor(H) % 6;
    const double f = H - std::floor(H), p = V * (1 - S), q = V * (1 - S * f), t = V * (1 - S * (1 - f));
    const double tab[6][3] = {{V, t, p}, {q, V, p}, {p, V, t}, {p, q, V}, {t, p, V}, {V, p, q}};
    *r = tab[i][0];
    *g = tab[i][1];
    *b = tab[i][2];
}

// CIE L*a*b* (D65) of an sRGB colour, scaled by 32768 as the overlay stores it.
void labRef(double R, double G, double B, double* L, double* a, double* b) {
    auto lin = [](double c) {
        c /= 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    const double r = lin(R), g = lin(G), bl = lin(B);
    const double X = (0.4124 * r + 0.3576 * g + 0.1805 * bl) / 0.95047;
    const double Y = 0.2126 * r + 0.7152 * g + 0.0722 * bl;
    const double Z = (0.0193 * r + 0.1192 * g + 0.9505 * bl) / 1.08883;
    auto f = [](double t) { return t > 216.0 / 24389 ? std::cbrt(t) : (24389.0 / 27 * t + 16) / 116; };
    *L = (116 * f(Y) - 16) * 32768;
    *a = 500 * (f(X) - f(Y)) * 32768;
    *b = 200 * (f(Y) - f(Z)) * 32768;
}

int blendRule(int s, int n, int alpha) { return (int)std::floor(((256.0 - alpha) * s + alpha * (double)n + 128) / 256); }

struct OverlayForms : ::testing::Test {
    ModelsHeap h{2u << 20};
    void SetUp() override {
        Overlay_setColorYuv(255, 128, 128);
        Overlay_setLineWidth(1);
    }
    void TearDown() override { Overlay_setColorYuv(255, 128, 128); }
};

TEST_F(OverlayForms, HsvToRgbAgainstTheHexcone) {
    for (int hh = 0; hh < 256; hh += 5)
        for (int s : {0, 90, 255})
            for (int v : {40, 200, 255}) {
                uint8_t r, g, b;
                ASSERT_EQ(Overlay_hsvToRgb((uint8_t)hh, (uint8_t)s, (uint8_t)v, &r, &g, &b), 0u);
                double R, G, B;
                hsvRef(hh, s, v, &R, &G, &B);
                EXPECT_NEAR(r, R, 3.5) << hh << " " << s << " " << v;
                EXPECT_NEAR(g, G, 3.5) << hh << " " << s << " " << v;
                EXPECT_NEAR(b, B, 3.5) << hh << " " << s << " " << v;
            }
}

// The setters store the colour in both forms: the YCbCr form is that of the RGB colour.
TEST_F(OverlayForms, HsvAndLabSettersGiveTheConvertedColour) {
    const uint8_t hsv[][3] = {{0, 255, 255}, {85, 255, 200}, {171, 128, 255}, {40, 0, 77}};
    for (const auto& c : hsv) {
        ASSERT_EQ(Overlay_setColorHsv(c[0], c[1], c[2]), 0u);
        uint8_t y, u, v, r, g, b, y2, u2, v2;
        ASSERT_EQ(Overlay_getColorYuv(&y, &u, &v), 0u);
        Overlay_hsvToRgb(c[0], c[1], c[2], &r, &g, &b);
        Overlay_rgbToYuv(r, g, b, &y2, &u2, &v2);
        EXPECT_NEAR(y, y2, 1);
        EXPECT_NEAR(u, u2, 1);
        EXPECT_NEAR(v, v2, 1);
        // Drawn into an RGB image, the colour is the RGB form.
        ComImage im = makeImage(&h.heap, 4, 4, COM_FMT_RGB888);
        memset(im.plane0, 0, (size_t)im.stride0 * 4);
        const int32_t rect[4] = {0, 0, 4, 4};
        ASSERT_EQ(Overlay_fillRect(&im, rect), 0u);
        uint8_t rr, gg, bb;
        ASSERT_EQ(Overlay_readPixelRgb(&im, 2, 2, &rr, &gg, &bb), 0u);
        EXPECT_EQ(rr, r);
        EXPECT_EQ(gg, g);
        EXPECT_EQ(bb, b);
        ComImage_destroy(&im);
    }
    // Lab: white, a mid grey and a saturated red from their CIE values.
    const double rgb[][3] = {{255, 255, 255}, {119, 119, 119}, {200, 30, 40}, {20, 90, 210}};
    for (const auto& c : rgb) {
        double L, a, b;
        labRef(c[0], c[1], c[2], &L, &a, &b);
        ASSERT_EQ(Overlay_setColorLab((int32_t)L, (int32_t)a, (int32_t)b), 0u);
        uint8_t y, u, v, y2, u2, v2;
        ASSERT_EQ(Overlay_getColorYuv(&y, &u, &v), 0u);
        Overlay_rgbToYuv((uint8_t)c[0], (uint8_t)c[1], (uint8_t)c[2], &y2, &u2, &v2);
        EXPECT_NEAR(y, y2, 2) << c[0];
        EXPECT_NEAR(u, u2, 2) << c[0];
        EXPECT_NEAR(v, v2, 2) << c[0];
    }
}

// YUV -> Lab is the CIE value of the colour's RGB form; Lab -> YUV brings it back.
TEST_F(OverlayForms, YuvLabRoundTripAgainstCie) {
    const uint8_t yuv[][3] = {{255, 128, 128}, {0, 128, 128}, {128, 128, 128}, {81, 90, 240}, {145, 54, 34}, {41, 240, 110}};
    for (const auto& c : yuv) {
        int32_t L, a, b;
        ASSERT_EQ(Overlay_yuvToLab(c[0], c[1], c[2], &L, &a, &b), 0u);
        uint8_t r, g, bl;
        Overlay_yuvToRgb(c[0], c[1], c[2], &r, &g, &bl);
        double Lr, ar, br;
        labRef(r, g, bl, &Lr, &ar, &br);
        // Within 0.15 of a CIE unit in L and 0.5 in a and b (the fixed-point tables and the rounded
        // matrix, whose errors the a and b scales of 500 and 200 amplify).
        EXPECT_NEAR(L, Lr, 0.15 * 32768) << (int)c[0];
        EXPECT_NEAR(a, ar, 0.5 * 32768) << (int)c[0];
        EXPECT_NEAR(b, br, 0.5 * 32768) << (int)c[0];
        uint8_t y2, u2, v2;
        ASSERT_EQ(Overlay_labToYuv(L, a, b, &y2, &u2, &v2), 0u);
        EXPECT_NEAR(y2, c[0], 3) << (int)c[0];
        EXPECT_NEAR(u2, c[1], 3) << (int)c[0];
        EXPECT_NEAR(v2, c[2], 3) << (int)c[0];
    }
    // YUV -> HSV is the HSV form of the colour's RGB form.
    for (const auto& c : yuv) {
        uint8_t h1, s1, v1, h2, s2, v2, r, g, bl;
        ASSERT_EQ(Overlay_yuvToHsv(c[0], c[1], c[2], &h1, &s1, &v1), 0u);
        Overlay_yuvToRgb(c[0], c[1], c[2], &r, &g, &bl);
        Overlay_rgbToHsv(r, g, bl, &h2, &s2, &v2);
        EXPECT_EQ(h1, h2);
        EXPECT_EQ(s1, s2);
        EXPECT_EQ(v1, v2);
        EXPECT_EQ(v1, std::max({r, g, bl}));
    }
    // L = 100 white, L = 0 black.
    int32_t L, a, b;
    Overlay_yuvToLab(0, 128, 128, &L, &a, &b);
    EXPECT_NEAR(L, 0, 200);
    uint8_t y, u, v;
    Overlay_labToYuv(3276800, 0, 0, &y, &u, &v);
    EXPECT_GE(y, 253);
    EXPECT_NEAR(u, 128, 1);
    EXPECT_NEAR(v, 128, 1);
}

// Plots and blends: into HSV and Lab images the stored values themselves; into RGB images the
// colour's RGB form; each blend by the rule, alpha 0 leaving the pixel as it was.
TEST_F(OverlayForms, PlotsAndBlendsByTheRule) {
    ComImage hsv = makeImage(&h.heap, 3, 2, COM_FMT_HSV), lab = makeImage(&h.heap, 3, 2, COM_FMT_LAB);
    ComImage rgb = makeImage(&h.heap, 3, 2, COM_FMT_RGB888);
    ASSERT_EQ(Overlay_plotPixelHsv(&hsv, 1, 1, 10, 200, 90), 0u);
    uint8_t H, S, V;
    ASSERT_EQ(Overlay_readPixelHsv(&hsv, 1, 1, &H, &S, &V), 0u);
    EXPECT_EQ(H, 10);
    EXPECT_EQ(S, 200);
    EXPECT_EQ(V, 90);
    for (int alpha : {0, 1, 77, 128, 255}) {
        ASSERT_EQ(Overlay_plotPixelHsv(&hsv, 1, 1, 10, 200, 90), 0u);
        ASSERT_EQ(Overlay_blendPixelHsv(&hsv, 1, 1, 250, 3, 171, (uint8_t)alpha), 0u);
        ASSERT_EQ(Overlay_readPixelHsv(&hsv, 1, 1, &H, &S, &V), 0u);
        EXPECT_EQ(H, blendRule(10, 250, alpha)) << alpha;
        EXPECT_EQ(S, blendRule(200, 3, alpha)) << alpha;
        EXPECT_EQ(V, blendRule(90, 171, alpha)) << alpha;

        ASSERT_EQ(Overlay_plotPixelLab(&lab, 2, 0, 2000000, -300000, 450000), 0u);
        ASSERT_EQ(Overlay_blendPixelLab(&lab, 2, 0, 900000, 600000, -700000, (uint8_t)alpha), 0u);
        int32_t L, a, b;
        ASSERT_EQ(Overlay_readPixelLab(&lab, 2, 0, &L, &a, &b), 0u);
        EXPECT_EQ(L, blendRule(2000000, 900000, alpha)) << alpha;
        EXPECT_EQ(a, blendRule(-300000, 600000, alpha)) << alpha;
        EXPECT_EQ(b, blendRule(450000, -700000, alpha)) << alpha;

        // RGB image: HSV and Lab colours arrive in their RGB forms.
        ASSERT_EQ(Overlay_plotPixelRgb(&rgb, 0, 1, 30, 140, 220), 0u);
        ASSERT_EQ(Overlay_blendPixelHsv(&rgb, 0, 1, 40, 255, 255, (uint8_t)alpha), 0u);
        uint8_t r, g, bl, cr, cg, cb;
        Overlay_hsvToRgb(40, 255, 255, &cr, &cg, &cb);
        ASSERT_EQ(Overlay_readPixelRgb(&rgb, 0, 1, &r, &g, &bl), 0u);
        EXPECT_EQ(r, blendRule(30, cr, alpha)) << alpha;
        EXPECT_EQ(g, blendRule(140, cg, alpha)) << alpha;
        EXPECT_EQ(bl, blendRule(220, cb, alpha)) << alpha;
        ASSERT_EQ(Overlay_plotPixelRgb(&rgb, 1, 1, 30, 140, 220), 0u);
        ASSERT_EQ(Overlay_blendPixelLab(&rgb, 1, 1, 1600000, 900000, 300000, (uint8_t)alpha), 0u);
        Overlay_labToRgb(1600000, 900000, 300000, &cr, &cg, &cb);
        ASSERT_EQ(Overlay_readPixelRgb(&rgb, 1, 1, &r, &g, &bl), 0u);
        EXPECT_EQ(r, blendRule(30, cr, alpha)) << alpha;
        EXPECT_EQ(g, blendRule(140, cg, alpha)) << alpha;
        EXPECT_EQ(bl, blendRule(220, cb, alpha)) << alpha;
    }
    // Plots of HSV and Lab colours into an RGB image store the RGB forms.
    ASSERT_EQ(Overlay_plotPixelHsv(&rgb, 2, 0, 0, 255, 255), 0u);
    uint8_t r, g, bl;
    ASSERT_EQ(Overlay_readPixelRgb(&rgb, 2, 0, &r, &g, &bl), 0u);
    EXPECT_EQ(r, 255);
    EXPECT_EQ(g, 0);
    EXPECT_EQ(bl, 0);
    double L, a, b;
    labRef(20, 90, 210, &L, &a, &b);
    ASSERT_EQ(Overlay_plotPixelLab(&rgb, 2, 1, (int32_t)L, (int32_t)a, (int32_t)b), 0u);
    ASSERT_EQ(Overlay_readPixelRgb(&rgb, 2, 1, &r, &g, &bl), 0u);
    EXPECT_NEAR(r, 20, 2);
    EXPECT_NEAR(g, 90, 2);
    EXPECT_NEAR(bl, 210, 2);
    // Outside the image: refused, nothing written.
    EXPECT_EQ(Overlay_plotPixelHsv(&hsv, 3, 0, 1, 2, 3), 0x80000001u);
    EXPECT_EQ(Overlay_blendPixelHsv(&hsv, 0, -1, 1, 2, 3, 9), 0x80000001u);
    EXPECT_EQ(Overlay_plotPixelLab(&lab, 0, 2, 1, 2, 3), 0x80000001u);
    EXPECT_EQ(Overlay_blendPixelLab(&lab, -1, 0, 1, 2, 3, 9), 0x80000001u);
    ComImage_destroy(&hsv);
    ComImage_destroy(&lab);
    ComImage_destroy(&rgb);
}

}  // namespace
