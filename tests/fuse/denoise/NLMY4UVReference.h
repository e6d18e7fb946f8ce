// Naive reference of the Y4UV cell kernels for the tests: every patch distance is summed directly
// from the cells (reflected rows and columns, patch columns clamped at the row ends), the weights
// come from the per-pixel reference of NLMReference.h (every weight form written out there), and the cell filters are evaluated from
// their formulas with an explicit window, without gather slots, slot buffers or sliding windows.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "NLMReference.h"
#include "fuse/core/ImageClasses.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"

namespace y4uvref {

using nlmref::ClampI;
using nlmref::Mirror;

// A grid of w x h cells with dim interleaved bytes each. PutCell writes bytes 0..3 as the cell's
// 2x2 luma block (top row, then bottom row) and bytes 4 and 5 as its U and V.
struct Cells {
    int w = 0, h = 0, dim = 6;
    std::vector<uint8_t> v;
    Cells() = default;
    Cells(int w_, int h_, int d_) : w(w_), h(h_), dim(d_), v((size_t)w_ * h_ * d_, 0) {}
    // The index is ((y * w + x) * dim + c). The non-const overload returns a writable byte; the
    // const overload returns it widened to int.
    uint8_t& at(int x, int y, int c) { return v[((size_t)y * w + x) * dim + c]; }
    int at(int x, int y, int c) const { return v[((size_t)y * w + x) * dim + c]; }
};

using Window = std::vector<std::array<int32_t, 6>>;  // n*n cells, window order

// Luma distance of two cells: squared (or absolute) differences of the four luma bytes, >> 2.
inline int CellPair(const Cells& c, int xa, int ya, int xb, int yb, bool absDiff) {
    int s = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = c.at(xb, yb, i) - c.at(xa, ya, i);
        s += absDiff ? std::abs(d) : d * d;
    }
    // For example, four luma differences of 2 give 4 * 4 = 16, and 16 >> 2 = 4.
    return s >> 2;
}

// Patch distance of cell (x, y) at offset (dy, dx): the mean (floor) over the 3x3 patch, patch
// rows y-1..y+1 being rows of their own whose compared rows are reflected from the unreflected
// index, patch columns clamped at the row ends, compared columns reflected.
inline int PatchDist(const Cells& c, int x, int y, int dy, int dx, bool absDiff) {
    int sum = 0;
    for (int a = -1; a <= 1; ++a) {
        const int cy = Mirror(y + a, c.h), ny = Mirror(y + a + dy, c.h);
        for (int b = -1; b <= 1; ++b) {
            // The patch column is clamped rather than mirrored, so at x = 0 patch column -1
            // repeats column 0. Only the compared column cx + dx is reflected.
            const int cx = ClampI(x + b, 0, c.w - 1);
            sum += CellPair(c, cx, cy, Mirror(cx + dx, c.w), ny, absDiff);
        }
    }
    // The sum is non-negative, so this is a floor division by 9.
    return sum / 9;
}

// (2R+1)^2 distances in the same order as WindowOf. The largest possible distance, 65025 (four
// differences of 255, squared and shifted), still fits in uint16.
inline std::vector<uint16_t> PatchDists(const Cells& c, int x, int y, int R, bool absDiff) {
    std::vector<uint16_t> d;
    for (int dy = -R; dy <= R; ++dy)
        for (int dx = -R; dx <= R; ++dx) d.push_back((uint16_t)PatchDist(c, x, y, dy, dx, absDiff));
    return d;
}

// Both axes are mirrored here, unlike PatchDist's clamped patch columns. Slots past c.dim stay 0,
// so a dim-4 window has zero chroma.
inline Window WindowOf(const Cells& c, int x, int y, int R) {
    Window win;
    for (int dy = -R; dy <= R; ++dy)
        for (int dx = -R; dx <= R; ++dx) {
            std::array<int32_t, 6> v{};
            for (int i = 0; i < std::min(c.dim, 6); ++i) v[i] = c.at(Mirror(x + dx, c.w), Mirror(y + dy, c.h), i);
            win.push_back(v);
        }
    return win;
}

