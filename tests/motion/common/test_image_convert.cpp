/*
 * Tests for the ComImageConvert conversions. They cover RGB565 and RGB888, RGBA, YUV 4:2:0, 4:2:2
 * and 4:4:4 in planar, semiplanar and packed layouts, 10-bit depth and packing, and Bayer mosaic
 * and demosaic. Each test builds images with make(), which allocates from the fixture's 16 MiB
 * heap and records each image so TearDown can destroy it before ComHeap_finalize must return 0.
 * The tests check worked pixel values. They also check the entry rules: a same-format call leaves
 * the destination untouched, and unsupported formats or mismatched destinations are refused.
 * Rectangle variants write their aligned rectangle back into the caller's array.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "motion/common/ComImageConvert.h"

namespace {

struct ConvFixture : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(16 << 20);
    ComHeap heap{};
    // Images returned by make(), destroyed and deleted in TearDown so that nothing is left on the
    // heap when it is finalized.
    std::vector<ComImage*> owned;
    void SetUp() override { ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u); }
    void TearDown() override {
        for (ComImage* i : owned) {
            ComImage_destroy(i);
            delete i;
        }
        EXPECT_EQ(ComHeap_finalize(&heap), 0u);
    }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that
    // return void.
    ComImage* make(int32_t w, int32_t h, int32_t fmt, uint8_t fill = 0) {
        ComImage* i = new ComImage;
        ComImage_construct(i, &heap);
        EXPECT_EQ(ComImage_create(i, w, h, nullptr, fmt), 0u);
        // Fills layoutInfo query-0 bytes starting at plane0. The null check skips images whose
        // create produced no plane.
        if (i->plane0) memset(i->plane0, fill, ComImage_layoutInfo(w, h, fmt, 0));
        owned.push_back(i);
        return i;
    }
    // Returns the address of byte xb (a byte offset, not a pixel index) in row y of plane p.
    static uint8_t* px(ComImage* im, int p, int xb, int y) {
        uint8_t* b = p == 0 ? im->plane0 : (p == 1 ? im->plane1 : im->plane2);
        int s = p == 0 ? im->stride0 : (p == 1 ? im->stride1 : im->stride2);
        return b + y * s + xb;
    }
    // Assumes three bytes per pixel in plane0, in R, G, B order.
    static void setRgb(ComImage* im, int x, int y, int r, int g, int b) {
        uint8_t* p = px(im, 0, 3 * x, y);
        p[0] = static_cast<uint8_t>(r);
        p[1] = static_cast<uint8_t>(g);
        p[2] = static_cast<uint8_t>(b);
    }
};

TEST_F(ConvFixture, Rgb565Repacking) {
    ComImage* s = make(2, 1, 1);
    ComImage* d = make(2, 1, 2);
    uint16_t words[2] = {0xFFFF, 0x0841};
    memcpy(s->plane0, words, 4);
    // Expansion shifts without copying the top bits into the low bits. So 0xFFFF gives 31<<3 =
    // 248, 63<<2 = 252 and 248, and 0x0841 (1, 2, 1) gives 8, 8, 8.
    ASSERT_EQ(ComImage_rgb565ToRgb888(d, s), 0u);
    const uint8_t want[6] = {248, 252, 248, 8, 8, 8};
    EXPECT_EQ(memcmp(d->plane0, want, 6), 0);
    setRgb(d, 0, 0, 255, 255, 255);
    setRgb(d, 1, 0, 8, 4, 8);
    // Packing truncates: 8>>3 = 1, 4>>2 = 1 and 8>>3 = 1 give (1<<11)|(1<<5)|1 = 0x0821.
    ASSERT_EQ(ComImage_rgb888ToRgb565(s, d), 0u);
    memcpy(words, s->plane0, 4);
    EXPECT_EQ(words[0], 0xFFFF);
    EXPECT_EQ(words[1], 0x0821);
}

TEST_F(ConvFixture, EntryRules) {
    ComImage* rgb = make(4, 2, 2, 7);
    ComImage* out = make(4, 2, 2, 9);
    EXPECT_EQ(ComImage_convertToRgb888(out, rgb), 0u);
    EXPECT_EQ(out->plane0[0], 9);  // same format: untouched
    ComImage* yvu444 = make(4, 2, 31);
    // Format 31 is not a source this converter accepts, so it returns 0x80000010.
    EXPECT_EQ(ComImage_convertToRgb888(out, yvu444), 0x80000010u);
    ComImage* r565 = make(4, 2, 1);
    ComImage* rgba = make(4, 2, 9, 100);
    EXPECT_EQ(ComImage_convertToRgb565(r565, rgba), 0u);
    // Here out (format 2) is not an RGB565 destination, so the call returns 0x80000001.
    EXPECT_EQ(ComImage_convertToRgb565(out, rgba), 0x80000001u);
    ComImage* uyvy = make(4, 2, 21);
    // Using one image as both source and destination is refused, as is a packed destination in a
    // different packed order.
    EXPECT_EQ(ComImage_convertToYuv422Packed(uyvy, uyvy), 0x80000001u);
    ComImage* yuyv = make(4, 2, 16);
    EXPECT_EQ(ComImage_convertToYuv422Packed(yuyv, uyvy), 0x80000001u);
    // A destination too small for the source is refused, not overrun.
    ComImage* tiny = make(2, 2, 2);
    EXPECT_EQ(ComImage_rgbaToRgb888(tiny, rgba), 0x80000001u);
}

TEST_F(ConvFixture, RgbaRectWritesOnlyTheRectangle) {
    ComImage* s = make(6, 2, 2, 50);
    ComImage* d = make(6, 2, 9, 0);
    int32_t rect[4] = {2, 0, 5, 2};
    // Only x from 2 to 4 get alpha 255. x1 = 5 is exclusive, and the rest of the zero-filled
    // destination stays 0.
    ASSERT_EQ(ComImage_rgb888ToRgbaRect(d, s, rect), 0u);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(px(d, 0, 4 * x, y)[3], (x >= 2 && x < 5) ? 255 : 0) << x;
}

TEST_F(ConvFixture, RgbToYuvWorkedValues) {
    // Q15 (4:2:2) single pixel and Q8 (4:2:0) for pure red, white and black.
    ComImage* s = make(1, 1, 2);
    setRgb(s, 0, 0, 255, 0, 0);
    ComImage* p422 = make(1, 1, 24);
    ASSERT_EQ(ComImage_rgb888ToYuv422Planar(p422, s), 0u);
    // For pure red the fixed-point paths differ by one unit: the Q15 4:2:2 path gives Y 76 and U
    // 84, the Q8 4:2:0 path gives 77 and 85. V saturates at 255 in both.
    EXPECT_EQ(p422->plane0[0], 76);
    EXPECT_EQ(p422->plane1[0], 84);
    EXPECT_EQ(p422->plane2[0], 255);
    ComImage* p420 = make(1, 1, 26);
    ASSERT_EQ(ComImage_rgb888ToYuv420Planar(p420, s), 0u);
    EXPECT_EQ(p420->plane0[0], 77);
    EXPECT_EQ(p420->plane1[0], 85);
    EXPECT_EQ(p420->plane2[0], 255);
    for (int v : {0, 255}) {
        setRgb(s, 0, 0, v, v, v);
        ASSERT_EQ(ComImage_rgb888ToYuv422Planar(p422, s), 0u);
        ASSERT_EQ(ComImage_rgb888ToYuv420Planar(p420, s), 0u);
        // White and black keep their luma exactly and give neutral chroma of 128.
        EXPECT_EQ(p422->plane0[0], v);
        EXPECT_EQ(p420->plane0[0], v);
        EXPECT_EQ(p422->plane1[0], 128);
        EXPECT_EQ(p420->plane2[0], 128);
    }
    // The 4:2:0 rectangle is aligned and written back.
    ComImage* src = make(12, 8, 2, 30);
    ComImage* dst = make(12, 8, 27);
    int32_t rect[4] = {3, 1, 9, 5};
    ASSERT_EQ(ComImage_rgb888ToYuv420SemiplanarRect(dst, src, rect), 0u);
    // x0 and y0 are rounded down to even, and so are x1 and y1 (9 to 8, 5 to 4). The rectangle is
    // changed in place, so it must be a writable array.
    EXPECT_EQ(rect[0], 2);
    EXPECT_EQ(rect[1], 0);
    EXPECT_EQ(rect[2], 8);
    EXPECT_EQ(rect[3], 4);
    // A 5-pixel row into 4:2:2 planar: pixel 4's chroma from itself alone.
    ComImage* five = make(5, 1, 2);
    for (int x = 0; x < 4; ++x) setRgb(five, x, 0, 0, 0, 0);
    setRgb(five, 4, 0, 255, 0, 0);
    ComImage* d5 = make(5, 1, 24);
    ASSERT_EQ(ComImage_rgb888ToYuv422Planar(d5, five), 0u);
    // Chroma pair 2 holds only pixel 4, so it gets red's 84 and 255. Pair 1 covers two black
    // pixels and gives 128.
    EXPECT_EQ(d5->plane1[2], 84);
    EXPECT_EQ(d5->plane2[2], 255);
    EXPECT_EQ(d5->plane1[1], 128);
    // Packed output into a non-packed destination: refused, nothing written.
    ComImage* wrong = make(4, 2, 26, 0x5A);
    // The rect reused here was already aligned by the call above. Format 26 is planar, so the
    // packed writer returns 0x80000010 before writing anything, and plane0 keeps 0x5A.
    EXPECT_EQ(ComImage_rgb888ToYuv422PackedRect(wrong, src, rect), 0x80000010u);
    EXPECT_EQ(wrong->plane0[0], 0x5A);
}

TEST_F(ConvFixture, RgbaToYuvWorkedValues) {
    ComImage* red = make(2, 2, 4);
    ComImage* blue = make(2, 2, 4);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x) {
            uint8_t* r = px(red, 0, 4 * x, y);
            r[0] = 0, r[1] = 0, r[2] = 255, r[3] = 255;  // BGRA
            uint8_t* b = px(blue, 0, 4 * x, y);
            b[0] = 255, b[1] = 0, b[2] = 0, b[3] = 255;
        }
    ComImage* d = make(2, 2, 24);
    ASSERT_EQ(ComImage_rgbaToYuv422Planar(d, red), 0u);
    // The RGBA path gives the same red values as the RGB888 Q15 path. For blue, 0.114*255 ≈ 29
    // gives Y, and U saturates at 255.
    EXPECT_EQ(d->plane0[0], 76);
    EXPECT_EQ(d->plane1[0], 84);
    EXPECT_EQ(d->plane2[0], 255);
    ASSERT_EQ(ComImage_rgbaToYuv422Planar(d, blue), 0u);
    EXPECT_EQ(d->plane0[0], 29);
    EXPECT_EQ(d->plane1[0], 255);
    EXPECT_EQ(d->plane2[0], 107);
    // ARGB and BGRA sources of the same colours give the same output.
    std::mt19937 rng(5);
    ComImage* bgra = make(7, 5, 4);
    ComImage* argb = make(7, 5, 15);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 7; ++x) {
            uint8_t b = rng(), g = rng(), r = rng();
            uint8_t* p = px(bgra, 0, 4 * x, y);
            // Both formats get the same alpha, so this checks that only the byte order differs
            // between BGRA (4) and ARGB (15).
            p[0] = b, p[1] = g, p[2] = r, p[3] = 1;
            uint8_t* q = px(argb, 0, 4 * x, y);
            q[0] = 1, q[1] = r, q[2] = g, q[3] = b;
        }
    ComImage* o1 = make(7, 5, 27);
    ComImage* o2 = make(7, 5, 27);
    ASSERT_EQ(ComImage_rgbaToYuv420Semiplanar(o1, bgra), 0u);
    ASSERT_EQ(ComImage_rgbaToYuv420Semiplanar(o2, argb), 0u);
    EXPECT_EQ(memcmp(o1->plane0, o2->plane0, ComImage_layoutInfo(7, 5, 27, 0)), 0);
    // Width 5 into 4:2:0 planar: 3 chroma bytes a row, the third from pixel 4 alone.
    ComImage* w5 = make(5, 2, 4, 0);
    // Byte 16 is pixel 4 (4 pixels × 4 bytes), and byte 2 of a BGRA pixel is red.
    uint8_t* last = px(w5, 0, 16, 0);
    last[2] = 255;  // red
    ComImage* p420 = make(5, 2, 26, 0xEE);
    ASSERT_EQ(ComImage_rgbaToYuv420Planar(p420, w5), 0u);
    EXPECT_EQ(p420->plane1[2], 84);
    EXPECT_EQ(p420->plane2[2], 255);
    // The destination was filled with 0xEE, so 128 in chroma byte 0 shows that the all-black
    // pixels 0 and 1 were converted and written.
    EXPECT_EQ(p420->plane1[0], 128);
}

TEST_F(ConvFixture, YuvToRgbWorkedValues) {
    ComImage* s420 = make(2, 2, 26);
    ComImage* s422 = make(2, 1, 24);
    ComImage* d = make(2, 2, 2);
    // The expected values come in two columns. The 4:2:0 path (q7) and the 4:2:2 path (q15) round
    // differently, so a one-unit chroma offset can move a channel by one more in one path than in
    // the other.
    struct Case { int Y, U, V; int q7[3], q15[3]; } cases[] = {
        {128, 128, 128, {128, 128, 128}, {128, 128, 128}},
        {100, 128, 127, {99, 101, 100}, {98, 100, 100}},
        {100, 127, 128, {100, 100, 98}, {100, 100, 98}},
    };
    for (const Case& c : cases) {
        memset(s420->plane0, c.Y, 4);
        s420->plane1[0] = static_cast<uint8_t>(c.U);
        s420->plane2[0] = static_cast<uint8_t>(c.V);
        ASSERT_EQ(ComImage_yuv420PlanarToRgb888(d, s420), 0u);
        EXPECT_EQ(d->plane0[0], c.q7[0]) << c.Y << " " << c.U << " " << c.V;
        memset(s422->plane0, c.Y, 2);
        s422->plane1[0] = static_cast<uint8_t>(c.U);
        s422->plane2[0] = static_cast<uint8_t>(c.V);
        // A new destination on each pass. make() records it, so the fixture still frees it.
        ComImage* d1 = make(2, 1, 2);
        ASSERT_EQ(ComImage_yuv422PlanarToRgb888(d1, s422), 0u);
        EXPECT_EQ(d1->plane0[0], c.q15[0]);
        if (c.U == 127) {
            EXPECT_EQ(d->plane0[1], 100);   // Q7 green
            EXPECT_EQ(d1->plane0[1], 101);  // Q15 green
        }
    }
    // Saturation at both ends.
    memset(s420->plane0, 255, 4);
    s420->plane1[0] = 255;
    s420->plane2[0] = 128;
    ASSERT_EQ(ComImage_yuv420PlanarToRgb888(d, s420), 0u);
    // The results clamp at both ends. Y 255 with U 255 would pass 255 in blue, and Y 0 with U 0
    // would go below 0.
    EXPECT_EQ(d->plane0[2], 255);
    memset(s420->plane0, 0, 4);
    s420->plane1[0] = 0;
    ASSERT_EQ(ComImage_yuv420PlanarToRgb888(d, s420), 0u);
    EXPECT_EQ(d->plane0[2], 0);
    // Rectangle alignment written back.
    ComImage* big = make(6, 4, 27, 128);
    ComImage* out = make(6, 4, 2);
    int32_t rect[4] = {1, 1, 5, 3};
    ASSERT_EQ(ComImage_yuv420SemiplanarToRgb888Rect(out, big, rect), 0u);
    // {1,1,5,3} aligns to {0,0,4,2}, with every coordinate rounded down to even.
    EXPECT_EQ(rect[0], 0);
    EXPECT_EQ(rect[1], 0);
    EXPECT_EQ(rect[2], 4);
    EXPECT_EQ(rect[3], 2);
}

TEST_F(ConvFixture, SwappedChromaOrdersAgree) {
    std::mt19937 rng(7);
    ComImage* uv = make(9, 7, 27);
    ComImage* vu = make(9, 7, 29);
    uint32_t n = ComImage_layoutInfo(9, 7, 27, 0);
    for (uint32_t i = 0; i < n; ++i) uv->plane0[i] = static_cast<uint8_t>(rng());
    memcpy(vu->plane0, uv->plane0, n);
    // Swapping each UV byte pair in the 4 chroma rows (ceil(7/2)) and the 5 pairs (10 bytes) turns
    // the NV12 copy into NV21 with the same colours.
    for (int r = 0; r < 4; ++r)
        for (int x = 0; x < 10; x += 2) std::swap(px(vu, 1, x, r)[0], px(vu, 1, x, r)[1]);
    ComImage* a = make(9, 7, 2);
    ComImage* b = make(9, 7, 2);
    ASSERT_EQ(ComImage_yuv420SemiplanarToRgb888(a, uv), 0u);
    ASSERT_EQ(ComImage_yvu420SemiplanarToRgb888(b, vu), 0u);
    EXPECT_EQ(memcmp(a->plane0, b->plane0, ComImage_layoutInfo(9, 7, 2, 0)), 0);
    // NV12 to RGB against the double-precision full-range equations (within 1).
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) {
            // Pixel x reads its chroma pair at byte 2*(x/2) of chroma row y/2, the same sharing
            // the converter uses.
            double Y = px(uv, 0, x, y)[0], U = px(uv, 1, 2 * (x / 2), y / 2)[0] - 128.0,
                   V = px(uv, 1, 2 * (x / 2), y / 2)[1] - 128.0;
            double ref[3] = {Y + 1.402 * V, Y - 0.344136 * U - 0.714136 * V, Y + 1.772 * U};
            for (int k = 0; k < 3; ++k) {
                double want = std::min(255.0, std::max(0.0, ref[k]));
                EXPECT_NEAR(px(a, 0, 3 * x, y)[k], want, 1.51) << x << "," << y << " ch " << k;
            }
        }
}

TEST_F(ConvFixture, Yuv444RoundTripAndNearestResize) {
    std::mt19937 rng(9);
    ComImage* s = make(8, 8, 2);
    for (int i = 0; i < 8 * 8 * 3; ++i) s->plane0[i] = static_cast<uint8_t>(rng());
    ComImage* y = make(8, 8, 30);
    ComImage* back = make(8, 8, 2);
    // Format 30 is packed 4:4:4 at full resolution, so the round trip involves no subsampling.
    // Only fixed-point truncation and clamping move the values.
    ASSERT_EQ(ComImage_rgb888ToYuv444Packed(y, s), 0u);
    ASSERT_EQ(ComImage_yuv444PackedToRgb888(back, y), 0u);
    for (int i = 0; i < 8 * 8 * 3; ++i) {
        int a = s->plane0[i], b = back->plane0[i];
        // Truncating fixed point both ways: a few units off where chroma saturates.
        if (std::abs(a - b) > 4) ADD_FAILURE() << i << ": " << a << " vs " << b;
    }
    ComImage* small = make(4, 4, 2);
    int32_t rect[4] = {0, 0, 4, 4};
    // The rectangle {0,0,4,4} matches the 4x4 destination. The 8x8 source is sampled at every
    // second pixel, so small(xx,yy) must equal the full conversion at (2xx,2yy).
    ASSERT_EQ(ComImage_yuv444PackedToRgb888Rect(small, y, rect), 0u);
    ComImage* ref = make(8, 8, 2);
    ComImage_yuv444PackedToRgb888(ref, y);
    for (int yy = 0; yy < 4; ++yy)
        for (int xx = 0; xx < 4; ++xx) EXPECT_EQ(memcmp(px(small, 0, 3 * xx, yy), px(ref, 0, 6 * xx, 2 * yy), 3), 0);
}

TEST_F(ConvFixture, DepthAndPacking) {
    ComImage* u16 = make(1, 1, 64);
    ComImage* u8 = make(1, 1, 60);
    uint16_t w = 0xABCD;
    memcpy(u16->plane0, &w, 2);
    // 16 to 8 bits keeps the high byte, so 0xABCD gives 0xAB. 8 to 16 shifts left by 8, so 0xAB
    // gives 0xAB00.
    ASSERT_EQ(ComImage_uint16ToUint8(u8, u16), 0u);
    EXPECT_EQ(u8->plane0[0], 0xAB);
    ASSERT_EQ(ComImage_uint8ToUint16(u16, u8), 0u);
    memcpy(&w, u16->plane0, 2);
    EXPECT_EQ(w, 0xAB00);
    // 10-bit to 8-bit rounding and saturation.
    ComImage* t = make(4, 2, 37);
    ComImage* e = make(4, 2, 27);
    const uint16_t ys[4] = {1021, 1022, 5, 6};
    memcpy(t->plane0, ys, 8);
    // 10 to 8 bits rounds half up and then saturates. 1021/4 = 255.25 gives 255. 1022/4 = 255.5
    // would round to 256 and clamps to 255. 5/4 gives 1 and 6/4 = 1.5 gives 2.
    ASSERT_EQ(ComImage_yuv10ToYuv420Semiplanar(e, t), 0u);
    EXPECT_EQ(e->plane0[0], 255);
    EXPECT_EQ(e->plane0[1], 255);
    EXPECT_EQ(e->plane0[2], 1);
    EXPECT_EQ(e->plane0[3], 2);
    // Packing three samples a word, the remainder in a last word.
    ComImage* sp = make(4, 2, 37);
    const uint16_t s4[4] = {1, 2, 3, 4};
    memcpy(sp->plane0, s4, 8);
    ComImage* pk = make(4, 2, 39);
    ASSERT_EQ(ComImage_yuv10ToPacked10(pk, sp), 0u);
    uint32_t words[2];
    memcpy(words, pk->plane0, 8);
    // Samples are packed three to a 32-bit word, at bits 0, 10 and 20. A 4-sample row therefore
    // needs a second word holding only the fourth sample.
    EXPECT_EQ(words[0], 1u | (2u << 10) | (3u << 20));
    EXPECT_EQ(words[1], 4u);
    ComImage* sp2 = make(4, 2, 37);
    ASSERT_EQ(ComImage_packed10ToYuv10(sp2, pk), 0u);
    EXPECT_EQ(memcmp(sp2->plane0, sp->plane0, 8), 0);
    // 8-bit 255 packs to 1020; unpacking to 8 bits keeps the top 8 of the 10 bits.
    ComImage* e8 = make(4, 2, 27, 255);
    ASSERT_EQ(ComImage_yuv420SemiplanarToPacked10(pk, e8), 0u);
    memcpy(words, pk->plane0, 4);
    // 8 bits go to 10 by shifting left 2, so 255 becomes 1020. Unpacking shifts right 2, so 1023
    // and 1020 give 255 and 3 gives 0.
    EXPECT_EQ(words[0] & 0x3FF, 1020u);
    uint32_t custom = 1023u | (1020u << 10) | (3u << 20);
    memcpy(pk->plane0, &custom, 4);
    ASSERT_EQ(ComImage_packed10ToYuv420Semiplanar(e8, pk), 0u);
    EXPECT_EQ(e8->plane0[0], 255);
    EXPECT_EQ(e8->plane0[1], 255);
    EXPECT_EQ(e8->plane0[2], 0);
    // Random round trip of 10-bit samples through the packed layout is exact.
    std::mt19937 rng(3);
    ComImage* a = make(13, 7, 37);
    ComImage* p = make(13, 7, 39);
    ComImage* b = make(13, 7, 37);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) {
            uint16_t v = rng() & 0x3FF;
            memcpy(px(a, 0, 2 * x, y), &v, 2);
        }
    // The chroma plane has 4 rows (ceil(7/2)) of 14 samples, the width 13 rounded up to even. That
    // gives 28 bytes a row, against 26 for luma.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 14; ++x) {
            uint16_t v = rng() & 0x3FF;
            memcpy(px(a, 1, 2 * x, y), &v, 2);
        }
    ASSERT_EQ(ComImage_yuv10ToPacked10(p, a), 0u);
    ASSERT_EQ(ComImage_packed10ToYuv10(b, p), 0u);
    for (int y = 0; y < 7; ++y) EXPECT_EQ(memcmp(px(a, 0, 0, y), px(b, 0, 0, y), 26), 0);
    for (int y = 0; y < 4; ++y) EXPECT_EQ(memcmp(px(a, 1, 0, y), px(b, 1, 0, y), 28), 0);
}

TEST_F(ConvFixture, PackedAndSemiplanarRelayout) {
    ComImage* yuyv = make(4, 2, 16);
    const uint8_t rows[2][8] = {{10, 1, 11, 2, 12, 3, 13, 4}, {20, 5, 21, 6, 22, 7, 23, 8}};
    memcpy(px(yuyv, 0, 0, 0), rows[0], 8);
    memcpy(px(yuyv, 0, 0, 1), rows[1], 8);
    ComImage* nv12 = make(4, 2, 27);
    ASSERT_EQ(ComImage_yuv422PackedToYuv420Semiplanar(nv12, yuyv), 0u);
    // In YUYV the lumas are the even bytes, so row 1's fourth luma is 23.
    EXPECT_EQ(px(nv12, 0, 0, 1)[3], 23);
    // The NV12 chroma is taken from the second row of the pair (5, 6, 7), not averaged with row
    // 0's 1, 2, 3.
    EXPECT_EQ(px(nv12, 1, 0, 0)[0], 5);  // chroma from row 1
    EXPECT_EQ(px(nv12, 1, 0, 0)[1], 6);
    EXPECT_EQ(px(nv12, 1, 0, 0)[2], 7);
    ComImage* back = make(4, 2, 21);
    ASSERT_EQ(ComImage_yuv420SemiplanarToYuv422Packed(back, nv12), 0u);
    EXPECT_EQ(px(back, 0, 0, 0)[1], 10);  // UYVY: Y0 at byte 1
    EXPECT_EQ(px(back, 0, 0, 0)[0], 5);
    EXPECT_EQ(px(back, 0, 0, 1)[0], 5);  // both rows of the pair share the chroma
}

TEST_F(ConvFixture, MosaicAndDemosaic) {
    ComImage* rgb = make(5, 3, 2);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) setRgb(rgb, x, y, 10 * x + y, 100 + x, 200 + y);
    // The destination starts at 1x1 and is resized. The 5x3 source is cut to 4x2, because an odd
    // edge cannot hold a whole 2x2 Bayer cell.
    ComImage* m = make(1, 1, 41);  // GRBG
    ASSERT_EQ(ComImage_rgb24ToBayer8(m, rgb), 0u);
    EXPECT_EQ(m->width, 4);
    EXPECT_EQ(m->height, 2);
    // The colours set above are R = 10x+y, G = 100+x and B = 200+y. That gives G(0,0) = 100,
    // R(1,0) = 10, B(0,1) = 201 and G(1,1) = 101.
    EXPECT_EQ(px(m, 0, 0, 0)[0], 100);  // G of (0,0)
    EXPECT_EQ(px(m, 0, 1, 0)[0], 10);   // R of (1,0)
    EXPECT_EQ(px(m, 0, 0, 1)[0], 201);  // B of (0,1)
    EXPECT_EQ(px(m, 0, 1, 1)[0], 101);  // G of (1,1)
    ComImage* m16 = make(1, 1, 56);
    setRgb(rgb, 0, 0, 200, 0, 0);
    ASSERT_EQ(ComImage_rgb888ToBayer16(m16, rgb), 0u);
    uint16_t w;
    memcpy(&w, m16->plane0, 2);
    // Bayer16 stores the 8-bit value in the high byte: 200 << 8 = 51200.
    EXPECT_EQ(w, 51200);
    ComImage* wrongDst = make(2, 2, 60);
    EXPECT_EQ(ComImage_rgb24ToBayer8(wrongDst, rgb), 0x80000001u);
    // A uniform mosaic demosaics to a uniform grey image.
    ComImage* u = make(7, 5, 42, 77);
    ComImage* out = make(1, 1, 60);
    // Demosaic keeps the odd 7x5 size and retypes the 1x1 format-60 destination to RGB888. Each
    // row is 7*3 = 21 bytes, which the index below uses.
    ASSERT_EQ(ComImage_bayer8ToRgb888(out, u), 0u);
    EXPECT_EQ(out->format, 2);
    for (int i = 0; i < 7 * 5 * 3; ++i) ASSERT_EQ(out->plane0[(i / 21) * out->stride0 + i % 21], 77);
    // Mosaic of a uniform colour, then demosaic, gives the colour back.
    ComImage* flat = make(6, 4, 2);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) setRgb(flat, x, y, 30, 140, 220);
    // All four Bayer orders, 40 to 43, must give back the flat colour exactly.
    for (int f : {40, 41, 42, 43}) {
        ComImage* mm = make(1, 1, f);
        ASSERT_EQ(ComImage_rgb24ToBayer8(mm, flat), 0u);
        ComImage* rr = make(6, 4, 2);
        ASSERT_EQ(ComImage_bayer8ToRgb888(rr, mm), 0u);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 6; ++x) {
                EXPECT_EQ(px(rr, 0, 3 * x, y)[0], 30);
                EXPECT_EQ(px(rr, 0, 3 * x, y)[1], 140);
                EXPECT_EQ(px(rr, 0, 3 * x, y)[2], 220);
            }
    }
}

TEST_F(ConvFixture, WideDemosaicParameters) {
    ComImage* b = make(4, 4, 44);
    for (int i = 0; i < 16; ++i) {
        uint16_t v = 1023;
        memcpy(b->plane0 + (i / 4) * b->stride0 + 2 * (i % 4), &v, 2);
    }
    ComImage* o = make(1, 1, 2);
    // Format 44 stores 10-bit samples in 16-bit words. Full scale 1023 maps to 255 in every
    // channel, and 0 maps to 0.
    ASSERT_EQ(ComImage_bayerWideToRgb888(o, b), 0u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(o->plane0[i], 255);
    memset(b->plane0, 0, ComImage_layoutInfo(4, 4, 44, 0));
    ASSERT_EQ(ComImage_bayerWideToRgb888(o, b), 0u);
    EXPECT_EQ(o->plane0[0], 0);
    // A black level above the samples gives 0 before the matrix; a negative weight clamps at 0.
    for (int i = 0; i < 16; ++i) {
        uint16_t v = 500;
        memcpy(b->plane0 + (i / 4) * b->stride0 + 2 * (i % 4), &v, 2);
    }
    BayerColourParams prm;
    ComImage_defaultColourParams(&prm);
    prm.v[0] = 600 << 15;   // red black level 600
    prm.v[13] = -32768;     // green row takes -G
    ASSERT_EQ(ComImage_bayerWideToRgb888Params(o, b, &prm), 0u);
    EXPECT_EQ(o->plane0[0], 0);
    EXPECT_EQ(o->plane0[1], 0);
    // Blue keeps unit gain (32768 in Q15). 500*32768 = 16384000, and shifting right 17 (15 for
    // Q15, 2 for 10 to 8 bits) gives 125.
    EXPECT_EQ(o->plane0[2], (500 * 32768) >> 17);
    // Gains above 1.0 on 16-bit samples do not overflow.
    ComImage* b16 = make(2, 2, 56);
    for (int i = 0; i < 4; ++i) {
        uint16_t v = 65535;
        memcpy(b16->plane0 + (i / 2) * b16->stride0 + 2 * (i % 2), &v, 2);
    }
    ComImage_defaultColourParams(&prm);
    // A 4.0 gain on 65535 gives 65535*131072 ≈ 8.6e9, which is past 32 bits. Reading 255 shows the
    // result saturates instead of wrapping.
    prm.v[3] = prm.v[4] = prm.v[5] = 4 * 32768;
    ASSERT_EQ(ComImage_bayerWideToRgb888Params(o, b16, &prm), 0u);
    EXPECT_EQ(o->plane0[0], 255);
    EXPECT_EQ(o->plane0[1], 255);
}

}  // namespace
