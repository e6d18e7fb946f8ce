// Quad-warp kernels of semi-planar 4:2:0 images (formats 27 and 29; chroma pairs travel as
// stored): bilinear luma with chroma from the pair under the even pixel (mode 0) or nearest to
// the centre of the destination 2x2 block (mode 1), nearest-neighbour luma (mode 2), and a plain
// row copy placed by the left edge (mode 3).
//
// Rows come in pairs; along a row the kernels work in groups of eight pixels whose lanes take
// their taps from the group start plus per-lane offsets in sixteenths (rounded results), and fall
// back to single pixels (truncated results) where the group rules decline. Every sample index is
// held inside the source planes, and groups whose taps would pass the end of a plane take the
// pixel path.
#include "motion/common/ComStatus.h"
#include "motion/models/WarpQuadKernels.h"

namespace {

inline int32_t wadd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t wmul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
inline int32_t imin(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t imax(int32_t a, int32_t b) { return a > b ? a : b; }
inline int32_t clampI(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : (v > hi ? hi : v); }

enum Kind { kGeneral, kAffine, kAxis };

struct Planes {
    int32_t ls, lo;  // luma byte step and offset within a row (packed formats: 2 and 0 or 1)
    const uint8_t* y;
    const uint8_t* c;
    int64_t sy, sc;  // strides
    int32_t W, H, CH, pairMax;  // luma size, chroma rows, last chroma pair start
};

inline uint8_t lumaAt(const Planes& p, int32_t r, int32_t c) {
    return p.y[clampI(r, 0, p.H - 1) * p.sy + clampI(c, 0, p.W - 1) * p.ls + p.lo];
}

// The chroma pair starting at byte b of chroma row r, clamped into the plane.
inline const uint8_t* pairAt(const Planes& p, int32_t r, int32_t b) {
    return p.c + clampI(r, 0, p.CH - 1) * p.sc + clampI(b & ~1, 0, p.pairMax);
}

// True when a group reading bytes up to column lastCol of row lastRow stays inside the plane.
inline bool insidePlane(int32_t lastRow, int32_t rows, int64_t lastCol, int64_t stride) {
    return lastRow < rows - 1 || lastCol < stride;
}

struct Step {
    int32_t dx, dy;          // position step per pixel (Q15)
    int32_t laneDx, laneDy;  // steps the lane offsets are formed from (mode 0 general: the Q31 >> 19 values)
};

enum Layout { kSemiPlanar, kPlanar420, kPacked };

// layout: semi-planar 4:2:0 (chroma pairs in plane 1), planar 4:2:0 (chroma samples in planes 1
// and 2) or packed 4:2:2 (pixel pairs of four bytes in plane 0, luma at byte 2x + lumaOffset).
void warpNv12(const WarpQuadArgs* a, int mode, Kind kind, Layout layout = kSemiPlanar, int32_t lumaOffset = 0) {
    const bool planar = layout == kPlanar420, packed = layout == kPacked;
    const int32_t x0 = a->rect[0], y0 = a->rect[1], x1 = a->rect[2], y1 = a->rect[3];
    const int32_t rows = y1 - y0;
    if (rows <= 0) return;
    const double width = static_cast<double>(x1) - x0;
    const double* c = a->corners;
    const ComImage* src = a->src;
    ComImage* dst = a->dst;
    Planes p = {packed ? 2 : 1, packed ? lumaOffset : 0, src->plane0, packed ? src->plane0 : src->plane1, src->stride0,
                packed ? src->stride0 : src->stride1, src->width, src->height, (src->height + 1) / 2, ((src->width + 1) & ~1) - 2};
    const int32_t ls = p.ls, lo = p.lo;
    const int32_t c0Off = lumaOffset == 0 ? 1 : 0, c1Off = c0Off + 2;  // chroma bytes of a packed pair
    const int32_t pairsW = imax((src->width >> 1) - 1, 0);
    if (p.pairMax < 0) p.pairMax = 0;
    // Chroma sample j of a row: bytes 2j, 2j + 1 of plane 1 (semi-planar) or byte j of planes 1 and 2.
    const int32_t chromaW = (src->width + 1) / 2;
    auto readChroma = [&](int32_t r, int32_t j, uint8_t* c0, uint8_t* c1) {
        r = clampI(r, 0, p.CH - 1);
        j = clampI(j, 0, chromaW - 1);
        if (planar) {
            *c0 = src->plane1[r * static_cast<int64_t>(src->stride1) + j];
            *c1 = src->plane2[r * static_cast<int64_t>(src->stride2) + j];
        } else {
            const uint8_t* q = p.c + r * p.sc + 2 * j;
            *c0 = q[0];
            *c1 = q[1];
        }
    };
    const int32_t Lx0 = WarpQuad_toQ15(c[0]), Ly0 = WarpQuad_toQ15(c[1]);
    const int32_t stepLx = static_cast<int32_t>((2 * (static_cast<int64_t>(WarpQuad_toQ15(c[4])) - Lx0)) / rows);
    const int32_t stepLy = static_cast<int32_t>((2 * (static_cast<int64_t>(WarpQuad_toQ15(c[5])) - Ly0)) / rows);
    // Per-pixel steps.
    const int32_t dxT = WarpQuad_truncInt32((c[2] - c[0]) * 32768.0 / width);
    const int32_t dyT = WarpQuad_truncInt32((c[3] - c[1]) * 32768.0 / width);
    const int32_t dxB = WarpQuad_truncInt32((c[6] - c[4]) * 32768.0 / width);
    const int32_t dyB = WarpQuad_truncInt32((c[7] - c[5]) * 32768.0 / width);
    const int64_t DxT = WarpQuad_toQ31((c[2] - c[0]) * 2147483648.0 / width);
    const int64_t DyT = WarpQuad_toQ31((c[3] - c[1]) * 2147483648.0 / width);
    const int64_t DxB = WarpQuad_toQ31((c[6] - c[4]) * 2147483648.0 / width);
    const int64_t DyB = WarpQuad_toQ31((c[7] - c[5]) * 2147483648.0 / width);
    const int64_t sDx = static_cast<int64_t>((static_cast<uint64_t>(DxB) - static_cast<uint64_t>(DxT)) * 2u) / rows;
    const int64_t sDy = static_cast<int64_t>((static_cast<uint64_t>(DyB) - static_cast<uint64_t>(DyT)) * 2u) / rows;
    const int32_t sdx = static_cast<int32_t>((2 * (static_cast<int64_t>(dxB) - dxT)) / rows);
    const int32_t sdy = static_cast<int32_t>((2 * (static_cast<int64_t>(dyB) - dyT)) / rows);
    const int64_t xMax = (static_cast<int64_t>(p.W) << 15) - 65536, yMax = (static_cast<int64_t>(p.H) << 15) - 65536;
    const int32_t h2 = stepLy / 2;  // mode 2: row y + 1 samples half a pair's step lower

    for (int32_t y = y0, k = 0; y < y1; y += 2, ++k) {
        Step st;
        if (kind == kAxis) {
            st = {dxT, 0, dxT, 0};
        } else if (kind == kAffine) {
            st = {dxT, (mode == 0 && dyT < 0) ? dyT + 1 : dyT, dxT, dyT};
        } else if (mode == 0) {
            const int64_t Dx = static_cast<int64_t>(static_cast<uint64_t>(DxT) + static_cast<uint64_t>(k) * static_cast<uint64_t>(sDx));
            const int64_t Dy = static_cast<int64_t>(static_cast<uint64_t>(DyT) + (DyT < 0 ? 65536u : 0u) +
                                                    static_cast<uint64_t>(k) * static_cast<uint64_t>(sDy));
            st.dx = static_cast<int32_t>(Dx >> 16);
            st.dy = static_cast<int32_t>(Dy >> 16);
            st.laneDx = st.dx;
            st.laneDy = st.dy;
        } else {
            st.dx = wadd(dxT, wmul(k, sdx));
            st.dy = wadd(dyT, wmul(k, sdy));
            st.laneDx = st.dx;
            st.laneDy = st.dy;
        }
        int32_t x = x0, xEnd = x1;
        int32_t xq = wadd(Lx0, wmul(k, stepLx)), yq = wadd(Ly0, wmul(k, stepLy));
        if (a->clip) {
            while (x < x1 && (xq < 0 || yq < 0 || yq > yMax)) {
                x += 2;
                xq = wadd(xq, wmul(2, st.dx));
                yq = wadd(yq, wmul(2, st.dy));
            }
            int32_t xe = wadd(xq, wmul(x1 - x, st.dx)), ye = wadd(yq, wmul(x1 - x, st.dy));
            while (x < xEnd && (ye < 0 || xe > xMax || ye > yMax)) {
                xEnd -= 2;
                xe = wadd(xe, wmul(-2, st.dx));
                ye = wadd(ye, wmul(-2, st.dy));
            }
        }
        uint8_t* out0 = dst->plane0 + static_cast<int64_t>(y) * dst->stride0;
        uint8_t* out1 = (y + 1 < y1 || y + 1 < dst->height) ? out0 + dst->stride0 : nullptr;
        uint8_t* outC = packed ? nullptr : dst->plane1 + static_cast<int64_t>(y >> 1) * dst->stride1;
        uint8_t* outU = planar ? outC : nullptr;
        uint8_t* outV = planar ? dst->plane2 + static_cast<int64_t>(y >> 1) * dst->stride2 : nullptr;
        auto writeChroma = [&](int32_t xx, uint8_t c0, uint8_t c1) {  // xx: the even destination column
            if (planar) {
                outU[xx >> 1] = c0;
                outV[xx >> 1] = c1;
            } else {
                outC[xx] = c0;
                outC[xx + 1] = c1;
            }
        };
        int32_t vend;
        const bool corner = y1 >= dst->height && x1 >= dst->width;
        if (mode == 0 && planar)
            vend = corner ? xEnd - 16 : xEnd - 8;
        else if (mode == 0)
            vend = (y1 >= dst->height - 2 && x1 >= dst->width - 15) ? xEnd - 16 : xEnd - 8;
        else
            vend = corner ? imin(xEnd - 8, x1 - 16) : xEnd - 8;
        // Chroma source row and lane offsets of the pair.
        const uint32_t sX = mode == 2 ? (kind == kAxis ? (static_cast<uint32_t>(st.dx) >> 3) : (static_cast<uint32_t>(st.dx + 4) >> 3)) & 0xFFFFu
                                      : static_cast<uint32_t>(st.laneDx >> 3) & 0xFFFFu;
        const uint32_t sY = mode == 2 ? (static_cast<uint32_t>(st.laneDy + 4) >> 3) & 0xFFFFu : static_cast<uint32_t>(st.laneDy >> 3) & 0xFFFFu;
        const uint32_t bias = (mode != 2 && !packed && st.laneDy <= 0) ? 255u : 0u;
        int32_t ox[8], oy[8];
        for (uint32_t i = 0; i < 8; ++i) {
            ox[i] = static_cast<int32_t>(((i * sX) & 0xFFFFu) >> 8);
            oy[i] = kind == kAxis ? 0 : static_cast<int32_t>(((i * sY + bias) & 0xFFFFu) >> 8);
        }
        // Groups.
        for (; x <= vend; x += 8, xq = wadd(xq, wmul(8, st.dx)), yq = wadd(yq, wmul(8, st.dy))) {
            if (mode == 2) {
                if (static_cast<int64_t>(st.dx) * 8 >= 491520) break;
                const int32_t xr = wadd(xq, 16384), bx = xr >> 15, fx = (xr >> 11) & 15;
                if (((fx + ox[7]) & 255) >> 4 > 11) break;
                int32_t rowsOf[2][8];
                bool ok = bx >= 0;
                for (int r = 0; r < 2 && ok; ++r) {
                    const int32_t yr = wadd(wadd(yq, r ? h2 : 0), 16384), base = yr >> 15, fy = (yr >> 11) & 15;
                    for (int i = 0; i < 8; ++i) {
                        int32_t d = kind == kAxis ? 0 : (((32 + fy + oy[i]) & 255) >> 4) - 2;
                        if (d < -1 || d > 1) ok = false;
                        rowsOf[r][i] = base + d;
                        if (rowsOf[r][i] < 0 || rowsOf[r][i] >= p.H) ok = false;
                    }
                }
                const int32_t cx = wadd(wadd(xq, st.dx >> 1), 16384), s5 = (cx >> 11) & 31, b = (cx >> 15) & ~1;
                const int32_t cr = wadd(wadd(yq, stepLy >> 2), 16384) >> 16;
                // The chroma pairs come from the sixteen bytes b .. b + 15 of their row.
                if (!ok || b < 0 || cr < 0 || cr >= p.CH || !insidePlane(cr, p.CH, static_cast<int64_t>(b) + 15, p.sc)) break;
                for (int i = 0; i < 8; ++i) {
                    const int32_t col = bx + (((fx + ox[i]) & 255) >> 4);
                    if (!insidePlane(rowsOf[0][i], p.H, col, p.sy) || !insidePlane(rowsOf[1][i], p.H, col, p.sy)) ok = false;
                }
                if (!ok) break;
                for (int i = 0; i < 8; ++i) {
                    const int32_t col = bx + (((fx + ox[i]) & 255) >> 4);
                    out0[x + i] = p.y[rowsOf[0][i] * p.sy + col];
                    if (out1) out1[x + i] = p.y[rowsOf[1][i] * p.sy + col];
                }
                for (int j = 0; j < 4; ++j) {
                    const uint8_t* pr = p.c + cr * p.sc + b + ((((s5 + ox[2 * j]) & 255) >> 4) & ~1);
                    outC[x + 2 * j] = pr[0];
                    outC[x + 2 * j + 1] = pr[1];
                }
                continue;
            }
            const int32_t sx = xq >> 15, sy = yq >> 15, fx = (xq >> 11) & 15, fy = (yq >> 11) & 15;
            if (sx < 0 || sy < 0) break;
            if (mode == 1 && (static_cast<int64_t>(st.dx) * 8 >= (kind == kAxis ? 524288 : 491520) || st.dx < 0)) break;
            if (mode == 0 && kind == kGeneral && (st.dy >= 8192 || st.dy <= -8192)) break;
            int32_t col[8], fxk[8], d[8], fyk[8];
            for (int i = 0; i < 8; ++i) {
                const int32_t ax = (fx + ox[i]) & 255;
                col[i] = sx + (ax >> 4);
                fxk[i] = ax & 15;
                const int32_t ay = (32 + fy + oy[i]) & 255;
                d[i] = kind == kAxis ? 0 : (ay >> 4) - 2;
                fyk[i] = kind == kAxis ? fy : ay & 15;
            }
            const int32_t xl = ((fx + ox[7]) & 255) >> 4, yl = d[7];
            if (xl > (mode == 1 ? 11 : 14)) break;
            if (kind != kAxis && (yl < -1 || yl > 1)) break;
            if (mode == 1) {
                const int64_t S0 = p.sy;
                bool load;
                if (xl <= 6) load = sy + 3 < p.H || sx + 7 < S0;
                else if (xl == 7) load = yl <= 0 ? (sy + 3 < p.H || sx + 8 < S0) : (sy + 4 < p.H || sx + 8 < S0);
                else if (yl == -1) load = sy + 3 < p.H || sx + 16 < S0;
                else if (yl == 0) load = sy + 3 < p.H || sx + 15 < S0;
                else load = sy + 4 < p.H || sx + 16 < S0;
                if (!load) break;
            }
            // Rows of each lane, and the plane-end guard on the bytes actually read. A lane one
            // row up at the top of the source reads row sy for the row above it (rowIdx below)
            // and keeps its other two rows: sy, sy, sy + 1.
            int32_t r0[8];
            bool ok = true;
            for (int i = 0; i < 8; ++i) {
                const int32_t r = sy + d[i];
                r0[i] = r;
                int32_t last = r + 2;
                if (last >= p.H) last = p.H - 1;
                if (!insidePlane(last, p.H, (static_cast<int64_t>(col[i]) + 1) * ls + lo, p.sy)) ok = false;
            }
            int32_t cr, cb, s5 = 0;
            if (mode == 0) {
                cr = yq >> 16;
                cb = sx & ~1;
            } else {
                const int32_t cx = wadd(wadd(xq, st.dx >> 1), 16384);
                s5 = (cx >> 11) & 31;
                cb = (cx >> 15) & ~1;
                cr = wadd(wadd(yq, stepLy >> 2), 16384) >> 16;
            }
            const int32_t pr0 = packed ? clampI(wadd(yq, 16384) >> 15, 0, p.H - 1) : 0;  // packed chroma row of row y
            if (packed) {
                for (int j = 0; j < 4; ++j) {
                    const int32_t q = (cb >> 1) + (kind == kGeneral ? ((((fx + ox[2 * j]) & 255) >> 4) >> 1)
                                                                    : (((s5 + ox[2 * j]) & 255) >> 5));
                    if (q < 0 || q > pairsW || !insidePlane(imin(pr0 + 1, p.H - 1), p.H, 4ll * q + 3, p.sy)) ok = false;
                }
            } else if (cr < 0 || cr >= p.CH || cb < 0 ||
                // Planar chroma is read from the eight samples from cb / 2 on, semi-planar chroma
                // from the sixteen bytes cb .. cb + 15.
                (planar ? !insidePlane(cr, p.CH, (static_cast<int64_t>(cb) >> 1) + 7, imin(src->stride1, src->stride2))
                        : !insidePlane(cr, p.CH, static_cast<int64_t>(cb) + 15, p.sc)))
                ok = false;
            if (!ok) break;
            for (int i = 0; i < 8; ++i) {
                auto rowIdx = [&](int32_t r) {
                    if (r == sy - 1 && yq < 32768) r = sy;  // the row above the source's first row
                    if (r >= p.H) r = p.H - 1;  // a row sy + 3 (or beyond) past the plane reads the last row
                    return r;
                };
                const int32_t ra = rowIdx(r0[i]), rb = rowIdx(r0[i] + 1), rc = rowIdx(r0[i] + 2);
                auto h = [&](int32_t r) {
                    const uint8_t* rowp = p.y + r * p.sy + lo;
                    return rowp[col[i] * ls] * (16 - fxk[i]) + rowp[(col[i] + 1) * ls] * fxk[i];
                };
                const int32_t v0 = (h(ra) * (16 - fyk[i]) + h(rb) * fyk[i] + 128) >> 8;
                out0[(x + i) * ls + lo] = static_cast<uint8_t>(v0 > 255 ? 255 : v0);
                if (out1) {
                    const int32_t v1 = (h(rb) * (16 - fyk[i]) + h(rc) * fyk[i] + 128) >> 8;
                    out1[(x + i) * ls + lo] = static_cast<uint8_t>(v1 > 255 ? 255 : v1);
                }
            }
            const uint8_t* crow = packed ? nullptr : p.c + cr * p.sc;
            if (packed) {
                // Pixel 2j takes the first, pixel 2j + 1 the second chroma byte of pair j's source pair.
                for (int j = 0; j < 4; ++j) {
                    const int32_t q = (cb >> 1) + (kind == kGeneral ? ((((fx + ox[2 * j]) & 255) >> 4) >> 1)
                                                                    : (((s5 + ox[2 * j]) & 255) >> 5));
                    const int64_t db = 4ll * ((x >> 1) + j);
                    const uint8_t* sa = p.y + pr0 * p.sy + 4ll * q;
                    out0[db + c0Off] = sa[c0Off];
                    out0[db + c1Off] = sa[c1Off];
                    if (out1) {
                        const uint8_t* sb = p.y + imin(pr0 + 1, p.H - 1) * p.sy + 4ll * q;
                        out1[db + c0Off] = sb[c0Off];
                        out1[db + c1Off] = sb[c1Off];
                    }
                }
            } else if (planar) {
                // Both planes from lane 2j: mode 0 by its column, mode 1 nearest to the block centre
                // (in the general kind from the lane's whole-pixel offset).
                for (int j = 0; j < 4; ++j) {
                    int32_t cj;
                    if (mode == 0) cj = (sx >> 1) + (((fx + ox[2 * j]) & 255) >> 5);
                    else if (kind == kGeneral) cj = (cb >> 1) + ((((fx + ox[2 * j]) & 255) >> 4) >> 1);
                    else cj = (cb >> 1) + (((s5 + ox[2 * j]) & 255) >> 5);
                    uint8_t c0, c1;
                    readChroma(cr, cj, &c0, &c1);
                    writeChroma(x + 2 * j, c0, c1);
                }
            } else if (mode == 0) {
                for (int i = 0; i < 8; ++i) outC[x + i] = crow[cb + (((((fx + ox[i]) & 255) >> 4)) & ~1) + (i & 1)];
            } else {
                for (int j = 0; j < 4; ++j) {
                    const uint8_t* pr = crow + cb + ((((s5 + ox[2 * j]) & 255) >> 4) & ~1);
                    outC[x + 2 * j] = pr[0];
                    outC[x + 2 * j + 1] = pr[1];
                }
            }
        }
        // Single pixels.
        for (; packed && x < xEnd; ++x, xq = wadd(xq, st.dx), yq = wadd(yq, st.dy)) {
            if (!(x & 1)) {
                // The source pair nearest the pair's centre first, then the luma over it.
                const int32_t q = clampI(wadd(wadd(xq, st.dx >> 1), 16384) >> 16, 0, pairsW);
                const int32_t r = clampI(wadd(yq, 16384) >> 15, 0, p.H - 1);
                const int64_t db = 4ll * (x >> 1);
                for (int b = 0; b < 4; ++b) out0[db + b] = p.y[r * p.sy + 4ll * q + b];
                if (out1)
                    for (int b = 0; b < 4; ++b) out1[db + b] = p.y[imin(r + 1, p.H - 1) * p.sy + 4ll * q + b];
            }
            // Each tap is held inside the plane on its own: a column past W - 1 reads W - 1.
            const int32_t sx = xq >> 15, sy = yq >> 15;
            const int32_t fx = (xq >> 11) & 15, fy = (yq >> 11) & 15;
            auto h = [&](int32_t r) { return lumaAt(p, r, sx) * (16 - fx) + lumaAt(p, r, sx + 1) * fx; };
            out0[2 * x + lo] = static_cast<uint8_t>((h(sy) * (16 - fy) + h(sy + 1) * fy) >> 8);
            if (out1) out1[2 * x + lo] = static_cast<uint8_t>((h(sy + 1) * (16 - fy) + h(sy + 2) * fy) >> 8);
        }
        for (; x < xEnd; ++x, xq = wadd(xq, st.dx), yq = wadd(yq, st.dy)) {
            if (mode == 2) {
                const int32_t col = (xq + 16384) >> 15;
                out0[x] = lumaAt(p, wadd(yq, 16384) >> 15, col);
                if (out1) out1[x] = lumaAt(p, wadd(wadd(yq, h2), 16384) >> 15, col);
            } else {
                // Each tap is held inside the plane on its own: a column past W - 1 reads W - 1, so
                // an identity warp copies the last column too.
                const int32_t sx = xq >> 15, sy = yq >> 15;
                const int32_t fx = (xq >> 11) & 15, fy = (yq >> 11) & 15;
                auto h = [&](int32_t r) { return lumaAt(p, r, sx) * (16 - fx) + lumaAt(p, r, sx + 1) * fx; };
                out0[x] = static_cast<uint8_t>((h(sy) * (16 - fy) + h(sy + 1) * fy) >> 8);
                if (out1) out1[x] = static_cast<uint8_t>((h(sy + 1) * (16 - fy) + h(sy + 2) * fy) >> 8);
            }
            if (x & 1) continue;
            if (planar) {
                uint8_t c0, c1;
                if (mode == 0) readChroma(yq >> 16, xq >> 16, &c0, &c1);
                else readChroma(wadd(wadd(yq, stepLy >> 2), 16384) >> 16, wadd(wadd(xq, st.dx >> 1), 16384) >> 16, &c0, &c1);
                writeChroma(x, c0, c1);
                continue;
            }
            const uint8_t* pr;
            if (mode == 0)
                pr = pairAt(p, yq >> 16, (xq >> 15) & ~1);
            else
                pr = pairAt(p, wadd(wadd(yq, stepLy >> 2), 16384) >> 16, wadd(wadd(xq, st.dx >> 1), 16384) >> 15);
            outC[x] = pr[0];
            outC[x + 1] = pr[1];
        }
    }
}

}  // namespace

uint32_t WarpQuadNv12M0_variantA(const WarpQuadArgs* a) { warpNv12(a, 0, kGeneral); return 0; }
uint32_t WarpQuadNv12M0_variantB(const WarpQuadArgs* a) { warpNv12(a, 0, kAffine); return 0; }
uint32_t WarpQuadNv12M0_variantC(const WarpQuadArgs* a) { warpNv12(a, 0, kAxis); return 0; }
uint32_t WarpQuadNv12M1_variantA(const WarpQuadArgs* a) { warpNv12(a, 1, kGeneral); return 0; }
uint32_t WarpQuadNv12M1_variantB(const WarpQuadArgs* a) { warpNv12(a, 1, kAffine); return 0; }
uint32_t WarpQuadNv12M1_variantC(const WarpQuadArgs* a) { warpNv12(a, 1, kAxis); return 0; }
uint32_t WarpQuadNv12M2_variantA(const WarpQuadArgs* a) { warpNv12(a, 2, kGeneral); return 0; }
uint32_t WarpQuadNv12M2_variantB(const WarpQuadArgs* a) { warpNv12(a, 2, kAffine); return 0; }
uint32_t WarpQuadNv12M2_variantC(const WarpQuadArgs* a) { warpNv12(a, 2, kAxis); return 0; }

// Mode 3: rows copied from the floor of the left edge, without resampling; the copy is limited to
// the source rows and columns that exist.
uint32_t WarpQuadNv12_copy(const WarpQuadArgs* a) {
    const int32_t x0 = a->rect[0], y0 = a->rect[1], x1 = a->rect[2], y1 = a->rect[3];
    const int32_t rows = y1 - y0, n = x1 - x0;
    if (rows <= 0 || n <= 0) return 0;
    const ComImage* s = a->src;
    ComImage* d = a->dst;
    const int32_t Lx = WarpQuad_toQ15(a->corners[0]), Ly = WarpQuad_toQ15(a->corners[1]);
    const int32_t stepLx = static_cast<int32_t>((2 * (static_cast<int64_t>(WarpQuad_toQ15(a->corners[4])) - Lx)) / rows);
    const int32_t stepLy = static_cast<int32_t>((2 * (static_cast<int64_t>(WarpQuad_toQ15(a->corners[5])) - Ly)) / rows);
    const int32_t CH = (s->height + 1) / 2, CW = (s->width + 1) & ~1;
    for (int32_t y = y0, k = 0; y < y1; y += 2, ++k) {
        const int32_t xq = wadd(Lx, wmul(k, stepLx)), yq = wadd(Ly, wmul(k, stepLy));
        const int32_t sx = xq >> 15, sy = yq >> 15;
        for (int r = 0; r < 2; ++r) {
            const int32_t srow = sy + r, drow = y + r;
            if (drow >= d->height || (r && drow >= y1 && drow >= d->height)) continue;
            if (srow < 0 || srow >= s->height) continue;
            const int32_t from = imax(0, -sx), to = imin(n, s->width - sx);
            for (int32_t i = from; i < to; ++i)
                d->plane0[static_cast<int64_t>(drow) * d->stride0 + x0 + i] = s->plane0[static_cast<int64_t>(srow) * s->stride0 + sx + i];
        }
        const int32_t crow = yq >> 16, cb = sx & ~1;
        if (crow < 0 || crow >= CH) continue;
        const int32_t from = imax(0, -cb), to = imin(n, CW - cb);
        for (int32_t i = from; i < to; ++i)
            d->plane1[static_cast<int64_t>(y >> 1) * d->stride1 + (x0 & ~1) + i] = s->plane1[static_cast<int64_t>(crow) * s->stride1 + cb + i];
    }
    return 0;
}

uint32_t WarpQuadYuv420pM0_variantA(const WarpQuadArgs* a) { warpNv12(a, 0, kGeneral, kPlanar420); return 0; }
uint32_t WarpQuadYuv420pM0_variantB(const WarpQuadArgs* a) { warpNv12(a, 0, kAffine, kPlanar420); return 0; }
uint32_t WarpQuadYuv420pM0_variantC(const WarpQuadArgs* a) { warpNv12(a, 0, kAxis, kPlanar420); return 0; }
uint32_t WarpQuadYuv420pM1_variantA(const WarpQuadArgs* a) { warpNv12(a, 1, kGeneral, kPlanar420); return 0; }
uint32_t WarpQuadYuv420pM1_variantB(const WarpQuadArgs* a) { warpNv12(a, 1, kAffine, kPlanar420); return 0; }
uint32_t WarpQuadYuv420pM1_variantC(const WarpQuadArgs* a) { warpNv12(a, 1, kAxis, kPlanar420); return 0; }

// Planar 4:2:0 mode 3: luma rows and (x1 - x0) >> 1 chroma bytes of each chroma plane copied from
// the floor of the left edge, limited to the source rows and columns that exist.
uint32_t WarpQuadYuv420p_copy(const WarpQuadArgs* a) {
    const int32_t x0 = a->rect[0], y0 = a->rect[1], x1 = a->rect[2], y1 = a->rect[3];
    const int32_t rows = y1 - y0, n = x1 - x0;
    if (rows <= 0 || n <= 0) return 0;
    const ComImage* s = a->src;
    ComImage* d = a->dst;
    const int32_t Lx = WarpQuad_toQ15(a->corners[0]), Ly = WarpQuad_toQ15(a->corners[1]);
    const int32_t stepLx = static_cast<int32_t>((2 * (static_cast<int64_t>(WarpQuad_toQ15(a->corners[4])) - Lx)) / rows);
    const int32_t stepLy = static_cast<int32_t>((2 * (static_cast<int64_t>(WarpQuad_toQ15(a->corners[5])) - Ly)) / rows);
    const int32_t CH = (s->height + 1) / 2, CW = (s->width + 1) / 2;
    for (int32_t y = y0, k = 0; y < y1; y += 2, ++k) {
        const int32_t xq = wadd(Lx, wmul(k, stepLx)), yq = wadd(Ly, wmul(k, stepLy));
        const int32_t sx = xq >> 15, sy = yq >> 15;
        for (int r = 0; r < 2; ++r) {
            const int32_t srow = sy + r, drow = y + r;
            if (drow >= d->height || srow < 0 || srow >= s->height) continue;
            for (int32_t i = imax(0, -sx); i < imin(n, s->width - sx); ++i)
                d->plane0[static_cast<int64_t>(drow) * d->stride0 + x0 + i] = s->plane0[static_cast<int64_t>(srow) * s->stride0 + sx + i];
        }
        const int32_t crow = yq >> 16, cx = xq >> 16, m = n >> 1;
        if (crow < 0 || crow >= CH) continue;
        for (int32_t i = imax(0, -cx); i < imin(m, CW - cx); ++i) {
            d->plane1[static_cast<int64_t>(y >> 1) * d->stride1 + (x0 >> 1) + i] = s->plane1[static_cast<int64_t>(crow) * s->stride1 + cx + i];
            d->plane2[static_cast<int64_t>(y >> 1) * d->stride2 + (x0 >> 1) + i] = s->plane2[static_cast<int64_t>(crow) * s->stride2 + cx + i];
        }
    }
    return 0;
}

// Planar 4:2:2 ("YUV422_PLANAR"): every column per pixel with the 31-bit general steps in every
// slot; luma indices held to W - 2 and H - 3; chroma at even columns from the nearest sample by
// the format's own rule, destination rows y and y + 1 from source chroma rows r and r + 1.
uint32_t WarpQuadYuv422p_variantA(const WarpQuadArgs* a) {
    const int32_t x0 = a->rect[0], y0 = a->rect[1], x1 = a->rect[2], y1 = a->rect[3];
    const int32_t rows = y1 - y0;
    if (rows <= 0) return 0;
    const double width = static_cast<double>(x1) - x0;
    const double* c = a->corners;
    const ComImage* s = a->src;
    ComImage* d = a->dst;
    const int32_t W = s->width, H = s->height, CW = (W + 1) / 2;
    const int32_t Lx0 = WarpQuad_toQ15(c[0]), Ly0 = WarpQuad_toQ15(c[1]);
    const int32_t stepLx = static_cast<int32_t>((2 * (static_cast<int64_t>(WarpQuad_toQ15(c[4])) - Lx0)) / rows);
    const int32_t stepLy = static_cast<int32_t>((2 * (static_cast<int64_t>(WarpQuad_toQ15(c[5])) - Ly0)) / rows);
    const int64_t DxT = WarpQuad_toQ31((c[2] - c[0]) * 2147483648.0 / width);
    const int64_t DyT = WarpQuad_toQ31((c[3] - c[1]) * 2147483648.0 / width);
    const int64_t DxB = WarpQuad_toQ31((c[6] - c[4]) * 2147483648.0 / width);
    const int64_t DyB = WarpQuad_toQ31((c[7] - c[5]) * 2147483648.0 / width);
    const int64_t sDx = static_cast<int64_t>((static_cast<uint64_t>(DxB) - static_cast<uint64_t>(DxT)) * 2u) / rows;
    const int64_t sDy = static_cast<int64_t>((static_cast<uint64_t>(DyB) - static_cast<uint64_t>(DyT)) * 2u) / rows;
    const int64_t xMax = (static_cast<int64_t>(W) << 15) - 65536, yMax = (static_cast<int64_t>(H) << 15) - 65536;
    int64_t Dx = DxT, Dy = DyT < 0 ? DyT + 65536 : DyT;
    auto L = [&](int32_t r, int32_t col) { return s->plane0[clampI(r, 0, H - 1) * static_cast<int64_t>(s->stride0) + clampI(col, 0, W - 1)]; };
    for (int32_t y = y0, k = 0; y < y1; y += 2, ++k) {
        const int32_t dx = static_cast<int32_t>(Dx >> 16), dy = static_cast<int32_t>(Dy >> 16);
        int32_t x = x0, xEnd = x1, xq = wadd(Lx0, wmul(k, stepLx)), yq = wadd(Ly0, wmul(k, stepLy));
        if (a->clip) {
            while (x < x1 && (xq < 0 || yq < 0 || yq > yMax)) {
                x += 2;
                xq = wadd(xq, wmul(2, dx));
                yq = wadd(yq, wmul(2, dy));
            }
            int32_t xe = wadd(xq, wmul(x1 - x, dx)), ye = wadd(yq, wmul(x1 - x, dy));
            while (x < xEnd && (ye < 0 || xe > xMax || ye > yMax)) {
                xEnd -= 2;
                xe = wadd(xe, wmul(-2, dx));
                ye = wadd(ye, wmul(-2, dy));
            }
        }
        const bool second = y + 1 < y1 || y + 1 < d->height;
        uint8_t* o0 = d->plane0 + static_cast<int64_t>(y) * d->stride0;
        uint8_t* o1 = o0 + d->stride0;
        for (; x < xEnd; ++x, xq = wadd(xq, dx), yq = wadd(yq, dy)) {
            const int32_t ix = clampI(xq >> 15, 0, imax(W - 2, 0)), iy = clampI(yq >> 15, 0, imax(H - 3, 0));
            const int32_t fx = (xq >> 11) & 15, fy = (yq >> 11) & 15;
            auto h = [&](int32_t r) { return L(r, ix) * (16 - fx) + L(r, ix + 1) * fx; };
            o0[x] = static_cast<uint8_t>((h(iy) * (16 - fy) + h(iy + 1) * fy) >> 8);
            if (second) o1[x] = static_cast<uint8_t>((h(iy + 1) * (16 - fy) + h(iy + 2) * fy) >> 8);
            if (x & 1) continue;
            const int32_t sCol = xq < 0 ? 0 : (xq >> 15) + 1;
            const int32_t cj = clampI(imin(sCol, W - 1) >> 1, 0, CW - 1);
            const int32_t t = wadd(yq, 16384) < 32768 ? 0 : wadd(yq, 16384) >> 15;
            const int32_t r = clampI(imin(t, H - 2), 0, H - 1), r1 = imin(r + 1, H - 1);
            for (int pl = 1; pl <= 2; ++pl) {
                const uint8_t* sp = pl == 1 ? s->plane1 : s->plane2;
                const int64_t ss = pl == 1 ? s->stride1 : s->stride2;
                uint8_t* dp = pl == 1 ? d->plane1 : d->plane2;
                const int64_t ds = pl == 1 ? d->stride1 : d->stride2;
                dp[y * ds + (x >> 1)] = sp[r * ss + cj];
                if (second) dp[(y + 1) * ds + (x >> 1)] = sp[r1 * ss + cj];
            }
        }
        Dx = static_cast<int64_t>(static_cast<uint64_t>(Dx) + static_cast<uint64_t>(sDx));
        Dy = static_cast<int64_t>(static_cast<uint64_t>(Dy) + static_cast<uint64_t>(sDy));
    }
    return 0;
}

uint32_t WarpQuadYuv422p_variantB(const WarpQuadArgs* a) {
    WarpQuadYuv422p_variantA(a);
    return 0;
}

uint32_t WarpQuadYuv422p_variantC(const WarpQuadArgs* a) {
    WarpQuadYuv422p_variantA(a);
    return 0;
}

uint32_t WarpQuadYuyv_variantA(const WarpQuadArgs* a) { warpNv12(a, 1, kGeneral, kPacked, 0); return 0; }
uint32_t WarpQuadYuyv_variantB(const WarpQuadArgs* a) { warpNv12(a, 1, kAffine, kPacked, 0); return 0; }
uint32_t WarpQuadYuyv_variantC(const WarpQuadArgs* a) { warpNv12(a, 1, kAxis, kPacked, 0); return 0; }
uint32_t WarpQuadVyuy_variantA(const WarpQuadArgs* a) { warpNv12(a, 1, kGeneral, kPacked, 1); return 0; }
uint32_t WarpQuadVyuy_variantB(const WarpQuadArgs* a) { warpNv12(a, 1, kAffine, kPacked, 1); return 0; }
uint32_t WarpQuadVyuy_variantC(const WarpQuadArgs* a) { warpNv12(a, 1, kAxis, kPacked, 1); return 0; }
