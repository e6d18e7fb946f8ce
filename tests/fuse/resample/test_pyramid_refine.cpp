// Edge band, double smoothing and the coarse-to-fine mask refinement of the up-scale filter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <set>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "fuse/resample/PyramidUpScaleFilter.h"
#include "tests/DemoBracket.h"

namespace {

namespace fs = std::filesystem;

// Tests the up-scale filter's mask tools: BuildEdgeMask on flat and stepped images,
// SmoothMaskTwice on random data, the int32 layout of the filter's settings, and
// PyramidRefineMask. PyramidRefineMask takes a guide pyramid ordered from finest (index 0) to
// coarsest and a mask at the coarsest size, fills one output per level, and leaves the input mask
// at the finest size. The helpers copy OpenCV matrices into the project's image types and back.
// Guides builds the pyramid with pyrDown, and TempCwd moves the working directory into a fresh
// folder so that debug dumps written under res can be listed.
void FromMat(const cv::Mat& m, CGrayImage* img) {
    ASSERT_TRUE(img->Allocate(m.cols, m.rows, 1));
    // Copies row by row because a cv::Mat row may be padded, and places each row at m.cols bytes
    // after the previous one in the destination.
    for (int y = 0; y < m.rows; ++y) std::memcpy(img->m_pData + (size_t)y * m.cols, m.ptr(y), m.cols);
}
void FromMat(const cv::Mat& m, CRGBYUVImage* img) {
    ASSERT_TRUE(img->Allocate(m.cols, m.rows, 3));
    for (int y = 0; y < m.rows; ++y) std::memcpy(img->m_pData + (size_t)y * m.cols * 3, m.ptr(y), m.cols * 3);
    // The pixels are stored in the byte order OpenCV gives, so the flag is cleared rather than
    // left to mark YUV data.
    img->m_bYUV = false;
}
cv::Mat ToMat(const CGrayImage& img) {
    // The header wraps the image's buffer using its stride, and clone gives the result its own
    // data so that it outlives img.
    return cv::Mat(img.m_nHeight, img.m_nWidth, CV_8UC1, img.m_pData, img.m_nStride).clone();
}

// Runs a callable with the working directory set to a fresh temporary folder.
struct TempCwd {
    fs::path old, dir;
    TempCwd() {
        old = fs::current_path();
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        dir = fs::temp_directory_path() / ("xlq_refine_" + std::to_string(getpid()));
        // Clears anything a crashed earlier run left under the same name, so Files() sees only
        // this run's output.
        fs::remove_all(dir);
        fs::create_directories(dir / "res");
        fs::current_path(dir);
    }
    ~TempCwd() {
        // Restores the old directory before deleting the temporary one, so later tests do not run
        // inside a removed folder.
        fs::current_path(old);
        fs::remove_all(dir);
    }
    std::set<std::string> Files() const {
        std::set<std::string> s;
        // Returns bare file names in a set, so comparisons ignore the order of directory listing.
        for (const auto& e : fs::directory_iterator(dir / "res")) s.insert(e.path().filename().string());
        return s;
    }
};

TEST(EdgeMask, ConstantStepAndGrowth) {
    CGrayImage m, e;
    cv::Mat c(9, 12, CV_8UC1, cv::Scalar(77));
    FromMat(c, &m);
    // A constant image has no step at all, so no pixel may enter the band.
    ASSERT_TRUE(CPyramidUpScaleFilter::BuildEdgeMask(m, &e, 1, 8));
    EXPECT_EQ(cv::countNonZero(ToMat(e)), 0);

    cv::Mat step(9, 12, CV_8UC1, cv::Scalar(0));
    step(cv::Rect(6, 0, 6, 9)).setTo(128);
    FromMat(step, &m);
    ASSERT_TRUE(CPyramidUpScaleFilter::BuildEdgeMask(m, &e, 1, 8));
    // With one growth step the band is exactly the two columns on either side of the step (5 and
    // 6), filled with 128 on every row.
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) EXPECT_EQ(e.m_pData[y * 12 + x], (x == 5 || x == 6) ? 128 : 0) << x;
    // n = 3: cross, cross, square: the band grows to three columns on each side.
    ASSERT_TRUE(CPyramidUpScaleFilter::BuildEdgeMask(m, &e, 3, 8));
    // Row 4 is the middle row, so the check stays clear of the top and bottom borders.
    for (int x = 0; x < 12; ++x) EXPECT_EQ(e.m_pData[4 * 12 + x], (x >= 3 && x <= 8) ? 128 : 0) << x;
    // A step below the threshold vanishes.
    step(cv::Rect(6, 0, 6, 9)).setTo(7);
    FromMat(step, &m);
    // A step of 7 against a threshold argument of 8 must give an empty mask even with no growth.
    ASSERT_TRUE(CPyramidUpScaleFilter::BuildEdgeMask(m, &e, 0, 8));
    EXPECT_EQ(cv::countNonZero(ToMat(e)), 0);
}

