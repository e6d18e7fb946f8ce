// Half-size reduction, gain by lookup table and box smoothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <opencv2/imgproc.hpp>
#include <random>
#include <string>
#include <vector>

#include "fuse/core/BoxSmooth.h"
#include "fuse/core/GainLut.h"
#include "fuse/core/HalfSize.h"
#include "image_test_util.h"
#include "tests/fuse/denoise/MultiFrameDNSTestUtil.h"

namespace {

// A luma plane of w x h at (left, top) inside a padded buffer, random content.
struct LumaFrame {
    std::vector<uint8_t> buf;
    CYUV420Image f;
    LumaFrame(int w, int h, uint32_t seed, int left = 3, int top = 2, int pad = 7) {
        const int stride = w + left + pad, rows = h + top + 2;
        buf.resize((size_t)stride * rows);
        std::mt19937 rng(seed);
        for (auto& b : buf) b = (uint8_t)rng();
        f.m_pY = buf.data();
        f.m_nYStride = stride;
        f.m_nLeft = left;
        f.m_nTop = top;
        f.m_nRight = left + w;
        f.m_nBottom = top + h;
        f.m_nWidth = w;
        f.m_nHeight = top + h;  // rows below the region are clamped to the image height
    }
    int At(int x, int y) const {
        if (y > f.m_nHeight - 1 - f.m_nTop) y = f.m_nHeight - 1 - f.m_nTop;
        return buf[(size_t)(f.m_nTop + y) * f.m_nYStride + f.m_nLeft + x];
    }
};

// The block rules written out per pixel.
int NaiveHalf(const std::function<int(int, int)>& S, int w, int h, int x, int y, int mode) {
    const bool lastCol = (w % 2 == 1) && x == (w + 1) / 2 - 1;
    const bool lastRow = (h % 2 == 1) && y == (h + 1) / 2 - 1;
    const int p = S(2 * x, 2 * y);
    if (lastCol && lastRow) return mode == 2 ? 4 * p : p;
    if (lastCol) {
        const int s = p + S(2 * x, 2 * y + 1);
        return mode == 0 ? s >> 1 : mode == 1 ? s / 2 : 2 * s;
    }
    if (lastRow) {
        const int s = p + S(2 * x + 1, 2 * y);
        return mode == 0 ? s >> 1 : mode == 1 ? s / 2 : 2 * s;
    }
    const int s = p + S(2 * x + 1, 2 * y) + S(2 * x, 2 * y + 1) + S(2 * x + 1, 2 * y + 1);
    return mode == 0 ? s >> 2 : mode == 1 ? s / 4 : s;
}

}  // namespace

TEST(HalfSize, ByteAndSumAgreeWithTheBlockRules) {
    const int sizes[][2] = {{5, 3}, {1, 4}, {1, 1}, {6, 4}, {7, 8}, {33, 17}};
    for (auto& s : sizes) {
        const int w = s[0], h = s[1];
        LumaFrame lf(w, h, (uint32_t)(w * 31 + h));
        CGrayImage out;
        CMultiChannelImage sum;
        HalfSizeByte(&lf.f, &out, 1);
        HalfSizeByteToShort(&lf.f, &sum, 1);
        ASSERT_EQ(out.m_nWidth, (w + 1) / 2);
        ASSERT_EQ(out.m_nHeight, (h + 1) / 2);
        ASSERT_EQ(sum.m_nWidth, (w + 1) / 2);
        auto S = [&](int x, int y) { return lf.At(x, y); };
        for (int y = 0; y < out.m_nHeight; ++y)
            for (int x = 0; x < out.m_nWidth; ++x) {
                EXPECT_EQ(out.GetRow(y)[x], NaiveHalf(S, w, h, x, y, 0)) << w << "x" << h << " at " << x << "," << y;
                EXPECT_EQ(sum.GetRow(y)[x], NaiveHalf(S, w, h, x, y, 2));
            }
    }
}

