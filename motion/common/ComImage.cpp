// The ComImage descriptor: owned planes from a ComHeap or external planes, views, copies and the
// plane-0 fills of the descriptor.
#include <string.h>

#include "motion/common/ComImage.h"
#include "motion/common/ComImageInternal.h"

// Computes one plane's packed extent from the format's layout row: rowBytes = L[4p] * ceil(width /
// L[4p+1]), where 0 in L[4p+1] is read as 1, and rows = ceil(height / 2^L[4p+3]) * L[4p+2]. With
// entries 2, 1, 1, 1 and a 5x5 image, rowBytes is 10 and rows is 3. Unknown formats, planes with 0
// bytes and negative sizes yield 0 and 0.
void ComImage_planeExtent(int32_t f, int p, int32_t width, int32_t height, int64_t* rowBytes, int64_t* rows) {
    *rowBytes = 0;
    *rows = 0;
    const uint8_t* L = ComImage_layoutRow(f);
    if (!L || L[4 * p] == 0 || width < 0 || height < 0) return;
    int64_t bytes = L[4 * p], px = L[4 * p + 1] ? L[4 * p + 1] : 1, mul = L[4 * p + 2], sh = L[4 * p + 3];
    *rowBytes = bytes * ((width + px - 1) / px);
    *rows = ((static_cast<int64_t>(height) + (int64_t(1) << sh) - 1) >> sh) * mul;
}

// True when the plane's pointer is set and its stride covers rowBytes; an empty extent needs no
// memory and passes even with a null pointer.
bool ComImage_planeHolds(const ComImage* img, int p, int64_t rowBytes, int64_t rows) {
    if (rows <= 0 || rowBytes <= 0) return true;
    const uint8_t* pl = p == 0 ? img->plane0 : (p == 1 ? img->plane1 : img->plane2);
    int32_t st = p == 0 ? img->stride0 : (p == 1 ? img->stride1 : img->stride2);
    return pl != nullptr && st >= rowBytes;
}

// Zeroes every field, so the image starts empty, owned (external 0) and at format 0, then binds
// the heap that later owned layouts use.
uint32_t ComImage_construct(ComImage* image, ComHeap* heap) {
    if (!image) return COM_E_INVALID_ARG;
    memset(image, 0, sizeof *image);
    image->heap = heap;
    return COM_OK;
}

uint32_t ComImage_destroy(ComImage* image) {
    if (!image) return COM_E_INVALID_ARG;
    if (image->plane0) {
        // An empty geometry with format 0 and no planes makes setLayout release an owned buffer; a
        // failing free is returned before anything is zeroed.
        uint32_t s = ComImage_setLayout(image, 0, 0, nullptr, 0);
        if (s) return s;
    }
    memset(image, 0, sizeof *image);
    return COM_OK;
}

