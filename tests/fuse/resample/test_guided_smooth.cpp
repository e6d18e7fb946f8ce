// Guided mask smoothing kernels and the multi-scale smoothing driver of the up-scale filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "fuse/resample/PyramidUpScaleFilter.h"
#include "tests/CaptureGuard.h"

namespace {

void Gray(CGrayImage* m, int w, int h, std::mt19937* g, int lo, int hi) {
    ASSERT_TRUE(m->Allocate(w, h, 1));
    for (int i = 0; i < w * h; ++i) m->m_pData[i] = (uint8_t)(lo + (int)((*g)() % (hi - lo + 1)));
}
void Guide(CRGBYUVImage* G, int w, int h, int v) {
    ASSERT_TRUE(G->Allocate(w, h, 3));
    std::memset(G->m_pData, v, (size_t)w * h * 3);
    G->m_bYUV = false;
}
void Disp(CMultiChannelImage* D, int w, int h, int v) {
    ASSERT_TRUE(D->Allocate(w, h, 1));
    for (int i = 0; i < w * h; ++i) D->m_pData[i] = (int16_t)v;
}

// Rounded mean over the window clipped to the image (equal weights).
int BoxMean(const CGrayImage& m, int x, int y, int R, bool centre) {
    int64_t s = 0, n = 0;
    for (int j = -R; j <= R; ++j)
        for (int i = -R; i <= R; ++i) {
            if ((!centre && i == 0 && j == 0) || x + i < 0 || y + j < 0 || x + i >= m.m_nWidth || y + j >= m.m_nHeight)
                continue;
            s += m.m_pData[(y + j) * m.m_nWidth + x + i];
            ++n;
        }
    return n ? (int)((s + n / 2) / n) : 0;
}

TEST(GuidedSmooth, SmoothMaskLevelCoefficientsAndFlatInputs) {
    std::mt19937 g(1);
    CPyramidUpScaleFilter f;
    CGrayImage M, out;
    Gray(&M, 12, 9, &g, 0, 255);
    CRGBYUVImage G;
    Guide(&G, 14, 10, 90);  // flat guide, larger than the mask
    CMultiChannelImage D;
    Disp(&D, 12, 9, 5);
    // a = 0 and t = 0 with a flat guide: every weight is 2^8, a plain rounded box mean.
    ASSERT_TRUE(f.SmoothMaskLevel(G, D, M, &out, 1, 0, 16, 0, 16));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x) ASSERT_EQ(out.m_pData[y * 12 + x], BoxMean(M, x, y, 1, true)) << x << "," << y;
    ASSERT_TRUE(f.SmoothMaskLevel(G, D, M, &out, 1, 0, 16, 0, 1));
    for (int y = 0; y < 9; ++y)
        for (int x = 0; x < 12; ++x)
            ASSERT_EQ(out.m_pData[y * 12 + x], (BoxMean(M, x, y, 1, true) + 15 * M.m_pData[y * 12 + x] + 8) / 16);
    // Constant mask, guide and disparity: unchanged with every term on.
    CGrayImage C;
    Gray(&C, 12, 9, &g, 77, 77);
    ASSERT_TRUE(f.SmoothMaskLevel(G, D, C, &out, 2, 16, 64, 256, 12));
    for (int i = 0; i < 108; ++i) ASSERT_EQ(out.m_pData[i], 77);
    // An empty window reports each pixel and blends with r = 0.
    xlqtest::StdoutCapture capture1;
    ASSERT_TRUE(f.SmoothMaskLevel(G, D, C, &out, -1, 0, 0, 0, 8));
    EXPECT_NE(std::string::npos, capture1.Take().find("Error: nWinW=-1 x=0 y=0\n"));
    EXPECT_EQ(out.m_pData[0], (77 * 8 + 8) / 16);
    // Refusals: output is the mask, mask larger than the guide, disparity of another size.
    EXPECT_FALSE(f.SmoothMaskLevel(G, D, M, &M, 1, 0, 0, 0, 8));
    CRGBYUVImage small;
    Guide(&small, 11, 9, 1);
    EXPECT_FALSE(f.SmoothMaskLevel(small, D, M, &out, 1, 0, 0, 0, 8));
    CMultiChannelImage D2;
    Disp(&D2, 12, 8, 1);
    EXPECT_FALSE(f.SmoothMaskLevel(G, D2, M, &out, 1, 0, 0, 0, 8));
}

