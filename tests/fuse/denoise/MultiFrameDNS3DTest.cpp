// Multi-frame passes of levels 3 to 1 (luma bursts, and luma bursts with the reference's chroma):
// the values each level hands to the temporal fusion and the NLM kernel (every per-index key
// distinct), the hand-over of weights and direction maps,
// refusals and failures that leave the frames untouched, thread teams, and a noisy burst that
// comes out closer to its clean frame.
#include <gtest/gtest.h>
#include <omp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "MultiFrameDNSTestUtil.h"
#include "fuse/core/BlockTransform8x8.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/resample/WaveletPyramid.h"
#include "tests/CaptureGuard.h"

namespace {

using Filter = CMultiFrameYUVDNSFilter;

// Gives every per-index key of the filter its own value within its array, so a level that reads
// the wrong index shows up as a mismatch. Debug dumps are switched off. The five-entry arrays are
// read at index N+1 for level N; the four-entry arrays are read at index N.
void DistinctKeys(Filter& f) {
    f.bDumpDebugFile = 0;
    for (int k = 0; k < 5; ++k) {
        // For example, index 2 gets MinYNoise 28, Alpha 56 and CombineThreCoef 22.
        f.m_nMinYNoise[k] = 20 + 4 * k;
        f.nAlpha[k] = 40 + 8 * k;
        f.nAddBackYLevelCoef[k] = 10 + k;
        f.nDirThreCoef[k] = 8 + k;
        f.nGhostAddBackYCoef[k] = 3 + 2 * k;
        f.nAftFusionYNoiseCoef[k] = 20 + k;
        f.nCombineThreCoef[k] = 16 + 3 * k;
    }
    for (int n = 0; n < 4; ++n) {
        // Level 1 gets the noise triple 116, 73, 43, and level 3 gets 148, 91, 65; each of the
        // three columns grows at its own step.
        f.m_nYUVNoiseLevel[n][0] = 100 + 16 * n;
        f.m_nYUVNoiseLevel[n][1] = 64 + 9 * n;
        f.m_nYUVNoiseLevel[n][2] = 32 + 11 * n;
        f.nAddBackUVLevelCoef[n] = 5 + n;
        f.nUVWCoef[n] = 2 + n;
        f.nGhostAddBackUVCoef[n] = 1 + 3 * n;
        f.nPrevCombineWCoef[n] = 4 + n;
    }
}

// Fills a w x h image of dim interleaved channels. The first channel of each pixel is drawn from
// 0..510 and the others from -100..100. Range and bit depth are set to match the 8-bit luma the
// filter expects.
void RandomWavelet(CMultiChannelImage& W, int w, int h, int dim, std::mt19937& rng) {
    ASSERT_TRUE(W.Allocate(w, h, dim));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * dim; ++x)
            W.GetRow(y)[x] = (short)(x % dim == 0 ? (int)(rng() % 511) : (int)(rng() % 201) - 100);
    // 510 is the largest value the first channel can take (rng() % 511).
    W.m_nMaxValue = 510;
    W.m_nMinValue = 0;
    W.m_nBitDepth = 8;
}

// Copies width*height*dim shorts from the start of the buffer, so two states of one image can be
// compared with ==.
std::vector<short> Samples(const CMultiChannelImage& img) {
    return std::vector<short>(img.m_pData, img.m_pData + (size_t)img.m_nWidth * img.m_nHeight * img.m_nDim);
}

// Reads the integer after the last "key=" in the captured output. Taking the last one means that,
// when several levels print into one capture, the most recent line wins. An opening '[' is
// skipped, so "UVNoise=[73,43]" gives 73 and "Alpha=48" gives 48. Returns -9999 when the key was
// never printed.
int LastValue(const std::string& out, const std::string& key) {
    const size_t p = out.rfind(key + "=");
    if (p == std::string::npos) return -9999;
    // p + key.size() + 1 is the first character after '='.
    return atoi(out.c_str() + p + key.size() + 1 + (out[p + key.size() + 1] == '[' ? 1 : 0));
}
// Second value of "Key=[a,b]".
int SecondValue(const std::string& out, const std::string& key) {
    // For "AddBackYUV=[11,8]", this finds the last "AddBackYUV=[" and the first comma after it,
    // then reads 8.
    const size_t p = out.rfind(key + "=[");
    if (p == std::string::npos) return -9999;
    const size_t c = out.find(',', p);
    return atoi(out.c_str() + c + 1);
}

// Builds five flags for the direction maps, a slash, then five flags for the fusion weights; '1'
// means the buffer is allocated. A level-N pass leaves its maps at index N+1, so after level 2 the
// string is "00010/00010".
std::string MapState(const Filter& f) {
    std::string s;
    for (int k = 0; k < 5; ++k) s += f.m_DirMap[k].m_pData != nullptr ? '1' : '0';
    s += '/';
    for (int k = 0; k < 5; ++k) s += f.m_FusionWeight[k].m_pData != nullptr ? '1' : '0';
    return s;
}

// The kernel's parameter line of level N against the keys at their indices.
void ExpectKernelLine(const std::string& out, const Filter& f, int N) {
    // Five-entry keys use index N+1 and the four-entry noise rows use N. At N=2 the expected
    // values are MinYNoise 32 and MaxYNoise 132.
    const int k = N + 1;
    EXPECT_EQ(LastValue(out, "MinYNoise"), f.m_nMinYNoise[k]) << N;
    EXPECT_EQ(LastValue(out, "MaxYNoise"), f.m_nYUVNoiseLevel[N][0]) << N;
    EXPECT_EQ(LastValue(out, "UVNoise"), f.m_nYUVNoiseLevel[N][1]) << N;
    // The two chroma noise values are printed as one bracketed pair.
    EXPECT_EQ(SecondValue(out, "UVNoise"), f.m_nYUVNoiseLevel[N][2]) << N;
    EXPECT_EQ(LastValue(out, "Alpha"), f.nAlpha[k]) << N;
    EXPECT_EQ(LastValue(out, "AddBackYUV"), f.nAddBackYLevelCoef[k]) << N;
    EXPECT_EQ(SecondValue(out, "AddBackYUV"), f.nAddBackUVLevelCoef[N]) << N;
    // The printed shift equals the level's index into the five-entry arrays, N+1.
    EXPECT_EQ(LastValue(out, "Shift"), N + 1) << N;
    // The direction threshold and the chroma weight are not printed, so they are read from the
    // kernel object the call left behind.
    EXPECT_EQ(f.m_NLMFilter.m_nDirThreCoef, f.nDirThreCoef[k]) << N;
    EXPECT_EQ(f.m_NLMFilter.m_nUVWCoef, f.nUVWCoef[N]) << N;
}

