// Serial Harris response maps and keypoint selection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "AlignTestUtil.h"
#include "fuse/align/FeaturePointDetection.h"

using aligntest::BuildLevelsConsecutive;
using aligntest::TexturedScene;
using aligntest::ToGray;

namespace {

bool SameMap(const CBasicImageArray<float>& a, const CBasicImageArray<float>& b) {
    if (a.m_nWidth != b.m_nWidth || a.m_nHeight != b.m_nHeight) return false;
    for (int y = 0; y < a.m_nHeight; ++y)
        if (memcmp(a.m_pData + (size_t)y * a.m_nStride, b.m_pData + (size_t)y * b.m_nStride,
                   sizeof(float) * a.m_nWidth) != 0)
            return false;
    return true;
}

}  // namespace

TEST(HarrisSerial, MapsEqualTheParallelMapsBitForBit) {
    CFeaturePointDetection det;
    det.CreateFilter();
    det.nHarrisThre = 1;
    std::mt19937 rng(6);
    const int sizes[][2] = {{40, 30}, {3, 5}, {7, 9}, {64, 48}};
    for (const auto& s : sizes) {
        const cv::Mat m = s[0] >= 40 ? TexturedScene(s[0], s[1], 3, 60) : cv::Mat(s[1], s[0], CV_8UC1);
        if (s[0] < 40) cv::randu(m, 0, 256);
        CGrayImage g;
        ToGray(m, &g);
        CBasicImageArray<float> a, b;
        ASSERT_TRUE(det.HarrisResponseImage(&g, &a));
        ASSERT_TRUE(det.ComputeCornerResponseFull(&g, &b));
        EXPECT_TRUE(SameMap(a, b)) << s[0];
        const int rects[][4] = {{2, 1, 20, 17}, {0, 0, 1000, 1000}, {5, 3, 6, 4}};
        for (const auto& r : rects) {
            const bool ra = det.HarrisResponseRect(&g, &a, r[0], r[1], r[2], r[3]);
            const bool rb = det.ComputeCornerResponse(&g, &b, r[0], r[1], r[2], r[3]);
            ASSERT_EQ(ra, rb);
            if (ra) {
                EXPECT_TRUE(SameMap(a, b)) << s[0] << " " << r[0];
                EXPECT_EQ(a.m_nWidth, std::min(r[2], s[0]) - r[0]);
            }
        }
    }
    // A uniform image gives zeros; an empty rectangle is refused.
    CGrayImage flat;
    ToGray(cv::Mat(20, 20, CV_8UC1, cv::Scalar(77)), &flat);
    CBasicImageArray<float> z;
    ASSERT_TRUE(det.HarrisResponseImage(&flat, &z));
    for (int k = 0; k < 400; ++k) EXPECT_EQ(z.m_pData[k], 0.0f);
    EXPECT_FALSE(det.HarrisResponseRect(&flat, &z, 5, 5, 5, 9));
}

TEST(HarrisSerial, BoundedListKeepsTheStrongestAndTies) {
    CFeaturePointDetection det;
    // A map with isolated maxima of scores 1..9 (one of them repeated) on a 10-pixel grid.
    CBasicImageArray<float> map;
    ASSERT_TRUE(map.Allocate(100, 14, 1));
    memset(map.m_pData, 0, sizeof(float) * 100 * 14);
    const float scores[9] = {5, 2, 9, 7, 7, 1, 8, 3, 7};
    for (int k = 0; k < 9; ++k) map.m_pData[7 * 100 + 5 + 10 * k] = scores[k];
    std::vector<FeaturePoint> pts(4);
    int32_t n = 0;
    ASSERT_TRUE(det.SuppressResponseImage(&map, pts.data(), &n, 4));
    ASSERT_EQ(n, 4);
    std::vector<float> kept;
    for (auto& p : pts) kept.push_back(p.score);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<float>{7, 7, 8, 9}));
    // Of the three 7s the earlier two stay (a later equal score does not replace).
    for (auto& p : pts) {
        if (p.score == 7) {
            EXPECT_NE(p.x, 85);
        }
    }
    for (auto& p : pts) EXPECT_EQ(p.tag, -1);
    // Two equal maxima within 7x7 of each other give nothing.
    memset(map.m_pData, 0, sizeof(float) * 100 * 14);
    map.m_pData[7 * 100 + 20] = 4;
    map.m_pData[7 * 100 + 22] = 4;
    ASSERT_TRUE(det.SuppressResponseImage(&map, pts.data(), &n, 4));
    EXPECT_EQ(n, 0);
}

