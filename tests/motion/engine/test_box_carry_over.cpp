// Carrying a lost box over into the current array: which boxes are refused (too long carried,
// too short a track, touching the frame, no free slot), the cells found for an accepted one and
// the carry it accumulates, on a still field (no measured motion, so the rect stays in place);
// and the reversal count of the back-and-forth classifier around its first move and idle reset.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "BoxFinderFixture.h"

namespace mot3_checks {

MotionBox carriedBox(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t carry, uint32_t tracks) {
    MotionBox b;
    MotionBox_setEmpty(&b);
    b.rect[0] = x0;
    b.rect[1] = y0;
    b.rect[2] = x1;
    b.rect[3] = y1;
    b.carry = carry;
    b.trackCount = tracks;
    return b;
}

}  // namespace mot3_checks

// Frame 640 x 480, lattice points every 32 px from 0. A box is refused when its carry exceeds 31,
// its track is shorter than 2 updates, or it reaches within 1 px of the frame's edge (x0 < 1,
// y0 < 1, x1 >= 639, y1 >= 479); each limit is tried on both sides.
TEST(BoxCarryOver, RefusalsAtEachLimit) {
    struct Case {
        int32_t x0, y0, x1, y1;
        uint32_t carry, tracks;
        bool added;
    } cases[] = {
        {64, 64, 192, 192, 31, 2, true},   {64, 64, 192, 192, 32, 2, false},
        {64, 64, 192, 192, 0, 1, false},   {1, 1, 638, 478, 0, 2, true},
        {0, 64, 192, 192, 0, 2, false},    {64, 0, 192, 192, 0, 2, false},
        {64, 64, 639, 192, 0, 2, false},   {64, 64, 192, 479, 0, 2, false},
    };
    for (const auto& c : cases) {
        BoxFinderFixture t(2);
        ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);  // still field
        t.f.count = 0;
        MotionBox P = mot3_checks::carriedBox(c.x0, c.y0, c.x1, c.y1, c.carry, c.tracks);
        ASSERT_EQ(MotionBoxFinder_addBox(&t.f, &P, 1), 0u);
        EXPECT_EQ(t.f.count, c.added ? 1 : 0) << c.x0 << "," << c.y0 << "," << c.x1 << "," << c.y1 << " carry "
                                              << c.carry << " tracks " << c.tracks;
    }
}

// An accepted box: cells from the first lattice column at or right of x0 (64 -> 2) to the last
// one left of x1 (192 -> 160 -> 5), likewise rows; no measured motion, so the carry of the source
// box grows by 4 x weight (the copy shows the same carry) and the rect stays. With both slots
// taken nothing more is added and the source's carry stays.
TEST(BoxCarryOver, CellsCarryAndFullArray) {
    BoxFinderFixture t(2);
    ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
    t.f.count = 0;
    MotionBox P = mot3_checks::carriedBox(64, 70, 192, 200, 3, 2);
    ASSERT_EQ(MotionBoxFinder_addBox(&t.f, &P, 5), 0u);
    EXPECT_EQ(P.carry, 3u + 4u * 5u);
    ASSERT_EQ(t.f.count, 1);
    const MotionBox& n = t.f.current[0];
    EXPECT_EQ(n.cells[0], 2);
    EXPECT_EQ(n.cells[1], 3);  // 70 -> first row at 96
    EXPECT_EQ(n.cells[2], 5);
    EXPECT_EQ(n.cells[3], 6);  // last row below 200 is 192
    EXPECT_EQ(n.carry, 3u + 4u * 5u);
    EXPECT_EQ(n.rect[0], 64);
    EXPECT_EQ(n.rect[1], 70);
    EXPECT_EQ(n.rect[2], 192);
    EXPECT_EQ(n.rect[3], 200);
    ASSERT_EQ(MotionBoxFinder_addBox(&t.f, &P, 1), 0u);
    EXPECT_EQ(t.f.count, 2);
    EXPECT_EQ(P.carry, 23u + 4u);
    ASSERT_EQ(MotionBoxFinder_addBox(&t.f, &P, 1), 0u);
    EXPECT_EQ(t.f.count, 2);  // no free slot
    EXPECT_EQ(P.carry, 27u);
}