// Every expected value matches noise*coef rounded to the nearest multiple of 16 and then divided
// by 16, with 1 as the floor. For example, (10*100+8)>>4 = 63, (1*24+8)>>4 = 2, and 1*7 rounds to
// 0 and is raised to 1.
TEST(MultiFrameDNSY3D, CombineThreshold) {
    struct Case {
        int noise, coef, t;
    } cases[] = {{1, 0, 1}, {1, 7, 1}, {1, 8, 1}, {1, 23, 1}, {1, 24, 2}, {1, 100, 6}, {10, 100, 63}, {10, 16, 10}};
    // The product is streamed so a failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(Filter::CombineThreshold(c.noise, c.coef), c.t) << c.noise * c.coef;
}

// Levels 3, 2, 1 in order, with and without the pre-filtered frames: the printed combine
// threshold, the kernel's parameter line and block, and the maps left after each level.
TEST(MultiFrameDNSY3D, WiringPerLevel) {
    // The whole chain runs once without and once with the pre-filtered frames.
    for (int pre2D = 0; pre2D < 2; ++pre2D) {
        Filter f;
        DistinctKeys(f);
        f.bPre2DEnable = pre2D;
        f.m_nFrameNum = 3;
        // A different seed per pass, so the two passes see different bursts.
        std::mt19937 rng(7 + pre2D);
        CMultiChannelImage frames[3], pre[3];
        for (int i = 0; i < 3; ++i) {
            RandomWavelet(frames[i], 64, 64, 3, rng);
            RandomWavelet(pre[i], 64, 64, 3, rng);
        }
        // A snapshot of a pre-filtered non-reference frame, used to tell afterwards whether the
        // pass wrote it back.
        const std::vector<short> pre0 = Samples(pre[1]);
        // Indexed by level. Only index N+1 is set after level N, so the coarser level's maps are
        // gone once the finer level has taken them over.
        const char* states[4] = {"", "00100/00100", "00010/00010", "00001/00001"};
        // Levels must run from 3 down to 1, because each level takes the weights and direction map
        // the previous one left.
        for (int N = 3; N >= 1; --N) {
            const int k = N + 1;
            // The filter reports its parameters on stdout, so each level's output is captured and
            // parsed.
            testing::internal::CaptureStdout();
            const bool ok = N == 3 ? f.Y3DLevel3(frames, pre) : N == 2 ? f.Y3DLevel2(frames, pre) : f.Y3DLevel1(frames, pre);
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << N << out;
            const std::string tag = "Y3DLevel" + std::to_string(N) + ": CombineT";
            // The tag carries the level number, so LastValue finds this level's threshold and not
            // another's.
            EXPECT_EQ(LastValue(out, tag), Filter::CombineThreshold(f.m_nYUVNoiseLevel[N][0], f.nCombineThreCoef[k]));
            ExpectKernelLine(out, f, N);
            // The ghost add-back is the smaller of the ghost and add-back coefficients. At N=3
            // luma gives min(11, 14) = 11 and chroma gives min(10, 8) = 8.
            EXPECT_EQ(LastValue(out, "GhostAddBack"), std::min(f.nGhostAddBackYCoef[k], f.nAddBackYLevelCoef[k])) << N;
            EXPECT_EQ(SecondValue(out, "GhostAddBack"), std::min(f.nGhostAddBackUVCoef[N], f.nAddBackUVLevelCoef[N]))
                << N;
            // The third ghost add-back entry stays zero at every level.
            EXPECT_EQ(f.m_NLMFilter.m_nGhostAddBack[2], 0) << N;
            // At N=1 this is (116*22+8)>>4 = 160.
            EXPECT_EQ(f.m_NLMFilter.m_nFusionMaxYNoise, (f.m_nYUVNoiseLevel[N][0] * f.nAftFusionYNoiseCoef[k] + 8) >> 4);
            EXPECT_EQ(MapState(f), states[N]) << N;
            // Weights carry two channels in the single-burst form. Their width and the direction
            // map's height are the level size, 64 >> N; at level 3 that is 8.
            EXPECT_EQ(f.m_FusionWeight[k].m_nDim, 2) << N;
            EXPECT_EQ(f.m_FusionWeight[k].m_nRight - f.m_FusionWeight[k].m_nLeft, 64 >> N) << N;
            EXPECT_EQ(f.m_DirMap[k].m_nBottom - f.m_DirMap[k].m_nTop, 64 >> N) << N;
        }
        // The pre-filtered frames are written back only when they take part.
        EXPECT_EQ(Samples(pre[1]) == pre0, pre2D == 0);
    }
}

// Frame counts outside the accepted range, and an enabled pre-filter with no pre-filtered frames,
// must fail before any sample changes.
TEST(MultiFrameDNSY3D, RefusalsAndFailuresLeaveFramesUntouched) {
    Filter f;
    DistinctKeys(f);
    f.bPre2DEnable = 0;
    std::mt19937 rng(3);
    CMultiChannelImage frames[3], wide[3];
    for (int i = 0; i < 3; ++i) {
        RandomWavelet(frames[i], 64, 64, 3, rng);
        // Four-channel frames, used further down to make the fusion fail part-way through a level.
        RandomWavelet(wide[i], 64, 64, 4, rng);
    }
    const std::vector<short> before = Samples(frames[0]), beforeWide = Samples(wide[2]);
    for (int n : {0, 17}) {
        f.m_nFrameNum = n;
        EXPECT_FALSE(f.Y3DLevel3(frames, nullptr)) << n;
    }
    f.m_nFrameNum = 3;
    f.bPre2DEnable = 1;
    // Pre-filtering is switched on but no pre-filtered frames are given, so the call is refused.
    EXPECT_FALSE(f.Y3DLevel3(frames, nullptr));
    f.bPre2DEnable = 0;
    // Only frames[0] is compared, as the reference of the refused calls.
    EXPECT_EQ(Samples(frames[0]), before);
    // Level 3 runs; level 2 on frames the fusion refuses (four channels) fails after the weights
    // were doubled: the frames stay as they were, the coarser weights are gone, the direction map
    // of level 3 waits.
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(f.Y3DLevel3(frames, nullptr));
    EXPECT_FALSE(f.Y3DLevel2(wide, nullptr));
    capture1.Take();
    EXPECT_EQ(Samples(wide[2]), beforeWide);
    // The level-3 direction map is still at index 4, while the weights now sit only at index 3.
    EXPECT_EQ(MapState(f), "00001/00010");
}

