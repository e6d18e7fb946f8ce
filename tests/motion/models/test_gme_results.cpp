// Global-motion estimator results beyond the newest transform: pair and accumulated motions,
// parameter blocks, frame levels, external motions, the inlier test at its bound and the
// radius-2 template kernels, each against the known motion of the frames or a closed form.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "GmeEstimatorSupport.h"
#include "GmeRecord.h"
#include "GmeTestSupport.h"
#include "ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/geometry/AffineQ15.h"
#include "motion/models/Gme.h"
#include "motion/models/MotionTransform.h"
#include "tests/motion/PoolStepStall.h"

namespace {

// Frame k is the window of a larger texture at (130 - k dx, 130 - k dy): the scene moves by
// (dx, dy) whole pixels a frame, so every track is exact.
std::vector<cv::Mat> shiftedFrames(int n, int dx, int dy) {
    static const cv::Mat base = gmeSmoothTexture(900, 620, 5);
    return gmeShiftedWindows(base, n, dx, dy);
}

// Frames of a sub-pixel motion G (previous -> next), by cv::warpPerspective.
std::vector<cv::Mat> warpedFrames(int n, const Eigen::Matrix3d& G) {
    static const cv::Mat base = gmeSmoothTexture(900, 620, 21);
    Eigen::Matrix3d S = Eigen::Matrix3d::Identity(), Gk = S;
    S(0, 2) = -130;
    S(1, 2) = -130;
    std::vector<cv::Mat> out;
    for (int k = 0; k < n; ++k) {
        Eigen::Matrix3d M = Gk * S;
        cv::Mat m(3, 3, CV_64F);
        for (int i = 0; i < 9; ++i) m.at<double>(i / 3, i % 3) = M(i / 3, i % 3);
        cv::Mat f;
        cv::warpPerspective(base, f, m, cv::Size(640, 360), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        out.push_back(f);
        Gk = G * Gk;
    }
    return out;
}

Eigen::Matrix3d E(const Mat33& m) { return gmeToEigen(m); }
Mat33 M33(const Eigen::Matrix3d& e) {
    Mat33 m{};
    for (int i = 0; i < 9; ++i) m.m[i] = e(i / 3, i % 3);
    return m;
}
double cornerError(const Eigen::Matrix3d& A, const Eigen::Matrix3d& B) {
    double worst = 0;
    for (double x : {0.0, 640.0})
        for (double y : {0.0, 360.0}) {
            Eigen::Vector3d a = A * Eigen::Vector3d(x, y, 1), b = B * Eigen::Vector3d(x, y, 1);
            worst = std::max(worst, (a.head<2>() / a(2) - b.head<2>() / b(2)).norm());
        }
    return worst;
}
Eigen::Matrix3d shift(double x, double y) {
    Eigen::Matrix3d t = Eigen::Matrix3d::Identity();
    t(0, 2) = x;
    t(1, 2) = y;
    return t;
}

// Pair motions, the accumulated motion and the parameter blocks on a scene moving by G a frame.
TEST(GmeResults, PairAccumulatedAndParamsFollowTheMotion) {
    const Eigen::Matrix3d G = shift(2.5, -1.0);
    GmeEstimator e;
    ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
    auto frames = warpedFrames(5, G);
    e.run(frames);
    uint32_t status = 9;
    ASSERT_EQ(Gme_getStatus(&e.g, &status), 0u);
    ASSERT_EQ(status, 0u);
    // k = 0 is the newest motion; k = 1 the one before it; both are G.
    EXPECT_LT((e.pair(0) - e.newest()).norm(), 1e-12);
    EXPECT_LT(cornerError(e.pair(0), G), 0.25);
    EXPECT_LT(cornerError(e.pair(1), G), 0.25);
    Mat33 m;
    EXPECT_EQ(Gme_getPairTransform(&e.g, &m, 2), COM_E_INVALID_ARG);
    EXPECT_EQ(Gme_getPairTransform(&e.g, &m, -1), COM_E_INVALID_ARG);
    // Sliding window: the accumulated motion spans every frame since the start (4 steps).
    ASSERT_EQ(Gme_getAccumulatedTransform(&e.g, &m), 0u);
    EXPECT_LT(cornerError(E(m), G * G * G * G), 1.0);
    EXPECT_GT(cornerError(E(m), G * G * G), 1.5);
    // Parameter blocks of a homography model: the same matrix as the Mat33 getters.
    Mat33 p{};
    ASSERT_EQ(Gme_getTransformParams(&e.g, &p), 0u);
    EXPECT_LT((E(p) - e.newest()).norm(), 1e-12);
    ASSERT_EQ(Gme_getPairParams(&e.g, &p, 1), 0u);
    EXPECT_LT((E(p) - e.pair(1)).norm(), 1e-12);
    ASSERT_EQ(Gme_getAccumulatedParams(&e.g, &p), 0u);
    EXPECT_LT((E(p) - E(m)).norm(), 1e-12);
    EXPECT_EQ(Gme_getPairParams(&e.g, &p, 2), COM_E_INVALID_ARG);
    // Mean weight: what the estimate left, within 0..255, high on a clean scene.
    uint32_t w = 0;
    ASSERT_EQ(Gme_getMeanWeight(&e.g, &w), 0u);
    EXPECT_EQ(w, (uint32_t)e.g.meanWeight);
    EXPECT_LE(w, 255u);
    EXPECT_GE(w, 5u);
    EXPECT_EQ(Gme_getMeanWeight(&e.g, nullptr), COM_E_INVALID_ARG);
}

// An affine model's parameter block is the Q15 form of the matrix the Mat33 getter gives.
TEST(GmeResults, AffineParamsAreTheQ15Matrix) {
    GmeEstimator e(6);
    ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
    auto frames = shiftedFrames(3, 3, -2);
    e.run(frames);
    AffineQ15 a{};
    ASSERT_EQ(Gme_getTransformParams(&e.g, &a), 0u);
    const Eigen::Matrix3d N = e.newest();
    EXPECT_NEAR(a.m02 / 32768.0, N(0, 2), 1.0 / 32768);
    EXPECT_NEAR(a.m12 / 32768.0, N(1, 2), 1.0 / 32768);
    EXPECT_NEAR(a.m00 / 32768.0, N(0, 0), 1.0 / 32768);
    EXPECT_NEAR(a.m11 / 32768.0, N(1, 1), 1.0 / 32768);
    EXPECT_LT(cornerError(N, shift(3, -2)), 0.1);
    ASSERT_EQ(Gme_getPairParams(&e.g, &a, 1), 0u);
    EXPECT_NEAR(a.m02 / 32768.0, 3.0, 0.1);
    EXPECT_NEAR(a.m12 / 32768.0, -2.0, 0.1);
}

// Frame levels: level 0 of frame F-1-k is the frame k steps back.
TEST(GmeResults, FrameLevelsHoldTheFrames) {
    GmeEstimator e;
    ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
    auto frames = shiftedFrames(3, 2, 1);
    e.run(frames);
    for (int k = 0; k < 3; ++k) {
        ComImage* lv = nullptr;
        ASSERT_EQ(Gme_getFrameLevels(&e.g, &lv, k), 0u);
        ASSERT_NE(lv, nullptr);
        ASSERT_EQ(lv[0].width, 640);
        ASSERT_EQ(lv[0].height, 360);
        const cv::Mat& want = frames[2 - k];
        int diff = 0;
        for (int y = 0; y < 360; ++y)
            for (int x = 0; x < 640; ++x) diff += lv[0].plane0[(size_t)y * lv[0].stride0 + x] != want.at<uint8_t>(y, x);
        EXPECT_EQ(diff, 0) << k;
    }
    ComImage* lv = nullptr;
    EXPECT_EQ(Gme_getFrameLevels(&e.g, &lv, 3), COM_E_INVALID_ARG);
    EXPECT_EQ(Gme_getFrameLevels(&e.g, &lv, -1), COM_E_INVALID_ARG);
    EXPECT_EQ(Gme_getFrameLevels(&e.g, nullptr, 0), COM_E_INVALID_ARG);
}

// External motions, from the transforms' meaning: with A the newest motion and B the one before
// it, replacing the reference by M gives newest = M B^-1 and keeps B; applying M to every frame
// gives newest = M A and keeps B. The parameter-block forms agree with the matrix forms.
TEST(GmeResults, ExternalMotionsComposeWithTheNewestAndKeepTheOneBefore) {
    const Eigen::Matrix3d G = shift(1.0, 0.5);
    Eigen::Matrix3d M;
    M << 1.002, 0.001, 3.0, -0.0015, 0.999, -2.0, 1e-6, 2e-6, 1.0;
    for (int form = 0; form < 2; ++form) {
        GmeEstimator e(8, 1);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        auto frames = warpedFrames(3, G);
        e.run(frames);
        const Eigen::Matrix3d B = e.pair(1);
        const Mat33 mm = M33(M);
        ASSERT_EQ(form ? Gme_setReferenceParams(&e.g, &mm) : Gme_setReferenceMatrix(&e.g, &mm), 0u);
        EXPECT_LT(cornerError(e.newest(), M * B.inverse()), 1e-3) << form;
        EXPECT_LT(cornerError(e.pair(1), B), 1e-3) << form;
        const Eigen::Matrix3d A = e.newest();
        ASSERT_EQ(form ? Gme_applyParams(&e.g, &mm) : Gme_applyMatrix(&e.g, &mm), 0u);
        EXPECT_LT(cornerError(e.newest(), M * A), 1e-3) << form;
        EXPECT_LT(cornerError(e.pair(1), B), 1e-3) << form;
        // A null motion is the identity.
        ASSERT_EQ(Gme_applyMatrix(&e.g, nullptr), 0u);
        EXPECT_LT(cornerError(e.newest(), M * A), 1e-3) << form;
    }
    // The reference can only be replaced with a fixed reference.
    GmeEstimator s(8, 0);
    ASSERT_EQ(Gme_start(&s.g, 640, 360, 3), 0u);
    const Mat33 id = M33(Eigen::Matrix3d::Identity());
    EXPECT_EQ(Gme_setReferenceMatrix(&s.g, &id), COM_E_INVALID_STATE);
    EXPECT_EQ(Gme_setReferenceParams(&s.g, &id), COM_E_INVALID_STATE);
    EXPECT_EQ(Gme_applyMatrix(&s.g, &id), 0u);
    GmeEstimator u;
    EXPECT_EQ(Gme_applyMatrix(&u.g, &id), COM_E_INVALID_ARG);  // not started
    EXPECT_EQ(Gme_setReferenceMatrix(&u.g, &id), COM_E_INVALID_ARG);
}

// Whole-pixel motion tracked without sub-pixel refinement is exact, so the predictions of the
// translation model land on their tracks: a residual of exactly the inlier distance (here 0)
// still counts as an inlier, and nearly every pair is one (were such pairs outliers, every pair
// would be, since no squared residual is below 0).
TEST(GmeResults, ResidualExactlyAtTheInlierDistanceIsAnInlier) {
    GmeEstimator e(2);
    ASSERT_EQ(Gme_setSubpixelRefine(&e.g, 0), 0u);
    ASSERT_EQ(Gme_setInlierDistance(&e.g, 0.0), 0u);
    ASSERT_EQ(e.g.config.inlierDistance2, 0u);
    ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
    // Eight pixels a frame: a whole number of pixels on every level that is tracked.
    auto frames = shiftedFrames(3, 8, -8);
    e.run(frames);
    EXPECT_LE(e.g.outlierRatio, 32768 / 16);
    uint32_t status = 9, w = 0;
    ASSERT_EQ(Gme_getStatus(&e.g, &status), 0u);
    EXPECT_EQ(status, 0u);
    ASSERT_EQ(Gme_getMeanWeight(&e.g, &w), 0u);
    EXPECT_GE(w, 5u);
    EXPECT_LT(cornerError(e.newest(), shift(8, -8)), 1e-3);
}

// Features that were outliers in the previous estimate: a feature of the newest frame whose track
// into frame F-2 lands nearest (L1, first in list order on ties) to a saved feature of weight 0
// adds no match to the first fit and keeps 3/4 of its weight (truncated) in every older frame.
// The scene moves by whole pixels and is tracked without sub-pixel refinement, so every track is
// exact: each spread is 0, every weight is 128 + 128 clamped to 255, and every pair with a valid
// track passes the inlier test with the weight it carries (a pair whose track left the frame gets
// 0, and marks its feature as an outlier for the next estimate); a damped pair keeps
// 255 * 3 / 4 = 191. Before the
// fourth estimate the saved features of the left half of the frame are marked as outliers. The
// test applies only while the previous outlier ratio is below 31130 (0.95 in Q15).
TEST(GmeResults, PreviousOutliersEnterWithThreeQuartersOfTheirWeight) {
    struct Case { int32_t ratio; bool damps; } cases[] = {{31129, true}, {31130, false}};
    for (const Case& c : cases) {
        GmeEstimator e;
        ASSERT_EQ(Gme_setSubpixelRefine(&e.g, 0), 0u);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        auto frames = shiftedFrames(4, 8, -8);
        std::vector<cv::Mat> first(frames.begin(), frames.begin() + 3);
        e.run(first);
        EXPECT_LT(e.g.outlierRatio, 32768 / 16);  // the clean scene left few outliers
        e.g.outlierRatio = c.ratio;
        // Frame slot 1 keeps the previous estimate's features with their final weights.
        GmeFeatureList& prev = e.g.frames[1].lists[0];
        ASSERT_GT(prev.count, 8);
        std::vector<GmeFeature> saved(prev.data, prev.data + prev.count);
        int marked = 0;
        for (int j = 0; j < prev.count; ++j) {
            if (prev.data[j].x < (320 << 15)) {
                prev.data[j].weight = 0;
                saved[j].weight = 0;
                ++marked;
            }
        }
        ASSERT_GT(marked, 0);
        ASSERT_LT(marked, prev.count);
        std::vector<cv::Mat> last(frames.begin() + 3, frames.end());
        e.run(last);
        uint32_t status = 9;
        ASSERT_EQ(Gme_getStatus(&e.g, &status), 0u);
        EXPECT_EQ(status, 0u);
        EXPECT_LT(cornerError(e.newest(), shift(8, -8)), 1e-3);
        const GmeFeatureList& newest = e.g.frames[2].lists[0];
        int damped = 0, lost = 0;
        int64_t sum = 0;
        for (int i = 0; i < newest.count; ++i) {
            const GmeFeature& t = e.g.frames[1].lists[0].data[i];
            int64_t best = int64_t(1) << 30;
            int bi = -1;
            for (size_t j = 0; j < saved.size(); ++j) {
                const int64_t d = std::llabs((int64_t)t.trackedX - saved[j].x) + std::llabs((int64_t)t.trackedY - saved[j].y);
                if (d < best) {
                    best = d;
                    bi = (int)j;
                }
            }
            const bool d = c.damps && bi >= 0 && saved[bi].weight <= 0;
            damped += d;
            for (int k = 0; k < 2; ++k) {
                const GmeFeature& f = e.g.frames[k].lists[0].data[i];
                const int want = (f.trackedX < 0 || f.trackedY < 0) ? 0 : d ? 191 : 255;
                EXPECT_EQ(f.weight, want) << c.ratio << " feature " << i << " frame " << k;
                sum += want;
                lost += want == 0;
            }
        }
        if (c.damps) {
            EXPECT_GT(damped, 0);
            EXPECT_LT(damped, newest.count);
        }
        // The mean weight divides by the feature count setting times the older frames.
        uint32_t w = 0;
        ASSERT_EQ(Gme_getMeanWeight(&e.g, &w), 0u);
        EXPECT_EQ(w, (uint32_t)(sum / (64 * 2))) << c.ratio;
        std::printf("previous ratio %d: %d of %d features damped, %d pairs lost, mean weight %u\n", c.ratio, damped,
                    newest.count, lost, w);
    }
}

// The coarse search covers a quarter of the coarsest level's shorter side (38 x 20 for 640 x 360:
// radius 5 coarse pixels, about 80 px at full size), beyond the trackers' 3-pixel radius at the
// next level: a whole-scene jump of 64 px a frame (about 3.8 coarse pixels) is found exactly.
TEST(GmeResults, CoarseSearchFindsLargeJumps) {
    for (int dx : {64, -56}) {
        GmeEstimator e;
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        ASSERT_EQ(e.g.frames[0].levels[4].height, 20);
        auto frames = shiftedFrames(3, dx, dx > 0 ? 0 : 8);
        e.run(frames);
        uint32_t status = 9;
        ASSERT_EQ(Gme_getStatus(&e.g, &status), 0u);
        EXPECT_EQ(status, 0u) << dx;
        EXPECT_LT(cornerError(e.newest(), shift(dx, dx > 0 ? 0 : 8)), 0.25) << dx;
    }
}

// Template radius 2 (the 5 x 5 kernels) still tracks a sub-pixel motion to about a quarter
// pixel, with plain SAD and with the mean-removed SAD (whole-pixel tracking would be half a pixel
// off on this motion).
TEST(GmeResults, RadiusTwoTemplatesTrackSubPixelMotion) {
    const Eigen::Matrix3d G = shift(2.5, -1.25);
    for (int plain = 0; plain < 2; ++plain) {
        GmeEstimator e;
        ASSERT_EQ(Gme_setTemplateRadius(&e.g, 2), 0u);
        ASSERT_EQ(Gme_setPlainSad(&e.g, plain), 0u);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        auto frames = warpedFrames(3, G);
        e.run(frames);
        EXPECT_LT(cornerError(e.newest(), G), 0.35) << plain;
    }
}

// Mean-difference tables: entry (dy, dx) is 128 times the mean of the window at (dx, dy) minus
// the template mean, i.e. 128 (window sum - template sum) / n^2, to within rounding.
TEST(GmeResults, MeanTablesAreScaledMeanDifferences) {
    for (int T : {2, 3}) {
        const int n = 2 * T + 1, m = 7, st = m + n + 1;
        std::mt19937 rng(40 + T);
        std::vector<int> img((size_t)st * st);
        for (auto& v : img) v = (int)(rng() % 256);
        // Integral image S[y][x] = sum of img over [0, x) x [0, y), 16 bits wide as the kernel reads it.
        std::vector<uint16_t> S((size_t)st * st, 0);
        std::vector<int64_t> I((size_t)st * st, 0);
        for (int y = 1; y < st; ++y)
            for (int x = 1; x < st; ++x)
                I[(size_t)y * st + x] = img[(size_t)(y - 1) * st + (x - 1)] + I[(size_t)(y - 1) * st + x] +
                                        I[(size_t)y * st + x - 1] - I[(size_t)(y - 1) * st + x - 1];
        for (size_t i = 0; i < S.size(); ++i) S[i] = (uint16_t)(I[i] & 0xFFFF);
        const int row = 16;
        std::vector<int16_t> table((size_t)m * row, 0);
        const int32_t tsum = 100 * n * n;
        ASSERT_EQ(T == 2 ? GmeTrack_meanTable5(table.data(), tsum, S.data(), st - 1, m)
                         : GmeTrack_meanTable7(table.data(), tsum, S.data(), st - 1, m),
                  0u);
        for (int dy = 0; dy < m; ++dy)
            for (int dx = 0; dx < m; ++dx) {
                int64_t ws = 0;
                for (int j = 0; j < n; ++j)
                    for (int i = 0; i < n; ++i) ws += img[(size_t)(dy + j) * st + dx + i];
                const double want = 128.0 * (double)(ws - tsum) / (n * n);
                EXPECT_NEAR(table[(size_t)dy * row + dx], want, 1.0 + 0.0004 * std::fabs(want)) << T << " " << dx << " " << dy;
            }
    }
}

// A frame left out, by taking its estimate back (Gme_undoEstimate) or by a failure of the estimate
// itself (here the image hook refuses the frame), leaves no trace: right after it the estimator
// holds what an estimator that was never offered the frame holds (a fresh one, for frame 0), and the
// frames after it give, bit for bit, what they give when that frame is never offered; for every
// kind of level model, with the window sliding every frame and with a fixed reference advanced
// every third frame (the countdown comes back too). Frame 4 is flat grey: it has no feature at any
// level, so its estimate tracks the older frames' lists with the templates the estimator holds.
// In the row with tile splitting, frame 3 is flat grey but for a 64 x 64 patch of the texture: the
// splitting still finds features, but on some levels fewer than the frame before (the lists it
// shortens must come back whole), and its estimate leaves another outlier ratio (which the next
// estimate reads). A second take-back, or one after a failed estimate, finds nothing to take back
// and changes nothing.
TEST(GmeResults, TakenBackEstimateLeavesNoTrace) {
    static const cv::Mat base = gmeSmoothTexture(420, 300, 9);
    enum LeftOut { kTakenBack, kRefusedByHook };
    struct Row {
        uint32_t code;
        int32_t fixedReference, interval;
        int32_t frame;  // the frame left out
        LeftOut how;
        int32_t tileSplitting;  // with frame 3 grey but for a textured patch
    };
    const Row rows[] = {{8, 0, 1, 3, kTakenBack, 0},  {8, 1, 3, 3, kTakenBack, 0},  {2, 0, 1, 3, kTakenBack, 0},
                        {6, 1, 3, 3, kTakenBack, 0},  {14, 0, 1, 3, kTakenBack, 0}, {24, 1, 3, 3, kTakenBack, 0},
                        {18, 0, 1, 3, kTakenBack, 0}, {18, 1, 3, 3, kTakenBack, 0}, {8, 0, 1, 0, kTakenBack, 0},
                        {8, 0, 1, 1, kTakenBack, 0},  {8, 0, 1, 3, kRefusedByHook, 0}, {8, 0, 1, 3, kTakenBack, 1}};
    // The hook refuses the level-0 image of an estimate while `refuse` is set.
    struct Hook {
        int refuse = 0;
        static uint32_t call(void* context, ComImage*) { return static_cast<Hook*>(context)->refuse ? 0x80000001u : 0u; }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "model " << row.code << (row.fixedReference ? ", fixed reference" : "")
                                          << ", frame " << row.frame
                                          << (row.how == kTakenBack ? " taken back" : " refused by the hook")
                                          << (row.tileSplitting ? ", tile splitting" : ""));
        std::vector<cv::Mat> frames;
        for (int k = 0; k < 8; ++k)
            frames.push_back(k == 4 ? cv::Mat(240, 320, CV_8U, cv::Scalar(90))
                                    : base(cv::Rect(40 + 3 * k, 40 - 2 * k + 16, 320, 240)).clone());
        if (row.tileSplitting) {
            const cv::Mat patch = frames[3](cv::Rect(128, 88, 64, 64)).clone();
            frames[3].setTo(cv::Scalar(90));
            patch.copyTo(frames[3](cv::Rect(128, 88, 64, 64)));
        }
        GmeEstimator kept(row.code, row.fixedReference), undone(row.code, row.fixedReference),
            dropped(row.code, row.fixedReference);
        Hook hook;
        for (GmeEstimator* e : {&kept, &undone, &dropped}) {
            ASSERT_EQ(Gme_setAdvanceInterval(&e->g, row.interval), 0u);
            ASSERT_EQ(Gme_setTileSplitting(&e->g, row.tileSplitting), 0u);
            ASSERT_EQ(Gme_setImageHook(&e->g, &hook, Hook::call), 0u);
            ASSERT_EQ(Gme_start(&e->g, 320, 240, 3), 0u);
        }
        auto estimate = [&frames](GmeEstimator& e, int k) {
            ComImage im = viewOf(&e.h.heap, frames[k]);
            const uint32_t st = Gme_estimate(&e.g, &im);
            GmeRecord r = gmeRecord(&e.g);
            r.words.push_back(st);
            return r;
        };
        bool frameMatters = false;
        for (int k = 0; k < 8; ++k) {
            const GmeRecord a = estimate(kept, k);
            if (k == row.frame) {
                const GmeRecord before = gmeRecord(&undone.g);
                if (row.how == kTakenBack) {
                    EXPECT_EQ(estimate(undone, k).words.back(), 0u);
                    EXPECT_EQ(Gme_undoEstimate(&undone.g), 0u);
                } else {
                    hook.refuse = 1;
                    EXPECT_EQ(estimate(undone, k).words.back(), 0x80000001u);
                    hook.refuse = 0;
                }
                EXPECT_TRUE(gmeRecord(&undone.g) == before) << "the estimate left out left a trace";
                EXPECT_TRUE(gmeRecord(&undone.g) == gmeRecord(&dropped.g));
                EXPECT_EQ(Gme_undoEstimate(&undone.g), COM_E_INVALID_STATE);
                EXPECT_TRUE(gmeRecord(&undone.g) == before);
                continue;
            }
            const GmeRecord b = estimate(undone, k), c = estimate(dropped, k);
            EXPECT_EQ(b.words.back(), 0u) << "frame " << k;
            EXPECT_TRUE(b == c) << "frame " << k;
            frameMatters |= k > row.frame && a != c;
        }
        EXPECT_TRUE(frameMatters) << "the frames after the one left out do not depend on it";
    }
}

// A setter called after the start stores its value, but what the start laid out keeps what it
// was laid out with: the feature lists and templates (feature count, template radius), the
// tracking buffers (search and template radius), the level models and transforms (model code),
// the level sizes and the scale the results are scaled back by, and the checkpoint an estimate
// takes of them. Six estimates of a 320 x 240 scene moving (3, -2) pixels a frame on a pool of two
// workers, with the defaults (256 features, template radius 3, search radius 3, homography, scale
// 1, 4 levels) but for the row's start radius, and the row's setter called right after the start or
// after the second estimate: the third estimate is taken back and the fifth one's analysis wait
// runs out. Each estimate returns what the estimator returned for the same sequence before it kept
// a checkpoint (0, and the timeout for the stalled one); the one taken back and the one that ran
// out leave the record as it was before them; nothing is written outside the blocks the estimator
// owns (a block taken from the heap right after the start keeps its bytes, and the heap's check,
// which stops the program on a damaged block, passes after every estimate). A radius, model code,
// scale or pool set after the start changes nothing at all: the records (the getters' results among
// them), and the record after a motion of (1, 0.5) px applied to every frame at the end with the
// parameter blocks then read (where the model code was left alone), equal those of the run without
// the setter.
// The newest motion is that of the scene between the two frames whose estimates stayed, whatever
// the setter: the window's content moves by (-3, 2) px a frame (frame k is the window at
// (40 + 3k, 56 - 2k)), so after frames p and n it translates by (n - p)(-3, 2), (0, 0) after the
// first estimate, which builds every frame of the window from the same image.
// While the configured model code names another kind than the start's, the parameter-block calls
// read and write nothing: each is refused with 0x80000001 (as the matrix getters refuse an unknown
// code), a block laid out for the configured kind (exactly that long) keeps its bytes, and the
// estimator is unchanged (the take-back that follows still takes the estimate back).
// A spread threshold of -infinity (stored as -2^31) set after the start: the estimates succeed.
// A pool dropped after the start (then destroyed by the host) leaves the next estimates to the
// calling thread; a pool replaced by another (the first destroyed) runs them on the new one, whose
// analysis wait runs out as the first one's does in the run without the setter. Without a pool no
// wait can run out, so in that row neither run has the stalled estimate.
TEST(GmeResults, SettersAfterTheStartKeepTheSizesOfTheStart) {
    static const cv::Mat base = gmeSmoothTexture(420, 300, 9);
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 6; ++k) frames.push_back(base(cv::Rect(40 + 3 * k, 40 - 2 * k + 16, 320, 240)).clone());
    const int takenBack = 2, stalled = 4;
    enum PoolChange { kPoolKept, kPoolDropped, kPoolReplaced };
    struct Row {
        const char* name;
        int32_t startRadius;    // template radius at the start
        int32_t after;          // the setter follows this estimate (-1: the start)
        uint32_t featureCount;  // 0: not set
        int32_t templateRadius, searchRadius;
        uint32_t modelCode;  // 0: not set
        bool sameAsWithout;  // the records equal those of the run without the setter
        int32_t scale = 0;   // 0: not set
        bool setsSpread = false;
        double spreadThreshold = 0;
        PoolChange pool = kPoolKept;
    };
    const Row rows[] = {
        {"feature count raised to 512", 3, -1, 512, 0, 0, 0, false},
        {"feature count lowered to 64 after two estimates", 3, 1, 64, 0, 0, 0, false},
        {"feature count lowered to 8", 3, -1, 8, 0, 0, 0, false},
        {"template radius 3 lowered to 2 after two estimates", 3, 1, 0, 2, 0, 0, true},
        {"template radius 2 raised to 3", 2, -1, 0, 3, 0, 0, true},
        {"search radius 3 raised to 8", 3, -1, 0, 0, 8, 0, true},
        {"model code 8 changed to 6 after two estimates", 3, 1, 0, 0, 0, 6, true},
        {"model code 8 changed to 2", 3, -1, 0, 0, 0, 2, true},
        {"scale 1 changed to 2", 3, -1, 0, 0, 0, 0, true, 2},
        {"scale 1 changed to 2^31 - 1 after two estimates", 3, 1, 0, 0, 0, 0, true, INT32_MAX},
        {"spread threshold -infinity after two estimates", 3, 1, 0, 0, 0, 0, false, 0, true, -INFINITY},
        {"pool dropped after two estimates, then destroyed", 3, 1, 0, 0, 0, 0, true, 0, false, 0, kPoolDropped},
        {"pool replaced after two estimates, the first destroyed", 3, 1, 0, 0, 0, 0, true, 0, false, 0, kPoolReplaced},
    };
    // Bytes of a parameter block: Q15 affine (six 32-bit values), 3 x 3 matrix record (twelve
    // doubles) or quaternion (four doubles).
    auto blockBytes = [](uint32_t code) -> size_t {
        if (code == 8 || code == 18) return sizeof(Mat33);
        if (code == 3) return 4 * sizeof(double);
        return sizeof(AffineQ15);
    };
    const Mat33 applied = M33(shift(1.0, 0.5));
    auto sequence = [&](const Row& row, bool set) {
        std::vector<GmeRecord> out;
        const bool stalls = row.pool != kPoolDropped;  // a wait on the pool runs out in the fifth estimate
        ModelsHeap poolHeap(1u << 20);
        ModelsHeap h(32u << 20);
        std::unique_ptr<ModelsPool> workers(new ModelsPool(&poolHeap.heap, 2, false)), second;
        PoolStepStall staller("analysis", workers->pool);
        GmeContext g;
        EXPECT_EQ(Gme_construct(&g, &h.heap), 0u);
        EXPECT_EQ(Gme_setWorkerPool(&g, workers->pool), 0u);
        EXPECT_EQ(Gme_setTemplateRadius(&g, row.startRadius), 0u);
        EXPECT_EQ(Gme_start(&g, 320, 240, 3), 0u);
        uint8_t* next = static_cast<uint8_t*>(ComHeap_alloc(&h.heap, 4096));
        EXPECT_NE(next, nullptr);
        std::memset(next, 0xA5, 4096);
        bool setterCalled = false;
        auto setter = [&] {
            setterCalled = true;
            if (row.featureCount) {
                EXPECT_EQ(Gme_setSampleCount(&g, row.featureCount), 0u);
            }
            if (row.templateRadius) {
                EXPECT_EQ(Gme_setTemplateRadius(&g, row.templateRadius), 0u);
            }
            if (row.searchRadius) {
                EXPECT_EQ(Gme_setSearchRadius(&g, row.searchRadius), 0u);
            }
            if (row.modelCode) {
                EXPECT_EQ(Gme_setModelCode(&g, row.modelCode), 0u);
            }
            if (row.scale) {
                EXPECT_EQ(Gme_setScale(&g, row.scale), 0u);
            }
            if (row.setsSpread) {
                EXPECT_EQ(Gme_setSpreadThreshold(&g, row.spreadThreshold), 0u);
                EXPECT_EQ(g.config.spreadThreshold, INT32_MIN);
            }
            if (row.pool == kPoolDropped) {
                EXPECT_EQ(Gme_setWorkerPool(&g, nullptr), 0u);
                workers.reset();  // the host destroys the pool it took back
            }
            if (row.pool == kPoolReplaced) {
                second.reset(new ModelsPool(&poolHeap.heap, 2, false));
                EXPECT_EQ(Gme_setWorkerPool(&g, second->pool), 0u);
                staller.pool = second->pool;
                workers.reset();
            }
        };
        // The parameter-block calls while the configured model code is not the start's.
        auto refusedBlocks = [&] {
            const GmeRecord before = gmeRecord(&g);
            const size_t bytes = blockBytes(row.modelCode);
            std::vector<uint8_t> block(bytes, 0xA5);
            EXPECT_EQ(Gme_getTransformParams(&g, block.data()), COM_E_INVALID_ARG);
            EXPECT_EQ(Gme_getPairParams(&g, block.data(), 0), COM_E_INVALID_ARG);
            EXPECT_EQ(Gme_getAccumulatedParams(&g, block.data()), COM_E_INVALID_ARG);
            EXPECT_EQ((size_t)std::count(block.begin(), block.end(), 0xA5), bytes)
                << "a refused getter wrote the block";
            EXPECT_EQ(Gme_setReferenceParams(&g, block.data()), COM_E_INVALID_ARG);
            EXPECT_EQ(Gme_applyParams(&g, block.data()), COM_E_INVALID_ARG);
            EXPECT_TRUE(gmeRecord(&g) == before) << "a refused call changed the estimator";
        };
        if (set && row.after < 0) setter();
        std::vector<int> stayed;  // the frames whose estimates stayed
        for (int k = 0; k < 6; ++k) {
            SCOPED_TRACE(::testing::Message() << "estimate " << k);
            const GmeRecord before = gmeRecord(&g);
            ComImage im = viewOf(&h.heap, frames[k]);
            if (k == stalled && stalls) staller.armed = 1;
            const uint32_t st = Gme_estimate(&g, &im);
            if (!staller.held.empty()) staller.letGo();
            EXPECT_EQ(st, k == stalled && stalls ? 0x80000080u : 0u);
            if (setterCalled && row.modelCode) refusedBlocks();
            if (k == takenBack) {
                EXPECT_EQ(Gme_undoEstimate(&g), 0u);
            }
            if (k == takenBack || (k == stalled && stalls)) {
                EXPECT_TRUE(gmeRecord(&g) == before) << "the estimate left a trace";
            } else {
                stayed.push_back(k);
            }
            const int steps = stayed.size() < 2 ? 0 : stayed.back() - stayed[stayed.size() - 2];
            Mat33 m;
            EXPECT_EQ(Gme_getTransform(&g, &m), 0u);
            EXPECT_NEAR(m.m[2] / m.m[8], -3.0 * steps, 1e-3);
            EXPECT_NEAR(m.m[5] / m.m[8], 2.0 * steps, 1e-3);
            EXPECT_EQ(std::count(next, next + 4096, 0xA5), 4096) << "written past a block";
            ComHeap_check(&h.heap);
            GmeRecord r = gmeRecord(&g);
            r.words.push_back(st);
            out.push_back(r);
            if (set && k == row.after) setter();
        }
        EXPECT_EQ(staller.stalls, stalls ? 1 : 0);
        EXPECT_EQ(Gme_applyMatrix(&g, &applied), 0u);
        GmeRecord last = gmeRecord(&g);
        if (!row.modelCode) {  // the parameter blocks of the homography the start set up
            Mat33 p[3];
            EXPECT_EQ(Gme_getTransformParams(&g, &p[0]), 0u);
            EXPECT_EQ(Gme_getPairParams(&g, &p[1], 1), 0u);
            EXPECT_EQ(Gme_getAccumulatedParams(&g, &p[2]), 0u);
            for (const Mat33& b : p)
                for (double v : b.m) {
                    uint64_t u;
                    std::memcpy(&u, &v, sizeof u);
                    last.transforms.push_back(u);
                }
        }
        out.push_back(last);
        EXPECT_EQ(ComHeap_free(&h.heap, next), 0u);
        EXPECT_EQ(Gme_destroy(&g), 0u);
        return out;
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<GmeRecord> with = sequence(row, true);
        if (!row.sameAsWithout) continue;
        const std::vector<GmeRecord> without = sequence(row, false);
        ASSERT_EQ(with.size(), without.size());
        for (size_t k = 0; k < with.size(); ++k)
            EXPECT_TRUE(with[k] == without[k]) << (k < 6 ? "estimate " : "the applied motion after estimate ")
                                               << (k < 6 ? k : 5) << " differs from the run without the setter";
    }
}

