// One-dimensional halving passes (five-tap and six-tap binomial, along rows or
// down columns) and the border extension to a larger size.
#include <string.h>

#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/PyramidInternal.h"

using namespace xlqpyr;

namespace {

// Normalisation of the one-dimensional passes: shift for the unsigned types,
// truncation toward zero for Short.
template <typename T>
inline T Norm(int32_t s, int shift) {
    // Signed types divide, which truncates toward zero: s = -17 with shift 4 gives -1, where an
    // arithmetic shift would give -2. T(-1) < T(0) tests signedness at compile time and holds only
    // for int16_t among the types used here, so uint8_t and uint16_t take the shift.
    if (T(-1) < T(0)) return T(s / (1 << shift));
    return T(s >> shift);
}

// Five-tap line rule: n samples, `step` elements apart; (n + 1) / 2 outputs,
// `ostep` elements apart.
template <typename T>
void Line5(const T* v, int64_t step, int n, T* o, int64_t ostep) {
    // Outputs sit on the even samples 0, 2, 4 and so on, so n = 5 gives 3 outputs and n = 4 gives
    // 2; the centre index i = 2k is at most n - 1, so only the four outer taps need clamping.
    const int nOut = (n + 1) / 2;
    for (int k = 0; k < nOut; ++k) {
        const int i = 2 * k;
        // Taps past either end repeat the first or last sample. The weights add up to 16, so Norm
        // shifts by 4 and a constant line c comes back as 16c / 16 = c; the int32_t sum holds 16
        // times any 16-bit sample.
        int32_t s = int32_t(v[ClampInt(i - 2, 0, n - 1) * step]) + 4 * int32_t(v[ClampInt(i - 1, 0, n - 1) * step]) +
                    6 * int32_t(v[int64_t(i) * step]) + 4 * int32_t(v[ClampInt(i + 1, 0, n - 1) * step]) +
                    int32_t(v[ClampInt(i + 2, 0, n - 1) * step]);
        o[int64_t(k) * ostep] = Norm<T>(s, 4);
    }
}

// Six-tap tap positions of output k on an axis of n samples (n >= 2).
// Even n: the first sample repeats at the start, the last pair repeats at the
// end (also for n = 2, which gives 21 * v[0] + 11 * v[1]).
// Odd n: the first (n - 1) / 2 outputs follow the even rule on n - 1 samples and
// one more output takes 16 * v[n - 3] + 16 * v[n - 2].
inline void SixTapRows(int k, int n, int pos[6], int wts[6], int* taps) {
    // The weights add up to 32, which matches the shift of 5 applied after every six-tap sum,
    // including the two-tap 16 + 16 case.
    static const int kW[6] = {1, 5, 10, 10, 5, 1};
    if (n & 1) {
        // Only the last output of an odd axis takes this branch: for n = 5 that is k = 2, which
        // reads samples 2 and 3 at 16 each, while k = 0 and 1 follow the even rule on 4 samples.
        if (k == (n - 1) / 2) {
            // A one-sample axis gets a single tap of weight 32, so the shift of 5 still returns
            // the sample itself.
            if (n == 1) {
                pos[0] = 0;
                wts[0] = 32;
                *taps = 1;
                return;
            }
            pos[0] = n - 3;
            pos[1] = n - 2;
            wts[0] = 16;
            wts[1] = 16;
            *taps = 2;
            return;
        }
        // The other outputs of an odd axis see only n - 1 samples, so the last sample never enters
        // them.
        n -= 1;
    }
    *taps = 6;
    for (int t = 0; t < 6; ++t) {
        // Taps run from 2k - 2 to 2k + 3; below 0 they clamp to 0, and past the end they step back
        // by 2, which for even n lands at most on n - 1 because 2k + 3 <= n + 1. Example n = 4, k
        // = 1: positions 0, 1, 2, 3, then 4 becomes 2 and 5 becomes 3.
        int p = 2 * k - 2 + t;
        if (p < 0) {
            p = 0;
        } else if (p >= n) {
            p -= 2;
        }
        pos[t] = p;
        wts[t] = kW[t];
    }
}

template <typename T>
void Line6(const T* v, int64_t step, int n, T* o, int64_t ostep) {
    const int nOut = (n + 1) / 2;
    for (int k = 0; k < nOut; ++k) {
        // SixTapRows sets taps to 6, 2 or 1 and fills pos and wts only up to that count, so the
        // loop below reads no more than that.
        int pos[6], wts[6], taps = 0;
        SixTapRows(k, n, pos, wts, &taps);
        int32_t s = 0;
        // With 16-bit samples the sum is at most 32 * 65535, well inside int32_t.
        for (int t = 0; t < taps; ++t) s += wts[t] * int32_t(v[int64_t(pos[t]) * step]);
        o[int64_t(k) * ostep] = Norm<T>(s, 5);
    }
}

template <typename T>
void DecimateRow5(const T* src, T* dst, int w, int dim) {
    // Invalid arguments return silently without writing. Each channel is filtered as its own line
    // with stride dim, so interleaved pixels stay interleaved and (w + 1) / 2 pixels are written.
    if (src == nullptr || dst == nullptr || w < 2 || dim < 1) return;
    for (int ch = 0; ch < dim; ++ch) Line5(src + ch, dim, w, dst + ch, dim);
}

template <typename T>
void DecimateRow6(const T* src, T* dst, int w, int dim) {
    if (src == nullptr || dst == nullptr || w < 2 || dim < 1) return;
    for (int ch = 0; ch < dim; ++ch) Line6(src + ch, dim, w, dst + ch, dim);
}

template <typename T>
void CombineRows6(const T* const rows[6], T* dst, int w, int dim) {
    // w is the pixel count of each row being combined: the column passes hand over the full image
    // width, so each of the w * dim elements is one vertical sum taken at the same position in all
    // the rows.
    if (rows == nullptr || dst == nullptr || w < 1 || dim < 1) return;
    const int64_t n = int64_t(w) * dim;
    for (int64_t e = 0; e < n; ++e) {
        int32_t s = int32_t(rows[0][e]) + 5 * int32_t(rows[1][e]) + 10 * int32_t(rows[2][e]) +
                    10 * int32_t(rows[3][e]) + 5 * int32_t(rows[4][e]) + int32_t(rows[5][e]);
        // The weights add up to 32, hence the shift of 5.
        dst[e] = Norm<T>(s, 5);
    }
}

template <typename T>
void CombineRows5(const T* const rows[5], T* dst, int w, int dim) {
    if (rows == nullptr || dst == nullptr || w < 1 || dim < 1) return;
    const int64_t n = int64_t(w) * dim;
    for (int64_t e = 0; e < n; ++e) {
        int32_t s = int32_t(rows[0][e]) + 4 * int32_t(rows[1][e]) + 6 * int32_t(rows[2][e]) +
                    4 * int32_t(rows[3][e]) + int32_t(rows[4][e]);
        // The weights add up to 16, hence the shift of 4.
        dst[e] = Norm<T>(s, 4);
    }
}

template <typename T>
bool CheckRowPass(const char* op, const T* src, T* dst, int w, int rows, int dim) {
    if (!CheckPlane(op, src, dst, w, rows, dim)) return false;
    // An even width keeps each output row at exactly w / 2 pixels, matching the output pitch that
    // RowsPass steps by.
    if (w < 2 || (w & 1)) {
        PyrLogError("%s: width must be even and at least 2 (%d)", op, w);
        return false;
    }
    return true;
}

template <typename T>
void RowsPass(const char* op, const T* src, T* dst, int w, int rows, int dim, void (*kernel)(const T*, T*, int, int)) {
    // A zero or negative row count with both buffers present returns before CheckRowPass runs, so
    // it is not reported; with a null buffer the checks decide.
    if (rows <= 0 && src != nullptr && dst != nullptr) return;  // nothing to do
    if (!CheckRowPass(op, src, dst, w, rows, dim)) return;
    const int64_t pin = int64_t(w) * dim, pout = int64_t(w / 2) * dim;
    // Rows are independent: row r reads w * dim elements at r * pin and writes w / 2 * dim
    // elements at r * pout, with both offsets formed in 64 bits because pin and pout are int64_t.
    for (int r = 0; r < rows; ++r) kernel(src + r * pin, dst + r * pout, w, dim);
}

// Five-tap column pass: output row k combines the source rows 2k - 2 .. 2k + 2,
// replicated at both ends, with the five-row combine.
template <typename T>
void Columns5(const char* op, const T* src, T* dst, int w, int h, int dim,
              void (*combine)(const T* const[5], T*, int, int)) {
    if (!CheckPlane(op, src, dst, w, h, dim)) return;
    if (h < 2) {
        PyrLogError("%s: height must be at least 2 (%d)", op, h);
        return;
    }
    const int64_t n = int64_t(w) * dim;
    // Output rows are centred on the even source rows, so h = 5 gives 3 rows (centres 0, 2, 4) and
    // h = 4 gives 2; the width stays the same, so each output row is n elements.
    const int nOut = (h + 1) / 2;
    for (int k = 0; k < nOut; ++k) {
        const int i = 2 * k;
        const T* rows[5];
        // Clamped indices repeat the edge rows. Example h = 2, k = 0: rows 0, 0, 0, 1, 1, so row 0
        // weighs 1 + 4 + 6 = 11 and row 1 weighs 4 + 1 = 5.
        for (int t = 0; t < 5; ++t) rows[t] = src + ClampInt(i - 2 + t, 0, h - 1) * n;
        combine(rows, dst + k * n, w, dim);
    }
}

// Six-tap column pass: one six-row combine per output row. The last row of an
// odd height, 16 * row[h - 3] + 16 * row[h - 2], is the combine of the row set
// (h - 3, h - 3, h - 3, h - 2, h - 2, h - 2), whose weights add up to 16 and 16.
template <typename T>
void Columns6(const char* op, const T* src, T* dst, int w, int h, int dim,
              void (*combine)(const T* const[6], T*, int, int)) {
    if (!CheckPlane(op, src, dst, w, h, dim)) return;
    if (h < 2) {
        PyrLogError("%s: height must be at least 2 (%d)", op, h);
        return;
    }
    const int64_t n = int64_t(w) * dim;
    const int nOut = (h + 1) / 2;
    for (int k = 0; k < nOut; ++k) {
        int pos[6], wts[6], taps = 0;
        SixTapRows(k, h, pos, wts, &taps);
        const T* rows[6];
        if (taps == 6) {
            for (int t = 0; t < 6; ++t) rows[t] = src + pos[t] * n;
        } else {
            // Only the last row of an odd height has two taps: the first three pointers take
            // pos[0] = h - 3 and the last three take pos[1] = h - 2.
            for (int t = 0; t < 6; ++t) rows[t] = src + pos[t < 3 ? 0 : 1] * n;
        }
        combine(rows, dst + k * n, w, dim);
    }
}

template <typename T>
void Extend(const char* op, const T* src, T* dst, int w, int h, int W, int H, int dim) {
    if (!CheckPlane(op, src, dst, w, h, dim)) return;
    // The target must be at least the source size on both axes, and W * dim * 4 may not pass
    // kMaxRowElements.
    if (W < w || H < h || int64_t(W) * dim * 4 > kMaxRowElements) {
        PyrLogError("%s: bad target size %d x %d for %d x %d", op, W, H, w, h);
        return;
    }
    const int64_t n = int64_t(w) * dim, N = int64_t(W) * dim;
    for (int y = 0; y < H; ++y) {
        // Rows past h repeat the last source row.
        const T* s = src + int64_t(y < h ? y : h - 1) * n;
        T* d = dst + int64_t(y) * N;
        memcpy(d, s, sizeof(T) * size_t(n));
        // Each new pixel copies the one just written to its left, so the columns must be filled
        // left to right; with w = 3 and W = 5, pixels 3 and 4 both end up equal to source pixel 2.
        for (int64_t x = w; x < W; ++x) memcpy(d + x * dim, d + (x - 1) * dim, sizeof(T) * size_t(dim));
    }
}

}  // namespace

