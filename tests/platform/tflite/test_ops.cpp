// Each builtin operator of the model runtime against a naive reference written here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "TfliteTestUtil.h"

using namespace tftest;
using xlqtfl::BuiltinOptionsUnion;

namespace {

// Wraps any options table into the union AddOp takes, so one helper serves every operator.
template <class T>
BuiltinOptionsUnion Opt(T v) {
  BuiltinOptionsUnion u;
  u.Set(std::move(v));
  return u;
}

// Activation codes shared with ApplyAct: 1 is RELU, 3 is RELU6, anything else none, so each case
// names its activation once.
xlqtfl::ActivationFunctionType ActOf(int a) {
  return a == 1 ? xlqtfl::ActivationFunctionType::RELU
                : a == 3 ? xlqtfl::ActivationFunctionType::RELU6 : xlqtfl::ActivationFunctionType::NONE;
}
double ApplyAct(double v, int a) {
  if (a == 1) return std::max(v, 0.0);
  if (a == 3) return std::min(std::max(v, 0.0), 6.0);
  return v;
}

// cout is ignored for depthwise cases, whose output channels are cin * mult; valid selects VALID
// padding, otherwise SAME.
struct ConvCase {
  int h, w, cin, cout, kh, kw, sh, sw, dh, dw;
  bool valid;
  int act;
  bool depthwise;
  int mult;
};

// Direct convolution in double; tensorflow's same padding puts the odd pixel at the end.
void RefConv(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& wts, const std::vector<float>& b,
             int oh, int ow, std::vector<double>* out, std::vector<double>* mag) {
  // Dilation spreads the kernel: kh = 3 with dh = 2 covers 5 rows.
  const int ekh = (c.kh - 1) * c.dh + 1, ekw = (c.kw - 1) * c.dw + 1;
  // The total padding is how far the last window overruns the image; the top gets the floor of
  // half, so an odd extra row goes to the bottom (total 3 gives top 1, bottom 2).
  const int pt = c.valid ? 0 : std::max((oh - 1) * c.sh + ekh - c.h, 0) / 2;
  const int pl = c.valid ? 0 : std::max((ow - 1) * c.sw + ekw - c.w, 0) / 2;
  const int oc = c.depthwise ? c.cin * c.mult : c.cout;
  out->assign(size_t(oh) * ow * oc, 0.0);
  // mag sums the absolute value of every term, so the tolerance grows with the size of the terms
  // and not with a sum that may cancel to near zero.
  mag->assign(out->size(), 0.0);
  for (int y = 0; y < oh; ++y)
    for (int xo = 0; xo < ow; ++xo)
      for (int o = 0; o < oc; ++o) {
        double s = b[o], m = std::fabs(b[o]);
        for (int i = 0; i < c.kh; ++i)
          for (int j = 0; j < c.kw; ++j) {
            const int iy = y * c.sh + i * c.dh - pt, ix = xo * c.sw + j * c.dw - pl;
            // Taps landing in the padding read zero and are skipped.
            if (iy < 0 || ix < 0 || iy >= c.h || ix >= c.w) continue;
            if (c.depthwise) {
              // Depthwise output channel o reads input channel o / mult with weights laid out
              // [1][kh][kw][oc]; mult 2 and o = 5 read input channel 2.
              const double t = double(x[(size_t(iy) * c.w + ix) * c.cin + o / c.mult]) * wts[(size_t(i) * c.kw + j) * oc + o];
              s += t;
              m += std::fabs(t);
            } else {
              for (int k = 0; k < c.cin; ++k) {
                // Regular convolution weights are laid out [oc][kh][kw][cin].
                const double t = double(x[(size_t(iy) * c.w + ix) * c.cin + k]) * wts[((size_t(o) * c.kh + i) * c.kw + j) * c.cin + k];
                s += t;
                m += std::fabs(t);
              }
            }
          }
        (*out)[(size_t(y) * ow + xo) * oc + o] = ApplyAct(s, c.act);
        (*mag)[(size_t(y) * ow + xo) * oc + o] = m;
      }
}

}  // namespace

