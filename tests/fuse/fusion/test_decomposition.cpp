// Decomposition of the exposures, 8-bit path: reconstruction, worker, teams, geometry, refusals.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decomposition_arrays.h"
#include "fuse/fusion/Decomposition.h"

namespace {

using Frame = TestPlanes;

// The arrays of the 8-bit path with the frames viewing test planes.
struct Arrays : DecompositionStore {
    DecompositionArraysByte View() { return View8(); }
    void Use(int e, const Frame& fr) { fr.View(this, e); }
};


// Level l rebuilt from level l + 1 and the band: crop(up2(level l + 1)) + band.
void Collapse(CGaussianPyramid2& k, const CGrayImage& coarse, const CMultiChannelImage& band, CGrayImage* out) {
    CGrayImage up;
    ASSERT_TRUE(up.Allocate(2 * coarse.m_nWidth, 2 * coarse.m_nHeight, 1));
    ASSERT_TRUE(k.UpScaleByteImage2_opt(coarse.m_pData, up.m_pData, coarse.m_nWidth, coarse.m_nHeight, 1, false));
    ASSERT_TRUE(out->Allocate(band.m_nWidth, band.m_nHeight, 1));
    for (int y = 0; y < band.m_nHeight; ++y)
        for (int x = 0; x < band.m_nWidth; ++x) {
            const int v = up.GetRow(y)[x] + band.GetRow(y)[x];
            ASSERT_GE(v, 0);
            ASSERT_LE(v, 255);
            out->GetRow(y)[x] = (uint8_t)v;
        }
}

}  // namespace

TEST(Decomposition, ReconstructsEveryExposureExactlyWithoutShadowGain) {
    CGaussianPyramid2 k;
    DecompositionParams p;
    p.bShadowDetailEnhanceEnable = 0;
    const int sizes[][2] = {{96, 64}, {90, 70}, {102, 46}};  // odd levels appear on the way up
    for (auto& s : sizes)
        for (int mode = 0; mode <= 2; ++mode) {
            p.nHighFreqAddBackMode = mode;
            Frame f0(s[0], s[1], 1, 6), f1(s[0], s[1], 2, 0);
            Arrays A;
            A.Use(0, f0);
            A.Use(1, f1);
            const int L = 2;
            ASSERT_TRUE(DownScaleImageHFByte(&k, p, A.View(), L, 2));
            ASSERT_TRUE(DownScaleImageHFLastByte(&k, p, A.View(), L, 2));
            for (int e = 0; e < 2; ++e) {
                const Frame& fr = e == 0 ? f0 : f1;
                // Y = up2(HalfSizeY) + FullScaleHFY.
                CGrayImage up;
                ASSERT_TRUE(up.Allocate(s[0], s[1], 1));
                if (mode == 0) {
                    ASSERT_TRUE(k.UpScaleByteImage2_opt(A.HalfSizeY[e].m_pData, up.m_pData, s[0] / 2, s[1] / 2, 1, false));
                } else {
                    for (int y = 0; y < s[1]; ++y)
                        for (int x = 0; x < s[0]; ++x) up.GetRow(y)[x] = A.HalfSizeY[e].GetRow(y / 2)[x / 2];
                }
                for (int y = 0; y < s[1]; ++y)
                    for (int x = 0; x < s[0]; ++x)
                        ASSERT_EQ(up.GetRow(y)[x] + A.FullScaleHFY[e].GetRow(y)[x], fr.Y(x, y)) << x << "," << y;
                // The Y pyramid collapses from the ghost level back onto HalfSizeY.
                CGrayImage cur, next;
                ASSERT_TRUE(cur.Allocate(A.GhostLevelY[e].m_nWidth, A.GhostLevelY[e].m_nHeight, 1));
                memcpy(cur.m_pData, A.GhostLevelY[e].m_pData, (size_t)cur.m_nWidth * cur.m_nHeight);
                for (int l = L - 1; l >= 0; --l) {
                    Collapse(k, cur, A.YHFPyramid[PyrIndex(l, e)], &next);
                    cur.Allocate(next.m_nWidth, next.m_nHeight, 1);
                    memcpy(cur.m_pData, next.m_pData, (size_t)cur.m_nWidth * cur.m_nHeight);
                }
                EXPECT_TRUE(SameImage(cur, A.HalfSizeY[e])) << s[0] << "x" << s[1] << " mode " << mode;
                EXPECT_TRUE(SameImage(A.WeightLevelY[e], A.HalfSizeY[e]));
                EXPECT_EQ(A.GhostLevelRGB[e].m_nWidth, A.GhostLevelY[e].m_nWidth);
                EXPECT_EQ(A.UVHFPyramid[PyrIndex(L - 1, e)].m_nDim, 2);
            }
            // After the ghost stages: YHFPyramid levels L..top-1 collapse onto YLFTop into GhostLevelY.
            int top = -1;
            ASSERT_TRUE(DownScaleImageLFYByte(&k, p, A.YLFTop, A.GhostLevelY, A.YHFPyramid, A.UVLFPyramid,
                                              A.GhostLevelRGB, L, 2, 0, &top));
            ASSERT_GT(top, L);
            for (int e = 0; e < 2; ++e) {
                CGrayImage cur, next;
                ASSERT_TRUE(cur.Allocate(A.YLFTop[e].m_nWidth, A.YLFTop[e].m_nHeight, 1));
                memcpy(cur.m_pData, A.YLFTop[e].m_pData, (size_t)cur.m_nWidth * cur.m_nHeight);
                for (int l = top - 1; l >= L; --l) {
                    Collapse(k, cur, A.YHFPyramid[PyrIndex(l, e)], &next);
                    cur.Allocate(next.m_nWidth, next.m_nHeight, 1);
                    memcpy(cur.m_pData, next.m_pData, (size_t)cur.m_nWidth * cur.m_nHeight);
                }
                EXPECT_TRUE(SameImage(cur, A.GhostLevelY[e]));
            }
        }
}

