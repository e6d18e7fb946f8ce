// The two original models on the runtime, and the adaptation tool's rewrites checked
// against the originals.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "XlqTestPaths.h"
#include "Adapt.h"
#include "TfliteTestUtil.h"

using namespace tftest;

// Builds a graph holding only the custom operator, requires ReplaceTransposeBias to rewrite
// exactly one operator, runs the result and checks every output value against a direct sum; with k
// = s = 2 a 5 x 6 input gives a 10 x 12 x 2 output.
TEST(TfliteModels, ReplacedCustomOpIsTransposedConvolutionPlusBias) {
  // A graph with the custom operator alone, rewritten by the tool.
  Builder bl;
  const int h = 5, w = 6, cin = 3, cout = 2, k = 2, s = 2;
  const int in = bl.Input({1, h, w, cin});
  const auto wts = Random(size_t(cout) * k * k * cin, 700), bias = Random(cout, 701), x = Random(size_t(h) * w * cin, 702);
  const int wt = bl.g.AddConst("w", {cout, k, k, cin}, wts);
  const int bt = bl.g.AddConst("b", {cout}, bias);
  const int out = bl.Output({1, h * s, w * s, cout});
  std::unique_ptr<xlqtfl::OperatorCodeT> code(new xlqtfl::OperatorCodeT);
  code->builtin_code = BuiltinOperator::CUSTOM;
  code->deprecated_builtin_code = 32;
  code->custom_code = "Convolution2DTransposeBias";
  bl.model->operator_codes.push_back(std::move(code));
  std::unique_ptr<xlqtfl::OperatorT> op(new xlqtfl::OperatorT);
  op->opcode_index = uint32_t(bl.model->operator_codes.size() - 1);
  op->inputs = {in, wt, bt};
  op->outputs = {out};
  const int32_t opts[3] = {1, s, s};  // same padding, strides
  // Twelve bytes hold the three int32 values of opts, copied raw.
  op->custom_options.resize(12);
  std::memcpy(op->custom_options.data(), opts, 12);
  bl.g.g().operators.push_back(std::move(op));
  std::string err;
  ASSERT_EQ(modeladapt::ReplaceTransposeBias(bl.model.get(), &err), 1) << err;
  const RunResult r = RunModel(bl.Bytes(), {x});
  ASSERT_TRUE(r.ok);
  // Every input pixel paints a k x k block of the output (stride = kernel: no overlap).
  for (int y = 0; y < h * s; ++y)
    for (int xx = 0; xx < w * s; ++xx)
      for (int o = 0; o < cout; ++o) {
        // Output (y, xx) takes input pixel (y / s, xx / s) and kernel tap (y % s, xx % s), with
        // weights laid out [cout][k][k][cin]; for example y = 3, xx = 4 reads input pixel (1, 2)
        // and tap (1, 0).
        double v = bias[o];
        for (int c = 0; c < cin; ++c)
          v += double(x[(size_t(y / s) * w + xx / s) * cin + c]) * wts[((size_t(o) * k + y % s) * k + xx % s) * cin + c];
        ASSERT_NEAR(r.outputs[0][(size_t(y) * w * s + xx) * cout + o], v, 1e-5);
      }
}

