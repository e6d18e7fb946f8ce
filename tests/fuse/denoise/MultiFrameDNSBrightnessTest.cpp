// Brightness part of the multi-frame denoise filter: boost gains, gamma and chroma gain tables,
// the frame accumulators and their conversions, and the long/short exposure fusion. Worked
// values as tables, closed forms for the curves, naive references for the conversions.
#include <gtest/gtest.h>

#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <vector>

#include "MultiFrameDNSTestUtil.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"

namespace {

using namespace mfdns_test;

TEST(MultiFrameDNSTables, BoostGains) {
    CMultiFrameYUVDNSFilter f;
    struct Case {
        int mean, gain;
        bool result;
    } autoCases[] = {{24, 256, true}, {60, 128, false}, {0, 256, true}, {47, 217, true}, {48, 128, false}};
    for (const Case& c : autoCases) {
        CYUV420Image fr;
        FlatFrame(fr, 8, 4, c.mean, 128, 128);
        EXPECT_EQ(f.ComputeAutoBoostGain(&fr), c.result) << c.mean;
        EXPECT_EQ(f.nAutoBoostGain, c.gain) << c.mean;
    }
    // HDR form: maximum 200, mean 40 gives min(256, 200); the lower bound is exclusive.
    CYUV420Image fr;
    FlatFrame(fr, 8, 4, 40, 128, 128);
    struct HdrCase {
        int low, maxGain, gain;
        bool result;
    } hdr[] = {{0, 200, 200, true}, {40, 200, 128, false}, {39, 200, 200, true}, {0, 100, 100, false}};
    for (const HdrCase& c : hdr) {
        f.nBoostTargetLow = c.low;
        EXPECT_EQ(f.ComputeHDRBoostGain(&fr, c.maxGain), c.result) << c.low;
        EXPECT_EQ(f.nAutoBoostGain, c.gain) << c.low;
    }
}

// The gamma table follows 255 (i/255)^p within rounding, never more than doubles a value, and is
// built only for frames darker than the target (p = 0.5 below the exponent 0.5).
TEST(MultiFrameDNSTables, AutoGammaTable) {
    CMultiFrameYUVDNSFilter f;
    struct Case {
        int mean;
        double p;
    } cases[] = {{16, 0.5}, {40, std::log10(64 / 255.0) / std::log10(40 / 255.0)}};
    for (const Case& c : cases) {
        CYUV420Image fr;
        FlatFrame(fr, 6, 4, c.mean, 128, 128);
        ASSERT_TRUE(f.BuildAutoGammaLUT(&fr));
        EXPECT_EQ(f.m_bGammaApplied, 1);
        EXPECT_EQ(f.m_GammaLUT[0], 0);
        EXPECT_EQ(f.m_GammaLUT[255], 255);
        for (int i = 1; i < 256; ++i) {
            const double curve = std::min(2.0 * i, 255.0 * std::pow(i / 255.0, c.p));
            EXPECT_LE(std::fabs(f.m_GammaLUT[i] - curve), 0.5 + 1e-3) << c.mean << " " << i;
            EXPECT_GE(f.m_GammaLUT[i], f.m_GammaLUT[i - 1]);
        }
    }
    CYUV420Image fr;
    FlatFrame(fr, 6, 4, 16, 128, 128);
    ASSERT_TRUE(f.BuildAutoGammaLUT(&fr));
    EXPECT_EQ(f.m_GammaLUT[1], 2);  // 15.97 limited to 2 x 1
    FlatFrame(fr, 6, 4, 64, 128, 128);
    EXPECT_FALSE(f.BuildAutoGammaLUT(&fr));
    EXPECT_EQ(f.m_bGammaApplied, 0);
    EXPECT_EQ(f.m_GammaLUT[1], 2);  // the previous table stays
}

// The mapped plane lands in the destination, sized to the source region.
TEST(MultiFrameDNSTables, ApplyGammaGrayWritesDestination) {
    CMultiFrameYUVDNSFilter f;
    CYUV420Image fr;
    FlatFrame(fr, 6, 4, 16, 128, 128);
    ASSERT_TRUE(f.BuildAutoGammaLUT(&fr));
    std::mt19937 rng(4);
    CGrayImage src, dst;
    ASSERT_TRUE(src.Allocate(20, 9, 1));
    for (int i = 0; i < 180; ++i) src.m_pData[i] = (uint8_t)(rng() & 255);
    const std::vector<uint8_t> orig(src.m_pData, src.m_pData + 180);
    src.m_nLeft = 3;
    src.m_nTop = 2;
    src.m_nRight = 17;
    src.m_nBottom = 9;
    ASSERT_TRUE(f.ApplyGammaGray(&src, &dst));
    ASSERT_EQ(dst.m_nRight - dst.m_nLeft, 14);
    ASSERT_EQ(dst.m_nBottom - dst.m_nTop, 7);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 14; ++x)
            ASSERT_EQ(dst.GetRow(y)[x], f.m_GammaLUT[orig[(size_t)(y + 2) * 20 + x + 3]]) << x << "," << y;
    CGrayImage three;
    ASSERT_TRUE(three.Allocate(4, 4, 3));
    EXPECT_FALSE(f.ApplyGammaGray(&three, &dst));
}

