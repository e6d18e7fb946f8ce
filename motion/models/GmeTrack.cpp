// Feature tracking of the global-motion estimator: templates around the features of the newest
// frame, a spiral block search with optional mean-difference compensation, and one Gauss-Newton
// sub-pixel step.
#include <string.h>

#include "motion/common/ComStatus.h"
#include "motion/models/Gme.h"

namespace {

// Routes products, sums and differences through uint32_t, so a result outside the int32_t range
// wraps modulo 2^32 instead of being a signed overflow.
int32_t wrapMul(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
int32_t wrapAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t wrapSub(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// Keeps the low 16 bits as a signed value. For example, 40000 becomes -25536.
int16_t wrap16(int32_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v))); }

// Clamps to the int16_t range. For example, 40000 becomes 32767 and -40000 becomes -32768.
int16_t sat16(int32_t v) { return static_cast<int16_t>(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// Keeps the best offset of a search after one SAD.
inline void keepBest(GmeSearchState* st, int32_t cost, int32_t entry) {
    // The comparison is strict, so on a tie the offset visited first in the spiral order stays
    // best. bestMean keeps the table entry of the winning offset for the sub-pixel step.
    if (cost < st->bestCost) {
        st->bestDx = st->dx;
        st->bestDy = st->dy;
        st->bestCost = cost;
        st->bestMean = entry;
    }
}

// What both SAD forms take for the current offset: the window's first pixel in the region, the
// mean-table entry and the mean correction drawn from it.
struct SadOffset {
    const uint8_t* window;
    int32_t entry;
    int16_t mu;
};

template <int T>
SadOffset sadOffsetOf(const uint8_t* region, const int16_t* table, const GmeSearchState* st) {
    SadOffset o;
    // The region is a (2R+1)-square centred on the rounded track point. The window for offset dx
    // starts at R+dx-T. For example, with R=7 and T=3, dx=-4 gives ox=0, the region's left edge.
    const int32_t ox = st->R + st->dx - T, oy = st->R + st->dy - T;
    o.window = region + oy * st->regionStride + ox;
    // Table rows are m rounded up to a multiple of 16 (m=9 gives 16), and adding s maps offsets
    // -s..s to 0..m-1. A null table gives no mean correction.
    o.entry = table ? table[(st->dy + st->s) * ((st->m + 15) & ~15) + st->dx + st->s] : 0;
    // Divides by 128, rounding half up. For example, entry 200 gives (200+64)>>7 = 2.
    o.mu = table ? static_cast<int16_t>((o.entry + 64) >> 7) : 0;
    return o;
}

template <int T>
uint32_t sadKernel(const uint8_t* region, const uint8_t* tmpl, const int16_t* table, GmeSearchState* st) {
    const int32_t n = 2 * T + 1, stride = st->regionStride;
    const SadOffset o = sadOffsetOf<T>(region, table, st);
    const int16_t mu = o.mu;
    int32_t cost = 0;
    for (int32_t j = 0; j < n; ++j) {
        const uint8_t* w = o.window + j * stride;
        const uint8_t* t = tmpl + j * n;
        for (int32_t i = 0; i < n; ++i) {
            // The pixel difference minus the mean correction, wrapped to 16 bits, contributes its
            // absolute value.
            const int16_t d = wrap16(wrap16(w[i] - t[i]) - mu);
            cost += d < 0 ? -d : d;
        }
    }
    keepBest(st, cost, o.entry);
    return 0;
}

typedef uint16_t SadU16x8 __attribute__((vector_size(16)));
typedef uint8_t SadU8x8 __attribute__((vector_size(8)));

// The n (7 or 5) bytes from p in the low bytes of eight lanes, the rest 0; reads only those n.
template <int N>
inline SadU16x8 loadRow(const uint8_t* p) {
    // For seven bytes, the second word rereads byte 3 and shifts it out on a little-endian layout,
    // so exactly bytes 0..6 are read. For five bytes, byte 4 is read alone.
    uint32_t lo, hi;
    memcpy(&lo, p, 4);
    if (N == 7) {
        memcpy(&hi, p + 3, 4);
        hi >>= 8;
    } else {
        hi = p[4];
    }
    const uint64_t v = lo | (static_cast<uint64_t>(hi) << 32);
    SadU8x8 b;
    memcpy(&b, &v, 8);
    return __builtin_convertvector(b, SadU16x8);
}

// The same SAD, a window row at a time on eight 16-bit lanes (the lanes past the window are
// masked off). The mean correction comes from a 16-bit table entry shifted down by 7, so it lies
// within +-256 and a difference within +-511: the scalar form's 16-bit wraps never act, and the
// lanes' sums over at most seven rows stay far inside 16 bits. Same sum, same result.
template <int T>
uint32_t sadKernelVector(const uint8_t* region, const uint8_t* tmpl, const int16_t* table, GmeSearchState* st) {
    const int32_t n = 2 * T + 1, stride = st->regionStride;
    const SadOffset o = sadOffsetOf<T>(region, table, st);
    const uint16_t mu = static_cast<uint16_t>(o.mu);
    const SadU16x8 lane = {0, 1, 2, 3, 4, 5, 6, 7};
    // A vector compare yields all ones in true lanes. Lanes 0..n-1 are kept and the rest, such as
    // lane 7 for n=7, are zeroed.
    const SadU16x8 keep = (SadU16x8)(lane < static_cast<uint16_t>(n));
    const SadU16x8 half = {0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000, 0x8000};
    SadU16x8 acc = {0, 0, 0, 0, 0, 0, 0, 0};
    const uint8_t* w = o.window;
    for (int32_t j = 0; j < n; ++j, w += stride) {
        // Unsigned 16-bit lanes wrap, so each lane holds the two's-complement pattern of the
        // signed difference.
        const SadU16x8 d = loadRow<2 * T + 1>(w) - loadRow<2 * T + 1>(tmpl + j * n) - mu;
        const SadU16x8 negative = (SadU16x8)((d & half) != 0);
        // (d^neg)-neg is the absolute value. For example, 0xFFFD (-3) gives 0x0002 - 0xFFFF = 3
        // modulo 2^16.
        acc += ((d ^ negative) - negative) & keep;
    }
    int32_t sum = 0;
    for (int i = 0; i < 8; ++i) sum += acc[i];
    keepBest(st, sum, o.entry);
    return 0;
}

template <int T, int32_t K, int PRE>
uint32_t meanTableKernel(int16_t* table, int32_t sum, const uint16_t* S, int32_t strideM1, int32_t m) {
    const int32_t n = 2 * T + 1, st = strideM1 + 1, row = (m + 15) & ~15;
    for (int32_t dy = 0; dy < m; ++dy)
        for (int32_t dx = 0; dx < m; ++dx) {
            // Four corners of the integral table give the n x n window sum at offset (dx,dy), and
            // the template sum is subtracted from it. The table wraps at 16 bits, but a window sum
            // (at most 49*255) fits, so the difference modulo 2^16 is exact.
            const int32_t D = wrap16(S[dy * st + dx] + S[(dy + n) * st + dx + n] - S[dy * st + dx + n] -
                                     S[(dy + n) * st + dx] - sum);
            const int32_t a = wrap16(static_cast<int32_t>(static_cast<uint32_t>(D) << PRE));
            // The entry comes out near 128 times the mean per-pixel difference. For T=3 and D=49:
            // a=98, h=(98*21392*2+32768)>>16 = 64, and the entry is 128, which gives mu=1.
            const int16_t h = sat16((a * K * 2 + 32768) >> 16);
            table[dy * row + dx] = wrap16(2 * h);
        }
    return 0;
}

template <int T>
uint32_t refineKernel(const uint8_t* region, const GmeTemplate* t, const GmeSearchState* st, int32_t* outDx,
                      int32_t* outDy) {
    const int32_t n = 2 * T + 1, stride = st->regionStride;
    const int32_t ox = st->R + st->bestDx - T, oy = st->R + st->bestDy - T;
    int32_t sx = 0, sy = 0;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i) {
            // The residual between the region at the best integer offset and the template.
            const int32_t e = region[(oy + j) * stride + ox + i] - t->pixels[j * n + i];
            sx = wrapAdd(sx, wrapMul(e, t->gx[j * n + i]));
            sy = wrapAdd(sy, wrapMul(e, t->gy[j * n + i]));
        }
    // Subtracting bestMean times the gradient sum removes the mean difference found by the search.
    // bestMean is about 128 times that mean, matching the 128 on the residual term.
    const int32_t bx = wrapSub(wrapMul(128, sx), wrapMul(st->bestMean, t->sumGx));
    const int32_t by = wrapSub(wrapMul(128, sy), wrapMul(st->bestMean, t->sumGy));
    // Takes the low 32 bits of the stored inverse-Hessian terms.
    const int32_t hxx = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t->hxx)));
    const int32_t hxy = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t->hxy)));
    const int32_t hyy = static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(t->hyy)));
    // The sum is negated first and then shifted (arithmetically), which rounds toward minus infinity.
    *outDx = wrapSub(0, wrapAdd(wrapMul(hxx, bx), wrapMul(hxy, by))) >> 15;
    *outDy = wrapSub(0, wrapAdd(wrapMul(hxy, bx), wrapMul(hyy, by))) >> 15;
    return 0;
}

}  // namespace

