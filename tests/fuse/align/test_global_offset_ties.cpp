// Equal costs in the translation searches: the current offset keeps its place against any cell of
// equal cost, and among the other cells the first one visited wins.
#include <gtest/gtest.h>

#include <string>

#include "AlignTestUtil.h"

namespace {

// Rows of vertical stripes two pixels apart (0, 100, 0, ...); phase 1 starts with 100.
void Stripes(CGrayImage* g, int w, int h, int phase) {
    ASSERT_TRUE(g->Allocate(w, h, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) g->m_pData[(size_t)y * g->m_nStride + x] = (uint8_t)(((x + phase) % 2) * 100);
}

void Flat(CGrayImage* g, int w, int h) {
    ASSERT_TRUE(g->Allocate(w, h, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) g->m_pData[(size_t)y * g->m_nStride + x] = 77;
}

enum Search { kNeighbour, kLevel0, kFull1 };

std::string RunSearch(CMultipleImagesAlignFilterOpt& af, Search s, const CGrayImage& N, const CGrayImage& F, int32_t off[2]) {
    testing::internal::CaptureStdout();
    if (s == kNeighbour) af.SearchOffsetNeighbour(&N, &F, off);
    if (s == kLevel0) af.SearchOffsetLevel0(&N, &F, off);
    if (s == kFull1) af.SearchOffsetFull(&N, &F, off, 1);
    return testing::internal::GetCapturedStdout();
}

}  // namespace

// Two identical flat images: every cell costs 0, so no search moves the offset.
TEST(GlobalOffsetTies, CentreKeepsItsPlaceOnEqualCosts) {
    CMultipleImagesAlignFilterOpt af;
    CGrayImage N, F;
    Flat(&N, 40, 12);
    Flat(&F, 40, 12);
    for (Search s : {kNeighbour, kLevel0, kFull1}) {
        int32_t off[2] = {3, -2};
        const std::string out = RunSearch(af, s, N, F, off);
        EXPECT_EQ(3, off[0]) << s;
        EXPECT_EQ(-2, off[1]) << s;
        EXPECT_EQ(std::string::npos, out.find("Offset Out Of Range!!!")) << s;
    }
}

// Stripes of opposite phase: with identical rows the cost is 0 at every odd horizontal move u and
// positive at every even one, whatever the vertical move v. So the centre loses, and the zero cells
// tie with each other:
// - first window, order (-1,-1), (0,-1), (1,-1), ...: (-1,-1) is the first zero and stays best;
// - the neighbour search's second window around (-1,-1) visits (-2,-2), (-1,-2), (0,-2), (-2,-1),
//   (-2,0): (-1,-2) ties at 0 and does not replace it;
// - the full search with radius 1 scans v = -2 first, u upward: (-1,-2) is the first zero, on the
//   outer ring, so it is reported and applied.
TEST(GlobalOffsetTies, FirstVisitedCellWinsAmongEqualCosts) {
    CMultipleImagesAlignFilterOpt af;
    CGrayImage N, F;
    Stripes(&N, 40, 12, 0);
    Stripes(&F, 40, 12, 1);
    struct Case {
        Search s;
        int start[2];
        int want[2];
        bool outOfRange;
    } cases[] = {
        {kNeighbour, {0, 0}, {-1, -1}, false},
        {kLevel0, {0, 0}, {-1, -1}, false},
        {kFull1, {0, 0}, {-1, -2}, true},
        // From an even start the parity, and so the pattern of zeros, is the same.
        {kNeighbour, {2, 1}, {1, 0}, false},
        {kLevel0, {-2, 3}, {-3, 2}, false},
        {kFull1, {4, -1}, {3, -3}, true},
    };
    for (const Case& c : cases) {
        int32_t off[2] = {c.start[0], c.start[1]};
        const std::string out = RunSearch(af, c.s, N, F, off);
        EXPECT_EQ(c.want[0], off[0]) << c.s << " from " << c.start[0] << "," << c.start[1];
        EXPECT_EQ(c.want[1], off[1]) << c.s << " from " << c.start[0] << "," << c.start[1];
        EXPECT_EQ(c.outOfRange, out.find("Offset Out Of Range!!!") != std::string::npos) << c.s;
    }
}
