// Block-wise nearest-sample warps of the internal utilities: the destination is cut into square
// blocks, the source position of every block corner is found once (by a homography or a caller's
// callback), positions inside a block are interpolated bilinearly between its four corners in Q15,
// and each destination sample is blended with the source sample at the position's integer part.
#include <stdio.h>
#include <string.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComStatus.h"
#include "motion/engine/MotionUtils.h"
#include "motion/geometry/Mat33.h"

namespace {

// Corner positions beyond this many pixels (either sign) are marked outside.
constexpr double kMaxCorner = 32768.0;

struct Corner {
    int64_t x, y;  // Q15 source position
};

int64_t ToQ15(double v) {
    const double s = v * 32768.0;
    return (int64_t)(s >= 0 ? s + 0.5 : s - 0.5);
}

bool SupportedFormat(int32_t f) { return f == 27 || f == 29 || f == 30 || f == 36 || f == 60; }

// The planes of a format: count, samples per pixel and subsampling shift of each.
struct PlaneLayout {
    int32_t count;
    int32_t channels[3];
    int32_t shift[3];
};

PlaneLayout LayoutOf(int32_t f) {
    if (f == 60) return {1, {1, 0, 0}, {0, 0, 0}};
    if (f == 36) return {3, {1, 1, 1}, {0, 0, 0}};
    if (f == 30) return {1, {3, 0, 0}, {0, 0, 0}};
    return {2, {1, 2, 0}, {0, 1, 0}};  // 27, 29: luma and half-size interleaved chroma
}

uint8_t* PlaneOf(const ComImage* im, int32_t p) {
    return p == 0 ? im->plane0 : (p == 1 ? im->plane1 : im->plane2);
}
int32_t StrideOf(const ComImage* im, int32_t p) { return p == 0 ? im->stride0 : (p == 1 ? im->stride1 : im->stride2); }

// Corner source of the homography form.
struct HomographyCorners {
    const Mat33* h;
};

int32_t MapByMatrix(void* /*user*/, void* data, int32_t x, int32_t y, double* sx, double* sy) {
    const Mat33* h = static_cast<HomographyCorners*>(data)->h;
    double X = 0, Y = 0, W = 0;
    Mat33_mapHomogeneous(h, &X, &Y, &W, (double)x, (double)y, 1.0);
    if (!(W > 0.1)) return 1;
    *sx = X / W;
    *sy = Y / W;
    return 0;
}

// Fills one row of corners (block row by) and its flags through the callback.
void CornerRow(Corner* row, uint8_t* outside, int32_t nc, int32_t by, int32_t B, void* user,
               MotionUtils_CornerFn fn, void* data) {
    for (int32_t c = 0; c < nc; ++c) {
        double sx = 0, sy = 0;
        const int32_t bad = fn(user, data, c * B, by * B, &sx, &sy);
        // The negated comparisons also catch NaN.
        outside[c] = (uint8_t)(bad != 0 || !(sx >= -kMaxCorner && sx <= kMaxCorner) ||
                               !(sy >= -kMaxCorner && sy <= kMaxCorner));
        row[c] = outside[c] ? Corner{0, 0} : Corner{ToQ15(sx), ToQ15(sy)};
    }
}

bool InsideQ15(const Corner& p, int32_t w, int32_t h) {
    return p.x >= 0 && p.y >= 0 && (p.x >> 15) < w && (p.y >> 15) < h;
}

uint32_t WarpBlocks(ComImage* dst, const ComImage* src, void* user, MotionUtils_CornerFn fn, void* data, int32_t B,
                    int32_t alpha) {
    if (dst == nullptr || src == nullptr || fn == nullptr) return COM_E_INVALID_ARG;
    if (!SupportedFormat(dst->format)) {
        fprintf(stderr, "unsupported format : %d\n", dst->format);
        return COM_E_UNSUPPORTED;
    }
    if (src->format != dst->format) return COM_E_INVALID_ARG;
    if (B < 1 || (B & (B - 1)) != 0 || B > (1 << 12)) return COM_E_INVALID_ARG;
    if (alpha < 0 || alpha > 256) {
        fprintf(stderr, "warp: alpha %d outside 0..256\n", alpha);
        return COM_E_INVALID_ARG;
    }
    const PlaneLayout ps = LayoutOf(dst->format);
    for (int32_t p = 0; p < ps.count; ++p)
        if (PlaneOf(dst, p) == nullptr || PlaneOf(src, p) == nullptr) return COM_E_INVALID_ARG;
    if (dst->width < 1 || dst->height < 1 || src->width < 1 || src->height < 1) return COM_E_INVALID_ARG;
    if (dst->heap == nullptr) return COM_E_INVALID_ARG;
    int32_t k = 0;
    while ((1 << k) < B) ++k;
    const int32_t nbx = (dst->width + B - 1) / B, nby = (dst->height + B - 1) / B, nc = nbx + 1;
    // Three working rows: the corners above and below the block row, and their outside flags.
    const uint32_t rowBytes = (uint32_t)nc * sizeof(Corner);
    uint8_t* work = static_cast<uint8_t*>(ComHeap_alloc(dst->heap, 2 * rowBytes + 2 * (uint32_t)nc));
    if (work == nullptr) return COM_E_NO_MEMORY;
    Corner* top = reinterpret_cast<Corner*>(work);
    Corner* bottom = reinterpret_cast<Corner*>(work + rowBytes);
    uint8_t* outTop = work + 2 * rowBytes;
    uint8_t* outBottom = outTop + nc;
    CornerRow(top, outTop, nc, 0, B, user, fn, data);
    for (int32_t by = 0; by < nby; ++by) {
        CornerRow(bottom, outBottom, nc, by + 1, B, user, fn, data);
        for (int32_t bx = 0; bx < nbx; ++bx) {
            // A corner without a position leaves its block unchanged.
            if (outTop[bx] || outTop[bx + 1] || outBottom[bx] || outBottom[bx + 1]) continue;
            const Corner c00 = top[bx], c10 = top[bx + 1], c01 = bottom[bx], c11 = bottom[bx + 1];
            const bool inside = InsideQ15(c00, src->width, src->height) && InsideQ15(c10, src->width, src->height) &&
                                InsideQ15(c01, src->width, src->height) && InsideQ15(c11, src->width, src->height);
            for (int32_t p = 0; p < ps.count; ++p) {
                const int32_t s = ps.shift[p], ch = ps.channels[p];
                const int32_t dw = (dst->width + s) >> s, dh = (dst->height + s) >> s;
                const int32_t sw = (src->width + s) >> s, sh = (src->height + s) >> s;
                uint8_t* dp = PlaneOf(dst, p);
                const uint8_t* sp = PlaneOf(src, p);
                const int32_t dStride = StrideOf(dst, p), sStride = StrideOf(src, p);
                // Plane samples whose full-size point (x << s, y << s) falls in this block.
                const int32_t x0 = (bx * B + (1 << s) - 1) >> s, x1 = ((bx + 1) * B + (1 << s) - 1) >> s;
                const int32_t y0 = (by * B + (1 << s) - 1) >> s, y1 = ((by + 1) * B + (1 << s) - 1) >> s;
                for (int32_t y = y0; y < y1 && y < dh; ++y) {
                    const int64_t j = (int64_t)(y << s) - (int64_t)by * B;
                    const int64_t lx = c00.x * (B - j) + c01.x * j, ly = c00.y * (B - j) + c01.y * j;
                    const int64_t rx = c10.x * (B - j) + c11.x * j, ry = c10.y * (B - j) + c11.y * j;
                    uint8_t* drow = dp + (size_t)y * dStride;
                    for (int32_t x = x0; x < x1 && x < dw; ++x) {
                        const int64_t i = (int64_t)(x << s) - (int64_t)bx * B;
                        // Q15 position of the full-size point, then of this plane (>> s).
                        const int64_t qx = (lx * (B - i) + rx * i) >> (2 * k);
                        const int64_t qy = (ly * (B - i) + ry * i) >> (2 * k);
                        const int64_t px = qx >> (15 + s), py = qy >> (15 + s);
                        if (!inside && (px < 0 || py < 0 || px >= sw || py >= sh)) continue;
                        const uint8_t* sv = sp + (size_t)py * sStride + (size_t)px * ch;
                        uint8_t* dv = drow + (size_t)x * ch;
                        for (int32_t c = 0; c < ch; ++c)
                            dv[c] = (uint8_t)(((256 - alpha) * dv[c] + alpha * sv[c]) >> 8);
                    }
                }
            }
        }
        Corner* t = top;
        top = bottom;
        bottom = t;
        uint8_t* f = outTop;
        outTop = outBottom;
        outBottom = f;
    }
    ComHeap_free(dst->heap, work);
    return 0;
}

}  // namespace

uint32_t MotionUtils_warpHomography(ComImage* dst, const ComImage* src, const Mat33* h, int32_t alpha) {
    if (h == nullptr) return COM_E_INVALID_ARG;
    HomographyCorners data{h};
    return WarpBlocks(dst, src, nullptr, MapByMatrix, &data, 32, alpha);
}

uint32_t MotionUtils_warpAffine(ComImage* dst, const ComImage* src, const AffineQ15* a, int32_t alpha) {
    Mat33 m;
    if (Mat33_fromAffineQ15(&m, a) != 0) return COM_E_INVALID_ARG;
    return MotionUtils_warpHomography(dst, src, &m, alpha);
}

uint32_t MotionUtils_warpGrid(ComImage* dst, const ComImage* src, void* user, MotionUtils_CornerFn corner,
                              void* data, int32_t blockSize, int32_t alpha) {
    return WarpBlocks(dst, src, user, corner, data, blockSize, alpha);
}
