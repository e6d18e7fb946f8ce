// Debug overlay: image paste (fitted, scaled, blended) and same-size conversion, through the
// pixel functions.
#include <stdlib.h>
#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/engine/Overlay.h"
#include "motion/engine/OverlayState.h"

namespace {

// Half-open rectangle: x1 and y1 lie one past the last column and row, so the width is x1 - x0 and
// the height is y1 - y0.
struct Rect {
    int32_t x0, y0, x1, y1;
};

// r holds x0, y0, x1, y1 in that order; a null r stands for the whole image. Nothing is clipped or
// checked here.
Rect rectOf(const ComImage* im, const int32_t* r) {
    if (r) return {r[0], r[1], r[2], r[3]};
    return {0, 0, im->width, im->height};
}

bool insideImage(const ComImage* im, int32_t x, int32_t y) { return x >= 0 && y >= 0 && x < im->width && y < im->height; }

// Placement of a source rectangle fitted into a destination rectangle with its aspect kept.
struct Fit {
    int64_t s;  // Q15 source step per destination pixel
    // ox and oy give the top-left destination pixel of the fitted area; w and h give its size,
    // which is the destination size less the margins on the axis that does not limit the scale.
    int32_t ox, oy, w, h;
};

// The larger of the two per-axis steps sets the scale, so the whole source fits. For example, a
// 200x100 source in a 100x100 destination gives sx = 65536 and sy = 32768, so s = 65536 (two
// source pixels per destination pixel). Then my = ((6553600 - 3276800) / 65536) / 2 = 25, which
// gives oy = y0 + 25 and h = 50.
bool fitOf(Rect* d, const Rect& sr, Fit* f) {
    // A destination with zero width or height takes the source size at its own origin, giving a
    // 1:1 paste. The caller's rectangle is updated through d.
    if (d->x0 == d->x1 || d->y0 == d->y1) {
        d->x1 = d->x0 + (sr.x1 - sr.x0);
        d->y1 = d->y0 + (sr.y1 - sr.y0);
    }
    const int64_t sw = sr.x1 - sr.x0, sh = sr.y1 - sr.y0, dw = d->x1 - d->x0, dh = d->y1 - d->y0;
    if (dw < 1 || dh < 1) return false;
    const int64_t sx = sw * 32768 / dw, sy = sh * 32768 / dh;
    f->s = sx > sy ? sx : sy;
    // This only happens when both source extents times 32768 are smaller than the destination's.
    // In that case nothing is drawn and the caller still sees success.
    if (f->s < 1) return false;
    const int32_t mx = static_cast<int32_t>(((f->s * dw - sw * 32768) / f->s) / 2);
    const int32_t my = static_cast<int32_t>(((f->s * dh - sh * 32768) / f->s) / 2);
    f->ox = d->x0 + mx;
    f->oy = d->y0 + my;
    f->w = static_cast<int32_t>(dw) - 2 * mx;
    f->h = static_cast<int32_t>(dh) - 2 * my;
    return true;
}

// Sample x of an INT32 row (its stride need not be a multiple of 4).
inline int32_t int32Sample(const uint8_t* row, int32_t x) {
    return Overlay_loadInt32(row + static_cast<int64_t>(x) * 4);
}

// INT32 source stretched to 8 bits over its own range.
uint32_t int32ToGrey(ComImage* grey, const ComImage* src) {
    int32_t lo = 1 << 30, hi = -(1 << 30);
    for (int32_t y = 0; y < src->height; ++y) {
        const uint8_t* row = src->plane0 + static_cast<int64_t>(y) * src->stride0;
        for (int32_t x = 0; x < src->width; ++x) {
            const int32_t w = int32Sample(row, x);
            if (w < lo) lo = w;
            if (w > hi) hi = w;
        }
    }
    // When every sample is equal (or the image is empty), k stays 1 and every output is 0.
    const double k = hi <= lo ? 1.0 : 1.0 / (static_cast<double>(hi) - lo);
    for (int32_t y = 0; y < src->height; ++y) {
        const uint8_t* row = src->plane0 + static_cast<int64_t>(y) * src->stride0;
        uint8_t* out = grey->plane0 + static_cast<int64_t>(y) * grey->stride0;
        for (int32_t x = 0; x < src->width; ++x) {
            double v = (static_cast<double>(int32Sample(row, x)) - lo) * 256.0 * k;
            out[x] = static_cast<uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
        }
    }
    return 0;
}

// Format pairs with a direct path of their own: samples are moved or converted without the
// YCbCr round trip of the generic pixel functions.
enum PastePath {
    PASTE_GENERIC,
    PASTE_COPY_BYTES,  // same RGB or RGBA format: the pixel's bytes
    PASTE_COPY_YUV,    // same YUV format: luma and the chroma pair of the pixel
    PASTE_GREY_RGB,    // UINT8 into RGB888 / BGR888: the grey value three times
    PASTE_GREY_YUV,    // UINT8 into YUV422_PLANAR / YUV420_PLANAR: luma, chroma 128
    PASTE_YUV_RGB      // packed 4:4:4, planar or semi-planar YUV into RGB888 / BGR888
};

inline bool rgb24(int32_t f) { return f == COM_FMT_RGB888 || f == COM_FMT_BGR888; }

// Grey into RGB888/BGR888 is tested before the fitted check, so the scaled paste also takes that
// direct path. The other direct paths are used only by the fitted paste; every other pair goes
// through the generic YCbCr round trip.
PastePath pastePathOf(int32_t df, int32_t sf, bool fitted) {
    if (sf == COM_FMT_UINT8 && rgb24(df)) return PASTE_GREY_RGB;
    if (!fitted) return PASTE_GENERIC;
    if (df == sf && sf >= 2 && sf <= 15) return PASTE_COPY_BYTES;
    if (df == sf && sf >= 16 && sf <= 29) return PASTE_COPY_YUV;
    if (sf == COM_FMT_UINT8 && (df == COM_FMT_YUV422_PLANAR || df == COM_FMT_YUV420_PLANAR)) return PASTE_GREY_YUV;
    if (rgb24(df) && sf >= 24 && sf <= 36) return PASTE_YUV_RGB;
    return PASTE_GENERIC;
}

// Pixel address in plane 0 at the given bytes per pixel. It is only used for formats whose samples
// all sit in plane 0.
inline uint8_t* at(const ComImage* im, int32_t x, int32_t y, int32_t bytes) {
    return im->plane0 + static_cast<int64_t>(y) * im->stride0 + static_cast<int64_t>(x) * bytes;
}

inline uint8_t clamp255(int32_t v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

// Writes destination pixel (X, Y) from source pixel (sx, sy), both inside their images.
void pastePixel(PastePath path, ComImage* dst, int32_t X, int32_t Y, const ComImage* src, int32_t sx, int32_t sy) {
    switch (path) {
        case PASTE_COPY_BYTES: {
            // Among the same-format byte copies, formats 2 and 3 move three bytes and formats 4 to
            // 15 move four.
            const int32_t bytes = src->format <= 3 ? 3 : 4;
            memcpy(at(dst, X, Y, bytes), at(src, sx, sy, bytes), static_cast<size_t>(bytes));
            return;
        }
        // Only the pixel's own luma byte is copied. Where two pixels share one chroma pair, the
        // pixel written last sets it.
        case PASTE_COPY_YUV: {
            OverlayYuvSites d, s;
            Overlay_yuvSites(dst, X, Y, &d);
            Overlay_yuvSites(src, sx, sy, &s);
            *d.y = *s.y;
            *d.u = *s.u;
            *d.v = *s.v;
            return;
        }
        case PASTE_GREY_RGB: {
            uint8_t* q = at(dst, X, Y, 3);
            q[0] = q[1] = q[2] = *at(src, sx, sy, 1);
            return;
        }
        case PASTE_GREY_YUV: {
            OverlayYuvSites d;
            Overlay_yuvSites(dst, X, Y, &d);
            *d.y = *at(src, sx, sy, 1);
            *d.u = *d.v = 128;
            return;
        }
        // This is a Q15 fixed-point conversion. With y = 100 and u = 128, v = 228 gives (100 *
        // 45941) >> 15 = 140, so r = 240; if u and v are both 128, then r = g = b = 100.
        case PASTE_YUV_RGB: {
            OverlayYuvSites s;
            Overlay_yuvSites(src, sx, sy, &s);
            const int32_t y = *s.y, u = *s.u - 128, v = *s.v - 128;
            const uint8_t r = clamp255(y + ((v * 45941) >> 15));
            const uint8_t g = clamp255(y - ((u * 11272 + v * 23396) >> 15));
            const uint8_t b = clamp255(y + ((u * 58065) >> 15));
            uint8_t* q = at(dst, X, Y, 3);
            // BGR888 takes the same three values in the reverse byte order.
            q[0] = dst->format == COM_FMT_RGB888 ? r : b;
            q[1] = g;
            q[2] = dst->format == COM_FMT_RGB888 ? b : r;
            return;
        }
        case PASTE_GENERIC: {
            uint8_t y, u, v;
            Overlay_readPixelYuv(src, sx, sy, &y, &u, &v);
            Overlay_plotPixelYuv(dst, X, Y, y, u, v);
            return;
        }
    }
}

}  // namespace

// This is a nearest-neighbour paste that keeps the aspect ratio and is centred in the destination
// rectangle. An empty source rectangle gives COM_E_FAIL; an empty destination gives 0. Pixels
// falling outside either image are skipped one by one.
uint32_t Overlay_pasteFit(ComImage* dst, const int32_t* dstRect, const ComImage* src, const int32_t* srcRect) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    Rect sr = rectOf(src, srcRect), dr = rectOf(dst, dstRect);
    if (sr.x1 - sr.x0 < 1 || sr.y1 - sr.y0 < 1) return COM_E_FAIL;
    // The grey copy has the source's size, so srcRect still applies to it. The recursive call
    // cannot take this branch again because grey is UINT8.
    if (src->format == COM_FMT_INT32) {
        // Stretched to 8 bits over the source's own range first (an INT32 destination too), then
        // pasted like any grey image.
        ComImage grey;
        // If either construction step fails, the call reports COM_E_NO_MEMORY.
        if (ComImage_construct(&grey, src->heap) || ComImage_create(&grey, src->width, src->height, nullptr, COM_FMT_UINT8))
            return COM_E_NO_MEMORY;
        int32ToGrey(&grey, src);
        uint32_t st = Overlay_pasteFit(dst, dstRect, &grey, srcRect);
        ComImage_destroy(&grey);
        return st;
    }
    Fit f;
    // dr may be enlarged here when it was given with zero width or height.
    if (!fitOf(&dr, sr, &f)) return 0;
    const PastePath path = pastePathOf(dst->format, src->format, true);
    for (int32_t j = 0; j < f.h; ++j)
        for (int32_t i = 0; i < f.w; ++i) {
            const int32_t X = f.ox + i, Y = f.oy + j;
            // With s = 65536, i = 3 gives sx = sr.x0 + 6.
            const int32_t sx = sr.x0 + static_cast<int32_t>((i * f.s) >> 15), sy = sr.y0 + static_cast<int32_t>((j * f.s) >> 15);
            if (!insideImage(dst, X, Y) || !insideImage(src, sx, sy)) continue;
            pastePixel(path, dst, X, Y, src, sx, sy);
        }
    return 0;
}

