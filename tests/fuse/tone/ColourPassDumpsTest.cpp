// The portrait HSV step against two single-curve runs, and the debug dumps of the brightness
// shift, the chroma stretch and the colour pass: written with bDebugDumpEnable, never without.
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "fuse/tone/ColourStretch.h"
#include "fuse/tone/PasteUV.h"
#include "ToneTestUtil.h"
#include "tests/ScratchDir.h"

namespace {

// Fixture for the portrait HSV test: a 45 x 23 three-channel 16-bit picture at sample scale s =
// 64, a reference luma, a mask, two tone tables with their level ranges and a 256-entry saturation
// table.
struct Colour16 {
    int W = 45, H = 23, s = 64;
    CMultiChannelImage bgr;
    CGrayImage refY, mask;
    std::vector<int16_t> lut, plut;
    int16_t sat[256];
    int start = 10, end = 240, pstart = 30, pend = 200;
    Colour16() {
        EXPECT_TRUE(bgr.Allocate(W, H, 3));
        std::mt19937 rng(8);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < 3 * W; ++x) bgr.GetRow(y)[x] = (short)(rng() % (260 * 64)) - 64;
        EXPECT_TRUE(refY.Allocate(W, H, 1));
        FillRandom(refY, 2);
        EXPECT_TRUE(mask.Allocate(W - 7, H - 3, 1));  // narrower and lower than the picture
        FillRandom(mask, 4);
        // Zeroing every entry under 128 gives the mask both zero and nonzero entries; the test
        // later requires over 100 masked pixels.
        for (int y = 0; y < H - 3; ++y)
            for (int x = 0; x < W - 7; ++x)
                if (mask.GetRow(y)[x] < 128) mask.GetRow(y)[x] = 0;
        // The table has 231 entries rising from 0 at level 10 to 255 at level 240; entry k - start
        // is (k - 10) * 255 / 230, e.g. k = 125 gives 29325 / 230 = 127.
        for (int k = start; k <= end; ++k) lut.push_back((int16_t)((k - start) * 255 / (end - start)));
        // The portrait table falls instead, from 255 at level 30 to 55 at level 200, so masked
        // pixels differ visibly from the tone run.
        for (int k = pstart; k <= pend; ++k) plut.push_back((int16_t)(255 - (k - pstart) * 200 / (pend - pstart)));
        // Saturation gains run from 200 to 327, one per 8-bit index.
        for (int k = 0; k < 256; ++k) sat[k] = (int16_t)(200 + k / 2);
    }
};

TEST(ToneCurveHSVPortrait, EqualsTheTwoSingleCurveRunsUnderTheMask) {
    Colour16 c;
    CRGBYUVImage tone, portrait, tone1, portrait1, refTone, refPortrait;
    omp_set_num_threads(4);
    ASSERT_TRUE(ToneCurveHSVPortrait(c.bgr, c.refY, c.lut.data(), c.start, c.end, c.sat, c.s, c.mask,
                                     c.plut.data(), c.pstart, c.pend, tone, portrait));
    // Runs with four threads and with one must agree pixel for pixel; the count goes back to four
    // afterwards for the tests that follow.
    omp_set_num_threads(1);
    ASSERT_TRUE(ToneCurveHSVPortrait(c.bgr, c.refY, c.lut.data(), c.start, c.end, c.sat, c.s, c.mask,
                                     c.plut.data(), c.pstart, c.pend, tone1, portrait1));
    omp_set_num_threads(4);
    EXPECT_EQ(Pixels(tone), Pixels(tone1));
    EXPECT_EQ(Pixels(portrait), Pixels(portrait1));
    // The tone output must equal a plain ToneCurveHSV run with the main table; refPortrait is the
    // same run with the portrait table and its range.
    ASSERT_TRUE(ToneCurveHSV(c.bgr, c.refY, c.lut.data(), c.start, c.end, c.sat, c.s, refTone));
    ASSERT_TRUE(ToneCurveHSV(c.bgr, c.refY, c.plut.data(), c.pstart, c.pend, c.sat, c.s, refPortrait));
    EXPECT_EQ(Pixels(tone), Pixels(refTone));
    // Each portrait pixel is checked against the reference chosen by the mask; masked counts the
    // pixels that take the portrait reference.
    int masked = 0;
    for (int y = 0; y < c.H; ++y)
        for (int x = 0; x < c.W; ++x) {
            // Rows below the mask read its last row (H - 4); columns beyond it have no mask.
            const int my = y < c.H - 3 ? y : c.H - 4;
            const bool m = x < c.W - 7 && c.mask.GetRow(my)[x] != 0;
            masked += m;
            const CRGBYUVImage& want = m ? refPortrait : refTone;
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(portrait.GetRow(y)[3 * x + k], want.GetRow(y)[3 * x + k]) << x << "," << y;
        }
    // An all-zero mask would let the portrait output pass as a copy of the tone output, so enough
    // masked pixels are demanded.
    EXPECT_GT(masked, 100);
    // Missing mask or portrait table: refused, nothing written.
    CGrayImage none;
    CRGBYUVImage t2, p2;
    EXPECT_FALSE(ToneCurveHSVPortrait(c.bgr, c.refY, c.lut.data(), c.start, c.end, c.sat, c.s, none, c.plut.data(),
                                      c.pstart, c.pend, t2, p2));
    EXPECT_EQ(t2.m_pData, nullptr);
}

