// The HAL-facing interface of libkestrelcam_params.so, exercised the way the HAL does it:
// dlopen, dlsym of the plain entry points, calls through the returned function pointers
// and through the singleton's virtual table.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "TuningTestSupport.h"

using namespace tuningtest;

namespace {

// The exact message logged once for each refused default-data request.
constexpr const char* kMappingError = "Wrong tuning structure mapping table, please check";
constexpr const char* kSingleton = "_ZZN9NSFeature13RAWSensorInfoILj8793ELj0EE11getInstanceEvE4inst";
constexpr const char* kGuard = "_ZGVZN9NSFeature13RAWSensorInfoILj8793ELj0EE11getInstanceEvE4inst";
constexpr const char* kVtable = "_ZTVN9NSFeature13RAWSensorInfoILj8793ELj0EEE";
constexpr const char* kImpGetDefaultData =
    "_ZNK9NSFeature13RAWSensorInfoILj8793ELj0EE17impGetDefaultDataE21CAMERA_DATA_TYPE_ENUMPvj";
constexpr const char* kImpGetFlickerPara = "_ZNK9NSFeature13RAWSensorInfoILj8793ELj0EE17impGetFlickerParaEiiPv";

// Sizes the HAL passes per data type (0 for types without a structure).
constexpr uint32_t kSizes[14] = {5090632, 2125128, 1050652, 225280, 343024, 5120, 70524,
                                 0,       0,       0,       600,    880928, 0,    38472};

// The fixture obtains the library handle through Library() and the two raw implementation entry
// points before each test. A failed dlopen stops the test with dlerror's text.
class HalAbi : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(Library(), nullptr) << dlerror();
    getDefault_ = RawGetDefaultData();
    getFlicker_ = RawGetFlickerPara();
    ASSERT_NE(getDefault_, nullptr);
    ASSERT_NE(getFlicker_, nullptr);
  }
  GetDefaultDataFn getDefault_ = nullptr;
  GetFlickerParaFn getFlicker_ = nullptr;
};

// Counts the captured log lines that match priority, tag and message exactly.
size_t CountLines(const std::vector<LogLine>& lines, int prio, const std::string& tag, const std::string& msg) {
  size_t n = 0;
  for (const LogLine& l : lines) {
    if (l.prio == prio && l.tag == tag && l.msg == msg) ++n;
  }
  return n;
}

TEST_F(HalAbi, EntryPointsChooseRawOrYuvFunctionsBySensorType) {
  auto defaultFunc = reinterpret_cast<GetDefaultDataFuncFn>(Symbol("getDefaultDataFunc"));
  auto flickerFunc = reinterpret_cast<GetFlickerParaFuncFn>(Symbol("getFlickerParaFunc"));
  ASSERT_NE(defaultFunc, nullptr);
  ASSERT_NE(flickerFunc, nullptr);
  // Sensor type 0 selects one function, and every other value tried, including -5 and 7, selects
  // the same alternative one.
  EXPECT_NE(defaultFunc(0), defaultFunc(1));
  EXPECT_EQ(defaultFunc(1), defaultFunc(-5));
  EXPECT_EQ(defaultFunc(1), defaultFunc(7));
  EXPECT_NE(flickerFunc(0), flickerFunc(1));
  EXPECT_EQ(flickerFunc(1), flickerFunc(2));
}

TEST_F(HalAbi, YuvStubsRefuseWithoutLoggingOrWriting) {
  auto defaultFunc = reinterpret_cast<GetDefaultDataFuncFn>(Symbol("getDefaultDataFunc"));
  auto flickerFunc = reinterpret_cast<GetFlickerParaFuncFn>(Symbol("getFlickerParaFunc"));
  LogCapture log;
  std::vector<uint8_t> buf(700, 0xA5);
  // The alternative functions return -1 whatever their arguments, even a null buffer of size 0.
  // They write nothing and log nothing.
  EXPECT_EQ(defaultFunc(1)(10, buf.data(), 600), -1);
  EXPECT_EQ(defaultFunc(3)(0, nullptr, 0), -1);
  int32_t record[35];
  for (int32_t& v : record) v = 0x5A5A5A5A;
  EXPECT_EQ(flickerFunc(1)(0, 1, record), -1);
  // The sentinel fills 0xA5 and 0x5A5A5A5A reveal any write by the refused calls.
  for (uint8_t b : buf) ASSERT_EQ(b, 0xA5);
  for (int32_t v : record) ASSERT_EQ(v, 0x5A5A5A5A);
  EXPECT_TRUE(log.Lines().empty());
}

