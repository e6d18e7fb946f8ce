// The built library file: exported symbol set, table sizes, alignment and read-only
// placement (nm/readelf), its single static initialiser and its NEEDED entries.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <cctype>
#include <set>
#include <sstream>
#include <string>

#include "TuningTestSupport.h"

using namespace tuningtest;

namespace {

// Runs cmd through popen and returns everything it printed on standard output. An empty string
// means the command could not be started or printed nothing. The exit status is discarded.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// One row of nm output: size stays 0 when nm prints no size column, and kind is nm's type letter,
// such as 'T' for global code or 'R'/'r' for read-only data.
struct Sym {
  uint64_t value = 0;
  uint64_t size = 0;
  char kind = '?';
};

// Defined dynamic symbols (the export list) with value, size and kind.
std::map<std::string, Sym> DynamicSymbols() {
  std::map<std::string, Sym> out;
  std::istringstream in(Shell(std::string("nm -D -S --defined-only ") + LibraryPath()));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string a, b, c, d;
    l >> a >> b >> c >> d;
    Sym s;
    // With -S a sized symbol prints four fields, value, size, kind and name, so the second field
    // is the size in hex. Unsized symbols print three fields and land in the next branch.
    if (!d.empty()) {  // value size kind name
      s.value = std::stoull(a, nullptr, 16);
      s.size = std::stoull(b, nullptr, 16);
      s.kind = c[0];
      // Versioned names such as "name@@VER" are stored under the part before '@', so lookups need
      // no version suffix. A later row with the same bare name overwrites an earlier one.
      out[d.substr(0, d.find('@'))] = s;
    } else if (!c.empty()) {  // value kind name (no size)
      s.value = std::stoull(a, nullptr, 16);
      s.kind = b[0];
      out[c.substr(0, c.find('@'))] = s;
    }
  }
  return out;
}

struct Section {
  std::string name;
  uint64_t addr, size;
  std::string flags;
};

// Parses readelf's section header table into name, load address, size and flags, keeping only
// sections whose name starts with '.'.
std::vector<Section> Sections() {
  std::vector<Section> out;
  std::istringstream in(Shell(std::string("readelf -S -W ") + LibraryPath()));
  std::string line;
  // "  [Nr] Name Type Address Off Size ES Flg ..."
  while (std::getline(in, line)) {
    // Only rows carrying a bracketed index "[Nr]" are section rows. Everything after the ']' is
    // split into whitespace fields.
    const size_t close = line.find(']');
    if (line.find('[') == std::string::npos || close == std::string::npos) continue;
    std::istringstream l(line.substr(close + 1));
    std::string name, type, addr, off, size, es, flags;
    l >> name >> type >> addr >> off >> size >> es >> flags;
    // The column-title row and the unnamed null section fail this test, so only named sections
    // with a size field remain.
    if (name.empty() || name[0] != '.' || size.empty()) continue;
    // stoull throws on a non-hex address or size field. Such rows are skipped rather than failing
    // the whole parse.
    try {
      // A section without flags leaves that column blank, so the next token read is the numeric
      // link field. A leading digit is therefore stored as "no flags", an empty string.
      out.push_back({name, std::stoull(addr, nullptr, 16), std::stoull(size, nullptr, 16),
                     (flags.empty() || isdigit(static_cast<unsigned char>(flags[0]))) ? std::string() : flags});
    } catch (...) {
    }
  }
  return out;
}

// Returns the first section whose half-open range [addr, addr + size) contains addr, or nullptr if
// none does. Zero-size sections are never matched, so one sharing a start address cannot shadow
// the real section.
const Section* SectionOf(const std::vector<Section>& secs, uint64_t addr) {
  for (const Section& s : secs) {
    if (s.size > 0 && addr >= s.addr && addr < s.addr + s.size) return &s;
  }
  return nullptr;
}

