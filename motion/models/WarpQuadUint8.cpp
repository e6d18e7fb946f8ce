// Quad-warp kernels of single-plane images ("UINT8" and "FLOAT").
//
// Rows are produced in pairs: row y + 1 samples exactly one source row below row y. Along a row
// the 8-bit kernels work in groups of eight pixels whose lanes take their taps from the group
// start plus per-lane offsets in sixteenths of a pixel (rounded results), and fall back to single
// pixels (truncated results) where the group rules decline; which path a pixel takes is part of
// the result.
#include "motion/models/WarpQuadKernels.h"

#include <string.h>

#include "motion/common/ComStatus.h"

namespace {

WarpQuadPathStats* gStats = nullptr;

inline int32_t wadd(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); }
inline int32_t wmul(int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b)); }
inline int32_t imin(int32_t a, int32_t b) { return a < b ? a : b; }
inline int32_t imax(int32_t a, int32_t b) { return a > b ? a : b; }

// Left edge of a cell and its per-pair steps.
struct LeftEdge {
    int32_t Lx, Ly, stepLx, stepLy;
};

LeftEdge leftEdgeOf(const double* c, int32_t rows) {
    LeftEdge e;
    e.Lx = WarpQuad_toQ15(c[0]);
    e.Ly = WarpQuad_toQ15(c[1]);
    int64_t Bx = WarpQuad_toQ15(c[4]), By = WarpQuad_toQ15(c[5]);
    e.stepLx = static_cast<int32_t>((2 * (Bx - e.Lx)) / rows);
    e.stepLy = static_cast<int32_t>((2 * (By - e.Ly)) / rows);
    return e;
}

// Trims a row pair at both ends to the pixels whose source position lies inside
// [0, W - 2] x [0, H - 2]; x and the position move two pixels at a time.
struct Span {
    int32_t x, xEnd, xq, yq;
};

inline bool usable(int64_t xq, int64_t yq, int64_t xMax, int64_t yMax) {
    return xq >= 0 && xq <= xMax && yq >= 0 && yq <= yMax;
}

void trimSpan(Span* s, int32_t x1, int32_t dx, int32_t dy, int32_t W, int32_t H) {
    const int64_t xMax = (static_cast<int64_t>(W) << 15) - 65536, yMax = (static_cast<int64_t>(H) << 15) - 65536;
    while (s->x < x1 && !usable(s->xq, s->yq, xMax, yMax)) {
        s->x += 2;
        s->xq = wadd(s->xq, wmul(2, dx));
        s->yq = wadd(s->yq, wmul(2, dy));
    }
    int32_t n = x1 - s->x;
    int32_t ex = wadd(s->xq, wmul(n, dx)), ey = wadd(s->yq, wmul(n, dy));
    s->xEnd = x1;
    while (s->x < s->xEnd && !usable(ex, ey, xMax, yMax)) {
        s->xEnd -= 2;
        ex = wadd(ex, wmul(-2, dx));
        ey = wadd(ey, wmul(-2, dy));
    }
}

// One row pair of an 8-bit kernel.
struct PairParams {
    int32_t dx, dy;          // per-pixel position steps (Q15)
    int32_t laneDx, laneDy;  // steps the lane offsets are formed from
    bool groups;             // the group path may run in this pair
    bool axis;               // all lanes share the group's rows
};

struct Plane {
    const uint8_t* p;
    int64_t stride;
    int32_t W, H;
};

// Horizontal tap of a group lane: reads only the sixteen bytes from column sx, so column sx + 16 is 0.
inline int32_t laneTap(const uint8_t* row, int32_t xi, int32_t wx) {
    int32_t a = row[xi];
    int32_t b = xi + 1 < 16 ? row[xi + 1] : 0;
    return a * (16 - wx) + b * wx;
}

inline int32_t pixelTap(const Plane& s, int32_t r, int32_t c0, int32_t c1, int32_t fx) {
    const uint8_t* row = s.p + r * s.stride;
    return row[c0] * (16 - fx) + row[c1] * fx;
}

