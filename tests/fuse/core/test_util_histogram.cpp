// Level histograms, cumulative distributions, histogram matching and level tables.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/Histogram.h"
#include "fuse/core/MemPool.h"
#include "image_test_util.h"

using imgtest::WithThreads;

namespace {

// Keeps the pool from handing out anything new while it lives (the hooks fail and every free
// segment is taken), so that the next buffer request fails.
class PoolExhausted {
public:
    PoolExhausted() {
        MemPool::SetAllocator(&imgtest::FailingMalloc, &DefaultFree);
        for (size_t size = (size_t)1 << 24; size >= 64; size >>= 2)
            for (;;) {
                void* p = MemPool::Alloc(size);
                if (p == nullptr) break;
                m_hog.push_back(p);
            }
    }
    ~PoolExhausted() {
        for (void* p : m_hog) MemPool::Free(p);
        MemPool::SetAllocator(nullptr, nullptr);
    }

private:
    std::vector<void*> m_hog;
};

// A gray image whose samples are drawn from `levels`.
void FillFromLevels(CGrayImage* img, const std::vector<int>& levels, uint32_t seed) {
    std::mt19937 rng(seed);
    for (int y = 0; y < img->m_nHeight; ++y)
        for (int x = 0; x < img->m_nWidth; ++x) img->GetRow(y)[x] = (uint8_t)levels[rng() % levels.size()];
}

void Cdf(const CGrayImage& img, float cdf[256]) {
    int32_t hist[256];
    ASSERT_TRUE(img.CalcHistogram(hist));
    CumulativeHistogram(hist, cdf);
}

}  // namespace

TEST(UtilHistogram, MatchingAStrictlyIncreasingDistributionToItself) {
    float a[256];
    for (int v = 0; v < 256; ++v) a[v] = (float)(v + 1) / 256.0f;
    int32_t lut[256] = {0};
    MatchHistogramCurve(a, a, lut);
    EXPECT_EQ(lut[0], 1);  // level 0 is assigned together with the first level above it
    for (int v = 1; v < 256; ++v) EXPECT_EQ(lut[v], v) << v;
}

TEST(UtilHistogram, MatchingOntoADistributionTwiceAsSteep) {
    float a[256], b[256];
    for (int v = 0; v < 256; ++v) {
        a[v] = (float)(v + 1) / 256.0f;
        b[v] = std::min(1.0f, (float)(v + 1) / 128.0f);
    }
    int32_t lut[256];
    for (int v = 0; v < 256; ++v) lut[v] = -7;
    MatchHistogramCurve(a, b, lut);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(lut[v], v / 2) << v;
}

TEST(UtilHistogram, MatchingKeepsTheBestLevelWhenNothingBeatsLevelZero) {
    // Source levels i at (i + 1) / 256, level 7 unknown (NaN). Target 0 sits at source level 5,
    // target 1 exactly at source level 0 (nothing beats level 0, so the best level stays 5 and
    // nothing is written), target 2 at source level 8 (the NaN at 7 never wins), the rest at 1.
    float a[256], b[256];
    for (int v = 0; v < 256; ++v) a[v] = (float)(v + 1) / 256.0f;
    a[7] = NAN;
    b[0] = a[5];
    b[1] = a[0];
    b[2] = a[8];
    for (int v = 3; v < 256; ++v) b[v] = 1.0f;
    int32_t lut[256];
    for (int v = 0; v < 256; ++v) lut[v] = -1;
    MatchHistogramCurve(a, b, lut);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(lut[v], v <= 5 ? 0 : (v <= 8 ? 2 : 3)) << v;

    // Target 1 at source level 2, behind the levels already assigned: nothing is written for it,
    // but the next run starts after level 2 again and overwrites levels 3 to 5.
    b[1] = a[2];
    for (int v = 0; v < 256; ++v) lut[v] = -1;
    MatchHistogramCurve(a, b, lut);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(lut[v], v <= 2 ? 0 : (v <= 8 ? 2 : 3)) << v;
}