// The original models (third_party/models) are read only in a build that embeds them
// (XLQ_AI_MODELS), whose configuration checks their checksums.
#ifdef XLQ_MODEL_DIR
namespace {

// Returns whatever ReadFile stored for the named file; NEED_MODEL treats an empty result as a
// missing model.
std::vector<uint8_t> Original(const char* name) {
  std::vector<uint8_t> b;
  modeladapt::ReadFile(std::string(XLQ_MODEL_DIR) + "/" + name, &b);
  return b;
}

// Declares a local named by its first argument, so each name can be used once per scope; the
// ASSERT ends the test early when the bytes are empty.
#define NEED_MODEL(bytes, name) \
  auto bytes = Original(name);  \
  ASSERT_FALSE(bytes.empty()) << name << " is missing from third_party/models"

// Parses the bytes into an editable model, so each test can change its own copy without touching
// the others.
std::unique_ptr<xlqtfl::ModelT> Load(const std::vector<uint8_t>& b) { return modeladapt::ReadModel(b, nullptr); }

// Smooth test image in [lo, hi], three channels.
std::vector<float> Image(int h, int w, float lo, float hi, uint32_t seed) {
  // Three interleaved channels per pixel, row by row.
  std::vector<float> v(size_t(h) * w * 3);
  auto noise = Random(v.size(), seed, -0.1f, 0.1f);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        // The sine term spans 0.1 to 0.9 and the noise ±0.1, so t stays near [0, 1] before the
        // clamp; the frequency grows with c + 1, so the three channels differ and a swap of
        // channels is visible.
        const float t = 0.5f + 0.4f * std::sin(0.07f * x * (c + 1) + 0.05f * y) + noise[(size_t(y) * w + x) * 3 + c];
        v[(size_t(y) * w + x) * 3 + c] = lo + (hi - lo) * std::min(std::max(t, 0.0f), 1.0f);
      }
  return v;
}

std::vector<float> SwapChannels(std::vector<float> v) {
  // Exchanges the first and third value of each triple, turning one channel order into the other;
  // a trailing partial triple is left alone.
  for (size_t i = 0; i + 2 < v.size(); i += 3) std::swap(v[i], v[i + 2]);
  return v;
}

}  // namespace

// Folding must leave the outputs bit-identical to the original run, so the folded float constants
// must equal what the dequantize step computes at run time.
TEST(TfliteModels, FaceOriginalRunsAndFoldingIsBitExact) {
  NEED_MODEL(orig, "face_detection_short_range.tflite");
  const auto x = Image(128, 128, -1, 1, 1);
  const RunResult a = RunModel(orig, {x});
  ASSERT_TRUE(a.ok);
  // 896 rows of 16 values: 16 x 16 cells with 2 anchors (512) plus 8 x 8 cells with 6 anchors
  // (384).
  ASSERT_EQ(a.shapes[0], (std::vector<int>{1, 896, 16}));
  ASSERT_EQ(a.shapes[1], (std::vector<int>{1, 896, 1}));
  auto m = Load(orig);
  ASSERT_GT(modeladapt::FoldDequantize(m.get()), 0);
  const RunResult b = RunModel(modeladapt::WriteModel(*m), {x});
  ASSERT_TRUE(b.ok);
  EXPECT_EQ(a.outputs, b.outputs);
}

TEST(TfliteModels, SegmentationFoldingIsBitExact) {
  NEED_MODEL(orig, "selfie_segmentation.tflite");
  // The original's custom transposed convolution is refused by the builtin resolver.
  EXPECT_FALSE(RunModel(orig, {Image(256, 256, 0, 1, 2)}).ok);
  auto replaced = Load(orig);
  std::string err;
  ASSERT_EQ(modeladapt::ReplaceTransposeBias(replaced.get(), &err), 1) << err;
  // The rewritten model is written and reloaded so folding works on a fresh copy, leaving replaced
  // unfolded as the reference for the comparison below.
  auto folded = Load(modeladapt::WriteModel(*replaced));
  ASSERT_GT(modeladapt::FoldDequantize(folded.get()), 0);
  const auto x = Image(256, 256, 0, 1, 2);
  const RunResult a = RunModel(modeladapt::WriteModel(*replaced), {x});
  const RunResult b = RunModel(modeladapt::WriteModel(*folded), {x});
  ASSERT_TRUE(a.ok && b.ok);
  EXPECT_EQ(a.shapes[0], (std::vector<int>{1, 256, 256, 1}));
  EXPECT_EQ(a.outputs, b.outputs);
  // The mask values must lie within [0, 1].
  const auto mm = std::minmax_element(a.outputs[0].begin(), a.outputs[0].end());
  EXPECT_GE(*mm.first, 0.0f);
  EXPECT_LE(*mm.second, 1.0f);
}

