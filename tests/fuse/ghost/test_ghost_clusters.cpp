// Ghost clustering on the weight pyramid: edge-compensation gains, ratio table, cluster choice,
// weight rewrite by strength, too-big ghosts and the label map.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <string>
#include <vector>

#include "fuse/ghost/GhostClusters.h"
#include "tests/ScratchDir.h"

namespace {

struct Pixel3 {
    uint8_t v[3];
};

int16_t Gain(GhostClusterContext& c, std::vector<int16_t> old, std::vector<uint8_t> nw, std::vector<int> luma,
             int which = 0) {
    const int n = (int)old.size();
    std::vector<Pixel3> px(n);
    std::vector<const uint8_t*> ptr(n);
    for (int e = 0; e < n; ++e) {
        px[e] = {{(uint8_t)luma[e], (uint8_t)luma[e], (uint8_t)luma[e]}};  // grey: luma = value
        ptr[e] = px[e].v;
    }
    std::vector<int16_t> g(n, 128);
    c.BuildEVRatioTable(n);
    c.ComputeEdgeCoef(g.data(), old.data(), nw.data(), ptr.data(), n);
    return g[which];
}

}  // namespace

TEST(GhostEdgeCoef, GainCases) {
    GhostClusterContext c;
    // Luma 4 predicts 8 in the next exposure: excess 128; lost share 128 / 1024 -> +16.
    EXPECT_EQ(Gain(c, {112, 16}, {128, 0}, {4, 50}), 144);
    // A larger loss is capped at nMaxCompensateGain.
    EXPECT_EQ(Gain(c, {64, 64}, {128, 0}, {4, 50}), 160);
    c.nMaxCompensateGain = 150;
    EXPECT_EQ(Gain(c, {64, 64}, {128, 0}, {4, 50}), 150);
    c.nMaxCompensateGain = 160;
    // Luma 0 and 255 give 128.
    EXPECT_EQ(Gain(c, {64, 64}, {128, 0}, {0, 50}), 128);
    EXPECT_EQ(Gain(c, {64, 64}, {128, 0}, {255, 50}), 128);
    // Old weights all 0: nothing lost, the gain stays (here 128 from the caller).
    EXPECT_EQ(Gain(c, {0, 0}, {128, 0}, {4, 50}), 128);
    // Weight moved to the brighter exposure: no gain.
    EXPECT_EQ(Gain(c, {128, 0}, {0, 128}, {4, 50}), 128);
    // New weights all 0: every darker exposure with a positive cumulative old share gets a gain.
    EXPECT_GT(Gain(c, {40, 40, 48}, {0, 0, 0}, {4, 4, 50}, 0), 128);
    EXPECT_GT(Gain(c, {40, 40, 48}, {0, 0, 0}, {4, 4, 50}, 1), 128);
    // n = 1: nothing written; the brightest exposure's gain is never written.
    std::vector<int16_t> g = {77, 77};
    const uint8_t p0[3] = {4, 4, 4}, p1[3] = {50, 50, 50};
    const uint8_t* ptr[2] = {p0, p1};
    const int16_t oldW[2] = {64, 64};
    const uint8_t newW[2] = {128, 0};
    c.ComputeEdgeCoef(g.data(), oldW, newW, ptr, 1);
    EXPECT_EQ(g[0], 77);
    c.ComputeEdgeCoef(g.data(), oldW, newW, ptr, 2);
    EXPECT_EQ(g[1], 77);
}

TEST(GhostEdgeCoef, RatioTable) {
    GhostClusterContext c;
    c.BuildEVRatioTable(4);
    EXPECT_EQ(c.m_nEVRatioTable[0][0], 16);
    EXPECT_EQ(c.m_nEVRatioTable[2][1], 16);
    EXPECT_EQ(c.m_nEVRatioTable[0][1], 32);
    EXPECT_EQ(c.m_nEVRatioTable[0][3], 128);
    c.m_nEVRatioTable[5][5] = -3;  // outside 0..n-1: kept
    for (auto& r : c.nRatio) r = 256;
    c.BuildEVRatioTable(8);
    EXPECT_EQ(c.m_nEVRatioTable[0][1], 256);
    EXPECT_EQ(c.m_nEVRatioTable[0][6], 1 << 28);
    EXPECT_EQ(c.m_nEVRatioTable[0][7], INT32_MAX);  // 16 x 256^7 >> 28 = 2^32 saturates
    EXPECT_EQ(c.m_nLinearNodes[33], 1023);
    EXPECT_EQ(c.m_nLinearNodes[2], 8);
    EXPECT_EQ(c.m_nEncodedNodes[8], 129);
}

