// The tuning mapping header (data type 10): record shapes, group coverage, key masks,
// scenario names, and pointers that resolve inside the loaded library.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "TuningTestSupport.h"

using namespace tuningtest;

namespace {

// Sizes of the 16 key dimensions, stored as int16 in the header's first 32 bytes. A mask field for
// dimension d has kDimSizes[d] bits, and dimensions 14 and 15 have none.
const int16_t kDimSizes[16] = {131, 10, 2, 4, 4, 14, 2, 3, 3, 4, 10, 6, 10, 20, 0, 0};
// Names in scenario index order, so an item's scenario number indexes this list: 21 is P1_YUV, 29
// is UserDefine and 30 is Mismatch. The header keeps each name in a 64-byte zero-padded slot.
const char* const kScenarioNames[31] = {
    "Scene_Capture", "Scene_Capture_4cell", "Face_Capture", "Face_Capture_4cell", "Scene_Preview",
    "Scene_Preview_ZSD", "Scene_Preview_4k", "Face_Preview", "Face_Preview_ZSD", "Face_Preview_4k",
    "Video_1080", "Video_4k", "HDR_Preview", "HDR_Video", "HDR_Capture", "N3D_Preview", "N3D_Video",
    "N3D_Capture", "Flash_Capture", "Scene_Preview_ZSD_Flash", "Face_Preview_ZSD_Flash", "P1_YUV",
    "Zoom_Capture", "Zoom_Preview", "E2EHDR_Preview", "E2EHDR_Video", "Default_Capture", "Default_Preview",
    "Default_Video", "UserDefine", "Mismatch"};

// Record table: key list (7, 5 or 2), group size, items, groups; and the module set it
// stands for (0 = the named single module).
struct RecordShape {
  int keys;
  // Entries per group; every item's entry must be a multiple of it.
  int group;
  int items;
  // Number of groups; together the items must target exactly groups 0 to groups - 1.
  int groups;
  int set;
};
// Indexed by record number, in the order of the header's record pointers. For example, record 2
// has 7 keys, group size 1, 28 items and 5 groups, and stands for the single module AWB.
const RecordShape kRecords[69] = {
    {7, 1, 28, 6, 1},   {7, 1, 28, 4, 2},   {7, 1, 28, 5, 0},   {7, 1, 28, 1, 3},   {7, 1, 28, 1, 3},
    {7, 1, 28, 1, 3},   {7, 1, 29, 10, 4},  {7, 1, 29, 10, 4},  {7, 1, 29, 10, 4},  {7, 8, 44, 12, 0},
    {7, 8, 79, 22, 0},  {7, 8, 36, 9, 5},   {7, 8, 36, 9, 5},   {7, 8, 50, 13, 0},  {7, 8, 64, 18, 0},
    {7, 8, 98, 32, 0},  {7, 8, 28, 7, 6},   {7, 8, 28, 4, 7},   {7, 8, 36, 6, 8},   {7, 8, 36, 6, 8},
    {7, 8, 36, 6, 8},   {7, 8, 43, 8, 0},   {7, 8, 35, 4, 7},   {7, 8, 35, 4, 7},   {7, 8, 28, 2, 9},
    {7, 8, 28, 2, 9},   {5, 1, 7, 2, 10},   {5, 8, 7, 2, 11},   {5, 8, 8, 2, 11},   {7, 1, 27, 13, 0},
    {7, 6, 29, 6, 12},  {7, 1, 28, 6, 1},   {7, 60, 28, 6, 0},  {7, 1, 26, 4, 2},   {7, 8, 16, 5, 0},
    {7, 8, 29, 2, 9},   {7, 1, 29, 10, 4},  {7, 1, 29, 10, 4},  {7, 8, 43, 11, 13}, {7, 8, 28, 4, 7},
    {7, 8, 28, 4, 7},   {7, 8, 22, 7, 6},   {7, 8, 36, 11, 13}, {7, 8, 22, 7, 6},   {5, 1, 8, 2, 10},
    {7, 8, 28, 7, 6},   {7, 8, 28, 4, 7},   {7, 8, 28, 4, 7},   {7, 8, 28, 4, 7},   {7, 6, 29, 6, 12},
    {7, 1, 29, 10, 4},  {7, 8, 28, 4, 7},   {7, 8, 28, 4, 7},   {5, 1, 8, 2, 10},   {5, 8, 8, 2, 11},
    {5, 8, 8, 2, 11},   {5, 8, 8, 2, 11},   {5, 8, 8, 2, 11},   {5, 8, 8, 2, 11},   {5, 8, 8, 2, 11},
    {5, 8, 8, 2, 11},   {5, 6, 8, 2, 0},    {7, 1, 28, 1, 3},   {7, 1, 28, 1, 3},   {7, 8, 28, 4, 7},
    {7, 8, 28, 4, 7},   {7, 8, 28, 4, 7},   {2, 1, 2, 2, 0},    {7, 1, 28, 1, 3},
};

// Keyed by the set number in RecordShape::set. RecordShapes requires each set number to occur in
// exactly as many records as the set lists modules.
const std::map<int, std::vector<const char*>> kSets = {
    {1, {"AE", "COLOR_PARAM"}},
    {2, {"AF", "ClearZoom"}},
    {3, {"AIAWB_MA", "AIAWB_SA", "Flash_AE", "Flash_AWB", "Flash_Calibration", "P1GGM"}},
    {4, {"LCE", "GMA", "GMA_R3", "DCE", "LTM", "HLR"}},
    {5, {"YNR_LCE_LINK", "YNR_FD"}},
    {6, {"OMC", "HFG", "AD_NR", "SW_MSF"}},
    {7, {"CNR_CCR", "CNR_ABF", "OBC", "OBC_R2", "OBC_R3", "FRZ", "RRZ", "BPC_BPC_R2", "BPC_BPC_R3", "BPC_CT_R2",
         "BPC_CT_R3", "BPC_PDC_R2", "BPC_PDC_R3"}},
    {8, {"BPC_BPC", "BPC_CT", "BPC_PDC"}},
    {9, {"FUS", "ZFUS", "YNR_TBL"}},
    {10, {"MFNR_THRES", "MSNR_THRES", "AIISP_EV"}},
    {11, {"MFNR", "BSS", "AIISP_ISO_FEFM", "AIISP_ISO_SWME", "AIISP_ISO_APU_Part1", "AIISP_ISO_APU_Part2",
          "AIISP_ISO_APU_Part3", "AIISP_ISO_PostSW", "AIISP_ISO_DRC"}},
    {12, {"CCM", "CCM_R3"}},
    {13, {"MSYUV", "AKS"}},
};
// Keyed by record index, not by set number. These are the records whose set is 0, and each names
// the one module it stands for.
const std::map<int, const char*> kSingles = {{2, "AWB"},     {9, "DM"},   {10, "YNR"},    {13, "CNR_CNR"},
                                             {14, "EE"},     {15, "NR3D"}, {21, "LDNR"},  {29, "CA_LTM"},
                                             {32, "COLOR"},  {34, "DSDN"}, {61, "AIISP_LV_Pre"},
                                             {67, "GGM_E2E"}};

// Returns the dimension list for a key count. Seven keys sum to 131 + 10 + 2 + 4 + 14 + 2 + 4 =
// 167 mask bits, five keys to 151 and two keys to 145; any other count falls back to the two-key
// list.
std::vector<int> KeyDims(int keys) {
  if (keys == 7) return {0, 1, 2, 4, 5, 6, 9};
  if (keys == 5) return {0, 1, 4, 6, 9};
  return {0, 5};
}

// Maps the three int16 codes a record points to onto its group size. Any other triple yields -1,
// which matches no expected group size.
int GroupSize(const int16_t* code) {
  if (code[0] == 0 && code[1] == 0 && code[2] == 0) return 1;
  if (code[0] == 0 && code[1] == 0 && code[2] == 1) return 8;
  if (code[0] == 1 && code[1] == 0 && code[2] == 0) return 6;
  if (code[0] == 10 && code[1] == 1 && code[2] == 0) return 60;
  return -1;
}

// The records and items as the HAL reads them (pointers followed in this process).
struct Item {
  // Mask words: each key's field in key order, packed into maskWords 32-bit words.
  std::vector<uint32_t> mask;
  // Entry index as read from the item; scenario indexes kScenarioNames.
  int entry;
  int scenario;
};
struct Record {
  int keyCount;
  std::vector<int> keys;
  int group;
  uint32_t maskWords;
  std::vector<Item> items;
};

class MappingHeader : public ::testing::Test {
 protected:
  // Reads the 600-byte header and follows every pointer in it. Each target range is checked with
  // Inside before it is read, so reads stay in ranges that dladdr resolves to this library.
  void SetUp() override {
    ASSERT_NE(Library(), nullptr) << dlerror();
    h_ = Fetch(10, 600);
    ASSERT_EQ(h_.size(), 600u);
    Dl_info info;
    ASSERT_NE(dladdr(Symbol("getDefaultDataFunc"), &info), 0);
    // base_ is the load base of the object holding getDefaultDataFunc, and Inside compares every
    // range against it.
    base_ = info.dli_fbase;
    // The 8 bytes at 592, the last in the header, point to 31 names of 64 bytes each.
    ASSERT_TRUE(Inside(Ptr(h_.data() + 592), 31 * 64));
    // Record pointers sit at 32 + 8r, so 69 of them fill bytes 32 to 584, where the scenario count
    // follows.
    for (int r = 0; r < 69; ++r) {
      const uint8_t* rec = Ptr(h_.data() + 32 + 8 * r);
      ASSERT_TRUE(Inside(rec, 40)) << r;
      // A record is 40 bytes: a zero u16, the u16 key count, a zero u32, pointers to the key list
      // (at 8) and the group code (at 16), the item count (at 24), the mask word count (at 28) and
      // the item array pointer (at 32).
      Record out;
      ASSERT_EQ(Load16(rec), 0) << r;
      out.keyCount = Load16(rec + 2);
      ASSERT_EQ(Load32(rec + 4), 0u) << r;
      const uint8_t* keys = Ptr(rec + 8);
      ASSERT_TRUE(Inside(keys, 2 * out.keyCount)) << r;
      for (int k = 0; k < out.keyCount; ++k) out.keys.push_back(static_cast<int16_t>(Load16(keys + 2 * k)));
      const uint8_t* code = Ptr(rec + 16);
      ASSERT_TRUE(Inside(code, 6)) << r;
      int16_t c[3];
      memcpy(c, code, 6);
      out.group = GroupSize(c);
      const uint32_t count = Load32(rec + 24);
      out.maskWords = Load32(rec + 28);
      const uint8_t* items = Ptr(rec + 32);
      ASSERT_TRUE(Inside(items, 16 * count)) << r;
      // Items are 16 bytes each: a mask pointer, a u16 entry at 8, a u16 scenario at 10 and a zero
      // u32 at 12.
      for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* it = items + 16 * i;
        Item item;
        const uint8_t* mask = Ptr(it);
        ASSERT_TRUE(Inside(mask, 4 * out.maskWords)) << r << "/" << i;
        for (uint32_t w = 0; w < out.maskWords; ++w) item.mask.push_back(Load32(mask + 4 * w));
        item.entry = Load16(it + 8);
        item.scenario = Load16(it + 10);
        ASSERT_EQ(Load32(it + 12), 0u);
        out.items.push_back(item);
      }
      records_.push_back(out);
    }
  }