TEST(HarrisSerial, DetectorsCandidateRuleAndPyramid) {
    CFeaturePointDetection det;
    det.CreateFilter();
    const cv::Mat m = TexturedScene(160, 120, 12, 200);
    CGrayImage g;
    ToGray(m, &g);
    std::vector<FeaturePoint> a(8192), b(8192);
    int32_t na = 0, nb = 0;
    ASSERT_TRUE(det.DetectHarrisFeaturesRect(&g, a.data(), &na, 8192, 10, 20, 90, 100));
    ASSERT_GT(na, 0);
    for (int k = 0; k < na; ++k) {
        EXPECT_GE(a[k].x, 13);
        EXPECT_LE(a[k].x, 86);
        EXPECT_GE(a[k].y, 23);
        EXPECT_LE(a[k].y, 96);
    }
    // The candidate rule keeps points near the rectangle's right edge while 4 inside the region.
    nb = 0;
    ASSERT_TRUE(det.DetectHarrisCandidatesRect(&g, b.data(), &nb, 8192, 10, 20, 90, 100));
    ASSERT_GT(nb, 0);
    bool nearRight = false;
    for (int k = 0; k < nb; ++k) {
        EXPECT_GE(b[k].x, 13);
        EXPECT_LE(b[k].x, 159 - 3);
        nearRight = nearRight || b[k].x > 86;
    }
    EXPECT_TRUE(nearRight);
    EXPECT_FALSE(det.DetectHarrisCandidatesRect(&g, b.data(), &nb, 8192, 50, 50, 50, 60));
    // The carry equals the parallel carry.
    std::vector<FeaturePoint> c1(a.begin(), a.begin() + na), c2 = c1;
    ASSERT_TRUE(det.RefineHarrisFeatures(&g, c1.data(), na));
    ASSERT_TRUE(det.UpScaleFeatures_opt(&g, c2.data(), na));
    EXPECT_EQ(0, memcmp(c1.data(), c2.data(), sizeof(FeaturePoint) * na));
    // Pyramid: level-0 points within 2 pixels of twice their level-1 position.
    CGrayImage lv[3];
    ToGray(m, &lv[0]);
    BuildLevelsConsecutive(lv, 2);
    int32_t np = 0;
    ASSERT_TRUE(det.DetectHarrisFeaturesPyramid(lv, 2, a.data(), &np, 8192));
    ASSERT_GT(np, 0);
    std::vector<FeaturePoint> top(8192);
    int32_t nt = 0;
    ASSERT_TRUE(det.DetectHarrisFeatures(&lv[2], top.data(), &nt, 8192));
    ASSERT_EQ(nt, np);
    ASSERT_TRUE(det.RefineHarrisFeatures(&lv[1], top.data(), nt));
    std::vector<FeaturePoint> one = std::vector<FeaturePoint>(top.begin(), top.begin() + nt);
    for (int k = 0; k < np; ++k) {
        EXPECT_LE(std::abs(a[k].x - 2 * one[k].x), 2);
        EXPECT_LE(std::abs(a[k].y - 2 * one[k].y), 2);
    }
}