// The boost curve limited by the slope, its chroma gain (v / i in 1/64), the mid-tone gain and
// the colour kill that only takes back the extra gain of dark tones.
TEST(MultiFrameDNSTables, GammaAndChromaGainTables) {
    CMultiFrameYUVDNSFilter f;
    CYUV420Image fr;
    FlatFrame(fr, 8, 8, 20, 128, 128);
    const float S = 3.0f;
    f.bColorKillEnable = 0;
    ASSERT_TRUE(f.BuildGammaAndChromaGainLUT(&fr, 10, 64, S));
    const double p = std::max(0.5, std::log10(64 / 255.0) / std::log10(20 / 255.0));
    double sum = 0;
    EXPECT_EQ(f.m_ChromaGainLUT[0], 64);
    for (int i = 1; i < 256; ++i) {
        const double v = std::min((double)S * i, 255.0 * std::pow(i / 255.0, p));
        EXPECT_LE(std::fabs(f.m_BoostGammaLUT[i] - std::min(255.0, v)), 0.5 + 1e-3) << i;
        EXPECT_LE(std::fabs(f.m_ChromaGainLUT[i] - std::min(255.0, 64 * v / i)), 0.5 + 1e-3) << i;
        if (i >= 20 && i < 200) sum += f.m_ChromaGainLUT[i];
    }
    EXPECT_EQ(f.nAutoBoostGain, (int)(2 * sum + 90) / 180);
    const std::vector<uint8_t> noKill(f.m_ChromaGainLUT, f.m_ChromaGainLUT + 256);
    f.bColorKillEnable = 1;
    ASSERT_TRUE(f.BuildGammaAndChromaGainLUT(&fr, 10, 64, S));
    int32_t kill[256];
    f.BuildColorKillLUT(kill);
    for (int i = 1; i < 256; ++i) EXPECT_EQ(f.m_ChromaGainLUT[i], std::max(64, (noKill[i] * kill[i] + 128) >> 8)) << i;
    EXPECT_EQ(f.m_ChromaGainLUT[40], noKill[40]);
    // A mean outside (low, target) builds nothing and leaves the gain at 1.0.
    FlatFrame(fr, 8, 8, 70, 128, 128);
    EXPECT_FALSE(f.BuildGammaAndChromaGainLUT(&fr, 10, 64, S));
    EXPECT_EQ(f.nAutoBoostGain, 128);
    EXPECT_EQ(f.m_ChromaGainLUT[6], std::max(64, (noKill[6] * kill[6] + 128) >> 8));
}

