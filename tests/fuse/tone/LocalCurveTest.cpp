// Local tone curves: tile grid, histograms, tile curves, application, face hand-back and flows.
#include <gtest/gtest.h>
#include <omp.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>

#include "ToneTestUtil.h"
#include "fuse/tone/LocalAutoCurveFilter.h"

namespace {

// Fills every corner of the 17 x 17 table, including those outside the used grid, so that node k
// maps level 4 * (k + 1) to itself and the curves leave luma unchanged.
void SetIdentity(CLocalAutoCurveFilter& f) {
    for (auto& row : f.m_nCornerCurve)
        for (auto& c : row)
            for (int k = 0; k < XLQ_CURVE_NODES; ++k) c[k] = 4 * (k + 1);
}

}  // namespace

// Tile sizes are rounded up: 100 / 8 = 12.5 gives 13, and 1500 / 8 = 187.5 gives 188. The expected
// pairs fit shift = ceil(log2 size) + 6 and recip = ceil(2^shift / size). For example, 13 gives
// shift 10 and 1024 / 13 = 78.8, which rounds up to 79. Likewise 375 gives shift 15 and 32768 /
// 375 = 87.4, which rounds up to 88.
TEST(LocalCurveGrid, TileSizesAndReciprocals) {
    struct Case {
        int w, h, nx, ny, tw, th, rX, sX, rY, sY;
    } cases[] = {
        {100, 100, 8, 8, 13, 13, 79, 10, 79, 10},
        {4000, 3000, 8, 8, 500, 375, 66, 15, 88, 15},
        {8, 6, 2, 2, 4, 3, 64, 8, 86, 8},
        {2000, 1500, 8, 8, 250, 188, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        CLocalAutoCurveFilter f;
        f.nWinXNum = c.nx;
        f.nWinYNum = c.ny;
        ASSERT_TRUE(f.SetupTileGrid(c.w, c.h));
        EXPECT_EQ(c.tw, f.m_nTileWidth);
        EXPECT_EQ(c.th, f.m_nTileHeight);
        // The last case checks only the rounded-up sizes, not the reciprocals.
        if (c.rX == 0) continue;
        EXPECT_EQ(c.rX, f.m_nTileWidthRecip) << c.w;
        EXPECT_EQ(c.sX, f.m_nTileWidthShift) << c.w;
        EXPECT_EQ(c.rY, f.m_nTileHeightRecip) << c.h;
        EXPECT_EQ(c.sY, f.m_nTileHeightShift) << c.h;
    }
    // A fresh filter is used so that the refusals below do not depend on the grids set up above.
    CLocalAutoCurveFilter f;
    EXPECT_FALSE(f.SetupTileGrid(0, 10));
    EXPECT_FALSE(f.SetupTileGrid(10, 0));
    // 17 tiles across would need 18 corners, one more than the 17-wide corner table holds.
    f.nWinXNum = 17;
    EXPECT_FALSE(f.SetupTileGrid(100, 100));
}

// With 188-row tiles, 7 x 188 = 1316, so only rows 0..1315 fall into tile rows 0..6. The short
// last tile row has no counted pixels until the mix fills it with a flat histogram.
TEST(LocalCurveGrid, UncountedLastTileRowGetsFlatHistogram) {
    CLocalAutoCurveFilter f;
    f.nLocalWeight = 16;
    CRGBYUVImage pic;
    ASSERT_TRUE(pic.Allocate(2000, 1500, 3));
    FillRandom(pic, 7);
    ASSERT_TRUE(f.SetupTileGrid(2000, 1500));
    f.MixTileHistograms(2000, 1500, false);
    f.GetHistogram(pic, 2000, 1500);
    // Row 7 (rows 1316..1499) is not counted.
    int64_t total = 0;
    for (int ty = 0; ty < 8; ++ty)
        for (int tx = 0; tx < 8; ++tx) {
            int64_t n = 0;
            for (int b = 0; b < 64; ++b) n += f.m_nTileHist[ty][tx][b];
            // Every counted tile holds 250 x 188 pixels, because 2000 divides evenly into eight
            // 250-wide columns.
            EXPECT_EQ(ty < 7 ? (tx < 7 ? 250 * 188 : 250 * 188) : 0, n) << ty << "," << tx;
            total += n;
        }
    // 56 tiles x 47000 pixels = 2632000 = 2000 x 1316.
    EXPECT_EQ(2000 * 1316, total);
    // With the flag set, the empty row receives a flat histogram scaled to the counted share of
    // the picture.
    f.MixTileHistograms(2000, 1500, true);
    // 46875 = 2000 x 1500 / 64 pixels per tile, and 732 is that count spread over 64 bins (732.4
    // truncated). Here fscale = 2632000 x 256 / 46875 = 14374, so each bin expects 732 x 14374 >>
    // 8 = 41100.
    const int64_t fscale = (total << 8) / 46875;
    for (int b = 0; b < 64; ++b) EXPECT_EQ((int32_t)((732 * fscale) >> 8), f.m_nTileHist[7][3][b]);
}

// 64 x 48 with the default 8 x 8 grid gives 8 x 6 tiles. Level 200 falls in bin 200 / 4 = 50.
TEST(LocalCurveGrid, HistogramMixRules) {
    // Uniform gray 200 puts everything in bin 50 of every tile.
    CLocalAutoCurveFilter f;
    CGrayImage g;
    ASSERT_TRUE(g.Allocate(64, 48, 1));
    memset(g.m_pData, 200, 64 * 48);
    ASSERT_TRUE(f.SetupTileGrid(64, 48));
    ASSERT_TRUE(f.UpdateTileHistogramsGray(g));
    for (int ty = 0; ty < 8; ++ty)
        for (int tx = 0; tx < 8; ++tx)
            for (int b = 0; b < 64; ++b) EXPECT_EQ(b == 50, f.m_nTileHist[ty][tx][b] != 0);
    // nLocalWeight 0: every tile equals the global histogram.
    CRGBYUVImage pic;
    ASSERT_TRUE(pic.Allocate(96, 80, 3));
    FillScene(pic, 3);
    // With a local weight of 0, each tile histogram is replaced by the global one, whatever the
    // tile's content.
    f.nLocalWeight = 0;
    ASSERT_TRUE(f.SetupTileGrid(96, 80));
    ASSERT_TRUE(f.UpdateTileHistograms(pic));
    for (int ty = 0; ty < 8; ++ty)
        for (int tx = 0; tx < 8; ++tx)
            for (int b = 0; b < 64; ++b) ASSERT_EQ(f.m_nGlobalHist[b], f.m_nTileHist[ty][tx][b]);
}

// A flat histogram already equalises to the identity, and an empty one has nothing to move. Both
// must give the identity at contrast 0, 16 and 32.
TEST(LocalCurveTiles, IdentityCasesAndClipExample) {
    CLocalAutoCurveFilter f;
    int32_t hist[64], curve[63];
    for (int level : {0, 16, 32}) {
        f.nContrastLevel = level;
        for (int b = 0; b < 64; ++b) hist[b] = 100;
        f.BuildTileCurve(hist, curve);
        for (int k = 0; k < 63; ++k) ASSERT_EQ(4 * (k + 1), curve[k]);
        memset(hist, 0, sizeof(hist));
        f.BuildTileCurve(hist, curve);
        for (int k = 0; k < 63; ++k) ASSERT_EQ(4 * (k + 1), curve[k]);
    }
    // At contrast 0 the blend keeps none of the equalised curve, so even a single-bin histogram
    // gives the identity.
    f.nContrastLevel = 0;
    memset(hist, 0, sizeof(hist));
    hist[5] = 1000;
    f.BuildTileCurve(hist, curve);
    for (int k = 0; k < 63; ++k) ASSERT_EQ(4 * (k + 1), curve[k]);
    // All in bin 32 with the defaults.
    f.nContrastLevel = 16;
    hist[5] = 0;
    hist[32] = 5000;
    f.BuildTileCurve(hist, curve);
    for (int k = 0; k < 63; ++k) {
        int expect = 4 * (k + 1);
        if (k == 31) expect = 127;
        if (k >= 32 && k <= 47) expect += 1;
        EXPECT_EQ(expect, curve[k]) << k;
    }
    EXPECT_EQ(133, curve[32]);
}

// Whatever the clip limits and contrast, the curve must start at zero or above and never fall from
// one node to the next.
TEST(LocalCurveTiles, RandomHistogramsGiveRisingCurves) {
    CLocalAutoCurveFilter f;
    std::mt19937 rng(11);
    for (int t = 0; t < 200; ++t) {
        int32_t hist[64], curve[63];
        // About two bins in three are zeroed, which gives gappy histograms.
        for (int b = 0; b < 64; ++b) hist[b] = (int32_t)(rng() % 5000) * (rng() % 3 == 0);
        f.nContrastLevel = (int)(rng() % 33);
        f.nMinBin = 1 + (int)(rng() % 8);
        f.nMaxBin = 8 + (int)(rng() % 25);
        f.BuildTileCurve(hist, curve);
        ASSERT_GE(curve[0], 0);
        for (int k = 1; k < 63; ++k) ASSERT_GE(curve[k], curve[k - 1]);
    }
}

// A 1 x 1 grid has 2 x 2 corners, and each corner is the mean of its single tile, so all four
// receive the tile curve itself. Smoothing is switched off so the targets stay exact.
TEST(LocalCurveTiles, MergeStepAndOneTileGrid) {
    CLocalAutoCurveFilter f;
    f.nWinXNum = f.nWinYNum = 1;
    f.nSmoothMaskSize = 0;
    for (int b = 0; b < 64; ++b) f.m_nTileHist[0][0][b] = 0;
    f.m_nTileHist[0][0][32] = 5000;
    // The corners start at the identity, and step 16 moves node 32 all the way to 133, so a node
    // changes and the call reports false.
    ASSERT_FALSE(f.UpdateCurve(16));
    for (int r = 0; r < 2; ++r)
        for (int q = 0; q < 2; ++q) EXPECT_EQ(133, f.m_nCornerCurve[r][q][32]);
    // Step 0 moves no node, so the call reports unchanged. The following step-16 run finds the
    // corners already at the target.
    EXPECT_TRUE(f.UpdateCurve(0));
    EXPECT_TRUE(f.UpdateCurve(16));  // already there
    // Truncation toward zero: node 99 towards the identity 92 (node 22) with step 8 gives 96.
    for (int b = 0; b < 64; ++b) f.m_nTileHist[0][0][b] = 10;
    f.m_nCornerCurve[0][0][22] = 99;
    f.m_nCornerCurve[0][0][21] = 81;  // target 88: +7 * 8 / 16 = 3
    // The merge moves each node by (target - old) x 8 / 16, truncated toward zero. Node 22 gets
    // -56 / 16 = -3.5, which becomes -3, giving 96. Node 21 gets 56 / 16 = 3, giving 84.
    f.UpdateCurve(8);
    EXPECT_EQ(96, f.m_nCornerCurve[0][0][22]);
    EXPECT_EQ(84, f.m_nCornerCurve[0][0][21]);
}

// The default grid uses corners 0..8, so corner (9, 9) lies outside it. A field that is constant
// apart from one peak is smoothed by 1-2-1 in each direction and divided by 16.
TEST(LocalCurveTiles, SmoothingOfConstantCornersIsConstant) {
    CLocalAutoCurveFilter f;
    int32_t k[17][17][63];
    for (int r = 0; r < 17; ++r)
        for (int q = 0; q < 17; ++q)
            for (int n = 0; n < 63; ++n) k[r][q][n] = (r == 3 && q == 3) ? 160 : 16;
    f.SmoothTileCurves(k);
    // The centre weight is 4, giving 832 >> 4 = 52. An edge neighbour has weight 2, giving 544 >>
    // 4 = 34, and a diagonal neighbour has weight 1, giving 400 >> 4 = 25.
    EXPECT_EQ((4 * 160 + 12 * 16) >> 4, k[3][3][0]);
    EXPECT_EQ((2 * 160 + 14 * 16) >> 4, k[3][4][0]);
    EXPECT_EQ((160 + 15 * 16) >> 4, k[4][4][0]);
    EXPECT_EQ(16, k[0][0][0]);
    EXPECT_EQ(16, k[9][9][0]);  // beyond the used grid: untouched
}

// Fresh corner curves are the identity, so any change comes from the rounding of the bilinear
// blend. For the pixel (130, 183, 14), luma is (9 x 183 + 2 x 130 + 5 x 14 + 8) >> 4 = 124 with
// fraction 0, so the gain is exactly 256. The 4 x 3 tiles have reciprocals 64 >> 8 and 86 >> 8. At
// row 0 this gives 3 x 16 x 86 / 256 = 16.125 per unit, so 130 becomes 2096 >> 4 = 131 and 14
// becomes 225 >> 4 = 14.
TEST(LocalCurveApply, IdentityExampleAndBias) {
    CLocalAutoCurveFilter f;
    f.nWinXNum = f.nWinYNum = 2;
    CRGBYUVImage in, out;
    ASSERT_TRUE(in.Allocate(8, 6, 3));
    FillRandom(in, 5);
    in.m_pData[0] = 130;
    in.m_pData[1] = 183;
    in.m_pData[2] = 14;
    ASSERT_TRUE(f.SetupTileGrid(8, 6));
    ASSERT_TRUE(f.ApplyImage(in, out));
    EXPECT_EQ(131, out.m_pData[0]);
    EXPECT_EQ(184, out.m_pData[1]);
    EXPECT_EQ(14, out.m_pData[2]);
    int ones = 0;
    for (int i = 0; i < 8 * 6 * 3; ++i) {
        const int d = out.m_pData[i] - in.m_pData[i];
        // Values 0 and 253 and above are left out: black maps to black, and the top can be capped
        // at 255. Every other value may rise by at most two.
        if (in.m_pData[i] > 0 && in.m_pData[i] < 253) {
            EXPECT_GE(d, 0) << i;
            EXPECT_LE(d, 2) << i;
        }
        ones += d == 1;
    }
    EXPECT_GT(ones, 0);
    // The output is flagged as RGB, not YUV.
    EXPECT_FALSE(out.m_bYUV);
    // Black stays black.
    memset(in.m_pData, 0, 8 * 6 * 3);
    ASSERT_TRUE(f.ApplyImage(in, out));
    for (int i = 0; i < 8 * 6 * 3; ++i) ASSERT_EQ(0, out.m_pData[i]);
}

TEST(LocalCurveApply, SaturateBoostMinus256GivesGray) {
    CLocalAutoCurveFilter f;
    CRGBYUVImage in, out;
    ASSERT_TRUE(in.Allocate(120, 90, 3));
    FillScene(in, 9);
    ASSERT_TRUE(f.SetupTileGrid(120, 90));
    f.UpdateTileHistograms(in);
    f.UpdateCurve(16);
    // A boost of -256 removes all colour, so each pixel's three channels must come out equal.
    f.nSaturateBoost = -256;
    ASSERT_TRUE(f.ApplyImage(in, out));
    for (int i = 0; i < 120 * 90; ++i) {
        ASSERT_EQ(out.m_pData[3 * i], out.m_pData[3 * i + 1]);
        ASSERT_EQ(out.m_pData[3 * i], out.m_pData[3 * i + 2]);
    }
}

// The result must not depend on the number of threads, and writing into the input must give the
// same pixels as writing to a separate image.
TEST(LocalCurveApply, InPlaceEqualsSeparateAndTeamsAgree) {
    for (int boost : {0, 64}) {
        CLocalAutoCurveFilter f;
        f.nSaturateBoost = boost;
        CRGBYUVImage in, out1, out4;
        ASSERT_TRUE(in.Allocate(203, 151, 3));
        FillScene(in, 21);
        ASSERT_TRUE(f.SetupTileGrid(203, 151));
        f.UpdateTileHistograms(in);
        f.UpdateCurve(16);
        omp_set_num_threads(1);
        ASSERT_TRUE(f.ApplyImage(in, out1));
        omp_set_num_threads(4);
        ASSERT_TRUE(f.ApplyImage(in, out4));
        EXPECT_EQ(Pixels(out1), Pixels(out4));
        ASSERT_TRUE(f.ApplyImage(in, in));
        EXPECT_EQ(Pixels(out1), Pixels(in));
        // The other members also agree across teams.
        CRGBYUVImage fl1, fl4, serial;
        // The face-location form is run at half blend to check that it also agrees across teams.
        f.nWYUV = 8;
        omp_set_num_threads(1);
        ASSERT_TRUE(f.ApplyImageFaceLoc(in, fl1));
        omp_set_num_threads(4);
        ASSERT_TRUE(f.ApplyImageFaceLoc(in, fl4));
        EXPECT_EQ(Pixels(fl1), Pixels(fl4));
        // Only the width of the serial form is checked.
        ASSERT_TRUE(f.ApplyImageSerial(in, serial));
        EXPECT_EQ(203, serial.m_nWidth);
    }
}

// The vector rows of ApplyImage against the scalar rows on random pictures and random (also
// falling and clipping) curves, over grids, odd sizes, blend weights and a non-default top level.
TEST(LocalCurveApply, VectorRowsEqualScalarRows) {
    // gx and gy set the grid, wyuv the blend weight, and maxV the top level.
    struct Case {
        int w, h, gx, gy, wyuv, maxV;
    };
    const Case cases[] = {{203, 151, 8, 8, 16, 255}, {97, 61, 16, 16, 0, 255}, {640, 37, 3, 5, 7, 255},
                          {33, 250, 1, 1, 16, 255},  {1, 1, 1, 1, 11, 255},    {150, 90, 16, 1, 16, 200},
                          {2000, 24, 8, 2, 13, 255}};
    std::mt19937 rng(77);
    for (const Case& c : cases) {
        CLocalAutoCurveFilter f;
        f.nWinXNum = c.gx;
        f.nWinYNum = c.gy;
        f.nWYUV = c.wyuv;
        CRGBYUVImage in, vec, ref;
        ASSERT_TRUE(in.Allocate(c.w, c.h, 3));
        FillRandom(in, (uint32_t)(c.w * 7 + c.h));
        ASSERT_TRUE(f.SetupTileGrid(c.w, c.h));
        // The top level is set after the grid setup.
        f.m_nCurveMaxValue = c.maxV;
        // Node values from -20 to 279 give falling curves, negative ones and ones above 255, which
        // exercises every clamp.
        for (auto& row : f.m_nCornerCurve)
            for (auto& curve : row)
                for (int k = 0; k < XLQ_CURVE_NODES; ++k) curve[k] = (int)(rng() % 300) - 20;
        // The thread count is left at the last team size afterwards.
        for (int team : {1, 4}) {
            omp_set_num_threads(team);
            ASSERT_TRUE(f.ApplyImage(in, vec));
            ASSERT_TRUE(f.ApplyImageReference(in, ref));
            EXPECT_EQ(Pixels(ref), Pixels(vec)) << c.w << "x" << c.h << " grid " << c.gx << "x" << c.gy << " wyuv "
                                                << c.wyuv << " team " << team;
        }
    }
}

// Identity curves on a gray picture allow the same bias of 0..2 as on colour.
TEST(LocalCurveApply, GrayAndShortForms) {
    CLocalAutoCurveFilter f;
    CGrayImage g, go;
    ASSERT_TRUE(g.Allocate(64, 40, 1));
    FillRandom(g, 4);
    ASSERT_TRUE(f.SetupTileGrid(64, 40));
    SetIdentity(f);
    ASSERT_TRUE(f.ApplyImageGray(g, go));
    for (int i = 0; i < 64 * 40; ++i) {
        const int d = go.m_pData[i] - g.m_pData[i];
        if (g.m_pData[i] > 0 && g.m_pData[i] < 253) {
            ASSERT_TRUE(d >= 0 && d <= 2) << i;
        }
    }
    // Short: same samples give the same result; negative samples read as 0.
    CMultiChannelImage s, so;
    ASSERT_TRUE(s.Allocate(64, 40, 1));
    for (int i = 0; i < 64 * 40; ++i) s.m_pData[i] = g.m_pData[i];
    // A negative sample must read as 0. Since carries run along each row, the differing sample
    // changes later pixels of row 0, so that row is skipped in the comparison.
    s.m_pData[5] = -300;
    ASSERT_TRUE(f.ApplyImageShort(s, so));
    // The short output is reported as 8-bit with a top of 255.
    EXPECT_EQ(255, so.m_nMaxValue);
    EXPECT_EQ(8, so.m_nBitDepth);
    for (int i = 64; i < 64 * 40; ++i) ASSERT_EQ(go.m_pData[i], so.m_pData[i]) << i;  // row 0 carries differ
    EXPECT_EQ(0, so.m_pData[5]);
}

// The face rectangle is 20 wide. The processed picture is 0 and the unprocessed one is 200.
TEST(LocalCurveFace, TransitionAndMask) {
    CLocalAutoCurveFilter f;
    CRGBYUVImage p, u;
    ASSERT_TRUE(p.Allocate(200, 100, 3));
    ASSERT_TRUE(u.Allocate(200, 100, 3));
    memset(p.m_pData, 0, 200 * 100 * 3);
    memset(u.m_pData, 200, 200 * 100 * 3);
    CGrayImage mask;
    ToneFaceRect face{40, 30, 60, 50};
    f.FacePostProtect(p, u, face, mask, false);
    auto at = [&](int x, int y) { return p.m_pData[(y * 200 + x) * 3]; };
    // Inside the face the unprocessed picture is taken whole. The ramp runs over the face width
    // outside it: column 25 lies 5 of 20 into the ramp from column 20, giving 200 x 5 / 20 = 50.
    // Columns 19 and 20, column 80 and rows 10 and 70 get none.
    EXPECT_EQ(200, at(50, 40));
    EXPECT_EQ(50, at(25, 40));
    EXPECT_EQ(0, at(20, 40));
    EXPECT_EQ(0, at(80, 40));
    EXPECT_EQ(0, at(50, 10));
    EXPECT_EQ(0, at(50, 70));
    EXPECT_EQ(0, at(19, 40));
    // Face at the left edge: weights measured from column 0.
    memset(p.m_pData, 0, 200 * 100 * 3);
    // When the face touches column 0, column 3 inside the face expects 200 x 3 / 20 = 30 and
    // column 0 expects 0.
    f.FacePostProtect(p, u, ToneFaceRect{0, 30, 20, 50}, mask, false);
    EXPECT_EQ(0, at(0, 40));
    EXPECT_EQ(200 * 3 / 20, at(3, 40));
    // No width: nothing happens.
    memset(p.m_pData, 0, 200 * 100 * 3);
    // A rectangle of zero width changes nothing.
    f.FacePostProtect(p, u, ToneFaceRect{40, 30, 40, 50}, mask, false);
    for (int i = 0; i < 200 * 100 * 3; ++i) ASSERT_EQ(0, p.m_pData[i]);
    // Mask 128 -> unprocessed, 64 -> half, above 128 -> as 128, flag false -> ignored.
    ASSERT_TRUE(mask.Allocate(200, 100, 1));
    memset(mask.m_pData, 0, 200 * 100);
    mask.m_pData[0] = 128;
    mask.m_pData[1] = 64;
    mask.m_pData[2] = 255;
    memset(p.m_pData, 11, 200 * 100 * 3);
    // With the flag off, the mask is not read and the empty rectangle adds nothing, so 11 remains.
    f.FacePostProtect(p, u, ToneFaceRect{0, 0, 0, 0}, mask, false);
    EXPECT_EQ(11, p.m_pData[0]);
    f.FacePostProtect(p, u, ToneFaceRect{0, 0, 0, 0}, mask, true);
    EXPECT_EQ(200, p.m_pData[0]);
    EXPECT_EQ((200 + 11 + 1) / 2, p.m_pData[3]);
    EXPECT_EQ(200, p.m_pData[6]);
    EXPECT_EQ(11, p.m_pData[9]);
    // Serial and 16-bit forms give the same transition.
    CRGBYUVImage p2;
    ASSERT_TRUE(p2.Allocate(200, 100, 3));
    memset(p2.m_pData, 0, 200 * 100 * 3);
    f.FacePostProtectSerial(p2, u, face);
    EXPECT_EQ(50, p2.m_pData[(40 * 200 + 25) * 3]);
    CMultiChannelImage sp, su;
    ASSERT_TRUE(sp.Allocate(200, 100, 1));
    ASSERT_TRUE(su.Allocate(200, 100, 1));
    for (int i = 0; i < 200 * 100; ++i) sp.m_pData[i] = 0, su.m_pData[i] = 2000;
    f.FacePostProtectShort(sp, su, face);
    EXPECT_EQ(500, sp.m_pData[40 * 200 + 25]);
    EXPECT_EQ(2000, sp.m_pData[40 * 200 + 50]);
}

// A mask taller than the picture (an unrefined portrait mask is rounded up to its level's size):
// its rows below the picture blend the picture's last row again, one after another in mask-row
// order. Any team gives the result of that order, computed here pixel by pixel.
TEST(LocalCurveFace, TallMaskBlendsThePicturesLastRowInMaskRowOrder) {
    // Two mask rows more than the picture, and a width of 3000 so that a team splits the rows
    // across threads.
    const int W = 3000, H = 16, MH = H + 2;
    CRGBYUVImage u, start;
    ASSERT_TRUE(u.Allocate(W, H, 3));
    ASSERT_TRUE(start.Allocate(W, H, 3));
    for (int y = 0; y < H; ++y)
        for (int i = 0; i < 3 * W; ++i) {
            u.GetRow(y)[i] = (unsigned char)((i * 7 + y * 13) & 255);
            start.GetRow(y)[i] = (unsigned char)((i * 3 + y * 29 + 100) & 255);
        }
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(W, MH, 1));
    for (int y = 0; y < MH; ++y)
        for (int x = 0; x < W; ++x) mask.GetRow(y)[x] = (unsigned char)((x * 5 + y * 41) % 140);
    // Rows H-1, H and H+1 all land on picture row H-1, each with its own weight.
    memset(mask.GetRow(H - 1), 100, W);
    memset(mask.GetRow(H), 30, W);
    memset(mask.GetRow(H + 1), 77, W);
    std::vector<unsigned char> want = Pixels(start);
    // The reference visits mask rows in order. It clamps each row index into the picture, skips
    // zero weights and caps weights at 128, so each later row blends onto the result of the
    // earlier ones.
    for (int i = 0; i < MH; ++i) {
        const int y = i < H ? i : H - 1;
        for (int x = 0; x < W; ++x) {
            int a = mask.GetRow(i)[x];
            if (a == 0) continue;
            a = a > 128 ? 128 : a;
            for (int c = 0; c < 3; ++c) {
                unsigned char& q = want[((size_t)y * W + x) * 3 + c];
                q = (unsigned char)((a * u.GetRow(y)[3 * x + c] + (128 - a) * q + 64) / 128);
            }
        }
    }
    CLocalAutoCurveFilter f;
    const int before = omp_get_max_threads();
    // Repeated runs with four threads give differing schedules a chance to show an order
    // dependence.
    for (int team : {1, 4, 4, 4, 4, 4, 4, 4, 4}) {
        CRGBYUVImage p;
        ASSERT_TRUE(p.CopyFrom(start));
        omp_set_num_threads(team);
        f.FacePostProtect(p, u, ToneFaceRect{0, 0, 0, 0}, mask, true);
        ASSERT_EQ(Pixels(p), want) << "team " << team;
    }
    // The previous thread count is restored for the tests that follow.
    omp_set_num_threads(before);
}