uint32_t ComImage_setLayout(ComImage* image, int32_t width, int32_t height, const ComImagePlanes* planes,
                            int32_t format) {
    if (!image || width < 0 || height < 0 || format < 0 || format >= COM_FMT_COUNT) return COM_E_INVALID_ARG;
    // External planes report oldSize 0, so setLayout never frees memory it did not allocate.
    uint32_t oldSize = 0;
    if (image->plane0 && !image->external)
        oldSize = ComImage_layoutInfo(image->width, image->height, image->format, 0);
    uint32_t newSize = 0;
    if (!planes) {
        newSize = ComImage_layoutInfo(width, height, format, 0);
        // A non-empty geometry whose size does not fit 32 bits cannot be allocated.
        if (newSize == 0 && width > 0 && height > 0 && format != 0 &&
            ComImage_layoutInfo(1, 1, format, 0) != 0)
            return COM_E_NO_MEMORY;
    }
    // The buffer is kept in two cases: adopting external planes when nothing is owned, so there is
    // nothing to free, and an owned relayout whose byte size is unchanged, which reuses the buffer
    // without touching the heap.
    bool keep = (planes && oldSize == 0) || (!planes && newSize == oldSize);
    if (!keep) {
        // The old buffer is freed before the new one is allocated; if allocation then fails,
        // plane0 is null while width, height and format still hold their previous values.
        if (oldSize != 0) {
            uint32_t s = ComHeap_free(image->heap, image->plane0);
            if (s) return s;
            image->plane0 = nullptr;
        }
        if (newSize != 0) {
            image->plane0 = static_cast<uint8_t*>(ComHeap_alloc(image->heap, newSize));
            if (!image->plane0) return COM_E_NO_MEMORY;
        }
    }
    int32_t np = ComImage_planeCount(format);
    // Entries beyond the format's plane count are cleared rather than copied, so unused slots in
    // planes never reach the descriptor.
    if (planes) {
        image->plane0 = planes->planes[0];
        image->stride0 = planes->strides[0];
        image->plane1 = np >= 2 ? planes->planes[1] : nullptr;
        image->stride1 = np >= 2 ? planes->strides[1] : 0;
        image->plane2 = np >= 3 ? planes->planes[2] : nullptr;
        image->stride2 = np >= 3 ? planes->strides[2] : 0;
    } else {
        // Clears a pointer left from an earlier external layout when the new owned layout needs no
        // buffer.
        if (newSize == 0) image->plane0 = nullptr;
        uint32_t s0 = ComImage_layoutInfo(width, height, format, 2);
        uint32_t s1 = ComImage_layoutInfo(width, height, format, 5);
        // Planes 1 and 2 are carved out of the single plane-0 buffer at fixed offsets; with no
        // buffer they stay null.
        image->plane1 = (np >= 2 && image->plane0) ? image->plane0 + s0 : nullptr;
        image->plane2 = (np >= 3 && image->plane1) ? image->plane1 + s1 : nullptr;
        // Owned strides are packed: each is the stride of a one-row image of this width.
        image->stride0 = static_cast<int32_t>(ComImage_layoutInfo(width, 1, format, 4));
        image->stride1 = static_cast<int32_t>(ComImage_layoutInfo(width, 1, format, 7));
        image->stride2 = static_cast<int32_t>(ComImage_layoutInfo(width, 1, format, 10));
    }
    image->width = width;
    image->height = height;
    image->format = format;
    image->external = planes ? 1 : 0;
    return COM_OK;
}

uint32_t ComImage_create(ComImage* image, int32_t width, int32_t height, void* planes, int32_t format) {
    if (!image || width < 0 || height < 0 || format < 0 || format >= COM_FMT_COUNT) return COM_E_INVALID_ARG;
    if (!planes) return ComImage_setLayout(image, width, height, nullptr, format);
    ComImagePlanes rec;
    memset(&rec, 0, sizeof rec);
    int32_t np = ComImage_planeCount(format);
    // One-plane formats take planes as the pixel pointer itself; multi-plane formats take it as an
    // array of np plane pointers.
    if (np <= 1) {
        rec.planes[0] = static_cast<uint8_t*>(planes);
    } else {
        uint8_t* const* arr = static_cast<uint8_t* const*>(planes);
        for (int i = 0; i < np; ++i) rec.planes[i] = arr[i];
    }
    // Caller buffers are treated as packed: strides come from the format and width, not from the
    // caller.
    rec.strides[0] = static_cast<int32_t>(ComImage_layoutInfo(width, 1, format, 4));
    rec.strides[1] = static_cast<int32_t>(ComImage_layoutInfo(width, 1, format, 7));
    rec.strides[2] = static_cast<int32_t>(ComImage_layoutInfo(width, 1, format, 10));
    return ComImage_setLayout(image, width, height, &rec, format);
}

namespace {

bool viewArgsOk(const ComImage* view, const ComImage* src, int32_t x, int32_t y, int32_t w, int32_t h,
                int planesToCheck) {
    if (!view || !src || x < 0 || y < 0 || w < 0 || h < 0) return false;
    // The sums are widened to 64 bits so an x + w near INT32_MAX cannot wrap and slip past the
    // bound check.
    if (static_cast<int64_t>(x) + w > src->width || static_cast<int64_t>(y) + h > src->height) return false;
    if (!src->plane0 || src->stride0 < 1) return false;
    if (planesToCheck >= 2 && (!src->plane1 || src->stride1 < 1)) return false;
    if (planesToCheck >= 3 && (!src->plane2 || src->stride2 < 1)) return false;
    return true;
}

}  // namespace

