// Guided mask filter on a textured guide and edge sharpening of the mask, each against a
// per-pixel reference written out in the test (the flat-guide and no-sharpening inputs of the
// other refinement tests never reach the colour weights or the sharpening thresholds).
#include <gtest/gtest.h>

#include <omp.h>

#include <cstdint>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "fuse/ai/PortraitMask.h"
#include "fuse/ai/PortraitMaskClean.h"
#include "fuse/filters/SmoothFilter5x5.h"

namespace mut_b_checks {

// Reference of the guided filter for one pixel, written from the rule: colour variance of the
// guide around the pixel (eight neighbours, a shift by 3 inside, the mean over the neighbours
// inside the area on the border), a factor per channel, and a window weight of
// s(n) x 2^(8 - sum of (d^2 x factor) >> 15) for every neighbour whose exponent is not negative.
int MutBGuidedRef(const std::vector<int>& g, const std::vector<int>& e, const std::vector<int>& m,
                  int w, int h, int r, int x, int y) {
    const int c = y * w + x;
    if (e[c] == 0) return m[c];
    int factor[3];
    for (int k = 0; k < 3; ++k) {
        std::vector<int> sq;
        for (int ny = y - 1; ny <= y + 1; ++ny)
            for (int nx = x - 1; nx <= x + 1; ++nx) {
                if (nx == x && ny == y) continue;
                if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
                const int d = g[3 * (ny * w + nx) + k] - g[3 * c + k];
                sq.push_back(d * d);
            }
        long total = 0;
        for (int v : sq) total += v;
        const long var = sq.size() == 8 ? total / 8 : total / static_cast<long>(sq.size());
        factor[k] = var <= 255 ? 128 : static_cast<int>(32768 / var);
    }
    uint64_t num = 0, den = 0;
    for (int ny = y - r; ny <= y + r; ++ny)
        for (int nx = x - r; nx <= x + r; ++nx) {
            if (nx < 0 || ny < 0 || nx >= w || ny >= h) continue;
            const int n = ny * w + nx;
            int expo = 8;
            for (int k = 0; k < 3; ++k) {
                const int d = g[3 * n + k] - g[3 * c + k];
                expo -= (d * d * factor[k]) / 32768;  // non-negative: truncation is the shift
            }
            if (expo < 0) continue;
            const uint64_t s = e[n] < 128 ? static_cast<uint64_t>(128 - e[n]) : 1u;
            num += s * static_cast<uint64_t>(m[n]) * (uint64_t{1} << expo);
            den += s * (uint64_t{1} << expo);
        }
    const uint64_t v = (num + den / 2) / den;
    return static_cast<int>(v < 128 ? v : 128);
}

}  // namespace mut_b_checks

using namespace mut_b_checks;

// A guide of smooth colour ramps with a few sharp steps (variances on both sides of 255,
// exponents from 8 down to below 0), edge values on both sides of 128, mask values 0..128.
TEST(MaskRefineRules, GuidedFilterWeighsByColourOnATexturedGuide) {
    std::mt19937 rng(21);
    const struct { int w, h, r; } cases[] = {{23, 17, 2}, {9, 6, 1}, {16, 11, 3}, {1, 5, 1}};
    for (const auto& c : cases) {
        const int w = c.w, h = c.h;
        std::vector<int> g(size_t(3) * w * h), e(size_t(w) * h), m(size_t(w) * h);
        std::uniform_int_distribution<int> noise(0, 6), mask(0, 128), edge(0, 140), pick(0, 9);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Ramps differ per channel; a step of 60..150 in some columns and rows.
                const int step = (x > w / 2 ? 90 : 0) + (y % 5 == 4 ? 60 : 0);
                g[3 * (y * w + x) + 0] = 10 + 3 * x + noise(rng) + step / 2;
                g[3 * (y * w + x) + 1] = 20 + 2 * y + noise(rng) + step / 3;
                g[3 * (y * w + x) + 2] = 15 + noise(rng) + (pick(rng) == 0 ? 40 : 0) + step / 4;
                const int p = pick(rng);
                e[y * w + x] = p < 2 ? 0 : edge(rng);
                m[y * w + x] = mask(rng);
            }
        CRGBYUVImage guide;
        CGrayImage E, M, out;
        ASSERT_TRUE(guide.Allocate(w, h, 3));
        ASSERT_TRUE(E.Allocate(w, h, 1));
        ASSERT_TRUE(M.Allocate(w, h, 1));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                for (int k = 0; k < 3; ++k)
                    guide.GetRow(y)[3 * x + k] = static_cast<unsigned char>(g[3 * (y * w + x) + k]);
                E.GetRow(y)[x] = static_cast<unsigned char>(e[y * w + x]);
                M.GetRow(y)[x] = static_cast<unsigned char>(m[y * w + x]);
            }
        ASSERT_TRUE(BilateralUpScaleMaskImage_Opt(guide, E, M, &out, c.r));
        int changed = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int want = MutBGuidedRef(g, e, m, w, h, c.r, x, y);
                ASSERT_EQ(out.GetRow(y)[x], want) << c.w << "x" << c.h << " at " << x << "," << y;
                changed += want != m[y * w + x];
            }
        EXPECT_GT(changed, 0);
    }
}

