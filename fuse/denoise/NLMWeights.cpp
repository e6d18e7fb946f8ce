// Noise model, direction selection and the power-of-two NLM weights of one pixel.
#include <cmath>
#include <cstdint>

#include "fuse/denoise/NLMAccumulateSimd.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMFast.h"

namespace {

using nlmfast::SatS32;

// Smallest directional distance (equal values go to the higher direction), the largest one and
// the mean of the two middle ones.
struct DirStats {
    int32_t min, dir, max, mid;
};

inline DirStats Stats(const int32_t* D) {
    DirStats s;
    const int32_t a = D[0] < D[1] ? D[0] : D[1];
    const int32_t ad = D[0] < D[1] ? 0 : 1;
    const int32_t b = D[2] < D[3] ? D[2] : D[3];
    const int32_t bd = D[2] < D[3] ? 2 : 3;
    s.min = a < b ? a : b;
    s.dir = a < b ? ad : bd;
    s.max = D[0];
    for (int i = 1; i < 4; ++i)
        if (D[i] > s.max) s.max = D[i];
    s.mid = (D[0] + D[1] + D[2] + D[3] - s.min - s.max) >> 1;
    return s;
}

inline bool Neighbours(int32_t i, int32_t j) {
    const int32_t d = i > j ? i - j : j - i;
    return d == 0 || d == 1 || d == 3;
}

inline int32_t CountAbove(const int32_t* D, int64_t limit) {
    int32_t n = 0;
    for (int i = 0; i < 4; ++i) n += D[i] > limit ? 1 : 0;
    return n;
}

// Direction and strength from the margins m and m2 (steps shared by every selection). The margins
// of a large noise bound pass 32 bits; the sums are formed in 64.
inline void ChooseDirection(const int32_t* D, const DirStats& s, int64_t m, int64_t m2, int32_t priorDir,
                            int32_t priorStrength, bool smooth, int32_t* outDir, int32_t* outStrength) {
    int32_t dir = 0, str = 0;
    if (s.min + m < s.max) {
        dir = s.dir;
        str = 20 + 4 * CountAbove(D, s.min + m);
    } else if (priorStrength > 3 && Neighbours(s.dir, priorDir) && s.min + m2 < s.max) {
        dir = s.dir;
        str = 20 + 4 * CountAbove(D, s.min + m2);
    }
    if (smooth && priorStrength < str) str = (priorStrength + str) >> 1;
    *outDir = dir;
    *outStrength = str;
}

// Rounded square root of v (0 for v <= 0). Values within the int32 range take the single-precision
// root plus one half, truncated, which the selections have always used; wider values (a saturated
// pixel noise) take the exact nearest integer r, r^2 - r < v <= r^2 + r (no integer lies half-way),
// where the single-precision root could not round. The two agree at the junction (46341).
inline int64_t RoundedSqrt(int64_t v) {
    if (v <= 0) return 0;
    if (v <= INT32_MAX) return (int32_t)((double)sqrtf((float)v) + 0.5);
    int64_t r = (int64_t)std::sqrt((double)v);
    while ((__int128)r * r > v) --r;
    while ((__int128)(r + 1) * (r + 1) <= v) ++r;
    return v - r * r > r ? r + 1 : r;
}

// Upper bound e = (MaxYNoise x pixel noise + 64) >> 7 of the square-root selections, exact in 64
// bits (at most 2^55), and the squared-domain margin m0 = (e x coefficient + 8) >> 4 (1 when
// e x coefficient <= 7), formed in 128 bits and held at the int64 range: a held margin's root
// (above 3e9) exceeds every distance, as the exact one does.
inline int64_t RootBound(int32_t maxYNoise, int32_t pixelNoise) {
    return ((int64_t)maxYNoise * pixelNoise + 64) >> 7;
}

inline int64_t RootMargin(int64_t e, int32_t coef) {
    const __int128 t = (__int128)e * coef;
    return t > 7 ? nlmfast::SatS64((t + 8) >> 4) : 1;
}

// Weight 2^(8 - k) for k = (d * q) >> 15, 0 beyond 8 units.
template <int K>
inline void PowerWeights(const uint16_t* dist, int32_t h, int32_t* weights) {
    nlmfast::PowerWeights(dist, (uint32_t)(32768 / h), weights, K);
}

template <int K>
inline void DirectionalDistances(const uint16_t* d, int32_t* D) {
    static_assert(K == 49 || K == 25 || K == 9, "window");
    constexpr int S = K == 49 ? 7 : (K == 25 ? 5 : 3);
    constexpr int c = K / 2;
    // Positions (-1,-1)/(+1,+1), (-1,0)/(+1,0), (-1,+1)/(+1,-1), (0,-1)/(0,+1).
    D[0] = ((int32_t)d[c - S - 1] + d[c + S + 1]) >> 1;
    D[1] = ((int32_t)d[c - S] + d[c + S]) >> 1;
    D[2] = ((int32_t)d[c - S + 1] + d[c + S - 1]) >> 1;
    D[3] = ((int32_t)d[c - 1] + d[c + 1]) >> 1;
}

}  // namespace

