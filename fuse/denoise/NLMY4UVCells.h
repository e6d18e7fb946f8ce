// Shared parts of the Y4UV cell kernels: input and map checks, the parameter block of the Y4UV
// wrappers, the output set-up, the cell-row addressing and the writing of one filtered cell.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "fuse/core/DebugLog.h"
#include "fuse/core/ParallelFor.h"
#include "fuse/denoise/NLMDNSFilter7x7.h"
#include "fuse/denoise/NLMKernelUtil.h"
#include "fuse/denoise/NLMY4UVSimd.h"

namespace y4uv {

// A cell image with a buffer, 4 or 6 bytes a cell, a region of at least minW x minH cells inside
// its buffer. False with a log line.
inline bool CheckCells(const CY4UVImage& in, int minW, int minH, const char* name) {
    const int w = nlmkernel::RegionW(in), h = nlmkernel::RegionH(in);
    if (in.m_nDim != 4 && in.m_nDim != 6) {
        XlqLogError("%s: %d bytes a cell refused (4 or 6)", name, in.m_nDim);
        return false;
    }
    if (!nlmkernel::Covers(in, in.m_nDim, w, h) || in.m_nLeft < 0 || in.m_nTop < 0 || w < minW || h < minH) {
        XlqLogError("%s: cell image %d x %d refused (at least %d x %d cells inside its buffer)", name, w, h, minW,
                    minH);
        return false;
    }
    return true;
}

// Row r (0..h-1) of the cell region, through the stride.
inline const uint8_t* CellRow(const CY4UVImage& in, int r) {
    return in.m_pData + (int64_t)in.m_nDim * ((int64_t)(in.m_nTop + r) * in.m_nStride + in.m_nLeft);
}

// Sizes the output to 2w x 2h (see nlmkernel::PrepareYuvOutput). A new chroma plane that a
// luma-only cell image leaves unwritten is set to 128.
inline bool PrepareOutput(CYUV420Image& out, int w, int h, int dim) {
    bool fresh = false;
    if (!nlmkernel::PrepareYuvOutput(out, w, h, &fresh)) return false;
    if (fresh && dim <= 4) memset(out.m_pUV, 128, (size_t)(2 * w) * (size_t)h);
    return true;
}

// Parameter block of the Y4UV wrappers. A missing UVNoise pair is refused before anything is
// stored. fusionCoef: the multi-frame forms also store the fusion noise and lower the ghost
// add-backs to the plain ones (then at least 0).
inline bool StoreParams(CNLMDNSFilter7x7& f, const char* name, int minYNoise, int maxYNoise, const int* fusionCoef,
                        const int* uvNoise, int alpha, int addBackY, int addBackUV) {
    if (uvNoise == nullptr) {
        XlqLogError("%s: no UVNoise values", name);
        return false;
    }
    f.m_nMaxY = 255;
    f.m_nMinYNoise = minYNoise;
    f.m_nMaxYNoise = maxYNoise;
    for (int i = 0; i < 2; ++i) {
        f.m_nUVNoise[i] = uvNoise[i];
        f.m_nUVNoiseRecip[i] = uvNoise[i] != 0 ? 0x8000 / uvNoise[i] : 0;
    }
    f.m_nAddBackYCoef = addBackY;
    f.m_nAddBackUVCoef = addBackUV;
    f.m_nAlpha = alpha;
    if (fusionCoef != nullptr) {
        f.m_nFusionMinYNoise = (int32_t)(((int64_t)minYNoise * *fusionCoef + 8) >> 4);
        f.m_nFusionMaxYNoise = (int32_t)(((int64_t)maxYNoise * *fusionCoef + 8) >> 4);
        if (addBackY < f.m_nGhostAddBack[0]) f.m_nGhostAddBack[0] = addBackY;
        if (addBackUV < f.m_nGhostAddBack[1]) f.m_nGhostAddBack[1] = addBackUV;
        for (int i = 0; i < 2; ++i)
            if (f.m_nGhostAddBack[i] < 0) f.m_nGhostAddBack[i] = 0;
    }
    return true;
}

inline void PrintParams(const CNLMDNSFilter7x7& f, bool ghost, int minYNoise, int maxYNoise, const int* uvNoise,
                        int alpha, int addBackY, int addBackUV) {
    if (ghost)
        printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackYUV=[%d,%d] GhostAddBack=[%d,%d]\n",
               minYNoise, maxYNoise, uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV, f.m_nGhostAddBack[0],
               f.m_nGhostAddBack[1]);
    else
        printf("MinYNoise=%d MaxYNoise=%d UVNoise=[%d,%d] Alpha=%d AddBackYUV=[%d,%d]\n", minYNoise, maxYNoise,
               uvNoise[0], uvNoise[1], alpha, addBackY, addBackUV);
}

