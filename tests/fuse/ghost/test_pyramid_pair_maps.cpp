// The pair difference map of the pyramid ghost detectors against a naive per-pixel form, the
// detectors' coarse-to-fine result where it has a closed form, the band-pass levels of a level
// array, and the luma mapping-curve drivers against a naive histogram matching.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostProcessFilter.h"
#include "ghost_test_util.h"
#include "tests/CaptureGuard.h"

namespace {

using ghosttest::Bytes;
using ghosttest::Fill16;
using ghosttest::Fill8;
using ghosttest::Random8;

// ---- naive difference map ---------------------------------------------------------------------

struct LevelParams {
    int T, E, D, t1, t2;
};

LevelParams ParamsOf(int level) {
    const int i = std::min(level, 7);
    return {2 + i, 5 + 3 * i, 4 + 2 * i, i, 2 * i};
}

void SetLevelParams(CGhostProcessFilter& f) {
    for (int i = 0; i < 8; ++i) {
        const LevelParams p = ParamsOf(i);
        f.nEdgeTh[i] = p.T;
        f.nDiffEThre[i] = p.E;
        f.nDiffBrThre[i] = p.D;
        f.nDiffEThre2[i] = p.t1;
        f.nDiffBrThre2[i] = p.t2;
    }
    f.nGhostIntensityLimit[0] = 40;
    f.nGhostIntensityLimit[1] = 200;
    f.bDiffHVFilterEnable = 0;
    f.bDiffFinalFilterEnable = 0;
    f.bErodeDiffEnable = 0;
}

// One level of a pair: edges of the darker and brighter exposure, the matched darker image, the
// brighter image and the unmapped darker image, `dim` channels each.
struct PairLevel {
    int w, h, dim;
    std::vector<int16_t> a, b;
    std::vector<uint8_t> matched, bright, unmapped;
};

PairLevel RandomLevel(int w, int h, int dim, uint32_t seed) {
    PairLevel L{w, h, dim, {}, {}, {}, {}, {}};
    std::mt19937 rng(seed);
    const size_t n = (size_t)w * h * dim;
    for (size_t i = 0; i < n; ++i) {
        // Mostly small band-pass values, some large ones, some inside the soft threshold.
        const int big = rng() % 5 == 0 ? 200 : 25;
        L.a.push_back((int16_t)((int)(rng() % (2 * big + 1)) - big));
        L.b.push_back((int16_t)((int)(rng() % (2 * big + 1)) - big));
    }
    L.matched = Random8(n, seed + 1);
    L.bright = Random8(n, seed + 2);
    L.unmapped = Random8(n, seed + 3);
    return L;
}

int Band(const std::vector<int16_t>& v, size_t p, int dim) {
    if (dim == 3) return (2 * v[3 * p] + 9 * v[3 * p + 1] + 5 * v[3 * p + 2]) / 16;
    return v[p];
}
int MaxOf(const std::vector<uint8_t>& v, size_t p, int dim) {
    return dim == 3 ? std::max({v[3 * p], v[3 * p + 1], v[3 * p + 2]}) : v[p];
}
int LumaOf(const std::vector<uint8_t>& v, size_t p, int dim) {
    return dim == 3 ? (2 * v[3 * p] + 9 * v[3 * p + 1] + 5 * v[3 * p + 2]) >> 4 : v[p];
}

// The map of one level with the smoothing and cleaning steps off: the larger of the normalised
// edge term and the brightness term, each less its offset, 0 where the unmapped darker image is
// darker than the first intensity limit or the brighter image brighter than the second.
std::vector<uint8_t> NaiveDifference(const PairLevel& L, const LevelParams& p, int lim0, int lim1) {
    std::vector<uint8_t> out((size_t)L.w * L.h);
    for (size_t q = 0; q < out.size(); ++q) {
        const long a = Band(L.a, q, L.dim), b = Band(L.b, q, L.dim);
        auto soft = [&](long v) { return v > p.T ? v - p.T : (v < -p.T ? v + p.T : 0L); };
        const long dt = soft(a) - soft(b);
        const long f0 = std::min(32767L, (dt * dt + 1) / 2);
        const long f1 = std::min(32767L, p.E + std::labs(a) * std::labs(b) / 2);
        const long pm = MaxOf(L.matched, q, L.dim), qm = MaxOf(L.bright, q, L.dim);
        const long d = std::labs(pm - qm);
        long f2 = 0;
        if (d >= p.D) {
            const long m = std::min(std::labs(pm - 128), std::labs(qm - 128));
            f2 = std::min(32767L, ((128 - m) * (d - p.D) / 128) * 4);
        }
        const long r1 = (f1 != 0 ? 128 * f0 / f1 : 0) - p.t1, r2 = f2 - p.t2;
        long s = std::min(255L, std::max({0L, r1, r2}));
        if (LumaOf(L.unmapped, q, L.dim) < lim0 || LumaOf(L.bright, q, L.dim) > lim1) s = 0;
        out[q] = (uint8_t)s;
    }
    return out;
}

// Ramp of three points: 0 below lo, 0..64 to mid, 64..128 to hi, 128 above.
uint8_t NaiveRamp(int x, const int t[3]) {
    const int a = t[1] - t[0], b = t[2] - t[1];
    const int64_t ra = a ? 65536 / a : 0, rb = b ? 65536 / b : 0;
    if (x < t[0]) return 0;
    if (x - t[0] < a) return (uint8_t)((((int64_t)(x - t[0]) * 64 + a / 2) * ra) >> 16);
    if (x - t[1] < b) return (uint8_t)(((((int64_t)(x - t[1]) * 64 + b / 2) * rb) >> 16) + 64);
    return 128;
}

// The images of one level, filled in place (the image classes own their buffers and are not
// copied).
template <class Img>
void PutLevel(const PairLevel& L, CMultiChannelImage* A, CMultiChannelImage* B, Img* P, Img* Q, Img* U) {
    Fill16(A, L.w, L.h, L.dim, L.a);
    Fill16(B, L.w, L.h, L.dim, L.b);
    Fill8(P, L.w, L.h, L.dim, L.matched);
    Fill8(Q, L.w, L.h, L.dim, L.bright);
    Fill8(U, L.w, L.h, L.dim, L.unmapped);
}

struct ColourLevel {
    CMultiChannelImage A, B;
    CRGBYUVImage P, Q, U;
    void From(const PairLevel& L) { PutLevel(L, &A, &B, &P, &Q, &U); }
};

struct GrayLevel {
    CMultiChannelImage A, B;
    CGrayImage P, Q, U;
    void From(const PairLevel& L) { PutLevel(L, &A, &B, &P, &Q, &U); }
};

}  // namespace