uint32_t ComImage_createView(ComImage* view, const ComImage* src, int32_t x, int32_t y, int32_t width,
                             int32_t height) {
    if (!view || !src) return COM_E_INVALID_ARG;
    int32_t f = src->format;
    if (f < 0 || f >= COM_FMT_COUNT) return COM_E_INVALID_ARG;
    if (!viewArgsOk(view, src, x, y, width, height, ComImage_planeCount(f))) return COM_E_INVALID_ARG;
    ComImagePlanes rec;
    memset(&rec, 0, sizeof rec);
    rec.strides[0] = src->stride0;
    rec.strides[1] = src->stride1;
    rec.strides[2] = src->stride2;
    // An empty view adopts no pointers but still carries the source strides.
    if (width < 1 || height < 1) return ComImage_setLayout(view, width, height, &rec, f);
    int64_t s0 = src->stride0, s1 = src->stride1, s2 = src->stride2;
    int64_t X = x, Y = y;
    uint8_t* p0 = src->plane0;
    uint8_t* p1 = src->plane1;
    uint8_t* p2 = src->plane2;
    // Each case turns pixel x, y into a byte offset inside each plane. For a 3-byte format with
    // stride 30, x 4 and y 2 give 2 * 30 + 3 * 4 = 72. Subsampled chroma divides x, and y for
    // 4:2:0, by 2; interleaved chroma rounds down with & ~1 so the view starts on a pair, e.g. x 5
    // becomes byte 4.
    switch (f) {
        case 1: case 64: case 67: case 68: rec.planes[0] = p0 + Y * s0 + 2 * X; break;
        case 2: case 3: case 30: case 31: case 32: case 33: case 34: case 35: case 62:
            rec.planes[0] = p0 + Y * s0 + 3 * X; break;
        case 61: case 66: case 69: rec.planes[0] = p0 + Y * s0 + 4 * X; break;
        case 24:
            rec.planes[0] = p0 + Y * s0 + X; rec.planes[1] = p1 + Y * s1 + X / 2; rec.planes[2] = p2 + Y * s2 + X / 2;
            break;
        case 25: case 28: rec.planes[0] = p0 + Y * s0 + X; rec.planes[1] = p1 + Y * s1 + (X & ~1ll); break;
        case 26:
            rec.planes[0] = p0 + Y * s0 + X;
            rec.planes[1] = p1 + (Y / 2) * s1 + X / 2;
            rec.planes[2] = p2 + (Y / 2) * s2 + X / 2;
            break;
        case 27: case 29: rec.planes[0] = p0 + Y * s0 + X; rec.planes[1] = p1 + (Y / 2) * s1 + (X & ~1ll); break;
        case 36:
            rec.planes[0] = p0 + Y * s0 + X; rec.planes[1] = p1 + Y * s1 + X; rec.planes[2] = p2 + Y * s2 + X;
            break;
        case 37: case 38:
            // 10-bit semiplanar chroma steps in 4-byte pairs: x 3 gives (6 & ~3) = 4.
            rec.planes[0] = p0 + Y * s0 + 2 * X; rec.planes[1] = p1 + (Y / 2) * s1 + ((2 * X) & ~3ll);
            break;
        case 63: rec.planes[0] = p0 + Y * s0 + 12 * X; break;
        case 65: rec.planes[0] = p0 + Y * s0 + 6 * X; break;
        // These formats have no offset rule here, so views of them are refused.
        case 0: case 39: case 70: case 71: return COM_E_UNSUPPORTED;
        default:
            // The ranges cover codes between the named constants. Packed 4:2:2 rounds down to a
            // 4-byte group (x 3 gives 4), and the 48 to 51 range adds a quarter byte per pixel, so
            // x 8 gives 10.
            if (f >= 4 && f <= 15) rec.planes[0] = p0 + Y * s0 + 4 * X;
            else if (f >= 16 && f <= 23) rec.planes[0] = p0 + Y * s0 + ((2 * X) & ~3ll);
            else if ((f >= 40 && f <= 43) || f == 60) rec.planes[0] = p0 + Y * s0 + X;
            else if ((f >= 44 && f <= 47) || (f >= 52 && f <= 59)) rec.planes[0] = p0 + Y * s0 + 2 * X;
            else if (f >= 48 && f <= 51) rec.planes[0] = p0 + Y * s0 + X + X / 4;
            else return COM_E_UNSUPPORTED;
    }
    // The view is external, so destroying or relaying it never frees the source buffer.
    return ComImage_setLayout(view, width, height, &rec, f);
}

