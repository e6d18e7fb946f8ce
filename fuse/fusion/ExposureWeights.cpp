// Exposure weight tables and the per-pixel weight normalisation.
#include "fuse/fusion/ExposureWeights.h"

#include <cstdio>
#include <cstring>

// Written by hand because the reference member m_nFullWeight rules out the implicit assignment.
// The reference stays bound to this object's m_nMaxWeight, so copying m_nMaxWeight carries the
// full weight over.
ExposureWeightParams& ExposureWeightParams::operator=(const ExposureWeightParams& o) {
    if (this == &o) return *this;
    memcpy(nNormalEVBrightnessWeightLUT, o.nNormalEVBrightnessWeightLUT, sizeof(nNormalEVBrightnessWeightLUT));
    memcpy(nRefEVBrightnessWeightLUT, o.nRefEVBrightnessWeightLUT, sizeof(nRefEVBrightnessWeightLUT));
    bNormalizeWeightEnable = o.bNormalizeWeightEnable;
    nDominateWTh = o.nDominateWTh;
    nDominateWTransitRange = o.nDominateWTransitRange;
    bMax2ExpWeightEnable = o.bMax2ExpWeightEnable;
    bDebugDumpEnable = o.bDebugDumpEnable;
    m_nMinWeight = o.m_nMinWeight;
    m_nMaxWeight = o.m_nMaxWeight;
    return *this;
}

// Example: xs {256, 1024}, ys {128, 80} and x 640 give 128 + (-48 * 384) / 768 = 104.
int32_t InterpolateNodes(const int32_t* xs, const int32_t* ys, int n, int32_t x) {
    if (xs == nullptr || ys == nullptr || n < 1) return 0;
    if (x < xs[0]) x = xs[0];
    if (x > xs[n - 1]) x = xs[n - 1];
    if (n == 1) return ys[0];
    for (int i = 0; i + 1 < n; ++i) {
        if (xs[i] <= x && x <= xs[i + 1]) {
            // Equal neighbouring xs return the left y instead of dividing by zero.
            if (xs[i + 1] == xs[i]) return ys[i];
            return ys[i] + ((ys[i + 1] - ys[i]) * (x - xs[i])) / (xs[i + 1] - xs[i]);
        }
    }
    return ys[n - 1];
}

namespace {

// Entry i blends nodes i >> 4 and (i >> 4) + 1 by 16 - t and t, so 17 nodes cover luma 0..255, and
// the >> 5 also halves the node scale. Normal curve at i 120: (8 * 128 + 8 * 256) >> 5 = 96.
void CurveRow(const int32_t node[17], int32_t minWeight, int32_t row[256]) {
    for (int i = 0; i < 256; ++i) {
        const int k = i >> 4, t = i & 15;
        const int32_t w = ((16 - t) * node[k] + t * node[k + 1]) >> 5;
        row[i] = w > minWeight ? w : minWeight;
    }
}

// First index of the row's maximum (running maximum from 0, strictly greater replaces); -1 when
// no entry is positive.
int FirstPeak(const int32_t row[256]) {
    int p = -1;
    int32_t m = 0;
    for (int i = 0; i < 256; ++i)
        if (row[i] > m) {
            m = row[i];
            p = i;
        }
    return p;
}

}  // namespace

bool BuildWeightLUT(const ExposureWeightParams& p, int n, int r, int32_t table[8][256]) {
    if (table == nullptr || n < 1 || n > 8 || r < 0 || r >= n) {
        printf("BuildWeightLUT: exposure count %d or reference %d out of range\n", n, r);
        return false;
    }
    int32_t ref[256], normal[256];
    CurveRow(p.nRefEVBrightnessWeightLUT, p.m_nMinWeight, ref);
    CurveRow(p.nNormalEVBrightnessWeightLUT, p.m_nMinWeight, normal);
    for (int e = 0; e < n; ++e) memcpy(table[e], e == r ? ref : normal, sizeof(ref));
    // The dump shows the rows before FlattenEndRows changes them.
    if (p.bDebugDumpEnable) {
        for (int e = 0; e < n; ++e) {
            printf("EV %i Weight: \n", e);
            for (int i = 0; i < 256; ++i) printf("%i ", table[e][i]);
            printf("\n");
        }
    }
    // With n 1, row 0 is flattened both ways and becomes constant at its peak value.
    FlattenEndRows(table, n);
    return true;
}

