// Vector form of the 8-pixel blocks of the row-parallel bilinear warp, for one channel (luma)
// and two interleaved channels (chroma pairs). Every lane does exactly the arithmetic of the
// scalar block form in HomographMappingPerPixel.cpp: position X/W, Y/W by true division, clamp
// into the source, cell by truncation, weights rounded to sixteenths, four products summed in
// 32-bit lanes and shifted right by 8. The four samples of a lane come from two gathers of
// 32-bit words at byte offsets (row cy and row cy + 1); a block whose word would pass the end of
// the plane is left to the scalar form.
#include <math.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fuse/align/HomographMappingRowsSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "fuse/align/HomographMappingInternal.h"

HWY_BEFORE_NAMESPACE();
namespace homog {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Writes the nBlock leading pixels; X, Y, W advance as in the scalar form. False when this
// target has no vector form (the caller then runs the scalar blocks).
bool WarpRowBlocks(const RowBlockArgs* a, float* pX, float* pY, float* pW) {
#if HWY_TARGET == HWY_SCALAR
    (void)a;
    (void)pX;
    (void)pY;
    (void)pW;
    return false;
#else
    const hn::CappedTag<float, 8> df;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<uint8_t, decltype(di)> d8;
    const hn::Rebind<uint16_t, decltype(di)> d16;
    const int N = (int)hn::Lanes(df);
    const auto zero = hn::Zero(df);
    const auto vmx = hn::Set(df, (float)(a->sw - 1));
    const auto vmy = hn::Set(df, (float)(a->sh - 1));
    const auto half = hn::Set(df, 0.5f);
    const auto sixteenF = hn::Set(df, 16.0f);
    const auto cxMax = hn::Set(di, a->sw - 2);
    const auto cyMax = hn::Set(di, a->sh - 2);
    const auto sixteen = hn::Set(di, 16);
    const auto vpitch = hn::Set(di, a->pitch);
    const auto mask = hn::Set(di, 0xFF);
    const auto iota = hn::Iota(di, 0);
    const int32_t* base = reinterpret_cast<const int32_t*>(a->src);
    float X = *pX, Y = *pY, W = *pW;
    for (int x = 0; x < a->nBlock; x += 8) {
        for (int k0 = 0; k0 < 8; k0 += N) {
            const auto vX = hn::Add(hn::Set(df, X), hn::LoadU(df, a->kx + k0));
            const auto vY = hn::Add(hn::Set(df, Y), hn::LoadU(df, a->ky + k0));
            const auto vW = hn::Add(hn::Set(df, W), hn::LoadU(df, a->kw + k0));
            auto sx = hn::Div(vX, vW);
            auto sy = hn::Div(vY, vW);
            sx = hn::IfThenElseZero(hn::Eq(sx, sx), sx);  // NaN reads 0
            sy = hn::IfThenElseZero(hn::Eq(sy, sy), sy);
            sx = hn::Min(hn::Max(sx, zero), vmx);
            sy = hn::Min(hn::Max(sy, zero), vmy);
            const auto ix = hn::Min(hn::ConvertTo(di, sx), cxMax);
            const auto iy = hn::Min(hn::ConvertTo(di, sy), cyMax);
            const auto fx = hn::Sub(sx, hn::ConvertTo(df, ix));
            const auto fy = hn::Sub(sy, hn::ConvertTo(df, iy));
            const auto ax = hn::Min(hn::ConvertTo(di, hn::Add(half, hn::Mul(sixteenF, fx))), sixteen);
            const auto ay = hn::Min(hn::ConvertTo(di, hn::Add(half, hn::Mul(sixteenF, fy))), sixteen);
            const auto off0 = hn::Add(hn::Mul(iy, vpitch), a->ch == 1 ? ix : hn::Add(ix, ix));
            const auto off1 = hn::Add(off0, vpitch);
            // A 32-bit word from the last sample pair of the plane would pass its end (one channel:
            // 2 bytes beyond the bottom-right corner); such blocks run in the scalar form.
            const int64_t maxOff = (int64_t)hn::GetLane(hn::MaxOfLanes(di, off1));
            if (maxOff + 4 > a->limit) return false;
            const auto iax = hn::Sub(sixteen, ax), iay = hn::Sub(sixteen, ay);
            const auto w00 = hn::Mul(iax, iay), w10 = hn::Mul(ax, iay);
            const auto w01 = hn::Mul(iax, ay), w11 = hn::Mul(ax, ay);
            // Near-identity maps: when the lanes read consecutive cells of one source row, the
            // samples are contiguous spans of both rows and plain loads replace the gathers.
            const int32_t ix0 = hn::GetLane(ix), iy0 = hn::GetLane(iy);
            const bool span = hn::AllTrue(di, hn::And(hn::Eq(ix, hn::Add(hn::Set(di, ix0), iota)),
                                                      hn::Eq(iy, hn::Set(di, iy0))));
            if (span) {
                const uint8_t* r0 = a->src + (ptrdiff_t)iy0 * a->pitch + (ptrdiff_t)ix0 * a->ch;
                const uint8_t* r1 = r0 + a->pitch;
                if (a->ch == 1) {
                    const auto s00 = hn::PromoteTo(di, hn::LoadU(d8, r0));
                    const auto s10 = hn::PromoteTo(di, hn::LoadU(d8, r0 + 1));
                    const auto s01 = hn::PromoteTo(di, hn::LoadU(d8, r1));
                    const auto s11 = hn::PromoteTo(di, hn::LoadU(d8, r1 + 1));
                    const auto v = hn::ShiftRight<8>(hn::Add(hn::Add(hn::Mul(s00, w00), hn::Mul(s10, w10)),
                                                             hn::Add(hn::Mul(s01, w01), hn::Mul(s11, w11))));
                    hn::StoreU(hn::DemoteTo(d8, v), d8, a->drow + x + k0);
                } else {
                    const uint16_t* q0 = reinterpret_cast<const uint16_t*>(r0);
                    const uint16_t* q1 = reinterpret_cast<const uint16_t*>(r1);
                    const auto p00 = hn::PromoteTo(di, hn::LoadU(d16, q0)), p10 = hn::PromoteTo(di, hn::LoadU(d16, q0 + 1));
                    const auto p01 = hn::PromoteTo(di, hn::LoadU(d16, q1)), p11 = hn::PromoteTo(di, hn::LoadU(d16, q1 + 1));
                    auto chan = [&](int sh0) {
                        const auto s00 = hn::And(hn::ShiftRightSame(p00, sh0), mask);
                        const auto s10 = hn::And(hn::ShiftRightSame(p10, sh0), mask);
                        const auto s01 = hn::And(hn::ShiftRightSame(p01, sh0), mask);
                        const auto s11 = hn::And(hn::ShiftRightSame(p11, sh0), mask);
                        return hn::ShiftRight<8>(hn::Add(hn::Add(hn::Mul(s00, w00), hn::Mul(s10, w10)),
                                                         hn::Add(hn::Mul(s01, w01), hn::Mul(s11, w11))));
                    };
                    const auto v = hn::Or(chan(0), hn::ShiftLeft<8>(chan(8)));
                    hn::StoreU(hn::DemoteTo(d16, v), d16, reinterpret_cast<uint16_t*>(a->drow + 2 * (x + k0)));
                }
                continue;
            }
            const auto g0 = hn::GatherOffset(di, base, off0);
            const auto g1 = hn::GatherOffset(di, base, off1);
            if (a->ch == 1) {
                const auto s00 = hn::And(g0, mask), s10 = hn::And(hn::ShiftRight<8>(g0), mask);
                const auto s01 = hn::And(g1, mask), s11 = hn::And(hn::ShiftRight<8>(g1), mask);
                const auto v = hn::ShiftRight<8>(hn::Add(hn::Add(hn::Mul(s00, w00), hn::Mul(s10, w10)),
                                                         hn::Add(hn::Mul(s01, w01), hn::Mul(s11, w11))));
                hn::StoreU(hn::DemoteTo(d8, v), d8, a->drow + x + k0);
            } else {
                auto chan = [&](int sh0) {
                    const auto s00 = hn::And(hn::ShiftRightSame(g0, sh0), mask);
                    const auto s10 = hn::And(hn::ShiftRightSame(g0, sh0 + 16), mask);
                    const auto s01 = hn::And(hn::ShiftRightSame(g1, sh0), mask);
                    const auto s11 = hn::And(hn::ShiftRightSame(g1, sh0 + 16), mask);
                    return hn::ShiftRight<8>(hn::Add(hn::Add(hn::Mul(s00, w00), hn::Mul(s10, w10)),
                                                     hn::Add(hn::Mul(s01, w01), hn::Mul(s11, w11))));
                };
                const auto v = hn::Or(chan(0), hn::ShiftLeft<8>(chan(8)));
                hn::StoreU(hn::DemoteTo(d16, v), d16, reinterpret_cast<uint16_t*>(a->drow + 2 * (x + k0)));
            }
        }
        X = fmaf(8.0f, a->h[0], X);
        Y = fmaf(8.0f, a->h[3], Y);
        W = fmaf(8.0f, a->h[6], W);
    }
    *pX = X;
    *pY = Y;
    *pW = W;
    return true;
#endif
}

// Mesh warp blocks: luma blocks of 8 pixels (ch 1) or chroma blocks of 4 interleaved pairs
// (ch 2), each with its own rows, start column and fractions, interpolated with fused
// multiply-adds. Only where the target fuses natively (the results must equal fmaf); false
// otherwise.
bool MeshBlocks(const MeshBlockList* l) {
#if HWY_TARGET == HWY_SCALAR || !HWY_NATIVE_FMA
    (void)l;
    return false;
#else
    if (l->ch == 1) {
        const hn::CappedTag<float, 8> df;
        const hn::RebindToSigned<decltype(df)> di;
        const hn::Rebind<uint8_t, decltype(df)> d8;
        const int N = (int)hn::Lanes(df);
        for (int b = 0; b < l->n; ++b) {
            if (l->a[b] < 0) continue;
            const uint8_t* r0 = l->base + l->off0[b] + l->a[b];
            const uint8_t* r1 = l->base + l->off1[b] + l->a[b];
            const auto fx = hn::Set(df, l->fx[b]), fy = hn::Set(df, l->fy[b]);
            uint8_t* out = l->dst + 8 * (ptrdiff_t)b;
            for (int k = 0; k < 8; k += N) {
                const auto s00 = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, r0 + k)));
                const auto s10 = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, r0 + k + 1)));
                const auto s01 = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, r1 + k)));
                const auto s11 = hn::ConvertTo(df, hn::PromoteTo(di, hn::LoadU(d8, r1 + k + 1)));
                const auto top = hn::MulAdd(fx, hn::Sub(s10, s00), s00);
                const auto bot = hn::MulAdd(fx, hn::Sub(s11, s01), s01);
                const auto v = hn::ConvertTo(di, hn::MulAdd(fy, hn::Sub(bot, top), top));
                hn::StoreU(hn::DemoteTo(d8, v), d8, out + k);
            }
        }
        return true;
    }
    const hn::CappedTag<float, 4> df;
    if (hn::Lanes(df) != 4) return false;
    const hn::RebindToSigned<decltype(df)> di;
    const hn::Rebind<uint16_t, decltype(df)> d16;
    const auto mask = hn::Set(di, 0xFF);
    for (int b = 0; b < l->n; ++b) {
        if (l->a[b] < 0) continue;
        const uint16_t* r0 = reinterpret_cast<const uint16_t*>(l->base + l->off0[b] + 2 * (ptrdiff_t)l->a[b]);
        const uint16_t* r1 = reinterpret_cast<const uint16_t*>(l->base + l->off1[b] + 2 * (ptrdiff_t)l->a[b]);
        const auto fx = hn::Set(df, l->fx[b]), fy = hn::Set(df, l->fy[b]);
        const auto p00 = hn::PromoteTo(di, hn::LoadU(d16, r0)), p10 = hn::PromoteTo(di, hn::LoadU(d16, r0 + 1));
        const auto p01 = hn::PromoteTo(di, hn::LoadU(d16, r1)), p11 = hn::PromoteTo(di, hn::LoadU(d16, r1 + 1));
        auto chan = [&](int shift) {
            const auto s00 = hn::ConvertTo(df, hn::And(hn::ShiftRightSame(p00, shift), mask));
            const auto s10 = hn::ConvertTo(df, hn::And(hn::ShiftRightSame(p10, shift), mask));
            const auto s01 = hn::ConvertTo(df, hn::And(hn::ShiftRightSame(p01, shift), mask));
            const auto s11 = hn::ConvertTo(df, hn::And(hn::ShiftRightSame(p11, shift), mask));
            const auto top = hn::MulAdd(fx, hn::Sub(s10, s00), s00);
            const auto bot = hn::MulAdd(fx, hn::Sub(s11, s01), s01);
            return hn::ConvertTo(di, hn::MulAdd(fy, hn::Sub(bot, top), top));
        };
        const auto v = hn::Or(chan(0), hn::ShiftLeft<8>(chan(8)));
        hn::StoreU(hn::DemoteTo(d16, v), d16, reinterpret_cast<uint16_t*>(l->dst + 8 * (ptrdiff_t)b));
    }
    return true;
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace homog
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace homog {

bool WarpRowBlocksSimd(const RowBlockArgs* a, float* pX, float* pY, float* pW) {
    return XLQ_SIMD_DISPATCH(WarpRowBlocks)(a, pX, pY, pW);
}

bool MeshBlocksSimd(const MeshBlockList* l) { return XLQ_SIMD_DISPATCH(MeshBlocks)(l); }

}  // namespace homog
#endif
