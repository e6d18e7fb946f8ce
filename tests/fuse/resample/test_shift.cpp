// Integer and sub-pixel shifts: mirrored borders against OpenCV, Q12 weights, rounding rules of
// each element type, region wrappers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/resample/ImageShift.h"
#include "tests/DemoBracket.h"

namespace {

// Tests integer and sub-pixel image shifts. The integer shift is checked against OpenCV
// reflect-101 padding followed by a crop, on one and three channels and through the CGrayImage
// wrapper with regions, in-place use and refusals. The cubic shift is checked through its Q12
// weights and the split of an offset into a first tap and a fraction. Further checks cover worked
// step rows for bytes and shorts, agreement with the integer shift at whole offsets, an error
// bound against exact Lagrange weights, the gray and YUV wrappers, and closeness to OpenCV's cubic
// warp on a demo photo.
std::vector<uint8_t> RandomBytes(size_t n, unsigned seed) {
    std::mt19937 g(seed);
    std::vector<uint8_t> v(n);
    // A fixed seed makes every failure reproducible.
    for (auto& b : v) b = (uint8_t)(g() & 255);
    return v;
}

// Reference of the integer shift: pad with BORDER_REFLECT_101 and crop the shifted window.
cv::Mat ReflectShift(const cv::Mat& m, int dx, int dy) {
    cv::Mat pad;
    // Padding by the offset's size is enough, because the crop never reaches past one reflection
    // for |dx| <= w - 1.
    const int px = std::abs(dx), py = std::abs(dy);
    cv::copyMakeBorder(m, pad, py, py, px, px, cv::BORDER_REFLECT_101);
    // The crop at px + dx makes output x read padded column x + dx + px, that is, the mirrored
    // source column x + dx.
    return pad(cv::Rect(px + dx, py + dy, m.cols, m.rows)).clone();
}

TEST(IntegerShift, RowExamples) {
    const uint8_t row[4] = {10, 20, 30, 40};
    struct Case {
        int dx;
        uint8_t out[4];
    } cases[] = {{-1, {20, 10, 20, 30}}, {2, {30, 40, 30, 20}}, {3, {40, 30, 20, 10}}, {-3, {40, 30, 20, 10}},
                 {0, {10, 20, 30, 40}}};
    for (const Case& c : cases) {
        uint8_t out[4];
        // Output x reads source x + dx mirrored: with dx = 2, column 3 reads index 5, mirrored to
        // 1, giving 20.
        ShiftBytePlane(row, out, 4, 1, c.dx, 0);
        EXPECT_EQ(0, std::memcmp(out, c.out, 4)) << "dx " << c.dx;
    }
    EXPECT_EQ(MirrorIndex(-2, 4), 2);
    // A mirrored index for n = 4 is 2 * (n - 1) - i past the end, so 5 maps to 1.
    EXPECT_EQ(MirrorIndex(5, 4), 1);
}

TEST(IntegerShift, MatchesReflectPaddingForEveryValidOffset) {
    const int w = 7, h = 5;
    const std::vector<uint8_t> src = RandomBytes(w * h * 3, 1);
    cv::Mat m1(h, w, CV_8UC1, const_cast<uint8_t*>(src.data()));
    cv::Mat m3(h, w, CV_8UC3, const_cast<uint8_t*>(src.data()));
    std::vector<uint8_t> out(w * h * 3);
    // Covers every offset up to one less than the size in each direction, the range a single
    // reflection can serve.
    for (int dy = -(h - 1); dy <= h - 1; ++dy)
        for (int dx = -(w - 1); dx <= w - 1; ++dx) {
            ShiftBytePlane(src.data(), out.data(), w, h, dx, dy);
            cv::Mat ref = ReflectShift(m1, dx, dy);
            ASSERT_EQ(0, std::memcmp(out.data(), ref.data, w * h)) << dx << "," << dy;
            ShiftByteImage(src.data(), out.data(), 3, w, h, dx, dy);
            ref = ReflectShift(m3, dx, dy);
            ASSERT_EQ(0, std::memcmp(out.data(), ref.data, w * h * 3)) << dx << "," << dy;
        }
}

void FillGray(CGrayImage& img, int w, int h, unsigned seed) {
    ASSERT_TRUE(img.Allocate(w, h, 1));
    const std::vector<uint8_t> v = RandomBytes((size_t)w * h, seed);
    std::memcpy(img.m_pData, v.data(), v.size());
}

TEST(IntegerShift, GrayWrapperRegionsAndInPlace) {
    CGrayImage src;
    FillGray(src, 8, 6, 2);
    src.m_nLeft = 2;
    // The right and bottom bounds are exclusive.
    src.m_nRight = 6;  // columns 2..5
    src.m_nTop = 1;
    src.m_nBottom = 5;
    cv::Mat full(6, 8, CV_8UC1, src.m_pData);
    // The reference shifts only the 4 x 4 region, mirroring at the region's edges rather than the
    // image's.
    const cv::Mat ref = ReflectShift(full(cv::Rect(2, 1, 4, 4)).clone(), 2, -1);

    CGrayImage other;  // resized to 4x4
    // An empty destination is allocated at the region's size with a tight stride.
    ASSERT_TRUE(ShiftGrayImage(&src, &other, 2, -1));
    EXPECT_EQ(other.m_nStride, 4);
    EXPECT_EQ(0, std::memcmp(other.m_pData, ref.data, 16));

    CGrayImage framed;  // a 4x4 region inside a 6x6 image: only that region changes
    ASSERT_TRUE(framed.Allocate(6, 6, 1));
    std::memset(framed.m_pData, 7, 36);
    framed.m_nLeft = framed.m_nTop = 1;
    framed.m_nRight = framed.m_nBottom = 5;
    // When the destination already has a region of the right size, the result goes into that
    // region only.
    ASSERT_TRUE(ShiftGrayImage(&src, &framed, 2, -1));
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 6; ++x) {
            const uint8_t v = framed.m_pData[y * 6 + x];
            if (x >= 1 && x < 5 && y >= 1 && y < 5)
                EXPECT_EQ(v, ref.at<uint8_t>(y - 1, x - 1));
            else
                EXPECT_EQ(v, 7);
        }

