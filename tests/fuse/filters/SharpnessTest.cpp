/*
 * Checks the sharpness filter and its helper measures against hand-worked numbers and simple
 * OpenCV references. Test images are built as cv::Mat. They are copied into a borrowed YUV 4:2:0
 * luma frame through LumaFrame for the rectangle energy, or converted to and from CBasicImageArray
 * through the ft helpers for the map operators. Many cases rerun a call under ft::WithTeam with
 * one to four workers and expect identical output, so the parallel paths must not depend on how
 * rows are split. Other cases write an operator's result over its own source, place the image as a
 * region of a larger buffer, or feed degenerate sizes, and pin the exact outcome.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "FilterTestUtil.h"
#include "fuse/filters/CheckSharpnessFilter.h"
#include "fuse/filters/GradientKernels.h"
#include "fuse/filters/SharpnessMeasures.h"

namespace {

typedef CBasicImageArray<unsigned char> Img;

// A luma plane of w x h bytes viewed as a whole YUV 4:2:0 image.
struct LumaFrame {
    std::vector<uint8_t> y;
    CYUV420Image img;
    // Copies m.total() bytes, which is the whole plane only for a continuous one-channel Mat. The
    // stride equals the width and the region spans the full frame, so a test that wants a
    // sub-region overwrites m_nLeft to m_nBottom afterwards.
    LumaFrame(const cv::Mat& m) : y((size_t)m.total()) {
        memcpy(y.data(), m.data, y.size());
        img.m_pY = y.data();
        img.m_nYStride = m.cols;
        img.m_nWidth = m.cols;
        img.m_nHeight = m.rows;
        img.m_nLeft = img.m_nTop = 0;
        img.m_nRight = m.cols;
        img.m_nBottom = m.rows;
    }
    // img only borrows y's buffer, so the pointer is cleared when the frame goes away and img is
    // not left pointing at the vector's storage.
    ~LumaFrame() { img.m_pY = nullptr; }
};

// Builds a hard vertical edge: columns 0 to x0-1 are 0 and columns x0 onward are 255. For Step(12,
// 20, 9), column 8 is black and column 9 white.
cv::Mat Step(int rows, int cols, int x0) {
    cv::Mat m = cv::Mat::zeros(rows, cols, CV_8UC1);
    m.colRange(x0, cols).setTo(255);
    return m;
}

TEST(CheckSharpnessFilter, RectangleEnergyOfAStepEdge) {
    const cv::Mat step = Step(256, 256, 128);
    LumaFrame f(step);
    CCheckSharpnessFilter csf;
    struct {
        int threshold;
        double expect;
    } cases[] = {{0, 252.0 * 2 * 255 * 255}, {55, 252.0 * 2 * 200 * 200}, {255, 0.0}};
    for (const auto& c : cases)
        for (int team : {1, 2, 3, 4}) {
            // -1 is a sentinel, so a result that was never written cannot pass as an expected
            // value.
            double s = -1.0;
            // ASSERT_TRUE inside the lambda ends only the lambda. The exact EXPECT_EQ on a double
            // is sound because the energy is a sum of integer squares, and it must not vary with
            // the team size.
            ft::WithTeam(team, [&] { ASSERT_TRUE(csf.CheckSharpnessRect(&f.img, c.threshold, &s, 0, 0, 0, 0)); });
            EXPECT_EQ(s, c.expect) << c.threshold << " team " << team;
        }
    // A flat frame gives 0.
    LumaFrame flat(cv::Mat(200, 200, CV_8UC1, cv::Scalar(77)));
    double s = -1.0;
    ASSERT_TRUE(csf.CheckSharpnessRect(&flat.img, 0, &s, 0, 0, 0, 0));
    EXPECT_EQ(s, 0.0);
}

TEST(CheckSharpnessFilter, RectangleClampingAndDebugMap) {
    const cv::Mat img = ft::RandomMat(480, 640, CV_8UC1, 2);
    LumaFrame f(img);
    CCheckSharpnessFilter csf;
    double a = 0, b = 0;
    // The four trailing arguments are margins trimmed from the left, top, right and bottom. A left
    // margin of -10 gives the same energy as 0, so a negative margin counts as none.
    ASSERT_TRUE(csf.CheckSharpnessRect(&f.img, 10, &a, -10, 0, 0, 0));
    ASSERT_TRUE(csf.CheckSharpnessRect(&f.img, 10, &b, 0, 0, 0, 0));
    EXPECT_EQ(a, b);
    double kept = 42.0;
    testing::internal::CaptureStdout();
    // A right margin of 513 leaves 127 columns, below the 128-column minimum. The call prints the
    // rejected rectangle, returns false and leaves the output at 42, while the next call with 128
    // columns is accepted.
    EXPECT_FALSE(csf.CheckSharpnessRect(&f.img, 0, &kept, 0, 0, 640 - 127, 0));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CheckSharpness Rect is too small [0,0,127,480]\n");
    EXPECT_EQ(kept, 42.0);
    EXPECT_TRUE(csf.CheckSharpnessRect(&f.img, 0, &kept, 0, 0, 640 - 128, 0));
    csf.bDebugEnable = 1;
    ASSERT_TRUE(csf.CheckSharpnessRect(&f.img, 0, &kept, 10, 20, 30, 40));
    // With debug enabled, the map covers the rectangle left after the margins, less two pixels on
    // every side: 640-10-30-4 = 596 wide and 480-20-40-4 = 416 high.
    EXPECT_EQ(csf.m_SharpnessMap.m_nWidth, 640 - 10 - 30 - 4);
    // m_SharpnessDebugImage is the same object as m_SharpnessMap (see the parameter test), so
    // checking its height checks the map.
    EXPECT_EQ(csf.m_SharpnessDebugImage.m_nHeight, 480 - 20 - 40 - 4);
    EXPECT_EQ(csf.m_SharpnessMap.m_nDim, 1);
    EXPECT_EQ(csf.m_SharpnessMap.m_nMaxValue, 255);
    EXPECT_EQ(csf.m_SharpnessMap.m_nBitDepth, 8);
}

TEST(GradientKernels, RowPassValues) {
    uint8_t row[24];
    int16_t out[64];
    for (int i = 0; i < 24; ++i) row[i] = (uint8_t)i;
    // 0x55 in both bytes makes each untouched int16 read 0x5555, which marks entries the kernel
    // did not write.
    memset(out, 0x55, sizeof(out));
    GradientRow5Tap(row, out, 4);
    EXPECT_EQ(out[0], 0x5555);  // fewer than 5 samples: nothing written
    // Outputs come as one pair per five-sample window, so n samples give n-4 pairs. For the ramp
    // row[i] = i, the first value of each pair is 16 times the window's centre sample and the
    // second is -2.
    GradientRow5Tap(row, out, 5);
    EXPECT_EQ(out[0], 16 * 2);
    EXPECT_EQ(out[1], -2);
    EXPECT_EQ(out[2], 0x5555);
    // 13 samples give 9 pairs, and pair 8 lands at out[16] and out[17].
    GradientRow5Tap(row, out, 13);
    EXPECT_EQ(out[16], 16 * 10);  // output 8 from samples 8 .. 12
    EXPECT_EQ(out[17], -2);
    int16_t planar[48], pairs[48], second[48];
    // The planar form splits the 20 pairs from 24 samples into two planes: first values at
    // planar[0..19], second values starting at planar[24].
    GradientRow5TapPlanar(row, planar, 24, 1);
    for (int j = 0; j < 20; ++j) {
        EXPECT_EQ(planar[j], 16 * (j + 2));
        EXPECT_EQ(planar[24 + j], -2);
    }
    GradientRow5TapPairs(row, pairs, 24, 1);
    GradientRow5TapStep(row, out, 24, 1);
    SecondDerivativeRow5Tap(row, second, 24, 1);
    // The pairs and step variants must reproduce the interleaved output for all 20 windows (40
    // values). The second derivative of a straight ramp puts zero in each odd slot.
    for (int j = 0; j < 40; ++j) EXPECT_EQ(pairs[j], out[j]);
    for (int j = 0; j < 20; ++j) EXPECT_EQ(second[2 * j + 1], 0);
}

TEST(CheckSharpnessFilter, EdgeMapsOfAStep) {
    CCheckSharpnessFilter csf;
    const cv::Mat step = Step(12, 20, 9);
    Img src, g, s2, sum;
    ft::FromMat(step, src);
    // Thresholds are passed as arrays. On this step, 0 keeps the full 255 response, 55 leaves 200
    // and 255 leaves nothing.
    const int zero[1] = {0}, t55[1] = {55}, t255[1] = {255};
    ASSERT_TRUE(csf.Gradient5Tap(&src, &g, zero, 1));
    ASSERT_TRUE(csf.GradientSum5Tap_opt(&src, &sum, nullptr));
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x) {
            // The operators leave a two-pixel frame at zero. Inside it, the edge between columns 8
            // and 9 gives 255 on both columns, and every other pixel sees a flat window.
            const bool inner = y >= 2 && y <= 9 && x >= 2 && x <= 17;
            const int expect = inner && (x == 8 || x == 9) ? 255 : 0;
            EXPECT_EQ(g.m_pData[y * 20 + x], expect) << x << "," << y;
            EXPECT_EQ(sum.m_pData[y * 20 + x], expect);
        }
    ASSERT_TRUE(csf.SecondDerivative5Tap(&src, &s2, zero, 1));
    EXPECT_EQ(s2.m_pData[5 * 20 + 8], 255);
    ASSERT_TRUE(csf.GradientDirection5Tap(&src, &s2, t55, 1));
    EXPECT_EQ(s2.m_pData[5 * 20 + 8], 200);
    EXPECT_EQ(s2.m_pData[5 * 20 + 9], 200);
    // Column 12 is three pixels past the edge, so its five-tap window (columns 10 to 14) is all
    // white and the result stays 0.
    EXPECT_EQ(s2.m_pData[5 * 20 + 12], 0);
    ASSERT_TRUE(csf.SecondDerivative5Tap(&src, &s2, t255, 1));
    EXPECT_EQ(cv::countNonZero(ft::ToMat(s2, CV_8UC1)), 0);
    // A ramp has no second derivative.
    cv::Mat ramp(10, 30, CV_8UC1);
    // Each column rises by 5, so every five-tap window sees a straight line.
    for (int x = 0; x < 30; ++x) ramp.col(x).setTo(x * 5);
    ft::FromMat(ramp, src);
    ASSERT_TRUE(csf.SecondDerivative5Tap(&src, &s2, zero, 1));
    EXPECT_EQ(cv::countNonZero(ft::ToMat(s2, CV_8UC1)), 0);
}

TEST(CheckSharpnessFilter, ParallelGradientSumIsTeamIndependent) {
    CCheckSharpnessFilter csf;
    for (int n : {1, 3}) {
        // A three-channel input still yields a one-channel map, compared against serial
        // Gradient5Tap with zero thresholds.
        const cv::Mat img = ft::RandomMat(29, 41, CV_8UC(n), 8 + n);
        Img src, serial;
        ft::FromMat(img, src);
        const int t[3] = {0, 0, 0};
        ASSERT_TRUE(csf.Gradient5Tap(&src, &serial, t, 1));
        for (int team : {1, 2, 3, 4}) {
            Img par;
            // The destination's old contents must not survive in the frame.
            ft::FromMat(cv::Mat(29, 41, CV_8UC1, cv::Scalar(99)), par);
            ft::WithTeam(team, [&] { ASSERT_TRUE(csf.GradientSum5Tap_opt(&src, &par, nullptr)); });
            EXPECT_TRUE(ft::MatEq(ft::ToMat(par, CV_8UC1), ft::ToMat(serial, CV_8UC1))) << n << " " << team;
            // The frame corner reads 0, not the 99 that was there before the call.
            EXPECT_EQ(par.m_pData[0], 0);
        }
    }
}

TEST(CheckSharpnessFilter, BlurredGradientMagnitudeProfile) {
    CCheckSharpnessFilter csf;
    const cv::Mat step = Step(6, 200, 100);
    Img src, dst;
    ft::FromMat(step, src);
    for (int team : {1, 4}) {
        ft::WithTeam(team, [&] { ASSERT_TRUE(csf.Blur5x5Binomial(&src, &dst)); });
        // Smoothing the 0/255 step with the 5x5 binomial gives about 16, 80, 175 and 239 across
        // columns 98 to 101. Central differences of that are 16, 80, 159, 159, 80 and 16 over
        // columns 97 to 102, with the middle two capped at 128. Rows are constant, so the vertical
        // term is zero.
        const uint8_t expect[6] = {16, 80, 128, 128, 80, 16};
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 200; ++x) {
                const int e = (x >= 97 && x <= 102) ? expect[x - 97] : 0;
                ASSERT_EQ(dst.m_pData[y * 200 + x], e) << x << "," << y;
            }
    }
    // Against a naive reference on random data: Gaussian smoothing, then the capped differences.
    const cv::Mat r = ft::RandomMat(17, 23, CV_8UC1, 4);
    cv::Mat sm;
    // With sigma 0, OpenCV derives the kernel from its 5x5 size. Replicated borders match the
    // clamped lookups below.
    cv::GaussianBlur(r, sm, {5, 5}, 0, 0, cv::BORDER_REPLICATE);
    ft::FromMat(r, src);
    ASSERT_TRUE(csf.BlurredGradientMagnitude(&src, &dst));
    for (int y = 0; y < 17; ++y)
        for (int x = 0; x < 23; ++x) {
            auto at = [&](int yy, int xx) {
                // Coordinates are clamped to the image, so a difference at the border reuses the
                // edge pixel.
                return (int)sm.at<uint8_t>(std::min(std::max(yy, 0), 16), std::min(std::max(xx, 0), 22));
            };
            const int v = std::abs(at(y, x + 1) - at(y, x - 1)) + std::abs(at(y + 1, x) - at(y - 1, x));
            // The reference is the sum of absolute horizontal and vertical central differences,
            // capped at 128.
            ASSERT_EQ(dst.m_pData[y * 23 + x], std::min(v, 128));
        }
    // One pixel wide: only the vertical term.
    cv::Mat col = (cv::Mat_<uint8_t>(3, 1) << 0, 100, 200);
    ft::FromMat(col, src);
    ASSERT_TRUE(csf.BlurredGradientMagnitude(&src, &dst));
    // With a single column the horizontal difference spans nothing; the call must still succeed
    // and keep the width.
    EXPECT_EQ(dst.m_nWidth, 1);
}

// The serial maps and the blurred gradient may write over their source: the map's inner part
// equals the map written elsewhere; the two-pixel frame the operators do not reach keeps the
// bytes the buffer held (the first W x H bytes before the call). The parallel sum refuses.
TEST(CheckSharpnessFilter, MapsWrittenOverTheirSource) {
    // Both serial map operators share this signature, so one loop drives them through a member
    // pointer.
    typedef bool (CCheckSharpnessFilter::*MapOp)(const Img*, Img*, const int*, int);
    const struct {
        const char* name;
        MapOp op;
    } ops[] = {{"Gradient5Tap", &CCheckSharpnessFilter::Gradient5Tap},
               {"SecondDerivative5Tap", &CCheckSharpnessFilter::SecondDerivative5Tap}};
    const struct {
        const char* name;
        int channels;
        bool inRegion;
    } sources[] = {{"one channel", 1, false}, {"three channels", 3, false}, {"region of a larger image", 1, true}};
    CCheckSharpnessFilter csf;
    const int w = 19, h = 14, t[3] = {2, 0, 1};
    for (const auto& op : ops)
        for (const auto& sc : sources) {
            const cv::Mat img = ft::RandomMat(h, w, CV_8UC(sc.channels), 30 + sc.channels);
            Img a, ref, out;
            if (sc.inRegion) {
                // The region case builds the source as a region inside a larger buffer instead of
                // a plain w x h image.
                ft::FromMatAsRoi(img, a, 3, 2, 4, 5, 77);
            } else {
                ft::FromMat(img, a);
            }
            ft::FromMat(img, ref);
            ASSERT_TRUE((csf.*op.op)(&ref, &out, t, 1));
            // Snapshot of the first w*h bytes before the call. For three channels these are
            // interleaved bytes, not the pixels of one channel.
            const std::vector<uint8_t> held(a.m_pData, a.m_pData + w * h);
            ASSERT_TRUE((csf.*op.op)(&a, &a, t, 1)) << op.name << ", " << sc.name;
            // After writing over itself, the image is a one-channel w x h map at the origin,
            // whatever the source layout was.
            ASSERT_EQ(a.m_nDim, 1);
            ASSERT_EQ(a.m_nStride, w);
            ASSERT_TRUE(a.m_nRight == w && a.m_nBottom == h && a.m_nLeft == 0 && a.m_nTop == 0);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    const bool inner = y >= 2 && y <= h - 3 && x >= 2 && x <= w - 3;
                    // Inside the frame, each byte matches the out-of-place map. On the two-pixel
                    // frame, each byte is whatever the snapshot held at that offset.
                    const uint8_t want = inner ? out.m_pData[y * w + x] : held[(size_t)y * w + x];
                    ASSERT_EQ(a.m_pData[y * w + x], want) << op.name << ", " << sc.name << " at " << x << "," << y;
                }
        }
    // Blurred gradient magnitude: every byte as written elsewhere.
    const cv::Mat r = ft::RandomMat(17, 23, CV_8UC1, 5);
    Img a, b, out;
    ft::FromMat(r, a);
    ft::FromMat(r, b);
    ASSERT_TRUE(csf.BlurredGradientMagnitude(&b, &out));
    ASSERT_TRUE(csf.BlurredGradientMagnitude(&a, &a));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(a, CV_8UC1), ft::ToMat(out, CV_8UC1)));
    // The parallel sum: bands that run at the same time would read rows another band rewrote.
    ft::FromMat(r, a);
    testing::internal::CaptureStdout();
    // The parallel sum rejects a destination equal to its source. It returns false and leaves a
    // unchanged, and its printed message is captured and dropped to keep it off the test log.
    EXPECT_FALSE(csf.GradientSum5Tap_opt(&a, &a, nullptr));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ft::MatEq(ft::ToMat(a, CV_8UC1), r));
}

TEST(CheckSharpnessFilter, ParameterSectionLoadsAndClamps) {
    CCheckSharpnessFilter csf;
    EXPECT_EQ(csf.bDebugEnable, 0);
    // A fresh filter has no map buffer, and the debug image is an alias of the map.
    EXPECT_EQ(csf.m_SharpnessMap.m_pData, nullptr);
    EXPECT_EQ(&csf.m_SharpnessDebugImage, &csf.m_SharpnessMap);
    // Each string names the class on one line and gives name=value with its allowed range on the
    // next.
    ASSERT_TRUE(csf.LoadParameterFromString("\nCCheckSharpnessFilter\nbDebugEnable=1;\t\tRange=[0,1] \n", nullptr));
    EXPECT_EQ(csf.bDebugEnable, 1);
    // 5 lies outside [0,1], and the field stays at 1.
    ASSERT_TRUE(csf.LoadParameterFromString("\nCCheckSharpnessFilter\nbDebugEnable=5;\t\tRange=[0,1] \n", nullptr));
    EXPECT_EQ(csf.bDebugEnable, 1);
    ASSERT_TRUE(csf.LoadParameterFromString("\nCCheckSharpnessFilter\nbDebugEnable=0;\t\tRange=[0,1] \n", nullptr));
    EXPECT_EQ(csf.bDebugEnable, 0);
}

TEST(SharpnessMeasures, PercentileValues) {
    Img img;
    ft::FromMat(cv::Mat(4, 5, CV_8UC1, cv::Scalar(40)), img);
    // Twenty pixels of 40 at 0.8: the 16th smallest value is 40, and the result is one above it,
    // 41.
    EXPECT_EQ(GetHistogramPercentileValue(&img, 0.8f), 41);
    // A fraction of 0 gives 1, and fractions outside [0,1], such as 2.0 or -0.5, give 255.
    EXPECT_EQ(GetHistogramPercentileValue(&img, 0.0f), 1);
    EXPECT_EQ(GetHistogramPercentileValue(&img, 2.0f), 255);
    EXPECT_EQ(GetHistogramPercentileValue(&img, -0.5f), 255);
    ft::FromMat(cv::Mat(4, 5, CV_8UC1, cv::Scalar(255)), img);
    // One above 255 is clamped to 255.
    EXPECT_EQ(GetHistogramPercentileValue(&img, 0.8f), 255);
    ft::FromMat(cv::Mat(1, 1, CV_8UC1, cv::Scalar(200)), img);
    // A single pixel at 0.8 truncates to a count of 0 and gives 1, the same as fraction 0.
    EXPECT_EQ(GetHistogramPercentileValue(&img, 0.8f), 1);
    // Random image against a sorted-array reference, for teams 1 and 4.
    const cv::Mat r = ft::RandomMat(37, 29, CV_8UC1, 5, 0, 255);
    ft::FromMat(r, img);
    std::vector<uint8_t> v(r.begin<uint8_t>(), r.end<uint8_t>());
    std::sort(v.begin(), v.end());
    for (float frac : {0.1f, 0.5f, 0.8f, 0.99f}) {
        // The reference takes count = size times frac, truncated through int32, and expects
        // min(255, the count-th smallest value + 1). For example, 37x29 = 1073 pixels at 0.5 gives
        // a count of 536.
        const uint32_t n = (uint32_t)(int32_t)((float)(int32_t)v.size() * frac);
        const int expect = std::min(255, (int)v[n - 1] + 1);
        for (int team : {1, 4})
            ft::WithTeam(team, [&] { EXPECT_EQ(GetHistogramPercentileValue(&img, frac), expect) << frac; });
    }
}

TEST(SharpnessMeasures, HalvingSumsAndMaxima) {
    const cv::Mat a = ft::RandomMat(3, 5, CV_8UC1, 1), b = ft::RandomMat(3, 5, CV_8UC1, 2);
    Img ia, ib, out;
    ft::FromMat(a, ia);
    ft::FromMat(b, ib);
    // Each output is the maximum of a 2x2 block. A 3x5 input gives 2x1, dropping the odd last row
    // and column.
    ASSERT_TRUE(MaxDownScale2x2(&ia, &out));
    ASSERT_EQ(out.m_nWidth, 2);
    ASSERT_EQ(out.m_nHeight, 1);
    for (int x = 0; x < 2; ++x) {
        const int m = std::max(std::max(a.at<uint8_t>(0, 2 * x), a.at<uint8_t>(0, 2 * x + 1)),
                               std::max(a.at<uint8_t>(1, 2 * x), a.at<uint8_t>(1, 2 * x + 1)));
        EXPECT_EQ(out.m_pData[x], m);
    }
    Img one;
    ft::FromMat(cv::Mat(1, 4, CV_8UC1, cv::Scalar(1)), one);
    // A single row cannot form a block, yet the call still succeeds with height 0.
    ASSERT_TRUE(MaxDownScale2x2(&one, &out));
    EXPECT_EQ(out.m_nHeight, 0);
    cv::Mat ref;
    ASSERT_TRUE(CalcGradientStatistics(&ia, &ib, &out));
    // cv::add saturates at 255, so the reference is the clipped per-pixel sum. The next call
    // writes that sum over its own second input.
    cv::add(a, b, ref);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), ref));
    ASSERT_TRUE(CalcGradientStatistics(&ia, &ib, &ib));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(ib, CV_8UC1), ref));
    ft::FromMat(b, ib);
    // The per-pixel maximum is written into the second argument.
    MaxImageInPlace(&ia, &ib);
    cv::max(a, b, ref);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(ib, CV_8UC1), ref));
}

TEST(SharpnessMeasures, AccumulateCountAndMask) {
    cv::Mat acc = (cv::Mat_<uint8_t>(1, 2) << 4, 250), add = (cv::Mat_<uint8_t>(1, 2) << 5, 10);
    Img ia, ib;
    ft::FromMat(add, ia);
    ft::FromMat(acc, ib);
    // Sums saturate: 4+5 = 9 and 250+10 clips to 255, both stored in the accumulator. The call
    // returns 0.5 as a share of these two pixels.
    EXPECT_FLOAT_EQ(AddAndCountBelow(&ia, &ib, 10), 0.5f);
    EXPECT_EQ(ib.m_pData[0], 9);
    EXPECT_EQ(ib.m_pData[1], 255);
    Img src, mask;
    ft::FromMat(cv::Mat(3, 4, CV_8UC1, cv::Scalar(40)), src);
    // For a flat 40 image, the 0.8 percentile value is 41, and the mask comes out empty.
    EXPECT_TRUE(PercentileThresholdMask(&src, &mask, 0.8f));
    EXPECT_EQ(cv::countNonZero(ft::ToMat(mask, CV_8UC1)), 0);
    ft::FromMat(cv::Mat(3, 4, CV_8UC1, cv::Scalar(255)), src);
    // For an all-255 image the call returns false, yet the mask is still written: pixel 5 holds
    // 128.
    EXPECT_FALSE(PercentileThresholdMask(&src, &mask, 0.8f));
    EXPECT_EQ(mask.m_pData[5], 128);
}

TEST(SharpnessMeasures, LaplacianSharpnessShare) {
    Img resp, accum;
    ft::FromMat(cv::Mat::zeros(6, 8, CV_8UC1), resp);
    ft::FromMat(cv::Mat::zeros(3, 4, CV_8UC1), accum);
    testing::internal::CaptureStdout();
    // An all-zero response gives a share of 1.0, prints a level of 1 and leaves the accumulator at
    // zero.
    EXPECT_FLOAT_EQ(LaplacianSharpness(&resp, &accum), 1.0f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "laplacian nth: 1 \n");
    EXPECT_EQ(cv::countNonZero(ft::ToMat(accum, CV_8UC1)), 0);
    // One strong half-size sample spreads over a 3x3 square, cut at the border, against a dilation.
    cv::Mat r = cv::Mat::zeros(12, 14, CV_8UC1);
    // 90 sits in the last column and 30 in the top-left corner, so the border cuts both spreads.
    r.at<uint8_t>(5, 13) = 90;
    r.at<uint8_t>(0, 0) = 30;
    ft::FromMat(r, resp);
    ft::FromMat(cv::Mat::zeros(6, 7, CV_8UC1), accum);
    cv::Mat half(6, 7, CV_8UC1), spread;
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 7; ++x)
            half.at<uint8_t>(y, x) = std::max(std::max(r.at<uint8_t>(2 * y, 2 * x), r.at<uint8_t>(2 * y, 2 * x + 1)),
                                              std::max(r.at<uint8_t>(2 * y + 1, 2 * x), r.at<uint8_t>(2 * y + 1, 2 * x + 1)));
    cv::dilate(half, spread, cv::getStructuringElement(cv::MORPH_RECT, {3, 3}), {-1, -1}, 1, cv::BORDER_CONSTANT,
               cv::Scalar(0));
    const float share = LaplacianSharpness(&resp, &accum);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(accum, CV_8UC1), spread));
    // The halved image has 6x7 = 42 samples. The 90 covers rows 1 to 3 and columns 5 to 6 (6
    // samples), and the 30 covers rows 0 to 1 and columns 0 to 1 (4 samples), leaving 32 of 42 at
    // zero.
    EXPECT_FLOAT_EQ(share, (42.0f - 6.0f - 4.0f) / 42.0f);
    // Inputs too small for a halved image give 0.
    Img tiny;
    ft::FromMat(cv::Mat::zeros(1, 3, CV_8UC1), tiny);
    // A 1x3 input halves to zero rows, so no share can be formed.
    EXPECT_EQ(LaplacianSharpness(&tiny, &accum), 0.0f);
}

}  // namespace

namespace {

// Measures of a region inside a larger image equal those of the region cut out.
TEST(CheckSharpnessFilter, RegionsNotAtTheOrigin) {
    const cv::Mat full = ft::RandomMat(300, 340, CV_8UC1, 21);
    const cv::Rect roi(17, 9, 260, 230);
    CCheckSharpnessFilter csf;
    LumaFrame whole(full), cut(full(roi).clone());
    // This narrows the whole frame to the region, and the margins 5, 6, 7 and 8 then apply inside
    // it.
    whole.img.m_nLeft = roi.x;
    whole.img.m_nTop = roi.y;
    whole.img.m_nRight = roi.x + roi.width;
    whole.img.m_nBottom = roi.y + roi.height;
    double a = -1, b = -2;
    ASSERT_TRUE(csf.CheckSharpnessRect(&whole.img, 20, &a, 5, 6, 7, 8));
    ASSERT_TRUE(csf.CheckSharpnessRect(&cut.img, 20, &b, 5, 6, 7, 8));
    EXPECT_EQ(a, b);
    Img src, ref, outA, outB;
    // The cut is rebuilt as a region whose margins match its place in the full frame: 17 left, 9
    // top, 340-277 = 63 right and 300-239 = 61 bottom.
    ft::FromMatAsRoi(full(roi).clone(), src, roi.x, roi.y, 340 - roi.br().x, 300 - roi.br().y, 0);
    ft::FromMat(full(roi).clone(), ref);
    const int t[1] = {3};
    ASSERT_TRUE(csf.Gradient5Tap(&src, &outA, t, 2));
    ASSERT_TRUE(csf.Gradient5Tap(&ref, &outB, t, 2));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(outA, CV_8UC1), ft::ToMat(outB, CV_8UC1)));
    ASSERT_TRUE(csf.SecondDerivative5Tap(&src, &outA, t, 2));
    ASSERT_TRUE(csf.SecondDerivative5Tap(&ref, &outB, t, 2));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(outA, CV_8UC1), ft::ToMat(outB, CV_8UC1)));
    // The percentile must count only the region's pixels, not the padding around them.
    EXPECT_EQ(GetHistogramPercentileValue(&src, 0.3f), GetHistogramPercentileValue(&ref, 0.3f));
}

}  // namespace
