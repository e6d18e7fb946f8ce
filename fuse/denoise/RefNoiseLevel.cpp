// Reference noise level and the per-frame noise map of the denoise-and-sharpen flow.
#include "fuse/denoise/RefNoiseLevel.h"

#include <climits>
#include <cmath>
#include <cstdio>

namespace {

// Node count clamped to the tables' 8 entries.
int NodeCount(const CYUVDNSSharpenProcessFlow* flow) {
    // nISONum is read on every call; clamping to 1..8 keeps Interpolate inside the eight-entry
    // tables even when the count is unset or out of range.
    int n = flow->nISONum;
    if (n < 1) n = 1;
    if (n > 8) n = 8;
    return n;
}

// Piecewise-linear value of the table at the key.
int64_t Interpolate(const int32_t* iso, const int32_t* val, int n, int32_t key) {
    // Keys below the first node or at or past the last one take the end values. With a single node
    // both tests look at the same node, so the search below never runs.
    if (key < iso[0]) return val[0];
    if (key >= iso[n - 1]) return val[n - 1];
    // d stops at the first node above the key, within 1..n-1. Example: nodes 800 and 1200 with
    // values 100 and 200, key 1000: d = 1, gap 400, result 100 + 100 * 200 / 400 = 150.
    int d = 1;
    while (d < n - 1 && key >= iso[d]) ++d;
    const int64_t gap = (int64_t)iso[d] - iso[d - 1];
    // Repeated ISO nodes give a zero gap; the lower node's value is returned rather than dividing
    // by zero.
    if (gap == 0) return val[d - 1];
    return (int64_t)val[d - 1] + ((int64_t)val[d] - val[d - 1]) * ((int64_t)key - iso[d - 1]) / gap;
}

// Float to int32 truncating toward zero, saturated; NaN gives 0.
int32_t SaturateToInt32(double v) {
    // By the time of the final cast only values inside the int32 range remain, where the
    // truncating conversion is defined.
    if (!std::isfinite(v)) return std::isnan(v) ? 0 : (v > 0 ? INT32_MAX : INT32_MIN);
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return (int32_t)v;
}

}  // namespace

void GetRefNoiseLevel(const CYUVDNSSharpenProcessFlow* flow, int32_t key, int32_t* pLevel, float gain) {
    // The key is printed before the argument checks, so the line appears even when the call then
    // fails.
    printf("m_nExpoEV0: %d\n", key);
    if (flow == nullptr || pLevel == nullptr) {
        printf("GetRefNoiseLevel: missing flow or result\n");
        return;
    }
    if (!std::isfinite(gain)) {
        printf("GetRefNoiseLevel: non-finite gain, level 0\n");
        *pLevel = 0;
        return;
    }
    const float noise = (float)Interpolate(flow->nISOList, flow->nYNoiseList, NodeCount(flow), key);
    // The gain is in units of 1024: noise 1024 with gain 2048 gives level 2048. The product is
    // formed in double and rounded to float before saturation.
    const float level = (float)((double)noise * ((double)gain * (1.0 / 1024)));
    *pLevel = SaturateToInt32(level);
}

