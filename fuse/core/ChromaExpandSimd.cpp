// Vector kernels of the 4:2:0 expansion: one row of Y and its chroma row into interleaved
// Y, U, V with each chroma sample serving two pixels. Built for every instruction set that
// Highway targets and chosen at run time; the scalar reference is ExpandRow420Scalar.
#include <cstddef>
#include <cstdint>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fuse/core/ChromaExpandSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace xlqfuse {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Scalar pairs from pair index k0 on (row tail, and the whole row on the one-lane target).
static void ExpandPairsScalar(const uint8_t* pY, const uint8_t* pU, const uint8_t* pV, int step, uint8_t* pOut,
                              int k0, int pairs) {
    for (int k = k0; k < pairs; ++k) {
        const uint8_t u = pU[(ptrdiff_t)k * step];
        const uint8_t v = pV[(ptrdiff_t)k * step];
        uint8_t* o = pOut + 6 * (ptrdiff_t)k;
        o[0] = pY[2 * k];
        o[1] = u;
        o[2] = v;
        o[3] = pY[2 * k + 1];
        o[4] = u;
        o[5] = v;
    }
}

// pUV: interleaved chroma row; bVFirst: the first byte of each pair is V.
void ExpandRowInterleaved(const uint8_t* HWY_RESTRICT pY, const uint8_t* HWY_RESTRICT pUV, int bVFirst,
                          uint8_t* HWY_RESTRICT pOut, int width) {
    const int pairs = width / 2;
    const uint8_t* pU = bVFirst ? pUV + 1 : pUV;
    const uint8_t* pV = bVFirst ? pUV : pUV + 1;
#if HWY_TARGET == HWY_SCALAR
    ExpandPairsScalar(pY, pU, pV, 2, pOut, 0, pairs);
#else
    const hn::ScalableTag<uint8_t> d;
    const hn::Half<decltype(d)> dh;
    const hn::RepartitionToWide<decltype(d)> d16;
    const int n = (int)hn::Lanes(d);  // pixels per step
    int x = 0;
    for (; x + n <= 2 * pairs; x += n) {
        hn::Vec<decltype(dh)> c0, c1;
        hn::LoadInterleaved2(dh, pUV + x, c0, c1);
        const auto w0 = hn::PromoteTo(d16, c0);
        const auto w1 = hn::PromoteTo(d16, c1);
        const auto dup0 = hn::BitCast(d, hn::Or(w0, hn::ShiftLeft<8>(w0)));
        const auto dup1 = hn::BitCast(d, hn::Or(w1, hn::ShiftLeft<8>(w1)));
        const auto y = hn::LoadU(d, pY + x);
        if (bVFirst)
            hn::StoreInterleaved3(y, dup1, dup0, d, pOut + 3 * (ptrdiff_t)x);
        else
            hn::StoreInterleaved3(y, dup0, dup1, d, pOut + 3 * (ptrdiff_t)x);
    }
    ExpandPairsScalar(pY, pU, pV, 2, pOut, x / 2, pairs);
#endif
}

void ExpandRowPlanar(const uint8_t* HWY_RESTRICT pY, const uint8_t* HWY_RESTRICT pU, const uint8_t* HWY_RESTRICT pV,
                     uint8_t* HWY_RESTRICT pOut, int width) {
    const int pairs = width / 2;
#if HWY_TARGET == HWY_SCALAR
    ExpandPairsScalar(pY, pU, pV, 1, pOut, 0, pairs);
#else
    const hn::ScalableTag<uint8_t> d;
    const hn::Half<decltype(d)> dh;
    const hn::RepartitionToWide<decltype(d)> d16;
    const int n = (int)hn::Lanes(d);
    int x = 0;
    for (; x + n <= 2 * pairs; x += n) {
        const auto wu = hn::PromoteTo(d16, hn::LoadU(dh, pU + x / 2));
        const auto wv = hn::PromoteTo(d16, hn::LoadU(dh, pV + x / 2));
        const auto du = hn::BitCast(d, hn::Or(wu, hn::ShiftLeft<8>(wu)));
        const auto dv = hn::BitCast(d, hn::Or(wv, hn::ShiftLeft<8>(wv)));
        hn::StoreInterleaved3(hn::LoadU(d, pY + x), du, dv, d, pOut + 3 * (ptrdiff_t)x);
    }
    ExpandPairsScalar(pY, pU, pV, 1, pOut, x / 2, pairs);
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace xlqfuse
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace xlqfuse {

void ExpandRow420Interleaved(const uint8_t* pY, const uint8_t* pUV, int bVFirst, uint8_t* pOut, int width) {
    XLQ_SIMD_DISPATCH(ExpandRowInterleaved)(pY, pUV, bVFirst, pOut, width);
}

void ExpandRow420Planar(const uint8_t* pY, const uint8_t* pU, const uint8_t* pV, uint8_t* pOut, int width) {
    XLQ_SIMD_DISPATCH(ExpandRowPlanar)(pY, pU, pV, pOut, width);
}
}  // namespace xlqfuse
#endif
