// Minimal declarations of the imgsensor camera HAL types that a sensor tuning library
// implements. Only what the tuning library needs is declared; the numeric values are the
// ones the HAL uses, and the names are spelled as the HAL spells them so that the
// library's exported members carry the names the HAL looks up.
#pragma once

// Kind of tuning structure the HAL asks for. Values 7, 8, 9 and 12 carry no structure.
// The fixed underlying type lets any int the HAL passes be held and range-checked.
enum CAMERA_DATA_TYPE_ENUM : int {
  CAMERA_DATA_TYPE_ISP = 0,
  CAMERA_DATA_TYPE_AE_AWB = 1,
  CAMERA_DATA_TYPE_SHADING = 2,
  CAMERA_DATA_TYPE_AF = 3,
  CAMERA_DATA_TYPE_AE_PROGRAM_LINE = 4,
  CAMERA_DATA_TYPE_FLASH = 5,
  CAMERA_DATA_TYPE_CONST_BLOCK6 = 6,
  CAMERA_DATA_TYPE_RESERVED7 = 7,
  CAMERA_DATA_TYPE_RESERVED8 = 8,
  CAMERA_DATA_TYPE_RESERVED9 = 9,
  CAMERA_DATA_TYPE_MAPPING = 10,
  CAMERA_DATA_TYPE_FEATURE = 11,
  CAMERA_DATA_TYPE_RESERVED12 = 12,
  CAMERA_DATA_TYPE_FLASH_CALIBRATION = 13,
  CAMERA_DATA_TYPE_NUM = 14
};

namespace NSFeature {

// Owned by the HAL; a sensor-info object only receives it by reference.
class FeatureInfoProvider;

// Root of the sensor-info objects the HAL talks to.
class SensorInfoBase {
 public:
  enum EType {
    EType_RAW = 0,
    EType_YUV = 1,
  };

  virtual ~SensorInfoBase() {}
  virtual int GetFeatureProvider(FeatureInfoProvider& provider) {
    (void)provider;
    return 0;
  }
  virtual EType GetType() const = 0;
  virtual unsigned int GetID() const = 0;
  virtual const char* getDrvName() const = 0;
  virtual const char* getDrvMacroName() const = 0;
};

// Sensor info of one sensor type and id. The name pointers stay null unless a subclass
// sets them.
template <SensorInfoBase::EType Type, unsigned int SensorId, unsigned int Variant>
class SensorInfo : public SensorInfoBase {
 public:
  SensorInfo() : m_pDrvName(nullptr), m_pDrvMacroName(nullptr) {}
  ~SensorInfo() override {}

  int GetFeatureProvider(FeatureInfoProvider& provider) override {
    (void)provider;
    return 0;
  }
  EType GetType() const override { return Type; }
  unsigned int GetID() const override { return SensorId; }
  const char* getDrvName() const override { return m_pDrvName; }
  const char* getDrvMacroName() const override { return m_pDrvMacroName; }

 protected:
  const char* m_pDrvName;
  const char* m_pDrvMacroName;
};

}  // namespace NSFeature
