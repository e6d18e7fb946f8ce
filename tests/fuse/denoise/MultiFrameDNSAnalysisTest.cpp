// Analysis helpers of the multi-frame denoise filter: the ratio image against a naive reference
// on OpenCV's reflected border, worked values of the energy, scaling, radial gain, Wiener and
// edge operations, and the four-luma and chroma planes against the interleaved cells.
#include <gtest/gtest.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "tests/CaptureGuard.h"

namespace {

using Filter = CMultiFrameYUVDNSFilter;

void LumaLevel(CMultiChannelImage& img, int w, int h, const std::vector<int>& luma) {
    ASSERT_TRUE(img.Allocate(w, h, 3));
    for (int i = 0; i < w * h; ++i) {
        img.m_pData[3 * i] = (short)luma[i];
        img.m_pData[3 * i + 1] = (short)(i % 7 - 3);
        img.m_pData[3 * i + 2] = 0;
    }
}

TEST(MultiFrameDNSAnalysis, RatioImageEqualsANaiveReflectedVariance) {
    Filter f;
    std::mt19937 rng(23);
    for (const auto& size : {std::pair<int, int>{17, 11}, {3, 3}, {5, 2}, {3, 1}}) {
        const int w = size.first, h = size.second;
        std::vector<int> luma(w * h);
        for (int& v : luma) v = (int)(rng() % 530) - 10;
        CMultiChannelImage level;
        LumaLevel(level, w, h, luma);
        for (int noise : {0, 100, 37, 20000}) {
            CGrayImage out;
            ASSERT_TRUE(f.ComputeRatioImage(level, out, noise));
            // Reference: the rounded luma, columns on OpenCV's BORDER_REFLECT_101.
            cv::Mat x(h, w, CV_64F);
            for (int i = 0; i < w * h; ++i) x.at<double>(i / w, i % w) = (double)((luma[i] + 1) >> 1);
            const int64_t scale = noise == 0 ? 0 : 16384 / noise;
            for (int r = 0; r < h; ++r)
                for (int k = 0; k < w; ++k) {
                    double S = 0, Q = 0;
                    for (int dy = -2; dy <= 2; ++dy)
                        for (int dx = -2; dx <= 2; ++dx) {
                            // Rows: one reflection, then clamped (1, 1, 0, 1, 0 for row 0 of two).
                            int rr = r + dy < 0 ? -(r + dy) : (r + dy >= h ? 2 * h - 2 - (r + dy) : r + dy);
                            rr = std::min(std::max(rr, 0), h - 1);
                            const int kk = cv::borderInterpolate(k + dx, w, cv::BORDER_REFLECT_101);
                            const double v = x.at<double>(rr, kk);
                            S += v;
                            Q += v * v;
                        }
                    const int64_t var = (int64_t)std::floor((25 * Q - S * S + 312) / 625);
                    const int64_t want = std::min<int64_t>(255, (var * scale + 2048) >> 12);
                    ASSERT_EQ(out.m_pData[r * w + k], want) << w << "x" << h << " noise " << noise << " at " << k
                                                            << "," << r;
                }
        }
    }
}

TEST(MultiFrameDNSAnalysis, RatioCheckerboardWorkedValue) {
    Filter f;
    std::vector<int> luma(25);
    for (int i = 0; i < 25; ++i) luma[i] = ((i / 5 + i % 5) & 1) ? 40 : 0;  // 12 twenties, 13 zeros
    CMultiChannelImage level;
    LumaLevel(level, 5, 5, luma);
    CGrayImage out;
    ASSERT_TRUE(f.ComputeRatioImage(level, out, 100));
    EXPECT_EQ(out.m_pData[12], 4);  // var 100, scale 163
}

TEST(MultiFrameDNSAnalysis, EnergyScalingAndRadialWorkedValues) {
    Filter f;
    CBasicImageArray<unsigned char> b;
    ASSERT_TRUE(b.Allocate(3, 1, 3));
    const uint8_t px[9] = {128, 128, 128, 154, 128, 128, 131, 125, 129};
    memcpy(b.m_pData, px, 9);
    CGrayImage e;
    ASSERT_TRUE(f.DetailEnergyMap(b, e));
    EXPECT_EQ(e.m_pData[0], 0);
    EXPECT_EQ(e.m_pData[1], 255);
    EXPECT_EQ(e.m_pData[2], 70);

    CGrayImage src, map, out;
    ASSERT_TRUE(src.Allocate(4, 1, 1));
    ASSERT_TRUE(map.Allocate(4, 1, 1));
    const uint8_t s[4] = {200, 100, 7, 255}, m[4] = {32, 64, 0, 100};
    memcpy(src.m_pData, s, 4);
    memcpy(map.m_pData, m, 4);
    f.nNoiseCoefTH = 0;
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(f.ScaleByNoiseCoef(src, map, out));
    f.nNoiseCoefTH = 64;
    CGrayImage out64;
    ASSERT_TRUE(f.ScaleByNoiseCoef(src, map, out64));
    EXPECT_EQ(capture1.Take(), "m_nNoiseCoefTH: 0\nm_nNoiseCoefTH: 64\n");
    EXPECT_EQ(memcmp(out.m_pData, s, 4), 0);
    const uint8_t want64[4] = {100, 100, 0, 255};
    EXPECT_EQ(memcmp(out64.m_pData, want64, 4), 0);
    CGrayImage small;
    ASSERT_TRUE(small.Allocate(2, 1, 1));
    EXPECT_FALSE(f.ScaleByNoiseCoef(src, small, out));

    // Radial gain: slopes 0 leave the image; S0 = 1024 with T0, T1 beyond every r2 halves r2 = 128.
    CGrayImage P;
    ASSERT_TRUE(P.Allocate(16, 16, 1));
    memset(P.m_pData, 200, 256);
    f.m_nRadiusCenterX = 0;
    f.m_nRadiusCenterY = 0;
    ASSERT_TRUE(f.ApplyRadiusGain(P, 0));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(P.m_pData[i], 200);
    f.nRadiusGainSlope[0] = 1024;
    f.nRadiusT[0] = f.nRadiusT[1] = 1 << 20;
    f.nR2Shift = 0;
    ASSERT_TRUE(f.ApplyRadiusGain(P, 0));
    EXPECT_EQ(P.m_pData[8 * 16 + 8], 100);  // 8^2 + 8^2 = 128
    EXPECT_EQ(P.m_pData[0], 200);           // r2 = 0
    // A shift of 32 leaves r2 = 0 everywhere: nothing changes.
    memset(P.m_pData, 200, 256);
    f.nR2Shift = 32;
    ASSERT_TRUE(f.ApplyRadiusGain(P, 3));
    for (int i = 0; i < 256; ++i) ASSERT_EQ(P.m_pData[i], 200);
}

TEST(MultiFrameDNSAnalysis, WienerSmoothCases) {
    Filter f;
    CMultiChannelImage Q;
    ASSERT_TRUE(Q.Allocate(2, 1, 3));
    const short q[6] = {100, -100, 40, 7, -7, 0};
    CGrayImage N, E;
    ASSERT_TRUE(N.Allocate(2, 1, 1));
    ASSERT_TRUE(E.Allocate(2, 1, 1));
    N.m_pData[0] = N.m_pData[1] = 255;
    E.m_pData[0] = 10, E.m_pData[1] = 0;
    // nWienerCoef[0] = 0: noise term 0 and keep 0 give r = q.
    memcpy(Q.m_pData, q, sizeof(q));
    f.WienerSmooth(Q, N, E, 64);
    EXPECT_EQ(memcmp(Q.m_pData, q, sizeof(q)), 0);
    // Large noise term, keep 0: toward 0. w = 64 * 512 / 32 = 1024; n = 1024 * 255 / 128 = 2040.
    f.nWienerCoef[0] = 512;
    f.WienerSmooth(Q, N, E, 64);
    EXPECT_EQ(Q.m_pData[0], 100 * 10 / 2050);
    EXPECT_EQ(Q.m_pData[1], -100 * 10 / 2050);
    EXPECT_EQ(Q.m_pData[3], 0);  // energy 0 reads as 1
    // Keep 16 with noise 0 would double: refused, the coefficient stays.
    memcpy(Q.m_pData, q, sizeof(q));
    f.nWienerCoef[0] = 0;
    f.nAddBackYLevelCoef[0] = 16;
    f.WienerSmooth(Q, N, E, 64);
    EXPECT_EQ(memcmp(Q.m_pData, q, sizeof(q)), 0);
}

// Noise and energy maps with fewer rows than the coefficients: rows below a map's last row read
// that last row. One pixel of three rows, each q = (1000, -1000, 612); nWienerCoef 512 and g 64
// give w = 1024, and the one noise row 128 gives n = 1024 * 128 / 128 = 1024 on every row. The
// energy map's rows are 200 and 100: row 0 gives r = 200 q / 1224 = (163, -163, 100), rows 1 and
// 2 (row 2 reading energy row 1) give 100 q / 1124 = (88, -88, 54).
TEST(MultiFrameDNSAnalysis, WienerSmoothMapsWithFewerRowsServeFromTheirLastRow) {
    Filter f;
    f.nWienerCoef[0] = 512;
    f.nAddBackYLevelCoef[0] = 0;
    CMultiChannelImage Q;
    ASSERT_TRUE(Q.Allocate(1, 3, 3));
    for (int r = 0; r < 3; ++r) {
        Q.m_pData[3 * r] = 1000;
        Q.m_pData[3 * r + 1] = -1000;
        Q.m_pData[3 * r + 2] = 612;
    }
    CGrayImage N, E;
    ASSERT_TRUE(N.Allocate(1, 1, 1));
    ASSERT_TRUE(E.Allocate(1, 2, 1));
    N.m_pData[0] = 128;
    E.m_pData[0] = 200;
    E.m_pData[1] = 100;
    f.WienerSmooth(Q, N, E, 64);
    const short want[9] = {163, -163, 100, 88, -88, 54, 88, -88, 54};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(Q.m_pData[i], want[i]) << i;
    // A map narrower than the coefficients leaves them alone.
    CGrayImage narrow;
    ASSERT_TRUE(Q.Allocate(2, 1, 3));
    for (int i = 0; i < 6; ++i) Q.m_pData[i] = 500;
    ASSERT_TRUE(narrow.Allocate(1, 1, 1));
    narrow.m_pData[0] = 128;
    f.WienerSmooth(Q, narrow, narrow, 64);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(Q.m_pData[i], 500) << i;
}

TEST(MultiFrameDNSAnalysis, EdgeImageIsDeliveredAndFlatLumaGivesNone) {
    Filter f;
    std::vector<int> flat(20 * 12, 300);
    CMultiChannelImage level;
    LumaLevel(level, 20, 12, flat);
    CGrayImage out;
    ASSERT_TRUE(f.EstimateEdgeImage(level, out));
    ASSERT_EQ(out.m_nWidth, 20);
    for (int i = 0; i < 240; ++i) ASSERT_EQ(out.m_pData[i], 0);
    // A vertical step: edges next to it, none far away, capped at 255.
    std::vector<int> step(20 * 12);
    for (int i = 0; i < 240; ++i) step[i] = i % 20 < 10 ? 0 : 510;
    LumaLevel(level, 20, 12, step);
    ASSERT_TRUE(f.EstimateEdgeImage(level, out));
    for (int y = 0; y < 12; ++y) {
        EXPECT_EQ(out.m_pData[y * 20 + 2], 0);
        EXPECT_EQ(out.m_pData[y * 20 + 17], 0);
        EXPECT_GT(out.m_pData[y * 20 + 9], 0);
        for (int x = 0; x < 20; ++x) EXPECT_EQ(out.m_pData[y * 20 + x] % 8 == 0 || out.m_pData[y * 20 + x] == 255, true);
    }
}

TEST(MultiFrameDNSAnalysis, FourLumaAndChromaPlanesMatchTheCells) {
    Filter f;
    std::mt19937 rng(9);
    const int W = 11, H = 7;
    CMultiChannelImage yuv, h;
    ASSERT_TRUE(yuv.Allocate(W, H, 3));
    ASSERT_TRUE(h.Allocate(W, H - 2, 3));  // fewer rows: the last one repeats
    for (int i = 0; i < W * H * 3; ++i) yuv.m_pData[i] = (short)((int)(rng() % 900) - 300);
    for (int i = 0; i < W * (H - 2) * 3; ++i) h.m_pData[i] = (short)((int)(rng() % 200) - 100);
    CY4UVImage cells;
    CBasicImageArray<unsigned char> y4, uv;
    ASSERT_TRUE(f.YUVH2Y4UVImage(yuv, h, cells));
    ASSERT_TRUE(f.YUVH2Y4UVPlanes(yuv, h, y4, uv));
    ASSERT_EQ(y4.m_nDim, 4);
    ASSERT_EQ(uv.m_nDim, 2);
    for (int i = 0; i < W * H; ++i) {
        ASSERT_EQ(memcmp(y4.m_pData + 4 * i, cells.m_pData + 6 * i, 4), 0) << i;
        ASSERT_EQ(memcmp(uv.m_pData + 2 * i, cells.m_pData + 6 * i + 4, 2), 0) << i;
    }
    // Worked cells: L = 100 with D0 = 10; L = 0 with D0 = 10.
    CMultiChannelImage a, d;
    ASSERT_TRUE(a.Allocate(2, 1, 3));
    ASSERT_TRUE(d.Allocate(2, 1, 3));
    const short av[6] = {100, -256, 255, 0, 0, -300}, dv[6] = {10, 0, 0, 10, 0, 0};
    memcpy(a.m_pData, av, sizeof(av));
    memcpy(d.m_pData, dv, sizeof(dv));
    ASSERT_TRUE(f.YUVH2Y4UVPlanes(a, d, y4, uv));
    const uint8_t wantY[8] = {55, 55, 45, 45, 5, 5, 0, 0}, wantUV[4] = {0, 255, 128, 0};
    EXPECT_EQ(memcmp(y4.m_pData, wantY, 8), 0);
    EXPECT_EQ(memcmp(uv.m_pData, wantUV, 4), 0);
    // Refusals: two-channel input, narrower detail.
    CMultiChannelImage two, narrow;
    ASSERT_TRUE(two.Allocate(2, 1, 2));
    ASSERT_TRUE(narrow.Allocate(1, 1, 3));
    EXPECT_FALSE(f.YUVH2Y4UVPlanes(two, d, y4, uv));
    EXPECT_FALSE(f.YUVH2Y4UVPlanes(a, narrow, y4, uv));
}

}  // namespace
