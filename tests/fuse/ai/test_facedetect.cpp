// Face detection: decoding, suppression, scales, orientations, limits.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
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

// A smooth pattern (steps of at most 4 per pixel) so that bilinear sampling at 1/32-pixel
// precision differs from exact sampling by well under one level.
int Smooth(int x, int y, int c, int amp) {
    return int(amp * (0.5 + 0.25 * std::sin(0.11 * x + 0.7 * c) + 0.25 * std::cos(0.07 * y - 0.3 * c)));
}

// The reference: OpenCV's bilinear warp of the region with the same destination-to-source map,
// edges replicated.
cv::Mat Reference(const cv::Mat& roi, int w, int h) {
    const double ax = 1.0 / double(float(w) / float(roi.cols)), ay = 1.0 / double(float(h) / float(roi.rows));
    const cv::Matx23d m(ax, 0, 0, 0, ay, 0);
    cv::Mat out;
    cv::warpAffine(roi, out, m, cv::Size(w, h), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP, cv::BORDER_REPLICATE);
    return out;
}

// Places a region of interest at (left, top) of size w x h in a bigger buffer whose other samples
// are 255 (so that reading outside the region shows).
template <typename Img>
void SetRegion(Img& img, int left, int top, int w, int h) {
    img.m_nLeft = left;
    img.m_nTop = top;
    img.m_nRight = left + w;
    img.m_nBottom = top + h;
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
        // Portrait with W / s = 301 / 2 = 150.5: the canvas width rounds half up to 151.
        {301, 480, 1204.0 / 151 * 320, 1920},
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

    // Forty separate faces (boxes 0.05 wide on a grid of 0.12 x 0.19: no two overlap): all forty
    // come back, best first, that is face 39 down to face 0; the suppression alone keeps them too.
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
    ASSERT_EQ(r.size(), 40u);
    for (size_t k = 0; k < r.size(); ++k) EXPECT_EQ(r[k].score, static_cast<double>(scores[39 - k])) << k;
    std::vector<FaceDetectResult> separate, kept;
    for (int i = 0; i < 40; ++i) separate.push_back(Face(i / 40.0, 20.0 * i, 0, 20.0 * i + 9, 9));
    ai.SuppressOverlappingFaces(separate, 0, kept, 0.3);
    ASSERT_EQ(kept.size(), 40u);
    for (size_t k = 0; k < kept.size(); ++k) EXPECT_EQ(kept[k].box[0], 20.0 * (39 - k)) << k;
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

// The model input is sized from the region of interest, not from the buffer: a 300 x 400 region
// of a 4000 x 3000 buffer takes the portrait branch with 4W = 1200, 4H = 1600, V = 180, so
// sx = 1200 / 180 x 320 and sy = 1600; a 400 x 300 region of a 500 x 500 buffer the landscape
// branch with sx = 1600, sy = 1200.
TEST(FaceDetect, ScalesFollowTheRegionOfInterest) {
    struct RC { int bw, bh, left, top, w, h; double sx, sy; uint8_t landscape; };
    const RC cases[] = {
        {4000, 3000, 100, 50, 300, 400, 1200.0 / 180 * 320, 1600, 0},
        {500, 500, 30, 70, 400, 300, 1600, 1200, 1},
    };
    const auto bytes = aitest::FixedFaceModel({{0.1f, 0.2f, 0.3f, 0.4f}}, {0.9f});
    for (const RC& c : cases) {
        AIClass ai;
        ai.nFFnetScoreThreshold = 50;
        ai.nFFnetNMSThreshold = 50;
        ASSERT_TRUE(LoadFixed(ai, bytes));
        CRGBYUVImage img;
        Gray(img, c.bw, c.bh, 77);
        SetRegion(img, c.left, c.top, c.w, c.h);
        std::vector<FaceDetectResult> r;
        ASSERT_TRUE(ai.DetectFaces(img, r, nullptr));
        EXPECT_EQ(ai.m_n4W, 4 * c.w);
        EXPECT_EQ(ai.m_n4H, 4 * c.h);
        EXPECT_EQ(ai.m_bLandscape, c.landscape);
        ASSERT_EQ(r.size(), 1u);
        EXPECT_NEAR(r[0].box[0], double(0.1f) * c.sx, 1e-6 * c.sx);
        EXPECT_NEAR(r[0].box[3], double(0.4f) * c.sy, 1e-6 * c.sy);
    }
}

// The three model-input resizes read only the source's region of interest and match OpenCV's
// bilinear warp with the same map (destination (x, y) from source (x srcW / w, y srcH / h)) within
// one level; the destination's region is the whole w x h image.
TEST(FaceDetect, ModelInputResizesOfTheRegionMatchOpenCV) {
    const int bw = 90, bh = 70, left = 7, top = 5, rw = 67, rh = 53, w = 30, h = 22;
    AIClass ai;
    ai.m_HomographMappingFilter.bBicubicEnable = 1;
    {  // three channels, 8 bits
        CRGBYUVImage src;
        ASSERT_TRUE(src.Allocate(bw, bh, 3));
        std::memset(src.m_pData, 255, size_t(bw) * bh * 3);
        cv::Mat roi(rh, rw, CV_8UC3);
        SetRegion(src, left, top, rw, rh);
        for (int y = 0; y < rh; ++y)
            for (int x = 0; x < rw; ++x)
                for (int c = 0; c < 3; ++c) src.GetRow(y)[3 * x + c] = roi.at<cv::Vec3b>(y, x)[c] = uint8_t(Smooth(x, y, c, 250));
        CRGBYUVImage dst;
        ASSERT_TRUE(ai.ResizeToModelInput(src, dst, w, h));
        EXPECT_EQ(ai.m_HomographMappingFilter.bBicubicEnable, 0);
        ASSERT_EQ(dst.m_nRight - dst.m_nLeft, w);
        ASSERT_EQ(dst.m_nBottom - dst.m_nTop, h);
        const cv::Mat ref = Reference(roi, w, h);
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 3 * w; ++x) worst = std::max(worst, std::abs(dst.GetRow(y)[x] - ref.ptr<uint8_t>(y)[x]));
        EXPECT_LE(worst, 1);
    }
    {  // one channel, 8 bits; the buffers are counted in the memory usage
        CGrayImage src;
        ASSERT_TRUE(src.Allocate(bw, bh, 1));
        std::memset(src.m_pData, 255, size_t(bw) * bh);
        SetRegion(src, left, top, rw, rh);
        cv::Mat roi(rh, rw, CV_8UC1);
        for (int y = 0; y < rh; ++y)
            for (int x = 0; x < rw; ++x) src.GetRow(y)[x] = roi.at<uint8_t>(y, x) = uint8_t(Smooth(x, y, 0, 250));
        CGrayImage dst;
        ai.m_HomographMappingFilter.bBicubicEnable = 1;
        MemUsageEnable();
        const bool ok = ai.ResizeGrayToModelInput(src, dst, w, h);
        const int32_t current = MemUsageCurrent(), peak = MemUsagePeak();
        MemUsageEnable();  // back to the process default: counting on
        ASSERT_TRUE(ok);
        EXPECT_EQ(ai.m_HomographMappingFilter.bBicubicEnable, 0);
        // The temporary (w h + 128 bytes) is counted and given back; the new destination stays counted.
        EXPECT_EQ(current, w * h + 128);
        EXPECT_EQ(peak, 2 * (w * h + 128));
        ASSERT_EQ(dst.m_nRight - dst.m_nLeft, w);
        ASSERT_EQ(dst.m_nBottom - dst.m_nTop, h);
        const cv::Mat ref = Reference(roi, w, h);
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) worst = std::max(worst, std::abs(dst.GetRow(y)[x] - ref.at<uint8_t>(y, x)));
        EXPECT_LE(worst, 1);
        CGrayImage none;
        EXPECT_FALSE(ai.ResizeGrayToModelInput(none, dst, w, h));
        EXPECT_FALSE(ai.ResizeGrayToModelInput(src, dst, 0, h));
    }
    {  // four channels, 16 bits: the value range is the source's, the bit depth 8
        CMultiChannelImage src;
        ASSERT_TRUE(src.Allocate(bw, bh, 4));
        for (size_t i = 0; i < size_t(bw) * bh * 4; ++i) src.m_pData[i] = 4095;
        src.m_nMaxValue = 1023;
        src.m_nMinValue = -1023;
        src.m_nBitDepth = 10;
        SetRegion(src, left, top, rw, rh);
        cv::Mat roi(rh, rw, CV_16SC4);
        for (int y = 0; y < rh; ++y)
            for (int x = 0; x < rw; ++x)
                for (int c = 0; c < 4; ++c)
                    src.GetRow(y)[4 * x + c] = roi.at<cv::Vec4s>(y, x)[c] = short(Smooth(x, y, c, 400) - 200);
        CMultiChannelImage dst;
        ASSERT_TRUE(ai.ResizeMultiChannelToModelInput(src, dst, w, h));
        EXPECT_EQ(dst.m_nMaxValue, 1023);
        EXPECT_EQ(dst.m_nMinValue, -1023);
        EXPECT_EQ(dst.m_nBitDepth, 8);
        EXPECT_EQ(dst.m_nDim, 4);
        ASSERT_EQ(dst.m_nRight - dst.m_nLeft, w);
        ASSERT_EQ(dst.m_nBottom - dst.m_nTop, h);
        const cv::Mat ref = Reference(roi, w, h);
        int worst = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < 4 * w; ++x) worst = std::max(worst, std::abs(dst.GetRow(y)[x] - ref.ptr<short>(y)[x]));
        EXPECT_LE(worst, 1);
    }
}
