// Description of one module family of tuning tables: its entry size and its tables, each
// a run of consecutive entries starting at `firstEntry`.
#pragma once

#include <stdint.h>

namespace kestrelcam {

struct TuningTableRef {
  const uint32_t* data;
  uint32_t firstEntry;
  uint32_t entryCount;
};

struct TuningFamily {
  uint32_t entrySize;   // bytes per entry
  uint32_t entryCount;  // entries of the family, over all of its tables
  uint32_t groupSize;   // entries per group
  const TuningTableRef* tables;
  uint32_t tableCount;
};

}  // namespace kestrelcam