// One group lane by lane: the reference form of the group rule.
void groupScalar(const uint8_t* const base[5], int32_t fx, int32_t fy, const uint8_t* ox, const uint8_t* oy,
                 bool axis, int32_t dr7, uint8_t* out0, uint8_t* out1) {
    for (int i = 0; i < 8; ++i) {
        const int32_t a = (fx + ox[i]) & 255;
        const int32_t xi = a >> 4, wx = a & 15;
        const int32_t c = axis ? 32 + fy : (32 + fy + oy[i]) & 255;
        const int32_t dr = (c >> 4) - 2, wy = c & 15;
        const int k = 1 + (dr == 0 ? 0 : dr7);  // index of the lane's first row in base[]
        int32_t ha = laneTap(base[k], xi, wx);
        int32_t hb = laneTap(base[k + 1], xi, wx);
        int32_t hc = laneTap(base[k + 2], xi, wx);
        int32_t v0 = (ha * (16 - wy) + hb * wy + 128) >> 8;
        int32_t v1 = (hb * (16 - wy) + hc * wy + 128) >> 8;
        out0[i] = static_cast<uint8_t>(v0 > 255 ? 255 : v0);
        if (out1) out1[i] = static_cast<uint8_t>(v1 > 255 ? 255 : v1);
    }
}

// Eight 16-bit lanes in the compiler's generic vector type (SSE2 registers on x86-64, NEON on
// AArch64; other targets get plain code from the compiler).
typedef uint16_t U16x8 __attribute__((vector_size(16)));
typedef uint8_t U8x8 __attribute__((vector_size(8)));

// Lane offsets of a row pair as vectors (they are the same for every group of the pair).
struct LaneOffsets {
    U16x8 ox, oy;
};

inline U16x8 widen(const uint8_t* p) {
    U8x8 b;
    memcpy(&b, p, 8);
    return __builtin_convertvector(b, U16x8);
}

// The same group on eight 16-bit lanes at once: a tap is at most 255 * 16 and a weighted pair of
// taps plus the rounding at most 65408, so no value leaves 16 bits and the results (never above
// 255) equal the lane-by-lane form's. The taps of each source row the group needs are formed once
// for all lanes, and every lane then picks its rows. Where the lanes' columns step by exactly one
// pixel (a scale near 1), a row's taps come from two plain loads instead of one byte per lane;
// they read the same bytes, since the last lane's column is at most 14.
// Returns whether the lanes stepped by one column.
bool groupVector(const uint8_t* const base[5], int32_t fx, int32_t fy, const LaneOffsets& lo8, bool axis,
                 int32_t dr7, uint8_t* out0, uint8_t* out1) {
    const U16x8 zero = {0, 0, 0, 0, 0, 0, 0, 0};
    const U16x8 iota = {0, 1, 2, 3, 4, 5, 6, 7};
    const U16x8 a = (zero + static_cast<uint16_t>(fx) + lo8.ox) & 255;
    const U16x8 c =
        axis ? zero + static_cast<uint16_t>(32 + fy) : (zero + static_cast<uint16_t>(32 + fy) + lo8.oy) & 255;
    const U16x8 xi = a >> 4, wx = a & 15, wy = c & 15;
    const U16x8 shifted = (U16x8)((c >> 4) != 2);  // all ones: the lane starts at row 1 + dr7
    const U16x8 w0x = 16 - wx;
    U16x8 tap[5] = {zero, zero, zero, zero, zero};
    const int lo = dr7 < 0 ? 0 : 1, hi = dr7 > 0 ? 4 : 3;
    const U16x8 stepOk = (U16x8)(xi - iota == xi[0]);
    uint64_t unit[2];
    memcpy(unit, &stepOk, sizeof unit);
    const bool unitStep = unit[0] == ~0ull && unit[1] == ~0ull;
    if (unitStep) {
        const int32_t x0 = xi[0];
        for (int r = lo; r <= hi; ++r) tap[r] = widen(base[r] + x0) * w0x + widen(base[r] + x0 + 1) * wx;
    } else {
        for (int r = lo; r <= hi; ++r) {
            const uint8_t* row = base[r];
            U16x8 p0, p1;
            for (int i = 0; i < 8; ++i) {
                p0[i] = row[xi[i]];
                p1[i] = xi[i] + 1 < 16 ? row[xi[i] + 1] : 0;
            }
            tap[r] = p0 * w0x + p1 * wx;
        }
    }
    const U16x8 ha = (tap[1 + dr7] & shifted) | (tap[1] & ~shifted);
    const U16x8 hb = (tap[2 + dr7] & shifted) | (tap[2] & ~shifted);
    const U16x8 hc = (tap[3 + dr7] & shifted) | (tap[3] & ~shifted);
    const U16x8 w0 = 16 - wy;
    const U8x8 v0 = __builtin_convertvector((ha * w0 + hb * wy + 128) >> 8, U8x8);
    memcpy(out0, &v0, 8);
    if (out1) {
        const U8x8 v1 = __builtin_convertvector((hb * w0 + hc * wy + 128) >> 8, U8x8);
        memcpy(out1, &v1, 8);
    }
    return unitStep;
}

