// Decomposition of the exposures, 16-bit path: reconstruction, worker, anchors, gains.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/GainLut.h"
#include "decomposition_arrays.h"
#include "fuse/fusion/Decomposition.h"
#include "fusion_test_util.h"

namespace {

using Frame16 = TestPlanes;

// The arrays of the 16-bit path.
struct Arrays16 : DecompositionStore {
    // These references rebind YLFTop and UVLFPyramid to the 16-bit arrays of the store, so the
    // tests read the short-sample top levels and low-frequency chroma under the same names as the
    // 8-bit path.
    CMultiChannelImage (&YLFTop)[8] = YLFTop16;
    CMultiChannelImage (&UVLFPyramid)[128] = UVLFPyramid16;
    DecompositionArraysShort View() { return View16(); }
    // LFY passes LabelWeight only when `labels` is set and turns `deghost` into 1 or 0, so a ghost
    // run and a plain run differ in nothing else.
    bool LFY(CGaussianPyramid2& k, const DecompositionParams& p, int L, int n, bool deghost, bool labels, int* top) {
        return DownScaleImageLFY(&k, p, YLFTop16, GhostLevelY, YHFPyramid, UVLFPyramid16, GhostLevelYLF,
                                 GhostLevelRGB, L, n, deghost ? 1 : 0, labels ? LabelWeight : nullptr, top);
    }
};


// Collapses bands from..to-1 onto `top` (level `to`), giving level `from`.
void Collapse(CGaussianPyramid2& k, const CMultiChannelImage& top, CMultiChannelImage* bands, int e, int from, int to,
              CMultiChannelImage* out) {
    // `out` starts as level `to`; each pass upsamples it by two and adds band l. With from 0 and
    // to 2, bands 1 and then 0 are added.
    ASSERT_TRUE(out->CopyFrom(top));
    for (int l = to - 1; l >= from; --l) {
        const CMultiChannelImage& band = bands[PyrIndex(l, e)];
        CMultiChannelImage up;
        ASSERT_TRUE(up.Allocate(2 * out->m_nWidth, 2 * out->m_nHeight, 1));
        ASSERT_TRUE(k.UpScaleShortImage2_opt(out->m_pData, up.m_pData, out->m_nWidth, out->m_nHeight, 1, false));
        CMultiChannelImage next;
        // The sum takes the band's size, so the extra row or column that upsampling an odd level
        // produces is dropped.
        ASSERT_TRUE(next.Allocate(band.m_nWidth, band.m_nHeight, 1));
        for (int y = 0; y < band.m_nHeight; ++y)
            for (int x = 0; x < band.m_nWidth; ++x) next.GetRow(y)[x] = (int16_t)(up.GetRow(y)[x] + band.GetRow(y)[x]);
        ASSERT_TRUE(out->CopyFrom(next));
    }
}

}  // namespace

// Samples of the 16-bit path carry a factor of 64, so collapsing the ghost level through the bands
// must give exactly 64 times the 8-bit half-size luma. The worker and the direct call fill the
// same arrays, and the padded and packed copies of one picture must then agree.
TEST(Decomposition16, ReconstructsExactlyTimes64AndWorkerAgrees) {
    CGaussianPyramid2 k;
    DecompositionParams p;
    p.bShadowDetailEnhanceEnable = 0;
    const int sizes[][2] = {{96, 64}, {90, 70}};
    for (auto& s : sizes) {
        Frame16 f0(s[0], s[1], 1, 6), f1(s[0], s[1], 1, 0);  // one picture, padded and packed planes
        Arrays16 A;
        f0.View(&A, 0);
        f1.View(&A, 1);
        const int L = 2;
        {
            DownHFWorker worker;
            ASSERT_TRUE(worker.Start(&k, p, A.View(), L, 2, true));
            ASSERT_TRUE(DownScaleImageHF(&k, p, A.View(), L, 2));
            // The worker is joined inside this block, so every check below runs only after both
            // calls have finished.
            ASSERT_TRUE(worker.Join());
        }
        EXPECT_TRUE(SameImage(A.HalfSizeY[0], A.HalfSizeY[1]));
        EXPECT_TRUE(SameImage(A.GhostLevelYLF[0], A.GhostLevelYLF[1]));
        for (int l = 0; l <= L; ++l) EXPECT_TRUE(SameImage(A.YHFPyramid[PyrIndex(l, 0)], A.YHFPyramid[PyrIndex(l, 1)]));
        for (int l = 0; l < L; ++l) EXPECT_TRUE(SameImage(A.UVHFPyramid[PyrIndex(l, 0)], A.UVHFPyramid[PyrIndex(l, 1)]));
        for (int e = 0; e < 2; ++e) {
            CMultiChannelImage lvl0;
            Collapse(k, A.GhostLevelYLF[e], A.YHFPyramid, e, 0, L, &lvl0);
            for (int y = 0; y < lvl0.m_nHeight; ++y)
                for (int x = 0; x < lvl0.m_nWidth; ++x)
                    ASSERT_EQ(lvl0.GetRow(y)[x], 64 * A.HalfSizeY[e].GetRow(y)[x]) << x << "," << y;
            // The byte ghost level is the 16-bit sample divided by 64; for example, 6400 gives
            // 100.
            EXPECT_EQ(A.GhostLevelY[e].GetRow(0)[0], A.GhostLevelYLF[e].GetRow(0)[0] / 64);
        }
        int top = -1;
        // After LFY, collapsing bands L to top - 1 onto YLFTop must give back GhostLevelYLF
        // exactly.
        ASSERT_TRUE(A.LFY(k, p, L, 2, false, false, &top));
        for (int e = 0; e < 2; ++e) {
            CMultiChannelImage lvlL;
            Collapse(k, A.YLFTop[e], A.YHFPyramid, e, L, top, &lvlL);
            EXPECT_TRUE(SameImage(lvlL, A.GhostLevelYLF[e]));
        }
    }
}

