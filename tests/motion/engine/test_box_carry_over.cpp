// Carrying a lost box over into the current array: which boxes are refused (too long carried,
// too short a track, touching the frame, no free slot), the cells found for an accepted one and
// the carry it accumulates, on a still field (no measured motion, so the rect stays in place);
// and the reversal count of the back-and-forth classifier around its first move and idle reset.
#include <gtest/gtest.h>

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
        const MotionBox P = mot3_checks::carriedBox(c.x0, c.y0, c.x1, c.y1, c.carry, c.tracks);
        ASSERT_EQ(MotionBoxFinder_addBox(&t.f, &P, 1), 0u);
        EXPECT_EQ(t.f.count, c.added ? 1 : 0) << c.x0 << "," << c.y0 << "," << c.x1 << "," << c.y1 << " carry "
                                              << c.carry << " tracks " << c.tracks;
    }
}

// An accepted box: cells from the first lattice column at or right of x0 (64 -> 2) to the last
// one left of x1 (192 -> 160 -> 5), likewise rows; no measured motion, so the carry grows by
// 4 x weight and the rect stays. With both slots taken nothing more is added.
TEST(BoxCarryOver, CellsCarryAndFullArray) {
    BoxFinderFixture t(2);
    ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
    t.f.count = 0;
    const MotionBox P = mot3_checks::carriedBox(64, 70, 192, 200, 3, 2);
    ASSERT_EQ(MotionBoxFinder_addBox(&t.f, &P, 5), 0u);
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
    ASSERT_EQ(MotionBoxFinder_addBox(&t.f, &P, 1), 0u);
    EXPECT_EQ(t.f.count, 2);  // no free slot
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
TEST(BoxCarryOver, PatternReversalsAndIdleReset) {
    using V = std::vector<uint32_t>;
    EXPECT_EQ(mot3_checks::patternClasses({5, -5, 5, -5, 5}), (V{0, 0, 0, 0, 1}));
    EXPECT_EQ(mot3_checks::patternClasses({5, -5, 5, -5, 1, 1, 1, 5}), (V{0, 0, 0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(mot3_checks::patternClasses({5, -5, 5, -5, 1, 1, 1, 1, 5}), (V{0, 0, 0, 0, 0, 0, 0, 0, 0}));
}
