// Face statistics and skin mask: closed forms on small fixtures, the byte order of chroma pairs,
// a naive reference for the mask with teams of 1 and 4, and refusals of bad input.
#include <gtest/gtest.h>
#include <omp.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "fuse/tone/FaceSkin.h"
#include "platform/testing/PlatformTestHooks.h"

namespace {

// Counts every message that reaches the platform log hook while an instance lives; the refusal
// tests compare this count with the number of calls they expect to fail.
class LogLines {
public:
    // The hook is global, so only one instance should live at a time: the destructor clears the
    // hook no matter which instance set it last.
    LogLines() { PlatformLogSetHook(&LogLines::Hook, this); }
    ~LogLines() { PlatformLogSetHook(nullptr, nullptr); }
    // Reads the counter under the same mutex the hook takes, so a count read after a call includes
    // every increment the hook made.
    size_t Count() {
        std::lock_guard<std::mutex> lock(mu_);
        return n_;
    }

private:
    // Ignores the level and both strings; user is the pointer the constructor registered.
    static void Hook(int, const char*, const char*, void* user) {
        auto* self = static_cast<LogLines*>(user);
        std::lock_guard<std::mutex> lock(self->mu_);
        ++self->n_;
    }
    std::mutex mu_;
    size_t n_ = 0;
};

// A half-size exposure: luma W x H and a full-size frame 2W x 2H whose chroma pairs carry
// (first, second) bytes per half-size pixel.
struct Exposure {
    CGrayImage y;
    CYUV420Image frame;
    // Every test pixel is half size. Luma is W x H, and the frame is allocated at 2W x 2H so its
    // chroma plane holds one pair per luma pixel.
    Exposure(int W, int H) {
        EXPECT_TRUE(y.Allocate(W, H, 1));
        EXPECT_TRUE(frame.AllocateSemiPlanar(2 * W, 2 * H));
        // Zeroes 4 x W x H bytes from the start of the frame buffer, which is the size of a 2W x
        // 2H luma plane; Set never writes the full-size luma.
        memset(frame.m_pData, 0, (size_t)4 * W * H);
    }
    // Writes luma at (x, yy) and the chroma pair at columns 2x and 2x + 1 of chroma row yy, with
    // no bounds check.
    void Set(int x, int yy, uint8_t luma, uint8_t first, uint8_t second) {
        y.GetRow(yy)[x] = luma;
        uint8_t* uv = frame.m_pUV + (ptrdiff_t)yy * frame.m_nUVStride;
        uv[2 * x] = first;
        uv[2 * x + 1] = second;
    }
    void Fill(uint8_t luma, uint8_t first, uint8_t second) {
        for (int r = 0; r < y.m_nHeight; ++r)
            for (int x = 0; x < y.m_nWidth; ++x) Set(x, r, luma, first, second);
    }
};

SkinRanges Ranges(int minY, int maxY, int minCb, int maxCb, int minCr, int maxCr) {
    SkinRanges r;
    r.nMinY = minY;
    r.nMaxY = maxY;
    r.nMinCb = minCb;
    r.nMaxCb = maxCb;
    r.nMinCr = minCr;
    r.nMaxCr = maxCr;
    return r;
}

// Opens every channel to 0..255, so the selection tests depend on luma weights and pixel counts
// rather than on colour.
SkinRanges OpenRanges() { return Ranges(0, 255, 0, 255, 0, 255); }

// The 128s are the values a caller passes in, and the tests check they survive when no face
// qualifies. Select overwrites best with the reference index.
struct Selected {
    int32_t intensity[2] = {128, 128}, v[2] = {128, 128};
    int32_t best = -1;
    bool face = false;
};

// Wraps each exposure in luma and frame views that point at its buffers, then runs the selection.
// The view arrays hold eight entries, and the tests pass one to three exposures.
bool Select(const FaceStatParams& p, const SkinRanges& s, const int32_t rect[4], int ref, std::vector<Exposure*> ex,
            CGrayImage& mask, Selected& out) {
    CGrayImage ys[8];
    CYUV420Image fs[8];
    for (size_t k = 0; k < ex.size(); ++k) {
        ys[k].SetExternal(ex[k]->y.m_pData, ex[k]->y.m_nWidth, ex[k]->y.m_nHeight, 1, ex[k]->y.m_nStride);
        // A view of the exposure's frame: the exposure keeps its buffer for the next selection.
        const CYUV420Image& f = ex[k]->frame;
        // Marks the view as external, then copies every pointer, stride, layout and bound so the
        // view addresses exactly the exposure's planes.
        fs[k].m_pData = f.m_pData;
        fs[k].m_bExternal = true;
        fs[k].m_pY = f.m_pY;
        fs[k].m_pUV = f.m_pUV;
        fs[k].m_pV = f.m_pV;
        fs[k].m_nYStride = f.m_nYStride;
        fs[k].m_nUVStride = f.m_nUVStride;
        fs[k].m_nVStride = f.m_nVStride;
        fs[k].m_nChromaLayout = f.m_nChromaLayout;
        fs[k].m_nLeft = f.m_nLeft;
        fs[k].m_nTop = f.m_nTop;
        fs[k].m_nRight = f.m_nRight;
        fs[k].m_nBottom = f.m_nBottom;
        fs[k].m_nWidth = f.m_nWidth;
        fs[k].m_nHeight = f.m_nHeight;
    }
    // The selection writes the winner through &out.best. Seeding it with ref is why the refusal
    // test still reads 0 when nothing is written.
    out.best = ref;
    return SelectBestFaceExposure(p, s, rect, ref, (int32_t)ex.size(), ys, fs, mask, out.intensity, out.v, &out.best,
                                  &out.face);
}

// The table has a node every 16 levels, and j = 255 reads node 16, so the node array needs at
// least 17 entries. Each entry is the linear blend of two nodes, halved and floored, and never
// below 1.
TEST(FaceExposureWeight, InterpolatesNodesWithAFloorOfOne) {
    FaceStatParams p;
    int32_t t[256];
    BuildFaceExposureWeight(p.nBestFaceWeightLUT, t);
    for (int j = 0; j < 256; ++j) {
        const double pos = j / 16.0;
        const int n = (int)pos;
        const double f = pos - n;
        const double lin = (1 - f) * p.nBestFaceWeightLUT[n] + f * p.nBestFaceWeightLUT[n + 1];
        EXPECT_EQ(t[j], std::max(1, (int)std::floor(lin / 2))) << j;
    }
    // Levels 144..176 are positions 9.0..11.0, so nodes 9, 10 and 11 all halve to 128.
    for (int j = 144; j <= 176; ++j) EXPECT_EQ(t[j], 128) << j;
    EXPECT_EQ(t[0], 1);
    EXPECT_EQ(t[112], 32);
}

TEST(FaceRange, LimitsAndPercentileEnds) {
    // All four cases fit lo' = (lo + hi - t) / 2 and hi' = (lo + hi + t) / 2, with C++ truncation.
    // Here t is t0 when the width is under t0 and t1 when it is over. So 100..104 with t0 20 gives
    // 92..112, and 60..140 with t1 40 gives 80..120. A width of 80 lies between the bounds and is
    // kept. For 3..4 with t0 10, (7 - 10) / 2 = -1 and 17 / 2 = 8, with no clamp at zero.
    struct Case {
        int32_t lo, hi, t0, t1, elo, ehi;
    } cases[] = {{100, 104, 20, 256, 92, 112}, {60, 140, 0, 40, 80, 120}, {60, 140, 0, 256, 60, 140},
                 {3, 4, 10, 256, -1, 8}};
    for (const Case& c : cases) {
        int32_t r[2] = {c.lo, c.hi};
        const int32_t th[2] = {c.t0, c.t1};
        LimitFaceRange(th, r);
        EXPECT_EQ(r[0], c.elo);
        EXPECT_EQ(r[1], c.ehi);
    }
    // Ten counts sit in bins 1, 3 and 6. The third argument, 10, is the base of the percentages,
    // so 20 and 50 become cuts of 2 and 5.
    int32_t h[8] = {0, 2, 0, 3, 0, 0, 5, 0};
    int32_t r[2] = {-7, -7};
    FaceHistogramEnds(h, 8, 10, 0, 0, r);
    // With zero cuts the ends are the first and last non-empty bins.
    EXPECT_EQ(r[0], 1);
    EXPECT_EQ(r[1], 6);
    FaceHistogramEnds(h, 8, 10, 20, 50, r);  // cuts 2 and 5: first sum > 2 at bin 3, last > 5 at bin 3
    EXPECT_EQ(r[0], 3);
    EXPECT_EQ(r[1], 3);
    r[0] = r[1] = -7;
    // A running sum of 10 never exceeds a cut of 10, so neither end is found and r keeps its
    // sentinel -7.
    FaceHistogramEnds(h, 8, 10, 100, 100, r);
    EXPECT_EQ(r[0], -7);
    EXPECT_EQ(r[1], -7);
}

TEST(SelectBestFaceExposure, ReferenceWinsTiesOtherwiseLowestIndex) {
    // Scores 100 x (8, 5, 8): table entry 8 at luma 16, 5 at luma 32.
    FaceStatParams p;
    for (int& v : p.nBestFaceWeightLUT) v = 0;
    // Only nodes 1 and 2 are non-zero, so luma 16 and luma 32 land exactly on them, and the other
    // nodes give the floor of 1.
    p.nBestFaceWeightLUT[1] = 16;
    p.nBestFaceWeightLUT[2] = 10;
    // One skin pixel meets this threshold, so every 100-pixel face qualifies.
    p.nFaceNumberThres = 1;
    Exposure a(10, 10), b(10, 10), c(10, 10);
    a.Fill(16, 128, 128);
    b.Fill(32, 128, 128);
    c.Fill(16, 128, 128);
    const int32_t rect[4] = {0, 0, 9, 9};
    struct Case {
        int ref, expect;
    } cases[] = {{2, 2}, {1, 0}, {0, 0}};
    for (const Case& k : cases) {
        CGrayImage mask;
        Selected s;
        ASSERT_TRUE(Select(p, OpenRanges(), rect, k.ref, {&a, &b, &c}, mask, s));
        EXPECT_EQ(s.best, k.expect) << "reference " << k.ref;
        EXPECT_TRUE(s.face);
    }
}

// 20 x 20 face of lumas 100..199, four pixels each (one of luma 163 fails the chroma test), neutral
// chroma (so max(R, G, B) equals the luma), inside a 24 x 24 exposure with non-skin pixels around it.
TEST(SelectBestFaceExposure, RangesMaskAndColourValueOnAClosedFormFace) {
    Exposure e(24, 24);
    // Luma 250 lies above nMaxY 200, so the border pixels fail the skin test.
    e.Fill(250, 128, 128);
    for (int r = 2; r < 22; ++r)
        for (int x = 2; x < 22; ++x) e.Set(x, r, (uint8_t)(100 + ((x - 2) + (r - 2) * 20) % 100), 128, 128);
    e.Set(5, 5, 150, 128, 40);  // chroma outside the skin range
    const SkinRanges s = Ranges(0, 200, 85, 135, 100, 200);
    // The rectangle starts one pixel outside the face, so mask (x, r) maps to exposure (x + 1, r +
    // 1). The face becomes mask 1..20, and the bad pixel (5, 5) becomes mask (4, 4).
    const int32_t rect[4] = {1, 1, 22, 22};
    FaceStatParams p;
    struct Case {
        int32_t low, high, t0, t1, elo, ehi;
    } cases[] = {{10, 10, 0, 256, 109, 190}, {0, 0, 0, 256, 100, 199}, {0, 0, 0, 40, 129, 169},
                 {100, 100, 0, 256, 128, 128}};
    for (const Case& c : cases) {
        p.nFaceHistDropLowLightRate = c.low;
        p.nFaceHistDropHighLightRate = c.high;
        p.nFaceIntensityRangeThres[0] = c.t0;
        p.nFaceIntensityRangeThres[1] = c.t1;
        CGrayImage mask;
        Selected sel;
        ASSERT_TRUE(Select(p, s, rect, 0, {&e}, mask, sel));
        EXPECT_EQ(sel.intensity[0], c.elo);
        EXPECT_EQ(sel.intensity[1], c.ehi);
        EXPECT_EQ(sel.v[0], c.elo);
        EXPECT_EQ(sel.v[1], c.ehi);
        ASSERT_EQ(mask.m_nWidth, 22);
        ASSERT_EQ(mask.m_nHeight, 22);
        for (int r = 0; r < 22; ++r)
            for (int x = 0; x < 22; ++x) {
                const bool inner = r >= 1 && r <= 20 && x >= 1 && x <= 20 && !(x == 4 && r == 4);
                ASSERT_EQ(mask.GetRow(r)[x], inner ? 255 : 0) << x << "," << r;
            }
    }
}

TEST(SelectBestFaceExposure, TooFewSkinPixelsKeepTheDriverDefaultsButMarkTheMask) {
    Exposure e(20, 20), f(20, 20);
    e.Fill(150, 128, 128);
    f.Fill(150, 128, 128);
    // The rectangle is inclusive: 10 x 10 = 100 pixels.
    const int32_t rect[4] = {0, 0, 9, 9};  // 100 skin pixels, threshold 300
    FaceStatParams p;
    CGrayImage mask;
    Selected s;
    ASSERT_TRUE(Select(p, OpenRanges(), rect, 1, {&e, &f}, mask, s));
    // A refused face leaves best at the reference index passed in.
    EXPECT_EQ(s.best, 1);
    EXPECT_FALSE(s.face);
    EXPECT_EQ(s.intensity[0], 128);
    EXPECT_EQ(s.v[1], 128);
    // The mask is still marked even though the face was refused, and FusionFaceHistogram reads it
    // next.
    EXPECT_EQ(mask.GetRow(9)[9], 255);

    CMultiChannelImage fused;
    ASSERT_TRUE(fused.Allocate(20, 20, 1));
    for (int r = 0; r < 20; ++r)
        for (int x = 0; x < 20; ++x) fused.GetRow(r)[x] = 64 * 30;
    int32_t out[2] = {-1, -1};
    // Fused values of 1920 divided by 64 give level 30, but 100 marked pixels fall short of the
    // default threshold, so the fallback 128s come back.
    ASSERT_TRUE(FusionFaceHistogram(p, rect, fused, out, mask, s.intensity, 64));
    EXPECT_EQ(out[0], 128);
    EXPECT_EQ(out[1], 128);
    p.nFaceNumberThres = 100;
    // A threshold of 100 is met by exactly 100 pixels, so the count only needs to reach it.
    ASSERT_TRUE(FusionFaceHistogram(p, rect, fused, out, mask, s.intensity, 64));
    EXPECT_EQ(out[0], 30);
    EXPECT_EQ(out[1], 30);
}

TEST(SelectBestFaceExposure, ChromaByteOrderFollowsUVOrder) {
    Exposure e(4, 4);
    e.Fill(150, 100, 200);  // pairs (100, 200)
    const SkinRanges s = Ranges(0, 255, 90, 110, 190, 210);
    FaceStatParams p;
    p.nFaceNumberThres = 1;
    const int32_t rect[4] = {0, 0, 3, 3};
    // With bUVOrder 0, the first byte (100) is Cb and the second (200) is Cr, both inside their
    // ranges. Order 1 swaps them, and 200 fails the Cb range 90..110.
    for (int order = 0; order < 2; ++order) {
        p.bUVOrder = order;
        CGrayImage mask;
        Selected sel;
        ASSERT_TRUE(Select(p, s, rect, 0, {&e}, mask, sel));
        EXPECT_EQ(sel.face, order == 0);
        EXPECT_EQ(mask.GetRow(0)[0], order == 0 ? 255 : 0);
    }
}

TEST(FusionFaceHistogram, DividesClampsAndCountsOnlyMaskedPixels) {
    FaceStatParams p;
    p.nFaceNumberThres = 2;
    p.nFaceHistDropLowLightRate = p.nFaceHistDropHighLightRate = 0;
    CMultiChannelImage fused;
    ASSERT_TRUE(fused.Allocate(6, 6, 1));
    for (int r = 0; r < 6; ++r)
        for (int x = 0; x < 6; ++x) fused.GetRow(r)[x] = 64 * 100;
    // The mask is 3 x 3 for the rectangle 1..3, so mask (x, r) reads fused (x + 1, r + 1), and the
    // two 255 marks land on these two pixels.
    fused.GetRow(2)[2] = 16320;
    fused.GetRow(2)[3] = -640;
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(3, 3, 1));
    memset(mask.m_pData, 0, 9);
    mask.GetRow(1)[1] = 255;
    mask.GetRow(1)[2] = 255;
    mask.GetRow(0)[0] = 254;  // not a skin mark
    const int32_t rect[4] = {1, 1, 3, 3}, fallback[2] = {7, 8};
    int32_t out[2] = {0, 0};
    ASSERT_TRUE(FusionFaceHistogram(p, rect, fused, out, mask, fallback, 64));
    // 16320 / 64 = 255, and -640 / 64 = -10, which is clamped to 0. The pixel under the 254 mark
    // and the unmarked 100s are not counted.
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 255);
    // With a divisor of 0, both ends come back 0 and the fallback is not used.
    ASSERT_TRUE(FusionFaceHistogram(p, rect, fused, out, mask, fallback, 0));
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 0);
    p.nFaceNumberThres = 3;
    // Two marked pixels fall short of 3, so the fallback 7, 8 is copied out.
    ASSERT_TRUE(FusionFaceHistogram(p, rect, fused, out, mask, fallback, 64));
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(out[1], 8);
}