TEST(HarrisSerial, RowFormsAndStridedCopies) {
    // Strided copies: n values to dst[i * step] for i = 0 .. n-1 whatever the start value, which
    // is the result only when there is nothing to copy; every other element stays untouched.
    {
        const struct {
            int start, n, step, result;
        } cases[] = {{0, 5, 3, 5}, {2, 5, 3, 5}, {2, 0, 3, 2}, {0, 4, 2, 4}, {3, 4, 2, 4}, {0, -3, 2, 0}, {1, 1, 7, 1}};
        const uint8_t src[5] = {1, 2, 3, 4, 5};
        const int32_t si[5] = {-7, 8, 1 << 30, 3, -(1 << 29)};
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << "start " << c.start << " n " << c.n << " step " << c.step);
            std::vector<uint8_t> dst(16, 0xEE);
            std::vector<int32_t> di(16, -1);
            EXPECT_EQ(CopyStridedBytes(c.start, src, dst.data(), c.n, c.step), c.result);
            EXPECT_EQ(CopyStridedInts(c.start, si, di.data(), c.n, c.step), c.result);
            for (int k = 0; k < 16; ++k) {
                const bool written = c.n > 0 && k % c.step == 0 && k / c.step < c.n;
                EXPECT_EQ(dst[k], written ? src[k / c.step] : 0xEE) << k;
                EXPECT_EQ(di[k], written ? si[k / c.step] : -1) << k;
            }
        }
    }

    CFeaturePointDetection det;
    det.CreateFilter();
    det.nHarrisThre = 1;
    const int w = 53, h = 31;
    const cv::Mat m = TexturedScene(w, h, 21, 40);
    CGrayImage g;
    ToGray(m, &g);
    CBasicImageArray<float> full;
    ASSERT_TRUE(det.ComputeCornerResponseFull(&g, &full));
    // The same image below five copies of its first row: its map row y + 5 is the response of row
    // y with the rows above the image read as row 0, also for y down to -2.
    cv::Mat raised;
    cv::vconcat(cv::repeat(m.row(0), 5, 1), m, raised);
    CGrayImage gRaised;
    ToGray(raised, &gRaised);
    CBasicImageArray<float> raisedMap;
    ASSERT_TRUE(det.ComputeCornerResponseFull(&gRaised, &raisedMap));
    for (int y : {-2, 0, 2, 15, h - 1}) {
        // Row pointers straight into the image (step 1), and the same rows interleaved (step 7).
        const uint8_t* rows[7];
        std::vector<uint8_t> inter((size_t)7 * w);
        const uint8_t* irows[7];
        for (int r = 0; r < 7; ++r) {
            rows[r] = m.ptr(std::min(std::max(y - 3 + r, 0), h - 1));
            CopyStridedBytes(0, rows[r], inter.data() + r, w, 7);
            irows[r] = inter.data() + r;
        }
        const float* want = raisedMap.m_pData + (size_t)(y + 5) * raisedMap.m_nStride;
        if (y >= 0) {
            ASSERT_EQ(0, memcmp(want, full.m_pData + (size_t)y * full.m_nStride, sizeof(float) * w)) << y;
        }
        std::vector<float> a(w), b(w);
        det.HarrisResponseRow(rows, a.data(), w, 1);
        det.HarrisResponseRow(irows, b.data(), w, 7);
        EXPECT_EQ(0, memcmp(a.data(), want, sizeof(float) * w)) << y;
        EXPECT_EQ(0, memcmp(b.data(), want, sizeof(float) * w)) << y;
        // The range form writes columns xs .. xe-1 from the start of the output only.
        std::vector<float> c(w, -1.0f);
        det.HarrisResponseRowRange(rows, c.data(), w, 9, 30, 1);
        EXPECT_EQ(0, memcmp(c.data(), want + 9, sizeof(float) * 21)) << y;
        EXPECT_EQ(c[21], -1.0f);
        // Candidates of one row from bordered rows equal those of the rectangle form.
        std::vector<std::vector<uint8_t>> bordered(7, std::vector<uint8_t>(w + 6));
        const uint8_t* brows[7];
        for (int r = 0; r < 7; ++r) {
            memcpy(bordered[r].data() + 3, rows[r], (size_t)w);
            memset(bordered[r].data(), rows[r][0], 3);
            memset(bordered[r].data() + 3 + w, rows[r][w - 1], 3);
            brows[r] = bordered[r].data() + 3;
        }
        std::vector<FeaturePoint> rowC(8192), rectC(8192);
        int32_t nRow = 0, nRect = 0;
        det.HarrisCandidatesRow(brows, y, 0, w, rowC.data(), &nRow);
        ASSERT_TRUE(det.HarrisCandidatesRect(&g, rectC.data(), &nRect, 0, y, w, y + 1));
        ASSERT_EQ(nRow, nRect) << y;
        // Exactly the pixels whose response survived in the map (nHarrisThre is 1).
        EXPECT_EQ(nRect, (int32_t)std::count_if(want, want + w, [](float v) { return v != 0.0f; })) << y;
        for (int k = 0; k < nRow; ++k) {
            EXPECT_EQ(rowC[k].x, rectC[k].x);
            EXPECT_EQ(rowC[k].y, y);
            EXPECT_EQ(rowC[k].score, rectC[k].score);
            // Every candidate is a pixel whose response survived in the parallel map.
            EXPECT_EQ(rowC[k].score, want[rowC[k].x]);
        }
    }
    // SuppressRow adds to the count it is given; row by row it equals the whole-map form.
    std::vector<FeaturePoint> all(8192), rowwise(8192);
    int32_t nAll = 0, nRows = 0;
    ASSERT_TRUE(det.SuppressResponseImage(&full, all.data(), &nAll, 8192));
    for (int y = 3; y <= h - 4; ++y) {
        const float* rows[7];
        for (int r = 0; r < 7; ++r) rows[r] = full.m_pData + (size_t)(y - 3 + r) * full.m_nStride;
        det.SuppressRow(rows, y, w, 1, rowwise.data(), &nRows, 8192);
    }
    ASSERT_GT(nAll, 0);
    ASSERT_EQ(nRows, nAll);
    for (int k = 0; k < nAll; ++k) {
        EXPECT_EQ(rowwise[k].x, all[k].x);
        EXPECT_EQ(rowwise[k].y, all[k].y);
    }
    // Refusals of the rectangle forms: empty or negative rectangles.
    CBasicImageArray<float> z;
    int32_t n = 0;
    EXPECT_FALSE(det.HarrisResponseRect(&g, &z, -1, 0, 5, 5));
    EXPECT_FALSE(det.HarrisCandidatesRect(&g, rowwise.data(), &n, 3, 7, 3, 9));
    EXPECT_FALSE(det.HarrisCandidatesRect(&g, rowwise.data(), &n, 0, -1, w, -1));
    EXPECT_FALSE(det.HarrisCandidatesRect(&g, rowwise.data(), &n, -1, 7, 5, 9));
    // An image of 8 columns and no row: the rectangle (0, -1, 8, 1) keeps one row above the
    // image after clamping, which has no row 0 to stand for it.
    CBasicImageArray<unsigned char> noRow;
    ASSERT_TRUE(noRow.Allocate(8, 0, 1));
    EXPECT_FALSE(det.HarrisCandidatesRect(&noRow, rowwise.data(), &n, 0, -1, 8, 1));
    EXPECT_EQ(n, 0);
}
