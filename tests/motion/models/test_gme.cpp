// Global-motion estimator: configuration and start rules, buffer sizing, the tile rule, the spiral
// order, tracking of known shifts, and end-to-end estimates on frames warped by cv::warpPerspective.
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "GmeTestSupport.h"
#include "ModelsTestSupport.h"
#include "motion/common/ComStatus.h"
#include "motion/models/Gme.h"

namespace {

struct Gme {
    ModelsHeap h;
    GmeContext g{};
    explicit Gme(size_t bytes = 32u << 20) : h(bytes) { EXPECT_EQ(Gme_construct(&g, &h.heap), 0u); }
    ~Gme() { EXPECT_EQ(Gme_destroy(&g), 0u); }
    void engineConfig(uint32_t code = 8, uint32_t n = 64) { engineConfigure(&g, code, n); }
};

TEST(GmeStart, LevelCountsSettersAndRefusals) {
    {
        Gme e;
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        EXPECT_EQ(e.g.config.levelCount, 5);
        EXPECT_EQ(e.g.modelCount, 5);
        EXPECT_EQ(e.g.frames[0].levels[4].width, 38);
        EXPECT_EQ(e.g.frames[0].levels[4].height, 20);
        // A second start with another size keeps the level count of the first.
        ASSERT_EQ(Gme_start(&e.g, 1280, 720, 3), 0u);
        EXPECT_EQ(e.g.config.levelCount, 5);
        // Frame counts above 16 are refused before anything is released.
        EXPECT_EQ(Gme_start(&e.g, 640, 360, 17), COM_E_UNSUPPORTED);
        EXPECT_NE(e.g.frames, nullptr);
        EXPECT_EQ(Gme_start(&e.g, 640, 360, 16), 0u);
        // A frame smaller than the working size is refused, not read past its end.
        ComImage small = makeImage(&e.h.heap, 320, 180);
        fillRandom(&small, 1);
        EXPECT_NE(Gme_estimate(&e.g, &small), 0u);
        EXPECT_EQ(e.g.estimateCount, 0u);
        ComImage_destroy(&small);
    }
    {
        Gme e;
        EXPECT_EQ(Gme_setCoarseSearch(&e.g, 0), 0u);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        EXPECT_EQ(e.g.config.levelCount, 4);
    }
    {
        Gme e;  // area below the minimum: one level without coarse search
        EXPECT_EQ(Gme_setCoarseSearch(&e.g, 0), 0u);
        ASSERT_EQ(Gme_start(&e.g, 20, 20, 3), 0u);
        EXPECT_EQ(e.g.config.levelCount, 1);
    }
    {
        Gme e;  // with coarse search such a start has nothing to track
        EXPECT_EQ(Gme_start(&e.g, 20, 20, 3), COM_E_UNSUPPORTED);
        ComImage im = makeImage(&e.h.heap, 20, 20);
        EXPECT_EQ(Gme_estimate(&e.g, &im), COM_E_INVALID_STATE);
        ComImage_destroy(&im);
    }
    Gme e;
    EXPECT_EQ(Gme_setSearchRadius(&e.g, 9), COM_E_INVALID_ARG);
    EXPECT_EQ(e.g.config.searchRadius, 3);
    EXPECT_EQ(Gme_setSearchRadius(&e.g, 8), 0u);
    EXPECT_EQ(Gme_setTemplateRadius(&e.g, 4), COM_E_INVALID_ARG);
    EXPECT_EQ(e.g.config.templateRadius, 3);
    EXPECT_EQ(Gme_setMinLevelArea(&e.g, 255), COM_E_INVALID_ARG);
    EXPECT_EQ(Gme_setSpreadThreshold(&e.g, 0.5), 0u);
    EXPECT_EQ(e.g.config.spreadThreshold, 16384);
    EXPECT_EQ(Gme_setInlierDistance(&e.g, 2.0), 0u);
    EXPECT_EQ(e.g.config.inlierDistance2, 4ull << 30);
    EXPECT_EQ(Gme_setImageHook(&e.g, nullptr, nullptr), COM_E_INVALID_ARG);
    EXPECT_EQ(Gme_setModelCode(nullptr, 8), COM_E_INVALID_ARG);
    Mat33 m;
    EXPECT_EQ(Gme_setModelCode(&e.g, 5), 0u);
    EXPECT_EQ(Gme_getTransform(&e.g, &m), COM_E_INVALID_ARG);
    EXPECT_EQ(Gme_getBufferSize(640, 360, 3, 0, 0), Gme_getBufferSize(640, 360, 3, 1, 256));
}

// The setters refuse what the configuration table refuses (search radius above 8, template radius
// other than 2 or 3, response window other than 3 or 4, minimum level area below 256, a missing
// image hook) and, besides, only what would fault: scale 0, a negative search radius, an inlier
// distance whose squared Q15 value is NaN, infinite or beyond 64 bits (|d| >= 2^17). Everything
// else is stored: a negative scale or distance, any sample count and any advance interval.
TEST(GmeStart, SettersRefuseOnlyTheTableAndWhatWouldFault) {
    Gme e;
    GmeConfig& c = e.g.config;
    struct IntRow {
        uint32_t (*set)(GmeContext*, int32_t);
        int32_t GmeConfig::*field;
        int32_t value;
        bool taken;
    } rows[] = {
        {Gme_setScale, &GmeConfig::scale, 0, false},
        {Gme_setScale, &GmeConfig::scale, -2, true},
        {Gme_setScale, &GmeConfig::scale, 3, true},
        {Gme_setSearchRadius, &GmeConfig::searchRadius, -1, false},
        {Gme_setSearchRadius, &GmeConfig::searchRadius, 9, false},
        {Gme_setSearchRadius, &GmeConfig::searchRadius, 0, true},
        {Gme_setSearchRadius, &GmeConfig::searchRadius, 8, true},
        {Gme_setTemplateRadius, &GmeConfig::templateRadius, 1, false},
        {Gme_setTemplateRadius, &GmeConfig::templateRadius, 2, true},
        {Gme_setResponseWindow, &GmeConfig::responseWindow, 5, false},
        {Gme_setResponseWindow, &GmeConfig::responseWindow, 3, true},
        {Gme_setMinLevelArea, &GmeConfig::minLevelArea, 255, false},
        {Gme_setMinLevelArea, &GmeConfig::minLevelArea, 256, true},
        {Gme_setAdvanceInterval, &GmeConfig::advanceInterval, 0, true},
        {Gme_setAdvanceInterval, &GmeConfig::advanceInterval, INT32_MIN, true},
    };
    for (const IntRow& r : rows) {
        const int32_t before = c.*r.field;
        EXPECT_EQ(r.set(&e.g, r.value), r.taken ? 0u : COM_E_INVALID_ARG) << r.value;
        EXPECT_EQ(c.*r.field, r.taken ? r.value : before) << r.value;
    }
    EXPECT_EQ(Gme_setSampleCount(&e.g, 0x80000000u), 0u);
    EXPECT_EQ(c.featureCount, 0x80000000u);
    struct DistanceRow {
        double d;
        bool taken;
        uint64_t stored;  // (d * 32768)^2
    } distances[] = {
        {std::nan(""), false, 0},
        {INFINITY, false, 0},
        {131072.0, false, 0},                           // (2^17 * 2^15)^2 = 2^64
        {-2.0, true, 4ull << 30},                       // (-65536)^2
        {100000.0, true, 10737418240000000000ull},      // (3276800000)^2 = 2^40 * 9765625
        {0.0, true, 0},
    };
    for (const DistanceRow& r : distances) {
        const uint64_t before = c.inlierDistance2;
        EXPECT_EQ(Gme_setInlierDistance(&e.g, r.d), r.taken ? 0u : COM_E_INVALID_ARG) << r.d;
        EXPECT_EQ(c.inlierDistance2, r.taken ? r.stored : before) << r.d;
    }
    EXPECT_EQ(Gme_setImageHook(&e.g, nullptr, nullptr), COM_E_INVALID_ARG);
}

// What the relaxed setters let through ends in a refusal or runs, without a fault: a sample count
// beyond the 32-bit signed range makes the start fail, a negative scale makes the start or the
// estimate fail, and an advance interval of INT32_MIN advances the window on every estimate.
TEST(GmeStart, ValuesTheSettersTakeDoNotFault) {
    cv::Mat base = gmeSmoothTexture(360, 280, 9);
    std::vector<cv::Mat> frames;
    for (int k = 0; k < 4; ++k) frames.push_back(base(cv::Rect(20 + k, 20, 320, 240)).clone());
    {
        Gme e;
        ASSERT_EQ(Gme_setSampleCount(&e.g, 0x80000000u), 0u);
        EXPECT_EQ(Gme_start(&e.g, 320, 240, 3), COM_E_INVALID_ARG);
    }
    for (uint32_t code : {8u, 6u, 2u}) {
        Gme e;
        ASSERT_EQ(Gme_setModelCode(&e.g, code), 0u);
        ASSERT_EQ(Gme_setScale(&e.g, -2), 0u);
        uint32_t st = Gme_start(&e.g, 320, 240, 3);
        if (st == 0) {
            ComImage im = viewOf(&e.h.heap, frames[0]);
            st = Gme_estimate(&e.g, &im);
        }
        EXPECT_NE(st, 0u) << code;
    }
    Gme e;
    ASSERT_EQ(Gme_setSampleCount(&e.g, 64), 0u);
    ASSERT_EQ(Gme_setAdvanceInterval(&e.g, INT32_MIN), 0u);
    ASSERT_EQ(Gme_start(&e.g, 320, 240, 3), 0u);
    for (cv::Mat& f : frames) {
        ComImage im = viewOf(&e.h.heap, f);
        EXPECT_EQ(Gme_estimate(&e.g, &im), 0u);
        EXPECT_LE(e.g.advanceCountdown, 0);
    }
    EXPECT_EQ(e.g.estimateCount, 4u);
}

// The size of one template's buffers, worked by hand from its closed form 5 (2t+1)^2 + 203
// (t = 2: 125 + 203 = 328; t = 3: 245 + 203 = 448), and a bound on what the templates really
// take from a heap: each further template of a level (its record and its pixel and two gradient
// buffers) takes no more than that size plus its record.
TEST(GmeStart, TemplateBufferSize) {
    EXPECT_EQ(GmeTemplate_bufferSize(2), 328u);
    EXPECT_EQ(GmeTemplate_bufferSize(3), 448u);
    EXPECT_EQ(GmeTemplate_bufferSize(0), 208u);
    for (int32_t t : {2, 3}) {
        uint32_t used[2] = {0, 0};
        for (int n = 1; n <= 2; ++n) {
            ModelsHeap h(1u << 20);
            GmeConfig config{};
            config.templateRadius = t;
            config.featureCount = static_cast<uint32_t>(n);
            GmeLevelTemplates lt;
            ASSERT_EQ(GmeLevelTemplates_construct(&lt, &h.heap), 0u);
            const uint32_t before = ComHeap_getUsedBytes(&h.heap);
            ASSERT_EQ(GmeLevelTemplates_setup(&lt, &config), 0u);
            used[n - 1] = ComHeap_getUsedBytes(&h.heap) - before;
            EXPECT_EQ(GmeLevelTemplates_release(&lt), 0u);
        }
        EXPECT_LE(used[1] - used[0], GmeTemplate_bufferSize(t) + sizeof(GmeTemplate)) << t;
        std::printf("template radius %d: %u heap bytes per template, bound %u\n", t, used[1] - used[0],
                    GmeTemplate_bufferSize(t) + (uint32_t)sizeof(GmeTemplate));
    }
}

TEST(GmeAnalysis, TileRuleAndSpiralOrder) {
    struct Case { int w, h, n, tile, step; } cases[] = {
        {640, 360, 64, 60, 8}, {78, 43, 64, 7, 2}, {319, 179, 64, 29, 7}, {30, 30, 64, 4, 2}};
    for (const Case& c : cases) {
        int32_t tile = 0, step = 0;
        EXPECT_EQ(Gme_tileRule(c.w, c.h, c.n, &tile, &step), 0u);
        EXPECT_EQ(tile, c.tile) << c.w;
        EXPECT_EQ(step, c.step) << c.w;
    }
    EXPECT_EQ(Gme_responseBufferSize(640, 360, 64), 80u * 45 * 4);
    const int want[][2] = {{0, 0},  {1, 0},   {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1},
                           {1, -1}, {2, -1}, {2, 0}, {2, 1}, {2, 2},  {1, 2}};
    for (int i = 0; i < 14; ++i) {
        int32_t dx = 9, dy = 9;
        Gme_spiralOffset(i, &dx, &dy);
        EXPECT_EQ(dx, want[i][0]) << i;
        EXPECT_EQ(dy, want[i][1]) << i;
    }
    // Ring 2 ends at (2, -2): the top edge runs from (-1, -2) to (2, -2).
    int32_t dx = 0, dy = 0;
    Gme_spiralOffset(24, &dx, &dy);
    EXPECT_EQ(dx, 2);
    EXPECT_EQ(dy, -2);
    Gme_spiralOffset(21, &dx, &dy);
    EXPECT_EQ(dx, -1);
    EXPECT_EQ(dy, -2);
}

// A smooth random texture (blurred noise) of the given size.
cv::Mat texture(int w, int h, uint32_t seed, double sigma = 1.5) {
    cv::Mat m(h, w, CV_8U);
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.at<uint8_t>(y, x) = static_cast<uint8_t>(rng());
    cv::GaussianBlur(m, m, cv::Size(0, 0), sigma);
    cv::normalize(m, m, 0, 255, cv::NORM_MINMAX);
    return m;
}

// The row-vector SADs equal the pixel-by-pixel form on random regions, templates and
// mean-difference tables (entries up to the 16-bit extremes, so the differences wrap), with and
// without a table, over every offset of the search and both template radii; the best offset, cost
// and mean are carried the same way from offset to offset.
TEST(GmeTracking, VectorSadEqualsScalarSad) {
    std::mt19937 rng(11);
    for (int radius : {3, 2}) {
        const int R = 12, side = 2 * R + 1, stride = side + 3, s = R - radius, m = 2 * s + 1, row = (m + 15) & ~15;
        for (int trial = 0; trial < 40; ++trial) {
            std::vector<uint8_t> region((size_t)stride * side), tmpl((2 * radius + 1) * (2 * radius + 1));
            for (auto& v : region) v = (uint8_t)rng();
            for (auto& v : tmpl) v = (uint8_t)rng();
            if (trial % 4 == 1) std::fill(tmpl.begin(), tmpl.end(), 255);  // differences down to -255
            std::vector<int16_t> table((size_t)row * m);
            for (auto& v : table) {
                const int kind = (int)(rng() % 4);
                v = (int16_t)(kind == 0 ? 32767 : kind == 1 ? -32768 : (int)(rng() % 65536) - 32768);
            }
            const int16_t* tb = trial % 2 ? table.data() : nullptr;
            GmeSearchState a{}, b{};
            a.bestCost = b.bestCost = 1 << 30;
            a.s = b.s = s;
            a.m = b.m = m;
            a.regionStride = b.regionStride = stride;
            a.R = b.R = R;
            for (int dy = -s; dy <= s; ++dy)
                for (int dx = -s; dx <= s; ++dx) {
                    a.dx = b.dx = dx;
                    a.dy = b.dy = dy;
                    ASSERT_EQ((radius == 3 ? GmeTrack_sad7 : GmeTrack_sad5)(region.data(), tmpl.data(), tb, &a), 0u);
                    ASSERT_EQ(GmeTrack_sadScalar(region.data(), tmpl.data(), tb, &b, radius), 0u);
                    ASSERT_EQ(a.bestCost, b.bestCost) << "radius " << radius << " trial " << trial << " at " << dx << "," << dy;
                    ASSERT_EQ(a.bestDx, b.bestDx);
                    ASSERT_EQ(a.bestDy, b.bestDy);
                    ASSERT_EQ(a.bestMean, b.bestMean);
                }
            // Each offset's own cost, not only the running best: restart the best before every offset.
            for (int k = 0; k < 20; ++k) {
                a.dx = b.dx = (int)(rng() % m) - s;
                a.dy = b.dy = (int)(rng() % m) - s;
                a.bestCost = b.bestCost = 1 << 30;
                (radius == 3 ? GmeTrack_sad7 : GmeTrack_sad5)(region.data(), tmpl.data(), tb, &a);
                GmeTrack_sadScalar(region.data(), tmpl.data(), tb, &b, radius);
                ASSERT_EQ(a.bestCost, b.bestCost) << "radius " << radius << " trial " << trial;
            }
        }
    }
    GmeSearchState st{};
    EXPECT_EQ(GmeTrack_sadScalar(nullptr, nullptr, nullptr, &st, 4), COM_E_INVALID_ARG);
}

// The refinement step of both template sizes: out = -(hxx bx + hxy by) >> 15 negates the 32-bit sum
// first and then shifts arithmetically, so a sum that is not a multiple of 32768 rounds toward
// minus infinity after the negation. bx = 128 sum(e gx) - mean sumGx and by likewise, e the window
// minus the template. Each row is worked by hand:
//  A: e = 1 at the window's first pixel, gx 1, gy 2, mean 0: bx = 128, by = 256; hxx = hyy = 1,
//     hxy = 0: dx = -128 >> 15 = -1, dy = -256 >> 15 = -1.
//  B: as A with hxx 256, hyy 128: both sums are 32768, dx = dy = -1 (a whole multiple: no rounding).
//  C: as A with e = -1: bx = -128, by = -256: dx = 128 >> 15 = 0, dy = 256 >> 15 = 0.
//  D: e = 0, mean 1, sumGx = -(2^30 - 100), sumGy = 2^30 - 100: bx = 2^30 - 100, by = -(2^30 - 100);
//     dx = -(2^30 - 100) >> 15 = -32768 (the rejection edge), dy = (2^30 - 100) >> 15 = 32767.
//  E: mean 1, sumGx = -70000, hxx = 70000: 70000^2 wraps to 605032704; dx = -605032704 >> 15 =
//     -18465; by = 0 so dy = 0.
TEST(GmeTracking, RefinementNegatesTheSumBeforeTheShift) {
    struct Row {
        const char* name;
        int e;  // window minus template at the window's first pixel
        int16_t gx, gy;
        int32_t mean, sumGx, sumGy;
        int64_t hxx, hxy, hyy;
        int32_t dx, dy;
    } rows[] = {
        {"A", 1, 1, 2, 0, 0, 0, 1, 0, 1, -1, -1},
        {"B", 1, 1, 2, 0, 0, 0, 256, 0, 128, -1, -1},
        {"C", -1, 1, 2, 0, 0, 0, 1, 0, 1, 0, 0},
        {"D", 0, 0, 0, 1, -1073741724, 1073741724, 1, 0, 1, -32768, 32767},
        {"E", 0, 0, 0, 1, -70000, 0, 70000, 0, 1, -18465, 0},
    };
    for (int T : {3, 2}) {
        const int n = 2 * T + 1, s = 3, R = s + T, side = 2 * R + 1;
        for (const Row& r : rows) {
            std::vector<uint8_t> region((size_t)side * side, 50), pixels((size_t)n * n, 50);
            std::vector<int16_t> gx((size_t)n * n, 0), gy((size_t)n * n, 0);
            const int ox = R - T, oy = R - T;  // best displacement (0, 0)
            region[(size_t)oy * side + ox] = (uint8_t)(50 + r.e);
            gx[0] = r.gx;
            gy[0] = r.gy;
            GmeTemplate t{};
            t.pixels = pixels.data();
            t.gx = gx.data();
            t.gy = gy.data();
            t.hxx = r.hxx;
            t.hxy = r.hxy;
            t.hyy = r.hyy;
            t.sumGx = r.sumGx;
            t.sumGy = r.sumGy;
            t.valid = 1;
            GmeSearchState st{};
            st.bestMean = r.mean;
            st.s = s;
            st.m = 2 * s + 1;
            st.regionStride = side;
            st.R = R;
            int32_t dx = 7, dy = 7;
            ASSERT_EQ((T == 3 ? GmeTrack_refine7 : GmeTrack_refine5)(region.data(), &t, &st, &dx, &dy), 0u);
            EXPECT_EQ(dx, r.dx) << r.name << " T " << T;
            EXPECT_EQ(dy, r.dy) << r.name << " T " << T;
        }
    }
}

// Tracking of one feature through a known shift: integer shifts exactly, sub-pixel ones closely.
TEST(GmeTracking, KnownShifts) {
  for (int plain : {1, 0}) {
    Gme e;
    EXPECT_EQ(Gme_setSampleCount(&e.g, 16), 0u);
    EXPECT_EQ(Gme_setPlainSad(&e.g, plain), 0u);
    ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
    cv::Mat base = texture(200, 200, 5, 3.0);
    GmeFrame* fr = &e.g.frames[0];
    GmeLevelTemplates* lt = &e.g.templates[0];
    struct Shift { double dx, dy; double tol; } shifts[] = {{0, 0, 0}, {2, -1, 0}, {-3, 3, 0}, {1, 0, 0}, {0.4, -0.3, 0.1},
                                                           {-1.25, 0.5, 0.1}};
    for (const Shift& s : shifts) {
        cv::Mat moved;
        const cv::Mat M = (cv::Mat_<double>(2, 3) << 1, 0, s.dx, 0, 1, s.dy);
        cv::warpAffine(base, moved, M, base.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);
        ComImage a = viewOf(&e.h.heap, base), b = viewOf(&e.h.heap, moved);
        GmeFeature f{};
        f.x = 100 << 15;
        f.y = 100 << 15;
        ASSERT_EQ(GmeTemplate_build(&lt->templates[0], &a, &f), 0u);
        ASSERT_TRUE(lt->templates[0].valid);
        GmeTrackScratch_setImage(&fr->scratch, &b);
        f.trackedX = f.x;
        f.trackedY = f.y;
        ASSERT_EQ(Gme_trackFeature(&fr->scratch, &lt->templates[0], &f), 0u);
        const double tx = f.trackedX / 32768.0 - 100, ty = f.trackedY / 32768.0 - 100;
        if (s.tol == 0) {
            EXPECT_NEAR(std::lround(tx), s.dx, 0) << s.dx << "," << s.dy;
            EXPECT_NEAR(std::lround(ty), s.dy, 0) << s.dx << "," << s.dy;
        }
        std::printf("plain %d shift (%.2f, %.2f) tracked (%.4f, %.4f)\n", plain, s.dx, s.dy, tx, ty);
        if (plain) {
            EXPECT_NEAR(tx, s.dx, s.tol == 0 ? 0.1 : s.tol) << s.dx << "," << s.dy;
            EXPECT_NEAR(ty, s.dy, s.tol == 0 ? 0.1 : s.tol) << s.dx << "," << s.dy;
        }
    }
  }
}

Eigen::Matrix3d aboutCentre(const Eigen::Matrix3d& A, double cx, double cy) {
    Eigen::Matrix3d C, Ci;
    C << 1, 0, cx, 0, 1, cy, 0, 0, 1;
    Ci << 1, 0, -cx, 0, 1, -cy, 0, 0, 1;
    return C * A * Ci;
}

Eigen::Vector2d mapE(const Eigen::Matrix3d& H, double x, double y) {
    const Eigen::Vector3d q = H * Eigen::Vector3d(x, y, 1);
    return {q.x() / q.z(), q.y() / q.z()};
}

cv::Mat toCv(const Eigen::Matrix3d& H) {
    cv::Mat m(3, 3, CV_64F);
    for (int i = 0; i < 9; ++i) m.at<double>(i / 3, i % 3) = H(i / 3, i % 3);
    return m;
}

struct Motion {
    const char* name;
    Eigen::Matrix3d G;  // previous frame -> next frame, in pixels
};

std::vector<Motion> motions() {
    const double W = 640, H = 360, a = 0.5 * M_PI / 180;
    Eigen::Matrix3d T0 = Eigen::Matrix3d::Identity(), T1 = T0, T25 = T0, R = T0, S = T0, P = T0;
    T1(0, 2) = 1;
    T25(0, 2) = 2.5;
    T25(1, 2) = -1.0;
    R << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
    S(0, 0) = S(1, 1) = 1.01;
    P << 1.004, 0.003, 0.8, -0.002, 0.997, -0.6, 1.5e-5, -1e-5, 1;
    return {{"still", T0}, {"shift1", T1}, {"shift2.5", T25}, {"rot0.5", aboutCentre(R, W / 2, H / 2)},
            {"scale1.01", aboutCentre(S, W / 2, H / 2)}, {"homography", aboutCentre(P, W / 2, H / 2)}};
}

// Frames k = 0, 1, 2 of a scene moving by G each frame, cut from a larger texture.
std::vector<cv::Mat> sequence(const Eigen::Matrix3d& G, int frames, uint32_t seed) {
    static const cv::Mat base = texture(900, 620, seed, 1.6);
    Eigen::Matrix3d S = Eigen::Matrix3d::Identity();
    S(0, 2) = -130;
    S(1, 2) = -130;
    std::vector<cv::Mat> out;
    Eigen::Matrix3d Gk = Eigen::Matrix3d::Identity();
    for (int k = 0; k < frames; ++k) {
        cv::Mat f;
        cv::warpPerspective(base, f, toCv(Gk * S), cv::Size(640, 360), cv::INTER_LINEAR, cv::BORDER_REFLECT);
        out.push_back(f);
        Gk = G * Gk;
    }
    return out;
}

double cornerError(const Mat33& m, const Eigen::Matrix3d& G) {
    Eigen::Matrix3d E;
    for (int i = 0; i < 9; ++i) E(i / 3, i % 3) = m.m[i];
    double worst = 0;
    for (auto c : {std::make_pair(0.0, 0.0), std::make_pair(640.0, 0.0), std::make_pair(0.0, 360.0),
                   std::make_pair(640.0, 360.0)})
        worst = std::max(worst, (mapE(E, c.first, c.second) - mapE(G, c.first, c.second)).norm());
    return worst;
}

// The engine's configuration on 640x360 frames: identity at the first estimate, the motion within
// 0.25 px at the corners after the third, everything inside a heap of Gme_getBufferSize bytes.
TEST(GmeEndToEnd, WarpedFramesWithinQuarterPixel) {
    for (const Motion& mo : motions()) {
        const uint32_t bytes = Gme_getBufferSize(640, 360, 3, 1, 64);
        std::vector<uint8_t> buf(bytes);
        ComHeap heap;
        ASSERT_EQ(ComHeap_init(&heap, buf.data(), bytes), 0u);
        GmeContext g;
        ASSERT_EQ(Gme_construct(&g, &heap), 0u);
        engineConfigure(&g);
        ASSERT_EQ(Gme_start(&g, 640, 360, 3), 0u) << mo.name;
        std::vector<cv::Mat> frames = sequence(mo.G, 3, 21);
        for (int k = 0; k < 3; ++k) {
            ComImage im = viewOf(&heap, frames[k]);
            ASSERT_EQ(Gme_estimate(&g, &im), 0u) << mo.name << " frame " << k;
            Mat33 m;
            ASSERT_EQ(Gme_getTransform(&g, &m), 0u);
            uint32_t status = 0;
            Gme_getStatus(&g, &status);
            EXPECT_EQ(status, 0u) << mo.name << " frame " << k;
            if (k == 0) {
                EXPECT_LT(cornerError(m, Eigen::Matrix3d::Identity()), 1e-3) << mo.name;
            }
            if (k == 2) {
                EXPECT_LT(cornerError(m, mo.G), 0.25) << mo.name;
                std::printf("%-10s corner error after three frames %.4f px\n", mo.name, cornerError(m, mo.G));
            }
        }
        EXPECT_LE(ComHeap_getPeakBytes(&heap), bytes);
        ASSERT_EQ(Gme_destroy(&g), 0u);
        EXPECT_EQ(heap.used, 0u);
    }
}

// The engine's other two selectors: affine (6) and translation (2, 32 features) on shifted frames,
// and the affine model on the rotation; and the homography (8) without the coarse search, which
// tracks on every level it builds, the top one included (the scene moving by (-3, 2) whole
// pixels a frame).
TEST(GmeEndToEnd, AffineAndTranslationModels) {
    std::vector<Motion> all = motions();
    Eigen::Matrix3d T32 = Eigen::Matrix3d::Identity();
    T32(0, 2) = -3;
    T32(1, 2) = 2;
    all.push_back({"shift-3,2", T32});
    struct Case { uint32_t code, n; int motion; double tol; int32_t coarseSearch; } cases[] = {
        {6, 64, 2, 0.25, 1}, {6, 64, 3, 0.25, 1}, {2, 32, 1, 0.25, 1}, {2, 32, 2, 0.25, 1}, {8, 64, 6, 0.25, 0}};
    for (const Case& c : cases) {
        Gme e;
        e.engineConfig(c.code, c.n);
        ASSERT_EQ(Gme_setCoarseSearch(&e.g, c.coarseSearch), 0u);
        ASSERT_EQ(Gme_start(&e.g, 640, 360, 3), 0u);
        std::vector<cv::Mat> frames = sequence(all[c.motion].G, 3, 21);
        Mat33 m;
        for (int k = 0; k < 3; ++k) {
            ComImage im = viewOf(&e.h.heap, frames[k]);
            ASSERT_EQ(Gme_estimate(&e.g, &im), 0u) << c.code << " " << all[c.motion].name << " frame " << k;
            ASSERT_EQ(Gme_getTransform(&e.g, &m), 0u);
        }
        uint32_t status = 0;
        Gme_getStatus(&e.g, &status);
        EXPECT_EQ(status, 0u) << c.code << " " << all[c.motion].name;
        std::printf("model %u %-10s coarse search %d: corner error %.4f px\n", c.code, all[c.motion].name,
                    c.coarseSearch, cornerError(m, all[c.motion].G));
        EXPECT_LT(cornerError(m, all[c.motion].G), c.tol) << c.code << " " << all[c.motion].name;
    }
}

}  // namespace
