#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <opencv2/imgproc.hpp>
#include <vector>

#include "FilterTestUtil.h"
#include "fuse/filters/LabelEquivalences.h"
#include "fuse/filters/RegionLabeler.h"
#include "tests/CaptureGuard.h"

namespace {

typedef CBasicImageArray<unsigned char> Img;

int32_t Count(const cv::Mat& m) { return cv::countNonZero(m); }

// Checks the labels against OpenCV: the same partition, regions numbered by their first pixel in
// raster order, the same areas.
void ExpectSameRegions(const cv::Mat& mask, const CLabelImage32& lab, const CRegionLabeler& rl, int conn) {
    cv::Mat cvl, stats, cents;
    const int n = cv::connectedComponentsWithStats(mask, cvl, stats, cents, conn, CV_32S);
    ASSERT_EQ(rl.m_nTotalRegionNum, n);
    std::map<int, uint32_t> toOurs;
    uint32_t nextExpected = 1;
    for (int y = 0; y < mask.rows; ++y)
        for (int x = 0; x < mask.cols; ++x) {
            const int c = cvl.at<int>(y, x);
            const uint32_t o = lab.m_pData[(size_t)y * mask.cols + x];
            if (c == 0) {
                ASSERT_EQ(o, 0u);
                continue;
            }
            auto it = toOurs.find(c);
            if (it == toOurs.end()) {
                ASSERT_EQ(o, nextExpected) << "first pixel of a region at " << x << "," << y;
                ++nextExpected;
                toOurs[c] = o;
                EXPECT_EQ(rl.m_pRegionArea[o - 1], stats.at<int>(c, cv::CC_STAT_AREA));
            } else {
                ASSERT_EQ(o, it->second);
            }
        }
}

TEST(RegionLabeler, MatchesOpenCvComponentsForBothConnectivities) {
    for (int conn : {8, 4})
        for (double density : {0.2, 0.5, 0.7}) {
            const cv::Mat mask = ft::RandomMask(37, 53, 7 + (int)(density * 10) + conn, density);
            Img m;
            ft::FromMat(mask, m);
            CRegionLabeler rl;
            rl.m_nConnectivity = conn;
            CLabelImage32 lab, edge;
            const int32_t count = Count(mask);
            ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count));
            EXPECT_EQ(rl.m_nTotalArea, count);
            ExpectSameRegions(mask, lab, rl, conn);
            // Edge pixels: a background pixel among the eight neighbours, borders repeated.
            std::vector<int32_t> edges((size_t)rl.m_nTotalRegionNum, 0);
            for (int y = 0; y < 37; ++y)
                for (int x = 0; x < 53; ++x) {
                    const uint32_t l = lab.m_pData[y * 53 + x];
                    bool e = false;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int yy = std::min(std::max(y + dy, 0), 36), xx = std::min(std::max(x + dx, 0), 52);
                            if (mask.at<uint8_t>(yy, xx) == 0) e = true;
                        }
                    const bool isEdge = l != 0 && e;
                    EXPECT_EQ(edge.m_pData[y * 53 + x], isEdge ? l : 0u);
                    if (isEdge) ++edges[l - 1];
                }
            for (int k = 0; k + 1 < rl.m_nTotalRegionNum; ++k) EXPECT_EQ(rl.m_pRegionEdge[k], edges[(size_t)k]);
            // The same images and counts for teams of 1 to 4.
            for (int team : {1, 2, 3, 4}) {
                CRegionLabeler again;
                again.m_nConnectivity = conn;
                CLabelImage32 lab2, edge2;
                ft::WithTeam(team, [&] { ASSERT_TRUE(again.Labeling(&m, &lab2, &edge2, &count)); });
                ASSERT_EQ(again.m_nTotalRegionNum, rl.m_nTotalRegionNum);
                EXPECT_EQ(memcmp(lab2.m_pData, lab.m_pData, 37 * 53 * 4), 0);
                EXPECT_EQ(memcmp(edge2.m_pData, edge.m_pData, 37 * 53 * 4), 0);
                for (int k = 0; k < rl.m_nTotalRegionNum; ++k) {
                    EXPECT_EQ(again.m_pRegionArea[k], rl.m_pRegionArea[k]);
                    EXPECT_EQ(again.m_pRegionEdge[k], rl.m_pRegionEdge[k]);
                }
            }
        }
}

