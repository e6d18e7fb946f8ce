// The embedded models on real photos (fetched by scripts/fetch-test-data.sh), checked
// against OpenCV's frontal-face cascade.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

#include "XlqTestPaths.h"
#include "fuse/ai/AIClass.h"
#include "fuse/tfutils/AIModels.h"
#include "tensorflow/lite/interpreter.h"
#include "tensorflow/lite/kernels/register.h"
#include "tensorflow/lite/model.h"

namespace {

// Paths are relative to the fetched test-data folder.
std::string DataPath(const char* name) { return std::string(XLQ_TESTDATA_DIR) + "/" + name; }

std::string CascadePath() {
    const std::string local = DataPath("haarcascade_frontalface_default.xml");
    // The local cascade is used whenever it opens as a file. Otherwise the system path is returned
    // unchecked, and a missing file shows up only when cascade.load fails.
    if (!cv::imread(local).empty() || std::ifstream(local).good()) return local;
    return "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
}

bool ToImage(const cv::Mat& bgr, CRGBYUVImage& img) {
    if (!img.Allocate(bgr.cols, bgr.rows, 3)) return false;
    // Rows are copied one at a time through GetRow, keeping OpenCV's BGR byte order. The image is
    // then marked as not YUV.
    for (int y = 0; y < bgr.rows; ++y) std::memcpy(img.GetRow(y), bgr.ptr(y), size_t(bgr.cols) * 3);
    img.m_bYUV = false;
    return true;
}

double IoU(const cv::Rect2d& a, const cv::Rect2d& b) {
    const double i = (a & b).area();
    return i / (a.area() + b.area() - i);
}

struct Loaded {
    AIClass ai;
    bool ok = false;
    Loaded() {
        // The && chain stops at the first failure, so ok is true only when both models are built
        // in and both Init calls succeed.
        ok = FaceModelSize > 0 && SegModelSize > 0 &&
             ai.m_TFLiteModel[kAIFaceModel].Init(reinterpret_cast<const char*>(FaceModel), FaceModelSize, 2, false) &&
             ai.m_TFLiteModel[kAISegModel].Init(reinterpret_cast<const char*>(SegModel), SegModelSize, 2, false);
        // These thresholds are the same values the portrait renders set through
        // nFFnetScoreThreshold and nFFnetNMSThreshold.
        ai.nFFnetScoreThreshold = 50;
        ai.nFFnetNMSThreshold = 30;
    }
};

// EXPECT is used rather than ASSERT because gtest's ASSERT macros can only return from void
// functions.
std::vector<cv::Rect2d> Detect(AIClass& ai, const cv::Mat& bgr, int angle = 0, std::vector<FaceDetectResult>* raw = nullptr) {
    CRGBYUVImage img;
    EXPECT_TRUE(ToImage(bgr, img));
    // Every setting is zero except entry 8, which carries the rotation angle.
    int32_t settings[10] = {0};
    settings[8] = angle;
    std::vector<FaceDetectResult> r;
    EXPECT_TRUE(ai.DetectFaces(img, r, settings));
    std::vector<cv::Rect2d> out;
    // Boxes come in quarter pixels as corners (x1, y1, x2, y2). For example, {400, 200, 800, 680}
    // becomes the pixel rectangle (100, 50, 100 x 120).
    for (const auto& f : r) out.emplace_back(f.box[0] / 4, f.box[1] / 4, (f.box[2] - f.box[0]) / 4, (f.box[3] - f.box[1]) / 4);
    if (raw) *raw = r;
    return out;
}

std::vector<cv::Rect2d> Cascade(cv::CascadeClassifier& c, const cv::Mat& bgr) {
    cv::Mat gray;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    std::vector<cv::Rect> faces;
    // These are the same cascade settings the detected-face render test uses: scale step 1.1, 5
    // neighbours, and faces of at least 40 x 40.
    c.detectMultiScale(gray, faces, 1.1, 5, 0, cv::Size(40, 40));
    return std::vector<cv::Rect2d>(faces.begin(), faces.end());
}

}  // namespace

class RealPhotos : public testing::TestWithParam<const char*> {};

