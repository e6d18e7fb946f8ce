// Format-to-format conversion kernels (RGB repacking, RGB/RGBA to YUV, YUV to RGB/RGBA, bit depth
// and packing, Bayer mosaic and demosaic) and the convert-into-format entries.
//
// Every kernel checks that the images it reads and writes are laid out with non-null planes large
// enough for the pixels it touches; an image that is too small gives 0x80000001.
#include "motion/common/ComImageConvert.h"

#include <string.h>

#include "motion/common/ComImageInternal.h"

namespace {

// Clamps an equation result into the byte range 0..255. The YUV-to-RGB equations add signed chroma
// terms to luma, so a channel can fall below 0 or rise above 255 before this.
inline int clamp255(int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); }
// Caps only the top end. A chroma term capped at 127 becomes at most 255 once the +128 offset is
// added, so the byte store cannot wrap past 255.
inline int min127(int v) { return v > 127 ? 127 : v; }

// Returns the address of byte xBytes in row y of plane p, using that plane's own stride. Any p
// other than 0 or 1 selects plane 2. xBytes is already in bytes, so callers multiply the pixel
// column by the sample size themselves: 3 for RGB888, 2 for RGB565, 4 for RGBA.
inline uint8_t* at(const ComImage* im, int p, int64_t xBytes, int64_t y) {
    uint8_t* base = p == 0 ? im->plane0 : (p == 1 ? im->plane1 : im->plane2);
    int64_t st = p == 0 ? im->stride0 : (p == 1 ? im->stride1 : im->stride2);
    return base + y * st + xBytes;
}

// The image is laid out for at least w x h pixels of its format, with every plane present.
bool holds(const ComImage* im, int32_t w, int32_t h) {
    if (!im) return false;
    // A zero or negative extent touches no pixel, so it counts as held even when the image has no
    // planes.
    if (w <= 0 || h <= 0) return true;
    if (im->width < w || im->height < h) return false;
    int32_t np = ComImage_planeCount(im->format);
    if (im->format == 0) return false;
    for (int p = 0; p < np; ++p) {
        int64_t rowBytes, rows;
        // The byte width and row count of each plane come from the format for w x h pixels. Chroma
        // planes of subsampled formats are therefore checked at their reduced size rather than the
        // full one.
        ComImage_planeExtent(im->format, p, w, h, &rowBytes, &rows);
        if (!ComImage_planeHolds(im, p, rowBytes, rows)) return false;
    }
    return true;
}

// Room of plane 0 for rows written back to back.
bool holdsBytes(const ComImage* im, int64_t bytes) {
    if (bytes <= 0) return true;
    if (!im || !im->plane0 || im->stride0 < 1 || im->height < 1) return false;
    // Capacity is stride0 times height. For example, stride 1280 and height 720 give 921600 bytes,
    // which fits 720 packed 4:2:2 rows of 640 pixels (320 groups of 4 bytes each).
    return static_cast<int64_t>(im->stride0) * im->height >= bytes;
}

// The rectangle is {left, top, right, bottom}, with right and bottom exclusive, since the kernels
// loop x < r[2] and y < r[3]. An empty rectangle passes. The second image is optional and is
// checked only for the right and bottom edges.
bool rectInside(const int32_t* r, const ComImage* a, const ComImage* b) {
    if (!r) return false;
    if (r[0] < 0 || r[1] < 0 || r[2] < r[0] || r[3] < r[1]) return false;
    if (r[2] > a->width || r[3] > a->height) return false;
    if (b && (r[2] > b->width || r[3] > b->height)) return false;
    return true;
}

// ---------------- colour equations ----------------
struct UV {
    int u, v;
};
// Computes luma in Q15. The weights sum to 32768, so white (255, 255, 255) gives exactly 255; the
// cap only guards the sum.
inline int yQ15(int r, int g, int b) {
    int v = (9798 * r + 19235 * g + 3735 * b) >> 15;
    return v > 255 ? 255 : v;
}
// Computes chroma for a horizontal pixel pair. The arguments are sums of two pixels, so shifting
// by 16 instead of 15 also halves them. Each row of weights sums to zero, so any grey pair gives u
// = v = 128.
inline UV pairQ15(int sr, int sg, int sb) {
    UV c;
    c.u = min127((-5538 * sr - 10846 * sg + 16384 * sb) >> 16) + 128;
    c.v = min127((16384 * sr - 13730 * sg - 2654 * sb) >> 16) + 128;
    return c;
}
// Applies the same equations to a single pixel, hence the 15-bit shift. Used for a lone last
// column and for every 4:4:4 pixel.
inline UV oneQ15(int r, int g, int b) {
    UV c;
    c.u = min127((-5538 * r - 10846 * g + 16384 * b) >> 15) + 128;
    c.v = min127((16384 * r - 13730 * g - 2654 * b) >> 15) + 128;
    return c;
}
inline int yQ8(int r, int g, int b) { return (77 * r + 150 * g + 29 * b + 128) >> 8; }
// Takes channel means that the caller has already averaged over 1, 2 or 4 pixels. The weights
// again sum to zero, so grey gives 128, and +128 rounds before the shift.
inline UV meanQ8(int rm, int gm, int bm) {
    UV c;
    c.u = min127((-43 * rm - 85 * gm + 128 * bm + 128) >> 8) + 128;
    c.v = min127((128 * rm - 107 * gm - 21 * bm + 128) >> 8) + 128;
    return c;
}
struct RGB {
    int r, g, b;
};
// Converts YUV to RGB with 7 fractional bits, each term rounded by +64. For example, Y 100 and V
// 228 give v = 100 and R = 100 + ((17900 + 64) >> 7) = 240.
inline RGB q7(int y, int U, int V) {
    int u = U - 128, v = V - 128;
    RGB o;
    o.r = clamp255(y + ((179 * v + 64) >> 7));
    o.g = clamp255(y + ((-44 * u - 91 * v + 64) >> 7));
    o.b = clamp255(y + ((227 * u + 64) >> 7));
    return o;
}
// Performs the same conversion with 15 fractional bits and no rounding term. For example, Y 100
// and V 228 give R = 100 + (4594100 >> 15) = 240. The 4:2:2 and 4:4:4 readers use this version.
inline RGB q15(int y, int U, int V) {
    int u = U - 128, v = V - 128;
    RGB o;
    o.r = clamp255(y + ((45941 * v) >> 15));
    o.g = clamp255(y - ((23396 * v + 11272 * u) >> 15));
    o.b = clamp255(y + ((58065 * u) >> 15));
    return o;
}

// ---------------- pixel sources ----------------
enum SrcKind { S_RGB3, S_RGB565, S_RGBA };
// Reads one pixel from plane 0 as R, G, B. kind sets the pixel size: 3 bytes, a 2-byte RGB565
// word, or 4 bytes. For the 3- and 4-byte kinds, rp, gp and bp are the byte offsets of the
// channels within the pixel.
struct RgbSrc {
    const ComImage* im;
    int kind;
    int rp, gp, bp;
    RGB get(int64_t x, int64_t y) const {
        RGB o;
        if (kind == S_RGB565) {
            const uint8_t* p = at(im, 0, 2 * x, y);
            // RGB565 words are little-endian. Each field is scaled by 8 or 4, so full-scale 31
            // reads as 248 and full-scale 63 as 252.
            uint32_t w = p[0] | (p[1] << 8);
            o.r = static_cast<int>((w >> 11) & 31) * 8;
            o.g = static_cast<int>((w >> 5) & 63) * 4;
            o.b = static_cast<int>(w & 31) * 8;
            return o;
        }
        // Only the 3- and 4-byte kinds reach this point, and they step by their pixel size.
        const uint8_t* p = at(im, 0, (kind == S_RGBA ? 4 : 3) * x, y);
        o.r = p[rp];
        o.g = p[gp];
        o.b = p[bp];
        return o;
    }
};
// Uses the fixed byte order R, G, B at bytes 0, 1, 2, whatever the image's format field says.
RgbSrc rgb888Src(const ComImage* im) { return RgbSrc{im, S_RGB3, 0, 1, 2}; }
// Packed kernels take the byte positions from the source format.
RgbSrc rgb3ByFormat(const ComImage* im) {
    if (im->format == COM_FMT_RGB888) return RgbSrc{im, S_RGB3, 0, 1, 2};
    if (im->format == COM_FMT_BGR888) return RgbSrc{im, S_RGB3, 2, 1, 0};
    // Any format other than these two yields offsets 0, 0, 0, so all three channels read byte 0 of
    // the pixel.
    return RgbSrc{im, S_RGB3, 0, 0, 0};
}
RgbSrc rgbaSrc(const ComImage* im) {
    // The defaults put B, G, R, A at bytes 0..3. Only formats 5 to 15 ask ComImage_getRgbaOrder
    // for their own order.
    int32_t b = 0, g = 1, r = 2, a = 3;
    if (im->format >= 5 && im->format <= 15) ComImage_getRgbaOrder(&b, &g, &r, &a, im->format);
    return RgbSrc{im, S_RGBA, r, g, b};
}

// ---------------- YUV destinations (planar / semi-planar) ----------------
struct YuvDst {
    const ComImage* im;
    // When planar is true, U and V go to planes 1 and 2; otherwise they go to interleaved pairs in
    // plane 1.
    bool planar;
    // In the interleaved layout, this places V before U in each pair.
    bool vFirst;
    // Halves the chroma row index, because 4:2:0 keeps one chroma row for every two luma rows.
    bool is420;
    // Luma is one byte per sample, so the pixel column is also the byte offset.
    void setY(int64_t x, int64_t y, int v) const { *at(im, 0, x, y) = static_cast<uint8_t>(v); }
    void setC(int64_t x, int64_t y, UV c) const {  // x: column of the pixel pair, y: pixel row
        int64_t cy = is420 ? y / 2 : y;
        // In the planar layout, each pixel pair has one U byte and one V byte, at column x / 2 of
        // planes 1 and 2.
        if (planar) {
            *at(im, 1, x / 2, cy) = static_cast<uint8_t>(c.u);
            *at(im, 2, x / 2, cy) = static_cast<uint8_t>(c.v);
        } else {
            // In the interleaved layout, the two bytes for pixels x and x+1 start at the even byte
            // x & ~1; for example, x 5 writes bytes 4 and 5.
            uint8_t* p = at(im, 1, x & ~static_cast<int64_t>(1), cy);
            p[0] = static_cast<uint8_t>(vFirst ? c.v : c.u);
            p[1] = static_cast<uint8_t>(vFirst ? c.u : c.v);
        }
    }
};