// Direction shaping of the 5x5 cell filters: factor /32 by window row r and column q.
inline int Factor5(int dir, int r, int q, int s) {
    // For example, s = 32 gives nearF 8 and farF 0, and s = 16 gives nearF 20 and farF 16.
    const int nearF = 32 - ((3 * s) >> 2), farF = 32 - s;
    bool kept, nearPos;
    // Direction 0 keeps the main diagonal, 1 the centre column, 2 the anti-diagonal, and any other
    // value the centre row. The rows or columns beside the kept line take nearF.
    switch (dir) {
        case 0:
            kept = q == r;
            nearPos = std::abs(q - r) == 1;
            break;
        case 1:
            kept = q == 2;
            nearPos = q == 1 || q == 3;
            break;
        case 2:
            kept = r + q == 4;
            nearPos = r + q == 3 || r + q == 5;
            break;
        default:
            kept = r == 2;
            nearPos = r == 1 || r == 3;
            break;
    }
    return kept ? 32 : (nearPos ? nearF : farF);
}

inline int Clamp255(int64_t v) {
    return (int)(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Chroma of a cell from the luma weights w of its n x n window (centre cell n*n/2): per-cell
// chroma weights mixed with w by m_nUVWCoef, then the add-back aUV towards the centre.
inline void ChromaMean(const CNLMDNSFilter7x7& f, const Window& win, const std::vector<int32_t>& w, int aUV,
                       std::array<int, 6>& out) {
    const int K = (int)win.size();
    const auto& ctr = win[K / 2];
    int64_t W = 0, SU = 0, SV = 0;
    for (int k = 0; k < K; ++k) {
        const int64_t dU = win[k][4] - ctr[4], dV = win[k][5] - ctr[5];
        // A reciprocal of 0 leaves e at 8, that is weight 256. A negative reciprocal raises e
        // above 8.
        const int64_t e = 8 - ((dU * dU * f.m_nUVNoiseRecip[0]) >> 15) - ((dV * dV * f.m_nUVNoiseRecip[1]) >> 15);
        const int64_t cw = e < 0 ? 0 : (1LL << std::min<int64_t>(e, 30));  // 2^30 past 30
        // m_nUVWCoef 0 gives the luma weight and 16 gives the chroma weight. For example, 8 gives
        // (8 * cw + 8 * w) >> 4, the floored average.
        const int64_t q = ((cw - w[k]) * f.m_nUVWCoef + 16 * (int64_t)w[k]) >> 4;
        W += q;
        SU += q * win[k][4];
        SV += q * win[k][5];
    }
    // With no weight the caller's preset chroma, the centre values, stays in place.
    if (W == 0) return;
    // Integer division truncates toward zero, so dividing the offset from 128 rounds toward 128.
    // Equal weights on 126 and 127 give 128 + (-3 / 2) = 127, where a plain 253 / 2 would give
    // 126.
    const int64_t mU = (SU - 128 * W) / W + 128, mV = (SV - 128 * W) / W + 128;
    // aUV 0 keeps the mean and 16 keeps the centre. Values outside 0..16 extrapolate, and Clamp255
    // bounds the result.
    out[4] = Clamp255(mU + (ctr[4] - mU) * aUV / 16);
    out[5] = Clamp255(mV + (ctr[5] - mV) * aUV / 16);
}

// Cell filter of the 5x5 kernels, add-backs aY, aUV before the gain scaling; gain is m_nGain.
inline std::array<int, 6> Cell5x5(const CNLMDNSFilter7x7& f, const Window& win, const std::vector<int32_t>& w, int dir,
                                  int s, int dim, int aY, int aUV, int gain) {
    // The gain is clamped to 128..256, so aY is scaled by a factor between 1 and 1/2. For example,
    // aY 8 at gain 256 becomes 4.
    if (f.m_bAddBackLocalGainEnable) aY = (int)((int64_t)aY * 128 / ClampI(gain, 128, 256));
    const auto& ctr = win[12];
    std::array<int, 6> out{};
    for (int i = 0; i < std::min(dim, 6); ++i) out[i] = ctr[i];
    const bool chroma = dim > 4;
    auto chromaOut = [&]() { ChromaMean(f, win, w, aUV, out); };
    // At aY 16 the luma is returned as the centre cell, and the chroma is filtered only when aUV
    // is below 16.
    if (aY == 16) {
        if (chroma && aUV < 16) chromaOut();
        return out;
    }
    const bool shape = f.m_bDirWeightEnable != 0 && s != 0;
    int64_t L = 0, A[4] = {};
    for (int k = 0; k < 25; ++k) {
        const int64_t g = shape ? ((int64_t)w[k] * Factor5(dir, k / 5, k % 5, s)) >> 5 : w[k];
        L += g;
        for (int i = 0; i < 4; ++i) A[i] += g * win[k][i];
    }
    // If the total weight is 0, the luma keeps the centre values.
    if (L > 0)
        for (int i = 0; i < 4; ++i) {
            // The 2^22 reciprocal is truncated. For 25 weights of 256, 4194304 / 6400 = 655, which
            // pulls a uniform v down to v - 1.
            const int64_t m = (A[i] * (4194304 / L)) >> 22;
            out[i] = Clamp255(m + (ctr[i] - m) * aY / 16);
        }
    // The chroma mixes the unshaped weights w, not the shaped g.
    if (chroma) chromaOut();
    return out;
}

// This is a line through (thr, plain) and (128, ghost). For example, thr 64, plain 4, ghost 0 at g
// 96 gives 4 * 32 / 64 = 2. Unlike LineRef, threshold 128 or more returns plain.
inline int RampRef(int plain, int ghost, int g, int thr) {
    if (thr >= 128) return plain;
    return (int)(((int64_t)plain * (128 - g) + (int64_t)ghost * (g - thr)) / (128 - thr));
}

// Pixel step of the Alpha variant.
inline int HalfAway(int m, int d, int A) {
    // The scaled difference is rounded half away from zero, so d = 1 and d = -1 with A = 8 move by
    // +1 and -1.
    return d >= 0 ? m + ((d * A + 8) >> 4) : m - ((-d * A + 8) >> 4);
}
inline std::array<int, 6> CellAlpha(const CNLMDNSFilter7x7& f, const Window& win, const std::vector<int32_t>& w,
                                    int dim, int gain) {
    int A = f.m_nAddBackYCoef;
    if (f.m_bAddBackLocalGainEnable) A = A * 128 / ClampI(gain, 128, 256);
    const int B = f.m_nAddBackUVCoef;
    const auto& ctr = win[12];
    std::array<int, 6> out{};
    for (int i = 0; i < std::min(dim, 6); ++i) out[i] = ctr[i];
    auto chroma = [&](bool full) {
        // One reciprocal, the average of the two, weights the summed squared U and V difference.
        const int64_t q = (f.m_nUVNoiseRecip[0] + f.m_nUVNoiseRecip[1]) >> 1;
        int64_t W = 0, SU = 0, SV = 0;
        for (int k = 0; k < 25; ++k) {
            const int64_t dU = win[k][4] - ctr[4], dV = win[k][5] - ctr[5];
            const int64_t e = 8 - (((dU * dU + dV * dV) * q) >> 15);
            const int64_t cw = e < 0 ? 0 : (1LL << std::min<int64_t>(e, 30));  // 2^30 past 30
            W += cw;
            SU += cw * win[k][4];
            SV += cw * win[k][5];
        }
        // The centre cell always has exponent 8, so W is at least 256 and the rounded division has
        // a non-zero divisor.
        const int mU = (int)((SU + W / 2) / W), mV = (int)((SV + W / 2) / W);
        const int dU = ctr[4] - mU, dV = ctr[5] - mV;
        // The A == 16 path shifts dU * B + 8 arithmetically, which for d = -1, B = 8 gives 0 where
        // HalfAway gives -1.
        out[4] = Clamp255(full ? HalfAway(mU, dU, B) : mU + ((dU * B + 8) >> 4));
        out[5] = Clamp255(full ? HalfAway(mV, dV, B) : mV + ((dV * B + 8) >> 4));
    };
    if (A == 16) {
        // At A 16 the luma stays unfiltered, and the chroma is filtered only when B is at most 15.
        if (dim > 4 && B <= 15) chroma(false);
        return out;
    }
    int64_t W = 0, S[4] = {};
    for (int k = 0; k < 25; ++k) {
        W += w[k];
        for (int i = 0; i < 4; ++i) S[i] += (int64_t)w[k] * win[k][i];
    }
    for (int i = 0; i < 4; ++i) {
        const int m = (int)((S[i] * (4194304 / W)) >> 22);
        out[i] = Clamp255(HalfAway(m, ctr[i] - m, A));
    }
    if (dim > 4) chroma(true);
    return out;
}

// Slot3 and Dir copy flat cells. Slot3 and Multi fuse noise, ramp the add-backs and rewrite the
// direction map. AbsDir and AbsAlpha use absolute differences, and AbsAlpha uses CellAlpha.
enum class Mode5 { Slot3, Multi, NoDir, Dir, AbsDir, AbsAlpha };

// y holds 2h rows of 2w bytes. uv holds h rows of 2w bytes, interleaving U and V per cell.
struct Output {
    int w = 0, h = 0;            // cell grid
    std::vector<uint8_t> y, uv;  // 2w x 2h and 2w x h
};

// Whole 5x5 kernel on cells; dirMap is rewritten where the kernel rewrites it. noise and flat may
// be empty when the mode takes none. The chroma of a luma-only image stays 128. mapRows: rows of
// the maps (cell row y reads, and rewrites, map row min(y, mapRows - 1)); 0 for the grid's height.
inline Output Kernel5x5(const CNLMDNSFilter7x7& f0, const Cells& c, std::vector<uint8_t>& dirMap,
                        const std::vector<uint8_t>& noise, const std::vector<uint8_t>& flat, Mode5 mode,
                        int mapRows = 0) {
    // The reference works on a local copy, so the caller's const filter is passed to
    // nlmref::Weights only through this copy.
    CNLMDNSFilter7x7 f = f0;
    Output o;
    o.w = c.w;
    o.h = c.h;
    o.y.assign((size_t)4 * c.w * c.h, 0);
    // The chroma plane starts at 128, and a dim-4 image never overwrites it.
    o.uv.assign((size_t)2 * c.w * c.h, 128);
    const bool absDiff = mode == Mode5::AbsDir || mode == Mode5::AbsAlpha;
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            // With mapRows below h, every later row shares the last map row. In the fusion modes
            // those rows read the value rewritten by the row above.
            const size_t mi = (size_t)(mapRows > 0 ? std::min(y, mapRows - 1) : y) * c.w + x;
            const Window win = WindowOf(c, x, y, 2);
            std::array<int, 6> res{};
            // A flat cell is output as its centre cell, with no weights computed.
            const bool flatCell = (mode == Mode5::Slot3 || mode == Mode5::Dir) && flat[mi] < f.m_nFlatThreshold;
            if (flatCell) {
                for (int i = 0; i < 6; ++i) res[i] = win[12][i];
            } else {
                const std::vector<uint16_t> d = PatchDists(c, x, y, 2, absDiff);
                const int luma = ClampI((win[12][0] + win[12][1] + win[12][2] + win[12][3]) >> 2, 0, 255);
                std::vector<int32_t> w;
                int32_t gain = 0;
                nlmref::Selection sel{0, 0, 0};
                if (mode == Mode5::AbsDir || mode == Mode5::AbsAlpha) {
                    sel = nlmref::Weights(f, d, dirMap[mi], luma, f.m_bRadiusGainEnable == 1, 2 * x, 2 * y, w, &gain,
                                          -1,
                                          mode == Mode5::AbsDir ? nlmref::WeightForm::AbsSquaredRatio
                                                                : nlmref::WeightForm::AbsRatio);
                } else {
                    const bool fusion = mode == Mode5::Slot3 || mode == Mode5::Multi;
                    sel = nlmref::Weights(f, d, dirMap[mi], luma, f.m_bRadiusGainEnable == 1, 2 * x, 2 * y, w, &gain,
                                          fusion ? noise[mi] : -1);
                    // Packs the strength into the low part and the direction in steps of 64. Each
                    // cell reads its own entry before rewriting it.
                    if (fusion) dirMap[mi] = (uint8_t)(sel.strength + 64 * sel.dir);
                }
                if (mode == Mode5::AbsAlpha) {
                    res = CellAlpha(f, win, w, c.dim, gain);
                } else {
                    int aY = f.m_nAddBackYCoef, aUV = f.m_nAddBackUVCoef;
                    if (mode == Mode5::Slot3 || mode == Mode5::Multi) {
                        // Only the fusion modes ramp the add-backs by the cell's noise value.
                        aY = RampRef(aY, f.m_nGhostAddBack[0], noise[mi], f.m_nNoiseCoefThre);
                        aUV = RampRef(aUV, f.m_nGhostAddBack[1], noise[mi], f.m_nNoiseCoefThre);
                    }
                    res = Cell5x5(f, win, w, sel.dir, sel.strength, c.dim, aY, aUV, gain);
                }
            }
            const int W = 2 * c.w;
            o.y[(size_t)(2 * y) * W + 2 * x] = (uint8_t)res[0];
            o.y[(size_t)(2 * y) * W + 2 * x + 1] = (uint8_t)res[1];
            o.y[(size_t)(2 * y + 1) * W + 2 * x] = (uint8_t)res[2];
            o.y[(size_t)(2 * y + 1) * W + 2 * x + 1] = (uint8_t)res[3];
            if (c.dim > 4) {
                o.uv[(size_t)y * W + 2 * x] = (uint8_t)res[4];
                o.uv[(size_t)y * W + 2 * x + 1] = (uint8_t)res[5];
            }
        }
    return o;
}

// Cell filter of the 7x7 kernels (luma shaping by the direction coefficients, chroma weights
// from the unshaped weights); add-backs before the gain scaling.
inline std::array<int, 6> Cell7x7(const CNLMDNSFilter7x7& f, const Window& win, const std::vector<int32_t>& w, int dir,
                                  int s, int dim, int aY, int aUV, int gain) {
    // The same steps as Cell5x5 over 49 cells, but the shaping comes from nlmref::Shaped with row
    // and column offsets -3..3.
    if (f.m_bAddBackLocalGainEnable) aY = (int)((int64_t)aY * 128 / ClampI(gain, 128, 256));
    const auto& ctr = win[24];
    std::array<int, 6> out{};
    for (int i = 0; i < std::min(dim, 6); ++i) out[i] = ctr[i];
    auto chromaOut = [&]() { ChromaMean(f, win, w, aUV, out); };
    if (aY == 16) {
        if (dim > 4 && aUV < 16) chromaOut();
        return out;
    }
    int64_t L = 0, A[4] = {};
    for (int k = 0; k < 49; ++k) {
        // k / 7 - 3 is the row offset and k % 7 - 3 the column offset.
        const int64_t g = nlmref::Shaped(f, w[k], k / 7 - 3, k % 7 - 3, dir, s);
        L += g;
        for (int i = 0; i < 4; ++i) A[i] += g * win[k][i];
    }
    if (L > 0)
        for (int i = 0; i < 4; ++i) {
            const int64_t m = (A[i] * (4194304 / L)) >> 22;
            out[i] = Clamp255(m + (ctr[i] - m) * aY / 16);
        }
    if (dim > 4) chromaOut();
    return out;
}

// Add-backs on the line through (thr, plain) and (128, ghost); 0 at thr 128.
inline int LineRef(int plain, int ghost, int b, int thr) {
    // Below thr the line extrapolates past plain, and above 128 it passes ghost. Truncation is
    // toward zero, so -7.9375 becomes -7.
    return thr == 128 ? 0 : (int)(((int64_t)ghost * (b - thr) + (int64_t)plain * (128 - b)) / (128 - thr));
}

// Writes the cell's 2x2 luma block to rows 2y and 2y + 1 and its U, V pair to chroma row y.
inline void PutCell(Output& o, int x, int y, int dim, const std::array<int, 6>& res) {
    const int W = 2 * o.w;
    o.y[(size_t)(2 * y) * W + 2 * x] = (uint8_t)res[0];
    o.y[(size_t)(2 * y) * W + 2 * x + 1] = (uint8_t)res[1];
    o.y[(size_t)(2 * y + 1) * W + 2 * x] = (uint8_t)res[2];
    o.y[(size_t)(2 * y + 1) * W + 2 * x + 1] = (uint8_t)res[3];
    if (dim > 4) {
        o.uv[(size_t)y * W + 2 * x] = (uint8_t)res[4];
        o.uv[(size_t)y * W + 2 * x + 1] = (uint8_t)res[5];
    }
}

// Whole 7x7 kernel: single-frame (noise empty) or multi-frame. The direction map is read only.
inline Output Kernel7x7(const CNLMDNSFilter7x7& f0, const Cells& c, const std::vector<uint8_t>& dirMap,
                        const std::vector<uint8_t>& noise) {
    CNLMDNSFilter7x7 f = f0;
    const bool multi = !noise.empty();
    Output o;
    o.w = c.w;
    o.h = c.h;
    o.y.assign((size_t)4 * c.w * c.h, 0);
    o.uv.assign((size_t)2 * c.w * c.h, 128);
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            // The maps are indexed without clamping, so they must hold w * h entries.
            const size_t mi = (size_t)y * c.w + x;
            const Window win = WindowOf(c, x, y, 3);
            // The 7x7 reference always uses squared differences.
            const std::vector<uint16_t> d = PatchDists(c, x, y, 3, false);
            const int luma = ClampI((win[24][0] + win[24][1] + win[24][2] + win[24][3]) >> 2, 0, 255);
            std::vector<int32_t> w;
            int32_t gain = 0;
            // A noise value of -1 selects the single-frame weights.
            const nlmref::Selection sel = nlmref::Weights(f, d, dirMap[mi], luma, f.m_bRadiusGainEnable == 1, 2 * x,
                                                          2 * y, w, &gain, multi ? noise[mi] : -1);
            int aY = f.m_nAddBackYCoef, aUV = f.m_nAddBackUVCoef;
            if (multi) {
                aY = LineRef(aY, f.m_nGhostAddBack[0], noise[mi], f.m_nNoiseCoefThre);
                aUV = LineRef(aUV, f.m_nGhostAddBack[1], noise[mi], f.m_nNoiseCoefThre);
            }
            PutCell(o, x, y, c.dim, Cell7x7(f, win, w, sel.dir, sel.strength, c.dim, aY, aUV, gain));
        }
    return o;
}