  // Both loaders assemble little-endian values byte by byte, so they work on any alignment and
  // host byte order.
  static uint16_t Load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
  static uint32_t Load32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
  }
  // Reads an 8-byte little-endian address. The header holds addresses of the loaded library, so it
  // only makes sense after the library is loaded in this process.
  static const uint8_t* Ptr(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(v));
  }
  // The whole range lies in this library's mapping.
  bool Inside(const uint8_t* p, size_t len) const {
    if (p == nullptr) return false;
    Dl_info a, b;
    // Only the first and last bytes are resolved with dladdr; for a zero length both are p itself.
    if (dladdr(p, &a) == 0 || dladdr(p + (len > 0 ? len - 1 : 0), &b) == 0) return false;
    return a.dli_fbase == base_ && b.dli_fbase == base_;
  }

  // Values of one key dimension's field in a mask.
  std::vector<int> Field(const Record& r, const Item& it, int keyIndex) const {
    // The field's first bit is the sum of the earlier keys' sizes. In a 7-key record, key 1 starts
    // at bit 131, key 3 (dimension 4) at bit 143 and key 6 (dimension 9) at bit 163. The returned
    // values ascend.
    int pos = 0;
    for (int k = 0; k < keyIndex; ++k) pos += kDimSizes[r.keys[k]];
    std::vector<int> v;
    for (int x = 0; x < kDimSizes[r.keys[keyIndex]]; ++x) {
      const int b = pos + x;
      if ((it.mask[b / 32] >> (b % 32)) & 1u) v.push_back(x);
    }
    return v;
  }

  // The consumer's lookup: the entry of the item that applies, or -1.
  int Lookup(int record, int scenario, const std::vector<int>& values) const {
    // Items are tried in stored order, and the first item of the scenario whose bit is set for
    // every key wins. values[k] is not range-checked and must be below its dimension size. For
    // example, record 2 with {35, 4, 1, 2, 0, 1, 3} tests bits 35, 135, 142, 145, 147, 162 and
    // 166.
    const Record& r = records_[record];
    for (const Item& it : r.items) {
      if (it.scenario != scenario) continue;
      int pos = 0;
      bool all = true;
      for (size_t k = 0; k < r.keys.size(); ++k) {
        const int b = pos + values[k];
        all = all && ((it.mask[b / 32] >> (b % 32)) & 1u);
        pos += kDimSizes[r.keys[k]];
      }
      if (all) return it.entry;
    }
    return -1;
  }

  // h_ is the raw header, base_ the library load base, and records_ the 69 parsed records, indexed
  // like kRecords.
  std::vector<uint8_t> h_;
  const void* base_ = nullptr;
  std::vector<Record> records_;
};

