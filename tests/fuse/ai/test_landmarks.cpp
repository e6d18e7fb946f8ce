// Face landmarks through a small model written by the tool's library; landmark mask.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <unistd.h>

#include "AiTestModels.h"
#include "DumpFolder.h"
#include "fuse/ai/AIClass.h"
#include "fuse/core/RgbOrientation.h"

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

// The debug image: the upright input turned back into the frame orientation at four times the
// size, the points and boxes drawn in it; only with nDumpDebugFile 1.
TEST(FaceLandmarks, DebugImageInFrameOrientation) {
    aitest::DumpFolder folder("AI_test");
    ASSERT_TRUE(folder.ok());
    const char* written = "AI_test/_Frame00_LANDMARK_opt.bmp";  // the image writer adds "_opt"
    // A frame of 5 x 5 blocks, each block its own grey; the detector sees it turned upright.
    CRGBYUVImage frame;
    ASSERT_TRUE(frame.Allocate(20, 15, 3));
    for (int y = 0; y < 15; ++y)
        for (int x = 0; x < 60; ++x) frame.GetRow(y)[x] = static_cast<unsigned char>(10 * (x / 15 + 4 * (y / 5)) + 5);
    for (int angle : {0, 90, 180, 270}) {
        CRGBYUVImage upright;
        ASSERT_TRUE(upright.CopyFrom(frame));
        int32_t settings[10] = {0};
        settings[8] = angle;
        ASSERT_TRUE(RotateByOrientation(upright, settings));
        AIClass ai;  // no landmark model: with no face none is needed
        std::vector<FaceDetectResult> none;
        unlink(written);
        ASSERT_TRUE(ai.DetectFaceLandmarks(upright, none, settings));
        EXPECT_NE(0, access(written, F_OK)) << "written without the dump switch";
        ai.nDumpDebugFile = 1;
        ASSERT_TRUE(ai.DetectFaceLandmarks(upright, none, settings));
        CRGBYUVImage dbg;
        ASSERT_TRUE(dbg.LoadBMP(written)) << angle;
        ASSERT_EQ(dbg.m_nWidth, 80) << angle;
        ASSERT_EQ(dbg.m_nHeight, 60) << angle;
        for (int by = 0; by < 3; ++by)
            for (int bx = 0; bx < 4; ++bx) {
                const int cx = 5 * bx + 2, cy = 5 * by + 2;
                EXPECT_EQ(dbg.GetRow(4 * cy + 2)[3 * (4 * cx + 2)], frame.GetRow(cy)[3 * cx]) << angle << " " << bx << by;
            }
    }
    // Points 36..41 red, 42..47 blue, the others green; the box outlined in green.
    std::vector<float> pts(136, 0.1f);
    pts[72] = pts[73] = 0.5f;            // point 36
    pts[84] = 0.8f, pts[85] = 0.5f;      // point 42
    const auto bytes = aitest::FixedLandmarkModel(pts);
    AIClass ai;
    ASSERT_TRUE(ai.m_TFLiteModel[kAILandmarkModel].Init(reinterpret_cast<const char*>(bytes.data()), bytes.size(), 2, false));
    ai.nDumpDebugFile = 1;
    CRGBYUVImage img;
    Fill(img, 20, 15);
    std::vector<FaceDetectResult> faces(1);
    faces[0].box = {20, 16, 59, 47};  // w = 40, h = 32 quarter pixels
    ASSERT_TRUE(ai.DetectFaceLandmarks(img, faces, nullptr));
    CRGBYUVImage dbg;
    ASSERT_TRUE(dbg.LoadBMP(written));
    auto px = [&](int u, int v) {
        const unsigned char* p = dbg.GetRow(v) + 3 * u;
        return std::vector<int>{p[0], p[1], p[2]};
    };
    const std::vector<int> red = {255, 0, 0}, blue = {0, 0, 255}, green = {0, 255, 0}, grey = {60, 60, 60};
    const struct { int u, v; std::vector<int> c; } cases[] = {
        {40, 32, red}, {42, 34, red}, {43, 32, grey},   // point 36 at (20 + 20, 16 + 16): a 5 x 5 square
        {52, 32, blue}, {50, 30, blue},                  // point 42 at (20 + 32, 32)
        {24, 19, green}, {26, 21, green},                // point 0 at (20 + 4, 16 + 3)
        {18, 30, green}, {22, 30, green}, {23, 30, grey},  // left edge: columns 18..22
        {61, 40, green}, {57, 40, green}, {56, 40, grey},  // right edge: columns 57..61
        {40, 14, green}, {40, 49, green}, {40, 50, grey}, {40, 44, grey},
        {5, 5, grey}, {70, 55, grey}};
    for (const auto& c : cases) EXPECT_EQ(px(c.u, c.v), c.c) << c.u << "," << c.v;
}
