// 2x2 band split of 8-bit planes and the plane arithmetic helpers of the multi-frame denoise
// filter: worked cells, naive references written per cell, exhaustive round trips, refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

using F = CMultiFrameYUVDNSFilter;

// A one-channel image of w x h inside a buffer `pad` pixels wider, region offset by (ox, oy).
void MakeGrayInPadded(CGrayImage& img, int w, int h, int pad, int ox, int oy, const std::vector<uint8_t>& v) {
    ASSERT_TRUE(img.Allocate(w + pad, h + oy, 1));
    for (int i = 0; i < (w + pad) * (h + oy); ++i) img.m_pData[i] = 77;
    img.m_nLeft = ox;
    img.m_nTop = oy;
    img.m_nRight = ox + w;
    img.m_nBottom = oy + h;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.m_pData[(size_t)(oy + y) * img.m_nStride + ox + x] = v[(size_t)y * w + x];
}

void MakeGray(CGrayImage& img, int w, int h, const std::vector<uint8_t>& v) { MakeGrayInPadded(img, w, h, 0, 0, 0, v); }

std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n) {
    std::vector<uint8_t> v(n);
    for (auto& b : v) b = (uint8_t)(rng() & 255);
    return v;
}

// Per-cell reference: low = floor(sum / 2), details = differences halved toward zero.
void CheckSplit(const std::vector<uint8_t>& src, int srcW, const CMultiChannelImage& low,
                const CMultiChannelImage& detail, int w, int h, int lowOffset) {
    ASSERT_EQ(low.m_nRight - low.m_nLeft, w);
    ASSERT_EQ(low.m_nBottom - low.m_nTop, h);
    ASSERT_EQ(low.m_nDim, 1);
    ASSERT_EQ(detail.m_nDim, 3);
    EXPECT_EQ(low.m_nMaxValue, 511);
    EXPECT_EQ(detail.m_nBitDepth, 8);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const double a = src[(size_t)(2 * y) * srcW + 2 * x], b = src[(size_t)(2 * y) * srcW + 2 * x + 1];
            const double c = src[(size_t)(2 * y + 1) * srcW + 2 * x], d = src[(size_t)(2 * y + 1) * srcW + 2 * x + 1];
            ASSERT_EQ(low.GetRow(y)[x], (int)std::floor((a + b + c + d) / 2) - lowOffset) << x << "," << y;
            ASSERT_EQ(detail.GetRow(y)[3 * x + 0], (int)std::trunc((a + b - c - d) / 2));
            ASSERT_EQ(detail.GetRow(y)[3 * x + 1], (int)std::trunc((a + c - b - d) / 2));
            ASSERT_EQ(detail.GetRow(y)[3 * x + 2], (int)std::trunc((a + d - b - c) / 2));
        }
}

TEST(MultiFrameDNSHaar, WorkedCells) {
    struct Case {
        uint8_t a, b, c, d;
        int low, d0, d1, d2;
    } cases[] = {
        {255, 0, 0, 0, 127, 127, 127, 127},
        {0, 255, 255, 0, 255, 0, 0, -255},
        {9, 9, 9, 9, 18, 0, 0, 0},
        {1, 0, 0, 0, 0, 0, 0, 0},
        {0, 0, 0, 255, 127, -127, -127, 127},
    };
    for (const Case& k : cases) {
        const uint8_t plane[4] = {k.a, k.b, k.c, k.d};
        CMultiChannelImage low, detail;
        ASSERT_TRUE(F::HaarSplitBytePlane(plane, &low, &detail, 1, 1));
        EXPECT_EQ(low.GetRow(0)[0], k.low);
        EXPECT_EQ(detail.GetRow(0)[0], k.d0);
        EXPECT_EQ(detail.GetRow(0)[1], k.d1);
        EXPECT_EQ(detail.GetRow(0)[2], k.d2);
        CGrayImage g;
        MakeGray(g, 2, 2, std::vector<uint8_t>(plane, plane + 4));
        ASSERT_TRUE(F::HaarSplitGrayCentred(&g, &low, &detail));
        EXPECT_EQ(low.GetRow(0)[0], k.low - 256);
        EXPECT_EQ(detail.GetRow(0)[2], k.d2);
    }
}