    // In place, the image shrinks to the 4 x 4 result and its region is reset to cover all of it.
    ASSERT_TRUE(ShiftGrayImage(&src, &src, 2, -1));
    EXPECT_EQ(src.m_nStride, 4);
    EXPECT_EQ(src.m_nLeft, 0);
    EXPECT_EQ(src.m_nRight, 4);
    EXPECT_EQ(src.m_nDim, 1);
    EXPECT_EQ(0, std::memcmp(src.m_pData, ref.data, 16));
}

TEST(IntegerShift, GrayWrapperRefusals) {
    CGrayImage src, dst;
    FillGray(src, 5, 4, 3);
    ASSERT_TRUE(dst.Allocate(5, 4, 1));
    std::memset(dst.m_pData, 9, 20);
    // dx = 5 equals the width and dy = -4 equals minus the height, both one past the largest
    // allowed offset.
    EXPECT_FALSE(ShiftGrayImage(&src, &dst, 5, 0));
    EXPECT_FALSE(ShiftGrayImage(&src, &dst, 0, -4));
    EXPECT_EQ(dst.m_pData[0], 9);
    CGrayImage three;
    ASSERT_TRUE(three.Allocate(5, 4, 3));
    // Three-channel sources are refused by the gray wrapper.
    EXPECT_FALSE(ShiftGrayImage(&three, &dst, 1, 0));
    EXPECT_EQ(dst.m_pData[0], 9);
    // dx = 4 and dy = -3 are the largest allowed offsets and succeed.
    EXPECT_TRUE(ShiftGrayImage(&src, &dst, 4, -3));
}

