// Ghost-region decisions of the older fusion flow: ratio table, edge gains, and the outcomes of the
// clustering on small synthetic brackets.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "fuse/fusion/GhostCluster.h"
#include "fusion_test_util.h"

TEST(GhostClusterLegacy, RatioTableIn64BitsSaturated) {
    GhostClusterParams p;
    BuildRatioTable(&p, 8);
    EXPECT_EQ(p.nRatioTable[0][1], 32);
    EXPECT_EQ(p.nRatioTable[0][2], 64);
    EXPECT_EQ(p.nRatioTable[0][7], 2048);  // 16 * 2^35 >> 28
    EXPECT_EQ(p.nRatioTable[3][3], 16);
    EXPECT_EQ(p.nRatioTable[5][1], 16);
    for (int& r : p.nRatio) r = 256;
    BuildRatioTable(&p, 8);
    EXPECT_EQ(p.nRatioTable[0][1], 256);
    EXPECT_EQ(p.nRatioTable[0][6], 16LL << 24);          // 16 * 2^48 >> 24 = 2^28
    EXPECT_EQ(p.nRatioTable[0][7], 2147483647);         // 2^32 saturated
    BuildRatioTable(&p, 2);
    EXPECT_EQ(p.nRatioTable[0][2], 16);                 // beyond the exposures
}

// Worked by hand on the default luma curve and ratio 32.
TEST(GhostClusterLegacy, EdgeCompensationGainsWorkedValues) {
    struct Case {
        int v;                      // grey BGR value of exposure 0's pixel (luma equal to it)
        int32_t old0, old1, new0, new1;
        int maxGain;
        int gain0;
    };
    const Case cases[] = {
        // lin(200) = 140, T = 280, inverse 252, P = 33, half the weight moved: J = 512 * 33, H = 16.
        {200, 0, 128, 64, 64, 160, 144},
        // All moved: H = 33, 161 >= cap.
        {200, 0, 128, 128, 0, 160, 160},
        {200, 0, 128, 128, 0, 256, 161},
        // lin(60) = 17, T = 34, inverse 96, P = 76, J = 512 * 76 >> 10 = 38.
        {60, 0, 128, 64, 64, 256, 166},
        // Luma 0: P = 0 * 128 / 1 - 128 < 0, nothing added.
        {0, 0, 128, 128, 0, 160, 128},
        // Weight moved to the brighter exposure: gain untouched.
        {200, 128, 0, 0, 128, 160, 77},
    };
    for (const Case& c : cases) {
        GhostClusterParams p;
        p.nMaxCompensateGain = c.maxGain;
        BuildRatioTable(&p, 2);
        const uint8_t px0[3] = {(uint8_t)c.v, (uint8_t)c.v, (uint8_t)c.v}, px1[3] = {250, 250, 250};
        const uint8_t* px[2] = {px0, px1};
        const int32_t wOld[2] = {c.old0, c.old1}, wNew[2] = {c.new0, c.new1};
        int16_t gains[2] = {77, 77};
        ComputeEdgeCompensationGains(p, gains, wOld, wNew, px, 2);
        EXPECT_EQ(gains[0], c.gain0) << "v " << c.v;
        EXPECT_EQ(gains[1], 77) << "the brightest exposure never gets a gain";
    }
}

namespace {

// Two uniform exposures of 64 x 64 (values a and b), a ghost square of 24 x 24 at (20, 20), three
// weight levels (64, 32, 16) of weights (w0, w1).
struct Bracket {
    CRGBYUVImage ex[2];
    CGrayImage ghost;
    CMultiChannelImage wp[16], gains[16];
    CGaussianPyramid2 k;
    CSmoothFilter5x5 smoother;
    CRegionLabeler labels;
    int n;
    Bracket(int a, int b, int w0, int w1, bool ghostSquare, int n_ = 2) : n(n_) {
        const int v[2] = {a, b};
        for (int e = 0; e < n; ++e) FillByte(&ex[e], 64, 64, 3, [&](int, int, int) { return v[e]; });
        FillByte(&ghost, 64, 64, 1, [&](int x, int y, int) {
            return ghostSquare && x >= 20 && x < 44 && y >= 20 && y < 44 ? 255 : 0;
        });
        const int w[2] = {w0, w1};
        for (int l = 0; l < 3; ++l) FillShort(&wp[l], 64 >> l, 64 >> l, n, [&](int, int, int c) { return w[c]; });
    }
    bool Run(GhostClusterParams* p, int ref = 0) {
        return GhostClusterLegacy(&k, &smoother, &labels, p, ghost, wp, gains, ex, 3, ref);
    }
    int W(int l, int x, int y, int e) const { return Sample(wp[l], x, y, e); }
};

GhostClusterParams Hard() {
    GhostClusterParams p;
    p.bUseDilatedGhost = 0;
    return p;
}

}  // namespace

