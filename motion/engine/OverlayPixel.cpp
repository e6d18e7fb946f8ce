// Debug overlay: pixel writers, blenders, readers and the fixed-point colour conversions.
#include <pthread.h>
#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/engine/Overlay.h"
#include "motion/engine/OverlayState.h"

namespace {

// A plane index other than 0 or 1 selects plane 2.
inline uint8_t* row(const ComImage* im, int plane, int32_t y) {
    uint8_t* p = plane == 0 ? im->plane0 : (plane == 1 ? im->plane1 : im->plane2);
    int32_t s = plane == 0 ? im->stride0 : (plane == 1 ? im->stride1 : im->stride2);
    return p + static_cast<int64_t>(y) * s;
}

bool inside(const ComImage* im, int32_t x, int32_t y) { return x >= 0 && y >= 0 && x < im->width && y < im->height; }

bool yuvFamily(int32_t f) { return (f >= 16 && f <= 36) || f == COM_FMT_UINT8 || f == COM_FMT_INT32; }
bool rgbFamily(int32_t f) { return f >= 1 && f <= 3; }
// Images whose samples are colour forms other than YCbCr: RGB, HSV and Lab.
bool nonYuvFamily(int32_t f) { return rgbFamily(f) || f == COM_FMT_HSV || f == COM_FMT_LAB; }

// Tables of the Lab conversion, computed once with the engine's bit-exact power function.
int32_t gLin[256], gCbrt[1025];
// pthread_once builds the tables on the first Lab conversion, whatever thread makes it.
pthread_once_t gLabOnce = PTHREAD_ONCE_INIT;

// gLin holds the piecewise linear/power curve of each 8-bit level, in Q15. gCbrt holds the cube
// root at 1025 evenly spaced points of 0..1, in Q15, so gCbrt[1024] = 32768.
void buildLabTables() {
    for (int i = 0; i < 256; ++i) {
        double x = i / 255.0;
        double t = x <= 0.04045 ? x / 12.92 : ComMath_pow((x + 0.055) / 1.055, 2.4);
        gLin[i] = static_cast<int32_t>(ComMath_floor(32768.0 * t));
    }
    for (int i = 0; i <= 1024; ++i) gCbrt[i] = static_cast<int32_t>(ComMath_floor(32768.0 * ComMath_pow(i / 1024.0, 1.0 / 3.0)));
}

// T is a Q30 value: a Q15 coefficient times a Q15 gLin entry. Below the threshold the result is
// linear in T. Above it, the index (T + 2^19) >> 20 rounds T to the 1/1024 steps of gCbrt and is
// capped at 1024; for example, T = 2^30 gives index 1024 and a result of 32768. The result is Q15.
int32_t labF(int32_t T) {
    if (T < 9509544) return ((((T + 16384) >> 15) * 255166 + 16384) >> 15) + 4520;
    int32_t i = (T + 524288) >> 20;
    return gCbrt[i > 1024 ? 1024 : i];
}

// HSV images hold three bytes per pixel in plane 0, ordered h, s, v.
uint8_t* hsvAt(const ComImage* im, int32_t x, int32_t y) { return row(im, 0, y) + static_cast<int64_t>(x) * 3; }

// INT32 and Lab images hold 4-byte samples, read and written through memcpy (OverlayState.h).
uint8_t* int32At(const ComImage* im, int32_t x, int32_t y) { return row(im, 0, y) + static_cast<int64_t>(x) * 4; }

// The three samples (L, a, b) of a Lab pixel.
uint8_t* labAt(const ComImage* im, int32_t x, int32_t y) { return row(im, 0, y) + static_cast<int64_t>(x) * 12; }
// memcpy reads the three 4-byte samples without needing the row to be aligned.
void loadLab(const ComImage* im, int32_t x, int32_t y, int32_t* L, int32_t* a, int32_t* b) {
    int32_t q[3];
    memcpy(q, labAt(im, x, y), sizeof q);
    *L = q[0];
    *a = q[1];
    *b = q[2];
}
void storeLab(const ComImage* im, int32_t x, int32_t y, const int32_t* q) { memcpy(labAt(im, x, y), q, 3 * sizeof *q); }

// Lab samples blended towards c by alpha: ((256 - alpha) s + alpha c + 128) >> 8 in 32-bit
// wrapping arithmetic.
void blendLab(const ComImage* im, int32_t x, int32_t y, const int32_t* c, uint8_t alpha) {
    int32_t q[3];
    loadLab(im, x, y, &q[0], &q[1], &q[2]);
    // The products wrap in unsigned 32-bit arithmetic; the low 32 bits are then taken as signed
    // before the shift.
    for (int i = 0; i < 3; ++i)
        q[i] = static_cast<int32_t>(static_cast<uint32_t>((256 - alpha) * static_cast<uint32_t>(q[i]) +
                                                          alpha * static_cast<uint32_t>(c[i]) + 128u)) >> 8;
    storeLab(im, x, y, q);
}

}  // namespace