struct Refusal {
  int type;
  bool nullDest;
  uint32_t size;
};

TEST_F(HalAbi, RefusedRequestsLogOneLineAndWriteNothing) {
  // The cases cover a size off by one byte either way, a nonzero size for a type without a
  // structure, null destinations, types outside 0..13 including INT_MIN, a zero size for type 2,
  // and a size 8 bytes too large.
  const Refusal cases[] = {
      {10, false, 599},  {10, false, 601},     {0, false, 5090631}, {11, false, 880927}, {7, false, 4},
      {7, true, 0},      {10, true, 600},      {14, false, 0},      {14, false, 600},    {-1, false, 600},
      {-2147483647 - 1, false, 0}, {2, false, 0}, {13, false, 38472 + 8},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(::testing::Message() << "type " << c.type << " size " << c.size << " null " << c.nullDest);
    LogCapture log;
    // The buffer is at least 16 bytes plus 16 bytes of slack, so even size-0 cases have bytes to
    // check for stray writes.
    std::vector<uint8_t> buf(std::max<uint32_t>(c.size, 16) + 16, 0xC3);
    // A refusal returns 1, unlike the -1 of the alternative functions. It writes nothing and logs
    // one line at priority 6, the Android error level, with an empty tag.
    EXPECT_EQ(getDefault_(c.type, c.nullDest ? nullptr : buf.data(), c.size), 1);
    for (uint8_t b : buf) ASSERT_EQ(b, 0xC3);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, 6);
    EXPECT_EQ(lines[0].tag, "");
    EXPECT_EQ(lines[0].msg, kMappingError);
  }
}

TEST_F(HalAbi, AcceptedRequestsCopyExactlyTheStructure) {
  for (int type = 0; type < 14; ++type) {
    SCOPED_TRACE(type);
    LogCapture log;
    const uint32_t size = kSizes[type];
    // 64 trailing sentinel bytes catch overruns. The two buffers start with different fills, so
    // memcmp equality can only come from copied data.
    std::vector<uint8_t> a(size + 64, 0xEE), b(size + 64, 0x11);
    ASSERT_EQ(getDefault_(type, a.data(), size), 0);
    ASSERT_EQ(getDefault_(type, b.data(), size), 0);
    // Nothing beyond the requested size is touched; two copies are identical.
    for (uint32_t i = size; i < size + 64; ++i) {
      ASSERT_EQ(a[i], 0xEE);
      ASSERT_EQ(b[i], 0x11);
    }
    EXPECT_EQ(memcmp(a.data(), b.data(), size), 0);
    if (size == 0) {
      // For the size-0 types the buffers are 64 bytes, and their first byte must still hold the
      // fill.
      EXPECT_EQ(a[0], 0xEE);  // types 7, 8, 9, 12 copy nothing
    }
    EXPECT_TRUE(log.Lines().empty());
  }
}

TEST_F(HalAbi, ComposedStructuresAreNotZeroAfterLoad) {
  // The static initialiser has run before the HAL can reach the entry points.
  const int composed[] = {0, 1, 3, 4, 5, 11, 13};
  for (int type : composed) {
    const std::vector<uint8_t> s = Fetch(type, kSizes[type]);
    ASSERT_EQ(s.size(), kSizes[type]);
    EXPECT_FALSE(AllZero(s, 0, s.size())) << type;
  }
}

struct FlickerCase {
  int mode;
  int binRatio;
  char set;  // 'A', 'B' or 0 for none
};

constexpr int32_t kSetA[35] = {70,  80,   90,  100, 120, 130,  140, 160, 170, 1615, 20,  3,
                               7,   -194, 4721, 381, -766, 1083, 429, 801, -402, 1292, 452, 1193,
                               -476, -162, 2898, 247, -642, -30, 12, -30, 12,   4,    3};
