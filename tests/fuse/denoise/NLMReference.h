// Naive per-pixel NLM reference for the tests: every patch distance is summed directly from the
// image with the border rule of the kernel under test, and the noise model, threshold, weights,
// direction shaping, add-backs, ghost ramp and output forms are evaluated from their formulas pixel
// by pixel, without window caches, slot buffers or ring buffers.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <vector>

#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace nlmref {

inline int Mirror(int j, int n) { return j < 0 ? -j : (j > n - 1 ? 2 * (n - 1) - j : j); }
inline int ClampI(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }
inline int64_t TruncDiv(int64_t a, int64_t b) { return b == 0 ? 0 : a / b; }
// Wide values held at the int32 range (the noise gains and bounds past it are stored held).
inline int32_t Hold32(__int128 v) { return (int32_t)std::max<__int128>(INT32_MIN, std::min<__int128>(INT32_MAX, v)); }
inline int64_t Hold64(__int128 v) { return (int64_t)std::max<__int128>(INT64_MIN, std::min<__int128>(INT64_MAX, v)); }

// A plane of interleaved signed samples, w x h x dim, packed.
struct Plane {
    int w = 0, h = 0, dim = 1;
    std::vector<int32_t> v;
    Plane() = default;
    Plane(int w_, int h_, int d_) : w(w_), h(h_), dim(d_), v((size_t)w_ * h_ * d_, 0) {}
    int32_t& at(int x, int y, int c) { return v[((size_t)y * w + x) * dim + c]; }
    int32_t at(int x, int y, int c) const { return v[((size_t)y * w + x) * dim + c]; }
};

enum class Border { Ring, Map };

// Squared difference of one compared pair: mean over the first n samples of (d^2 >> shift),
// limited to 65535 (for 8-bit planes use n = 1, shift = 0).
inline int64_t PairSquare(const Plane& p, int xa, int ya, int xb, int yb, int n, int shift) {
    int64_t s = 0;
    for (int t = 0; t < n; ++t) {
        const int64_t d = (int64_t)p.at(xb, yb, t) - p.at(xa, ya, t);
        s += (d * d) >> shift;
    }
    s /= n;
    return std::min<int64_t>(s, 65535);
}

// Patch distance of pixel (x, y) to window offset (dy, dx).
// Ring: patch rows y-1..y+1 are rows of their own (row -1 compares mirrored row 1 with the
// mirrors of -1 + dy); Map: patch rows beyond the image are replaced by the edge row.
// Patch columns beyond the row are the end column (counted again); compared columns mirrored.
inline int64_t PatchDistance(const Plane& p, int x, int y, int dy, int dx, int n, int shift, Border b) {
    int64_t sum = 0;
    for (int a = -1; a <= 1; ++a) {
        int cy, ny;
        if (b == Border::Ring) {
            // Images too low for the ring kernels (distances handed to map kernels only) stay
            // inside by a clamp after the reflection.
            cy = Mirror(y + a, p.h);
            ny = ClampI(Mirror(y + a + dy, p.h), 0, p.h - 1);
        } else {
            const int r = ClampI(y + a, 0, p.h - 1);
            cy = r;
            ny = ClampI(Mirror(r + dy, p.h), 0, p.h - 1);
        }
        for (int c = -1; c <= 1; ++c) {
            const int cx = ClampI(x + c, 0, p.w - 1);
            sum += PairSquare(p, cx, cy, Mirror(cx + dx, p.w), ny, n, shift);
        }
    }
    return sum / 9;
}

// All K distances of a pixel in window order.
inline std::vector<uint16_t> Distances(const Plane& p, int x, int y, int R, int n, int shift, Border b) {
    std::vector<uint16_t> d;
    for (int dy = -R; dy <= R; ++dy)
        for (int dx = -R; dx <= R; ++dx) d.push_back((uint16_t)PatchDistance(p, x, y, dy, dx, n, shift, b));
    return d;
}

// ---- noise model, threshold, weights -----------------------------------------------------------
inline int32_t Gain(const CNLMDNSFilter7x7& f, int luma) {
    luma = ClampI(luma, 0, 255);
    const int node = luma / 32, frac = luma % 32;
    const int64_t g = ((int64_t)f.m_nLumaNoiseTable[node] * (32 - frac) + (int64_t)f.m_nLumaNoiseTable[node + 1] * frac) >> 5;
    return (int32_t)((g * g + 64) >> 7);
}