TEST(RegionLabeler, ShapesAndCounts) {
    CRegionLabeler rl;
    CLabelImage32 lab, edge;
    // Corner-touching pixels: one region with eight-connectivity, two with four.
    cv::Mat diag = cv::Mat::zeros(4, 4, CV_8UC1);
    diag.at<uint8_t>(1, 1) = 255;
    diag.at<uint8_t>(2, 2) = 255;
    Img m;
    ft::FromMat(diag, m);
    int32_t count = 2;
    ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count));
    EXPECT_EQ(rl.m_nTotalRegionNum, 2);
    rl.m_nConnectivity = 4;
    ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count));
    EXPECT_EQ(rl.m_nTotalRegionNum, 3);
    rl.m_nConnectivity = 8;
    // A U shape met first as two runs is one region; a later region further left keeps its
    // higher number.
    cv::Mat u = cv::Mat::zeros(6, 9, CV_8UC1);
    u.at<uint8_t>(0, 3) = u.at<uint8_t>(0, 7) = 255;
    for (int y = 0; y < 4; ++y) u.at<uint8_t>(y, 3) = u.at<uint8_t>(y, 7) = 255;
    for (int x = 3; x <= 7; ++x) u.at<uint8_t>(3, x) = 255;
    u.at<uint8_t>(5, 0) = 255;
    ft::FromMat(u, m);
    count = Count(u);
    ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count));
    EXPECT_EQ(rl.m_nTotalRegionNum, 3);
    EXPECT_EQ(lab.m_pData[0 * 9 + 7], 1u);
    EXPECT_EQ(lab.m_pData[5 * 9 + 0], 2u);
    // Full mask: one region without edge pixels.
    const cv::Mat full(5, 5, CV_8UC1, cv::Scalar(255));
    ft::FromMat(full, m);
    count = 25;
    ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count));
    EXPECT_EQ(rl.m_nTotalRegionNum, 2);
    EXPECT_EQ(rl.m_pRegionArea[0], 25);
    EXPECT_EQ(rl.m_pRegionEdge[0], 0);
    // A single pixel: area 1, edge 1.
    cv::Mat one = cv::Mat::zeros(5, 5, CV_8UC1);
    one.at<uint8_t>(2, 2) = 255;
    ft::FromMat(one, m);
    count = 1;
    ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count));
    EXPECT_EQ(rl.m_pRegionArea[0], 1);
    EXPECT_EQ(rl.m_pRegionEdge[0], 1);
    // A count of 0 reports nothing, whatever the mask holds.
    count = 0;
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count));
    EXPECT_EQ(capture1.Take(), "nTotalRegionNum=0\n");
    EXPECT_EQ(rl.m_nTotalRegionNum, 0);
    EXPECT_EQ(lab.m_pData[12], 0u);
    // An empty mask with a non-zero count: R = 0.
    ft::FromMat(cv::Mat::zeros(3, 3, CV_8UC1), m);
    count = 4;
    xlqtest::StdoutCapture capture2;
    ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count));
    EXPECT_EQ(capture2.Take(), "TotalRegion=1\n");
    EXPECT_EQ(rl.m_pRegionArea[0], 0);
}

// Zero pixels not connected (eight-connected) to the outside of the region become 255.
cv::Mat FloodFillHoles(const cv::Mat& mask) {
    cv::Mat padded = cv::Mat::zeros(mask.rows + 2, mask.cols + 2, CV_8UC1);
    mask.copyTo(padded(cv::Rect(1, 1, mask.cols, mask.rows)));
    cv::Mat ff = padded.clone();
    cv::floodFill(ff, cv::Point(0, 0), cv::Scalar(128), nullptr, cv::Scalar(0), cv::Scalar(0), 8);
    cv::Mat out = padded.clone();
    out.setTo(255, ff == 0);
    return out(cv::Rect(1, 1, mask.cols, mask.rows)).clone();
}

