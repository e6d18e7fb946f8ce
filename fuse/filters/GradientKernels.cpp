/*
 * Computes five-tap edge measures of 8-bit images in two passes. The row functions turn each
 * source row into int16 smooth and derivative values at centres 2 .. len - 3, laid out as
 * one-channel pairs, per-channel pairs or two planes. The column functions then fold five such
 * rows, handed over as a GradientRowRing (three bare row pointers for the 3-tap form), into one
 * output row. The vertical term comes from smoothed rows 1 and 3, the horizontal term from the
 * binomial column of the derivative values, and both are scaled by >> 4. Only
 * GradientColumn5TapPlanar reads the planar layout; BlurGradientRow works on plain byte rows.
 */
#include "fuse/filters/GradientKernels.h"

#include <cstddef>
#include <cstdlib>

namespace {

// x points at the centre sample and neighbours lie step bytes apart, so step = channels walks one
// channel of interleaved pixels. The result lies in 0 .. 4080 and fits int16.
inline int32_t Smooth(const uint8_t* x, int step) {
    return (int32_t)x[-2 * step] + 4 * (int32_t)x[-step] + 6 * (int32_t)x[0] + 4 * (int32_t)x[step] +
           (int32_t)x[2 * step];
}
// Left minus right: a row rising by 1 per sample gives -2, and the column passes take the absolute
// value later.
inline int32_t Deriv(const uint8_t* x, int step) { return (int32_t)x[-step] - (int32_t)x[step]; }
inline int32_t Deriv2(const uint8_t* x, int step) {
    return (int32_t)x[-step] + (int32_t)x[step] - 2 * (int32_t)x[0];
}
// Pos keeps only the excess over a threshold; Sat clamps a weighted sum into a byte.
inline int32_t Pos(int32_t v) { return v > 0 ? v : 0; }
inline uint8_t Sat(int32_t v) { return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v)); }

}  // namespace

void GradientRow5Tap(const uint8_t* src, int16_t* out, int len) { GradientRow5TapStep(src, out, len, 1); }

// Output j belongs to centre j + 2, so len samples at step spacing yield len - 4 pairs. With len
// 7, pairs are written for centres 2, 3 and 4; len < 5 writes nothing.
void GradientRow5TapStep(const uint8_t* src, int16_t* out, int len, int step) {
    for (int j = 0; j + 4 < len; ++j) {
        const uint8_t* c = src + (ptrdiff_t)(j + 2) * step;
        out[2 * j] = (int16_t)Smooth(c, step);
        out[2 * j + 1] = (int16_t)Deriv(c, step);
    }
}

// The derivative plane starts len * channels values after the smooth plane, although only (len -
// 4) * channels values of each plane are written. The buffer must therefore hold 2 * len *
// channels entries.
void GradientRow5TapPlanar(const uint8_t* src, int16_t* out, int len, int channels) {
    const int n = channels;
    for (int j = 0; j + 4 < len; ++j)
        for (int k = 0; k < n; ++k) {
            const uint8_t* c = src + (ptrdiff_t)(j + 2) * n + k;
            out[(ptrdiff_t)j * n + k] = (int16_t)Smooth(c, n);
            out[(ptrdiff_t)len * n + (ptrdiff_t)j * n + k] = (int16_t)Deriv(c, n);
        }
}

// Uses the same centres and channel stride as the planar form, with adjacent (S, D2) pairs per
// pixel and channel. D2 of a straight ramp is 0.
void SecondDerivativeRow5Tap(const uint8_t* src, int16_t* out, int len, int channels) {
    const int n = channels;
    for (int j = 0; j + 4 < len; ++j)
        for (int k = 0; k < n; ++k) {
            const uint8_t* c = src + (ptrdiff_t)(j + 2) * n + k;
            out[2 * ((ptrdiff_t)j * n + k)] = (int16_t)Smooth(c, n);
            out[2 * ((ptrdiff_t)j * n + k) + 1] = (int16_t)Deriv2(c, n);
        }
}

