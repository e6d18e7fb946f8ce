// Row and column steps of the filter families run on their own: the 3x3 minimum / maximum row
// steps, the thresholded and three-row gradient column passes, the morphology row primitives,
// and the free 5x5 smoothing drivers. Each is checked against a naive form written here, against
// OpenCV where a whole window can be assembled from the steps, or against values computed by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "FilterTestUtil.h"
#include "fuse/filters/GradientKernels.h"
#include "fuse/filters/MinMaxFilter3x3.h"
#include "fuse/filters/MorphologyFilter.h"
#include "fuse/filters/SmoothFilter5x5.h"

namespace rowprimtest {

constexpr uint8_t kSentinel = 0xA5;

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed, int lo = 0, int hi = 255) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> u(lo, hi);
    std::vector<uint8_t> v(n);
    for (uint8_t& b : v) b = (uint8_t)u(gen);
    return v;
}

// Combination of a list of bytes by name: "min", "max", "and", "or".
uint8_t Fold(const std::string& op, const std::vector<uint8_t>& v) {
    int r = (op == "min" || op == "and") ? 255 : 0;
    for (uint8_t b : v) {
        if (op == "min") r = std::min<int>(r, b);
        if (op == "max") r = std::max<int>(r, b);
        if (op == "and") r &= b;
        if (op == "or") r |= b;
    }
    return (uint8_t)r;
}

// ----------------------------------------------------------------------------------------------
// 3x3 minimum and maximum: row step and three-row step.

TEST(MinMaxRowSteps, RowAndThreeRowStepsMatchTheNaiveWindow) {
    typedef void (*RowFn)(const uint8_t*, uint8_t*, int, int);
    typedef void (*RowsFn)(const uint8_t* const*, uint8_t*, int, int);
    struct Case {
        const char* op;
        RowFn row;
        RowsFn rows;
    };
    const Case ops[] = {{"min", MinFilterRow3, MinOfThreeRows}, {"max", MaxFilterRow3, MaxOfThreeRows}};
    const int widths[] = {1, 2, 3, 7, 16};
    for (const Case& c : ops)
        for (int w : widths)
            for (int n = 1; n <= 3; ++n) {
                SCOPED_TRACE(std::string(c.op) + " w " + std::to_string(w) + " n " + std::to_string(n));
                const std::vector<uint8_t> src = RandomBytes((size_t)w * n, 100 * w + n);
                // Row step into slot 1 of a three-slot buffer: only slot 1's bytes change.
                std::vector<uint8_t> buf((size_t)3 * n * w, kSentinel);
                c.row(src.data(), buf.data() + n, w, n);
                for (int x = 0; x < w; ++x)
                    for (int ch = 0; ch < n; ++ch) {
                        std::vector<uint8_t> win;
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int xx = std::min(std::max(x + dx, 0), w - 1);  // edge pixel repeated
                            win.push_back(src[(size_t)xx * n + ch]);
                        }
                        for (int k = 0; k < 3; ++k) {
                            const uint8_t got = buf[(size_t)3 * n * x + (size_t)n * k + ch];
                            const uint8_t want = k == 1 ? Fold(c.op, win) : kSentinel;  // other slots untouched
                            ASSERT_EQ(got, want) << "x " << x << " ch " << ch << " slot " << k;
                        }
                    }
                // Three-row step over a random interleaved buffer.
                const std::vector<uint8_t> ring = RandomBytes((size_t)3 * n * w, 7 * w + n);
                const uint8_t* slots[3] = {ring.data(), ring.data() + n, ring.data() + 2 * n};
                std::vector<uint8_t> dst((size_t)w * n + 4, kSentinel);
                c.rows(slots, dst.data(), w, n);
                for (int x = 0; x < w; ++x)
                    for (int ch = 0; ch < n; ++ch) {
                        const size_t i = (size_t)3 * n * x + ch;
                        ASSERT_EQ(dst[(size_t)x * n + ch], Fold(c.op, {ring[i], ring[i + n], ring[i + 2 * n]}))
                            << "x " << x << " ch " << ch;
                    }
                for (int k = 0; k < 4; ++k) EXPECT_EQ(dst[(size_t)w * n + k], kSentinel) << "written past the row";
            }
}

