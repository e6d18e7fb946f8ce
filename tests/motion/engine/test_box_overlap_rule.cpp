// Selection of motion boxes around the overlap limit: a candidate is refused when its overlap
// with a box already taken exceeds a tenth of the smaller of the two. Two diagonal blocks whose
// boxes meet at a corner give candidate pairs with an overlap just below, exactly at and just above a tenth.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "BoxFinderFixture.h"

namespace mot3_checks {

struct OverlapFixture : BoxFinderFixture {
    OverlapFixture() : BoxFinderFixture(3) {}
    // Lattice points [i0, i1) x [j0, j1) move by (vx, 0).
    void block(int i0, int j0, int i1, int j1, double vx) {
        for (int j = j0; j < j1; ++j)
            for (int i = i0; i < i1; ++i) vec[2 * (j * cols + i)] = vx;
    }
    // Four updates build the integral image; then every candidate in queue order.
    std::vector<MotionBoxCandidate> candidates() {
        for (int k = 0; k < 4; ++k) EXPECT_EQ(MotionBoxFinder_update(&f, vec.data()), 0u);
        return queueOrder();
    }
};

int64_t ovInter(const int32_t* a, const int32_t* b) {
    const int64_t w = std::min(a[2], b[2]) - std::max(a[0], b[0]), h = std::min(a[3], b[3]) - std::max(a[1], b[1]);
    return (w > 0 && h > 0) ? w * h : 0;
}
int64_t ovArea(const int32_t* r) { return (int64_t)(r[2] - r[0]) * (r[3] - r[1]); }

struct SeenCells {
    std::vector<std::vector<int32_t>> cells;
};
double recordCells(void* arg, const int32_t*, const MotionBox* b) {
    if (b->cells[0] < 0) return -1.0;
    static_cast<SeenCells*>(arg)->cells.push_back({b->cells[0], b->cells[1], b->cells[2], b->cells[3]});
    return 0.5;
}

}  // namespace mot3_checks

// Block A at lattice points [4, 4 + wa) x [2, 2 + ha), block B of 4 x 4 points diagonally below
// and right of it, gap columns apart: their boxes reach past the blocks by the sub-step edges and
// meet at a corner. The reference selection
// walks the queue and takes a candidate unless 10 * overlap > smaller area (integer form) for some
// box taken before; the finder's own selection must take as many boxes. Below the limit the
// corner pair is both taken; above it the later one is refused.
TEST(BoxOverlapRule, CornerOverlapAroundATenth) {
    struct Case {
        int wa, ha, gap;
        double va, vb;
        int64_t inter, smaller;  // overlap and smaller area of the deciding pair, in pixels
        bool kept;
    } cases[] = {
        {4, 4, 0, 1.1, 0.8, 3040, 30456, true},    // 0.0998 of the smaller box: both taken
        {5, 6, 1, 1.2, 2.42, 5472, 54720, true},   // exactly a tenth: both taken
        {4, 4, 1, 0.9, 1.3, 2739, 27140, false},   // 0.1009: the second refused
    };
    for (const auto& c : cases) {
        mot3_checks::OverlapFixture t;
        t.block(4, 2, 4 + c.wa, 2 + c.ha, c.va);
        t.block(4 + c.wa + c.gap, 2 + c.ha, 8 + c.wa + c.gap, 6 + c.ha, c.vb);
        const auto cands = t.candidates();
        ASSERT_GE(cands.size(), 2u) << c.gap;
        // Reference selection, at most three boxes.
        std::vector<MotionBoxCandidate> taken;
        bool decided = false;
        for (const auto& cand : cands) {
            if (taken.size() == 3) break;
            bool ok = true;
            for (const auto& s : taken) {
                const int64_t in = mot3_checks::ovInter(s.rect, cand.rect);
                const int64_t m = std::min(mot3_checks::ovArea(s.rect), mot3_checks::ovArea(cand.rect));
                if (in == c.inter && m == c.smaller) decided = true;
                if (in >= 1 && m >= 1 && 10 * in > m) ok = false;
            }
            if (ok) taken.push_back(cand);
        }
        ASSERT_TRUE(decided) << "the pair at the limit is not among the candidates, gap " << c.gap;
        EXPECT_EQ(c.kept, 10 * c.inter <= c.smaller);
        mot3_checks::SeenCells seen;
        ASSERT_EQ(MotionBoxFinder_setScoreCallback(&t.f, &seen, mot3_checks::recordCells), 0u);
        ASSERT_EQ(MotionBoxFinder_update(&t.f, t.vec.data()), 0u);
        // The scorer sees as many boxes (their cells refined after the selection).
        EXPECT_EQ(seen.cells.size(), taken.size()) << c.gap;
        EXPECT_EQ(taken.size(), c.kept ? 2u : 1u) << c.gap;
        int32_t n = -1;
        ASSERT_EQ(MotionBoxFinder_getCount(&t.f, &n), 0u);
        EXPECT_EQ(n, (int32_t)taken.size()) << c.gap;
    }
}
