// HAL entry points and the sensor-info object of the kestrelcam module.
#include "tuning/KestrelSensorInfo.h"

#include <android/log.h>
#include <string.h>

#include "tuning/GeneratedData.h"
#include "tuning/TuningStructures.h"

namespace kestrelcam {

namespace {
constexpr const char* kLogTag = "kestrelcam";
}  // namespace

// Indexed by data type. impGetDefaultData accepts a request only when its size equals the entry
// here, so the zero entries (types 7, 8, 9 and 12) accept only a size of 0 and then copy nothing.
const uint32_t kDataTypeSizes[kDataTypeCount] = {
    kIspParamsSize,            // 0
    kAeAwbParamsSize,          // 1
    kShadingParamsSize,        // 2
    kAfParamsSize,             // 3
    kAeProgramLineParamsSize,  // 4
    kFlashParamsSize,          // 5
    kConstBlock6Size,          // 6
    0u,                        // 7
    0u,                        // 8
    0u,                        // 9
    kMappingHeaderSize,        // 10
    kFeatureParamsSize,        // 11
    0u,                        // 12
    kFlashCalibrationSize,     // 13
};

// Ties the hand-written size of type 10 to the real structure layout, so the accepted buffer size
// and the bytes copied from kTuningMappingHeader cannot drift apart.
static_assert(sizeof(TuningMappingHeader) == kMappingHeaderSize, "mapping header size");

// Must stay in step with kDataTypeSizes, because the size checked there is the number of bytes
// copied from the pointer returned here. The composed types point at the g* storage filled at
// load, and types 2, 6 and 10 point at constant data.
const void* DataTypeSource(int type) {
  switch (type) {
    case 0: return gIspParams;
    case 1: return gAeAwbParams;
    case 2: return kShadingParams;
    case 3: return gAfParams;
    case 4: return gAeProgramLineParams;
    case 5: return gFlashParams;
    case 6: return kConstBlock6;
    case 10: return &kTuningMappingHeader;
    case 11: return gFeatureParams;
    case 13: return gFlashCalibration;
    default: return nullptr;
  }
}

// Set A serves binning ratio 1 and the high modes of ratio 2; set B the low modes of
// ratio 2. The sets differ in values 0 to 10, 17 to 24, 33 and 34.
const int32_t kFlickerParaSetA[kFlickerParaValues] = {
    70,   80,  90,   100,  120,  130, 140,  160, 170, 1615, 20,  3,  7,   -194, 4721, 381, -766, 1083,
    429,  801, -402, 1292, 452,  1193, -476, -162, 2898, 247, -642, -30, 12, -30, 12, 4,  3};
const int32_t kFlickerParaSetB[kFlickerParaValues] = {
    80,   90,  100,  120,  130,  140, 170,  210, 230, 2277, 8,   3,  7,   -194, 4721, 381, -766, 1037,
    448,  837, -413, 1236, 472,  1246, -487, -162, 2898, 247, -642, -30, 12, -30, 12, 3,  2};

}  // namespace kestrelcam

namespace NSFeature {

using kestrelcam::kDataTypeCount;
using kestrelcam::kDataTypeSizes;

int RAWSensorInfo<8793u, 0u>::impGetDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dest,
                                                unsigned int size) const {
  // The type is range-checked before it indexes kDataTypeSizes; an out-of-range type, a null dest
  // or any size mismatch is refused with 1, so type 5 with size 5119 is refused.
  const int t = static_cast<int>(type);
  if (t < 0 || t >= kDataTypeCount || dest == nullptr || size != kDataTypeSizes[t]) {
    __android_log_print(ANDROID_LOG_ERROR, nullptr, "Wrong tuning structure mapping table, please check");
    return 1;
  }
  const void* source = kestrelcam::DataTypeSource(t);
  // For a type with a zero size and no source the request is accepted and returns 0, leaving dest
  // untouched.
  if (source != nullptr && size != 0u) memcpy(dest, source, size);
  return 0;
}

int RAWSensorInfo<8793u, 0u>::impGetFlickerPara(int mode, int binRatio, void* output) const {
  __android_log_print(ANDROID_LOG_DEBUG, kestrelcam::kLogTag, "impGetFlickerPara(): mode(%d), binRatio(%d).",
                      mode, binRatio);
  const int32_t* set = nullptr;
  // Ratio 1 accepts modes 0 to 9 from set A. Ratio 2 splits at 5: mode 3 takes set B and mode 7
  // takes set A. Ratio 3, mode 10 or a negative mode find no set.
  if (binRatio == 1 && mode >= 0 && mode <= 9) {
    set = kestrelcam::kFlickerParaSetA;
  } else if (binRatio == 2 && mode >= 0 && mode <= 4) {
    set = kestrelcam::kFlickerParaSetB;
  } else if (binRatio == 2 && mode >= 5 && mode <= 9) {
    set = kestrelcam::kFlickerParaSetA;
  }
  // A null record is refused like a pair without parameters: nothing is written.
  if (set == nullptr || output == nullptr) {
    __android_log_print(ANDROID_LOG_DEBUG, kestrelcam::kLogTag, "impGetFlickerPara(): failed to find prameters.");
    return -1;
  }
  // The caller's buffer must hold 35 values of 32 bits, which is 140 bytes, and the whole record
  // is copied.
  memcpy(output, set, sizeof(int32_t) * kestrelcam::kFlickerParaValues);
  return 0;
}

int RAWSensorInfo<8793u, 0u>::getDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dest, unsigned int size) {
  // The static wrappers give the HAL plain function pointers and forward to the singleton, so the
  // first call through either one builds the instance.
  return getInstance().impGetDefaultData(type, dest, size);
}

int RAWSensorInfo<8793u, 0u>::getFlickerPara(int mode, int binRatio, void* output) {
  return getInstance().impGetFlickerPara(mode, binRatio, output);
}

int YUVSensorInfo<8793u, 0u>::getDefaultData(CAMERA_DATA_TYPE_ENUM type, void* dest, unsigned int size) {
  (void)type;
  (void)dest;
  (void)size;
  // Every request is refused with -1 and dest is never written; the raw path refuses with 1
  // instead.
  return -1;
}

int YUVSensorInfo<8793u, 0u>::getNullFlickerPara(int mode, int binRatio, void* output) {
  (void)mode;
  (void)binRatio;
  (void)output;
  return -1;
}

}  // namespace NSFeature

extern "C" {

KestrelGetDefaultDataFn getDefaultDataFunc(int sensorType) {
  // Only sensorType 0 selects the raw object, and any other value, negative ones included, gets
  // the YUV stubs.
  if (sensorType == 0) return &NSFeature::RAWSensorInfo<8793u, 0u>::getDefaultData;
  return &NSFeature::YUVSensorInfo<8793u, 0u>::getDefaultData;
}

KestrelGetFlickerParaFn getFlickerParaFunc(int sensorType) {
  // Uses the same selection as getDefaultDataFunc, so a non-zero type always receives a function
  // that returns -1.
  if (sensorType == 0) return &NSFeature::RAWSensorInfo<8793u, 0u>::getFlickerPara;
  return &NSFeature::YUVSensorInfo<8793u, 0u>::getNullFlickerPara;
}

}  // extern "C"