constexpr int32_t kSetB[35] = {80,  90,   100,  120, 130, 140,  170, 210, 230, 2277, 8,   3,
                               7,   -194, 4721, 381, -766, 1037, 448, 837, -413, 1236, 472, 1246,
                               -487, -162, 2898, 247, -642, -30, 12, -30, 12,   3,    2};

TEST_F(HalAbi, FlickerParametersFollowModeAndBinningRatio) {
  std::vector<FlickerCase> cases;
  // The grid covers mode -2..11 and binRatio -1..4. Ratio 1 with modes 0..9 gives set A. Ratio 2
  // gives set B for modes 0..4 and set A for modes 5..9. Every other pair is refused.
  for (int mode = -2; mode <= 11; ++mode) {
    for (int ratio = -1; ratio <= 4; ++ratio) {
      char set = 0;
      if (ratio == 1 && mode >= 0 && mode <= 9) set = 'A';
      if (ratio == 2 && mode >= 0 && mode <= 4) set = 'B';
      if (ratio == 2 && mode >= 5 && mode <= 9) set = 'A';
      cases.push_back({mode, ratio, set});
    }
  }
  // The extreme int values for mode must be refused without wrapping into a valid range.
  cases.push_back({-2147483647 - 1, 1, 0});
  cases.push_back({2147483647, 2, 0});
  for (const FlickerCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " binRatio " << c.binRatio);
    LogCapture log;
    // The record has 36 slots, so the sentinel left at index 35 shows that exactly 35 ints are
    // written.
    int32_t record[36];
    for (int32_t& v : record) v = 0x13579BDF;
    const int r = getFlicker_(c.mode, c.binRatio, record);
    char first[96];
    // The first debug line echoes mode and binRatio before the lookup, so it appears on success
    // and refusal alike.
    snprintf(first, sizeof(first), "impGetFlickerPara(): mode(%d), binRatio(%d).", c.mode, c.binRatio);
    const auto lines = log.Lines();
    // A refused lookup returns -1, leaves the record untouched and adds a second line, at debug
    // priority 3, with the library's tag.
    if (c.set == 0) {
      EXPECT_EQ(r, -1);
      for (int32_t v : record) ASSERT_EQ(v, 0x13579BDF);
      ASSERT_EQ(lines.size(), 2u);
      EXPECT_EQ(lines[1].prio, 3);
      EXPECT_EQ(lines[1].tag, "kestrelcam");
      EXPECT_EQ(lines[1].msg, "impGetFlickerPara(): failed to find prameters.");
    } else {
      EXPECT_EQ(r, 0);
      const int32_t* expect = c.set == 'A' ? kSetA : kSetB;
      for (int i = 0; i < 35; ++i) EXPECT_EQ(record[i], expect[i]) << i;
      EXPECT_EQ(record[35], 0x13579BDF);  // exactly 140 bytes written
      ASSERT_EQ(lines.size(), 1u);
    }
    ASSERT_GE(lines.size(), 1u);
    EXPECT_EQ(lines[0].prio, 3);
    EXPECT_EQ(lines[0].tag, "kestrelcam");
    EXPECT_EQ(lines[0].msg, first);
  }
}

TEST_F(HalAbi, FlickerRecordBytesAreLittleEndian) {
  uint8_t bytes[140];
  // Mode 0 with ratio 2 selects set B.
  ASSERT_EQ(getFlicker_(0, 2, bytes), 0);
  // value 0 of set B is 80, value 13 is -194, value 34 is 2
  EXPECT_EQ(bytes[0], 80);
  EXPECT_EQ(bytes[1], 0);
  const uint8_t minus194[4] = {0x3E, 0xFF, 0xFF, 0xFF};
  // -194 as a 32-bit two's-complement value is 0xFFFFFF3E, stored lowest byte first. Value 13
  // starts at byte 13 * 4 = 52, and value 34 starts at byte 136.
  EXPECT_EQ(memcmp(bytes + 52, minus194, 4), 0);
  EXPECT_EQ(bytes[136], 2);
}

