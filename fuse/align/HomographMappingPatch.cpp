// Patch-grid warps: the YUV 4:2:0 mesh warp (16 x 16 patches translated by their top-left node),
// the direct patch warp (four-corner positions, Q7 weights) and the tile warp kernel shared with
// the per-patch transform warp (Q14 positions, source box copied into a scratch tile).
#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <limits>
#include <new>
#include <type_traits>

#include "fuse/align/HomographMappingFilter.h"
#include "fuse/align/HomographMappingInternal.h"
#include "fuse/core/ParallelFor.h"

namespace homog {

namespace {

// Whole-sample mirror about the first and last index, then clamped (a position more than one
// image size outside stays inside the image).
inline int MirrorIndex(int v, int n) {
    // Mirrors without repeating the edge sample, so index -1 reads 1 and index n reads n - 2. For
    // example, with n = 10, v = -3 gives 3, v = 12 gives 6, and v = -12 or v = 19 falls beyond one
    // reflection and pins to 0 or 9. The final clamps only matter when n = 1, where both branches
    // give 0.
    if (v < 0) {
        v = v < -(n - 1) ? 0 : -v;
    } else if (v >= n) {
        v = v > 2 * (n - 1) ? n - 1 : 2 * n - v - 2;
    }
    if (v < 0) v = 0;
    if (v > n - 1) v = n - 1;
    return v;
}

// Mirror of a continuous coordinate about 0 and last, then clamped into [0, last].
inline float MirrorCoord(float v, float last) {
    // ClampCoord runs first, so NaN reads 0 and huge values stay finite before the mirror. With
    // last = 9, v = -2.5 gives 2.5, v = 12 gives 6, and v = 20 (past 2 x last) pins to 9.
    v = ClampCoord(v);
    if (v < 0.0f) {
        v = v < -last ? 0.0f : -v;
    } else if (v > last) {
        v = v > 2.0f * last ? last : 2.0f * last - v;
    }
    if (v < 0.0f) v = 0.0f;
    if (v > last) v = last;
    return v;
}

// Converts a combined value back to a sample. For uint8_t the range is 0..255; for short, unsigned
// short and int it is the type's own limits, so int64_t results from int accumulators cannot wrap
// on the store.
template <typename T>
inline T StoreQ(int64_t v) {
    if (std::is_same<T, uint8_t>::value) return (T)(v < 0 ? 0 : (v > 255 ? 255 : v));
    const int64_t lo = (int64_t)std::numeric_limits<T>::min(), hi = (int64_t)std::numeric_limits<T>::max();
    return (T)(v < lo ? lo : (v > hi ? hi : v));
}

// One patch row of 8-bit samples whose four taps all lie inside the tile. With non-negative
// samples the truncating division and the floor shift give the same value, and the value never
// leaves 0..255.
template <int CH>
inline void TileRowU8(const uint8_t* tile, ptrdiff_t tpitch, int32_t X, int32_t Y, int32_t SX, int32_t SY, int p,
                      uint8_t* drow) {
    // X and Y are Q14 positions inside the tile: the integer part is X >> 14 and the Q7 weight is
    // bits 7..13. The caller guarantees every tap of the row lies inside the tile, so nothing here
    // clamps. Interpolation runs down the columns first, then across. Worked example: s00 = s10 =
    // 100, s01 = s11 = 200, fy = 64 gives L = R = 19200, and (128 x 19200) >> 14 = 150.
    for (int u = 0; u < p; ++u, X += SX, Y += SY) {
        const uint8_t* p00 = tile + (ptrdiff_t)(Y >> 14) * tpitch + (ptrdiff_t)(X >> 14) * CH;
        const int32_t fx = (X >> 7) & 127, fy = (Y >> 7) & 127;
        for (int k = 0; k < CH; ++k) {
            const int32_t s00 = p00[k], s10 = p00[CH + k], s01 = p00[tpitch + k], s11 = p00[tpitch + CH + k];
            const int32_t L = 128 * s00 + fy * (s01 - s00);
            const int32_t R = 128 * s10 + fy * (s11 - s10);
            drow[u * CH + k] = (uint8_t)((128 * L + fx * (R - L)) >> 14);
        }
    }
}

// A sample times 128 x 128 fits in 32 bits for 8- and 16-bit samples, so those types accumulate in
// int32_t; int samples need int64_t.
template <typename T>
using AccT = typename std::conditional<(sizeof(T) >= 4), int64_t, int32_t>::type;

}  // namespace

// With p <= 0 no patch is read, so any map with data passes. Column W/p must exist because each
// patch also reads node n + 1. Node() clamps rows but not columns, so the column check and the
// stride check are what keep node reads inside the buffer. Example: W = 100, p = 16 needs 7 node
// columns.
bool NodeMapCovers(const CHomographNodeMap* map, int W, int H, int p) {
    if (map == nullptr || map->m_pData == nullptr || map->m_nDim != 2) return false;
    if (p <= 0) return true;
    const int cols = map->m_nRight - map->m_nLeft, rows = map->m_nBottom - map->m_nTop;
    return cols >= W / p + 1 && rows >= H / p + 1 && map->m_nRight <= map->m_nStride;
}

// Each output patch interpolates its four corner nodes. The left and right edges step by (bottom -
// top)/p per destination row, and within a row the position moves linearly from the left edge
// towards the right edge in p steps. Only nCols = W/p whole patches per row are written, so the
// last W mod p columns are untouched.
template <typename T>
void WarpPatchRowsT(const T* src, ptrdiff_t srcPitch, int srcRows, const CHomographNodeMap* map, T* dst,
                    ptrdiff_t dstPitch, int dstRows, int p, int W, int H, int ch, int m0, int m1) {
    typedef AccT<T> Acc;
    if (p <= 0) return;
    const int nCols = W / p;
    const float fp = (float)p;
    const float lastX = (float)(W - 1), lastY = (float)(H - 1);
    for (int m = m0; m < m1; ++m) {
        for (int n = 0; n < nCols; ++n) {
            const float* tl = Node(map, n, m);
            const float* tr = Node(map, n + 1, m);
            const float* bl = Node(map, n, m + 1);
            const float* br = Node(map, n + 1, m + 1);
            // These are per-row steps of the left and right patch edges; they are divided by p
            // rather than p - 1, so the bottom nodes are reached only at row p, which is the first
            // row of the next patch.
            const float dLx = (bl[0] - tl[0]) / fp, dLy = (bl[1] - tl[1]) / fp;
            const float dRx = (br[0] - tr[0]) / fp, dRy = (br[1] - tr[1]) / fp;
            for (int k = 0; k < p; ++k) {
                const float fk = (float)k;
                const float Lx = fmaf(dLx, fk, tl[0]), Ly = fmaf(dLy, fk, tl[1]);
                const float Rx = fmaf(dRx, fk, tr[0]), Ry = fmaf(dRy, fk, tr[1]);
                const float sx = (Rx - Lx) / fp, sy = (Ry - Ly) / fp;
                int row = m * p + k;
                // Destination rows past dstRows - 1 are folded onto the last readable row, so a
                // short destination gets its final row overwritten rather than written out of
                // bounds.
                if (row > dstRows - 1) row = dstRows - 1;
                T* drow = dst + (ptrdiff_t)row * dstPitch + (ptrdiff_t)n * p * ch;
                for (int l = 0; l < p; ++l) {
                    const float fl = (float)l;
                    // Positions are mirrored into [0, W - 1] x [0, H - 1]. Because they are then
                    // non-negative, the int conversion on the next line is a floor.
                    const float x = MirrorCoord(fmaf(sx, fl, Lx), lastX);
                    const float y = MirrorCoord(fmaf(sy, fl, Ly), lastY);
                    const int a = (int)x, t = (int)y;
                    // The fractions become Q7 weights by truncation. For example, x = 3.7 gives a
                    // = 3 and U = 89.
                    const Acc U = (Acc)(int)((x - (float)a) * 128.0f);
                    const Acc V = (Acc)(int)((y - (float)t) * 128.0f);
                    // lastY follows H, but the row reads are limited to srcRows separately,
                    // because the caller may allow fewer readable rows than H.
                    const int t0 = std::min(t, srcRows - 1), t1 = std::min(t + 1, srcRows - 1);
                    const T* r0 = src + (ptrdiff_t)t0 * srcPitch + (ptrdiff_t)a * ch;
                    const T* r1 = src + (ptrdiff_t)t1 * srcPitch + (ptrdiff_t)a * ch;
                    for (int c = 0; c < ch; ++c) {
                        Acc top = 128 * (Acc)r0[c];
                        // The right-hand tap is added only when U is non-zero. At x = W - 1
                        // exactly, U is 0, so r0[c + ch], one pixel past the row, is never read.
                        if (U != 0) top += U * ((Acc)r0[c + ch] - (Acc)r0[c]);
                        Acc v;
                        if (V != 0) {
                            Acc bot = 128 * (Acc)r1[c];
                            if (U != 0) bot += U * ((Acc)r1[c + ch] - (Acc)r1[c]);
                            // Worked example: top = 12800 (sample 100), bot = 25600 (sample 200),
                            // V = 64 gives (1638400 + 819200) >> 14 = 150.
                            v = (128 * top + V * (bot - top)) >> 14;
                        } else {
                            v = (128 * top) >> 14;
                        }
                        drow[(ptrdiff_t)l * ch + c] = StoreQ<T>((int64_t)v);
                    }
                }
            }
        }
    }
}

// Warps patch rows [m0, m1). The caller owns the tile and supplies its capacity in samples. The
// tile is re-filled for each patch, so one tile serves the whole call but cannot be shared between
// concurrent calls. When an oversized box ends the call, the patches before it have already been
// written to the destination.
template <typename T>
long TileWarpRows(const TileWarpArgs& a, int m0, int m1, T* tile, size_t tileSamples, bool bFailOnOversize,
                  bool bTruncDiv, int* pBoxW, int* pBoxH) {
    typedef AccT<T> Acc;
    const int p = a.p, W = a.W, H = a.H, ch = a.ch;
    if (p <= 0) return -1;
    const int nCols = W / p;
    const float fp = (float)p;
    const T* src = static_cast<const T*>(a.src);
    T* dst = static_cast<T*>(a.dst);
    // The box is compared against whole pixels, so a tile of 1024 samples holds a box of 512
    // pixels when ch = 2.
    const size_t boxLimit = tileSamples / (size_t)ch;  // pixels the tile holds
    for (int m = m0; m < m1; ++m) {
        for (int n = 0; n < nCols; ++n) {
            float c[4][2];
            const float* nd[4] = {Node(a.map, n, m), Node(a.map, n + 1, m), Node(a.map, n, m + 1),
                                  Node(a.map, n + 1, m + 1)};
            for (int i = 0; i < 4; ++i) {
                // nodeScale lets a chroma plane reuse the luma node map. ClampCoord keeps floorf
                // and the int conversions below defined for NaN or huge nodes.
                c[i][0] = ClampCoord(nd[i][0] * a.nodeScale);
                c[i][1] = ClampCoord(nd[i][1] * a.nodeScale);
            }
            const float mnx = std::min(std::min(c[0][0], c[1][0]), std::min(c[2][0], c[3][0]));
            const float mxx = std::max(std::max(c[0][0], c[1][0]), std::max(c[2][0], c[3][0]));
            const float mny = std::min(std::min(c[0][1], c[1][1]), std::min(c[2][1], c[3][1]));
            const float mxy = std::max(std::max(c[0][1], c[1][1]), std::max(c[2][1], c[3][1]));
            // The box spans from the floor of the smallest corner to one past the floor of the
            // largest, so the +1 neighbour of every bilinear tap is inside. For example, corners x
            // from 10.3 to 25.8 give x0 = 10, x1 = 26 and bw = 17.
            const int x0 = (int)floorf(mnx), x1 = (int)floorf(mxx) + 1;
            const int y0 = (int)floorf(mny), y1 = (int)floorf(mxy) + 1;
            const int bw = x1 - x0 + 1, bh = y1 - y0 + 1;
            // The product is taken in 64 bits, so a very wide box cannot wrap into a small value
            // that would wrongly pass.
            const bool fits = (uint64_t)bw * (uint64_t)bh <= (uint64_t)boxLimit;
            if (!fits && bFailOnOversize) {
                if (pBoxW) *pBoxW = bw;
                if (pBoxH) *pBoxH = bh;
                // The returned index is row-major over the whole plane, m x nCols + n, and not
                // relative to m0.
                return (long)m * nCols + n;
            }
            // Row source of tile row (or of a directly sampled row) yy, in the source plane.
            auto srcRow = [&](int yy) -> const T* {
                // Rows are mirrored about the plane's H. With chromaRowRule the mirrored chroma
                // row goes to its luma row 2r, which is clamped into the source luma height and
                // halved back. This keeps a chroma row from addressing beyond what an odd or short
                // luma height backs. The last step limits the row to srcRows.
                int r = MirrorIndex(yy, H);
                if (a.chromaRowRule) {
                    int lr = 2 * r;
                    if (lr > a.srcLumaRows - 1) lr = a.srcLumaRows - 1;
                    if (lr < 0) lr = 0;
                    r = lr / 2;
                }
                if (r > a.srcRows - 1) r = a.srcRows - 1;
                return src + (ptrdiff_t)r * a.srcPitch;
            };
            // The tile pitch is the box width and not the tile's capacity side, so the tile is
            // packed tightly for each patch.
            const ptrdiff_t tpitch = (ptrdiff_t)bw * ch;
            if (fits) {
                // A box wholly inside the plane is copied one row at a time with memcpy. Otherwise
                // every column is mirrored on its own. Chroma always takes the per-column route,
                // because its rows go through the luma-row rule.
                const bool inside = x0 >= 0 && y0 >= 0 && x1 < W && y1 < H && !a.chromaRowRule;
                for (int yy = y0; yy <= y1; ++yy) {
                    const T* sr = srcRow(yy);
                    T* tr = tile + (ptrdiff_t)(yy - y0) * tpitch;
                    if (inside) {
                        memcpy(tr, sr + (ptrdiff_t)x0 * ch, sizeof(T) * (size_t)tpitch);
                    } else {
                        for (int xx = x0; xx <= x1; ++xx) {
                            const T* s = sr + (ptrdiff_t)MirrorIndex(xx, W) * ch;
                            for (int k = 0; k < ch; ++k) tr[(ptrdiff_t)(xx - x0) * ch + k] = s[k];
                        }
                    }
                }
            }
            // Corners relative to the box origin.
            float Lx = c[0][0] - (float)x0, Ly = c[0][1] - (float)y0;
            float Rx = c[1][0] - (float)x0, Ry = c[1][1] - (float)y0;
            const float dLx = ((c[2][0] - (float)x0) - Lx) / fp, dLy = ((c[2][1] - (float)y0) - Ly) / fp;
            const float dRx = ((c[3][0] - (float)x0) - Rx) / fp, dRy = ((c[3][1] - (float)y0) - Ry) / fp;
            for (int r = 0; r < p; ++r) {
                // Positions and steps are Q14 fixed point, truncated toward zero. X then advances
                // by exactly SX per pixel, so the row's positions are linear in integer
                // arithmetic.
                int64_t X = (int64_t)(Lx * 16384.0f), Y = (int64_t)(Ly * 16384.0f);
                const int64_t SX = (int64_t)((Rx - Lx) * 16384.0f / fp);
                const int64_t SY = (int64_t)((Ry - Ly) * 16384.0f / fp);
                int drowIdx = m * p + r;
                if (drowIdx > a.dstRows - 1) drowIdx = a.dstRows - 1;
                T* drow = dst + (ptrdiff_t)drowIdx * a.dstPitch + (ptrdiff_t)n * p * ch;
                // XE is the last pixel's position. Because the positions are linear, checking both
                // ends against [0, bw - 2] x [0, bh - 2] proves every tap of the row, including
                // its +1 neighbours, lies inside the tile.
                const int64_t XE = X + (int64_t)(p - 1) * SX, YE = Y + (int64_t)(p - 1) * SY;
                const bool safe = fits && (X >> 14) >= 0 && (XE >> 14) >= 0 && (X >> 14) <= bw - 2 &&
                                  (XE >> 14) <= bw - 2 && (Y >> 14) >= 0 && (YE >> 14) >= 0 &&
                                  (Y >> 14) <= bh - 2 && (YE >> 14) <= bh - 2;
                // This fast row is taken only for 8-bit planes of one or two channels whose row is
                // fully inside the tile. It always combines down the columns first and shifts by
                // 14, whatever bTruncDiv says.
                if (safe && sizeof(T) == 1 && (ch == 1 || ch == 2)) {
                    // Every sample of the row lies inside the tile: the 8-bit fast row.
                    const uint8_t* t8 = reinterpret_cast<const uint8_t*>(tile);
                    uint8_t* d8 = reinterpret_cast<uint8_t*>(drow);
                    if (ch == 1) {
                        TileRowU8<1>(t8, tpitch, (int32_t)X, (int32_t)Y, (int32_t)SX, (int32_t)SY, p, d8);
                    } else {
                        TileRowU8<2>(t8, tpitch, (int32_t)X, (int32_t)Y, (int32_t)SX, (int32_t)SY, p, d8);
                    }
                } else
                for (int u = 0; u < p; ++u, X += SX, Y += SY) {
                    int ix = (int)(X >> 14), iy = (int)(Y >> 14);
                    const Acc fx = (Acc)((X >> 7) & 127), fy = (Acc)((Y >> 7) & 127);
                    const T *p00, *p10, *p01, *p11;  // (ix, iy), (ix + 1, iy), (ix, iy + 1), (ix + 1, iy + 1)
                    if (fits) {
                        // When a row is not safe, taps are clamped so the 2 x 2 read stays in the
                        // tile while the fraction is kept. A tap that falls outside the box
                        // therefore reads the box's edge samples.
                        if (!safe) {
                            ix = std::min(std::max(ix, 0), bw - 2);
                            iy = std::min(std::max(iy, 0), bh - 2);
                        }
                        p00 = tile + (ptrdiff_t)iy * tpitch + (ptrdiff_t)ix * ch;
                        p10 = p00 + ch;
                        p01 = p00 + tpitch;
                        p11 = p01 + ch;
                    } else {
                        // Box larger than the tile: the four samples come from the source itself.
                        const ptrdiff_t cx0 = (ptrdiff_t)MirrorIndex(x0 + ix, W) * ch;
                        const ptrdiff_t cx1 = (ptrdiff_t)MirrorIndex(x0 + ix + 1, W) * ch;
                        const T* r0 = srcRow(y0 + iy);
                        const T* r1 = srcRow(y0 + iy + 1);
                        p00 = r0 + cx0;
                        p10 = r0 + cx1;
                        p01 = r1 + cx0;
                        p11 = r1 + cx1;
                    }
                    for (int k = 0; k < ch; ++k) {
                        const Acc s00 = p00[k], s10 = p10[k], s01 = p01[k], s11 = p11[k];
                        Acc v;
                        // The two rules differ in combination order and in rounding. With
                        // bTruncDiv the sum is divided toward zero, so -100 gives 0. With the
                        // shift it is floored, so -100 gives -1. This only matters for signed
                        // sample types whose combination can go negative.
                        if (bTruncDiv) {
                            const Acc L = 128 * s00 + fy * (s01 - s00);
                            const Acc R = 128 * s10 + fy * (s11 - s10);
                            v = (128 * L + fx * (R - L)) / 16384;
                        } else {
                            const Acc top = 128 * s00 + fx * (s10 - s00);
                            const Acc bot = 128 * s01 + fx * (s11 - s01);
                            v = (128 * top + fy * (bot - top)) >> 14;
                        }
                        drow[(ptrdiff_t)u * ch + k] = StoreQ<T>((int64_t)v);
                    }
                }
                Lx += dLx;
                Ly += dLy;
                Rx += dRx;
                Ry += dRy;
            }
        }
    }
    // Every patch of the rows fitted, or was sampled straight from the source when bFailOnOversize
    // is false.
    return -1;
}

// These are explicit instantiations for the four sample types named in the internal header, so
// other files can call the templates without seeing their definitions.
#define HOMOG_INSTANTIATE(T)                                                                                  \
    template void WarpPatchRowsT<T>(const T*, ptrdiff_t, int, const CHomographNodeMap*, T*, ptrdiff_t, int, int, \
                                    int, int, int, int, int);                                                 \
    template long TileWarpRows<T>(const TileWarpArgs&, int, int, T*, size_t, bool, bool, int*, int*);
HOMOG_INSTANTIATE(uint8_t)
HOMOG_INSTANTIATE(short)
HOMOG_INSTANTIATE(unsigned short)
HOMOG_INSTANTIATE(int)
#undef HOMOG_INSTANTIATE

}  // namespace homog

