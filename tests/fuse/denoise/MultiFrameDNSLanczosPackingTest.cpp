// Lanczos table and resampler of the multi-frame denoise filter (against a continuous Lanczos
// kernel in double precision), channel packing of 16-bit images and the gray accumulator.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

// With 2 lobes and 16 steps, entry i samples the kernel at i / 16 units, scaled by 256 and
// truncated toward zero. Entry 8 is half a unit: 2 sin(pi/2) sin(pi/4) / (pi/2)^2 = 0.573, times
// 256 = 146.7, giving 146. Entry 24 is 1.5 units: -0.0637 times 256 = -16.3, giving -16. Entry 0
// is 255, not 256.
TEST(MultiFrameDNSLanczos, TableEntriesAndLimits) {
    CMultiFrameYUVDNSFilter f;
    EXPECT_EQ(f.m_nLanczosTable[32], 0);  // never built: zero after creation
    ASSERT_TRUE(f.BuildLanczosTable(2, 16));
    EXPECT_EQ(f.m_nLanczosTable[0], 255);
    EXPECT_EQ(f.m_nLanczosTable[8], 146);
    EXPECT_EQ(f.m_nLanczosTable[16], 0);
    EXPECT_EQ(f.m_nLanczosTable[24], -16);
    // Entry 32 is two units, where sin(t) is zero again, so it stays 0 after the build.
    EXPECT_EQ(f.m_nLanczosTable[32], 0);
    // Against the continuous kernel: within the truncation step.
    for (int i = 1; i < 32; ++i) {
        const double t = i * M_PI / 16;
        // The bound of 1.01 allows the truncation of at most one step plus float error in the sine
        // evaluation.
        EXPECT_LE(std::fabs(f.m_nLanczosTable[i] - 256 * 2 * std::sin(t) * std::sin(t / 2) / (t * t)), 1.01) << i;
    }
    // lobes x steps below 2 writes entry 0 only; above 64 is refused untouched.
    for (int i = 0; i < 64; ++i) f.m_nLanczosTable[i] = 7;
    // One lobe of one step is a single entry, so entry 1 keeps the filler 7 written just above.
    ASSERT_TRUE(f.BuildLanczosTable(1, 1));
    EXPECT_EQ(f.m_nLanczosTable[0], 255);
    EXPECT_EQ(f.m_nLanczosTable[1], 7);
    EXPECT_TRUE(f.BuildLanczosTable(4, 16));  // 64 entries fit
    // 5 x 16 = 80 entries exceed the table, and a negative lobe count is refused as well.
    EXPECT_FALSE(f.BuildLanczosTable(5, 16));
    EXPECT_FALSE(f.BuildLanczosTable(-1, 16));
    // Entry 63 still holds the value of the accepted 4 x 16 build, so neither refused call wrote
    // it. The expectation recomputes it in float, with the window sin(x pi / 4) scaled by 4.
    EXPECT_EQ(f.m_nLanczosTable[63], (int32_t)(std::sin(63 * 3.1415926f / 16) * 4 * std::sin(63 * 3.1415926f / 64) /
                                                 std::pow(63 * 3.1415926f / 16, 2) * 256));
}

// Scale 1 at equal sizes uses only entry 0 (255) and the zero entries at whole steps: each pass
// gives (255 v + 128) >> 8, and the resize makes two passes.
TEST(MultiFrameDNSLanczos, ScaleOneTwoPasses) {
    CMultiFrameYUVDNSFilter f;
    ASSERT_TRUE(f.BuildLanczosTable(2, 16));
    std::vector<uint8_t> src(256), dst(256);
    for (int i = 0; i < 256; ++i) src[i] = (uint8_t)i;
    // Source and destination are both 16 x 16 at scale 1, so each output centre falls exactly on a
    // source centre.
    ASSERT_TRUE(f.ResizeGrayLanczos(src.data(), dst.data(), 16, 16, 1, 16, 16, 1.0f, 2, 16));
    for (int i = 0; i < 256; ++i) {
        const int once = (255 * i + 128) >> 8;
        EXPECT_EQ(dst[i], (255 * once + 128) >> 8) << i;
    }
    // Worked: 255 gives (255 * 255 + 128) >> 8 = 254 after one pass, then (255 * 254 + 128) >> 8 =
    // 253 after the second.
    EXPECT_EQ(dst[255], 253);
    EXPECT_EQ(dst[0], 0);
}