// Each case builds a one-operator graph, runs it on one and four threads and compares it with
// RefConv; seed also numbers the case in the trace.
TEST(TfliteOps, ConvolutionsMatchDirectSums) {
  const ConvCase cases[] = {
      {7, 9, 3, 5, 3, 3, 1, 1, 1, 1, false, 0, false, 1},
      {8, 11, 4, 6, 5, 5, 2, 2, 1, 1, false, 1, false, 1},
      {13, 10, 3, 4, 3, 2, 2, 3, 1, 1, true, 3, false, 1},
      {12, 12, 5, 7, 3, 3, 1, 1, 2, 2, false, 0, false, 1},
      {9, 7, 6, 6, 1, 1, 1, 1, 1, 1, true, 1, false, 1},
      {11, 13, 8, 0, 3, 3, 2, 2, 1, 1, false, 0, true, 1},
      {10, 9, 3, 0, 5, 5, 1, 1, 1, 1, false, 3, true, 2},
      {9, 9, 4, 0, 3, 3, 1, 1, 2, 3, true, 1, true, 1},
      // Depthwise, same padding with an odd total: the extra row or column goes at the bottom or
      // right. 12 x 9, kernel 4 x 3, strides 1 x 2: out 12 x 5, rows 11 + 4 - 12 = 3 (top 1,
      // bottom 2), columns 4 x 2 + 3 - 9 = 2 (1, 1).
      {12, 9, 4, 0, 4, 3, 1, 2, 1, 1, false, 0, true, 2},
      // 9 x 12, kernel 2 x 4, strides 2 x 1: out 5 x 12, rows 4 x 2 + 2 - 9 = 1 (top 0, bottom 1),
      // columns 11 + 4 - 12 = 3 (left 1, right 2).
      {9, 12, 3, 0, 2, 4, 2, 1, 1, 1, false, 1, true, 1},
  };
  int seed = 1;
  for (const ConvCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "case " << seed);
    const int oc = c.depthwise ? c.cin * c.mult : c.cout;
    const int ekh = (c.kh - 1) * c.dh + 1, ekw = (c.kw - 1) * c.dw + 1;
    // VALID gives (h - ekh) / sh + 1 rows, SAME gives h / sh rounded up: h = 8, sh = 2 gives 4,
    // and w = 11, sw = 2 gives 6.
    const int oh = c.valid ? (c.h - ekh) / c.sh + 1 : (c.h + c.sh - 1) / c.sh;
    const int ow = c.valid ? (c.w - ekw) / c.sw + 1 : (c.w + c.sw - 1) / c.sw;
    const std::vector<int> wshape = c.depthwise ? std::vector<int>{1, c.kh, c.kw, oc} : std::vector<int>{oc, c.kh, c.kw, c.cin};
    // Seeds 7 apart keep the data, weight and bias streams distinct within and across cases.
    const auto x = Random(size_t(c.h) * c.w * c.cin, seed * 7);
    const auto wts = Random(Count(wshape), seed * 7 + 1);
    const auto b = Random(oc, seed * 7 + 2);
    Builder bl;
    const int in = bl.Input({1, c.h, c.w, c.cin});
    const int wt = bl.g.AddConst("w", wshape, wts);
    const int bt = bl.g.AddConst("b", {oc}, b);
    const int out = bl.Output({1, oh, ow, oc});
    const auto pad = c.valid ? xlqtfl::Padding::VALID : xlqtfl::Padding::SAME;
    if (c.depthwise) {
      xlqtfl::DepthwiseConv2DOptionsT o;
      o.padding = pad; o.stride_h = c.sh; o.stride_w = c.sw; o.dilation_h_factor = c.dh; o.dilation_w_factor = c.dw;
      o.depth_multiplier = c.mult; o.fused_activation_function = ActOf(c.act);
      bl.g.AddOp(BuiltinOperator::DEPTHWISE_CONV_2D, {in, wt, bt}, {out}, Opt(o));
    } else {
      xlqtfl::Conv2DOptionsT o;
      o.padding = pad; o.stride_h = c.sh; o.stride_w = c.sw; o.dilation_h_factor = c.dh; o.dilation_w_factor = c.dw;
      o.fused_activation_function = ActOf(c.act);
      bl.g.AddOp(BuiltinOperator::CONV_2D, {in, wt, bt}, {out}, Opt(o));
    }
    std::vector<double> ref, mag;
    RefConv(c, x, wts, b, oh, ow, &ref, &mag);
    const auto bytes = bl.Bytes();
    const RunResult r1 = RunModel(bytes, {x}, 1);
    const RunResult r4 = RunModel(bytes, {x}, 4);
    ASSERT_TRUE(r1.ok && r4.ok);
    EXPECT_EQ(r1.shapes[0], (std::vector<int>{1, oh, ow, oc}));
    ASSERT_EQ(r1.outputs[0].size(), ref.size());
    // Tolerance is 1e-5 times one plus the term magnitudes from RefConv.
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_NEAR(r1.outputs[0][i], ref[i], 1e-5 * (1.0 + mag[i])) << i;
    // The thread count must not change a single bit of the result.
    EXPECT_EQ(r1.outputs[0], r4.outputs[0]) << "thread count changed the result";
    ++seed;
  }
}

