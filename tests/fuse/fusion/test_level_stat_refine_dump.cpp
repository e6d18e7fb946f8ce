// Tone levels straight from an image, the low-level refinement from a second histogram, and the
// scaled 16-bit channel dump of the ghost clustering.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <opencv2/imgcodecs.hpp>
#include <random>
#include <string>
#include <vector>

#include "fuse/fusion/GhostCluster.h"
#include "fuse/fusion/HistLevel.h"

namespace levelstatrefine {

// Luma proxy of (blue, green, red) written from its definition.
int ProxyOf(int type, int b, int g, int r) {
    switch (type) {
        case 0: return std::max({b, g, r});
        case 1: return std::min({b, g, r});
        case 2: return (b + g + r + 1) / 3;
        case 3: return (2 * b + 9 * g + 5 * r + 8) / 16;
        default: return g;
    }
}

// Histogram of the image region over the level range, values outside clamped into the end bins.
std::vector<int32_t> NaiveLevelHistogram(const HistLevelParams& p, const CMultiChannelImage& img) {
    const int N = p.nMaxHighLevel - p.nMinLowLevel;
    std::vector<int32_t> h((size_t)N + 1, 0);
    for (int y = img.m_nTop; y < img.m_nBottom; ++y)
        for (int x = img.m_nLeft; x < img.m_nRight; ++x) {
            const int16_t* q = img.m_pData + ((size_t)y * img.m_nStride + x) * img.m_nDim;
            int v;
            if (p.bAddHighFrequency != 1)
                v = ProxyOf(p.nHistStatType, q[0], q[1], q[2]);
            else if (p.nHistStatType >= 0 && p.nHistStatType <= 3)
                v = ProxyOf(p.nHistStatType, q[0] + q[3], q[1] + q[4], q[2] + q[5]);
            else
                v = q[1];  // low-frequency green alone
            const int bin = std::min(std::max(v - p.nMinLowLevel, 0), N);
            ++h[bin];
        }
    return h;
}

// A temporary folder under TMPDIR (or /tmp), removed with its files.
struct ScratchFolder {
    std::string path;
    ScratchFolder() {
        const char* base = getenv("TMPDIR");
        std::string t = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/xlqlevelsXXXXXX";
        std::vector<char> buf(t.begin(), t.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data()) != nullptr) path = buf.data();
    }
    ~ScratchFolder() {
        if (path.empty()) return;
        for (const std::string& f : written) remove(f.c_str());
        rmdir(path.c_str());
    }
    std::string File(const std::string& name) {
        written.push_back(path + "/" + name);
        return path + "/" + name;
    }
    std::vector<std::string> written;
};

