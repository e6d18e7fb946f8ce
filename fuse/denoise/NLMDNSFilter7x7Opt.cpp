// Row-parallel NLM filter: team frame, the per-pixel step of the 8-bit Y, U, V operations, the
// per-cell step of the Y4UV operations, and the band workers.
#include "fuse/denoise/NLMDNSFilter7x7Opt.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/NLMFast.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/denoise/NLMY4UVCells.h"
#include "fuse/denoise/NLMY4UVSimd.h"

using nlmkernel::Covers;
using nlmkernel::Reflect;
using nlmkernel::RegionH;
using nlmkernel::RegionW;

namespace {

using Opt = CNLMDNSFilter7x7Opt;

// Narrows a 64-bit value to [lo, hi] before the cast, so an out-of-range product never wraps on
// its way to 32 bits.
inline int32_t Clamp(int64_t v, int32_t lo, int32_t hi) {
    return (int32_t)(v < lo ? lo : (v > hi ? hi : v));
}

// Direction decision shared by both steps: minimum of the pairs (0, 1) and (2, 3), ties to the
// second member and between the pairs to (2, 3); accepted on margin f, or on f / 2 when the
// previous strength is above 3 and the previous direction is not perpendicular. Returns the
// minimum and the mean of the two middle values in *mn, *mid.
void DecideDirection(const int32_t* A, int32_t stateByte, int32_t f, bool smooth, int32_t* d, int32_t* s, int32_t* mn,
                     int32_t* mid) {
    // The state byte packs the previous direction in bits 6..7 and the previous strength in bits
    // 0..5, the same layout YuvBand writes back with (dir << 6) | str.
    const int32_t P = (stateByte >> 6) & 3, Ps = stateByte & 63;
    int32_t m01 = A[1], d01 = 1, m23 = A[3], d23 = 3;
    if (A[0] < A[1]) {
        m01 = A[0];
        d01 = 0;
    }
    if (A[2] < A[3]) {
        m23 = A[2];
        d23 = 2;
    }
    // Example: A = {10, 10, 12, 5} gives m01 = 10 with d01 = 1 (tie to the second member) and m23
    // = 5 with d23 = 3, so m = 5 and dir = 3.
    int32_t m = m23, dir = d23;
    if (m01 < m23) {
        m = m01;
        dir = d01;
    }
    int32_t M = A[0];
    for (int i = 1; i < 4; ++i)
        if (A[i] > M) M = A[i];
    // The sum less the minimum and the maximum leaves the two middle values; e.g. A = {4, 8, 10,
    // 20} gives (42 - 4 - 20) >> 1 = 9.
    const int32_t mu = (A[0] + A[1] + A[2] + A[3] - m - M) >> 1;
    // Taken in 64 bits because f may be as large as INT32_MAX; acceptance means the largest
    // directional distance exceeds the smallest by more than f.
    bool accepted = (int64_t)f + m < M;
    // Directions 0 and 2 are the two diagonals and 1 and 3 the two axes, so an XOR of 2 marks
    // exactly the perpendicular pairs (0, 2) and (1, 3).
    if (!accepted && Ps > 3 && (P ^ dir) != 2 && (int64_t)m + f / 2 < M) {
        f = f / 2;
        accepted = true;
    }
    int32_t S = 0;
    if (accepted) {
        int n = 0;
        // With f at least 0 the minimum never counts, and once accepted the maximum always does,
        // so n is 1..3 and S is 24, 28 or 32, which fits the six strength bits.
        for (int i = 0; i < 4; ++i) n += (int64_t)f + m < A[i];
        S = 20 + 4 * n;
    } else {
        // A rejected decision reports direction 0 with strength 0.
        dir = 0;
    }
    // Smoothing only slows a rise: a strength above the previous one moves halfway (Ps = 0, S = 28
    // gives 14); an equal or lower strength, 0 included, is taken as it is.
    if (smooth && Ps < S) S = (Ps + S) >> 1;
    *d = dir;
    *s = S;
    *mn = m;
    *mid = mu;
}

// Index of window position p (column-major, centre c) in a distance vector without the centre.
inline int DistIndex(int p, int c) {
    // Example K = 7: the centre is 24, so position 23 reads entry 23 and position 25 reads entry
    // 24.
    return p < c ? p : p - 1;
}

// Four directional distances of a K x K column-major distance vector without its centre.
template <int K>
void DirectionalOpt(const uint16_t* dist, int32_t* A) {
    constexpr int k = K / 2, c = (K * K) / 2;
    // dx picks the column of K entries and dy the row within it; the four pairs below are the
    // diagonal, the vertical neighbours, the anti-diagonal and the horizontal neighbours, the
    // lines LineClassOpt puts in class 0 for directions 0 to 3.
    auto at = [&](int dx, int dy) { return (int32_t)dist[DistIndex(K * (dx + k) + (dy + k), c)]; };
    A[0] = (at(-1, -1) + at(1, 1)) >> 1;
    A[1] = (at(0, -1) + at(0, 1)) >> 1;
    A[2] = (at(-1, 1) + at(1, -1)) >> 1;
    A[3] = (at(-1, 0) + at(1, 0)) >> 1;
}

// Power weights 1 << (8 - q), q = (D * (32768 / theta)) >> 15; centre 256.
template <int K>
void PowerWeightsOpt(const uint16_t* dist, int32_t theta, int32_t* w) {
    constexpr int c = (K * K) / 2;
    // The callers raise theta to at least 1, so the division is defined, and q is then roughly D /
    // theta. Example theta = 1024: rq = 32, and D = 2048 gives q = 2 and a weight of 64.
    const int64_t rq = 32768 / theta;
    for (int p = 0; p < K * K; ++p) {
        if (p == c) {
            w[p] = 256;
            continue;
        }
        const int64_t q = ((int64_t)dist[DistIndex(p, c)] * rq) >> 15;
        // Distances are unsigned and rq is positive, so q is never negative and the shift stays
        // within 0..8; nine or more steps give weight 0.
        w[p] = q <= 8 ? (1 << (8 - q)) : 0;
    }
}

// Line class (0 on the line of direction d, 1 one step off, 2 further) of offset (dx, dy).
inline int LineClassOpt(int d, int dx, int dy) {
    int v;
    switch (d) {
        case 0: v = dx - dy; break;
        case 1: v = dx; break;
        case 2: v = dx + dy; break;
        default: v = dy; break;
    }
    // |v| counts the steps off the line, capped at 2 so that it indexes the three-entry
    // m_nDirCoef.
    if (v < 0) v = -v;
    return v > 2 ? 2 : v;
}

// The weighted accumulation and the scaled write-back of one pixel over a K x K column-major
// window of 3-byte pixels.
template <int K>
void AccumulateScaled(const Opt& f, const int32_t* w, int32_t d, int32_t S, int32_t* res, int shift, const uint8_t* win,
                      int32_t e) {
    constexpr int k = K / 2, c = (K * K) / 2;
    // Window position p holds Y, U, V at 3p..3p+2; the centre sample is the reference for the
    // chroma differences and the fallback of the means.
    const int64_t Yc = win[3 * c], Uc = win[3 * c + 1], Vc = win[3 * c + 2];
    int64_t addBack = f.m_nAddBackYCoef;
    // With local gain the add-back is scaled by 128 / e, with e held at 128..256, so it is at most
    // halved; e.g. a coefficient of 16 with e = 256 gives 8.
    if (f.m_bAddBackLocalGainEnable) addBack = (int64_t)f.m_nAddBackYCoef * 128 / Clamp(e, 128, 256);
    // Shaping needs an accepted direction: strength 0 leaves every weight as computed.
    const bool shape = S > 0 && f.m_bDirWeightEnable != 0;
    int64_t sw = 0, sy = 0, sc = 0, su = 0, sv = 0;
    for (int p = 0; p < K * K; ++p) {
        const int64_t wp = w[p];
        int64_t wl = wp;
        if (shape) {
            // p / K is the column offset dx and p % K the row offset dy, as in the column-major
            // window; the line class picks the coefficient, applied in sixteenths and capped at
            // 256.
            int64_t t = (wp * f.m_nDirCoef[LineClassOpt(d, p / K - k, p % K - k)]) >> 4;
            if (t > 256) t = 256;
            // Blends the plain and shaped weights by S / 32: S = 32 takes only the shaped weight,
            // while S = 24 takes one quarter plain and three quarters shaped.
            wl = (wp * (32 - S) + S * t) >> 5;
        }
        const int64_t Y = win[3 * p], U = win[3 * p + 1], V = win[3 * p + 2];
        sw += wl;
        sy += wl * Y;
        const int64_t dU = U - Uc, dV = V - Vc;
        // Chroma closeness starts at 8 and loses the squared U and V differences scaled by their
        // Q15 noise reciprocals, so larger chroma differences lower X.
        const int64_t X = 8 - ((dU * dU * f.m_nUVNoiseRecip[0]) >> 15) - ((dV * dV * f.m_nUVNoiseRecip[1]) >> 15);
        const int64_t cw = y4uv::ChromaPower(X);
        // The chroma weight moves from the unshaped luma weight toward the chroma-power weight by
        // m_nUVWCoef / 16; only the luma sums use the shaped weight wl.
        const int64_t wc = wp + ((f.m_nUVWCoef * (cw - wp)) >> 4);
        sc += wc;
        su += wc * U;
        sv += wc * V;
    }
    // No weight at all keeps the centre. Exact for every shift 0..31; the results hold the low 32
    // bits (the accumulator keeps the low 16).
    res[0] = nlmfast::ScaledMeanBlend(sy, sw, Yc, shift, (int32_t)addBack);
    // Subtracting 128 * sc from the weighted sum enters U and V as offsets from 128, matching the
    // centre passed as Uc - 128.
    res[1] = nlmfast::ScaledMeanBlend(su - 128 * sc, sc, Uc - 128, shift, f.m_nAddBackUVCoef);
    res[2] = nlmfast::ScaledMeanBlend(sv - 128 * sc, sc, Vc - 128, shift, f.m_nAddBackUVCoef);
}

// ---- operations 0 to 2: bands of 8-bit Y, U, V rows --------------------------------------------

// Per-member work memory of the 8-bit operations with a (2R+1)^2 window over rows of W pixels.
template <int R>
struct YuvScratch {
    // S is the window side and ND the neighbour count without the centre: R = 3 gives S = 7 and ND
    // = 48.
    static constexpr int S = 2 * R + 1, ND = S * S - 1;
    static size_t Bytes(int W) {
        const size_t pad = (size_t)W + 2 * R;
        // S luma rows of pad bytes and S Y, U, V rows of 3 pad bytes (4 S pad bytes in all,
        // rounded up to 64), then five ND x W uint16 arrays and 64 bytes of slack. Example W =
        // 100, R = 3: pad = 106, 2968 rounds to 3008, and adding 48000 and 64 gives 51072.
        return ((S * pad * 4 + 63) & ~(size_t)63) + (size_t)5 * ND * W * sizeof(uint16_t) + 64;
    }
    void Place(uint8_t* base, int W) {
        const size_t pad = (size_t)W + 2 * R;
        luma = base;
        yuv = base + S * pad;
        // The uint16 arrays start at the 64-byte-rounded offset after both row rings, in the order
        // sq, box[0..2], dist.
        uint16_t* p = reinterpret_cast<uint16_t*>(base + ((S * pad * 4 + 63) & ~(size_t)63));
        sq = p;
        for (int i = 0; i < 3; ++i) box[i] = p + (size_t)(1 + i) * ND * W;
        dist = p + (size_t)4 * ND * W;
    }
    uint8_t* luma = nullptr;   // S padded luma rows (W + 2R bytes)
    uint8_t* yuv = nullptr;    // S padded Y, U, V rows (3 (W + 2R) bytes)
    uint16_t* sq = nullptr;    // squared differences of one row, entry-major (ND x W)
    uint16_t* box[3] = {};     // horizontal means of three rows
    uint16_t* dist = nullptr;  // patch distances of the output row
};

// kMode 0: operations 0 and 2 (truncated noise gain, plain threshold); 1: operation 1.
template <int R, int kMode>
void YuvBand(const Opt& f, const CRGBYUVImage& src, CGrayImage& state, CMultiChannelImage& acc, const CGrayImage* noise,
             int shift, int y0, int y1, YuvScratch<R>& s) {
    constexpr int S = 2 * R + 1, K = S, ND = S * S - 1;
    const int W = RegionW(src), H = RegionH(src);
    const int64_t pad = (int64_t)W + 2 * R;
    auto srcRow = [&](int v) {
        // Rows outside 0..H-1 are mirrored by Reflect and then clamped, so any row the band asks
        // for maps to a real source row.
        int r = Reflect(v, H);
        r = r < 0 ? 0 : (r > H - 1 ? H - 1 : r);
        return src.GetRow(r);
    };
    // Row v lives in ring slot v mod S, kept non-negative for the rows above the image; e.g. S = 7
    // and v = -1 give slot 6.
    auto slot = [](int v) { return ((v % S) + S) % S; };
    auto fillLuma = [&](int v) {
        const uint8_t* p = srcRow(v);
        // Each row is padded by R bytes on each side with mirrored copies that skip the edge pixel
        // (o[-i] = o[i]); W >= R + 1, required by the caller, keeps o[i] and o[W - 1 - i] inside
        // the row.
        uint8_t* o = s.luma + slot(v) * pad + R;
        for (int x = 0; x < W; ++x) o[x] = p[3 * x];
        for (int i = 1; i <= R; ++i) {
            o[-i] = o[i];
            o[W - 1 + i] = o[W - 1 - i];
        }
    };
    auto fillYuv = [&](int v) {
        const uint8_t* p = srcRow(v);
        uint8_t* o = s.yuv + slot(v) * 3 * pad + 3 * R;
        memcpy(o, p, (size_t)3 * W);
        for (int i = 1; i <= R; ++i) {
            memcpy(o - 3 * i, o + 3 * i, 3);
            memcpy(o + 3 * (W - 1 + i), o + 3 * (W - 1 - i), 3);
        }
    };
    // Squared differences of centre row c, then their horizontal means (edge pixel twice) / 3.
    auto rowMeans = [&](int c, uint16_t* out) {
        const uint8_t* ctr = s.luma + slot(c) * pad + R;
        // Entries are numbered with dx outer and dy inner, the column-major order that DistIndex
        // and DirectionalOpt expect; each entry compares the centre row with the row dy away,
        // shifted by dx columns.
        int k = 0;
        for (int dx = -R; dx <= R; ++dx)
            for (int dy = -R; dy <= R; ++dy) {
                if (dx == 0 && dy == 0) continue;
                const uint8_t* o = s.luma + slot(c + dy) * pad + R + dx;
                // sq holds one row of squared differences per entry and is reused by every call;
                // only the means written to out are kept.
                uint16_t* q = s.sq + (int64_t)k * W;
                nlmopt::SquaredDiffBytes(ctr, o, q, W);
                uint16_t* b = out + (int64_t)k * W;
                b[0] = (uint16_t)((2u * q[0] + q[1]) / 3u);
                nlmopt::Mean3U16(q, q + 1, q + 2, b + 1, W - 2);
                b[W - 1] = (uint16_t)(((uint32_t)q[W - 2] + 2u * q[W - 1]) / 3u);
                ++k;
            }
    };
    // Priming: the S luma rows around y0 - 1 give the horizontal means of row y0 - 1, and one more
    // row gives those of y0; each step of the loop then adds row y + 1, so rows y - 1, y and y + 1
    // sit in box[0..2].
    for (int v = y0 - 1 - R; v <= y0 - 1 + R; ++v) fillLuma(v);
    rowMeans(y0 - 1, s.box[0]);
    // Filling row y0 + R overwrites the slot of row y0 - 1 - R, which the means of row y0 no
    // longer need.
    fillLuma(y0 + R);
    rowMeans(y0, s.box[1]);
    // The colour ring holds rows y0 - R .. y0 + R - 1 here; each step adds row y + R, so the full
    // window around y is present before it is read.
    for (int v = y0 - R; v < y0 + R; ++v) fillYuv(v);
    uint8_t win[3 * K * K];
    uint16_t d[ND];
    int32_t w[K * K], res[3];
    for (int y = y0; y < y1; ++y) {
        fillLuma(y + 1 + R);
        rowMeans(y + 1, s.box[2]);
        // The vertical mean of the three horizontal means gives each entry's 3 x 3 box-averaged
        // squared difference, the patch distances of every pixel in row y, in a single pass over
        // ND * W values.
        nlmopt::Mean3U16(s.box[0], s.box[1], s.box[2], s.dist, (int64_t)ND * W);
        fillYuv(y + R);
        uint8_t* stRow = nlmkernel::MapRow(state, y);
        const uint8_t* nRow = noise != nullptr ? nlmkernel::MapRow(*noise, y) : nullptr;
        int16_t* aRow = acc.GetRow(y);
        for (int x = 0; x < W; ++x) {
            for (int g = 0; g < K; ++g)
                for (int e = 0; e < K; ++e)
                    memcpy(win + 3 * (K * g + e), s.yuv + slot(y + e - R) * 3 * pad + 3 * (R + x + g - R), 3);
            for (int k = 0; k < ND; ++k) d[k] = s.dist[(int64_t)k * W + x];
            const int32_t yc = win[3 * ((K * K) / 2)];
            // Only the mode-1 path asks for the rounded pixel noise.
            const int32_t e = f.PixelNoiseGainOpt(yc, x, y, shift, kMode == 1);
            int32_t dir = 0, str = 0;
            if (kMode == 1)
                f.NLMWeights7x7FusionOpt(d, stRow[x], e, nRow[x], w, &dir, &str);
            else if (R == 3)
                f.NLMWeights7x7Opt(d, stRow[x], e, w, &dir, &str);
            else
                f.NLMWeights5x5Opt(d, stRow[x], e, w, &dir, &str);
            AccumulateScaled<K>(f, w, dir, str, res, shift, win, e);
            for (int c = 0; c < 3; ++c)
                aRow[3 * x + c] = (int16_t)(uint16_t)((uint16_t)aRow[3 * x + c] + (uint16_t)res[c]);
            // The state byte read for this pixel is replaced by the new direction and strength (at
            // most 32, so it fits six bits) for the next pixel that reads this map entry.
            stRow[x] = (uint8_t)((dir << 6) | str);
        }
        // Rotating the three pointers drops row y - 1 and reuses its buffer for row y + 2 without
        // copying.
        uint16_t* t = s.box[0];
        s.box[0] = s.box[1];
        s.box[1] = s.box[2];
        s.box[2] = t;
    }
}

bool CheckYuvCall(const CRGBYUVImage& src, const CGrayImage& state, const CMultiChannelImage& acc,
                  const CGrayImage* noise, int shift, int minW, const char* name) {
    const int W = RegionW(src), H = RegionH(src);
    // The region must have three channels, start at a non-negative corner, be at least minW wide
    // (the mirror padding needs R + 1 columns) and be at least one row high.
    if (!Covers(src, 3, W, H) || src.m_nLeft < 0 || src.m_nTop < 0 || W < minW || H < 1) {
        XlqLogError("%s: source %d x %d x %d refused (3 channels, at least %d x 1)", name, W, H, src.m_nDim, minW);
        return false;
    }
    if (!nlmkernel::CheckPositionShift(shift, W, H, name)) return false;
    if (!Covers(acc, 3, W, H) || acc.m_nLeft < 0 || acc.m_nTop < 0) {
        XlqLogError("%s: accumulator does not cover the %d x %d x 3 region", name, W, H);
        return false;
    }
    if (!nlmkernel::CheckMap(state, W, name, "state")) return false;
    return noise == nullptr || nlmkernel::CheckNoiseMap(*noise, W, name);
}

template <int R, int kMode>
bool RunYuvTeam(const Opt& f, const CRGBYUVImage& src, CGrayImage& state, CMultiChannelImage& acc,
                const CGrayImage* noise, int shift, const char* name) {
    if (!CheckYuvCall(src, state, acc, noise, shift, R + 1, name)) return false;
    const int W = RegionW(src), H = RegionH(src);
    // A state map shorter than the source: its shared last row is rewritten row after row, so one
    // member takes every row.
    const int team = nlmkernel::MapRowsShared(state, H) ? 1 : xlqpar::DefaultTeamSize();
    // Each member's block is rounded up to 64 bytes, so every block starts at a 64-byte multiple
    // from the start of the allocation.
    const size_t per = (YuvScratch<R>::Bytes(W) + 63) & ~(size_t)63;
    uint8_t* mem = new (std::nothrow) uint8_t[per * (size_t)team];
    if (mem == nullptr) {
        XlqLogError("%s: no memory for the work rows of %d threads", name, team);
        return false;
    }
    // Member m of T takes one contiguous band of rows; bands don't overlap, so each member writes
    // only its own rows of state and acc, and primes its own rings from source rows above and
    // below its band.
    const bool ok = xlqpar::ParallelRegion(team, [&](int m, int T) {
        int first = 0, count = 0;
        Opt::BandOf(H, T, m, &first, &count);
        // When the team is larger than H, the members past the last row get no band.
        if (count <= 0) return;
        YuvScratch<R> s;
        s.Place(mem + per * (size_t)m, W);
        YuvBand<R, kMode>(f, src, state, acc, noise, shift, first, first + count, s);
    });
    // The work memory is released whether or not the region succeeded.
    delete[] mem;
    return ok;
}

// ---- operations 3 and 4: bands of Y4UV cell rows ------------------------------------------------

template <bool kGuide>
bool RunY4UVTeam(Opt& f, const CY4UVImage& in, const CGrayImage& state, const CGrayImage* noise, const CGrayImage& flat,
                 CYUV420Image& out, const char* name) {
    const int w = RegionW(in), h = RegionH(in), dim = in.m_nDim;
    const int team = xlqpar::DefaultTeamSize();
    const size_t per = (y4uv::CellScratch<2>::Bytes(w, dim) + 63) & ~(size_t)63;
    uint8_t* mem = new (std::nothrow) uint8_t[per * (size_t)team];
    // A failed allocation is logged here; the shared exit below frees whatever was allocated and
    // also handles a refused output.
    if (mem == nullptr) XlqLogError("%s: no memory for the work rows of %d threads", name, team);
    if (mem == nullptr || !y4uv::PrepareOutput(out, w, h, dim)) {
        delete[] mem;
        return false;
    }
    if (kGuide) {
        // Add-back per noise coefficient: the line through (thr, plain) and (128, ghost).
        for (int v = 0; v < 256; ++v) {
            // Index v is the noise coefficient; the tables are filled before the team starts, so
            // the members only read them.
            f.m_nGhostAddBackYTable[v] =
                y4uv::GhostLine(f.m_nAddBackYCoef, f.m_nGhostAddBack[0], v, f.m_nNoiseCoefThre);
            f.m_nGhostAddBackUVTable[v] =
                y4uv::GhostLine(f.m_nAddBackUVCoef, f.m_nGhostAddBack[1], v, f.m_nNoiseCoefThre);
        }
    }
    // Rows go out in runs on demand (a member slowed by other work takes fewer); a row's result
    // does not depend on where its run starts.
    xlqpar::ChunkCounter rows(0, h, y4uv::RowChunk(h, team));
    // The team-size argument is unused: rows come from the shared counter, not from fixed bands.
    const bool ok = xlqpar::ParallelRegion(team, [&](int m, int) {
        y4uv::CellScratch<2> s;
        s.Place(mem + per * (size_t)m, w, dim);
        // win[row][column] holds the 5 x 5 cells around the current one, each with four luma
        // samples followed by U and V; SlideRow moves the window along the row.
        int32_t win[5][5][6] = {};
        int64_t b = 0, e = 0;
        while (rows.Next(&b, &e)) {
            y4uv::RunCellBand<2>(
                in, s, (int)b, (int)e, &CNLMDNSFilter7x7::Y4UVCellDistance5x5,
                [&](int y, const uint8_t* const* rows5, const uint16_t* dist) {
                    const uint8_t* stRow = nlmkernel::MapRow(state, y);
                    const uint8_t* nRow = noise != nullptr ? nlmkernel::MapRow(*noise, y) : nullptr;
                    const uint8_t* fRow = nlmkernel::MapRow(flat, y);
                    // Cell row y writes luma rows 2y and 2y + 1 of the output.
                    uint8_t* y0 = nlmkernel::YRow(out, 2 * y);
                    uint8_t* y1 = nlmkernel::YRow(out, 2 * y + 1);
                    uint8_t* uv = nlmkernel::UVRow(out, 2 * y);
                    y4uv::SlideRow<2>(win, rows5, dim, w, [&](int x) {
                        int32_t res[6];
                        // Cells whose flat-map value is below m_nFlatThreshold are copied from the
                        // centre unfiltered, skipping the weights and the accumulation.
                        if ((int32_t)fRow[x] < f.m_nFlatThreshold) {
                            for (int i = 0; i < 6; ++i) res[i] = win[2][2][i];
                        } else {
                            // Distances and cells in column-major window order.
                            uint16_t d[24];
                            int32_t cells[25][6], wts[25], dir = 0, str = 0;
                            // dist gives 25 row-major entries per cell, centre included; the loop
                            // reorders them to column-major without the centre, the layout that
                            // DistIndex and Y4UVWeightsTail read, and copies the cells in the same
                            // column-major order.
                            const uint16_t* dr = dist + (int64_t)25 * x;
                            int j = 0;
                            for (int ox = -2; ox <= 2; ++ox)
                                for (int oy = -2; oy <= 2; ++oy) {
                                    memcpy(cells[5 * (ox + 2) + (oy + 2)], win[oy + 2][ox + 2], sizeof(cells[0]));
                                    if (ox != 0 || oy != 0) d[j++] = dr[5 * (oy + 2) + (ox + 2)];
                                }
                            const int32_t* c = win[2][2];
                            // The four luma samples of the centre cell set its noise level.
                            const int32_t hN = f.CellNoiseLevelOpt(c[0] + c[1] + c[2] + c[3], x, y, kGuide);
                            if (kGuide) {
                                // nRow is set here: the guided form is reached only through
                                // DNSY4UVImage2D_L_5x5, which passes the noise map.
                                f.Y4UVWeights5x5(d, stRow[x], nRow[x], hN, wts, &dir, &str);
                                f.AccumulateY4UV5x5(wts, dir, str, nRow[x], cells, hN, res);
                            } else {
                                f.Y4UVWeights5x5NoGuide(d, stRow[x], hN, wts, &dir, &str);
                                f.AccumulateY4UV5x5NoGuide(wts, dir, str, cells, hN, res);
                            }
                        }
                        y4uv::WriteCell(res, y0, y1, uv, x, dim);
                    });
                });
        }
    });
    delete[] mem;
    return ok;
}

bool CheckY4UVCall(const CY4UVImage& in, const CGrayImage& state, const CGrayImage* noise, const CGrayImage& flat,
                   const char* name) {
    if (!y4uv::CheckCells(in, 3, 1, name)) return false;
    const int w = RegionW(in);
    if (!nlmkernel::CheckMap(state, w, name, "state")) return false;
    if (noise != nullptr && !nlmkernel::CheckMap(*noise, w, name, "noise-coefficient")) return false;
    return nlmkernel::CheckMap(flat, w, name, "flat");
}

}  // namespace

