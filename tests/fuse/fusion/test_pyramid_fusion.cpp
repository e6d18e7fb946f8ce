// Luma and chroma pyramid fusion: exact reconstruction of identical exposures, a single chosen
// exposure, a float Laplacian fusion written with OpenCV, flat chroma through extended levels, level
// clamping and refused input.
#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

#include "fuse/fusion/PyramidFusion.h"
#include "fuse/pyramid/FlowImageOps.h"
#include "fusion_test_util.h"

namespace {

// A smooth picture with texture, values in 0..255 (times `unit`), `dim` channels.
int Picture(int x, int y, int c, uint32_t seed) {
    // A sine–cosine wave plus a sawtooth of period 23. The seed shifts both the phase and the
    // sawtooth, and the sum is clamped to 0..255.
    const double v = 128 + 90 * std::sin(x * 0.031 + seed) * std::cos(y * 0.027 + c) + ((x * 7 + y * 13 + seed) % 23);
    return std::max(0, std::min(255, (int)v));
}

// The pyramid arrays of the fusion, filled with the test's own decomposition: LF[l + 1] = halved
// LF[l] (5-tap, odd sizes extended), HF[l] = LF[l] - doubled LF[l + 1] (binomial, top-left part).
struct Pyramids {
    // Levels are stored at [level · 8 + exposure], which allows up to eight exposures and sixteen
    // levels. YLFTop holds one top low-frequency level per exposure.
    CMultiChannelImage LF[16 * 8], HF[16 * 8], YLFTop[8];
    CGrayImage LF8[16 * 8], YLFTop8[8];
    // WP[l] holds the weights of level l, with one channel per exposure.
    CByteImage WP[16];
    CGaussianPyramid2 k;
    // n is the exposure count, and Weights uses it as the weight channel count.
    int n = 0, L = 0;