TEST(MinMaxRowSteps, StepsAssembleOpenCvErosionAndDilationWithRepeatedEdges) {
    // A whole image run through the two steps, row by row, equals OpenCV's 3x3 erosion / dilation
    // with the edge rows and columns repeated; channels 1 and 3, odd sizes.
    for (int n : {1, 3})
        for (cv::Size sz : {cv::Size(9, 7), cv::Size(2, 5), cv::Size(16, 3)}) {
            const cv::Mat img = ft::RandomMat(sz.height, sz.width, CV_8UC(n), 40 + n);
            for (bool erode : {true, false}) {
                cv::Mat ref;
                const cv::Mat k = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
                if (erode)
                    cv::erode(img, ref, k, {-1, -1}, 1, cv::BORDER_REPLICATE);
                else
                    cv::dilate(img, ref, k, {-1, -1}, 1, cv::BORDER_REPLICATE);
                const int w = sz.width, h = sz.height;
                std::vector<uint8_t> buf((size_t)3 * n * w);
                cv::Mat out(h, w, img.type());
                for (int y = 0; y < h; ++y) {
                    for (int k3 = 0; k3 < 3; ++k3) {
                        const int yy = std::min(std::max(y - 1 + k3, 0), h - 1);
                        (erode ? MinFilterRow3 : MaxFilterRow3)(img.ptr(yy), buf.data() + (size_t)k3 * n, w, n);
                    }
                    const uint8_t* slots[3] = {buf.data(), buf.data() + n, buf.data() + 2 * n};
                    (erode ? MinOfThreeRows : MaxOfThreeRows)(slots, out.ptr(y), w, n);
                }
                EXPECT_TRUE(ft::MatEq(out, ref)) << "n " << n << " " << sz << (erode ? " erode" : " dilate");
            }
        }
}

// ----------------------------------------------------------------------------------------------
// Gradient column passes fed with (smooth, derivative) rows computed here from pixels.

// (S, D) pairs of one row of n-channel pixels for the five-tap ring: S = [1 4 6 4 1] at centre
// j + 2, D = p[c - 1] - p[c + 1].
std::vector<int16_t> PairsFivePixels(const std::vector<int>& row, int len, int n) {
    std::vector<int16_t> out((size_t)2 * len * n, 0);
    for (int j = 0; j + 4 < len; ++j)
        for (int k = 0; k < n; ++k) {
            auto p = [&](int x) { return row[(size_t)x * n + k]; };
            const int c = j + 2;
            out[2 * ((size_t)j * n + k)] = (int16_t)(p(c - 2) + 4 * p(c - 1) + 6 * p(c) + 4 * p(c + 1) + p(c + 2));
            out[2 * ((size_t)j * n + k) + 1] = (int16_t)(p(c - 1) - p(c + 1));
        }
    return out;
}

TEST(GradientColumnPasses, ThresholdPassOnStepEdges) {
    // Five image rows of 12 pixels. Vertical step edge at column X = 6 (0 left, 255 from X on):
    // the derivative column sum is 16 * 255, so gx = 255 at centres X - 1 and X, gy = 0, and the
    // byte is min(2 * max(0, 255 - t), 255). Horizontal edge (rows 0, 1 dark, rows 2..4 bright):
    // gy = |S1 - S3| >> 4 = 255, gx = 0.
    const int len = 12, X = 6;
    struct Case {
        bool vertical;
        int threshold;
        int atEdge;   // expected byte at the edge centres (vertical: X - 1 and X; horizontal: all)
        int elsewhere;
    };
    const Case cases[] = {
        {true, 0, 255, 0},   {true, 127, 255, 0},  {true, 128, 254, 0}, {true, 200, 110, 0},
        {true, 255, 0, 0},   {true, 256, 0, 0},    {true, -3, 255, 12}, {false, 0, 255, 255},
        {false, 200, 110, 110}, {false, 255, 0, 0}, {false, 254, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.vertical ? "vertical" : "horizontal") + " t " + std::to_string(c.threshold));
        std::vector<std::vector<int16_t>> rows;
        for (int r = 0; r < 5; ++r) {
            std::vector<int> px(len);
            for (int x = 0; x < len; ++x) px[x] = c.vertical ? (x >= X ? 255 : 0) : (r >= 2 ? 255 : 0);
            rows.push_back(PairsFivePixels(px, len, 1));
        }
        const GradientRowRing ring{rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), rows[4].data()};
        std::vector<uint8_t> out(len, kSentinel);
        GradientThresholdColumn5Tap(&ring, out.data(), len, c.threshold);
        for (int j = 0; j < len - 4; ++j) {
            const int centre = j + 2;
            const bool edge = !c.vertical || centre == X - 1 || centre == X;
            EXPECT_EQ(out[j], edge ? c.atEdge : c.elsewhere) << "centre " << centre;
        }
        for (int j = len - 4; j < len; ++j) EXPECT_EQ(out[j], kSentinel) << "byte " << j << " beyond len - 4";
    }
}