// Returns pointers to the bytes holding the pixel's luma and chroma, plus y2, the partner luma of
// a packed 4:2:2 pair. Pointers that a format lacks stay null after the memset. There is no bounds
// check, and formats other than those listed (INT32 included) return false.
bool Overlay_yuvSites(const ComImage* im, int32_t x, int32_t yy, OverlayYuvSites* s) {
    memset(s, 0, sizeof *s);
    const int32_t f = im->format;
    if (f >= 16 && f <= 23) {
        // Packed 4:2:2 keeps two pixels in each four-byte group. (x * 2) & ~3 is the group's byte
        // offset; for example, x = 5 gives 8. The tables, indexed by f - 16, give the byte
        // positions inside the group.
        uint8_t* g = row(im, 0, yy) + ((static_cast<int64_t>(x) * 2) & ~3ll);
        static const int8_t yEven[8] = {0, 0, 0, 0, 1, 1, 2, 2}, yOdd[8] = {2, 2, 1, 1, 3, 3, 3, 3};
        static const int8_t uAt[8] = {1, 3, 2, 3, 2, 0, 1, 0}, vAt[8] = {3, 1, 3, 2, 0, 2, 0, 1};
        int k = f - 16;
        s->y = g + ((x & 1) ? yOdd[k] : yEven[k]);
        s->y2 = g + ((x & 1) ? yEven[k] : yOdd[k]);
        s->u = g + uAt[k];
        s->v = g + vAt[k];
        return true;
    }
    // Formats 24 and 26 have separate chroma planes 1 and 2; 25 and 27 to 29 interleave the chroma
    // pair in plane 1, with 28 and 29 putting V first. Formats 26, 27 and 29 halve the chroma
    // rows, and every format here halves the chroma columns.
    if (f >= 24 && f <= 29) {
        s->y = row(im, 0, yy) + x;
        if (f == 24 || f == 26) {
            int32_t cy = f == 26 ? yy >> 1 : yy;
            s->u = row(im, 1, cy) + (x >> 1);
            s->v = row(im, 2, cy) + (x >> 1);
        } else {
            int32_t cy = (f == 27 || f == 29) ? yy >> 1 : yy;
            uint8_t* c = row(im, 1, cy) + (x & ~1);
            bool vu = f == 28 || f == 29;
            s->u = vu ? c + 1 : c;
            s->v = vu ? c : c + 1;
        }
        return true;
    }
    // Each string spells out the byte order of one packed three-byte format.
    if (f >= 30 && f <= 35) {
        static const char* orders[6] = {"YUV", "YVU", "UYV", "VYU", "UVY", "VUY"};
        uint8_t* p = row(im, 0, yy) + static_cast<int64_t>(x) * 3;
        for (int i = 0; i < 3; ++i) {
            char c = orders[f - 30][i];
            (c == 'Y' ? s->y : (c == 'U' ? s->u : s->v)) = p + i;
        }
        return true;
    }
    // Format 36 has a full-resolution sample for each component in its own plane.
    if (f == 36) {
        s->y = row(im, 0, yy) + x;
        s->u = row(im, 1, yy) + x;
        s->v = row(im, 2, yy) + x;
        return true;
    }
    // For UINT8 only luma is set; u and v stay null, so callers treat chroma as absent.
    if (f == COM_FMT_UINT8) {
        s->y = row(im, 0, yy) + x;
        return true;
    }
    return false;
}

