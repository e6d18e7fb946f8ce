// Portrait segmentation: geometry of the square input, probability conversion, rotations.
#include <gtest/gtest.h>

#include "AiTestModels.h"
#include "fuse/ai/AIClass.h"

namespace {

bool LoadBlue(AIClass& ai, const std::vector<uint8_t>& bytes) {
    return ai.m_TFLiteModel[kAISegModel].Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, false);
}

// Blue 255 on the left part of the image (x < split), 0 elsewhere.
void Split(CRGBYUVImage& img, int w, int h, int split) {
    ASSERT_TRUE(img.Allocate(w, h, 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            unsigned char* p = img.GetRow(y) + 3 * x;
            p[0] = x < split ? 255 : 0;
            p[1] = 90;
            p[2] = 40;
        }
}

}  // namespace

TEST(PortraitMask, ProbabilityConversion) {
    AIClass ai;
    std::vector<float> prob(449 * 449, 0.0f);
    prob[0] = 1.0f;
    prob[1] = 0.5f;
    prob[2] = 0.999f;
    prob[3] = -0.25f;
    CGrayImage small;
    ASSERT_TRUE(small.Allocate(449, 449, 1));
    ai.m_bLandscape = 0;
    ai.PostProcessSegMask(prob.data(), &small);
    EXPECT_EQ(small.GetRow(0)[0], 128);
    EXPECT_EQ(small.GetRow(0)[1], 64);
    EXPECT_EQ(small.GetRow(0)[2], 127);
    EXPECT_EQ(small.GetRow(0)[3], 0);
    // Landscape: mask rows come from the map rows past the top pad.
    CGrayImage wide;
    ASSERT_TRUE(wide.Allocate(449, 337, 1));
    prob[56 * 449 + 5] = 0.75f;
    ai.m_bLandscape = 1;
    ai.PostProcessSegMask(prob.data(), &wide);
    EXPECT_EQ(wide.GetRow(0)[5], 96);
    // Portrait: mask columns come from the map columns past the left pad.
    CGrayImage tall;
    ASSERT_TRUE(tall.Allocate(337, 449, 1));
    prob[7 * 449 + 56 + 3] = 0.25f;
    ai.m_bLandscape = 0;
    ai.PostProcessSegMask(prob.data(), &tall);
    EXPECT_EQ(tall.GetRow(7)[3], 32);
}

TEST(PortraitMask, GeometryAndOrientations) {
    const auto bytes = aitest::BlueSegModel();
    struct GC { int w, h; };
    for (const GC c : {GC{400, 300}, GC{300, 400}, GC{1000, 999}, GC{450, 449}}) {
        CRGBYUVImage img;
        Split(img, c.w, c.h, c.w / 2);
        std::vector<std::vector<unsigned char>> masks;
        for (int angle : {0, 90, 180, 270}) {
            AIClass ai;
            ai.m_HomographMappingFilter.bBicubicEnable = 0;
            ASSERT_TRUE(LoadBlue(ai, bytes));
            int32_t settings[10] = {0};
            settings[8] = angle;
            CGrayImage mask;
            ASSERT_TRUE(ai.GetPortraitMask(&img, &mask, settings));
            ASSERT_EQ(mask.m_nWidth, c.w);
            ASSERT_EQ(mask.m_nHeight, c.h);
            // Fill pixels never reach the mask: full person left, background right.
            for (int y = 2; y < c.h - 2; y += 7) {
                EXPECT_EQ(mask.GetRow(y)[2], 128) << c.w << "x" << c.h << " angle " << angle << " row " << y;
                EXPECT_EQ(mask.GetRow(y)[c.w / 4], 128);
                EXPECT_EQ(mask.GetRow(y)[3 * c.w / 4], 0);
                EXPECT_EQ(mask.GetRow(y)[c.w - 3], 0);
            }
            std::vector<unsigned char> all;
            for (int y = 0; y < c.h; ++y) all.insert(all.end(), mask.GetRow(y), mask.GetRow(y) + c.w);
            masks.push_back(all);
        }
        // Turning the input and the mask back gives nearly the same mask (rounding of the
        // resampling may move the edge by a pixel).
        for (size_t a = 1; a < masks.size(); ++a) {
            size_t diff = 0;
            for (size_t i = 0; i < masks[0].size(); ++i) diff += masks[0][i] != masks[a][i];
            EXPECT_LT(diff, size_t(c.h) * 3) << a;
        }
    }
}

TEST(PortraitMask, NoModelLeavesTheMaskAlone) {
    AIClass ai;
    CRGBYUVImage img;
    Split(img, 40, 30, 20);
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(5, 5, 1));
    EXPECT_FALSE(ai.GetPortraitMask(&img, &mask, nullptr));
    EXPECT_EQ(mask.m_nWidth, 5);
}