TEST(GradientColumnPasses, ThresholdAndThreeRowPassesMatchTheDirectFormulaOnRandomPixels) {
    std::mt19937 gen(11);
    std::uniform_int_distribution<int> u(0, 255);
    // Five-tap, thresholded, one channel: terms computed straight from the 5 x len pixel block.
    for (int len : {3, 5, 6, 13}) {
        std::vector<std::vector<int>> px(5, std::vector<int>(len));
        for (auto& r : px)
            for (int& v : r) v = u(gen);
        std::vector<std::vector<int16_t>> rows;
        for (int r = 0; r < 5; ++r) rows.push_back(PairsFivePixels(px[r], len, 1));
        const GradientRowRing ring{rows[0].data(), rows[1].data(), rows[2].data(), rows[3].data(), rows[4].data()};
        for (int t : {-5, 0, 3, 40}) {
            std::vector<uint8_t> out(len, kSentinel);
            GradientThresholdColumn5Tap(&ring, out.data(), len, t);
            for (int j = 0; j + 4 < len; ++j) {
                const int c = j + 2;
                const int wgt[5] = {1, 4, 6, 4, 1};
                int smooth1 = 0, smooth3 = 0, colD = 0;
                for (int a = 0; a < 5; ++a) {
                    smooth1 += wgt[a] * px[1][c - 2 + a];
                    smooth3 += wgt[a] * px[3][c - 2 + a];
                    colD += wgt[a] * (px[a][c - 1] - px[a][c + 1]);
                }
                const int gy = std::abs(smooth1 - smooth3) / 16, gx = std::abs(colD) / 16;
                const int want = std::min(255, 2 * (std::max(0, gy - t) + std::max(0, gx - t)));
                ASSERT_EQ(out[j], want) << "len " << len << " t " << t << " j " << j;
            }
            for (int j = std::max(0, len - 4); j < len; ++j) ASSERT_EQ(out[j], kSentinel);
        }
    }
    // Three-row pass over random (S, D) pairs of n channels: centre column j + 1's terms
    // a = |S2 - S0| / 4, b = |D0 + 2 D1 + D2| / 4, each less its channel's threshold when above it.
    // Small values keep most sums below 255, so each channel's own threshold shows; large ones
    // saturate.
    struct Case3 {
        int len, n, weight, amplitude;
        std::vector<int> thresholds;
    };
    const Case3 cases3[] = {{2, 1, 1, 4000, {0}},         {3, 1, 1, 4000, {0}},
                            {9, 2, 1, 4000, {0, 100}},    {9, 2, 1, 60, {0, 12}},
                            {9, 3, 2, 4000, {5, -7, 300}}, {13, 3, 1, 40, {5, -7, 9}},
                            {7, 2, -1, 60, {0, 0}},       {17, 9, 1, 30, {1, 2, 3, 4, 5, 6, 7, 8, 9}}};
    for (const Case3& c : cases3) {
        SCOPED_TRACE("len " + std::to_string(c.len) + " n " + std::to_string(c.n) + " weight " +
                     std::to_string(c.weight) + " amplitude " + std::to_string(c.amplitude));
        std::uniform_int_distribution<int> s16(-c.amplitude, c.amplitude);
        std::vector<std::vector<int16_t>> r(3, std::vector<int16_t>((size_t)2 * c.len * c.n));
        for (auto& row : r)
            for (int16_t& v : row) v = (int16_t)s16(gen);
        std::vector<uint8_t> out(c.len, kSentinel);
        GradientColumn3Tap(r[0].data(), r[1].data(), r[2].data(), out.data(), c.len, c.thresholds.data(), c.weight,
                           c.n);
        for (int j = 0; j + 2 < c.len; ++j) {
            long long sum = 0;
            for (int k = 0; k < c.n; ++k) {
                const size_t i = (size_t)j * c.n + k;
                const int a = std::abs(r[2][2 * i] - r[0][2 * i]) / 4;
                const int b = std::abs(r[0][2 * i + 1] + 2 * r[1][2 * i + 1] + r[2][2 * i + 1]) / 4;
                sum += (long long)c.weight * (std::max(0, a - c.thresholds[k]) + std::max(0, b - c.thresholds[k]));
            }
            ASSERT_EQ(out[j], (int)std::min<long long>(255, std::max<long long>(0, sum))) << "j " << j;
        }
        for (int j = std::max(0, c.len - 2); j < c.len; ++j) ASSERT_EQ(out[j], kSentinel);
    }
}

