// Tile curves, corner curves, smoothing and merge of the local tone curves against a plain
// reference written from the arithmetic they follow: random histograms on grids of several
// shapes, every used corner and node compared exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/tone/LocalAutoCurveFilter.h"

namespace {

struct CurveParams {
    int nx, ny, minBin, maxBin, contrast, smooth;
};

// One tile's curve: normalise to Q14, clip into [lo, hi] and renormalise until nothing moves (at
// most 64 passes), then equalise and blend with the identity by contrast / 32.
std::vector<int64_t> NaiveTileCurve(const int32_t* hist, const CurveParams& c) {
    int64_t N = 0;
    for (int b = 0; b < 64; ++b) N += hist[b];
    std::vector<int64_t> n(64, 0);
    if (N != 0)
        for (int b = 0; b < 64; ++b) n[b] = ((int64_t)hist[b] * 16384) / N;
    const int64_t lo = c.minBin * 16, hi = c.maxBin * 16 + 256;
    for (int pass = 0; pass < 64; ++pass) {
        std::vector<int64_t> v(64);
        int64_t S = 0;
        for (int b = 0; b < 64; ++b) {
            v[b] = std::min(std::max(n[b], lo), hi);
            S += v[b];
        }
        std::vector<int64_t> m(64);
        for (int b = 0; b < 64; ++b) m[b] = (S / 2 + v[b] * 16384) / S;
        const bool same = m == n;
        n = m;
        if (same) break;
    }
    std::vector<int64_t> curve(63);
    int64_t cdf = 0, total = 0;
    for (int b = 0; b < 64; ++b) total += n[b];
    for (int k = 0; k < 63; ++k) {
        cdf += n[k];
        const int64_t id = 4 * (k + 1);
        const int64_t eq = (cdf * 256) / total;
        const int64_t num = (eq - id) * c.contrast + 16;
        // Division truncating toward zero, written out.
        const int64_t q = num >= 0 ? num / 32 : -((-num) / 32);
        curve[k] = id + q;
    }
    return curve;
}

typedef std::vector<std::vector<std::vector<int64_t>>> Grid;  // [row][col][node]

// One smoothing pass: binomial 1-2-1 along rows, then along columns, border corners repeated,
// the sum floored by 16 (the values are never negative).
Grid NaiveSmooth(const Grid& K, int ny, int nx) {
    Grid h = K, out = K;
    auto cl = [](int i, int n) { return i < 0 ? 0 : (i > n ? n : i); };
    for (int r = 0; r <= ny; ++r)
        for (int q = 0; q <= nx; ++q)
            for (int k = 0; k < 63; ++k) h[r][q][k] = K[r][cl(q - 1, nx)][k] + 2 * K[r][q][k] + K[r][cl(q + 1, nx)][k];
    for (int r = 0; r <= ny; ++r)
        for (int q = 0; q <= nx; ++q)
            for (int k = 0; k < 63; ++k) {
                const int64_t s = h[cl(r - 1, ny)][q][k] + 2 * h[r][q][k] + h[cl(r + 1, ny)][q][k];
                EXPECT_GE(s, 0);
                out[r][q][k] = s / 16;
            }
    return out;
}

// The whole update: tile curves, corner means of the touching tiles, smoothing passes, and the
// merge by step / 16 (toward zero). Returns whether no node moved.
bool NaiveUpdate(const int32_t hist[16][16][64], const CurveParams& c, int step, Grid& cur) {
    Grid tiles(c.ny, std::vector<std::vector<int64_t>>(c.nx));
    for (int ty = 0; ty < c.ny; ++ty)
        for (int tx = 0; tx < c.nx; ++tx) tiles[ty][tx] = NaiveTileCurve(hist[ty][tx], c);
    Grid K(c.ny + 1, std::vector<std::vector<int64_t>>(c.nx + 1, std::vector<int64_t>(63, 0)));
    for (int r = 0; r <= c.ny; ++r)
        for (int q = 0; q <= c.nx; ++q) {
            int count = 0;
            std::vector<int64_t> sum(63, 0);
            for (int ty : {r - 1, r})
                for (int tx : {q - 1, q})
                    if (ty >= 0 && ty < c.ny && tx >= 0 && tx < c.nx) {
                        ++count;
                        for (int k = 0; k < 63; ++k) sum[k] += tiles[ty][tx][k];
                    }
            for (int k = 0; k < 63; ++k) K[r][q][k] = sum[k] / count;  // floor: the sums are not negative
        }
    for (int i = 0; i < c.smooth; ++i) K = NaiveSmooth(K, c.ny, c.nx);
    bool unchanged = true;
    for (int r = 0; r <= c.ny; ++r)
        for (int q = 0; q <= c.nx; ++q)
            for (int k = 0; k < 63; ++k) {
                const int64_t num = (K[r][q][k] - cur[r][q][k]) * step;
                const int64_t d = num >= 0 ? num / 16 : -((-num) / 16);
                if (d != 0) unchanged = false;
                cur[r][q][k] += d;
            }
    return unchanged;
}

}  // namespace

