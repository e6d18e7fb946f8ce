// Plane fills per format family and the channel-order tables shared by the conversion kernels.
#include <string.h>

#include "motion/common/ComImage.h"

namespace {

// Each row gives the byte index of B, G, R and A inside a 4-byte pixel, indexed by format minus 4;
// for format 15 the row {3, 2, 1, 0} puts B in byte 3 and A in byte 0.
const int8_t kRgbaOrder[12][4] = {  // B, G, R, A for formats 4..15
    {0, 1, 2, 3}, {0, 2, 1, 3}, {1, 0, 2, 3}, {2, 0, 1, 3}, {1, 2, 0, 3}, {2, 1, 0, 3},
    {1, 2, 3, 0}, {1, 3, 2, 0}, {2, 1, 3, 0}, {3, 1, 2, 0}, {2, 3, 1, 0}, {3, 2, 1, 0}};
// Each row gives the byte index of Y0, Y1, U and V inside the 4-byte group that holds two pixels,
// indexed by format minus 16; for format 16, {0, 2, 1, 3} stores Y0, U, Y1, V in that byte order.
const int8_t kYuv422Order[8][4] = {  // Y0, Y1, U, V for formats 16..23
    {0, 2, 1, 3}, {0, 2, 3, 1}, {0, 1, 2, 3}, {0, 1, 3, 2}, {1, 3, 2, 0}, {1, 3, 0, 2}, {2, 3, 1, 0}, {2, 3, 0, 1}};
// Each row gives the byte index of Y, U and V inside a 3-byte pixel, indexed by format minus 30.
const int8_t kYuv444Order[6][3] = {  // Y, U, V for formats 30..35
    {0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};

// Writes count copies of the patLen-byte pattern at the start of each of rows rows, stepping
// stride bytes per row. Bytes of a row past count * patLen are left as they were, and the caller
// must make stride and the plane large enough. A null plane, or a row or element count below 1,
// writes nothing.
void fillRows(uint8_t* plane, int32_t stride, int32_t rows, int64_t count, const uint8_t* pattern, int patLen) {
    if (!plane || rows < 1 || count < 1) return;
    for (int32_t y = 0; y < rows; ++y) {
        // The row offset is formed in 64 bits so that a large row index times stride does not
        // overflow 32-bit arithmetic.
        uint8_t* row = plane + static_cast<int64_t>(y) * stride;
        if (patLen == 1) {
            // A one-byte pattern reduces to memset, which writes the same bytes as the copy loop.
            memset(row, pattern[0], static_cast<size_t>(count));
            continue;
        }
        for (int64_t i = 0; i < count; ++i) memcpy(row + i * patLen, pattern, patLen);
    }
}

// A null image or one with no pixels makes each fill below return COM_OK without writing.
inline bool usable(const ComImage* img) { return img && img->width >= 1 && img->height >= 1; }

}  // namespace

uint32_t ComImage_fillAll(ComImage* img, uint8_t value) {
    if (!usable(img)) return COM_OK;
    fillRows(img->plane0, img->stride0, img->height, img->width, &value, 1);
    return COM_OK;
}

uint32_t ComImage_fill16(ComImage* img, uint16_t value) {
    if (!usable(img)) return COM_OK;
    uint8_t p[2];
    // Copying the 16-bit value's bytes keeps host byte order, so each pixel holds what a 16-bit
    // store of value would write.
    memcpy(p, &value, 2);
    fillRows(img->plane0, img->stride0, img->height, img->width, p, 2);
    return COM_OK;
}

uint32_t ComImage_fill88(ComImage* img, uint8_t c0, uint8_t c1) {
    if (!usable(img)) return COM_OK;
    const uint8_t p[2] = {c0, c1};
    fillRows(img->plane0, img->stride0, img->height, img->width, p, 2);
    return COM_OK;
}

uint32_t ComImage_fill1616(ComImage* img, uint16_t c0, uint16_t c1) {
    if (!usable(img)) return COM_OK;
    uint16_t w[2] = {c0, c1};
    uint8_t p[4];
    memcpy(p, w, 4);
    fillRows(img->plane0, img->stride0, img->height, img->width, p, 4);
    return COM_OK;
}

uint32_t ComImage_fill24(ComImage* img, uint8_t c0, uint8_t c1, uint8_t c2) {
    if (!usable(img)) return COM_OK;
    const uint8_t p[3] = {c0, c1, c2};
    fillRows(img->plane0, img->stride0, img->height, img->width, p, 3);
    return COM_OK;
}

uint32_t ComImage_fillRgba(ComImage* img, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
    if (!usable(img)) return COM_OK;
    int f = img->format;
    // Formats outside 5..15, format 4 included, use row 0, which places b, g, r, a in bytes 0..3;
    // for format 9 the row {2, 1, 0, 3} stores r first and b third.
    const int8_t* o = (f >= 5 && f <= 15) ? kRgbaOrder[f - 4] : kRgbaOrder[0];
    uint8_t p[4];
    p[o[0]] = b;
    p[o[1]] = g;
    p[o[2]] = r;
    p[o[3]] = a;
    fillRows(img->plane0, img->stride0, img->height, img->width, p, 4);
    return COM_OK;
}

uint32_t ComImage_fillYuv422Packed(ComImage* img, uint8_t b0, uint8_t b1, uint8_t b2, uint8_t b3) {
    if (!usable(img)) return COM_OK;
    const uint8_t p[4] = {b0, b1, b2, b3};
    // One 4-byte pattern spans two pixels, so the count is width halved and rounded up: width 5
    // gives 3 groups, 12 bytes per row.
    fillRows(img->plane0, img->stride0, img->height, (static_cast<int64_t>(img->width) + 1) / 2, p, 4);
    return COM_OK;
}

uint32_t ComImage_fillYuv420Planar(ComImage* img, uint8_t y, uint8_t u, uint8_t v) {
    if (!usable(img)) return COM_OK;
    // Chroma planes are half the width and half the height, rounded up: a 5 by 3 image has 3 by 2
    // chroma planes.
    int32_t cw = (img->width + 1) / 2, ch = (img->height + 1) / 2;
    fillRows(img->plane0, img->stride0, img->height, img->width, &y, 1);
    fillRows(img->plane1, img->stride1, ch, cw, &u, 1);
    fillRows(img->plane2, img->stride2, ch, cw, &v, 1);
    return COM_OK;
}

uint32_t ComImage_fillYuv420Semiplanar(ComImage* img, uint8_t y, uint8_t c0, uint8_t c1) {
    if (!usable(img)) return COM_OK;
    const uint8_t p[2] = {c0, c1};
    fillRows(img->plane0, img->stride0, img->height, img->width, &y, 1);
    // The second plane holds c0, c1 pairs, one pair per chroma sample, on half as many rows as
    // luma.
    fillRows(img->plane1, img->stride1, (img->height + 1) / 2, (img->width + 1) / 2, p, 2);
    return COM_OK;
}

uint32_t ComImage_fillYuv422Planar(ComImage* img, uint8_t y, uint8_t u, uint8_t v) {
    if (!usable(img)) return COM_OK;
    // Here chroma is halved across only; each chroma plane has as many rows as luma.
    int32_t cw = (img->width + 1) / 2;
    fillRows(img->plane0, img->stride0, img->height, img->width, &y, 1);
    fillRows(img->plane1, img->stride1, img->height, cw, &u, 1);
    fillRows(img->plane2, img->stride2, img->height, cw, &v, 1);
    return COM_OK;
}

uint32_t ComImage_fillYuv422Semiplanar(ComImage* img, uint8_t y, uint8_t c0, uint8_t c1) {
    if (!usable(img)) return COM_OK;
    const uint8_t p[2] = {c0, c1};
    fillRows(img->plane0, img->stride0, img->height, img->width, &y, 1);
    fillRows(img->plane1, img->stride1, img->height, (img->width + 1) / 2, p, 2);
    return COM_OK;
}

uint32_t ComImage_fillYuv444Planar(ComImage* img, uint8_t y, uint8_t u, uint8_t v) {
    if (!usable(img)) return COM_OK;
    fillRows(img->plane0, img->stride0, img->height, img->width, &y, 1);
    fillRows(img->plane1, img->stride1, img->height, img->width, &u, 1);
    fillRows(img->plane2, img->stride2, img->height, img->width, &v, 1);
    return COM_OK;
}

// Every sample is 16 bits: the luma pattern is 2 bytes per pixel and the chroma pattern 4 bytes
// per pair, both in host byte order, with chroma at half width and half height.
uint32_t ComImage_fillYuv16Semiplanar(ComImage* img, uint16_t y, uint16_t c0, uint16_t c1) {
    if (!usable(img)) return COM_OK;
    uint8_t py[2];
    memcpy(py, &y, 2);
    uint16_t c[2] = {c0, c1};
    uint8_t pc[4];
    memcpy(pc, c, 4);
    fillRows(img->plane0, img->stride0, img->height, img->width, py, 2);
    fillRows(img->plane1, img->stride1, (img->height + 1) / 2, (img->width + 1) / 2, pc, 4);
    return COM_OK;
}

// Outputs given as null are skipped; for a format outside 4..15 none is written and
// COM_E_UNSUPPORTED is returned.
uint32_t ComImage_getRgbaOrder(int32_t* b, int32_t* g, int32_t* r, int32_t* a, int32_t format) {
    if (format < 4 || format > 15) return COM_E_UNSUPPORTED;
    const int8_t* o = kRgbaOrder[format - 4];
    if (b) *b = o[0];
    if (g) *g = o[1];
    if (r) *r = o[2];
    if (a) *a = o[3];
    return COM_OK;
}

// Same lookup as the RGBA one, for the packed 4:2:2 formats 16..23.
uint32_t ComImage_getYuv422Order(int32_t* y0, int32_t* y1, int32_t* u, int32_t* v, int32_t format) {
    if (format < 16 || format > 23) return COM_E_UNSUPPORTED;
    const int8_t* o = kYuv422Order[format - 16];
    if (y0) *y0 = o[0];
    if (y1) *y1 = o[1];
    if (u) *u = o[2];
    if (v) *v = o[3];
    return COM_OK;
}

uint32_t ComImage_getYuv444Order(int32_t* y, int32_t* u, int32_t* v, int32_t format) {
    if (format < 30 || format > 35) return COM_E_UNSUPPORTED;
    const int8_t* o = kYuv444Order[format - 30];
    if (y) *y = o[0];
    if (u) *u = o[1];
    if (v) *v = o[2];
    return COM_OK;
}
