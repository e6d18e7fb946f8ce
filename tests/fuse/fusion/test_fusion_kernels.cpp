// Weighted exposure fusion kernels: closed-form cases, a naive reference on random data, teams of
// 1 and 4, row clamping, buffer reuse and refused input.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fuse/fusion/FusionKernels.h"
#include "fusion_test_util.h"

namespace {

// n one-pixel exposures (16-bit, one channel) and a one-pixel weight image.
struct OnePixelSet {
    CMultiChannelImage ex[8];
    CGrayImage ex8[8];
    CByteImage w;
    OnePixelSet(std::vector<int> xs, std::vector<int> ws, int dim = 1) {
        const int n = (int)ws.size();
        for (int k = 0; k < n; ++k) {
            FillShort(&ex[k], 1, 1, dim, [&](int, int, int) { return xs[k]; });
            // The byte copy keeps only the low 8 bits, so -77 shows up as 179 there.
            FillByte(&ex8[k], 1, 1, dim, [&](int, int, int) { return xs[k] & 255; });
        }
        // The weight image is one pixel with n channels, where channel k holds the weight of
        // exposure k.
        FillByte(&w, 1, 1, n, [&](int, int, int c) { return ws[c]; });
    }
};

// Returns channel c of the single pixel in row 0.
int Out(const CMultiChannelImage& o, int c = 0) { return o.GetRow(0)[c]; }

TEST(FusionKernels, ClosedFormCases) {
    struct Case {
        const char* name;
        std::vector<int> xs, ws;
        int expect;
        int kernel;  // 0 FuseWeightedLevel, 1 FusionImageYpyramid, 2 FuseFullScaleHF, 3 FuseStackedLevel
    };
    // Every expected value fits (sum of w * x + bias) / W, truncated toward zero. The bias is 0
    // for the plain kernels and W / 2 for the detail kernel. So -3 / 2 gives -1, and 16320 * 170 /
    // 255 = 10880 exactly.
    const Case cases[] = {
        {"negative truncates toward zero", {-3, 0}, {1, 1}, -1, 0},
        {"positive truncates", {5, 0}, {1, 1}, 2, 0},
        {"all weights zero", {100, 200, 300}, {0, 0, 0}, 0, 0},
        {"one exposure, weight set", {-77}, {9}, -77, 0},
        {"one exposure, weight zero", {-77}, {0}, 0, 0},
        {"truncated mean of three", {16320, 16320, 0}, {85, 85, 85}, 10880, 1},
        {"eight exposures", {1, 2, 3, 4, 5, 6, 7, 8}, {1, 1, 1, 1, 1, 1, 1, 1}, 4, 0},
        {"detail: half the weight added", {5, 0}, {1, 1}, 3, 2},
        {"detail: negative half", {-5, 0}, {1, 1}, -2, 2},
        {"detail: -21 + 2 over 4", {-7, 0}, {3, 1}, -4, 2},
        {"stacked: one channel per exposure, (6400 + 38400) / 256", {100, 200}, {64, 192}, 175, 3},
        {"stacked: one exposure of one channel", {-77}, {9}, -77, 3},
    };
    for (const Case& c : cases) {
        OnePixelSet s(c.xs, c.ws);
        CMultiChannelImage out;
        bool ok = false;
        if (c.kernel == 0) ok = FuseWeightedLevel(s.ex, s.w, &out);
        if (c.kernel == 1) ok = FusionImageYpyramid(s.ex, s.w, &out);
        if (c.kernel == 2) {
            // Unlike the other kernels here, this one is handed an output that is already
            // allocated at the exposure size.
            out.Allocate(1, 1, 1);
            ok = FuseFullScaleHF(s.ex, s.w, &out);
        }
        if (c.kernel == 3) {
            // The exposures' samples side by side in one level of n channels.
            CMultiChannelImage level;
            FillShort(&level, 1, 1, (int)c.xs.size(), [&](int, int, int ch) { return c.xs[ch]; });
            ok = FuseStackedLevel(level, s.w, &out);
            // Fusing the n stacked channels leaves an output with one channel.
            EXPECT_EQ(out.m_nDim, 1) << c.name;
        }
        ASSERT_TRUE(ok) << c.name;
        EXPECT_EQ(Out(out), c.expect) << c.name;
    }
}

TEST(FusionKernels, ChromaClosedFormCases) {
    // FusionImageFrame with scale 64: (448 * 64) / 128.
    {
        OnePixelSet s({3, 4}, {64, 64}, 2);
        CMultiChannelImage out;
        ASSERT_TRUE(FusionImageFrame(s.ex, s.w, &out, 64));
        // Every channel of each exposure holds its one value, so both output channels give the
        // same 224.
        EXPECT_EQ(Out(out, 0), 224);
        EXPECT_EQ(Out(out, 1), 224);
    }
    struct Case {
        std::vector<int> xs, ws;
        int shortUV, uvByte;
    };
    // Each row holds the exposures, the weights, and the expected channel 1 from the 16-bit and
    // 8-bit kernels. The 16-bit kernel adds W / 2 + 1 before dividing and the 8-bit kernel adds W
    // / 2, where W is the weight sum. Zero weights give 0 from both.
    const Case cases[] = {
        {{0}, {1}, 1, 0},             // the +1 of the 16-bit top level
        {{1, 0}, {1, 3}, 1, 0},       // (1 + 2 + 1) / 4 and (1 + 2) / 4
        {{100, 101}, {64, 64}, 101, 101},
        {{7, 9}, {0, 0}, 0, 0},
    };
    for (const Case& c : cases) {
        OnePixelSet s(c.xs, c.ws, 2);
        CMultiChannelImage a, b;
        ASSERT_TRUE(FusionImageFrameShortUV(s.ex, s.w, &a));
        ASSERT_TRUE(FusionImageFrameUVByte(s.ex8, s.w, &b));
        EXPECT_EQ(Out(a, 1), c.shortUV);
        EXPECT_EQ(Out(b, 1), c.uvByte);
    }
}

TEST(FusionKernels, ByteSumsAbove128DoNotWrap) {
    // Weights summing to 128 and far above: the 8-bit kernels still give the sample.
    for (int wv : {16, 255}) {
        std::vector<int> xs(8, 255), ws(8, wv);
        OnePixelSet s(xs, ws, 2);
        CMultiChannelImage a, b, c;
        ASSERT_TRUE(FusionImageYpyramidByte(s.ex8, s.w, &a));
        EXPECT_EQ(Out(a), 255) << wv;
        ASSERT_TRUE(FusionImageFrameUVByte(s.ex8, s.w, &b));
        EXPECT_EQ(Out(b), 255) << wv;
        // The three-exposure byte kernel is run on one channel, with weight sums of 48 and 765.
        OnePixelSet t({255, 255, 255}, {wv, wv, wv}, 1);
        ASSERT_TRUE(FusionImageThreeFrame(t.ex8, t.w, &c));
        EXPECT_EQ(Out(c), 255) << wv;
    }
}

// Random exposures of n x dim, weights with some all-zero pixels, against the naive rule.
struct RandomSet {
    CMultiChannelImage ex[8];
    CGrayImage ex8[8];
    CByteImage w;
    int W, H;
    RandomSet(int n, int dim, int W_, int H_, uint32_t seed) : W(W_), H(H_) {
        std::mt19937 rng(seed);
        for (int k = 0; k < n; ++k) {
            FillShort(&ex[k], W, H, dim, [&](int, int, int) { return (int)(rng() % 32768) - 16384; });
            FillByte(&ex8[k], W, H, dim, [&](int, int, int) { return (int)(rng() % 256); });
        }
        // Columns 3, 10, 17, 24 and 31 get all-zero weights in every row, which exercises the
        // zero-sum path.
        FillByte(&w, W, H, n, [&](int x, int, int) { return x % 7 == 3 ? 0 : (int)(rng() % 256); });
    }
};

// Each kernel's output is checked against NaiveFuse for every n from 1 to 8 and every dim from 1
// to 3. NaiveFuse's fourth argument follows the scale handed to the kernel (3 for
// FusionImageFrame, 64 for the short-UV byte kernel) and its fifth is the term added before the
// division.
TEST(FusionKernels, MatchNaiveRuleForEveryCountAndTeam) {
    for (int n = 1; n <= 8; ++n) {
        for (int dim : {1, 2, 3}) {
            RandomSet s(n, dim, 37, 11, 100 + n * 10 + dim);
            CMultiChannelImage lv1, lv4, fr4, uv4, ub4, yb4, vb4;
            WithTeam(1, [&] { ASSERT_TRUE(FuseWeightedLevel(s.ex, s.w, &lv1)); });
            WithTeam(4, [&] {
                ASSERT_TRUE(FuseWeightedLevel(s.ex, s.w, &lv4));
                ASSERT_TRUE(FusionImageFrame(s.ex, s.w, &fr4, 3));
                ASSERT_TRUE(FusionImageYpyramidByte(s.ex8, s.w, &yb4));
                if (dim == 2) {
                    ASSERT_TRUE(FusionImageFrameShortUV(s.ex, s.w, &uv4));
                    ASSERT_TRUE(FusionImageFrameShortUVByte(s.ex8, s.w, &ub4, 64));
                    ASSERT_TRUE(FusionImageFrameUVByte(s.ex8, s.w, &vb4));
                }
            });
            for (int y = 0; y < s.H; ++y)
                for (int x = 0; x < s.W; ++x)
                    for (int c = 0; c < dim; ++c) {
                        int xs[8], xb[8], ws[8];
                        for (int k = 0; k < n; ++k) {
                            xs[k] = Sample(s.ex[k], x, y, c);
                            xb[k] = Sample(s.ex8[k], x, y, c);
                            ws[k] = Sample(s.w, x, y, k);
                        }
                        int W = 0;
                        for (int k = 0; k < n; ++k) W += ws[k];
                        ASSERT_EQ(Sample(lv1, x, y, c), NaiveFuse(xs, ws, n, 1, 0));
                        // A team of 4 must reproduce the single-threaded result sample for sample.
                        ASSERT_EQ(Sample(lv4, x, y, c), Sample(lv1, x, y, c));
                        ASSERT_EQ(Sample(fr4, x, y, c), NaiveFuse(xs, ws, n, 3, 0));
                        if (c == 0) {
                            // The 8-bit luma pyramid kernel is compared only on channel 0.
                            ASSERT_EQ(Sample(yb4, x, y, 0), NaiveFuse(xb, ws, n, 1, 0));
                        }
                        if (dim == 2) {
                            // When the weights sum to zero, the 16-bit chroma kernel gives 0
                            // rather than a rounding term divided by zero weight.
                            ASSERT_EQ(Sample(uv4, x, y, c), W ? NaiveFuse(xs, ws, n, 1, W / 2 + 1) : 0);
                            ASSERT_EQ(Sample(ub4, x, y, c), NaiveFuse(xb, ws, n, 64, 0));
                            ASSERT_EQ(Sample(vb4, x, y, c), NaiveFuse(xb, ws, n, 1, W / 2));
                        }
                    }
        }
    }
}

TEST(FusionKernels, ChannelCountsAboveEightAreFused) {
    // Only the exposure count has a limit (one row pointer per exposure); any channel count is
    // fused channel by channel.
    const int n = 3, dim = 11, W = 6, H = 3;
    RandomSet s(n, dim, W, H, 77);
    CMultiChannelImage lv, fr, serial, w16;
    ASSERT_TRUE(FuseWeightedLevel(s.ex, s.w, &lv));
    ASSERT_TRUE(FusionImageFrame(s.ex, s.w, &fr, 3));
    // The serial kernel takes 16-bit weights, so the byte weights are copied over unchanged.
    FillShort(&w16, W, H, n, [&](int x, int y, int c) { return Sample(s.w, x, y, c); });
    ASSERT_TRUE(FuseWeightedLevelSerial(s.ex, w16, &serial));
    // The same exposures stacked in one level of n x 11 channels, and interleaved as bytes.
    CMultiChannelImage stacked, st;
    // Channel c of the stacked level is channel c % dim of exposure c / dim. For example, channel
    // 14 is channel 3 of exposure 1.
    FillShort(&stacked, W, H, n * dim, [&](int x, int y, int c) { return Sample(s.ex[c / dim], x, y, c % dim); });
    ASSERT_TRUE(FuseStackedLevel(stacked, s.w, &st));
    CByteImage inter;
    FillByte(&inter, W, H, n * dim, [&](int x, int y, int c) { return Sample(s.ex8[c / dim], x, y, c % dim); });
    CMultiChannelImage il;
    ASSERT_TRUE(FuseInterleavedExposures(inter, s.w, &il));
    // Every kernel turns the n * 11 or n-image inputs into an 11-channel output.
    for (const CMultiChannelImage* o : {&lv, &fr, &serial, &st, &il}) ASSERT_EQ(o->m_nDim, dim);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int c = 0; c < dim; ++c) {
                int xs[n], xb[n], ws[n];
                for (int k = 0; k < n; ++k) {
                    xs[k] = Sample(s.ex[k], x, y, c);
                    xb[k] = Sample(s.ex8[k], x, y, c);
                    ws[k] = Sample(s.w, x, y, k);
                }
                ASSERT_EQ(Sample(lv, x, y, c), NaiveFuse(xs, ws, n, 1, 0)) << c;
                ASSERT_EQ(Sample(fr, x, y, c), NaiveFuse(xs, ws, n, 3, 0)) << c;
                ASSERT_EQ(Sample(serial, x, y, c), NaiveFuse(xs, ws, n, 1, 0)) << c;
                ASSERT_EQ(Sample(st, x, y, c), NaiveFuse(xs, ws, n, 1, 0)) << c;
                ASSERT_EQ(Sample(il, x, y, c), NaiveFuse(xb, ws, n, 1, 0)) << c;
            }
}

