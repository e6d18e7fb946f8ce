// The two structures stored whole: shading (data type 2) and constant block 6 (data type 6).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "TuningTestSupport.h"

using namespace tuningtest;

namespace {

class ConstBlocks : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Library(), nullptr) << dlerror(); }
};

int SignMagnitude(uint16_t h) { return (h & 0x8000) ? -static_cast<int>(h & 0x7FFF) : static_cast<int>(h); }

TEST_F(ConstBlocks, ShadingHeadAndZeroAreas) {
  const uint32_t size = 1050652;
  const std::vector<uint8_t> s = Fetch(2, size);
  ASSERT_EQ(s.size(), size);
  EXPECT_EQ(I32(s, 0), 5);
  EXPECT_EQ(I32(s, 4), 1153);
  EXPECT_EQ(s[8], 17);
  EXPECT_EQ(s[9], 17);
  EXPECT_EQ(U16(s, 10), 1600);
  EXPECT_EQ(I32(s, 12), 1200);
  EXPECT_EQ(I32(s, 16), 1);
  const int32_t a[10] = {100, 200, 400, 800, 1200, 1600, 2000, 2400, 2800, 3200};
  const int32_t b[10] = {32, 32, 32, 30, 28, 26, 24, 22, 20, 18};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(I32(s, 20 + 4 * i), a[i]);
    EXPECT_EQ(I32(s, 60 + 4 * i), b[i]);
  }
  EXPECT_TRUE(AllZero(s, 100, 116));
  EXPECT_TRUE(AllZero(s, 83924, 98420));  // slots 873 to 1,023
  EXPECT_TRUE(AllZero(s, 100260, size));  // the last 950,392 bytes
  // Gain table head.
  EXPECT_EQ(I32(s, 98420), 3);
  EXPECT_EQ(I32(s, 98424), 0);
  EXPECT_EQ(U16(s, 98428), 4656);
  EXPECT_EQ(U16(s, 98430), 3492);
  EXPECT_TRUE(AllZero(s, 98432, 98444));
  EXPECT_EQ(U16(s, 98444), 53372);
  EXPECT_EQ(U16(s, 98446), 53414);
  EXPECT_TRUE(AllZero(s, 98448, 98452));
  EXPECT_EQ(U16(s, 98452), 134);
  EXPECT_EQ(U16(s, 98454), 170);
  EXPECT_TRUE(AllZero(s, 98456, 98460));
  // Every filled slot: channel groups 1 and 2 identical; every one of them non-zero.
  for (int slot = 0; slot < 873; ++slot) {
    const size_t off = 116 + 96 * slot;
    ASSERT_EQ(memcmp(s.data() + off + 24, s.data() + off + 48, 24), 0) << slot;
    ASSERT_FALSE(AllZero(s, off, off + 96)) << slot;
  }
}

TEST_F(ConstBlocks, ShadingBlockGridsGrowFromTheCentre) {
  const std::vector<uint8_t> s = Fetch(2, 1050652);
  ASSERT_FALSE(s.empty());
  auto h = [&](int g, int i, int j, int c, int half) {
    return U16(s, 116 + 96 * (256 * g + 16 * i + j) + 24 * c + 2 * half);
  };
  // Grid g starts at byte 116 + 96 * 256 * g (24692 for grid 1, 49268 for grid 2).
  EXPECT_EQ(h(0, 0, 0, 0, 11), 16860);
  EXPECT_EQ(h(0, 0, 1, 0, 11), 13092);
  EXPECT_EQ(h(0, 0, 2, 0, 11), 12720);
  EXPECT_EQ(h(0, 8, 8, 0, 11), 4083);
  int maxMagnitude = 0;
  for (int g = 0; g < 3; ++g) {
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE(::testing::Message() << "grid " << g << " channel " << c);
      const int centre = h(g, 8, 8, c, 11);
      EXPECT_GE(centre, 4078);
      EXPECT_LE(centre, 4139);
      EXPECT_GE(h(g, 0, 0, c, 11), 15734);
      EXPECT_LE(h(g, 0, 0, c, 11), 22021);
      for (int i = 0; i < 16; ++i) {
        for (int j = 0; j < 16; ++j) {
          if (i != 8 || j != 8) { EXPECT_GT(h(g, i, j, c, 11), centre); }
          // Moving away from the centre never lowers the level.
          if (j < 8) { EXPECT_GE(h(g, i, j, c, 11), h(g, i, j + 1, c, 11)); }
          if (j > 8) { EXPECT_GE(h(g, i, j, c, 11), h(g, i, j - 1, c, 11)); }
          if (i < 8) { EXPECT_GE(h(g, i, j, c, 11), h(g, i + 1, j, c, 11)); }
          if (i > 8) { EXPECT_GE(h(g, i, j, c, 11), h(g, i - 1, j, c, 11)); }
          for (int k = 0; k < 11; ++k) {
            const uint16_t v = h(g, i, j, c, k);
            EXPECT_NE(v, 0x8000);  // no negative zero
            maxMagnitude = std::max(maxMagnitude, std::abs(SignMagnitude(v)));
          }
        }
      }
    }
  }
  // Magnitudes run up to 5343 (over 25,000 of them in the three grids, so the top one occurs).
  EXPECT_EQ(maxMagnitude, 5343);
}

