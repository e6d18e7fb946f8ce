/*
 * Edits a model container as an unpacked object tree. ReadModel verifies the bytes and unpacks
 * them, and WriteModel packs the tree back into bytes. In between, Graph appends tensors, buffers,
 * operator codes and operators to subgraph 0 and returns their indices. FoldDequantize and
 * ReplaceTransposeBias rewrite operators with those helpers and then call Compact, which drops
 * unreferenced tensors, buffers and operator codes and renumbers the survivors. Any tensor, buffer
 * or code index taken before a Compact is stale after it. Buffer 0 is the shared empty buffer for
 * tensors without data.
 */
#include "ModelEdit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace modeladapt {

std::unique_ptr<xlqtfl::ModelT> ReadModel(const std::vector<uint8_t>& bytes, std::string* error) {
  // Nesting is limited to depth 64 and the table count to 1000000, so a deeper or larger buffer
  // fails verification and the function returns null.
  flatbuffers::Verifier v(bytes.data(), bytes.size(), 64, 1000000);
  // Both the file identifier and the full structure are checked before UnPack, because UnPack
  // follows offsets without checking them.
  if (!flatbuffers::BufferHasIdentifier(bytes.data(), xlqtfl::ModelIdentifier()) || !xlqtfl::VerifyModelBuffer(v)) {
    if (error) *error = "not a verified model container";
    return nullptr;
  }
  // UnPack builds an owned object tree that does not point into bytes, so the caller may free
  // bytes afterwards.
  return std::unique_ptr<xlqtfl::ModelT>(xlqtfl::GetModel(bytes.data())->UnPack());
}

std::vector<uint8_t> WriteModel(const xlqtfl::ModelT& model) {
  flatbuffers::FlatBufferBuilder fbb;
  xlqtfl::FinishModelBuffer(fbb, xlqtfl::Model::Pack(fbb, &model));
  // The finished data is copied out, because the builder's storage goes away with fbb.
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

bool ReadFile(const std::string& path, std::vector<uint8_t>* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  // Reads the whole file; an empty file gives an empty vector and true.
  out->assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return true;
}

bool WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is false if opening or writing failed.
  return static_cast<bool>(f);
}

std::unique_ptr<xlqtfl::ModelT> NewModel(const std::string& description) {
  std::unique_ptr<xlqtfl::ModelT> m(new xlqtfl::ModelT);
  m->version = 3;
  m->description = description;
  // Every tensor added by Graph::AddTensor refers to this buffer until it gets data, and Compact
  // keeps it at index 0.
  m->buffers.emplace_back(new xlqtfl::BufferT);  // buffer 0: empty, for activations
  m->subgraphs.emplace_back(new xlqtfl::SubGraphT);
  m->subgraphs[0]->name = "main";
  return m;
}

Graph::Graph(xlqtfl::ModelT* m) : m_(m) {}

int Graph::AddTensor(const std::string& name, std::vector<int> shape, xlqtfl::TensorType type) {
  std::unique_ptr<xlqtfl::TensorT> t(new xlqtfl::TensorT);
  t->name = name;
  t->shape = std::move(shape);
  t->type = type;
  t->buffer = 0;
  g().tensors.push_back(std::move(t));
  // The index stays valid until Compact renumbers the tensors.
  return static_cast<int>(g().tensors.size() - 1);
}

int Graph::AddConst(const std::string& name, std::vector<int> shape, const std::vector<float>& values) {
  const int t = AddTensor(name, std::move(shape));
  std::unique_ptr<xlqtfl::BufferT> b(new xlqtfl::BufferT);
  // Values are copied raw in host order, 4 bytes each; for example, 3 floats give 12 bytes.
  b->data.resize(values.size() * 4);
  std::memcpy(b->data.data(), values.data(), b->data.size());
  m_->buffers.push_back(std::move(b));
  g().tensors[t]->buffer = static_cast<uint32_t>(m_->buffers.size() - 1);
  return t;
}

