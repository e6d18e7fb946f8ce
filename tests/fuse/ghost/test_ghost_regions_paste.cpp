// Ghost regions (gates, areas, reference choice, moves, drops and redirects) and the ghost paste
// (curve conditioning, label weights, curve-chain paste).
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostRenderStages.h"
#include "tests/ScratchDir.h"

namespace {

void GrayFrom(CGrayImage* img, const cv::Mat& m) {
    ASSERT_TRUE(AllocNewGrayImage(img, m.cols, m.rows));
    for (int y = 0; y < m.rows; ++y) std::memcpy(img->m_pData + (size_t)y * m.cols, m.ptr(y), m.cols);
}

cv::Mat ToMat(const CBasicImageArray<unsigned char>& img) {
    cv::Mat m(img.m_nHeight, img.m_nWidth, img.m_nDim == 3 ? CV_8UC3 : CV_8U);
    for (int y = 0; y < m.rows; ++y) std::memcpy(m.ptr(y), img.GetRow(y), (size_t)m.cols * img.m_nDim);
    return m;
}

void ColourFrom(CRGBYUVImage* img, const cv::Mat& m) {
    ASSERT_TRUE(img->Allocate(m.cols, m.rows, 3));
    for (int y = 0; y < m.rows; ++y) std::memcpy(img->m_pData + (size_t)y * m.cols * 3, m.ptr(y), m.cols * 3);
}

// One call with its tables and captured output.
struct RegionRun {
    GhostRegionParams p;
    CRegionLabeler labels;
    CRGBYUVImage ex[8];
    CGrayImage map, label, ignore;
    int32_t ev[8] = {-2, 0, 2, 4, 4, 4, 4, 4};
    int32_t hist[8][256];
    int32_t lut[8][256];
    bool deghost = true;
    std::vector<int32_t> refs;
    std::string out;
    RegionRun() {
        for (int k = 0; k < 8; ++k)
            for (int v = 0; v < 256; ++v) hist[k][v] = k * 1000 + v, lut[k][v] = 64;
    }
    void Scene(int n, const cv::Mat& mapM, const std::vector<cv::Mat>& colours) {
        GrayFrom(&map, mapM);
        for (int k = 0; k < n; ++k) ColourFrom(&ex[k], colours[k]);
    }
    bool Run(int n, int ref) {
        testing::internal::CaptureStdout();
        const bool r = GhostFindRefAndDropImage(p, &labels, ex, &map, &label, &ignore, ev, n, ref, hist, lut,
                                                &deghost, &refs);
        out = testing::internal::GetCapturedStdout();
        return r;
    }
    bool Printed(const char* s) const { return out.find(s) != std::string::npos; }
};

cv::Mat Grey(int W, int H, int v) { return cv::Mat(H, W, CV_8UC3, cv::Scalar(v, v, v)); }

}  // namespace

TEST(GhostRegions, GatesAndInputChecks) {
    const int W = 128, H = 128;  // 16384 pixels: MinArea = nMinConnectAreaPer
    {
        RegionRun r;
        r.Scene(3, cv::Mat::zeros(H, W, CV_8U), {Grey(W, H, 128), Grey(W, H, 128), Grey(W, H, 128)});
        EXPECT_TRUE(r.Run(3, 1));
        EXPECT_TRUE(r.Printed("No Ghost"));
        EXPECT_FALSE(r.deghost);
    }
    cv::Mat two = cv::Mat::zeros(H, W, CV_8U);
    two(cv::Rect(20, 20, 10, 10)).setTo(255);
    two(cv::Rect(60, 60, 10, 10)).setTo(255);
    {
        RegionRun r;
        r.p.nGhostLimitPerTh = 199;  // Th = 199 < 200 ghost pixels
        r.Scene(3, two, {Grey(W, H, 128), Grey(W, H, 128), Grey(W, H, 128)});
        EXPECT_TRUE(r.Run(3, 1));
        EXPECT_TRUE(r.Printed("GhostArea=200 pixels, Th=199, MinArea = 10"));
        EXPECT_TRUE(r.Printed("Too Big Ghost"));
        EXPECT_FALSE(r.deghost);
    }
    {
        RegionRun r;
        r.p.nMaxGhostRegionNum = 1;
        r.Scene(3, two, {Grey(W, H, 128), Grey(W, H, 128), Grey(W, H, 128)});
        EXPECT_TRUE(r.Run(3, 1));
        EXPECT_TRUE(r.Printed("Too many ghost regions"));
        EXPECT_FALSE(r.deghost);
    }
    // Refused before anything is written: n, ref, colour images smaller than the map.
    for (auto [n, ref, small] : {std::tuple{1, 0, false}, std::tuple{9, 0, false}, std::tuple{3, 3, false},
                                 std::tuple{3, -1, false}, std::tuple{3, 1, true}}) {
        RegionRun r;
        r.Scene(3, two, {Grey(W, H, 128), Grey(W, small ? H - 1 : H, 128), Grey(W, H, 128)});
        GrayFrom(&r.label, cv::Mat(2, 2, CV_8U, cv::Scalar(9)));
        r.ev[0] = 0;
        EXPECT_FALSE(r.Run(n, ref)) << n << " " << ref;
        EXPECT_FALSE(r.deghost);
        EXPECT_EQ(r.label.m_nWidth, 2);
        EXPECT_EQ(r.label.m_pData[0], 9);
        EXPECT_EQ(r.lut[0][0], 64);
    }
}