TEST(PyramidPairMaps, LevelDifferenceMapEqualsTheNaiveForm) {
    for (int dim : {3, 1}) {
        for (int level : {0, 3, 7, 9}) {
            CGhostProcessFilter f;
            SetLevelParams(f);
            f.bDiffSelect = 1;
            const PairLevel L = RandomLevel(29, 13, dim, 100 + level);
            CGrayImage D;
            if (dim == 3) {
                ColourLevel c;
                c.From(L);
                ASSERT_TRUE(f.LevelDifferenceMap(c.A, c.B, c.P, c.Q, c.U, &D, level));
            } else {
                GrayLevel g;
                g.From(L);
                ASSERT_TRUE(f.LevelDifferenceMapGray(g.A, g.B, g.P, g.Q, g.U, &D, level));
            }
            EXPECT_EQ(f.bDiffSelect, 2);
            ASSERT_EQ(D.m_nRight - D.m_nLeft, 29);
            ASSERT_EQ(D.m_nBottom - D.m_nTop, 13);
            const std::vector<uint8_t> want = NaiveDifference(L, ParamsOf(level), 40, 200);
            const std::vector<uint8_t> got = Bytes(D);
            int nonzero = 0, limited = 0;
            for (size_t q = 0; q < want.size(); ++q) {
                ASSERT_EQ(got[q], want[q]) << "dim " << dim << " level " << level << " pixel " << q;
                nonzero += want[q] != 0;
                limited += LumaOf(L.unmapped, q, dim) < 40 || LumaOf(L.bright, q, dim) > 200;
            }
            // The fixture exercises both terms and both intensity limits.
            EXPECT_GT(nonzero, 20);
            EXPECT_GT(limited, 20);
        }
    }
}

