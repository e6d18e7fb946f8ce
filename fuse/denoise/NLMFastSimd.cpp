// Vector twins of the row-wide NLM steps (squared differences, box sums with the division by 9,
// weights, shaped weights and weighted sums), compiled for each instruction set the dispatch knows
// and chosen at run time. The scalar forms at the end of the file are the references the twins
// are tested against; every twin handles the tail of a row with its scalar form.
#include <cstdint>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
// foreach_target re-includes this file once per enabled target, compiling the code between
// HWY_BEFORE_NAMESPACE and HWY_AFTER_NAMESPACE for each; the HWY_ONCE part below is compiled a
// single time.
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
    // Example s = 18, D = 9: the product may come out just under 2 and truncate to 1; the
    // remainder 9 then exceeds 8 and the next line adds the missing 1.
    const auto q0 = hn::ConvertTo(d, hn::Mul(hn::ConvertTo(df, s), hn::Set(df, 1.0f / D)));
    const auto r = hn::Sub(s, hn::Mul(q0, hn::Set(d, D)));
    // VecFromMask is -1 in lanes where the remainder is at least D, so subtracting it adds 1
    // there.
    return hn::Sub(q0, hn::VecFromMask(d, hn::Gt(r, hn::Set(d, D - 1))));
}

// Squares of 16-bit differences as unsigned 32-bit values (exact: |d| <= 65535).
HWY_INLINE hn::Vec<DU32> SquareDiff(const int16_t* c, const int16_t* b) {
    const D32 d;
    const D16 d16;
    const auto diff = hn::Sub(hn::PromoteTo(d, hn::LoadU(d16, b)), hn::PromoteTo(d, hn::LoadU(d16, c)));
    // Squares above INT32_MAX wrap in the signed multiply; the unsigned view restores the exact
    // value, below 2^32.
    return hn::BitCast(DU32(), hn::Mul(diff, diff));
}
#endif

// Handles the longest prefix of whole vectors and returns its length, which the dispatched form
// hands to the scalar form for the tail; the scalar target returns 0.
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
        // After the cap every lane fits 16 bits, so the demotion is exact.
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
        // Capping each term keeps the sum below 3 * 196605 < 2^20, the range DivSmall needs, where
        // three uncapped terms could wrap 32 bits.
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

#if HWY_TARGET != HWY_SCALAR
// Column sums of three record rows over [i, i + m).
HWY_INLINE void ColumnSums(const RecordRows& r, int i, int m, uint32_t* col) {
    // col[j] is the sum of the three record rows at entry i + j; m is run + 2 because each 3-wide
    // box reads two entries past its pixel, still within the W + 2 record entries.
    const DU32 du;
    const DU16 du16;
    const int lanes = (int)hn::Lanes(du);
    int j = 0;
    for (; j + lanes <= m; j += lanes)
        hn::StoreU(hn::Add(hn::Add(hn::PromoteTo(du, hn::LoadU(du16, r.a + i + j)),
                                   hn::PromoteTo(du, hn::LoadU(du16, r.b + i + j))),
                           hn::PromoteTo(du, hn::LoadU(du16, r.c + i + j))),
                   du, col + j);
    for (; j < m; ++j) col[j] = (uint32_t)r.a[i + j] + r.b[i + j] + r.c[i + j];
}

// 3-sums of neighbouring columns divided by 9 (nine 16-bit values: below 2^20).
HWY_INLINE hn::Vec<D32> MeanAt(const uint32_t* col) {
    const DU32 du;
    // For pixel i + j this sums record entries i + j .. i + j + 2, the box centred on its entry i
    // + j + 1.
    const auto s = hn::Add(hn::Add(hn::LoadU(du, col), hn::LoadU(du, col + 1)), hn::LoadU(du, col + 2));
    return DivSmall<9>(hn::BitCast(D32(), s));
}
#endif

