// CPU feature detection for the kernel dispatch (see SimdDispatch.h).
#include "fuse/core/SimdDispatch.h"

#include <atomic>

#include "hwy/detect_targets.h"

namespace xlqsimd {
namespace {

int64_t DetectTargets() {
    int64_t t = HWY_STATIC_TARGET;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    // The feature sets are those the kernels of each target are compiled with.
    const bool ssse3 = __builtin_cpu_supports("ssse3");
    const bool sse4 = ssse3 && __builtin_cpu_supports("sse4.1") && __builtin_cpu_supports("sse4.2") &&
                      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("aes");
    const bool avx2 = sse4 && __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx2") &&
                      __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2") &&
                      __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
    if (ssse3) t |= HWY_SSSE3;
    if (sse4) t |= HWY_SSE4;
    if (avx2) t |= HWY_AVX2;
#elif defined(__aarch64__)
    t |= HWY_NEON;  // part of every AArch64 processor
#endif
    return t;
}

int64_t Supported() {
    static const int64_t s = DetectTargets();
    return s;
}

std::atomic<int64_t> gTestMask{0};

}  // namespace

int64_t SupportedTargets() { return Supported(); }

int64_t AllowedTargets() {
    const int64_t mask = gTestMask.load(std::memory_order_relaxed);
    return mask == 0 ? Supported() : (Supported() & (mask | HWY_STATIC_TARGET));
}

void SetTargetsForTest(int64_t mask) { gTestMask.store(mask, std::memory_order_relaxed); }

}  // namespace xlqsimd
