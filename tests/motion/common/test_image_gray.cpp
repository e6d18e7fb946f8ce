#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "motion/common/ComImage.h"

namespace {

struct GrayFixture : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(8 << 20);
    ComHeap heap{};
    ComImage dst{};
    void SetUp() override {
        ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
        ComImage_construct(&dst, &heap);
    }
    void TearDown() override {
        ComImage_destroy(&dst);
        EXPECT_EQ(ComHeap_finalize(&heap), 0u);
    }
    // An external source over test memory with a padded stride.
    ComImage source(std::vector<uint8_t>& mem, int32_t w, int32_t h, int32_t format, int32_t stride) {
        ComImage s;
        ComImage_construct(&s, &heap);
        ComImagePlanes p = {{mem.data(), mem.data(), mem.data()}, {stride, stride, stride}};
        EXPECT_EQ(ComImage_setLayout(&s, w, h, &p, format), 0u);
        return s;
    }
    uint8_t out(int x, int y) const { return dst.plane0[y * dst.stride0 + x]; }
};

TEST_F(GrayFixture, DispatchAndArguments) {
    std::vector<uint8_t> mem(64 * 16, 9);
    ComImage s = source(mem, 16, 16, 3, 64);
    int32_t rect[4] = {0, 0, 16, 16};
    EXPECT_EQ(ComImage_convert(&dst, &s, rect, 0), 0x80000001u);
    EXPECT_EQ(ComImage_convert(&dst, &s, rect, 1), 0x80000010u);  // BGR888 has no converter
    s.format = 2;
    EXPECT_EQ(ComImage_convert(&dst, &s, rect, 1), 0u);
    for (int32_t f : {0, 39, 61, 62, 63, 65, 66, 67, 68, 69, 70, 71, 72, -1}) {
        s.format = f;
        EXPECT_EQ(ComImage_convert(&dst, &s, rect, 1), 0x80000010u) << f;
    }
    s.format = 60;
    int32_t outside[4] = {0, 0, 17, 16};
    EXPECT_EQ(ComImage_convert(&dst, &s, outside, 1), 0x80000001u);
    int32_t empty[4] = {3, 3, 3, 9};
    EXPECT_EQ(ComImage_convert(&dst, &s, empty, 1), 0u);
    EXPECT_EQ(dst.width, 0);
}

// The rectangle is checked before the output size is formed: 0 <= left <= right <= width and
// 0 <= top <= bottom <= height (for a negative factor the mirrored form -1 <= right <= left < width,
// -1 <= bottom <= top < height). A refused rectangle leaves the destination as it was (here the
// 16x16 result of a whole-image crop); an accepted empty one gives an empty image and 0, also from
// a source without plane 0, since it reads no sample. The table runs over a UINT8, an RGBA and a
// Bayer source, which reach the two frames of the converters.
TEST_F(GrayFixture, RectangleCheckedBeforeTheOutputSize) {
    struct Row {
        int32_t rect[4];
        int32_t scale;
        uint32_t status;
        int32_t w, h;                // output size when accepted
        bool withoutPlane0 = false;  // the source has no plane 0
    };
    const Row rows[] = {
        {{10, 0, 5, 10}, 1, 0x80000001u, 0, 0},    // inverted: W would be -5
        {{-5, 0, -5, 10}, 1, 0x80000001u, 0, 0},   // empty but left of the image
        {{0, -1, 4, 4}, 1, 0x80000001u, 0, 0},     // above the image
        {{0, 4, 4, 3}, 2, 0x80000001u, 0, 0},      // bottom above top
        {{0, 0, 16, 17}, 5, 0x80000001u, 0, 0},    // one row below the image
        {{5, 5, 8, 8}, -1, 0x80000001u, 0, 0},     // not mirrored although the factor is negative
        {{16, 15, -1, -1}, -1, 0x80000001u, 0, 0}, // mirrored start one column past the image
        {{3, 3, 3, 9}, 1, 0u, 0, 6},               // empty, inside: 0 x 6
        {{16, 16, 16, 16}, 1, 0u, 0, 0},           // empty at the far corner
        {{0, 0, 1, 16}, 2, 0u, 0, 8},              // one column at factor 2: 0 x 8
        {{5, 5, 5, 5}, -2, 0u, 0, 0},              // empty mirrored
        {{15, 15, -1, -1}, -1, 0u, 16, 16},        // the whole image mirrored
        {{2, 1, 16, 16}, 3, 0u, 4, 5},             // (14 / 3) x (15 / 3)
        {{3, 3, 9, 3}, 1, 0u, 6, 0, true},           // no row: no sample is read, no plane needed
        {{3, 3, 3, 9}, 1, 0u, 0, 6, true},           // no column: likewise
        {{3, 3, 9, 4}, 1, 0x80000001u, 0, 0, true},  // one row of 6 samples needs plane 0
    };
    std::vector<uint8_t> mem(64 * 16, 9);
    for (int32_t format : {60, 4, 40}) {
        ComImage s = source(mem, 16, 16, format, 64);
        for (const Row& r : rows) {
            const int32_t whole[4] = {0, 0, 16, 16};
            ASSERT_EQ(ComImage_convert(&dst, &s, whole, 1), 0u);
            ASSERT_EQ(dst.width, 16);
            // The Bayer converters take no negative factor at all.
            const uint32_t want = format == 40 && r.scale < 0 ? 0x80000001u : r.status;
            ComImage from = s;
            if (r.withoutPlane0) from.plane0 = nullptr;
            EXPECT_EQ(ComImage_convert(&dst, &from, r.rect, r.scale), want)
                << format << ": " << r.rect[0] << "," << r.rect[1] << "," << r.rect[2] << "," << r.rect[3] << " / "
                << r.scale;
            EXPECT_EQ(dst.width, want ? 16 : r.w) << format;
            EXPECT_EQ(dst.height, want ? 16 : r.h) << format;
        }
    }
}

