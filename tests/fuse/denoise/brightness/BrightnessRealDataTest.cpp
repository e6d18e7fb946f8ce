// A dark burst of a real scene brightened by the multi-frame denoise filter: three copies of a
// quality-kit bracket's EV -2 frame with independent Gaussian noise are accumulated, the boost
// gain is taken from the sums and the long/short fusion brightens the average. The fused frame's
// mean luma moves toward the boost target, and the kit's scorer finds no more clipped highlights
// in it than in the plainly boosted average.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <random>
#include <regex>
#include <string>

#include "XlqTestPaths.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "tests/QualityKitTools.h"

namespace {

using xlqtest::Exists;
using xlqtest::Field;
using xlqtest::RunCommand;

double MeanY(const CYUV420Image& f) {
    const int w = f.m_nRight - f.m_nLeft, h = f.m_nBottom - f.m_nTop;
    double s = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) s += f.m_pY[(size_t)y * f.m_nYStride + x];
    return s / ((double)w * h);
}

// Writes the frame as NV21 (chroma V before U), the scorer's input.
bool SaveNV21(const CYUV420Image& f, const std::string& path) {
    const int w = f.m_nRight - f.m_nLeft, h = f.m_nBottom - f.m_nTop;
    FILE* fp = fopen(path.c_str(), "wb");
    if (fp == nullptr) return false;
    bool ok = true;
    for (int y = 0; y < h && ok; ++y) ok = fwrite(f.m_pY + (size_t)y * f.m_nYStride, 1, (size_t)w, fp) == (size_t)w;
    std::string row((size_t)w, '\0');
    for (int y = 0; y < h / 2 && ok; ++y) {
        const uint8_t* uv = f.m_pUV + (size_t)y * f.m_nUVStride;
        for (int x = 0; x < w / 2; ++x) {
            row[2 * x] = (char)uv[2 * x + 1];
            row[2 * x + 1] = (char)uv[2 * x];
        }
        ok = fwrite(row.data(), 1, (size_t)w, fp) == (size_t)w;
    }
    fclose(fp);
    return ok;
}

TEST(MultiFrameDNSBrightness, DarkBurstOfRealScene) {
    const std::string kit = XLQ_QUALITY_OUT;
    const std::string dir = kit + "/brackets/Desk-static";
    ASSERT_TRUE(Exists(dir + "/ev-2.nv21.yuv") && Exists(kit + "/bin/score"))
        << "the quality brackets or the kit's scorer are missing under " << kit
        << " (scripts/install-deps.sh renders them)";
    const int w = 644, h = 874;
    CYUV420Image clean;
    ASSERT_TRUE(clean.LoadYUV420File((dir + "/ev-2.nv21.yuv").c_str(), w, h, 1));

    CMultiFrameYUVDNSFilter f;
    f.bDumpDebugFile = 0;
    // The EV -2 frame has a mean luma near 80: aim the boost above it.
    f.nAutoBoostMeanYThre = 120;
    f.nAutoBoostMeanYTarget = 120;
    std::mt19937 rng(2024);
    std::normal_distribution<double> noiseY(0.0, 4.0), noiseC(0.0, 2.0);
    const size_t ySize = (size_t)w * h, uvSize = (size_t)w * (h / 2);
    for (int k = 0; k < 3; ++k) {
        CYUV420Image noisy;
        ASSERT_TRUE(noisy.AllocateSemiPlanar(w, h));
        for (size_t i = 0; i < ySize + uvSize; ++i) {
            const double v = clean.m_pData[i] + (i < ySize ? noiseY(rng) : noiseC(rng));
            noisy.m_pData[i] = (uint8_t)std::min(255.0, std::max(0.0, std::floor(v + 0.5)));
        }
        f.m_nFrameNum = k == 0 ? 1 : 3;
        ASSERT_TRUE(f.AccumulateFrameYUV420(&noisy));
    }
    f.ComputeAccumulatedBoostGain();
    EXPECT_GT(f.nAutoBoostGain, 128);

    CYUV420Image avg, boosted, fused;
    CMultiChannelImage detail;
    ASSERT_TRUE(f.AccumulatorToYUV420(&avg));
    ASSERT_TRUE(f.AccumulatorToBoostedYUV420(&boosted));
    ASSERT_TRUE(f.FuseLongShortHDR(&fused, &detail));
    ASSERT_EQ(fused.m_nRight - fused.m_nLeft, w);
    ASSERT_EQ(fused.m_nBottom - fused.m_nTop, h);

    const double target = f.nAutoBoostMeanYTarget, mAvg = MeanY(avg), mFused = MeanY(fused);
    printf("mean luma: average %.2f, boosted %.2f, fused %.2f (target %.0f, gain %d)\n", mAvg, MeanY(boosted),
           mFused, target, f.nAutoBoostGain);
    EXPECT_GT(mFused, mAvg);
    EXPECT_LT(std::fabs(mFused - target), std::fabs(mAvg - target));

    const std::string outFused = std::string(XLQ_SCRATCH_DIR) + "/brightness_fused.nv21.yuv";
    const std::string outBoost = std::string(XLQ_SCRATCH_DIR) + "/brightness_boosted.nv21.yuv";
    ASSERT_TRUE(SaveNV21(fused, outFused));
    ASSERT_TRUE(SaveNV21(boosted, outBoost));
    const std::string sF = RunCommand(kit + "/bin/score --bracket " + dir + " " + outFused);
    const std::string sB = RunCommand(kit + "/bin/score --bracket " + dir + " " + outBoost);
    const double clipF = Field(sF, "clip_hi"), clipB = Field(sB, "clip_hi");
    printf("fused: %s\nboosted: %s\n", sF.c_str(), sB.c_str());
    ASSERT_GE(clipF, 0.0) << sF;
    ASSERT_GE(clipB, 0.0) << sB;
    EXPECT_LE(clipF, clipB);
    unlink(outFused.c_str());
    unlink(outBoost.c_str());
}

}  // namespace