TEST(PyramidPairMaps, IntensityLimitsAreReadOnTheirOwnImages) {
    // A pixel with a strong edge difference: ghost unless the unmapped darker exposure is too
    // dark to compare or the brighter exposure too bright.
    struct Case {
        int unmapped, bright;
        bool zero;
    } cases[] = {{100, 100, false}, {39, 100, true}, {40, 100, false}, {100, 201, true},
                 {100, 200, false}, {230, 100, false}, {100, 20, false}};
    for (int dim : {3, 1}) {
        for (const Case& c : cases) {
            CGhostProcessFilter f;
            SetLevelParams(f);
            PairLevel L{1, 1, dim, std::vector<int16_t>(dim, 60), std::vector<int16_t>(dim, -60),
                        std::vector<uint8_t>(dim, 100), std::vector<uint8_t>(dim, (uint8_t)c.bright),
                        std::vector<uint8_t>(dim, (uint8_t)c.unmapped)};
            CGrayImage D;
            if (dim == 3) {
                ColourLevel cl;
                cl.From(L);
                ASSERT_TRUE(f.LevelDifferenceMap(cl.A, cl.B, cl.P, cl.Q, cl.U, &D, 0));
            } else {
                GrayLevel g;
                g.From(L);
                ASSERT_TRUE(f.LevelDifferenceMapGray(g.A, g.B, g.P, g.Q, g.U, &D, 0));
            }
            EXPECT_EQ(D.m_pData[0] == 0, c.zero) << "dim " << dim << " unmapped " << c.unmapped << " bright " << c.bright;
        }
    }
}

namespace {

// Pyramids of 16 levels for one pair; levels above `top` stay empty.
struct ColourPyramids {
    CMultiChannelImage A[16], B[16], RA[16], RB[16];
    CRGBYUVImage P[16], Q[16], U[16], UB[16];
};
struct GrayPyramids {
    CMultiChannelImage A[16], B[16];
    CGrayImage P[16], Q[16], U[16], UB[16];
};

void SetPyramidSteps(CGhostProcessFilter& f, int L, int M) {
    SetLevelParams(f);
    f.nGhostPyramidStartLevel = L;
    f.nMinGhostLevel = M;
    f.nGrayCloseItAtGhostStartLevel = 0;
    f.nGrayCloseItAtGhostOtherLevel = 0;
    f.bCheckThreEnable = 0;
    f.nGhostDilationIt = 0;
    f.bRefineGhostAtMinGhostLevel = 0;
    f.bRefineGhostAtFullRes = 0;
    f.bDumpDebug = 0;
    const int rows[8][3] = {{20, 60, 120}, {10, 30, 50}, {32, 64, 96}, {32, 64, 96},
                            {32, 64, 96},  {32, 64, 96}, {32, 64, 96}, {32, 64, 96}};
    std::memcpy(f.nGhostThre, rows, sizeof(rows));
}

}  // namespace

