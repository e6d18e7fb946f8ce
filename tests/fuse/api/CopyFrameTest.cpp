// The driver's frame copy: every chroma layout, padded strides and region
// offsets, the allocating and the fill-in form, round trips and refusals.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "fuse/api/HdrRender.h"

namespace {

// A frame over caller-held memory: W x H image, Y stride and chroma strides padded,
// region [l, r) x [t, b), planes laid out for the layout code.
struct HeldFrame {
    std::vector<uint8_t> y, c0, c1;
    CYUV420Image f;
    HeldFrame(int layout, int W, int H, int pad, int l, int t, int r, int b, uint32_t seed) {
        const bool planar = layout != 0 && layout != 1;
        const int ys = W + pad, cs = planar ? W / 2 + pad : W + pad;
        y.resize((size_t)ys * H);
        c0.resize((size_t)cs * (H / 2));
        c1.resize(planar ? (size_t)cs * (H / 2) : 0);
        std::mt19937 rng(seed);
        for (auto* v : {&y, &c0, &c1})
            for (auto& s : *v) s = (uint8_t)(rng() & 255);
        f.m_pData = y.data();
        f.m_bExternal = true;
        f.m_nBufferSize = 0;
        f.m_nWidth = W;
        f.m_nHeight = H;
        f.m_nStride = W;
        f.m_nDim = 1;
        f.m_nLeft = l;
        f.m_nTop = t;
        f.m_nRight = r;
        f.m_nBottom = b;
        f.m_pY = y.data();
        f.m_nYStride = ys;
        f.m_pUV = c0.data();
        f.m_nUVStride = cs;
        f.m_pV = planar ? c1.data() : nullptr;
        f.m_nVStride = planar ? cs : 0;
        f.m_nChromaLayout = layout;
    }
    ~HeldFrame() { f.m_pData = nullptr; }
};

// Sample c (0 Y, 1 U, 2 V) of image pixel (x, y), read from the planes by the layout's rules.
int Sample(const CYUV420Image& f, int x, int y, int c) {
    if (c == 0) return f.m_pY[(size_t)y * f.m_nYStride + x];
    const int L = f.m_nChromaLayout;
    if (L == 0 || L == 1) {
        const bool uFirst = L == 1;
        const int off = (c == 1) == uFirst ? 0 : 1;
        return f.m_pUV[(size_t)(y / 2) * f.m_nUVStride + 2 * (x / 2) + off];
    }
    return c == 1 ? f.m_pUV[(size_t)(y / 2) * f.m_nUVStride + x / 2] : f.m_pV[(size_t)(y / 2) * f.m_nVStride + x / 2];
}

// dst pixel (x, y) from its origin equals src pixel at the region offset, every channel.
void ExpectSameRegion(const CYUV420Image& dst, const CYUV420Image& src, int w, int h) {
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                ASSERT_EQ(Sample(src, src.m_nLeft + x, src.m_nTop + y, c), Sample(dst, x, y, c))
                    << "layout " << src.m_nChromaLayout << " at " << x << "," << y << " c" << c;
}

TEST(CopyYUV420Image, AllocatingCopyOfEveryLayoutFromAPaddedRegion) {
    for (int layout : {0, 1, 2, 3, 7}) {
        HeldFrame s(layout, 14, 10, 6, 2, 4, 10, 10, 30 + layout);
        const int w = 8, h = 6;
        CYUV420Image d;
        ASSERT_TRUE(CopyYUV420Image(d, s.f, true)) << layout;
        EXPECT_EQ(layout, d.m_nChromaLayout);
        EXPECT_EQ(w, d.m_nWidth);
        EXPECT_EQ(h, d.m_nHeight);
        EXPECT_EQ(0, d.m_nLeft);
        EXPECT_EQ(0, d.m_nTop);
        EXPECT_EQ(w, d.m_nRight);
        EXPECT_EQ(h, d.m_nBottom);
        EXPECT_EQ((uint64_t)w * h * 3 / 2, (uint64_t)d.m_nBufferSize);
        EXPECT_FALSE(d.m_bExternal);
        // Plane placement inside the one buffer.
        EXPECT_EQ(d.m_pData, d.m_pY);
        EXPECT_EQ(w, d.m_nYStride);
        if (layout < 2) {
            EXPECT_EQ(d.m_pData + w * h, d.m_pUV);
            EXPECT_EQ(w, d.m_nUVStride);
        } else {
            const uint8_t* u = layout == 2 ? d.m_pData + w * h : d.m_pData + w * h + w * h / 4;
            const uint8_t* v = layout == 2 ? d.m_pData + w * h + w * h / 4 : d.m_pData + w * h;
            EXPECT_EQ(u, d.m_pUV);
            EXPECT_EQ(v, d.m_pV);
            EXPECT_EQ(w / 2, d.m_nUVStride);
            EXPECT_EQ(w / 2, d.m_nVStride);
        }
        ExpectSameRegion(d, s.f, w, h);
    }
}

// Source region -> compact copy -> fill-in copy into a padded frame of the same layout: the
// padded frame holds the source region, and its padding keeps its bytes.
TEST(CopyYUV420Image, RoundTripThroughAFillInCopy) {
    for (int layout : {0, 1, 2, 3}) {
        HeldFrame s(layout, 20, 12, 4, 4, 2, 14, 12, 50 + layout);
        const int w = 10, h = 10;
        CYUV420Image compact;
        ASSERT_TRUE(CopyYUV420Image(compact, s.f, true));
        HeldFrame back(layout, w, h, 5, 0, 0, w, h, 90 + layout);
        const std::vector<uint8_t> y0 = back.y, c00 = back.c0, c10 = back.c1;
        ASSERT_TRUE(CopyYUV420Image(back.f, compact, false)) << layout;
        ExpectSameRegion(back.f, s.f, w, h);
        // Bytes past each row's width are untouched.
        for (int r = 0; r < h; ++r)
            for (int x = w; x < back.f.m_nYStride; ++x)
                EXPECT_EQ(y0[(size_t)r * back.f.m_nYStride + x], back.y[(size_t)r * back.f.m_nYStride + x]);
        const int cw = layout < 2 ? w : w / 2;
        for (int r = 0; r < h / 2; ++r)
            for (int x = cw; x < back.f.m_nUVStride; ++x) {
                EXPECT_EQ(c00[(size_t)r * back.f.m_nUVStride + x], back.c0[(size_t)r * back.f.m_nUVStride + x]);
                if (layout >= 2) {
                    EXPECT_EQ(c10[(size_t)r * back.f.m_nVStride + x], back.c1[(size_t)r * back.f.m_nVStride + x]);
                }
            }
    }
}

TEST(CopyYUV420Image, BufferReuseAndRowsPastTheSource) {
    HeldFrame s(1, 8, 6, 0, 0, 0, 8, 6, 7);
    CYUV420Image d;
    ASSERT_TRUE(d.AllocateSemiPlanar(16, 16));
    const uint8_t* big = d.m_pData;
    ASSERT_TRUE(CopyYUV420Image(d, s.f, true));
    EXPECT_EQ(big, d.m_pData);  // large enough: kept
    ExpectSameRegion(d, s.f, 8, 6);
    // A fill-in destination taller than the source repeats its last rows.
    HeldFrame tall(1, 8, 10, 2, 0, 0, 8, 10, 8);
    ASSERT_TRUE(CopyYUV420Image(tall.f, s.f, false));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 3; ++c) ASSERT_EQ(Sample(s.f, x, std::min(y, 5), c), Sample(tall.f, x, y, c));
}