namespace {

// alpha 0 keeps s, but 255 does not quite reach n. For example, s = 0 and n = 255 give (65025 +
// 128) >> 8 = 254, while alpha 128 with s = 0 and n = 200 gives 100.
inline uint8_t blend(uint8_t s, uint8_t n, uint8_t alpha) {
    return static_cast<uint8_t>(((256 - alpha) * s + alpha * n + 128) >> 8);
}

// Turns a Q15 sum into a byte: negative sums become 0 and anything above 255 becomes 255.
inline uint8_t clampConv(int32_t sum) {
    if (sum < 0) return 0;
    int32_t v = sum >> 15;
    return static_cast<uint8_t>(v > 255 ? 255 : v);
}

}  // namespace

// The luma coefficients add up to 32769, so Y stays within 255 without a clamp. U and V can reach
// 256, for example U for pure blue (r = g = 0, b = 255), which is why they are capped at 255;
// their minimum is 1, so they need no lower clamp.
uint32_t Overlay_rgbToYuv(uint8_t r, uint8_t g, uint8_t b, uint8_t* y, uint8_t* u, uint8_t* v) {
    int32_t Y = (9798 * r + 19235 * g + 3736 * b + 16384) >> 15;
    int32_t U = ((-5538 * r - 10846 * g + 16384 * b + 16384) >> 15) + 128;
    int32_t V = ((16384 * r - 13730 * g - 2654 * b + 16384) >> 15) + 128;
    *y = static_cast<uint8_t>(Y);
    *u = static_cast<uint8_t>(U > 255 ? 255 : U);
    *v = static_cast<uint8_t>(V > 255 ? 255 : V);
    return 0;
}

// Each channel is a single Q15 sum whose constant term folds in the chroma offset; clampConv then
// rounds it down and clamps it to 0..255.
uint32_t Overlay_yuvToRgb(uint8_t y, uint8_t u, uint8_t v, uint8_t* r, uint8_t* g, uint8_t* b) {
    *r = clampConv(32768 * y + 45941 * v - 5864030);
    *g = clampConv(32768 * y - 11272 * u - 23396 * v + 4453958);
    *b = clampConv(32768 * y + 58065 * u - 7415923);
    return 0;
}

// The hue byte splits into six regions: region = 3h >> 7 runs from 0 to 5 (h = 255 gives 5), and f
// is the position within the region, from 0 to 254. For example, h = 0, s = 255, v = 255 gives u =
// p = 0, which is pure red.
uint32_t Overlay_hsvToRgb(uint8_t h, uint8_t s, uint8_t v, uint8_t* r, uint8_t* g, uint8_t* b) {
    if (s == 0) {
        *r = *g = *b = v;
        return 0;
    }
    // p, q and u are the falling and rising channel values within the region, each scaled by v.
    int32_t t = 3 * h, region = t >> 7, f = (t & 127) * 2;
    int32_t p = ((255 - s) * v) >> 8, q = ((255 - ((s * f) >> 8)) * v) >> 8;
    int32_t u = ((255 - (((256 - f) * s) >> 8)) * v) >> 8;
    int32_t o[3];
    switch (region) {
        case 0: o[0] = v; o[1] = u; o[2] = p; break;
        case 1: o[0] = q; o[1] = v; o[2] = p; break;
        case 2: o[0] = p; o[1] = v; o[2] = u; break;
        case 3: o[0] = p; o[1] = q; o[2] = v; break;
        case 4: o[0] = u; o[1] = p; o[2] = v; break;
        default: o[0] = v; o[1] = p; o[2] = q; break;
    }
    *r = static_cast<uint8_t>(o[0]);
    *g = static_cast<uint8_t>(o[1]);
    *b = static_cast<uint8_t>(o[2]);
    return 0;
}

