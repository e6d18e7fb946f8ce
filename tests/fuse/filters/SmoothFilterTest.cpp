/*
 * Checks CSmoothFilter5x5's 5x5 smoothing drivers, and the row and combine kernels under them,
 * against expected values built in the test itself. NaiveSmooth is the reference: a direct 25-tap
 * weighted sum with a chosen column clamp and a caller-supplied row mapping. The ft helpers move
 * pixels between cv::Mat and the filter's image types, and wrap calls in ft::WithTeam with team
 * sizes from 1 to 4. The tests cover bit-exact rounding, in-place runs, region border rules,
 * carrying of division remainders across columns and rows, the per-thread row split of the
 * dithered gray driver, and output preparation and refusal cases.
 */
#include <gtest/gtest.h>

#include <omp.h>

#include <functional>
#include <opencv2/imgproc.hpp>

#include "FilterTestUtil.h"
#include "fuse/filters/SmoothFilter5x5.h"

namespace {

typedef CBasicImageArray<unsigned char> Img;

// Naive 5x5 reference: weighted sums over the region's columns (edge columns repeated) and the
// rows rowOf(r - 2 .. r + 2) of the matrix, rounded half up after the division.
cv::Mat NaiveSmooth(const cv::Mat& src, int x0, int w, int h, const std::function<int(int)>& rowOf, bool flat) {
    const int d = src.channels();
    // The non-flat weights 1 4 6 4 1 sum to 16, so the 2D weights sum to 256 and shift is 8. The
    // flat weights 1 2 2 2 1 sum to 8, giving 64 and shift 6.
    const int k[5] = {1, flat ? 2 : 4, flat ? 2 : 6, flat ? 2 : 4, 1};
    const int shift = flat ? 6 : 8;
    const bool s16 = src.depth() == CV_16S;
    cv::Mat out(h, w, src.type());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int j = 0; j < d; ++j) {
                int64_t s = 0;
                for (int a = 0; a < 5; ++a)
                    for (int b = 0; b < 5; ++b) {
                        // Columns are clamped inside the region, not the image, and then offset by
                        // x0. For x = 0, b = 0, x - 2 = -2 clamps to 0 and reads column x0, so the
                        // region's edge columns repeat.
                        const int xx = x0 + std::min(std::max(x - 2 + b, 0), w - 1);
                        // Rows go through the caller's mapping, so each test chooses whether rows
                        // outside the region come from the image or repeat the region's edge rows.
                        const int yy = rowOf(y - 2 + a);
                        const int v = s16 ? src.ptr<int16_t>(yy)[xx * d + j] : src.ptr<uint8_t>(yy)[xx * d + j];
                        s += (int64_t)k[a] * k[b] * v;
                    }
                // Adds half the divisor before shifting, so ties round up. On negative sums the
                // shift floors: -129 gives -1 and -128 gives 0.
                const int64_t q = (s + (1 << (shift - 1))) >> shift;
                // The weights sum to 1 << shift, so q stays inside the source type's range. For
                // example, 255 * 256 + 128 shifts to 255, so neither cast wraps.
                if (s16)
                    out.ptr<int16_t>(y)[x * d + j] = (int16_t)q;
                else
                    out.ptr<uint8_t>(y)[x * d + j] = (uint8_t)q;
            }
    return out;
}

// Replicates a full image's first and last rows. With h = 5, y = -2 maps to 0 and y = 6 maps to 4.
std::function<int(int)> Clamped(int h) {
    return [h](int y) { return std::min(std::max(y, 0), h - 1); };
}

// The common signature of the byte drivers: input, output and a flag that the table-driven test
// always passes as false.
typedef bool (CSmoothFilter5x5::*ByteDriver)(const Img*, Img*, bool);

