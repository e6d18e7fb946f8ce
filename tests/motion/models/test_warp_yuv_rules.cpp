// The planar 4:2:0 (modes 0 and 1), planar 4:2:2, packed 4:2:2 and semi-planar nearest-neighbour
// (mode 2) quad-warp kernels against references of their lane rules, written pixel by pixel,
// over a table of cells. Sample indices are held inside the planes and groups whose reads would
// pass the end of a plane fall to the pixel path, as the kernels do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/models/WarpQuadKernels.h"

namespace {

typedef long long ll;

// For example, tq(-1.7) is -1, not -2.
ll tq(double v) { return (ll)v; }  // truncation toward zero

// Every byte of every destination plane a kernel may write (rows of the image, widths in bytes).
std::vector<uint8_t> snapshot(const ComImage& d) {
    std::vector<uint8_t> o;
    // Only the first bytes of each row are copied, so stride padding never enters a comparison.
    auto add = [&](const uint8_t* p, int stride, int rows, int bytes) {
        for (int r = 0; r < rows; ++r) o.insert(o.end(), p + (size_t)r * stride, p + (size_t)r * stride + bytes);
    };
    // For a 120 x 80 image, planar 4:2:0 chroma planes are 60 x 40 and planar 4:2:2 chroma planes
    // are 60 x 80. Semi-planar formats have one interleaved chroma plane of 40 rows of 120 bytes.
    // Every other format is taken as packed 4:2:2, two bytes per pixel in one plane.
    switch (d.format) {
        case COM_FMT_YUV420_PLANAR:
            add(d.plane0, d.stride0, d.height, d.width);
            add(d.plane1, d.stride1, (d.height + 1) / 2, (d.width + 1) / 2);
            add(d.plane2, d.stride2, (d.height + 1) / 2, (d.width + 1) / 2);
            break;
        case COM_FMT_YUV422_PLANAR:
            add(d.plane0, d.stride0, d.height, d.width);
            add(d.plane1, d.stride1, d.height, (d.width + 1) / 2);
            add(d.plane2, d.stride2, d.height, (d.width + 1) / 2);
            break;
        case COM_FMT_YUV420_SEMIPLANAR:
        case COM_FMT_YVU420_SEMIPLANAR:
            add(d.plane0, d.stride0, d.height, d.width);
            add(d.plane1, d.stride1, (d.height + 1) / 2, d.width);
            break;
        default:
            add(d.plane0, d.stride0, d.height, 2 * d.width);
    }
    return o;
}

// c holds the source corners as (x, y) pairs in the order top-left, top-right, bottom-left,
// bottom-right. rect is the destination x0, y0, x1, y1 with exclusive ends, and a nonzero clip
// trims each row pair to the source.
struct Cell {
    const char* name;
    double c[8];
    int rect[4];
    int clip;
};

// Shared set-up of a row pair: left edge and the Q15 / Q31 column steps of the three kinds.
struct Setup {
    int rows;
    double width;
    ll Lx, Ly, dxL, dyL;
    ll dxT, dyT, dxB, dyB;  // Q15
    ll DxT, DyT, DxB, DyB;  // Q31
    // Steps are per row pair, hence the factor 2. For the identity cell, with top y 8, bottom y 24
    // and 16 rows, dyL = 2 * (24 - 8) * 32768 / 16 = 65536, which is two rows per pair.
    Setup(const double* c, const int* r) {
        rows = r[3] - r[1];
        width = r[2] - r[0];
        Lx = tq(c[0] * 32768);
        Ly = tq(c[1] * 32768);
        // With no rows the left-edge steps are left at zero instead of dividing by zero; the
        // references return before using them.
        dxL = rows > 0 ? 2 * (tq(c[4] * 32768) - Lx) / rows : 0;
        dyL = rows > 0 ? 2 * (tq(c[5] * 32768) - Ly) / rows : 0;
        dxT = tq((c[2] - c[0]) * 32768 / width);
        dyT = tq((c[3] - c[1]) * 32768 / width);
        dxB = tq((c[6] - c[4]) * 32768 / width);
        dyB = tq((c[7] - c[5]) * 32768 / width);
        // The Q31 scale is 2^31. The identity gives DxT = 2^31, and DxT >> 16 gives 32768, which
        // is one pixel in Q15.
        DxT = tq((c[2] - c[0]) * 2147483648.0 / width);
        DyT = tq((c[3] - c[1]) * 2147483648.0 / width);
        DxB = tq((c[6] - c[4]) * 2147483648.0 / width);
        DyB = tq((c[7] - c[5]) * 2147483648.0 / width);
    }
};

// kind 0 general, 1 affine, 2 axis. bits: 31 (general with Q31 accumulators) or 15.
// Returns the position step (advance) and the lane steps of pair k.
void pairSteps(const Setup& s, int kind, int bits, bool raiseNegativeY, int k, ll* dx, ll* dy, ll* adv, ll* laneX,
               ll* laneY) {
    // Axis kind: only the top edge's x step is used, and y does not drift along a row.
    if (kind == 2) {
        *dx = s.dxT;
        *dy = 0;
    } else if (kind == 1) {
        *dx = s.dxT;
        *dy = s.dyT;
    } else if (bits == 31) {
        // The general Q31 steps are interpolated from top to bottom per pair and then shifted to
        // Q15. When DyT is negative, 65536 is added before the shift, which adds exactly one Q15
        // unit: DyT = -1 gives 0 rather than -1.
        const ll incX = 2 * (s.DxB - s.DxT) / s.rows, incY = 2 * (s.DyB - s.DyT) / s.rows;
        const ll Dx = s.DxT + k * incX, Dy = s.DyT + (s.DyT < 0 ? 65536 : 0) + k * incY;
        *dx = (int)(Dx >> 16);
        *dy = (int)(Dy >> 16);
    } else {
        *dx = s.dxT + k * (2 * (s.dxB - s.dxT) / s.rows);
        *dy = s.dyT + k * (2 * (s.dyB - s.dyT) / s.rows);
    }
    *laneX = *dx;
    *laneY = *dy;
    *adv = (raiseNegativeY && *dy < 0) ? *dy + 1 : *dy;
}

// Left and right trimming of a pair to the source positions inside [0, W - 2] x [0, H - 2].
void trim(int W, int H, int x1, ll dx, ll adv, int* x, ll* xq, ll* yq, int* xEnd) {
    // (W << 15) - 65536 is (W - 2) in Q15; for W = 120 that is 118 * 32768.
    const ll limW = ((ll)W << 15) - 65536, limH = ((ll)H << 15) - 65536;
    // The left end moves two columns at a time while x is below zero or y is outside [0, H - 2].
    // The right end below tests x past W - 2 and y outside the same range.
    while (*x < x1 && (*xq < 0 || *yq < 0 || *yq > limH)) {
        *x += 2;
        *xq += 2 * dx;
        *yq += 2 * adv;
    }
    // xe and ye are projected to column x1 from the already trimmed left end.
    ll xe = *xq + dx * (x1 - *x), ye = *yq + adv * (x1 - *x);
    while (*x < *xEnd && (ye < 0 || xe > limW || ye > limH)) {
        *xEnd -= 2;
        xe -= 2 * dx;
        ye -= 2 * adv;
    }
}

// S is a Q15 step shifted right by 3 and masked to 16 bits, and the result is lane i's offset in
// sixteenths of a pixel, 0..255. For one pixel per column, S = 4096 and lane 7 gives 28672 >> 8 =
// 112, which is 7 pixels and 0 sixteenths.
int lane8(ll S, int i, ll b) { return (int)((((S * i) + b) & 0xFFFF) >> 8); }

// Planar 4:2:0 (packed = false, modes 0 and 1) or packed 4:2:2 (packed = true, mode-1 rules, luma at
// byte 2x + lo).
std::vector<uint8_t> reference420pOrPacked(ComImage* dst, const ComImage& s, const Cell& cell, int mode, int kind,
                                           bool packed, int lo) {
    // ls is the luma byte step, 2 when packed, and lo is the luma byte within a pixel. c0 and c1
    // are the two chroma bytes of a 4-byte pair (1 and 3 for lo 0, 0 and 2 for lo 1). pairsW is
    // the last pair index, 59 for W = 120.
    const int W = s.width, H = s.height, CH = (H + 1) / 2, CW = (W + 1) / 2, dW = dst->width, dH = dst->height;
    const int ls = packed ? 2 : 1, c0 = lo == 0 ? 1 : 0, c1 = c0 + 2, pairsW = std::max(W / 2 - 1, 0);
    // P clamps row and column, so the reference never reads outside the luma samples.
    auto P = [&](int r, int col) {
        r = std::min(std::max(r, 0), H - 1);
        col = std::min(std::max(col, 0), W - 1);
        return (int)s.plane0[(size_t)r * s.stride0 + col * ls + lo];
    };
    auto chroma = [&](int plane, int r, int j) {
        r = std::min(std::max(r, 0), CH - 1);
        j = std::min(std::max(j, 0), CW - 1);
        return plane == 1 ? s.plane1[(size_t)r * s.stride1 + j] : s.plane2[(size_t)r * s.stride2 + j];
    };
    uint8_t* D0 = dst->plane0;
    // Rows at or past the destination height are skipped, and values are capped at 255.
    auto putY = [&](int x, int y, int v) {
        if (y < dH) D0[(size_t)y * dst->stride0 + x * ls + lo] = (uint8_t)std::min(v, 255);
    };
    auto putC = [&](int x, int y, uint8_t u, uint8_t v) {
        dst->plane1[(size_t)(y / 2) * dst->stride1 + x / 2] = u;
        dst->plane2[(size_t)(y / 2) * dst->stride2 + x / 2] = v;
    };
    // Points at 4-byte pair q of source row r, with the row clamped.
    auto srcPair = [&](int r, int q) { return s.plane0 + (size_t)std::min(std::max(r, 0), H - 1) * s.stride0 + 4 * q; };
    // whole copies all four bytes of the pair; otherwise only chroma byte c0 (which 0) or c1
    // (which 1) is copied.
    auto putPairBytes = [&](int x, int y, const uint8_t* sp, bool whole, int which) {
        if (y >= dH) return;
        uint8_t* dp = D0 + (size_t)y * dst->stride0 + 4 * (x / 2);
        if (whole) {
            memcpy(dp, sp, 4);
        } else {
            dp[which == 0 ? c0 : c1] = sp[which == 0 ? c0 : c1];
        }
    };
    const Setup S(cell.c, cell.rect);
    const int x0 = cell.rect[0], y0 = cell.rect[1], x1 = cell.rect[2], y1 = cell.rect[3];
    if (S.rows <= 0) return snapshot(*dst);
    // Only mode 0 with the general kind uses Q31 accumulators; every other case uses Q15 steps.
    const int bits = (mode == 0 && kind == 0) ? 31 : 15;
    // corner is set when the rectangle reaches the destination's bottom-right.
    const bool corner = y1 >= dH && x1 >= dW;
    for (int y = y0, k = 0; y < y1; y += 2, ++k) {
        ll dx, dy, adv, lx, ly;
        pairSteps(S, kind, bits, mode == 0 && kind == 1, k, &dx, &dy, &adv, &lx, &ly);
        ll xq = S.Lx + k * S.dxL, yq = S.Ly + k * S.dyL;
        int x = x0, xEnd = x1;
        if (cell.clip) trim(W, H, x1, dx, adv, &x, &xq, &yq, &xEnd);
        // A group starts only at x <= L, so its eight columns fit before xEnd. In the corner, mode
        // 0 keeps 16 columns back and mode 1 keeps at least 16 back from x1; for example, xEnd 120
        // in mode 0 lets the last group start at 104.
        const int L = mode == 0 ? (corner ? xEnd - 16 : xEnd - 8) : (corner ? std::min(xEnd - 8, x1 - 16) : xEnd - 8);
        // SX and SY are the lane steps for lane8. The bias b of 255 applies to non-positive lane y
        // steps in planar layouts only.
        const ll SX = (lx >> 3) & 0xFFFF, SY = (ly >> 3) & 0xFFFF, b = (!packed && ly <= 0) ? 255 : 0;
        // Groups are skipped for mode 0 general when |dy| is at least 8192 (a quarter pixel per
        // column). Mode 1 skips them when dx is negative or reaches 61440, or 65536 for the axis
        // kind.
        const bool noGroups = (mode == 0 && kind == 0 && (dy >= 8192 || dy <= -8192)) ||
                              (mode == 1 && (dx < 0 || dx >= (kind == 2 ? 65536 : 61440)));
        while (!noGroups && x <= L) {
            // fx and fy are the top four fraction bits, the position in sixteenths of a pixel.
            const int ix = (int)(xq >> 15), iy = (int)(yq >> 15), fx = (int)((xq >> 11) & 15), fy = (int)((yq >> 11) & 15);
            if (ix < 0 || iy < 0) break;
            int Pi[8], I[8], F[8], R[8], G[8];
            for (int i = 0; i < 8; ++i) {
                Pi[i] = (fx + lane8(SX, i, 0)) & 255;
                I[i] = Pi[i] >> 4;
                F[i] = Pi[i] & 15;
                // The added 32 is two rows in sixteenths, so a lane one row up still gives a
                // nonnegative Q. For example, fy 0 with no lane step gives Q = 32, R = 0 and G =
                // 0.
                const int Q = (32 + fy + lane8(SY, i, b)) & 255;
                R[i] = kind == 2 ? 0 : (Q >> 4) - 2;
                G[i] = kind == 2 ? fy : Q & 15;
            }
            // A group is declined, and the rest of the row goes to the pixel path, when lane 7
            // lies too far right or its row offset leaves -1..1.
            if (mode == 0 && I[7] == 15) break;
            if (mode == 1 && I[7] >= 12) break;
            if (kind != 2 && (R[7] < -1 || R[7] > 1)) break;
            if (mode == 1) {  // the group at the end of the source plane
                // n is how many bytes past ix the group reads, set by lane 7's offset and row
                // shift. It is tested only when the group's rows reach the plane's last row.
                const int n = I[7] <= 6 ? 7 : I[7] == 7 ? 8 : (R[7] == 0 ? 15 : 16);
                const bool lastRows = (R[7] == 1 && I[7] >= 7) ? iy + 4 >= H : iy + 3 >= H;
                if (lastRows && ix + n >= s.stride0) break;
            }
            // Reads past the end of the luma plane.
            bool ok = true;
            int r0[8];
            for (int i = 0; i < 8; ++i) {
                r0[i] = iy + R[i];  // a row iy - 1 with yq < 32768 is read as row iy (row() below)
                // A lane whose deepest row clamps to the last row is refused if its right tap lies
                // at or past the row's stride.
                if (std::min(r0[i] + 2, H - 1) == H - 1 && (ll)(ix + I[i] + 1) * ls + lo >= s.stride0) ok = false;
            }
            // Chroma sources of the group and their reads.
            const ll cX = xq + (dx >> 1) + 16384, cY = yq + (S.dyL >> 2) + 16384;
            // Bits 11..15 of cX give the position inside a chroma sample in 1/32 of a sample.
            const int f32 = (int)((cX >> 11) & 31);
            int cj[4];
            for (int j = 0; j < 4; ++j) {
                // Mode 0 takes chroma from xq >> 16 plus the even lane's sixteenths over 32. Mode
                // 1 general adds half the lane's whole-pixel offset, and the other mode 1 kinds
                // step SX from f32.
                if (mode == 0) cj[j] = (int)(xq >> 16) + (Pi[2 * j] >> 5);
                else if (kind == 0) cj[j] = (int)(cX >> 16) + (I[2 * j] >> 1);
                else cj[j] = (int)(cX >> 16) + (((f32 + lane8(SX, 2 * j, 0)) & 255) >> 5);
            }
            const int cr = mode == 0 ? (int)(yq >> 16) : (int)(cY >> 16);
            // pr is the packed chroma row: the luma row rounded to nearest.
            const int pr = (int)((yq + 16384) >> 15);
            if (packed) {
                for (int j = 0; j < 4; ++j)
                    if (cj[j] < 0 || cj[j] > pairsW ||
                        (std::min(std::max(pr, 0) + 1, H - 1) == H - 1 && 4 * cj[j] + 3 >= s.stride0))
                        ok = false;
            } else {
                const int cb = mode == 0 ? (ix & ~1) : (int)((cX >> 15) & ~1);
                // Chroma is read from the eight samples cb / 2 .. cb / 2 + 7 of its row.
                if (cr < 0 || cr >= CH || cb < 0 || (cr == CH - 1 && (cb >> 1) + 7 >= std::min(s.stride1, s.stride2)))
                    ok = false;
            }
            if (!ok) break;
            // Row iy - 1 with yq below one pixel (iy 0) reads row 0 again, and deeper rows clamp
            // to the last row.
            auto row = [&](int r) { return r == iy - 1 && yq < 32768 ? iy : std::min(r, H - 1); };
            for (int i = 0; i < 8; ++i) {
                auto h = [&](int r) { r = row(r); return P(r, ix + I[i]) * (16 - F[i]) + P(r, ix + I[i] + 1) * F[i]; };
                putY(x + i, y, (h(r0[i]) * (16 - G[i]) + h(r0[i] + 1) * G[i] + 128) >> 8);
                // Row y + 1 is written if it is inside the rectangle or the destination. In the
                // odd-height cell (rows 8..18), the pair at 18 still writes row 19 of the 80-row
                // destination.
                if (y + 1 < y1 || y + 1 < dH)
                    putY(x + i, y + 1, (h(r0[i] + 1) * (16 - G[i]) + h(r0[i] + 2) * G[i] + 128) >> 8);
            }
            for (int j = 0; j < 4; ++j) {
                if (packed) {
                    const int prc = std::min(std::max(pr, 0), H - 1);
                    // Packed chroma comes from the same pair for rows prc and prc + 1 (clamped).
                    // Both chroma bytes land on destination pixels x + 2j and x + 2j + 1.
                    for (int row = 0; row < 2; ++row) {
                        if (row == 1 && !(y + 1 < y1 || y + 1 < dH)) continue;
                        const uint8_t* sp = srcPair(std::min(prc + row, H - 1), cj[j]);
                        putPairBytes(x + 2 * j, y + row, sp, false, 0);
                        putPairBytes(x + 2 * j + 1, y + row, sp, false, 1);
                    }
                } else {
                    // Planar chroma has one sample per two luma columns, written to row y / 2.
                    putC(x + 2 * j, y, chroma(1, cr, cj[j]), chroma(2, cr, cj[j]));
                }
            }
            x += 8;
            xq += 8 * dx;
            // y advances by adv, which differs from dy only under raiseNegativeY.
            yq += 8 * adv;
        }
        for (; x < xEnd; ++x, xq += dx, yq += adv) {
            const bool second = y + 1 < y1 || y + 1 < dH;
            // On even packed columns the whole nearest pair is copied first, and the luma byte is
            // then replaced by the bilinear value below.
            if (packed && !(x & 1)) {
                const int q = std::min(std::max((int)((xq + (dx >> 1) + 16384) >> 16), 0), pairsW);
                const int r = std::min(std::max((int)((yq + 16384) >> 15), 0), H - 1);
                putPairBytes(x, y, srcPair(r, q), true, 0);
                if (second) putPairBytes(x, y + 1, srcPair(std::min(r + 1, H - 1), q), true, 0);
            }
            const int ix = (int)(xq >> 15), iy = (int)(yq >> 15);  // P holds each tap inside the plane
            const int fx = (int)((xq >> 11) & 15), fy = (int)((yq >> 11) & 15);
            auto h = [&](int r) { return P(r, ix) * (16 - fx) + P(r, ix + 1) * fx; };
            // The pixel path truncates (no + 128), while groups round.
            putY(x, y, (h(iy) * (16 - fy) + h(iy + 1) * fy) >> 8);
            if (second) putY(x, y + 1, (h(iy + 1) * (16 - fy) + h(iy + 2) * fy) >> 8);
            if (packed || (x & 1)) continue;
            int cr, cj;
            // Mode 0 chroma is the floor of half the position. Mode 1 uses the rounded,
            // centre-shifted position of the groups.
            if (mode == 0) {
                cr = (int)(yq >> 16);
                cj = (int)(xq >> 16);
            } else {
                cr = (int)((yq + (S.dyL >> 2) + 16384) >> 16);
                cj = (int)((xq + (dx >> 1) + 16384) >> 16);
            }
            putC(x, y, chroma(1, cr, cj), chroma(2, cr, cj));
        }
    }
    return snapshot(*dst);
}

// Planar 4:2:2: every column per pixel, Q31 general steps, luma indices held to W - 2 and H - 3,
// chroma of even columns by the format's nearest rule.
std::vector<uint8_t> reference422p(ComImage* dst, const ComImage& s, const Cell& cell) {
    const int W = s.width, H = s.height, CW = (W + 1) / 2, dH = dst->height;
    auto P = [&](int r, int col) {
        return (int)s.plane0[(size_t)std::min(std::max(r, 0), H - 1) * s.stride0 + std::min(std::max(col, 0), W - 1)];
    };
    const Setup S(cell.c, cell.rect);
    const int x0 = cell.rect[0], y0 = cell.rect[1], x1 = cell.rect[2], y1 = cell.rect[3];
    if (S.rows <= 0) return snapshot(*dst);
    for (int y = y0, k = 0; y < y1; y += 2, ++k) {
        ll dx, dy, adv, lx, ly;
        // Every slot uses the general Q31 steps, so all three 4:2:2 kernels share this reference.
        pairSteps(S, 0, 31, false, k, &dx, &dy, &adv, &lx, &ly);
        ll xq = S.Lx + k * S.dxL, yq = S.Ly + k * S.dyL;
        int x = x0, xEnd = x1;
        if (cell.clip) trim(W, H, x1, dx, adv, &x, &xq, &yq, &xEnd);
        const bool second = y + 1 < y1 || y + 1 < dH;
        for (; x < xEnd; ++x, xq += dx, yq += dy) {
            // ix is held to W - 2 and iy to H - 3, so the taps at ix + 1 and iy + 2 stay inside
            // the plane.
            const int ix = std::min(std::max((int)(xq >> 15), 0), std::max(W - 2, 0));
            const int iy = std::min(std::max((int)(yq >> 15), 0), std::max(H - 3, 0));
            const int fx = (int)((xq >> 11) & 15), fy = (int)((yq >> 11) & 15);
            auto h = [&](int r) { return P(r, ix) * (16 - fx) + P(r, ix + 1) * fx; };
            dst->plane0[(size_t)y * dst->stride0 + x] = (uint8_t)((h(iy) * (16 - fy) + h(iy + 1) * fy) >> 8);
            if (second) dst->plane0[(size_t)(y + 1) * dst->stride0 + x] = (uint8_t)((h(iy + 1) * (16 - fy) + h(iy + 2) * fy) >> 8);
            if (x & 1) continue;
            // sc is the column right of the sample, or 0 for a negative position. For example, xq
            // of 5.5 pixels gives sc = 6 and chroma index 3.
            const int sc = xq < 0 ? 0 : (int)(xq >> 15) + 1;
            const int j = std::min(std::min(sc, W - 1) >> 1, CW - 1);
            // t is the row rounded to nearest, taken as 0 below half a pixel. Holding r to H - 2
            // keeps r + 1 inside.
            const int t = yq + 16384 < 32768 ? 0 : (int)((yq + 16384) >> 15);
            const int r = std::min(t, H - 2);
            for (int pl = 1; pl <= 2; ++pl) {
                const uint8_t* sp = pl == 1 ? s.plane1 : s.plane2;
                const int ss = pl == 1 ? s.stride1 : s.stride2;
                uint8_t* dp = pl == 1 ? dst->plane1 : dst->plane2;
                const int ds = pl == 1 ? dst->stride1 : dst->stride2;
                // 4:2:2 chroma has full height, so rows y and y + 1 each get their own chroma row.
                dp[(size_t)y * ds + x / 2] = sp[(size_t)r * ss + j];
                if (second) dp[(size_t)(y + 1) * ds + x / 2] = sp[(size_t)std::min(r + 1, H - 1) * ss + j];
            }
        }
    }
    return snapshot(*dst);
}

// Semi-planar mode 2: nearest luma (row y + 1 half a pair's step lower), chroma pair nearest to the
// block centre; groups from lane offsets of (d + 4) >> 3 (axis: dx >> 3) without the negative bias.
std::vector<uint8_t> referenceNv12Mode2(ComImage* dst, const ComImage& s, const Cell& cell, int kind) {
    const int W = s.width, H = s.height, CH = (H + 1) / 2, dW = dst->width, dH = dst->height;
    // pairMax is the byte offset of the last chroma pair, 118 for W = 120.
    const int pairMax = std::max(((W + 1) & ~1) - 2, 0);
    auto P = [&](int r, int col) {
        return s.plane0[(size_t)std::min(std::max(r, 0), H - 1) * s.stride0 + std::min(std::max(col, 0), W - 1)];
    };
    auto pair = [&](int r, int byte) {
        return s.plane1 + (size_t)std::min(std::max(r, 0), CH - 1) * s.stride1 + std::min(std::max(byte & ~1, 0), pairMax);
    };
    const Setup S(cell.c, cell.rect);
    const int x0 = cell.rect[0], y0 = cell.rect[1], x1 = cell.rect[2], y1 = cell.rect[3];
    if (S.rows <= 0) return snapshot(*dst);
    // Row y + 1 samples h2 lower. With dyL = 65536 (two rows per pair), h2 = 32768, which is one
    // row.
    const ll h2 = S.dyL / 2;
    const bool corner = y1 >= dH && x1 >= dW;
    for (int y = y0, k = 0; y < y1; y += 2, ++k) {
        ll dx, dy, adv, lx, ly;
        pairSteps(S, kind, 15, false, k, &dx, &dy, &adv, &lx, &ly);
        ll xq = S.Lx + k * S.dxL, yq = S.Ly + k * S.dyL;
        int x = x0, xEnd = x1;
        if (cell.clip) trim(W, H, x1, dx, adv, &x, &xq, &yq, &xEnd);
        const bool second = y + 1 < y1 || y + 1 < dH;
        uint8_t* o0 = dst->plane0 + (size_t)y * dst->stride0;
        uint8_t* o1 = o0 + dst->stride0;
        uint8_t* oc = dst->plane1 + (size_t)(y / 2) * dst->stride1;
        const int L = corner ? std::min(xEnd - 8, x1 - 16) : xEnd - 8;
        // The unsigned casts make the right shift logical for negative steps. Axis lanes use dx >>
        // 3; the other kinds round with + 4.
        const ll SX = kind == 2 ? (((unsigned)(int)dx >> 3) & 0xFFFF) : (((unsigned)(int)(dx + 4) >> 3) & 0xFFFF);
        const ll SY = ((unsigned)(int)(dy + 4) >> 3) & 0xFFFF;
        while (x <= L) {
            // Groups are declined once eight columns span 15 pixels or more (491520 = 15 * 32768).
            if (8 * dx >= 491520) break;
            const ll xr = xq + 16384;
            const int bx = (int)(xr >> 15), fx = (int)((xr >> 11) & 15);
            // A group is also declined when lane 7's whole-pixel offset exceeds 11.
            if (((fx + lane8(SX, 7, 0)) & 255) >> 4 > 11) break;
            int rowOf[2][8], col[8];
            bool ok = bx >= 0;
            for (int r = 0; r < 2; ++r) {
                const ll yr = yq + (r ? h2 : 0) + 16384;
                const int base = (int)(yr >> 15), fy = (int)((yr >> 11) & 15);
                for (int i = 0; i < 8; ++i) {
                    // d is lane i's row shift from the rounded row. The axis kind has none; any
                    // shift outside -1..1 or any row outside the plane declines the group.
                    const int d = kind == 2 ? 0 : (((32 + fy + lane8(SY, i, 0)) & 255) >> 4) - 2;
                    if (d < -1 || d > 1) ok = false;
                    rowOf[r][i] = base + d;
                    if (rowOf[r][i] < 0 || rowOf[r][i] >= H) ok = false;
                }
            }
            for (int i = 0; i < 8; ++i) {
                col[i] = bx + (((fx + lane8(SX, i, 0)) & 255) >> 4);
                // On the last row, a column at or past the stride declines the group.
                for (int r = 0; r < 2; ++r)
                    if (ok && rowOf[r][i] == H - 1 && col[i] >= s.stride0) ok = false;
            }
            const ll cx = xq + (dx >> 1) + 16384;
            const int s5 = (int)((cx >> 11) & 31), b = (int)((cx >> 15) & ~1);
            const int cr = (int)((yq + (S.dyL >> 2) + 16384) >> 16);
            // The group reads the 16 chroma bytes b..b + 15, so on the last chroma row they must
            // end before the stride.
            if (b < 0 || cr < 0 || cr >= CH || (cr == CH - 1 && b + 15 >= s.stride1)) ok = false;  // bytes b .. b + 15
            if (!ok) break;
            for (int i = 0; i < 8; ++i) {
                o0[x + i] = s.plane0[(size_t)rowOf[0][i] * s.stride0 + col[i]];
                if (second) o1[x + i] = s.plane0[(size_t)rowOf[1][i] * s.stride0 + col[i]];
            }
            for (int j = 0; j < 4; ++j) {
                // Lane pair j takes the chroma pair at the even part of its whole-byte offset from
                // b.
                const uint8_t* pr = s.plane1 + (size_t)cr * s.stride1 + b + ((((s5 + lane8(SX, 2 * j, 0)) & 255) >> 4) & ~1);
                oc[x + 2 * j] = pr[0];
                oc[x + 2 * j + 1] = pr[1];
            }
            x += 8;
            xq += 8 * dx;
            yq += 8 * dy;
        }
        for (; x < xEnd; ++x, xq += dx, yq += dy) {
            const int col = (int)((xq + 16384) >> 15);
            // The pixel path takes the nearest luma sample, clamped by P.
            o0[x] = P((int)((yq + 16384) >> 15), col);
            if (second) o1[x] = P((int)((yq + h2 + 16384) >> 15), col);
            if (x & 1) continue;
            const uint8_t* pr = pair((int)((yq + (S.dyL >> 2) + 16384) >> 16), (int)((xq + (dx >> 1) + 16384) >> 15));
            oc[x] = pr[0];
            oc[x + 1] = pr[1];
        }
    }
    return snapshot(*dst);
}

const Cell kCells[] = {
    {"identity", {16, 8, 48, 8, 16, 24, 48, 24}, {16, 8, 48, 24}, 0},
    {"half shift", {16.5, 8.5, 48.5, 8.5, 16.5, 24.5, 48.5, 24.5}, {16, 8, 48, 24}, 0},
    {"rotation +5", {20.3, 9.7, 51.2, 12.4, 17.6, 25.8, 48.5, 28.5}, {16, 8, 48, 24}, 0},
    {"rotation -5", {20.3, 14.7, 51.2, 11.4, 21.6, 30.8, 52.5, 27.5}, {16, 8, 48, 24}, 0},
    {"steep dy", {18.0, 10.0, 50.0, 20.5, 18.0, 26.0, 50.0, 36.5}, {16, 8, 48, 24}, 0},
    {"mirrored rows", {18.0, 30.0, 50.0, 30.5, 18.0, 12.0, 50.0, 12.5}, {16, 8, 48, 24}, 0},
    {"zoom out", {4.2, 6.1, 70.9, 7.3, 4.9, 30.2, 71.1, 31.0}, {16, 8, 48, 24}, 0},
    {"last lane column 15", {16.9, 8.0, 48.9 + 14.0, 8.0, 16.9, 24.0, 48.9 + 14.0, 24.0}, {16, 8, 48, 24}, 0},
    {"odd height", {17.25, 9.5, 49.25, 9.75, 17.25, 20.5, 49.25, 20.75}, {16, 8, 48, 19}, 0},
    {"plane end", {86.4, 60.2, 117.9, 60.6, 86.4, 77.7, 117.9, 78.0}, {88, 62, 120, 78}, 0},
    {"bottom right corner", {88.3, 64.2, 118.1, 64.6, 88.3, 77.9, 118.1, 78.2}, {88, 64, 120, 80}, 0},
    {"clip outside", {-9.3, -5.1, 30.2, -3.3, -8.8, 14.6, 30.9, 16.1}, {8, 4, 48, 24}, 1},
    {"clip right", {95.3, 60.1, 130.2, 62.3, 96.8, 78.6, 131.9, 80.1}, {80, 60, 120, 80}, 1},
    {"empty", {16, 8, 48, 8, 16, 8, 48, 8}, {16, 8, 48, 8}, 0},
    // Lanes one row above the first source row (fy 0, the row sinking to the left): rows 0, 0, 1.
    {"top edge", {16.25, 0.05, 48.25, -0.35, 16.25, 16.05, 48.25, 15.65}, {16, 0, 48, 16}, 0},
    // The group at 104 of the last chroma row reads the row's last chroma bytes.
    {"last chroma bytes", {104.5, 78, 120.5, 78, 104.5, 80, 120.5, 80}, {104, 78, 120, 80}, 0},
    {"identity to the last column", {90, 8, 120, 8, 90, 24, 120, 24}, {90, 8, 120, 24}, 0},  // 114 .. 119 per pixel
};

// ComImage_layoutInfo's byte count is written from plane0 onward with seeded random bytes, so two
// images filled with the same seed start identical.
void fillPlanes(ComImage* im, uint32_t seed) {
    std::mt19937 rng(seed);
    const uint32_t bytes = ComImage_layoutInfo(im->width, im->height, im->format, 0);
    for (uint32_t i = 0; i < bytes; ++i) im->plane0[i] = (uint8_t)rng();
}

}  // namespace