// The label picture (label x 50) is saved whenever the dumps are on, also when nothing is
// labelled: then it is an all-zero W x H picture, written before the "No Ghost" end.
TEST(GhostRegions, LabelPictureDumpedWhateverTheRegions) {
    const int W = 64, H = 48;
    const cv::Mat none = cv::Mat::zeros(H, W, CV_8U);
    cv::Mat two = cv::Mat::zeros(H, W, CV_8U);
    two(cv::Rect(10, 10, 6, 6)).setTo(255);  // label 1 (first in raster order): 36 pixels of 50
    two(cv::Rect(40, 20, 5, 4)).setTo(255);  // label 2: 20 pixels of 100
    struct Row {
        const char* what;
        cv::Mat map;
        int dump;
        const char* printed;
        bool written;
        int fifty, hundred;
    };
    const Row rows[] = {
        {"nothing labelled", none, 1, "No Ghost", true, 0, 0},
        {"two regions", two, 1, "m_nTotalRegionNum=3", true, 36, 20},
        {"dumps off", two, 0, "m_nTotalRegionNum=3", false, 0, 0},
    };
    for (const Row& row : rows) {
        xlqtest::ScratchDir dir;
        RegionRun r;
        r.p.bDebugDumpEnable = row.dump;
        r.Scene(3, row.map, {Grey(W, H, 128), Grey(W, H, 128), Grey(W, H, 128)});
        {
            xlqtest::WorkingDir in(dir.Path());
            ASSERT_TRUE(in.ok());
            std::filesystem::create_directory("GhostDump");
            EXPECT_TRUE(r.Run(3, 1)) << row.what;
        }
        EXPECT_TRUE(r.Printed(row.printed)) << row.what << "\n" << r.out;
        const std::string file = dir.File("GhostDump/SegmentInit_50Times_opt.bmp");
        EXPECT_EQ(std::filesystem::exists(file), row.written) << row.what;
        if (!row.written) continue;
        const cv::Mat pic = cv::imread(file, cv::IMREAD_GRAYSCALE);
        ASSERT_EQ(pic.cols, W) << row.what;
        ASSERT_EQ(pic.rows, H) << row.what;
        EXPECT_EQ(cv::countNonZero(pic == 50), row.fifty) << row.what;
        EXPECT_EQ(cv::countNonZero(pic == 100), row.hundred) << row.what;
        EXPECT_EQ(cv::countNonZero(pic), row.fifty + row.hundred) << row.what;
    }
}