// A region inside a wider, offset buffer with odd sizes: the rows are stepped by the stride, the
// last odd row and column are dropped, and all entry points agree with the per-cell reference.
TEST(MultiFrameDNSHaar, StridedRegionsMatchReference) {
    std::mt19937 rng(11);
    const int w = 37, h = 23;
    const std::vector<uint8_t> v = RandomBytes(rng, (size_t)w * h);
    CGrayImage g;
    MakeGrayInPadded(g, w, h, 13, 5, 3, v);
    CMultiChannelImage low, detail;
    ASSERT_TRUE(F::HaarSplitGrayImage(&g, &low, &detail));
    CheckSplit(v, w, low, detail, w / 2, h / 2, 0);
    ASSERT_TRUE(F::HaarSplitGrayCentred(&g, &low, &detail));
    CheckSplit(v, w, low, detail, w / 2, h / 2, 256);

    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(w + 1, h + 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f.m_pY[(size_t)y * f.m_nYStride + x] = v[(size_t)y * w + x];
    f.m_nRight = w;
    f.m_nBottom = h;
    ASSERT_TRUE(F::HaarSplitYPlane(&f, &low, &detail));
    CheckSplit(v, w, low, detail, w / 2, h / 2, 0);

    // The packed entry point reads rows 2w bytes apart.
    std::vector<uint8_t> packed((size_t)(w - 1) * (h - 1));
    for (int y = 0; y < h - 1; ++y)
        for (int x = 0; x < w - 1; ++x) packed[(size_t)y * (w - 1) + x] = v[(size_t)y * w + x];
    ASSERT_TRUE(F::HaarSplitBytePlane(packed.data(), &low, &detail, (w - 1) / 2, (h - 1) / 2));
    CheckSplit(packed, w - 1, low, detail, (w - 1) / 2, (h - 1) / 2, 0);

    // One row: shaped to no rows, nothing read.
    CGrayImage one;
    MakeGray(one, 8, 1, std::vector<uint8_t>(8, 3));
    ASSERT_TRUE(F::HaarSplitGrayCentred(&one, &low, &detail));
    EXPECT_EQ(low.m_nBottom - low.m_nTop, 0);
    EXPECT_EQ(low.m_nRight - low.m_nLeft, 4);
}

// Cells of mean 128 come back from their detail bands within one step; no detail gives flat 128.
TEST(MultiFrameDNSHaar, DetailBandsToGrayInvertsMidGrayCells) {
    std::mt19937 rng(5);
    const int w = 12, h = 10;
    std::vector<uint8_t> v((size_t)w * h);
    for (int y = 0; y < h; y += 2)
        for (int x = 0; x < w; x += 2) {
            int a, b, c, d;
            do {
                a = (int)(rng() & 255);
                b = (int)(rng() & 255);
                c = (int)(rng() & 255);
                d = 512 - a - b - c;
            } while (d < 0 || d > 255);
            v[(size_t)y * w + x] = (uint8_t)a;
            v[(size_t)y * w + x + 1] = (uint8_t)b;
            v[(size_t)(y + 1) * w + x] = (uint8_t)c;
            v[(size_t)(y + 1) * w + x + 1] = (uint8_t)d;
        }
    CGrayImage g, out;
    MakeGray(g, w, h, v);
    CMultiChannelImage low, detail;
    ASSERT_TRUE(F::HaarSplitGrayImage(&g, &low, &detail));
    ASSERT_TRUE(F::DetailBandsToGray(&detail, &out));
    ASSERT_EQ(out.m_nRight - out.m_nLeft, w);
    ASSERT_EQ(out.m_nBottom - out.m_nTop, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) EXPECT_LE(std::abs((int)out.GetRow(y)[x] - (int)v[(size_t)y * w + x]), 1);

    CMultiChannelImage zero;
    ASSERT_TRUE(zero.Allocate(3, 2, 3));
    for (int i = 0; i < 18; ++i) zero.m_pData[i] = 0;
    ASSERT_TRUE(F::DetailBandsToGray(&zero, &out));
    ASSERT_EQ(out.m_nRight - out.m_nLeft, 6);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) EXPECT_EQ(out.GetRow(y)[x], 128);
}

TEST(MultiFrameDNSHaar, RefusesOtherChannelCounts) {
    CGrayImage rgb;
    ASSERT_TRUE(rgb.Allocate(4, 4, 3));
    CMultiChannelImage low, detail, one;
    EXPECT_FALSE(F::HaarSplitGrayImage(&rgb, &low, &detail));
    EXPECT_FALSE(F::HaarSplitGrayCentred(&rgb, &low, &detail));
    ASSERT_TRUE(one.Allocate(2, 2, 1));
    CGrayImage out;
    EXPECT_FALSE(F::DetailBandsToGray(&one, &out));
    EXPECT_EQ(out.m_pData, nullptr);
}

