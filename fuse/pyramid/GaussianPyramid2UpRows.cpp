// Row doublings ([1 6 1]/8 on a sample, [4 4]/8 between samples along a row),
// the four-tap cubic doubling (taps -5 35 105 -7 at quarter-pixel phases, sum
// 128, F applied after each direction) and the two-bit narrowing of a 16-bit
// plane to bytes.
#include <string.h>

#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"
#include "fuse/pyramid/PyramidInternal.h"

using namespace xlqpyr;

namespace xlqpyrup {

namespace {

// One row: for x < w - 1, out[2x] = (6 cur + prev + next) / 8 and
// out[2x + 1] = (cur + next) / 2; the last pixel gives (prev + 7 cur) / 8 and
// cur. kTrunc: divisions toward zero; otherwise shifts (non-negative data).
template <typename T, bool kTrunc>
void RowDouble(const T* in, T* out, int w, int dimArg) {
    const int64_t dim = dimArg;
    // With kTrunc the division is C integer division, which rounds toward zero, so a sum of -9
    // divided by 8 gives -1; without it the arithmetic shift floors, and -9 >> 3 would give -2.
    // The unsigned callers pass false because their sums are never negative.
    auto div = [](int32_t v, int s) -> int32_t { return kTrunc ? v / (1 << s) : v >> s; };
    // Only pixels 0 .. w - 2 have a right neighbour. For w = 1 the loop does not run, and only the
    // last-pixel step below writes the two output pixels.
    const int64_t last = int64_t(w) - 1;
    for (int64_t x = 0; x < last; ++x) {
        // Pixel 0 has no left neighbour, so it reuses itself and its even output becomes (7 cur +
        // next) / 8.
        const T* p = in + (x > 0 ? x - 1 : 0) * dim;
        const T* c = in + x * dim;
        const T* q = c + dim;
        T* e = out + 2 * x * dim;
        T* o = e + dim;
        for (int64_t ch = 0; ch < dim; ++ch) {
            // The weights sum to 8, so the result never leaves the range of the three inputs, and
            // the cast back to T cannot wrap. Example: cur 10, prev 4, next 20 gives 60 + 4 + 20 =
            // 84, and 84 >> 3 = 10.
            e[ch] = T(div(6 * int32_t(c[ch]) + int32_t(p[ch]) + int32_t(q[ch]), 3));
            o[ch] = T(div(int32_t(c[ch]) + int32_t(q[ch]), 1));
        }
    }
    // For w = 1, last is 0, so prev is cur itself and the even output is (cur + 7 cur) / 8 = cur.
    const T* p = in + (last > 0 ? last - 1 : 0) * dim;
    const T* c = in + last * dim;
    T* e = out + 2 * last * dim;
    T* o = e + dim;
    for (int64_t ch = 0; ch < dim; ++ch) {
        e[ch] = T(div(int32_t(p[ch]) + 7 * int32_t(c[ch]), 3));
        // There is no right neighbour, so the odd output copies the pixel. This makes the output
        // row exactly 2w pixels.
        o[ch] = c[ch];
    }
}

// The row operations: the row kernel on every row in order.
template <typename T>
void RowsDouble(const char* op, const T* src, T* dst, int w, int rows, int dim,
                void (*rowKernel)(const T*, T*, int, int)) {
    // A zero or negative row or channel count returns silently, before CheckPlane can log
    // anything.
    if (rows <= 0 || dim <= 0) return;
    if (!CheckPlane(op, src, dst, w, rows, dim)) return;
    // Source rows are n samples apart and destination rows 2n apart. Each row is doubled on its
    // own, with no mixing between rows.
    const int64_t n = int64_t(w) * dim;
    for (int r = 0; r < rows; ++r) rowKernel(src + r * n, dst + r * 2 * n, w, dim);
}

}  // namespace

void UpScaleByteRow(const uint8_t* src, uint8_t* dst, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (src == nullptr || dst == nullptr) {
        PyrLogError("UpScaleByteRow: null row");
        return;
    }
    // Bytes are never negative, so the shifting form is used.
    RowDouble<uint8_t, false>(src, dst, width, channels);
}

void UpScaleShortRow(const int16_t* src, int16_t* dst, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (src == nullptr || dst == nullptr) {
        PyrLogError("UpScaleShortRow: null row");
        return;
    }
    // Signed samples use truncating division, so negative values round toward zero rather than
    // down.
    RowDouble<int16_t, true>(src, dst, width, channels);
}

void UpScaleUShortRow(const uint16_t* src, uint16_t* dst, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (src == nullptr || dst == nullptr) {
        PyrLogError("UpScaleUShortRow: null row");
        return;
    }
    RowDouble<uint16_t, false>(src, dst, width, channels);
}

// ---------------------------------------------------------------------------
// Cubic doubling.

namespace {

// F(s): s / 128 toward zero, raised to lo, then lowered to hi.
inline int32_t CubicF(int32_t s, int32_t lo, int32_t hi) {
    // Truncating s / 128 and then clamping: a flat run of 300 scaled by 128 gives 300, and byte
    // limits turn that into 255. If lo > hi, the result is hi, because hi is applied last.
    int32_t q = s / 128;
    if (q < lo) q = lo;
    if (q > hi) q = hi;
    return q;
}

// Edge replication. With n = 3, k = -2 gives 0 and k = 4 gives 2.
inline int64_t ClampIdx(int64_t k, int64_t n) { return k < 0 ? 0 : (k > n - 1 ? n - 1 : k); }

template <typename T>
void RowCubic(const T* src, T* dst, int w, int dimArg, int32_t lo, int32_t hi) {
    const int64_t dim = dimArg;
    const int64_t n = w;
    // Each source pixel i gives output pixels 2i and 2i + 1. The two outputs use mirror-image tap
    // sets over i-2 .. i+1 and i-1 .. i+2.
    for (int64_t i = 0; i < n; ++i) {
        const T* pm2 = src + ClampIdx(i - 2, n) * dim;
        const T* pm1 = src + ClampIdx(i - 1, n) * dim;
        const T* p0 = src + i * dim;
        const T* pp1 = src + ClampIdx(i + 1, n) * dim;
        const T* pp2 = src + ClampIdx(i + 2, n) * dim;
        T* e = dst + 2 * i * dim;
        T* o = e + dim;
        for (int64_t ch = 0; ch < dim; ++ch) {
            // The taps sum to 128, so a flat row of 100 gives 12800 / 128 = 100. For 16-bit input
            // the largest positive part of a sum is 140 * 32768, which fits in int32.
            const int32_t a = pm2[ch], b = pm1[ch], c = p0[ch], d = pp1[ch], f = pp2[ch];
            e[ch] = T(CubicF(-5 * a + 35 * b + 105 * c - 7 * d, lo, hi));
            o[ch] = T(CubicF(-7 * b + 105 * c + 35 * d - 5 * f, lo, hi));
        }
    }
}

template <typename T>
void ColumnsRowCubic(const T* const* rows, T* dst, int64_t N, int odd, int32_t lo, int32_t hi) {
    const T* r0 = rows[0];
    const T* r1 = rows[1];
    const T* r2 = rows[2];
    const T* r3 = rows[3];
    // rows[0..3] are consecutive source rows, top to bottom. odd selects the same mirrored taps as
    // the odd outputs of RowCubic.
    if (odd != 0) {
        for (int64_t k = 0; k < N; ++k)
            dst[k] = T(CubicF(-7 * int32_t(r0[k]) + 105 * int32_t(r1[k]) + 35 * int32_t(r2[k]) - 5 * int32_t(r3[k]),
                              lo, hi));
    } else {
        for (int64_t k = 0; k < N; ++k)
            dst[k] = T(CubicF(-5 * int32_t(r0[k]) + 35 * int32_t(r1[k]) + 105 * int32_t(r2[k]) - 7 * int32_t(r3[k]),
                              lo, hi));
    }
}

// Whole image: a ring of four row-doubled source rows, slot r mod 4 for source
// row r. Row indices are clamped to the image, so every size from 1 x 1 works.
template <typename T>
bool ImageCubic(const char* op, const T* src, T* dst, int w, int h, int dim, int32_t lo, int32_t hi) {
    if (!CheckPlane(op, src, dst, w, h, dim)) return false;
    const int64_t n = int64_t(w) * dim;
    // m is the sample count of one row-doubled row. The ring holds four such rows.
    const int64_t m = 2 * n;
    T* ring = NewArray<T>(size_t(4 * m));
    if (ring == nullptr) {
        PyrLogError("%s: out of memory for the row ring", op);
        return false;
    }
    // The row index is first clamped to 0 .. h-1 and then reduced mod 4. Rows outside the image
    // therefore read the edge row's slot, which was already filled.
    auto slot = [&](int r) -> T* { return ring + int64_t(ClampIdx(r, h) & 3) * m; };
    RowCubic(src, slot(0), w, dim, lo, hi);
    if (h > 1) RowCubic(src + n, slot(1), w, dim, lo, hi);
    // Output row 2i uses source rows i-2 .. i+1, and output row 2i + 1 uses rows i-1 .. i+2. With
    // h = 1 every slot is row 0, so both outputs equal that row.
    for (int i = 0; i < h; ++i) {
        const T* even[4] = {slot(i - 2), slot(i - 1), slot(i), slot(i + 1)};
        ColumnsRowCubic(even, dst + int64_t(2 * i) * m, m, 0, lo, hi);
        // Row i+2 shares a slot with row i-2, which the even row just read. It must therefore be
        // written after that row and before the odd row that needs it.
        if (i + 2 <= h - 1) RowCubic(src + int64_t(i + 2) * n, slot(i + 2), w, dim, lo, hi);
        const T* odd[4] = {slot(i - 1), slot(i), slot(i + 1), slot(i + 2)};
        ColumnsRowCubic(odd, dst + int64_t(2 * i + 1) * m, m, 1, lo, hi);
    }
    delete[] ring;
    return true;
}

// The caller's limits, kept inside what a 16-bit sample can hold.
inline void ShortLimits(int lo, int hi, int32_t* plo, int32_t* phi) {
    *plo = ClampInt(lo, -32768, 32767);
    *phi = ClampInt(hi, -32768, 32767);
}

}  // namespace

void UpScaleByteRowCubic(const uint8_t* src, uint8_t* dst, int width, int dim) {
    if (width <= 0 || dim <= 0) return;
    if (src == nullptr || dst == nullptr) {
        PyrLogError("UpScaleByteRowCubic: null row");
        return;
    }
    RowCubic(src, dst, width, dim, 0, 255);
}

void UpScaleShortRowCubic(const int16_t* src, int16_t* dst, int width, int dim, int lo, int hi) {
    if (width <= 0 || dim <= 0) return;
    if (src == nullptr || dst == nullptr) {
        PyrLogError("UpScaleShortRowCubic: null row");
        return;
    }
    int32_t l, u;
    // The limits are clamped into the int16 range, so the cast of CubicF's result to int16_t
    // cannot wrap.
    ShortLimits(lo, hi, &l, &u);
    RowCubic(src, dst, width, dim, l, u);
}

void UpScaleByteColumnsRowCubic(const uint8_t* const* rows, uint8_t* dst, int count, int dim, int odd) {
    if (count <= 0 || dim <= 0) return;
    if (rows == nullptr || dst == nullptr || !rows[0] || !rows[1] || !rows[2] || !rows[3]) {
        PyrLogError("UpScaleByteColumnsRowCubic: null row");
        return;
    }
    // count is in pixels; the column step works on count * dim samples.
    ColumnsRowCubic(rows, dst, int64_t(count) * dim, odd, 0, 255);
}

void UpScaleShortColumnsRowCubic(const int16_t* const* rows, int16_t* dst, int count, int dim, int lo, int hi,
                                 int odd) {
    if (count <= 0 || dim <= 0) return;
    if (rows == nullptr || dst == nullptr || !rows[0] || !rows[1] || !rows[2] || !rows[3]) {
        PyrLogError("UpScaleShortColumnsRowCubic: null row");
        return;
    }
    int32_t l, u;
    ShortLimits(lo, hi, &l, &u);
    ColumnsRowCubic(rows, dst, int64_t(count) * dim, odd, l, u);
}

// ---------------------------------------------------------------------------

void NarrowUShortPlaneToByte(const uint16_t* src, uint8_t* dst, int width, int height) {
    if (width <= 0 || height <= 0) return;
    if (src == nullptr || dst == nullptr) {
        PyrLogError("NarrowUShortPlaneToByte: null plane");
        return;
    }
    // The loop covers 2 * width * height samples.
    const int64_t N = int64_t(2) * width * height;
    // This keeps bits 2..9 without clamping: 1000 gives 250, while 1024 gives 0.
    for (int64_t i = 0; i < N; ++i) dst[i] = uint8_t((src[i] >> 2) & 255);
}

}  // namespace xlqpyrup