TEST(EdgeMask, SmoothMaskTwiceLeavesTheMask) {
    cv::Mat r(16, 20, CV_8UC1);
    // Random bytes make any change visible, and the NORM_INF check below demands bit-identical
    // output while the call still reports success.
    cv::randu(r, 0, 256);
    CGrayImage m;
    FromMat(r, &m);
    EXPECT_TRUE(CPyramidUpScaleFilter::SmoothMaskTwice(m));
    EXPECT_EQ(cv::norm(ToMat(m), r, cv::NORM_INF), 0);
}

TEST(PyramidRefine, MembersInDeclaredMemoryOrder) {
    CPyramidUpScaleFilter f;
    // Treats the settings as consecutive int32_t slots counted from bDumpDebugFile, so each
    // expected offset is a slot index and any reordering or padding fails the test.
    const int32_t* b = &f.bDumpDebugFile;
    EXPECT_EQ(&f.nPyramidMatchLevel, b + 1);
    EXPECT_EQ(&f.bYUVPyramidEnable, b + 2);
    EXPECT_EQ(&f.nYUVThre[0], b + 3);
    EXPECT_EQ(&f.nMatchLevelMofoOption, b + 12);
    EXPECT_EQ(&f.bPyramidSmoothBlurMaskEnable, b + 18);
    EXPECT_EQ(&f.nSmoothMaskMaxIt[0], b + 19);
    EXPECT_EQ(&f.bSmoothMaskStretchEnable, b + 43);
    EXPECT_EQ(&f.nBinaryRate, b + 56);
    // Defaults: three match levels and the debug-file flag set.
    EXPECT_EQ(f.nPyramidMatchLevel, 3);
    EXPECT_EQ(f.bDumpDebugFile, 1);
}

// Guide pyramid of L levels from a colour image (each level half the previous).
std::vector<CRGBYUVImage> Guides(const cv::Mat& bgr, int L) {
    // g[0] is the full-size image; each later entry is the pyrDown of the one before.
    std::vector<CRGBYUVImage> g(L);
    cv::Mat cur = bgr;
    for (int k = 0; k < L; ++k) {
        FromMat(cur, &g[k]);
        cv::Mat next;
        // pyrDown halves each side, rounding up, so 32 x 48 becomes 16 x 24 and then 8 x 12.
        cv::pyrDown(cur, next);
        cur = next;
    }
    return g;
}