TEST(MultiFrameDNSPlanes, MeanHalfDiffWorkedValuesAndExhaustiveRoundTrip) {
    struct Case {
        uint8_t p, q, p2, q2;
    } cases[] = {{200, 100, 150, 178}, {100, 200, 150, 78}, {101, 100, 100, 128}, {0, 255, 128, 1}, {255, 0, 127, 255}};
    for (const Case& k : cases) {
        CGrayImage p, q;
        MakeGray(p, 1, 1, {k.p});
        MakeGray(q, 1, 1, {k.q});
        ASSERT_TRUE(F::SplitMeanHalfDiffGray(&p, &q));
        EXPECT_EQ(p.GetRow(0)[0], k.p2);
        EXPECT_EQ(q.GetRow(0)[0], k.q2);
    }
    // Every pair: q' - 128 is the half difference and p' - (q' - 128) gives back q.
    std::vector<uint8_t> pv(65536), qv(65536);
    for (int i = 0; i < 65536; ++i) {
        pv[i] = (uint8_t)(i >> 8);
        qv[i] = (uint8_t)(i & 255);
    }
    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(256, 256));
    for (int i = 0; i < 65536; ++i) f.m_pY[i] = pv[i];
    CGrayImage q;
    MakeGray(q, 256, 256, qv);
    ASSERT_TRUE(F::SplitMeanHalfDiffY(&f, &q));
    for (int i = 0; i < 65536; ++i) {
        const int hd = ((int)pv[i] - (int)qv[i]) / 2;
        ASSERT_EQ((int)q.m_pData[i] - 128, hd) << i;
        ASSERT_EQ((int)f.m_pY[i] - ((int)q.m_pData[i] - 128), (int)qv[i]) << i;
    }
}

TEST(MultiFrameDNSPlanes, DifferencesAndClampedAdds) {
    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(2, 2));
    f.m_pY[0] = 250;
    f.m_pY[1] = 10;
    f.m_pY[2] = 100;
    f.m_pY[3] = 100;
    CGrayImage g;
    MakeGray(g, 2, 2, {10, 250, 100, 101});
    ASSERT_TRUE(F::DifferenceGrayFromY(&f, &g));
    EXPECT_EQ(g.GetRow(0)[0], 0);
    EXPECT_EQ(g.GetRow(0)[1], 255);
    EXPECT_EQ(g.GetRow(1)[0], 128);
    EXPECT_EQ(g.GetRow(1)[1], 129);

    // Halved difference over the common size, then added back with clamping.
    CGrayImage a, b;
    MakeGray(a, 3, 2, {0, 255, 7, 100, 3, 9});
    MakeGray(b, 2, 3, {255, 0, 4, 100, 1, 1});
    CMultiChannelImage d;
    ASSERT_TRUE(F::HalfDifferenceToShort(&a, &b, &d));
    ASSERT_EQ(d.m_nRight - d.m_nLeft, 2);
    ASSERT_EQ(d.m_nBottom - d.m_nTop, 2);
    EXPECT_EQ(d.GetRow(0)[0], -127);
    EXPECT_EQ(d.GetRow(0)[1], 127);
    EXPECT_EQ(d.GetRow(1)[0], 48);
    EXPECT_EQ(d.GetRow(1)[1], -48);
    EXPECT_EQ(d.m_nMaxValue, 255);
    CGrayImage t;
    MakeGray(t, 3, 3, {100, 200, 5, 0, 60, 6, 7, 8, 9});
    ASSERT_TRUE(F::AddShortToGray(&t, &d));
    const uint8_t want[9] = {0, 255, 5, 48, 12, 6, 7, 8, 9};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(t.m_pData[i], want[i]) << i;
}

