// The render driver's own stages: EV sorting, sharpness, frame selection,
// the half-size value image, the alignment pyramid, the face choice and
// re-linearisation.
#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ApiTestUtil.h"
#include "fuse/api/RenderStages.h"
#include "fuse/ai/PortraitMaskClean.h"
#include "fuse/core/MemPool.h"
#include "fuse/fusion/ExposureWeights.h"
#include "tests/CaptureGuard.h"

namespace {

using Flow = CMultiExposureHDRProcessFlowOpt;

// A frame of w x h with a Y plane and an interleaved chroma plane filled by fn.
void FillFrame(CYUV420Image& f, int w, int h, uint32_t seed, bool flat = false, uint8_t flatValue = 128) {
    ASSERT_TRUE(f.AllocateSemiPlanar(w, h));
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) f.m_pY[(size_t)y * f.m_nYStride + x] = flat ? flatValue : (uint8_t)(rng() & 255);
    for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w; ++x) f.m_pUV[(size_t)y * f.m_nUVStride + x] = flat ? 128 : (uint8_t)(rng() & 255);
}

TEST(SortEVTest, Table) {
    struct Case {
        std::vector<int32_t> ev;
        int32_t expNum;
        std::vector<int32_t> value, index, num, first;
        int32_t E;
    };
    const Case cases[] = {
        {{-2, 0, 0, 0, 2}, 3, {-2, 0, 2}, {0, 1, 1, 1, 2}, {1, 3, 1}, {0, 1, 4, 0, 0}, 3},
        {{-2, 0, 0, 0, 2}, 2, {-2, 0, 2}, {0, 1, 1, 1, 2}, {1, 3, 1}, {0, 1, 4, 0, 0}, 2},
        {{0, 0, 0, -2}, 3, {-2, 0}, {1, 1, 1, 0}, {1, 3}, {3, 0, 0, 0}, 2},
        {{0, 0, 0}, 3, {0}, {0, 0, 0}, {3}, {0, 0, 0}, 1},
        {{0, 2, -2}, 3, {-2, 0, 2}, {1, 2, 0}, {1, 1, 1}, {2, 0, 1}, 3},
    };
    for (const Case& c : cases) {
        int32_t idx[8] = {};
        EVSortResult r;
        SortEV(c.ev.data(), (int32_t)c.ev.size(), c.expNum, idx, &r);
        EXPECT_EQ((int)c.value.size(), r.nDistinct);
        EXPECT_EQ(c.E, r.nExposure);
        for (size_t k = 0; k < c.value.size(); ++k) EXPECT_EQ(c.value[k], r.EVValue[k]);
        for (size_t k = 0; k < c.index.size(); ++k) EXPECT_EQ(c.index[k], idx[k]);
        for (size_t k = 0; k < c.num.size(); ++k) EXPECT_EQ(c.num[k], r.EVNum[k]);
        for (size_t k = 0; k < c.first.size(); ++k) EXPECT_EQ(c.first[k], r.EachEVIndex[k]) << k;
    }
    int32_t idx[8] = {};
    EVSortResult r;
    SortEV(nullptr, 0, 3, idx, &r);
    EXPECT_EQ(0, r.nExposure);
}

TEST(SortEVTest, BuildHistCopiesFirstFrameOfEachExposure) {
    int32_t frameHist[8][256] = {};
    for (int f = 0; f < 8; ++f) frameHist[f][0] = 100 + f;
    const int32_t ev[4] = {0, 0, 0, -2};
    int32_t idx[8];
    EVSortResult r;
    SortEV(ev, 4, 3, idx, &r);
    int32_t hist[8][256] = {};
    BuildHist(frameHist, r, hist, false);
    EXPECT_EQ(103, hist[0][0]);
    EXPECT_EQ(100, hist[1][0]);
    EXPECT_EQ(0, hist[2][0]);
}

// Sum over the rectangle shrunk by 2 of the squared gradient responses / 16,
// written directly from the definition in double.
double NaiveSharpness(const CYUV420Image& f, int x0, int y0, int y1, int w) {
    auto P = [&](int x, int y) { return (double)f.m_pY[(size_t)y * f.m_nYStride + x0 + x]; };
    double sum = 0.0;
    for (int y = y0 + 2; y <= y1 - 3; ++y) {
        for (int c = 2; c < w - 2; ++c) {
            auto S = [&](int yy) { return P(c - 2, yy) + 4 * P(c - 1, yy) + 6 * P(c, yy) + 4 * P(c + 1, yy) + P(c + 2, yy); };
            auto D = [&](int yy) { return P(c - 1, yy) - P(c + 1, yy); };
            const double gy = S(y - 1) - S(y + 1);
            const double gx = D(y - 2) + 4 * D(y - 1) + 6 * D(y) + 4 * D(y + 1) + D(y + 2);
            const double mx = std::floor(std::fabs(gx) / 16.0), my = std::floor(std::fabs(gy) / 16.0);
            sum += mx * mx + my * my;
        }
    }
    return sum;
}