void GradientRow5TapPairs(const uint8_t* src, int16_t* out, int len, int channels) {
    const int n = channels;
    for (int j = 0; j + 4 < len; ++j)
        for (int k = 0; k < n; ++k) {
            const uint8_t* c = src + (ptrdiff_t)(j + 2) * n + k;
            out[2 * ((ptrdiff_t)j * n + k)] = (int16_t)Smooth(c, n);
            out[2 * ((ptrdiff_t)j * n + k) + 1] = (int16_t)Deriv(c, n);
        }
}

// Per-pixel squares are formed in int64 and summed in uint64, then added to the double once per
// row. For a horizontal ramp of +1 per pixel with rows alike, D = -2 gives gx = 32 >> 4 = 2 and gy
// = 0, so each pixel adds 4 at threshold 0.
void SharpnessEnergyColumn5Tap(const GradientRowRing* ring, int len, int threshold, double* accumulator) {
    uint64_t sum = 0;
    for (int j = 0; j + 4 < len; ++j) {
        // Values are read at 2j and 2j + 1, so the ring rows must use the one-channel pair layout.
        const int32_t gy = std::abs((int32_t)ring->r1[2 * j] - (int32_t)ring->r3[2 * j]) >> 4;
        const int32_t gx = std::abs((int32_t)ring->r0[2 * j + 1] + 4 * (int32_t)ring->r1[2 * j + 1] +
                                    6 * (int32_t)ring->r2[2 * j + 1] + 4 * (int32_t)ring->r3[2 * j + 1] +
                                    (int32_t)ring->r4[2 * j + 1]) >>
                           4;
        const int64_t ex = Pos(gx - threshold), ey = Pos(gy - threshold);
        sum += (uint64_t)(ex * ex + ey * ey);
    }
    *accumulator += (double)sum;
}

namespace {
// Per-channel terms of the pair-layout passes for pixel j, channel k.
struct PairTerms {
    int32_t smoothDiff;  // |S1 - S3| >> 4
    int32_t curvature;   // |S1 + S3 - 2 S2| >> 4
    int32_t columnSum;   // |v0 + 4 v1 + 6 v2 + 4 v3 + v4| >> 4 of the second values
};
// i is the pixel-channel index j * channels + k. S sits at 2i; the row pass's second value (D or
// D2) sits at 2i + 1.
inline PairTerms Terms(const GradientRowRing* g, ptrdiff_t i) {
    PairTerms t;
    const int32_t s1 = g->r1[2 * i], s2 = g->r2[2 * i], s3 = g->r3[2 * i];
    t.smoothDiff = std::abs(s1 - s3) >> 4;
    t.curvature = std::abs(s1 + s3 - 2 * s2) >> 4;
    t.columnSum = std::abs((int32_t)g->r0[2 * i + 1] + 4 * (int32_t)g->r1[2 * i + 1] + 6 * (int32_t)g->r2[2 * i + 1] +
                           4 * (int32_t)g->r3[2 * i + 1] + (int32_t)g->r4[2 * i + 1]) >>
                  4;
    return t;
}
}  // namespace

// Sums weight * (columnSum + smoothDiff) over all channels and saturates the result. With weight 2
// and three channels whose terms add to 50 each, the sum is 300 and the output 255.
void GradientColumn5Tap(const GradientRowRing* ring, uint8_t* out, int len, const int*, int weight, int channels) {
    for (int j = 0; j + 4 < len; ++j) {
        int32_t sum = 0;
        for (int k = 0; k < channels; ++k) {
            const PairTerms t = Terms(ring, (ptrdiff_t)j * channels + k);
            sum += weight * (t.columnSum + t.smoothDiff);
        }
        out[j] = Sat(sum);
    }
}