TEST(UtilHistogram, NanDistributionsLeaveTheTableAsItWas) {
    float good[256], nan[256];
    const int32_t empty[256] = {0};
    CumulativeHistogram(empty, nan);
    for (int v = 0; v < 256; ++v) {
        ASSERT_TRUE(std::isnan(nan[v]));
        good[v] = (float)(v + 1) / 256.0f;
    }
    for (int side = 0; side < 3; ++side) {
        int32_t lut[256];
        for (int v = 0; v < 256; ++v) lut[v] = 1000 + v;
        MatchHistogramCurve(side == 1 ? good : nan, side == 2 ? good : nan, lut);
        for (int v = 0; v < 256; ++v) ASSERT_EQ(lut[v], 1000 + v) << side << " " << v;
    }
}

TEST(UtilHistogram, MatchingAnImageAgainstItselfGivesTheIdentityOnOccupiedLevels) {
    // Occupied levels with gaps, level 0 among them.
    std::vector<int> levels = {0, 3, 4, 9, 40, 41, 42, 100, 180, 181, 250, 255};
    CGrayImage img;
    ASSERT_TRUE(img.Allocate(61, 47, 1));
    FillFromLevels(&img, levels, 11);
    float cdf[256];
    Cdf(img, cdf);
    int32_t lut[256] = {0};
    MatchHistogramCurve(cdf, cdf, lut);
    for (size_t i = 1; i < levels.size(); ++i) EXPECT_EQ(lut[levels[i]], levels[i]) << levels[i];
    // Level 0 goes with the first occupied level above it.
    EXPECT_EQ(lut[0], levels[1]);
    for (int v = 1; v < 256; ++v) EXPECT_GE(lut[v], lut[v - 1]) << v;
}

TEST(UtilHistogram, MatchingAgainstAStrictlyIncreasingMapOfItselfRecoversTheMap) {
    // Levels 1..127 with gaps; the map is strictly increasing on them.
    std::vector<int> levels;
    for (int v = 1; v < 128; v += 1 + (v % 3)) levels.push_back(v);
    int32_t map[256] = {0};
    for (int v = 0; v < 128; ++v) map[v] = v + v * v / 128;
    CGrayImage src, mapped;
    ASSERT_TRUE(src.Allocate(73, 59, 1));
    FillFromLevels(&src, levels, 23);
    ASSERT_TRUE(mapped.Allocate(73, 59, 1));
    ASSERT_TRUE(src.ApplyLUT(map, mapped));
    float a[256], b[256];
    Cdf(src, a);
    Cdf(mapped, b);
    int32_t lut[256] = {0};
    MatchHistogramCurve(a, b, lut);
    for (int v : levels) EXPECT_EQ(lut[v], map[v]) << v;
}

TEST(UtilHistogram, CumulativeHistogramAndMean) {
    int32_t hist[256] = {0};
    hist[10] = 3;
    hist[20] = 1;
    float cdf[256];
    CumulativeHistogram(hist, cdf);
    EXPECT_EQ(cdf[9], 0.0f);
    EXPECT_EQ(cdf[10], 0.75f);
    EXPECT_EQ(cdf[19], 0.75f);
    EXPECT_EQ(cdf[20], 1.0f);
    EXPECT_EQ(cdf[255], 1.0f);
    EXPECT_FLOAT_EQ(HistogramMean(hist), 12.5f);

    const int32_t empty[256] = {0};
    EXPECT_TRUE(std::isnan(HistogramMean(empty)));

    // A bright 12-megapixel plane: the level sums pass 2^31 and must not wrap.
    int32_t bright[256] = {0};
    bright[255] = 12000000;
    EXPECT_FLOAT_EQ(HistogramMean(bright), 255.0f);

    // Random histogram against a double-precision mean.
    std::mt19937 rng(3);
    int32_t h[256];
    double s = 0, n = 0;
    for (int v = 0; v < 256; ++v) {
        h[v] = (int32_t)(rng() % 1000);
        s += (double)h[v] * v;
        n += h[v];
    }
    EXPECT_NEAR(HistogramMean(h), s / n, 1e-3);
}

