// Kernels against a plain per-pixel reference of the lane rules, over a table of cells.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "ModelsTestSupport.h"
#include "motion/models/WarpQuadKernels.h"

namespace {

// ---- reference: the rules written out pixel by pixel ----
struct Ref {
    const ComImage* src;
    int W, H, stride;
    int P(int r, int c) const { return src->plane0[(long)r * stride + c]; }
};

int q15(double v) {
    double q = v * 32768.0;
    if (q >= 2147483647.0) return INT32_MAX;
    if (q <= -2147483648.0) return INT32_MIN;
    return (int)q;
}

// Returns the bytes of the destination after running the rules of one 8-bit kernel (kind 0 general,
// 1 parallelogram, 2 axis) on a copy of it.
std::vector<uint8_t> referenceUint8(const ComImage& dstIn, const ComImage& src, const double* c, const int* rect,
                                    int clip, int kind) {
    std::vector<uint8_t> out = rowsOf(dstIn);
    const int dW = dstIn.width, dH = dstIn.height;
    Ref s{&src, src.width, src.height, src.stride0};
    int x0 = rect[0], y0 = rect[1], x1 = rect[2], y1 = rect[3];
    int rows = y1 - y0;
    if (rows <= 0) return out;
    double width = x1 - x0;
    long long Lx = q15(c[0]), Ly = q15(c[1]);
    long long sLx = (2 * ((long long)q15(c[4]) - Lx)) / rows, sLy = (2 * ((long long)q15(c[5]) - Ly)) / rows;
    long long DxT = (long long)((c[2] - c[0]) * 2147483648.0 / width), DyT = (long long)((c[3] - c[1]) * 2147483648.0 / width);
    long long DxB = (long long)((c[6] - c[4]) * 2147483648.0 / width), DyB = (long long)((c[7] - c[5]) * 2147483648.0 / width);
    long long sDx = 2 * (DxB - DxT) / rows, sDy = 2 * (DyB - DyT) / rows;
    long long Dx = DxT, Dy = DyT < 0 ? DyT + 65536 : DyT;
    int cdx = (int)((c[2] - c[0]) * 32768.0 / width);
    int cdy0 = (int)((c[3] - c[1]) * 32768.0 / width);
    auto put = [&](int x, int y, int v) {
        if (y < dH) out[(size_t)y * dW + x] = (uint8_t)std::min(v, 255);
    };
    for (int y = y0, k = 0; y < y1; y += 2, ++k) {
        int dx, dy, laneDy;
        bool groups;
        if (kind == 0) {
            dx = (int)(Dx >> 16);
            dy = (int)(Dy >> 16);
            laneDy = dy;
            groups = std::abs(dy) < 8192;
        } else {
            dx = cdx;
            int dy0 = kind == 2 ? 0 : cdy0;
            dy = dy0 < 0 ? dy0 + 1 : dy0;
            laneDy = dy0;
            groups = true;
        }
        long long xq = Lx + k * sLx, yq = Ly + k * sLy;
        int x = x0, xEnd = x1;
        auto ok = [&](long long a, long long b) {
            return a >= 0 && a <= ((long long)s.W << 15) - 65536 && b >= 0 && b <= ((long long)s.H << 15) - 65536;
        };
        if (clip) {
            while (x < x1 && !ok(xq, yq)) { x += 2; xq += 2 * dx; yq += 2 * dy; }
            long long ex = xq + (long long)(x1 - x) * dx, ey = yq + (long long)(x1 - x) * dy;
            while (x < xEnd && !ok(ex, ey)) { xEnd -= 2; ex -= 2 * dx; ey -= 2 * dy; }
        }
        int limit = (y1 >= dH - 2 && x1 >= dW - 15) ? xEnd - 16 : xEnd - 8;
        while (groups && x <= limit) {
            int sx = (int)(xq >> 15), sy = (int)(yq >> 15), fx = (int)((xq >> 11) & 15), fy = (int)((yq >> 11) & 15);
            if (sx < 0 || sy < 0) break;
            auto lane = [&](int i, int* xi, int* wx, int* dr, int* wy) {
                int ox = ((i * ((dx >> 3) & 0xFFFF)) & 0xFFFF) >> 8;
                int oy = kind == 2 ? 0 : (((i * ((laneDy >> 3) & 0xFFFF)) + (laneDy <= 0 ? 255 : 0)) & 0xFFFF) >> 8;
                int a = (fx + ox) % 256, cc = (32 + fy + oy) % 256;
                *xi = a / 16; *wx = a % 16; *dr = cc / 16 - 2; *wy = cc % 16;
            };
            int xi7, wx7, dr7, wy7;
            lane(7, &xi7, &wx7, &dr7, &wy7);
            if (xi7 == 15 || dr7 < -1 || dr7 > 1) break;
            int rowsIdx[5];
            for (int t = -1; t <= 3; ++t) rowsIdx[t + 1] = std::min(sy + t, s.H - 1);
            if (sy == 0) rowsIdx[0] = rowsIdx[1];
            // A group at the plane's last rows near the end of a row is declined ...
            if (sy + 2 >= s.H && sx + 15 >= s.stride) break;
            // ... and so is one whose lanes would read past the plane from the deepest row they
            // load: the rightmost byte a lane reads is column sx + xi + 1 (sx + 15 when xi = 15).
            int deepest = dr7 == 1 ? rowsIdx[4] : rowsIdx[3], lastCol = 0;
            for (int i = 0; i < 8; ++i) {
                int xi, wx, dr, wy;
                lane(i, &xi, &wx, &dr, &wy);
                lastCol = std::max(lastCol, xi < 15 ? xi + 1 : xi);
            }
            if (deepest == s.H - 1 && sx + lastCol >= s.stride) break;
            for (int i = 0; i < 8; ++i) {
                int xi, wx, dr, wy;
                lane(i, &xi, &wx, &dr, &wy);
                int shift = dr == 0 ? 0 : dr7;
                auto h = [&](int r) {
                    int a = s.P(r, sx + xi), b = xi + 1 <= 15 ? s.P(r, sx + xi + 1) : 0;
                    return a * (16 - wx) + b * wx;
                };
                int ra = rowsIdx[1 + shift], rb = rowsIdx[2 + shift], rc = rowsIdx[3 + shift];
                put(x + i, y, (h(ra) * (16 - wy) + h(rb) * wy + 128) >> 8);
                put(x + i, y + 1, (h(rb) * (16 - wy) + h(rc) * wy + 128) >> 8);
            }
            x += 8; xq += 8LL * dx; yq += 8LL * dy;
        }
        for (; x < xEnd; ++x, xq += dx, yq += dy) {
            int sx = std::max(std::min((int)(xq >> 15), s.W - 2), 0), sy = (int)(yq >> 15);
            int fx = (int)((xq >> 11) & 15), fy = (int)((yq >> 11) & 15);
            auto cl = [&](int r) { return std::max(std::min(r, s.H - 1), 0); };
            auto h = [&](int r) { return s.P(cl(r), sx) * (16 - fx) + s.P(cl(r), sx + 1) * fx; };
            put(x, y, (h(sy) * (16 - fy) + h(sy + 1) * fy) >> 8);
            put(x, y + 1, (h(sy + 1) * (16 - fy) + h(sy + 2) * fy) >> 8);
        }
        Dx += sDx;
        Dy += sDy;
    }
    return out;
}

struct Cell {
    const char* name;
    double c[8];
    int rect[4];
    int clip;
};

double rotX(double x, double y, double a, double cx, double cy) { return cx + (x - cx) * std::cos(a) - (y - cy) * std::sin(a); }
double rotY(double x, double y, double a, double cx, double cy) { return cy + (x - cx) * std::sin(a) + (y - cy) * std::cos(a); }

Cell rotated(const char* name, double deg, int x0, int y0, int x1, int y1, int clip) {
    double a = deg * M_PI / 180.0, cx = 60, cy = 40;
    Cell c{name, {rotX(x0, y0, a, cx, cy), rotY(x0, y0, a, cx, cy), rotX(x1, y0, a, cx, cy), rotY(x1, y0, a, cx, cy),
                  rotX(x0, y1, a, cx, cy), rotY(x0, y1, a, cx, cy), rotX(x1, y1, a, cx, cy), rotY(x1, y1, a, cx, cy)},
           {x0, y0, x1, y1}, clip};
    return c;
}

std::vector<Cell> cellTable() {
    std::vector<Cell> t;
    t.push_back({"identity", {16, 8, 48, 8, 16, 24, 48, 24}, {16, 8, 48, 24}, 0});
    t.push_back({"half-pixel shift", {16.5, 8, 48.5, 8, 16.5, 24, 48.5, 24}, {16, 8, 48, 24}, 0});
    t.push_back(rotated("rotation +5", 5.0, 40, 20, 72, 52, 0));
    t.push_back(rotated("rotation -5", -5.0, 40, 20, 72, 52, 0));
    t.push_back({"steep dy", {10, 10, 42, 18, 10, 26, 42, 34}, {16, 8, 48, 24}, 0});
    t.push_back({"mirrored", {60, 10, 28, 10, 60, 26, 28, 26}, {16, 8, 48, 24}, 0});
    t.push_back({"last lane column 15", {2, 4, 74, 4, 2, 20, 74, 20}, {16, 8, 48, 24}, 0});
    t.push_back({"zoom and twist", {20.3, 9.7, 45.1, 11.2, 18.8, 26.4, 47.9, 29.3}, {16, 8, 48, 24}, 0});
    t.push_back({"odd height", {17.25, 9.5, 49.25, 9.75, 17.25, 20.5, 49.25, 20.75}, {16, 8, 48, 19}, 0});
    t.push_back({"three rows", {17.25, 9.5, 49.25, 9.75, 17.25, 12.5, 49.25, 12.75}, {16, 8, 48, 11}, 0});
    t.push_back({"plane end", {90.4, 60.2, 118.9, 60.6, 90.4, 77.7, 118.9, 78.0}, {88, 62, 120, 78}, 0});
    t.push_back({"plane end exact corner", {88, 64, 120, 64, 88, 80, 120, 80}, {88, 62, 120, 78}, 0});
    t.push_back({"outside left top, clip", {-9.3, -5.1, 30.2, -3.3, -8.8, 14.6, 30.9, 16.1}, {8, 4, 48, 24}, 1});
    t.push_back({"outside right bottom, clip", {95.3, 70.1, 130.2, 72.3, 96.8, 88.6, 131.9, 90.1}, {80, 60, 120, 80}, 1});
    t.push_back({"beyond one side, clip", {140, 10, 170, 10, 140, 30, 170, 30}, {16, 8, 46, 28}, 1});
    t.push_back({"inside, clip", {20.3, 9.7, 45.1, 11.2, 18.8, 26.4, 47.9, 29.3}, {16, 8, 48, 24}, 1});
    t.push_back({"empty rows", {16, 8, 48, 8, 16, 8, 48, 8}, {16, 8, 48, 8}, 0});
    t.push_back({"empty columns", {16, 8, 16, 8, 16, 24, 16, 24}, {16, 8, 16, 24}, 0});
    return t;
}

TEST(WarpQuadUint8, KernelsMatchThePerPixelReferenceOverCellTable) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 120, 80);  // stride equals width: the plane ends at the last pixel
    ASSERT_EQ(src.stride0, 120);
    fillRandom(&src, 31);
    WarpQuadKernel kernels[3] = {WarpQuadUint8_variantA, WarpQuadUint8_variantB, WarpQuadUint8_variantC};
    for (const Cell& cell : cellTable()) {
        for (int kind = 0; kind < 3; ++kind) {
            for (int dstH : {80, cell.rect[3]}) {
                ComImage dst = makeImage(&h.heap, 120, dstH > 0 ? dstH : 1);
                memset(dst.plane0, 0x3C, (size_t)dst.stride0 * dst.height);
                std::vector<uint8_t> want = referenceUint8(dst, src, cell.c, cell.rect, cell.clip, kind);
                WarpQuadArgs a = {&dst, &src, cell.c, cell.rect, cell.clip};
                WarpQuadPathStats stats = {};
                WarpQuad_setPathStats(&stats);
                ASSERT_EQ(kernels[kind](&a), 0u);
                WarpQuad_setPathStats(nullptr);
                std::string name = cell.name;
                // The cells meant to steer the paths do so.
                if (name == "identity") { EXPECT_GT(stats.groupPixels, 0u); }
                if (name == "steep dy" && kind == 0) { EXPECT_EQ(stats.groupPixels, 0u); }
                if (name == "steep dy" && kind == 1) { EXPECT_GT(stats.groupPixels, 0u); }
                if (name == "last lane column 15") { EXPECT_EQ(stats.groupPixels, 0u); }
                if (name == "mirrored") { EXPECT_GT(stats.groupPixels, 0u); }
                std::vector<uint8_t> got = rowsOf(dst);
                size_t bad = 0;
                while (bad < got.size() && got[bad] == want[bad]) ++bad;
                EXPECT_EQ(bad, got.size()) << cell.name << " kind " << kind << " dst height " << dstH << " first at ("
                                           << bad % 120 << ", " << bad / 120 << "): " << (bad < got.size() ? (int)got[bad] : -1)
                                           << " vs " << (bad < got.size() ? (int)want[bad] : -1);
                ComImage_destroy(&dst);
            }
        }
    }
    ComImage_destroy(&src);
}

