// Older three-frame luma fusion and the packed multi-frame pyramids.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuse/fusion/ThreeFrameFusion.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "fusion_test_util.h"

namespace {

// Holds up to eight semi-planar frames with a fixed luma pattern, x*5 + y*3 + s + (x*y)%13, kept
// to 8 bits. The shift s is 37*e per frame, or 0 when identical is set, so identical frames match
// byte for byte. Chroma gets H/2 rows of W interleaved bytes.
struct Frames {
    CYUV420Image f[8];
    Frames(int W, int H, int n, bool identical) {
        for (int e = 0; e < n; ++e) {
            EXPECT_TRUE(f[e].AllocateSemiPlanar(W, H));
            // For example, frame 2 of a non-identical set is shifted by 74. A count above eight
            // would overrun the array f.
            const int s = identical ? 0 : 37 * e;
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) f[e].m_pY[(size_t)y * f[e].m_nYStride + x] = (uint8_t)((x * 5 + y * 3 + s + (x * y) % 13) & 255);
            for (int y = 0; y < H / 2; ++y)
                for (int x = 0; x < W; ++x) f[e].m_pUV[(size_t)y * f[e].m_nUVStride + x] = (uint8_t)((x * 7 + y * 11 + s) & 255);
        }
    }
    // Reads through m_nYStride, so padding after the row width is never read.
    int Y(int e, int x, int y) const { return f[e].m_pY[(size_t)y * f[e].m_nYStride + x]; }
};

// Fills all 16 weight levels with n channels each. Each level is half the previous one, rounded
// up: 64x40 gives 32x20, 16x10, 8x5, 4x3, 2x2, then 1x1 for every level after that. The callback
// also receives the level index l.
void Weights(CByteImage* wp, int W, int H, int n, const std::function<int(int, int, int, int)>& f) {
    int w = W, h = H;
    for (int l = 0; l < 16; ++l) {
        FillByte(&wp[l], w, h, n, [&](int x, int y, int c) { return f(l, x, y, c); });
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
}

// FusedLF + FusedHF0 over the frame size.
std::vector<int> Sum(const CMultiChannelImage& lf, const CMultiChannelImage& hf) {
    // Walks hf's size only, so lf must be at least as large; the test checks lf.m_nWidth >= W
    // before calling this.
    std::vector<int> r;
    for (int y = 0; y < hf.m_nHeight; ++y)
        for (int x = 0; x < hf.m_nWidth; ++x) r.push_back(Sample(lf, x, y, 0) + Sample(hf, x, y, 0));
    return r;
}

}  // namespace

// Identical frames fuse exactly on every level whatever the weights: the bilinear doublings of 8-bit
// and 16-bit images agree, so the level-0 luma comes back bit for bit; the binomial ones round
// apart by at most one per level. One frame at weight 128 gives the frame's own walk.
TEST(PyramidFusionThreeFrameLegacy, IdenticalFramesReconstructAndWeightsSelect) {
    struct Case {
        int W, H, filter, bound;
    };
    // Filter 0 must reconstruct exactly (bound 0). Filter 1 may drift by up to 5 at 64x40 and 6 at
    // the odd 61x37.
    for (const Case& c : {Case{64, 40, 0, 0}, Case{61, 37, 0, 0}, Case{64, 40, 1, 5}, Case{61, 37, 1, 6}}) {
        Frames same(c.W, c.H, 3, true), diff(c.W, c.H, 3, false);
        CByteImage wp[16], wsel[16], wone[16];
        std::mt19937 rng(2);
        // The fixed seed keeps the weights repeatable, and the range 1..128 never gives a zero
        // total weight.
        Weights(wp, c.W, c.H, 3, [&](int, int, int, int) { return 1 + (int)(rng() % 128); });
        // Weight 128 on channel 1 only, so the three-frame result must equal a one-frame run on
        // diff.f[1] alone.
        Weights(wsel, c.W, c.H, 3, [](int, int, int, int ch) { return ch == 1 ? 128 : 0; });
        Weights(wone, c.W, c.H, 1, [](int, int, int, int) { return 128; });
        ThreeFrameFusionParams p;
        p.bPyramidFilter = c.filter;
        CGaussianPyramid2 k;
        CMultiChannelImage lf, hf, lf4, hf4, slf, shf, olf, ohf;
        WithTeam(1, [&] { ASSERT_TRUE(PyramidFusionThreeFrameLegacy(&k, p, same.f, wp, &lf, &hf, 3)); });
        WithTeam(4, [&] { ASSERT_TRUE(PyramidFusionThreeFrameLegacy(&k, p, same.f, wp, &lf4, &hf4, 3)); });
        // Team sizes 1 and 4 must give identical levels.
        EXPECT_EQ(Samples(lf), Samples(lf4));
        EXPECT_EQ(Samples(hf), Samples(hf4));
        ASSERT_EQ(hf.m_nWidth, c.W);
        ASSERT_EQ(hf.m_nHeight, c.H);
        EXPECT_GE(lf.m_nWidth, c.W);
        const std::vector<int> s = Sum(lf, hf);
        int worst = 0;
        for (int y = 0; y < c.H; ++y)
            for (int x = 0; x < c.W; ++x) worst = std::max(worst, std::abs(s[(size_t)y * c.W + x] - same.Y(0, x, y)));
        EXPECT_LE(worst, c.bound) << c.W << " filter " << c.filter;
        ASSERT_TRUE(PyramidFusionThreeFrameLegacy(&k, p, diff.f, wsel, &slf, &shf, 3));
        ASSERT_TRUE(PyramidFusionThreeFrameLegacy(&k, p, &diff.f[1], wone, &olf, &ohf, 1));
        EXPECT_EQ(Samples(slf), Samples(olf));
        EXPECT_EQ(Samples(shf), Samples(ohf));
    }
}

