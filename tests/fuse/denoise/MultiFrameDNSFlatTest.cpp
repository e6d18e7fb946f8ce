// Flat regions and level-0 luma analysis: threshold scaling and blend worked values, the
// flatness map on flat and textured luma, and the guided filter against a double-precision
// reference.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "tests/CaptureGuard.h"

namespace {

using Filter = CMultiFrameYUVDNSFilter;

TEST(MultiFrameDNSFlat, ThresholdScaling) {
    Filter f;
    const int cases[][3] = {{0, 7, 1}, {20, 3, 15}, {1, 1, 1}, {40, 1, 10}, {5, -3, 1}, {3, 2, 2}};
    for (const auto& c : cases) {
        f.m_nAdjustedFlatThreshold = c[0];
        f.AdjustFlatThreshold(c[1]);
        EXPECT_EQ(f.m_nAdjustedFlatThreshold, c[2]) << c[0] << " " << c[1];
    }
}

// A 4 x 1-cell map with output 8 x 2, up-scaled luma 200 and output luma 100.
struct BlendFixture {
    Filter f;
    CGrayImage up, flat;
    CYUV420Image out;
    void Make(const std::vector<int>& mapValues) {
        const int W = (int)mapValues.size();
        ASSERT_TRUE(up.Allocate(2 * W, 2, 1));
        memset(up.m_pData, 200, (size_t)4 * W);
        ASSERT_TRUE(flat.Allocate(W, 1, 1));
        for (int k = 0; k < W; ++k) flat.m_pData[k] = (uint8_t)mapValues[k];
        ASSERT_TRUE(out.AllocateSemiPlanar(2 * W, 2));
        memset(out.m_pY, 100, (size_t)4 * W);
        memset(out.m_pUV, 128, (size_t)2 * W);
        ASSERT_TRUE(f.m_CoarseYUVImage.Allocate(W, 1, 3));
        for (int k = 0; k < W; ++k) {
            f.m_CoarseYUVImage.m_pData[3 * k] = 0;
            f.m_CoarseYUVImage.m_pData[3 * k + 1] = 90;
            f.m_CoarseYUVImage.m_pData[3 * k + 2] = 170;
        }
    }
};

TEST(MultiFrameDNSFlat, ReplaceFlatPixelsBlendCases) {
    {
        // t = 20: K = 32, ramp 8; addBack 0 gives full 0.
        BlendFixture b;
        b.Make({10, 25, 31, 32});
        xlqtest::StdoutCapture capture1;
        ASSERT_TRUE(b.f.ReplaceFlatPixels(b.up, b.flat, b.out, 20));
        EXPECT_EQ(capture1.Take(),
                  "Start replacing flat pixels--------\nfinished flat replacing\n");
        const int M[4] = {32, 7, 1, -1};
        for (int k = 0; k < 4; ++k)
            for (int r = 0; r < 2; ++r)
                for (int dx = 0; dx < 2; ++dx) {
                    const int want = M[k] < 0 ? 100 : (M[k] * 200 + (32 - M[k]) * 100) >> 5;
                    EXPECT_EQ(b.out.m_pY[r * 8 + 2 * k + dx], want) << k;
                }
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(b.out.m_pUV[2 * k], k < 3 ? 90 : 128);
            EXPECT_EQ(b.out.m_pUV[2 * k + 1], k < 3 ? 170 : 128);
        }
    }
    {
        // t = 50: K = 8; only values below 8 are touched, with M = 8 - full.
        BlendFixture b;
        b.Make({0, 7, 8, 40});
        b.f.nAddBackYLevelCoef[0] = 8;  // full = (8 * 8 + 8) / 16 = 4
        xlqtest::StdoutCapture capture2;
        ASSERT_TRUE(b.f.ReplaceFlatPixels(b.up, b.flat, b.out, 50));
        capture2.Take();
        const int want[4] = {(4 * 200 + 4 * 100) >> 3, (4 * 200 + 4 * 100) >> 3, 100, 100};
        for (int k = 0; k < 4; ++k) EXPECT_EQ(b.out.m_pY[2 * k], want[k]) << k;
    }
    {
        // addBack 16 keeps the luma of flat cells but still takes the coarse chroma; threshold 0
        // reads m_nAdjustedFlatThreshold.
        BlendFixture b;
        b.Make({3, 3, 3, 3});
        b.f.nAddBackYLevelCoef[0] = 16;
        b.f.m_nAdjustedFlatThreshold = 9;
        xlqtest::StdoutCapture capture3;
        ASSERT_TRUE(b.f.ReplaceFlatPixels(b.up, b.flat, b.out, 0));
        capture3.Take();
        for (int i = 0; i < 16; ++i) EXPECT_EQ(b.out.m_pY[i], 100);
        EXPECT_EQ(b.out.m_pUV[0], 90);
    }
    {
        // The up-scaled luma and the coarse image are read with their rows clamped: one row of each
        // serves a 2 x 2 map (t = 20, values 10: M = 32, full 0), so all four output rows take the
        // luma row (200, 180, 160, 140) and both chroma rows the coarse pairs (90, 170), (60, 70).
        Filter f;
        CGrayImage up, flat;
        CYUV420Image out;
        ASSERT_TRUE(up.Allocate(4, 1, 1));
        const uint8_t upRow[4] = {200, 180, 160, 140};
        memcpy(up.m_pData, upRow, 4);
        ASSERT_TRUE(flat.Allocate(2, 2, 1));
        memset(flat.m_pData, 10, 4);
        ASSERT_TRUE(out.AllocateSemiPlanar(4, 4));
        memset(out.m_pY, 100, 16);
        memset(out.m_pUV, 128, 8);
        ASSERT_TRUE(f.m_CoarseYUVImage.Allocate(2, 1, 3));
        const uint8_t coarse[6] = {0, 90, 170, 0, 60, 70};
        memcpy(f.m_CoarseYUVImage.m_pData, coarse, 6);
        xlqtest::StdoutCapture capture4;
        ASSERT_TRUE(f.ReplaceFlatPixels(up, flat, out, 20));
        capture4.Take();
        for (int r = 0; r < 4; ++r)
            for (int x = 0; x < 4; ++x) EXPECT_EQ(out.m_pY[r * 4 + x], upRow[x]) << r << "," << x;
        const uint8_t wantUV[4] = {90, 170, 60, 70};
        for (int r = 0; r < 2; ++r)
            for (int i = 0; i < 4; ++i) EXPECT_EQ(out.m_pUV[r * 4 + i], wantUV[i]) << r;
        // An output of fewer than twice the map's rows is refused (two map rows would share one
        // clamped output row), as is an up-scaled luma without a row.
        CYUV420Image low;
        ASSERT_TRUE(low.AllocateSemiPlanar(4, 2));
        CGrayImage none;
        ASSERT_TRUE(none.Allocate(4, 0, 1));
        xlqtest::StdoutCapture capture5;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(f.ReplaceFlatPixels(up, flat, low, 20));
        EXPECT_FALSE(f.ReplaceFlatPixels(none, flat, out, 20));
        EXPECT_NE(testing::internal::GetCapturedStderr(), "");
        capture5.Take();
    }
}