TEST(FaceStatistics, BadInputIsRefusedWithALogLineAndNothingWritten) {
    Exposure e(8, 8);
    e.Fill(150, 128, 128);
    FaceStatParams p;
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(2, 2, 1));
    memset(mask.m_pData, 9, 4);
    // In outside, x2 = 8 lies past the 8-wide luma. In reversed, x1 is above x2. The ok rectangle
    // is valid.
    const int32_t outside[4] = {2, 2, 8, 5}, reversed[4] = {5, 2, 3, 5}, ok[4] = {0, 0, 1, 1};
    LogLines log;
    Selected s;
    EXPECT_FALSE(Select(p, OpenRanges(), outside, 0, {&e}, mask, s));
    EXPECT_FALSE(Select(p, OpenRanges(), reversed, 0, {&e}, mask, s));
    EXPECT_FALSE(Select(p, OpenRanges(), ok, 1, {&e}, mask, s));  // reference outside the exposures
    Exposure planar(8, 8);
    planar.frame.m_nChromaLayout = 2;
    EXPECT_FALSE(Select(p, OpenRanges(), ok, 0, {&planar}, mask, s));
    EXPECT_EQ(log.Count(), 4u);
    // Refused calls write nothing: best keeps its seeded reference, intensity keeps 128, and the
    // mask keeps its 2 x 2 of 9s.
    EXPECT_EQ(s.best, 0);
    EXPECT_EQ(s.intensity[0], 128);
    EXPECT_EQ(mask.m_nWidth, 2);
    EXPECT_EQ(mask.GetRow(1)[1], 9);

    // A frame whose planes went to another image (and from there back to the pool) is empty:
    // attaching it once more hands over no planes, and the selection refuses the result.
    Exposure given(8, 8);
    given.Fill(150, 128, 128);
    {
        CYUV420Image taker;
        taker.Attach(&given.frame);
    }
    CGrayImage ys[1];
    ys[0].SetExternal(given.y.m_pData, given.y.m_nWidth, given.y.m_nHeight, 1, given.y.m_nStride);
    CYUV420Image again[1];
    again[0].Attach(&given.frame);
    int32_t intensity[2] = {128, 128}, v[2] = {128, 128}, best = 0;
    bool face = false;
    EXPECT_FALSE(SelectBestFaceExposure(p, OpenRanges(), ok, 0, 1, ys, again, mask, intensity, v, &best, &face));
    EXPECT_EQ(again[0].m_pUV, nullptr);
    EXPECT_EQ(log.Count(), 5u);

    CMultiChannelImage fused;
    ASSERT_TRUE(fused.Allocate(4, 4, 1));
    int32_t out[2] = {-3, -3};
    const int32_t fb[2] = {1, 2};
    // The histogram refuses the same out-of-picture rectangle with its own log line and leaves out
    // at -3.
    EXPECT_FALSE(FusionFaceHistogram(p, outside, fused, out, mask, fb, 64));
    EXPECT_EQ(log.Count(), 6u);
    EXPECT_EQ(out[0], -3);
}