TEST(GhostClusterLegacy, OutcomesOnSyntheticBrackets) {
    struct Case {
        const char* name;
        int a, b, w0, w1;
        bool ghost;
        int maxRegions, limitPerTh, maxDecrease;
        int centre0, centre1;  // weights at the region's centre on level 0 afterwards
        int outside0;          // weight 0 far outside
        int satu;              // bCheckSatuEnable afterwards
    };
    const Case cases[] = {
        {"no ghost", 60, 200, 64, 64, false, 32, 5000, 1, 64, 64, 64, 1},
        {"region takes exposure 0", 60, 200, 64, 64, true, 32, 5000, 1, 128, 0, 64, 1},
        {"too many regions", 60, 200, 64, 64, true, 0, 5000, 1, 64, 64, 64, 1},
        {"area above the limit", 60, 200, 64, 64, true, 32, 0, 1, 128, 0, 128, 0},
        // Exposure 1 is picked by its weight but saturated: one step down.
        {"saturated pick steps down", 60, 250, 0, 128, true, 32, 5000, 1, 128, 0, 0, 1},
        {"no step allowed", 60, 250, 0, 128, true, 32, 5000, 0, 0, 128, 0, 1},
    };
    for (const Case& c : cases) {
        Bracket b(c.a, c.b, c.w0, c.w1, c.ghost);
        GhostClusterParams p = Hard();
        p.nMaxGhostRegionNum = c.maxRegions;
        p.nGhostLimitPerTh = c.limitPerTh;
        p.nMaxDecrease = c.maxDecrease;
        ASSERT_TRUE(b.Run(&p)) << c.name;
        EXPECT_EQ(p.nStartDeghostLevel, 2) << c.name;  // 3 lowered to the deepest level
        EXPECT_EQ(p.nMaxDeghostLevel, 2) << c.name;
        EXPECT_EQ(p.nMinDeghostLevel, 0) << c.name;
        EXPECT_EQ(b.W(0, 32, 32, 0), c.centre0) << c.name;
        EXPECT_EQ(b.W(0, 32, 32, 1), c.centre1) << c.name;
        EXPECT_EQ(b.W(0, 2, 2, 0), c.outside0) << c.name;
        EXPECT_EQ(b.W(2, 8, 8, 0), c.centre0) << c.name;
        EXPECT_EQ(p.bCheckSatuEnable, c.satu) << c.name;
        for (int l = 0; l < 3; ++l) EXPECT_EQ(b.gains[l].m_nDim, 2) << c.name;
    }
}

// The rewrite moves weight from the bright exposure 1 to exposure 0 inside the region: exposure 0
// gets the capped gain there (lin(60) = 17 -> inverse 96, P = 76, half the weight moved: H = 38) and the
// gains are carried to the finer levels; outside they stay 128. An early return leaves every gain
// level at 128 and the level-s size.
TEST(GhostClusterLegacy, GainsAndPropagation) {
    Bracket b(60, 200, 64, 64, true);
    GhostClusterParams p = Hard();
    ASSERT_TRUE(b.Run(&p));
    EXPECT_EQ(Sample(b.gains[2], 8, 8, 0), 160);
    EXPECT_EQ(Sample(b.gains[2], 8, 8, 1), 128);
    EXPECT_EQ(Sample(b.gains[2], 0, 0, 0), 128);
    EXPECT_EQ(b.gains[0].m_nWidth, 64);
    EXPECT_EQ(Sample(b.gains[0], 32, 32, 0), 160);
    EXPECT_EQ(Sample(b.gains[0], 1, 1, 0), 128);
    p.nMaxCompensateGain = 256;
    Bracket b2(60, 200, 64, 64, true);
    ASSERT_TRUE(b2.Run(&p));
    EXPECT_EQ(Sample(b2.gains[2], 8, 8, 0), 128 + (512 * 76 >> 10));
    Bracket none(60, 200, 64, 64, false);
    GhostClusterParams q = Hard();
    ASSERT_TRUE(none.Run(&q));
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(none.gains[l].m_nWidth, 16);
        EXPECT_EQ(Samples(none.gains[l]), std::vector<int>(16 * 16 * 2, 128));
    }
}

