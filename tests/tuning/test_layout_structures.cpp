// Layout oracles of the AE/AWB (1), AF (3), flash (5), feature (11) and flash calibration
// (13) structures: offsets recomputed from array shapes written in the test, apart from the
// library's constants.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string>

#include "TuningTestSupport.h"

using namespace tuningtest;

namespace {

std::vector<int32_t> Words(const uint8_t* p, size_t count) {
  std::vector<int32_t> w(count);
  memcpy(w.data(), p, count * 4);
  return w;
}

class Structures : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(Library(), nullptr) << dlerror(); }
};

// ------------------------------------------------------------------------------------------
// Data type 1
// ------------------------------------------------------------------------------------------

TEST_F(Structures, AeAwbLayout) {
  // Expected byte size of data type 1. Every later fixed offset depends on Fetch returning exactly
  // this many bytes, so the size assert must come first.
  const uint32_t size = 2125128;
  const std::vector<uint8_t> s = Fetch(1, size);
  ASSERT_EQ(s.size(), size);
  // Each shape lists name, offset, slot size, slot count, filled slots and end, with end = offset
  // + slots x size. For example, AE ends at 8 + 20 x 77,528 = 1,550,568, which is AWB's offset,
  // and SA ends at 1,738,168 + 80,080 = 1,818,248.
  const std::vector<ArrayShape> arrays = {
      {"AE", 8, 77528, 20, 6, 8 + 20 * 77528},
      {"AWB", 1550568, 14424, 10, 5, 1550568 + 10 * 14424},
      {"AIAWB_MA", 1694808, 4336, 10, 1, 1694808 + 10 * 4336},
      {"AIAWB_SA", 1738168, 8008, 10, 1, 1738168 + 10 * 8008},
  };
  // The arrays must follow one another without gaps. The last end, 1,818,248, is where the three
  // constant int blocks begin.
  EXPECT_TRUE(Contiguous(arrays));
  EXPECT_EQ(arrays.back().end, 1818248u);
  Coverage cov(size);
  EXPECT_TRUE(CheckArrays(s, arrays, &cov));
  // The eight bytes ahead of the first AE slot are zero.
  EXPECT_TRUE(AllZero(s, 0, 8));
  // Only six AE slots are filled: 8 + 6 x 77,528 = 465,176, so everything from there up to AWB's
  // offset must be zero.
  EXPECT_TRUE(AllZero(s, 465176, 1550568));  // AE slots 6 to 19

  // Constant block 1: head, two runs of 1000 x 2^(k/10) rounded and capped at 1625, zeros.
  std::vector<int32_t> b1 = {1, 196608, 0, 0, 0, 0, 0, 10000, 10000, 10000, 1057};
  // Worked values: k = 0 gives 1000 and k = 1 gives 1071.77, rounded to 1072. At k = 7 the value
  // is 1624.50, rounded to 1625, and so every k from 7 to 29 sits at the cap of 1625.
  for (int run = 0; run < 2; ++run) {
    for (int k = 0; k < 30; ++k) {
      b1.push_back(std::min(1625, static_cast<int>(std::lround(1000.0 * std::pow(2.0, k / 10.0)))));
    }
  }
  // The 11 head ints plus 60 run values make 71. The rest of the 101 ints, which take 404 bytes
  // and end at 1,818,652 where block 2 starts, is zero.
  b1.resize(101, 0);
  for (int i = 0; i < 101; ++i) EXPECT_EQ(I32(s, 1818248 + 4 * i), b1[i]) << "block 1 int " << i;
  // Constant block 2.
  std::vector<int32_t> b2 = {0, 1, 10, 230, 5, 10, 20, 96, 8, 10, 5, 80, 80, 120, 80, 120, 80, 120, 80, 120,
                             327946, 5, 250, 1, 32, 1, 1, 2, 4};
  // Ints 29 to 93 are 512, except int 50, which is 50, and int 51, which is 100. Ints 94 to 112
  // are 100, so the 18 listed values fill ints 113 to 130.
  for (int i = 29; i <= 93; ++i) b2.push_back(i == 50 ? 50 : i == 51 ? 100 : 512);
  for (int i = 94; i <= 112; ++i) b2.push_back(100);
  for (int v : {1, 80, 3, 1, 380, -450, -473, -328, -81, -418, 280, -340, -313, -637, -86, -637, 280, -630}) {
    b2.push_back(v);
  }
  // After the 131 explicit ints, zeros pad the block to 239 ints (956 bytes). The block ends at
  // 1,819,608, where block 3 begins.
  ASSERT_EQ(b2.size(), 131u);
  b2.resize(239, 0);
  for (int i = 0; i < 239; ++i) EXPECT_EQ(I32(s, 1818652 + 4 * i), b2[i]) << "block 2 int " << i;
  // The 22 ints take 88 bytes and end at 1,819,696, the first byte of the copied P1GGM table.
  const int32_t b3[22] = {120, 90, 1, 1, 1, 4094, 4094, 4094, 4, 4, 4, 4064, 4064, 4064, 4095, 4095, 4095, 0, 0,
                          40, 40, 1};
  for (int i = 0; i < 22; ++i) EXPECT_EQ(I32(s, 1819608 + 4 * i), b3[i]) << "block 3 int " << i;
  auto* p1 = static_cast<const uint8_t*>(Symbol("kestrelcam_P1GGM_0000"));
  ASSERT_NE(p1, nullptr);
  // The 1,684 bytes from 1,819,696 must equal the library's P1GGM symbol. They end at 1,821,380,
  // where the zero tail starts.
  EXPECT_EQ(memcmp(s.data() + 1819696, p1, 1684), 0);
  // Records the whole constant span, 1,818,248 up to 1,821,380, in the coverage, so its nonzero
  // bytes are not reported as stray.
  cov.Mark(1818248, 1819696 + 1684);
  EXPECT_TRUE(AllZero(s, 1821380, size));
  // size_t(-1) is the value expected when no byte outside the recorded ranges is reported.
  EXPECT_EQ(cov.FirstStrayByte(s), static_cast<size_t>(-1));

  // AWB slots 0, 1, 3, 4 are equal; slot 2 differs only at structure offset 1,593,816.
  const size_t awb = 1550568, e = 14424;
  // AWB slots 1, 3 and 4 are each compared whole against slot 0.
  for (int k : {1, 3, 4}) EXPECT_EQ(memcmp(s.data() + awb, s.data() + awb + k * e, e), 0) << k;
  std::vector<size_t> diff;
  // Collects the absolute offsets where slot 2 differs from slot 0. Slot 2 starts at 1,550,568 + 2
  // x 14,424 = 1,579,416, so 1,593,816 is entry offset 14,400, the same field that is read at awb
  // + 14400 for slot 0.
  for (size_t i = 0; i < e; ++i) {
    if (s[awb + i] != s[awb + 2 * e + i]) diff.push_back(awb + 2 * e + i);
  }
  // The differences must be nonempty and lie inside the single 4-byte word at 1,593,816.
  ASSERT_FALSE(diff.empty());
  EXPECT_GE(diff.front(), 1593816u);
  EXPECT_LT(diff.back(), 1593820u);
  // Slot 2's word and slot 0's word at entry offset 14,400 are each pinned to their own value.
  EXPECT_EQ(I32(s, 1593816), 202300609);
  EXPECT_EQ(I32(s, awb + 14400), 20230609);
  // The six AE slots hold identical bytes.
  for (int k = 1; k < 6; ++k) EXPECT_EQ(memcmp(s.data() + 8, s.data() + 8 + k * 77528, 77528), 0) << k;
}

