// Format-to-format conversions against a plain per-pixel reference written here from the colour
// equations (floor divisions instead of shifts, channel positions read off the format names). Each
// case runs on a random image whose whole buffer, row padding included, is random: the expected
// destination is the destination's old bytes with the reference's writes applied, so bytes outside
// a rectangle or past the written rows must keep their old values.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "motion/common/ComImageConvert.h"

namespace {

// ---------------------------------------------------------------- reference arithmetic
int64_t refFloorDiv(int64_t a, int64_t b) {
    // C++ division truncates toward zero, so the quotient is lowered by one when there is a
    // remainder and the operands' signs differ. For example, -7 / 2 gives -3 with remainder -1,
    // and it becomes -4, which is floor(-3.5). For 7 / 2 the result stays 3.
    int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}
// Takes a 64-bit value so that products of coefficients and samples are clamped only after the
// whole sum is formed. Results lie in 0..255.
int refClamp(int64_t v) { return v < 0 ? 0 : (v > 255 ? 255 : static_cast<int>(v)); }
// Caps the signed chroma at 127 before the +128 offset, so the result never exceeds 255. The Q8
// equations reach 128 when B=255 and R=G=0: (128*255+128)/256 = 128, which the cap turns into 255
// rather than 256.
int refCap127(int64_t v) { return static_cast<int>(v > 127 ? 127 : v) + 128; }

// Channels as plain ints. Every producer here fills them with 0..255.
struct RefRgb {
    int r, g, b;
};
// Chroma already offset by 128, as produced by refCap127.
struct RefUv {
    int u, v;
};

// Full-range BT.601 in Q15 with flooring: luma of one pixel, chroma of a pair of summed pixels
// (divisor 2^16) or of one pixel (2^15).
int refLumaQ15(RefRgb p) { return static_cast<int>((9798 * p.r + 19235 * p.g + 3735 * p.b) / 32768); }
// The U coefficients sum to zero (-5538-10846+16384), and so do the V ones (16384-13730-2654).
// Grey input therefore floors to 0 and yields 128 for any divisor. `div` is 65536 for a two-pixel
// sum, which is the Q15 value of the mean, and 32768 for one pixel.
RefUv refChromaQ15(int64_t r, int64_t g, int64_t b, int64_t div) {
    return {refCap127(refFloorDiv(-5538 * r - 10846 * g + 16384 * b, div)),
            refCap127(refFloorDiv(16384 * r - 13730 * g - 2654 * b, div))};
}
// Sums the two pixels channel by channel and divides once by 2^16. The mean is never rounded on
// its own, unlike the Q8 path, which rounds it through refMean first.
RefUv refPairQ15(RefRgb a, RefRgb c) { return refChromaQ15(a.r + c.r, a.g + c.g, a.b + c.b, 65536); }
// One pixel at Q15, used for a last odd column and for 4:4:4.
RefUv refOneQ15(RefRgb a) { return refChromaQ15(a.r, a.g, a.b, 32768); }
// Q8 with rounding, on (rounded) means.
int refLumaQ8(RefRgb p) { return static_cast<int>(refFloorDiv(77 * p.r + 150 * p.g + 29 * p.b + 128, 256)); }
// Adding 128 before the floor division by 256 rounds half up. With m = {0,0,255}, U =
// floor((32640+128)/256) = 128, which is capped to 127 and stored as 255.
RefUv refChromaQ8(RefRgb m) {
    return {refCap127(refFloorDiv(-43 * m.r - 85 * m.g + 128 * m.b + 128, 256)),
            refCap127(refFloorDiv(128 * m.r - 107 * m.g - 21 * m.b + 128, 256))};
}
// Rounds each channel sum half up by adding n/2 before dividing. For example, 4 pixels summing to
// 10 give (10+2)/4 = 3, and 2 pixels summing to 5 give 3. n is never zero here, because refTo420Q8
// always pushes at least the block's own top-left pixel.
RefRgb refMean(const std::vector<RefRgb>& px) {
    int n = static_cast<int>(px.size());
    int r = 0, g = 0, b = 0;
    for (const RefRgb& p : px) r += p.r, g += p.g, b += p.b;
    // All operands are non-negative, so truncating integer division equals floor here.
    return {(r + n / 2) / n, (g + n / 2) / n, (b + n / 2) / n};  // n is 1, 2 or 4
}
// Inverse: Q7 with rounding (4:2:0 sources), Q15 with truncation toward minus infinity (4:2:2, 4:4:4).
RefRgb refQ7(int y, int U, int V) {
    // Chroma is centred by subtracting 128. The terms are widened so each product is exact. Adding
    // 64 to a /128 division rounds half up.
    int64_t u = U - 128, v = V - 128;
    // Worked case: y=100, U=128, V=228 gives v=100. R = 100+floor(17964/128) = 240, G =
    // 100+floor(-9036/128) = 100-71 = 29, and B = 100+floor(64/128) = 100.
    return {refClamp(y + refFloorDiv(179 * v + 64, 128)), refClamp(y + refFloorDiv(-44 * u - 91 * v + 64, 128)),
            refClamp(y + refFloorDiv(227 * u + 64, 128))};
}
// No rounding constant, only flooring.
RefRgb refQ15Inv(int y, int U, int V) {
    int64_t u = U - 128, v = V - 128;
    // G subtracts the floor of the positive-coefficient sum rather than adding the floor of its
    // negation. For u=0, v=1 this gives y - floor(0.71) = y, whereas y + floor(-0.71) would give
    // y-1.
    return {refClamp(y + refFloorDiv(45941 * v, 32768)), refClamp(y - refFloorDiv(23396 * v + 11272 * u, 32768)),
            refClamp(y + refFloorDiv(58065 * u, 32768))};
}

// Byte positions read off the format names: the letters give the bytes in memory order.
int refLetterPos(const char* name, char c, int nth = 0) {
    // `nth--` runs only when the letter matches, because of short-circuit evaluation. So nth=1
    // skips the first match: 'Y' with nth 1 in "YUYV" returns 2. An absent letter returns -1; the
    // callers here ask only for letters the name contains.
    for (int i = 0; name[i]; ++i)
        if (name[i] == c && nth-- == 0) return i;
    return -1;
}
// Maps format codes 4..15 onto the twelve four-letter orders by subtracting 4. Callers pass only
// codes in that range.
const char* refRgbaName(int32_t f) {
    static const char* names[12] = {"BGRA", "BRGA", "GBRA", "GRBA", "RBGA", "RGBA",
                                    "ABGR", "ABRG", "AGBR", "AGRB", "ARBG", "ARGB"};
    // For example, code 9 gives names[5], "RGBA": R at byte 0 and A at byte 3 of each pixel.
    return names[f - 4];
}
// Codes 16..23 name four-byte groups that carry two luma samples and one U and one V.
const char* refPacked422Name(int32_t f) {
    static const char* names[8] = {"YUYV", "YVYU", "YYUV", "YYVU", "VYUY", "UYVY", "VUYY", "UVYY"};
    // Index is the code minus 16, so each name lines up with one code in order.
    return names[f - 16];
}
// Codes 30..35 name three-byte pixels with one each of Y, U and V.
const char* refPacked444Name(int32_t f) {
    static const char* names[6] = {"YUV", "YVU", "UYV", "VYU", "UVY", "VUY"};
    // Index is the code minus 30.
    return names[f - 30];
}
// Colour letter of a mosaic site: the name spells the 2x2 cell row by row.
char refBayerSite(int32_t patternIndex, int x, int y) {
    // Each name lists the 2x2 cell in row order: top-left, top-right, bottom-left, bottom-right.
    static const char* names[4] = {"RGGB", "GRBG", "GBRG", "BGGR"};
    // The site index is 2*(row parity) + column parity. With pattern "GRBG", (x=1, y=0) is 'R' and
    // (x=0, y=1) is 'B'. The pattern repeats every two pixels in both directions.
    return names[patternIndex][2 * (y & 1) + (x & 1)];
}

// ---------------------------------------------------------------- image access
const uint8_t* refPlane(const ComImage* im, int p) { return p == 0 ? im->plane0 : (p == 1 ? im->plane1 : im->plane2); }
// Stride in bytes of plane p, matching refPlane's choice of plane.
int refStride(const ComImage* im, int p) { return p == 0 ? im->stride0 : (p == 1 ? im->stride1 : im->stride2); }
// `xb` is a byte offset within the row, not a pixel index, so callers multiply by the bytes per
// pixel themselves.
int refByte(const ComImage* im, int p, int64_t xb, int64_t y) { return refPlane(im, p)[y * refStride(im, p) + xb]; }
// Reads 16-bit sample i of a row as little-endian: the low byte comes first.
int refWord(const ComImage* im, int p, int64_t i, int64_t y) {
    return refByte(im, p, 2 * i, y) | (refByte(im, p, 2 * i + 1, y) << 8);
}

// RGB of a source pixel of an RGB-like format.
RefRgb refRgbOf(const ComImage* im, int x, int y) {
    // Only the format decides how bytes map to channels. Any format other than the three tested
    // here is read as a four-byte RGBA order.
    int32_t f = im->format;
    // 5-6-5 fields are scaled by plain multiplication without bit replication. A word of 0xFFFF
    // therefore reads as (248, 252, 248), never 255.
    if (f == COM_FMT_RGB565) {
        // The pixel's word starts at byte 2*x of the row.
        int w = refWord(im, 0, x, y);
        return {(w >> 11) * 8, ((w >> 5) & 63) * 4, (w & 31) * 8};
    }
    // Three bytes per pixel in R, G, B order.
    if (f == COM_FMT_RGB888) return {refByte(im, 0, 3 * x, y), refByte(im, 0, 3 * x + 1, y), refByte(im, 0, 3 * x + 2, y)};
    // The same three bytes read in reverse, B first.
    if (f == COM_FMT_BGR888) return {refByte(im, 0, 3 * x + 2, y), refByte(im, 0, 3 * x + 1, y), refByte(im, 0, 3 * x, y)};
    // Four bytes per pixel, with each channel's byte found from its letter in the name. Alpha is
    // never read.
    const char* n = refRgbaName(f);
    return {refByte(im, 0, 4 * x + refLetterPos(n, 'R'), y), refByte(im, 0, 4 * x + refLetterPos(n, 'G'), y),
            refByte(im, 0, 4 * x + refLetterPos(n, 'B'), y)};
}

// The expected destination: its bytes before the call, changed by the reference's writes.
struct RefOut {
    // The destination whose plane pointers and strides turn (plane, x, y) into offsets inside
    // `bytes`.
    const ComImage* im;
    // A copy of the destination's whole buffer, starting at plane0 and as long as
    // ComImage_layoutInfo reports. It relies on every plane lying at or after plane0 in that one
    // block.
    std::vector<uint8_t> bytes;
    // Must be built before the conversion runs, since it snapshots the bytes the call is going to
    // overwrite.
    explicit RefOut(const ComImage* d)
        : im(d), bytes(d->plane0, d->plane0 + ComImage_layoutInfo(d->width, d->height, d->format, 0)) {}
    // The offset is the plane's distance from plane0, plus y rows of that plane's stride, plus the
    // byte offset xb.
    void set(int p, int64_t xb, int64_t y, int v) {
        size_t off = static_cast<size_t>(refPlane(im, p) - im->plane0) + static_cast<size_t>(y * refStride(im, p) + xb);
        // A failed ASSERT here returns only from set. The failure is still recorded and the byte
        // is not written.
        ASSERT_LT(off, bytes.size());
        bytes[off] = static_cast<uint8_t>(v);
    }
    // Writes 16-bit sample i little-endian, mirroring refWord.
    void setWord(int p, int64_t i, int64_t y, int v) {
        set(p, 2 * i, y, v & 0xFF);
        set(p, 2 * i + 1, y, (v >> 8) & 0xFF);
    }
    // Takes a raw offset from plane0 and ignores strides. The packed and 4:4:4 references use it
    // because their rows run back to back.
    void setAt(size_t off, int v) {
        ASSERT_LT(off, bytes.size());
        bytes[off] = static_cast<uint8_t>(v);
    }
    // An RGB888 or RGBA pixel (alpha 255) in the destination's format.
    void rgb(int x, int y, RefRgb c) {
        // Only RGB888 and four-byte orders are written. For any other destination code,
        // refRgbaName is consulted.
        if (im->format == COM_FMT_RGB888) {
            set(0, 3 * x, y, c.r), set(0, 3 * x + 1, y, c.g), set(0, 3 * x + 2, y, c.b);
            return;
        }
        // Channel bytes come from the name, and alpha is always 255.
        const char* n = refRgbaName(im->format);
        set(0, 4 * x + refLetterPos(n, 'R'), y, c.r);
        set(0, 4 * x + refLetterPos(n, 'G'), y, c.g);
        set(0, 4 * x + refLetterPos(n, 'B'), y, c.b);
        set(0, 4 * x + refLetterPos(n, 'A'), y, 255);
    }
};

// ---------------------------------------------------------------- reference kernels
// Planar or semi-planar chroma store of chroma column cx (in pixels pairs) of chroma row cy.
void refStoreChroma(RefOut& o, bool planar, bool vFirst, int pairIndex, int cy, RefUv c) {
    // Planar stores U and V at byte `pairIndex` of planes 1 and 2. Semi-planar interleaves them at
    // bytes 2*pairIndex and 2*pairIndex+1 of plane 1, with `vFirst` putting V in the first of the
    // two.
    if (planar) {
        o.set(1, pairIndex, cy, c.u);
        o.set(2, pairIndex, cy, c.v);
    } else {
        o.set(1, 2 * pairIndex, cy, vFirst ? c.v : c.u);
        o.set(1, 2 * pairIndex + 1, cy, vFirst ? c.u : c.v);
    }
}

// RGB/RGBA to 4:2:2 (Q15): luma per pixel, chroma per pair of columns, a last odd column alone.
// The rectangle is aligned first (left to even, right to even unless it is the image's edge).
void refTo422(RefOut& o, const ComImage* s, int32_t* r, bool planar, bool vFirst) {
    // The left edge is rounded down to even, for example 3 becomes 2, so every chroma pair starts
    // on an even column. The rectangle is changed in place, because runConvRefCases compares it
    // with what the kernel writes back.
    r[0] &= ~1;
    // The right edge is rounded down too unless it equals the width. With width 11, {3,1,9,6}
    // becomes {2,1,8,6}, while a right edge of 11 stays 11 and leaves column 10 unpaired.
    if (r[2] != o.im->width) r[2] &= ~1;
    // Rows are not aligned: 4:2:2 has one chroma row per luma row.
    for (int y = r[1]; y < r[3]; ++y)
        for (int x = r[0]; x < r[2]; x += 2) {
            RefRgb a = refRgbOf(s, x, y);
            o.set(0, x, y, refLumaQ15(a));
            // A missing partner can only occur when r[2] kept an odd width, at the image's last
            // column.
            if (x + 1 < r[2]) {
                RefRgb b = refRgbOf(s, x + 1, y);
                o.set(0, x + 1, y, refLumaQ15(b));
                // The pair's chroma goes to chroma column x/2 of the same row.
                refStoreChroma(o, planar, vFirst, x / 2, y, refPairQ15(a, b));
            } else {
                // The lone pixel gets single-pixel Q15 chroma (divisor 2^15) rather than a pair
                // sum.
                refStoreChroma(o, planar, vFirst, x / 2, y, refOneQ15(a));
            }
        }
}

// RGB888 to 4:2:0 (Q8): chroma of the rounded mean of each 2x2 block (cut blocks: of their pixels).
void refTo420Q8(RefOut& o, const ComImage* s, int32_t* r, bool planar, bool vFirst) {
    // Both the left and top edges are rounded down to even, so 2x2 blocks start on even
    // coordinates.
    r[0] &= ~1, r[1] &= ~1;
    if (r[2] != o.im->width) r[2] &= ~1;
    // Right and bottom edges are rounded down unless they are the image's edge. With an 11x7
    // image, {3,1,9,6} becomes {2,0,8,6}.
    if (r[3] != o.im->height) r[3] &= ~1;
    // Luma is written for every pixel of the aligned rectangle, independently of the chroma pass
    // below.
    for (int y = r[1]; y < r[3]; ++y)
        for (int x = r[0]; x < r[2]; ++x) o.set(0, x, y, refLumaQ8(refRgbOf(s, x, y)));
    // One chroma sample per 2x2 block, at chroma row y/2 and column x/2.
    for (int y = r[1]; y < r[3]; y += 2)
        for (int x = r[0]; x < r[2]; x += 2) {
            std::vector<RefRgb> block;
            // Blocks cut by an odd right or bottom edge collect only the pixels that exist. On the
            // whole 11x7 image, column 10 gives two-pixel blocks, and the corner at (10,6) gives a
            // one-pixel block.
            for (int dy = 0; dy < 2 && y + dy < r[3]; ++dy)
                for (int dx = 0; dx < 2 && x + dx < r[2]; ++dx) block.push_back(refRgbOf(s, x + dx, y + dy));
            // Chroma is taken from the rounded mean (refMean), not from a sum as in the Q15 paths.
            refStoreChroma(o, planar, vFirst, x / 2, y / 2, refChromaQ8(refMean(block)));
        }
}

// RGBA to 4:2:0 (Q15): the pairs of the even rows give the chroma, odd rows only luma.
void refRgbaTo420(RefOut& o, const ComImage* s, bool planar, bool vFirst) {
    // Ignores any rectangle and covers the whole image.
    const int w = s->width, h = s->height;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; x += 2) {
            RefRgb a = refRgbOf(s, x, y);
            o.set(0, x, y, refLumaQ15(a));
            // Starts from the single-pixel chroma so that a last odd column keeps it.
            RefUv c = refOneQ15(a);
            if (x + 1 < w) {
                RefRgb b = refRgbOf(s, x + 1, y);
                o.set(0, x + 1, y, refLumaQ15(b));
                // With a partner, the pair sum at 2^16 replaces it.
                c = refPairQ15(a, b);
            }
            // Only even rows store chroma, at chroma row y/2; odd rows are used for luma only and
            // never averaged in vertically. For h=7, rows 0, 2, 4 and 6 fill chroma rows 0 to 3.
            if (y % 2 == 0) refStoreChroma(o, planar, vFirst, x / 2, y / 2, c);
        }
}

