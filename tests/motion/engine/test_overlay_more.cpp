#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/Overlay.h"

namespace {

struct OverlayMore : ::testing::Test {
    ModelsHeap h{2u << 20};
    void SetUp() override {
        Overlay_setColorYuv(255, 128, 128);
        Overlay_setBackgroundYuv(0, 128, 128);
        Overlay_setLineWidth(1);
        Overlay_resetGraph();
    }
    ComImage grey(int w, int hh, uint8_t v = 128) {
        ComImage im = makeImage(&h.heap, w, hh);
        memset(im.plane0, v, (size_t)im.stride0 * hh);
        return im;
    }
    std::set<std::pair<int, int>> painted(const ComImage& im, uint8_t background = 128) {
        std::set<std::pair<int, int>> s;
        for (int y = 0; y < im.height; ++y)
            for (int x = 0; x < im.width; ++x)
                if (im.plane0[y * im.stride0 + x] != background) s.insert({x, y});
        return s;
    }
};

TEST_F(OverlayMore, LabAndHsvForms) {
    int32_t L, a, b;
    Overlay_rgbToLab(255, 255, 255, &L, &a, &b);
    EXPECT_NEAR(L, 3276800, 3000);
    EXPECT_NEAR(a, 0, 3000);
    EXPECT_NEAR(b, 0, 3000);
    for (int c : {0, 40, 128, 200, 255}) {
        Overlay_rgbToLab((uint8_t)c, (uint8_t)(255 - c), 90, &L, &a, &b);
        uint8_t r, g, bb;
        Overlay_labToRgb(L, a, b, &r, &g, &bb);
        EXPECT_NEAR(r, c, 3);
        EXPECT_NEAR(g, 255 - c, 3);
        EXPECT_NEAR(bb, 90, 3);
    }
    ComImage hsv = makeImage(&h.heap, 4, 4, COM_FMT_HSV), lab = makeImage(&h.heap, 4, 4, COM_FMT_LAB);
    ASSERT_EQ(Overlay_plotPixelRgb(&hsv, 1, 1, 255, 0, 0), 0u);
    uint8_t hh, s, v;
    ASSERT_EQ(Overlay_readPixelHsv(&hsv, 1, 1, &hh, &s, &v), 0u);
    EXPECT_EQ(hh, 0);
    EXPECT_EQ(s, 255);
    EXPECT_EQ(v, 255);
    ASSERT_EQ(Overlay_plotPixelLab(&lab, 2, 2, 3276800, 0, 0), 0u);
    int32_t l2, a2, b2;
    ASSERT_EQ(Overlay_readPixelLab(&lab, 2, 2, &l2, &a2, &b2), 0u);
    EXPECT_EQ(l2, 3276800);
    EXPECT_EQ(Overlay_readPixelLab(&lab, 4, 2, &l2, &a2, &b2), 0x80000001u);
    uint8_t y, u, vv;
    ASSERT_EQ(Overlay_readPixelYuv(&lab, 2, 2, &y, &u, &vv), 0u);
    EXPECT_GT(y, 240);
}

TEST_F(OverlayMore, EllipsesAndGraph) {
    ComImage im = grey(40, 40);
    Overlay_drawEllipse(&im, 20, 20, 6, 4);
    auto pts = painted(im);
    ASSERT_FALSE(pts.empty());
    int minX = 99, maxX = -1, minY = 99, maxY = -1;
    for (auto p : pts) {
        minX = std::min(minX, p.first); maxX = std::max(maxX, p.first);
        minY = std::min(minY, p.second); maxY = std::max(maxY, p.second);
        // Symmetric about the point between pixels (19.5, 19.5).
        EXPECT_EQ(pts.count({39 - p.first, p.second}), 1u);
        EXPECT_EQ(pts.count({p.first, 39 - p.second}), 1u);
    }
    EXPECT_EQ(minX, 14);
    EXPECT_EQ(maxX, 25);
    EXPECT_EQ(minY, 16);
    EXPECT_EQ(maxY, 23);
    ComImage r0 = grey(40, 40), r90 = grey(40, 40);
    Overlay_drawRotatedEllipse(&r0, 20, 20, 10, 5, 0);
    Overlay_drawRotatedEllipse(&r90, 20, 20, 10, 5, 450);
    auto p0 = painted(r0), p90 = painted(r90);
    for (auto p : p0) EXPECT_LE(std::abs(p.first - 20), 11);
    for (auto p : p90) EXPECT_LE(std::abs(p.second - 20), 11);
    // A graph with null labels draws circles and lines but no text.
    ComImage g = grey(100, 80);
    const int32_t values[3] = {1, 5, 3};
    ASSERT_EQ(Overlay_drawGraph(&g, nullptr, values, 3, nullptr), 0u);
    EXPECT_FALSE(painted(g).empty());
    uint8_t y, u, v;
    Overlay_getColorYuv(&y, &u, &v);
    EXPECT_EQ(y, 255);  // colour restored
    ComImage one = grey(100, 80);
    const char* labels[1] = {"x"};
    Overlay_drawGraph(&one, nullptr, values, 1, labels);
    // One point: circle of radius 3 at X = 50 and Y = 80 (the range 1..5 found by the first graph).
    EXPECT_EQ(painted(one).count({50, 77}), 1u);
    EXPECT_EQ(painted(one).count({48, 79}), 1u);
}

// The background colour set in RGB is the one its YUV form sets: a glyph's outline drawn on grey
// is the same either way, and it changes with the colour.
TEST_F(OverlayMore, BackgroundInRgbIsItsYuvForm) {
    struct Col { uint8_t r, g, b; } cols[] = {{0, 0, 0}, {255, 255, 255}, {200, 40, 90}};
    std::vector<std::vector<uint8_t>> drawn;
    for (const Col& c : cols) {
        ComImage viaRgb = grey(40, 40), viaYuv = grey(40, 40);
        ASSERT_EQ(Overlay_setBackgroundRgb(c.r, c.g, c.b), 0u);
        ASSERT_EQ(Overlay_drawString(&viaRgb, 4, 4, "AW"), 0u);
        uint8_t y, u, v;
        ASSERT_EQ(Overlay_rgbToYuv(c.r, c.g, c.b, &y, &u, &v), 0u);
        ASSERT_EQ(Overlay_setBackgroundYuv(y, u, v), 0u);
        ASSERT_EQ(Overlay_drawString(&viaYuv, 4, 4, "AW"), 0u);
        EXPECT_EQ(rowsOf(viaRgb), rowsOf(viaYuv)) << (int)c.r;
        drawn.push_back(rowsOf(viaRgb));
    }
    EXPECT_NE(drawn[0], drawn[1]);
    EXPECT_NE(drawn[1], drawn[2]);
    Overlay_setBackgroundYuv(0, 128, 128);
}

// A graph range set by hand places the points instead of the data's own range: one value 3 in a
// range 1..5 over 80 rows sits at Y = 80 - (3 - 1) * 80 / 4 = 40 (X = 100 / 2), where the data's
// own range (a single value) would put it on the bottom row.
TEST_F(OverlayMore, GraphRangeSetByHand) {
    const int32_t values[1] = {3};
    ComImage g = grey(100, 80);
    ASSERT_EQ(Overlay_setGraphRange(1, 5), 0u);
    ASSERT_EQ(Overlay_drawGraph(&g, nullptr, values, 1, nullptr), 0u);
    auto pts = painted(g);
    EXPECT_EQ(pts.count({50, 37}), 1u);
    EXPECT_EQ(pts.count({50, 43}), 1u);
    EXPECT_EQ(pts.count({50, 77}), 0u);
    // The same range for a value of 5: the top row.
    ComImage top = grey(100, 80);
    const int32_t five[1] = {5};
    ASSERT_EQ(Overlay_drawGraph(&top, nullptr, five, 1, nullptr), 0u);
    EXPECT_EQ(painted(top).count({50, 3}), 1u);
    Overlay_resetGraph();
    ComImage own = grey(100, 80);
    ASSERT_EQ(Overlay_drawGraph(&own, nullptr, values, 1, nullptr), 0u);
    EXPECT_EQ(painted(own).count({50, 77}), 1u);
    EXPECT_EQ(painted(own).count({50, 37}), 0u);
}

TEST_F(OverlayMore, PasteFitScaledBlendAndConvert) {
    ComImage src = makeImage(&h.heap, 8, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) src.plane0[y * src.stride0 + x] = (uint8_t)(10 * x + y);
    // 8 x 4 into a 16 x 16 rectangle: step 0.5, centred with 4 rows of margin top and bottom.
    ComImage dst = grey(20, 20, 0);
    int dr[4] = {2, 2, 18, 18};
    ASSERT_EQ(Overlay_pasteFit(&dst, dr, &src, nullptr), 0u);
    EXPECT_EQ(dst.plane0[6 * dst.stride0 + 2], src.plane0[0]);
    EXPECT_EQ(dst.plane0[6 * dst.stride0 + 5], src.plane0[1]);
    EXPECT_EQ(dst.plane0[13 * dst.stride0 + 17], src.plane0[3 * src.stride0 + 7]);
    EXPECT_EQ(dst.plane0[5 * dst.stride0 + 2], 0);
    EXPECT_EQ(dst.plane0[14 * dst.stride0 + 2], 0);
    int empty[4] = {3, 0, 3, 4};
    EXPECT_EQ(Overlay_pasteFit(&dst, dr, &src, empty), 0x80000000u);
    // Blending walks only the fitted picture: the margins keep their value.
    ComImage bl = grey(20, 20, 0);
    ASSERT_EQ(Overlay_pasteFitBlend(&bl, dr, &src, nullptr, 255), 0u);
    for (int x = 0; x < 20; ++x) {
        EXPECT_EQ(bl.plane0[5 * bl.stride0 + x], 0);
        EXPECT_EQ(bl.plane0[14 * bl.stride0 + x], 0);
    }
    EXPECT_NEAR(bl.plane0[13 * bl.stride0 + 17], src.plane0[3 * src.stride0 + 7], 1);
    // Scaled paste: a Q15 source rectangle of the left half.
    ComImage sc = grey(4, 4, 0);
    int q[4] = {0, 0, 4 << 15, 4 << 15};
    ASSERT_EQ(Overlay_pasteScaled(&sc, nullptr, &src, q), 0u);
    EXPECT_EQ(sc.plane0[2 * sc.stride0 + 3], src.plane0[2 * src.stride0 + 3]);
    // Conversion: NV12 to UINT8 keeps the luma; sizes must agree.
    ComImage nv = makeImage(&h.heap, 8, 4, COM_FMT_YUV420_SEMIPLANAR);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) nv.plane0[y * nv.stride0 + x] = (uint8_t)(7 * x + 3 * y);
    ComImage g8 = grey(8, 4);
    ASSERT_EQ(Overlay_convertImage(&g8, &nv), 0u);
    EXPECT_EQ(rowsOf(g8), rowsOf(nv));
    ComImage wrong = grey(9, 4);
    EXPECT_EQ(Overlay_convertImage(&wrong, &nv), 0x80000010u);
    // INT32 sources are stretched over their own range.
    ComImage i32 = makeImage(&h.heap, 2, 1, COM_FMT_INT32);
    reinterpret_cast<int32_t*>(i32.plane0)[0] = -100;
    reinterpret_cast<int32_t*>(i32.plane0)[1] = 100;
    ComImage out = grey(2, 1, 7);
    ASSERT_EQ(Overlay_pasteFit(&out, nullptr, &i32, nullptr), 0u);
    EXPECT_EQ(out.plane0[0], 0);
    EXPECT_EQ(out.plane0[1], 255);
}