// 3x3 kernels: the distance row of virtual row r compares its centre row Mirror(r) with the rows
// Mirror(r + dy), except the row below the image (r = h), which compares row h - 2 with rows
// h - 1, h - 2, h - 1.
inline int PatchDist3(const Cells& c, int x, int y, int dy, int dx) {
    int sum = 0;
    for (int a = -1; a <= 1; ++a) {
        const int r = y + a;
        const int cy = Mirror(r, c.h);
        // At r == h, dy 0 compares against row h - 2 and any other dy against row h - 1, as the
        // comment above states.
        const int ny = r == c.h ? (dy == 0 ? c.h - 2 : c.h - 1) : Mirror(r + dy, c.h);
        for (int b = -1; b <= 1; ++b) {
            const int cx = ClampI(x + b, 0, c.w - 1);
            // The centre offset's distance is forced to 0 rather than computed.
            sum += (dy == 0 && dx == 0) ? 0 : CellPair(c, cx, cy, Mirror(cx + dx, c.w), ny, false);
        }
    }
    return sum / 9;
}

// w is taken by value, so the shaping below changes only this copy. Unlike Cell7x7, the chroma
// then uses the shaped weights.
inline std::array<int, 6> Cell3x3(const CNLMDNSFilter7x7& f, const Window& win, std::vector<int32_t> w, int dir, int s,
                                  int dim, int aY, int aUV, int gain) {
    if (f.m_bAddBackLocalGainEnable) aY = (int)((int64_t)aY * 128 / ClampI(gain, 128, 256));
    const auto& ctr = win[4];
    std::array<int, 6> out{};
    for (int i = 0; i < std::min(dim, 6); ++i) out[i] = ctr[i];
    auto chromaOut = [&](const std::vector<int32_t>& cwts) { ChromaMean(f, win, cwts, aUV, out); };
    if (aY == 16) {
        if (dim > 4 && aUV < 16) chromaOut(w);
        return out;
    }
    if (f.m_bDirWeightEnable != 0 && s != 0) {
        // Factor tables by direction: 0 kept, 1 near, 2 far.
        static const int kClass[4][9] = {{0, 1, 2, 1, 0, 1, 2, 1, 0},
                                         {1, 0, 1, 1, 0, 1, 1, 0, 1},
                                         {2, 1, 0, 1, 0, 1, 0, 1, 2},
                                         {1, 1, 1, 0, 0, 0, 1, 1, 1}};
        const int fac[3] = {32, 32 - ((3 * s) >> 2), 32 - s};
        for (int k = 0; k < 9; ++k)
            w[k] = (int32_t)(((int64_t)w[k] * fac[kClass[dir >= 0 && dir < 3 ? dir : 3][k]]) >> 5);
    }
    int64_t L = 0, A[4] = {};
    for (int k = 0; k < 9; ++k) {
        L += w[k];
        for (int i = 0; i < 4; ++i) A[i] += (int64_t)w[k] * win[k][i];
    }
    if (L > 0)
        for (int i = 0; i < 4; ++i) {
            const int64_t m = (A[i] * (4194304 / L)) >> 22;
            out[i] = Clamp255(m + (ctr[i] - m) * aY / 16);
        }
    if (dim > 4) chromaOut(w);
    return out;
}

