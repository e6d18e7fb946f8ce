// CPU feature detection for the kernel dispatch (see SimdDispatch.h).
#include "fuse/core/SimdDispatch.h"

#include <atomic>

#include "hwy/detect_targets.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace xlqsimd {
namespace {

#if defined(__x86_64__) || defined(__i386__)
// Whether the operating system saves the AVX register state (XCR0 bits 1 and 2).
bool OsSavesAvxState() {
    uint32_t eax = 0, edx = 0;
    __asm__ volatile("xgetbv" : "=a"(eax), "=d"(edx) : "c"(0));
    return (eax & 6u) == 6u;
}
#endif

int64_t DetectTargets() {
    int64_t t = HWY_STATIC_TARGET;
#if defined(__x86_64__) || defined(__i386__)
    // The feature sets are those the kernels of each target are compiled with,
    // read from CPUID directly (compilers differ in the feature names they know).
    uint32_t a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return t;
    const uint32_t c1 = c;
    uint32_t b7 = 0;
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        b7 = b;
    }
    auto bit = [](uint32_t reg, int n) { return ((reg >> n) & 1u) != 0; };
    const bool ssse3 = bit(c1, 9);
    const bool sse4 = ssse3 && bit(c1, 19) && bit(c1, 20) && bit(c1, 1) /* pclmul */ && bit(c1, 25) /* aes */;
    const bool avx = bit(c1, 27) /* osxsave */ && bit(c1, 28) && OsSavesAvxState();
    const bool avx2 = sse4 && avx && bit(b7, 5) && bit(b7, 3) /* bmi */ && bit(b7, 8) /* bmi2 */ &&
                      bit(c1, 12) /* fma */ && bit(c1, 29) /* f16c */;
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