// ---- team frame -----------------------------------------------------------------------------------

void CNLMDNSFilter7x7Opt::BandOf(int H, int team, int member, int* first, int* count) {
    // Example H = 10, team 4: q = 2 and r = 2, so members 0 and 1 take rows 0..2 and 3..5, and
    // members 2 and 3 take rows 6..7 and 8..9; together the bands cover every row once.
    if (team < 1) team = 1;
    const int q = H / team, r = H % team;
    if (member < r) {
        *first = member * (q + 1);
        *count = q + 1;
    } else {
        *first = r + member * q;
        *count = q;
    }
}

bool CNLMDNSFilter7x7Opt::DNSYUV8Image2D(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                                         int shift) {
    // 7x7 window (R = 3) in mode 0, without a noise map.
    return RunYuvTeam<3, 0>(*this, src, dirMap, out, nullptr, shift, "CNLMDNSFilter7x7Opt::DNSYUV8Image2D");
}

bool CNLMDNSFilter7x7Opt::DNSYUV8Image2D_L(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                                           const CGrayImage& noiseMap, int shift) {
    return RunYuvTeam<3, 1>(*this, src, dirMap, out, &noiseMap, shift, "CNLMDNSFilter7x7Opt::DNSYUV8Image2D_L");
}

bool CNLMDNSFilter7x7Opt::DNSYUV8Image2D_5x5Parallel(const CRGBYUVImage& src, CGrayImage& dirMap,
                                                     CMultiChannelImage& out, int shift) {
    return RunYuvTeam<2, 0>(*this, src, dirMap, out, nullptr, shift, "CNLMDNSFilter7x7Opt::DNSYUV8Image2D_5x5");
}

