// Corner detection: the default ring pre-test + Harris path against a naive reference, the FAST
// path against OpenCV, the reductions (capacity, retain, cells) and the carry to finer levels.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <opencv2/features2d.hpp>

#include "AlignTestUtil.h"
#include "fuse/align/FeaturePointDetection.h"

using namespace aligntest;

namespace {

// These are the 16 offsets of the radius-3 ring, starting above the centre and running clockwise.
// Index k belongs to group k % 4, so each group holds four positions a quarter-turn apart.
const int kRx[16] = {0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3, -3, -3, -2, -1};
const int kRy[16] = {-3, -3, -2, -1, 0, 1, 2, 3, 3, 3, 2, 1, 0, -1, -2, -3};

// Naive response: clamped reads everywhere, the pre-test and the Harris sums spelt out.
float NaiveResponse(const cv::Mat& m, int x, int y, const CFeaturePointDetection& d) {
    // Reads are clamped to the image, so windows near or beyond the border repeat edge pixels.
    auto I = [&](int u, int v) {
        u = std::min(std::max(u, 0), m.cols - 1);
        v = std::min(std::max(v, 0), m.rows - 1);
        return (int)m.at<uint8_t>(v, u);
    };
    const int c = I(x, y);
    // The threshold grows as the centre darkens: the rounded value of (255 - c) * nRatio / 128,
    // but never less than nThre. For c = 100 and nRatio = 8, (155 * 8 + 64) >> 7 = 10.
    const int t = std::max(d.nThre, ((255 - c) * d.nRatio + 64) >> 7);
    int D[4] = {}, B[4] = {};
    for (int k = 0; k < 16; ++k) {
        const int p = I(x + kRx[k], y + kRy[k]);
        // Comparisons are strict: a ring pixel counts as darker only below c - t and as brighter
        // only above c + t.
        if (p < c - t) D[k % 4]++;
        if (p > c + t) B[k % 4]++;
    }
    // Every group needs at least nPtThre1 darker or at least nPtThre1 brighter pixels, and the
    // direction may differ from group to group. The totals over all 16 pixels must then reach
    // nPtThre2 in one direction.
    for (int q = 0; q < 4; ++q)
        if (!(D[q] >= d.nPtThre1 || B[q] >= d.nPtThre1)) return 0.0f;
    if (!(D[0] + D[1] + D[2] + D[3] >= d.nPtThre2 || B[0] + B[1] + B[2] + B[3] >= d.nPtThre2)) return 0.0f;
    // The binomial weights 1 4 6 4 1, applied in both directions, sum to 16 * 16 = 256, which is
    // the divisor below.
    const int w1[5] = {1, 4, 6, 4, 1};
    long sxx = 0, syy = 0, sxy = 0;
    for (int v = -2; v <= 2; ++v)
        for (int u = -2; u <= 2; ++u) {
            // The central differences are not halved.
            const long ix = I(x + u + 1, y + v) - I(x + u - 1, y + v);
            const long iy = I(x + u, y + v + 1) - I(x + u, y + v - 1);
            sxx += w1[u + 2] * w1[v + 2] * ix * ix;
            syy += w1[u + 2] * w1[v + 2] * iy * iy;
            sxy += w1[u + 2] * w1[v + 2] * ix * iy;
        }
    const float a = (float)(sxx / 256.0), b = (float)(syy / 256.0), cc = (float)(sxy / 256.0);
    // fma computes a*b - cc*cc with a single rounding. The map is compared to this value with
    // exact float equality, so the order and rounding of these steps matter.
    const float det = std::fma(-cc, cc, a * b);
    // The Harris response: det - k * trace².
    const float r = std::fma(-d.m_fHarrisK, (a + b) * (a + b), det);
    // Responses below nHarrisThre become 0, which marks a non-corner.
    return r < (float)d.nHarrisThre ? 0.0f : r;
}

// A 160 x 128 background at 40 with two filled rectangles: 30 x 30 at (30, 30) and 40 x 50 at (90,
// 50), giving eight corners.
cv::Mat Squares() {
    cv::Mat m(128, 160, CV_8UC1, cv::Scalar(40));
    cv::rectangle(m, cv::Rect(30, 30, 30, 30), cv::Scalar(200), cv::FILLED);
    cv::rectangle(m, cv::Rect(90, 50, 40, 50), cv::Scalar(160), cv::FILLED);
    return m;
}

// Zero retain count and no block limit, so the tests see every candidate.
void Plain(CFeaturePointDetection& d) {
    d.nRetainBestNum = 0;
    d.bFindFeatureBlock = 0;
}

}  // namespace