// flat selects the reference kernel, inPlace adds a run with the output equal to the input, and
// maxChannels is the highest channel count tried.
struct ByteDriverCase {
    const char* name;
    ByteDriver op;
    bool flat;
    bool inPlace;
    int maxChannels;
};
// SmoothImage_opt is checked only out of place because it refuses to run in place (see
// OutputPreparationAndRefusals).
const ByteDriverCase kByteDrivers[] = {
    {"SmoothImage_opt", &CSmoothFilter5x5::SmoothImage_opt, false, false, 4},
    {"SmoothGrayImage_opt", &CSmoothFilter5x5::SmoothGrayImage_opt, false, true, 1},
    {"SmoothByteImage", &CSmoothFilter5x5::SmoothByteImage, false, true, 3},
    {"SmoothByteImage_opt", &CSmoothFilter5x5::SmoothByteImage_opt, false, true, 4},
    {"SmoothGrayImageFlat_opt", &CSmoothFilter5x5::SmoothGrayImageFlat_opt, true, true, 4},
};

// Each driver, each channel count up to its maximum, and six sizes down to 1x1 must equal the
// reference exactly under team sizes 1 to 4. The seed is bumped for every driver, channel and size
// combination, so each one gets different pixels.
TEST(SmoothFilter5x5, ByteDriversRoundLikeTheReferenceForAnyTeam) {
    CSmoothFilter5x5 f;
    const cv::Size sizes[] = {{1, 1}, {3, 2}, {4, 5}, {7, 3}, {16, 9}, {33, 17}};
    uint32_t seed = 40;
    for (const auto& c : kByteDrivers)
        for (int d = 1; d <= c.maxChannels; ++d)
            for (const cv::Size& s : sizes) {
                const cv::Mat src = ft::RandomMat(s.height, s.width, CV_8UC(d), ++seed);
                const cv::Mat ref = NaiveSmooth(src, 0, s.width, s.height, Clamped(s.height), c.flat);
                cv::Mat first;
                for (int team : {1, 2, 3, 4}) {
                    Img in, out;
                    // The input is refilled from src for each team, because the in-place pass
                    // below overwrites it.
                    ft::FromMat(src, in);
                    ft::WithTeam(team, [&] { ASSERT_TRUE((f.*c.op)(&in, &out, false)) << c.name; });
                    const cv::Mat got = ft::ToMat(out, CV_8UC(d));
                    EXPECT_TRUE(ft::MatEq(got, ref)) << c.name << " d " << d << " " << s.width << "x" << s.height;
                    if (c.inPlace) {
                        // Runs after the out-of-place pass, which still needed the original pixels
                        // in `in`.
                        ft::WithTeam(team, [&] { ASSERT_TRUE((f.*c.op)(&in, &in, false)); });
                        EXPECT_TRUE(ft::MatEq(ft::ToMat(in, CV_8UC(d)), ref)) << c.name << " in place";
                    }
                }
            }
}

// With sigma 0 and a 5-tap size, OpenCV uses its fixed binomial kernel. An exact match therefore
// ties the gray driver to a library result with the same replicated border.
TEST(SmoothFilter5x5, GrayDriverMatchesOpenCvGaussianBlur) {
    CSmoothFilter5x5 f;
    const cv::Mat src = ft::RandomMat(61, 83, CV_8UC1, 5);
    cv::Mat ref;
    cv::GaussianBlur(src, ref, {5, 5}, 0, 0, cv::BORDER_REPLICATE);
    Img in, out;
    ft::FromMat(src, in);
    ASSERT_TRUE(f.SmoothGrayImage_opt(&in, &out, false));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), ref));
}

TEST(SmoothFilter5x5, ShortDriversRoundLikeTheReference) {
    CSmoothFilter5x5 f;
    for (int d = 1; d <= 3; ++d) {
        // The values span the whole int16 range, so negative sums and their floor rounding are
        // exercised.
        const cv::Mat src = ft::RandomMat(13, 21, CV_16SC(d), 60 + d, -32768, 32768);
        const cv::Mat ref = NaiveSmooth(src, 0, 21, 13, Clamped(13), false);
        for (int team : {1, 2, 3, 4}) {
            CMultiChannelImage in, a, b;
            ft::FromMat(src, in);
            ft::WithTeam(team, [&] {
                ASSERT_TRUE(f.SmoothShortImage(&in, &a, false));
                // Both 16-bit drivers run under the same team and must give the same reference
                // result.
                ASSERT_TRUE(f.SmoothMultiChannelImage_opt(&in, &b, false));
            });
            EXPECT_TRUE(ft::MatEq(ft::ToMat(a, CV_16SC(d)), ref));
            EXPECT_TRUE(ft::MatEq(ft::ToMat(b, CV_16SC(d)), ref));
            // The test pins the range fields that SmoothShortImage sets on its output.
            EXPECT_EQ(a.m_nMaxValue, 255);
            EXPECT_EQ(a.m_nBitDepth, 8);
            // The in-place check runs outside ft::WithTeam.
            ASSERT_TRUE(f.SmoothMultiChannelImage_opt(&in, &in, false));
            EXPECT_TRUE(ft::MatEq(ft::ToMat(in, CV_16SC(d)), ref));
        }
    }
}

