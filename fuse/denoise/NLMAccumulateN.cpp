// Accumulation of one 8-bit NLM pixel for a given channel count (1 to 3) and the luma-only ghost
// accumulations of the 8-bit multi-frame kernels. Results of the Y, U, V forms are in the 16-bit
// domain (shifted left by Shift, chroma centred on 0); the luma-only forms return 0..255. The ghost
// add-back runs linearly from the plain add-back at noise coefficient T = m_nNoiseCoefThre to the
// ghost add-back at 128 (0 when T is 128). Luma weights that sum to 0 keep the centre value.
#include <cstdint>

#include "fuse/core/DebugLog.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMFast.h"

namespace {

inline int64_t Div(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }

// Add-back A at coefficient T blended to G at 128, continued beyond both ends; 0 when T is 128.
inline int32_t Ramp(int32_t A, int32_t G, int32_t m, int32_t T) {
    return (int32_t)Div((int64_t)G * (m - T) + (int64_t)A * (128 - m), 128 - (int64_t)T);
}

inline int32_t LocalGain(const CNLMDNSFilter7x7& f, int32_t a) {
    if (!f.m_bAddBackLocalGainEnable) return a;
    int32_t g = f.m_nPixelNoise;
    g = g < 128 ? 128 : (g > 256 ? 256 : g);
    return (int32_t)((int64_t)a * 128 / g);
}

// Luma weight of window cell (j, k), centre c, shaped by direction d and strength s > 0.
inline int64_t Shape(const int32_t* dirCoef, int32_t v, int j, int k, int c, int32_t d, int32_t s) {
    const int64_t dc = dirCoef[nlmfast::DirCoefClass(j, k, c, d)];
    int64_t g = (int64_t)v * dc / 16;
    if (g > 256) g = 256;
    return ((int64_t)v * (32 - s) + s * g) >> 5;
}

inline int64_t Shl(int64_t v, int shift) { return v * ((int64_t)1 << shift); }

// N x N window of Y, U, V (8-bit, chroma around 128). ghost: add-backs ramped by m; otherwise the
// direction strength counts only with m_bDirWeightEnable.
template <int N>
bool AccumulateN(const CNLMDNSFilter7x7& f, const int32_t (*cache)[N][6], const int32_t* weights, int32_t d,
                 int32_t s, int32_t* out, bool ghost, int32_t m, int32_t n, int32_t shift, const char* name) {
    if (n < 1 || n > 3 || shift < 0 || shift > 15) {
        XlqLogError("%s: channel count %d or shift %d refused (1..3, 0..15)", name, n, shift);
        return false;
    }
    constexpr int c = N / 2;
    const int32_t* centre = cache[c][c];
    const int64_t Y0 = centre[0], U0 = centre[1], V0 = centre[2];
    int32_t aY = f.m_nAddBackYCoef, aUV = f.m_nAddBackUVCoef;
    if (ghost) {
        aY = Ramp(aY, f.m_nGhostAddBack[0], m, f.m_nNoiseCoefThre);
        aUV = Ramp(aUV, f.m_nGhostAddBack[1], m, f.m_nNoiseCoefThre);
    } else if (f.m_bDirWeightEnable == 0) {
        s = 0;
    }
    aY = LocalGain(f, aY);
    out[0] = (int32_t)Y0;
    if (n >= 2) out[1] = (int32_t)U0;
    if (n >= 3) out[2] = (int32_t)V0;
    const bool chroma = n == 3 && aUV <= 15;
    const bool luma = aY != 16;
    int64_t E = 0, SY = 0, Q = 0, SU = 0, SV = 0;
    if (luma || chroma)
        for (int j = 0; j < N; ++j)
            for (int k = 0; k < N; ++k) {
                const int32_t v = weights[j * N + k];
                const int32_t* p = cache[j][k];
                if (luma) {
                    const int64_t e = s > 0 ? Shape(f.m_nDirCoef, v, j, k, c, d, s) : v;
                    E += e;
                    SY += e * p[0];
                }
                if (chroma) {
                    int64_t qU = (int64_t)(p[1] - U0) * (p[1] - U0), qV = (int64_t)(p[2] - V0) * (p[2] - V0);
                    if (N == 7) {
                        qU = qU > 65535 ? 65535 : qU;
                        qV = qV > 65535 ? 65535 : qV;
                    }
                    const int64_t G = 8 - ((qU * f.m_nUVNoiseRecip[0]) >> 15) - ((qV * f.m_nUVNoiseRecip[1]) >> 15);
                    // 2^30 past 30: a negative UV noise makes G exceed 8 without bound.
                    const int64_t cw = G >= 0 ? ((int64_t)1 << (G > 30 ? 30 : G)) : 0;
                    const int64_t diff = (cw - v) * f.m_nUVWCoef;
                    const int64_t q = v + (N == 7 ? (diff >> 4) : diff / 16);
                    Q += q;
                    SU += q * p[1];
                    SV += q * p[2];
                }
            }
    const int64_t cY = Shl(Y0, shift);
    if (!luma) {
        out[0] = (int32_t)cY;
    } else {
        const int64_t L = E == 0 ? cY : Div(Shl(SY, shift), E);
        out[0] = (int32_t)(L + (cY - L) * aY / 16);
    }
    if (n != 3) return true;
    const int64_t cU = Shl(U0 - 128, shift), cV = Shl(V0 - 128, shift);
    if (!chroma) {
        out[1] = (int32_t)cU;
        out[2] = (int32_t)cV;
        return true;
    }
    const int64_t Bu = Q == 0 ? cU : Div(Shl(SU - 128 * Q, shift), Q);
    const int64_t Bv = Q == 0 ? cV : Div(Shl(SV - 128 * Q, shift), Q);
    out[1] = (int32_t)(Bu + (cU - Bu) * aUV / 16);
    out[2] = (int32_t)(Bv + (cV - Bv) * aUV / 16);
    return true;
}

template <int N>
int32_t AccumulateLumaGhost(const CNLMDNSFilter7x7& f, const int32_t (*win)[N], const int32_t* weights, int32_t d,
                            int32_t s, int32_t m) {
    constexpr int c = N / 2;
    const int64_t centre = win[c][c];
    const int32_t a = LocalGain(f, Ramp(f.m_nAddBackYCoef, f.m_nGhostAddBack[0], m, f.m_nNoiseCoefThre));
    if (a > 15) return (int32_t)centre;
    int64_t E = 0, S = 0;
    for (int j = 0; j < N; ++j)
        for (int k = 0; k < N; ++k) {
            const int32_t v = weights[j * N + k];
            const int64_t e = s > 0 ? Shape(f.m_nDirCoef, v, j, k, c, d, s) : v;
            E += e;
            S += e * win[j][k];
        }
    const int64_t avg = E == 0 ? centre : S / E;
    const int64_t r = avg + (centre - avg) * a / 16;
    return (int32_t)(r < 0 ? 0 : (r > 255 ? 255 : r));
}

}  // namespace

