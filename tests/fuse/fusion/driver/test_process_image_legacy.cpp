// The older fusion flow from start to end on a small synthetic bracket.
#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "fuse/api/MultiExposureHDRProcessFlow.h"
#include "fuse/core/ColorConvert.h"
#include "fuse/core/Yuv420Convert.h"
#include "fuse/fusion/LegacyFusionPyramid.h"

namespace {

using Flow = CMultiExposureHDRProcessFlowOpt;

// Scene radiance 0..1 with texture; exposure e scales it by 2^(e - 1) and clips at 255.
double Scene(int x, int y) { return 0.5 + 0.45 * std::sin(x * 0.11) * std::cos(y * 0.07) + 0.04 * ((x * 7 + y * 3) % 5 - 2); }

// Builds three 3-channel exposures of Scene, scaled by 0.5, 1 and 2. For example, s = 0.5 in
// channel 0 (factor 0.9) gives 255 x 0.5 x 0.5 x 0.9 = 57.375 -> 57 for exposure 0 and 229.5 ->
// 229 for exposure 2.
struct Bracket {
    CRGBYUVImage ex[3];
    int W, H;
    // A negative movingAt adds no object. Otherwise exposure 2 gets a 24 x 24 block at columns
    // movingAt..movingAt+23 and rows 24..47 with s = 0.05, which is 22 in channel 0.
    Bracket(int w, int h, int movingAt = -1) : W(w), H(h) {
        for (int e = 0; e < 3; ++e) {
            EXPECT_TRUE(ex[e].Allocate(w, h, 3));
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    double s = Scene(x, y);
                    // An object present only in exposure 2.
                    if (e == 2 && movingAt >= 0 && x >= movingAt && x < movingAt + 24 && y >= 24 && y < 48) s = 0.05;
                    // The channel factors 0.9, 0.95 and 1.0 keep the channels apart. Clamping to
                    // 0..255 before the cast stops the bright exposure from wrapping.
                    for (int c = 0; c < 3; ++c)
                        ex[e].GetRow(y)[3 * x + c] =
                            (uint8_t)std::min(255.0, std::max(0.0, 255.0 * s * std::pow(2.0, e - 1) * (0.9 + 0.05 * c)));
                }
        }
    }
};

// Copies only the crop rectangle of the luma plane, row by row through m_nYStride, so the length
// is crop width x crop height.
std::vector<int> YPlane(const CYUV420Image& f) {
    std::vector<int> r;
    for (int y = 0; y < f.m_nBottom - f.m_nTop; ++y)
        for (int x = 0; x < f.m_nRight - f.m_nLeft; ++x) r.push_back(f.m_pY[(size_t)(f.m_nTop + y) * f.m_nYStride + f.m_nLeft + x]);
    return r;
}

// Pearson correlation, which ignores offset and scale, so the radiance can be compared with 8-bit
// luma directly. If either input is constant, the division becomes 0/0 and yields NaN, which fails
// any > 0.9 check.
double Correlation(const std::vector<double>& a, const std::vector<int>& b) {
    double ma = 0, mb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        ma += a[i];
        mb += b[i];
    }
    ma /= a.size();
    mb /= b.size();
    double sab = 0, saa = 0, sbb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        sab += (a[i] - ma) * (b[i] - mb);
        saa += (a[i] - ma) * (a[i] - ma);
        sbb += (b[i] - mb) * (b[i] - mb);
    }
    return sab / std::sqrt(saa * sbb);
}

}  // namespace

// Each case sets one BGR pixel at x = 0 and a black pixel at x = 1. All-255 gives the threshold
// itself at 16 but 0 at 17, and a channel of 250 gives 0 at 16 but 11 at threshold 11.
TEST(ProcessImageLegacy, SaturationMaskWorkedValues) {
    struct Case {
        uint8_t b, g, r;
        int threshold, mask;
    };
    const Case cases[] = {{250, 255, 255, 16, 0}, {255, 255, 255, 16, 16}, {255, 250, 255, 11, 11},
                          {255, 255, 255, 17, 0}, {100, 255, 255, 0, 0},   {240, 240, 240, 1, 1}};
    for (const Case& c : cases) {
        CRGBYUVImage img;
        ASSERT_TRUE(img.Allocate(2, 1, 3));
        const uint8_t px[6] = {c.b, c.g, c.r, 0, 0, 0};
        std::copy(px, px + 6, img.GetRow(0));
        CGrayImage m;
        ASSERT_TRUE(BuildSaturationMaskLegacy(img, c.threshold, &m));
        EXPECT_EQ(m.GetRow(0)[0], c.mask) << (int)c.b << " threshold " << c.threshold;
        EXPECT_EQ(m.GetRow(0)[1], 0);
    }
}

