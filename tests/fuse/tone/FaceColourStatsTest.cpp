// Face colour statistics: byte and float HSV against the reference library's conversions, the
// skin rules and percentiles on constructed faces, the HSV differences on worked pixels, and the
// skin mask of a real portrait with a hand-set face rectangle.
#include <gtest/gtest.h>
#include <omp.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "fuse/tone/FaceColourStats.h"
#include "fuse/tone/FaceSkin.h"
#include "ToneTestUtil.h"
#include "tests/CaptureGuard.h"

namespace {

void Fill3(CBasicImageArray<unsigned char>& img, int w, int h, uint8_t b, uint8_t g, uint8_t r) {
    ASSERT_TRUE(img.Allocate(w, h, 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            img.GetRow(y)[3 * x] = b;
            img.GetRow(y)[3 * x + 1] = g;
            img.GetRow(y)[3 * x + 2] = r;
        }
}
void Set3(CBasicImageArray<unsigned char>& img, int x, int y, uint8_t b, uint8_t g, uint8_t r) {
    img.GetRow(y)[3 * x] = b;
    img.GetRow(y)[3 * x + 1] = g;
    img.GetRow(y)[3 * x + 2] = r;
}
void Fill16(CMultiChannelImage& img, int w, int h, short b, short g, short r) {
    ASSERT_TRUE(img.Allocate(w, h, 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            img.GetRow(y)[3 * x] = b;
            img.GetRow(y)[3 * x + 1] = g;
            img.GetRow(y)[3 * x + 2] = r;
        }
}
FaceDetectResult Face(double x1, double y1, double x2, double y2) {
    FaceDetectResult f;
    f.box = {x1, y1, x2, y2};
    return f;
}
cv::Mat AsMat(const CBasicImageArray<unsigned char>& img) {
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    cv::Mat m(h, w, CV_8UC3);
    for (int y = 0; y < h; ++y) memcpy(m.ptr(y), img.GetRow(y), (size_t)w * 3);
    return m;
}

// ---------------------------------------------------------------- byte and float HSV
TEST(FaceColourHSV, PureColoursExactly) {
    struct {
        uint8_t bgr[3], hsv[3];
    } cases[] = {{{0, 0, 255}, {0, 255, 255}},
                 {{0, 255, 0}, {85, 255, 255}},
                 {{255, 0, 0}, {171, 255, 255}},
                 {{0, 0, 0}, {0, 0, 0}},
                 {{90, 90, 90}, {0, 0, 90}}};
    CRGBYUVImage img, out;
    ASSERT_TRUE(img.Allocate(5, 1, 3));
    for (int k = 0; k < 5; ++k) memcpy(img.GetRow(0) + 3 * k, cases[k].bgr, 3);
    ASSERT_TRUE(RGBToHSVByte(img, out));
    for (int k = 0; k < 5; ++k)
        for (int c = 0; c < 3; ++c) EXPECT_EQ(out.GetRow(0)[3 * k + c], cases[k].hsv[c]) << k << "," << c;
}

TEST(FaceColourHSV, ByteHSVNearFullRangeReferenceAndTeamsAgree) {
    CRGBYUVImage img, o1, o4;
    ASSERT_TRUE(img.Allocate(131, 67, 3));
    FillRandom(img, 11);
    omp_set_num_threads(1);
    ASSERT_TRUE(RGBToHSVByte(img, o1));
    omp_set_num_threads(4);
    ASSERT_TRUE(RGBToHSVByte(img, o4));
    EXPECT_EQ(Pixels(o1), Pixels(o4));
    cv::Mat ref;
    cv::cvtColor(AsMat(img), ref, cv::COLOR_BGR2HSV_FULL);
    // The byte hue uses 43 steps per sixth of a turn (the reference 42.67) and both divisions
    // truncate: hue within 2 (modulo 256), saturation within 1, value exact.
    int worstH = 0, worstS = 0;
    for (int y = 0; y < 67; ++y)
        for (int x = 0; x < 131; ++x) {
            const uint8_t* m = o1.GetRow(y) + 3 * x;
            const cv::Vec3b r = ref.at<cv::Vec3b>(y, x);
            int dh = std::abs((int)m[0] - (int)r[0]);
            dh = std::min(dh, 256 - dh);
            worstH = std::max(worstH, dh);
            worstS = std::max(worstS, std::abs((int)m[1] - (int)r[1]));
            EXPECT_EQ(m[2], r[2]);
        }
    EXPECT_LE(worstH, 2);
    EXPECT_LE(worstS, 1);
}

TEST(FaceColourHSV, GlobalAverageMatchesFloatReference) {
    CRGBYUVImage img;
    ASSERT_TRUE(img.Allocate(64, 48, 3));
    FillRandom(img, 3);
    cv::Mat f, hsv;
    AsMat(img).convertTo(f, CV_32FC3, 1.0 / 255.0);
    cv::cvtColor(f, hsv, cv::COLOR_BGR2HSV);
    const cv::Scalar mean = cv::mean(hsv);
    float got[3];
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(GlobalAvgHSV(FaceColourParams(), img, got));
    const std::string out = capture1.Take();
    EXPECT_NEAR(got[0], mean[0], 0.05);
    EXPECT_NEAR(got[1], mean[1], 1e-4);
    EXPECT_NEAR(got[2], mean[2], 1e-4);
    EXPECT_NE(out.find("Global AVG HSV = ["), std::string::npos);
}

TEST(FaceColourHSV, FaceAverageSkinOnly) {
    // Left half of the face skin-coloured, right half grey: only the skin counts.
    CRGBYUVImage img;
    Fill3(img, 40, 30, 200, 200, 200);
    for (int y = 10; y <= 19; ++y)
        for (int x = 10; x <= 14; ++x) Set3(img, x, y, 60, 90, 160);
    cv::Mat px(1, 1, CV_32FC3, cv::Scalar(60 / 255.0, 90 / 255.0, 160 / 255.0)), ref;
    cv::cvtColor(px, ref, cv::COLOR_BGR2HSV);
    const cv::Vec3f r = ref.at<cv::Vec3f>(0, 0);
    float got[3];
    xlqtest::StdoutCapture capture2;
    ASSERT_TRUE(FaceAvgHSV(FaceColourParams(), {Face(10, 10, 19, 19)}, img, got));
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], r[c], 1e-3) << c;
    // Grey face, empty list, face outside the picture: (0, 0, 0).
    ASSERT_TRUE(FaceAvgHSV(FaceColourParams(), {Face(20, 20, 29, 29)}, img, got));
    EXPECT_EQ(got[0] + got[1] + got[2], 0.0f);
    ASSERT_TRUE(FaceAvgHSV(FaceColourParams(), {}, img, got));
    EXPECT_EQ(got[2], 0.0f);
    ASSERT_TRUE(FaceAvgHSV(FaceColourParams(), {Face(100, 100, 120, 120)}, img, got));
    EXPECT_EQ(got[2], 0.0f);
    capture2.Take();
}

// ---------------------------------------------------------------- face intensities
TEST(FaceIntensity, SkinMediansAndCuts) {
    // Face 10 x 10 at (5, 5): R runs 150..159 by column, G = R - 40, B = R - 60 (skin); grey
    // pixels elsewhere. Medians: the sixth column of the ten (50 of 100 pixels exceed half at 155).
    CMultiChannelImage img;
    Fill16(img, 30, 20, 120, 120, 120);
    for (int y = 5; y <= 14; ++y)
        for (int x = 5; x <= 14; ++x) {
            short* p = img.GetRow(y) + 3 * x;
            p[2] = (short)(150 + (x - 5));
            p[1] = (short)(p[2] - 40);
            p[0] = (short)(p[2] - 60);
        }
    const int32_t rect[4] = {0, 0, 29, 19};
    FaceColourParams p;
    FaceIntensityRange r;
    auto run = [&](const int32_t* rc, FaceIntensityRange& o) {
        testing::internal::CaptureStdout();
        const bool ok = FusionFaceSkinIntensity(p, rc, img, o);
        testing::internal::GetCapturedStdout();
        return ok;
    };
    ASSERT_TRUE(run(rect, r));
    EXPECT_EQ(r.v[0], 95);
    EXPECT_EQ(r.v[1], 115);
    EXPECT_EQ(r.v[2], 155);
    // Cuts of 10 %: low = first level past 10 pixels (column 1), high = first from the top past 10.
    p.faceIntensityRangeMode = 1;
    ASSERT_TRUE(run(rect, r));
    EXPECT_EQ(r.v[2], 151);
    EXPECT_EQ(r.v[5], 158);
    // LowLevel 20 shifts the bins.
    p.faceIntensityRangeMode = 0;
    p.LowLevel = 20;
    ASSERT_TRUE(run(rect, r));
    EXPECT_EQ(r.v[2], 135);
    // A grey face counts nothing and keeps the previous values; a rectangle outside keeps them too.
    const int32_t grey[4] = {20, 0, 29, 19}, outside[4] = {100, 100, 120, 120};
    FaceIntensityRange keep;
    keep.v[0] = 7;
    ASSERT_TRUE(run(grey, keep));
    ASSERT_TRUE(run(outside, keep));
    EXPECT_EQ(keep.v[0], 7);
}

TEST(FaceIntensity, RowsOutsideThePictureReadTheNearestRow) {
    // Skin rows: row 0 R 150 (G 110, B 90), rows 1..3 R 170 (G 130, B 110). Rectangle rows
    // -3..1 read row 0 four times and row 1 once: 50 pixels, R 150 x 40 and 170 x 10; the median
    // (first level whose running sum exceeds 25) is 150 for R, 110 for G, 90 for B.
    CMultiChannelImage img;
    Fill16(img, 10, 4, 110, 130, 170);
    for (int x = 0; x < 10; ++x) {
        short* q = img.GetRow(0) + 3 * x;
        q[0] = 90;
        q[1] = 110;
        q[2] = 150;
    }
    const int32_t rect[4] = {0, -3, 9, 1};
    FaceIntensityRange r;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(FusionFaceSkinIntensity(FaceColourParams(), rect, img, r));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.v[0], 90);
    EXPECT_EQ(r.v[1], 110);
    EXPECT_EQ(r.v[2], 150);
    // The skin HSV average over a face one pixel wide, rows -2..1: pixel (0, 0) three times and
    // (0, 1) once, so (3 A + B) / 4 of the two pixels' float HSV.
    CRGBYUVImage img8;
    Fill3(img8, 4, 4, 200, 200, 200);
    Set3(img8, 0, 0, 60, 90, 160);
    Set3(img8, 0, 1, 40, 100, 200);
    cv::Mat px(1, 2, CV_32FC3), ref;
    px.at<cv::Vec3f>(0, 0) = cv::Vec3f(60 / 255.0f, 90 / 255.0f, 160 / 255.0f);
    px.at<cv::Vec3f>(0, 1) = cv::Vec3f(40 / 255.0f, 100 / 255.0f, 200 / 255.0f);
    cv::cvtColor(px, ref, cv::COLOR_BGR2HSV);
    float got[3];
    xlqtest::StdoutCapture capture;
    ASSERT_TRUE(FaceAvgHSV(FaceColourParams(), {Face(0, -2, 0, 1)}, img8, got));
    capture.Take();
    for (int c = 0; c < 3; ++c)
        EXPECT_NEAR(got[c], (3 * ref.at<cv::Vec3f>(0, 0)[c] + ref.at<cv::Vec3f>(0, 1)[c]) / 4, 1e-3) << c;
}