// Soft masks without smoothing are the hard masks: the same weights as the hard-label path. With
// smoothing the region spreads outwards but keeps its own pixels. A single exposure is only blended
// toward 128 and gets no gain; DeGhostStrength 0 changes nothing.
TEST(GhostClusterLegacy, SoftMasksSingleExposureAndStrength) {
    Bracket hard(60, 200, 64, 64, true), soft0(60, 200, 64, 64, true), soft2(60, 200, 64, 64, true);
    GhostClusterParams ph = Hard(), p0, p2;
    p0.nGhostSmoothIter = 0;
    ASSERT_TRUE(hard.Run(&ph));
    ASSERT_TRUE(soft0.Run(&p0));
    ASSERT_TRUE(soft2.Run(&p2));
    for (int l = 0; l < 3; ++l) EXPECT_EQ(Samples(hard.wp[l]), Samples(soft0.wp[l])) << l;
    EXPECT_EQ(soft2.W(2, 8, 8, 0), 128);
    EXPECT_GT(soft2.W(2, 4, 8, 0), 64);  // one pixel outside the region at level 2
    EXPECT_EQ(hard.W(2, 4, 8, 0), 64);

    Bracket one(60, 0, 40, 0, true, 1);
    GhostClusterParams p1 = Hard();
    ASSERT_TRUE(one.Run(&p1));
    EXPECT_EQ(one.W(2, 8, 8, 0), 128);
    EXPECT_EQ(Samples(one.gains[2]), std::vector<int>(16 * 16, 128));

    Bracket weak(60, 200, 64, 64, true);
    GhostClusterParams pw = Hard();
    pw.DeGhostStrength = 0;
    ASSERT_TRUE(weak.Run(&pw));
    EXPECT_EQ(weak.W(2, 8, 8, 0), 64);
    EXPECT_EQ(Sample(weak.gains[2], 8, 8, 0), 128);
}

TEST(GhostClusterLegacy, RefusalsAndDumps) {
    Bracket b(60, 200, 64, 64, true);
    GhostClusterParams p = Hard();
    EXPECT_FALSE(b.Run(&p, 2));  // reference outside the exposures
    EXPECT_FALSE(GhostClusterLegacy(&b.k, &b.smoother, &b.labels, &p, b.ghost, b.wp, b.gains, b.ex, 0, 0));
    CGrayImage small;
    FillByte(&small, 32, 32, 1, [](int, int, int) { return 0; });
    EXPECT_FALSE(GhostClusterLegacy(&b.k, &b.smoother, &b.labels, &p, small, b.wp, b.gains, b.ex, 3, 0));
    EXPECT_EQ(b.W(2, 8, 8, 0), 64);
    EXPECT_TRUE(FilesWrittenBy([&] { b.Run(&p); }).empty());
    Bracket d(60, 200, 64, 64, true);
    GhostClusterParams pd;
    pd.bDebugDumpEnable = 1;
    const std::vector<std::string> files = FilesWrittenBy([&] { EXPECT_TRUE(d.Run(&pd)); });
    for (const char* f : {"GhostDump/Im_1_opt.bmp", "GhostDump/EdgeCoef_0_Lvl2_opt.bmp", "GhostDump/EdgeCoef_1_Lvl0_opt.bmp",
                          "ClusterDump/Cluster_0_bf_opt.bmp", "ClusterDump/Cluster_0_aft_opt.bmp",
                          "WeightDump/Weight_1_lvl0_mod_opt.bmp"})
        EXPECT_NE(std::find(files.begin(), files.end(), f), files.end()) << f;
}