// Packed 4:2:2 groups of rows [t, b) and columns [l, r), written back to back from the plane start.
void refPacked422(RefOut& o, const ComImage* s, int l, int t, int r, int b, bool copyLastGroup) {
    // The group layout comes from the destination's format name.
    const char* n = refPacked422Name(o.im->format);
    // The offset counts from the start of plane 0 and never uses the stride, so groups of
    // successive rows are contiguous.
    size_t off = 0;
    for (int y = t; y < b; ++y) {
        // Reads pixel x+1 unconditionally, so the callers pass column ranges of even length.
        for (int x = l; x < r; x += 2) {
            RefRgb p = refRgbOf(s, x, y), q = refRgbOf(s, x + 1, y);
            RefUv c = refPairQ15(p, q);
            // The first 'Y' in the name holds the left pixel's luma and the second 'Y' holds the
            // right pixel's.
            o.setAt(off + refLetterPos(n, 'Y', 0), refLumaQ15(p));
            o.setAt(off + refLetterPos(n, 'Y', 1), refLumaQ15(q));
            o.setAt(off + refLetterPos(n, 'U'), c.u);
            o.setAt(off + refLetterPos(n, 'V'), c.v);
            // Each group is four bytes.
            off += 4;
        }
        // After each row, the four bytes of the row's last group are repeated once. The 9-wide
        // case uses this: it converts 8 columns, and the ninth slot gets a copy of the group for
        // columns 6 and 7.
        if (copyLastGroup) {
            // Reads from `bytes`, which already holds this row's reference writes, so the copy
            // sees the new values and not the old ones.
            for (int k = 0; k < 4; ++k) o.setAt(off + k, o.bytes[off - 4 + k]);
            off += 4;
        }
    }
}