namespace {

// A two-exposure scene of 64 x 64 with a 24 x 24 ghost block and a 3-level weight pyramid of
// weights 64 / 64.
struct ClusterScene {
    GhostClusterContext ctx;
    CGaussianPyramid2 pyr;
    CSmoothFilter5x5 smooth;
    CRegionLabeler labels;
    CGrayImage map, label;
    CRGBYUVImage colour[2];
    CBasicImageArray<unsigned char> WP[3];
    CMultiChannelImage E[3];
    std::string out;
    explicit ClusterScene(int colourWidth = 64) {
        EXPECT_TRUE(map.Allocate(64, 64, 1));
        memset(map.m_pData, 0, 64 * 64);
        for (int y = 16; y < 40; ++y) memset(map.m_pData + y * 64 + 20, 255, 24);
        for (int e = 0; e < 2; ++e) {
            EXPECT_TRUE(colour[e].Allocate(colourWidth, 64, 3));
            memset(colour[e].m_pData, e ? 200 : 100, (size_t)colourWidth * 64 * 3);
        }
        for (int l = 0; l < 3; ++l) {
            EXPECT_TRUE(WP[l].Allocate(64 >> l, 64 >> l, 2));
            memset(WP[l].m_pData, 64, (size_t)(64 >> l) * (64 >> l) * 2);
        }
        ctx.nMinDeghostLevel = 0;
        ctx.nMaxDeghostLevel = 1;
        ctx.nStartDeghostLevel = 1;
        ctx.bUseDilatedGhost = 0;
    }
    bool Run(bool withLabel, int reference = 1) {
        GhostClusterTools t{&pyr, &smooth, &labels};
        testing::internal::CaptureStdout();
        const bool r = withLabel ? ClusterDeghostWeight(&ctx, t, map, WP, E, colour, 3, reference, &label)
                                 : ClusterDeghostWeightNoLabel(&ctx, t, map, WP, E, colour, 3, reference);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    int W(int l, int x, int y, int e) const { return WP[l].m_pData[((size_t)y * (64 >> l) + x) * 2 + e]; }
};

}  // namespace

TEST(GhostClusters, FullStrengthGivesOneExposureAndLabels) {
    ClusterScene s;
    ASSERT_TRUE(s.Run(true));
    // Tie of the edge weight means: exposure 0 chosen; the cluster becomes 128 / 0 at level 1.
    EXPECT_NE(s.out.find("Cluster: 0: 0 -> 0"), std::string::npos) << s.out;
    EXPECT_EQ(s.W(1, 16, 14, 0), 128);
    EXPECT_EQ(s.W(1, 16, 14, 1), 0);
    EXPECT_EQ(s.W(1, 2, 2, 0), 64);
    EXPECT_EQ(s.W(1, 2, 2, 1), 64);
    // Level 0 is enlarged from level 1; level 2 (above nMaxDeghostLevel) is untouched.
    EXPECT_EQ(s.W(0, 32, 28, 0), 128);
    EXPECT_EQ(s.W(2, 8, 7, 0), 64);
    // Label map at full resolution: exposure 0 inside, 0 far outside.
    ASSERT_EQ(s.label.m_nWidth, 64);
    EXPECT_EQ(s.label.m_pData[28 * 64 + 32], 1);
    EXPECT_EQ(s.label.m_pData[2 * 64 + 2], 0);
    EXPECT_NE(s.out.find("DeghostLabel W 64 H 64"), std::string::npos);
    // Gains: weight moved from the brighter exposure to the darker one at luma 100.
    EXPECT_GT(s.E[1].m_pData[((size_t)14 * 32 + 16) * 2 + 0], 128);
    EXPECT_EQ(s.E[1].m_pData[((size_t)14 * 32 + 16) * 2 + 1], 128);
    EXPECT_EQ(s.E[2].m_pData[0], 128);

    // The form without labels leaves the same weights and gains.
    ClusterScene t;
    ASSERT_TRUE(t.Run(false));
    for (int l = 0; l < 3; ++l) {
        ASSERT_EQ(t.WP[l].m_nWidth, s.WP[l].m_nWidth);
        EXPECT_EQ(memcmp(t.WP[l].m_pData, s.WP[l].m_pData, (size_t)t.WP[l].m_nWidth * t.WP[l].m_nHeight * 2), 0);
        EXPECT_EQ(memcmp(t.E[l].m_pData, s.E[l].m_pData, (size_t)t.E[l].m_nWidth * t.E[l].m_nHeight * 4), 0);
    }
    EXPECT_EQ(t.out.find("Ghost W"), std::string::npos);
}

TEST(GhostClusters, StrengthZeroMaskHaloAndTooBig) {
    ClusterScene z;
    z.ctx.DeGhostStrength = 0;
    ASSERT_TRUE(z.Run(true));
    EXPECT_EQ(z.W(1, 16, 14, 0), 64);
    EXPECT_EQ(z.label.m_pData[28 * 64 + 32], 1);  // labels are written whatever the strength
    EXPECT_GT(z.E[1].m_pData[((size_t)14 * 32 + 16) * 2 + 0], 128 - 1);

    // Dilated mask: the cluster inside is one-hot, a halo pixel next to it is between.
    ClusterScene m;
    m.ctx.bUseDilatedGhost = 1;
    ASSERT_TRUE(m.Run(true));
    EXPECT_EQ(m.W(1, 16, 14, 0), 128);
    const int halo = m.W(1, 9, 14, 0);  // one pixel left of the cluster (x 10..21 at level 1)
    EXPECT_GT(halo, 64);
    EXPECT_LT(halo, 128);

    // Too big: every level one-hot for the reference, or all zero for a reference out of range.
    ClusterScene b;
    b.ctx.nGhostLimitPerTh = 10;
    ASSERT_TRUE(b.Run(true, 1));
    EXPECT_EQ(b.ctx.bCheckSatuEnable, 0);
    for (int l = 0; l < 3; ++l) {
        EXPECT_EQ(b.W(l, 1, 1, 0), 0) << l;
        EXPECT_EQ(b.W(l, 1, 1, 1), 128) << l;
    }
    ClusterScene o;
    o.ctx.nGhostLimitPerTh = 10;
    ASSERT_TRUE(o.Run(false, 5));
    for (int l = 0; l < 3; ++l) EXPECT_EQ(o.W(l, 3, 3, 0) + o.W(l, 3, 3, 1), 0) << l;
}

// The dilated cluster mask with two smoothing passes, each followed by the maximum with the
// unsmoothed mask. A ghost stripe over the whole height becomes cluster columns 10..21 of the 32 x 32
// level 1, so every row of the mask is the same and the 5 x 5 binomial acts along the row alone:
// an output is S / 256 with S = 16 x (1 4 6 4 1 taps of the row), the remainder carried to the next
// sample. Pass 1 from 128 on 10..21: columns 8, 9 get 128 x 1 / 16 = 8 and 128 x 5 / 16 = 40
// exactly (the inside, 88 and 120 at the edges, is lifted back to 128). Pass 2 from
// (.., 0, 8, 40, 128, .., 128, 40, 8, 0, ..):
//   x 6: 8 -> 128 / 256: 0, carry 128;  x 7: 8 x 4 + 40 = 72 -> (1152 + 128) / 256 = 5, carry 0;
//   x 8: 48 + 160 + 128 = 336 -> 21;    x 9: 32 + 240 + 512 + 128 = 912 -> 57;
//   and mirrored: x 22: 57, x 23: 21, x 24: 72 -> 4 carry 128, x 25: 8 -> (128 + 128) / 256 = 1.
// (Lifting only after both passes would leave 46 at column 9.) The rewrite with the cluster given to
// exposure 0 (column (128, 0)), old weights (64, 64) and strength 256 gives, for a halo value m,
// w0 = (128 m + 64 (128 - m)) / 128 and w1 = 64 (128 - m) / 128; m = 0 leaves the pixel.
TEST(GhostClusters, DilatedMaskIsLiftedAfterEverySmoothingPass) {
    ClusterScene s;
    s.ctx.bUseDilatedGhost = 1;
    s.ctx.nGhostLimitPerTh = 16384;  // the stripe is not too big
    memset(s.map.m_pData, 0, 64 * 64);
    for (int y = 0; y < 64; ++y) memset(s.map.m_pData + y * 64 + 20, 255, 24);
    ASSERT_TRUE(s.Run(false));
    const int mask[32] = {0, 0, 0, 0, 0, 0, 0, 5, 21, 57, 128, 128, 128, 128, 128, 128,
                          128, 128, 128, 128, 128, 128, 57, 21, 4, 1, 0, 0, 0, 0, 0, 0};
    for (int y : {0, 13, 31})
        for (int x = 0; x < 32; ++x) {
            const int m = mask[x];
            EXPECT_EQ(s.W(1, x, y, 0), (128 * m + 64 * (128 - m)) / 128) << x << "," << y;
            EXPECT_EQ(s.W(1, x, y, 1), 64 * (128 - m) / 128) << x << "," << y;
        }
}

TEST(GhostClusters, LevelClampAndInputChecks) {
    ClusterScene s;
    s.ctx.nStartDeghostLevel = 5;
    s.ctx.nMaxDeghostLevel = 4;
    ASSERT_TRUE(s.Run(true));
    EXPECT_EQ(s.ctx.nMaxDeghostLevel, 2);  // written back
    EXPECT_EQ(s.ctx.nStartDeghostLevel, 2);
    // Colour images narrower than the ghost map: refused, weights untouched.
    ClusterScene n(40);
    EXPECT_FALSE(n.Run(true));
    EXPECT_EQ(n.W(1, 16, 14, 0), 64);
    // Saturated choice: the brighter exposure picked by weight steps down when saturated.
    ClusterScene t;
    memset(t.WP[1].m_pData, 0, 32 * 32 * 2);
    for (int i = 0; i < 32 * 32; ++i) t.WP[1].m_pData[2 * i + 1] = 128;  // exposure 1 holds all weight
    memset(t.colour[1].m_pData, 250, 64 * 64 * 3);
    ASSERT_TRUE(t.Run(true));
    EXPECT_NE(t.out.find("Cluster: 0: 1 -> 0"), std::string::npos) << t.out;
    ClusterScene u;
    u.ctx.nMaxDecrease = 0;
    memset(u.WP[1].m_pData, 0, 32 * 32 * 2);
    for (int i = 0; i < 32 * 32; ++i) u.WP[1].m_pData[2 * i + 1] = 128;
    memset(u.colour[1].m_pData, 250, 64 * 64 * 3);
    ASSERT_TRUE(u.Run(true));
    EXPECT_NE(u.out.find("Cluster: 0: 1 -> 1"), std::string::npos) << u.out;
}

// The segment and edge label pictures are saved whenever the dumps are on, also when nothing is
// labelled (two all-zero pictures of the working level, 32 x 32 here); a label L is saved as the
// byte -L, so region 1 shows as 255. The edge pixels are region pixels.
TEST(GhostClusters, LabelPicturesDumpedWhateverTheClusters) {
    struct Row {
        const char* what;
        bool block;
        int dump;
    };
    const Row rows[] = {{"one cluster", true, 1}, {"nothing labelled", false, 1}, {"dumps off", true, 0}};
    for (const Row& row : rows) {
        xlqtest::ScratchDir dir;
        ClusterScene s;
        s.ctx.bDebugDumpEnable = row.dump;
        if (!row.block) memset(s.map.m_pData, 0, 64 * 64);
        {
            xlqtest::WorkingDir in(dir.Path());
            ASSERT_TRUE(in.ok());
            std::filesystem::create_directory("GhostDump");
            ASSERT_TRUE(s.Run(false)) << row.what;
        }
        const std::string seg = dir.File("GhostDump/Segment_Init_opt.bmp");
        const std::string edge = dir.File("GhostDump/Edge_Init_opt.bmp");
        EXPECT_EQ(std::filesystem::exists(seg), row.dump == 1) << row.what;
        EXPECT_EQ(std::filesystem::exists(edge), row.dump == 1) << row.what;
        if (row.dump == 0) continue;
        const cv::Mat a = cv::imread(seg, cv::IMREAD_GRAYSCALE), b = cv::imread(edge, cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(a.size(), cv::Size(32, 32)) << row.what;
        ASSERT_EQ(b.size(), cv::Size(32, 32)) << row.what;
        EXPECT_EQ(cv::countNonZero((a != 0) & (a != 255)), 0) << row.what;
        EXPECT_EQ(cv::countNonZero(b & ~a), 0) << row.what;
        if (row.block) {
            // The 24 x 24 block is about 12 x 12 at the working level; its edge is a thin ring.
            EXPECT_GE(cv::countNonZero(a), 100) << row.what;
            EXPECT_LE(cv::countNonZero(a), 196) << row.what;
            EXPECT_GT(cv::countNonZero(b), 0) << row.what;
            EXPECT_LT(cv::countNonZero(b), cv::countNonZero(a)) << row.what;
        } else {
            EXPECT_EQ(cv::countNonZero(a), 0) << row.what;
            EXPECT_EQ(cv::countNonZero(b), 0) << row.what;
        }
    }
}