TEST(GuidedSmooth, DisparityAndColourEdgesStopTheMean) {
    // Left and right halves differ in guide colour: with R = 1 no weight crosses the edge.
    CPyramidUpScaleFilter f;
    CRGBYUVImage G;
    Guide(&G, 8, 4, 20);
    for (int y = 0; y < 4; ++y)
        for (int x = 4; x < 8; ++x) std::memset(&G.m_pData[(y * 8 + x) * 3], 220, 3);
    CGrayImage M, out;
    ASSERT_TRUE(M.Allocate(8, 4, 1));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) M.m_pData[y * 8 + x] = x < 4 ? 10 : 200;
    CMultiChannelImage D;
    Disp(&D, 8, 4, 0);
    ASSERT_TRUE(f.SmoothMaskLevel(G, D, M, &out, 1, 0, 0, 0, 16));
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 8; ++x) EXPECT_EQ(out.m_pData[y * 8 + x], x < 4 ? 10 : 200);
}

TEST(GuidedSmooth, GuidedMaskFilterCapsAndWideWindows) {
    CPyramidUpScaleFilter f;
    CRGBYUVImage G;
    Guide(&G, 40, 40, 100);
    CGrayImage M, out;
    std::mt19937 g(2);
    Gray(&M, 40, 40, &g, 255, 255);
    ASSERT_TRUE(f.GuidedMaskFilter(G, M, &out, 2, 0));
    EXPECT_EQ(out.m_pData[0], 128);
    // A 33 x 33 window whose weights are all 2^16: the sums exceed 32 bits.
    Gray(&M, 40, 40, &g, 100, 100);
    ASSERT_TRUE(f.GuidedMaskFilter(G, M, &out, 16, 1));
    for (int i = 0; i < 1600; ++i) ASSERT_EQ(out.m_pData[i], 100) << i;
    // Into a region of the right size: the rest of the image stays.
    CGrayImage framed;
    ASSERT_TRUE(framed.Allocate(42, 42, 1));
    std::memset(framed.m_pData, 7, 42 * 42);
    framed.m_nLeft = framed.m_nTop = 1;
    framed.m_nRight = framed.m_nBottom = 41;
    ASSERT_TRUE(f.GuidedMaskFilter(G, M, &framed, 1, 0));
    EXPECT_EQ(framed.m_pData[0], 7);
    EXPECT_EQ(framed.m_pData[43], 100);
}