// Reads the AE entry symbol 0003 and checks the header pair of each listed sub-block. The first
// int is the block's own value and the second is 6885 in every listed block.
TEST_F(Structures, AeEntrySubBlocks) {
  auto* ae = static_cast<const uint8_t*>(Symbol("kestrelcam_AE_0003"));
  ASSERT_NE(ae, nullptr);
  // Copies one AE entry of exactly the AE slot size, 77,528 bytes.
  const std::vector<uint8_t> e(ae, ae + 77528);
  const std::pair<size_t, int32_t> subs[] = {{0, 9385001},     {280, 9385001},   {560, 9385001},
                                              {4680, 9432001},  {20064, 9413001}, {61048, 9385001},
                                              {65168, 9385001}, {69288, 9385001}, {73408, 9385001}};
  for (const auto& sb : subs) {
    EXPECT_EQ(I32(e, sb.first), sb.second) << sb.first;
    EXPECT_EQ(I32(e, sb.first + 4), 6885) << sb.first;
  }
  // Further words carrying the value of the sub-block at 4,680: one at 5,144, and one at 20,072,
  // which is 8 bytes past the start of the 20,064 sub-block.
  EXPECT_EQ(I32(e, 5144), 9432001);
  EXPECT_EQ(I32(e, 20072), 9432001);
  // Fourteen ints from entry offset 8, right after the two header words of the first sub-block.
  const int32_t head[14] = {0, 0, 0, 0, 0, 0, 0, 0, 350, 24, 1024, 16384, 100, 16};
  for (int i = 0; i < 14; ++i) EXPECT_EQ(I32(e, 8 + 4 * i), head[i]);
}