bool CNLMDNSFilter7x7Opt::DNSYUV8Image2D_5x5(const CRGBYUVImage& src, CGrayImage& dirMap, CMultiChannelImage& out,
                                             int shift) {
    // Only shift 2 goes to the team path.
    if (shift == 2) return DNSYUV8Image2D_5x5Parallel(src, dirMap, out, shift);
    // Every other shift: the serial 5x5 kernel on the calling thread.
    return CNLMDNSFilter7x7::DNSYUV8Image2D_5x5(src, dirMap, out, shift);
}

bool CNLMDNSFilter7x7Opt::DNSY4UVImage2D_L_5x5(const CY4UVImage& in, CGrayImage& dirMap, const CGrayImage& noiseMap,
                                               const CGrayImage& flatMap, CYUV420Image& out) {
    const char* name = "CNLMDNSFilter7x7Opt::DNSY4UVImage2D_L_5x5";
    // The call is checked before the team allocates memory or rebuilds the ghost tables.
    if (!CheckY4UVCall(in, dirMap, &noiseMap, flatMap, name)) return false;
    return RunY4UVTeam<true>(*this, in, dirMap, &noiseMap, flatMap, out, name);
}

bool CNLMDNSFilter7x7Opt::DNSY4UVImage2D_L_5x5_NoGuide(const CY4UVImage& in, const CGrayImage& dirMap,
                                                       const CGrayImage& flatMap, CYUV420Image& out) {
    const char* name = "CNLMDNSFilter7x7Opt::DNSY4UVImage2D_L_5x5_NoGuide";
    if (!CheckY4UVCall(in, dirMap, nullptr, flatMap, name)) return false;
    return RunY4UVTeam<false>(*this, in, dirMap, nullptr, flatMap, out, name);
}