TEST_P(RealPhotos, OneFaceWhereTheCascadeFindsItAndAPortraitMask) {
    const cv::Mat bgr = cv::imread(DataPath(GetParam()), cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << DataPath(GetParam())
                              << " is missing: scripts/install-deps.sh (run by make test) fetches it";
    Loaded l;
    ASSERT_TRUE(l.ok) << "the embedded models do not load";
    const auto ours = Detect(l.ai, bgr);
    cv::CascadeClassifier cascade;
    ASSERT_TRUE(cascade.load(CascadePath())) << CascadePath() << " does not load (package opencv-data)";
    const auto ref = Cascade(cascade, bgr);
    ASSERT_FALSE(ref.empty()) << "the cascade finds no face in " << GetParam();
    // The test requires exactly one detection, and every cascade face must be overlapped by some
    // detection with IoU at least 0.3.
    EXPECT_EQ(ours.size(), 1u);
    for (const auto& r : ref) {
        double best = 0;
        for (const auto& o : ours) best = std::max(best, IoU(o, r));
        EXPECT_GE(best, 0.3) << GetParam() << " cascade face " << r;
    }
    // Every angle gives exactly the table transform of angle 0.
    std::vector<FaceDetectResult> base;
    Detect(l.ai, bgr, 0, &base);
    // The frame size is taken in the same quarter-pixel units as the boxes.
    const int W4 = 4 * bgr.cols, H4 = 4 * bgr.rows;
    for (int angle : {90, 180, 270}) {
        std::vector<FaceDetectResult> r;
        Detect(l.ai, bgr, angle, &r);
        ASSERT_EQ(r.size(), base.size());
        for (size_t i = 0; i < r.size(); ++i) {
            const int X1 = int(base[i].box[0]), Y1 = int(base[i].box[1]), X2 = int(base[i].box[2]), Y2 = int(base[i].box[3]);
            std::vector<double> e;
            // Here is a worked example at 90 degrees with W4 = 2048 and the base box {400, 200,
            // 800, 680}. The expected box is {200, 2048 - 800 - 1, 680, 2048 - 400 - 1}, which is
            // {200, 1247, 680, 1647}.
            if (angle == 90) e = {double(Y1), double(W4 - X2 - 1), double(Y2), double(W4 - X1 - 1)};
            if (angle == 180) e = {double(W4 - X2 - 1), double(H4 - Y2 - 1), double(W4 - X1 - 1), double(H4 - Y1 - 1)};
            if (angle == 270) e = {double(H4 - Y2 - 1), double(X1), double(H4 - Y1 - 1), double(X2)};
            EXPECT_EQ(r[i].box, e);
        }
    }
    // The mask: near 128 on the face, low in the top corners.
    if (ours.empty()) return;
    CRGBYUVImage img;
    ASSERT_TRUE(ToImage(bgr, img));
    CGrayImage mask;
    // With no record passed, the mask comes back at the photo's own size, which the next line
    // asserts.
    ASSERT_TRUE(l.ai.GetPortraitMask(&img, &mask, nullptr));
    ASSERT_EQ(mask.m_nWidth, bgr.cols);
    cv::Mat m(mask.m_nHeight, mask.m_nWidth, CV_8U);
    for (int y = 0; y < m.rows; ++y) std::memcpy(m.ptr(y), mask.GetRow(y), size_t(m.cols));
    // The face is clipped to the mask so the mean is taken only over pixels that exist.
    const cv::Rect face = cv::Rect(ours[0]) & cv::Rect(0, 0, m.cols, m.rows);
    const double inFace = cv::mean(m(face))[0];
    // Each corner square has a side of cols / 12, but never less than 8. A 512-wide photo, for
    // example, gives 42.
    const int c = std::max(8, m.cols / 12);
    const double tl = cv::mean(m(cv::Rect(0, 0, c, c)))[0], tr = cv::mean(m(cv::Rect(m.cols - c, 0, c, c)))[0];
    EXPECT_GT(inFace, 100.0) << GetParam();
    EXPECT_LT(tl, 30.0) << GetParam();
    EXPECT_LT(tr, 30.0) << GetParam();
    std::printf("%s: face %s, mask in face %.1f, corners %.1f %.1f\n", GetParam(),
                cv::format("%.0f,%.0f %.0fx%.0f", ours[0].x, ours[0].y, ours[0].width, ours[0].height).c_str(), inFace, tl, tr);
}


// A group photo with many small faces, cut into tiles of the face model's input size (320 x 240,
// overlapping by half so that every face lies whole in some tile): most of the faces the cascade
// finds on the whole photo (at least three quarters) are found in the tiles.
TEST(RealPhotosTiles, GroupPhotoFacesFoundOnModelSizedTiles) {
    const char* name = "solvay1927.jpg";
    const cv::Mat bgr = cv::imread(DataPath(name), cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << DataPath(name) << " is missing: scripts/install-deps.sh (run by make test) fetches it";
    Loaded l;
    ASSERT_TRUE(l.ok) << "the embedded models do not load";
    cv::CascadeClassifier cascade;
    ASSERT_TRUE(cascade.load(CascadePath())) << CascadePath() << " does not load (package opencv-data)";
    const auto ref = Cascade(cascade, bgr);
    ASSERT_GE(ref.size(), 10u) << "the cascade finds too few faces in " << name;

    const int tw = 320, th = 240;
    std::vector<cv::Rect2d> ours;
    // Tiles step by half their size, and tiles at the right and bottom edges are clipped. A tile
    // narrower or shorter than half size is skipped. For example, on a 1000-wide photo, x0 = 800
    // keeps a 200-wide tile, while x0 = 960 (40 wide) is dropped.
    for (int y0 = 0; y0 < bgr.rows; y0 += th / 2) {
        for (int x0 = 0; x0 < bgr.cols; x0 += tw / 2) {
            const cv::Rect tile = cv::Rect(x0, y0, tw, th) & cv::Rect(0, 0, bgr.cols, bgr.rows);
            if (tile.width < tw / 2 || tile.height < th / 2) continue;
            for (cv::Rect2d r : Detect(l.ai, bgr(tile).clone())) {
                // Detections are in tile pixels, so they are shifted by the tile origin.
                // Duplicates from overlapping tiles are kept, because only each cascade face's
                // best IoU counts.
                r.x += tile.x;
                r.y += tile.y;
                ours.push_back(r);
            }
        }
    }
    size_t found = 0;
    for (const auto& r : ref) {
        double best = 0;
        for (const auto& o : ours) best = std::max(best, IoU(o, r));
        found += best >= 0.3;
    }
    std::printf("%s: cascade %zu faces, %zu found on the tiles (%zu detections)\n", name, ref.size(), found,
                ours.size());
    // This is the integer form of found / ref >= 3/4. For example, 20 cascade faces need 15 found.
    EXPECT_GE(4 * found, 3 * ref.size()) << "fewer than three quarters of the cascade's faces found";
}

namespace {

// The best face of the original face model (as committed, before adaptation) at its own input
// of 128 x 128: the photo padded to a square at its top-left corner, RGB in [-1, 1]; the raw
// outputs decoded here from the model's anchors (16 x 16 cells x 2, then 8 x 8 x 6). Pixels.
bool OriginalBestFace(const cv::Mat& bgr, cv::Rect2d* best, double* bestScore) {
    // The bytes vector must outlive the model built from it, since BuildFromBuffer reads the
    // buffer in place. Both are local to this function.
    std::ifstream f(std::string(XLQ_MODEL_DIR) + "/face_detection_short_range.tflite", std::ios::binary);
    const std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    auto model = tflite::FlatBufferModel::BuildFromBuffer(bytes.data(), bytes.size());
    if (!model) return false;
    tflite::ops::builtin::BuiltinOpResolver resolver;
    std::unique_ptr<tflite::Interpreter> interp;
    if (tflite::InterpreterBuilder(*model, resolver)(&interp) != kTfLiteOk || !interp ||
        interp->AllocateTensors() != kTfLiteOk)
        return false;
    const int side = std::max(bgr.cols, bgr.rows);
    cv::Mat square(side, side, CV_8UC3, cv::Scalar(0, 0, 0)), small, rgb;
    // Padding at the top-left keeps one scale for both axes and adds no offset. As a result, the
    // normalised coordinates times side map straight back to photo pixels.
    bgr.copyTo(square(cv::Rect(0, 0, bgr.cols, bgr.rows)));
    cv::resize(square, small, cv::Size(128, 128), 0, 0, cv::INTER_AREA);
    cv::cvtColor(small, rgb, cv::COLOR_BGR2RGB);
    TfLiteTensor* in = interp->tensor(interp->inputs()[0]);
    // The check rejects the model unless its input is 128 x 128 x 3 floats.
    if (in->bytes != 128 * 128 * 3 * sizeof(float)) return false;
    // Bytes map linearly, so 0 becomes -1 and 255 becomes 1.
    for (int i = 0; i < 128 * 128 * 3; ++i) in->data.f[i] = rgb.ptr<uint8_t>(0)[i] / 127.5f - 1.0f;
    if (interp->Invoke() != kTfLiteOk) return false;
    const float* reg = interp->tensor(interp->outputs()[0])->data.f;
    const float* cls = interp->tensor(interp->outputs()[1])->data.f;
    *bestScore = 0;
    // The index i runs over 16 x 16 x 2 = 512 anchors, then 8 x 8 x 6 = 384, giving 896 in all, in
    // the same order as the outputs. Each anchor has 16 regression values, of which the first four
    // are used.
    int i = 0;
    for (int l = 0; l < 2; ++l) {
        const int cells = l ? 8 : 16, per = l ? 6 : 2;
        for (int cy = 0; cy < cells; ++cy)
            for (int cx = 0; cx < cells; ++cx)
                for (int k = 0; k < per; ++k, ++i) {
                    // A sigmoid turns the logit into a score in (0, 1). Since the score is always
                    // positive, the first anchor always sets *best.
                    const double score = 1.0 / (1.0 + std::exp(-double(cls[i])));
                    if (score <= *bestScore) continue;
                    const float* r = reg + size_t(i) * 16;
                    // Centre offsets and sizes are in 128-pixel units. For example, a 16-cell grid
                    // at cx = 3 with r[0] = 0 gives xc = 3.5 / 16 = 0.21875.
                    const double xc = (cx + 0.5) / cells + r[0] / 128.0, yc = (cy + 0.5) / cells + r[1] / 128.0;
                    const double w = r[2] / 128.0, h = r[3] / 128.0;
                    *bestScore = score;
                    *best = cv::Rect2d((xc - w / 2) * side, (yc - h / 2) * side, w * side, h * side);
                }
    }
    return true;
}

}  // namespace

// The adapted face model at its own input size (320 x 240, decoding in the graph) finds the face
// the original finds at 128 x 128.
TEST_P(RealPhotos, AdaptedModelFindsTheOriginalsFace) {
    const cv::Mat bgr = cv::imread(DataPath(GetParam()), cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << DataPath(GetParam())
                              << " is missing: scripts/install-deps.sh (run by make test) fetches it";
    cv::Rect2d original;
    double score = 0;
    ASSERT_TRUE(OriginalBestFace(bgr, &original, &score)) << "the original face model does not run";
    // A face the original finds with score above 0.5 is required, so the comparison has a
    // reference.
    ASSERT_GT(score, 0.5) << "the original finds no face in " << GetParam();
    Loaded l;
    ASSERT_TRUE(l.ok) << "the embedded models do not load";
    const auto ours = Detect(l.ai, bgr);
    ASSERT_FALSE(ours.empty()) << GetParam();
    std::printf("%s: original score %.3f, IoU with the adapted model's face %.3f\n", GetParam(), score,
                IoU(ours[0], original));
    // Only the adapted model's first detection is compared.
    EXPECT_GE(IoU(ours[0], original), 0.5) << GetParam() << " original " << original << " adapted " << ours[0];
}

// Each TEST_P above runs once per photo named here.
INSTANTIATE_TEST_SUITE_P(Photos, RealPhotos, testing::Values("astronaut.png", "grace_hopper.jpg"));
