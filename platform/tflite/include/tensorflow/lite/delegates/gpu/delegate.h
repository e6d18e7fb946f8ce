// GPU delegate. On this platform the delegate runs the graph on the CPU; it records its
// options and keeps the program-cache bytes it was given for its whole lifetime.
#ifndef XLQ_TFLITE_DELEGATES_GPU_DELEGATE_H_
#define XLQ_TFLITE_DELEGATES_GPU_DELEGATE_H_

#include <stddef.h>
#include <stdint.h>

#include "tensorflow/lite/c/common.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct TfLiteGpuDelegateOptions_New {
  int32_t compile_option_0;
  int32_t compile_option_1;
  const void* reserved_0;
  const void* reserved_1;
  const uint8_t* serialized_binary_cache_data;
  size_t serialized_binary_cache_size;
} TfLiteGpuDelegateOptions_New;

TfLiteDelegate* TfLiteGpuDelegateCreate_New(const TfLiteGpuDelegateOptions_New* options);
void TfLiteGpuDelegateDelete_New(TfLiteDelegate* delegate);

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // XLQ_TFLITE_DELEGATES_GPU_DELEGATE_H_
