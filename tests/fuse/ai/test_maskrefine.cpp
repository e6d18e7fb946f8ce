// Operators of the portrait-mask refinement and the refinement itself.
#include <gtest/gtest.h>

#include <omp.h>
#include <opencv2/imgproc.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "DumpFolder.h"
#include "fuse/ai/PortraitMask.h"
#include "fuse/core/DebugLog.h"
#include "fuse/pyramid/GaussianPyramid2.h"

namespace {

// Copies pixel by pixel. Like ToMat in the clean-up test, it expects an 8-bit single-channel Mat.
void FromMat(const cv::Mat& m, CGrayImage& g) {
    ASSERT_TRUE(g.Allocate(m.cols, m.rows, 1));
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) g.GetRow(y)[x] = m.at<uchar>(y, x);
}

// Random blobs of values 1..128 on zero.
cv::Mat Blobs(int w, int h, int n, std::mt19937& rng) {
    // Circles have radius 1 to 12 and are drawn with 4-connected lines. Later circles overwrite
    // earlier ones where they overlap, so one region can hold several values.
    cv::Mat m = cv::Mat::zeros(h, w, CV_8U);
    for (int i = 0; i < n; ++i) {
        const int r = 1 + int(rng() % 12);
        cv::circle(m, cv::Point(int(rng() % w), int(rng() % h)), r, cv::Scalar(1 + rng() % 128), -1, cv::LINE_4);
    }
    return m;
}

// A guide bright in its left half (by bytes) and dark in its right.
void TwoToneGuide(int w, int h, CRGBYUVImage& guide) {
    // The split falls at byte 3w / 2, which can be inside a pixel: for w = 101 it is byte 151,
    // that is the second channel of pixel 50.
    ASSERT_TRUE(guide.Allocate(w, h, 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < 3 * w; ++x) guide.GetRow(y)[x] = static_cast<unsigned char>(x < 3 * w / 2 ? 200 : 20);
}

}  // namespace

// Kept: every 4-connected region that is the largest or larger than ratio per mille of the area.
TEST(MaskRefine, WaveFrontMatchesConnectedComponents) {
    // Regions are 4-connected. Ties for the largest area are all kept. With 0 blobs nothing is
    // kept, and with ratio 0 any non-empty region passes.
    std::mt19937 rng(11);
    const struct { int w, h, blobs, ratio; } cases[] = {{1000, 500, 150, 7}, {97, 61, 40, 7}, {64, 33, 30, 30},
                                                       {50, 50, 0, 7}, {31, 17, 200, 0}};
    for (const auto& c : cases) {
        const cv::Mat m = Blobs(c.w, c.h, c.blobs, rng);
        cv::Mat lab, stats, cent;
        const int n = cv::connectedComponentsWithStats(m > 0, lab, stats, cent, 4, CV_32S);
        int nmax = 0;
        for (int i = 1; i < n; ++i) nmax = std::max(nmax, stats.at<int>(i, cv::CC_STAT_AREA));
        // For example, 1000 × 7 × 500 / 1000 = 3500, so a region on the 1000 × 500 image must
        // exceed 3500 pixels unless it is the largest.
        const double o = int64_t(c.w) * c.ratio * c.h / 1000;  // exact for these sizes
        CGrayImage src, dst;
        FromMat(m, src);
        ASSERT_TRUE(CWaveFrontMask_U(src, &dst, c.ratio, 32));
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const int l = lab.at<int>(y, x);
                const int area = l ? stats.at<int>(l, cv::CC_STAT_AREA) : 0;
                const bool keep = l && (area >= nmax || area > o);
                ASSERT_EQ(dst.GetRow(y)[x], keep ? m.at<uchar>(y, x) : 0) << c.w << "x" << c.h << " " << x << "," << y;
            }
    }
}

// A width of 65537 is refused and 65536 is accepted. The single full-width region is the largest,
// so its last pixel keeps 128.
TEST(MaskRefine, WaveFrontRefusesSizesPast16Bits) {
    CGrayImage wide, dst;
    ASSERT_TRUE(wide.Allocate(65537, 1, 1));
    for (int x = 0; x < 65537; ++x) wide.GetRow(0)[x] = 128;
    EXPECT_FALSE(CWaveFrontMask_U(wide, &dst, 7, 32));
    CGrayImage edge;
    ASSERT_TRUE(edge.Allocate(65536, 1, 1));
    for (int x = 0; x < 65536; ++x) edge.GetRow(0)[x] = 128;
    ASSERT_TRUE(CWaveFrontMask_U(edge, &dst, 7, 32));
    EXPECT_EQ(dst.GetRow(0)[65535], 128);
}

