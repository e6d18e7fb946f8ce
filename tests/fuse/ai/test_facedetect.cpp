// Face detection: decoding, suppression, scales, orientations, limits.
#include <gtest/gtest.h>

#include <random>

#include "AiTestModels.h"
#include "fuse/ai/AIClass.h"
#include "fuse/core/MemPool.h"

namespace {

FaceDetectResult Face(double s, double x1, double y1, double x2, double y2) {
    FaceDetectResult f;
    f.score = s;
    f.box = {x1, y1, x2, y2};
    return f;
}

double IoU(const std::vector<double>& a, const std::vector<double>& b) {
    const double ia = (a[2] - a[0] + 1) * (a[3] - a[1] + 1), ib = (b[2] - b[0] + 1) * (b[3] - b[1] + 1);
    const double w = std::max(0.0, std::min(a[2], b[2]) - std::max(a[0], b[0]) + 1);
    const double h = std::max(0.0, std::min(a[3], b[3]) - std::max(a[1], b[1]) + 1);
    return w * h / (ia + ib - w * h);
}

bool LoadFixed(AIClass& ai, const std::vector<uint8_t>& bytes) {
    return ai.m_TFLiteModel[kAIFaceModel].Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, false);
}

void Gray(CRGBYUVImage& img, int w, int h, unsigned char v) {
    ASSERT_TRUE(img.Allocate(w, h, 3));
    for (int y = 0; y < h; ++y) std::memset(img.GetRow(y), v, size_t(w) * 3);
}

}  // namespace

TEST(FaceDetect, SuppressionMatchesPickAndRemove) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<double> pos(0, 200), size(5, 60);
    std::uniform_int_distribution<int> sc(0, 9);  // few distinct scores: ties matter
    AIClass ai;
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<FaceDetectResult> c;
        for (int i = 0; i < 25; ++i) {
            const double x = pos(gen), y = pos(gen);
            c.push_back(Face(sc(gen) / 10.0, x, y, x + size(gen), y + size(gen)));
        }
        const double t = 0.1 + 0.05 * (trial % 10);
        std::vector<FaceDetectResult> got;
        ai.SuppressOverlappingFaces(c, 0, got, t);
        // Brute force: take the best remaining (earliest on ties), remove what it covers.
        std::vector<bool> gone(c.size(), false);
        std::vector<int> expect;
        for (;;) {
            int best = -1;
            for (size_t i = 0; i < c.size(); ++i)
                if (!gone[i] && (best < 0 || c[i].score > c[best].score)) best = int(i);
            if (best < 0) break;
            expect.push_back(best);
            gone[best] = true;
            for (size_t i = 0; i < c.size(); ++i)
                if (!gone[i] && IoU(c[i].box, c[best].box) > t) gone[i] = true;
        }
        ASSERT_EQ(got.size(), expect.size());
        for (size_t k = 0; k < got.size(); ++k) EXPECT_EQ(got[k].box, c[expect[k]].box);
    }
}

TEST(FaceDetect, SuppressionTiesModesAndThresholds) {
    AIClass ai;
    std::vector<FaceDetectResult> out;
    const std::vector<FaceDetectResult> same = {Face(0.8, 0, 0, 9, 9), Face(0.8, 0, 0, 9, 9), Face(0.9, 50, 50, 60, 60)};
    ai.SuppressOverlappingFaces(same, 0, out, 1.0);
    ASSERT_EQ(out.size(), 3u);  // IoU never exceeds 1
    EXPECT_EQ(out[0].box[0], 50);
    ai.SuppressOverlappingFaces(same, 0, out, 0.5);
    ASSERT_EQ(out.size(), 2u);
    // Mode 1: a small box inside a large one overlaps fully.
    const std::vector<FaceDetectResult> nested = {Face(0.9, 0, 0, 99, 99), Face(0.8, 10, 10, 19, 19)};
    ai.SuppressOverlappingFaces(nested, 0, out, 0.5);
    EXPECT_EQ(out.size(), 2u);
    ai.SuppressOverlappingFaces(nested, 1, out, 0.5);
    EXPECT_EQ(out.size(), 1u);
    // Other modes divide by 0.0001: any touching boxes overlap.
    const std::vector<FaceDetectResult> touching = {Face(0.9, 0, 0, 10, 10), Face(0.8, 10, 10, 20, 20)};
    ai.SuppressOverlappingFaces(touching, 7, out, 0.5);
    EXPECT_EQ(out.size(), 1u);
}

