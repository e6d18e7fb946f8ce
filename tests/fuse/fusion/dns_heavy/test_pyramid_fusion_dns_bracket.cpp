// Fusion with denoise of the fused levels on a rendered real-scene bracket (three exposures of
// 644 x 874, read as 3-channel 8-bit images).
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <string>
#include <vector>

#include "XlqTestPaths.h"
#include "fuse/core/MemPool.h"
#include "fuse/denoise/MultiFrameYUVDNSFilter.h"
#include "fuse/fusion/FusionKernels.h"
#include "fuse/fusion/LegacyFusionPyramid.h"
#include "tests/fuse/fusion/fusion_test_util.h"

namespace {

struct Bracket {
    int W = 0, H = 0;
    CRGBYUVImage ex[3];
    CByteImage weights[16];
    CByteImage nc[3];
};

// The bracket's exposures (darkest first), well-exposedness weights summing to about 128 on every
// level (float maps reduced by area, then normalised per pixel) and a noise coefficient per exposure
// (the dark one noisier).
bool LoadBracket(const std::string& scene, Bracket* b) {
    const std::string dir = std::string(XLQ_BRACKETS_DIR) + "/" + scene + "/";
    const char* names[3] = {"ev-2.png", "ev0.png", "ev+2.png"};
    std::vector<cv::Mat> w(3);
    for (int e = 0; e < 3; ++e) {
        cv::Mat m = cv::imread(dir + names[e], cv::IMREAD_COLOR);
        if (m.empty()) {
            ADD_FAILURE() << "missing " << dir + names[e] << " (the quality kit renders it into build/quality)";
            return false;
        }
        b->W = m.cols;
        b->H = m.rows;
        FillByte(&b->ex[e], m.cols, m.rows, 3, [&](int x, int y, int c) { return m.at<cv::Vec3b>(y, x)[c]; });
        FillByte(&b->nc[e], m.cols, m.rows, 1, [&](int, int, int) { return 160 - 32 * e; });
        cv::Mat gray;
        cv::cvtColor(m, gray, cv::COLOR_BGR2GRAY);
        gray.convertTo(w[e], CV_32F, 1.0 / 255);
        cv::Mat d = w[e] - 0.5;
        cv::exp(-d.mul(d) / (2 * 0.2 * 0.2), w[e]);
        w[e] += 1e-3f;
    }
    int lw = b->W, lh = b->H;
    for (int l = 0; l < 16; ++l) {
        std::vector<cv::Mat> r(3);
        for (int e = 0; e < 3; ++e) cv::resize(w[e], r[e], cv::Size(lw, lh), 0, 0, cv::INTER_AREA);
        FillByte(&b->weights[l], lw, lh, 3, [&](int x, int y, int c) {
            const float s = r[0].at<float>(y, x) + r[1].at<float>(y, x) + r[2].at<float>(y, x);
            return (int)std::lround(128.0 * r[c].at<float>(y, x) / s);
        });
        lw = (lw + 1) / 2;
        lh = (lh + 1) / 2;
    }
    return true;
}

void SetNoise(CMultiFrameYUVDNSFilter* f, int addBack) {
    for (int k = 0; k < 5; ++k) {
        f->m_nMinYNoise[k] = 2;
        f->nAddBackYLevelCoef[k] = addBack;
        f->nAftFusionYNoiseCoef[k] = 16;
    }
    for (int l = 0; l < 4; ++l) f->m_nYUVNoiseLevel[l][0] = 6;
}

bool Fuse(Bracket& b, CMultiFrameYUVDNSFilter* f, CMultiChannelImage* out, int team, bool dumps = false) {
    CGaussianPyramid2 k;
    LegacyPyramidParams p;
    p.bDebugDumpEnable = dumps ? 1 : 0;
    bool ok = false;
    testing::internal::CaptureStdout();
    WithTeam(team, [&] { ok = PyramidFusionDNS(&k, p, b.ex, b.weights, nullptr, out, 3, f, b.nc); });
    const std::string text = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok) << text;
    return ok;
}

int32_t PoolUsed() {
    MemPoolStats s;
    MemPool::GetStats(&s);
    return s.nUsedSize;
}

// The bracket runs through: true, six channels of the bracket's size whose low frequency plus
// detail stays an image (Laplacian blending may overshoot near clipped edges, but never wraps; the
// mean lies between the exposures' means), the same output from teams of 1 and 4, no file with
// dumps off and the pool back where it started.
TEST(PyramidFusionDNSBracket, DeskRunsThroughWithoutFilesOrLeftoverBuffers) {
    Bracket b;
    ASSERT_TRUE(LoadBracket("Desk-static", &b));
    auto f = std::make_unique<CMultiFrameYUVDNSFilter>();
    SetNoise(f.get(), 8);
    const int32_t start = PoolUsed();
    CMultiChannelImage one, four;
    std::vector<std::string> files = FilesWrittenBy([&] { Fuse(b, f.get(), &one, 1); });
    EXPECT_TRUE(files.empty()) << files.front();
    ASSERT_TRUE(Fuse(b, f.get(), &four, 4));
    ASSERT_EQ(one.m_nDim, 6);
    ASSERT_EQ(one.m_nWidth, b.W);
    ASSERT_EQ(one.m_nHeight, b.H);
    EXPECT_EQ(Samples(one), Samples(four));
    double sum = 0, mean[3] = {0, 0, 0};
    int lo = 0, hi = 0;
    for (int y = 0; y < b.H; ++y)
        for (int x = 0; x < b.W; ++x)
            for (int c = 0; c < 3; ++c) {
                const int v = Sample(one, x, y, c) + Sample(one, x, y, 3 + c);
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                sum += v;
                for (int e = 0; e < 3; ++e) mean[e] += Sample(b.ex[e], x, y, c);
            }
    EXPECT_GE(lo, -255);
    EXPECT_LE(hi, 510);
    EXPECT_GT(sum, mean[0]);
    EXPECT_LT(sum, mean[2]);
    one.Release();
    four.Release();
    EXPECT_EQ(PoolUsed(), start);
}

}  // namespace
