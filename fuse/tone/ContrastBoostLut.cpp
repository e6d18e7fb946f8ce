/*
 * Builds a contrast-boost lookup table by histogram matching. The input level histogram is pushed
 * through the current LUT and smoothed with a 25-bin box filter, and MatchHistAcc maps each input
 * level onto that smoothed target by comparing normalized cumulative tables. The matched curve's
 * slopes are then limited: to 2 everywhere, and to 1.5 in a band set by Tlo and Thi, with the
 * amount cut given back elsewhere. The curve is then rounded into lut. Empty inputs leave lut as
 * it was and still return true.
 */
#include <stdio.h>

#include "fuse/tone/ColourPass.h"

// A and G are nondecreasing cumulative tables ending at 1. For every level whose A lies strictly
// between 0 and 1, the result interpolates between the bins f and y that bracket it in G. Levels
// before the first nonzero A, and levels after the last value below 1, are extended with slope 1
// from the nearest matched entry.
void MatchHistAcc(const float A[1024], const float G[512], float P[1024]) {
    float a[1025], g[513];
    a[0] = 0.0f;
    for (int i = 1; i <= 1024; ++i) a[i] = A[i - 1];
    g[0] = 0.0f;
    for (int k = 1; k <= 512; ++k) g[k] = G[k - 1];
    for (int i = 0; i < 1024; ++i) P[i] = 0.0f;

    int lo = 1;
    while (lo <= 1024 && !(a[lo] > 0.0f)) ++lo;
    int hi;
    if (a[1024] < 1.0f) {
        hi = 1024;
    } else {
        hi = 1023;
        while (hi >= 0 && !(a[hi] < 1.0f)) --hi;
    }
    int y = 1, f = 0;
    for (int i = lo; i <= hi; ++i) {
        const float e = a[i];
        while (y < 512 && !(g[y - 1] <= e && e < g[y])) ++y;
        while (f < 511 && !(g[f] < e && e <= g[f + 1])) ++f;
        const float den = g[y] - g[f];
        // Each index is weighted by the distance to the other bracket: with g[f] = 0.2, g[y] =
        // 0.6, f = 3, y = 4 and e = 0.5, P = (0.1 * 3 + 0.3 * 4) / 0.4 = 3.75.
        P[i - 1] = den != 0.0f ? ((g[y] - e) * (float)f + (e - g[f]) * (float)y) / den : (float)f;
    }
    if (lo >= 2 && lo <= 1024)
        for (int k = lo - 2; k >= 0; --k) P[k] = P[k + 1] - 1.0f;
    if (hi < 1024) {
        // A table whose only counts sit in its first bin has no matched entry to continue from.
        int k = hi;
        if (k < 1) {
            P[0] = 0.0f;
            k = 1;
        }
        for (; k < 1024; ++k) P[k] = P[k - 1] + 1.0f;
    }
}

namespace {
void PrintFloats(const char* title, const float* v, int n) {
    printf("%s\n", title);
    for (int i = 0; i < n; ++i) printf("%f ", v[i]);
    printf("\n");
}
}  // namespace

