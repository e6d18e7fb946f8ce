// The AE program-line structure (data type 4): maps, exposure-table heads and program lines
// byte for byte against tables written in the test; the generated exposure rows and sensor
// gains by their invariants (gain steps, brightness and flicker rules).
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <map>

#include "TuningTestSupport.h"

using namespace tuningtest;

namespace {

// Total byte size of the data type 4 structure. The regions below tile it exactly, as the
// RegionsTileTheStructure test checks.
constexpr uint32_t kSize = 343024;
// Three maps of 1440 bytes (30 rows of 48) come first, so the exposure tables start at 4320. Each
// table is a 32-byte head, a 60 Hz array of 200 rows of 16 bytes, a 50 Hz array of the same size
// and an 8-byte tail: 32 + 3200 + 3200 + 8 = 6440.
constexpr size_t kTables = 4320, kTableSize = 6440;
// Program lines follow the 50 tables (4320 + 50 * 6440 = 326320) and a 4-byte word. Each line is
// 12 bytes of words plus 15 segments of 16 bytes.
constexpr size_t kLines = 326324, kLineSize = 252;
// The gain list starts after the 50 program lines (326324 + 50 * 252). It is a count word followed
// by 4-byte gains up to the end of the structure.
constexpr size_t kGainList = 338924;

// Expected head words of one exposure table. v[0] is the id, v[1] the row count n, and v[3] the
// offset used in the row-0 brightness check; v[5] and v[6] reappear in the program line.
struct Head {
  int32_t v[8];
};
// id, n, +8, +12, +16, +20, +24, +28 of slots 0 to 34.
const Head kHeads[35] = {
    {{0, 155, -20, 125, -29, 90, -10, 0}},  {{1, 155, -20, 125, -29, 90, 0, 0}},
    {{2, 165, -20, 109, -56, 90, 0, 0}},    {{3, 107, -20, 106, 1, 90, 0, 0}},
    {{4, 117, -20, 106, -9, 90, 0, 0}},     {{5, 118, -20, 107, -9, 90, 0, 0}},
    {{6, 118, -20, 107, -9, 90, 0, 0}},     {{7, 118, 20, 107, -9, 90, 0, 0}},
    {{8, 118, 20, 107, -9, 90, 0, 0}},      {{9, 118, 20, 107, -9, 90, 0, 0}},
    {{10, 151, 20, 107, -43, 90, -10, 0}},  {{12, 101, 20, 106, 6, 90, 0, 100}},
    {{14, 109, 20, 106, -2, 90, 0, 200}},   {{16, 119, 20, 106, -12, 90, 0, 400}},
    {{18, 139, 20, 106, -32, 90, 0, 800}},  {{20, 149, 20, 106, -42, 90, 0, 1600}},
    {{23, 149, 20, 106, -41, 90, 0, 0}},    {{24, 116, -20, 109, -6, 0, 0, 0}},
    {{25, 106, -20, 109, 4, 0, 0, 0}},      {{26, 96, 20, 109, 14, 0, 0, 0}},
    {{28, 153, 20, 106, -46, 90, -10, 0}},  {{29, 124, -20, 106, -16, 90, 0, 0}},
    {{30, 135, 20, 106, -28, 90, 0, 0}},    {{31, 1, 20, -8, -9, 90, 0, 0}},
    {{32, 155, -20, 125, -29, 90, 0, 0}},   {{33, 159, -20, 106, -52, 90, 0, 0}},
    {{34, 159, 20, 106, -52, 90, 0, 0}},    {{35, 159, 20, 106, -52, 90, 0, 0}},
    {{36, 134, 20, 106, -27, 90, 0, 0}},    {{41, 183, 20, 125, -57, 0, 0, 0}},
    {{42, 148, 20, 106, -41, 90, -50, 0}},  {{43, 148, 20, 106, -41, 90, -50, 0}},
    {{44, 148, 20, 106, -41, 90, -50, 0}},  {{45, 148, 20, 106, -41, 90, -50, 0}},
    {{50, 0, 20, 0, 0, 90, 0, 0}},
};

using Chain = std::vector<std::pair<uint32_t, uint32_t>>;  // exposure value / gain points
const Chain kId0 = {{30000, 1024}, {30, 1024}, {30, 4096}, {20, 4096}, {20, 12288}, {15, 12288}, {15, 20480}};
const Chain kId5 = {{10000, 1144}, {60, 1144}, {60, 3072}, {30, 3072}, {30, 10240}};
const Chain kId42 = {{10000, 1195}, {30, 1195}, {30, 12288}, {24, 12288}, {24, 46080}, {15, 46080}};
// Chain with one exposure step from 10000 to 2000 at gain 1195. The gain then jumps to the given
// value and the exposure falls to last, giving three segments.
Chain Iso(uint32_t gain, uint32_t last) { return {{10000, 1195}, {2000, 1195}, {2000, gain}, {last, gain}}; }

// Expected program line per id, built once and shared. Ids in the same group share one chain; id
// 50 has none, so its line has no used segments.
const std::map<int, Chain>& Chains() {
  static const std::map<int, Chain> c = {
      {0, kId0}, {1, kId0}, {32, kId0},
      {2, {{10000, 1024}, {30, 1024}, {30, 12288}, {20, 12288}, {20, 25600}, {15, 25600}, {15, 92160}, {10, 92160}}},
      {3, {{10000, 1195}, {121, 1195}, {121, 20480}}},
      {4, {{10000, 1195}, {60, 1195}, {60, 3072}, {30, 3072}, {30, 10240}}},
      {5, kId5}, {6, kId5}, {7, kId5}, {8, kId5}, {9, kId5},
      {10, {{10000, 1144}, {30, 1144}, {30, 10240}, {10, 10240}, {10, 35200}}},
      {12, {{10000, 1195}, {10, 1195}}},
      {14, Iso(2048, 10)}, {16, Iso(4096, 10)}, {18, Iso(8192, 5)}, {20, Iso(16384, 5)},
      {23, {{10000, 1195}, {30, 1195}, {30, 12288}, {15, 12288}, {15, 46080}}},
      {24, {{10000, 1024}, {120, 1024}, {120, 32768}}},
      {25, {{10000, 1024}, {240, 1024}, {240, 32768}}},
      {26, {{10000, 1024}, {480, 1024}, {480, 32768}}},
      {28, {{10000, 1195}, {30, 1195}, {30, 12288}, {15, 12288}, {15, 46080}, {10, 46080}}},
      {29, {{10000, 1195}, {100, 1195}, {100, 4096}, {30, 4096}, {30, 16384}}},
      {30, {{10000, 1195}, {30, 1195}, {30, 2048}, {15, 2048}, {15, 4096}, {10, 4096}, {10, 12288}}},
      {31, {{5, 1706}, {5, 1706}}},
      {33, Iso(32768, 5)}, {34, Iso(65536, 10)}, {35, Iso(131072, 20)},
      {36, {{10000, 1195}, {60, 1195}, {60, 2048}, {40, 2048}, {40, 46080}}},
      {41, {{30000, 1024}, {100, 1024}, {100, 2048}, {60, 2048}, {60, 8192}, {33, 8192}, {33, 20480},
            {25, 20480}, {25, 36864}, {20, 36864}, {20, 65536}, {17, 65536}, {17, 163840}}},
      {42, kId42}, {43, kId42}, {44, kId42}, {45, kId42},
      {50, {}},
  };
  return c;
}

// One 16-byte exposure row: exposure t, sensor gain sg (must appear in the gain list), a second
// gain isp, and a word that must be zero.
struct Row {
  uint32_t t, sg, isp, zero;
  bool operator==(const Row& o) const { return t == o.t && sg == o.sg && isp == o.isp && zero == o.zero; }
};

class AeProgramLine : public ::testing::Test {
 protected:
  // Every test reads the structure once here. The size assertion stops the test before any offset
  // arithmetic runs past a short buffer.
  void SetUp() override {
    ASSERT_NE(Library(), nullptr) << dlerror();
    s_ = Fetch(4, kSize);
    ASSERT_EQ(s_.size(), kSize);
  }
  Row RowAt(int slot, bool hz50, int r) const {
    // Example: slot 1, 50 Hz, row 2 is at 4320 + 6440 + 32 + 3200 + 32 = 14024.
    const size_t off = kTables + kTableSize * slot + 32 + (hz50 ? 3200 : 0) + 16 * r;
    return {U32(s_, off), U32(s_, off + 4), U32(s_, off + 8), U32(s_, off + 12)};
  }
  // Reads the count word at kGainList, then that many consecutive words after it.
  std::vector<uint32_t> Gains() const {
    std::vector<uint32_t> g;
    for (uint32_t i = 0; i < U32(s_, kGainList); ++i) g.push_back(U32(s_, kGainList + 4 + 4 * i));
    return g;
  }
  std::vector<uint8_t> s_;
};

// Overall brightness of a row, with both gains scaled so that 1024 means 1.0. Example: {27, 1214,
// 1052} gives 27 * 1.186 * 1.027 ≈ 32.9.
double Product(const Row& r) { return r.t * (r.sg / 1024.0) * (r.isp / 1024.0); }

TEST_F(AeProgramLine, RegionsTileTheStructure) {
  EXPECT_EQ(3 * 1440u, kTables);
  EXPECT_EQ(kTables + 50 * kTableSize, 326320u);
  EXPECT_EQ(326320u + 4 + 50 * kLineSize, kGainList);
  EXPECT_EQ(kGainList + 4100, kSize);
  // The word between the tables and the program lines is 1, not 50.
  EXPECT_EQ(I32(s_, 326320), 1);  // not the number of lines
}

TEST_F(AeProgramLine, MapRowsHoldTheirKeysAndIds) {
  // Map m starts at 1440 * m. Each 48-byte row is 12 words: a key, 10 ids, and a final id.
  auto row = [&](int map, int r, int k) { return I32(s_, 1440 * map + 48 * r + 4 * k); };
  auto expectRow = [&](int map, int r, int key, std::vector<int> ids, int further) {
    SCOPED_TRACE(::testing::Message() << "map " << map << " row " << r);
    EXPECT_EQ(row(map, r, 0), key);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(row(map, r, 1 + k), ids[k]) << k;
    EXPECT_EQ(row(map, r, 11), further);
  };
  const std::vector<int> base = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const std::map<int, std::pair<int, int>> second = {
      {2, {28, 10}}, {3, {29, 2}},  {4, {30, 2}},  {5, {28, 2}},  {6, {31, 2}},  {7, {30, 2}},  {8, {29, 2}},
      {9, {28, 10}}, {10, {28, 2}}, {11, {30, 2}}, {12, {29, 2}}, {13, {29, 2}}, {14, {30, 2}}, {15, {28, 2}},
      {16, {29, 2}}};
  const int fixedGainIds[8] = {12, 14, 16, 18, 20, 33, 34, 35};
  for (int map : {0, 2}) {
    expectRow(map, 0, 1, base, 32);
    for (int key = 2; key <= 16; ++key) {
      std::vector<int> ids = base;
      ids[1] = second.at(key).first;
      ids[2] = second.at(key).second;
      expectRow(map, key - 1, key, ids, ids[1]);
    }
    for (int k = 0; k < 8; ++k) {
      std::vector<int> ids = base;
      ids[1] = fixedGainIds[k];
      // The only row where maps 0 and 2 differ is key 104 (row 20).
      if (map == 2 && k == 4) ids = {0, 20, 2, 3, 4, 33, 34, 35, 36, 9};
      expectRow(map, 16 + k, 100 + k, ids, fixedGainIds[k]);
    }
    for (int r = 24; r < 30; ++r) expectRow(map, r, -1, base, 1);
  }
  // Map 1 fills its ids with 38 and has only five fixed-gain rows (keys 100 to 104, rows 16 to
  // 20), so its unused rows start at 21 rather than 24.
  expectRow(1, 0, 1, std::vector<int>(10, 38), 38);
  for (int key = 2; key <= 16; ++key) {
    std::vector<int> ids(10, 38);
    ids[1] = 39;
    ids[2] = 40;
    expectRow(1, key - 1, key, ids, 39);
  }
  const int pos1[5] = {42, 14, 16, 18, 20};
  for (int k = 0; k < 5; ++k) {
    std::vector<int> ids(10, 38);
    ids[1] = pos1[k];
    ids[2] = 40;
    expectRow(1, 15 + 1 + k, 100 + k, ids, pos1[k]);
  }
  for (int r = 21; r < 30; ++r) expectRow(1, r, -1, base, 1);
}

TEST_F(AeProgramLine, ExposureTableHeadsAndEmptySlots) {
  for (int slot = 0; slot < 50; ++slot) {
    // Slots 35 to 49 repeat slot 34 (id 50, no rows), so they are checked against its head.
    const Head& h = kHeads[slot < 35 ? slot : 34];
    const size_t off = kTables + kTableSize * slot;
    for (int k = 0; k < 8; ++k) EXPECT_EQ(I32(s_, off + 4 * k), h.v[k]) << slot << "/" << k;
    // rows beyond the count and the 8-byte tail are zero
    const int n = h.v[1];
    // Rows from n to the end of the 60 Hz array are zero. The second range covers the rest of the
    // 50 Hz array plus the 8-byte tail.
    EXPECT_TRUE(AllZero(s_, off + 32 + 16 * n, off + 3232)) << slot;
    EXPECT_TRUE(AllZero(s_, off + 3232 + 16 * n, off + kTableSize)) << slot;
    // The head word at +20 and +24 equal words 1 and 2 of the program line with this id.
    EXPECT_EQ(I32(s_, kLines + kLineSize * slot + 4), h.v[5]);
    EXPECT_EQ(I32(s_, kLines + kLineSize * slot + 8), h.v[6]);
  }
  for (int slot = 35; slot < 50; ++slot) {
    // Unused slots must be byte copies of slot 34, for both the exposure table and the program
    // line.
    EXPECT_EQ(memcmp(s_.data() + kTables + kTableSize * slot, s_.data() + kTables + kTableSize * 34, kTableSize), 0);
    EXPECT_EQ(memcmp(s_.data() + kLines + kLineSize * slot, s_.data() + kLines + kLineSize * 34, kLineSize), 0);
  }
}

TEST_F(AeProgramLine, ProgramLinesAsChains) {
  for (int slot = 0; slot < 35; ++slot) {
    const int id = kHeads[slot].v[0];
    SCOPED_TRACE(id);
    const size_t off = kLines + kLineSize * slot;
    EXPECT_EQ(I32(s_, off), id);
    const Chain& c = Chains().at(id);
    // A chain of p points gives p - 1 segments. Id 50 has no points and therefore no segments.
    const size_t used = c.empty() ? 0 : c.size() - 1;
    for (size_t k = 0; k < 15; ++k) {
      // Segment k: a 16-bit index k + 1, the start exposure as 16 bits, then the end exposure,
      // start gain and end gain as 32 bits each.
      const size_t seg = off + 12 + 16 * k;
      EXPECT_EQ(U16(s_, seg), k + 1);
      if (k < used) {
        EXPECT_EQ(U16(s_, seg + 2), c[k].first);
        EXPECT_EQ(U32(s_, seg + 4), c[k + 1].first);
        EXPECT_EQ(U32(s_, seg + 8), c[k].second);
        EXPECT_EQ(U32(s_, seg + 12), c[k + 1].second);
        // alternately the exposure value or the gain changes, exposure value first
        if (id != 31) { EXPECT_EQ(c[k].first != c[k + 1].first, k % 2 == 0); }
      } else {
        // Unused segments keep only their index; everything after it is zero.
        EXPECT_TRUE(AllZero(s_, seg + 2, seg + 16));
      }
    }
  }
}

// Example: g[16] = 2023 ≈ 2 * 1024 and g[32] = 3962 ≈ 4 * 1024. The step roughly doubles every 16
// entries at first, then widens to 180–245 up to g[64] = 10856.
TEST_F(AeProgramLine, SensorGainList) {
  const std::vector<uint32_t> g = Gains();
  ASSERT_EQ(g.size(), 65u);
  EXPECT_TRUE(AllZero(s_, kGainList + 4 + 4 * 65, kSize));
  const uint32_t first[5] = {1024, 1088, 1150, 1214, 1277};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(g[i], first[i]);
  EXPECT_EQ(g[16], 2023u);
  EXPECT_EQ(g[17], 2145u);
  EXPECT_EQ(g[18], 2273u);
  EXPECT_EQ(g[32], 3962u);
  EXPECT_EQ(g[33], 4206u);
  EXPECT_EQ(g[34], 4441u);
  EXPECT_EQ(g[63], 10663u);
  EXPECT_EQ(g[64], 10856u);
  for (int i = 1; i < 65; ++i) {
    const uint32_t d = g[i] - g[i - 1];
    if (i <= 16) {
      EXPECT_NEAR(d, 64, 8) << i;
    } else if (i <= 32) {
      EXPECT_NEAR(d, 122, 10) << i;
    } else {
      EXPECT_TRUE(d >= 180 && d <= 245) << i << ": " << d;
    }
  }
}

TEST_F(AeProgramLine, ExposureRowsMeetTheBrightnessAndFlickerRules) {
  const std::vector<uint32_t> gains = Gains();
  int tablesWithEqualEnd = 0;
  // Slot 34 (id 50) has n = 0 and would have no row 0, so the loop stops before it.
  for (int slot = 0; slot < 34; ++slot) {
    const int id = kHeads[slot].v[0];
    const int n = kHeads[slot].v[1];
    SCOPED_TRACE(id);
    std::vector<Row> r60, r50;
    for (int r = 0; r < n; ++r) {
      r60.push_back(RowAt(slot, false, r));
      r50.push_back(RowAt(slot, true, r));
    }
    for (const auto* rows : {&r60, &r50}) {
      for (const Row& row : *rows) {
        ASSERT_EQ(row.zero, 0u);
        ASSERT_TRUE(std::find(gains.begin(), gains.end(), row.sg) != gains.end()) << row.sg;
      }
    }
    // Row 0: upper bound + 10 log2(product) is 174.7 to 175.5 (to one decimal; the one
    // fixed row of the id-31 table gives 175.508).
    const double b0 = kHeads[slot].v[3] + 10.0 * std::log2(Product(r60[0]));
    // Example for slot 0: 125 + 10 * log2(32.9) ≈ 175.4.
    EXPECT_GE(b0, 174.65);
    EXPECT_LT(b0, 175.55);
    // Only id 31 has a single row. It is fixed in value and identical in both arrays, and the step
    // rules below need at least two rows.
    if (n == 1) {
      EXPECT_TRUE(r60[0] == (Row{199990, 1652, 1061, 0}));
      EXPECT_TRUE(r50[0] == r60[0]);
      continue;
    }
    // Flicker multiples.
    for (const Row& row : r60) {
      // Long 60 Hz exposures sit within 0.4 % of a multiple of 8334. Example: row 81 of slot 0, t
      // = 8335, is one multiple.
      if (row.t >= 8335) {
        const double m = std::round(row.t / 8334.0);
        EXPECT_LE(std::fabs(row.t - m * 8334.0), 0.004 * m * 8334.0) << row.t;
      }
    }
    for (const Row& row : r50) {
      // Long 50 Hz exposures sit within a tighter 0.1 % of a multiple of 10001.
      if (row.t >= 10007) {
        const double m = std::round(row.t / 10001.0);
        EXPECT_LE(std::fabs(row.t - m * 10001.0), 0.001 * m * 10001.0) << row.t;
      }
    }
    for (int r = 0; r < n; ++r) {
      // Below the flicker thresholds both arrays must hold the same row.
      if (r60[r].t < 8335 && r50[r].t < 8335) { EXPECT_TRUE(r60[r] == r50[r]) << r; }
    }
    // About a tenth of an EV per row; the 60 Hz array never repeats a row.
    for (int r = 1; r < n; ++r) {
      // The step is in tenths of an EV, so each row raises brightness by 0.05 to 0.15 EV.
      const double step = 10.0 * std::log2(Product(r60[r]) / Product(r60[r - 1]));
      EXPECT_GT(step, 0.5) << r;
      EXPECT_LT(step, 1.5) << r;
    }
    // Example for slot 0: 10 * log2(1332900 / 32.9) / 154 ≈ 0.99.
    const double mean = 10.0 * std::log2(Product(r60[n - 1]) / Product(r60[0])) / (n - 1);
    EXPECT_GE(mean, 0.97);
    EXPECT_LE(mean, 1.0);
    // The 50 Hz array grows the same way up to a final run of equal rows (2 to 4 rows).
    int run = 1;
    while (run < n && r50[n - 1 - run] == r50[n - 1]) ++run;
    // A run of 1 means the last two rows differ, and the table does not count toward the total.
    if (run > 1) {
      ++tablesWithEqualEnd;
      EXPECT_GE(run, 2);
      EXPECT_LE(run, 4);
    }
    for (int r = 1; r <= n - run; ++r) {
      const double step = 10.0 * std::log2(Product(r50[r]) / Product(r50[r - 1]));
      // The last step into the equal run may be smaller than the usual minimum, but it must still
      // rise.
      EXPECT_GT(step, r == n - run && run > 1 ? 0.0 : 0.5) << r;
      EXPECT_LT(step, 1.5) << r;
    }
    if (id == 3 || id == 25 || id == 26) { EXPECT_TRUE(r60 == r50); }
  }
  // 17 of the 33 tables with more than one row end their 50 Hz array in a run of equal rows.
  EXPECT_EQ(tablesWithEqualEnd, 17);
}

TEST_F(AeProgramLine, FixedRowsOfTableZeroAndSharedArrays) {
  EXPECT_TRUE(RowAt(0, false, 0) == (Row{27, 1214, 1052, 0}));
  EXPECT_TRUE(RowAt(0, false, 1) == (Row{27, 1277, 1064, 0}));
  EXPECT_TRUE(RowAt(0, false, 8) == (Row{54, 1024, 1064, 0}));
  EXPECT_TRUE(RowAt(0, false, 13) == (Row{81, 1024, 1024, 0}));
  // Row 81 is the first 60 Hz row at the 8334 multiple. Row 91 at 16669 is the second multiple.
  EXPECT_TRUE(RowAt(0, false, 81) == (Row{8335, 1024, 1088, 0}));
  EXPECT_TRUE(RowAt(0, false, 91) == (Row{16669, 1024, 1088, 0}));
  EXPECT_TRUE(RowAt(0, false, 154) == (Row{66673, 10856, 1931, 0}));
  // At 8874 this 50 Hz row is below the 10007 threshold, yet it differs from the 60 Hz row, which
  // is above 8335.
  EXPECT_TRUE(RowAt(0, true, 81) == (Row{8874, 1024, 1024, 0}));
  EXPECT_TRUE(RowAt(0, true, 154) == (Row{60011, 10856, 1931, 0}));
  // Shared row arrays: ids 0, 1, 32; 5 to 9; 42 to 45 (slots 0, 1, 24; 5-9; 30-33).
  auto rowsOf = [&](int slot) {
    // The 6400 bytes cover both row arrays, 60 Hz and 50 Hz, but not the head, whose counts and
    // offsets can differ within a group.
    const size_t off = kTables + kTableSize * slot + 32;
    return std::vector<uint8_t>(s_.begin() + off, s_.begin() + off + 6400);
  };
  for (const auto& group : std::vector<std::vector<int>>{{0, 1, 24}, {5, 6, 7, 8, 9}, {30, 31, 32, 33}}) {
    for (int slot : group) EXPECT_TRUE(rowsOf(slot) == rowsOf(group[0])) << slot;
  }
}

}  // namespace