TEST_F(MappingHeader, FixedFields) {
  // Header bytes 0 to 31 hold the 16 dimension sizes as int16.
  for (int d = 0; d < 16; ++d) EXPECT_EQ(I16(h_, 2 * d), kDimSizes[d]);
  // The count at 584 matches the 31 names; the word at 588 must be zero.
  EXPECT_EQ(U32(h_, 584), 31u);
  EXPECT_EQ(U32(h_, 588), 0u);
  const auto* names = Ptr(h_.data() + 592);
  for (int s = 0; s < 31; ++s) {
    const char* n = reinterpret_cast<const char*>(names + 64 * s);
    EXPECT_STREQ(n, kScenarioNames[s]);
    // Every byte after the name up to the end of its 64-byte slot must be zero.
    for (size_t i = strlen(kScenarioNames[s]); i < 64; ++i) ASSERT_EQ(n[i], 0);
  }
}

TEST_F(MappingHeader, RecordShapes) {
  size_t total = 0;
  for (int r = 0; r < 69; ++r) {
    SCOPED_TRACE(r);
    const RecordShape& want = kRecords[r];
    const Record& rec = records_[r];
    EXPECT_EQ(rec.keyCount, want.keys);
    EXPECT_EQ(rec.keys, KeyDims(want.keys));
    EXPECT_EQ(rec.group, want.group);
    EXPECT_EQ(static_cast<int>(rec.items.size()), want.items);
    // Seven keys give 167 bits, and (167 + 31) / 32 = 6 mask words; 151 and 145 bits each give 5
    // words.
    int bits = 0;
    for (int d : rec.keys) bits += kDimSizes[d];
    EXPECT_EQ(rec.maskWords, static_cast<uint32_t>((bits + 31) / 32));
    EXPECT_EQ(bits, want.keys == 7 ? 167 : want.keys == 5 ? 151 : 145);
    total += rec.items.size();
    // The module(s) this record can stand for have exactly groups x group size entries.
    std::vector<const char*> modules;
    // Set 0 looks up the record index in kSingles. Any other set lists several modules that must
    // all share this record's shape.
    if (want.set == 0) modules.push_back(kSingles.at(r));
    else modules = kSets.at(want.set);
    for (const char* m : modules) {
      const FamilyShape* f = FindFamily(m);
      ASSERT_NE(f, nullptr) << m;
      // For example, record 32 has 6 groups of 60, so COLOR must have 360 entries, with a group
      // size of 60.
      EXPECT_EQ(f->entries, static_cast<uint32_t>(want.groups * want.group)) << m;
      EXPECT_EQ(f->group, static_cast<uint32_t>(want.group)) << m;
    }
  }
  // Sum of the item counts over all 69 records.
  EXPECT_EQ(total, 1913u);
  // Each module of a set gets one record of the set.
  for (const auto& s : kSets) {
    // Set 7, for example, lists 13 modules and so must appear in exactly 13 records.
    int n = 0;
    for (const RecordShape& want : kRecords) n += want.set == s.first;
    EXPECT_EQ(n, static_cast<int>(s.second.size())) << s.first;
  }
}

