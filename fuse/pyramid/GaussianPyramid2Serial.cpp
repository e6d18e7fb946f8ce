// Halvings on the calling thread: the five-slot five-tap cores, and the serial
// five-tap (UShort, Int) and six-tap (Short, UShort, Int) halvings with a
// call-wide remainder per channel for the dither flag.
#include <string.h>

#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/PyramidInternal.h"

using namespace xlqpyr;

namespace {

// Five-tap sum of pixel x along a row with replicated ends; T the source type,
// A the accumulator, products formed by mul (the Int kernels multiply in 32 bits).
template <typename A, typename TS, typename Mul>
inline A FiveTapAt(const TS* s, int x, int w, int dim, Mul mul) {
    // Taps 1 4 6 4 1 (sum 16): the neighbours are clamped to 0 .. w - 1 but x itself is not, so x
    // must be in range. Example w = 3, x = 0: positions -2 and -1 read pixel 0, giving 11 s[0] + 4
    // s[1] + s[2].
    const int64_t d = dim;
    return A(s[ClampInt(x - 2, 0, w - 1) * d]) + A(mul(s[ClampInt(x - 1, 0, w - 1) * d], 4)) +
           A(mul(s[int64_t(x) * d], 6)) + A(mul(s[ClampInt(x + 1, 0, w - 1) * d], 4)) +
           A(s[ClampInt(x + 2, 0, w - 1) * d]);
}

struct Mul32 {
    int32_t operator()(int32_t v, int32_t k) const { return v * k; }
};
// Each tap product goes through MulWrap32 and is an int32_t before it is widened to the
// accumulator.
struct MulWrap {
    int32_t operator()(int32_t v, int32_t k) const { return MulWrap32(v, k); }
};

// Five-tap row filter into an interleaved ring row (pixel stride 5 * dim).
template <typename A, typename TS, typename Mul>
void FiveTapRowToRing(const TS* src, A* ring, int w, int dim, Mul mul) {
    // Pixel x of this ring row is written at 5 * x * dim + ch, which leaves room between pixels
    // for the other four ring rows; callers place a row by offsetting ring by (row % 5) * dim.
    // Example dim 3: pixel 2, ring row 4, channel 1 is element 12 + 30 + 1 = 43.
    for (int x = 0; x < w; ++x)
        for (int ch = 0; ch < dim; ++ch)
            ring[int64_t(5) * x * dim + ch] = FiveTapAt<A>(src + ch, x, w, dim, mul);
}

// Six-tap tap position on an axis of n (even) samples for the serial halvings.
inline int SerialSixTapPos(int p, int n) {
    // Negative positions clamp to 0, and n and n + 1 fold back to n - 2 and n - 1; with n == 2,
    // positions up to 0 give 0 and all others give 1. Example n = 6: -2 and -1 give 0, 6 gives 4,
    // 7 gives 5. The halvings ask for at most n + 1.
    if (n == 2) return p <= 0 ? 0 : 1;
    if (p < 0) return 0;
    if (p >= n) return p - 2;
    return p;
}

template <typename A, typename TS, typename Mul>
void SixTapRowSerial(const TS* src, A* ring, int w, int dim, Mul mul) {
    // The row is filtered and halved in one step: output pixel j weighs source pixels 2j - 2 .. 2j
    // + 3 (weights sum 32) and is stored packed at j * dim + ch, not interleaved like the five-tap
    // ring; weight 1 skips mul.
    static const int kW[6] = {1, 5, 10, 10, 5, 1};
    const int n = w & ~1;  // an odd last column does not contribute
    const int ow = n / 2;
    for (int j = 0; j < ow; ++j) {
        for (int ch = 0; ch < dim; ++ch) {
            A s = 0;
            for (int t = 0; t < 6; ++t) {
                const int p = SerialSixTapPos(2 * j - 2 + t, n);
                const int32_t v = int32_t(src[int64_t(p) * dim + ch]);
                s += A(kW[t] == 1 ? v : mul(v, kW[t]));
            }
            ring[int64_t(j) * dim + ch] = s;
        }
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Five-slot cores.

void FilterByteRow5TapToSlot(const uint8_t* src, uint16_t* slot, int w, int dim) {
    if (src == nullptr || slot == nullptr || w < 1 || dim < 1) return;
    // A byte times the row weight 16 is at most 4080, so it fits the uint16_t slot.
    FiveTapRowToRing<uint16_t>(src, slot, w, dim, Mul32());
}

void FilterShortRow5TapToSlot(const int16_t* src, int32_t* slot, int w, int dim) {
    if (src == nullptr || slot == nullptr || w < 1 || dim < 1) return;
    FiveTapRowToRing<int32_t>(src, slot, w, dim, Mul32());
}

namespace {

// One output row of a five-tap halving from five ring rows (pixel stride 10 * dim): the
// [1 4 6 4 1] column sum divided by 256, the remainder carried per channel when dithering. R fixes
// one element type's sum, its quotient without and with the carry, and the stored value.
template <class R, class A, class D>
void FiveCombineT(const A* const slots[5], D* out, int w, int dim, bool dither, int32_t* carry) {
    typedef typename R::Sum S;
    // Element 10 * k * dim is pixel 2k at the ring's pixel stride 5 * dim, so only even source
    // pixels are read and w / 2 pixels come out; the column weights on top of the row weights
    // total 256.
    const int ow = w / 2;
    for (int64_t k = 0; k < ow; ++k) {
        for (int ch = 0; ch < dim; ++ch) {
            const int64_t e = 10 * k * dim + ch;
            const S T =
                S(slots[0][e]) + 4 * S(slots[1][e]) + 6 * S(slots[2][e]) + 4 * S(slots[3][e]) + S(slots[4][e]);
            S v;
            if (!dither) {
                v = R::Plain(T);
            } else {
                // The channel's previous remainder is added before dividing. Byte example: T =
                // 1000 with carry 0 gives 3 and carry 232; a second T = 1000 gives t = 1232, so 4
                // and carry 208.
                const S t = T + carry[ch];
                v = R::Quot(t);
                carry[ch] = int32_t(t - 256 * v);
            }
            out[k * dim + ch] = R::Out(v);
        }
    }
}

// 8-bit slots: rounded without the carry, floor division with it.
struct Byte5Rule {
    typedef int32_t Sum;
    // Plain rounds half up; Quot floors, so the byte carry stays in 0 .. 255. The largest sum, 255
    // * 256, still yields 255, so the uint8_t store does not wrap.
    static Sum Plain(Sum t) { return (t + 128) >> 8; }
    static Sum Quot(Sum t) { return t >> 8; }
    static uint8_t Out(Sum v) { return uint8_t(v); }
};
// 16-bit slots, division toward zero.
struct Short5Rule {
    typedef int32_t Sum;
    // Division toward zero gives the carry the sign of t: t = -300 yields -1 and carry -44.
    static Sum Plain(Sum t) { return t / 256; }
    static Sum Quot(Sum t) { return t / 256; }
    static int16_t Out(Sum v) { return Low16(v); }
};
// 16-bit slots, floor division.
struct ShortFloor5Rule : Short5Rule {
    static Sum Plain(Sum t) { return t >> 8; }
    static Sum Quot(Sum t) { return t >> 8; }
};
// 32-bit samples in 64-bit slots, division toward zero, the low 32 bits stored.
struct Int5Rule {
    typedef int64_t Sum;
    static Sum Plain(Sum t) { return t / 256; }
    static Sum Quot(Sum t) { return t / 256; }
    static int32_t Out(Sum v) { return int32_t(uint32_t(uint64_t(v))); }
};

}  // namespace

void CombineByteSlots5Tap(const uint16_t* const slots[5], uint8_t* dst, int w, int dim, bool dither, int32_t* carry) {
    if (slots == nullptr || dst == nullptr || w < 2 || dim < 1) return;
    // These two cores log a line before refusing a dither call that has no carry, while the
    // DownScale combine members return silently; in both cases nothing is written.
    if (dither && carry == nullptr) {
        PyrLogError("CombineByteSlots5Tap: dither needs a carry state");
        return;
    }
    FiveCombineT<Byte5Rule>(slots, dst, w, dim, dither, carry);
}

void CombineShortSlots5Tap(const int32_t* const slots[5], int16_t* dst, int w, int dim, bool dither, int32_t* carry) {
    if (slots == nullptr || dst == nullptr || w < 2 || dim < 1) return;
    if (dither && carry == nullptr) {
        PyrLogError("CombineShortSlots5Tap: dither needs a carry state");
        return;
    }
    FiveCombineT<Short5Rule>(slots, dst, w, dim, dither, carry);
}

// ---------------------------------------------------------------------------
// Serial five-tap halvings.

void CGaussianPyramid2::DownScaleUShortImage5TapRow(const uint16_t* src, int32_t* ringRow, int w, int dim) {
    // A 16-bit sample times 16 is at most 1048560, and after the column weight 16 at most
    // 16776960, inside int32_t.
    if (src == nullptr || ringRow == nullptr || w < 1 || dim < 1) return;
    FiveTapRowToRing<int32_t>(src, ringRow, w, dim, Mul32());
}

void CGaussianPyramid2::DownScaleIntImage5TapRow(const int32_t* src, int64_t* ringRow, int w, int dim) {
    if (src == nullptr || ringRow == nullptr || w < 1 || dim < 1) return;
    FiveTapRowToRing<int64_t>(src, ringRow, w, dim, MulWrap());
}

void CGaussianPyramid2::DownScaleUShortImage5TapCombine(const int32_t* const slots[5], int16_t* out, int w, int dim,
                                                        bool dither, int32_t* rem) {
    if (slots == nullptr || out == nullptr || w < 2 || dim < 1 || (dither && rem == nullptr)) return;
    FiveCombineT<ShortFloor5Rule>(slots, out, w, dim, dither, rem);
}

void CGaussianPyramid2::DownScaleIntImage5TapCombine(const int64_t* const slots[5], int32_t* out, int w, int dim,
                                                     bool dither, int32_t* rem) {
    if (slots == nullptr || out == nullptr || w < 2 || dim < 1 || (dither && rem == nullptr)) return;
    FiveCombineT<Int5Rule>(slots, out, w, dim, dither, rem);
}

namespace {

template <typename TS, typename TD, typename A>
bool RunSerial5(const char* op, const TS* src, TD* dst, int w, int h, int dim, bool dither,
                void (*rowPass)(const TS*, A*, int, int),
                void (*combine)(const A* const*, TD*, int, int, bool, int32_t*)) {
    if (!CheckPlane(op, src, dst, w, h, dim)) return false;
    // The combine step returns without writing when w < 2, so narrower planes are refused here
    // instead of leaving dst untouched.
    if (w < 2) {
        PyrLogError("%s: width must be at least 2 (%d)", op, w);
        return false;
    }
    const int64_t cell = int64_t(5) * dim;
    A* ring = NewArray<A>(size_t(cell * w));
    int32_t* rem = NewArray<int32_t>(size_t(dim));
    if (ring == nullptr || rem == nullptr) {
        delete[] ring;
        delete[] rem;
        PyrLogError("%s: out of memory for the row ring", op);
        return false;
    }
    // The remainder is zeroed once per call, so with dither each channel's carry runs through
    // every row.
    memset(rem, 0, sizeof(int32_t) * size_t(dim));
    const int64_t pitchIn = int64_t(w) * dim;
    const int64_t pitchOut = int64_t(w / 2) * dim;
    // Output row k is centred on source row 2k, giving (h + 1) / 2 rows of w / 2 pixels; e.g. h =
    // 5 gives 3 rows, and the last one reads rows 2, 3, 4, 4, 4.
    const int nOut = (h + 1) / 2;
    int filled = -1;  // last source row filtered into the ring
    for (int k = 0; k < nOut; ++k) {
        const int last = ClampInt(2 * k + 2, 0, h - 1);
        // Rows are filtered only as far as 2k + 2; filling row r overwrites row r - 5, which is
        // below this output's lowest tap 2k - 2.
        while (filled < last) {
            ++filled;
            rowPass(src + filled * pitchIn, ring + (filled % 5) * dim, w, dim);
        }
        // Rows beyond either end use the ring row of the edge row.
        const A* slots[5];
        for (int t = 0; t < 5; ++t) slots[t] = ring + (ClampInt(2 * k - 2 + t, 0, h - 1) % 5) * dim;
        combine(slots, dst + k * pitchOut, w, dim, dither, rem);
    }
    delete[] ring;
    delete[] rem;
    return true;
}

template <typename TS, typename TD, typename A>
bool RunSerial6(const char* op, const TS* src, TD* dst, int w, int h, int dim, bool dither,
                void (*rowPass)(const TS*, A*, int, int),
                void (*combine)(const A* const*, TD*, int, int, bool, int32_t*)) {
    if (!CheckPlane(op, src, dst, w, h, dim)) return false;
    // The six-tap row pass and combine write nothing below width 2, and a height below 2 leaves no
    // output row.
    if (w < 2 || h < 2) {
        PyrLogError("%s: width and height must be at least 2 (%d x %d)", op, w, h);
        return false;
    }
    // An odd last row or column does not contribute: h div 2 rows of w div 2 pixels.
    const int hEff = h & ~1;
    // The row pass halves each row, so each ring row is w / 2 packed pixels, and the six rows are
    // stacked at half-width offsets.
    const int64_t half = int64_t(w / 2) * dim;
    A* ring = NewArray<A>(size_t(6 * half));
    int32_t* rem = NewArray<int32_t>(size_t(dim));
    if (ring == nullptr || rem == nullptr) {
        delete[] ring;
        delete[] rem;
        PyrLogError("%s: out of memory for the row ring", op);
        return false;
    }
    memset(rem, 0, sizeof(int32_t) * size_t(dim));
    const int64_t pitchIn = int64_t(w) * dim;
    const int nOut = hEff / 2;
    int filled = -1;
    for (int k = 0; k < nOut; ++k) {
        // Rows through 2k + 3 are filtered while that row is inside the even span; at the bottom
        // only through 2k + 1, because 2k + 2 and 2k + 3 fold back to 2k and 2k + 1. Example hEff
        // = 4: output 0 reads rows 0, 0, 0, 1, 2, 3 and output 1 reads rows 0, 1, 2, 3, 2, 3.
        const int last = 2 * k + 1 + (2 * k + 3 <= hEff - 1 ? 2 : 0);
        while (filled < last) {
            ++filled;
            rowPass(src + filled * pitchIn, ring + (filled % 6) * half, w, dim);
        }
        const A* slots[6];
        for (int t = 0; t < 6; ++t) slots[t] = ring + (SerialSixTapPos(2 * k - 2 + t, hEff) % 6) * half;
        combine(slots, dst + k * half, w, dim, dither, rem);
    }
    delete[] ring;
    delete[] rem;
    return true;
}

template <typename A, typename TD>
void SixCombine(const A* const slots[6], TD* out, int w, int dim, bool dither, int32_t* rem) {
    const int64_t n = int64_t(w / 2);
    for (int64_t j = 0; j < n; ++j) {
        for (int ch = 0; ch < dim; ++ch) {
            const int64_t e = j * dim + ch;
            // The column weights 1 5 10 10 5 1 on top of the row weights total 1024; A is signed,
            // so the division rounds toward zero and the remainder takes the sign of T. Example: S
            // = 2050 gives 2 and leaves remainder 2.
            A S = slots[0][e] + 5 * slots[1][e] + 10 * slots[2][e] + 10 * slots[3][e] + 5 * slots[4][e] + slots[5][e];
            A v;
            if (!dither) {
                v = S / 1024;
            } else {
                A T = S + rem[ch];
                v = T / 1024;
                rem[ch] = int32_t(T - 1024 * v);
            }
            out[e] = TD(uint32_t(uint64_t(int64_t(v))));
        }
    }
}

}  // namespace

bool CGaussianPyramid2::DownScaleUShortImage5Tap(const uint16_t* src, int16_t* dst, int w, int h, int dim,
                                                 bool dither) {
    return RunSerial5<uint16_t, int16_t, int32_t>("DownScaleUShortImage5Tap", src, dst, w, h, dim, dither,
                                                  &CGaussianPyramid2::DownScaleUShortImage5TapRow,
                                                  &CGaussianPyramid2::DownScaleUShortImage5TapCombine);
}

// The 32-bit halving sums in a 64-bit ring, with each tap product formed by MulWrap32.
bool CGaussianPyramid2::DownScaleIntImage5Tap(const int32_t* src, int32_t* dst, int w, int h, int dim, bool dither) {
    return RunSerial5<int32_t, int32_t, int64_t>("DownScaleIntImage5Tap", src, dst, w, h, dim, dither,
                                                 &CGaussianPyramid2::DownScaleIntImage5TapRow,
                                                 &CGaussianPyramid2::DownScaleIntImage5TapCombine);
}

// ---------------------------------------------------------------------------
// Serial six-tap halvings.

void CGaussianPyramid2::DownScaleShortImage6TapRow(const int16_t* src, int32_t* ringRow, int w, int dim) {
    if (src == nullptr || ringRow == nullptr || w < 2 || dim < 1) return;
    SixTapRowSerial<int32_t>(src, ringRow, w, dim, Mul32());
}

void CGaussianPyramid2::DownScaleUShortImage6TapRow(const uint16_t* src, int32_t* ringRow, int w, int dim) {
    if (src == nullptr || ringRow == nullptr || w < 2 || dim < 1) return;
    SixTapRowSerial<int32_t>(src, ringRow, w, dim, Mul32());
}

void CGaussianPyramid2::DownScaleIntImage6TapRow(const int32_t* src, int64_t* ringRow, int w, int dim) {
    if (src == nullptr || ringRow == nullptr || w < 2 || dim < 1) return;
    SixTapRowSerial<int64_t>(src, ringRow, w, dim, MulWrap());
}

void CGaussianPyramid2::DownScaleShortImage6TapCombine(const int32_t* const slots[6], int16_t* out, int w, int dim,
                                                       bool dither, int32_t* rem) {
    if (slots == nullptr || out == nullptr || w < 2 || dim < 1 || (dither && rem == nullptr)) return;
    SixCombine<int32_t, int16_t>(slots, out, w, dim, dither, rem);
}

// The signed and unsigned 16-bit six-tap paths share one combine; unsigned sums are never
// negative, so rounding toward zero acts as a floor for them.
void CGaussianPyramid2::DownScaleUShortImage6TapCombine(const int32_t* const slots[6], int16_t* out, int w, int dim,
                                                        bool dither, int32_t* rem) {
    if (slots == nullptr || out == nullptr || w < 2 || dim < 1 || (dither && rem == nullptr)) return;
    SixCombine<int32_t, int16_t>(slots, out, w, dim, dither, rem);
}

void CGaussianPyramid2::DownScaleIntImage6TapCombine(const int64_t* const slots[6], int32_t* out, int w, int dim,
                                                     bool dither, int32_t* rem) {
    if (slots == nullptr || out == nullptr || w < 2 || dim < 1 || (dither && rem == nullptr)) return;
    SixCombine<int64_t, int32_t>(slots, out, w, dim, dither, rem);
}

bool CGaussianPyramid2::DownScaleShortImage6Tap(const int16_t* src, int16_t* dst, int w, int h, int dim, bool dither) {
    return RunSerial6<int16_t, int16_t, int32_t>("DownScaleShortImage6Tap", src, dst, w, h, dim, dither,
                                                 &CGaussianPyramid2::DownScaleShortImage6TapRow,
                                                 &CGaussianPyramid2::DownScaleShortImage6TapCombine);
}

bool CGaussianPyramid2::DownScaleUShortImage6Tap(const uint16_t* src, int16_t* dst, int w, int h, int dim,
                                                 bool dither) {
    return RunSerial6<uint16_t, int16_t, int32_t>("DownScaleUShortImage6Tap", src, dst, w, h, dim, dither,
                                                  &CGaussianPyramid2::DownScaleUShortImage6TapRow,
                                                  &CGaussianPyramid2::DownScaleUShortImage6TapCombine);
}

bool CGaussianPyramid2::DownScaleIntImage6Tap(const int32_t* src, int32_t* dst, int w, int h, int dim, bool dither) {
    return RunSerial6<int32_t, int32_t, int64_t>("DownScaleIntImage6Tap", src, dst, w, h, dim, dither,
                                                 &CGaussianPyramid2::DownScaleIntImage6TapRow,
                                                 &CGaussianPyramid2::DownScaleIntImage6TapCombine);
}