namespace {

// kind 0 reads plane 0 as luma, kind 1 reads the chroma plane chosen by p, and kind 2 reads the
// interleaved chroma plane. The result is a one-plane external view whose format matches the
// element size.
uint32_t singlePlaneView(ComImage* view, const ComImage* src, int p, int32_t x, int32_t y, int32_t w, int32_t h,
                         int kind) {
    // Only plane 0 is checked here; each kind checks the plane it reads.
    if (!viewArgsOk(view, src, x, y, w, h, 1)) return COM_E_INVALID_ARG;
    int32_t f = src->format;
    int64_t X = x, Y = y;
    uint8_t* base = nullptr;
    int32_t stride = 0, vw = w, vh = h, vf = COM_FMT_UINT8;
    if (kind == 0) {  // luma
        if ((f >= 24 && f <= 29) || f == 36 || f == 60) {
            base = src->plane0 + Y * src->stride0 + X;
        } else if (f == 37 || f == 38) {
            base = src->plane0 + Y * src->stride0 + 2 * X;
            vf = COM_FMT_UINT16;
        } else {
            return COM_E_UNSUPPORTED;
        }
        stride = src->stride0;
    } else if (kind == 1) {  // U (p = 1) or V (p = 2)
        uint8_t* pl = p == 1 ? src->plane1 : src->plane2;
        int32_t st = p == 1 ? src->stride1 : src->stride2;
        if (f != 36 && f != 26 && f != 24) return COM_E_UNSUPPORTED;
        if (!pl || st < 1) return COM_E_INVALID_ARG;
        if (f == 36) base = pl + Y * st + X;
        else if (f == 26) { base = pl + (Y / 2) * st + X / 2; vw = w / 2; vh = h / 2; }
        else { base = pl + Y * st + X / 2; vw = w / 2; }
        stride = st;
    } else {  // interleaved chroma
        if (!src->plane1 || src->stride1 < 1) {
            // Formats that ought to carry interleaved chroma report a missing plane as a bad
            // argument; any other format is unsupported.
            if (f == 25 || f == 27 || f == 28 || f == 29 || f == 37 || f == 38) return COM_E_INVALID_ARG;
            return COM_E_UNSUPPORTED;
        }
        stride = src->stride1;
        if (f == 25 || f == 28) { base = src->plane1 + Y * stride + (X & ~1ll); vw = w / 2; vf = COM_FMT_UINT88; }
        else if (f == 27 || f == 29) { base = src->plane1 + (Y / 2) * stride + (X & ~1ll); vw = w / 2; vh = h / 2; vf = COM_FMT_UINT88; }
        else if (f == 37 || f == 38) { base = src->plane1 + (Y / 2) * stride + 4 * (X / 2); vw = w / 2; vh = h / 2; vf = COM_FMT_UINT1616; }
        else return COM_E_UNSUPPORTED;
    }
    ComImagePlanes rec;
    memset(&rec, 0, sizeof rec);
    // An empty rectangle gives a view with no pointer; a width of 1 halves to a 0-wide view that
    // still carries one.
    rec.planes[0] = (w < 1 || h < 1) ? nullptr : base;
    rec.strides[0] = stride;
    return ComImage_setLayout(view, vw, vh, &rec, vf);
}

}  // namespace

uint32_t ComImage_createLumaView(ComImage* v, const ComImage* s, int32_t x, int32_t y, int32_t w, int32_t h) {
    return singlePlaneView(v, s, 0, x, y, w, h, 0);
}
uint32_t ComImage_createUView(ComImage* v, const ComImage* s, int32_t x, int32_t y, int32_t w, int32_t h) {
    return singlePlaneView(v, s, 1, x, y, w, h, 1);
}
uint32_t ComImage_createVView(ComImage* v, const ComImage* s, int32_t x, int32_t y, int32_t w, int32_t h) {
    return singlePlaneView(v, s, 2, x, y, w, h, 1);
}
uint32_t ComImage_createChromaView(ComImage* v, const ComImage* s, int32_t x, int32_t y, int32_t w, int32_t h) {
    return singlePlaneView(v, s, 1, x, y, w, h, 2);
}