int BoxDistanceLanes(const RecordRows& r, const RecordRows* h, int f, uint16_t* out, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const D32 d;
    const DU32 du;
    const DU16 du16;
    const int lanes = (int)hn::Lanes(d);
    const auto cap = hn::Set(d, 65535);
    const auto fv = hn::Set(du, (uint32_t)f), eight = hn::Set(du, 8u), capU = hn::Set(du, 65535u);
    // Column sums a run at a time (held on the stack), then the 3-sums of neighbouring columns.
    constexpr int kRun = 256;
    HWY_ALIGN uint32_t col[kRun + 2];
    HWY_ALIGN uint32_t colH[kRun + 2];
    for (; i + lanes <= n;) {
        // A run is the largest multiple of lanes left, at most kRun: with n = 100 and 8 lanes, run
        // is 96 and the last four pixels go to the scalar tail.
        const int run = (n - i) / lanes * lanes < kRun ? (n - i) / lanes * lanes : kRun;
        ColumnSums(r, i, run + 2, col);
        if (h != nullptr) ColumnSums(*h, i, run + 2, colH);
        for (int j = 0; j < run; j += lanes) {
            auto q = MeanAt(col + j);
            if (h != nullptr) {
                // f * mean + 8 < 2^32 for f, mean <= 65535.
                const auto m = hn::BitCast(du, MeanAt(colH + j));
                // The H term of the header formula, min((f * mean + 8) >> 4, 65535), in unsigned
                // lanes so a product near 2^32 does not wrap.
                const auto v = hn::Min(hn::ShiftRight<4>(hn::Add(hn::Mul(fv, m), eight)), capU);
                q = hn::Max(q, hn::BitCast(d, v));
            }
            // Both terms are at most 65535 here, so the demotion is exact.
            hn::StoreU(hn::DemoteTo(du16, hn::Min(q, cap)), du16, out + i + j);
        }
        i += run;
    }
#else
    (void)r, (void)h, (void)f, (void)out, (void)n;
#endif
    return i;
}