    // The detail covers the size of `a`. A doubled level that is larger than `a`, as happens after
    // an odd size, is read only in its top-left part.
    static void Subtract(const CMultiChannelImage& a, const CMultiChannelImage& up, CMultiChannelImage* hf) {
        const int w = a.m_nWidth, h = a.m_nHeight, d = a.m_nDim;
        FillShort(hf, w, h, d, [&](int x, int y, int c) { return Sample(a, x, y, c) - Sample(up, x, y, c); });
    }
    // 16-bit levels of exposure e from its level 0 (values times `unit`).
    void Build16(int e, int levels, const std::function<int(int, int, int)>& f, int w, int h, int dim, int unit) {
        // With unit 64 each 8-bit picture value sits in 1/64 steps of the 16-bit range.
        FillShort(&LF[e], w, h, dim, [&](int x, int y, int c) { return f(x, y, c) * unit; });
        for (int l = 0; l < levels; ++l) {
            // Halving, doubling back and subtracting makes LF[l] equal to the doubled LF[l + 1]
            // plus HF[l] exactly, by construction. This is why identical exposures must
            // reconstruct bit for bit.
            ASSERT_TRUE(DownScaleShortLegacy(&k, LF[l * 8 + e], &LF[(l + 1) * 8 + e], false, true));
            CMultiChannelImage up;
            ASSERT_TRUE(UpScaleShortImage2x(&k, LF[(l + 1) * 8 + e], &up, false));
            Subtract(LF[l * 8 + e], up, &HF[l * 8 + e]);
        }
        // The fusion gets the top level only; the lower low-frequency levels stay in LF for the
        // test's own checks.
        YLFTop[e].CopyFrom(LF[levels * 8 + e]);
    }
    // 8-bit levels; the detail is taken against the 16-bit doubling of the 8-bit level above.
    // binomial false: the detail is taken against the bilinear doubling (3:1, truncated).
    void Build8(int e, int levels, const std::function<int(int, int, int)>& f, int w, int h, int dim,
                bool binomial = true) {
        FillByte(&LF8[e], w, h, dim, f);
        for (int l = 0; l < levels; ++l) {
            ASSERT_TRUE(DownScaleImage2x(&k, LF8[l * 8 + e], &LF8[(l + 1) * 8 + e], false, true));
            const CGrayImage& above = LF8[(l + 1) * 8 + e];
            CMultiChannelImage a16, up, cur;
            // The 8-bit level above is widened to 16 bits without scaling, so this detail is in
            // whole 8-bit units.
            FillShort(&a16, above.m_nWidth, above.m_nHeight, dim, [&](int x, int y, int c) { return Sample(above, x, y, c); });
            // The kernel here must match the one the fusion uses under the same switch, or
            // reconstruction is no longer exact.
            if (binomial)
                ASSERT_TRUE(UpScaleShortImage2x(&k, a16, &up, false));
            else
                ASSERT_TRUE(UpScaleShortLegacy(&k, a16, &up, false, false));
            const CGrayImage& lv = LF8[l * 8 + e];
            FillShort(&cur, lv.m_nWidth, lv.m_nHeight, dim, [&](int x, int y, int c) { return Sample(lv, x, y, c); });
            Subtract(cur, up, &HF[l * 8 + e]);
        }
        CopyGrayImage(&YLFTop8[e], LF8[levels * 8 + e]);
        // Only single-channel builds keep their real top. Multi-channel builds get a 1 × 1 zero
        // image instead.
        if (dim != 1) FillByte(&YLFTop8[e], 1, 1, 1, [](int, int, int) { return 0; });
    }
    // Weights of every level 0..levels at the level sizes of exposure 0, n channels.
    void Weights(int levels, const std::function<int(int, int, int, int)>& f, bool byteSizes = false) {
        for (int l = 0; l <= levels; ++l) {
            // Sizes come from whichever pyramid the test built: the 8-bit one when byteSizes is
            // set, otherwise the 16-bit one.
            const int w = byteSizes ? LF8[l * 8].m_nWidth : LF[l * 8].m_nWidth;
            const int h = byteSizes ? LF8[l * 8].m_nHeight : LF[l * 8].m_nHeight;
            FillByte(&WP[l], w, h, n, [&](int x, int y, int c) { return f(l, x, y, c); });
        }
    }
};

// FusedYLF + FusedYHF0 over level 0.
std::vector<int> Reconstruct(const CMultiChannelImage& lf, const CMultiChannelImage& hf) {
    // Sums low frequency and detail over the detail's size and truncates to int16, like a 16-bit
    // store. A wider low-frequency image, such as 1002 columns against 1001, is read only in its
    // left part.
    std::vector<int> r;
    for (int y = 0; y < hf.m_nHeight; ++y)
        for (int x = 0; x < hf.m_nWidth; ++x) r.push_back((int16_t)(Sample(lf, x, y, 0) + Sample(hf, x, y, 0)));
    return r;
}

TEST(PyramidFusionY, IdenticalExposuresReconstructLevelZeroBothPaths) {
    // The odd width 1001 halves to 501, and 501 doubles to 1002. So the fused low frequency is one
    // column wider than the level-0 detail.
    const int W = 1001, H = 750, L = 3;
    for (int path = 0; path < 2; ++path) {
        Pyramids p;
        p.n = 3;
        for (int e = 0; e < 3; ++e) {
            if (path == 0)
                p.Build16(e, L, [](int x, int y, int c) { return Picture(x, y, c, 1); }, W, H, 1, 64);
            else
                p.Build8(e, L, [](int x, int y, int c) { return Picture(x, y, c, 1); }, W, H, 1);
        }
        std::mt19937 rng(3);
        // Random weights of 1..200 per level and exposure never sum to zero. Because the exposures
        // are identical, any mix of weights must reproduce them.
        p.Weights(L, [&](int, int, int, int) { return 1 + (int)(rng() % 200); }, path == 1);
        CMultiChannelImage ylf, yhf;
        PyramidFusionParams prm;
        const bool ok = path == 0 ? PyramidFusionY(&p.k, prm, p.YLFTop, p.HF, L, p.WP, &ylf, &yhf)
                                  : PyramidFusionYByte(&p.k, prm, p.YLFTop8, p.HF, L, p.WP, &ylf, &yhf);
        ASSERT_TRUE(ok);
        EXPECT_EQ(ylf.m_nWidth, 1002);
        EXPECT_EQ(ylf.m_nHeight, 750);
        EXPECT_EQ(yhf.m_nWidth, 1001);
        EXPECT_EQ(yhf.m_nHeight, 750);
        // Every exposure has the same detail, and a rounded weighted mean of equal values is that
        // value. So the fused detail is HF[0] exactly.
        EXPECT_EQ(Level(yhf), Level(p.HF[0])) << path;
        std::vector<int> lf0;
        if (path == 0) {
            lf0 = Level(p.LF[0]);
        } else {
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x) lf0.push_back(Sample(p.LF8[0], x, y, 0));
        }
        EXPECT_TRUE(Reconstruct(ylf, yhf) == lf0) << "path " << path;
    }
}