TEST(IntegerShift, ReleaseImageLevels) {
    CGrayImage lv[3];
    for (auto& l : lv) ASSERT_TRUE(l.Allocate(4, 3, 1));
    uint8_t ext[12];
    // Level 1 points at an external buffer, so the release must handle a level it does not own.
    lv[1].SetExternal(ext, 4, 3, 1, 4);
    // A negative last level releases nothing.
    ReleaseImageLevels<unsigned char>(lv, -1);
    EXPECT_NE(lv[0].m_pData, nullptr);
    // Releases levels 0 to 1 inclusive, clearing data, size, region and buffer size while keeping
    // the stride.
    ReleaseImageLevels<unsigned char>(lv, 1);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(lv[k].m_pData, nullptr);
        EXPECT_EQ(lv[k].m_nWidth, 0);
        EXPECT_EQ(lv[k].m_nRight, 0);
        EXPECT_EQ(lv[k].m_nBufferSize, 0u);
        EXPECT_EQ(lv[k].m_nStride, 4);  // kept
    }
    EXPECT_NE(lv[2].m_pData, nullptr);
}

TEST(CubicShift, WeightsAndOffsetSplit) {
    struct Case {
        float t;
        int w[4];
    } cases[] = {{0.5f, {-256, 2304, 2304, -256}}, {0.25f, {-224, 3360, 1120, -160}},
                 {0.75f, {-160, 1120, 3360, -224}}, {0.1f, {-116, 3851, 428, -67}}, {0.f, {0, 4096, 0, 0}},
                 {1.f, {0, 0, 4096, 0}}};
    for (const Case& c : cases) {
        const CubicWeightsQ12 w = MakeCubicWeights(c.t);
        for (int k = 0; k < 4; ++k) EXPECT_EQ(w.w[k], c.w[k]) << "t " << c.t << " tap " << k;
    }
    struct Split {
        float d;
        int base;
        float t;
    } splits[] = {{-0.25f, -2, 0.75f}, {1.5f, 0, 0.5f}, {-1.f, -2, 0.f}, {-1e-9f, -2, 1.f}, {2.f, 1, 0.f}};
    for (const Split& s : splits) {
        int b = 0;
        float t = 0;
        SplitCubicOffset(s.d, &b, &t);
        EXPECT_EQ(b, s.base) << s.d;
        EXPECT_EQ(t, s.t) << s.d;
    }
}

TEST(CubicShift, RowExamples) {
    const int w = 6, h = 3;
    std::vector<uint8_t> b(w * h), ob(w * h);
    std::vector<int16_t> s(w * h), os(w * h);
    const uint8_t rb[6] = {0, 0, 0, 255, 255, 255};
    const int16_t rs[6] = {0, 0, 0, 16320, 16320, 16320};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            b[y * w + x] = rb[x];
            s[y * w + x] = rs[x];
        }
    // Shifting by half a pixel places a 0 to 255 step between two taps of every output near it.
    ASSERT_TRUE(SubPixelShiftBytePlane(b.data(), ob.data(), w, h, 0.5f, 0.f));
    ASSERT_TRUE(SubPixelShiftShortImage(s.data(), os.data(), 1, w, h, 0.5f, 0.f));
    // At x = 2 the row sum is (2304 - 256) * 255 = 522240, and 522240 >> 12 truncates 127.5 to
    // 127; the later column pass on equal rows keeps 127.
    const uint8_t eb[6] = {0, 0, 127, 255, 255, 255};
    // At x = 1 the row sum -256 * 16320 / 4096 gives -1020, and the column pass then computes
    // (-1020 * 4096 + 2048) / 4096, which truncates -1019.5 to -1019.
    const int16_t es[6] = {0, -1019, 8160, 17340, 16320, 16320};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(ob[y * w + x], eb[x]);
            EXPECT_EQ(os[y * w + x], es[x]);
        }
    // Horizontal pass alone keeps -1020.
    int16_t hp[6];
    int bx = 0;
    float tx = 0;
    SplitCubicOffset(0.5f, &bx, &tx);
    // Row pass alone, with the same split of 0.5 (base -1, fraction 0.5).
    CubicInterpolateRowsShort(rs, hp, bx, MakeCubicWeights(tx), 1, 6);
    EXPECT_EQ(hp[1], -1020);
}

