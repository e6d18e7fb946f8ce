// Vector forms of the two steps of the undithered bilinear doubling of signed
// 16-bit planes (32-bit wide rows at four times the scale):
// - row pass, pixels 1 .. 2w - 2 for one and two channels:
//     wide[2i + 1] = 3 x[i] + x[i + 1], wide[2i + 2] = x[i] + 3 x[i + 1];
// - column step: out = (a + 3b) / 16, rounded toward zero.
// Built for every instruction set the dispatch knows; each returns how much it
// did and the scalar forms in GaussianPyramid2UpBilinear.cpp do the rest.
#include <stddef.h>
#include <stdint.h>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fuse/pyramid/GaussianPyramid2UpShortSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace xlqpyrup {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Pairs i = 0 .. (returned count) - 1 of a row of w pixels (the pair i writes
// wide pixels 2i + 1 and 2i + 2); dim 1 or 2, otherwise nothing.
int64_t ShortRowBilinearPairs(const int16_t* HWY_RESTRICT src, int32_t* HWY_RESTRICT wide, int w, int dim) {
#if HWY_TARGET == HWY_SCALAR
    (void)src;
    (void)wide;
    (void)w;
    (void)dim;
    return 0;
#else
    const hn::ScalableTag<int32_t> d32;
    const hn::Rebind<int16_t, decltype(d32)> d16;
    const int64_t N = int64_t(hn::Lanes(d32));  // samples per step
    const int64_t pairs = int64_t(w) - 1;
    if (dim == 1) {
        int64_t i = 0;
        for (; i + N <= pairs; i += N) {
            const auto a = hn::PromoteTo(d32, hn::LoadU(d16, src + i));
            const auto b = hn::PromoteTo(d32, hn::LoadU(d16, src + i + 1));
            const auto p = hn::Add(hn::Mul(a, hn::Set(d32, 3)), b);
            const auto q = hn::Add(a, hn::Mul(b, hn::Set(d32, 3)));
            hn::StoreInterleaved2(p, q, d32, wide + 1 + 2 * i);
        }
        return i;
    }
    if (dim == 2 && N >= 2) {
        const hn::Repartition<int64_t, decltype(d32)> d64;
        const int64_t P = N / 2;  // pixels per step
        int64_t i = 0;
        for (; i + P <= pairs; i += P) {
            const auto a = hn::PromoteTo(d32, hn::LoadU(d16, src + 2 * i));
            const auto b = hn::PromoteTo(d32, hn::LoadU(d16, src + 2 * i + 2));
            const auto p = hn::Add(hn::Mul(a, hn::Set(d32, 3)), b);
            const auto q = hn::Add(a, hn::Mul(b, hn::Set(d32, 3)));
            // One pixel (two channels) is one 64-bit lane.
            hn::StoreInterleaved2(hn::BitCast(d64, p), hn::BitCast(d64, q), d64,
                                  reinterpret_cast<int64_t*>(wide + 2 + 4 * i));
        }
        return i;
    }
    return 0;
#endif
}

// out[k] = (a[k] + 3 b[k]) / 16 toward zero for k < (returned count).
int64_t ShortBilinearColumn(const int32_t* HWY_RESTRICT a, const int32_t* HWY_RESTRICT b, int16_t* HWY_RESTRICT out,
                            int64_t m) {
#if HWY_TARGET == HWY_SCALAR
    (void)a;
    (void)b;
    (void)out;
    (void)m;
    return 0;
#else
    const hn::ScalableTag<int32_t> d32;
    const hn::Rebind<int16_t, decltype(d32)> d16;
    const int64_t N = int64_t(hn::Lanes(d32));
    int64_t k = 0;
    for (; k + N <= m; k += N) {
        const auto s = hn::Add(hn::LoadU(d32, a + k), hn::Mul(hn::LoadU(d32, b + k), hn::Set(d32, 3)));
        // Toward zero: add 15 to negative sums before the arithmetic shift.
        const auto bias = hn::And(hn::ShiftRight<31>(s), hn::Set(d32, 15));
        hn::StoreU(hn::DemoteTo(d16, hn::ShiftRight<4>(hn::Add(s, bias))), d16, out + k);
    }
    return k;
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace xlqpyrup
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace xlqpyrup {

int64_t ShortRowBilinearPairsSimd(const int16_t* src, int32_t* wide, int w, int dim) {
    return XLQ_SIMD_DISPATCH(ShortRowBilinearPairs)(src, wide, w, dim);
}

int64_t ShortBilinearColumnSimd(const int32_t* a, const int32_t* b, int16_t* out, int64_t m) {
    return XLQ_SIMD_DISPATCH(ShortBilinearColumn)(a, b, out, m);
}

}  // namespace xlqpyrup
#endif