// ---------------------------------------------------------------------------
// Skin mask

// Trapezoid written from its shape: rises from lo over wt levels, falls to hi, plateau wt.
int32_t Trapezoid(int j, int lo, int hi, int wt) {
    // Returns j - lo on lo..lo + wt - 1 before hi is checked. So an empty range such as Cr 135..95
    // with wt 5 still gives 1..4 on 136..139, and the plateau needs j to be at least wt inside
    // both ends.
    if (j < lo) return 0;
    if (j - lo < wt) return j - lo;
    if (j > hi) return 0;
    if (hi - j < wt) return hi - j;
    return wt;
}

// The weight is the product of three trapezoids times 2^30 / wt^3, shifted right by 23 and kept to
// 8 bits. On all three plateaus this gives 125 x 8589934 = 1073741750, which is 127, for wt 5, and
// exactly 2^30, which is 128, for wt 4, 16 or 64.
int NaiveWeight(const SkinRanges& s, int wt, int y, int cb, int cr) {
    if (wt == 0) return 0;
    const int64_t k = (int64_t(1) << 30) / (int64_t(wt) * wt * wt);
    const int64_t prod = int64_t(Trapezoid(y, s.nMinY, s.nMaxY, wt)) * Trapezoid(cb, s.nMinCb, s.nMaxCb, wt) *
                         Trapezoid(cr, s.nMinCr, s.nMaxCr, wt) * k;
    return int((prod >> 23) & 255);
}