TEST(HalfSize, ShortTruncatesTowardZeroOnEveryChannel) {
    CMultiChannelImage src, out;
    ASSERT_TRUE(src.Allocate(5, 3, 2));
    std::mt19937 rng(5);
    for (int i = 0; i < 30; ++i) src.m_pData[i] = (int16_t)((int)(rng() % 2001) - 1000);
    // A block of (-1, -1, -1, -2) in channel 0 of output pixel (0, 0) and (1, 1, 1, 2) in channel 1.
    const int16_t blk0[4] = {-1, -1, -1, -2}, blk1[4] = {1, 1, 1, 2};
    const int pos[4][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
    for (int i = 0; i < 4; ++i) {
        src.m_pData[(pos[i][1] * 5 + pos[i][0]) * 2] = blk0[i];
        src.m_pData[(pos[i][1] * 5 + pos[i][0]) * 2 + 1] = blk1[i];
    }
    HalfSizeShort(&src, &out, 1);
    ASSERT_EQ(out.m_nWidth, 3);
    ASSERT_EQ(out.m_nHeight, 2);
    ASSERT_EQ(out.m_nDim, 2);
    EXPECT_EQ(out.m_pData[0], -1);
    EXPECT_EQ(out.m_pData[1], 1);
    for (int c = 0; c < 2; ++c) {
        auto S = [&](int x, int y) { return (int)src.GetRow(y)[x * 2 + c]; };
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 3; ++x) EXPECT_EQ(out.GetRow(y)[x * 2 + c], NaiveHalf(S, 5, 3, x, y, 1));
    }
}

// The channel count comes from source 0 (2 here). A source of 3 channels has its channels 0 and
// 1 halved (channel 2 is skipped); a source of 1 channel cannot fill two and its output keeps its
// earlier buffer, size and samples. Sizes from source 0's 6 x 4 region: 3 x 2.
TEST(HalfSize, ShortTakesTheFirstSourcesChannels) {
    CMultiChannelImage src[3], out[3];
    const int dims[3] = {2, 3, 1};
    std::mt19937 rng(8);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(src[i].Allocate(6, 4, dims[i]));
        for (int k = 0; k < 6 * 4 * dims[i]; ++k) src[i].m_pData[k] = (int16_t)((int)(rng() % 601) - 300);
    }
    ASSERT_TRUE(out[2].Allocate(5, 5, 1));
    for (int k = 0; k < 25; ++k) out[2].m_pData[k] = (int16_t)(7 * k);
    const int16_t* kept = out[2].m_pData;
    HalfSizeShort(src, out, 3);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(out[i].m_nWidth, 3);
        ASSERT_EQ(out[i].m_nHeight, 2);
        ASSERT_EQ(out[i].m_nDim, 2);
        for (int c = 0; c < 2; ++c) {
            auto S = [&](int x, int y) { return (int)src[i].GetRow(y)[x * dims[i] + c]; };
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x)
                    EXPECT_EQ(out[i].GetRow(y)[x * 2 + c], NaiveHalf(S, 6, 4, x, y, 1)) << c << " " << x << "," << y;
        }
    }
    EXPECT_EQ(out[2].m_pData, kept);
    EXPECT_EQ(out[2].m_nWidth, 5);
    EXPECT_EQ(out[2].m_nHeight, 5);
    EXPECT_EQ(out[2].m_nDim, 1);
    for (int k = 0; k < 25; ++k) EXPECT_EQ(out[2].m_pData[k], 7 * k) << k;
}