#if HWY_TARGET != HWY_SCALAR
// One vector of pixels at a time, the sums kept in registers over the 49 offsets.
template <int NP, bool CH>
int WindowSumsT(const WindowRows& r, int begin, int end) {
    // NP and CH are template arguments so the channel loop unrolls and the chroma steps drop out
    // when CH is false.
    const D32 d;
    const DU32 du;
    const DU16 du16;
    const D16 d16;
    const int lanes = (int)hn::Lanes(d);
    const auto one = hn::Set(d, 1), two = hn::Set(d, 2), zero = hn::Zero(d), eight = hn::Set(d, 8);
    const auto base = hn::Set(d, 256), k32 = hn::Set(d, 32);
    const auto cap16 = hn::Set(du, 65535u);
    const auto ru = hn::Set(du, (uint32_t)r.rU), rv = hn::Set(du, (uint32_t)r.rV);
    const auto uv = hn::Set(d, r.u), mix = hn::Set(d, 16 - r.u);
    const int sh = r.shift & 31;
    int i = begin;
    for (; i + lanes <= end; i += lanes) {
        const auto qv = hn::LoadU(du, r.q + i);
        const auto dv = hn::LoadU(d, r.dir + i);
        // dir selects the coefficient column: 0, 1 and 2 by mask, any other value the last; the
        // scalar form indexes coef4[o][dir] directly, so the two agree for dir 0 .. 3.
        const auto m0 = hn::Eq(dv, zero), m1 = hn::Eq(dv, one), m2 = hn::Eq(dv, two);
        const auto sv = hn::LoadU(d, r.s + i);
        const auto k32s = hn::Sub(k32, sv);
        auto Sh = zero, Sw = zero, SU = zero, SV = zero;
        hn::Vec<D32> acc[NP > 0 ? NP : 1];
        for (int c = 0; c < NP; ++c) acc[c] = zero;
        hn::Vec<D32> cu = zero, cv = zero;
        if (CH) {
            cu = hn::PromoteTo(d, hn::LoadU(d16, r.cU + i));
            cv = hn::PromoteTo(d, hn::LoadU(d16, r.cV + i));
        }
        for (int j = 0; j < 7; ++j)
            for (int k = 0; k < 7; ++k) {
                const int o = 7 * j + k;
                const int32_t* cf = r.coef4[o];
                const auto coef = hn::IfThenElse(
                    m0, hn::Set(d, cf[0]),
                    hn::IfThenElse(m1, hn::Set(d, cf[1]), hn::IfThenElse(m2, hn::Set(d, cf[2]), hn::Set(d, cf[3]))));
                // dist * q < 2^31 (q <= 32768). The weight is 2^(8 - kk) for kk <= 8, else 0: products
                // with it are shifts by e8 = 8 - kk, cleared where kk > 8.
                const auto kk =
                    hn::BitCast(d, hn::ShiftRight<15>(hn::Mul(hn::PromoteTo(du, hn::LoadU(du16, r.dist[o] + i)), qv)));
                // none marks lanes with kk > 8, whose power weight is 0.
                const auto none = hn::Gt(kk, eight);
                const auto e8 = hn::Sub(eight, hn::Min(kk, eight));
                // t = min(w coef / 16, 256) with w = 2^e8; coef >= 0 makes the shift equal the
                // truncating division. Example kk = 2, coef = 8: w = 64, 8 << 6 = 512, >> 4 gives
                // t = 32.
                const auto t = hn::Min(hn::ShiftRight<4>(hn::IfThenZeroElse(none, coef << e8)), base);
                // |hw| <= 504.
                const auto hw = hn::ShiftRight<5>(hn::Add(hn::IfThenZeroElse(none, k32s << e8), hn::Mul(t, sv)));
                Sh = hn::Add(Sh, hw);
                for (int c = 0; c < NP; ++c)
                    acc[c] = hn::Add(acc[c], hn::Mul(hw, hn::PromoteTo(d, hn::LoadU(d16, r.p[7 * c + j] + i + k))));
                if (!CH) continue;
                const auto pu = hn::PromoteTo(d, hn::LoadU(d16, r.pU[j] + i + k));
                const auto pv = hn::PromoteTo(d, hn::LoadU(d16, r.pV[j] + i + k));
                const auto du0 = hn::Sub(pu, cu), dv0 = hn::Sub(pv, cv);
                // Squares of 16-bit differences fit 32 unsigned bits; q * r <= 65535 * 32768 < 2^31.
                const auto qU = hn::Min(hn::ShiftRightSame(hn::BitCast(du, hn::Mul(du0, du0)), sh), cap16);
                const auto qV = hn::Min(hn::ShiftRightSame(hn::BitCast(du, hn::Mul(dv0, dv0)), sh), cap16);
                // e is at most 8, since both subtracted terms are non-negative.
                const auto e = hn::Sub(hn::Sub(eight, hn::BitCast(d, hn::ShiftRight<15>(hn::Mul(qU, ru)))),
                                       hn::BitCast(d, hn::ShiftRight<15>(hn::Mul(qV, rv))));
                // F u and w (16 - u) as shifts: F = 2^e (0 for e < 0), w = 2^e8 (0 where none).
                const auto w = hn::IfThenZeroElse(none, one << e8);
                // Fu = F u = u << e; lanes with e < 0 take 0, and Max keeps the shift count
                // non-negative there.
                const auto Fu = hn::IfThenZeroElse(hn::Lt(e, zero), uv << hn::Max(e, zero));
                // r.u is the same for every lane, so this is an ordinary branch. Example e = 8, u
                // = 16: Fu = 4096, the w term is 0, wc = 256.
                const auto wc = r.u > 0 ? hn::ShiftRight<4>(hn::Add(Fu, hn::IfThenZeroElse(none, mix << e8))) : w;
                Sw = hn::Add(Sw, wc);
                SU = hn::Add(SU, hn::Mul(wc, pu));
                SV = hn::Add(SV, hn::Mul(wc, pv));
            }
        // Each lane stores one pixel's sums; pixels past the last whole vector are left to the
        // scalar form.
        hn::StoreU(Sh, d, r.sh + i);
        for (int c = 0; c < NP; ++c) hn::StoreU(acc[c], d, r.acc[c] + i);
        if (CH) {
            hn::StoreU(Sw, d, r.Sw + i);
            hn::StoreU(SU, d, r.SU + i);
            hn::StoreU(SV, d, r.SV + i);
        }
    }
    return i;
}
#endif