TEST(FeatureDetect, CornersOfWhiteSquaresWithinOnePixel) {
    CFeaturePointDetection d;
    Plain(d);
    CGrayImage g;
    ToGray(Squares(), &g);
    std::vector<FeaturePoint> pts(8192);
    int32_t n = 0;
    ASSERT_TRUE(d.DetectFastFeatures(&g, pts.data(), &n, 8192, 0, 0, 160, 128));
    // Geometric corners lie between pixels, at the edge positions - 0.5.
    const double corners[8][2] = {{29.5, 29.5}, {59.5, 29.5}, {29.5, 59.5}, {59.5, 59.5},
                                  {89.5, 49.5}, {129.5, 49.5}, {89.5, 99.5}, {129.5, 99.5}};
    // Exactly one detection per corner: the square edges yield nothing else.
    ASSERT_EQ(n, 8);
    for (const auto& c : corners) {
        bool found = false;
        for (int i = 0; i < n; ++i)
            found |= std::fabs(pts[i].x - c[0]) <= 1.0 && std::fabs(pts[i].y - c[1]) <= 1.0;
        EXPECT_TRUE(found) << c[0] << "," << c[1];
    }
    // The output is in ascending score order.
    for (int i = 0; i + 1 < n; ++i) EXPECT_LE(pts[i].score, pts[i + 1].score);  // ascending scores
}

// The map is checked on a view offset by (5, 3) inside a zero-filled buffer with stride 120. A
// read outside the view would see those zeros instead of the clamped edge, and the exact
// comparison would fail.
TEST(FeatureDetect, ResponseMapEqualsNaiveReferenceOnPaddedViewAndTeams) {
    CFeaturePointDetection d;
    const cv::Mat m = TexturedScene(97, 61, 7, 60);
    // View into a larger buffer: region at (5, 3), stride 120.
    CGrayImage big;
    ASSERT_TRUE(big.Allocate(120, 70, 1));
    memset(big.m_pData, 0, big.m_nBufferSize);
    for (int y = 0; y < m.rows; ++y) memcpy(big.m_pData + (size_t)(y + 3) * 120 + 5, m.ptr(y), (size_t)m.cols);
    CGrayImage view;
    view.SetExternal(big.m_pData + 3 * 120 + 5, m.cols, m.rows, 1, 120);
    CBasicImageArray<float> r1, r4;
    {
        TeamScope t(1);
        // The same map is computed under TeamScope(1) and TeamScope(4), and both must match the
        // reference bit for bit.
        ASSERT_TRUE(d.ComputeCornerResponse(&view, &r1, 0, 0, m.cols, m.rows));
    }
    {
        TeamScope t(4);
        ASSERT_TRUE(d.ComputeCornerResponseFull(&view, &r4));
    }
    int positive = 0;
    for (int y = 0; y < m.rows; ++y)
        for (int x = 0; x < m.cols; ++x) {
            const float ref = NaiveResponse(m, x, y, d);
            ASSERT_EQ(r1.m_pData[y * r1.m_nStride + x], ref) << x << "," << y;
            ASSERT_EQ(r4.m_pData[y * r4.m_nStride + x], ref) << x << "," << y;
            positive += ref > 0;
        }
    // At least 50 positive responses, so the equality is not met merely by zeros.
    EXPECT_GT(positive, 50);
    // A sub-region is the same numbers, shifted.
    CBasicImageArray<float> rs;
    // The end coordinates 500, 500 are clipped to the image, so the width is 97 - 10 = 87. Entry
    // (6, 4) of the sub-map is image pixel (16, 11).
    ASSERT_TRUE(d.ComputeCornerResponse(&view, &rs, 10, 7, 500, 500));
    EXPECT_EQ(rs.m_nRight - rs.m_nLeft, m.cols - 10);
    EXPECT_EQ(rs.m_pData[4 * rs.m_nStride + 6], NaiveResponse(m, 16, 11, d));
    // Start and end column are both 50, an empty region, so the call fails.
    EXPECT_FALSE(d.ComputeCornerResponse(&view, &rs, 50, 7, 50, 20));
}

