// Vector twins of the row-wide NLM steps (squared differences, box sums with the division by 9,
// weights, shaped weights and weighted sums), compiled for each instruction set the dispatch knows
// and chosen at run time. The scalar forms at the end of the file are the references the twins
// are tested against; every twin handles the tail of a row with its scalar form.
#include <cstdint>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fuse/denoise/NLMFastSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "fuse/denoise/NLMFast.h"

HWY_BEFORE_NAMESPACE();
namespace nlmfast {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR
using D32 = hn::ScalableTag<int32_t>;
using DU32 = hn::ScalableTag<uint32_t>;
using D16 = hn::Rebind<int16_t, D32>;
using DU16 = hn::Rebind<uint16_t, D32>;
using DF = hn::Rebind<float, D32>;

// floor(s / D) for 0 <= s < 2^20 and D = 3 or 9: the float product with 1/D is below the quotient
// by less than 1/D, so its truncation is the quotient or one less; the remainder settles which.
template <int D>
HWY_INLINE hn::Vec<D32> DivSmall(hn::Vec<D32> s) {
    const D32 d;
    const DF df;
    const auto q0 = hn::ConvertTo(d, hn::Mul(hn::ConvertTo(df, s), hn::Set(df, 1.0f / D)));
    const auto r = hn::Sub(s, hn::Mul(q0, hn::Set(d, D)));
    return hn::Sub(q0, hn::VecFromMask(d, hn::Gt(r, hn::Set(d, D - 1))));
}

// Squares of 16-bit differences as unsigned 32-bit values (exact: |d| <= 65535).
HWY_INLINE hn::Vec<DU32> SquareDiff(const int16_t* c, const int16_t* b) {
    const D32 d;
    const D16 d16;
    const auto diff = hn::Sub(hn::PromoteTo(d, hn::LoadU(d16, b)), hn::PromoteTo(d, hn::LoadU(d16, c)));
    return hn::BitCast(DU32(), hn::Mul(diff, diff));
}
#endif

int SquaredDiffPlaneLanes(const int16_t* c, const int16_t* b, uint16_t* out, int n, int shift) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const DU32 du;
    const DU16 du16;
    const int lanes = (int)hn::Lanes(du);
    const int sh = shift & 31;
    const auto cap = hn::Set(du, 65535u);
    for (; i + lanes <= n; i += lanes) {
        const auto q = hn::Min(hn::ShiftRightSame(SquareDiff(c + i, b + i), sh), cap);
        hn::StoreU(hn::DemoteTo(du16, hn::BitCast(D32(), q)), du16, out + i);
    }
#else
    (void)c, (void)b, (void)out, (void)n, (void)shift;
#endif
    return i;
}

int SquaredDiffPlanes3Lanes(const int16_t* const* c, const int16_t* const* b, uint16_t* out, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const DU32 du;
    const DU16 du16;
    const int lanes = (int)hn::Lanes(du);
    // Each term is capped at 3 * 65535: a larger term already gives 65535.
    const auto capTerm = hn::Set(du, 196605u);
    const auto cap = hn::Set(D32(), 65535);
    for (; i + lanes <= n; i += lanes) {
        auto s = hn::Min(hn::ShiftRight<1>(SquareDiff(c[0] + i, b[0] + i)), capTerm);
        s = hn::Add(s, hn::Min(hn::ShiftRight<1>(SquareDiff(c[1] + i, b[1] + i)), capTerm));
        s = hn::Add(s, hn::Min(hn::ShiftRight<1>(SquareDiff(c[2] + i, b[2] + i)), capTerm));
        const auto q = DivSmall<3>(hn::BitCast(D32(), s));  // s < 2^20
        hn::StoreU(hn::DemoteTo(du16, hn::Min(q, cap)), du16, out + i);
    }
#else
    (void)c, (void)b, (void)out, (void)n;
#endif
    return i;
}

int BoxMean3x3Lanes(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* out, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const DU32 du;
    const DU16 du16;
    const int lanes = (int)hn::Lanes(du);
    const auto cap = hn::Set(D32(), 65535);
    auto column = [&](int j) {
        return hn::Add(hn::Add(hn::PromoteTo(du, hn::LoadU(du16, a + j)), hn::PromoteTo(du, hn::LoadU(du16, b + j))),
                       hn::PromoteTo(du, hn::LoadU(du16, c + j)));
    };
    for (; i + lanes <= n; i += lanes) {
        const auto s = hn::Add(hn::Add(column(i), column(i + 1)), column(i + 2));
        const auto q = DivSmall<9>(hn::BitCast(D32(), s));  // nine 16-bit values: s < 2^20
        hn::StoreU(hn::DemoteTo(du16, hn::Min(q, cap)), du16, out + i);
    }
#else
    (void)a, (void)b, (void)c, (void)out, (void)n;
#endif
    return i;
}