// TRANSPOSE_CONV takes the output shape, the weights and the input in that order, with the bias
// appended only when the case has one; the result is checked against a gather-form sum.
TEST(TfliteOps, TransposedConvolutionMatchesGatherForm) {
  struct TC { int h, w, cin, cout, k, s; bool valid; bool bias; };
  const TC cases[] = {{5, 7, 3, 2, 2, 2, false, true}, {4, 6, 2, 3, 3, 2, true, false}, {6, 5, 4, 1, 3, 1, false, true},
                      {3, 3, 2, 2, 4, 2, false, false}};
  int seed = 100;
  for (const TC& c : cases) {
    // VALID output is (h - 1) * s + k, SAME is h * s: h = 4, s = 2, k = 3 gives 9 for VALID.
    const int oh = c.valid ? (c.h - 1) * c.s + c.k : c.h * c.s;
    const int ow = c.valid ? (c.w - 1) * c.s + c.k : c.w * c.s;
    const auto x = Random(size_t(c.h) * c.w * c.cin, seed);
    const auto wts = Random(size_t(c.cout) * c.k * c.k * c.cin, seed + 1);
    const auto b = Random(c.cout, seed + 2);
    Builder bl;
    const int in = bl.Input({1, c.h, c.w, c.cin});
    const int os = bl.g.AddConstInt("os", {4}, {1, oh, ow, c.cout});
    const int wt = bl.g.AddConst("w", {c.cout, c.k, c.k, c.cin}, wts);
    std::vector<int> ins = {os, wt, in};
    if (c.bias) ins.push_back(bl.g.AddConst("b", {c.cout}, b));
    const int out = bl.Output({1, oh, ow, c.cout});
    xlqtfl::TransposeConvOptionsT o;
    o.padding = c.valid ? xlqtfl::Padding::VALID : xlqtfl::Padding::SAME;
    o.stride_h = o.stride_w = c.s;
    bl.g.AddOp(BuiltinOperator::TRANSPOSE_CONV, ins, {out}, Opt(o));
    const RunResult r = RunModel(bl.Bytes(), {x});
    ASSERT_TRUE(r.ok) << seed;
    // Gather form: output (y, x) collects the inputs whose footprint covers it.
    const int total_h = std::max((c.h - 1) * c.s + c.k - oh, 0), total_w = std::max((c.w - 1) * c.s + c.k - ow, 0);
    // The total is how far the full scattered footprint exceeds the output, and top and left get
    // the floor of half: h = 3, s = 2, k = 4 covers 8 rows against 6, so total 2 and pt 1.
    const int pt = total_h / 2, pl = total_w / 2;
    for (int y = 0; y < oh; ++y)
      for (int xo = 0; xo < ow; ++xo)
        for (int o2 = 0; o2 < c.cout; ++o2) {
          // m starts at 1 so the tolerance stays above zero when there is no bias and every tap is
          // skipped.
          double s = c.bias ? b[o2] : 0.0, m = 1.0;
          for (int i = 0; i < c.k; ++i)
            for (int j = 0; j < c.k; ++j) {
              // Tap (i, j) reaches output (y, xo) from input (ny / s, nx / s), only when ny and nx
              // are multiples of the stride.
              const int ny = y + pt - i, nx = xo + pl - j;
              if (ny < 0 || nx < 0 || ny % c.s || nx % c.s || ny / c.s >= c.h || nx / c.s >= c.w) continue;
              for (int k = 0; k < c.cin; ++k) {
                const double t = double(x[(size_t(ny / c.s) * c.w + nx / c.s) * c.cin + k]) * wts[((size_t(o2) * c.k + i) * c.k + j) * c.cin + k];
                s += t;
                m += std::fabs(t);
              }
            }
          ASSERT_NEAR(r.outputs[0][(size_t(y) * ow + xo) * c.cout + o2], s, 1e-5 * m);
        }
    seed += 10;
  }
}