// Far positions and steep slopes pass 64 bits: the bands are summed in 128 and the gain held.
inline int32_t Radial(const CNLMDNSFilter7x7& f, int x, int y) {
    typedef __int128 W;
    const W dx = (W)x - f.m_nCenterX, dy = (W)y - f.m_nCenterY;
    const W r2 = (dx * dx + dy * dy) >> (f.m_nR2Shift & 31);
    auto band = [](W len, W slope) { return (len * slope + 512) / 1024; };
    const W T0 = f.m_nRadiusT[0], T1 = f.m_nRadiusT[1];
    W G = 128;
    if (r2 < T0) return Hold32(G + band(r2, f.m_nRadiusGainSlope[0]));
    G += band(T0, f.m_nRadiusGainSlope[0]);
    if (r2 < T1) return Hold32(G + band(r2 - T0, f.m_nRadiusGainSlope[1]));
    return Hold32(G + band(T1 - T0, f.m_nRadiusGainSlope[1]) + band(r2 - T1, f.m_nRadiusGainSlope[2]));
}

struct Selection {
    int32_t h, dir, strength;
};

// Direction and strength from margins m, m2: the highest-numbered smallest distance wins ties;
// also returns the smallest distance and the mean of the two middle ones.
inline Selection Direction(const CNLMDNSFilter7x7& f, const int32_t D[4], int prior, int64_t m, int64_t m2,
                           int32_t* minOut, int32_t* midOut) {
    const int priorDir = prior >> 6, priorStr = prior & 63;
    int k = 0;
    int32_t mn = D[0];
    for (int i = 0; i < 4; ++i)
        if (D[i] <= mn) {
            mn = D[i];
            k = i;
        }
    int32_t s[4] = {D[0], D[1], D[2], D[3]};
    std::sort(s, s + 4);
    const int32_t mx = s[3];
    auto above = [&](int64_t lim) { return (int)std::count_if(D, D + 4, [&](int32_t v) { return v > lim; }); };
    Selection r{0, 0, 0};
    const int gap = std::abs(k - priorDir);
    if (mn + m < mx) {
        r.dir = k;
        r.strength = 20 + 4 * above(mn + m);
    } else if (priorStr > 3 && (gap <= 1 || gap == 3) && mn + m2 < mx) {
        r.dir = k;
        r.strength = 20 + 4 * above(mn + m2);
    }
    if (f.m_bDirSmoothEnable && priorStr < r.strength) r.strength = (priorStr + r.strength) / 2;
    *minOut = mn;
    *midOut = (s[1] + s[2]) >> 1;
    return r;
}

// A bound past 32 bits is held at the int32 range (its quarter already exceeds every distance);
// margins in 64 bits.
inline Selection Select(const CNLMDNSFilter7x7& f, const int32_t D[4], int prior, int32_t gain) {
    int32_t e = Hold32(((int64_t)f.m_nMaxYNoise * gain + 64) >> 7);
    const int64_t t = (int64_t)e * f.m_nDirThreCoef;
    const int64_t m = t > 7 ? (t + 8) / 16 : 1;
    const int64_t m2 = t > 7 ? m / 2 : 0;
    int32_t lo = e >> 2;
    if (lo <= 0) {
        lo = 1;
        e = std::max(e, 1);
    }
    int32_t mn, mid;
    Selection r = Direction(f, D, prior, m, m2, &mn, &mid);
    r.h = std::max(std::min(mn + (int32_t)TruncDiv((int64_t)f.m_nAlpha * (mid - mn), 128), e), lo);
    return r;
}

// Threshold selection of the kernels after fusion, at noise coefficient v.
inline Selection SelectFusion(const CNLMDNSFilter7x7& f, const int32_t D[4], int prior, int32_t gain, int v) {
    const int T = f.m_nNoiseCoefThre;
    const int64_t nc = T <= 127 ? f.m_nMaxYNoise + TruncDiv(((int64_t)f.m_nFusionMaxYNoise - f.m_nMaxYNoise) * (v - T), 128 - T)
                                : f.m_nFusionMaxYNoise;
    // e1 and u pass 64 bits with a saturated gain; the bounds are held at the int32 range.
    const __int128 e1 = ((__int128)nc * gain + 64) >> 7;
    const __int128 u = e1 * v + 64;
    int32_t E = Hold32(u >> 7), lo = Hold32(u >> 9);
    const int64_t m = std::max<int64_t>(((int64_t)E * f.m_nDirThreCoef + 8) >> 4, 1), m2 = m >> 1;
    if (lo <= 0) {
        lo = 1;
        E = std::max(E, 1);
    }
    int32_t mn, mid;
    Selection r = Direction(f, D, prior, m, m2, &mn, &mid);
    const int32_t h = mn + ((f.m_nAlpha * (mid - mn) + 64) >> 7);
    r.h = h > E ? E : std::max(h, lo);
    return r;
}

