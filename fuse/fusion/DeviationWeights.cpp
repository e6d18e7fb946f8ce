// Exposure weights from brightness deviations and the legacy in-place gain passes.
#include "fuse/fusion/DeviationWeights.h"

#include <cstdio>
#include <cstring>

#include "fuse/core/GainLut.h"
#include "fuse/core/ParallelFor.h"

// Self-assignment returns at once; each array field is copied with memcpy over its full declared
// size.
DeviationWeightParams& DeviationWeightParams::operator=(const DeviationWeightParams& o) {
    if (this == &o) return *this;
    weights = o.weights;
    bConstantBrightnessTargetEnable = o.bConstantBrightnessTargetEnable;
    bPortraitMode = o.bPortraitMode;
    memcpy(m_nExposureTargetY, o.m_nExposureTargetY, sizeof(m_nExposureTargetY));
    m_nPortraitTargetY = o.m_nPortraitTargetY;
    memcpy(m_nDistWeightParam, o.m_nDistWeightParam, sizeof(m_nDistWeightParam));
    memcpy(m_nDistWeightX, o.m_nDistWeightX, sizeof(m_nDistWeightX));
    memcpy(m_nDistWeightY, o.m_nDistWeightY, sizeof(m_nDistWeightY));
    memcpy(m_nDistWeightX2, o.m_nDistWeightX2, sizeof(m_nDistWeightX2));
    memcpy(m_nDistWeightY2, o.m_nDistWeightY2, sizeof(m_nDistWeightY2));
    return *this;
}

// The deviation is clamped into [X[0], X[7]] and interpolated linearly on the first segment whose
// upper node is at least that value, with the division truncating. A segment with equal nodes
// takes Y[k]. For example, X = {0, 100, …} and Y = {200, 100, …} with d = 50 give 200 + (-100 *
// 50) / 100 = 150. The result is then clamped to [m_nMinWeight, m_nMaxWeight].
int32_t CurveWeightFromDeviation(const DeviationWeightParams& p, int32_t d, bool curveB) {
    const int32_t* X = curveB ? p.m_nDistWeightX2 : p.m_nDistWeightX;
    const int32_t* Y = curveB ? p.m_nDistWeightY2 : p.m_nDistWeightY;
    int32_t f = d < X[0] ? X[0] : d;
    if (f > X[7]) f = X[7];
    int32_t y = Y[7];
    for (int k = 0; k < 7; ++k)
        if (f <= X[k + 1]) {
            y = X[k + 1] == X[k] ? Y[k] : Y[k] + ((Y[k + 1] - Y[k]) * (f - X[k])) / (X[k + 1] - X[k]);
            break;
        }
    const int32_t F = p.weights.m_nMaxWeight, m0 = p.weights.m_nMinWeight;
    return y > F ? F : (y > m0 ? y : m0);
}

namespace {

// The first exposure brighter than its target and the last exposure darker than its target count
// as zero deviation, so they get the curve's value at 0. All other exposures use the squared
// difference from their target.
int32_t ExposureWeight(const DeviationWeightParams& p, int32_t v, int k, int count, int r) {
    const int32_t t = p.bConstantBrightnessTargetEnable == 1 ? 128 : p.m_nExposureTargetY[k & 15];
    const int32_t d = v - t;
    const int32_t dev = ((k == 0 && d > 0) || (k == count - 1 && d < 0)) ? 0 : d * d;
    const bool curveB = k == r && p.m_bRefTolerantCurve != 0;
    int32_t w = CurveWeightFromDeviation(p, dev, curveB);
    const int32_t P = p.m_nPortraitTargetY;
    // Near the portrait target, the reference weight is blended with the curve value at (v - P)².
    // With e = 10 and transit = 40, h = 256, giving (w * 256 + 768 * g) >> 10. As v approaches P,
    // the result leans toward g.
    if (k == r && p.bPortraitMode != 0 && t != P) {
        const int32_t below = p.m_nPortraitTransitBelow, above = p.m_nPortraitTransitAbove;
        auto blend = [&](int32_t e, int32_t transit) {
            const int32_t h = (int16_t)((e * 1024) / transit);
            const int32_t g = CurveWeightFromDeviation(p, e * e, curveB);
            return (w * h + (1024 - h) * g) >> 10;
        };
        if (below > 0 && P - v > 0 && P - v < below)
            w = blend(P - v, below);
        else if (above > 0 && v - P > 0 && v - P < above)
            w = blend(v - P, above);
        else if (v == P)
            w = CurveWeightFromDeviation(p, 0, curveB);
    }
    return w;
}

// Rejects null pointers, a count outside 1..8 and a reference index outside 0..count-1, printing
// the caller's name.
bool CheckCount(const char* who, const void* v, const void* out, int count, int r) {
    if (v == nullptr || out == nullptr || count < 1 || count > 8 || r < 0 || r >= count) {
        printf("%s: count %d or reference %d out of range\n", who, count, r);
        return false;
    }
    return true;
}

}  // namespace

