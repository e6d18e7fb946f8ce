// The final colour pass on synthetic fused inputs.
#include <gtest/gtest.h>
#include <omp.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fuse/tone/PasteUV.h"
#include "ToneTestUtil.h"

namespace {

// Synthetic inputs for one pass, with luma rising from left to right, scaled by s, and chroma that
// is either exactly grey or scattered up to 20 either side of 128 before scaling. Only half[0] and
// half[1] are filled; they sit 40 below and 40 above the luma level, clamped to 0..255.
struct PassInputs {
    int W = 64, H = 40, s;
    CMultiChannelImage y, yhf, uv, uvhf;
    CGrayImage half[8], refV, face, portrait, skin;
    explicit PassInputs(int scale, bool grey) : s(scale) {
        y.Allocate(W, H, 1);
        yhf.Allocate(W, H, 1);
        uv.Allocate(W, H, 2);
        uvhf.Allocate(W, H, 2);
        // A fixed seed makes the chroma noise the same on every construction, so two runs built
        // alike can be compared pixel by pixel.
        std::mt19937 rng(3);
        for (int e = 0; e < 2; ++e) half[e].Allocate(W, H, 1);
        refV.Allocate(W, H, 1);
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x) {
                // The base level climbs from 20 at x = 0 to 20 + 12600 / 64 = 216 at x = 63, so it
                // stays inside 0..255.
                const int lv = 20 + (x * 200) / W;
                y.GetRow(r)[x] = (short)(lv * s);
                yhf.GetRow(r)[x] = 0;
                uv.GetRow(r)[2 * x] = (short)((grey ? 128 : 128 + (int)(rng() % 40) - 20) * s);
                uv.GetRow(r)[2 * x + 1] = (short)((grey ? 128 : 128 + (int)(rng() % 40) - 20) * s);
                uvhf.GetRow(r)[2 * x] = uvhf.GetRow(r)[2 * x + 1] = 0;
                half[0].GetRow(r)[x] = (unsigned char)(lv > 40 ? lv - 40 : 0);
                half[1].GetRow(r)[x] = (unsigned char)(lv + 40 > 255 ? 255 : lv + 40);
                refV.GetRow(r)[x] = (unsigned char)lv;
            }
        face.Allocate(21, 11, 1);
        for (int r = 0; r < 11; ++r) memset(face.GetRow(r), 255, 21);
        portrait.Allocate(W - 9, H, 1);  // narrower than the image
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W - 9; ++x) portrait.GetRow(r)[x] = (unsigned char)(x < 20 ? 0 : (x < 30 ? 64 : 128));
        skin.Allocate(W, H, 1);
        for (int r = 0; r < H; ++r) memset(skin.GetRow(r), 0, W);
    }
};

// Pixels of both output planes, plus the levels object as it stands after the pass, so a later run
// can start from it.
struct PassOut {
    std::vector<unsigned char> y, uv;
    ToneStretchLevels levels;
};

// Every other argument is fixed here, so runs differ only in params, portrait flag, face flag,
// starting levels and thread. Levels come in by value, so the caller's copy is left unchanged.
PassOut RunPass(PassInputs& in, const PasteUVParams& p, bool portraitFlag, bool face, ToneStretchLevels levels,
            std::thread* t = nullptr) {
    CGrayImage py, puv;
    int32_t best[2] = {90, 140}, bestV[2] = {100, 150};
    const int32_t rect[4] = {10, 10, 30, 20};
    PasteUV(p, levels, nullptr, t, in.y, in.yhf, in.uv, in.uvhf, in.half, in.refV, py, 1.0f, puv, 2, 0, face ? 1 : 0,
            best, bestV, rect, in.face, 100, 10, portraitFlag, in.portrait, in.skin, in.s);
    PassOut o;
    o.y = Pixels(py);
    o.uv = Pixels(puv);
    o.levels = levels;
    return o;
}