TEST_F(Structures, AwbAndAiawbEntries) {
  auto* awb = static_cast<const uint8_t*>(Symbol("kestrelcam_AWB_0000"));
  ASSERT_NE(awb, nullptr);
  // One whole AWB entry, the 14,424-byte slot size used in data type 1.
  const std::vector<uint8_t> w(awb, awb + 14424);
  EXPECT_EQ(I32(w, 84), 773);
  EXPECT_EQ(I32(w, 88), 512);
  EXPECT_EQ(I32(w, 92), 613);
  // Eight 12-byte records start at 768, and the middle word (offset + 4) of each is 512. The
  // records end at 768 + 8 x 12 = 864, where the five ascending values begin.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(I32(w, 768 + 12 * k + 4), 512) << k;
  const int32_t ct[5] = {2300, 2850, 3750, 5100, 6500};
  for (int k = 0; k < 5; ++k) EXPECT_EQ(I32(w, 864 + 4 * k), ct[k]);
  // The two words at 14,400 and 14,404 hold the field that differs between AWB slots in the layout
  // test. The last 16 bytes of the entry are zero.
  EXPECT_EQ(I32(w, 14400), 20230609);
  EXPECT_EQ(I32(w, 14404), 204310010);
  EXPECT_TRUE(AllZero(w, 14408, 14424));

  auto* ma = static_cast<const uint8_t*>(Symbol("kestrelcam_AIAWB_MA_0000"));
  ASSERT_NE(ma, nullptr);
  const std::vector<uint8_t> m(ma, ma + 4336);
  EXPECT_EQ(I32(m, 0), 9283001);
  EXPECT_EQ(I32(m, 4), 1);
  EXPECT_EQ(I32(m, 8), -1279455712);
  // Words from byte 12 up to byte 2,464 are zero, while the range from 2,464 to the end of the
  // 4,336-byte entry holds at least one nonzero byte.
  EXPECT_TRUE(AllZero(m, 12, 2464));
  EXPECT_FALSE(AllZero(m, 2464, 4336));
  auto* sa = static_cast<const uint8_t*>(Symbol("kestrelcam_AIAWB_SA_0000"));
  ASSERT_NE(sa, nullptr);
  const std::vector<uint8_t> a(sa, sa + 8008);
  EXPECT_EQ(I32(a, 0), 9384001);
  EXPECT_EQ(I32(a, 4), 0);
  // ASSERT stops at the first zero word found in the range from byte 8 to byte 3,940.
  for (size_t off = 8; off < 3944; off += 4) ASSERT_NE(I32(a, off), 0) << off;  // densely filled
}