int32_t CNLMDNSFilter7x7::LumaNoiseGain(int32_t luma) const {
    if (luma < 0) luma = 0;
    if (luma > 255) luma = 255;
    const int32_t i = luma >> 5, f = luma & 31;
    const int64_t g = ((int64_t)f * m_nLumaNoiseTable[i + 1] + (int64_t)(32 - f) * m_nLumaNoiseTable[i]) >> 5;
    return (int32_t)((g * g + 64) >> 7);
}

int32_t CNLMDNSFilter7x7::RadialGain(int32_t x, int32_t y) const {
    typedef __int128 W;
    const W dx = (W)x - m_nCenterX, dy = (W)y - m_nCenterY;
    const W r2 = (dx * dx + dy * dy) >> (m_nR2Shift & 31);
    const W T0 = m_nRadiusT[0], T1 = m_nRadiusT[1];
    const W S0 = m_nRadiusGainSlope[0], S1 = m_nRadiusGainSlope[1], S2 = m_nRadiusGainSlope[2];
    if (r2 < T0) return SatS32(128 + (r2 * S0 + 512) / 1024);
    const W G0 = 128 + (T0 * S0 + 512) / 1024;
    if (r2 < T1) return SatS32(G0 + ((r2 - T0) * S1 + 512) / 1024);
    return SatS32(G0 + ((T1 - T0) * S1 + 512) / 1024 + ((r2 - T1) * S2 + 512) / 1024);
}

int32_t CNLMDNSFilter7x7::SelectDirectionThreshold(const int32_t* D, int32_t priorDir, int32_t priorStrength,
                                                   int32_t* outDir, int32_t* outStrength) const {
    // A saturated pixel noise takes the bound past 32 bits: it is held at the int32 range, where
    // the lower bound e >> 2 already exceeds every distance, as the exact one does.
    int32_t e = SatS32(((__int128)m_nMaxYNoise * m_nPixelNoise + 64) >> 7);
    const int64_t t = (int64_t)e * m_nDirThreCoef;
    int64_t m = 1, m2 = 0;
    if (t > 7) {
        m = (t + 8) >> 4;
        m2 = m / 2;
    }
    int32_t lo = e >> 2;
    if (lo <= 0) {
        lo = 1;
        if (e <= 0) e = 1;
    }
    const DirStats s = Stats(D);
    ChooseDirection(D, s, m, m2, priorDir, priorStrength, m_bDirSmoothEnable, outDir, outStrength);
    int32_t h = s.min + (m_nAlpha * (s.mid - s.min)) / 128;
    if (h > e) h = e;
    if (h < lo) h = lo;
    return h;
}

int32_t CNLMDNSFilter7x7::SelectDirectionThresholdSqrt(const int32_t* D, int32_t priorDir, int32_t priorStrength,
                                                       int32_t* outDir, int32_t* outStrength) const {
    // A saturated pixel noise takes e past 32 bits: the bounds are the roots of the exact e (at
    // most 2^27.5, within int32), the margin the root of the held m0.
    const int64_t e = RootBound(m_nMaxYNoise, m_nPixelNoise);
    int32_t E = (int32_t)RoundedSqrt(e);
    const int64_t M = RoundedSqrt(RootMargin(e, m_nDirThreCoef));
    int32_t lo = E >> 2;
    if (lo <= 0) {
        lo = 1;
        if (E <= 0) E = 1;
    }
    const DirStats s = Stats(D);
    ChooseDirection(D, s, M, M / 2, priorDir, priorStrength, m_bDirSmoothEnable, outDir, outStrength);
    int32_t h = s.min + (m_nAlpha * (s.mid - s.min)) / 128;
    if (h > E) h = E;
    if (h < lo) h = lo;
    return h;
}