TEST(UtilHistogram, CalcHistogramCountsCompactImagesAndRefusesRegions) {
    CGrayImage img;
    ASSERT_TRUE(img.Allocate(37, 29, 1));
    imgtest::FillRandom(&img, 7);
    int32_t hist[256];
    ASSERT_TRUE(img.CalcHistogram(hist));
    int32_t ref[256] = {0};
    for (int i = 0; i < 37 * 29; ++i) ++ref[img.m_pData[i]];
    EXPECT_EQ(0, memcmp(hist, ref, sizeof(ref)));

    // A region inside a larger buffer: the buffer-order count would be wrong, so it is refused.
    CGrayImage view;
    view.SetExternal(img.m_pData, 37, 29, 1, 37);
    view.m_nLeft = 3;
    view.m_nTop = 2;
    view.m_nRight = 20;
    view.m_nBottom = 12;
    view.m_nWidth = 17;
    view.m_nHeight = 10;
    for (int v = 0; v < 256; ++v) hist[v] = 5;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(view.CalcHistogram(hist));
    EXPECT_NE(imgtest::CaptureEnd().find("CalcHistogram"), std::string::npos);
    for (int v = 0; v < 256; ++v) EXPECT_EQ(hist[v], 0);

    // Three channels are refused too.
    CRGBYUVImage rgb;
    ASSERT_TRUE(rgb.Allocate(4, 4, 3));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(rgb.CalcHistogram(hist));
    imgtest::CaptureEnd();

    // No buffer: false, counters untouched.
    CGrayImage none;
    for (int v = 0; v < 256; ++v) hist[v] = 9;
    EXPECT_FALSE(none.CalcHistogram(hist));
    EXPECT_EQ(hist[0], 9);
    EXPECT_EQ(hist[255], 9);
}

TEST(UtilHistogram, CalcHistogramRectClampsTheRectangleToTheRegion) {
    CGrayImage buf;
    ASSERT_TRUE(buf.Allocate(40, 30, 1));
    imgtest::FillRandom(&buf, 8);
    // The region (5, 4) .. (25, 20) of the buffer.
    CGrayImage img;
    img.SetExternal(buf.m_pData, 40, 30, 1, 40);
    img.m_nLeft = 5;
    img.m_nTop = 4;
    img.m_nRight = 25;
    img.m_nBottom = 20;
    img.m_nWidth = 20;
    img.m_nHeight = 16;
    auto naive = [&](int xs, int ys, int xe, int ye, int32_t out[256]) {
        memset(out, 0, 256 * sizeof(int32_t));
        for (int y = ys; y < ye; ++y)
            for (int x = xs; x < xe; ++x) ++out[buf.m_pData[(4 + y) * 40 + 5 + x]];
    };
    struct Case {
        int x0, y0, x1, y1;
        int xs, ys, xe, ye;
    };
    const Case cases[] = {
        {2, 3, 9, 11, 2, 3, 9, 11},      // inside
        {-4, 0, 6, 5, 0, 0, 6, 5},       // x0 < 0 counts from column 0
        {10, -2, 99, 16, 10, 0, 20, 16},  // x1 beyond the width stops at the last column
        {0, 10, 20, 400, 0, 10, 20, 16},
    };
    for (const Case& c : cases) {
        int32_t hist[256], ref[256];
        ASSERT_TRUE(img.CalcHistogramRect(hist, c.x0, c.y0, c.x1, c.y1));
        naive(c.xs, c.ys, c.xe, c.ye, ref);
        EXPECT_EQ(0, memcmp(hist, ref, sizeof(ref))) << c.x0 << "," << c.y0;
    }
    int32_t hist[256];
    for (int v = 0; v < 256; ++v) hist[v] = 3;
    EXPECT_FALSE(img.CalcHistogramRect(hist, 7, 0, 7, 5));  // x0 >= x1
    for (int v = 0; v < 256; ++v) EXPECT_EQ(hist[v], 0);
    EXPECT_FALSE(img.CalcHistogramRect(hist, 0, 16, 5, 30));  // starts below the region
}