TEST(GradientColumnPasses, ThreeRowPassAtItsThresholdAndSaturation) {
    // One channel, len 3 (one output). S0 = 0, S2 = 40 -> a = 10; D = (4, 4, 4) -> b = 16 / 4 = 4.
    const int16_t r0[6] = {0, 4, 0, 4, 0, 4}, r1[6] = {0, 4, 0, 4, 0, 4}, r2[6] = {40, 4, 40, 4, 40, 4};
    struct Case {
        int threshold, weight, want;
    };
    const Case cases[] = {
        {0, 1, 14},   // 10 + 4
        {4, 1, 6},    // b exactly at the threshold adds nothing: 6 + 0
        {5, 1, 5},    // 5 + 0
        {10, 1, 0},   // a exactly at the threshold
        {9, 1, 1},
        {-2, 1, 18},  // a negative threshold adds to both terms
        {0, 20, 255}, // 280 saturates
        {0, -1, 0},   // a negative sum gives 0
    };
    for (const Case& c : cases) {
        uint8_t out[3] = {kSentinel, kSentinel, kSentinel};
        GradientColumn3Tap(r0, r1, r2, out, 3, &c.threshold, c.weight, 1);
        EXPECT_EQ(out[0], c.want) << "t " << c.threshold << " weight " << c.weight;
        EXPECT_EQ(out[1], kSentinel);
    }
}

// ----------------------------------------------------------------------------------------------
// Morphology row primitives.

TEST(MorphologyRowPrimitives, StridedCopyAndFill) {
    CMorphologyFilter m;
    const std::vector<uint8_t> src = RandomBytes(7, 3);
    for (int step : {1, 3}) {
        std::vector<uint8_t> dst((size_t)7 * step + 2, kSentinel);
        m.CopyRowStrided(src.data(), dst.data(), 7, step);
        for (size_t i = 0; i < dst.size(); ++i)
            EXPECT_EQ(dst[i], i % step == 0 && i / step < 7 ? src[i / step] : kSentinel) << "step " << step << " " << i;
        std::vector<uint8_t> fill((size_t)5 * step + 2, kSentinel);
        m.FillRowStrided(fill.data(), 17, 5, step);
        for (size_t i = 0; i < fill.size(); ++i)
            EXPECT_EQ(fill[i], i % step == 0 && i / step < 5 ? 17 : kSentinel) << "step " << step << " " << i;
    }
    std::vector<uint8_t> none(4, kSentinel);
    m.CopyRowStrided(src.data(), none.data(), 0, 1);
    m.FillRowStrided(none.data(), 0, -2, 1);
    EXPECT_EQ(none, std::vector<uint8_t>(4, kSentinel));
}