// The map under other pre-test settings and region starts (the interior runs the pre-test 8
// pixels at a time; nRatio above 255 leaves the lane form) against the naive reference.
TEST(FeatureDetect, ResponseMapEqualsNaiveReferenceForEverySetting) {
    struct Case {
        int ratio, thre, pt1, pt2, x0, y0;
    };
    const Case cases[] = {
        {8, 4, 2, 10, 0, 0}, {0, 0, 2, 6, 1, 2}, {255, 0, 3, 15, 5, 0},
        {40, 255, 2, 6, 0, 3}, {128, 9, 3, 9, 13, 1}, {300, 4, 2, 10, 2, 0},
        // Regions starting left of and above the image: their windows read clamped pixels.
        {8, 4, 2, 10, -3, -2}, {0, 0, 2, 6, -9, 0}, {8, 4, 2, 10, 4, -12},
    };
    const cv::Mat m = TexturedScene(83, 40, 17, 50);
    CGrayImage g;
    ToGray(m, &g);
    for (const Case& c : cases) {
        CFeaturePointDetection d;
        d.nRatio = c.ratio;
        d.nThre = c.thre;
        d.nPtThre1 = c.pt1;
        d.nPtThre2 = c.pt2;
        // A Harris threshold of 1 lets most pre-test passes produce a positive response.
        d.nHarrisThre = 1;
        CBasicImageArray<float> r;
        ASSERT_TRUE(d.ComputeCornerResponse(&g, &r, c.x0, c.y0, m.cols, m.rows));
        // The map width is the end minus the start, so a start of -3 gives 86 columns, three of
        // them left of the image.
        ASSERT_EQ(r.m_nWidth, m.cols - c.x0);
        ASSERT_EQ(r.m_nHeight, m.rows - c.y0);
        int positive = 0;
        // Loops start at the negative region origin; the reference clamps those reads as the
        // detector must.
        for (int y = c.y0; y < m.rows; ++y)
            for (int x = c.x0; x < m.cols; ++x) {
                const float ref = NaiveResponse(m, x, y, d);
                ASSERT_EQ(r.m_pData[(y - c.y0) * r.m_nStride + (x - c.x0)], ref) << c.ratio << " " << x << "," << y;
                positive += ref > 0;
            }
        // The positivity check is skipped for a threshold of 255 and for high ratios.
        if (c.thre < 255 && c.ratio <= 40) {
            EXPECT_GT(positive, 0) << c.ratio;  // the high ratios pass no pixel of this scene
        }
    }
}

// Each ring pixel is set to v + delta around a centre of v. The pre-test must pass only when delta
// exceeds the expected threshold t. For v = 100 and t = 10, delta 10 fails and delta 11 passes.
TEST(FeatureDetect, PretestThresholdFollowsCentreBrightness) {
    CFeaturePointDetection d;
    struct Case {
        int v, t;
    } cases[] = {{0, 16}, {100, 10}, {184, 4}, {250, 4}};
    for (const Case& c : cases) {
        for (int delta : {c.t, c.t + 1}) {
            // A 7 x 7 window whose centre is index 3 * 7 + 3 = 24.
            uint8_t win[49];
            memset(win, c.v, sizeof win);
            for (int k = 0; k < 16; ++k) win[(3 + kRy[k]) * 7 + 3 + kRx[k]] = (uint8_t)std::min(255, c.v + delta);
            if (c.v + delta > 255) continue;
            // With all 16 pixels brighter, every group and the total count pass, so only the
            // threshold decides the result.
            EXPECT_EQ(d.QuadrantPretest(win + 24, 7), delta > c.t) << c.v << " " << delta;
        }
    }
}

