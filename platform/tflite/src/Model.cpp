// Model container loading and verification, interpreter construction, GPU delegate.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "Graph.h"
#include "tensorflow/lite/delegates/gpu/delegate.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"
#include "tensorflow/lite/standin_testing.h"

namespace tflite {

// Forwards the variadic call to the va_list overload that reporters implement, returning whatever
// that overload returns.
int ErrorReporter::Report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = Report(format, args);
  va_end(args);
  return n;
}

namespace {
class StderrReporter : public ErrorReporter {
 public:
  // Formats into a 512-byte line, so longer messages are cut. The returned n is still vsnprintf's
  // count for the whole message, or negative on a format error. Each report becomes one line on
  // stderr.
  int Report(const char* format, va_list args) override {
    char line[512];
    int n = std::vsnprintf(line, sizeof(line), format, args);
    std::fprintf(stderr, "%s\n", line);
    return n;
  }
};
}  // namespace

// A function-local static, so there is one reporter for the process, constructed on the first
// call.
ErrorReporter* DefaultErrorReporter() {
  static StderrReporter reporter;
  return &reporter;
}

namespace impl {

// A null reporter silences the message, so callers such as VerifyModel can report on every path
// without testing r.
static void Say(ErrorReporter* r, const char* fmt, ...) {
  if (!r) return;
  va_list args;
  va_start(args, fmt);
  r->Report(fmt, args);
  va_end(args);
}

int32_t BuiltinCode(const xlqtfl::OperatorCode* code) {
  // Older containers hold the code in the one-byte field only.
  int32_t a = code->deprecated_builtin_code();
  int32_t b = static_cast<int32_t>(code->builtin_code());
  // Taking the larger of the two fields covers containers that fill only one of them; for example
  // a = 3 and b = 0 gives 3.
  return a > b ? a : b;
}

// Allow-list of the 18 operators the runtime runs. InterpreterBuilder refuses a model whose
// operators fall outside it before any Graph is built.
bool IsSupportedBuiltin(int32_t code) {
  using O = xlqtfl::BuiltinOperator;
  switch (static_cast<O>(code)) {
    case O::ADD: case O::AVERAGE_POOL_2D: case O::CONCATENATION: case O::CONV_2D:
    case O::DEPTHWISE_CONV_2D: case O::DEQUANTIZE: case O::LOGISTIC: case O::MAX_POOL_2D:
    case O::MUL: case O::RELU: case O::RELU6: case O::RESHAPE: case O::RESIZE_BILINEAR:
    case O::PAD: case O::SUB: case O::EXP: case O::TRANSPOSE_CONV: case O::HARD_SWISH:
      return true;
    default:
      return false;
  }
}

// Bytes per element. A result of 0 marks a type the runtime refuses, which VerifyModel reports as
// unsupported.
static size_t TypeSize(xlqtfl::TensorType t) {
  switch (t) {
    case xlqtfl::TensorType::FLOAT32: case xlqtfl::TensorType::INT32: return 4;
    case xlqtfl::TensorType::FLOAT16: return 2;
    default: return 0;
  }
}

bool VerifyModel(ModelData* d, ErrorReporter* r) {
  // At least 8 bytes are needed for the 4-byte root offset and the 4-byte file identifier that
  // BufferHasIdentifier reads next.
  if (!d->bytes || d->size < 8 || d->size > kMaxModelBytes) {
    Say(r, "model: buffer of %zu bytes refused", d->size);
    return false;
  }
  if (!flatbuffers::BufferHasIdentifier(d->bytes, xlqtfl::ModelIdentifier())) {
    Say(r, "model: file identifier is not TFL3");
    return false;
  }
  // The verifier is capped at depth 64 and 1,000,000 tables. It must pass before GetModel is
  // called, because the generated accessors used afterwards do not check bounds.
  flatbuffers::Verifier v(d->bytes, d->size, 64, 1000000);
  if (!xlqtfl::VerifyModelBuffer(v)) {
    Say(r, "model: container failed verification");
    return false;
  }
  const xlqtfl::Model* m = xlqtfl::GetModel(d->bytes);
  if (m->version() != 3) {
    Say(r, "model: schema version %u is not 3", m->version());
    return false;
  }
  // Only subgraph 0 is checked and used from here on. Further subgraphs are accepted but never
  // read.
  if (!m->subgraphs() || m->subgraphs()->size() < 1 || !m->operator_codes() || !m->buffers()) {
    Say(r, "model: no graph");
    return false;
  }
  const xlqtfl::SubGraph* g = m->subgraphs()->Get(0);
  if (!g->tensors() || !g->operators() || !g->inputs() || !g->outputs() || g->inputs()->size() == 0 ||
      g->outputs()->size() == 0) {
    Say(r, "model: graph without tensors, operators, inputs or outputs");
    return false;
  }
  const int nt = static_cast<int>(g->tensors()->size());
  const uint32_t nb = m->buffers()->size();
  for (int i = 0; i < nt; ++i) {
    const xlqtfl::Tensor* t = g->tensors()->Get(i);
    // A scalar, with an empty shape, passes this rank limit and counts as one element.
    if (!t->shape() || t->shape()->size() > static_cast<uint32_t>(kMaxRank)) {
      Say(r, "model: tensor %d has no shape or too many dimensions", i);
      return false;
    }
    // The product is checked after every multiplication, so it never grows past int64. For
    // example, shape [1<<20, 1<<9] reaches 1<<29, which exceeds kMaxTensorElements, and is
    // refused.
    int64_t n = 1;
    for (int dim : *t->shape()) {
      if (dim < 1 || (n *= dim) > kMaxTensorElements) {
        Say(r, "model: tensor %d has a bad shape", i);
        return false;
      }
    }
    const size_t es = TypeSize(t->type());
    if (es == 0) {
      Say(r, "model: tensor %d has an unsupported type", i);
      return false;
    }
    if (t->buffer() >= nb) {
      Say(r, "model: tensor %d names buffer %u of %u", i, t->buffer(), nb);
      return false;
    }
    const xlqtfl::Buffer* b = m->buffers()->Get(t->buffer());
    // Missing or empty data marks a tensor without constant contents. Otherwise the byte count
    // must match exactly: a FLOAT32 tensor of shape [2,3] needs 24 bytes, so 23 or 25 are refused.
    if (b && b->data() && b->data()->size() != 0 && b->data()->size() != static_cast<uint64_t>(n) * es) {
      Say(r, "model: tensor %d holds %u bytes, its shape needs %lld", i, b->data()->size(),
          static_cast<long long>(n * static_cast<int64_t>(es)));
      return false;
    }
  }
  // The value -1 is accepted only where optional is set, that is, for operator inputs, where it
  // marks an absent input.
  auto index_ok = [nt](int idx, bool optional) { return (idx >= 0 && idx < nt) || (optional && idx == -1); };
  for (int idx : *g->inputs())
    if (!index_ok(idx, false)) { Say(r, "model: bad graph input index"); return false; }
  for (int idx : *g->outputs())
    if (!index_ok(idx, false)) { Say(r, "model: bad graph output index"); return false; }
  const uint32_t nc = m->operator_codes()->size();
  for (const xlqtfl::Operator* op : *g->operators()) {
    // Only the code index and the tensor indices are checked here. Whether the operator is
    // supported is decided later by InterpreterBuilder.
    if (op->opcode_index() >= nc || !op->inputs() || !op->outputs() || op->outputs()->size() == 0) {
      Say(r, "model: operator with a bad code index or without inputs and outputs");
      return false;
    }
    for (int idx : *op->inputs())
      if (!index_ok(idx, true)) { Say(r, "model: operator input index %d out of range", idx); return false; }
    for (int idx : *op->outputs())
      if (!index_ok(idx, false)) { Say(r, "model: operator output index %d out of range", idx); return false; }
  }
  // The model pointer is set only after every check passes, so initialized() being true implies a
  // verified container.
  d->model = m;
  return true;
}

}  // namespace impl

