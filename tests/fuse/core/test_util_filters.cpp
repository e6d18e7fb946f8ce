// Small-window separable and median filters: OpenCV and naive references with replicated edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/core/SmallFilters.h"
#include "image_test_util.h"

namespace {

int ClampI(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Reference arithmetic: int32 sums (wrapping), truncating division, 0 for a zero divisor.
int32_t RefDiv(int64_t sum, int32_t d) {
    // The sum is cut to its low 32 bits, reproducing an int32 accumulator that wraps.
    const int32_t s = (int32_t)(uint32_t)(uint64_t)sum;
    if (d == 0) return 0;
    // Negating through unsigned avoids the overflow of INT32_MIN / -1, which is undefined in C++;
    // that case wraps back to INT32_MIN.
    if (d == -1) return (int32_t)(0u - (uint32_t)s);
    return s / d;
}
// Keeps the low 16 bits: 40000 becomes 40000 - 65536 = -25536.
int16_t Low16(int32_t v) { return (int16_t)(uint16_t)(v & 0xFFFF); }
// Saturates instead: 51000 becomes 32767.
int16_t Sat16(int32_t v) { return (int16_t)ClampI(v, -32768, 32767); }

std::vector<int32_t> RandomKernel(std::mt19937& rng, int r, int lo, int hi) {
    // 2r + 1 weights, each uniform in [lo, hi].
    std::vector<int32_t> k(2 * r + 1);
    for (auto& w : k) w = lo + (int)(rng() % (uint32_t)(hi - lo + 1));
    return k;
}

// Naive two-pass reference of the 8-bit separable filter over a w x h plane.
std::vector<uint8_t> RefSeparable8(const std::vector<uint8_t>& in, int w, int h, const std::vector<int32_t>& hk,
                                   int hd, const std::vector<int32_t>& vk, int vd) {
    // A kernel of 2r + 1 weights gives radius r.
    const int rx = (int)hk.size() / 2, ry = (int)vk.size() / 2;
    std::vector<int16_t> mid((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int64_t s = 0;
            // ClampI replicates the edge samples: at x 0 with radius 1 the left neighbour is
            // sample 0 again.
            for (int k = 0; k <= 2 * rx; ++k) s += (int64_t)hk[k] * in[(size_t)y * w + ClampI(x - rx + k, 0, w - 1)];
            // The row pass saturates to 16 bits before the column pass, unlike RefLine, which
            // keeps only the low 16 bits.
            mid[(size_t)y * w + x] = Sat16(RefDiv(s, hd));
        }
    std::vector<uint8_t> out((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int64_t s = 0;
            for (int k = 0; k <= 2 * ry; ++k) s += (int64_t)vk[k] * mid[(size_t)ClampI(y - ry + k, 0, h - 1) * w + x];
            // The final value is clamped to 0..255 after the column division.
            out[(size_t)y * w + x] = (uint8_t)ClampI(RefDiv(s, vd), 0, 255);
        }
    return out;
}

// A 16-bit image of w x h x dim placed at (1, 2) inside a larger buffer, random samples in [lo, hi].
void MakeRegion(CMultiChannelImage* img, int w, int h, int dim, int lo, int hi, uint32_t seed) {
    // Buffer margins: 1 column left, 2 right, 2 rows above and 2 below the region.
    ASSERT_TRUE(img->Allocate(w + 3, h + 4, dim));
    std::mt19937 rng(seed);
    for (int i = 0; i < (w + 3) * (h + 4) * dim; ++i)
        img->m_pData[i] = (int16_t)(lo + (int)(rng() % (uint32_t)(hi - lo + 1)));
    img->m_nLeft = 1, img->m_nTop = 2, img->m_nRight = 1 + w, img->m_nBottom = 2 + h;
    img->m_nWidth = w, img->m_nHeight = h;
}

// Channel ch of the ROI as a plain w x h array.
std::vector<int32_t> Plane(CMultiChannelImage& img, int ch) {
    std::vector<int32_t> p((size_t)img.m_nWidth * img.m_nHeight);
    for (int y = 0; y < img.m_nHeight; ++y)
        for (int x = 0; x < img.m_nWidth; ++x) p[(size_t)y * img.m_nWidth + x] = img.GetRow(y)[x * img.m_nDim + ch];
    return p;
}

enum Dir { kRows, kCols };

// 1-D convolution or median of a plane along rows or columns with replicated ends.
std::vector<int32_t> RefLine(const std::vector<int32_t>& p, int w, int h, Dir dir, int r,
                             const std::vector<int32_t>* kernel, int d) {
    std::vector<int32_t> out(p.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            std::vector<int32_t> win;
            // 2r + 1 samples along the pass direction with clamped coordinates; on a line shorter
            // than the window the end samples repeat several times.
            for (int k = -r; k <= r; ++k) {
                const int xx = dir == kRows ? ClampI(x + k, 0, w - 1) : x;
                const int yy = dir == kCols ? ClampI(y + k, 0, h - 1) : y;
                win.push_back(p[(size_t)yy * w + xx]);
            }
            int32_t v;
            if (kernel != nullptr) {
                int64_t s = 0;
                for (int k = 0; k <= 2 * r; ++k) s += (int64_t)(*kernel)[k] * win[k];
                // Weighted sums wrap to 32 bits, divide with truncation and keep the low 16 bits,
                // the arithmetic the 16-bit line passes are expected to follow.
                v = Low16(RefDiv(s, d));
            } else {
                // Rank r of 2r + 1 values is the middle one.
                std::nth_element(win.begin(), win.begin() + r, win.end());
                v = win[r];
            }
            out[(size_t)y * w + x] = v;
        }
    return out;
}

// Every other channel of the buffer unchanged, and channel ch of the ROI equal to want.
void ExpectChannel(CMultiChannelImage& img, const std::vector<int16_t>& before, int ch,
                   const std::vector<int32_t>& want) {
    // Walks the whole allocated buffer and every channel, using the stride rather than the region
    // width.
    const int W = img.m_nStride, dim = img.m_nDim;
    for (int by = 0; by < img.m_nAllocHeight; ++by)
        for (int bx = 0; bx < W; ++bx)
            for (int c = 0; c < dim; ++c) {
                const size_t i = ((size_t)by * W + bx) * dim + c;
                // Buffer coordinates shifted by the region's origin; negative or too large values
                // mark the margin.
                const int x = bx - img.m_nLeft, y = by - img.m_nTop;
                const bool inRoi = x >= 0 && x < img.m_nWidth && y >= 0 && y < img.m_nHeight;
                const int expect = (inRoi && c == ch) ? want[(size_t)y * img.m_nWidth + x] : before[i];
                ASSERT_EQ(img.m_pData[i], expect) << "buffer " << bx << "," << by << " ch " << c;
            }
}

std::vector<int16_t> Snapshot(CMultiChannelImage& img) {
    // Copies stride x allocated height x dim samples, the entire buffer with its margins.
    return std::vector<int16_t>(img.m_pData, img.m_pData + (size_t)img.m_nStride * img.m_nAllocHeight * img.m_nDim);
}

}  // namespace

TEST(UtilFilters, LinePassEdgeCases) {
    const int32_t box[3] = {1, 1, 1};
    const uint8_t line[3] = {0, 0, 9};
    int16_t out[3];
    // Box of radius 1 and divisor 3 over 0 0 9: the sums with replicated ends are 0, 9 and 18.
    FilterLineByteToShort(line, out, 3, box, 1, 3, 1);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(out[2], 6);  // the replicated 9 is read twice

    // Radius 0: k v / d, truncated toward zero; divisor 0 gives 0.
    const int16_t s[4] = {-7, 7, 100, -32768};
    int16_t o[4];
    const int32_t k3 = 3;
    // Radius 0, weight 3, divisor 2: -21 / 2 truncates to -10, and -32768 x 3 = -98304 halves to
    // -49152, whose low 16 bits give 16384.
    FilterLineShort(s, o, &k3, 0, 2, 4, 1, 1);
    EXPECT_EQ(o[0], -10);
    EXPECT_EQ(o[1], 10);
    EXPECT_EQ(o[2], 150);
    EXPECT_EQ(o[3], Low16(-98304 / 2));
    FilterLineShort(s, o, &k3, 0, 0, 4, 1, 1);
    for (int16_t v : o) EXPECT_EQ(v, 0);

    // A quotient of 40000 keeps its low 16 bits in the 16-bit passes.
    const int16_t big[1] = {20000};
    const int32_t two = 2;
    FilterLineShort(big, o, &two, 0, 1, 1, 1, 1);
    EXPECT_EQ(o[0], -25536);
    const int16_t* rows[1] = {big};
    // FilterAcrossRowsShort takes one pointer per row of the window, a single row for radius 0,
    // and keeps the low 16 bits in the same way.
    FilterAcrossRowsShort(rows, o, &two, 0, 1, 1, 1, 1);
    EXPECT_EQ(o[0], -25536);

    // Median of radius 1 on 5 1 9 3.
    const int16_t m[4] = {5, 1, 9, 3};
    // With replicated ends the windows are 5 5 1, 5 1 9, 1 9 3 and 9 3 3, whose middles are 5, 5,
    // 3 and 3.
    MedianFilterLineShort(m, o, 1, 4, 1, 1);
    EXPECT_EQ(o[0], 5);
    EXPECT_EQ(o[1], 5);
    EXPECT_EQ(o[2], 3);
    EXPECT_EQ(o[3], 3);

    // Invalid radii write nothing.
    o[0] = 99;
    testing::internal::CaptureStdout();
    // Radius 5 lies beyond the largest radius the tests use, 4, and -1 is below 0; o[0] shows that
    // neither call wrote.
    FilterLineShort(m, o, box, 5, 1, 4, 1, 1);
    MedianFilterLineShort(m, o, -1, 4, 1, 1);
    imgtest::CaptureEnd();
    EXPECT_EQ(o[0], 99);
}

TEST(UtilFilters, LinePassesWorkInPlaceOnLinesShorterThanTheWindow) {
    std::mt19937 rng(1);
    // n from 1 to 12 and r up to 4 include lines shorter than the 2r + 1 window.
    for (int n = 1; n <= 12; ++n)
        for (int r = 0; r <= 4; ++r) {
            std::vector<int32_t> p(n);
            for (auto& v : p) v = (int32_t)(rng() % 2001) - 1000;
            const std::vector<int32_t> k = RandomKernel(rng, r, -4, 4);
            const int d = 1 + (int)(rng() % 5);
            // Every other sample of the line (step 2), filtered in place.
            std::vector<int16_t> buf(2 * n, 77);
            for (int i = 0; i < n; ++i) buf[2 * i] = (int16_t)p[i];
            std::vector<int16_t> med = buf;
            // Input and output are the same buffer, yet the reference uses the unmodified line, so
            // the pass must not read samples it has already overwritten.
            FilterLineShort(buf.data(), buf.data(), k.data(), r, d, n, 2, 2);
            MedianFilterLineShort(med.data(), med.data(), r, n, 2, 2);
            const std::vector<int32_t> wantF = RefLine(p, n, 1, kRows, r, &k, d);
            const std::vector<int32_t> wantM = RefLine(p, n, 1, kRows, r, nullptr, 0);
            for (int i = 0; i < n; ++i) {
                ASSERT_EQ(buf[2 * i], wantF[i]) << n << " " << r << " " << i;
                ASSERT_EQ(med[2 * i], wantM[i]) << n << " " << r << " " << i;
                ASSERT_EQ(buf[2 * i + 1], 77);
            }
        }
}

TEST(UtilFilters, MedianOfValuesPicksTheMiddleRank) {
    std::mt19937 rng(2);
    // Sizes up to 82 with values in -25..24 give many ties; the expected value is the element of
    // rank n / 2, the upper middle for even n.
    for (int n = 1; n <= 82; ++n) {
        std::vector<int32_t> v(n);
        for (auto& x : v) x = (int32_t)(rng() % 50) - 25;  // many ties
        std::vector<int32_t> s = v;
        std::nth_element(s.begin(), s.begin() + n / 2, s.end());
        ASSERT_EQ(MedianOfValues(v.data(), n), s[n / 2]) << n;
    }
    int32_t v[83] = {0};
    v[0] = 5;
    testing::internal::CaptureStdout();
    // Counts of 0 and 83 both return 0, so 82 is the largest count given a real median here.
    EXPECT_EQ(MedianOfValues(v, 0), 0);
    EXPECT_EQ(MedianOfValues(v, 83), 0);
    imgtest::CaptureEnd();
}

TEST(UtilFilters, GraySeparableFilterMatchesOpenCvAndTheNaiveReference) {
    std::mt19937 rng(3);
    struct Size {
        int w, h;
    } sizes[] = {{37, 29}, {64, 9}, {5, 40}, {3, 2}, {1, 1}, {2, 7}};
    for (const Size& sz : sizes)
        for (int rx = 0; rx <= 4; ++rx)
            for (int ry = 0; ry <= 4; ++ry) {
                CGrayImage img;
                ASSERT_TRUE(img.Allocate(sz.w, sz.h, 1));
                // Each case reseeds the fill from rng, so every size and radius pair gets
                // different content.
                imgtest::FillRandom(&img, rng());
                const std::vector<uint8_t> in(img.m_pData, img.m_pData + sz.w * sz.h);
                const std::vector<int32_t> hk = RandomKernel(rng, rx, -3, 5);
                const std::vector<int32_t> vk = RandomKernel(rng, ry, -3, 5);
                const int vd = 1 + (int)(rng() % 40);
                // Row divisor 1 keeps the row sums exact: with weights -3..5 and at most 9 taps
                // they stay between -6885 and 11475, far inside 16 bits.
                ASSERT_TRUE(img.SeparableFilterGrayInPlace(hk.data(), rx, 1, vk.data(), ry, vd));

                // OpenCV correlates with the same kernels and replicated borders; the horizontal
                // sums stay far inside 16 bits with these weights, so only the final division differs.
                cv::Mat src(sz.h, sz.w, CV_8U, (void*)in.data()), acc;
                cv::Mat kx(1, 2 * rx + 1, CV_64F), ky(2 * ry + 1, 1, CV_64F);
                for (int k = 0; k <= 2 * rx; ++k) kx.at<double>(0, k) = hk[k];
                for (int k = 0; k <= 2 * ry; ++k) ky.at<double>(k, 0) = vk[k];
                // sepFilter2D correlates without flipping the kernels and replicates the border,
                // so only the final division is left to apply.
                cv::sepFilter2D(src, acc, CV_64F, kx, ky, cv::Point(-1, -1), 0, cv::BORDER_REPLICATE);
                for (int y = 0; y < sz.h; ++y)
                    for (int x = 0; x < sz.w; ++x) {
                        // Casting the double quotient truncates toward zero like integer division
                        // of the exact sum; the result is then clamped to a byte.
                        const int want = ClampI((int)(acc.at<double>(y, x) / vd), 0, 255);
                        ASSERT_EQ(img.GetRow(y)[x], want) << sz.w << "x" << sz.h << " r " << rx << "," << ry
                                                          << " at " << x << "," << y;
                    }

                // Divisors of every sign (and 0) in both passes against the naive reference.
                CGrayImage img2;
                ASSERT_TRUE(img2.Allocate(sz.w, sz.h, 1));
                memcpy(img2.m_pData, in.data(), in.size());
                // Divisors range over -4..4 with 0 included, and row weights up to 300 in size
                // push row sums past 16 bits, so saturation between passes is exercised.
                const int hd = (int)(rng() % 9) - 4, vd2 = (int)(rng() % 9) - 4;
                const std::vector<int32_t> hk2 = RandomKernel(rng, rx, -300, 300);
                ASSERT_TRUE(img2.SeparableFilterGrayInPlace(hk2.data(), rx, hd, vk.data(), ry, vd2));
                const std::vector<uint8_t> ref = RefSeparable8(in, sz.w, sz.h, hk2, hd, vk, vd2);
                ASSERT_EQ(0, memcmp(img2.m_pData, ref.data(), ref.size())) << sz.w << "x" << sz.h;
            }
}

TEST(UtilFilters, GraySeparableFilterSaturatesBetweenPassesAndClampsRadii) {
    CGrayImage img;
    ASSERT_TRUE(img.Allocate(3, 3, 1));
    memset(img.m_pData, 255, 9);
    const int32_t h200 = 200, v1 = 1;
    // 255 x 200 = 51000 saturates to 32767 in the row pass; 32767 / 200 = 163.
    ASSERT_TRUE(img.SeparableFilterGrayInPlace(&h200, 0, 1, &v1, 0, 200));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(img.m_pData[i], 163);

    // Radius 7 behaves as 4, -2 as 0.
    std::mt19937 rng(4);
    CGrayImage a, b;
    ASSERT_TRUE(a.Allocate(20, 15, 1));
    imgtest::FillRandom(&a, 9);
    ASSERT_TRUE(b.Allocate(20, 15, 1));
    memcpy(b.m_pData, a.m_pData, 300);
    // k9 holds the 9 weights of radius 4 and k1 the single weight of radius 0.
    const std::vector<int32_t> k9 = RandomKernel(rng, 4, 0, 3), k1 = {2};
    ASSERT_TRUE(a.SeparableFilterGrayInPlace(k9.data(), 7, 9, k1.data(), -2, 3));
    ASSERT_TRUE(b.SeparableFilterGrayInPlace(k9.data(), 4, 9, k1.data(), 0, 3));
    EXPECT_EQ(0, memcmp(a.m_pData, b.m_pData, 300));

    // A region of a larger buffer or a three-channel image is refused untouched.
    CGrayImage view;
    // view shares a's buffer but starts its region at column 2, which the gray filter refuses.
    view.SetExternal(a.m_pData, 20, 15, 1, 20);
    view.m_nLeft = 2, view.m_nWidth = 18;
    xlqtest::StdoutCapture capture1;
    EXPECT_FALSE(view.SeparableFilterGrayInPlace(k1.data(), 0, 1, k1.data(), 0, 1));
    CRGBYUVImage rgb;
    ASSERT_TRUE(rgb.Allocate(4, 4, 3));
    EXPECT_FALSE(rgb.SeparableFilterGrayInPlace(k1.data(), 0, 1, k1.data(), 0, 1));
    imgtest::CaptureEnd(capture1);
    // a still equals b, so neither refused call changed the shared buffer.
    EXPECT_EQ(0, memcmp(a.m_pData, b.m_pData, 300));
}

TEST(UtilFilters, ShortFiltersChangeOnlyTheirChannelOfTheRegion) {
    std::mt19937 rng(5);
    struct Size {
        int w, h;
    } sizes[] = {{23, 17}, {4, 30}, {30, 3}, {1, 1}, {2, 5}};
    for (const Size& sz : sizes)
        for (int r = 0; r <= 4; ++r)
            for (int ch = 0; ch < 3; ch += 2) {
                const std::vector<int32_t> k = RandomKernel(rng, r, -40, 40);
                // The second radius (r + 2) % 5 differs from the first, so the separable filter
                // mixes radii.
                const std::vector<int32_t> k2 = RandomKernel(rng, (r + 2) % 5, -40, 40);
                // d from -5 to 5 includes 0, which must give zeros, and negative divisors; d2
                // stays between 1 and 7.
                const int d = (int)(rng() % 11) - 5;
                const int d2 = 1 + (int)(rng() % 7);
                CMultiChannelImage img;
                MakeRegion(&img, sz.w, sz.h, 3, -32768, 32767, rng());
                const std::vector<int16_t> before = Snapshot(img);
                const std::vector<int32_t> p = Plane(img, ch);
                const int w = sz.w, h = sz.h;

                ASSERT_TRUE(img.FilterRowsInPlace(ch, k.data(), r, d));
                ExpectChannel(img, before, ch, RefLine(p, w, h, kRows, r, &k, d));

                // Restores the whole buffer, 2 bytes per sample, before the next filter.
                memcpy(img.m_pData, before.data(), before.size() * 2);
                ASSERT_TRUE(img.FilterColumnsInPlace(ch, k.data(), r, d));
                ExpectChannel(img, before, ch, RefLine(p, w, h, kCols, r, &k, d));

                memcpy(img.m_pData, before.data(), before.size() * 2);
                ASSERT_TRUE(img.SeparableFilterInPlace(ch, k.data(), r, d, k2.data(), (r + 2) % 5, d2));
                ExpectChannel(img, before, ch,
                              RefLine(RefLine(p, w, h, kRows, r, &k, d), w, h, kCols, (r + 2) % 5, &k2, d2));

                memcpy(img.m_pData, before.data(), before.size() * 2);
                ASSERT_TRUE(img.MedianFilterRows(ch, r));
                ExpectChannel(img, before, ch, RefLine(p, w, h, kRows, r, nullptr, 0));

                memcpy(img.m_pData, before.data(), before.size() * 2);
                ASSERT_TRUE(img.MedianFilterColumns(ch, r));
                ExpectChannel(img, before, ch, RefLine(p, w, h, kCols, r, nullptr, 0));
            }
}

TEST(UtilFilters, MediansMatchOpenCvOnSingleLines) {
    // A square median over a one-pixel-high (or wide) image with replicated borders repeats each
    // sample of the 1-D window the same number of times, so its median is the 1-D median.
    std::mt19937 rng(6);
    const int w = 41, h = 13;
    for (int r = 1; r <= 4; ++r) {
        CMultiChannelImage img;
        ASSERT_TRUE(img.Allocate(w, h, 2));
        // Values 0..255 fit CV_8U, so medianBlur can serve as the reference.
        for (int i = 0; i < w * h * 2; ++i) img.m_pData[i] = (int16_t)(rng() % 256);
        CMultiChannelImage cols;
        ASSERT_TRUE(cols.Allocate(w, h, 2));
        // w x h pixels x 2 channels x 2 bytes.
        memcpy(cols.m_pData, img.m_pData, (size_t)w * h * 4);
        cv::Mat plane(h, w, CV_8U);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) plane.at<uint8_t>(y, x) = (uint8_t)img.GetRow(y)[2 * x + 1];
        ASSERT_TRUE(img.MedianFilterRows(1, r));
        ASSERT_TRUE(cols.MedianFilterColumns(1, r));
        for (int y = 0; y < h; ++y) {
            cv::Mat out;
            // The cloned row is a 1 x w image, and the window size 2r + 1 runs from 3 to 9.
            cv::medianBlur(plane.row(y).clone(), out, 2 * r + 1);
            for (int x = 0; x < w; ++x) ASSERT_EQ(img.GetRow(y)[2 * x + 1], out.at<uint8_t>(0, x)) << r << " " << x << "," << y;
        }
        for (int x = 0; x < w; ++x) {
            cv::Mat out;
            cv::medianBlur(plane.col(x).clone(), out, 2 * r + 1);
            for (int y = 0; y < h; ++y) ASSERT_EQ(cols.GetRow(y)[2 * x + 1], out.at<uint8_t>(y, 0)) << r << " " << x << "," << y;
        }
    }
}

TEST(UtilFilters, ShortFiltersRefuseBadArgumentsUntouched) {
    CMultiChannelImage img;
    MakeRegion(&img, 8, 8, 2, -100, 100, 7);
    const std::vector<int16_t> before = Snapshot(img);
    const int32_t k[11] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    testing::internal::CaptureStdout();
    // Radii 5 and -1 are refused for every filter, including either radius of the separable one.
    EXPECT_FALSE(img.FilterRowsInPlace(0, k, 5, 1));
    EXPECT_FALSE(img.FilterColumnsInPlace(0, k, -1, 1));
    EXPECT_FALSE(img.SeparableFilterInPlace(0, k, 1, 1, k, 5, 1));
    EXPECT_FALSE(img.SeparableFilterInPlace(0, k, -1, 1, k, 1, 1));
    EXPECT_FALSE(img.MedianFilterRows(0, 5));
    EXPECT_FALSE(img.MedianFilterColumns(0, -1));
    EXPECT_FALSE(img.MedianFilterRows(2, 1));  // channel beyond the image
    // Channel -1 is refused as well, and so is an image that was never allocated.
    EXPECT_FALSE(img.FilterRowsInPlace(-1, k, 1, 1));
    CMultiChannelImage none;
    EXPECT_FALSE(none.MedianFilterColumns(0, 1));
    imgtest::CaptureEnd();
    // The snapshot still matches, so no refused call wrote anything.
    EXPECT_EQ(Snapshot(img), before);
}