// Adapts the face model at its own 128 x 128 size with 900 rows, then checks each adapted box and
// score against a decoding of the original's raw outputs done here.
TEST(TfliteModels, FaceAdaptedAtOriginalSizeMatchesOriginalPlusDecoding) {
  NEED_MODEL(orig, "face_detection_short_range.tflite");
  auto m = Load(orig);
  modeladapt::FaceAdaptOptions o;
  o.height = o.width = 128;
  o.rows = 900;
  o.bgr = false;
  std::string err;
  ASSERT_TRUE(modeladapt::AdaptFace(m.get(), o, &err)) << err;
  const auto x = Image(128, 128, -1, 1, 3);
  const RunResult a = RunModel(orig, {x});
  const RunResult b = RunModel(modeladapt::WriteModel(*m), {x});
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_EQ(b.shapes[0], (std::vector<int>{1, 900, 4}));
  ASSERT_EQ(b.shapes[1], (std::vector<int>{1, 900, 2}));
  // Decoding of the original's raw outputs: 16x16 cells x 2 anchors, then 8x8 x 6.
  int i = 0;
  // l = 0 walks 16 x 16 cells with 2 anchors each, l = 1 walks 8 x 8 cells with 6 each; i counts
  // rows and ends at 896.
  for (int l = 0; l < 2; ++l) {
    const int f = l ? 8 : 16, per = l ? 6 : 2;
    for (int cy = 0; cy < f; ++cy)
      for (int cx = 0; cx < f; ++cx)
        for (int k = 0; k < per; ++k, ++i) {
          const float* r = &a.outputs[0][size_t(i) * 16];
          // Anchor centre plus the raw offset scaled by the 128-pixel input: cx = 0, f = 16, r[0]
          // = 6.4 gives 0.03125 + 0.05 = 0.08125.
          const double xc = (cx + 0.5) / f + r[0] / 128.0, yc = (cy + 0.5) / f + r[1] / 128.0;
          const double bw = r[2] / 128.0, bh = r[3] / 128.0;
          // Boxes are stored as corners: left, top, right, bottom.
          const double expect[4] = {xc - bw / 2, yc - bh / 2, xc + bw / 2, yc + bh / 2};
          for (int j = 0; j < 4; ++j) ASSERT_NEAR(b.outputs[0][size_t(i) * 4 + j], expect[j], 1e-5) << i;
          // The adapted score column 1 holds the logistic of the raw score and column 0 its
          // complement.
          const double sc = 1.0 / (1.0 + std::exp(-double(a.outputs[1][i])));
          ASSERT_NEAR(b.outputs[1][size_t(i) * 2 + 1], sc, 1e-5);
          ASSERT_NEAR(b.outputs[1][size_t(i) * 2], 1.0 - sc, 1e-5);
        }
  }
  // Rows 896 to 899 have no anchor and must be all zero.
  for (; i < 900; ++i) {
    for (int j = 0; j < 4; ++j) EXPECT_EQ(b.outputs[0][size_t(i) * 4 + j], 0.0f);
    EXPECT_EQ(b.outputs[1][size_t(i) * 2], 0.0f);
    EXPECT_EQ(b.outputs[1][size_t(i) * 2 + 1], 0.0f);
  }
}

// The reference has only the transposed convolution replaced, so the builtin resolver accepts it;
// the adapted model at 256 must match it within 1e-5 per value.
TEST(TfliteModels, SegmentationAdaptedAtOriginalSizeMatchesOriginal) {
  NEED_MODEL(orig, "selfie_segmentation.tflite");
  auto ref = Load(orig);
  std::string err;
  ASSERT_EQ(modeladapt::ReplaceTransposeBias(ref.get(), &err), 1);
  auto m = Load(orig);
  modeladapt::SegAdaptOptions o;
  o.size = 256;
  o.bgr = false;
  ASSERT_TRUE(modeladapt::AdaptSegmentation(m.get(), o, &err)) << err;
  const auto x = Image(256, 256, 0, 1, 4);
  const RunResult a = RunModel(modeladapt::WriteModel(*ref), {x});
  const RunResult b = RunModel(modeladapt::WriteModel(*m), {x});
  ASSERT_TRUE(a.ok && b.ok);
  ASSERT_EQ(b.shapes[0], (std::vector<int>{1, 256, 256, 1}));
  for (size_t i = 0; i < a.outputs[0].size(); ++i) ASSERT_NEAR(b.outputs[0][i], a.outputs[0][i], 1e-5) << i;
}