// Packed 4:4:4, rows back to back.
void refPacked444(RefOut& o, const ComImage* s) {
    // The byte order inside each three-byte pixel comes from the destination's format name.
    const char* n = refPacked444Name(o.im->format);
    size_t off = 0;
    for (int y = 0; y < s->height; ++y)
        for (int x = 0; x < s->width; ++x, off += 3) {
            RefRgb p = refRgbOf(s, x, y);
            // Single-pixel Q15 chroma: 4:4:4 has no subsampling.
            RefUv c = refOneQ15(p);
            o.setAt(off + refLetterPos(n, 'Y'), refLumaQ15(p));
            o.setAt(off + refLetterPos(n, 'U'), c.u);
            o.setAt(off + refLetterPos(n, 'V'), c.v);
        }
}

// Three 4:4:4 planes from a tightly packed source, rows back to back.
void refPlanar444(RefOut& o, const ComImage* s) {
    // The destination's planes are indexed as width-by-height arrays without strides, each placed
    // at its own distance from plane0. The source is still read through refRgbOf and its stride.
    for (int y = 0; y < s->height; ++y)
        for (int x = 0; x < s->width; ++x) {
            RefRgb p = refRgbOf(s, x, y);
            RefUv c = refOneQ15(p);
            // Row-major index shared by all three planes, for example (x=2, y=1) at width 9 gives
            // 11.
            size_t i = static_cast<size_t>(y) * s->width + x;
            o.setAt(i, refLumaQ15(p));
            o.setAt(static_cast<size_t>(o.im->plane1 - o.im->plane0) + i, c.u);
            o.setAt(static_cast<size_t>(o.im->plane2 - o.im->plane0) + i, c.v);
        }
}

// 4:2:0 sources to RGB888/RGBA (Q7) over the aligned rectangle.
enum RefChroma { REF_PLANAR, REF_UV, REF_VU };
// cx and cy are chroma coordinates. Interleaved planes hold two bytes per chroma column, and
// REF_VU takes V from the first of the two.
void refChromaAt(const ComImage* s, RefChroma mode, int cx, int cy, int* U, int* V) {
    if (mode == REF_PLANAR) {
        *U = refByte(s, 1, cx, cy);
        *V = refByte(s, 2, cx, cy);
    } else {
        int a = refByte(s, 1, 2 * cx, cy), b = refByte(s, 1, 2 * cx + 1, cy);
        *U = mode == REF_UV ? a : b;
        *V = mode == REF_UV ? b : a;
    }
}
// Aligns the rectangle exactly as refTo420Q8 does, then writes every pixel inside it.
void refFrom420(RefOut& o, const ComImage* s, int32_t* r, RefChroma mode) {
    r[0] &= ~1, r[1] &= ~1;
    if (r[2] != o.im->width) r[2] &= ~1;
    if (r[3] != o.im->height) r[3] &= ~1;
    for (int y = r[1]; y < r[3]; ++y)
        for (int x = r[0]; x < r[2]; ++x) {
            int U, V;
            // Each pixel reads the chroma of its 2x2 block. For example, pixels (2..3, 0..1) all
            // use chroma (1, 0).
            refChromaAt(s, mode, x / 2, y / 2, &U, &V);
            // Luma comes from plane 0 at byte x, and the RGB is written in the destination's own
            // format.
            o.rgb(x, y, refQ7(refByte(s, 0, x, y), U, V));
        }
}

// 4:2:2 sources to RGB888/RGBA (Q15), every pixel.
enum RefChroma422 { REF422_PACKED, REF422_PLANAR, REF422_UV, REF422_VU };
// Writes every pixel of the image, with no rectangle and no column alignment.
void refFrom422(RefOut& o, const ComImage* s, RefChroma422 mode) {
    for (int y = 0; y < s->height; ++y)
        for (int x = 0; x < s->width; ++x) {
            int Y, U, V;
            if (mode == REF422_PACKED) {
                const char* n = refPacked422Name(s->format);
                // Byte offset of the four-byte group that holds pixels x and x+1 (x rounded down
                // to even).
                int g = 4 * (x / 2);
                // The pixel's parity picks the first or second 'Y'. With "UYVY" and x=3, g=4: Y is
                // byte 7, U byte 4 and V byte 6.
                Y = refByte(s, 0, g + refLetterPos(n, 'Y', x & 1), y);
                U = refByte(s, 0, g + refLetterPos(n, 'U'), y);
                V = refByte(s, 0, g + refLetterPos(n, 'V'), y);
            } else {
                Y = refByte(s, 0, x, y);
                // Chroma row is y itself, because 4:2:2 keeps a chroma row for every luma row.
                refChromaAt(s, mode == REF422_PLANAR ? REF_PLANAR : (mode == REF422_UV ? REF_UV : REF_VU), x / 2, y,
                            &U, &V);
            }
            o.rgb(x, y, refQ15Inv(Y, U, V));
        }
}

// ---------------------------------------------------------------- fixture
struct ConvRefFixture : ::testing::Test {
    // 4 MiB backing store that the fixture's heap is initialised on.
    std::vector<uint8_t> convRefBuf = std::vector<uint8_t>(4 << 20);
    ComHeap heap{};
    // Every image made by randomImage. TearDown destroys and deletes them all.
    std::vector<ComImage*> owned;
    // A fixed seed, so each run draws the same random images.
    std::mt19937 rng{20261215};
    void SetUp() override {
        // A nonzero result fails SetUp, and the test body then does not run.
        ASSERT_EQ(ComHeap_init(&heap, convRefBuf.data(), static_cast<uint32_t>(convRefBuf.size())), 0u);
    }
    void TearDown() override {
        for (ComImage* i : owned) {
            // Destroys each image before freeing the object, so its storage goes back to the heap
            // before ComHeap_finalize runs.
            ComImage_destroy(i);
            delete i;
        }
        // Expects 0 from finalize, which is called only after every owned image has been
        // destroyed.
        EXPECT_EQ(ComHeap_finalize(&heap), 0u);
    }
    // An owned image whose whole buffer holds random bytes.
    ComImage* randomImage(int w, int h, int32_t f) {
        // Allocated with new so the pointer stays valid while `owned` grows. It is freed in
        // TearDown.
        ComImage* i = new ComImage;
        ComImage_construct(i, &heap);
        // EXPECT rather than ASSERT, so the function still returns the image when creation fails
        // and the failure is reported.
        EXPECT_EQ(ComImage_create(i, w, h, nullptr, f), 0u);
        // The byte count used both here and by RefOut, so every byte that the comparison checks
        // starts random, row padding included.
        uint32_t n = ComImage_layoutInfo(w, h, f, 0);
        // Writes through plane0 alone, which assumes all planes lie inside the n bytes that start
        // there.
        for (uint32_t k = 0; k < n; ++k) i->plane0[k] = static_cast<uint8_t>(rng());
        owned.push_back(i);
        return i;
    }
    // Compares the destination with the snapshot over the snapshot's length. The message reports
    // the first differing byte with both values.
    static ::testing::AssertionResult sameBytes(const RefOut& want, const ComImage* d) {
        for (size_t k = 0; k < want.bytes.size(); ++k)
            if (want.bytes[k] != d->plane0[k])
                return ::testing::AssertionFailure() << "byte " << k << " of " << want.bytes.size() << ": got "
                                                     << int(d->plane0[k]) << " want " << int(want.bytes[k]);
        return ::testing::AssertionSuccess();
    }
};