template <bool kVector>
void runPair(const Plane& s, uint8_t* out0, uint8_t* out1, Span sp, const PairParams& pp, int32_t groupLimit) {
    int32_t x = sp.x, xq = sp.xq, yq = sp.yq;
    const int32_t xEnd = sp.xEnd;
    const int32_t W = s.W, H = s.H;
    uint64_t grouped = 0, unitSteps = 0;
    if (pp.groups) {
        uint8_t ox[8], oy[8];
        const uint32_t sX = static_cast<uint32_t>(pp.laneDx >> 3) & 0xFFFFu;
        const uint32_t sY = static_cast<uint32_t>(pp.laneDy >> 3) & 0xFFFFu;
        const uint32_t b = pp.laneDy <= 0 ? 255u : 0u;
        LaneOffsets lanes;
        int32_t ox7, oy7;
        if (kVector) {
            // Products modulo 2^16 are those of 16-bit lanes.
            const U16x8 iota = {0, 1, 2, 3, 4, 5, 6, 7}, zero = {0, 0, 0, 0, 0, 0, 0, 0};
            lanes.ox = (iota * static_cast<uint16_t>(sX)) >> 8;
            lanes.oy = pp.axis ? zero : (iota * static_cast<uint16_t>(sY) + static_cast<uint16_t>(b)) >> 8;
            ox7 = lanes.ox[7];
            oy7 = lanes.oy[7];
        } else {
            for (uint32_t i = 0; i < 8; ++i) {
                ox[i] = static_cast<uint8_t>(((i * sX) & 0xFFFFu) >> 8);
                oy[i] = pp.axis ? 0 : static_cast<uint8_t>(((i * sY + b) & 0xFFFFu) >> 8);
            }
            ox7 = ox[7];
            oy7 = oy[7];
        }
        for (; x <= groupLimit; x += 8, xq = wadd(xq, wmul(8, pp.dx)), yq = wadd(yq, wmul(8, pp.dy))) {
            const int32_t sx = xq >> 15, sy = yq >> 15, fx = (xq >> 11) & 15, fy = (yq >> 11) & 15;
            if (sx < 0 || sy < 0) break;  // outside the source: the clamped pixel path takes over
            // The last lane decides whether the group rule applies.
            const int32_t xi7 = ((fx + ox7) & 255) >> 4;
            const int32_t dr7 = ((pp.axis ? 32 + fy : (32 + fy + oy7) & 255) >> 4) - 2;
            if (xi7 == 15 || dr7 < -1 || dr7 > 1) break;
            const int32_t r0 = imin(sy, H - 1), r1 = imin(sy + 1, H - 1), r2 = imin(sy + 2, H - 1);
            const int32_t r3 = imin(sy + 3, H - 1), rm = sy >= 1 ? r0 - 1 : r0;
            // A group whose rows run into the plane's end near the end of a row takes the pixel path.
            if (sy + 2 >= H && sx + 15 >= s.stride) break;
            // So does one whose lanes would read a byte past the plane: the bytes read from the
            // deepest row reach column sx + xi + 1 of the rightmost lane (sx + 15 for xi = 15).
            if ((dr7 == 1 ? r3 : r2) == H - 1) {
                int32_t lastCol = 0;
                for (int i = 0; i < 8; ++i) {
                    const int32_t xi = ((fx + (kVector ? static_cast<int32_t>(lanes.ox[i]) : ox[i])) & 255) >> 4;
                    lastCol = imax(lastCol, xi < 15 ? xi + 1 : xi);
                }
                if (sx + lastCol >= s.stride) break;
            }
            const uint8_t* const base[5] = {s.p + rm * s.stride + sx, s.p + r0 * s.stride + sx,
                                            s.p + r1 * s.stride + sx, s.p + r2 * s.stride + sx,
                                            s.p + r3 * s.stride + sx};
            if (kVector)
                unitSteps += groupVector(base, fx, fy, lanes, pp.axis, dr7, out0 + x, out1 ? out1 + x : nullptr) ? 8 : 0;
            else
                groupScalar(base, fx, fy, ox, oy, pp.axis, dr7, out0 + x, out1 ? out1 + x : nullptr);
            grouped += 8;
        }
    }
    const int32_t cMax = imax(W - 2, 0);
    for (; x < xEnd; ++x, xq = wadd(xq, pp.dx), yq = wadd(yq, pp.dy)) {
        const int32_t sx = imax(imin(xq >> 15, W - 2), 0), sy = yq >> 15;
        const int32_t fx = (xq >> 11) & 15, fy = (yq >> 11) & 15;
        const int32_t c0 = imin(sx, cMax), c1 = imin(c0 + 1, W - 1);
        const int32_t r0 = imax(imin(sy, H - 1), 0), r1 = imax(imin(sy + 1, H - 1), 0), r2 = imax(imin(sy + 2, H - 1), 0);
        const int32_t h0 = pixelTap(s, r0, c0, c1, fx), h1 = pixelTap(s, r1, c0, c1, fx);
        out0[x] = static_cast<uint8_t>((h0 * (16 - fy) + h1 * fy) >> 8);
        if (out1) {
            const int32_t h2 = pixelTap(s, r2, c0, c1, fx);
            out1[x] = static_cast<uint8_t>((h1 * (16 - fy) + h2 * fy) >> 8);
        }
    }
    if (gStats) {
        gStats->groupPixels += grouped;
        gStats->unitStepPixels += unitSteps;
        gStats->singlePixels += static_cast<uint64_t>(imax(xEnd - sp.x, 0)) - grouped;
    }
}