TEST(SharpnessTest, MatchesNaiveForAnyTeam) {
    CYUV420Image f;
    FillFrame(f, 300, 260, 7);
    const double want = NaiveSharpness(f, 40, 30, 230, 200);
    for (int n : {1, 2, 3, 4}) {
        std::vector<int16_t> buf((size_t)10 * 196 * n);
        double sums[16] = {};
        SharpnessJob job{&f, buf.data(), sums, 0, 40, 30, 230, 200};
        for (int t = 0; t < n; ++t) SharpnessCalculation(&job, t, n);
        double s = 0.0;
        for (double v : sums) s += v;
        EXPECT_EQ(want, s) << "team " << n;
    }
    // The measure takes bands of a fixed grid on demand: the same score for every team, on
    // rectangles of one band, of several with a short last one, and of a band plus one row.
    CYUV420Image tall;
    FillFrame(tall, 240, 420, 11);
    const int rects[][4] = {{40, 30, 230, 200}, {0, 0, 420, 240}, {7, 100, 169, 233}, {3, 2, 70, 150}};
    for (const auto& r : rects) {
        const CYUV420Image& img = r[2] > 260 ? tall : f;
        const double naive = NaiveSharpness(img, r[0], r[1], r[2], r[3]);
        for (int n : {1, 2, 3, 4}) {
            omp_set_num_threads(n);
            double s = -1.0;
            ASSERT_TRUE(MeasureSharpness(img, r[0], r[1], r[2], r[3], &s));
            EXPECT_EQ(naive, s) << "rows " << r[1] << ".." << r[2] << " team " << n;
        }
    }
    omp_set_num_threads(4);
}