TEST_F(Structures, P1GgmCurves) {
  auto* t = static_cast<const uint8_t*>(Symbol("kestrelcam_P1GGM_0000"));
  ASSERT_NE(t, nullptr);
  const std::vector<uint8_t> g(t, t + 1684);
  std::vector<int> c1, c2;
  // Words 0 to 191 form curve 1 and words 192 to 383 form curve 2. Each word packs three 10-bit
  // fields at bits 20, 10 and 0 with bits 30 and 31 clear; for example, a level of 4 is stored as
  // (4 << 20) | (4 << 10) | 4.
  for (int i = 0; i < 384; ++i) {
    const uint32_t w = U32(g, 4 * i);
    const int a = (w >> 20) & 1023, b = (w >> 10) & 1023, c = w & 1023;
    ASSERT_EQ(w >> 30, 0u);
    ASSERT_EQ(a, b);
    ASSERT_EQ(b, c);
    (i < 192 ? c1 : c2).push_back(a);
  }
  // Each curve runs from 0 to 1020 and never decreases from one word to the next.
  for (const auto* c : {&c1, &c2}) {
    EXPECT_EQ(c->front(), 0);
    EXPECT_EQ(c->back(), 1020);
    for (size_t i = 1; i < c->size(); ++i) EXPECT_GE((*c)[i], (*c)[i - 1]);
  }
  // These are the leading values of each curve. std::equal reads only as many values of c1 or c2
  // as the expected prefix holds.
  const std::vector<int> start1 = {0, 4, 8, 12, 16, 20, 24, 28, 32, 38, 44};
  const std::vector<int> start2 = {0, 12, 24, 38, 52, 64};
  EXPECT_TRUE(std::equal(start1.begin(), start1.end(), c1.begin()));
  EXPECT_TRUE(std::equal(start2.begin(), start2.end(), c2.begin()));
  // The tail holds 4 + 9 + 9 + 1 + 10 + 4 = 37 ints after the 384 curve words. (384 + 37) x 4 =
  // 1,684 bytes, the full size copied into data type 1.
  std::vector<int32_t> tail = {1, 8, 50, 80};
  tail.insert(tail.end(), 9, 100);
  tail.insert(tail.end(), 9, 33);
  tail.push_back(66);
  tail.insert(tail.end(), 10, 100);
  for (int v : {1, 0, 5, 0}) tail.push_back(v);
  ASSERT_EQ(tail.size(), 37u);
  for (int i = 0; i < 37; ++i) EXPECT_EQ(I32(g, 4 * (384 + i)), tail[i]) << i;
}

// ------------------------------------------------------------------------------------------
// Data type 3
// ------------------------------------------------------------------------------------------

TEST_F(Structures, AfLayoutAndEntries) {
  const uint32_t size = 225280;
  const std::vector<uint8_t> s = Fetch(3, size);
  ASSERT_EQ(s.size(), size);
  // The first 8 bytes are zero and bytes 8 to 11 hold fixed values.
  const uint8_t head[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0x03, 0, 0};
  EXPECT_EQ(memcmp(s.data(), head, 12), 0);
  Coverage cov(size);
  // Header bytes 8 to 11 are nonzero, so they are recorded in the coverage to keep the stray-byte
  // check from reporting them.
  cov.Mark(8, 12);
  // Four 15,148-byte entries start at 12 and all four are filled. They end at 12 + 4 x 15,148 =
  // 60,604, and everything after that is zero.
  const std::vector<ArrayShape> arrays = {{"AF", 12, 15148, 4, 4, 60604}};
  EXPECT_TRUE(CheckArrays(s, arrays, &cov));
  EXPECT_EQ(cov.FirstStrayByte(s), static_cast<size_t>(-1));
  EXPECT_TRUE(AllZero(s, 60604, size));

  std::vector<std::string> texts;
  std::vector<std::vector<uint8_t>> entries;
  for (int k = 0; k < 4; ++k) {
    const std::vector<uint8_t> e(s.begin() + 12 + 15148 * k, s.begin() + 12 + 15148 * (k + 1));
    // A zero-terminated path text, zero-filled to 256 bytes.
    const auto nul = std::find(e.begin(), e.begin() + 256, 0);
    ASSERT_NE(nul, e.begin() + 256);
    // The text must not be empty.
    ASSERT_GT(nul - e.begin(), 0);
    texts.emplace_back(e.begin(), nul);
    EXPECT_TRUE(AllZero(e, nul - e.begin(), 256));
    // Each text character must be printable ASCII, 0x20 to 0x7E.
    for (char c : texts.back()) EXPECT_TRUE(c >= 0x20 && c < 0x7F);
    EXPECT_NE(I32(e, 15000), 0);
    EXPECT_TRUE(AllZero(e, 15004, 15148));
    // The same 26-int block appears twice, at entry offsets 256 and 440.
    const int32_t block[26] = {102, 20, 20, 2, 2, 0, 0, 45, 90, 135, 180, 225, 270, 315, 360, 405, 450, 495,
                               541, 587, 633, 679, 725, 771, 817, 863};
    for (int i = 0; i < 26; ++i) {
      EXPECT_EQ(I32(e, 256 + 4 * i), block[i]);
      EXPECT_EQ(I32(e, 440 + 4 * i), block[i]);
    }
    // Nine ints at entry offset 580, checked in each of the four entries.
    const int32_t iso[9] = {8, 100, 400, 800, 1600, 3200, 6400, 9600, 16000};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(I32(e, 580 + 4 * i), iso[i]);
    entries.push_back(e);
  }
  // A std::set collapses duplicates, so a size of 4 proves that the four entries carry four
  // different texts.
  std::set<std::string> distinct(texts.begin(), texts.end());
  EXPECT_EQ(distinct.size(), 4u);
  for (const std::string& t : texts) EXPECT_EQ(t.find("vendor/"), std::string::npos) << t;
  // Beyond the text field: entries 0 and 1 equal, 2 and 3 equal, the pairs differ in 116 words.
  EXPECT_EQ(memcmp(entries[0].data() + 256, entries[1].data() + 256, 15148 - 256), 0);
  EXPECT_EQ(memcmp(entries[2].data() + 256, entries[3].data() + 256, 15148 - 256), 0);
  int differing = 0;
  // Counts the differing words among the (15,148 - 256) / 4 = 3,723 words after the text field.
  for (size_t off = 256; off < 15148; off += 4) differing += I32(entries[0], off) != I32(entries[2], off);
  EXPECT_EQ(differing, 116);
}