// Each case sets the label weights of both exposures at ghost pixel (2, 1) and names the exposure
// expected to act as the anchor. With no anchor, the top levels must equal those of a run without
// ghosts.
TEST(Decomposition16, AnchorRulesOfTheLowFrequencyCompletion) {
    CGaussianPyramid2 k;
    DecompositionParams p;
    struct Case {
        int v0, v1;
        int anchor;  // -1: no anchor
    } cases[] = {{100, 200, 0}, {100, 155, 0}, {155, 100, 0}, {20, 100, 1}, {0, 255, -1}, {255, 255, -1}};
    for (const Case& c : cases) {
        Frame16 f0(64, 48, 3, 0), f1(64, 48, 4, 0);
        Arrays16 A;
        f0.View(&A, 0);
        f1.View(&A, 1);
        ASSERT_TRUE(DownScaleImageHF(&k, p, A.View(), 2, 2));
        ASSERT_TRUE(DownScaleImageHFLast(&k, p, A.View(), 2, 2));
        const int gw = A.GhostLevelRGB[0].m_nWidth, gh = A.GhostLevelRGB[0].m_nHeight;
        for (int e = 0; e < 2; ++e) {
            ASSERT_TRUE(A.LabelWeight[e].Allocate(gw, gh, 1));
            memset(A.LabelWeight[e].m_pData, 0, (size_t)gw * gh);
        }
        A.LabelWeight[0].GetRow(1)[2] = (uint8_t)c.v0;
        A.LabelWeight[1].GetRow(1)[2] = (uint8_t)c.v1;
        CMultiChannelImage before[2];
        CGrayImage ghostY[2];
        for (int e = 0; e < 2; ++e) ASSERT_TRUE(before[e].CopyFrom(A.GhostLevelYLF[e]));
        // What the RGB to YUV round trip gives back at the pixel (computed by a run without ghosts).
        Arrays16 B;
        f0.View(&B, 0);
        f1.View(&B, 1);
        ASSERT_TRUE(DownScaleImageHF(&k, p, B.View(), 2, 2));
        ASSERT_TRUE(DownScaleImageHFLast(&k, p, B.View(), 2, 2));
        int top;
        ASSERT_TRUE(B.LFY(k, p, 2, 2, false, false, &top));
        ASSERT_TRUE(A.LFY(k, p, 2, 2, true, true, &top));
        // Offset 6 of row 1 is pixel 2 (three bytes a pixel); channel 0 is compared with luma and
        // channel 1 with chroma.
        const uint8_t* y0 = B.GhostLevelRGB[0].GetRow(1) + 6;
        const uint8_t* y1 = B.GhostLevelRGB[1].GetRow(1) + 6;
        if (c.anchor < 0) {
            for (int e = 0; e < 2; ++e) EXPECT_TRUE(SameImage(A.YLFTop[e], B.YLFTop[e]));
            continue;
        }
        const int other = 1 - c.anchor;
        const uint8_t* ya = c.anchor == 0 ? y0 : y1;
        const uint8_t* yo = c.anchor == 0 ? y1 : y0;
        EXPECT_EQ(A.GhostLevelY[other].GetRow(1)[2], yo[0]);
        EXPECT_EQ(A.UVLFPyramid[PyrIndex(2, other)].GetRow(1)[4], yo[1] * 64);
        // The rewritten sample feeds the continued pyramid: level L is recovered from YLFTop.
        CMultiChannelImage lvlL;
        Collapse(k, A.YLFTop[other], A.YHFPyramid, other, 2, top, &lvlL);
        // Level L of the other exposure at the pixel becomes the anchor's 16-bit value plus 64
        // times the byte-luma difference; for example, 6400 with yo 110 and ya 100 gives 7040.
        EXPECT_EQ(lvlL.GetRow(1)[2], (int16_t)(before[c.anchor].GetRow(1)[2] + 64 * (yo[0] - ya[0])));
        EXPECT_EQ(lvlL.GetRow(1)[3], before[other].GetRow(1)[3]);  // pixels without an anchor keep theirs
    }
}