// Per-block reference of the gamma application; an odd last row and column stay as they were.
TEST(MultiFrameDNSTables, ApplyGammaYUV420MatchesReference) {
    CMultiFrameYUVDNSFilter f;
    CYUV420Image fr;
    FlatFrame(fr, 8, 8, 20, 128, 128);
    ASSERT_TRUE(f.BuildGammaAndChromaGainLUT(&fr, 10, 64, 4.0f));
    std::mt19937 rng(9);
    RandomFrame(fr, 12, 10, rng);
    fr.m_nRight = 11;
    fr.m_nBottom = 9;
    const std::vector<uint8_t> before(fr.m_pData, fr.m_pData + 12 * 10 * 3 / 2);
    ASSERT_TRUE(f.ApplyGammaYUV420(&fr));
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 12; ++x) {
            const uint8_t v = before[(size_t)y * 12 + x];
            const bool mapped = y < 8 && x < 10;
            EXPECT_EQ(fr.m_pY[(size_t)y * 12 + x], mapped ? f.m_BoostGammaLUT[v] : v) << x << "," << y;
        }
    for (int by = 0; by < 5; ++by)
        for (int bx = 0; bx < 6; ++bx) {
            int s = 0;
            for (int k = 0; k < 4; ++k) s += before[(size_t)(2 * by + k / 2) * 12 + 2 * bx + k % 2];
            const int g = f.m_ChromaGainLUT[(s + 2) >> 2];
            for (int c = 0; c < 2; ++c) {
                const int u = before[120 + (size_t)by * 12 + 2 * bx + c];
                int want = u;
                if (by < 4 && bx < 5) {
                    const double scaled = 128 + (u - 128) * g / 64.0;
                    want = u == 128 ? 128 : (int)(u > 128 ? std::floor(scaled + 0.5) : std::ceil(scaled - 0.5));
                    want = std::min(255, std::max(0, want));
                }
                EXPECT_EQ(fr.m_pUV[(size_t)by * 12 + 2 * bx + c], want) << bx << "," << by;
            }
        }
    // Gain 64 leaves chroma alone.
    for (int i = 0; i < 256; ++i) f.m_ChromaGainLUT[i] = 64;
    RandomFrame(fr, 8, 4, rng);
    const std::vector<uint8_t> uv(fr.m_pUV, fr.m_pUV + 16);
    ASSERT_TRUE(f.ApplyGammaYUV420(&fr));
    EXPECT_EQ(std::vector<uint8_t>(fr.m_pUV, fr.m_pUV + 16), uv);
}

// ---- Accumulators ----

void Accumulate(CMultiFrameYUVDNSFilter& f, CYUV420Image* fr, int n, bool weighted, const int* weights = nullptr) {
    for (int k = 0; k < n; ++k) {
        f.m_nFrameNum = k == 0 ? 1 : n;
        if (weighted)
            ASSERT_TRUE(f.AccumulateFrameYUV420Weighted(&fr[k], weights ? weights[k] : 16));
        else
            ASSERT_TRUE(f.AccumulateFrameYUV420(&fr[k]));
    }
    f.m_nFrameNum = n;
}