TEST(SharpnessTest, FlatStepAndBlur) {
    CYUV420Image flat, step, blur;
    FillFrame(flat, 256, 256, 1, true, 77);
    double s = -1.0;
    ASSERT_TRUE(MeasureSharpness(flat, 64, 64, 192, 128, &s));
    EXPECT_EQ(0.0, s);
    FillFrame(step, 256, 256, 1, true, 0);
    FillFrame(blur, 256, 256, 1, true, 0);
    for (int y = 0; y < 256; ++y)
        for (int x = 0; x < 256; ++x) {
            step.m_pY[y * 256 + x] = x >= 128 ? 255 : 0;
            const int v = (x - 120) * 255 / 16;
            blur.m_pY[y * 256 + x] = (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    double ss = 0.0, sb = 0.0;
    ASSERT_TRUE(MeasureSharpness(step, 64, 64, 192, 128, &ss));
    ASSERT_TRUE(MeasureSharpness(blur, 64, 64, 192, 128, &sb));
    EXPECT_GT(ss, sb);
    EXPECT_GT(sb, 0.0);
}

TEST(SharpnessTest, RectangleOf128AndTheNarrowFrame) {
    // A frame of 382 columns gives the 128-wide middle third and is measured;
    // 381 columns give 127 and leave the frame unmeasured.
    for (int w : {382, 381}) {
        CYUV420Image frames[2];
        FillFrame(frames[0], w, 384, 3);
        FillFrame(frames[1], w, 384, 4);
        const int32_t ev[2] = {0, 0};
        int32_t idx[8];
        EVSortResult r;
        SortEV(ev, 2, 1, idx, &r);
        double sh[8];
        ASSERT_TRUE(SharpnessOfFrames(frames, 2, idx, r, sh));
        if (w == 382) {
            EXPECT_EQ(NaiveSharpness(frames[0], 127, 128, 256, 128), sh[0]);
            EXPECT_GT(sh[1], 0.0);
        } else {
            EXPECT_EQ(0.0, sh[0]);
            EXPECT_EQ(0.0, sh[1]);
        }
    }
    // Frames with an EV of their own are never measured.
    CYUV420Image frames[2];
    FillFrame(frames[0], 400, 400, 3);
    FillFrame(frames[1], 400, 400, 4);
    const int32_t ev[2] = {0, 2};
    int32_t idx[8];
    EVSortResult r;
    SortEV(ev, 2, 2, idx, &r);
    double sh[8];
    ASSERT_TRUE(SharpnessOfFrames(frames, 2, idx, r, sh));
    EXPECT_EQ(0.0, sh[0]);
    EXPECT_EQ(0.0, sh[1]);
}

// A burst for frame selection: frames of 64 x 64 whose histograms are given.
struct SelBurst {
    std::unique_ptr<Flow> flow{new Flow};
    CYUV420Image input[8];
    CYUV420Image selected[8];
    int32_t ev[8] = {};
    int32_t idx[8] = {};
    int32_t expHist[8][256] = {};
    double sharp[8] = {};
    int32_t selEV[8] = {}, selIdx[8] = {}, selHist[8][256] = {};
    EVSortResult r;
    int32_t n = 0;
    explicit SelBurst(std::vector<int32_t> evs) {
        n = (int32_t)evs.size();
        for (int i = 0; i < n; ++i) {
            ev[i] = evs[i];
            FillFrame(input[i], 64, 64, 10 + i, true, (uint8_t)(i * 10));
        }
        SortEV(ev, n, 8, idx, &r);
        flow->bDetectDropEV = 0;
        flow->bDebugDumpEnable = 0;
    }
    // Exposure e: u pixels at 0 and o pixels at 255.
    void Hist(int e, int u, int o) {
        expHist[e][0] = u;
        expHist[e][255] = o;
        expHist[e][128] = 4096 - u - o;
    }
    bool Run(int32_t* ref, int32_t* expNum, int32_t* frameNum, int32_t faces = 0) {
        *expNum = std::min(*expNum, r.nDistinct);
        *frameNum = n;
        return SelectFrame(*flow, input, selected, expHist, sharp, ev, idx, ref, expNum, frameNum, selEV, selIdx,
                           selHist, faces, faces);
    }
    // Which input frame slot s views.
    int FrameOf(int s) const {
        for (int i = 0; i < n; ++i)
            if (selected[s].m_pY == input[i].m_pY) return i;
        return -1;
    }
};

TEST(SelectFrameTest, KeepsEveryExposureInEVOrder) {
    SelBurst b({0, 2, -2});
    int32_t ref = 0, e = 3, f = 3;
    ASSERT_TRUE(b.Run(&ref, &e, &f));
    EXPECT_EQ(3, e);
    EXPECT_EQ(3, f);
    EXPECT_EQ(1, ref);
    EXPECT_EQ(2, b.FrameOf(0));
    EXPECT_EQ(0, b.FrameOf(1));
    EXPECT_EQ(1, b.FrameOf(2));
    EXPECT_EQ(-2, b.selEV[0]);
    EXPECT_EQ(2, b.selEV[2]);
    EXPECT_TRUE(b.selected[0].m_bExternal);
    EXPECT_EQ(0u, b.selected[0].m_nBufferSize);
}

TEST(SelectFrameTest, SharpestFramePerExposureAndTheReferenceSwap) {
    struct Case {
        double s1, s2;
        int32_t ref;
        int keptFrame;  // frame of EV 0 that stays
    };
    const Case cases[] = {{5.0, 9.0, 0, 1}, {9.0, 5.0, 0, 1}, {5.0, 5.0, 0, 1},
                          {0.0, 0.0, 0, 1}, {9.0, 5.0, 2, 2}, {0.0, 7.0, 1, 1}};
    for (const Case& c : cases) {
        SelBurst b({-2, 0, 0});
        b.sharp[1] = c.s1;
        b.sharp[2] = c.s2;
        int32_t ref = c.ref, e = 2, f = 3;
        ASSERT_TRUE(b.Run(&ref, &e, &f));
        EXPECT_EQ(2, f);
        const int want = c.ref == 0 ? (c.s2 > c.s1 ? 2 : 1) : c.keptFrame;
        EXPECT_EQ(want, b.FrameOf(1)) << c.s1 << " " << c.s2 << " ref " << c.ref;
        EXPECT_EQ(c.ref == 0 ? 0 : 1, ref);
    }
}

TEST(SelectFrameTest, OneExposureGivesOneFrame) {
    SelBurst b({0, 0, 0});
    b.sharp[2] = 3.0;
    int32_t ref = 1, e = 3, f = 3;
    ASSERT_TRUE(b.Run(&ref, &e, &f));
    EXPECT_EQ(1, e);
    EXPECT_EQ(1, f);
    EXPECT_EQ(0, ref);
    EXPECT_EQ(1, b.FrameOf(0));
}

TEST(SelectFrameTest, DropModes) {
    // Pairwise: counts that differ by less than the thresholds drop both
    // neighbours of the reference.
    {
        SelBurst b({-2, 0, 2});
        b.flow->bDetectDropEV = 1;
        b.flow->nSelectThreeExp = 0;
        b.flow->nThreeExpForceDropToTwo = 0;
        b.flow->nPickFrameIntensityLowThre = 1;
        b.flow->nPickFrameIntensityHighThre = 254;
        for (int k = 0; k < 2; ++k) {
            b.flow->nPickFrameIntensityLowRateThre[k] = 1000;
            b.flow->nPickFrameIntensityHighRateThre[k] = 1000;
        }
        for (int e = 0; e < 3; ++e) b.Hist(e, 10, 10);
        int32_t ref = 1, e = 3, f = 3;
        ASSERT_TRUE(b.Run(&ref, &e, &f));
        EXPECT_EQ(1, e);
        EXPECT_EQ(1, f);
        EXPECT_EQ(0, ref);
        EXPECT_EQ(1, b.FrameOf(0));
        // Large differences keep them: N = 4, threshold 4 * 1000, 16 * D >= 4000 for D >= 250.
        b.Hist(0, 1000, 0);
        b.Hist(1, 500, 500);
        b.Hist(2, 0, 1000);
        ref = 1, e = 3, f = 3;
        ASSERT_TRUE(b.Run(&ref, &e, &f));
        EXPECT_EQ(3, e);
    }
    // Mode 1 with five exposures and the reference in the middle: three stay.
    {
        SelBurst b({-4, -2, 0, 2, 4});
        b.flow->bDetectDropEV = 1;
        b.flow->nSelectThreeExp = 1;
        b.flow->nThreeExpForceDropToTwo = 0;
        b.flow->nPickFrameIntensityLowThre = 1;
        b.flow->nPickFrameIntensityHighThre = 254;
        for (int k = 0; k < 2; ++k) {
            b.flow->nPickFrameIntensityLowRateThre[k] = 1000;
            b.flow->nPickFrameIntensityHighRateThre[k] = 1000;
        }
        for (int e = 0; e < 5; ++e) b.Hist(e, 10, 10);
        int32_t ref = 2, e = 5, f = 5;
        ASSERT_TRUE(b.Run(&ref, &e, &f));
        EXPECT_EQ(3, e);
        EXPECT_EQ(3, f);
        EXPECT_EQ(1, ref);
        EXPECT_EQ(0, b.FrameOf(0));  // the scan reaches the end on each side
        EXPECT_EQ(4, b.FrameOf(2));
    }
}

TEST(SelectFrameTest, ForcedDropToTwo) {
    auto make = [](int over, int under) {
        SelBurst* b = new SelBurst({-2, 0, 2});
        b->flow->bDetectDropEV = 1;
        b->flow->nSelectThreeExp = 0;
        b->flow->nThreeExpForceDropToTwo = 1;
        b->flow->nPickFrameIntensityLowThre = 1;
        b->flow->nPickFrameIntensityHighThre = 254;
        for (int k = 0; k < 2; ++k) {
            b->flow->nPickFrameIntensityLowRateThre[k] = 1;
            b->flow->nPickFrameIntensityHighRateThre[k] = 1;
        }
        b->Hist(0, 2000, 0);
        b->Hist(1, under, over);
        b->Hist(2, 0, 2000);
        return std::unique_ptr<SelBurst>(b);
    };
    // Mode 1 looks at the statistics of the exposure numbered like the reference frame: more
    // over- than under-exposed pixels drop frame 2, otherwise frame 0. Exposure k has u pixels
    // at 0 and o at 255 (Hist(k, u, o)); with rates of 1 on 64 x 64 frames every threshold is
    // N = 2 x 2 = 4 and a difference D reaches it when 16 D >= 4, so the pairwise scan before
    // the forced drop keeps all three exposures in every row (in each neighbouring pair the
    // brighter exposure has at least 100 more over-exposed pixels).
    struct DropCase {
        const char* what;
        int ref;
        int hist[3][2];   // (u, o) of exposures 0, 1, 2
        int frames;       // kept frames
        int keptFirst;    // frame in slot 0
        int refSlot;
        int refFrame;     // frame in the reference slot
    };
    const DropCase cases[] = {
        // Reference 1, OP 600 > UD 100: frame 2 goes, the reference stays in slot 1.
        {"ref 1 bright", 1, {{2000, 0}, {100, 600}, {0, 2000}}, 2, 0, 1, 1},
        // Reference 1, OP 100 <= UD 600: frame 0 goes; the reference lowered by one is slot 0.
        {"ref 1 dark", 1, {{2000, 0}, {600, 100}, {0, 2000}}, 2, 1, 0, 1},
        // Reference 0, OP 0 <= UD 2000: frame 0 goes although it is the reference; the index 0
        // is not lowered and no slot holds frame 0, so slot 0 (frame 1, EV 0) leads.
        {"ref 0 dropped", 0, {{2000, 0}, {100, 600}, {0, 2000}}, 2, 1, 0, 1},
        // Reference 0, OP 300 > UD 100: frame 2 goes, the reference stays in slot 0.
        {"ref 0 bright", 0, {{100, 300}, {100, 600}, {0, 2000}}, 2, 0, 0, 0},
        // Reference 2, OP 1000 <= UD 1500: frame 0 goes and frame 2 stays the reference (slot 1);
        // lowering the index to 1 and then mapping frame 1 would make frame 1 the reference.
        {"ref 2 dark", 2, {{2000, 0}, {100, 600}, {1500, 1000}}, 2, 1, 1, 2},
        // Reference 2, OP 1200 > UD 100: the drop would remove the reference with no slot left
        // for its index: no forced drop.
        {"ref 2 bright", 2, {{2000, 0}, {100, 600}, {100, 1200}}, 3, 0, 2, 2},
    };
    for (const DropCase& c : cases) {
        SCOPED_TRACE(c.what);
        auto b = make(0, 0);
        for (int k = 0; k < 3; ++k) b->Hist(k, c.hist[k][0], c.hist[k][1]);
        int32_t ref = c.ref, e = 3, f = 3;
        ASSERT_TRUE(b->Run(&ref, &e, &f));
        EXPECT_EQ(c.frames, e);
        EXPECT_EQ(c.frames, f);
        EXPECT_EQ(c.keptFirst, b->FrameOf(0));
        EXPECT_EQ(c.refSlot, ref);
        EXPECT_EQ(c.refFrame, b->FrameOf(ref));
    }
    {
        // Mode 2 with faces: the reference goes and the next frame leads; with
        // the reference last there is no next frame and nothing is dropped.
        auto b = make(600, 100);
        b->flow->nThreeExpForceDropToTwo = 2;
        int32_t ref = 1, e = 3, f = 3;
        ASSERT_TRUE(b->Run(&ref, &e, &f, 1));
        EXPECT_EQ(2, f);
        EXPECT_EQ(2, b->FrameOf(ref));
        ref = 2, e = 3, f = 3;
        b->Hist(2, 100, 1200);
        ASSERT_TRUE(b->Run(&ref, &e, &f, 1));
        EXPECT_EQ(3, f);
    }
}

TEST(SelectFrameTest, NothingLeftFails) {
    SelBurst b({0, 2});
    int32_t ref = 0, e = 0, f = 2;
    EXPECT_FALSE(b.Run(&ref, &e, &f));
    ref = 5, e = 2, f = 2;
    EXPECT_FALSE(b.Run(&ref, &e, &f));
}

TEST(HalfSizeValueTest, ClosedFormsAndOrder) {
    std::unique_ptr<Flow> flow(new Flow);
    CYUV420Image f[1];
    FillFrame(f[0], 8, 6, 1, true, 128);
    CGrayImage out;
    flow->bUVOrder = 0;
    ASSERT_TRUE(HalfSizeValueOfFrame(*flow, f, 0, out));
    EXPECT_EQ(4, out.m_nWidth);
    EXPECT_EQ(3, out.m_nHeight);
    for (int k = 0; k < 12; ++k) EXPECT_EQ(128, out.m_pData[k]);
    memset(f[0].m_pY, 255, 48);
    for (int k = 0; k < 24; k += 2) {
        f[0].m_pUV[k] = 128;      // Cb
        f[0].m_pUV[k + 1] = 255;  // Cr
    }
    ASSERT_TRUE(HalfSizeValueOfFrame(*flow, f, 0, out));
    EXPECT_EQ(255, out.m_pData[0]);
    // Random frames against the formula; the chroma order swaps the pair. With the odd height
    // 17 the last output row (7) comes from luma row 16 twice (row 17 is clamped to the frame)
    // and chroma row 7 (row 8 clamped to the last of the 8 chroma rows); its two writers, the
    // pairs at rows 14 and 16, fall into different chunks of 8 pairs.
    for (int H : {22, 17}) {
        CYUV420Image g[1];
        FillFrame(g[0], 34, H, 9);
        const int h2 = H / 2;
        for (int order = 0; order < 2; ++order) {
            flow->bUVOrder = order;
            ASSERT_TRUE(HalfSizeValueOfFrame(*flow, g, 0, out));
            ASSERT_EQ(h2, out.m_nHeight);
            for (int y = 0; y < h2; ++y)
                for (int x = 0; x < 17; ++x) {
                    const bool lastOdd = (H & 1) != 0 && y == h2 - 1;
                    const int r0 = lastOdd ? H - 1 : 2 * y, r1 = lastOdd ? H - 1 : 2 * y + 1;
                    const uint8_t* Y = g[0].m_pY;
                    const int Yv = (Y[r0 * 34 + 2 * x] + Y[r0 * 34 + 2 * x + 1] + Y[r1 * 34 + 2 * x] +
                                    Y[r1 * 34 + 2 * x + 1]) / 4;
                    const int a = g[0].m_pUV[y * 34 + 2 * x] - 128, b = g[0].m_pUV[y * 34 + 2 * x + 1] - 128;
                    const int cb = order ? b : a, cr = order ? a : b;
                    const double R = Yv * 2048.0 + 2871.0 * cr, G = Yv * 2048.0 - 705.0 * cb - 1463.0 * cr,
                                 B = Yv * 2048.0 + 3629.0 * cb;
                    const int v = (int)std::floor(std::max(R, std::max(G, B)) / 2048.0);
                    ASSERT_EQ(std::min(255, std::max(0, v)), out.m_pData[y * 17 + x]) << x << "," << y << " H " << H;
                }
        }
    }
}

// An odd height: 8 x 5 luma, two chroma rows of 8 bytes. Luma rows 0..3 are 100, row 4 is 200;
// both chroma rows are neutral (128, 128), so V = Y. Output 4 x 2: row 0 comes from rows 0 and
// 1 (V 100). Row 1 is written by the pair of rows 2 and 3 and then by the last pair, rows 4 and
// 5, row 5 clamped to the frame's row 4 and chroma row 2 clamped to row 1: Y = 200, V = 200.
// The chroma plane sits either alone in an allocation of its exact size (a read of row 2 leaves
// it) or in a longer buffer whose row 2 holds (255, 255), which would give V 255.
TEST(HalfSizeValueTest, OddHeightClampsTheChromaRow) {
    std::unique_ptr<Flow> flow(new Flow);
    flow->bUVOrder = 0;
    for (bool exact : {true, false}) {
        SCOPED_TRACE(exact ? "exact chroma plane" : "chroma plane followed by (255, 255)");
        std::vector<uint8_t> y(8 * 5, 100);
        std::fill(y.begin() + 32, y.end(), (uint8_t)200);
        std::unique_ptr<uint8_t[]> uv(new uint8_t[exact ? 16 : 24]);
        std::fill(uv.get(), uv.get() + 16, (uint8_t)128);
        if (!exact) std::fill(uv.get() + 16, uv.get() + 24, (uint8_t)255);
        CYUV420Image f[1];
        f[0].m_pData = f[0].m_pY = y.data();
        f[0].m_pUV = uv.get();
        f[0].m_bExternal = true;
        f[0].m_nChromaLayout = 1;
        f[0].m_nWidth = f[0].m_nRight = 8;
        f[0].m_nHeight = f[0].m_nBottom = 5;
        f[0].m_nLeft = f[0].m_nTop = 0;
        f[0].m_nYStride = f[0].m_nUVStride = 8;
        CGrayImage out;
        ASSERT_TRUE(HalfSizeValueOfFrame(*flow, f, 0, out));
        ASSERT_EQ(4, out.m_nWidth);
        ASSERT_EQ(2, out.m_nHeight);
        for (int x = 0; x < 4; ++x) {
            EXPECT_EQ(100, out.m_pData[x]) << x;
            EXPECT_EQ(200, out.m_pData[out.m_nStride + x]) << x;
        }
    }
}

TEST(AlignPyramidTest, SizesReferenceViewAndMapping) {
    std::unique_ptr<Flow> flow(new Flow);
    flow->bDebugDumpEnable = 0;
    CYUV420Image sel[3];
    for (int j = 0; j < 3; ++j) FillFrame(sel[j], 1002, 750, 20 + j);
    int32_t lut[8][256];
    for (int j = 0; j < 8; ++j)
        for (int v = 0; v < 256; ++v) lut[j][v] = 255 - v;
    std::vector<CGrayImage> pyr(16 * 8);
    for (int ref : {0, 1}) {
        ASSERT_TRUE(BuildAlignPyramid(flow.get(), sel, pyr.data(), 3, 3, ref, lut));
        EXPECT_FALSE(flow->m_ThreadPyramidY.joinable());
        const int ws[4] = {1002, 501, 250, 125}, hs[4] = {750, 375, 187, 93};
        for (int j = 0; j < 3; ++j) {
            for (int l = 0; l < 4; ++l) {
                EXPECT_EQ(ws[l], pyr[l * 8 + j].m_nWidth) << j << " " << l;
                EXPECT_EQ(hs[l], pyr[l * 8 + j].m_nHeight) << j << " " << l;
            }
            const CGrayImage& l0 = pyr[j];
            if (j == ref) {
                EXPECT_TRUE(l0.m_bExternal);
                EXPECT_EQ(sel[j].m_pY, l0.m_pData);
            } else {
                EXPECT_FALSE(l0.m_bExternal);
                for (int k = 0; k < 1002; k += 97) EXPECT_EQ(255 - sel[j].m_pY[k], l0.m_pData[k]);
            }
        }
    }
    EXPECT_EQ(15, ClampPyramidDepth("nDownScaleLevel_Align", 16));
    EXPECT_EQ(0, ClampPyramidDepth("nDownScaleLevel_Align", -1));
    EXPECT_EQ(7, ClampPyramidDepth("nDownScaleLevel_Align", 7));
}

TEST(FaceChoiceTest, HostRectangles) {
    struct Case {
        std::vector<XLQHDRFaceRect> faces;
        int32_t thres;
        bool found;
        int32_t rect[4];
    };
    const Case cases[] = {
        {{{0, 0, 300, 300}, {100, 100, 500, 500}}, 100, true, {50, 50, 250, 250}},
        {{{100, 100, 500, 500}, {0, 0, 300, 300}}, 100, true, {50, 50, 250, 250}},
        {{{0, 0, 120, 80}}, 120, false, {0, 0, 0, 0}},
        {{{0, 0, 121, 80}}, 120, true, {0, 0, 61, 40}},
        {{{900, 0, 1050, 200}}, 100, true, {450, 0, 500, 100}},  // x1 = W + 50 counts as W
        {{{-40, -40, 200, 200}, {10, 10, 210, 210}}, 100, true, {0, 0, 100, 100}},  // tie keeps the earlier
        {{}, 100, false, {0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        int32_t rect[4] = {0, 0, 0, 0};
        EXPECT_EQ(c.found, ChooseHostFace(c.faces.data(), (int32_t)c.faces.size(), 1000, 800, c.thres, rect));
        for (int k = 0; k < 4; ++k) EXPECT_EQ(c.rect[k], rect[k]);
    }
}

TEST(FaceChoiceTest, DetectorBoxes) {
    // Boxes in quarter pixels of a 1000 x 800 frame (a 500 x 400 half frame), threshold 50.
    // Mapping: x0' = trunc((x0 - 3) / 4), x1' = trunc((x1 + 3) / 4), y alike; no clamping to the
    // frame; then w = x1' - x0', h = y1' - y0', taken when w > 50 or h > 50, corners halved as
    // (v + 1) / 2 with truncation toward zero.
    //
    // Inside: x 403 .. 797 -> 100 .. 200, y alike; 100 x 100, halved (50, 50, 100, 100).
    // Wide: x0' = trunc(-103 / 4) = -25, y0' = trunc(-53 / 4) = -13, x1' = trunc(9003 / 4) = 2250,
    //   y1' = trunc(403 / 4) = 100; halved (-24 / 2, -12 / 2, 2251 / 2, 101 / 2) = (-12, -6, 1125, 50).
    // Corner: x0' = trunc(-1 / 4) = 0 (toward zero), x1' = trunc(403 / 4) = 100, y0' = 0,
    //   y1' = trunc(203 / 4) = 50; 100 > 50, halved (0, 0, 50, 25).
    // Small: x 7 .. 201 -> 1 .. 51, y alike; 50 x 50 is not above 50 either way: skipped.
    // Left edge: x -197 .. 197 -> -50 .. 50 (w = 100), y 403 .. 597 -> 100 .. 150 (h = 50). Taken
    //   only because it is not clamped: clamped to x >= 0 it would be 50 x 50 and skipped.
    //   Halved: (-49 / 2, 101 / 2, 51 / 2, 151 / 2) = (-24, 50, 25, 75).
    // Top edge: x 403 .. 597 -> 100 .. 150 (w = 50); y0' = trunc(-106 / 4) = trunc(-26.5) = -26,
    //   y1' = trunc(304 / 4) = 76 (h = 102). Halved: (50, -25 / 2, 75, 77 / 2) = (50, -12, 75, 38).
    //   (Clamped, y0 would halve to 0; rounding -26.5 down instead of toward zero would give -13.)
    // Right edge: x 3803 .. 4197 -> 950 .. 1050 (w = 100, past W = 1000), y 403 .. 597 -> 100 .. 150
    //   (h = 50). Taken only because it is not clamped (clamped: 50 x 50). Halved (475, 50, 525, 75).
    // Bottom edge: x 403 .. 597 -> 100 .. 150, y0' = trunc(2800 / 4) = 700, y1' = trunc(3601 / 4) =
    //   trunc(900.25) = 900 (past H = 800; h = 200). Halved (50, 350, 75, 450); clamped, y1 would be 400.
    // Far: corners near the ends of the 32-bit range measure and halve without overflow:
    //   x0' = trunc(-8500000003 / 4) = trunc(-2125000000.75) = -2125000000, x1' = 2125000000,
    //   y 403 .. 797 -> 100 .. 200; halved (-2124999999 / 2, 50, 2125000001 / 2, 100)
    //   = (-1062499999, 50, 1062500000, 100).
    const struct {
        const char* what;
        DetectorBox box;
        bool taken;
        int32_t rect[4];
    } cases[] = {
        {"inside", {403.0, 403.0, 797.0, 797.0}, true, {50, 50, 100, 100}},
        {"wide", {-100.0, -50.0, 9000.0, 400.0}, true, {-12, -6, 1125, 50}},
        {"corner", {2.0, 3.0, 400.0, 200.0}, true, {0, 0, 50, 25}},
        {"small", {7.0, 7.0, 201.0, 201.0}, false, {0, 0, 0, 0}},
        {"left edge", {-197.0, 403.0, 197.0, 597.0}, true, {-24, 50, 25, 75}},
        {"top edge", {403.0, -103.0, 597.0, 301.0}, true, {50, -12, 75, 38}},
        {"right edge", {3803.0, 403.0, 4197.0, 597.0}, true, {475, 50, 525, 75}},
        {"bottom edge", {403.0, 2803.0, 597.0, 3598.0}, true, {50, 350, 75, 450}},
        {"far", {-8.5e9, 403.0, 8.5e9, 797.0}, true, {-1062499999, 50, 1062500000, 100}},
    };
    for (const auto& c : cases) {
        int32_t rect[4] = {};
        EXPECT_EQ(c.taken, ChooseDetectedFace(&c.box, 1, 50, rect, false)) << c.what;
        for (int k = 0; k < 4; ++k) EXPECT_EQ(c.rect[k], rect[k]) << c.what << " corner " << k;
    }

    // Sizes compare unclamped. First: x 403 .. 1197 -> 100 .. 300, y 403 .. 797 -> 100 .. 200,
    // size 200 + 100 = 300. Second: x 3403 .. 4597 -> 850 .. 1150, y 403 .. 597 -> 100 .. 150,
    // size 300 + 50 = 350 (clamped to W it would be 150 + 50 = 200 and lose). The second wins:
    // (851 / 2, 101 / 2, 1151 / 2, 151 / 2) = (425, 50, 575, 75).
    {
        const DetectorBox pair[2] = {{403.0, 403.0, 1197.0, 797.0}, {3403.0, 403.0, 4597.0, 597.0}};
        int32_t rect[4] = {};
        ASSERT_TRUE(ChooseDetectedFace(pair, 2, 50, rect, false));
        const int32_t want[4] = {425, 50, 575, 75};
        for (int k = 0; k < 4; ++k) EXPECT_EQ(want[k], rect[k]) << "corner " << k;
    }

    // A box that maps to no finite 32-bit position is skipped with a line; the others still count.
    {
        const DetectorBox odd[3] = {{NAN, 0.0, 100.0, 100.0}, {0.0, 0.0, 1e12, 400.0}, {403.0, 403.0, 797.0, 797.0}};
        int32_t rect[4] = {};
        apitest::LogCapture log;
        const bool taken = ChooseDetectedFace(odd, 3, 50, rect, false);
        const bool logged = log.ContainsError("face box 0 (") && log.ContainsError("face box 1 (");
        EXPECT_TRUE(taken);
        EXPECT_TRUE(logged);
        const int32_t want[4] = {50, 50, 100, 100};
        for (int k = 0; k < 4; ++k) EXPECT_EQ(want[k], rect[k]) << "corner " << k;
    }

    // The larger of two is kept whatever their order, and each face taken prints its half-size
    // corners as they are (before the face stages keep them inside the half-size image).
    const DetectorBox two[2] = {{403.0, 403.0, 797.0, 797.0}, {-100.0, -50.0, 9000.0, 400.0}};
    int32_t rect[4] = {};
    testing::internal::CaptureStdout();
    const bool taken = ChooseDetectedFace(two, 2, 50, rect, true);
    const std::string printed = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(taken);
    EXPECT_EQ(-12, rect[0]);
    EXPECT_EQ(-6, rect[1]);
    EXPECT_EQ(1125, rect[2]);
    EXPECT_EQ(50, rect[3]);
    EXPECT_EQ("Face Location: 50 50 100 100\nFace Location: -12 -6 1125 50\n", printed);
    EXPECT_EQ(0, RotationAngle(0));
    EXPECT_EQ(270, RotationAngle(1));
    EXPECT_EQ(180, RotationAngle(2));
    EXPECT_EQ(90, RotationAngle(3));
    EXPECT_EQ(0, RotationAngle(7));
    EXPECT_EQ(0, RotationAngle(-1));
}

// The chosen half-size face goes to the face stages with inclusive corners inside the half-size
// frame, and to the portrait-mask clean-up as chosen: the clean-up reads x1 and y1 as exclusive,
// shifts the corners right by L and keeps the regions with a pixel at X0 <= x < X1, Y0 <= y < Y1
// of the small mask (clamped to it). Each row puts a one-pixel region (value 200, kept as 128)
// at one place of a mask of the size the worker makes at that level and says whether it stays.
TEST(FaceChoiceTest, MaskWindowAndStageCorners) {
    struct Case {
        const char* what;
        int32_t chosen[4];
        int32_t hw, hh, L, mw, mh;
        int32_t stages[4];
        int px, py;
        bool kept;
    };
    const Case cases[] = {
        // 4000 x 3000 frames, host face (3600, 0, 4000, 800): halved (3601 / 2, 1 / 2, 4001 / 2,
        // 801 / 2) = (1800, 0, 2000, 400); L = 2 on the 2000 x 1500 half frame gives a 500 x 375
        // mask and the window x 450..499, y 0..99. The last column is inside it.
        {"last column", {1800, 0, 2000, 400}, 2000, 1500, 2, 500, 375, {1800, 0, 1999, 400}, 499, 50, true},
        // Host face (0, 2200, 800, 3000): (0, 1100, 400, 1500), window x 0..99, y 275..374.
        {"last row", {0, 1100, 400, 1500}, 2000, 1500, 2, 500, 375, {0, 1100, 400, 1499}, 50, 374, true},
        // A face ending four half-size columns earlier: 1996 >> 2 = 499 ends the window at 498.
        {"short of the edge", {1800, 0, 1996, 400}, 2000, 1500, 2, 500, 375, {1800, 0, 1996, 400}, 499, 50, false},
        // Inside the frame: (100, 60, 180, 160) gives x 25..44, y 15..39.
        {"inside, last column", {100, 60, 180, 160}, 2000, 1500, 2, 500, 375, {100, 60, 180, 160}, 44, 39, true},
        {"inside, one past", {100, 60, 180, 160}, 2000, 1500, 2, 500, 375, {100, 60, 180, 160}, 45, 20, false},
        // A detector face past every edge: (-12, -6, 2100, 1600); the stages get (0, 0, 1999, 1499),
        // the clean-up clamps -3, -2, 525, 400 to the mask: every pixel is inside.
        {"detector box past the edges", {-12, -6, 2100, 1600}, 2000, 1500, 2, 500, 375, {0, 0, 1999, 1499}, 499, 374,
         true},
    };
    for (const Case& c : cases) {
        int32_t stages[4] = {}, mask[4] = {};
        SplitFaceRect(c.chosen, c.hw, c.hh, stages, mask);
        for (int k = 0; k < 4; ++k) {
            EXPECT_EQ(c.stages[k], stages[k]) << c.what << " corner " << k;
            EXPECT_EQ(c.chosen[k], mask[k]) << c.what << " corner " << k;
        }
        CGrayImage m;
        ASSERT_TRUE(m.Allocate(c.mw, c.mh, 1));
        for (int y = 0; y < c.mh; ++y) memset(m.GetRow(y), 0, (size_t)c.mw);
        m.GetRow(c.py)[c.px] = 200;
        const int window[4] = {mask[0], mask[1], mask[2], mask[3]};
        ASSERT_TRUE(PortraitMaskConnect(&m, window, c.L));
        EXPECT_EQ(c.kept ? 128 : 0, m.GetRow(c.py)[c.px]) << c.what;
    }
    // The driver's arrays: the stage corners may overwrite the chosen rectangle.
    int32_t rect[4] = {1800, 0, 2000, 400}, mask[4] = {};
    SplitFaceRect(rect, 2000, 1500, rect, mask);
    EXPECT_EQ(1999, rect[2]);
    EXPECT_EQ(2000, mask[2]);
}

TEST(ReLinearizeTest, Cases) {
    std::unique_ptr<Flow> flow(new Flow);
    flow->bDebugDumpEnable = 0;
    CBasicImageArray<unsigned char> w;
    ASSERT_TRUE(w.Allocate(4, 2, 3));
    CRGBYUVImage im[3];
    std::mt19937 rng(5);
    for (auto& i : im) {
        ASSERT_TRUE(i.Allocate(4, 2, 3));
        for (int k = 0; k < 24; ++k) i.m_pData[k] = (uint8_t)(rng() & 255);
    }
    // All weights 0: nothing changes.
    memset(w.m_pData, 0, 24);
    std::vector<uint8_t> before(im[0].m_pData, im[0].m_pData + 24);
    const int32_t ratios[2] = {32, 16};
    ASSERT_TRUE(ReLinearize(*flow, w, im, ratios, 2));
    EXPECT_EQ(before, std::vector<uint8_t>(im[0].m_pData, im[0].m_pData + 24));
    // Two images with ratio 32, only image 1 weighted.
    for (int p = 0; p < 8; ++p) {
        w.m_pData[3 * p] = 0;
        w.m_pData[3 * p + 1] = 1;
    }
    std::vector<uint8_t> one(im[1].m_pData, im[1].m_pData + 24);
    ASSERT_TRUE(ReLinearize(*flow, w, im, ratios, 2));
    const int32_t* cx = flow->m_nNodeCurve2X;
    const int32_t* ly = flow->m_nNodeCurve2Y;
    for (int k = 0; k < 24; ++k) {
        const int32_t L = InterpolateNodes(cx, ly, 34, one[k]);
        // gains 32 and 16: image 1's linear value times 16 over 1, then / 32 for image 0
        EXPECT_EQ(InterpolateNodes(ly, cx, 34, (L * 16) / 32), im[0].m_pData[k]) << k;
        EXPECT_EQ(InterpolateNodes(ly, cx, 34, L), im[1].m_pData[k]) << k;
    }
    // Identity nodes with one image: unchanged.
    for (int k = 0; k < 34; ++k) {
        flow->m_nNodeCurve2X[k] = k * 8 > 255 ? 255 : k * 8;
        flow->m_nNodeCurve2Y[k] = flow->m_nNodeCurve2X[k];
    }
    memset(w.m_pData, 1, 24);
    std::vector<uint8_t> b2(im[2].m_pData, im[2].m_pData + 24);
    ASSERT_TRUE(ReLinearize(*flow, w, im + 2, nullptr, 1));
    EXPECT_EQ(b2, std::vector<uint8_t>(im[2].m_pData, im[2].m_pData + 24));
    // Counts outside 1..3 are refused.
    EXPECT_FALSE(ReLinearize(*flow, w, im, ratios, 0));
    EXPECT_FALSE(ReLinearize(*flow, w, im, ratios, 4));
}

}  // namespace