TEST_F(GrayFixture, WorkedValues) {
    // Factor 2 takes the top-left and bottom-right pixels of each block.
    std::vector<uint8_t> m = {10, 20, 30, 41};
    ComImage s = source(m, 2, 2, 60, 2);
    int32_t r2[4] = {0, 0, 2, 2};
    ASSERT_EQ(ComImage_convert(&dst, &s, r2, 2), 0u);
    EXPECT_EQ(out(0, 0), 25);
    // 101 x 51 at factor 2 gives 50 x 25.
    std::vector<uint8_t> big(101 * 51, 1);
    ComImage b = source(big, 101, 51, 60, 101);
    int32_t rb[4] = {0, 0, 101, 51};
    ASSERT_EQ(ComImage_convert(&dst, &b, rb, 2), 0u);
    EXPECT_EQ(dst.width, 50);
    EXPECT_EQ(dst.height, 25);
    // UINT16 takes the high byte; factor 2 averages first.
    std::vector<uint8_t> w16 = {0xFF, 0x12, 0x00, 0x01, 0x00, 0x00, 0x01, 0x01};
    ComImage s16 = source(w16, 2, 2, 64, 4);
    int32_t r1[4] = {0, 0, 1, 1};
    ASSERT_EQ(ComImage_convert(&dst, &s16, r1, 1), 0u);
    EXPECT_EQ(out(0, 0), 0x12);
    w16 = {0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x01, 0x01};
    ASSERT_EQ(ComImage_convert(&dst, &s16, r2, 2), 0u);
    EXPECT_EQ(out(0, 0), 0x01);
    // 10-bit samples: rounding and saturation.
    const uint16_t tenBit[] = {1, 2, 1021, 1022, 1023, 5, 6};
    const uint8_t want[] = {0, 1, 255, 255, 255, 1, 2};
    std::vector<uint8_t> y10(14);
    memcpy(y10.data(), tenBit, 14);
    ComImage s10 = source(y10, 7, 1, 37, 14);
    int32_t r7[4] = {0, 0, 7, 1};
    ASSERT_EQ(ComImage_convert(&dst, &s10, r7, 1), 0u);
    for (int i = 0; i < 7; ++i) EXPECT_EQ(out(i, 0), want[i]) << tenBit[i];
    // RGBA family: the green byte of each order.
    std::vector<uint8_t> px = {10, 11, 12, 13};
    for (auto fc : {std::pair<int, int>{9, 11}, {15, 12}, {4, 11}, {6, 10}}) {
        ComImage sr = source(px, 1, 1, fc.first, 4);
        ASSERT_EQ(ComImage_convert(&dst, &sr, r1, 1), 0u);
        EXPECT_EQ(out(0, 0), fc.second) << fc.first;
    }
    // Packed UYVY with an odd left edge starts one column to the left.
    std::vector<uint8_t> uyvy = {100, 1, 101, 2, 102, 3, 103, 4};
    ComImage su = source(uyvy, 4, 1, 21, 8);
    int32_t r3[4] = {3, 0, 4, 1};
    ASSERT_EQ(ComImage_convert(&dst, &su, r3, 1), 0u);
    EXPECT_EQ(out(0, 0), 3);
    // RGB565 pure green and RGB888.
    std::vector<uint8_t> g565 = {0xE0, 0x07};
    ComImage s565 = source(g565, 1, 1, 1, 2);
    ASSERT_EQ(ComImage_convert(&dst, &s565, r1, 1), 0u);
    EXPECT_EQ(out(0, 0), 252);
    std::vector<uint8_t> rgb = {10, 200, 30};
    ComImage s888 = source(rgb, 1, 1, 2, 3);
    ASSERT_EQ(ComImage_convert(&dst, &s888, r1, 1), 0u);
    EXPECT_EQ(out(0, 0), 200);
}