// The carry added to the source box depends on the motion measured over the copy's cells (64..192
// x 64..192 -> lattice columns and rows 2..5): above T = 640 / 2000 = 0.32 px the weight itself,
// else four times the weight; the copy is moved back by trunc(2 x the measured direction).
// Uniform motion (vx, vy) over the cells measures exactly (vx, vy).
TEST(BoxCarryOver, CarryWeightFollowsTheMeasuredMotion) {
    struct Case {
        double vx, vy;
        uint32_t weight, added;
        int32_t shiftX, shiftY;
    } cases[] = {
        {0.0, 0.0, 1, 4, 0, 0},     // still: 4 x 1
        {0.3, 0.0, 5, 20, 0, 0},    // hypot 0.3 <= 0.32: 4 x 5, trunc(0.6) = 0
        {0.3, 0.2, 1, 1, 0, 0},     // hypot 0.36 > 0.32: 1
        {1.75, -2.6, 5, 5, -3, 5},  // trunc(3.5) = 3, trunc(-5.2) = -5
    };
    for (const Case& c : cases) {
        BoxFinderFixture t(2);
        ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
        for (int j = 2; j <= 5; ++j)
            for (int i = 2; i <= 5; ++i) {
                t.vec[2 * (j * t.cols + i)] = c.vx;
                t.vec[2 * (j * t.cols + i) + 1] = c.vy;
            }
        t.f.count = 0;
        MotionBox P = mot3_checks::carriedBox(64, 64, 192, 192, 10, 2);
        ASSERT_EQ(MotionBoxFinder_addBox(&t.f, &P, c.weight), 0u);
        ASSERT_EQ(t.f.count, 1);
        EXPECT_EQ(P.carry, 10u + c.added) << c.vx << "," << c.vy;
        const MotionBox& n = t.f.current[0];
        EXPECT_EQ(n.rect[0], 64 + c.shiftX) << c.vx << "," << c.vy;
        EXPECT_EQ(n.rect[2], 192 + c.shiftX);
        EXPECT_EQ(n.rect[1], 64 + c.shiftY);
        EXPECT_EQ(n.rect[3], 192 + c.shiftY);
    }
}

// A tracked box whose object stops (all vectors zero): every update carries it over (step 1),
// the copy matches the box it came from and inherits its carry, which grows by 4 per update on a
// still field. After the eighth carry the carry is 32 > 31, so the ninth update carries nothing
// and no box is left.
TEST(BoxCarryOver, LostBoxIsDroppedOnceItsCarryPasses31) {
    BoxFinderFixture t(1);
    auto blob = [&](int x0, int y0, int x1, int y1, double vx) {
        std::fill(t.vec.begin(), t.vec.end(), 0.0);
        for (int j = 0; j < t.rows; ++j)
            for (int i = 0; i < t.cols; ++i) {
                const int x = t.lattice.dstX[j * t.cols + i], y = t.lattice.dstY[j * t.cols + i];
                if (x >= x0 && x < x1 && y >= y0 && y < y1) t.vec[2 * (j * t.cols + i)] = vx;
            }
    };
    int32_t n = -1;
    for (int k = 0; k < 9; ++k) {  // detected from the fifth update, reported from the seventh
        blob(224 + 8 * k, 160, 384 + 8 * k, 288, 4.0);
        ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
    }
    ASSERT_EQ(MotionBoxFinder_getCount(&t.f, &n), 0u);
    ASSERT_EQ(n, 1);
    int32_t id0 = -1;
    ASSERT_EQ(MotionBoxFinder_getTrackId(&t.f, &id0, 0), 0u);
    std::fill(t.vec.begin(), t.vec.end(), 0.0);
    for (int carried = 1; carried <= 8; ++carried) {
        ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
        ASSERT_EQ(MotionBoxFinder_getCount(&t.f, &n), 0u);
        ASSERT_EQ(n, 1) << "carry " << carried;
        EXPECT_EQ(t.f.current[0].carry, 4u * carried);
        int32_t id = -1;
        ASSERT_EQ(MotionBoxFinder_getTrackId(&t.f, &id, 0), 0u);
        EXPECT_EQ(id, id0);
    }
    ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
    ASSERT_EQ(MotionBoxFinder_getCount(&t.f, &n), 0u);
    EXPECT_EQ(n, 0);
}