// Each flow must refuse an empty picture before touching the curves. Corner (5, 5) is checked to
// be still the identity.
TEST(LocalCurveFlows, EmptyPicturesAreRefused) {
    CLocalAutoCurveFilter f;
    CRGBYUVImage empty;
    CGrayImage mask;
    EXPECT_FALSE(f.ProcessLocalCurves(empty));
    EXPECT_FALSE(f.ProcessLocalCurvesFace(empty, nullptr, ToneFaceRect{0, 0, 1, 1}, mask, false));
    EXPECT_FALSE(f.ProcessLocalCurvesFaceCopy(empty, 0, ToneFaceRect{0, 0, 1, 1}));
    CGrayImage g;
    EXPECT_FALSE(f.ProcessLocalCurvesStretch(g));
    CMultiChannelImage s;
    EXPECT_FALSE(f.ProcessLocalCurvesShort(s, 0, 255, false, 0, ToneFaceRect{0, 0, 1, 1}));
    for (int k = 0; k < 63; ++k) EXPECT_EQ(4 * (k + 1), f.m_nCornerCurve[5][5][k]);
}

// With the default step, one run already takes the curves to this picture's target, so a second
// run on the same input gives the same pixels.
TEST(LocalCurveFlows, StepSixteenRepeatsAndStepFourConverges) {
    CRGBYUVImage src;
    ASSERT_TRUE(src.Allocate(160, 120, 3));
    FillScene(src, 31);
    CLocalAutoCurveFilter f;
    CRGBYUVImage a, b;
    ASSERT_TRUE(a.CopyFrom(src));
    ASSERT_TRUE(b.CopyFrom(src));
    ASSERT_TRUE(f.ProcessLocalCurves(a));
    ASSERT_TRUE(f.ProcessLocalCurves(b));
    EXPECT_EQ(Pixels(a), Pixels(b));
    EXPECT_NE(Pixels(a), Pixels(src));
    // Target curves of this picture.
    int32_t target[17][17][63];
    memcpy(target, f.m_nCornerCurve, sizeof(target));
    CLocalAutoCurveFilter g;
    // Step 4 moves each node a quarter of the way per run, so the summed distance to the step-16
    // target must shrink with each run.
    g.nCurveStep = 4;
    auto dist = [&]() {
        int64_t d = 0;
        // The default 8 x 8 grid uses corners 0..8.
        for (int r = 0; r < 9; ++r)
            for (int q = 0; q < 9; ++q)
                for (int k = 0; k < 63; ++k) d += std::abs(g.m_nCornerCurve[r][q][k] - target[r][q][k]);
        return d;
    };
    const int64_t d0 = dist();
    ASSERT_TRUE(a.CopyFrom(src));
    ASSERT_TRUE(g.ProcessLocalCurves(a));
    const int64_t d1 = dist();
    ASSERT_TRUE(a.CopyFrom(src));
    ASSERT_TRUE(g.ProcessLocalCurves(a));
    const int64_t d2 = dist();
    EXPECT_GT(d0, d1);
    EXPECT_GT(d1, d2);
}

