// Coarse-to-fine search of the global translation between a frame and its neighbour.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "fuse/align/MultipleImagesAlignFilter.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/ParallelFor.h"

namespace {

// Region sizes come from the bounds alone, so the stride and any margin outside the region play no
// part.
inline int Width(const CGrayImage* im) { return im->m_nRight - im->m_nLeft; }
inline int Height(const CGrayImage* im) { return im->m_nBottom - im->m_nTop; }

// Squared differences of one overlap row: 4 of every full block of 16 pixels, then every pixel
// of the tail.
inline int32_t OffsetRowSum(const uint8_t* p, const uint8_t* q, int n) {
    int32_t s = 0;
    int x = 0;
    // Each full block of 16 adds only its first 4 pixels, while the tail adds every pixel: for n =
    // 40 that is pixels 0-3 and 16-19, then 32-39, so 16 squared differences in all.
    for (; x + 16 <= n; x += 16) {
        for (int i = 0; i < 4; ++i) {
            const int32_t d = (int32_t)p[x + i] - (int32_t)q[x + i];
            s += d * d;
        }
    }
    for (; x < n; ++x) {
        const int32_t d = (int32_t)p[x] - (int32_t)q[x];
        s += d * d;
    }
    return s;
}

// Half-open column and row ranges in P's region coordinates over which P(x, y) is compared with
// Q(x + dx, y + dy).
struct Overlap {
    int x0, x1, y0, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

// Built from P's size alone, so Q must be at least as large as P: for width 100 and dx = 5 the
// columns are 0..94 of P against 5..99 of Q, and for dx = -5 they are 5..99 against 0..94.
inline Overlap OverlapOf(const CGrayImage* P, int dx, int dy) {
    const int w = Width(P), h = Height(P);
    return Overlap{std::max(0, -dx), w - std::max(0, dx), std::max(0, -dy), h - std::max(0, dy)};
}

// Address of region pixel (x, y), counted from m_nLeft and m_nTop with a byte stride.
inline const uint8_t* RowAt(const CGrayImage* im, int x, int y) {
    return im->m_pData + (ptrdiff_t)(im->m_nTop + y) * im->m_nStride + im->m_nLeft + x;
}

}  // namespace

double CMultipleImagesAlignFilter::CalcOffsetMSE_opt(const CGrayImage* P, const CGrayImage* Q, int dx, int dy) {
    const Overlap o = OverlapOf(P, dx, dy);
    // Infinity makes an offset without overlap lose every strict less-than comparison in the
    // searches below.
    if (o.empty() || P->m_pData == nullptr || Q->m_pData == nullptr) return std::numeric_limits<double>::infinity();
    // The row sums are integers: an exact 64-bit reduction gives the same total whatever the team.
    std::atomic<int64_t> total(0);
    xlqpar::ParallelForDynamic(xlqpar::DefaultTeamSize(), o.y0, o.y1, 8, [&](int64_t y_, int) {
        const int y = (int)y_;
        total.fetch_add(OffsetRowSum(RowAt(P, o.x0, y), RowAt(Q, o.x0 + dx, y + dy), o.x1 - o.x0),
                        std::memory_order_relaxed);
    });
    // The divisor is the whole overlap area rather than the number of pixels OffsetRowSum samples.
    return (double)total.load() / (double)((int64_t)(o.x1 - o.x0) * (int64_t)(o.y1 - o.y0));
}

// Single-threaded counterpart of CalcOffsetMSE_opt over the same sampled row sums, accumulated in
// double.
double CMultipleImagesAlignFilter::CalcOffsetMSE(const CGrayImage* P, const CGrayImage* Q, int dx, int dy) {
    const Overlap o = OverlapOf(P, dx, dy);
    if (o.empty() || P->m_pData == nullptr || Q->m_pData == nullptr) return std::numeric_limits<double>::infinity();
    double total = 0.0;
    for (int y = o.y0; y < o.y1; ++y)
        total += (double)OffsetRowSum(RowAt(P, o.x0, y), RowAt(Q, o.x0 + dx, y + dy), o.x1 - o.x0);
    return total / (double)((int64_t)(o.x1 - o.x0) * (int64_t)(o.y1 - o.y0));
}

// The centre and its 8 neighbours in visiting order; the best cell relative to offset.
static double SearchFirstWindow(const CGrayImage* N, const CGrayImage* F, const int32_t offset[2], int* bu, int* bv) {
    *bu = 0;
    *bv = 0;
    // The centre is scored first, so a neighbour replaces it only when strictly lower; among equal
    // neighbours the first in row-by-row order wins.
    double best = CMultipleImagesAlignFilter::CalcOffsetMSE_opt(N, F, offset[0], offset[1]);
    for (int v = -1; v <= 1; ++v)
        for (int u = -1; u <= 1; ++u) {
            if (u == 0 && v == 0) continue;
            const double c = CMultipleImagesAlignFilter::CalcOffsetMSE_opt(N, F, offset[0] + u, offset[1] + v);
            if (c < best) {
                best = c;
                *bu = u;
                *bv = v;
            }
        }
    return best;
}

// When the first window's best cell is off-centre, one more 3x3 window around it is scored,
// skipping cells already scored: 3 new cells for an edge cell such as (1, 0) and 5 for a corner
// such as (1, 1). The offset therefore moves by at most 2 on each axis.
bool CMultipleImagesAlignFilter::SearchOffsetNeighbour(const CGrayImage* N, const CGrayImage* F, int32_t offset[2]) {
    int bu = 0, bv = 0;
    double best = SearchFirstWindow(N, F, offset, &bu, &bv);
    if (bu != 0 || bv != 0) {
        const int cu = bu, cv = bv;
        for (int v = cv - 1; v <= cv + 1; ++v)
            for (int u = cu - 1; u <= cu + 1; ++u) {
                if (std::abs(u) <= 1 && std::abs(v) <= 1) continue;
                const double c = CalcOffsetMSE_opt(N, F, offset[0] + u, offset[1] + v);
                if (c < best) {
                    best = c;
                    bu = u;
                    bv = v;
                }
            }
    }
    offset[0] += bu;
    offset[1] += bv;
    return true;
}

// Finest-level refinement: a single 3x3 window, so the offset moves by at most 1 on each axis.
bool CMultipleImagesAlignFilter::SearchOffsetLevel0(const CGrayImage* N, const CGrayImage* F, int32_t offset[2]) {
    int bu = 0, bv = 0;
    SearchFirstWindow(N, F, offset, &bu, &bv);
    offset[0] += bu;
    offset[1] += bv;
    return true;
}

// Scores every offset within R + 1 of the start, a grid of side 2R + 3: R = 2 gives 49 scores over
// -3..3. The centre starts as best and later cells must be strictly lower.
bool CMultipleImagesAlignFilter::SearchOffsetFull(const CGrayImage* N, const CGrayImage* F, int32_t offset[2], int R) {
    const int side = 2 * R + 3;
    std::vector<double> grid((size_t)side * side);
    for (int v = -(R + 1); v <= R + 1; ++v)
        for (int u = -(R + 1); u <= R + 1; ++u)
            grid[(size_t)(v + R + 1) * side + (u + R + 1)] = CalcOffsetMSE_opt(N, F, offset[0] + u, offset[1] + v);
    int bu = 0, bv = 0;
    double best = grid[(size_t)(R + 1) * side + (R + 1)];
    for (int v = -(R + 1); v <= R + 1; ++v)
        for (int u = -(R + 1); u <= R + 1; ++u) {
            const double c = grid[(size_t)(v + R + 1) * side + (u + R + 1)];
            if (c < best) {
                best = c;
                bu = u;
                bv = v;
            }
        }
    // A best cell on the outer ring, where |u| or |v| equals R + 1, is reported but still applied.
    if (std::abs(bu) > R || std::abs(bv) > R) printf("Offset Out Of Range!!!\n");
    offset[0] += bu;
    offset[1] += bv;
    return true;
}

// Level l of one image sits step entries after level l - 1 in its array. Level L uses initRange
// and finer levels updateRange; a range of 1 takes the two-window neighbour search, any other the
// full grid. Doubling after each level carries the offset to the next finer level's pixel scale.
static void RunOffsetLevels(CMultipleImagesAlignFilter* f, const CGrayImage* pyrN, const CGrayImage* pyrF, int step,
                            int L, int32_t offset[2], int initRange, int updateRange) {
    for (int l = L; l >= 1; --l) {
        const int R = (l == L) ? initRange : updateRange;
        const CGrayImage* N = pyrN + (ptrdiff_t)l * step;
        const CGrayImage* F = pyrF + (ptrdiff_t)l * step;
        if (R == 1)
            f->SearchOffsetNeighbour(N, F, offset);
        else
            f->SearchOffsetFull(N, F, offset, R);
        printf("Level%d Offset=[%d,%d]\n", l, offset[0], offset[1]);
        offset[0] *= 2;
        offset[1] *= 2;
    }
    // Level 0 is searched after the loop with only the single 3x3 window, and is skipped when L is
    // negative.
    if (L >= 0) {
        f->SearchOffsetLevel0(pyrN, pyrF, offset);
        printf("Level%d Offset=[%d,%d]\n", 0, offset[0], offset[1]);
    }
}

// The pyramid array holds kAlignMaxFrames images per level, so image i of level l is pyramid[l *
// kAlignMaxFrames + i]; RunOffsetLevels walks it with that step.
bool CMultipleImagesAlignFilter::EstimateGlobalOffset(const CGrayImage* pyramid, int frame, int neighbour, int levels,
                                                      int32_t offset[2], int initRange, int updateRange) {
    const int L = std::min(std::max(levels, 0), kAlignPyramidLevels - 1);
    const CGrayImage* N0 = &pyramid[neighbour];
    const CGrayImage* F0 = &pyramid[frame];
    // The start offset is the level-0 size difference divided by 2^(L+1), truncated toward zero:
    // widths 1000 and 980 with L = 3 give 20 / 16 = 1.
    offset[0] = (Width(N0) - Width(F0)) / (1 << (L + 1));
    offset[1] = (Height(N0) - Height(F0)) / (1 << (L + 1));
    printf("nTotalLevel = %d nRange = %d\n", L, initRange);
    Tic();
    RunOffsetLevels(this, pyramid + neighbour, pyramid + frame, kAlignMaxFrames, L, offset, initRange, updateRange);
    Toc("---EstimateGlobalOffset---");
    printf("GlobalOffset=[%d,%d]\n", offset[0], offset[1]);
    return true;
}

// Same search for two separate pyramids whose levels are consecutive entries, hence a step of 1,
// and without the timing.
bool CMultipleImagesAlignFilter::EstimateGlobalOffsetPyramids(const CGrayImage* pyramidN, const CGrayImage* pyramidF,
                                                              int levels, int32_t offset[2], int initRange,
                                                              int updateRange) {
    const int L = std::min(std::max(levels, 0), kAlignPyramidLevels - 1);
    offset[0] = (Width(pyramidN) - Width(pyramidF)) / (1 << (L + 1));
    offset[1] = (Height(pyramidN) - Height(pyramidF)) / (1 << (L + 1));
    RunOffsetLevels(this, pyramidN, pyramidF, 1, L, offset, initRange, updateRange);
    printf("GlobalOffset=[%d,%d]\n", offset[0], offset[1]);
    return true;
}
