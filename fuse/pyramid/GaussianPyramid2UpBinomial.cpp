// Binomial EXPAND ([1 6 1]/8 on a sample, [4 4]/8 between samples) of 16- and
// 32-bit planes, and its row and column steps:
// - horizontal first: row passes into wide rows at twice the pixel scale
//   (even values divided by 4, odd values not divided), then column steps that
//   divide by 16 (even phase) or 4 (odd phase);
// - vertical first: pre-pass row kernels at twice the scale, then row passes;
// - plain column-phase kernels that normalise by 8 and 2 directly.
// Each kernel has its own rounding (shift, or division toward zero) and its
// own dither chain layout; the comments at each kernel say which.
#include <string.h>

#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"
#include "fuse/pyramid/PyramidInternal.h"

using namespace xlqpyr;

namespace xlqpyrup {

namespace {

// ---- Row passes (horizontal step at twice the scale). ----
// kShift: the sum is never negative and the division by 4 is a shift;
// otherwise it rounds toward zero. All sums in W.
template <typename S, typename W, bool kShift>
void RowToWide(const S* src, W* wide, int w, int dimArg) {
    const int64_t dim = dimArg;
    const int64_t last = int64_t(w) - 1;
    for (int64_t k = 0; k <= last; ++k) {
        const S* p = src + (k > 0 ? k - 1 : 0) * dim;
        const S* c = src + k * dim;
        const S* q = src + (k < last ? k + 1 : last) * dim;
        W* e = wide + 2 * k * dim;
        W* o = e + dim;
        for (int64_t ch = 0; ch < dim; ++ch) {
            const W s = W(p[ch]) + 6 * W(c[ch]) + W(q[ch]);
            e[ch] = kShift ? W(s >> 2) : W(s / 4);
            o[ch] = W(c[ch]) + W(q[ch]);
        }
    }
}

inline void Store(int16_t* p, int64_t v) { *p = Low16(v); }
inline void Store(int32_t* p, int64_t v) { *p = int32_t(v); }

// ---- Column step of one output row from wide rows A, B, C. ----
// Odd phase: S = B + C, S / 4 (with dither t = carry + S). Even phase:
// S = A + 6B + C, S / 16 (with dither t = carry + S / 4, the first remainder
// dropped); then output t / 4 and carry = t mod 4. kShift: shifts and masks
// (non-negative data); otherwise divisions toward zero and remainders with the
// sign of t. One carry per channel.
template <typename W, bool kShift, typename O>
void ColumnStep(const W* A, const W* B, const W* C, O* out, int phase, int64_t N, int dim, bool dither,
                int32_t* carry) {
    auto div = [](W v, int s) -> W { return kShift ? W(v >> s) : W(v / (W(1) << s)); };
    auto rem4 = [](W t) -> W { return kShift ? W(t & 3) : W(t - 4 * (t / 4)); };
    if (!dither) {
        if (phase != 0) {
            for (int64_t k = 0; k < N; ++k) Store(out + k, int64_t(div(B[k] + C[k], 2)));
        } else {
            for (int64_t k = 0; k < N; ++k) Store(out + k, int64_t(div(A[k] + 6 * B[k] + C[k], 4)));
        }
        return;
    }
    int ch = 0;
    for (int64_t k = 0; k < N; ++k) {
        W t;
        if (phase != 0)
            t = W(carry[ch]) + B[k] + C[k];
        else
            t = W(carry[ch]) + div(A[k] + 6 * B[k] + C[k], 2);
        carry[ch] = int32_t(rem4(t));
        Store(out + k, int64_t(div(t, 2)));
        if (++ch == dim) ch = 0;
    }
}

// Whole plane, horizontal pass first: a ring of three wide rows (source rows
// r - 1, r, r + 1, clamped, so a single row stands for its missing neighbours)
// and one carry per channel running through the destination in raster order.
template <typename S, typename W, typename O, bool kShift>
bool BinomialImage(const char* op, const S* src, O* dst, int w, int h, int dim, bool dither) {
    // A width or channel count of 0 writes nothing, whatever the height.
    if (src != nullptr && dst != nullptr && (w == 0 || dim == 0) && w >= 0 && h >= 0 && dim >= 0) return true;
    if (!CheckPlane(op, src, dst, w, h, dim)) return false;
    const int64_t n = int64_t(w) * dim;
    const int64_t m = 2 * n;
    int32_t* carry = NewArray<int32_t>(size_t(dim));
    W* ring = NewArray<W>(size_t(3 * m));
    if (carry == nullptr || ring == nullptr) {
        delete[] carry;
        delete[] ring;
        PyrLogError("%s: out of memory for the scratch rows", op);
        return false;
    }
    memset(carry, 0, sizeof(int32_t) * size_t(dim));
    W* prev = ring;
    W* cur = ring + m;
    W* next = ring + 2 * m;
    RowToWide<S, W, kShift>(src, cur, w, dim);
    memcpy(prev, cur, sizeof(W) * size_t(m));
    if (h > 1)
        RowToWide<S, W, kShift>(src + n, next, w, dim);
    else
        memcpy(next, cur, sizeof(W) * size_t(m));
    for (int r = 0; r < h; ++r) {
        ColumnStep<W, kShift>(prev, cur, next, dst + int64_t(2 * r) * m, 0, m, dim, dither, carry);
        ColumnStep<W, kShift>(prev, cur, next, dst + int64_t(2 * r + 1) * m, 1, m, dim, dither, carry);
        if (r + 1 < h) {
            W* old = prev;
            prev = cur;
            cur = next;
            next = old;
            if (r + 2 < h)
                RowToWide<S, W, kShift>(src + int64_t(r + 2) * n, next, w, dim);
            else
                memcpy(next, cur, sizeof(W) * size_t(m));
        }
    }
    delete[] ring;
    delete[] carry;
    return true;
}

template <typename T>
bool CheckRows3(const char* op, const T* const* rows, const void* out, int phase, bool dither,
                const int32_t* carry) {
    if (rows == nullptr || out == nullptr || rows[1] == nullptr || rows[2] == nullptr ||
        (phase == 0 && rows[0] == nullptr) || (dither && carry == nullptr)) {
        PyrLogError("%s: null row or carry", op);
        return false;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Row passes.

void UpScaleUShortRowToInt(const uint16_t* src, int32_t* wide, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (src == nullptr || wide == nullptr) {
        PyrLogError("UpScaleUShortRowToInt: null row");
        return;
    }
    RowToWide<uint16_t, int32_t, true>(src, wide, width, channels);
}

void UpScaleShortRowToInt(const int16_t* src, int32_t* wide, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (src == nullptr || wide == nullptr) {
        PyrLogError("UpScaleShortRowToInt: null row");
        return;
    }
    RowToWide<int16_t, int32_t, false>(src, wide, width, channels);
}

void UpScaleIntRowToInt64(const int32_t* src, int64_t* wide, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (src == nullptr || wide == nullptr) {
        PyrLogError("UpScaleIntRowToInt64: null row");
        return;
    }
    // Every product and sum in 64 bits: no source value can overflow it.
    RowToWide<int32_t, int64_t, false>(src, wide, width, channels);
}

// ---------------------------------------------------------------------------
// Column steps on wide rows (divisions toward zero).

void UpScaleShortOutputRow(const int32_t* const* rows, int16_t* out, int phase, int width, int channels,
                           bool dither, int32_t* carry) {
    if (width <= 0 || channels <= 0) return;
    if (!CheckRows3("UpScaleShortOutputRow", rows, out, phase, dither, carry)) return;
    ColumnStep<int32_t, false>(rows[0], rows[1], rows[2], out, phase, int64_t(2) * width * channels, channels,
                               dither, carry);
}

void UpScaleIntOutputRow(const int64_t* const* rows, int32_t* out, int phase, int width, int channels,
                         bool dither, int32_t* carry) {
    if (width <= 0 || channels <= 0) return;
    if (!CheckRows3("UpScaleIntOutputRow", rows, out, phase, dither, carry)) return;
    ColumnStep<int64_t, false>(rows[0], rows[1], rows[2], out, phase, int64_t(2) * width * channels, channels,
                               dither, carry);
}

void UpScaleIntEvenRow(const int64_t* const* rows, int32_t* out, int width, int channels, bool dither,
                       int32_t* carry) {
    UpScaleIntOutputRow(rows, out, 0, width, channels, dither, carry);
}

// Floor form: arithmetic shifts and bit masks, sums wrapping in 32 bits.
void UpScaleShortOutputRowFloor(const int32_t* const* rows, int16_t* out, int odd, int count, int len, bool dither,
                                int32_t* carry) {
    if (count <= 0 || len <= 0) return;
    if (!CheckRows3("UpScaleShortOutputRowFloor", rows, out, odd, dither, carry)) return;
    const int32_t* x = rows[0];
    const int32_t* y = rows[1];
    const int32_t* z = rows[2];
    const int64_t N = int64_t(2) * count * len;
    int j = 0;
    for (int64_t k = 0; k < N; ++k) {
        int32_t s;
        if (odd != 0) {
            s = int32_t(uint32_t(y[k]) + uint32_t(z[k]));
            if (dither) s = int32_t(uint32_t(s) + uint32_t(carry[j]));
        } else {
            s = int32_t(uint32_t(x[k]) + 6u * uint32_t(y[k]) + uint32_t(z[k]));
            if (dither)
                s = int32_t(uint32_t(carry[j]) + uint32_t(s >> 2));
            else
                s = s >> 2;
        }
        if (dither) {
            carry[j] = s & 3;
            if (++j == len) j = 0;
        }
        out[k] = Low16(s >> 2);
    }
}

// ---------------------------------------------------------------------------
// Plain column-phase kernels: odd (y + z) / 2, even (x + 6y + z) / 8, stored
// as the low bits of the output type. The output may be one of the input rows.

void UpScaleByteColumnsRow(const uint8_t* const* rows, uint8_t* out, int phase, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (!CheckRows3("UpScaleByteColumnsRow", rows, out, phase, false, nullptr)) return;
    const uint8_t* x = rows[0];
    const uint8_t* y = rows[1];
    const uint8_t* z = rows[2];
    const int64_t N = int64_t(2) * width * channels;
    if (phase != 0) {
        for (int64_t k = 0; k < N; ++k) out[k] = uint8_t((int32_t(y[k]) + z[k]) >> 1);
    } else {
        for (int64_t k = 0; k < N; ++k) out[k] = uint8_t((int32_t(x[k]) + 6 * y[k] + z[k]) >> 3);
    }
}

void UpScaleShortColumnsRow(const int16_t* const* rows, int16_t* out, int phase, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (!CheckRows3("UpScaleShortColumnsRow", rows, out, phase, false, nullptr)) return;
    const int16_t* x = rows[0];
    const int16_t* y = rows[1];
    const int16_t* z = rows[2];
    const int64_t N = int64_t(2) * width * channels;
    if (phase != 0) {
        for (int64_t k = 0; k < N; ++k) out[k] = Low16((int32_t(y[k]) + z[k]) / 2);
    } else {
        for (int64_t k = 0; k < N; ++k) out[k] = Low16((int32_t(x[k]) + 6 * int32_t(y[k]) + z[k]) / 8);
    }
}

void UpScaleUShortColumnsRow(const uint16_t* const* rows, uint16_t* out, int phase, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (!CheckRows3("UpScaleUShortColumnsRow", rows, out, phase, false, nullptr)) return;
    const uint16_t* x = rows[0];
    const uint16_t* y = rows[1];
    const uint16_t* z = rows[2];
    const int64_t N = int64_t(2) * width * channels;
    if (phase != 0) {
        for (int64_t k = 0; k < N; ++k) out[k] = uint16_t((int32_t(y[k]) + z[k]) >> 1);
    } else {
        for (int64_t k = 0; k < N; ++k) out[k] = uint16_t((int32_t(x[k]) + 6 * int32_t(y[k]) + z[k]) >> 3);
    }
}

// Rows at twice the pixel scale to bytes: odd (y + z) >> 2, even
// (x + 6y + z) >> 4; with dither the even sum is shifted by 2 before the
// channel's carry is added. Only the low 8 bits are stored.
void UpScaleByteOutputRow(const uint16_t* const* rows, uint8_t* out, int phase, int width, int channels,
                          bool dither, int32_t* carry) {
    if (width <= 0 || channels <= 0) return;
    if (!CheckRows3("UpScaleByteOutputRow", rows, out, phase, dither, carry)) return;
    const uint16_t* x = rows[0];
    const uint16_t* y = rows[1];
    const uint16_t* z = rows[2];
    const int64_t N = int64_t(2) * width * channels;
    if (!dither) {
        if (phase != 0) {
            for (int64_t k = 0; k < N; ++k) out[k] = uint8_t((int32_t(y[k]) + z[k]) >> 2);
        } else {
            for (int64_t k = 0; k < N; ++k) out[k] = uint8_t((int32_t(x[k]) + 6 * int32_t(y[k]) + z[k]) >> 4);
        }
        return;
    }
    int ch = 0;
    for (int64_t k = 0; k < N; ++k) {
        int32_t t;
        if (phase != 0)
            t = int32_t(y[k]) + z[k] + carry[ch];
        else
            t = carry[ch] + ((int32_t(x[k]) + 6 * int32_t(y[k]) + z[k]) >> 2);
        carry[ch] = t & 3;
        out[k] = uint8_t(t >> 2);
        if (++ch == channels) ch = 0;
    }
}

// ---------------------------------------------------------------------------
// Vertical pre-pass kernels: odd y + z, even (x + 6y + z) / 4 at twice the
// scale. The 16-bit member floors on the groups of four values counted from
// the row start and rounds toward zero on the remaining values.

void UpScaleByteColumnToUShort(const uint8_t* const* rows, uint16_t* out, int phase, int width, int channels) {
    const int64_t N = int64_t(width) * channels;
    if (width <= 0 || channels <= 0) return;
    if (!CheckRows3("UpScaleByteColumnToUShort", rows, out, phase, false, nullptr)) return;
    const uint8_t* x = rows[0];
    const uint8_t* y = rows[1];
    const uint8_t* z = rows[2];
    if (phase != 0) {
        for (int64_t k = 0; k < N; ++k) out[k] = uint16_t(y[k] + z[k]);
    } else {
        for (int64_t k = 0; k < N; ++k) out[k] = uint16_t((x[k] + 6 * y[k] + z[k]) >> 2);
    }
}

void UpScaleShortColumnToInt(const int16_t* const* rows, int32_t* out, int phase, int width, int channels) {
    const int64_t N = int64_t(width) * channels;
    if (width <= 0 || channels <= 0) return;
    if (!CheckRows3("UpScaleShortColumnToInt", rows, out, phase, false, nullptr)) return;
    const int16_t* x = rows[0];
    const int16_t* y = rows[1];
    const int16_t* z = rows[2];
    if (phase != 0) {
        for (int64_t k = 0; k < N; ++k) out[k] = int32_t(y[k]) + z[k];
        return;
    }
    const int64_t B = N & ~int64_t(3);
    for (int64_t k = 0; k < B; ++k) out[k] = (int32_t(x[k]) + 6 * int32_t(y[k]) + z[k]) >> 2;
    for (int64_t k = B; k < N; ++k) out[k] = (int32_t(x[k]) + 6 * int32_t(y[k]) + z[k]) / 4;
}

// ---------------------------------------------------------------------------
// Row pass of the 16-bit doubling after the vertical pre-pass: the kernel's
// own row pass (groups of four pixels for one and two channels, the
// three-channel form, and the sample-by-sample rest, each with its rounding).

void UpScaleIntRowToShort(const int32_t* in, int16_t* out, int width, int channels, UpScaleIntCarryRecord* carry,
                          bool dither) {
    if (width <= 0 || channels <= 0) return;
    CGaussianPyramid2::UpScaleShortRow2(in, out, width, channels, carry ? carry->carry : nullptr, dither);
}

}  // namespace xlqpyrup

// ---------------------------------------------------------------------------
// Whole-plane operations (calling thread only).

bool CGaussianPyramid2::UpScaleUShortImage2(const uint16_t* src, int16_t* dst, int w, int h, int dim, bool dither) {
    // Non-negative data: shifts and masks; results stored as their low 16 bits.
    return xlqpyrup::BinomialImage<uint16_t, int32_t, int16_t, true>("UpScaleUShortImage2", src, dst, w, h, dim,
                                                                     dither);
}

bool CGaussianPyramid2::UpScaleIntImage2(const int32_t* src, int32_t* dst, int w, int h, int dim, bool dither) {
    // 64-bit sums, divisions toward zero, full 32-bit results.
    return xlqpyrup::BinomialImage<int32_t, int64_t, int32_t, false>("UpScaleIntImage2", src, dst, w, h, dim,
                                                                     dither);
}