TEST(SmoothFilter5x5, RowMappingOfRegionsBelowTheFirstRow) {
    CSmoothFilter5x5 f;
    const cv::Mat full = ft::RandomMat(20, 30, CV_8UC1, 77);
    // Region: columns 4 .. 24, rows 3 .. 17 (rows exist above and below it).
    const int x0 = 4, y0 = 3, w = 21, h = 15;
    Img in;
    ft::FromMat(full, in);
    // Right and bottom are one past the region, so the region is 21 columns by 15 rows inside a
    // 30x20 image.
    in.m_nLeft = x0;
    in.m_nTop = y0;
    in.m_nRight = x0 + w;
    in.m_nBottom = y0 + h;
    Img a, b;
    ASSERT_TRUE(f.SmoothGrayImage_opt(&in, &a, false));
    ASSERT_TRUE(f.SmoothByteImage(&in, &b, false));
    // Image-relative: rows above and below the region come from the image.
    const cv::Mat refImage = NaiveSmooth(full, x0, w, h, [&](int y) { return std::min(std::max(y0 + y, 0), 19); }, false);
    // Region-relative: the region's first and last rows repeat.
    const cv::Mat refRegion = NaiveSmooth(full, x0, w, h, [&](int y) { return y0 + std::min(std::max(y, 0), h - 1); },
                                          false);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(a, CV_8UC1), refImage));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(b, CV_8UC1), refRegion));
    // The drivers that add the region's top to a row clamped into the image height stay inside
    // the image even near its bottom.
    Img c;
    // Moves the region down to the image bottom, giving 17 rows (3..19).
    in.m_nBottom = 20;
    ASSERT_TRUE(f.SmoothByteImage_opt(&in, &c, false));
    // The row is clamped to 0..19, y0 is added, and the result is clamped again. Region row 18
    // becomes 3 + 18 = 21, which is clamped to 19; region row -2 reads row 3.
    const cv::Mat refTop = NaiveSmooth(full, x0, w, 17,
                                       [&](int y) { return std::min(y0 + std::min(std::max(y, 0), 19), 19); }, false);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(c, CV_8UC1), refTop));
}

TEST(SmoothFilter5x5, RowKernelValues) {
    CSmoothFilter5x5 f;
    // A single 1 at column 0 of a replicated border: output 0 takes weights 1 + 4 + 6 = 11 from
    // the clamped taps, output 1 takes 1 + 4 = 5, and output 2 takes 1.
    uint8_t row[6] = {1, 0, 0, 0, 0, 0};
    int16_t out[6];
    f.FilterRowByte_NEON(row, out, 6, 1);
    const int16_t e1[6] = {11, 5, 1, 0, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(out[i], e1[i]);
    // An impulse in the middle returns the unnormalised row kernel itself.
    uint8_t mid[7] = {0, 0, 0, 1, 0, 0, 0};
    int16_t o7[7];
    FilterGrayRowByte(mid, o7, 7);
    const int16_t e2[7] = {0, 1, 4, 6, 4, 1, 0};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(o7[i], e2[i]);
    uint8_t p[4] = {10, 20, 30, 40};
    int16_t o4[4];
    int16_t o4s[4 * 5];
    // This form writes each result five int16 apart, so only every fifth element of o4s is read
    // back.
    f.FilterRowByte(p, o4s, 4, 5, 1);
    FilterInterleavedRowByte(p, o4, 4, 1);
    // Column 0 weights image columns 0, 1, 2 by 11, 4, 1. Column 1 weights them by 5, 6, 4, 1,
    // where 5 = 1 + 4 from the two taps clamped to column 0.
    const int16_t e3[4] = {11 * 10 + 4 * 20 + 30, 5 * 10 + 6 * 20 + 4 * 30 + 40, 10 + 4 * 20 + 6 * 30 + 5 * 40,
                           20 + 4 * 30 + 11 * 40};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(o4[i], e3[i]);
        EXPECT_EQ(o4s[i * 5], e3[i]);
    }
    // Three-channel 16-bit row: the step form and the contiguous form agree.
    const cv::Mat r = ft::RandomMat(1, 16, CV_16SC3, 3, -32768, 32768);
    // 16 pixels times 3 channels gives 48 int32 sums per form.
    int32_t a[48], b[48];
    f.FilterRowShort(r.ptr<int16_t>(0), a, 16, 3, 3);
    f.FilterRowShort_NEON(r.ptr<int16_t>(0), b, 16, 3);
    for (int i = 0; i < 48; ++i) EXPECT_EQ(a[i], b[i]);
}

