// Global-motion estimator weighting rules on scenes built so that each rule decides the result:
// the status bit for a low mean weight exactly at its bound, and the spread weight of a feature
// whose two tracks disagree by a known amount.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "GmeTestSupport.h"
#include "ModelsTestSupport.h"
#include "motion/models/Gme.h"

namespace mot3_checks {

// A flat grey scene with four blurred bright squares: the detector finds only their corners.
cv::Mat spotScene() {
    cv::Mat m(620, 900, CV_8U, cv::Scalar(60));
    const int spots[][2] = {{250, 200}, {420, 260}, {330, 380}, {560, 220}};
    for (const auto& s : spots) cv::rectangle(m, cv::Rect(s[0], s[1], 24, 24), cv::Scalar(200), cv::FILLED);
    cv::GaussianBlur(m, m, cv::Size(0, 0), 1.2);
    return m;
}

// Three 640 x 360 windows of `base`, frame k at (130 - k dx, 130 - k dy): the scene moves by
// (dx, dy) whole pixels a frame. In the middle frame the content of `patch` sits `shift` px
// further right.
std::vector<cv::Mat> movingFrames(const cv::Mat& base, int dx, int dy, cv::Rect patch = {}, int shift = 0) {
    std::vector<cv::Mat> out = gmeShiftedWindows(base, 3, dx, dy);
    if (shift) base(cv::Rect(130 - dx - shift, 130 - dy, 640, 360))(patch).copyTo(out[1](patch));
    return out;
}

struct Estimator {
    ModelsHeap h{32u << 20};
    GmeContext g{};
    explicit Estimator(uint32_t sampleCount) {
        EXPECT_EQ(Gme_construct(&g, &h.heap), 0u);
        engineConfigure(&g, 8, sampleCount);
        // Whole-pixel tracks: with the scene moving by whole pixels every track is exact.
        EXPECT_EQ(Gme_setSubpixelRefine(&g, 0), 0u);
    }
    ~Estimator() { EXPECT_EQ(Gme_destroy(&g), 0u); }
    Estimator(const Estimator&) = delete;
    Estimator& operator=(const Estimator&) = delete;
};

// Weight of a feature whose two tracks, mapped into the oldest frame, differ by (ddx, ddy) Q15
// units: the unbiased variance of two samples is diff^2 / 2 per axis (the sample mean sits
// halfway), summed over the axes; then to 2^-16 units, integer square root, times 128.
int32_t twoTrackWeight(int64_t ddx, int64_t ddy, int64_t T) {
    const int64_t v = ((ddx * ddx + ddy * ddy) / 2) >> 16;
    int64_t r = 0;
    while ((r + 1) * (r + 1) <= v) ++r;
    const int64_t spread = std::min<int64_t>(r * 128, 0x800000);
    const int64_t w = 128 + ((T - spread) * 128) / T;
    return static_cast<int32_t>(std::max<int64_t>(0, std::min<int64_t>(255, w)));
}

}  // namespace mot3_checks

// The mean weight divides the weights of all pairs by the feature-count setting times the older
// frames. The spot scene gives 8 features whose tracks into both older frames are exact: every
// pair weighs 255, sum 8 * 2 * 255 = 4080. With the setting at 408 the mean is 4080 / 816 = 5
// exactly (no low-weight bit); at 409 it is 4080 / 818 = 4.99, truncated to 4, and bit 2 is set.
// That bit alone leaves the estimated transform in place.
TEST(GmeWeightRules, LowMeanWeightBitExactlyAtFive) {
    static const cv::Mat base = mot3_checks::spotScene();
    struct Case { uint32_t samples, mean, status; } cases[] = {{408, 5, 0}, {409, 4, 2}};
    for (const Case& c : cases) {
        mot3_checks::Estimator e(c.samples);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        auto frames = mot3_checks::movingFrames(base, 8, -8);
        for (auto& f : frames) {
            ComImage im = viewOf(&e.h.heap, f);
            ASSERT_EQ(Gme_estimate(&e.g, &im), 0u);
        }
        ASSERT_EQ(e.g.frames[2].lists[0].count, 8) << c.samples;
        int64_t sum = 0;
        for (int k = 0; k < 2; ++k)
            for (int i = 0; i < 8; ++i) {
                EXPECT_EQ(e.g.frames[k].lists[0].data[i].weight, 255) << c.samples << " " << k << " " << i;
                sum += e.g.frames[k].lists[0].data[i].weight;
            }
        ASSERT_EQ(sum, 4080);
        uint32_t w = 0, st = 9;
        ASSERT_EQ(Gme_getMeanWeight(&e.g, &w), 0u);
        ASSERT_EQ(Gme_getStatus(&e.g, &st), 0u);
        EXPECT_EQ(w, c.mean) << c.samples;
        EXPECT_EQ(st, c.status) << c.samples;
        Mat33 m;
        ASSERT_EQ(Gme_getTransform(&e.g, &m), 0u);
        // The newest transform is still the motion of the scene, (8, -8).
        EXPECT_NEAR(m.m[2] / m.m[8], 8.0, 1e-3) << c.samples;
        EXPECT_NEAR(m.m[5] / m.m[8], -8.0, 1e-3) << c.samples;
        EXPECT_NEAR(m.m[0] / m.m[8], 1.0, 1e-5) << c.samples;
    }
}