TEST(UtilHistogram, BinnedHistogramInitAndLookups) {
    CHistogram h;
    EXPECT_EQ(h.m_nBinCount, 0);
    EXPECT_EQ(h.m_nBinWidth, 1);
    EXPECT_EQ(h.GetLevelAtCount(5), 0);
    EXPECT_EQ(h.GetLevelAtCountFromTop(5), -1);
    EXPECT_EQ(h.GetTotalCount(), 0u);

    ASSERT_TRUE(h.Init(0, 255, 1));
    EXPECT_EQ(h.m_nBinCount, 255);
    EXPECT_EQ(h.GetLevelAtCount(0), 0);
    h.m_pBins[3] = 7;
    EXPECT_EQ(h.GetTotalCount(), 7u);
    EXPECT_EQ(h.GetLevelAtCount(1), 3);
    EXPECT_EQ(h.GetLevelAtCountFromTop(1), 3);
    EXPECT_EQ(h.GetLevelAtCount(8), 255);
    EXPECT_EQ(h.GetLevelAtCountFromTop(8), -1);
    h.Clear();
    EXPECT_EQ(h.GetTotalCount(), 0u);

    // Failed inits leave the object as it was.
    EXPECT_FALSE(h.Init(10, 10, 1));
    EXPECT_FALSE(h.Init(0, 10, 0));
    EXPECT_FALSE(h.Init(0, 10, 11));  // no whole bin
    EXPECT_EQ(h.m_nBinCount, 255);
    EXPECT_EQ(h.m_nMax, 255);

    // Bins of width 10 from -50: bin i starts at -50 + 10 i.
    ASSERT_TRUE(h.Init(-50, 55, 10));
    EXPECT_EQ(h.m_nBinCount, 10);
    for (int i = 0; i < 10; ++i) h.m_pBins[i] = i;
    EXPECT_EQ(h.GetTotalCount(), 45u);
    EXPECT_EQ(h.GetLevelAtCount(6), -50 + 10 * 3);        // 0+1+2+3 = 6
    EXPECT_EQ(h.GetLevelAtCountFromTop(17), -50 + 10 * 8);  // 9+8 = 17
    // Counts are summed and compared as unsigned 32-bit numbers.
    h.m_pBins[0] = -1;
    EXPECT_EQ(h.GetLevelAtCount(0xFFFFFFFFu), -50);

    // Reallocate keeps the fields and clears the bins; too small a table is refused.
    ASSERT_TRUE(h.Reallocate(20));
    EXPECT_EQ(h.m_nBinCount, 10);
    EXPECT_EQ(h.GetTotalCount(), 0u);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(h.Reallocate(5));
    imgtest::CaptureEnd();
}

TEST(UtilHistogram, BinnedHistogramWritesOneLinePerBin) {
    imgtest::TempDir dir;
    CHistogram h;
    EXPECT_FALSE(h.WriteToFile(dir.File("none.txt").c_str()));
    ASSERT_TRUE(h.Init(100, 130, 10));
    h.m_pBins[0] = 4;
    h.m_pBins[2] = -2;
    ASSERT_TRUE(h.WriteToFile(dir.File("h.txt").c_str()));
    const std::vector<uint8_t> bytes = imgtest::ReadFileBytes(dir.File("h.txt"));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_EQ(text, "0\t100\t4\n1\t110\t0\n2\t120\t-2\n");
    EXPECT_FALSE(h.WriteToFile(dir.File("missing/h.txt").c_str()));
}