// Deghosting with no label weights must leave the top level, the byte ghost level and the top
// index the same as a plain run.
TEST(Decomposition16, MissingLabelWeightsLeaveLevelLUnchanged) {
    CGaussianPyramid2 k;
    DecompositionParams p;
    Frame16 f0(64, 48, 5, 0), f1(64, 48, 6, 0);
    Arrays16 A, B;
    f0.View(&A, 0);
    f1.View(&A, 1);
    f0.View(&B, 0);
    f1.View(&B, 1);
    for (Arrays16* X : {&A, &B}) {
        ASSERT_TRUE(DownScaleImageHF(&k, p, X->View(), 2, 2));
        ASSERT_TRUE(DownScaleImageHFLast(&k, p, X->View(), 2, 2));
    }
    int ta, tb;
    ASSERT_TRUE(A.LFY(k, p, 2, 2, true, false, &ta));
    ASSERT_TRUE(B.LFY(k, p, 2, 2, false, false, &tb));
    EXPECT_EQ(ta, tb);
    for (int e = 0; e < 2; ++e) {
        EXPECT_TRUE(SameImage(A.YLFTop[e], B.YLFTop[e]));
        EXPECT_TRUE(SameImage(A.GhostLevelY[e], B.GhostLevelY[e]));
    }
}

TEST(Decomposition16, ShadowGainRoundingAndDarkestAreaGains) {
    // Darkest areas (table entry 32): levels 1..4 with k 12, 8, 4, 2 get 28, 24, 20, 18.
    const int k[4] = {12, 8, 4, 2}, want[4] = {28, 24, 20, 18};
    // These values follow 16 + ((G - 16) * k >> 4): for G 32 and k 12 that is 16 + 192 / 16 = 28.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(LevelGain(32, k[i]), want[i]);
    EXPECT_EQ(LevelGain(31, -8), 8);  // 15 x -8 = -120, >> 4 = -8
    // -100 with G 31: -3100 / 16 = -193 toward zero; -7 with G 20: -140 / 16 = -8.
    CMultiChannelImage img, guide;
    ASSERT_TRUE(img.Allocate(2, 1, 1));
    ASSERT_TRUE(guide.Allocate(2, 1, 1));
    img.m_pData[0] = -100;
    img.m_pData[1] = -7;
    guide.m_pData[0] = 0;      // entry 0
    guide.m_pData[1] = 64;     // entry 1
    std::vector<int32_t> table(512, 16);
    table[0] = 31;
    table[1] = 20;
    // Guide 0 picks entry 0 and guide 64 picks entry 1, so the entry is the guide divided by the
    // last argument. The other entries are 16, the value that leaves a sample unchanged.
    ScaleByLUT(&img, &guide, 16, table.data(), 512, 1, 64);
    EXPECT_EQ(img.m_pData[0], -193);
    EXPECT_EQ(img.m_pData[1], -8);
    // The default table: entries up to 16 give 32, from 112 on 16.
    DecompositionParams p;
    int32_t lut[512];
    // The expected entries fall by one every 8 entries, from 32 at entry 16 to 16 at entry 112;
    // for example, entry 24 is 31 and entry 104 is 17.
    BuildShadowDetailGainLUT(p, lut);
    EXPECT_EQ(lut[16], 32);
    EXPECT_EQ(lut[24], 31);
    EXPECT_EQ(lut[104], 17);
    EXPECT_EQ(lut[112], 16);
    EXPECT_EQ(lut[511], 16);
}