TEST(CubicShift, IntegerOffsetsEqualTheIntegerShift) {
    const int w = 9, h = 7;
    const std::vector<uint8_t> src = RandomBytes(w * h * 2, 4);
    std::vector<uint8_t> a(w * h * 2), b(w * h * 2);
    // The cubic shift accepts -(size - 2) to size - 3, one step narrower on each side than the
    // integer shift, because its taps reach from -1 to +2.
    for (int dy = -(h - 2); dy <= h - 3; ++dy)
        for (int dx = -(w - 2); dx <= w - 3; ++dx) {
            // A whole offset has fraction 0, so weights {0, 4096, 0, 0} pick one sample and must
            // reproduce the integer shift.
            ASSERT_TRUE(SubPixelShiftByteImage(src.data(), a.data(), 2, w, h, (float)dx, (float)dy));
            ShiftByteImage(src.data(), b.data(), 2, w, h, dx, dy);
            ASSERT_EQ(a, b) << dx << "," << dy;
            ASSERT_TRUE(SubPixelShiftBytePlane(src.data(), a.data(), w, h, (float)dx, (float)dy));
            ShiftBytePlane(src.data(), b.data(), w, h, dx, dy);
            ASSERT_EQ(0, std::memcmp(a.data(), b.data(), w * h));
        }
    // Negative 16-bit and 32-bit samples move one step toward zero in the vertical pass.
    const int16_t s16[9] = {-1020, -1, 5, -1020, -1, 5, -1020, -1, 5};
    int16_t o16[9];
    // Even at zero offset the column pass adds 2048 before truncating: -1020 becomes -1019 and -1
    // becomes 0, while 5 stays 5.
    ASSERT_TRUE(SubPixelShiftShortImage(s16, o16, 1, 3, 3, 0.f, 0.f));
    EXPECT_EQ(o16[0], -1019);
    EXPECT_EQ(o16[1], 0);
    EXPECT_EQ(o16[2], 5);
    const int32_t s32[9] = {-1020, -1, 5, -1020, -1, 5, -1020, -1, 5};
    int32_t o32[9];
    ASSERT_TRUE(SubPixelShiftIntImage(s32, o32, 1, 3, 3, 0.f, 0.f));
    EXPECT_EQ(o32[0], -1019);
    EXPECT_EQ(o32[1], 0);
}

// Exact cubic Lagrange weights of the four taps -1..2 at fraction t.
void LagrangeWeights(double t, double* c) {
    c[0] = -t * (t - 1) * (t - 2) / 6;
    c[1] = (t + 1) * (t - 1) * (t - 2) / 2;
    c[2] = -(t + 1) * t * (t - 2) / 2;
    c[3] = (t + 1) * t * (t - 1) / 6;
}

// Double-precision separable interpolation at the same taps, with mirrored indices, using the
// given weights of the columns and of the rows.
double Interpolate(const std::vector<int32_t>& v, int w, int h, int x, int y, double dx, double dy, const double* cx,
                   const double* cy) {
    // Tap i reads column x + floor(dx) - 1 + i, the same four taps the kernels use.
    const int fx = (int)std::floor(dx), fy = (int)std::floor(dy);
    double s = 0;
    for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i)
            s += cx[i] * cy[j] * v[MirrorIndex(y + fy - 1 + j, h) * w + MirrorIndex(x + fx - 1 + i, w)];
    return s;
}