// ---------------- RGB to planar/semi-planar 4:2:2 (Q15) ----------------
uint32_t to422Rect(ComImage* dst, const RgbSrc& s, int32_t* rect, bool planar, bool vFirst, int32_t wantFormat) {
    // Converts a rectangle of an RGB source to 4:2:2, with each pixel pair sharing one chroma
    // sample. rect is aligned in place, so the caller sees the rectangle that was actually
    // converted.
    if (!dst || !s.im || !rect) return COM_E_INVALID_ARG;
    if (dst->format != wantFormat) return COM_E_INVALID_ARG;
    // Forces left to be even so each pair starts on a chroma sample; for example, left 3 becomes
    // 2.
    rect[0] &= ~1;
    // Evens right only when it is not the full width, so an odd-width image keeps its last column.
    // On a width-8 image, {3, 0, 7, h} becomes {2, 0, 6, h}. On a width-7 image, right stays 7 and
    // column 6 is handled alone.
    if (rect[2] != dst->width) rect[2] &= ~1;
    // These checks run after the alignment, so they judge the rectangle that will be converted.
    if (!rectInside(rect, s.im, dst) || !holds(s.im, rect[2], rect[3]) || !holds(dst, rect[2], rect[3]))
        return COM_E_INVALID_ARG;
    YuvDst d{dst, planar, vFirst, false};
    for (int64_t y = rect[1]; y < rect[3]; ++y) {
        int64_t x = rect[0];
        // Walks the row in pairs; each pair's chroma is computed from the sums of both pixels.
        for (; x + 1 < rect[2]; x += 2) {
            RGB a = s.get(x, y), b = s.get(x + 1, y);
            d.setY(x, y, yQ15(a.r, a.g, a.b));
            d.setY(x + 1, y, yQ15(b.r, b.g, b.b));
            d.setC(x, y, pairQ15(a.r + b.r, a.g + b.g, a.b + b.b));
        }
        // A lone last column, which can occur only at an odd full width, takes its chroma from
        // itself alone.
        if (x < rect[2]) {
            RGB a = s.get(x, y);
            d.setY(x, y, yQ15(a.r, a.g, a.b));
            d.setC(x, y, oneQ15(a.r, a.g, a.b));
        }
    }
    return COM_OK;
}

// ---------------- RGB888 to planar/semi-planar 4:2:0 (Q8) ----------------
uint32_t to420Rect(ComImage* dst, const RgbSrc& s, int32_t* rect, bool planar, bool vFirst, int32_t wantFormat) {
    // Converts a rectangle to 4:2:0. Each 2 x 2 block gets four luma samples and one chroma sample
    // computed from the rounded channel means. Like to422Rect, it aligns rect in place.
    if (!dst || !s.im || !rect) return COM_E_INVALID_ARG;
    if (dst->format != wantFormat) return COM_E_INVALID_ARG;
    rect[0] &= ~1;
    // Aligns top and bottom like the columns, so an odd bottom survives only when it is the
    // image's full height.
    rect[1] &= ~1;
    if (rect[2] != dst->width) rect[2] &= ~1;
    if (rect[3] != dst->height) rect[3] &= ~1;
    if (!rectInside(rect, s.im, dst) || !holds(s.im, rect[2], rect[3]) || !holds(dst, rect[2], rect[3]))
        return COM_E_INVALID_ARG;
    YuvDst d{dst, planar, vFirst, true};
    int64_t y = rect[1];
    // Handles complete 2 x 2 blocks, with x and y advancing in steps of two.
    for (; y + 1 < rect[3]; y += 2) {
        int64_t x = rect[0];
        for (; x + 1 < rect[2]; x += 2) {
            RGB p[4] = {s.get(x, y), s.get(x + 1, y), s.get(x, y + 1), s.get(x + 1, y + 1)};
            for (int k = 0; k < 4; ++k) d.setY(x + (k & 1), y + (k >> 1), yQ8(p[k].r, p[k].g, p[k].b));
            // The means round with +2 before dividing by 4; for example, R values 10, 11, 11, 11
            // give (43 + 2) >> 2 = 11.
            d.setC(x, y, meanQ8((p[0].r + p[1].r + p[2].r + p[3].r + 2) >> 2, (p[0].g + p[1].g + p[2].g + p[3].g + 2) >> 2,
                                (p[0].b + p[1].b + p[2].b + p[3].b + 2) >> 2));
        }
        // An odd last column forms a 1 x 2 block, averaged over its two rows with +1 rounding.
        if (x < rect[2]) {
            RGB a = s.get(x, y), b = s.get(x, y + 1);
            d.setY(x, y, yQ8(a.r, a.g, a.b));
            d.setY(x, y + 1, yQ8(b.r, b.g, b.b));
            d.setC(x, y, meanQ8((a.r + b.r + 1) >> 1, (a.g + b.g + 1) >> 1, (a.b + b.b + 1) >> 1));
        }
    }
    // An odd last row, which can occur only at an odd full height, forms 2 x 1 blocks from that
    // row alone, with a single pixel in the corner.
    if (y < rect[3]) {
        int64_t x = rect[0];
        for (; x + 1 < rect[2]; x += 2) {
            RGB a = s.get(x, y), b = s.get(x + 1, y);
            d.setY(x, y, yQ8(a.r, a.g, a.b));
            d.setY(x + 1, y, yQ8(b.r, b.g, b.b));
            d.setC(x, y, meanQ8((a.r + b.r + 1) >> 1, (a.g + b.g + 1) >> 1, (a.b + b.b + 1) >> 1));
        }
        if (x < rect[2]) {
            RGB a = s.get(x, y);
            d.setY(x, y, yQ8(a.r, a.g, a.b));
            d.setC(x, y, meanQ8(a.r, a.g, a.b));
        }
    }
    return COM_OK;
}

// ---------------- RGBA to planar/semi-planar 4:2:2 and 4:2:0 (Q15, whole image) ----------------
uint32_t rgbaToPairs(ComImage* dst, const ComImage* src, bool planar, bool vFirst, bool is420) {
    // Converts a whole RGBA image, sized by the source, into 4:2:2 or 4:2:0 using the given
    // layout. dst's format field is not compared here; only its room for w x h pixels is checked.
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t w = src->width, h = src->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    RgbSrc s = rgbaSrc(src);
    YuvDst d{dst, planar, vFirst, is420};
    for (int64_t y = 0; y < h; ++y) {
        // In 4:2:0, chroma is written only on even rows and comes from that row's pair alone. The
        // odd row below contributes luma only.
        bool chroma = !is420 || (y & 1) == 0;
        int64_t x = 0;
        for (; x + 1 < w; x += 2) {
            RGB a = s.get(x, y), b = s.get(x + 1, y);
            d.setY(x, y, yQ15(a.r, a.g, a.b));
            d.setY(x + 1, y, yQ15(b.r, b.g, b.b));
            if (chroma) d.setC(x, y, pairQ15(a.r + b.r, a.g + b.g, a.b + b.b));
        }
        if (x < w) {
            RGB a = s.get(x, y);
            d.setY(x, y, yQ15(a.r, a.g, a.b));
            if (chroma) d.setC(x, y, oneQ15(a.r, a.g, a.b));
        }
    }
    return COM_OK;
}

// ---------------- packed 4:2:2 writers (rows back to back) ----------------
uint32_t toPacked422(ComImage* dst, const RgbSrc& s, int32_t l, int32_t t, int32_t r, int32_t b, bool copyLastGroup) {
    // Writes packed 4:2:2 for the span [l, r) x [t, b) into plane 0, with rows back to back and
    // stride0 ignored. Each pixel pair becomes a 4-byte group whose byte positions come from the
    // destination format.
    int32_t y0, y1, u, v;
    if (ComImage_getYuv422Order(&y0, &y1, &u, &v, dst->format)) return COM_E_UNSUPPORTED;
    // Counts one group per started pair, plus an optional copied group. For example, l 0 and r 5
    // give 3 groups, which is 12 bytes per row.
    int64_t groups = (static_cast<int64_t>(r) - l + 1) / 2 + (copyLastGroup ? 1 : 0);
    int64_t rowBytes = 4 * groups;
    // Because rows are written without gaps, only the total byte count is checked against stride0
    // * height.
    if (!holdsBytes(dst, rowBytes * (b - t))) return COM_E_INVALID_ARG;
    uint8_t* out = dst->plane0;
    for (int64_t y = t; y < b; ++y) {
        // Records the row start so that a row which wrote no group can be recognised below.
        uint8_t* row = out;
        for (int64_t x = l; x < r; x += 2) {
            RGB p = s.get(x, y);
            int ya = yQ15(p.r, p.g, p.b), yb;
            UV c;
            if (x + 1 < r) {
                RGB q = s.get(x + 1, y);
                yb = yQ15(q.r, q.g, q.b);
                c = pairQ15(p.r + q.r, p.g + q.g, p.b + q.b);
            } else {  // an odd span: the last pixel alone
                // The lone pixel's luma fills both luma slots of its group.
                yb = ya;
                c = oneQ15(p.r, p.g, p.b);
            }
            out[y0] = static_cast<uint8_t>(ya);
            out[y1] = static_cast<uint8_t>(yb);
            out[u] = static_cast<uint8_t>(c.u);
            out[v] = static_cast<uint8_t>(c.v);
            out += 4;
        }
        // Appends a duplicate of the row's last group, or zeros when the row wrote none. The
        // whole-image RGB565 entry passes r = width & ~1 for an odd width: at width 5 it writes
        // groups for pixels 0-1 and 2-3, then repeats the second group.
        if (copyLastGroup) {
            if (out > row) memcpy(out, out - 4, 4);
            else memset(out, 0, 4);
            out += 4;
        }
    }
    return COM_OK;
}

// Writes packed 4:4:4: three bytes per pixel at positions from the destination format, with rows
// back to back in plane 0. The source is checked for w x h pixels; the destination is checked only
// for 3 * w * h bytes.
uint32_t toPacked444(ComImage* dst, const RgbSrc& s, int32_t w, int32_t h) {
    int32_t yp, up, vp;
    if (ComImage_getYuv444Order(&yp, &up, &vp, dst->format)) return COM_E_UNSUPPORTED;
    if (!holds(s.im, w, h) || !holdsBytes(dst, 3ll * w * h)) return COM_E_INVALID_ARG;
    uint8_t* out = dst->plane0;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            RGB p = s.get(x, y);
            UV c = oneQ15(p.r, p.g, p.b);
            out[yp] = static_cast<uint8_t>(yQ15(p.r, p.g, p.b));
            out[up] = static_cast<uint8_t>(c.u);
            out[vp] = static_cast<uint8_t>(c.v);
            out += 3;
        }
    return COM_OK;
}

