// Per-frame alignment pyramids, valid-area masks, the centre crop, the pyramid pair matchers and
// the legacy alignment of three-channel frames.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <dirent.h>
#include <opencv2/imgcodecs.hpp>
#include <unistd.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "AlignTestUtil.h"
#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/pyramid/DownScaleGray2.h"
#include "tests/CaptureGuard.h"

using aligntest::BuildLevelsConsecutive;
using aligntest::ScratchFolder;
using aligntest::TestParams;
using aligntest::TexturedScene;
using aligntest::ToGray;
using aligntest::ToMat;

namespace {

// Wraps nine values as a 3 x 3 matrix. The tests read them in row order: entry 2 is the x
// translation, which the translation case below relies on.
CMatrix Mat3(const double v[9]) {
    CMatrix m(3, 3);
    m.SetData(v);
    return m;
}

// A mask as a cv::Mat, so that countNonZero and per-pixel comparisons can read it. The checks
// below expect 255 inside the valid area and 0 outside.
cv::Mat MaskMat(const CGrayImage& g) { return ToMat(g); }

// Three-channel frames of one scene, frame i showing the scene moved by -shift[i].
struct ColourBurst {
    // One packed three-channel buffer per shift, filled by Build.
    std::vector<CRGBYUVImage> frames;
    // Grey scene with a 40 px margin on each side, so any shift of up to 40 px in either axis
    // stays inside it.
    cv::Mat scene;
    // Frame i pixel (x, y) reads scene(y + 40 + shift.y, x + 40 + shift.x). The three channels
    // come from that grey value g; for g = 200 they are 160, 200 and 205. ASSERT_TRUE here only
    // returns from Build, so a failed allocation leaves the remaining frames unfilled.
    void Build(int w, int h, const std::vector<cv::Point>& shifts, uint32_t seed = 31) {
        const int m = 40;
        scene = TexturedScene(w + 2 * m, h + 2 * m, seed, 500);
        frames = std::vector<CRGBYUVImage>(shifts.size());
        for (size_t i = 0; i < shifts.size(); ++i) {
            ASSERT_TRUE(frames[i].Allocate(w, h, 3));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // Channel 0 stays within 60..187 and channel 2 within 192..255, so none of the
                    // byte casts wrap.
                    const int g = scene.at<uint8_t>(y + m + shifts[i].y, x + m + shifts[i].x);
                    uint8_t* p = frames[i].m_pData + 3 * ((size_t)y * w + x);
                    p[0] = (uint8_t)(g / 2 + 60);
                    p[1] = (uint8_t)g;
                    p[2] = (uint8_t)(255 - g / 4);
                }
        }
    }
    // Reads the buffer as rows of 3 * width bytes with no padding, matching Build's layout. The
    // clone gives a snapshot, so later in-place warping of the frame does not change it.
    cv::Mat Mat(int i) const {
        const CRGBYUVImage& f = frames[i];
        return cv::Mat(f.m_nHeight, f.m_nWidth, CV_8UC3, f.m_pData).clone();
    }
};

}  // namespace