TEST_F(GrayFixture, FactorFourReadsOnlyFourPixels) {
    std::vector<uint8_t> m(16, 200);
    m[0] = 4;
    m[2] = 8;
    m[8] = 12;
    m[10] = 16;
    ComImage s = source(m, 4, 4, 60, 4);
    int32_t r[4] = {0, 0, 4, 4};
    ASSERT_EQ(ComImage_convert(&dst, &s, r, 4), 0u);
    EXPECT_EQ(out(0, 0), 10);
    ASSERT_EQ(ComImage_scaleGrayFromUint8Basic(&dst, &s, r, 4), 0u);
    EXPECT_EQ(out(0, 0), 4);  // the basic converter takes one sample
}

TEST_F(GrayFixture, BayerSitePatterns) {
    // 10-bit unpacked RGGB, factor 1: pairs take the green among their two columns.
    std::vector<uint16_t> s10(8 * 2);
    for (int i = 0; i < 16; ++i) s10[i] = static_cast<uint16_t>(4 * (i + 1));
    std::vector<uint8_t> m(32);
    memcpy(m.data(), s10.data(), 32);
    ComImage s = source(m, 8, 2, 44, 16);
    int32_t r[4] = {0, 0, 8, 2};
    ASSERT_EQ(ComImage_convert(&dst, &s, r, 1), 0u);
    EXPECT_EQ(out(0, 0), s10[1] >> 2);
    EXPECT_EQ(out(1, 0), s10[1] >> 2);
    EXPECT_EQ(out(0, 1), s10[8] >> 2);
    EXPECT_EQ(out(1, 1), s10[8] >> 2);
    // 16-bit GRBG at factor 2: the two greens of the block.
    std::vector<uint16_t> s16 = {0x1000, 7, 7, 0x3000};
    std::vector<uint8_t> m16(8);
    memcpy(m16.data(), s16.data(), 8);
    ComImage b16 = source(m16, 2, 2, 57, 4);
    int32_t r2[4] = {0, 0, 2, 2};
    ASSERT_EQ(ComImage_convert(&dst, &b16, r2, 2), 0u);
    EXPECT_EQ(out(0, 0), ((0x1000 + 0x3000) >> 1) >> 8);
    // A 10-bit container holding 0x0800 writes the low 8 bits of 0x200.
    std::vector<uint16_t> over = {7, 0x0800};
    std::vector<uint8_t> mo(4);
    memcpy(mo.data(), over.data(), 4);
    ComImage so = source(mo, 2, 1, 44, 4);
    int32_t r1[4] = {0, 0, 2, 1};
    ASSERT_EQ(ComImage_convert(&dst, &so, r1, 1), 0u);
    EXPECT_EQ(out(0, 0), 0);
    // Packed 10-bit RGGB factor 1: each pixel itself when green, else its right neighbour.
    std::vector<uint8_t> pk(2 * 10);
    for (int row = 0; row < 2; ++row)
        for (int g = 0; g < 2; ++g) {
            for (int k = 0; k < 4; ++k) pk[row * 10 + g * 5 + k] = static_cast<uint8_t>(row * 100 + g * 4 + k);
            pk[row * 10 + g * 5 + 4] = 0xFF;
        }
    ComImage sp = source(pk, 8, 2, 48, 10);
    ASSERT_EQ(ComImage_convert(&dst, &sp, r, 1), 0u);
    const int row0[] = {1, 1, 3, 3, 5, 5, 7, 7};
    const int row1[] = {0, 2, 2, 4, 4, 6, 6, 7};
    for (int x = 0; x < 8; ++x) {
        EXPECT_EQ(out(x, 0), row0[x]) << x;
        EXPECT_EQ(out(x, 1), 100 + row1[x]) << x;  // the last one has no right neighbour inside
    }
    // 8-bit RGGB at factor 3.
    std::vector<uint8_t> b8(6 * 3);
    for (int i = 0; i < 18; ++i) b8[i] = static_cast<uint8_t>(i * 9);
    ComImage s8 = source(b8, 6, 3, 40, 6);
    int32_t r3[4] = {0, 0, 6, 3};
    ASSERT_EQ(ComImage_convert(&dst, &s8, r3, 3), 0u);
    auto S = [&](int x, int y) { return b8[y * 6 + x]; };
    EXPECT_EQ(out(0, 0), (S(1, 0) + S(0, 1) + S(2, 1) + S(1, 2)) >> 2);
    EXPECT_EQ(out(1, 0), (S(3, 0) + S(5, 0) + S(3, 2) + S(5, 2)) >> 2);
}

