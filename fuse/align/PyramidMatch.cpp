// Translation search between two gray pyramids: costs, search steps and the level drivers.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "fuse/align/PyramidMatch.h"
#include "fuse/core/DebugLog.h"
#include "fuse/core/RoiSize.h"

namespace {

// Region row y of an image, y clamped into its region.
inline const uint8_t* RoiRow(const CGrayImage* im, int y) {
    // Rows above or below the region repeat its first or last row; for example, y = -3 reads row
    // 0.
    y = std::min(std::max(y, 0), RoiH(im) - 1);
    return im->m_pData + (ptrdiff_t)(im->m_nTop + y) * im->m_nStride + im->m_nLeft;
}

// Sum of squared differences over the overlap of A (its region size W x H) with B shifted by
// (dx, dy), on every `step`-th row and column counted from 0. Rows and columns of B are clamped
// into B's region, so a smaller B is never read outside its region.
double Cost(const CGrayImage* A, const CGrayImage* B, int dx, int dy, int step) {
    const int W = RoiW(A), H = RoiH(A);
    // The no-overlap cost W * H * 65025 is never below a real mean, which is at most 255 squared.
    const double worst = (double)W * (double)H * 65025.0;
    if (W <= 0 || H <= 0 || A->m_pData == nullptr || B->m_pData == nullptr || RoiW(B) <= 0 || RoiH(B) <= 0)
        return worst;
    // The overlap is taken in A's region size. With W = 100 and dx = 10, columns 0..89 of A are
    // used; with dx = -10, columns 10..99.
    const int x0 = std::max(0, -dx), x1 = std::min(W, W - dx);
    const int y0 = std::max(0, -dy), y1 = std::min(H, H - dy);
    // The start is rounded up to a multiple of step, so samples stay on the same grid for every
    // move. For example, x0 = 10 with step 4 starts at 12.
    const int sx0 = (x0 + step - 1) / step * step, sy0 = (y0 + step - 1) / step * step;
    // Past this check count is at least 1, so the division below is defined.
    if (sx0 >= x1 || sy0 >= y1) return worst;
    const int wB = RoiW(B);
    int64_t sum = 0, count = 0;
    for (int r = sy0; r < y1; r += step) {
        const uint8_t* a = RoiRow(A, r);
        const uint8_t* b = RoiRow(B, r + dy);
        for (int x = sx0; x < x1; x += step) {
            // B's column is clamped just as RoiRow clamps its row. This matters when B's region is
            // narrower than A's.
            const int d = (int)a[x] - (int)b[std::min(x + dx, wB - 1)];
            sum += d * d;
            ++count;
        }
    }
    return (double)sum / (double)count;
}

// The 3 x 3 cells around move (cx, cy), j outer and i inner, minus the cells `skip` names; a
// strictly lower cost moves the best.
template <typename CostFn>
void Step3x3(CostFn cost, int cx, int cy, double* best, int* bx, int* by, bool (*skip)(int, int)) {
    for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
            if (skip(cx + i, cy + j)) continue;
            const double c = cost(cx + i, cy + j);
            if (c < *best) {
                *best = c;
                *bx = cx + i;
                *by = cy + j;
            }
        }
}

bool SkipCentre(int i, int j) { return i == 0 && j == 0; }
// This is used on the second step. Its cells are moves relative to the start, so it skips the 3 x
// 3 window that was already costed.
bool SkipFirstWindow(int i, int j) { return std::abs(i) <= 1 && std::abs(j) <= 1; }

bool LevelOk(int L, const char* who) {
    if (L < 0 || L > 30) {
        printf("%s: level %d out of range\n", who, L);
        XlqLogError("%s: level %d out of range", who, L);
        return false;
    }
    return true;
}

// Level-L start offset that centres the level-0 regions on each other.
void StartOffset(const CGrayImage* pyrA, const CGrayImage* pyrB, int L, int32_t offset[2]) {
    // This is half the region size difference in level-L pixels. With B 1000 wide, A 960 and L =
    // 2, it gives 40 / 8 = 5, which is 20 level-0 pixels.
    const int div = 1 << (L + 1);
    offset[0] = (RoiW(pyrB) - RoiW(pyrA)) / div;
    offset[1] = (RoiH(pyrB) - RoiH(pyrA)) / div;
}

void PrintLevel(int l, const int32_t offset[2]) { printf("Level%d Offset=[%d,%d]\n", l, offset[0], offset[1]); }

bool FullSearchWith(const CGrayImage* A, const CGrayImage* B, int32_t offset[2], int R, int step) {
    const double worst = (double)RoiW(A) * (double)RoiH(A) * 65025.0;
    double best = worst;
    int bi = 0, bj = 0;
    // The scan covers one cell beyond R on every side, so R = 2 costs 7 x 7 = 49 moves around the
    // current offset.
    for (int j = -(R + 1); j <= R + 1; ++j)
        for (int i = -(R + 1); i <= R + 1; ++i) {
            const double c = Cost(A, B, offset[0] + i, offset[1] + j, step);
            if (c < best) {
                best = c;
                bi = i;
                bj = j;
            }
        }
    // A best on the outer ring is still applied; the printed line only flags it. The result is
    // always true.
    if (std::abs(bi) > R || std::abs(bj) > R) printf("Offset Out Of Range!!!\n");
    offset[0] += bi;
    offset[1] += bj;
    return true;
}

}  // namespace

double CPyramidMatch::MatchCost(const CGrayImage* A, const CGrayImage* B, int dx, int dy) const {
    return Cost(A, B, dx, dy, 1);
}

double CPyramidMatch::MatchCostSparse(const CGrayImage* A, const CGrayImage* B, int dx, int dy) const {
    return Cost(A, B, dx, dy, 4);
}

