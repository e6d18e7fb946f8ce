// Anchor points and the contrast-boost LUT of the colour pass.
#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

#include "fuse/tone/ColourPass.h"
#include "ToneTestUtil.h"

namespace {

void Gray(CGrayImage& g, int w, int h, int v) {
    ASSERT_TRUE(g.Allocate(w, h, 1));
    for (int y = 0; y < h; ++y) memset(g.GetRow(y), v, (size_t)w);
}
void Plane(CMultiChannelImage& m, int w, int h, short v) {
    ASSERT_TRUE(m.Allocate(w, h, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) m.GetRow(y)[x] = v;
}
void Hist(const CGrayImage& g, int32_t h[256]) {
    for (int i = 0; i < 256; ++i) h[i] = 0;
    for (unsigned char v : Pixels(g)) ++h[v];
}

TEST(FindAnchorPoints, DarkPointOnlyWithoutAdaptive) {
    CGrayImage refV;
    ASSERT_TRUE(refV.Allocate(64, 16, 1));
    CMultiChannelImage lfV;
    Plane(lfV, 64, 16, 0);
    // Columns 0..31 at level 10 (fused 30), 32..63 at level 200 (fused 180).
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 64; ++x) {
            refV.GetRow(y)[x] = x < 32 ? 10 : 200;
            lfV.GetRow(y)[x] = x < 32 ? 30 : 180;
        }
    int32_t h[256];
    Hist(refV, h);
    ColourPassParams p;
    int32_t n = 7, dr = -1, df = -1, Ref[8] = {0}, Fus[8] = {0};
    FindAnchorPoints(p, n, h, dr, df, refV, lfV, Ref, Fus, 65536 / 4, 0, 255);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(dr, 10);
    EXPECT_EQ(df, 30);
    // Adaptive, mode 0: the dark-side peak 10 and the bright-side peak 200; the peaks are
    // raised to the linear stretch of their fused level when that is larger.
    p.nAnchorPointAdaptive = 1;
    for (int threads : {1, 4}) {
        omp_set_num_threads(threads);
        FindAnchorPoints(p, n, h, dr, df, refV, lfV, Ref, Fus, 65536 / 4, 20, 220);
        ASSERT_EQ(n, 2);
        EXPECT_EQ(Fus[0], 30);
        EXPECT_EQ(Ref[0], 12);  // (30 - 20) * 256 / 200
        EXPECT_EQ(Fus[1], 180);
        EXPECT_EQ(Ref[1], 204);  // (180 - 20) * 256 / 200
    }
    omp_set_num_threads(4);
}

TEST(FindAnchorPoints, WindowsExcludeTheirBounds) {
    // Anchor at level 0: only levels 1..4 are averaged; an empty window keeps the level as Fus.
    CGrayImage refV;
    ASSERT_TRUE(refV.Allocate(8, 1, 1));
    CMultiChannelImage lfV;
    Plane(lfV, 8, 1, 0);
    const unsigned char lv[8] = {0, 0, 0, 0, 4, 5, 100, 100};
    const short fv[8] = {99, 99, 99, 99, 40, 77, 1, 1};
    for (int x = 0; x < 8; ++x) {
        refV.GetRow(0)[x] = lv[x];
        lfV.GetRow(0)[x] = fv[x];
    }
    int32_t h[256];
    Hist(refV, h);
    ColourPassParams p;
    int32_t n, dr, df, Ref[8], Fus[8];
    FindAnchorPoints(p, n, h, dr, df, refV, lfV, Ref, Fus, 65536 / 4, 0, 255);
    EXPECT_EQ(dr, 0);
    EXPECT_EQ(df, 40);
    // lfV narrower than refV: refused, nothing read.
    CMultiChannelImage narrow;
    Plane(narrow, 4, 1, 0);
    dr = df = -7;
    FindAnchorPoints(p, n, h, dr, df, refV, narrow, Ref, Fus, 65536 / 4, 0, 255);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(dr, -7);
}

TEST(LFFaceIntensity, RangeCutsAndClipping) {
    CMultiChannelImage lfV;
    ASSERT_TRUE(lfV.Allocate(20, 10, 1));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) lfV.GetRow(y)[x] = (short)(y * 20 + x);  // 0..199
    CGrayImage mask;
    Gray(mask, 20, 10, 255);
    ColourPassParams p;
    const int32_t whole[4] = {0, 0, 19, 9};
    int32_t F[2] = {1, 2};
    LFFaceIntensity(p, lfV, whole, mask, F);
    EXPECT_EQ(F[0], 20);   // 200 pixels, cut 20: the running sum exceeds 20 at level 20
    EXPECT_EQ(F[1], 179);
    // A rectangle reaching outside the image is clipped; one fully outside keeps the fallbacks.
    const int32_t outside[4] = {30, 12, 40, 20};
    int32_t G[2] = {100, 150};
    LFFaceIntensity(p, lfV, outside, mask, G);
    EXPECT_EQ(G[0], 100);
    EXPECT_EQ(G[1], 150);
    // Columns are cut to 0..14 (mask pixel x + 5 < 20); the 106 rows -5..100 are all counted,
    // each reading the image row clamped into 0..9: row 0 six times (levels 0..14), rows 1..8
    // once, row 9 (levels 180..194) 92 times. 1590 pixels, cut 159: the low walk passes 150 at
    // the end of row 4 (6 x 15 + 4 x 15) and 159 at level 109 (row 5, column 9); from the top,
    // 194 holds 92 and 193 makes 184.
    const int32_t over[4] = {-5, -5, 100, 100};
    int32_t H2[2] = {0, 0};
    LFFaceIntensity(p, lfV, over, mask, H2);
    EXPECT_EQ(H2[0], 109);
    EXPECT_EQ(H2[1], 193);
    // Width limit on the fallbacks: (100, 102) with a least width of 10 becomes (96, 106).
    p.nFaceIntensityRangeThres[0] = 10;
    int32_t W2[2] = {100, 102};
    LFFaceIntensity(p, lfV, outside, mask, W2);
    EXPECT_EQ(W2[0], 96);
    EXPECT_EQ(W2[1], 106);
}

