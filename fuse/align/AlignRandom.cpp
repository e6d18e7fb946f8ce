// Random generators of the alignment code.
#include "fuse/align/AlignRandom.h"

std::atomic<uint32_t> gAlignRandomState{0};

std::minstd_rand& PyramidMatchSampleGenerator() {
    // The generator is default-constructed once per thread, so every thread starts from the same
    // default seed.
    thread_local std::minstd_rand gen;
    return gen;
}

std::minstd_rand& IndexedRansacGenerator() {
    thread_local std::minstd_rand gen;
    return gen;
}

void SeedAlignRandom(uint32_t seed) { gAlignRandomState.store(seed, std::memory_order_relaxed); }

// On failure compare_exchange_weak reloads s, so concurrent callers each advance the state exactly
// once. Starting from state 0, next is 12345, and clearing bits 0 and 31 returns 12344.
int NextAlignRandom() {
    uint32_t s = gAlignRandomState.load(std::memory_order_relaxed);
    uint32_t next;
    do {
        next = s * 1103515245u + 12345u;
    } while (!gAlignRandomState.compare_exchange_weak(s, next, std::memory_order_relaxed));
    return (int)(next & 0x7FFFFFFEu);
}
