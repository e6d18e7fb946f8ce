// 2x and 4x up-sampling: table examples, a naive per-pixel reference, OpenCV bilinear resize and
// the Wiener shrink rule.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/resample/UpSample.h"

namespace {

// Separable reference written per output pixel: source position (o + 0.5) / f - 0.5 with the
// fixed weights of the factor, replicated edges, each pass normalised (division toward zero).
template <typename T>
std::vector<T> NaiveUp(const std::vector<T>& s, int w, int h, int ch, int f) {
    // Returns the two source taps and weights for output index o. k is the source index, and ph is
    // the phase within the factor.
    auto taps = [f](int o, int n, int* a, int* b, int* wa, int* wb) {
        const int k = o / f, ph = o % f;
        // Factor 2 weights the neighbour 1 and the current sample 3, matching position (o + 0.5)/2
        // - 0.5. For example, o = 1 sits 0.25 past sample 0.
        static const int w2[2][2] = {{1, 3}, {1, 3}};  // weight of prev/next, cur
        static const int w4[4][2] = {{3, 5}, {1, 7}, {1, 7}, {3, 5}};
        // The low half of the phases takes the left neighbour and the high half the right. Factor
        // 4 uses 3/5 then 1/7 on the left, 1/7 then 3/5 on the right.
        const bool left = f == 2 ? ph == 0 : ph < 2;
        // Clamping the neighbour replicates edges. At o = 0, both taps are sample 0 and the value
        // passes through unchanged.
        const int nb = std::min(std::max(k + (left ? -1 : 1), 0), n - 1);
        *a = nb;
        *b = k;
        *wa = f == 2 ? w2[ph][0] : w4[ph][0];
        *wb = f == 2 ? w2[ph][1] : w4[ph][1];
    };
    // Each pass divides by its weight sum and truncates toward zero, so a value can lose up to one
    // unit per pass.
    const int d = f == 2 ? 4 : 8;
    const int W = f * w, H = f * h;
    std::vector<T> hz((size_t)W * h * ch), out((size_t)W * H * ch);
    for (int y = 0; y < h; ++y)
        for (int X = 0; X < W; ++X) {
            int a, b, wa, wb;
            taps(X, w, &a, &b, &wa, &wb);
            for (int c = 0; c < ch; ++c)
                hz[((size_t)y * W + X) * ch + c] =
                    (T)((wa * (int)s[((size_t)y * w + a) * ch + c] + wb * (int)s[((size_t)y * w + b) * ch + c]) / d);
        }
    for (int Y = 0; Y < H; ++Y) {
        int a, b, wa, wb;
        taps(Y, h, &a, &b, &wa, &wb);
        for (int X = 0; X < W; ++X)
            for (int c = 0; c < ch; ++c)
                out[((size_t)Y * W + X) * ch + c] =
                    (T)((wa * (int)hz[((size_t)a * W + X) * ch + c] + wb * (int)hz[((size_t)b * W + X) * ch + c]) / d);
    }
    return out;
}

TEST(UpSample, TableExamples) {
    uint8_t o8[16];
    const uint8_t a[2] = {0, 4};
    ASSERT_TRUE(UpSample2xBilinear8(a, o8, 1, 2, 1));
    // For 0, 4: X = 1 gives (4 + 0)/4 = 1, X = 2 gives (0 + 12)/4 = 3, and X = 3 clamps to 4. The
    // single row is repeated.
    EXPECT_EQ(std::vector<uint8_t>(o8, o8 + 8), (std::vector<uint8_t>{0, 1, 3, 4, 0, 1, 3, 4}));
    const uint8_t b[2] = {1, 2};
    ASSERT_TRUE(UpSample2xBilinear8(b, o8, 1, 2, 1));
    // For 1, 2: (2 + 3)/4 = 1 and (1 + 6)/4 = 1, so truncation flattens the ramp.
    EXPECT_EQ(std::vector<uint8_t>(o8, o8 + 4), (std::vector<uint8_t>{1, 1, 1, 2}));
    const uint8_t c[4] = {10, 20, 30, 40};
    ASSERT_TRUE(UpSample2xBilinear8(c, o8, 2, 2, 1));
    EXPECT_EQ(std::vector<uint8_t>(o8, o8 + 8), (std::vector<uint8_t>{10, 20, 15, 25, 25, 35, 30, 40}));
    const uint8_t d[2] = {0, 8};
    uint8_t o4[32];
    ASSERT_TRUE(UpSample4xBilinear8(d, o4, 1, 2, 1));
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(std::vector<uint8_t>(o4 + 8 * r, o4 + 8 * r + 8), (std::vector<uint8_t>{0, 0, 1, 3, 5, 7, 8, 8}));
    const int16_t e[2] = {-1, -2};
    int16_t o16[8];
    ASSERT_TRUE(UpSample2xBilinear16(e, o16, 1, 2, 1));
    // (-2 - 3)/4 and (-1 - 6)/4 both truncate toward zero to -1.
    EXPECT_EQ(std::vector<int16_t>(o16, o16 + 4), (std::vector<int16_t>{-1, -1, -1, -2}));
    const uint8_t col[2] = {0, 4};  // one column
    ASSERT_TRUE(UpSample2xBilinear8(col, o8, 1, 1, 2));
    // Argument order is channels, width, height. One column of height 2 interpolates vertically
    // and repeats each value across two columns.
    EXPECT_EQ(std::vector<uint8_t>(o8, o8 + 8), (std::vector<uint8_t>{0, 0, 1, 1, 3, 3, 4, 4}));
    const int32_t one = -77;
    int32_t o32[4];
    ASSERT_TRUE(UpSample2xBilinear32(&one, o32, 1, 1, 1));
    for (int v : o32) EXPECT_EQ(v, -77);
    const uint8_t v255 = 255;
    ASSERT_TRUE(UpSample4xBilinear8(&v255, o4, 1, 1, 1));
    for (int i = 0; i < 16; ++i) EXPECT_EQ(o4[i], 255);
}

TEST(UpSample, NearestAndRowPasses) {
    const int16_t s[4] = {-3, 3, 5, -5};
    int16_t o[16];
    ASSERT_TRUE(UpSample2xNearest16(s, o, 2, 2, 1, 1));
    // With last argument 1, each value is halved toward zero (-3 gives -1, -5 gives -2) and copied
    // into a 2x2 block.
    const int16_t ex[16] = {-1, -1, 1, 1, -1, -1, 1, 1, 2, 2, -2, -2, 2, 2, -2, -2};
    EXPECT_EQ(0, std::memcmp(o, ex, sizeof(ex)));
    const uint8_t px[6] = {1, 2, 3, 4, 5, 6};  // two 3-byte pixels
    uint8_t po[24];
    // Three-byte pixels are copied whole. The second output row repeats the first.
    ASSERT_TRUE(UpSample2xNearest8(px, po, 2, 1, 3));
    const uint8_t pe[12] = {1, 2, 3, 1, 2, 3, 4, 5, 6, 4, 5, 6};
    EXPECT_EQ(0, std::memcmp(po, pe, 12));
    EXPECT_EQ(0, std::memcmp(po + 12, pe, 12));
    const int32_t s32[1] = {-9};
    int32_t o32[4];
    ASSERT_TRUE(UpSample2xNearest32(s32, o32, 1, 1, 1, 2));
    // With last argument 2, -9 becomes -9/4 = -2, toward zero.
    EXPECT_EQ(o32[3], -2);

    const uint8_t line[2] = {10, 20};
    uint16_t l16[4];
    UpSample2xRows8To16(line, l16, 2, 1);
    // Sums are kept unnormalised at four times scale: 3*10 + 10 = 40 (clamped), 3*10 + 20 = 50, 10
    // + 3*20 = 70, 3*20 + 20 = 80.
    EXPECT_EQ(std::vector<uint16_t>(l16, l16 + 4), (std::vector<uint16_t>{40, 50, 70, 80}));
    const uint8_t single[3] = {7, 8, 9};
    uint16_t l6[6];
    // One pixel of three channels: both copies are four times the input, 28, 32, 36.
    UpSample2xRows8To16(single, l6, 1, 3);
    EXPECT_EQ(l6[0], 28);
    EXPECT_EQ(l6[3], 28);  // second copy, first element
    EXPECT_EQ(l6[5], 36);
    uint8_t r8[6];
    // The three-element line comes out written twice, unchanged.
    UpSample2xRows8(single, r8, 3, 1);
    EXPECT_EQ(std::vector<uint8_t>(r8, r8 + 6), (std::vector<uint8_t>{7, 8, 9, 7, 8, 9}));
    // Factor 4 on two rows of two elements: row m holds the phase-m values of a0 and a1.
    const uint8_t two[4] = {0, 80, 160, 240};
    uint8_t q[16];
    UpSample4xRows8(two, q, 2, 2);
    EXPECT_EQ(q[0], 0);
    EXPECT_EQ(q[1], 80);
    // At the top edge, the row above is the first row itself, so phases 0 and 1 return it
    // unchanged.
    EXPECT_EQ(q[2], 0);   // (7 a0 + a0) >> 3 above the first row
    EXPECT_EQ(q[3], 80);
    // (0 + 160) >> 3 = 20 and (560 + 240) >> 3 = 100.
    EXPECT_EQ(q[4], (7 * 0 + 160) >> 3);
    EXPECT_EQ(q[5], (7 * 80 + 240) >> 3);
    EXPECT_EQ(q[6], (5 * 0 + 3 * 160) >> 3);
    EXPECT_EQ(q[7], (5 * 80 + 3 * 240) >> 3);

    const uint16_t f40 = 40, s80 = 80;
    const UpSampleLineSet<uint16_t> ls{&f40, &s80, nullptr};
    uint8_t out[2];
    uint16_t a2[2] = {40, 40}, b2[2] = {80, 80};
    const UpSampleLineSet<uint16_t> ls2{a2, b2, nullptr};
    UpSample2xCombineLines16To8(&ls2, out, 1, 1);
    EXPECT_EQ(out[0], 12);
    UpSample2xCombineLines16To8(&ls2, out, 0, 1);
    EXPECT_EQ(out[0], 17);
    (void)ls;
}

TEST(UpSample, CombinerVectorLoopEqualsScalar) {
    std::mt19937 g(3);
    // Widths below, at and far above small multiples exercise both the vector body and its scalar
    // tail.
    for (int width : {1, 3, 4, 7, 8, 33, 500}) {
        std::vector<uint16_t> a(2 * width), b(2 * width);
        // Values stay below 1021, so 4*1020/16 = 255 still fits in a byte.
        for (auto& v : a) v = (uint16_t)(g() % 1021);
        for (auto& v : b) v = (uint16_t)(g() % 1021);
        const UpSampleLineSet<uint16_t> ls{a.data(), b.data(), nullptr};
        for (int fc : {0, 1}) {
            std::vector<uint8_t> x(2 * width), y(2 * width);
            UpSample2xCombineLines16To8(&ls, x.data(), fc, width);
            UpSample2xCombineLines16To8Scalar(&ls, y.data(), fc, width);
            EXPECT_EQ(x, y) << width;
        }
    }
}

TEST(UpSample, PairOf8To16RowsGivesTheBilinearResult) {
    // Rows8To16 then the 16-to-8 combiner: one truncation at the end, within one of the two-pass
    // result and never above it.
    std::mt19937 g(4);
    const int w = 37, h = 5;
    std::vector<uint8_t> s(w * h);
    for (auto& v : s) v = (uint8_t)(g() & 255);
    const std::vector<uint8_t> ref = NaiveUp<uint8_t>(s, w, h, 1, 2);
    std::vector<uint16_t> lines(2 * w * h);
    for (int y = 0; y < h; ++y) UpSample2xRows8To16(&s[y * w], &lines[2 * w * y], w, 1);
    for (int y = 0; y < h; ++y) {
        // Edge rows pair with themselves, matching the reference's replicated border.
        const int up = std::max(y - 1, 0), dn = std::min(y + 1, h - 1);
        uint8_t o0[2 * w], o1[2 * w];
        const UpSampleLineSet<uint16_t> a{&lines[2 * w * up], &lines[2 * w * y], nullptr};
        const UpSampleLineSet<uint16_t> b{&lines[2 * w * y], &lines[2 * w * dn], nullptr};
        UpSample2xCombineLines16To8(&a, o0, 0, w);
        UpSample2xCombineLines16To8(&b, o1, 1, w);
        for (int x = 0; x < 2 * w; ++x) {
            // Output row 2y uses the line above with flag 0, and row 2y + 1 the line below with
            // flag 1.
            EXPECT_GE(o0[x], ref[(2 * y) * 2 * w + x]);
            EXPECT_LE(o0[x], ref[(2 * y) * 2 * w + x] + 1);
            EXPECT_GE(o1[x], ref[(2 * y + 1) * 2 * w + x]);
            EXPECT_LE(o1[x], ref[(2 * y + 1) * 2 * w + x] + 1);
        }
    }
}

TEST(UpSample, DriversMatchTheNaiveReference) {
    std::mt19937 g(5);
    for (int rep = 0; rep < 15; ++rep) {
        // Sizes start at 1, so a single row, column or pixel goes through the clamped-neighbour
        // path.
        const int w = 1 + (int)(g() % 30), h = 1 + (int)(g() % 12), ch = 1 + (int)(g() % 3);
        std::vector<uint8_t> s8((size_t)w * h * ch);
        std::vector<int16_t> s16(s8.size());
        std::vector<int32_t> s32(s8.size());
        for (size_t i = 0; i < s8.size(); ++i) {
            s8[i] = (uint8_t)(g() & 255);
            s16[i] = (int16_t)((int)(g() % 65536) - 32768);
            s32[i] = (int32_t)(g() % 2000001) - 1000000;
        }
        // Outputs hold 4 times the input samples for factor 2 and 16 times for factor 4.
        std::vector<uint8_t> o8(s8.size() * 4), o48(s8.size() * 16);
        std::vector<int16_t> o16(s8.size() * 4);
        std::vector<int32_t> o32(s8.size() * 4);
        ASSERT_TRUE(UpSample2xBilinear8(s8.data(), o8.data(), ch, w, h));
        ASSERT_TRUE(UpSample4xBilinear8(s8.data(), o48.data(), ch, w, h));
        ASSERT_TRUE(UpSample2xBilinear16(s16.data(), o16.data(), ch, w, h));
        ASSERT_TRUE(UpSample2xBilinear32(s32.data(), o32.data(), ch, w, h));
        EXPECT_EQ(o8, NaiveUp<uint8_t>(s8, w, h, ch, 2));
        EXPECT_EQ(o48, NaiveUp<uint8_t>(s8, w, h, ch, 4));
        EXPECT_EQ(o16, NaiveUp<int16_t>(s16, w, h, ch, 2));
        EXPECT_EQ(o32, NaiveUp<int32_t>(s32, w, h, ch, 2));
    }
}

TEST(UpSample, WithinTwoBelowOpenCvLinearResize) {
    std::mt19937 g(6);
    const int w = 40, h = 30;
    std::vector<uint8_t> s(w * h * 2);
    for (auto& v : s) v = (uint8_t)(g() & 255);
    std::vector<uint8_t> o(s.size() * 4);
    ASSERT_TRUE(UpSample2xBilinear8(s.data(), o.data(), 2, w, h));
    cv::Mat ref;
    cv::resize(cv::Mat(h, w, CV_8UC2, s.data()), ref, cv::Size(2 * w, 2 * h), 0, 0, cv::INTER_LINEAR);
    for (size_t i = 0; i < o.size(); ++i) {
        const int d = (int)o[i] - (int)ref.data[i];
        // INTER_LINEAR uses the same source positions and replicated edges but rounds once. The
        // two truncating passes can therefore fall up to 2 below it, never above.
        ASSERT_TRUE(d >= -2 && d <= 0) << i << ": " << d;
    }
}

TEST(UpSample, WienerShrinkTable) {
    struct Case {
        // Rows fit c*s/(s+n) + c*k/16, each quotient toward zero, with the magnitude held to |c|.
        // For example, -7*2/5 = -2 and -35/16 = -2 give -4, while 50 + 900/16 = 106 is held at
        // 100.
        int c, n, k, s, out;
    } cases[] = {{100, 300, 0, 100, 25}, {-7, 3, 5, 2, -4}, {100, 100, 8, 100, 100}, {100, 100, 9, 100, 100},
                 {100, 0, 0, 1, 100}, {-32768, 5, 16, 3, -32768}, {0, 7, 3, 1, 0},
                 // 100 x 100 / 400 + 100 x 4 / 16 = 25 + 25; a magnitude equal to the coefficient's
                 // with the opposite sign is kept: 100 + 100 x -32 / 16 = -100.
                 {100, 300, 4, 100, 50}, {100, 0, -32, 1, -100}};
    // The -32768 row would reach -12288 - 32768 and is held at -32768.
    for (const Case& c : cases) EXPECT_EQ(WienerShrinkCoef(c.c, c.n, c.k, c.s), c.out) << c.c << " " << c.n;
    EXPECT_EQ(WienerShrinkCoef(50, 0, 0, 0), 50);  // divisor 0 outside the contract: unchanged, no trap
}

}  // namespace