TEST_F(ConstBlocks, ShadingGainGrid) {
  const std::vector<uint8_t> s = Fetch(2, 1050652);
  ASSERT_FALSE(s.empty());
  auto gain = [&](int i, int j, int c) { return static_cast<int>(U16(s, 98460 + 8 * (15 * i + j) + 2 * c)); };
  // 15 x 15 entries of 8 bytes: the grid ends at byte 100260, where the zero tail begins.
  EXPECT_EQ(gain(7, 7, 0), 8195);
  EXPECT_EQ(gain(7, 7, 1), 8198);
  EXPECT_EQ(gain(7, 7, 2), 8194);
  EXPECT_EQ(gain(7, 7, 3), 8192);
  EXPECT_EQ(s[99362] | (s[99363] << 8), 8192);
  EXPECT_EQ(gain(0, 0, 0), 46906);
  EXPECT_EQ(gain(0, 14, 0), 43495);
  EXPECT_EQ(gain(14, 0, 0), 45704);
  EXPECT_EQ(gain(14, 14, 0), 40205);
  EXPECT_EQ(gain(0, 0, 1), 38223);
  EXPECT_EQ(gain(0, 0, 2), 38309);
  int unequal12 = 0;
  for (int i = 0; i < 15; ++i) {
    for (int j = 0; j < 15; ++j) {
      for (int c = 0; c < 4; ++c) {
        if (j < 7) { EXPECT_GE(gain(i, j, c), gain(i, j + 1, c)); }
        if (j > 7) { EXPECT_GE(gain(i, j, c), gain(i, j - 1, c)); }
        if (i < 7) { EXPECT_GE(gain(i, j, c), gain(i + 1, j, c)); }
        if (i > 7) { EXPECT_GE(gain(i, j, c), gain(i - 1, j, c)); }
      }
      unequal12 += gain(i, j, 1) != gain(i, j, 2);
      EXPECT_LT(std::abs(gain(i, j, 1) - gain(i, j, 2)), 200);
    }
  }
  EXPECT_GT(unequal12, 0);
}

