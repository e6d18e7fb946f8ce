// The semi-planar bilinear kernels (modes 0 and 1) against a reference of their rules,
// written pixel by pixel, over a table of cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/models/WarpQuadKernels.h"

namespace {

// Luma rows and half-height chroma rows, each packed to width bytes without stride padding, so two
// images compare byte for byte.
struct Out {
    std::vector<uint8_t> y, c;
};

Out snapshot(const ComImage& d) {
    Out o;
    for (int r = 0; r < d.height; ++r) o.y.insert(o.y.end(), d.plane0 + r * d.stride0, d.plane0 + r * d.stride0 + d.width);
    for (int r = 0; r < d.height / 2; ++r) o.c.insert(o.c.end(), d.plane1 + r * d.stride1, d.plane1 + r * d.stride1 + d.width);
    return o;
}

// Truncates toward zero like a C cast, so -0.35 * 32768 = -11468.8 becomes -11468, not -11469.
long long tq(double v) { return (long long)v; }

// kind 0 general, 1 affine, 2 axis.
Out reference(const ComImage& dstIn, const ComImage& s, const double* c, const int* rect, int clip, int mode, int kind) {
    // The result starts as a copy of the destination, so pixels outside rect, and pixels where a
    // kernel stops early, keep their prior bytes. Each row pair of rect then runs an 8-pixel group
    // loop that halts at the first rule a kernel's wide path rejects, and the rest of the pair
    // falls to a per-pixel tail.
    Out o = snapshot(dstIn);
    const int W = s.width, H = s.height, CH = H / 2, dW = dstIn.width, dH = dstIn.height;
    // P and C clamp row and column into their plane, so a tap past any edge repeats the edge byte;
    // C reads the interleaved chroma plane of CH rows.
    auto P = [&](int r, int col) { return (int)s.plane0[std::min(std::max(r, 0), H - 1) * s.stride0 + std::min(std::max(col, 0), W - 1)]; };
    auto C = [&](int r, int b) { return (int)s.plane1[std::min(std::max(r, 0), CH - 1) * s.stride1 + std::min(std::max(b, 0), W - 1)]; };
    // A second row of a pair at or past the destination height is dropped, and luma is capped at
    // 255.
    auto putY = [&](int x, int y, int v) { if (y < dH) o.y[y * dW + x] = (uint8_t)std::min(v, 255); };
    auto putC = [&](int x, int y, int v) { o.c[(y / 2) * dW + x] = (uint8_t)v; };
    const int x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3], rows = y1 - y0;
    if (rows <= 0) return o;
    const double width = x1 - x0;
    // Positions are fixed point with 15 fractional bits; the left edge steps per row pair by twice
    // the left side's span over rows. Identity: Ly = 8 * 32768 = 262144 and sLy = 2 * (786432 -
    // 262144) / 16 = 65536, two source rows per pair.
    const long long Lx = tq(c[0] * 32768), Ly = tq(c[1] * 32768);
    const long long sLx = 2 * (tq(c[4] * 32768) - Lx) / rows, sLy = 2 * (tq(c[5] * 32768) - Ly) / rows;
    for (int y = y0, k = 0; y < y1; y += 2, ++k) {
        long long dx, dy, adv, ldx, ldy;
        // Per-pixel step along the top edge; identity gives (48 - 16) * 32768 / 32 = 32768, one
        // source pixel per pixel.
        const long long dxT = tq((c[2] - c[0]) * 32768 / width), dyT = tq((c[3] - c[1]) * 32768 / width);
        if (kind == 2) { dx = dxT; dy = 0; }
        else if (kind == 1) { dx = dxT; dy = dyT; }
        else if (mode == 0) {
            // Mode 0 general interpolates the steps with 31 fractional bits, then shifts down 16.
            // The 65536 added to a negative DyT raises the floor by one: -100000 >> 16 is -2, but
            // -34464 >> 16 is -1.
            long long DxT = tq((c[2] - c[0]) * 2147483648.0 / width), DyT = tq((c[3] - c[1]) * 2147483648.0 / width);
            long long DxB = tq((c[6] - c[4]) * 2147483648.0 / width), DyB = tq((c[7] - c[5]) * 2147483648.0 / width);
            long long Dx = DxT + k * (2 * (DxB - DxT) / rows), Dy = DyT + (DyT < 0 ? 65536 : 0) + k * (2 * (DyB - DyT) / rows);
            dx = (int)(Dx >> 16); dy = (int)(Dy >> 16);
        } else {
            long long dxB = tq((c[6] - c[4]) * 32768 / width), dyB = tq((c[7] - c[5]) * 32768 / width);
            dx = dxT + k * (2 * (dxB - dxT) / rows); dy = dyT + k * (2 * (dyB - dyT) / rows);
        }
        ldx = dx; ldy = dy;
        // In mode 0 affine a negative dy advances yq by dy + 1 per pixel (-400 gives -399), while
        // lane offsets keep dy in ldy.
        adv = (mode == 0 && kind == 1 && dy < 0) ? dy + 1 : dy;
        long long xq = Lx + k * sLx, yq = Ly + k * sLy;
        int x = x0, xEnd = x1;
        // 65536 is two pixels in Q15, so for W = 120 limW = 3866624.
        const long long limW = ((long long)W << 15) - 65536, limH = ((long long)H << 15) - 65536;
        // Clipping trims whole pixel pairs, first from the left while the start lies outside, then
        // from the right while the end does, keeping pairs aligned with chroma.
        if (clip) {
            while (x < x1 && (xq < 0 || yq < 0 || yq > limH)) { x += 2; xq += 2 * dx; yq += 2 * adv; }
            long long xe = xq + dx * (x1 - x), ye = yq + adv * (x1 - x);
            while (x < xEnd && (ye < 0 || xe > limW || ye > limH)) { xEnd -= 2; xe -= 2 * dx; ye -= 2 * adv; }
        }
        // vend is the last x where a group may start; near the destination's bottom-right corner
        // mode 0 leaves 16 pixels, not 8, to the tail.
        int vend = mode == 0 ? ((y1 >= dH - 2 && x1 >= dW - 15) ? xEnd - 16 : xEnd - 8)
                             : ((y1 >= dH && x1 >= dW) ? std::min(xEnd - 8, x1 - 16) : xEnd - 8);
        // Lane i's offset from xq in 1/16 pixel, modulo 16 pixels. Identity: SX = 32768 >> 3 =
        // 4096, so off = 4096 * i >> 8 = 16 * i and lane 7 lies 7 pixels on.
        auto off = [](long long S, int i, long long b) { return (int)((((S * i) + b) & 0xFFFF) >> 8); };
        const long long SX = (ldx >> 3) & 0xFFFF, SY = (ldy >> 3) & 0xFFFF, bias = ldy <= 0 ? 255 : 0;
        while (x <= vend) {
            const int sx = (int)(xq >> 15), sy = (int)(yq >> 15), fx = (int)((xq >> 11) & 15), fy = (int)((yq >> 11) & 15);
            if (sx < 0 || sy < 0) break;
            // Mode 1 groups need 0 <= dx < 65536 (axis) or 61440 (otherwise), that is under 2 or
            // 1.875 pixels; mode 0 general needs |dy| under 8192, a quarter pixel.
            if (mode == 1 && (8 * dx >= (kind == 2 ? 524288 : 491520) || dx < 0)) break;
            if (mode == 0 && kind == 0 && (dy >= 8192 || dy <= -8192)) break;
            int ox[8], oy[8];
            for (int i = 0; i < 8; ++i) { ox[i] = off(SX, i, 0); oy[i] = kind == 2 ? 0 : off(SY, i, bias); }
            // xl is lane 7's whole-pixel column past sx; the added 32 (two pixels) keeps negative
            // row offsets positive before masking, and the subtraction of 2 gives yl, which must
            // stay within -1 .. 1.
            const int xl = ((fx + ox[7]) & 255) >> 4, yl = kind == 2 ? 0 : (((32 + fy + oy[7]) & 255) >> 4) - 2;
            if (xl > (mode == 1 ? 11 : 14)) break;
            if (kind != 2 && (yl < -1 || yl > 1)) break;
            if (mode == 1) {
                // Mode 1 also needs the bytes its wide load spans, which grow with xl and yl, to
                // lie within the plane.
                bool ld = xl <= 6 ? (sy + 3 < H || sx + 7 < s.stride0)
                        : xl == 7 ? (yl <= 0 ? (sy + 3 < H || sx + 8 < s.stride0) : (sy + 4 < H || sx + 8 < s.stride0))
                        : yl == -1 ? (sy + 3 < H || sx + 16 < s.stride0)
                        : yl == 0 ? (sy + 3 < H || sx + 15 < s.stride0) : (sy + 4 < H || sx + 16 < s.stride0);
                if (!ld) break;
            }
            bool ok = true;
            int col[8], fxk[8], r0[8], fyk[8];
            for (int i = 0; i < 8; ++i) {
                int ax = (fx + ox[i]) & 255, ay = (32 + fy + oy[i]) & 255;
                col[i] = sx + (ax >> 4); fxk[i] = ax & 15;
                int d = kind == 2 ? 0 : (ay >> 4) - 2;
                fyk[i] = kind == 2 ? fy : ay & 15;
                r0[i] = sy + d;  // a row sy - 1 with yq < 32768 is read as row sy (row() below)
                // A lane whose lowest tap row clamps to the last row while its right tap reaches
                // the stride's end stops the group.
                if (std::min(r0[i] + 2, H - 1) == H - 1 && col[i] + 1 >= s.stride0) ok = false;
            }
            // Mode 1 samples chroma at the pixel pair's centre, half a step plus half a pixel
            // (16384) on; mode 0 takes yq and sx directly.
            long long cx = xq + (dx >> 1) + 16384;
            int cr = mode == 0 ? (int)(yq >> 16) : (int)((yq + (sLy >> 2) + 16384) >> 16);
            // cb is kept even so U and V stay paired; s5 is the centre's position within a
            // two-pixel span in 1/16 pixel.
            int cb = mode == 0 ? (sx & ~1) : (int)((cx >> 15) & ~1);
            int s5 = (int)((cx >> 11) & 31);
            // The chroma pairs come from the bytes cb .. cb + 15 of their row.
            if (cr < 0 || cr >= CH || cb < 0 || (cr == CH - 1 && cb + 15 >= s.stride1)) ok = false;
            if (!ok) break;
            auto row = [&](int r) { return r == sy - 1 && yq < 32768 ? sy : std::min(r, H - 1); };
            for (int i = 0; i < 8; ++i) {
                auto h = [&](int r) { r = row(r); return P(r, col[i]) * (16 - fxk[i]) + P(r, col[i] + 1) * fxk[i]; };
                putY(x + i, y, (h(r0[i]) * (16 - fyk[i]) + h(r0[i] + 1) * fyk[i] + 128) >> 8);
                putY(x + i, y + 1, (h(r0[i] + 1) * (16 - fyk[i]) + h(r0[i] + 2) * fyk[i] + 128) >> 8);
            }
            for (int i = 0; i < 8; ++i) {
                // Mode 0 picks each lane's chroma pair from its own column, mode 1 from its even
                // lane's offset from s5, so both lanes of a pair share one pair; i & 1 selects the
                // byte within it.
                if (mode == 0) putC(x + i, y, C(cr, cb + ((((fx + ox[i]) & 255) >> 4) & ~1) + (i & 1)));
                else putC(x + i, y, C(cr, cb + ((((s5 + ox[i & ~1]) & 255) >> 4) & ~1) + (i & 1)));
            }
            x += 8; xq += 8 * dx; yq += 8 * adv;
        }
        // The tail sums without the +128 the group path adds, so its luma truncates.
        for (; x < xEnd; ++x, xq += dx, yq += adv) {
            const int sx = (int)(xq >> 15), sy = (int)(yq >> 15);  // P holds each tap inside the plane
            const int fx = (int)((xq >> 11) & 15), fy = (int)((yq >> 11) & 15);
            auto h = [&](int r) { return P(r, sx) * (16 - fx) + P(r, sx + 1) * fx; };
            putY(x, y, (h(sy) * (16 - fy) + h(sy + 1) * fy) >> 8);
            putY(x, y + 1, (h(sy + 1) * (16 - fy) + h(sy + 2) * fy) >> 8);
            // Chroma is written only at even x, for x and x + 1.
            if (x & 1) continue;
            int cr, b;
            if (mode == 0) { cr = (int)(yq >> 16); b = (int)((xq >> 15) & ~1); }
            else { cr = (int)((yq + (sLy >> 2) + 16384) >> 16); b = (int)(((xq + (dx >> 1) + 16384) >> 15) & ~1); }
            // Keeps the pair b, b + 1 inside the plane: for W = 120 b stays at most 118.
            b = std::min(std::max(b, 0), ((W + 1) & ~1) - 2);
            putC(x, y, C(cr, b));
            putC(x + 1, y, C(cr, b + 1));
        }
    }
    return o;
}