// The kernels (groups as eight-lane vector loops) equal the lane-by-lane reference form on random
// cells: slanted rows whose lanes step to the row above or below, mirrored and stretched cells,
// cells reaching the source's last rows and columns, with and without clipping. Half the cells
// have a scale near 1, where most groups read their taps as plain rows of the source.
TEST(WarpQuadUint8, VectorGroupsEqualLaneByLaneForm) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 120, 80);
    fillRandom(&src, 7);
    WarpQuadKernel kernels[3] = {WarpQuadUint8_variantA, WarpQuadUint8_variantB, WarpQuadUint8_variantC};
    std::mt19937 rng(5);
    auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
    uint64_t grouped = 0, unitSteps = 0;
    for (int trial = 0; trial < 800; ++trial) {
        const int x0 = (int)uni(0, 90), y0 = (int)uni(0, 66), w = 8 * (1 + (int)uni(0, 3)), hgt = 2 + (int)uni(0, 14);
        const int rect[4] = {x0, y0, std::min(x0 + w, 120), std::min(y0 + hgt, 80)};
        const bool nearUnit = trial >= 400;
        const double sx = nearUnit ? uni(0.97, 1.03) : uni(-1.3, 1.6), slope = nearUnit ? uni(-0.05, 0.05) : uni(-0.3, 0.3);
        const double ox = uni(-6, 6), oy = uni(-4, 4);
        const double c[8] = {x0 + ox,
                             y0 + oy,
                             x0 + ox + sx * (rect[2] - x0),
                             y0 + oy + slope * (rect[2] - x0),
                             x0 + ox + uni(-1, 1),
                             y0 + oy + (rect[3] - y0) * uni(0.8, 1.2),
                             x0 + ox + sx * (rect[2] - x0) + uni(-1, 1),
                             y0 + oy + slope * (rect[2] - x0) + (rect[3] - y0) * uni(0.8, 1.2)};
        const int clip = trial % 2;
        for (int kind = 0; kind < 3; ++kind) {
            ComImage got = makeImage(&h.heap, 120, 80), want = makeImage(&h.heap, 120, 80);
            memset(got.plane0, 0x3C, (size_t)got.stride0 * got.height);
            memset(want.plane0, 0x3C, (size_t)want.stride0 * want.height);
            WarpQuadArgs a = {&got, &src, c, rect, clip}, b = {&want, &src, c, rect, clip};
            WarpQuadPathStats stats = {};
            WarpQuad_setPathStats(&stats);
            ASSERT_EQ(kernels[kind](&a), 0u);
            WarpQuad_setPathStats(nullptr);
            ASSERT_EQ(WarpQuadUint8_reference(&b, kind), 0u);
            grouped += stats.groupPixels;
            unitSteps += stats.unitStepPixels;
            ASSERT_EQ(rowsOf(got), rowsOf(want)) << "trial " << trial << " kind " << kind;
            ComImage_destroy(&got);
            ComImage_destroy(&want);
        }
    }
    EXPECT_GT(grouped, 10000u);  // the group path ran
    EXPECT_GT(unitSteps, 5000u);              // with lanes a column apart
    EXPECT_GT(grouped - unitSteps, 5000u);   // and with other lane steps
    ComImage_destroy(&src);
}