TEST(HalfSize, GrayMatchesAreaResizeWithinOneAndTeamsAgree) {
    CGrayImage src;
    ASSERT_TRUE(src.Allocate(64, 48, 1));
    imgtest::FillRandom(&src, 9);
    CGrayImage out;
    HalfSizeGray(&src, &out, 1);
    cv::Mat ref;
    cv::resize(imgtest::ToMat(&src), ref, cv::Size(32, 24), 0, 0, cv::INTER_AREA);
    for (int y = 0; y < 24; ++y)
        for (int x = 0; x < 32; ++x) EXPECT_LE(std::abs(out.GetRow(y)[x] - ref.at<uint8_t>(y, x)), 1);
    LumaFrame lf(200, 120, 3);
    CGrayImage a, b;
    imgtest::WithThreads(1, [&] { HalfSizeByte(&lf.f, &a, 1); });
    imgtest::WithThreads(4, [&] { HalfSizeByte(&lf.f, &b, 1); });
    EXPECT_TRUE(imgtest::SameAsMat(&a, imgtest::ToMat(&b)));
}

TEST(HalfSize, ReusesALargeBufferAndLeavesAnUnallocatableOutputEmpty) {
    LumaFrame lf(8, 8, 1);
    CGrayImage out;
    ASSERT_TRUE(out.Allocate(100, 100, 1));
    uint8_t* buf = out.m_pData;
    HalfSizeByte(&lf.f, &out, 1);
    EXPECT_EQ(out.m_pData, buf);
    EXPECT_EQ(out.m_nWidth, 4);
    // A region whose half-size output no pool chunk holds: nothing may be written.
    uint8_t dummy[4] = {0, 0, 0, 0};
    CYUV420Image big;
    big.m_pY = dummy;
    big.m_nYStride = 2;
    big.m_nRight = big.m_nWidth = 2 * imgtest::kHugeSide;
    big.m_nBottom = big.m_nHeight = 2 * imgtest::kHugeSide;
    CGrayImage empty;
    {
        imgtest::PoolFailureScope fail;
        HalfSizeByte(&big, &empty, 1);
    }
    EXPECT_EQ(empty.m_pData, nullptr);
    EXPECT_EQ(empty.m_nWidth, 0);
}