int WindowSumsLanes(const WindowRows& r, int begin, int end) {
#if HWY_TARGET != HWY_SCALAR
    const bool ch = r.pU != nullptr;
    // Only one and four channels have vector forms; any other count returns begin, so the scalar
    // form does the whole range.
    switch (r.np) {
        case 1: return ch ? WindowSumsT<1, true>(r, begin, end) : WindowSumsT<1, false>(r, begin, end);
        case 4: return ch ? WindowSumsT<4, true>(r, begin, end) : WindowSumsT<4, false>(r, begin, end);
        default: break;
    }
#else
    (void)r, (void)end;
#endif
    return begin;  // other channel counts: the scalar form
}

#if HWY_TARGET != HWY_SCALAR
// Truncated quotients a / b of 32-bit lanes (b != 0) through doubles (exact for 32-bit operands).
HWY_INLINE hn::Vec<D32> DivLanes(hn::Vec<D32> a, hn::Vec<D32> b) {
    const D32 d;
    const hn::Half<D32> dh;
    const hn::Repartition<double, D32> dd;
    const auto lo = hn::DemoteTo(dh, hn::Div(hn::PromoteTo(dd, hn::LowerHalf(dh, a)), hn::PromoteTo(dd, hn::LowerHalf(dh, b))));
    const auto hi = hn::DemoteTo(dh, hn::Div(hn::PromoteTo(dd, hn::UpperHalf(dh, a)), hn::PromoteTo(dd, hn::UpperHalf(dh, b))));
    // Lower-half quotients go back to the lower lanes, keeping each quotient at its pixel.
    return hn::Combine(d, hi, lo);
}

// m + trunc(A (c - m) / 16) for |A| <= 32767 and 16-bit c, m.
HWY_INLINE hn::Vec<D32> AddBackLanes(hn::Vec<D32> m, hn::Vec<D32> A, hn::Vec<D32> c) {
    const D32 d;
    // |A| <= 32767 and |c - m| <= 65535 keep the product inside int32.
    const auto p = hn::Mul(A, hn::Sub(c, m));
    // Arithmetic shifts floor; adding 15 to negative products first makes the shift truncate
    // toward zero. Example p = -17: floor gives -2, (-17 + 15) >> 4 gives -1 = trunc(-17 / 16).
    const auto bias = hn::And(hn::ShiftRight<31>(p), hn::Set(d, 15));
    return hn::Add(m, hn::ShiftRight<4>(hn::Add(p, bias)));
}
#endif

int FinishRowLanes(const CNLMDNSFilter7x7& f, const FinishRows& r, int begin, int end) {
    int i = begin;
#if HWY_TARGET != HWY_SCALAR
    const D32 d;
    const D16 d16;
    const int lanes = (int)hn::Lanes(d);
    const int n = r.n;
    // The chroma sums are read only when n is 3 or 6.
    const bool hasChroma = n == 3 || n == 6;
    const auto zero = hn::Zero(d), sixteen = hn::Set(d, 16), fifteen = hn::Set(d, 15);
    const auto maxY = hn::Set(d, f.m_nMaxY), minH = hn::Neg(hn::Set(d, f.m_nMaxY));
    int role[6];
    for (int t = 0; t < n; ++t) role[t] = ChannelRole(t, n);
    for (; i + lanes <= end; i += lanes) {
        const auto AY = hn::LoadU(d, r.AY + i), AUV = hn::LoadU(d, r.AUV + i), AH = hn::LoadU(d, r.AH + i);
        // Where AY and AH are both 16, luma and H keep their centre values.
        const auto lumaDone = hn::And(hn::Eq(AY, sixteen), hn::Eq(AH, sixteen));
        const auto sh = hn::LoadU(d, r.sh + i);
        const auto shZero = hn::Eq(sh, zero);
        // Lanes with sh = 0 divide by 1 instead and then take the centre value, so no lane divides
        // by zero.
        const auto shSafe = hn::IfThenElse(shZero, hn::Set(d, 1), sh);
        for (int t = 0; t < n; ++t) {
            const auto c = hn::PromoteTo(d, hn::LoadU(d16, r.centre[t] + i));
            // The centre value stands for channels of role 3, and for role 1 when n has no chroma
            // sums.
            auto v = c;
            if (role[t] == 0 || role[t] == 2) {
                const auto m = hn::IfThenElse(shZero, c, DivLanes(hn::LoadU(d, r.s[t] + i), shSafe));
                const auto val = AddBackLanes(m, role[t] == 0 ? AY : AH, c);
                // Luma is clamped to 0 .. m_nMaxY, H to -m_nMaxY .. m_nMaxY.
                const auto y = role[t] == 0 ? hn::Min(hn::Max(val, zero), maxY) : hn::Min(hn::Max(val, minH), maxY);
                v = hn::IfThenElse(lumaDone, c, y);
            } else if (role[t] == 1 && hasChroma) {
                const auto sw = hn::LoadU(d, r.sw + i);
                const auto swZero = hn::Eq(sw, zero);
                const auto swSafe = hn::IfThenElse(swZero, hn::Set(d, 1), sw);
                // Channel 1 takes the U sums, any other chroma channel the V sums.
                const auto m = hn::IfThenElse(swZero, c, DivLanes(hn::LoadU(d, t == 1 ? r.su + i : r.sv + i), swSafe));
                const auto val = hn::Min(hn::Max(AddBackLanes(m, AUV, c), minH), maxY);
                // Chroma is kept when luma is kept and AUV > 15.
                v = hn::IfThenElse(hn::And(lumaDone, hn::Gt(AUV, fifteen)), c, val);
            }
            hn::StoreU(v, d, r.out[t] + i);
        }
    }
#else
    (void)f, (void)r, (void)end;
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
    // The difference is taken in 64 bits; its square, at most 65535^2, fits uint32.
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
        // Each term is halved before the sum, as the vector form does.
        for (int t = 0; t < 3; ++t) s += (int64_t)(Square(c[t][i], b[t][i]) >> 1);
        // The 64-bit sum cannot wrap, so no per-term cap is needed here.
        out[i] = (uint16_t)(s / 3 > 65535 ? 65535 : s / 3);
    }
}