// Three planes walked without their strides (rows taken back to back).
uint32_t toPlanar444Tight(ComImage* dst, const ComImage* src, int bpp, bool rgba) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t w = src->width, h = src->height;
    // An empty source succeeds before any plane is checked.
    if (w < 1 || h < 1) return COM_OK;
    // Destination strides and height are only compared with w and h. Pixel i lands at index i of
    // each plane, so any stride padding is written over rather than skipped.
    if (!src->plane0 || !holdsBytes(src, static_cast<int64_t>(bpp) * w * h) || !dst->plane0 || !dst->plane1 ||
        !dst->plane2 || dst->stride0 < w || dst->stride1 < w || dst->stride2 < w || dst->height < h)
        return COM_E_INVALID_ARG;
    // RGB sources use bytes 0, 1, 2; RGBA sources take their channel order from the format.
    RgbSrc s = rgba ? rgbaSrc(src) : RgbSrc{src, S_RGB3, 0, 1, 2};
    const uint8_t* in = src->plane0;
    int64_t n = static_cast<int64_t>(w) * h;
    // Source pixels are also read back to back, bpp bytes apart, starting at plane 0.
    for (int64_t i = 0; i < n; ++i, in += bpp) {
        int r = in[s.rp], g = in[s.gp], b = in[s.bp];
        UV c = oneQ15(r, g, b);
        dst->plane0[i] = static_cast<uint8_t>(yQ15(r, g, b));
        dst->plane1[i] = static_cast<uint8_t>(c.u);
        dst->plane2[i] = static_cast<uint8_t>(c.v);
    }
    return COM_OK;
}

// ---------------- RGB/RGBA destination writer ----------------
struct RgbDst {
    ComImage* im;
    // When false, pixels are 3 bytes with R, G, B at bytes 0, 1, 2. When true, pixels are 4 bytes
    // using the offsets in b, g, r and a.
    bool rgba;
    // Byte offsets for the 4-byte layout, filled in by makeRgbDst.
    int32_t b, g, r, a;
    void put(int64_t x, int64_t y, RGB c) const {
        if (!rgba) {
            uint8_t* p = at(im, 0, 3 * x, y);
            p[0] = static_cast<uint8_t>(c.r);
            p[1] = static_cast<uint8_t>(c.g);
            p[2] = static_cast<uint8_t>(c.b);
        } else {
            uint8_t* p = at(im, 0, 4 * x, y);
            p[r] = static_cast<uint8_t>(c.r);
            p[g] = static_cast<uint8_t>(c.g);
            p[b] = static_cast<uint8_t>(c.b);
            // Alpha is always written as 255, fully opaque.
            p[a] = 255;
        }
    }
};
// Prepares d for dst. For RGBA it fails when the destination format has no channel order known to
// ComImage_getRgbaOrder, and callers report that failure as COM_E_UNSUPPORTED.
bool makeRgbDst(ComImage* dst, bool rgba, RgbDst* d) {
    d->im = dst;
    d->rgba = rgba;
    // Sets default offsets B, G, R, A at 0..3; for RGBA these are replaced by the format's own
    // order.
    d->b = 0, d->g = 1, d->r = 2, d->a = 3;
    if (!rgba) return true;
    return ComImage_getRgbaOrder(&d->b, &d->g, &d->r, &d->a, dst->format) == COM_OK;
}

// ---------------- YUV 4:2:0 sources to RGB (Q7) ----------------
enum Chroma420 { C_PLANAR, C_UV, C_VU };
// Fetches the U and V covering pixel (x, y) in a 4:2:0 source. The planar layout reads column x /
// 2 and row y / 2 of planes 1 and 2; the interleaved layouts read the pair at byte 2 * (x / 2) in
// UV or VU order.
inline void chroma420(const ComImage* s, int mode, int64_t x, int64_t y, int* U, int* V) {
    if (mode == C_PLANAR) {
        *U = *at(s, 1, x / 2, y / 2);
        *V = *at(s, 2, x / 2, y / 2);
    } else {
        const uint8_t* p = at(s, 1, 2 * (x / 2), y / 2);
        *U = mode == C_UV ? p[0] : p[1];
        *V = mode == C_UV ? p[1] : p[0];
    }
}

// Converts a rectangle of 4:2:0 YUV to RGB or RGBA with the Q7 equations. rect is aligned in place
// as in to420Rect and checked against both images.
uint32_t yuv420ToRgbRect(ComImage* dst, const ComImage* src, int32_t* rect, int mode, bool rgba, int32_t srcFormat) {
    if (!dst || !src || !rect) return COM_E_INVALID_ARG;
    if (src->format != srcFormat) return COM_E_INVALID_ARG;
    RgbDst d;
    // This check runs before rect is touched, so an unknown RGBA order leaves the caller's
    // rectangle unchanged.
    if (!makeRgbDst(dst, rgba, &d)) return COM_E_UNSUPPORTED;
    rect[0] &= ~1;
    rect[1] &= ~1;
    if (rect[2] != dst->width) rect[2] &= ~1;
    if (rect[3] != dst->height) rect[3] &= ~1;
    if (!rectInside(rect, src, dst) || !holds(src, rect[2], rect[3]) || !holds(dst, rect[2], rect[3]))
        return COM_E_INVALID_ARG;
    // top is even, so stepping by two up to the evened bottom covers whole row pairs. A bottom
    // left odd (the full height) leaves one row for the tail below.
    int64_t yEnd = rect[3] & ~1;
    int64_t y = rect[1];
    for (; y < yEnd; y += 2)
        for (int64_t x = rect[0]; x < rect[2]; ++x) {
            int U, V;
            chroma420(src, mode, x, y, &U, &V);
            d.put(x, y, q7(*at(src, 0, x, y), U, V));
            d.put(x, y + 1, q7(*at(src, 0, x, y + 1), U, V));
        }
    // The odd last row reads chroma row y / 2 on its own.
    if (y < rect[3])
        for (int64_t x = rect[0]; x < rect[2]; ++x) {
            int U, V;
            chroma420(src, mode, x, y, &U, &V);
            d.put(x, y, q7(*at(src, 0, x, y), U, V));
        }
    return COM_OK;
}

// Builds a rectangle covering the source; the Rect function then also requires dst to be at least
// that large.
uint32_t yuv420ToRgbWhole(ComImage* dst, const ComImage* src, int mode, bool rgba, int32_t srcFormat) {
    if (!src) return COM_E_INVALID_ARG;
    int32_t rect[4] = {0, 0, src->width, src->height};
    return yuv420ToRgbRect(dst, src, rect, mode, rgba, srcFormat);
}

// ---------------- YUV 4:2:2 sources to RGB (Q15); every column, an odd last one included ----------------
enum Chroma422 { K_PACKED, K_PLANAR, K_UV, K_VU };
// Converts a whole 4:2:2 image to RGB or RGBA with the Q15 equations. Depending on mode, it reads
// packed groups, planar U and V, or interleaved UV or VU pairs.
uint32_t yuv422ToRgb(ComImage* dst, const ComImage* src, int mode, bool rgba) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t y0p = 0, y1p = 0, up = 0, vp = 0;
    // Only packed sources need byte positions from the format; the other modes read fixed planes.
    if (mode == K_PACKED && ComImage_getYuv422Order(&y0p, &y1p, &up, &vp, src->format)) return COM_E_UNSUPPORTED;
    RgbDst d;
    if (!makeRgbDst(dst, rgba, &d)) return COM_E_UNSUPPORTED;
    int32_t w = src->width, h = src->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            int Y, U, V;
            if (mode == K_PACKED) {
                // Pixels x and x+1 (x even) share the 4-byte group at byte 4 * (x / 2), and x & 1
                // selects the luma slot. For example, x 5 reads group 2 (bytes 8..11) at the
                // second slot.
                const uint8_t* g = at(src, 0, 4 * (x / 2), y);
                Y = g[(x & 1) ? y1p : y0p];
                U = g[up];
                V = g[vp];
            } else {
                Y = *at(src, 0, x, y);
                if (mode == K_PLANAR) {
                    // 4:2:2 keeps every chroma row, so the row index is y itself.
                    U = *at(src, 1, x / 2, y);
                    V = *at(src, 2, x / 2, y);
                } else {
                    // An odd last column still finds its pair at byte 2 * (x / 2), the same pair
                    // as the column before it.
                    const uint8_t* p = at(src, 1, 2 * (x / 2), y);
                    U = mode == K_UV ? p[0] : p[1];
                    V = mode == K_UV ? p[1] : p[0];
                }
            }
            d.put(x, y, q15(Y, U, V));
        }
    return COM_OK;
}

// ---------------- small shared helpers ----------------
inline uint16_t rd16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// Writes the low 16 bits little-endian; any higher bits of v are dropped.
inline void wr16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
// Assembles four bytes into a little-endian 32-bit value, with byte 0 lowest.
inline uint32_t rd32le(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// Stores the value little-endian, low byte first.
inline void wr32le(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Converts 10 bits to 8 with rounding (+2, then divide by 4); for example, 513 gives 128. The cap
// is needed because 1022 + 2 = 1024 would give 256, which wraps to 0 in a byte.
inline uint8_t tenTo8(uint32_t v) { return v >= 1022 ? 255 : static_cast<uint8_t>((v + 2) >> 2); }

// Colour of a mosaic site for a pattern (0 RGGB, 1 GRBG, 2 GBRG, 3 BGGR): 0 R, 1 G, 2 B.
inline int siteColour(int pattern, int64_t x, int64_t y) {
    // The table rows follow the pattern numbers listed above. Within a row, index (x & 1) + 2 * (y
    // & 1) walks the 2 x 2 tile left to right, then top to bottom.
    static const int8_t kSites[4][4] = {{0, 1, 1, 2}, {1, 0, 2, 1}, {1, 2, 0, 1}, {2, 1, 1, 0}};
    // Only the low two bits of pattern are used. For example, pattern 1 at x 1, y 0 gives index 1,
    // which is a red site.
    return kSites[pattern & 3][(x & 1) + 2 * (y & 1)];
}

}  // namespace

// ============================ RGB repacking ============================
uint32_t ComImage_rgb565ToRgb888(ComImage* dst, const ComImage* src) {
    // Expands RGB565 to 3-byte pixels over dst's width and height, which the source must also
    // cover. Output bytes are R, G, B in that order.
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t w = dst->width, h = dst->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const uint8_t* s = at(src, 0, 2 * x, y);
            uint32_t word = s[0] | (s[1] << 8);
            uint8_t* d = at(dst, 0, 3 * x, y);
            // Red is the top five bits of the high byte, kept in place, so 31 becomes 248.
            d[0] = static_cast<uint8_t>(s[1] & 0xF8);
            // Green is bits 5..10 moved into the top six bits of a byte; for example, word 0x07E0
            // gives 0xFC.
            d[1] = static_cast<uint8_t>((word >> 3) & 0xFC);
            // Blue is the low five bits shifted up; the & 0xFF drops the green bits pushed beyond
            // the byte.
            d[2] = static_cast<uint8_t>((s[0] << 3) & 0xFF);
        }
    return COM_OK;
}