// Runs fn inside a fresh folder holding the dump subfolders; returns the files written there. The
// folder goes, with whatever else the stage wrote, when the function returns.
template <typename Fn>
std::vector<std::string> DumpsOf(Fn fn, const std::vector<std::string>& names) {
    // ScratchDir owns the temporary folder and WorkingDir enters it, so relative dump paths land
    // inside; if entering fails, fn never runs and no dumps are reported.
    xlqtest::ScratchDir dir;
    xlqtest::WorkingDir in(dir.Path());
    if (!in.ok()) return {};
    // Every dump path begins with one of these subfolders, so they must exist before fn runs.
    for (const char* d : {"Dump", "UVDump", "FusionDump"}) mkdir(d, 0700);
    // The stage's console output is captured and dropped to keep the test log quiet.
    testing::internal::CaptureStdout();
    fn();
    testing::internal::GetCapturedStdout();
    std::vector<std::string> found;
    for (const std::string& n : names) {
        // Each dump is looked for under its name with _opt inserted before .bmp, e.g.
        // Dump/YShifted_Half.bmp is found as Dump/YShifted_Half_opt.bmp; found keeps the order of
        // names, so it equals the whole list only when every file exists.
        const std::string f = n.substr(0, n.size() - 4) + "_opt.bmp";
        if (access(f.c_str(), F_OK) == 0) found.push_back(n);
    }
    return found;
}

// Inputs at 32 x 20: luma rising 5 levels per column from 30 to 185 at scale 64, flat chroma, zero
// detail planes, a full face mask and empty skin and ghost masks.
struct StageInputs {
    int W = 32, H = 20;
    CMultiChannelImage y, yhf, uv, uvhf, uvPyr[16];
    CGrayImage half[8], refV, face, portrait, skin, ghost, uvPyr8[16];
    StageInputs() {
        y.Allocate(W, H, 1);
        yhf.Allocate(W, H, 1);
        uv.Allocate(W, H, 2);
        uvhf.Allocate(W, H, 2);
        refV.Allocate(W, H, 1);
        skin.Allocate(W, H, 1);
        ghost.Allocate(W, H, 1);
        face.Allocate(W, H, 1);
        portrait.Allocate(W, H, 1);
        // Only entries 0 and 1 of the exposure arrays are allocated and filled.
        for (int e = 0; e < 2; ++e) {
            half[e].Allocate(W, H, 1);
            uvPyr[e].Allocate(W, H, 2);
            uvPyr8[e].Allocate(W, H, 2);
        }
        for (int r = 0; r < H; ++r)
            for (int x = 0; x < W; ++x) {
                const int lv = 30 + x * 5;
                y.GetRow(r)[x] = (short)(lv * 64);
                yhf.GetRow(r)[x] = 0;
                for (int k = 0; k < 2; ++k) {
                    uv.GetRow(r)[2 * x + k] = (short)((120 + k * 10) * 64);
                    uvhf.GetRow(r)[2 * x + k] = 0;
                    for (int e = 0; e < 2; ++e) {
                        uvPyr[e].GetRow(r)[2 * x + k] = (short)((118 + k * 12) * 64);
                        // The 8-bit pyramid holds the same chroma levels as the 16-bit one,
                        // unscaled.
                        uvPyr8[e].GetRow(r)[2 * x + k] = (unsigned char)(118 + k * 12);
                    }
                }
                half[0].GetRow(r)[x] = half[1].GetRow(r)[x] = refV.GetRow(r)[x] = (unsigned char)lv;
                skin.GetRow(r)[x] = ghost.GetRow(r)[x] = 0;
                face.GetRow(r)[x] = 255;
                // The portrait mask is 0 on the left 16 columns and 128 on the right 16.
                portrait.GetRow(r)[x] = (unsigned char)(x < W / 2 ? 0 : 128);
            }
    }
};