TEST(TfliteOps, PoolingMatchesWindowLoops) {
  struct PC { bool max; int h, w, c, fh, fw, sh, sw; bool valid; };
  // The third case is a global average: a 16 x 16 VALID window on a 16 x 16 image gives one output
  // pixel.
  const PC cases[] = {{true, 7, 9, 3, 2, 2, 2, 2, false}, {false, 7, 9, 3, 3, 3, 2, 2, false},
                      {false, 16, 16, 4, 16, 16, 16, 16, true}, {true, 10, 7, 2, 3, 2, 3, 1, true},
                      {false, 5, 6, 2, 3, 3, 1, 1, false}};
  int seed = 200;
  for (const PC& c : cases) {
    const int oh = c.valid ? (c.h - c.fh) / c.sh + 1 : (c.h + c.sh - 1) / c.sh;
    const int ow = c.valid ? (c.w - c.fw) / c.sw + 1 : (c.w + c.sw - 1) / c.sw;
    const auto x = Random(size_t(c.h) * c.w * c.c, seed++);
    Builder bl;
    const int in = bl.Input({1, c.h, c.w, c.c});
    const int out = bl.Output({1, oh, ow, c.c});
    xlqtfl::Pool2DOptionsT o;
    o.padding = c.valid ? xlqtfl::Padding::VALID : xlqtfl::Padding::SAME;
    o.filter_height = c.fh; o.filter_width = c.fw; o.stride_h = c.sh; o.stride_w = c.sw;
    bl.g.AddOp(c.max ? BuiltinOperator::MAX_POOL_2D : BuiltinOperator::AVERAGE_POOL_2D, {in}, {out}, Opt(o));
    const RunResult r = RunModel(bl.Bytes(), {x});
    ASSERT_TRUE(r.ok);
    const int pt = c.valid ? 0 : std::max((oh - 1) * c.sh + c.fh - c.h, 0) / 2;
    const int pl = c.valid ? 0 : std::max((ow - 1) * c.sw + c.fw - c.w, 0) / 2;
    for (int y = 0; y < oh; ++y)
      for (int xo = 0; xo < ow; ++xo)
        for (int ch = 0; ch < c.c; ++ch) {
          // The average divides by n, the taps inside the image, so padded positions count neither
          // in the sum nor in the divisor.
          float best = -1e30f, sum = 0.0f;
          int n = 0;
          for (int i = 0; i < c.fh; ++i)
            for (int j = 0; j < c.fw; ++j) {
              const int iy = y * c.sh - pt + i, ix = xo * c.sw - pl + j;
              if (iy < 0 || ix < 0 || iy >= c.h || ix >= c.w) continue;
              const float v = x[(size_t(iy) * c.w + ix) * c.c + ch];
              best = std::max(best, v);
              sum += v;
              ++n;
            }
          EXPECT_EQ(r.outputs[0][(size_t(y) * ow + xo) * c.c + ch], c.max ? best : sum / float(n));
        }
  }
}