// A group whose deepest row is the source's last row but whose lanes stay inside the plane is a
// group: source 120 x 80 with stride 120 (the plane ends at the last pixel), columns alternating
// 101 (odd) and 50 (even), corners (105.5, 77) to (119.5, 79), rectangle {105, 77, 119, 79}, clip 0,
// in a 136 x 96 destination (so the group limit is xEnd - 8 = 111). The pair starts at sx = 105,
// fx = 8, sy = 77, fy = 0, with one pixel a pixel: lane i reads columns 105 + i and 106 + i, the
// last lane column 113 < 120, rows 77 to 79. Every tap is 8 * 101 + 8 * 50 = 1208, so the group at
// 105 gives (1208 * 16 + 128) >> 8 = 76 in columns 105 to 112 of rows 77 and 78, and the pixel
// path from 113 gives 1208 * 16 >> 8 = 75 (75.5 truncated) in columns 113 to 118.
TEST(WarpQuadUint8, GroupAtTheLastRowsWhoseLanesStayInsideThePlane) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 120, 80);
    ASSERT_EQ(src.stride0, 120);
    for (int y = 0; y < 80; ++y)
        for (int x = 0; x < 120; ++x) src.plane0[y * 120 + x] = (uint8_t)(x & 1 ? 101 : 50);
    const double c[8] = {105.5, 77, 119.5, 77, 105.5, 79, 119.5, 79};
    const int rect[4] = {105, 77, 119, 79};
    WarpQuadKernel kernels[3] = {WarpQuadUint8_variantA, WarpQuadUint8_variantB, WarpQuadUint8_variantC};
    for (int kind = 0; kind < 3; ++kind) {
        ComImage dst = makeImage(&h.heap, 136, 96);
        memset(dst.plane0, 0, (size_t)dst.stride0 * 96);
        WarpQuadArgs a = {&dst, &src, c, rect, 0};
        ASSERT_EQ(kernels[kind](&a), 0u);
        for (int y = 77; y <= 78; ++y)
            for (int x = 105; x < 119; ++x)
                EXPECT_EQ(dst.plane0[y * dst.stride0 + x], x <= 112 ? 76 : 75) << "kind " << kind << " at " << x << "," << y;
        ComImage_destroy(&dst);
    }
    ComImage_destroy(&src);
}