void GetYUVNoise(const CYUVDNSSharpenProcessFlow* flow, const int32_t* iso, const int32_t* expo, const float* gain,
                 int n, int ref, uint8_t* pFlag, const int32_t* lumaScale, const int32_t* chromaScale,
                 const CBasicImageArray<unsigned char>& weights, CBasicImageArray<unsigned char>* out) {
    const char* who = "GetYUVNoise";
    if (flow == nullptr || iso == nullptr || expo == nullptr || gain == nullptr || pFlag == nullptr ||
        lumaScale == nullptr || chromaScale == nullptr || out == nullptr) {
        printf("%s: missing argument\n", who);
        return;
    }
    if (n < 1 || n > 8 || ref < 0 || ref >= n) {
        printf("%s: frame count %d or reference %d out of range\n", who, n, ref);
        return;
    }
    const int w = weights.m_nRight - weights.m_nLeft, h = weights.m_nBottom - weights.m_nTop;
    if (weights.m_pData == nullptr || weights.m_nDim != n || out->m_pData == nullptr || out->m_nDim < 1 ||
        out->m_nRight - out->m_nLeft < w || out->m_nBottom - out->m_nTop < h) {
        printf("%s: weight image of %d channels or output map does not fit the burst\n", who, weights.m_nDim);
        return;
    }
    const int nodes = NodeCount(flow);
    float Y[8], U[8], V[8];
    for (int i = 0; i < n; ++i) {
        // With a nonzero reference exposure the key scales ISO by the exposure ratio in unsigned
        // 32 bits; a quotient above INT32_MAX is held at INT32_MAX before lookup.
        uint32_t key = (uint32_t)iso[i];
        if (expo[ref] != 0) key = ((uint32_t)expo[i] * (uint32_t)iso[i]) / (uint32_t)expo[ref];
        const int32_t k = key > (uint32_t)INT32_MAX ? INT32_MAX : (int32_t)key;
        // The flag is only ever cleared here, so the caller's value stays when every key reaches
        // the first node.
        if (k < flow->nISOList[0]) *pFlag = 0;
        const float y = (float)Interpolate(flow->nISOList, flow->nYNoiseList, nodes, k);
        const float u = (float)Interpolate(flow->nISOList, flow->nUNoiseList, nodes, k);
        const float v = (float)Interpolate(flow->nISOList, flow->nVNoiseList, nodes, k);
        const double g = (double)gain[i] / 1024;
        // lumaScale is in units of 16, so a scale of 16 leaves the frame's luma noise unchanged.
        Y[i] = (float)((double)lumaScale[i] * ((double)y * g) / 16);
        U[i] = (float)((double)u * g);
        V[i] = (float)((double)v * g);
        printf("fYUVNoise=[%f,%f,%f]\n", Y[i], U[i], V[i]);
    }
    const int32_t r = SaturateToInt32(Y[ref]);
    // maxIdx becomes the last frame whose luma noise exceeds the truncated reference noise r, or
    // stays at ref when none does.
    int maxIdx = ref;
    for (int i = 0; i < n; ++i)
        if (Y[i] > (float)r) maxIdx = i;
    // The chroma scale is applied to that one frame only.
    U[maxIdx] = (float)((double)U[maxIdx] * chromaScale[maxIdx] / 16);
    V[maxIdx] = (float)((double)V[maxIdx] * chromaScale[maxIdx] / 16);
    printf("Normalizing noise:nMaxNoiseIdx=%d, fYUVNoise[nMaxNoiseIdx]=[%f, %f, %f]\n", maxIdx, Y[maxIdx], U[maxIdx],
           V[maxIdx]);
    // Weights; a reference noise of 0 leaves them 0, and they are limited so that the sums stay in 64 bits.
    int64_t wk[8] = {};
    for (int i = 0; i < n; ++i) {
        if (r == 0) continue;
        const float q = Y[i] / (float)r;
        const float sq = q * q * 32.0f;
        const double v = (double)sq + 0.5;
        // The weight is the rounded value with a cap of 1e9. Example: Y_i = 2r gives q = 2, 4 * 32
        // + 0.5 = 128.5, so wk = 128.
        wk[i] = std::isfinite(v) ? (v <= 0 ? 0 : (v >= 1e9 ? 1000000000 : (int64_t)v)) : 0;
    }
    // Rows on the calling thread: the map is small and nothing calls this in a render.
    for (int y = 0; y < h; ++y) {
        const uint8_t* wr = weights.GetRow(y);
        uint8_t* o = out->GetRow(y);
        const int od = out->m_nDim;
        for (int x = 0; x < w; ++x) {
            const uint8_t* p = wr + (size_t)x * n;
            int64_t S = 0, P = 0;
            for (int k = 0; k < n; ++k) {
                S += p[k];
                P += 4 * wk[k] * p[k] * p[k];
            }
            int64_t v = 0;
            // Example: two frames with equal samples p and weights 32: P = 2 * 4 * 32 * p^2 = 256
            // p^2, S^2 = 4 p^2, v = 64. A single frame with weight 32 gives 128, the cap.
            if (S != 0) {
                const int64_t s2 = S * S;
                v = (P + (s2 >> 1)) / s2;
                if (v > 128) v = 128;
            }
            // Only channel 0 of each output pixel is written; any further channels keep their
            // bytes.
            o[(size_t)x * od] = (uint8_t)v;
        }
    }
}
