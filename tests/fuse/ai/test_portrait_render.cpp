// Whole renders with the embedded models loaded by init, on the committed demo bracket and on a
// bracket made from the astronaut photo: the detector runs on the reference when the host gives
// no face, and the portrait-mask thread segments and refines the mask beside the render when it
// gives one. The same cases run under ThreadSanitizer (tsan.fuse_ai.portrait_render).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <sys/stat.h>

#include "../api/ApiTestUtil.h"
#include "DumpFolder.h"
#include "tests/DemoBracket.h"
#include "fuse/tfutils/AIModels.h"

namespace {

using xlqtest::kDemoHeight;
using xlqtest::kDemoWidth;

int32_t gEV[3] = {-2, 0, 2}, gExpo[3] = {100, 100, 100}, gISO[3] = {100, 100, 100};
float gGain[3] = {1.0f, 1.0f, 1.0f};

// NV21 frames of one bracket, EV -2/0/+2, and where the host sees a face in it.
struct Bracket {
    std::vector<cv::Mat> frames;
    int32_t w = 0, h = 0;
    XLQHDRFaceRect face{100, 100, 200, 220};
};

Bracket DemoBracket() {
    Bracket b;
    b.w = kDemoWidth;
    b.h = kDemoHeight;
    for (const char* name : {"ev-2", "ev0", "ev+2"}) b.frames.push_back(xlqtest::LoadDemoNV21(name));
    return b;
}

// A bracket made from one photo: each exposure scales the photo's values by 2^EV (clipped), the
// way a longer or shorter exposure of the same scene would brighten or darken it.
Bracket PhotoBracket(const std::string& path, XLQHDRFaceRect face) {
    Bracket b;
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) return b;
    b.w = bgr.cols & ~1;
    b.h = bgr.rows & ~1;
    bgr = bgr(cv::Rect(0, 0, b.w, b.h)).clone();
    b.face = face;
    for (int ev : gEV) {
        cv::Mat scaled, i420;
        bgr.convertTo(scaled, CV_8UC3, std::ldexp(1.0, ev));
        cv::cvtColor(scaled, i420, cv::COLOR_BGR2YUV_I420);
        cv::Mat nv21(b.h * 3 / 2, b.w, CV_8UC1);
        std::memcpy(nv21.data, i420.data, size_t(b.w) * b.h);
        const uint8_t* u = i420.data + size_t(b.w) * b.h;
        const uint8_t* v = u + size_t(b.w) * b.h / 4;
        uint8_t* vu = nv21.data + size_t(b.w) * b.h;
        for (size_t k = 0; k < size_t(b.w) * b.h / 4; ++k) {
            vu[2 * k] = v[k];
            vu[2 * k + 1] = u[k];
        }
        b.frames.push_back(nv21);
    }
    return b;
}

// Init with the demo parameters (portrait mask and its refinement on) and both cache texts, the
// bracket's frames added, one render; what it printed goes to *printed.
int32_t PortraitRender(const apitest::ScratchDir& dir, const Bracket& b, int32_t faces, std::vector<uint8_t>* y,
                       std::string* printed, const std::vector<std::pair<const char*, int>>& extra = {}) {
    std::string text = apitest::ReadText(std::string(XLQ_DEMO_BRACKET_DIR) + "/params.txt");
    for (const auto& kv : std::vector<std::pair<const char*, int>>{
             {"bPortraitModeCFGControl", 0}, {"nFaceHeightWidthThres", 10}, {"bPortraitMask", 1},
             {"bRefinePortraitMask", 1}, {"nFFnetScoreThreshold", 50}, {"nFFnetNMSThreshold", 30}})
        text = apitest::WithValue(text, kv.first, kv.second);
    for (const auto& kv : extra) text = apitest::WithValue(text, kv.first, kv.second);
    const std::string cfg = dir.File("params.txt"), seg = dir.File("seg.bin"), face = dir.File("face.bin");
    apitest::WriteText(cfg, text);
    XlqHdrInitParam ip = apitest::InitRecord(cfg);
    ip.AISegstr = seg.c_str();
    ip.AIFacestr = face.c_str();
    testing::internal::CaptureStdout();
    const int32_t init = xlqHdrInit(&ip);
    testing::internal::GetCapturedStdout();
    if (init != 0) return -100;
    if (b.frames.size() != 3) return -101;
    for (int k = 0; k < 3; ++k) {
        if (b.frames[k].empty()) return -101;
        XlqHdrImage img;
        std::memset(&img, 0, sizeof(img));
        img.nWidth = b.w;
        img.nHeight = b.h;
        img.pY = b.frames[k].data;
        img.pUV = b.frames[k].data + size_t(b.w) * b.h;
        img.nYStride = img.nUVStride = b.w;
        img.nEV = gEV[k];
        if (xlqHdrAddFrame(k, &img) != 0) return -102;
    }
    XlqHdrRenderParam rr;
    std::memset(&rr, 0, sizeof(rr));
    rr.m_nExposureNum = rr.nInputFrameNum = 3;
    rr.m_nReferenceFrame = 1;
    rr.pEV = gEV;
    rr.pExpo = gExpo;
    rr.pAdrcGain = gGain;
    rr.pISO = gISO;
    rr.bFaceEnable = 1;
    rr.nFaceNum = rr.nFaceRectNum = faces;
    rr.stFaceRect[0] = b.face;
    y->assign(size_t(b.w) * b.h, 0x3C);
    std::vector<uint8_t> uv(size_t(b.w) * b.h / 2, 0x3C);
    XlqHdrImage out;
    std::memset(&out, 0, sizeof(out));
    out.nWidth = b.w;
    out.nHeight = b.h;
    out.pY = y->data();
    out.pUV = uv.data();
    out.nYStride = out.nUVStride = b.w;
    testing::internal::CaptureStdout();
    const int32_t rc = xlqHdrRender(&rr, &out);
    *printed = testing::internal::GetCapturedStdout();
    return rc;
}

}  // namespace