TEST(GhostRegions, AreasMatchConnectedComponents) {
    const int W = 120, H = 90;
    cv::Mat m(H, W, CV_8U);
    cv::RNG rng(5);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, {0, 0}, 3);
    cv::threshold(m, m, 132, 255, cv::THRESH_BINARY);
    cv::Mat lab, stats, cent;
    const int count = cv::connectedComponentsWithStats(m, lab, stats, cent, 8);
    std::vector<int> ref;
    for (int i = 1; i < count; ++i) ref.push_back(stats.at<int>(i, cv::CC_STAT_AREA));
    RegionRun r;
    r.p.bGhostRefineFillHole = 0;
    r.p.nMaxGhostRegionNum = 128;
    r.p.nGhostLimitPerTh = 16384;
    r.Scene(2, m, {Grey(W, H, 128), Grey(W, H, 128)});
    r.ev[0] = -2, r.ev[1] = 0;
    ASSERT_TRUE(r.Run(2, 1));
    ASSERT_EQ(r.labels.m_nTotalRegionNum, count);
    std::vector<int> got(r.labels.m_pRegionArea, r.labels.m_pRegionArea + count - 1);
    std::sort(got.begin(), got.end());
    std::sort(ref.begin(), ref.end());
    EXPECT_EQ(got, ref);
    // Every region is painted with one label value; regions at or above MinArea keep a reference.
    const cv::Mat g = ToMat(r.label);
    for (int i = 1; i < count; ++i) {
        double lo, hi;
        cv::minMaxLoc(g, &lo, &hi, nullptr, nullptr, lab == i);
        EXPECT_EQ(lo, hi) << i;
    }
    // Painted values against a naive reference: flat grey exposures give every kept region
    // exposure 1 (label 2); regions under MinArea or lying over 80 % in the 5-pixel border frame
    // get 0, and so does every pixel outside the regions (the row tails after the last block of
    // 16 columns included, W = 120).
    const int64_t minArea = ((int64_t)W * H * r.p.nMinConnectAreaPer) >> 14;
    std::vector<int> border(count, 0);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            if (x < 5 || x >= W - 5 || y < 5 || y >= H - 5) ++border[lab.at<int>(y, x)];
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int i = lab.at<int>(y, x);
            const int area = stats.at<int>(i, cv::CC_STAT_AREA);
            const int want = i == 0 || area < minArea || border[i] * 100 > area * 80 ? 0 : 2;
            ASSERT_EQ(g.at<uint8_t>(y, x), want) << x << "," << y;
        }
}

TEST(GhostRegions, MinAreaBorderAndChoice) {
    const int W = 128, H = 128;
    cv::Mat m = cv::Mat::zeros(H, W, CV_8U);
    m(cv::Rect(20, 20, 5, 2)).setTo(255);   // 10 pixels = MinArea: processed, not counted
    m(cv::Rect(40, 20, 3, 3)).setTo(255);   // 9 pixels: left alone
    m(cv::Rect(0, 60, 4, 10)).setTo(255);   // inside the border frame: left alone
    m(cv::Rect(60, 60, 10, 10)).setTo(255);  // tie between exposures 1 and 2
    // Exposure 0 dark in the tie region (under-exposed against the brightest exposure).
    cv::Mat e0 = Grey(W, H, 128);
    e0(cv::Rect(60, 60, 10, 10)).setTo(cv::Scalar(5, 5, 5));
    RegionRun r;
    r.p.nMaxGhostRegionNum = 2;  // the border and the 10 x 10 regions count, not the 10-pixel one
    r.Scene(3, m, {e0, Grey(W, H, 128), Grey(W, H, 128)});
    ASSERT_TRUE(r.Run(3, 1));
    EXPECT_FALSE(r.Printed("Too many ghost regions"));
    ASSERT_EQ(r.refs.size(), 4u);
    // Regions in raster order of their first pixel: (20,20), (40,20), (0,60), (60,60).
    EXPECT_EQ(r.refs[0], 2);  // all exposures clean: exposure 0 chosen, then moved to exposure 1
    EXPECT_EQ(r.refs[1], 0);
    EXPECT_EQ(r.refs[2], 0);
    EXPECT_EQ(r.refs[3], 2);  // scores area, 0, 0: the lower of the tie
    EXPECT_TRUE(r.deghost);
    EXPECT_EQ(r.label.m_pData[21 * W + 21], 2);
    EXPECT_EQ(r.label.m_pData[21 * W + 41], 0);
    EXPECT_EQ(r.label.m_pData[5 * W + 5], 0);
    EXPECT_EQ(r.ignore.m_pData[65 * W + 65], 0);

    // Exposure 1 dark instead: exposure 0 wins and the move to exposure 1 does not apply.
    RegionRun s;
    cv::Mat e1 = Grey(W, H, 128);
    e1(cv::Rect(20, 20, 5, 2)).setTo(cv::Scalar(5, 5, 5));
    s.Scene(3, m, {Grey(W, H, 128), e1, Grey(W, H, 128)});
    ASSERT_TRUE(s.Run(3, 1));
    EXPECT_EQ(s.refs[0], 1);

    // By weight: exposure 2 has the largest weight; all weights 0 leaves the region alone.
    RegionRun w;
    w.p.bSimpleGhostEmbeddingWeight = 1;
    for (int v = 0; v < 256; ++v) w.lut[2][v] = 100;
    w.Scene(3, m, {Grey(W, H, 128), Grey(W, H, 128), Grey(W, H, 128)});
    ASSERT_TRUE(w.Run(3, 1));
    EXPECT_EQ(w.refs[3], 3);
    RegionRun z;
    z.p.bSimpleGhostEmbeddingWeight = 1;
    for (auto& row : z.lut) std::fill(row, row + 256, 0);
    z.Scene(3, m, {Grey(W, H, 128), Grey(W, H, 128), Grey(W, H, 128)});
    ASSERT_TRUE(z.Run(3, 1));
    EXPECT_EQ(z.refs[3], 0);
    EXPECT_FALSE(z.deghost);
}