// ------------------------------------------------------------------------------------------
// Data types 5 and 13
// ------------------------------------------------------------------------------------------

TEST_F(Structures, FlashLayoutAndEntries) {
  const uint32_t size = 5120;
  const std::vector<uint8_t> s = Fetch(5, size);
  ASSERT_EQ(s.size(), size);
  // Two header ints precede the AE table at offset 8.
  EXPECT_EQ(I32(s, 0), 2);
  EXPECT_EQ(I32(s, 4), 8793);
  std::vector<int32_t> ae = {188, 10, 5, 5, 0, 18, 40, 32, 66644, 1200, 0, 13, 0, 20, 6, 50, 2, 1, 300, 480,
                             0, 90, 90, 80, 188, 188, 5, 50, 30, 30, 64, 1, -200, -100, 50, 150};
  ae.insert(ae.end(), 8, 0);
  for (int v : {1, 1, 6}) ae.push_back(v);
  ae.insert(ae.end(), 20, 0);
  for (int v : {6, 6, 25, -1, 0, 3600, 6, 6, -1, 1, 6, 6, -1, 1, 20}) ae.push_back(v);
  ae.insert(ae.end(), 23, 0);
  for (int v : {25, -1, 0, 6, -1, 0, 6, -1}) ae.push_back(v);
  // 36 + 8 + 3 + 20 + 15 + 23 + 8 = 113 ints, or 452 bytes, so the AE table spans 8 to 460.
  ASSERT_EQ(ae.size(), 113u);
  // Words copies with memcpy, so this vector comparison reads the table in host byte order.
  EXPECT_EQ(Words(s.data() + 8, 113), ae);
  std::vector<int32_t> awb = {9, 95, 2, 5, 10, 15, 250, 250, 250, 250, 10, 20, 40, 50, 100, 100, 100, 100, 0};
  awb.insert(awb.end(), 6, 100);
  for (int v : {5, 9, 11, 13, 15, 1, 3, 5, 7}) awb.push_back(v);
  awb.insert(awb.end(), 57, 512);
  // 19 + 6 + 9 + 57 = 91 ints, or 364 bytes from 1,816, ending at 2,180.
  ASSERT_EQ(awb.size(), 91u);
  EXPECT_EQ(Words(s.data() + 1816, 91), awb);
  // The gap between the two tables and everything after the AWB table must be zero.
  EXPECT_TRUE(AllZero(s, 460, 1816));
  EXPECT_TRUE(AllZero(s, 2180, size));
  // The stored tables are the ones copied.
  EXPECT_EQ(memcmp(s.data() + 8, Symbol("kestrelcam_Flash_AE_0000"), 452), 0);
  EXPECT_EQ(memcmp(s.data() + 1816, Symbol("kestrelcam_Flash_AWB_0000"), 364), 0);
}