TEST(WarpQuadUint8, ContractExamples) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 64, 32);
    fillRandom(&src, 4);
    // Identity copies the source exactly, also in the pixel tail, except the last source column
    // taken by the pixel path (its column is clamped to W - 2 with weight 0). The rectangle reaches
    // the destination's bottom-right corner, so the last sixteen pixels of a row take the pixel path.
    ComImage idDst = makeImage(&h.heap, 64, 16);
    WarpQuadPathStats stats = {};
    WarpQuad_setPathStats(&stats);
    double id[8] = {0, 0, 64, 0, 0, 16, 64, 16};
    int r[4] = {0, 0, 64, 16};
    WarpQuadArgs a = {&idDst, &src, id, r, 0};
    WarpQuadUint8_variantA(&a);
    WarpQuad_setPathStats(nullptr);
    EXPECT_EQ(stats.groupPixels, 8u * 56u);  // per row pair: groups start at 0 .. 48
    EXPECT_EQ(stats.singlePixels, 8u * 8u);
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 64; ++x)
            ASSERT_EQ(idDst.plane0[y * idDst.stride0 + x], src.plane0[y * src.stride0 + (x == 63 ? 62 : x)]) << x << "," << y;
    // Half-pixel horizontal shift: groups round, single pixels truncate.
    for (int y = 14; y < 16; ++y)
        for (int x = 0; x < 64; ++x) src.plane0[y * src.stride0 + x] = (uint8_t)(x & 1 ? 101 : 50);
    double half[8] = {48.5, 14, 64.5, 14, 48.5, 16, 64.5, 16};
    int r2[4] = {48, 14, 64, 16};
    WarpQuadArgs b = {&idDst, &src, half, r2, 0};
    WarpQuadUint8_variantA(&b);
    EXPECT_EQ(idDst.plane0[14 * idDst.stride0 + 48], (50 + 101 + 1) >> 1);  // the group at 48
    EXPECT_EQ(idDst.plane0[14 * idDst.stride0 + 57], (50 + 101) >> 1);      // the pixel path from 56
    ComImage_destroy(&idDst);
    ComImage dst = makeImage(&h.heap, 64, 32);
    // Three rows write rows y0 .. y0 + 3.
    memset(dst.plane0, 7, (size_t)dst.stride0 * 32);
    double c3[8] = {0, 0, 16, 0, 0, 3, 16, 3};
    int r3[4] = {0, 0, 16, 3};
    WarpQuadArgs c = {&dst, &src, c3, r3, 0};
    WarpQuadUint8_variantA(&c);
    EXPECT_EQ(dst.plane0[3 * dst.stride0 + 2], src.plane0[3 * src.stride0 + 2]);
    EXPECT_EQ(dst.plane0[4 * dst.stride0 + 2], 7);
    ComImage_destroy(&dst);
    ComImage_destroy(&src);
}