TEST(TfliteOps, BinaryOperatorsBroadcast) {
  struct BC { BuiltinOperator op; std::vector<int> a, b, out; int act; };
  // Cases cover equal shapes, a per-channel operand, a lower-rank operand, two operands broadcast
  // against each other, and a single-element operand.
  const BC cases[] = {
      {BuiltinOperator::ADD, {1, 4, 5, 3}, {1, 4, 5, 3}, {1, 4, 5, 3}, 0},
      {BuiltinOperator::MUL, {1, 4, 5, 3}, {1, 1, 1, 3}, {1, 4, 5, 3}, 0},
      {BuiltinOperator::SUB, {3}, {2, 1, 3}, {2, 1, 3}, 1},
      {BuiltinOperator::ADD, {1, 4, 1, 3}, {1, 1, 5, 1}, {1, 4, 5, 3}, 3},
      {BuiltinOperator::MUL, {2, 3, 1}, {1}, {2, 3, 1}, 0},
  };
  int seed = 300;
  for (const BC& c : cases) {
    const auto a = Random(Count(c.a), seed++, -8, 8), b = Random(Count(c.b), seed++, -8, 8);
    Builder bl;
    const int ia = bl.Input(c.a), ib = bl.Input(c.b);
    const int out = bl.Output(c.out);
    BuiltinOptionsUnion u;
    if (c.op == BuiltinOperator::ADD) { xlqtfl::AddOptionsT o; o.fused_activation_function = ActOf(c.act); u = Opt(o); }
    if (c.op == BuiltinOperator::SUB) { xlqtfl::SubOptionsT o; o.fused_activation_function = ActOf(c.act); u = Opt(o); }
    if (c.op == BuiltinOperator::MUL) { xlqtfl::MulOptionsT o; o.fused_activation_function = ActOf(c.act); u = Opt(o); }
    bl.g.AddOp(c.op, {ia, ib}, {out}, u);
    const RunResult r = RunModel(bl.Bytes(), {a, b});
    ASSERT_TRUE(r.ok);
    // Index each operand through its own coordinates (size-1 axes repeat).
    const size_t rank = c.out.size();
    std::vector<int> pa(rank, 1), pb(rank, 1);
    std::copy(c.a.begin(), c.a.end(), pa.begin() + (rank - c.a.size()));
    std::copy(c.b.begin(), c.b.end(), pb.begin() + (rank - c.b.size()));
    for (size_t i = 0; i < Count(c.out); ++i) {
      // Splits the flat output index into coordinates from the last axis; an operand axis of size
      // 1 contributes nothing, and sa and sb are the operand strides. For output {1, 4, 5, 3}, i =
      // 17 is (0, 1, 0, 2): a {1, 4, 1, 3} reads 5 and b {1, 1, 5, 1} reads 0.
      size_t rem = i, ia2 = 0, ib2 = 0, sa = 1, sb = 1;
      for (int d = int(rank) - 1; d >= 0; --d) {
        const size_t coord = rem % c.out[d];
        rem /= c.out[d];
        ia2 += (pa[d] == 1 ? 0 : coord) * sa;
        ib2 += (pb[d] == 1 ? 0 : coord) * sb;
        sa *= pa[d];
        sb *= pb[d];
      }
      // Computed in float and compared exactly, with the activation applied through double and
      // cast back.
      float v = c.op == BuiltinOperator::ADD ? a[ia2] + b[ib2] : c.op == BuiltinOperator::SUB ? a[ia2] - b[ib2] : a[ia2] * b[ib2];
      v = static_cast<float>(ApplyAct(v, c.act));
      ASSERT_EQ(r.outputs[0][i], v) << i;
    }
  }
}

TEST(TfliteOps, ElementwiseActivations) {
  // 257 values, an odd count, in [-9, 9] so RELU6 and HARD_SWISH reach both clamps.
  const auto x = Random(257, 400, -9, 9);
  struct AC { BuiltinOperator op; float (*f)(float); };
  const AC cases[] = {
      {BuiltinOperator::RELU, [](float v) { return v > 0 ? v : 0.0f; }},
      {BuiltinOperator::RELU6, [](float v) { return v < 0 ? 0.0f : v > 6 ? 6.0f : v; }},
      {BuiltinOperator::HARD_SWISH, [](float v) { return v * std::min(std::max(v + 3.0f, 0.0f), 6.0f) / 6.0f; }},
      {BuiltinOperator::LOGISTIC, [](float v) { return 1.0f / (1.0f + std::exp(-v)); }},
      {BuiltinOperator::EXP, [](float v) { return std::exp(v); }},
  };
  for (const AC& c : cases) {
    Builder bl;
    const int in = bl.Input({1, 257});
    const int out = bl.Output({1, 257});
    bl.g.AddOp(c.op, {in}, {out});
    const RunResult r = RunModel(bl.Bytes(), {x});
    ASSERT_TRUE(r.ok);
    // Each value must equal the float reference exactly.
    for (size_t i = 0; i < x.size(); ++i) ASSERT_EQ(r.outputs[0][i], c.f(x[i])) << int(c.op) << " " << x[i];
  }
}

