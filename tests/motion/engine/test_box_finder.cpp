#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "BoxFinderFixture.h"

namespace {

// A finder over a 640 x 480 frame, lattice step 32 (21 x 16 points), sensitivity 2000: T = 0.32 px.
struct BoxFixture : BoxFinderFixture {
    using BoxFinderFixture::BoxFinderFixture;
    void clear() { std::fill(vec.begin(), vec.end(), 0.0); }
    // Points with pixel position inside [x0, x1) x [y0, y1) move by (vx, vy).
    void blob(int x0, int y0, int x1, int y1, double vx, double vy) {
        for (int j = 0; j < rows; ++j)
            for (int i = 0; i < cols; ++i) {
                int x = lattice.dstX[j * cols + i], y = lattice.dstY[j * cols + i];
                if (x >= x0 && x < x1 && y >= y0 && y < y1) {
                    vec[2 * (j * cols + i)] = vx;
                    vec[2 * (j * cols + i) + 1] = vy;
                }
            }
    }
    int count() {
        int32_t n = -1;
        EXPECT_EQ(MotionBoxFinder_getCount(&f, &n), 0u);
        return n;
    }
    // One previous box (rect and hist0 prev, prevTracks updates old) and one current box cur moving
    // (dx, dy), ready for the tracking stage.
    void pairOfBoxes(const int32_t* prev, uint32_t prevTracks, const int32_t* cur, double dx, double dy) {
        MotionBox* P = &f.previous[0];
        MotionBox* N = &f.current[0];
        MotionBox_setEmpty(P);
        MotionBox_setEmpty(N);
        memcpy(P->rect, prev, sizeof P->rect);
        memcpy(P->hist[0], prev, sizeof P->hist[0]);
        P->trackCount = prevTracks;
        memcpy(N->rect, cur, sizeof N->rect);
        N->dir[0] = N->mdir[0] = dx;
        N->dir[1] = N->mdir[1] = dy;
        f.prevCount = 1;
        f.count = 1;
    }
};

double overlapOfBox(const int32_t* b, int x0, int y0, int x1, int y1) {
    int w = std::min(b[2], x1) - std::max(b[0], x0), h = std::min(b[3], y1) - std::max(b[1], y0);
    double in = (w > 0 && h > 0) ? (double)w * h : 0;
    return in / ((double)(b[2] - b[0]) * (b[3] - b[1]));
}

TEST(BoxFinder, StillFieldNeverDetects) {
    BoxFixture t;
    EXPECT_NEAR(MotionBoxFinder_threshold(&t.f), 0.32, 1e-12);
    for (int k = 0; k < 12; ++k) {
        ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
        EXPECT_EQ(t.count(), 0);
        EXPECT_EQ(reinterpret_cast<const int32_t*>(t.f.strength.plane0)[0], (int32_t)(-0.32 * 1024));
    }
}

// A moving blob: nothing in the first four updates, then a tracked box over the blob, reportable
// from its third tracked update, moving in the blob's direction.
TEST(BoxFinder, MovingBlobGivesTrackedBox) {
    BoxFixture t;
    int firstReported = -1;
    for (int k = 0; k < 12; ++k) {
        t.clear();
        const int x0 = 224 + 8 * k, y0 = 160;
        t.blob(x0, y0, x0 + 160, y0 + 128, 4.0, 0.0);
        ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
        if (k < 4) {
            EXPECT_EQ(t.count(), 0) << k;
            continue;
        }
        if (t.count() > 0 && firstReported < 0) firstReported = k;
        if (t.count() > 0) {
            int32_t r[4];
            double dx, dy;
            ASSERT_EQ(MotionBoxFinder_getBox(&t.f, r, &dx, &dy, 0), 0u);
            EXPECT_GE(overlapOfBox(r, x0 - 32, y0 - 32, x0 + 192, y0 + 160), 0.5) << k;
            EXPECT_NEAR(dx, 4.0, 1e-9);
            EXPECT_NEAR(dy, 0.0, 1e-9);
            int32_t id = -1, len = 0;
            ASSERT_EQ(MotionBoxFinder_getTrackId(&t.f, &id, 0), 0u);
            ASSERT_EQ(MotionBoxFinder_getTrackLength(&t.f, &len, 0), 0u);
            EXPECT_EQ(id, 0);
            EXPECT_EQ(len, k - 4 + 1);
        }
    }
    EXPECT_EQ(firstReported, 6);  // detected from update 5 (k = 4), tracked twice more
    int32_t r[4];
    double dx, dy;
    EXPECT_EQ(MotionBoxFinder_getBox(&t.f, r, &dx, &dy, t.count()), 0x80000001u);
    EXPECT_EQ(MotionBoxFinder_getBox(&t.f, r, &dx, &dy, -1), 0x80000001u);
}

// More than half of the points moving: flag set, no detection, the boxes of the last update kept.
TEST(BoxFinder, GlobalMotionFlagKeepsLastBoxes) {
    BoxFixture t;
    for (int k = 0; k < 8; ++k) {
        t.clear();
        t.blob(224, 160, 384, 288, 4.0, 0.0);
        ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
    }
    ASSERT_GT(t.count(), 0);
    int32_t before[4];
    double dx, dy;
    ASSERT_EQ(MotionBoxFinder_getBox(&t.f, before, &dx, &dy, 0), 0u);
    t.blob(0, 0, 640, 480, 3.0, 1.0);
    ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
    uint32_t flags = 0;
    ASSERT_EQ(MotionBoxFinder_getFlags(&t.f, &flags), 0u);
    EXPECT_EQ(flags & 1u, 1u);
    ASSERT_GT(t.count(), 0);
    int32_t after[4];
    ASSERT_EQ(MotionBoxFinder_getBox(&t.f, after, &dx, &dy, 0), 0u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(after[k], before[k]);
    ASSERT_EQ(MotionBoxFinder_clearBoxes(&t.f), 0u);
    EXPECT_EQ(t.count(), 0);
}

TEST(BoxFinder, NestedBoxIsDroppedAndIdsAssigned) {
    BoxFixture t(3);
    MotionBox* c = t.f.current;
    for (int i = 0; i < 3; ++i) MotionBox_setEmpty(&c[i]);
    const int32_t outer[4] = {100, 100, 300, 300}, inner[4] = {150, 150, 200, 200}, other[4] = {400, 50, 500, 150};
    memcpy(c[0].rect, inner, sizeof inner);
    memcpy(c[1].rect, outer, sizeof outer);
    memcpy(c[2].rect, other, sizeof other);
    t.f.count = 3;
    t.f.prevCount = 0;
    ASSERT_EQ(MotionBoxFinder_track(&t.f), 0u);
    EXPECT_EQ(c[0].rect[0], -1);  // inside the outer box
    EXPECT_EQ(c[1].rect[0], 100);
    EXPECT_EQ(c[2].rect[0], 400);
    EXPECT_EQ(c[0].id, 0);
    EXPECT_EQ(c[1].id, 1);
    EXPECT_EQ(c[2].id, 2);
}

// A current box matched with a previous one: size smoothed with a1 = max(32 q, 1), centre with
// a2 = max(2 q, 1), q = intersection / larger area. Worked by hand:
// - P 200 x 160 at (100, 100), N 320 x 160 at (100, 100) moving (1.5, 0): q = 32000 / 51200 =
//   0.625, a1 = 20, a2 = 1.25. W = (19 * 200 + trunc(320 - 3) + 10) / 20 = 4127 / 20 -> 206,
//   H = (19 * 160 + 160 + 10) / 20 -> 160; CX = (0.25 * 200 + 3 + 260 + 0.625) / 1.25 = 250.9,
//   CY = (0.25 * 180 + 180 + 0.625) / 1.25 = 180.5: (250 - 103, 180 - 80, 250 + 103, 180 + 80).
// - The same moving up-left (-2.5, -1.25): W = (3800 + 315 + 10) / 20 -> 206, H = (3040 +
//   trunc(160 - 2.5) + 10) / 20 = 3207 / 20 -> 160; CX = (50 - 5 + 260.625) / 1.25 = 244.5,
//   CY = (45 - 2 + 180.625) / 1.25 = 178.9: (244 - 103, 178 - 80, 244 + 103, 178 + 80).
// - P 40 x 40 inside N 320 x 170: q = 1600 / 54400, 32 q < 1, so a1 = a2 = 1 and N stands as it
//   is: W = 320.5, H = 170.5, CX = 260.5, CY = 185.5.
TEST(BoxFinder, MatchedBoxSizeAndCentreSmoothing) {
    struct Case {
        int32_t prev[4], cur[4];
        double dx, dy;
        int32_t want[4];
    } cases[] = {
        {{100, 100, 300, 260}, {100, 100, 420, 260}, 1.5, 0.0, {147, 100, 353, 260}},
        {{100, 100, 300, 260}, {100, 100, 420, 260}, -2.5, -1.25, {141, 98, 347, 258}},
        {{200, 150, 240, 190}, {100, 100, 420, 270}, 0.0, 0.0, {100, 100, 420, 270}},
    };
    for (const Case& c : cases) {
        BoxFixture t;
        t.pairOfBoxes(c.prev, 3, c.cur, c.dx, c.dy);
        MotionBox* P = &t.f.previous[0];
        MotionBox* N = &t.f.current[0];
        P->id = 4;
        P->carry = 2;
        ASSERT_EQ(MotionBoxFinder_track(&t.f), 0u);
        ASSERT_EQ(t.f.count, 1);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(N->rect[k], c.want[k]) << c.prev[2] << " " << c.dx << " " << k;
            EXPECT_EQ(N->hist[0][k], c.want[k]);
            EXPECT_EQ(N->hist[1][k], c.prev[k]);
        }
        EXPECT_EQ(N->trackCount, 4u);
        EXPECT_EQ(N->id, 4);
        EXPECT_EQ(N->carry, 2u);
    }
}

// A previous box continues a track only when it overlaps the current box by more than a fifth of
// the smaller area: 100 x 100 boxes side by side sharing 21, 20 and 19 columns (0.21, exactly 0.2,
// 0.19). Without the match the box starts a new track (trackCount 0, the first free id).
TEST(BoxFinder, TrackContinuesOnlyAboveAFifthOverlap) {
    struct Case { int32_t x0; bool matched; } cases[] = {{179, true}, {180, false}, {181, false}};
    for (const Case& c : cases) {
        BoxFixture t;
        const int32_t prev[4] = {100, 100, 200, 200}, cur[4] = {c.x0, 100, c.x0 + 100, 200};
        t.pairOfBoxes(prev, 1, cur, 0.0, 0.0);  // a previous track too young to be carried over
        const MotionBox* N = &t.f.current[0];
        t.f.previous[0].id = 7;
        ASSERT_EQ(MotionBoxFinder_track(&t.f), 0u);
        ASSERT_EQ(t.f.count, 1);
        EXPECT_EQ(N->id, c.matched ? 7 : 0) << c.x0;
        EXPECT_EQ(N->trackCount, c.matched ? 2u : 0u) << c.x0;
        // Matched: q = 2100 / 10000, a1 = 6.72, a2 = 1: W = (5.72 * 100 + 100 + 3.36) / 6.72 -> 100,
        // centre (229 + 0.5) -> 229. Unmatched and still: the box as it is.
        EXPECT_EQ(N->rect[0], c.matched ? 179 : c.x0) << c.x0;
        EXPECT_EQ(N->rect[2], c.matched ? 279 : c.x0 + 100) << c.x0;
    }
}

// A detected box that no previous box can continue starts a new track. With no previous boxes at
// all its rectangle stays as detected; with previous boxes (none overlapping) the new-track
// adjustment applies: box (200, 100)-(300, 180) moving (3, -2): width 100 - 6 = 94, height
// 80 - 4 = 76, centre (6 + 250, -4 + 140) = (256, 136): (256 - 47, 136 - 38, 256 + 47, 136 + 38).
// Either way the tracking fields restart and hist0 is the rectangle.
TEST(BoxFinder, NewTrackRectangleWithAndWithoutPreviousBoxes) {
    struct Case {
        int32_t prevCount;
        int32_t want[4];
    } cases[] = {{0, {200, 100, 300, 180}}, {1, {209, 98, 303, 174}}};
    for (const Case& c : cases) {
        BoxFixture t;
        const int32_t far[4] = {500, 300, 600, 400}, cur[4] = {200, 100, 300, 180};
        t.pairOfBoxes(far, 1, cur, 3.0, -2.0);  // a previous track too young to be carried over
        MotionBox* N = &t.f.current[0];
        N->trackCount = 7;
        N->carry = 9;
        N->id = 5;
        t.f.prevCount = c.prevCount;
        ASSERT_EQ(MotionBoxFinder_track(&t.f), 0u);
        ASSERT_EQ(t.f.count, 1);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(N->rect[k], c.want[k]) << "previous boxes " << c.prevCount << ", " << k;
            EXPECT_EQ(N->hist[0][k], c.want[k]);
        }
        EXPECT_EQ(N->trackCount, 0u);
        EXPECT_EQ(N->carry, 0u);
        EXPECT_EQ(N->id, 0);  // the first free id
    }
}