// Continuous separable Lanczos-2 with clamped edges, each pass rounded to bytes like the
// resampler, in double precision.
std::vector<uint8_t> ReferenceResize(const std::vector<uint8_t>& src, int sw, int sh, int dw, int dh, double scale) {
    // The exact kernel is 1 at distance 0, while the table stores 255 there; that difference is
    // one reason the comparison below is not exact.
    auto kernel = [](double d) {
        d = std::fabs(d);
        if (d < 1e-12) return 1.0;
        if (d >= 2) return 0.0;
        return 2 * std::sin(M_PI * d) * std::sin(M_PI * d / 2) / (M_PI * M_PI * d * d);
    };
    // Output sample i is centred at c = (i + 0.5) / scale. It takes the five taps base - 2 .. base
    // + 2, clamped to the row, and measures each tap's distance to that tap's centre. For example,
    // scale 2 and i = 0 give c = 0.25, base 0, and a distance of -0.25 for tap 0.
    auto pass = [&](const std::vector<uint8_t>& in, int w, int h, int ow) {
        std::vector<uint8_t> out((size_t)ow * h);
        for (int y = 0; y < h; ++y)
            for (int i = 0; i < ow; ++i) {
                const double c = (i + 0.5) / scale;
                const int base = (int)c;
                double s = 0;
                for (int k = 0; k <= 4; ++k) {
                    const int idx = std::min(w - 1, std::max(0, base - 2 + k));
                    s += kernel(c - (base - 2 + k) - 0.5) * in[(size_t)y * w + idx];
                }
                // The negative lobes can push the sum below 0 or above 255, so it is rounded half
                // up and clamped.
                out[(size_t)y * ow + i] = (uint8_t)std::min(255.0, std::max(0.0, std::floor(s + 0.5)));
            }
        return out;
    };
    // Horizontal pass, transpose so columns become rows, vertical pass as a second row pass, then
    // transpose back.
    std::vector<uint8_t> a = pass(src, sw, sh, dw), t((size_t)dw * sh), b, o((size_t)dw * dh);
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < dw; ++x) t[(size_t)x * sh + y] = a[(size_t)y * dw + x];
    b = pass(t, sh, dw, dh);
    for (int x = 0; x < dw; ++x)
        for (int y = 0; y < dh; ++y) o[(size_t)y * dw + x] = b[(size_t)x * dh + y];
    return o;
}

// The resampler uses truncated table weights and the reference the exact kernel, so only a small
// maximum error (4) and a mean error below 1 are required.
TEST(MultiFrameDNSLanczos, ResizeMatchesContinuousKernel) {
    CMultiFrameYUVDNSFilter f;
    ASSERT_TRUE(f.BuildLanczosTable(2, 16));
    std::mt19937 rng(2);
    const int sw = 40, sh = 30;
    std::vector<uint8_t> src((size_t)sw * sh);
    // A smooth pattern with some texture.
    for (int y = 0; y < sh; ++y)
        for (int x = 0; x < sw; ++x)
            src[(size_t)y * sw + x] = (uint8_t)(128 + 90 * std::sin(x * 0.3) * std::cos(y * 0.2) + (int)(rng() % 20) - 10);
    struct Case {
        int dw, dh;
        float scale;
    } cases[] = {{80, 60, 2.0f}, {20, 15, 0.5f}, {52, 39, 1.3f}};
    for (const Case& c : cases) {
        std::vector<uint8_t> dst((size_t)c.dw * c.dh);
        ASSERT_TRUE(f.ResizeGrayLanczos(src.data(), dst.data(), sw, sh, 1, c.dw, c.dh, c.scale, 2, 16));
        const std::vector<uint8_t> ref = ReferenceResize(src, sw, sh, c.dw, c.dh, c.scale);
        double sumAbs = 0;
        int maxAbs = 0;
        for (size_t i = 0; i < dst.size(); ++i) {
            const int d = std::abs((int)dst[i] - (int)ref[i]);
            sumAbs += d;
            maxAbs = std::max(maxAbs, d);
        }
        EXPECT_LE(maxAbs, 4) << c.scale;
        EXPECT_LT(sumAbs / dst.size(), 1.0) << c.scale;
    }
}

