// Small models written by the tool's library for the AI tests.
#pragma once

#include <vector>

#include "ModelEdit.h"

namespace aitest {

// A face model with the stored model's signature whose outputs do not depend on the
// input: rows of normalised corners and face scores (background = 1 - score); rows past
// the given ones score 0.
inline std::vector<uint8_t> FixedFaceModel(const std::vector<std::vector<float>>& boxes, const std::vector<float>& scores,
                                           int rows = 64) {
    using O = xlqtfl::BuiltinOperator;
    // Each model here shares one shape: the graph consumes its input through a one-pixel average
    // pool, so the file keeps a real input tensor, while the outputs come from stored constants.
    auto m = modeladapt::NewModel("fixed face");
    modeladapt::Graph g(m.get());
    // The input is 240 rows by 320 columns by 3 channels. The pool window below covers exactly
    // this area.
    const int in = g.AddTensor("input_1", {1, 240, 320, 3});
    xlqtfl::BuiltinOptionsUnion pool;
    xlqtfl::Pool2DOptionsT po;
    po.padding = xlqtfl::Padding::VALID;
    // The window and stride equal the whole input, so pooling leaves one averaged value per
    // channel ([1, 1, 1, 3]).
    po.filter_height = po.stride_h = 240;
    po.filter_width = po.stride_w = 320;
    pool.Set(std::move(po));
    const int pooled = g.AddTensor("pooled", {1, 1, 1, 3});
    g.AddOp(O::AVERAGE_POOL_2D, {in}, {pooled}, std::move(pool));
    const int zero = g.AddTensor("zero", {1, 1, 1, 1});
    xlqtfl::BuiltinOptionsUnion conv;
    xlqtfl::Conv2DOptionsT co;
    co.padding = xlqtfl::Padding::VALID;
    co.stride_w = co.stride_h = 1;
    conv.Set(std::move(co));
    // A 1 x 1 convolution with zero weights and zero bias gives 0 for any picture. The outputs
    // therefore equal the constants exactly, yet they still depend on the input in the graph.
    g.AddOp(O::CONV_2D, {pooled, g.AddConst("w0", {1, 1, 1, 3}, {0, 0, 0}), g.AddConst("b0", {1}, {0})}, {zero},
            std::move(conv));
    const int z3 = g.AddTensor("zero3", {1, 1, 1});
    // The zero is reshaped to rank 3 [1, 1, 1] so the ADDs below can broadcast it against [1,
    // rows, 4] and [1, rows, 2].
    g.AddOp(O::RESHAPE, {zero, g.AddConstInt("s", {3}, {1, 1, 1})}, {z3});
    // Row i keeps its four corners at b[4i..4i+3] and its pair (1 - score, score) at s[2i..2i+1].
    // For example, a score of 0.9 is stored as (0.1, 0.9). The loop indexes without checks, so
    // boxes.size() must not exceed rows, each box needs four values, and scores needs one entry
    // per box.
    std::vector<float> b(size_t(rows) * 4, 0.0f), s(size_t(rows) * 2, 0.0f);
    for (size_t i = 0; i < boxes.size(); ++i) {
        for (int k = 0; k < 4; ++k) b[4 * i + k] = boxes[i][k];
        s[2 * i] = 1.0f - scores[i];
        s[2 * i + 1] = scores[i];
    }
    const int ob = g.AddTensor("Identity", {1, rows, 4});
    const int os = g.AddTensor("Identity_1", {1, rows, 2});
    // Adding the zero to the constant leaves the constant unchanged. The boxes output is listed
    // before the scores output.
    g.AddOp(O::ADD, {g.AddConst("boxes", {1, rows, 4}, b), z3}, {ob});
    g.AddOp(O::ADD, {g.AddConst("scores", {1, rows, 2}, s), z3}, {os});
    g.g().inputs = {in};
    g.g().outputs = {ob, os};
    return modeladapt::WriteModel(*m);
}

}  // namespace aitest

