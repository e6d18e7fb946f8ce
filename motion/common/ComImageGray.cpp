// Crop, integer down-scale and grey extraction into a UINT8 image: luma of YUV sources, green
// of RGB, RGBA and Bayer sources, deeper samples reduced to 8 bits.
#include <string.h>

#include "motion/common/ComImage.h"

namespace {

// Selects how sampleL reads a grey sample from plane 0 and how transformT reduces it to 8 bits.
enum Family { F_U8, F_U16, F_Y10, F_RGBA, F_P422, F_P444, F_RGB565, F_RGB888 };

// A read-only view of the source's first plane plus the byte offsets that pick the grey channel;
// makeSrc fills it and convertCommon reads through it.
struct Src {
    const uint8_t* p0;
    int64_t stride;
    int fam;
    int g;       // byte of green in an RGBA pixel
    int y0, y1;  // byte of Y0 / Y1 in a packed 4:2:2 group
    int y;       // byte of Y in a packed 4:4:4 pixel
};

// Reads two bytes as a little-endian value whatever the host byte order.
inline uint32_t rd16(const uint8_t* p) { return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8); }

// Returns the grey sample of source pixel (X, Y) before reduction to 8 bits; callers keep X and Y
// inside the plane.
inline uint32_t sampleL(const Src& s, int64_t X, int64_t Y) {
    const uint8_t* row = s.p0 + Y * s.stride;
    switch (s.fam) {
        case F_U8: return row[X];
        case F_U16:
        case F_Y10: return rd16(row + 2 * X);
        case F_RGBA: return row[4 * X + s.g];
        // Two pixels share a 4-byte group starting at byte 4 * (X / 2), and the pixel's parity
        // picks Y0 or Y1, so X = 5 reads byte 8 plus the Y1 offset.
        case F_P422: return row[2 * (X & ~static_cast<int64_t>(1)) + ((X & 1) ? s.y1 : s.y0)];
        case F_P444: return row[3 * X + s.y];
        // Keeps bits 5..10 of the 16-bit pixel as the top six bits of a byte, with the low two
        // bits 0: a pixel of 0x07E0 gives 252.
        case F_RGB565: return (rd16(row + 2 * X) >> 3) & 0xFCu;
        default: return row[3 * X + 1];  // RGB888: byte 1
    }
}

// Reduces a sample or an average to 8 bits. 16-bit samples keep their high byte, and 10-bit
// samples are rounded, (513 + 2) >> 2 = 128, with 1022 and above clamped to 255 so the rounding
// cannot reach 256. Other families are already 8-bit.
inline uint8_t transformT(int fam, uint32_t m) {
    if (fam == F_U16) return static_cast<uint8_t>(m >> 8);
    if (fam == F_Y10) return m >= 1022 ? 255 : static_cast<uint8_t>((m + 2) >> 2);
    return static_cast<uint8_t>(m);
}

// Output size of the rectangle at the factor (truncating division).
void outSize(const int32_t* rect, int32_t scale, int32_t* W, int32_t* H) {
    *W = static_cast<int32_t>((static_cast<int64_t>(rect[2]) - rect[0]) / scale);
    *H = static_cast<int32_t>((static_cast<int64_t>(rect[3]) - rect[1]) / scale);
}

// The rectangle must lie inside the source (in its mirrored form for a negative factor).
bool rectInside(const ComImage* src, const int32_t* rect, int32_t scale) {
    int32_t l = rect[0], t = rect[1], r = rect[2], b = rect[3];
    // With a positive factor the rectangle is left, top, right, bottom, with the right and bottom
    // edges exclusive and inside the image.
    if (scale > 0) return 0 <= l && l <= r && r <= src->width && 0 <= t && t <= b && b <= src->height;
    // With a negative factor, left and top are the starting pixel and right and bottom may reach
    // -1, so the walk runs leftward and upward: left 9, right -1 and factor -2 give (-1 - 9) / -2
    // = 5 columns, read at 9, 7, 5, 3 and 1.
    return -1 <= r && r <= l && l < src->width && -1 <= b && b <= t && t < src->height;
}