bool ExposureWeightsFromBrightness(const DeviationWeightParams& p, const int32_t* v, uint8_t* out, int count, int r) {
    if (!CheckCount("ExposureWeightsFromBrightness", v, out, count, r)) return false;
    // Each weight is cast to a byte.
    for (int k = 0; k < count; ++k) out[k] = (uint8_t)ExposureWeight(p, v[k], k, count, r);
    return true;
}

bool PixelExposureWeightsLegacy(const DeviationWeightParams& p, const int32_t* v, int16_t* out, int count, int r) {
    if (!CheckCount("PixelExposureWeightsLegacy", v, out, count, r)) return false;
    const int32_t F = p.weights.m_nMaxWeight;
    int32_t S = 0;
    for (int k = 0; k < count; ++k) {
        out[k] = (int16_t)ExposureWeight(p, v[k], k, count, r);
        S += out[k];
    }
    // The raw weights and their sum S are kept when normalisation is off.
    if (p.weights.bNormalizeWeightEnable == 0) return true;
    if (count == 1) {
        out[0] = (int16_t)F;
        return true;
    }
    int a = -1, b = -1;
    int32_t va = -1, vb = -1;
    for (int k = 0; k < count; ++k) {
        // Each weight is rescaled to F/S with rounding, using S / 2 as the rounding term. For
        // example, S = 200, weight 50 and F = 128 give (100 + 6400) / 200 = 32. A sum of 0 gives
        // 0.
        int32_t q = S != 0 ? (int16_t)(((S >> 1) + out[k] * F) / S) : 0;
        if (q > F) q = F;
        out[k] = (int16_t)q;
        TrackTopTwo(k, q, &a, &va, &b, &vb);
    }
    // When va exceeds nDominateWTh, exposure a takes F and every other exposure takes 0.
    if (va > p.weights.nDominateWTh) {
        for (int k = 0; k < count; ++k) out[k] = 0;
        out[a] = (int16_t)F;
        return true;
    }
    int32_t O = 0;
    for (int k = 0; k < count; ++k)
        if (k != a) O += out[k];
    // With the other weights summing to O, exposure a gets 128 - min(O, 85). For example, O = 40
    // gives 88, and O = 100 gives 43.
    out[a] = (int16_t)(128 - (O < 85 ? O : 85));
    if (p.weights.bMax2ExpWeightEnable != 0) {
        for (int k = 0; k < count; ++k)
            if (k != a && k != b) out[k] = 0;
        // Only a and b are kept, rescaled over va + vb. For example, F = 128, va = 80 and vb = 40
        // give b = (60 + 5120) / 120 = 43 and a = 85.
        const int32_t s = va + vb;
        out[b] = (int16_t)(s != 0 ? ((s >> 1) + out[b] * F) / s : 0);
        out[a] = (int16_t)(F - out[b]);
    }
    return true;
}

bool ScaleByLUTLegacy(CMultiChannelImage* img, const CBasicImageArray<unsigned char>& guide, int32_t k,
                      const int32_t table[256]) {
    // A zero k returns true before any pointer is checked.
    if (k == 0) return true;
    if (img == nullptr || img->m_pData == nullptr || guide.m_pData == nullptr || table == nullptr) return false;
    const int w = img->m_nRight - img->m_nLeft, h = img->m_nBottom - img->m_nTop, nT = img->m_nDim / 3;
    // The guide needs three channels per triple of the image and at least the image's width and
    // height. Row steps are passed as stride times channel count.
    if (nT < 1 || guide.m_nDim != 3 * nT || guide.m_nRight - guide.m_nLeft < w || guide.m_nBottom - guide.m_nTop < h) {
        printf("ScaleByLUTLegacy: guide of %d channels for %d triples, or smaller than the image\n", guide.m_nDim, nT);
        return false;
    }
    ScaleByLUTRowsLegacy(img->GetRow(0), (int64_t)img->m_nStride * img->m_nDim, guide.GetRow(0),
                         (int64_t)guide.m_nStride * guide.m_nDim, table, k, w, h, nT);
    return true;
}

bool SquareScaleLegacy(CMultiChannelImage* img, int32_t g) {
    if (img == nullptr || img->m_pData == nullptr || img->m_nDim < 3) return false;
    const int w = img->m_nRight - img->m_nLeft, h = img->m_nBottom - img->m_nTop, dim = img->m_nDim;
    xlqpar::ParallelForChunked(xlqpar::DefaultTeamSize(), 0, h, [&](int64_t y_, int) {
        const int y = (int)y_;
        int16_t* row = img->GetRow(y);
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                int16_t& s = row[(int64_t)x * dim + c];
                // Only the first three channels change. Each sample becomes s times (s * g / 16),
                // with the division truncating. For example, s = 10 and g = 8 give 10 * 5 = 50.
                // The product is kept only as its low 16 bits.
                s = (int16_t)(uint16_t)(uint64_t)((int64_t)s * (((int64_t)s * g) / 16));
            }
    });
    return true;
}