TEST_F(MappingHeader, ItemsCoverGroupsWithoutOverlap) {
  for (int r = 0; r < 69; ++r) {
    SCOPED_TRACE(r);
    const Record& rec = records_[r];
    std::set<int> groups;
    int lastScenario = -1;
    for (size_t i = 0; i < rec.items.size(); ++i) {
      const Item& it = rec.items[i];
      // Entries point at group starts, so entry / group is the group index.
      EXPECT_EQ(it.entry % rec.group, 0);
      groups.insert(it.entry / rec.group);
      // Items are sorted by scenario. AwbRecordItemsExactly relies on this order when it walks its
      // std::map.
      EXPECT_GE(it.scenario, lastScenario);
      lastScenario = it.scenario;
      EXPECT_LT(it.scenario, 29);  // nothing for UserDefine and Mismatch
      // every field has a bit; nothing behind the last field
      for (size_t k = 0; k < rec.keys.size(); ++k) EXPECT_FALSE(Field(rec, it, static_cast<int>(k)).empty());
      int bits = 0;
      for (int d : rec.keys) bits += kDimSizes[d];
      // Bits past the last field, up to the end of the last mask word, must be clear; in a 7-key
      // record these are bits 167 to 191.
      for (uint32_t b = bits; b < 32 * rec.maskWords; ++b) EXPECT_EQ((it.mask[b / 32] >> (b % 32)) & 1u, 0u);
      // Items of one scenario never overlap: some field of any two is disjoint.
      for (size_t j = 0; j < i; ++j) {
        const Item& o = rec.items[j];
        if (o.scenario != it.scenario) continue;
        bool disjoint = false;
        // Two items overlap only if every field shares a value. One empty intersection keeps them
        // apart, and that keeps Lookup's first-match result independent of item order.
        for (size_t k = 0; k < rec.keys.size() && !disjoint; ++k) {
          const auto a = Field(rec, it, static_cast<int>(k));
          const auto b = Field(rec, o, static_cast<int>(k));
          std::vector<int> both;
          std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
          disjoint = both.empty();
        }
        EXPECT_TRUE(disjoint) << "items " << j << " and " << i;
      }
    }
    // The groups the items reach must be exactly 0 to groups - 1, with none missing and none
    // beyond.
    std::set<int> expect;
    for (int g = 0; g < kRecords[r].groups; ++g) expect.insert(g);
    EXPECT_EQ(groups, expect);
  }
}