// ---- Mesh warp of YUV 4:2:0 images ---------------------------------------------------------

namespace {

// All pointers address the region origin of their plane. The pitches are in bytes. W and H are the
// luma size, Wc is the chroma width in interleaved pairs, and Hc is the chroma height in rows.
struct MeshJob {
    const uint8_t* pY;
    ptrdiff_t nYPitch;
    const uint8_t* pUV;
    ptrdiff_t nUVPitch;
    uint8_t* pDY;
    ptrdiff_t nDYPitch;
    uint8_t* pDUV;
    ptrdiff_t nDUVPitch;
    int nDstRows;  // destination rows of the region
    const CHomographNodeMap* pMap;
    int W, H, Wc, Hc;
};

// This is the same mirror as MirrorCoord, used for the row position of a block: reflect once about
// 0 and last, then pin.
inline float MirrorRow(float y0, float last) {
    y0 = homog::ClampCoord(y0);
    if (y0 < 0.0f) {
        y0 = y0 < -last ? 0.0f : -y0;
    } else if (y0 > last) {
        y0 = y0 > 2.0f * last ? last : 2.0f * last - y0;
    }
    if (y0 < 0.0f) y0 = 0.0f;
    if (y0 > last) y0 = last;
    return y0;
}

// Bilinear value from rows t, t + 1 (the lower row clamped; its weight is then 0) at column b.
inline uint8_t MeshSample(const uint8_t* r0, const uint8_t* r1, int b, int b1, float fx, float fy, int step,
                          int off) {
    // step selects interleaving: 1 for luma, and 2 for the chroma plane with off choosing the
    // component. fy and fx lie in [0, 1), so the result stays within the four samples and the
    // truncating cast cannot leave 0..255.
    const float s00 = (float)r0[b * step + off], s10 = (float)r0[b1 * step + off];
    const float s01 = (float)r1[b * step + off], s11 = (float)r1[b1 * step + off];
    const float top = fmaf(fx, s10 - s00, s00);
    const float bot = fmaf(fx, s11 - s01, s01);
    return (uint8_t)(int)fmaf(fy, bot - top, top);
}

// Start column and fraction of a block of `len` samples at x0 in a row of n samples: clamped as a
// whole into [0, n - len].
inline void BlockPlace(float x0, int n, int len, int* a, float* fx) {
    // The block is clamped as a unit, and a clamped block loses its fraction. For example, with n
    // = 100 and len = 8, x0 = 95.3 places the block at a = 92 with fx = 0, and x0 = -2 places it
    // at 0. Because a never exceeds n - len, the only block that can need a clamped right tap is
    // the one at n - len.
    if (x0 < 0.0f) {
        *a = 0;
        *fx = 0.0f;
    } else if (x0 > (float)(n - len)) {
        *a = n - len;
        *fx = 0.0f;
    } else {
        *a = (int)x0;
        *fx = x0 - (float)*a;
    }
}

// Row j belongs to patch row j/16 at offset dy. Each 8-pixel luma block uses the top-left node of
// its 16-pixel patch, plus 0 or 8, as a pure translation. Even luma rows also produce chroma row
// j/2 from the same nodes at half scale. Odd rows write no chroma, so each chroma row is written
// exactly once.
void MeshRow(const MeshJob& J, int j) {
    const int W = J.W, H = J.H, Wc = J.Wc, Hc = J.Hc;
    const int m = j / 16, dy = j % 16;
    int drow = j;
    if (drow > J.nDstRows - 1) drow = J.nDstRows - 1;
    uint8_t* dY = J.pDY + (ptrdiff_t)drow * J.nDYPitch;
    // Chroma is produced only when j/2 is still a chroma row, which matters for odd H, and only
    // when the chroma plane has width.
    const bool chroma = (j % 2 == 0) && (j / 2) < Hc && Wc > 0;
    uint8_t* dUV = chroma ? J.pDUV + (ptrdiff_t)(drow / 2) * J.nDUVPitch : nullptr;
    const float lastY = (float)(H - 1), lastC = (float)(Hc - 1);
    const int nBlocks = W >= 8 ? W / 8 : 0;
    // Blocks are set up in groups; a group's blocks whose reads stay inside their rows go to the
    // vector form, the others are done here.
    enum { kGroup = 64 };
    ptrdiff_t o0[kGroup], o1[kGroup], c0[kGroup], c1[kGroup];
    int32_t la[kGroup], ca[kGroup];
    float lfx[kGroup], lfy[kGroup], cfx[kGroup], cfy[kGroup];
    for (int g0 = 0; g0 < nBlocks; g0 += kGroup) {
        const int gn = std::min((int)kGroup, nBlocks - g0);
        for (int b = 0; b < gn; ++b) {
            // Luma block k covers pixels k..k+7. Its node is column k/16, and k % 16 is 0 or 8
            // inside that patch.
            const int k = (g0 + b) * 8;
            const float* nd = homog::Node(J.pMap, k / 16, m);
            const float X = homog::ClampCoord(nd[0]), Y = homog::ClampCoord(nd[1]);
            int a;
            float fx;
            BlockPlace(X + (float)(k % 16), W, 8, &a, &fx);
            const float y0 = MirrorRow(Y + (float)dy, lastY);
            const int t = (int)y0;
            const float fy = y0 - (float)t;
            o0[b] = (ptrdiff_t)t * J.nYPitch;
            o1[b] = (ptrdiff_t)std::min(t + 1, H - 1) * J.nYPitch;
            la[b] = a;
            lfx[b] = fx;
            lfy[b] = fy;
            // A block at a = W - 8 would read pixel W as its last right tap. It is done here with
            // that tap clamped, and marked -1 so neither the vector form nor the fallback redoes
            // it.
            if (a + 8 > W - 1) {
                const uint8_t* r0 = J.pY + o0[b];
                const uint8_t* r1 = J.pY + o1[b];
                for (int i = 0; i < 8; ++i) {
                    const int bb = a + i;
                    dY[k + i] = MeshSample(r0, r1, bb, std::min(bb + 1, W - 1), fx, fy, 1, 0);
                }
                // Setting la to -1 skips the block in MeshBlocksSimd and in the scalar fallback
                // below; its pixels are already written.
                la[b] = -1;
            }
            ca[b] = -1;
            if (chroma && Wc >= 4) {
                // One luma block of 8 pixels matches 4 chroma pairs starting at pair k/2. Within
                // the 8-pair chroma patch the offset is kc % 8, and the chroma row offset is (j/2)
                // % 8.
                const int kc = k / 2;
                BlockPlace(X * 0.5f + (float)(kc % 8), Wc, 4, &a, &fx);
                const float cy = MirrorRow(Y * 0.5f + (float)((j / 2) % 8), lastC);
                const int t2 = (int)cy;
                c0[b] = (ptrdiff_t)t2 * J.nUVPitch;
                c1[b] = (ptrdiff_t)std::min(t2 + 1, Hc - 1) * J.nUVPitch;
                ca[b] = a;
                cfx[b] = fx;
                cfy[b] = cy - (float)t2;
                // As with luma, only a block placed at Wc - 4 would read past the last pair. It is
                // done here with its right pair clamped, and the loop stops at the plane's last
                // pair.
                if (a + 5 > Wc) {
                    const uint8_t* r0 = J.pUV + c0[b];
                    const uint8_t* r1 = J.pUV + c1[b];
                    for (int i = 0; i < 4; ++i) {
                        const int ci = kc + i;
                        if (ci >= Wc) break;
                        const int bb = a + i, b1 = std::min(bb + 1, Wc - 1);
                        dUV[2 * ci] = MeshSample(r0, r1, bb, b1, fx, cfy[b], 2, 0);
                        dUV[2 * ci + 1] = MeshSample(r0, r1, bb, b1, fx, cfy[b], 2, 1);
                    }
                    ca[b] = -1;
                }
            }
        }
        // The vector form gets the whole group, including skipped blocks. If it declines, the same
        // blocks are computed here with unclamped right taps, which the earlier filtering made
        // valid.
        homog::MeshBlockList ll{J.pY, o0, o1, la, lfx, lfy, gn, 1, dY + (ptrdiff_t)g0 * 8};
        if (!homog::MeshBlocksSimd(&ll)) {
            for (int b = 0; b < gn; ++b) {
                if (la[b] < 0) continue;
                const uint8_t* r0 = J.pY + o0[b];
                const uint8_t* r1 = J.pY + o1[b];
                uint8_t* out = dY + (ptrdiff_t)(g0 + b) * 8;
                for (int i = 0; i < 8; ++i) out[i] = MeshSample(r0, r1, la[b] + i, la[b] + i + 1, lfx[b], lfy[b], 1, 0);
            }
        }
        if (chroma && Wc >= 4) {
            // Chroma block b writes 4 pairs, which is 8 bytes, at dUV + 8b. This lines up with
            // luma block b's 8 pixels.
            homog::MeshBlockList cl{J.pUV, c0, c1, ca, cfx, cfy, gn, 2, dUV + (ptrdiff_t)g0 * 8};
            if (!homog::MeshBlocksSimd(&cl)) {
                for (int b = 0; b < gn; ++b) {
                    if (ca[b] < 0) continue;
                    const uint8_t* r0 = J.pUV + c0[b];
                    const uint8_t* r1 = J.pUV + c1[b];
                    uint8_t* out = dUV + (ptrdiff_t)(g0 + b) * 8;
                    for (int i = 0; i < 4; ++i) {
                        const int bb = ca[b] + i;
                        out[2 * i] = MeshSample(r0, r1, bb, bb + 1, cfx[b], cfy[b], 2, 0);
                        out[2 * i + 1] = MeshSample(r0, r1, bb, bb + 1, cfx[b], cfy[b], 2, 1);
                    }
                }
            }
        }
    }
    // Tail pixels one at a time.
    for (int i = nBlocks * 8; i < W; ++i) {
        const float* nd = homog::Node(J.pMap, i / 16, m);
        const float X = homog::ClampCoord(nd[0]), Y = homog::ClampCoord(nd[1]);
        {
            float x = X + (float)(i % 16);
            x = x > 0.0f ? x : 0.0f;
            if (x > (float)(W - 1)) x = (float)(W - 1);
            const int b = (int)x;
            const float fx = x - (float)b;
            const float y0 = MirrorRow(Y + (float)dy, lastY);
            const int t = (int)y0;
            const float fy = y0 - (float)t;
            const uint8_t* r0 = J.pY + (ptrdiff_t)t * J.nYPitch;
            const uint8_t* r1 = J.pY + (ptrdiff_t)std::min(t + 1, H - 1) * J.nYPitch;
            dY[i] = MeshSample(r0, r1, b, std::min(b + 1, W - 1), fx, fy, 1, 0);
        }
        // Only even luma columns emit a chroma pair, so each pair i/2 is written once.
        if (chroma && (i % 2) == 0 && i / 2 < Wc) {
            const int ci = i / 2;
            float x = X * 0.5f + (float)(ci % 8);
            x = x > 0.0f ? x : 0.0f;
            if (x > (float)(Wc - 1)) x = (float)(Wc - 1);
            const int b = (int)x;
            const float fx = x - (float)b;
            const float cy = MirrorRow(Y * 0.5f + (float)((j / 2) % 8), lastC);
            const int t = (int)cy;
            const float fy = cy - (float)t;
            const uint8_t* r0 = J.pUV + (ptrdiff_t)t * J.nUVPitch;
            const uint8_t* r1 = J.pUV + (ptrdiff_t)std::min(t + 1, Hc - 1) * J.nUVPitch;
            const int b1 = std::min(b + 1, Wc - 1);
            dUV[2 * ci] = MeshSample(r0, r1, b, b1, fx, fy, 2, 0);
            dUV[2 * ci + 1] = MeshSample(r0, r1, b, b1, fx, fy, 2, 1);
        }
    }
}

}  // namespace

