// Model containers from arbitrary bytes: loading either refuses them or builds an
// interpreter that allocates and runs (or fails) cleanly, never reading out of bounds.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace {
class Quiet : public tflite::ErrorReporter {
 public:
  int Report(const char*, va_list) override { return 0; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Quiet quiet;
  // A private copy: the model may keep pointing at the bytes while it lives.
  std::vector<char> bytes(data, data + size);
  auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size(), &quiet);
  if (!model) return 0;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interp;
  if (tflite::InterpreterBuilder(*model, resolver)(&interp) != kTfLiteOk || !interp) return 0;
  if (interp->AllocateTensors() != kTfLiteOk) return 0;
  // Keep the run small: skip graphs with large tensors.
  size_t total = 0;
  for (size_t i = 0; i < interp->tensors_size(); ++i) total += interp->tensor(static_cast<int>(i))->bytes;
  if (total > (size_t(1) << 22)) return 0;
  interp->Invoke();
  return 0;
}