namespace aitest {

// A segmentation model with the stored model's signature whose probability is the first
// input channel (x / 255 of the blue byte).
inline std::vector<uint8_t> BlueSegModel(int side = 449) {
    using O = xlqtfl::BuiltinOperator;
    auto m = modeladapt::NewModel("blue");
    modeladapt::Graph g(m.get());
    const int in = g.AddTensor("input_1", {1, side, side, 3});
    const int out = g.AddTensor("Identity", {1, side, side, 1});
    xlqtfl::BuiltinOptionsUnion conv;
    xlqtfl::Conv2DOptionsT co;
    co.padding = xlqtfl::Padding::VALID;
    co.stride_w = co.stride_h = 1;
    conv.Set(std::move(co));
    // With weights {1, 0, 0} and bias 0, the 1 x 1 VALID convolution copies channel 0 unchanged.
    // The output therefore keeps the side x side size, which is 449 x 449 by default.
    g.AddOp(O::CONV_2D, {in, g.AddConst("w", {1, 1, 1, 3}, {1, 0, 0}), g.AddConst("b", {1}, {0})}, {out}, std::move(conv));
    g.g().inputs = {in};
    g.g().outputs = {out};
    return modeladapt::WriteModel(*m);
}

}  // namespace aitest

namespace aitest {

// A landmark model [1, 160, 160, 3] -> three outputs, the third the given 68 (x, y) pairs.
inline std::vector<uint8_t> FixedLandmarkModel(const std::vector<float>& points) {
    using O = xlqtfl::BuiltinOperator;
    auto m = modeladapt::NewModel("fixed landmarks");
    modeladapt::Graph g(m.get());
    const int in = g.AddTensor("input_1", {1, 160, 160, 3});
    xlqtfl::BuiltinOptionsUnion pool;
    xlqtfl::Pool2DOptionsT po;
    po.padding = xlqtfl::Padding::VALID;
    // The 160 x 160 window and stride average the whole input into one value per channel.
    po.filter_height = po.stride_h = po.filter_width = po.stride_w = 160;
    pool.Set(std::move(po));
    const int pooled = g.AddTensor("pooled", {1, 1, 1, 3});
    g.AddOp(O::AVERAGE_POOL_2D, {in}, {pooled}, std::move(pool));
    const int o0 = g.AddTensor("o0", {1, 1, 1, 3});
    // The first two outputs are ReLU and ReLU6 of the averaged pixel, so these two depend on the
    // picture.
    g.AddOp(O::RELU, {pooled}, {o0});
    const int o1 = g.AddTensor("o1", {1, 1, 1, 3});
    g.AddOp(O::RELU6, {pooled}, {o1});
    const int zero = g.AddTensor("zero", {1, 1, 1, 3});
    g.AddOp(O::MUL, {pooled, g.AddConst("z", {1, 1, 1, 3}, {0, 0, 0})}, {zero});
    const int z2 = g.AddTensor("zero2", {1, 3});
    g.AddOp(O::RESHAPE, {zero, g.AddConstInt("s", {2}, {1, 3})}, {z2});
    const int z1 = g.AddTensor("zero1", {1, 1});
    // A constant 0 reshaped to [1, 1] broadcasts over [1, 136]. The third output is therefore
    // exactly points, which must hold 136 values (68 pairs).
    g.AddOp(O::RESHAPE, {g.AddConst("c", {1, 1}, {0}), g.AddConstInt("s1", {2}, {1, 1})}, {z1});
    const int o2 = g.AddTensor("o2", {1, 136});
    g.AddOp(O::ADD, {g.AddConst("points", {1, 136}, points), z1}, {o2});
    g.g().inputs = {in};
    g.g().outputs = {o0, o1, o2};
    (void)z2;
    return modeladapt::WriteModel(*m);
}

}  // namespace aitest