TEST(RegionLabeler, FillHolesKeepsTheOutsideComponent) {
    CRegionLabeler rl;
    // Ring with a zero inside.
    cv::Mat ring(7, 7, CV_8UC1, cv::Scalar(0));
    cv::rectangle(ring, cv::Rect(1, 1, 5, 5), cv::Scalar(255), 1);
    Img m;
    ft::FromMat(ring, m);
    int32_t count = Count(ring);
    xlqtest::StdoutCapture capture3;
    ASSERT_TRUE(rl.FillHoles(&m, &count));
    EXPECT_EQ(capture3.Take(), "TotalHoles=2\n");
    EXPECT_TRUE(ft::MatEq(ft::ToMat(m, CV_8UC1), FloodFillHoles(ring)));
    EXPECT_EQ(m.m_pData[3 * 7 + 3], 255);
    // An enclosed area larger than the outside one is still a hole.
    cv::Mat big(20, 20, CV_8UC1, cv::Scalar(0));
    cv::rectangle(big, cv::Rect(0, 0, 20, 20), cv::Scalar(255), 1);
    ft::FromMat(big, m);
    count = Count(big);
    ASSERT_TRUE(rl.FillHoles(&m, &count));
    EXPECT_EQ(cv::countNonZero(ft::ToMat(m, CV_8UC1)), 400);
    // A staircase line does not close an area under eight-connectivity.
    cv::Mat stair = cv::Mat::zeros(8, 8, CV_8UC1);
    for (int i = 0; i < 8; ++i) stair.at<uint8_t>(i, 7 - i) = 255;
    ft::FromMat(stair, m);
    count = 8;
    ASSERT_TRUE(rl.FillHoles(&m, &count));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(m, CV_8UC1), stair));
    // Random masks against a flood fill from the border; a region of interest comes back cropped.
    for (int seed = 1; seed <= 4; ++seed) {
        const cv::Mat r = ft::RandomMask(23, 31, seed, 0.55);
        Img rm;
        ft::FromMatAsRoi(r, rm, 2, 3, 1, 2, 0);
        count = Count(r);
        ASSERT_TRUE(rl.FillHoles(&rm, &count));
        EXPECT_EQ(rm.m_nStride, 31);
        EXPECT_EQ(rm.m_nLeft, 0);
        EXPECT_TRUE(ft::MatEq(ft::ToMat(rm, CV_8UC1), FloodFillHoles(r))) << seed;
    }
    // A zero count leaves the mask unchanged.
    ft::FromMat(ring, m);
    count = 0;
    ASSERT_TRUE(rl.FillHoles(&m, &count));
    EXPECT_TRUE(ft::MatEq(ft::ToMat(m, CV_8UC1), ring));
}

TEST(RegionLabeler, StatsAndOneHotMask) {
    CRegionLabeler rl;
    CLabelImage32 lab, edge;
    cv::Mat img = ft::RandomMat(9, 12, CV_8UC1, 3);
    Img m;
    ft::FromMat(img, m);
    ASSERT_TRUE(rl.LabelingWithStats(&m, &lab, &edge, 200));
    ExpectSameRegions(img > 200, lab, rl, 8);
    EXPECT_EQ(rl.m_nTotalArea, cv::countNonZero(img > 200));
    ASSERT_TRUE(rl.LabelingWithStats(&m, &lab, &edge, -1));
    EXPECT_EQ(rl.m_nTotalRegionNum, 2);
    EXPECT_EQ(rl.m_nTotalArea, 9 * 12);
    // Three regions to three channels.
    cv::Mat three = cv::Mat::zeros(5, 9, CV_8UC1);
    three.at<uint8_t>(1, 1) = three.at<uint8_t>(1, 4) = three.at<uint8_t>(3, 7) = 255;
    ft::FromMat(three, m);
    int32_t count = 3;
    ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count));
    CMultiChannelImage onehot;
    ASSERT_TRUE(rl.LabelToMask(&lab, &onehot, 128));
    EXPECT_EQ(onehot.m_nDim, 3);
    EXPECT_EQ(onehot.m_nMaxValue, 255);
    const int16_t* p = onehot.m_pData + (1 * 9 + 4) * 3;
    EXPECT_EQ(p[0], 0);
    EXPECT_EQ(p[1], 128);
    EXPECT_EQ(p[2], 0);
    // After a labelling that found nothing there is nothing to convert.
    count = 0;
    ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count));
    EXPECT_FALSE(rl.LabelToMask(&lab, &onehot, 128));
}

}  // namespace