TEST(GhostRegions, MoveDropAndRedirect) {
    const int W = 128, H = 128;
    cv::Mat m = cv::Mat::zeros(H, W, CV_8U);
    const cv::Rect A(20, 20, 12, 12), B(70, 70, 12, 12);
    m(A).setTo(255);
    m(B).setTo(255);
    // Region A: exposure 0 crushed, 1 and 2 bright (luma 230 / 240 above the lowered
    // over-exposure level 200). Region B: exposure 1 crushed, exposure 0 mid-grey.
    cv::Mat e0 = Grey(W, H, 128), e1 = Grey(W, H, 128), e2 = Grey(W, H, 128);
    e0(A).setTo(cv::Scalar(5, 5, 5));
    e1(A).setTo(cv::Scalar(230, 230, 230));
    e2(A).setTo(cv::Scalar(240, 240, 240));
    e1(B).setTo(cv::Scalar(5, 5, 5));
    auto setup = [&](RegionRun& r) {
        r.p.nOverExposureThres = 200;
        r.p.nOverExposureNumDropThres = 5;
        r.Scene(3, m, {e0, e1, e2});
    };
    {
        // Default rate limits: region A moves from exposure 1 down to exposure 0.
        RegionRun r;
        setup(r);
        ASSERT_TRUE(r.Run(3, 1));
        EXPECT_TRUE(r.Printed("OE_MapFail, Ref Change 2 -> 1")) << r.out;
        EXPECT_EQ(r.refs[0], 1);
        EXPECT_EQ(r.refs[1], 1);
    }
    {
        // The darker neighbour fails its under-exposure rate: no move; with bDropGhostUD exposure 0
        // is dropped, region B (exposure 0) is redirected to exposure 1, the rows rewritten.
        RegionRun r;
        setup(r);
        r.p.nSimpleGhostEmbeddingUDRateThres[0] = 50;
        r.p.bDropGhostUD = 1;
        ASSERT_TRUE(r.Run(3, 1));
        EXPECT_FALSE(r.Printed("Ref Change"));
        EXPECT_TRUE(r.Printed("OE_MapFail, Drop Exp 0")) << r.out;
        EXPECT_EQ(r.refs[0], 2);
        EXPECT_EQ(r.refs[1], 2);
        EXPECT_EQ(r.label.m_pData[75 * W + 75], 2);
        for (int v = 0; v < 256; ++v) {
            EXPECT_EQ(r.lut[0][v], 0);
            EXPECT_EQ(r.hist[0][v], 1000 + v);
            EXPECT_EQ(r.lut[1][v], 64);
        }
    }
    {
        // The same drop with the reference at exposure 0: the reference stays in.
        RegionRun r;
        setup(r);
        r.p.nSimpleGhostEmbeddingUDRateThres[0] = 50;
        r.p.bDropGhostUD = 1;
        ASSERT_TRUE(r.Run(3, 0));
        EXPECT_TRUE(r.Printed("OE_MapFail, Drop Exp 0"));
        for (int v = 0; v < 256; ++v) EXPECT_EQ(r.lut[0][v], 64);
        EXPECT_EQ(r.hist[0][7], 7);
    }
    {
        // Drop by weight share: with the sum threshold at 50 and the dark interval (0, 100),
        // exposures below the region's exposure go.
        RegionRun r;
        r.p.nDropGhostWeightSumThres = 50;
        r.p.nDropGhostWeightRefThresDark[0] = 0;
        r.p.bDropGhostUD = 1;
        cv::Mat one = cv::Mat::zeros(H, W, CV_8U);
        one(A).setTo(255);
        r.Scene(3, one, {Grey(W, H, 128), Grey(W, H, 128), Grey(W, H, 128)});
        ASSERT_TRUE(r.Run(3, 1));
        EXPECT_TRUE(r.Printed("WeightSumUD, Drop Exp 0")) << r.out;
        EXPECT_EQ(r.lut[0][100], 0);
    }
    {
        // A dropped exposure above the reference is redirected downwards.
        RegionRun r;
        r.p.bDropGhostOP = 1;
        r.p.nDropGhostWeightSumThres = 0;
        r.p.nDropGhostWeightRefThresBright[1] = 100;
        cv::Mat one = cv::Mat::zeros(H, W, CV_8U);
        one(A).setTo(255);
        cv::Mat d0 = Grey(W, H, 128), d1 = Grey(W, H, 128);
        d0(A).setTo(cv::Scalar(5, 5, 5));
        d1(A).setTo(cv::Scalar(5, 5, 5));
        r.Scene(4, one, {d0, d1, Grey(W, H, 128), Grey(W, H, 128)});
        // Region exposure 2 (s = 3); exposures 2 and 3 brighter than... dropped from s = 3 up:
        // exposure 3 only; reference 1.
        ASSERT_TRUE(r.Run(4, 1));
        EXPECT_EQ(r.refs[0], 3);
        EXPECT_TRUE(r.Printed("WeightSumOP, Drop Exp 3")) << r.out;
        EXPECT_EQ(r.hist[3][9], 2000 + 9);
    }
}