TEST(FaceIntensity, AveragesOverAccumulatedPixels) {
    CMultiChannelImage fused;
    Fill16(fused, 20, 20, 10, 20, 30);
    fused.GetRow(2)[3 * 2 + 1] = 300;  // one fused pixel above 255 is skipped
    CRGBYUVImage ref;
    Fill3(ref, 20, 20, 10, 20, 30);
    Set3(ref, 2, 2, 110, 20, 30);
    int32_t a[3];
    xlqtest::StdoutCapture capture3;
    // Two faces (one partly outside the picture), both corners included.
    const std::vector<FaceDetectResult> faces = {Face(0, 0, 3.9, 3.9), Face(18, 18, 40, 40)};
    ASSERT_TRUE(FusionFaceAvgIntensity(faces, fused, a));
    EXPECT_EQ(a[0], 10);
    EXPECT_EQ(a[1], 20);
    EXPECT_EQ(a[2], 30);
    ASSERT_TRUE(ReferenceFaceAvgIntensity(faces, ref, a));
    // 16 pixels of the first face; the second keeps columns 18..19 and all 23 rows 18..40, rows
    // 20..40 reading row 19 again: 46 pixels. One of the 62 is 100 brighter in blue:
    // (62 x 10 + 100) / 62 = 11 (integer division).
    EXPECT_EQ(a[0], 11);
    ASSERT_TRUE(ReferenceFaceAvgIntensity({}, ref, a));
    EXPECT_EQ(a[0], 0);
    // A face one row high (y1 == y2) and two columns wide counts that row: the mean of (0,1) and
    // (1,1), (10+30)/2, (20+40)/2, (30+50)/2.
    CRGBYUVImage small;
    Fill3(small, 4, 3, 0, 0, 0);
    Set3(small, 0, 1, 10, 20, 30);
    Set3(small, 1, 1, 30, 40, 50);
    ASSERT_TRUE(ReferenceFaceAvgIntensity({Face(0, 1, 1, 1)}, small, a));
    capture3.Take();
    EXPECT_EQ(a[0], 20);
    EXPECT_EQ(a[1], 30);
    EXPECT_EQ(a[2], 40);
}

