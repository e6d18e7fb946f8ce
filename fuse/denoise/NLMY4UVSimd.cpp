// Vector twins of the distance steps of the row-parallel NLM filter: squares of byte differences
// and halving adds in 16-bit lanes, means of three rows and of nine sums by a single-precision
// multiplication with 1/3 or 1/9, compiled for each instruction set the dispatch knows.
//
// Why the float product truncates to the exact quotient: for 0 <= s < 2^21, s is exact in single
// precision and the single-precision values of 1/3 and 1/9 lie slightly above the true ones, so the
// rounded product of an exact multiple of D is never below the quotient, while for any other s the
// fraction of s / D is at most (D - 1) / D and the error (far below 1 / D) cannot reach the next
// integer. The tests check every reachable sum.
#include <cstdint>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "fuse/denoise/NLMY4UVSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "fuse/denoise/NLMY4UVSimd.h"

HWY_BEFORE_NAMESPACE();
namespace nlmopt {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET != HWY_SCALAR
using DU16 = hn::ScalableTag<uint16_t>;
using DB = hn::Rebind<uint8_t, DU16>;  // one byte per 16-bit lane
using D32 = hn::ScalableTag<int32_t>;
using DH = hn::Rebind<uint16_t, D32>;  // one halfword per 32-bit lane
using DF = hn::Rebind<float, D32>;

// Squares of byte differences in 16-bit lanes: the wrapped difference squares to the exact value
// modulo 2^16, and a square of a byte difference is below 2^16.
HWY_INLINE hn::Vec<DU16> SquareBytes(const uint8_t* c, const uint8_t* o) {
    const DU16 d;
    const DB db;
    const auto diff = hn::Sub(hn::PromoteTo(d, hn::LoadU(db, o)), hn::PromoteTo(d, hn::LoadU(db, c)));
    return hn::Mul(diff, diff);
}

// floor((x + y) / 2) without leaving 16 bits.
HWY_INLINE hn::Vec<DU16> HalvingAdd(hn::Vec<DU16> x, hn::Vec<DU16> y) {
    return hn::Add(hn::And(x, y), hn::ShiftRight<1>(hn::Xor(x, y)));
}

// trunc(s * (1 / D)) in single precision, for 0 <= s < 2^21: floor(s / D).
template <int D>
HWY_INLINE hn::Vec<D32> DivByMul(hn::Vec<D32> s) {
    const DF df;
    return hn::ConvertTo(D32(), hn::Mul(hn::ConvertTo(df, s), hn::Set(df, 1.0f / D)));
}
#endif

int64_t SquaredDiffBytesLanes(const uint8_t* c, const uint8_t* o, uint16_t* q, int64_t n) {
    int64_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const DU16 d;
    const int64_t L = (int64_t)hn::Lanes(d);
    for (; i + L <= n; i += L) hn::StoreU(SquareBytes(c + i, o + i), d, q + i);
#else
    (void)c, (void)o, (void)q, (void)n;
#endif
    return i;
}

int64_t Mean3U16Lanes(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* out, int64_t n) {
    int64_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const D32 d;
    const DH dh;
    const int64_t L = (int64_t)hn::Lanes(d);
    for (; i + L <= n; i += L) {
        const auto s = hn::Add(hn::Add(hn::PromoteTo(d, hn::LoadU(dh, a + i)), hn::PromoteTo(d, hn::LoadU(dh, b + i))),
                               hn::PromoteTo(d, hn::LoadU(dh, c + i)));
        hn::StoreU(hn::DemoteTo(dh, DivByMul<3>(s)), dh, out + i);
    }
#else
    (void)a, (void)b, (void)c, (void)out, (void)n;
#endif
    return i;
}

int64_t GroupDistancesLanes(const uint8_t* c, const uint8_t* o, uint16_t* out, int64_t n) {
    int64_t i = 0;
#if HWY_TARGET != HWY_SCALAR
    const DU16 d;
    const DB db;
    const int64_t L = (int64_t)hn::Lanes(d);
    for (; i + L <= n; i += L) {
        hn::Vec<DB> c0, c1, c2, c3, o0, o1, o2, o3;
        hn::LoadInterleaved4(db, c + 4 * i, c0, c1, c2, c3);
        hn::LoadInterleaved4(db, o + 4 * i, o0, o1, o2, o3);
        auto sq = [&](hn::Vec<DB> x, hn::Vec<DB> y) {
            const auto diff = hn::Sub(hn::PromoteTo(d, y), hn::PromoteTo(d, x));
            return hn::Mul(diff, diff);
        };
        const auto h01 = HalvingAdd(sq(c0, o0), sq(c1, o1));
        const auto h23 = HalvingAdd(sq(c2, o2), sq(c3, o3));
        hn::StoreU(HalvingAdd(h01, h23), d, out + i);
    }
#else
    (void)c, (void)o, (void)out, (void)n;
#endif
    return i;
}

int BoxMean9SlotsLanes(const uint32_t* sums, uint16_t* out, int K, int count) {
#if HWY_TARGET != HWY_SCALAR
    const D32 d;
    const DH dh;
    const int L = (int)hn::Lanes(d);
    if (K < L) return 0;
    const auto cap = hn::Set(d, 65535);
    for (int64_t i = 0; i < count; ++i) {
        const int32_t* p = reinterpret_cast<const int32_t*>(sums) + (int64_t)3 * K * i;
        uint16_t* q = out + (int64_t)K * i;
        // The last vector of a cell overlaps the one before it when L does not divide K.
        for (int k = 0;; k += L) {
            if (k + L > K) k = K - L;
            const auto s = hn::Add(hn::Add(hn::LoadU(d, p + k), hn::LoadU(d, p + K + k)), hn::LoadU(d, p + 2 * K + k));
            hn::StoreU(hn::DemoteTo(dh, hn::Min(DivByMul<9>(s), cap)), dh, q + k);
            if (k + L >= K) break;
        }
    }
    return count;
#else
    (void)sums, (void)out, (void)K;
    return count * 0;
#endif
}

}  // namespace HWY_NAMESPACE
}  // namespace nlmopt
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace nlmopt {

// ---- Scalar forms (the definitions, and the tails of the twins) ---------------------------------

void SquaredDiffBytesScalar(const uint8_t* c, const uint8_t* o, uint16_t* q, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        const int32_t v = (int32_t)o[i] - (int32_t)c[i];
        q[i] = (uint16_t)(v * v);
    }
}

