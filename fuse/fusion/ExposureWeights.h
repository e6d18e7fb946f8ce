// Exposure weight tables and the per-pixel weight normalisation of the fusion weights.
#pragma once

#include <cstdint>

// Keys of the HDR flow read by the weight table and the normalisation, with their defaults.
struct ExposureWeightParams {
    int32_t nNormalEVBrightnessWeightLUT[17] = {0, 0, 0, 0, 0, 0, 64, 128, 256, 256, 256, 256, 128, 64, 0, 0, 0};
    int32_t nRefEVBrightnessWeightLUT[17] = {0, 0, 64, 128, 256, 256, 256, 256, 256, 256, 256, 256, 256, 128, 64, 0, 0};
    int32_t bNormalizeWeightEnable = 1;
    int32_t nDominateWTh = 80;
    int32_t nDominateWTransitRange = 20;
    int32_t bMax2ExpWeightEnable = 1;
    int32_t bDebugDumpEnable = 0;
    int32_t m_nMinWeight = 1;    // floor of every table entry
    int32_t m_nMaxWeight = 128;  // full weight
    int32_t& m_nFullWeight = m_nMaxWeight;

    ExposureWeightParams() = default;
    ExposureWeightParams(const ExposureWeightParams& o) { *this = o; }
    ExposureWeightParams& operator=(const ExposureWeightParams& o);
};

// Piecewise-linear lookup of x in the node table (xs ascending): x clamped to [xs[0], xs[n-1]],
// ys[i] + ((ys[i+1] - ys[i]) (x - xs[i])) / (xs[i+1] - xs[i]) truncated toward zero on the first
// segment holding x; ys[n-1] when no segment holds it; ys[0] for n 1. n < 1 gives 0.
int32_t InterpolateNodes(const int32_t* xs, const int32_t* ys, int n, int32_t x);

// Rows 0..n-1 of table[8][256]: row r from the reference curve, the others from the normal curve,
// w = max(((16 - t) node[k] + t node[k + 1]) >> 5, m_nMinWeight) for luma 16 k + t; then row 0 is
// held at its first peak towards the bright end and row n - 1 towards the dark end. False (table
// untouched, log line) unless 1 <= n <= 8 and 0 <= r < n.
bool BuildWeightLUT(const ExposureWeightParams& p, int n, int r, int32_t table[8][256]);

// Tracks the largest (index a, value va) and second largest (b, vb) of values seen in order:
// a value strictly above va takes the lead and demotes the previous largest; otherwise a value
// strictly above vb becomes the second. Start with va = vb = -1.
inline void TrackTopTwo(int j, int32_t v, int* a, int32_t* va, int* b, int32_t* vb) {
    if (v > *va) {
        *b = *a;
        *vb = *va;
        *a = j;
        *va = v;
    } else if (v > *vb) {
        *b = j;
        *vb = v;
    }
}

// Holds row 0 at its first peak up to 255 and row n - 1 at its first peak from 0; a row without
// a positive entry is left as it is.
void FlattenEndRows(int32_t table[8][256], int n);

// Turns the weights w[0..count-1] of one pixel (used as scratch) into out[0..count-1] summing to
// F = m_nMaxWeight: normalisation, a dominant exposure taking the pixel, the two strongest kept,
// the reference transition. count 1 gives F. False (nothing written) unless 1 <= count <= 8 and
// 0 <= r < count.
bool NormalizeExposureWeights(const ExposureWeightParams& p, int32_t* w, uint8_t* out, int count, int r);