// Whole 3x3 kernel: single-frame (noise empty) or multi-frame; maps only read. The weight
// routines are the library's own.
inline Output Kernel3x3(const CNLMDNSFilter7x7& f0, const Cells& c, const std::vector<uint8_t>& dirMap,
                        const std::vector<uint8_t>& noise, const std::vector<uint8_t>& flat) {
    CNLMDNSFilter7x7 f = f0;
    const bool multi = !noise.empty();
    Output o;
    o.w = c.w;
    o.h = c.h;
    o.y.assign((size_t)4 * c.w * c.h, 0);
    o.uv.assign((size_t)2 * c.w * c.h, 128);
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x) {
            const size_t mi = (size_t)y * c.w + x;
            Window win;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    std::array<int32_t, 6> v{};
                    // Only the left edge differs from Mirror here; the top, bottom and right edges
                    // still reflect.
                    const int cx = x + dx < 0 ? 0 : Mirror(x + dx, c.w);  // left edge repeats cell 0
                    for (int i = 0; i < std::min(c.dim, 6); ++i) v[i] = c.at(cx, Mirror(y + dy, c.h), i);
                    win.push_back(v);
                }
            // The flat map is read in both paths, so it must be non-empty even for single-frame
            // calls.
            if (flat[mi] < f.m_nFlatThreshold) {
                std::array<int, 6> res{};
                for (int i = 0; i < 6; ++i) res[i] = win[4][i];
                PutCell(o, x, y, c.dim, res);
                continue;
            }
            std::vector<uint16_t> d;
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) d.push_back((uint16_t)PatchDist3(c, x, y, dy, dx));
            const int luma = ClampI((win[4][0] + win[4][1] + win[4][2] + win[4][3]) >> 2, 0, 255);
            std::vector<int32_t> w;
            int32_t gain = 0;
            int aY = f.m_nAddBackYCoef, aUV = f.m_nAddBackUVCoef;
            const nlmref::Selection sel = nlmref::Weights(f, d, dirMap[mi], luma, f.m_bRadiusGainEnable == 1, 2 * x,
                                                          2 * y, w, &gain, multi ? noise[mi] : -1);
            if (multi) {
                aY = LineRef(aY, f.m_nGhostAddBack[0], noise[mi], f.m_nNoiseCoefThre);
                aUV = LineRef(aUV, f.m_nGhostAddBack[1], noise[mi], f.m_nNoiseCoefThre);
            }
            PutCell(o, x, y, c.dim, Cell3x3(f, win, w, sel.dir, sel.strength, c.dim, aY, aUV, gain));
        }
    return o;
}

