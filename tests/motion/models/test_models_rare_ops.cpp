// Operations of the global-motion layer that the engine never calls: estimator settings checked
// through what they change, rotations recovered from homographies against Eigen, the Q5 ray
// moments against a wide-integer reference, and the record helpers of the fit sets.
#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "GmeEstimatorSupport.h"
#include "GmeTestSupport.h"
#include "ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/geometry/Mat33.h"
#include "motion/models/Gme.h"
#include "motion/models/GyroHomography.h"
#include "motion/models/MfEstRotation.h"
#include "motion/models/SoftFit.h"

namespace {

// Frame k is the 640 x 360 window of one texture at (130 - k dx, 130 - k dy).
std::vector<cv::Mat> rareShifted(int n, int dx, int dy) {
    static const cv::Mat base = gmeSmoothTexture(900, 620, 77);
    return gmeShiftedWindows(base, n, dx, dy);
}

double rareShiftError(const Eigen::Matrix3d& H, double dx, double dy) {
    double worst = 0;
    for (double x : {0.0, 640.0})
        for (double y : {0.0, 360.0}) {
            const Eigen::Vector3d p = H * Eigen::Vector3d(x, y, 1);
            worst = std::max(worst, std::hypot(p.x() / p.z() - x - dx, p.y() / p.z() - y - dy));
        }
    return worst;
}

// Scale 2: level 0 is half the given size and the motion comes back at full scale.
TEST(GmeRareSettings, ScaleHalvesLevelZeroAndResultsComeBackAtFullScale) {
    GmeEstimator e;
    EXPECT_EQ(Gme_setScale(&e.g, 0), COM_E_INVALID_ARG);
    ASSERT_EQ(Gme_setScale(&e.g, 2), 0u);
    ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
    EXPECT_EQ(e.g.frames[0].levels[0].width, 320);
    EXPECT_EQ(e.g.frames[0].levels[0].height, 180);
    auto frames = rareShifted(3, 8, -6);
    e.run(frames);
    EXPECT_LT(rareShiftError(e.newest(), 8, -6), 0.5);
}

// The 3 x 3 corner-response window picks other features than the 4 x 4 one and still tracks the
// motion; other windows are refused.
TEST(GmeRareSettings, ResponseWindowChangesTheFeatures) {
    EXPECT_EQ(Gme_setResponseWindow(nullptr, 3), COM_E_INVALID_ARG);
    std::vector<std::vector<int32_t>> positions;
    for (int window : {4, 3}) {
        GmeEstimator e;
        EXPECT_EQ(Gme_setResponseWindow(&e.g, 5), COM_E_INVALID_ARG);
        EXPECT_EQ(Gme_setResponseWindow(&e.g, 2), COM_E_INVALID_ARG);
        ASSERT_EQ(Gme_setResponseWindow(&e.g, window), 0u);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        auto frames = rareShifted(3, 4, 2);
        e.run(frames);
        EXPECT_LT(rareShiftError(e.newest(), 4, 2), 0.25) << window;
        std::vector<int32_t> p;
        const GmeFeatureList& l = e.g.frames[2].lists[0];
        for (int i = 0; i < l.count; ++i) p.insert(p.end(), {l.data[i].x, l.data[i].y});
        positions.push_back(p);
    }
    EXPECT_NE(positions[0], positions[1]);
}

// Box downscale: every coarser level is the rounded mean of the 2 x 2 block at (2X + 1, 2Y + 1)
// of the level above it.
TEST(GmeRareSettings, BoxDownscaleLevelsAreBlockMeans) {
    GmeEstimator e;
    EXPECT_EQ(Gme_setBoxDownscale(nullptr, 1), COM_E_INVALID_ARG);
    ASSERT_EQ(Gme_setBoxDownscale(&e.g, 1), 0u);
    ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
    auto frames = rareShifted(3, 4, 2);
    e.run(frames);
    EXPECT_LT(rareShiftError(e.newest(), 4, 2), 0.25);
    const ComImage* lv = e.g.frames[2].levels;
    for (int l = 0; l + 1 < 3; ++l) {
        const ComImage &a = lv[l], &b = lv[l + 1];
        ASSERT_EQ(b.width, (a.width - 2) >> 1);
        for (int Y = 0; Y < b.height; ++Y)
            for (int X = 0; X < b.width; ++X) {
                auto P = [&](int y, int x) { return (int)a.plane0[(size_t)y * a.stride0 + x]; };
                const int want = (P(2 * Y + 1, 2 * X + 1) + P(2 * Y + 1, 2 * X + 2) + P(2 * Y + 2, 2 * X + 1) +
                                  P(2 * Y + 2, 2 * X + 2) + 2) >> 2;
                ASSERT_EQ(b.plane0[(size_t)Y * b.stride0 + X], want) << l << " " << X << "," << Y;
            }
    }
}

// Tile splitting fills the feature lists of a scene textured only on its left third (fewer
// features than requested): the tiles there are split into quadrants, so more features are found;
// the motion stays right. The advance interval is forced to 1 in the sliding window and kept with
// a fixed reference.
TEST(GmeRareSettings, TileSplittingAndAdvanceInterval) {
    cv::Mat base = gmeSmoothTexture(900, 620, 5);
    base(cv::Rect(340, 0, 560, 620)).setTo(cv::Scalar(90));
    int counts[2] = {0, 0};
    for (int split = 0; split < 2; ++split) {
        GmeEstimator e;
        ASSERT_EQ(Gme_setTileSplitting(&e.g, split), 0u);
        EXPECT_EQ(e.g.config.tileSplitting, split);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        std::vector<cv::Mat> frames;
        for (int k = 0; k < 3; ++k) frames.push_back(base(cv::Rect(130 - 4 * k, 130 - 2 * k, 640, 360)).clone());
        e.run(frames);
        counts[split] = e.g.frames[2].lists[0].count;
        EXPECT_LT(rareShiftError(e.newest(), 4, 2), 0.5) << split;
    }
    std::printf("features without and with tile splitting: %d, %d\n", counts[0], counts[1]);
    EXPECT_GT(counts[1], counts[0]);
    EXPECT_LE(counts[1], 64);
    EXPECT_EQ(Gme_setTileSplitting(nullptr, 1), COM_E_INVALID_ARG);
    for (int fixed = 0; fixed < 2; ++fixed) {
        GmeEstimator e;
        EXPECT_EQ(Gme_setAdvanceInterval(&e.g, 0), 0u);  // any interval is stored; the next call replaces it
        ASSERT_EQ(Gme_setAdvanceInterval(&e.g, 3), 0u);
        ASSERT_EQ(Gme_setFixedReference(&e.g, fixed), 0u);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        EXPECT_EQ(e.g.config.advanceInterval, fixed ? 3 : 1);
    }
}

// The field of view sets the focal length of the rotation models: the width (mode 0), height
// (mode 1) or diagonal (mode 2) over 2 tan(fov / 2), halved on every level; other modes keep the
// undivided width.
TEST(GmeRareSettings, FieldOfViewGivesTheRotationModelsTheirFocalLength) {
    struct Case { uint32_t mode; double degrees, f; } cases[] = {
        {0, 60.0, 640 / (2 * std::tan(M_PI / 6))},
        {1, 90.0, 360 / 2.0},
        {2, 50.0, std::hypot(640.0, 360.0) / (2 * std::tan(25.0 * M_PI / 180))},
        {7, 50.0, 640.0},
    };
    for (const Case& c : cases) {
        GmeEstimator e;
        ASSERT_EQ(Gme_setModelCode(&e.g, 18), 0u);
        ASSERT_EQ(Gme_setFieldOfView(&e.g, c.mode, c.degrees), 0u);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        for (int l = 0; l < e.g.modelCount; ++l) {
            const RotationModelState* s = static_cast<const RotationModelState*>(e.g.models[l].state);
            EXPECT_NEAR(s->focal, c.f / (1 << l), 1e-9 * c.f) << c.mode << " level " << l;
        }
    }
    EXPECT_EQ(Gme_setFieldOfView(nullptr, 0, 60.0), COM_E_INVALID_ARG);
}

// Distortion callbacks reach the transforms and the models' point mapper: identity callbacks are
// called during an estimate and leave the motion as it is without them.
struct RareLens {
    int undistortCalls = 0, distortCalls = 0;
};
uint32_t rareUndistort(void* d, int32_t* ox, int32_t* oy, int32_t* ow, int32_t x, int32_t y, int32_t, int32_t) {
    static_cast<RareLens*>(d)->undistortCalls++;
    *ox = x;
    *oy = y;
    *ow = 32768;
    return 0;
}
uint32_t rareDistort(void* d, int32_t* ox, int32_t* oy, int32_t X, int32_t Y, int32_t W, int32_t, int32_t) {
    static_cast<RareLens*>(d)->distortCalls++;
    *ox = (int32_t)(((int64_t)X << 15) / W);
    *oy = (int32_t)(((int64_t)Y << 15) / W);
    return 0;
}

TEST(GmeRareSettings, DistortionCallbacksAreUsed) {
    RareLens lens;
    GmeEstimator e;
    ASSERT_EQ(Gme_setDistortion(&e.g, &lens, rareUndistort, &lens, rareDistort), 0u);
    ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
    EXPECT_EQ(e.g.current.undistort, (MotionTransformUndistortFn)rareUndistort);
    auto frames = rareShifted(3, 4, 2);
    e.run(frames);
    EXPECT_GT(lens.undistortCalls, 0);
    EXPECT_LT(rareShiftError(e.newest(), 4, 2), 0.25);
    EXPECT_EQ(Gme_setDistortion(nullptr, nullptr, nullptr, nullptr, nullptr), COM_E_INVALID_ARG);
    uint32_t word = 7;
    EXPECT_EQ(ComStoreU32(&word, 0xDEADBEEFu), 0u);
    EXPECT_EQ(word, 0xDEADBEEFu);
}

// The rotation of a homography K R K^-1: the estimator records give R / f with their own camera,
// the Mat33 form R itself (scaled to a unit third column) with the camera of the image size and
// field of view.
TEST(RotationFromHomography, KnownRotationsAgainstEigen) {
    ModelsHeap h(1u << 20);
    const Eigen::Matrix3d rots[] = {
        Eigen::AngleAxisd(0.1, Eigen::Vector3d(0.3, -0.5, 0.8).normalized()).toRotationMatrix(),
        Eigen::AngleAxisd(-0.04, Eigen::Vector3d::UnitZ()).toRotationMatrix(),
        Eigen::Matrix3d::Identity(),
    };
    MfEstRotation r;
    ASSERT_EQ(MfEstRotation_init(&r, &h.heap), 0u);
    ASSERT_EQ(MfEstRotation_configure(&r, 640, 480, 70.0), 0u);
    MfEstMode5 m5;
    ASSERT_EQ(MfEstMode5_init(&m5, &h.heap), 0u);
    ASSERT_EQ(MfEstMode5_configure(&m5, 320, 200, 55.0), 0u);
    for (const Eigen::Matrix3d& R : rots) {
        for (int which = 0; which < 2; ++which) {
            const double f = which ? m5.focal : r.focal, cx = which ? m5.cx : r.cx, cy = which ? m5.cy : r.cy;
            Eigen::Matrix3d K;
            K << f, 0, cx, 0, f, cy, 0, 0, 1;
            const Eigen::Matrix3d H = 3.0 * K * R * K.inverse();  // any scale
            double hin[9], out[9];
            for (int i = 0; i < 9; ++i) hin[i] = H(i / 3, i % 3);
            ASSERT_EQ(which ? MfEstMode5_rotationFromHomography(&m5, out, hin) : MfEstRotation_rotationFromHomography(&r, out, hin), 0u);
            for (int i = 0; i < 9; ++i) EXPECT_NEAR(out[i], 3.0 * R(i / 3, i % 3) / f, 1e-12) << which << " " << i;
        }
        // Mat33 form: f = half the diagonal over tan(fov / 2), centre at the image centre.
        const int W = 640, Hh = 360;
        const double fov = 65.0, f = std::hypot(W, Hh) * 0.5 / std::tan(fov * M_PI / 360.0);
        Eigen::Matrix3d K;
        K << f, 0, W * 0.5, 0, f, Hh * 0.5, 0, 0, 1;
        const Eigen::Matrix3d H = 0.5 * K * R * K.inverse();
        Mat33 hm{};
        for (int i = 0; i < 9; ++i) hm.m[i] = H(i / 3, i % 3);
        double out[9];
        ASSERT_EQ(Mat33_rotationFromHomography(out, &hm, W, Hh, fov), 0u);
        for (int i = 0; i < 9; ++i) EXPECT_NEAR(out[i], R(i / 3, i % 3), 1e-12) << i;
    }
    double out[9], hin[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    EXPECT_EQ(MfEstRotation_rotationFromHomography(nullptr, out, hin), COM_E_INVALID_ARG);
    EXPECT_EQ(MfEstMode5_rotationFromHomography(&m5, nullptr, hin), COM_E_INVALID_ARG);
    EXPECT_EQ(MfEstMode5_rotationFromHomography(&m5, out, nullptr), COM_E_INVALID_ARG);
    MfEstMode5_finalize(&m5);
    MfEstRotation_finalize(&r);
}

// The self moments of one point's Q5 ray r = ((x >> 10) - cx, (y >> 10) - cy, f) (camera in Q5)
// with the Q5 weight w >> 10: each product r_p w r_q, wrapped to 32 bits, shifted right by 8 and
// added to the running sums (xx, xy, xf, yy, yf, ff).
TEST(RotationFixedPoint, PointMomentsOfTheQ5Ray) {
    ModelsHeap h(1u << 20);
    MfEstMode5 m5;
    ASSERT_EQ(MfEstMode5_init(&m5, &h.heap), 0u);
    ASSERT_EQ(MfEstMode5_configure(&m5, 64, 48, 60.0), 0u);
    // Camera of 64 x 48 at 60 degrees in Q5: centre (32, 24) -> (1024, 768).
    EXPECT_EQ(m5.cxQ5, 1024);
    EXPECT_EQ(m5.cyQ5, 768);
    int32_t sums[6] = {5, -5, 0, 100, 0, 7};
    int64_t want[6] = {5, -5, 0, 100, 0, 7};
    struct Pt { double x, y, w; } pts[] = {{10.25, 40.5, 1.0}, {63.0, 0.0, 0.5}, {32.0, 24.0, 0.75}};
    for (const Pt& p : pts) {
        const int32_t x = (int32_t)(p.x * 32768), y = (int32_t)(p.y * 32768), w = (int32_t)(p.w * 32768);
        ASSERT_EQ(MfEstMode5_addPointMoments(&m5, sums, x, y, w), 0u);
        const int64_t r[3] = {(x >> 10) - m5.cxQ5, (y >> 10) - m5.cyQ5, m5.focalQ5}, wq = w >> 10;
        const int pairs[6][2] = {{0, 0}, {0, 1}, {0, 2}, {1, 1}, {1, 2}, {2, 2}};
        for (int k = 0; k < 6; ++k) {
            const int32_t term = (int32_t)(uint32_t)(uint64_t)(r[pairs[k][0]] * wq * r[pairs[k][1]]);
            want[k] = (int32_t)(uint32_t)(want[k] + (term >> 8));
        }
        for (int k = 0; k < 6; ++k) EXPECT_EQ(sums[k], want[k]) << p.x << " term " << k;
    }
    EXPECT_EQ(MfEstMode5_addPointMoments(&m5, nullptr, 0, 0, 0), COM_E_INVALID_ARG);
    EXPECT_EQ(MfEstMode5_addPointMoments(nullptr, sums, 0, 0, 0), COM_E_INVALID_ARG);
    MfEstMode5_finalize(&m5);
}

// The similarity fit's fallback is the mean translation of the weighted samples, whatever their
// number; the row-quadratic record's zero form maps every point to (x, 0).
TEST(SoftFitRare, SimilarityFallbackAndRowQuadraticZero) {
    SoftFitSet set{};
    ASSERT_EQ(SoftFit_select(4, &set), 0u);
    ASSERT_EQ(set.solveFallback, &SoftFitType4_solveFallback);
    SoftFitState st{};
    st.type = 4;
    set.reset(&st);
    const int pts[6][2] = {{10, 20}, {-30, 5}, {40, -25}, {0, 0}, {17, 33}, {-8, -41}};
    // x2 = 2 x + 1 (mean displacement of x: mean(x) + 1 = 29 / 6 + 1), y2 = y - 4.
    for (auto& p : pts) set.addSample(&st, p[0], p[1], 1, 2 * p[0] + 1, p[1] - 4);
    AffineQ15 a{};
    set.solveFallback(&st, &a);
    EXPECT_EQ(a.m00, 32768);
    EXPECT_EQ(a.m01, 0);
    EXPECT_EQ(a.m10, 0);
    EXPECT_EQ(a.m11, 32768);
    EXPECT_NEAR(a.m02 / 32768.0, 29.0 / 6.0 + 1.0, 1.0 / 32768);
    EXPECT_EQ(a.m12, -4 * 32768);
    RowQuadSoft q;
    ASSERT_EQ(RowQuadSoft_setIdentity(&q), 0u);
    ASSERT_EQ(RowQuadSoft_translate(&q, 5, 9), 0u);
    ASSERT_EQ(RowQuadSoft_setZero(&q), 0u);
    for (auto& p : pts) {
        int32_t x = 1, y = 1;
        ASSERT_EQ(RowQuadSoft_mapPoint(&q, &x, &y, p[0], p[1]), 0u);
        EXPECT_EQ(x, p[0]);
        EXPECT_EQ(y, 0);
    }
    EXPECT_EQ(RowQuadSoft_setZero(nullptr), COM_E_INVALID_ARG);
    EXPECT_EQ(RowQuadSoft_unsupported(), COM_E_UNSUPPORTED);
}

// The record owns nothing: destroying it leaves the heap and the record as they were.
TEST(GyroHomographyRare, DestroyReleasesNothing) {
    ModelsHeap h(1u << 16);
    GyroHomography g;
    ASSERT_EQ(GyroHomography_construct(&g, &h.heap), 0u);
    ASSERT_EQ(GyroHomography_setFieldOfView(&g, 1, 60.0), 0u);
    ASSERT_EQ(GyroHomography_setImageSize(&g, 320, 240), 0u);
    const uint32_t used = ComHeap_getUsedBytes(&h.heap);
    GyroHomography before;
    memcpy(&before, &g, sizeof g);
    EXPECT_EQ(GyroHomography_destroy(&g), 0u);
    EXPECT_EQ(ComHeap_getUsedBytes(&h.heap), used);
    EXPECT_EQ(memcmp(&before, &g, sizeof g), 0);
    EXPECT_EQ(GyroHomography_destroy(nullptr), COM_E_INVALID_ARG);
}

}  // namespace
