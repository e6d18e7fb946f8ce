// The raw-sensor object ends through the destructors its virtual table holds, as a HAL
// holding such an object by its base pointer would end it. The library's singleton itself
// lives until the process ends, so the destructors run on second objects laid out as the
// constructor lays one out: the table pointer, then the two null driver-name pointers.
#include <string.h>

#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "TuningTestSupport.h"

namespace {

constexpr const char* kLifetimeVtable = "_ZTVN9NSFeature13RAWSensorInfoILj8793ELj0EEE";
constexpr const char* kLifetimeSingleton = "_ZZN9NSFeature13RAWSensorInfoILj8793ELj0EE11getInstanceEvE4inst";
constexpr size_t kRawSensorObjectBytes = 3 * sizeof(void*);

using ObjectFn = void (*)(void*);

}  // namespace

// Slot 0 (complete-object destructor) ends the object and leaves its storage to the
// caller; slot 1 (deleting destructor) ends it and frees the storage with its size. Under
// the address sanitizer a slot 0 that freed would make the later delete a double free, a
// slot 1 that did not free would leak, and one that freed with another size would be a
// size mismatch. Neither touches the singleton, which goes on serving.
TEST(HalSensorInfoLifetime, DestructorsFromTheVirtualTable) {
  std::vector<uint8_t> mapping(600);
  tuningtest::GetDefaultDataFn getDefault = tuningtest::RawGetDefaultData();
  ASSERT_NE(getDefault, nullptr);
  ASSERT_EQ(getDefault(10, mapping.data(), 600), 0);  // builds the singleton
  auto* vtable = static_cast<void**>(tuningtest::Symbol(kLifetimeVtable));
  auto* inst = static_cast<void**>(tuningtest::Symbol(kLifetimeSingleton));
  ASSERT_NE(vtable, nullptr);
  ASSERT_NE(inst, nullptr);
  void* const layout[3] = {vtable + 2, nullptr, nullptr};
  ASSERT_EQ(memcmp(inst, layout, kRawSensorObjectBytes), 0);
  void** slots = vtable + 2;
  ASSERT_NE(slots[0], nullptr);
  ASSERT_NE(slots[1], nullptr);

  for (int round = 0; round < 2; ++round) {
    void* kept = ::operator new(kRawSensorObjectBytes);
    memcpy(kept, layout, kRawSensorObjectBytes);
    reinterpret_cast<ObjectFn>(slots[0])(kept);
    ::operator delete(kept, kRawSensorObjectBytes);

    void* owned = ::operator new(kRawSensorObjectBytes);
    memcpy(owned, layout, kRawSensorObjectBytes);
    reinterpret_cast<ObjectFn>(slots[1])(owned);  // frees `owned`
  }

  EXPECT_EQ(memcmp(inst, layout, kRawSensorObjectBytes), 0);
  std::vector<uint8_t> again(600);
  ASSERT_EQ(getDefault(10, again.data(), 600), 0);
  EXPECT_EQ(again, mapping);
}