// One conversion: source and destination formats and size, an optional rectangle, the call, and
// the reference that writes the expected bytes (and aligns the rectangle as the kernel must).
struct ConvRefCase {
    const char* name;
    int32_t src, dst;
    int w, h;
    // When non-empty, it must hold exactly four entries: left, top, right and bottom. The memcpy
    // in runConvRefCases copies four.
    std::vector<int32_t> rect;  // empty: whole-image call
    // The rectangle pointer is writable because rectangle kernels are expected to write back their
    // aligned rectangle.
    std::function<uint32_t(ComImage*, const ComImage*, int32_t*)> call;
    // Applies the expected writes to the snapshot and aligns its own copy of the rectangle in
    // place.
    std::function<void(RefOut&, const ComImage*, int32_t*)> ref;
};

// For each case: random source and destination, a snapshot of the destination, the reference run
// on that snapshot, then the conversion. The order matters, because RefOut must copy the
// destination before the call changes it.
void runConvRefCases(ConvRefFixture& fx, const std::vector<ConvRefCase>& cases) {
    for (const ConvRefCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.src) + "->" + std::to_string(c.dst) + " " +
                     std::to_string(c.w) + "x" + std::to_string(c.h));
        ComImage* s = fx.randomImage(c.w, c.h, c.src);
        ComImage* d = fx.randomImage(c.w, c.h, c.dst);
        RefOut want(d);
        // A whole-image rectangle by default, so rectangle-free references still receive valid
        // bounds.
        int32_t rect[4] = {0, 0, c.w, c.h};
        if (!c.rect.empty()) memcpy(rect, c.rect.data(), sizeof rect);
        int32_t wantRect[4];
        // The reference aligns a separate copy. The kernel thus receives the unaligned rectangle,
        // and the two results can be compared afterwards.
        memcpy(wantRect, rect, sizeof rect);
        c.ref(want, s, wantRect);
        // ASSERT inside the loop ends the whole test on the first failing call, skipping the
        // remaining cases.
        ASSERT_EQ(c.call(d, s, rect), 0u);
        if (!c.rect.empty()) {
            // Only cases given an explicit rectangle check that the kernel wrote back the aligned
            // bounds.
            for (int k = 0; k < 4; ++k) EXPECT_EQ(rect[k], wantRect[k]) << "rectangle written back, entry " << k;
        }
        // Covers every byte of the destination's buffer, so writes outside the rectangle or into
        // padding also fail the case.
        EXPECT_TRUE(ConvRefFixture::sameBytes(want, d));
    }
}

// Whole-image calls ignore the rectangle argument of the table.
template <uint32_t (*F)(ComImage*, const ComImage*)>
uint32_t refWhole(ComImage* d, const ComImage* s, int32_t*) {
    // Adapts a two-argument entry to the table's three-argument signature.
    return F(d, s);
}

// ---------------------------------------------------------------- the tables
TEST(ConvRefEquations, ReferenceAgreesWithBt601InDoubles) {
    // The fixed-point reference stays within 1.5 of the real-valued full-range equations.
    std::mt19937 g(7);
    // Each iteration checks one random RGB triple forward and a separate random YUV triple
    // backward.
    for (int i = 0; i < 20000; ++i) {
        RefRgb p{static_cast<int>(g() % 256), static_cast<int>(g() % 256), static_cast<int>(g() % 256)};
        double Y = 0.299 * p.r + 0.587 * p.g + 0.114 * p.b;
        // The cap at 127 mirrors refCap127. The Q8 path can reach 128 before the cap, as
        // refChromaQ8 shows.
        double U = std::min(-0.168736 * p.r - 0.331264 * p.g + 0.5 * p.b, 127.0) + 128;
        double V = std::min(0.5 * p.r - 0.418688 * p.g - 0.081312 * p.b, 127.0) + 128;
        // A tolerance of 1.5 allows for the flooring in the Q15 paths and the rounding in the Q8
        // paths.
        ASSERT_NEAR(refLumaQ15(p), Y, 1.5);
        ASSERT_NEAR(refLumaQ8(p), Y, 1.5);
        ASSERT_NEAR(refOneQ15(p).u, U, 1.5);
        ASSERT_NEAR(refOneQ15(p).v, V, 1.5);
        ASSERT_NEAR(refChromaQ8(p).u, U, 1.5);
        ASSERT_NEAR(refChromaQ8(p).v, V, 1.5);
        int y = static_cast<int>(g() % 256), u = static_cast<int>(g() % 256), v = static_cast<int>(g() % 256);
        // Clamps to 0..255 as refClamp does, so saturated results compare equal.
        auto cl = [](double x) { return std::min(std::max(x, 0.0), 255.0); };
        double R = cl(y + 1.402 * (v - 128)), G = cl(y - 0.344136 * (u - 128) - 0.714136 * (v - 128)),
               B = cl(y + 1.772 * (u - 128));
        // Both inverses are checked against the same real-valued result.
        for (RefRgb c : {refQ7(y, u, v), refQ15Inv(y, u, v)}) {
            ASSERT_NEAR(c.r, R, 1.5);
            ASSERT_NEAR(c.g, G, 1.5);
            ASSERT_NEAR(c.b, B, 1.5);
        }
    }
}