// After a graph the drawing colour comes back in its RGB form, and its YCbCr form is made from that
// again. Set as YCbCr (150, 200, 60), the colour's RGB form is R = (32768 * 150 + 45941 * 60 -
// 5864030) >> 15 = 55, G = (4915200 - 11272 * 200 - 23396 * 60 + 4453958) >> 15 = 174, B =
// (4915200 + 58065 * 200 - 7415923) >> 15 = 278 -> 255; back to YCbCr: Y = (9798 * 55 + 19235 *
// 174 + 3736 * 255 + 16384) >> 15 = 148, U = ((-5538 * 55 - 10846 * 174 + 16384 * 255 + 16384) >> 15)
// + 128 = 189, V = ((16384 * 55 - 13730 * 174 - 2654 * 255 + 16384) >> 15) + 128 = -66 + 128 = 62.
// A colour set as RGB comes back unchanged in both forms.
TEST_F(OverlayMore, GraphRestoresTheColourFromItsRgbForm) {
    const int32_t values[2] = {1, 4};
    ComImage g = grey(60, 40);
    ASSERT_EQ(Overlay_setColorYuv(150, 200, 60), 0u);
    ASSERT_EQ(Overlay_drawGraph(&g, nullptr, values, 2, nullptr), 0u);
    uint8_t y, u, v;
    ASSERT_EQ(Overlay_getColorYuv(&y, &u, &v), 0u);
    EXPECT_EQ(y, 148);
    EXPECT_EQ(u, 189);
    EXPECT_EQ(v, 62);
    ASSERT_EQ(Overlay_setColorRgb(55, 174, 255), 0u);
    ASSERT_EQ(Overlay_drawGraph(&g, nullptr, values, 2, nullptr), 0u);
    ASSERT_EQ(Overlay_getColorYuv(&y, &u, &v), 0u);
    EXPECT_EQ(y, 148);
    EXPECT_EQ(u, 189);
    EXPECT_EQ(v, 62);
    // The line drawn next uses the restored colour: one pixel of a YUV 4:4:4 image.
    ComImage p444 = makeImage(&h.heap, 4, 4, COM_FMT_YUV444_YUV);
    memset(p444.plane0, 0, (size_t)p444.stride0 * 4);
    ASSERT_EQ(Overlay_drawLine(&p444, 1, 1, 2, 1), 0u);
    EXPECT_EQ(p444.plane0[p444.stride0 + 3], 148);
    EXPECT_EQ(p444.plane0[p444.stride0 + 4], 189);
    EXPECT_EQ(p444.plane0[p444.stride0 + 5], 62);
}