int MaxWithScaledLanes(uint16_t* d, const uint16_t* h, int n, int f) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const DU32 du;
    const DU16 du16;
    const int lanes = (int)hn::Lanes(du);
    const auto fv = hn::Set(du, (uint32_t)f);
    const auto eight = hn::Set(du, 8u);
    const auto cap = hn::Set(du, 65535u);
    for (; i + lanes <= n; i += lanes) {
        // f * h + 8 < 2^32 for f, h <= 65535.
        const auto v = hn::Min(hn::ShiftRight<4>(hn::Add(hn::Mul(fv, hn::PromoteTo(du, hn::LoadU(du16, h + i))), eight)),
                               cap);
        const auto r = hn::Max(v, hn::PromoteTo(du, hn::LoadU(du16, d + i)));
        hn::StoreU(hn::DemoteTo(du16, hn::BitCast(D32(), r)), du16, d + i);
    }
#else
    (void)d, (void)h, (void)n, (void)f;
#endif
    return i;
}

int WeightRowLanes(const uint16_t* dist, const uint32_t* q, const int32_t* dir, const int32_t* s,
                   const int32_t* coef4, int32_t* w, int32_t* hw, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const D32 d;
    const DU32 du;
    const DU16 du16;
    const int lanes = (int)hn::Lanes(d);
    const auto c0 = hn::Set(d, coef4[0]), c1 = hn::Set(d, coef4[1]), c2 = hn::Set(d, coef4[2]),
               c3 = hn::Set(d, coef4[3]);
    const auto one = hn::Set(d, 1), two = hn::Set(d, 2);
    const auto nine = hn::Set(du, 9u);
    const auto base = hn::Set(d, 256), cap = hn::Set(d, 256), k32 = hn::Set(d, 32);
    for (; i + lanes <= n; i += lanes) {
        // dist * q < 2^31 (q <= 32768); 256 >> k is 0 for k = 9 and beyond.
        const auto k = hn::Min(hn::ShiftRight<15>(hn::Mul(hn::PromoteTo(du, hn::LoadU(du16, dist + i)),
                                                          hn::LoadU(du, q + i))),
                               nine);
        const auto wv = base >> hn::BitCast(d, k);
        const auto dv = hn::LoadU(d, dir + i);
        const auto coef =
            hn::IfThenElse(hn::Eq(dv, hn::Zero(d)), c0,
                           hn::IfThenElse(hn::Eq(dv, one), c1, hn::IfThenElse(hn::Eq(dv, two), c2, c3)));
        const auto t = hn::Min(hn::ShiftRight<4>(hn::Mul(wv, coef)), cap);
        const auto sv = hn::LoadU(d, s + i);
        const auto h = hn::ShiftRight<5>(hn::Add(hn::Mul(wv, hn::Sub(k32, sv)), hn::Mul(t, sv)));
        hn::StoreU(wv, d, w + i);
        hn::StoreU(h, d, hw + i);
    }
#else
    (void)dist, (void)q, (void)dir, (void)s, (void)coef4, (void)w, (void)hw, (void)n;
#endif
    return i;
}

int AccumulateRowLanes(const int32_t* hw, const int16_t* const* p, int np, int32_t* sum, int32_t* const* acc,
                       int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const D32 d;
    const D16 d16;
    const int lanes = (int)hn::Lanes(d);
    for (; i + lanes <= n; i += lanes) {
        const auto h = hn::LoadU(d, hw + i);
        hn::StoreU(hn::Add(hn::LoadU(d, sum + i), h), d, sum + i);
        for (int t = 0; t < np; ++t) {
            const auto v = hn::PromoteTo(d, hn::LoadU(d16, p[t] + i));
            hn::StoreU(hn::Add(hn::LoadU(d, acc[t] + i), hn::Mul(h, v)), d, acc[t] + i);
        }
    }
#else
    (void)hw, (void)p, (void)np, (void)sum, (void)acc, (void)n;
#endif
    return i;
}

