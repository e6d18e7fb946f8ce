// Internal form of a loaded model: verified container, tensors and nodes.
#ifndef XLQ_TFLITE_GRAPH_H_
#define XLQ_TFLITE_GRAPH_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model_generated.h"
#include "tensorflow/lite/c/common.h"

struct pthreadpool;

namespace tflite {
class ErrorReporter;
namespace impl {

// Limits of what the runtime accepts from a container.
constexpr int kMaxRank = 5;
constexpr int64_t kMaxTensorElements = int64_t(1) << 28;
constexpr size_t kMaxModelBytes = size_t(1) << 30;
// Bytes of all non-constant tensors of one graph together: a model file cannot make the
// interpreter take more (the two stored models need a small fraction of it).
constexpr int64_t kMaxArenaBytes = int64_t(1) << 28;

struct ModelData {
  std::vector<uint8_t> owned;  // file contents (source file), empty for caller buffers
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  const xlqtfl::Model* model = nullptr;
};

// Verifies the container and its graph; on success fills data->model.
bool VerifyModel(ModelData* data, ErrorReporter* reporter);

// Effective builtin code of an operator code record.
int32_t BuiltinCode(const xlqtfl::OperatorCode* code);
bool IsSupportedBuiltin(int32_t code);

enum class Act { kNone, kRelu, kRelu6, kReluN1To1 };

struct NodeOptions {
  int padding = 0;  // 0 SAME, 1 VALID
  int stride_w = 1, stride_h = 1;
  int dil_w = 1, dil_h = 1;
  int depth_multiplier = 1;
  int filter_w = 1, filter_h = 1;
  int axis = 0;
  bool align_corners = false, half_pixel_centers = false;
  Act act = Act::kNone;
  std::vector<int> new_shape;
  bool has_new_shape = false;
};

struct Tensor {
  TfLiteTensor t{};
  std::string name;
  std::vector<int> shape;
  TfLiteType type = kTfLiteNoType;
  bool constant = false;
  std::vector<float> storage;  // 4-byte words, with slack read by vector kernels
  TfLiteIntArray* dims = nullptr;
  int64_t elements() const;
};

class XnnOp;

struct Node {
  int32_t code = 0;
  std::vector<int> in, out;
  NodeOptions opt;
  std::unique_ptr<XnnOp> xnn;
  // Padding of convolutions, resolved when shapes are planned.
  int pad_top = 0, pad_left = 0, pad_bottom = 0, pad_right = 0;
  int adj_h = 0, adj_w = 0;
};

class Graph {
 public:
  Graph();
  ~Graph();
  bool Build(const ModelData& data, ErrorReporter* reporter);
  TfLiteStatus Allocate();
  TfLiteStatus Invoke();
  void SetThreads(int n);

  std::vector<Tensor> tensors;
  std::vector<Node> nodes;
  std::vector<int> inputs, outputs;
  bool allocated = false;
  std::string description;
  ErrorReporter* reporter = nullptr;
  int threads = 1;
  pthreadpool* pool = nullptr;

  bool Fail(const char* fmt, ...);
  float* F(int index) { return tensors[index].t.data.f; }
  const std::vector<int>& S(int index) const { return tensors[index].shape; }

 private:
  bool PlanNode(Node& n);
  bool RunNode(Node& n);
  void SetTensorShape(Tensor& t, const std::vector<int>& shape);
};

// Reports an interpreter's destruction to the test hook (standin_testing.h).
void NotifyInterpreterDestroyed(const char* description);

}  // namespace impl
}  // namespace tflite

#endif  // XLQ_TFLITE_GRAPH_H_