TEST(MultiFrameDNSPlanes, CoarseByteSplitWorkedValuesAndRoundTrip) {
    CMultiChannelImage s;
    ASSERT_TRUE(s.Allocate(3, 1, 1));
    s.m_pData[0] = 1000;
    s.m_pData[1] = -5;
    s.m_pData[2] = 20000;
    CGrayImage g;
    ASSERT_TRUE(F::SplitShortCoarseByte(&s, &g, 6));
    EXPECT_EQ(g.GetRow(0)[0], 15);
    EXPECT_EQ(s.m_pData[0], 40);
    EXPECT_EQ(g.GetRow(0)[1], 0);
    EXPECT_EQ(s.m_pData[1], -5);
    EXPECT_EQ(g.GetRow(0)[2], 255);
    EXPECT_EQ(s.m_pData[2], 3680);

    // Round trip for every shift 0..7 on samples whose coarse part is in range.
    std::mt19937 rng(3);
    for (int sh = 0; sh <= 7; ++sh) {
        const int w = 17, h = 9;
        ASSERT_TRUE(s.Allocate(w, h, 1));
        std::vector<short> orig((size_t)w * h);
        for (auto& v : orig) v = (short)(rng() % (256u << sh));
        for (int i = 0; i < w * h; ++i) s.m_pData[i] = orig[i];
        ASSERT_TRUE(F::SplitShortCoarseByte(&s, &g, sh));
        for (int i = 0; i < w * h; ++i) ASSERT_LT(s.m_pData[i], 1 << sh);
        ASSERT_TRUE(F::AddBackCoarseGray(&s, &g, sh));
        for (int i = 0; i < w * h; ++i) ASSERT_EQ(s.m_pData[i], orig[i]) << sh;
    }
}

TEST(MultiFrameDNSPlanes, AddBackCoarseYUV) {
    CMultiChannelImage y, uv;
    ASSERT_TRUE(y.Allocate(2, 1, 1));
    ASSERT_TRUE(uv.Allocate(2, 1, 2));
    const short yv[2] = {3, -4}, uvv[4] = {5, -6, 7, 8};
    for (int i = 0; i < 2; ++i) y.m_pData[i] = yv[i];
    for (int i = 0; i < 4; ++i) uv.m_pData[i] = uvv[i];
    CRGBYUVImage k;
    ASSERT_TRUE(k.Allocate(2, 1, 3));
    const uint8_t kv[6] = {10, 128, 128, 20, 130, 120};
    for (int i = 0; i < 6; ++i) k.m_pData[i] = kv[i];
    ASSERT_TRUE(F::AddBackCoarseYUV(&y, &uv, &k, 2));
    EXPECT_EQ(y.m_pData[0], 3 + 40);
    EXPECT_EQ(y.m_pData[1], -4 + 80);
    EXPECT_EQ(uv.m_pData[0], 5);  // neutral chroma leaves U and V alone
    EXPECT_EQ(uv.m_pData[1], -6);
    EXPECT_EQ(uv.m_pData[2], 7 + 8);
    EXPECT_EQ(uv.m_pData[3], 8 - 32);
}

