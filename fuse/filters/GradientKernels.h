// Five-tap gradient operators of 8-bit rows: row passes giving the binomial smooth
// S = [1 4 6 4 1], the derivative D = x[i-1] - x[i+1] and the second derivative
// D2 = x[i-1] + x[i+1] - 2 x[i] at every centre i = 2 .. len - 3 (output j belongs to centre
// j + 2; rows shorter than 5 samples give nothing), and column passes that combine five such
// rows into edge strengths.
#pragma once

#include <cstdint>

// Row-pass results of source rows y - 2 .. y + 2 for output row y.
struct GradientRowRing {
    const int16_t* r0;
    const int16_t* r1;
    const int16_t* r2;
    const int16_t* r3;
    const int16_t* r4;
};

// (S, D) pairs of one channel: out[2j] = S, out[2j + 1] = D.
void GradientRow5Tap(const uint8_t* src, int16_t* out, int len);
// The same for samples `step` apart.
void GradientRow5TapStep(const uint8_t* src, int16_t* out, int len, int step);
// Smooth plane then derivative plane: out[j n + k] = S, out[len n + j n + k] = D.
void GradientRow5TapPlanar(const uint8_t* src, int16_t* out, int len, int channels);
// (S, D2) pairs per pixel and channel: out[2 (j n + k)] = S, out[2 (j n + k) + 1] = D2.
void SecondDerivativeRow5Tap(const uint8_t* src, int16_t* out, int len, int channels);
// (S, D) pairs per pixel and channel in the layout of SecondDerivativeRow5Tap.
void GradientRow5TapPairs(const uint8_t* src, int16_t* out, int len, int channels);

// Adds the row's energy sum over j of max(0, gx - t)^2 + max(0, gy - t)^2 to *accumulator, with
// gy = |S1 - S3| >> 4 and gx = |D0 + 4 D1 + 6 D2 + 4 D3 + D4| >> 4 (one channel, pair layout).
void SharpnessEnergyColumn5Tap(const GradientRowRing* ring, int len, int threshold, double* accumulator);
// Edge-strength bytes for one output row (len - 4 bytes, len - 2 for the three-row pass).
void GradientColumn5Tap(const GradientRowRing* ring, uint8_t* out, int len, const int* thresholds, int weight,
                        int channels);
void GradientColumn5TapPlanar(const GradientRowRing* ring, uint8_t* out, int len, const void* context,
                              int channels);
void SecondDerivativeColumn5Tap(const GradientRowRing* ring, uint8_t* out, int len, const int* thresholds,
                                int weight, int channels);
void GradientThresholdColumn5Tap(const GradientRowRing* ring, uint8_t* out, int len, int threshold);
void GradientColumn3Tap(const int16_t* r0, const int16_t* r1, const int16_t* r2, uint8_t* out, int len,
                        const int* thresholds, int weight, int channels);

// One row of the gradient magnitude of a smoothed image: |cur[x+1] - cur[x-1]| +
// |next[x] - prev[x]| capped at 128 (one-sided at the row ends; a one-pixel row has no
// horizontal term).
void BlurGradientRow(const uint8_t* prev, const uint8_t* cur, const uint8_t* next, uint8_t* out, int len);