// Hand-worked pixel: a 3 x 3 guide whose centre differs from its neighbours by 20 in channel 0
// (variance 400 > 255: factor 32768 / 400 = 81) and whose right column differs by a further
// step. Window radius 1 around the centre (every pixel of the image).
TEST(MaskRefineRules, GuidedFilterWorkedPixel) {
    // Channel 0: left and middle columns 100 (centre 120), right column 180; channels 1, 2: 50.
    CRGBYUVImage guide;
    CGrayImage E, M, out;
    ASSERT_TRUE(guide.Allocate(3, 3, 3));
    ASSERT_TRUE(E.Allocate(3, 3, 1));
    ASSERT_TRUE(M.Allocate(3, 3, 1));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 3; ++x) {
            unsigned char* p = guide.GetRow(y) + 3 * x;
            p[0] = x == 2 ? 180 : 100;
            p[1] = p[2] = 50;
            E.GetRow(y)[x] = 28;  // weight s = 100 everywhere
            M.GetRow(y)[x] = x == 2 ? 0 : 128;
        }
    guide.GetRow(1)[3] = 120;
    M.GetRow(1)[1] = 64;
    ASSERT_TRUE(BilateralUpScaleMaskImage_Opt(guide, E, M, &out, 1));
    // Centre: squared differences 400 x 5 (left, middle column) and 3600 x 3 (right column):
    // variance (2000 + 10800) >> 3 = 1600, factor 32768 / 1600 = 20. Exponents: the centre 8;
    // the five pixels at 100: 8 - (400 x 20) >> 15 = 8; the three at 180: 8 - (3600 x 20) >> 15
    // = 8 - 2 = 6. With s = 100 everywhere: A = 100 x (64 x 256 + 5 x 128 x 256 + 3 x 0 x 64)
    // = 18_022_400, B = 100 x (6 x 256 + 3 x 64) = 172_800, (A + B / 2) / B = 104.8 -> 104.
    EXPECT_EQ(out.GetRow(1)[1], 104);
}

// Sharpening by the difference of two successive 5 x 5 smoothings: d = s1 - s2; d >= tP adds
// ((d - tP) x gP) >> 7 (rounding down), d < -tN adds ((d + tN) x gN) / 128 (rounding toward
// zero), the result clamped to 0..128. s1 and s2 come from the smoothing filter itself, which
// its own tests cover; the rule on top of them is checked here pixel by pixel.
TEST(MaskRefineRules, EdgeSharpeningThresholdsAndRounding) {
    std::mt19937 rng(5);
    const int w = 37, h = 29;
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(w, h, 1));
    std::uniform_int_distribution<int> v(0, 128);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Blocks of 0 and 128 with noise: differences of both signs and many sizes.
            const int base = ((x / 6) + (y / 5)) % 2 ? 128 : 0;
            mask.GetRow(y)[x] = static_cast<unsigned char>((x * 7 + y * 3) % 11 == 0 ? v(rng) : base);
        }
    CSmoothFilter5x5 sm;
    CGrayImage s1, s2;
    ASSERT_TRUE(sm.SmoothGrayImage_opt(&mask, &s1, false));
    ASSERT_TRUE(sm.SmoothGrayImage_opt(&s1, &s2, false));
    const struct { int gP, tP, gN, tN; } cases[] = {{200, 2, 300, 3}, {129, 0, 127, 0}, {1000, 5, 1000, 1}};
    for (const auto& c : cases) {
        CGrayImage m;
        ASSERT_TRUE(m.Allocate(w, h, 1));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) m.GetRow(y)[x] = mask.GetRow(y)[x];
        ASSERT_TRUE(EnhanceMaskEdge(&m, c.gP, c.tP, c.gN, c.tN));
        int atP = 0, atN = 0, negOdd = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const int d = int(s1.GetRow(y)[x]) - int(s2.GetRow(y)[x]);
                int want = mask.GetRow(y)[x];
                if (d >= c.tP) {
                    const int up = (d - c.tP) * c.gP;  // non-negative
                    want += up / 128;
                } else if (d < -c.tN) {
                    const int down = (-d - c.tN) * c.gN;  // magnitude of a negative change
                    want -= down / 128;
                    negOdd += down % 128 != 0;
                }
                want = want < 0 ? 0 : want > 128 ? 128 : want;
                atP += d == c.tP;
                atN += d == -c.tN;
                ASSERT_EQ(m.GetRow(y)[x], want) << "gains " << c.gP << "/" << c.gN << " at " << x << "," << y
                                                << " d " << d;
            }
        // The input reaches both thresholds exactly and rounds negative changes.
        EXPECT_GT(atP, 0);
        EXPECT_GT(atN, 0);
        EXPECT_GT(negOdd, 0);
    }
}