TEST(ElfExports, ExactlyTheInterfaceSymbols) {
  const auto syms = DynamicSymbols();
  // An empty map means nm printed nothing, for example because the library path is wrong.
  ASSERT_FALSE(syms.empty()) << "nm failed on " << LibraryPath();
  std::set<std::string> expected = {
      "getDefaultDataFunc",
      "getFlickerParaFunc",
      "_ZNK9NSFeature13RAWSensorInfoILj8793ELj0EE17impGetDefaultDataE21CAMERA_DATA_TYPE_ENUMPvj",
      "_ZNK9NSFeature13RAWSensorInfoILj8793ELj0EE17impGetFlickerParaEiiPv",
      "_ZZN9NSFeature13RAWSensorInfoILj8793ELj0EE11getInstanceEvE4inst",
      "_ZGVZN9NSFeature13RAWSensorInfoILj8793ELj0EE11getInstanceEvE4inst",
      "_ZTVN9NSFeature13RAWSensorInfoILj8793ELj0EEE",
  };
  // Each table of each family is expected under the name TableName builds from the family name and
  // that table's first entry index.
  for (const FamilyShape& f : Families()) {
    for (uint32_t first : f.tableFirsts) expected.insert(TableName(f.name, first));
  }
  // Seven fixed interface symbols plus 378 table names. A repeated table name would shrink the set
  // and fail this count.
  ASSERT_EQ(expected.size(), 7u + 378u);
  std::set<std::string> actual;
  for (const auto& s : syms) actual.insert(s.first);
  // The check runs in both directions, so each missing symbol and each extra export is reported by
  // name.
  for (const std::string& e : expected) EXPECT_TRUE(actual.count(e)) << "not exported: " << e;
  for (const std::string& a : actual) EXPECT_TRUE(expected.count(a)) << "exported beyond the interface: " << a;
}

TEST(ElfExports, TablesAreSizedAlignedAndReadOnly) {
  const auto syms = DynamicSymbols();
  const auto secs = Sections();
  ASSERT_FALSE(secs.empty());
  uint64_t total = 0;
  size_t count = 0;
  for (const FamilyShape& f : Families()) {
    for (size_t k = 0; k < f.tableFirsts.size(); ++k) {
      const std::string name = TableName(f.name, f.tableFirsts[k]);
      auto it = syms.find(name);
      ASSERT_NE(it, syms.end()) << name;
      // The expected byte length is the table's entry count times the family's entry size, for
      // example 16 entries of 208 bytes give 3328. nm's reported symbol size must match it
      // exactly.
      const uint64_t len = static_cast<uint64_t>(TableEntries(f, k)) * f.entrySize;
      EXPECT_EQ(it->second.size, len) << name;
      EXPECT_EQ(it->second.value % 4, 0u) << name;
      // 'R' and 'r' are nm's letters for read-only data, global and local.
      EXPECT_TRUE(it->second.kind == 'R' || it->second.kind == 'r') << name;
      const Section* s = SectionOf(secs, it->second.value);
      ASSERT_NE(s, nullptr) << name;
      EXPECT_EQ(s->name, ".rodata") << name;
      // Besides being in .rodata, the containing section must lack readelf's write flag 'W'.
      EXPECT_EQ(s->flags.find('W'), std::string::npos) << name;
      total += len;
      ++count;
    }
  }
  EXPECT_EQ(count, 378u);
  // The sum of every table's byte length across all families.
  EXPECT_EQ(total, 1500680u);
}