// A rectangle filled into planar YUV: luma over the clipped rectangle; chroma from byte x0 >> 1,
// ((x1 - x0) & ~1) >> 1 bytes of it, on every row for 4:2:2 and for 4:2:0 only from the even rows
// (chroma row y >> 1). Without a rectangle every pixel and its chroma.
TEST_F(OverlayMore, FillRectYuvPlanarRowsOfEachPlane) {
    struct Case {
        int32_t format, w, h;
        bool whole;
        int32_t rect[4];
        int32_t luma[4];                // clipped rectangle
        std::vector<int> chromaRows;    // chroma plane rows written
        int32_t chromaX0, chromaCount;  // bytes of each chroma row written
    } cases[] = {
        // Rows 1..3: only row 2 is even, chroma row 1; x 1..5: from byte 0, (5 & ~1) >> 1 = 2 bytes.
        {COM_FMT_YUV420_PLANAR, 8, 6, false, {1, 1, 6, 4}, {1, 1, 6, 4}, {1}, 0, 2},
        // Clipped to x 0..2, y 0..5: even rows 0, 2, 4 give chroma rows 0..2, one byte each.
        {COM_FMT_YUV420_PLANAR, 8, 6, false, {-2, -1, 3, 9}, {0, 0, 3, 6}, {0, 1, 2}, 0, 1},
        // 4:2:2, rows 0..1, x 3..7: chroma rows 0 and 1 from byte 1, (5 & ~1) >> 1 = 2 bytes.
        {COM_FMT_YUV422_PLANAR, 8, 4, false, {3, 0, 8, 2}, {3, 0, 8, 2}, {0, 1}, 1, 2},
        // No rectangle: everything.
        {COM_FMT_YUV420_PLANAR, 8, 6, true, {0, 0, 0, 0}, {0, 0, 8, 6}, {0, 1, 2}, 0, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " rect " << c.rect[0] << "," << c.rect[1] << ","
                                        << c.rect[2] << "," << c.rect[3]);
        ComImage im = makeImage(&h.heap, c.w, c.h, c.format);
        memset(im.plane0, 0, ComImage_layoutInfo(c.w, c.h, c.format, 0));
        ASSERT_EQ(Overlay_fillRectYuv(&im, c.whole ? nullptr : c.rect, 50, 60, 70), 0u);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const bool in = x >= c.luma[0] && x < c.luma[2] && y >= c.luma[1] && y < c.luma[3];
                ASSERT_EQ(im.plane0[(size_t)y * im.stride0 + x], in ? 50 : 0) << x << "," << y;
            }
        const int chromaRows = c.format == COM_FMT_YUV420_PLANAR ? c.h / 2 : c.h;
        for (int y = 0; y < chromaRows; ++y)
            for (int x = 0; x < c.w / 2; ++x) {
                const bool rowIn = std::find(c.chromaRows.begin(), c.chromaRows.end(), y) != c.chromaRows.end();
                const bool in = rowIn && x >= c.chromaX0 && x < c.chromaX0 + c.chromaCount;
                ASSERT_EQ(im.plane1[(size_t)y * im.stride1 + x], in ? 60 : 0) << x << "," << y;
                ASSERT_EQ(im.plane2[(size_t)y * im.stride2 + x], in ? 70 : 0) << x << "," << y;
            }
        ComImage_destroy(&im);
    }
}