TEST(MorphologyRowPrimitives, NeighboursTriplesAndCrossRowsMatchTheNaiveWindows) {
    typedef void (CMorphologyFilter::*NbFn)(const uint8_t*, uint8_t*, int);
    typedef void (CMorphologyFilter::*CrossFn)(const CrossRowSource*, uint8_t*, int);
    struct Case {
        const char* op;
        NbFn neighbours;  // writes dst[3x]
        NbFn triples;     // combines ring bytes 3x .. 3x + 2
        CrossFn crossInterleaved;
        CrossFn crossPlanar;  // nullptr where the family has none
    };
    const Case cases[] = {
        {"and", &CMorphologyFilter::AndRowNeighbours, &CMorphologyFilter::AndRowTriples,
         &CMorphologyFilter::BinaryErodeCrossRow, nullptr},
        {"or", &CMorphologyFilter::OrRowNeighbours, &CMorphologyFilter::OrRowTriples,
         &CMorphologyFilter::BinaryDilateCrossRow, nullptr},
        {"min", &CMorphologyFilter::MinRowNeighbours, &CMorphologyFilter::MinRowTriples,
         &CMorphologyFilter::ErodeCrossRow, &CMorphologyFilter::ErodeCrossRowPlanar},
        {"max", &CMorphologyFilter::MaxRowNeighbours, &CMorphologyFilter::MaxRowTriples,
         &CMorphologyFilter::DilateCrossRow, &CMorphologyFilter::DilateCrossRowPlanar},
    };
    CMorphologyFilter m;
    for (const Case& c : cases)
        for (int w : {1, 2, 3, 16, 17}) {
            SCOPED_TRACE(std::string(c.op) + " w " + std::to_string(w));
            // Any byte values: the bitwise forms combine bit by bit (15 AND 240 = 0).
            std::vector<uint8_t> row = RandomBytes(w, 31 * w);
            if (w >= 2) {
                row[0] = 15;
                row[1] = 240;
            }
            std::vector<uint8_t> dst((size_t)3 * w, kSentinel);
            (m.*c.neighbours)(row.data(), dst.data(), w);
            for (int x = 0; x < w; ++x) {
                std::vector<uint8_t> win;
                for (int dx = -1; dx <= 1; ++dx)
                    if (x + dx >= 0 && x + dx < w) win.push_back(row[x + dx]);  // outside left out
                ASSERT_EQ(dst[3 * x], Fold(c.op, win)) << "x " << x;
                ASSERT_EQ(dst[3 * x + 1], kSentinel);
                ASSERT_EQ(dst[3 * x + 2], kSentinel);
            }
            if (w >= 2 && std::string(c.op) == "and") {
                EXPECT_EQ(dst[0], 0);  // 15 AND 240
            }
            if (w >= 2 && std::string(c.op) == "or") {
                EXPECT_EQ(dst[0], 255);
            }

            const std::vector<uint8_t> ring = RandomBytes((size_t)3 * w, 57 * w);
            std::vector<uint8_t> tri(w + 1, kSentinel);
            (m.*c.triples)(ring.data(), tri.data(), w);
            for (int x = 0; x < w; ++x)
                ASSERT_EQ(tri[x], Fold(c.op, {ring[3 * x], ring[3 * x + 1], ring[3 * x + 2]})) << "x " << x;
            EXPECT_EQ(tri[w], kSentinel);

            // Cross rows: three rows, interleaved into a ring (columns 3 bytes apart) and plain.
            const std::vector<uint8_t> above = RandomBytes(w, 1 + w), centre = RandomBytes(w, 2 + w),
                                       below = RandomBytes(w, 3 + w);
            std::vector<uint8_t> inter((size_t)3 * w);
            m.CopyRowStrided(above.data(), inter.data() + 0, w, 3);
            m.CopyRowStrided(centre.data(), inter.data() + 1, w, 3);
            m.CopyRowStrided(below.data(), inter.data() + 2, w, 3);
            std::vector<uint8_t> want(w);
            for (int x = 0; x < w; ++x) {
                std::vector<uint8_t> win = {above[x], centre[x], below[x]};
                if (x > 0) win.push_back(centre[x - 1]);
                if (x + 1 < w) win.push_back(centre[x + 1]);
                want[x] = Fold(c.op, win);
            }
            const CrossRowSource ringRows{inter.data(), inter.data() + 1, inter.data() + 2};
            std::vector<uint8_t> got(w + 1, kSentinel);
            (m.*c.crossInterleaved)(&ringRows, got.data(), w);
            EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + w), want);
            EXPECT_EQ(got[w], kSentinel);
            if (c.crossPlanar != nullptr) {
                const CrossRowSource plain{above.data(), centre.data(), below.data()};
                std::vector<uint8_t> gotPlanar(w + 1, kSentinel);
                (m.*c.crossPlanar)(&plain, gotPlanar.data(), w);
                EXPECT_EQ(std::vector<uint8_t>(gotPlanar.begin(), gotPlanar.begin() + w), want);
                EXPECT_EQ(gotPlanar[w], kSentinel);
            }
        }
    // Nothing written for widths of 0 or less.
    std::vector<uint8_t> none(6, kSentinel);
    const std::vector<uint8_t> any(6, 9);
    const CrossRowSource anyRows{any.data(), any.data(), any.data()};
    m.MinRowNeighbours(any.data(), none.data(), 0);
    m.MaxRowTriples(any.data(), none.data(), -1);
    m.ErodeCrossRow(&anyRows, none.data(), 0);
    m.DilateCrossRowPlanar(&anyRows, none.data(), 0);
    m.AndThreeRows(&anyRows, none.data(), 0);
    EXPECT_EQ(none, std::vector<uint8_t>(6, kSentinel));
}