TEST(FeatureDetect, FastPathEqualsOpenCvFast) {
    CFeaturePointDetection d;
    Plain(d);
    // The simple FAST path is compared with OpenCV's 9-of-16 detector with non-maximum
    // suppression.
    d.bSimpleFastFeature = 1;
    for (int thr : {20, 10}) {
        d.nFastThre = thr;
        const cv::Mat m = TexturedScene(200, 150, 11 + thr);
        CGrayImage g;
        ToGray(m, &g);
        std::vector<FeaturePoint> pts(8192);
        int32_t n = 0;
        // A zero region here yields corners over the whole image, as the comparison with cv::FAST
        // over all of m requires.
        ASSERT_TRUE(d.DetectFastFeatures(&g, pts.data(), &n, 8192, 0, 0, 0, 0));
        std::vector<cv::KeyPoint> kp;
        cv::FAST(m, kp, thr, true, cv::FastFeatureDetector::TYPE_9_16);
        // The detector reports corners in raster order, so the OpenCV key points are sorted by
        // row, then column.
        std::sort(kp.begin(), kp.end(), [](const cv::KeyPoint& a, const cv::KeyPoint& b) {
            return a.pt.y != b.pt.y ? a.pt.y < b.pt.y : a.pt.x < b.pt.x;
        });
        ASSERT_EQ((size_t)n, kp.size());
        ASSERT_GT(n, 20);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(pts[i].x, (int)kp[i].pt.x);
            EXPECT_EQ(pts[i].y, (int)kp[i].pt.y);
            // The score must equal OpenCV's response exactly.
            EXPECT_EQ(pts[i].score, kp[i].response);
        }
    }
}

TEST(FeatureDetect, FastPathStopsAtCapacityKeepingRasterOrder) {
    CFeaturePointDetection d;
    Plain(d);
    d.bSimpleFastFeature = 1;
    d.nFastThre = 5;
    const cv::Mat m = TexturedScene(160, 120, 3, 600);
    CGrayImage g;
    ToGray(m, &g);
    std::vector<FeaturePoint> all(8192);
    int32_t nAll = 0;
    ASSERT_TRUE(d.DetectFastFeatures(&g, all.data(), &nAll, 8192, 0, 0, 0, 0));
    ASSERT_GT(nAll, 10);
    // The buffer is exactly the capacity, so a write past element 9 is a heap overflow.
    std::vector<FeaturePoint> few(10);  // exactly the capacity: any overrun is caught by ASan
    int32_t n = 0;
    ASSERT_TRUE(d.DetectFastFeatures(&g, few.data(), &n, 10, 0, 0, 0, 0));
    ASSERT_EQ(n, 10);
    // A full buffer keeps the first corners in raster order; they are not replaced by stronger
    // ones found later.
    for (int i = 0; i < n; ++i) EXPECT_TRUE(few[i].x == all[i].x && few[i].y == all[i].y);
    // No pixel difference can exceed 255, so this threshold yields no corners.
    d.nFastThre = 255;
    ASSERT_TRUE(d.DetectFastFeatures(&g, all.data(), &nAll, 8192, 0, 0, 0, 0));
    EXPECT_EQ(nAll, 0);
}

TEST(FeatureDetect, SelectionKeepsFirstCandidatesThenSortsAndIsTeamIndependent) {
    CFeaturePointDetection d;
    CBasicImageArray<float> r;
    ASSERT_TRUE(r.Allocate(64, 64, 1));
    memset(r.m_pData, 0, r.m_nBufferSize);
    // Isolated peaks 8 px apart; scores fall along the raster order.
    std::vector<FeaturePoint> expected;
    float s = 1000.0f;
    // Peaks sit at 4, 12, ..., 56 in both directions, 49 in all, with scores falling from 1000
    // down to 952 in raster order.
    for (int y = 4; y <= 56; y += 8)
        for (int x = 4; x <= 56; x += 8) {
            r.m_pData[y * 64 + x] = s;
            expected.push_back(FeaturePoint{x, y, s, -1});
            s -= 1.0f;
        }
    // Two equal peaks within each other's window: neither is a candidate.
    r.m_pData[60 * 64 + 10] = 5.0f;
    r.m_pData[60 * 64 + 12] = 5.0f;
    for (int team : {1, 2, 3, 4}) {
        TeamScope t(team);
        std::vector<FeaturePoint> out(20);
        int32_t n = 0;
        // With capacity 20, the first 20 peaks in raster order are kept and then sorted ascending,
        // so out[i] is expected[19 - i] for every team size.
        ASSERT_TRUE(d.SelectCornerMaxima(&r, out.data(), &n, 20));
        ASSERT_EQ(n, 20);
        for (int i = 0; i < 20; ++i) {  // first 20 in raster order, ascending score
            EXPECT_EQ(out[i].x, expected[19 - i].x);
            EXPECT_EQ(out[i].y, expected[19 - i].y);
            EXPECT_EQ(out[i].tag, -1);
        }
    }
    std::vector<FeaturePoint> out(100);
    int32_t n = 0;
    // With room for all of them, every isolated peak is returned, but not the equal pair.
    ASSERT_TRUE(d.SelectCornerMaxima(&r, out.data(), &n, 100));
    EXPECT_EQ(n, (int)expected.size());
}