// Hue is measured in sixths of 15360 each, so a full turn is 92160, and it is then scaled by 91 /
// 32768 to roughly 0..255. Pure green gives 30720 and then 85; its s of 256 is capped at 255. When
// r equals g and both exceed b, the green branch is taken.
uint32_t Overlay_rgbToHsv(uint8_t r, uint8_t g, uint8_t b, uint8_t* h, uint8_t* s, uint8_t* v) {
    int32_t hue = 0, mx, mn;
    if (r == g && g == b) {
        mx = mn = r;
    } else if (r > g && b < r) {
        mx = r;
        mn = g < b ? g : b;
        hue = (g - b) * 15360 / (r - mn);
    } else if (r <= g && b < g) {
        mx = g;
        mn = r < b ? r : b;
        hue = (b - r) * 15360 / (g - mn) + 30720;
    } else {
        mx = b;
        mn = r < g ? r : g;
        hue = (r - g) * 15360 / (b - mn) + 61440;
    }
    // A negative hue in the red region wraps around to the top of the turn.
    if (hue < 0) hue += 92160;
    int32_t hh = (hue * 91 + 16384) >> 15;
    *h = static_cast<uint8_t>(hh > 255 ? 255 : hh);
    int32_t ss = mx ? (mx - mn) * 256 / mx : 0;
    *s = static_cast<uint8_t>(ss > 255 ? 255 : (ss < 0 ? 0 : ss));
    *v = static_cast<uint8_t>(mx);
    return 0;
}

uint32_t Overlay_yuvToHsv(uint8_t y, uint8_t u, uint8_t v, uint8_t* h, uint8_t* s, uint8_t* vv) {
    uint8_t r, g, b;
    Overlay_yuvToRgb(y, u, v, &r, &g, &b);
    return Overlay_rgbToHsv(r, g, b, h, s, vv);
}

uint32_t Overlay_hsvToYuv(uint8_t h, uint8_t s, uint8_t v, uint8_t* y, uint8_t* u, uint8_t* vv) {
    uint8_t r, g, b;
    Overlay_hsvToRgb(h, s, v, &r, &g, &b);
    return Overlay_rgbToYuv(r, g, b, y, u, vv);
}

// Images of the RGB/HSV/Lab kind are plotted through the RGB conversion. INT32 stores Y as an
// integer, UINT8 writes only luma, and for packed 4:2:2 only the pixel's own luma is written,
// while the shared chroma pair is overwritten. The format is checked before the bounds.
uint32_t Overlay_plotPixelYuv(ComImage* im, int32_t x, int32_t y, uint8_t Y, uint8_t U, uint8_t V) {
    if (!im) return COM_E_INVALID_ARG;
    if (nonYuvFamily(im->format)) {
        uint8_t r, g, b;
        Overlay_yuvToRgb(Y, U, V, &r, &g, &b);
        return Overlay_plotPixelRgb(im, x, y, r, g, b);
    }
    if (!yuvFamily(im->format)) return COM_E_UNSUPPORTED;
    if (!inside(im, x, y)) return COM_E_INVALID_ARG;
    if (im->format == COM_FMT_INT32) {
        Overlay_storeInt32(int32At(im, x, y), Y);
        return 0;
    }
    OverlayYuvSites s;
    Overlay_yuvSites(im, x, y, &s);
    *s.y = Y;
    if (s.u) *s.u = U;
    if (s.v) *s.v = V;
    return 0;
}