TEST(SkinLUT, DefaultTablesHaveTheirRampsAndPlateaus) {
    SkinRanges s;
    SkinTables t;
    // The default ranges give luma 80..220 and the empty Cr range 135..95, which produce the
    // shapes below; Cb is not checked.
    UpdateSkinLUT(s, 5, t);
    for (int j = 0; j < 256; ++j) {
        int ey = 0;
        if (j >= 81 && j <= 84) ey = j - 80;
        if (j >= 85 && j <= 215) ey = 5;
        if (j >= 216 && j <= 219) ey = 220 - j;
        EXPECT_EQ(t.SkinLUTY[j], ey) << j;
        EXPECT_EQ(t.SkinLUTCr[j], (j >= 136 && j <= 139) ? j - 135 : 0) << j;
    }
    // 2^30 / 125 truncates to 8589934, and a width of 0 gives 0 instead of dividing by zero.
    EXPECT_EQ(SkinWeightScale(5), 8589934);
    EXPECT_EQ(SkinWeightScale(0), 0);
}

TEST(FindSkinMask, ClosedFormWeightsAndRangeEdges) {
    struct Case {
        int wt, minCr, maxCr, y, cb, cr, expect;
    } cases[] = {
        {5, 135, 95, 100, 100, 136, 25},   // declared defaults: only Cr 136..139 can be skin
        {5, 100, 200, 150, 110, 150, 127},  // inside every plateau
        {4, 100, 200, 150, 110, 150, 128},
        {0, 100, 200, 150, 110, 150, 0},
        {5, 100, 200, 80, 110, 150, 0},   // luma at nMinY
        {5, 100, 200, 220, 110, 150, 0},  // luma at nMaxY
    };
    for (const Case& c : cases) {
        Exposure e(3, 2);
        e.Fill((uint8_t)c.y, (uint8_t)c.cb, (uint8_t)c.cr);
        SkinMaskParams p;
        p.nSkinTransitionWidth = c.wt;
        // With re-estimation off, the tables come straight from the given ranges, and the ranges
        // stay as set.
        p.nStaticSkinColor2UpdateLUTEnable = 0;
        SkinRanges s;
        s.nMinCr = c.minCr;
        s.nMaxCr = c.maxCr;
        SkinTables t;
        CGrayImage mask;
        // The inclusive rectangle covers the whole 3 x 2 exposure, so the mask has that size.
        const int32_t rect[4] = {0, 0, 2, 1};
        ASSERT_TRUE(FindSkinMask(p, s, t, e.y, e.frame, mask, rect));
        ASSERT_EQ(mask.m_nWidth, 3);
        ASSERT_EQ(mask.m_nHeight, 2);
        EXPECT_EQ(mask.GetRow(1)[2], c.expect) << c.wt << " " << c.y;
        EXPECT_EQ(s.nMinCr, c.minCr);  // no re-estimation
    }
}

