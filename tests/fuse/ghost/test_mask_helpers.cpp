// Mask helpers: wrapped sums and unions, black pixels, pixel-wise maximum against OpenCV,
// masked cumulative luma histograms and the order of the all-pairs curves.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <opencv2/core.hpp>
#include <random>
#include <vector>

#include "fuse/core/Histogram.h"
#include "fuse/core/ImageAlloc.h"
#include "fuse/ghost/GhostProcessFilter.h"

namespace {

// Allocates a w x h gray image and copies v in, so v must hold at least w x h bytes.
void Gray(CGrayImage* img, int w, int h, const std::vector<uint8_t>& v) {
    ASSERT_TRUE(AllocNewGrayImage(img, w, h));
    std::memcpy(img->m_pData, v.data(), v.size());
}

// Uniform bytes, reproducible for a given seed.
std::vector<uint8_t> Random8(int n, uint32_t seed) {
    std::mt19937 g(seed);
    std::uniform_int_distribution<int> d(0, 255);
    std::vector<uint8_t> v(n);
    for (auto& x : v) x = (uint8_t)d(g);
    return v;
}

// A 1 x 1 three-channel image holding one pixel.
void Pixel(CRGBYUVImage* img, uint8_t a, uint8_t b, uint8_t c) {
    ASSERT_TRUE(img->Allocate(1, 1, 3));
    img->m_pData[0] = a, img->m_pData[1] = b, img->m_pData[2] = c;
}

}  // namespace

TEST(GhostMaskHelpers, AddOrMarkAndBlack) {
    CGhostProcessFilter f;
    CGrayImage a, b, o, s;
    Gray(&a, 3, 1, {255, 100, 0});
    Gray(&b, 3, 1, {255, 155, 0});
    Gray(&o, 3, 1, {0, 0, 0});
    Gray(&s, 3, 1, {9, 9, 9});
    // Sums wrap modulo 256: 255 + 255 gives 254, 100 + 155 gives 255. o is 255 at the two pixels
    // with non-zero inputs and stays 0 at the third.
    ASSERT_TRUE(f.AddMasks(a, b, &o, &s));
    EXPECT_EQ(std::vector<uint8_t>(s.m_pData, s.m_pData + 3), (std::vector<uint8_t>{254, 255, 0}));
    EXPECT_EQ(std::vector<uint8_t>(o.m_pData, o.m_pData + 3), (std::vector<uint8_t>{255, 255, 0}));

    // Mask k has only pixel k set, so each set output pixel shows which mask was merged.
    CGrayImage m[9], out;
    for (int k = 0; k < 9; ++k) {
        std::vector<uint8_t> v(9, 0);
        v[k] = 1;
        Gray(&m[k], 9, 1, v);
    }
    const CGhostProcessFilter::ByteImage* ptr[9];
    for (int k = 0; k < 9; ++k) ptr[k] = &m[k];
    // As the pairs below expect, n masks mark the pixels of the first n - 1 of them: n = 1 marks
    // none, and 12 marks the same 8 as 9.
    for (auto [n, set] : {std::pair{1, 0}, std::pair{2, 1}, std::pair{9, 8}, std::pair{12, 8}}) {
        Gray(&out, 9, 1, std::vector<uint8_t>(9, 0));
        f.OrMasks(ptr, &out, n);
        for (int k = 0; k < 9; ++k) EXPECT_EQ(out.m_pData[k], k < set ? 255 : 0) << n << " " << k;
    }

    CGrayImage img;
    Gray(&img, 3, 1, {10, 10, 30});
    Gray(&a, 3, 1, {255, 0, 255});
    Gray(&b, 3, 1, {255, 255, 255});
    Gray(&o, 3, 1, {7, 7, 7});
    // Only pixel 0 is both below 20 and selected by a; pixels 1 and 2 keep their old 7 rather than
    // being cleared.
    ASSERT_TRUE(f.MarkMaskedBelow(img, &o, a, b, 20));
    EXPECT_EQ(std::vector<uint8_t>(o.m_pData, o.m_pData + 3), (std::vector<uint8_t>{255, 7, 7}));

    // Raising B's first channel from 19 to 20, or lowering A's from 10 to 9, each turns a black
    // pixel into a non-black one.
    const struct { uint8_t a[3], b[3]; bool black; } cases[] = {
        {{10, 10, 10}, {19, 19, 19}, true}, {{10, 10, 10}, {20, 10, 10}, false},
        {{9, 10, 10}, {19, 19, 19}, false}, {{19, 19, 19}, {0, 0, 0}, true}};
    for (const auto& c : cases) {
        CRGBYUVImage A, B;
        Pixel(&A, c.a[0], c.a[1], c.a[2]);
        Pixel(&B, c.b[0], c.b[1], c.b[2]);
        Gray(&o, 1, 1, {0});
        ASSERT_TRUE(f.BuildBlackMask(A, B, &o, 0));
        EXPECT_EQ(o.m_pData[0], c.black ? 255 : 0) << int(c.a[0]) << " " << int(c.b[0]);
    }
}

