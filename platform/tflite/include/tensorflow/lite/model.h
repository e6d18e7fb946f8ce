// Loading a model container and building an interpreter for it.
#ifndef XLQ_TFLITE_MODEL_H_
#define XLQ_TFLITE_MODEL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tensorflow/lite/core/api/error_reporter.h"
#include "tensorflow/lite/interpreter.h"

namespace tflite {

namespace impl {
struct ModelData;
}

// A verified model container. A buffer handed to BuildFromBuffer is not copied and must
// outlive the model; a file is read into storage the model owns. Interpreters built from
// the model keep their own copy of everything they need, so the model may be released
// once its interpreter is built.
class FlatBufferModel {
 public:
  static std::unique_ptr<FlatBufferModel> BuildFromBuffer(const char* caller_owned_buffer, size_t buffer_size,
                                                          ErrorReporter* error_reporter = DefaultErrorReporter());
  static std::unique_ptr<FlatBufferModel> BuildFromFile(const char* filename,
                                                        ErrorReporter* error_reporter = DefaultErrorReporter());
  ~FlatBufferModel();
  FlatBufferModel(const FlatBufferModel&) = delete;
  FlatBufferModel& operator=(const FlatBufferModel&) = delete;

  bool initialized() const;
  ErrorReporter* error_reporter() const { return error_reporter_; }
  const impl::ModelData* data() const { return data_.get(); }

 private:
  FlatBufferModel(std::unique_ptr<impl::ModelData> data, ErrorReporter* reporter);
  std::unique_ptr<impl::ModelData> data_;
  ErrorReporter* error_reporter_;
};

// Which operators an interpreter may run.
class OpResolver {
 public:
  virtual ~OpResolver() = default;
  // True when the builtin operator with this code (and version) can be run.
  virtual bool HasBuiltin(int32_t code, int version) const = 0;
};

class InterpreterBuilder {
 public:
  InterpreterBuilder(const FlatBufferModel& model, const OpResolver& op_resolver);
  InterpreterBuilder(const InterpreterBuilder&) = delete;
  InterpreterBuilder& operator=(const InterpreterBuilder&) = delete;
  ~InterpreterBuilder();
  // Builds the interpreter into *interpreter (reset to null on failure).
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter);
  TfLiteStatus operator()(std::unique_ptr<Interpreter>* interpreter, int num_threads);

 private:
  const FlatBufferModel& model_;
  const OpResolver& resolver_;
};

}  // namespace tflite

#endif  // XLQ_TFLITE_MODEL_H_