bool CNLMDNSFilter7x7::AccumulateYUV7x7GhostN(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                              int32_t m, int32_t n, int32_t shift) const {
    return AccumulateN<7>(*this, m_nWindow7x7, weights, dir, strength, out, true, m, n, shift, "AccumulateYUV7x7GhostN");
}

bool CNLMDNSFilter7x7::AccumulateYUV7x7N(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                         int32_t n, int32_t shift) const {
    return AccumulateN<7>(*this, m_nWindow7x7, weights, dir, strength, out, false, 0, n, shift, "AccumulateYUV7x7N");
}

bool CNLMDNSFilter7x7::AccumulateYUV5x5GhostN(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                              int32_t m, int32_t n, int32_t shift) const {
    return AccumulateN<5>(*this, m_nWindow5x5, weights, dir, strength, out, true, m, n, shift, "AccumulateYUV5x5GhostN");
}

bool CNLMDNSFilter7x7::AccumulateYUV5x5N(const int32_t* weights, int32_t dir, int32_t strength, int32_t* out,
                                         int32_t n, int32_t shift) const {
    return AccumulateN<5>(*this, m_nWindow5x5, weights, dir, strength, out, false, 0, n, shift, "AccumulateYUV5x5N");
}

int32_t CNLMDNSFilter7x7::AccumulateY7x7Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t m) const {
    return AccumulateLumaGhost<7>(*this, m_nWindowY, weights, dir, strength, m);
}

int32_t CNLMDNSFilter7x7::AccumulateY5x5Ghost(const int32_t* weights, int32_t dir, int32_t strength, int32_t m) const {
    return AccumulateLumaGhost<5>(*this, m_nWindowY5x5, weights, dir, strength, m);
}