// Performs the same expansion as rgb565ToRgb888, but writes through RgbDst using the destination's
// RGBA byte order and opaque alpha.
uint32_t ComImage_rgb565ToRgba(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    RgbDst d;
    if (!makeRgbDst(dst, true, &d)) return COM_E_UNSUPPORTED;
    int32_t w = dst->width, h = src->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const uint8_t* s = at(src, 0, 2 * x, y);
            uint32_t word = s[0] | (s[1] << 8);
            RGB c{s[1] & 0xF8, static_cast<int>((word >> 3) & 0xFC), (s[0] << 3) & 0xFF};
            d.put(x, y, c);
        }
    return COM_OK;
}

// Copies the rectangle pixel for pixel to the same coordinates in an RGBA image. The source is
// read at fixed bytes 0, 1, 2, and the rectangle is not aligned.
uint32_t ComImage_rgb888ToRgbaRect(ComImage* dst, const ComImage* src, int32_t* rect) {
    if (!dst || !src || !rect) return COM_E_INVALID_ARG;
    RgbDst d;
    if (!makeRgbDst(dst, true, &d)) return COM_E_UNSUPPORTED;
    if (!rectInside(rect, src, dst) || !holds(src, rect[2], rect[3]) || !holds(dst, rect[2], rect[3]))
        return COM_E_INVALID_ARG;
    RgbSrc s = rgb888Src(src);
    for (int64_t y = rect[1]; y < rect[3]; ++y)
        for (int64_t x = rect[0]; x < rect[2]; ++x) d.put(x, y, s.get(x, y));
    return COM_OK;
}

uint32_t ComImage_rgb888ToRgba(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t rect[4] = {0, 0, dst->width, src->height};
    return ComImage_rgb888ToRgbaRect(dst, src, rect);
}

// Packs each pixel into a little-endian 565 word at the same coordinates, keeping the top 5, 6 and
// 5 bits of bytes 0, 1 and 2.
uint32_t ComImage_rgb888ToRgb565Rect(ComImage* dst, const ComImage* src, int32_t* rect) {
    if (!dst || !src || !rect) return COM_E_INVALID_ARG;
    if (!rectInside(rect, src, dst) || !holds(src, rect[2], rect[3]) || !holds(dst, rect[2], rect[3]))
        return COM_E_INVALID_ARG;
    for (int64_t y = rect[1]; y < rect[3]; ++y)
        for (int64_t x = rect[0]; x < rect[2]; ++x) {
            const uint8_t* s = at(src, 0, 3 * x, y);
            // For example, bytes (255, 255, 255) give 0xF800 | 0x07E0 | 0x001F = 0xFFFF, and bytes
            // (8, 4, 8) give 0x0821.
            uint32_t w = ((s[0] << 8) & 0xF800) | ((s[1] & 0xFC) << 3) | (s[2] >> 3);
            wr16(at(dst, 0, 2 * x, y), w);
        }
    return COM_OK;
}

uint32_t ComImage_rgb888ToRgb565(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t rect[4] = {0, 0, src->width, src->height};
    return ComImage_rgb888ToRgb565Rect(dst, src, rect);
}

// Keeps the high byte of each little-endian 16-bit channel, so 0x1234 becomes 0x12. i counts
// channels, three per pixel: channel i is at byte 2 * i of the source row and byte i of the
// destination row.
uint32_t ComImage_rgb161616ToRgb888(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t w = dst->width, h = dst->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t i = 0; i < 3ll * w; ++i) *at(dst, 0, i, y) = at(src, 0, 2 * i, y)[1];
    return COM_OK;
}

// Widens each channel by shifting it into the high byte, so 255 becomes 65280 with a zero low
// byte.
uint32_t ComImage_rgb888ToRgb161616(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t w = dst->width, h = dst->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t i = 0; i < 3ll * w; ++i) wr16(at(dst, 0, 2 * i, y), static_cast<uint32_t>(*at(src, 0, i, y)) << 8);
    return COM_OK;
}

// ============================ RGB to YUV ============================
#define WHOLE_RECT(src) int32_t rect[4] = {0, 0, (src) ? (src)->width : 0, (src) ? (src)->height : 0}

// Converts a rectangle of RGB888 or BGR888 to packed 4:2:2, written from the start of dst's plane
// 0 with rows back to back. The rectangle is checked against the source only; toPacked422 checks
// dst's room in bytes.
uint32_t ComImage_rgb888ToYuv422PackedRect(ComImage* dst, const ComImage* src, int32_t* rect) {
    if (!dst || !src || !rect) return COM_E_INVALID_ARG;
    int32_t a, b, c, d;
    // This lookup rejects an unsupported destination before any bounds check; toPacked422 asks for
    // the same order again.
    if (ComImage_getYuv422Order(&a, &b, &c, &d, dst->format)) return COM_E_UNSUPPORTED;
    if (!rectInside(rect, src, nullptr) || !holds(src, rect[2], rect[3])) return COM_E_INVALID_ARG;
    // There is no alignment here: an odd span ends with a group holding a lone pixel.
    return toPacked422(dst, rgb3ByFormat(src), rect[0], rect[1], rect[2], rect[3], false);
}
uint32_t ComImage_rgb888ToYuv422Packed(ComImage* dst, const ComImage* src) {
    // WHOLE_RECT gives a 0 x 0 rectangle for a null src, and the Rect function then rejects the
    // null pointer.
    WHOLE_RECT(src);
    return ComImage_rgb888ToYuv422PackedRect(dst, src, rect);
}

// With a rectangle, converts just that span. Without one, converts the whole image, where an odd
// width gets no group of its own for the last column and repeats the previous group instead.
uint32_t ComImage_rgb565ToYuv422Packed(ComImage* dst, const ComImage* src, int32_t* rect) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    RgbSrc s{src, S_RGB565, 0, 0, 0};
    if (rect) {
        if (!rectInside(rect, src, nullptr) || !holds(src, rect[2], rect[3])) return COM_E_INVALID_ARG;
        return toPacked422(dst, s, rect[0], rect[1], rect[2], rect[3], false);
    }
    if (!holds(src, src->width, src->height)) return COM_E_INVALID_ARG;
    // For example, width 7 covers columns 0..5 in three groups and copies the third as a fourth,
    // giving 16 bytes per row.
    return toPacked422(dst, s, 0, 0, src->width & ~1, src->height, (src->width & 1) != 0);
}

// An RGB888 source into a planar or semi-planar YUV format: the entry for a rectangle, and the
// one for the whole image.
#define RGB888_TO_YUV(Name, convert, planar, swapUV, format)                                  \
    uint32_t ComImage_rgb888To##Name##Rect(ComImage* dst, const ComImage* src, int32_t* rect) { \
        return convert(dst, rgb888Src(src), rect, planar, swapUV, format);                      \
    }                                                                                           \
    uint32_t ComImage_rgb888To##Name(ComImage* dst, const ComImage* src) {                      \
        WHOLE_RECT(src);                                                                        \
        return ComImage_rgb888To##Name##Rect(dst, src, rect);                                   \
    }
// Each line defines the Rect and whole-image entries for one destination format. The swapUV flag
// becomes vFirst, and the format given is the value dst->format must equal.
RGB888_TO_YUV(Yuv422Planar, to422Rect, true, false, COM_FMT_YUV422_PLANAR)
RGB888_TO_YUV(Yuv422Semiplanar, to422Rect, false, false, COM_FMT_YUV422_SEMIPLANAR)
RGB888_TO_YUV(Yvu422Semiplanar, to422Rect, false, true, COM_FMT_YVU422_SEMIPLANAR)
RGB888_TO_YUV(Yuv420Planar, to420Rect, true, false, COM_FMT_YUV420_PLANAR)
RGB888_TO_YUV(Yuv420Semiplanar, to420Rect, false, false, COM_FMT_YUV420_SEMIPLANAR)
RGB888_TO_YUV(Yvu420Semiplanar, to420Rect, false, true, COM_FMT_YVU420_SEMIPLANAR)
#undef RGB888_TO_YUV

uint32_t ComImage_rgb888ToYuv444Packed(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // The source byte order comes from RGB888 or BGR888; the whole source is converted.
    return toPacked444(dst, rgb3ByFormat(src), src->width, src->height);
}
uint32_t ComImage_rgb888ToYuv444Planar(ComImage* dst, const ComImage* src) {
    // RGB pixels are 3 bytes, read at bytes 0, 1, 2 and walked without strides.
    return toPlanar444Tight(dst, src, 3, false);
}

// ============================ RGBA sources ============================
uint32_t ComImage_rgbaToRgb888(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t w = src->width, h = src->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    RgbSrc s = rgbaSrc(src);
    RgbDst d;
    // With rgba false, makeRgbDst always succeeds, and it writes R, G, B at bytes 0, 1, 2.
    makeRgbDst(dst, false, &d);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) d.put(x, y, s.get(x, y));
    return COM_OK;
}
uint32_t ComImage_rgbaToRgb565(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t w = src->width, h = src->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    RgbSrc s = rgbaSrc(src);
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            RGB c = s.get(x, y);
            // Uses the same bit packing as rgb888ToRgb565Rect, but the channels come in the
            // source's RGBA order.
            wr16(at(dst, 0, 2 * x, y), ((c.r << 8) & 0xF800) | ((c.g >> 2) << 5) | (c.b >> 3));
        }
    return COM_OK;
}
uint32_t ComImage_rgbaToYuv422Packed(ComImage* dst, const ComImage* src, const int32_t* rect) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t a, b, c, d;
    if (ComImage_getYuv422Order(&a, &b, &c, &d, dst->format)) return COM_E_UNSUPPORTED;
    int32_t r[4] = {0, 0, src->width, src->height};
    // A null rect means the whole source. The rectangle is copied into r, so the caller's array is
    // never changed.
    if (rect) memcpy(r, rect, sizeof r);
    if (!rectInside(r, src, nullptr) || !holds(src, r[2], r[3])) return COM_E_INVALID_ARG;
    return toPacked422(dst, rgbaSrc(src), r[0], r[1], r[2], r[3], false);
}
// Converts to planar 4:2:2; each pair's chroma is taken from both pixels.
uint32_t ComImage_rgbaToYuv422Planar(ComImage* dst, const ComImage* src) { return rgbaToPairs(dst, src, true, false, false); }
uint32_t ComImage_rgbaToYuv422Semiplanar(ComImage* dst, const ComImage* src) {
    return rgbaToPairs(dst, src, false, false, false);
}
uint32_t ComImage_rgbaToYvu422Semiplanar(ComImage* dst, const ComImage* src) {
    return rgbaToPairs(dst, src, false, true, false);
}
// Converts to 4:2:0 via rgbaToPairs, where chroma comes from the even rows only; the RGB888 route
// instead averages 2 x 2 blocks.
uint32_t ComImage_rgbaToYuv420Planar(ComImage* dst, const ComImage* src) { return rgbaToPairs(dst, src, true, false, true); }
uint32_t ComImage_rgbaToYuv420Semiplanar(ComImage* dst, const ComImage* src) {
    return rgbaToPairs(dst, src, false, false, true);
}
uint32_t ComImage_rgbaToYvu420Semiplanar(ComImage* dst, const ComImage* src) {
    return rgbaToPairs(dst, src, false, true, true);
}
uint32_t ComImage_rgbaToYuv444Packed(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // The RGBA channel order comes from the format, and the output is sized by the source.
    return toPacked444(dst, rgbaSrc(src), src->width, src->height);
}
// RGBA pixels are 4 bytes, with channel order taken from the format.
uint32_t ComImage_rgbaToYuv444Planar(ComImage* dst, const ComImage* src) { return toPlanar444Tight(dst, src, 4, true); }