// Without alignment and ghost handling the picture follows the scene; the ghost map stays cleared.
TEST(ProcessImageLegacy, FusesASyntheticBracket) {
    Bracket b(128, 96);
    std::unique_ptr<Flow> flow(new Flow);
    flow->nGlobalAlignEnable = 0;
    flow->bGhostProcessEnable = 0;
    flow->bDebugDumpEnable = 0;
    CYUV420Image out;
    ASSERT_TRUE(flow->ProcessImageLegacy(b.ex, &out, 3, 1));
    ASSERT_EQ(out.m_nRight - out.m_nLeft, 128);
    ASSERT_EQ(out.m_nBottom - out.m_nTop, 96);
    std::vector<double> scene;
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x) scene.push_back(Scene(x, y));
    // Clipping in the bright exposure still leaves the fused luma strongly correlated with the
    // scene.
    EXPECT_GT(Correlation(scene, YPlane(out)), 0.9);
    // The ghost map is allocated even with ghost processing off, and every entry must stay 0.
    ASSERT_NE(flow->m_LegacyGhostMap.m_pData, nullptr);
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x) ASSERT_EQ(flow->m_LegacyGhostMap.GetRow(y)[x], 0);
    EXPECT_GT(flow->m_nLegacyPyramidLevels, 1);
    // Teams of 1 and 4 give the same picture.
    std::vector<int> planes[2];
    // Ghost processing stays at its default here, with an object at column 60, and the same input
    // runs with one thread and then four.
    for (int t = 0; t < 2; ++t) {
        std::unique_ptr<Flow> f(new Flow);
        f->nGlobalAlignEnable = 0;
        f->bDebugDumpEnable = 0;
        Bracket bb(128, 96, 60);
        CYUV420Image o;
        // The thread setting is restored before the ASSERT, so a failure cannot leave later tests
        // on a changed team.
        const int old = omp_get_max_threads();
        omp_set_num_threads(t == 0 ? 1 : 4);
        const bool ok = f->ProcessImageLegacy(bb.ex, &o, 3, 1);
        omp_set_num_threads(old);
        ASSERT_TRUE(ok);
        planes[t] = YPlane(o);
        // Appends 48 rows of 128 bytes from the chroma plane, half the 96 luma rows for 4:2:0,
        // read from row 0 without a crop offset.
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 128; ++x) planes[t].push_back(o.m_pUV[(size_t)y * o.m_nUVStride + x]);
    }
    EXPECT_EQ(planes[0], planes[1]);
}

// With ghost handling on (an object present in one exposure) the clustering's written-back levels
// stay within the pyramid and the ratio table is the clustering's.
TEST(ProcessImageLegacy, GhostHandlingAndAlignmentRun) {
    Bracket b(128, 96, 60);
    std::unique_ptr<Flow> flow(new Flow);
    flow->nGlobalAlignEnable = 0;
    flow->bDebugDumpEnable = 0;
    CYUV420Image out;
    ASSERT_TRUE(flow->ProcessImageLegacy(b.ex, &out, 3, 1));
    EXPECT_EQ(out.m_nRight - out.m_nLeft, 128);
    // The deghost levels written back by the run must satisfy start <= max <= pyramid levels - 1.
    EXPECT_LE(flow->nMaxDeghostLevel, flow->m_nLegacyPyramidLevels - 1);
    EXPECT_LE(flow->nStartDeghostLevel, flow->nMaxDeghostLevel);
    // For a non-negative ratio, (16 x r) >> 4 is r itself.
    EXPECT_EQ(flow->m_nRatioTable[0][1], (16 * flow->nRatio[0]) >> 4);
    // With alignment on, the aligned (or, failing that, the reference) picture still follows the scene.
    Bracket still(128, 96);
    // Global alignment is left at its default in this flow.
    std::unique_ptr<Flow> aligned(new Flow);
    aligned->bDebugDumpEnable = 0;
    CYUV420Image out2;
    ASSERT_TRUE(aligned->ProcessImageLegacy(still.ex, &out2, 3, 1));
    std::vector<double> scene;
    for (int y = 0; y < 96; ++y)
        for (int x = 0; x < 128; ++x) scene.push_back(Scene(x, y));
    EXPECT_GT(Correlation(scene, YPlane(out2)), 0.9);
}

// The refused calls use count 0, reference 3 with count 3, count 9, width 127 and a null output.
// After all of them, out must still hold no luma plane.
TEST(ProcessImageLegacy, RefusesBadInput) {
    Bracket b(128, 96);
    CRGBYUVImage odd[2];
    ASSERT_TRUE(odd[0].Allocate(127, 96, 3));
    ASSERT_TRUE(odd[1].Allocate(127, 96, 3));
    std::unique_ptr<Flow> flow(new Flow);
    CYUV420Image out;
    EXPECT_FALSE(flow->ProcessImageLegacy(b.ex, &out, 0, 0));
    EXPECT_FALSE(flow->ProcessImageLegacy(b.ex, &out, 3, 3));
    EXPECT_FALSE(flow->ProcessImageLegacy(b.ex, &out, 9, 0));
    EXPECT_FALSE(flow->ProcessImageLegacy(odd, &out, 2, 0));
    EXPECT_FALSE(flow->ProcessImageLegacy(b.ex, nullptr, 3, 0));
    EXPECT_EQ(out.m_pY, nullptr);
}