// Chroma layout 2 is refused here. The node map must cover the source with 16-pixel patches, and
// the destination must be at least the source size. Together with the node check, that keeps the
// row clamp inside MeshRow from ever firing for calls made here.
bool CHomographMappingFilter::WarpMesh(const CYUV420Image* pSrc, const CHomographNodeMap* pMap,
                                       CYUV420Image* pDst) const {
    if (pSrc == nullptr || pDst == nullptr || pSrc->m_pY == nullptr || pSrc->m_pUV == nullptr ||
        pDst->m_pY == nullptr || pDst->m_pUV == nullptr || pSrc->m_nChromaLayout == 2 ||
        pDst->m_nChromaLayout == 2) {
        printf("CHomographMappingFilter::WarpMesh: invalid images\n");
        return false;
    }
    const int W = pSrc->m_nRight - pSrc->m_nLeft, H = pSrc->m_nBottom - pSrc->m_nTop;
    if (W < 1 || H < 1 || !homog::NodeMapCovers(pMap, W, H, 16) ||
        pDst->m_nRight - pDst->m_nLeft < W || pDst->m_nBottom - pDst->m_nTop < H) {
        printf("CHomographMappingFilter::WarpMesh: invalid sizes or node map\n");
        return false;
    }
    MeshJob J;
    J.pY = pSrc->m_pY + pSrc->m_nLeft + (ptrdiff_t)pSrc->m_nTop * pSrc->m_nYStride;
    J.nYPitch = pSrc->m_nYStride;
    // Chroma is addressed by pairs: the region's left edge is rounded down to an even pixel (2
    // bytes per pair), and its top to an even luma row.
    J.pUV = pSrc->m_pUV + 2 * (pSrc->m_nLeft / 2) + (ptrdiff_t)(pSrc->m_nTop >> 1) * pSrc->m_nUVStride;
    J.nUVPitch = pSrc->m_nUVStride;
    J.pDY = pDst->m_pY + pDst->m_nLeft + (ptrdiff_t)pDst->m_nTop * pDst->m_nYStride;
    J.nDYPitch = pDst->m_nYStride;
    J.pDUV = pDst->m_pUV + 2 * (pDst->m_nLeft / 2) + (ptrdiff_t)(pDst->m_nTop >> 1) * pDst->m_nUVStride;
    J.nDUVPitch = pDst->m_nUVStride;
    J.nDstRows = pDst->m_nBottom - pDst->m_nTop;
    J.pMap = pMap;
    J.W = W;
    J.H = H;
    J.Wc = W >> 1;
    J.Hc = H >> 1;
    // Every team member runs WarpMeshRows on the same record, and the rows are handed out inside
    // it. The image area is passed as the region's work size.
    xlqpar::ParallelRegionSized(xlqpar::DefaultTeamSize(), int64_t(J.W) * J.H, [&](int, int) { WarpMeshRows(&J); });
    return true;
}