// An edge image, the brighter image or the unmapped darker image narrower than the matched level
// (two columns short) is refused by its row kernel; the difference map then fails without scoring
// anything (the map keeps its bytes) instead of smoothing and scoring whatever the feature image's
// buffer held, and the pair detector fails with it.
TEST(PyramidPairMaps, NarrowLevelImageFailsTheDifferenceMap) {
    enum Narrow { kNone, kEdgeDark, kEdgeBright, kBright, kUnmapped };
    for (int dim : {3, 1}) {
        for (Narrow which : {kNone, kEdgeDark, kEdgeBright, kBright, kUnmapped}) {
            SCOPED_TRACE(testing::Message() << "dim " << dim << " narrow " << which);
            const PairLevel L = RandomLevel(29, 13, dim, 300), N = RandomLevel(27, 13, dim, 301);
            CGhostProcessFilter f;
            SetLevelParams(f);
            f.bDiffHVFilterEnable = 1;
            CGrayImage D;
            Fill8(&D, 29, 13, 1, std::vector<uint8_t>(29 * 13, 7));
            // The chosen image of a level replaced by the narrower one.
            auto narrow = [&](CMultiChannelImage* A, CMultiChannelImage* B, auto* Q, auto* U) {
                if (which == kEdgeDark) Fill16(A, N.w, N.h, dim, N.a);
                if (which == kEdgeBright) Fill16(B, N.w, N.h, dim, N.b);
                if (which == kBright) Fill8(Q, N.w, N.h, dim, N.bright);
                if (which == kUnmapped) Fill8(U, N.w, N.h, dim, N.unmapped);
            };
            bool ok;
            xlqtest::StdoutCapture capture;
            if (dim == 3) {
                ColourLevel c;
                c.From(L);
                narrow(&c.A, &c.B, &c.Q, &c.U);
                ok = f.LevelDifferenceMap(c.A, c.B, c.P, c.Q, c.U, &D, 0);
            } else {
                GrayLevel g;
                g.From(L);
                narrow(&g.A, &g.B, &g.Q, &g.U);
                ok = f.LevelDifferenceMapGray(g.A, g.B, g.P, g.Q, g.U, &D, 0);
            }
            const std::string out = capture.Take();
            EXPECT_EQ(ok, which == kNone);
            if (which != kNone) {
                EXPECT_EQ(Bytes(D), std::vector<uint8_t>(29 * 13, 7));
                EXPECT_NE(out.find("narrower than 29"), std::string::npos) << out;
            }
            // The pair detectors with that level as their only one.
            CGrayImage ghost;
            xlqtest::StdoutCapture capture2;
            if (dim == 3) {
                ColourPyramids py;
                PutLevel(L, &py.A[0], &py.B[0], &py.P[0], &py.Q[0], &py.U[0]);
                PutLevel(L, &py.RA[0], &py.RB[0], &py.UB[0], &py.UB[0], &py.UB[0]);
                Fill8(&py.UB[0], L.w, L.h, 3, L.bright);
                narrow(&py.A[0], &py.B[0], &py.Q[0], &py.U[0]);
                SetPyramidSteps(f, 0, 0);
                ok = f.DetectGhostPyramid(py.A, py.B, py.P, py.Q, &ghost, py.U, py.UB, py.RA, py.RB, "_n");
            } else {
                GrayPyramids py;
                PutLevel(L, &py.A[0], &py.B[0], &py.P[0], &py.Q[0], &py.U[0]);
                Fill8(&py.UB[0], L.w, L.h, 1, L.bright);
                narrow(&py.A[0], &py.B[0], &py.Q[0], &py.U[0]);
                SetPyramidSteps(f, 0, 0);
                ok = f.DetectGhostPyramidGray(py.A, py.B, py.P, py.Q, &ghost, py.U, py.UB, "_n");
            }
            capture2.Take();
            EXPECT_EQ(ok, which == kNone) << "detector";
        }
    }
}

