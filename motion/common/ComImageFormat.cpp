// Engine format table: names, 16-byte layout rows, plane geometry and family predicates.
#include <string.h>

#include "motion/common/ComImage.h"

namespace {

// Indexed by format code: the position in this list is the code that formatFromName returns and
// that formatName looks up.
const char* const kNames[COM_FMT_COUNT] = {
    "NONE", "RGB565", "RGB888", "BGR888", "BGRA8888", "BRGA8888", "GBRA8888", "GRBA8888", "RBGA8888",
    "RGBA8888", "ABGR8888", "ABRG8888", "AGBR8888", "AGRB8888", "ARBG8888", "ARGB8888", "YUV422_YUYV",
    "YUV422_YVYU", "YUV422_YYUV", "YUV422_YYVU", "YUV422_VYUY", "YUV422_UYVY", "YUV422_VUYY", "YUV422_UVYY",
    "YUV422_PLANAR", "YUV422_SEMIPLANAR", "YUV420_PLANAR", "YUV420_SEMIPLANAR", "YVU422_SEMIPLANAR",
    "YVU420_SEMIPLANAR", "YUV444_YUV", "YUV444_YVU", "YUV444_UYV", "YUV444_VYU", "YUV444_UVY", "YUV444_VUY",
    "YUV444_PLANAR", "YUV10B420_SEMIPLANAR", "YVU10B420_SEMIPLANAR", "YUV10B_PACKED_LE_420S", "BAYER8_RGGB",
    "BAYER8_GRBG", "BAYER8_GBRG", "BAYER8_BGGR", "BAYER10_UNPACKED_RGGB", "BAYER10_UNPACKED_GRBG",
    "BAYER10_UNPACKED_GBRG", "BAYER10_UNPACKED_BGGR", "BAYER10_M8L2PACKED_RGGB", "BAYER10_M8L2PACKED_GRBG",
    "BAYER10_M8L2PACKED_GBRG", "BAYER10_M8L2PACKED_BGGR", "BAYER12_UNPACKED_RGGB", "BAYER12_UNPACKED_GRBG",
    "BAYER12_UNPACKED_GBRG", "BAYER12_UNPACKED_BGGR", "BAYER16_RGGB", "BAYER16_GRBG", "BAYER16_GBRG",
    "BAYER16_BGGR", "UINT8", "INT32", "HSV", "LAB", "UINT16", "RGB161616", "FLOAT", "UINT88", "INT16",
    "UINT1616", "YUV9_44_UV", "YUV9_44_VU"};

// Rows: plane0 (bytes, pixels, rowMul, rowShift), plane1, plane2, 0, hAlign, 0, vShift.
#define ROW1(b, p, h) {b, p, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, h, 0, 0}
// One 16-byte row per format. Bytes 4p to 4p+3 describe plane p as bytes per pixel group, pixels
// per group, a row multiplier and a row shift; byte 13 is the horizontal alignment in pixels and
// byte 15 the vertical shift. A plane whose byte count is 0 is absent, and ROW1 fills only plane 0
// with a vertical shift of 0.
const uint8_t kLayout[COM_FMT_COUNT][16] = {
    {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},  // 0 NONE
    ROW1(2, 1, 1),                                      // 1 RGB565
    ROW1(3, 1, 1), ROW1(3, 1, 1),                       // 2, 3
    ROW1(4, 1, 1), ROW1(4, 1, 1), ROW1(4, 1, 1), ROW1(4, 1, 1), ROW1(4, 1, 1), ROW1(4, 1, 1),  // 4..9
    ROW1(4, 1, 1), ROW1(4, 1, 1), ROW1(4, 1, 1), ROW1(4, 1, 1), ROW1(4, 1, 1), ROW1(4, 1, 1),  // 10..15
    ROW1(4, 2, 2), ROW1(4, 2, 2), ROW1(4, 2, 2), ROW1(4, 2, 2),                                // 16..19
    ROW1(4, 2, 2), ROW1(4, 2, 2), ROW1(4, 2, 2), ROW1(4, 2, 2),                                // 20..23
    {1, 1, 1, 0, 1, 2, 1, 0, 1, 2, 1, 0, 0, 2, 0, 0},  // 24 YUV422_PLANAR
    {1, 1, 1, 0, 2, 2, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0},  // 25 YUV422_SEMIPLANAR
    {1, 1, 1, 0, 1, 2, 1, 1, 1, 2, 1, 1, 0, 2, 0, 1},  // 26 YUV420_PLANAR
    {1, 1, 1, 0, 2, 2, 1, 1, 0, 0, 0, 0, 0, 2, 0, 1},  // 27 YUV420_SEMIPLANAR
    {1, 1, 1, 0, 2, 2, 1, 0, 0, 0, 0, 0, 0, 2, 0, 0},  // 28 YVU422_SEMIPLANAR
    {1, 1, 1, 0, 2, 2, 1, 1, 0, 0, 0, 0, 0, 2, 0, 1},  // 29 YVU420_SEMIPLANAR
    ROW1(3, 1, 1), ROW1(3, 1, 1), ROW1(3, 1, 1), ROW1(3, 1, 1), ROW1(3, 1, 1), ROW1(3, 1, 1),  // 30..35
    {1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0, 1, 0, 0},  // 36 YUV444_PLANAR
    {2, 1, 1, 0, 4, 2, 1, 1, 0, 0, 0, 0, 0, 2, 0, 1},  // 37
    {2, 1, 1, 0, 4, 2, 1, 1, 0, 0, 0, 0, 0, 2, 0, 1},  // 38
    {4, 3, 1, 0, 8, 6, 1, 1, 0, 0, 0, 0, 0, 6, 0, 1},  // 39
    ROW1(1, 1, 1), ROW1(1, 1, 1), ROW1(1, 1, 1), ROW1(1, 1, 1),  // 40..43
    ROW1(2, 1, 1), ROW1(2, 1, 1), ROW1(2, 1, 1), ROW1(2, 1, 1),  // 44..47
    ROW1(5, 4, 4), ROW1(5, 4, 4), ROW1(5, 4, 4), ROW1(5, 4, 4),  // 48..51
    ROW1(2, 1, 1), ROW1(2, 1, 1), ROW1(2, 1, 1), ROW1(2, 1, 1),  // 52..55
    ROW1(2, 1, 1), ROW1(2, 1, 1), ROW1(2, 1, 1), ROW1(2, 1, 1),  // 56..59
    ROW1(1, 1, 1),   // 60 UINT8
    ROW1(4, 1, 1),   // 61 INT32
    ROW1(3, 1, 1),   // 62 HSV
    ROW1(12, 1, 1),  // 63 LAB
    ROW1(2, 1, 1),   // 64 UINT16
    ROW1(6, 1, 1),   // 65 RGB161616
    ROW1(4, 1, 1),   // 66 FLOAT
    ROW1(2, 1, 1),   // 67 UINT88
    ROW1(2, 1, 1),   // 68 INT16
    ROW1(4, 1, 1),   // 69 UINT1616
    {1, 1, 1, 0, 2, 4, 1, 2, 0, 0, 0, 0, 0, 4, 0, 2},  // 70
    {1, 1, 1, 0, 2, 4, 1, 2, 0, 0, 0, 0, 0, 4, 0, 2},  // 71
};
#undef ROW1

// Per-plane results of geometry in 64 bits; a size of -1 marks a product that overflowed.
struct Geometry {
    int64_t stride[3];
    int64_t rows[3];
    int64_t size[3];
};

// Plane geometry in 64-bit arithmetic (the results are returned as 32-bit values by the query).
void geometry(int32_t width, int32_t height, int32_t f, Geometry* g) {
    const uint8_t* L = kLayout[f];
    int64_t hAlign = L[13];
    int64_t vShift = L[15];
    // Width rounded up to whole alignment units, counted in units: width 5 with alignment 2 gives
    // 3. Format 0 or an alignment of 0 gives 0, so every plane gets stride 0.
    int64_t groups = (f == 0 || hAlign == 0) ? 0 : (static_cast<int64_t>(width) + hAlign - 1) / hAlign;
    // Height rounded up to a multiple of 2 to the vertical shift, counted in those units: height 3
    // with shift 1 gives 2.
    int64_t alignedRows = (static_cast<int64_t>(height) + (int64_t(1) << vShift) - 1) >> vShift;
    for (int p = 0; p < 3; ++p) {
        int64_t bytes = L[4 * p], pixels = L[4 * p + 1], mul = L[4 * p + 2], shift = L[4 * p + 3];
        // An absent plane reports zero stride, rows and size.
        if (bytes == 0) {
            g->stride[p] = 0;
            g->rows[p] = (p == 0 && f == 0) ? 0 : 0;
            g->size[p] = 0;
            continue;
        }
        // Bytes per row are the padded width times bytes per pixel group. Format 26 at width 5
        // gives plane 0 a stride of 1*2*3/1 = 6 and plane 1 a stride of 1*2*3/2 = 3; a 5-byte,
        // 4-pixel packed row at width 6 gives 5*4*2/4 = 10.
        g->stride[p] = bytes * hAlign * groups / (pixels > 0 ? pixels : 1);
        // A plane whose row shift equals the vertical shift has one row per unit, while plane 0,
        // with row shift 0, gets the padded height. For format 26 at height 3, plane 0 has 2 << 1
        // = 4 rows and planes 1 and 2 have 2 rows, so the sizes are 24, 6 and 6.
        g->rows[p] = (alignedRows * mul) << (vShift - shift);
        int64_t size;
        // A product past 64 bits is marked unusable (-1); the query then reports 0.
        g->size[p] = __builtin_mul_overflow(g->rows[p], g->stride[p], &size) ? -1 : size;
    }
}

}  // namespace