// The older 8-bit walks on a full low-frequency pyramid: identical exposures give level 0 back bit for
// bit with the kernel the switches choose (the test's detail is taken against the same kernel); with
// the binomial kernel and different exposures they equal the render path's walk; the threshold walk
// needs equal sizes above T.
TEST(PyramidFusionYByteLegacy, ReconstructsLevelZeroAndMatchesTheRenderWalk) {
    struct Case {
        // pyramidFilter selects the kernel, both for the test's own detail in Build8 and for
        // prm.bPyramidFilter, so the two always agree.
        int W, H, L, pyramidFilter, T;  // T -1: PyramidFusionYByteLegacy
        bool ok;
    };
    const Case cases[] = {
        {1001, 750, 3, 0, -1, true}, {1001, 750, 3, 1, -1, true}, {1001, 750, 3, 0, 2, true},
        {1001, 750, 3, 0, 1, true},   // level 2 of 251 columns doubles to 252: its top-left part is used
        {256, 128, 4, 0, 0, true},    {256, 128, 4, 1, 0, true},  {97, 61, 2, 0, 3, true},
    };
    for (const Case& c : cases) {
        Pyramids p;
        p.n = 3;
        for (int e = 0; e < 3; ++e)
            p.Build8(e, c.L, [](int x, int y, int ch) { return Picture(x, y, ch, 5); }, c.W, c.H, 1, c.pyramidFilter != 0);
        std::mt19937 rng(11);
        p.Weights(c.L, [&](int, int, int, int) { return (int)(rng() % 129); }, true);
        PyramidFusionParams prm;
        prm.bPyramidFilter = c.pyramidFilter;
        CMultiChannelImage ylf, yhf;
        // A negative T selects the legacy walk. Any other T selects the threshold walk with that
        // threshold.
        const bool ok = c.T < 0 ? PyramidFusionYByteLegacy(&p.k, prm, p.LF8, p.HF, c.L, p.WP, &ylf, &yhf)
                                : PyramidFusionYByteThreshold(&p.k, prm, p.LF8, p.HF, c.T, c.L, p.WP, &ylf, &yhf);
        ASSERT_EQ(ok, c.ok) << c.W << "x" << c.H << " T " << c.T;
        if (!ok) continue;
        std::vector<int> lf0;
        for (int y = 0; y < c.H; ++y)
            for (int x = 0; x < c.W; ++x) lf0.push_back(Sample(p.LF8[0], x, y, 0));
        EXPECT_TRUE(Reconstruct(ylf, yhf) == lf0) << c.W << "x" << c.H << " filter " << c.pyramidFilter;
    }
    // Different exposures, binomial kernel without carry: the render path's walk, bit for bit, teams 1 and 4.
    Pyramids p;
    p.n = 3;
    const int L = 3;
    // Each exposure uses its own seed, so the three pyramids differ.
    for (int e = 0; e < 3; ++e) p.Build8(e, L, [e](int x, int y, int c) { return Picture(x, y, c, 20 + 9 * e); }, 203, 117, 1);
    std::mt19937 rng(5);
    p.Weights(L, [&](int, int, int, int) { return (int)(rng() % 129); }, true);
    PyramidFusionParams prm;
    CMultiChannelImage a, ah, b1, bh1, b4, bh4, c4, ch4;
    // The render path gets only the tops, while the legacy and threshold walks get the full 8-bit
    // low-frequency pyramid.
    ASSERT_TRUE(PyramidFusionYByte(&p.k, prm, p.YLFTop8, p.HF, L, p.WP, &a, &ah));
    prm.bPyramidFilter = 1;
    WithTeam(1, [&] { ASSERT_TRUE(PyramidFusionYByteLegacy(&p.k, prm, p.LF8, p.HF, L, p.WP, &b1, &bh1)); });
    WithTeam(4, [&] { ASSERT_TRUE(PyramidFusionYByteLegacy(&p.k, prm, p.LF8, p.HF, L, p.WP, &b4, &bh4)); });
    WithTeam(4, [&] { ASSERT_TRUE(PyramidFusionYByteThreshold(&p.k, prm, p.LF8, p.HF, 2, L, p.WP, &c4, &ch4)); });
    // With bPyramidFilter 1, the legacy walk at team sizes 1 and 4 and the threshold walk at T = 2
    // all equal the render path.
    EXPECT_EQ(Samples(a), Samples(b1));
    EXPECT_EQ(Samples(ah), Samples(bh1));
    EXPECT_EQ(Samples(b1), Samples(b4));
    EXPECT_EQ(Samples(bh1), Samples(bh4));
    EXPECT_EQ(Samples(b1), Samples(c4));
    EXPECT_EQ(Samples(bh1), Samples(ch4));
}