TEST(LevelStatFromImage, LevelsFromSixChannelPixelsComputedByHand) {
    // 16 x 16 = 256 pixels, default keys: percentages of 256 / 65536 give thresholds of 1 pixel,
    // steps of 16 move the levels onto their targets. Largest channel of low + high frequency:
    // one pixel at 5 (low part alone 4), one at 10, two at 240 and 250, the rest at 100.
    HistLevelParams p;
    ASSERT_EQ(p.nHistStatType, 0);
    ASSERT_EQ(p.bAddHighFrequency, 1);
    CMultiChannelImage img;
    ASSERT_TRUE(img.Allocate(16, 16, 6));
    for (int i = 0; i < 256; ++i) {
        int16_t* q = img.m_pData + (size_t)i * 6;
        const int16_t v[6] = {60, 100, 20, 0, 0, 0};  // largest: green 100
        std::copy(v, v + 6, q);
    }
    const int16_t dark5[6] = {4, 1, 0, 1, 0, 3}, dark10[6] = {4, 2, 1, 6, 1, 0};
    const int16_t hi240[6] = {0, 0, 200, 0, 0, 40}, hi250[6] = {100, 0, 0, 150, 0, 0};
    std::copy(dark5, dark5 + 6, img.m_pData + 6 * 17);
    std::copy(dark10, dark10 + 6, img.m_pData + 6 * 100);
    std::copy(hi240, hi240 + 6, img.m_pData + 6 * 3);
    std::copy(hi250, hi250 + 6, img.m_pData + 6 * 255);
    // Dark: bins up to level 5 hold 1 pixel (not above the threshold), level 10 brings 2: the low
    // level is 10 - 1 = 9. Bright: levels from 250 down hold 1, from 240 down 2: 240 + 1 = 241.
    HistLevelState s;
    ASSERT_TRUE(LevelStatFromImage(p, &s, img));
    EXPECT_EQ(s.m_nLowLevel, 9);
    EXPECT_EQ(s.m_nHighLevel, 241);
    // Without the high-frequency half only channels 0..2 count: the dark pixels are 4 and 4, the
    // bright ones 200 and 100; levels 4 - 1 = 3 and 200 + 1, raised to nMinHighLevel 224.
    p.bAddHighFrequency = 0;
    HistLevelState s0;
    ASSERT_TRUE(LevelStatFromImage(p, &s0, img));
    EXPECT_EQ(s0.m_nLowLevel, 3);
    EXPECT_EQ(s0.m_nHighLevel, 224);
    // Any other proxy type with the high-frequency half takes the low-frequency green alone:
    // 1 and 2 at the dark pixels, 0 at the bright ones, 100 elsewhere.
    p.bAddHighFrequency = 1;
    p.nHistStatType = 4;
    HistLevelState s4;
    ASSERT_TRUE(LevelStatFromImage(p, &s4, img));
    EXPECT_EQ(s4.m_nLowLevel, -1);  // 0, 0 (bright pixels), then 1: the level before is -1
    EXPECT_EQ(s4.m_nHighLevel, 224);
}

TEST(LevelStatFromImage, AgreesWithAHistogramBuiltHereForEveryProxy) {
    std::mt19937 gen(3);
    std::uniform_int_distribution<int> u(-60, 200);
    for (int type = 0; type <= 4; ++type)
        for (int addHF = 0; addHF <= 1; ++addHF) {
            SCOPED_TRACE("type " + std::to_string(type) + " addHF " + std::to_string(addHF));
            HistLevelParams p;
            p.nHistStatType = type;
            p.bAddHighFrequency = addHF;
            p.nDarkPercetage = 3000;
            p.nHLPercetage = 5000;
            p.nLowLevelStep = 7;
            p.nHighLevelStep = 5;
            const int dim = addHF ? 6 : 3;
            CMultiChannelImage img;
            ASSERT_TRUE(img.Allocate(23, 17, dim));
            for (size_t i = 0; i < (size_t)23 * 17 * dim; ++i) img.m_pData[i] = (int16_t)u(gen);
            // A region inside the image: only its pixels count.
            img.m_nLeft = 2;
            img.m_nRight = 21;
            img.m_nTop = 1;
            img.m_nBottom = 15;
            HistLevelState a, b;
            a.m_nLowLevel = b.m_nLowLevel = 11;
            a.m_nHighLevel = b.m_nHighLevel = 230;
            ASSERT_TRUE(LevelStatFromImage(p, &a, img));
            const std::vector<int32_t> h = NaiveLevelHistogram(p, img);
            ASSERT_TRUE(FindHistLevelBright(p, &b, h.data(), (int64_t)19 * 14));
            EXPECT_EQ(a.m_nLowLevel, b.m_nLowLevel);
            EXPECT_EQ(a.m_nHighLevel, b.m_nHighLevel);
            EXPECT_EQ(a.m_nRawLowLevel, 0);
        }
    // Refusals: too few channels for the high-frequency form, no bins.
    HistLevelParams p;
    CMultiChannelImage five;
    ASSERT_TRUE(five.Allocate(4, 4, 5));
    HistLevelState s;
    s.m_nLowLevel = 5;
    testing::internal::CaptureStdout();
    const bool r1 = LevelStatFromImage(p, &s, five);
    p.nMaxHighLevel = p.nMinLowLevel - 1;
    const bool r2 = LevelStatFromImage(p, &s, five);
    const std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r1);
    EXPECT_FALSE(r2);
    EXPECT_EQ(s.m_nLowLevel, 5);
    EXPECT_NE(printed.find("LevelStatFromImage: needs 6 channels (has 5)"), std::string::npos) << printed;
}

