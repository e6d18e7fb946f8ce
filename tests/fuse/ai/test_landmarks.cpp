// Face landmarks through a small model written by the tool's library; landmark mask.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "AiTestModels.h"
#include "fuse/ai/AIClass.h"

namespace {
void Fill(CRGBYUVImage& img, int w, int h) {
    ASSERT_TRUE(img.Allocate(w, h, 3));
    for (int y = 0; y < h; ++y) std::memset(img.GetRow(y), 60, size_t(w) * 3);
}
}  // namespace

TEST(FaceLandmarks, PointsLandInTheBoxByAngle) {
    std::vector<float> pts(136, 0.0f);
    pts[2] = 0.5f;  // point 1 at the box centre
    pts[3] = 0.25f;
    const auto bytes = aitest::FixedLandmarkModel(pts);
    CRGBYUVImage img;
    Fill(img, 200, 100);
    for (int angle : {0, 90, 180, 270}) {
        AIClass ai;
        ASSERT_TRUE(ai.m_TFLiteModel[kAILandmarkModel].Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, false));
        std::vector<FaceDetectResult> faces(1);
        faces[0].box = {40.6, 80.2, 239.9, 279.5};  // 200 x 200 quarter pixels (w = 200.3, h = 200.3)
        int32_t settings[10] = {0};
        settings[8] = angle;
        ASSERT_TRUE(ai.DetectFaceLandmarks(img, faces, settings));
        ASSERT_EQ(faces[0].landmarks.size(), 136u);
        const double w = 239.9 - 40.6 + 1, h = 279.5 - 80.2 + 1;
        const double ww = (angle == 90 || angle == 270) ? h : w, hh = (angle == 90 || angle == 270) ? w : h;
        double ex = 40.6, ey = 80.2;
        if (angle == 180) {
            ex += int(ww - 1);
            ey += int(hh - 1);
        }
        if (angle == 90) ey += int(ww - 1);
        if (angle == 270) ex += int(hh - 1);
        EXPECT_DOUBLE_EQ(faces[0].landmarks[0], ex) << angle;
        EXPECT_DOUBLE_EQ(faces[0].landmarks[1], ey) << angle;
        if (angle == 0) {
            EXPECT_DOUBLE_EQ(faces[0].landmarks[2], 40.6 + int(0.5f * w));
            EXPECT_DOUBLE_EQ(faces[0].landmarks[3], 80.2 + int(0.25f * h));
        }
    }
}

TEST(FaceLandmarks, BoxPastTheImageAndNoModel) {
    const auto bytes = aitest::FixedLandmarkModel(std::vector<float>(136, 0.1f));
    CRGBYUVImage img;
    Fill(img, 50, 40);
    AIClass none;
    std::vector<FaceDetectResult> faces(1);
    faces[0].box = {-40, -40, 260, 220};
    EXPECT_FALSE(none.DetectFaceLandmarks(img, faces, nullptr));
    EXPECT_TRUE(faces[0].landmarks.empty());
    AIClass ai;
    ASSERT_TRUE(ai.m_TFLiteModel[kAILandmarkModel].Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, false));
    ASSERT_TRUE(ai.DetectFaceLandmarks(img, faces, nullptr));
    EXPECT_EQ(faces[0].landmarks.size(), 136u);
    std::vector<FaceDetectResult> empty;
    EXPECT_TRUE(ai.DetectFaceLandmarks(img, empty, nullptr));
}

TEST(FaceLandmarks, MaskSpotsClipAndSaturate) {
    AIClass ai;
    CGrayImage ref;
    ASSERT_TRUE(ref.Allocate(30, 20, 1));
    FaceDetectResult f;
    f.landmarks.assign(136, 0.0);
    for (int k = 0; k < 68; ++k) {
        f.landmarks[2 * k] = 28;  // near the right edge
        f.landmarks[2 * k + 1] = 10;
    }
    CGrayImage mask;
    ASSERT_TRUE(ai.BuildLandmarkMask(&ref, &mask, {f}, 4));
    EXPECT_EQ(mask.m_nWidth, 30);
    EXPECT_EQ(mask.GetRow(10)[28], 255);  // many points on one pixel saturate
    EXPECT_EQ(mask.GetRow(0)[0], 0);
    // One point alone: exp(-g) of its distance.
    FaceDetectResult one;
    one.landmarks.assign(136, -100.0);
    one.landmarks[2 * 17] = 5;
    one.landmarks[2 * 17 + 1] = 5;
    ASSERT_TRUE(ai.BuildLandmarkMask(&ref, &mask, {one}, 3));
    EXPECT_EQ(mask.GetRow(5)[5], 255);
    const float g = float(2 * 0.5 / 15.0 / 15.0);
    EXPECT_EQ(mask.GetRow(6)[6], (unsigned char)(unsigned)((0.0 + std::exp(-g)) * 255));
    unsigned char px = 250;
    ai.AddGaussianToPixel(&px, 0, 0, 0, 0, 15.0);
    EXPECT_EQ(px, 255);
}

TEST(FaceLandmarks, DrawMarkerPaintsFiveByFive) {
    CRGBYUVImage img;
    Fill(img, 10, 10);
    const unsigned char red[3] = {0, 0, 255};
    DrawMarker(&img, 0, 9, red);
    int painted = 0;
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 10; ++x) painted += img.GetRow(y)[3 * x + 2] == 255;
    EXPECT_EQ(painted, 9);  // the 3 x 3 corner part of the square inside the image
}