// With everything after the ramp switched off, the map is the ramp of the level-0 difference:
// at a start level of 0 directly, and from start level 1 when level 1 holds an identical pair
// (its map is empty, so the merge with the doubled coarse map changes nothing).
TEST(PyramidPairMaps, DetectorsGiveTheRampOfTheFinestDifference) {
    const int W = 30, H = 18;
    for (int L : {0, 1}) {
        const PairLevel fine3 = RandomLevel(W, H, 3, 7), fine1 = RandomLevel(W, H, 1, 8);
        const std::vector<uint8_t> want3 = NaiveDifference(fine3, ParamsOf(0), 40, 200);
        const std::vector<uint8_t> want1 = NaiveDifference(fine1, ParamsOf(0), 40, 200);
        const int t0[3] = {20, 60, 120};
        // Colour.
        {
            ColourPyramids py;
            auto put = [&](const PairLevel& lv, int l) {
                PutLevel(lv, &py.A[l], &py.B[l], &py.P[l], &py.Q[l], &py.U[l]);
                PutLevel(lv, &py.RA[l], &py.RB[l], &py.UB[l], &py.UB[l], &py.UB[l]);
                Fill8(&py.UB[l], lv.w, lv.h, 3, lv.bright);
            };
            put(fine3, 0);
            if (L == 1) {
                PairLevel same = RandomLevel(W / 2, H / 2, 3, 9);
                same.a.assign(same.a.size(), 0);
                same.b.assign(same.b.size(), 0);
                same.bright = same.matched;
                put(same, 1);
            }
            CGhostProcessFilter f;
            SetPyramidSteps(f, L, 0);
            CGrayImage ghost;
            ASSERT_TRUE(f.DetectGhostPyramid(py.A, py.B, py.P, py.Q, &ghost, py.U, py.UB, py.RA, py.RB, "_t"));
            const std::vector<uint8_t> got = Bytes(ghost);
            ASSERT_EQ(got.size(), want3.size());
            int ramped = 0;
            for (size_t q = 0; q < got.size(); ++q) {
                ASSERT_EQ(got[q], NaiveRamp(want3[q], t0)) << "L " << L << " pixel " << q;
                ramped += got[q] > 0 && got[q] < 128;
            }
            EXPECT_GT(ramped, 0);
        }
        // One channel.
        {
            GrayPyramids py;
            auto put = [&](const PairLevel& lv, int l) {
                PutLevel(lv, &py.A[l], &py.B[l], &py.P[l], &py.Q[l], &py.U[l]);
                Fill8(&py.UB[l], lv.w, lv.h, 1, lv.bright);
            };
            put(fine1, 0);
            if (L == 1) {
                PairLevel same = RandomLevel(W / 2, H / 2, 1, 10);
                same.a.assign(same.a.size(), 0);
                same.b.assign(same.b.size(), 0);
                same.bright = same.matched;
                put(same, 1);
            }
            CGhostProcessFilter f;
            SetPyramidSteps(f, L, 0);
            CGrayImage ghost;
            ASSERT_TRUE(f.DetectGhostPyramidGray(py.A, py.B, py.P, py.Q, &ghost, py.U, py.UB, "_g"));
            const std::vector<uint8_t> got = Bytes(ghost);
            ASSERT_EQ(got.size(), want1.size());
            for (size_t q = 0; q < got.size(); ++q)
                ASSERT_EQ(got[q], NaiveRamp(want1[q], t0)) << "gray L " << L << " pixel " << q;
        }
    }
    // A missing level is refused.
    ColourPyramids empty;
    CGhostProcessFilter f;
    SetPyramidSteps(f, 0, 0);
    CGrayImage ghost;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.DetectGhostPyramid(empty.A, empty.B, empty.P, empty.Q, &ghost, empty.U, empty.UB, empty.RA,
                                      empty.RB, nullptr));
    EXPECT_FALSE(f.DetectGhostPyramidGray(nullptr, nullptr, nullptr, nullptr, &ghost, nullptr, nullptr, nullptr));
    testing::internal::GetCapturedStdout();
}

namespace {

// The 5 x 5 binomial smoothing of an 8-bit image, borders replicated: S = the weighted sum (weights
// 1 4 6 4 1 per axis, 256 in all). Columns below 8 floor(W / 8) give (S + 128) >> 8; the other
// columns, with `carry`, give T >> 8 for T = S plus the remainder left by the previous such column
// (running on from row to row), otherwise (S + 128) >> 8 as well.
std::vector<uint8_t> NaiveSmooth(const std::vector<uint8_t>& in, int W, int H, bool carry) {
    const int k[5] = {1, 4, 6, 4, 1};
    std::vector<uint8_t> out((size_t)W * H);
    int rest = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            int S = 0;
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 5; ++j) {
                    const int yy = std::min(std::max(y + i - 2, 0), H - 1);
                    const int xx = std::min(std::max(x + j - 2, 0), W - 1);
                    S += k[i] * k[j] * in[(size_t)yy * W + xx];
                }
            if (x < W / 8 * 8 || !carry) {
                out[(size_t)y * W + x] = (uint8_t)std::min(255, (S + 128) >> 8);
            } else {
                const int T = S + rest;
                out[(size_t)y * W + x] = (uint8_t)std::min(255, T >> 8);
                rest = T & 255;
            }
        }
    return out;
}

}  // namespace