TEST(LFFaceIntensity, RowsOutsideThePictureOrMaskReadTheNearestRow) {
    // Picture 20 x 10 with level y * 20 + x; 10 % cuts.
    CMultiChannelImage lfV;
    ASSERT_TRUE(lfV.Allocate(20, 10, 1));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 20; ++x) lfV.GetRow(y)[x] = (short)(y * 20 + x);
    struct Case {
        int32_t rect[4];
        int maskH;
        int firstSetMaskRow;  // mask rows from this one on are 255, the others 0
        int32_t lo, hi;
    } cases[] = {
        // Rows 8, 9, 9, 9, 9 (10..12 read row 9): 160..164 once, 180..184 four times; 25
        // pixels, cut 2: low 162 (third pixel), high 184 (four at the top).
        {{0, 8, 4, 12}, 5, 0, 162, 184},
        // Rows -2..1 read 0, 0, 0, 1: 0..4 three times, 20..24 once; 20 pixels, cut 2: low 0
        // (three at level 0), high 22 (24, 23, 22).
        {{0, -2, 4, 1}, 4, 0, 0, 22},
        // A mask of two rows (row 0 off, row 1 on) for a rectangle of four: rectangle rows 2 and
        // 3 read mask row 1, so picture rows 1..3 count: 20..24, 40..44, 60..64; 15 pixels, cut
        // 1: low 21, high 63.
        {{0, 0, 4, 3}, 2, 1, 21, 63},
        // The mask is read from the rectangle's top: rectangle rows 2 and 3 read mask rows 0 (off)
        // and 1 (on), so only picture row 3 counts: 60..64, 5 pixels, cut 0.
        {{0, 2, 4, 3}, 2, 1, 60, 64},
    };
    ColourPassParams p;
    for (const Case& c : cases) {
        CGrayImage mask;
        Gray(mask, 5, c.maskH, 0);
        for (int y = c.firstSetMaskRow; y < c.maskH; ++y) memset(mask.GetRow(y), 255, 5);
        int32_t F[2] = {-1, -1};
        testing::internal::CaptureStdout();
        LFFaceIntensity(p, lfV, c.rect, mask, F);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(F[0], c.lo) << c.rect[1];
        EXPECT_EQ(F[1], c.hi) << c.rect[1];
    }
}