// This and Overlay_plotPixelYuv call each other only across families, so each call forwards at
// most once.
uint32_t Overlay_plotPixelRgb(ComImage* im, int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b) {
    if (!im) return COM_E_INVALID_ARG;
    const int32_t f = im->format;
    if (yuvFamily(f)) {
        uint8_t Y, U, V;
        Overlay_rgbToYuv(r, g, b, &Y, &U, &V);
        return Overlay_plotPixelYuv(im, x, y, Y, U, V);
    }
    if (!nonYuvFamily(f)) return COM_E_UNSUPPORTED;
    if (!inside(im, x, y)) return COM_E_INVALID_ARG;
    if (f == COM_FMT_HSV) {
        uint8_t* q = hsvAt(im, x, y);
        return Overlay_rgbToHsv(r, g, b, &q[0], &q[1], &q[2]);
    }
    if (f == COM_FMT_LAB) {
        int32_t q[3];
        Overlay_rgbToLab(r, g, b, &q[0], &q[1], &q[2]);
        storeLab(im, x, y, q);
        return 0;
    }
    uint8_t* p = row(im, 0, y);
    // Format 1 packs the top 5 bits of r, 6 of g and 5 of b into a little-endian 16-bit word.
    if (f == 1) {
        uint16_t w = static_cast<uint16_t>(((r << 8) & 0xf800) | ((g & 0xfc) << 3) | (b >> 3));
        p[2 * x] = static_cast<uint8_t>(w & 0xff);
        p[2 * x + 1] = static_cast<uint8_t>(w >> 8);
    } else {
        uint8_t* q = p + static_cast<int64_t>(x) * 3;
        // Format 2 stores r, g, b; format 3 stores b, g, r.
        q[0] = f == 2 ? r : b;
        q[1] = g;
        q[2] = f == 2 ? b : r;
    }
    return 0;
}

// Only HSV images store the values as given. Any other image, including a null one, goes through
// RGB, where Overlay_plotPixelRgb deals with the null.
uint32_t Overlay_plotPixelHsv(ComImage* im, int32_t x, int32_t y, uint8_t h, uint8_t s, uint8_t v) {
    if (im && im->format == COM_FMT_HSV) {
        if (!inside(im, x, y)) return COM_E_INVALID_ARG;
        uint8_t* q = hsvAt(im, x, y);
        q[0] = h;
        q[1] = s;
        q[2] = v;
        return 0;
    }
    uint8_t r, g, b;
    Overlay_hsvToRgb(h, s, v, &r, &g, &b);
    return Overlay_plotPixelRgb(im, x, y, r, g, b);
}

// For packed 4:2:2, both lumas of the pair and the shared chroma are blended towards the colour.
// INT32 pixels are blended in 64-bit arithmetic using the same weights as blend.
uint32_t Overlay_blendPixelYuv(ComImage* im, int32_t x, int32_t y, uint8_t Y, uint8_t U, uint8_t V, uint8_t alpha) {
    if (!im) return COM_E_INVALID_ARG;
    if (nonYuvFamily(im->format)) {
        uint8_t r, g, b;
        Overlay_yuvToRgb(Y, U, V, &r, &g, &b);
        return Overlay_blendPixelRgb(im, x, y, r, g, b, alpha);
    }
    if (!yuvFamily(im->format)) return COM_E_UNSUPPORTED;
    if (!inside(im, x, y)) return COM_E_INVALID_ARG;
    if (im->format == COM_FMT_INT32) {
        uint8_t* w = int32At(im, x, y);
        const int64_t s = Overlay_loadInt32(w);
        Overlay_storeInt32(w, static_cast<int32_t>(((256 - alpha) * s + alpha * Y + 128) >> 8));
        return 0;
    }
    OverlayYuvSites s;
    Overlay_yuvSites(im, x, y, &s);
    *s.y = blend(*s.y, Y, alpha);
    if (s.y2) *s.y2 = blend(*s.y2, Y, alpha);
    if (s.u) *s.u = blend(*s.u, U, alpha);
    if (s.v) *s.v = blend(*s.v, V, alpha);
    return 0;
}