// Five ring rows whose column sums are all `sum` (only the centre row non-zero, weight 6).
struct Ring {
    std::vector<int16_t> rows[5];
    // These pointers into the row vectors stay valid only while the rows keep their buffers, so
    // the tests change rows element by element.
    const int16_t* ptr[5];
    Ring(int n, int centreValue) {
        for (int k = 0; k < 5; ++k) {
            rows[k].assign((size_t)n, 0);
            ptr[k] = rows[k].data();
        }
        for (int i = 0; i < n; ++i) rows[2][(size_t)i] = (int16_t)centreValue;
    }
};

TEST(SmoothFilter5x5, CombineKernelsCarryRemainders) {
    CSmoothFilter5x5 f;
    // 6 * 3456 = 20736 = 256 * 81: add 128 via the outer rows (1 + 1 = 2 per ... weight 1 each).
    Ring ring(20, 3456);
    for (int i = 0; i < 20; ++i) ring.rows[0][(size_t)i] = 128;  // S = 256 * 81 + 128
    int32_t carry[3] = {0, 0, 0};
    uint8_t out[20];
    // With the flag false, (20864 + 128) >> 8 = 82 in every column, and the carry is not used.
    f.CombineRowsToByte(ring.ptr, out, carry, 20, 1, 1, false);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], 82);
    // Column 0: T = 20864 gives 81 and leaves 128. Column 1: T = 20992 = 82 * 256 gives 82 and
    // leaves 0. The pattern repeats, and after 20 columns the carry is 0.
    f.CombineRowsToByte(ring.ptr, out, carry, 20, 1, 1, true);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(out[i], i % 2 == 0 ? 81 : 82) << i;
    carry[0] = 0;
    // The rounded form rounds the first 16 of 20 columns half up and carries only over the last 4.
    // These alternate 81, 82 and end with carry 0.
    f.CombineRowsToByteRounded(ring.ptr, out, carry, 20, 1, true);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], 82);
    EXPECT_EQ(out[16], 81);
    EXPECT_EQ(out[17], 82);
    EXPECT_EQ(out[18], 81);
    EXPECT_EQ(out[19], 82);
    EXPECT_EQ(carry[0], 0);
    // Flat window: S = 64 * v + 32 with W * D = 3 gives v, v + 1, v and leaves 32.
    Ring flat(3, 0);
    for (int i = 0; i < 3; ++i) {
        // The outer row has weight 1, so S = 608. Column 0 gives 9 and leaves 32, column 1 reaches
        // 640 and gives 10 and leaves 0, and column 2 gives 9 and leaves 32.
        flat.rows[0][(size_t)i] = 64 * 9 + 32;
    }
    carry[0] = 0;
    f.CombineRowsFlatToByteRounded(flat.ptr, out, carry, 3, 1, true);
    EXPECT_EQ(out[0], 9);
    EXPECT_EQ(out[1], 10);
    EXPECT_EQ(out[2], 9);
    EXPECT_EQ(carry[0], 32);
    // Interleaved: D = 3, W = 10: pixels 8 and 9 carry, each channel with its own carry.
    Ring il(30, 3456);
    for (int i = 0; i < 30; ++i) il.rows[0][(size_t)i] = 128;
    int32_t c3[3] = {0, 0, 0};
    uint8_t o30[30];
    // The first 8 pixels (24 values) are rounded to 82. Pixels 8 and 9 carry per channel, giving
    // 81 then 82 and a final carry of 0 for each channel.
    CombineInterleavedRowsToByte(il.ptr, o30, c3, 10, 3, true);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(o30[i], 82);
    for (int j = 0; j < 3; ++j) {
        EXPECT_EQ(o30[24 + j], 81);
        EXPECT_EQ(o30[27 + j], 82);
        EXPECT_EQ(c3[j], 0);
    }
    // D = 2: every pixel carries.
    int32_t c2[2] = {0, 0};
    // With 2 channels, only the first 20 values of the 30-wide rows are read, and every pixel
    // takes the carry path.
    CombineInterleavedRowsToByte(il.ptr, o30, c2, 10, 2, true);
    EXPECT_EQ(o30[0], 81);
    EXPECT_EQ(o30[2], 82);
    // Flag clear: carries untouched.
    int32_t keep[3] = {77, 77, 77};
    // Seeds the carries with 77 to show that a call with the flag false does not write them.
    f.CombineRowsToByte(ring.ptr, out, keep, 20, 1, 1, false);
    EXPECT_EQ(keep[0], 77);
}