// The "FLOAT" axis slot on a cell moved by (3.5, 2.25): phases 8/16 across and 4/16 down on every
// pixel, so each output is ((P00 8 + P01 8) 12 + (P10 8 + P11 8) 4) / 256 at source (x + 3, y + 2).
TEST(WarpQuadFloat, AxisSlotOnATranslatedCell) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 40, 30, COM_FMT_FLOAT);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) reinterpret_cast<float*>(src.plane0 + y * src.stride0)[x] = (float)((x * 5 + y * 3) % 17) * 1.25f;
    ComImage dst = makeImage(&h.heap, 40, 30, COM_FMT_FLOAT);
    double c[8] = {3.5, 2.25, 35.5, 2.25, 3.5, 14.25, 35.5, 14.25};
    int r[4] = {0, 0, 32, 12};
    WarpQuadArgs a = {&dst, &src, c, r, 0};
    ASSERT_EQ(WarpQuadFloat_variantC(&a), 0u);
    auto P = [&](int rr, int cc) { return reinterpret_cast<const float*>(src.plane0 + rr * src.stride0)[cc]; };
    for (int y = 0; y < 12; ++y)
        for (int x = 0; x < 32; ++x) {
            volatile float h0 = P(y + 2, x + 3) * 8.0f + P(y + 2, x + 4) * 8.0f;
            volatile float h1 = P(y + 3, x + 3) * 8.0f + P(y + 3, x + 4) * 8.0f;
            const float want = (h0 * 12.0f + h1 * 4.0f) * 0.00390625f;
            ASSERT_EQ(reinterpret_cast<float*>(dst.plane0 + y * dst.stride0)[x], want) << x << "," << y;
        }
    ComImage_destroy(&dst);
    ComImage_destroy(&src);
}