// The variation test reads the region of interest only, row by row: a uniform region inside a
// varied buffer is uniform; one differing pixel anywhere in the region (first or last) is variation.
TEST(MaskRefine, MaskHasVariationReadsTheRegion) {
    // A null pointer and an image with no allocation both count as having no variation.
    EXPECT_FALSE(MaskHasVariation(nullptr));
    CGrayImage empty;
    EXPECT_FALSE(MaskHasVariation(&empty));
    CGrayImage g;
    ASSERT_TRUE(g.Allocate(9, 7, 1));
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x) g.GetRow(y)[x] = static_cast<unsigned char>(x + 10 * y);
    EXPECT_TRUE(MaskHasVariation(&g));
    // Region (2, 1) .. (6, 5): 4 x 4 pixels set to 77, everything around them differs.
    g.m_nLeft = 2;
    g.m_nTop = 1;
    g.m_nRight = 6;
    g.m_nBottom = 5;
    // These loops write rows and columns 0 to 3 from GetRow, and the assertions that follow treat
    // that as the whole 4 × 4 region, so GetRow counts from the region's top-left corner here.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) g.GetRow(y)[x] = 77;
    EXPECT_FALSE(MaskHasVariation(&g));
    g.GetRow(3)[3] = 78;  // the region's last pixel
    EXPECT_TRUE(MaskHasVariation(&g));
    g.GetRow(3)[3] = 77;
    g.GetRow(0)[0] = 0;  // the first pixel
    EXPECT_TRUE(MaskHasVariation(&g));
    // A region of zero width has nothing to compare.
    g.m_nRight = g.m_nLeft;  // an empty region
    EXPECT_FALSE(MaskHasVariation(&g));
    CGrayImage one;
    ASSERT_TRUE(one.Allocate(1, 1, 1));
    one.GetRow(0)[0] = 5;
    // A single pixel has no other pixel to differ from.
    EXPECT_FALSE(MaskHasVariation(&one));
}

TEST(MaskRefine, TruncateAndBlendValues) {
    CGrayImage s, o;
    ASSERT_TRUE(s.Allocate(256, 1, 1));
    for (int x = 0; x < 256; ++x) s.GetRow(0)[x] = static_cast<unsigned char>(x);
    // Defaults (45, 70): lo = 31. With (100, 200) lo = 200 is clamped to 199.
    const struct { int b, X, g, want; } cases[] = {{45, 70, 0, 0},     {45, 70, 31, 0},     {45, 70, 50, 62},
                                                   {45, 70, 69, 124},  {45, 70, 70, 128},   {45, 70, 255, 128},
                                                   {100, 200, 199, 0}, {100, 200, 200, 128}, {100, 200, 120, 0},
                                                   {0, 100, 50, 64}};
    // The values fit a ramp from lo to X onto 0 to 128 that truncates: with lo = 31 and X = 70, 50
    // gives 19 × 128 / 39 = 62 and 69 gives 38 × 128 / 39 = 124.
    for (const auto& c : cases) {
        ASSERT_TRUE(MaskTruncate(s, &o, c.b, c.X));
        EXPECT_EQ(o.GetRow(0)[c.g], c.want) << c.b << " " << c.X << " " << c.g;
    }
    CGrayImage f, i, b;
    ASSERT_TRUE(f.Allocate(2, 1, 1));
    ASSERT_TRUE(i.Allocate(2, 1, 1));
    f.GetRow(0)[0] = 128, f.GetRow(0)[1] = 7;
    i.GetRow(0)[0] = 0, i.GetRow(0)[1] = 100;
    // Weight 128 takes the first image and weight 0 the second. Weight 64 truncates: (64 × 7 + 64
    // × 100) / 128 = 53.5, which becomes 53.
    const struct { int w, v0, v1; } blends[] = {{128, 128, 7}, {0, 0, 100}, {64, 64, 53}};
    for (const auto& c : blends) {
        ASSERT_TRUE(BlendMaskImage(f, i, &b, c.w));
        EXPECT_EQ(b.GetRow(0)[0], c.v0);
        EXPECT_EQ(b.GetRow(0)[1], c.v1);
    }
}