// The passes give the same frames for teams of 1 and 4.
TEST(MultiFrameDNSY3D, TeamsAgree) {
    // The chain runs once with a team of one thread and once with four; the outputs must match
    // sample for sample.
    std::vector<short> res[2];
    // The team size is restored afterwards so later tests are not run with a forced size.
    const int saved = omp_get_max_threads();
    for (int t = 0; t < 2; ++t) {
        omp_set_num_threads(t == 0 ? 1 : 4);
        Filter f;
        DistinctKeys(f);
        f.bPre2DEnable = 1;
        f.m_nFrameNum = 4;
        // The same seed on both passes, so both teams start from identical bursts.
        std::mt19937 rng(99);
        CMultiChannelImage frames[4], pre[4];
        for (int i = 0; i < 4; ++i) {
            // A 96x64 frame, so width and height differ.
            RandomWavelet(frames[i], 96, 64, 3, rng);
            RandomWavelet(pre[i], 96, 64, 3, rng);
        }
        xlqtest::StdoutCapture capture2;
        ASSERT_TRUE(f.Y3DLevel3(frames, pre));
        ASSERT_TRUE(f.Y3DLevel2(frames, pre));
        ASSERT_TRUE(f.Y3DLevel1(frames, pre));
        capture2.Take();
        // Pre-filtered frames are included because, with bPre2DEnable set, the passes write them
        // back too.
        for (int i = 0; i < 4; ++i) {
            const std::vector<short> s = Samples(frames[i]), p = Samples(pre[i]);
            res[t].insert(res[t].end(), s.begin(), s.end());
            res[t].insert(res[t].end(), p.begin(), p.end());
        }
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(res[0], res[1]);
}

// Four copies of a smooth frame with independent noise: after levels 3 to 1 the reference's
// level-1 low band is closer to the clean one than the noisy reference's.
TEST(MultiFrameDNSY3D, NoisyBurstGetsCloser) {
    // Luma of the clean frame is 2*(60 + x + (y/16)*10). It runs from 120 at the top-left to
    // 2*(60+127+50) = 474 at the bottom-right, staying inside the 0..510 range. The chroma
    // channels carry slow ramps.
    const int w = 128, h = 96, n = 4;
    CMultiChannelImage clean;
    ASSERT_TRUE(clean.Allocate(w, h, 3));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            short* p = clean.GetRow(y) + 3 * x;
            p[0] = (short)(2 * (60 + x + (y / 16) * 10));
            p[1] = (short)(x / 4 - 16);
            p[2] = (short)(12 - y / 8);
        }
    clean.m_nMaxValue = 510;
    clean.m_nBitDepth = 8;
    // Works on a copy so the input blocks stay intact. It undoes the level-3 and level-2 block
    // steps, then takes the level-1 low band, putting the clean and noisy references in the same
    // form as the filtered one.
    auto level1 = [](const CMultiChannelImage& blocks, CMultiChannelImage& L) {
        CMultiChannelImage c;
        ASSERT_TRUE(c.CopyFrom(blocks));
        ASSERT_TRUE(InverseBlockLevel3(&c));
        ASSERT_TRUE(InverseBlockLevel2(&c));
        ASSERT_TRUE(ExtractLowBandLevel1(&c, &L));
    };
    std::mt19937 rng(5);
    // Gaussian noise with standard deviation 16, drawn separately for each copy so the frames
    // disagree only in noise.
    std::normal_distribution<double> noise(0.0, 16.0);
    CMultiChannelImage frames[n], noisy0, cleanBlocks, Lc, Ln, Ld;
    ASSERT_TRUE(ForwardBlockTransform8x8(&clean, &cleanBlocks, 3));
    for (int i = 0; i < n; ++i) {
        CMultiChannelImage nz;
        ASSERT_TRUE(nz.CopyFrom(clean));
        // Only every third sample, the luma, is disturbed; lround keeps the noise centred on zero.
        for (int j = 0; j < w * h; ++j) nz.m_pData[3 * j] = (short)(nz.m_pData[3 * j] + std::lround(noise(rng)));
        ASSERT_TRUE(ForwardBlockTransform8x8(&nz, &frames[i], 3));
    }
    // The noisy reference is kept before the passes overwrite frames[0].
    ASSERT_TRUE(noisy0.CopyFrom(frames[0]));
    Filter f;
    f.bDumpDebugFile = 0;
    f.bPre2DEnable = 0;
    f.m_nFrameNum = n;
    // Luma noise doubles per level (16, 32, 64, 128 for levels 0..3); chroma noise is held at 4.
    for (int l = 0; l < 4; ++l) {
        f.m_nYUVNoiseLevel[l][0] = 16 << l;
        f.m_nYUVNoiseLevel[l][1] = f.m_nYUVNoiseLevel[l][2] = 4;
    }
    for (int k = 0; k < 5; ++k) f.m_nMinYNoise[k] = 4;
    xlqtest::StdoutCapture capture3;
    ASSERT_TRUE(f.Y3DLevel3(frames, nullptr));
    ASSERT_TRUE(f.Y3DLevel2(frames, nullptr));
    ASSERT_TRUE(f.Y3DLevel1(frames, nullptr));
    capture3.Take();
    level1(cleanBlocks, Lc);
    level1(noisy0, Ln);
    // The filtered reference goes straight to ExtractLowBandLevel1, without the two inverse steps
    // the lambda applies.
    ASSERT_TRUE(ExtractLowBandLevel1(&frames[0], &Ld));
    double en = 0, ed = 0;
    // Squared error is summed over the luma of every pixel of the level-1 band, for both the noisy
    // and the denoised reference.
    for (int j = 0; j < Lc.m_nWidth * Lc.m_nHeight; ++j) {
        const double c = Lc.m_pData[3 * j];
        en += (Ln.m_pData[3 * j] - c) * (Ln.m_pData[3 * j] - c);
        ed += (Ld.m_pData[3 * j] - c) * (Ld.m_pData[3 * j] - c);
    }
    printf("level-1 luma MSE: noisy %.2f, denoised %.2f\n", en / (Lc.m_nWidth * Lc.m_nHeight),
           ed / (Lc.m_nWidth * Lc.m_nHeight));
    // The denoised error must be below 70% of the noisy error.
    EXPECT_LT(ed, 0.7 * en);
}