TEST(FeatureDetect, ReductionTable) {
    // RetainBest with ties at the boundary keeps the tied records too.
    {
        CFeaturePointDetection d;
        std::vector<FeaturePoint> p = {{0, 0, 5, 0}, {1, 0, 3, 0}, {2, 0, 5, 0}, {3, 0, 1, 0}, {4, 0, 5, 0}, {5, 0, 2, 0}};
        int32_t n = 6;
        // The scores are 5, 3, 5, 1, 5, 2. Keeping 2 cuts inside the tie at 5, so all three fives
        // stay and n becomes 3.
        d.RetainBest(&n, p.data(), 2);
        ASSERT_EQ(n, 3);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i].score, 5.0f);
        n = 6;
        // Keeping as many as there are records leaves n unchanged.
        d.RetainBest(&n, p.data(), 6);
        EXPECT_EQ(n, 6);
    }
    const cv::Mat sq = Squares();
    CGrayImage g;
    ToGray(sq, &g);
    struct Case {
        const char* name;
        int retain, block, wx, hy, thres;
        int expected;
    } cases[] = {
        {"no reductions", 0, 0, 4, 3, 20, 8},
        // The four corners of each square score alike: ties at the boundary are kept.
        {"retain 3 (4 tied)", 3, 0, 4, 3, 20, 4},
        {"retain 5 (8 tied)", 5, 0, 4, 3, 20, 8},
        {"cell cap 1 drops all", 0, 1, 4, 3, 1, 0},
        {"cell cap 0 drops all", 0, 1, 4, 3, 0, 0},
        {"zero cells = one cell", 0, 1, 0, 0, 3, 2},
        {"one column, two rows", 0, 1, 0, 2, 2, 2},
    };
    for (const Case& c : cases) {
        CFeaturePointDetection d;
        d.nRetainBestNum = c.retain;
        d.bFindFeatureBlock = c.block;
        d.nFindFeatureWidthBlockNum = c.wx;
        d.nFindFeatureHeightBlockNum = c.hy;
        d.nFindFeaturePerBlockThres = c.thres;
        std::vector<FeaturePoint> pts(64);
        // -1 shows that the count is written on success.
        int32_t n = -1;
        ASSERT_TRUE(d.DetectFastFeatures(&g, pts.data(), &n, 64, 0, 0, 160, 128)) << c.name;
        EXPECT_EQ(n, c.expected) << c.name;
    }
    CFeaturePointDetection d;
    int32_t n = 77;
    std::vector<FeaturePoint> pts(8);
    // An empty region fails and leaves the count at its previous value of 77.
    EXPECT_FALSE(d.DetectFastFeatures(&g, pts.data(), &n, 8, 100, 0, 100, 128));
    EXPECT_EQ(n, 77);
    // Capacity smaller than the candidates: the first in row order survive.
    d.nRetainBestNum = 0;
    d.bFindFeatureBlock = 0;
    // With capacity 2, the first two candidates in row order survive: the top corners of the first
    // square, at y ≈ 29.5.
    ASSERT_TRUE(d.DetectFastFeatures(&g, pts.data(), &n, 2, 0, 0, 160, 128));
    ASSERT_EQ(n, 2);
    for (int i = 0; i < 2; ++i) EXPECT_LT(pts[i].y, 40);
}