void CPyramidMatch::LocalSearchStep(const CGrayImage* A, const CGrayImage* B, int32_t offset[2]) const {
    const int ox = offset[0], oy = offset[1];
    auto cost = [&](int i, int j) { return Cost(A, B, ox + i, oy + j, 1); };
    // Starting from the centre's own cost, the offset moves only when a neighbour is strictly
    // cheaper.
    double best = cost(0, 0);
    int bx = 0, by = 0;
    Step3x3(cost, 0, 0, &best, &bx, &by, SkipCentre);
    offset[0] += bx;
    offset[1] += by;
}

void CPyramidMatch::LocalSearch(const CGrayImage* A, const CGrayImage* B, int32_t offset[2]) const {
    const int ox = offset[0], oy = offset[1];
    auto cost = [&](int i, int j) { return Cost(A, B, ox + i, oy + j, 1); };
    double best = cost(0, 0);
    int bx = 0, by = 0;
    Step3x3(cost, 0, 0, &best, &bx, &by, SkipCentre);
    // The second step skips cells already costed. After a move to (1, 1), five new cells are
    // tried; after (1, 0), three.
    if (bx != 0 || by != 0) Step3x3(cost, bx, by, &best, &bx, &by, SkipFirstWindow);
    offset[0] += bx;
    offset[1] += by;
}

bool CPyramidMatch::FullSearch(const CGrayImage* A, const CGrayImage* B, int32_t offset[2], int R) const {
    return FullSearchWith(A, B, offset, R, 1);
}

bool CPyramidMatch::FullSearchSparse(const CGrayImage* A, const CGrayImage* B, int32_t offset[2], int R) const {
    return FullSearchWith(A, B, offset, R, 4);
}

bool CPyramidMatch::PyramidOffset(const CGrayImage* pyrA, const CGrayImage* pyrB, int L, int32_t offset[2],
                                  int topRange, int range) const {
    // S = 0 makes every level use the full-pixel cost.
    return PyramidOffsetSparse(pyrA, pyrB, L, 0, offset, topRange, range);
}

bool CPyramidMatch::PyramidOffsetRange(const CGrayImage* pyrA, const CGrayImage* pyrB, int T, int Bt,
                                       int32_t offset[2], int topRange, int range) const {
    if (!LevelOk(T, "PyramidOffsetRange") || !LevelOk(Bt, "PyramidOffsetRange")) return false;
    StartOffset(pyrA, pyrB, T, offset);
    // When the top level is below the bottom level, no search runs and the start offset is only
    // scaled to level 0.
    if (T < Bt) {
        offset[0] *= 1 << T;
        offset[1] *= 1 << T;
    } else {
        for (int l = T; l >= Bt; --l) {
            const int R = (l == T) ? topRange : range;
            if (R == 1)
                LocalSearch(pyrA + l, pyrB + l, offset);
            else
                FullSearch(pyrA + l, pyrB + l, offset, R);
            PrintLevel(l, offset);
            // Doubling carries the offset to the next finer level, but never past level 0.
            if (l > 0) {
                offset[0] *= 2;
                offset[1] *= 2;
            }
        }
        // After level Bt the offset was doubled once, into level Bt-1 units, so scaling by
        // 2^(Bt-1) reaches level 0. With Bt = 3 it is doubled at level 3 and then multiplied by 4
        // here.
        if (Bt > 1) {
            offset[0] *= 1 << (Bt - 1);
            offset[1] *= 1 << (Bt - 1);
        }
    }
    printf("GlobalOffset=[%d,%d]\n", offset[0], offset[1]);
    return true;
}

bool CPyramidMatch::PyramidOffsetSparse(const CGrayImage* pyrA, const CGrayImage* pyrB, int L, int S,
                                        int32_t offset[2], int topRange, int range) const {
    if (!LevelOk(L, "PyramidOffset")) return false;
    StartOffset(pyrA, pyrB, L, offset);
    for (int l = L; l >= 0; --l) {
        const int R = (l == L) ? topRange : range;
        // Levels at or above S use every pixel; finer levels use every 4th row and column.
        FullSearchWith(pyrA + l, pyrB + l, offset, R, l >= S ? 1 : 4);
        PrintLevel(l, offset);
        if (l > 0) {
            offset[0] *= 2;
            offset[1] *= 2;
        }
    }
    printf("GlobalOffset=[%d,%d]\n", offset[0], offset[1]);
    return true;
}

bool CPyramidMatch::UpdateOffset(const CGrayImage* pyrA, const CGrayImage* pyrB, int n, int32_t offset[2],
                                 int range) const {
    // An n below 1 keeps the offset as given.
    if (n < 1) {
        printf("Update GlobalOffset=[%d,%d]\n", offset[0], offset[1]);
        return true;
    }
    if (!LevelOk(n - 1, "UpdateOffset")) return false;
    // Arithmetic shift: floor division by 2^(n-1).
    offset[0] >>= (n - 1);
    // The level-0 offset becomes a level n-1 offset; for example, -5 with n = 3 gives -2.
    offset[1] >>= (n - 1);
    for (int l = n - 1; l >= 1; --l) {
        if (range == 1)
            LocalSearch(pyrA + l, pyrB + l, offset);
        else
            FullSearch(pyrA + l, pyrB + l, offset, range);
        PrintLevel(l, offset);
        // Each refined level is doubled before the next finer one, so level 0 starts from twice
        // the level-1 result.
        offset[0] *= 2;
        offset[1] *= 2;
    }
    LocalSearchStep(pyrA, pyrB, offset);
    PrintLevel(0, offset);
    printf("Update GlobalOffset=[%d,%d]\n", offset[0], offset[1]);
    return true;
}