// Edge band of a noise mask (every pixel differs from its neighbours, so each of the five
// cross positions decides some pixel's maximum or minimum, the first and last columns and rows
// included) against dilation minus erosion with a cross in the reference library; values
// below the threshold become 0, values at it stay.
TEST(MaskRefineRules, EdgeBandOfANoiseMaskAtEveryBorder) {
    std::mt19937 rng(17);
    // Values 0..12 make differences around the threshold 8 common; 0..128 the full mask range.
    const struct { int w, h, t, top; } cases[] = {{31, 19, 8, 12}, {2, 7, 8, 128}, {9, 1, 3, 128}, {1, 1, 0, 128},
                                                  {17, 13, 40, 128}, {23, 11, 8, 128}};
    for (const auto& c : cases) {
        cv::Mat m(c.h, c.w, CV_8U);
        std::uniform_int_distribution<int> v(0, c.top);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) m.at<uchar>(y, x) = static_cast<uchar>(v(rng));
        CGrayImage mask, e;
        ASSERT_TRUE(mask.Allocate(c.w, c.h, 1));
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) mask.GetRow(y)[x] = m.at<uchar>(y, x);
        ASSERT_TRUE(ExtractEdgeMaskImage(mask, &e, c.t));
        const cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3));
        cv::Mat mx, mn;
        cv::dilate(m, mx, cross, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        cv::erode(m, mn, cross, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
        int atT = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const int d = mx.at<uchar>(y, x) - mn.at<uchar>(y, x);
                atT += d == c.t;
                ASSERT_EQ(e.GetRow(y)[x], d < c.t ? 0 : d) << c.w << "x" << c.h << " at " << x << "," << y;
            }
        if (c.w == 31) {
            EXPECT_GT(atT, 0);  // the threshold itself is met somewhere
        }
    }
}

// Two more hand-worked centres of a 3 x 3 guide (channels 1 and 2 at 50 unless stated).
TEST(MaskRefineRules, GuidedFilterFactorAndZeroExponent) {
    auto build = [](CRGBYUVImage& g, CGrayImage& E, CGrayImage& M) {
        ASSERT_TRUE(g.Allocate(3, 3, 3));
        ASSERT_TRUE(E.Allocate(3, 3, 1));
        ASSERT_TRUE(M.Allocate(3, 3, 1));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) {
                unsigned char* p = g.GetRow(y) + 3 * x;
                p[0] = x == 1 && y == 1 ? 116 : 100;
                p[1] = p[2] = 50;
            }
    };
    {
        // Channel 0 differs by 16 from every neighbour: variance 8 x 256 >> 3 = 256, factor
        // 32768 / 256 = 128, neighbour exponent 8 - (256 x 128) >> 15 = 7. Edge 28 (s = 100),
        // mask 0 at the centre and 128 around it: A = 100 x 8 x 128 x 128, B = 100 x (256 +
        // 8 x 128) = 128_000; (13_107_200 + 64_000) / 128_000 = 102.9 -> 102.
        CRGBYUVImage g;
        CGrayImage E, M, out;
        build(g, E, M);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) {
                E.GetRow(y)[x] = 28;
                M.GetRow(y)[x] = x == 1 && y == 1 ? 0 : 128;
            }
        ASSERT_TRUE(BilateralUpScaleMaskImage_Opt(g, E, M, &out, 1));
        EXPECT_EQ(out.GetRow(1)[1], 102);
    }
    {
        // The corner (2, 2) has channel 0 equal to the centre and channel 1 at 114: variances
        // 7 x 256 >> 3 = 224 (factor 128) and 4096 >> 3 = 512 (factor 64). Exponents: centre 8,
        // the seven others 8 - 1 = 7, the corner 8 - (4096 x 64) >> 15 = 0, which still counts
        // (weight 1). Edge 127 (s = 1) everywhere but 0 at the corner (s = 128); mask 128 at
        // the corner only: A = 128 x 1 x 128 = 16_384, B = 256 + 7 x 128 + 128 = 1280;
        // (16_384 + 640) / 1280 = 13.3 -> 13.
        CRGBYUVImage g;
        CGrayImage E, M, out;
        build(g, E, M);
        g.GetRow(2)[6] = 116;
        g.GetRow(2)[7] = 114;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) {
                const bool corner = x == 2 && y == 2;
                E.GetRow(y)[x] = corner ? 0 : 127;
                M.GetRow(y)[x] = corner ? 128 : 0;
            }
        ASSERT_TRUE(BilateralUpScaleMaskImage_Opt(g, E, M, &out, 1));
        EXPECT_EQ(out.GetRow(1)[1], 13);
    }
    {
        // Neighbours as in the first case (exponent 7); edge 127 (s = 1) everywhere but 128 at
        // the corner, which also weighs 1 (edges of 128 and more all give s = 1); mask 128 at
        // the corner only: A = 128 x 128 = 16_384, B = 256 + 8 x 128 = 1280 -> 13.
        CRGBYUVImage g;
        CGrayImage E, M, out;
        build(g, E, M);
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 3; ++x) {
                const bool corner = x == 2 && y == 2;
                E.GetRow(y)[x] = corner ? 128 : 127;
                M.GetRow(y)[x] = corner ? 128 : 0;
            }
        ASSERT_TRUE(BilateralUpScaleMaskImage_Opt(g, E, M, &out, 1));
        EXPECT_EQ(out.GetRow(1)[1], 13);
    }
}

