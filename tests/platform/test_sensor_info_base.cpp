// The imgsensor HAL's sensor-info classes as the HAL uses them: through a base pointer,
// asking for the type, id, driver names and feature provider, and deleting the object.
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/imgsensor/ImgSensorHal.h"

namespace {

using NSFeature::SensorInfoBase;

// Derives from the root alone, so the root's GetFeatureProvider answers for it.
class RootOnlySensorInfoProbe : public SensorInfoBase {
 public:
  explicit RootOnlySensorInfoProbe(std::vector<std::string>* ended) : ended_(ended) {}
  ~RootOnlySensorInfoProbe() override { ended_->push_back("root-only"); }
  EType GetType() const override { return EType_YUV; }
  unsigned int GetID() const override { return 4242u; }
  const char* getDrvName() const override { return "probe_drv"; }
  const char* getDrvMacroName() const override { return "PROBE_DRV"; }

 private:
  std::vector<std::string>* ended_;
};

// A sensor info of one type and id that records its end.
template <SensorInfoBase::EType Type, unsigned int Id, unsigned int Variant>
class TypedSensorInfoProbe : public NSFeature::SensorInfo<Type, Id, Variant> {
 public:
  TypedSensorInfoProbe(std::vector<std::string>* ended, const char* tag, const char* name,
                       const char* macro)
      : ended_(ended), tag_(tag) {
    this->m_pDrvName = name;
    this->m_pDrvMacroName = macro;
  }
  ~TypedSensorInfoProbe() override { ended_->push_back(tag_); }

 private:
  std::vector<std::string>* ended_;
  std::string tag_;  // owns heap memory when long: a destructor that is skipped leaks it
};

}  // namespace

// Each object answers through the base pointer with its own type, id and names; the
// feature-provider query succeeds without touching the provider; deleting through the base
// pointer runs the whole destructor chain (the derived class records its end, and under
// the address sanitizer the sized delete matches the allocation and nothing leaks).
TEST(SensorInfoBase, QueriesAndDeletionThroughTheBasePointer) {
  std::vector<std::string> ended;
  struct Case {
    const char* tag;
    std::function<SensorInfoBase*()> make;
    SensorInfoBase::EType type;
    unsigned int id;
    const char* name;   // null: none set
    const char* macro;
  } cases[] = {
      {"root-only", [&] { return new RootOnlySensorInfoProbe(&ended); }, SensorInfoBase::EType_YUV,
       4242u, "probe_drv", "PROBE_DRV"},
      {"raw sensor without names, a tag long enough to live on the heap",
       [&] {
         return new TypedSensorInfoProbe<SensorInfoBase::EType_RAW, 8793u, 0u>(
             &ended, "raw sensor without names, a tag long enough to live on the heap", nullptr, nullptr);
       },
       SensorInfoBase::EType_RAW, 8793u, nullptr, nullptr},
      {"yuv sensor with names",
       [&] {
         return new TypedSensorInfoProbe<SensorInfoBase::EType_YUV, 17u, 3u>(&ended, "yuv sensor with names",
                                                                              "yuv_drv", "YUV_DRV");
       },
       SensorInfoBase::EType_YUV, 17u, "yuv_drv", "YUV_DRV"},
  };
  // The HAL's numbering of the sensor types.
  EXPECT_EQ(static_cast<int>(SensorInfoBase::EType_RAW), 0);
  EXPECT_EQ(static_cast<int>(SensorInfoBase::EType_YUV), 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    SensorInfoBase* info = c.make();
    EXPECT_EQ(info->GetType(), c.type);
    EXPECT_EQ(info->GetID(), c.id);
    if (c.name) {
      EXPECT_STREQ(info->getDrvName(), c.name);
      EXPECT_STREQ(info->getDrvMacroName(), c.macro);
    } else {
      EXPECT_EQ(info->getDrvName(), nullptr);
      EXPECT_EQ(info->getDrvMacroName(), nullptr);
    }
    // The provider belongs to the HAL and stays as it was.
    alignas(16) unsigned char provider[64];
    for (size_t i = 0; i < sizeof(provider); ++i) provider[i] = static_cast<unsigned char>(i * 5 + 1);
    unsigned char copy[sizeof(provider)];
    memcpy(copy, provider, sizeof(provider));
    EXPECT_EQ(info->GetFeatureProvider(*reinterpret_cast<NSFeature::FeatureInfoProvider*>(provider)), 0);
    EXPECT_EQ(memcmp(provider, copy, sizeof(provider)), 0);
    const size_t endedBefore = ended.size();
    delete info;
    ASSERT_EQ(ended.size(), endedBefore + 1);
    EXPECT_EQ(ended.back(), c.tag);
  }
}