// Reads S at i and the derivative at plane + i, matching the layout of GradientRow5TapPlanar. The
// channel sum cannot be negative, so only the upper cap at 255 is applied.
void GradientColumn5TapPlanar(const GradientRowRing* g, uint8_t* out, int len, const void*, int channels) {
    const int n = channels;
    const ptrdiff_t plane = (ptrdiff_t)len * n;
    for (int j = 0; j + 4 < len; ++j) {
        int32_t sum = 0;
        for (int k = 0; k < n; ++k) {
            const ptrdiff_t i = (ptrdiff_t)j * n + k;
            const int32_t gy = std::abs((int32_t)g->r1[i] - (int32_t)g->r3[i]) >> 4;
            const int32_t gx = std::abs((int32_t)g->r0[plane + i] + 4 * (int32_t)g->r1[plane + i] +
                                        6 * (int32_t)g->r2[plane + i] + 4 * (int32_t)g->r3[plane + i] +
                                        (int32_t)g->r4[plane + i]) >>
                               4;
            sum += gx + gy;
        }
        out[j] = (uint8_t)(sum > 255 ? 255 : sum);
    }
}

// Fed with SecondDerivativeRow5Tap rows, curvature is the vertical second difference of the
// smoothed rows 1 .. 3, and columnSum is the binomial column of the D2 values. thresholds needs
// one entry per channel.
void SecondDerivativeColumn5Tap(const GradientRowRing* ring, uint8_t* out, int len, const int* thresholds,
                                int weight, int channels) {
    for (int j = 0; j + 4 < len; ++j) {
        int32_t sum = 0;
        for (int k = 0; k < channels; ++k) {
            const PairTerms t = Terms(ring, (ptrdiff_t)j * channels + k);
            sum += weight * (Pos(t.curvature - thresholds[k]) + Pos(t.columnSum - thresholds[k]));
        }
        out[j] = Sat(sum);
    }
}

// In the one-channel form, index j is the pixel itself. Terms 100 and 60 with threshold 20 give 2
// * (80 + 40) = 240.
void GradientThresholdColumn5Tap(const GradientRowRing* ring, uint8_t* out, int len, int threshold) {
    for (int j = 0; j + 4 < len; ++j) {
        const PairTerms t = Terms(ring, j);
        const int32_t v = 2 * (Pos(t.smoothDiff - threshold) + Pos(t.columnSum - threshold));
        out[j] = (uint8_t)(v > 255 ? 255 : v);
    }
}

// The three-row variant uses weights [1 2 1] with >> 2. Here a is the difference of smoothed rows
// 2 and 0, and b is the column sum of the derivatives; len - 2 outputs are written.
void GradientColumn3Tap(const int16_t* r0, const int16_t* r1, const int16_t* r2, uint8_t* out, int len,
                        const int* thresholds, int weight, int channels) {
    for (int j = 0; j + 2 < len; ++j) {
        int32_t sum = 0;
        for (int k = 0; k < channels; ++k) {
            const ptrdiff_t i = (ptrdiff_t)j * channels + k;
            const int32_t a = std::abs((int32_t)r2[2 * i] - (int32_t)r0[2 * i]) >> 2;
            const int32_t b = std::abs((int32_t)r0[2 * i + 1] + 2 * (int32_t)r1[2 * i + 1] + (int32_t)r2[2 * i + 1]) >> 2;
            sum += weight * (Pos(a - thresholds[k]) + Pos(b - thresholds[k]));
        }
        out[j] = Sat(sum);
    }
}

// Column indices are clamped, so x = 0 uses |cur[1] - cur[0]| and a one-pixel row gets 0. The two
// terms can reach 510 before the cap at 128.
void BlurGradientRow(const uint8_t* prev, const uint8_t* cur, const uint8_t* next, uint8_t* out, int len) {
    for (int x = 0; x < len; ++x) {
        const int xl = x > 0 ? x - 1 : 0, xr = x + 1 < len ? x + 1 : len - 1;
        const int v = std::abs((int)cur[xr] - (int)cur[xl]) + std::abs((int)next[x] - (int)prev[x]);
        out[x] = (uint8_t)(v > 128 ? 128 : v);
    }
}
