// Integer 8x8 DCT: exact worked cases, round trip, and agreement with a floating-point DCT.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <opencv2/core.hpp>
#include <random>

#include "fuse/numerics/Dct8x8.h"

namespace {

using Block = std::array<int32_t, 64>;

Block RandomBlock(std::mt19937& rng, int lo = 0, int hi = 255)
{
    std::uniform_int_distribution<int> d(lo, hi);
    Block b;
    for (int32_t& v : b) {
        v = d(rng);
    }
    return b;
}

cv::Mat ToMat(const Block& b)
{
    cv::Mat m(8, 8, CV_64F);
    for (int i = 0; i < 64; ++i) {
        m.at<double>(i / 8, i % 8) = b[i];
    }
    return m;
}

TEST(IntegerDct8x8, FlatBlocks)
{
    for (int v : {0, 1, 17, 128, 254, 255}) {
        SCOPED_TRACE(v);
        Block in;
        in.fill(v);
        Block coef, out;
        DCT8x8(in.data(), coef.data());
        EXPECT_EQ(coef[0], 64 * v);
        for (int i = 1; i < 64; ++i) {
            EXPECT_EQ(coef[i], 0) << i;
        }
        IDCT8x8(coef.data(), out.data());
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(out[i], v) << i;
        }
    }
}

// Every sample comes back exactly or one less (the inverse's rounding term leans downward).
TEST(IntegerDct8x8, RoundTripIsExactOrOneLess)
{
    std::mt19937 rng(71);
    int oneLess = 0;
    for (int trial = 0; trial < 2000; ++trial) {
        const Block in = RandomBlock(rng);
        Block coef, out;
        DCT8x8(in.data(), coef.data());
        IDCT8x8(coef.data(), out.data());
        for (int i = 0; i < 64; ++i) {
            const int d = out[i] - in[i];
            ASSERT_TRUE(d == 0 || d == -1) << "trial " << trial << " element " << i << " diff " << d;
            oneLess += (d == -1) ? 1 : 0;
        }
    }
    EXPECT_GT(oneLess, 0);
}

// 8 times the orthonormal DCT, within the integer method's rounding.
TEST(IntegerDct8x8, ForwardMatchesFloatingPoint)
{
    std::mt19937 rng(73);
    double worst = 0.0;
    for (int trial = 0; trial < 500; ++trial) {
        const Block in = RandomBlock(rng);
        Block coef;
        DCT8x8(in.data(), coef.data());
        cv::Mat ref;
        cv::dct(ToMat(in), ref);
        for (int i = 0; i < 64; ++i) {
            worst = std::max(worst, std::fabs(coef[i] - 8.0 * ref.at<double>(i / 8, i % 8)));
        }
    }
    EXPECT_LE(worst, 1.5);
}

// The inverse against the floating-point inverse of coefficients / 8, clamped to 0..255: the
// integer result is the truncated one, never above by more than a rounding step.
TEST(IntegerDct8x8, InverseMatchesFloatingPoint)
{
    std::mt19937 rng(79);
    for (int trial = 0; trial < 500; ++trial) {
        // Coefficients of real blocks plus some perturbation, so the inverse sees general input.
        const Block in = RandomBlock(rng);
        Block coef;
        DCT8x8(in.data(), coef.data());
        std::uniform_int_distribution<int> noise(-40, 40);
        for (int i = 1; i < 64; ++i) {
            coef[i] += noise(rng);
        }
        Block out;
        IDCT8x8(coef.data(), out.data());
        cv::Mat c(8, 8, CV_64F), ref;
        for (int i = 0; i < 64; ++i) {
            c.at<double>(i / 8, i % 8) = coef[i] / 8.0;
        }
        cv::idct(c, ref);
        for (int i = 0; i < 64; ++i) {
            const double r = std::min(255.0, std::max(0.0, ref.at<double>(i / 8, i % 8)));
            const double d = out[i] - r;
            EXPECT_GT(d, -1.0) << "trial " << trial << " element " << i;
            EXPECT_LE(d, 0.25) << "trial " << trial << " element " << i;
        }
    }
}