TEST(WarpQuadFloat, PixelRuleAndClamping) {
    ModelsHeap h;
    ComImage src = makeImage(&h.heap, 40, 30, COM_FMT_FLOAT);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) reinterpret_cast<float*>(src.plane0 + y * src.stride0)[x] = (float)(x * 3 + y * 7 % 11) * 0.37f;
    ComImage dst = makeImage(&h.heap, 40, 30, COM_FMT_FLOAT);
    double c[8] = {3.3, 26.7, 30.1, 27.2, 3.9, 28.6, 31.0, 29.1};  // reaches row H - 2 and below
    int r[4] = {4, 20, 36, 26};
    WarpQuadArgs a = {&dst, &src, c, r, 0};
    ASSERT_EQ(WarpQuadFloat_variantB(&a), 0u);
    // Reference: rows sy..sy+2 with sy clamped to H - 3; single-precision products, no fusing.
    int rows = 6;
    int Lx = q15(3.3), Ly = q15(26.7);
    int sLy = (2 * (q15(28.6) - Ly)) / rows, sLx = (2 * (q15(3.9) - Lx)) / rows;
    long long DxT = (long long)((30.1 - 3.3) * 2147483648.0 / 32), DyT = (long long)((27.2 - 26.7) * 2147483648.0 / 32);
    long long DxB = (long long)((31.0 - 3.9) * 2147483648.0 / 32), DyB = (long long)((29.1 - 28.6) * 2147483648.0 / 32);
    long long Dx = DxT, Dy = DyT, sDx = 2 * (DxB - DxT) / rows, sDy = 2 * (DyB - DyT) / rows;
    auto P = [&](int rr, int cc) { return reinterpret_cast<const float*>(src.plane0 + rr * src.stride0)[cc]; };
    for (int y = 20, k = 0; y < 26; y += 2, ++k) {
        int dx = (int)(Dx >> 16), dy = (int)(Dy >> 16);
        int xq = Lx + k * sLx, yq = Ly + k * sLy;
        for (int x = 4; x < 36; ++x, xq += dx, yq += dy) {
            int sx = std::min(xq >> 15, 38), sy = std::min(yq >> 15, 27);
            float wx1 = (float)((xq >> 11) & 15), wx0 = 16.0f - wx1, wy1 = (float)((yq >> 11) & 15), wy0 = 16.0f - wy1;
            volatile float h0 = P(sy, sx) * wx0 + P(sy, sx + 1) * wx1;
            volatile float h1 = P(sy + 1, sx) * wx0 + P(sy + 1, sx + 1) * wx1;
            volatile float h2 = P(sy + 2, sx) * wx0 + P(sy + 2, sx + 1) * wx1;
            float v0 = (h0 * wy0 + h1 * wy1) * 0.00390625f, v1 = (h1 * wy0 + h2 * wy1) * 0.00390625f;
            ASSERT_EQ(reinterpret_cast<float*>(dst.plane0 + y * dst.stride0)[x], v0) << x << "," << y;
            ASSERT_EQ(reinterpret_cast<float*>(dst.plane0 + (y + 1) * dst.stride0)[x], v1) << x << "," << y;
        }
        Dx += sDx;
        Dy += sDy;
    }
    // Clipped: a cell whose source x runs past the right edge is trimmed there.
    double out[8] = {30, 5, 50, 5, 30, 15, 50, 15};
    int r2[4] = {0, 0, 20, 10};
    for (int y = 0; y < 10; ++y)
        for (int x = 0; x < 40; ++x) reinterpret_cast<float*>(dst.plane0 + y * dst.stride0)[x] = -1.0f;
    WarpQuadArgs b = {&dst, &src, out, r2, 1};
    ASSERT_EQ(WarpQuadFloat_variantA(&b), 0u);
    EXPECT_NE(reinterpret_cast<float*>(dst.plane0)[0], -1.0f);
    EXPECT_EQ(reinterpret_cast<float*>(dst.plane0)[19], -1.0f);
    ComImage_destroy(&dst);
    ComImage_destroy(&src);
}

}  // namespace