namespace {

// Called from inside a thread team (where a nested team gets a single thread) the labeller gives
// the same result as from the calling thread alone.
TEST(RegionLabeler, SameResultInsideAThreadTeam) {
    const cv::Mat mask = ft::RandomMask(41, 47, 99, 0.6);
    Img m;
    ft::FromMat(mask, m);
    const int32_t count = cv::countNonZero(mask);
    CRegionLabeler ref;
    CLabelImage32 lab, edge;
    ASSERT_TRUE(ref.Labeling(&m, &lab, &edge, &count));
    std::vector<uint32_t> got[2];
    int regions[2] = {0, 0};
    ft::WithTeam(4, [&] {
#pragma omp parallel num_threads(2)
        {
            const int t = omp_get_thread_num();
            CRegionLabeler rl;
            CLabelImage32 l2, e2;
            if (rl.Labeling(&m, &l2, &e2, &count)) {
                got[t].assign(l2.m_pData, l2.m_pData + 41 * 47);
                regions[t] = rl.m_nTotalRegionNum;
            }
        }
    });
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(regions[t], ref.m_nTotalRegionNum);
        EXPECT_EQ(got[t], std::vector<uint32_t>(lab.m_pData, lab.m_pData + 41 * 47));
    }
}

}  // namespace

namespace {

// Large blobs: runs much longer than the scan's word steps, regions crossing every strip border.
TEST(RegionLabeler, BlobMasksMatchOpenCv) {
    cv::Mat noise(12, 40, CV_8UC1);
    cv::RNG(4).fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat up;
    cv::resize(noise, up, {317, 95}, 0, 0, cv::INTER_LINEAR);
    const cv::Mat mask = up > 128;
    Img m;
    ft::FromMat(mask, m);
    const int32_t count = cv::countNonZero(mask);
    for (int conn : {8, 4})
        for (int team : {1, 3, 4}) {
            CRegionLabeler rl;
            rl.m_nConnectivity = conn;
            CLabelImage32 lab, edge;
            ft::WithTeam(team, [&] { ASSERT_TRUE(rl.Labeling(&m, &lab, &edge, &count)); });
            ExpectSameRegions(mask, lab, rl, conn);
        }
}

}  // namespace

namespace {

// Naive reference: regions by breadth-first flood fill from each unlabelled foreground pixel in
// raster order, areas and edge counts pixel by pixel.
struct NaiveLabels {
    std::vector<uint32_t> label, edge;
    std::vector<int32_t> area, edges;
};

NaiveLabels NaiveLabel(const cv::Mat& fg, int conn) {
    const int h = fg.rows, w = fg.cols;
    NaiveLabels r;
    r.label.assign((size_t)w * h, 0);
    r.edge.assign((size_t)w * h, 0);
    uint32_t next = 0;
    std::vector<int> queue;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (fg.at<uint8_t>(y, x) == 0 || r.label[(size_t)y * w + x] != 0) continue;
            ++next;
            r.area.push_back(0);
            r.edges.push_back(0);
            queue.assign(1, y * w + x);
            r.label[(size_t)y * w + x] = next;
            for (size_t q = 0; q < queue.size(); ++q) {
                const int cy = queue[q] / w, cx = queue[q] % w;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        if (conn == 4 && dx != 0 && dy != 0) continue;
                        const int ny = cy + dy, nx = cx + dx;
                        if (ny < 0 || ny >= h || nx < 0 || nx >= w) continue;
                        if (fg.at<uint8_t>(ny, nx) == 0 || r.label[(size_t)ny * w + nx] != 0) continue;
                        r.label[(size_t)ny * w + nx] = next;
                        queue.push_back(ny * w + nx);
                    }
            }
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t l = r.label[(size_t)y * w + x];
            if (l == 0) continue;
            ++r.area[l - 1];
            bool e = false;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    const int yy = std::min(std::max(y + dy, 0), h - 1), xx = std::min(std::max(x + dx, 0), w - 1);
                    if (fg.at<uint8_t>(yy, xx) == 0) e = true;
                }
            if (e) {
                r.edge[(size_t)y * w + x] = l;
                ++r.edges[l - 1];
            }
        }
    return r;
}

void ExpectMatchesNaive(const cv::Mat& fg, const CRegionLabeler& rl, const CLabelImage32& lab, const CLabelImage32& edge,
                        int conn, const std::string& what) {
    const NaiveLabels ref = NaiveLabel(fg, conn);
    ASSERT_EQ(rl.m_nTotalRegionNum, (int32_t)ref.area.size() + 1) << what;
    ASSERT_EQ(lab.m_nWidth, fg.cols) << what;
    ASSERT_EQ(lab.m_nHeight, fg.rows) << what;
    ASSERT_TRUE(std::equal(ref.label.begin(), ref.label.end(), lab.m_pData)) << what;
    ASSERT_TRUE(std::equal(ref.edge.begin(), ref.edge.end(), edge.m_pData)) << what;
    for (size_t k = 0; k < ref.area.size(); ++k) {
        ASSERT_EQ(rl.m_pRegionArea[k], ref.area[k]) << what << " region " << k + 1;
        ASSERT_EQ(rl.m_pRegionEdge[k], ref.edges[k]) << what << " region " << k + 1;
    }
}