TEST(PortraitRender, ModelsLoadedByInitServeTheRender) {
    // Without the models built in (XLQ_AI_MODELS=OFF) the renders go on without face and mask.
    const bool models = FaceModelSize > 0 && SegModelSize > 0;
    apitest::ScratchDir dir;
    const Bracket demo = DemoBracket();
    // The astronaut photo (512 x 512): the host's face box around her face.
    const Bracket astronaut = PhotoBracket(std::string(XLQ_TESTDATA_DIR) + "/astronaut.png", {170, 40, 300, 210});
    ASSERT_EQ(3u, astronaut.frames.size()) << "astronaut.png missing from " << XLQ_TESTDATA_DIR
                                           << " (scripts/install-deps.sh fetches it)";
    const struct {
        const Bracket* bracket;
        int32_t faces;
        const char* ran;  // a line only the model run prints
    } cases[] = {{&demo, 0, "AI Face GPU Invoke Done"},
                 {&demo, 1, "--RefineMaskImage--"},
                 {&astronaut, 0, "AI Face GPU Invoke Done"},
                 {&astronaut, 1, "--RefineMaskImage--"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.bracket == &demo ? "demo" : "astronaut") + " faces " + std::to_string(c.faces));
        std::vector<uint8_t> y;
        std::string printed;
        ASSERT_EQ(0, PortraitRender(dir, *c.bracket, c.faces, &y, &printed));
        ASSERT_NE(nullptr, gXLQAlgoPool);
        EXPECT_EQ(models, gXLQAlgoPool->m_AIClass.m_TFLiteModel[kAISegModel].HasInterpreter());
        EXPECT_EQ(models, gXLQAlgoPool->m_AIClass.m_TFLiteModel[kAIFaceModel].HasInterpreter());
        EXPECT_EQ(models, printed.find(c.ran) != std::string::npos);
        if (c.faces == 1) {
            EXPECT_EQ(models, printed.find("--Invoke--") != std::string::npos);
            EXPECT_NE(std::string::npos, printed.find("--Wait Maskthread--"));
        }
        EXPECT_FALSE(gXLQAlgoPool->Maskthread.joinable());
        EXPECT_FALSE(std::all_of(y.begin(), y.end(), [](uint8_t v) { return v == 0x3C; }));
        EXPECT_EQ(0, xlqHdrUninit());
    }
}

// A render in portrait mode without host faces, the detector on: the face the driver chooses
// (its "Face Location" line, half-size corners) is the one the face stages receive (the outline
// the face-location dump draws into the half-size luma) and lies on the face that OpenCV's
// frontal-face cascade finds on the full-size photo, halved: the detector's quarter-pixel boxes
// reach the half-size stages at half-size coordinates.
TEST(PortraitRender, DetectedFaceReachesTheFaceStagesWhereItIs) {
    if (FaceModelSize == 0 || SegModelSize == 0) GTEST_SKIP() << "built without the models (XLQ_AI_MODELS=OFF)";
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
