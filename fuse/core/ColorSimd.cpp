// Vector kernel of the YUV to RGB inverse without carry, on 16-bit lanes. It gives exactly the
// results of the 32-bit scalar formula min(max(x, 0) >> 11, 255) with
//   B = 2048 Y + 3629 u,  G = 2048 Y - 705 u - 1463 v,  R = 2048 Y + 2871 v:
// since 2048 Y is a multiple of 2048, x >> 11 = Y + floor(k / 2048) for the chroma term k, and
// each floor(c u / 2048) is split into a multiple of u plus a 16-bit high product:
//   floor(3629 u / 2048) = u + floor(1581 u / 2048),  floor(2871 v / 2048) = v + floor(823 v / 2048),
//   floor(c u / 2048) = MulHigh(u, 32 c) for |32 c| < 32768.
// The two terms of G are floored separately and their remainders (each in [0, 2048), exact in
// wrapping 16-bit arithmetic) add the missing carry. Saturating narrowing gives the clamp.
#include <cstddef>
#include <cstdint>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fuse/core/ColorSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace xlqfuse {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

static inline uint8_t InvScalar(int32_t x) {
    x = x < 0 ? 0 : x >> 11;
    return (uint8_t)(x > 255 ? 255 : x);
}

static void TailScalar(const uint8_t* pIn, uint8_t* pOut, int from, int n) {
    for (int i = from; i < n; ++i) {
        const int32_t y = 2048 * (int32_t)pIn[3 * i];
        const int32_t u = (int32_t)pIn[3 * i + 1] - 128;
        const int32_t v = (int32_t)pIn[3 * i + 2] - 128;
        const uint8_t b = InvScalar(y + 3629 * u);
        const uint8_t g = InvScalar(y - 705 * u - 1463 * v);
        const uint8_t r = InvScalar(y + 2871 * v);
        pOut[3 * i] = b;
        pOut[3 * i + 1] = g;
        pOut[3 * i + 2] = r;
    }
}

// pIn may equal pOut (in-place conversion); other overlaps are not allowed.
void YuvToRgbRow(const uint8_t* pIn, uint8_t* pOut, int n) {
#if HWY_TARGET == HWY_SCALAR
    TailScalar(pIn, pOut, 0, n);
#else
    const hn::ScalableTag<int16_t> d16;
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int lanes = (int)hn::Lanes(d16);
    const auto k128 = hn::Set(d16, 128);
    const auto kB = hn::Set(d16, 1581 * 16);     // on 2u
    const auto kR = hn::Set(d16, 823 * 16);      // on 2v
    const auto kGu = hn::Set(d16, -705 * 32);    // on u
    const auto kGv = hn::Set(d16, 585 * 32);     // on v: -1463 v = -2048 v + 585 v
    const auto kGuLo = hn::Set(d16, -705);
    const auto kGvLo = hn::Set(d16, 585);
    int i = 0;
    for (; i + lanes <= n; i += lanes) {
        hn::Vec<decltype(d8)> y8, u8, v8;
        hn::LoadInterleaved3(d8, pIn + 3 * (ptrdiff_t)i, y8, u8, v8);
        const auto y = hn::BitCast(d16, hn::PromoteTo(hn::RebindToUnsigned<decltype(d16)>(), y8));
        const auto u = hn::Sub(hn::BitCast(d16, hn::PromoteTo(hn::RebindToUnsigned<decltype(d16)>(), u8)), k128);
        const auto v = hn::Sub(hn::BitCast(d16, hn::PromoteTo(hn::RebindToUnsigned<decltype(d16)>(), v8)), k128);
        const auto b = hn::Add(hn::Add(y, u), hn::MulHigh(hn::Add(u, u), kB));
        const auto r = hn::Add(hn::Add(y, v), hn::MulHigh(hn::Add(v, v), kR));
        const auto qa = hn::MulHigh(u, kGu);                 // floor(-705 u / 2048)
        const auto qb = hn::MulHigh(v, kGv);                 // floor(585 v / 2048)
        const auto ra = hn::Sub(hn::Mul(u, kGuLo), hn::ShiftLeft<11>(qa));  // remainders, wrapping
        const auto rb = hn::Sub(hn::Mul(v, kGvLo), hn::ShiftLeft<11>(qb));
        const auto carry = hn::ShiftRight<11>(hn::Add(ra, rb));
        const auto g = hn::Add(hn::Add(hn::Sub(hn::Add(y, qa), v), qb), carry);
        hn::StoreInterleaved3(hn::DemoteTo(d8, b), hn::DemoteTo(d8, g), hn::DemoteTo(d8, r), d8,
                              pOut + 3 * (ptrdiff_t)i);
    }
    TailScalar(pIn, pOut, i, n);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace xlqfuse
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace xlqfuse {

void YUVToRGBRowHwy(const uint8_t* pIn, uint8_t* pOut, int n) { XLQ_SIMD_DISPATCH(YuvToRgbRow)(pIn, pOut, n); }
}  // namespace xlqfuse
#endif