TEST(MultiFrameDNSAccum, WorkedValues) {
    CMultiFrameYUVDNSFilter f;
    CYUV420Image fr[4], out;
    for (int k = 0; k < 4; ++k) FlatFrame(fr[k], 8, 6, 50, 128, 128);
    Accumulate(f, fr, 4, false);
    ASSERT_TRUE(f.AccumulatorToYUV420(&out));
    EXPECT_EQ(Y(out, 7, 5), 50);
    EXPECT_EQ(C(out, 3, 2, 0), 128);
    EXPECT_EQ(C(out, 3, 2, 1), 128);

    // Weighted: Y 100 first, then Y 60 at weight 16: 2560 over a weight of 32 gives 80.
    FlatFrame(fr[0], 8, 6, 100, 128, 128);
    FlatFrame(fr[1], 8, 6, 60, 128, 128);
    Accumulate(f, fr, 2, true);
    EXPECT_EQ(f.m_YAccumulator.GetRow(0)[0], 2560);
    EXPECT_EQ(f.m_nAccumWeight, 32);
    ASSERT_TRUE(f.WeightedAccumulatorToYUV420(&out));
    EXPECT_EQ(Y(out, 0, 0), 80);

    // Gains: N = 4 at mean 20 gives 512 (cap 512), N = 1 is capped at 256.
    for (int k = 0; k < 4; ++k) FlatFrame(fr[k], 8, 6, 20, 128, 128);
    Accumulate(f, fr, 4, false);
    EXPECT_FALSE(f.ComputeAccumulatedBoostGain());
    EXPECT_EQ(f.nAutoBoostGain, 512);
    Accumulate(f, fr, 1, false);
    EXPECT_FALSE(f.ComputeAccumulatedBoostGain());
    EXPECT_EQ(f.nAutoBoostGain, 256);
    // One bright sample clips at the boosted level.
    fr[0].m_pY[0] = 200;
    Accumulate(f, fr, 1, false);
    EXPECT_TRUE(f.ComputeAccumulatedBoostGain());
    EXPECT_EQ(f.m_bBoostClipped, 1);

    // Boosted conversion, N = 1, gain 256, luma 6: chroma 148 gives 133 with colour kill, 168 without.
    FlatFrame(fr[0], 4, 4, 6, 148, 108);
    Accumulate(f, fr, 1, false);
    f.nAutoBoostGain = 256;
    ASSERT_TRUE(f.AccumulatorToBoostedYUV420(&out));
    EXPECT_EQ(Y(out, 3, 3), 12);
    EXPECT_EQ(C(out, 1, 1, 0), 133);
    f.bColorKillEnable = 0;
    ASSERT_TRUE(f.AccumulatorToBoostedYUV420(&out));
    EXPECT_EQ(C(out, 1, 1, 0), 168);
    // A gain below 1.0 on bright blocks: the kill index is limited to 255.
    f.bColorKillEnable = 1;
    FlatFrame(fr[0], 4, 4, 255, 200, 50);
    Accumulate(f, fr, 1, false);
    f.nAutoBoostGain = 64;
    ASSERT_TRUE(f.AccumulatorToBoostedYUV420(&out));
    EXPECT_EQ(Y(out, 0, 0), 128);
    EXPECT_EQ(C(out, 0, 0, 0), 128 + (32768 * 72 + 32768) / 65536);
}

// The plain sum is exact up to 257 frames of 255 and wraps beyond.
TEST(MultiFrameDNSAccum, SixteenBitWrap) {
    CMultiFrameYUVDNSFilter f;
    CYUV420Image fr;
    FlatFrame(fr, 2, 2, 255, 255, 255);
    f.m_nFrameNum = 1;
    ASSERT_TRUE(f.AccumulateFrameYUV420(&fr));
    f.m_nFrameNum = 16;
    for (int k = 1; k < 257; ++k) ASSERT_TRUE(f.AccumulateFrameYUV420(&fr));
    EXPECT_EQ(f.m_YAccumulator.GetRow(0)[0], 65535);
    ASSERT_TRUE(f.AccumulateFrameYUV420(&fr));
    EXPECT_EQ(f.m_YAccumulator.GetRow(0)[0], 254);
}