// The source rectangle is given in Q15 units and is stretched to fill the destination with no
// aspect fit. For example, a full 64-pixel-wide source (q[2] = 64 << 15) over dw = 128 gives stepX
// = 16384, so X - dr.x0 = 5 reads source column 2.
uint32_t Overlay_pasteScaled(ComImage* dst, const int32_t* dstRect, const ComImage* src, const int32_t* srcRectQ15) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    const Rect dr = rectOf(dst, dstRect);
    const int64_t dw = dr.x1 - dr.x0, dh = dr.y1 - dr.y0;
    // Only an empty destination is rejected; a source rectangle with zero or inverted width gives
    // a zero or negative step.
    if (dw < 1 || dh < 1) return 0;
    int64_t q[4] = {0, 0, static_cast<int64_t>(src->width) << 15, static_cast<int64_t>(src->height) << 15};
    if (srcRectQ15)
        for (int k = 0; k < 4; ++k) q[k] = srcRectQ15[k];
    const int64_t stepX = (q[2] - q[0]) / dw, stepY = (q[3] - q[1]) / dh;
    const PastePath path = pastePathOf(dst->format, src->format, false);
    // The loops start at the destination's visible edge but still measure the offset from dr.x0
    // and dr.y0, so a rectangle partly off the image keeps its scale.
    for (int32_t Y = dr.y0 < 0 ? 0 : dr.y0; Y < dr.y1 && Y < dst->height; ++Y)
        for (int32_t X = dr.x0 < 0 ? 0 : dr.x0; X < dr.x1 && X < dst->width; ++X) {
            const int64_t px = q[0] + (X - dr.x0) * stepX, py = q[1] + (Y - dr.y0) * stepY;
            if (px < 0 || py < 0) continue;
            const int64_t sx = px >> 15, sy = py >> 15;
            if (sx >= src->width || sy >= src->height) continue;
            pastePixel(path, dst, X, Y, src, static_cast<int32_t>(sx), static_cast<int32_t>(sy));
        }
    return 0;
}