// Byte 8 marks a third plane and byte 4 a second; format 0 counts as one plane and a code outside
// the table as none.
int32_t ComImage_planeCount(int32_t f) {
    if (f < 0 || f >= COM_FMT_COUNT) return 0;
    if (f == 0) return 1;
    const uint8_t* L = kLayout[f];
    return L[8] ? 3 : (L[4] ? 2 : 1);
}

// Exact, case-sensitive match; a null or unknown name returns 0, the same code as "NONE".
int32_t ComImage_formatFromName(const char* name) {
    if (!name) return 0;
    for (int32_t i = 0; i < COM_FMT_COUNT; ++i)
        if (strcmp(name, kNames[i]) == 0) return i;
    return 0;
}

const char* ComImage_formatName(int32_t code) {
    if (code < 0 || code >= COM_FMT_COUNT) return "(unknown)";
    return kNames[code];
}

// Query 0 is the total size; 1 and 3 give plane-0 rows, 2 plane-0 size and 4 plane-0 stride; 5 and
// 11 give plane-1 size, 6 and 12 plane-1 rows, 7 and 13 plane-1 stride; 8, 9 and 10 give plane-2
// size, rows and stride. An unknown format or query, or a negative dimension, gives 0. Format 26
// at 5 by 3 answers 36 for query 0 and 3 for query 7.
uint32_t ComImage_layoutInfo(int32_t width, int32_t height, int32_t format, int32_t query) {
    if (width < 0 || height < 0 || format < 0 || format >= COM_FMT_COUNT || query < 0 || query > 13) return 0;
    Geometry g;
    geometry(width, height, format, &g);
    int64_t v = 0;
    switch (query) {
        case 0:
            // One overflowed plane makes the total unusable, so it is reported as 0 below.
            v = (g.size[0] < 0 || g.size[1] < 0 || g.size[2] < 0) ? -1 : g.size[0] + g.size[1] + g.size[2];
            break;
        case 1: case 3: v = g.rows[0]; break;
        case 2: v = g.size[0]; break;
        case 4: v = g.stride[0]; break;
        case 5: case 11: v = g.size[1]; break;
        case 6: case 12: v = g.rows[1]; break;
        case 7: case 13: v = g.stride[1]; break;
        case 8: v = g.size[2]; break;
        case 9: v = g.rows[2]; break;
        case 10: v = g.stride[2]; break;
    }
    // A size that does not fit the 32-bit result cannot be laid out: report 0 (unusable).
    if (v < 0 || v > 0xFFFFFFFFll) return 0;
    return static_cast<uint32_t>(v);
}