// Builds both channel orders of both models with their default options, then checks the output
// shapes, that 1, 2 and 4 threads give identical outputs, and that the RGB model on swapped
// channels matches the BGR model.
TEST(TfliteModels, AdaptedSignaturesChannelOrderAndThreads) {
  NEED_MODEL(face, "face_detection_short_range.tflite");
  NEED_MODEL(seg, "selfie_segmentation.tflite");
  std::string err;
  struct Pair { std::vector<uint8_t> bgr, rgb; };
  Pair f, s;
  for (bool bgr : {true, false}) {
    auto m = Load(face);
    modeladapt::FaceAdaptOptions o;
    o.bgr = bgr;
    ASSERT_TRUE(modeladapt::AdaptFace(m.get(), o, &err)) << err;
    (bgr ? f.bgr : f.rgb) = modeladapt::WriteModel(*m);
    auto n = Load(seg);
    modeladapt::SegAdaptOptions so;
    so.bgr = bgr;
    ASSERT_TRUE(modeladapt::AdaptSegmentation(n.get(), so, &err)) << err;
    (bgr ? s.bgr : s.rgb) = modeladapt::WriteModel(*n);
  }
  const auto xf = Image(240, 320, -1, 1, 5);
  const RunResult f1 = RunModel(f.bgr, {xf}, 1), f2 = RunModel(f.bgr, {xf}, 2), f4 = RunModel(f.bgr, {xf}, 4);
  ASSERT_TRUE(f1.ok && f2.ok && f4.ok);
  EXPECT_EQ(f1.shapes[0], (std::vector<int>{1, 4420, 4}));
  EXPECT_EQ(f1.shapes[1], (std::vector<int>{1, 4420, 2}));
  EXPECT_EQ(f1.outputs, f2.outputs);
  EXPECT_EQ(f1.outputs, f4.outputs);
  // The RGB model fed the swapped image must give the BGR model's scores within 1e-4.
  const RunResult fr = RunModel(f.rgb, {SwapChannels(xf)}, 1);
  ASSERT_TRUE(fr.ok);
  for (size_t i = 0; i < fr.outputs[1].size(); ++i) ASSERT_NEAR(fr.outputs[1][i], f1.outputs[1][i], 1e-4);
  // The score entries of rows 4200 to 4419 must be exactly zero.
  for (size_t i = 4200 * 2; i < 4420 * 2; ++i) ASSERT_EQ(f1.outputs[1][i], 0.0f);

  const auto xs = Image(449, 449, 0, 1, 6);
  // Thread counts are run in a different order here; the outputs must still be equal exactly.
  const RunResult s1 = RunModel(s.bgr, {xs}, 1), s4 = RunModel(s.bgr, {xs}, 4), s2 = RunModel(s.bgr, {xs}, 2);
  ASSERT_TRUE(s1.ok && s2.ok && s4.ok);
  EXPECT_EQ(s1.shapes[0], (std::vector<int>{1, 449, 449, 1}));
  EXPECT_EQ(s1.outputs, s2.outputs);
  EXPECT_EQ(s1.outputs, s4.outputs);
  const RunResult sr = RunModel(s.rgb, {SwapChannels(xs)}, 1);
  ASSERT_TRUE(sr.ok);
  for (size_t i = 0; i < sr.outputs[0].size(); ++i) ASSERT_NEAR(sr.outputs[0][i], s1.outputs[0][i], 1e-4);
}
#endif  // XLQ_MODEL_DIR