int Graph::AddConstInt(const std::string& name, std::vector<int> shape, const std::vector<int32_t>& values) {
  const int t = AddTensor(name, std::move(shape), xlqtfl::TensorType::INT32);
  std::unique_ptr<xlqtfl::BufferT> b(new xlqtfl::BufferT);
  b->data.resize(values.size() * 4);
  std::memcpy(b->data.data(), values.data(), b->data.size());
  m_->buffers.push_back(std::move(b));
  g().tensors[t]->buffer = static_cast<uint32_t>(m_->buffers.size() - 1);
  return t;
}

// A code may be recorded in either of the two fields, so the larger one is compared. Custom
// operators never match, and an unknown code is appended.
int Graph::Code(BuiltinOperator code) {
  for (size_t i = 0; i < m_->operator_codes.size(); ++i) {
    const auto& c = *m_->operator_codes[i];
    const int32_t eff = std::max<int32_t>(c.deprecated_builtin_code, static_cast<int32_t>(c.builtin_code));
    if (eff == static_cast<int32_t>(code) && c.custom_code.empty()) return static_cast<int>(i);
  }
  std::unique_ptr<xlqtfl::OperatorCodeT> c(new xlqtfl::OperatorCodeT);
  c->builtin_code = code;
  // The deprecated field is int8, so larger codes are capped there. For example, code 150 stores
  // 127 and 150, and the max in OpCode gives back 150.
  c->deprecated_builtin_code = static_cast<int8_t>(std::min<int32_t>(static_cast<int32_t>(code), 127));
  c->version = 1;
  m_->operator_codes.push_back(std::move(c));
  return static_cast<int>(m_->operator_codes.size() - 1);
}

int32_t Graph::OpCode(const xlqtfl::OperatorT& op) const {
  const auto& c = *m_->operator_codes[op.opcode_index];
  return std::max<int32_t>(c.deprecated_builtin_code, static_cast<int32_t>(c.builtin_code));
}

void Graph::InsertOp(size_t pos, BuiltinOperator code, std::vector<int> in, std::vector<int> out,
                     xlqtfl::BuiltinOptionsUnion options) {
  std::unique_ptr<xlqtfl::OperatorT> op(new xlqtfl::OperatorT);
  op->opcode_index = static_cast<uint32_t>(Code(code));
  op->inputs = std::move(in);
  op->outputs = std::move(out);
  op->builtin_options = std::move(options);
  // Inserting shifts every later operator by one, so positions returned earlier for them are off
  // by one.
  g().operators.insert(g().operators.begin() + static_cast<std::ptrdiff_t>(pos), std::move(op));
}

size_t Graph::AddOp(BuiltinOperator code, std::vector<int> in, std::vector<int> out, xlqtfl::BuiltinOptionsUnion options) {
  InsertOp(g().operators.size(), code, std::move(in), std::move(out), std::move(options));
  return g().operators.size() - 1;
}

// Reads the buffer as float32 whatever the tensor's type. A remainder of fewer than 4 bytes is
// ignored, and an empty buffer gives an empty vector.
std::vector<float> Graph::ConstValues(int tensor) const {
  const auto& t = *m_->subgraphs[0]->tensors[tensor];
  const auto& d = m_->buffers[t.buffer]->data;
  std::vector<float> v(d.size() / 4);
  std::memcpy(v.data(), d.data(), v.size() * 4);
  return v;
}

void Graph::SetConstValues(int tensor, const std::vector<float>& values) {
  auto& t = *g().tensors[tensor];
  // a buffer of its own, so that no other tensor changes with it
  std::unique_ptr<xlqtfl::BufferT> b(new xlqtfl::BufferT);
  // The old buffer stays in the model until Compact drops it for having no tensor. The tensor's
  // declared type is not changed here.
  b->data.resize(values.size() * 4);
  std::memcpy(b->data.data(), values.data(), b->data.size());
  m_->buffers.push_back(std::move(b));
  t.buffer = static_cast<uint32_t>(m_->buffers.size() - 1);
}

int Graph::FindTensor(const std::string& name) const {
  const auto& ts = m_->subgraphs[0]->tensors;
  // A linear scan where the first tensor with the name wins; -1 when none has it.
  for (size_t i = 0; i < ts.size(); ++i)
    if (ts[i]->name == name) return static_cast<int>(i);
  return -1;
}

