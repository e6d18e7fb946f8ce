// Exposure masks of a pair, the large-window correlation regions and the mask combination.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostProcessFilter.h"

namespace {

// Copies v.size() bytes into the new buffer, so v lists exactly w x h values row by row;
// ASSERT_TRUE in a void helper returns from the helper only, and the calling test goes on.
void Gray(CGrayImage* img, int w, int h, const std::vector<uint8_t>& v) {
    ASSERT_TRUE(AllocNewGrayImage(img, w, h));
    std::memcpy(img->m_pData, v.data(), v.size());
}

// One-pixel colour image.
void Pixel(CRGBYUVImage* img, uint8_t a, uint8_t b, uint8_t c) {
    ASSERT_TRUE(img->Allocate(1, 1, 3));
    img->m_pData[0] = a;
    img->m_pData[1] = b;
    img->m_pData[2] = c;
}

// Reads width x height bytes as one contiguous block, so it counts correctly only for images whose
// rows carry no padding, as the ones built by Gray here.
int Count(const CGrayImage& m, int v) {
    int n = 0;
    for (int i = 0; i < m.m_nWidth * m.m_nHeight; ++i) n += m.m_pData[i] == v;
    return n;
}

}  // namespace

// Uses the overload without luma images: a darker pixel of 5 against a brighter one of 255 marks
// both masks with 255 only when both switches are 1; with both 0 the masks keep their 0.
TEST(GhostExposureMasks, ExposureMasksFollowTheirSwitches) {
    CGhostProcessFilter f;
    CRGBYUVImage dark, clipped;
    Pixel(&dark, 5, 5, 5);
    Pixel(&clipped, 255, 255, 255);
    for (int sw : {0, 1}) {
        f.bDarkAtPrev = sw;
        f.bExposedAtCur = sw;
        CGrayImage mr, my;
        Gray(&mr, 1, 1, {0});
        Gray(&my, 1, 1, {0});
        ASSERT_TRUE(f.RemoveExposedAreasRGB(dark, clipped, &mr, &my));
        EXPECT_EQ(mr.m_pData[0], sw ? 255 : 0);
        EXPECT_EQ(my.m_pData[0], sw ? 255 : 0);
    }
}

