// Layout oracle of the ISP parameter structure (data type 0): every offset is recomputed
// from the array shapes written below, apart from the library's constants; fixed values are
// checked byte for byte, tables by comparison with the exported table objects, everything
// else must be zero.
#include <gtest/gtest.h>

#include "TuningTestSupport.h"

using namespace tuningtest;

namespace {

// Byte size of the data-type-0 structure, and the only size a request for it accepts.
constexpr uint32_t kSize = 5090632;

// (family, offset, entry size, capacity, filled, end) of each array of the first run, in order.
const std::vector<ArrayShape> kFirstRun = {
    {"DM", 1172, 96, 1600, 96, 154772},
    {"YNR", 154772, 208, 2000, 176, 570772},
    {"YNR_LCE_LINK", 570772, 72, 1200, 72, 657172},
    {"YNR_FD", 657172, 160, 1200, 72, 849172},
    {"CNR_CNR", 849172, 116, 2000, 104, 1081172},
    {"EE", 1081172, 136, 1600, 144, 1298772},
    {"NR3D", 1298772, 132, 1200, 256, 1457172},
    {"OBC", 1457172, 76, 200, 32, 1472372},
    {"BPC_BPC", 1472372, 72, 200, 48, 1486772},
    {"BPC_CT", 1486772, 12, 200, 48, 1489172},
    {"BPC_PDC", 1489172, 76, 200, 48, 1504372},
    {"BPC_BPC_R3", 1504372, 72, 200, 32, 1518772},
    {"BPC_CT_R3", 1518772, 12, 200, 32, 1521172},
    {"BPC_PDC_R3", 1521172, 76, 200, 32, 1536372},
    {"LDNR", 1536372, 124, 310, 64, 1574812},
    {"CNR_CCR", 1574812, 48, 240, 32, 1586332},
    {"CNR_ABF", 1586332, 40, 240, 32, 1595932},
    {"FUS", 1595932, 8, 200, 16, 1597532},
    {"ZFUS", 1597532, 16, 200, 16, 1600732},
    {"YNR_TBL", 1600732, 1024, 200, 16, 1805532},
    {"OMC", 1805532, 4, 200, 56, 1806332},
    {"AKS", 1806332, 4, 1600, 88, 1812732},
    {"FRZ", 1812732, 24, 200, 32, 1817532},
    {"RRZ", 1817532, 28, 200, 32, 1823132},
    {"MSYUV", 1823132, 832, 1200, 88, 2821532},
    {"OBC_R2", 2821532, 76, 200, 32, 2836732},
    {"OBC_R3", 2836732, 76, 200, 32, 2851932},
    {"BPC_BPC_R2", 2851932, 72, 200, 32, 2866332},
    {"BPC_CT_R2", 2866332, 12, 200, 32, 2868732},
    {"BPC_PDC_R2", 2868732, 76, 200, 32, 2883932},
};
// The second run starts 148 bytes after the first ends, 2883932 + 148 = 2884080. Each end is
// offset + capacity * entry size, for example CCM: 2884080 + 144 * 376 = 2938224.
const std::vector<ArrayShape> kSecondRun = {
    {"CCM", 2884080, 376, 144, 36, 2938224},
    {"CCM_R3", 2938224, 376, 144, 36, 2992368},
    {"COLOR_PARAM", 2992368, 32, 24, 6, 2993136},
    {"COLOR", 2993136, 644, 1440, 360, 3920496},
    {"GMA", 3920496, 3384, 60, 10, 4123536},
    {"GMA_R3", 4123536, 3384, 60, 10, 4326576},
    {"GGM_E2E", 4326576, 2052, 60, 2, 4449696},
    {"LCE", 4449696, 4816, 60, 10, 4738656},
    {"DCE", 4738656, 3804, 60, 10, 4966896},
    {"LTM", 4966896, 1748, 60, 10, 5071776},
    {"HLR", 5071776, 312, 60, 10, 5090496},
};

// The fixture fetches the whole type-0 structure into s_ before each test, and every check reads
// offsets from that copy.
class IspLayout : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Library(), nullptr) << dlerror();
    s_ = Fetch(0, kSize);
    ASSERT_EQ(s_.size(), kSize);
  }
  std::vector<uint8_t> s_;
};