TEST(FaceAnchorTarget, TargetsAndRefusal) {
    ColourPassParams p;
    const int32_t F[2] = {100, 150}, refFace[2] = {110, 160};
    const int32_t Ref[8] = {0}, Fus[8] = {0};
    int32_t lo = 0, hi = 0;
    // Weight 100: the targets are the reference face range (the linear stretch is lower here).
    EXPECT_TRUE(FaceAnchorTarget(p, F, refFace, lo, hi, Ref, Fus, 0, 0, 255));
    EXPECT_EQ(lo, 110);
    EXPECT_EQ(hi, 160);
    // Shift limit: at most 5 above the reference face.
    p.nStretchFaceShiftThresHigh = 5;
    p.nPortraitFaceProtectWeight = 0;  // targets = linear stretch (100*256/255=100, 150)
    const int32_t dark[2] = {60, 80};
    EXPECT_TRUE(FaceAnchorTarget(p, F, dark, lo, hi, Ref, Fus, 0, 0, 255));
    EXPECT_EQ(lo, 65);
    EXPECT_EQ(hi, 85);
    lo = hi = 42;
    EXPECT_FALSE(FaceAnchorTarget(p, F, refFace, lo, hi, Ref, Fus, 8, 0, 255));
    EXPECT_FALSE(FaceAnchorTarget(p, F, refFace, lo, hi, Ref, Fus, -1, 0, 255));
    EXPECT_EQ(lo, 42);
    EXPECT_EQ(hi, 42);
}

TEST(InsertFaceAnchorPoints, InsertionAndCleanUp) {
    ColourPassParams p;
    struct Case {
        const char* name;
        int n;
        int32_t Ref[8], Fus[8];
        int32_t Tlo, Thi, F[2];
        int wantN;
        int32_t wantRef[8], wantFus[8];
        int32_t wantIdx[2];
    } cases[] = {
        {"empty list", 0, {0}, {0}, 50, 90, {40, 80}, 2, {50, 90}, {40, 80}, {0, 1}},
        // Entry (60, 100) lies between the face anchors: its copy of the upper anchor is deleted.
        {"below every entry, Tlo lower: new entry 0", 2, {60, 200}, {100, 220}, 30, 120, {20, 110}, 3,
         {30, 120, 200}, {20, 110, 220}, {0, -1}},
        {"below every entry, Tlo higher: overwrites entry 0", 2, {60, 200}, {100, 220}, 70, 120, {20, 110}, 3,
         {70, 120, 200}, {20, 110, 220}, {0, 1}},
        {"entries between the face anchors vanish", 4, {10, 80, 90, 200}, {10, 80, 90, 220}, 50, 150, {50, 150},
         4, {10, 50, 150, 200}, {10, 50, 150, 220}, {1, -1}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        int32_t n = c.n, idx[2];
        InsertFaceAnchorPointsIndexed(p, n, c.Tlo, c.Thi, c.F, c.Ref, c.Fus, idx);
        ASSERT_EQ(n, c.wantN);
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(c.Ref[i], c.wantRef[i]) << i;
            EXPECT_EQ(c.Fus[i], c.wantFus[i]) << i;
        }
        EXPECT_EQ(idx[0], c.wantIdx[0]);
        EXPECT_EQ(idx[1], c.wantIdx[1]);
    }
    // A full list never grows past 8 entries.
    int32_t Ref[8], Fus[8], n = 8, idx[2];
    for (int i = 0; i < 8; ++i) Ref[i] = Fus[i] = 10 + 30 * i;
    const int32_t F[2] = {300, 320};
    InsertFaceAnchorPointsIndexed(p, n, 300, 320, F, Ref, Fus, idx);
    EXPECT_LE(n, 8);
    uint8_t flags[8] = {0};
    int32_t n2 = 0;
    InsertFaceAnchorPoints(p, n2, 50, 90, F, Ref, Fus, flags);
    EXPECT_EQ(flags[0], 1);
    EXPECT_EQ(flags[1], 1);
}