// Every pixel goes through the YCbCr read and blend functions, with no direct paths. An INT32
// source is read clamped to 0..255 rather than stretched, and destination pixels outside the image
// are left to Overlay_blendPixelYuv's bounds check.
uint32_t Overlay_pasteFitBlend(ComImage* dst, const int32_t* dstRect, const ComImage* src, const int32_t* srcRect,
                               uint8_t alpha) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    Rect sr = rectOf(src, srcRect), dr = rectOf(dst, dstRect);
    if (sr.x1 - sr.x0 < 1 || sr.y1 - sr.y0 < 1) return 0;
    Fit f;
    if (!fitOf(&dr, sr, &f)) return 0;
    // Only the fitted size is walked: the margins stay untouched.
    for (int32_t j = 0; j < f.h; ++j)
        for (int32_t i = 0; i < f.w; ++i) {
            const int32_t sx = sr.x0 + static_cast<int32_t>((i * f.s) >> 15), sy = sr.y0 + static_cast<int32_t>((j * f.s) >> 15);
            if (!insideImage(src, sx, sy)) continue;
            uint8_t y, u, v;
            Overlay_readPixelYuv(src, sx, sy, &y, &u, &v);
            Overlay_blendPixelYuv(dst, f.ox + i, f.oy + j, y, u, v, alpha);
        }
    return 0;
}