// Spread weights from tracks that disagree. The scene moves 8 px right a frame; in the middle
// frame a 50 x 50 patch near the right edge sits 2 px further right, so a feature of the newest
// frame inside it is tracked exactly into the oldest frame but 2 px off into the middle one.
// The inlier distance of 1.5 px makes those middle-frame pairs outliers, so the fitted motions
// stay the exact shifts and the two tracks, mapped into the oldest frame, differ by exactly
// (2, 0) px = (65536, 0) Q15. The third estimate is the first with two older frames to compare;
// the previous-outlier damping is switched off for it through the remembered ratio.
// Hand-worked: V = 65536^2 / 2 = 2^31 (the unbiased two-sample variance), v = 2^31 >> 16 = 32768,
// isqrt = 181, spread = 181 * 128 = 23168; with the threshold at 2 px (T = 65536) the weight is
// 128 + (42368 * 128) / 65536 = 210. (Without the n / (n - 1) factor the spread would be
// 128 * 128 = 16384 and the weight 224.) Features whose tracks agree (spread 0) keep
// 128 + 128 = 256, clamped to 255, as do those with fewer than two tracks to compare.
// At the low end of the range: a threshold of -65536 px is stored as -65536 * 32768 = -2^31, the
// lowest 32-bit value, and so is every lower one down to -infinity. There T - spread lies below
// -2^31: (-2^31 - 23168) * 128 / -2^31 = 128 + 23168 * 128 / 2^31 = 128.0014, truncated to 128,
// so the weight is 256, clamped to 255; with spread 0 it is 128 + 128, clamped to 255 as well.
TEST(GmeWeightRules, DisagreeingTracksGetTheUnbiasedSpreadWeight) {
    EXPECT_EQ(mot3_checks::twoTrackWeight(65536, 0, 65536), 210);
    EXPECT_EQ(mot3_checks::twoTrackWeight(0, 0, 65536), 255);
    EXPECT_EQ(mot3_checks::twoTrackWeight(65536, 0, INT32_MIN), 255);
    EXPECT_EQ(mot3_checks::twoTrackWeight(0, 0, INT32_MIN), 255);
    struct Row {
        double threshold;  // px
        int32_t stored;    // Q15
        int32_t disagreeing, agreeing;
    };
    const Row rows[] = {{2.0, 65536, 210, 255}, {-65536.0, INT32_MIN, 255, 255}, {-INFINITY, INT32_MIN, 255, 255}};
    static const cv::Mat base = gmeSmoothTexture(900, 620, 77);
    const int dx = 8, dy = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::Message() << "threshold " << row.threshold);
        mot3_checks::Estimator e(64);
        ASSERT_EQ(Gme_setSpreadThreshold(&e.g, row.threshold), 0u);
        ASSERT_EQ(e.g.config.spreadThreshold, row.stored);
        ASSERT_EQ(Gme_setInlierDistance(&e.g, 1.5), 0u);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        auto frames = mot3_checks::movingFrames(base, dx, dy, cv::Rect(570, 70, 50, 50), 2);
        for (int k = 0; k < 3; ++k) {
            if (k == 2) e.g.outlierRatio = 31130;
            ComImage im = viewOf(&e.h.heap, frames[k]);
            ASSERT_EQ(Gme_estimate(&e.g, &im), 0u);
        }
        uint32_t st = 9;
        ASSERT_EQ(Gme_getStatus(&e.g, &st), 0u);
        EXPECT_EQ(st, 0u);
        const GmeFeatureList& nl = e.g.frames[2].lists[0];
        const int b = 6;  // search radius 3 + template radius 3
        int disagreeing = 0, checked = 0;
        for (int i = 0; i < nl.count; ++i) {
            const GmeFeature& nf = nl.data[i];
            const GmeFeature& t0 = e.g.frames[0].lists[0].data[i];
            const GmeFeature& t1 = e.g.frames[1].lists[0].data[i];
            if (t0.trackedX < 0 || t0.trackedY < 0) {
                EXPECT_EQ(t0.weight, 0) << i;  // a lost track is an outlier
                continue;
            }
            // Track offsets from where the scene motion puts the feature in each older frame.
            const int64_t d0x = t0.trackedX - nf.x + 2 * dx * 32768, d0y = t0.trackedY - nf.y + 2 * dy * 32768;
            const int64_t d1x = t1.trackedX - nf.x + dx * 32768, d1y = t1.trackedY - nf.y + dy * 32768;
            ASSERT_EQ(d0x, 0) << i;
            ASSERT_EQ(d0y, 0) << i;
            auto inside = [&](int k) {
                const int qx = (nf.x >> 15) - (2 - k) * dx, qy = (nf.y >> 15) - (2 - k) * dy;
                return qx >= b && qx < 640 - b && qy >= b && qy < 360 - b;
            };
            const bool two = t1.trackedX >= 0 && t1.trackedY >= 0 && inside(0) && inside(1);
            const bool differ = d1x != 0 || d1y != 0;
            const int want = !two ? 255 : differ ? row.disagreeing : row.agreeing;
            EXPECT_EQ(t0.weight, want) << "feature " << i << " at " << (nf.x >> 15) << "," << (nf.y >> 15);
            ++checked;
            if (two && differ) {
                ++disagreeing;
                EXPECT_EQ(d1x, 65536) << i;
                EXPECT_EQ(d1y, 0) << i;
                EXPECT_EQ(t1.weight, 0) << i;  // 2 px off: beyond the inlier distance
            }
        }
        EXPECT_GE(disagreeing, 2);
        EXPECT_GT(checked, 40);
    }
}