TEST_F(MappingHeader, ScenarioRulesOfTheKeyDimensions) {
  // Record indices that may carry P1_YUV (scenario 21) items, and must carry at least one.
  const std::set<int> p1yuv = {6, 7, 8, 9, 30, 35, 36, 37, 49, 50};
  auto range = [](int a, int b) {
    std::vector<int> v;
    for (int x = a; x <= b; ++x) v.push_back(x);
    return v;
  };
  // Gives the expected field of dimension d under scenario s; any dimension or scenario not listed
  // takes the full range 0 to size - 1. For example, dimension 5 under scenarios 24 and 25 allows
  // only 13.
  auto rule = [&](int d, int s) -> std::vector<int> {
    auto in = [s](std::initializer_list<int> l) { return std::find(l.begin(), l.end(), s) != l.end(); };
    std::vector<int> full = range(0, kDimSizes[d] - 1);
    switch (d) {
      case 1:
        if (in({1, 3})) return {0};
        if (in({0, 2, 5, 8, 19, 20, 22, 23, 26})) return {1};
        if (in({6, 9, 11})) return {2};
        if (in({4, 7, 10})) return {0, 3};
        if (s == 27) return {0, 5, 6, 7, 8, 9};
        if (s == 28) return {2, 3, 4};
        return full;
      case 2: return (s >= 4 && s <= 13) || in({19, 20}) ? std::vector<int>{0} : full;
      case 4:
        if (in({0, 1, 2, 3, 5, 8})) return {0, 3};
        if (in({14, 17})) return {0};
        if (in({18, 19, 20})) return {1, 2};
        return full;
      case 5: return in({24, 25}) ? std::vector<int>{13} : full;
      case 6:
        if (in({0, 1, 4, 5, 6, 19})) return {0};
        if (in({2, 3, 7, 8, 9, 12, 13, 20})) return {1};
        return full;
      case 9:
        if (in({0, 1, 2, 3, 5, 8, 19, 20})) return {0};
        if (in({22, 23})) return {1, 2};
        return full;
    }
    return full;
  };
  // Allowed dimension-0 values for the capture-like scenarios 0 to 3 and 22: 2 to 19, 80 to 89,
  // 100, 101 and 120. The list is built in ascending order because std::includes needs sorted
  // input, and Field also returns ascending values.
  std::vector<int> capture = range(2, 19);
  for (int x : range(80, 89)) capture.push_back(x);
  for (int x : {100, 101, 120}) capture.push_back(x);
  for (int r = 0; r < 69; ++r) {
    SCOPED_TRACE(r);
    const Record& rec = records_[r];
    for (const Item& it : rec.items) {
      if (it.scenario == 21) {
        EXPECT_TRUE(p1yuv.count(r)) << "P1_YUV item";
      }
      // Key 0 is skipped here because its values follow no fixed rule; only the capture subset
      // below constrains it.
      for (size_t k = 1; k < rec.keys.size(); ++k) {
        EXPECT_EQ(Field(rec, it, static_cast<int>(k)), rule(rec.keys[k], it.scenario))
            << "scenario " << it.scenario << " dim " << rec.keys[k];
      }
      const auto d0 = Field(rec, it, 0);
      if (it.scenario <= 3 || it.scenario == 22) {
        EXPECT_TRUE(std::includes(capture.begin(), capture.end(), d0.begin(), d0.end()));
      }
    }
  }
  // Each listed record must actually contain a scenario 21 item.
  for (int r : p1yuv) {
    bool has = false;
    for (const Item& it : records_[r].items) has = has || it.scenario == 21;
    EXPECT_TRUE(has) << r;
  }
}