namespace {
// Counts the FlatBufferModel objects alive, read through standin::LiveFlatBufferModels.
std::atomic<int> g_live_models{0};
}  // namespace

FlatBufferModel::FlatBufferModel(std::unique_ptr<impl::ModelData> data, ErrorReporter* reporter)
    : data_(std::move(data)), error_reporter_(reporter) {
  ++g_live_models;
}
FlatBufferModel::~FlatBufferModel() { --g_live_models; }

namespace standin {
int LiveFlatBufferModels() { return g_live_models.load(); }
}  // namespace standin
// False when no ModelData is held or it carries no verified model.
bool FlatBufferModel::initialized() const { return data_ && data_->model; }

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromBuffer(const char* buffer, size_t size,
                                                                  ErrorReporter* reporter) {
  std::unique_ptr<impl::ModelData> d(new (std::nothrow) impl::ModelData);
  if (!d) return nullptr;
  // The caller's buffer is not copied and owned stays empty. The buffer must therefore outlive the
  // model, because data->model points into it.
  d->bytes = reinterpret_cast<const uint8_t*>(buffer);
  d->size = size;
  if (!impl::VerifyModel(d.get(), reporter)) return nullptr;
  // Returns null when the FlatBufferModel itself cannot be allocated.
  return std::unique_ptr<FlatBufferModel>(new (std::nothrow) FlatBufferModel(std::move(d), reporter));
}