// The pairs are (110, 150). Layout 1 reads 110 as Cb and 150 as Cr, both on plateaus, which gives
// 127. Layout 0 reads them the other way, and Cb 150 falls outside 100..120. This is the opposite
// order to bUVOrder in the selection.
TEST(FindSkinMask, ChromaOrderFollowsTheFrameLayout) {
    Exposure e(2, 2);
    e.Fill(150, 110, 150);
    SkinMaskParams p;
    p.nStaticSkinColor2UpdateLUTEnable = 0;
    SkinRanges s = Ranges(80, 220, 100, 120, 140, 160);
    const int32_t rect[4] = {0, 0, 1, 1};
    for (int layout = 0; layout < 2; ++layout) {
        e.frame.m_nChromaLayout = layout;
        SkinTables t;
        CGrayImage mask;
        ASSERT_TRUE(FindSkinMask(p, s, t, e.y, e.frame, mask, rect));
        EXPECT_EQ(mask.GetRow(0)[0], layout == 1 ? 127 : 0);
    }
}

// Statistics cover 30 x 30 of the rectangle, and the threshold is that count divided by 1000, here
// 0. The Cb and Cr ranges then open to 0..255, while luma stays at 80..220.
TEST(FindSkinMask, ReEstimationWithFewSkinPixelsOpensTheChromaRanges) {
    Exposure e(40, 40);
    e.Fill(150, 110, 150);
    SkinMaskParams p;
    SkinRanges s;
    s.nMinCr = 100;
    s.nMaxCr = 200;
    SkinTables t;
    CGrayImage mask;
    const int32_t rect[4] = {0, 0, 30, 30};  // 900 qualifying pixels: threshold 0
    ASSERT_TRUE(FindSkinMask(p, s, t, e.y, e.frame, mask, rect));
    EXPECT_EQ(s.nMinCb, 0);
    EXPECT_EQ(s.nMaxCb, 255);
    EXPECT_EQ(s.nMinCr, 0);
    EXPECT_EQ(s.nMaxCr, 255);
    EXPECT_EQ(s.nMinY, 80);  // luma range unchanged
    // With open chroma ranges every channel sits on a plateau, so the weight is 127, as with width
    // 5 above.
    EXPECT_EQ(mask.GetRow(0)[0], 127);
}