// Both images must be the same size. The source's family decides whether each pixel crosses as
// YCbCr or as RGB, and the statuses of all reads and plots are OR-ed together.
uint32_t Overlay_convertImage(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    if (dst->width != src->width || dst->height != src->height) return COM_E_UNSUPPORTED;
    const int32_t f = src->format;
    const bool yuvLike = (f >= 16 && f <= 36) || f == COM_FMT_UINT8 || f == COM_FMT_INT32;
    const bool rgbLike = (f >= 1 && f <= 3) || f == COM_FMT_HSV || f == COM_FMT_LAB;
    if (!yuvLike && !rgbLike) return COM_E_UNSUPPORTED;
    if (f >= 16 && f <= 23 && dst->format == COM_FMT_YUV420_PLANAR) {
        // Packed 4:2:2 into planar 4:2:0: luma from every row, the shared chroma from the even rows.
        for (int32_t y = 0; y < src->height; ++y)
            for (int32_t x = 0; x < src->width; ++x) {
                OverlayYuvSites s, d;
                // If this fails partway through, the rows already written stay written.
                if (!Overlay_yuvSites(src, x, y, &s) || !Overlay_yuvSites(dst, x, y, &d)) return COM_E_UNSUPPORTED;
                *d.y = *s.y;
                // Odd rows skip chroma because row y of 4:2:0 chroma is y >> 1, so the even row
                // above has already set it.
                if (y & 1) continue;
                *d.u = *s.u;
                *d.v = *s.v;
            }
        return 0;
    }
    uint32_t st = 0;
    for (int32_t y = 0; y < src->height; ++y)
        for (int32_t x = 0; x < src->width; ++x) {
            uint8_t a, b, c;
            if (yuvLike) {
                st |= Overlay_readPixelYuv(src, x, y, &a, &b, &c);
                st |= Overlay_plotPixelYuv(dst, x, y, a, b, c);
            } else {
                st |= Overlay_readPixelRgb(src, x, y, &a, &b, &c);
                st |= Overlay_plotPixelRgb(dst, x, y, a, b, c);
            }
        }
    return st;
}