TEST(GhostRegions, WeightComparisonsDoNotOverflow) {
    // A region just under the "Too Big" limit of a 500 x 375 map with full weights: the total
    // weight times 100 exceeds 32 bits. The default sum threshold then ends the region's drop
    // test, so nothing is dropped.
    const int W = 500, H = 375;
    cv::Mat m = cv::Mat::zeros(H, W, CV_8U);
    m(cv::Rect(100, 60, 240, 237)).setTo(255);
    RegionRun r;
    for (auto& row : r.lut) std::fill(row, row + 256, 128);
    r.p.bDropGhostUD = 1;
    r.p.nDropGhostWeightRefThresDark[0] = 0;
    r.Scene(3, m, {Grey(W, H, 128), Grey(W, H, 128), Grey(W, H, 128)});
    ASSERT_TRUE(r.Run(3, 1));
    EXPECT_FALSE(r.Printed("Too Big Ghost"));
    EXPECT_EQ(r.refs[0], 2);
    EXPECT_FALSE(r.Printed("Drop Exp")) << r.out;
    EXPECT_EQ(r.lut[0][128], 128);
}

TEST(GhostRegions, TeamsPaintTheSameLabels) {
    const int W = 97, H = 61;
    cv::Mat m(H, W, CV_8U);
    cv::RNG rng(9);
    rng.fill(m, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(m, m, {0, 0}, 2.5);
    cv::threshold(m, m, 134, 255, cv::THRESH_BINARY);
    cv::Mat labels[2];
    for (int t = 0; t < 2; ++t) {
        const int old = omp_get_max_threads();
        omp_set_num_threads(t ? 4 : 1);
        RegionRun r;
        r.p.nMaxGhostRegionNum = 128;
        r.Scene(3, m, {Grey(W, H, 40), Grey(W, H, 128), Grey(W, H, 250)});
        ASSERT_TRUE(r.Run(3, 1));
        labels[t] = ToMat(r.label);
        omp_set_num_threads(old);
    }
    EXPECT_EQ(cv::norm(labels[0], labels[1], cv::NORM_INF), 0);
    EXPECT_GT(cv::countNonZero(labels[0]), 0);
}

// ---- Paste ----

TEST(GhostPaste, CurveConditioning) {
    GhostPasteParams p;
    std::vector<int32_t> t(768);
    for (int c = 0; c < 3; ++c)
        for (int v = 0; v < 256; ++v) t[c * 256 + v] = v;
    // Defaults: step limits 0 flatten every curve at its value at 127.
    ConditionPasteCurves(p, t.data(), 1);
    for (int i = 0; i < 768; ++i) EXPECT_EQ(t[i], 127) << i;

    // Averaging at the dark end against the next entry, no step limit.
    GhostPasteParams q;
    q.nGhostHistogramMapStepThres[0] = q.nGhostHistogramMapStepThres[1] = 256;
    q.nGhostHistogramMapAverageRange[1] = 256;
    for (int v = 0; v < 256; ++v) t[v] = v, t[256 + v] = v + 30, t[512 + v] = v + 60;
    ConditionPasteCurves(q, t.data(), 1);
    for (int v = 0; v <= 50; ++v) {
        EXPECT_EQ(t[v], std::min(v + 30, 51)) << v;  // min(mean, next entry)
        EXPECT_EQ(t[256 + v], v + 30) << v;
        EXPECT_EQ(t[512 + v], v + 30) << v;
    }
    EXPECT_EQ(t[512 + 51], 111);
    // Bright end: max(mean, previous) from 200 up.
    for (int v = 0; v < 256; ++v) t[v] = v / 2, t[256 + v] = v / 2 + 30, t[512 + v] = v / 2 + 60;
    q.nGhostHistogramMapAverageRange[0] = -1;
    q.nGhostHistogramMapAverageRange[1] = 200;
    ConditionPasteCurves(q, t.data(), 1);
    for (int v = 200; v < 256; ++v) {
        EXPECT_EQ(t[256 + v], v / 2 + 30) << v;
        EXPECT_EQ(t[v], v / 2 + 30) << v;
        EXPECT_EQ(t[512 + v], 159) << v;  // never below its entry 199
    }
    // Walks at the ends of the table stay inside it: dark walk from 255, bright walk from 0; the
    // end entries take the channel mean.
    GhostPasteParams e;
    e.nGhostHistogramMapAverageRange[0] = 256;
    e.nGhostHistogramMapAverageRange[1] = 0;
    e.nGhostHistogramMapStepThres[0] = e.nGhostHistogramMapStepThres[1] = 256;
    std::vector<int32_t> two(2 * 768, 0);
    for (int v = 0; v < 256; ++v) two[v] = 0, two[256 + v] = 30, two[512 + v] = 90, two[768 + v] = 77;
    ConditionPasteCurves(e, two.data(), 1);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(two[c * 256 + 255], 40);
        EXPECT_EQ(two[c * 256 + 0], 40);
    }
    EXPECT_EQ(two[768], 77);  // the next pair is untouched
}

