// A portrait render whose face comes from the detector, on fetched photos, beside OpenCV's
// frontal-face cascade.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "XlqTestPaths.h"
#include "DumpFolder.h"
#include "PortraitRenderUtil.h"
#include "fuse/tfutils/AIModels.h"

using namespace portraittest;

// A render in portrait mode without host faces, the detector on: the face the driver chooses
// (its "Face Location" line, half-size corners) is the one the face stages receive (the outline
// the face-location dump draws into the half-size luma) and lies on the face that OpenCV's
// frontal-face cascade finds on the full-size photo, halved: the detector's quarter-pixel boxes
// reach the half-size stages at half-size coordinates.
TEST(DetectedFaceRender, FaceStagesSeeTheFaceWhereItIs) {
    // This program is built only with the models (XLQ_AI_MODELS).
    ASSERT_GT(FaceModelSize, 0u) << "the face model is not built in";
    ASSERT_GT(SegModelSize, 0u) << "the segmentation model is not built in";
    cv::CascadeClassifier cascade;
    const std::string cascadePath = std::string(XLQ_TESTDATA_DIR) + "/haarcascade_frontalface_default.xml";
    ASSERT_TRUE(cascade.load(cascadePath)) << cascadePath << " does not load (scripts/install-deps.sh fetches it)";
    for (const char* name : {"astronaut.png", "grace_hopper.jpg"}) {
        SCOPED_TRACE(name);
        const std::string path = std::string(XLQ_TESTDATA_DIR) + "/" + name;
        const Bracket b = PhotoBracket(path, {0, 0, 0, 0});
        ASSERT_EQ(3u, b.frames.size()) << path << " missing (scripts/install-deps.sh fetches it)";
        // The independent face: the cascade on the same (even-cropped) full-size photo.
        cv::Mat gray;
        cv::cvtColor(cv::imread(path, cv::IMREAD_COLOR)(cv::Rect(0, 0, b.w, b.h)), gray, cv::COLOR_BGR2GRAY);
        std::vector<cv::Rect> found;
        cascade.detectMultiScale(gray, found, 1.1, 5, 0, cv::Size(40, 40));
        ASSERT_EQ(1u, found.size()) << "the cascade should find the one face";
        const cv::Rect2d ref(found[0].x / 2.0, found[0].y / 2.0, found[0].width / 2.0, found[0].height / 2.0);

        std::vector<uint8_t> y;
        std::string printed;
        {
            apitest::ScratchDir dir;
            aitest::DumpFolder folder("Dump");
            ASSERT_TRUE(folder.ok());
            for (const char* sub : {"AI_test", "MaskDump", "FeatureMatchDump"}) mkdir(sub, 0755);
            ASSERT_EQ(0, PortraitRender(dir, b, 0, &y, &printed, {{"bDebugDumpEnable", 1}}));
            EXPECT_EQ(0, xlqHdrUninit());
            // The chosen face: the last "Face Location" line (each face taken prints one).
            int r[4] = {-1, -1, -1, -1};
            for (size_t at = printed.find("Face Location: "); at != std::string::npos;
                 at = printed.find("Face Location: ", at + 1))
                ASSERT_EQ(4, std::sscanf(printed.c_str() + at, "Face Location: %d %d %d %d", &r[0], &r[1], &r[2], &r[3]));
            ASSERT_GE(r[0], 0) << "no face chosen";
            // Half-size corners lie in the half-size frame.
            EXPECT_LT(r[2], b.w / 2);
            EXPECT_LT(r[3], b.h / 2);
            // The face stages saw this rectangle: its outline is drawn at full white into the dump
            // (saved as "Dump/FaceDetectLocation_opt.bmp").
            const cv::Mat loc = cv::imread("Dump/FaceDetectLocation_opt.bmp", cv::IMREAD_GRAYSCALE);
            ASSERT_EQ(b.w / 2, loc.cols);
            ASSERT_EQ(b.h / 2, loc.rows);
            for (int x = r[0]; x <= r[2]; ++x) {
                EXPECT_EQ(255, loc.at<uint8_t>(r[1], x)) << x;
                EXPECT_EQ(255, loc.at<uint8_t>(r[3], x)) << x;
            }
            for (int yy = r[1]; yy <= r[3]; ++yy) {
                EXPECT_EQ(255, loc.at<uint8_t>(yy, r[0])) << yy;
                EXPECT_EQ(255, loc.at<uint8_t>(yy, r[2])) << yy;
            }
            const cv::Rect2d ours(r[0], r[1], r[2] - r[0], r[3] - r[1]);
            const double inter = (ours & ref).area(), iou = inter / (ours.area() + ref.area() - inter);
            std::printf("%s: face stages see %d %d %d %d, cascade (halved) %.0f %.0f %.0f %.0f, IoU %.2f\n", name, r[0],
                        r[1], r[2], r[3], ref.x, ref.y, ref.x + ref.width, ref.y + ref.height, iou);
            EXPECT_GE(iou, 0.4);
            // Centres agree within a quarter of the cascade face's side.
            EXPECT_NEAR(ours.x + ours.width / 2, ref.x + ref.width / 2, ref.width / 4);
            EXPECT_NEAR(ours.y + ours.height / 2, ref.y + ref.height / 2, ref.height / 4);
        }
        EXPECT_FALSE(std::all_of(y.begin(), y.end(), [](uint8_t v) { return v == 0x3C; }));
    }
}