// Threshold of distances built from absolute differences: bounds and margins are the rounded
// square roots of the squared-domain ones: the single-precision root plus a half within the int32
// range, beyond it the integer r nearest the root, found by bisection: (2r - 1)^2 < 4v < (2r + 1)^2.
inline int64_t RootOf(int64_t v) {
    if (v <= 0) return 0;
    if (v <= INT32_MAX) return (int32_t)((double)std::sqrt((float)v) + 0.5);
    int64_t lo = 0, hi = (int64_t)1 << 32;  // (2 lo - 1)^2 < 4v <= (2 hi - 1)^2
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        ((__int128)(2 * mid - 1) * (2 * mid - 1) < (__int128)4 * v ? lo : hi) = mid;
    }
    return lo;
}

// e exact in 64 bits (at most 2^55); e x coefficient in 128, its margin held at the int64 range.
inline Selection SelectSqrt(const CNLMDNSFilter7x7& f, const int32_t D[4], int prior, int32_t gain) {
    const int64_t e = ((int64_t)f.m_nMaxYNoise * gain + 64) >> 7;
    const __int128 t = (__int128)e * f.m_nDirThreCoef;
    const int64_t M = RootOf(t > 7 ? Hold64((t + 8) / 16) : 1);
    int32_t E = (int32_t)RootOf(e), lo = E / 4;
    if (lo <= 0) {
        lo = 1;
        E = std::max(E, 1);
    }
    int32_t mn, mid;
    Selection r = Direction(f, D, prior, M, M / 2, &mn, &mid);
    r.h = std::max(std::min(mn + (int32_t)TruncDiv((int64_t)f.m_nAlpha * (mid - mn), 128), E), lo);
    return r;
}

// Threshold of the alpha form: no direction, a lower bound of half the upper one.
inline int32_t SelectAlpha(const CNLMDNSFilter7x7& f, const int32_t D[4], int32_t gain) {
    const int64_t e = ((int64_t)f.m_nMaxYNoise * gain + 64) >> 7;
    int32_t E = (int32_t)RootOf(e), lo = E / 2;
    if (lo <= 0) E = lo = 1;
    int32_t s[4] = {D[0], D[1], D[2], D[3]};
    std::sort(s, s + 4);
    const int32_t mid = (s[1] + s[2]) >> 1;
    const int32_t h = s[0] + (int32_t)(((int64_t)(mid - s[0]) * f.m_nAlpha) >> 7);
    return h > E ? E : std::max(h, lo);
}

// The weight forms: squared distances in units of h (2^(8 - k), 3x3 windows 2^(7 - k) with the
// centre fixed at 128), absolute differences with the squared ratio in sixteenths, absolute
// differences with the plain ratio.
enum class WeightForm { Squared, AbsSquaredRatio, AbsRatio };

inline int32_t Halvings(int32_t top, int64_t units) {
    int32_t wt = top;
    for (int64_t u = 0; u < units && wt > 0; ++u) wt /= 2;
    return wt;
}

// Gain (with the radial factor when radius is set), threshold and weights 2^(8 - k).
inline Selection Weights(CNLMDNSFilter7x7& f, const std::vector<uint16_t>& d, int prior, int luma, bool radius,
                         int x, int y, std::vector<int32_t>& w, int32_t* gainOut, int fusionV = -1,
                         WeightForm form = WeightForm::Squared) {
    const int S = d.size() == 49 ? 7 : (d.size() == 25 ? 5 : 3), c = S / 2;
    int32_t gain = Gain(f, luma);
    if (radius) {
        const int64_t G = Radial(f, x, y);
        // The fusion and 3x3 forms round the product, the others truncate it.
        const bool rounded = fusionV >= 0 || S == 3;
        gain = Hold32(((__int128)gain * ((G * G + 64) >> 7) + (rounded ? 64 : 0)) >> 7);
    }
    auto at = [&](int dy, int dx) { return (int32_t)d[(c + dy) * S + c + dx]; };
    const int32_t D[4] = {(at(-1, -1) + at(1, 1)) >> 1, (at(-1, 0) + at(1, 0)) >> 1, (at(-1, 1) + at(1, -1)) >> 1,
                          (at(0, -1) + at(0, 1)) >> 1};
    w.assign(d.size(), 0);
    *gainOut = gain;
    if (form == WeightForm::AbsRatio) {
        const int64_t q = 16384 / SelectAlpha(f, D, gain);
        // Whole units of h with a bias of 512 / 16384 of a unit.
        for (size_t i = 0; i < d.size(); ++i) w[i] = Halvings(256, ((int64_t)d[i] * q + 512) / 16384);
        return Selection{0, 0, 0};
    }
    if (form == WeightForm::AbsSquaredRatio) {
        const Selection s = SelectSqrt(f, D, prior, gain);
        const int64_t q = 16384 / s.h;
        for (size_t i = 0; i < d.size(); ++i) {
            const int64_t sixteenths = ((int64_t)d[i] * q + 512) / 1024;
            w[i] = Halvings(256, (sixteenths * sixteenths + 128) / 256);
        }
        return s;
    }
    const Selection s = fusionV >= 0 ? SelectFusion(f, D, prior, gain, fusionV) : Select(f, D, prior, gain);
    const int64_t q = 32768 / s.h;
    for (size_t i = 0; i < d.size(); ++i) {
        const int64_t units = ((int64_t)d[i] * q) / 32768;
        w[i] = S == 3 ? Halvings(128, units) : Halvings(256, units);
    }
    if (S == 3) w[4] = 128;
    return s;
}