// Every source is halved over source 0's region, 6 x 4 here (3 x 2 outputs). A later source
// serves it when columns left .. left + 5 lie inside its image width and the rows the height
// clamp reads (top + min(y, height - 1), y < 4) inside its image height; any other is refused
// with a line and its output keeps its earlier buffer, size and samples. Host buffers are
// exact-size, so a read past one shows under the sanitizer.
TEST(HalfSize, LaterSourcesMustServeTheFirstSourcesRegion) {
    struct Case {
        const char* name;
        int width, height, left, top;  // source 1's image and the corner of its region
        bool served;
    } cases[] = {
        {"same size", 6, 4, 0, 0, true},
        {"wider and taller: its top-left 6 x 4", 9, 5, 0, 0, true},
        {"region inside a larger image", 9, 6, 3, 2, true},
        {"shorter at the top: rows 2 and 3 repeat row 1", 6, 2, 0, 0, true},
        {"one column narrower", 5, 4, 0, 0, false},
        {"region too far right (3 + 6 > 8)", 8, 4, 3, 0, false},
        {"shorter below the top: row 1 + 2 = 3 is past 3 rows", 6, 3, 0, 1, false},
        {"2 x 2", 2, 2, 0, 0, false},
    };
    const int w = 6, h = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(c.width * 100 + c.height * 10 + c.left);
        std::vector<uint8_t> b0((size_t)w * h), b1((size_t)c.width * c.height);
        for (auto& v : b0) v = (uint8_t)rng();
        for (auto& v : b1) v = (uint8_t)rng();
        // Sample (x, y) of source 1's region, with the row clamp to its image height.
        auto S1 = [&](int x, int y) {
            const int row = c.top + std::min(y, c.height - 1);
            return (int)b1[(size_t)row * c.width + c.left + x];
        };
        auto S0 = [&](int x, int y) { return (int)b0[(size_t)y * w + x]; };
        std::vector<int16_t> s0((size_t)w * h), s1(b1.size());
        for (size_t i = 0; i < b0.size(); ++i) s0[i] = (int16_t)(b0[i] - 128);
        for (size_t i = 0; i < b1.size(); ++i) s1[i] = (int16_t)(b1[i] - 128);

        CYUV420Image frames[2];
        const std::vector<uint8_t>* bufs[2] = {&b0, &b1};
        const int fw[2] = {w, c.width}, fh[2] = {h, c.height}, fl[2] = {0, c.left}, ft[2] = {0, c.top};
        for (int i = 0; i < 2; ++i) {
            CYUV420Image& f = frames[i];
            f.m_pY = const_cast<uint8_t*>(bufs[i]->data());
            f.m_nYStride = fw[i];
            f.m_nWidth = fw[i];
            f.m_nHeight = fh[i];
            f.m_nLeft = fl[i];
            f.m_nTop = ft[i];
            f.m_nRight = fl[i] + (i == 0 ? w : std::min(w, fw[i] - fl[i]));
            f.m_nBottom = ft[i] + (i == 0 ? h : std::min(h, fh[i] - ft[i]));
        }
        CGrayImage g[2];
        CMultiChannelImage m[2];
        g[0].SetExternal(b0.data(), w, h, 1, w);
        g[1].SetExternal(b1.data(), c.width, c.height, 1, c.width);
        m[0].SetExternal(s0.data(), w, h, 1, w);
        m[1].SetExternal(s1.data(), c.width, c.height, 1, c.width);
        for (int i = 0; i < 2; ++i) {
            g[i].m_nLeft = frames[i].m_nLeft;
            g[i].m_nTop = frames[i].m_nTop;
            g[i].m_nRight = frames[i].m_nRight;
            g[i].m_nBottom = frames[i].m_nBottom;
            m[i].m_nLeft = frames[i].m_nLeft;
            m[i].m_nTop = frames[i].m_nTop;
            m[i].m_nRight = frames[i].m_nRight;
            m[i].m_nBottom = frames[i].m_nBottom;
        }
        // Outputs 1 start as 5 x 5 images of known samples.
        CGrayImage byteOut[2], grayOut[2];
        CMultiChannelImage sumOut[2], shortOut[2];
        ASSERT_TRUE(byteOut[1].Allocate(5, 5, 1));
        ASSERT_TRUE(grayOut[1].Allocate(5, 5, 1));
        ASSERT_TRUE(sumOut[1].Allocate(5, 5, 1));
        ASSERT_TRUE(shortOut[1].Allocate(5, 5, 1));
        for (int k = 0; k < 25; ++k) {
            byteOut[1].m_pData[k] = grayOut[1].m_pData[k] = (uint8_t)(3 * k);
            sumOut[1].m_pData[k] = shortOut[1].m_pData[k] = (int16_t)(-7 * k);
        }
        xlqtest::StdoutCapture capture;
        HalfSizeByte(frames, byteOut, 2);
        HalfSizeByteToShort(frames, sumOut, 2);
        HalfSizeGray(g, grayOut, 2);
        HalfSizeShort(m, shortOut, 2);
        const std::string log = imgtest::CaptureEnd(capture);
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            if (i == 1 && !c.served) {
                for (const CBasicImageArray<uint8_t>* o : {&byteOut[1], &grayOut[1]}) {
                    EXPECT_EQ(o->m_nWidth, 5);
                    EXPECT_EQ(o->m_nHeight, 5);
                    for (int k = 0; k < 25; ++k) ASSERT_EQ(o->m_pData[k], 3 * k) << k;
                }
                for (const CMultiChannelImage* o : {&sumOut[1], &shortOut[1]}) {
                    EXPECT_EQ(o->m_nWidth, 5);
                    EXPECT_EQ(o->m_nHeight, 5);
                    for (int k = 0; k < 25; ++k) ASSERT_EQ(o->m_pData[k], -7 * k) << k;
                }
                continue;
            }
            const std::function<int(int, int)> S = i == 0 ? std::function<int(int, int)>(S0) : S1;
            auto Ss = [&](int x, int y) { return S(x, y) - 128; };
            for (const CBasicImageArray<uint8_t>* o : {&byteOut[i], &grayOut[i]}) {
                ASSERT_EQ(o->m_nWidth, 3);
                ASSERT_EQ(o->m_nHeight, 2);
            }
            ASSERT_EQ(sumOut[i].m_nWidth, 3);
            ASSERT_EQ(shortOut[i].m_nHeight, 2);
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x) {
                    EXPECT_EQ(byteOut[i].GetRow(y)[x], NaiveHalf(S, w, h, x, y, 0)) << x << "," << y;
                    EXPECT_EQ(grayOut[i].GetRow(y)[x], NaiveHalf(S, w, h, x, y, 0)) << x << "," << y;
                    EXPECT_EQ(sumOut[i].GetRow(y)[x], NaiveHalf(S, w, h, x, y, 2)) << x << "," << y;
                    EXPECT_EQ(shortOut[i].GetRow(y)[x], NaiveHalf(Ss, w, h, x, y, 1)) << x << "," << y;
                }
        }
        EXPECT_EQ(log.find("cannot serve") != std::string::npos, !c.served) << log;
    }
}