// Common frame: argument checks, output size, destination re-creation. Returns COM_OK and sets
// *proceed when pixels are to be written.
uint32_t beginFrame(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale, int32_t* W, int32_t* H,
                    bool* proceed) {
    *proceed = false;
    // A factor of 0 would divide by zero in outSize.
    if (!dst || !src || !rect || scale == 0) return COM_E_INVALID_ARG;
    // The rectangle is checked as given, before the output size is formed: an inverted or
    // outlying rectangle is refused even when it would give no output pixel.
    if (!rectInside(src, rect, scale)) return COM_E_INVALID_ARG;
    outSize(rect, scale, W, H);
    // A source without pixels is refused only when there is something to read.
    if (*W > 0 && *H > 0 && !src->plane0) return COM_E_INVALID_ARG;
    // The destination is re-created as a W by H UINT8 image before any pixel is written, even when
    // the result is empty.
    ComImage_create(dst, *W, *H, nullptr, COM_FMT_UINT8);
    if (*W == 0 || *H == 0) return COM_OK;  // an empty crop is an empty image, not a failure
    // A non-empty output whose plane could not be created reports COM_E_NO_MEMORY.
    if (!dst->plane0) return COM_E_NO_MEMORY;
    *proceed = true;
    return COM_OK;
}

// Writes one grey byte per output pixel: each reads one source sample or averages several,
// depending on the factor and on basic, then reduces it through transformT. beginFrame must run
// first, since it checks the rectangle and creates the destination.
uint32_t convertCommon(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale, const Src& s,
                       bool basic) {
    int32_t W, H;
    bool go;
    uint32_t st = beginFrame(dst, src, rect, scale, &W, &H, &go);
    if (!go) return st;
    int64_t X0 = rect[0], Y0 = rect[1];
    // A packed 4:2:2 crop starts on the first pixel of a group: a left edge of 3 reads from pixel
    // 2.
    if (s.fam == F_P422) X0 &= ~static_cast<int64_t>(1);
    // 8-bit samples at factor 1 need no reduction, so whole rows are copied.
    if (scale == 1 && s.fam == F_U8) {
        // Plain crop of 8-bit samples: whole rows at once (the same bytes as the sample loop).
        for (int32_t y = 0; y < H; ++y)
            memcpy(dst->plane0 + static_cast<int64_t>(y) * dst->stride0, s.p0 + (Y0 + y) * s.stride + X0,
                   static_cast<size_t>(W));
        return COM_OK;
    }
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* out = dst->plane0 + static_cast<int64_t>(y) * dst->stride0;
        for (int32_t x = 0; x < W; ++x) {
            uint32_t m;
            if (scale == 1) {
                m = sampleL(s, X0 + x, Y0 + y);
            } else if (scale == 2) {
                int64_t X = X0 + 2 * x, Y = Y0 + 2 * y;
                // Factor 2 averages only the top-left and bottom-right pixels of each 2 by 2
                // block, rounding down: 10 and 21 give 15.
                m = (sampleL(s, X, Y) + sampleL(s, X + 1, Y + 1)) / 2;
            } else if ((scale == 3 || scale == 4) && !basic) {
                int64_t X = X0 + static_cast<int64_t>(scale) * x, Y = Y0 + static_cast<int64_t>(scale) * y;
                m = (sampleL(s, X, Y) + sampleL(s, X + 2, Y) + sampleL(s, X, Y + 2) + sampleL(s, X + 2, Y + 2)) / 4;
            } else {
                // Other factors, negative ones and basic 3 or 4 take the block's first sample; a
                // negative factor steps backward from the rectangle's start.
                m = sampleL(s, X0 + static_cast<int64_t>(scale) * x, Y0 + static_cast<int64_t>(scale) * y);
            }
            // The reduction follows the averaging, so 16-bit averages are formed on full values
            // before the high byte is kept.
            out[x] = transformT(s.fam, m);
        }
    }
    return COM_OK;
}

// Starts from a zeroed view with the green offset at byte 1. A null source leaves the plane null,
// and beginFrame refuses a null source before any read.
Src makeSrc(const ComImage* src, int fam) {
    Src s;
    memset(&s, 0, sizeof s);
    s.p0 = src ? src->plane0 : nullptr;
    s.stride = src ? src->stride0 : 0;
    s.fam = fam;
    s.g = 1;
    return s;
}

// ---------------- Bayer ----------------
enum BayerKind { B_8, B_WIDE, B_PACKED };

// A mosaic view of the source's first plane: width keeps right-neighbour reads inside the row, and
// phase picks which checkerboard parity is green.
struct Bayer {
    const uint8_t* p0;
    int64_t stride;
    int64_t width;
    int kind;
    int phase;
};