// ---- accumulation ------------------------------------------------------------------------------
inline int32_t Ramp(int32_t A, int32_t G, int32_t v, int32_t T) {
    return T > 127 ? A : (int32_t)TruncDiv((int64_t)G * (v - T) + (int64_t)A * (128 - v), 128 - T);
}

inline int32_t Shaped(const CNLMDNSFilter7x7& f, int32_t w, int dy, int dx, int dir, int s) {
    if (s <= 0) return w;
    int L;
    switch (dir) {
        case 0: L = std::abs(dy - dx); break;
        case 1: L = std::abs(dx); break;
        case 2: L = std::abs(dy + dx); break;
        default: L = std::abs(dy); break;
    }
    const int32_t coef = f.m_nDirCoef[std::min(L, 2)];
    const int32_t t = std::min<int32_t>((int32_t)TruncDiv((int64_t)w * coef, 16), 256);
    return (int32_t)(((int64_t)w * (32 - s) + (int64_t)t * s) >> 5);
}

// Window values: K cells of up to six channels, window order.
using Cells = std::vector<std::array<int32_t, 6>>;

// Channel-layout accumulation of the 16-bit kernels (roles from n), with optional ghost ramp.
inline std::vector<int32_t> AccumulateLayout(const CNLMDNSFilter7x7& f, const Cells& cell, const std::vector<int32_t>& w,
                                             int dir, int s, int n, int shift, bool ghost, int v, int32_t gain) {
    const int K = (int)cell.size(), S = K == 49 ? 7 : 5, c = S / 2, ci = K / 2;
    int32_t AY = f.m_nAddBackYCoef, AUV = f.m_nAddBackUVCoef, AH = f.m_nAddBackHCoef;
    if (ghost) {
        AY = Ramp(AY, f.m_nGhostAddBack[0], v, f.m_nNoiseCoefThre);
        AUV = Ramp(AUV, f.m_nGhostAddBack[1], v, f.m_nNoiseCoefThre);
        AH = Ramp(AH, f.m_nGhostAddBack[2], v, f.m_nNoiseCoefThre);
    }
    if (f.m_bAddBackLocalGainEnable) {
        const int32_t g = ClampI(gain, 128, 256);
        AY = (int32_t)TruncDiv((int64_t)AY * 128, g);
        AH = (int32_t)TruncDiv((int64_t)AH * 128, g);
    }
    std::vector<int32_t> out(n);
    const bool chroma = n == 3 || n == 6;
    for (int t = 0; t < n; ++t) {
        const int32_t cv = cell[ci][t];
        const bool isC = chroma && (t == 1 || t == 2);
        const bool isH = !isC && t > 0 && (n == 4 || t >= 3);
        const bool isL = t == 0;
        if (!isC && !isH && !isL) {
            out[t] = cv;
            continue;
        }
        if (AY == 16 && AH == 16 && (!isC || AUV > 15)) {
            out[t] = cv;
            continue;
        }
        int64_t sw = 0, sv = 0;
        for (int i = 0; i < K; ++i) {
            const int dy = i / S - c, dx = i % S - c;
            int64_t wt;
            if (isC) {
                auto sq = [&](int ch) {
                    const int64_t d = (int64_t)cell[i][ch] - cell[ci][ch];
                    return std::min<int64_t>((d * d) >> shift, 65535);
                };
                const int64_t E = 8 - (sq(1) * f.m_nUVNoiseRecip[0] >> 15) - (sq(2) * f.m_nUVNoiseRecip[1] >> 15);
                const int64_t F = E < 0 ? 0 : (int64_t)1 << E;
                wt = f.m_nUVWCoef > 0 ? (F * f.m_nUVWCoef + (int64_t)w[i] * (16 - f.m_nUVWCoef)) >> 4 : w[i];
            } else {
                wt = Shaped(f, w[i], dy, dx, dir, s);
            }
            sw += wt;
            sv += wt * cell[i][t];
        }
        const int64_t mean = sw == 0 ? cv : sv / sw;
        const int32_t A = isL ? AY : (isC ? AUV : AH);
        const int64_t val = mean + TruncDiv(A * (cv - mean), 16);
        const int32_t mY = f.m_nMaxY;
        out[t] = isL ? (int32_t)std::min<int64_t>(std::max<int64_t>(val, 0), mY)
                     : (int32_t)std::min<int64_t>(std::max<int64_t>(val, -mY), mY);
    }
    return out;
}