int32_t CNLMDNSFilter7x7::SelectDirectionThresholdAlpha(const int32_t* D) const {
    int32_t E = (int32_t)RoundedSqrt(RootBound(m_nMaxYNoise, m_nPixelNoise));
    int32_t lo = E >> 1;
    if (lo <= 0) {
        E = 1;
        lo = 1;
    }
    const DirStats s = Stats(D);
    const int32_t h = s.min + (((s.mid - s.min) * m_nAlpha) >> 7);
    if (h > E) return E;
    return h > lo ? h : lo;
}

int32_t CNLMDNSFilter7x7::SelectDirectionThresholdFusion(const int32_t* D, int32_t priorDir, int32_t priorStrength,
                                                         int32_t* outDir, int32_t* outStrength, int32_t v) const {
    const int32_t T = m_nNoiseCoefThre;
    int64_t nc = m_nFusionMaxYNoise;
    if (T <= 127)
        nc = m_nMaxYNoise + nlmfast::DivTrunc(((int64_t)m_nFusionMaxYNoise - m_nMaxYNoise) * (v - T), 128 - T);
    // e1 and u pass 32 bits with a large radial gain (u = e1 v + 64 near 2.4e9 for a pixel noise
    // near 8e5); the bounds are exact wherever they fit and held at the int32 range beyond, where
    // the lower bound alone exceeds every distance, as the exact one does.
    const __int128 e1 = ((__int128)nc * m_nPixelNoise + 64) >> 7;
    const __int128 u = e1 * v + 64;
    int32_t E = SatS32(u >> 7);
    int32_t lo = SatS32(u >> 9);
    int64_t m = ((int64_t)E * m_nDirThreCoef + 8) >> 4;
    if (m < 1) m = 1;
    const int64_t m2 = m >> 1;
    if (lo <= 0) {
        lo = 1;
        if (E <= 0) E = 1;
    }
    const DirStats s = Stats(D);
    ChooseDirection(D, s, m, m2, priorDir, priorStrength, m_bDirSmoothEnable, outDir, outStrength);
    const int32_t h = s.min + ((m_nAlpha * (s.mid - s.min) + 64) >> 7);
    if (h > E) return E;
    return h > lo ? h : lo;
}

// ---- Weights ------------------------------------------------------------------------------------

namespace {

inline int32_t ApplyRadial(int32_t gain, int32_t G, bool rounded) {
    const int64_t g2 = ((int64_t)G * G + 64) >> 7;
    return SatS32(((__int128)gain * g2 + (rounded ? 64 : 0)) >> 7);
}

}  // namespace

int32_t nlmfast::RadialPixelNoise(const CNLMDNSFilter7x7& f, int32_t luma, int32_t x, int32_t y, bool rounded) {
    return ApplyRadial(f.LumaNoiseGain(luma), f.RadialGain(x, y), rounded);
}

namespace {

// Luma (and radial) noise gain, selection and power-of-two weights of the plain members.
template <int K>
void PlainWeights(CNLMDNSFilter7x7& f, const uint16_t* dist, const uint8_t* dirByte, int32_t luma, bool radius,
                  int32_t x, int32_t y, int32_t* outDir, int32_t* outStrength, int32_t* weights) {
    int32_t D[4];
    DirectionalDistances<K>(dist, D);
    const int32_t h = nlmfast::PlainThreshold(f, D, *dirByte, luma, radius, x, y, outDir, outStrength);
    PowerWeights<K>(dist, h, weights);
}

}  // namespace