// Conversions against the exact mean of the burst: within half a step plus the 1/65536 bias.
TEST(MultiFrameDNSAccum, ConversionsMatchExactMean) {
    std::mt19937 rng(21);
    for (int n = 1; n <= 6; ++n) {
        CMultiFrameYUVDNSFilter f;
        CYUV420Image fr[6], out;
        for (int k = 0; k < n; ++k) RandomFrame(fr[k], 14, 10, rng);
        Accumulate(f, fr, n, false);
        ASSERT_TRUE(f.AccumulatorToYUV420(&out));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 14; ++x) {
                double m = 0;
                for (int k = 0; k < n; ++k) m += Y(fr[k], x, y);
                ASSERT_LE(std::fabs(Y(out, x, y) - m / n), 0.52) << n;
            }
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 7; ++x)
                for (int c = 0; c < 2; ++c) {
                    double m = 0;
                    for (int k = 0; k < n; ++k) m += C(fr[k], x, y, c) - 128;
                    // (v + half) / 65536 truncates toward zero: positive offsets round to nearest,
                    // negative ones end up to 1.5 steps nearer to 128.
                    const double err = C(out, x, y, c) - 128 - m / n;
                    if (m >= 0)
                        ASSERT_LE(std::fabs(err), 0.52) << n;
                    else
                        ASSERT_TRUE(err >= -0.02 && err <= 1.52) << n << " " << err;
                }
        // Weighted with equal weights converts to the same mean; boosted by 1.0 too (luma).
        int w[6] = {16, 16, 16, 16, 16, 16};
        CYUV420Image outW, outB;
        Accumulate(f, fr, n, true, w);
        ASSERT_TRUE(f.WeightedAccumulatorToYUV420(&outW));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 14; ++x) ASSERT_LE(std::abs((int)Y(outW, x, y) - (int)Y(out, x, y)), 1);
        f.nAutoBoostGain = 128;
        ASSERT_TRUE(f.WeightedAccumulatorToBoostedYUV420(&outB));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 14; ++x) ASSERT_LE(std::abs((int)Y(outB, x, y) - (int)Y(outW, x, y)), 1);
    }
}

TEST(MultiFrameDNSAccum, Refusals) {
    CMultiFrameYUVDNSFilter f;
    CYUV420Image fr, odd, other, out;
    FlatFrame(fr, 8, 8, 100, 128, 128);
    FlatFrame(other, 8, 6, 100, 128, 128);
    ASSERT_TRUE(odd.AllocateSemiPlanar(8, 8));
    odd.m_nRight = 7;
    for (int n : {0, 17}) {
        f.m_nFrameNum = n;
        EXPECT_FALSE(f.AccumulateFrameYUV420(&fr));
        EXPECT_FALSE(f.AccumulatorToYUV420(&out));
    }
    f.m_nFrameNum = 1;
    EXPECT_FALSE(f.AccumulateFrameYUV420(&odd));
    EXPECT_FALSE(f.AccumulateFrameYUV420Weighted(&odd, 16));
    ASSERT_TRUE(f.AccumulateFrameYUV420Weighted(&fr, 16));
    f.m_nFrameNum = 4;
    EXPECT_FALSE(f.AccumulateFrameYUV420Weighted(&other, 16));  // another size than the first frame
    EXPECT_FALSE(f.AccumulateFrameYUV420Weighted(&fr, -1));
    // 16 + 241 = 257 is the most that fits; one more would wrap.
    ASSERT_TRUE(f.AccumulateFrameYUV420Weighted(&fr, 241));
    EXPECT_EQ(f.m_nAccumWeight, 257);
    EXPECT_FALSE(f.AccumulateFrameYUV420Weighted(&fr, 1));
    EXPECT_EQ(f.m_nAccumWeight, 257);
    ASSERT_TRUE(f.WeightedAccumulatorToYUV420(&out));
    EXPECT_EQ(Y(out, 0, 0), 100);
}

// The parallel weighted accumulation gives the same sums for teams of 1 and 4.
TEST(MultiFrameDNSAccum, WeightedTeamsAgree) {
    std::mt19937 rng(5);
    CYUV420Image fr[3];
    for (int k = 0; k < 3; ++k) RandomFrame(fr[k], 96, 300, rng);
    const int w[3] = {16, 9, 30};
    std::vector<uint16_t> res[2];
    const int saved = omp_get_max_threads();
    for (int t = 0; t < 2; ++t) {
        omp_set_num_threads(t == 0 ? 1 : 4);
        CMultiFrameYUVDNSFilter f;
        Accumulate(f, fr, 3, true, w);
        res[t].assign(f.m_YAccumulator.m_pData, f.m_YAccumulator.m_pData + 96 * 300);
        res[t].insert(res[t].end(), f.m_UVAccumulator.m_pData, f.m_UVAccumulator.m_pData + 96 * 150);
    }
    omp_set_num_threads(saved);
    EXPECT_EQ(res[0], res[1]);
}

