// Run-time choice among the instruction sets a Highway kernel file is compiled for, without the
// Highway run-time library: the library depends on Highway's headers only.
//
// Use in a kernel file: include this header first (it narrows the compiled targets to those the
// dispatch knows: x86 SSSE3 / SSE4 / AVX2 and the AArch64 NEON baseline), then the usual
// foreach_target.h / highway.h sequence; in the HWY_ONCE section call
//   XLQ_SIMD_DISPATCH(Kernel)(args...)
// which calls the best compiled form of `Kernel` that this CPU runs.
#pragma once

#include <cstdint>

#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_AVX3 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif

namespace xlqsimd {

// Target bits (HWY_AVX2, HWY_SSE4, HWY_SSSE3, HWY_NEON and the static fallback) that this CPU runs.
int64_t SupportedTargets();
// The targets the dispatch may pick now: SupportedTargets(), narrowed by SetTargetsForTest.
int64_t AllowedTargets();
// Test hook: restricts the dispatch to the targets in `mask`; 0 lifts the restriction. The static
// fallback target stays allowed whatever the mask says.
void SetTargetsForTest(int64_t mask);

}  // namespace xlqsimd

// Function pointer to the best allowed form of FUNC (defined for every target by foreach_target).
#define XLQ_SIMD_DISPATCH(FUNC)                                                                   \
    ([]() {                                                                                       \
        using XlqFn = decltype(&HWY_STATIC_DISPATCH(FUNC));                                       \
        const XlqFn fns[] = {HWY_CHOOSE_AVX2(FUNC), HWY_CHOOSE_SSE4(FUNC), HWY_CHOOSE_SSSE3(FUNC), \
                             HWY_CHOOSE_NEON(FUNC)};                                              \
        const int64_t targets[] = {HWY_AVX2, HWY_SSE4, HWY_SSSE3, HWY_NEON};                      \
        const int64_t allowed = xlqsimd::AllowedTargets();                                        \
        for (int i = 0; i < 4; ++i)                                                               \
            if (fns[i] != nullptr && (allowed & targets[i]) != 0) return fns[i];                  \
        return static_cast<XlqFn>(&HWY_STATIC_DISPATCH(FUNC));                                    \
    }())
