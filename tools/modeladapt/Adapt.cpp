/*
 * Rewrites a loaded model object in place so that a face detector or a portrait segmentation model
 * takes a chosen input size and, optionally, B, G, R pixels, and leaves outputs in a fixed form.
 * Both adapters start with FoldDequantize, may reverse the first convolutions' channel order, add
 * operators through Graph, then Compact. InferShapes recomputes every output shape by walking
 * operators in their stored order, so an operator must come after the producers of its inputs.
 * IntValues and SetIntValues read and write int32 constants held in model buffers.
 */
#include "Adapt.h"

#include <algorithm>
#include <cstring>

namespace modeladapt {

namespace {

using O = BuiltinOperator;

// SAME padding gives ceil(in / stride); VALID subtracts the dilated kernel extent first. For in
// 128, k 3, stride 2, dil 1: VALID (128 - 3) / 2 + 1 = 63, SAME (128 + 1) / 2 = 64; with dil 2 the
// extent is 5.
int ConvOut(int in, int k, int stride, int dil, bool valid) {
  const int eff = (k - 1) * dil + 1;
  return valid ? (in - eff) / stride + 1 : (in + stride - 1) / stride;
}

// Reinterprets the buffer bytes as int32 in host byte order; trailing bytes short of a full four
// are dropped.
std::vector<int32_t> IntValues(const xlqtfl::ModelT& m, const xlqtfl::TensorT& t) {
  const auto& d = m.buffers[t.buffer]->data;
  std::vector<int32_t> v(d.size() / 4);
  std::memcpy(v.data(), d.data(), v.size() * 4);
  return v;
}

// Appends a fresh buffer instead of writing into the old one, so any other tensor pointing at the
// old buffer keeps its values; the tensor becomes one-dimensional with v.size() entries.
void SetIntValues(xlqtfl::ModelT& m, xlqtfl::TensorT& t, const std::vector<int32_t>& v) {
  std::unique_ptr<xlqtfl::BufferT> b(new xlqtfl::BufferT);
  b->data.resize(v.size() * 4);
  std::memcpy(b->data.data(), v.data(), b->data.size());
  m.buffers.push_back(std::move(b));
  t.buffer = static_cast<uint32_t>(m.buffers.size() - 1);
  t.shape = {static_cast<int>(v.size())};
}

// Reverses the input-channel axis of every convolution that reads tensor `input`, so
// that B, G, R pixels give what R, G, B pixels gave before.
bool FoldChannelOrder(xlqtfl::ModelT* m, int input, std::string* error) {
  // Every consumer must be a convolution taking `input` as its data operand. The weights have
  // three input channels on the last axis, so each consecutive triple is one (out, y, x) position.
  Graph g(m);
  for (int k : g.Consumers(input)) {
    auto& op = *g.g().operators[k];
    if (g.OpCode(op) != static_cast<int32_t>(O::CONV_2D) || op.inputs[0] != input) {
      if (error) *error = "the input feeds something other than a convolution";
      return false;
    }
    const auto& ws = g.g().tensors[op.inputs[1]]->shape;
    std::vector<float> w = g.ConstValues(op.inputs[1]);
    const int cin = ws[3];
    if (cin != 3) {
      if (error) *error = "first convolution does not take three channels";
      return false;
    }
    for (size_t base = 0; base + 3 <= w.size(); base += 3) std::swap(w[base], w[base + 2]);
    g.SetConstValues(op.inputs[1], w);
  }
  return true;
}

}  // namespace

// Each operator's output shape comes from its first input's shape (and, for some codes, a second
// input or constant). Operators are taken in stored order, so later operators see shapes updated
// earlier in the same pass.
bool InferShapes(xlqtfl::ModelT* m, std::string* error) {
  Graph g(m);
  auto& ts = g.g().tensors;
  auto fail = [&](const std::string& what) {
    if (error) *error = what;
    return false;
  };
  for (auto& opp : g.g().operators) {
    auto& op = *opp;
    const O code = static_cast<O>(g.OpCode(op));
    const std::vector<int> x = ts[op.inputs[0]]->shape;
    std::vector<int> y;
    switch (code) {
      case O::CONV_2D: {
        const auto* p = op.builtin_options.AsConv2DOptions();
        const auto& w = ts[op.inputs[1]]->shape;
        const bool valid = p->padding == xlqtfl::Padding::VALID;
        // Output channels are the filter count, weight axis 0.
        y = {x[0], ConvOut(x[1], w[1], p->stride_h, p->dilation_h_factor, valid),
             ConvOut(x[2], w[2], p->stride_w, p->dilation_w_factor, valid), w[0]};
        break;
      }
      case O::DEPTHWISE_CONV_2D: {
        const auto* p = op.builtin_options.AsDepthwiseConv2DOptions();
        const auto& w = ts[op.inputs[1]]->shape;
        const bool valid = p->padding == xlqtfl::Padding::VALID;
        y = {x[0], ConvOut(x[1], w[1], p->stride_h, p->dilation_h_factor, valid),
             ConvOut(x[2], w[2], p->stride_w, p->dilation_w_factor, valid), w[3]};
        break;
      }
      case O::MAX_POOL_2D:
      case O::AVERAGE_POOL_2D: {
        const auto* p = op.builtin_options.AsPool2DOptions();
        const bool valid = p->padding == xlqtfl::Padding::VALID;
        y = {x[0], ConvOut(x[1], p->filter_height, p->stride_h, 1, valid),
             ConvOut(x[2], p->filter_width, p->stride_w, 1, valid), x[3]};
        break;
      }
      case O::PAD: {
        const auto pads = IntValues(*m, *ts[op.inputs[1]]);
        y = x;
        // Pads hold a before/after pair per axis: {1, 10, 1, 4} with {0,0, 0,6, 0,0, 0,0} becomes
        // {1, 16, 1, 4}.
        for (size_t k = 0; k < y.size(); ++k) y[k] += pads[2 * k] + pads[2 * k + 1];
        break;
      }
      case O::ADD:
      case O::SUB:
      case O::MUL: {
        // Broadcasting: shapes are right-aligned by padding 1s on the left, then each axis takes
        // the larger size, so [1, 5, 1, 4] with [4] gives [1, 5, 1, 4].
        std::vector<int> a = x, b = ts[op.inputs[1]]->shape;
        const size_t r = std::max(a.size(), b.size());
        a.insert(a.begin(), r - a.size(), 1);
        b.insert(b.begin(), r - b.size(), 1);
        y.resize(r);
        for (size_t k = 0; k < r; ++k) y[k] = std::max(a[k], b[k]);
        break;
      }
      case O::CONCATENATION: {
        y = x;
        int axis = op.builtin_options.AsConcatenationOptions()->axis;
        if (axis < 0) axis += static_cast<int>(y.size());
        // A negative axis counts from the end; each further input adds its size on that axis.
        for (size_t k = 1; k < op.inputs.size(); ++k) y[axis] += ts[op.inputs[k]]->shape[axis];
        break;
      }
      case O::RESIZE_BILINEAR: {
        const auto sz = IntValues(*m, *ts[op.inputs[1]]);
        y = {x[0], sz[0], sz[1], x[3]};
        break;
      }
      case O::TRANSPOSE_CONV: {
        // The output shape is the constant held by input 0, not a value derived from the data.
        const auto sz = IntValues(*m, *ts[op.inputs[0]]);
        y = {sz[0], sz[1], sz[2], sz[3]};
        break;
      }
      case O::RESHAPE: {
        // The declared output shape is the target; one -1 takes the rest.
        y = ts[op.outputs[0]]->shape;
        // For x {1, 8, 8, 12} and target {1, -1, 4}: total 768, known 4, so -1 becomes 192. If
        // known does not divide total, the -1 stays and the check below reports an empty output.
        int64_t total = 1, known = 1;
        for (int d : x) total *= d;
        int infer = -1;
        for (size_t k = 0; k < y.size(); ++k) {
          if (y[k] == -1) infer = static_cast<int>(k);
          else known *= y[k];
        }
        if (infer >= 0 && known > 0 && total % known == 0) y[infer] = static_cast<int>(total / known);
        if (infer < 0 && known != total) return fail("reshape of " + ts[op.outputs[0]]->name + " no longer fits");
        const std::vector<int32_t> ns(y.begin(), y.end());
        // The result is written back into both the shape operand and the options, so the stored
        // target matches the new shape.
        if (op.inputs.size() > 1 && op.inputs[1] >= 0) SetIntValues(*m, *ts[op.inputs[1]], ns);
        if (auto* ro = op.builtin_options.AsReshapeOptions()) ro->new_shape = ns;
        break;
      }
      default:
        y = x;  // element-wise operators
        break;
    }
    // Any size below 1, including a leftover -1, refuses the model.
    for (int d : y)
      if (d < 1) return fail("empty output for " + ts[op.outputs[0]]->name);
    ts[op.outputs[0]]->shape = y;
  }
  return true;
}

// Feature-map sizes use ceiling division. For 128 x 128: stride 8 gives 16 x 16 cells x 2 = 512
// anchors, stride 16 gives 8 x 8 x 6 = 384, so 896 anchors and 1792 floats, each an (x, y) centre
// in 0..1.
std::vector<float> FaceAnchors(int height, int width) {
  // Two anchors a cell at stride 8, six at stride 16; all of size 1, centred in the cell.
  std::vector<float> a;
  const int strides[2] = {8, 16};
  const int per_cell[2] = {2, 6};
  for (int l = 0; l < 2; ++l) {
    const int fh = (height + strides[l] - 1) / strides[l];
    const int fw = (width + strides[l] - 1) / strides[l];
    for (int y = 0; y < fh; ++y)
      for (int x = 0; x < fw; ++x)
        for (int k = 0; k < per_cell[l]; ++k) {
          a.push_back((x + 0.5f) / fw);
          a.push_back((y + 0.5f) / fh);
        }
  }
  return a;
}

namespace {

// With the 1x1 kernels used below, VALID at stride 1 keeps the spatial size unchanged.
xlqtfl::BuiltinOptionsUnion ConvOptions() {
  xlqtfl::BuiltinOptionsUnion u;
  xlqtfl::Conv2DOptionsT c;
  c.padding = xlqtfl::Padding::VALID;
  c.stride_w = c.stride_h = 1;
  u.Set(std::move(c));
  return u;
}

// Both resizes in AdaptSegmentation use half-pixel centres.
xlqtfl::BuiltinOptionsUnion ResizeOptions() {
  xlqtfl::BuiltinOptionsUnion u;
  xlqtfl::ResizeBilinearOptionsT r;
  r.half_pixel_centers = true;
  u.Set(std::move(r));
  return u;
}

// Default-constructed options of the given type.
template <class T>
xlqtfl::BuiltinOptionsUnion Options() {
  xlqtfl::BuiltinOptionsUnion u;
  u.Set(T());
  return u;
}

}  // namespace

// Sizes in multiples of 16 make both anchor strides divide the input exactly.
bool AdaptFace(xlqtfl::ModelT* m, const FaceAdaptOptions& o, std::string* error) {
  Graph g(m);
  FoldDequantize(m);
  auto& sg = g.g();
  if (sg.inputs.size() != 1 || sg.outputs.size() != 2 || o.height < 16 || o.width < 16 || o.height % 16 ||
      o.width % 16) {
    if (error) *error = "face model: expected one input, two outputs and a size in multiples of 16";
    return false;
  }
  const int in = sg.inputs[0];
  sg.tensors[in]->name = "input_1";
  sg.tensors[in]->shape = {1, o.height, o.width, 3};
  if (o.bgr && !FoldChannelOrder(m, in, error)) return false;
  // The heads' reshapes [1,h,w,a*k] -> [1,h*w*a,k] follow the new feature-map sizes.
  for (auto& opp : sg.operators) {
    if (g.OpCode(*opp) != static_cast<int32_t>(O::RESHAPE)) continue;
    auto& out = *sg.tensors[opp->outputs[0]];
    out.shape = {1, -1, out.shape.back()};
  }
  if (!InferShapes(m, error)) return false;
  const int reg = sg.outputs[0], cls = sg.outputs[1];
  const auto rs = sg.tensors[reg]->shape;  // [1, n, 16]
  const auto cs = sg.tensors[cls]->shape;  // [1, n, 1]
  const std::vector<float> anchors = FaceAnchors(o.height, o.width);
  const int n = static_cast<int>(anchors.size() / 2);
  // o.rows must be at least n so the padding below is never negative.
  if (rs.size() != 3 || rs[1] != n || rs[2] < 4 || cs.size() != 3 || cs[1] != n || cs[2] != 1 || o.rows < n) {
    if (error) *error = "face model: head sizes do not match the anchors";
    return false;
  }
  const int k = rs[2];
  const float W = static_cast<float>(o.width), H = static_cast<float>(o.height);
  // Corners from (dx, dy, w, h) in input pixels: one 1x1 convolution plus the anchors.
  std::vector<float> wts(4 * k, 0.0f);
  wts[0 * k + 0] = 1.0f / W; wts[0 * k + 2] = -0.5f / W;
  wts[1 * k + 1] = 1.0f / H; wts[1 * k + 3] = -0.5f / H;
  wts[2 * k + 0] = 1.0f / W; wts[2 * k + 2] = 0.5f / W;
  wts[3 * k + 1] = 1.0f / H; wts[3 * k + 3] = 0.5f / H;
  std::vector<float> anc(4 * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    anc[4 * i + 0] = anc[4 * i + 2] = anchors[2 * i];
    anc[4 * i + 1] = anc[4 * i + 3] = anchors[2 * i + 1];
  }
  const int pad_rows = o.rows - n;
  const int r4 = g.AddTensor("decode/regressors_4d", {1, n, 1, k});
  g.AddOp(O::RESHAPE, {reg, g.AddConstInt("decode/regressors_shape", {4}, {1, n, 1, k})}, {r4},
          Options<xlqtfl::ReshapeOptionsT>());
  const int lin = g.AddTensor("decode/box_offsets", {1, n, 1, 4});
  g.AddOp(O::CONV_2D, {r4, g.AddConst("decode/box_weights", {4, 1, 1, k}, wts), g.AddConst("decode/box_bias", {4}, {0, 0, 0, 0})},
          {lin}, ConvOptions());
  const int corners = g.AddTensor("decode/corners", {1, n, 1, 4});
  g.AddOp(O::ADD, {lin, g.AddConst("decode/anchors", {1, n, 1, 4}, anc)}, {corners}, Options<xlqtfl::AddOptionsT>());
  const int cpad = g.AddTensor("decode/corners_padded", {1, o.rows, 1, 4});
  // Only axis 1 is padded, after the data, so rows n..o.rows-1 hold zero corners.
  const int pads = g.AddConstInt("decode/row_padding", {4, 2}, {0, 0, 0, pad_rows, 0, 0, 0, 0});
  g.AddOp(O::PAD, {corners, pads}, {cpad}, Options<xlqtfl::PadOptionsT>());
  const int boxes = g.AddTensor("Identity", {1, o.rows, 4});
  g.AddOp(O::RESHAPE, {cpad, g.AddConstInt("decode/boxes_shape", {3}, {1, o.rows, 4})}, {boxes},
          Options<xlqtfl::ReshapeOptionsT>());

  const int c4 = g.AddTensor("decode/scores_4d", {1, n, 1, 1});
  g.AddOp(O::RESHAPE, {cls, g.AddConstInt("decode/scores_shape", {4}, {1, n, 1, 1})}, {c4},
          Options<xlqtfl::ReshapeOptionsT>());
  const int two = g.AddTensor("decode/score_logits", {1, n, 1, 2});
  // Weights {-1, 1} give (-s, s); the logistic then yields (1 - p, p), since sigmoid(-s) = 1 -
  // sigmoid(s). Padded rows get 0 for both.
  g.AddOp(O::CONV_2D, {c4, g.AddConst("decode/score_weights", {2, 1, 1, 1}, {-1.0f, 1.0f}), g.AddConst("decode/score_bias", {2}, {0, 0})},
          {two}, ConvOptions());
  const int prob = g.AddTensor("decode/score_probabilities", {1, n, 1, 2});
  g.AddOp(O::LOGISTIC, {two}, {prob});
  const int ppad = g.AddTensor("decode/scores_padded", {1, o.rows, 1, 2});
  g.AddOp(O::PAD, {prob, pads}, {ppad}, Options<xlqtfl::PadOptionsT>());
  const int scores = g.AddTensor("Identity_1", {1, o.rows, 2});
  g.AddOp(O::RESHAPE, {ppad, g.AddConstInt("decode/scores_out_shape", {3}, {1, o.rows, 2})}, {scores},
          Options<xlqtfl::ReshapeOptionsT>());
  // The new tensors already carry their shapes, so no further shape pass runs.
  sg.outputs = {boxes, scores};
  m->description = "Face detector, adapted: input_1 [1," + std::to_string(o.height) + "," + std::to_string(o.width) +
                   ",3] BGR; Identity corners, Identity_1 scores";
  Compact(m);
  return true;
}

bool AdaptSegmentation(xlqtfl::ModelT* m, const SegAdaptOptions& o, std::string* error) {
  Graph g(m);
  FoldDequantize(m);
  // A negative count means the bias replacement refused the model.
  if (ReplaceTransposeBias(m, error) < 0) return false;
  auto& sg = g.g();
  if (sg.inputs.size() != 1 || sg.outputs.size() != 1 || o.size < 2) {
    if (error) *error = "segmentation model: expected one input and one output";
    return false;
  }
  const int body_in = sg.inputs[0];
  const auto bs = sg.tensors[body_in]->shape;  // [1, S0, S0, 3]
  // Runs before the resize is inserted, so the consumers are still the body's first convolutions.
  if (o.bgr && !FoldChannelOrder(m, body_in, error)) return false;
  // The last operator must be the logistic that gives the probabilities.
  const int out = sg.outputs[0];
  const int last = g.Producer(out);
  if (last < 0 || g.OpCode(*sg.operators[last]) != static_cast<int32_t>(O::LOGISTIC)) {
    if (error) *error = "segmentation model: output is not a logistic";
    return false;
  }
  // The final logistic is removed and reapplied after resizing, so it is the logits that are
  // interpolated, not the probabilities.
  const int logits = sg.operators[last]->inputs[0];
  sg.operators.erase(sg.operators.begin() + last);
  sg.tensors[body_in]->name = "input_1/resized";
  const int in = g.AddTensor("input_1", {1, o.size, o.size, 3});
  // Inserted at position 0 so that InferShapes meets it before the body; it resizes to the body's
  // own input size, leaving the body's shapes as they were.
  g.InsertOp(0, O::RESIZE_BILINEAR, {in, g.AddConstInt("input_1/size", {2}, {bs[1], bs[2]})}, {body_in}, ResizeOptions());
  const int big = g.AddTensor("logits/resized", {1, o.size, o.size, 1});
  g.AddOp(O::RESIZE_BILINEAR, {logits, g.AddConstInt("logits/size", {2}, {o.size, o.size})}, {big}, ResizeOptions());
  const int prob = g.AddTensor("Identity", {1, o.size, o.size, 1});
  g.AddOp(O::LOGISTIC, {big}, {prob});
  sg.inputs = {in};
  sg.outputs = {prob};
  m->description = "Portrait segmentation, adapted: input_1 [1," + std::to_string(o.size) + "," + std::to_string(o.size) +
                   ",3] BGR; Identity probabilities";
  Compact(m);
  // Recomputes shapes so the appended resize and logistic follow the new size.
  return InferShapes(m, error);
}

}  // namespace modeladapt