// HSV pixels blend each byte separately, Lab pixels blend their three integer samples, and RGB
// pixels are read, blended per channel and plotted again.
uint32_t Overlay_blendPixelRgb(ComImage* im, int32_t x, int32_t y, uint8_t r, uint8_t g, uint8_t b, uint8_t alpha) {
    if (!im) return COM_E_INVALID_ARG;
    const int32_t f = im->format;
    if (yuvFamily(f)) {
        uint8_t Y, U, V;
        Overlay_rgbToYuv(r, g, b, &Y, &U, &V);
        return Overlay_blendPixelYuv(im, x, y, Y, U, V, alpha);
    }
    if (!nonYuvFamily(f)) return COM_E_UNSUPPORTED;
    if (!inside(im, x, y)) return COM_E_INVALID_ARG;
    if (f == COM_FMT_HSV) {
        uint8_t c[3];
        Overlay_rgbToHsv(r, g, b, &c[0], &c[1], &c[2]);
        uint8_t* q = hsvAt(im, x, y);
        for (int i = 0; i < 3; ++i) q[i] = blend(q[i], c[i], alpha);
        return 0;
    }
    if (f == COM_FMT_LAB) {
        int32_t c[3];
        Overlay_rgbToLab(r, g, b, &c[0], &c[1], &c[2]);
        blendLab(im, x, y, c, alpha);
        return 0;
    }
    uint8_t cr, cg, cb;
    Overlay_readPixelRgb(im, x, y, &cr, &cg, &cb);
    return Overlay_plotPixelRgb(im, x, y, blend(cr, r, alpha), blend(cg, g, alpha), blend(cb, b, alpha));
}

// A pixel outside the image reads as Y = 0 with chroma 128, together with COM_E_INVALID_ARG. INT32
// samples are clamped to 0..255. Formats with no chroma (UINT8 and INT32) report chroma 128.
uint32_t Overlay_readPixelYuv(const ComImage* im, int32_t x, int32_t y, uint8_t* Y, uint8_t* U, uint8_t* V) {
    if (!im || !Y || !U || !V) return COM_E_INVALID_ARG;
    const int32_t f = im->format;
    if (!yuvFamily(f) && !nonYuvFamily(f)) return COM_E_UNSUPPORTED;
    if (!inside(im, x, y)) {
        *Y = 0;
        *U = *V = 128;
        return COM_E_INVALID_ARG;
    }
    if (nonYuvFamily(f)) {
        uint8_t r, g, b;
        Overlay_readPixelRgb(im, x, y, &r, &g, &b);
        return Overlay_rgbToYuv(r, g, b, Y, U, V);
    }
    if (f == COM_FMT_INT32) {
        const int32_t w = Overlay_loadInt32(int32At(im, x, y));
        *Y = static_cast<uint8_t>(w < 0 ? 0 : (w > 255 ? 255 : w));
        *U = *V = 128;
        return 0;
    }
    OverlayYuvSites s;
    Overlay_yuvSites(im, x, y, &s);
    *Y = *s.y;
    *U = s.u ? *s.u : 128;
    *V = s.v ? *s.v : 128;
    return 0;
}

uint32_t Overlay_readPixelRgb(const ComImage* im, int32_t x, int32_t y, uint8_t* r, uint8_t* g, uint8_t* b) {
    if (!im || !r || !g || !b) return COM_E_INVALID_ARG;
    const int32_t f = im->format;
    if (yuvFamily(f)) {
        uint8_t Y, U, V;
        uint32_t st = Overlay_readPixelYuv(im, x, y, &Y, &U, &V);
        // On a failed read, the output is black rather than the YCbCr of the fallback value.
        if (st) {
            *r = *g = *b = 0;
            return st;
        }
        return Overlay_yuvToRgb(Y, U, V, r, g, b);
    }
    if (!nonYuvFamily(f)) return COM_E_UNSUPPORTED;
    if (!inside(im, x, y)) {
        *r = *g = *b = 0;
        return COM_E_INVALID_ARG;
    }
    if (f == COM_FMT_HSV) {
        const uint8_t* q = hsvAt(im, x, y);
        return Overlay_hsvToRgb(q[0], q[1], q[2], r, g, b);
    }
    if (f == COM_FMT_LAB) {
        int32_t L, a, bb;
        loadLab(im, x, y, &L, &a, &bb);
        return Overlay_labToRgb(L, a, bb, r, g, b);
    }
    const uint8_t* p = row(im, 0, y);
    // Expanding 5:6:5 leaves the low bits at zero, so an r of 255 plotted in format 1 reads back
    // as 248.
    if (f == 1) {
        uint32_t w = p[2 * x] | (p[2 * x + 1] << 8);
        *r = static_cast<uint8_t>((w >> 8) & 0xf8);
        *g = static_cast<uint8_t>((w >> 3) & 0xfc);
        *b = static_cast<uint8_t>((w << 3) & 0xf8);
    } else {
        const uint8_t* q = p + static_cast<int64_t>(x) * 3;
        *r = f == 2 ? q[0] : q[2];
        *g = q[1];
        *b = f == 2 ? q[2] : q[0];
    }
    return 0;
}