TEST(MorphologyRowPrimitives, ThreeRowAndGuardedFormsReadTheirGuards) {
    CMorphologyFilter m;
    for (int w : {1, 2, 9}) {
        SCOPED_TRACE("w " + std::to_string(w));
        const std::vector<uint8_t> a = RandomBytes(w, 70 + w), b = RandomBytes(w, 80 + w), c = RandomBytes(w, 90 + w);
        const CrossRowSource rows{a.data(), b.data(), c.data()};
        std::vector<uint8_t> got(w + 1, kSentinel);
        m.AndThreeRows(&rows, got.data(), w);
        for (int x = 0; x < w; ++x) ASSERT_EQ(got[x], (uint8_t)(a[x] & b[x] & c[x]));
        EXPECT_EQ(got[w], kSentinel);
        // The guarded forms read centre[-1] and centre[w]: with guards of 255 the ends combine
        // only the row's own samples, with guards of 0 the two end outputs become 0.
        for (uint8_t guard : {(uint8_t)255, (uint8_t)0}) {
            std::vector<uint8_t> g(w + 2, guard);
            std::copy(b.begin(), b.end(), g.begin() + 1);
            const uint8_t* centre = g.data() + 1;
            std::vector<uint8_t> nb(w, kSentinel), cross(w, kSentinel);
            m.AndRowNeighboursGuarded(centre, nb.data(), w);
            const CrossRowSource guarded{a.data(), centre, c.data()};
            m.AndCrossRowGuarded(&guarded, cross.data(), w);
            for (int x = 0; x < w; ++x) {
                const uint8_t l = x > 0 ? b[x - 1] : guard, r = x + 1 < w ? b[x + 1] : guard;
                ASSERT_EQ(nb[x], (uint8_t)(l & b[x] & r)) << "guard " << (int)guard << " x " << x;
                ASSERT_EQ(cross[x], (uint8_t)(a[x] & l & b[x] & r & c[x])) << "guard " << (int)guard << " x " << x;
            }
            if (guard == 0) {
                EXPECT_EQ(nb[0], 0);
                EXPECT_EQ(nb[w - 1], 0);
            }
        }
    }
}

TEST(MorphologyRowPrimitives, RowStepsAssembleOpenCvWindows) {
    // Whole images rebuilt row by row from the primitives: the square from the neighbour and
    // triple steps over an interleaved ring, the cross from strided copies and the cross rows, the
    // mask cross from the guarded form. Outside samples never take part (255 for the erosions, 0
    // for the dilations), which is OpenCV's constant border default.
    CMorphologyFilter m;
    for (cv::Size sz : {cv::Size(1, 1), cv::Size(13, 1), cv::Size(1, 6), cv::Size(17, 9), cv::Size(32, 5)}) {
        SCOPED_TRACE(::testing::PrintToString(sz));
        const int w = sz.width, h = sz.height;
        const cv::Mat img = ft::RandomMat(h, w, CV_8UC1, 5 * w + h);
        const cv::Mat mask = ft::RandomMask(h, w, 9 * w + h, 0.7);
        const cv::Mat sq = cv::getStructuringElement(cv::MORPH_RECT, {3, 3});
        const cv::Mat cr = cv::getStructuringElement(cv::MORPH_CROSS, {3, 3});
        cv::Mat refErodeSq, refDilateSq, refErodeCr, refDilateCr, refMaskCr;
        cv::erode(img, refErodeSq, sq);
        cv::dilate(img, refDilateSq, sq);
        cv::erode(img, refErodeCr, cr);
        cv::dilate(img, refDilateCr, cr);
        cv::erode(mask, refMaskCr, cr);

        std::vector<uint8_t> ring((size_t)3 * w);
        cv::Mat eSq(h, w, CV_8UC1), dSq(h, w, CV_8UC1), eCr(h, w, CV_8UC1), dCr(h, w, CV_8UC1), mCr(h, w, CV_8UC1);
        const std::vector<uint8_t> full(w, 255), empty(w, 0);
        for (int y = 0; y < h; ++y) {
            for (int k = 0; k < 3; ++k) {
                const int yy = y - 1 + k;
                if (yy < 0 || yy >= h)
                    m.FillRowStrided(ring.data() + k, 255, w, 3);
                else
                    m.MinRowNeighbours(img.ptr(yy), ring.data() + k, w);
            }
            m.MinRowTriples(ring.data(), eSq.ptr(y), w);
            for (int k = 0; k < 3; ++k) {
                const int yy = y - 1 + k;
                if (yy < 0 || yy >= h)
                    m.FillRowStrided(ring.data() + k, 0, w, 3);
                else
                    m.MaxRowNeighbours(img.ptr(yy), ring.data() + k, w);
            }
            m.MaxRowTriples(ring.data(), dSq.ptr(y), w);
            for (int k = 0; k < 3; ++k) {
                const int yy = y - 1 + k;
                if (yy < 0 || yy >= h)
                    m.FillRowStrided(ring.data() + k, 255, w, 3);
                else
                    m.CopyRowStrided(img.ptr(yy), ring.data() + k, w, 3);
            }
            const CrossRowSource ringRows{ring.data(), ring.data() + 1, ring.data() + 2};
            m.ErodeCrossRow(&ringRows, eCr.ptr(y), w);
            const CrossRowSource plain{y > 0 ? img.ptr(y - 1) : empty.data(), img.ptr(y),
                                       y + 1 < h ? img.ptr(y + 1) : empty.data()};
            m.DilateCrossRowPlanar(&plain, dCr.ptr(y), w);
            std::vector<uint8_t> guarded(w + 2, 255);
            memcpy(guarded.data() + 1, mask.ptr(y), w);
            const CrossRowSource maskRows{y > 0 ? mask.ptr(y - 1) : full.data(), guarded.data() + 1,
                                          y + 1 < h ? mask.ptr(y + 1) : full.data()};
            m.AndCrossRowGuarded(&maskRows, mCr.ptr(y), w);
        }
        EXPECT_TRUE(ft::MatEq(eSq, refErodeSq));
        EXPECT_TRUE(ft::MatEq(dSq, refDilateSq));
        EXPECT_TRUE(ft::MatEq(eCr, refErodeCr));
        EXPECT_TRUE(ft::MatEq(dCr, refDilateCr));
        EXPECT_TRUE(ft::MatEq(mCr, refMaskCr));
    }
}