TEST(WarpQuadYuvRules, PlanarAndPackedKernelsMatchThePerPixelReference) {
    ModelsHeap h(8u << 20);
    struct Family {
        const char* name;
        int32_t format;
        int mode;
        bool packed;
        int lo;
        WarpQuadKernel k[3];
    };
    const Family families[] = {
        {"420p mode 0", COM_FMT_YUV420_PLANAR, 0, false, 0,
         {WarpQuadYuv420pM0_variantA, WarpQuadYuv420pM0_variantB, WarpQuadYuv420pM0_variantC}},
        {"420p mode 1", COM_FMT_YUV420_PLANAR, 1, false, 0,
         {WarpQuadYuv420pM1_variantA, WarpQuadYuv420pM1_variantB, WarpQuadYuv420pM1_variantC}},
        {"yuyv", COM_FMT_YUV422_YUYV, 1, true, 0, {WarpQuadYuyv_variantA, WarpQuadYuyv_variantB, WarpQuadYuyv_variantC}},
        {"uyvy", COM_FMT_YUV422_UYVY, 1, true, 1, {WarpQuadVyuy_variantA, WarpQuadVyuy_variantB, WarpQuadVyuy_variantC}},
    };
    for (const Family& fam : families) {
        ComImage src = makeImage(&h.heap, 120, 80, fam.format);
        // Each family's source gets its own seed, 5 plus the format value.
        fillPlanes(&src, 5 + fam.format);
        for (const Cell& cell : kCells)
            for (int kind = 0; kind < 3; ++kind) {
                ComImage want = makeImage(&h.heap, 120, 80, fam.format), got = makeImage(&h.heap, 120, 80, fam.format);
                // want and got start from the same bytes, so every byte neither writer touches
                // compares equal.
                fillPlanes(&want, 77);
                fillPlanes(&got, 77);
                const std::vector<uint8_t> ref = reference420pOrPacked(&want, src, cell, fam.mode, kind, fam.packed, fam.lo);
                WarpQuadArgs a = {&got, &src, cell.c, cell.rect, cell.clip};
                ASSERT_EQ(fam.k[kind](&a), 0u);
                EXPECT_EQ(snapshot(got), ref) << fam.name << ", " << cell.name << ", kind " << kind;
                ComImage_destroy(&want);
                ComImage_destroy(&got);
            }
        ComImage_destroy(&src);
    }
}

