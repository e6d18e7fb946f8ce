// Hysteresis threshold of ghost maps against a connected-component oracle, and the edge-guided
// refinement: saturation attenuation, peeling of flat bright borders, edges and dark areas kept.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "fuse/ghost/GhostProcessFilter.h"
#include "ghost_test_util.h"

using ghosttest::Bytes;
using ghosttest::Fill16;
using ghosttest::Fill8;
using ghosttest::Random8;

namespace {

// Hysteresis written differently: values below low cut; seeds = pixels >= high that survive a 9 x 9
// octagonal erosion (outside the image counts as set) plus the two corner pixels; the result keeps
// the 8-connected components of the cut map that hold a seed.
std::vector<uint8_t> HysteresisOracle(const std::vector<uint8_t>& m, int w, int h, int low, int high) {
    cv::Mat map(h, w, CV_8U, const_cast<uint8_t*>(m.data()));
    cv::Mat cut = map.clone();
    cut.setTo(0, map < low);
    cv::Mat seed = (cut >= high) / 255 * 255;
    cv::Mat k = cv::Mat::zeros(9, 9, CV_8U);
    for (int dy = -4; dy <= 4; ++dy)
        for (int dx = -4; dx <= 4; ++dx)
            if (std::abs(dx) + std::abs(dy) <= 6) k.at<uint8_t>(dy + 4, dx + 4) = 1;
    cv::erode(seed, seed, k, cv::Point(-1, -1), 1, cv::BORDER_CONSTANT, cv::Scalar(255));
    if (cut.at<uint8_t>(0, 0)) seed.at<uint8_t>(0, 0) = 255;
    if (cut.at<uint8_t>(h - 1, w - 1)) seed.at<uint8_t>(h - 1, w - 1) = 255;
    cv::Mat labels;
    const int n = cv::connectedComponents(cut > 0, labels, 8, CV_32S);
    std::vector<bool> keep(n, false);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (seed.at<uint8_t>(y, x)) keep[labels.at<int>(y, x)] = true;
    std::vector<uint8_t> out(m.size(), 0);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            if (cut.at<uint8_t>(y, x) && keep[labels.at<int>(y, x)]) out[y * w + x] = cut.at<uint8_t>(y, x);
    return out;
}

void Block(std::vector<uint8_t>* m, int w, int x0, int y0, int x1, int y1, uint8_t v) {
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) (*m)[y * w + x] = v;
}

}  // namespace

TEST(GhostCheckThre, SeedsGrowOverTouchingRegions) {
    CGhostProcessFilter f;
    f.nMaxCheckThreIt = 4;
    const int W = 40, H = 30;
    std::vector<uint8_t> m(W * H, 0);
    Block(&m, W, 5, 5, 17, 17, 200);    // large enough to keep seeds
    Block(&m, W, 17, 8, 25, 12, 50);    // touches it: kept
    Block(&m, W, 30, 20, 36, 26, 50);   // touches nothing: dropped
    Block(&m, W, 30, 3, 33, 6, 200);    // seed region smaller than the erosion: dropped
    Block(&m, W, 8, 20, 12, 24, 20);    // below the low threshold
    CGrayImage map;
    Fill8(&map, W, H, 1, m);
    ASSERT_TRUE(f.CheckThre(&map, 32, 120, "x"));
    auto got = Bytes(map);
    EXPECT_EQ(got, HysteresisOracle(m, W, H, 32, 120));
    EXPECT_EQ(got[10 * W + 20], 50);
    EXPECT_EQ(got[10 * W + 10], 200);
    EXPECT_EQ(got[22 * W + 32], 0);
    EXPECT_EQ(got[4 * W + 31], 0);
}