TEST(IntegerDct8x8, InverseEdgeCases)
{
    struct Case {
        const char* name;
        int dc;
        int expect;
    } cases[] = {
        {"negative DC", -500, 0},   // clamped to 0
        {"large DC", 64 * 300, 255}, // clamped to 255
        {"DC 64*100", 64 * 100, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Block coef{};
        coef[0] = c.dc;
        Block out;
        IDCT8x8(coef.data(), out.data());
        for (int i = 0; i < 64; ++i) {
            EXPECT_EQ(out[i], c.expect);
        }
    }
}

// Columns that hold only their row-0 term take the first pass's shortcut. A block whose first
// row alone is set is separable: every output row equals the one-dimensional inverse of that
// row, so all eight output rows must agree, and they must agree with the floating-point inverse.
TEST(IntegerDct8x8, RowZeroOnlyColumnsTakeShortcut)
{
    std::mt19937 rng(83);
    std::uniform_int_distribution<int> d(-200, 200);
    for (int trial = 0; trial < 200; ++trial) {
        Block coef{};
        coef[0] = 64 * 128;
        for (int j = 1; j < 8; ++j) {
            coef[j] = d(rng);
        }
        Block out;
        IDCT8x8(coef.data(), out.data());
        for (int r = 1; r < 8; ++r) {
            for (int j = 0; j < 8; ++j) {
                EXPECT_EQ(out[8 * r + j], out[j]);
            }
        }
        cv::Mat c = cv::Mat::zeros(8, 8, CV_64F), ref;
        for (int j = 0; j < 8; ++j) {
            c.at<double>(0, j) = coef[j] / 8.0;
        }
        cv::idct(c, ref);
        for (int j = 0; j < 8; ++j) {
            const double r = std::min(255.0, std::max(0.0, ref.at<double>(0, j)));
            EXPECT_GT(out[j] - r, -1.0);
            EXPECT_LE(out[j] - r, 0.25);
        }
    }
}

TEST(IntegerDct8x8, OutputMayBeTheInput)
{
    std::mt19937 rng(89);
    const Block in = RandomBlock(rng);
    Block coef, out;
    DCT8x8(in.data(), coef.data());
    IDCT8x8(coef.data(), out.data());
    Block inPlace = in;
    DCT8x8(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, coef);
    IDCT8x8(inPlace.data(), inPlace.data());
    EXPECT_EQ(inPlace, out);
}

// Values far outside the sample range must not overflow (the sanitizer run checks the
// arithmetic): the forward transform keeps the exact sum in its DC term, and the inverse
// clamps to the side the exact inverse lies on instead of wrapping around.
TEST(IntegerDct8x8, ExtremeInputsAreSafe)
{
    Block in;
    for (int i = 0; i < 64; ++i) {
        in[i] = (i % 2 == 0) ? INT32_MAX : INT32_MIN;
    }
    Block coef;
    DCT8x8(in.data(), coef.data());
    EXPECT_EQ(coef[0], -32);  // 32 x (2^31 - 1) + 32 x (-2^31)

    // The same values taken as coefficients: the exact inverse, 1/8 of the orthonormal one.
    Block out;
    IDCT8x8(in.data(), out.data());
    cv::Mat ref;
    cv::idct(ToMat(in), ref);
    ref /= 8.0;
    double largest = 0.0;
    for (int i = 0; i < 64; ++i) {
        largest = std::max(largest, std::fabs(ref.at<double>(i / 8, i % 8)));
    }
    // Samples whose exact value lies clearly outside 0..255 (beyond the fixed-point error).
    const double margin = 1e-3 * largest;
    int checked = 0;
    for (int i = 0; i < 64; ++i) {
        const double r = ref.at<double>(i / 8, i % 8);
        if (r > 255.0 + margin) {
            EXPECT_EQ(out[i], 255) << i;
            ++checked;
        } else if (r < -margin) {
            EXPECT_EQ(out[i], 0) << i;
            ++checked;
        }
    }
    EXPECT_GE(checked, 32);
}

}  // namespace