// INT32 sources are stretched to 8 bits over their own range whatever the destination, an INT32
// one included: {0, 500, 1000} gives v * 256 / 1000 limited to 255: {0, 128, 255}.
TEST_F(OverlayMore, PasteFitStretchesInt32IntoInt32) {
    ComImage src = makeImage(&h.heap, 3, 1, COM_FMT_INT32), dst = makeImage(&h.heap, 3, 1, COM_FMT_INT32);
    const int32_t in[3] = {0, 500, 1000};
    memcpy(src.plane0, in, sizeof in);
    for (int i = 0; i < 3; ++i) reinterpret_cast<int32_t*>(dst.plane0)[i] = 7;
    ASSERT_EQ(Overlay_pasteFit(&dst, nullptr, &src, nullptr), 0u);
    const int32_t want[3] = {0, 128, 255};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reinterpret_cast<int32_t*>(dst.plane0)[i], want[i]) << i;
    ComImage_destroy(&src);
    ComImage_destroy(&dst);
}

// Packed 4:2:2 (Y0 U Y1 V) into planar 4:2:0: luma of every pixel; chroma (x / 2, y / 2) from the
// even source row 2 (y / 2). Source samples: Y = x + 20 y, U = 10 y + pair, V = 100 + 10 y + pair.
TEST_F(OverlayMore, ConvertPacked422To420TakesChromaFromEvenRows) {
    const int W = 4, H = 6;
    ComImage src = makeImage(&h.heap, W, H, COM_FMT_YUV422_YUYV), dst = makeImage(&h.heap, W, H, COM_FMT_YUV420_PLANAR);
    for (int y = 0; y < H; ++y)
        for (int pair = 0; pair < W / 2; ++pair) {
            uint8_t* g = src.plane0 + (size_t)y * src.stride0 + 4 * pair;
            g[0] = (uint8_t)(2 * pair + 20 * y);
            g[1] = (uint8_t)(10 * y + pair);
            g[2] = (uint8_t)(2 * pair + 1 + 20 * y);
            g[3] = (uint8_t)(100 + 10 * y + pair);
        }
    ASSERT_EQ(Overlay_convertImage(&dst, &src), 0u);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) EXPECT_EQ(dst.plane0[(size_t)y * dst.stride0 + x], x + 20 * y) << x << "," << y;
    for (int r = 0; r < (H + 1) / 2; ++r)
        for (int c = 0; c < W / 2; ++c) {
            EXPECT_EQ(dst.plane1[(size_t)r * dst.stride1 + c], 10 * (2 * r) + c) << r << "," << c;
            EXPECT_EQ(dst.plane2[(size_t)r * dst.stride2 + c], 100 + 10 * (2 * r) + c) << r << "," << c;
        }
    ComImage_destroy(&src);
    ComImage_destroy(&dst);
}