// 8-bit luma accumulation (0..255) with the ramped add-back a.
inline int32_t AccumulateLuma(const CNLMDNSFilter7x7& f, const Cells& cell, const std::vector<int32_t>& w, int dir,
                              int s, int32_t a) {
    const int c0 = cell[24][0];
    if (a > 15) return ClampI(c0, 0, 255);
    int64_t sw = 0, sv = 0;
    for (int i = 0; i < 49; ++i) {
        const int32_t h = Shaped(f, w[i], i / 7 - 3, i % 7 - 3, dir, s);
        sw += h;
        sv += (int64_t)h * cell[i][0];
    }
    const int64_t mean = sw == 0 ? c0 : sv / sw;
    return ClampI((int)(mean + TruncDiv(a * (c0 - mean), 16)), 0, 255);
}

// 8-bit YUV accumulation (outputs scaled by 2^shift, chroma centred); floorRule: the 7x7 chroma rounding.
inline std::vector<int32_t> AccumulateYUV8(const CNLMDNSFilter7x7& f, const Cells& cell, const std::vector<int32_t>& w,
                                           int dir, int s, int shift, bool useFlag, bool floorRule, bool ghost,
                                           int v, int32_t gain) {
    const int K = (int)cell.size(), S = K == 49 ? 7 : 5, c = S / 2, ci = K / 2;
    int32_t AY = f.m_nAddBackYCoef, AUV = f.m_nAddBackUVCoef;
    if (ghost) {
        AY = Ramp(AY, f.m_nGhostAddBack[0], v, f.m_nNoiseCoefThre);
        AUV = Ramp(AUV, f.m_nGhostAddBack[1], v, f.m_nNoiseCoefThre);
    }
    if (f.m_bAddBackLocalGainEnable) AY = (int32_t)TruncDiv((int64_t)AY * 128, ClampI(gain, 128, 256));
    const int64_t scale = (int64_t)1 << shift;
    std::vector<int32_t> out(3);
    const int64_t cY = cell[ci][0] * scale;
    if (AY == 16) {
        out[0] = (int32_t)cY;
    } else {
        int64_t sw = 0, sv = 0;
        for (int i = 0; i < K; ++i) {
            const int32_t h = (useFlag && f.m_bDirWeightEnable == 0) ? w[i] : Shaped(f, w[i], i / S - c, i % S - c, dir, s);
            sw += h;
            sv += (int64_t)h * cell[i][0];
        }
        const int64_t mean = sw == 0 ? cY : (sv * scale) / sw;
        out[0] = (int32_t)(mean + TruncDiv(AY * (cY - mean), 16));
    }
    for (int ch = 1; ch <= 2; ++ch) {
        const int64_t cc = (int64_t)(cell[ci][ch] - 128) * scale;
        if (AUV > 15) {
            out[ch] = (int32_t)cc;
            continue;
        }
        int64_t sw = 0, sv = 0;
        for (int i = 0; i < K; ++i) {
            const int64_t dU = cell[i][1] - cell[ci][1], dV = cell[i][2] - cell[ci][2];
            const int64_t E = 8 - (dU * dU * f.m_nUVNoiseRecip[0] >> 15) - (dV * dV * f.m_nUVNoiseRecip[1] >> 15);
            const int64_t F = E < 0 ? 0 : (int64_t)1 << E;
            const int64_t diff = (F - w[i]) * f.m_nUVWCoef;
            const int64_t wc = w[i] + (floorRule ? (diff >> 4) : diff / 16);
            sw += wc;
            sv += wc * (cell[i][ch] - 128);
        }
        const int64_t mean = sw == 0 ? cc : (sv * scale) / sw;
        out[ch] = (int32_t)(mean + TruncDiv(AUV * (cc - mean), 16));
    }
    return out;
}

// Window cells of pixel (x, y) read directly from planes (mirrored rows and columns).
inline Cells Window(const Plane& p, const Plane* hp, int x, int y, int R) {
    Cells cells;
    for (int dy = -R; dy <= R; ++dy)
        for (int dx = -R; dx <= R; ++dx) {
            std::array<int32_t, 6> cell{};
            const int xx = Mirror(x + dx, p.w), yy = Mirror(y + dy, p.h);
            for (int t = 0; t < p.dim; ++t) cell[t] = p.at(xx, yy, t);
            if (hp != nullptr)
                for (int t = 0; t < 3; ++t) cell[p.dim + t] = hp->at(xx, yy, t);
            cells.push_back(cell);
        }
    return cells;
}