TEST(PyramidFusionYByteLegacy, RefusalsAndDumps) {
    Pyramids p;
    p.n = 2;
    const int L = 2;
    for (int e = 0; e < 2; ++e) p.Build8(e, L, [e](int x, int y, int c) { return Picture(x, y, c, e); }, 64, 32, 1);
    p.Weights(L, [](int, int, int, int c) { return 64 + c; }, true);
    PyramidFusionParams prm;
    CMultiChannelImage ylf, yhf;
    EXPECT_FALSE(PyramidFusionYByteLegacy(&p.k, prm, p.LF8, p.HF, 0, p.WP, &ylf, &yhf));
    EXPECT_FALSE(PyramidFusionYByteLegacy(&p.k, prm, nullptr, p.HF, L, p.WP, &ylf, &yhf));
    EXPECT_FALSE(PyramidFusionYByteThreshold(&p.k, prm, p.LF8, p.HF, -1, L, p.WP, &ylf, &yhf));
    EXPECT_FALSE(PyramidFusionYByteThreshold(&p.k, prm, p.LF8, p.HF, 16, L, p.WP, &ylf, &yhf));
    EXPECT_EQ(ylf.m_pData, nullptr);
    EXPECT_EQ(yhf.m_pData, nullptr);
    // With dumps switched off, no file is written.
    EXPECT_TRUE(FilesWrittenBy([&] { PyramidFusionYByteLegacy(&p.k, prm, p.LF8, p.HF, L, p.WP, &ylf, &yhf); }).empty());
    prm.bDebugDumpEnable = 1;
    // Threshold 1: the per-exposure low frequency is dumped for levels 1 and 2 only.
    const std::vector<std::string> files =
        FilesWrittenBy([&] { ASSERT_TRUE(PyramidFusionYByteThreshold(&p.k, prm, p.LF8, p.HF, 1, L, p.WP, &ylf, &yhf)); });
    auto has = [&](const std::string& f) { return std::find(files.begin(), files.end(), f) != files.end(); };
    // Threshold 1 dumps the per-exposure low frequency from level 1 up. Detail, fused, half-size
    // and weight dumps still appear.
    for (const char* f : {"FusionDump/Y_LF_lv2_ev0_opt.bmp", "FusionDump/Y_LF_lv1_ev1_opt.bmp", "FusionDump/Y_HF_lv1_ev0_opt.bmp",
                          "FusionDump/Y_Fusion_HF_lv1_opt.bmp", "FusionDump/Y_Fusion_lv0_Half_opt.bmp",
                          "FusionDump/Weight_lv0_ev1_opt.bmp"})
        EXPECT_TRUE(has(f)) << f;
    EXPECT_FALSE(has("FusionDump/Y_LF_lv0_ev0_opt.bmp"));
}

TEST(PyramidFusionY, OneExposureAtFullWeightIsReproducedAndTeamsAgree) {
    const int W = 203, H = 117, L = 4;
    Pyramids p;
    p.n = 3;
    // Each exposure uses its own seed. HF[1] and LF[1] are level 0 of exposure 1, the only
    // exposure with weight.
    for (int e = 0; e < 3; ++e) p.Build16(e, L, [e](int x, int y, int c) { return Picture(x, y, c, 10 + e * 7); }, W, H, 1, 64);
    // Exposure 1 has weight 128 at every level and the others have 0, so the fusion must return
    // exposure 1 alone.
    p.Weights(L, [](int, int, int, int c) { return c == 1 ? 128 : 0; });
    CMultiChannelImage ylf1, yhf1, ylf4, yhf4, ylfd, yhfd;
    PyramidFusionParams prm;
    WithTeam(1, [&] { ASSERT_TRUE(PyramidFusionY(&p.k, prm, p.YLFTop, p.HF, L, p.WP, &ylf1, &yhf1)); });
    WithTeam(4, [&] { ASSERT_TRUE(PyramidFusionY(&p.k, prm, p.YLFTop, p.HF, L, p.WP, &ylf4, &yhf4)); });
    EXPECT_EQ(Level(yhf1), Level(p.HF[1]));
    EXPECT_TRUE(Reconstruct(ylf1, yhf1) == Level(p.LF[1]));
    EXPECT_EQ(Level(ylf1), Level(ylf4));
    EXPECT_EQ(Level(yhf1), Level(yhf4));
    // The dithered doubling only carries remainders: within one unit per level of the plain walk.
    prm.bUpScaleImageDither = 1;
    ASSERT_TRUE(PyramidFusionY(&p.k, prm, p.YLFTop, p.HF, L, p.WP, &ylfd, &yhfd));
    EXPECT_EQ(Level(yhfd), Level(p.HF[1]));
    const std::vector<int> a = Reconstruct(ylfd, yhfd), b = Level(p.LF[1]);
    // The bound L allows one unit per level, which is 4 here.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_LE(std::abs(a[i] - b[i]), L) << i;
}