TEST_F(ConstBlocks, Block6Layout) {
  const uint32_t size = 70524;
  const std::vector<uint8_t> s = Fetch(6, size);
  ASSERT_EQ(s.size(), size);
  const int32_t head[29] = {0,    1,    2,   20,  2000, -110, -110, 512, 512, 512, 0,   0,   0,   9300, 9800,
                            210,  235,  -50, 50,  256,  512,  300,  500, 80,  120, 120, 220, 110, 150};
  for (int i = 0; i < 29; ++i) EXPECT_EQ(I32(s, 4 * i), head[i]) << i;
  EXPECT_TRUE(AllZero(s, 116, 244));
  const int32_t v244[7] = {30, 30, 908, 769, 1, 10, 4};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(I32(s, 244 + 4 * i), v244[i]);
  const std::map<size_t, int32_t> large = {
      {308, 34653}, {312, 32356},  {316, 70602},  {320, 12734},  {324, 182044}, {328, 38895},
      {332, 129833}, {368, 4766},  {372, 12772},  {376, 18655},  {380, 58770},  {384, 65124},
      {388, 158486}, {392, 118641}, {396, 146393}, {428, 14858}, {464, 1792}};
  const int32_t first8[8] = {728, 29, 34, -42, -16, -35, 20, -8};
  int small = 0, lo = 0, hi = 0;
  for (size_t off = 272; off < 1692; off += 4) {
    const int32_t v = I32(s, off);
    auto it = large.find(off);
    if (it != large.end()) {
      EXPECT_EQ(v, it->second) << off;
    } else {
      ++small;
      EXPECT_GE(v, -825) << off;
      EXPECT_LE(v, 728) << off;
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  }
  EXPECT_EQ(small, 338);
  // The small values lie in -825..728; the first of them is the largest.
  EXPECT_GE(lo, -825);
  EXPECT_EQ(hi, 728);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(I32(s, 272 + 4 * i), first8[i]);
  const int32_t v1692[8] = {4700, 5100, 6, 8, 10, 12, 20, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(I32(s, 1692 + 4 * i), v1692[i]);
  EXPECT_TRUE(AllZero(s, 1724, 1768));
  EXPECT_EQ(I32(s, 1768), 32);
  EXPECT_EQ(I32(s, 1772), 32);
  EXPECT_TRUE(AllZero(s, 1776, 1804));
  const int32_t v1804[4] = {3, 223, 223, 223};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(I32(s, 1804 + 4 * i), v1804[i]);
  EXPECT_TRUE(AllZero(s, 1820, 1844));
  const int32_t v1844[5] = {12, 11, 0, 12, 11};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(I32(s, 1844 + 4 * i), v1844[i]);
  EXPECT_TRUE(AllZero(s, 1864, 6524));
}

TEST_F(ConstBlocks, Block6SixteenBitTable) {
  const std::vector<uint8_t> s = Fetch(6, 70524);
  ASSERT_FALSE(s.empty());
  std::vector<int> v(32000);
  for (int i = 0; i < 32000; ++i) v[i] = I16(s, 6524 + 2 * i);
  EXPECT_EQ(v[0], -615);
  EXPECT_EQ(v[1], -386);
  EXPECT_EQ(v[2], 1699);
  EXPECT_EQ(v[3], -471);
  EXPECT_EQ(v[31996], 85);
  EXPECT_EQ(v[31997], 266);
  EXPECT_EQ(v[31998], 505);
  EXPECT_EQ(v[31999], 1445);
  // The values lie in -1348..1840. The widest runs (spread 560 and 524) reach past both ends of
  // that range (2.4 and about 3.3 spreads out), so both ends occur.
  EXPECT_EQ(*std::min_element(v.begin(), v.end()), -1348);
  EXPECT_EQ(*std::max_element(v.begin(), v.end()), 1840);
  double sum = 0, sq = 0;
  for (int x : v) {
    sum += x;
    sq += static_cast<double>(x) * x;
  }
  const double mean = sum / v.size();
  // A mean near 0: the mean of 32,000 draws of spread about 366 has a spread of about 2.
  EXPECT_LT(std::fabs(mean), 30.0);
  EXPECT_NEAR(std::sqrt(sq / v.size() - mean * mean), 366.0, 40.0);
  for (size_t i = 1; i < v.size(); ++i) ASSERT_NE(v[i], v[i - 1]) << i;  // no repeated runs
  // Spread of each run of 2,000: the sample spread of 2,000 draws is off by about 1.6 % (one
  // standard error, 1 / sqrt(2 x 2,000)); 10 % allows six of those and the clamp at the range.
  const double sds[16] = {560, 428, 356, 323, 297, 272, 254, 251, 263, 283, 315, 356, 429, 524, 386, 362};
  for (int run = 0; run < 16; ++run) {
    double s1 = 0, s2 = 0;
    for (int i = 2000 * run; i < 2000 * (run + 1); ++i) {
      s1 += v[i];
      s2 += static_cast<double>(v[i]) * v[i];
    }
    const double m = s1 / 2000;
    EXPECT_NEAR(std::sqrt(s2 / 2000 - m * m), sds[run], 0.1 * sds[run]) << run;
  }
  // No periodic structure: the autocorrelation stays small at every lag up to 2,100. For
  // independent values it has a spread of about 1 / sqrt(32,000) = 0.006 at each lag.
  double best = 0;
  const double var = sq / v.size() - mean * mean;
  for (int lag = 1; lag <= 2100; ++lag) {
    double c = 0;
    for (size_t i = 0; i + lag < v.size(); i += 1) c += (v[i] - mean) * (v[i + lag] - mean);
    best = std::max(best, std::fabs(c / ((v.size() - lag) * var)));
  }
  EXPECT_LT(best, 0.1);
}

}  // namespace