// The single-sample interpolator gives the row resampler's byte for the same taps; a one-sample
// row gives the sample times the sum of the weights; positions outside repeat the end samples.
TEST(MultiFrameDNSLanczos, RowAndSingleSample) {
    CMultiFrameYUVDNSFilter f;
    // 3 lobes of 16 steps make 48 entries, hence the index cap of 48 further down.
    ASSERT_TRUE(f.BuildLanczosTable(3, 16));
    std::mt19937 rng(6);
    std::vector<uint8_t> row(23);
    for (auto& b : row) b = (uint8_t)(rng() & 255);
    // The positions include some before the row (-3), near and past its end (22.9, 30), and
    // mid-sample points.
    std::vector<float> pos = {-3.0f, 0.2f, 0.5f, 5.75f, 11.1f, 22.9f, 30.0f};
    std::vector<uint8_t> out(pos.size());
    ASSERT_TRUE(f.ResampleRowLanczos(row.data(), out.data(), 23, 1, (int)pos.size(), 3, 16, pos.data()));
    for (size_t i = 0; i < pos.size(); ++i) {
        // (int) truncates toward zero, so -3.0 gives base -3. The seven taps base - 3 .. base + 3
        // are clamped to 0 .. 22, and the offset subtracts 0.5 so that distances are measured to
        // the tap centres, as the row resampler does.
        const int base = (int)pos[i];
        const uint8_t* taps[7];
        for (int k = 0; k < 7; ++k) taps[k] = &row[std::min(22, std::max(0, base - 3 + k))];
        EXPECT_EQ(f.InterpolateLanczos(taps, 3, 16, pos[i] - base - 0.5f), out[i]) << i;
    }
    EXPECT_EQ(out[6], row[22]);  // far past the end: the last sample repeated under unit gain
    // Element step 3 reads every third byte.
    std::vector<uint8_t> wide(69, 0);
    // The same samples are spread three bytes apart, so an element step of 3 must reproduce the
    // packed result exactly.
    for (int i = 0; i < 23; ++i) wide[3 * i] = row[i];
    std::vector<uint8_t> out3(pos.size());
    ASSERT_TRUE(f.ResampleRowLanczos(wide.data(), out3.data(), 23, 3, (int)pos.size(), 3, 16, pos.data()));
    EXPECT_EQ(out3, out);
    const uint8_t one = 200;
    const float p = 0.3f;
    uint8_t o = 0;
    // With a one-sample row, every clamped tap is that sample, so the output is 200 times the sum
    // of the seven weights.
    ASSERT_TRUE(f.ResampleRowLanczos(&one, &o, 1, 1, 1, 3, 16, &p));
    int wsum = 0;
    for (int k = 0; k < 7; ++k) {
        // Weight index for tap k is |p - 0.5 + 3 - k| * 16, rounded. For k = 0 that is 2.8 * 16 =
        // 44.8, giving 45.
        const double idx = (double)(std::fabs(p - 0.5f + 3.0f - (float)k) * 16.0f) + 0.5;
        wsum += f.m_nLanczosTable[std::min(48, (int)idx)];
    }
    EXPECT_EQ(o, std::min(255, (wsum * 200 + 128) >> 8));
}