int32_t nlmfast::PlainThreshold(CNLMDNSFilter7x7& f, const int32_t* D, uint8_t dirByte, int32_t luma, bool radius,
                                int32_t x, int32_t y, int32_t* outDir, int32_t* outStrength) {
    f.m_nPixelNoise = f.LumaNoiseGain(luma);
    if (radius) f.m_nPixelNoise = ApplyRadial(f.m_nPixelNoise, f.RadialGain(x, y), false);
    return f.SelectDirectionThreshold(D, dirByte >> 6, dirByte & 63, outDir, outStrength);
}

int32_t nlmfast::FusionThreshold(CNLMDNSFilter7x7& f, const int32_t* D, uint8_t dirByte, int32_t luma, int32_t b,
                                 int32_t x, int32_t y, int32_t* outDir, int32_t* outStrength) {
    f.m_nPixelNoise = f.LumaNoiseGain(luma);
    if (f.m_bRadiusGainEnable == 1) f.m_nPixelNoise = ApplyRadial(f.m_nPixelNoise, f.RadialGain(x, y), true);
    return f.SelectDirectionThresholdFusion(D, dirByte >> 6, dirByte & 63, outDir, outStrength, b);
}

void CNLMDNSFilter7x7::NLMWeights7x7(const uint16_t* dist, const uint8_t* dirByte, int32_t luma, int32_t* outDir,
                                     int32_t* outStrength, int32_t* weights) {
    PlainWeights<49>(*this, dist, dirByte, luma, false, 0, 0, outDir, outStrength, weights);
}

void CNLMDNSFilter7x7::NLMWeights7x7Radius(const uint16_t* dist, const uint8_t* dirByte, int32_t luma,
                                           int32_t* outDir, int32_t* outStrength, int32_t* weights, int32_t x,
                                           int32_t y) {
    PlainWeights<49>(*this, dist, dirByte, luma, true, x, y, outDir, outStrength, weights);
}

void CNLMDNSFilter7x7::NLMWeights5x5(const uint16_t* dist, const uint8_t* dirByte, int32_t luma, int32_t* outDir,
                                     int32_t* outStrength, int32_t* weights) {
    PlainWeights<25>(*this, dist, dirByte, luma, false, 0, 0, outDir, outStrength, weights);
}

void CNLMDNSFilter7x7::NLMWeights5x5Radius(const uint16_t* dist, const uint8_t* dirByte, int32_t luma,
                                           int32_t* outDir, int32_t* outStrength, int32_t* weights, int32_t x,
                                           int32_t y) {
    PlainWeights<25>(*this, dist, dirByte, luma, true, x, y, outDir, outStrength, weights);
}

void CNLMDNSFilter7x7::NLMWeights5x5YH(const uint16_t* dist, const uint8_t* dirByte, int32_t luma, int32_t* outDir,
                                       int32_t* outStrength, int32_t* weights) {
    NLMWeights5x5(dist, dirByte, luma, outDir, outStrength, weights);
}

void CNLMDNSFilter7x7::NLMWeights5x5YHRadius(const uint16_t* dist, uint8_t* dirByte, int32_t luma,
                                             int32_t* outDir, int32_t* outStrength, int32_t* weights, int32_t x,
                                             int32_t y) {
    NLMWeights5x5Radius(dist, dirByte, luma, outDir, outStrength, weights, x, y);
    *dirByte = (uint8_t)(*outStrength | (*outDir << 6));
}

void CNLMDNSFilter7x7::NLMWeights3x3Radius(const uint16_t* dist, const uint8_t* dirByte, int32_t luma,
                                           int32_t* outDir, int32_t* outStrength, int32_t* weights, int32_t x,
                                           int32_t y) {
    m_nPixelNoise = LumaNoiseGain(luma);
    if (m_bRadiusGainEnable == 1) m_nPixelNoise = ApplyRadial(m_nPixelNoise, RadialGain(x, y), true);
    int32_t D[4];
    DirectionalDistances<9>(dist, D);
    const int32_t h = SelectDirectionThreshold(D, *dirByte >> 6, *dirByte & 63, outDir, outStrength);
    const uint32_t q = (uint32_t)(32768 / h);
    for (int i = 0; i < 9; ++i) {
        const uint32_t k = ((uint32_t)dist[i] * q) >> 15;
        weights[i] = k <= 7 ? (int32_t)(128u >> k) : 0;
    }
    weights[4] = 128;
}

