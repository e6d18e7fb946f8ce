// Debug overlay: lines, rectangles, discs and circles in the current colour and line width.
#include <pthread.h>
#include <string.h>

#include "motion/common/ComMath.h"
#include "motion/common/ComStatus.h"
#include "motion/engine/Overlay.h"
#include "motion/engine/OverlayState.h"

namespace {

inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

// Always uses the YCbCr foreground colour from the shared state, so the caller must hold the
// overlay lock.
void plot(ComImage* im, int32_t x, int32_t y) {
    const OverlayState* s = Overlay_state();
    Overlay_plotPixelYuv(im, x, y, s->fgY, s->fgU, s->fgV);
}

// Circles and fills: the YCbCr colour for YUV formats, the RGB colour for the others.
void plotNative(ComImage* im, int32_t x, int32_t y) {
    const OverlayState* s = Overlay_state();
    // Only formats 16 to 36 count as YUV here. UINT8 and INT32 receive the RGB colour, which
    // Overlay_plotPixelRgb turns back into YCbCr.
    if (im->format >= 16 && im->format <= 36)
        Overlay_plotPixelYuv(im, x, y, s->fgY, s->fgU, s->fgV);
    else
        Overlay_plotPixelRgb(im, x, y, s->fgR, s->fgG, s->fgB);
}

// The strict < means r = 0 draws nothing and r = 1 draws only the centre pixel.
void endDisc(ComImage* im, int32_t x, int32_t y, int32_t r) {
    for (int32_t dy = -r; dy <= r; ++dy)
        for (int32_t dx = -r; dx <= r; ++dx)
            if (dx * dx + dy * dy < r * r) plot(im, x + dx, y + dy);
}

// The half-width r = lineWidth / 2 sets both the end discs and the cross spans. Width 1 gives r =
// 0, so each step plots a single pixel and the end discs are empty.
void drawLineLocked(ComImage* im, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const int32_t r = Overlay_state()->lineWidth / 2;
    if (r >= 0) {
        endDisc(im, x0, y0, r);
        endDisc(im, x1, y1, r);
    }
    const int32_t dx = x1 - x0, dy = y1 - y0, sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    const int32_t ax = iabs(dx), ay = iabs(dy);
    int32_t e = 0, x = x0, y = y0;
    // In the steep case y advances every step, and a zero-length line (both deltas 0) lands here
    // and returns. The loop stops before y reaches y1, so the end pixel comes only from the end
    // disc.
    if (ax <= ay) {
        if (y0 == y1) return;
        do {
            // When x also steps, a vertical span is plotted at the new x so the thick line leaves
            // no gap at the diagonal step.
            if (ay < e + ax) {
                x += sx;
                e += ax - ay;
                if (r >= 0)
                    for (int32_t t = -r; t <= r; ++t) plot(im, x, y + t);
            } else {
                e += ax;
            }
            if (r >= 0)
                for (int32_t t = -r; t <= r; ++t) plot(im, x + t, y);
            y += sy;
        } while (y != y1);
    } else {
        // In the shallow case ax > ay, so x0 != x1 and the loop ends once x reaches x1.
        do {
            if (ax < e + ay) {
                y += sy;
                e += ay - ax;
                for (int32_t t = -r; t <= r; ++t) plot(im, x + t, y);
            } else {
                e += ay;
            }
            for (int32_t t = -r; t <= r; ++t) plot(im, x, y + t);
            x += sx;
        } while (x != x1);
    }
}

}  // namespace

