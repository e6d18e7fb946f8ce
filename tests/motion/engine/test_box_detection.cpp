// Detection stage of the motion box finder checked against references written in the test: point
// strengths and box sums by plain loops, sub-step edges from those sums, the candidate order and the
// overlap rule of the selection; plus the finder's direction, score and pattern getters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "BoxFinderFixture.h"

namespace {

// A finder over a 640 x 480 frame with lattice step 32: 21 x 16 points, T = 640 / 2000 px.
struct DetectFixture : BoxFinderFixture {
    const double T = 640.0 / 2000.0;

    explicit DetectFixture(int maxBoxes = 2) : BoxFinderFixture(maxBoxes) {}
    // Lattice points [i0, i1) x [j0, j1) move by (vx, vy).
    void cells(int i0, int j0, int i1, int j1, double vx, double vy) {
        for (int j = j0; j < j1; ++j)
            for (int i = i0; i < i1; ++i) {
                vec[2 * (j * cols + i)] = vx;
                vec[2 * (j * cols + i) + 1] = vy;
            }
    }
    // Strength of one point, written from its definition.
    int64_t strength(int i, int j) const {
        const double s = std::fabs(vec[2 * (j * cols + i)]) + std::fabs(vec[2 * (j * cols + i) + 1]) - T;
        return (int64_t)std::trunc(std::min(s, 16 * T) * 1024.0);
    }
    // Plain sum of strengths over [x0, x1) x [y0, y1), indices clipped to the lattice.
    int64_t sum(int x0, int y0, int x1, int y1) const {
        int64_t s = 0;
        for (int j = std::max(0, y0); j < std::min(rows, y1); ++j)
            for (int i = std::max(0, x0); i < std::min(cols, x1); ++i) s += strength(i, j);
        return s;
    }
    // Warm-up: four updates build the integral image without detecting anything.
    void warmUp() {
        for (int k = 0; k < 4; ++k) ASSERT_EQ(MotionBoxFinder_update(&f, vec.data()), 0u);
    }
};

// Offset of one edge from its grown (G) and shrunk (H) sums: the vertex of the parabola through
// the three sums, truncated toward zero, signed outward-negative for leading edges.
int64_t edgeOffset(int64_t G, int64_t H, int64_t S, int64_t p, bool leading) {
    const int64_t den = 2 * (G + H - 2 * S);
    if (den == 0) return 0;
    const double v = (double)(leading ? G - H : H - G) * (double)p / (double)den;
    return (int64_t)std::trunc(v);
}

// One moving block with differently weak neighbours on its four sides: every edge has its own
// sub-step offset, so a left/right or top/bottom mix-up or a sign slip moves an edge.
TEST(BoxDetection, SubStepEdgesFromTheNeighbourSums) {
    DetectFixture t;
    const int x0 = 4, y0 = 4, x1 = 12, y1 = 8;
    t.cells(x0, y0, x1, y1, 4.0, 0.0);
    t.cells(0, y0, x0, y1, 0.16, 0.0);        // left: slower than T, strength -163
    t.cells(x1, y0, x1 + 4, y1, 0.0, 0.06);   // right
    t.cells(x0, 0, x1, y0, 0.0, 0.1);         // top
    t.cells(x0, y1, x1, y1 + 4, 0.25, 0.0);   // bottom
    t.warmUp();
    const auto cands = t.queueOrder();
    ASSERT_EQ(cands.size(), 1u);
    const MotionBoxCandidate& c = cands[0];
    EXPECT_EQ(c.cells[0], x0);
    EXPECT_EQ(c.cells[1], y0);
    EXPECT_EQ(c.cells[2], x1);
    EXPECT_EQ(c.cells[3], y1);
    EXPECT_EQ(c.area, 32);
    const int64_t S = t.sum(x0, y0, x1, y1), p = 32 * 4;
    const int64_t oL = edgeOffset(t.sum(x0 - 4, y0, x1, y1), t.sum(x0 + 4, y0, x1, y1), S, p, true);
    const int64_t oR = edgeOffset(t.sum(x0, y0, x1 + 4, y1), t.sum(x0, y0, x1 - 4, y1), S, p, false);
    const int64_t oT = edgeOffset(t.sum(x0, y0 - 4, x1, y1), t.sum(x0, y0 + 4, x1, y1), S, p, true);
    const int64_t oB = edgeOffset(t.sum(x0, y0, x1, y1 + 4), t.sum(x0, y0, x1, y1 - 4), S, p, false);
    // The four neighbours differ, so the four offsets do too; a strong block pushes every edge out.
    EXPECT_LT(oL, 0);
    EXPECT_GT(oR, 0);
    EXPECT_LT(oT, 0);
    EXPECT_GT(oB, 0);
    EXPECT_NE(-oL, oR);
    EXPECT_NE(-oT, oB);
    EXPECT_NE(oL, oT);
    EXPECT_EQ(c.rect[0], 32 * x0 + oL);
    EXPECT_EQ(c.rect[1], 32 * y0 + oT);
    EXPECT_EQ(c.rect[2], 32 * x1 + oR);
    EXPECT_EQ(c.rect[3], 32 * y1 + oB);
    // Hand check of the left edge: strengths 3768 inside, -163 outside, 128-pixel step:
    // (3768 - 163) * 128 / (2 (-163 - 3768)) = -58.69.
    EXPECT_EQ(oL, -58);
}

// A block at the far edge cannot grow there: G = S, so the offset is half a step outward.
TEST(BoxDetection, EdgeThatCannotGrowMovesHalfAStep) {
    DetectFixture t;
    t.cells(12, 4, 21, 12, 4.0, 0.0);  // up to the last column
    t.warmUp();
    const auto cands = t.queueOrder();
    ASSERT_FALSE(cands.empty());
    const MotionBoxCandidate& c = cands[0];
    EXPECT_EQ(c.cells[0], 12);
    EXPECT_EQ(c.cells[2], 20);  // the last lattice index
    // x1 = 640 + 64, clamped into the frame.
    EXPECT_EQ(c.rect[2], 640);
    const int64_t S = t.sum(12, 4, 20, 12);
    EXPECT_EQ(c.rect[0], 32 * 12 + edgeOffset(t.sum(8, 4, 20, 12), t.sum(16, 4, 20, 12), S, 128, true));
}

// Refinement searches with step 2 and then step 1 around the slot's own cells. Block of points
// x 12..17, y 5..9 moving 4 px; slot cells (12, 2)-(20, 10). Step 2 reaches top edges 0, 2, 4 and
// right edges 16, 18, 20 (bottom 6..12, left 8..14): the smallest local maximum is (12, 4)-(18, 10),
// 36 points (one still row on top; trimming it is a step of 2, which would cut a block row).
// Step 1 around the slot's cells reaches top edges 0..3 only: nothing smaller there. (Around the
// step-2 result it would reach top edge 5 and the block itself, 30 points.) The slot takes the
// step-2 box; its pixel edges come from the step-2 sums (64-pixel steps).
TEST(BoxDetection, RefinementCentresBothPassesOnTheSlot) {
    DetectFixture t;
    t.cells(12, 5, 18, 10, 4.0, 0.0);
    t.warmUp();
    MotionBox* slot = &t.f.current[0];
    MotionBox_setEmpty(slot);
    const int32_t cells[4] = {12, 2, 20, 10};
    memcpy(slot->cells, cells, sizeof cells);
    const int32_t rect[4] = {384, 64, 640, 320};
    memcpy(slot->rect, rect, sizeof rect);
    t.f.count = 1;
    ASSERT_EQ(MotionBoxFinder_refineBox(&t.f, 0, nullptr), 0u);
    const int32_t want[4] = {12, 4, 18, 10};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(slot->cells[k], want[k]) << k;
    const int x0 = 12, y0 = 4, x1 = 18, y1 = 10, st = 2, p = 64;
    const int64_t S = t.sum(x0, y0, x1, y1);
    EXPECT_EQ(S, 30 * 3768 - 6 * 327);
    EXPECT_EQ(slot->rect[0], 32 * x0 + edgeOffset(t.sum(x0 - st, y0, x1, y1), t.sum(x0 + st, y0, x1, y1), S, p, true));
    EXPECT_EQ(slot->rect[1], 32 * y0 + edgeOffset(t.sum(x0, y0 - st, x1, y1), t.sum(x0, y0 + st, x1, y1), S, p, true));
    EXPECT_EQ(slot->rect[2], 32 * x1 + edgeOffset(t.sum(x0, y0, x1 + st, y1), t.sum(x0, y0, x1 - st, y1), S, p, false));
    EXPECT_EQ(slot->rect[3], 32 * y1 + edgeOffset(t.sum(x0, y0, x1, y1 + st), t.sum(x0, y0, x1, y1 - st), S, p, false));
    EXPECT_DOUBLE_EQ(slot->dir[0], 4.0);
    EXPECT_DOUBLE_EQ(slot->dir[1], 0.0);
}

// Two blocks of different size: the queue gives every candidate smallest area first, and the box
// spanning both is a candidate that the selection refuses because it covers more than a tenth of
// each.
struct Seen {
    std::vector<std::vector<int32_t>> cells;
};
double recordScore(void* arg, const int32_t*, const MotionBox* b) {
    if (b->cells[0] < 0) return -1.0;
    static_cast<Seen*>(arg)->cells.push_back({b->cells[0], b->cells[1], b->cells[2], b->cells[3]});
    return 0.5;
}

TEST(BoxDetection, CandidateOrderAndOverlapRule) {
    DetectFixture t(3);
    t.cells(4, 4, 8, 8, 4.0, 0.0);     // A: 4 x 4 points
    t.cells(12, 4, 20, 12, 0.0, 3.0);  // B: 8 x 8 points
    t.warmUp();
    auto cands = t.queueOrder();
    ASSERT_GE(cands.size(), 3u);
    for (size_t k = 1; k < cands.size(); ++k) {
        const auto &a = cands[k - 1], &b = cands[k];
        EXPECT_LE(a.area, b.area) << k;
        EXPECT_EQ(a.area, (a.cells[2] - a.cells[0]) * (a.cells[3] - a.cells[1]));
    }
    EXPECT_EQ(cands[0].area, 16);
    EXPECT_EQ(cands[0].cells[0], 4);
    EXPECT_EQ(cands[1].area, 64);
    EXPECT_EQ(cands[1].cells[0], 12);
    // The selection rule applied here to the queue order gives the expected slots.
    auto inter = [](const int32_t* a, const int32_t* b) {
        const int64_t w = std::min(a[2], b[2]) - std::max(a[0], b[0]), h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
        return (w > 0 && h > 0) ? w * h : 0;
    };
    auto area = [](const int32_t* r) { return (int64_t)(r[2] - r[0]) * (r[3] - r[1]); };
    std::vector<MotionBoxCandidate> taken;
    for (const auto& c : cands) {
        if (taken.size() == 3) break;
        bool ok = true;
        for (const auto& s : taken) {
            const int64_t in = inter(s.rect, c.rect), m = std::min(area(s.rect), area(c.rect));
            if (in >= 1 && m >= 1 && (double)in / (double)m > 0.1) ok = false;
        }
        if (ok) taken.push_back(c);
    }
    ASSERT_EQ(taken.size(), 2u);  // the spanning box (and every other) overlaps A or B
    // The finder's own selection on the next update: the scorer sees exactly those two.
    Seen seen;
    ASSERT_EQ(MotionBoxFinder_setScoreCallback(&t.f, &seen, recordScore), 0u);
    ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
    ASSERT_EQ(seen.cells.size(), 2u);
    for (int k = 0; k < 2; ++k)
        for (int e = 0; e < 4; ++e) EXPECT_EQ(seen.cells[k][e], taken[k].cells[e]) << k << " " << e;
    int32_t n = -1;
    ASSERT_EQ(MotionBoxFinder_getCount(&t.f, &n), 0u);
    EXPECT_EQ(n, 2);
    for (int i = 0; i < 2; ++i) {
        int32_t s = -1;
        ASSERT_EQ(MotionBoxFinder_getScore(&t.f, &s, i), 0u);
        EXPECT_EQ(s, 128);  // 0.5 * 256
    }
}

// Three blocks of 4 x 4 points on one band of top edges, moving just above the threshold: each
// point has strength trunc((0.4 - 0.32) * 1024) = 81, a block 16 * 81 = 1296, while 16 still
// points weigh 16 * -327 = -5232, so any box reaching past a block sums below 0 and the three
// blocks A (x 0..4), B (8..12) and C (16..20) are the only candidates, all of area 16, found and
// pushed as A, B, C (same band, x0 rising). Ordered by area alone, the heap gives A first; popping
// A moves C, the last entry, to the top, and C stays there since B does not come before it. So the
// queue yields A, C, B, and two slots take A and C (no tie-break by position).
TEST(BoxDetection, EqualAreasFallInPushOrder) {
    DetectFixture t;
    t.cells(0, 4, 4, 8, 0.4, 0.0);
    t.cells(8, 4, 12, 8, 0.0, 0.4);
    t.cells(16, 4, 20, 8, -0.4, 0.0);
    t.warmUp();
    const auto pushed = t.searchBands();
    ASSERT_EQ(pushed.size(), 3u);
    const int32_t x0s[3] = {0, 8, 16};
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(pushed[k].cells[0], x0s[k]);
        EXPECT_EQ(pushed[k].cells[1], 4);
        EXPECT_EQ(pushed[k].area, 16);
    }
    const auto cands = t.queueOrder();
    ASSERT_EQ(cands.size(), 3u);
    EXPECT_EQ(cands[0].cells[0], 0);
    EXPECT_EQ(cands[1].cells[0], 16);
    EXPECT_EQ(cands[2].cells[0], 8);
    // The finder's own update selects the same two.
    Seen seen;
    ASSERT_EQ(MotionBoxFinder_setScoreCallback(&t.f, &seen, recordScore), 0u);
    ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
    ASSERT_EQ(seen.cells.size(), 2u);
    std::vector<int32_t> firstColumns = {seen.cells[0][0], seen.cells[1][0]};
    std::sort(firstColumns.begin(), firstColumns.end());
    EXPECT_EQ(firstColumns, (std::vector<int32_t>{0, 16}));
}