TEST_F(MappingHeader, AwbRecordItemsExactly) {
  const Record& rec = records_[2];
  ASSERT_EQ(rec.items.size(), 28u);
  // Six mask words, the count that 167 bits need.
  const std::vector<uint32_t> first = {0x000FFFFC, 0x00000000, 0x03FF0000, 0x01000030, 0xFFFCE010, 0x0000000B};
  EXPECT_EQ(rec.items[0].mask, first);
  // Keyed by scenario. std::map iterates keys in ascending order, which matches the items' sorted
  // scenarios, with one item per scenario and none for 21.
  const std::map<int, int> entries = {{0, 0},  {1, 1},  {2, 0},  {3, 1},  {4, 1},  {5, 0},  {6, 2},
                                      {7, 1},  {8, 0},  {9, 2},  {10, 1}, {11, 2}, {12, 3}, {13, 3},
                                      {14, 3}, {15, 4}, {16, 4}, {17, 4}, {18, 0}, {19, 0}, {20, 0},
                                      {22, 0}, {23, 1}, {24, 1}, {25, 1}, {26, 0}, {27, 1}, {28, 1}};
  size_t i = 0;
  for (const auto& e : entries) {
    ASSERT_LT(i, rec.items.size());
    EXPECT_EQ(rec.items[i].scenario, e.first);
    EXPECT_EQ(rec.items[i].entry, e.second) << e.first;
    ++i;
  }
  // Spot values of the table, read back through the consumer's lookup.
  EXPECT_EQ(Lookup(2, 18, {35, 4, 1, 2, 0, 1, 3}), 0);
  EXPECT_EQ(Lookup(2, 18, {35, 4, 1, 0, 0, 1, 3}), -1);   // dim 4 only 1-2
  // The dimension-0 value 121 lies in scenario 14's field and 40 does not, so only the first call
  // finds group 3.
  EXPECT_EQ(Lookup(2, 14, {121, 9, 1, 0, 13, 1, 3}), 3);
  EXPECT_EQ(Lookup(2, 14, {40, 9, 1, 0, 13, 1, 3}), -1);
  // Scenarios 24 and 25 accept dimension 5 only at 13, so 12 finds nothing.
  EXPECT_EQ(Lookup(2, 24, {60, 0, 0, 0, 13, 0, 0}), 1);
  EXPECT_EQ(Lookup(2, 24, {60, 0, 0, 0, 12, 0, 0}), -1);
  // Scenario 27 allows dimension 1 values {0, 5 to 9}, so 7 matches and 4 does not.
  EXPECT_EQ(Lookup(2, 27, {130, 7, 1, 3, 5, 1, 2}), 1);
  EXPECT_EQ(Lookup(2, 27, {130, 4, 1, 3, 5, 1, 2}), -1);
  EXPECT_EQ(Lookup(2, 21, {102, 0, 0, 0, 0, 0, 0}), -1);  // no P1_YUV item here
  // ItemsCoverGroupsWithoutOverlap keeps scenarios below 29, so Lookup finds no item for scenario
  // 29 in any record.
  for (int r = 0; r < 69; ++r) {
    std::vector<int> zeros(records_[r].keys.size(), 0);
    EXPECT_EQ(Lookup(r, 29, zeros), -1);  // UserDefine finds no entry
  }
}