// The growth step after the checks: the map of the start level (the ramp of its difference) is
// dilated and then smoothed in place with the remainder carried, which shows in the last W mod 8 = 6
// columns of a 30-wide level. A flat level (no band-pass energy, all 100) with a few brighter
// pixels in the brighter exposure gives a few graded ghost spots.
TEST(PyramidPairMaps, GrowthStepSmoothsWithTheCarriedRemainder) {
    const int W = 30, H = 18;
    const int t0[3] = {20, 60, 120};
    PairLevel lv{W, H, 1, std::vector<int16_t>(W * H, 0), std::vector<int16_t>(W * H, 0),
                 std::vector<uint8_t>(W * H, 100), std::vector<uint8_t>(W * H, 100), std::vector<uint8_t>(W * H, 100)};
    const int spots[][3] = {{26, 5, 30}, {28, 11, 20}, {25, 15, 40}, {3, 8, 35}};
    for (const auto& sp : spots) lv.bright[(size_t)sp[1] * W + sp[0]] = (uint8_t)(100 + sp[2]);
    GrayPyramids py;
    PutLevel(lv, &py.A[0], &py.B[0], &py.P[0], &py.Q[0], &py.U[0]);
    Fill8(&py.UB[0], W, H, 1, lv.bright);
    CGhostProcessFilter f;
    SetPyramidSteps(f, 0, 0);
    f.nGhostDilationIt = 1;
    CGrayImage ghost;
    ASSERT_TRUE(f.DetectGhostPyramidGray(py.A, py.B, py.P, py.Q, &ghost, py.U, py.UB, "_s"));
    const std::vector<uint8_t> diff = NaiveDifference(lv, ParamsOf(0), 40, 200);
    std::vector<uint8_t> ramp(diff.size());
    for (size_t q = 0; q < diff.size(); ++q) ramp[q] = NaiveRamp(diff[q], t0);
    CGrayImage grown;
    Fill8(&grown, W, H, 1, ramp);
    ASSERT_TRUE(f.m_MorphologyFilter.Dilate3x3Ring(&grown, &grown));
    ASSERT_TRUE(f.m_MorphologyFilter.DilateCross_opt(&grown, &grown));
    const std::vector<uint8_t> want = NaiveSmooth(Bytes(grown), W, H, true);
    EXPECT_EQ(Bytes(ghost), want);
    EXPECT_NE(NaiveSmooth(Bytes(grown), W, H, false), want);  // the carry decides some pixels
    EXPECT_GT(*std::max_element(want.begin(), want.end()), 0);
}

// ---- band-pass levels of an existing level array ----------------------------------------------

TEST(PyramidPairMaps, BandPassLevelsAreLevelMinusDoubledNext) {
    for (int filter : {1, 0}) {
        CGhostProcessFilter f;
        f.nGhostPyramidStartLevel = 2;
        f.m_bPyramidFilter = filter;
        f.m_bUpScaleImageDither = 0;
        // Constant levels a_i: every band is a_i - a_(i+1) exactly (the doubling keeps a constant).
        const int sizes[4][2] = {{21, 13}, {11, 7}, {6, 4}, {3, 2}};
        const int value[4] = {90, 200, 35, 140};
        CRGBYUVImage levels[16];
        CMultiChannelImage bands[16];
        for (int i = 0; i < 4; ++i) {
            const size_t n = (size_t)sizes[i][0] * sizes[i][1] * 3;
            Fill8(&levels[i], sizes[i][0], sizes[i][1], 3, std::vector<uint8_t>(n, (uint8_t)value[i]));
        }
        f.BuildBandPassLevels(levels, bands);
        for (int i = 0; i <= 2; ++i) {
            ASSERT_EQ(bands[i].m_nWidth, sizes[i][0]) << i;
            ASSERT_EQ(bands[i].m_nHeight, sizes[i][1]) << i;
            ASSERT_EQ(bands[i].m_nDim, 3);
            for (size_t k = 0; k < (size_t)sizes[i][0] * sizes[i][1] * 3; ++k)
                ASSERT_EQ(bands[i].m_pData[k], value[i] - value[i + 1]) << "filter " << filter << " level " << i;
        }
        EXPECT_EQ(bands[3].m_pData, nullptr);  // only levels 0 .. L

        // Random levels: the band is the level minus the doubled next level, cropped to the level.
        for (int i = 0; i < 4; ++i) {
            const size_t n = (size_t)sizes[i][0] * sizes[i][1] * 3;
            Fill8(&levels[i], sizes[i][0], sizes[i][1], 3, Random8(n, 50 + i));
        }
        f.BuildBandPassLevels(levels, bands);
        for (int i = 0; i <= 2; ++i) {
            const int w = sizes[i][0], h = sizes[i][1], nw = sizes[i + 1][0], nh = sizes[i + 1][1];
            std::vector<uint8_t> up((size_t)4 * nw * nh * 3);
            ASSERT_TRUE(filter ? f.UpScaleByteImage2_opt(levels[i + 1].m_pData, up.data(), nw, nh, 3, false)
                               : f.UpScaleByteImageBilinear_opt(levels[i + 1].m_pData, up.data(), nw, nh, 3, false));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w * 3; ++x)
                    ASSERT_EQ(bands[i].m_pData[(size_t)y * w * 3 + x],
                              levels[i].m_pData[(size_t)y * w * 3 + x] - up[(size_t)y * 2 * nw * 3 + x])
                        << "filter " << filter << " level " << i << " " << x << "," << y;
        }
    }
}