TEST(FindSkinMask, ReEstimationFollowsTheFaceSkinColour) {
    // 100 x 100 statistics pixels (the rectangle's last row and column are excluded), Cb 100..120
    // and Cr 150, plus 5 pixels at Cb 95 and 9 at Cb 125 that stay under the threshold 10001 / 1000.
    Exposure e(102, 102);
    e.Fill(150, 128, 150);
    for (int r = 0; r < 100; ++r)
        for (int x = 0; x < 100; ++x) e.Set(x, r, 150, (uint8_t)(100 + x % 21), 150);
    for (int i = 0; i < 5; ++i) e.Set(i, 0, 150, 95, 150);
    for (int i = 0; i < 9; ++i) e.Set(i, 1, 150, 125, 150);
    e.Set(100, 5, 150, 40, 150);  // excluded column
    SkinMaskParams p;
    SkinRanges s;
    s.nMinCr = 100;
    s.nMaxCr = 200;
    SkinTables t;
    CGrayImage mask;
    const int32_t rect[4] = {0, 0, 100, 100};
    ASSERT_TRUE(FindSkinMask(p, s, t, e.y, e.frame, mask, rect));
    // Each range ends one level past the outermost counted level: Cb 100..120 becomes 99..121, and
    // the single Cr level 150 becomes 149..151. Cb 95 with 5 pixels and Cb 125 with 9 pixels stay
    // under the threshold of 10 and are skipped.
    EXPECT_EQ(s.nMinCb, 99);
    EXPECT_EQ(s.nMaxCb, 121);
    EXPECT_EQ(s.nMinCr, 149);
    EXPECT_EQ(s.nMaxCr, 151);
    // The mask uses the new tables: Cb 110 on the plateau, Cr 150 on the rising ramp (1).
    EXPECT_EQ(mask.GetRow(50)[10], NaiveWeight(s, 5, 150, 110, 150));
    // Luma 150 and Cb 110 sit on plateaus (5 each), and Cr 150 is one step up the 149..151 ramp,
    // so 5 x 5 x 1 scaled gives 25.
    EXPECT_EQ(mask.GetRow(50)[10], 25);
}