// Answers the same queries with the same results as layoutInfo.
uint32_t ComImage_pixelOffset(int32_t width, int32_t height, int32_t format, int32_t query) {
    return ComImage_layoutInfo(width, height, format, query);
}

int32_t ComImage_isRgb(int32_t f) { return f >= 1 && f <= 3; }
int32_t ComImage_isRgba(int32_t f) { return f >= 4 && f <= 15; }
// Covers the 8-bit YUV codes 16..36, packed, planar and semiplanar; the 10-bit codes 37..39 and
// the codes 70 and 71 lie outside it.
int32_t ComImage_isYuv(int32_t f) { return f >= 16 && f <= 36; }
int32_t ComImage_isYuv422Packed(int32_t f) { return f >= 16 && f <= 23; }
int32_t ComImage_isYuv422(int32_t f) { return f >= 16 && f <= 25; }
int32_t ComImage_isYvu422Semiplanar(int32_t f) { return f == 28; }
int32_t ComImage_isYuv420(int32_t f) { return f == 26 || f == 27; }
int32_t ComImage_isYvu420Semiplanar(int32_t f) { return f == 29; }
int32_t ComImage_isYuv444Packed(int32_t f) { return f >= 30 && f <= 35; }
int32_t ComImage_isYuv444(int32_t f) { return f >= 30 && f <= 36; }
// The formats whose layout rows describe three planes; the two semiplanar predicates below split
// 25 and 27 from 28 and 29.
int32_t ComImage_isPlanarYuv(int32_t f) { return f == 24 || f == 26 || f == 36; }
int32_t ComImage_isSemiplanarUv(int32_t f) { return f == 25 || f == 27; }
int32_t ComImage_isSemiplanarVu(int32_t f) { return f == 28 || f == 29; }
int32_t ComImage_isYuv10Semiplanar(int32_t f) { return f == 37 || f == 38; }
int32_t ComImage_isYuv10Packed(int32_t f) { return f == 39; }
int32_t ComImage_isBayer8(int32_t f) { return f >= 40 && f <= 43; }
int32_t ComImage_isBayer10(int32_t f) { return f >= 44 && f <= 47; }
int32_t ComImage_isBayer10Packed(int32_t f) { return f >= 48 && f <= 51; }
int32_t ComImage_isBayer12(int32_t f) { return f >= 52 && f <= 55; }
int32_t ComImage_isBayer16(int32_t f) { return f >= 56 && f <= 59; }
// The Bayer formats stored as 2 bytes per sample, unpacked 10-bit, 12-bit and 16-bit; the packed
// 10-bit formats are excluded.
int32_t ComImage_isBayerWide(int32_t f) { return (f >= 44 && f <= 47) || (f >= 52 && f <= 59); }

// Returns the table row itself, 16 read-only bytes laid out as kLayout describes, or nullptr for a
// code outside the table.
const uint8_t* ComImage_layoutRow(int32_t f) {
    if (f < 0 || f >= COM_FMT_COUNT) return nullptr;
    return kLayout[f];
}