TEST(FaceDetect, DecodeKeepsScoresAboveThresholdOnly) {
    AIClass ai;
    const auto bytes = aitest::FixedFaceModel({{0.1f, 0.2f, 0.3f, 0.4f}, {0.5f, 0.5f, 0.6f, 0.7f}, {0, 0, 1, 1}}, {0.5f, 0.75f, 0.25f});
    ASSERT_TRUE(LoadFixed(ai, bytes));
    std::vector<unsigned char> px(240 * 320 * 3, 0);
    const auto outs = ai.m_TFLiteModel[kAIFaceModel].InvokeFaceDetect(px.data());
    ASSERT_EQ(outs.size(), 2u);
    std::vector<FaceDetectResult> c;
    ai.DecodeFaceBoxes(outs, c, 0.5, 100.0, 10.0);  // 0.5 exactly is not above
    ASSERT_EQ(c.size(), 1u);
    EXPECT_EQ(c[0].score, 0.75);
    EXPECT_EQ(c[0].box, (std::vector<double>{double(0.5f) * 100, double(0.5f) * 10, double(0.6f) * 100, double(0.7f) * 10}));
    EXPECT_TRUE(c[0].landmarks.empty());
    c.clear();
    ai.DecodeFaceBoxes({}, c, 0.0, 1, 1);
    EXPECT_TRUE(c.empty());
}

TEST(FaceDetect, ScalesOfLandscapePortraitAndSquare) {
    struct SC { int w, h; double sx, sy; };
    const SC cases[] = {
        {4000, 3000, 16000, 12000},
        {300, 400, 1200.0 / 180 * 320, 1600},
        {240, 240, 960.0 / 240 * 320, 960},
    };
    for (const SC& c : cases) {
        AIClass ai;
        ai.nFFnetScoreThreshold = 50;
        ai.nFFnetNMSThreshold = 50;
        const auto bytes = aitest::FixedFaceModel({{0.1f, 0.2f, 0.3f, 0.4f}}, {0.9f});
        ASSERT_TRUE(LoadFixed(ai, bytes));
        CRGBYUVImage img;
        Gray(img, c.w, c.h, 77);
        std::vector<FaceDetectResult> r;
        ASSERT_TRUE(ai.DetectFaces(img, r, nullptr));
        EXPECT_EQ(ai.m_bLandscape, c.h < c.w ? 1 : 0);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_NEAR(r[0].box[0], double(0.1f) * c.sx, 1e-6 * c.sx);
        EXPECT_NEAR(r[0].box[3], double(0.4f) * c.sy, 1e-6 * c.sy);
        EXPECT_FLOAT_EQ(float(r[0].score), 0.9f);
    }
}