// The XYZ sums are Q30, and L, a and b come out in Q15, where 524288 is 16 << 15. For white, Y is
// 32766 * 32768, labF gives 32768, and so L = 3276800, which is 100 << 15.
uint32_t Overlay_rgbToLab(uint8_t r, uint8_t g, uint8_t b, int32_t* L, int32_t* a, int32_t* bb) {
    pthread_once(&gLabOnce, buildLabTables);
    const int32_t lr = gLin[r], lg = gLin[g], lb = gLin[b];
    const int32_t X = 14218 * lr + 12329 * lg + 6223 * lb;
    const int32_t Y = 6966 * lr + 23435 * lg + 2365 * lb;
    const int32_t Z = 580 * lr + 3587 * lg + 28605 * lb;
    const int32_t fx = labF(X), fy = labF(Y), fz = labF(Z);
    *L = 116 * fy - 524288;
    *a = 500 * (fx - fy);
    *bb = 200 * (fy - fz);
    return 0;
}

uint32_t Overlay_labToRgb(int32_t L, int32_t a, int32_t b, uint8_t* r, uint8_t* g, uint8_t* bb) {
    // The inputs are taken as Q15 (the first factor is 2^-15) and the rest of the computation runs
    // in double.
    const double fy = (L * 3.0517578125e-05 + 16.0) * 0.008620689655172414;
    const double fx = fy + a * 6.103515625e-8, fz = fy + b * -1.52587890625e-7;
    auto t = [](double f) { return f > 0.20689655172413793 ? f * f * f : (f - 0.13793103448275862) * 0.12841854934601665; };
    const double X = 0.9504 * t(fx), Y = t(fy), Z = 1.0888 * t(fz);
    double c[3] = {3.241 * X - 1.5374 * Y - 0.4986 * Z, -0.9692 * X + 1.876 * Y + 0.0416 * Z,
                   0.0556 * X - 0.204 * Y + 1.057 * Z};
    uint8_t* out[3] = {r, g, bb};
    for (int i = 0; i < 3; ++i) {
        double k = c[i] <= 0.0031308 ? 12.92 * c[i] : 1.055 * ComMath_pow(c[i], 0.4166666666666667) - 0.055;
        k *= 256.0;
        // The negated test also sends a NaN to 0 before the byte cast.
        if (!(k > 0.0)) k = 0.0;
        if (k > 255.0) k = 255.0;
        *out[i] = static_cast<uint8_t>(k);
    }
    return 0;
}

uint32_t Overlay_yuvToLab(uint8_t y, uint8_t u, uint8_t v, int32_t* L, int32_t* a, int32_t* b) {
    uint8_t r, g, bl;
    Overlay_yuvToRgb(y, u, v, &r, &g, &bl);
    return Overlay_rgbToLab(r, g, bl, L, a, b);
}

uint32_t Overlay_labToYuv(int32_t L, int32_t a, int32_t b, uint8_t* y, uint8_t* u, uint8_t* v) {
    uint8_t r, g, bl;
    Overlay_labToRgb(L, a, b, &r, &g, &bl);
    return Overlay_rgbToYuv(r, g, bl, y, u, v);
}

