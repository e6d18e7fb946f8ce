// Editing model containers in memory: reading, writing and the graph rewrites of the
// model adaptation tool. Shared by the tool and the runtime's tests.
#ifndef XLQ_TOOLS_MODELEDIT_H_
#define XLQ_TOOLS_MODELEDIT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model_generated.h"

namespace modeladapt {

using xlqtfl::BuiltinOperator;

std::unique_ptr<xlqtfl::ModelT> ReadModel(const std::vector<uint8_t>& bytes, std::string* error);
std::vector<uint8_t> WriteModel(const xlqtfl::ModelT& model);
bool ReadFile(const std::string& path, std::vector<uint8_t>* out);
bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);

// Builder helpers on the first graph of a model.
class Graph {
 public:
  explicit Graph(xlqtfl::ModelT* m);
  xlqtfl::SubGraphT& g() { return *m_->subgraphs[0]; }
  int AddTensor(const std::string& name, std::vector<int> shape, xlqtfl::TensorType type = xlqtfl::TensorType::FLOAT32);
  int AddConst(const std::string& name, std::vector<int> shape, const std::vector<float>& values);
  int AddConstInt(const std::string& name, std::vector<int> shape, const std::vector<int32_t>& values);
  // Appends an operator; returns its position.
  size_t AddOp(BuiltinOperator code, std::vector<int> in, std::vector<int> out,
               xlqtfl::BuiltinOptionsUnion options = {});
  // Inserts an operator at position pos.
  void InsertOp(size_t pos, BuiltinOperator code, std::vector<int> in, std::vector<int> out,
                xlqtfl::BuiltinOptionsUnion options = {});
  int Code(BuiltinOperator code);
  int32_t OpCode(const xlqtfl::OperatorT& op) const;
  std::vector<float> ConstValues(int tensor) const;
  void SetConstValues(int tensor, const std::vector<float>& values);
  int FindTensor(const std::string& name) const;
  // Index of the operator that writes tensor t (-1: none).
  int Producer(int t) const;
  std::vector<int> Consumers(int t) const;

 private:
  xlqtfl::ModelT* m_;
};

// A fresh model with one empty graph.
std::unique_ptr<xlqtfl::ModelT> NewModel(const std::string& description);

float HalfToFloat(uint16_t h);

// Folds every DEQUANTIZE of a half-precision constant into a float32 constant.
int FoldDequantize(xlqtfl::ModelT* m);
// Replaces each custom transposed convolution with bias by TRANSPOSE_CONV + ADD.
int ReplaceTransposeBias(xlqtfl::ModelT* m, std::string* error);
// Drops tensors and buffers that nothing uses any more.
void Compact(xlqtfl::ModelT* m);

}  // namespace modeladapt

#endif  // XLQ_TOOLS_MODELEDIT_H_