TEST(MaskRefine, EdgesAndGuidedFilter) {
    std::mt19937 rng(4);
    const cv::Mat m = Blobs(40, 30, 12, rng);
    CGrayImage mask, e;
    FromMat(m, mask);
    // Each expected edge value is the 3 × 3 cross maximum minus the cross minimum, with replicated
    // borders. Differences below 8 become 0.
    ASSERT_TRUE(ExtractEdgeMaskImage(mask, &e, 8));
    cv::Mat cross = cv::getStructuringElement(cv::MORPH_CROSS, cv::Size(3, 3)), mx, mn;
    cv::dilate(m, mx, cross, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    cv::erode(m, mn, cross, cv::Point(-1, -1), 1, cv::BORDER_REPLICATE);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const int d = mx.at<uchar>(y, x) - mn.at<uchar>(y, x);
            ASSERT_EQ(e.GetRow(y)[x], d < 8 ? 0 : d) << x << "," << y;
        }
    // A flat guide: every window pixel has shift 8, so the output is the edge-weighted mean.
    CRGBYUVImage guide;
    ASSERT_TRUE(guide.Allocate(44, 32, 3));
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 44 * 3; ++x) guide.GetRow(y)[x] = 90;
    CGrayImage out;
    const int r = 2;
    // The 44 × 32 guide is larger than the 40 × 30 mask and is accepted. The check further down
    // shows a guide narrower than the mask is refused.
    ASSERT_TRUE(BilateralUpScaleMaskImage_Opt(guide, e, mask, &out, r));
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            // Pixels with no edge keep the mask value unfiltered.
            if (e.GetRow(y)[x] == 0) {
                ASSERT_EQ(out.GetRow(y)[x], mask.GetRow(y)[x]);
                continue;
            }
            uint64_t A = 0, B = 0;
            for (int v = std::max(y - r, 0); v <= std::min(y + r, 29); ++v)
                for (int u = std::max(x - r, 0); u <= std::min(x + r, 39); ++u) {
                    const int ev = e.GetRow(v)[u];
                    // A window pixel weighs 128 minus its edge value, or 1 once the edge reaches
                    // 128, so strong edges count less and the weight never reaches zero.
                    const uint64_t s = ev < 128 ? 128 - ev : 1;
                    A += s * mask.GetRow(v)[u] * 256;
                    B += s * 256;
                }
            // Adding B / 2 rounds the weighted mean to nearest, and the result is capped at 128.
            ASSERT_EQ(out.GetRow(y)[x], std::min<uint64_t>((A + B / 2) / B, 128)) << x << "," << y;
        }
    CGrayImage small;  // a guide smaller than the mask is refused
    CRGBYUVImage g2;
    ASSERT_TRUE(g2.Allocate(20, 30, 3));
    EXPECT_FALSE(BilateralUpScaleMaskImage_Opt(g2, e, mask, &small, r));
}

// The mask enters at the match level (rounded either way) and ends at the guide's size; an
// all-zero mask stays zero.
TEST(MaskRefine, RefineEndsAtGuideSize) {
    // Small images: a team of one keeps the many calls quick on a busy machine (team results are
    // compared in the mask-thread tests).
    const int team = omp_get_max_threads();
    // The team size is restored at the end, so later tests run with the default again.
    omp_set_num_threads(1);
    CGaussianPyramid2 pyr;
    GetMaskContext ctx;
    ctx.pPyramid = &pyr;
    std::mt19937 rng(9);
    CRGBYUVImage guide;
    TwoToneGuide(101, 75, guide);
    // Mask sizes are near 101 × 75 divided by 2 to the power N - 1. For N = 3, 26 × 19 rounds
    // 25.25 and 18.75 up, and for N = 4, 12 × 9 rounds 12.6 and 9.4 down. N = 0 and N = 9 also
    // have to end at the guide's size.
    const struct { int N, mw, mh; } cases[] = {{1, 101, 75}, {2, 50, 37}, {2, 52, 38}, {3, 26, 19}, {4, 12, 9},
                                               {9, 13, 10}, {0, 100, 76}};
    for (const auto& c : cases) {
        CGrayImage mask;
        FromMat(Blobs(c.mw, c.mh, 6, rng), mask);
        ASSERT_TRUE(RefineMaskImage(&ctx, &guide, &mask, c.N, 5, 1, 1, 45, 50, 70)) << c.N;
        EXPECT_EQ(mask.m_nWidth, 101);
        EXPECT_EQ(mask.m_nHeight, 75);
        CGrayImage zero;
        ASSERT_TRUE(zero.Allocate(c.mw, c.mh, 1));
        for (int y = 0; y < c.mh; ++y)
            for (int x = 0; x < c.mw; ++x) zero.GetRow(y)[x] = 0;
        ASSERT_TRUE(RefineMaskImage(&ctx, &guide, &zero, c.N, 5, 1, 1, 45, 50, 70));
        for (int y = 0; y < 75; ++y)
            for (int x = 0; x < 101; ++x) ASSERT_EQ(zero.GetRow(y)[x], 0);
    }
    omp_set_num_threads(team);
}