int Graph::Producer(int t) const {
  const auto& ops = m_->subgraphs[0]->operators;
  // Returns the first operator that lists t among its outputs.
  for (size_t i = 0; i < ops.size(); ++i)
    for (int o : ops[i]->outputs)
      if (o == t) return static_cast<int>(i);
  return -1;
}

std::vector<int> Graph::Consumers(int t) const {
  std::vector<int> r;
  const auto& ops = m_->subgraphs[0]->operators;
  // The break records each operator once, even if it reads t twice; indices come out ascending.
  for (size_t i = 0; i < ops.size(); ++i)
    for (int o : ops[i]->inputs)
      if (o == t) {
        r.push_back(static_cast<int>(i));
        break;
      }
  return r;
}

float HalfToFloat(uint16_t h) {
  // Exact: every half value is a float value; scaled by powers of two.
  const int sign = (h & 0x8000) ? -1 : 1;
  // The exponent takes 5 bits and the mantissa 10. For example, 0x3C00 has exp 15 and mant 0,
  // which gives 1024 * 2^(15-25) = 1.0.
  const int exp = (h >> 10) & 0x1F;
  const int mant = h & 0x3FF;
  if (exp == 0x1F) return mant ? std::numeric_limits<float>::quiet_NaN() : sign * std::numeric_limits<float>::infinity();
  // Subnormals are mant * 2^-24; 0x0001 gives 2^-24.
  if (exp == 0) return sign * std::ldexp(static_cast<float>(mant), -24);
  return sign * std::ldexp(static_cast<float>(mant + 1024), exp - 25);
}

int FoldDequantize(xlqtfl::ModelT* m) {
  Graph g(m);
  auto& ops = g.g().operators;
  int folded = 0;
  // i advances only when nothing was erased; after an erase the same i already names the next
  // operator.
  for (size_t i = 0; i < ops.size();) {
    auto& op = *ops[i];
    if (g.OpCode(op) == static_cast<int32_t>(BuiltinOperator::DEQUANTIZE) && op.inputs.size() == 1 &&
        op.outputs.size() == 1) {
      auto& src = *g.g().tensors[op.inputs[0]];
      const auto& data = m->buffers[src.buffer]->data;
      // Only half-precision inputs that hold data are folded; other DEQUANTIZE operators stay.
      if (src.type == xlqtfl::TensorType::FLOAT16 && !data.empty()) {
        std::vector<float> v(data.size() / 2);
        for (size_t k = 0; k < v.size(); ++k) {
          uint16_t h;
          std::memcpy(&h, data.data() + 2 * k, 2);
          v[k] = HalfToFloat(h);
        }
        // The output tensor itself becomes the constant, so its readers are untouched. The half
        // source loses this reader, and Compact drops it if nothing else uses it.
        g.SetConstValues(op.outputs[0], v);
        ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i));
        ++folded;
        continue;
      }
    }
    ++i;
  }
  // Compact runs once after all folds; tensor indices held by the caller are renumbered.
  Compact(m);
  return folded;
}

