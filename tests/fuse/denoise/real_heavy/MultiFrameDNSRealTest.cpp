// Level-0 fast pass on a real frame with added Gaussian noise: the cell kernels raise the luma
// PSNR against the clean frame, the pass without denoising equals the plain inverse outside the
// blended flat cells, and a flat percentile of 50 makes at least half of the map flat.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/resample/WaveletPyramid.h"
#include "tests/CaptureGuard.h"

namespace {

// The file's frame is 644 x 874; the passes take the top-left 640 x 864 (level-0 cells in whole
// level-1 blocks).
constexpr int kFileW = 644, kFileH = 874, kW = 640, kH = 864;

// The Desk ev0 frame (NV21) as a 4:2:0 frame with U, V order, clean and with noise.
bool LoadFrames(CYUV420Image& clean, CYUV420Image& noisy) {
    const std::string path = std::string(XLQ_BRACKETS_DIR) + "/Desk-static/ev0.nv21.yuv";
    std::vector<uint8_t> file((size_t)kFileW * kFileH * 3 / 2);
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    const size_t got = fread(file.data(), 1, file.size(), f);
    fclose(f);
    if (got != file.size()) return false;
    std::vector<uint8_t> buf((size_t)kW * kH * 3 / 2);
    for (int y = 0; y < kH; ++y) memcpy(&buf[(size_t)y * kW], &file[(size_t)y * kFileW], kW);
    for (int y = 0; y < kH / 2; ++y)
        for (int x = 0; x < kW; x += 2) {
            const uint8_t* vu = &file[(size_t)kFileW * kFileH + (size_t)y * kFileW + x];
            buf[(size_t)kW * kH + (size_t)y * kW + x] = vu[1];
            buf[(size_t)kW * kH + (size_t)y * kW + x + 1] = vu[0];
        }
    if (!clean.AllocateSemiPlanar(kW, kH) || !noisy.AllocateSemiPlanar(kW, kH)) return false;
    memcpy(clean.m_pData, buf.data(), buf.size());
    std::mt19937 rng(77);
    std::normal_distribution<double> gy(0.0, 8.0), gc(0.0, 4.0);
    for (size_t i = 0; i < buf.size(); ++i) {
        const double v = buf[i] + (i < (size_t)kW * kH ? gy(rng) : gc(rng));
        noisy.m_pData[i] = (uint8_t)std::min(255.0, std::max(0.0, std::round(v)));
    }
    return true;
}

double LumaPsnr(const CYUV420Image& a, const CYUV420Image& b) {
    double se = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const double d = (double)a.m_pY[(size_t)y * a.m_nYStride + x] - b.m_pY[(size_t)y * b.m_nYStride + x];
            se += d * d;
        }
    return 10.0 * std::log10(255.0 * 255.0 / (se / ((double)kW * kH)));
}

struct Level0 {
    CMultiChannelImage low, detail;
};

void Prepare(CMultiFrameYUVDNSFilter& f, const Level0& l, int choice, int flatPercent) {
    f.m_nFrameNum = 1;
    for (int n = 0; n < 4; ++n) {
        f.m_nYUVNoiseLevel[n][0] = 400;
        f.m_nYUVNoiseLevel[n][1] = 200;
        f.m_nYUVNoiseLevel[n][2] = 200;
    }
    f.m_nMinYNoise[1] = 100;
    f.bAftFusionFast2DEnable[0] = choice;
    f.nFlatPercent = flatPercent;
    f.m_nAdjustedFlatThreshold = 4;
    const int W = l.low.m_nWidth, H = l.low.m_nHeight;
    ASSERT_TRUE(f.m_DirMap[2].Allocate(W / 2, H / 2, 1));
    memset(f.m_DirMap[2].m_pData, 0, (size_t)f.m_DirMap[2].m_nBufferSize);
    ASSERT_TRUE(f.ShortYUVToByteYUVDiv2(l.low, f.m_CoarseYUVImage));
}