// Only Lab images store L, a and b as given; every other image gets them through the RGB form.
uint32_t Overlay_plotPixelLab(ComImage* im, int32_t x, int32_t y, int32_t L, int32_t a, int32_t b) {
    if (im && im->format == COM_FMT_LAB) {
        if (!inside(im, x, y)) return COM_E_INVALID_ARG;
        const int32_t q[3] = {L, a, b};
        storeLab(im, x, y, q);
        return 0;
    }
    uint8_t r, g, bl;
    Overlay_labToRgb(L, a, b, &r, &g, &bl);
    return Overlay_plotPixelRgb(im, x, y, r, g, bl);
}

// Blends the stored h, s and v bytes one by one, with no wrap-around for hue; other formats blend
// the colour's RGB form.
uint32_t Overlay_blendPixelHsv(ComImage* im, int32_t x, int32_t y, uint8_t h, uint8_t s, uint8_t v, uint8_t alpha) {
    if (im && im->format == COM_FMT_HSV) {
        if (!inside(im, x, y)) return COM_E_INVALID_ARG;
        uint8_t* q = hsvAt(im, x, y);
        q[0] = blend(q[0], h, alpha);
        q[1] = blend(q[1], s, alpha);
        q[2] = blend(q[2], v, alpha);
        return 0;
    }
    uint8_t r, g, b;
    Overlay_hsvToRgb(h, s, v, &r, &g, &b);
    return Overlay_blendPixelRgb(im, x, y, r, g, b, alpha);
}

uint32_t Overlay_blendPixelLab(ComImage* im, int32_t x, int32_t y, int32_t L, int32_t a, int32_t b, uint8_t alpha) {
    if (im && im->format == COM_FMT_LAB) {
        if (!inside(im, x, y)) return COM_E_INVALID_ARG;
        const int32_t c[3] = {L, a, b};
        blendLab(im, x, y, c, alpha);
        return 0;
    }
    uint8_t r, g, bl;
    Overlay_labToRgb(L, a, b, &r, &g, &bl);
    return Overlay_blendPixelRgb(im, x, y, r, g, bl, alpha);
}

namespace {

// Reads a pixel in a three-sample colour form: straight from an image stored in that form (load
// gives its samples), otherwise through its RGB value and fromRgb. Outside the image: zeros.
template <typename T, typename Load, typename FromRgb>
uint32_t readPixelAs(const ComImage* im, int32_t x, int32_t y, T* p0, T* p1, T* p2, int32_t format, Load load,
                     FromRgb fromRgb) {
    if (!im || !p0 || !p1 || !p2) return COM_E_INVALID_ARG;
    if (!inside(im, x, y)) {
        *p0 = *p1 = *p2 = 0;
        return COM_E_INVALID_ARG;
    }
    if (im->format == format) {
        load(im, x, y, p0, p1, p2);
        return 0;
    }
    uint8_t r, g, b;
    uint32_t st = Overlay_readPixelRgb(im, x, y, &r, &g, &b);
    if (st) return st;
    return fromRgb(r, g, b, p0, p1, p2);
}

}  // namespace

// HSV images give their three stored bytes directly; any other format is read as RGB and
// converted.
uint32_t Overlay_readPixelHsv(const ComImage* im, int32_t x, int32_t y, uint8_t* h, uint8_t* s, uint8_t* v) {
    auto load = [](const ComImage* i, int32_t px, int32_t py, uint8_t* a, uint8_t* b, uint8_t* c) {
        const uint8_t* q = hsvAt(i, px, py);
        *a = q[0];
        *b = q[1];
        *c = q[2];
    };
    return readPixelAs(im, x, y, h, s, v, COM_FMT_HSV, load, Overlay_rgbToHsv);
}

// Lab images give their stored samples directly; any other format goes through RGB and
// Overlay_rgbToLab.
uint32_t Overlay_readPixelLab(const ComImage* im, int32_t x, int32_t y, int32_t* L, int32_t* a, int32_t* b) {
    return readPixelAs(im, x, y, L, a, b, COM_FMT_LAB, loadLab, Overlay_rgbToLab);
}