TEST(GuidedSmooth, PatchFilters) {
    std::mt19937 g(3);
    CRGBYUVImage G;
    ASSERT_TRUE(G.Allocate(10, 8, 3));
    for (int i = 0; i < 240; ++i) G.m_pData[i] = (uint8_t)(g() & 255);
    CGrayImage M, a, b;
    Gray(&M, 10, 8, &g, 0, 255);
    const int32_t fl3[3] = {4, 4, 4}, fl4[4] = {4, 4, 4, 4};
    // No neighbour in the window (R = 0): (keep M) >> 7.
    ASSERT_TRUE(CPyramidUpScaleFilter::PatchSmoothMask(G, M, &a, 0, 64, 144, fl3, 96));
    for (int i = 0; i < 80; ++i) ASSERT_EQ(a.m_pData[i], (96 * M.m_pData[i]) >> 7);
    // The disparity form without its switch equals the plain form.
    CMultiChannelImage D;
    ASSERT_TRUE(D.Allocate(10, 8, 1));
    for (int i = 0; i < 80; ++i) D.m_pData[i] = (int16_t)(g() % 30000);
    ASSERT_TRUE(CPyramidUpScaleFilter::PatchSmoothMask(G, M, &a, 2, 32, 200, fl3, 16));
    ASSERT_TRUE(CPyramidUpScaleFilter::PatchSmoothMaskDisp(G, D, M, &b, 2, 32, 200, fl4, 16, false));
    EXPECT_EQ(0, std::memcmp(a.m_pData, b.m_pData, 80));
    // A flat 16-bit image changes nothing with the switch on either (its term is 8 everywhere,
    // doubling every weight alike).
    for (int i = 0; i < 80; ++i) D.m_pData[i] = 1234;
    ASSERT_TRUE(CPyramidUpScaleFilter::PatchSmoothMaskDisp(G, D, M, &b, 2, 32, 200, fl4, 16, true));
    EXPECT_EQ(0, std::memcmp(a.m_pData, b.m_pData, 80));
    CMultiChannelImage D2;
    ASSERT_TRUE(D2.Allocate(9, 8, 1));
    EXPECT_FALSE(CPyramidUpScaleFilter::PatchSmoothMaskDisp(G, D2, M, &b, 2, 32, 200, fl4, 16, false));
    // A flat guide makes every patch distance 0: an equal-weight mean of the neighbours.
    CRGBYUVImage F;
    Guide(&F, 10, 8, 50);
    ASSERT_TRUE(CPyramidUpScaleFilter::PatchSmoothMask(F, M, &a, 1, 0, 144, fl3, 0));
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 10; ++x) ASSERT_EQ(a.m_pData[y * 10 + x], std::min(128, BoxMean(M, x, y, 1, false)));
}

TEST(GuidedSmooth, SmoothImageByMaskWithoutThresholdIsABoxMean) {
    std::mt19937 g(4);
    CRGBYUVImage I, out;
    ASSERT_TRUE(I.Allocate(9, 7, 3));
    for (int i = 0; i < 189; ++i) I.m_pData[i] = (uint8_t)(g() & 255);
    CGrayImage Gm;
    Gray(&Gm, 9, 7, &g, 0, 255);
    ASSERT_TRUE(CPyramidUpScaleFilter::SmoothImageByMask(I, Gm, &out, 1, 0, 32));
    EXPECT_FALSE(out.m_bYUV);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 9; ++x)
            for (int k = 0; k < 3; ++k) {
                int64_t s = 0, n = 0;
                for (int j = -1; j <= 1; ++j)
                    for (int i = -1; i <= 1; ++i)
                        if (x + i >= 0 && y + j >= 0 && x + i < 9 && y + j < 7) s += I.m_pData[((y + j) * 9 + x + i) * 3 + k], ++n;
                const int mean = (int)((s + n / 2) / n);
                ASSERT_EQ(out.m_pData[(y * 9 + x) * 3 + k], (96 * mean + 32 * I.m_pData[(y * 9 + x) * 3 + k]) >> 7);
            }
    EXPECT_FALSE(CPyramidUpScaleFilter::SmoothImageByMask(I, Gm, &I, 1, 0, 32));
}