TEST(MultiFrameDNSReal, Level0FastOnANoisyFrame) {
    CYUV420Image clean, noisy;
    ASSERT_TRUE(LoadFrames(clean, noisy)) << "Desk-static/ev0.nv21.yuv missing under " << XLQ_BRACKETS_DIR
                                          << " (render the quality brackets first)";
    Level0 l;
    ASSERT_TRUE(YUV420ToShortYUV(&noisy, &l.low, &l.detail));
    const double before = LumaPsnr(noisy, clean);

    for (int choice : {1, 2}) {
        CMultiFrameYUVDNSFilter f;
        Prepare(f, l, choice, 0);
        CYUV420Image out;
        xlqtest::StdoutCapture capture1;
        ASSERT_TRUE(f.YUVLevel0_Fast(l.low, l.detail, out));
        capture1.Take();
        const double after = LumaPsnr(out, clean);
        fprintf(stderr, "kernel choice %d: luma PSNR %.2f dB -> %.2f dB\n", choice, before, after);
        EXPECT_GT(after, before + 1.0) << "kernel choice " << choice << ": " << before << " dB -> " << after << " dB";
    }

    // Choice 0: the plain inverse except in cells blended as flat.
    {
        CMultiFrameYUVDNSFilter f, g;
        Prepare(f, l, 0, 0);
        CYUV420Image out, plain;
        xlqtest::StdoutCapture capture2;
        ASSERT_TRUE(f.YUVLevel0_Fast(l.low, l.detail, out));
        capture2.Take();
        ASSERT_TRUE(g.YUVH2YUV420Image(l.low, l.detail, plain));
        // The same flatness map and threshold from a second filter.
        g.m_nAdjustedFlatThreshold = 4;
        g.m_nYUVNoiseLevel[0][0] = 400;
        g.m_nFrameNum = 1;
        const int n = g.Level0NoiseThreshold();
        CGrayImage map;
        ASSERT_TRUE(g.EstimateFlatRegion(l.low, map, &n, 3));
        const int t = g.m_nAdjustedFlatThreshold < 4 ? 1 : g.m_nAdjustedFlatThreshold >> 1;
        const int K = (t >= 6 && t <= 11) ? 16 : (t < 6 || t <= 24) ? 32 : (t <= 40 ? 64 : 8);
        int64_t flatCells = 0, cells = 0;
        for (int i = 0; i < l.low.m_nHeight; ++i)
            for (int k = 0; k < l.low.m_nWidth; ++k) {
                ++cells;
                if (map.m_pData[(size_t)i * map.m_nWidth + k] < K) {
                    ++flatCells;
                    continue;
                }
                for (int dy = 0; dy < 2; ++dy)
                    for (int dx = 0; dx < 2; ++dx) {
                        const size_t p = (size_t)(2 * i + dy) * out.m_nYStride + 2 * k + dx;
                        ASSERT_EQ(out.m_pY[p], plain.m_pY[p]) << k << "," << i;
                    }
                ASSERT_EQ(out.m_pUV[(size_t)i * out.m_nUVStride + 2 * k], plain.m_pUV[(size_t)i * plain.m_nUVStride + 2 * k]);
            }
        EXPECT_GT(flatCells, 0);
        EXPECT_LT(flatCells, cells);
    }

    // A flat percentile of 50: at least half of the map lies below the threshold used.
    {
        CMultiFrameYUVDNSFilter f;
        Prepare(f, l, 1, 50);
        CYUV420Image out;
        xlqtest::StdoutCapture capture3;
        ASSERT_TRUE(f.YUVLevel0_Fast(l.low, l.detail, out));
        const std::string text = capture3.Take();
        const size_t p = text.find("Flat Ratio: ");
        ASSERT_NE(p, std::string::npos);
        EXPECT_GE(atof(text.c_str() + p + 12), 0.5);
    }
}

}  // namespace