uint32_t ComImage_copy(ComImage* dst, const ComImage* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // Identical descriptors, or views sharing plane 0, count as already copied.
    if (dst == src || (dst->plane0 && dst->plane0 == src->plane0)) return COM_OK;
    int32_t f = src->format;
    // Format 0 and empty images cannot be copied.
    if (!src->plane0 || src->width < 1 || src->height < 1 || f < 1 || f >= COM_FMT_COUNT) return COM_E_INVALID_ARG;
    int32_t np = ComImage_planeCount(f);
    if ((np >= 2 && !src->plane1) || (np >= 3 && !src->plane2)) return COM_E_INVALID_ARG;
    // An external destination must already match the source exactly; an owned one is relaid out,
    // reusing its buffer when the size is unchanged.
    if (dst->external) {
        if (dst->width != src->width || dst->height != src->height || dst->format != f || !dst->plane0 ||
            (np >= 2 && !dst->plane1) || (np >= 3 && !dst->plane2))
            return COM_E_INVALID_ARG;
    } else {
        uint32_t s = ComImage_setLayout(dst, src->width, src->height, nullptr, f);
        if (s) return s;
    }
    for (int p = 0; p < np; ++p) {
        int64_t rowBytes, rows;
        ComImage_planeExtent(f, p, src->width, src->height, &rowBytes, &rows);
        const uint8_t* sp = p == 0 ? src->plane0 : (p == 1 ? src->plane1 : src->plane2);
        uint8_t* dp = p == 0 ? dst->plane0 : (p == 1 ? dst->plane1 : dst->plane2);
        int64_t ss = p == 0 ? src->stride0 : (p == 1 ? src->stride1 : src->stride2);
        int64_t ds = p == 0 ? dst->stride0 : (p == 1 ? dst->stride1 : dst->stride2);
        // Rows of a plane never run past its stride: an external stride shorter than the row data
        // would make rows overlap, so such planes are refused.
        if (ss < rowBytes || ds < rowBytes) return COM_E_INVALID_ARG;
        // memmove keeps overlapping rows correct, and copying only rowBytes leaves any padding
        // past the packed row untouched.
        for (int64_t r = 0; r < rows; ++r) memmove(dp + r * ds, sp + r * ss, static_cast<size_t>(rowBytes));
    }
    return COM_OK;
}

uint32_t ComImage_copyRect(ComImage* dst, const ComImage* src, int32_t dx, int32_t dy, const int32_t* rect) {
    if (!dst || !src || !rect) return COM_E_INVALID_ARG;
    if (dst == src || (dst->plane0 && dst->plane0 == src->plane0)) return COM_OK;
    int32_t l = rect[0], t = rect[1], r = rect[2], b = rect[3];
    // Right and bottom are exclusive, so r == l or b == t copies nothing and succeeds.
    if (r <= l || b <= t) return COM_OK;
    const uint8_t* L = ComImage_layoutRow(dst->format);
    if (!L) return COM_E_INVALID_ARG;
    // Alignment comes from the destination format's layout row: entry 13 is a column step (0 means
    // none) and entry 15 a power-of-two row step. With entry 15 at 1, dy 3 is rejected because 3 %
    // 2 != 0.
    int32_t hAlign = L[13];
    int32_t vAlign = 1 << L[15];
    if (hAlign != 0 && ((dx % hAlign) != 0 || (l % hAlign) != 0)) return COM_E_INVALID_ARG;
    if ((dy % vAlign) != 0 || (t % vAlign) != 0) return COM_E_INVALID_ARG;
    // Zeroed descriptors own nothing, so createView's setLayout frees nothing, and both views are
    // external and need no destroy.
    ComImage dv, sv;
    memset(&dv, 0, sizeof dv);
    memset(&sv, 0, sizeof sv);
    uint32_t s = ComImage_createView(&dv, dst, dx, dy, r - l, b - t);
    if (s) return s;
    s = ComImage_createView(&sv, src, l, t, r - l, b - t);
    if (s) return s;
    // Both views are external, so copy demands the same size and format; rectangles of differently
    // formatted images are refused.
    return ComImage_copy(&dv, &sv);
}

