// Graph construction, shape planning and execution of the builtin operators.
#include "Graph.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "Xnn.h"
#include "tensorflow/lite/core/api/error_reporter.h"

namespace tflite {
namespace impl {

using O = xlqtfl::BuiltinOperator;

namespace {

// Extra zeroed floats appended to every tensor's storage, both for constants in Build and for
// arena tensors in Allocate, so a kernel reading a little past the last element stays inside the
// vector.
constexpr size_t kSlackFloats = 16;  // vector kernels may read this far past a tensor

// Only float32, float16 and int32 map to runtime types; anything else becomes kTfLiteNoType, which
// later fails the float checks in Build or PlanNode.
TfLiteType MapType(xlqtfl::TensorType t) {
  switch (t) {
    case xlqtfl::TensorType::FLOAT32: return kTfLiteFloat32;
    case xlqtfl::TensorType::FLOAT16: return kTfLiteFloat16;
    case xlqtfl::TensorType::INT32: return kTfLiteInt32;
    default: return kTfLiteNoType;
  }
}

// Float16 takes 2 bytes; every other mapped type is counted as 4 bytes.
size_t ElementBytes(TfLiteType t) { return t == kTfLiteFloat16 ? 2 : 4; }

// Product of the dimensions; an empty shape (a scalar) gives 1, and a zero dimension gives 0.
int64_t Count(const std::vector<int>& s) {
  int64_t n = 1;
  for (int d : s) n *= d;
  return n;
}

// Sets *ok to false only for an unsupported activation and never resets it to true, so one flag
// can collect the result across several options.
Act MapAct(xlqtfl::ActivationFunctionType a, bool* ok) {
  switch (a) {
    case xlqtfl::ActivationFunctionType::NONE: return Act::kNone;
    case xlqtfl::ActivationFunctionType::RELU: return Act::kRelu;
    case xlqtfl::ActivationFunctionType::RELU6: return Act::kRelu6;
    case xlqtfl::ActivationFunctionType::RELU_N1_TO_1: return Act::kReluN1To1;
    default: *ok = false; return Act::kNone;
  }
}

// Both bounds start at infinity, so Act::kNone makes Clamp return its input unchanged.
void ActRange(Act a, float* lo, float* hi) {
  *lo = -std::numeric_limits<float>::infinity();
  *hi = std::numeric_limits<float>::infinity();
  if (a == Act::kRelu) *lo = 0.0f;
  if (a == Act::kRelu6) { *lo = 0.0f; *hi = 6.0f; }
  if (a == Act::kReluN1To1) { *lo = -1.0f; *hi = 1.0f; }
}

// With a NaN input, std::max and std::min both return their first argument, so NaN passes through
// unclamped.
float Clamp(float v, float lo, float hi) { return std::min(std::max(v, lo), hi); }

// IEEE half to single precision, exact for every half value.
float HalfToFloat(uint16_t h) {
  // Moves the half sign bit (bit 15) up to bit 31 of the single.
  const uint32_t sign = uint32_t(h & 0x8000u) << 16;
  uint32_t exp = (h >> 10) & 0x1Fu;
  uint32_t mant = h & 0x3FFu;
  uint32_t bits;
  // Exponent all ones means infinity or NaN; the mantissa is kept, so a NaN stays a NaN.
  if (exp == 0x1F) {
    bits = sign | 0x7F800000u | (mant << 13);
  } else if (exp != 0) {
    // Rebiases the exponent from 15 to 127 (a difference of 112); for example 0x3C00 has exp 15
    // and mant 0, which gives exponent 127, so the result is 1.0f.
    bits = sign | ((exp + 112u) << 23) | (mant << 13);
  } else if (mant == 0) {
    bits = sign;
  } else {
    // A subnormal half is normalised. The mantissa is shifted left until its bit 10 is set, and
    // each shift lowers the exponent by one, starting from 113.
    exp = 113;
    while ((mant & 0x400u) == 0) {
      mant <<= 1;
      --exp;
    }
    bits = sign | (exp << 23) | ((mant & 0x3FFu) << 13);
  }
  // memcpy reinterprets the bit pattern without breaking aliasing rules.
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// Same-padding split of TensorFlow: the extra pixel goes to the end.
void SamePad(int in, int out, int k, int stride, int dil, int* before, int* after) {
  // Effective kernel extent with dilation; for example k 3 with dil 2 spans 5 pixels.
  const int eff = (k - 1) * dil + 1;
  // Example: in 4, k 3, stride 2, out 2 gives total (1*2 + 3 - 4) = 1, so before is 0 and after is
  // 1.
  const int total = std::max((out - 1) * stride + eff - in, 0);
  *before = total / 2;
  *after = total - total / 2;
}

// Here padding 0 means SAME and 1 means VALID, matching how Build stores `Padding::VALID` as true.
int ConvOut(int in, int k, int stride, int dil, int padding) {
  const int eff = (k - 1) * dil + 1;
  // SAME gives ceil(in / stride); for example in 5 with stride 2 gives 3.
  if (padding == 0) return (in + stride - 1) / stride;
  // VALID counts whole windows; for example in 5 with eff 3 and stride 2 gives 2, and an input
  // smaller than the window gives 0, which callers reject.
  return in >= eff ? (in - eff) / stride + 1 : 0;
}

}  // namespace

// Element count taken from the shape vector, not from the TfLiteIntArray copy.
int64_t Tensor::elements() const { return Count(shape); }

Graph::Graph() = default;

Graph::~Graph() {
  // The destroy hook sees the description before the string is destroyed.
  NotifyInterpreterDestroyed(description.c_str());
  // Node kernels are released before the thread pool they ran on is destroyed.
  nodes.clear();
  for (Tensor& t : tensors) std::free(t.dims);
  DestroyPool(pool);
}

// Always returns false, so bool callers can write `return Fail(...)`; with no reporter the message
// is dropped.
bool Graph::Fail(const char* fmt, ...) {
  if (reporter) {
    va_list args;
    va_start(args, fmt);
    reporter->Report(fmt, args);
    va_end(args);
  }
  return false;
}

void Graph::SetThreads(int n) {
  // Counts below 1 become 1.
  n = std::max(n, 1);
  // The pool is rebuilt only when the count changes, or when more than one thread is asked for and
  // no pool exists yet.
  if (n == threads && (n == 1 || pool)) return;  // same count: keep the pool
  DestroyPool(pool);
  pool = CreatePool(n);
  threads = n;
}

// Keeps the shape twice: as the vector used by the planning code and as a malloc'd TfLiteIntArray
// exposed through t.t.dims. The old array is freed first.
void Graph::SetTensorShape(Tensor& t, const std::vector<int>& shape) {
  t.shape = shape;
  std::free(t.dims);
  // Room for the header plus shape.size() + 1 ints, so even a rank-0 shape gets a nonzero block.
  t.dims = static_cast<TfLiteIntArray*>(std::malloc(sizeof(TfLiteIntArray) + sizeof(int) * (shape.size() + 1)));
  if (!t.dims) throw std::bad_alloc();
  t.dims->size = static_cast<int>(shape.size());
  for (size_t i = 0; i < shape.size(); ++i) t.dims->data[i] = shape[i];
  t.t.dims = t.dims;
}

// Reads only the first subgraph. It fills tensors, inputs, outputs and nodes, and checks that
// operators appear in an order where every read follows its write.
bool Graph::Build(const ModelData& data, ErrorReporter* r) {
  reporter = r;
  const xlqtfl::Model* m = data.model;
  // The description is kept for the destroy hook.
  if (m->description()) description = m->description()->str();
  const xlqtfl::SubGraph* g = m->subgraphs()->Get(0);
  const size_t nt = g->tensors()->size();
  tensors.resize(nt);
  for (size_t i = 0; i < nt; ++i) {
    const xlqtfl::Tensor* src = g->tensors()->Get(static_cast<flatbuffers::uoffset_t>(i));
    Tensor& t = tensors[i];
    t.name = src->name() ? src->name()->str() : std::string();
    t.type = MapType(src->type());
    SetTensorShape(t, std::vector<int>(src->shape()->begin(), src->shape()->end()));
    t.t.type = t.type;
    t.t.name = t.name.c_str();
    const xlqtfl::Buffer* b = m->buffers()->Get(src->buffer());
    // A tensor whose buffer holds bytes becomes a read-only constant; the others get storage later
    // in Allocate.
    if (b && b->data() && b->data()->size() > 0) {
      t.constant = true;
      // Bytes are rounded up to whole floats before the slack is added; for example 10 bytes gives
      // 3 + 16 floats.
      t.storage.assign((b->data()->size() + 3) / 4 + kSlackFloats, 0.0f);
      std::memcpy(t.storage.data(), b->data()->data(), b->data()->size());
      t.t.data.f = t.storage.data();
      t.t.bytes = b->data()->size();
      t.t.allocation_type = kTfLiteMmapRo;
    }
  }
  inputs.assign(g->inputs()->begin(), g->inputs()->end());
  outputs.assign(g->outputs()->begin(), g->outputs()->end());

  // ready marks tensors that already have a value: constants, graph inputs, and outputs of
  // operators seen so far.
  std::vector<char> ready(nt, 0);
  for (size_t i = 0; i < nt; ++i) ready[i] = tensors[i].constant;
  for (int i : inputs) {
    // Graph inputs must be writable float tensors.
    if (tensors[i].constant || tensors[i].type != kTfLiteFloat32) return Fail("model: graph input %d is not a float tensor", i);
    ready[i] = 1;
  }
  for (const xlqtfl::Operator* op : *g->operators()) {
    Node n;
    n.code = BuiltinCode(m->operator_codes()->Get(op->opcode_index()));
    n.in.assign(op->inputs()->begin(), op->inputs()->end());
    n.out.assign(op->outputs()->begin(), op->outputs()->end());
    bool ok = true;
    NodeOptions& o = n.opt;
    switch (static_cast<O>(n.code)) {
      case O::CONV_2D:
        if (auto* p = op->builtin_options_as_Conv2DOptions()) {
          // padding stores 1 for VALID and 0 for SAME; ConvOut and PlanNode rely on this encoding.
          o.padding = p->padding() == xlqtfl::Padding::VALID;
          o.stride_w = p->stride_w(); o.stride_h = p->stride_h();
          o.dil_w = p->dilation_w_factor(); o.dil_h = p->dilation_h_factor();
          o.act = MapAct(p->fused_activation_function(), &ok);
        } else ok = false;
        break;
      case O::DEPTHWISE_CONV_2D:
        if (auto* p = op->builtin_options_as_DepthwiseConv2DOptions()) {
          o.padding = p->padding() == xlqtfl::Padding::VALID;
          o.stride_w = p->stride_w(); o.stride_h = p->stride_h();
          o.dil_w = p->dilation_w_factor(); o.dil_h = p->dilation_h_factor();
          o.depth_multiplier = p->depth_multiplier();
          o.act = MapAct(p->fused_activation_function(), &ok);
        } else ok = false;
        break;
      case O::TRANSPOSE_CONV:
        if (auto* p = op->builtin_options_as_TransposeConvOptions()) {
          o.padding = p->padding() == xlqtfl::Padding::VALID;
          o.stride_w = p->stride_w(); o.stride_h = p->stride_h();
          o.act = MapAct(p->fused_activation_function(), &ok);
        } else ok = false;
        break;
      case O::AVERAGE_POOL_2D:
      case O::MAX_POOL_2D:
        if (auto* p = op->builtin_options_as_Pool2DOptions()) {
          o.padding = p->padding() == xlqtfl::Padding::VALID;
          o.stride_w = p->stride_w(); o.stride_h = p->stride_h();
          o.filter_w = p->filter_width(); o.filter_h = p->filter_height();
          o.act = MapAct(p->fused_activation_function(), &ok);
        } else ok = false;
        break;
      case O::ADD:
        // Missing ADD/SUB/MUL options leave the node's default activation and are not an error,
        // unlike the convolution and pooling cases.
        if (auto* p = op->builtin_options_as_AddOptions()) o.act = MapAct(p->fused_activation_function(), &ok);
        break;
      case O::SUB:
        if (auto* p = op->builtin_options_as_SubOptions()) o.act = MapAct(p->fused_activation_function(), &ok);
        break;
      case O::MUL:
        if (auto* p = op->builtin_options_as_MulOptions()) o.act = MapAct(p->fused_activation_function(), &ok);
        break;
      case O::CONCATENATION:
        if (auto* p = op->builtin_options_as_ConcatenationOptions()) {
          o.axis = p->axis();
          o.act = MapAct(p->fused_activation_function(), &ok);
        }
        break;
      case O::RESIZE_BILINEAR:
        if (auto* p = op->builtin_options_as_ResizeBilinearOptions()) {
          o.align_corners = p->align_corners();
          o.half_pixel_centers = p->half_pixel_centers();
        }
        break;
      case O::RESHAPE:
        if (auto* p = op->builtin_options_as_ReshapeOptions()) {
          if (p->new_shape()) {
            o.has_new_shape = true;
            o.new_shape.assign(p->new_shape()->begin(), p->new_shape()->end());
          }
        }
        break;
      default:
        break;
    }
    if (!ok) return Fail("model: operator %d has missing or unsupported options", n.code);
    // Checked for every node, whatever its operator, so operators that never set these fields rely
    // on the NodeOptions defaults passing.
    if (o.stride_w < 1 || o.stride_h < 1 || o.dil_w < 1 || o.dil_h < 1 || o.filter_w < 1 || o.filter_h < 1 ||
        o.depth_multiplier < 1)
      return Fail("model: operator %d has a stride, dilation or filter size below 1", n.code);
    for (size_t k = 0; k < n.in.size(); ++k) {
      const int i = n.in[k];
      // A negative index marks an optional input that is absent.
      if (i < 0) continue;
      if (!ready[i]) return Fail("model: operator %d reads tensor %d before it is written", n.code, i);
    }
    for (int i : n.out) {
      // Writing a constant, a graph input or an earlier output fails, so each tensor has a single
      // producer.
      if (ready[i]) return Fail("model: operator %d writes tensor %d twice or a constant", n.code, i);
      ready[i] = 1;
    }
    // A dequantised constant becomes a float constant once, at load.
    if (n.code == static_cast<int32_t>(O::DEQUANTIZE) && n.in.size() == 1 && n.out.size() == 1 && n.in[0] >= 0 &&
        tensors[n.in[0]].constant && tensors[n.in[0]].type == kTfLiteFloat16) {
      // Folding: a DEQUANTIZE of a constant half tensor is converted once here, its output becomes
      // a float constant, and the node is dropped from nodes.
      Tensor& src = tensors[n.in[0]];
      Tensor& dst = tensors[n.out[0]];
      if (dst.type != kTfLiteFloat32 || dst.shape != src.shape)
        return Fail("model: dequantize of tensor %d has a bad output", n.in[0]);
      const int64_t cnt = src.elements();
      dst.storage.assign(static_cast<size_t>(cnt) + kSlackFloats, 0.0f);
      // The half values sit packed in the float storage that Build copied the raw buffer into.
      const uint16_t* h = reinterpret_cast<const uint16_t*>(src.storage.data());
      for (int64_t k = 0; k < cnt; ++k) dst.storage[k] = HalfToFloat(h[k]);
      dst.constant = true;
      dst.t.data.f = dst.storage.data();
      dst.t.bytes = static_cast<size_t>(cnt) * 4;
      dst.t.allocation_type = kTfLiteMmapRo;
      // The output was already marked ready above, so later readers pass the order check.
      continue;
    }
    nodes.push_back(std::move(n));
  }
  // Every graph output must be produced by some operator or be a constant or input.
  for (int i : outputs)
    if (!ready[i]) return Fail("model: graph output %d is never written", i);
  return true;
}

// Computes the output shape of one node and checks its inputs.
bool Graph::PlanNode(Node& n) {
  // True when input slot k exists and is not the absent marker -1.
  auto in_ok = [&](size_t k) { return k < n.in.size() && n.in[k] >= 0; };
  auto is_float = [&](int idx) { return tensors[idx].type == kTfLiteFloat32; };
  // Half-precision tensors may only feed DEQUANTIZE; no other kernel reads 16-bit data.
  for (size_t k = 0; k < n.in.size(); ++k)
    if (n.in[k] >= 0 && tensors[n.in[k]].type == kTfLiteFloat16 && n.code != static_cast<int32_t>(O::DEQUANTIZE))
      return Fail("model: operator %d reads a half-precision tensor", n.code);
  // Every supported operator, RunNode included, writes exactly n.out[0].
  if (n.out.size() != 1) return Fail("model: operator %d must have one output", n.code);
  Tensor& out = tensors[n.out[0]];
  std::vector<int> shape;
  const O code = static_cast<O>(n.code);
  switch (code) {
    case O::CONV_2D:
    case O::DEPTHWISE_CONV_2D: {
      if (!in_ok(0) || !in_ok(1)) return Fail("model: convolution without input or filter");
      const auto& x = S(n.in[0]);
      const auto& w = S(n.in[1]);
      if (x.size() != 4 || w.size() != 4 || !tensors[n.in[1]].constant || !is_float(n.in[0]) || !is_float(n.in[1]))
        return Fail("model: convolution needs a 4-D float input and a constant 4-D filter");
      const bool dw = code == O::DEPTHWISE_CONV_2D;
      // Filter layout is [out_c, kh, kw, in_c] for CONV_2D and [1, kh, kw, in_c * multiplier] for
      // depthwise; for example 8 input channels with multiplier 2 need w[3] == 16.
      const int kh = w[1], kw = w[2];
      const int oc = dw ? w[3] : w[0];
      if (dw ? (w[0] != 1 || oc != x[3] * n.opt.depth_multiplier) : (w[3] != x[3]))
        return Fail("model: convolution filter does not match its input");
      if (in_ok(2) && (S(n.in[2]) != std::vector<int>{oc} || !tensors[n.in[2]].constant))
        return Fail("model: convolution bias does not match");
      const int oh = ConvOut(x[1], kh, n.opt.stride_h, n.opt.dil_h, n.opt.padding);
      const int ow = ConvOut(x[2], kw, n.opt.stride_w, n.opt.dil_w, n.opt.padding);
      if (oh < 1 || ow < 1) return Fail("model: convolution output is empty");
      // The pads stay zero for VALID; for SAME they are split by SamePad.
      n.pad_top = n.pad_bottom = n.pad_left = n.pad_right = 0;
      if (n.opt.padding == 0) {
        SamePad(x[1], oh, kh, n.opt.stride_h, n.opt.dil_h, &n.pad_top, &n.pad_bottom);
        SamePad(x[2], ow, kw, n.opt.stride_w, n.opt.dil_w, &n.pad_left, &n.pad_right);
      }
      shape = {x[0], oh, ow, oc};
      break;
    }
    case O::TRANSPOSE_CONV: {
      if (!in_ok(0) || !in_ok(1) || !in_ok(2)) return Fail("model: transposed convolution needs 3 inputs");
      // TRANSPOSE_CONV inputs are ordered as output shape (int32 constant), filter, then data.
      const Tensor& os = tensors[n.in[0]];
      const auto& w = S(n.in[1]);
      const auto& x = S(n.in[2]);
      if (!os.constant || os.type != kTfLiteInt32 || os.shape != std::vector<int>{4} || w.size() != 4 ||
          x.size() != 4 || !tensors[n.in[1]].constant || w[3] != x[3] || !is_float(n.in[2]))
        return Fail("model: transposed convolution has bad inputs");
      if (in_ok(3) && (S(n.in[3]) != std::vector<int>{w[0]} || !tensors[n.in[3]].constant))
        return Fail("model: transposed convolution bias does not match");
      // The requested output shape is read from the constant int32 tensor; batch and channels must
      // match the input and the filter.
      const int32_t* o4 = os.t.data.i32;
      if (o4[0] != x[0] || o4[3] != w[0]) return Fail("model: transposed convolution output shape");
      int pads[2][2] = {{0, 0}, {0, 0}};
      int adj[2] = {0, 0};
      for (int a = 0; a < 2; ++a) {
        const int in = x[1 + a], k = w[1 + a], s = a ? n.opt.stride_w : n.opt.stride_h, outd = o4[1 + a];
        // full is the extent the transposed convolution covers with no padding.
        const int full = (in - 1) * s + k;
        if (outd < 1) return Fail("model: transposed convolution output shape");
        // SAME accepts only outd == in * s. VALID accepts outd >= full, and the adj check below
        // further limits it to full + s - 1.
        if (n.opt.padding == 0 ? outd != in * s : outd < full) {
          // only the conventional sizes are accepted
          if (!(n.opt.padding == 1 && outd >= full && outd - full < s))
            return Fail("model: transposed convolution output size %d does not fit", outd);
        }
        // Example SAME case: in 4, s 2, k 3 gives outd 8 and full 9, so total is 1, pads are 0 and
        // 1, and adj is 0.
        int total = std::max(full - outd, 0);
        pads[a][0] = total / 2;
        pads[a][1] = total - total / 2;
        // adj counts extra output rows past full; for example VALID with full 9 and outd 10 gives
        // adj 1.
        adj[a] = std::max(outd - full, 0);
        if (adj[a] >= s) return Fail("model: transposed convolution output size %d does not fit", outd);
      }
      n.pad_top = pads[0][0]; n.pad_bottom = pads[0][1];
      n.pad_left = pads[1][0]; n.pad_right = pads[1][1];
      n.adj_h = adj[0]; n.adj_w = adj[1];
      shape = {o4[0], o4[1], o4[2], o4[3]};
      break;
    }
    case O::AVERAGE_POOL_2D:
    case O::MAX_POOL_2D: {
      if (!in_ok(0) || S(n.in[0]).size() != 4 || !is_float(n.in[0])) return Fail("model: pooling needs a 4-D float input");
      const auto& x = S(n.in[0]);
      // Pooling reuses the convolution size rule with the filter as kernel and dilation 1.
      const int oh = ConvOut(x[1], n.opt.filter_h, n.opt.stride_h, 1, n.opt.padding);
      const int ow = ConvOut(x[2], n.opt.filter_w, n.opt.stride_w, 1, n.opt.padding);
      if (oh < 1 || ow < 1) return Fail("model: pooling output is empty");
      n.pad_top = n.pad_left = 0;
      if (n.opt.padding == 0) {
        SamePad(x[1], oh, n.opt.filter_h, n.opt.stride_h, 1, &n.pad_top, &n.pad_bottom);
        SamePad(x[2], ow, n.opt.filter_w, n.opt.stride_w, 1, &n.pad_left, &n.pad_right);
      }
      shape = {x[0], oh, ow, x[3]};
      break;
    }
    case O::ADD:
    case O::SUB:
    case O::MUL: {
      if (n.in.size() != 2 || !in_ok(0) || !in_ok(1) || !is_float(n.in[0]) || !is_float(n.in[1]))
        return Fail("model: binary operator needs two float inputs");
      // Shapes are right-aligned and padded with leading 1s. For example [2,1,3] and [4,1] become
      // [2,1,3] and [1,4,1], giving [2,4,3].
      std::vector<int> a = S(n.in[0]), b = S(n.in[1]);
      if (a.size() > 4 || b.size() > 4) return Fail("model: binary operator on more than 4 dimensions");
      const size_t rank = std::max(a.size(), b.size());
      a.insert(a.begin(), rank - a.size(), 1);
      b.insert(b.begin(), rank - b.size(), 1);
      shape.resize(rank);
      for (size_t k = 0; k < rank; ++k) {
        if (a[k] != b[k] && a[k] != 1 && b[k] != 1) return Fail("model: shapes do not broadcast");
        shape[k] = std::max(a[k], b[k]);
      }
      break;
    }
    case O::RELU:
    case O::RELU6:
    case O::LOGISTIC:
    case O::HARD_SWISH:
    case O::EXP:
      if (!in_ok(0) || !is_float(n.in[0])) return Fail("model: activation needs a float input");
      shape = S(n.in[0]);
      break;
    case O::DEQUANTIZE:
      if (!in_ok(0) || tensors[n.in[0]].type != kTfLiteFloat16) return Fail("model: dequantize needs half input");
      shape = S(n.in[0]);
      break;
    case O::PAD: {
      if (!in_ok(0) || !in_ok(1) || !is_float(n.in[0])) return Fail("model: pad needs an input and paddings");
      const Tensor& p = tensors[n.in[1]];
      const auto& x = S(n.in[0]);
      // Paddings must be a constant int32 tensor shaped [rank, 2], holding a before and after
      // count per dimension.
      if (!p.constant || p.type != kTfLiteInt32 || p.shape != std::vector<int>{int(x.size()), 2})
        return Fail("model: pad needs constant int32 paddings [rank, 2]");
      shape = x;
      for (size_t k = 0; k < x.size(); ++k) {
        const int64_t lo = p.t.data.i32[2 * k], hi = p.t.data.i32[2 * k + 1];
        // The values are widened to int64 so their sum cannot overflow; each padded dimension is
        // capped at 1 << 24.
        if (lo < 0 || hi < 0 || lo + hi + x[k] > (1 << 24)) return Fail("model: bad paddings");
        shape[k] = static_cast<int>(x[k] + lo + hi);
      }
      break;
    }
    case O::RESHAPE: {
      if (!in_ok(0)) return Fail("model: reshape without input");
      std::vector<int> ns;
      // The shape comes first from a 1-D int32 second input, then from the options' new_shape, and
      // otherwise from the output's declared shape.
      if (in_ok(1) && tensors[n.in[1]].type == kTfLiteInt32 && tensors[n.in[1]].shape.size() == 1) {
        if (!tensors[n.in[1]].constant) return Fail("model: reshape needs a constant shape");
        const Tensor& st = tensors[n.in[1]];
        ns.assign(st.t.data.i32, st.t.data.i32 + st.shape[0]);
      } else if (n.opt.has_new_shape) {
        ns = n.opt.new_shape;
      } else {
        ns = out.shape;
      }
      const int64_t total = tensors[n.in[0]].elements();
      int64_t known = 1;
      int infer = -1;
      for (size_t k = 0; k < ns.size(); ++k) {
        // Only the first -1 is inferred; a second -1 fails the `< 1` check.
        if (ns[k] == -1 && infer < 0) infer = static_cast<int>(k);
        else if (ns[k] < 1) return Fail("model: bad reshape dimension");
        else known *= ns[k];
      }
      if (infer >= 0) {
        if (known == 0 || total % known) return Fail("model: reshape does not divide");
        // Example: 24 elements with [2,-1,3] gives known 6 and an inferred 4.
        ns[infer] = static_cast<int>(total / known);
      }
      if (Count(ns) != total || ns.size() > static_cast<size_t>(kMaxRank)) return Fail("model: reshape changes the element count");
      shape = ns;
      break;
    }
    case O::CONCATENATION: {
      if (n.in.empty()) return Fail("model: concatenation without inputs");
      for (int i : n.in)
        if (i < 0 || !is_float(i)) return Fail("model: concatenation needs float inputs");
      shape = S(n.in[0]);
      const int rank = static_cast<int>(shape.size());
      // A negative axis counts from the end and is written back, so RunNode always sees a value in
      // [0, rank); for example -1 on rank 4 becomes 3.
      int axis = n.opt.axis < 0 ? n.opt.axis + rank : n.opt.axis;
      if (axis < 0 || axis >= rank) return Fail("model: concatenation axis %d out of range", n.opt.axis);
      n.opt.axis = axis;
      for (size_t k = 1; k < n.in.size(); ++k) {
        const auto& s = S(n.in[k]);
        if (static_cast<int>(s.size()) != rank) return Fail("model: concatenation ranks differ");
        for (int d = 0; d < rank; ++d)
          if (d != axis && s[d] != shape[d]) return Fail("model: concatenation shapes differ");
        shape[axis] += s[axis];
      }
      break;
    }
    case O::RESIZE_BILINEAR: {
      if (!in_ok(0) || !in_ok(1) || S(n.in[0]).size() != 4 || !is_float(n.in[0])) return Fail("model: resize needs a 4-D input");
      const Tensor& sz = tensors[n.in[1]];
      if (!sz.constant || sz.type != kTfLiteInt32 || sz.shape != std::vector<int>{2}) return Fail("model: resize needs a constant size");
      // Each output size must lie in [1, 65536].
      if (sz.t.data.i32[0] < 1 || sz.t.data.i32[1] < 1 || sz.t.data.i32[0] > (1 << 16) || sz.t.data.i32[1] > (1 << 16))
        return Fail("model: bad resize size");
      if (n.opt.align_corners && n.opt.half_pixel_centers) return Fail("model: resize with both conventions");
      const auto& x = S(n.in[0]);
      shape = {x[0], sz.t.data.i32[0], sz.t.data.i32[1], x[3]};
      break;
    }
    default:
      return Fail("model: operator %d is not supported", n.code);
  }
  // All supported operators produce float32 output.
  if (out.type != kTfLiteFloat32) return Fail("model: operator %d output is not float", n.code);
  if (Count(shape) > kMaxTensorElements) return Fail("model: operator %d output is too large", n.code);
  if (out.shape != shape) {
    // A declared shape that differs (other than by leading ones) is a fault of the model.
    if (Count(out.shape) != Count(shape)) return Fail("model: tensor %s has a shape that its operator does not give", out.name.c_str());
  }
  // The computed shape replaces the declared one, so later nodes plan against the real shape.
  SetTensorShape(out, shape);
  return true;
}

// Runs once: it plans every node, checks the arena total, gives each non-constant tensor zeroed
// storage, and builds the convolution kernels. Later calls return at once.
TfLiteStatus Graph::Allocate() {
  if (allocated) return kTfLiteOk;
  // Nodes are planned in graph order, so each node reads input shapes already set by its
  // producers.
  for (Node& n : nodes) {
    if (!PlanNode(n)) return kTfLiteError;
  }
  // The whole arena size is checked before any storage is assigned, so an oversized model
  // allocates nothing.
  int64_t arena = 0;
  for (const Tensor& t : tensors) {
    if (t.constant) continue;
    arena += t.elements() * int64_t(ElementBytes(t.type));
    if (arena > kMaxArenaBytes) {
      Fail("model: tensors need more than %lld bytes", static_cast<long long>(kMaxArenaBytes));
      return kTfLiteError;
    }
  }
  for (Tensor& t : tensors) {
    if (t.constant) continue;
    const int64_t cnt = t.elements();
    // Bytes are rounded up to whole floats plus slack, the same way Build does for constants.
    t.storage.assign(static_cast<size_t>(cnt * int64_t(ElementBytes(t.type)) + 3) / 4 + kSlackFloats, 0.0f);
    t.t.data.f = t.storage.data();
    t.t.bytes = static_cast<size_t>(cnt) * ElementBytes(t.type);
    t.t.allocation_type = kTfLiteArenaRw;
  }
  for (Node& n : nodes) {
    const O code = static_cast<O>(n.code);
    if (code != O::CONV_2D && code != O::DEPTHWISE_CONV_2D && code != O::TRANSPOSE_CONV) continue;
    ConvDesc d;
    const bool tr = code == O::TRANSPOSE_CONV;
    const int xi = tr ? n.in[2] : n.in[0];
    const int wi = n.in[1];
    // The bias slot is 3 for TRANSPOSE_CONV and 2 otherwise; a missing slot or -1 means no bias.
    const int bi = tr ? (n.in.size() > 3 ? n.in[3] : -1) : (n.in.size() > 2 ? n.in[2] : -1);
    const auto& x = S(xi);
    const auto& w = S(wi);
    const auto& y = S(n.out[0]);
    d.kind = tr ? ConvDesc::kTranspose : code == O::DEPTHWISE_CONV_2D ? ConvDesc::kDepthwise : ConvDesc::kConv;
    d.batch = x[0]; d.in_h = x[1]; d.in_w = x[2]; d.in_c = x[3];
    d.out_h = y[1]; d.out_w = y[2]; d.out_c = y[3];
    d.k_h = w[1]; d.k_w = w[2];
    d.stride_h = n.opt.stride_h; d.stride_w = n.opt.stride_w;
    // Transposed convolutions always use dilation 1.
    d.dil_h = tr ? 1 : n.opt.dil_h; d.dil_w = tr ? 1 : n.opt.dil_w;
    d.pad_top = n.pad_top; d.pad_bottom = n.pad_bottom; d.pad_left = n.pad_left; d.pad_right = n.pad_right;
    d.adj_h = n.adj_h; d.adj_w = n.adj_w;
    d.depth_multiplier = n.opt.depth_multiplier;
    ActRange(n.opt.act, &d.out_min, &d.out_max);
    // The kernel gets the filter and bias pointers after all storage is in place.
    n.xnn.reset(XnnOp::Create(d, F(wi), bi >= 0 ? F(bi) : nullptr));
    // Fail returns false, so this always returns kTfLiteError.
    if (!n.xnn) return Fail("model: convolution could not be set up") ? kTfLiteOk : kTfLiteError;
  }
  allocated = true;
  return kTfLiteOk;
}

namespace {

// Elementwise ADD/SUB/MUL with broadcasting over up to 4 dimensions, clamped to [lo, hi] and
// written to out in row-major order.
void Binary(O code, const std::vector<int>& sa, const float* a, const std::vector<int>& sb, const float* b,
            const std::vector<int>& so, float* out, float lo, float hi) {
  int64_t da[4] = {1, 1, 1, 1}, db[4] = {1, 1, 1, 1}, dout[4] = {1, 1, 1, 1};
  const size_t r = so.size();
  // Each shape is right-aligned into four dimensions padded with 1s.
  for (size_t k = 0; k < r; ++k) dout[4 - r + k] = so[k];
  for (size_t k = 0; k < sa.size(); ++k) da[4 - sa.size() + k] = sa[k];
  for (size_t k = 0; k < sb.size(); ++k) db[4 - sb.size() + k] = sb[k];
  int64_t stA[4], stB[4];
  int64_t accA = 1, accB = 1;
  for (int k = 3; k >= 0; --k) {
    // A broadcast dimension of size 1 gets stride 0, so the same element is reused. For example da
    // [1,1,1,3] gives strides [0,0,0,1].
    stA[k] = da[k] == 1 ? 0 : accA;
    stB[k] = db[k] == 1 ? 0 : accB;
    accA *= da[k];
    accB *= db[k];
  }
  int64_t o = 0;
  for (int64_t i0 = 0; i0 < dout[0]; ++i0)
    for (int64_t i1 = 0; i1 < dout[1]; ++i1)
      for (int64_t i2 = 0; i2 < dout[2]; ++i2) {
        const float* pa = a + i0 * stA[0] + i1 * stA[1] + i2 * stA[2];
        const float* pb = b + i0 * stB[0] + i1 * stB[1] + i2 * stB[2];
        for (int64_t i3 = 0; i3 < dout[3]; ++i3, ++o) {
          const float x = pa[i3 * stA[3]], y = pb[i3 * stB[3]];
          const float v = code == O::ADD ? x + y : code == O::SUB ? x - y : x * y;
          out[o] = Clamp(v, lo, hi);
        }
      }
}

}  // namespace

// Executes one planned node on the tensors' storage; it returns false only for an unsupported
// operator or a failing convolution kernel.
bool Graph::RunNode(Node& n) {
  const O code = static_cast<O>(n.code);
  float* y = F(n.out[0]);
  const int64_t count = tensors[n.out[0]].elements();
  float lo, hi;
  // lo and hi clamp only the operators that carry a fused activation; the plain activation kernels
  // ignore them.
  ActRange(n.opt.act, &lo, &hi);
  switch (code) {
    case O::CONV_2D:
    case O::DEPTHWISE_CONV_2D:
      return n.xnn->Run(F(n.in[0]), y, pool);
    case O::TRANSPOSE_CONV:
      return n.xnn->Run(F(n.in[2]), y, pool);
    case O::ADD:
    case O::SUB:
    case O::MUL:
      Binary(code, S(n.in[0]), F(n.in[0]), S(n.in[1]), F(n.in[1]), S(n.out[0]), y, lo, hi);
      return true;
    case O::RELU: {
      const float* x = F(n.in[0]);
      for (int64_t i = 0; i < count; ++i) y[i] = std::max(x[i], 0.0f);
      return true;
    }
    case O::RELU6: {
      const float* x = F(n.in[0]);
      for (int64_t i = 0; i < count; ++i) y[i] = Clamp(x[i], 0.0f, 6.0f);
      return true;
    }
    case O::HARD_SWISH: {
      const float* x = F(n.in[0]);
      for (int64_t i = 0; i < count; ++i) y[i] = x[i] * Clamp(x[i] + 3.0f, 0.0f, 6.0f) / 6.0f;
      return true;
    }
    case O::LOGISTIC: {
      const float* x = F(n.in[0]);
      for (int64_t i = 0; i < count; ++i) y[i] = 1.0f / (1.0f + std::exp(-x[i]));
      return true;
    }
    case O::EXP: {
      const float* x = F(n.in[0]);
      for (int64_t i = 0; i < count; ++i) y[i] = std::exp(x[i]);
      return true;
    }
    case O::DEQUANTIZE: {
      // Reads the raw 16-bit data of a half input that was not folded at load.
      const uint16_t* h = reinterpret_cast<const uint16_t*>(tensors[n.in[0]].t.data.raw);
      for (int64_t i = 0; i < count; ++i) y[i] = HalfToFloat(h[i]);
      return true;
    }
    case O::RESHAPE:
      // Reshape keeps row-major order, so a plain copy of the same element count is enough.
      std::memcpy(y, F(n.in[0]), static_cast<size_t>(count) * 4);
      return true;
    case O::PAD: {
      const auto& xs = S(n.in[0]);
      const auto& ys = S(n.out[0]);
      const int32_t* p = tensors[n.in[1]].t.data.i32;
      const float* x = F(n.in[0]);
      // The whole output is zeroed first, so the padded border stays 0.
      std::fill(y, y + count, 0.0f);
      int64_t dx[4] = {1, 1, 1, 1}, dy[4] = {1, 1, 1, 1}, before[4] = {0, 0, 0, 0};
      const size_t r = xs.size();
      for (size_t k = 0; k < r; ++k) {
        dx[4 - r + k] = xs[k];
        dy[4 - r + k] = ys[k];
        before[4 - r + k] = p[2 * k];
      }
      for (int64_t a = 0; a < dx[0]; ++a)
        for (int64_t b = 0; b < dx[1]; ++b)
          for (int64_t c = 0; c < dx[2]; ++c) {
            const float* src = x + ((a * dx[1] + b) * dx[2] + c) * dx[3];
            // Each contiguous run of the innermost dimension is copied to its offset in the
            // output, shifted by the before-paddings.
            float* dst = y + (((a + before[0]) * dy[1] + b + before[1]) * dy[2] + c + before[2]) * dy[3] + before[3];
            std::memcpy(dst, src, static_cast<size_t>(dx[3]) * 4);
          }
      return true;
    }
    case O::CONCATENATION: {
      const auto& ys = S(n.out[0]);
      const int axis = n.opt.axis;
      int64_t outer = 1, inner = 1;
      // outer is the product of dimensions before the axis and inner the product after it. For
      // example out [2,5] on axis 1 with inputs [2,2] and [2,3] gives outer 2, inner 1 and chunks
      // of 2 and 3.
      for (int k = 0; k < axis; ++k) outer *= ys[k];
      for (size_t k = axis + 1; k < ys.size(); ++k) inner *= ys[k];
      int64_t offset = 0;
      for (int i : n.in) {
        const int64_t chunk = int64_t(S(i)[axis]) * inner;
        const float* x = F(i);
        for (int64_t o = 0; o < outer; ++o)
          for (int64_t k = 0; k < chunk; ++k)
            y[o * ys[axis] * inner + offset + k] = Clamp(x[o * chunk + k], lo, hi);
        offset += chunk;
      }
      return true;
    }
    case O::AVERAGE_POOL_2D:
    case O::MAX_POOL_2D: {
      const auto& xs = S(n.in[0]);
      const auto& ys = S(n.out[0]);
      const float* x = F(n.in[0]);
      const int C = xs[3];
      for (int b = 0; b < ys[0]; ++b)
        for (int oy = 0; oy < ys[1]; ++oy)
          for (int ox = 0; ox < ys[2]; ++ox) {
            const int y0 = oy * n.opt.stride_h - n.pad_top, x0 = ox * n.opt.stride_w - n.pad_left;
            // The window is clipped to the input, so padded cells are skipped.
            const int ya = std::max(y0, 0), yb = std::min(y0 + n.opt.filter_h, xs[1]);
            const int xa = std::max(x0, 0), xb = std::min(x0 + n.opt.filter_w, xs[2]);
            float* dst = y + ((int64_t(b) * ys[1] + oy) * ys[2] + ox) * C;
            for (int c = 0; c < C; ++c) {
              float acc = code == O::MAX_POOL_2D ? -std::numeric_limits<float>::infinity() : 0.0f;
              for (int iy = ya; iy < yb; ++iy)
                for (int ix = xa; ix < xb; ++ix) {
                  const float v = x[((int64_t(b) * xs[1] + iy) * xs[2] + ix) * C + c];
                  acc = code == O::MAX_POOL_2D ? std::max(acc, v) : acc + v;
                }
              // The average divides by the count of in-bounds cells only; a window at a SAME edge
              // averages fewer values.
              if (code == O::AVERAGE_POOL_2D) acc /= static_cast<float>((yb - ya) * (xb - xa));
              dst[c] = Clamp(acc, lo, hi);
            }
          }
      return true;
    }
    case O::RESIZE_BILINEAR: {
      const auto& xs = S(n.in[0]);
      const auto& ys = S(n.out[0]);
      const float* x = F(n.in[0]);
      const int C = xs[3];
      auto scale = [&](int in, int out) {
        // align_corners maps the first and last pixels onto each other using (in-1)/(out-1);
        // otherwise in/out is used.
        return (n.opt.align_corners && out > 1) ? float(in - 1) / float(out - 1) : float(in) / float(out);
      };
      const float sh = scale(xs[1], ys[1]), sw = scale(xs[2], ys[2]);
      for (int b = 0; b < ys[0]; ++b)
        for (int oy = 0; oy < ys[1]; ++oy) {
          const float fy = n.opt.half_pixel_centers ? (oy + 0.5f) * sh - 0.5f : oy * sh;
          // Neighbour rows are clamped to the image. For example in 2, out 4 with no flags gives
          // oy 3, fy 1.5, y0 1 and y1 1, so both rows are the last input row.
          const int y0 = std::max(static_cast<int>(std::floor(fy)), 0);
          const int y1 = std::min(static_cast<int>(std::ceil(fy)), xs[1] - 1);
          const float wy = fy - y0;
          for (int ox = 0; ox < ys[2]; ++ox) {
            const float fx = n.opt.half_pixel_centers ? (ox + 0.5f) * sw - 0.5f : ox * sw;
            const int x0 = std::max(static_cast<int>(std::floor(fx)), 0);
            const int x1 = std::min(static_cast<int>(std::ceil(fx)), xs[2] - 1);
            const float wx = fx - x0;
            const float* r0 = x + (int64_t(b) * xs[1] + y0) * xs[2] * C;
            const float* r1 = x + (int64_t(b) * xs[1] + y1) * xs[2] * C;
            float* dst = y + ((int64_t(b) * ys[1] + oy) * ys[2] + ox) * C;
            for (int c = 0; c < C; ++c) {
              const float top = r0[int64_t(x0) * C + c] * (1 - wx) + r0[int64_t(x1) * C + c] * wx;
              const float bot = r1[int64_t(x0) * C + c] * (1 - wx) + r1[int64_t(x1) * C + c] * wx;
              dst[c] = top * (1 - wy) + bot * wy;
            }
          }
        }
      return true;
    }
    default:
      return false;
  }
}

// Allocates on first use. If any node fails, the graph outputs are zeroed and the error is
// reported.
TfLiteStatus Graph::Invoke() {
  if (!allocated && Allocate() != kTfLiteOk) return kTfLiteError;
  for (Node& n : nodes) {
    if (!RunNode(n)) {
      // Later outputs hold zeros, not partial results, after a failed operator.
      for (int o : outputs) std::fill(tensors[o].storage.begin(), tensors[o].storage.end(), 0.0f);
      Fail("model: operator %d failed", n.code);
      return kTfLiteError;
    }
  }
  return kTfLiteOk;
}

}  // namespace impl
}  // namespace tflite