// Hand-computed smoothing of a field of 16s with one corner at 162 and corner (0, 0) of node 1
// at 24. Every expected value lies half or a quarter above an integer: the pass floors.
TEST(LocalCurveSmoothing, SumsAreFlooredBySixteen) {
    CLocalAutoCurveFilter f;
    f.nWinXNum = 6;
    f.nWinYNum = 6;
    static int32_t k[17][17][63];
    for (int r = 0; r < 17; ++r)
        for (int q = 0; q < 17; ++q)
            for (int n = 0; n < 63; ++n) k[r][q][n] = 16;
    for (int n = 0; n < 63; ++n) k[3][3][n] = 162;
    k[0][0][1] = 24;
    f.SmoothTileCurves(k);
    // Centre: 4 x 162 + 12 x 16 = 840 = 52.5 x 16.
    EXPECT_EQ(52, k[3][3][0]);
    // Edge neighbours (weight 2): 2 x 162 + 14 x 16 = 548 = 34.25 x 16.
    EXPECT_EQ(34, k[3][4][0]);
    EXPECT_EQ(34, k[2][3][5]);
    // Diagonal neighbour (weight 1): 162 + 15 x 16 = 402 = 25.125 x 16.
    EXPECT_EQ(25, k[2][2][0]);
    // Grid corner: the clamped neighbourhood counts (0, 0) with weight (1 + 2) x (1 + 2) = 9:
    // 9 x 24 + 7 x 16 = 328 = 20.5 x 16.
    EXPECT_EQ(20, k[0][0][1]);
    // Corner (1, 0): (0, 0) has weight 1 x (1 + 2) = 3: 3 x 24 + 13 x 16 = 280 = 17.5 x 16.
    EXPECT_EQ(17, k[1][0][1]);
    // Corners beyond the used 7 x 7 are neither read nor written.
    EXPECT_EQ(16, k[7][7][0]);
}

TEST(LocalCurveSmoothing, UpdateMatchesPlainReferenceOnRandomGrids) {
    const CurveParams shapes[] = {
        {3, 5, 4, 16, 16, 4}, {1, 1, 4, 16, 16, 4}, {16, 16, 1, 8, 32, 1},
        {2, 1, 8, 32, 7, 2},  {5, 3, 2, 20, 25, 0}, {8, 8, 4, 16, 16, 3},
    };
    std::mt19937 rng(48);
    for (const CurveParams& c : shapes) {
        for (int trial = 0; trial < 3; ++trial) {
            SCOPED_TRACE(testing::Message() << c.nx << "x" << c.ny << " smooth " << c.smooth << " trial " << trial);
            CLocalAutoCurveFilter f;
            f.nWinXNum = c.nx;
            f.nWinYNum = c.ny;
            f.nMinBin = c.minBin;
            f.nMaxBin = c.maxBin;
            f.nContrastLevel = c.contrast;
            f.nSmoothMaskSize = c.smooth;
            // Tile histograms of uneven shape: some empty, some single-bin, mostly random.
            for (int ty = 0; ty < c.ny; ++ty)
                for (int tx = 0; tx < c.nx; ++tx) {
                    int32_t* h = f.m_nTileHist[ty][tx];
                    const int kind = (int)(rng() % 8);
                    for (int b = 0; b < 64; ++b) h[b] = 0;
                    if (kind == 0) continue;
                    if (kind == 1) {
                        h[rng() % 64] = 1 + (int32_t)(rng() % 9000);
                        continue;
                    }
                    const int centre = (int)(rng() % 64), width = 2 + (int)(rng() % 30);
                    for (int b = 0; b < 64; ++b)
                        h[b] = (std::abs(b - centre) < width ? (int32_t)(rng() % 700) : 0) + (int32_t)(rng() % 3);
                }
            // A previous state away from the new curves, and a step of 1..16.
            Grid cur(c.ny + 1, std::vector<std::vector<int64_t>>(c.nx + 1, std::vector<int64_t>(63)));
            for (int r = 0; r < 17; ++r)
                for (int q = 0; q < 17; ++q)
                    for (int k = 0; k < 63; ++k) {
                        const int32_t v = (int32_t)(rng() % 256);
                        f.m_nCornerCurve[r][q][k] = v;
                        if (r <= c.ny && q <= c.nx) cur[r][q][k] = v;
                    }
            int32_t before[17][17][63];
            memcpy(before, f.m_nCornerCurve, sizeof(before));
            const int step = trial == 0 ? 16 : 1 + (int)(rng() % 16);
            const bool want = NaiveUpdate(f.m_nTileHist, c, step, cur);
            EXPECT_EQ(want, f.UpdateCurve(step));
            for (int r = 0; r < 17; ++r)
                for (int q = 0; q < 17; ++q)
                    for (int k = 0; k < 63; ++k) {
                        const int64_t expect = (r <= c.ny && q <= c.nx) ? cur[r][q][k] : before[r][q][k];
                        ASSERT_EQ(expect, f.m_nCornerCurve[r][q][k]) << "corner " << r << "," << q << " node " << k;
                    }
        }
    }
}