// The pool keeps reads inside its chunks from the sanitizer: here the second source (2 x 2) lies
// in an exact-size hole of the pool right in front of a canary-filled guard block. Halving it over
// source 0's 300 x 2 would read 300 bytes from each of its rows, far into the guard; the source
// is refused instead: its output keeps its earlier content and the guard stays untouched.
TEST(HalfSize, GrayRefusesANarrowSourceInAPoolHole) {
    CGrayImage src[2], out[2];
    ASSERT_TRUE(src[0].Allocate(300, 2, 1));
    for (int i = 0; i < 600; ++i) src[0].m_pData[i] = (uint8_t)(i % 7 * 30);
    ASSERT_TRUE(out[0].Allocate(150, 1, 1));
    ASSERT_TRUE(out[1].Allocate(160, 2, 1));  // large enough for a 150 x 1 output
    memset(out[1].m_pData, 9, 320);
    uint8_t* kept = out[1].m_pData;
    std::string log;
    const size_t hole = 192;  // 2 x 2 + 128 bytes, rounded up to the pool's 64
    const size_t changed = mfdns_test::GuardBytesChangedBy(hole, 4096, [&] {
        CGrayImage narrow;
        ASSERT_TRUE(narrow.Allocate(2, 2, 1));
        memset(narrow.m_pData, 200, 4);
        src[1].SetExternal(narrow.m_pData, 2, 2, 1, 2);
        xlqtest::StdoutCapture capture;
        HalfSizeGray(src, out, 2);
        log = imgtest::CaptureEnd(capture);
        src[1].SetExternal(nullptr, 0, 0, 1, 0);
    });
    EXPECT_EQ(changed, 0u);
    EXPECT_NE(log.find("HalfSizeGray: source 1"), std::string::npos) << log;
    EXPECT_EQ(out[1].m_pData, kept);
    EXPECT_EQ(out[1].m_nWidth, 160);
    EXPECT_EQ(out[1].m_nHeight, 2);
    for (int i = 0; i < 320; ++i) ASSERT_EQ(out[1].m_pData[i], 9) << i;
    // Source 0 is halved as usual: pixel x averages bytes 2x, 2x + 1 of both rows.
    ASSERT_EQ(out[0].m_nWidth, 150);
    for (int x = 0; x < 150; ++x) {
        const int a = 2 * x % 7 * 30, b = (2 * x + 1) % 7 * 30, c = (300 + 2 * x) % 7 * 30, d = (301 + 2 * x) % 7 * 30;
        ASSERT_EQ(out[0].GetRow(0)[x], (a + b + c + d) >> 2) << x;
    }
}

namespace {
std::vector<int32_t> TableOf(int32_t v, int n = 512) { return std::vector<int32_t>(n, v); }
}  // namespace

