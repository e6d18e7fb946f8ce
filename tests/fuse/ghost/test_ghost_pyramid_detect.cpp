// Pyramid ghost detectors: identical pairs give empty maps, the merge modes select the sides of
// the reference, the union is the maximum of the pair maps, output sizes, level clamping and
// thread-count independence.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "tests/CaptureGuard.h"
#include "tests/ScratchDir.h"

namespace {

void ColourFrom(CRGBYUVImage* img, const cv::Mat& m) {
    ASSERT_TRUE(img->Allocate(m.cols, m.rows, 3));
    img->m_bYUV = false;
    for (int y = 0; y < m.rows; ++y) std::memcpy(img->m_pData + (size_t)y * m.cols * 3, m.ptr(y), m.cols * 3);
}

cv::Mat ToMat(const CGrayImage& img) {
    cv::Mat m(img.m_nHeight, img.m_nWidth, CV_8U);
    for (int y = 0; y < m.rows; ++y) std::memcpy(m.ptr(y), img.GetRow(y), m.cols);
    return m;
}

// Three exposures (gains 0.6, 1, 1.6) of one scene; with `moving`, a textured square at another
// place in each.
void Burst(CRGBYUVImage* ex, int W, int H, bool moving) {
    cv::Mat scene(H, W, CV_8UC3);
    cv::RNG rng(41);
    rng.fill(scene, cv::RNG::UNIFORM, 60, 150);
    cv::GaussianBlur(scene, scene, {0, 0}, 4);
    const int s = W >= 192 ? 40 : 20;
    // A coarse checkerboard: strong band-pass energy at the examined levels.
    cv::Mat object(s, s, CV_8UC3);
    for (int y = 0; y < s; ++y)
        for (int x = 0; x < s; ++x) {
            const uint8_t v = ((x / 8 + y / 8) & 1) ? 40 : 150;
            object.at<cv::Vec3b>(y, x) = {v, v, v};
        }
    const double gains[3] = {0.6, 1.0, 1.6};
    for (int e = 0; e < 3; ++e) {
        cv::Mat r = scene.clone();
        if (moving) object.copyTo(r(cv::Rect(10 + (W >= 192 ? 60 : 30) * e, H / 3, s, s)));
        cv::Mat out;
        r.convertTo(out, CV_8U, gains[e]);
        ColourFrom(&ex[e], out);
    }
}

struct PyrRun {
    CGhostProcessFilter f;
    // The difference maps stay unsmoothed and uneroded so that the small synthetic object keeps
    // values that reach the seeds of the hysteresis threshold.
    PyrRun() { f.bErodeDiffEnable = 0, f.bDiffFinalFilterEnable = 0; }
    int32_t d2b[8 * 768] = {}, b2d[8 * 768] = {};
    CGrayImage ghost;
    bool FullRes(CRGBYUVImage* ex, int n, int ref, int merge) {
        f.nGhostMerge = merge;
        testing::internal::CaptureStdout();
        const bool r = f.DetectGhostMappedPyramidFullRes(ex, d2b, b2d, n, ref, &ghost);
        testing::internal::GetCapturedStdout();
        return r;
    }
};

}  // namespace

TEST(GhostPyramidDetect, IdenticalExposuresGiveEmptyMaps) {
    const int W = 96, H = 64;
    CRGBYUVImage ex[3];
    Burst(ex, W, H, false);
    for (int e = 1; e < 3; ++e) ColourFrom(&ex[e], cv::Mat(H, W, CV_8UC3, ex[0].m_pData).clone());
    PyrRun r;
    ASSERT_TRUE(r.FullRes(ex, 3, 1, 0));
    ASSERT_EQ(r.ghost.m_nWidth, W);
    EXPECT_EQ(cv::countNonZero(ToMat(r.ghost)), 0);
    CGrayImage masks[3], legacy;
    for (auto& m : masks) {
        ASSERT_TRUE(AllocNewGrayImage(&m, W, H));
        memset(m.m_pData, 255, (size_t)W * H);
    }
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(r.f.DetectGhostLegacy(ex, masks, 3, 1, &legacy));
    const std::string out = capture1.Take();
    EXPECT_NE(out.find("Ghost Detection Start\n!!!"), std::string::npos);
    EXPECT_EQ(cv::countNonZero(ToMat(legacy)), 0);
    // One-channel form with identity tables.
    CGrayImage gray[3], g;
    int32_t tables[3][256];
    for (int k = 0; k < 3; ++k) {
        ASSERT_TRUE(AllocNewGrayImage(&gray[k], W, H));
        for (int i = 0; i < W * H; ++i) gray[k].m_pData[i] = ex[0].m_pData[3 * i + 1];
        for (int v = 0; v < 256; ++v) tables[k][v] = v;
    }
    testing::internal::CaptureStdout();
    r.f.DetectGhostMappedPyramidGray(gray, &g, tables, 0, 1, 3);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(g.m_nWidth, W);
    EXPECT_EQ(cv::countNonZero(ToMat(g)), 0);
}