TEST_F(HalAbi, NullFlickerRecordIsRefused) {
  LogCapture log;
  // A null record takes the refusal path: each call logs its mode line and then the failure line,
  // so the failure text appears twice.
  EXPECT_EQ(getFlicker_(0, 1, nullptr), -1);
  EXPECT_EQ(getFlicker_(3, 2, nullptr), -1);
  const auto lines = log.Lines();
  EXPECT_EQ(CountLines(lines, 3, "kestrelcam", "impGetFlickerPara(): mode(0), binRatio(1)."), 1u);
  EXPECT_EQ(CountLines(lines, 3, "kestrelcam", "impGetFlickerPara(): failed to find prameters."), 2u);
}

// Calls the singleton's virtual operations through its virtual table, as a HAL holding the
// object would, and checks the slot order.
TEST_F(HalAbi, SingletonVirtualTableSlotsInOrder) {
  std::vector<uint8_t> dummy(600);
  // Any accepted request forces construction of the function-local static before its words are
  // read.
  ASSERT_EQ(getDefault_(10, dummy.data(), 600), 0);  // builds the singleton
  // The exported object is read as an array of pointer-sized words.
  auto* inst = static_cast<void**>(Symbol(kSingleton));
  ASSERT_NE(inst, nullptr);
  // Object: virtual-table pointer, then two null name pointers.
  void** vptr = static_cast<void**>(inst[0]);
  ASSERT_NE(vptr, nullptr);
  EXPECT_EQ(inst[1], nullptr);
  EXPECT_EQ(inst[2], nullptr);
  // Header of the table: offset to top 0, no type information.
  EXPECT_EQ(vptr[-2], nullptr);
  EXPECT_EQ(vptr[-1], nullptr);

  using ProviderFn = int (*)(void*, void*);
  using UIntFn = unsigned int (*)(void*);
  using NameFn = const char* (*)(void*);
  using ImpDefaultFn = int (*)(void*, int, void*, unsigned int);
  using ImpFlickerFn = int (*)(void*, int, int, void*);
  EXPECT_NE(vptr[0], nullptr);  // complete-object destructor
  EXPECT_NE(vptr[1], nullptr);  // deleting destructor
  EXPECT_NE(vptr[0], vptr[1]);
  // Slot 2 must return 0 without overwriting the nonzero first byte of the buffer it is given.
  char provider[16] = {1, 2, 3};
  EXPECT_EQ(reinterpret_cast<ProviderFn>(vptr[2])(inst, provider), 0);
  EXPECT_EQ(provider[0], 1);
  EXPECT_EQ(reinterpret_cast<UIntFn>(vptr[3])(inst), 0u);     // GetType: raw sensor
  EXPECT_EQ(reinterpret_cast<UIntFn>(vptr[4])(inst), 8793u);  // GetID
  EXPECT_EQ(reinterpret_cast<NameFn>(vptr[5])(inst), nullptr);
  EXPECT_EQ(reinterpret_cast<NameFn>(vptr[6])(inst), nullptr);
  // Slots 7 and 8 must be exactly the exported implementation functions.
  EXPECT_EQ(vptr[7], Symbol(kImpGetDefaultData));
  EXPECT_EQ(vptr[8], Symbol(kImpGetFlickerPara));
  std::vector<uint8_t> viaSlot(600), viaEntry(600);
  EXPECT_EQ(reinterpret_cast<ImpDefaultFn>(vptr[7])(inst, 10, viaSlot.data(), 600), 0);
  EXPECT_EQ(getDefault_(10, viaEntry.data(), 600), 0);
  // Calling through slot 7 copies the same 600 bytes as the entry point and applies the same size
  // rule, so 599 is refused with 1.
  EXPECT_EQ(viaSlot, viaEntry);
  EXPECT_EQ(reinterpret_cast<ImpDefaultFn>(vptr[7])(inst, 10, viaSlot.data(), 599), 1);
  int32_t record[35] = {};
  // Mode 9 with ratio 2 falls in the set-A range, whose first value is 70.
  EXPECT_EQ(reinterpret_cast<ImpFlickerFn>(vptr[8])(inst, 9, 2, record), 0);
  EXPECT_EQ(record[0], 70);
}