namespace {
// Whole elements of plane 0 that fit in one row of the image's format: the pixel count, but never more
// elements than the format's plane-0 row holds, so a fill whose element is wider than the format's
// pixel stays inside the row.
int64_t fillCount(const ComImage* img, int64_t elementBytes) {
    if (!img || !img->plane0 || img->width < 1 || img->height < 1 || elementBytes < 1) return 0;
    int64_t rowBytes = 0, rows = 0;
    ComImage_planeExtent(img->format, 0, img->width, img->height, &rowBytes, &rows);
    // For a 10-pixel row of 20 bytes and a 6-byte element, fit is 3, so only 3 elements are
    // written per row.
    int64_t fit = rowBytes / elementBytes;
    return fit < img->width ? fit : img->width;
}

// Each row of plane 0 gets n back-to-back copies of the element from its start; rows advance by
// stride, so padding between rows is never written.
void fillElements(ComImage* img, const void* element, int64_t elementBytes) {
    int64_t n = fillCount(img, elementBytes);
    if (n < 1) return;
    for (int32_t y = 0; y < img->height; ++y) {
        uint8_t* row = img->plane0 + static_cast<int64_t>(y) * img->stride0;
        for (int64_t x = 0; x < n; ++x) memcpy(row + x * elementBytes, element, static_cast<size_t>(elementBytes));
    }
}

template <typename T, int N>
void fillPixels(ComImage* img, const T (&vals)[N]) {
    // The element is the whole array, so three uint16_t values form one 6-byte pixel.
    fillElements(img, vals, static_cast<int64_t>(sizeof vals));
}
}  // namespace

// One 32-bit word per pixel for formats whose pixel is a 32-bit element (INT32, FLOAT, ...). Formats
// with one byte or one 16-bit word per pixel (UINT8, UINT16, ...) get the value's low byte or low
// half, one per pixel, so the fill never runs past the row.
uint32_t ComImage_fillPlane(ComImage* image, uint32_t value) {
    // A null image is not an error for fills.
    if (!image) return COM_OK;
    const uint8_t* L = ComImage_layoutRow(image->format);
    // L[0] and L[1] are the plane-0 byte and column entries planeExtent reads. One byte per column
    // selects byte fills and two bytes per column 16-bit fills, so value 0x1234 writes 0x34 or
    // 0x1234.
    if (L && L[1] == 1 && L[0] == 1) {
        const uint8_t b = static_cast<uint8_t>(value);
        fillElements(image, &b, 1);
    } else if (L && L[1] == 1 && L[0] == 2) {
        const uint16_t h = static_cast<uint16_t>(value);
        fillElements(image, &h, 2);
    } else {
        // Every other format takes all 4 bytes of value, and fillCount caps each row at whole
        // 4-byte elements.
        fillElements(image, &value, 4);
    }
    return COM_OK;
}
uint32_t ComImage_fillFloat(ComImage* image, float value) {
    const float v[1] = {value};
    fillPixels(image, v);
    return COM_OK;
}
uint32_t ComImage_fillRgb161616(ComImage* image, uint16_t r, uint16_t g, uint16_t b) {
    const uint16_t v[3] = {r, g, b};
    fillPixels(image, v);
    return COM_OK;
}
uint32_t ComImage_fillRgb(ComImage* image, uint8_t r, uint8_t g, uint8_t b) {
    if (!image) return COM_OK;
    // BGR888 stores blue first, so the bytes are written in reverse order.
    if (image->format == COM_FMT_BGR888) {
        const uint8_t v[3] = {b, g, r};
        fillPixels(image, v);
    } else {
        // RGB888 and any other format: bytes r, g, b.
        const uint8_t v[3] = {r, g, b};
        fillPixels(image, v);
    }
    return COM_OK;
}

uint32_t ComImage_getChannelOrder(const ComImage* image, int32_t* r, int32_t* g, int32_t* b) {
    if (!image || !r || !g || !b) return COM_E_INVALID_ARG;
    *r = 0;
    *g = 0;
    *b = 0;
    // Each output is the byte index of that channel within a 3-byte pixel.
    if (image->format == COM_FMT_RGB888) {
        *r = 0; *g = 1; *b = 2;
        return COM_OK;
    }
    if (image->format == COM_FMT_BGR888) {
        *r = 2; *g = 1; *b = 0;
        return COM_OK;
    }
    return COM_E_UNSUPPORTED;
}