void CHomographMappingFilter::WarpMeshRows(const void* pJob) {
    const MeshJob& J = *static_cast<const MeshJob*>(pJob);
    // Rows are handed out dynamically in chunks of 8. A luma row and the chroma row it owns are
    // always done by the same member.
    xlqpar::TeamLoopDynamic(0, J.H, 8, [&](int64_t j) { MeshRow(J, (int)j); });
}

// ---- Direct patch warp ---------------------------------------------------------------------

namespace {
struct PatchJob {
    const uint8_t* pSrc;
    ptrdiff_t nSrcPitch;
    const CHomographNodeMap* pMap;
    uint8_t* pDst;
    ptrdiff_t nDstPitch;
    int p, W, H, ch;
};
}  // namespace

// Whole patch rows are handed out one at a time. The packed-plane callers pass H as both the
// readable source rows and the destination rows.
void CHomographMappingFilter::WarpPatchRows(const void* pJob) {
    const PatchJob& J = *static_cast<const PatchJob*>(pJob);
    if (J.p <= 0) return;
    // Rows of patches to the members of the enclosing team as they ask.
    xlqpar::TeamLoopDynamic(0, J.H / J.p, 1, [&](int64_t k) {
        homog::WarpPatchRowsT<uint8_t>(J.pSrc, J.nSrcPitch, J.H, J.pMap, J.pDst, J.nDstPitch, J.H, J.p, J.W, J.H,
                                       J.ch, (int)k, (int)k + 1);
    });
}