// ---- per-pixel step ---------------------------------------------------------------------------------

// The serial weights' pixel noise (luma gain, radial gain, held at the int32 range), so that a
// saturated gain gives the same value here as there.
int32_t CNLMDNSFilter7x7Opt::PixelNoiseGainOpt(int32_t yc, int32_t x, int32_t y, int shift, bool rounded) const {
    // The centre luma is held at 0..255, and the coordinates are shifted by shift & 31, which
    // keeps the amount of a 64-bit left shift below 32.
    return nlmfast::RadialPixelNoise(*this, Clamp(yc, 0, 255), (int32_t)((int64_t)x << (shift & 31)),
                                     (int32_t)((int64_t)y << (shift & 31)), rounded);
}

int32_t CNLMDNSFilter7x7Opt::SelectDirectionThresholdOpt(const int32_t* A, int32_t stateByte, int32_t e, int32_t* d,
                                                         int32_t* s) const {
    // The bound is held at the int32 range, as the serial selection holds it (a saturated pixel
    // noise passes it); the margin is capped there too, beyond every distance either way.
    int64_t h = Clamp(((int64_t)e * m_nMaxYNoise + 64) >> 7, INT32_MIN, INT32_MAX);
    const int64_t t = h * m_nDirThreCoef;
    // The margin is t / 16, rounded, and 1 when t <= 7; e.g. h = 200 with m_nDirThreCoef = 8 gives
    // t = 1600 and a margin of 100.
    const int32_t f = t <= 7 ? 1 : Clamp((t + 8) >> 4, INT32_MIN, INT32_MAX);
    int64_t lo = h >> 2;
    // lo is a quarter of h. If it isn't positive it becomes 1 and h is raised to at least 1, so
    // theta is at least 1 and the 32768 / theta in PowerWeightsOpt is defined.
    if (lo <= 0) {
        lo = 1;
        if (h <= 0) h = 1;
    }
    int32_t m = 0, mu = 0;
    DecideDirection(A, stateByte, f, m_bDirSmoothEnable, d, s, &m, &mu);
    // theta starts at the minimum and moves toward the middle mean by m_nAlpha / 128 (128 reaches
    // it), then is held within lo..h; e.g. m = 40, mu = 80 and alpha 64 give 60.
    int64_t theta = m + ((int64_t)m_nAlpha * (mu - m)) / 128;
    if (theta > h) theta = h;
    if (theta < lo) theta = lo;
    return (int32_t)theta;
}