// ---- luma mapping curves ----------------------------------------------------------------------

namespace {

// Histogram matching written from its rule: a full table of |A[i] - B[j]|, the best source
// level per target level (strictly smaller only; the search starts at level 0 but keeps the
// previous best), ranges of source levels assigned once.
void NaiveMatch(const float* A, const float* B, int32_t* lut) {
    std::vector<std::vector<float>> D(256, std::vector<float>(256));
    for (int j = 0; j < 256; ++j)
        for (int i = 0; i < 256; ++i) D[j][i] = std::fabs(A[i] - B[j]);
    int arg = 0, start = 0, prevStart = 0, prevArg = 0;
    for (int j = 0; j < 256; ++j) {
        float mn = D[j][0];
        for (int i = 1; i < 256; ++i)
            if (D[j][i] < mn) mn = D[j][i], arg = i;
        if (arg == prevArg && start == prevStart) continue;
        for (int i = start; i <= arg; ++i) lut[i] = j;
        prevStart = start;
        prevArg = arg;
        start = arg + 1;
    }
}

void Rising(int32_t* c) {
    for (int v = 1; v < 256; ++v) c[v] = std::max(c[v], c[v - 1]);
}

std::vector<int32_t> Curve(const float* from, const float* to) {
    std::vector<int32_t> c(256, 0);
    NaiveMatch(from, to, c.data());
    Rising(c.data());
    return c;
}

// Three luma images: a scene, its brighter version and a darker, compressed one.
void LumaImages(CGrayImage* img, int w, int h) {
    std::mt19937 rng(77);
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(img[k].Allocate(w, h, 1));
    for (int i = 0; i < w * h; ++i) {
        const int v = 20 + (int)(rng() % 180);
        img[0].m_pData[i] = (uint8_t)v;
        img[1].m_pData[i] = (uint8_t)std::min(255, v + 40);
        img[2].m_pData[i] = (uint8_t)(v / 2 + 3);
    }
}

}  // namespace

TEST(PyramidPairMaps, ChainCurvesOfHistogramsFollowTheNaiveMatching) {
    std::mt19937 rng(3);
    int32_t hist[4][256];
    for (int k = 0; k < 4; ++k)
        for (int v = 0; v < 256; ++v) hist[k][v] = (v > 10 * k && v < 100 + 40 * k) ? (int32_t)(rng() % 50) : 0;
    int32_t up[8][256], down[8][256];
    for (auto& c : up) std::fill_n(c, 256, -7);
    CGhostProcessFilter f;
    ASSERT_TRUE(f.HistogramMapY_Chain(hist, 4, 0, up, down));
    float cdf[4][256];
    for (int k = 0; k < 4; ++k) {
        int64_t s = 0, total = 0;
        for (int v = 0; v < 256; ++v) total += hist[k][v];
        for (int v = 0; v < 256; ++v) {
            s += hist[k][v];
            cdf[k][v] = (float)s / (float)total;
        }
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(std::vector<int32_t>(up[k], up[k] + 256), Curve(cdf[k], cdf[k + 1])) << k;
        EXPECT_EQ(std::vector<int32_t>(down[k], down[k] + 256), Curve(cdf[k + 1], cdf[k])) << k;
    }
    EXPECT_EQ(up[3][0], -7);  // only the N - 1 pairs are written
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.HistogramMapY_Chain(hist, 0, 0, up, down));
    EXPECT_FALSE(f.HistogramMapY_Chain(hist, 9, 0, up, down));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("HistogramMapY_Chain: exposure count"), std::string::npos);
}