namespace homog {
void RunPatchRows(const uint8_t* src, ptrdiff_t srcPitch, const CHomographNodeMap* map, uint8_t* dst,
                  ptrdiff_t dstPitch, int p, int W, int H, int ch) {
    // The record lives on this frame and is shared by reference with every member of the region.
    PatchJob J{src, srcPitch, map, dst, dstPitch, p, W, H, ch};
    xlqpar::ParallelRegionSized(xlqpar::DefaultTeamSize(), int64_t(W) * H * ch,
                                 [&](int, int) { CHomographMappingFilter::WarpPatchRows(&J); });
}
}  // namespace homog

void CHomographMappingFilter::WarpPatches(const uint8_t* pSrc, const CHomographNodeMap* pMap, uint8_t* pDst,
                                          void* /*pUnused*/, int p, int W, int H, int ch) const {
    // p = 0 passes the checks, but WarpPatchRows then returns at once, so nothing is written. The
    // packed layout sets both pitches to W x ch.
    if (pSrc == nullptr || pDst == nullptr || W < 1 || H < 1 || ch < 1 || p < 0 ||
        !homog::NodeMapCovers(pMap, W, H, p)) {
        printf("CHomographMappingFilter::WarpPatches: invalid arguments\n");
        return;
    }
    homog::RunPatchRows(pSrc, (ptrdiff_t)W * ch, pMap, pDst, (ptrdiff_t)W * ch, p, W, H, ch);
}

