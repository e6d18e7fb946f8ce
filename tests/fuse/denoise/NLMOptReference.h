// Naive reference of the row-parallel NLM filter for the tests: patch distances summed directly
// from the image (squared luma differences, mean of three by three truncating divisions for the
// 8-bit pixel forms, floor of the 3x3 sum / 9 for the cells), and the per-pixel and per-cell steps
// evaluated from their formulas position by position.
#pragma once

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "NLMY4UVReference.h"
#include "fuse/denoise/NLMDNSFilter7x7Opt.h"

namespace optref {

using nlmref::ClampI;
using nlmref::Mirror;

// Interleaved image for the reference: each pixel stores Y, U and V bytes in that order, row by
// row, and at() returns channel c of pixel (x, y).
struct Yuv {
    int w = 0, h = 0;
    std::vector<uint8_t> v;  // w * h * 3
    int at(int x, int y, int c) const { return v[((size_t)y * w + x) * 3 + c]; }
};

// Row lookup for patch reads: the mirrored row is clamped into 0..h-1, so the row index handed to
// at() stays in range. Columns use Mirror alone.
inline int RowMap(int r, int h) {
    return ClampI(Mirror(r, h), 0, h - 1);
}

// Patch distance of pixel (x, y) at offset (dx, dy): mean of three rows of horizontal means of
// three squared differences, each mean truncating.
inline int PixelDist(const Yuv& im, int x, int y, int dx, int dy) {
    // The three patch columns are clamped to the image edge, while the offset sample's column is
    // mirrored.
    int vert = 0;
    for (int a = -1; a <= 1; ++a) {
        const int r = y + a;
        int hsum = 0;
        for (int b = -1; b <= 1; ++b) {
            const int cx = ClampI(x + b, 0, im.w - 1);
            const int d = im.at(Mirror(cx + dx, im.w), RowMap(r + dy, im.h), 0) - im.at(cx, RowMap(r, im.h), 0);
            hsum += d * d;
        }
        // Each row's mean truncates before the vertical mean, so the result can fall below
        // floor(total / 9): row sums 2, 2, 5 give 0 + 0 + 1 = 1 and then 0, while 9 / 9 = 1.
        vert += hsum / 3;
    }
    return vert / 3;
}

// Takes 64-bit coordinates, because callers shift them, and narrows them to int for
// nlmref::Radial.
inline int64_t Radial(const CNLMDNSFilter7x7& f, int64_t x, int64_t y) {
    return nlmref::Radial(f, (int)x, (int)y);
}

// d is the chosen direction index 0 to 3 (0 and 2 diagonals, 1 vertical, 2 anti-diagonal, 3
// horizontal, matching the pairs built in Pixel and Cell), S its strength, m the smallest of the
// four sums and mu the floor of the mean of the two middle sums.
struct Decision {
    int d, S, m, mu;
};

// Direction decision from four sums with margin f.
inline Decision Decide(const int A[4], int state, int64_t f, bool smooth) {
    // The state byte is the previous result as Pixel packs it: direction in bits 6 and 7, strength
    // in bits 0 to 5. S never exceeds 32, so it fits in six bits.
    const int P = (state >> 6) & 3, Ps = state & 63;
    // On ties the later index wins: equal A[0] and A[1] give d01 = 1, and equal pair minima pick
    // the pair 2/3.
    int m01 = A[0] < A[1] ? A[0] : A[1], d01 = A[0] < A[1] ? 0 : 1;
    int m23 = A[2] < A[3] ? A[2] : A[3], d23 = A[2] < A[3] ? 2 : 3;
    Decision r{};
    r.m = m01 < m23 ? m01 : m23;
    r.d = m01 < m23 ? d01 : d23;
    const int M = std::max(std::max(A[0], A[1]), std::max(A[2], A[3]));
    // Sum minus the extremes, halved. For A = {10, 20, 30, 40}: m = 10, M = 40, mu = (100 - 10 -
    // 40) >> 1 = 25.
    r.mu = (A[0] + A[1] + A[2] + A[3] - r.m - M) >> 1;
    bool ok = f + r.m < M;
    // Hysteresis: a decision that fails the full margin still stands at half the margin when the
    // previous strength exceeds 3 and the new direction is not the other one of the pair 0/2 or
    // 1/3 relative to the previous one.
    if (!ok && Ps > 3 && (P ^ r.d) != 2 && r.m + f / 2 < M) {
        f /= 2;
        ok = true;
    }
    if (ok) {
        int n = 0;
        // The minimum never counts, and M always does once ok holds, so n is 1 to 3 and S is 24,
        // 28 or 32. With A = {10, 20, 30, 40} and f = 15, only 30 and 40 count, so S = 28.
        for (int i = 0; i < 4; ++i) n += f + r.m < A[i];
        r.S = 20 + 4 * n;
    } else {
        r.d = 0;
        r.S = 0;
    }
    // Smoothing only lowers S, moving it halfway toward the previous strength: Ps = 10 and S = 28
    // give 19.
    if (smooth && Ps < r.S) r.S = (Ps + r.S) >> 1;
    return r;
}

// One pixel of operations 0 to 2: returns the three accumulator additions and the state byte.
// L < 0: operations 0 and 2.
inline std::array<int, 4> Pixel(const CNLMDNSFilter7x7& f, const Yuv& im, int x, int y, int K, int shift, int state,
                                int L) {
    // Window radius: K = 7 spans offsets -3 to 3 in each axis.
    const int k = K / 2;
    const int Yc = im.at(x, y, 0), Uc = im.at(x, y, 1), Vc = im.at(x, y, 2);
    // Linear interpolation between noise table entries Yc >> 5 and the next one, in 32 steps. For
    // Yc = 100 this is (4 * T[4] + 28 * T[3]) >> 5.
    const int64_t G = ((int64_t)(Yc & 31) * f.m_nLumaNoiseTable[(Yc >> 5) + 1] +
                       (int64_t)(32 - (Yc & 31)) * f.m_nLumaNoiseTable[Yc >> 5]) >>
                      5;
    const int64_t g1 = (G * G + 64) >> 7;
    const int64_t gain = Radial(f, (int64_t)x << shift, (int64_t)y << shift);
    const int64_t g2 = (gain * gain + 64) >> 7;
    // Only operations other than 0 and 2 round this product.
    const int64_t e = (g1 * g2 + (L >= 0 ? 64 : 0)) >> 7;
    auto D = [&](int dx, int dy) { return PixelDist(im, x, y, dx, dy); };
    // Each directional sum averages the distances to the two opposite neighbours along one axis.
    const int A[4] = {(D(-1, -1) + D(1, 1)) >> 1, (D(0, -1) + D(0, 1)) >> 1, (D(-1, 1) + D(1, -1)) >> 1,
                      (D(-1, 0) + D(1, 0)) >> 1};
    int64_t h, lo, fm;
    if (L < 0) {
        h = (e * f.m_nMaxYNoise + 64) >> 7;
        // When h * m_nDirThreCoef is 7 or less the margin is forced to 1; otherwise it is that
        // product / 16, rounded.
        fm = h * f.m_nDirThreCoef <= 7 ? 1 : (h * f.m_nDirThreCoef + 8) >> 4;
        lo = h >> 2;
    } else {
        // Noise maximum interpolated from m_nMaxYNoise at L = m_nNoiseCoefThre to
        // m_nFusionMaxYNoise at L = 128. A threshold of 128 takes the first branch, which avoids
        // dividing by zero. Threshold 64, L = 96 and maxima 100 and 200 give 150.
        const int64_t nmax = f.m_nNoiseCoefThre == 128
                                 ? f.m_nMaxYNoise
                                 : f.m_nMaxYNoise + (int64_t)(f.m_nFusionMaxYNoise - f.m_nMaxYNoise) *
                                                        (L - f.m_nNoiseCoefThre) / (128 - f.m_nNoiseCoefThre);
        const int64_t v = ((nmax * e + 64) >> 7) * L + 64;
        h = v >> 7;
        lo = v >> 9;
        fm = std::max<int64_t>((h * f.m_nDirThreCoef + 8) >> 4, 1);
    }
    // Keeps lo, and so theta, at least 1 for the division by theta below.
    if (lo <= 0) {
        lo = 1;
        if (h <= 0) h = 1;
    }
    const Decision dec = Decide(A, state, fm, f.m_bDirSmoothEnable);
    // theta moves from the minimum toward mu by m_nAlpha / 128 of the gap. It truncates for
    // operations 0 and 2 and rounds otherwise.
    int64_t theta = L < 0 ? dec.m + (int64_t)f.m_nAlpha * (dec.mu - dec.m) / 128
                          : dec.m + (((int64_t)f.m_nAlpha * (dec.mu - dec.m) + 64) >> 7);
    theta = std::max(std::min(theta, h), lo);
    // Reciprocal of theta in Q15, so D * Rq >> 15 approximates D / theta.
    const int64_t Rq = 32768 / theta;
    int64_t sw = 0, sy = 0, sc = 0, su = 0, sv = 0;
    int64_t AB = f.m_nAddBackYCoef;
    // Local gain scales the add-back by 128 / e, with e clamped to 128..256, which keeps between
    // all and half of it.
    if (f.m_bAddBackLocalGainEnable) AB = AB * 128 / std::min<int64_t>(std::max<int64_t>(e, 128), 256);
    for (int dx = -k; dx <= k; ++dx)
        for (int dy = -k; dy <= k; ++dy) {
            int64_t w = 256;
            if (dx != 0 || dy != 0) {
                const int64_t q = ((int64_t)D(dx, dy) * Rq) >> 15;
                // The weight halves per unit of q: q = 0 gives 256, q = 3 gives 32, and q > 8
                // gives 0. The centre keeps 256.
                w = q <= 8 ? (1 << (8 - q)) : 0;
            }
            const int px = Mirror(x + dx, im.w), py = RowMap(y + dy, im.h);
            const int Y = im.at(px, py, 0), U = im.at(px, py, 1), V = im.at(px, py, 2);
            int64_t wl = w;
            if (dec.S > 0 && f.m_bDirWeightEnable) {
                int cls;
                switch (dec.d) {
                    case 0: cls = std::abs(dx - dy); break;
                    case 1: cls = std::abs(dx); break;
                    case 2: cls = std::abs(dx + dy); break;
                    default: cls = std::abs(dy); break;
                }
                // DirCoef is Q4 and indexed by the offset's distance class, capped at 2; the
                // scaled weight is capped at 256.
                const int64_t t = std::min<int64_t>((w * f.m_nDirCoef[std::min(cls, 2)]) >> 4, 256);
                // Blend by S / 32. For w = 128, coefficient 8 (t = 64) and S = 24: (128 * 8 + 24 *
                // 64) >> 5 = 80.
                wl = (w * (32 - dec.S) + dec.S * t) >> 5;
            }
            sw += wl;
            sy += wl * Y;
            const int64_t dU = U - Uc, dV = V - Vc;
            const int64_t X = 8 - ((dU * dU * f.m_nUVNoiseRecip[0]) >> 15) - ((dV * dV * f.m_nUVNoiseRecip[1]) >> 15);
            const int64_t cw = X >= 0 ? (1LL << std::min<int64_t>(X, 30)) : 0;  // 2^30 past 30
            // The chroma weight starts from the unmodified w, not wl, and moves toward the colour
            // weight cw by m_nUVWCoef / 16.
            const int64_t wc = w + ((f.m_nUVWCoef * (cw - w)) >> 4);
            sc += wc;
            su += wc * U;
            sv += wc * V;
        }
    const int64_t sc2 = 1LL << shift;
    // Outputs are scaled by 2^shift, with chroma centred on 0. A zero weight sum falls back to the
    // centre pixel.
    const int64_t Yf = sw ? sy * sc2 / sw : Yc * sc2;
    const int64_t Uf = sc ? (su - 128 * sc) * sc2 / sc : (Uc - 128) * sc2;
    const int64_t Vf = sc ? (sv - 128 * sc) * sc2 / sc : (Vc - 128) * sc2;
    // The add-back moves each output toward the scaled original by its coefficient / 16. The
    // fourth value is the next state byte.
    return {(int)(Yf + AB * (Yc * sc2 - Yf) / 16), (int)(Uf + f.m_nAddBackUVCoef * ((Uc - 128) * sc2 - Uf) / 16),
            (int)(Vf + f.m_nAddBackUVCoef * ((Vc - 128) * sc2 - Vf) / 16), (dec.d << 6) | dec.S};
}

// Reciprocal estimate from its definition through frexp.
inline double Recip(double x) {
    // Takes the top 8 fraction bits of the mantissa as a in 256..511 and rounds 2^18 / (a + 0.5).
    // For x = 1: a = 256, bb = 1021, r = 511, and the result is 511 / 512.
    int ex = 0;
    const double mant = std::frexp(x, &ex);  // x = mant * 2^ex, mant in [0.5, 1)
    const int E = ex - 1;
    const long fbits = std::lround((mant * 2 - 1) * 8388608.0);
    const long a = 256 + (fbits >> 15);
    const long bb = 524288 / (2 * a + 1);
    const long r = (bb + 1) / 2;
    return std::ldexp((double)r, -E - 9);
}

// One cell of operations 3 (b >= 0) and 4 (b < 0); returns the six unclamped values.
inline std::array<int, 6> Cell(const CNLMDNSFilter7x7& f, const y4uvref::Cells& c, int x, int y, int state, int b) {
    // A luma-only cell has no chroma: its U and V read as 0.
    auto cell = [&](int ox, int oy, int i) {
        // Channels 0 to 3 are luma and 4 and 5 are U and V. Columns mirror, and rows mirror and
        // then clamp.
        return i < c.dim ? c.at(Mirror(x + ox, c.w), ClampI(Mirror(y + oy, c.h), 0, c.h - 1), i) : 0;
    };
    const int sum = cell(0, 0, 0) + cell(0, 0, 1) + cell(0, 0, 2) + cell(0, 0, 3);
    // g and fr are the integer and 32nds parts of the four-sample luma mean / 32, which index the
    // noise table as in Pixel.
    const int g = sum >> 7, fr = (sum >> 2) & 31;
    const int64_t E = ((int64_t)fr * f.m_nLumaNoiseTable[g + 1] + (int64_t)(32 - fr) * f.m_nLumaNoiseTable[g]) >> 5;
    const int64_t K = (E * E + 64) >> 7;
    const int64_t Lr = Radial(f, 2 * x, 2 * y);
    const int64_t G = (Lr * Lr + 64) >> 7;
    const int64_t h = (K * G + (b >= 0 ? 64 : 0)) >> 7;
    auto D = [&](int ox, int oy) { return y4uvref::PatchDist(c, x, y, oy, ox, false); };
    const int A[4] = {(D(-1, -1) + D(1, 1)) >> 1, (D(0, -1) + D(0, 1)) >> 1, (D(-1, 1) + D(1, -1)) >> 1,
                      (D(-1, 0) + D(1, 0)) >> 1};
    int64_t hi, lo;
    if (b >= 0) {
        const int64_t N = f.m_nNoiseCoefThre == 128
                              ? f.m_nMaxYNoise
                              : f.m_nMaxYNoise + (int64_t)(f.m_nFusionMaxYNoise - f.m_nMaxYNoise) *
                                                     (b - f.m_nNoiseCoefThre) / (128 - f.m_nNoiseCoefThre);
        const int64_t X = (int64_t)b * ((h * N + 64) >> 7) + 64;
        hi = X >> 7;
        lo = X >> 9;
    } else {
        hi = (h * f.m_nMaxYNoise + 64) >> 7;
        lo = hi >> 2;
    }
    // The margin is taken before lo and hi are raised to 1, and it is floored at 1 in both
    // branches.
    const int64_t margin = std::max<int64_t>((hi * f.m_nDirThreCoef + 8) >> 4, 1);
    const Decision dec = Decide(A, state, margin, f.m_bDirSmoothEnable);
    if (lo <= 0) {
        lo = 1;
        if (hi <= 0) hi = 1;
    }
    int64_t t = b >= 0 ? dec.m + (((int64_t)(dec.mu - dec.m) * f.m_nAlpha + 64) >> 7)
                       : dec.m + (int64_t)(dec.mu - dec.m) * f.m_nAlpha / 128;
    t = std::max(std::min(t, hi), lo);
    const int64_t q = 32768 / t;
    int64_t ABy, ABuv;
    if (b >= 0) {
        ABy = y4uvref::LineRef(f.m_nAddBackYCoef, f.m_nGhostAddBack[0], b, f.m_nNoiseCoefThre);
        ABuv = y4uvref::LineRef(f.m_nAddBackUVCoef, f.m_nGhostAddBack[1], b, f.m_nNoiseCoefThre);
        if (f.m_bAddBackLocalGainEnable) ABy = ABy * 128 / std::min<int64_t>(std::max<int64_t>(h, 128), 256);
    } else {
        ABuv = f.m_nAddBackUVCoef;
        // Without b, the luma add-back is kept up to h = 128, scaled by 128 / h up to 255, and
        // halved beyond that.
        ABy = h <= 128 ? f.m_nAddBackYCoef : (h <= 255 ? (int64_t)f.m_nAddBackYCoef * 128 / h : f.m_nAddBackYCoef >> 1);
    }
    // The chroma sums start with the centre at weight 256, and the loop adds only the neighbours.
    // Tw starts empty and takes the centre in the loop.
    int64_t Ct = 256, SU = 256LL * cell(0, 0, 4), SV = 256LL * cell(0, 0, 5), Tw = 0, Sj[4] = {};
    for (int ox = -2; ox <= 2; ++ox)
        for (int oy = -2; oy <= 2; ++oy) {
            int64_t w = 256;
            if (ox != 0 || oy != 0) {
                const int64_t e = ((int64_t)D(ox, oy) * q) >> 15;
                w = e <= 8 ? (1 << (8 - e)) : 0;
                const int64_t du = std::abs(cell(ox, oy, 4) - cell(0, 0, 4)),
                              dv = std::abs(cell(ox, oy, 5) - cell(0, 0, 5));
                const int64_t z = ((du * du * (f.m_nUVNoiseRecip[0] & 0xFFFF)) >> 15) +
                                  ((dv * dv * (f.m_nUVNoiseRecip[1] & 0xFFFF)) >> 15);
                const int64_t cf = z <= 8 ? (1 << (8 - z)) : 0;
                // Moves w toward the colour weight cf by m_nUVWCoef / 16, flooring the whole
                // shifted sum.
                const int64_t cw = (16 * w + (cf - w) * f.m_nUVWCoef) >> 4;
                Ct += cw;
                SU += cw * cell(ox, oy, 4);
                SV += cw * cell(ox, oy, 5);
            }
            if (f.m_bDirWeightEnable && dec.S != 0) {
                int dist;
                switch (dec.d) {
                    case 0: dist = std::abs(ox - oy); break;
                    case 1: dist = std::abs(ox); break;
                    case 2: dist = std::abs(ox + oy); break;
                    default: dist = std::abs(oy); break;
                }
                // Directional damping is applied after the chroma weight, so it affects luma only.
                // With S = 32, distance 1 keeps w / 4 and distance 2 keeps nothing; the centre has
                // distance 0 and stays 256.
                if (dist == 1) w = (w * (32 - ((3 * dec.S) >> 2))) >> 5;
                if (dist >= 2) w = (w * (32 - dec.S)) >> 5;
            }
            Tw += w;
            for (int j = 0; j < 4; ++j) Sj[j] += w * cell(ox, oy, j);
        }
    std::array<int, 6> out{};
    for (int j = 0; j < 4; ++j) {
        // Tw is at least the centre's 256, so the reciprocal is defined. The float product
        // truncates toward zero.
        const int64_t Yf = (int64_t)((float)Sj[j] * (float)Recip((double)(float)Tw));
        out[j] = (int)(Yf + (cell(0, 0, j) - Yf) * ABy / 16);
    }
    const float rc = (float)Recip((double)(float)Ct);
    const int64_t Uf = (int64_t)(rc * (float)SU), Vf = (int64_t)(rc * (float)SV);
    out[4] = (int)(Uf + (cell(0, 0, 4) - Uf) * ABuv / 16);
    out[5] = (int)(Vf + (cell(0, 0, 5) - Vf) * ABuv / 16);
    return out;
}

}  // namespace optref