void Mean3U16Scalar(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) out[i] = (uint16_t)(((uint32_t)a[i] + b[i] + c[i]) / 3u);
}

void GroupDistancesScalar(const uint8_t* c, const uint8_t* o, uint16_t* out, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        int32_t s = 0;
        for (int j = 0; j < 4; ++j) {
            const int32_t v = (int32_t)o[4 * i + j] - (int32_t)c[4 * i + j];
            s += v * v;
        }
        out[i] = (uint16_t)(s >> 2);
    }
}

void BoxMean9SlotsScalar(const uint32_t* sums, uint16_t* out, int K, int count) {
    for (int64_t i = 0; i < count; ++i) {
        const uint32_t* p = sums + (int64_t)3 * K * i;
        for (int k = 0; k < K; ++k) {
            const uint32_t m = (p[k] + p[K + k] + p[2 * K + k]) / 9u;
            out[(int64_t)K * i + k] = (uint16_t)(m > 65535u ? 65535u : m);
        }
    }
}

// ---- Dispatched forms -----------------------------------------------------------------------------

void SquaredDiffBytes(const uint8_t* c, const uint8_t* o, uint16_t* q, int64_t n) {
    const int64_t i = XLQ_SIMD_DISPATCH(SquaredDiffBytesLanes)(c, o, q, n);
    SquaredDiffBytesScalar(c + i, o + i, q + i, n - i);
}

void Mean3U16(const uint16_t* a, const uint16_t* b, const uint16_t* c, uint16_t* out, int64_t n) {
    const int64_t i = XLQ_SIMD_DISPATCH(Mean3U16Lanes)(a, b, c, out, n);
    Mean3U16Scalar(a + i, b + i, c + i, out + i, n - i);
}

void GroupDistances(const uint8_t* c, const uint8_t* o, uint16_t* out, int64_t n) {
    const int64_t i = XLQ_SIMD_DISPATCH(GroupDistancesLanes)(c, o, out, n);
    GroupDistancesScalar(c + 4 * i, o + 4 * i, out + i, n - i);
}

void BoxMean9Slots(const uint32_t* sums, uint16_t* out, int K, int count) {
    if (K <= 0 || count <= 0) return;
    const int done = XLQ_SIMD_DISPATCH(BoxMean9SlotsLanes)(sums, out, K, count);
    BoxMean9SlotsScalar(sums + (int64_t)3 * K * done, out + (int64_t)K * done, K, count - done);
}

}  // namespace nlmopt
#endif