TEST(Decomposition, WorkerEqualsRenderThreadAndTeamsAgree) {
    CGaussianPyramid2 k;
    DecompositionParams p;  // defaults: shadow-detail gain on
    Frame padded(128, 96, 7, 10), packed(128, 96, 7, 0);
    Arrays A;
    A.Use(0, padded);
    A.Use(1, packed);  // the same picture in packed planes
    {
        DownHFWorker worker;
        ASSERT_TRUE(worker.Start(&k, p, A.View(), 3, 2, false));
        ASSERT_TRUE(DownScaleImageHFByte(&k, p, A.View(), 3, 2));
        ASSERT_TRUE(worker.Join());
    }
    EXPECT_TRUE(SameImage(A.HalfSizeY[0], A.HalfSizeY[1]));
    EXPECT_TRUE(SameImage(A.FullScaleHFY[0], A.FullScaleHFY[1]));
    EXPECT_TRUE(SameImage(A.GhostLevelRGB[0], A.GhostLevelRGB[1]));
    for (int l = 0; l <= 3; ++l) {
        EXPECT_TRUE(SameImage(A.YHFPyramid[PyrIndex(l, 0)], A.YHFPyramid[PyrIndex(l, 1)])) << l;
        EXPECT_TRUE(SameImage(A.UVLFPyramid[PyrIndex(l, 0)], A.UVLFPyramid[PyrIndex(l, 1)])) << l;
    }
    Arrays B;
    B.Use(0, padded);
    B.Use(1, packed);
    const int old = omp_get_max_threads();
    omp_set_num_threads(1);
    ASSERT_TRUE(DownScaleImageHFByte(&k, p, B.View(), 3, 2));
    omp_set_num_threads(old);
    EXPECT_TRUE(SameImage(A.HalfSizeY[0], B.HalfSizeY[0]));
    for (int l = 0; l <= 3; ++l) EXPECT_TRUE(SameImage(A.YHFPyramid[PyrIndex(l, 0)], B.YHFPyramid[PyrIndex(l, 0)])) << l;
    for (int l = 0; l < 3; ++l) EXPECT_TRUE(SameImage(A.UVHFPyramid[PyrIndex(l, 0)], B.UVHFPyramid[PyrIndex(l, 0)])) << l;
}

