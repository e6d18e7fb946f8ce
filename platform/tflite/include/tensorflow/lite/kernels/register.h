// The resolver of the builtin operators the runtime implements.
#ifndef XLQ_TFLITE_KERNELS_REGISTER_H_
#define XLQ_TFLITE_KERNELS_REGISTER_H_

#include "tensorflow/lite/model.h"

namespace tflite {
namespace ops {
namespace builtin {

class BuiltinOpResolver : public OpResolver {
 public:
  BuiltinOpResolver() = default;
  bool HasBuiltin(int32_t code, int version) const override;
};

}  // namespace builtin
}  // namespace ops
}  // namespace tflite

#endif  // XLQ_TFLITE_KERNELS_REGISTER_H_
