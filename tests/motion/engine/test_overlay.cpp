/*
 * Exercises the Overlay drawing routines on images allocated from a test heap. It covers colour
 * conversions, single-pixel plot, read and blend with bounds and format errors, glyph rendering
 * with outline and clipping, string layout, and the line, rectangle, circle and fill primitives.
 * The setters take no image, so colour and line width are shared state. The fixture resets them
 * before each test, because tests such as the colour and line tests change them. Most checks fill
 * an image with grey 128, draw, and then compare the set of changed luma pixels or whole rows with
 * the expected result.
 */
#include <gtest/gtest.h>

#include <set>
#include <utility>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/Overlay.h"

namespace {

struct OverlayTest : ::testing::Test {
    // 2u << 20 is 2 MiB; every image made with makeImage in a test comes from this heap.
    ModelsHeap h{2u << 20};
    // White ink with neutral chroma over a black background is what lets GlyphInkAndOutline count
    // ink as 255 and rim as 0.
    void SetUp() override {
        Overlay_setColorYuv(255, 128, 128);
        Overlay_setBackgroundYuv(0, 128, 128);
        Overlay_setLineWidth(1);
    }
    ComImage grey(int w, int hh, int fmt = COM_FMT_UINT8) {
        ComImage im = makeImage(&h.heap, w, hh, fmt);
        uint32_t bytes = ComImage_layoutInfo(w, hh, fmt, 0);
        memset(im.plane0, 128, bytes);  // planes are laid out one after another on the heap
        if (im.plane1) memset(im.plane1, 128, (size_t)im.stride1 * (fmt == 27 ? hh / 2 : hh));
        return im;
    }
    // Only the first width bytes of each plane0 row are inspected, so chroma changes never show up
    // here.
    std::set<std::pair<int, int>> painted(const ComImage& im, uint8_t background = 128) {
        std::set<std::pair<int, int>> s;
        for (int y = 0; y < im.height; ++y)
            for (int x = 0; x < im.width; ++x)
                if (im.plane0[y * im.stride0 + x] != background) s.insert({x, y});
        return s;
    }
};

TEST_F(OverlayTest, ColourConversions) {
    uint8_t a, b, c;
    Overlay_rgbToYuv(255, 255, 255, &a, &b, &c);
    EXPECT_EQ((int)a, 255); EXPECT_EQ((int)b, 128); EXPECT_EQ((int)c, 128);
    Overlay_rgbToYuv(0, 0, 0, &a, &b, &c);
    EXPECT_EQ((int)a, 0); EXPECT_EQ((int)b, 128); EXPECT_EQ((int)c, 128);
    Overlay_yuvToRgb(255, 128, 128, &a, &b, &c);
    EXPECT_EQ((int)a, 255); EXPECT_EQ((int)b, 255); EXPECT_EQ((int)c, 255);
    // Hue 0 is red, and blue comes back as 171, which is about two thirds of 256 (240 of 360
    // degrees).
    Overlay_hsvToRgb(0, 255, 255, &a, &b, &c);
    EXPECT_EQ((int)a, 255); EXPECT_EQ((int)b, 0); EXPECT_EQ((int)c, 0);
    Overlay_rgbToHsv(255, 0, 0, &a, &b, &c);
    EXPECT_EQ((int)a, 0); EXPECT_EQ((int)b, 255); EXPECT_EQ((int)c, 255);
    Overlay_rgbToHsv(0, 0, 255, &a, &b, &c);
    EXPECT_EQ((int)a, 171);
    // The blue coefficient 3736 is kept: pure blue gives (3736 * 255 + 16384) >> 15 = 29.
    Overlay_rgbToYuv(0, 0, 255, &a, &b, &c);
    EXPECT_EQ((int)a, 29);
    // Index 255 is accepted, while 256 is rejected with the same code the pixel routines give for
    // out-of-bounds coordinates.
    EXPECT_EQ(Overlay_setColorIndex(256), 0x80000001u);
    EXPECT_EQ(Overlay_setColorIndex(255), 0u);
}

TEST_F(OverlayTest, PixelSitesAndBounds) {
    ComImage uyvy = makeImage(&h.heap, 8, 2, 21);
    memset(uyvy.plane0, 0, (size_t)uyvy.stride0 * 2);
    // In format 21, x = 3 shares the four-byte group at byte 4 of row 1 with x = 2. The odd
    // pixel's luma lands at offset 3, chroma at 0 and 2, and the even pixel's luma at 1 stays 0.
    ASSERT_EQ(Overlay_plotPixelYuv(&uyvy, 3, 1, 200, 10, 20), 0u);
    uint8_t* g = uyvy.plane0 + uyvy.stride0 + 4;
    EXPECT_EQ(g[3], 200);
    EXPECT_EQ(g[0], 10);
    EXPECT_EQ(g[2], 20);
    EXPECT_EQ(g[1], 0);
    uint8_t y, u, v;
    ASSERT_EQ(Overlay_readPixelYuv(&uyvy, 3, 1, &y, &u, &v), 0u);
    EXPECT_EQ(y, 200);
    // x equal to width, a negative x, and y equal to height are all rejected.
    EXPECT_EQ(Overlay_plotPixelYuv(&uyvy, 8, 0, 1, 1, 1), 0x80000001u);
    EXPECT_EQ(Overlay_plotPixelYuv(&uyvy, -1, 0, 1, 1, 1), 0x80000001u);
    EXPECT_EQ(Overlay_plotPixelYuv(&uyvy, 0, 2, 1, 1, 1), 0x80000001u);
    EXPECT_EQ(Overlay_readPixelYuv(&uyvy, 0, 2, &y, &u, &v), 0x80000001u);
    // A failed read still fills its outputs, with luma 0 and chroma 128.
    EXPECT_EQ(y, 0);
    EXPECT_EQ(u, 128);
    ComImage rgba = makeImage(&h.heap, 4, 4, COM_FMT_RGBA8888);
    // RGBA8888 is refused by the YUV plot with a different error code.
    EXPECT_EQ(Overlay_plotPixelYuv(&rgba, 0, 0, 1, 1, 1), 0x80000010u);
    // Alpha 0 leaves every format unchanged, RGB565 included.
    for (int f : {1, 2, 3, 16, 21, 24, 26, 27, 29, 30, 36, 60, 61}) {
        ComImage im = makeImage(&h.heap, 6, 4, f);
        // Seeding with the format number makes the random contents repeatable for each format.
        std::mt19937 rng(f);
        uint32_t bytes = ComImage_layoutInfo(6, 4, f, 0);
        for (uint32_t i = 0; i < bytes; ++i) im.plane0[i] = (uint8_t)rng();
        std::vector<uint8_t> before(im.plane0, im.plane0 + bytes);
        ASSERT_EQ(Overlay_blendPixelYuv(&im, 3, 1, 250, 10, 240, 0), 0u) << f;
        EXPECT_EQ(std::vector<uint8_t>(im.plane0, im.plane0 + bytes), before) << f;
        ComImage_destroy(&im);
    }
    // RGB565 round trip.
    ComImage r565 = makeImage(&h.heap, 4, 4, 1);
    // Red 0xff comes back as 0xf8 because only its top five bits are kept. 0x84 and 0x10 already
    // fit the six green and five blue bits, so they return unchanged.
    Overlay_plotPixelRgb(&r565, 1, 1, 0xff, 0x84, 0x10);
    uint8_t r, gg, b;
    Overlay_readPixelRgb(&r565, 1, 1, &r, &gg, &b);
    EXPECT_EQ(r, 0xf8);
    EXPECT_EQ(gg, 0x84);
    EXPECT_EQ(b, 0x10);
}

TEST_F(OverlayTest, GlyphInkAndOutline) {
    ComImage im = grey(40, 60);
    Overlay_drawGlyph(&im, 0, 0, 'A');
    auto px = [&](int x, int y) { return im.plane0[y * im.stride0 + x]; };
    // Full ink is white, the one-pixel rim around it black, and far pixels keep their grey.
    int white = 0, black = 0;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 24; ++x) {
            white += px(x, y) == 255;
            black += px(x, y) == 0;
        }
    EXPECT_GT(white, 50);
    EXPECT_GT(black, 20);
    // Pixels outside the 24 x 48 glyph cell, and cell pixels the 'A' leaves unused, keep their
    // grey.
    EXPECT_EQ(px(30, 30), 128);
    EXPECT_EQ(px(0, 0), 128);
    EXPECT_EQ(px(12, 47), 128);
    // Clipping: a glyph at (-5, -10) is the same picture moved.
    ComImage moved = grey(40, 60);
    Overlay_drawGlyph(&moved, -5, -10, 'A');
    // With the glyph shifted by (-5, -10), cell pixel (x + 5, y + 10) of the first drawing must
    // appear at (x, y).
    for (int y = 0; y < 38; ++y)
        for (int x = 0; x < 19; ++x) ASSERT_EQ(moved.plane0[y * moved.stride0 + x], px(x + 5, y + 10));
    ComImage edge = grey(40, 60);
    // The glyph starts three columns before the right edge, and nothing left of column 37 may
    // change.
    Overlay_drawGlyph(&edge, 37, 0, 'M');
    for (int y = 0; y < 60; ++y)
        for (int x = 0; x < 37; ++x) ASSERT_EQ(edge.plane0[y * edge.stride0 + x], 128);
}

