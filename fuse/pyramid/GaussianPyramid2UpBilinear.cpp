// Centred bilinear doubling of 16- and 32-bit planes: every output sample lies
// a quarter pixel from its nearest source sample in each direction and takes
// 3/4 and 1/4 of the two nearest samples per direction. The row pass keeps the
// sums at four times the scale in a wide type, the column step divides by 16
// once (toward zero), optionally carrying the remainder per channel through the
// whole raster. Also the one-row column-phase kernels of the same rule.
#include <string.h>

#include <type_traits>

#include "fuse/pyramid/GaussianPyramid2.h"
#include "fuse/pyramid/GaussianPyramid2Up.h"
#include "fuse/pyramid/PyramidInternal.h"

using namespace xlqpyr;

namespace xlqpyrup {

namespace {

// wide[2i] = x[i-1] + 3 x[i], wide[2i+1] = 3 x[i] + x[i+1], formed in W.
template <typename S, typename W, int D>
void RowBilinearWide(const S* src, W* wide, int w, int dimArg, int64_t i0) {
    const int64_t dim = D > 0 ? D : dimArg;
    const int64_t last = int64_t(w) - 1;
    for (int64_t c = 0; c < dim; ++c) {
        const W x0 = W(src[c]);
        const W xl = W(src[last * dim + c]);
        wide[c] = 4 * x0;                            // pixel 0: x[-1] = x[0]
        wide[(2 * last + 1) * dim + c] = 4 * xl;     // pixel 2w-1: x[w] = x[w-1]
    }
    // Pixels 2i + 1 and 2i + 2 for i = 0 .. w - 2 come from x[i] and x[i+1].
    W* odd = wide + dim;
    for (int64_t i = i0; i < last; ++i) {
        for (int64_t c = 0; c < dim; ++c) {
            const W a = W(src[i * dim + c]), b = W(src[(i + 1) * dim + c]);
            odd[2 * i * dim + c] = 3 * a + b;
            odd[(2 * i + 1) * dim + c] = a + 3 * b;
        }
    }
}

template <typename S, typename W>
void RowBilinearDispatch(const S* src, W* wide, int w, int dim) {
    // Signed 16-bit rows of one or two channels: vector form first.
    int64_t i0 = 0;
    if (std::is_same<S, int16_t>::value && std::is_same<W, int32_t>::value && dim <= 2)
        i0 = ShortRowBilinearPairsSimd(reinterpret_cast<const int16_t*>(src), reinterpret_cast<int32_t*>(wide), w,
                                       dim);
    switch (dim) {
        case 1: RowBilinearWide<S, W, 1>(src, wide, w, 1, i0); break;
        case 2: RowBilinearWide<S, W, 2>(src, wide, w, 2, i0); break;
        case 3: RowBilinearWide<S, W, 3>(src, wide, w, 3, i0); break;
        case 4: RowBilinearWide<S, W, 4>(src, wide, w, 4, i0); break;
        default: RowBilinearWide<S, W, 0>(src, wide, w, dim, i0); break;
    }
}

// Stores a quotient that lies in the sample range of the destination type.
inline void Put(int16_t* p, int64_t v) { *p = int16_t(v); }
inline void Put(uint16_t* p, int64_t v) { *p = uint16_t(v); }
inline void Put(int32_t* p, int64_t v) { *p = int32_t(v); }

// One output row from s = a + 3b, divided by 16 toward zero. With dither the
// channel's carry is added first and the remainder (sign of t) kept.
template <typename W, typename O>
void ColumnStep(const W* a, const W* b, O* out, int64_t m, int dim, bool dither, int32_t* carry) {
    if (!dither) {
        int64_t k0 = 0;
        if (std::is_same<W, int32_t>::value && std::is_same<O, int16_t>::value)
            k0 = ShortBilinearColumnSimd(reinterpret_cast<const int32_t*>(a), reinterpret_cast<const int32_t*>(b),
                                         reinterpret_cast<int16_t*>(out), m);
        for (int64_t k = k0; k < m; ++k) {
            const W s = a[k] + 3 * b[k];
            Put(out + k, int64_t(s / 16));
        }
        return;
    }
    int ch = 0;
    for (int64_t k = 0; k < m; ++k) {
        const W t = a[k] + 3 * b[k] + W(carry[ch]);
        const W q = t / 16;
        carry[ch] = int32_t(t - 16 * q);
        Put(out + k, int64_t(q));
        if (++ch == dim) ch = 0;
    }
}

// Source rows first .. first + count - 1 into output rows 2j and 2j + 1, with
// a ring of three wide rows (rows j - 1, j, j + 1, clamped to the plane).
template <typename S, typename W, typename O>
void BilinearRange(const S* src, O* dst, int w, int h, int dim, int first, int count, W* ring, bool dither,
                   int32_t* carry) {
    const int64_t n = int64_t(w) * dim;
    const int64_t m = 2 * n;
    W* prev = ring;
    W* cur = ring + m;
    W* next = ring + 2 * m;
    RowBilinearDispatch(src + int64_t(first > 0 ? first - 1 : 0) * n, prev, w, dim);
    RowBilinearDispatch(src + int64_t(first) * n, cur, w, dim);
    RowBilinearDispatch(src + int64_t(first + 1 < h ? first + 1 : h - 1) * n, next, w, dim);
    for (int j = first; j < first + count; ++j) {
        ColumnStep(prev, cur, dst + int64_t(2 * j) * m, m, dim, dither, carry);
        ColumnStep(next, cur, dst + int64_t(2 * j + 1) * m, m, dim, dither, carry);
        if (j + 1 < first + count) {
            W* old = prev;
            prev = cur;
            cur = next;
            next = old;
            RowBilinearDispatch(src + int64_t(j + 2 < h ? j + 2 : h - 1) * n, next, w, dim);
        }
    }
}

// The whole plane. Without dither the rows are independent, so when `split`
// is set the source rows are shared out among the library's thread team in chunks of
// kSplitRows rows, handed out dynamically so that a thread that is held up
// does not hold up the others (identical bytes for every team size). With
// dither the chains run in raster order, so the work stays on the calling
// thread.
const int kSplitRows = 16;

template <typename S, typename W, typename O>
bool BilinearImage(const char* op, const S* src, O* dst, int w, int h, int dim, bool dither, bool split) {
    if (!CheckPlane(op, src, dst, w, h, dim)) return false;
    const int64_t m = int64_t(2) * w * dim;
    const int chunks = (h + kSplitRows - 1) / kSplitRows;
    const int T = (split && !dither && chunks >= 2) ? std::min(TeamSize(), chunks) : 1;
    int32_t* carry = NewArray<int32_t>(size_t(dim));
    W* ring = NewArray<W>(size_t(3 * m * T));
    if (carry == nullptr || ring == nullptr) {
        delete[] carry;
        delete[] ring;
        PyrLogError("%s: out of memory for the scratch rows", op);
        return false;
    }
    memset(carry, 0, sizeof(int32_t) * size_t(dim));
    if (T == 1) {
        BilinearRange(src, dst, w, h, dim, 0, h, ring, dither, carry);
    } else {
        xlqpar::ParallelRegionSized(T, int64_t(h) * m, [&](int tMember, int) {
            W* own = ring + 3 * m * tMember;
            xlqpar::TeamLoopDynamic(0, chunks, 1, [&](int64_t c_) {
                const int c = (int)c_;
                const int first = c * kSplitRows;
                BilinearRange(src, dst, w, h, dim, first, std::min(kSplitRows, h - first), own, false, nullptr);
            });
        });
    }
    delete[] ring;
    delete[] carry;
    return true;
}

}  // namespace

void UpScaleShortRowBilinear(const int16_t* src, int32_t* wide, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (src == nullptr || wide == nullptr) {
        PyrLogError("UpScaleShortRowBilinear: null row");
        return;
    }
    RowBilinearDispatch(src, wide, width, channels);
}

void UpScaleUShortRowBilinear(const uint16_t* src, int32_t* wide, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (src == nullptr || wide == nullptr) {
        PyrLogError("UpScaleUShortRowBilinear: null row");
        return;
    }
    RowBilinearDispatch(src, wide, width, channels);
}

void UpScaleIntRowBilinear(const int32_t* src, int64_t* wide, int width, int channels) {
    if (width <= 0 || channels <= 0) return;
    if (src == nullptr || wide == nullptr) {
        PyrLogError("UpScaleIntRowBilinear: null row");
        return;
    }
    RowBilinearDispatch(src, wide, width, channels);
}

// ---------------------------------------------------------------------------
// One-row column-phase kernels.

namespace {

template <typename W>
bool CheckOutputRow(const char* op, const W* const* rows, const void* out, int width, int channels, bool dither,
                    const int32_t* carry) {
    if (width <= 0 || channels <= 0) return false;
    if (rows == nullptr || rows[0] == nullptr || rows[1] == nullptr || out == nullptr ||
        (dither && carry == nullptr)) {
        PyrLogError("%s: null row or carry", op);
        return false;
    }
    return true;
}

// One output row of the doubling: per sample 3 x the near row + the far row (the upper row is
// near for phase != 0), then the division by 16, the remainder carried per channel along the row
// when dithering. R fixes the arithmetic of one element type: the blend and the carry addition
// (wrapping where the rows do), the remainder kept and the stored quotient.
template <class R, class In, class Out>
void BilinearOutputRowT(const char* op, const In* const* rows, Out* out, int phase, int width, int channels,
                        bool dither, int32_t* carry) {
    if (!CheckOutputRow(op, rows, out, width, channels, dither, carry)) return;
    const In* near = phase != 0 ? rows[0] : rows[1];
    const In* far = phase != 0 ? rows[1] : rows[0];
    const int64_t N = int64_t(2) * width * channels;
    int ch = 0;
    for (int64_t k = 0; k < N; ++k) {
        typename R::Sum s = R::Blend(near[k], far[k]);
        if (dither) {
            s = R::AddCarry(s, carry[ch]);
            carry[ch] = R::Rem(s);
            if (++ch == channels) ch = 0;
        }
        out[k] = R::Out(s);
    }
}

// 8-bit rows: plain sums, floor division.
struct ByteBilinearRule {
    typedef int32_t Sum;
    static Sum Blend(uint16_t n, uint16_t f) { return 3 * int32_t(n) + int32_t(f); }
    static Sum AddCarry(Sum s, int32_t c) { return s + c; }
    static int32_t Rem(Sum s) { return s & 15; }
    static uint8_t Out(Sum s) { return uint8_t(s >> 4); }
};
// 16-bit rows: sums wrap in 32 bits like the rows they come from; division toward zero.
struct ShortBilinearRule {
    typedef int32_t Sum;
    static Sum Blend(int32_t n, int32_t f) { return int32_t(3u * uint32_t(n) + uint32_t(f)); }
    static Sum AddCarry(Sum s, int32_t c) { return int32_t(uint32_t(s) + uint32_t(c)); }
    static int32_t Rem(Sum s) { return s - 16 * (s / 16); }
    static int16_t Out(Sum s) { return Low16(s / 16); }
};
// The same with floor division.
struct ShortFloorBilinearRule : ShortBilinearRule {
    static int32_t Rem(Sum s) { return s & 15; }
    static int16_t Out(Sum s) { return Low16(s >> 4); }
};
// 32-bit samples: 64-bit rows and sums, division toward zero, the low 32 bits stored.
struct IntBilinearRule {
    typedef int64_t Sum;
    static Sum Blend(int64_t n, int64_t f) { return int64_t(3u * uint64_t(n) + uint64_t(f)); }
    static Sum AddCarry(Sum s, int32_t c) { return s + c; }
    static int32_t Rem(Sum s) { return int32_t(s - 16 * (s / 16)); }
    static int32_t Out(Sum s) { return int32_t(uint32_t(uint64_t(s / 16))); }
};

}  // namespace

void UpScaleByteBilinearOutputRow(const uint16_t* const* rows, uint8_t* out, int phase, int width, int channels,
                                  bool dither, int32_t* carry) {
    BilinearOutputRowT<ByteBilinearRule>("UpScaleByteBilinearOutputRow", rows, out, phase, width, channels, dither,
                                         carry);
}

void UpScaleShortBilinearOutputRow(const int32_t* const* rows, int16_t* out, int phase, int width, int channels,
                                   bool dither, int32_t* carry) {
    BilinearOutputRowT<ShortBilinearRule>("UpScaleShortBilinearOutputRow", rows, out, phase, width, channels, dither,
                                          carry);
}

void UpScaleShortBilinearOutputRowFloor(const int32_t* const* rows, int16_t* out, int phase, int width,
                                        int channels, bool dither, int32_t* carry) {
    BilinearOutputRowT<ShortFloorBilinearRule>("UpScaleShortBilinearOutputRowFloor", rows, out, phase, width,
                                               channels, dither, carry);
}

void UpScaleIntBilinearOutputRow(const int64_t* const* rows, int32_t* out, int phase, int width, int channels,
                                 bool dither, int32_t* carry) {
    BilinearOutputRowT<IntBilinearRule>("UpScaleIntBilinearOutputRow", rows, out, phase, width, channels, dither,
                                        carry);
}

}  // namespace xlqpyrup

// ---------------------------------------------------------------------------
// Whole-plane operations.

bool CGaussianPyramid2::UpScaleShortImageBilinear(const int16_t* src, int16_t* dst, int w, int h, int dim,
                                                  bool dither) {
    return xlqpyrup::BilinearImage<int16_t, int32_t, int16_t>("UpScaleShortImageBilinear", src, dst, w, h, dim,
                                                              dither, true);
}

bool CGaussianPyramid2::UpScaleUShortImageBilinear(const uint16_t* src, int16_t* dst, int w, int h, int dim,
                                                   bool dither) {
    // The destination holds the unsigned results (0 .. 65535) as 16-bit words.
    return xlqpyrup::BilinearImage<uint16_t, int32_t, uint16_t>("UpScaleUShortImageBilinear", src,
                                                                reinterpret_cast<uint16_t*>(dst), w, h, dim,
                                                                dither, false);
}

bool CGaussianPyramid2::UpScaleIntImageBilinear(const int32_t* src, int32_t* dst, int w, int h, int dim,
                                                bool dither) {
    return xlqpyrup::BilinearImage<int32_t, int64_t, int32_t>("UpScaleIntImageBilinear", src, dst, w, h, dim,
                                                              dither, false);
}