TEST(MultiFrameDNSFlat, FlatnessMapOfFlatAndTexturedLuma) {
    Filter f;
    CMultiChannelImage yuv;
    ASSERT_TRUE(yuv.Allocate(24, 16, 3));
    for (int i = 0; i < 24 * 16; ++i) yuv.m_pData[3 * i] = 240, yuv.m_pData[3 * i + 1] = 0, yuv.m_pData[3 * i + 2] = 0;
    CGrayImage map;
    const int n[3] = {3, 0, 0};
    f.m_nAdjustedFlatThreshold = 20;
    ASSERT_TRUE(f.EstimateFlatRegion(yuv, map, n, 3));
    EXPECT_EQ(f.m_nAdjustedFlatThreshold, 15);
    ASSERT_EQ(map.m_nWidth, 24);
    for (int i = 0; i < 24 * 16; ++i) ASSERT_EQ(map.m_pData[i], 0);
    // Texture on the left half only: the map is 0 on the right, positive on the left, at most 128,
    // and the closing never lowers it below the plain map's erosion.
    std::mt19937 rng(2);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 10; ++x) yuv.m_pData[3 * (y * 24 + x)] = (short)(rng() % 511);
    CGrayImage plain, closed;
    ASSERT_TRUE(f.EstimateFlatRegion(yuv, plain, n, 0));
    ASSERT_TRUE(f.EstimateFlatRegion(yuv, closed, n, 3));
    CBasicImageArray<unsigned char> d, e;
    ASSERT_TRUE(f.GrayDilate(plain, d, 3));
    ASSERT_TRUE(f.GrayErode(d, e, 3));
    EXPECT_EQ(memcmp(e.m_pData, closed.m_pData, 24 * 16), 0);
    for (int y = 0; y < 16; ++y) {
        EXPECT_EQ(plain.m_pData[y * 24 + 23], 0);
        EXPECT_GT(plain.m_pData[y * 24 + 4], 0);
        for (int x = 0; x < 24; ++x) EXPECT_LE(plain.m_pData[y * 24 + x], 128);
    }
    EXPECT_FALSE(f.EstimateFlatRegion(yuv, map, n, 2));
}