// Packed samples use 5 bytes per 4 pixels and read byte X % 4 of the group holding X, so X = 6
// reads byte 7; the fifth byte of a group is never read here.
inline uint32_t sampleS(const Bayer& b, int64_t X, int64_t Y) {
    const uint8_t* row = b.p0 + Y * b.stride;
    if (b.kind == B_8) return row[X];
    if (b.kind == B_WIDE) return rd16(row + 2 * X);
    return row[5 * (X / 4) + X % 4];
}
// Green sites form a checkerboard: with phase 0 pixel (0, 0) is green, and with phase 1 pixel (1,
// 0) is.
inline bool green(const Bayer& b, int64_t X, int64_t Y) { return ((X + Y + b.phase) & 1) == 0; }
// The green site among columns X and X + 1 of row Y; a second column outside the image is not read.
inline uint32_t greenOfPair(const Bayer& b, int64_t X, int64_t Y) {
    // When X + 1 lies past the row's end, X is read whether or not it is green.
    if (green(b, X, Y) || X + 1 >= b.width) return sampleS(b, X, Y);
    return sampleS(b, X + 1, Y);
}

// Works like convertCommon, but every output byte is built from green sites only, with the
// per-factor sampling patterns below. shift is applied only to wide samples.
uint32_t bayerConvert(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale, int kind, int phase,
                      int shift) {
    // This check comes before beginFrame, so a negative factor leaves the destination unchanged.
    if (scale < 0) return COM_E_INVALID_ARG;  // the mosaic walk is defined for positive factors only
    int32_t W, H;
    bool go;
    uint32_t st = beginFrame(dst, src, rect, scale, &W, &H, &go);
    if (!go) return st;
    Bayer b;
    b.p0 = src->plane0;
    b.stride = src->stride0;
    b.width = src->width;
    b.kind = kind;
    b.phase = phase;
    int64_t X0 = rect[0], Y0 = rect[1];
    for (int32_t y = 0; y < H; ++y) {
        uint8_t* out = dst->plane0 + static_cast<int64_t>(y) * dst->stride0;
        for (int32_t x = 0; x < W; ++x) {
            // (X, Y) is the top-left source pixel of the output's block.
            int64_t X = X0 + static_cast<int64_t>(scale) * x, Y = Y0 + static_cast<int64_t>(scale) * y;
            uint32_t v;
            bool meanDone = false;
            if (scale == 1) {
                if (kind == B_PACKED) {
                    // Packed data takes the pixel itself when it is green and otherwise its right
                    // neighbour.
                    v = (green(b, X, Y) || X + 1 >= b.width) ? sampleS(b, X, Y) : sampleS(b, X + 1, Y);
                } else {
                    // Other kinds read the pair that starts at an even offset from the rectangle's
                    // left edge, so outputs 0 and 1 share one value. With left 3, both take the
                    // green of columns 3 and 4, and outputs 2 and 3 take that of columns 5 and 6.
                    v = greenOfPair(b, X0 + 2 * (x / 2), Y);
                }
            } else if (scale == 2) {
                // Each of the block's two rows holds one green; the two are averaged, rounding
                // down.
                v = (greenOfPair(b, X, Y) + greenOfPair(b, X, Y + 1)) >> 1;
            } else if (scale == 3) {
                // If the block's corner is green, its four corners, all at even offsets, are
                // green; otherwise the four edge midpoints are.
                if (green(b, X, Y))
                    v = sampleS(b, X, Y) + sampleS(b, X + 2, Y) + sampleS(b, X, Y + 2) + sampleS(b, X + 2, Y + 2);
                else
                    v = sampleS(b, X + 1, Y) + sampleS(b, X, Y + 1) + sampleS(b, X + 2, Y + 1) + sampleS(b, X + 1, Y + 2);
                v >>= 2;
            } else if (scale == 4) {
                // Rows Y and Y + 2 share parity, so greens sit at Xg and Xg + 2 on both.
                int64_t Xg = green(b, X, Y) ? X : X + 1;
                v = (sampleS(b, Xg, Y) + sampleS(b, Xg + 2, Y) + sampleS(b, Xg, Y + 2) + sampleS(b, Xg + 2, Y + 2)) >> 2;
            } else if (scale == 5 && kind == B_8) {
                int64_t c = green(b, X, Y + 1) ? X : X + 1;  // first green column of row Y + 1
                int64_t first = c, last = c;  // last two greens of row Y + 3 among X .. X + 4
                last = (c == X) ? X + 2 : X + 1;
                v = (sampleS(b, first, Y + 1) + sampleS(b, first + 2, Y + 1) + sampleS(b, last, Y + 3) +
                     sampleS(b, last + 2, Y + 3)) >> 2;
            } else {
                // Any other factor, and 5 for the other kinds, averages every green in the scale
                // by scale block; a block of 6 holds 18.
                uint64_t sum = 0;
                uint32_t count = 0;
                for (int64_t yy = Y; yy < Y + scale; ++yy)
                    for (int64_t xx = X; xx < X + scale; ++xx)
                        if (green(b, xx, yy)) {
                            sum += sampleS(b, xx, yy);
                            ++count;
                        }
                // Wide sums are shifted before the division, so the mean is taken on reduced
                // values: a sum of 4000 over 4 greens with shift 2 gives 1000 / 4 = 250.
                if (kind == B_WIDE) v = count ? static_cast<uint32_t>((sum >> shift) / count) : 0;
                else v = count ? static_cast<uint32_t>(sum / count) : 0;
                meanDone = true;
            }
            // The fixed patterns shift after averaging; the general mean was already shifted.
            if (kind == B_WIDE && !meanDone) v >>= shift;
            // The cast keeps the low 8 bits of v.
            out[x] = static_cast<uint8_t>(v);
        }
    }
    return COM_OK;
}