// ---------------------------------------------------------------- HSV differences
TEST(HSVFix, WorkedPixels) {
    // A: grey background, a skin block (40, 60, 200) inside the face and one pixel with a channel
    // at 255; B: grey background, (40, 60, 100) under the skin block.
    CRGBYUVImage A, B;
    Fill3(A, 12, 10, 100, 100, 100);
    Fill3(B, 12, 10, 100, 100, 100);
    for (int y = 3; y <= 5; ++y)
        for (int x = 3; x <= 6; ++x) {
            Set3(A, x, y, 40, 60, 200);
            Set3(B, x, y, 40, 60, 100);
        }
    Set3(A, 0, 0, 255, 0, 0);
    Set3(B, 0, 0, 0, 0, 0);
    const int32_t rect[4] = {2, 2, 7, 6};  // strict: columns 3..6, rows 3..5
    HSVFix bg, face;
    HSVFixFloat bgF, faceF;
    xlqtest::StdoutCapture capture4;
    ASSERT_TRUE(HSVFixStats(rect, A, B, bg, face));
    ASSERT_TRUE(HSVFixStatsFloat(rect, A, B, bgF, faceF));
    const std::string out = capture4.Take();
    EXPECT_NE(out.find("Face In HSV Skin Color Number = 12\n"), std::string::npos) << out;
    // hue 5 against 14, saturation 204 against 153, value 200 against 100.
    EXPECT_EQ(face.h, (uint8_t)-9);
    EXPECT_EQ(face.s, 1);
    EXPECT_EQ(face.v, 100);
    EXPECT_FLOAT_EQ(faceF.h, -9.0f);
    EXPECT_FLOAT_EQ(faceF.s, 204.0f / 153.0f);
    // Grey background: no saturation anywhere (ratio 0), no differences.
    EXPECT_EQ(bg.h, 0);
    EXPECT_EQ(bg.s, 0);
    EXPECT_EQ(bg.v, 0);
    // Without skin in the face the face result stays (0, 1, 0).
    const int32_t none[4] = {7, 7, 11, 9};
    xlqtest::StdoutCapture capture5;
    ASSERT_TRUE(HSVFixStats(none, A, B, bg, face));
    const std::string out2 = capture5.Take();
    EXPECT_NE(out2.find("Face In HSV Skin Color Number = 0\n"), std::string::npos);
    EXPECT_EQ(face.h, 0);
    EXPECT_EQ(face.s, 1);
    EXPECT_EQ(face.v, 0);
    // B smaller than A is refused.
    CRGBYUVImage small;
    Fill3(small, 11, 10, 0, 0, 0);
    EXPECT_FALSE(HSVFixStats(rect, A, small, bg, face));
}