// Box sizes are floor(side / 2) and filtered sizes are ceil(side / 2). For example, 101 x 75 gives
// 50 x 37 by box and 51 x 38 filtered.
TEST(AlignPyramids, LevelSizesOfBothReductions) {
    CMultipleImagesAlignFilterOpt af;
    struct Case {
        int w, h, boxW, boxH, filtW, filtH;
    } cases[] = {{641, 481, 320, 240, 321, 241}, {101, 75, 50, 37, 51, 38}, {64, 48, 32, 24, 32, 24},
                 // A side of 1 px halves to an empty box level (floor(1 / 2) = 0); the filtered
                 // reduction extends it to 2 first.
                 {1, 5, 0, 2, 1, 3}, {3, 1, 1, 0, 2, 1}, {1, 1, 0, 0, 1, 1}};
    for (const Case& c : cases) {
        cv::Mat m(c.h, c.w, CV_8UC1);
        cv::randu(m, 0, 256);
        CGrayImage src, dst;
        ToGray(m, &src);
        // With the flag set, the third argument true gives the box level and false gives the
        // filtered one. The flag's state carries over between calls because af is reused.
        af.bSimpleHVDownForHDRHomo = 1;
        ASSERT_TRUE(af.AlignPyramidLevelStep(&src, &dst, true));
        EXPECT_EQ(dst.m_nWidth, c.boxW);
        EXPECT_EQ(dst.m_nHeight, c.boxH);
        // Box mean: pixel (0, 0) is the mean of the first 2 x 2 block.
        if (c.boxW > 0 && c.boxH > 0) {
            // Truncating mean: the samples 10, 11, 12 and 14 sum to 47, and 47 >> 2 = 11.
            EXPECT_EQ(dst.m_pData[0], (m.at<uint8_t>(0, 0) + m.at<uint8_t>(0, 1) + m.at<uint8_t>(1, 0) +
                                       m.at<uint8_t>(1, 1)) >> 2);
        }
        ASSERT_TRUE(af.AlignPyramidLevelStep(&src, &dst, false));
        EXPECT_EQ(dst.m_nWidth, c.filtW);
        EXPECT_EQ(dst.m_nHeight, c.filtH);
        af.bSimpleHVDownForHDRHomo = 0;
        // With the flag cleared, the step must match DownScaleGrayImage2 bit for bit, with and
        // without dither.
        for (int dither : {0, 1}) {
            af.bAlignPyramidDither = dither;
            CGrayImage viaStep, direct;
            ASSERT_TRUE(af.AlignPyramidLevelStep(&src, &viaStep, true));
            CGaussianPyramid2 gp;
            ASSERT_TRUE(DownScaleGrayImage2(gp, &src, &direct, false, dither != 0));
            EXPECT_EQ(cv::norm(ToMat(viaStep), ToMat(direct), cv::NORM_INF), 0.0);
        }
        // Restores the default so the next case starts from the same options.
        af.bAlignPyramidDither = 0;
    }
    // A region inside a wider buffer gives the box mean of the packed region.
    cv::Mat big(20, 30, CV_8UC1);
    cv::randu(big, 0, 256);
    CGrayImage whole, view, packed, a, b;
    ToGray(big, &whole);
    // Left and top are inclusive and right and bottom exclusive, as the matching cv::Rect(3, 2,
    // 16, 12) shows. The step must therefore read only that 16 x 12 region.
    whole.m_nLeft = 3;
    whole.m_nTop = 2;
    whole.m_nRight = 3 + 16;
    whole.m_nBottom = 2 + 12;
    ToGray(big(cv::Rect(3, 2, 16, 12)).clone(), &packed);
    af.bSimpleHVDownForHDRHomo = 1;
    ASSERT_TRUE(af.AlignPyramidLevelStep(&whole, &a, true));
    ASSERT_TRUE(af.AlignPyramidLevelStep(&packed, &b, true));
    // Both results are 8 x 6 and identical, so the region offset and the buffer's row stride are
    // taken into account.
    EXPECT_EQ(cv::norm(ToMat(a), ToMat(b), cv::NORM_INF), 0.0);
}