TEST(FusionKernels, InterleavedAndYuv420Sources) {
    // Three exposures of two channels side by side in one 6-channel image.
    std::mt19937 rng(5);
    CByteImage src, w;
    FillByte(&src, 9, 4, 6, [&](int, int, int) { return (int)(rng() % 256); });
    // Weights below 43 keep the sum of three at most 126.
    FillByte(&w, 9, 4, 3, [&](int, int, int) { return (int)(rng() % 43); });
    CMultiChannelImage out;
    ASSERT_TRUE(FuseInterleavedExposures(src, w, &out));
    ASSERT_EQ(out.m_nDim, 2);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 9; ++x)
            for (int c = 0; c < 2; ++c) {
                int xs[3], ws[3];
                for (int k = 0; k < 3; ++k) {
                    // Output channel c of exposure k is read from source channel k * 2 + c.
                    xs[k] = Sample(src, x, y, k * 2 + c);
                    ws[k] = Sample(w, x, y, k);
                }
                EXPECT_EQ(Sample(out, x, y, c), NaiveFuse(xs, ws, 3, 1, 0));
            }

    // Frames whose region starts on an odd row: chroma row top / 2 + min(2y, H - 1) / 2.
    const int FW = 8, FH = 7;
    std::vector<uint8_t> uv[2];
    CYUV420Image frames[2];
    for (int k = 0; k < 2; ++k) {
        uv[k].resize(16 * 8);
        // Each frame's plane is 16 bytes wide and 8 rows high. The offset of 31 makes the two
        // frames' samples differ.
        for (size_t i = 0; i < uv[k].size(); ++i) uv[k][i] = (uint8_t)((i * 7 + k * 31) & 255);
        frames[k].m_pUV = uv[k].data();
        frames[k].m_nUVStride = 16;
        frames[k].m_nChromaLayout = 1;
        frames[k].m_nLeft = 2;
        frames[k].m_nTop = 3;
        frames[k].m_nWidth = FW;
        frames[k].m_nHeight = FH;
        frames[k].m_nRight = 2 + FW;
        frames[k].m_nBottom = 3 + FH;
    }
    CByteImage w2;
    // Weight channel 0 varies with x and channel 1 with y, so every pixel has its own pair.
    FillByte(&w2, 4, 5, 2, [](int x, int y, int c) { return c == 0 ? 40 + x : 24 + y; });
    ASSERT_TRUE(FusionImageFrameUVFromYUV420(frames, w2, &out));
    for (int y = 0; y < 5; ++y) {
        // With 7 rows the clamp stops at row 6. At y = 4 this gives 1 + 6 / 2 = 4, the same chroma
        // row as y = 3.
        const int row = 3 / 2 + std::min(2 * y, FH - 1) / 2;
        for (int x = 0; x < 4; ++x)
            for (int c = 0; c < 2; ++c) {
                int xs[2], ws[2];
                for (int k = 0; k < 2; ++k) {
                    // The region starts at byte 2 of the row, with the two channels interleaved
                    // two bytes per pixel.
                    xs[k] = uv[k][(size_t)row * 16 + 2 + 2 * x + c];
                    ws[k] = Sample(w2, x, y, k);
                }
                EXPECT_EQ(Sample(out, x, y, c), NaiveFuse(xs, ws, 2, 1, (ws[0] + ws[1]) / 2)) << x << "," << y;
            }
    }
}