// Moving the frame transforms (a new reference, or a motion applied to every frame) ends what can
// be taken back: the take-back that follows finds nothing and changes nothing.
TEST(GmeResults, MovedFrameTransformsEndTheTakeBack) {
    static const cv::Mat base = gmeSmoothTexture(420, 300, 9);
    const Mat33 M = M33(shift(1.0, 0.5));
    struct Row {
        const char* name;
        uint32_t (*move)(GmeContext*, const Mat33*);
    };
    const Row rows[] = {
        {"setReferenceMatrix", [](GmeContext* g, const Mat33* m) { return Gme_setReferenceMatrix(g, m); }},
        {"setReferenceParams", [](GmeContext* g, const Mat33* m) { return Gme_setReferenceParams(g, m); }},
        {"applyMatrix", [](GmeContext* g, const Mat33* m) { return Gme_applyMatrix(g, m); }},
        {"applyParams", [](GmeContext* g, const Mat33* m) { return Gme_applyParams(g, m); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        GmeEstimator e(8, 1);
        ASSERT_EQ(Gme_start(&e.g, 320, 240, 3), 0u);
        for (int k = 0; k < 2; ++k) {
            cv::Mat f = base(cv::Rect(40 + 3 * k, 56 - 2 * k, 320, 240)).clone();
            ComImage im = viewOf(&e.h.heap, f);
            ASSERT_EQ(Gme_estimate(&e.g, &im), 0u);
        }
        ASSERT_EQ(row.move(&e.g, &M), 0u);
        const GmeRecord moved = gmeRecord(&e.g);
        EXPECT_EQ(Gme_undoEstimate(&e.g), COM_E_INVALID_STATE);
        EXPECT_TRUE(gmeRecord(&e.g) == moved) << "the take-back after the move changed the estimator";
    }
    GmeEstimator u;
    EXPECT_EQ(Gme_undoEstimate(&u.g), COM_E_INVALID_ARG);  // not started
}

}  // namespace