namespace mot3_checks {

// Class after feeding the directions (dx, 0) in turn to a fresh classifier over a 600 x 400
// region (threshold 600 / 300 = 2 px: |dx| = 5 moves along the axis, |dx| = 1 is idle).
std::vector<uint32_t> patternClasses(const std::vector<double>& dxs) {
    MotionPattern p;
    EXPECT_EQ(MotionPattern_construct(&p, nullptr), 0u);
    const int32_t roi[4] = {0, 0, 600, 400};
    EXPECT_EQ(MotionPattern_start(&p, roi), 0u);
    MotionBox b;
    MotionBox_setEmpty(&b);
    std::vector<uint32_t> out;
    for (size_t k = 0; k < dxs.size(); ++k) {
        b.trackCount = (uint32_t)k + 1;
        b.dir[0] = dxs[k];
        b.dir[1] = 0.0;
        EXPECT_EQ(MotionPattern_update(&p, &b), 0u);
        uint32_t cls = 9, run = 0;
        EXPECT_EQ(MotionPattern_get(&p, &cls, &run), 0u);
        out.push_back(cls);
    }
    EXPECT_EQ(MotionPattern_destroy(&p), 0u);
    return out;
}

}  // namespace mot3_checks

// Horizontal back and forth: the first move after a reset counts as a reversal (nothing moved
// before it), so five alternating moves give class 1 on the fifth update, not before. Three idle
// updates keep the count (the fifth reversal after them still gives class 1); a fourth idle
// update clears it.
// A new track (trackCount 0) resets the classifier's motion state but keeps the last class, so the
// run of the new track's first class starts from 0 when the class differs: five horizontal
// reversals end the first track in class 1; a new track moving 1 px (idle) is class 0, a change,
// so the run reported is 0 + 1. When the first track ended in class 0 (four reversals), the new
// track's class 0 repeats it: run 1, reported 2.
TEST(BoxCarryOver, NewTrackKeepsTheClassSoTheRunRestarts) {
    struct Case {
        std::vector<double> firstTrack;
        uint32_t firstClass, newRun;
    } cases[] = {{{5, -5, 5, -5, 5}, 1, 1}, {{5, -5, 5, -5}, 0, 2}};
    for (const Case& c : cases) {
        MotionPattern p;
        ASSERT_EQ(MotionPattern_construct(&p, nullptr), 0u);
        const int32_t roi[4] = {0, 0, 600, 400};  // threshold 2 px
        ASSERT_EQ(MotionPattern_start(&p, roi), 0u);
        MotionBox b;
        MotionBox_setEmpty(&b);
        for (size_t k = 0; k < c.firstTrack.size(); ++k) {
            b.trackCount = (uint32_t)k + 1;
            b.dir[0] = c.firstTrack[k];
            b.dir[1] = 0.0;
            ASSERT_EQ(MotionPattern_update(&p, &b), 0u);
        }
        uint32_t cls = 9, run = 0;
        ASSERT_EQ(MotionPattern_get(&p, &cls, &run), 0u);
        ASSERT_EQ(cls, c.firstClass);
        b.trackCount = 0;
        b.dir[0] = 1.0;
        ASSERT_EQ(MotionPattern_update(&p, &b), 0u);
        ASSERT_EQ(MotionPattern_get(&p, &cls, &run), 0u);
        EXPECT_EQ(cls, 0u);
        EXPECT_EQ(run, c.newRun) << c.firstTrack.size();
        EXPECT_EQ(MotionPattern_destroy(&p), 0u);
    }
}

TEST(BoxCarryOver, PatternReversalsAndIdleReset) {
    using V = std::vector<uint32_t>;
    EXPECT_EQ(mot3_checks::patternClasses({5, -5, 5, -5, 5}), (V{0, 0, 0, 0, 1}));
    EXPECT_EQ(mot3_checks::patternClasses({5, -5, 5, -5, 1, 1, 1, 5}), (V{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(mot3_checks::patternClasses({5, -5, 5, -5, 1, 1, 1, 1, 5}), (V{0, 0, 0, 0, 0, 0, 0, 0, 0}));
}