TEST(MultiFrameDNSLanczos, Refusals) {
    CMultiFrameYUVDNSFilter f;
    ASSERT_TRUE(f.BuildLanczosTable(2, 16));
    std::vector<uint8_t> src(64, 9), dst(64, 1);
    struct Case {
        int step, radius, steps;
        float scale;
    } cases[] = {{1, 4, 8, 1.0f},  {1, 2, 32, 1.0f}, {1, 3, 22, 1.0f},    {1, 2, 16, 0.0f},
                 {1, 2, 16, -2.0f}, {1, 2, 16, NAN}, {2, 2, 16, 1.0f}, {1, -1, 16, 1.0f}};
    // Each case breaks one limit: table size, radius, scale (zero, negative, NaN) or element step.
    // The check after the loop shows that the first output byte kept its filler 1.
    for (const Case& c : cases)
        EXPECT_FALSE(f.ResizeGrayLanczos(src.data(), dst.data(), 8, 8, c.step, 8, 8, c.scale, c.radius, c.steps))
            << c.radius << " " << c.steps << " " << c.scale;
    EXPECT_EQ(dst[0], 1);
    const float p = 1.0f;
    EXPECT_FALSE(f.ResampleRowLanczos(src.data(), dst.data(), 8, 1, 1, 4, 4, &p));
    const uint8_t* taps[9] = {};
    // InterpolateLanczos reports refusal as -1, a value no byte result can take. 2 lobes of 64
    // steps need 128 entries, beyond the 64 shown to be the limit.
    EXPECT_EQ(f.InterpolateLanczos(taps, 2, 64, 0.0f), -1);
    EXPECT_TRUE(f.ResizeGrayLanczos(src.data(), dst.data(), 8, 8, 1, 8, 8, 1.0f, 3, 21));  // 63 entries read
}

// The resize is the row resampler over the rows, a transpose, the row resampler over the
// columns and a transpose back, with the positions (i + 0.5) / scale; teams of 1 and 4 agree.
TEST(MultiFrameDNSLanczos, ResizeIsTwoRowPasses) {
    CMultiFrameYUVDNSFilter f;
    ASSERT_TRUE(f.BuildLanczosTable(3, 8));
    std::mt19937 rng(12);
    const int sw = 37, sh = 29, dw = 61, dh = 45;
    const float scale = 1.65f;
    std::vector<uint8_t> src((size_t)sw * sh);
    for (auto& b : src) b = (uint8_t)(rng() & 255);
    std::vector<float> px(dw), py(dh);
    // Positions go through the float reciprocal of the scale before widening, so they round the
    // way the resize needs for the exact comparison below.
    for (int i = 0; i < dw; ++i) px[i] = (float)((double)(1.0f / scale) * (i + 0.5));
    for (int j = 0; j < dh; ++j) py[j] = (float)((double)(1.0f / scale) * (j + 0.5));
    std::vector<uint8_t> a((size_t)sh * dw), t((size_t)dw * sh), b((size_t)dw * dh), want((size_t)dw * dh);
    for (int y = 0; y < sh; ++y)
        ASSERT_TRUE(f.ResampleRowLanczos(&src[(size_t)y * sw], &a[(size_t)y * dw], sw, 1, dw, 3, 8, px.data()));
    // a holds sh rows of dw bytes; the transpose gives dw rows of sh, so each column can be
    // resampled as a row.
    CMultiFrameYUVDNSFilter::TransposeElements(a.data(), t.data(), dw, sh, 1);
    for (int x = 0; x < dw; ++x)
        ASSERT_TRUE(f.ResampleRowLanczos(&t[(size_t)x * sh], &b[(size_t)x * dh], sh, 1, dh, 3, 8, py.data()));
    CMultiFrameYUVDNSFilter::TransposeElements(b.data(), want.data(), dh, dw, 1);
    // The team size is saved and restored so that later tests do not inherit a team of 1 or 4.
    const int saved = omp_get_max_threads();
    for (int team : {1, 4}) {
        omp_set_num_threads(team);
        std::vector<uint8_t> dst((size_t)dw * dh);
        ASSERT_TRUE(f.ResizeGrayLanczos(src.data(), dst.data(), sw, sh, 1, dw, dh, scale, 3, 8));
        // Equal output for both team sizes shows that splitting rows among threads does not change
        // any byte.
        EXPECT_EQ(dst, want) << team;
    }
    omp_set_num_threads(saved);
}