TEST(WarpQuadYuvRules, Planar422AndSemiPlanarNearestMatchThePerPixelReference) {
    ModelsHeap h(8u << 20);
    // Both sources are 120 x 80, matching the coordinates in kCells.
    ComImage p422 = makeImage(&h.heap, 120, 80, COM_FMT_YUV422_PLANAR), nv = makeImage(&h.heap, 120, 80, COM_FMT_YUV420_SEMIPLANAR);
    fillPlanes(&p422, 31);
    fillPlanes(&nv, 32);
    const WarpQuadKernel k422[3] = {WarpQuadYuv422p_variantA, WarpQuadYuv422p_variantB, WarpQuadYuv422p_variantC};
    const WarpQuadKernel kM2[3] = {WarpQuadNv12M2_variantA, WarpQuadNv12M2_variantB, WarpQuadNv12M2_variantC};
    for (const Cell& cell : kCells)
        for (int kind = 0; kind < 3; ++kind) {
            {
                ComImage want = makeImage(&h.heap, 120, 80, COM_FMT_YUV422_PLANAR), got = makeImage(&h.heap, 120, 80, COM_FMT_YUV422_PLANAR);
                fillPlanes(&want, 78);
                fillPlanes(&got, 78);
                const std::vector<uint8_t> ref = reference422p(&want, p422, cell);
                WarpQuadArgs a = {&got, &p422, cell.c, cell.rect, cell.clip};
                ASSERT_EQ(k422[kind](&a), 0u);
                // The same reference is compared against all three 4:2:2 slots.
                EXPECT_EQ(snapshot(got), ref) << "422p, " << cell.name << ", slot " << kind;
                ComImage_destroy(&want);
                ComImage_destroy(&got);
            }
            {
                ComImage want = makeImage(&h.heap, 120, 80, COM_FMT_YUV420_SEMIPLANAR), got = makeImage(&h.heap, 120, 80, COM_FMT_YUV420_SEMIPLANAR);
                fillPlanes(&want, 79);
                fillPlanes(&got, 79);
                // The semi-planar reference takes the kind, since its lane steps differ by kind.
                const std::vector<uint8_t> ref = referenceNv12Mode2(&want, nv, cell, kind);
                WarpQuadArgs a = {&got, &nv, cell.c, cell.rect, cell.clip};
                ASSERT_EQ(kM2[kind](&a), 0u);
                EXPECT_EQ(snapshot(got), ref) << "nv12 mode 2, " << cell.name << ", kind " << kind;
                ComImage_destroy(&want);
                ComImage_destroy(&got);
            }
        }
    ComImage_destroy(&p422);
    ComImage_destroy(&nv);
}