std::unique_ptr<FlatBufferModel> FlatBufferModel::BuildFromFile(const char* filename, ErrorReporter* reporter) {
  if (!filename) return nullptr;
  std::FILE* f = std::fopen(filename, "rb");
  if (!f) {
    impl::Say(reporter, "model: cannot open %s", filename);
    return nullptr;
  }
  std::unique_ptr<impl::ModelData> d(new (std::nothrow) impl::ModelData);
  bool ok = d != nullptr;
  long len = -1;
  // The size comes from seeking to the end. A failed seek or ftell leaves len at -1, so the check
  // below fails. Empty files and files over kMaxModelBytes are refused before anything is
  // allocated.
  if (ok && std::fseek(f, 0, SEEK_END) == 0) len = std::ftell(f);
  ok = ok && len > 0 && static_cast<unsigned long>(len) <= impl::kMaxModelBytes && std::fseek(f, 0, SEEK_SET) == 0;
  if (ok) {
    try {
      // resize can throw std::bad_alloc. It is caught here and reported below as a read failure.
      d->owned.resize(static_cast<size_t>(len));
    } catch (...) {
      ok = false;
    }
  }
  // A short read fails the load. The file is closed on every path once it has been opened.
  ok = ok && std::fread(d->owned.data(), 1, d->owned.size(), f) == d->owned.size();
  std::fclose(f);
  if (!ok) {
    impl::Say(reporter, "model: cannot read %s", filename);
    return nullptr;
  }
  // bytes points into owned. ModelData stays behind its unique_ptr, so the vector does not move
  // while the model lives.
  d->bytes = d->owned.data();
  d->size = d->owned.size();
  if (!impl::VerifyModel(d.get(), reporter)) return nullptr;
  return std::unique_ptr<FlatBufferModel>(new (std::nothrow) FlatBufferModel(std::move(d), reporter));
}

namespace ops {
namespace builtin {
// The operator version is ignored: support depends only on the builtin code.
bool BuiltinOpResolver::HasBuiltin(int32_t code, int /*version*/) const { return impl::IsSupportedBuiltin(code); }
}  // namespace builtin
}  // namespace ops

InterpreterBuilder::InterpreterBuilder(const FlatBufferModel& model, const OpResolver& op_resolver)
    : model_(model), resolver_(op_resolver) {}
InterpreterBuilder::~InterpreterBuilder() = default;

TfLiteStatus InterpreterBuilder::operator()(std::unique_ptr<Interpreter>* interpreter) {
  return (*this)(interpreter, 1);
}

// Any interpreter already in the slot is reset first, so on every failure path the caller is left
// with null. One unsupported operator refuses the whole model.
TfLiteStatus InterpreterBuilder::operator()(std::unique_ptr<Interpreter>* interpreter, int num_threads) {
  if (!interpreter) return kTfLiteError;
  interpreter->reset();
  if (!model_.initialized()) return kTfLiteError;
  const xlqtfl::Model* m = model_.data()->model;
  for (const xlqtfl::Operator* op : *m->subgraphs()->Get(0)->operators()) {
    // opcode_index was checked against the code table's size in VerifyModel.
    const xlqtfl::OperatorCode* code = m->operator_codes()->Get(op->opcode_index());
    const int32_t c = impl::BuiltinCode(code);
    if (c == static_cast<int32_t>(xlqtfl::BuiltinOperator::CUSTOM) || !resolver_.HasBuiltin(c, code->version())) {
      impl::Say(model_.error_reporter(), "model: operator %d is not supported", c);
      return kTfLiteError;
    }
  }
  std::unique_ptr<impl::Graph> g(new (std::nothrow) impl::Graph);
  if (!g) return kTfLiteError;
  bool ok = false;
  // Exceptions thrown while the graph is built are turned into kTfLiteError, so none reaches the
  // caller.
  try {
    ok = g->Build(*model_.data(), model_.error_reporter());
  } catch (...) {
    ok = false;
  }
  if (!ok) return kTfLiteError;
  // The thread count is applied before the graph is handed to the Interpreter, which takes
  // ownership of it.
  g->SetThreads(num_threads);
  interpreter->reset(new (std::nothrow) Interpreter(std::move(g)));
  return *interpreter ? kTfLiteOk : kTfLiteError;
}

Interpreter::Interpreter(std::unique_ptr<impl::Graph> graph) : graph_(std::move(graph)) {}
Interpreter::~Interpreter() = default;

// Like Invoke, this converts any exception from the graph into kTfLiteError.
TfLiteStatus Interpreter::AllocateTensors() {
  try {
    return graph_->Allocate();
  } catch (...) {
    return kTfLiteError;
  }
}

TfLiteStatus Interpreter::Invoke() {
  try {
    return graph_->Invoke();
  } catch (...) {
    return kTfLiteError;
  }
}

TfLiteStatus Interpreter::SetNumThreads(int num_threads) {
  graph_->SetThreads(num_threads);
  return kTfLiteOk;
}

const std::vector<int>& Interpreter::inputs() const { return graph_->inputs; }
const std::vector<int>& Interpreter::outputs() const { return graph_->outputs; }
size_t Interpreter::tensors_size() const { return graph_->tensors.size(); }

// Indices outside the tensor list give null. The returned pointer addresses an element of the
// graph's tensor vector.
TfLiteTensor* Interpreter::tensor(int i) {
  if (i < 0 || static_cast<size_t>(i) >= graph_->tensors.size()) return nullptr;
  return &graph_->tensors[i].t;
}
const TfLiteTensor* Interpreter::tensor(int i) const {
  if (i < 0 || static_cast<size_t>(i) >= graph_->tensors.size()) return nullptr;
  return &graph_->tensors[i].t;
}

}  // namespace tflite