TEST(FusionKernels, ShortInputsRepeatTheirLastRowAndOutputsAreReused) {
    CMultiChannelImage ex[2];
    FillShort(&ex[0], 5, 6, 1, [](int x, int y, int) { return 10 * y + x; });
    FillShort(&ex[1], 5, 2, 1, [](int x, int y, int) { return 1000 + 10 * y + x; });  // two rows only
    CByteImage w;
    FillByte(&w, 5, 1, 2, [](int, int, int) { return 1; });  // one row of weights
    CMultiChannelImage out;
    // The 64x64 buffer is larger than the result. The kernel is expected to keep it and only reset
    // the size to 5x6.
    out.Allocate(64, 64, 1);
    short* const buf = out.m_pData;
    ASSERT_TRUE(FuseWeightedLevel(ex, w, &out));
    EXPECT_EQ(out.m_pData, buf);
    EXPECT_EQ(out.m_nWidth, 5);
    EXPECT_EQ(out.m_nHeight, 6);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 5; ++x) EXPECT_EQ(Sample(out, x, y, 0), (10 * y + x + 1000 + 10 * std::min(y, 1) + x) / 2);
}

TEST(FusionKernels, RefusesBadInputWithoutWriting) {
    CMultiChannelImage ex[3];
    for (int k = 0; k < 3; ++k) FillShort(&ex[k], 6, 4, 1, [](int, int, int) { return 9; });
    CByteImage w3, narrow, none;
    FillByte(&w3, 6, 4, 3, [](int, int, int) { return 1; });
    FillByte(&narrow, 5, 4, 3, [](int, int, int) { return 1; });
    CByteImage nine;
    FillByte(&nine, 6, 4, 9, [](int, int, int) { return 1; });
    CMultiChannelImage out;
    // A 2x2 output filled with 77 shows whether a refused call wrote anything.
    FillShort(&out, 2, 2, 1, [](int, int, int) { return 77; });
    EXPECT_FALSE(FuseWeightedLevel(ex, w3, &out, 2));      // more exposures than given
    EXPECT_FALSE(FuseWeightedLevel(ex, narrow, &out));     // weights narrower than the output
    EXPECT_FALSE(FuseWeightedLevel(ex, nine, &out));       // nine exposures
    EXPECT_FALSE(FuseWeightedLevel(ex, none, &out));       // no weight buffer
    CMultiChannelImage thin[3];
    for (int k = 0; k < 3; ++k) FillShort(&thin[k], k == 2 ? 3 : 6, 4, 1, [](int, int, int) { return 1; });
    EXPECT_FALSE(FusionImageYpyramid(thin, w3, &out));     // exposure 2 narrower
    // After every refusal, the output keeps its 2x2 size and its 77s.
    EXPECT_EQ(out.m_nWidth, 2);
    EXPECT_EQ(Sample(out, 1, 1, 0), 77);
}

}  // namespace