inline uint8_t BlockByte(int64_t s) { return s < 0 ? 0 : (uint8_t)std::min<int64_t>((s + 1) / 2, 255); }


// ---- whole pixels and kernels -------------------------------------------------------------------
struct PixelOut {
    std::vector<int32_t> v;
    int dir = 0, strength = 0;
};

// One pixel of a 16-bit kernel: weights from the given distances (radius variant when the filter's
// enable is exactly 1, at coordinates xc, yc), then the channel-layout accumulation of n channels.
inline PixelOut Pixel16(CNLMDNSFilter7x7& f, const Cells& cells, const std::vector<uint16_t>& d, int prior, int luma,
                        int xc, int yc, int n, int shift, int fusionV = -1) {
    std::vector<int32_t> w;
    int32_t gain;
    const Selection s = Weights(f, d, prior, luma, f.m_bRadiusGainEnable == 1, xc, yc, w, &gain, fusionV);
    PixelOut o;
    o.v = AccumulateLayout(f, cells, w, s.dir, s.strength, n, shift, fusionV >= 0, fusionV, gain);
    o.dir = s.dir;
    o.strength = s.strength;
    return o;
}

inline int LumaOf(int32_t v, int shift) { return ClampI(v >> shift, 0, 255); }

// Distances of a whole plane, K per pixel, packed row-major.
using DistImage = std::vector<std::vector<uint16_t>>;
inline DistImage AllDistances(const Plane& p, int R, int n, int shift, Border b) {
    DistImage d;
    for (int y = 0; y < p.h; ++y)
        for (int x = 0; x < p.w; ++x) d.push_back(Distances(p, x, y, R, n, shift, b));
    return d;
}

// Every channel from the shaped luma weights with the ramped luma add-back, unclamped.
inline std::vector<int32_t> AccumulateAllLuma(const CNLMDNSFilter7x7& f, const Cells& cell, const std::vector<int32_t>& w,
                                              int dir, int s, int n, int v, int32_t gain) {
    int64_t a = Ramp(f.m_nAddBackYCoef, f.m_nGhostAddBack[0], v, f.m_nNoiseCoefThre);
    if (f.m_bAddBackLocalGainEnable) a = TruncDiv(a * 128, ClampI(gain, 128, 256));
    std::vector<int32_t> out(n);
    for (int t = 0; t < n; ++t) {
        int64_t sw = 0, sv = 0;
        for (int i = 0; i < 49; ++i) {
            const int32_t h = Shaped(f, w[i], i / 7 - 3, i % 7 - 3, dir, s);
            sw += h;
            sv += (int64_t)h * cell[i][t];
        }
        const int64_t c = cell[24][t];
        const int64_t mean = sw == 0 ? c : sv / sw;
        out[t] = (int32_t)(mean + TruncDiv(a * (c - mean), 16));
    }
    return out;
}

// In-place 16-bit kernel (window radius R): returns the filtered plane and updates the direction map. With a noise
// map the weights and add-backs follow the fusion rules (lumaAddBack: one luma add-back for all).
inline Plane RefYUV16Map(CNLMDNSFilter7x7& f, const Plane& img, const DistImage& dist, std::vector<uint8_t>& dirMap,
                         int shift, const std::vector<uint8_t>* noise = nullptr, bool lumaAddBack = false, int R = 3) {
    Plane out = img;
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            const size_t i = (size_t)y * img.w + x;
            const int v = noise ? (int)(*noise)[i] : -1;
            PixelOut o;
            if (lumaAddBack) {
                std::vector<int32_t> w;
                int32_t gain;
                const Selection sl = Weights(f, dist[i], dirMap[i], LumaOf(img.at(x, y, 0), shift),
                                             f.m_bRadiusGainEnable == 1, x << shift, y << shift, w, &gain, v);
                o.v = AccumulateAllLuma(f, Window(img, nullptr, x, y, 3), w, sl.dir, sl.strength, img.dim, v, gain);
                o.dir = sl.dir;
                o.strength = sl.strength;
            } else {
                o = Pixel16(f, Window(img, nullptr, x, y, R), dist[i], dirMap[i], LumaOf(img.at(x, y, 0), shift),
                            x << shift, y << shift, img.dim, shift, v);
            }
            for (int t = 0; t < img.dim; ++t) out.at(x, y, t) = (int16_t)o.v[t];
            dirMap[i] = (uint8_t)(o.strength | (o.dir << 6));
        }
    return out;
}