TEST(SmoothFilter5x5, ShortCombineRoundsTowardMinusInfinity) {
    CSmoothFilter5x5 f;
    std::vector<int32_t> rows[5];
    const int32_t* p[5];
    for (int k = 0; k < 5; ++k) {
        rows[k].assign(3, 0);
        p[k] = rows[k].data();
    }
    // Only the weight-1 outer row is non-zero, so the sums are exactly -129, -128 and -1.
    rows[0] = {-129, -128, -1};
    int32_t carry[3] = {0, 0, 0};
    int16_t out[3];
    f.CombineRowsToShort(p, out, carry, 3, 1, 1, false);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(out[1], 0);
    // floor(-129 / 256) = -1 and -129 - (-256) = 127, so the carry stays in 0..255 even for
    // negative sums.
    f.CombineRowsToShort(p, out, carry, 1, 1, 1, true);  // T = -129
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(carry[0], 127);
    carry[0] = 0;
    rows[0][0] = -1;
    // -1 floors to -1 and leaves 255.
    f.CombineRowsToShort(p, out, carry, 1, 1, 1, true);
    EXPECT_EQ(out[0], -1);
    EXPECT_EQ(carry[0], 255);
}

TEST(SmoothFilter5x5, CarriedCombineConservesTheSum) {
    CSmoothFilter5x5 f;
    // Values below 4081 keep each weighted sum at most 4080 * 16 = 65280 = 255 * 256. Even with a
    // carry up to 255 the output stays at most 255, so no clamping loses any of the sum.
    const cv::Mat r = ft::RandomMat(5, 50, CV_16SC1, 9, 0, 4081);
    const int16_t* p[5];
    for (int k = 0; k < 5; ++k) p[k] = r.ptr<int16_t>(k);
    int32_t carry[1] = {0};
    uint8_t out[50];
    f.CombineRowsToByte(p, out, carry, 50, 1, 1, true);
    int64_t sumS = 0, sumOut = 0;
    for (int i = 0; i < 50; ++i) {
        sumS += p[0][i] + 4 * p[1][i] + 6 * p[2][i] + 4 * p[3][i] + p[4][i];
        sumOut += out[i];
    }
    // Every unit of the weighted sums either appears as 256 per output level or is left in the
    // final carry.
    EXPECT_EQ(256 * sumOut + carry[0], sumS);
}

TEST(SmoothFilter5x5, DitheredGrayDriverOnlyChangesTailColumns) {
    CSmoothFilter5x5 f;
    // 640 columns differ nowhere, and 642 columns may differ only in columns 640 and 641.
    for (int w : {640, 642}) {
        const cv::Mat src = ft::RandomMat(9, w, CV_8UC1, 3 + w);
        Img in, a, b;
        ft::FromMat(src, in);
        ASSERT_TRUE(f.SmoothGrayImage_opt(&in, &a, false));
        ASSERT_TRUE(f.SmoothGrayImage_opt(&in, &b, true));
        const cv::Mat ma = ft::ToMat(a, CV_8UC1), mb = ft::ToMat(b, CV_8UC1);
        EXPECT_TRUE(ft::MatEq(ma.colRange(0, 640), mb.colRange(0, 640))) << w;
    }
}