TEST(GhostPaste, LabelWeightRamps) {
    GhostPasteParams p;
    EXPECT_EQ(GhostLabelWeight(p, 0), 128);  // no ramps
    EXPECT_EQ(GhostLabelWeight(p, 255), 128);
    p.nGhostHistogramMapTransit[0] = 10;
    p.nGhostHistogramMapTransit[1] = 10;
    struct Case {
        int m, w;
    };
    for (const Case& c : {Case{50, 128}, Case{49, 115}, Case{41, 12}, Case{40, 1}, Case{0, 1}, Case{100, 128},
                          Case{200, 128}, Case{201, 140}, Case{209, 243}, Case{210, 254}})
        EXPECT_EQ(GhostLabelWeight(p, c.m), c.w) << c.m;
    // Ramps that would reach 0 or 255 are kept within 1..254.
    p.nGhostHistogramMapTransit[0] = 200;
    EXPECT_EQ(GhostLabelWeight(p, 50 - 199 + 200 - 200), 1);  // d = 199: (1 * 128) / 200 = 0 -> 1
    p.nGhostHistogramMapAverageRange[1] = 128;
    p.nGhostHistogramMapTransit[1] = 128;
    EXPECT_EQ(GhostLabelWeight(p, 255), 254);  // 128 + 127 -> 254
}

namespace {

struct PasteRun {
    GhostPasteParams p;
    CRGBYUVImage ex[4];
    CGrayImage lw[4], label, ignore;
    std::vector<int32_t> d2b, b2d;
    std::vector<cv::Mat> orig;
    PasteRun(int W, int H, const cv::Mat& labelM, const cv::Mat& ignoreM) {
        cv::RNG rng(3);
        for (int k = 0; k < 4; ++k) {
            cv::Mat m(H, W, CV_8UC3);
            rng.fill(m, cv::RNG::UNIFORM, 0, 256);
            orig.push_back(m);
            ColourFrom(&ex[k], m);
        }
        GrayFrom(&label, labelM);
        GrayFrom(&ignore, ignoreM);
        d2b.resize(3 * 768), b2d.resize(3 * 768);
        for (int i = 0; i < 9; ++i)
            for (int v = 0; v < 256; ++v) {
                d2b[i * 256 + v] = std::min(255, (v * (12 + i)) / 10);
                b2d[i * 256 + v] = (v * (7 + i % 3)) / 10;
            }
        p.nGhostHistogramMapStepThres[0] = p.nGhostHistogramMapStepThres[1] = 3;
    }
};

}  // namespace