TEST(GainLut, ClosedFormsOfTheLevelGain) {
    struct Case {
        int32_t T, k, v, want;
    } cases[] = {
        {32, 16, 100, 200}, {32, 16, -7, -14}, {32, 8, 100, 150}, {32, -16, 100, 0},
        {16, 5, 123, 123},  {17, 16, -17, -18},  // G 17: -289 / 16 truncates toward zero
        // G 128: v * 8 saturates to the int16 range instead of wrapping (5000 gave -25536).
        {128, 16, 4095, 32760}, {128, 16, 4096, 32767}, {128, 16, 5000, 32767}, {128, 16, -4096, -32768},
        {128, 16, -5000, -32768},
    };
    for (const Case& c : cases) {
        CMultiChannelImage img, guide;
        ASSERT_TRUE(img.Allocate(2, 2, 1));
        ASSERT_TRUE(guide.Allocate(2, 2, 1));
        for (int i = 0; i < 4; ++i) {
            img.m_pData[i] = (int16_t)c.v;
            guide.m_pData[i] = (int16_t)(i * 64);
        }
        auto table = TableOf(c.T);
        ScaleByLUT(&img, &guide, c.k, table.data(), (int)table.size(), 1, 64);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(img.m_pData[i], c.want) << c.T << " " << c.k << " " << c.v;
    }
    // The three-channel byte form floors: (-17 * 17) >> 4 = -19.
    CMultiChannelImage img;
    CGrayImage g3;
    ASSERT_TRUE(img.Allocate(1, 1, 3));
    ASSERT_TRUE(g3.Allocate(1, 1, 3));
    for (int c = 0; c < 3; ++c) {
        img.m_pData[c] = -17;
        g3.m_pData[c] = 10;
    }
    auto t17 = TableOf(17, 256);
    ScaleByLUTByte(&img, &g3, 16, t17.data(), 256, 3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(img.m_pData[c], -19);
    // Both byte forms and the legacy rows saturate as well: G 128 on 5000, -5000 and 4000.
    auto t128 = TableOf(128, 256);
    const int16_t in[3] = {5000, -5000, 4000}, want[3] = {32767, -32768, 32000};
    for (int c = 0; c < 3; ++c) img.m_pData[c] = in[c];
    ScaleByLUTByte(&img, &g3, 16, t128.data(), 256, 3);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(img.m_pData[c], want[c]) << "three-channel byte form, sample " << c;
    CMultiChannelImage one;
    CGrayImage g1;
    ASSERT_TRUE(one.Allocate(3, 1, 1));
    ASSERT_TRUE(g1.Allocate(3, 1, 1));
    for (int x = 0; x < 3; ++x) one.m_pData[x] = in[x], g1.m_pData[x] = 10;
    ScaleByLUTByte(&one, &g1, 16, t128.data(), 256, 1);
    for (int x = 0; x < 3; ++x) EXPECT_EQ(one.m_pData[x], want[x]) << "one-channel byte form, sample " << x;
    int16_t rows[3];
    const uint8_t guide3[3] = {10, 10, 10};
    for (int c = 0; c < 3; ++c) rows[c] = in[c];
    ScaleByLUTRowsLegacy(rows, 3, guide3, 3, t128.data(), 16, 1, 1, 1);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(rows[c], want[c]) << "legacy rows, sample " << c;
}

TEST(GainLut, IndexRulesAndClampToTheTable) {
    // Entry i of the table is i + 16, so the gain (k 16) reveals the index used: v 16 -> i + 16.
    std::vector<int32_t> table(256);
    for (int i = 0; i < 256; ++i) table[i] = i + 16;
    struct Case {
        int guide, t, wantIndex;
    } cases[] = {{63, 64, 0}, {64, 64, 1}, {16320, 64, 255}, {20000, 64, 255}, {37, 1, 37},
                 {37, 4, 9},  {90, 7, 12},  {400, 1, 255},   {50, 0, 0},       {50, -3, 0}};
    for (const Case& c : cases) {
        CMultiChannelImage img, guide;
        ASSERT_TRUE(img.Allocate(1, 1, 1));
        ASSERT_TRUE(guide.Allocate(1, 1, 1));
        img.m_pData[0] = 16;
        guide.m_pData[0] = (int16_t)c.guide;
        ScaleByLUT(&img, &guide, 16, table.data(), 256, 1, c.t);
        EXPECT_EQ(img.m_pData[0], c.wantIndex + 16) << c.guide << " t " << c.t;
    }
    // k 0, channel counts other than 1 and 3 and mismatched guides change nothing.
    CMultiChannelImage img, guide;
    ASSERT_TRUE(img.Allocate(2, 1, 2));
    ASSERT_TRUE(guide.Allocate(2, 1, 2));
    for (int i = 0; i < 4; ++i) img.m_pData[i] = guide.m_pData[i] = 100;
    ScaleByLUT(&img, &guide, 0, table.data(), 256, 1, 1);
    ScaleByLUT(&img, &guide, 16, table.data(), 256, 2, 1);
    CGrayImage g8;
    ASSERT_TRUE(g8.Allocate(2, 1, 1));
    ScaleByLUTByte(&img, &g8, 16, table.data(), 256, 1);
    ScaleByLUTByte(&img, &g8, 16, table.data(), 256, 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(img.m_pData[i], 100);
}

TEST(GainLut, LegacyRowLoopUsesTheGuideLumaAndTeamsAgree) {
    std::vector<int32_t> table(256, 16);
    table[0] = 24 + 16;  // k 16 gives G 40
    const int w = 37, h = 23;
    std::vector<int16_t> a((size_t)w * h * 6), b;
    std::vector<uint8_t> guide((size_t)w * h * 6);
    std::mt19937 rng(4);
    for (auto& v : a) v = (int16_t)((int)(rng() % 4001) - 2000);
    for (auto& g : guide) g = (uint8_t)(rng() % 3);  // luma 0..2 => mostly entry 0 or 1
    b = a;
    // Worked value: entry 24 at k 24 gives (8 * 24 >> 4) + 16 = 28: -17 * 28 / 16 = -29 (toward zero).
    std::vector<int32_t> t24(256, 24);
    int16_t one[3] = {-17, -17, -17};
    uint8_t gz[3] = {0, 0, 0};
    ScaleByLUTRowsLegacy(one, 3, gz, 3, t24.data(), 24, 1, 1, 1);
    EXPECT_EQ(one[0], -29);
    imgtest::WithThreads(1, [&] { ScaleByLUTRowsLegacy(a.data(), w * 6, guide.data(), w * 6, table.data(), 16, w, h, 2); });
    imgtest::WithThreads(4, [&] { ScaleByLUTRowsLegacy(b.data(), w * 6, guide.data(), w * 6, table.data(), 16, w, h, 2); });
    EXPECT_EQ(a, b);
}

namespace {
void MakeGray(CGrayImage& g, int w, int h, const std::function<int(int, int)>& f) {
    ASSERT_TRUE(g.Allocate(w, h, 1));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) g.GetRow(y)[x] = (uint8_t)f(x, y);
}
}  // namespace

TEST(BoxSmooth, SinglePixelStepAndIdentity) {
    CGrayImage dot;
    MakeGray(dot, 7, 7, [](int x, int y) { return x == 3 && y == 3 ? 255 : 0; });
    CGrayImage out;
    ASSERT_TRUE(SmoothImage(dot, out, 1, 1, 0));
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 7; ++x)
            EXPECT_EQ(out.GetRow(y)[x], (std::abs(x - 3) <= 1 && std::abs(y - 3) <= 1) ? 28 : 0) << x << "," << y;
    CGrayImage step;
    MakeGray(step, 20, 3, [](int x, int) { return x >= 10 ? 255 : 0; });
    ASSERT_TRUE(SmoothImage(step, out, 2, 0, 0));
    const int want[6] = {0, 51, 102, 153, 204, 255};
    for (int x = 7; x <= 12; ++x) EXPECT_EQ(out.GetRow(1)[x], want[x - 7]);
    CGrayImage rnd;
    ASSERT_TRUE(rnd.Allocate(13, 9, 1));
    imgtest::FillRandom(&rnd, 2);
    ASSERT_TRUE(SmoothImage(rnd, out, 0, 0, 0));
    EXPECT_TRUE(imgtest::SameAsMat(&out, imgtest::ToMat(&rnd)));
}