TEST_F(OverlayTest, LumaOnlyAndColourPaths) {
    ComImage nv = grey(32, 48, COM_FMT_YUV420_SEMIPLANAR);
    Overlay_drawGlyph(&nv, 4, 0, 'W');
    // With white ink of neutral chroma, drawing changes only luma, so the first 16 bytes of each
    // of the 24 chroma rows stay 128.
    for (int i = 0; i < 16 * 24; ++i) ASSERT_EQ(nv.plane1[(i / 16) * nv.stride1 + i % 16], 128);
    EXPECT_FALSE(painted(nv).empty());
    Overlay_setColorRgb(255, 0, 0);
    Overlay_drawGlyph(&nv, 4, 0, 'W');
    int changed = 0;
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) changed += nv.plane1[y * nv.stride1 + x] != 128;
    EXPECT_GT(changed, 10);
}

TEST_F(OverlayTest, StringLayout) {
    ComImage a = grey(120, 130), b = grey(120, 130);
    // Each character advances 24 columns (10 to 34), and the newline returns to x 10 one glyph
    // height lower (20 to 68).
    Overlay_drawString(&a, 10, 20, "AB\nD");
    Overlay_drawGlyph(&b, 10, 20, 'A');
    Overlay_drawGlyph(&b, 34, 20, 'B');
    Overlay_drawGlyph(&b, 10, 68, 'D');
    EXPECT_EQ(rowsOf(a), rowsOf(b));
    ComImage c = grey(120, 130), d = grey(120, 130);
    // A space advances the pen without drawing, so 'A' lands at 34.
    Overlay_drawString(&c, 10, 20, " A");
    Overlay_drawGlyph(&d, 34, 20, 'A');
    EXPECT_EQ(rowsOf(c), rowsOf(d));
    Overlay_drawString(&c, 0, 0, nullptr);
    int32_t gw, gh;
    Overlay_getGlyphSize(&gw, &gh);
    EXPECT_EQ(gw, 24);
    EXPECT_EQ(gh, 48);
}