// ============================ YUV to RGB and RGBA ============================
uint32_t ComImage_yuv420PlanarToRgb888Rect(ComImage* dst, const ComImage* src, int32_t* rect) {
    // Planar 4:2:0 keeps U and V in planes 1 and 2, read at column x / 2 and row y / 2.
    return yuv420ToRgbRect(dst, src, rect, C_PLANAR, false, COM_FMT_YUV420_PLANAR);
}
uint32_t ComImage_yuv420PlanarToRgb888(ComImage* dst, const ComImage* src) {
    return yuv420ToRgbWhole(dst, src, C_PLANAR, false, COM_FMT_YUV420_PLANAR);
}
uint32_t ComImage_yuv420PlanarToRgba(ComImage* dst, const ComImage* src) {
    return yuv420ToRgbWhole(dst, src, C_PLANAR, true, COM_FMT_YUV420_PLANAR);
}
uint32_t ComImage_yuv420SemiplanarToRgb888Rect(ComImage* dst, const ComImage* src, int32_t* rect) {
    return yuv420ToRgbRect(dst, src, rect, C_UV, false, COM_FMT_YUV420_SEMIPLANAR);
}
uint32_t ComImage_yuv420SemiplanarToRgb888(ComImage* dst, const ComImage* src) {
    return yuv420ToRgbWhole(dst, src, C_UV, false, COM_FMT_YUV420_SEMIPLANAR);
}
uint32_t ComImage_yuv420SemiplanarToRgbaRect(ComImage* dst, const ComImage* src, int32_t* rect) {
    return yuv420ToRgbRect(dst, src, rect, C_UV, true, COM_FMT_YUV420_SEMIPLANAR);
}
uint32_t ComImage_yuv420SemiplanarToRgba(ComImage* dst, const ComImage* src) {
    return yuv420ToRgbWhole(dst, src, C_UV, true, COM_FMT_YUV420_SEMIPLANAR);
}
uint32_t ComImage_yvu420SemiplanarToRgb888Rect(ComImage* dst, const ComImage* src, int32_t* rect) {
    return yuv420ToRgbRect(dst, src, rect, C_VU, false, COM_FMT_YVU420_SEMIPLANAR);
}
uint32_t ComImage_yvu420SemiplanarToRgb888(ComImage* dst, const ComImage* src) {
    return yuv420ToRgbWhole(dst, src, C_VU, false, COM_FMT_YVU420_SEMIPLANAR);
}
uint32_t ComImage_yvu420SemiplanarToRgbaRect(ComImage* dst, const ComImage* src, int32_t* rect) {
    return yuv420ToRgbRect(dst, src, rect, C_VU, true, COM_FMT_YVU420_SEMIPLANAR);
}
uint32_t ComImage_yvu420SemiplanarToRgba(ComImage* dst, const ComImage* src) {
    return yuv420ToRgbWhole(dst, src, C_VU, true, COM_FMT_YVU420_SEMIPLANAR);
}
// Packed 4:2:2 sources take their byte positions from the source format.
uint32_t ComImage_yuv422PackedToRgb888(ComImage* dst, const ComImage* src) { return yuv422ToRgb(dst, src, K_PACKED, false); }
uint32_t ComImage_yuv422PackedToRgba(ComImage* dst, const ComImage* src) { return yuv422ToRgb(dst, src, K_PACKED, true); }
uint32_t ComImage_yuv422PlanarToRgb888(ComImage* dst, const ComImage* src) { return yuv422ToRgb(dst, src, K_PLANAR, false); }
uint32_t ComImage_yuv422PlanarToRgba(ComImage* dst, const ComImage* src) { return yuv422ToRgb(dst, src, K_PLANAR, true); }
uint32_t ComImage_yuv422SemiplanarToRgb888(ComImage* dst, const ComImage* src) { return yuv422ToRgb(dst, src, K_UV, false); }
uint32_t ComImage_yuv422SemiplanarToRgba(ComImage* dst, const ComImage* src) { return yuv422ToRgb(dst, src, K_UV, true); }
uint32_t ComImage_yvu422SemiplanarToRgb888(ComImage* dst, const ComImage* src) { return yuv422ToRgb(dst, src, K_VU, false); }
uint32_t ComImage_yvu422SemiplanarToRgba(ComImage* dst, const ComImage* src) { return yuv422ToRgb(dst, src, K_VU, true); }

uint32_t ComImage_yuv444PackedToRgb888Rect(ComImage* dst, const ComImage* src, const int32_t* rect) {
    // Scales a rectangle by picking the nearest lower source sample. The output is sized by dst,
    // or by the rectangle when dst's width or height is 0, and the converted rectangle lands at
    // dst's top-left corner.
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t yp, up, vp;
    if (ComImage_getYuv444Order(&yp, &up, &vp, src->format)) return COM_E_UNSUPPORTED;
    int32_t r[4] = {0, 0, src->width, src->height};
    if (rect) memcpy(r, rect, sizeof r);
    // A zero dst width means the output is exactly as wide as the rectangle.
    int32_t ow = dst->width ? dst->width : r[2] - r[0];
    int32_t oh = dst->height ? dst->height : r[3] - r[1];
    if (ow < 1 || oh < 1) return COM_E_FAIL;
    // The rectangle is in output coordinates, so it is checked against the output size rather than
    // the source's.
    if (r[0] < 0 || r[1] < 0 || r[2] < r[0] || r[3] < r[1] || r[2] > ow || r[3] > oh) return COM_E_INVALID_ARG;
    if (!holds(src, src->width, src->height) || src->width < 1 || src->height < 1 ||
        !holds(dst, r[2] - r[0], r[3] - r[1]))
        return COM_E_INVALID_ARG;
    RgbDst d;
    // With rgba false, this cannot fail; R, G, B are written at bytes 0, 1, 2.
    makeRgbDst(dst, false, &d);
    for (int64_t y = r[1]; y < r[3]; ++y)
        for (int64_t x = r[0]; x < r[2]; ++x) {
            // Source coordinates scale by source size over output size. For example, source width
            // 4 and output width 8 make x 5 read source column 20 / 8 = 2.
            int64_t sx = x * src->width / ow, sy = y * src->height / oh;
            const uint8_t* p = at(src, 0, 3 * sx, sy);
            d.put(x - r[0], y - r[1], q15(p[yp], p[up], p[vp]));
        }
    return COM_OK;
}
uint32_t ComImage_yuv444PackedToRgb888(ComImage* dst, const ComImage* src) {
    WHOLE_RECT(src);
    return ComImage_yuv444PackedToRgb888Rect(dst, src, rect);
}

uint32_t ComImage_yuv444PlanarToRgb888(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t w = src->width, h = src->height;
    if (w < 1 || h < 1) return COM_OK;
    // Uses pixel index i as the offset into every plane, so rows are taken back to back; strides
    // are only required to be at least the width.
    if (!src->plane0 || !src->plane1 || !src->plane2 || src->stride0 < w || src->stride1 < w || src->stride2 < w ||
        !holdsBytes(dst, 3ll * w * h))
        return COM_E_INVALID_ARG;
    int64_t n = static_cast<int64_t>(w) * h;
    for (int64_t i = 0; i < n; ++i) {
        // The three planes hold Y, U and V at full resolution, so each pixel has its own chroma.
        RGB c = q15(src->plane0[i], src->plane1[i], src->plane2[i]);
        dst->plane0[3 * i] = static_cast<uint8_t>(c.r);
        dst->plane0[3 * i + 1] = static_cast<uint8_t>(c.g);
        dst->plane0[3 * i + 2] = static_cast<uint8_t>(c.b);
    }
    return COM_OK;
}

// ============================ bit depth, packing and layout ============================
uint32_t ComImage_uint16ToUint8(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // Keeps the high byte of each little-endian 16-bit sample, over dst's size.
    int32_t w = dst->width, h = dst->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) *at(dst, 0, x, y) = at(src, 0, 2 * x, y)[1];
    return COM_OK;
}
uint32_t ComImage_uint8ToUint16(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t w = dst->width, h = dst->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    // Shifts each byte into the high byte of a 16-bit sample, so 255 becomes 65280.
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) wr16(at(dst, 0, 2 * x, y), static_cast<uint32_t>(*at(src, 0, x, y)) << 8);
    return COM_OK;
}