TEST(GhostCheckThre, CornersAreTheOnlySeedsWithoutSurvivingSeeds) {
    CGhostProcessFilter f;
    f.nMaxCheckThreIt = 4;
    const int W = 20, H = 12;
    std::vector<uint8_t> m(W * H, 0);
    Block(&m, W, 0, 0, 4, 3, 60);       // holds the top-left pixel
    Block(&m, W, 16, 9, 20, 12, 60);    // holds the bottom-right pixel
    Block(&m, W, 8, 4, 12, 8, 255);     // no seed survives the erosion
    CGrayImage map;
    Fill8(&map, W, H, 1, m);
    ASSERT_TRUE(f.CheckThre(&map, 32, 120, nullptr));
    std::vector<uint8_t> want(W * H, 0);
    Block(&want, W, 0, 0, 4, 3, 60);
    Block(&want, W, 16, 9, 20, 12, 60);
    EXPECT_EQ(Bytes(map), want);
}

TEST(GhostCheckThre, RandomMapsAgainstOracleAndRegionOutput) {
    CGhostProcessFilter f;
    f.nMaxCheckThreIt = 1000;  // run to convergence
    for (uint32_t seed = 1; seed <= 4; ++seed) {
        const int W = 48, H = 36;
        // Smooth random blobs: a coarse random field enlarged, so regions have real extent.
        cv::Mat coarse(H / 6, W / 6, CV_8U);
        auto r = Random8((size_t)coarse.total(), seed);
        std::memcpy(coarse.data, r.data(), r.size());
        cv::Mat big;
        cv::resize(coarse, big, cv::Size(W, H), 0, 0, cv::INTER_LINEAR);
        std::vector<uint8_t> m(big.data, big.data + W * H);
        // Put the map inside a larger buffer with an offset region: the result is a compact whole image.
        std::vector<uint8_t> buf((W + 3) * (H + 2), 9);
        for (int y = 0; y < H; ++y) std::memcpy(&buf[(y + 1) * (W + 3) + 2], &m[y * W], W);
        CGrayImage map;
        Fill8(&map, W + 3, H + 2, 1, buf);
        map.m_nLeft = 2, map.m_nTop = 1, map.m_nRight = W + 2, map.m_nBottom = H + 1;
        ASSERT_TRUE(f.CheckThre(&map, 100, 170, "r"));
        ASSERT_EQ(map.m_nRight - map.m_nLeft, W);
        ASSERT_EQ(map.m_nStride, W);
        EXPECT_EQ(Bytes(map), HysteresisOracle(m, W, H, 100, 170)) << seed;
    }
    CGrayImage empty;
    EXPECT_FALSE(f.CheckThre(&empty, 1, 2, nullptr));
}

namespace {

struct RefineFixture {
    static constexpr int W = 30, H = 30;
    CMultiChannelImage bandDark, bandBright;
    CRGBYUVImage dark, bright;
    CGrayImage map;
    void Init(uint8_t darkLevel, uint8_t brightLevel, int16_t band) {
        Fill16(&bandDark, W, H, 3, std::vector<int16_t>(W * H * 3, band));
        Fill16(&bandBright, W, H, 3, std::vector<int16_t>(W * H * 3, 0));
        Fill8(&dark, W, H, 3, std::vector<uint8_t>(W * H * 3, darkLevel));
        Fill8(&bright, W, H, 3, std::vector<uint8_t>(W * H * 3, brightLevel));
        std::vector<uint8_t> m(W * H, 0);
        Block(&m, W, 8, 8, 22, 22, 200);
        Fill8(&map, W, H, 1, m);
    }
};

void RefineDefaults(CGhostProcessFilter* f) {
    f->nGhostBinaryThresh = 64;
    f->nRefineGhostEdgeTh = 8;
    f->nRefineGhostBrTh = 220;
    f->bCloseBfRefine = 0;
    f->nCheckThre[0] = 32;
    f->nCheckThre[1] = 120;
    f->nMaxCheckThreIt = 4;
}

}  // namespace