inline uint8_t Byte(int32_t v) {
    return (uint8_t)(v < 0 ? 0 : (v > 255 ? 255 : v));
}

// Writes one cell's Y0..Y3 to its 2x2 block and, with chroma, U and V to the chroma row.
inline void WriteCell(const int32_t* v, uint8_t* yRow0, uint8_t* yRow1, uint8_t* uvRow, int x, int dim) {
    yRow0[2 * x] = Byte(v[0]);
    yRow0[2 * x + 1] = Byte(v[1]);
    yRow1[2 * x] = Byte(v[2]);
    yRow1[2 * x + 1] = Byte(v[3]);
    if (dim > 4) {
        uvRow[2 * x] = Byte(v[4]);
        uvRow[2 * x + 1] = Byte(v[5]);
    }
}

// Mean of the four luma values of a window cell, limited to 0..255.
inline int32_t CellLuma(const int32_t* c) {
    const int32_t m = (c[0] + c[1] + c[2] + c[3]) >> 2;
    return m < 0 ? 0 : (m > 255 ? 255 : m);
}

// Add-back on the line through (thr, plain) and (128, ghost) for every coefficient b; 0 when thr
// is 128.
inline int32_t GhostLine(int32_t plain, int32_t ghost, int32_t b, int32_t thr) {
    if (thr == 128) return 0;
    return (int32_t)(((int64_t)(b - thr) * ghost + (int64_t)(128 - b) * plain) / (128 - thr));
}

// Plain add-back moved toward the ghost add-back as the noise coefficient g rises from thr to 128
// (truncating; g outside that range extrapolates). Off at thr >= 128.
inline int32_t GhostRamp(int32_t plain, int32_t ghost, int32_t g, int32_t thr) {
    if (thr >= 128) return plain;
    return (int32_t)(((int64_t)plain * (128 - g) + (int64_t)(g - thr) * ghost) / (128 - thr));
}

// Weight factor /32 of window position (row r, column q) of a window centred at (c, c) for
// direction dir: on the direction's line through the centre 32, one step off it `near`, further
// `far`.
inline int32_t ShapeFactor(int dir, int r, int q, int c, int32_t nearF, int32_t farF) {
    int d;
    switch (dir) {
        case 0: d = q - r; break;
        case 1: d = q - c; break;
        case 2: d = r + q - 2 * c; break;
        default: d = r - c; break;
    }
    if (d < 0) d = -d;
    return d == 0 ? 32 : (d == 1 ? nearF : farF);
}

// Luma add-back scaled by 128 / clamp(gain, 128, 256) when the local-gain switch is on.
inline int32_t GainScaledAddBack(const CNLMDNSFilter7x7& f, int32_t aY) {
    if (!f.m_bAddBackLocalGainEnable) return aY;
    int32_t g = f.m_nPixelNoise;
    g = g < 128 ? 128 : (g > 256 ? 256 : g);
    return (int32_t)(((int64_t)aY * 128) / g);
}

// Chroma-similarity weight 2^e: 0 for e < 0, and 2^30 past 30 (a negative UV noise gives a negative
// reciprocal and so an exponent above 8; 2^e would leave 64 bits).
inline int64_t ChromaPower(int64_t e) { return e < 0 ? 0 : ((int64_t)1 << (e > 30 ? 30 : e)); }

// Weighted chroma mean pulled back toward the centre by aUV/16; no weight keeps the centre.
inline int32_t ChromaResult(int64_t sum, int64_t wsum, int32_t centre, int32_t aUV) {
    if (wsum == 0) return centre;
    const int64_t mean = 128 + (sum - 128 * wsum) / wsum;
    return (int32_t)(mean + ((centre - mean) * aUV) / 16);
}