TEST_F(ConvRefFixture, RgbToYuvAgainstReference) {
    // Captures the layout flags by value, so each returned reference keeps its own planar/vFirst
    // pair.
    auto to422 = [](bool planar, bool vFirst) {
        return [=](RefOut& o, const ComImage* s, int32_t* r) { refTo422(o, s, r, planar, vFirst); };
    };
    auto to420 = [](bool planar, bool vFirst) {
        return [=](RefOut& o, const ComImage* s, int32_t* r) { refTo420Q8(o, s, r, planar, vFirst); };
    };
    auto rgba420 = [](bool planar, bool vFirst) {
        return [=](RefOut& o, const ComImage* s, int32_t*) { refRgbaTo420(o, s, planar, vFirst); };
    };
    // Builds its own whole-image rectangle and ignores the one passed in.
    auto whole422 = [](bool planar, bool vFirst) {
        return [=](RefOut& o, const ComImage* s, int32_t*) {
            int32_t r[4] = {0, 0, s->width, s->height};
            refTo422(o, s, r, planar, vFirst);
        };
    };
    // Aligned by the references to {2,1,8,6} for 4:2:2 and {2,0,8,6} for 4:2:0 on an 11x7 image.
    // The rectangle kernels must write back the same values.
    const std::vector<int32_t> R = {3, 1, 9, 6};
    const std::vector<int32_t> none;
    // Odd widths such as 11 make the last column unpaired. Odd heights such as 7 make the last
    // 4:2:0 block one row tall.
    std::vector<ConvRefCase> cases = {
        // RGB888 into 4:2:2, whole image (odd width: the last column alone) and rectangles.
        {"convertToYuv422Planar", 2, 24, 11, 7, none, refWhole<ComImage_convertToYuv422Planar>, whole422(true, false)},
        {"convertToYuv422PlanarRect", 2, 24, 11, 7, R, ComImage_convertToYuv422PlanarRect, to422(true, false)},
        {"convertToYuv422Semiplanar", 2, 25, 11, 7, none, refWhole<ComImage_convertToYuv422Semiplanar>,
         whole422(false, false)},
        {"convertToYuv422SemiplanarRect", 2, 25, 11, 7, R, ComImage_convertToYuv422SemiplanarRect, to422(false, false)},
        {"convertToYvu422Semiplanar", 2, 28, 11, 7, none, refWhole<ComImage_convertToYvu422Semiplanar>,
         whole422(false, true)},
        {"convertToYvu422SemiplanarRect", 2, 28, 11, 7, R, ComImage_convertToYvu422SemiplanarRect, to422(false, true)},
        {"rgb888ToYuv422Semiplanar", 2, 25, 9, 4, none, refWhole<ComImage_rgb888ToYuv422Semiplanar>,
         whole422(false, false)},
        {"rgb888ToYuv422SemiplanarRect", 2, 25, 12, 5, {1, 2, 7, 5}, ComImage_rgb888ToYuv422SemiplanarRect,
         to422(false, false)},
        {"rgb888ToYvu422Semiplanar", 2, 28, 9, 4, none, refWhole<ComImage_rgb888ToYvu422Semiplanar>,
         whole422(false, true)},
        {"rgb888ToYvu422SemiplanarRect", 2, 28, 11, 5, {5, 0, 11, 3}, ComImage_rgb888ToYvu422SemiplanarRect,
         to422(false, true)},
        // RGB888 into 4:2:0 (Q8).
        {"convertToYuv420Planar", 2, 26, 11, 7, none, refWhole<ComImage_convertToYuv420Planar>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             // The whole-image call gets a whole-image rectangle, which refTo420Q8 keeps unchanged
             // because its edges equal the image size.
             int32_t r[4] = {0, 0, s->width, s->height};
             refTo420Q8(o, s, r, true, false);
         }},
        {"convertToYuv420PlanarRect", 2, 26, 11, 7, R, ComImage_convertToYuv420PlanarRect, to420(true, false)},
        {"convertToYuv420Semiplanar", 2, 27, 11, 7, none, refWhole<ComImage_convertToYuv420Semiplanar>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             // As above, semi-planar with U first.
             int32_t r[4] = {0, 0, s->width, s->height};
             refTo420Q8(o, s, r, false, false);
         }},
        {"convertToYuv420SemiplanarRect", 2, 27, 11, 7, R, ComImage_convertToYuv420SemiplanarRect, to420(false, false)},
        {"convertToYvu420Semiplanar", 2, 29, 11, 7, none, refWhole<ComImage_convertToYvu420Semiplanar>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             // As above, semi-planar with V first.
             int32_t r[4] = {0, 0, s->width, s->height};
             refTo420Q8(o, s, r, false, true);
         }},
        {"convertToYvu420SemiplanarRect", 2, 29, 11, 7, R, ComImage_convertToYvu420SemiplanarRect, to420(false, true)},
        {"rgb888ToYuv420Semiplanar", 2, 27, 13, 9, none, refWhole<ComImage_rgb888ToYuv420Semiplanar>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             // 13x9 has both an odd width and an odd height, so cut blocks appear at the right and
             // bottom edges.
             int32_t r[4] = {0, 0, s->width, s->height};
             refTo420Q8(o, s, r, false, false);
         }},
        {"rgb888ToYvu420Semiplanar", 2, 29, 13, 9, none, refWhole<ComImage_rgb888ToYvu420Semiplanar>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             // The same size with V first.
             int32_t r[4] = {0, 0, s->width, s->height};
             refTo420Q8(o, s, r, false, true);
         }},
        {"rgb888ToYvu420SemiplanarRect", 2, 29, 13, 9, {1, 3, 13, 9}, ComImage_rgb888ToYvu420SemiplanarRect,
         to420(false, true)},
        // RGBA sources (any channel order) into 4:2:2 and 4:2:0 (Q15).
        {"convertToYuv422Planar", 15, 24, 11, 7, none, refWhole<ComImage_convertToYuv422Planar>, whole422(true, false)},
        {"convertToYuv422Semiplanar", 6, 25, 11, 7, none, refWhole<ComImage_convertToYuv422Semiplanar>,
         whole422(false, false)},
        {"convertToYvu422Semiplanar", 10, 28, 11, 7, none, refWhole<ComImage_convertToYvu422Semiplanar>,
         whole422(false, true)},
        {"rgbaToYuv422Semiplanar", 9, 25, 11, 7, none, refWhole<ComImage_rgbaToYuv422Semiplanar>, whole422(false, false)},
        {"rgbaToYvu422Semiplanar", 13, 28, 11, 7, none, refWhole<ComImage_rgbaToYvu422Semiplanar>, whole422(false, true)},
        {"convertToYuv420Planar", 4, 26, 11, 7, none, refWhole<ComImage_convertToYuv420Planar>, rgba420(true, false)},
        {"convertToYuv420Semiplanar", 12, 27, 11, 7, none, refWhole<ComImage_convertToYuv420Semiplanar>,
         rgba420(false, false)},
        {"convertToYvu420Semiplanar", 8, 29, 11, 7, none, refWhole<ComImage_convertToYvu420Semiplanar>,
         rgba420(false, true)},
        {"rgbaToYvu420Semiplanar", 5, 29, 10, 6, none, refWhole<ComImage_rgbaToYvu420Semiplanar>, rgba420(false, true)},
        // Packed writers: rows back to back from the start of plane 0.
        {"rgb888ToYuv422Packed", 2, 21, 10, 5, none, refWhole<ComImage_rgb888ToYuv422Packed>,
         [](RefOut& o, const ComImage* s, int32_t*) { refPacked422(o, s, 0, 0, s->width, s->height, false); }},
        {"rgb888ToYuv422Packed", 2, 22, 8, 3, none, refWhole<ComImage_rgb888ToYuv422Packed>,
         [](RefOut& o, const ComImage* s, int32_t*) { refPacked422(o, s, 0, 0, s->width, s->height, false); }},
        {"rgb565ToYuv422Packed", 1, 17, 9, 4, none,
         [](ComImage* d, const ComImage* s, int32_t*) { return ComImage_rgb565ToYuv422Packed(d, s, nullptr); },
         [](RefOut& o, const ComImage* s, int32_t*) { refPacked422(o, s, 0, 0, s->width & ~1, s->height, true); }},
        {"rgb565ToYuv422Packed", 1, 16, 8, 3, none,
         [](ComImage* d, const ComImage* s, int32_t*) { return ComImage_rgb565ToYuv422Packed(d, s, nullptr); },
         [](RefOut& o, const ComImage* s, int32_t*) { refPacked422(o, s, 0, 0, s->width, s->height, false); }},
        {"rgb565ToYuv422Packed rect", 1, 23, 12, 6, {2, 1, 8, 5},
         [](ComImage* d, const ComImage* s, int32_t* r) { return ComImage_rgb565ToYuv422Packed(d, s, r); },
         [](RefOut& o, const ComImage* s, int32_t* r) { refPacked422(o, s, r[0], r[1], r[2], r[3], false); }},
        {"rgbaToYuv422Packed", 11, 18, 10, 5, none,
         [](ComImage* d, const ComImage* s, int32_t*) { return ComImage_rgbaToYuv422Packed(d, s, nullptr); },
         [](RefOut& o, const ComImage* s, int32_t*) { refPacked422(o, s, 0, 0, s->width, s->height, false); }},
        {"rgbaToYuv422Packed rect", 14, 20, 10, 5, {4, 2, 10, 4},
         [](ComImage* d, const ComImage* s, int32_t* r) { return ComImage_rgbaToYuv422Packed(d, s, r); },
         [](RefOut& o, const ComImage* s, int32_t* r) { refPacked422(o, s, r[0], r[1], r[2], r[3], false); }},
        {"rgbaToYuv444Packed", 7, 33, 9, 5, none, refWhole<ComImage_rgbaToYuv444Packed>,
         [](RefOut& o, const ComImage* s, int32_t*) { refPacked444(o, s); }},
        {"rgbaToYuv444Packed", 15, 35, 4, 3, none, refWhole<ComImage_rgbaToYuv444Packed>,
         [](RefOut& o, const ComImage* s, int32_t*) { refPacked444(o, s); }},
        {"rgb888ToYuv444Planar", 2, 36, 9, 5, none, refWhole<ComImage_rgb888ToYuv444Planar>,
         [](RefOut& o, const ComImage* s, int32_t*) { refPlanar444(o, s); }},
        {"rgbaToYuv444Planar", 14, 36, 9, 5, none, refWhole<ComImage_rgbaToYuv444Planar>,
         [](RefOut& o, const ComImage* s, int32_t*) { refPlanar444(o, s); }},
    };
    // All cases share the fixture's heap and random generator, so later cases draw different
    // bytes.
    runConvRefCases(*this, cases);
}