// Global motion is flagged when more than half of the lattice points move: 168 of the 336 points
// (exactly half) are not enough, 169 are.
TEST(BoxFinder, GlobalMotionNeedsMoreThanHalfThePoints) {
    for (int moving : {168, 169}) {
        BoxFixture t;
        ASSERT_EQ(t.cols * t.rows, 336);
        for (int k = 0; k < moving; ++k) t.vec[2 * k] = 3.0;
        ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
        uint32_t flags = 9;
        ASSERT_EQ(MotionBoxFinder_getFlags(&t.f, &flags), 0u);
        EXPECT_EQ(flags & 1u, moving > 168 ? 1u : 0u) << moving;
    }
}

TEST(BoxFinder, PredictionOfLinearTrack) {
    BoxFixture t;
    MotionBox* s = &t.f.current[0];
    MotionBox_setEmpty(s);
    const int32_t base[4] = {100, 120, 200, 260};
    for (int h = 0; h < 3; ++h)
        for (int k = 0; k < 4; ++k) s->hist[h][k] = base[k] + (2 - h) * (k % 2 ? -6 : 10);
    s->trackCount = 1;
    EXPECT_EQ(MotionBoxFinder_predict(&t.f, 0, 3), 0x80000002u);
    int32_t r[4];
    double vx, vy;
    ASSERT_EQ(MotionBoxFinder_getPrediction(&t.f, r, &vx, &vy), 0u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r[k], -1);
    s->trackCount = 2;
    s->predictionAge = 0;
    s->predictionAhead = 0;
    ASSERT_EQ(MotionBoxFinder_predict(&t.f, 0, 3), 0u);
    ASSERT_EQ(MotionBoxFinder_getPrediction(&t.f, r, &vx, &vy), 0u);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r[k], base[k] + 2 * (k % 2 ? -6 : 10) + 3 * (k % 2 ? -6 : 10)) << k;
    EXPECT_DOUBLE_EQ(vx, 10.0);
    EXPECT_DOUBLE_EQ(vy, -6.0);
    EXPECT_EQ(s->predictionAge, -1);
    EXPECT_EQ(t.f.prediction.trackCount, 5u);
    // A repeated prediction at the same horizon blends with the last one: still exact on a line.
    ASSERT_EQ(MotionBoxFinder_predict(&t.f, 0, 3), 0u);
    ASSERT_EQ(MotionBoxFinder_getPrediction(&t.f, r, &vx, &vy), 0u);
    EXPECT_DOUBLE_EQ(vx, 10.0);
}