TEST_F(OverlayTest, LinesAndCircles) {
    using S = std::set<std::pair<int, int>>;
    ComImage im = grey(20, 20);
    // The end point is excluded: x 0 to 3 is painted, not 4.
    Overlay_drawLine(&im, 0, 5, 4, 5);
    EXPECT_EQ(painted(im), (S{{0, 5}, {1, 5}, {2, 5}, {3, 5}}));
    im = grey(20, 20);
    Overlay_setLineWidth(2);
    // Width 2 paints rows 4 to 6 along the excluded-end span and adds the single end point (4, 5).
    Overlay_drawLine(&im, 0, 5, 4, 5);
    S want;
    for (int x = 0; x < 4; ++x)
        for (int y = 4; y <= 6; ++y) want.insert({x, y});
    want.insert({4, 5});
    EXPECT_EQ(painted(im), want);
    im = grey(20, 20);
    Overlay_drawLine(&im, 0, 0, 0, 0);
    EXPECT_EQ(painted(im), (S{{0, 0}}));
    Overlay_setLineWidth(1);
    im = grey(20, 20);
    Overlay_drawLine(&im, 0, 0, 0, 0);
    EXPECT_TRUE(painted(im).empty());
    im = grey(20, 20);
    // dx is 8, so x runs from 2 to 9 and gives 8 pixels with the end excluded.
    Overlay_drawLine(&im, 2, 1, 10, 5);
    for (auto p : painted(im)) EXPECT_LE(p.first, 9);
    EXPECT_EQ(painted(im).size(), 8u);
    im = grey(20, 20);
    int rect[4] = {2, 3, 8, 9};
    Overlay_drawRect(&im, rect);
    EXPECT_EQ(painted(im).count({8, 9}), 0u);
    EXPECT_EQ(painted(im).count({2, 3}), 1u);
    im = grey(20, 20);
    // 49152 / 32768 = 1.5 becomes 2 and -1.5 becomes -1, so only x 2, 1 and 0 are painted.
    Overlay_drawLineQ15(&im, 49152, 0, -49152, 0);  // 2 and -1
    EXPECT_EQ(painted(im), (S{{2, 0}, {1, 0}, {0, 0}}));
    im = grey(20, 20);
    Overlay_drawCircle(&im, 10, 10, 1);
    EXPECT_EQ(painted(im), (S{{10, 10}}));
    im = grey(20, 20);
    Overlay_drawCircle(&im, 10, 10, 0);
    // Radius 0 paints the four neighbours, while radius 1 paints only the centre.
    EXPECT_EQ(painted(im), (S{{10, 11}, {10, 9}, {11, 10}, {9, 10}}));
    im = grey(20, 20);
    Overlay_drawCircle(&im, 10, 10, 2);
    EXPECT_EQ(painted(im), (S{{12, 10}, {8, 10}, {10, 12}, {10, 8}, {11, 11}, {9, 11}, {11, 9}, {9, 9}}));
    im = grey(20, 20);
    Overlay_drawCircle(&im, 10, 10, -1);
    Overlay_fillDisc(&im, 3, 3, 2);
    // The negative radius adds nothing, so all nine pixels come from the radius-2 disc.
    EXPECT_EQ(painted(im).size(), 9u);
    im = grey(20, 20);
    int fr[4] = {-2, 18, 3, 25};
    // Clipped to the 20 x 20 image, x 0 to 2 by y 18 to 19 gives the expected 6 pixels.
    Overlay_fillRect(&im, fr);
    EXPECT_EQ(painted(im).size(), 6u);
}

}  // namespace