TEST(RefineAnchorPoints, AnchoredAndFreeForms) {
    ColourPassParams p;
    p.nAnchorPointSlopeThres[0] = 50;
    p.nAnchorPointSlopeThres[1] = 200;
    // idx (3, 3) with n = 2: Ref at positions 2, 1 and 0 follow from position 3 backwards.
    int32_t Ref[8] = {100, 100, 100, 200, 0, 0, 0, 0};
    int32_t Fus[8] = {0, 10, 20, 30, 0, 0, 0, 0};
    int32_t idx[2] = {3, 3}, s = -1, e = -1;
    RefineAnchorPoints(p, 2, Ref, Fus, idx, s, e, 7, 250);
    EXPECT_EQ(s, 7);
    EXPECT_EQ(e, 250);
    EXPECT_EQ(Ref[2], 180);  // 200 - 200 * 10 / 100
    EXPECT_EQ(Ref[1], 160);
    EXPECT_EQ(Ref[0], 140);
    EXPECT_EQ(Ref[3], 200);
    // One index set: the other takes its value and is written back.
    int32_t idx2[2] = {-1, 1};
    int32_t R2[8] = {0, 100}, F2[8] = {0, 100};
    RefineAnchorPoints(p, 2, R2, F2, idx2, s, e, 0, 255);
    EXPECT_EQ(idx2[0], 1);
    // Face indices outside the arrays are refused.
    int32_t idx3[2] = {9, 9};
    int32_t R3[8] = {5, 6, 7, 8, 9, 10, 11, 12};
    RefineAnchorPoints(p, 2, R3, F2, idx3, s, e, 0, 255);
    EXPECT_EQ(R3[7], 12);
    // Free form with default limits: a falling segment moves Fus.
    ColourPassParams d;
    int32_t none[2] = {-1, -1};
    int32_t R4[8] = {50, 40, 200}, F4[8] = {50, 100, 200};
    RefineAnchorPoints(d, 3, R4, F4, none, s, e, 0, 255);
    // Entry 1 (Ref falls from 50 to 40): flagged; forward: 100 dR < 0 -> Fus[1] = Fus[0] + 0/..
    EXPECT_EQ(R4[0], 50);
    EXPECT_EQ(R4[1], 40);
    EXPECT_LE(F4[0], F4[1]);
    // Monotone segments inside the default limits are left alone.
    int32_t R5[8] = {20, 100, 200}, F5[8] = {20, 100, 200};
    RefineAnchorPoints(d, 3, R5, F5, none, s, e, 0, 255);
    EXPECT_EQ(F5[0], 20);
    EXPECT_EQ(F5[1], 100);
    EXPECT_EQ(F5[2], 200);
}

TEST(MatchHistAcc, EqualStepsGiveIPlusOne) {
    float A[1024], G[512], P[1024];
    for (int i = 0; i < 1024; ++i) A[i] = i < 512 ? (float)(i + 1) / 512.0f : 1.0f;
    for (int k = 0; k < 512; ++k) G[k] = (float)(k + 1) / 512.0f;
    MatchHistAcc(A, G, P);
    for (int i = 0; i < 1024; ++i) ASSERT_FLOAT_EQ(P[i], (float)(i + 1)) << i;
}

TEST(BuildContrastBoostLUT, RisesAndStaysInTables) {
    ColourPassParams p;
    const int K = p.nMaxHighLevel - p.nMinLowLevel + 1;
    std::vector<int32_t> hist(K, 0);
    for (int i = 0; i < K; ++i) hist[i] = 100 + (i % 37) * 20;
    int16_t lut[512];
    for (int j = 0; j < 512; ++j) lut[j] = (int16_t)(j < 256 ? j : 255);
    BuildContrastBoostLUT(p, lut, hist.data(), 0, 255, 100, 150);
    for (int j = 1; j < 256; ++j) ASSERT_GE(lut[j], lut[j - 1]) << j;
    for (int j = 0; j < 512; ++j) ASSERT_GE(lut[j], -1);
    // Adversarial ranges: start far below nMinLowLevel, faces outside, a LUT with values
    // outside 0..511. Nothing may be overrun (checked under the sanitizers).
    int16_t wild[512];
    for (int j = 0; j < 512; ++j) wild[j] = (int16_t)(j * 7 - 900);
    BuildContrastBoostLUT(p, wild, hist.data(), -400, 900, -300, 900);
    BuildContrastBoostLUT(p, wild, hist.data(), 600, 700, 5, 2);
    // A histogram without counts leaves the LUT unchanged.
    std::vector<int32_t> zero(K, 0);
    int16_t keep[512];
    for (int j = 0; j < 512; ++j) keep[j] = (int16_t)j;
    BuildContrastBoostLUT(p, keep, zero.data(), 0, 255, 100, 150);
    for (int j = 0; j < 512; ++j) ASSERT_EQ(keep[j], j);
}

}  // namespace
