// Vector twins of the byte loops of the ghost kernels: pixel-wise maximum, absolute value of
// signed 16-bit samples clamped to a byte, and the two threshold steps of the hysteresis.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuse/core/SimdDispatch.h"  // first: narrows the compiled targets

#undef HWY_TARGET_INCLUDE
// Naming this file as the target include lets foreach_target compile the HWY_NAMESPACE functions
// below once per enabled CPU target, while the HWY_ONCE block at the end is compiled a single
// time.
#define HWY_TARGET_INCLUDE "fuse/ghost/GhostSimd.cpp"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"

#include "fuse/ghost/GhostSimd.h"

HWY_BEFORE_NAMESPACE();
namespace xlqghost {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Full vectors go through unaligned loads and stores, and the scalar loop finishes the n % lanes
// tail. Both inputs of a chunk are loaded before z is stored, so z may be x.
void MaxLanes(const uint8_t* x, const uint8_t* y, uint8_t* z, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> d;
    const int lanes = (int)hn::Lanes(d);
    for (; i + lanes <= n; i += lanes) hn::StoreU(hn::Max(hn::LoadU(d, x + i), hn::LoadU(d, y + i)), d, z + i);
#endif
    for (; i < n; ++i) z[i] = std::max(x[i], y[i]);
}

void AbsLanes(const int16_t* s, uint8_t* o, int n) {
    int i = 0;
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<int16_t> d16;
    // Rebind gives a byte descriptor with the same lane count as d16, so each DemoteTo writes
    // exactly `lanes` bytes at o + i.
    const hn::Rebind<uint8_t, decltype(d16)> d8;
    const int lanes = (int)hn::Lanes(d16);
    const auto zero = hn::Zero(d16);
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(d16, s + i);
        // max(v, -v) with the negation saturating, so -32768 gives 32767; the demotion clamps to 255.
        const auto a = hn::Max(v, hn::SaturatedSub(zero, v));
        hn::StoreU(hn::DemoteTo(d8, a), d8, o + i);
    }
#endif
    // The value is widened to int before abs, so -32768 becomes 32768 and then clamps to 255,
    // matching the saturating vector path.
    for (; i < n; ++i) o[i] = (uint8_t)std::min(std::abs((int)s[i]), 255);
}

void CutLanes(uint8_t* m, int n, int low) {
    int i = 0;
    // The early exits settle the thresholds that no byte can straddle. With low <= 0 no byte is
    // below it, and above 255 every byte is. They also keep (uint8_t)low from wrapping: low = 300
    // would otherwise cast to 44.
    if (low <= 0) return;
    if (low > 255) {
        std::fill_n(m, n, (uint8_t)0);
        return;
    }
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> d;
    const int lanes = (int)hn::Lanes(d);
    const auto lo = hn::Set(d, (uint8_t)low);
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(d, m + i);
        // Lanes below low are zeroed and the others keep their byte, in place.
        hn::StoreU(hn::IfThenZeroElse(hn::Lt(v, lo), v), d, m + i);
    }
#endif
    for (; i < n; ++i) m[i] = m[i] < low ? 0 : m[i];
}

void SeedLanes(const uint8_t* m, uint8_t* s, int n, int high) {
    int i = 0;
    // A threshold at or below 0 is met by every byte, so all seeds are 255. One above 255 is met
    // by none, so all are 0.
    if (high <= 0 || high > 255) {
        std::fill_n(s, n, (uint8_t)(high <= 0 ? 255 : 0));
        return;
    }
#if HWY_TARGET != HWY_SCALAR
    const hn::ScalableTag<uint8_t> d;
    const int lanes = (int)hn::Lanes(d);
    // Bytes have no >= compare here, so v >= high is written as v > high - 1. With high in 1..255,
    // high - 1 fits a byte. For example, high = 1 gives hi = 0, and every nonzero byte seeds.
    const auto hi = hn::Set(d, (uint8_t)(high - 1));
    const auto full = hn::Set(d, (uint8_t)255);
    for (; i + lanes <= n; i += lanes) {
        const auto v = hn::LoadU(d, m + i);
        hn::StoreU(hn::IfThenElseZero(hn::Gt(v, hi), full), d, s + i);
    }
#endif
    for (; i < n; ++i) s[i] = m[i] >= high ? 255 : 0;
}

}  // namespace HWY_NAMESPACE
}  // namespace xlqghost
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace xlqghost {

// Each public entry calls the form compiled for the best target that the running CPU supports.
void MaxBytes(const uint8_t* x, const uint8_t* y, uint8_t* z, int n) { XLQ_SIMD_DISPATCH(MaxLanes)(x, y, z, n); }
void AbsToBytes(const int16_t* s, uint8_t* d, int n) { XLQ_SIMD_DISPATCH(AbsLanes)(s, d, n); }
void CutBelow(uint8_t* m, int n, int low) { XLQ_SIMD_DISPATCH(CutLanes)(m, n, low); }
void SeedAtOrAbove(const uint8_t* m, uint8_t* s, int n, int high) { XLQ_SIMD_DISPATCH(SeedLanes)(m, s, n, high); }

void MaxBytesScalar(const uint8_t* x, const uint8_t* y, uint8_t* z, int n) {
    for (int i = 0; i < n; ++i) z[i] = x[i] > y[i] ? x[i] : y[i];
}
void AbsToBytesScalar(const int16_t* s, uint8_t* d, int n) {
    for (int i = 0; i < n; ++i) {
        // As in the vector form, the negation happens on int, so -32768 yields 32768 before the
        // clamp to 255.
        const int v = s[i] < 0 ? -(int)s[i] : (int)s[i];
        d[i] = (uint8_t)(v > 255 ? 255 : v);
    }
}
void CutBelowScalar(uint8_t* m, int n, int low) {
    for (int i = 0; i < n; ++i)
        if (m[i] < low) m[i] = 0;
}
void SeedAtOrAboveScalar(const uint8_t* m, uint8_t* s, int n, int high) {
    for (int i = 0; i < n; ++i) s[i] = m[i] >= high ? 255 : 0;
}

}  // namespace xlqghost
#endif