TEST_F(MappingHeader, DmAndGgmRecords) {
  const Record& dm = records_[9];
  // capture holds scenario 0 (Scene_Capture) items and hdr holds scenario 14 (HDR_Capture) items.
  std::vector<const Item*> capture, hdr;
  for (const Item& it : dm.items) {
    if (it.scenario == 0) capture.push_back(&it);
    if (it.scenario == 14) hdr.push_back(&it);
  }
  ASSERT_EQ(capture.size(), 3u);
  ASSERT_EQ(hdr.size(), 2u);
  auto range = [](std::initializer_list<std::pair<int, int>> l) {
    std::vector<int> v;
    for (auto p : l) {
      for (int x = p.first; x <= p.second; ++x) v.push_back(x);
    }
    return v;
  };
  EXPECT_EQ(Field(dm, *capture[0], 0), range({{2, 3}, {5, 19}, {80, 81}, {83, 89}, {101, 101}}));
  EXPECT_EQ(capture[0]->entry, 0);
  EXPECT_EQ(Field(dm, *capture[1], 0), std::vector<int>{4});
  // DM groups hold 8 entries, so entries 0, 8 and 16 are groups 0, 1 and 2.
  EXPECT_EQ(capture[1]->entry, 8);
  EXPECT_EQ(Field(dm, *capture[2], 0), (std::vector<int>{82, 100, 120}));
  EXPECT_EQ(capture[2]->entry, 16);
  // the other fields equal those of the AWB record's first item
  for (const Item* it : capture) {
    for (int k = 1; k < 7; ++k) EXPECT_EQ(Field(dm, *it, k), Field(records_[2], records_[2].items[0], k));
  }
  EXPECT_EQ(Field(dm, *hdr[0], 0), range({{36, 39}, {107, 116}, {119, 119}}));
  EXPECT_EQ(hdr[0]->entry, 0);
  EXPECT_EQ(Field(dm, *hdr[1], 0), (std::vector<int>{117, 118, 121}));
  // Entry 64 is group 8, with 8 entries per group.
  EXPECT_EQ(hdr[1]->entry, 64);

  // Record 67 has two keys, dimensions 0 and 5, so field 1 is dimension 5, fixed at 13 for
  // scenarios 24 and 25.
  const Record& ggm = records_[67];
  ASSERT_EQ(ggm.items.size(), 2u);
  EXPECT_EQ(ggm.items[0].scenario, 24);
  EXPECT_EQ(ggm.items[0].entry, 0);
  EXPECT_EQ(Field(ggm, ggm.items[0], 0), range({{21, 25}, {60, 60}}));
  EXPECT_EQ(Field(ggm, ggm.items[0], 1), std::vector<int>{13});
  EXPECT_EQ(ggm.items[1].scenario, 25);
  EXPECT_EQ(ggm.items[1].entry, 1);
  EXPECT_EQ(Field(ggm, ggm.items[1], 0), range({{21, 25}, {61, 61}}));
  EXPECT_EQ(Field(ggm, ggm.items[1], 1), std::vector<int>{13});
}