void BoxDistanceScalar(const RecordRows& r, const RecordRows* h, int f, uint16_t* out, int n) {
    for (int i = 0; i < n; ++i) {
        uint32_t s = 0;
        for (int j = 0; j < 3; ++j) s += (uint32_t)r.a[i + j] + r.b[i + j] + r.c[i + j];
        // Nine values of at most 65535 keep s / 9 within 16 bits.
        out[i] = (uint16_t)(s / 9);
        if (h == nullptr) continue;
        uint32_t sh = 0;
        for (int j = 0; j < 3; ++j) sh += (uint32_t)h->a[i + j] + h->b[i + j] + h->c[i + j];
        const uint16_t mh = (uint16_t)(sh / 9);
        // The H mean is merged through the filter's own MaxWithScaledU16 over one value, with
        // factor f.
        CNLMDNSFilter7x7::MaxWithScaledU16(out + i, &mh, 1, 1, f);
    }
}

void WindowSumsScalar(const WindowRows& r, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        int32_t Sh = 0, acc[6] = {0, 0, 0, 0, 0, 0}, Sw = 0, SU = 0, SV = 0;
        for (int j = 0; j < 7; ++j)
            for (int k = 0; k < 7; ++k) {
                const int o = 7 * j + k;
                const uint32_t kk = ((uint32_t)r.dist[o][i] * r.q[i]) >> 15;
                // Example dist = 100, q = 1000: 100000 >> 15 = 3, w = 32.
                const int32_t w = kk <= 8 ? (int32_t)(256u >> kk) : 0;
                // With coef4 non-negative, as the header's range gives, this division equals the
                // vector form's shift.
                int32_t t = (int32_t)((int64_t)w * r.coef4[o][r.dir[i]] / 16);
                if (t > 256) t = 256;
                const int32_t hw = (int32_t)(((int64_t)w * (32 - r.s[i]) + (int64_t)t * r.s[i]) >> 5);
                Sh += hw;
                for (int c = 0; c < r.np && c < 6; ++c) acc[c] += hw * r.p[7 * c + j][i + k];
                if (r.pU == nullptr) continue;
                const int16_t pu = r.pU[j][i + k], pv = r.pV[j][i + k];
                int64_t qU = (int64_t)(Square(r.cU[i], pu) >> (r.shift & 31));
                int64_t qV = (int64_t)(Square(r.cV[i], pv) >> (r.shift & 31));
                qU = qU > 65535 ? 65535 : qU;
                qV = qV > 65535 ? 65535 : qV;
                const int64_t E = 8 - ((qU * r.rU) >> 15) - ((qV * r.rV) >> 15);
                // E is at most 8, so the shift stays in range; E < 0 gives a zero weight.
                const int32_t F = E < 0 ? 0 : (int32_t)(1 << E);
                const int32_t wc = r.u > 0 ? (int32_t)(((int64_t)F * r.u + (int64_t)w * (16 - r.u)) >> 4) : w;
                Sw += wc;
                SU += wc * pu;
                SV += wc * pv;
            }
        r.sh[i] = Sh;
        for (int c = 0; c < r.np && c < 6; ++c) r.acc[c][i] = acc[c];
        if (r.pU != nullptr) {
            r.Sw[i] = Sw;
            r.SU[i] = SU;
            r.SV[i] = SV;
        }
    }
}