TEST_F(IspLayout, RegionsTileTheStructure) {
  // head | arrays 1-30 | MatrixGainBlock (148) | arrays 31-41 | CoefficientTail (136)
  EXPECT_EQ(kFirstRun.front().offset, 1172u);
  EXPECT_TRUE(Contiguous(kFirstRun));
  EXPECT_EQ(kFirstRun.back().end + 148u, kSecondRun.front().offset);
  EXPECT_TRUE(Contiguous(kSecondRun));
  // 5090496 + 136 = 5090632, so the tail closes the structure exactly.
  EXPECT_EQ(kSecondRun.back().end + 136u, kSize);
  // The arrays hold 288 tables filling 693,848 bytes.
  size_t tables = 0, bytes = 0;
  for (const auto* run : {&kFirstRun, &kSecondRun}) {
    for (const ArrayShape& a : *run) {
      const FamilyShape* f = FindFamily(a.family);
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->dataType, 0) << a.family;
      tables += f->tableFirsts.size();
      // Only filled entries count as table data, for example DM holds 96 filled entries of 96
      // bytes, 9216 bytes.
      bytes += static_cast<size_t>(a.filled) * a.entrySize;
    }
  }
  EXPECT_EQ(tables, 288u);
  EXPECT_EQ(bytes, 693848u);
}

TEST_F(IspLayout, HeadHoldsIdAndLevelLists) {
  EXPECT_EQ(I32(s_, 0), 1);
  EXPECT_EQ(I32(s_, 4), 8793);
  EXPECT_TRUE(AllZero(s_, 8, 264));
  const std::vector<std::vector<int32_t>> lists = {
      {100, 200, 400, 800, 1600, 3200, 6400, 9600},
      {100, 200, 400, 600, 800, 1200, 1600, 3200, 6400, 12800},
      {100, 200, 400, 600, 800, 1200, 1600, 2400, 3200, 4800, 6400, 9600, 12800},
      {100, 150, 200, 300, 400, 600, 800, 1200, 1600, 2400, 3200, 4800, 6400, 9600, 12800, 25600, 51200, 102400},
      {100, 200, 400, 800, 1600, 6400},
  };
  for (int k = 0; k < 10; ++k) {
    // Ten 84-byte lists follow, each a count and then 20 int32 slots that are zero past the count.
    // List k uses value pattern k % 5, and the lists end at 264 + 840 = 1104.
    const size_t off = 264 + 84 * k;
    const auto& l = lists[k % 5];
    EXPECT_EQ(I32(s_, off), static_cast<int32_t>(l.size())) << k;
    for (size_t i = 0; i < 20; ++i) {
      EXPECT_EQ(I32(s_, off + 4 + 4 * i), i < l.size() ? l[i] : 0) << k << "/" << i;
    }
  }
  // Next come int16 lists. Count 3 and its values fill 1104..1111, and bytes 1112 and 1113 are
  // zero. Counts 6, 10 and 10 follow, each with its values, ending at 1172 where the first array
  // begins.
  EXPECT_EQ(I16(s_, 1104), 3);
  const int16_t three[] = {100, 200, 400};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(I16(s_, 1106 + 2 * i), three[i]);
  EXPECT_EQ(s_[1112], 0);
  EXPECT_EQ(s_[1113], 0);
  EXPECT_EQ(I16(s_, 1114), 6);
  const int16_t six[] = {-30, -10, 10, 50, 100, 120};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(I16(s_, 1116 + 2 * i), six[i]);
  EXPECT_EQ(I16(s_, 1128), 10);
  const int16_t temps[] = {2300, 3000, 3300, 3700, 4000, 4500, 5200, 5550, 6250, 7100};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(I16(s_, 1130 + 2 * i), temps[i]);
  EXPECT_EQ(I16(s_, 1150), 10);
  const int16_t ten[] = {-30, -10, 0, 10, 30, 50, 80, 100, 120, 150};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(I16(s_, 1152 + 2 * i), ten[i]);
}