// A search rectangle set on the finder is the one the scorer receives; an empty one is refused.
struct RectSeen {
    int32_t r[4] = {0, 0, 0, 0};
};
double rectScore(void* arg, const int32_t* r, const MotionBox*) {
    std::memcpy(static_cast<RectSeen*>(arg)->r, r, sizeof(int32_t) * 4);
    return 0.25;
}

TEST(BoxDetection, SearchRectReachesTheScorer) {
    DetectFixture t;
    RectSeen seen;
    ASSERT_EQ(MotionBoxFinder_setScoreCallback(&t.f, &seen, rectScore), 0u);
    int32_t out = -1;
    ASSERT_EQ(MotionBoxFinder_scorePrediction(&t.f, &out), 0u);
    EXPECT_EQ(out, 64);
    EXPECT_EQ(seen.r[2], 640);  // the region of interest until one is set
    const int32_t r[4] = {100, 60, 400, 300};
    ASSERT_EQ(MotionBoxFinder_setSearchRect(&t.f, r), 0u);
    ASSERT_EQ(MotionBoxFinder_scorePrediction(&t.f, &out), 0u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(seen.r[k], r[k]);
    const int32_t empty[4] = {100, 60, 100, 300};
    EXPECT_EQ(MotionBoxFinder_setSearchRect(&t.f, empty), 0x80000001u);
    EXPECT_EQ(MotionBoxFinder_setPool(&t.f, nullptr), 0u);
    EXPECT_EQ(MotionBoxFinder_setPool(nullptr, nullptr), 0x80000001u);
}

// Direction of a rectangle: weights (vx^2 + vy^2)^2, written out by hand on a few points.
TEST(BoxDetection, DirectionOfRectClosedForm) {
    DetectFixture t;
    t.cells(2, 3, 3, 4, 2.0, 0.0);    // w = 16
    t.cells(3, 3, 4, 4, 0.0, -1.0);   // w = 1
    t.cells(2, 4, 3, 5, -1.0, 1.0);   // w = 4
    t.warmUp();
    const double sw = 21, sx = 16 * 2.0 + 4 * -1.0, sy = -1.0 + 4 * 1.0;
    const double ax = 16 * 2.0 + 4 * 1.0, ay = 1.0 + 4 * 1.0;
    const double ex = sx * std::hypot(ax, ay) / (sw * std::hypot(sx, sy));
    const double ey = sy * std::hypot(ax, ay) / (sw * std::hypot(sx, sy));
    double dx = 0, dy = 0;
    const int32_t r[4] = {2, 3, 4, 5};
    ASSERT_EQ(MotionBoxFinder_directionOfRect(&t.f, r, &dx, &dy), 0u);
    EXPECT_NEAR(dx, ex, 1e-12);
    EXPECT_NEAR(dy, ey, 1e-12);
    ASSERT_EQ(MotionBoxFinder_measureRect(&t.f, &dx, &dy, r), 0u);
    EXPECT_NEAR(dx, ex, 1e-12);
    EXPECT_NEAR(dy, ey, 1e-12);
    // The whole frame holds the same moving points: same answer.
    ASSERT_EQ(MotionBoxFinder_measureFrame(&t.f, &dx, &dy), 0u);
    EXPECT_NEAR(dx, ex, 1e-12);
    EXPECT_NEAR(dy, ey, 1e-12);
    // A rectangle without one of the points: only the first two.
    const int32_t r2[4] = {2, 3, 4, 4};
    ASSERT_EQ(MotionBoxFinder_measureRect(&t.f, &dx, &dy, r2), 0u);
    const double sx2 = 32, sy2 = -1, ax2 = 32, ay2 = 1, sw2 = 17;
    EXPECT_NEAR(dx, sx2 * std::hypot(ax2, ay2) / (sw2 * std::hypot(sx2, sy2)), 1e-12);
    EXPECT_NEAR(dy, sy2 * std::hypot(ax2, ay2) / (sw2 * std::hypot(sx2, sy2)), 1e-12);
    // Bounds past the lattice are clipped; a still rectangle gives (0, 0).
    const int32_t still[4] = {10, 10, 400, 400};
    ASSERT_EQ(MotionBoxFinder_measureRect(&t.f, &dx, &dy, still), 0u);
    EXPECT_EQ(dx, 0.0);
    EXPECT_EQ(dy, 0.0);
    EXPECT_EQ(MotionBoxFinder_directionOfRect(&t.f, nullptr, &dx, &dy), 0x80000001u);
    EXPECT_EQ(MotionBoxFinder_measureFrame(nullptr, &dx, &dy), 0x80000001u);
    MotionBoxFinder fresh;
    ASSERT_EQ(MotionBoxFinder_construct(&fresh, &t.mem.heap), 0u);
    EXPECT_EQ(MotionBoxFinder_measureRect(&fresh, &dx, &dy, r), 0x80000001u);  // no vectors yet
    EXPECT_EQ(MotionBoxFinder_destroy(&fresh), 0u);
}

// Prediction score: the scorer's value times 256, truncated and clamped to a byte; slot scores
// clamped likewise, NaN giving 0.
double fixedScore(void* arg, const int32_t*, const MotionBox*) { return *static_cast<double*>(arg); }

TEST(BoxDetection, PredictionAndSlotScoresAsBytes) {
    DetectFixture t;
    double v = 0;
    ASSERT_EQ(MotionBoxFinder_setScoreCallback(&t.f, &v, fixedScore), 0u);
    const struct {
        double score;
        int32_t byte;
    } cases[] = {{0.5, 128}, {0.999, 255}, {0.99, 253}, {1.0 / 256, 1}, {0.0039, 0}, {-0.2, 0}, {7.0, 255}, {NAN, 0}};
    for (const auto& c : cases) {
        v = c.score;
        int32_t out = -1;
        ASSERT_EQ(MotionBoxFinder_scorePrediction(&t.f, &out), 0u);
        EXPECT_EQ(out, c.byte) << c.score;
    }
    const struct {
        double score;
        int32_t byte;
    } slots[] = {{12.9, 12}, {255.0, 255}, {300.0, 255}, {-3.0, 0}, {NAN, 0}, {0.99, 0}};
    for (const auto& c : slots) {
        t.f.current[1].score = c.score;
        int32_t out = -1;
        ASSERT_EQ(MotionBoxFinder_getScore(&t.f, &out, 1), 0u);
        EXPECT_EQ(out, c.byte) << c.score;
    }
    int32_t out;
    EXPECT_EQ(MotionBoxFinder_getScore(&t.f, &out, 2), 0x80000001u);
    EXPECT_EQ(MotionBoxFinder_getScore(&t.f, &out, -1), 0x80000001u);
    EXPECT_EQ(MotionBoxFinder_scorePrediction(&t.f, nullptr), 0x80000001u);
}

// Patterns through the finder: each reported box updates the record of its track id; five
// horizontal reversals give class 1, the run counts repeats, a reset clears every record.
TEST(BoxDetection, PatternsFollowTrackIds) {
    DetectFixture t;
    t.f.count = 2;
    MotionBox* c = t.f.current;
    c[0].id = 1;  // slot 0 carries track 1
    c[1].id = 0;
    for (int k = 0; k < 8; ++k) {
        c[0].trackCount = (uint32_t)k + 1;
        c[0].dir[0] = (k % 2) ? -5.0 : 5.0;  // thr = 640 / 300 = 2
        c[0].dir[1] = 0.0;
        c[1].trackCount = (uint32_t)k + 1;
        c[1].dir[0] = 0.0;
        c[1].dir[1] = 3.0;  // steady downward motion: no reversal
        ASSERT_EQ(MotionBoxFinder_classifyPatterns(&t.f), 0u);
    }
    // Reversals counted: k = 1..7 each flips the sign; class 1 from the fifth (k = 5), then
    // the horizontal state keeps counting and the class repeats.
    uint32_t cls = 9, run = 0;
    ASSERT_EQ(MotionBoxFinder_getPattern(&t.f, &cls, &run, 1), 0u);
    EXPECT_EQ(cls, 1u);
    EXPECT_GE(run, 1u);
    ASSERT_EQ(MotionBoxFinder_getPattern(&t.f, &cls, &run, 0), 0u);
    EXPECT_EQ(cls, 0u);
    EXPECT_EQ(run, 9u);  // class 0 (the starting class) repeated eight times: run 8, reported as run + 1
    ASSERT_EQ(MotionBoxFinder_resetPatterns(&t.f), 0u);
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(MotionBoxFinder_getPattern(&t.f, &cls, &run, i), 0u);
        EXPECT_EQ(cls, 0u);
        EXPECT_EQ(run, 1u);
    }
    // A slot whose id lies outside the records is skipped.
    c[0].id = 5;
    EXPECT_EQ(MotionBoxFinder_classifyPatterns(&t.f), 0u);
    EXPECT_EQ(MotionBoxFinder_getPattern(&t.f, &cls, &run, 2), 0x80000001u);
    EXPECT_EQ(MotionBoxFinder_getPattern(&t.f, nullptr, &run, 0), 0x80000001u);
}

}  // namespace