// Within each group of four Bayer codes, the first and fourth get phase 1, so (0, 0) is not green;
// the two middle codes get phase 0.
inline int bayerPhase(int32_t f, int32_t base) {
    int k = f - base;
    return (k == 0 || k == 3) ? 1 : 0;
}

}  // namespace

uint32_t ComImage_scaleGrayFromUint8(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    return convertCommon(dst, src, rect, scale, makeSrc(src, F_U8), false);
}
// Same as the 8-bit conversion, except that factors 3 and 4 take one sample per block instead of a
// four-sample mean.
uint32_t ComImage_scaleGrayFromUint8Basic(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    return convertCommon(dst, src, rect, scale, makeSrc(src, F_U8), true);
}
uint32_t ComImage_scaleGrayFromUint16(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    return convertCommon(dst, src, rect, scale, makeSrc(src, F_U16), false);
}
// Reads only the first plane, as 8-bit luma, so the chroma planes are never touched.
uint32_t ComImage_scaleGrayFromYuvPlanes(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    return convertCommon(dst, src, rect, scale, makeSrc(src, F_U8), false);
}
// Reads the first plane as little-endian 16-bit luma and rounds it to 8 bits.
uint32_t ComImage_scaleGrayFromYuv10Semiplanar(ComImage* dst, const ComImage* src, const int32_t* rect,
                                               int32_t scale) {
    return convertCommon(dst, src, rect, scale, makeSrc(src, F_Y10), false);
}
uint32_t ComImage_scaleGrayFromRgba(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    Src s = makeSrc(src, F_RGBA);
    int32_t b, g, r, a;
    // Formats 5..15 take their green byte from the order table; format 4 and any other format keep
    // byte 1, which is also row 0's green.
    if (src && src->format >= 5 && src->format <= 15 && ComImage_getRgbaOrder(&b, &g, &r, &a, src->format) == 0)
        s.g = g;
    return convertCommon(dst, src, rect, scale, s, false);
}
uint32_t ComImage_scaleGrayFromYuv422Packed(ComImage* dst, const ComImage* src, const int32_t* rect,
                                            int32_t scale) {
    // The order lookup below needs src->format, so the arguments are checked first; a format
    // outside 16..23 is refused as an invalid argument.
    if (!dst || !src || !rect || scale == 0) return COM_E_INVALID_ARG;
    Src s = makeSrc(src, F_P422);
    int32_t u, v;
    if (ComImage_getYuv422Order(&s.y0, &s.y1, &u, &v, src->format) != 0) return COM_E_INVALID_ARG;
    return convertCommon(dst, src, rect, scale, s, false);
}
uint32_t ComImage_scaleGrayFromYuv444Packed(ComImage* dst, const ComImage* src, const int32_t* rect,
                                            int32_t scale) {
    // The same checks for the packed 4:4:4 formats 30..35.
    if (!dst || !src || !rect || scale == 0) return COM_E_INVALID_ARG;
    Src s = makeSrc(src, F_P444);
    int32_t u, v;
    if (ComImage_getYuv444Order(&s.y, &u, &v, src->format) != 0) return COM_E_INVALID_ARG;
    return convertCommon(dst, src, rect, scale, s, false);
}
uint32_t ComImage_scaleGrayFromRgb565(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    return convertCommon(dst, src, rect, scale, makeSrc(src, F_RGB565), false);
}
uint32_t ComImage_scaleGrayFromRgb888(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    return convertCommon(dst, src, rect, scale, makeSrc(src, F_RGB888), false);
}
uint32_t ComImage_scaleGrayFromBayer8(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    if (!dst || !src || !ComImage_isBayer8(src->format)) return COM_E_INVALID_ARG;
    // The Bayer format carries its own phase, and 8-bit samples need no shift.
    return bayerConvert(dst, src, rect, scale, B_8, bayerPhase(src->format, 40), 0);
}
// Takes phase and shift from the caller and does not check the format; only the low bit of phase
// is used, and shift must lie in 0..31.
uint32_t ComImage_scaleGrayFromBayerWide(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale,
                                         int32_t phase, int32_t shift) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    if (shift < 0 || shift > 31) return COM_E_INVALID_ARG;
    return bayerConvert(dst, src, rect, scale, B_WIDE, phase & 1, shift);
}
uint32_t ComImage_scaleGrayFromBayer10(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    if (!dst || !src || !ComImage_isBayer10(src->format)) return COM_E_INVALID_ARG;
    // The shift brings the samples to 8 bits: 2 for 10-bit data, 4 for 12-bit and 8 for 16-bit
    // below.
    return ComImage_scaleGrayFromBayerWide(dst, src, rect, scale, bayerPhase(src->format, 44), 2);
}
uint32_t ComImage_scaleGrayFromBayer12(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    if (!dst || !src || !ComImage_isBayer12(src->format)) return COM_E_INVALID_ARG;
    return ComImage_scaleGrayFromBayerWide(dst, src, rect, scale, bayerPhase(src->format, 52), 4);
}
uint32_t ComImage_scaleGrayFromBayer16(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    if (!dst || !src || !ComImage_isBayer16(src->format)) return COM_E_INVALID_ARG;
    return ComImage_scaleGrayFromBayerWide(dst, src, rect, scale, bayerPhase(src->format, 56), 8);
}
uint32_t ComImage_scaleGrayFromBayer10Packed(ComImage* dst, const ComImage* src, const int32_t* rect,
                                             int32_t scale) {
    if (!dst || !src || !ComImage_isBayer10Packed(src->format)) return COM_E_INVALID_ARG;
    return bayerConvert(dst, src, rect, scale, B_PACKED, bayerPhase(src->format, 48), 0);
}

