// Sensor-info classes of the kestrelcam module (sensor id 8793) and the data-type table
// that the HAL entry points serve.
#pragma once

#include <stdint.h>

#include <new>

#include "platform/Export.h"
#include "platform/imgsensor/ImgSensorHal.h"

#define KESTREL_HIDDEN __attribute__((visibility("hidden")))

namespace kestrelcam {

inline constexpr unsigned int kSensorId = 8793u;

// One accepted buffer size per data type; 0 for the types that carry no structure.
inline constexpr int kDataTypeCount = 14;
extern const uint32_t kDataTypeSizes[kDataTypeCount];

// Start of the stored structure of a data type, null for the types without one.
const void* DataTypeSource(int type);

// The two flicker parameter sets; each record is 35 signed 32-bit values.
inline constexpr int kFlickerParaValues = 35;
extern const int32_t kFlickerParaSetA[kFlickerParaValues];
extern const int32_t kFlickerParaSetB[kFlickerParaValues];

}  // namespace kestrelcam

namespace NSFeature {

template <unsigned int SensorId, unsigned int Variant>
class RAWSensorInfo;

template <unsigned int SensorId, unsigned int Variant>
class YUVSensorInfo;

// The raw-sensor object behind both HAL function pointers. The class carries default
// visibility so that its virtual table reaches the HAL; only the two `imp` operations
// and the singleton are exported, every other member is hidden.
template <>
class XLQ_EXPORT RAWSensorInfo<8793u, 0u>
    : public SensorInfo<SensorInfoBase::EType_RAW, 8793u, 0u> {
 public:
  KESTREL_HIDDEN RAWSensorInfo() {}
  KESTREL_HIDDEN ~RAWSensorInfo() override {}

  // Copies the structure of `type` into `dest` when `size` is that structure's size.
  // Returns 0 when the request is accepted, 1 when it is refused.
  virtual int impGetDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dest, unsigned int size) const;
  // Fills a 35-value flicker record for a sensor mode and binning ratio. Returns 0, or -1
  // when no parameter set applies or `output` is null.
  virtual int impGetFlickerPara(int mode, int binRatio, void* output) const;

  KESTREL_HIDDEN static int getDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dest, unsigned int size);
  KESTREL_HIDDEN static int getFlickerPara(int mode, int binRatio, void* output);

  // The singleton, built on first use under the guard of the function-local static. Its
  // storage is trivially destructible, so no destructor is registered at load or exit.
  // Always inlined: the accessor itself is never emitted, only `inst` and its guard are.
  XLQ_EXPORT __attribute__((always_inline)) static inline RAWSensorInfo& getInstance();

 private:
  struct InstanceStorage;
};

struct RAWSensorInfo<8793u, 0u>::InstanceStorage {
  alignas(RAWSensorInfo<8793u, 0u>) unsigned char bytes[sizeof(RAWSensorInfo<8793u, 0u>)];
  KESTREL_HIDDEN InstanceStorage() { ::new (static_cast<void*>(bytes)) RAWSensorInfo<8793u, 0u>(); }
};

inline RAWSensorInfo<8793u, 0u>& RAWSensorInfo<8793u, 0u>::getInstance() {
  static InstanceStorage inst;
  return *std::launder(reinterpret_cast<RAWSensorInfo<8793u, 0u>*>(inst.bytes));
}

// YUV sensors get stubs only: no object and no virtual table.
template <>
class YUVSensorInfo<8793u, 0u> {
 public:
  KESTREL_HIDDEN static int getDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dest, unsigned int size);
  KESTREL_HIDDEN static int getNullFlickerPara(int mode, int binRatio, void* output);
};

}  // namespace NSFeature

// HAL entry points, exported under their plain names.
typedef int (*KestrelGetDefaultDataFn)(CAMERA_DATA_TYPE_ENUM type, void* dest, unsigned int size);
typedef int (*KestrelGetFlickerParaFn)(int mode, int binRatio, void* output);

extern "C" {
XLQ_EXPORT KestrelGetDefaultDataFn getDefaultDataFunc(int sensorType);
XLQ_EXPORT KestrelGetFlickerParaFn getFlickerParaFunc(int sensorType);
}
