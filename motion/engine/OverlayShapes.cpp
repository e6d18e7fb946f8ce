// Debug overlay: lines, rectangles, discs and circles in the current colour and line width.
#include <pthread.h>

#include "motion/common/ComStatus.h"
#include "motion/engine/Overlay.h"
#include "motion/engine/OverlayState.h"

namespace {

inline int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

void plot(ComImage* im, int32_t x, int32_t y) {
    const OverlayState* s = Overlay_state();
    Overlay_plotPixelYuv(im, x, y, s->fgY, s->fgU, s->fgV);
}

// Circles and fills: the YCbCr colour for YUV formats, the RGB colour for the others.
void plotNative(ComImage* im, int32_t x, int32_t y) {
    const OverlayState* s = Overlay_state();
    if (im->format >= 16 && im->format <= 36)
        Overlay_plotPixelYuv(im, x, y, s->fgY, s->fgU, s->fgV);
    else
        Overlay_plotPixelRgb(im, x, y, s->fgR, s->fgG, s->fgB);
}

void endDisc(ComImage* im, int32_t x, int32_t y, int32_t r) {
    for (int32_t dy = -r; dy <= r; ++dy)
        for (int32_t dx = -r; dx <= r; ++dx)
            if (dx * dx + dy * dy < r * r) plot(im, x + dx, y + dy);
}

void drawLineLocked(ComImage* im, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    const int32_t r = Overlay_state()->lineWidth / 2;
    if (r >= 0) {
        endDisc(im, x0, y0, r);
        endDisc(im, x1, y1, r);
    }
    const int32_t dx = x1 - x0, dy = y1 - y0, sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    const int32_t ax = iabs(dx), ay = iabs(dy);
    int32_t e = 0, x = x0, y = y0;
    if (ax <= ay) {
        if (y0 == y1) return;
        do {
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

uint32_t Overlay_setLineWidth(int32_t width) {
    pthread_mutex_lock(Overlay_lock());
    Overlay_state()->lineWidth = width;
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

uint32_t Overlay_drawLine(ComImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    if (!image) return 0;
    pthread_mutex_lock(Overlay_lock());
    drawLineLocked(image, x0, y0, x1, y1);
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

uint32_t Overlay_drawLineQ15(ComImage* image, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    auto q = [](int32_t v) { return static_cast<int32_t>((static_cast<int64_t>(v) + 16384) >> 15); };
    return Overlay_drawLine(image, q(x0), q(y0), q(x1), q(y1));
}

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

uint32_t Overlay_fillDisc(ComImage* image, int32_t cx, int32_t cy, int32_t r) {
    if (!image || r < 0) return 0;
    pthread_mutex_lock(Overlay_lock());
    endDisc(image, cx, cy, r);
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}

uint32_t Overlay_drawCircle(ComImage* image, int32_t cx, int32_t cy, int32_t r) {
    if (!image || r < 0) return 0;
    pthread_mutex_lock(Overlay_lock());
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
    pthread_mutex_unlock(Overlay_lock());
    return 0;
}