TEST(ElfExports, SingletonAndCodeSymbols) {
  const auto syms = DynamicSymbols();
  auto inst = syms.find("_ZZN9NSFeature13RAWSensorInfoILj8793ELj0EE11getInstanceEvE4inst");
  ASSERT_NE(inst, syms.end());
  EXPECT_EQ(inst->second.size, 24u);  // virtual-table pointer and two name pointers
  for (const char* fn : {"getDefaultDataFunc", "getFlickerParaFunc"}) {
    auto it = syms.find(fn);
    ASSERT_NE(it, syms.end());
    // 'T' is a global symbol in the text section, so both entry points are exported code.
    EXPECT_EQ(it->second.kind, 'T') << fn;
  }
  // No run-time type information is emitted.
  const std::string all = Shell(std::string("nm ") + LibraryPath());
  // _ZTI and _ZTS are the Itanium C++ ABI prefixes of type-info objects and type-name strings. The
  // full symbol table, not only the dynamic one, must contain neither.
  EXPECT_EQ(all.find("_ZTI"), std::string::npos);
  EXPECT_EQ(all.find("_ZTS"), std::string::npos);
}

TEST(ElfExports, OneStaticInitialiserAndNoDestructorRegistration) {
  // Map .init_array entries to the local symbols they point at.
  const std::string relocs = Shell(std::string("readelf -r -W ") + LibraryPath());
  const auto secs = Sections();
  // If there is no .init_array section, initSize stays 0 and the assertion below stops the test.
  uint64_t initStart = 0, initSize = 0;
  for (const Section& s : secs) {
    if (s.name == ".init_array") {
      initStart = s.addr;
      initSize = s.size;
    }
  }
  ASSERT_GT(initSize, 0u);
  std::map<uint64_t, std::string> local;
  {
    std::istringstream in(Shell(std::string("nm ") + LibraryPath()));
    std::string line;
    while (std::getline(in, line)) {
      std::istringstream l(line);
      std::string a, b, c;
      l >> a >> b >> c;
      // Maps each text-section address, local 't' or global 'T', to its symbol name, so that
      // .init_array targets can be named.
      if (!c.empty() && (b == "t" || b == "T")) local[std::stoull(a, nullptr, 16)] = c;
    }
  }
  std::vector<std::string> entries;
  std::istringstream in(relocs);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string off, info, type, value;
    l >> off >> info >> type;
    // In this position-independent library, each .init_array slot is filled by a RELATIVE
    // relocation whose addend is the target function's address. Other relocation types and title
    // lines are ignored.
    if (type.find("RELATIVE") == std::string::npos) continue;
    uint64_t o;
    try {
      // Lines whose first field is not hex, such as section titles, are skipped.
      o = std::stoull(off, nullptr, 16);
    } catch (...) {
      continue;
    }
    // Keeps only relocations whose offset falls inside .init_array.
    if (o < initStart || o >= initStart + initSize) continue;
    // The addend is the last space-separated token of the line. A target missing from nm's list is
    // recorded as "?", which then fails the name check below.
    const uint64_t target = std::stoull(line.substr(line.find_last_of(' ') + 1), nullptr, 16);
    entries.push_back(local.count(target) ? local[target] : "?");
  }
  // Each .init_array slot is an 8-byte pointer, so every slot must have been matched by exactly
  // one relocation.
  ASSERT_EQ(entries.size(), initSize / 8);
  int ours = 0;
  for (const std::string& e : entries) {
    if (e == "frame_dummy") continue;  // the C runtime's own entry (not present on Android)
#ifdef KESTRELCAM_TEST_SANITIZED
    if (e.rfind("_sub_I_00099_", 0) == 0) continue;  // sanitizer instrumentation
#endif
    ++ours;
    // Apart from the skipped entries, the only initialiser must be the compiler-generated one for
    // the tuning-parameter source file.
    EXPECT_EQ(e, "_GLOBAL__sub_I_camera_tuning_para_kestrelcam.cpp");
  }
  EXPECT_EQ(ours, 1);
  // The composed structures live in zero-initialised storage; nothing registers a
  // destructor at load.
  const std::string undefined = Shell(std::string("nm -D --undefined-only ") + LibraryPath());
  // An undefined __cxa_atexit would mean a static destructor is registered at load.
  // __cxa_guard_acquire must be imported because the function-local singleton is built under a
  // guard.
  EXPECT_EQ(undefined.find("__cxa_atexit"), std::string::npos);
  EXPECT_NE(undefined.find("__cxa_guard_acquire"), std::string::npos);
}