// ---- Long and short exposure fusion ----

TEST(MultiFrameDNSFusion, WeightAndMaskRules) {
    CMultiFrameYUVDNSFilter f;
    CMultiChannelImage low;
    ASSERT_TRUE(low.Allocate(6, 1, 6));
    const int D[6] = {100, 382, 383, 510, 0, 450}, E[6] = {494, 495, 510, 511, 0, 100};
    for (int x = 0; x < 6; ++x)
        for (int c = 0; c < 6; ++c) low.m_pData[6 * x + c] = (short)(c == 0 ? D[x] : (c == 3 ? E[x] : 7));
    CGrayImage W, M;
    ASSERT_TRUE(f.BuildLongShortWeights(&low, &W, &M));
    const int wantW[6] = {128, 128, 128, 1, 128, 61}, wantM[6] = {0, 0, 120, 128, 0, 0};
    for (int x = 0; x < 6; ++x) {
        EXPECT_EQ(W.GetRow(0)[x], wantW[x]) << x;
        EXPECT_EQ(M.GetRow(0)[x], wantM[x]) << x;
    }
    EXPECT_EQ(f.m_nLMeanY, (100 + 382 + 383 + 510 + 0 + 450) / 6);
    EXPECT_EQ(f.m_nSMeanY, (494 + 495 + 510 + 511 + 0 + 100) / 6);
    const int comb = 100 + 382 + (510 + ((383 - 510) * 128) / 128) + (511 + ((510 - 511) * 1) / 128) + 0 +
                     (100 + ((450 - 100) * 61) / 128);
    EXPECT_EQ(f.m_nCMeanY, comb / 6);

    // Blend of the bands by the weights: weight 128 takes the long channel, 0 the short one.
    CGrayImage w2;
    ASSERT_TRUE(w2.Allocate(6, 1, 1));
    const uint8_t wv[6] = {128, 0, 64, 1, 127, 128};
    for (int x = 0; x < 6; ++x) w2.m_pData[x] = wv[x];
    CMultiChannelImage out;
    ASSERT_TRUE(f.BlendLongShortBands(&low, &w2, &out));
    ASSERT_EQ(out.m_nDim, 3);
    for (int x = 0; x < 6; ++x) EXPECT_EQ(out.GetRow(0)[3 * x], E[x] + ((D[x] - E[x]) * wv[x]) / 128) << x;
}

TEST(MultiFrameDNSFusion, PyramidDepth) {
    struct Case {
        int w, h, top;
    } cases[] = {{4, 4, 1}, {10, 10, 2}, {9, 100, 2}, {1, 1, 1}, {1 << 20, 1 << 20, 15}, {3000, 2000, 9}};
    for (const Case& c : cases) EXPECT_EQ(CMultiFrameYUVDNSFilter::LongShortPyramidTop(c.w, c.h), c.top) << c.w;
}