TEST(GhostPyramidDetect, MergeModesAndTeams) {
    const int W = 192, H = 128;
    CRGBYUVImage ex[3];
    Burst(ex, W, H, true);
    cv::Mat side[3];
    for (int mode = 0; mode < 3; ++mode) {
        PyrRun r;
        ASSERT_TRUE(r.FullRes(ex, 3, 1, mode));
        side[mode] = ToMat(r.ghost);
    }
    EXPECT_GT(cv::countNonZero(side[1]), 0);
    EXPECT_GT(cv::countNonZero(side[2]), 0);
    cv::Mat both = cv::max(side[1], side[2]);
    EXPECT_EQ(cv::norm(both, side[0], cv::NORM_INF), 0);
    // Reference 0 with the darker side only: nothing selected.
    PyrRun none;
    none.f.bDiffSelect = 0;
    ASSERT_TRUE(none.FullRes(ex, 3, 0, 1));
    EXPECT_EQ(cv::countNonZero(ToMat(none.ghost)), 0);
    EXPECT_EQ(none.f.bDiffSelect, 2);  // replaced whenever a detection runs
    // Teams of 1 and 4.
    cv::Mat team[2];
    for (int t = 0; t < 2; ++t) {
        const int old = omp_get_max_threads();
        omp_set_num_threads(t ? 4 : 1);
        PyrRun r;
        ASSERT_TRUE(r.FullRes(ex, 3, 1, 0));
        team[t] = ToMat(r.ghost);
        omp_set_num_threads(old);
    }
    EXPECT_EQ(cv::norm(team[0], team[1], cv::NORM_INF), 0);
    // A finest level above the start level is taken as the start level: the map still comes
    // back at full size.
    PyrRun clamp;
    clamp.f.nMinGhostLevel = 6;
    clamp.f.nGhostPyramidStartLevel = 2;
    ASSERT_TRUE(clamp.FullRes(ex, 3, 1, 0));
    EXPECT_EQ(clamp.ghost.m_nWidth, W);
    EXPECT_EQ(clamp.ghost.m_nHeight, H);
    // Refused input leaves the map untouched.
    CGrayImage keep;
    ASSERT_TRUE(AllocNewGrayImage(&keep, 3, 3));
    keep.m_pData[0] = 9;
    PyrRun bad;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(bad.f.DetectGhostMappedPyramidFullRes(ex, bad.d2b, bad.b2d, 3, 3, &keep));
    EXPECT_FALSE(bad.f.DetectGhostMappedPyramidFullRes(ex, bad.d2b, bad.b2d, 1, 0, &keep));
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(keep.m_nWidth, 3);
    EXPECT_EQ(keep.m_pData[0], 9);
}

namespace {

// The curve of one pair as the detector prints it with its dumps on: "%ith Dark to Bright Map:",
// then per channel "Channel %i" and 256 entries.
std::vector<int32_t> PrintedDarkToBright(const std::string& out, int pair) {
    std::vector<int32_t> curve;
    const std::string head = "\n" + std::to_string(pair) + "th Dark to Bright Map:\n";
    const size_t at = out.find(head);
    if (at == std::string::npos) return curve;
    std::istringstream in(out.substr(at + head.size()));
    for (int ch = 0; ch < 3; ++ch) {
        std::string word;
        int index = -1;
        in >> word >> index;
        if (word != "Channel" || index != ch) return {};
        for (int v = 0; v < 256; ++v) {
            int32_t x = -1;
            in >> x;
            curve.push_back(x);
        }
    }
    return curve;
}

}  // namespace

