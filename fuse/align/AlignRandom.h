// Random generators of the alignment code. They belong to the library: the process-wide rand()
// sequence is never drawn from or reseeded.
#ifndef XLQ_FUSE_ALIGN_ALIGNRANDOM_H
#define XLQ_FUSE_ALIGN_ALIGNRANDOM_H

#include <atomic>
#include <cstdint>
#include <random>

// Generator of CPyramidMatch::EstimateHomographyRansac: one per thread, never reseeded, so the
// draws of successive calls on a thread continue one sequence.
std::minstd_rand& PyramidMatchSampleGenerator();

// Generator of RansacHomographyIndexed: one per thread, never reseeded.
std::minstd_rand& IndexedRansacGenerator();

// The align code's linear congruential generator: RansacHomography seeds it with 1234 and
// nothing draws from it. Atomic, since alignment workers seed it concurrently.
extern std::atomic<uint32_t> gAlignRandomState;
void SeedAlignRandom(uint32_t seed);
// state = state x 1103515245 + 12345 (mod 2^32); the new state with bits 0 and 31 cleared.
int NextAlignRandom();

#endif
