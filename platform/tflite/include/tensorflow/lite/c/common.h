// Tensor, status and delegate records of the model runtime's C interface.
#ifndef XLQ_TFLITE_C_COMMON_H_
#define XLQ_TFLITE_C_COMMON_H_

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Returned by the interpreter's calls and the interpreter builder; kTfLiteOk is zero, so any
// nonzero status is a failure.
typedef enum TfLiteStatus {
  kTfLiteOk = 0,
  kTfLiteError = 1,
  kTfLiteDelegateError = 2,
} TfLiteStatus;

typedef enum TfLiteType {
  kTfLiteNoType = 0,
  kTfLiteFloat32 = 1,
  kTfLiteInt32 = 2,
  kTfLiteUInt8 = 3,
  kTfLiteInt64 = 4,
  kTfLiteString = 5,
  kTfLiteBool = 6,
  kTfLiteInt16 = 7,
  kTfLiteComplex64 = 8,
  kTfLiteInt8 = 9,
  kTfLiteFloat16 = 10,
} TfLiteType;

// Fixed-size header followed by `size` integers.
typedef struct TfLiteIntArray {
  // Number of entries in data, which has no declared length: with size 4 only data[0] to data[3]
  // may be read.
  int size;
  int data[];
} TfLiteIntArray;

// One pointer to a tensor's buffer, seen as different element types; typed_tensor reads raw and
// casts it, so the member to use follows the tensor's type.
typedef union TfLitePtrUnion {
  int32_t* i32;
  int64_t* i64;
  float* f;
  uint8_t* uint8;
  int8_t* int8;
  int16_t* i16;
  char* raw;
  const char* raw_const;
} TfLitePtrUnion;

typedef enum TfLiteAllocationType {
  kTfLiteMemNone = 0,
  kTfLiteMmapRo = 1,
  kTfLiteArenaRw = 2,
} TfLiteAllocationType;

typedef struct TfLiteTensor {
  TfLiteType type;
  TfLitePtrUnion data;
  TfLiteIntArray* dims;
  TfLiteAllocationType allocation_type;
  size_t bytes;
  const char* name;
} TfLiteTensor;

// Record handed out by TfLiteGpuDelegateCreate_New and passed to ModifyGraphWithDelegate.
typedef struct TfLiteDelegate {
  void* data_;
  int64_t flags;
} TfLiteDelegate;

#ifdef __cplusplus
}  // extern "C"
#endif

#endif  // XLQ_TFLITE_C_COMMON_H_