// Independent per-pixel model of the sampling table for the 8-bit, 16-bit and RGBA families.
uint32_t modelSample(const std::vector<uint8_t>& m, int fmt, int stride, int X, int Y) {
    const uint8_t* row = m.data() + Y * stride;
    if (fmt == 60 || fmt == 27) return row[X];
    if (fmt == 64) return row[2 * X] | (row[2 * X + 1] << 8);
    if (fmt == 9) return row[4 * X + 1];
    // YUYV
    return row[(X / 2) * 4 + (X % 2 ? 2 : 0)];
}
uint8_t modelOut(int fmt, uint32_t m) { return fmt == 64 ? static_cast<uint8_t>(m >> 8) : static_cast<uint8_t>(m); }

TEST_F(GrayFixture, RandomisedAgainstModel) {
    std::mt19937 rng(99);
    const int fmts[] = {60, 27, 64, 9, 16};
    for (int iter = 0; iter < 300; ++iter) {
        int fmt = fmts[iter % 5];
        int w = 8 + rng() % 40, h = 8 + rng() % 30;
        int bpp = fmt == 64 ? 2 : (fmt == 9 ? 4 : (fmt == 16 ? 2 : 1));
        int stride = w * bpp + static_cast<int>(rng() % 9);
        std::vector<uint8_t> m(static_cast<size_t>(stride) * h);
        for (auto& b : m) b = static_cast<uint8_t>(rng());
        ComImage s = source(m, w, h, fmt, stride);
        int scale = static_cast<int>(rng() % 7) + 1;
        if (iter % 11 == 0) scale = -2;
        int32_t rect[4];
        if (scale > 0) {
            rect[0] = rng() % (w / 2);
            rect[1] = rng() % (h / 2);
            rect[2] = rect[0] + static_cast<int32_t>(rng() % (w - rect[0] + 1));
            rect[3] = rect[1] + static_cast<int32_t>(rng() % (h - rect[1] + 1));
        } else {
            rect[0] = w - 1 - static_cast<int32_t>(rng() % (w / 2));
            rect[1] = h - 1 - static_cast<int32_t>(rng() % (h / 2));
            rect[2] = static_cast<int32_t>(rng() % (rect[0] + 1)) - 1;
            rect[3] = static_cast<int32_t>(rng() % (rect[1] + 1)) - 1;
        }
        ASSERT_EQ(ComImage_convert(&dst, &s, rect, scale), 0u);
        int W = (rect[2] - rect[0]) / scale, H = (rect[3] - rect[1]) / scale;
        ASSERT_EQ(dst.width, std::max(W, 0));
        ASSERT_EQ(dst.height, std::max(H, 0));
        int X0 = fmt == 16 ? (rect[0] & ~1) : rect[0], Y0 = rect[1];
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) {
                uint32_t v;
                auto L = [&](int X, int Y) { return modelSample(m, fmt, stride, X, Y); };
                if (scale == 1) v = L(X0 + x, Y0 + y);
                else if (scale == 2) v = (L(X0 + 2 * x, Y0 + 2 * y) + L(X0 + 2 * x + 1, Y0 + 2 * y + 1)) / 2;
                else if (scale == 3 || scale == 4) {
                    int X = X0 + scale * x, Y = Y0 + scale * y;
                    v = (L(X, Y) + L(X + 2, Y) + L(X, Y + 2) + L(X + 2, Y + 2)) / 4;
                } else v = L(X0 + scale * x, Y0 + scale * y);
                ASSERT_EQ(out(x, y), modelOut(fmt, v)) << "fmt " << fmt << " scale " << scale << " at " << x << "," << y;
            }
    }
}

}  // namespace