void FinishRowScalar(const CNLMDNSFilter7x7& f, const FinishRows& r, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        int32_t centre[6], out[6];
        ChannelSums s;
        // Gathers one pixel's entries of the row arrays into the per-pixel sums and hands them to
        // the same FinishChannels the per-pixel forms use.
        s.Sh = r.sh[i];
        for (int t = 0; t < r.n; ++t) {
            centre[t] = r.centre[t][i];
            s.S[t] = r.s[t][i];
        }
        s.Sw = r.sw[i];
        s.SU = r.su[i];
        s.SV = r.sv[i];
        FinishChannels(f, centre, r.n, AddBacks{r.AY[i], r.AUV[i], r.AH[i]}, s, out);
        for (int t = 0; t < r.n; ++t) r.out[t][i] = out[t];
    }
}

// ---- Dispatched forms ----------------------------------------------------------------------------

void SquaredDiffPlane(const int16_t* c, const int16_t* b, uint16_t* out, int n, int shift) {
    // The vector form covers a whole-vector prefix of i values; the scalar form finishes from i,
    // with every pointer moved by i.
    const int i = XLQ_SIMD_DISPATCH(SquaredDiffPlaneLanes)(c, b, out, n, shift);
    SquaredDiffPlaneScalar(c + i, b + i, out + i, n - i, shift);
}

void SquaredDiffPlanes3(const int16_t* const* c, const int16_t* const* b, uint16_t* out, int n) {
    const int i = XLQ_SIMD_DISPATCH(SquaredDiffPlanes3Lanes)(c, b, out, n);
    const int16_t* ct[3] = {c[0] + i, c[1] + i, c[2] + i};
    const int16_t* bt[3] = {b[0] + i, b[1] + i, b[2] + i};
    SquaredDiffPlanes3Scalar(ct, bt, out + i, n - i);
}

void BoxDistance(const RecordRows& r, const RecordRows* h, int f, uint16_t* out, int n) {
    const int i = XLQ_SIMD_DISPATCH(BoxDistanceLanes)(r, h, f, out, n);
    // No scalar tail when the vectors covered the row.
    if (i == n) return;
    const RecordRows rt{r.a + i, r.b + i, r.c + i};
    // The H rows are moved by i as well, and stay null when there are none.
    RecordRows ht{};
    if (h != nullptr) ht = RecordRows{h->a + i, h->b + i, h->c + i};
    BoxDistanceScalar(rt, h != nullptr ? &ht : nullptr, f, out + i, n - i);
}

void FinishRow(const CNLMDNSFilter7x7& f, const FinishRows& r, int begin, int end) {
    // begin and end are absolute pixel indices here, so the scalar form resumes at i without
    // moving pointers.
    const int i = XLQ_SIMD_DISPATCH(FinishRowLanes)(f, r, begin, end);
    FinishRowScalar(f, r, i, end);
}

void WindowSums(const WindowRows& r, int begin, int end) {
    // As in FinishRow, the scalar form takes pixels i .. end - 1, all of them when no vector form
    // matches np.
    const int i = XLQ_SIMD_DISPATCH(WindowSumsLanes)(r, begin, end);
    WindowSumsScalar(r, i, end);
}

}  // namespace nlmfast
#endif