// Each case rebuilds the mask into the same image.
TEST(WarpValidMask, TranslationMirrorCollapseAndPolygonFill) {
    const int W = 64, H = 48;
    CGrayImage mask;
    const double id[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    ASSERT_TRUE(CMultipleImagesAlignFilter::BuildWarpValidMask(W, H, Mat3(id), &mask));
    EXPECT_EQ(cv::countNonZero(MaskMat(mask)), W * H);
    const double tr[9] = {1, 0, 10, 0, 1, 0, 0, 0, 1};
    // Shifting right by 10 leaves columns 0..9 without a source pixel, and every other column is
    // fully valid.
    ASSERT_TRUE(CMultipleImagesAlignFilter::BuildWarpValidMask(W, H, Mat3(tr), &mask));
    cv::Mat m = MaskMat(mask);
    EXPECT_EQ(cv::countNonZero(m(cv::Rect(0, 0, 10, H))), 0);
    EXPECT_EQ(cv::countNonZero(m(cv::Rect(10, 0, W - 10, H))), (W - 10) * H);
    // Mirroring x to W - 1 - x maps the frame onto itself, so the whole mask is valid.
    const double mirror[9] = {-1, 0, W - 1, 0, 1, 0, 0, 0, 1};
    ASSERT_TRUE(CMultipleImagesAlignFilter::BuildWarpValidMask(W, H, Mat3(mirror), &mask));
    EXPECT_EQ(cv::countNonZero(MaskMat(mask)), W * H);
    // Every point maps to (5, 7), and the test expects a fully set mask for this case.
    const double collapse[9] = {0, 0, 5, 0, 0, 7, 0, 0, 1};
    ASSERT_TRUE(CMultipleImagesAlignFilter::BuildWarpValidMask(W, H, Mat3(collapse), &mask));
    EXPECT_EQ(cv::countNonZero(MaskMat(mask)), W * H);
    // A general homography: the mask agrees with the signed distance to the mapped corners'
    // polygon, and with a filled polygon away from its edges.
    const double hg[9] = {0.9, 0.08, 6.0, -0.05, 0.85, 5.0, 0.0008, -0.0006, 1.0};
    ASSERT_TRUE(CMultipleImagesAlignFilter::BuildWarpValidMask(W, H, Mat3(hg), &mask));
    std::vector<cv::Point2f> c = {{0, 0}, {W - 1.f, 0}, {W - 1.f, H - 1.f}, {0, H - 1.f}}, mc;
    // The homography's corners mapped to output coordinates, giving the polygon the mask must
    // follow.
    cv::perspectiveTransform(c, mc, cv::Mat(3, 3, CV_64F, (void*)hg));
    std::vector<cv::Point> poly;
    // The corners are scaled by 16 because fillConvexPoly below is given 4 fractional bits.
    for (auto& p : mc) poly.push_back(cv::Point(cvRound(p.x * 16), cvRound(p.y * 16)));
    cv::Mat filled = cv::Mat::zeros(H, W, CV_8UC1);
    cv::fillConvexPoly(filled, poly, cv::Scalar(255), cv::LINE_8, 4);
    m = MaskMat(mask);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            // The signed distance is positive inside the polygon and negative outside.
            const double d = cv::pointPolygonTest(mc, cv::Point2f((float)x, (float)y), true);
            // Pixels lying on an edge, within 1e-3, could go either way and are not checked.
            if (std::abs(d) > 1e-3) {
                EXPECT_EQ(m.at<uint8_t>(y, x), d > 0 ? 255 : 0) << x << "," << y;
            }
            // Rasterised polygon edges can differ by about a pixel, so the comparison with the
            // filled polygon holds only beyond 1.5 px.
            if (std::abs(d) > 1.5) {
                EXPECT_EQ(m.at<uint8_t>(y, x), filled.at<uint8_t>(y, x)) << x << "," << y;
            }
        }
    EXPECT_GT(cv::countNonZero(MaskMat(mask)), W * H / 2);
    // A zero width is refused.
    EXPECT_FALSE(CMultipleImagesAlignFilter::BuildWarpValidMask(0, H, Mat3(id), &mask));
}

// Destination row k (W / 2 bytes) is source row H / 4 + k from column W / 4; the destination is
// exactly H / 2 x W / 2 bytes, so a row written past it (an odd W) is caught by the sanitizer as
// well as by the bytes it leaves unwritten.
TEST(WarpValidMask, CropCenterHalf) {
    // For 10 x 8, rows 2..5 are copied from column 2, five bytes each. Odd widths (5, 7) truncate
    // the half. 6 x 1 gives zero rows.
    const struct {
        int W, H;
    } cases[] = {{10, 8}, {5, 8}, {7, 5}, {6, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.W << " x " << c.H);
        std::vector<uint8_t> src((size_t)c.W * c.H);
        // Values i + 1 are distinct for these sizes, so a wrong offset cannot read a matching
        // byte.
        for (size_t i = 0; i < src.size(); ++i) src[i] = (uint8_t)(i + 1);
        const int dw = c.W / 2, dh = c.H / 2;
        // The extra sentinel byte is added only when no rows are expected. This keeps the vector
        // non-empty, and the sentinel must stay 0xEE.
        std::vector<uint8_t> dst((size_t)dw * dh + (dh == 0 ? 1 : 0), 0xEE);
        CMultipleImagesAlignFilter::CropCenterHalf(src.data(), dst.data(), c.W, c.H);
        for (int k = 0; k < dh; ++k)
            for (int x = 0; x < dw; ++x) EXPECT_EQ(dst[(size_t)k * dw + x], src[(size_t)(c.H / 4 + k) * c.W + c.W / 4 + x]);
        if (dh == 0) {
            EXPECT_EQ(dst[0], 0xEE);
        }
    }
}