TEST(PyramidPairMaps, MaskedCurvesFollowTheNaiveMatching) {
    const int W = 40, H = 30;
    CGrayImage img[3];
    LumaImages(img, W, H);
    // Two masks; the chain takes the one at the index, the all-pairs form its own.
    CGrayImage masks[2];
    for (int m = 0; m < 2; ++m) {
        ASSERT_TRUE(masks[m].Allocate(W, H, 1));
        for (int i = 0; i < W * H; ++i) masks[m].m_pData[i] = (uint8_t)(m == 0 ? (i % 3 == 0) * 255 : (i < W * H / 2) * 7);
    }
    const CGhostProcessFilter::ByteImage* images[3] = {&img[0], &img[1], &img[2]};
    const CGhostProcessFilter::ByteImage* maskArr[2] = {&masks[0], &masks[1]};
    // Naive masked cumulative histograms over all three images, divided by the total count.
    auto hist = [&](const CGrayImage& mask, float H3[3][256]) {
        int64_t selected = 0;
        std::vector<std::vector<int64_t>> cnt(3, std::vector<int64_t>(256, 0));
        for (int i = 0; i < W * H; ++i)
            if (mask.m_pData[i] != 0) {
                ++selected;
                for (int k = 0; k < 3; ++k) ++cnt[k][img[k].m_pData[i]];
            }
        const float T = (float)(3 * selected);
        for (int k = 0; k < 3; ++k) {
            float cum = 0;
            for (int v = 0; v < 256; ++v) {
                cum += (float)cnt[k][v];
                H3[k][v] = cum / T;
            }
        }
    };
    CGhostProcessFilter f;
    int32_t up[8][256], down[8][256];
    ASSERT_TRUE(f.FindMappingCurveMaskY(images, maskArr, 3, 1, up, down));
    float H1[3][256];
    hist(masks[1], H1);
    EXPECT_NEAR(H1[0][255], 1.0f / 3.0f, 1e-6);
    for (int k = 0; k < 2; ++k) {
        EXPECT_EQ(std::vector<int32_t>(up[k], up[k] + 256), Curve(H1[k], H1[k + 1])) << k;
        EXPECT_EQ(std::vector<int32_t>(down[k], down[k] + 256), Curve(H1[k + 1], H1[k])) << k;
    }
    // The brighter image's curve lifts mid levels by about 40.
    EXPECT_NEAR(up[0][100], 140, 3);

    int32_t fwd[8][256], bwd[8][256];
    ASSERT_TRUE(f.FindMappingCurveMaskY_AllPairs(images, masks[0], 3, 0, fwd, bwd));
    float H0[3][256];
    hist(masks[0], H0);
    const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(std::vector<int32_t>(fwd[p], fwd[p] + 256), Curve(H0[pairs[p][0]], H0[pairs[p][1]])) << p;
        EXPECT_EQ(std::vector<int32_t>(bwd[p], bwd[p] + 256), Curve(H0[pairs[p][1]], H0[pairs[p][0]])) << p;
    }
    // Refusals.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.FindMappingCurveMaskY(images, maskArr, 3, 8, up, down));
    EXPECT_FALSE(f.FindMappingCurveMaskY(images, maskArr, 9, 0, up, down));
    EXPECT_FALSE(f.FindMappingCurveMaskY_AllPairs(images, masks[0], 0, 0, fwd, bwd));
    testing::internal::GetCapturedStdout();
}