TEST(Decomposition, TopLevelGeometryOfA4000x3000Frame) {
    // Ghost level 2 of a 4000 x 3000 frame is 500 x 375; start the continuation there.
    CGaussianPyramid2 k;
    for (int topKey : {1, 8}) {
        DecompositionParams p;
        p.nTopLevel = topKey;
        Arrays A;
        const int L = 2;
        for (int e = 0; e < 2; ++e) {
            ASSERT_TRUE(A.GhostLevelRGB[e].Allocate(500, 375, 3));
            memset(A.GhostLevelRGB[e].m_pData, 100 + e, 500 * 375 * 3);
            ASSERT_TRUE(A.GhostLevelY[e].Allocate(500, 375, 1));
            ASSERT_TRUE(A.UVLFPyramid[PyrIndex(L, e)].Allocate(500, 375, 2));
        }
        int top = -1;
        ASSERT_TRUE(DownScaleImageLFYByte(&k, p, A.YLFTop, A.GhostLevelY, A.YHFPyramid, A.UVLFPyramid,
                                          A.GhostLevelRGB, L, 2, 1, &top));
        if (topKey == 1) {
            EXPECT_EQ(top, 11);
            EXPECT_EQ(A.YLFTop[0].m_nWidth, 1);
            EXPECT_EQ(A.YLFTop[0].m_nHeight, 1);
            EXPECT_EQ(A.YHFPyramid[PyrIndex(10, 1)].m_nWidth, 2);
            EXPECT_EQ(A.YHFPyramid[PyrIndex(3, 0)].m_nHeight, 188);
        } else {
            EXPECT_EQ(top, 4);
            EXPECT_EQ(A.YLFTop[1].m_nWidth, 125);
            EXPECT_EQ(A.YLFTop[1].m_nHeight, 94);
            EXPECT_EQ(A.YHFPyramid[PyrIndex(4, 0)].m_pData, nullptr);
        }
    }
    // The full frame passes the input check for L = 2 and nTopLevel 1.
    DecompositionParams p;
    std::vector<uint8_t> dummy(16, 0);
    Arrays A;
    for (int e = 0; e < 2; ++e) {
        A.frames[e].m_pY = dummy.data();
        A.frames[e].m_pUV = dummy.data();
        A.frames[e].m_nChromaLayout = 1;
        A.frames[e].m_nRight = A.frames[e].m_nWidth = 4000;
        A.frames[e].m_nBottom = A.frames[e].m_nHeight = 3000;
    }
    int L = 2;
    EXPECT_TRUE(CheckDecompositionInput("test", p, A.View(), &L, 2));
}

// The continuation stops once 2^nTopLevel reaches the width or the height of the level it halved:
// with nTopLevel 2, an 8 x 16 (or 16 x 8) ghost level gives level 3 (4 x 8) and level 4 (2 x 4),
// whose source has a side of exactly 4, so the top is level 4; 8 x 8 stops there too.
TEST(Decomposition, ContinuationStopsAtASideEqualToTheLimit) {
    CGaussianPyramid2 k;
    struct Case {
        int w, h, top;
    } cases[] = {{8, 16, 4}, {16, 8, 4}, {8, 8, 4}, {16, 16, 5}};
    for (const Case& c : cases) {
        DecompositionParams p;
        p.nTopLevel = 2;
        Arrays A;
        const int L = 2;
        for (int e = 0; e < 2; ++e) {
            ASSERT_TRUE(A.GhostLevelRGB[e].Allocate(c.w, c.h, 3));
            memset(A.GhostLevelRGB[e].m_pData, 100 + e, (size_t)c.w * c.h * 3);
            ASSERT_TRUE(A.GhostLevelY[e].Allocate(c.w, c.h, 1));
            memset(A.GhostLevelY[e].m_pData, 90 + e, (size_t)c.w * c.h);
            ASSERT_TRUE(A.UVLFPyramid[PyrIndex(L, e)].Allocate(c.w, c.h, 2));
        }
        int top = -1;
        ASSERT_TRUE(DownScaleImageLFYByte(&k, p, A.YLFTop, A.GhostLevelY, A.YHFPyramid, A.UVLFPyramid,
                                          A.GhostLevelRGB, L, 2, 1, &top));
        EXPECT_EQ(top, c.top) << c.w << " x " << c.h;
    }
}