// Random levels from 60 to 240 reach every part of the trapezoids. At width 64 the Cb range
// 80..160 is shorter than two ramps, so the rising ramp runs to 143, the falling ramp takes over
// at 144 with 16, and there is no plateau.
TEST(BuildSkinMask, MatchesANaiveReferenceWithTeamsOfOneAndFour) {
    const int W = 67, H = 45;
    Exposure e(W, H);
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> d(60, 240);
    for (int r = 0; r < H; ++r)
        for (int x = 0; x < W; ++x) e.Set(x, r, (uint8_t)d(rng), (uint8_t)d(rng), (uint8_t)d(rng));
    const SkinRanges s = Ranges(80, 220, 80, 160, 90, 200);
    for (int wt : {5, 16, 64}) {
        SkinMaskParams p;
        p.nSkinTransitionWidth = wt;
        SkinTables t;
        // Both masks and NaiveWeight are built from the same ranges s, so any mismatch comes from
        // BuildSkinMask itself.
        UpdateSkinLUT(s, wt, t);
        CGrayImage m1, m4;
        // The team size is restored afterwards, so later tests run with the usual count.
        const int saved = omp_get_max_threads();
        omp_set_num_threads(1);
        ASSERT_TRUE(BuildSkinMask(p, t, e.y, e.frame, m1));
        omp_set_num_threads(4);
        ASSERT_TRUE(BuildSkinMask(p, t, e.y, e.frame, m4));
        omp_set_num_threads(saved);
        for (int r = 0; r < H; ++r) {
            const uint8_t* uv = e.frame.m_pUV + (ptrdiff_t)r * e.frame.m_nUVStride;
            for (int x = 0; x < W; ++x) {
                // The naive weight takes the pair's first byte as Cb and its second as Cr.
                ASSERT_EQ(m1.GetRow(r)[x], NaiveWeight(s, wt, e.y.GetRow(r)[x], uv[2 * x], uv[2 * x + 1]))
                    << wt << " " << x << "," << r;
                ASSERT_EQ(m4.GetRow(r)[x], m1.GetRow(r)[x]);
            }
        }
    }
}