// 8-bit Y, U, V kernels with a (2R + 1)^2 window adding into a 16-bit remainder: src holds Y, U,
// V (0..255, chroma around 128), rem the remainder; returns rem plus the filtered values (16-bit
// wrap) and updates the direction map. With a noise map the weights follow the fusion rules; with
// ghost the add-backs ramp with the noise coefficient. weightsOut, when given, receives every
// pixel's window weights in row-major pixel order.
// mapRows: rows of the direction and noise maps (their row y is min(y, mapRows - 1): rows below a
// shorter map read, and rewrite, its last row); 0 for maps of the image's height.
inline Plane RefYUV8RemainderR(CNLMDNSFilter7x7& f, const Plane& src, const Plane& rem, std::vector<uint8_t>& dirMap,
                               int shift, int R, const std::vector<uint8_t>* noise, bool ghost,
                               std::vector<std::vector<int32_t>>* weightsOut = nullptr, int mapRows = 0) {
    Plane out = rem;
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            const size_t i = (size_t)(mapRows > 0 ? std::min(y, mapRows - 1) : y) * src.w + x;
            const int v = noise ? (int)(*noise)[i] : -1;
            std::vector<int32_t> w;
            int32_t gain;
            const Selection sl = Weights(f, Distances(src, x, y, R, 1, 0, Border::Ring), dirMap[i], src.at(x, y, 0),
                                         f.m_bRadiusGainEnable == 1, x << shift, y << shift, w, &gain, v);
            if (weightsOut != nullptr) weightsOut->push_back(w);
            const std::vector<int32_t> r = AccumulateYUV8(f, Window(src, nullptr, x, y, R), w, sl.dir, sl.strength,
                                                          shift, !ghost, R == 3, ghost, v, gain);
            for (int t = 0; t < 3; ++t) out.at(x, y, t) = (int16_t)(uint16_t)(rem.at(x, y, t) + r[t]);
            dirMap[i] = (uint8_t)(sl.strength | (sl.dir << 6));
        }
    return out;
}

inline Plane RefYUV8Remainder(CNLMDNSFilter7x7& f, const Plane& src, const Plane& rem, std::vector<uint8_t>& dirMap,
                              int shift, const std::vector<uint8_t>* noise = nullptr) {
    return RefYUV8RemainderR(f, src, rem, dirMap, shift, 3, noise, false);
}

// Luma-only ghost accumulation of the 8-bit multi-frame kernels on a K-cell window: the add-back
// runs from the plain value at T to the ghost value at 128 (0 when T is 128); above 15 the centre
// is kept; weights summing to 0 keep the centre; result limited to 0..255.
inline int32_t AccumulateLumaGhost8(const CNLMDNSFilter7x7& f, const Cells& cell, const std::vector<int32_t>& w, int dir,
                                    int s, int v, int32_t gain) {
    const int K = (int)cell.size(), S = K == 49 ? 7 : 5, c = S / 2;
    const int64_t T = f.m_nNoiseCoefThre;
    int64_t a = TruncDiv((int64_t)f.m_nGhostAddBack[0] * (v - T) + (int64_t)f.m_nAddBackYCoef * (128 - v), 128 - T);
    if (f.m_bAddBackLocalGainEnable) a = TruncDiv(a * 128, ClampI(gain, 128, 256));
    const int64_t c0 = cell[K / 2][0];
    if (a > 15) return (int32_t)c0;
    int64_t sw = 0, sv = 0;
    for (int i = 0; i < K; ++i) {
        const int32_t h = Shaped(f, w[i], i / S - c, i % S - c, dir, s);
        sw += h;
        sv += (int64_t)h * cell[i][0];
    }
    const int64_t mean = sw == 0 ? c0 : sv / sw;
    return ClampI((int)(mean + TruncDiv(a * (c0 - mean), 16)), 0, 255);
}

// 8-bit luma multi-frame kernels: src one channel (0..255), rem the 16-bit remainder; returns rem
// plus (filtered luma << shift) with 16-bit wrap and updates the direction map.
inline Plane RefY8Ghost(CNLMDNSFilter7x7& f, const Plane& src, const Plane& rem, std::vector<uint8_t>& dirMap, int shift,
                        int R, const std::vector<uint8_t>& noise, int mapRows = 0) {
    Plane out = rem;
    for (int y = 0; y < src.h; ++y)
        for (int x = 0; x < src.w; ++x) {
            const size_t i = (size_t)(mapRows > 0 ? std::min(y, mapRows - 1) : y) * src.w + x;
            std::vector<int32_t> w;
            int32_t gain;
            const Selection sl = Weights(f, Distances(src, x, y, R, 1, 0, Border::Ring), dirMap[i], src.at(x, y, 0),
                                         f.m_bRadiusGainEnable == 1, x << shift, y << shift, w, &gain, noise[i]);
            const int32_t r = AccumulateLumaGhost8(f, Window(src, nullptr, x, y, R), w, sl.dir, sl.strength, noise[i], gain);
            out.at(x, y, 0) = (int16_t)(uint16_t)(rem.at(x, y, 0) + r * (1 << shift));
            dirMap[i] = (uint8_t)(sl.strength | (sl.dir << 6));
        }
    return out;
}