// ---- Luma bursts with the reference's chroma ----

TEST(MultiFrameDNSYUV3D, SplitToBytesWorkedValuesAndRoundTrip) {
    // Three luma samples and three chroma pairs chosen so that clamping at both ends, and values
    // that fit exactly, all appear.
    CMultiChannelImage y, uv;
    ASSERT_TRUE(y.Allocate(3, 1, 1));
    ASSERT_TRUE(uv.Allocate(3, 1, 2));
    const short yv[3] = {2040, 5000, -5}, uvv[6] = {100, -3000, 0, 2047, -2048, 5};
    for (int i = 0; i < 3; ++i) y.m_pData[i] = yv[i];
    for (int i = 0; i < 6; ++i) uv.m_pData[i] = uvv[i];
    CRGBYUVImage packed;
    // With shift 4, the byte is value >> 4 (chroma plus 128), clamped to 0..255. The residual
    // value - (byte << 4) stays in place (chroma plus 128 << 4).
    ASSERT_TRUE(Filter::SplitYUVLowBandTo8(&y, &uv, &packed, 4));
    // Pixel by pixel (Y, U, V): 2040 gives 127, 100 gives 6+128 = 134, and -3000 clamps to 0. Then
    // 5000 clamps to 255, 0 gives 128, and 2047 gives 127+128 = 255. Then -5 clamps to 0, -2048
    // gives -128+128 = 0, and 5 gives 128.
    const uint8_t wantP[9] = {127, 134, 0, 255, 128, 255, 0, 0, 128};
    // Residuals are value - (byte << 4) for luma: 2040-2032 = 8 and 5000-4080 = 920. For chroma
    // the 128 << 4 bias is added back: 100-96 = 4 and -3000+2048 = -952.
    const short wantY[3] = {8, 920, -5}, wantUV[6] = {4, -952, 0, 15, 0, 5};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(packed.m_pData[i], wantP[i]) << i;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(y.m_pData[i], wantY[i]) << i;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(uv.m_pData[i], wantUV[i]) << i;
    // Every sample comes back as residual + (byte << s) (chroma less 128 << s).
    std::mt19937 rng(8);
    // Odd 9x5 sizes and values far outside the byte range, so clamping is exercised at every shift
    // from 1 to 4.
    for (int s = 1; s <= 4; ++s) {
        ASSERT_TRUE(y.Allocate(9, 5, 1));
        ASSERT_TRUE(uv.Allocate(9, 5, 2));
        std::vector<short> oy(45), ouv(90);
        for (auto& v : oy) v = (short)((int)(rng() % 9000) - 1000);
        for (auto& v : ouv) v = (short)((int)(rng() % 9000) - 4500);
        std::copy(oy.begin(), oy.end(), y.m_pData);
        std::copy(ouv.begin(), ouv.end(), uv.m_pData);
        ASSERT_TRUE(Filter::SplitYUVLowBandTo8(&y, &uv, &packed, s));
        for (int i = 0; i < 45; ++i) {
            ASSERT_EQ(y.m_pData[i] + (packed.m_pData[3 * i] << s), oy[i]);
            for (int c = 0; c < 2; ++c)
                ASSERT_EQ(uv.m_pData[2 * i + c] + (packed.m_pData[3 * i + 1 + c] << s) - (128 << s), ouv[2 * i + c]);
        }
    }
    CMultiChannelImage three;
    ASSERT_TRUE(three.Allocate(3, 1, 3));
    // Luma with three channels is refused.
    EXPECT_FALSE(Filter::SplitYUVLowBandTo8(&three, &uv, &packed, 4));
}

// A chroma image with a buffer and no row is refused with nothing written: its row 0 of 40 pairs
// (160 bytes) would run 32 bytes past its 128-byte block into the guard behind it.
TEST(MultiFrameDNSYUV3D, SplitToBytesRefusesAChromaWithoutARow) {
    CMultiChannelImage y;
    ASSERT_TRUE(y.Allocate(40, 1, 1));
    for (int i = 0; i < 40; ++i) y.m_pData[i] = (short)(50 * i);
    CRGBYUVImage packed;
    ASSERT_TRUE(packed.Allocate(40, 1, 3));
    // Every byte is set to 7, so any write by the refused call shows.
    memset(packed.m_pData, 7, 120);
    bool ok = true;
    xlqtest::StdoutCapture capture;
    const size_t changed = mfdns_test::WithRowlessImage<CMultiChannelImage>(
        40, 2, 0, [&](CMultiChannelImage& uv) { ok = Filter::SplitYUVLowBandTo8(&y, &uv, &packed, 4); });
    // The refusal prints a message.
    EXPECT_NE(capture.Take(), "");
    EXPECT_FALSE(ok);
    EXPECT_EQ(changed, 0u);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(y.m_pData[i], (short)(50 * i)) << i;
    for (int i = 0; i < 120; ++i) EXPECT_EQ(packed.m_pData[i], 7) << i;
}