TEST_F(Structures, FlashCalibrationLayoutAndEntry) {
  const uint32_t size = 38472;
  const std::vector<uint8_t> s = Fetch(13, size);
  ASSERT_EQ(s.size(), size);
  // Header ints at 0 and 4, laid out as in the flash structure (data type 5).
  EXPECT_EQ(I32(s, 0), 1);
  EXPECT_EQ(I32(s, 4), 8793);
  // One 9,616-byte entry is copied at offset 8, so every byte from 9,624 to the end must be zero.
  EXPECT_EQ(memcmp(s.data() + 8, Symbol("kestrelcam_Flash_Calibration_0000"), 9616), 0);
  EXPECT_TRUE(AllZero(s, 9624, size));
  const std::vector<uint8_t> e(s.begin() + 8, s.begin() + 8 + 9616);
  EXPECT_EQ(I32(e, 0), 25500);
  EXPECT_EQ(I32(e, 4), 1024);
  EXPECT_EQ(I32(e, 8), 4096);
  EXPECT_EQ(I32(e, 12), 0);
  // From entry offset 16 the entry holds pairs of 16-bit values. 324/648 and 960/1266 are the
  // first two pairs, and 9939/9999 is the pair at 72.
  EXPECT_EQ(U16(e, 16), 324);
  EXPECT_EQ(U16(e, 18), 648);
  EXPECT_EQ(U16(e, 20), 960);
  EXPECT_EQ(U16(e, 22), 1266);
  EXPECT_EQ(U16(e, 72), 9939);
  EXPECT_EQ(U16(e, 74), 9999);
  // Compares each pair from 20 to 72 with the pair before it. Both halves must strictly increase
  // across the 15 pairs that lie between 16 and 76.
  for (size_t off = 20; off < 76; off += 4) {
    EXPECT_GT(U16(e, off), U16(e, off - 4));
    EXPECT_GT(U16(e, off + 2), U16(e, off - 2));
  }
  EXPECT_TRUE(AllZero(e, 76, 3216));
  // A second table of 16-bit pairs starts at 3,216. It holds 1,600 pairs x 4 bytes = 6,400 bytes,
  // ending exactly at the entry size of 9,616, and pair 29 sits at 3,216 + 116.
  EXPECT_EQ(U16(e, 3216), 981);
  EXPECT_EQ(U16(e, 3218), 999);
  EXPECT_EQ(U16(e, 3216 + 29 * 4), 966);
  EXPECT_EQ(U16(e, 3218 + 29 * 4), 891);
  // Pairs 30 to 1,599 are all (512, 512). ASSERT stops at the first mismatch, so a wrong table
  // does not print up to 3,140 failures.
  for (int k = 30; k < 1600; ++k) {
    ASSERT_EQ(U16(e, 3216 + 4 * k), 512);
    ASSERT_EQ(U16(e, 3218 + 4 * k), 512);
  }
}

// ------------------------------------------------------------------------------------------
// Data type 11
// ------------------------------------------------------------------------------------------