int32_t CNLMDNSFilter7x7Opt::SelectDirectionThresholdFusionOpt(const int32_t* A, int32_t stateByte, int32_t e,
                                                               int32_t L, int32_t* d, int32_t* s) const {
    const int64_t span = 128 - m_nNoiseCoefThre;
    // The noise maximum runs linearly from m_nMaxYNoise at L = m_nNoiseCoefThre to
    // m_nFusionMaxYNoise at L = 128, and a zero span keeps m_nMaxYNoise. Example: threshold 64,
    // maxima 100 and 200, L = 96 give 150.
    const int64_t nmax =
        m_nMaxYNoise + (span == 0 ? 0 : ((int64_t)(m_nFusionMaxYNoise - m_nMaxYNoise) * (L - m_nNoiseCoefThre)) / span);
    // Bounds held at the int32 range, as the serial selection holds them.
    const __int128 h1 = ((__int128)nmax * e + 64) >> 7;
    const __int128 v = h1 * L + 64;
    const __int128 hv = v >> 7, lov = v >> 9;
    int64_t h = nlmfast::SatS32(hv);
    int64_t lo = nlmfast::SatS32(lov);
    // The margin comes from the saturated h, in sixteenths, rounded, and is at least 1.
    int64_t f = (h * m_nDirThreCoef + 8) >> 4;
    if (f <= 0) f = 1;
    if (lo <= 0) {
        lo = 1;
        if (h <= 0) h = 1;
    }
    int32_t m = 0, mu = 0;
    DecideDirection(A, stateByte, (int32_t)(f > INT32_MAX ? INT32_MAX : f), m_bDirSmoothEnable, d, s, &m, &mu);
    // The same interpolation as the plain selection, but rounded instead of truncated.
    int64_t theta = m + (((int64_t)m_nAlpha * (mu - m) + 64) >> 7);
    if (theta > h) theta = h;
    if (theta < lo) theta = lo;
    return (int32_t)theta;
}