enum KernelKind { kGeneral, kParallelogram, kAxis };

template <bool kVector>
uint32_t warpUint8(const WarpQuadArgs* a, KernelKind kind) {
    const int32_t x0 = a->rect[0], y0 = a->rect[1], x1 = a->rect[2], y1 = a->rect[3];
    const int32_t rows = y1 - y0;
    if (rows <= 0) return 0;
    const double width = static_cast<double>(x1) - x0;
    const double* c = a->corners;
    LeftEdge e = leftEdgeOf(c, rows);
    Plane s = {a->src->plane0, a->src->stride0, a->src->width, a->src->height};
    ComImage* d = a->dst;
    int32_t groupLimitOffset = (y1 >= d->height - 2 && x1 >= d->width - 15) ? 16 : 8;

    int64_t Dx = 0, Dy = 0, stepDx = 0, stepDy = 0;
    PairParams pp = {};
    if (kind == kGeneral) {
        const int64_t DxT = WarpQuad_toQ31((c[2] - c[0]) * 2147483648.0 / width);
        const int64_t DyT = WarpQuad_toQ31((c[3] - c[1]) * 2147483648.0 / width);
        const int64_t DxB = WarpQuad_toQ31((c[6] - c[4]) * 2147483648.0 / width);
        const int64_t DyB = WarpQuad_toQ31((c[7] - c[5]) * 2147483648.0 / width);
        stepDx = static_cast<int64_t>((static_cast<uint64_t>(DxB) - static_cast<uint64_t>(DxT)) * 2u) / rows;
        stepDy = static_cast<int64_t>((static_cast<uint64_t>(DyB) - static_cast<uint64_t>(DyT)) * 2u) / rows;
        Dx = DxT;
        Dy = DyT < 0 ? DyT + 65536 : DyT;
    } else {
        pp.dx = WarpQuad_truncInt32((c[2] - c[0]) * 32768.0 / width);
        int32_t dy0 = kind == kAxis ? 0 : WarpQuad_truncInt32((c[3] - c[1]) * 32768.0 / width);
        pp.dy = dy0 < 0 ? dy0 + 1 : dy0;
        pp.laneDx = pp.dx;
        pp.laneDy = dy0;
        pp.groups = true;
        pp.axis = kind == kAxis;
    }
    for (int32_t y = y0; y < y1; y += 2) {
        if (kind == kGeneral) {
            pp.dx = static_cast<int32_t>(Dx >> 16);
            pp.dy = static_cast<int32_t>(Dy >> 16);
            pp.laneDx = pp.dx;
            pp.laneDy = pp.dy;
            pp.groups = pp.dy < 8192 && pp.dy > -8192;
            pp.axis = false;
        }
        Span sp = {x0, x1, e.Lx, e.Ly};
        if (a->clip) trimSpan(&sp, x1, pp.dx, pp.dy, s.W, s.H);
        uint8_t* out0 = d->plane0 + static_cast<int64_t>(y) * d->stride0;
        // Row y + 1 of a pair past the rectangle exists only when the destination has it.
        uint8_t* out1 = (y + 1 < y1 || y + 1 < d->height) ? out0 + d->stride0 : nullptr;
        runPair<kVector>(s, out0, out1, sp, pp, sp.xEnd - groupLimitOffset);
        e.Lx = wadd(e.Lx, e.stepLx);
        e.Ly = wadd(e.Ly, e.stepLy);
        Dx = static_cast<int64_t>(static_cast<uint64_t>(Dx) + static_cast<uint64_t>(stepDx));
        Dy = static_cast<int64_t>(static_cast<uint64_t>(Dy) + static_cast<uint64_t>(stepDy));
    }
    return 0;
}

}  // namespace