TEST(GhostRefine, PeelsFlatBrightRegionsOnly) {
    CGhostProcessFilter f;
    RefineDefaults(&f);
    struct Case {
        uint8_t darkLevel, brightLevel;
        int16_t band;
        int maxIt;
        bool peeled;
    };
    const Case cases[] = {
        {100, 240, 0, 10, true},   // flat, bright exposure saturated
        {240, 100, 0, 0, true},    // the dark exposure bright is enough; one iteration peels all
        {100, 200, 0, 10, false},  // both below the brightness threshold
        {100, 240, 8, 10, false},  // every pixel on an edge of the dark exposure
        {100, 240, -8, 10, false},
        {100, 240, 0, -1, false},  // negative limit: no peeling
    };
    for (const auto& c : cases) {
        RefineFixture x;
        x.Init(c.darkLevel, c.brightLevel, c.band);
        const auto before = Bytes(x.map);
        ASSERT_TRUE(f.RefineGhost(&x.map, x.bandDark, x.bandBright, x.dark, x.bright, c.maxIt, "p"));
        EXPECT_EQ(Bytes(x.map), c.peeled ? std::vector<uint8_t>(before.size(), 0) : before)
            << (int)c.darkLevel << " " << (int)c.brightLevel << " " << c.band << " " << c.maxIt;
    }
}

TEST(GhostRefine, EdgeColumnStaysWhileFlatSidesArePeeled) {
    CGhostProcessFilter f;
    RefineDefaults(&f);
    RefineFixture x;
    x.Init(100, 240, 0);
    for (int y = 0; y < x.H; ++y)
        for (int c = 0; c < 3; ++c) x.bandBright.m_pData[(y * x.W + 15) * 3 + c] = -20;
    ASSERT_TRUE(f.RefineGhost(&x.map, x.bandDark, x.bandBright, x.dark, x.bright, 10, "e"));
    // The edge column (x = 15) stays. A pixel is peeled only when none of its visited neighbours
    // is a ghost, so the forward pass peels the block from its top-left corner until the column's
    // up-right neighbours stop it, and the backward pass the bottom-right part likewise: what stays
    // of the 14 x 14 block at 8..21 is the band 23 <= x + y <= 36 through the column.
    std::vector<uint8_t> want(x.W * x.H, 0);
    for (int y = 8; y < 22; ++y)
        for (int xx = 8; xx < 22; ++xx)
            if (xx + y >= 23 && xx + y <= 36) want[y * x.W + xx] = 200;
    const auto got = Bytes(x.map);
    for (int y = 8; y < 22; ++y) EXPECT_EQ(got[y * x.W + 15], 200) << y;
    EXPECT_EQ(got, want);
}

TEST(GhostRefine, SaturationAttenuationTable) {
    CGhostProcessFilter f;
    RefineDefaults(&f);
    f.bSaturateNoGhostEnable = 1;
    f.nGhostLimit[1] = 220;
    f.nCheckThre[0] = 0;  // hysteresis keeps everything: seeds everywhere
    f.nCheckThre[1] = 0;
    for (auto [L, want] : {std::pair{236, 100}, std::pair{251, 6}, std::pair{252, 0}, std::pair{255, 0},
                           std::pair{220, 200}, std::pair{100, 200}}) {
        RefineFixture x;
        x.Init(0, (uint8_t)L, 0);  // a grey level has luma L
        ASSERT_TRUE(f.RefineGhost(&x.map, x.bandDark, x.bandBright, x.dark, x.bright, -1, "s"));
        EXPECT_EQ(x.map.m_pData[15 * x.W + 15], want) << L;
        EXPECT_EQ(x.map.m_pData[0], 0);
    }
}

TEST(GhostRefine, BadInputLeavesTheMap) {
    CGhostProcessFilter f;
    RefineDefaults(&f);
    RefineFixture x;
    x.Init(100, 240, 0);
    const auto before = Bytes(x.map);
    CMultiChannelImage one;
    Fill16(&one, x.W, x.H, 1, std::vector<int16_t>(x.W * x.H, 0));
    EXPECT_FALSE(f.RefineGhost(&x.map, one, x.bandBright, x.dark, x.bright, 3, "b"));
    CRGBYUVImage small;
    Fill8(&small, 10, 10, 3, std::vector<uint8_t>(300, 0));
    EXPECT_FALSE(f.RefineGhost(&x.map, x.bandDark, x.bandBright, small, x.bright, 3, "b"));
    EXPECT_EQ(Bytes(x.map), before);
}