// ---- test images ---------------------------------------------------------------------------------

inline void ToImage(const Cells& c, CY4UVImage& img) {
    // Copies each cell's dim bytes interleaved into image row y, at byte offset x * dim.
    img.Allocate(c.w, c.h, c.dim);
    for (int y = 0; y < c.h; ++y)
        for (int x = 0; x < c.w; ++x)
            for (int i = 0; i < c.dim; ++i) img.GetRow(y)[x * c.dim + i] = (uint8_t)c.at(x, y, i);
}

inline void ToMap(const std::vector<uint8_t>& v, int w, int h, CGrayImage& img) {
    img.Allocate(w, h, 1);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img.GetRow(y)[x] = v[(size_t)y * w + x];
}

inline std::vector<uint8_t> FromMap(const CGrayImage& img) {
    // The width and height come from the image's left, right, top and bottom bounds.
    const int w = img.m_nRight - img.m_nLeft, h = img.m_nBottom - img.m_nTop;
    std::vector<uint8_t> v((size_t)w * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) v[(size_t)y * w + x] = img.GetRow(y)[x];
    return v;
}

inline Output FromYuv(CYUV420Image& img, int w, int h) {
    Output o;
    o.w = w;
    o.h = h;
    for (int r = 0; r < 2 * h; ++r) {
        // Each luma row starts at m_nLeft bytes into row m_nTop + r.
        const uint8_t* p = img.m_pY + img.m_nLeft + (size_t)(img.m_nTop + r) * img.m_nYStride;
        o.y.insert(o.y.end(), p, p + 2 * w);
    }
    for (int r = 0; r < h; ++r) {
        // Chroma rows start at row m_nTop / 2 + r, one row per cell row.
        const uint8_t* p = img.m_pUV + img.m_nLeft + (size_t)(img.m_nTop / 2 + r) * img.m_nUVStride;
        o.uv.insert(o.uv.end(), p, p + 2 * w);
    }
    return o;
}