TEST(FeatureDetect, CarryMovesToStrongestResponse) {
    CFeaturePointDetection d;
    // Image symmetric about (40, 30): every set of maximal positions averages to the centre.
    cv::Mat m(61, 81, CV_8UC1, cv::Scalar(50));
    cv::rectangle(m, cv::Rect(39, 29, 3, 3), cv::Scalar(220), cv::FILLED);
    CGrayImage g;
    ToGray(m, &g);
    // Coarse points are doubled onto this level, then moved to the strongest nearby response; the
    // tag is kept.
    FeaturePoint p[3] = {{20, 15, 0, 7}, {1, 1, 0, 3}, {19, 14, 0, 1}};
    ASSERT_TRUE(d.UpScaleFeatures_opt(&g, p, 3));
    // The coarse point (20, 15) doubles to the centre of the 3 x 3 bright block.
    EXPECT_EQ(p[0].x, 40);
    EXPECT_EQ(p[0].y, 30);
    EXPECT_GT(p[0].score, 0.0f);
    EXPECT_EQ(p[0].tag, 7);
    // Flat area: the doubled point stays, score 0.
    EXPECT_EQ(p[1].x, 2);
    EXPECT_EQ(p[1].y, 2);
    EXPECT_EQ(p[1].score, 0.0f);
    // Peaks at x-1 and x+1 only (two bright columns): the point lands between them.
    cv::Mat two(40, 40, CV_8UC1, cv::Scalar(60));
    two.at<uint8_t>(20, 18) = 250;
    two.at<uint8_t>(20, 22) = 250;
    CGrayImage g2;
    ToGray(two, &g2);
    std::vector<float> resp(25);
    // Harris responses in the 5 x 5 neighbourhood of (20, 20), the place where q doubles to.
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx)
            resp[(dy + 2) * 5 + dx + 2] =
                CFeaturePointDetection::HarrisResponse(g2.m_pData + (20 + dy) * 40 + 20 + dx, 40, d.m_fHarrisK);
    const float mx = *std::max_element(resp.begin(), resp.end());
    ASSERT_GT(mx, 0.0f);
    // The centre is not a maximum, so ending up at (20, 20) comes from the two symmetric maxima,
    // not from the centre itself.
    ASSERT_NE(resp[12], mx);  // the centre is not a maximum
    FeaturePoint q{10, 10, 0, 0};
    ASSERT_TRUE(d.UpScaleFeatures_opt(&g2, &q, 1));
    EXPECT_EQ(q.x, 20);
    EXPECT_EQ(q.y, 20);
    // The score taken over is the maximum response, not the response at the final position.
    EXPECT_EQ(q.score, mx);
}

TEST(FeatureDetect, CarryReadsLevelsThroughTheStride) {
    CFeaturePointDetection d;
    const cv::Mat m = TexturedScene(90, 70, 5, 80);
    CGrayImage compact;
    ToGray(m, &compact);
    CGrayImage big;
    ASSERT_TRUE(big.Allocate(128, 80, 1));
    // The padding is 255, so any read through a wrong stride would change the carried points or
    // scores.
    memset(big.m_pData, 255, big.m_nBufferSize);
    for (int y = 0; y < m.rows; ++y) memcpy(big.m_pData + (size_t)(y + 4) * 128 + 8, m.ptr(y), (size_t)m.cols);
    CGrayImage view;
    view.SetExternal(big.m_pData + 4 * 128 + 8, m.cols, m.rows, 1, 128);
    std::vector<FeaturePoint> a, b;
    for (int y = 0; y < 35; y += 3)
        for (int x = 0; x < 45; x += 4) a.push_back(FeaturePoint{x, y, 0, 0});
    b = a;
    {
        TeamScope t(1);
        ASSERT_TRUE(d.UpScaleFeatures_opt(&compact, a.data(), (int32_t)a.size()));
    }
    {
        TeamScope t(4);
        ASSERT_TRUE(d.UpScaleFeatures_opt(&view, b.data(), (int32_t)b.size()));
    }
    for (size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].x, b[i].x);
        EXPECT_EQ(a[i].y, b[i].y);
        EXPECT_EQ(a[i].score, b[i].score);
    }
}