TEST(GhostMaskHelpers, MaxImageMatchesOpenCvAndWorksInPlace) {
    CGhostProcessFilter f;
    const int W = 67, H = 45;
    // A width of 67 leaves 3 pixels after any power-of-two block up to 64.
    auto x = Random8(W * H, 1), y = Random8(W * H, 2);
    CGrayImage X, Y, Z;
    Gray(&X, W, H, x);
    Gray(&Y, W, H, y);
    cv::Mat ref;
    cv::max(cv::Mat(H, W, CV_8U, x.data()), cv::Mat(H, W, CV_8U, y.data()), ref);
    for (int team : {1, 4}) {
        omp_set_num_threads(team);
        ASSERT_TRUE(f.MaxImage(X, Y, &Z));
        EXPECT_EQ(0, std::memcmp(Z.m_pData, ref.data, (size_t)W * H)) << team;
    }
    // Keeps the buffer address to check that writing into an input leaves it in place.
    uint8_t* p = X.m_pData;
    // The maximum of an image with itself is that image.
    ASSERT_TRUE(f.MaxImage(X, X, &X));
    EXPECT_EQ(0, std::memcmp(X.m_pData, x.data(), (size_t)W * H));
    ASSERT_TRUE(f.MaxImage(X, Y, &X));
    EXPECT_EQ(X.m_pData, p);
    EXPECT_EQ(0, std::memcmp(X.m_pData, ref.data, (size_t)W * H));
}

TEST(GhostMaskHelpers, MaskedHistogramsAndAllPairsOrder) {
    CGhostProcessFilter f;
    const int W = 20, H = 10;
    auto px = Random8(W * H, 3);
    CGrayImage im[4], mask, empty;
    for (int i = 0; i < 4; ++i) Gray(&im[i], W, H, i < 2 ? px : Random8(W * H, 10 + i));
    std::vector<uint8_t> mv(W * H, 0);
    // Selects the 100 even indices 0..198, half of the 200 pixels.
    for (int k = 0; k < 100; ++k) mv[k * 2] = 1;
    Gray(&mask, W, H, mv);
    Gray(&empty, W, H, std::vector<uint8_t>(W * H, 0));
    const CGhostProcessFilter::ByteImage* ptr[4] = {&im[0], &im[1], &im[2], &im[3]};
    float Hs[8][256];
    f.BuildMaskHist_YUV(ptr, Hs, 4, mask);
    // Four exposures give a last cumulative entry of 1/4 each; im[0] and im[1] share pixels, so
    // their curves match entry for entry.
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(Hs[i][255], 0.25f);
    for (int v = 0; v < 256; ++v) ASSERT_EQ(Hs[0][v], Hs[1][v]);
    f.BuildMaskHist_YUV(ptr, Hs, 2, mask);
    EXPECT_FLOAT_EQ(Hs[0][255], 0.5f);
    f.BuildMaskHist_YUV(ptr, Hs, 2, empty);
    // An empty mask gives all zeros, not NaN, which ASSERT_EQ against 0 would reject.
    for (int v = 0; v < 256; ++v) ASSERT_EQ(Hs[0][v], 0.0f);

    // Three exposures: the pairs (0,1), (1,2), (0,2). Exposure i is the identity shifted by 20 i.
    float C[3][256];
    for (int i = 0; i < 3; ++i)
        for (int v = 0; v < 256; ++v) C[i][v] = v < 20 * i ? 0.0f : std::min(1.0f, float(v - 20 * i + 1) / 200.0f);
    int32_t fw[3][256], bw[3][256];
    f.FindMappingCurveY_AllPairs(C, fw, bw, 3);
    int32_t direct[256];
    // Adjacent pairs come first, then the pair that skips an exposure.
    const int pairs[3][2] = {{0, 1}, {1, 2}, {0, 2}};
    for (int p = 0; p < 3; ++p) {
        int32_t b2[256] = {};
        std::fill_n(direct, 256, 0);
        MatchHistogramCurve(C[pairs[p][0]], C[pairs[p][1]], direct);
        MatchHistogramCurve(C[pairs[p][1]], C[pairs[p][0]], b2);
        for (int v = 1; v < 256; ++v) direct[v] = std::max(direct[v], direct[v - 1]), b2[v] = std::max(b2[v], b2[v - 1]);
        EXPECT_EQ(std::vector<int32_t>(fw[p], fw[p] + 256), std::vector<int32_t>(direct, direct + 256)) << p;
        EXPECT_EQ(std::vector<int32_t>(bw[p], bw[p] + 256), std::vector<int32_t>(b2, b2 + 256)) << p;
    }
    // Pair (0, 1) shifts by 20 and pair (0, 2) by 40, so a swapped order could not match by
    // accident.
    EXPECT_NE(fw[0][100], fw[2][100]);
}