// The rule rows rely on the default levels 15 and 250, checked first. A darker channel of 10
// clears 255 unless bOverDarkisGhost keeps it; a brighter 10 under a darker 100 gives 155; a
// brighter 252 clears; a darker 252 over a brighter 200 gives 155; all mid values keep 77.
TEST(GhostExposureMasks, PixelRulesTable) {
    CGhostProcessFilter f;
    EXPECT_EQ(f.nDeghostHistDarkThres, 15);
    EXPECT_EQ(f.nDeghostHistOverExposedThres, 250);
    // RemoveExposedAndDarkAreas: (darker, brighter, Lw before, bOverDarkisGhost) -> Lw after.
    const struct { uint8_t p[3], q[3]; uint8_t before; int keepDark; uint8_t after; } rules[] = {
        {{10, 200, 200}, {100, 100, 100}, 255, 0, 0},
        {{10, 200, 200}, {100, 100, 100}, 255, 1, 255},
        {{100, 100, 100}, {10, 10, 10}, 0, 0, 155},
        {{100, 100, 100}, {252, 100, 100}, 255, 0, 0},
        {{252, 100, 100}, {200, 100, 100}, 0, 0, 155},
        {{100, 100, 100}, {120, 120, 120}, 77, 0, 77},
    };
    for (const auto& r : rules) {
        f.bOverDarkisGhost = r.keepDark;
        CRGBYUVImage p, q;
        Pixel(&p, r.p[0], r.p[1], r.p[2]);
        Pixel(&q, r.q[0], r.q[1], r.q[2]);
        CGrayImage lw;
        Gray(&lw, 1, 1, {r.before});
        ASSERT_TRUE(f.RemoveExposedAndDarkAreas(p, q, &lw));
        EXPECT_EQ(lw.m_pData[0], r.after) << int(r.p[0]) << " " << int(r.q[0]) << " " << r.keepDark;
    }
    // Reset so that the following calls clear dark pixels again instead of keeping them.
    f.bOverDarkisGhost = 0;
    // Luma of the darker exposure above the brighter one by more than 15.
    CGrayImage a, b, lw;
    Gray(&a, 3, 1, {100, 30, 40});
    Gray(&b, 3, 1, {10, 15, 40});
    Gray(&lw, 3, 1, {0, 0, 7});
    // Pixel 0 differs by 90 and becomes 155; pixel 1 differs by exactly 15, which is not above 15,
    // and keeps 0; pixel 2 is equal and keeps 7.
    ASSERT_TRUE(f.AddConfirmedGhostRegions(a, b, &lw));
    EXPECT_EQ(lw.m_pData[0], 155);
    EXPECT_EQ(lw.m_pData[1], 0);
    EXPECT_EQ(lw.m_pData[2], 7);

    // Over-exposure test: clipped brighter pixel against mapped darker counterparts.
    const struct { uint8_t q[3]; uint8_t after; } oe[] = {{{200, 240, 240}, 255}, {{200, 255, 255}, 0}, {{230, 240, 240}, 0}};
    // The first argument is the clipped brighter pixel and the second the mapped darker one: only
    // (200, 240, 240) is marked, while raising its last two channels to 255 or its first to 230
    // removes the mark.
    for (const auto& r : oe) {
        CRGBYUVImage p, q;
        Pixel(&p, 255, 255, 255);
        Pixel(&q, r.q[0], r.q[1], r.q[2]);
        CGrayImage l;
        Gray(&l, 1, 1, {0});
        ASSERT_TRUE(f.DetectOverExposedGhost(p, q, &l, 0));
        EXPECT_EQ(l.m_pData[0], r.after) << int(r.q[0]) << " " << int(r.q[1]);
    }
    // Under-exposure test: a dark channel far from the mapped one, only for sums up to 150.
    const struct { uint8_t p[3]; uint8_t after; } ue[] = {{{5, 70, 75}, 255}, {{5, 70, 76}, 0}, {{5, 140, 140}, 0}};
    // Worked sums of the darker pixel: 5 + 70 + 75 = 150 is marked, 5 + 70 + 76 = 151 is refused
    // by one step, and 285 is far past the limit.
    for (const auto& r : ue) {
        CRGBYUVImage p, q;
        Pixel(&p, r.p[0], r.p[1], r.p[2]);
        Pixel(&q, 60, 70, 75);
        CGrayImage l;
        Gray(&l, 1, 1, {0});
        ASSERT_TRUE(f.DetectUnderExposedGhost(p, q, &l, 0));
        EXPECT_EQ(l.m_pData[0], r.after) << int(r.p[1]) << " " << int(r.p[2]);
    }
    // Histogram test: some channel differs by more than 18.
    CRGBYUVImage p, q;
    Pixel(&p, 100, 100, 100);
    // Only the third channel moves: 18 is not above 18 and leaves 0, while 19 marks 255.
    for (auto [d, after] : {std::pair{18, 0}, std::pair{19, 255}}) {
        Pixel(&q, 100, 100, uint8_t(100 + d));
        CGrayImage l;
        Gray(&l, 1, 1, {0});
        ASSERT_TRUE(f.DetectHistogramGhost(p, q, &l));
        EXPECT_EQ(l.m_pData[0], after) << d;
    }
}

// A variance of 61 in either exposure clears a mark, and 60 in both keeps it; pixel 2 shows that
// 200 in the second exposure alone also clears.
TEST(GhostExposureMasks, TexturedAndExposedAreasAreRemoved) {
    CGhostProcessFilter f;
    CMultiChannelImage va, vb;
    ASSERT_TRUE(va.Allocate(3, 1, 1) && vb.Allocate(3, 1, 1));
    va.m_pData[0] = 61, va.m_pData[1] = 60, va.m_pData[2] = 0;
    vb.m_pData[0] = 0, vb.m_pData[1] = 60, vb.m_pData[2] = 200;
    CGrayImage lw;
    Gray(&lw, 3, 1, {155, 255, 100});
    ASSERT_TRUE(f.RemoveTexturedAreas(&lw, va, vb));
    EXPECT_EQ(lw.m_pData[0], 0);
    EXPECT_EQ(lw.m_pData[1], 255);
    EXPECT_EQ(lw.m_pData[2], 0);

    CGrayImage a, b, gw;
    Gray(&a, 3, 1, {10, 100, 100});
    Gray(&b, 3, 1, {100, 251, 100});
    Gray(&gw, 3, 1, {255, 255, 255});
    // The darker luma 10 is below 15 and the brighter 251 is above 250, so both pixels are
    // cleared; the mid pixel keeps its 255.
    ASSERT_TRUE(f.RemoveExposedFromCorrelation(a, b, &gw, 0));
    EXPECT_EQ(gw.m_pData[0], 0);
    EXPECT_EQ(gw.m_pData[1], 0);
    EXPECT_EQ(gw.m_pData[2], 255);
    // A region with no rows is refused rather than processed as empty.
    a.m_nBottom = 0;
    EXPECT_FALSE(f.RemoveExposedFromCorrelation(a, b, &gw, 0));
}

