// Test-side "HAL": loads libkestrelcam_params.so with dlopen, resolves its entry points by
// name, captures its log lines, and holds its own table of the module families (kept here,
// independent of the library's own constants).
#pragma once

#include <dlfcn.h>
#include <stdint.h>
#include <string.h>

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "XlqTestPaths.h"
#include "platform/testing/PlatformTestHooks.h"

namespace tuningtest {

using GetDefaultDataFn = int (*)(int type, void* dest, unsigned int size);
using GetFlickerParaFn = int (*)(int mode, int binRatio, void* output);
using GetDefaultDataFuncFn = GetDefaultDataFn (*)(int sensorType);
using GetFlickerParaFuncFn = GetFlickerParaFn (*)(int sensorType);

// The path is compiled in through XlqTestPaths.h.
inline const char* LibraryPath() { return KESTRELCAM_PARAMS_PATH; }

// The library, loaded once per process (the loader keeps it for the process's lifetime).
inline void* Library() {
  // A function-local static, so dlopen runs once and its result is kept, null included. RTLD_NOW
  // resolves every symbol at load time, so missing dependencies fail here rather than at the first
  // call. RTLD_LOCAL keeps the library's symbols out of lookups by other modules.
  static void* handle = dlopen(LibraryPath(), RTLD_NOW | RTLD_LOCAL);
  return handle;
}

// Null when the library did not load or the name is not exported.
inline void* Symbol(const char* name) {
  void* lib = Library();
  return lib != nullptr ? dlsym(lib, name) : nullptr;
}

// Offset from the load base of a symbol of the library's full symbol table (also for
// symbols that are not exported); 0 when not found.
inline uint64_t LocalSymbolOffset(const std::string& name) {
  // Runs nm on the library file and reads all of its output. A line such as "0000000000012340 T
  // name" yields 0x12340, with the first field parsed as hex. The key " name\n" matches only a
  // whole last field, so a symbol like foo_name does not match. An nm run that prints nothing also
  // gives 0.
  std::string out;
  FILE* p = popen((std::string("nm ") + LibraryPath()).c_str(), "r");
  if (p == nullptr) return 0;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  const std::string key = " " + name + "\n";
  const size_t at = out.find(key);
  if (at == std::string::npos) return 0;
  // Backing up to the newline before the match finds the start of the line; with no newline, the
  // match is on the first line.
  const size_t lineStart = out.rfind('\n', at);
  const size_t from = lineStart == std::string::npos ? 0 : lineStart + 1;
  return std::stoull(out.substr(from, out.find(' ', from) - from), nullptr, 16);
}

// getDefaultDataFunc is called with sensor type 0 and returns the function that fills structures.
// The result is null if either the lookup or the call yields nothing.
inline GetDefaultDataFn RawGetDefaultData() {
  auto f = reinterpret_cast<GetDefaultDataFuncFn>(Symbol("getDefaultDataFunc"));
  return f != nullptr ? f(0) : nullptr;
}

inline GetFlickerParaFn RawGetFlickerPara() {
  // The same two-step lookup for the flicker entry point, also with sensor type 0.
  auto f = reinterpret_cast<GetFlickerParaFuncFn>(Symbol("getFlickerParaFunc"));
  return f != nullptr ? f(0) : nullptr;
}

// One whole structure of a data type, copied through the HAL path; empty on refusal.
inline std::vector<uint8_t> Fetch(int type, unsigned int size) {
  // Any non-zero return from the library counts as refusal. A size of 0 also gives an empty
  // vector, so an empty result cannot tell the two cases apart.
  std::vector<uint8_t> out(size);
  GetDefaultDataFn f = RawGetDefaultData();
  if (f == nullptr || f(type, out.data(), size) != 0) return {};
  return out;
}

// Assembles a little-endian value whatever the host order. b must hold off + 4 bytes, since no
// bound is checked; bytes 78 56 34 12 give 0x12345678.
inline uint32_t U32(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b[off]) | (static_cast<uint32_t>(b[off + 1]) << 8) |
         (static_cast<uint32_t>(b[off + 2]) << 16) | (static_cast<uint32_t>(b[off + 3]) << 24);
}
// The same bits read as two's-complement signed, so 0xFFFFFFFF becomes -1.
inline int32_t I32(const std::vector<uint8_t>& b, size_t off) { return static_cast<int32_t>(U32(b, off)); }
inline uint16_t U16(const std::vector<uint8_t>& b, size_t off) {
  // Both bytes are promoted to int before the shift, so the high byte is not lost.
  return static_cast<uint16_t>(b[off] | (b[off + 1] << 8));
}
inline int16_t I16(const std::vector<uint8_t>& b, size_t off) { return static_cast<int16_t>(U16(b, off)); }
inline uint64_t U64(const std::vector<uint8_t>& b, size_t off) {
  // Low word first: the four bytes at off, then the four at off + 4.
  return static_cast<uint64_t>(U32(b, off)) | (static_cast<uint64_t>(U32(b, off + 4)) << 32);
}
inline double F64(const std::vector<uint8_t>& b, size_t off) {
  const uint64_t bits = U64(b, off);
  double d;
  // memcpy moves the bit pattern into a double without breaking aliasing rules.
  memcpy(&d, &bits, sizeof(d));
  return d;
}