TEST(MultiFrameDNSLanczos, TransposeRoundTrip) {
    std::vector<uint8_t> a(5 * 3 * 3), b(a.size()), c(a.size());
    for (size_t i = 0; i < a.size(); ++i) a[i] = (uint8_t)i;
    // Element (x, y) of the 5 x 3 image goes to (y, x) of the 3 x 5 result, with each three-byte
    // element moved as a unit.
    CMultiFrameYUVDNSFilter::TransposeElements(a.data(), b.data(), 5, 3, 3);
    EXPECT_EQ(b[3 * (2 * 3 + 1) + 2], a[3 * (1 * 5 + 2) + 2]);  // element (2, 1) goes to (1, 2)
    CMultiFrameYUVDNSFilter::TransposeElements(b.data(), c.data(), 3, 5, 3);
    EXPECT_EQ(c, a);
    // Bytes, across several tiles.
    std::vector<uint8_t> p(70 * 45), q(p.size()), r(p.size());
    for (size_t i = 0; i < p.size(); ++i) p[i] = (uint8_t)(i * 7);
    CMultiFrameYUVDNSFilter::TransposeElements(p.data(), q.data(), 70, 45, 1);
    // The last element of a 70 x 45 image lands at the last position of the 45 x 70 result.
    EXPECT_EQ(q[(size_t)69 * 45 + 44], p[(size_t)44 * 70 + 69]);
    CMultiFrameYUVDNSFilter::TransposeElements(q.data(), r.data(), 45, 70, 1);
    EXPECT_EQ(r, p);
}

// ---- Channel packing and the gray accumulator ----

TEST(MultiFrameDNSPacking, ReduceAndInterleave) {
    CMultiChannelImage img;
    ASSERT_TRUE(img.Allocate(6, 3, 3));
    for (int i = 0; i < 54; ++i) img.m_pData[i] = (short)(i - 20);
    img.m_nMaxValue = 300;
    img.m_nMinValue = -20;
    // The 4 x 2 region at (1, 1).
    img.m_nLeft = 1;
    img.m_nTop = 1;
    img.m_nRight = 5;
    img.m_nBottom = 3;
    // The reduction works in place: it keeps channel 0 of the region, repacks it densely (stride
    // 4), keeps the value range and sets the bit depth to 8. Worked: output (0, 0) is source pixel
    // (1, 1), short index 21, value 21 - 20 = 1.
    ASSERT_TRUE(CMultiFrameYUVDNSFilter::ReduceToFirstChannel(&img));
    ASSERT_EQ(img.m_nDim, 1);
    ASSERT_EQ(img.m_nWidth, 4);
    ASSERT_EQ(img.m_nHeight, 2);
    EXPECT_EQ(img.m_nStride, 4);
    EXPECT_EQ(img.m_nMaxValue, 300);
    EXPECT_EQ(img.m_nMinValue, -20);
    EXPECT_EQ(img.m_nBitDepth, 8);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(img.m_pData[y * 4 + x], 3 * ((y + 1) * 6 + x + 1) - 20);

    CMultiChannelImage uv, yuv;
    ASSERT_TRUE(uv.Allocate(4, 2, 2));
    for (int i = 0; i < 16; ++i) uv.m_pData[i] = (short)(100 + i);
    // Luma of one channel and chroma of two are interleaved into Y, U, V triples, and the luma's
    // maximum value is carried over.
    ASSERT_TRUE(CMultiFrameYUVDNSFilter::InterleaveYUVShort(&img, &uv, &yuv));
    ASSERT_EQ(yuv.m_nDim, 3);
    EXPECT_EQ(yuv.m_nMaxValue, 300);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(yuv.m_pData[3 * i], img.m_pData[i]);
        EXPECT_EQ(yuv.m_pData[3 * i + 1], 100 + 2 * i);
        EXPECT_EQ(yuv.m_pData[3 * i + 2], 101 + 2 * i);
    }
    // Reducing the interleaved image gives the luma back.
    ASSERT_TRUE(CMultiFrameYUVDNSFilter::ReduceToFirstChannel(&yuv));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(yuv.m_pData[i], img.m_pData[i]);
    // A chroma image of one row serves every luma row; one wider than the luma is read over the
    // luma's width. Only a narrower one is refused.
    CMultiChannelImage oneRow, wide;
    ASSERT_TRUE(oneRow.Allocate(4, 1, 2));
    for (int i = 0; i < 8; ++i) oneRow.m_pData[i] = (short)(-50 + i);
    ASSERT_TRUE(wide.Allocate(6, 2, 2));
    for (int i = 0; i < 24; ++i) wide.m_pData[i] = (short)(200 + i);
    CMultiChannelImage fromOne, fromWide;
    ASSERT_TRUE(CMultiFrameYUVDNSFilter::InterleaveYUVShort(&img, &oneRow, &fromOne));
    ASSERT_TRUE(CMultiFrameYUVDNSFilter::InterleaveYUVShort(&img, &wide, &fromWide));
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x) {
            const int i = y * 4 + x;
            // A single chroma row is reused for both luma rows, so U at column x is -50 + 2x on
            // every row.
            EXPECT_EQ(fromOne.m_pData[3 * i + 1], -50 + 2 * x) << x << "," << y;
            EXPECT_EQ(fromOne.m_pData[3 * i + 2], -49 + 2 * x) << x << "," << y;
            // The wide chroma rows are 6 pixels of 2 shorts, so row y starts 12 shorts further on;
            // only its first 4 pixels are read.
            EXPECT_EQ(fromWide.m_pData[3 * i + 1], 200 + 12 * y + 2 * x) << x << "," << y;
            EXPECT_EQ(fromWide.m_pData[3 * i + 2], 201 + 12 * y + 2 * x) << x << "," << y;
        }
    CMultiChannelImage small;
    ASSERT_TRUE(small.Allocate(3, 2, 2));
    // A chroma image 3 pixels wide cannot cover the 4 luma columns. Passing a two-channel image as
    // the luma is refused too.
    EXPECT_FALSE(CMultiFrameYUVDNSFilter::InterleaveYUVShort(&img, &small, &yuv));
    EXPECT_FALSE(CMultiFrameYUVDNSFilter::InterleaveYUVShort(&uv, &uv, &yuv));
}