namespace {

// Frame b is the scene cropped at (40 - dx, 40 - dy), so b pixel (u, v) shows a pixel (u - dx, v -
// dy). With flatB, b is a constant 100 and has no features. Levels up to L are built from level 0
// in both arrays.
struct PyrPair {
    CGrayImage a[4], b[4];
    void Build(int w, int h, int dx, int dy, int L, bool flatB = false) {
        const cv::Mat s = TexturedScene(w + 80, h + 80, 17, 500);
        ToGray(s(cv::Rect(40, 40, w, h)).clone(), &a[0]);
        if (flatB)
            ToGray(cv::Mat(h, w, CV_8UC1, cv::Scalar(100)), &b[0]);
        else
            ToGray(s(cv::Rect(40 - dx, 40 - dy, w, h)).clone(), &b[0]);
        BuildLevelsConsecutive(a, L);
        BuildLevelsConsecutive(b, L);
    }
};

}  // namespace

TEST(PyramidPairMatch, AcceptanceCountIsTruncated) {
    // {count, percent, fewest agreements}: 129 pairs at 90 % accept 116 (116.1 truncated).
    const int cases[][3] = {{129, 90, 116}, {100, 90, 90}, {20, 95, 19}, {7, 95, 6}, {0, 90, 0}, {129, 100, 129},
                            {8192, 99, 8110}};
    // 1900 / 100 gives 19 for the 20-pair case; 8192 * 99 / 100 = 8110.08 truncates to 8110.
    for (const auto& c : cases) EXPECT_EQ(CMultipleImagesAlignFilter::RansacAcceptCount(c[0], c[1]), c[2]) << c[0];
}

TEST(PyramidPairMatch, TranslationRefinementSwitchAndFlatFrame) {
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    PyrPair p;
    // A shift of (6, -4) on a 320 x 240 frame, giving level 2 at 80 x 60.
    p.Build(320, 240, 6, -4, 2);
    CMatrix H(3, 3);
    // Captures the log lines checked below.
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(af.PyramidMatchHomography(p.a, p.b, H));
    std::string out = capture1.Take();
    // B pixel (u, v) shows A pixel (u - 6, v + 4).
    EXPECT_NEAR(H[0][2] / H[2][2], -6.0, 0.1);
    EXPECT_NEAR(H[1][2] / H[2][2], 4.0, 0.1);
    // A translation only, so the normalised scale entry stays at 1.
    EXPECT_NEAR(H[0][0] / H[2][2], 1.0, 1e-3);
    EXPECT_NE(out.find("Init Match Pair="), std::string::npos);
    EXPECT_NE(out.find("Final Match Pair="), std::string::npos);
    EXPECT_NE(out.find("BestNum="), std::string::npos);

    // Kept so the reference-feature path can be compared with the refined model exactly.
    const CMatrix refined = H;
    // With refinement off, the Init and Final log lines are absent, yet the translation is still
    // found.
    af.bRefineMatchEnable = 0;
    xlqtest::StdoutCapture capture2;
    ASSERT_TRUE(af.PyramidMatchHomography(p.a, p.b, H));
    out = capture2.Take();
    EXPECT_EQ(out.find("Init Match Pair="), std::string::npos);
    EXPECT_EQ(out.find("Final Match Pair="), std::string::npos);
    EXPECT_NEAR(H[0][2] / H[2][2], -6.0, 0.1);

    // The reference's features given by the caller give the same model.
    af.bRefineMatchEnable = 1;
    std::vector<FeaturePoint> fb(8192);
    int32_t nb = 0;
    // Detects on the whole 80 x 60 level 2 of the reference, then carries the features up through
    // levels 1 and 0.
    ASSERT_TRUE(af.m_FeaturePointDetection.DetectFastFeatures(&p.b[2], fb.data(), &nb, 8192, 0, 0, 80, 60));
    for (int l = 1; l >= 0; --l) ASSERT_TRUE(af.m_FeaturePointDetection.UpScaleFeatures_opt(&p.b[l], fb.data(), nb));
    // A copy that shows the call below leaves the caller's features untouched.
    const std::vector<FeaturePoint> keep(fb.begin(), fb.begin() + nb);
    CMatrix H2(3, 3);
    xlqtest::StdoutCapture capture3;
    ASSERT_TRUE(af.PyramidMatchHomographyToRef(p.a, p.b, fb.data(), nb, H2));
    capture3.Take();
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_DOUBLE_EQ(H2[r][c], refined[r][c]);
    EXPECT_EQ(0, memcmp(keep.data(), fb.data(), sizeof(FeaturePoint) * nb));
    // A count above the 8192-point capacity is refused.
    EXPECT_FALSE(af.PyramidMatchHomographyToRef(p.a, p.b, fb.data(), 8193, H2));

    // A flat frame has no features: the initial matching fails and H keeps its content.
    PyrPair flat;
    flat.Build(320, 240, 0, 0, 2, true);
    // Snapshot used to show that a failed match leaves H as it was.
    CMatrix keepH = H;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(af.PyramidMatchHomography(flat.a, flat.b, H));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(H == keepH);
    // Levels missing from the arrays are refused.
    af.nFeatureMatchLevel = 3;
    EXPECT_FALSE(af.PyramidMatchHomography(p.a, p.b, H));
}