// Rounds 2s+1 up to a multiple of 16, the same row stride that sadOffsetOf and meanTableKernel
// derive from m. For example, s=4 gives 16 and s=8 gives 32.
int32_t GmeTrack_meanTableStride(int32_t s) { return (2 * s + 16) & ~15; }

uint32_t GmeTrack_sad7(const uint8_t* r, const uint8_t* t, const int16_t* tb, GmeSearchState* st) {
    return sadKernelVector<3>(r, t, tb, st);
}
uint32_t GmeTrack_sad5(const uint8_t* r, const uint8_t* t, const int16_t* tb, GmeSearchState* st) {
    return sadKernelVector<2>(r, t, tb, st);
}
uint32_t GmeTrack_sadScalar(const uint8_t* r, const uint8_t* t, const int16_t* tb, GmeSearchState* st, int32_t radius) {
    // Only template radii 3 and 2 exist. Any other radius is rejected.
    if (radius == 3) return sadKernel<3>(r, t, tb, st);
    if (radius == 2) return sadKernel<2>(r, t, tb, st);
    return COM_E_INVALID_ARG;
}
uint32_t GmeTrack_meanTable7(int16_t* table, int32_t sum, const uint16_t* S, int32_t sm1, int32_t m) {
    return meanTableKernel<3, 21392, 1>(table, sum, S, sm1, m);
}
uint32_t GmeTrack_meanTable5(int16_t* table, int32_t sum, const uint16_t* S, int32_t sm1, int32_t m) {
    return meanTableKernel<2, 20968, 2>(table, sum, S, sm1, m);
}
uint32_t GmeTrack_refine7(const uint8_t* r, const GmeTemplate* t, const GmeSearchState* st, int32_t* dx, int32_t* dy) {
    return refineKernel<3>(r, t, st, dx, dy);
}
uint32_t GmeTrack_refine5(const uint8_t* r, const GmeTemplate* t, const GmeSearchState* st, int32_t* dx, int32_t* dy) {
    return refineKernel<2>(r, t, st, dx, dy);
}

