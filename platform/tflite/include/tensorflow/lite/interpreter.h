// The interpreter: tensors, execution plan and the operators of one model.
#ifndef XLQ_TFLITE_INTERPRETER_H_
#define XLQ_TFLITE_INTERPRETER_H_

#include <cstddef>
#include <memory>
#include <vector>

#include "tensorflow/lite/c/common.h"

namespace tflite {

namespace impl {
class Graph;
}

class Interpreter {
 public:
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // Plans the shapes and allocates every tensor; Invoke allocates on demand.
  TfLiteStatus AllocateTensors();
  // Runs the graph once. On failure the outputs hold no result.
  TfLiteStatus Invoke();
  // Threads of the convolutions; a count below 1 means 1.
  TfLiteStatus SetNumThreads(int num_threads);
  TfLiteStatus ModifyGraphWithDelegate(TfLiteDelegate* delegate);

  const std::vector<int>& inputs() const;
  const std::vector<int>& outputs() const;
  size_t tensors_size() const;
  TfLiteTensor* tensor(int tensor_index);
  const TfLiteTensor* tensor(int tensor_index) const;
  TfLiteTensor* input_tensor(size_t index) { return tensor(inputs()[index]); }
  TfLiteTensor* output_tensor(size_t index) { return tensor(outputs()[index]); }
  template <class T>
  T* typed_tensor(int tensor_index) {
    TfLiteTensor* t = tensor(tensor_index);
    return t ? reinterpret_cast<T*>(t->data.raw) : nullptr;
  }
  template <class T>
  T* typed_input_tensor(int index) {
    return typed_tensor<T>(inputs()[index]);
  }
  template <class T>
  T* typed_output_tensor(int index) {
    return typed_tensor<T>(outputs()[index]);
  }

 private:
  friend class InterpreterBuilder;
  explicit Interpreter(std::unique_ptr<impl::Graph> graph);
  std::unique_ptr<impl::Graph> graph_;
};

}  // namespace tflite

#endif  // XLQ_TFLITE_INTERPRETER_H_