TEST(AlignImagesLegacy, ChainsPairsWarpsFramesAndIntersectsMasks) {
    const int w = 320, h = 240;
    // Both pair matchers: the detector-based one and the older serial one.
    for (int serial : {0, 1})
    for (int ref : {0, 1, 2}) {
        ColourBurst burst;
        // Pair translations are (5, -3) and (-9, 9).
        const std::vector<cv::Point> shifts = {{0, 0}, {5, -3}, {-4, 6}};
        burst.Build(w, h, shifts);
        const cv::Mat refMat = burst.Mat(ref);
        CMultipleImagesAlignFilterOpt af;
        TestParams(af);
        CGrayImage masks[3];
        testing::internal::CaptureStdout();
        const bool ok = serial ? af.AlignImagesLegacy2(burst.frames.data(), 3, ref, masks)
                               : af.AlignImagesLegacy(burst.frames.data(), 3, ref, masks);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << out;
        // The start line must be the first thing printed.
        EXPECT_EQ(out.find("Global Alignement Start\n!!!"), 0u);
        EXPECT_NE(out.find("Global Alignement Done\n!!!"), std::string::npos);
        // Pair i maps centred coordinates of frame i + 1 to those of frame i.
        for (int i = 0; i < 2; ++i) {
            const CMatrix& Hp = af.m_HomographyMatrix[i];
            // Pair 1 expects -4 - 5 = -9 in x and 6 - (-3) = 9 in y.
            EXPECT_NEAR(Hp[0][2] / Hp[2][2], shifts[i + 1].x - shifts[i].x, 0.1) << serial << ref << " " << i;
            EXPECT_NEAR(Hp[1][2] / Hp[2][2], shifts[i + 1].y - shifts[i].y, 0.1) << ref << " " << i;
        }
        // The per-frame pyramids are released once alignment returns.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(af.m_pAlignPyramid[i], nullptr);
        // Every warped frame equals the reference where it is covered (away from the border).
        cv::Mat common = MaskMat(masks[ref]);
        for (int j = 0; j < 3; ++j) {
            ASSERT_EQ(masks[j].m_nWidth, w);
            cv::Mat mj = MaskMat(masks[j]);
            cv::Mat notInJ;
            cv::bitwise_and(common, ~mj, notInJ);
            EXPECT_EQ(cv::countNonZero(notInJ), 0) << "reference mask is inside mask " << j;
            if (j == ref) continue;
            cv::Mat inner;
            // Eroding by 2 px drops border pixels where interpolation mixes in uncovered samples.
            cv::erode(mj, inner, cv::Mat(), cv::Point(-1, -1), 2);
            cv::Mat d;
            // burst.frames now hold the warped frames; they are compared with the reference
            // snapshot taken before alignment.
            cv::absdiff(burst.Mat(j), refMat, d);
            cv::Mat d1;
            cv::cvtColor(d, d1, cv::COLOR_BGR2GRAY);
            double maxDiff = 0;
            cv::minMaxLoc(d1, nullptr, &maxDiff, nullptr, nullptr, inner);
            EXPECT_LE(maxDiff, 2.0) << ref << " " << j;
            // Reference column x shows column x + shift[ref] - shift[j] of frame j: the first
            // shift[j] - shift[ref] columns are not covered.
            const int uncoveredX = shifts[j].x - shifts[ref].x;
            if (uncoveredX > 1) {
                EXPECT_EQ(cv::countNonZero(mj(cv::Rect(0, 0, uncoveredX - 1, h))), 0);
            }
        }
        // The common area lies between 300 * 220 = 66000 pixels and the full frame, since each
        // shift trims a border.
        EXPECT_GT(cv::countNonZero(common), (w - 20) * (h - 20));
        EXPECT_LT(cv::countNonZero(common), w * h);
    }
}