void CGaussianPyramid2::DecimateByteRow5Tap(const uint8_t* src, uint8_t* dst, int w, int dim) {
    DecimateRow5(src, dst, w, dim);
}
void CGaussianPyramid2::DecimateShortRow5Tap(const int16_t* src, int16_t* dst, int w, int dim) {
    DecimateRow5(src, dst, w, dim);
}
void CGaussianPyramid2::DecimateByteRow6Tap(const uint8_t* src, uint8_t* dst, int w, int dim) {
    DecimateRow6(src, dst, w, dim);
}
void CGaussianPyramid2::DecimateShortRow6Tap(const int16_t* src, int16_t* dst, int w, int dim) {
    DecimateRow6(src, dst, w, dim);
}
void CGaussianPyramid2::DecimateUShortRow6Tap(const uint16_t* src, uint16_t* dst, int w, int dim) {
    DecimateRow6(src, dst, w, dim);
}
void CGaussianPyramid2::CombineByteRows6Tap(const uint8_t* const rows[6], uint8_t* dst, int w, int dim) {
    CombineRows6(rows, dst, w, dim);
}
void CGaussianPyramid2::CombineShortRows6Tap(const int16_t* const rows[6], int16_t* dst, int w, int dim) {
    CombineRows6(rows, dst, w, dim);
}
void CGaussianPyramid2::CombineUShortRows6Tap(const uint16_t* const rows[6], uint16_t* dst, int w, int dim) {
    CombineRows6(rows, dst, w, dim);
}
void CGaussianPyramid2::CombineByteRows5Tap(const uint8_t* const rows[5], uint8_t* dst, int w, int dim) {
    CombineRows5(rows, dst, w, dim);
}
void CGaussianPyramid2::CombineShortRows5Tap(const int16_t* const rows[5], int16_t* dst, int w, int dim) {
    CombineRows5(rows, dst, w, dim);
}

