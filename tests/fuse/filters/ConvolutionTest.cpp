/*
 * Checks the separable convolution drivers and the 3x3 min/max filters against naive references
 * written here and against OpenCV. NaiveNineTap and NaiveBinomial rebuild each output pixel
 * directly from its taps. A row-mapping callable decides which source row a region-relative row
 * index reads, so the same reference covers whole images and regions. Tests of the lower-level row
 * and column passes feed hand-built rows and check values traced from the arithmetic: clamping to
 * 16 or 8 bits, rounding, carried remainders and divisors. Driver tests also run calls in place
 * and under several OpenMP team sizes, and expect the same bytes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "FilterTestUtil.h"
#include "fuse/filters/Convolution.h"
#include "fuse/filters/MinMaxFilter3x3.h"

namespace {

typedef CBasicImageArray<unsigned char> Img;

enum Form { kCarry, kRound };

// Naive nine-tap reference: row pass (shift, clamp to 16 bits) at every needed row, then the
// column pass with the given form, carries per channel in raster order.
cv::Mat NaiveNineTap(const cv::Mat& src, const ConvKernel9& rk, int rs, const ConvKernel9& ck, int cs, int r,
                     Form form, const std::function<int(int)>& rowOf, int h) {
    const int w = src.cols, n = src.channels();
    // One row-pass value: taps past either end repeat the edge pixel, the sum is shifted right by
    // rs with floor rounding and no carry, then held to 0..65535, so negative weights give 0 and
    // large sums saturate.
    auto rowPass = [&](int y, int x, int ch) {
        int64_t s = 0;
        for (int j = 0; j <= 2 * r; ++j) {
            const int xx = std::min(std::max(x - r + j, 0), w - 1);
            s += (int64_t)rk.w[j] * src.ptr<uint8_t>(rowOf(y))[xx * n + ch];
        }
        s >>= rs;
        return (int64_t)std::min<int64_t>(std::max<int64_t>(s, 0), 65535);
    };
    cv::Mat out(h, w, src.type());
    // One remainder per channel, never reset, so remainders flow across x and across row ends in
    // raster order; three slots cover up to three channels.
    int64_t carry[3] = {0, 0, 0};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < n; ++ch) {
                int64_t s = 0;
                // Taps above row 0 reuse row 0 of the output space; taps below go through rowOf,
                // which maps or clamps them into the source.
                for (int k = 0; k <= 2 * r; ++k) s += (int64_t)ck.w[k] * rowPass(std::max(y - r + k, 0), x, ch);
                int64_t q;
                if (form == kCarry) {
                    // Carry form: the remainder of each division is added to the next sum of the
                    // same channel. With s = 21 and cs = 1, d = 21 gives q = 10 and carry 1; the
                    // next d = 22 gives q = 11 and carry 0.
                    const int64_t d = s + carry[ch];
                    q = d >> cs;
                    carry[ch] = d - (q << cs);
                } else {
                    // Round form adds half the divisor first: s = 100, cs = 3 gives (100 + 4) >> 3
                    // = 13; with cs = 0 nothing is added.
                    q = (s + (cs > 0 ? (1 << (cs - 1)) : 0)) >> cs;
                }
                out.ptr<uint8_t>(y)[x * n + ch] = (uint8_t)std::min<int64_t>(std::max<int64_t>(q, 0), 255);
            }
    return out;
}

TEST(Convolution, NineTapDriversFollowTheReference) {
    // Weight sums 8, 16 and 8 match shifts 3, 4 and 3; the ramp sums to 45 against a shift of 6.
    // k0 with radius 0 scales by 3/2 per pass, so 255 becomes 382 after the row pass and 1146 >> 1
    // = 573 before the final clamp to 255.
    const ConvKernel9 k161 = {{1, 6, 1}}, k14641 = {{1, 4, 6, 4, 1}}, k12221 = {{1, 2, 2, 2, 1}},
                      ramp = {{1, 2, 3, 4, 5, 6, 7, 8, 9}}, k0 = {{3}};
    struct Case {
        const ConvKernel9* k;
        int shift, radius;
        Form form;
        int channels;
    } cases[] = {{&k161, 3, 1, kCarry, 1},  {&k14641, 4, 2, kCarry, 1}, {&k12221, 3, 2, kRound, 3},
                 {&ramp, 6, 4, kRound, 2},  {&ramp, 6, 4, kCarry, 1},  {&k0, 1, 0, kCarry, 1},
                 {&k12221, 3, 2, kCarry, 3}};
    // The seed is bumped before each use, so every case gets its own random image.
    uint32_t seed = 3;
    for (const Case& c : cases) {
        const cv::Mat src = ft::RandomMat(11, 17, CV_8UC(c.channels), ++seed);
        // The same kernel and shift serve both passes; rowOf clamps taps below the 11-row image to
        // its last row, 10.
        const cv::Mat ref = NaiveNineTap(src, *c.k, c.shift, *c.k, c.shift, c.radius, c.form,
                                         [](int y) { return std::min(y, 10); }, 11);
        Img in, out;
        ft::FromMat(src, in);
        bool ok;
        // Rounded cases go through the rounding driver for any channel count, three-channel carry
        // cases through the RGB driver, and one-channel carry cases through the plain byte driver.
        if (c.form == kRound) {
            ok = ConvolveSeparableByteRound(&in, &out, c.k, c.shift, c.k, c.shift, c.radius);
        } else if (c.channels == 3) {
            CRGBYUVImage rgb;
            // Set beforehand so that the check after the call shows the RGB driver clears it.
            rgb.m_bYUV = true;
            ok = ConvolveSeparableRGB(&in, &rgb, c.k, c.shift, c.k, c.shift, c.radius);
            EXPECT_FALSE(rgb.m_bYUV);
            EXPECT_TRUE(ft::MatEq(ft::ToMat(rgb, CV_8UC3), ref));
            // The RGB case writes into a different image type and skips the in-place check below.
            continue;
        } else {
            ok = ConvolveSeparableByte(&in, &out, c.k, c.shift, c.k, c.shift, c.radius);
        }
        ASSERT_TRUE(ok);
        EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC(c.channels)), ref)) << c.radius << " " << c.form;
        // In place gives the same image.
        ASSERT_TRUE(c.form == kRound ? ConvolveSeparableByteRound(&in, &in, c.k, c.shift, c.k, c.shift, c.radius)
                                     : ConvolveSeparableByte(&in, &in, c.k, c.shift, c.k, c.shift, c.radius));
        EXPECT_TRUE(ft::MatEq(ft::ToMat(in, CV_8UC(c.channels)), ref));
    }
}

TEST(Convolution, ConstantImagesStayConstant) {
    const ConvKernel9 k161 = {{1, 6, 1}}, k14641 = {{1, 4, 6, 4, 1}}, k12221 = {{1, 2, 2, 2, 1}};
    const cv::Mat src(9, 12, CV_8UC1, cv::Scalar(93));
    Img in, a, b, c;
    ft::FromMat(src, in);
    // With weights summing to 2^shift, each pass maps the constant onto itself: 8 * 93 = 744 and
    // 744 >> 3 = 93, leaving no remainder to carry.
    ASSERT_TRUE(ConvolveSeparableByte(&in, &a, &k161, 3, &k161, 3, 1));
    ASSERT_TRUE(ConvolveSeparableByte(&in, &b, &k14641, 4, &k14641, 4, 2));
    ASSERT_TRUE(ConvolveSeparableShort(&in, &c, &k12221, 3, &k12221, 3, 2));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(a, CV_8UC1), src));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(b, CV_8UC1), src));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(c, CV_8UC1), src));
}

TEST(Convolution, RegionRowsBelowTheRegionComeFromTheImage) {
    const ConvKernel9 k = {{1, 2, 2, 2, 1}};
    const cv::Mat full = ft::RandomMat(12, 15, CV_8UC1, 9);
    // A one-row region at row 4 and a region reaching the image's last row.
    for (int top : {4, 9}) {
        const int h = top == 4 ? 1 : 3;
        Img in, out;
        ft::FromMat(full, in);
        in.m_nTop = top;
        in.m_nBottom = top + h;
        ASSERT_TRUE(ConvolveSeparableByteRound(&in, &out, &k, 3, &k, 3, 2));
        // For top 4 and h 1, output row 0 takes taps from region rows -2..2. The reference clamps
        // -2 and -1 to region row 0, which is image row 4, and reads rows 1 and 2 as image rows 5
        // and 6 below the region. For top 9 and h 3, the region ends at row 11, and rowOf clamps
        // later taps to 11.
        const cv::Mat ref =
            NaiveNineTap(full, k, 3, k, 3, 2, kRound, [&](int y) { return std::min(top + y, 11); }, h);
        EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), ref)) << top;
    }
}

TEST(Convolution, RowKernelWeightsAndClamps) {
    const ConvKernel9 ramp = {{1, 2, 3, 4, 5, 6, 7, 8, 9}};
    uint8_t row[20];
    for (int i = 0; i < 20; ++i) row[i] = (uint8_t)(10 * i);
    uint16_t out[20];
    // Radius 4 with shift 0 leaves each output as the raw weighted sum.
    ConvolveRowToUShort(row, out, 20, 1, &ramp, 0, 4, 1);
    // Interior pixel 10: sum (j + 1) * 10 (6 + j).
    int expect = 0;
    // Taps j = 0..8 of pixel 10 sit at x = 6 + j with value 10 * (6 + j); the sum is 10 * 510 =
    // 5100.
    for (int j = 0; j < 9; ++j) expect += (j + 1) * 10 * (6 + j);
    EXPECT_EQ(out[10], expect);
    const ConvKernel9 neg = {{-5}}, big = {{300}};
    // -5 * 30 = -150 is below zero and held at 0.
    ConvolveRowToUShort(row, out, 20, 1, &neg, 0, 0, 1);
    EXPECT_EQ(out[3], 0);
    ConvolveRowToUShort(row, out, 20, 1, &big, 0, 0, 1);
    // 300 * 190 = 57000 fits in 16 bits, as does 300 * 10 = 3000 at pixel 1.
    EXPECT_EQ(out[19], 57000);
    EXPECT_EQ(out[1], 3000);
    const ConvKernel9 huge = {{400}};
    ConvolveRowToUShort(row, out, 20, 1, &huge, 0, 0, 1);
    // 400 * 190 = 76000 exceeds 65535 and saturates.
    EXPECT_EQ(out[19], 65535);
    // Width radius + 1: both ends use the repeated edge samples.
    uint8_t two[2] = {4, 8};
    const ConvKernel9 k3 = {{1, 1, 1}};
    ConvolveRowToUShort(two, out, 2, 1, &k3, 0, 1, 1);
    // out[0] = 4 + 4 + 8 with the left edge repeated; out[1] = 4 + 8 + 8 with the right edge
    // repeated.
    EXPECT_EQ(out[0], 16);
    EXPECT_EQ(out[1], 20);
}

TEST(Convolution, ColumnCarryAlternatesAndPersists) {
    const ConvKernel9 k = {{1}};
    std::vector<uint16_t> ones(4, 1);
    const uint16_t* rows[1] = {ones.data()};
    int32_t carry[1] = {0};
    uint8_t out[5];
    // Row step 0 repeats the same row: sums of 1 with shift 1 alternate 0, 1 down the rows.
    ConvolveColumnsToByte(rows, out, 5, 0, &k, 1, 0, 1, carry);
    const uint8_t e[5] = {0, 1, 0, 1, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], e[i]);
    // Five outputs leave remainders 1, 0, 1, 0, 1, so the last one stays in the array for the next
    // call.
    EXPECT_EQ(carry[0], 1);
    ConvolveColumnsToByte(rows, out, 1, 0, &k, 1, 0, 1, carry);
    // The next call adds that remainder: d = 2 gives 1 and returns the carry to 0.
    EXPECT_EQ(carry[0], 0);
    // The drivers carry along the raster: sums 2^s * 10 + 2^(s-1) alternate 10 and 11, also
    // across the row end.
    const ConvKernel9 k21 = {{21}};
    const cv::Mat src(2, 3, CV_8UC1, cv::Scalar(1));
    Img in, dst;
    ft::FromMat(src, in);
    // Row weight 21 with shift 0, then column weight 1 with shift 1, makes every sum 21. The 2 x 3
    // image yields 10, 11, 10 in row 0 and 11, 10, 11 in row 1, because the remainder left at the
    // end of row 0 starts row 1.
    ASSERT_TRUE(ConvolveSeparableByte(&in, &dst, &k21, 0, &(const ConvKernel9&)k, 1, 0));
    const uint8_t alt[6] = {10, 11, 10, 11, 10, 11};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(dst.m_pData[i], alt[i]);
    int32_t c = 0;
    // The stored remainder joins the next value: 21 >> 1 = 10 leaves 1, then 22 >> 1 = 11 leaves
    // 0.
    EXPECT_EQ(ShiftWithRemainder(21, &c, 1), 10);
    EXPECT_EQ(ShiftWithRemainder(21, &c, 1), 11);
    EXPECT_EQ(c, 0);
}

TEST(Convolution, DivisionForms) {
    const ConvKernel9 one = {{1}};
    std::vector<int16_t> row = {-20000, 100, 7};
    std::vector<int16_t> row2 = {-20000, 100, 7};
    const int16_t* rows[1] = {row.data()};
    int16_t out[3];
    // Weight 1 with 0 as the divisor argument: the expected output for -20000 is 0.
    ConvolveColumnsToShort(rows, out, 1, 0, &one, 0, 0, 3);
    EXPECT_EQ(out[0], 0);
    const ConvKernel9 two = {{2}};
    ConvolveColumnsToShort(rows, out, 1, 0, &two, 1, 0, 3);
    // Weight 2 gives -40000, outside 16 bits; the expected result is -32767, one above the int16
    // minimum.
    EXPECT_EQ(out[0], -32767);
    const ConvKernel9 k3 = {{1, 1, 1}};
    int16_t o3[3];
    // The three-sample row repeats -20000 on the left and 7 on the right, and each three-tap sum
    // is divided by 2.
    ConvolveRowShort(row2.data(), o3, 3, 1, &k3, 2, 1, 1);
    EXPECT_EQ(o3[0], (-20000 - 20000 + 100) / 2);
    EXPECT_EQ(o3[2], (100 + 7 + 7) / 2);
    // Whole 16-bit driver in place equals out of place.
    const cv::Mat src = ft::RandomMat(7, 9, CV_16SC2, 4, -3000, 3000);
    CMultiChannelImage a, b;
    ft::FromMat(src, a);
    ft::FromMat(src, b);
    CMultiChannelImage c;
    // The weights sum to 3, the value passed with each kernel, and the negative taps let
    // intermediate sums drop below zero.
    const ConvKernel9 k = {{1, -2, 5, -2, 1}};
    ASSERT_TRUE(ConvolveSeparableDivShort(&a, &c, &k, 3, &k, 3, 2));
    // In place on b must match the out-of-place result in c from the same data.
    ASSERT_TRUE(ConvolveSeparableDivShort(&b, &b, &k, 3, &k, 3, 2));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(b, CV_16SC2), ft::ToMat(c, CV_16SC2)));
}

TEST(Convolution, RoundedColumnPassWithoutShift) {
    const ConvKernel9 k = {{1, 1, 1}};
    std::vector<uint16_t> r0 = {100, 300}, r1 = {50, 0}, r2 = {7, 0};
    const uint16_t* rows[3] = {r0.data(), r1.data(), r2.data()};
    uint8_t out[2];
    // Shift 0: 100 + 50 + 7 = 157 passes unchanged with no rounding term, and 300 + 0 + 0
    // saturates to 255.
    ConvolveColumnsToByteRound(rows, out, 1, 0, &k, 0, 1, 2);
    EXPECT_EQ(out[0], 157);
    EXPECT_EQ(out[1], 255);
    // Shift 1: (157 + 1) >> 1 = 79.
    ConvolveColumnsToByteRound(rows, out, 1, 0, &k, 1, 1, 2);
    EXPECT_EQ(out[0], 79);
}

TEST(Convolution, ColumnPassesWithNegativeRadiusWriteZeros) {
    // No tap is summed: S = 0, so the rounded form gives (0 + 2^(shift-1)) >> shift = 0 and the
    // division form 0 / divisor = 0, for count x len outputs; nothing past them is written.
    const ConvKernel9 k = {{9, 9, 9}};
    std::vector<uint16_t> u = {500, 600, 700};
    std::vector<int16_t> v = {500, 600, 700};
    const uint16_t* urows[1] = {u.data()};
    const int16_t* vrows[1] = {v.data()};
    for (int shift : {0, 1, 5}) {
        std::vector<uint8_t> out(8, 0xAB);
        ConvolveColumnsToByteRound(urows, out.data(), 2, 0, &k, shift, -1, 3);
        EXPECT_EQ(out, std::vector<uint8_t>({0, 0, 0, 0, 0, 0, 0xAB, 0xAB})) << shift;
    }
    std::vector<int16_t> out16(8, 77);
    ConvolveColumnsToShort(vrows, out16.data(), 2, 0, &k, 3, -2, 3);
    EXPECT_EQ(out16, std::vector<int16_t>({0, 0, 0, 0, 0, 0, 77, 77}));
}

TEST(Convolution, DriversRefuseWhatTheyCannotWrite) {
    const ConvKernel9 k = {{1, 6, 1}};
    Img rgb, out;
    ft::FromMat(ft::RandomMat(4, 4, CV_8UC3, 1), rgb);
    // Each call must be refused: a three-channel image into the one-channel byte driver, a
    // one-channel image into the RGB driver, and a row shift of 40.
    EXPECT_FALSE(ConvolveSeparableByte(&rgb, &out, &k, 3, &k, 3, 1));
    Img gray;
    ft::FromMat(ft::RandomMat(4, 4, CV_8UC1, 1), gray);
    CRGBYUVImage rgbOut;
    EXPECT_FALSE(ConvolveSeparableRGB(&gray, &rgbOut, &k, 3, &k, 3, 1));
    EXPECT_FALSE(ConvolveSeparableByteRound(&gray, &out, &k, 40, &k, 3, 1));
}

// Naive 5x5 binomial with rounding over mapped rows.
cv::Mat NaiveBinomial(const cv::Mat& src, int x0, int w, int h, const std::function<int(int)>& rowOf) {
    // The 5x5 weights are products of 1, 4, 6, 4, 1 and total 256, so adding 128 and shifting by 8
    // rounds half up. Columns repeat the region's edge columns x0 and x0 + w - 1. Rows go through
    // rowOf, which receives indices from -2 up to h + 1.
    const int k[5] = {1, 4, 6, 4, 1};
    cv::Mat out(h, w, CV_8UC1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int s = 0;
            for (int a = 0; a < 5; ++a)
                for (int b = 0; b < 5; ++b)
                    s += k[a] * k[b] * src.at<uint8_t>(rowOf(y - 2 + a), x0 + std::min(std::max(x - 2 + b, 0), w - 1));
            out.at<uint8_t>(y, x) = (uint8_t)((s + 128) >> 8);
        }
    return out;
}

TEST(Convolution, FiveTapDriversMatchGaussianBlurForAnyTeam) {
    const ConvKernel5 bin = {{1, 4, 6, 4, 1}};
    // Sizes from 1 x 1 upward include images narrower and shorter than the five-tap window.
    for (const cv::Size s : {cv::Size(1, 1), cv::Size(3, 2), cv::Size(8, 5), cv::Size(11, 7), cv::Size(12, 3),
                             cv::Size(16, 9), cv::Size(67, 41)}) {
        const cv::Mat src = ft::RandomMat(s.height, s.width, CV_8UC1, s.area());
        cv::Mat ref;
        // The reference is OpenCV's 5x5 Gaussian with sigma 0 and replicated borders; shift 4 per
        // pass divides each pass by 16, 256 in all.
        cv::GaussianBlur(src, ref, {5, 5}, 0, 0, cv::BORDER_REPLICATE);
        for (int team : {1, 2, 3, 4}) {
            Img in, a, b;
            ft::FromMat(src, in);
            ft::WithTeam(team, [&] {
                // Both drivers run under each team size from 1 to 4 and must give the same bytes
                // every time.
                ASSERT_TRUE(ConvolveSeparable5TapByte_opt(&in, &a, &bin, 4, &bin, 4, 2));
                ASSERT_TRUE(ConvolveSeparable5TapGray_opt(&in, &b, &bin, 4, &bin, 4, 2));
            });
            EXPECT_TRUE(ft::MatEq(ft::ToMat(a, CV_8UC1), ref)) << s;
            EXPECT_TRUE(ft::MatEq(ft::ToMat(b, CV_8UC1), ref)) << s;
            ASSERT_TRUE(ConvolveSeparable5TapGray_opt(&in, &in, &bin, 4, &bin, 4, 2));
            EXPECT_TRUE(ft::MatEq(ft::ToMat(in, CV_8UC1), ref)) << s << " in place";
        }
    }
}

TEST(Convolution, FiveTapRowMappingOfRegions) {
    const ConvKernel5 bin = {{1, 4, 6, 4, 1}};
    const cv::Mat full = ft::RandomMat(20, 24, CV_8UC1, 12);
    // The region covers columns 3..19 and rows 5..19 of the 20 x 24 image; its bottom, y0 + h + 1
    // = 20, is the image height.
    const int x0 = 3, y0 = 5, w = 17, h = 14;  // ends at the image's last row
    Img in, a, b;
    ft::FromMat(full, in);
    in.m_nLeft = x0;
    in.m_nTop = y0;
    in.m_nRight = x0 + w;
    in.m_nBottom = y0 + h + 1;
    ASSERT_TRUE(ConvolveSeparable5TapByte_opt(&in, &a, &bin, 4, &bin, 4, 2));
    ASSERT_TRUE(ConvolveSeparable5TapGray_opt(&in, &b, &bin, 4, &bin, 4, 2));
    // For output row 0, the tap two rows up is region row -2. refRoi clamps it to region row 0,
    // which is image row 5, while refImg reads image row 3. The byte driver must match refRoi and
    // the gray driver refImg; both clamp below at row 19.
    const cv::Mat refRoi = NaiveBinomial(full, x0, w, h + 1, [&](int y) { return std::min(y0 + std::max(y, 0), 19); });
    const cv::Mat refImg = NaiveBinomial(full, x0, w, h + 1, [&](int y) { return std::min(std::max(y0 + y, 0), 19); });
    EXPECT_TRUE(ft::MatEq(ft::ToMat(a, CV_8UC1), refRoi));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(b, CV_8UC1), refImg));
    // A destination with the region's size keeps its position; another one is reshaped.
    Img framed;
    // The framed destination's region is 15 x 17, the source region's size, inside a 19 x 21
    // buffer filled with 5. The driver writes into it and keeps the stride 17 + 4 = 21.
    ft::FromMatAsRoi(cv::Mat(h + 1, w, CV_8UC1, cv::Scalar(5)), framed, 2, 2, 2, 2, 5);
    ASSERT_TRUE(ConvolveSeparable5TapGray_opt(&in, &framed, &bin, 4, &bin, 4, 2));
    EXPECT_EQ(framed.m_nStride, w + 4);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(framed, CV_8UC1), refImg));
}

TEST(Convolution, FiveTapColumnPassClampsAndCarries) {
    const ConvKernel5 k = {{0, 0, 1, 0, 0}}, neg = {{0, 0, -1, 0, 0}}, hot = {{2, 8, 12, 8, 2}};
    std::vector<int16_t> z(12, 0), c(12, 256 * 7 + 128), big(12, 4080);
    const int16_t* rows[5] = {z.data(), z.data(), c.data(), z.data(), z.data()};
    uint8_t out[12];
    int32_t carry[1] = {0};
    // Only the centre weight is 1, so each output sees 1920 = 7 * 256 + 128. The expected values
    // fit a division by 256 with a carried remainder: 7 leaves 128, then 2048 gives 8 and carry 0,
    // so twelve outputs end at carry 0.
    ConvolveColumn5TapByte(rows, out, carry, 12, &k, 1, true);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], i % 2 == 0 ? 7 : 8) << i;
    EXPECT_EQ(carry[0], 0);
    // -1920 clamps to 0; no carry array is passed and the last argument is false.
    ConvolveColumn5TapByte(rows, out, nullptr, 12, &neg, 1, false);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], 0);
    const int16_t* hotRows[5] = {big.data(), big.data(), big.data(), big.data(), big.data()};
    // 4080 is 16 * 255, the largest five-tap row sum of bytes; weights summing to 32 give 130560,
    // which clamps to 255.
    ConvolveColumn5TapByte(hotRows, out, nullptr, 12, &hot, 1, false);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(out[i], 255);
    // Row passes of width 11 and 12 follow the formula at every position.
    for (int w : {4, 11, 12}) {
        uint8_t s[12];
        for (int i = 0; i < w; ++i) s[i] = (uint8_t)(i * i * 3 + 1);
        int16_t o[12];
        const ConvKernel5 q = {{1, 4, 6, 0, 0}};
        // The expected value uses 1, 4, 6, 4, 1 although q ends in 0, 0, so the row pass is
        // expected to mirror the first three weights.
        ConvolveRow5TapByte(s, o, w, &q);
        for (int x = 0; x < w; ++x) {
            // Taps past either end repeat the edge sample.
            auto p = [&](int i) { return (int)s[std::min(std::max(i, 0), w - 1)]; };
            EXPECT_EQ(o[x], (int16_t)(p(x - 2) + p(x + 2) + 4 * (p(x - 1) + p(x + 1)) + 6 * p(x))) << w << " " << x;
        }
    }
}

TEST(MinMaxFilter3x3, MatchesOpenCvWithReplicatedBorders) {
    // The reference is a 3x3 rectangle with replicated borders, erode for min and dilate for max,
    // applied per channel for the colour image.
    const cv::Mat kernel = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
    for (const cv::Size s : {cv::Size(2, 1), cv::Size(2, 2), cv::Size(5, 3), cv::Size(31, 17)}) {
        const cv::Mat g = ft::RandomMat(s.height, s.width, CV_8UC1, s.area() + 1);
        const cv::Mat c = ft::RandomMat(s.height, s.width, CV_8UC3, s.area() + 2);
        cv::Mat e1, d1, e3, d3;
        cv::erode(g, e1, kernel, {-1, -1}, 1, cv::BORDER_REPLICATE);
        cv::dilate(g, d1, kernel, {-1, -1}, 1, cv::BORDER_REPLICATE);
        cv::erode(c, e3, kernel, {-1, -1}, 1, cv::BORDER_REPLICATE);
        cv::dilate(c, d3, kernel, {-1, -1}, 1, cv::BORDER_REPLICATE);
        Img ig, ic, o1;
        ft::FromMat(g, ig);
        ft::FromMat(c, ic);
        CRGBYUVImage o3;
        ASSERT_TRUE(MinFilter3x3Gray(&ig, &o1));
        EXPECT_TRUE(ft::MatEq(ft::ToMat(o1, CV_8UC1), e1));
        ASSERT_TRUE(MaxFilter3x3Gray(&ig, &o1));
        EXPECT_TRUE(ft::MatEq(ft::ToMat(o1, CV_8UC1), d1));
        ASSERT_TRUE(MinFilter3x3RGB(&ic, &o3));
        EXPECT_TRUE(ft::MatEq(ft::ToMat(o3, CV_8UC3), e3));
        ASSERT_TRUE(MaxFilter3x3RGB(&ic, &o3));
        EXPECT_TRUE(ft::MatEq(ft::ToMat(o3, CV_8UC3), d3));
        // In place on the gray input must give the erosion.
        ASSERT_TRUE(MinFilter3x3Gray(&ig, &ig));
        EXPECT_TRUE(ft::MatEq(ft::ToMat(ig, CV_8UC1), e1));
    }
}

TEST(MinMaxFilter3x3, RegionRowsAndRefusals) {
    const cv::Mat full = ft::RandomMat(6, 8, CV_8UC1, 13);
    Img in, out;
    ft::FromMat(full, in);
    in.m_nTop = 2;
    in.m_nBottom = 3;  // one row: combined with the row below it, never the row above
    ASSERT_TRUE(MinFilter3x3Gray(&in, &out));
    // The output is a single 8-pixel row, so m_pData[x] indexes it directly.
    for (int x = 0; x < 8; ++x) {
        int m = 255;
        for (int y : {2, 3})
            for (int dx = -1; dx <= 1; ++dx) m = std::min<int>(m, full.at<uint8_t>(y, std::min(std::max(x + dx, 0), 7)));
        EXPECT_EQ(out.m_pData[x], m);
    }
    Img rgb;
    ft::FromMat(ft::RandomMat(3, 3, CV_8UC3, 1), rgb);
    // The gray filter refuses a three-channel source.
    EXPECT_FALSE(MinFilter3x3Gray(&rgb, &out));
}

}  // namespace