TEST(ElfExports, MappingHeaderInRelocatedReadOnlyData) {
  // The composed structures take no space in the file: the library's .bss holds them.
  const auto secs = Sections();
  uint64_t bss = 0;
  for (const Section& s : secs) {
    if (s.name == ".bss") bss = s.size;
  }
  EXPECT_GE(bss, 8708584u);
  // The records the 600-byte header points to hold pointers themselves: they lie in
  // .data.rel.ro (read-only once relocated); the scenario names need no relocation.
  const std::vector<uint8_t> h = Fetch(10, 600);
  ASSERT_EQ(h.size(), 600u);
  Dl_info info;
  ASSERT_NE(dladdr(Symbol("getDefaultDataFunc"), &info), 0);
  // dli_fbase is the load base. Subtracting it turns a run-time pointer into the file-relative
  // address that readelf's section table uses.
  const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  // The 69 pointers sit at header offsets 32, 40, and so on up to 576, and each must point into
  // .data.rel.ro.
  for (int r = 0; r < 69; ++r) {
    const Section* s = SectionOf(secs, U64(h, 32 + 8 * r) - base);
    ASSERT_NE(s, nullptr) << r;
    EXPECT_EQ(s->name, ".data.rel.ro") << r;
  }
  // The header's last word, at offset 592, may point into either read-only section.
  const Section* s = SectionOf(secs, U64(h, 592) - base);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->name == ".rodata" || s->name == ".data.rel.ro") << s->name;
}

// Collects the library names from the NEEDED dynamic entries. readelf prints each name inside
// square brackets, so the text between the first '[' and the following ']' is taken.
std::vector<std::string> Needed() {
  std::vector<std::string> out;
  std::istringstream in(Shell(std::string("readelf -d -W ") + LibraryPath()));
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("(NEEDED)") == std::string::npos) continue;
    // The ']' search starts at the '[', so a bracket earlier on the line cannot be picked up. A
    // line without both brackets adds nothing.
    const size_t a = line.find('['), b = line.find(']', a == std::string::npos ? 0 : a);
    if (a != std::string::npos && b != std::string::npos) out.push_back(line.substr(a + 1, b - a - 1));
  }
  return out;
}

TEST(ElfExports, LinksTheLogAndCutilsLibraries) {
  const auto needed = Needed();
  EXPECT_NE(std::find(needed.begin(), needed.end(), "liblog.so"), needed.end());
  EXPECT_NE(std::find(needed.begin(), needed.end(), "libcutils.so"), needed.end());
}

TEST(ElfExports, ScenarioLibrariesListedOnlyWhenConfigured) {
  const auto needed = Needed();
  ASSERT_FALSE(needed.empty());
  int scenario = 0;
  // rfind with position 0 is a prefix test, so this counts the NEEDED names that begin with the
  // scenario prefix.
  for (const std::string& n : needed) scenario += n.rfind("libCamera_kestrelcam_", 0) == 0;
#ifdef KESTRELCAM_SCENARIO_NEEDED
  // The macro is a comma-separated list of scenario suffixes. Each must appear as a NEEDED library
  // named prefix + suffix + ".so".
  std::stringstream list(KESTRELCAM_SCENARIO_NEEDED);
  std::string s;
  int expected = 0;
  while (std::getline(list, s, ',')) {
    ++expected;
    EXPECT_NE(std::find(needed.begin(), needed.end(), "libCamera_kestrelcam_" + s + ".so"), needed.end()) << s;
  }
  EXPECT_EQ(expected, 18);
  EXPECT_EQ(scenario, 18);
  EXPECT_NE(Library(), nullptr) << dlerror();  // the stand-ins satisfy the loader
#else
  // Without the macro, no library with the scenario prefix may be listed.
  EXPECT_EQ(scenario, 0);
#endif
}

}  // namespace