TEST(MultiFrameDNSFusion, NormalizeBrightness) {
    CMultiFrameYUVDNSFilter f;
    CMultiChannelImage low, det;
    CGrayImage mask;
    ASSERT_TRUE(low.Allocate(2, 1, 3));
    ASSERT_TRUE(det.Allocate(2, 1, 3));
    ASSERT_TRUE(mask.Allocate(2, 1, 1));
    const short lv[6] = {600, -3, 5, 100, 7, -7}, dv[6] = {100, -100, 1, 0, 511, -511};
    for (int i = 0; i < 6; ++i) {
        low.m_pData[i] = lv[i];
        det.m_pData[i] = dv[i];
    }
    mask.m_pData[0] = mask.m_pData[1] = 0;
    ASSERT_TRUE(f.NormalizeHDRBrightness(&low, &mask, &det));
    // maxY1 = 600 gives f = 436: 600 -> 510, -3 -> -3 (floor), detail 100 -> 85, -100 -> -85.
    const short wl[6] = {510, -3, 4, 85, 5, -6}, wd[6] = {85, -85, 0, 0, 435, -435};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(low.m_pData[i], wl[i]) << i;
        EXPECT_EQ(det.m_pData[i], wd[i]) << i;
    }
    // A full mask takes maxY1 as the mask-weighted mean (here 500): nothing changes.
    low.m_pData[0] = 600;
    low.m_pData[3] = 400;
    mask.m_pData[0] = mask.m_pData[1] = 128;
    ASSERT_TRUE(f.NormalizeHDRBrightness(&low, &mask, &det));
    EXPECT_EQ(low.m_pData[0], 600);
}

// a -= b over a's region and b += a over b's region, wrapping in 16 bits, the other image's rows
// clamped to its height: one row serves all. An operand with a buffer and no row is refused with
// nothing changed: its row 0 of 40 three-channel samples (240 bytes) would be read past its
// 128-byte block.
TEST(MultiFrameDNSFusion, SubtractAndAddShortImages) {
    CMultiFrameYUVDNSFilter f;
    CMultiChannelImage a, b;
    ASSERT_TRUE(a.Allocate(2, 2, 1));
    ASSERT_TRUE(b.Allocate(2, 1, 1));
    const short av[4] = {1000, -5, 32767, 0}, bv[2] = {300, -32768};
    memcpy(a.m_pData, av, sizeof av);
    memcpy(b.m_pData, bv, sizeof bv);
    ASSERT_TRUE(f.SubtractShortImage(&a, &b));
    // 1000 - 300, -5 + 32768 = 32763; 32767 - 300, 0 + 32768 wraps to -32768.
    const short wantA[4] = {700, 32763, 32467, -32768};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(a.m_pData[i], wantA[i]) << i;
    CMultiChannelImage c;
    ASSERT_TRUE(c.Allocate(2, 3, 1));
    const short cv[6] = {1, 2, 3, 4, 5, 6};
    memcpy(c.m_pData, cv, sizeof cv);
    ASSERT_TRUE(f.AddShortImage(&b, &c));  // b's one row added to every row of c
    const short wantC[6] = {301, -32766, 303, -32764, 305, -32762};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(c.m_pData[i], wantC[i]) << i;

    CMultiChannelImage big;
    ASSERT_TRUE(big.Allocate(40, 1, 3));
    for (int i = 0; i < 120; ++i) big.m_pData[i] = (short)(3 * i);
    for (int op = 0; op < 2; ++op) {
        bool ok = true;
        testing::internal::CaptureStdout();
        const size_t changed = WithRowlessImage<CMultiChannelImage>(40, 3, 0, [&](CMultiChannelImage& none) {
            ok = op == 0 ? f.SubtractShortImage(&big, &none) : f.AddShortImage(&none, &big);
        });
        EXPECT_NE(testing::internal::GetCapturedStdout(), "") << op;
        EXPECT_FALSE(ok) << op;
        EXPECT_EQ(changed, 0u) << op;
        for (int i = 0; i < 120; ++i) ASSERT_EQ(big.m_pData[i], (short)(3 * i)) << op;
    }
}