uint32_t GmeTemplate_build(GmeTemplate* t, const ComImage* image, GmeFeature* f) {
    if (!t || !image || !f || !t->pixels) return COM_E_INVALID_ARG;
    const GmeConfig* c = t->config;
    const int32_t T = t->radius, n = 2 * T + 1;
    // Rounds the 2^15 fixed-point position to the nearest pixel; 16384 is half a pixel.
    const int32_t cx = (f->x + 16384) >> 15, cy = (f->y + 16384) >> 15;
    const uint8_t* p0 = image->plane0;
    const int32_t stride = image->stride0;
    // There is no bounds check. The gradients read one pixel past the template on each side, so
    // the feature must lie at least T+1 pixels inside the image.
    auto I = [&](int32_t x, int32_t y) -> int32_t { return p0[static_cast<int64_t>(y) * stride + x]; };
    if (c->subpixelRefine) {
        int32_t sxx = 0, syy = 0, sxy = 0, sgx = 0, sgy = 0, si = 0;
        for (int32_t j = -T; j <= T; ++j)
            for (int32_t i = -T; i <= T; ++i) {
                const int32_t x = cx + i, y = cy + j, idx = (j + T) * n + (i + T);
                const int32_t v = I(x, y), gx = I(x + 1, y) - I(x - 1, y), gy = I(x, y + 1) - I(x, y - 1);
                t->pixels[idx] = static_cast<uint8_t>(v);
                t->gx[idx] = static_cast<int16_t>(gx);
                t->gy[idx] = static_cast<int16_t>(gy);
                sxx += gx * gx;
                syy += gy * gy;
                sxy += gx * gy;
                sgx += gx;
                sgy += gy;
                si += v;
            }
        f->templateSum = si;
        // This is the determinant of the 2x2 gradient matrix, taken in 64 bits because the squared
        // sums can exceed 32 bits. The inverse terms are scaled by 2^24.
        const int64_t det = static_cast<int64_t>(sxx) * syy - static_cast<int64_t>(sxy) * sxy;
        if (det != 0) {
            t->hxx = (static_cast<int64_t>(syy) << 24) / det;
            t->hxy = (-static_cast<int64_t>(sxy) * (1 << 24)) / det;
            t->hyy = (static_cast<int64_t>(sxx) << 24) / det;
            t->sumGx = sgx;
            t->sumGy = sgy;
            t->valid = 1;
        } else {
            // A singular matrix, as from flat or single-direction texture, leaves the template
            // unusable for the sub-pixel step.
            t->valid = 0;
        }
        return 0;
    }
    int32_t si = 0;
    for (int32_t j = 0; j < n; ++j)
        for (int32_t i = 0; i < n; ++i) {
            const int32_t v = I(cx - T + i, cy - T + j);
            t->pixels[j * n + i] = static_cast<uint8_t>(v);
            si += v;
        }
    // With plainSad, the tracker builds no mean table, so the sum is left 0.
    f->templateSum = c->plainSad ? 0 : si;
    t->valid = 0;
    return 0;
}