// Cl is all 0 and Vl all 255 throughout, so only the small-window inputs and the exposed mask vary
// between the three calls.
TEST(GhostLargeWindow, RegionsOfTheLargeWindowDecision) {
    CGhostProcessFilter f;
    const int W = 15, H = 11, n = W * H;
    std::mt19937 gen(4);
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<uint8_t> cs(n), cl(n), vs(n), vl(n, 255);
    for (int i = 0; i < n; ++i) {
        cs[i] = (uint8_t)d(gen);
        cl[i] = 0;
        vs[i] = d(gen) < 128 ? 0 : 255;
    }
    CGrayImage Cs, Cl, Vs, Vl, E, G;
    Gray(&Cs, W, H, cs);
    Gray(&Cl, W, H, cl);
    Gray(&Vs, W, H, vs);
    Gray(&Vl, W, H, vl);
    // No exposed pixel: the small-window decision.
    Gray(&E, W, H, std::vector<uint8_t>(n, 0));
    Gray(&G, W, H, std::vector<uint8_t>(n, 9));
    // With nothing exposed, every pixel is overwritten: the previous 9 never survives, and the
    // mask is 255 exactly where Vs is 255 and Cs is under 170.
    ASSERT_TRUE(f.LargeWinCorrelation(Cs, Cl, E, &G, Vs, Vl, 0));
    for (int i = 0; i < n; ++i) ASSERT_EQ(G.m_pData[i], (vs[i] == 255 && cs[i] < 170) ? 255 : 0) << i;

    // One exposed pixel: exposed centre, a 20-pixel transit ring (5 x 5 without corners).
    std::vector<uint8_t> e(n, 0), all(n, 255);
    // Cs and Vs are set to 255 everywhere, so the small window marks nothing and every nonzero
    // value comes from the exposed pixel at (7, 5).
    e[5 * W + 7] = 255;
    Gray(&E, W, H, e);
    Gray(&Vs, W, H, all);
    Gray(&Cs, W, H, all);
    ASSERT_TRUE(f.LargeWinCorrelation(Cs, Cl, E, &G, Vs, Vl, 0));
    EXPECT_EQ(G.m_pData[5 * W + 7], 100);
    EXPECT_EQ(Count(G, 155), 20);
    EXPECT_EQ(Count(G, 0), n - 21);
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
            const bool corner = std::abs(dx) == 2 && std::abs(dy) == 2;
            if ((dx || dy) && !corner) {
                EXPECT_EQ(G.m_pData[(5 + dy) * W + 7 + dx], 155) << dx << " " << dy;
            }
        }
    // A transit pixel not textured under the large window is never a ghost.
    Vl.m_pData[5 * W + 8] = 0;
    ASSERT_TRUE(f.LargeWinCorrelation(Cs, Cl, E, &G, Vs, Vl, 0));
    EXPECT_EQ(G.m_pData[5 * W + 8], 0);
    EXPECT_EQ(Count(G, 155), 19);
}