// Items are compared in stored order, so the same items in a different order count as different.
bool SameItems(const Record& a, const Record& b) {
  if (a.items.size() != b.items.size()) return false;
  for (size_t i = 0; i < a.items.size(); ++i) {
    if (a.items[i].mask != b.items[i].mask || a.items[i].entry != b.items[i].entry ||
        a.items[i].scenario != b.items[i].scenario) {
      return false;
    }
  }
  return true;
}

TEST_F(MappingHeader, RecordsSharingItemData) {
  // Within each list, every record's items must equal those of the list's first record.
  const std::vector<std::vector<int>> same = {
      {3, 4, 5, 62, 63, 68}, {6, 7, 8, 36, 37, 50}, {11, 12}, {30, 49}, {16, 45}, {41, 43}, {22, 23},
      {17, 39, 40, 46, 47, 48, 51, 52, 64, 65, 66}, {18, 19, 20}, {24, 25}, {54, 55, 56, 57, 58, 59, 60}};
  for (const auto& group : same) {
    for (int r : group) EXPECT_TRUE(SameItems(records_[group[0]], records_[r])) << group[0] << " vs " << r;
  }
  // Records 31 and 32 give each scenario the group of records 30 and 49, which add scenario 21.
  for (int r : {31, 32}) {
    const Record& rec = records_[r];
    const Record& ccm = records_[30];
    // Record 30 has the extra scenario 21 item.
    EXPECT_EQ(ccm.items.size(), rec.items.size() + 1);
    for (const Item& it : rec.items) {
      for (const Item& c : ccm.items) {
        if (c.scenario == it.scenario) {
          // Group indices are compared rather than entries because the group sizes differ: 6 for
          // record 30, 1 for record 31 and 60 for record 32.
          EXPECT_EQ(c.entry / ccm.group, it.entry / rec.group) << r;
        }
      }
    }
    for (const Item& it : rec.items) EXPECT_NE(it.scenario, 21);
  }
}

}  // namespace