uint32_t GmeLevelTemplates_build(GmeLevelTemplates* t, const ComImage* image, GmeFeatureList* list) {
    if (!t || !image || !list) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    // Template i pairs with feature i up to the shorter count. Statuses are ORed, so a nonzero
    // result shows that some build failed but not which one.
    for (int32_t i = 0; i < list->count && i < t->count; ++i) st |= GmeTemplate_build(&t->templates[i], image, &list->data[i]);
    return st;
}

uint32_t GmeTrackScratch_setImage(GmeTrackScratch* s, const ComImage* image) {
    if (!s || !image) return COM_E_INVALID_ARG;
    s->image = image;
    s->width = image->width;
    s->height = image->height;
    return 0;
}

// Ring r holds indices (2r-1)^2 through (2r+1)^2-1, which is 8r offsets, walked right, bottom,
// left, then top. For example, i=1 gives (1,0), i=8 gives (1,-1), and i=9 gives (2,-1).
void Gme_spiralOffset(int32_t i, int32_t* dx, int32_t* dy) {
    if (i <= 0) {
        *dx = 0;
        *dy = 0;
        return;
    }
    int32_t r = 1;
    while (static_cast<int64_t>(2 * r + 1) * (2 * r + 1) <= i) ++r;
    // The loop above finds the smallest r with (2r+1)^2 > i.
    int32_t k = i - (2 * r - 1) * (2 * r - 1);  // index within ring r (8r entries)
    if (k < 2 * r) {  // right edge, from (r, -r+1) down to (r, r)
        *dx = r;
        *dy = -r + 1 + k;
        return;
    }
    k -= 2 * r;
    if (k < 2 * r) {  // bottom edge, from (r-1, r) left to (-r, r)
        *dx = r - 1 - k;
        *dy = r;
        return;
    }
    k -= 2 * r;
    if (k < 2 * r) {  // left edge, from (-r, r-1) up to (-r, -r)
        *dx = -r;
        *dy = r - 1 - k;
        return;
    }
    k -= 2 * r;  // top edge, from (-r+1, -r) right to (r, -r)
    *dx = -r + 1 + k;
    *dy = -r;
}