TEST(PyramidFusionY, TopLevelOneDoublesTheFusedTop) {
    Pyramids p;
    p.n = 2;
    for (int e = 0; e < 2; ++e) p.Build16(e, 1, [e](int x, int y, int c) { return Picture(x, y, c, 4 + e); }, 21, 13, 1, 64);
    // Exposure 0 gets x % 5, which reaches 0, and exposure 1 always gets 3. So no pixel's weights
    // sum to zero.
    p.Weights(1, [](int, int x, int, int c) { return c == 0 ? x % 5 : 3; });
    CMultiChannelImage ylf, yhf, top, hf0, doubled;
    ASSERT_TRUE(PyramidFusionY(&p.k, PyramidFusionParams(), p.YLFTop, p.HF, 1, p.WP, &ylf, &yhf));
    // With a single level the result must equal fusing the tops with level-1 weights, doubling
    // that, and fusing level-0 detail with level-0 weights.
    ASSERT_TRUE(FusionImageYpyramid(p.YLFTop, p.WP[1], &top));
    ASSERT_TRUE(FuseWeightedLevel(p.HF, p.WP[0], &hf0));
    ASSERT_TRUE(UpScaleShortImage2x(&p.k, top, &doubled, false));
    EXPECT_EQ(Level(ylf), Level(doubled));
    EXPECT_EQ(Level(yhf), Level(hf0));
}

// Float Laplacian fusion with cv::pyrDown / cv::pyrUp on the same exposures and weights.
TEST(PyramidFusionY, CloseToAFloatLaplacianFusionInTheInterior) {
    const int W = 160, H = 120, L = 3, n = 3;
    Pyramids p;
    p.n = n;
    for (int e = 0; e < n; ++e) p.Build16(e, L, [e](int x, int y, int c) { return Picture(x, y, c, 20 + 9 * e); }, W, H, 1, 64);
    // Weights of 5..41 vary with level, position and exposure and are never zero.
    p.Weights(L, [](int l, int x, int y, int c) { return (int)(5 + ((x * (c + 1) + y * (3 - c) + l * 11) % 37)); });
    CMultiChannelImage ylf, yhf;
    ASSERT_TRUE(PyramidFusionY(&p.k, PyramidFusionParams(), p.YLFTop, p.HF, L, p.WP, &ylf, &yhf));
    const std::vector<int> ours = Reconstruct(ylf, yhf);

    std::vector<std::vector<cv::Mat>> lap(n);
    for (int e = 0; e < n; ++e) {
        cv::Mat g(H, W, CV_32F);
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x) g.at<float>(y, x) = (float)Sample(p.LF[e], x, y, 0);
        std::vector<cv::Mat> G{g};
        for (int l = 0; l < L; ++l) {
            cv::Mat d;
            // Halving with rounded-up sizes matches the integer pyramid: 160 × 120 becomes 80 ×
            // 60, then 40 × 30, then 20 × 15.
            cv::pyrDown(G.back(), d, cv::Size((G.back().cols + 1) / 2, (G.back().rows + 1) / 2));
            G.push_back(d);
        }
        for (int l = 0; l < L; ++l) {
            cv::Mat u;
            cv::pyrUp(G[l + 1], u, G[l].size());
            lap[e].push_back(G[l] - u);
        }
        // The top Gaussian level ends each exposure's Laplacian list.
        lap[e].push_back(G[L]);
    }
    cv::Mat acc;
    // The collapse runs from the top down. Each level takes the weighted mean of the exposures'
    // Laplacians, and every finer level adds its fused detail to the doubled sum above.
    for (int l = L; l >= 0; --l) {
        cv::Mat fused(lap[0][l].size(), CV_32F, cv::Scalar(0));
        for (int y = 0; y < fused.rows; ++y)
            for (int x = 0; x < fused.cols; ++x) {
                double s = 0, wsum = 0;
                for (int e = 0; e < n; ++e) {
                    const int w = Sample(p.WP[l], x, y, e);
                    s += w * lap[e][l].at<float>(y, x);
                    wsum += w;
                }
                // The zero-weight case is kept for completeness; these weights never sum to zero.
                fused.at<float>(y, x) = wsum > 0 ? (float)(s / wsum) : 0.f;
            }
        if (l == L) {
            acc = fused;
        } else {
            cv::Mat u;
            cv::pyrUp(acc, u, fused.size());
            acc = u + fused;
        }
    }
    // Each level's integer halving, doubling and fused truncation moves a sample by at most about one
    // unit; level l's error reaches level 0 through l doublings that do not enlarge it.
    double bound = 0;
    // For L = 3 this is 2 + 3 + 4 + 5 = 14, plus 3, giving 17. It is measured in the 16-bit units,
    // where 64 is one 8-bit step.
    for (int l = 0; l <= L; ++l) bound += l + 2;
    bound += L;
    // The comparison stays 32 samples in from each edge for L = 3, so edge handling is left out.
    const int margin = 4 << L;
    double worst = 0;
    for (int y = margin; y < H - margin; ++y)
        for (int x = margin; x < W - margin; ++x)
            worst = std::max(worst, std::fabs(ours[(size_t)y * W + x] - (double)acc.at<float>(y, x)));
    EXPECT_LE(worst, bound);
}

