// The tuning structures composed at load, their sizes and their layouts (offsets of the
// head fields, module arrays and fixed blocks). All values are little-endian.
#pragma once

#include <stdint.h>

#include "tuning/TuningFamily.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the tuning structures and tables are little-endian byte layouts"
#endif

namespace kestrelcam {

inline constexpr uint32_t kIspParamsSize = 5090632u;           // data type 0
inline constexpr uint32_t kAeAwbParamsSize = 2125128u;         // data type 1
inline constexpr uint32_t kAfParamsSize = 225280u;             // data type 3
inline constexpr uint32_t kAeProgramLineParamsSize = 343024u;  // data type 4
inline constexpr uint32_t kFlashParamsSize = 5120u;            // data type 5
inline constexpr uint32_t kFeatureParamsSize = 880928u;        // data type 11
inline constexpr uint32_t kFlashCalibrationSize = 38472u;      // data type 13
inline constexpr uint32_t kMappingHeaderSize = 600u;           // data type 10

// Zero-initialised storage of the composed structures; written only by the load-time
// composition, read-only afterwards.
extern uint8_t gIspParams[kIspParamsSize];
extern uint8_t gAeAwbParams[kAeAwbParamsSize];
extern uint8_t gAfParams[kAfParamsSize];
extern uint8_t gAeProgramLineParams[kAeProgramLineParamsSize];
extern uint8_t gFlashParams[kFlashParamsSize];
extern uint8_t gFeatureParams[kFeatureParamsSize];
extern uint8_t gFlashCalibration[kFlashCalibrationSize];

// One module array of a composed structure: the family's entries from `offset`, room for
// `capacity` entries.
struct FamilyArray {
  const TuningFamily* family;
  uint32_t offset;
  uint32_t capacity;
};

// Arrays that follow one another without a gap from `start` to `end`, each large enough
// for its family.
constexpr bool ArraysTile(const FamilyArray* arrays, int count, uint32_t start, uint32_t end) {
  uint32_t pos = start;
  for (int i = 0; i < count; ++i) {
    if (arrays[i].offset != pos) return false;
    if (arrays[i].family->entryCount > arrays[i].capacity) return false;
    pos += arrays[i].capacity * arrays[i].family->entrySize;
  }
  return pos == end;
}

}  // namespace kestrelcam
