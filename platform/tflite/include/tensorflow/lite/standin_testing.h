// Test hooks of this platform's model runtime (not part of the phone's interface).
#ifndef XLQ_TFLITE_STANDIN_TESTING_H_
#define XLQ_TFLITE_STANDIN_TESTING_H_

#include <cstddef>
#include <cstdint>

#include "tensorflow/lite/c/common.h"

namespace tflite {
namespace standin {

struct GpuDelegateRecord {
  int32_t compile_option_0 = 0;
  int32_t compile_option_1 = 0;
  const void* reserved_0 = nullptr;
  const void* reserved_1 = nullptr;
  const uint8_t* cache_data = nullptr;
  size_t cache_size = 0;
};

// The options a GPU delegate was created with (false for a null delegate).
bool GetGpuDelegateRecord(const TfLiteDelegate* delegate, GpuDelegateRecord* out);
// Live GPU delegates (created and not yet deleted).
int LiveGpuDelegates();
// The next `count` calls of ModifyGraphWithDelegate fail (0 = none).
void FailModifyGraph(int count);
// The next `count` calls of TfLiteGpuDelegateCreate_New return null.
void FailDelegateCreate(int count);
// Called with the model's description text whenever an interpreter is destroyed (null: none).
void SetInterpreterDestroyHook(void (*hook)(const char* model_description));
// Live model objects (FlatBufferModel built and not yet destroyed).
int LiveFlatBufferModels();

}  // namespace standin
}  // namespace tflite

#endif  // XLQ_TFLITE_STANDIN_TESTING_H_