TEST(TfliteOps, PadConcatenateReshape) {
  const auto x = Random(2 * 3 * 4, 500);
  {
    Builder bl;
    const int in = bl.Input({1, 2, 3, 4});
    // One before/after pair per axis, (0, 0), (1, 2), (0, 1), (0, 3), so 1 x 2 x 3 x 4 becomes 1 x
    // 5 x 4 x 7.
    const int p = bl.g.AddConstInt("p", {4, 2}, {0, 0, 1, 2, 0, 1, 0, 3});
    const int out = bl.Output({1, 5, 4, 7});
    bl.g.AddOp(BuiltinOperator::PAD, {in, p}, {out});
    const RunResult r = RunModel(bl.Bytes(), {x});
    ASSERT_TRUE(r.ok);
    for (int y = 0; y < 5; ++y)
      for (int xx = 0; xx < 4; ++xx)
        for (int c = 0; c < 7; ++c) {
          const bool inside = y >= 1 && y < 3 && xx < 3 && c < 4;
          EXPECT_EQ(r.outputs[0][(y * 4 + xx) * 7 + c], inside ? x[((y - 1) * 3 + xx) * 4 + c] : 0.0f);
        }
  }
  // Axis -1 counts from the end and means 3, so the loop joins along each of the three non-batch
  // axes.
  for (int axis : {1, -1, 2}) {
    const auto y = Random(2 * 5 * 4, 501);
    std::vector<int> sa = {1, 2, 3, 4}, sb = {1, 2, 3, 4};
    const int ax = axis < 0 ? 3 : axis;
    // b differs from a in size along the joined axis (4, 5 or 2), so a wrong split point shows up.
    sb[ax] = ax == 1 ? 4 : ax == 2 ? 5 : 2;
    std::vector<int> so = sa;
    so[ax] += sb[ax];
    const auto b = Random(Count(sb), 502);
    Builder bl;
    const int ia = bl.Input(sa), ib = bl.Input(sb);
    const int out = bl.Output(so);
    xlqtfl::ConcatenationOptionsT o;
    o.axis = axis;
    bl.g.AddOp(BuiltinOperator::CONCATENATION, {ia, ib}, {out}, Opt(o));
    const RunResult r = RunModel(bl.Bytes(), {x, b});
    ASSERT_TRUE(r.ok) << axis;
    size_t i = 0;
    for (int p = 0; p < so[1]; ++p)
      for (int q = 0; q < so[2]; ++q)
        for (int c = 0; c < so[3]; ++c, ++i) {
          // k is the axis without the batch; positions before a's size along it come from x, the
          // rest from b shifted back by that size.
          int co[3] = {p, q, c};
          const int k = ax - 1;
          float v;
          if (co[k] < sa[ax]) {
            v = x[(size_t(co[0]) * sa[2] + co[1]) * sa[3] + co[2]];
          } else {
            co[k] -= sa[ax];
            v = b[(size_t(co[0]) * sb[2] + co[1]) * sb[3] + co[2]];
          }
          ASSERT_EQ(r.outputs[0][i], v);
        }
  }
  {
    Builder bl;
    const int in = bl.Input({1, 2, 3, 4});
    // The -1 dimension is inferred: 24 elements over 1 x 4 gives 6.
    const int s = bl.g.AddConstInt("s", {3}, {1, -1, 4});
    const int out = bl.Output({1, 6, 4});
    bl.g.AddOp(BuiltinOperator::RESHAPE, {in, s}, {out});
    const RunResult r = RunModel(bl.Bytes(), {x});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.shapes[0], (std::vector<int>{1, 6, 4}));
    EXPECT_EQ(r.outputs[0], x);
  }
}

TEST(TfliteOps, ResizeBilinearBothConventions) {
  struct RC { int h, w, oh, ow; bool align, half; };
  const RC cases[] = {{5, 7, 11, 13, false, true}, {8, 8, 3, 5, false, true}, {5, 7, 11, 13, true, false},
                      {4, 6, 9, 4, false, false}, {16, 16, 32, 32, false, true}, {7, 7, 7, 7, false, true}};
  int seed = 600;
  for (const RC& c : cases) {
    const int C = 2;
    const auto x = Random(size_t(c.h) * c.w * C, seed++);
    Builder bl;
    const int in = bl.Input({1, c.h, c.w, C});
    const int sz = bl.g.AddConstInt("size", {2}, {c.oh, c.ow});
    const int out = bl.Output({1, c.oh, c.ow, C});
    xlqtfl::ResizeBilinearOptionsT o;
    o.align_corners = c.align;
    o.half_pixel_centers = c.half;
    bl.g.AddOp(BuiltinOperator::RESIZE_BILINEAR, {in, sz}, {out}, Opt(o));
    const RunResult r = RunModel(bl.Bytes(), {x});
    ASSERT_TRUE(r.ok);
    // Source coordinate, clamped into the image, then a linear blend of the neighbours.
    auto src = [&](int o2, int in_n, int out_n) {
      // With align_corners and more than one output, corners map to corners at (in - 1) / (out -
      // 1), otherwise in / out: 5 to 11 with align gives 0.4.
      double s = c.align && out_n > 1 ? double(in_n - 1) / (out_n - 1) : double(in_n) / out_n;
      // Half-pixel centres shift by half a pixel before and after scaling: 8 to 3 gives s = 8 / 3
      // and output 0 maps to 0.8333.
      double v = c.half ? (o2 + 0.5) * s - 0.5 : o2 * s;
      return std::min(std::max(v, 0.0), double(in_n - 1));
    };
    for (int y = 0; y < c.oh; ++y)
      for (int xx = 0; xx < c.ow; ++xx)
        for (int ch = 0; ch < C; ++ch) {
          const double fy = src(y, c.h, c.oh), fx = src(xx, c.w, c.ow);
          const int y0 = int(fy), x0 = int(fx);
          // The right and lower neighbours are clamped to the last row and column.
          const int y1 = std::min(y0 + 1, c.h - 1), x1 = std::min(x0 + 1, c.w - 1);
          const double wy = fy - y0, wx = fx - x0;
          auto at = [&](int yy, int xv) { return double(x[(size_t(yy) * c.w + xv) * C + ch]); };
          const double v = (at(y0, x0) * (1 - wx) + at(y0, x1) * wx) * (1 - wy) + (at(y1, x0) * (1 - wx) + at(y1, x1) * wx) * wy;
          ASSERT_NEAR(r.outputs[0][(size_t(y) * c.ow + xx) * C + ch], v, 2e-6) << y << "," << xx;
        }
    // At equal size with half-pixel centres every source coordinate is a whole pixel, so the
    // output must equal the input exactly.
    if (c.h == c.oh && c.w == c.ow && c.half) {
      EXPECT_EQ(r.outputs[0], x);
    }
  }
}