void CGaussianPyramid2::DownScaleByteRows5Tap(const uint8_t* src, uint8_t* dst, int w, int rows, int dim) {
    // The decimators are passed as plain function pointers, which the language allows only for
    // static members; every source row goes through the same per-channel filter.
    RowsPass<uint8_t>("DownScaleByteRows5Tap", src, dst, w, rows, dim, &CGaussianPyramid2::DecimateByteRow5Tap);
}
void CGaussianPyramid2::DownScaleByteColumns5Tap(const uint8_t* src, uint8_t* dst, int w, int h, int dim) {
    Columns5<uint8_t>("DownScaleByteColumns5Tap", src, dst, w, h, dim,
                      &CGaussianPyramid2::CombineByteRows5Tap);
}
void CGaussianPyramid2::DownScaleShortRows5Tap(const int16_t* src, int16_t* dst, int w, int rows, int dim) {
    RowsPass<int16_t>("DownScaleShortRows5Tap", src, dst, w, rows, dim, &CGaussianPyramid2::DecimateShortRow5Tap);
}
void CGaussianPyramid2::DownScaleShortColumns5Tap(const int16_t* src, int16_t* dst, int w, int h, int dim) {
    Columns5<int16_t>("DownScaleShortColumns5Tap", src, dst, w, h, dim,
                      &CGaussianPyramid2::CombineShortRows5Tap);
}
void CGaussianPyramid2::DownScaleByteRows6Tap(const uint8_t* src, uint8_t* dst, int w, int rows, int dim) {
    RowsPass<uint8_t>("DownScaleByteRows6Tap", src, dst, w, rows, dim, &CGaussianPyramid2::DecimateByteRow6Tap);
}
void CGaussianPyramid2::DownScaleByteColumns6Tap(const uint8_t* src, uint8_t* dst, int w, int h, int dim) {
    Columns6<uint8_t>("DownScaleByteColumns6Tap", src, dst, w, h, dim,
                      &CGaussianPyramid2::CombineByteRows6Tap);
}
void CGaussianPyramid2::DownScaleShortRows6Tap(const int16_t* src, int16_t* dst, int w, int rows, int dim) {
    RowsPass<int16_t>("DownScaleShortRows6Tap", src, dst, w, rows, dim, &CGaussianPyramid2::DecimateShortRow6Tap);
}
void CGaussianPyramid2::DownScaleShortColumns6Tap(const int16_t* src, int16_t* dst, int w, int h, int dim) {
    Columns6<int16_t>("DownScaleShortColumns6Tap", src, dst, w, h, dim,
                      &CGaussianPyramid2::CombineShortRows6Tap);
}
void CGaussianPyramid2::DownScaleUShortRows6Tap(const uint16_t* src, uint16_t* dst, int w, int rows, int dim) {
    RowsPass<uint16_t>("DownScaleUShortRows6Tap", src, dst, w, rows, dim, &CGaussianPyramid2::DecimateUShortRow6Tap);
}
void CGaussianPyramid2::DownScaleUShortColumns6Tap(const uint16_t* src, uint16_t* dst, int w, int h, int dim) {
    Columns6<uint16_t>("DownScaleUShortColumns6Tap", src, dst, w, h, dim,
                       &CGaussianPyramid2::CombineUShortRows6Tap);
}

void CGaussianPyramid2::ExtendByteImage(const uint8_t* src, uint8_t* dst, int w, int h, int W, int H, int dim) {
    Extend("ExtendByteImage", src, dst, w, h, W, H, dim);
}
void CGaussianPyramid2::ExtendShortImage(const int16_t* src, int16_t* dst, int w, int h, int W, int H, int dim) {
    Extend("ExtendShortImage", src, dst, w, h, W, H, dim);
}
void CGaussianPyramid2::ExtendUShortImage(const uint16_t* src, uint16_t* dst, int w, int h, int W, int H, int dim) {
    Extend("ExtendUShortImage", src, dst, w, h, W, H, dim);
}
void CGaussianPyramid2::ExtendIntImage(const int32_t* src, int32_t* dst, int w, int h, int W, int H, int dim) {
    Extend("ExtendIntImage", src, dst, w, h, W, H, dim);
}