// An all-zero mask blends nothing, so the mask flag cannot change the result.
TEST(LocalCurveFlows, FaceFlowZeroMaskEqualsFlagCleared) {
    CRGBYUVImage src;
    ASSERT_TRUE(src.Allocate(160, 120, 3));
    FillScene(src, 41);
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(160, 120, 1));
    memset(mask.m_pData, 0, 160 * 120);
    CLocalAutoCurveFilter f1, f2;
    CRGBYUVImage a, b;
    ASSERT_TRUE(a.CopyFrom(src));
    ASSERT_TRUE(b.CopyFrom(src));
    ToneFaceRect face{60, 40, 90, 70};
    ASSERT_TRUE(f1.ProcessLocalCurvesFace(a, nullptr, face, mask, true));
    ASSERT_TRUE(f2.ProcessLocalCurvesFace(b, nullptr, face, mask, false));
    EXPECT_EQ(Pixels(a), Pixels(b));
    EXPECT_EQ(160, a.m_nWidth);
    EXPECT_EQ(3, a.m_nDim);
    // Inside the face the picture is the input.
    EXPECT_EQ(src.m_pData[(55 * 160 + 75) * 3], a.m_pData[(55 * 160 + 75) * 3]);
    // The plain flow on the same input differs from the face flow only near the face.
    CRGBYUVImage c;
    ASSERT_TRUE(c.CopyFrom(src));
    CLocalAutoCurveFilter f3;
    ASSERT_TRUE(f3.ProcessLocalCurves(c));
    // Pixel (5, 5) is far from the face and must match the flow without face handling.
    EXPECT_EQ(c.m_pData[(5 * 160 + 5) * 3], a.m_pData[(5 * 160 + 5) * 3]);
    // Copy flow: same transition on the calling thread.
    CRGBYUVImage d;
    ASSERT_TRUE(d.CopyFrom(src));
    CLocalAutoCurveFilter f4;
    // The copy flow is given only the rectangle, with no mask, and must give the same pixels.
    ASSERT_TRUE(f4.ProcessLocalCurvesFaceCopy(d, 0, face));
    EXPECT_EQ(Pixels(a), Pixels(d));
}