TEST(HSVFix, BackgroundHueSatWrapsAndScales) {
    CRGBYUVImage A, B;
    Fill3(A, 8, 4, 10, 100, 0);
    Fill3(B, 8, 4, 250, 50, 0);
    int16_t hue, sat;
    xlqtest::StdoutCapture capture6;
    ASSERT_TRUE(BackgroundHueSatFix(A, B, hue, sat));
    Fill3(B, 8, 4, 10, 0, 0);
    int16_t hue0, sat0;
    ASSERT_TRUE(BackgroundHueSatFix(A, B, hue0, sat0));
    capture6.Take();
    EXPECT_EQ(hue, 15 * 256);  // 10 - 250 = -240 wraps to 15
    EXPECT_EQ(sat, 1024);      // 100 * 512 / 50
    EXPECT_EQ(hue0, 0);
    EXPECT_EQ(sat0, 0);  // no saturation in B
}

// ---------------------------------------------------------------- real portrait
// The skin mask of the photo's half-size luma and chroma, with the face rectangle set by hand,
// puts its weight on the face: the mean weight inside the face is several times that of the rest.
TEST(SkinMaskPhoto, ConcentratesOnTheFace) {
    const std::string path = std::string(XLQ_TESTDATA_DIR) + "/astronaut.png";
    const cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    ASSERT_FALSE(bgr.empty()) << "test photo missing: " << path << " (scripts/install-deps.sh fetches it)";
    const int W2 = bgr.cols / 2, H2 = bgr.rows / 2;
    cv::Mat ycc, half;
    cv::cvtColor(bgr, ycc, cv::COLOR_BGR2YCrCb);
    cv::resize(ycc, half, cv::Size(W2, H2), 0, 0, cv::INTER_AREA);
    CGrayImage y;
    CYUV420Image frame;
    ASSERT_TRUE(y.Allocate(W2, H2, 1));
    ASSERT_TRUE(frame.AllocateSemiPlanar(2 * W2, 2 * H2));  // chroma pairs Cb, Cr
    for (int r = 0; r < H2; ++r) {
        uint8_t* uv = frame.m_pUV + (ptrdiff_t)r * frame.m_nUVStride;
        for (int x = 0; x < W2; ++x) {
            const cv::Vec3b p = half.at<cv::Vec3b>(r, x);
            y.GetRow(r)[x] = p[0];
            uv[2 * x] = p[2];
            uv[2 * x + 1] = p[1];
        }
    }
    const int32_t face[4] = {95, 45, 130, 85};  // half-size pixels, inside the face
    SkinMaskParams p;
    // Tuned chroma ranges (the declared Cr range is empty, and a re-estimation that counts no skin
    // opens the ranges completely); the face re-estimates them before the mask is made.
    SkinRanges ranges;
    ranges.nMinCr = 135;
    ranges.nMaxCr = 175;
    SkinTables t;
    CGrayImage mask;
    xlqtest::StdoutCapture capture7;
    ASSERT_TRUE(FindSkinMask(p, ranges, t, y, frame, mask, face));
    capture7.Take();
    double in = 0, out = 0;
    int64_t nIn = 0, nOut = 0;
    for (int r = 0; r < H2; ++r)
        for (int x = 0; x < W2; ++x) {
            const bool inside = x >= face[0] && x <= face[2] && r >= face[1] && r <= face[3];
            (inside ? in : out) += mask.GetRow(r)[x];
            ++(inside ? nIn : nOut);
        }
    in /= (double)nIn;
    out /= (double)nOut;
    EXPECT_GT(in, 60.0) << "mean skin weight on the face";
    EXPECT_GT(in, 4.0 * out) << "mean inside " << in << ", outside " << out;
    // The re-estimated chroma ranges lie inside the tuned ones and are narrower.
    EXPECT_GE(ranges.nMinCr, 135);
    EXPECT_LE(ranges.nMaxCr, 175);
    EXPECT_LT(ranges.nMaxCb - ranges.nMinCb, 135 - 85);
}

}  // namespace
