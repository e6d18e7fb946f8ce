// Stacked inputs of a three-input model: frames interleaved per pixel, the guide scaled by its
// gains, and the level map mapped to [0.5, 1], each against the fill rule written out here.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ModelEdit.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/tfutils/tfutils.h"

namespace {

// Inputs [1, 4, 5, 3], [1, 4, 5, 2] and [1, 4, 5]; each passed through a relu.
std::vector<uint8_t> StackedModel() {
    auto m = modeladapt::NewModel("stacked");
    modeladapt::Graph g(m.get());
    const int a = g.AddTensor("frames", {1, 4, 5, 3}), b = g.AddTensor("guide", {1, 4, 5, 2}),
              c = g.AddTensor("level", {1, 4, 5});
    const int oa = g.AddTensor("oa", {1, 4, 5, 3}), ob = g.AddTensor("ob", {1, 4, 5, 2}),
              oc = g.AddTensor("oc", {1, 4, 5});
    g.g().inputs = {a, b, c};
    g.g().outputs = {oa, ob, oc};
    g.AddOp(xlqtfl::BuiltinOperator::RELU, {a}, {oa});
    g.AddOp(xlqtfl::BuiltinOperator::RELU, {b}, {ob});
    g.AddOp(xlqtfl::BuiltinOperator::RELU, {c}, {oc});
    return modeladapt::WriteModel(*m);
}

void Fill(CBasicImageArray<unsigned char>& img, int w, int h, int d, int seed) {
    ASSERT_TRUE(img.Allocate(w, h, d));
    for (int i = 0; i < w * h * d; ++i) img.m_pData[i] = (unsigned char)((i * 37 + seed * 101) % 256);
}

}  // namespace

TEST(StackedInputs, FramesGuideAndLevelFollowTheFillRules) {
    const auto bytes = StackedModel();
    TFLiteModel m;
    ASSERT_TRUE(m.Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, false));
    // Tensor 0 is [1, W = 4, R = 5, 3]: R rows of W pixels.
    const int W = 4, R = 5, D1 = 2;
    TfLiteTensor* t0 = m.m_pInterpreter->tensor(m.m_pInterpreter->inputs()[0]);
    TfLiteTensor* t1 = m.m_pInterpreter->tensor(m.m_pInterpreter->inputs()[1]);
    TfLiteTensor* t2 = m.m_pInterpreter->tensor(m.m_pInterpreter->inputs()[2]);

    // The guide: two channels, region from (1, 1), three rows only (rows below repeat the last
    // image row). The level source: one channel, region from (2, 1), two rows.
    CBasicImageArray<unsigned char> guide, level;
    Fill(guide, W + 2, 4, D1, 7);
    guide.m_nLeft = 1, guide.m_nTop = 1, guide.m_nRight = W + 1, guide.m_nBottom = 4;
    Fill(level, W + 3, 3, 1, 9);
    level.m_nLeft = 2, level.m_nTop = 1, level.m_nRight = W + 2, level.m_nBottom = 3;
    level.m_pData[1 * (W + 3) + 2] = 0;    // largest value, clamped to 1
    level.m_pData[1 * (W + 3) + 3] = 255;  // smallest, clamped to 0.5

    struct Case {
        int count, channels;
        int guideGain, levelGain;
        float scale;
    } cases[] = {{1, 3, 16, 8, 1.0f / 255.0f}, {3, 1, 3, 32, 0.5f}};
    for (const Case& c : cases) {
        std::vector<CBasicImageArray<unsigned char>> frames(c.count);
        for (int f = 0; f < c.count; ++f) Fill(frames[f], W, R, c.channels, 11 + f);
        std::fill(t0->data.f, t0->data.f + W * R * 3, -9.0f);
        ASSERT_TRUE(m.SetStackedInputs(frames.data(), guide, level, c.count, c.guideGain, c.levelGain, c.scale));
        for (int i = 0; i < R; ++i)
            for (int j = 0; j < W; ++j) {
                for (int f = 0; f < c.count; ++f)
                    for (int ch = 0; ch < c.channels; ++ch) {
                        const float want = (float)frames[f].m_pData[(size_t)i * W * c.channels + j * c.channels + ch] * c.scale;
                        ASSERT_EQ(t0->data.f[((i * W + j) * c.count + f) * c.channels + ch], want)
                            << "count " << c.count << " row " << i << " col " << j;
                    }
                const int gy = std::min(i + 1, 3);
                for (int ch = 0; ch < D1; ++ch) {
                    float v = (float)guide.m_pData[((size_t)gy * (W + 2) + 1 + j) * D1 + ch] * 0.0625f;
                    v = v * c.scale;
                    v = v * (float)c.guideGain;
                    ASSERT_EQ(t1->data.f[(i * W + j) * D1 + ch], v * 0.03125f) << i << "," << j;
                }
                const int ly = std::min(i + 1, 2);
                const float b = (float)level.m_pData[(size_t)ly * (W + 3) + 2 + j];
                const float lv = std::fma(-0.0351f, b, 3.697f) * (float)c.levelGain * 0.03125f;
                ASSERT_EQ(t2->data.f[i * W + j], std::min(std::max(lv, 0.5f), 1.0f)) << i << "," << j;
            }
        if (c.levelGain == 32) {
            EXPECT_EQ(t2->data.f[0], 1.0f);    // byte 0: 3.697 capped
            EXPECT_EQ(t2->data.f[1], 0.5f);    // byte 255: below 0.5
        }
    }

    // Refusals: no interpreter, a count outside 1..10, no frames.
    CBasicImageArray<unsigned char> one;
    Fill(one, W, R, 3, 1);
    TFLiteModel empty;
    EXPECT_FALSE(empty.SetStackedInputs(&one, guide, level, 1, 1, 1, 1.0f));
    EXPECT_FALSE(m.SetStackedInputs(&one, guide, level, 0, 1, 1, 1.0f));
    EXPECT_FALSE(m.SetStackedInputs(&one, guide, level, 11, 1, 1, 1.0f));
    EXPECT_FALSE(m.SetStackedInputs(nullptr, guide, level, 1, 1, 1, 1.0f));
}