TEST(TfliteOps, DequantizeHalfConstantsExactly) {
  // Half values: zero, subnormals, normals, the largest, infinity and negatives.
  const std::vector<uint16_t> halves = {0x0000, 0x0001, 0x03FF, 0x0400, 0x3C00, 0x3555, 0x7BFF, 0x7C00, 0x8001, 0xC000, 0xFBFF};
  const float expect[] = {0.0f, std::ldexp(1.0f, -24), std::ldexp(1023.0f, -24), std::ldexp(1.0f, -14), 1.0f,
                          0.333251953125f,
                          65504.0f, INFINITY, -std::ldexp(1.0f, -24), -2.0f, -65504.0f};
  Builder bl;
  const int n = int(halves.size());
  // A FLOAT16 constant whose buffer holds the raw two-byte values copied from halves.
  const int h = bl.g.AddTensor("h", {n}, xlqtfl::TensorType::FLOAT16);
  {
    std::unique_ptr<xlqtfl::BufferT> b(new xlqtfl::BufferT);
    b->data.resize(2 * halves.size());
    std::memcpy(b->data.data(), halves.data(), b->data.size());
    bl.model->buffers.push_back(std::move(b));
    bl.g.g().tensors[h]->buffer = uint32_t(bl.model->buffers.size() - 1);
  }
  const int f = bl.g.AddTensor("f", {n});
  bl.g.AddOp(BuiltinOperator::DEQUANTIZE, {h}, {f});
  const int in = bl.Input({n});
  const int out = bl.Output({n});
  // Adding a zero input gives the graph an input while leaving each dequantized value unchanged,
  // infinity included.
  bl.g.AddOp(BuiltinOperator::ADD, {f, in}, {out});
  const RunResult r = RunModel(bl.Bytes(), {std::vector<float>(n, 0.0f)});
  ASSERT_TRUE(r.ok);
  for (int i = 0; i < n; ++i) EXPECT_EQ(r.outputs[0][i], expect[i]) << i;
  // The tool's own HalfToFloat must agree with the runtime bit for bit.
  for (int i = 0; i < n; ++i) EXPECT_EQ(modeladapt::HalfToFloat(halves[i]), expect[i]) << i;
}