void CNLMDNSFilter7x7Opt::NLMWeights7x7Opt(const uint16_t* dist, int32_t stateByte, int32_t e, int32_t* weights,
                                           int32_t* d, int32_t* s) const {
    int32_t A[4];
    DirectionalOpt<7>(dist, A);
    // The threshold call also reports direction and strength through d and s; its result sets the
    // scale of every power weight.
    PowerWeightsOpt<7>(dist, SelectDirectionThresholdOpt(A, stateByte, e, d, s), weights);
}

void CNLMDNSFilter7x7Opt::NLMWeights7x7FusionOpt(const uint16_t* dist, int32_t stateByte, int32_t e, int32_t L,
                                                 int32_t* weights, int32_t* d, int32_t* s) const {
    int32_t A[4];
    DirectionalOpt<7>(dist, A);
    PowerWeightsOpt<7>(dist, SelectDirectionThresholdFusionOpt(A, stateByte, e, L, d, s), weights);
}

void CNLMDNSFilter7x7Opt::NLMWeights5x5Opt(const uint16_t* dist, int32_t stateByte, int32_t e, int32_t* weights,
                                           int32_t* d, int32_t* s) const {
    int32_t A[4];
    DirectionalOpt<5>(dist, A);
    PowerWeightsOpt<5>(dist, SelectDirectionThresholdOpt(A, stateByte, e, d, s), weights);
}