TEST(PyramidFusionY, RefusesBadInputWithoutWriting) {
    Pyramids p;
    p.n = 2;
    for (int e = 0; e < 2; ++e) p.Build16(e, 2, [](int x, int y, int c) { return Picture(x, y, c, 2); }, 33, 20, 1, 64);
    p.Weights(2, [](int, int, int, int) { return 7; });
    CMultiChannelImage ylf, yhf;
    PyramidFusionParams prm;
    // Level counts of 0 and 16 are refused.
    EXPECT_FALSE(PyramidFusionY(&p.k, prm, p.YLFTop, p.HF, 0, p.WP, &ylf, &yhf));
    EXPECT_FALSE(PyramidFusionY(&p.k, prm, p.YLFTop, p.HF, 16, p.WP, &ylf, &yhf));
    CByteImage wrongCount;
    FillByte(&wrongCount, 9, 5, 3, [](int, int, int) { return 1; });
    // Only the data and channel count are swapped in, and they are swapped back afterwards. Level
    // 1 therefore claims three exposures while n is 2.
    std::swap(p.WP[1].m_pData, wrongCount.m_pData);  // level 1 weights of another exposure count
    std::swap(p.WP[1].m_nDim, wrongCount.m_nDim);
    EXPECT_FALSE(PyramidFusionY(&p.k, prm, p.YLFTop, p.HF, 2, p.WP, &ylf, &yhf));
    std::swap(p.WP[1].m_pData, wrongCount.m_pData);
    std::swap(p.WP[1].m_nDim, wrongCount.m_nDim);
    // Index 8 + 1 is level 1 of exposure 1.
    p.HF[8 + 1].Release();  // a missing detail level
    EXPECT_FALSE(PyramidFusionY(&p.k, prm, p.YLFTop, p.HF, 2, p.WP, &ylf, &yhf));
    EXPECT_EQ(ylf.m_pData, nullptr);
    EXPECT_EQ(yhf.m_pData, nullptr);
}

// ---- chroma ----

TEST(PyramidFusionUV, LevelZeroIsTheRoundedMeanAndTheDetailIsZero) {
    Pyramids p;
    p.n = 3;
    std::mt19937 rng(8);
    // Values up to 16319 stay below 255 · 64.
    for (int e = 0; e < 3; ++e) FillShort(&p.LF[e], 15, 9, 2, [&](int, int, int) { return (int)(rng() % 16320); });
    for (int e = 0; e < 3; ++e) FillByte(&p.LF8[e], 15, 9, 2, [&](int, int, int) { return (int)(rng() % 256); });
    FillByte(&p.WP[0], 15, 9, 3, [&](int, int, int) { return (int)(rng() % 43); });
    CMultiChannelImage uv, hf0, uv8, hf08;
    // Zero levels are fused, so only level 0 of each exposure and WP[0] are read.
    ASSERT_TRUE(PyramidFusionUV(&p.k, PyramidFusionParams(), p.LF, p.HF, p.WP, &uv, &hf0, 3, 0, 2));
    ASSERT_TRUE(PyramidFusionUVByte(&p.k, PyramidFusionParams(), p.LF8, p.HF, p.WP, &uv8, &hf08, 3, 0, 2));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 15; ++x)
            for (int c = 0; c < 2; ++c) {
                int xs[3], xb[3], ws[3], W = 0;
                for (int e = 0; e < 3; ++e) {
                    xs[e] = Sample(p.LF[e], x, y, c);
                    xb[e] = Sample(p.LF8[e], x, y, c);
                    ws[e] = Sample(p.WP[0], x, y, e);
                    W += ws[e];
                }
                // The 16-bit path rounds with half the weight total plus one. The 8-bit path
                // rounds with half the weight total.
                ASSERT_EQ(Sample(uv, x, y, c), W ? NaiveFuse(xs, ws, 3, 1, W / 2 + 1) : 0);
                ASSERT_EQ(Sample(uv8, x, y, c), W ? NaiveFuse(xb, ws, 3, 1, W / 2) : 0);
            }
    // The detail is zero at level-0 size with both channels.
    for (const CMultiChannelImage* z : {&hf0, &hf08}) {
        EXPECT_EQ(z->m_nWidth, 15);
        EXPECT_EQ(z->m_nHeight, 9);
        EXPECT_EQ(z->m_nDim, 2);
        for (int v : Samples(*z)) ASSERT_EQ(v, 0);
    }
}