int ReplaceTransposeBias(xlqtfl::ModelT* m, std::string* error) {
  Graph g(m);
  auto& ops = g.g().operators;
  int replaced = 0;
  for (size_t i = 0; i < ops.size(); ++i) {
    const auto& code = *m->operator_codes[ops[i]->opcode_index];
    // Matched only by the custom code string, since builtin codes carry an empty custom_code.
    if (code.custom_code != "Convolution2DTransposeBias") continue;
    // The operator is moved out so its inputs stay readable after its slot is erased.
    auto op = std::move(ops[i]);
    // Options: padding (1 same, 2 valid), stride width, stride height as int32.
    if (op->inputs.size() != 3 || op->outputs.size() != 1 || op->custom_options.size() < 12) {
      if (error) *error = "custom transposed convolution with unexpected inputs or options";
      // On failure the operator goes back into its slot. Replacements made earlier in the loop are
      // kept, and Compact does not run.
      ops[i] = std::move(op);
      return -1;
    }
    int32_t opt[3];
    std::memcpy(opt, op->custom_options.data(), 12);
    const int out = op->outputs[0];
    const auto out_shape = g.g().tensors[out]->shape;
    const std::string name = g.g().tensors[out]->name;
    // TRANSPOSE_CONV takes its output shape as an int32 tensor, taken here from the declared
    // shape, whose first four entries are read.
    const int shape_t = g.AddConstInt(name + "/output_shape", {4}, {out_shape[0], out_shape[1], out_shape[2], out_shape[3]});
    const int raw = g.AddTensor(name + "/no_bias", out_shape);
    xlqtfl::BuiltinOptionsUnion tco;
    xlqtfl::TransposeConvOptionsT p;
    // Any padding value other than 2 becomes SAME.
    p.padding = opt[0] == 2 ? xlqtfl::Padding::VALID : xlqtfl::Padding::SAME;
    p.stride_w = opt[1];
    p.stride_h = opt[2];
    tco.Set(std::move(p));
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i));
    // The builtin's input order is output shape, weights, input, so the custom operator's inputs 1
    // and 0 are swapped into place.
    g.InsertOp(i, BuiltinOperator::TRANSPOSE_CONV, {shape_t, op->inputs[1], op->inputs[0]}, {raw}, std::move(tco));
    xlqtfl::BuiltinOptionsUnion addo;
    addo.Set(xlqtfl::AddOptionsT());
    // The ADD writes the original output tensor, so its readers are unchanged. The loop's ++i then
    // lands on this ADD, which is not custom.
    g.InsertOp(i + 1, BuiltinOperator::ADD, {raw, op->inputs[2]}, {out}, std::move(addo));
    ++replaced;
  }
  // Drop the custom code when nothing refers to it any more.
  Compact(m);
  return replaced;
}

void Compact(xlqtfl::ModelT* m) {
  auto& g = *m->subgraphs[0];
  std::vector<char> used(g.tensors.size(), 0);
  for (int t : g.inputs) used[t] = 1;
  for (int t : g.outputs) used[t] = 1;
  for (auto& op : g.operators) {
    for (int t : op->inputs)
      if (t >= 0) used[t] = 1;
    for (int t : op->outputs) used[t] = 1;
  }
  std::vector<int> remap(g.tensors.size(), -1);
  std::vector<std::unique_ptr<xlqtfl::TensorT>> kept;
  for (size_t i = 0; i < g.tensors.size(); ++i)
    if (used[i]) {
      remap[i] = static_cast<int>(kept.size());
      kept.push_back(std::move(g.tensors[i]));
    }
  g.tensors = std::move(kept);
  auto fix = [&](std::vector<int>& v) {
    for (int& t : v)
      if (t >= 0) t = remap[t];
  };
  fix(g.inputs);
  fix(g.outputs);
  for (auto& op : g.operators) {
    fix(op->inputs);
    fix(op->outputs);
  }
  // Buffers: keep buffer 0 and those still named.
  std::vector<int> bmap(m->buffers.size(), -1);
  std::vector<std::unique_ptr<xlqtfl::BufferT>> bkept;
  bmap[0] = 0;
  // Buffer 0 stays at index 0 even when no tensor uses it.
  bkept.push_back(std::move(m->buffers[0]));
  // Buffers keep their order of first use, and a buffer shared by several tensors is kept once.
  for (auto& t : g.tensors) {
    if (bmap[t->buffer] < 0) {
      bmap[t->buffer] = static_cast<int>(bkept.size());
      bkept.push_back(std::move(m->buffers[t->buffer]));
    }
    t->buffer = static_cast<uint32_t>(bmap[t->buffer]);
  }
  m->buffers = std::move(bkept);
  // Operator codes still used.
  std::vector<int> cmap(m->operator_codes.size(), -1);
  std::vector<std::unique_ptr<xlqtfl::OperatorCodeT>> ckept;
  // Codes are renumbered in order of first use, so an index returned earlier by Code may change.
  for (auto& op : g.operators) {
    if (cmap[op->opcode_index] < 0) {
      cmap[op->opcode_index] = static_cast<int>(ckept.size());
      ckept.push_back(std::move(m->operator_codes[op->opcode_index]));
    }
    op->opcode_index = static_cast<uint32_t>(cmap[op->opcode_index]);
  }
  m->operator_codes = std::move(ckept);
}

}  // namespace modeladapt