namespace {
template <typename T>
void WarpPatchesImage(const CBasicImageArray<T>* pSrc, const CHomographNodeMap* pMap, CBasicImageArray<T>* pDst,
                      int p) {
    // The channel count comes from the source's m_nDim and must match the destination's. The
    // matrix argument of the public forms is not used by this path.
    if (pSrc == nullptr || pDst == nullptr || pSrc->m_pData == nullptr || pDst->m_pData == nullptr ||
        pSrc->m_nDim < 1 || pDst->m_nDim != pSrc->m_nDim) {
        printf("CHomographMappingFilter::WarpPatches: invalid images\n");
        return;
    }
    const int W = pSrc->m_nRight - pSrc->m_nLeft, H = pSrc->m_nBottom - pSrc->m_nTop, ch = pSrc->m_nDim;
    // The destination must hold the whole patches' width. Its height only has to be positive,
    // because rows beyond it are folded onto its last row.
    if (W < 1 || H < 1 || p < 0 || !homog::NodeMapCovers(pMap, W, H, p) ||
        (p > 0 && pDst->m_nRight - pDst->m_nLeft < (W / p) * p) || pDst->m_nBottom <= pDst->m_nTop) {
        printf("CHomographMappingFilter::WarpPatches: invalid sizes or node map\n");
        return;
    }
    const T* s = pSrc->m_pData + (ptrdiff_t)ch * ((ptrdiff_t)pSrc->m_nTop * pSrc->m_nStride + pSrc->m_nLeft);
    T* d = pDst->m_pData + (ptrdiff_t)ch * ((ptrdiff_t)pDst->m_nTop * pDst->m_nStride + pDst->m_nLeft);
    // Readable rows are counted from the region top and limited by the allocation, with at least
    // one row so the row clamps stay non-negative. This path runs on the calling thread over all
    // H/p patch rows.
    const int srcRows = std::min(pSrc->m_nHeight, pSrc->m_nAllocHeight - pSrc->m_nTop);
    const int dstRows = std::min(pDst->m_nHeight, pDst->m_nAllocHeight - pDst->m_nTop);
    homog::WarpPatchRowsT<T>(s, (ptrdiff_t)pSrc->m_nStride * ch, std::max(1, srcRows), pMap, d,
                             (ptrdiff_t)pDst->m_nStride * ch, std::max(1, dstRows), p, W, H, ch, 0,
                             p > 0 ? H / p : 0);
}
}  // namespace