TEST(FeatureDetect, FastCornerScoreIsLargestPassingThreshold) {
    uint8_t ring[16];
    for (int k = 0; k < 16; ++k) ring[k] = 100;
    // Arc of 9 positions wrapping over position 0 (12..15, 0..4), darker by 30..38.
    const int arc[9] = {12, 13, 14, 15, 0, 1, 2, 3, 4};
    // Arc pixels are 70 down to 62, so every difference from 100 is 30 or more.
    for (int i = 0; i < 9; ++i) ring[arc[i]] = (uint8_t)(100 - 30 - i);
    // The score is the largest threshold the arc still passes: differences must exceed it
    // strictly, so 30 - 1 = 29.
    EXPECT_EQ(FastCornerScore(100, ring), 29);
    // The arc is cut at position 2, which leaves no run of 9, so the score is negative.
    ring[2] = 100;  // break the arc
    EXPECT_LT(FastCornerScore(100, ring), 0);
}

TEST(FeatureDetect, OtherFormsEqualTheMainForms) {
    const cv::Mat m = TexturedScene(150, 110, 19, 200);
    CGrayImage g;
    ToGray(m, &g);
    // FAST rings of 8 and 12 against OpenCV, 16 against the simple path.
    {
        CFeaturePointDetection d;
        d.nRetainBestNum = 0;
        d.bFindFeatureBlock = 0;
        d.bSimpleFastFeature = 1;
        std::vector<FeaturePoint> a(8192), b(8192);
        int32_t na = 0, nb = 0;
        ASSERT_TRUE(d.DetectFastFeatures(&g, a.data(), &na, 8192, 0, 0, 0, 0));
        // The arguments are data, rows, columns, stride, count, output, ring size, threshold and
        // capacity. A 16-pixel ring must match the simple path record for record.
        ASSERT_TRUE(d.DetectFastRing(g.m_pData, m.rows, m.cols, g.m_nStride, &nb, b.data(), 16, d.nFastThre, 8192));
        ASSERT_EQ(na, nb);
        for (int i = 0; i < na; ++i) EXPECT_TRUE(a[i].x == b[i].x && a[i].y == b[i].y && a[i].score == b[i].score);
        // Rings of 8 and 12: every corner's score is its arc score (5 of 8, 7 of 12), at least
        // the threshold.
        const int r8x[8] = {0, 1, 1, 1, 0, -1, -1, -1}, r8y[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
        const int r12x[12] = {0, 1, 2, 2, 2, 1, 0, -1, -2, -2, -2, -1}, r12y[12] = {-2, -2, -1, 0, 1, 2, 2, 2, 1, 0, -1, -2};
        for (int ringSize : {8, 12}) {
            int32_t nr = 0;
            // The 8- and 12-pixel rings are run with threshold 15.
            ASSERT_TRUE(d.DetectFastRing(g.m_pData, m.rows, m.cols, g.m_nStride, &nr, b.data(), ringSize, 15, 8192));
            ASSERT_GT(nr, 10);
            for (int i = 0; i < nr; ++i) {
                uint8_t ring[12];
                for (int k = 0; k < ringSize; ++k)
                    ring[k] = ringSize == 8 ? m.at<uint8_t>(b[i].y + r8y[k], b[i].x + r8x[k])
                                            : m.at<uint8_t>(b[i].y + r12y[k], b[i].x + r12x[k]);
                // Each score is recomputed from the ring read straight from the image with the
                // offset tables above.
                EXPECT_EQ(FastRingScore(m.at<uint8_t>(b[i].y, b[i].x), ring, ringSize), (int)b[i].score);
                EXPECT_GE(b[i].score, 15.0f);
            }
        }
        int offs[25];
        // A ring of 10 is not a supported size, so building its offsets and detecting with it both
        // fail.
        EXPECT_FALSE(MakeRingOffsets(offs, 10, 10));
        EXPECT_FALSE(d.DetectFastRing(g.m_pData, m.rows, m.cols, g.m_nStride, &nb, b.data(), 10, 15, 8192));
    }
    // Full-region corners equal the default path without its reductions.
    {
        CFeaturePointDetection d;
        d.nRetainBestNum = 0;
        d.bFindFeatureBlock = 0;
        std::vector<FeaturePoint> a(8192), b(8192);
        int32_t na = 0, nb = 0;
        ASSERT_TRUE(d.DetectFastFeatures(&g, a.data(), &na, 8192, 0, 0, m.cols, m.rows));
        // DetectCornersFull must match DetectFastFeatures over the whole region with both
        // reductions off.
        ASSERT_TRUE(d.DetectCornersFull(&g, b.data(), &nb, 8192));
        ASSERT_EQ(na, nb);
        for (int i = 0; i < na; ++i) EXPECT_TRUE(a[i].x == b[i].x && a[i].y == b[i].y && a[i].score == b[i].score);
        // Local maximum test on the response map.
        CBasicImageArray<float> r;
        ASSERT_TRUE(d.ComputeCornerResponseFull(&g, &r));
        for (int i = 0; i < na; ++i) {
            const float* rows[7];
            for (int j = 0; j < 7; ++j) rows[j] = r.m_pData + (a[i].y - 3 + j) * r.m_nStride;
            int dx = 9, dy = 9;
            // Each detected corner is the 7 x 7 maximum of the response map with zero column
            // offset; the same test one column to the right fails.
            EXPECT_TRUE(FindLocalMaximum7x7(rows, a[i].x, &dx, &dy));
            EXPECT_EQ(dx, 0);
            const float* rows2[7];
            for (int j = 0; j < 7; ++j) rows2[j] = r.m_pData + (a[i].y - 3 + j) * r.m_nStride;
            EXPECT_FALSE(FindLocalMaximum7x7(rows2, a[i].x + 1, &dx, &dy));
        }
    }
    // The 8-pixel pre-test equals the scalar one on random windows and settings.
    {
        cv::Mat noise(7, 64, CV_8UC1);
        cv::RNG rng(4);
        for (int trial = 0; trial < 40; ++trial) {
            CFeaturePointDetection d;
            // The ratio runs from 0 to 234 and the other settings cycle, while the noise range
            // narrows to [trial, 256 - trial).
            d.nRatio = trial * 6;
            d.nThre = trial % 9;
            d.nPtThre1 = 2 + trial % 2;
            d.nPtThre2 = 6 + trial % 10;
            rng.fill(noise, cv::RNG::UNIFORM, trial, 256 - trial);
            const uint8_t* rows[7];
            for (int j = 0; j < 7; ++j) rows[j] = noise.ptr(j);
            // Eight centres at a time from column 3. The last start, 51, reaches column 58 + 3 =
            // 61, inside the 64 columns.
            for (int x = 3; x + 8 <= 61; x += 8) {
                uint8_t flags[8];
                d.QuadrantPretest8(rows, x, flags);
                for (int i = 0; i < 8; ++i)
                    ASSERT_EQ(flags[i], d.QuadrantPretest(rows[3] + x + i, noise.step) ? 1 : 0) << trial << " " << x + i;
            }
        }
    }
    // Carry through consecutive levels equals carrying level by level.
    {
        CFeaturePointDetection d;
        CGrayImage lv[3];
        ToGray(TexturedScene(160, 112, 23, 150), &lv[0]);
        BuildLevelsConsecutive(lv, 2);
        std::vector<FeaturePoint> a, b;
        for (int y = 2; y < 25; y += 3)
            for (int x = 2; x < 35; x += 4) a.push_back(FeaturePoint{x, y, 0, 0});
        b = a;
        // Carrying over two levels at once must equal carrying onto lv[1] and then onto lv[0].
        ASSERT_TRUE(d.UpScaleFeaturesLevels(lv, 2, a.data(), (int32_t)a.size()));
        ASSERT_TRUE(d.UpScaleFeatures_opt(&lv[1], b.data(), (int32_t)b.size()));
        ASSERT_TRUE(d.UpScaleFeatures_opt(&lv[0], b.data(), (int32_t)b.size()));
        for (size_t i = 0; i < a.size(); ++i) EXPECT_TRUE(a[i].x == b[i].x && a[i].y == b[i].y && a[i].score == b[i].score);
    }
}