namespace {
// Semi-planar sample access: 8-bit bytes or 16-bit little-endian words.
inline uint32_t getS(const ComImage* im, int p, int64_t i, int64_t y, bool wide) {
    // Wide samples are 2 bytes, so sample i starts at byte 2 * i.
    return wide ? rd16(at(im, p, 2 * i, y)) : *at(im, p, i, y);
}
inline void putS(const ComImage* im, int p, int64_t i, int64_t y, bool wide, uint32_t v) {
    // Narrow stores keep only the low byte of v.
    if (wide) wr16(at(im, p, 2 * i, y), v);
    else *at(im, p, i, y) = static_cast<uint8_t>(v);
}
// Only rows inside the image are converted (an odd last row alone), so that external images are
// never read or written past their height. Chroma rows take every sample of their pairs.
uint32_t semiDepth(ComImage* dst, const ComImage* src, bool fromWide) {
    // Converts 4:2:0 semi-planar data between 8-bit and 16-bit samples. 16-bit values are treated
    // as 10-bit and rounded down to 8 bits by tenTo8; 8-bit values are scaled up by 4, so 255
    // becomes 1020.
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t w = src->width, h = dst->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    // Counts chroma samples per chroma row: one U and one V per pixel pair, rounded up to whole
    // pairs, so width 5 gives 6 samples.
    int64_t cs = 2 * ((static_cast<int64_t>(w) + 1) / 2);
    for (int64_t y = 0; y < h; ++y) {
        for (int64_t x = 0; x < w; ++x) {
            uint32_t v = getS(src, 0, x, y, fromWide);
            putS(dst, 0, x, y, !fromWide, fromWide ? tenTo8(v) : v << 2);
        }
        // Each even luma row also converts chroma row y / 2, and odd rows skip it, so each chroma
        // row is converted once.
        if (y & 1) continue;
        for (int64_t x = 0; x < cs; ++x) {
            uint32_t v = getS(src, 1, x, y / 2, fromWide);
            putS(dst, 1, x, y / 2, !fromWide, fromWide ? tenTo8(v) : v << 2);
        }
    }
    return COM_OK;
}
// Packs 4:2:0 semi-planar rows into the 10-bit packed format. Three samples go into each
// little-endian 32-bit word at bits 0, 10 and 20, leaving the top two bits zero. Each luma row y
// is packed, plus chroma row y / 2 on even rows.
uint32_t packRows(ComImage* dst, const ComImage* src, bool fromWide) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    if (dst->format != COM_FMT_YUV10B_PACKED_LE_420S) return COM_E_INVALID_ARG;
    int32_t w = src->width, h = src->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    for (int64_t y = 0; y < h; ++y) {
        for (int p = 0; p < 2; ++p) {
            if (p == 1 && (y & 1)) continue;
            int64_t row = p == 0 ? y : y / 2;
            // Sample count per row: the width for luma, and for chroma the width rounded up to
            // whole U/V pairs.
            int64_t n = p == 0 ? w : 2 * ((static_cast<int64_t>(w) + 1) / 2);
            // For example, 5 samples make two words: samples 0..2, then samples 3 and 4 with bits
            // 20..29 left zero.
            for (int64_t i = 0; i < n; i += 3) {
                uint32_t word = 0;
                for (int k = 0; k < 3 && i + k < n; ++k) {
                    uint32_t v = getS(src, p, i + k, row, fromWide);
                    // 8-bit samples are scaled to 10 bits first; wide samples are masked to their
                    // low 10 bits, which drops anything above.
                    if (!fromWide) v <<= 2;
                    word |= (v & 0x3FFu) << (10 * k);
                }
                // Word i / 3 sits at byte 4 * (i / 3) of the packed row.
                wr32le(at(dst, p, 4 * (i / 3), row), word);
            }
        }
    }
    return COM_OK;
}
// Reverses packRows, sized by dst. 8-bit outputs keep the top eight of the ten bits by truncation,
// whereas tenTo8 rounds.
uint32_t unpackRows(ComImage* dst, const ComImage* src, bool toWide) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    if (src->format != COM_FMT_YUV10B_PACKED_LE_420S) return COM_E_INVALID_ARG;
    int32_t w = dst->width, h = dst->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    for (int64_t y = 0; y < h; ++y) {
        for (int p = 0; p < 2; ++p) {
            if (p == 1 && (y & 1)) continue;
            int64_t row = p == 0 ? y : y / 2;
            int64_t n = p == 0 ? w : 2 * ((static_cast<int64_t>(w) + 1) / 2);
            for (int64_t i = 0; i < n; ++i) {
                // The word is read again for each of its samples, and i % 3 selects the 10-bit
                // field; for example, i 4 reads bytes 4..7 and takes bits 10..19.
                uint32_t word = rd32le(at(src, p, 4 * (i / 3), row));
                uint32_t v = (word >> (10 * (i % 3))) & 0x3FFu;
                putS(dst, p, i, row, toWide, toWide ? v : v >> 2);
            }
        }
    }
    return COM_OK;
}
}  // namespace

// This group of entries pairs semiDepth, packRows and unpackRows with a direction: true reads or
// writes the 16-bit side.
uint32_t ComImage_yuv10ToYuv420Semiplanar(ComImage* dst, const ComImage* src) { return semiDepth(dst, src, true); }
uint32_t ComImage_yuv420SemiplanarToYuv10(ComImage* dst, const ComImage* src) { return semiDepth(dst, src, false); }
uint32_t ComImage_yuv10ToPacked10(ComImage* dst, const ComImage* src) { return packRows(dst, src, true); }
uint32_t ComImage_yuv420SemiplanarToPacked10(ComImage* dst, const ComImage* src) { return packRows(dst, src, false); }
uint32_t ComImage_packed10ToYuv10(ComImage* dst, const ComImage* src) { return unpackRows(dst, src, true); }
uint32_t ComImage_packed10ToYuv420Semiplanar(ComImage* dst, const ComImage* src) { return unpackRows(dst, src, false); }

// Rebuilds packed 4:2:2 using dst's stride for each row. Each luma row uses chroma row y / 2, so
// two output rows share the same U and V, and dst's format supplies the byte positions.
uint32_t ComImage_yuv420SemiplanarToYuv422Packed(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t y0, y1, u, v;
    if (ComImage_getYuv422Order(&y0, &y1, &u, &v, dst->format)) return COM_E_UNSUPPORTED;
    int32_t w = src->width, h = src->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; x += 2) {
            // One 4-byte group per pair, at byte 2 * x because x is even.
            uint8_t* g = at(dst, 0, 2 * x, y);
            // The UV pair for pixels x and x+1 starts at byte x of the chroma row; U is taken from
            // the first byte.
            const uint8_t* c = at(src, 1, x, y / 2);
            g[y0] = *at(src, 0, x, y);
            // An odd last column repeats its own luma in the second slot.
            g[y1] = x + 1 < w ? *at(src, 0, x + 1, y) : g[y0];
            g[u] = c[0];
            g[v] = c[1];
        }
    return COM_OK;
}

uint32_t ComImage_yuv422PackedToYuv420Semiplanar(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t y0, y1, u, v;
    // The byte positions come from the source's packed format.
    if (ComImage_getYuv422Order(&y0, &y1, &u, &v, src->format)) return COM_E_UNSUPPORTED;
    int32_t w = src->width, h = src->height;
    if (!holds(src, w, h) || !holds(dst, w, h)) return COM_E_INVALID_ARG;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const uint8_t* g = at(src, 0, 4 * (x / 2), y);
            *at(dst, 0, x, y) = g[(x & 1) ? y1 : y0];
            // Chroma from the odd rows; a last even row or column without an odd partner gives its own.
            bool rowTakes = (y & 1) || y == h - 1;
            bool colTakes = (x & 1) || x == w - 1;
            // For example, at height 5, rows 1 and 3 fill chroma rows 0 and 1, and the even last
            // row 4 fills chroma row 2. Both columns of a pair read the same group, so writing at
            // the odd column loses nothing.
            if (rowTakes && colTakes) {
                // Writes the pair at byte x & ~1, as U then V.
                uint8_t* c = at(dst, 1, x & ~static_cast<int64_t>(1), y / 2);
                c[0] = g[u];
                c[1] = g[v];
            }
        }
    return COM_OK;
}

namespace {
// Samples an RGB source into a Bayer destination that this function creates. dst's format must lie
// in base..base+3, and its offset from base is the pattern. Kind 0 writes bytes, kind 1 writes the
// 8-bit value in a 16-bit word, and kind 2 shifts the value into the high byte.
uint32_t mosaic(ComImage* dst, const ComImage* src, int32_t base, int kind) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t f = dst->format;
    if (f < base || f > base + 3) return COM_E_INVALID_ARG;
    // An odd last row or column is dropped so every 2 x 2 tile is complete; for example, a 7 x 5
    // source gives a 6 x 4 mosaic.
    int32_t w = src->width & ~1, h = src->height & ~1;
    if (!holds(src, w, h)) return COM_E_INVALID_ARG;
    // ComImage_create sets dst up as w x h in format f, and any nonzero status is returned as is.
    uint32_t st = ComImage_create(dst, w, h, nullptr, f);
    if (st) return st;
    if (w > 0 && h > 0 && !dst->plane0) return COM_E_NO_MEMORY;
    int pattern = f - base;
    int rp = 0, gp = 1, bp = 2;
    // Kind 2 always reads bytes 0, 1, 2. The other kinds follow RGB888 or BGR888, and any other
    // source format reads every channel from byte 0.
    if (kind != 2) {  // channel positions from the source format
        if (src->format == COM_FMT_BGR888) rp = 2, gp = 1, bp = 0;
        else if (src->format != COM_FMT_RGB888) rp = gp = bp = 0;
    }
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            const uint8_t* p = at(src, 0, 3 * x, y);
            int c = siteColour(pattern, x, y);
            // Each site keeps only the one channel its colour names.
            uint32_t v = p[c == 0 ? rp : (c == 1 ? gp : bp)];
            if (kind == 0) *at(dst, 0, x, y) = static_cast<uint8_t>(v);
            else wr16(at(dst, 0, 2 * x, y), kind == 2 ? v << 8 : v);
        }
    return COM_OK;
}
}  // namespace

uint32_t ComImage_rgb888ToBayer8(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // Reads R, G, B at bytes 0, 1, 2 of the source.
    ComImage s = *src;
    // The copy of the struct carries the format change, so the caller's image keeps its own format
    // field.
    s.format = COM_FMT_RGB888;
    return mosaic(dst, &s, 40, 0);
}

// ============================ Bayer mosaic and demosaic ============================
uint32_t ComImage_rgb24ToBayer8(ComImage* dst, const ComImage* src) { return mosaic(dst, src, 40, 0); }
// Produces 16-bit Bayer samples holding the plain 8-bit values, with channel order taken from the
// source format.
uint32_t ComImage_rgb24ToBayerWide(ComImage* dst, const ComImage* src) { return mosaic(dst, src, 56, 1); }
// Produces 16-bit Bayer samples with the value in the high byte, reading bytes 0, 1, 2 as R, G, B.
uint32_t ComImage_rgb888ToBayer16(ComImage* dst, const ComImage* src) { return mosaic(dst, src, 56, 2); }

uint32_t ComImage_defaultColourParams(BayerColourParams* p) {
    // These defaults are read by bayerWideToRgb888Params as follows: black levels 0 in entries
    // 0..2, gains of 32768 (1.0 in Q15) in entries 3..5, and a matrix in entries 9..17 with 32768
    // on its diagonal and 0 elsewhere.
    if (!p) return COM_E_INVALID_ARG;
    static const int32_t kDefaults[18] = {0,     0, 0, 32768, 32768, 32768, 32768, 32768, 32768,
                                          32768, 0, 0, 0,     32768, 0,     0,     0,     32768};
    memcpy(p->v, kDefaults, sizeof kDefaults);
    return COM_OK;
}