TEST(BoxSmooth, MatchesReplicatedBlurWithinOneEvenForRadiiPastTheImage) {
    CGrayImage src;
    ASSERT_TRUE(src.Allocate(41, 29, 1));
    imgtest::FillRandom(&src, 6);
    const int radii[][2] = {{1, 1}, {3, 2}, {0, 4}, {2, 40}, {50, 3}, {100, 100}};
    for (auto& r : radii) {
        CGrayImage out;
        ASSERT_TRUE(SmoothImage(src, out, r[0], r[1], 0));
        // Reference: the box mean over clamped indices, exactly, rounded half up.
        for (int y = 0; y < 29; ++y)
            for (int x = 0; x < 41; ++x) {
                long long s = 0;
                for (int j = -r[1]; j <= r[1]; ++j)
                    for (int i = -r[0]; i <= r[0]; ++i)
                        s += src.GetRow(std::min(28, std::max(0, y + j)))[std::min(40, std::max(0, x + i))];
                const double mean = (double)s / ((2 * r[0] + 1) * (2 * r[1] + 1));
                ASSERT_LE(std::abs(out.GetRow(y)[x] - mean), 1.0) << r[0] << "," << r[1] << " at " << x << "," << y;
            }
        if (r[0] < 41 && r[1] < 29) {
            cv::Mat ref;
            cv::blur(imgtest::ToMat(&src), ref, cv::Size(2 * r[0] + 1, 2 * r[1] + 1), cv::Point(-1, -1),
                     cv::BORDER_REPLICATE);
            for (int y = 0; y < 29; ++y)
                for (int x = 0; x < 41; ++x) ASSERT_LE(std::abs(out.GetRow(y)[x] - ref.at<uint8_t>(y, x)), 1);
        }
    }
    CGrayImage three;
    MakeGray(three, 3, 1, [](int x, int) { return x * 100; });
    CGrayImage out;
    ASSERT_TRUE(SmoothImage(three, out, 2, 0, 0));
    // Windows over 0 0 0 100 200 / 0 0 100 200 200 / 0 100 200 200 200 in 12.4.
    EXPECT_EQ(out.GetRow(0)[0], 60);
    EXPECT_EQ(out.GetRow(0)[1], 100);
    EXPECT_EQ(out.GetRow(0)[2], 140);
    EXPECT_FALSE(SmoothImage(three, out, -1, 0, 0));
}