// MaskTruncate with X = 0: every value is at or above hi = 0, so every pixel becomes 128 (the
// empty ramp hi = lo = 0 is never used). With X = 1 (lo 0) 0 maps to 0 and 1 up to 128.
TEST(MaskRefineRules, TruncateWithAZeroOrOneCeiling) {
    CGrayImage s, o;
    ASSERT_TRUE(s.Allocate(4, 1, 1));
    const unsigned char in[4] = {0, 1, 2, 255};
    for (int x = 0; x < 4; ++x) s.GetRow(0)[x] = in[x];
    ASSERT_TRUE(MaskTruncate(s, &o, 45, 0));
    for (int x = 0; x < 4; ++x) EXPECT_EQ(o.GetRow(0)[x], 128) << int(in[x]);
    ASSERT_TRUE(MaskTruncate(s, &o, 45, 1));
    const int want[4] = {0, 128, 128, 128};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(o.GetRow(0)[x], want[x]) << int(in[x]);
}

// Clean-up of the mask: only values above 30 join a region, so a bridge of 30s does not
// connect a blob to the face's region; a region in the last column is reached by a face
// rectangle that runs past the right edge.
TEST(MaskRefineRules, CleanUpBridgesAndTheLastColumn) {
    CGrayImage g;
    ASSERT_TRUE(g.Allocate(20, 10, 1));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) g.GetRow(y)[x] = 0;
    for (int y = 2; y < 6; ++y)
        for (int x = 1; x < 5; ++x) g.GetRow(y)[x] = 100;  // under the face
    for (int x = 5; x < 12; ++x) g.GetRow(3)[x] = 30;     // a bridge of 30s
    for (int y = 2; y < 6; ++y)
        for (int x = 12; x < 16; ++x) g.GetRow(y)[x] = 100;  // apart from the face
    g.GetRow(8)[19] = 90;                                    // last column, lower rows
    // Face (4, 8) .. (20, 24) at L = 2: columns 1..4, rows 2..5.
    const int face[4] = {4, 8, 20, 24};
    ASSERT_TRUE(PortraitMaskConnect(&g, face, 2));
    EXPECT_EQ(g.GetRow(3)[2], 128);
    EXPECT_EQ(g.GetRow(3)[8], 0);   // 30 maps to 0
    EXPECT_EQ(g.GetRow(3)[13], 0);  // not joined through the bridge
    EXPECT_EQ(g.GetRow(8)[19], 0);

    // A face rectangle from column 17 to past the right edge (80 >> 2 = 20 > 20 - 1) over
    // rows 8..9 keeps the pixel in the last column: (90 - 30) x 128 / 40 = 192 -> at most 128.
    CGrayImage h;
    ASSERT_TRUE(h.Allocate(20, 10, 1));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) h.GetRow(y)[x] = 0;
    h.GetRow(8)[19] = 50;  // (50 - 30) x 128 / 40 = 64
    const int edgeFace[4] = {68, 32, 80, 40};
    ASSERT_TRUE(PortraitMaskConnect(&h, edgeFace, 2));
    EXPECT_EQ(h.GetRow(8)[19], 64);
}
