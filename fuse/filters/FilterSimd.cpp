// Vector twins of the smoothing row pass and of the rounded combine. Both work in 16-bit lanes,
// which is also the arithmetic the scalar forms define (the combine wraps at 65536), so every
// target gives the scalar bytes.
#include <cstddef>
#include <cstdint>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target re-includes this file once per enabled target. The code between
// HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE is therefore built once per target, and the
// HWY_ONCE block is built a single time.
#define HWY_TARGET_INCLUDE "fuse/filters/FilterSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "fuse/filters/FilterSimd.h"

HWY_BEFORE_NAMESPACE();
namespace xlqfilt {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Each lane promotes five byte loads taken at offsets -2 .. +2 to 16 bits. The full vectors run
// first; the remainder, or the whole row on the scalar target, goes through the tail loop.
void RowInterior(const uint8_t* src, int16_t* dst, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint16_t> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const hn::RebindToSigned<decltype(d16)> di;
    const int lanes = (int)hn::Lanes(d16);
    const auto k6 = hn::Set(d16, 6);
    for (; i + lanes <= n; i += lanes) {
        const uint8_t* s = src + i;
        const auto a = hn::PromoteTo(d16, hn::LoadU(d8, s - 2));
        const auto b = hn::PromoteTo(d16, hn::LoadU(d8, s - 1));
        const auto c = hn::PromoteTo(d16, hn::LoadU(d8, s));
        const auto d = hn::PromoteTo(d16, hn::LoadU(d8, s + 1));
        const auto e = hn::PromoteTo(d16, hn::LoadU(d8, s + 2));
        // The largest sum is 16 * 255 = 4080, so no lane wraps and the cast to int16 keeps the
        // value. A flat row of 10 gives 10 + 4 * 20 + 60 + 10 = 160.
        const auto sum = hn::Add(hn::Add(hn::Add(a, e), hn::ShiftLeft<2>(hn::Add(b, d))), hn::Mul(c, k6));
        hn::StoreU(hn::BitCast(di, sum), di, dst + i);
    }
#endif
    for (; i < n; ++i)
        dst[i] = (int16_t)((int)src[i - 2] + 4 * ((int)src[i - 1] + (int)src[i + 1]) + 6 * (int)src[i] + (int)src[i + 2]);
}

// The int16 rows are read as uint16 so that lane additions wrap at 65536 in the same way as the
// scalar reference.
void CombineLanes(const int16_t* const* rows, uint8_t* out, int n) {
    const uint16_t* r0 = reinterpret_cast<const uint16_t*>(rows[0]);
    const uint16_t* r1 = reinterpret_cast<const uint16_t*>(rows[1]);
    const uint16_t* r2 = reinterpret_cast<const uint16_t*>(rows[2]);
    const uint16_t* r3 = reinterpret_cast<const uint16_t*>(rows[3]);
    const uint16_t* r4 = reinterpret_cast<const uint16_t*>(rows[4]);
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint16_t> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const hn::RebindToSigned<decltype(d16)> di;
    const int lanes = (int)hn::Lanes(d16);
    const auto k6 = hn::Set(d16, 6);
    const auto k128 = hn::Set(d16, 128);
    for (; i + lanes <= n; i += lanes) {
        const auto sum = hn::Add(hn::Add(hn::Add(hn::LoadU(d16, r0 + i), hn::LoadU(d16, r4 + i)),
                                         hn::ShiftLeft<2>(hn::Add(hn::LoadU(d16, r1 + i), hn::LoadU(d16, r3 + i)))),
                                 hn::Mul(hn::LoadU(d16, r2 + i), k6));
        // Adding 128 and shifting by 8 divides by 256 with rounding. Five rows of 160 give 2560,
        // and (2560 + 128) >> 8 = 10, which recovers the flat input of the row pass.
        const auto q = hn::ShiftRight<8>(hn::Add(sum, k128));  // at most 255
        // DemoteTo saturates from int16 to bytes; q never exceeds 255, so it passes through
        // unchanged.
        hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di, q)), d8, out + i);
    }
#endif
    for (; i < n; ++i) {
        // The final cast reduces the whole sum mod 65536, and the inner casts do not change that
        // residue, so the result matches the lanes.
        const uint16_t sum = (uint16_t)(r0[i] + r4[i] + ((uint16_t)(r1[i] + r3[i]) << 2) + r2[i] * 6u);
        out[i] = (uint8_t)((uint16_t)(sum + 128u) >> 8);
    }
}

}  // namespace HWY_NAMESPACE
}  // namespace xlqfilt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace xlqfilt {

// These forward to the per-target RowInterior and CombineLanes through XLQ_SIMD_DISPATCH.
void BinomialRowInterior(const uint8_t* src, int16_t* dst, int n) { XLQ_SIMD_DISPATCH(RowInterior)(src, dst, n); }
void BinomialCombineLanes(const int16_t* const* rows, uint8_t* out, int n) {
    XLQ_SIMD_DISPATCH(CombineLanes)(rows, out, n);
}

// Reads src[i - 2] .. src[i + 2] for every i, just as the vector form does, so two bytes on each
// side of the range must be readable.
void BinomialRowInteriorScalar(const uint8_t* src, int16_t* dst, int n) {
    for (int i = 0; i < n; ++i)
        dst[i] = (int16_t)((int)src[i - 2] + 4 * ((int)src[i - 1] + (int)src[i + 1]) + 6 * (int)src[i] + (int)src[i + 2]);
}

void BinomialCombineLanesScalar(const int16_t* const* rows, uint8_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t s = 0;
        static const uint32_t kw[5] = {1, 4, 6, 4, 1};
        // Weights 1 4 6 4 1 are summed in 32 bits. Masking to 16 bits before and after adding 128
        // reproduces the wraps of the 16-bit lanes.
        for (int k = 0; k < 5; ++k) s += kw[k] * (uint32_t)(uint16_t)rows[k][i];
        out[i] = (uint8_t)((((s & 0xFFFFu) + 128u) & 0xFFFFu) >> 8);
    }
}

}  // namespace xlqfilt
#endif