#include <opencv2/imgproc.hpp>

TEST(GhostMaskClosing, MatchesOpenCvClosingOfThePaddedMask) {
    CGhostProcessFilter f;
    const int W = 40, H = 30;
    std::mt19937 g(9);
    std::uniform_int_distribution<int> d(0, 9);
    std::vector<uint8_t> v(W * H);
    for (auto& x : v) x = d(g) < 6 ? 255 : 0;
    // The 5 x 5 element without its corners (3 x 3 square dilated by the cross).
    cv::Mat k = cv::Mat::ones(5, 5, CV_8U);
    k.at<uint8_t>(0, 0) = k.at<uint8_t>(0, 4) = k.at<uint8_t>(4, 0) = k.at<uint8_t>(4, 4) = 0;
    for (int count : {1, 2, 3}) {
        // Each pass reaches 2 pixels, so count dilations reach 2 x count pixels out; zeros that
        // wide make the reference treat everything outside the mask as 0.
        const int pad = 2 * count;
        cv::Mat padded = cv::Mat::zeros(H + 2 * pad, W + 2 * pad, CV_8U);
        cv::Mat(H, W, CV_8U, v.data()).copyTo(padded(cv::Rect(pad, pad, W, H)));
        cv::Mat closed;
        cv::morphologyEx(padded, closed, cv::MORPH_CLOSE, k, cv::Point(-1, -1), count);
        cv::Mat ref = closed(cv::Rect(pad, pad, W, H)).clone();
        CGrayImage m;
        Gray(&m, W, H, v);
        f.CloseGhostMask(&m, count);
        // The result must cover exactly the W columns, with no border left in the region.
        ASSERT_EQ(m.m_nRight, W);
        EXPECT_EQ(0, std::memcmp(m.m_pData, ref.data, (size_t)W * H)) << count;
    }
    // A 7 x 7 hole survives one closing and disappears with two; a region part of a buffer comes back whole.
    std::vector<uint8_t> hole(30 * 30, 255);
    for (int y = 10; y < 17; ++y)
        for (int x = 10; x < 17; ++x) hole[y * 30 + x] = 0;
    CGrayImage m;
    Gray(&m, 30, 30, hole);
    f.CloseGhostMask5x5(&m);
    EXPECT_EQ(m.m_pData[13 * 30 + 13], 0);
    Gray(&m, 30, 30, hole);
    f.CloseGhostMask(&m, 2);
    EXPECT_EQ(m.m_pData[13 * 30 + 13], 255);
    Gray(&m, 30, 30, hole);
    // A 20 x 12 region; the hole pixel (10, 10) lands at (10 - 5, 10 - 8) = (5, 2) of the region.
    m.m_nLeft = 5, m.m_nTop = 8, m.m_nRight = 25, m.m_nBottom = 20;
    // A count of 0 leaves the values alone, so only the move to a compact whole image is checked.
    f.CloseGhostMask(&m, 0);
    EXPECT_EQ(m.m_nLeft, 0);
    EXPECT_EQ(m.m_nRight, 20);
    EXPECT_EQ(m.m_nStride, 20);
    EXPECT_EQ(m.m_pData[2 * 20 + 5], 0);  // hole pixel (10, 10)
    EXPECT_EQ(m.m_pData[0], 255);
}