TEST_F(ConvRefFixture, YuvToRgbAgainstReference) {
    // The reference aligns the rectangle; the call gets the unaligned one.
    auto from420 = [](RefChroma mode) {
        return [=](RefOut& o, const ComImage* s, int32_t* r) { refFrom420(o, s, r, mode); };
    };
    // Ignores the table's rectangle and converts the whole image.
    auto from420Whole = [](RefChroma mode) {
        return [=](RefOut& o, const ComImage* s, int32_t*) {
            int32_t r[4] = {0, 0, s->width, s->height};
            refFrom420(o, s, r, mode);
        };
    };
    // refFrom422 always covers the whole image.
    auto from422 = [](RefChroma422 mode) {
        return [=](RefOut& o, const ComImage* s, int32_t*) { refFrom422(o, s, mode); };
    };
    // Aligned to {2,0,8,6} by refFrom420 on an 11x7 image.
    const std::vector<int32_t> R = {3, 1, 9, 6};
    const std::vector<int32_t> none;
    // The second case passes {0,0,11,7}, which alignment leaves unchanged because the right and
    // bottom edges equal the image's size. The convertToRgbaRect case pairs the rectangle R with a
    // whole-image reference, so it expects the whole image written and R left as given.
    std::vector<ConvRefCase> cases = {
        {"yuv420PlanarToRgb888Rect", 26, 2, 11, 7, R, ComImage_yuv420PlanarToRgb888Rect, from420(REF_PLANAR)},
        {"yuv420PlanarToRgb888Rect", 26, 2, 11, 7, {0, 0, 11, 7}, ComImage_yuv420PlanarToRgb888Rect, from420(REF_PLANAR)},
        {"yuv420PlanarToRgba", 26, 9, 11, 7, none, refWhole<ComImage_yuv420PlanarToRgba>, from420Whole(REF_PLANAR)},
        {"yuv420SemiplanarToRgba", 27, 15, 11, 7, none, refWhole<ComImage_yuv420SemiplanarToRgba>, from420Whole(REF_UV)},
        {"yuv420SemiplanarToRgbaRect", 27, 6, 12, 8, {1, 3, 12, 7}, ComImage_yuv420SemiplanarToRgbaRect,
         from420(REF_UV)},
        {"yvu420SemiplanarToRgb888Rect", 29, 2, 11, 7, R, ComImage_yvu420SemiplanarToRgb888Rect, from420(REF_VU)},
        {"yvu420SemiplanarToRgba", 29, 4, 11, 7, none, refWhole<ComImage_yvu420SemiplanarToRgba>, from420Whole(REF_VU)},
        {"yvu420SemiplanarToRgbaRect", 29, 12, 11, 7, R, ComImage_yvu420SemiplanarToRgbaRect, from420(REF_VU)},
        {"convertToRgba", 26, 11, 11, 7, none, refWhole<ComImage_convertToRgba>, from420Whole(REF_PLANAR)},
        {"convertToRgba", 27, 9, 11, 7, none, refWhole<ComImage_convertToRgba>, from420Whole(REF_UV)},
        {"convertToRgbaRect", 29, 9, 11, 7, R, ComImage_convertToRgbaRect, from420Whole(REF_VU)},
        // 4:2:2 sources. Odd widths only where the kernel converts the last column.
        {"yuv422PackedToRgb888", 16, 2, 11, 5, none, refWhole<ComImage_yuv422PackedToRgb888>, from422(REF422_PACKED)},
        {"yuv422PackedToRgb888", 22, 2, 10, 5, none, refWhole<ComImage_yuv422PackedToRgb888>, from422(REF422_PACKED)},
        {"yuv422PackedToRgba", 21, 9, 11, 5, none, refWhole<ComImage_yuv422PackedToRgba>, from422(REF422_PACKED)},
        {"yuv422PackedToRgba", 23, 13, 10, 5, none, refWhole<ComImage_yuv422PackedToRgba>, from422(REF422_PACKED)},
        {"yuv422PlanarToRgba", 24, 9, 10, 5, none, refWhole<ComImage_yuv422PlanarToRgba>, from422(REF422_PLANAR)},
        {"yuv422SemiplanarToRgb888", 25, 2, 11, 5, none, refWhole<ComImage_yuv422SemiplanarToRgb888>,
         from422(REF422_UV)},
        {"yuv422SemiplanarToRgba", 25, 14, 10, 5, none, refWhole<ComImage_yuv422SemiplanarToRgba>, from422(REF422_UV)},
        {"yvu422SemiplanarToRgb888", 28, 2, 10, 5, none, refWhole<ComImage_yvu422SemiplanarToRgb888>,
         from422(REF422_VU)},
        {"yvu422SemiplanarToRgba", 28, 5, 10, 5, none, refWhole<ComImage_yvu422SemiplanarToRgba>, from422(REF422_VU)},
        {"convertToRgba", 17, 9, 10, 5, none, refWhole<ComImage_convertToRgba>, from422(REF422_PACKED)},
        {"convertToRgba", 24, 4, 10, 5, none, refWhole<ComImage_convertToRgba>, from422(REF422_PLANAR)},
        {"convertToRgba", 25, 15, 10, 5, none, refWhole<ComImage_convertToRgba>, from422(REF422_UV)},
        {"convertToRgba", 28, 7, 10, 5, none, refWhole<ComImage_convertToRgba>, from422(REF422_VU)},
        // 4:4:4 planes walked back to back.
        {"yuv444PlanarToRgb888", 36, 2, 9, 5, none, refWhole<ComImage_yuv444PlanarToRgb888>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             // The planes are walked as flat width*height arrays without strides, and the
             // destination as three bytes per pixel back to back.
             for (int i = 0; i < s->width * s->height; ++i) {
                 RefRgb c = refQ15Inv(s->plane0[i], s->plane1[i], s->plane2[i]);
                 // Writes R, G, B at raw offsets, as the setAt helper allows.
                 o.setAt(3 * i, c.r), o.setAt(3 * i + 1, c.g), o.setAt(3 * i + 2, c.b);
             }
         }},
    };
    runConvRefCases(*this, cases);
}

TEST_F(ConvRefFixture, RepackingDepthAndMosaicAgainstReference) {
    // Empty rectangle: whole-image call.
    const std::vector<int32_t> none;
    // Uses the rectangle the runner passes: the whole image for whole-image cases, or the given
    // rectangle, which is not aligned here and must come back unchanged.
    auto rgbToRgba = [](RefOut& o, const ComImage* s, int32_t* r) {
        for (int y = r[1]; y < r[3]; ++y)
            for (int x = r[0]; x < r[2]; ++x) o.rgb(x, y, refRgbOf(s, x, y));
    };
    std::vector<ConvRefCase> cases = {
        {"rgb565ToRgba", 1, 10, 9, 4, none, refWhole<ComImage_rgb565ToRgba>, rgbToRgba},
        {"rgb888ToRgba", 2, 13, 9, 4, none, refWhole<ComImage_rgb888ToRgba>, rgbToRgba},
        {"convertToRgba", 1, 9, 7, 3, none, refWhole<ComImage_convertToRgba>, rgbToRgba},
        {"convertToRgbaRect", 2, 5, 9, 6, {2, 1, 7, 4}, ComImage_convertToRgbaRect, rgbToRgba},
        {"rgb161616ToRgb888", 65, 2, 7, 3, none, refWhole<ComImage_rgb161616ToRgb888>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             // Each 16-bit channel keeps its high byte: 0x12AB becomes 0x12. The row holds 3*width
             // samples.
             for (int y = 0; y < s->height; ++y)
                 for (int i = 0; i < 3 * s->width; ++i) o.set(0, i, y, refWord(s, 0, i, y) / 256);
         }},
        {"rgb888ToRgb161616", 2, 65, 7, 3, none, refWhole<ComImage_rgb888ToRgb161616>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             // Widens each byte into the high byte with a zero low byte, for example 0xAB becoming
             // 0xAB00.
             for (int y = 0; y < s->height; ++y)
                 for (int i = 0; i < 3 * s->width; ++i) o.setWord(0, i, y, refByte(s, 0, i, y) * 256);
         }},
        {"convertToRgb161616", 2, 65, 5, 4, none, refWhole<ComImage_convertToRgb161616>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             for (int y = 0; y < s->height; ++y)
                 for (int i = 0; i < 3 * s->width; ++i) o.setWord(0, i, y, refByte(s, 0, i, y) * 256);
         }},
        {"convertToUint8", 64, 60, 9, 5, none, refWhole<ComImage_convertToUint8>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             // Grey 16-bit to 8-bit keeps the high byte of each sample.
             for (int y = 0; y < s->height; ++y)
                 for (int x = 0; x < s->width; ++x) o.set(0, x, y, refWord(s, 0, x, y) / 256);
         }},
        {"convertToUint16", 60, 64, 9, 5, none, refWhole<ComImage_convertToUint16>,
         [](RefOut& o, const ComImage* s, int32_t*) {
             // Grey 8-bit to 16-bit puts the byte in the high half.
             for (int y = 0; y < s->height; ++y)
                 for (int x = 0; x < s->width; ++x) o.setWord(0, x, y, refByte(s, 0, x, y) * 256);
         }},
    };
    // 8-bit 4:2:0 semi-planar into 10-bit samples (times 4), chroma samples kept in their order.
    // Even sizes: every row and chroma sample lies inside the image.
    auto to10 = [](RefOut& o, const ComImage* s, int32_t*) {
        // Each 8-bit luma sample becomes a little-endian 16-bit word times 4. For example, 200
        // becomes 800, stored as bytes 0x20 and 0x03.
        for (int y = 0; y < s->height; ++y)
            for (int x = 0; x < s->width; ++x) o.setWord(0, x, y, refByte(s, 0, x, y) * 4);
        // h/2 chroma rows, each holding `width` interleaved samples (width/2 pairs). Their order
        // is kept, so U-first and V-first sources share this reference.
        for (int cy = 0; cy < s->height / 2; ++cy)
            for (int i = 0; i < s->width; ++i) o.setWord(1, i, cy, refByte(s, 1, i, cy) * 4);
    };
    // 10x6: even sizes, so chroma covers exactly half the rows.
    cases.push_back({"convertToYuv10Semiplanar", 27, 37, 10, 6, none, refWhole<ComImage_convertToYuv10Semiplanar>, to10});
    // 8x4 with V-first order, handled by the same order-keeping reference.
    cases.push_back({"convertToYvu10Semiplanar", 29, 38, 8, 4, none, refWhole<ComImage_convertToYvu10Semiplanar>, to10});
    // Packing three samples a 32-bit word, the last word of a row partly filled.
    auto pack = [](bool from8) {
        // `from8` selects 8-bit samples scaled by 4, or 16-bit words masked to their low 10 bits.
        return [=](RefOut& o, const ComImage* s, int32_t*) {
            auto sample = [&](int p, int i, int row) { return from8 ? refByte(s, p, i, row) * 4 : refWord(s, p, i, row) & 0x3FF; };
            auto packRow = [&](int p, int row, int n) {
                // Three samples per 32-bit word, with sample k at bits 10k..10k+9. For n=10 the
                // words start at samples 0, 3, 6 and 9, and the last word holds one sample with
                // zeros above it.
                for (int i = 0; i < n; i += 3) {
                    uint32_t word = 0;
                    // Addition acts as OR, since each field is below 1024 and the fields do not
                    // overlap.
                    for (int k = 0; k < 3 && i + k < n; ++k) word += static_cast<uint32_t>(sample(p, i + k, row)) << (10 * k);
                    // The word is stored little-endian at byte 4*(i/3) of the row.
                    for (int b = 0; b < 4; ++b) o.set(p, 4 * (i / 3) + b, row, (word >> (8 * b)) & 0xFF);
                }
            };
            // Luma rows are packed by width.
            for (int y = 0; y < s->height; ++y) packRow(0, y, s->width);
            // Chroma rows use the same count because the interleaved plane has width samples per
            // row.
            for (int cy = 0; cy < s->height / 2; ++cy) packRow(1, cy, s->width);
        };
    };
    // 8-bit source, 10x4.
    cases.push_back({"convertToYuv10Packed", 27, 39, 10, 4, none, refWhole<ComImage_convertToYuv10Packed>, pack(true)});
    // 16-bit source, 8x6.
    cases.push_back({"convertToYuv10Packed", 37, 39, 8, 6, none, refWhole<ComImage_convertToYuv10Packed>, pack(false)});
    // Runs the table before the round-trip checks below, which use further images from the same
    // heap.
    runConvRefCases(*this, cases);

    // 10-bit samples must hold 10 bits for the packed round trip: 37 -> 39 -> 37 is the identity on them.
    ComImage* ten = randomImage(14, 6, 37);
    for (int y = 0; y < 6; ++y)
        for (int i = 0; i < 14; ++i) {
            // Masks the high byte to 2 bits so that each little-endian word is below 1024, which
            // the packing keeps intact.
            ten->plane0[y * ten->stride0 + 2 * i + 1] &= 3;
            // Only 3 chroma rows exist for 6 luma rows.
            if (y < 3) ten->plane1[y * ten->stride1 + 2 * i + 1] &= 3;
        }
    ComImage* packed = randomImage(14, 6, 39);
    ComImage* back = randomImage(14, 6, 37);
    // Packs first, then unpacks into a separate random image.
    ASSERT_EQ(ComImage_convertToYuv10Packed(packed, ten), 0u);
    // The unpacked result must equal the masked input.
    ASSERT_EQ(ComImage_convertToYuv10Semiplanar(back, packed), 0u);
    for (int y = 0; y < 6; ++y) {
        // Compares 28 bytes a row (14 two-byte samples), leaving the padding out.
        EXPECT_EQ(memcmp(back->plane0 + y * back->stride0, ten->plane0 + y * ten->stride0, 28), 0) << y;
        // Chroma rows exist only for y below 3.
        if (y < 3) {
            EXPECT_EQ(memcmp(back->plane1 + y * back->stride1, ten->plane1 + y * ten->stride1, 28), 0) << y;
        }
    }
    // 8 -> 16 -> 8 bits is the identity.
    ComImage* g8 = randomImage(13, 5, 60);
    // Random 16-bit buffer that the widening overwrites.
    ComImage* g16 = randomImage(13, 5, 64);
    // A third image receives the narrowed result, so it can be compared with the untouched
    // original.
    ComImage* g8b = randomImage(13, 5, 60);
    // b*256 then /256 returns b, so the round trip keeps every byte.
    ASSERT_EQ(ComImage_convertToUint16(g16, g8), 0u);
    ASSERT_EQ(ComImage_convertToUint8(g8b, g16), 0u);
    // Compares only the 13 image bytes of each row, not the padding.
    for (int y = 0; y < 5; ++y) EXPECT_EQ(memcmp(g8b->plane0 + y * g8b->stride0, g8->plane0 + y * g8->stride0, 13), 0);
}