// ----------------------------------------------------------------------------------------------
// Free 5x5 smoothing drivers.

typedef CBasicImageArray<unsigned char> ByteImg;

// Exact 25-term binomial sum at (y, x) of channel ch; rowOf / colOf map window positions.
int64_t BinomialSum5x5(const cv::Mat& src, int y, int x, int ch, const std::function<int(int)>& rowOf,
                       const std::function<int(int)>& colOf) {
    static const int k[5] = {1, 4, 6, 4, 1};
    const int d = src.channels();
    int64_t s = 0;
    for (int a = 0; a < 5; ++a)
        for (int b = 0; b < 5; ++b) s += (int64_t)k[a] * k[b] * src.ptr<uint8_t>(rowOf(y - 2 + a))[colOf(x - 2 + b) * d + ch];
    return s;
}

TEST(FreeSmoothDrivers, RoundHalfUpLikeTheDirectWindowSum) {
    struct Case {
        int w, h, d;
        bool gray;
    };
    // One-row images smooth along the row only (five copies of the row).
    const Case cases[] = {{1, 1, 1, false}, {13, 7, 1, false}, {16, 9, 3, false}, {21, 6, 2, false},
                          {9, 1, 3, false}, {1, 1, 1, true},   {13, 7, 1, true},  {64, 5, 1, true},
                          {11, 1, 1, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.gray ? "gray " : "image ") + std::to_string(c.w) + "x" + std::to_string(c.h) +
                     "x" + std::to_string(c.d));
        const cv::Mat src = ft::RandomMat(c.h, c.w, CV_8UC(c.d), 300 + c.w + c.d);
        ByteImg in, out;
        ft::FromMat(src, in);
        testing::internal::CaptureStdout();
        const bool ok = c.gray ? Smooth5x5GrayImage_opt(&in, &out, false) : Smooth5x5Image_opt(&in, &out, false);
        const std::string printed = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok);
        if (!c.gray) {
            EXPECT_EQ(printed, "SmoothFilter1 nDim = " + std::to_string(c.d) + "  5 nWidth = " + std::to_string(c.w) +
                                   " " + std::to_string(c.h) + "\n");
        }
        ASSERT_EQ(out.m_nRight - out.m_nLeft, c.w);
        ASSERT_EQ(out.m_nBottom - out.m_nTop, c.h);
        ASSERT_EQ(out.m_nDim, c.d);
        const cv::Mat got = ft::ToMat(out, CV_8UC(c.d));
        auto rowOf = [&](int y) { return std::min(std::max(y, 0), c.h - 1); };
        auto colOf = [&](int x) { return std::min(std::max(x, 0), c.w - 1); };
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                for (int ch = 0; ch < c.d; ++ch)
                    ASSERT_EQ(got.ptr<uint8_t>(y)[x * c.d + ch],
                              (BinomialSum5x5(src, y, x, ch, rowOf, colOf) + 128) >> 8)
                        << "y " << y << " x " << x << " ch " << ch;
    }
    // A constant image stays constant, 255 included (no overflow of the 16-bit sums).
    for (int v : {0, 1, 128, 255}) {
        ByteImg in, a, b;
        ft::FromMat(cv::Mat(6, 11, CV_8UC3, cv::Scalar(v, v, v)), in);
        testing::internal::CaptureStdout();
        const bool okA = Smooth5x5Image_opt(&in, &a, true);
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(okA);
        ByteImg g, go;
        ft::FromMat(cv::Mat(6, 11, CV_8UC1, cv::Scalar(v)), g);
        ASSERT_TRUE(Smooth5x5GrayImage_opt(&g, &go, true));
        for (size_t i = 0; i < (size_t)6 * 11 * 3; ++i) ASSERT_EQ(a.m_pData[i], v);
        for (size_t i = 0; i < (size_t)6 * 11; ++i) ASSERT_EQ(go.m_pData[i], v);
    }
}

