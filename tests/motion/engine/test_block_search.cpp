#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "../models/ModelsTestSupport.h"
#include "motion/engine/MotionBlockSearch.h"

namespace {

// Smooth texture sampled at (x - tx, y - ty): a sum of slanted sines, so that sub-pixel shifts of
// the content are exact in closed form.
double texture(double x, double y) {
    return 128.0 + 45.0 * std::sin(0.55 * x + 0.2 * y) + 40.0 * std::sin(0.37 * y - 0.3 * x + 1.0) +
           25.0 * std::sin(0.9 * x + 0.7 * y + 2.0);
}

void paint(ComImage* im, double tx, double ty, bool flat = false) {
    for (int y = 0; y < im->height; ++y)
        for (int x = 0; x < im->width; ++x) {
            double v = flat ? 90.0 : texture(x - tx, y - ty);
            im->plane0[(size_t)y * im->stride0 + x] = (uint8_t)std::lround(std::min(255.0, std::max(0.0, v)));
        }
}

struct SearchFixture {
    ModelsHeap mem{16u << 20};
    MotionCoreParams params{};
    MotionMesh mesh{};
    BlockSearchLevel level{};
    std::vector<ComImage> frames;
    int W, H;

    SearchFixture(int w, int h, ComWorkerPool* pool = nullptr) : W(w), H(h) {
        MotionCoreParams_setConstruction(&params);
        MotionCoreParams_setEngine(&params);
        EXPECT_EQ(MotionMesh_construct(&mesh, &mem.heap), 0u);
        EXPECT_EQ(MotionMesh_create(&mesh, w, h, 8, 8), 0u);
        EXPECT_EQ(BlockSearchLevel_construct(&level, &mem.heap), 0u);
        BlockSearchLevel_setPool(&level, pool);
        EXPECT_EQ(BlockSearchLevel_start(&level, &mesh, params.halfStep, &params), 0u);
        for (int k = 0; k < 4; ++k) frames.push_back(makeImage(&mem.heap, w, h));
    }
    ~SearchFixture() {
        EXPECT_EQ(BlockSearchLevel_destroy(&level), 0u);
        MotionMesh_destroy(&mesh);
        for (auto& f : frames) ComImage_destroy(&f);
    }
    // Frames at times -1.5, -0.5, 0.5, 1.5 around the centre instant, moving (ux, uy) a frame.
    void paintMoving(double ux, double uy, bool flat = false) {
        const double t[4] = {0.5, 1.5, -0.5, -1.5};  // A0, A1, B0, B1
        for (int k = 0; k < 4; ++k) paint(&frames[k], t[k] * ux, t[k] * uy, flat);
    }
    uint32_t setFrames(int n) {
        const ComImage* A[2] = {&frames[0], &frames[1]};
        const ComImage* B[2] = {&frames[2], &frames[3]};
        uint32_t st = BlockSearchLevel_setFrames(&level, A, B, n, n);
        BlockSearchLevel_resetMasks(&level);
        return st;
    }
    const MotionVertex& v(int x, int y) const { return mesh.vertices[y * mesh.cols + x]; }
};

TEST(BlockSearch, CandidateTableIsTheGrowingSquare) {
    std::set<std::pair<int, int>> seen;
    for (int i = 0; i < MOTION_SEARCH_MAX_CANDIDATES; ++i) {
        int dx, dy;
        MotionSearch_candidateOffset(i, &dx, &dy);
        EXPECT_TRUE(seen.insert({dx, dy}).second) << i;
        EXPECT_LE(std::abs(dx), 2);
        EXPECT_LE(std::abs(dy), 2);
        if (i >= 1 && i <= 4) {
            EXPECT_EQ(std::abs(dx) + std::abs(dy), 1) << i;
        }
        if (i >= 5 && i <= 8) {
            EXPECT_EQ(std::abs(dx) * std::abs(dy), 1) << i;
        }
    }
    EXPECT_EQ(seen.size(), 25u);
}

TEST(BlockSearch, ParamBlocksAndLevelCount) {
    MotionCoreParams p;
    MotionCoreParams_setConstruction(&p);
    const int construction[14] = {640, 64, 32, 3, 8192, 1, 32, 9, 8, 8192, 2, 131072, 0, 1};
    EXPECT_EQ(0, memcmp(&p, construction, sizeof construction));
    p.reactivateFactor = 77;
    MotionCoreParams_setEngine(&p);
    const int engine[14] = {160, 40, 10, 1, 2048, 4, 48, 7, 4, 4032, 16, 77, 0, 0};
    EXPECT_EQ(0, memcmp(&p, engine, sizeof engine));
    EXPECT_EQ(MotionCoreParams_isSearchable(&p), 1);
    const int windows[][3] = {{7, 4, 1}, {9, 24, 1}, {8, 4, 0}, {7, 5, 0}, {9, 16, 0}, {7, 20, 1}};
    for (auto& w : windows) {
        p.matchWindow = w[0];
        p.candidateCount = w[1];
        EXPECT_EQ(MotionCoreParams_isSearchable(&p), w[2]) << w[0] << " " << w[1];
    }
    int n = -1;
    EXPECT_EQ(MotionSearchLevelSet_levelCount(&n, 640, 480, 64), 0u);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(MotionSearchLevelSet_levelCount(&n, 60, 50, 64), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(MotionSearchLevelSet_levelCount(nullptr, 60, 50, 64), 0x80000001u);
}

TEST(BlockSearch, PenaltyTableClosedForm) {
    SearchFixture f(64, 48);
    const int32_t* T = f.level.penaltyCentre;
    EXPECT_EQ(T[0], 0);
    for (int a = -32; a < 32; a += 7)
        for (int b = -32; b < 32; b += 5) {
            double d = std::hypot(a + 8.0, (double)b) - 8.0;
            EXPECT_NEAR(T[a * 64 + b], d * d * 32768.0, 1.0) << a << " " << b;
            if (b > -32) {
                EXPECT_EQ(T[a * 64 + b], T[a * 64 - b]) << a << " " << b;  // even in b
            }
        }
}

// Identical (and flat) frames: candidate 0 wins every tie, nothing changes after one iteration.
TEST(BlockSearch, StillFramesEndAfterOneIteration) {
    for (bool flat : {false, true}) {
        SearchFixture f(96, 64);
        f.paintMoving(0, 0, flat);
        ASSERT_EQ(f.setFrames(2), 0u);
        int32_t changed = -1;
        uint32_t residual = 99;
        ASSERT_EQ(MotionCore_searchLevel(&f.level, 1, &changed, &residual), 0u);
        EXPECT_EQ(changed, 0);
        for (int i = 0; i < f.mesh.cols * f.mesh.rows; ++i) {
            EXPECT_EQ(f.mesh.vertices[i].residual[0], 0);
            EXPECT_EQ(f.mesh.vertices[i].residual[1], 0);
        }
        ASSERT_EQ(MotionCore_searchLevelPasses(&f.level, &residual), 0u);
        EXPECT_EQ(f.level.iterations, 2u);  // the explicit one and the single one of the pass
        EXPECT_EQ(f.params.candidatePenalty, 48);
        if (flat) {
            EXPECT_EQ(residual, 0u);
        }
    }
}

// Naive matching cost from the warped targets: double bilinear samples (weights k/16 are exact).
double naiveSample(const ComImage& im, double x, double y) {
    int x0 = (int)std::floor(x), y0 = (int)std::floor(y);
    double fx = x - x0, fy = y - y0;
    auto px = [&](int xx, int yy) { return (double)im.plane0[(size_t)yy * im.stride0 + xx]; };
    double v = (1 - fy) * ((1 - fx) * px(x0, y0) + (fx ? fx * px(x0 + 1, y0) : 0)) +
               (fy ? fy * ((1 - fx) * px(x0, y0 + 1) + (fx ? fx * px(x0 + 1, y0 + 1) : 0)) : 0);
    return v * 256.0;
}

TEST(BlockSearch, MatchCostAgainstNaiveWindowSums) {
    for (int n : {1, 2}) {
        SearchFixture f(80, 64);
        f.params.candidateCount = 24;
        ASSERT_EQ(BlockSearchLevel_start(&f.level, &f.mesh, f.params.halfStep, &f.params), 0u);
        f.paintMoving(0.9, -0.6);
        ASSERT_EQ(f.setFrames(n), 0u);
        int32_t changed;
        uint32_t residual;
        ASSERT_EQ(MotionCore_searchLevel(&f.level, 1, &changed, &residual), 0u);
        const int hw = f.params.matchWindow / 2;
        int checked = 0;
        for (int c = 0; c <= 24; ++c) {
            int dx, dy;
            MotionSearch_candidateOffset(c, &dx, &dy);
            const double s = f.params.halfStep / 32768.0;  // pixels per unit and frame step
            for (int j = 1; j + 1 < f.mesh.rows; j += 2)
                for (int i = 1; i + 1 < f.mesh.cols; i += 3) {
                    double X = i * 8 + 8, Y = j * 8 + 8, sum = 0;
                    for (int v = -hw; v <= hw; ++v)
                        for (int u = -hw; u <= hw; ++u) {
                            double a0 = naiveSample(f.level.warp[0], X + u + dx * s, Y + v + dy * s);
                            double b0 = naiveSample(f.level.warp[2], X + u - dx * s, Y + v - dy * s);
                            if (n == 2) {
                                double a1 = naiveSample(f.level.warp[1], X + u + 3 * dx * s, Y + v + 3 * dy * s);
                                double b1 = naiveSample(f.level.warp[3], X + u - 3 * dx * s, Y + v - 3 * dy * s);
                                sum += 2 * std::fabs(a0 - b0) + std::fabs(a0 - a1) + std::fabs(b0 - b1);
                            } else {
                                sum += std::fabs(a0 - b0);
                            }
                        }
                    const int32_t* row =
                        reinterpret_cast<const int32_t*>(f.level.costs[c].plane0 + (size_t)j * f.level.costs[c].stride0);
                    ASSERT_EQ((double)row[i], sum) << "n " << n << " cand " << c << " at " << i << "," << j;
                    ++checked;
                }
        }
        EXPECT_GT(checked, 100);
    }
}

// The row-wise matcher equals the one-vertex-at-a-time form on random warped targets, for two and
// four targets, every candidate, windows narrower and wider than a cell (overlapping windows),
// shifts with and without whole pixels and random active masks.
TEST(BlockSearch, RowMatcherEqualsScalarMatcher) {
    std::mt19937 rng(11);
    for (int window : {7, 9, -1}) {
        SearchFixture f(96, 72);
        f.params.candidateCount = 24;
        f.params.matchWindow = window;  // -1: half a cell each side, 9 pixels over 8-pixel cells
        ASSERT_EQ(BlockSearchLevel_start(&f.level, &f.mesh, f.params.halfStep, &f.params), 0u);
        for (int n : {1, 2}) {
            ASSERT_EQ(f.setFrames(n), 0u);
            for (int k = 0; k < 4; ++k) {
                ComImage& w = f.level.warp[k];
                for (int y = 0; y < w.height; ++y)
                    for (int x = 0; x < w.width; ++x) w.plane0[(size_t)y * w.stride0 + x] = (uint8_t)(rng() & 255);
            }
            for (int stepHalf : {2048, 5000, 16384}) {
                for (int y = 0; y < f.mesh.rows; ++y)
                    for (int x = 0; x < f.mesh.cols; ++x)
                        f.level.active.plane0[(size_t)y * f.level.active.stride0 + x] = (rng() % 4) ? 255 : 0;
                const int bands = f.mesh.rows / 2;
                MotionMatchTask t = {&f.level, stepHalf, bands};
                std::vector<std::vector<int32_t>> fast, ref;
                for (int pass = 0; pass < 2; ++pass) {
                    for (int c = 0; c < f.level.costCount; ++c) {
                        ComImage& im = f.level.costs[c];
                        for (int y = 0; y < im.height; ++y)
                            for (int x = 0; x < im.width; ++x)
                                reinterpret_cast<int32_t*>(im.plane0 + (size_t)y * im.stride0)[x] = -7;
                    }
                    for (int j = 0; j < f.level.costCount * bands; ++j)
                        ASSERT_EQ(pass == 0 ? MotionCore_matchBlock(&t, j, nullptr)
                                            : MotionCore_matchBlockScalar(&t, j, nullptr),
                                  0u);
                    auto& dst = pass == 0 ? fast : ref;
                    for (int c = 0; c < f.level.costCount; ++c) {
                        const ComImage& im = f.level.costs[c];
                        std::vector<int32_t> v;
                        for (int y = 0; y < im.height; ++y)
                            for (int x = 0; x < im.width; ++x)
                                v.push_back(reinterpret_cast<const int32_t*>(im.plane0 + (size_t)y * im.stride0)[x]);
                        dst.push_back(v);
                    }
                }
                ASSERT_EQ(fast, ref) << "window " << window << " targets " << 2 * n << " stepHalf " << stepHalf;
            }
        }
    }
}

// A known sub-pixel motion is recovered within one vector unit on inner vertices; the border rows
// and columns never move across the border, the corners never move.
TEST(BlockSearch, RecoversKnownShift) {
    struct Case {
        double ux, uy;  // pixels per frame
    } cases[] = {{0.375, 0.25}, {-0.25, 0.125}, {0.0, -0.375}};
    for (const Case& c : cases) {
        SearchFixture f(128, 96);
        f.paintMoving(c.ux, c.uy);
        ASSERT_EQ(f.setFrames(2), 0u);
        uint32_t residual;
        ASSERT_EQ(MotionCore_searchLevelPasses(&f.level, &residual), 0u);
        // Consecutive frames differ by 2h per unit: u pixels are u * 32768 / (2 * 2048) units.
        const double ex = c.ux * 8, ey = c.uy * 8;
        int good = 0, inner = 0;
        for (int y = 1; y + 1 < f.mesh.rows; ++y)
            for (int x = 1; x + 1 < f.mesh.cols; ++x) {
                ++inner;
                if (std::fabs(f.v(x, y).residual[0] - ex) <= 1 && std::fabs(f.v(x, y).residual[1] - ey) <= 1) ++good;
            }
        EXPECT_GE(good, inner * 9 / 10) << c.ux << "," << c.uy;
        for (int y = 0; y < f.mesh.rows; ++y) {
            EXPECT_EQ(f.v(0, y).residual[0], 0);
            EXPECT_EQ(f.v(f.mesh.cols - 1, y).residual[0], 0);
        }
        for (int x = 0; x < f.mesh.cols; ++x) {
            EXPECT_EQ(f.v(x, 0).residual[1], 0);
            EXPECT_EQ(f.v(x, f.mesh.rows - 1).residual[1], 0);
        }
        EXPECT_EQ(f.params.candidatePenalty, 48);
    }
}

// No vector strays more than maxDeviation units (L1) from where the level started; pinned
// vertices keep their vector.
TEST(BlockSearch, DeviationBoundAndPinned) {
    SearchFixture f(128, 96);
    f.params.maxDeviation = 2;
    f.params.maxIterations = 20;
    f.paintMoving(0.75, 0.5);
    f.mesh.vertices[3 * f.mesh.cols + 5].pinned = 1;
    f.mesh.vertices[3 * f.mesh.cols + 5].residual[0] = 1;
    ASSERT_EQ(f.setFrames(2), 0u);
    uint32_t residual;
    ASSERT_EQ(MotionCore_searchLevelPasses(&f.level, &residual), 0u);
    int moved = 0;
    for (int y = 0; y < f.mesh.rows; ++y)
        for (int x = 0; x < f.mesh.cols; ++x) {
            const MotionVertex& v = f.v(x, y);
            const MotionVertex& i = f.level.initialGrid.vertices[y * f.mesh.cols + x];
            EXPECT_LE(std::abs(v.residual[0] - i.residual[0]) + std::abs(v.residual[1] - i.residual[1]), 2);
            moved += v.residual[0] != i.residual[0] || v.residual[1] != i.residual[1];
        }
    EXPECT_GT(moved, 0);
    EXPECT_EQ(f.v(5, 3).residual[0], 1);
    EXPECT_EQ(f.v(5, 3).residual[1], 0);
}

// Motion well beyond the bound: vectors stop exactly maxDeviation units (L1) from where the level
// started, not one short of it.
TEST(BlockSearch, VectorsReachExactlyMaxDeviation) {
    for (int D : {1, 2, 3}) {
        SearchFixture f(128, 96);
        f.params.maxDeviation = D;
        f.params.maxIterations = 20;
        f.paintMoving(3.0, 2.0);
        ASSERT_EQ(f.setFrames(2), 0u);
        uint32_t residual;
        ASSERT_EQ(MotionCore_searchLevelPasses(&f.level, &residual), 0u);
        int widest = 0, atBound = 0;
        for (int y = 0; y < f.mesh.rows; ++y)
            for (int x = 0; x < f.mesh.cols; ++x) {
                const MotionVertex& v = f.v(x, y);
                const MotionVertex& i = f.level.initialGrid.vertices[y * f.mesh.cols + x];
                const int d = std::abs(v.residual[0] - i.residual[0]) + std::abs(v.residual[1] - i.residual[1]);
                widest = std::max(widest, d);
                atBound += d == D;
            }
        EXPECT_EQ(widest, D) << D;
        EXPECT_GT(atBound, 0) << D;
    }
}

// The refine step on a 9 x 7 grid where only vertex (4, 3) is active. Every vertex carries the
// vector (3, -2) except the left neighbour (3, 3), whose y component differs by dL. The candidates
// (0, -1) and (0, +1) have matching costs c1 and c4, the horizontal ones a prohibitive cost, and
// candidate 0 a high cost, so moving up or down wins and the smoothness term decides between them:
// the right, lower and upper neighbours penalise dy = -1 and +1 alike (b = -dy, a = -dy, a = dy),
// while the left one contributes T[0][dL - dy], smaller for dy of the sign of dL. Expected choice
// from the energy written out below (data + (W x sum of T) >> 30, W = 49 x 4032 x 32768 / 64,
// strictly lower wins, ties keep the earlier candidate); by hand: dL = 5 gives T[0][4] = 0.89 x
// 32768 against T[0][6] = 4 x 32768, about 2750 against 12348 after scaling, so (0, +1) wins
// unless its cost is higher by more than that.
TEST(BlockSearch, RefineSmoothnessFollowsTheLeftNeighbour) {
    struct Case {
        int dL;
        int32_t c1, c4;
        int expected;  // candidate index
    } cases[] = {
        {5, 5000, 5000, 4}, {-5, 5000, 5000, 1}, {1, 5000, 5000, 4},     {-1, 5000, 5000, 1},
        {5, 5000, 5500, 4}, {5, 5000, 25000, 1}, {-12, 9000, 9000, 1}, {0, 5000, 5000, 1},
    };
    const int off[5][2] = {{0, 0}, {0, -1}, {-1, 0}, {1, 0}, {0, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dL " << c.dL << " costs " << c.c1 << ", " << c.c4);
        SearchFixture f(64, 48);
        ASSERT_EQ(f.mesh.cols, 9);
        ASSERT_EQ(f.mesh.rows, 7);
        ASSERT_EQ(f.setFrames(1), 0u);
        const int cols = f.mesh.cols, X = 4, Y = 3;
        for (int i = 0; i < cols * f.mesh.rows; ++i) {
            f.mesh.vertices[i].residual[0] = 3;
            f.mesh.vertices[i].residual[1] = -2;
        }
        f.mesh.vertices[Y * cols + X - 1].residual[1] = -2 + c.dL;
        ASSERT_EQ(MotionMesh_copy(&f.level.iterationGrid, &f.mesh), 0u);
        ASSERT_EQ(MotionMesh_copy(&f.level.initialGrid, &f.mesh), 0u);
        for (int y = 0; y < f.mesh.rows; ++y)
            for (int x = 0; x < cols; ++x) f.level.active.plane0[(size_t)y * f.level.active.stride0 + x] = 0;
        f.level.active.plane0[(size_t)Y * f.level.active.stride0 + X] = 255;
        const int32_t costs[5] = {40000, c.c1, 900000, 900000, c.c4};
        ASSERT_EQ(f.level.costCount, 5);
        for (int i = 0; i < 5; ++i)
            reinterpret_cast<int32_t*>(f.level.costs[i].plane0 + (size_t)Y * f.level.costs[i].stride0)[X] = costs[i];

        // The energy of each candidate, written from the neighbour rules.
        const int64_t R2 = 49, W = R2 * 4032 * 32768 / 64, P = 48 * R2;
        const int32_t* T = f.level.penaltyCentre;
        auto clamp29 = [](int v) { return std::min(29, std::max(-29, v)); };
        auto vec = [&](int x, int y) { return f.mesh.vertices[y * cols + x].residual; };
        const int32_t* v = vec(X, Y);
        auto energy = [&](int i, int64_t* data) {
            const int dx = off[i][0], dy = off[i][1];
            const int32_t *R = vec(X + 1, Y), *L = vec(X - 1, Y), *D = vec(X, Y + 1), *U = vec(X, Y - 1);
            const int ab[4][2] = {{clamp29(R[0] - v[0]) - dx, clamp29(R[1] - v[1]) - dy},
                                  {-(clamp29(L[0] - v[0]) - dx), clamp29(L[1] - v[1]) - dy},
                                  {clamp29(D[1] - v[1]) - dy, clamp29(D[0] - v[0]) - dx},
                                  {-(clamp29(U[1] - v[1]) - dy), clamp29(U[0] - v[0]) - dx}};
            int64_t sumT = 0;
            for (auto& q : ab) sumT += T[q[0] * 64 + q[1]];
            *data = i == 0 ? costs[0] : costs[i] + P;
            return *data + ((W * sumT) >> 30);
        };
        int64_t data0;
        int64_t best = energy(0, &data0);
        int chosen = 0;
        for (int i = 1; i < 5; ++i) {
            int64_t data;
            const int64_t e = energy(i, &data);
            if (best > data && e < best) {
                best = e;
                chosen = i;
            }
        }
        ASSERT_EQ(chosen, c.expected);

        int32_t changed = 0;
        int64_t sum = 0;
        MotionRefineTask task = {&f.level, 1, &changed, &sum, 1};
        ASSERT_EQ(MotionCore_refineBlock(&task, 0, nullptr), 0u);
        EXPECT_EQ(changed, 1);
        EXPECT_EQ(f.v(X, Y).residual[0], 3 + off[chosen][0]);
        EXPECT_EQ(f.v(X, Y).residual[1], -2 + off[chosen][1]);
        EXPECT_EQ(f.v(X, Y).cost, 32 * costs[chosen]);
        EXPECT_EQ(f.level.changed.plane0[(size_t)Y * f.level.changed.stride0 + X], 255);
    }
}

// A one-row grid runs no jobs; refused calls change nothing.
TEST(BlockSearch, DegenerateGridAndRefusals) {
    SearchFixture f(64, 4);
    ASSERT_EQ(f.mesh.rows, 1);
    f.paintMoving(0.5, 0);
    ASSERT_EQ(f.setFrames(2), 0u);
    int32_t changed = -1;
    uint32_t residual = 7;
    ASSERT_EQ(MotionCore_searchLevel(&f.level, 1, &changed, &residual), 0u);
    EXPECT_EQ(changed, 0);
    EXPECT_EQ(residual, 0u);
    EXPECT_EQ(MotionCore_searchLevel(nullptr, 1, &changed, &residual), 0x80000001u);
    const ComImage* A[2] = {&f.frames[0], nullptr};
    EXPECT_EQ(BlockSearchLevel_setFrames(&f.level, A, A, 2, 2), 0x80000001u);
    EXPECT_EQ(BlockSearchLevel_setFrames(&f.level, A, A, 3, 1), 0x80000001u);
    int any = 5;
    EXPECT_EQ(BlockSearchLevel_reactivate(&f.level, 131072, &any), 0u);
    EXPECT_EQ(any, 0);  // every cost is 0 after a still iteration
}

TEST(BlockSearch, LevelSetBuildsOneRecordPerMeshLevelWithinItsSize) {
    ModelsHeap mem{32u << 20};
    MotionCoreParams p;
    MotionCoreParams_setConstruction(&p);
    MotionCoreParams_setEngine(&p);
    MotionMeshPyramid pyr;
    ASSERT_EQ(MotionMeshPyramid_construct(&pyr, &mem.heap), 0u);
    ASSERT_EQ(MotionMeshPyramid_create(&pyr, 160, 90, 3, 8, 8), 0u);
    uint32_t before = ComHeap_getUsedBytes(&mem.heap);
    MotionSearchLevelSet set;
    ASSERT_EQ(MotionSearchLevelSet_construct(&set, &mem.heap), 0u);
    ASSERT_EQ(MotionSearchLevelSet_create(&set, &pyr, p.halfStep, &p), 0u);
    EXPECT_EQ(set.count, 3);
    EXPECT_EQ(set.levels[2].grid, &pyr.meshes[2]);
    uint32_t used = ComHeap_getUsedBytes(&mem.heap) - before;
    EXPECT_LE(used, MotionSearchLevelSet_getBufferSize(160, 90, 3, 8, 8, 4, 2, 2));
    ASSERT_EQ(MotionSearchLevelSet_create(&set, &pyr, p.halfStep, &p), 0u);  // rebuild frees the old
    EXPECT_EQ(ComHeap_getUsedBytes(&mem.heap) - before, used);
    EXPECT_EQ(MotionSearchLevelSet_destroy(&set), 0u);
    EXPECT_EQ(ComHeap_getUsedBytes(&mem.heap), before);
    MotionMeshPyramid_destroy(&pyr);
}

}  // namespace