// Masks of many shapes and densities, both connectivities and teams of 1 to 4: labels, edge
// image, areas and edge counts equal the flood-fill reference byte for byte.
TEST(RegionLabeler, MatchesNaiveReferenceForEveryTeam) {
    std::vector<std::pair<std::string, cv::Mat>> masks;
    const int sizes[][2] = {{1, 1}, {1, 70}, {70, 1}, {2, 64}, {3, 65}, {9, 127}, {17, 129}, {31, 200}};
    uint32_t seed = 11;
    for (const auto& sz : sizes)
        for (double density : {0.05, 0.3, 0.5, 0.7, 0.95})
            masks.emplace_back("random " + std::to_string(sz[0]) + "x" + std::to_string(sz[1]) + " d" +
                                   std::to_string(density),
                               ft::RandomMask(sz[0], sz[1], ++seed, density));
    masks.emplace_back("all zero", cv::Mat::zeros(13, 70, CV_8UC1));
    masks.emplace_back("all one", cv::Mat(13, 70, CV_8UC1, cv::Scalar(255)));
    cv::Mat checker(16, 67, CV_8UC1), stripes(12, 130, CV_8UC1);
    for (int y = 0; y < checker.rows; ++y)
        for (int x = 0; x < checker.cols; ++x) checker.at<uint8_t>(y, x) = (uint8_t)(((x + y) & 1) ? 255 : 0);
    for (int y = 0; y < stripes.rows; ++y)
        for (int x = 0; x < stripes.cols; ++x) stripes.at<uint8_t>(y, x) = (uint8_t)((x % 3 != 0) ? 7 : 0);
    masks.emplace_back("checkerboard", checker);
    masks.emplace_back("vertical stripes", stripes);
    // Teeth that meet only at the bottom row (every tooth's list joins the first one late), and
    // a square spiral (one region whose arms are met as many separate runs).
    cv::Mat comb = cv::Mat::zeros(40, 131, CV_8UC1), spiral = cv::Mat::zeros(61, 61, CV_8UC1);
    for (int x = 0; x < comb.cols; x += 2) comb.col(x).setTo(255);
    comb.row(comb.rows - 1).setTo(255);
    for (int k = 0; 4 * k + 2 < 61; ++k) {
        const int a = 2 * k, b = 60 - 2 * k;
        cv::rectangle(spiral, cv::Point(a, a), cv::Point(b, b), cv::Scalar(255), 1);
        if (a + 1 <= b) spiral.at<uint8_t>(a + 1, a) = 0;  // opening into the next ring
        if (a + 2 <= b) spiral.at<uint8_t>(a + 1, a + 1) = 255;
    }
    masks.emplace_back("comb", comb);
    masks.emplace_back("spiral", spiral);
    for (const auto& named : masks) {
        const cv::Mat& mask = named.second;
        Img m;
        ft::FromMat(mask, m);
        const int32_t count = std::max(1, cv::countNonZero(mask));
        for (int conn : {8, 4})
            for (int team = 1; team <= 4; ++team) {
                CRegionLabeler rl;
                rl.m_nConnectivity = conn;
                CLabelImage32 lab, edge;
                bool ok = false;
                testing::internal::CaptureStdout();
                ft::WithTeam(team, [&] { ok = rl.Labeling(&m, &lab, &edge, &count); });
                testing::internal::GetCapturedStdout();
                ASSERT_TRUE(ok);
                ExpectMatchesNaive(mask, rl, lab, edge, conn,
                                   named.first + " conn " + std::to_string(conn) + " team " + std::to_string(team));
            }
    }
}

