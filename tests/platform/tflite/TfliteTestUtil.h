// Helpers of the model runtime tests: one-operator models and running a model.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ModelEdit.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace tftest {

using xlqtfl::BuiltinOperator;

// Draws n floats uniformly from [lo, hi) with a Mersenne Twister seeded by seed, so the same seed
// always gives the same vector and every test run sees identical data.
inline std::vector<float> Random(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// Multiplies the dimensions together, so {1, 4, 5, 3} gives 60; an empty shape gives 1 and any
// zero dimension gives 0.
inline size_t Count(const std::vector<int>& s) {
  size_t n = 1;
  for (int d : s) n *= static_cast<size_t>(d);
  return n;
}

// ok is set only after every step of RunModel has succeeded; outputs and shapes then hold one
// entry per graph output, in the interpreter's output order.
struct RunResult {
  bool ok = false;
  std::vector<std::vector<float>> outputs;
  std::vector<std::vector<int>> shapes;
};

// Builds an interpreter over the bytes, fills the float inputs in order and runs it.
inline RunResult RunModel(const std::vector<uint8_t>& bytes, const std::vector<std::vector<float>>& inputs, int threads = 1) {
  RunResult r;
  // Each failing step below returns r as it stands, with ok false and no outputs.
  auto model = tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!model) return r;
  tflite::ops::builtin::BuiltinOpResolver resolver;
  std::unique_ptr<tflite::Interpreter> interp;
  if (tflite::InterpreterBuilder(*model, resolver)(&interp) != kTfLiteOk || !interp) return r;
  model.reset();  // the interpreter keeps what it needs
  interp->SetNumThreads(threads);
  if (interp->AllocateTensors() != kTfLiteOk) return r;
  for (size_t i = 0; i < inputs.size() && i < interp->inputs().size(); ++i) {
    TfLiteTensor* t = interp->tensor(interp->inputs()[i]);
    // The caller's vector must fill the tensor exactly, four bytes per float; any mismatch refuses
    // the run instead of copying too little or too much.
    if (t->bytes != inputs[i].size() * 4) return r;
    std::copy(inputs[i].begin(), inputs[i].end(), t->data.f);
  }
  if (interp->Invoke() != kTfLiteOk) return r;
  for (int o : interp->outputs()) {
    const TfLiteTensor* t = interp->tensor(o);
    // Every output is read as float data, t->bytes / 4 elements.
    r.outputs.emplace_back(t->data.f, t->data.f + t->bytes / 4);
    r.shapes.emplace_back(t->dims->data, t->dims->data + t->dims->size);
  }
  r.ok = true;
  return r;
}

// A model under construction with graph inputs and outputs.
struct Builder {
  // model is declared first so it exists before g is built over it; g edits model's graph, so the
  // model must live as long as g does.
  std::unique_ptr<xlqtfl::ModelT> model = modeladapt::NewModel("test");
  modeladapt::Graph g{model.get()};
  // Names tensors in0, in1 and so on by how many inputs exist, and appends each to the graph
  // inputs in call order, which is the order RunModel fills them.
  int Input(std::vector<int> shape) {
    const int t = g.AddTensor("in" + std::to_string(g.g().inputs.size()), std::move(shape));
    g.g().inputs.push_back(t);
    return t;
  }
  int Output(std::vector<int> shape) {
    const int t = g.AddTensor("out" + std::to_string(g.g().outputs.size()), std::move(shape));
    g.g().outputs.push_back(t);
    return t;
  }
  std::vector<uint8_t> Bytes() const { return modeladapt::WriteModel(*model); }
};

}  // namespace tftest