// Cells with smooth structure plus noise (so that directions and weights vary) or plain noise.
inline Cells RandomCells(std::mt19937& rng, int w, int h, int dim, bool smooth) {
    Cells c(w, h, dim);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int i = 0; i < dim; ++i) {
                // Smooth bases step by 6 over 40..208. The (i & 1) term separates odd bytes, and
                // the (i >> 2) term shifts the chroma bytes 4 and 5. For example, cell (0, 0),
                // byte 0 has base 40.
                const int base = smooth ? 40 + ((x * 7 + y * 3 + (i & 1) * 5 + (i >> 2) * 31) % 29) * 6 : 0;
                c.at(x, y, i) = (uint8_t)(smooth ? std::min(255, base + (int)(rng() % 13)) : (int)(rng() % 256));
            }
    return c;
}

inline std::vector<uint8_t> RandomBytes(std::mt19937& rng, size_t n, int mod) {
    std::vector<uint8_t> v(n);
    // Each byte is rng() % mod, so mod 256 covers the full byte range.
    for (auto& b : v) b = (uint8_t)(rng() % mod);
    return v;
}

// Filter fields that no wrapper stores, drawn at random.
inline void RandomTuning(std::mt19937& rng, CNLMDNSFilter7x7& f) {
    for (auto& v : f.m_nLumaNoiseTable) v = 64 + (int)(rng() % 200);
    f.m_nDirThreCoef = (int)(rng() % 17);
    f.m_bDirSmoothEnable = rng() & 1;
    f.m_bDirWeightEnable = (int)(rng() % 2);
    f.m_bAddBackLocalGainEnable = (rng() % 3) == 0;
    f.m_nUVWCoef = (int)(rng() % 17);
    // About a third of the draws take threshold 128; the rest fall in 0..119.
    f.m_nNoiseCoefThre = (int)(rng() % 3) == 0 ? 128 : (int)(rng() % 120);
    f.m_nGhostAddBack[0] = (int)(rng() % 17);
    f.m_nGhostAddBack[1] = (int)(rng() % 17);
    f.m_nFlatThreshold = (int)(rng() % 64);
    f.m_bRadiusGainEnable = (int)(rng() % 2);
    f.m_nCenterX = (int)(rng() % 40);
    f.m_nCenterY = (int)(rng() % 40);
    f.m_nRadiusT[0] = (int)(rng() % 200);
    // The second radius is never below the first.
    f.m_nRadiusT[1] = f.m_nRadiusT[0] + (int)(rng() % 400);
    for (auto& s : f.m_nRadiusGainSlope) s = (int)(rng() % 64);
    f.m_nR2Shift = (int)(rng() % 4);
}

}  // namespace y4uvref
