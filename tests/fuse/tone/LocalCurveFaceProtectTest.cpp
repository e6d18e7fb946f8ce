// The face-protecting curve update of the local tone curves against a naive form: the clipped
// equalisation of each tile, the bend to the identity over the face's levels, the corner
// averages and the merge into the persistent corner curves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "fuse/tone/LocalAutoCurveFilter.h"

namespace {

using Curve = std::vector<int64_t>;

// Contrast-limited equalisation of one 64-bin histogram, blended with the identity.
Curve NaiveTileCurve(const CLocalAutoCurveFilter& f, const int32_t* hist) {
    int64_t N = 0;
    for (int b = 0; b < 64; ++b) N += hist[b];
    std::vector<int64_t> n(64, 0);
    if (N != 0)
        for (int b = 0; b < 64; ++b) n[b] = ((int64_t)hist[b] << 14) / N;
    const int64_t lo = f.nMinBin * 16, hi = f.nMaxBin * 16 + 256;
    for (int pass = 0; pass < 64; ++pass) {
        std::vector<int64_t> v(64), m(64);
        int64_t S = 0;
        for (int b = 0; b < 64; ++b) S += v[b] = std::min(std::max(n[b], lo), hi);
        for (int b = 0; b < 64; ++b) m[b] = (int32_t)((S / 2 + v[b] * 16384) / S);
        const bool same = m == n;
        n = m;
        if (same) break;
    }
    std::vector<int64_t> cdf(64);
    int64_t run = 0;
    for (int b = 0; b < 64; ++b) cdf[b] = run += n[b];
    const int bits = f.m_nCurveBitDepth;
    Curve c(63);
    for (int k = 0; k < 63; ++k) {
        const int64_t id = (int64_t)(k + 1) << (bits - 6);
        const int64_t eq = (int32_t)((cdf[k] << bits) / cdf[63]);
        c[k] = id + ((eq - id) * f.nContrastLevel + 16) / 32;
    }
    return c;
}

// The bend over the face's levels {low, high}, when face protection is on.
Curve NaiveFaceCurve(const CLocalAutoCurveFilter& f, const int32_t* hist, int low, int high) {
    Curve c = NaiveTileCurve(f, hist);
    if (f.bContrastFaceProtect == 0) return c;
    const int R = f.nContrastFaceTransitRange;
    auto q = [](int x) { return (x + 3) / 4; };
    auto I = [&](int j) { return (int64_t)j << (f.m_nCurveBitDepth - 6); };
    auto node = [&](int j) -> int64_t* { return j >= 1 && j <= 63 ? &c[j - 1] : nullptr; };
    const int n = q(R), D = q(low - R);
    for (int j = D + 1; j <= q(low) - 1; ++j)
        if (int64_t* v = node(j)) {
            const int t = j - D;
            *v = ((n - t) * *v + t * I(j)) / n;
        }
    for (int j = q(high + R) - 1; j >= q(high) + 1; --j)
        if (int64_t* v = node(j)) {
            const int e = q(high + R) - j;
            *v = (*v * (n - e) + I(j) * e) / n;
        }
    for (int j = q(low); j <= q(high); ++j)
        if (int64_t* v = node(j)) *v = I(j);
    for (int k = std::max(D + 1, 1); k < 63; ++k) c[k] = std::max(c[k], c[k - 1]);
    return c;
}

void Defaults(CLocalAutoCurveFilter& f) {
    f.m_nCurveBitDepth = 8;
    f.nMinBin = 4;
    f.nMaxBin = 32;
    f.nContrastLevel = 24;
    f.nSmoothMaskSize = 0;
    f.bContrastFaceProtect = 1;
    f.nContrastFaceTransitRange = 24;
    for (auto& row : f.m_nCornerCurve)
        for (auto& c : row)
            for (int k = 0; k < 63; ++k) c[k] = 4 * (k + 1);
}

void RandomHist(int32_t* h, std::mt19937& rng) {
    for (int b = 0; b < 64; ++b) h[b] = (int32_t)(rng() % 4000) * (b > 8 && b < 50);
    h[20] += 30000;  // a peak that the clip has to limit
}

}  // namespace