TEST(BoxFinder, DefaultScoreClosedForm) {
    const int32_t r[4] = {0, 0, 640, 480};
    MotionBox b;
    MotionBox_setEmpty(&b);
    const int32_t rect[4] = {220, 200, 420, 400};  // centre (320, 300) = (w / 2, 5 (0 + 480) / 8)
    memcpy(b.rect, rect, sizeof rect);
    b.trackCount = 2;
    // areaRatio = 640 * 480 / 4 / 40000 = 1.92
    EXPECT_DOUBLE_EQ(MotionBoxFinder_defaultScore(nullptr, r, &b), 1.5 / 1.92);
    b.trackCount = 1;
    EXPECT_EQ(MotionBoxFinder_defaultScore(nullptr, r, &b), -1.0);
    b.trackCount = 2;
    const int32_t far[4] = {0, 0, 20, 20};  // centre (10, 10): ex = 310 / 80, ey = 290 / 80, areaRatio 192
    memcpy(b.rect, far, sizeof far);
    EXPECT_DOUBLE_EQ(MotionBoxFinder_defaultScore(nullptr, r, &b), 1.5 / (192.0 * (310.0 / 80) * (290.0 / 80)));
    MotionBox_setEmpty(&b);
    EXPECT_EQ(MotionBoxFinder_defaultScore(nullptr, r, &b), -1.0);
}