TEST(PyramidFusionUV, IdenticalExposuresReconstructLevelZeroAndReleaseTheLevels) {
    const int L = 3;
    Pyramids p;
    p.n = 2;
    for (int e = 0; e < 2; ++e) p.Build16(e, L, [](int x, int y, int c) { return Picture(x, y, c, 6); }, 45, 31, 2, 64);
    std::mt19937 rng(4);
    p.Weights(L, [&](int, int, int, int) { return 2 + (int)(rng() % 60); });
    const std::vector<int> lf0 = Samples(p.LF[0]);
    CMultiChannelImage uv, hf0;
    // After fusing, the call has released exposure 0's coarser low-frequency levels and exposure
    // 1's detail levels, as checked below. Level 0 stays.
    ASSERT_TRUE(PyramidFusionUV(&p.k, PyramidFusionParams(), p.LF, p.HF, p.WP, &uv, &hf0, 2, L, L));
    EXPECT_EQ(uv.m_nWidth, 45);
    EXPECT_EQ(uv.m_nHeight, 31);
    EXPECT_TRUE(Samples(uv) == lf0);
    for (int v : Samples(hf0)) ASSERT_EQ(v, 0);
    EXPECT_NE(p.LF[0].m_pData, nullptr);
    for (int l = 1; l <= L; ++l) EXPECT_EQ(p.LF[l * 8].m_pData, nullptr) << l;
    for (int l = 0; l < L; ++l) EXPECT_EQ(p.HF[l * 8 + 1].m_pData, nullptr) << l;
}

TEST(PyramidFusionUV, FlatChromaThroughExtendedLevelsBothPaths) {
    // Level 0 of 13 x 9 only (G = 0): the stage builds 7 x 5, 4 x 3 and 2 x 2 itself.
    const int v = 97;
    for (int path = 0; path < 2; ++path) {
        Pyramids p;
        p.n = 3;
        for (int e = 0; e < 3; ++e) {
            FillShort(&p.LF[e], 13, 9, 2, [&](int, int, int) { return v * 64; });
            FillByte(&p.LF8[e], 13, 9, 2, [&](int, int, int) { return v; });
        }
        // Sizes halve rounding up: 13 becomes 7, then 4, then 2, and 9 becomes 5, then 3, then 2.
        const int sizes[4][2] = {{13, 9}, {7, 5}, {4, 3}, {2, 2}};
        for (int l = 0; l < 4; ++l)
            FillByte(&p.WP[l], sizes[l][0], sizes[l][1], 3, [l](int x, int, int c) { return 1 + (x + c + l) % 50; });
        CMultiChannelImage uv, hf0;
        const bool ok = path == 0 ? PyramidFusionUV(&p.k, PyramidFusionParams(), p.LF, p.HF, p.WP, &uv, &hf0, 3, 3, 0)
                                  : PyramidFusionUVByte(&p.k, PyramidFusionParams(), p.LF8, p.HF, p.WP, &uv, &hf0, 3, 3, 0);
        ASSERT_TRUE(ok) << path;
        EXPECT_EQ(uv.m_nWidth, 13);
        EXPECT_EQ(uv.m_nHeight, 9);
        // A flat plane stays flat. On the 16-bit path it is in 1/64 steps.
        for (int s : Samples(uv)) ASSERT_EQ(s, path == 0 ? v * 64 : v) << path;
        for (int s : Samples(hf0)) ASSERT_EQ(s, 0);
    }
}

TEST(PyramidFusionUV, LevelBeyondTheWeightsIsClampedAndBadInputRefused) {
    Pyramids p;
    p.n = 2;
    for (int e = 0; e < 2; ++e) p.Build16(e, 2, [e](int x, int y, int c) { return Picture(x, y, c, 30 + e); }, 24, 16, 2, 64);
    p.Weights(2, [](int, int x, int, int c) { return 3 + (x + c) % 9; });
    CMultiChannelImage a, ahf, b, bhf;
    // q is a separate copy because fusing p releases p's levels, as the previous test shows.
    Pyramids q;
    q.n = 2;
    for (int e = 0; e < 2; ++e) q.Build16(e, 2, [e](int x, int y, int c) { return Picture(x, y, c, 30 + e); }, 24, 16, 2, 64);
    q.Weights(2, [](int, int x, int, int c) { return 3 + (x + c) % 9; });
    // Asking for 16 levels with two built must give the same result as asking for 2.
    ASSERT_TRUE(PyramidFusionUV(&p.k, PyramidFusionParams(), p.LF, p.HF, p.WP, &a, &ahf, 2, 16, 16));
    ASSERT_TRUE(PyramidFusionUV(&q.k, PyramidFusionParams(), q.LF, q.HF, q.WP, &b, &bhf, 2, 2, 2));
    EXPECT_TRUE(Samples(a) == Samples(b));

    CMultiChannelImage c, chf;
    EXPECT_FALSE(PyramidFusionUV(&q.k, PyramidFusionParams(), q.LF, q.HF, q.WP, &c, &chf, 0, 0, 2));
    // n = 0 is refused, and so is n = 3 against weights that hold two channels.
    EXPECT_FALSE(PyramidFusionUV(&q.k, PyramidFusionParams(), q.LF, q.HF, q.WP, &c, &chf, 3, 0, 2));  // weights hold 2
    EXPECT_EQ(c.m_pData, nullptr);
}

}  // namespace