// Frame counts 4 and 0 are refused with 3-channel weights, even though four frames are allocated.
// nTopLevel 5 on 32x20 is refused and allocates neither output. At level 1, dumps appear only with
// bDebugDumpEnable, and the listed names must all be among them.
TEST(PyramidFusionThreeFrameLegacy, RefusesBadInputAndSingleLevels) {
    Frames fr(32, 20, 4, false);
    CByteImage wp[16];
    Weights(wp, 32, 20, 3, [](int, int, int, int) { return 32; });
    ThreeFrameFusionParams p;
    CGaussianPyramid2 k;
    CMultiChannelImage lf, hf;
    EXPECT_FALSE(PyramidFusionThreeFrameLegacy(&k, p, fr.f, wp, &lf, &hf, 4));
    EXPECT_FALSE(PyramidFusionThreeFrameLegacy(&k, p, fr.f, wp, &lf, &hf, 0));
    p.nTopLevel = 5;
    EXPECT_FALSE(PyramidFusionThreeFrameLegacy(&k, p, fr.f, wp, &lf, &hf, 3));
    EXPECT_EQ(lf.m_pData, nullptr);
    EXPECT_EQ(hf.m_pData, nullptr);
    p.nTopLevel = 1;
    EXPECT_TRUE(FilesWrittenBy([&] { PyramidFusionThreeFrameLegacy(&k, p, fr.f, wp, &lf, &hf, 3); }).empty());
    p.bDebugDumpEnable = 1;
    const std::vector<std::string> files =
        FilesWrittenBy([&] { EXPECT_TRUE(PyramidFusionThreeFrameLegacy(&k, p, fr.f, wp, &lf, &hf, 3)); });
    for (const char* f : {"FusionDump/ImagePyramid_EV2_Lv0_opt.bmp", "FusionDump/ImagePyramid_EV0_Lv1_opt.bmp",
                          "FusionDump/ImagePyramidEdge_EV1_Lv0_opt.bmp", "FusionDump/Fusion_0_opt.bmp",
                          "FusionDump/Fusion_HF_1_opt.bmp", "FusionDump/Fusion_US_0_opt.bmp"})
        EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
}