void FlattenEndRows(int32_t table[8][256], int n) {
    if (table == nullptr || n < 1 || n > 8) return;
    // With the default normal curve the first peak is 128 at luma 128, so row 0 holds 128 from
    // there up.
    const int p0 = FirstPeak(table[0]);
    if (p0 >= 0)
        for (int i = p0 + 1; i < 256; ++i) table[0][i] = table[0][p0];
    const int pl = FirstPeak(table[n - 1]);
    if (pl >= 0)
        for (int i = 0; i < pl; ++i) table[n - 1][i] = table[n - 1][pl];
}

bool NormalizeExposureWeights(const ExposureWeightParams& p, int32_t* w, uint8_t* out, int count, int r) {
    if (w == nullptr || out == nullptr || count < 1 || count > 8 || r < 0 || r >= count) {
        printf("NormalizeExposureWeights: count %d or reference %d out of range\n", count, r);
        return false;
    }
    const int32_t F = p.m_nMaxWeight;
    if (p.bNormalizeWeightEnable == 0) {
        for (int j = 0; j < count; ++j) out[j] = (uint8_t)w[j];
        return true;
    }
    if (count == 1) {
        out[0] = (uint8_t)F;
        return true;
    }
    int64_t S = 0;
    for (int j = 0; j < count; ++j) S += w[j];
    int a = -1, b = -1;
    int32_t va = -1, vb = -1;
    for (int j = 0; j < count; ++j) {
        int32_t v = 0;
        if (S != 0) {
            // Each weight becomes its rounded share of F, capped at F, and S 0 gives zeros.
            // Example: w {30, 60, 10}, F 128 and S 100 give 38, 77 and 13, so a is 1 and b is 0.
            const int64_t q = ((int64_t)w[j] * F + (S >> 1)) / S;
            v = (int32_t)(q < F ? q : F);
        }
        w[j] = v;
        TrackTopTwo(j, v, &a, &va, &b, &vb);
    }
    const int32_t T = p.nDominateWTh, R = p.nDominateWTransitRange;
    int32_t t = 0;
    // t is taken from the normalised reference before the steps below change w. With the defaults
    // it is positive once w[r] exceeds 60.
    if (R > 0 && w[r] > T - R) t = w[r] - (T - R);
    const bool dominant = R > 0 ? va >= T : va > T;
    if (dominant) {
        for (int j = 0; j < count; ++j) w[j] = 0;
        w[a] = F;
    } else {
        int32_t O = 0;
        for (int j = 0; j < count; ++j)
            if (j != a) O += w[j];
        // Overwritten below when the two-exposure rule is on.
        w[a] = 128 - (O < 85 ? O : 85);
        if (p.bMax2ExpWeightEnable == 1) {
            for (int j = 0; j < count; ++j)
                if (j != a && j != b) w[j] = 0;
            const int32_t s = va + vb;
            // The pair is split in proportion and sums to F: (38 * 128 + 57) / 115 = 42, and the
            // strongest gets 86.
            w[b] = s != 0 ? (w[b] * F + (s >> 1)) / s : 0;
            w[a] = F - w[b];
        }
        if (R > 0 && t > 0) {
            if (t >= R) {
                for (int j = 0; j < count; ++j) w[j] = 0;
                w[r] = F;
            } else {
                // The others shrink by (R - t) / R, the reference moves toward F, and the rounding
                // loss goes to the reference so the sum is F. With t 17: 42 -> 6, 86 -> (258 +
                // 2176) / 20 = 121, then 122, so out is {6, 122, 0}.
                int32_t sum = 0;
                for (int j = 0; j < count; ++j)
                    if (j != r) {
                        w[j] = ((R - t) * w[j]) / R;
                        sum += w[j];
                    }
                w[r] = ((R - t) * w[r] + t * F) / R;
                sum += w[r];
                w[r] += F - sum;
            }
        }
    }
    for (int j = 0; j < count; ++j) out[j] = (uint8_t)w[j];
    return true;
}