// A region with no row reads nothing, so no later source is asked to serve it: source 0 is a 6 x 4
// image whose region is 6 x 0, source 1 a 2 x 2 image far narrower than the region. Both outputs
// come out (6 + 1) / 2 x 0 = 3 x 0 and nothing is refused.
TEST(HalfSize, RegionWithoutARowReadsNothingFromAnySource) {
    std::vector<uint8_t> b0(24, 50), b1(4, 70);
    CGrayImage src[2], out[2];
    src[0].SetExternal(b0.data(), 6, 4, 1, 6);
    src[0].m_nBottom = src[0].m_nTop;  // 6 x 0 region
    src[1].SetExternal(b1.data(), 2, 2, 1, 2);
    ASSERT_TRUE(out[1].Allocate(5, 5, 1));
    xlqtest::StdoutCapture capture;
    HalfSizeGray(src, out, 2);
    const std::string log = imgtest::CaptureEnd(capture);
    EXPECT_EQ(log.find("cannot serve"), std::string::npos) << log;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(out[i].m_nWidth, 3) << i;
        EXPECT_EQ(out[i].m_nHeight, 0) << i;
    }
    src[0].SetExternal(nullptr, 0, 0, 1, 0);
    src[1].SetExternal(nullptr, 0, 0, 1, 0);
}