// Chooses the converter from the source format. Codes 0, 3, 39, 61 to 63, 65 to 71 and codes
// outside the table return COM_E_UNSUPPORTED.
uint32_t ComImage_convert(ComImage* dst, const ComImage* src, const int32_t* rect, int32_t scale) {
    if (scale == 0) return COM_E_INVALID_ARG;
    if (!src) return COM_E_INVALID_ARG;
    int32_t f = src->format;
    if (f == 1) return ComImage_scaleGrayFromRgb565(dst, src, rect, scale);
    if (f == 2) return ComImage_scaleGrayFromRgb888(dst, src, rect, scale);
    if (f >= 4 && f <= 15) return ComImage_scaleGrayFromRgba(dst, src, rect, scale);
    if (f >= 16 && f <= 23) return ComImage_scaleGrayFromYuv422Packed(dst, src, rect, scale);
    if ((f >= 24 && f <= 29) || f == 36) return ComImage_scaleGrayFromYuvPlanes(dst, src, rect, scale);
    if (f >= 30 && f <= 35) return ComImage_scaleGrayFromYuv444Packed(dst, src, rect, scale);
    if (f == 37 || f == 38) return ComImage_scaleGrayFromYuv10Semiplanar(dst, src, rect, scale);
    if (f >= 40 && f <= 43) return ComImage_scaleGrayFromBayer8(dst, src, rect, scale);
    if (f >= 44 && f <= 47) return ComImage_scaleGrayFromBayer10(dst, src, rect, scale);
    if (f >= 48 && f <= 51) return ComImage_scaleGrayFromBayer10Packed(dst, src, rect, scale);
    if (f >= 52 && f <= 55) return ComImage_scaleGrayFromBayer12(dst, src, rect, scale);
    if (f >= 56 && f <= 59) return ComImage_scaleGrayFromBayer16(dst, src, rect, scale);
    if (f == 60) return ComImage_scaleGrayFromUint8(dst, src, rect, scale);
    if (f == 64) return ComImage_scaleGrayFromUint16(dst, src, rect, scale);
    return COM_E_UNSUPPORTED;
}