namespace {
struct Neigh {
    // m is the site itself; h1 and h2 are its left and right neighbours; up and dn are above and
    // below; d1 and d2 are the upper-left and upper-right corners; d3 and d4 are the lower-left
    // and lower-right corners.
    uint32_t m, h1, h2, up, dn, d1, d2, d3, d4;
};
// Neighbours with the border rules: the row above row 0 is row 1, the row below the last is the
// one above it, a missing left neighbour is the right one and vice versa (clamped for images of
// one row or column).
template <typename F>
Neigh neighbours(F S, int64_t x, int64_t y, int64_t w, int64_t h) {
    // Row 0 takes row 1 as its upper neighbour; in a one-row image, both neighbouring rows resolve
    // to row 0.
    int64_t ya = y - 1 >= 0 ? y - 1 : (1 < h ? 1 : 0);
    int64_t yb = y + 1 < h ? y + 1 : (h - 2 >= 0 ? h - 2 : 0);
    int64_t xl = x - 1 >= 0 ? x - 1 : (1 < w ? 1 : 0);
    int64_t xr = x + 1 < w ? x + 1 : (w - 2 >= 0 ? w - 2 : 0);
    Neigh n;
    n.m = S(x, y);
    n.h1 = S(xl, y);
    n.h2 = S(xr, y);
    n.up = S(x, ya);
    n.dn = S(x, yb);
    n.d1 = S(xl, ya);
    n.d2 = S(xr, ya);
    n.d3 = S(xl, yb);
    n.d4 = S(xr, yb);
    return n;
}
// Interpolated raw R, G, B of a site (colour c, and for a green site whether its row holds red).
void interpolate(const Neigh& n, int c, bool greenInRedRow, bool wideGreen, uint32_t* R, uint32_t* G, uint32_t* B) {
    // These are rounded means: cross over the four edge neighbours, diag over the four corners,
    // and hor and ver over one pair each.
    uint32_t cross = (n.h1 + n.h2 + n.up + n.dn + 2) >> 2;
    uint32_t diag = (n.d1 + n.d2 + n.d3 + n.d4 + 2) >> 2;
    uint32_t hor = (n.h1 + n.h2 + 1) >> 1, ver = (n.up + n.dn + 1) >> 1;
    // A red or blue site takes green from the cross and the opposite colour from the corners,
    // which in a Bayer tile hold that colour.
    if (c == 0) {
        *R = n.m, *G = cross, *B = diag;
    } else if (c == 2) {
        *R = diag, *G = cross, *B = n.m;
    } else {
        *G = wideGreen ? (4 * n.m + n.d1 + n.d2 + n.d3 + n.d4 + 4) >> 3 : n.m;
        // At a green site in a red row, red lies left and right and blue lies above and below; in
        // the other rows the two are swapped.
        if (greenInRedRow) *R = hor, *B = ver;
        else *R = ver, *B = hor;
    }
}
// Checks both columns because a row can hold red at either x parity, depending on the pattern.
bool redRow(int pattern, int64_t y) {
    // The row holds red when one of its two sites is red.
    return siteColour(pattern, 0, y) == 0 || siteColour(pattern, 1, y) == 0;
}
}  // namespace

uint32_t ComImage_bayer8ToRgb888(ComImage* dst, const ComImage* src) {
    // Demosaics 8-bit Bayer samples to 3-byte pixels, writing R, G, B at bytes 0, 1, 2. dst is
    // recreated as RGB888 unless it is already kept.
    if (!dst || !src || !ComImage_isBayer8(src->format)) return COM_E_INVALID_ARG;
    int32_t w = src->width, h = src->height;
    if (!holds(src, w, h)) return COM_E_INVALID_ARG;
    // A destination of the source's size is kept only when it holds 3 bytes a pixel.
    bool keep = dst->width == w && dst->height == h && (dst->format == COM_FMT_RGB888 || dst->format == COM_FMT_BGR888) &&
                holds(dst, w, h);
    if (!keep) {
        uint32_t st = ComImage_create(dst, w, h, nullptr, COM_FMT_RGB888);
        if (st) return st;
        // A successful create that leaves no plane for a non-empty image is reported as out of
        // memory.
        if (w > 0 && h > 0 && !dst->plane0) return COM_E_NO_MEMORY;
    }
    if (h < 1 || w < 1) return COM_OK;
    // The pattern is the format's offset from 40, the same base that the 8-bit mosaic entries use.
    int pattern = src->format - 40;
    // Reads 8-bit samples from plane 0 at stride-aware addresses.
    auto S = [&](int64_t x, int64_t y) -> uint32_t { return *at(src, 0, x, y); };
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            Neigh n = neighbours(S, x, y, w, h);
            uint32_t R, G, B;
            interpolate(n, siteColour(pattern, x, y), redRow(pattern, y), false, &R, &G, &B);
            uint8_t* p = at(dst, 0, 3 * x, y);
            // Means of 8-bit samples stay within 0..255, so no clamp is needed before the store.
            p[0] = static_cast<uint8_t>(R);
            p[1] = static_cast<uint8_t>(G);
            p[2] = static_cast<uint8_t>(B);
        }
    return COM_OK;
}

uint32_t ComImage_bayerWideToRgb888Params(ComImage* dst, const ComImage* src, const BayerColourParams* params) {
    // Demosaics 16-bit Bayer samples, then passes each channel through a lookup table (black level
    // subtracted, gain applied, rescaled to 10 bits), then mixes the three channels with a 3 x 3
    // matrix into 8-bit RGB. dst is always recreated as RGB888.
    if (!dst || !src || !ComImage_isBayerWide(src->format)) return COM_E_INVALID_ARG;
    int32_t w = src->width, h = src->height;
    if (!holds(src, w, h)) return COM_E_INVALID_ARG;
    uint32_t st = ComImage_create(dst, w, h, nullptr, COM_FMT_RGB888);
    if (st) return st;
    if (w < 1 || h < 1) return COM_OK;
    if (!dst->plane0) return COM_E_NO_MEMORY;
    BayerColourParams prm;
    // A null params uses the defaults from ComImage_defaultColourParams.
    if (params) prm = *params;
    else ComImage_defaultColourParams(&prm);
    int f = src->format;
    // The format number band selects the table size N (1024, 4096 or 65536 entries, one per sample
    // value) and the pattern offset.
    int32_t N = f <= 47 ? 1024 : (f <= 55 ? 4096 : 65536);
    int pattern = (f <= 47 ? f - 44 : (f <= 55 ? f - 52 : f - 56));
    int32_t* lut[3];
    for (int c = 0; c < 3; ++c) {
        // Allocates one table of N 32-bit entries per channel from dst's heap. The tables are
        // freed at the end, or at once when a later allocation fails.
        lut[c] = static_cast<int32_t*>(ComHeap_alloc(dst->heap, static_cast<uint32_t>(N) * 4u));
        if (!lut[c]) {
            for (int k = 0; k < c; ++k) ComHeap_free(dst->heap, lut[k]);
            return COM_E_NO_MEMORY;
        }
        // Black levels are stored in Q15 and reduced to whole sample units here; gains are Q15,
        // where 32768 is 1.0.
        int64_t black = prm.v[c] >> 15, gain = prm.v[3 + c];
        for (int32_t v = 0; v < N; ++v) {
            int64_t t = (gain * (v - black)) >> 15;  // 64-bit: gains above 1.0 on 16-bit samples fit
            if (t < 0) t = 0;
            // Rescales every depth to a 0..1023 range; for example, with N 4096, gain 32768 and
            // black 0, sample 4095 gives 4095 * 1024 / 4096 = 1023.
            t = t * 1024 / N;
            lut[c][v] = t > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(t);
        }
    }
    auto S = [&](int64_t x, int64_t y) -> uint32_t { return rd16(at(src, 0, 2 * x, y)); };
    const int32_t* m = prm.v;
    for (int64_t y = 0; y < h; ++y)
        for (int64_t x = 0; x < w; ++x) {
            Neigh n = neighbours(S, x, y, w, h);
            uint32_t R, G, B;
            interpolate(n, siteColour(pattern, x, y), redRow(pattern, y), true, &R, &G, &B);
            // Samples above the nominal depth are looked up at the table's last entry.
            int64_t r = lut[0][R < static_cast<uint32_t>(N) ? R : N - 1];
            int64_t g = lut[1][G < static_cast<uint32_t>(N) ? G : N - 1];
            int64_t b = lut[2][B < static_cast<uint32_t>(N) ? B : N - 1];
            uint8_t* p = at(dst, 0, 3 * x, y);
            // Matrix entries are Q15, and the >> 17 also divides the 10-bit value by 4; for
            // example, r 1023 with the default diagonal gives (32768 * 1023) >> 17 = 255.
            int64_t o[3] = {(m[9] * r + m[10] * g + m[11] * b) >> 17, (m[12] * r + m[13] * g + m[14] * b) >> 17,
                            (m[15] * r + m[16] * g + m[17] * b) >> 17};
            // Negative mixes and mixes above 255 are clamped to the byte range.
            for (int k = 0; k < 3; ++k) p[k] = static_cast<uint8_t>(o[k] < 0 ? 0 : (o[k] > 255 ? 255 : o[k]));
        }
    for (int c = 0; c < 3; ++c) ComHeap_free(dst->heap, lut[c]);
    return COM_OK;
}

uint32_t ComImage_bayerWideToRgb888(ComImage* dst, const ComImage* src) {
    // A null params pointer selects the default colour parameters.
    return ComImage_bayerWideToRgb888Params(dst, src, nullptr);
}

// ============================ convert-into-format entries ============================
namespace {
inline bool inRange(int32_t f, int32_t lo, int32_t hi) { return f >= lo && f <= hi; }
// Fills r with the source's full extent, or 0 x 0 for a null source; the return value is always
// COM_OK.
uint32_t wholeRect(const ComImage* src, int32_t* r) {
    r[0] = 0;
    r[1] = 0;
    r[2] = src ? src->width : 0;
    r[3] = src ? src->height : 0;
    return COM_OK;
}
}  // namespace