TEST(FaceDetect, OrientationTableAndWorkedValues) {
    // 4W = 16000: a box decoded at (100.7, 200.2, 300.9, 400.5) maps at 90 degrees to
    // (200, 15699, 400, 15899).
    const double sx = 16000, sy = 12000;
    const std::vector<float> box = {float(100.7 / sx), float(200.2 / sy), float(300.9 / sx), float(400.5 / sy)};
    const auto bytes = aitest::FixedFaceModel({box}, {0.9f});
    CRGBYUVImage img;
    Gray(img, 4000, 3000, 50);
    std::vector<double> base;
    for (int angle : {0, 90, 180, 270, 45}) {
        AIClass ai;
        ai.nFFnetScoreThreshold = 50;
        ai.nFFnetNMSThreshold = 50;
        ASSERT_TRUE(LoadFixed(ai, bytes));
        int32_t settings[9] = {0};
        settings[8] = angle;
        std::vector<FaceDetectResult> r;
        ASSERT_TRUE(ai.DetectFaces(img, r, settings));
        ASSERT_EQ(r.size(), 1u);
        if (angle == 0) {
            base = r[0].box;
            EXPECT_NEAR(base[0], 100.7, 1e-3);
            continue;
        }
        const int X1 = int(base[0]), Y1 = int(base[1]), X2 = int(base[2]), Y2 = int(base[3]);
        const int W4 = 16000, H4 = 12000;
        std::vector<double> e;
        if (angle == 90) e = {double(Y1), double(W4 - X2 - 1), double(Y2), double(W4 - X1 - 1)};
        else if (angle == 180) e = {double(W4 - X2 - 1), double(H4 - Y2 - 1), double(W4 - X1 - 1), double(H4 - Y1 - 1)};
        else if (angle == 270) e = {double(H4 - Y2 - 1), double(X1), double(H4 - Y1 - 1), double(X2)};
        else e = base;
        EXPECT_EQ(r[0].box, e) << angle;
        if (angle == 90) {
            EXPECT_EQ(r[0].box, (std::vector<double>{200, 15699, 400, 15899}));
        }
    }
}

TEST(FaceDetect, LimitsAndMissingModel) {
    AIClass ai;
    CRGBYUVImage img;
    Gray(img, 64, 48, 10);
    std::vector<FaceDetectResult> r(3);
    EXPECT_FALSE(ai.DetectFaces(img, r, nullptr));  // no model loaded
    EXPECT_TRUE(r.empty());

    // Forty separate faces: at most 32 come back, best first.
    std::vector<std::vector<float>> boxes;
    std::vector<float> scores;
    for (int i = 0; i < 40; ++i) {
        const float x = (i % 8) * 0.12f, y = (i / 8) * 0.19f;
        boxes.push_back({x, y, x + 0.05f, y + 0.05f});
        scores.push_back(0.6f + 0.009f * i);
    }
    const auto bytes = aitest::FixedFaceModel(boxes, scores);
    ASSERT_TRUE(LoadFixed(ai, bytes));
    ai.nFFnetScoreThreshold = 50;
    ai.nFFnetNMSThreshold = 30;
    ASSERT_TRUE(ai.DetectFaces(img, r, nullptr));
    ASSERT_EQ(r.size(), size_t(kAIMaxFaces));
    for (size_t i = 1; i < r.size(); ++i) EXPECT_GE(r[i - 1].score, r[i].score);
    // Defaults (100, 100): nothing passes.
    ai.nFFnetScoreThreshold = 100;
    ai.nFFnetNMSThreshold = 100;
    ASSERT_TRUE(ai.DetectFaces(img, r, nullptr));
    EXPECT_TRUE(r.empty());
}

TEST(FaceDetect, ResizeToModelInputScalesTheWholeImage) {
    AIClass ai;
    CRGBYUVImage src;
    ASSERT_TRUE(src.Allocate(40, 30, 3));
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            for (int c = 0; c < 3; ++c) src.GetRow(y)[3 * x + c] = static_cast<unsigned char>(x < 20 ? 10 : 200);
    CRGBYUVImage dst;
    ASSERT_TRUE(ai.ResizeToModelInput(src, dst, 20, 15));
    EXPECT_EQ(dst.m_nWidth, 20);
    EXPECT_EQ(dst.m_nHeight, 15);
    EXPECT_EQ(ai.m_HomographMappingFilter.bBicubicEnable, 0);
    EXPECT_EQ(dst.GetRow(7)[3 * 2], 10);
    EXPECT_EQ(dst.GetRow(7)[3 * 17], 200);
    EXPECT_FALSE(dst.m_bYUV);
}