void CHomographMappingFilter::WarpPatches(const CBasicImageArray<short>* pSrc, const CHomographNodeMap* pMap,
                                          CBasicImageArray<short>* pDst, const CMatrix&, int p) const {
    WarpPatchesImage(pSrc, pMap, pDst, p);
}
void CHomographMappingFilter::WarpPatches(const CBasicImageArray<unsigned short>* pSrc,
                                          const CHomographNodeMap* pMap, CBasicImageArray<unsigned short>* pDst,
                                          const CMatrix&, int p) const {
    WarpPatchesImage(pSrc, pMap, pDst, p);
}
void CHomographMappingFilter::WarpPatches(const CBasicImageArray<int>* pSrc, const CHomographNodeMap* pMap,
                                          CBasicImageArray<int>* pDst, const CMatrix&, int p) const {
    WarpPatchesImage(pSrc, pMap, pDst, p);
}

// ---- Tile warp (FastHomographMapping) ------------------------------------------------------

namespace {

// Runs every patch row of the plane, fails on the first oversized box, and uses the shift rule.
// The tile capacity is given in pixels, and reportSide is only printed.
bool MappingPlane(const char* who, homog::TileWarpArgs& a, size_t boxLimitPixels, int reportSide, uint8_t* tile) {
    int bw = 0, bh = 0;
    const long bad = homog::TileWarpRows<uint8_t>(a, 0, a.p > 0 ? a.H / a.p : 0, tile, boxLimitPixels * a.ch,
                                                  true, false, &bw, &bh);
    if (bad >= 0) {
        printf("CHomographMappingFilter::%s Error: InputSize [%d,%d] is larger than %d!!!\n", who, bw, bh,
               reportSide);
        return false;
    }
    return true;
}

// Accepts any channel count, as long as both images have the same count and the destination region
// is at least the source region's size.
bool CheckImagePair(const CBasicImageArray<unsigned char>* s, const CBasicImageArray<unsigned char>* d) {
    if (s == nullptr || d == nullptr || s->m_pData == nullptr || d->m_pData == nullptr || s->m_nDim < 1 ||
        d->m_nDim != s->m_nDim)
        return false;
    const int W = s->m_nRight - s->m_nLeft, H = s->m_nBottom - s->m_nTop;
    return W >= 1 && H >= 1 && d->m_nRight - d->m_nLeft >= W && d->m_nBottom - d->m_nTop >= H;
}

}  // namespace