TEST_F(OverlayMore, FillRectangles) {
    ComImage p420 = makeImage(&h.heap, 8, 4, COM_FMT_YUV420_PLANAR);
    ASSERT_EQ(Overlay_fillRectYuv(&p420, nullptr, 50, 60, 70), 0u);
    EXPECT_EQ(p420.plane0[3 * p420.stride0 + 7], 50);
    EXPECT_EQ(p420.plane1[1 * p420.stride1 + 3], 60);
    EXPECT_EQ(p420.plane2[0], 70);
    ComImage rgb = makeImage(&h.heap, 4, 4, COM_FMT_RGB888);
    memset(rgb.plane0, 0, (size_t)rgb.stride0 * 4);
    int r[4] = {-3, 1, 2, 9};
    ASSERT_EQ(Overlay_fillRectRgb(&rgb, r, 1, 2, 3), 0u);
    EXPECT_EQ(rgb.plane0[1 * rgb.stride0 + 3], 1);
    EXPECT_EQ(rgb.plane0[1 * rgb.stride0 + 5], 3);
    EXPECT_EQ(rgb.plane0[1 * rgb.stride0 + 6], 0);
    EXPECT_EQ(rgb.plane0[0], 0);
}

}  // namespace

namespace {

// The samples of a pixel of a YUV-family image by the plane layout, written independently of the
// overlay's own lookup.
struct Yuv {
    int y, u, v;
};
Yuv yuvOf(const ComImage& im, int x, int y) {
    const int f = im.format;
    const uint8_t* p0 = im.plane0 + (size_t)y * im.stride0;
    switch (f) {
        case COM_FMT_YUV420_PLANAR:
            return {p0[x], im.plane1[(y / 2) * im.stride1 + x / 2], im.plane2[(y / 2) * im.stride2 + x / 2]};
        case COM_FMT_YUV422_PLANAR:
            return {p0[x], im.plane1[y * im.stride1 + x / 2], im.plane2[y * im.stride2 + x / 2]};
        case COM_FMT_YUV420_SEMIPLANAR:
        case COM_FMT_YVU420_SEMIPLANAR: {
            const uint8_t* c = im.plane1 + (y / 2) * im.stride1 + (x / 2) * 2;
            return f == COM_FMT_YUV420_SEMIPLANAR ? Yuv{p0[x], c[0], c[1]} : Yuv{p0[x], c[1], c[0]};
        }
        case COM_FMT_YUV444_YUV: return {p0[3 * x], p0[3 * x + 1], p0[3 * x + 2]};
        default: ADD_FAILURE() << "format " << f; return {0, 0, 0};
    }
}

void fillAllPlanes(ComImage* im, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t bytes = ComImage_layoutInfo(im->width, im->height, im->format, 0);
    for (uint32_t i = 0; i < bytes; ++i) im->plane0[i] = (uint8_t)rng();  // planes follow plane 0 in one block
}

int floorShift15(int64_t v) { return (int)std::floor((double)v / 32768.0); }

}  // namespace