// These are the dumps expected from the colour pass; with dumps on, every one must be written.
const std::vector<std::string> kPasteDumps = {
    "Dump/PastedUV_LF_Clip.bmp",       "FusionDump/PastedUV_LF_Clip.bmp",       "Dump/PastedUV_LF_ToRGB_Clip.bmp",
    "Dump/PastedUV_LF_ToRGB_Half.bmp", "Dump/PastedUV_LF_V.bmp",                "Dump/PastedUV_LF_V_Half.bmp",
    "Dump/PastedUVHSV_LF.bmp",         "Dump/PastedUVHSV_LF_Portrait.bmp",      "Dump/PastedUVHSV_LF_PastePortrait.bmp",
    "Dump/PastedUVHSV_WithOutHF.bmp",  "Dump/PastedUVHSV_WithHF.bmp"};
const std::vector<std::string> kShiftDumps = {"Dump/YShifted_Before.bmp", "Dump/YShifted_After.bmp",
                                              "Dump/YShifted_Half.bmp", "Dump/YShifted_HalfShift128.bmp"};
const std::vector<std::string> kStretchDumps = {
    "Dump/DownScaledY.bmp",        "Dump/DownScaledY_HalfShift128.bmp", "UVDump/UVStretched_V_EV1_Before.bmp",
    "UVDump/UVStretched_U_EV0_Before.bmp", "UVDump/UVStretched_Y_EV1_Before.bmp", "UVDump/UVStretched_CH0_EV0.bmp",
    "UVDump/UVStretched_CH1_EV1.bmp", "Dump/UVStretched_EV0.bmp", "Dump/UVStretched_EV1.bmp"};

TEST(StageDumps, WrittenOnlyWithTheDumpSwitch) {
    // Pass 0 has dumps off and must leave no listed file; pass 1 turns them on and needs every
    // listed file. Fresh inputs are built for each pass.
    for (int on = 0; on < 2; ++on) {
        SCOPED_TRACE(on);
        StageInputs in;
        // Colour pass, portrait branch with a face.
        PasteUVParams pp;
        // Both the pass switch and the statistics switch follow on, so no part of the stage may
        // write while off.
        pp.pass.bDebugDumpEnable = on;
        pp.stat.bDebugDumpEnable = on;
        pp.bContrastEnable = 0;
        ToneStretchLevels lv;
        CGrayImage py, puv;
        int32_t bestV[2] = {100, 150};
        const int32_t best[2] = {90, 140}, rect[4] = {4, 4, 20, 12};
        auto paste = [&] {
            PasteUV(pp, lv, nullptr, nullptr, in.y, in.yhf, in.uv, in.uvhf, in.half, in.refV, py, 1.0f, puv, 2, 0, 1,
                    best, bestV, rect, in.face, 100, 10, true, in.portrait, in.skin, 64);
        };
        EXPECT_EQ(DumpsOf(paste, kPasteDumps), on ? kPasteDumps : std::vector<std::string>());
        // Brightness shift, also when switched off by its thresholds.
        YShiftParams yp;
        yp.bDebugDumpEnable = on;
        yp.nYShiftThres[0] = yp.nYShiftThres[1] = 0;
        const int32_t z[2] = {0, 0};
        auto shift = [&] { YShift(yp, in.y, in.half, 0, 0, z, z); };
        EXPECT_EQ(DumpsOf(shift, kShiftDumps), on ? kShiftDumps : std::vector<std::string>());
        // Chroma stretch, 16-bit path at level 0.
        UVStretchParams sp;
        sp.bDebugDumpEnable = on;
        sp.nUVStretchYThres[0] = 10;
        sp.nUVStretchYThres[1] = 250;
        auto stretch = [&] {
            StretchUV(sp, in.y, in.half, in.uvPyr, nullptr, 2, 0, 0, 0, 0, in.skin, 0, in.ghost);
        };
        EXPECT_EQ(DumpsOf(stretch, kStretchDumps), on ? kStretchDumps : std::vector<std::string>());
        // 8-bit path: no per-channel chroma dumps, the colour dump still written.
        auto stretch8 = [&] {
            StretchUVByte(sp, in.y, in.half, in.uvPyr8, nullptr, 2, 0, 0, 0, 0, in.skin, 0, in.ghost);
        };
        // CH0_EV0 is written only by the 16-bit path; listing it here checks that the byte path
        // leaves it out while still writing the EV1 colour dump.
        const std::vector<std::string> byteDumps = {"UVDump/UVStretched_CH0_EV0.bmp", "Dump/UVStretched_EV1.bmp"};
        EXPECT_EQ(DumpsOf(stretch8, byteDumps), on ? std::vector<std::string>{"Dump/UVStretched_EV1.bmp"}
                                                   : std::vector<std::string>());
    }
}

}  // namespace
