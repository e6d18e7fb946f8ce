// Vector forms of the 8-bit doublings: the undithered horizontal pass of the
// binomial doubling for one, two and three interleaved channels, and the two
// passes of the bilinear doubling.
//
// Binomial pass, for every pixel x of a scratch row V at twice the pixel
// scale (16-bit arithmetic, wrapping like the scalar form):
//   output 2x     = min(255, (6 V[x] + V[x-1] + V[x+1]) >> 4)
//   output 2x + 1 = min(255, (V[x] + V[x+1]) >> 2)
// The bytes of the output pixels are assembled in 16-bit lanes (low byte
// first) so that the channel interleave is one interleaved store of 1, 2 or 3
// vectors. Built for every instruction set the dispatch knows; the scalar form
// in GaussianPyramid2UpByte.cpp finishes the row.
#include <stddef.h>
#include <stdint.h>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fuse/pyramid/GaussianPyramid2UpByteSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace xlqpyrup {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR
template <class D, class V>
HWY_INLINE void EvenOdd(D d, V m, V l, V r, V* e, V* o) {
    const V k255 = hn::Set(d, 255);
    *e = hn::Min(hn::ShiftRight<4>(hn::Add(hn::Add(hn::Mul(m, hn::Set(d, 6)), l), r)), k255);
    *o = hn::Min(hn::ShiftRight<2>(hn::Add(m, r)), k255);
}

// Two byte values in one 16-bit lane, a in the low byte.
template <class V>
HWY_INLINE V Pack(V a, V b) {
    return hn::Or(a, hn::ShiftLeft<8>(b));
}
#endif

// Returns the number of leading pixels written (a multiple of the lane count).
int ExpandRowBytes(const uint16_t* HWY_RESTRICT V, uint8_t* HWY_RESTRICT out, int w, int dim) {
#if HWY_TARGET == HWY_SCALAR
    (void)V;
    (void)out;
    (void)w;
    (void)dim;
    return 0;
#else
    const hn::ScalableTag<uint16_t> d;
    using Vec = hn::Vec<decltype(d)>;
    const int64_t N = int64_t(hn::Lanes(d));
    int64_t x = 0;
    // Pixel x + N reads V[x + N] (pixel width at most), so stop N pixels early.
    const int64_t end = int64_t(w) - N;
    uint16_t* o16 = reinterpret_cast<uint16_t*>(out);
    if (dim == 1) {
        for (; x <= end; x += N) {
            Vec e, o;
            EvenOdd(d, hn::LoadU(d, V + x), hn::LoadU(d, V + x - 1), hn::LoadU(d, V + x + 1), &e, &o);
            hn::StoreU(Pack(e, o), d, o16 + x);
        }
    } else if (dim == 2) {
        for (; x <= end; x += N) {
            Vec m0, m1, l0, l1, r0, r1, e0, e1, q0, q1;
            hn::LoadInterleaved2(d, V + 2 * x, m0, m1);
            hn::LoadInterleaved2(d, V + 2 * (x - 1), l0, l1);
            hn::LoadInterleaved2(d, V + 2 * (x + 1), r0, r1);
            EvenOdd(d, m0, l0, r0, &e0, &q0);
            EvenOdd(d, m1, l1, r1, &e1, &q1);
            // Output pixel pair: e0 e1 | q0 q1.
            hn::StoreInterleaved2(Pack(e0, e1), Pack(q0, q1), d, o16 + 2 * x);
        }
    } else if (dim == 3) {
        for (; x <= end; x += N) {
            Vec m0, m1, m2, l0, l1, l2, r0, r1, r2, e0, e1, e2, q0, q1, q2;
            hn::LoadInterleaved3(d, V + 3 * x, m0, m1, m2);
            hn::LoadInterleaved3(d, V + 3 * (x - 1), l0, l1, l2);
            hn::LoadInterleaved3(d, V + 3 * (x + 1), r0, r1, r2);
            EvenOdd(d, m0, l0, r0, &e0, &q0);
            EvenOdd(d, m1, l1, r1, &e1, &q1);
            EvenOdd(d, m2, l2, r2, &e2, &q2);
            // Output pixel pair: e0 e1 e2 q0 q1 q2 as three 16-bit lanes.
            hn::StoreInterleaved3(Pack(e0, e1), Pack(e2, q0), Pack(q1, q2), d, o16 + 3 * x);
        }
    }
    return int(x);
#endif
}