void CNLMDNSFilter7x7::NLMWeights5x5AbsDiff(const uint16_t* dist, const uint8_t* dirByte, int32_t luma,
                                            int32_t* outDir, int32_t* outStrength, int32_t* weights, int32_t x,
                                            int32_t y) {
    m_nPixelNoise = LumaNoiseGain(luma);
    if (m_bRadiusGainEnable == 1) m_nPixelNoise = ApplyRadial(m_nPixelNoise, RadialGain(x, y), false);
    int32_t D[4];
    DirectionalDistances<25>(dist, D);
    const int32_t h = SelectDirectionThresholdSqrt(D, *dirByte >> 6, *dirByte & 63, outDir, outStrength);
    const int64_t q = 16384 / h;
    for (int i = 0; i < 25; ++i) {
        const int64_t t = ((int64_t)dist[i] * q + 512) >> 10;
        const int64_t k = (t * t + 128) >> 8;
        weights[i] = k <= 8 ? (int32_t)(256 >> k) : 0;
    }
}

void CNLMDNSFilter7x7::NLMWeights5x5AbsDiffAlpha(const uint16_t* dist, int32_t luma, int32_t* weights, int32_t x,
                                                 int32_t y) {
    m_nPixelNoise = LumaNoiseGain(luma);
    if (m_bRadiusGainEnable == 1) m_nPixelNoise = ApplyRadial(m_nPixelNoise, RadialGain(x, y), false);
    int32_t D[4];
    DirectionalDistances<25>(dist, D);
    const int32_t h = SelectDirectionThresholdAlpha(D);
    const int64_t q = 16384 / h;
    for (int i = 0; i < 25; ++i) {
        const int64_t k = ((int64_t)dist[i] * q + 512) >> 14;
        weights[i] = k <= 8 ? (int32_t)(256 >> k) : 0;
    }
}

namespace {

template <int K>
void FusionWeights(CNLMDNSFilter7x7& f, const uint16_t* dist, uint8_t* dirByte, int32_t luma, int32_t b,
                   int32_t* outDir, int32_t* outStrength, int32_t* weights, int32_t x, int32_t y) {
    int32_t D[4];
    DirectionalDistances<K>(dist, D);
    const int32_t h = nlmfast::FusionThreshold(f, D, *dirByte, luma, b, x, y, outDir, outStrength);
    if (K == 25) *dirByte = (uint8_t)(*outStrength | (*outDir << 6));
    if (K == 9) {
        const uint32_t q = (uint32_t)(32768 / h);
        for (int i = 0; i < 9; ++i) {
            const uint32_t k = ((uint32_t)dist[i] * q) >> 15;
            weights[i] = k <= 7 ? (int32_t)(128u >> k) : 0;
        }
        weights[4] = 128;
    } else {
        PowerWeights<K>(dist, h, weights);
    }
}

}  // namespace

void CNLMDNSFilter7x7::NLMWeights7x7Fusion(const uint16_t* dist, uint8_t* dirByte, int32_t luma, int32_t b,
                                           int32_t* outDir, int32_t* outStrength, int32_t* weights, int32_t x,
                                           int32_t y) {
    FusionWeights<49>(*this, dist, dirByte, luma, b, outDir, outStrength, weights, x, y);
}
void CNLMDNSFilter7x7::NLMWeights5x5Fusion(const uint16_t* dist, uint8_t* dirByte, int32_t luma, int32_t b,
                                           int32_t* outDir, int32_t* outStrength, int32_t* weights, int32_t x,
                                           int32_t y) {
    FusionWeights<25>(*this, dist, dirByte, luma, b, outDir, outStrength, weights, x, y);
}
void CNLMDNSFilter7x7::NLMWeights3x3Fusion(const uint16_t* dist, uint8_t* dirByte, int32_t luma, int32_t b,
                                           int32_t* outDir, int32_t* outStrength, int32_t* weights, int32_t x,
                                           int32_t y) {
    FusionWeights<9>(*this, dist, dirByte, luma, b, outDir, outStrength, weights, x, y);
}