// P = min(N - 1, 8) pairs are merged: the masks of pairs 0, 1 and 7 mark pixels 1 .. 4, the others
// are empty; with N = 9 or more all eight pairs count (the arrays hold exactly eight).
TEST(GhostLargeWindow, CombinationOfThePairMasks) {
    // Each pair contributes one nonzero pixel: pair 0 marks pixels 1 (l = 155) and 2 (g = 255),
    // pair 1 marks pixel 3 (l = 100), and pair 7 marks pixel 4 (g = 1), so any nonzero value
    // becomes 255.
    CGhostProcessFilter f;
    CGrayImage g[8], l[8], out;
    for (int k = 0; k < 8; ++k) {
        Gray(&g[k], 5, 1, {0, 0, 0, 0, 0});
        Gray(&l[k], 5, 1, {0, 0, 0, 0, 0});
    }
    g[0].m_pData[2] = 255;
    l[0].m_pData[1] = 155;
    l[1].m_pData[3] = 100;
    g[7].m_pData[4] = 1;
    const CGhostProcessFilter::ByteImage* G[8];
    const CGhostProcessFilter::ByteImage* L[8];
    for (int k = 0; k < 8; ++k) G[k] = &g[k], L[k] = &l[k];
    for (auto [N, want] : {std::pair{1, std::vector<uint8_t>{0, 0, 0, 0, 0}},
                           std::pair{2, std::vector<uint8_t>{0, 255, 255, 0, 0}},
                           std::pair{3, std::vector<uint8_t>{0, 255, 255, 255, 0}},
                           std::pair{8, std::vector<uint8_t>{0, 255, 255, 255, 0}},
                           std::pair{9, std::vector<uint8_t>{0, 255, 255, 255, 255}},
                           std::pair{12, std::vector<uint8_t>{0, 255, 255, 255, 255}},
                           std::pair{0, std::vector<uint8_t>{0, 0, 0, 0, 0}},
                           std::pair{INT_MIN, std::vector<uint8_t>{0, 0, 0, 0, 0}}}) {
        // Out is cleared before each call, so every expected vector reflects one call alone; N of
        // 1, 0 and INT_MIN merge no pair.
        Gray(&out, 5, 1, {0, 0, 0, 0, 0});
        ASSERT_TRUE(f.combineGwGl(G, L, &out, N)) << N;
        EXPECT_EQ(std::vector<uint8_t>(out.m_pData, out.m_pData + 5), want) << N;
    }
}

// Random pixels (values crowded near the thresholds) against a scan of the four tests per channel
// that stops at the first one holding, under every combination of the two ghost switches.
TEST(GhostExposureMasks, DarkAndExposedRulesMatchChannelScan) {
    const int W = 61, H = 37;
    std::mt19937 rng(5);
    // A quarter of the values lie within 10 of 30, a quarter within 10 of 230, and the rest are
    // uniform, all clamped to 0..255.
    auto near = [&rng]() {
        const int c = (int)(rng() % 4);
        const int base = c == 0 ? 30 : c == 1 ? 230 : (int)(rng() % 256);
        return (uint8_t)std::min(255, std::max(0, base + (int)(rng() % 21) - 10));
    };
    CRGBYUVImage p, q;
    ASSERT_TRUE(p.Allocate(W, H, 3));
    ASSERT_TRUE(q.Allocate(W, H, 3));
    for (int i = 0; i < W * H * 3; ++i) p.m_pData[i] = near(), q.m_pData[i] = near();
    std::vector<uint8_t> start(W * H);
    // About a third of the start weights are 255 and the rest random, so a cleared pixel, a kept
    // pixel and a 155 pixel can all be told apart.
    for (auto& v : start) v = (uint8_t)(rng() % 3 == 0 ? 255 : rng() % 256);
    for (int darkGhost : {0, 1})
        for (int overGhost : {0, 1}) {
            // A fresh filter for each combination keeps one run's switches from carrying into the
            // next.
            CGhostProcessFilter f;
            f.bOverDarkisGhost = darkGhost;
            f.bOverExposedisGhost = overGhost;
            const int dark = f.nDeghostHistDarkThres, over = f.nDeghostHistOverExposedThres,
                      buff = f.nDeghostHistBuff_LongExposurePixelIsSmaller;
            CGrayImage lw;
            Gray(&lw, W, H, start);
            ASSERT_TRUE(f.RemoveExposedAndDarkAreas(p, q, &lw));
            int changed = 0;
            for (int i = 0; i < W * H; ++i) {
                int want = start[i];
                // Channels are scanned in index order and the first test that holds decides; a
                // darker value exactly at the dark level fails both P < dark and P > dark and goes
                // on to the brighter tests.
                for (int k = 0; k < 3; ++k) {
                    const int P = p.m_pData[3 * i + k], Q = q.m_pData[3 * i + k];
                    if (P < dark) {
                        want = darkGhost ? want : 0;
                        break;
                    }
                    if (Q < dark && P > dark && std::abs(Q - P) > buff) {
                        want = 155;
                        break;
                    }
                    if (Q > over) {
                        want = overGhost ? want : 0;
                        break;
                    }
                    if (P > over && Q < over && std::abs(Q - P) > buff) {
                        want = 155;
                        break;
                    }
                }
                changed += want != start[i];
                ASSERT_EQ(lw.m_pData[i], want) << "pixel " << i << " switches " << darkGhost << overGhost;
            }
            // More than a tenth of the pixels must change, so an untouched mask cannot pass by
            // matching its start values.
            EXPECT_GT(changed, W * H / 10);
        }
}
