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

// The sums of the S x S cells of padded rows Y, U, V at column x; false (nothing written) when a
// weight or coefficient lies outside the exact range. kWide: 16-bit samples, whose chroma square
// is taken in unsigned 32 bits, shifted right by shift and capped at 65535 (for 8-bit samples the
// square itself, below that cap).
template <bool kWide, class Cells, typename T>
bool CellSumsLanes(const Cells& c, int S, const T* const* Yr, const T* const* Ur, const T* const* Vr, int x,
                   bool floorMix, int shift, Yuv8Sums* out) {
#if HWY_TARGET != HWY_SCALAR
    const hn::CappedTag<int32_t, 8> d;
    const hn::RebindToUnsigned<decltype(d)> du;
    const hn::Rebind<T, decltype(d)> dT;
    const int lanes = (int)hn::Lanes(d);
    const auto zero = hn::Zero(d), one = hn::Set(d, 1);
    const auto wHigh = hn::Set(d, ~511), cHigh = hn::Set(d, ~((1 << 21) - 1));
    const auto s = hn::Set(d, c.s), s32 = hn::Set(d, 32 - c.s), cap = hn::Set(d, 256);
    const auto cU = hn::Set(d, c.cU), cV = hn::Set(d, c.cV);
    const auto rU = hn::Set(d, c.recipU), rV = hn::Set(d, c.recipV), u = hn::Set(d, c.u), eight = hn::Set(d, 8);
    const auto fifteen = hn::Set(d, 15);
    const auto qMax = hn::Set(du, 65535u);
    // |diff| <= 65535, so the square is exact in unsigned 32 bits.
    auto square = [&](decltype(zero) diff) {
        if (!kWide) return hn::Mul(diff, diff);
        const auto a = hn::BitCast(du, hn::Abs(diff));
        return hn::BitCast(d, hn::Min(hn::ShiftRightSame(hn::Mul(a, a), shift & 31), qMax));
    };
    auto bad = zero;
    auto Sh = zero, SY = zero, Sw = zero, SU = zero, SV = zero;
    for (int j = 0; j < S; ++j)
        for (int h0 = 0; h0 < S; h0 += lanes) {
            const auto m = hn::FirstN(d, (size_t)(S - h0));
            const int o = j * S + h0;
            const auto w = hn::IfThenElseZero(m, hn::LoadU(d, c.weights + o));
            bad = hn::Or(bad, hn::And(w, wHigh));
            if (c.luma) {
                const auto Y = hn::PromoteTo(d, hn::LoadU(dT, Yr[j] + x + h0));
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
                const auto U = hn::PromoteTo(d, hn::LoadU(dT, Ur[j] + x + h0));
                const auto V = hn::PromoteTo(d, hn::LoadU(dT, Vr[j] + x + h0));
                const auto E = hn::Sub(hn::Sub(eight, hn::ShiftRight<15>(hn::Mul(square(hn::Sub(U, cU)), rU))),
                                       hn::ShiftRight<15>(hn::Mul(square(hn::Sub(V, cV)), rV)));
                const auto F = hn::IfThenZeroElse(hn::Gt(zero, E), hn::Shl(one, hn::Max(E, zero)));
                auto mix = hn::Mul(hn::Sub(F, w), u);
                if (!floorMix) mix = hn::Add(mix, hn::And(hn::ShiftRight<31>(mix), fifteen));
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
    (void)c, (void)S, (void)Yr, (void)Ur, (void)Vr, (void)x, (void)floorMix, (void)shift, (void)out;
    return false;
#endif
}

bool Yuv8CellSumsLanes(const Yuv8Cells& c, Yuv8Sums* out) {
    const Yuv8Window& w = *c.win;
    return CellSumsLanes<false>(c, c.S, w.Y, w.U, w.V, w.x, c.floorMix, 0, out);
}

// The 16-bit chroma weight (F * u + w * (16 - u)) >> 4 is the rounded-down mix for u >= 0.
bool Yuv16CellSumsLanes(const Yuv16Cells& c, Yuv8Sums* out) {
    const Yuv16Window& w = *c.win;
    return CellSumsLanes<true>(c, 5, w.Y, w.U, w.V, w.x, true, c.shift, out);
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

// The sums over S x S cells with cell(j, k, yuv) giving the Y, U, V of window cell (j, k) and
// chromaWeight(dU, dV, w) the chroma weight of a cell with chroma differences dU, dV to the centre.
template <class Cells, typename CellFn, typename ChromaFn>
void SumCells(const Cells& c, int S, CellFn cell, ChromaFn chromaWeight, Yuv8Sums* o) {
    *o = Yuv8Sums{};
    for (int j = 0; j < S; ++j)
        for (int k = 0; k < S; ++k) {
            const int i = j * S + k;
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
                const int32_t wc = chromaWeight((int64_t)p[1] - c.cU, (int64_t)p[2] - c.cV, w);
                o->Sw += wc;
                o->SU += (int64_t)wc * p[1];
                o->SV += (int64_t)wc * p[2];
            }
        }
}

// F = 2^E for E = 8 - ((qU * recipU) >> 15) - ((qV * recipV) >> 15): 0 for E < 0, 2^30 past 30.
inline int32_t Similarity(int64_t qU, int64_t qV, int32_t recipU, int32_t recipV) {
    const int64_t E = 8 - ((qU * recipU) >> 15) - ((qV * recipV) >> 15);
    return E < 0 ? 0 : (E > 30 ? (int32_t)(1u << 30) : (int32_t)(1u << E));
}

// The sums of cells read from padded rows or from a window cache of S x S cells.
template <class Cells, typename ChromaFn>
void SumWindowOrCache(const Cells& c, int S, ChromaFn chromaWeight, Yuv8Sums* o) {
    if (c.win != nullptr) {
        const auto& win = *c.win;
        SumCells(
            c, S,
            [&](int j, int k, int32_t* p) {
                p[0] = win.Y[j][win.x + k];
                p[1] = win.U[j][win.x + k];
                p[2] = win.V[j][win.x + k];
            },
            chromaWeight, o);
        return;
    }
    SumCells(
        c, S,
        [&](int j, int k, int32_t* p) {
            const int32_t* q = c.cache + (int64_t)(j * S + k) * 6;
            p[0] = q[0];
            p[1] = q[1];
            p[2] = q[2];
        },
        chromaWeight, o);
}

}  // namespace

void Yuv8CellSumsScalar(const Yuv8Cells& c, Yuv8Sums* o) {
    SumWindowOrCache(
        c, c.S,
        [&](int64_t dU, int64_t dV, int32_t w) {
            // In 64 bits: F reaches 2^30 (negative reciprocals), and times u it leaves 32 bits.
            const int64_t F = Similarity(dU * dU, dV * dV, c.recipU, c.recipV);
            return (int32_t)(c.floorMix ? w + (((F - w) * c.u) >> 4) : w + (F - w) * c.u / 16);
        },
        o);
}

void Yuv8CellSums(const Yuv8Cells& c, Yuv8Sums* out) {
    if (LaneSettingsOk(c) && XLQ_SIMD_DISPATCH(Yuv8CellSumsLanes)(c, out)) return;
    Yuv8CellSumsScalar(c, out);
}

void Yuv16CellSumsScalar(const Yuv16Cells& c, Yuv8Sums* o) {
    auto square = [&](int64_t dd) {
        const int64_t q = (dd * dd) >> (c.shift & 31);
        return q > 65535 ? 65535 : q;
    };
    SumWindowOrCache(
        c, 5,
        [&](int64_t dU, int64_t dV, int32_t w) {
            const int32_t F = Similarity(square(dU), square(dV), c.recipU, c.recipV);
            return c.u > 0 ? (int32_t)(((int64_t)F * c.u + (int64_t)w * (16 - c.u)) >> 4) : w;
        },
        o);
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