TEST(GhostPaste, ChainEqualsComposedCurves) {
    const int W = 31, H = 17;
    cv::Mat lab = cv::Mat::zeros(H, W, CV_8U), ign = cv::Mat::zeros(H, W, CV_8U);
    lab(cv::Rect(3, 3, 8, 6)).setTo(3);    // reference exposure 2
    lab(cv::Rect(15, 5, 6, 6)).setTo(2);   // reference exposure 1, darkest exposure left out
    ign(cv::Rect(15, 5, 6, 6)).setTo(255);
    lab(cv::Rect(24, 2, 5, 5)).setTo(1);   // reference exposure 0: upward chain only
    PasteRun r(W, H, lab, ign);
    ASSERT_TRUE(GhostPasteImage(r.p, r.ex, r.lw, r.label, r.ignore, r.d2b.data(), r.b2d.data(), 4));
    // The tables now hold the conditioned curves: recompute every chain from them.
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int g = lab.at<uint8_t>(y, x);
            for (int k = 0; k < 4; ++k) {
                const uint8_t* got = r.ex[k].m_pData + ((size_t)y * W + x) * 3;
                EXPECT_EQ(r.lw[k].m_pData[y * W + x], g == k + 1 ? 128 : 0);
                cv::Vec3b want = r.orig[k].at<cv::Vec3b>(y, x);
                if (g > 0 && k != g - 1 && !(k == 0 && ign.at<uint8_t>(y, x))) {
                    const int j = g - 1;
                    cv::Vec3b v = r.orig[j].at<cv::Vec3b>(y, x);
                    if (k < j)
                        for (int i = j - 1; i >= k; --i)
                            for (int c = 0; c < 3; ++c) v[c] = (uint8_t)std::clamp(r.b2d[(i * 3 + c) * 256 + v[c]], 0, 255);
                    else
                        for (int i = j + 1; i <= k; ++i)
                            for (int c = 0; c < 3; ++c)
                                v[c] = (uint8_t)std::clamp(r.d2b[((i - 1) * 3 + c) * 256 + v[c]], 0, 255);
                    want = v;
                }
                for (int c = 0; c < 3; ++c) ASSERT_EQ(got[c], want[c]) << x << "," << y << " k" << k;
            }
        }
}

TEST(GhostPaste, SaturatedRampStillPastesAndInputChecks) {
    const int W = 8, H = 4;
    cv::Mat lab = cv::Mat::zeros(H, W, CV_8U), ign = cv::Mat::zeros(H, W, CV_8U);
    lab.at<uint8_t>(1, 1) = 2;
    PasteRun r(W, H, lab, ign);
    r.ex[1].m_pData[(1 * W + 1) * 3 + 0] = r.ex[1].m_pData[(1 * W + 1) * 3 + 1] =
        r.ex[1].m_pData[(1 * W + 1) * 3 + 2] = 255;
    r.p.nGhostHistogramMapAverageRange[1] = 128;
    r.p.nGhostHistogramMapTransit[1] = 128;
    ASSERT_TRUE(GhostPasteImage(r.p, r.ex, r.lw, r.label, r.ignore, r.d2b.data(), r.b2d.data(), 4));
    EXPECT_EQ(r.lw[1].m_pData[1 * W + 1], 254);
    EXPECT_NE(ToMat(r.ex[0]).at<cv::Vec3b>(1, 1), r.orig[0].at<cv::Vec3b>(1, 1));

    // A label above n, n outside 2..8, an ignore mask smaller than the labels: nothing written.
    for (int variant = 0; variant < 3; ++variant) {
        cv::Mat bad = lab.clone();
        if (variant == 0) bad.at<uint8_t>(2, 2) = 4;
        PasteRun s(W, H, bad, variant == 2 ? cv::Mat::zeros(H - 1, W, CV_8U) : ign);
        const std::vector<int32_t> before = s.d2b;
        EXPECT_FALSE(GhostPasteImage(s.p, s.ex, s.lw, s.label, s.ignore, s.d2b.data(), s.b2d.data(),
                                     variant == 1 ? 1 : 3));
        EXPECT_EQ(s.d2b, before);
        EXPECT_EQ(cv::norm(ToMat(s.ex[0]), s.orig[0], cv::NORM_INF), 0);
        EXPECT_EQ(s.lw[0].m_pData, nullptr);
    }
}

