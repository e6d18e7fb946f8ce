// Declarations of the generated constant data that is not exported: the shading and
// block-6 structures, the tuning mapping header and the literal data of the AE
// program-line structure.
#pragma once

#include <stdint.h>

namespace kestrelcam {

// --- Data types 2 and 6: stored whole as read-only data --------------------------------
inline constexpr uint32_t kShadingParamsSize = 1050652u;
inline constexpr uint32_t kConstBlock6Size = 70524u;
extern const uint32_t kShadingParams[kShadingParamsSize / 4];
extern const uint32_t kConstBlock6[kConstBlock6Size / 4];

// --- Data type 10: the tuning mapping header ---------------------------------------------
// Little-endian records with 64-bit pointers into this library's own read-only data.
struct TuningMappingItem {
  const uint32_t* keyMask;  // maskWords words; one bit field per key dimension
  uint16_t entryIndex;      // first entry of the group in the module's entry array
  uint16_t scenarioIndex;   // position in TuningScenarioNames
  uint32_t reserved;
};

struct TuningModuleMapping {
  uint16_t reserved0;
  uint16_t keyDimCount;
  uint32_t reserved1;
  const int16_t* keyDims;    // keyDimCount ascending dimension numbers
  const int16_t* groupCode;  // three values; they give the group size
  uint32_t itemCount;
  uint32_t maskWords;
  const TuningMappingItem* items;
};

struct TuningScenarioNames {
  char names[31][64];
};

struct TuningMappingHeader {
  int16_t dimSizes[16];
  const TuningModuleMapping* modules[69];
  uint32_t scenarioCount;
  uint32_t reserved;
  const TuningScenarioNames* scenarioNames;
};

static_assert(sizeof(void*) == 8, "the mapping header holds 64-bit pointers");
static_assert(sizeof(TuningMappingItem) == 16, "item layout");
static_assert(sizeof(TuningModuleMapping) == 40, "record layout");
static_assert(sizeof(TuningScenarioNames) == 1984, "scenario names layout");
static_assert(sizeof(TuningMappingHeader) == 600, "header layout");

extern const TuningMappingHeader kTuningMappingHeader;

// --- Literal data of data type 4 (AE program lines) --------------------------------------
struct AeExposureRow {
  uint32_t exposureUs;
  uint32_t sensorGain;  // 1024 for unity, a member of the sensor gain list
  uint32_t ispGain;     // 1024 for unity
  uint32_t reserved;
};
static_assert(sizeof(AeExposureRow) == 16, "exposure row layout");

inline constexpr int kAeRowsPerArray = 200;
inline constexpr int kAeDistinctIds = 35;     // exposure tables / program lines with their own id
inline constexpr int kAeTablesWithRows = 34;  // all but the empty table (id 50)

struct AeExposureTableSource {
  int32_t head[8];  // id, row count, then six head values
  const AeExposureRow* rows60;
  const AeExposureRow* rows50;
  uint32_t rowCount;
};

extern const int32_t kAeProgramLineMaps[3][360];
extern const uint32_t kAeSensorGainList[1025];
extern const AeExposureTableSource kAeExposureTableSources[kAeTablesWithRows];
extern const int32_t kAeEmptyTableHead[6];
extern const int32_t kAeProgramLines[kAeDistinctIds][63];

}  // namespace kestrelcam