// Secondary planes with fewer rows than the first: region rows below a plane's last row use that
// last row (which the in-place operations then update again), worked row by row.
TEST(MultiFrameDNSPlanes, SecondaryPlanesWithFewerRowsServeFromTheirLastRow) {
    // Mean and half difference, q of one row: row 0 (200, 100) and (100, 100) give p (150, 100),
    // q (178, 128); row 1 (50, 178) and (60, 128) give h -64 and -34: p (114, 94), q (64, 94);
    // row 2 (10, 64) and (250, 94) give h -27 and 78: p (37, 172), q (101, 206).
    CGrayImage p, q;
    MakeGray(p, 2, 3, {200, 100, 50, 60, 10, 250});
    MakeGray(q, 2, 1, {100, 100});
    ASSERT_TRUE(F::SplitMeanHalfDiffGray(&p, &q));
    const uint8_t pWant[6] = {150, 100, 114, 94, 37, 172};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(p.m_pData[i], pWant[i]) << i;
    EXPECT_EQ(q.m_pData[0], 101);
    EXPECT_EQ(q.m_pData[1], 206);

    // Difference from the luma rows (10, 20), (30, 40), (0, 0), (5, 255) into one gray row of
    // (100, 100): 218, 208; then 316 and 296 clamp to 255; 255 stays; 255 and 128.
    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(2, 4));
    const uint8_t y[8] = {10, 20, 30, 40, 0, 0, 5, 255};
    for (int i = 0; i < 8; ++i) f.m_pY[i] = y[i];
    CGrayImage g;
    MakeGray(g, 2, 1, {100, 100});
    ASSERT_TRUE(F::DifferenceGrayFromY(&f, &g));
    EXPECT_EQ(g.m_pData[0], 255);
    EXPECT_EQ(g.m_pData[1], 128);
    // The same split with the frame's luma as first plane and q of one row.
    CGrayImage q1;
    MakeGray(q1, 2, 1, {10, 20});
    ASSERT_TRUE(F::SplitMeanHalfDiffY(&f, &q1));  // rows 0..3 of the luma against the one q row
    int qa = 10, qb = 20;
    for (int r = 0; r < 4; ++r) {
        const int ha = (y[2 * r] - qa) / 2, hb = (y[2 * r + 1] - qb) / 2;
        EXPECT_EQ(f.m_pY[2 * r], qa + ha) << r;
        EXPECT_EQ(f.m_pY[2 * r + 1], qb + hb) << r;
        qa = ha + 128, qb = hb + 128;
    }
    EXPECT_EQ(q1.m_pData[0], qa);
    EXPECT_EQ(q1.m_pData[1], qb);

    // Add-backs with shift 2: one coarse row of 5 adds 20 to every sample (1, 2, 3 -> 21, 22, 23).
    CMultiChannelImage s;
    ASSERT_TRUE(s.Allocate(1, 3, 1));
    s.m_pData[0] = 1, s.m_pData[1] = 2, s.m_pData[2] = 3;
    CGrayImage c;
    MakeGray(c, 1, 1, {5});
    ASSERT_TRUE(F::AddBackCoarseGray(&s, &c, 2));
    EXPECT_EQ(s.m_pData[0], 21);
    EXPECT_EQ(s.m_pData[1], 22);
    EXPECT_EQ(s.m_pData[2], 23);
    // YUV, chroma target and coarse image of one row under two luma rows: Y 3, -4 get 10 << 2;
    // the one chroma pair gets (130 << 2) - 512 = 8 and (120 << 2) - 512 = -32 twice:
    // U 5 -> 13 -> 21, V -6 -> -38 -> -70.
    CMultiChannelImage yy, uv;
    ASSERT_TRUE(yy.Allocate(1, 2, 1));
    ASSERT_TRUE(uv.Allocate(1, 1, 2));
    yy.m_pData[0] = 3, yy.m_pData[1] = -4;
    uv.m_pData[0] = 5, uv.m_pData[1] = -6;
    CRGBYUVImage k;
    ASSERT_TRUE(k.Allocate(1, 1, 3));
    k.m_pData[0] = 10, k.m_pData[1] = 130, k.m_pData[2] = 120;
    ASSERT_TRUE(F::AddBackCoarseYUV(&yy, &uv, &k, 2));
    EXPECT_EQ(yy.m_pData[0], 43);
    EXPECT_EQ(yy.m_pData[1], 36);
    EXPECT_EQ(uv.m_pData[0], 21);
    EXPECT_EQ(uv.m_pData[1], -70);
}

// Other channel counts and secondary planes that do not cover the region are refused untouched.
TEST(MultiFrameDNSPlanes, Refusals) {
    CGrayImage p, small, three;
    MakeGray(p, 4, 4, std::vector<uint8_t>(16, 9));
    MakeGray(small, 3, 4, std::vector<uint8_t>(12, 1));
    ASSERT_TRUE(three.Allocate(4, 4, 3));
    EXPECT_FALSE(F::SplitMeanHalfDiffGray(&p, &small));
    EXPECT_FALSE(F::SplitMeanHalfDiffGray(&three, &p));
    EXPECT_EQ(p.m_pData[0], 9);
    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(4, 4));
    EXPECT_FALSE(F::SplitMeanHalfDiffY(&f, &small));
    EXPECT_FALSE(F::DifferenceGrayFromY(&f, &three));
    CMultiChannelImage two, d;
    ASSERT_TRUE(two.Allocate(4, 4, 2));
    EXPECT_FALSE(F::AddShortToGray(&p, &two));
    EXPECT_FALSE(F::SplitShortCoarseByte(&two, &p, 2));
    EXPECT_FALSE(F::AddBackCoarseGray(&two, &p, 2));
    EXPECT_FALSE(F::HalfDifferenceToShort(&three, &p, &d));
    CMultiChannelImage one;
    ASSERT_TRUE(one.Allocate(4, 4, 1));
    EXPECT_FALSE(F::AddBackCoarseGray(&one, &small, 2));
    CRGBYUVImage k;
    ASSERT_TRUE(k.Allocate(4, 4, 3));
    EXPECT_FALSE(F::AddBackCoarseYUV(&one, &one, &k, 2));
    EXPECT_FALSE(F::AddBackCoarseYUV(&one, &two, nullptr, 2));
}

}  // namespace