TEST(FreeSmoothDrivers, GrayDriverReadsRowsAroundTheRegionAndWorksInPlace) {
    // Region of 10 x 4 starting at row 3 of a 14 x 9 image: rows above and below the region come
    // from the image, columns repeat the region's own edge columns.
    const cv::Mat whole = ft::RandomMat(9, 14, CV_8UC1, 77);
    ByteImg in, out;
    ft::FromMat(whole, in);
    in.m_nLeft = 2;
    in.m_nRight = 12;
    in.m_nTop = 3;
    in.m_nBottom = 7;
    ASSERT_TRUE(Smooth5x5GrayImage_opt(&in, &out, false));
    const cv::Mat got = ft::ToMat(out, CV_8UC1);
    ASSERT_EQ(got.cols, 10);
    ASSERT_EQ(got.rows, 4);
    auto rowOf = [](int y) { return std::min(std::max(3 + y, 0), 8); };
    auto colOf = [](int x) { return 2 + std::min(std::max(x, 0), 9); };
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x)
            ASSERT_EQ(got.at<uint8_t>(y, x), (BinomialSum5x5(whole, y, x, 0, rowOf, colOf) + 128) >> 8) << y << " " << x;

    // In place with the flag on runs one thread: the first 8 * floor(W / 8) columns are rounded,
    // the tail columns divide with one remainder carried from column to column and row to row.
    const int W = 13, H = 6;
    const cv::Mat src = ft::RandomMat(H, W, CV_8UC1, 78);
    ByteImg io;
    ft::FromMat(src, io);
    ASSERT_TRUE(Smooth5x5GrayImage_opt(&io, &io, true));
    const cv::Mat inPlace = ft::ToMat(io, CV_8UC1);
    auto rowW = [&](int y) { return std::min(std::max(y, 0), H - 1); };
    auto colW = [&](int x) { return std::min(std::max(x, 0), W - 1); };
    int64_t carry = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int64_t s = BinomialSum5x5(src, y, x, 0, rowW, colW);
            int64_t want;
            if (x < 8) {
                want = (s + 128) >> 8;
            } else {
                want = (s + carry) >> 8;
                carry = (s + carry) & 255;
            }
            ASSERT_EQ(inPlace.at<uint8_t>(y, x), std::min<int64_t>(want, 255)) << y << " " << x;
        }
}

TEST(FreeSmoothDrivers, ImageDriverDithersOnlyTheTailWithOneCarryPerChannel) {
    // Team of one: carries per channel run through the tail samples of every row in order. For a
    // width that is a multiple of 8 the flag changes nothing.
    for (int W : {16, 11}) {
        const int H = 5, d = 3;
        const cv::Mat src = ft::RandomMat(H, W, CV_8UC3, 90 + W);
        ByteImg in, on, off;
        ft::FromMat(src, in);
        bool okOn = false, okOff = false;
        testing::internal::CaptureStdout();
        ft::WithTeam(1, [&] {
            okOn = Smooth5x5Image_opt(&in, &on, true);
            okOff = Smooth5x5Image_opt(&in, &off, false);
        });
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(okOn && okOff);
        const cv::Mat a = ft::ToMat(on, CV_8UC3);
        auto rowOf = [&](int y) { return std::min(std::max(y, 0), H - 1); };
        auto colOf = [&](int x) { return std::min(std::max(x, 0), W - 1); };
        int64_t carry[3] = {0, 0, 0};
        const int rounded = W / 8 * 8;
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int ch = 0; ch < d; ++ch) {
                    const int64_t s = BinomialSum5x5(src, y, x, ch, rowOf, colOf);
                    int64_t want;
                    if (x < rounded) {
                        want = (s + 128) >> 8;
                    } else {
                        want = (s + carry[ch]) >> 8;
                        carry[ch] = (s + carry[ch]) & 255;
                    }
                    ASSERT_EQ(a.ptr<uint8_t>(y)[x * d + ch], want) << "W " << W << " y " << y << " x " << x;
                }
        if (W % 8 == 0) {
            EXPECT_TRUE(ft::MatEq(a, ft::ToMat(off, CV_8UC3)));
        }
    }
    // Input and output must differ.
    ByteImg in;
    ft::FromMat(ft::RandomMat(4, 4, CV_8UC1, 1), in);
    testing::internal::CaptureStdout();
    const bool same = Smooth5x5Image_opt(&in, &in, false);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(same);
}

}  // namespace rowprimtest