// A random 120x80 NV12 source is warped by every cell through both modes and all three kinds.
TEST(WarpQuadNv12Rules, KernelsMatchThePerPixelReference) {
    ModelsHeap h(8u << 20);
    ComImage src = makeImage(&h.heap, 120, 80, 27);
    // The fill loop below writes plane0 as one run, which needs stride equal to width.
    ASSERT_EQ(src.stride0, 120);
    std::mt19937 rng(5);
    for (int i = 0; i < 120 * 80; ++i) src.plane0[i] = (uint8_t)rng();
    for (int r = 0; r < 40; ++r)
        for (int x = 0; x < 120; ++x) src.plane1[r * src.stride1 + x] = (uint8_t)rng();
    struct Cell { const char* name; double c[8]; int rect[4]; int clip; };
    const Cell cells[] = {
        {"identity", {16, 8, 48, 8, 16, 24, 48, 24}, {16, 8, 48, 24}, 0},
        {"half shift", {16.5, 8.5, 48.5, 8.5, 16.5, 24.5, 48.5, 24.5}, {16, 8, 48, 24}, 0},
        {"rotation", {20.3, 9.7, 51.2, 12.4, 17.6, 25.8, 48.5, 28.5}, {16, 8, 48, 24}, 0},
        {"negative slope", {20.3, 14.7, 51.2, 11.4, 21.6, 30.8, 52.5, 27.5}, {16, 8, 48, 24}, 0},
        {"zoom out", {4.2, 6.1, 70.9, 7.3, 4.9, 30.2, 71.1, 31.0}, {16, 8, 48, 24}, 0},
        {"odd height", {17.25, 9.5, 49.25, 9.75, 17.25, 20.5, 49.25, 20.75}, {16, 8, 48, 19}, 0},
        {"plane end", {86.4, 60.2, 117.9, 60.6, 86.4, 77.7, 117.9, 78.0}, {88, 62, 120, 78}, 0},
        {"clip outside", {-9.3, -5.1, 30.2, -3.3, -8.8, 14.6, 30.9, 16.1}, {8, 4, 48, 24}, 1},
        {"clip right", {95.3, 60.1, 130.2, 62.3, 96.8, 78.6, 131.9, 80.1}, {80, 60, 120, 80}, 1},
        // Lanes one row above the first source row (fy 0, the row sinking to the left): rows 0, 0, 1.
        {"top edge", {16.25, 0.05, 48.25, -0.35, 16.25, 16.05, 48.25, 15.65}, {16, 0, 48, 16}, 0},
        // The group at 104 of the last chroma row reads chroma bytes 104 .. 119, the row's last.
        {"last chroma bytes", {104.5, 78, 120.5, 78, 104.5, 80, 120.5, 80}, {104, 78, 120, 80}, 0},
        {"identity to the last column", {90, 8, 120, 8, 90, 24, 120, 24}, {90, 8, 120, 24}, 0},  // 114 .. 119 per pixel
    };
    WarpQuadKernel kernels[2][3] = {{WarpQuadNv12M0_variantA, WarpQuadNv12M0_variantB, WarpQuadNv12M0_variantC},
                                    {WarpQuadNv12M1_variantA, WarpQuadNv12M1_variantB, WarpQuadNv12M1_variantC}};
    for (const Cell& cell : cells)
        for (int mode = 0; mode < 2; ++mode)
            for (int kind = 0; kind < 3; ++kind) {
                // A fresh destination with known bytes per run, so pixels a kernel skips must
                // match the reference's copies.
                ComImage d = makeImage(&h.heap, 120, 80, 27);
                for (int i = 0; i < 120 * 80; ++i) d.plane0[i] = (uint8_t)(i * 7);
                for (int r = 0; r < 40; ++r) memset(d.plane1 + r * d.stride1, 0x33, 120);
                Out want = reference(d, src, cell.c, cell.rect, cell.clip, mode, kind);
                WarpQuadArgs a = {&d, &src, cell.c, cell.rect, cell.clip};
                // Each kernel returns 0 on success.
                ASSERT_EQ(kernels[mode][kind](&a), 0u);
                Out got = snapshot(d);
                EXPECT_EQ(got.y, want.y) << cell.name << " mode " << mode << " kind " << kind;
                EXPECT_EQ(got.c, want.c) << cell.name << " mode " << mode << " kind " << kind << " (chroma)";
                ComImage_destroy(&d);
            }
    ComImage_destroy(&src);
}

}  // namespace