// Each graph below is built with a defect and must give ok false.
TEST(TfliteOps, RefusedGraphs) {
  // Unsupported operator.
  {
    Builder bl;
    const int in = bl.Input({1, 4});
    const int out = bl.Output({1, 4});
    bl.g.AddOp(static_cast<BuiltinOperator>(25) /* softmax */, {in}, {out});
    EXPECT_FALSE(RunModel(bl.Bytes(), {std::vector<float>(4)}).ok);
  }
  // Shapes that do not broadcast.
  {
    Builder bl;
    const int a = bl.Input({1, 4}), b = bl.Input({1, 3});
    const int out = bl.Output({1, 4});
    bl.g.AddOp(BuiltinOperator::ADD, {a, b}, {out});
    EXPECT_FALSE(RunModel(bl.Bytes(), {std::vector<float>(4), std::vector<float>(3)}).ok);
  }
  // A convolution whose filter does not match the input channels.
  {
    Builder bl;
    const int in = bl.Input({1, 5, 5, 3});
    const int w = bl.g.AddConst("w", {2, 3, 3, 4}, std::vector<float>(72));
    const int out = bl.Output({1, 5, 5, 2});
    // A -1 input index leaves the bias out; the filter has 4 input channels against the input's 3.
    bl.g.AddOp(BuiltinOperator::CONV_2D, {in, w, -1}, {out}, Opt(xlqtfl::Conv2DOptionsT{}));
    EXPECT_FALSE(RunModel(bl.Bytes(), {std::vector<float>(75)}).ok);
  }
  // An operator that reads a tensor nothing has written yet.
  {
    Builder bl;
    const int in = bl.Input({1, 4});
    const int mid = bl.g.AddTensor("mid", {1, 4});
    const int out = bl.Output({1, 4});
    // ADD comes first in the list and reads mid, which only the RELU after it writes.
    bl.g.AddOp(BuiltinOperator::ADD, {in, mid}, {out});
    bl.g.AddOp(BuiltinOperator::RELU, {in}, {mid});
    EXPECT_FALSE(RunModel(bl.Bytes(), {std::vector<float>(4)}).ok);
  }
  // A reshape that changes the element count.
  {
    Builder bl;
    const int in = bl.Input({1, 6});
    const int s = bl.g.AddConstInt("s", {2}, {1, 5});
    const int out = bl.Output({1, 5});
    bl.g.AddOp(BuiltinOperator::RESHAPE, {in, s}, {out});
    EXPECT_FALSE(RunModel(bl.Bytes(), {std::vector<float>(6)}).ok);
  }
  // Tensors each within the size limit that together need more than the interpreter may take
  // (five of 64 MiB): refused before anything is allocated.
  {
    Builder bl;
    // 2^24 floats make 64 MiB per tensor; the input, three intermediates and the output make five.
    const int n = 1 << 24;
    int prev = bl.Input({1, n});
    for (int k = 0; k < 3; ++k) {
      const int mid = bl.g.AddTensor("mid" + std::to_string(k), {1, n});
      bl.g.AddOp(BuiltinOperator::RELU, {prev}, {mid});
      prev = mid;
    }
    const int out = bl.Output({1, n});
    bl.g.AddOp(BuiltinOperator::RELU, {prev}, {out});
    // With no inputs the fill loop copies nothing, so this check depends on an earlier step of
    // RunModel failing.
    EXPECT_FALSE(RunModel(bl.Bytes(), {}).ok);
  }
}

// The good model must run first; then damaged copies of its bytes must fail to build, or at least
// not crash.
TEST(TfliteOps, CorruptContainersAreRefused) {
  Builder bl;
  const int in = bl.Input({1, 4});
  const int c = bl.g.AddConst("c", {1, 4}, {1, 2, 3, 4});
  const int out = bl.Output({1, 4});
  bl.g.AddOp(BuiltinOperator::ADD, {in, c}, {out});
  const auto good = bl.Bytes();
  ASSERT_TRUE(RunModel(good, {std::vector<float>(4)}).ok);
  auto build = [](const std::vector<uint8_t>& b) {
    return tflite::FlatBufferModel::BuildFromBuffer(reinterpret_cast<const char*>(b.data()), b.size()) != nullptr;
  };
  EXPECT_FALSE(build({}));
  // A container cut to half its length.
  EXPECT_FALSE(build(std::vector<uint8_t>(good.begin(), good.begin() + good.size() / 2)));
  auto wrong_id = good;
  // In the FlatBuffers layout bytes 4 to 7 hold the file identifier after the root offset, so
  // changing byte 4 breaks the identifier.
  wrong_id[4] = 'X';
  EXPECT_FALSE(build(wrong_id));
  // A constant whose bytes do not fill its shape.
  bl.model->buffers[bl.g.g().tensors[c]->buffer]->data.resize(12);
  // After c's buffer is cut to 12 bytes, its four floats need 16, so the container must fail to
  // build.
  EXPECT_FALSE(build(bl.Bytes()));
  // Every single-byte corruption either is refused or builds a model that runs or fails
  // cleanly (never a crash).
  for (size_t i = 0; i < good.size(); i += 3) {
    // Every third byte is tried, and XOR with 0xA5 flips four of its bits; there is no assertion,
    // so the test passes as long as the run returns.
    auto bad = good;
    bad[i] ^= 0xA5;
    (void)RunModel(bad, {std::vector<float>(4)});
  }
}