TEST(AlignImagesLegacy, SingleFrameFailedLastPairAndRefusedInput) {
    const int w = 320, h = 240;
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    {
        ColourBurst burst;
        burst.Build(w, h, {{0, 0}});
        const cv::Mat before = burst.Mat(0);
        CGrayImage masks[1];
        xlqtest::StdoutCapture capture4;
        // One frame needs no pair. It must succeed with a full mask and leave the frame unchanged.
        ASSERT_TRUE(af.AlignImagesLegacy(burst.frames.data(), 1, 0, masks));
        capture4.Take();
        EXPECT_EQ(cv::countNonZero(MaskMat(masks[0])), w * h);
        EXPECT_EQ(cv::norm(burst.Mat(0), before, cv::NORM_INF), 0.0);
    }
    {
        // The last frame is flat: its pair fails and no frame changes.
        ColourBurst burst;
        burst.Build(w, h, {{0, 0}, {3, 2}, {0, 0}});
        // Grey 90 in every channel gives the last pair no features.
        memset(burst.frames[2].m_pData, 90, (size_t)w * h * 3);
        std::vector<cv::Mat> before;
        for (int i = 0; i < 3; ++i) before.push_back(burst.Mat(i));
        CGrayImage masks[3];
        testing::internal::CaptureStdout();
        EXPECT_FALSE(af.AlignImagesLegacy(burst.frames.data(), 3, 0, masks));
        EXPECT_FALSE(af.AlignImagesLegacy2(burst.frames.data(), 3, 0, masks));
        const std::string out = testing::internal::GetCapturedStdout();
        // The log names the failing pair by its frame indices.
        EXPECT_NE(out.find("Pyramid Match 1 with 2 fail"), std::string::npos);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(cv::norm(burst.Mat(i), before[i], cv::NORM_INF), 0.0);
        // A failed run allocates no masks.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(masks[i].m_pData, nullptr);
        // The pair matched before the failure keeps its homography.
        EXPECT_NEAR(af.m_HomographyMatrix[0][0][2], 3.0, 0.1);
    }
    {
        ColourBurst burst;
        burst.Build(w, h, {{0, 0}, {1, 1}});
        CGrayImage masks[2];
        testing::internal::CaptureStdout();
        // Refused inputs, in order: a reference index past the frame count, no frames, too many
        // frames, a null array, and frames whose valid regions differ.
        EXPECT_FALSE(af.AlignImagesLegacy(burst.frames.data(), 2, 2, masks));
        EXPECT_FALSE(af.AlignImagesLegacy(burst.frames.data(), 0, 0, masks));
        EXPECT_FALSE(af.AlignImagesLegacy(burst.frames.data(), 9, 0, masks));
        EXPECT_FALSE(af.AlignImagesLegacy(nullptr, 2, 0, masks));
        burst.frames[1].m_nRight = w - 2;
        EXPECT_FALSE(af.AlignImagesLegacy(burst.frames.data(), 2, 0, masks));
        testing::internal::GetCapturedStdout();
        // Refused calls leave the masks unallocated.
        EXPECT_EQ(masks[0].m_pData, nullptr);
    }
}