TEST(CubicShift, IntSamplesFollowTheLagrangeReference) {
    const int w = 11, h = 8;
    std::mt19937 g(5);
    std::vector<int32_t> v(w * h), o(w * h);
    for (auto& s : v) s = (int32_t)(g() % 200001) - 100000;
    const float offs[][2] = {{0.3f, -0.7f}, {-2.25f, 1.5f}, {4.9f, -5.1f}, {-8.5f, 4.2f}};
    for (const auto& d : offs) {
        // Q12 weights: taps -1, 1 and 2 are the exact weights times 4096 truncated toward zero
        // (less than one unit off), tap 0 takes the rest so that they sum to 4096.
        double exact[2][4], quant[2][4];
        for (int a = 0; a < 2; ++a) {
            // The fraction is taken in double, so it matches what the kernel derives from the
            // float offset.
            const double t = (double)d[a] - std::floor((double)d[a]);
            LagrangeWeights(t, exact[a]);
            const CubicWeightsQ12 q = MakeCubicWeights((float)t);
            EXPECT_EQ(q.w[0] + q.w[1] + q.w[2] + q.w[3], 4096);
            // Weight indices 0, 2 and 3 are the taps -1, 1 and 2 named above; index 1 is the
            // remainder.
            for (int i : {0, 2, 3}) {
                const double e = 4096.0 * exact[a][i];
                EXPECT_LE(std::fabs((double)q.w[i]), std::fabs(e) + 1e-3) << t << " tap " << i;
                EXPECT_LT(std::fabs(e - q.w[i]), 1.0 + 1e-3) << t << " tap " << i;
            }
            for (int i = 0; i < 4; ++i) quant[a][i] = q.w[i] / 4096.0;
        }
        // Offsets include -8.5 on an 11-wide image: floor -9 is exactly the lowest allowed, -(w -
        // 2).
        ASSERT_TRUE(SubPixelShiftIntImage(v.data(), o.data(), 1, w, h, d[0], d[1]));
        const int fx = (int)std::floor(d[0]), fy = (int)std::floor(d[1]);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // With the Q12 weights the only errors are the two roundings: the column pass
                // divides toward zero (less than 1 off, carried through row weights whose
                // magnitudes sum to at most 1.25), and the row pass adds 2048 before dividing
                // toward zero (half a unit off for positive sums, less than 1 for negative
                // ones): at most 2.25 in all.
                const double withQ = Interpolate(v, w, h, x, y, d[0], d[1], quant[0], quant[1]);
                EXPECT_LE(std::fabs(o[y * w + x] - withQ), 2.25) << x << "," << y;
                // Against the exact weights, each product weight is off by |cx cy - qx qy|; with
                // samples up to 100000 that alone reaches dozens of units, so the bound is that
                // sum over the 16 taps plus the two roundings.
                double bound = 2.25;
                for (int j = 0; j < 4; ++j)
                    for (int i = 0; i < 4; ++i)
                        bound += std::fabs(exact[0][i] * exact[1][j] - quant[0][i] * quant[1][j]) *
                                 std::abs(v[MirrorIndex(y + fy - 1 + j, h) * w + MirrorIndex(x + fx - 1 + i, w)]);
                const double withExact = Interpolate(v, w, h, x, y, d[0], d[1], exact[0], exact[1]);
                EXPECT_LE(std::fabs(o[y * w + x] - withExact), bound) << x << "," << y;
            }
    }
}

TEST(CubicShift, BlendOfGivenRowSets) {
    const uint8_t r0[3] = {0, 100, 255}, r1[3] = {0, 100, 255}, r2[3] = {255, 100, 0}, r3[3] = {255, 100, 0};
    uint8_t out[3];
    const CubicWeightsQ12 w = MakeCubicWeights(0.5f);
    CubicBlendRowsByte(CubicRowSet{{r0, r1, r2, r3}}, out, w, 3, 1);
    // Only rows 2 and 3 differ in column 0, so (2304 - 256) * 255 + 2048 = 524288 and 524288 >> 12
    // = 128.
    EXPECT_EQ(out[0], 128);  // (-256*0 + 2304*0 + 2304*255 - 256*255 + 2048) >> 12
    EXPECT_EQ(out[1], 100);
    EXPECT_EQ(out[2], 128);
}