// The width is stored without a check; values below -1 make r negative, and line spans then draw
// nothing.
uint32_t Overlay_setLineWidth(int32_t width) {
    pthread_mutex_lock(Overlay_lock());
    Overlay_state()->lineWidth = width;
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

// A null image is ignored and still reports success.
uint32_t Overlay_drawLine(ComImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (!image) return 0;
    pthread_mutex_lock(Overlay_lock());
    drawLineLocked(image, x0, y0, x1, y1);
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

uint32_t Overlay_drawLineQ15(ComImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    // Rounds each Q15 coordinate to the nearest pixel; for example, 49152 (1.5) becomes 2.
    auto q = [](int32_t v) { return static_cast<int32_t>((static_cast<int64_t>(v) + 16384) >> 15); };
    return Overlay_drawLine(image, q(x0), q(y0), q(x1), q(y1));
}

// r holds x0, y0, x1, y1, and each side is drawn with the current line width, ending at those
// coordinates.
uint32_t Overlay_drawRect(ComImage* image, const int32_t* r) {
    if (!image || !r) return 0;
    pthread_mutex_lock(Overlay_lock());
    drawLineLocked(image, r[0], r[1], r[2], r[1]);
    drawLineLocked(image, r[0], r[3], r[2], r[3]);
    drawLineLocked(image, r[0], r[1], r[0], r[3]);
    drawLineLocked(image, r[2], r[1], r[2], r[3]);
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

// Fills with the native colour form, clipped to the image. An inverted rectangle fills nothing.
uint32_t Overlay_fillRect(ComImage* image, const int32_t* r) {
    if (!image || !r) return 0;
    pthread_mutex_lock(Overlay_lock());
    const int32_t xa = r[0] < 0 ? 0 : r[0], ya = r[1] < 0 ? 0 : r[1];
    const int32_t xb = r[2] > image->width ? image->width : r[2], yb = r[3] > image->height ? image->height : r[3];
    for (int32_t y = ya; y < yb; ++y)
        for (int32_t x = xa; x < xb; ++x) plotNative(image, x, y);
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

// Uses the YCbCr colour through endDisc's plot, unlike the circle, which uses plotNative.
uint32_t Overlay_fillDisc(ComImage* image, int32_t cx, int32_t cy, int32_t r) {
    if (!image || r < 0) return 0;
    pthread_mutex_lock(Overlay_lock());
    endDisc(image, cx, cy, r);
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

namespace {

// Midpoint circle: each step plots the eight symmetric points. d is the decision value, and its
// increments k (for a step in x) and e (for a diagonal step) grow by 2 and 4. The loop ends once x
// passes y.
void drawCircleLocked(ComImage* image, int32_t cx, int32_t cy, int32_t r) {
    if (r < 0) return;
    int32_t x = 0, y = r, d = 1 - r, e = 5 - 2 * r, k = 3;
    do {
        if (d >= 0) y -= 1;
        const int32_t pts[8][2] = {{cx + x, cy + y}, {cx - x, cy + y}, {cx + x, cy - y}, {cx - x, cy - y},
                                   {cx + y, cy + x}, {cx - y, cy + x}, {cx + y, cy - x}, {cx - y, cy - x}};
        for (const auto& p : pts) plotNative(image, p[0], p[1]);
        if (d < 0) {
            d += k;
            e += 2;
        } else {
            d += e;
            e += 4;
        }
        k += 2;
        x += 1;
    } while (x - 1 < y);
}

}  // namespace

uint32_t Overlay_drawCircle(ComImage* image, int32_t cx, int32_t cy, int32_t r) {
    if (!image || r < 0) return 0;
    pthread_mutex_lock(Overlay_lock());
    drawCircleLocked(image, cx, cy, r);
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

// Works in doubled coordinates: a2 and b2 are squared odd diameters, so the ellipse spans 2 * rx
// columns, from cx - rx to cx + rx - 1, and 2 * ry rows. The first loop walks rows outwards from
// the middle while the slope is steep (P >= Q); the second walks columns from the top and bottom.
// Points are mirrored at u and -u - 1.
uint32_t Overlay_drawEllipse(ComImage* image, int32_t cx, int32_t cy, int32_t rx, int32_t ry) {
    if (!image) return 0;
    pthread_mutex_lock(Overlay_lock());
    const int64_t a2 = (2LL * ry - 1) * (2LL * ry - 1), b2 = (2LL * rx - 1) * (2LL * rx - 1);
    const int64_t A = 2 * a2, B = 2 * b2, e0 = (a2 + b2) >> 2;
    plotNative(image, cx + rx - 1, cy);
    plotNative(image, cx - rx, cy);
    plotNative(image, cx + rx - 1, cy - 1);
    plotNative(image, cx - rx, cy - 1);
    {
        int64_t u = rx - 1, P = A * (rx - 2), Q = B, d = e0 - a2 * (rx - 1);
        int32_t yu = cy + 1, yd = cy - 2;
        while (P >= Q) {
            if (d + Q >= 1) {
                u -= 1;
                d = d + Q - P;
                P -= A;
            } else {
                d += Q;
            }
            plotNative(image, static_cast<int32_t>(cx + u), yu);
            plotNative(image, static_cast<int32_t>(cx + u), yd);
            plotNative(image, static_cast<int32_t>(cx - u - 1), yu);
            plotNative(image, static_cast<int32_t>(cx - u - 1), yd);
            Q += B;
            ++yu;
            --yd;
        }
    }
    plotNative(image, cx, cy + ry - 1);
    plotNative(image, cx, cy - ry);
    plotNative(image, cx - 1, cy + ry - 1);
    plotNative(image, cx - 1, cy - ry);
    {
        int64_t w = ry - 1, P = B * (ry - 2), Q = A, d = e0 - (ry - 1) * b2;
        int32_t xr = cx + 1, xl = cx - 2;
        while (Q <= P) {
            if (Q + d >= 1) {
                w -= 1;
                d = d - P + Q;
                P -= B;
            } else {
                d += Q;
            }
            plotNative(image, xr, static_cast<int32_t>(cy + w));
            plotNative(image, xr, static_cast<int32_t>(cy - w - 1));
            plotNative(image, xl, static_cast<int32_t>(cy + w));
            plotNative(image, xl, static_cast<int32_t>(cy - w - 1));
            Q += A;
            ++xr;
            --xl;
        }
    }
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

// Draws the rotated outline as 72 chords of 5 degrees each, with the last chord ending at 360
// degrees. The angle is brought into 0..359 first, and the trigonometry runs before the lock is
// taken. Adding 0.5 before truncation rounds only non-negative coordinates.
uint32_t Overlay_drawRotatedEllipse(ComImage* image, int32_t cx, int32_t cy, int32_t rx, int32_t ry, int32_t angle) {
    if (!image) return 0;
    int32_t ang = angle % 360;
    if (ang < 0) ang += 360;
    const double pi = 3.141592653589793, theta = ang * pi / 180.0;
    const double ca = ComMath_cos(theta), sa = ComMath_sin(theta);
    pthread_mutex_lock(Overlay_lock());
    for (int k = 0; k < 72; ++k) {
        int32_t pts[2][2];
        for (int e = 0; e < 2; ++e) {
            double t = (5.0 * (k + e) * pi) / 180.0;
            double u = ComMath_cos(t) * rx, v = ComMath_sin(t) * ry;
            double X = ca * u + cx + sa * v + 0.5, Y = cy - sa * u + ca * v + 0.5;
            pts[e][0] = static_cast<int32_t>(X);
            pts[e][1] = static_cast<int32_t>(Y);
        }
        drawLineLocked(image, pts[0][0], pts[0][1], pts[1][0], pts[1][1]);
    }
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

namespace {

// A null r gives the whole image; out is clamped to the image, but an inverted rectangle stays
// inverted and fills nothing.
void clipRect(const ComImage* im, const int32_t* r, int32_t* out) {
    int32_t x0 = r ? r[0] : 0, y0 = r ? r[1] : 0, x1 = r ? r[2] : im->width, y1 = r ? r[3] : im->height;
    out[0] = x0 < 0 ? 0 : x0;
    out[1] = y0 < 0 ? 0 : y0;
    out[2] = x1 > im->width ? im->width : x1;
    out[3] = y1 > im->height ? im->height : y1;
}

// Plots every pixel of the rectangle (the whole image for none) clipped to the image; the
// statuses of the plots are or-ed together.
template <typename Plot>
uint32_t fillClipped(ComImage* image, const int32_t* rect, Plot plot) {
    if (!image) return COM_E_INVALID_ARG;
    int32_t c[4];
    clipRect(image, rect, c);
    uint32_t st = 0;
    for (int32_t y = c[1]; y < c[3]; ++y)
        for (int32_t x = c[0]; x < c[2]; ++x) st |= plot(x, y);
    return st;
}

}  // namespace

// Reads no shared state, so it takes no lock. A null image returns COM_E_INVALID_ARG, unlike the
// drawing calls, which return 0.
uint32_t Overlay_fillRectRgb(ComImage* image, const int32_t* rect, uint8_t r, uint8_t g, uint8_t b) {
    return fillClipped(image, rect, [&](int32_t x, int32_t y) { return Overlay_plotPixelRgb(image, x, y, r, g, b); });
}

uint32_t Overlay_fillRectYuv(ComImage* image, const int32_t* rect, uint8_t Y, uint8_t U, uint8_t V) {
    if (image && rect && (image->format == COM_FMT_YUV422_PLANAR || image->format == COM_FMT_YUV420_PLANAR) &&
        image->plane0 && image->plane1 && image->plane2) {
        // Rows of each plane: luma x0 .. x1 - 1; chroma from x0 >> 1, ((x1 - x0) & ~1) >> 1 bytes, on
        // every row for 4:2:2 and on the even rows (chroma row y >> 1) for 4:2:0.
        int32_t c[4];
        clipRect(image, rect, c);
        if (c[2] <= c[0] || c[3] <= c[1]) return 0;
        const bool half = image->format == COM_FMT_YUV420_PLANAR;
        const size_t lumaBytes = static_cast<size_t>(c[2] - c[0]);
        // Only an even number of pixels gets chroma. For example, x0 = 3 and x1 = 8 write five
        // luma bytes from column 3 and two chroma bytes from chroma column 1.
        const size_t chromaBytes = static_cast<size_t>((c[2] - c[0]) & ~1) >> 1;
        const int32_t cx = c[0] >> 1;
        for (int32_t y = c[1]; y < c[3]; ++y) {
            memset(image->plane0 + static_cast<int64_t>(y) * image->stride0 + c[0], Y, lumaBytes);
            if (half && (y & 1)) continue;
            const int64_t cy = half ? y >> 1 : y;
            memset(image->plane1 + cy * image->stride1 + cx, U, chromaBytes);
            memset(image->plane2 + cy * image->stride2 + cx, V, chromaBytes);
        }
        return 0;
    }
    // Other formats, and the whole image without a rectangle, pixel by pixel (which follows
    // each plane's row stride).
    return fillClipped(image, rect, [&](int32_t x, int32_t y) { return Overlay_plotPixelYuv(image, x, y, Y, U, V); });
}

// Setting min above max marks the range as unset, so the next graph derives it from its values. A
// count of 0 restarts the hue sequence.
uint32_t Overlay_resetGraph(void) {
    pthread_mutex_lock(Overlay_lock());
    OverlayState* s = Overlay_state();
    s->graphCount = 0;
    s->graphMax = -1;
    s->graphMin = 1;
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

// Setting min above max switches back to deriving the range from the next graph's values.
uint32_t Overlay_setGraphRange(int32_t min, int32_t max) {
    pthread_mutex_lock(Overlay_lock());
    Overlay_state()->graphMin = min;
    Overlay_state()->graphMax = max;
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

// Each graph gets the next hue, from the bit-reversed graph count, and the range found from the
// first graph's values is kept for later graphs until reset. For example, x0 = 0, x1 = 100 and
// count = 4 centre the points at X = 12, 37, 62 and 87. The minimum value sits at y1 and the
// maximum at y0, and labels are drawn 30 pixels above their points.
uint32_t Overlay_drawGraph(ComImage* image, const int32_t* rect, const int32_t* values, int32_t count,
                           const char* const* labels) {
    if (!image || !values || count < 1) return 0;
    pthread_mutex_lock(Overlay_lock());
    OverlayState* s = Overlay_state();
    const uint8_t savedRgb[3] = {s->fgR, s->fgG, s->fgB};
    // Hue from the bit-reversed graph count: 0.5, 0.25, 0.75, 0.125, ...
    double frac = 0.0, bit = 0.5;
    for (uint32_t n = s->graphCount > 0 ? static_cast<uint32_t>(s->graphCount) : 0u; n; n >>= 1, bit *= 0.5)
        if (n & 1u) frac += bit;
    // A count of 0 gives hue 0, and a count of 1 gives frac 0.5, which is hue 127.
    uint8_t hue = static_cast<uint8_t>(255.0 * frac);
    uint8_t r, g, b;
    Overlay_hsvToRgb(hue, 255, 255, &r, &g, &b);
    Overlay_setColorRgbLocked(r, g, b);
    const int32_t x0 = rect ? rect[0] : 0, y0 = rect ? rect[1] : 0;
    const int32_t x1 = rect ? rect[2] : image->width, y1 = rect ? rect[3] : image->height;
    if (s->graphMin > s->graphMax) {
        s->graphMin = s->graphMax = values[0];
        for (int32_t i = 1; i < count; ++i) {
            if (values[i] < s->graphMin) s->graphMin = values[i];
            if (values[i] > s->graphMax) s->graphMax = values[i];
        }
    }
    auto X = [&](int32_t i) {
        return static_cast<int32_t>((x1 - x0) / (2 * count) +
                                    (static_cast<int64_t>(x1) * i + static_cast<int64_t>(x0) * (count - i)) / count);
    };
    auto Y = [&](int32_t i) {
        // A flat range puts every point on the bottom edge, y1.
        if (s->graphMax == s->graphMin) return y1;
        return static_cast<int32_t>(y1 - (static_cast<int64_t>(values[i]) - s->graphMin) * (y1 - y0) /
                                             (static_cast<int64_t>(s->graphMax) - s->graphMin));
    };
    for (int32_t i = 0; i < count; ++i) {
        // A null label array (or entry) draws no text.
        if (labels && labels[i]) Overlay_drawStringLocked(image, X(i), Y(i) - 30, labels[i]);
        drawCircleLocked(image, X(i), Y(i), 3);
        if (i < count - 1) drawLineLocked(image, X(i), Y(i), X(i + 1), Y(i + 1));
    }
    // The remembered colour comes back in its RGB form, and the YCbCr form is made from it again.
    Overlay_setColorRgbLocked(savedRgb[0], savedRgb[1], savedRgb[2]);
    // The count goes up after drawing, so the next graph picks the next hue.
    s->graphCount += 1;
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}