// Checks the half-open range [from, to); an empty range counts as all zero.
inline bool AllZero(const std::vector<uint8_t>& b, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// --- Log capture ---------------------------------------------------------------------------
struct LogLine {
  int prio;
  std::string tag;
  std::string msg;
};

class LogCapture {
 public:
  // Hook gets this object as its user pointer, so the object must stay in place while registered.
  // Its std::mutex member already makes the class non-copyable and non-movable. The destructor
  // hands null to PlatformLogSetHook.
  LogCapture() { PlatformLogSetHook(&LogCapture::Hook, this); }
  ~LogCapture() { PlatformLogSetHook(nullptr, nullptr); }
  // Returns a copy taken under the lock, so the caller can inspect the lines while logging goes
  // on.
  std::vector<LogLine> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  // The lock serialises calls from any thread that logs. A null tag or message is stored as an
  // empty string, because a std::string cannot be built from a null pointer.
  static void Hook(int prio, const char* tag, const char* msg, void* user) {
    auto* self = static_cast<LogCapture*>(user);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.push_back({prio, tag != nullptr ? tag : "", msg != nullptr ? msg : ""});
  }
  std::mutex mutex_;
  std::vector<LogLine> lines_;
};

// --- Module families: entry size, entries, first table numbers, group, data type ------------
struct FamilyShape {
  const char* name;
  // Bytes per entry.
  uint32_t entrySize;
  // Total entries across all tables of the family.
  uint32_t entries;
  std::vector<uint32_t> tableFirsts;  // NNNN of the tables in order
  uint32_t group;
  int dataType;
};

// Inclusive at both ends: Steps(0, 88, 8) gives the 12 values 0, 8, ..., 88, and Steps(0, 30, 6)
// gives the six values 0, 6, ..., 30.
inline std::vector<uint32_t> Steps(uint32_t first, uint32_t last, uint32_t step) {
  std::vector<uint32_t> v;
  for (uint32_t x = first; x <= last; x += step) v.push_back(x);
  return v;
}

inline const std::vector<FamilyShape>& Families() {
  // Built once, on first use. Each table holds entries from its first number up to the next
  // table's first, and the last table up to entries. For example, DM's 12 tables of 8 make 96, and
  // YNR's table at 16 holds 16 entries while its last table, at 168, holds 8.
  static const std::vector<FamilyShape> f = {
      {"DM", 96, 96, Steps(0, 88, 8), 8, 0},
      {"YNR", 208, 176, {0, 8, 16, 32, 48, 56, 64, 80, 88, 96, 104, 112, 120, 128, 136, 152, 160, 168}, 8, 0},
      {"YNR_LCE_LINK", 72, 72, Steps(0, 64, 8), 8, 0},
      {"YNR_FD", 160, 72, Steps(0, 64, 8), 8, 0},
      {"CNR_CNR", 116, 104, {0, 8, 24, 32, 40, 56, 64, 72, 80, 88, 96}, 8, 0},
      {"EE", 136, 144, Steps(0, 136, 8), 8, 0},
      {"NR3D", 132, 256, {0, 8, 16, 24, 64, 72, 112, 120, 160, 200, 208, 248}, 8, 0},
      {"OBC", 76, 32, Steps(0, 24, 8), 8, 0},
      {"BPC_BPC", 72, 48, Steps(0, 40, 8), 8, 0},
      {"BPC_CT", 12, 48, Steps(0, 40, 8), 8, 0},
      {"BPC_PDC", 76, 48, Steps(0, 40, 8), 8, 0},
      {"BPC_BPC_R3", 72, 32, Steps(0, 24, 8), 8, 0},
      {"BPC_CT_R3", 12, 32, Steps(0, 24, 8), 8, 0},
      {"BPC_PDC_R3", 76, 32, Steps(0, 24, 8), 8, 0},
      {"LDNR", 124, 64, Steps(0, 56, 8), 8, 0},
      {"CNR_CCR", 48, 32, Steps(0, 24, 8), 8, 0},
      {"CNR_ABF", 40, 32, Steps(0, 24, 8), 8, 0},
      {"FUS", 8, 16, Steps(0, 8, 8), 8, 0},
      {"ZFUS", 16, 16, Steps(0, 8, 8), 8, 0},
      {"YNR_TBL", 1024, 16, Steps(0, 8, 8), 8, 0},
      {"OMC", 4, 56, Steps(0, 48, 8), 8, 0},
      {"AKS", 4, 88, Steps(0, 80, 8), 8, 0},
      {"FRZ", 24, 32, Steps(0, 24, 8), 8, 0},
      {"RRZ", 28, 32, Steps(0, 24, 8), 8, 0},
      {"MSYUV", 832, 88, Steps(0, 80, 8), 8, 0},
      {"OBC_R2", 76, 32, Steps(0, 24, 8), 8, 0},
      {"OBC_R3", 76, 32, Steps(0, 24, 8), 8, 0},
      {"BPC_BPC_R2", 72, 32, Steps(0, 24, 8), 8, 0},
      {"BPC_CT_R2", 12, 32, Steps(0, 24, 8), 8, 0},
      {"BPC_PDC_R2", 76, 32, Steps(0, 24, 8), 8, 0},
      {"CCM", 376, 36, Steps(0, 30, 6), 6, 0},
      {"CCM_R3", 376, 36, Steps(0, 30, 6), 6, 0},
      {"COLOR_PARAM", 32, 6, Steps(0, 5, 1), 1, 0},
      {"COLOR", 644, 360, Steps(0, 300, 60), 60, 0},
      {"GMA", 3384, 10, Steps(0, 9, 1), 1, 0},
      {"GMA_R3", 3384, 10, Steps(0, 9, 1), 1, 0},
      {"GGM_E2E", 2052, 2, Steps(0, 1, 1), 1, 0},
      {"LCE", 4816, 10, Steps(0, 9, 1), 1, 0},
      {"DCE", 3804, 10, Steps(0, 9, 1), 1, 0},
      {"LTM", 1748, 10, Steps(0, 9, 1), 1, 0},
      {"HLR", 312, 10, Steps(0, 9, 1), 1, 0},
      {"AE", 77528, 6, Steps(0, 5, 1), 1, 1},
      {"AWB", 14424, 5, Steps(0, 4, 1), 1, 1},
      {"AIAWB_MA", 4336, 1, {0}, 1, 1},
      {"AIAWB_SA", 8008, 1, {0}, 1, 1},
      {"P1GGM", 1684, 1, {0}, 1, 1},
      {"AF", 15148, 4, Steps(0, 3, 1), 1, 3},
      {"Flash_AE", 452, 1, {0}, 1, 5},
      {"Flash_AWB", 364, 1, {0}, 1, 5},
      {"MSNR_THRES", 12, 2, Steps(0, 1, 1), 1, 11},
      {"MFNR", 512, 16, Steps(0, 8, 8), 8, 11},
      {"MFNR_THRES", 12, 2, Steps(0, 1, 1), 1, 11},
      {"ClearZoom", 11084, 4, Steps(0, 3, 1), 1, 11},
      {"DSDN", 32, 40, Steps(0, 32, 8), 8, 11},
      {"CA_LTM", 6548, 13, Steps(0, 12, 1), 1, 11},
      {"HFG", 116, 56, Steps(0, 48, 8), 8, 11},
      {"BSS", 416, 16, Steps(0, 8, 8), 8, 11},
      {"AIISP_EV", 188, 2, Steps(0, 1, 1), 1, 11},
      {"AIISP_LV_Pre", 100, 12, Steps(0, 6, 6), 6, 11},
      {"AIISP_ISO_FEFM", 32, 16, Steps(0, 8, 8), 8, 11},
      {"AIISP_ISO_SWME", 68, 16, Steps(0, 8, 8), 8, 11},
      {"AIISP_ISO_APU_Part1", 120, 16, Steps(0, 8, 8), 8, 11},
      {"AIISP_ISO_APU_Part2", 120, 16, Steps(0, 8, 8), 8, 11},
      {"AIISP_ISO_APU_Part3", 120, 16, Steps(0, 8, 8), 8, 11},
      {"AIISP_ISO_PostSW", 40, 16, Steps(0, 8, 8), 8, 11},
      {"AIISP_ISO_DRC", 248, 16, Steps(0, 8, 8), 8, 11},
      {"AD_NR", 44, 56, Steps(0, 48, 8), 8, 11},
      {"SW_MSF", 292, 56, Steps(0, 48, 8), 8, 11},
      {"Flash_Calibration", 9616, 1, {0}, 1, 13},
  };
  return f;
}

// Matches the exact name. The returned pointer refers into the static table and stays valid for
// the life of the process.
inline const FamilyShape* FindFamily(const std::string& name) {
  for (const FamilyShape& f : Families()) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

// The entry number is zero-padded to four digits, so ("CCM", 6) gives "kestrelcam_CCM_0006".
inline std::string TableName(const char* family, uint32_t first) {
  char buf[96];
  snprintf(buf, sizeof(buf), "kestrelcam_%s_%04u", family, first);
  return buf;
}

// Entries held by table k of a family.
inline uint32_t TableEntries(const FamilyShape& f, size_t k) {
  // k must be less than the number of tables. COLOR's tables at 0, 60, ..., 300, with 360 entries
  // in all, each hold 60.
  const uint32_t end = (k + 1 < f.tableFirsts.size()) ? f.tableFirsts[k + 1] : f.entries;
  return end - f.tableFirsts[k];
}

// Bytes of a family entry, read from the exported table that holds it.
inline const uint8_t* EntryBytes(const FamilyShape& f, uint32_t entry) {
  // Finds the table whose range holds the entry, then steps entrySize bytes per entry from its
  // start. DM entry 13 lies in kestrelcam_DM_0008, 5 x 96 = 480 bytes in. Returns null for an
  // entry past the last table or a symbol that is not found.
  for (size_t k = 0; k < f.tableFirsts.size(); ++k) {
    if (entry >= f.tableFirsts[k] && entry < f.tableFirsts[k] + TableEntries(f, k)) {
      auto* t = static_cast<const uint8_t*>(Symbol(TableName(f.name, f.tableFirsts[k]).c_str()));
      return t != nullptr ? t + static_cast<size_t>(entry - f.tableFirsts[k]) * f.entrySize : nullptr;
    }
  }
  return nullptr;
}

// A module array of a composed structure: offset, entry size, room, entries filled, end.
struct ArrayShape {
  const char* family;
  // Byte offset of the first slot within the structure.
  uint32_t offset;
  uint32_t entrySize;
  // Slots reserved, which may be more than filled.
  uint32_t capacity;
  // Entries expected to hold data; this must equal the family's entries.
  uint32_t filled;
  // Byte offset just past the last slot.
  uint32_t end;
};

// Marks bytes covered by known content; the rest of a structure must be zero.
class Coverage {
 public:
  // One flag per byte, all clear at first.
  explicit Coverage(size_t size) : covered_(size, false) {}
  void Mark(size_t from, size_t to) {
    // Marks the half-open range, clipped to the structure size, so a range running past the end
    // marks only what lies inside.
    for (size_t i = from; i < to && i < covered_.size(); ++i) covered_[i] = true;
  }
  // First non-zero uncovered byte, or SIZE_MAX.
  size_t FirstStrayByte(const std::vector<uint8_t>& b) const {
    // b must be at least as long as the structure. SIZE_MAX means every uncovered byte is zero.
    for (size_t i = 0; i < covered_.size(); ++i) {
      if (!covered_[i] && b[i] != 0) return i;
    }
    return static_cast<size_t>(-1);
  }

 private:
  std::vector<bool> covered_;
};

// Checks every array: filled entries equal the family's tables entry for entry, and the
// rest of the capacity is zero. Marks the filled bytes as covered.
inline ::testing::AssertionResult CheckArrays(const std::vector<uint8_t>& s, const std::vector<ArrayShape>& arrays,
                                              Coverage* cov) {
  // The checks run in order and stop at the first failure, so later arrays stay unmarked. s must
  // hold at least as many bytes as every array's end.
  for (const ArrayShape& a : arrays) {
    const FamilyShape* f = FindFamily(a.family);
    if (f == nullptr) return ::testing::AssertionFailure() << "unknown family " << a.family;
    if (f->entrySize != a.entrySize || f->entries != a.filled) {
      return ::testing::AssertionFailure() << a.family << ": entry size or count differs from the family table";
    }
    // For example, a CCM array at offset 100 with 40 slots must end at 100 + 40 x 376 = 15140.
    if (a.offset + a.capacity * a.entrySize != a.end) {
      return ::testing::AssertionFailure() << a.family << ": offset + capacity x size != end";
    }
    for (size_t k = 0; k < f->tableFirsts.size(); ++k) {
      const std::string name = TableName(f->name, f->tableFirsts[k]);
      const auto* t = static_cast<const uint8_t*>(Symbol(name.c_str()));
      if (t == nullptr) return ::testing::AssertionFailure() << name << " not found";
      // Each table lands at its first entry number times the entry size, so CCM's table 6 begins 6
      // x 376 = 2256 bytes into the array.
      const size_t off = a.offset + static_cast<size_t>(f->tableFirsts[k]) * f->entrySize;
      const size_t len = static_cast<size_t>(TableEntries(*f, k)) * f->entrySize;
      if (memcmp(s.data() + off, t, len) != 0) {
        return ::testing::AssertionFailure() << name << " is not found byte for byte at offset " << off;
      }
    }
    // The tail from the last filled entry to end must be zero. Only the filled part is marked, and
    // the zero tail passes FirstStrayByte anyway.
    const size_t filledEnd = a.offset + static_cast<size_t>(a.filled) * a.entrySize;
    if (!AllZero(s, filledEnd, a.end)) {
      return ::testing::AssertionFailure() << a.family << ": capacity beyond the last entry is not zero";
    }
    if (cov != nullptr) cov->Mark(a.offset, filledEnd);
  }
  return ::testing::AssertionSuccess();
}

// Consecutive arrays with no gap.
inline bool Contiguous(const std::vector<ArrayShape>& arrays) {
  // Each array must start exactly where the previous one ends; zero or one array counts as
  // contiguous.
  for (size_t i = 1; i < arrays.size(); ++i) {
    if (arrays[i].offset != arrays[i - 1].end) return false;
  }
  return true;
}

}  // namespace tuningtest