// Levels 3, 2, 1 with each of the four kernels (bit 0 the 5x5 window, bit 1 the packed 8-bit
// input): the kernel's parameter line and the block it stores (the 8-bit kernels see the noise
// values shifted down by the level's shift), the maps, the chroma written back and stepped. The
// four kernels give four different results from the same burst; a chroma image without two
// channels is refused with the frames untouched.
TEST(MultiFrameDNSYUV3D, WiringPerLevelAndKernelChoice) {
    // The kernel choice is a two-bit value set for every level: 0 to 3.
    std::vector<short> results[4];
    for (int choice = 0; choice < 4; ++choice) {
        Filter f;
        DistinctKeys(f);
        f.bPre2DEnable = 0;
        f.m_nFrameNum = 3;
        for (int l = 0; l < 4; ++l) f.bAftFusionFast2DEnable[l] = choice;
        std::mt19937 rng(40);
        CMultiChannelImage frames[3], uv;
        // Luma frames have one channel and the chroma image two, the layout the YUV passes take.
        for (int i = 0; i < 3; ++i) RandomWavelet(frames[i], 64, 64, 1, rng);
        RandomWavelet(uv, 64, 64, 2, rng);
        // Both chroma channels are redrawn into -100..100, replacing the 0..510 first channel
        // RandomWavelet gives.
        for (int i = 0; i < 64 * 64 * 2; ++i) uv.m_pData[i] = (short)((int)(rng() % 201) - 100);
        const char* states[4] = {"", "00100/00100", "00010/00010", "00001/00001"};
        for (int N = 3; N >= 1; --N) {
            // At N=3 the shift is 4.
            const int k = N + 1, shift = N + 1;
            const std::vector<short> uvBefore = Samples(uv);
            testing::internal::CaptureStdout();
            const bool ok = N == 3 ? f.YUV3DLevel3(frames, nullptr, &uv)
                                   : N == 2 ? f.YUV3DLevel2(frames, nullptr, &uv) : f.YUV3DLevel1(frames, nullptr, &uv);
            const std::string out = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << choice << " " << N << out;
            EXPECT_EQ(LastValue(out, "YUV3DLevel" + std::to_string(N) + ": CombineT"),
                      Filter::CombineThreshold(f.m_nYUVNoiseLevel[N][0], f.nCombineThreCoef[k]));
            ExpectKernelLine(out, f, N);
            // Parameter block as the kernel found it.
            const bool eight = (choice & 2) != 0;
            // The 8-bit kernels receive each noise value shifted down by the level's shift, never
            // below 1. At N=3 MinYNoise 36 becomes 2 and MaxYNoise 148 becomes 9.
            auto lowered = [&](int v) { return eight ? std::max(1, v >> shift) : v; };
            const CNLMDNSFilter7x7& nlm = f.m_NLMFilter;
            EXPECT_EQ(nlm.m_nMinYNoise, lowered(f.m_nMinYNoise[k])) << choice << " " << N;
            EXPECT_EQ(nlm.m_nMaxYNoise, lowered(f.m_nYUVNoiseLevel[N][0])) << choice << " " << N;
            EXPECT_EQ(nlm.m_nUVNoise[0], lowered(f.m_nYUVNoiseLevel[N][1])) << choice << " " << N;
            EXPECT_EQ(nlm.m_nUVNoise[1], lowered(f.m_nYUVNoiseLevel[N][2])) << choice << " " << N;
            // At N=1 with a 16-bit kernel this is (22*28+8)>>4 = 39.
            EXPECT_EQ(nlm.m_nFusionMinYNoise, (f.nAftFusionYNoiseCoef[k] * lowered(f.m_nMinYNoise[k]) + 8) >> 4);
            EXPECT_EQ(nlm.m_nAlpha, f.nAlpha[k]);
            EXPECT_EQ(nlm.m_nAddBackYCoef, f.nAddBackYLevelCoef[k]);
            EXPECT_EQ(nlm.m_nAddBackUVCoef, f.nAddBackUVLevelCoef[N]);
            EXPECT_EQ(MapState(f), states[N]) << N;
            // Each level writes the chroma back changed.
            EXPECT_NE(Samples(uv), uvBefore) << N;
        }
        // Final chroma followed by the reference's luma form the fingerprint of one kernel choice.
        results[choice] = Samples(uv);
        const std::vector<short> y0 = Samples(frames[0]);
        results[choice].insert(results[choice].end(), y0.begin(), y0.end());
    }
    // All six pairs of choices must differ.
    for (int a = 0; a < 4; ++a)
        for (int b = a + 1; b < 4; ++b) EXPECT_NE(results[a], results[b]) << a << " " << b;
    Filter f;
    DistinctKeys(f);
    f.bPre2DEnable = 0;
    // Two frames, enough for a valid count, so the refusal comes from the chroma argument.
    f.m_nFrameNum = 2;
    std::mt19937 rng(2);
    CMultiChannelImage frames[2], uv;
    for (int i = 0; i < 2; ++i) RandomWavelet(frames[i], 64, 64, 1, rng);
    RandomWavelet(uv, 64, 64, 2, rng);
    const std::vector<short> f0 = Samples(frames[0]), u0 = Samples(uv);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.YUV3DLevel3(frames, nullptr, &frames[1]));  // chroma must have two channels
    // The refusal's printed lines are discarded.
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(Samples(frames[0]), f0);
    EXPECT_EQ(Samples(uv), u0);
}