void CNLMDNSFilter7x7Opt::AccumulateYUV5x5Scaled(const int32_t* weights, int32_t d, int32_t s, int32_t* result, int,
                                                 int shift, const uint8_t* window, int32_t e) const {
    AccumulateScaled<5>(*this, weights, d, s, result, shift, window, e);
}

void CNLMDNSFilter7x7Opt::AccumulateYUV7x7Scaled(const int32_t* weights, int32_t d, int32_t s, int32_t* result, int,
                                                 int shift, const uint8_t* window, int32_t e) const {
    AccumulateScaled<7>(*this, weights, d, s, result, shift, window, e);
}

// ---- per-cell step ------------------------------------------------------------------------------------

float CNLMDNSFilter7x7Opt::ReciprocalEstimate(float x) {
    uint32_t bits = 0;
    memcpy(&bits, &x, sizeof(bits));
    // E is the unbiased exponent and a the top mantissa bits with the implicit one, so x is about
    // a / 256 * 2^E, with a in 256..511.
    const int32_t E = (int32_t)((bits >> 23) & 0xFF) - 127;
    const uint32_t f = bits & 0x7FFFFF;
    const uint32_t a = 256 + (f >> 15);
    // r approximates 2^17 / a, rounded: a = 256 gives 1022 and then 511, while a = 511 gives 512
    // and then 256. For x = 1 the result is 511 * 2^-9, about 0.998.
    const uint32_t bb = (1u << 19) / (2 * a + 1);
    const uint32_t r = (bb + 1) / 2;
    // r * 2^(-E - 9): scaling by a power of two is exact. r lies in 256..511, so the result is
    // 2^(-E - 1) (1 + (r - 256) / 256), built from its fields when that exponent is a normal one.
    const int32_t field = 126 - E;
    if (field >= 1 && field <= 254) {
        const uint32_t out = ((uint32_t)field << 23) | ((r - 256u) << 15);
        float v = 0.0f;
        memcpy(&v, &out, sizeof(v));
        return v;
    }
    // Outside the normal exponent range, ldexp scales r directly.
    return std::ldexp((float)r, -E - 9);
}

// The mean luma of the cell (sum >> 2) through the same pixel noise as the serial weights.
int32_t CNLMDNSFilter7x7Opt::CellNoiseLevelOpt(int32_t lumaSum, int32_t i, int32_t y, bool rounded) const {
    // A cell covers 2 x 2 luma pixels, so its sum is held at 0..1020 (four bytes) and its cell
    // coordinates are doubled.
    return nlmfast::RadialPixelNoise(*this, Clamp(lumaSum, 0, 1020) >> 2, 2 * i, 2 * y, rounded);
}

// Shared tail of the two weight forms: margin from hi, decision, threshold, weights.
static void Y4UVWeightsTail(const Opt& f, const uint16_t* dist, int32_t stateByte, int64_t hi, int64_t lo,
                            bool roundedBlend, int32_t* w, int32_t* d, int32_t* s) {
    int32_t A[4];
    // The same lines as DirectionalOpt<5>: once the centre is dropped, entries 6 and 17 are (-1,
    // -1) and (1, 1), 11 and 12 are the vertical neighbours, 8 and 15 the anti-diagonal, and 7 and
    // 16 the horizontal neighbours.
    A[0] = ((int32_t)dist[6] + dist[17]) >> 1;
    A[1] = ((int32_t)dist[11] + dist[12]) >> 1;
    A[2] = ((int32_t)dist[8] + dist[15]) >> 1;
    A[3] = ((int32_t)dist[7] + dist[16]) >> 1;
    // The margin comes from hi before hi is raised below, in sixteenths, rounded and at least 1.
    int64_t m = (hi * f.m_nDirThreCoef + 8) >> 4;
    if (m <= 0) m = 1;
    int32_t mn = 0, mid = 0;
    DecideDirection(A, stateByte, (int32_t)(m > INT32_MAX ? INT32_MAX : m), f.m_bDirSmoothEnable, d, s, &mn, &mid);
    // The floor runs after the decision and keeps t at least 1 for the division below.
    if (lo <= 0) {
        lo = 1;
        if (hi <= 0) hi = 1;
    }
    int64_t t = roundedBlend ? mn + ((((int64_t)mid - mn) * f.m_nAlpha + 64) >> 7)
                             : mn + (((int64_t)mid - mn) * f.m_nAlpha) / 128;
    if (t > hi) t = hi;
    if (t < lo) t = lo;
    // The same power weights as PowerWeightsOpt with K = 5 and the centre at 12.
    const int64_t q = 32768 / t;
    for (int p = 0; p < 25; ++p) {
        if (p == 12) {
            w[p] = 256;
            continue;
        }
        const int64_t e = ((int64_t)dist[DistIndex(p, 12)] * q) >> 15;
        w[p] = e <= 8 ? (1 << (8 - e)) : 0;
    }
}

void CNLMDNSFilter7x7Opt::Y4UVWeights5x5(const uint16_t* dist, int32_t stateByte, int32_t b, int32_t h,
                                         int32_t* weights, int32_t* d, int32_t* s) const {
    const int64_t span = 128 - m_nNoiseCoefThre;
    // As in the fusion selection, the maximum is interpolated by the noise coefficient b; X is
    // then b times the rounded h * N / 128, plus 64 for rounding.
    const int64_t N =
        m_nMaxYNoise + (span == 0 ? 0 : ((int64_t)(m_nFusionMaxYNoise - m_nMaxYNoise) * (b - m_nNoiseCoefThre)) / span);
    const int64_t X = (int64_t)b * (((int64_t)h * N + 64) >> 7) + 64;
    // hi is X / 128 and lo is X / 512, a quarter of hi; the guided form rounds the threshold
    // blend.
    Y4UVWeightsTail(*this, dist, stateByte, X >> 7, X >> 9, true, weights, d, s);
}

