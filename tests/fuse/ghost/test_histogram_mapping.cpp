// Histogram mapping of exposures: luma curves of the render and colour curves of ghost detection.
#include <gtest/gtest.h>
#include <omp.h>

#include <cstring>
#include <random>
#include <vector>

#include "fuse/ghost/GhostProcessFilter.h"

namespace {

// Eight rows of 256 entries, one row per exposure or exposure pair; a later test refuses 9
// exposures, which would not fit.
typedef int32_t Table[8][256];

void Histogram(const std::vector<uint8_t>& px, int32_t h[256]) {
    memset(h, 0, 256 * sizeof(int32_t));
    for (uint8_t v : px) h[v]++;
}

// ASSERT inside a void helper returns only from the helper, so the calling test keeps running
// after a failure.
void ExpectMonotone(const int32_t* c, int n) {
    for (int i = 1; i < n; ++i) ASSERT_LE(c[i - 1], c[i]) << i;
}

void ExpectIdentity(const int32_t* c) {
    for (int i = 0; i < 256; ++i) ASSERT_EQ(c[i], i);
}

}  // namespace

TEST(HistogramMapping, CurvesRecoverAnAppliedLut) {
    CGhostProcessFilter gf;
    std::mt19937 rng(3);
    std::vector<uint8_t> a(20000), b(20000), c(20000);
    for (size_t i = 0; i < a.size(); ++i) {
        // Darker exposure: levels 0..100 with gaps; the brighter ones through injective tables.
        a[i] = (uint8_t)((rng() % 51) * 2);
        b[i] = (uint8_t)(2 * a[i] + 3);
        c[i] = (uint8_t)(a[i] + 150 > 255 ? 255 : a[i] + 150);
    }
    int32_t hist[3][256];
    Histogram(a, hist[0]);
    Histogram(b, hist[1]);
    Histogram(c, hist[2]);
    Table up, down, ta, fb;
    // Each int32 becomes 0x7f7f7f7f, a marker that shows which rows the call leaves unwritten.
    memset(up, 0x7f, sizeof up);
    // Three exposures with reference 1, so up and down get rows for pairs 0 and 1 only.
    ASSERT_TRUE(HistogramMapY_Ref(&gf, hist, 3, 1, up, down, ta, fb));
    // Level 0 follows the matching helper's rule (it takes the first target level above it).
    for (int v = 2; v <= 100; v += 2) {
        // For v = 10 the expected level is 23.
        EXPECT_EQ(up[0][v], 2 * v + 3) << v;     // exposure 0 -> 1
        EXPECT_EQ(ta[0][v], 2 * v + 3) << v;     // exposure 0 -> reference 1
        EXPECT_EQ(down[0][2 * v + 3], v) << v;   // exposure 1 -> 0
        EXPECT_EQ(fb[0][2 * v + 3], v) << v;     // reference -> exposure 0
    }
    // Exposure 1 is the reference, so its rows to and from the reference are the identity.
    ExpectIdentity(ta[1]);
    ExpectIdentity(fb[1]);
    // Only N - 1 = 2 pair rows exist for up and down, against N = 3 rows for the reference tables.
    for (int k = 0; k < 2; ++k) {
        ExpectMonotone(up[k], 256);
        ExpectMonotone(down[k], 256);
    }
    for (int k = 0; k < 3; ++k) {
        ExpectMonotone(ta[k], 256);
        ExpectMonotone(fb[k], 256);
    }
    EXPECT_EQ(up[2][0], 0x7f7f7f7f);  // rows beyond N-2 untouched
}

TEST(HistogramMapping, SingleExposureAndRefusedInput) {
    CGhostProcessFilter gf;
    int32_t hist[8][256] = {};
    hist[0][10] = 5;
    Table up, down, ta, fb;
    memset(up, 0x11, sizeof up);
    memset(down, 0x11, sizeof down);
    // With one exposure there is no pair, so up and down keep their 0x11 fill, while row 0 of the
    // reference tables becomes the identity.
    ASSERT_TRUE(HistogramMapY_Ref(&gf, hist, 1, 0, up, down, ta, fb));
    ExpectIdentity(ta[0]);
    ExpectIdentity(fb[0]);
    EXPECT_EQ(up[0][0], 0x11111111);
    EXPECT_EQ(down[0][255], 0x11111111);
    memset(ta, 0x22, sizeof ta);
    // Refused pairs: no exposures, 9 exposures (more than the 8 rows), a reference equal to N and
    // a negative reference; ta keeps its 0x22 fill each time.
    for (auto nr : {std::pair<int, int>{0, 0}, {9, 0}, {3, 3}, {3, -1}}) {
        EXPECT_FALSE(HistogramMapY_Ref(&gf, hist, nr.first, nr.second, up, down, ta, fb));
        EXPECT_EQ(ta[0][0], 0x22222222);
    }
}

TEST(HistogramMapping, ColourHistogramsEndAtOneOverNAndBothFormsAgree) {
    CGhostProcessFilter gf;
    const int N = 3, w = 57, h = 41;
    std::vector<CRGBYUVImage> img(N);
    std::mt19937 rng(5);
    for (int k = 0; k < N; ++k) {
        ASSERT_TRUE(img[k].Allocate(w, h, 3));
        for (int i = 0; i < w * h * 3; ++i)
            img[k].m_pData[i] = k == 0 ? (uint8_t)(rng() % 200) : (uint8_t)(img[0].m_pData[i] + 20 * k);
    }
    // 768 = 3 channels x 256 levels for each exposure.
    std::vector<float> H1(N * 768), H2(N * 768), R(N * 768);
    for (int team : {1, 4}) {
        omp_set_num_threads(team);
        // H1 keeps the result of the last run, the one with four threads.
        ASSERT_TRUE(gf.BuildMaskHistograms(img.data(), H1.data(), N));
    }
    ASSERT_TRUE(gf.BuildMaskHistogramsWithCounts(img.data(), H2.data(), N, R.data()));
    EXPECT_EQ(H1, H2);
    for (int k = 0; k < N; ++k)
        for (int ch = 0; ch < 3; ++ch) {
            // Each channel's cumulative histogram ends at 1/N, so the N exposures' last entries
            // sum to 1.
            EXPECT_NEAR(H1[k * 768 + ch * 256 + 255], 1.0f / N, 1e-6);
            float sum = 0;
            for (int v = 0; v < 256; ++v) sum += R[k * 768 + ch * 256 + v];
            // R holds raw counts, so each channel's bins sum to the pixel count 57 x 41 = 2337.
            EXPECT_EQ(sum, (float)(w * h));
        }
    // One three-channel set of curves for each adjacent pair, hence N - 1 rows of 768.
    std::vector<int32_t> d2b((N - 1) * 768), b2d((N - 1) * 768);
    gf.FindMappingCurve(H1.data(), d2b.data(), b2d.data(), N);
    for (int c = 0; c < (N - 1) * 3; ++c) {
        ExpectMonotone(d2b.data() + c * 256, 256);
        ExpectMonotone(b2d.data() + c * 256, 256);
    }
    // Exposure 1 is exposure 0 raised by 20 in every channel: the curve adds 20 where 0 has levels.
    for (int v = 1; v < 200; ++v) {
        // These indices lie in the first curve, which is channel 0 of pair (0, 1).
        EXPECT_EQ(d2b[v], v + 20) << v;
        EXPECT_EQ(b2d[v + 20], v) << v;
    }
    EXPECT_FALSE(gf.BuildMaskHistograms(img.data(), H1.data(), 9));
}