TEST(BoxFinder, PatternClassifier) {
    MotionPattern p;
    ASSERT_EQ(MotionPattern_construct(&p, nullptr), 0u);
    const int32_t roi[4] = {0, 0, 600, 400};
    ASSERT_EQ(MotionPattern_start(&p, roi), 0u);
    MotionBox b;
    MotionBox_setEmpty(&b);
    b.trackCount = 0;
    // A box without motion leaves the state finite and the class 0.
    ASSERT_EQ(MotionPattern_update(&p, &b), 0u);
    uint32_t cls = 9, run = 0;
    ASSERT_EQ(MotionPattern_get(&p, &cls, &run), 0u);
    EXPECT_EQ(cls, 0u);
    EXPECT_TRUE(std::isfinite(p.angle));
    // Back and forth horizontally: class 1 once five reversals are counted.
    for (int k = 0; k < 8; ++k) {
        b.trackCount = (uint32_t)k + 1;
        b.dir[0] = (k % 2) ? -5.0 : 5.0;
        b.dir[1] = 0.0;
        ASSERT_EQ(MotionPattern_update(&p, &b), 0u);
    }
    ASSERT_EQ(MotionPattern_get(&p, &cls, &run), 0u);
    EXPECT_EQ(cls, 1u);
}

TEST(BoxFinder, Refusals) {
    BoxFixture t;
    EXPECT_EQ(MotionBoxFinder_setMaxBoxes(&t.f, 17), 0x80000001u);
    EXPECT_EQ(MotionBoxFinder_update(&t.f, nullptr), 0x80000001u);
    EXPECT_EQ(MotionBoxFinder_update(nullptr, t.vec.data()), 0x80000001u);
    MotionBoxFinder g;
    ASSERT_EQ(MotionBoxFinder_construct(&g, &t.mem.heap), 0u);
    EXPECT_EQ(MotionBoxFinder_update(&g, t.vec.data()), 0x80000002u);
    EXPECT_EQ(MotionBoxFinder_destroy(&g), 0u);
    const double before = t.f.sizeDivisor;
    EXPECT_EQ(MotionBoxFinder_setSensitivity(&t.f, 8), 0u);
    EXPECT_EQ(t.f.sizeDivisor, before);
    EXPECT_EQ(MotionBoxFinder_setSensitivity(&t.f, 0), 0u);
    EXPECT_EQ(t.f.sizeDivisor, 500.0);
}

}  // namespace