// Format pairs with direct paths: a 2:1 fitted paste (dst (i, j) takes src (2i, 2j)), each against
// the samples computed here from the plane layout and the conversion formula.
TEST_F(OverlayMore, PasteFitDirectPaths) {
    const int SW = 24, SH = 16, DW = 12, DH = 8;
    struct Pair {
        int32_t src, dst;
    };
    const Pair pairs[] = {{COM_FMT_RGB888, COM_FMT_RGB888}, {COM_FMT_RGBA8888, COM_FMT_RGBA8888},
                          {COM_FMT_YUV420_SEMIPLANAR, COM_FMT_YUV420_SEMIPLANAR},
                          {COM_FMT_YUV422_PLANAR, COM_FMT_YUV422_PLANAR}, {COM_FMT_UINT8, COM_FMT_RGB888},
                          {COM_FMT_UINT8, COM_FMT_BGR888}, {COM_FMT_UINT8, COM_FMT_YUV420_PLANAR},
                          {COM_FMT_YUV420_PLANAR, COM_FMT_BGR888}, {COM_FMT_YVU420_SEMIPLANAR, COM_FMT_RGB888},
                          {COM_FMT_YUV444_YUV, COM_FMT_RGB888}};
    for (const Pair& p : pairs) {
        SCOPED_TRACE(testing::Message() << p.src << " -> " << p.dst);
        ComImage src = makeImage(&h.heap, SW, SH, p.src), dst = makeImage(&h.heap, DW, DH, p.dst);
        fillAllPlanes(&src, 11 + p.src);
        fillAllPlanes(&dst, 99);
        ASSERT_EQ(Overlay_pasteFit(&dst, nullptr, &src, nullptr), 0u);
        for (int j = 0; j < DH; ++j)
            for (int i = 0; i < DW; ++i) {
                const int sx = 2 * i, sy = 2 * j;
                const uint8_t* d = dst.plane0 + (size_t)j * dst.stride0;
                const uint8_t* s = src.plane0 + (size_t)sy * src.stride0;
                if (p.src == p.dst && (p.src == COM_FMT_RGB888 || p.src == COM_FMT_RGBA8888)) {
                    const int n = p.src == COM_FMT_RGB888 ? 3 : 4;
                    ASSERT_EQ(memcmp(d + n * i, s + n * sx, n), 0) << i << "," << j;
                } else if (p.src == p.dst) {
                    // Luma per pixel; a chroma sample shared by several pixels keeps the last one written.
                    const Yuv got = yuvOf(dst, i, j), want = yuvOf(src, sx, sy);
                    ASSERT_EQ(got.y, want.y) << i << "," << j;
                    const bool lastOfBlock = (i & 1) && (p.dst == COM_FMT_YUV422_PLANAR || (j & 1));
                    if (lastOfBlock) {
                        ASSERT_EQ(got.u, want.u) << i << "," << j;
                        ASSERT_EQ(got.v, want.v) << i << "," << j;
                    }
                } else if (p.src == COM_FMT_UINT8 && p.dst != COM_FMT_YUV420_PLANAR) {
                    for (int k = 0; k < 3; ++k) ASSERT_EQ(d[3 * i + k], s[sx]);
                } else if (p.src == COM_FMT_UINT8) {
                    const Yuv got = yuvOf(dst, i, j);
                    ASSERT_EQ(got.y, s[sx]);
                    ASSERT_EQ(got.u, 128);
                    ASSERT_EQ(got.v, 128);
                } else {
                    const Yuv c = yuvOf(src, sx, sy);
                    auto lim = [](int v) { return std::min(255, std::max(0, v)); };
                    const int r = lim(c.y + floorShift15((int64_t)(c.v - 128) * 45941));
                    const int g = lim(c.y - floorShift15((int64_t)(c.u - 128) * 11272 + (int64_t)(c.v - 128) * 23396));
                    const int b = lim(c.y + floorShift15((int64_t)(c.u - 128) * 58065));
                    const int want[3] = {p.dst == COM_FMT_RGB888 ? r : b, g, p.dst == COM_FMT_RGB888 ? b : r};
                    for (int k = 0; k < 3; ++k) ASSERT_EQ(d[3 * i + k], want[k]) << i << "," << j << " channel " << k;
                }
            }
        ComImage_destroy(&src);
        ComImage_destroy(&dst);
    }
    // The scaled paste repeats grey values into RGB as well.
    ComImage g = makeImage(&h.heap, 8, 8), rgb = makeImage(&h.heap, 4, 4, COM_FMT_BGR888);
    fillAllPlanes(&g, 3);
    ASSERT_EQ(Overlay_pasteScaled(&rgb, nullptr, &g, nullptr), 0u);
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(rgb.plane0[j * rgb.stride0 + 3 * i + k], g.plane0[(2 * j) * g.stride0 + 2 * i]);
}
