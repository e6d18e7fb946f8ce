// The four luma mapping tables and the colour curve tables: every curve is the raw histogram match
// of its pair of exposures, in the direction its table names, made non-decreasing by a running
// maximum from entry 0; rows past the exposures are left alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/Histogram.h"
#include "fuse/ghost/GhostProcessFilter.h"

namespace {

typedef int32_t Table[8][256];

// Prefix sums over the histogram's own total.
void Cdf(const int32_t h[256], float c[256]) {
    int64_t total = 0;
    for (int v = 0; v < 256; ++v) total += h[v];
    int64_t run = 0;
    for (int v = 0; v < 256; ++v) {
        run += h[v];
        c[v] = (float)run / (float)total;
    }
}

// The raw match into a cleared curve, then the running maximum.
std::vector<int32_t> Expected(const float* src, const float* dst) {
    int32_t raw[256];
    memset(raw, 0, sizeof raw);
    MatchHistogramCurve(src, dst, raw);
    std::vector<int32_t> out(256);
    int32_t run = raw[0];
    for (int i = 0; i < 256; ++i) out[i] = run = std::max(run, raw[i]);
    return out;
}

void ExpectCurve(const std::vector<int32_t>& want, const int32_t* got, const char* what, int k) {
    for (int i = 0; i < 256; ++i) ASSERT_EQ(want[i], got[i]) << what << " " << k << " entry " << i;
}

}  // namespace

// Five exposures of different ranges, several with empty upper levels (the raw match leaves the
// entries above the last matched level at 0, which the running maximum must lift), reference 2.
TEST(MappingCurveTables, EveryCurveIsTheRunningMaximumOfItsMatch) {
    const int N = 5, ref = 2;
    std::mt19937 rng(10101);
    int32_t hist[N][256];
    const int lo[N] = {0, 5, 30, 60, 0}, hi[N] = {90, 160, 220, 255, 40};
    for (int k = 0; k < N; ++k)
        for (int v = 0; v < 256; ++v)
            hist[k][v] = v >= lo[k] && v <= hi[k] && rng() % 4 != 0 ? 1 + (int32_t)(rng() % 300) : 0;
    float cdf[N][256];
    for (int k = 0; k < N; ++k) Cdf(hist[k], cdf[k]);

    CGhostProcessFilter gf;
    Table up, down, ta, fb;
    memset(up, 0x55, sizeof up);
    memset(down, 0x55, sizeof down);
    ASSERT_TRUE(HistogramMapY_Ref(&gf, hist, N, ref, up, down, ta, fb));
    for (int k = 0; k + 1 < N; ++k) {
        ExpectCurve(Expected(cdf[k], cdf[k + 1]), up[k], "up", k);
        ExpectCurve(Expected(cdf[k + 1], cdf[k]), down[k], "down", k);
    }
    for (int k = N - 1; k < 8; ++k) {
        EXPECT_EQ(0x55555555, up[k][0]) << k;
        EXPECT_EQ(0x55555555, down[k][255]) << k;
    }
    for (int i = 0; i < N; ++i) {
        if (i == ref) {
            for (int v = 0; v < 256; ++v) {
                ASSERT_EQ(v, ta[i][v]);
                ASSERT_EQ(v, fb[i][v]);
            }
            continue;
        }
        ExpectCurve(Expected(cdf[i], cdf[ref]), ta[i], "to reference", i);
        ExpectCurve(Expected(cdf[ref], cdf[i]), fb[i], "from reference", i);
    }

    // Colour curves: the same rule per channel, on cumulative histograms over all exposures.
    std::vector<float> H((size_t)N * 768);
    for (int k = 0; k < N; ++k)
        for (int ch = 0; ch < 3; ++ch) {
            int32_t h[256];
            for (int v = 0; v < 256; ++v) h[v] = hist[(k + ch) % N][v];
            Cdf(h, &H[(size_t)k * 768 + ch * 256]);
        }
    std::vector<int32_t> d2b((size_t)(N - 1) * 768, -1), b2d((size_t)(N - 1) * 768, -1);
    gf.FindMappingCurve(H.data(), d2b.data(), b2d.data(), N);
    for (int k = 0; k + 1 < N; ++k)
        for (int ch = 0; ch < 3; ++ch) {
            const float* a = &H[(size_t)k * 768 + ch * 256];
            const float* b = &H[(size_t)(k + 1) * 768 + ch * 256];
            ExpectCurve(Expected(a, b), &d2b[((size_t)k * 3 + ch) * 256], "dark to bright", k * 3 + ch);
            ExpectCurve(Expected(b, a), &b2d[((size_t)k * 3 + ch) * 256], "bright to dark", k * 3 + ch);
        }
}