// Bilinear horizontal pass of 8-bit rows, pairs i = 0 .. (returned count) - 1
// (pair i writes pixels 2i + 1 = 3 x[i] + x[i+1] and 2i + 2 = x[i] + 3 x[i+1]
// of the 16-bit row H); 1 to 4 channels, otherwise nothing.
int64_t ByteRowBilinearPairs(const uint8_t* HWY_RESTRICT s, uint16_t* HWY_RESTRICT H, int w, int dim) {
#if HWY_TARGET == HWY_SCALAR
    (void)s;
    (void)H;
    (void)w;
    (void)dim;
    return 0;
#else
    const int64_t pairs = int64_t(w) - 1;
    int64_t i = 0;
    if (dim == 3) {
        // One pixel per 32-bit lane; the six 16-bit outputs of a pair as three lanes.
        const hn::ScalableTag<uint32_t> d32;
        const hn::Rebind<uint8_t, decltype(d32)> d8;
        const int64_t N = int64_t(hn::Lanes(d32));
        const auto k3 = hn::Set(d32, 3);
        uint32_t* o32 = reinterpret_cast<uint32_t*>(H + 3);
        for (; i + N <= pairs; i += N) {
            hn::Vec<decltype(d8)> a0, a1, a2, b0, b1, b2;
            hn::LoadInterleaved3(d8, s + 3 * i, a0, a1, a2);
            hn::LoadInterleaved3(d8, s + 3 * i + 3, b0, b1, b2);
            const auto A0 = hn::PromoteTo(d32, a0), A1 = hn::PromoteTo(d32, a1), A2 = hn::PromoteTo(d32, a2);
            const auto B0 = hn::PromoteTo(d32, b0), B1 = hn::PromoteTo(d32, b1), B2 = hn::PromoteTo(d32, b2);
            const auto p0 = hn::Add(hn::Mul(A0, k3), B0), p1 = hn::Add(hn::Mul(A1, k3), B1),
                       p2 = hn::Add(hn::Mul(A2, k3), B2);
            const auto q0 = hn::Add(A0, hn::Mul(B0, k3)), q1 = hn::Add(A1, hn::Mul(B1, k3)),
                       q2 = hn::Add(A2, hn::Mul(B2, k3));
            hn::StoreInterleaved3(hn::Or(p0, hn::ShiftLeft<16>(p1)), hn::Or(p2, hn::ShiftLeft<16>(q0)),
                                  hn::Or(q1, hn::ShiftLeft<16>(q2)), d32, o32 + 3 * i);
        }
        return i;
    }
    if (dim < 1 || dim > 4) return 0;
    // Flat samples: the dim channels of a pixel are adjacent, so one pixel of
    // the results is one lane of 16 * dim bits.
    const hn::ScalableTag<uint16_t> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int64_t N = int64_t(hn::Lanes(d16));  // samples per step
    const int64_t P = N / dim;                  // pixels per step
    const auto k3 = hn::Set(d16, 3);
    for (; i + P <= pairs; i += P) {
        const auto a = hn::PromoteTo(d16, hn::LoadU(d8, s + dim * i));
        const auto b = hn::PromoteTo(d16, hn::LoadU(d8, s + dim * (i + 1)));
        const auto p = hn::Add(hn::Mul(a, k3), b);
        const auto q = hn::Add(a, hn::Mul(b, k3));
        uint16_t* o = H + dim + 2 * dim * i;
        if (dim == 1) {
            hn::StoreInterleaved2(p, q, d16, o);
        } else if (dim == 2) {
            const hn::Repartition<uint32_t, decltype(d16)> dw;
            hn::StoreInterleaved2(hn::BitCast(dw, p), hn::BitCast(dw, q), dw, reinterpret_cast<uint32_t*>(o));
        } else {
            const hn::Repartition<uint64_t, decltype(d16)> dw;
            hn::StoreInterleaved2(hn::BitCast(dw, p), hn::BitCast(dw, q), dw, reinterpret_cast<uint64_t*>(o));
        }
    }
    return i;
#endif
}

// Row pair blend: out[j] = (3u + l) >> 4, out[n + j] = (u + 3l) >> 4 (16-bit
// sums, low 8 bits kept) for j < (returned count).
int64_t BlendRowsToBytes(const uint16_t* HWY_RESTRICT u, const uint16_t* HWY_RESTRICT l, uint8_t* HWY_RESTRICT out,
                         int64_t n) {
#if HWY_TARGET == HWY_SCALAR
    (void)u;
    (void)l;
    (void)out;
    (void)n;
    return 0;
#else
    const hn::ScalableTag<uint16_t> d16;
    const hn::Rebind<int16_t, decltype(d16)> di;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int64_t N = int64_t(hn::Lanes(d16));
    const auto k3 = hn::Set(d16, 3);
    const auto lo8 = hn::Set(d16, 0xFF);
    int64_t j = 0;
    for (; j + N <= n; j += N) {
        const auto U = hn::LoadU(d16, u + j);
        const auto L = hn::LoadU(d16, l + j);
        const auto a = hn::And(hn::ShiftRight<4>(hn::Add(hn::Mul(U, k3), L)), lo8);
        const auto b = hn::And(hn::ShiftRight<4>(hn::Add(U, hn::Mul(L, k3))), lo8);
        hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di, a)), d8, out + j);
        hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di, b)), d8, out + n + j);
    }
    return j;
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace xlqpyrup
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace xlqpyrup {

int ExpandRowBytesSimd(const uint16_t* V, uint8_t* out, int w, int dim) {
    return XLQ_SIMD_DISPATCH(ExpandRowBytes)(V, out, w, dim);
}

int64_t ByteRowBilinearPairsSimd(const uint8_t* src, uint16_t* H, int w, int dim) {
    return XLQ_SIMD_DISPATCH(ByteRowBilinearPairs)(src, H, w, dim);
}

int64_t BlendRowsToBytesSimd(const uint16_t* u, const uint16_t* l, uint8_t* out, int64_t n) {
    return XLQ_SIMD_DISPATCH(BlendRowsToBytes)(u, l, out, n);
}

}  // namespace xlqpyrup
#endif