bool CHomographMappingFilter::FastHomographMapping(const CBasicImageArray<unsigned char>* pSrc,
                                                   const CHomographNodeMap* pMap,
                                                   CBasicImageArray<unsigned char>* pDst, int p) const {
    if (!CheckImagePair(pSrc, pDst) || p < 0 ||
        !homog::NodeMapCovers(pMap, pSrc->m_nRight - pSrc->m_nLeft, pSrc->m_nBottom - pSrc->m_nTop, p)) {
        printf("CHomographMappingFilter::FastHomographMapping: invalid arguments\n");
        return false;
    }
    // With p = 0 there are no patches, so the call succeeds without writing the destination.
    if (p == 0) return true;
    const int ch = pSrc->m_nDim;
    // The tile holds (2p)^2 pixels. For example, p = 16 gives 1024 pixels, so a 33 x 31 box fits
    // and a 33 x 32 box does not.
    const size_t cap = (size_t)4 * p * p;
    uint8_t* tile = new (std::nothrow) uint8_t[cap * ch];
    if (tile == nullptr) {
        printf("CHomographMappingFilter::FastHomographMapping: out of memory\n");
        return false;
    }
    homog::TileWarpArgs a;
    a.src = pSrc->m_pData + (ptrdiff_t)ch * ((ptrdiff_t)pSrc->m_nTop * pSrc->m_nStride + pSrc->m_nLeft);
    a.srcPitch = (ptrdiff_t)pSrc->m_nStride * ch;
    a.W = pSrc->m_nRight - pSrc->m_nLeft;
    a.H = pSrc->m_nBottom - pSrc->m_nTop;
    a.srcRows = a.H;
    a.dst = pDst->m_pData + (ptrdiff_t)ch * ((ptrdiff_t)pDst->m_nTop * pDst->m_nStride + pDst->m_nLeft);
    a.dstPitch = (ptrdiff_t)pDst->m_nStride * ch;
    a.dstRows = pDst->m_nBottom - pDst->m_nTop;
    a.map = pMap;
    a.nodeScale = 1.0f;
    a.p = p;
    a.ch = ch;
    a.chromaRowRule = 0;
    a.srcLumaRows = 0;
    const bool ok = MappingPlane("FastHomographMapping", a, cap, 2 * p, tile);
    delete[] tile;
    return ok;
}

bool CHomographMappingFilter::FastHomographMapping(const CGrayImage* pSrc, const CHomographNodeMap* pMap,
                                                   CGrayImage* pDst, int p) const {
    if (pSrc != nullptr && pSrc->m_nDim != 1) {
        printf("CHomographMappingFilter::FastHomographMapping: gray image expected\n");
        return false;
    }
    return FastHomographMapping(static_cast<const CBasicImageArray<unsigned char>*>(pSrc), pMap,
                                static_cast<CBasicImageArray<unsigned char>*>(pDst), p);
}

// Luma is warped first. Chroma is warped with p/2 patches only if luma succeeded, so when luma
// stops at an oversized box, its earlier patches are written and chroma is untouched.
bool CHomographMappingFilter::FastHomographMapping(const CYUV420Image* pSrc, const CHomographNodeMap* pMap,
                                                   CYUV420Image* pDst, int p) const {
    if (pSrc == nullptr || pDst == nullptr || pSrc->m_pY == nullptr || pSrc->m_pUV == nullptr ||
        pDst->m_pY == nullptr || pDst->m_pUV == nullptr || pSrc->m_nChromaLayout == 2 ||
        pDst->m_nChromaLayout == 2 || p < 0) {
        printf("CHomographMappingFilter::FastHomographMapping: invalid images\n");
        return false;
    }
    const int W = pSrc->m_nRight - pSrc->m_nLeft, H = pSrc->m_nBottom - pSrc->m_nTop;
    if (W < 2 || H < 2 || pDst->m_nRight - pDst->m_nLeft < W || pDst->m_nBottom - pDst->m_nTop < H ||
        !homog::NodeMapCovers(pMap, W, H, p)) {
        printf("CHomographMappingFilter::FastHomographMapping: invalid sizes or node map\n");
        return false;
    }
    if (p == 0) return true;
    const size_t cap = (size_t)4 * p * p;
    uint8_t* tile = new (std::nothrow) uint8_t[cap];
    if (tile == nullptr) {
        printf("CHomographMappingFilter::FastHomographMapping: out of memory\n");
        return false;
    }
    homog::TileWarpArgs a;
    a.src = pSrc->m_pY + pSrc->m_nLeft + (ptrdiff_t)pSrc->m_nTop * pSrc->m_nYStride;
    a.srcPitch = pSrc->m_nYStride;
    a.W = W;
    a.H = H;
    a.srcRows = H;
    a.dst = pDst->m_pY + pDst->m_nLeft + (ptrdiff_t)pDst->m_nTop * pDst->m_nYStride;
    a.dstPitch = pDst->m_nYStride;
    a.dstRows = pDst->m_nBottom - pDst->m_nTop;
    a.map = pMap;
    a.nodeScale = 1.0f;
    a.p = p;
    a.ch = 1;
    a.chromaRowRule = 0;
    a.srcLumaRows = 0;
    bool ok = MappingPlane("FastHomographMapping", a, cap, 2 * p, tile);
    if (ok && (p >> 1) > 0) {
        const int pc = p >> 1;
        // The chroma pass copies the luma arguments and replaces the plane, its sizes and rules.
        // It reuses the luma node map at half scale, so chroma patch (n, m) uses the same nodes as
        // luma patch (n, m).
        homog::TileWarpArgs c = a;
        c.src = pSrc->m_pUV + 2 * (pSrc->m_nLeft / 2) + (ptrdiff_t)(pSrc->m_nTop >> 1) * pSrc->m_nUVStride;
        c.srcPitch = pSrc->m_nUVStride;
        c.W = W >> 1;
        c.H = H >> 1;
        c.srcRows = H >> 1;
        c.dst = pDst->m_pUV + 2 * (pDst->m_nLeft / 2) + (ptrdiff_t)(pDst->m_nTop >> 1) * pDst->m_nUVStride;
        c.dstPitch = pDst->m_nUVStride;
        c.dstRows = (pDst->m_nBottom - pDst->m_nTop) >> 1;
        c.nodeScale = 0.5f;
        c.p = pc;
        c.ch = 2;
        // The luma-row rule also turns off the memcpy route, so every chroma tile row is filled
        // sample by sample.
        c.chromaRowRule = 1;
        c.srcLumaRows = H;
        // The chroma box is limited to 2 (p/2)^2 pairs.
        ok = MappingPlane("FastHomographMapping", c, (size_t)2 * pc * pc, 2 * pc, tile);
    }
    delete[] tile;
    return ok;
}