TEST(PyramidRefine, RefusalsAndSingleLevel) {
    CPyramidUpScaleFilter f;
    cv::Mat bgr(32, 32, CV_8UC3, cv::Scalar(50, 90, 140));
    // Guide levels are 32, 16 and 8 pixels square, so the 8 x 8 mask matches level 2.
    std::vector<CRGBYUVImage> g = Guides(bgr, 3);
    cv::Mat coarse(8, 8, CV_8UC1, cv::Scalar(0));
    coarse(cv::Rect(3, 0, 5, 8)).setTo(200);
    CGrayImage M, O[3];
    FromMat(coarse, &M);
    f.nPyramidMatchLevel = 0;
    // A level count of zero is refused.
    EXPECT_FALSE(f.PyramidRefineMask(g.data(), &M, O, false));

    // L = 1: the output is the box-filtered, eroded and blended coarse mask; no refinement.
    f.nPyramidMatchLevel = 1;
    FromMat(coarse, &M);
    // With one level the guide passed in must be the 8 x 8 one, hence the pointer to entry 2.
    ASSERT_TRUE(f.PyramidRefineMask(g.data() + 2, &M, O, false));
    CGrayImage X, E, S;
    CGrayImage C;
    FromMat(coarse, &C);
    ASSERT_TRUE(CPyramidUpScaleFilter::BoxFilterMask(C, &X, 3, 3, 0));
    EXPECT_EQ(O[0].m_nWidth, 8);
    // The single-level output and the mask left in M hold the same 64 bytes.
    EXPECT_EQ(0, std::memcmp(O[0].m_pData, M.m_pData, 64));

    // A guide level wider than twice the next fails before any output is written.
    f.nPyramidMatchLevel = 3;
    std::vector<CRGBYUVImage> bad = Guides(bgr, 3);
    cv::Mat wide(16, 40, CV_8UC3, cv::Scalar(1, 2, 3));
    // Level 0 becomes 40 wide while level 1 stays 16 wide, and 40 is more than twice 16.
    FromMat(wide, &bad[0]);
    CGrayImage P[3];
    FromMat(coarse, &M);
    EXPECT_FALSE(f.PyramidRefineMask(bad.data(), &M, P, false));
    // No output level is allocated, which shows that the size check runs before any level is
    // written.
    for (auto& p : P) EXPECT_EQ(p.m_pData, nullptr);
}

TEST(PyramidRefine, ConstantMaskStillRefinesEveryLevel) {
    CPyramidUpScaleFilter f;
    cv::Mat bgr(32, 48, CV_8UC3);
    cv::randu(bgr, 0, 256);
    std::vector<CRGBYUVImage> g = Guides(bgr, 3);
    // The 32 x 48 guide halves to 16 x 24 and 8 x 12, so this mask matches the coarsest level.
    cv::Mat coarse(8, 12, CV_8UC1, cv::Scalar(60));
    CGrayImage M, O[3];
    FromMat(coarse, &M);
    ASSERT_TRUE(f.PyramidRefineMask(g.data(), &M, O, true));
    // Outputs are indexed by level, so O[2] keeps the coarse size and O[0] the guide's full size.
    EXPECT_EQ(O[2].m_nWidth, 12);
    EXPECT_EQ(O[1].m_nWidth, 24);
    EXPECT_EQ(O[0].m_nWidth, 48);
    EXPECT_EQ(O[0].m_nHeight, 32);
    // The input mask is left at the finest size.
    EXPECT_EQ(M.m_nWidth, 48);
    // Level 1: 60 lies on the soft ramp between 31 and 70; level 0 binarises that value again,
    // which lies above 70.
    const int lo = (((70 * 256) / 100) * 45) >> 8;
    // (60 - 31) * 256 / 39 = 190, and (190 * 255) >> 8 = 189.
    const int expect = ((((60 - lo) * 256) / (70 - lo)) * 255) >> 8;
    EXPECT_EQ(O[1].m_pData[100], expect);
    // The level-1 value 189 lies above 70, so level 0 saturates it to 255.
    EXPECT_EQ(O[0].m_pData[100], 255);
}