using namespace xlqpyrup;

void CGaussianPyramid2::UpScaleByteRows(const uint8_t* src, uint8_t* dst, int w, int rows, int dim) {
    // The public row function, with its own checks, runs once per row.
    RowsDouble<uint8_t>("UpScaleByteRows", src, dst, w, rows, dim, &UpScaleByteRow);
}

void CGaussianPyramid2::UpScaleShortRows(const int16_t* src, int16_t* dst, int w, int rows, int dim) {
    RowsDouble<int16_t>("UpScaleShortRows", src, dst, w, rows, dim, &UpScaleShortRow);
}

void CGaussianPyramid2::UpScaleUShortRows(const uint16_t* src, uint16_t* dst, int w, int rows, int dim) {
    RowsDouble<uint16_t>("UpScaleUShortRows", src, dst, w, rows, dim, &UpScaleUShortRow);
}

bool CGaussianPyramid2::UpScaleByteImageCubic(const uint8_t* src, uint8_t* dst, int w, int h, int dim) {
    // Byte output is clamped to 0..255.
    return ImageCubic<uint8_t>("UpScaleByteImageCubic", src, dst, w, h, dim, 0, 255);
}

bool CGaussianPyramid2::UpScaleShortImageCubic(const int16_t* src, int16_t* dst, int w, int h, int dim, int lo,
                                               int hi) {
    int32_t l, u;
    ShortLimits(lo, hi, &l, &u);
    return ImageCubic<int16_t>("UpScaleShortImageCubic", src, dst, w, h, dim, l, u);
}