uint32_t Gme_trackFeature(GmeTrackScratch* s, const GmeTemplate* t, GmeFeature* f) {
    if (!s || !t || !f || !s->image) return COM_E_INVALID_ARG;
    const GmeConfig* c = s->config;
    const int32_t sr = s->searchRadius, T = s->templateRadius, R = sr + T, side = 2 * R + 1;
    // The region is centred on the rounded current track point, which Gme_trackLevel has set to
    // the predicted position.
    const int32_t cx = (f->trackedX + 16384) >> 15, cy = (f->trackedY + 16384) >> 15;
    const ComImage* im = s->image;
    // The copy is not clipped. Gme_trackLevel calls this only when the point lies at least R
    // pixels from every edge, which keeps the rows inside the plane.
    for (int32_t j = 0; j < side; ++j)
        memcpy(s->region + j * side, im->plane0 + static_cast<int64_t>(cy - R + j) * im->stride0 + (cx - R),
               static_cast<size_t>(side));
    uint32_t st = 0;
    const int16_t* table = nullptr;
    if (!c->plainSad) {
        // The integral image has one extra zero row and column. Its entries wrap at 16 bits, which
        // the box differences in meanTableKernel tolerate.
        const int32_t is = side + 1;
        for (int32_t x = 0; x < is; ++x) s->integral[x] = 0;
        for (int32_t y = 0; y < side; ++y) {
            s->integral[(y + 1) * is] = 0;
            for (int32_t x = 0; x < side; ++x)
                s->integral[(y + 1) * is + x + 1] = static_cast<uint16_t>(
                    s->integral[(y + 1) * is + x] + s->integral[y * is + x + 1] - s->integral[y * is + x] +
                    s->region[y * side + x]);
        }
        st |= s->meanTableKernel(s->meanTable, f->templateSum, s->integral, is - 1, 2 * sr + 1);
        table = s->meanTable;
    }
    GmeSearchState ss;
    ss.dx = ss.dy = 0;
    ss.bestDx = ss.bestDy = 0;
    // Starts above any reachable SAD; at most 49 pixels each contribute a difference of at most
    // 511.
    ss.bestCost = 1 << 30;
    ss.bestMean = 0;
    ss.s = sr;
    ss.m = 2 * sr + 1;
    ss.regionStride = side;
    ss.R = R;
    // Searches ring by ring outward, scoring all 8r offsets of ring r, where ring 0 is the centre
    // alone.
    for (int32_t r = 0;; ++r) {
        const int32_t first = r == 0 ? 0 : (2 * r - 1) * (2 * r - 1), last = (2 * r + 1) * (2 * r + 1);
        for (int32_t i = first; i < last; ++i) {
            Gme_spiralOffset(i, &ss.dx, &ss.dy);
            st |= s->sad(s->region, t->pixels, table, &ss);
        }
        const int32_t ax = ss.bestDx < 0 ? -ss.bestDx : ss.bestDx, ay = ss.bestDy < 0 ? -ss.bestDy : ss.bestDy;
        // Stops after ring sr, or once the best offset lies strictly inside the ring just
        // searched. For example, at r=2 a best of (1,0) stops, while (2,1) goes on to ring 3. At
        // r=0 the second test never holds.
        if (r >= sr || (ax < r && ay < r)) break;
    }
    // The integer best position in 2^15 units. The fraction of the predicted point is dropped.
    f->trackedX = static_cast<int32_t>(static_cast<uint32_t>(ss.bestDx + cx) << 15);
    f->trackedY = static_cast<int32_t>(static_cast<uint32_t>(ss.bestDy + cy) << 15);
    if (c->subpixelRefine && t->valid) {
        int32_t ddx = 0, ddy = 0;
        st |= s->refine(s->region, t, &ss, &ddx, &ddy);
        // The sub-pixel correction is accepted only below one pixel, 32768 in 2^15 units. A larger
        // step marks the feature as failed.
        if (ddx > -32768 && ddx < 32768 && ddy > -32768 && ddy < 32768) {
            f->trackedX += ddx;
            f->trackedY += ddy;
        } else {
            f->trackedX = GME_TRACK_FAILED;
            f->trackedY = GME_TRACK_FAILED;
        }
    }
    return st;
}

uint32_t Gme_trackLevel(GmeFrame* frame, GmeLevelTemplates* templates, MotionTransform* transform, int32_t level) {
    if (!frame || !templates || !transform || level < 0 || level >= frame->levelCount) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    // Each level except index levelCount-1 first rewrites the transform in place with
    // MotionTransform_toFinerLevel before mapping points.
    if (level != frame->levelCount - 1 && (st = MotionTransform_toFinerLevel(transform, transform)) != 0) return st;
    const ComImage* im = &frame->levels[level];
    GmeTrackScratch_setImage(&frame->scratch, im);
    const int32_t w = im->width, h = im->height;
    const int32_t b = frame->scratch.searchRadius + frame->scratch.templateRadius;
    GmeFeatureList* list = &frame->lists[level];
    GmeLevelTemplates* lt = &templates[level];
    for (int32_t i = 0; i < list->count; ++i) {
        GmeFeature* f = &list->data[i];
        int32_t X = 0, Y = 0;
        st = transform->mapPoint(transform, &X, &Y, (f->x + 16384) >> 15, (f->y + 16384) >> 15, w, h);
        // A mapping failure abandons the level and leaves the later features untouched.
        if (st) return st;
        // The margin b equals R, which keeps the copied search region inside the image. A feature
        // without a template also counts as failed.
        if (X >= b && X < w - b && Y >= b && Y < h - b && i < lt->count) {
            f->trackedX = static_cast<int32_t>(static_cast<uint32_t>(X) << 15);
            f->trackedY = static_cast<int32_t>(static_cast<uint32_t>(Y) << 15);
            if ((st = Gme_trackFeature(&frame->scratch, &lt->templates[i], f)) != 0) return st;
        } else {
            f->trackedX = GME_TRACK_FAILED;
            f->trackedY = GME_TRACK_FAILED;
        }
    }
    return 0;
}