// The ghost-level colour takes the first byte of each chroma pair as U and the second as V (pairs
// U, V, `bUVOrder` 0). Flat planes stay flat down the pyramid, so every ghost-level pixel is the
// colour of Y 100, U 128, V 200: B = Y + 1.772 (U - 128) = 100, G = Y - 0.344 (U - 128) -
// 0.714 (V - 128) = 48.6, R = Y + 1.402 (V - 128) = 200.9, within the integer transform's rounding.
TEST(Decomposition, GhostLevelColourReadsUThenV) {
    CGaussianPyramid2 k;
    DecompositionParams p;
    Frame f0(32, 32, 1, 0), f1(32, 32, 2, 0);
    for (Frame* f : {&f0, &f1}) {
        std::fill(f->y.begin(), f->y.end(), 100);
        for (size_t i = 0; i < f->uv.size(); ++i) f->uv[i] = (i % 2 == 0) ? 128 : 200;
    }
    Arrays A;
    A.Use(0, f0);
    A.Use(1, f1);
    ASSERT_TRUE(DownScaleImageHFByte(&k, p, A.View(), 2, 2));
    ASSERT_TRUE(DownScaleImageHFLastByte(&k, p, A.View(), 2, 2));
    const double want[3] = {100.0, 100.0 - 0.714136 * 72, 100.0 + 1.402 * 72};
    for (int e = 0; e < 2; ++e) {
        const CRGBYUVImage& g = A.GhostLevelRGB[e];
        ASSERT_EQ(g.m_nWidth, 4);  // level 2 of the 16 x 16 half-size luma
        ASSERT_EQ(g.m_nHeight, 4);
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 4; ++x)
                for (int c = 0; c < 3; ++c)
                    ASSERT_NEAR(g.GetRow(y)[3 * x + c], want[c], 2.0) << e << " " << x << "," << y << " c" << c;
    }
}

TEST(Decomposition, RefusesBadInputBeforeWritingAnything) {
    CGaussianPyramid2 k;
    DecompositionParams p;
    Frame f(64, 48, 3, 0), odd(63, 48, 3, 0), small(8, 8, 3, 0);
    struct Case {
        const Frame* f1;
        int L, n, top;
    } cases[] = {
        {&f, 2, 9, 1},      // more than 8 exposures
        {&f, 2, 1, 1},      // fewer than 2
        {&odd, 2, 2, 1},    // odd width (and another size than frame 0)
        {&small, 2, 2, 1},  // levels 0 and 1 not above 2^nTopLevel
        {&f, 2, 2, 17},     // nTopLevel out of range
        {&f, -1, 2, 1},     // negative ghost level
    };
    for (const Case& c : cases) {
        Arrays A;
        A.Use(0, c.f1 == &small ? small : f);
        A.Use(1, *c.f1);
        p.nTopLevel = c.top;
        testing::internal::CaptureStdout();
        EXPECT_FALSE(DownScaleImageHFByte(&k, p, A.View(), c.L, c.n));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("DownScaleImageHFByte:"), std::string::npos);
        EXPECT_EQ(A.HalfSizeY[0].m_pData, nullptr);
        EXPECT_EQ(A.FullScaleHFY[0].m_pData, nullptr);
    }
    // A ghost level above 14 is clamped with a log line (the frame is then too small).
    Arrays A;
    A.Use(0, f);
    A.Use(1, f);
    p.nTopLevel = 1;
    int L = 16;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(CheckDecompositionInput("check", p, A.View(), &L, 2));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("clamped to 14"), std::string::npos);
}