TEST(LocalCurveFaceProtect, OneTileGridTakesTheBentCurveAtEveryCorner) {
    std::mt19937 rng(71);
    const int faces[][2] = {{80, 140}, {0, 60}, {200, 255}, {100, 100}, {-30, 300}};
    for (const auto& face : faces) {
        for (int range : {0, 7, 24}) {
            for (int dark = 0; dark < 2; ++dark) {
                CLocalAutoCurveFilter f;
                Defaults(f);
                f.nWinXNum = f.nWinYNum = 1;
                f.nSmoothMaskSize = 4;  // constant corners stay constant
                f.nContrastFaceTransitRange = range;
                RandomHist(f.m_nTileHist[0][0], rng);
                if (dark) {
                    // All levels near black at full contrast: the curve rises at once and stays high,
                    // so the lower transition pulls its later nodes below its first one and the
                    // monotony pass has to lift them from its first node on.
                    f.nContrastLevel = 32;
                    for (int b = 0; b < 64; ++b) f.m_nTileHist[0][0][b] = b < 4 ? 5000 : 0;
                }
                const int32_t levels[2] = {face[0], face[1]};
                const Curve want = NaiveFaceCurve(f, f.m_nTileHist[0][0], face[0], face[1]);
                bool identity = true;
                for (int k = 0; k < 63; ++k) identity = identity && want[k] == 4 * (k + 1);
                EXPECT_EQ(f.UpdateCurveFaceProtect(16, levels), identity);
                for (int r = 0; r < 2; ++r)
                    for (int q = 0; q < 2; ++q)
                        for (int k = 0; k < 63; ++k)
                            ASSERT_EQ(f.m_nCornerCurve[r][q][k], want[k])
                                << "face " << face[0] << ".." << face[1] << " range " << range << " node " << k;
                // Already there: a second run changes nothing.
                EXPECT_TRUE(f.UpdateCurveFaceProtect(16, levels));
            }
        }
    }
}

TEST(LocalCurveFaceProtect, CornersAverageTheirTilesAndMergeByTheStep) {
    std::mt19937 rng(72);
    CLocalAutoCurveFilter f;
    Defaults(f);
    f.nWinXNum = 2;
    f.nWinYNum = 1;
    RandomHist(f.m_nTileHist[0][0], rng);
    RandomHist(f.m_nTileHist[0][1], rng);
    f.m_nTileHist[0][1][40] += 50000;
    // Start away from the identity so that the truncation of the merge shows.
    for (int q = 0; q < 3; ++q)
        for (int k = 0; k < 63; ++k) f.m_nCornerCurve[0][q][k] = f.m_nCornerCurve[1][q][k] = 4 * (k + 1) + (k % 7) - 3;
    int32_t before[2][3][63];
    for (int r = 0; r < 2; ++r)
        for (int q = 0; q < 3; ++q)
            for (int k = 0; k < 63; ++k) before[r][q][k] = f.m_nCornerCurve[r][q][k];
    const int32_t levels[2] = {90, 150};
    f.UpdateCurveFaceProtect(5, levels);
    const Curve t0 = NaiveFaceCurve(f, f.m_nTileHist[0][0], 90, 150);
    const Curve t1 = NaiveFaceCurve(f, f.m_nTileHist[0][1], 90, 150);
    for (int r = 0; r < 2; ++r)
        for (int q = 0; q < 3; ++q)
            for (int k = 0; k < 63; ++k) {
                const int64_t K = q == 0 ? t0[k] : (q == 2 ? t1[k] : (t0[k] + t1[k]) >> 1);
                const int64_t old = before[r][q][k];
                ASSERT_EQ(f.m_nCornerCurve[r][q][k], old + ((K - old) * 5) / 16) << r << "," << q << " node " << k;
            }
    // Corners outside the grid stay as they were.
    EXPECT_EQ(f.m_nCornerCurve[2][0][10], 44);
    EXPECT_EQ(f.m_nCornerCurve[0][3][10], 44);
}

TEST(LocalCurveFaceProtect, WithoutTheSwitchItIsThePlainUpdate) {
    CLocalAutoCurveFilter a, b;
    for (CLocalAutoCurveFilter* f : {&a, &b}) {
        std::mt19937 rng(73);
        Defaults(*f);
        f->bContrastFaceProtect = 0;
        f->nWinXNum = 3;
        f->nWinYNum = 2;
        f->nSmoothMaskSize = 2;
        for (int ty = 0; ty < 2; ++ty)
            for (int tx = 0; tx < 3; ++tx) RandomHist(f->m_nTileHist[ty][tx], rng);
    }
    const int32_t levels[2] = {60, 180};
    EXPECT_EQ(a.UpdateCurveFaceProtect(16, levels), b.UpdateCurve(16));
    for (int r = 0; r <= 2; ++r)
        for (int q = 0; q <= 3; ++q)
            for (int k = 0; k < 63; ++k) ASSERT_EQ(a.m_nCornerCurve[r][q][k], b.m_nCornerCurve[r][q][k]);
    // The switch on changes the face's nodes to the identity.
    b.bContrastFaceProtect = 1;
    b.UpdateCurveFaceProtect(16, levels);
    EXPECT_EQ(b.m_nCornerCurve[0][0][29], 120);
}