TEST(PyramidRefine, DumpsOnlyWithTheOwnerSwitch) {
    CPyramidUpScaleFilter f;
    cv::Mat bgr(32, 32, CV_8UC3);
    cv::randu(bgr, 0, 256);
    std::vector<CRGBYUVImage> g = Guides(bgr, 3);
    cv::Mat coarse(8, 8, CV_8UC1, cv::Scalar(0));
    // The right half set to 255 gives a sharp vertical edge, so every level has a band to refine.
    coarse(cv::Rect(4, 0, 4, 8)).setTo(255);
    {
        TempCwd t;
        CGrayImage M, O[3];
        FromMat(coarse, &M);
        ASSERT_TRUE(f.PyramidRefineMask(g.data(), &M, O, false));
        // bDumpDebugFile defaults to 1, yet nothing is written while the owner switch is off.
        EXPECT_TRUE(t.Files().empty());
    }
    {
        TempCwd t;
        // The same filter is reused, so this run differs from the first only in this switch.
        f.m_bOwnerDumpEnable = 1;
        CGrayImage M, O[3];
        FromMat(coarse, &M);
        ASSERT_TRUE(f.PyramidRefineMask(g.data(), &M, O, false));
        std::set<std::string> want = {"MatchLevelRGB_opt.bmp", "FarMaskIn_opt.bmp", "PyramidRefine_FarMaskIn_opt.bmp",
                                      "PyramidRefine_FarMaskOut_opt.bmp", "Mofo_FarMask_opt.bmp"};
        // Three levels mean two up-scale steps, numbered 0 and 1, and each writes the same five
        // per-level images.
        for (int k = 0; k < 2; ++k)
            for (const char* s : {"Level%d_RGB", "UpScale%d_RGB", "UpScale%d_EdgeMask", "UpScale%d_MaskIn",
                                  "UpScale%d_MaskOut"}) {
                char b[64];
                snprintf(b, sizeof(b), s, k);
                want.insert(std::string(b) + "_opt.bmp");
            }
        // Set equality: any extra or missing dump fails the test.
        EXPECT_EQ(t.Files(), want);
    }
}

TEST(PyramidRefine, RefinedEdgesFollowThePhoto) {
    cv::Mat photo = xlqtest::LoadDemoBGR("ev0");
    ASSERT_FALSE(photo.empty()) << "demo bracket frame missing under " << XLQ_DEMO_BRACKET_DIR;
    cv::Mat bgr = photo(cv::Rect(0, 0, 256, 256)).clone();
    // Ground truth: a mask whose edges are the guide's own luminance edges.
    cv::Mat gray, truth;
    cv::cvtColor(bgr, gray, cv::COLOR_BGR2GRAY);
    // Thresholding at the mean luminance gives a binary mask whose edges lie on the photo's own
    // brightness edges.
    cv::threshold(gray, truth, cv::mean(gray)[0], 255, cv::THRESH_BINARY);
    cv::Mat coarse;
    // Area averaging to 64 x 64 (the size of guide level 2 for a 256 x 256 crop) blurs those edges
    // into intermediate values that the refinement must resolve.
    cv::resize(truth, coarse, cv::Size(64, 64), 0, 0, cv::INTER_AREA);
    CPyramidUpScaleFilter f;
    // Both runs below share f, so this setting applies to the guided and the flat run alike.
    f.nMatchLevelMofoOption = 0;
    std::vector<CRGBYUVImage> g = Guides(bgr, 3);
    CGrayImage M, O[3];
    FromMat(coarse, &M);
    ASSERT_TRUE(f.PyramidRefineMask(g.data(), &M, O, true));
    cv::Mat refined = ToMat(O[0]);
    // Baseline: the same steps with a flat guide, so that the band is re-estimated from the
    // bilinear doubling alone and both results carry the same binarisation.
    std::vector<CRGBYUVImage> flat = Guides(cv::Mat(256, 256, CV_8UC3, cv::Scalar(128, 128, 128)), 3);
    CGrayImage M2, O2[3];
    FromMat(coarse, &M2);
    ASSERT_TRUE(f.PyramidRefineMask(flat.data(), &M2, O2, true));
    cv::Mat unguided = ToMat(O2[0]);
    // Count disagreements with the truth inside the band around its edges.
    cv::Mat band;
    // A 9 x 9 morphological gradient marks pixels within about four pixels of a truth edge; only
    // there can the two results differ in a meaningful way.
    cv::morphologyEx(truth, band, cv::MORPH_GRADIENT, cv::getStructuringElement(cv::MORPH_RECT, cv::Size(9, 9)));
    int errRefined = 0, errUnguided = 0;
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            if (!band.at<uint8_t>(y, x)) continue;
            const bool t = truth.at<uint8_t>(y, x) > 127;
            errRefined += (refined.at<uint8_t>(y, x) > 127) != t;
            errUnguided += (unguided.at<uint8_t>(y, x) > 127) != t;
        }
    // The photo-guided result must make strictly fewer mistakes inside the band.
    EXPECT_LT(errRefined, errUnguided) << errRefined << " vs " << errUnguided;
}

}  // namespace