// The integer rule of the filter computed directly: window sums over clamped positions as sums of
// the samples times how many window positions fall on them, products in 128 bits; a and b in
// Q16, each rounded half away from zero: a = (N sIp - sI sp) / (N sII - sI^2 + eps N^2),
// b = (sp - a sI) / N; q = (sum a * I + sum b) / (N 65536), clamped to bytes. P is the input with
// its rows clamped to its height.
std::vector<int> GuidedIntegerReference(const CGrayImage& I, const CGrayImage& P, int r) {
    typedef __int128 Wide;
    const int w = I.m_nWidth, h = I.m_nHeight;
    auto clampI = [](int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); };
    auto g = [&](int y, int x) { return (Wide)I.m_pData[y * w + x]; };
    auto pv = [&](int y, int x) { return (Wide)P.m_pData[std::min(y, P.m_nHeight - 1) * w + x]; };
    // Multiplicity of position j in the clamped window around c.
    auto count = [&](int c, int j, int n) {
        int k = 0;
        for (int d = -r; d <= r; ++d) k += clampI(c + d, 0, n - 1) == j;
        return (Wide)k;
    };
    std::vector<Wide> cy((size_t)h * h), cx((size_t)w * w);
    for (int c = 0; c < h; ++c)
        for (int j = 0; j < h; ++j) cy[(size_t)c * h + j] = count(c, j, h);
    for (int c = 0; c < w; ++c)
        for (int j = 0; j < w; ++j) cx[(size_t)c * w + j] = count(c, j, w);
    auto boxSum = [&](int y, int x, const std::function<Wide(int, int)>& v) {
        Wide s = 0;
        for (int i = 0; i < h; ++i)
            for (int j = 0; j < w; ++j) s += cy[(size_t)y * h + i] * cx[(size_t)x * w + j] * v(i, j);
        return s;
    };
    auto roundDiv = [](Wide n, Wide d) { return (n + (n >= 0 ? d / 2 : -(d / 2))) / d; };
    const Wide N = (Wide)(2 * r + 1) * (2 * r + 1);
    std::vector<Wide> A((size_t)w * h), B((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Wide sI = boxSum(y, x, g), sp = boxSum(y, x, pv);
            const Wide sII = boxSum(y, x, [&](int i, int j) { return g(i, j) * g(i, j); });
            const Wide sIp = boxSum(y, x, [&](int i, int j) { return g(i, j) * pv(i, j); });
            const Wide var = N * sII - sI * sI + (Wide)Filter::kGuidedFilterEps * N * N;
            const Wide a = var > 0 ? roundDiv((N * sIp - sI * sp) * 65536, var) : 0;
            A[(size_t)y * w + x] = a;
            B[(size_t)y * w + x] = roundDiv(sp * 65536 - a * sI, N);
        }
    std::vector<int> q((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const Wide sa = boxSum(y, x, [&](int i, int j) { return A[(size_t)i * w + j]; });
            const Wide sb = boxSum(y, x, [&](int i, int j) { return B[(size_t)i * w + j]; });
            const Wide v = roundDiv(sa * g(y, x) + sb, N * 65536);
            q[(size_t)y * w + x] = (int)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    return q;
}

// Against the guided filter in double precision (within 1) and the integer rule (exactly): radius
// 200 passes 64 bits in N sIp * 65536; an input with fewer rows than the guide serves its last row.
TEST(MultiFrameDNSFlat, GuidedFilterMatchesADoubleReference) {
    Filter f;
    std::mt19937 rng(8);
    struct Case {
        int r, w, h, pRows;
        bool checker;  // 0 and 255 alternating, else a ramp with noise and a random input
    };
    const Case cases[] = {{1, 23, 17, 17, false}, {3, 23, 17, 17, false}, {2, 9, 7, 3, false}, {200, 8, 8, 8, true}};
    for (const Case& c : cases) {
        const int r = c.r, w = c.w, h = c.h;
        CGrayImage I, p, q;
        ASSERT_TRUE(I.Allocate(w, h, 1));
        ASSERT_TRUE(p.Allocate(w, c.pRows, 1));
        for (int i = 0; i < w * h; ++i) {
            I.m_pData[i] =
                c.checker ? (uint8_t)((i % w + i / w) % 2 * 255) : (uint8_t)((i % w) * 9 + (int)(rng() % 30));
            if (i < w * c.pRows) p.m_pData[i] = c.checker ? (uint8_t)(255 - I.m_pData[i]) : (uint8_t)(rng() & 255);
        }
        for (int same = 0; same <= 1; ++same) {
            SCOPED_TRACE("r " + std::to_string(r) + " input rows " + std::to_string(c.pRows) + " same " +
                         std::to_string(same));
            const CGrayImage& P = same ? I : p;
            ASSERT_TRUE(f.GuidedFilterGray(I, P, q, r));
            ASSERT_EQ(q.m_nWidth, w);
            ASSERT_EQ(q.m_nHeight, h);
            auto at = [&](const CGrayImage& img, int y, int x) {
                y = std::min(std::max(y, 0), std::min(h, img.m_nHeight) - 1);
                x = std::min(std::max(x, 0), w - 1);
                return (double)img.m_pData[y * w + x];
            };
            const double N = (2 * r + 1) * (2 * r + 1), eps = Filter::kGuidedFilterEps;
            std::vector<double> a(w * h), b(w * h);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    double mI = 0, mp = 0, mII = 0, mIp = 0;
                    for (int dy = -r; dy <= r; ++dy)
                        for (int dx = -r; dx <= r; ++dx) {
                            const int yy = std::min(std::max(y + dy, 0), h - 1);
                            const double i = at(I, yy, x + dx), v = at(P, yy, x + dx);
                            mI += i, mp += v, mII += i * i, mIp += i * v;
                        }
                    mI /= N, mp /= N, mII /= N, mIp /= N;
                    a[y * w + x] = (mIp - mI * mp) / (mII - mI * mI + eps);
                    b[y * w + x] = mp - a[y * w + x] * mI;
                }
            const std::vector<int> exact = GuidedIntegerReference(I, P, r);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    double ma = 0, mb = 0;
                    for (int dy = -r; dy <= r; ++dy)
                        for (int dx = -r; dx <= r; ++dx) {
                            const int yy = std::min(std::max(y + dy, 0), h - 1), xx = std::min(std::max(x + dx, 0), w - 1);
                            ma += a[yy * w + xx], mb += b[yy * w + xx];
                        }
                    const double want = std::min(255.0, std::max(0.0, (ma / N) * at(I, y, x) + mb / N));
                    ASSERT_NEAR(q.m_pData[y * w + x], want, 1.0) << "at " << x << "," << y;
                    ASSERT_EQ(q.m_pData[y * w + x], exact[(size_t)y * w + x]) << "at " << x << "," << y;
                }
        }
    }
}

TEST(MultiFrameDNSFlat, GuidedFilterOfCellsIsDelivered) {
    Filter f;
    CY4UVImage cells;
    ASSERT_TRUE(cells.Allocate(8, 6, 6));
    for (int i = 0; i < 8 * 6 * 6; ++i) cells.m_pData[i] = (uint8_t)(i % 6 < 4 ? 77 : 128);
    CGrayImage out, grad;
    ASSERT_TRUE(f.GuidedFilterY4UVLuma(cells, &out));
    ASSERT_EQ(out.m_nWidth, 16);
    ASSERT_EQ(out.m_nHeight, 12);
    for (int i = 0; i < 16 * 12; ++i) ASSERT_EQ(out.m_pData[i], 77);
    ASSERT_TRUE(f.GuidedFilterY4UVLuma(cells));
    ASSERT_TRUE(f.EstimateLevel0GradientMap(cells, grad, 4));
    ASSERT_EQ(grad.m_nWidth, 16);
    for (int i = 0; i < 16 * 12; ++i) ASSERT_EQ(grad.m_pData[i], 0);
}

}  // namespace