int ChromaRowLanes(const int32_t* w, const int16_t* pU, const int16_t* pV, const int16_t* cU, const int16_t* cV,
                   int shift, int32_t rU, int32_t rV, int32_t u, int32_t* Sw, int32_t* SU, int32_t* SV, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const D32 d;
    const DU32 du;
    const D16 d16;
    const int lanes = (int)hn::Lanes(d);
    const int sh = shift & 31;
    const auto cap = hn::Set(du, 65535u);
    const auto ru = hn::Set(du, (uint32_t)rU), rv = hn::Set(du, (uint32_t)rV);
    const auto eight = hn::Set(d, 8), zero = hn::Zero(d), one = hn::Set(d, 1);
    const auto uv = hn::Set(d, u), mix = hn::Set(d, 16 - u);
    for (; i + lanes <= n; i += lanes) {
        const auto qU = hn::Min(hn::ShiftRightSame(SquareDiff(cU + i, pU + i), sh), cap);
        const auto qV = hn::Min(hn::ShiftRightSame(SquareDiff(cV + i, pV + i), sh), cap);
        // q * r <= 65535 * 32768 < 2^31.
        const auto e = hn::Sub(hn::Sub(eight, hn::BitCast(d, hn::ShiftRight<15>(hn::Mul(qU, ru)))),
                               hn::BitCast(d, hn::ShiftRight<15>(hn::Mul(qV, rv))));
        const auto F = hn::IfThenZeroElse(hn::Lt(e, zero), one << hn::Max(e, zero));
        const auto wv = hn::LoadU(d, w + i);
        const auto wc = u > 0 ? hn::ShiftRight<4>(hn::Add(hn::Mul(F, uv), hn::Mul(wv, mix))) : wv;
        hn::StoreU(hn::Add(hn::LoadU(d, Sw + i), wc), d, Sw + i);
        hn::StoreU(hn::Add(hn::LoadU(d, SU + i), hn::Mul(wc, hn::PromoteTo(d, hn::LoadU(d16, pU + i)))), d, SU + i);
        hn::StoreU(hn::Add(hn::LoadU(d, SV + i), hn::Mul(wc, hn::PromoteTo(d, hn::LoadU(d16, pV + i)))), d, SV + i);
    }
#else
    (void)w, (void)pU, (void)pV, (void)cU, (void)cV, (void)shift, (void)rU, (void)rV, (void)u, (void)Sw, (void)SU,
        (void)SV, (void)n;
#endif
    return i;
}

}  // namespace HWY_NAMESPACE
}  // namespace nlmfast
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace nlmfast {

// ---- Scalar forms (references, and the tails of the twins) --------------------------------------

namespace {

inline uint32_t Square(int32_t c, int32_t b) {
    const int64_t d = (int64_t)b - c;
    return (uint32_t)(d * d);
}

}  // namespace

void SquaredDiffPlaneScalar(const int16_t* c, const int16_t* b, uint16_t* out, int n, int shift) {
    for (int i = 0; i < n; ++i) {
        const uint32_t q = Square(c[i], b[i]) >> (shift & 31);
        out[i] = (uint16_t)(q > 65535 ? 65535 : q);
    }
}

void SquaredDiffPlanes3Scalar(const int16_t* const* c, const int16_t* const* b, uint16_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        int64_t s = 0;
        for (int t = 0; t < 3; ++t) s += (int64_t)(Square(c[t][i], b[t][i]) >> 1);
        out[i] = (uint16_t)(s / 3 > 65535 ? 65535 : s / 3);
    }
}

void BoxMean3x3Scalar(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t s = 0;
        for (int j = 0; j < 3; ++j) s += (uint32_t)a[i + j] + b[i + j] + c[i + j];
        out[i] = (uint16_t)(s / 9);
    }
}

void MaxWithScaledScalar(uint16_t* d, const uint16_t* h, int n, int f) {
    for (int i = 0; i < n; ++i) {
        const int64_t v = ((int64_t)f * h[i] + 8) >> 4;
        if (v > 65535)
            d[i] = 65535;
        else if (v > d[i])
            d[i] = (uint16_t)v;
    }
}

void WeightRowScalar(const uint16_t* dist, const uint32_t* q, const int32_t* dir, const int32_t* s,
                     const int32_t* coef4, int32_t* w, int32_t* hw, int n) {
    for (int i = 0; i < n; ++i) {
        const uint32_t k = ((uint32_t)dist[i] * q[i]) >> 15;
        const int32_t wv = k <= 8 ? (int32_t)(256u >> k) : 0;
        int32_t t = (int32_t)((int64_t)wv * coef4[dir[i]] / 16);
        if (t > 256) t = 256;
        w[i] = wv;
        hw[i] = (int32_t)(((int64_t)wv * (32 - s[i]) + (int64_t)t * s[i]) >> 5);
    }
}