TEST(GhostClusterLegacy, TeamsOfOneAndFourAgree) {
    std::vector<int> w[2], g[2];
    for (int t = 0; t < 2; ++t) {
        GhostClusterParams p;  // soft masks, smoothing
        p.bPyramidFilter = t;  // both kernel families, each with both teams below
        for (int team : {1, 4}) {
            Bracket c(60, 200, 64, 64, true);
            GhostClusterParams q = p;
            WithTeam(team, [&] { ASSERT_TRUE(c.Run(&q)); });
            std::vector<int> ws, gs;
            for (int l = 0; l < 3; ++l) {
                const std::vector<int> a = Samples(c.wp[l]), bb = Samples(c.gains[l]);
                ws.insert(ws.end(), a.begin(), a.end());
                gs.insert(gs.end(), bb.begin(), bb.end());
            }
            if (team == 1) {
                w[t] = ws;
                g[t] = gs;
            } else {
                EXPECT_EQ(ws, w[t]) << "filter " << t;
                EXPECT_EQ(gs, g[t]) << "filter " << t;
            }
        }
    }
}

// One level: every level key becomes 0, the rewrite works on level 0 itself; a region whose area
// equals MinArea does not count toward nMaxGhostRegionNum but is still rewritten.
TEST(GhostClusterLegacy, SingleLevelAndRegionAtMinArea) {
    Bracket b(60, 200, 64, 64, true);
    GhostClusterParams p = Hard();
    ASSERT_TRUE(GhostClusterLegacy(&b.k, &b.smoother, &b.labels, &p, b.ghost, b.wp, b.gains, b.ex, 1, 0));
    EXPECT_EQ(p.nMinDeghostLevel, 0);
    EXPECT_EQ(p.nMaxDeghostLevel, 0);
    EXPECT_EQ(p.nStartDeghostLevel, 0);
    EXPECT_EQ(b.W(0, 32, 32, 0), 128);
    EXPECT_EQ(b.W(0, 32, 32, 1), 0);
    EXPECT_EQ(b.W(0, 2, 2, 0), 64);
    EXPECT_EQ(b.gains[0].m_nWidth, 64);
    // The 24 x 24 square is 576 of 4096 pixels: MinArea = 4096 * v >> 14 equals 576 for v = 2304.
    Bracket c(60, 200, 64, 64, true);
    GhostClusterParams q = Hard();
    q.nMinConnectAreaPer = 2304;
    q.nMaxGhostRegionNum = 0;
    ASSERT_TRUE(GhostClusterLegacy(&c.k, &c.smoother, &c.labels, &q, c.ghost, c.wp, c.gains, c.ex, 1, 0));
    EXPECT_EQ(c.W(0, 32, 32, 0), 128);
}

// The region's pick (exposure 1, all the weight) steps down to exposure 0 only when it is
// saturated: samples strictly above nSatuValueTh (240), counted strictly above the region and
// edge shares. At 240 nothing counts; at 241 everything does; with both shares at 16384 the
// counts equal their limits and do not make the pick saturated.
TEST(GhostClusterLegacy, SaturationCountedStrictlyAboveItsLimits) {
    struct Case {
        int b, regionShare, edgeShare;
        int centre0, centre1;
    } cases[] = {
        {240, 5700, 3200, 0, 128},
        {241, 5700, 3200, 128, 0},
        {250, 16384, 16384, 0, 128},
        {250, 16383, 16384, 128, 0},
    };
    for (const Case& c : cases) {
        Bracket b(60, c.b, 0, 128, true);
        GhostClusterParams p = Hard();
        p.nGhostRegionSaturatePerTh = c.regionShare;
        p.nGhostEdgeSaturatePerTh = c.edgeShare;
        ASSERT_TRUE(b.Run(&p)) << c.b;
        EXPECT_EQ(b.W(0, 32, 32, 0), c.centre0) << c.b << " " << c.regionShare;
        EXPECT_EQ(b.W(0, 32, 32, 1), c.centre1) << c.b << " " << c.regionShare;
    }
}