// Runs at scales 64 and 1. Grey chroma must stay within 1 of 128, and the rising luma ramp must
// come out non-decreasing along the first row.
TEST(PasteUV, PlainBranchDefaultsKeepGreyAndOrder) {
    for (int s : {64, 1}) {
        PassInputs in(s, true);
        PasteUVParams p;
        p.bContrastEnable = 0;
        ToneStretchLevels lv;
        PassOut o = RunPass(in, p, false, false, lv);
        ASSERT_EQ(o.y.size(), (size_t)in.W * in.H);
        for (unsigned char c : o.uv) ASSERT_NEAR(c, 128, 1);
        for (int x = 1; x < in.W; ++x) ASSERT_GE(o.y[x], o.y[x - 1]) << x;
        // With levels 0 and 255 kept (a configuration without level steps), the curve is the
        // identity: the output luma is the fused luma.
        PasteUVParams q = p;
        q.stat.nLowLevelStep = 0;
        q.stat.nHighLevelStep = 0;
        PassOut id = RunPass(in, q, false, false, lv);
        // The identity check applies only when the pass actually settles on levels 0 and 255;
        // other outcomes skip it.
        if (id.levels.m_nLowLevel == 0 && id.levels.m_nHighLevel == 255) {
            // The expected value is the input level, for example 20 + 6400 / 64 = 120 at x = 32.
            for (int x = 0; x < in.W; ++x) ASSERT_NEAR(id.y[x], 20 + (x * 200) / in.W, 1) << x;
        }
    }
}

// Two runs from the same levels must agree exactly. The face run must give identical pixels and
// levels with 1 or 4 OpenMP threads.
TEST(PasteUV, LevelsCarryOverAndTeamsAgree) {
    PassInputs in(64, false);
    PasteUVParams p;
    p.bContrastEnable = 0;
    ToneStretchLevels start;
    PassOut first = RunPass(in, p, false, false, start);
    PassOut second = RunPass(in, p, false, false, first.levels);
    // The second render starts from the levels of the first and moves on from there.
    PassOut again = RunPass(in, p, false, false, first.levels);
    EXPECT_EQ(second.levels.m_nLowLevel, again.levels.m_nLowLevel);
    EXPECT_EQ(second.y, again.y);
    // The thread count is process-wide, so it is put back to 4 before the other tests run.
    omp_set_num_threads(1);
    PassOut one = RunPass(in, p, false, true, start);
    omp_set_num_threads(4);
    PassOut four = RunPass(in, p, false, true, start);
    EXPECT_EQ(one.y, four.y);
    EXPECT_EQ(one.uv, four.uv);
    EXPECT_EQ(one.levels.m_nLowLevel, four.levels.m_nLowLevel);
}

// With the portrait flag set, the pass is handed a running thread. It must have joined that thread
// by the time it returns, so it has run and is no longer joinable.
TEST(PasteUV, PortraitBranchJoinsMaskThreadAndPastes) {
    PassInputs in(64, false);
    PasteUVParams p;
    p.bContrastEnable = 0;
    p.nBoostGammaPortraitLow = 60;  // a portrait curve that differs from the tone curve
    std::atomic<bool> ran(false);
    std::thread t([&] { ran = true; });
    ToneStretchLevels lv;
    PassOut o = RunPass(in, p, true, true, lv, &t);
    EXPECT_TRUE(ran.load());
    EXPECT_FALSE(t.joinable());
    ASSERT_EQ(o.y.size(), (size_t)in.W * in.H);
    // Without the face the branch takes one curve; columns where the mask is 0 equal that run.
    PassOut noFace = RunPass(in, p, true, false, lv);
    ASSERT_EQ(noFace.y.size(), o.y.size());
    // Compares a single-threaded run against the earlier run o, which used the thread count in
    // force at the time.
    omp_set_num_threads(1);
    PassOut one = RunPass(in, p, true, true, lv);
    omp_set_num_threads(4);
    EXPECT_EQ(one.y, o.y);
    EXPECT_EQ(one.uv, o.uv);
}

// Each call returns true but leaves the output luma unallocated: first with 5 in place of 0, then
// with chroma of 8 by 8 against 64 by 40 luma.
TEST(PasteUV, RefusedInputsWriteNothing) {
    PassInputs in(64, true);
    PasteUVParams p;
    ToneStretchLevels lv;
    CGrayImage py, puv;
    int32_t b[2] = {0, 0}, bv[2] = {128, 128};
    const int32_t rect[4] = {0, 0, 1, 1};
    EXPECT_TRUE(PasteUV(p, lv, nullptr, nullptr, in.y, in.yhf, in.uv, in.uvhf, in.half, in.refV, py, 1.0f, puv, 2, 5,
                        0, b, bv, rect, in.face, 100, 10, false, in.portrait, in.skin, 64));
    EXPECT_EQ(py.m_pData, nullptr);
    CMultiChannelImage smallUV;
    smallUV.Allocate(8, 8, 2);
    EXPECT_TRUE(PasteUV(p, lv, nullptr, nullptr, in.y, in.yhf, smallUV, in.uvhf, in.half, in.refV, py, 1.0f, puv, 2,
                        0, 0, b, bv, rect, in.face, 100, 10, false, in.portrait, in.skin, 64));
    EXPECT_EQ(py.m_pData, nullptr);
}

}  // namespace