void AccumulateRowScalar(const int32_t* hw, const int16_t* const* p, int np, int32_t* sum, int32_t* const* acc,
                         int n) {
    for (int i = 0; i < n; ++i) {
        sum[i] += hw[i];
        for (int t = 0; t < np; ++t) acc[t][i] += hw[i] * p[t][i];
    }
}

void ChromaRowScalar(const int32_t* w, const int16_t* pU, const int16_t* pV, const int16_t* cU, const int16_t* cV,
                     int shift, int32_t rU, int32_t rV, int32_t u, int32_t* Sw, int32_t* SU, int32_t* SV, int n) {
    for (int i = 0; i < n; ++i) {
        int64_t qU = (int64_t)(Square(cU[i], pU[i]) >> (shift & 31));
        int64_t qV = (int64_t)(Square(cV[i], pV[i]) >> (shift & 31));
        qU = qU > 65535 ? 65535 : qU;
        qV = qV > 65535 ? 65535 : qV;
        const int64_t E = 8 - ((qU * rU) >> 15) - ((qV * rV) >> 15);
        const int32_t F = E < 0 ? 0 : (int32_t)(1 << E);
        const int32_t wc = u > 0 ? (int32_t)(((int64_t)F * u + (int64_t)w[i] * (16 - u)) >> 4) : w[i];
        Sw[i] += wc;
        SU[i] += wc * pU[i];
        SV[i] += wc * pV[i];
    }
}

// ---- Dispatched forms ----------------------------------------------------------------------------

void SquaredDiffPlane(const int16_t* c, const int16_t* b, uint16_t* out, int n, int shift) {
    const int i = XLQ_SIMD_DISPATCH(SquaredDiffPlaneLanes)(c, b, out, n, shift);
    SquaredDiffPlaneScalar(c + i, b + i, out + i, n - i, shift);
}

void SquaredDiffPlanes3(const int16_t* const* c, const int16_t* const* b, uint16_t* out, int n) {
    const int i = XLQ_SIMD_DISPATCH(SquaredDiffPlanes3Lanes)(c, b, out, n);
    const int16_t* ct[3] = {c[0] + i, c[1] + i, c[2] + i};
    const int16_t* bt[3] = {b[0] + i, b[1] + i, b[2] + i};
    SquaredDiffPlanes3Scalar(ct, bt, out + i, n - i);
}

void BoxMean3x3(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* out, int n) {
    const int i = XLQ_SIMD_DISPATCH(BoxMean3x3Lanes)(a, b, c, out, n);
    BoxMean3x3Scalar(a + i, b + i, c + i, out + i, n - i);
}

void MaxWithScaled(uint16_t* d, const uint16_t* h, int n, int f) {
    const int i = XLQ_SIMD_DISPATCH(MaxWithScaledLanes)(d, h, n, f);
    MaxWithScaledScalar(d + i, h + i, n - i, f);
}

void WeightRow(const uint16_t* dist, const uint32_t* q, const int32_t* dir, const int32_t* s, const int32_t* coef4,
               int32_t* w, int32_t* hw, int n) {
    const int i = XLQ_SIMD_DISPATCH(WeightRowLanes)(dist, q, dir, s, coef4, w, hw, n);
    WeightRowScalar(dist + i, q + i, dir + i, s + i, coef4, w + i, hw + i, n - i);
}

void AccumulateRow(const int32_t* hw, const int16_t* const* p, int np, int32_t* sum, int32_t* const* acc, int n) {
    const int i = XLQ_SIMD_DISPATCH(AccumulateRowLanes)(hw, p, np, sum, acc, n);
    if (i == n) return;
    const int16_t* pt[6];
    int32_t* at[6];
    for (int t = 0; t < np && t < 6; ++t) {
        pt[t] = p[t] + i;
        at[t] = acc[t] + i;
    }
    AccumulateRowScalar(hw + i, pt, np, sum + i, at, n - i);
}

void ChromaRow(const int32_t* w, const int16_t* pU, const int16_t* pV, const int16_t* cU, const int16_t* cV,
               int shift, int32_t rU, int32_t rV, int32_t u, int32_t* Sw, int32_t* SU, int32_t* SV, int n) {
    const int i = XLQ_SIMD_DISPATCH(ChromaRowLanes)(w, pU, pV, cU, cV, shift, rU, rV, u, Sw, SU, SV, n);
    ChromaRowScalar(w + i, pU + i, pV + i, cU + i, cV + i, shift, rU, rV, u, Sw + i, SU + i, SV + i, n - i);
}

}  // namespace nlmfast
#endif