TEST(CubicShift, ConstantImagesStayConstant) {
    const int w = 6, h = 5;
    std::vector<uint8_t> c(w * h, 200), o(w * h);
    // Any weight set summing to 4096 maps c to c in the row pass, and (c * 4096 + 2048) >> 12 = c
    // in the column pass.
    for (float dx : {-3.9f, -0.5f, 0.f, 0.37f, 2.99f})
        for (float dy : {-2.9f, 0.61f, 1.99f}) {
            ASSERT_TRUE(SubPixelShiftBytePlane(c.data(), o.data(), w, h, dx, dy));
            EXPECT_EQ(c, o);
        }
}

TEST(CubicShift, GrayWrapperInPlaceAndRefusals) {
    CGrayImage src, copy, out;
    FillGray(src, 10, 8, 6);
    src.m_nLeft = 1;
    src.m_nRight = 9;
    src.m_nTop = 2;
    src.m_nBottom = 7;
    ASSERT_TRUE(copy.Allocate(10, 8, 1));
    std::memcpy(copy.m_pData, src.m_pData, 80);
    copy.m_nLeft = 1;
    copy.m_nRight = 9;
    copy.m_nTop = 2;
    copy.m_nBottom = 7;
    // The source region is columns 1 to 8 and rows 2 to 6, so the output is 8 x 5.
    ASSERT_TRUE(SubPixelShiftGrayImage(&src, &out, 1.25f, -0.5f));
    EXPECT_EQ(out.m_nWidth, 8);
    EXPECT_EQ(out.m_nHeight, 5);
    // In place, the result is written into the region through the unchanged stride of 10.
    ASSERT_TRUE(SubPixelShiftGrayImage(&copy, &copy, 1.25f, -0.5f));
    for (int y = 0; y < 5; ++y)
        EXPECT_EQ(0, std::memcmp(copy.m_pData + (y + 2) * 10 + 1, out.m_pData + y * 8, 8)) << y;
    EXPECT_EQ(copy.m_pData[0], src.m_pData[0]);  // outside the region: unchanged

    // Refusals leave the destination untouched.
    const uint8_t before = out.m_pData[0];
    // The region is 8 wide, so the largest first-tap floor allowed is 8 - 3 = 5.
    EXPECT_FALSE(SubPixelShiftGrayImage(&src, &out, 6.0f, 0.f));   // floor 6 > w - 3 = 5
    EXPECT_FALSE(SubPixelShiftGrayImage(&src, &out, -6.5f, 0.f));  // floor -7 < -(w - 2)
    EXPECT_FALSE(SubPixelShiftGrayImage(&src, &out, 0.f, NAN));
    // -6 is exactly -(8 - 2), the lowest allowed floor.
    EXPECT_TRUE(SubPixelShiftGrayImage(&src, &out, -6.0f, 2.5f));
    CGrayImage thin;
    FillGray(thin, 2, 5, 7);
    const uint8_t b2 = out.m_pData[0];
    // For a width of 2 the allowed range -(w - 2) = 0 to w - 3 = -1 is empty, so even a zero
    // offset fails.
    EXPECT_FALSE(SubPixelShiftGrayImage(&thin, &out, 0.f, 0.f));
    CGrayImage three;
    ASSERT_TRUE(three.Allocate(5, 5, 3));
    EXPECT_FALSE(SubPixelShiftGrayImage(&three, &out, 0.f, 0.f));
    EXPECT_EQ(out.m_pData[0], b2);
    (void)before;
}