TEST(RefineLowLevelWithEV0, DivisorsPercentagesAndBounds) {
    // 1000 pixels over bins 0, 100, 150, 200 and 300. Thresholds (1000 x pct) >> 16: normal 256
    // -> 3, face 6554 -> 100, night 32768 -> 500. Dark index: normal 100 (2 then 5 > 3); face 200
    // (the running sum reaches exactly 100 at bin 150, which is not above it); night 300.
    struct Case {
        const char* what;
        int hist0;
        int64_t count;
        bool face, night;
        int divisor, maxLow, raw;
        int want;
    };
    const Case cases[] = {
        {"normal, r = 100 / 2, raw above r", 2, 1000, false, false, 2, 32, 60, 50},
        {"normal, raw below r", 2, 1000, false, false, 2, 32, 40, 40},
        {"normal, raw below nMinLowLevel", 2, 1000, false, false, 2, 32, -50, -32},
        {"face, r = 200 / 2", 2, 1000, true, false, 2, 32, 120, 100},
        {"face, raw below r", 2, 1000, true, false, 2, 32, 90, 90},
        {"night wins over face, r = 300 / 2", 2, 1000, true, true, 2, 32, 200, 150},
        {"night, r = 300 / 3", 2, 1000, false, true, 3, 32, 101, 100},
        {"divisor 1", 2, 1000, false, false, 1, 32, 120, 100},
        {"divisor 0: r is raised to nMaxLowLevel", 2, 1000, false, false, 0, 32, 33, 32},
        {"r below nMaxLowLevel is raised", 2, 1000, false, false, 5, 32, 40, 32},
        {"bin 0 above the threshold: k = 0", 4, 1000, false, false, 1, 32, 50, 32},
        {"no bin reaches the threshold: k = nMaxLowLevel", 2, 1000000, false, false, 1, 32, 40, 32},
        {"smaller nMaxLowLevel", 2, 1000, false, false, 0, 10, 12, 10},
        {"raw exactly at r", 2, 1000, false, false, 2, 32, 50, 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HistLevelParams p;
        p.nDarkPercetage = 256;
        p.nDarkPercetageFace = 6554;
        p.nDarkPercetageNight = 32768;
        p.nDarkPointRefineWithEV0 = c.divisor;
        p.nMaxLowLevel = c.maxLow;
        std::vector<int32_t> h((size_t)p.BinCount(), 0);
        h[0] = c.hist0;
        h[100] = 3;
        h[150] = 95;
        h[200] = 400;
        h[300] = 500;
        HistLevelState s;
        s.m_nLowLevel = 7;  // replaced without smoothing
        s.m_nHighLevel = 250;
        s.m_nRawLowLevel = c.raw;
        ASSERT_TRUE(RefineLowLevelWithEV0(p, &s, h.data(), c.count, c.face, c.night));
        EXPECT_EQ(s.m_nLowLevel, c.want);
        EXPECT_EQ(s.m_nHighLevel, 250);
        EXPECT_EQ(s.m_nRawLowLevel, c.raw);
    }
    HistLevelParams p;
    p.nMaxHighLevel = p.nMinLowLevel - 1;
    HistLevelState s;
    int32_t h[4] = {0, 0, 0, 0};
    testing::internal::CaptureStdout();
    const bool refused = RefineLowLevelWithEV0(p, &s, h, 4, false, false);
    const bool noHist = RefineLowLevelWithEV0(HistLevelParams(), &s, nullptr, 4, false, false);
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(refused);
    EXPECT_FALSE(noHist);
    EXPECT_EQ(s.m_nLowLevel, 0);
}

TEST(SaveShortChannelGrayBMP, FileHoldsTheScaledChannelWithCarriedRemainders) {
    ScratchFolder dir;
    ASSERT_FALSE(dir.path.empty());
    // 5 x 3 region of a 7 x 4 image with 3 channels. Byte = accumulator / divisor, the remainder
    // carried to the next pixel in row order (across rows too), clamped to 0..255.
    const int W = 7, H = 4;
    CMultiChannelImage img;
    ASSERT_TRUE(img.Allocate(W, H, 3));
    std::mt19937 gen(12);
    std::uniform_int_distribution<int> u(-20, 300);
    for (size_t i = 0; i < (size_t)W * H * 3; ++i) img.m_pData[i] = (int16_t)u(gen);
    img.m_nLeft = 1;
    img.m_nRight = 6;
    img.m_nTop = 1;
    img.m_nBottom = 4;
    struct Case {
        const char* name;
        int channel, divisor;
        int usedChannel;
    };
    const Case cases[] = {{"c1d255", 1, 255, 1}, {"c9d100", 9, 100, 2}, {"cm1d7", -1, 7, 0}, {"c0d0", 0, 0, 0},
                          {"c2d1000", 2, 1000, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File(std::string(c.name) + ".bmp");
        const std::string written = dir.File(std::string(c.name) + "_opt.bmp");
        ASSERT_TRUE(SaveShortChannelGrayBMP(img, path.c_str(), c.channel, c.divisor));
        const cv::Mat file = cv::imread(written, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(file.empty()) << written;
        ASSERT_EQ(file.cols, 5);
        ASSERT_EQ(file.rows, 3);
        ASSERT_EQ(file.type(), CV_8UC3);
        long long acc = 0;
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) {
                const int v = img.m_pData[((size_t)(1 + y) * W + 1 + x) * 3 + c.usedChannel];
                long long q = 0;
                if (c.divisor != 0) {
                    acc += (long long)v * 255;
                    q = acc / c.divisor;
                    acc -= q * c.divisor;
                }
                const int want = (int)std::min<long long>(255, std::max<long long>(0, q));
                const cv::Vec3b px = file.at<cv::Vec3b>(y, x);
                ASSERT_EQ(px[0], want) << "x " << x << " y " << y;
                ASSERT_EQ(px[1], want);
                ASSERT_EQ(px[2], want);
            }
        // The header names a 24-bit picture.
        FILE* f = fopen(written.c_str(), "rb");
        ASSERT_NE(f, nullptr);
        unsigned char head[30] = {0};
        const size_t got = fread(head, 1, sizeof head, f);
        fclose(f);
        ASSERT_EQ(got, sizeof head);
        EXPECT_EQ(head[0], 'B');
        EXPECT_EQ(head[1], 'M');
        EXPECT_EQ(head[28], 24);
    }
    // A divisor of 255 with samples of 0..255 gives the samples back exactly.
    CMultiChannelImage plain;
    ASSERT_TRUE(plain.Allocate(4, 2, 1));
    const int16_t vals[8] = {0, 1, 127, 128, 254, 255, 256, -1};
    std::copy(vals, vals + 8, plain.m_pData);
    const std::string p2 = dir.File("plain.bmp");
    dir.File("plain_opt.bmp");
    ASSERT_TRUE(SaveShortChannelGrayBMP(plain, p2.c_str(), 0, 255));
    const cv::Mat back = cv::imread(dir.path + "/plain_opt.bmp", cv::IMREAD_GRAYSCALE);
    ASSERT_FALSE(back.empty());
    const int want[8] = {0, 1, 127, 128, 254, 255, 255, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(back.at<uint8_t>(i / 4, i % 4), want[i]) << i;
    // No image, or no path: false and nothing written.
    CMultiChannelImage empty;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(SaveShortChannelGrayBMP(empty, dir.File("none.bmp").c_str(), 0, 255));
    EXPECT_FALSE(SaveShortChannelGrayBMP(plain, nullptr, 0, 255));
    testing::internal::GetCapturedStdout();
    EXPECT_NE(access((dir.path + "/none_opt.bmp").c_str(), F_OK), 0);
}

}  // namespace levelstatrefine