uint32_t ComImage_convertToRgbaRect(ComImage* dst, const ComImage* src, int32_t* rect) {
    // Dispatches on the source's numeric format to the matching kernel. A source already in dst's
    // format returns success with nothing copied. Only the RGB888 route uses rect; the other
    // routes convert whole images.
    if (!dst || !src) return COM_E_INVALID_ARG;
    if (!ComImage_isRgba(dst->format)) return COM_E_INVALID_ARG;
    int32_t f = src->format;
    if (f == dst->format) return COM_OK;
    if (f == 1) return ComImage_rgb565ToRgba(dst, src);
    if (f == 2) return ComImage_rgb888ToRgbaRect(dst, src, rect);
    if (inRange(f, 16, 23)) return ComImage_yuv422PackedToRgba(dst, src);
    if (f == 24) return ComImage_yuv422PlanarToRgba(dst, src);
    if (f == 25) return ComImage_yuv422SemiplanarToRgba(dst, src);
    if (f == 26) return ComImage_yuv420PlanarToRgba(dst, src);
    if (f == 27) return ComImage_yuv420SemiplanarToRgba(dst, src);
    if (f == 28) return ComImage_yvu422SemiplanarToRgba(dst, src);
    if (f == 29) return ComImage_yvu420SemiplanarToRgba(dst, src);
    return COM_E_UNSUPPORTED;
}
uint32_t ComImage_convertToRgba(ComImage* dst, const ComImage* src) {
    int32_t r[4];
    wholeRect(src, r);
    return ComImage_convertToRgbaRect(dst, src, r);
}

uint32_t ComImage_convertToRgb565Rect(ComImage* dst, const ComImage* src, int32_t* rect) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // The destination must already be RGB565; only RGB888 and RGBA sources have routes.
    if (dst->format != 1) return COM_E_INVALID_ARG;
    int32_t f = src->format;
    if (f == dst->format) return COM_OK;
    if (f == 2) return ComImage_rgb888ToRgb565Rect(dst, src, rect);
    if (inRange(f, 4, 15)) return ComImage_rgbaToRgb565(dst, src);
    return COM_E_UNSUPPORTED;
}
uint32_t ComImage_convertToRgb565(ComImage* dst, const ComImage* src) {
    int32_t r[4];
    wholeRect(src, r);
    return ComImage_convertToRgb565Rect(dst, src, r);
}

uint32_t ComImage_convertToRgb888Rect(ComImage* dst, const ComImage* src, int32_t* rect) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // Only the three 4:2:0 routes and the RGB888-free paths differ here: rect reaches only the
    // 4:2:0 kernels, and every other route converts the whole source.
    if (dst->format != 2) return COM_E_INVALID_ARG;
    int32_t f = src->format;
    if (f == dst->format) return COM_OK;
    if (inRange(f, 4, 15)) return ComImage_rgbaToRgb888(dst, src);
    if (f == 1) return ComImage_rgb565ToRgb888(dst, src);
    if (inRange(f, 16, 23)) return ComImage_yuv422PackedToRgb888(dst, src);
    if (f == 24) return ComImage_yuv422PlanarToRgb888(dst, src);
    if (f == 25) return ComImage_yuv422SemiplanarToRgb888(dst, src);
    if (f == 26) return ComImage_yuv420PlanarToRgb888Rect(dst, src, rect);
    if (f == 27) return ComImage_yuv420SemiplanarToRgb888Rect(dst, src, rect);
    if (f == 28) return ComImage_yvu422SemiplanarToRgb888(dst, src);
    if (f == 29) return ComImage_yvu420SemiplanarToRgb888Rect(dst, src, rect);
    if (f == 30) return ComImage_yuv444PackedToRgb888(dst, src);
    if (inRange(f, 40, 43)) return ComImage_bayer8ToRgb888(dst, src);
    if (inRange(f, 56, 59)) return ComImage_bayerWideToRgb888(dst, src);
    if (f == 65) return ComImage_rgb161616ToRgb888(dst, src);
    return COM_E_UNSUPPORTED;
}
uint32_t ComImage_convertToRgb888(ComImage* dst, const ComImage* src) {
    int32_t r[4];
    wholeRect(src, r);
    return ComImage_convertToRgb888Rect(dst, src, r);
}

uint32_t ComImage_convertToYuv422PackedRect(ComImage* dst, const ComImage* src, int32_t* rect) {
    // There is no same-format shortcut here: a packed 4:2:2 source is refused outright. rect
    // reaches only the RGB888 route.
    if (!dst || !src) return COM_E_INVALID_ARG;
    int32_t f = src->format;
    if (inRange(f, 16, 23)) return COM_E_INVALID_ARG;
    if (f == 1) return ComImage_rgb565ToYuv422Packed(dst, src, nullptr);
    if (f == 2) return ComImage_rgb888ToYuv422PackedRect(dst, src, rect);
    if (inRange(f, 4, 15)) return ComImage_rgbaToYuv422Packed(dst, src, nullptr);
    if (f == 27) return ComImage_yuv420SemiplanarToYuv422Packed(dst, src);
    return COM_E_UNSUPPORTED;
}
uint32_t ComImage_convertToYuv422Packed(ComImage* dst, const ComImage* src) {
    int32_t r[4];
    wholeRect(src, r);
    return ComImage_convertToYuv422PackedRect(dst, src, r);
}

// Defines the Rect and whole-image entries for one YUV destination. Extra is pasted before the
// final unsupported return, adding source formats beyond RGB888 and RGBA.
#define YUV_ENTRY(Name, DstFmt, RgbRect, RgbaKernel, Extra)                              \
    uint32_t ComImage_convertTo##Name##Rect(ComImage* dst, const ComImage* src, int32_t* rect) { \
        if (!dst || !src) return COM_E_INVALID_ARG;                                       \
        if (dst->format != (DstFmt)) return COM_E_INVALID_ARG;                            \
        int32_t f = src->format;                                                          \
        if (f == dst->format) return COM_OK;                                              \
        if (f == 2) return RgbRect(dst, src, rect);                                       \
        if (inRange(f, 4, 15)) return RgbaKernel(dst, src);                               \
        Extra return COM_E_UNSUPPORTED;                                                   \
    }                                                                                     \
    uint32_t ComImage_convertTo##Name(ComImage* dst, const ComImage* src) {              \
        int32_t r[4];                                                                     \
        wholeRect(src, r);                                                                \
        return ComImage_convertTo##Name##Rect(dst, src, r);                               \
    }

// Each line supplies the destination format number, the RGB888 rectangle kernel, the RGBA kernel
// and any extra source routes.
YUV_ENTRY(Yuv422Planar, 24, ComImage_rgb888ToYuv422PlanarRect, ComImage_rgbaToYuv422Planar, )
YUV_ENTRY(Yuv422Semiplanar, 25, ComImage_rgb888ToYuv422SemiplanarRect, ComImage_rgbaToYuv422Semiplanar, )
YUV_ENTRY(Yuv420Planar, 26, ComImage_rgb888ToYuv420PlanarRect, ComImage_rgbaToYuv420Planar, )
YUV_ENTRY(Yuv420Semiplanar, 27, ComImage_rgb888ToYuv420SemiplanarRect, ComImage_rgbaToYuv420Semiplanar,
          if (f == 16) return ComImage_yuv422PackedToYuv420Semiplanar(dst, src);
          if (f == 37 || f == 38) return ComImage_yuv10ToYuv420Semiplanar(dst, src);
          if (f == 39) return ComImage_packed10ToYuv420Semiplanar(dst, src);)
YUV_ENTRY(Yvu422Semiplanar, 28, ComImage_rgb888ToYvu422SemiplanarRect, ComImage_rgbaToYvu422Semiplanar, )
YUV_ENTRY(Yvu420Semiplanar, 29, ComImage_rgb888ToYvu420SemiplanarRect, ComImage_rgbaToYvu420Semiplanar,
          if (f == 37 || f == 38) return ComImage_yuv10ToYuv420Semiplanar(dst, src);)
#undef YUV_ENTRY

namespace {

// One way into a format: the source format and the converter that takes it there.
struct ConvertRoute {
    // The source format number this route accepts.
    int32_t from;
    // The converter called with dst and src unchanged.
    uint32_t (*convert)(ComImage*, const ComImage*);
};

// Converts src into dst, whose format must be `target`: nothing to do from the same format,
// else the route for the source's format, else unsupported.
template <size_t N>
uint32_t convertByRoute(ComImage* dst, const ComImage* src, int32_t target, const ConvertRoute (&routes)[N]) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    if (dst->format != target) return COM_E_INVALID_ARG;
    if (src->format == target) return COM_OK;
    // Routes are tried in array order and the first match converts; N is the array length, deduced
    // by the template.
    for (const ConvertRoute& r : routes)
        if (src->format == r.from) return r.convert(dst, src);
    return COM_E_UNSUPPORTED;
}

}  // namespace

uint32_t ComImage_convertToYuv10Packed(ComImage* dst, const ComImage* src) {
    static const ConvertRoute routes[] = {{37, ComImage_yuv10ToPacked10}, {27, ComImage_yuv420SemiplanarToPacked10}};
    return convertByRoute(dst, src, 39, routes);
}
uint32_t ComImage_convertToYuv10Semiplanar(ComImage* dst, const ComImage* src) {
    static const ConvertRoute routes[] = {{39, ComImage_packed10ToYuv10}, {27, ComImage_yuv420SemiplanarToYuv10}};
    return convertByRoute(dst, src, 37, routes);
}
uint32_t ComImage_convertToYvu10Semiplanar(ComImage* dst, const ComImage* src) {
    // The YVU 10-bit target is reached via semiDepth, which copies each chroma pair's samples in
    // place, so the V-first order carries over.
    static const ConvertRoute routes[] = {{29, ComImage_yuv420SemiplanarToYuv10}};
    return convertByRoute(dst, src, 38, routes);
}
uint32_t ComImage_convertToUint8(ComImage* dst, const ComImage* src) {
    static const ConvertRoute routes[] = {{64, ComImage_uint16ToUint8}};
    return convertByRoute(dst, src, 60, routes);
}
uint32_t ComImage_convertToUint16(ComImage* dst, const ComImage* src) {
    static const ConvertRoute routes[] = {{60, ComImage_uint8ToUint16}};
    return convertByRoute(dst, src, 64, routes);
}
uint32_t ComImage_convertToRgb161616(ComImage* dst, const ComImage* src) {
    static const ConvertRoute routes[] = {{2, ComImage_rgb888ToRgb161616}};
    return convertByRoute(dst, src, 65, routes);
}
uint32_t ComImage_convertToBayer8(ComImage* dst, const ComImage* src) {
    // Only RGB888 sources are mosaicked; dst's format is checked inside mosaic, which also
    // recreates dst.
    if (!dst || !src) return COM_E_INVALID_ARG;
    // A source already in an 8-bit Bayer format is refused rather than passed through.
    if (ComImage_isBayer8(src->format)) return COM_E_INVALID_ARG;
    if (src->format == 2) return ComImage_rgb24ToBayer8(dst, src);
    return COM_E_UNSUPPORTED;
}
uint32_t ComImage_convertToBayerWide(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // Likewise, a source already in a wide Bayer format is refused, and RGB888 is the only route.
    if (ComImage_isBayerWide(src->format)) return COM_E_INVALID_ARG;
    if (src->format == 2) return ComImage_rgb24ToBayerWide(dst, src);
    return COM_E_UNSUPPORTED;
}