TEST(PyramidSmooth, ConstantMaskReconstructionAndStretch) {
    CPyramidUpScaleFilter f;
    CRGBYUVImage G;
    Guide(&G, 37, 29, 60);
    CMultiChannelImage D;
    Disp(&D, 37, 29, 3);
    CGrayImage M;
    std::mt19937 g(5);
    Gray(&M, 37, 29, &g, 90, 90);
    xlqtest::StdoutCapture capture2;
    ASSERT_TRUE(f.PyramidSmoothMask(G, D, &M));
    EXPECT_EQ(capture2.Take(), "Input Min=90 Max=90\n");
    for (int i = 0; i < 37 * 29; ++i) ASSERT_EQ(M.m_pData[i], 90);

    // No smoothing passes: the rebuilt level 0 is the mask itself, clamped to 128.
    for (int& it : f.nSmoothMaskMaxIt) it = 0;
    Gray(&M, 37, 29, &g, 0, 255);
    const std::vector<uint8_t> in(M.m_pData, M.m_pData + 37 * 29);
    xlqtest::StdoutCapture capture3;
    ASSERT_TRUE(f.PyramidSmoothMask(G, D, &M));
    capture3.Take();
    for (int i = 0; i < 37 * 29; ++i) ASSERT_EQ(M.m_pData[i], std::min<int>(in[i], 128)) << i;

    // Stretch: output means 0 and 16 keep the result, 0 and 17 stretch it (d = 15).
    f.bSmoothMaskStretchEnable = 1;
    for (int top : {16, 17}) {
        ASSERT_TRUE(M.Allocate(37, 29, 1));
        for (int i = 0; i < 37 * 29; ++i) M.m_pData[i] = (uint8_t)((i % 3 == 0) ? top : (i % 3 == 1 ? 0 : 8));
        xlqtest::StdoutCapture capture4;
        ASSERT_TRUE(f.PyramidSmoothMask(G, D, &M));
        const std::string log = capture4.Take();
        const bool stretched = log.find("Input Range=[0,17] Output Range=[0,17]\n") != std::string::npos;
        EXPECT_EQ(stretched, top == 17) << log;
        // 8 maps to 0 + ((8 - 0 - 1) * 17 + 7) / 15 = 8 when stretched.
        EXPECT_EQ(M.m_pData[2], 8);
    }
    // Refusals: disparity of another size, a guide smaller than the mask fails in the passes.
    CMultiChannelImage D2;
    Disp(&D2, 36, 29, 0);
    EXPECT_FALSE(f.PyramidSmoothMask(G, D2, &M));
    f.nSmoothMaskMaxIt[0] = 1;
    CRGBYUVImage small;
    Guide(&small, 20, 29, 60);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(f.PyramidSmoothMask(small, D, &M));
    testing::internal::GetCapturedStdout();
}

TEST(PyramidSmooth, DefaultsSmoothAStepAlongTheGuide) {
    // A noisy mask over a two-colour guide: the defaults pull each side towards its own mean.
    CPyramidUpScaleFilter f;
    CRGBYUVImage G;
    Guide(&G, 64, 48, 30);
    for (int y = 0; y < 48; ++y)
        for (int x = 32; x < 64; ++x) std::memset(&G.m_pData[(y * 64 + x) * 3], 200, 3);
    CMultiChannelImage D;
    Disp(&D, 64, 48, 0);
    CGrayImage M;
    ASSERT_TRUE(M.Allocate(64, 48, 1));
    std::mt19937 g(6);
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) M.m_pData[y * 64 + x] = (uint8_t)((x < 32 ? 10 : 110) + (int)(g() % 21) - 10);
    auto spread = [&](int x0, int x1) {
        int lo = 255, hi = 0;
        for (int y = 4; y < 44; ++y)
            for (int x = x0; x < x1; ++x) lo = std::min<int>(lo, M.m_pData[y * 64 + x]), hi = std::max<int>(hi, M.m_pData[y * 64 + x]);
        return hi - lo;
    };
    const int before = spread(4, 28) + spread(36, 60);
    xlqtest::StdoutCapture capture5;
    ASSERT_TRUE(f.PyramidSmoothMask(G, D, &M));
    capture5.Take();
    EXPECT_LT(spread(4, 28) + spread(36, 60), before);
    int left = 0, right = 0;
    for (int y = 0; y < 48; ++y) left += M.m_pData[y * 64 + 10], right += M.m_pData[y * 64 + 50];
    EXPECT_LT(left / 48 + 40, right / 48);  // the step survives
}

}  // namespace