// Cell filter of the Y4UV kernels over K window cells (cells[k] = Y0..Y3, U, V; centre ck):
// add-backs aY, aUV (aY gain-scaled here); shape(k, w) gives the direction-shaped luma weight
// (called only when shaping is on); the chroma weights blend the luma weight (unshaped, or shaped
// when chromaShaped) with the chroma-similarity weight. All-zero luma weights keep the centre.
template <int K, class ShapeFn>
void FilterCell(const CNLMDNSFilter7x7& f, const int32_t (*cells)[6], int ck, const int32_t* w, bool shapeOn,
                ShapeFn shape, bool chromaShaped, int32_t* out, int dim, int32_t aY, int32_t aUV) {
    aY = GainScaledAddBack(f, aY);
    const int32_t* ctr = cells[ck];
    const int n = dim < 6 ? dim : 6;
    for (int i = 0; i < n; ++i) out[i] = ctr[i];
    const bool chroma = dim > 4;
    auto chromaPass = [&](const int32_t* cw) {
        int64_t M = 0, BU = 0, BV = 0;
        for (int k = 0; k < K; ++k) {
            const int64_t dU = cells[k][4] - ctr[4], dV = cells[k][5] - ctr[5];
            const int64_t e = 8 - ((dU * dU * f.m_nUVNoiseRecip[0]) >> 15) - ((dV * dV * f.m_nUVNoiseRecip[1]) >> 15);
            const int64_t t = ChromaPower(e);
            const int64_t q = ((t - cw[k]) * f.m_nUVWCoef + 16 * (int64_t)cw[k]) >> 4;
            M += q;
            BU += q * cells[k][4];
            BV += q * cells[k][5];
        }
        out[4] = Byte(ChromaResult(BU, M, ctr[4], aUV));
        out[5] = Byte(ChromaResult(BV, M, ctr[5], aUV));
    };
    if (aY == 16) {
        if (chroma && aUV <= 15) chromaPass(w);
        return;
    }
    int32_t g[K];
    for (int k = 0; k < K; ++k) g[k] = shapeOn ? shape(k, w[k]) : w[k];
    int64_t L = 0, A[4] = {0, 0, 0, 0};
    for (int k = 0; k < K; ++k) {
        L += g[k];
        for (int i = 0; i < 4; ++i) A[i] += (int64_t)g[k] * cells[k][i];
    }
    if (L != 0) {
        // Q22 reciprocal of the weight sum: a mean may come out one below the exact quotient.
        const int64_t inv = 4194304 / L;
        for (int i = 0; i < 4; ++i) {
            const int64_t mean = (A[i] * inv) >> 22;
            out[i] = Byte((int32_t)(mean + ((ctr[i] - mean) * aY) / 16));
        }
    }
    if (chroma) chromaPass(chromaShaped ? g : w);
}

// Distance of every cell x of the centre row to cell x + dx (reflected) of the other row, written
// at dist[x * stride]: (sum over the four luma bytes of the squared, or absolute, difference) >> 2.
template <bool kAbs>
void CellDistanceOffset(const uint8_t* centre, const uint8_t* other, uint16_t* dist, int dx, int step, int w,
                        int stride) {
    auto one = [&](int x, int j) {
        const uint8_t* a = centre + (int64_t)step * x;
        const uint8_t* b = other + (int64_t)step * j;
        int32_t s = 0;
        for (int i = 0; i < 4; ++i) {
            const int32_t d = (int32_t)b[i] - (int32_t)a[i];
            s += kAbs ? (d < 0 ? -d : d) : d * d;
        }
        dist[(int64_t)stride * x] = (uint16_t)(s >> 2);
    };
    // Cells whose partner lies inside the row need no reflection.
    const int lo = dx < 0 ? -dx : 0, hi = dx > 0 ? w - dx : w;
    for (int x = 0; x < lo && x < w; ++x) one(x, nlmkernel::Reflect(x + dx, w));
    for (int x = lo; x < hi; ++x) one(x, x + dx);
    for (int x = hi > lo ? hi : lo; x < w; ++x) one(x, nlmkernel::Reflect(x + dx, w));
}

// Cell distances of the centre row for all (2R+1)^2 offsets: rows is the middle of 2R+1 row
// pointers; (sum over the four luma bytes of the squared, or absolute, difference) >> 2.
template <int R, bool kAbs>
void CellDistances(const uint8_t* const* rows, uint16_t* dist, int step, int w) {
    constexpr int S = 2 * R + 1, K = S * S;
    for (int dy = -R; dy <= R; ++dy) {
        const uint8_t* other = rows[dy];
        for (int dx = -R; dx <= R; ++dx) {
            CellDistanceOffset<kAbs>(rows[0], other, dist + S * (dy + R) + (dx + R), dx, step, w, K);
        }
    }
}