bool BuildContrastBoostLUT(const ColourPassParams& params, int16_t lut[], const int32_t HistV[], int32_t start,
                           int32_t end, int32_t Tlo, int32_t Thi) {
    const int32_t Lm = params.nMinLowLevel;
    int32_t K = params.nMaxHighLevel - Lm + 1;
    if (K > 1024) K = 1024;
    int64_t total = 0;
    for (int32_t i = 0; i < K; ++i) total += HistV[i];
    if (K <= 0 || total <= 0 || end < start) {
        printf("BuildContrastBoostLUT: no histogram counts, LUT kept\n");
        return true;
    }
    const bool dbg = params.bDebugDumpEnable != 0;
    if (dbg) {
        printf("Fus V Histogram:\n");
        for (int32_t i = 0; i < K; ++i) printf("%i ", HistV[i]);
        printf("\n");
    }
    // M is the histogram of the current LUT's outputs: level Lm + i is clamped into start..end and
    // looked up, and its count lands in the output bin clamped to 0..511.
    int32_t M[512] = {0};
    for (int32_t i = 0; i < K; ++i) {
        int32_t v = Lm + i;
        v = v < start ? start : (v > end ? end : v);
        int32_t j = v - start;
        if (j > 511) j = 511;
        int32_t o = lut[j];
        o = o < 0 ? 0 : (o > 511 ? 511 : o);
        M[o] += HistV[i];
    }
    if (dbg) {
        printf("Mapped Histogram:\n");
        for (int k = 0; k < 512; ++k) printf("%i ", M[k]);
        printf("\n");
    }
    int32_t F = 0;
    while (F < 512 && M[F] <= 0) ++F;
    if (F == 512) F = 0;
    const int32_t f = F < 20 ? F : 20;
    const int64_t E0 = M[f];
    int32_t L = 511;
    while (L >= 1 && M[L] <= 0) --L;
    if (L < 1) L = 511;
    const int64_t E1 = M[L];
    int64_t S[512];
    S[0] = M[0];
    for (int k = 1; k < 512; ++k) S[k] = S[k - 1] + M[k];
    auto Sat = [&](int32_t k) -> int64_t { return k < 0 ? 0 : S[k > 511 ? 511 : k]; };

    float B[512] = {0.0f};
    // This is a 25-bin box mean over k - 12 .. k + 12 inside f..L. At each end, the missing part
    // of the window is filled with copies of the edge bin, so near f the window holds f + 13 - k
    // copies of M[f] plus M[f + 1 .. k + 12]. Bins outside f..L stay 0.
    for (int32_t k = f; k <= f + 12; ++k) B[k] = (float)(E0 * (f + 13 - k) + Sat(k + 12) - S[f]) / 25.0f;
    for (int32_t k = L - 12; k <= L; ++k)
        if (k >= 0) B[k] = (float)(E1 * (k - L + 12) + S[L] - Sat(k - 13)) / 25.0f;
    for (int32_t k = f + 13; k <= L - 13; ++k) B[k] = (float)(S[k + 12] - S[k - 13]) / 25.0f;
    if (dbg) {
        PrintFloats("Mapped Histogram Contrast Boost:", B, 512);
        PrintFloats("Mapped Histogram Contrast Boost:", B, 512);
    }

    float A[1024], G[512];
    A[0] = (float)HistV[0];
    for (int32_t i = 1; i < 1024; ++i) A[i] = i < K ? A[i - 1] + (float)HistV[i] : A[K - 1];
    const float aEnd = A[1023];
    G[0] = B[0];
    for (int k = 1; k < 512; ++k) G[k] = G[k - 1] + B[k];
    const float gEnd = G[511];
    if (!(aEnd > 0.0f) || !(gEnd > 0.0f)) {
        printf("BuildContrastBoostLUT: empty cumulative table, LUT kept\n");
        return true;
    }
    for (int i = 0; i < 1024; ++i) A[i] = A[i] / aEnd;
    for (int k = 0; k < 512; ++k) G[k] = G[k] / gEnd;
    if (dbg) {
        PrintFloats("HistAccLF:", A, 1024);
        PrintFloats("HistAccLFMapped:", G, 512);
    }
    float P[1024];
    MatchHistAcc(A, G, P);
    if (dbg) PrintFloats("LUT ReMapped:", P, K);

    float D[512];
    D[0] = 0.0f;
    float excess = 0.0f;
    // Each step of the matched curve is capped at 2, and the total cut is shared evenly over all
    // 511 steps: one step of 5 gives 3 / 511 to every step.
    for (int k = 1; k < 512; ++k) {
        D[k] = P[k] - P[k - 1];
        if (D[k] > 2.0f) {
            excess += D[k] - 2.0f;
            D[k] = 2.0f;
        }
    }
    const float spread = excess / 511.0f;
    for (int k = 1; k < 512; ++k) D[k] += spread;

    // Steps in the band s0..s1 are capped at 1.5. The amount cut goes to the steps from r0 (the
    // index of level start) up to s0. The divisor 2 * Tlo - Thi - start equals s0 - r0, the width
    // of that receiving range.
    const int32_t s0 = 2 * Tlo - Thi - Lm, s1 = Thi - start - Lm, r0 = start - Lm;
    float cut = 0.0f;
    for (int32_t k = s0 < 1 ? 1 : s0; k < s1 && k < 512; ++k)
        if (D[k] > 1.5f) {
            cut += D[k] - 1.5f;
            D[k] = 1.5f;
        }
    if (r0 < s0) {
        const float give = cut / (float)(2 * Tlo - Thi - start);
        for (int32_t k = r0 < 1 ? 1 : r0; k < s0 && k < 512; ++k) D[k] += give;
    }
    for (int k = 1; k < 512; ++k) P[k] = P[k - 1] + D[k];
    for (int32_t j = 0; j < 512; ++j) {
        int32_t i = r0 + j;
        i = i < 0 ? 0 : (i > 1023 ? 1023 : i);
        // Entry j reads the curve at level start + j, rounded half up for nonnegative values.
        lut[j] = (int16_t)(int)(P[i] + 0.5f);
    }
    if (dbg) {
        printf("LUT:\n");
        for (int32_t j = 0; j <= end - start && j < 512; ++j) printf("%i ", lut[j]);
        printf("\n");
    }
    return true;
}