TEST(CubicShift, YuvWrapperOddSizesAndInPlace) {
    // Odd sizes round chroma down to 6 x 4 pairs, 12 bytes per row.
    const int w = 13, h = 9;  // chroma 6 x 4
    CYUV420Image a, b, out;
    ASSERT_TRUE(a.AllocateSemiPlanar(w, h));
    ASSERT_TRUE(b.AllocateSemiPlanar(w, h));
    const std::vector<uint8_t> v = RandomBytes((size_t)w * h * 3 / 2, 8);
    std::memcpy(a.m_pData, v.data(), v.size());
    std::memcpy(b.m_pData, v.data(), v.size());
    ASSERT_TRUE(SubPixelShiftYUV420Image(&a, &out, 1.5f, -0.75f));
    EXPECT_EQ(out.m_nRight, w);
    // The in-place call must match the call into a separate image, for luma and for every chroma
    // row.
    ASSERT_TRUE(SubPixelShiftYUV420Image(&b, &b, 1.5f, -0.75f));
    EXPECT_EQ(0, std::memcmp(out.m_pY, b.m_pY, (size_t)w * h));
    for (int y = 0; y < h / 2; ++y)
        EXPECT_EQ(0, std::memcmp(out.m_pUV + y * out.m_nUVStride, b.m_pUV + y * b.m_nUVStride, 12));

    // Luma equals the plane kernel; chroma the 2-channel kernel at half the offset.
    std::vector<uint8_t> ly((size_t)w * h);
    ASSERT_TRUE(SubPixelShiftBytePlane(v.data(), ly.data(), w, h, 1.5f, -0.75f));
    EXPECT_EQ(0, std::memcmp(ly.data(), out.m_pY, ly.size()));
    std::vector<uint8_t> cin(12 * 4), cout(12 * 4);
    // The test reads chroma rows at a stride of w = 13 bytes from the start of the UV block.
    for (int y = 0; y < 4; ++y) std::memcpy(&cin[y * 12], v.data() + w * h + y * w, 12);
    // Chroma is half resolution, so the offsets 1.5 and -0.75 become 0.75 and -0.375 on two
    // interleaved channels.
    ASSERT_TRUE(SubPixelShiftByteImage(cin.data(), cout.data(), 2, 6, 4, 0.75f, -0.375f));
    for (int y = 0; y < 4; ++y) EXPECT_EQ(0, std::memcmp(&cout[y * 12], out.m_pUV + y * w, 12)) << y;

    a.m_nChromaLayout = 2;
    // A chroma layout value of 2 is refused.
    EXPECT_FALSE(SubPixelShiftYUV420Image(&a, &out, 0.5f, 0.5f));
}

TEST(CubicShift, CloseToOpenCvCubicWarpOnAPhoto) {
    cv::Mat bgr = xlqtest::LoadDemoGray("ev0");
    ASSERT_FALSE(bgr.empty()) << "demo bracket frame missing under " << XLQ_DEMO_BRACKET_DIR;
    cv::Mat gray;
    // Blurring first keeps the comparison about interpolation rather than about how two kernels
    // treat sharp detail.
    cv::GaussianBlur(bgr(cv::Rect(0, 0, 320, 240)), gray, cv::Size(5, 5), 1.2);  // smooth content
    const float dx = 2.3f, dy = -1.6f;
    std::vector<uint8_t> out(320 * 240);
    ASSERT_TRUE(SubPixelShiftBytePlane(gray.data, out.data(), 320, 240, dx, dy));
    cv::Mat ref;
    const cv::Mat M = (cv::Mat_<double>(2, 3) << 1, 0, dx, 0, 1, dy);
    // With WARP_INVERSE_MAP, output (x, y) samples the source at (x + dx, y + dy), the same
    // direction the shift uses, and the border mode matches its mirroring.
    cv::warpAffine(gray, ref, M, gray.size(), cv::INTER_CUBIC | cv::WARP_INVERSE_MAP, cv::BORDER_REFLECT_101);
    double sum = 0;
    int worst = 0;
    for (int i = 0; i < 320 * 240; ++i) {
        const int d = std::abs((int)out[i] - (int)ref.data[i]);
        sum += d;
        worst = std::max(worst, d);
    }
    // Both are cubic but with different kernels, so only a small mean and a bounded worst case are
    // required.
    EXPECT_LT(sum / (320 * 240), 1.0);  // different cubic kernels: close, not equal
    EXPECT_LT(worst, 24);
}

}  // namespace