TEST(UtilHistogram, ApplyLutStoresLowBytesInPlaceOrIntoARegion) {
    int32_t lut[256];
    for (int v = 0; v < 256; ++v) lut[v] = 3 * v - 300;  // negative and above 255 entries
    lut[0] = 256;
    lut[1] = -1;
    CGrayImage src;
    ASSERT_TRUE(src.Allocate(53, 41, 1));
    imgtest::FillRandom(&src, 31);
    src.m_pData[0] = 0;
    src.m_pData[1] = 1;
    CGrayImage out;
    ASSERT_TRUE(out.Allocate(53, 41, 1));
    ASSERT_TRUE(src.ApplyLUT(lut, out));
    for (int i = 0; i < 53 * 41; ++i) ASSERT_EQ(out.m_pData[i], (uint8_t)(lut[src.m_pData[i]] & 0xFF)) << i;
    EXPECT_EQ(out.m_pData[0], 0);
    EXPECT_EQ(out.m_pData[1], 255);

    // In place gives the same bytes; so does any team size.
    for (int threads : {1, 2, 3, 4}) {
        CGrayImage inPlace;
        ASSERT_TRUE(inPlace.Allocate(53, 41, 1));
        memcpy(inPlace.m_pData, src.m_pData, 53 * 41);
        WithThreads(threads, [&] { ASSERT_TRUE(inPlace.ApplyLUT(lut, inPlace)); });
        EXPECT_EQ(0, memcmp(inPlace.m_pData, out.m_pData, 53 * 41)) << threads;
    }

    // Source region (2, 3) .. (12, 9) into a destination region at (4, 1) of a larger buffer.
    CGrayImage dbuf;
    ASSERT_TRUE(dbuf.Allocate(20, 12, 1));
    memset(dbuf.m_pData, 7, 240);
    CGrayImage sv, dv;
    sv.SetExternal(src.m_pData, 53, 41, 1, 53);
    sv.m_nLeft = 2, sv.m_nTop = 3, sv.m_nRight = 12, sv.m_nBottom = 9, sv.m_nWidth = 10, sv.m_nHeight = 6;
    dv.SetExternal(dbuf.m_pData, 20, 12, 1, 20);
    dv.m_nLeft = 4, dv.m_nTop = 1, dv.m_nRight = 16, dv.m_nBottom = 11, dv.m_nWidth = 12, dv.m_nHeight = 10;
    ASSERT_TRUE(sv.ApplyLUT(lut, dv));
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 20; ++x) {
            const bool inside = y >= 1 && y < 7 && x >= 4 && x < 14;
            const uint8_t want = inside ? (uint8_t)(lut[src.m_pData[(y - 1 + 3) * 53 + (x - 4 + 2)]] & 0xFF) : 7;
            ASSERT_EQ(dbuf.m_pData[y * 20 + x], want) << x << "," << y;
        }

    // A destination smaller than the source region, or three channels, is refused untouched.
    CGrayImage small;
    ASSERT_TRUE(small.Allocate(10, 5, 1));
    memset(small.m_pData, 1, 50);
    xlqtest::StdoutCapture capture1;
    EXPECT_FALSE(sv.ApplyLUT(lut, small));
    CRGBYUVImage rgb;
    ASSERT_TRUE(rgb.Allocate(10, 6, 3));
    EXPECT_FALSE(rgb.ApplyLUT(lut, rgb));
    imgtest::CaptureEnd(capture1);
    for (int i = 0; i < 50; ++i) EXPECT_EQ(small.m_pData[i], 1);
}

TEST(UtilHistogram, CopyRgbImageMapsEachChannelThroughItsOwnTable) {
    int32_t lut[768];
    for (int k = 0; k < 3; ++k)
        for (int v = 0; v < 256; ++v) lut[256 * k + v] = (k + 1) * v + 100 * k;
    CRGBYUVImage src;
    ASSERT_TRUE(src.Allocate(45, 33, 3));
    imgtest::FillRandom(&src, 4);
    src.m_bYUV = true;
    auto expect = [&](const CRGBYUVImage& out, const uint8_t* in) {
        for (int i = 0; i < 45 * 33; ++i)
            for (int k = 0; k < 3; ++k)
                ASSERT_EQ(out.m_pData[3 * i + k], (uint8_t)(lut[256 * k + in[3 * i + k]] & 0xFF)) << i;
    };
    for (int threads : {1, 2, 3, 4}) {
        CRGBYUVImage dst;
        dst.m_bYUV = true;
        WithThreads(threads, [&] { ASSERT_TRUE(src.CopyRGBImage(lut, dst)); });
        EXPECT_FALSE(dst.m_bYUV);
        EXPECT_EQ(dst.m_nWidth, 45);
        EXPECT_EQ(dst.m_nHeight, 33);
        EXPECT_EQ(dst.m_nDim, 3);
        expect(dst, src.m_pData);
    }
    // In place: mapped, m_bYUV kept.
    std::vector<uint8_t> before(src.m_pData, src.m_pData + 45 * 33 * 3);
    ASSERT_TRUE(src.CopyRGBImage(lut, src));
    EXPECT_TRUE(src.m_bYUV);
    expect(src, before.data());
}

TEST(UtilHistogram, CopyRgbImageDoesNotMapIntoAMissingBuffer) {
    CRGBYUVImage src;
    ASSERT_TRUE(src.Allocate(64, 64, 3));
    int32_t lut[768] = {0};
    CRGBYUVImage dst;
    testing::internal::CaptureStdout();
    {
        PoolExhausted full;
        EXPECT_FALSE(src.CopyRGBImage(lut, dst));
    }
    imgtest::CaptureEnd();
    EXPECT_EQ(dst.m_pData, nullptr);
}