TEST(LocalCurveFlows, GrayAndShortFlows) {
    CGrayImage g;
    ASSERT_TRUE(g.Allocate(100, 80, 1));
    FillScene(g, 51);
    std::vector<unsigned char> before = Pixels(g);
    CLocalAutoCurveFilter f;
    ASSERT_TRUE(f.ProcessLocalCurvesStretch(g));
    // Stretching must change the gray picture.
    EXPECT_NE(before, Pixels(g));
    CMultiChannelImage s;
    ASSERT_TRUE(s.Allocate(100, 80, 1));
    for (int i = 0; i < 100 * 80; ++i) s.m_pData[i] = before[i];
    CLocalAutoCurveFilter h;
    h.bContrastFaceProtect = 1;
    // The input runs to 256 with face protection on. The face centre must come back as input, and
    // the output is reported with a top of 255.
    ASSERT_TRUE(h.ProcessLocalCurvesShort(s, 0, 256, true, 0, ToneFaceRect{40, 30, 60, 50}));
    EXPECT_EQ(before[40 * 100 + 50], s.m_pData[40 * 100 + 50]);  // face handed back
    EXPECT_EQ(255, s.m_nMaxValue);
}

// Dumps go to the working directory; run in a fresh temporary one.
class LocalCurveDump : public ::testing::Test {
protected:
    // A fresh directory from mkdtemp becomes the working directory, so each test counts only its
    // own dumps.
    void SetUp() override {
        char tmpl[] = "/tmp/i22dumpXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(tmpl));
        dir_ = tmpl;
        ASSERT_NE(nullptr, getcwd(old_, sizeof(old_)));
        ASSERT_EQ(0, chdir(dir_.c_str()));
    }
    // Changes back to the saved directory and deletes the temporary one with its dumps.
    void TearDown() override {
        ASSERT_EQ(0, chdir(old_));
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(0, system(cmd.c_str()));
    }
    // Counts the entries of the working directory through a shell pipe. It returns -1 when the
    // count cannot be read, and 0 when the pipe cannot be opened.
    static int CountFiles() {
        int n = 0;
        FILE* p = popen("ls -1 | wc -l", "r");
        if (p) {
            if (fscanf(p, "%d", &n) != 1) n = -1;
            pclose(p);
        }
        return n;
    }
    std::string dir_;
    // Holds the working directory from before SetUp so that TearDown can return to it.
    char old_[4096];
};

