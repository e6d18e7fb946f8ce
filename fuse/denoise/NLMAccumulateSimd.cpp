// Vector twin of the 8-bit Y, U, V window sums: each window row is one run of S cells, read from
// the padded sample rows a vector at a time (lanes past the row masked off) and summed in 32-bit
// lanes. That is exact for 8-bit samples with weights 0..511, shaping coefficients 0..2^21 - 1,
// strength 0..63, reciprocals 0..32768 and mix 0..16 (every value the kernels produce); the twin
// checks the settings and the weights and hands anything else to the scalar form. Also the
// power-of-two weights of a window from its patch distances.
#include <cstdint>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fuse/denoise/NLMAccumulateSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "fuse/denoise/NLMAccumulateSimd.h"

HWY_BEFORE_NAMESPACE();
namespace nlmfast {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// The sums of all cells; false (nothing written) when a weight or coefficient lies outside the
// exact range.
bool Yuv8CellSumsLanes(const Yuv8Cells& c, Yuv8Sums* out) {
#if HWY_TARGET != HWY_SCALAR
    const hn::CappedTag<int32_t, 8> d;
    const hn::Rebind<uint8_t, decltype(d)> d8;
    const int lanes = (int)hn::Lanes(d);
    const int S = c.S, x = c.win->x;
    const auto zero = hn::Zero(d), one = hn::Set(d, 1);
    const auto wHigh = hn::Set(d, ~511), cHigh = hn::Set(d, ~((1 << 21) - 1));
    const auto s = hn::Set(d, c.s), s32 = hn::Set(d, 32 - c.s), cap = hn::Set(d, 256);
    const auto cU = hn::Set(d, c.cU), cV = hn::Set(d, c.cV);
    const auto rU = hn::Set(d, c.recipU), rV = hn::Set(d, c.recipV), u = hn::Set(d, c.u), eight = hn::Set(d, 8);
    const auto fifteen = hn::Set(d, 15);
    auto bad = zero;
    auto Sh = zero, SY = zero, Sw = zero, SU = zero, SV = zero;
    for (int j = 0; j < S; ++j)
        for (int h0 = 0; h0 < S; h0 += lanes) {
            const auto m = hn::FirstN(d, (size_t)(S - h0));
            const int o = j * S + h0;
            const auto w = hn::IfThenElseZero(m, hn::LoadU(d, c.weights + o));
            bad = hn::Or(bad, hn::And(w, wHigh));
            if (c.luma) {
                const auto Y = hn::PromoteTo(d, hn::LoadU(d8, c.win->Y[j] + x + h0));
                auto hw = w;
                if (c.coef != nullptr) {
                    const auto cf = hn::IfThenElseZero(m, hn::LoadU(d, c.coef + o));
                    bad = hn::Or(bad, hn::And(cf, cHigh));
                    const auto t = hn::Min(hn::ShiftRight<4>(hn::Mul(w, cf)), cap);
                    hw = hn::ShiftRight<5>(hn::Add(hn::Mul(w, s32), hn::Mul(t, s)));
                }
                Sh = hn::Add(Sh, hw);
                SY = hn::Add(SY, hn::Mul(hw, Y));
            }
            if (c.chroma) {
                const auto U = hn::PromoteTo(d, hn::LoadU(d8, c.win->U[j] + x + h0));
                const auto V = hn::PromoteTo(d, hn::LoadU(d8, c.win->V[j] + x + h0));
                const auto dU = hn::Sub(U, cU), dV = hn::Sub(V, cV);
                const auto E = hn::Sub(hn::Sub(eight, hn::ShiftRight<15>(hn::Mul(hn::Mul(dU, dU), rU))),
                                       hn::ShiftRight<15>(hn::Mul(hn::Mul(dV, dV), rV)));
                const auto F = hn::IfThenZeroElse(hn::Gt(zero, E), hn::Shl(one, hn::Max(E, zero)));
                auto mix = hn::Mul(hn::Sub(F, w), u);
                if (!c.floorMix) mix = hn::Add(mix, hn::And(hn::ShiftRight<31>(mix), fifteen));
                const auto wc = hn::IfThenElseZero(m, hn::Add(w, hn::ShiftRight<4>(mix)));
                Sw = hn::Add(Sw, wc);
                SU = hn::Add(SU, hn::Mul(wc, U));
                SV = hn::Add(SV, hn::Mul(wc, V));
            }
        }
    if (!hn::AllTrue(d, hn::Eq(bad, zero))) return false;
    out->Sh = hn::GetLane(hn::SumOfLanes(d, Sh));
    out->SY = hn::GetLane(hn::SumOfLanes(d, SY));
    out->Sw = hn::GetLane(hn::SumOfLanes(d, Sw));
    out->SU = hn::GetLane(hn::SumOfLanes(d, SU));
    out->SV = hn::GetLane(hn::SumOfLanes(d, SV));
    return true;
#else
    (void)c, (void)out;
    return false;
#endif
}

// 16-bit 5x5 sums; false when a weight or coefficient lies outside the exact range.
bool Yuv16CellSumsLanes(const Yuv16Cells& c, Yuv8Sums* out) {
#if HWY_TARGET != HWY_SCALAR
    const hn::CappedTag<int32_t, 8> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::Rebind<int16_t, decltype(d)> d16;
    const int lanes = (int)hn::Lanes(d);
    const int x = c.win->x;
    const auto zero = hn::Zero(d), one = hn::Set(d, 1);
    const auto wHigh = hn::Set(d, ~511), cHigh = hn::Set(d, ~((1 << 21) - 1));
    const auto s = hn::Set(d, c.s), s32 = hn::Set(d, 32 - c.s), cap = hn::Set(d, 256);
    const auto cU = hn::Set(d, c.cU), cV = hn::Set(d, c.cV);
    const auto rU = hn::Set(d, c.recipU), rV = hn::Set(d, c.recipV), u = hn::Set(d, c.u), eight = hn::Set(d, 8);
    const auto qMax = hn::Set(du, 65535u);
    const int shift = c.shift & 31;
    // min((d * d) >> shift, 65535): |d| <= 65535, so the square is exact in unsigned 32 bits.
    auto square = [&](decltype(zero) diff) {
        const auto a = hn::BitCast(du, hn::Abs(diff));
        return hn::BitCast(d, hn::Min(hn::ShiftRightSame(hn::Mul(a, a), shift), qMax));
    };
    auto bad = zero;
    auto Sh = zero, SY = zero, Sw = zero, SU = zero, SV = zero;
    for (int j = 0; j < 5; ++j)
        for (int h0 = 0; h0 < 5; h0 += lanes) {
            const auto m = hn::FirstN(d, (size_t)(5 - h0));
            const int o = j * 5 + h0;
            const auto w = hn::IfThenElseZero(m, hn::LoadU(d, c.weights + o));
            bad = hn::Or(bad, hn::And(w, wHigh));
            if (c.luma) {
                const auto Y = hn::PromoteTo(d, hn::LoadU(d16, c.win->Y[j] + x + h0));
                auto hw = w;
                if (c.coef != nullptr) {
                    const auto cf = hn::IfThenElseZero(m, hn::LoadU(d, c.coef + o));
                    bad = hn::Or(bad, hn::And(cf, cHigh));
                    const auto t = hn::Min(hn::ShiftRight<4>(hn::Mul(w, cf)), cap);
                    hw = hn::ShiftRight<5>(hn::Add(hn::Mul(w, s32), hn::Mul(t, s)));
                }
                Sh = hn::Add(Sh, hw);
                SY = hn::Add(SY, hn::Mul(hw, Y));
            }
            if (c.chroma) {
                const auto U = hn::PromoteTo(d, hn::LoadU(d16, c.win->U[j] + x + h0));
                const auto V = hn::PromoteTo(d, hn::LoadU(d16, c.win->V[j] + x + h0));
                const auto E = hn::Sub(hn::Sub(eight, hn::ShiftRight<15>(hn::Mul(square(hn::Sub(U, cU)), rU))),
                                       hn::ShiftRight<15>(hn::Mul(square(hn::Sub(V, cV)), rV)));
                const auto F = hn::IfThenZeroElse(hn::Gt(zero, E), hn::Shl(one, hn::Max(E, zero)));
                const auto mix = hn::ShiftRight<4>(hn::Mul(hn::Sub(F, w), u));
                const auto wc = hn::IfThenElseZero(m, hn::Add(w, mix));
                Sw = hn::Add(Sw, wc);
                SU = hn::Add(SU, hn::Mul(wc, U));
                SV = hn::Add(SV, hn::Mul(wc, V));
            }
        }
    if (!hn::AllTrue(d, hn::Eq(bad, zero))) return false;
    out->Sh = hn::GetLane(hn::SumOfLanes(d, Sh));
    out->SY = hn::GetLane(hn::SumOfLanes(d, SY));
    out->Sw = hn::GetLane(hn::SumOfLanes(d, Sw));
    out->SU = hn::GetLane(hn::SumOfLanes(d, SU));
    out->SV = hn::GetLane(hn::SumOfLanes(d, SV));
    return true;
#else
    (void)c, (void)out;
    return false;
#endif
}

// Power weights of n cells a vector at a time; the last cells short of a vector are left.
int PowerWeightsLanes(const uint16_t* dist, uint32_t q, int32_t* w, int n) {
    const hn::CappedTag<uint32_t, 8> d;
    const hn::Rebind<uint16_t, decltype(d)> d16;
    const hn::RebindToSigned<decltype(d)> di;
    const int lanes = (int)hn::Lanes(d);
    const auto qv = hn::Set(d, q), top = hn::Set(d, 256u), nine = hn::Set(d, 9u);
    int i = 0;
    for (; i + lanes <= n; i += lanes) {
        const auto k = hn::ShiftRight<15>(hn::Mul(hn::PromoteTo(d, hn::LoadU(d16, dist + i)), qv));
        hn::StoreU(hn::BitCast(di, hn::Shr(top, hn::Min(k, nine))), di, w + i);
    }
    return i;
}

}  // namespace HWY_NAMESPACE
}  // namespace nlmfast
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace nlmfast {

namespace {

// Settings under which the 32-bit lanes are exact (weights and coefficients are checked by the
// vector form; the samples are 8-bit by construction).
bool LaneSettingsOk(const Yuv8Cells& c) {
    if (c.win == nullptr || c.S < 1 || c.S > 7) return false;
    if (c.s < 0 || c.s > 63 || c.u < 0 || c.u > 16) return false;
    if (c.recipU < 0 || c.recipU > 32768 || c.recipV < 0 || c.recipV > 32768) return false;
    return c.cU >= 0 && c.cU <= 255 && c.cV >= 0 && c.cV <= 255;
}

}  // namespace

namespace {

// The sums with cell(j, k, yuv) giving the Y, U, V of window cell (j, k).
template <typename CellFn>
void SumCells(const Yuv8Cells& c, CellFn cell, Yuv8Sums* o) {
    *o = Yuv8Sums{};
    for (int j = 0; j < c.S; ++j)
        for (int k = 0; k < c.S; ++k) {
            const int i = j * c.S + k;
            int32_t p[3];
            cell(j, k, p);
            const int32_t w = c.weights[i];
            if (c.luma) {
                int32_t h = w;
                if (c.coef != nullptr) {
                    int32_t t = (int32_t)((int64_t)w * c.coef[i] / 16);
                    if (t > 256) t = 256;
                    h = (int32_t)(((int64_t)w * (32 - c.s) + (int64_t)t * c.s) >> 5);
                }
                o->Sh += h;
                o->SY += (int64_t)h * p[0];
            }
            if (c.chroma) {
                const int64_t dU = p[1] - c.cU, dV = p[2] - c.cV;
                const int64_t E = 8 - ((dU * dU * c.recipU) >> 15) - ((dV * dV * c.recipV) >> 15);
                const int32_t F = E < 0 ? 0 : (E > 30 ? (int32_t)(1u << 30) : (int32_t)(1u << E));
                const int32_t wc = c.floorMix ? w + (((F - w) * c.u) >> 4) : w + (F - w) * c.u / 16;
                o->Sw += wc;
                o->SU += (int64_t)wc * p[1];
                o->SV += (int64_t)wc * p[2];
            }
        }
}

}  // namespace

void Yuv8CellSumsScalar(const Yuv8Cells& c, Yuv8Sums* o) {
    if (c.win != nullptr) {
        const Yuv8Window& win = *c.win;
        SumCells(
            c,
            [&](int j, int k, int32_t* p) {
                p[0] = win.Y[j][win.x + k];
                p[1] = win.U[j][win.x + k];
                p[2] = win.V[j][win.x + k];
            },
            o);
        return;
    }
    SumCells(
        c,
        [&](int j, int k, int32_t* p) {
            const int32_t* q = c.cache + (int64_t)(j * c.S + k) * 6;
            p[0] = q[0];
            p[1] = q[1];
            p[2] = q[2];
        },
        o);
}

void Yuv8CellSums(const Yuv8Cells& c, Yuv8Sums* out) {
    if (LaneSettingsOk(c) && XLQ_SIMD_DISPATCH(Yuv8CellSumsLanes)(c, out)) return;
    Yuv8CellSumsScalar(c, out);
}


void Yuv16CellSumsScalar(const Yuv16Cells& c, Yuv8Sums* o) {
    *o = Yuv8Sums{};
    for (int j = 0; j < 5; ++j)
        for (int k = 0; k < 5; ++k) {
            const int i = j * 5 + k;
            int32_t p[3];
            if (c.win != nullptr) {
                p[0] = c.win->Y[j][c.win->x + k];
                p[1] = c.win->U[j][c.win->x + k];
                p[2] = c.win->V[j][c.win->x + k];
            } else {
                for (int t = 0; t < 3; ++t) p[t] = c.cache[i * 6 + t];
            }
            const int32_t w = c.weights[i];
            if (c.luma) {
                int32_t h = w;
                if (c.coef != nullptr) {
                    int32_t t = (int32_t)((int64_t)w * c.coef[i] / 16);
                    if (t > 256) t = 256;
                    h = (int32_t)(((int64_t)w * (32 - c.s) + (int64_t)t * c.s) >> 5);
                }
                o->Sh += h;
                o->SY += (int64_t)h * p[0];
            }
            if (c.chroma) {
                int64_t q[2];
                for (int t = 0; t < 2; ++t) {
                    const int64_t dd = p[1 + t] - (t == 0 ? c.cU : c.cV);
                    q[t] = (dd * dd) >> (c.shift & 31);
                    if (q[t] > 65535) q[t] = 65535;
                }
                const int64_t E = 8 - ((q[0] * c.recipU) >> 15) - ((q[1] * c.recipV) >> 15);
                const int32_t F = E < 0 ? 0 : (E > 30 ? (int32_t)(1u << 30) : (int32_t)(1u << E));
                const int32_t wc = c.u > 0 ? (int32_t)(((int64_t)F * c.u + (int64_t)w * (16 - c.u)) >> 4) : w;
                o->Sw += wc;
                o->SU += (int64_t)wc * p[1];
                o->SV += (int64_t)wc * p[2];
            }
        }
}

void Yuv16CellSums(const Yuv16Cells& c, Yuv8Sums* out) {
    const bool ok = c.win != nullptr && c.s >= 0 && c.s <= 63 && c.u >= 0 && c.u <= 16 && c.recipU >= 0 &&
                    c.recipU <= 32768 && c.recipV >= 0 && c.recipV <= 32768 && c.cU >= -32768 && c.cU <= 32767 &&
                    c.cV >= -32768 && c.cV <= 32767;
    if (ok && XLQ_SIMD_DISPATCH(Yuv16CellSumsLanes)(c, out)) return;
    Yuv16CellSumsScalar(c, out);
}


void PowerWeightsScalar(const uint16_t* dist, uint32_t q, int32_t* w, int n) {
    for (int i = 0; i < n; ++i) {
        const uint32_t k = ((uint32_t)dist[i] * q) >> 15;
        w[i] = k <= 8 ? (int32_t)(256u >> k) : 0;
    }
}

void PowerWeights(const uint16_t* dist, uint32_t q, int32_t* w, int n) {
    const int done = n > 0 ? XLQ_SIMD_DISPATCH(PowerWeightsLanes)(dist, q, w, n) : 0;
    PowerWeightsScalar(dist + done, q, w + done, n - done);
}

}  // namespace nlmfast
#endif