// Thresholded labelling reads a region of interest of a larger image; foreground is value >
// threshold for thresholds across the byte range.
TEST(RegionLabeler, ThresholdedRegionMatchesNaiveReference) {
    const cv::Mat img = ft::RandomMat(29, 75, CV_8UC1, 21);
    Img m;
    ft::FromMatAsRoi(img, m, 3, 2, 5, 4, 255);
    for (int threshold : {-1, 0, 60, 127, 128, 200, 254})
        for (int team : {1, 3}) {
            CRegionLabeler rl;
            CLabelImage32 lab, edge;
            bool ok = false;
            testing::internal::CaptureStdout();
            ft::WithTeam(team, [&] { ok = rl.LabelingWithStats(&m, &lab, &edge, threshold); });
            testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok);
            ExpectMatchesNaive(img > threshold, rl, lab, edge, 8,
                               "threshold " + std::to_string(threshold) + " team " + std::to_string(team));
        }
}

}  // namespace

namespace {

typedef std::vector<std::vector<uint32_t>> ListsT;

// The lists of lists after each recorded equivalence, worked by hand from the merge rules.
TEST(LabelEquivalences, MergeRulesOnAListOfLists) {
    CLabelEquivalences q;
    ASSERT_TRUE(q.Reset(10));
    EXPECT_EQ(q.Lists(), ListsT({{0}}));
    for (uint32_t l = 1; l <= 5; ++l) ASSERT_TRUE(q.AddList(l));
    EXPECT_FALSE(q.AddList(3));   // already in a list
    EXPECT_FALSE(q.AddList(10));  // beyond the room
    EXPECT_EQ(q.Lists(), ListsT({{0}, {1}, {2}, {3}, {4}, {5}}));
    struct Step {
        uint32_t a, b;
        ListsT after;
        const char* printed;
    } steps[] = {
        // Two lists: the later one joins the earlier one and is gone.
        {3, 1, {{0}, {1, 3}, {2}, {4}, {5}}, ""},
        {5, 4, {{0}, {1, 3}, {2}, {4, 5}}, ""},
        {4, 3, {{0}, {1, 3, 4, 5}, {2}}, ""},
        // Both in one list: nothing.
        {5, 1, {{0}, {1, 3, 4, 5}, {2}}, ""},
        // Only one in a list: the other is appended to it.
        {7, 2, {{0}, {1, 3, 4, 5}, {2, 7}}, ""},
        // Neither in a list: "Error", nothing recorded.
        {8, 9, {{0}, {1, 3, 4, 5}, {2, 7}}, "Error\n"},
        // The list of 7 (later) joins the list of 4 (earlier), whichever holds more members.
        {7, 4, {{0}, {1, 2, 3, 4, 5, 7}}, ""},
    };
    for (const Step& st : steps) {
        xlqtest::StdoutCapture capture;
        MergeLabelEquivalences(&q, st.a, st.b);
        EXPECT_EQ(capture.Take(), st.printed) << st.a << " " << st.b;
        EXPECT_EQ(q.Lists(), st.after) << st.a << " " << st.b;
    }
    EXPECT_EQ(q.Smallest(7), 1u);
    EXPECT_EQ(q.Smallest(0), 0u);
    // A label beyond the room cannot be appended: a line, nothing recorded.
    xlqtest::StdoutCapture capture;
    MergeLabelEquivalences(&q, 2, 12);
    EXPECT_NE(capture.Take().find("beyond"), std::string::npos);
    EXPECT_EQ(q.Lists(), ListsT({{0}, {1, 2, 3, 4, 5, 7}}));
    EXPECT_FALSE(q.Holds(12));
}

TEST(LabelEquivalences, JoinedListTakesThePlaceOfTheEarlierOne) {
    // The later list holds more members than the earlier one: the joined list still stands where
    // the earlier one stood, before the lists between them.
    CLabelEquivalences q;
    ASSERT_TRUE(q.Reset(8));
    for (uint32_t l = 1; l <= 6; ++l) ASSERT_TRUE(q.AddList(l));
    MergeLabelEquivalences(&q, 4, 5);
    MergeLabelEquivalences(&q, 6, 4);
    EXPECT_EQ(q.Lists(), ListsT({{0}, {1}, {2}, {3}, {4, 5, 6}}));
    MergeLabelEquivalences(&q, 5, 2);
    EXPECT_EQ(q.Lists(), ListsT({{0}, {1}, {2, 4, 5, 6}, {3}}));
    EXPECT_EQ(q.Smallest(6), 2u);
    EXPECT_EQ(q.Smallest(3), 3u);
}

}  // namespace