TEST(CopyYUV420Image, Refusals) {
    HeldFrame s(2, 12, 8, 2, 2, 2, 10, 8, 3);
    CYUV420Image d;
    struct Case {
        const char* what;
        int l, t, r, b;
    };
    const Case odd[] = {{"odd width", 2, 2, 9, 8}, {"odd height", 2, 2, 10, 7}, {"odd left", 1, 2, 9, 8},
                        {"odd top", 2, 1, 10, 7}, {"empty", 2, 2, 2, 8}};
    for (const Case& c : odd) {
        HeldFrame o(1, 12, 8, 0, c.l, c.t, c.r, c.b, 4);
        EXPECT_FALSE(CopyYUV420Image(d, o.f, true)) << c.what;
        EXPECT_EQ(nullptr, d.m_pData) << c.what;
    }
    EXPECT_FALSE(CopyYUV420Image(s.f, s.f, true));
    // Planar source without its V plane.
    HeldFrame noV(3, 8, 8, 0, 0, 0, 8, 8, 5);
    noV.f.m_pV = nullptr;
    EXPECT_FALSE(CopyYUV420Image(d, noV.f, true));
    // Fill-in destinations: wider than the source region, or without planes.
    HeldFrame wide(2, 10, 6, 0, 0, 0, 10, 6, 6);
    const std::vector<uint8_t> before = wide.y;
    EXPECT_FALSE(CopyYUV420Image(wide.f, s.f, false));
    EXPECT_EQ(before, wide.y);
    CYUV420Image empty;
    empty.m_nWidth = 8;
    empty.m_nHeight = 6;
    EXPECT_FALSE(CopyYUV420Image(empty, s.f, false));
}

}  // namespace