void CNLMDNSFilter7x7Opt::Y4UVWeights5x5NoGuide(const uint16_t* dist, int32_t stateByte, int32_t h, int32_t* weights,
                                                int32_t* d, int32_t* s) const {
    const int64_t hi = ((int64_t)h * m_nMaxYNoise + 64) >> 7;
    // The unguided bound uses only m_nMaxYNoise, with lo a quarter of hi and a truncated blend.
    Y4UVWeightsTail(*this, dist, stateByte, hi, hi >> 2, false, weights, d, s);
}

// Chroma weights, direction shaping, means by the reciprocal estimate and add-back.
static void AccumulateCells(const Opt& f, int32_t* w, int32_t d, int32_t S, const int32_t (*cells)[6], int64_t aY,
                            int64_t aUV, int32_t* out) {
    const int32_t* c = cells[12];
    // Cells hold bytes: a squared chroma difference (at most 65025) times a 16-bit reciprocal
    // stays below 2^32.
    const uint32_t inv0 = f.m_nUVNoiseRecip[0] & 0xFFFF, inv1 = f.m_nUVNoiseRecip[1] & 0xFFFF;
    // The centre enters the chroma sums with a fixed weight of 256, whatever its luma weight.
    int64_t Ct = 256, SU = 256 * (int64_t)c[4], SV = 256 * (int64_t)c[5];
    for (int p = 0; p < 25; ++p) {
        if (p == 12) continue;
        const int32_t du = cells[p][4] - c[4], dv = cells[p][5] - c[5];
        // z sums the scaled squared U and V differences; the chroma power weight halves with each
        // step and is 0 past 8.
        const uint32_t z = (((uint32_t)(du * du) * inv0) >> 15) + (((uint32_t)(dv * dv) * inv1) >> 15);
        const int64_t cf = z <= 8 ? ((int64_t)1 << (8 - z)) : 0;
        // Chroma weights are formed from the luma weights before the direction shaping below
        // rewrites w, so chroma never sees the shaping.
        const int64_t cw = (16 * (int64_t)w[p] + (cf - w[p]) * f.m_nUVWCoef) >> 4;
        Ct += cw;
        SU += cw * cells[p][4];
        SV += cw * cells[p][5];
    }
    if (f.m_bDirWeightEnable != 0 && S != 0) {
        // Class-0 weights stay as they are, class 1 is scaled by B / 32 and class 2 by A / 32. S =
        // 32 gives A = 0 and B = 8, clearing every weight two steps off the line; S = 24 gives 8
        // and 14.
        const int32_t A = 32 - S, B = 32 - ((3 * S) >> 2);
        for (int p = 0; p < 25; ++p) {
            const int cls = LineClassOpt(d, p / 5 - 2, p % 5 - 2);
            if (cls == 1) w[p] = (int32_t)(((int64_t)w[p] * B) >> 5);
            if (cls == 2) w[p] = (int32_t)(((int64_t)w[p] * A) >> 5);
        }
    }
    // Luma weights are at most 256 and samples bytes: the sums stay far inside 32 bits.
    int32_t Tw = 0, Sj[4] = {0, 0, 0, 0};
    for (int p = 0; p < 25; ++p) {
        Tw += w[p];
        for (int j = 0; j < 4; ++j) Sj[j] += w[p] * cells[p][j];
    }
    for (int j = 0; j < 4; ++j) {
        // No luma weight keeps the centre.
        const int64_t Yf = Tw > 0 ? (int64_t)((float)Sj[j] * Opt::ReciprocalEstimate((float)Tw)) : c[j];
        // The add-back moves the mean back toward the centre by aY / 16: 0 keeps the mean and 16
        // gives the centre.
        out[j] = (int32_t)(Yf + (c[j] - Yf) * aY / 16);
    }
    const float rc = Opt::ReciprocalEstimate((float)Ct);
    // Ct starts at 256 from the centre, and the Ct > 0 check guards both means.
    const int64_t Uf = Ct > 0 ? (int64_t)(rc * (float)SU) : c[4];
    const int64_t Vf = Ct > 0 ? (int64_t)(rc * (float)SV) : c[5];
    out[4] = (int32_t)(Uf + (c[4] - Uf) * aUV / 16);
    out[5] = (int32_t)(Vf + (c[5] - Vf) * aUV / 16);
}

void CNLMDNSFilter7x7Opt::AccumulateY4UV5x5(int32_t* weights, int32_t d, int32_t s, int32_t b,
                                            const int32_t (*cells)[6], int32_t h, int32_t* out) const {
    const int bi = Clamp(b, 0, 255);
    // The ghost tables are filled by RunY4UVTeam before the team runs; clamping b keeps the index
    // within the 256 entries.
    int64_t aY = m_nGhostAddBackYTable[bi];
    // Local gain scales the add-back by 128 / h, with h held at 128..256.
    if (m_bAddBackLocalGainEnable) aY = aY * 128 / Clamp(h, 128, 256);
    AccumulateCells(*this, weights, d, s, cells, aY, m_nGhostAddBackUVTable[bi], out);
}

void CNLMDNSFilter7x7Opt::AccumulateY4UV5x5NoGuide(int32_t* weights, int32_t d, int32_t s, const int32_t (*cells)[6],
                                                   int32_t h, int32_t* out) const {
    int64_t aY = m_nAddBackYCoef;
    // Here the add-back is always scaled by noise: above 255 it is halved, for h in 129..255 it is
    // scaled by 128 / h, and at 128 or below it keeps the full coefficient.
    if (h > 255)
        aY = aY >> 1;
    else if (h > 128)
        aY = aY * 128 / h;
    AccumulateCells(*this, weights, d, s, cells, aY, m_nAddBackUVCoef, out);
}