TEST_F(Structures, FeatureLayout) {
  const uint32_t size = 880928;
  const std::vector<uint8_t> s = Fetch(11, size);
  ASSERT_EQ(s.size(), size);
  // Two header ints are followed by 8 zero bytes.
  EXPECT_EQ(I32(s, 0), 2672);
  EXPECT_EQ(I32(s, 4), 2008);
  EXPECT_TRUE(AllZero(s, 8, 16));
  // Three groups of six doubles sit at 16, 64 and 112. EXPECT_EQ compares doubles exactly, so each
  // stored value must match the double parsed from its literal bit for bit.
  const double six[6] = {0.022768678, 0, 0, 0, 1934.920533, 0.004658};
  for (int g = 0; g < 3; ++g) {
    for (int k = 0; k < 6; ++k) EXPECT_EQ(F64(s, 16 + 48 * g + 8 * k), six[k]);
  }
  EXPECT_EQ(memcmp(s.data() + 16, s.data() + 64, 48), 0);
  EXPECT_EQ(memcmp(s.data() + 16, s.data() + 112, 48), 0);
  // Three more doubles end at 184; from there to 640, where MSNR_THRES starts, everything is zero.
  EXPECT_EQ(F64(s, 160), 0.0157395);
  EXPECT_EQ(F64(s, 168), 0.0314895);
  EXPECT_EQ(F64(s, 176), 0.0314895);
  EXPECT_TRUE(AllZero(s, 184, 640));

  // Each end is offset + slots x entry size. For example, HFG gives 381,588 + 1,200 x 116 =
  // 520,788 and CA_LTM gives 185,148 + 30 x 6,548 = 381,588.
  const std::vector<ArrayShape> arrays = {
      {"MSNR_THRES", 640, 12, 100, 2, 1840},
      {"MFNR", 1840, 512, 200, 16, 104240},
      {"MFNR_THRES", 104240, 12, 10, 2, 104360},
      {"ClearZoom", 104360, 11084, 7, 4, 181948},
      {"DSDN", 181948, 32, 100, 40, 185148},
      {"CA_LTM", 185148, 6548, 30, 13, 381588},
      {"HFG", 381588, 116, 1200, 56, 520788},
      {"BSS", 520788, 416, 200, 16, 603988},
      {"AIISP_EV", 603988, 188, 30, 2, 609628},
      {"AIISP_LV_Pre", 609628, 100, 100, 12, 619628},
      {"AIISP_ISO_FEFM", 619628, 32, 200, 16, 626028},
      {"AIISP_ISO_SWME", 626028, 68, 200, 16, 639628},
      {"AIISP_ISO_APU_Part1", 639628, 120, 200, 16, 663628},
      {"AIISP_ISO_APU_Part2", 663628, 120, 200, 16, 687628},
      {"AIISP_ISO_APU_Part3", 687628, 120, 200, 16, 711628},
      {"AIISP_ISO_PostSW", 711628, 40, 200, 16, 719628},
      {"AIISP_ISO_DRC", 719628, 248, 200, 16, 769228},
      {"AD_NR", 769228, 44, 1200, 56, 822028},
  };
  // SW_MSF is kept in its own list because a 500-byte gap precedes it: AD_NR ends at 822,028 and
  // SW_MSF starts at 822,528, so Contiguous could not accept it in the first list.
  const std::vector<ArrayShape> last = {{"SW_MSF", 822528, 292, 200, 56, 880928}};
  EXPECT_TRUE(Contiguous(arrays));
  EXPECT_EQ(arrays.back().end + 500u, last[0].offset);
  Coverage cov(size);
  EXPECT_TRUE(CheckArrays(s, arrays, &cov));
  EXPECT_TRUE(CheckArrays(s, last, &cov));
  // Sums filled slots x entry size over both lists. CA_LTM alone adds 13 x 6,548 = 85,124 and
  // SW_MSF adds 56 x 292 = 16,352, for a total of 184,492.
  size_t filled = 0;
  for (const auto* run : {&arrays, &last}) {
    for (const ArrayShape& a : *run) filled += static_cast<size_t>(a.filled) * a.entrySize;
  }
  EXPECT_EQ(filled, 184492u);
  // Only the 15 text characters are compared; the terminator falls in the zero run checked next.
  const char stamp[] = "20220428-160208";
  EXPECT_EQ(memcmp(s.data() + 822028, stamp, 15), 0);
  EXPECT_TRUE(AllZero(s, 822043, 822528));
  // Records the header ints, the doubles from 16 to 184 and the stamp, which are the nonzero bytes
  // outside the arrays.
  cov.Mark(0, 8);
  cov.Mark(16, 184);
  cov.Mark(822028, 822043);
  EXPECT_EQ(cov.FirstStrayByte(s), static_cast<size_t>(-1));
  // The last filled byte of the structure ends at 838,880; HFG_0016 fills 383,444..384,371.
  EXPECT_EQ(memcmp(s.data() + 838880 - 8 * 292, Symbol("kestrelcam_SW_MSF_0048"), 8 * 292), 0);
  EXPECT_TRUE(AllZero(s, 838880, size));
  EXPECT_EQ(memcmp(s.data() + 383444, Symbol("kestrelcam_HFG_0016"), 384372 - 383444), 0);
  // Threshold entries: (0, 0, 0), (200, 0, 0); both MFNR_THRES entries (200, 0, 0).
  const int32_t msnr[6] = {0, 0, 0, 200, 0, 0};
  const int32_t mfnr[6] = {200, 0, 0, 200, 0, 0};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(I32(s, 640 + 4 * i), msnr[i]);
    EXPECT_EQ(I32(s, 104240 + 4 * i), mfnr[i]);
  }
}

}  // namespace