TEST(MultiFrameDNSPacking, GrayAccumulator) {
    CMultiFrameYUVDNSFilter f;
    CGrayImage plane, out;
    ASSERT_TRUE(plane.Allocate(5, 3, 1));
    for (int i = 0; i < 15; ++i) plane.m_pData[i] = 200;
    // Three identical frames of 200 leave a sum of 600 at each pixel.
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(f.AccumulateFrameGray(&plane));
    struct Case {
        int count, value;
        bool ok;
    } cases[] = {{3, 200, true}, {4, 150, true}, {2, 255, true}, {5, 0, false}, {1, 0, false}};
    for (const Case& c : cases) {
        f.m_nGroupFrameNum[0] = c.count;
        out.Release();
        EXPECT_EQ(f.AccumulatorToGray(&out), c.ok) << c.count;
        EXPECT_EQ(out.m_nRight - out.m_nLeft, 5);  // shaped either way
        if (c.ok) {
            EXPECT_EQ(out.GetRow(2)[4], c.value) << c.count;
        }
    }
    // A plane of another size restarts the sums.
    CGrayImage other;
    ASSERT_TRUE(other.Allocate(4, 3, 1));
    for (int i = 0; i < 12; ++i) other.m_pData[i] = 10;
    // Two frames of 10 at the new size sum to 20, and 20 / 2 = 10 shows that the earlier 600 was
    // discarded rather than added to.
    ASSERT_TRUE(f.AccumulateFrameGray(&other));
    ASSERT_TRUE(f.AccumulateFrameGray(&other));
    f.m_nGroupFrameNum[0] = 2;
    ASSERT_TRUE(f.AccumulatorToGray(&out));
    EXPECT_EQ(out.GetRow(0)[0], 10);
    CGrayImage three;
    ASSERT_TRUE(three.Allocate(4, 3, 3));
    // Only one-channel planes are accumulated; a three-channel plane is refused.
    EXPECT_FALSE(f.AccumulateFrameGray(&three));
}

}  // namespace