// Slides the (2R+1)^2 window of cells along one row and calls cell(x) for every cell. rowsN are
// the gather slots of window rows 0..2R (cell x at (2R+1) * dim * x); columns reflect without
// repeating the edge cell.
template <int R, class CellFn>
void SlideRow(int32_t (&win)[2 * R + 1][2 * R + 1][6], const uint8_t* const* rowsN, int dim, int w, CellFn cell,
              bool repeatLeft = false) {
    constexpr int S = 2 * R + 1;
    const int n = dim < 6 ? dim : 6;
    const int64_t step = (int64_t)S * dim;
    auto load = [&](int q, int x) {
        for (int r = 0; r < S; ++r) {
            const uint8_t* p = rowsN[r] + step * x;
            for (int c = 0; c < n; ++c) win[r][q][c] = p[c];
        }
    };
    // Columns left of cell 0 reflect, or repeat cell 0 (repeatLeft).
    for (int q = 0; q < 2 * R; ++q) load(q, q < R && repeatLeft ? 0 : nlmkernel::Reflect(q - R, w));
    for (int x = 0; x < w; ++x) {
        if (x + R <= w - 1) {
            load(2 * R, x + R);
        } else {
            // Cell w - 1 - (x + R - (w - 1)) is already in the window.
            const int from = 2 * R - 2 * (x + R - (w - 1));
            for (int r = 0; r < S; ++r) memcpy(win[r][2 * R], win[r][from], sizeof(win[r][2 * R]));
        }
        cell(x);
        for (int r = 0; r < S; ++r) memmove(win[r][0], win[r][1], 2 * R * sizeof(win[r][0]));
    }
}

// Work memory of the (2R+1)^2-window cell frame for one band of rows of width w.
template <int R>
struct CellScratch {
    static constexpr int S = 2 * R + 1, K = S * S;
    static size_t Bytes(int w, int dim) {
        return (size_t)w * S * dim + 64 + ((size_t)w * 3 * K) * sizeof(uint32_t) + (size_t)w * K * sizeof(uint16_t) +
               64;
    }
    // Lays the three buffers out in `base` (Bytes(w, dim) bytes).
    void Place(uint8_t* base, int w, int dim) {
        gather = base;
        size_t off = ((size_t)w * S * dim + 63) & ~(size_t)63;
        sums = reinterpret_cast<uint32_t*>(base + off);
        off += (size_t)w * 3 * K * sizeof(uint32_t);
        dist = reinterpret_cast<uint16_t*>(base + off);
    }
    uint8_t* gather = nullptr;
    uint32_t* sums = nullptr;
    uint16_t* dist = nullptr;
};

// Rows y0 .. y1 - 1 of the (2R+1)^2-window frame (R = 2, 3): distance rows y0 - 1 .. y1 (rows
// outside the image reflected about its ends, then kept inside; the compared rows reflected from
// the unreflected index), each summed horizontally (end cells counted twice) into one of three
// rotating slots; their vertical sum / 9 gives the patch distances of row y. The 2R+1 window rows
// are gathered cell by cell. distRow(rowsMid, dist, dim, w) computes one distance row;
// row(y, rowsN, dist) filters cell row y. The result of a row does not depend on y0.
template <int R, class DistFn, class RowFn>
void RunCellBand(const CY4UVImage& in, CellScratch<R>& s, int y0, int y1, DistFn distRow, RowFn row) {
    constexpr int S = 2 * R + 1, K = S * S;
    const int w = nlmkernel::RegionW(in), h = nlmkernel::RegionH(in), dim = in.m_nDim;
    auto src = [&](int v) {
        int r = nlmkernel::Reflect(v, h);
        r = r < 0 ? 0 : (r > h - 1 ? h - 1 : r);
        return CellRow(in, r);
    };
    auto push = [&](int v, int slot) {
        const uint8_t* t[S];
        for (int d = -R; d <= R; ++d) t[d + R] = src(v + d);
        distRow(t + R, s.dist, dim, w);
        CNLMDNSFilter7x7::BoxSum3x3RowsU16(s.dist, s.sums + slot * K, K, w);
    };
    // Gather slot of virtual row v: the window rows use S distinct slots.
    auto slotOf = [](int v) { return ((v % S) + S) % S; };
    auto gatherRow = [&](int v) {
        const uint8_t* r = src(v);
        uint8_t* g = s.gather + (int64_t)slotOf(v) * dim;
        for (int x = 0; x < w; ++x) memcpy(g + (int64_t)S * dim * x, r + (int64_t)dim * x, (size_t)dim);
    };
    int order[3] = {0, 1, 2};
    push(y0 - 1, order[0]);
    push(y0, order[1]);
    for (int v = y0 - R; v < y0 + R; ++v) gatherRow(v);
    for (int y = y0; y < y1; ++y) {
        push(y + 1, order[2]);
        // The three slots of a cell are summed in any order: their vertical sum / 9.
        nlmopt::BoxMean9Slots(s.sums, s.dist, K, w);
        gatherRow(y + R);
        const uint8_t* rowsN[S];
        for (int d = -R; d <= R; ++d) rowsN[d + R] = s.gather + (int64_t)slotOf(y + d) * dim;
        row(y, rowsN, s.dist);
        const int o = order[0];
        order[0] = order[1];
        order[1] = order[2];
        order[2] = o;
    }
}