TEST(GhostPyramidDetect, HalfResolutionSizes) {
    const int W = 101, H = 75;
    CRGBYUVImage ex[3];
    Burst(ex, W, H, true);
    CGrayImage masks[3];
    for (auto& m : masks) {
        ASSERT_TRUE(AllocNewGrayImage(&m, W, H));
        memset(m.m_pData, 255, (size_t)W * H);
    }
    for (int simple = 1; simple >= 0; --simple) {
        CGhostProcessFilter f;
        f.bSimpleHVDownHDRGhost = simple;
        f.nGhostPyramidStartLevel = 2;
        f.nMinGhostLevel = 1;
        f.bDumpDebug = simple;
        CGrayImage ghost;
        int32_t ranges[6] = {0, 255, 0, 255, 0, 255};
        xlqtest::ScratchDir dir;
        bool ok = false;
        std::string out;
        {
            xlqtest::WorkingDir in(dir.Path());
            ASSERT_TRUE(in.ok());
            std::filesystem::create_directory("GhostDump");
            xlqtest::StdoutCapture capture;
            ok = f.DetectGhostMappedPyramid(ex, masks, 3, 1, &ghost, nullptr, ranges);
            out = capture.Take();
        }
        if (!ok) {
            // A range fallback stopped it: the map is untouched.
            EXPECT_EQ(ghost.m_pData, nullptr) << out;
            continue;
        }
        EXPECT_EQ(ghost.m_nWidth, simple ? 100 : 102) << out;
        EXPECT_EQ(ghost.m_nHeight, simple ? 74 : 76);
        if (!simple) continue;
        // Each half-size pixel is the truncated mean of its 2 x 2 block (the odd last column and row
        // dropped); the mapped images of the dumps are those pixels through the printed curves.
        for (int k = 0; k < 2; ++k) {
            const std::vector<int32_t> curve = PrintedDarkToBright(out, k);
            ASSERT_EQ(curve.size(), 768u) << k;
            CRGBYUVImage mapped;
            ASSERT_TRUE(mapped.LoadBMP(dir.File("GhostDump/MappedImage_" + std::to_string(k) + "_opt.bmp").c_str()));
            ASSERT_EQ(mapped.m_nWidth, 50);
            ASSERT_EQ(mapped.m_nHeight, 37);
            int distinct = 0;
            for (int y = 0; y < 37; ++y)
                for (int x = 0; x < 50; ++x)
                    for (int c = 0; c < 3; ++c) {
                        int sum = 0;
                        for (int j = 0; j < 2; ++j)
                            for (int i = 0; i < 2; ++i) sum += ex[k].GetRow(2 * y + j)[3 * (2 * x + i) + c];
                        const int want = curve[c * 256 + (sum >> 2)];
                        ASSERT_EQ(mapped.GetRow(y)[3 * x + c], want) << "pair " << k << " at " << x << "," << y;
                        distinct += want != curve[c * 256 + ex[k].GetRow(2 * y)[3 * 2 * x + c]];
                    }
            EXPECT_GT(distinct, 0);  // the block mean differs from its first pixel somewhere
        }
    }
}

// The half-size masks of the simple path are 2 x 2 block means of the masks, aligned with the
// half-size exposures, so the mapping curves come from the masked pixels alone. Each row lists
// horizontal bands (first row, dark value, bright value, mask) of two 64 x 64 exposures. The
// dark-to-bright curve of pair 0 matches the two masked cumulative histograms; where only pairs
// (80, 200) and the few (40, 250) of rows 0 .. 3 are masked, level 80 maps to 200 (80 is nearest to
// the bright histogram at 200). In the second row the unmasked pixels hold no bright 200, so any
// mask that let them in or left masked rows out (a quarter-size mask would select rows 0 .. 3
// only, with whatever lies in the rest of the buffer) gives a curve without 200.
TEST(GhostPyramidDetect, HalfSizeMaskSelectsTheCurvePixels) {
    struct Band {
        int top, dark, bright, mask;
    };
    struct Row {
        const char* what;
        std::vector<Band> bands;
        int want80;
    };
    const Row rows[] = {
        {"masked below row 16", {{0, 40, 250, 0}, {16, 80, 200, 255}}, 200},
        {"masked above row 16", {{0, 40, 250, 255}, {4, 80, 200, 255}, {16, 120, 160, 0}}, 200},
    };
    const int W = 64, H = 64;
    for (const Row& row : rows) {
        CRGBYUVImage ex[2];
        CGrayImage masks[2];
        for (int k = 0; k < 2; ++k) {
            cv::Mat m(H, W, CV_8UC3), mask(H, W, CV_8U);
            for (size_t b = 0; b < row.bands.size(); ++b) {
                const int top = row.bands[b].top, end = b + 1 < row.bands.size() ? row.bands[b + 1].top : H;
                m(cv::Rect(0, top, W, end - top)).setTo(cv::Scalar::all(k ? row.bands[b].bright : row.bands[b].dark));
                mask(cv::Rect(0, top, W, end - top)).setTo(row.bands[b].mask);
            }
            ColourFrom(&ex[k], m);
            ASSERT_TRUE(AllocNewGrayImage(&masks[k], W, H));
            for (int y = 0; y < H; ++y) memcpy(masks[k].m_pData + (size_t)y * W, mask.ptr(y), W);
        }
        CGhostProcessFilter f;
        f.bSimpleHVDownHDRGhost = 1;
        f.bDumpDebug = 1;
        CGrayImage ghost;
        int32_t ranges[6] = {0, 255, 0, 255, 0, 255};
        xlqtest::ScratchDir dir;
        std::string out;
        {
            xlqtest::WorkingDir in(dir.Path());
            ASSERT_TRUE(in.ok());
            std::filesystem::create_directory("GhostDump");
            xlqtest::StdoutCapture capture;
            f.DetectGhostMappedPyramid(ex, masks, 2, 1, &ghost, nullptr, ranges);
            out = capture.Take();
        }
        const std::vector<int32_t> curve = PrintedDarkToBright(out, 0);
        ASSERT_EQ(curve.size(), 768u) << row.what << "\n" << out;
        for (int c = 0; c < 3; ++c) EXPECT_EQ(curve[c * 256 + 80], row.want80) << row.what << ", channel " << c;
    }
}