// Level 0 packs the frames' planes; every edge plus the doubled next level gives its level back; the
// level counts follow the size rule and, for chroma, nUVPyramidFusionLevel.
TEST(BuildFusionPyramidLegacy, PackedLevelsEdgesAndCounts) {
    struct Case {
        int W, H, nTop, uv, lumaCount, chromaCount, chromaEdges;
    };
    // Luma counts: 64x40 at top 1 gives 6, top 4 gives 3, and the 2-wide frame gives 1. Chroma
    // counts follow nUVPyramidFusionLevel: 0 gives 1, 2 gives 3, 10 gives 5. chromaEdges is the
    // last allocated UV level index, checked below.
    const Case cases[] = {
        {64, 40, 1, 0, 6, 1, 1}, {64, 40, 1, 2, 6, 3, 3}, {64, 40, 1, 10, 6, 5, 4},
        {61, 37, 1, 1, 6, 2, 2}, {64, 40, 4, 3, 3, 2, 1}, {2, 40, 1, 0, 1, 1, 0},
    };
    for (const Case& c : cases) {
        const int n = 3;
        Frames fr(c.W, c.H, n, false);
        ThreeFrameFusionParams p;
        p.nTopLevel = c.nTop;
        p.nUVPyramidFusionLevel = c.uv;
        CGaussianPyramid2 k;
        CByteImage Y[16], UV[16];
        CMultiChannelImage YE[16], UVE[16];
        // Starting at -1 means a count left unwritten fails the comparison.
        int ly = -1, lc = -1;
        ASSERT_TRUE(BuildFusionPyramidLegacy(&k, p, fr.f, n, Y, YE, UV, UVE, &ly, &lc)) << c.W;
        EXPECT_EQ(ly, c.lumaCount) << c.W << "x" << c.H << " top " << c.nTop;
        EXPECT_EQ(lc, c.chromaCount) << c.W << "x" << c.H << " uv " << c.uv;
        ASSERT_EQ(Y[0].m_nDim, n);
        // Chroma level 0 has half size and 2n channels: 64x40 with three frames gives 32x20x6.
        ASSERT_EQ(UV[0].m_nDim, 2 * n);
        EXPECT_EQ(UV[0].m_nWidth, c.W / 2);
        EXPECT_EQ(UV[0].m_nHeight, c.H / 2);
        for (int e = 0; e < n; ++e)
            for (int y = 0; y < c.H; y += 3)
                for (int x = 0; x < c.W; x += 2) {
                    ASSERT_EQ(Sample(Y[0], x, y, e), fr.Y(e, x, y));
                }
        for (int e = 0; e < n; ++e)
            for (int y = 0; y < c.H / 2; ++y)
                for (int x = 0; x < c.W / 2; ++x)
                    for (int j = 0; j < 2; ++j)
                        ASSERT_EQ(Sample(UV[0], x, y, 2 * e + j), fr.f[e].m_pUV[(size_t)y * fr.f[e].m_nUVStride + 2 * x + j]);
        // Each edge plus the next level, doubled with UpScaleImage2x(false, false), must give back
        // the level byte for byte. The check covers m_nWidth*m_nDim values per row, so every
        // channel is included.
        auto check = [&](CByteImage* lv, CMultiChannelImage* ed, int edges) {
            for (int i = 0; i < edges; ++i) {
                CByteImage up;
                ASSERT_TRUE(UpScaleImage2x(&k, lv[i + 1], &up, false, false));
                ASSERT_EQ(ed[i].m_nWidth, lv[i].m_nWidth);
                for (int y = 0; y < lv[i].m_nHeight; ++y)
                    for (int x = 0; x < lv[i].m_nWidth * lv[i].m_nDim; ++x)
                        ASSERT_EQ(ed[i].GetRow(y)[x] + up.GetRow(y)[x], lv[i].GetRow(y)[x]) << i;
            }
        };
        check(Y, YE, ly - 1);
        check(UV, UVE, c.chromaEdges);
        // Levels exist exactly up to index chromaEdges and none past it.
        EXPECT_NE(UV[c.chromaEdges].m_pData, nullptr);
        EXPECT_EQ(UV[c.chromaEdges + 1].m_pData, nullptr);
    }
    Frames planar(16, 16, 1, false);
    // Layout code 2 is refused. A count of 9 is refused as well.
    planar.f[0].m_nChromaLayout = 2;
    CGaussianPyramid2 k;
    CByteImage Y[16], UV[16];
    CMultiChannelImage YE[16], UVE[16];
    int ly = 0, lc = 0;
    ThreeFrameFusionParams p;
    EXPECT_FALSE(BuildFusionPyramidLegacy(&k, p, planar.f, 1, Y, YE, UV, UVE, &ly, &lc));
    EXPECT_FALSE(BuildFusionPyramidLegacy(&k, p, planar.f, 9, Y, YE, UV, UVE, &ly, &lc));
}