TEST_F(HalAbi, VirtualTableIsExportedAndUsedByTheSingleton) {
  // A successful call builds the singleton before its virtual-table pointer is read.
  ASSERT_EQ(getFlicker_(0, 1, std::vector<int32_t>(35).data()), 0);
  auto* vtable = static_cast<void**>(Symbol(kVtable));
  ASSERT_NE(vtable, nullptr) << "the virtual table of RAWSensorInfo<8793u, 0u> is not exported";
  auto* inst = static_cast<void**>(Symbol(kSingleton));
  ASSERT_NE(inst, nullptr);
  // The object's virtual-table pointer addresses the third word of the exported table, past the
  // offset-to-top and type-information words.
  EXPECT_EQ(inst[0], static_cast<void*>(vtable + 2));
}

// A second copy of the library file, loaded as an object of its own: its singleton is
// unbuilt whatever this process did before, so the threads below make the very first calls
// together.
TEST(HalSingleton, ConcurrentFirstCallsBuildOneObject) {
  // mkstemp replaces XXXXXX to create a unique file. Copying the library there gives the loader a
  // different file, so dlopen maps a separate instance whose singleton has not been built.
  char copyPath[] = "/tmp/kestrelcam_params_copy_XXXXXX";
  const int fd = mkstemp(copyPath);
  ASSERT_GE(fd, 0);
  close(fd);
  std::error_code ec;
  std::filesystem::copy_file(LibraryPath(), copyPath, std::filesystem::copy_options::overwrite_existing, ec);
  ASSERT_FALSE(ec) << ec.message();
  void* lib = dlopen(copyPath, RTLD_NOW | RTLD_LOCAL);
  // The file can be unlinked right after dlopen because the loaded mapping stays valid.
  unlink(copyPath);
  ASSERT_NE(lib, nullptr) << dlerror();
  ASSERT_NE(lib, Library());
  auto* inst = static_cast<void**>(dlsym(lib, kSingleton));
  auto defaultFunc = reinterpret_cast<GetDefaultDataFuncFn>(dlsym(lib, "getDefaultDataFunc"));
  ASSERT_NE(inst, nullptr);
  ASSERT_NE(defaultFunc, nullptr);
  // A null first word means the object's storage is still zero, so no constructor has run.
  ASSERT_EQ(inst[0], nullptr) << "singleton already built at load";
  // The guard variable of the function-local static, found through the full symbol table.
  Dl_info info;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(defaultFunc), &info), 0);
  // The result is used as an offset from the load base, and 0 is treated as not found.
  const uint64_t guardOffset = LocalSymbolOffset(kGuard);
  ASSERT_NE(guardOffset, 0u);
  const auto* guard = static_cast<const volatile uint8_t*>(info.dli_fbase) + guardOffset;
  // Under the Itanium C++ ABI the guard's first byte is 0 until initialisation completes and 1
  // afterwards.
  ASSERT_EQ(guard[0], 0);
  // The raw function is fetched before the threads start, so every thread calls the same function
  // and the construction races only inside it.
  GetDefaultDataFn fn = defaultFunc(0);

  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  // -7 marks a thread that never stored a result.
  std::vector<int> results(kThreads, -7);
  std::vector<std::vector<uint8_t>> copies(kThreads, std::vector<uint8_t>(600));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread announces readiness and then spins on go, so the main thread releases all
      // eight together once every thread is waiting.
      ready.fetch_add(1);
      while (!go.load()) {
      }
      results[t] = fn(10, copies[t].data(), 600);
    });
  }
  while (ready.load() < kThreads) {
  }
  go.store(true);
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], 0);
    // Every thread's copy must equal thread 0's copy byte for byte.
    EXPECT_EQ(memcmp(copies[t].data(), copies[0].data(), 600), 0);
  }
  EXPECT_NE(inst[0], nullptr);
  EXPECT_EQ(inst[1], nullptr);
  EXPECT_EQ(inst[2], nullptr);
  EXPECT_EQ(guard[0], 1);  // initialisation completed (once)
  dlclose(lib);
}

}  // namespace