// Pre-filtered frames take part only when switched on; teams of 1 and 4 agree.
TEST(MultiFrameDNSYUV3D, PreFilteredFramesAndTeams) {
    // For each team size both pre-filter settings run, and everything they produce is concatenated
    // for the comparison.
    std::vector<short> res[2];
    const int saved = omp_get_max_threads();
    for (int t = 0; t < 2; ++t) {
        omp_set_num_threads(t == 0 ? 1 : 4);
        for (int pre2D = 0; pre2D < 2; ++pre2D) {
            Filter f;
            DistinctKeys(f);
            f.bPre2DEnable = pre2D;
            f.m_nFrameNum = 3;
            // Level 2 uses choice 2: bit 1 set, the packed 8-bit input.
            f.bAftFusionFast2DEnable[2] = 2;
            std::mt19937 rng(61);
            CMultiChannelImage frames[3], pre[3], uv;
            for (int i = 0; i < 3; ++i) {
                RandomWavelet(frames[i], 64, 64, 1, rng);
                RandomWavelet(pre[i], 64, 64, 1, rng);
            }
            RandomWavelet(uv, 64, 64, 2, rng);
            // A snapshot of a pre-filtered non-reference frame, to see whether it was written
            // back.
            const std::vector<short> p0 = Samples(pre[2]);
            xlqtest::StdoutCapture capture4;
            ASSERT_TRUE(f.YUV3DLevel3(frames, pre, &uv));
            ASSERT_TRUE(f.YUV3DLevel2(frames, pre, &uv));
            ASSERT_TRUE(f.YUV3DLevel1(frames, pre, &uv));
            capture4.Take();
            EXPECT_EQ(Samples(pre[2]) == p0, pre2D == 0);
            for (int i = 0; i < 3; ++i) {
                const std::vector<short> s = Samples(frames[i]);
                res[t].insert(res[t].end(), s.begin(), s.end());
            }
            const std::vector<short> u = Samples(uv);
            res[t].insert(res[t].end(), u.begin(), u.end());
        }
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(res[0], res[1]);
}

// ---- Grouped bursts ----

std::string GroupMapState(const Filter& f) {
    std::string s;
    for (int k = 0; k < 5; ++k) s += f.m_GroupFusionWeight[k].m_pData != nullptr ? '1' : '0';
    return s;
}

// Group 0 has four frames with their pre-filtered copies, group 1 three frames, plus one chroma
// image. A positive preW makes the pre-filtered copies preW x preW, so they no longer match the
// frames.
struct GroupBurst {
    CMultiChannelImage g0[4], pre[4], g1[3], uv;
    GroupBurst(int w, int h, unsigned seed, int preW = 0) {
        std::mt19937 rng(seed);
        for (int i = 0; i < 4; ++i) {
            RandomWavelet(g0[i], w, h, 1, rng);
            RandomWavelet(pre[i], preW > 0 ? preW : w, preW > 0 ? preW : h, 1, rng);
        }
        for (int j = 0; j < 3; ++j) RandomWavelet(g1[j], w, h, 1, rng);
        RandomWavelet(uv, w, h, 2, rng);
    }
};

// Dispatches level N to the grouped pass; without group 1 a null pointer is passed for its frames.
bool RunGrouped(Filter& f, GroupBurst& b, int N, bool withGroup1 = true) {
    CMultiChannelImage* g1 = withGroup1 ? b.g1 : nullptr;
    return N == 3 ? f.YUV3DLevel3_Grouped(b.g0, b.pre, &b.uv, g1)
                  : N == 2 ? f.YUV3DLevel2_Grouped(b.g0, b.pre, &b.uv, g1) : f.YUV3DLevel1_Grouped(b.g0, b.pre, &b.uv, g1);
}

// Counts 4 and 4: seven frames a level, dumps numbered 0..3 for group 0 and 1..3 for group 1, the
// second group's weights handed down beside the first's; every frame is written back.
TEST(MultiFrameDNSGrouped, WiringDumpsAndMaps) {
    // Dumps are written under DNS3DDump relative to the working directory. The test therefore
    // moves into a fresh temporary directory, creates that folder, and goes back and removes it at
    // the end.
    char tmpl[] = "/tmp/mfgrpXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    ASSERT_EQ(mkdir("DNS3DDump", 0755), 0);
    Filter f;
    DistinctKeys(f);
    f.bDumpDebugFile = 1;
    f.m_bFlowDumpEnable = 1;
    f.bPre2DEnable = 1;
    f.m_nGroupFrameNum[0] = 4;
    f.m_nGroupFrameNum[1] = 4;
    // Group 0 supplies four frames, group 1 three, matching counts of 4 and 4.
    GroupBurst b(64, 64, 17);
    const std::vector<short> g1Before = Samples(b.g1[2]);
    const char* states[4] = {"", "00100/00100", "00010/00010", "00001/00001"};
    const char* groupStates[4] = {"", "00100", "00010", "00001"};
    for (int N = 3; N >= 1; --N) {
        testing::internal::CaptureStdout();
        const bool ok = RunGrouped(f, b, N);
        const std::string out = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << N << out;
        EXPECT_EQ(LastValue(out, "YUV3DLevel" + std::to_string(N) + ": CombineT"),
                  Filter::CombineThreshold(f.m_nYUVNoiseLevel[N][0], f.nCombineThreCoef[N + 1]));
        ExpectKernelLine(out, f, N);
        EXPECT_EQ(MapState(f), states[N]) << N;
        // The second group's weights move down to index N+1 alongside the first group's, leaving
        // only that index set.
        EXPECT_EQ(GroupMapState(f), groupStates[N]) << N;
        // Grouped weights carry three channels where the single-burst form carries two.
        EXPECT_EQ(f.m_GroupFusionWeight[N + 1].m_nDim, 3) << N;
        EXPECT_EQ(f.m_FusionWeight[N + 1].m_nDim, 3) << N;
    }
    // A group-1 frame changed, showing the second group is written back too.
    EXPECT_NE(Samples(b.g1[2]), g1Before);
    struct stat st;
    // Group 0 frames are numbered 0..3 in the names and group 1 frames 1..3; the fusion dump
    // appears at level 2.
    for (const char* name : {"DNS3DDump/YUV3DLevel3_InY_Group0_3_opt.bmp", "DNS3DDump/YUV3DLevel3_InY_Group3_opt.bmp",
                             "DNS3DDump/YUV3DLevel2_Fusion0_opt.bmp", "DNS3DDump/YUV3DLevel2_NoiseCoef1_opt.bmp",
                             "DNS3DDump/YUV3DLevel1_OutY_Group0_0_opt.bmp", "DNS3DDump/YUV3DLevel1_OutY_Group1_opt.bmp",
                             "DNS3DDump/YUV3DLevel1_U_Out_opt.bmp", "DNS3DDump/YUV3DLevel3_Dir_opt.bmp"})
        EXPECT_EQ(stat(name, &st), 0) << name;
    // Names past the last frame of either group, and a level-3 fusion dump, must not exist.
    for (const char* name : {"DNS3DDump/YUV3DLevel3_InY_Group4_opt.bmp", "DNS3DDump/YUV3DLevel3_InY_Group0_4_opt.bmp",
                             "DNS3DDump/YUV3DLevel3_Fusion_opt.bmp"})
        EXPECT_NE(stat(name, &st), 0) << name;
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(system((std::string("rm -rf ") + tmpl).c_str()), 0);
}

// A second group of one frame (the reference) reads no group image but still blends; counts 0 and
// 5 are refused before anything is written.
TEST(MultiFrameDNSGrouped, CountsAndSingleFrameGroup) {
    Filter f;
    DistinctKeys(f);
    f.bPre2DEnable = 0;
    GroupBurst b(64, 64, 23);
    const std::vector<short> before = Samples(b.g0[0]);
    xlqtest::StdoutCapture capture5;
    // A count of 0 or 5 in either group is refused while the other group's count is valid.
    for (int c : {0, 5}) {
        f.m_nGroupFrameNum[0] = c;
        f.m_nGroupFrameNum[1] = 2;
        EXPECT_FALSE(RunGrouped(f, b, 3)) << c;
        f.m_nGroupFrameNum[0] = 2;
        f.m_nGroupFrameNum[1] = c;
        EXPECT_FALSE(RunGrouped(f, b, 3)) << c;
    }
    // The refusals leave group 0's reference untouched.
    EXPECT_EQ(Samples(b.g0[0]), before);
    f.m_nGroupFrameNum[0] = 3;
    f.m_nGroupFrameNum[1] = 1;
    // With a second group of one frame, no group-1 images are passed at all.
    for (int N = 3; N >= 1; --N) ASSERT_TRUE(RunGrouped(f, b, N, false)) << N;
    capture5.Take();
    EXPECT_NE(Samples(b.g0[0]), before);
    // After level 1 the second group's weights still sit at index 2, even with a one-frame second
    // group.
    EXPECT_EQ(f.m_GroupFusionWeight[2].m_pData != nullptr, true);
}

// The second group's weights are doubled after the first group's fusion at level 2 and before it
// at level 1: a fusion that fails shows which had happened.
TEST(MultiFrameDNSGrouped, OrderOfTheGroupMapDoubling) {
    for (int N : {2, 1}) {
        Filter f;
        DistinctKeys(f);
        f.bPre2DEnable = 1;
        f.m_nGroupFrameNum[0] = 2;
        f.m_nGroupFrameNum[1] = 3;
        // A 32x32 pre-filtered copy against 64x64 frames makes the fusion at level N fail.
        GroupBurst good(64, 64, 5), bad(64, 64, 6, 32);  // pre-filtered copies too small for the fusion
        xlqtest::StdoutCapture capture6;
        // The good burst runs through the levels coarser than N to leave their handed-down weights
        // in place.
        for (int L = 3; L > N; --L) ASSERT_TRUE(RunGrouped(f, good, L)) << L;
        const std::vector<short> before = Samples(bad.g0[1]);
        EXPECT_FALSE(RunGrouped(f, bad, N));
        capture6.Take();
        EXPECT_EQ(Samples(bad.g0[1]), before);
        // "00001" means the level-3 group weights were still undoubled when the level-2 fusion
        // failed. "00100" means they had already moved to level 1's index.
        EXPECT_EQ(GroupMapState(f), N == 2 ? "00001" : "00100") << N;
    }
}

TEST(MultiFrameDNSGrouped, TeamsAgree) {
    std::vector<short> res[2];
    const int saved = omp_get_max_threads();
    for (int t = 0; t < 2; ++t) {
        omp_set_num_threads(t == 0 ? 1 : 4);
        Filter f;
        DistinctKeys(f);
        f.bPre2DEnable = 1;
        f.m_nGroupFrameNum[0] = 3;
        f.m_nGroupFrameNum[1] = 3;
        // Levels 3, 2 and 1 use choices 1, 3 and 2.
        f.bAftFusionFast2DEnable[3] = 1;  // every kernel choice in the grouped form
        f.bAftFusionFast2DEnable[2] = 3;
        f.bAftFusionFast2DEnable[1] = 2;
        GroupBurst b(96, 64, 77);
        xlqtest::StdoutCapture capture7;
        for (int N = 3; N >= 1; --N) ASSERT_TRUE(RunGrouped(f, b, N)) << N;
        capture7.Take();
        // A sample of group-0, group-1, pre-filtered and chroma images forms the fingerprint.
        for (CMultiChannelImage* img : {&b.g0[0], &b.g0[2], &b.g1[1], &b.pre[1], &b.uv}) {
            const std::vector<short> s = Samples(*img);
            res[t].insert(res[t].end(), s.begin(), s.end());
        }
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(res[0], res[1]);
}

// ---- Level 0 ----

// Levels 3 to 1 of a luma burst with chroma, then the level-0 pass with every kernel choice, the
// YUV and the luma-only form: the output is twice the level-0 size, every map and band is
// released, and the kernel gets the level-0 keys.
struct Level0Burst {
    // Level-0 inputs per frame: a one-channel low band, a three-channel detail image, their
    // pre-filtered copies, plus one chroma image.
    CMultiChannelImage low[3], det[3], preLow[3], preDet[3], uv;
};

void MakeLevel0(Level0Burst& b, int w, int h, std::mt19937& rng) {
    for (int i = 0; i < 3; ++i) {
        RandomWavelet(b.low[i], w, h, 1, rng);
        RandomWavelet(b.preLow[i], w, h, 1, rng);
        RandomWavelet(b.det[i], w, h, 3, rng);
        RandomWavelet(b.preDet[i], w, h, 3, rng);
        // % 40 keeps the sign, so the first detail channel falls in 0..39 and the others in
        // -39..39.
        for (int j = 0; j < w * h * 3; ++j) b.det[i].m_pData[j] = (short)(b.det[i].m_pData[j] % 40);
    }
    RandomWavelet(b.uv, w, h, 2, rng);
}

TEST(MultiFrameDNS3DLevel0, KernelChoicesAndReleases) {
    for (int yuv = 0; yuv < 2; ++yuv)
        for (int v = 0; v < 4; ++v) {
            Filter f;
            DistinctKeys(f);
            f.bPre2DEnable = 0;
            f.m_nFrameNum = 3;
            f.bAftFusionFast2DEnable[0] = v;
            // nNoiseHCoef is set to 3 so the level-0 pass runs with a nonzero value for it.
            f.nNoiseHCoef = 3;
            std::mt19937 rng(100 + v);
            CMultiChannelImage frames[3], uvw;
            for (int i = 0; i < 3; ++i) RandomWavelet(frames[i], 64, 64, 1, rng);
            RandomWavelet(uvw, 64, 64, 2, rng);
            Level0Burst b;
            MakeLevel0(b, 64, 64, rng);
            CYUV420Image out;
            testing::internal::CaptureStdout();
            // The levels run on separate frames to leave the maps level 0 needs. Short-circuiting
            // stops at the first failing level.
            const bool levels = f.YUV3DLevel3(frames, nullptr, &uvw) && f.YUV3DLevel2(frames, nullptr, &uvw) &&
                                f.YUV3DLevel1(frames, nullptr, &uvw);
            f.bPre2DEnable = v & 1;  // released whether or not they take part
            const bool ok = levels && (yuv ? f.YUV3DLevel0_Fast(b.low, b.det, b.preLow, b.preDet, &b.uv, &out)
                                           : f.Y3DLevel0_Fast(b.low, b.det, b.preLow, b.preDet, &out));
            const std::string text = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(levels) << text;
            ASSERT_TRUE(ok) << yuv << " " << v << text;
            EXPECT_EQ(LastValue(text, (yuv ? "YUV3DLevel0_Fast" : "Y3DLevel0_Fast") + std::string(": CombineT")),
                      Filter::CombineThreshold(f.m_nYUVNoiseLevel[0][0], f.nCombineThreCoef[1]));
            EXPECT_EQ(LastValue(text, "MinYNoise"), f.m_nMinYNoise[1]) << v;
            EXPECT_EQ(LastValue(text, "MaxYNoise"), f.m_nYUVNoiseLevel[0][0]) << v;
            EXPECT_EQ(LastValue(text, "Alpha"), f.nAlpha[1]) << v;
            EXPECT_EQ(f.m_NLMFilter.m_nDirThreCoef, f.nDirThreCoef[1]);
            EXPECT_EQ(f.m_NLMFilter.m_nUVWCoef, f.nUVWCoef[0]);
            // The output is 128x128, twice the 64x64 level-0 inputs.
            EXPECT_EQ(out.m_nRight - out.m_nLeft, 128);
            EXPECT_EQ(out.m_nBottom - out.m_nTop, 128);
            EXPECT_EQ(MapState(f), "00000/00000") << yuv << " " << v;
            for (int i = 0; i < 3; ++i) {
                EXPECT_EQ(b.low[i].m_pData, nullptr);
                EXPECT_EQ(b.det[i].m_pData, nullptr);
                EXPECT_EQ(b.preLow[i].m_pData, nullptr);
                EXPECT_EQ(b.preDet[i].m_pData, nullptr);
            }
            // The chroma input is released only by the YUV form.
            EXPECT_EQ(b.uv.m_pData == nullptr, yuv == 1);
            if (!yuv && v >= 2) {
                // Luma-only cells carry neutral chroma: the frame's chroma stays grey.
                for (int i = 0; i < 128 * 64; ++i) ASSERT_EQ(out.m_pUV[i], 128) << v;
            }
        }
}

TEST(MultiFrameDNS3DLevel0, RefusalsAndTeams) {
    Filter f;
    DistinctKeys(f);
    Level0Burst b;
    std::mt19937 rng(4);
    MakeLevel0(b, 32, 32, rng);
    CYUV420Image out;
    testing::internal::CaptureStdout();
    for (int n : {0, 17}) {
        f.m_nFrameNum = n;
        // Frame counts 0 and 17 are refused.
        EXPECT_FALSE(f.YUV3DLevel0_Fast(b.low, b.det, b.preLow, b.preDet, &b.uv, &out)) << n;
    }
    f.m_nFrameNum = 3;
    // The YUV form with no chroma is refused.
    EXPECT_FALSE(f.YUV3DLevel0_Fast(b.low, b.det, b.preLow, b.preDet, nullptr, &out));
    testing::internal::GetCapturedStdout();
    // The refusals release nothing: the low bands are still allocated.
    EXPECT_NE(b.low[1].m_pData, nullptr);

    std::vector<uint8_t> res[2];
    const int saved = omp_get_max_threads();
    for (int t = 0; t < 2; ++t) {
        omp_set_num_threads(t == 0 ? 1 : 4);
        Filter g;
        DistinctKeys(g);
        g.bPre2DEnable = 1;
        g.m_nFrameNum = 3;
        std::mt19937 r2(9);
        CMultiChannelImage frames[3], uvw;
        for (int i = 0; i < 3; ++i) RandomWavelet(frames[i], 64, 64, 1, r2);
        RandomWavelet(uvw, 64, 64, 2, r2);
        Level0Burst c;
        MakeLevel0(c, 64, 64, r2);
        CYUV420Image o;
        testing::internal::CaptureStdout();
        // Levels 3 to 1 run without pre-filtering and level 0 with it, so the teams are also
        // compared on the release of the pre-filtered copies.
        g.bPre2DEnable = 0;
        bool ok = g.YUV3DLevel3(frames, nullptr, &uvw) && g.YUV3DLevel2(frames, nullptr, &uvw) &&
                  g.YUV3DLevel1(frames, nullptr, &uvw);
        g.bPre2DEnable = 1;
        ok = ok && g.YUV3DLevel0_Fast(c.low, c.det, c.preLow, c.preDet, &c.uv, &o);
        const std::string text = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(ok) << text;
        // 128*128*3/2 bytes covers the full 4:2:0 output, luma plus interleaved chroma.
        res[t].assign(o.m_pData, o.m_pData + 128 * 128 * 3 / 2);
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(res[0], res[1]);
}

// The grouped level-0 pass after grouped levels 3 to 1: the second group's level-0 weights stay,
// everything else is consumed; pre-filtered copies are released only when they took part.
TEST(MultiFrameDNS3DLevel0, GroupedAfterGroupedLevels) {
    for (int pre2D = 0; pre2D < 2; ++pre2D)
        for (int n1 : {1, 4}) {
            Filter f;
            DistinctKeys(f);
            f.bPre2DEnable = 0;
            f.m_nGroupFrameNum[0] = 4;
            // A one-frame second group is tried next to a full one.
            f.m_nGroupFrameNum[1] = n1;
            GroupBurst b(64, 64, 31);
            Level0Burst g0, g1;
            std::mt19937 rng(32);
            MakeLevel0(g0, 64, 64, rng);
            MakeLevel0(g1, 64, 64, rng);
            CMultiChannelImage low0[4], det0[4], pl[4], pd[4];
            for (int i = 0; i < 4; ++i) {
                RandomWavelet(low0[i], 64, 64, 1, rng);
                RandomWavelet(det0[i], 64, 64, 3, rng);
                RandomWavelet(pl[i], 64, 64, 1, rng);
                RandomWavelet(pd[i], 64, 64, 3, rng);
            }
            CYUV420Image out;
            testing::internal::CaptureStdout();
            // Group-1 images are passed only when the second group has more than its reference.
            bool ok = RunGrouped(f, b, 3, n1 > 1) && RunGrouped(f, b, 2, n1 > 1) && RunGrouped(f, b, 1, n1 > 1);
            f.bPre2DEnable = pre2D;
            // Group 0 supplies four low bands, details and pre-filtered copies with the chroma;
            // group 1 supplies its own low bands and details.
            ok = ok && f.YUV3DLevel0_FastGrouped(low0, det0, pl, pd, &g0.uv, g1.low, g1.det, &out);
            const std::string text = testing::internal::GetCapturedStdout();
            ASSERT_TRUE(ok) << pre2D << " " << n1 << text;
            EXPECT_EQ(LastValue(text, "YUV3DLevel0_Fast: CombineT"),
                      Filter::CombineThreshold(f.m_nYUVNoiseLevel[0][0], f.nCombineThreCoef[1]));
            EXPECT_EQ(out.m_nRight - out.m_nLeft, 128);
            EXPECT_EQ(MapState(f), "00000/00000");
            // Only the second group's level-0 weights, at index 1, remain.
            EXPECT_EQ(GroupMapState(f), "01000");
            EXPECT_EQ(low0[0].m_pData, nullptr);
            EXPECT_EQ(low0[3].m_pData, nullptr);
            // The second group's bands are consumed only when it had frames of its own.
            EXPECT_EQ(g1.low[0].m_pData == nullptr, n1 > 1);
            EXPECT_EQ(pl[0].m_pData == nullptr, pre2D == 1);
        }
}

}  // namespace