// ---- Luma reference choice ----

TEST(GhostRefImageY, ChoicesAndUntouchedPixels) {
    const int W = 64, H = 48;
    cv::Mat m = cv::Mat::zeros(H, W, CV_8U);
    m(cv::Rect(10, 10, 8, 8)).setTo(200);
    m(cv::Rect(40, 20, 8, 8)).setTo(65);  // above the binarisation threshold 64
    m(cv::Rect(30, 40, 4, 4)).setTo(64);  // not ghost
    CGrayImage map, luma[5], ref;
    GrayFrom(&map, m);
    for (int k = 0; k < 5; ++k) GrayFrom(&luma[k], cv::Mat(H, W, CV_8U, cv::Scalar(128)));
    GrayFrom(&ref, cv::Mat(H, W, CV_8U, cv::Scalar(77)));
    const int32_t levels[5][2] = {{20, 230}, {20, 230}, {20, 230}, {20, 230}, {20, 230}};
    GhostRefImageYParams p;
    CRegionLabeler lab;
    auto run = [&](int n) {
        testing::internal::CaptureStdout();
        const bool ok = GhostFindRefImageY(p, &lab, map, luma, n, &ref, levels);
        return std::pair{ok, testing::internal::GetCapturedStdout()};
    };
    // Two exposures, all counts 0: exposure 0 wins and moves to exposure 1.
    auto [ok2, out2] = run(2);
    ASSERT_TRUE(ok2);
    EXPECT_NE(out2.find("Label \t2 \t2 \t"), std::string::npos) << out2;
    EXPECT_EQ(ref.m_pData[12 * W + 12], 2);
    EXPECT_EQ(ref.m_pData[22 * W + 42], 2);
    EXPECT_EQ(ref.m_pData[41 * W + 31], 77);
    EXPECT_EQ(ref.m_pData[0], 77);
    // One exposure: exposure 0, no move.
    ASSERT_TRUE(run(1).first);
    EXPECT_EQ(ref.m_pData[12 * W + 12], 1);
    // Five exposures, exposures 0..2 saturated in the first region: only 3 and 4 qualify -> 0.
    for (int k = 0; k < 3; ++k) cv::Mat(H, W, CV_8U, luma[k].m_pData)(cv::Rect(10, 10, 8, 8)).setTo(240);
    p.nSimpleGhostEmbeddingOPRateThres[0] = p.nSimpleGhostEmbeddingOPRateThres[1] =
        p.nSimpleGhostEmbeddingOPRateThres[2] = 50;
    auto [ok5, out5] = run(5);
    ASSERT_TRUE(ok5);
    EXPECT_NE(out5.find("OP EV 2\t64 \t0 \t"), std::string::npos) << out5;
    EXPECT_EQ(ref.m_pData[12 * W + 12], 0);
    EXPECT_EQ(ref.m_pData[22 * W + 42], 2);
    // Nothing above the threshold: no region, the map untouched, no dump written.
    GrayFrom(&ref, cv::Mat(H, W, CV_8U, cv::Scalar(77)));
    GrayFrom(&map, cv::Mat(H, W, CV_8U, cv::Scalar(64)));
    std::remove("Dump/LabelImage_opt.bmp");
    auto [ok0, out0] = run(3);
    ASSERT_TRUE(ok0);
    EXPECT_NE(out0.find("GhostArea=0 pixels"), std::string::npos);
    EXPECT_EQ(out0.find("Size"), std::string::npos);
    EXPECT_EQ(cv::countNonZero(ToMat(ref) != 77), 0);
    FILE* f = std::fopen("Dump/LabelImage_opt.bmp", "rb");
    EXPECT_EQ(f, nullptr);
    if (f) std::fclose(f);
    // Refused: n = 9, a luma smaller than the map.
    EXPECT_FALSE(GhostFindRefImageY(p, &lab, map, luma, 9, &ref, levels));
    GrayFrom(&luma[1], cv::Mat(H - 1, W, CV_8U, cv::Scalar(1)));
    EXPECT_FALSE(GhostFindRefImageY(p, &lab, map, luma, 2, &ref, levels));
}
