// Tone levels from luma histograms.
#include <gtest/gtest.h>
#include <omp.h>

#include <random>
#include <vector>

#include "fuse/fusion/HistLevel.h"

namespace {
std::vector<int32_t> Hist(const HistLevelParams& p) { return std::vector<int32_t>((size_t)p.BinCount(), 0); }
}  // namespace

TEST(HistLevel, BrightSearchWithDefaults) {
    HistLevelParams p;
    ASSERT_EQ(p.BinCount(), 320);
    auto h = Hist(p);
    // 10000 pixels: 100 at level 10 (bin 42), the rest at 200 (bin 232); thresholds 39.
    h[42] = 100;
    h[232] = 9900;
    HistLevelState s;
    ASSERT_TRUE(FindHistLevelBright(p, &s, h.data(), 10000));
    EXPECT_EQ(s.m_nLowLevel, 9);    // the level of the bin before
    EXPECT_EQ(s.m_nHighLevel, 224);  // 201 raised to nMinHighLevel
    // Bin 0 alone above the threshold: nMinLowLevel - 1, limited to nMinLowLevel.
    auto h0 = Hist(p);
    h0[0] = 10000;
    ASSERT_TRUE(FindHistLevelBright(p, &s, h0.data(), 10000));
    EXPECT_EQ(s.m_nLowLevel, -32);
    EXPECT_EQ(s.m_nHighLevel, 224);
}

TEST(HistLevel, SmoothingFloorsAndKeepSwitches) {
    HistLevelParams p;
    p.nLowLevelStep = 8;
    p.bKeepHighLightDetailEnable = 0;
    auto h = Hist(p);
    h[43] = 100;  // the first populated bin is level 11: low target 10
    h[232] = 9900;
    HistLevelState s;
    ASSERT_TRUE(FindHistLevelBright(p, &s, h.data(), 10000));
    EXPECT_EQ(s.m_nLowLevel, 5);    // 0 + (8 * 10 + 8) >> 4
    EXPECT_EQ(s.m_nHighLevel, 255);  // highlights not kept: target 255
    auto hn = Hist(p);
    hn[23] = 100;  // level -9: low target -10
    hn[232] = 9900;
    HistLevelState s2;
    ASSERT_TRUE(FindHistLevelBright(p, &s2, hn.data(), 10000));
    EXPECT_EQ(s2.m_nLowLevel, -5);  // (8 * -10 + 8) >> 4 = -72 >> 4 = -5
    HistLevelState s3;
    s3.m_nLowLevel = 0;
    ASSERT_TRUE(FindHistLevelDark(p, &s3, hn.data(), 10000, true, true, false));
    EXPECT_EQ(s3.m_nLowLevel, 0);
    EXPECT_EQ(s3.m_nHighLevel, 255);
}

TEST(HistLevel, PeakSearchOfAnEmptyHistogramAndRefusedRange) {
    HistLevelParams p;
    auto h = Hist(p);
    HistLevelState s;
    ASSERT_TRUE(FindHistLevelPeak(p, &s, h.data(), 0, false, false));
    EXPECT_EQ(s.m_nLowLevel, -32);
    HistLevelParams bad;
    bad.nMaxHighLevel = -40;
    HistLevelState s2;
    EXPECT_FALSE(FindHistLevelBright(bad, &s2, h.data(), 10));
    EXPECT_EQ(s2.m_nLowLevel, 0);
    EXPECT_EQ(s2.m_nHighLevel, 255);
}

TEST(HistLevel, HistogramPerChannelCountsTheProxyAndTeamsAgree) {
    HistLevelParams p;
    p.nHistStatType = 3;
    CMultiChannelImage img;
    ASSERT_TRUE(img.Allocate(97, 41, 3));
    std::mt19937 rng(1);
    for (int i = 0; i < 97 * 41 * 3; ++i) img.m_pData[i] = (int16_t)((int)(rng() % 400) - 60);
    std::vector<int32_t> ref((size_t)p.BinCount(), 0), got((size_t)p.BinCount(), 0);
    for (int i = 0; i < 97 * 41; ++i) {
        const int16_t* q = img.m_pData + 3 * i;
        int v = (9 * q[1] + 2 * q[0] + 5 * q[2] + 8) / 16;
        v = std::min(std::max(v, -32), 287);
        ++ref[v + 32];
    }
    for (int t : {1, 4}) {
        omp_set_num_threads(t);
        ASSERT_TRUE(HistogramPerChannel(p, img, got.data(), (int)got.size()));
        EXPECT_EQ(got, ref);
    }
    EXPECT_FALSE(HistogramPerChannel(p, img, got.data(), 10));
}

TEST(HistLevel, ApplyLevelLUTClampsToTheTable) {
    CMultiChannelImage src, dst;
    ASSERT_TRUE(src.Allocate(3, 1, 1));
    src.m_pData[0] = -5;  // low - 5
    src.m_pData[1] = 3;
    src.m_pData[2] = 15;  // high + 5
    std::vector<int16_t> table(11);
    for (int i = 0; i <= 10; ++i) table[i] = (int16_t)(100 + i);
    ASSERT_TRUE(ApplyLevelLUT(src, &dst, table.data(), 11, 0, 10));
    EXPECT_EQ(dst.m_pData[0], 100);
    EXPECT_EQ(dst.m_pData[1], 103);
    EXPECT_EQ(dst.m_pData[2], 110);
    EXPECT_FALSE(ApplyLevelLUT(src, &dst, table.data(), 5, 0, 10));
}

TEST(HistLevel, MaskedDarkBrightStatistics) {
    HistLevelParams p;
    const int N = p.BinCount() - 1;
    // Guide: left half dark (10), right half bright (250); values 5 on the left, 200 on the right.
    CMultiChannelImage guide, value;
    ASSERT_TRUE(guide.Allocate(20, 10, 1));
    ASSERT_TRUE(value.Allocate(20, 10, 1));
    std::vector<int32_t> gh((size_t)N + 1, 0);
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) {
            guide.GetRow(y)[x] = x < 10 ? 10 : 250;
            value.GetRow(y)[x] = x < 10 ? 5 : 200;
            ++gh[(x < 10 ? 10 : 250) + 32];
        }
    HistLevelState s;
    for (int t : {1, 4}) {
        omp_set_num_threads(t);
        s = HistLevelState();
        ASSERT_TRUE(HistStatDarkBrightLegacy(p, &s, gh.data(), guide, value, gh.data(), 200, false, false, 1));
        // Dark counts only at level 5 (bin 37), before the guide's dark level 10: the raw low level is
        // 5. No bright bin reaches five times the bright peak, so the bright end falls back to the
        // guide histogram's bright level 250, above the peak at 200.
        EXPECT_EQ(s.m_nRawLowLevel, 5);
        EXPECT_EQ(s.m_nLowLevel, 5);
        EXPECT_EQ(s.m_nHighLevel, 250);
    }
    HistLevelParams bad;
    bad.nMaxHighLevel = -100;
    EXPECT_FALSE(HistStatDarkBrightLegacy(bad, &s, gh.data(), guide, value, gh.data(), 200, false, false, 1));
}