TEST_F(LocalCurveDump, NoneUnlessBothSwitchesSet) {
    CRGBYUVImage pic;
    ASSERT_TRUE(pic.Allocate(64, 48, 3));
    FillScene(pic, 61);
    CLocalAutoCurveFilter f;
    // Dump is on by default, yet nothing is written while the flow switch is off. With the flow
    // switch on alone, nothing is written either.
    ASSERT_EQ(1, f.bDumpDebugFile);
    ASSERT_TRUE(f.ProcessLocalCurves(pic));
    EXPECT_EQ(0, CountFiles());
    f.bDumpDebugFile = 0;
    f.m_bFlowDumpEnable = 1;
    ASSERT_TRUE(f.ProcessLocalCurves(pic));
    EXPECT_EQ(0, CountFiles());
    f.bDumpDebugFile = 1;
    ASSERT_TRUE(f.ProcessLocalCurves(pic));
    // On POSIX the backslashes are ordinary characters, so each dump is one flat file in the
    // working directory. That gives 9 x 9 = 81 corner curve files plus the two bitmaps.
    EXPECT_EQ(81 + 2, CountFiles());
    FILE* fp = fopen("LocalContrastDump\\Curve\\curve_008_008.txt", "r");
    ASSERT_NE(nullptr, fp);
    char line[64];
    int lines = 0;
    while (fgets(line, sizeof(line), fp)) {
        char expect[64];
        // Each line holds the node index and its value, both zero-padded to three digits and
        // separated by two spaces.
        snprintf(expect, sizeof(expect), "%03d  %03d\n", lines, f.m_nCornerCurve[8][8][lines]);
        EXPECT_STREQ(expect, line);
        ++lines;
    }
    fclose(fp);
    EXPECT_EQ(63, lines);
    EXPECT_EQ(0, access("LocalContrastDump\\before_opt.bmp", F_OK));
    EXPECT_EQ(0, access("LocalContrastDump\\after_opt.bmp", F_OK));
}