// The stage dumps are written only with the debug switch, and the decomposition writes the same
// images with and without it.
TEST(Decomposition16, DumpsOnlyWithTheDebugSwitch) {
    CGaussianPyramid2 k;
    std::vector<std::string> files[2];
    std::vector<int> hf[2];
    for (int dump = 0; dump < 2; ++dump) {
        DecompositionParams p;
        p.bDebugDumpEnable = dump;
        Frame16 f0(64, 48, 3, 0), f1(64, 48, 4, 0);
        Arrays16 A;
        f0.View(&A, 0);
        f1.View(&A, 1);
        int top = -1;
        // FilesWrittenBy collects the paths written while the lambda runs. An ASSERT inside the
        // lambda returns only from the lambda.
        files[dump] = FilesWrittenBy([&] {
            ASSERT_TRUE(DownScaleImageHF(&k, p, A.View(), 2, 2));
            ASSERT_TRUE(DownScaleImageHFLast(&k, p, A.View(), 2, 2));
            ASSERT_TRUE(A.LFY(k, p, 2, 2, false, false, &top));
        });
        // The level-0 band of exposure 1 is kept from both runs, to show that dumping does not
        // change the output.
        hf[dump] = Samples(A.YHFPyramid[PyrIndex(0, 1)]);
    }
    EXPECT_TRUE(files[0].empty());
    EXPECT_EQ(hf[0], hf[1]);
    for (const char* f : {"Dump/YH_Downscaled_0_Down_opt.bmp", "Dump/YH_Downscaled_1_Origin_opt.bmp",
                          "Dump/YH_Downscaled_0_UpScale_opt.bmp", "Dump/YH_Downscaled_1_SubEdge_opt.bmp",
                          "FusionDump/Y_LF_lv1_ev1_UpScaled_opt.bmp", "FusionDump/Y_HF_lv2_ev0_opt.bmp",
                          "FusionDump/UV_LF_CH1_lv2_ev1_opt.bmp", "FusionDump/UV_HF_CH0_lv1_ev0_opt.bmp",
                          "Dump/Aligned_1_DownScaled_opt.bmp", "FusionDump/Aligned_0_DownScaled_opt.bmp",
                          "Dump/DownScaled_1_Lv2_opt.bmp", "FusionDump/Y_LF_lv3_ev1_opt.bmp"})
        EXPECT_NE(std::find(files[1].begin(), files[1].end(), f), files[1].end()) << f;
}

// The sample-convention row loops: worked values of the byte conversion and the chroma rows of a
// frame with an odd height and a region offset.
TEST(Decomposition16, SampleRowLoops) {
    CMultiChannelImage lv;
    ASSERT_TRUE(lv.Allocate(4, 1, 1));
    // Expected bytes: 16320 / 64 gives 255, 63 gives 0 and 6400 gives 100.
    const int16_t v[4] = {16320, 63, -64, 6400};
    std::copy(v, v + 4, lv.GetRow(0));
    CGrayImage b;
    ASSERT_TRUE(b.Allocate(4, 1, 1));
    ShortLevelToByteRows(lv, &b);
    EXPECT_EQ(std::vector<int>(b.GetRow(0), b.GetRow(0) + 4), (std::vector<int>{255, 0, 255, 100}));

    CGrayImage half;
    ASSERT_TRUE(half.Allocate(3, 2, 1));
    for (int i = 0; i < 6; ++i) half.m_pData[i] = (uint8_t)(40 * i + 3);
    CMultiChannelImage s;
    ASSERT_TRUE(s.Allocate(3, 2, 1));
    // Only the 3 x 2 samples that the half-size image covers are written, each times 64; for
    // example, 43 gives 2752.
    ExtendByteToShortRows(half, &s, 7, 5);  // frame 7 x 5: rows 0..1, columns 0..2
    for (int i = 0; i < 6; ++i) EXPECT_EQ(s.m_pData[i], (40 * i + 3) * 64);

    CYUV420Image f;
    ASSERT_TRUE(f.AllocateSemiPlanar(8, 6));
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 8; ++x) f.m_pUV[(size_t)y * f.m_nUVStride + x] = (uint8_t)(16 * y + x);
    // Region 4 x 3 at (2, 2): chroma rows read 1, 1 + min(2, 2) / 2 = 2.
    f.m_nLeft = 2;
    f.m_nTop = 2;
    f.m_nRight = 6;
    f.m_nBottom = 5;
    // The height is the region's 3 rows from top 2. Chroma starts at row 2 / 2 = 1 and at byte
    // offset 2 from the left edge, so the first expected value is (16 + 2) * 64 = 1152.
    f.m_nHeight = 3;
    CMultiChannelImage uv;
    ASSERT_TRUE(uv.Allocate(2, 2, 2));
    ExtendUVToShortRows(f, &uv, 4, 3);
    for (int j = 0; j < 2; ++j)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(uv.GetRow(j)[x], (16 * (1 + j) + 2 + x) * 64) << j << " " << x;
}