int32_t WarpQuad_toQ15(double v) { return WarpQuad_truncInt32(v * 32768.0); }

int32_t WarpQuad_truncInt32(double q) {
    if (!(q == q)) return 0;
    if (q >= 2147483647.0) return INT32_MAX;
    if (q <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(q);
}

int64_t WarpQuad_toQ31(double v) {
    if (!(v == v)) return 0;
    if (v >= 9223372036854775807.0) return INT64_MAX;
    if (v <= -9223372036854775808.0) return INT64_MIN;
    return static_cast<int64_t>(v);
}

void WarpQuad_setPathStats(WarpQuadPathStats* stats) { gStats = stats; }

uint32_t WarpQuadUint8_variantA(const WarpQuadArgs* args) { return warpUint8<true>(args, kGeneral); }
uint32_t WarpQuadUint8_variantB(const WarpQuadArgs* args) { return warpUint8<true>(args, kParallelogram); }
uint32_t WarpQuadUint8_variantC(const WarpQuadArgs* args) { return warpUint8<true>(args, kAxis); }

uint32_t WarpQuadUint8_reference(const WarpQuadArgs* args, int32_t variant) {
    return warpUint8<false>(args, variant == 0 ? kGeneral : (variant == 1 ? kParallelogram : kAxis));
}

uint32_t WarpQuadFloat_variantA(const WarpQuadArgs* a) {
    const int32_t x0 = a->rect[0], y0 = a->rect[1], x1 = a->rect[2], y1 = a->rect[3];
    const int32_t rows = y1 - y0;
    if (rows <= 0) return 0;
    const double width = static_cast<double>(x1) - x0;
    const double* c = a->corners;
    LeftEdge e = leftEdgeOf(c, rows);
    const int64_t DxT = WarpQuad_toQ31((c[2] - c[0]) * 2147483648.0 / width);
    const int64_t DyT = WarpQuad_toQ31((c[3] - c[1]) * 2147483648.0 / width);
    const int64_t DxB = WarpQuad_toQ31((c[6] - c[4]) * 2147483648.0 / width);
    const int64_t DyB = WarpQuad_toQ31((c[7] - c[5]) * 2147483648.0 / width);
    const int64_t stepDx = static_cast<int64_t>((static_cast<uint64_t>(DxB) - static_cast<uint64_t>(DxT)) * 2u) / rows;
    const int64_t stepDy = static_cast<int64_t>((static_cast<uint64_t>(DyB) - static_cast<uint64_t>(DyT)) * 2u) / rows;
    int64_t Dx = DxT, Dy = DyT < 0 ? DyT + 65536 : DyT;
    const ComImage* src = a->src;
    ComImage* d = a->dst;
    const int32_t W = src->width, H = src->height;
    const int64_t xMax = (static_cast<int64_t>(W) << 15) - 65536, yMax = (static_cast<int64_t>(H) << 15) - 65536;
    for (int32_t y = y0; y < y1; y += 2) {
        const int32_t dx = static_cast<int32_t>(Dx >> 16), dy = static_cast<int32_t>(Dy >> 16);
        int32_t x = x0, xEnd = x1, xq = e.Lx, yq = e.Ly;
        if (a->clip) {
            while (x < x1 && (xq < 0 || yq < 0 || yq > yMax)) {
                x += 2;
                xq = wadd(xq, wmul(2, dx));
                yq = wadd(yq, wmul(2, dy));
            }
            int32_t ex = wadd(xq, wmul(x1 - x, dx)), ey = wadd(yq, wmul(x1 - x, dy));
            while (x < xEnd && (ex > xMax || ey < 0 || ey > yMax)) {
                xEnd -= 2;
                ex = wadd(ex, wmul(-2, dx));
                ey = wadd(ey, wmul(-2, dy));
            }
        }
        float* out0 = reinterpret_cast<float*>(d->plane0 + static_cast<int64_t>(y) * d->stride0);
        float* out1 = (y + 1 < y1 || y + 1 < d->height)
                          ? reinterpret_cast<float*>(d->plane0 + static_cast<int64_t>(y + 1) * d->stride0)
                          : nullptr;
        for (; x < xEnd; ++x, xq = wadd(xq, dx), yq = wadd(yq, dy)) {
            // Indices are clamped into the source, also for positions the trimming did not test.
            const int32_t sx = imax(imin(xq >> 15, W - 2), 0), sy = imax(imin(yq >> 15, H - 3), 0);
            const int32_t fx = (xq >> 11) & 15, fy = (yq >> 11) & 15;
            const int32_t c1 = imin(sx + 1, W - 1);
            const int32_t ra = imin(sy, H - 1), rb = imin(sy + 1, H - 1), rc = imin(sy + 2, H - 1);
            auto px = [&](int32_t r, int32_t col) {
                return reinterpret_cast<const float*>(src->plane0 + static_cast<int64_t>(r) * src->stride0)[col];
            };
            const float wx0 = static_cast<float>(16 - fx), wx1 = static_cast<float>(fx);
            const float wy0 = static_cast<float>(16 - fy), wy1 = static_cast<float>(fy);
            const float h0 = px(ra, sx) * wx0 + px(ra, c1) * wx1;
            const float h1 = px(rb, sx) * wx0 + px(rb, c1) * wx1;
            out0[x] = (h0 * wy0 + h1 * wy1) * 0.00390625f;
            if (out1) {
                const float h2 = px(rc, sx) * wx0 + px(rc, c1) * wx1;
                out1[x] = (h1 * wy0 + h2 * wy1) * 0.00390625f;
            }
        }
        e.Lx = wadd(e.Lx, e.stepLx);
        e.Ly = wadd(e.Ly, e.stepLy);
        Dx = static_cast<int64_t>(static_cast<uint64_t>(Dx) + static_cast<uint64_t>(stepDx));
        Dy = static_cast<int64_t>(static_cast<uint64_t>(Dy) + static_cast<uint64_t>(stepDy));
    }
    return 0;
}

uint32_t WarpQuadFloat_variantB(const WarpQuadArgs* args) {
    WarpQuadFloat_variantA(args);
    return 0;
}

uint32_t WarpQuadFloat_variantC(const WarpQuadArgs* args) {
    WarpQuadFloat_variantA(args);
    return 0;
}