// Kernels with an H plane and a 2x2 block output: Y plane 2w x 2h and, for dim 3, a w x h plane of
// U, V pairs. roundRule: the rounding chroma byte rule, else the truncating one. yh: the luma-only
// YH accumulation (channels L, H0..H2).
struct BlockOut {
    std::vector<uint8_t> y, uv;
};
inline BlockOut RefBlockKernel(CNLMDNSFilter7x7& f, const Plane& main, const Plane& h, const DistImage& dist,
                               const std::vector<uint8_t>& dirMap, int R, bool roundRule, bool writeDir,
                               std::vector<uint8_t>* dirOut, const std::vector<uint8_t>* noise = nullptr) {
    BlockOut b;
    const int w = main.w, hh = main.h, dim = main.dim;
    b.y.assign((size_t)4 * w * hh, 0);
    b.uv.assign((size_t)2 * w * hh, 0);
    for (int y = 0; y < hh; ++y)
        for (int x = 0; x < w; ++x) {
            const size_t i = (size_t)y * w + x;
            const PixelOut o = Pixel16(f, Window(main, &h, x, y, R), dist[i], dirMap[i], LumaOf(main.at(x, y, 0), 1),
                                       2 * x, 2 * y, dim + 3, 1, noise ? (int)(*noise)[i] : -1);
            const int64_t L = o.v[0], H0 = o.v[dim], H1 = o.v[dim + 1], H2 = o.v[dim + 2];
            b.y[(size_t)(2 * y) * 2 * w + 2 * x] = BlockByte(L + H0 + H1 + H2);
            b.y[(size_t)(2 * y) * 2 * w + 2 * x + 1] = BlockByte(L + H0 - H1 - H2);
            b.y[(size_t)(2 * y + 1) * 2 * w + 2 * x] = BlockByte(L - H0 + H1 - H2);
            b.y[(size_t)(2 * y + 1) * 2 * w + 2 * x + 1] = BlockByte(L - H0 - H1 + H2);
            if (dim > 1)
                for (int c = 0; c < 2; ++c) {
                    const int32_t v = o.v[1 + c];
                    const int byte = roundRule ? (v < -256 ? 0 : std::min((v + 257) >> 1, 255))
                                               : ClampI(v / 2 + 128, 0, 255);
                    b.uv[i * 2 + c] = (uint8_t)byte;
                }
            if (writeDir && dirOut != nullptr && (f.m_bRadiusGainEnable == 1 || noise != nullptr))
                (*dirOut)[i] = (uint8_t)(o.strength | (o.dir << 6));
        }
    return b;
}

// Distances of the Y (U, V) and H kernels: L alone, or the larger of L and (hc * H + 8) >> 4.
inline DistImage DistancesYH(const Plane& main, const Plane& h, int hc, int R) {
    DistImage dl = AllDistances(main, R, 1, 1, Border::Ring);
    if (hc > 0) {
        const DistImage dh = AllDistances(h, R, 3, 1, Border::Ring);
        for (size_t i = 0; i < dl.size(); ++i)
            for (size_t k = 0; k < dl[i].size(); ++k) {
                const int64_t v = ((int64_t)hc * dh[i][k] + 8) >> 4;
                dl[i][k] = (uint16_t)(v > 65535 ? 65535 : std::max<int64_t>(v, dl[i][k]));
            }
    }
    return dl;
}

// In-place 8-bit luma map kernel (with a noise map: weights after fusion).
inline std::vector<uint8_t> RefYMap(CNLMDNSFilter7x7& f, const Plane& img, const DistImage& dist,
                                    const std::vector<uint8_t>& dirMap, const std::vector<uint8_t>* noise = nullptr) {
    std::vector<uint8_t> out((size_t)img.w * img.h);
    for (int y = 0; y < img.h; ++y)
        for (int x = 0; x < img.w; ++x) {
            const size_t i = (size_t)y * img.w + x;
            std::vector<int32_t> w;
            int32_t gain;
            const Selection s = Weights(f, dist[i], dirMap[i], img.at(x, y, 0), f.m_bRadiusGainEnable == 1, x, y, w, &gain,
                                        noise ? (int)(*noise)[i] : -1);
            int32_t a = f.m_nAddBackYCoef;
            if (f.m_bAddBackLocalGainEnable) a = (int32_t)TruncDiv((int64_t)a * 128, ClampI(gain, 128, 256));
            out[i] = (uint8_t)AccumulateLuma(f, Window(img, nullptr, x, y, 3), w, s.dir, s.strength, a);
        }
    return out;
}

}  // namespace nlmref