TEST(SmoothFilter5x5, DitheredGrayDriverSplitsRowsOverOneThreadPerProcessor) {
    // Out of place the gray driver runs P = omp_get_num_procs() threads whatever the caller's
    // team. Naive reference: rows split statically into P blocks (the first H mod P one row
    // longer); columns 0..7 rounded half up; tail columns 8..12 carry the remainder T mod 256
    // from column to column and row to row, restarting at 0 at each block's first row.
    const int w = 13, h = 37, P = omp_get_num_procs();
    const cv::Mat src = ft::RandomMat(h, w, CV_8UC1, 71);
    cv::Mat want(h, w, CV_8UC1);
    const int k[5] = {1, 4, 6, 4, 1};
    int first = 0;
    for (int t = 0; t < P; ++t) {
        // A static split: with h = 37 and P = 4, the blocks have 10, 9, 9 and 9 rows.
        const int count = h / P + (t < h % P ? 1 : 0);
        // The carry restarts at each block's first row, because each thread starts its own chain.
        int32_t carry = 0;
        for (int y = first; y < first + count; ++y)
            for (int x = 0; x < w; ++x) {
                int32_t s = 0;
                for (int a = 0; a < 5; ++a)
                    for (int b = 0; b < 5; ++b)
                        s += k[a] * k[b] *
                             src.at<uint8_t>(std::min(std::max(y - 2 + a, 0), h - 1), std::min(std::max(x - 2 + b, 0), w - 1));
                if (x < 8) {
                    want.at<uint8_t>(y, x) = (uint8_t)((s + 128) >> 8);
                } else {
                    const int32_t T = s + carry;
                    // The carry can push T past 255 * 256, so the byte is clamped, as the driver
                    // does.
                    want.at<uint8_t>(y, x) = (uint8_t)std::min(255, T >> 8);
                    carry = T & 255;
                }
            }
        first += count;
    }
    CSmoothFilter5x5 f;
    // Team sizes 1 and 4 must give the same result because the driver picks its own thread count.
    for (int team : {1, 4}) {
        Img in, out;
        ft::FromMat(src, in);
        ft::WithTeam(team, [&] { ASSERT_TRUE(f.SmoothGrayImage_opt(&in, &out, true)); });
        EXPECT_TRUE(ft::MatEq(ft::ToMat(out, CV_8UC1), want)) << "team " << team << ", " << P << " processors";
    }
}

TEST(SmoothFilter5x5, OutputPreparationAndRefusals) {
    CSmoothFilter5x5 f;
    const cv::Mat src = ft::RandomMat(6, 9, CV_8UC1, 1);
    Img in;
    ft::FromMat(src, in);
    // SmoothImage_opt does not smooth in place.
    EXPECT_FALSE(f.SmoothImage_opt(&in, &in, false));
    // A matching output keeps its position inside a larger buffer.
    Img framed;
    // The output is a 9x6 region inside a larger buffer filled with 3.
    ft::FromMatAsRoi(cv::Mat(6, 9, CV_8UC1, cv::Scalar(3)), framed, 1, 2, 1, 1, 3);
    ASSERT_TRUE(f.SmoothGrayImage_opt(&in, &framed, false));
    // The stride of 11 survives the call, so the driver writes into the existing framed region
    // instead of reshaping the output.
    EXPECT_EQ(framed.m_nStride, 11);
    EXPECT_EQ(framed.m_pData[0], 3);
    EXPECT_TRUE(ft::MatEq(ft::ToMat(framed, CV_8UC1), NaiveSmooth(src, 0, 9, 6, Clamped(6), false)));
    // Four channels are more than the serial drivers handle.
    Img four, out;
    ft::FromMat(ft::RandomMat(4, 4, CV_8UC4, 2), four);
    // Four channels go past the three that SmoothByteImage handles, which matches maxChannels in
    // kByteDrivers.
    EXPECT_FALSE(f.SmoothByteImage(&four, &out, false));
}

}  // namespace