TEST(MultiFrameDNSFusion, DecomposeChannelsAndSizeCheck) {
    CMultiFrameYUVDNSFilter f;
    CYUV420Image L, S, other;
    FlatFrame(L, 4, 2, 10, 130, 120);
    FlatFrame(S, 4, 2, 5, 128, 100);
    L.m_pY[0] = 255;
    L.m_pY[1] = 0;
    L.m_pY[4] = 0;
    L.m_pY[5] = 0;
    CMultiChannelImage low, det;
    ASSERT_TRUE(f.DecomposeLongShort(&L, &S, &low, &det));
    ASSERT_EQ(low.m_nDim, 6);
    const short wantLow0[6] = {127, 4, -16, 10, 0, -56}, wantDet0[6] = {127, 127, 127, 0, 0, 0};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(low.GetRow(0)[c], wantLow0[c]) << c;
        EXPECT_EQ(det.GetRow(0)[c], wantDet0[c]) << c;
    }
    EXPECT_EQ(low.GetRow(0)[6], 20);
    FlatFrame(other, 4, 4, 5, 128, 100);
    EXPECT_FALSE(f.DecomposeLongShort(&L, &other, &low, &det));
}

// With every long weight at 128 the fused result is the long exposure up to the Haar rounding,
// at any pyramid depth; no dump file is written with dumps off.
TEST(MultiFrameDNSFusion, LongExposureWhenNothingSaturates) {
    std::mt19937 rng(13);
    for (int size : {8, 34, 96}) {
        CMultiFrameYUVDNSFilter f;
        f.bDumpDebugFile = 0;
        CYUV420Image fr[3], longExp, out;
        for (int k = 0; k < 3; ++k) RandomFrame(fr[k], size, size + 2, rng, 20, 120);
        Accumulate(f, fr, 3, false);
        f.nAutoBoostGain = 200;
        ASSERT_TRUE(f.AccumulatorToBoostedYUV420(&longExp));
        CMultiChannelImage det;
        ASSERT_TRUE(f.FuseLongShortHDR(&out, &det));
        ASSERT_EQ(out.m_nRight - out.m_nLeft, size);
        ASSERT_EQ(out.m_nBottom - out.m_nTop, size + 2);
        for (int y = 0; y < size + 2; ++y)
            for (int x = 0; x < size; ++x) ASSERT_LE(std::abs((int)Y(out, x, y) - (int)Y(longExp, x, y)), 1) << size;
        for (int y = 0; y < (size + 2) / 2; ++y)
            for (int x = 0; x < size / 2; ++x)
                for (int c = 0; c < 2; ++c) ASSERT_EQ(C(out, x, y, c), C(longExp, x, y, c)) << size;
    }
}

// The five HDR dumps appear, under their "_opt.bmp" names, only with both dump switches on.
TEST(MultiFrameDNSFusion, DumpsOnlyWhenSwitchedOn) {
    char tmpl[] = "/tmp/mfhdrXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    char cwd[1024];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    ASSERT_EQ(chdir(tmpl), 0);
    ASSERT_EQ(mkdir("HDRDump", 0755), 0);
    const char* names[] = {"HDRDump/Avg_S_opt.bmp", "HDRDump/Avg_L_opt.bmp", "HDRDump/Weight_opt.bmp",
                           "HDRDump/SYMask_opt.bmp", "HDRDump/FusionY_opt.bmp"};
    std::mt19937 rng(31);
    for (int on = 0; on < 2; ++on) {
        CMultiFrameYUVDNSFilter f;
        EXPECT_EQ(f.bDumpDebugFile, 1);  // the key's default; the flow's switch decides
        f.m_bFlowDumpEnable = on;
        CYUV420Image fr[2], out;
        for (int k = 0; k < 2; ++k) RandomFrame(fr[k], 24, 16, rng);
        Accumulate(f, fr, 2, false);
        f.nAutoBoostGain = 300;
        CMultiChannelImage det;
        ASSERT_TRUE(f.FuseLongShortHDR(&out, &det));
        for (const char* n : names) {
            struct stat st;
            EXPECT_EQ(stat(n, &st) == 0, on == 1) << n;
        }
    }
    ASSERT_EQ(chdir(cwd), 0);
    const std::string cmd = std::string("rm -rf ") + tmpl;
    EXPECT_EQ(system(cmd.c_str()), 0);
}

}  // namespace