// Mosaics: the destination is re-created at the even-rounded size and each site takes its own colour.
TEST_F(ConvRefFixture, MosaicsAgainstReference) {
    // One mosaic entry: source and destination codes, sample width, and how the source's channels
    // are read.
    struct Case {
        const char* name;
        int32_t src, dst;
        // When set, each site is a 16-bit word holding the 8-bit channel value unscaled.
        bool wide;
        bool bytes012;  // reads R, G, B at bytes 0, 1, 2 whatever the source format says
        uint32_t (*call)(ComImage*, const ComImage*);
    };
    // Each entry converts a 9x7 source, so the expected size is 8x6.
    const Case cases[] = {
        {"convertToBayer8", 2, 40, false, false, ComImage_convertToBayer8},
        {"convertToBayer8", 2, 43, false, false, ComImage_convertToBayer8},
        {"convertToBayerWide", 2, 57, true, false, ComImage_convertToBayerWide},
        {"convertToBayerWide", 2, 58, true, false, ComImage_convertToBayerWide},
        {"rgb24ToBayerWide", 3, 59, true, false, ComImage_rgb24ToBayerWide},
        {"rgb24ToBayerWide", 2, 56, true, false, ComImage_rgb24ToBayerWide},
        {"rgb888ToBayer8", 2, 41, false, true, ComImage_rgb888ToBayer8},
        {"rgb888ToBayer8", 3, 42, false, true, ComImage_rgb888ToBayer8},
    };
    // The destination starts as a random 3x3 image. The call must recreate it at the source's size
    // with odd dimensions rounded down, and in the destination's format.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.src) + "->" + std::to_string(c.dst));
        ComImage* s = randomImage(9, 7, c.src);
        ComImage* d = randomImage(3, 3, c.dst);
        ASSERT_EQ(c.call(d, s), 0u);
        ASSERT_EQ(d->width, 8);
        ASSERT_EQ(d->height, 6);
        ASSERT_EQ(d->format, c.dst);
        // The pattern index comes from the destination code by this same expression, and it
        // selects the cell name in refBayerSite.
        const int pattern = (c.dst - 40) % 4;
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                RefRgb p = refRgbOf(s, x, y);
                // For these entries the expected channels are bytes 0, 1 and 2 of the pixel,
                // regardless of the source's byte order.
                if (c.bytes012) p = {refByte(s, 0, 3 * x, y), refByte(s, 0, 3 * x + 1, y), refByte(s, 0, 3 * x + 2, y)};
                char site = refBayerSite(pattern, x, y);
                // Each site takes the channel its letter names, with no interpolation from
                // neighbours.
                int want = site == 'R' ? p.r : (site == 'G' ? p.g : p.b);
                // Only the 8x6 sites are compared; bytes past them are not checked here.
                int got = c.wide ? refWord(d, 0, x, y) : refByte(d, 0, x, y);
                ASSERT_EQ(got, want) << x << "," << y;
            }
    }
    // A Bayer source or a non-Bayer destination is refused.
    ComImage* bay = randomImage(4, 4, 40);
    ComImage* rgb = randomImage(4, 4, 2);
    // A destination of code 60, which the mosaic entries refuse.
    ComImage* out = randomImage(4, 4, 60);
    // 0x80000001 is the code these tests expect for a refused source or destination.
    EXPECT_EQ(ComImage_convertToBayer8(out, bay), 0x80000001u);
    EXPECT_EQ(ComImage_convertToBayer8(out, rgb), 0x80000001u);
    EXPECT_EQ(ComImage_rgb24ToBayerWide(out, rgb), 0x80000001u);
    EXPECT_EQ(ComImage_rgb888ToBayer8(out, rgb), 0x80000001u);
    ComImage* wideBay = randomImage(4, 4, 52);
    // A 16-bit Bayer source is refused too.
    EXPECT_EQ(ComImage_convertToBayerWide(out, wideBay), 0x80000001u);
}

// Every chroma pair (U, V) once, with varied luma, through the Q15 and the Q7 inverse; and large
// random images through the forward kernels, so that each rounding constant meets the values
// where it decides the result.
TEST_F(ConvRefFixture, EquationsOverEveryChromaPair) {
    // 256x256, so each (U, V) pair gets exactly one pixel.
    ComImage* yuv444 = randomImage(256, 256, COM_FMT_YUV444_PLANAR);
    for (int v = 0; v < 256; ++v)
        for (int u = 0; u < 256; ++u) {
            // Flat index without strides, matching how the planes are filled and read below.
            const int i = v * 256 + u;
            // Luma depends on u, v and the index, wrapping modulo 256, so that it varies across
            // chroma pairs.
            yuv444->plane0[i] = static_cast<uint8_t>(7 * u + 13 * v + (i >> 11));
            yuv444->plane1[i] = static_cast<uint8_t>(u);
            yuv444->plane2[i] = static_cast<uint8_t>(v);
        }
    ComImage* rgb = randomImage(256, 256, COM_FMT_RGB888);
    RefOut want444(rgb);
    // Expected RGB for every pixel through the Q15 inverse, three bytes per pixel back to back.
    for (int i = 0; i < 65536; ++i) {
        RefRgb c = refQ15Inv(yuv444->plane0[i], yuv444->plane1[i], yuv444->plane2[i]);
        want444.setAt(3 * i, c.r), want444.setAt(3 * i + 1, c.g), want444.setAt(3 * i + 2, c.b);
    }
    ASSERT_EQ(ComImage_yuv444PlanarToRgb888(rgb, yuv444), 0u);
    EXPECT_TRUE(sameBytes(want444, rgb));

    // 4:2:0 planar: chroma sample (u, v) at chroma position (u, v), luma varied inside each block.
    ComImage* yuv420 = randomImage(512, 512, COM_FMT_YUV420_PLANAR);
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) yuv420->plane0[y * yuv420->stride0 + x] = static_cast<uint8_t>(x * 3 + y * 5 + (x ^ y));
    for (int v = 0; v < 256; ++v)
        for (int u = 0; u < 256; ++u) {
            // Chroma rows here are written through their strides.
            yuv420->plane1[v * yuv420->stride1 + u] = static_cast<uint8_t>(u);
            yuv420->plane2[v * yuv420->stride2 + u] = static_cast<uint8_t>(v);
        }
    ComImage* rgb420 = randomImage(512, 512, COM_FMT_RGB888);
    RefOut want420(rgb420);
    // The reference gets its own rectangle copy, because refFrom420 aligns it in place.
    int32_t whole[4] = {0, 0, 512, 512};
    refFrom420(want420, yuv420, whole, REF_PLANAR);
    // A separate array for the kernel, which may write its aligned bounds back.
    int32_t rect[4] = {0, 0, 512, 512};
    ASSERT_EQ(ComImage_yuv420PlanarToRgb888Rect(rgb420, yuv420, rect), 0u);
    EXPECT_TRUE(sameBytes(want420, rgb420));

    // Forward: large random images through the Q8 (4:2:0), Q15 pair (4:2:2) and Q15 single (4:4:4) kernels.
    ComImage* src = randomImage(256, 256, COM_FMT_RGB888);
    ComImage* nv12 = randomImage(256, 256, COM_FMT_YUV420_SEMIPLANAR);
    RefOut wantNv12(nv12);
    int32_t r1[4] = {0, 0, 256, 256};
    // Whole-image Q8 reference with U first.
    refTo420Q8(wantNv12, src, r1, false, false);
    ASSERT_EQ(ComImage_rgb888ToYuv420Semiplanar(nv12, src), 0u);
    EXPECT_TRUE(sameBytes(wantNv12, nv12));
    // A four-byte source for the Q15 pair path.
    ComImage* srcA = randomImage(256, 256, COM_FMT_ARGB8888);
    ComImage* sp422 = randomImage(256, 256, COM_FMT_YVU422_SEMIPLANAR);
    RefOut wantSp(sp422);
    int32_t r2[4] = {0, 0, 256, 256};
    // Semi-planar with V first.
    refTo422(wantSp, srcA, r2, false, true);
    ASSERT_EQ(ComImage_rgbaToYvu422Semiplanar(sp422, srcA), 0u);
    EXPECT_TRUE(sameBytes(wantSp, sp422));
    ComImage* p444 = randomImage(256, 256, COM_FMT_YUV444_PLANAR);
    RefOut wantP(p444);
    // refPlanar444 indexes the destination without strides.
    refPlanar444(wantP, src);
    ASSERT_EQ(ComImage_rgb888ToYuv444Planar(p444, src), 0u);
    EXPECT_TRUE(sameBytes(wantP, p444));
}