// Team for h rows: the calling thread's default team, at most one member a row.
inline int TeamForRows(int h) {
    int team = xlqpar::DefaultTeamSize();
    if (team > h) team = h;
    return team < 1 ? 1 : team;
}

// Rows a member takes at a time when a team shares a frame: about eight runs per member (at least
// 16 rows, so the two rows primed at a run's start stay a small share), handed out on demand so
// that a member slowed by other work on the machine takes fewer. A team of one takes all rows.
inline int64_t RowChunk(int h, int team) {
    if (team <= 1) return h < 1 ? 1 : h;
    const int64_t c = xlqpar::BalancedChunk(h, team);
    return c < 16 ? 16 : c;
}

// Runs band(g, member, team) for every member of the team, each on its own copy g of the filter
// object (the window and the per-cell noise are per-cell working state); a team of one runs on
// the object itself.
template <class BandFn>
bool RunOnTeam(CNLMDNSFilter7x7& f, int team, BandFn band) {
    if (team <= 1) {
        band(f, 0, 1);
        return true;
    }
    return xlqpar::ParallelRegion(team, [&](int m, int T) {
        CNLMDNSFilter7x7 g(f);
        band(g, m, T);
    });
}

// The whole frame, its rows handed out in runs over the calling thread's team (each member runs
// on its own copy of the filter object: the window and the per-cell noise are per-cell working
// state); with a team of one the object itself runs. Work memory is taken before the output is
// touched; false (logged) when memory is missing. row(g, y, rowsN, dist, yRow0, yRow1, uvRow)
// filters cell row y with filter g. A row's result does not depend on the team. inOrder: one
// member, every row after the one above it (rows that share a rewritten map row).
template <int R, class DistFn, class RowFn>
bool RunCells(CNLMDNSFilter7x7& f, const CY4UVImage& in, CYUV420Image& out, const char* name, DistFn distRow,
              RowFn row, bool inOrder = false) {
    const int w = nlmkernel::RegionW(in), h = nlmkernel::RegionH(in), dim = in.m_nDim;
    const int team = inOrder ? 1 : TeamForRows(h);
    const size_t per = (CellScratch<R>::Bytes(w, dim) + 63) & ~(size_t)63;
    uint8_t* mem = new (std::nothrow) uint8_t[per * (size_t)team];
    if (mem == nullptr) XlqLogError("%s: no memory for the work rows of width %d", name, w);
    if (mem == nullptr || !PrepareOutput(out, w, h, dim)) {
        delete[] mem;
        return false;
    }
    xlqpar::ChunkCounter rows(0, h, RowChunk(h, team));
    auto band = [&](CNLMDNSFilter7x7& g, int m, int) {
        CellScratch<R> s;
        s.Place(mem + per * (size_t)m, w, dim);
        int64_t b = 0, e = 0;
        while (rows.Next(&b, &e))
            RunCellBand<R>(in, s, (int)b, (int)e, distRow, [&](int y, const uint8_t* const* rowsN, const uint16_t* dist) {
                row(g, y, rowsN, dist, nlmkernel::YRow(out, 2 * y), nlmkernel::YRow(out, 2 * y + 1),
                    nlmkernel::UVRow(out, 2 * y));
            });
    };
    const bool ok = RunOnTeam(f, team, band);
    delete[] mem;
    return ok;
}

}  // namespace y4uv