TEST(FindSkinMask, BadInputIsRefusedWithALogLineAndNothingWritten) {
    Exposure e(8, 8);
    e.Fill(150, 110, 150);
    SkinMaskParams p;
    SkinRanges s;
    CGrayImage mask;
    ASSERT_TRUE(mask.Allocate(2, 2, 1));
    memset(mask.m_pData, 9, 4);
    SkinTables t;
    // In outside, x2 = 8 lies past the 8-wide luma, and ok lies inside.
    const int32_t outside[4] = {0, 0, 8, 3}, ok[4] = {0, 0, 3, 3};
    LogLines log;
    EXPECT_FALSE(FindSkinMask(p, s, t, e.y, e.frame, mask, outside));
    Exposure narrow(8, 8);
    narrow.frame.m_nRight = 10;  // chroma pairs cover 5 half-size columns only
    EXPECT_FALSE(FindSkinMask(p, s, t, narrow.y, narrow.frame, mask, ok));
    narrow.frame.m_nRight = 16;
    // Layout 2 is refused here as it is in the selection.
    narrow.frame.m_nChromaLayout = 2;
    EXPECT_FALSE(FindSkinMask(p, s, t, narrow.y, narrow.frame, mask, ok));
    // Each refusal logs once, and the mask and ranges stay as given: 85 and 95 are the untouched
    // SkinRanges defaults.
    EXPECT_EQ(log.Count(), 3u);
    EXPECT_EQ(mask.m_nWidth, 2);
    EXPECT_EQ(mask.GetRow(1)[1], 9);
    EXPECT_EQ(s.nMinCb, 85);
    EXPECT_EQ(s.nMaxCr, 95);
}

}  // namespace