TEST_F(IspLayout, MatrixGainBlockAndCoefficientTail) {
  // The 148-byte block between the runs holds an int32 1, then four matrices of 12 int16 values
  // (96 bytes, m+4..m+99), then 12 int32 gains (m+100..m+147).
  const size_t m = 2883932;
  EXPECT_EQ(I32(s_, m), 1);
  const int16_t matrices[4][12] = {
      {846, 7886, 8164, 0, 8126, 701, 8069, 0, 8, 7936, 760, 0},
      {962, 7821, 8113, 0, 8071, 708, 8117, 0, 11, 7881, 812, 0},
      {1047, 7664, 8158, 0, 8058, 688, 8150, 0, 18, 7886, 800, 0},
      {765, 8003, 8128, 0, 8094, 630, 8172, 0, 8180, 7731, 985, 0},
  };
  for (int k = 0; k < 4; ++k) {
    for (int i = 0; i < 12; ++i) EXPECT_EQ(I16(s_, m + 4 + 24 * k + 2 * i), matrices[k][i]);
  }
  // 13-bit two's complement: 7886 stands for -306.
  EXPECT_EQ(((U16(s_, m + 6) ^ 0x1000) - 0x1000) & 0xFFFF, (-306) & 0xFFFF);
  const int32_t gains[12] = {1342, 512, 647, 978, 512, 915, 1114, 512, 1021, 681, 512, 1207};
  for (int i = 0; i < 12; ++i) EXPECT_EQ(I32(s_, m + 100 + 4 * i), gains[i]);

  const size_t t = 5090496;
  // The 136-byte tail holds four zero bytes, the int32 3 at 5090500, then 16 doubles (128 bytes)
  // from 5090504 that repeat the four coefficients.
  EXPECT_TRUE(AllZero(s_, t, t + 4));
  EXPECT_EQ(I32(s_, 5090500), 3);
  const double coef[4] = {3.53098e-06, 0.0003357493, 8.098436e-08, -0.0002336529};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(F64(s_, 5090504 + 8 * i), coef[i % 4]) << i;
  EXPECT_EQ(F64(s_, kSize - 8), coef[3]);  // the last byte belongs to the sixteenth double
}

TEST_F(IspLayout, EveryTableAtItsPlaceAndZerosElsewhere) {
  // Coverage collects the byte ranges the checks account for. FirstStrayByte then reports the
  // first nonzero byte outside them, with (size_t)-1 meaning none.
  Coverage cov(kSize);
  EXPECT_TRUE(CheckArrays(s_, kFirstRun, &cov));
  EXPECT_TRUE(CheckArrays(s_, kSecondRun, &cov));
  // Marked: the ID pair, the level lists, both int16 list regions, the matrix-gain block and the
  // tail from 5090500. The gaps 8..264, 1112..1114 and 5090496..5090500 stay unmarked, so they
  // must be zero.
  cov.Mark(0, 8);
  cov.Mark(264, 264 + 840);
  cov.Mark(1104, 1112);
  cov.Mark(1114, 1172);
  cov.Mark(2883932, 2884080);
  cov.Mark(5090500, kSize);
  EXPECT_EQ(cov.FirstStrayByte(s_), static_cast<size_t>(-1));
}

TEST_F(IspLayout, EdgeOffsetsOfTheLayout) {
  const FamilyShape* dm = FindFamily("DM");
  ASSERT_NE(dm, nullptr);
  // DM entry 95 ends at 10,388; entries 96 to 1,599 are zero.
  EXPECT_EQ(memcmp(s_.data() + 10388 - 96, EntryBytes(*dm, 95), 96), 0);
  EXPECT_TRUE(AllZero(s_, 10388, 154772));
  // YNR entries 16 to 31 come from kestrelcam_YNR_0016 at 158,100..161,427; entry 32 at 161,428.
  auto* ynr16 = static_cast<const uint8_t*>(Symbol("kestrelcam_YNR_0016"));
  auto* ynr32 = static_cast<const uint8_t*>(Symbol("kestrelcam_YNR_0032"));
  ASSERT_NE(ynr16, nullptr);
  ASSERT_NE(ynr32, nullptr);
  // YNR entry 16 starts at 154772 + 16 * 208 = 158100. The 16 entries cover 16 * 208 = 3328 bytes,
  // so entry 32 starts at 161428.
  EXPECT_EQ(memcmp(s_.data() + 158100, ynr16, 3328), 0);
  EXPECT_EQ(memcmp(s_.data() + 161428, ynr32, 208), 0);
  // The pair (1, 8793) opens data type 0 and data type 13.
  const std::vector<uint8_t> cal = Fetch(13, 38472);
  ASSERT_EQ(cal.size(), 38472u);
  // The first 8 bytes of both structures hold the same pair of int32 values.
  EXPECT_EQ(memcmp(s_.data(), cal.data(), 8), 0);
}

TEST_F(IspLayout, ColourParamEntryZero) {
  // 32 bytes are one COLOR_PARAM entry, read as eight int32 values.
  auto* t = static_cast<const uint8_t*>(Symbol("kestrelcam_COLOR_PARAM_0000"));
  ASSERT_NE(t, nullptr);
  const std::vector<uint8_t> entry(t, t + 32);
  const int32_t expect[8] = {0, 4, 4, 4, 30, 0, 4, 16};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(I32(entry, 4 * i), expect[i]);
}

}  // namespace