namespace {

// Mean of the dump whose name starts with `prefix` in the working directory; -1 without one.
double DumpMean(const std::string& prefix) {
    // Only the working directory is searched, where the dumps are expected to be written.
    DIR* d = opendir(".");
    if (d == nullptr) return -1;
    std::string found;
    while (dirent* e = readdir(d))
        if (std::string(e->d_name).rfind(prefix, 0) == 0) found = e->d_name;
    closedir(d);
    if (found.empty()) return -1;
    const cv::Mat m = cv::imread(found, cv::IMREAD_GRAYSCALE);
    // An unreadable file counts as missing.
    return m.empty() ? -1 : cv::mean(m)[0];
}

}  // namespace

TEST(AlignImagesLegacy, EachPyramidIsMappedTowardTheNextFrameOnly) {
    const int w = 320, h = 240;
    ColourBurst burst;
    burst.Build(w, h, {{0, 0}, {2, 1}, {-1, 2}});
    // Three exposures: dark, middle, bright (all channels scaled, none clipped).
    const double gains[3] = {0.7, 0.85, 1.0};
    for (int i = 0; i < 3; ++i) {
        uint8_t* p = burst.frames[i].m_pData;
        // The min keeps the scaled value within a byte before the cast.
        for (size_t k = 0; k < (size_t)w * h * 3; ++k) p[k] = (uint8_t)std::min(255.0, p[k] * gains[i]);
    }
    const ScratchFolder scratch(true);
    ASSERT_TRUE(scratch.Ok(true));
    CMultipleImagesAlignFilterOpt af;
    TestParams(af);
    af.nMinFeatureNum = 16;
    // Both dump switches are set so that the raw and mapped pyramid levels are written as files.
    af.bDumpDebug = 1;
    af.m_bFlowDumpEnable = 1;
    CGrayImage masks[3];
    testing::internal::CaptureStdout();
    const bool ok = af.AlignImagesLegacy(burst.frames.data(), 3, 1, masks);
    const std::string out = testing::internal::GetCapturedStdout();
    // Level-0 means of the unmapped pyramids, one per frame.
    const double raw[3] = {DumpMean("AlignDump\\Im0_lvl0"), DumpMean("AlignDump\\Im1_lvl0"),
                           DumpMean("AlignDump\\Im2_lvl0")};
    // Frame 0's pyramid mapped toward frame 1, and frame 1's toward frame 2.
    const double mapped01 = DumpMean("AlignDump\\Im0_HE1_lvl0"), mapped12 = DumpMean("AlignDump\\Im1_HE2_lvl0");
    const double mapped01Top = DumpMean("AlignDump\\Im0_HE1_lvl2");
    // Any mapped dump of the last frame. -1 means none was written.
    const double lastMapped = DumpMean("AlignDump\\Im2_HE");
    ASSERT_TRUE(ok) << out;
    for (double m : raw) ASSERT_GE(m, 0.0);
    // Each frame must be at least 12 grey levels brighter than the one before, so a mapping onto
    // the wrong frame would fall outside the 3.0 tolerance.
    EXPECT_LT(raw[0] + 12, raw[1]);
    EXPECT_LT(raw[1] + 12, raw[2]);
    // Frame 0 carried onto frame 1's brightness, frame 1 onto frame 2's (on every level); the
    // last frame's pyramid is never mapped.
    EXPECT_NEAR(mapped01, raw[1], 3.0);
    // Level 2 must be mapped as well, not only level 0.
    EXPECT_NEAR(mapped01Top, raw[1], 3.0);
    EXPECT_NEAR(mapped12, raw[2], 3.0);
    EXPECT_EQ(lastMapped, -1.0);
}