namespace {

// Frames of w x h viewing chroma planes of (w / 2) x (h / 2) pairs with padded rows.
struct LegacyFrames {
    std::vector<uint8_t> uv[3];
    CYUV420Image f[3];
    LegacyFrames(int w, int h, const std::function<int(int, int, int, int)>& chroma) {
        // Rows are padded by six bytes beyond the w bytes of interleaved pairs.
        const int stride = w + 6;
        for (int e = 0; e < 3; ++e) {
            uv[e].assign((size_t)stride * (h / 2), 0);
            for (int y = 0; y < h / 2; ++y)
                for (int x = 0; x < w; ++x) uv[e][(size_t)y * stride + x] = (uint8_t)chroma(e, x / 2, y, x & 1);
            f[e].m_pUV = uv[e].data();
            f[e].m_nUVStride = stride;
            f[e].m_nChromaLayout = 1;
            f[e].m_nLeft = f[e].m_nTop = 0;
            f[e].m_nWidth = f[e].m_nRight = w;
            f[e].m_nHeight = f[e].m_nBottom = h;
        }
    }
};

TEST(PyramidFusionUVLegacy, LevelZeroFlatAndIdenticalFrames) {
    const int w = 48, h = 40, cw = 24, ch = 20;
    CGaussianPyramid2 k;
    CByteImage WP[16];
    // Weight sizes follow the chroma planes of 24 × 20 pairs, halved per level.
    const int sizes[3][2] = {{24, 20}, {12, 10}, {6, 5}};
    for (int l = 0; l < 3; ++l)
        FillByte(&WP[l], sizes[l][0], sizes[l][1], 3, [l](int x, int y, int c) { return 3 + (x * (c + 1) + y + l) % 40; });
    // Level 0 only: the rounded mean of the planes and a zero detail.
    LegacyFrames a(w, h, [](int e, int x, int y, int c) { return (e * 50 + x * 3 + y * 5 + c * 9) & 255; });
    CMultiChannelImage uv, hf, ref;
    // With zero levels the result must equal fusing the chroma planes directly with WP[0].
    ASSERT_TRUE(PyramidFusionUVLegacy(&k, PyramidFusionParams(), a.f, WP, &uv, &hf, 3, 0));
    ASSERT_TRUE(FusionImageFrameUVFromYUV420(a.f, WP[0], &ref, 3));
    EXPECT_TRUE(Samples(uv) == Samples(ref));
    for (int s : Samples(hf)) ASSERT_EQ(s, 0);
    // Flat chroma through two levels stays flat with zero detail.
    LegacyFrames flat(w, h, [](int, int, int, int c) { return c ? 90 : 170; });
    ASSERT_TRUE(PyramidFusionUVLegacy(&k, PyramidFusionParams(), flat.f, WP, &uv, &hf, 3, 2));
    EXPECT_EQ(uv.m_nWidth, cw);
    EXPECT_EQ(uv.m_nHeight, ch);
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) {
            ASSERT_EQ(Sample(uv, x, y, 0), 170);
            ASSERT_EQ(Sample(uv, x, y, 1), 90);
            ASSERT_EQ(Sample(hf, x, y, 0), 0);
        }
    // Identical frames: the doubled fused level plus the fused level-0 detail is the plane again.
    LegacyFrames same(w, h, [](int, int x, int y, int c) { return (x * 7 + y * 11 + c * 40 + (x * y) % 13) & 255; });
    ASSERT_TRUE(PyramidFusionUVLegacy(&k, PyramidFusionParams(), same.f, WP, &uv, &hf, 3, 2));
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x)
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(Sample(uv, x, y, c) + Sample(hf, x, y, c), same.uv[0][(size_t)y * (w + 6) + 2 * x + c])
                    << x << "," << y;
    // Odd chroma planes are refused.
    LegacyFrames odd(46, 40, [](int, int, int, int) { return 1; });
    EXPECT_FALSE(PyramidFusionUVLegacy(&k, PyramidFusionParams(), odd.f, WP, &uv, &hf, 3, 2));
}

}  // namespace