// Every sub-step is timed under its own label, in order; the dumps are written only with
// bDebugDumpEnable set (the image writer adds "_opt" to every name).
TEST(MaskRefine, StepLabelsAndDumps) {
    const int team = omp_get_max_threads();
    omp_set_num_threads(1);
    CGaussianPyramid2 pyr;
    GetMaskContext ctx;
    ctx.pPyramid = &pyr;
    ctx.params.nUpScaleMofoOption = 1;
    ctx.params.nMatchLevelFarErosionOption = 1;
    std::mt19937 rng(4);
    CRGBYUVImage guide;
    TwoToneGuide(64, 48, guide);
    aitest::DumpFolder folder("MaskDump");
    ASSERT_TRUE(folder.ok());
    // With timing on, each sub-step prints a line that starts with its label; the capture below
    // reads these lines.
    SetTimingEnable(1);
    const std::vector<std::string> level = {"--ExtractEdgeMaskImage--", "--UpScaleImage--", "--UpScaleImage--",
                                            "--BilateralUpScaleMaskImage_Opt--", "--UpScale Mofo--",
                                            "--EnhanceMaskEdge--", "--BoxFilter--", "--MaskTruncate--"};
    std::vector<std::string> want = {"--BoxFilter--", "--Min3x3_Square--", "--YCbCr2RGB--", "--DownScaleImage--",
                                     "--BilateralUpScaleMaskImage_Opt1--", "--MofoFilter Far--", "--Far Erosion--"};
    // With N = 3 the level steps run twice, once for each upscale level, and the wave-front step
    // comes last.
    for (int k = 0; k < 2; ++k) want.insert(want.end(), level.begin(), level.end());
    want.push_back("--CWaveFrontMask_U--");
    const char* dumps[] = {"Boxfiltered", "pFarMaskImage", "Min3x3_Square", "YUVPyramid_0", "MatchLevelRGB",
                           "FarMaskIn", "Mofo_FarMask", "Erosion_FarMask", "UpScaleImage", "BoxFiltered_MaskOut",
                           "Truncated_MaskOut", "Level0_RGB", "Level1_RGB", "UpScale0_RGB", "UpScale1_EdgeMask",
                           "UpScale0_MaskIn", "UpScale1_MaskOut", "CWaveFrontMask_U"};
    // The pass without dumps runs first. The folder is shared, so a dumping pass run first would
    // leave files behind and break the absence check.
    for (int dump = 0; dump < 2; ++dump) {
        ctx.params.bDebugDumpEnable = dump;
        CGrayImage mask;
        FromMat(Blobs(16, 12, 3, rng), mask);
        testing::internal::CaptureStdout();
        const bool ok = RefineMaskImage(&ctx, &guide, &mask, 3, 2, 1, 1, 45, 50, 70);
        const std::string printed = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ok);
        std::vector<std::string> got;
        std::istringstream in(printed);
        // Only lines starting with "--" are kept, cut after the closing "--", so any timing text
        // after the label is dropped.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("--", 0) == 0) got.push_back(line.substr(0, line.find("--", 2) + 2));
        EXPECT_EQ(want, got) << dump;
        for (const char* d : dumps)
            EXPECT_EQ(dump == 1, access((std::string("MaskDump/") + d + "_opt.bmp").c_str(), F_OK) == 0) << d;
    }
    // Timing and the team size go back to their earlier settings so other tests print nothing
    // extra.
    SetTimingEnable(0);
    omp_set_num_threads(team);
}