// The entries' own rules: a destination outside the entry's family is refused, a source already in
// the destination's format leaves the destination untouched, a source without a kernel is unsupported.
TEST_F(ConvRefFixture, EntryRulesOverEveryEntry) {
    // For each entry: its destination format, a format it must refuse as a destination, and a
    // source format it has no kernel for.
    struct Case {
        const char* name;
        uint32_t (*call)(ComImage*, const ComImage*);
        int32_t dst, wrongDst, unsupportedSrc;
    };
    // Each row gives one entry its own destination, rejected destination and unsupported source
    // codes.
    const Case cases[] = {
        {"Rgba", ComImage_convertToRgba, 9, 2, 30},
        {"Yuv422Planar", ComImage_convertToYuv422Planar, 24, 25, 27},
        {"Yuv422Semiplanar", ComImage_convertToYuv422Semiplanar, 25, 24, 1},
        {"Yuv420Planar", ComImage_convertToYuv420Planar, 26, 27, 16},
        {"Yuv420Semiplanar", ComImage_convertToYuv420Semiplanar, 27, 29, 17},
        {"Yvu422Semiplanar", ComImage_convertToYvu422Semiplanar, 28, 25, 3},
        {"Yvu420Semiplanar", ComImage_convertToYvu420Semiplanar, 29, 27, 39},
        {"Yuv10Packed", ComImage_convertToYuv10Packed, 39, 37, 38},
        {"Yuv10Semiplanar", ComImage_convertToYuv10Semiplanar, 37, 38, 29},
        {"Yvu10Semiplanar", ComImage_convertToYvu10Semiplanar, 38, 37, 27},
        {"Uint8", ComImage_convertToUint8, 60, 64, 68},
        {"Uint16", ComImage_convertToUint16, 64, 60, 68},
        {"Rgb161616", ComImage_convertToRgb161616, 65, 2, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // d and `same` share a format, so converting between them is the no-op case.
        ComImage* d = randomImage(6, 4, c.dst);
        ComImage* same = randomImage(6, 4, c.dst);
        // Snapshot taken before every call below. Each of these calls must leave d's bytes
        // unchanged.
        RefOut untouched(d);
        // A source already in the destination's format returns 0 and copies nothing.
        EXPECT_EQ(c.call(d, same), 0u);
        EXPECT_TRUE(sameBytes(untouched, d));
        ComImage* other = randomImage(6, 4, c.unsupportedSrc);
        // 0x80000010 is the code these tests expect for a source with no kernel.
        EXPECT_EQ(c.call(d, other), 0x80000010u);
        EXPECT_TRUE(sameBytes(untouched, d));
        ComImage* wrong = randomImage(6, 4, c.wrongDst);
        // A destination outside the entry's family returns 0x80000001 even though the source is
        // valid.
        EXPECT_EQ(c.call(wrong, same), 0x80000001u);
        // A null destination is refused with the same code.
        EXPECT_EQ(c.call(nullptr, same), 0x80000001u);
        // A null source is refused with the same code.
        EXPECT_EQ(c.call(d, nullptr), 0x80000001u);
    }
    // The Bayer entries look at the source: a Bayer source of their own kind is refused, other
    // non-RGB888 sources are unsupported.
    ComImage* d8 = randomImage(4, 4, 40);
    ComImage* d16 = randomImage(4, 4, 56);
    // The same image on both sides: the source is of the entry's own Bayer kind, so the call is
    // refused.
    EXPECT_EQ(ComImage_convertToBayer8(d8, d8), 0x80000001u);
    EXPECT_EQ(ComImage_convertToBayerWide(d16, d16), 0x80000001u);
    ComImage* gray = randomImage(4, 4, 60);
    // A non-RGB888 source that is not Bayer is reported as unsupported instead.
    EXPECT_EQ(ComImage_convertToBayer8(d8, gray), 0x80000010u);
    EXPECT_EQ(ComImage_convertToBayerWide(d16, gray), 0x80000010u);
}

// Grey RGB gives Y equal to the grey level and neutral chroma through every RGB and RGBA kernel.
TEST_F(ConvRefFixture, GreyConvertsToNeutralChroma) {
    // Source and destination codes and the entry under test.
    struct Case {
        int32_t src, dst;
        uint32_t (*call)(ComImage*, const ComImage*);
    };
    const Case cases[] = {{2, 24, ComImage_convertToYuv422Planar},    {2, 25, ComImage_convertToYuv422Semiplanar},
                          {2, 26, ComImage_convertToYuv420Planar},    {2, 27, ComImage_convertToYuv420Semiplanar},
                          {2, 28, ComImage_convertToYvu422Semiplanar}, {2, 29, ComImage_convertToYvu420Semiplanar},
                          {9, 24, ComImage_convertToYuv422Planar},    {15, 27, ComImage_convertToYuv420Semiplanar},
                          {4, 29, ComImage_convertToYvu420Semiplanar}, {2, 36, ComImage_rgb888ToYuv444Planar}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.src) + "->" + std::to_string(c.dst));
        const int w = 7, h = 5;
        ComImage* s = randomImage(w, h, c.src);
        // Three bytes per pixel for source code 2 and four for the others. Every byte, alpha
        // included, gets the grey level.
        const int bpp = c.src == 2 ? 3 : 4;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // One random grey level per pixel, so luma varies across the image.
                uint8_t g = static_cast<uint8_t>(rng());
                for (int k = 0; k < bpp; ++k) s->plane0[y * s->stride0 + bpp * x + k] = g;
            }
        ComImage* d = randomImage(w, h, c.dst);
        ASSERT_EQ(c.call(d, s), 0u);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) ASSERT_EQ(d->plane0[y * d->stride0 + x], s->plane0[y * s->stride0 + bpp * x]);
        // Chroma rows and bytes actually written: half width (rounded up) per row for 4:2:x, full for 4:4:4.
        const bool is420 = c.dst == 26 || c.dst == 27 || c.dst == 29;
        // For h=5 this gives 3 chroma rows for 4:2:0, and 5 otherwise.
        const int cRows = is420 ? (h + 1) / 2 : h;
        // For w=7 this gives 4 chroma bytes a row for 4:2:x, and 7 for 4:4:4.
        const int cBytes = c.dst == 36 ? w : (w + 1) / 2;
        // Chroma must be 128 because its coefficients sum to zero, so grey gives 0 before the
        // offset.
        for (int p = 1; p <= 2; ++p) {
            // A null plane pointer means the layout does not have that plane.
            if (!refPlane(d, p)) continue;
            // A plane 1 without a plane 2 is interleaved, so it holds both U and V: twice as many
            // bytes a row.
            const int n = (p == 1 && refPlane(d, 2) == nullptr) ? 2 * cBytes : cBytes;  // interleaved plane
            for (int y = 0; y < cRows; ++y)
                for (int i = 0; i < n; ++i) ASSERT_EQ(refByte(d, p, i, y), 128) << "plane " << p << " " << i << "," << y;
        }
    }
}

}  // namespace