// Naive application written from the rules: per pixel the tile by division, the four corner
// curves with their carries, the gain by division, the bilinear blend and the output carries.
static std::vector<uint8_t> NaiveApply(const CLocalAutoCurveFilter& f, const CRGBYUVImage& in) {
    // Reproduces ApplyImage with plain integer steps.
    const int W = in.m_nWidth, H = in.m_nHeight;
    std::vector<uint8_t> out((size_t)W * H * 3);
    // Extends the 63 nodes with 0 at segment 0 and 256 at segment 64, so every luma level has two
    // ends to interpolate between.
    auto ext = [&](int r, int q, int n) {
        return n == 0 ? 0 : (n == 64 ? 256 : f.m_nCornerCurve[r][q][n - 1]);
    };
    for (int y = 0; y < H; ++y) {
        // Carries restart at each row: one per corner curve and one per output channel.
        int cK[4] = {0, 0, 0, 0}, cC[3] = {0, 0, 0};
        const int ty = y / f.m_nTileHeight, v = y % f.m_nTileHeight;
        for (int x = 0; x < W; ++x) {
            const uint8_t* p = in.m_pData + ((size_t)y * W + x) * 3;
            // The weights 2, 9 and 5 sum to 16, so L is the rounded 8-bit luma. Its top six bits n
            // choose the segment, and the low two bits fq give the quarter step within it. For
            // example, E = 1985 gives L = 124, n = 31 and fq = 0.
            const int E = 9 * p[1] + 2 * p[0] + 5 * p[2] + 8, L = E >> 4, n = E >> 6, fq = L & 3;
            const int tx = x / f.m_nTileWidth, u = x % f.m_nTileWidth;
            const int rr[4] = {ty, ty, ty + 1, ty + 1}, qq[4] = {tx, tx + 1, tx, tx + 1};
            int m[4][3];
            for (int k = 0; k < 4; ++k) {
                // The curve output is in Q4: the lower node x 16, plus fq quarters of the step to
                // the next node.
                int s = ext(rr[k], qq[k], n) * 16 + fq * 4 * (ext(rr[k], qq[k], n + 1) - ext(rr[k], qq[k], n));
                // Negative outputs count as zero. The remainder of 16 is carried to the next pixel
                // in the row, per corner.
                s = std::max(0, s) + cK[k];
                cK[k] = s & 15;
                // The gain is in Q8, the capped curve output over the luma. L is raised to at
                // least 1, so a black pixel does not divide by zero.
                const int gain = (std::min(255, s >> 4) << 8) / std::max(L, 1);
                for (int c = 0; c < 3; ++c) {
                    const int o = std::min(255, std::max(0, (p[c] * gain + 128) >> 8));
                    // Mixes the curved channel with the input by nWYUV / 16. At 16 the input is
                    // ignored.
                    m[k][c] = (f.nWYUV * o + (16 - f.nWYUV) * p[c] + 8) >> 4;
                }
            }
            for (int c = 0; c < 3; ++c) {
                // Horizontal interpolation between the two corners. The reciprocal times the tile
                // width is about 2^shift, so shifting by four less leaves the result in Q4, about
                // 16 x m.
                const int64_t top = ((int64_t)f.m_nTileWidthRecip * ((f.m_nTileWidth - u) * m[0][c] + u * m[1][c])) >>
                                    (f.m_nTileWidthShift - 4);
                const int64_t bot = ((int64_t)f.m_nTileWidthRecip * ((f.m_nTileWidth - u) * m[2][c] + u * m[3][c])) >>
                                    (f.m_nTileWidthShift - 4);
                // Vertical interpolation by the height reciprocal and full shift keeps Q4. The
                // fractional part is carried per channel along the row before capping at 255.
                const int64_t w = ((v * bot + (f.m_nTileHeight - v) * top) * f.m_nTileHeightRecip) >> f.m_nTileHeightShift;
                const int64_t t = cC[c] + w;
                cC[c] = (int)(t & 15);
                out[((size_t)y * W + x) * 3 + c] = (uint8_t)std::min<int64_t>(255, t >> 4);
            }
        }
    }
    return out;
}

TEST(LocalCurveApply, MatchesNaiveReference) {
    // Both the full blend and a partial one of 9 / 16 are checked against the reference, with
    // contrast at its top of 32 so that the curves bend strongly.
    for (int nWYUV : {16, 9}) {
        CLocalAutoCurveFilter f;
        f.nWYUV = nWYUV;
        f.nContrastLevel = 32;
        CRGBYUVImage in, out;
        ASSERT_TRUE(in.Allocate(173, 131, 3));
        FillRandom(in, 17 + nWYUV);
        ASSERT_TRUE(f.SetupTileGrid(173, 131));
        f.UpdateTileHistograms(in);
        f.UpdateCurve(16);
        ASSERT_TRUE(f.ApplyImage(in, out));
        EXPECT_EQ(NaiveApply(f, in), Pixels(out));
    }
}
