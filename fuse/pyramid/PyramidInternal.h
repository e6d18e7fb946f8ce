// Helpers shared by the kernel files of CGaussianPyramid2 (not installed).
#ifndef FUSE_PYRAMID_PYRAMIDINTERNAL_H
#define FUSE_PYRAMID_PYRAMIDINTERNAL_H

#include <android/log.h>
#include "fuse/core/ParallelFor.h"
#include "fuse/pyramid/GaussianPyramid2.h"
#include <stddef.h>
#include <stdint.h>

#include <algorithm>
#include <new>
#include <type_traits>

// Hot loops are compiled twice on x86-64 Linux hosts (baseline and AVX2) and
// the loader picks the clone the processor runs; the arithmetic is integer,
// so both clones give the same bytes. Elsewhere (AArch64: NEON is baseline)
// the compiler vectorises the single form. GCC only: clang does not clone
// function templates. Not under ThreadSanitizer, whose instrumented clone
// resolvers would run before its runtime starts.
#if defined(__x86_64__) && defined(__linux__) && !defined(__ANDROID__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__)
#define XLQPYR_HOT __attribute__((target_clones("avx2", "default")))
#else
#define XLQPYR_HOT
#endif

namespace xlqpyr {

#define XLQPYR_TAG "QuorvaneHDR"
#define PyrLogError(...) __android_log_print(ANDROID_LOG_ERROR, XLQPYR_TAG, __VA_ARGS__)

// Largest number of elements of one packed row that the kernels accept; row
// offsets inside a row stay far below 2^31 even with the wide intermediates.
static const int64_t kMaxRowElements = int64_t(1) << 28;

// Checks the common plane arguments; logs and returns false when unusable.
inline bool CheckPlane(const char* op, const void* src, const void* dst, int w, int h, int dim) {
    if (src == nullptr || dst == nullptr) {
        PyrLogError("%s: null buffer", op);
        return false;
    }
    if (w < 1 || h < 1 || dim < 1) {
        PyrLogError("%s: bad size %d x %d x %d", op, w, h, dim);
        return false;
    }
    if (int64_t(w) * dim * 4 > kMaxRowElements) {
        PyrLogError("%s: row too long (%d x %d)", op, w, dim);
        return false;
    }
    return true;
}

// Threads of the team a driver starts: the library's default team size.
inline int TeamSize() { return xlqpar::DefaultTeamSize(); }

// Contiguous static block of N items for thread t of T: the first N mod T
// threads take one item more.
inline void StaticBlock(int n, int T, int t, int* first, int* count) {
    int64_t f = 0, c = 0;
    xlqpar::StaticBlock(n, T, t, &f, &c);
    *first = (int)f;
    *count = (int)c;
}

// Inside a team body: the row pairs 0 .. pairs - 1 in runs of consecutive pairs (about eight
// runs per member, at least 8 pairs each) handed to the members of the team as they ask, and
// run(first, count) for each. A run starts its rows afresh (one source row more per run), so
// what it writes does not depend on which member runs it. This is the team's one worksharing
// loop.
template <class F>
inline void ForPairRuns(int pairs, F&& run) {
    if (pairs <= 0) return;
    int64_t k = xlqpar::BalancedChunk(pairs, xlqpar::CurrentTeam());
    if (k < 8) k = 8;
    const int64_t runs = (pairs + k - 1) / k;
    xlqpar::TeamLoopDynamic(0, runs, 1, [&](int64_t c) {
        const int64_t first = c * k;
        run((int)first, (int)(pairs - first < k ? pairs - first : k));
    });
}

// The binomial doublings hand their source rows out in chunks of kDoublingChunkRows to the
// members as they ask. DoublingChunkAt gives the chunk the j-th hand-out takes (j itself, or the
// chunks last first while the test hook of GaussianPyramid2Up.h is set).
static const int kDoublingChunkRows = 8;
int64_t DoublingChunkAt(int64_t j, int64_t chunks);

// Dithered doubling, chunk by chunk. Every step of a carry chain adds to the entry a term that
// does not depend on the entry and keeps the sum modulo 4, so what a run of rows leaves in an
// entry is the entry it started from plus that run's own sum, modulo 4. The driver therefore runs
// the body twice: pass 0 runs every chunk but the last from a zero carry and keeps what it leaves
// in the chunk's record; ChainChunkCarries turns those into the carry each chunk starts from (the
// sum over the chunks before it); pass 1 runs every chunk from its record. Every chunk thus starts
// from the remainders that all rows above it leave on one thread, and the output is that of one
// thread taking the rows in order, whatever the team size and whichever member takes a chunk.
// Without dither (or with no chunk records: a single chunk) each member runs its chunks with its
// own carry record. rows(y) doubles source row y with the member's carry record.
template <class Carry, class Rows>
void RunDoublingChunks(int h, bool dither, Carry* memberCarry, Carry* chunkCarry, int pass, Rows&& rows) {
    const int64_t chunks = (int64_t(h) + kDoublingChunkRows - 1) / kDoublingChunkRows;
    const bool chained = dither && memberCarry != nullptr && chunkCarry != nullptr;
    xlqpar::TeamLoopDynamic(0, chunks, 1, [&](int64_t j) {
        const int64_t c = DoublingChunkAt(j, chunks);
        if (chained) {
            if (pass == 0 && c == chunks - 1) return;  // no chunk starts after the last one
            if (pass == 0)
                *memberCarry = Carry();
            else
                *memberCarry = chunkCarry[c];
        }
        const int64_t y1 = std::min<int64_t>(h, (c + 1) * kDoublingChunkRows);
        for (int64_t y = c * kDoublingChunkRows; y < y1; ++y) rows(int(y));
        if (chained && pass == 0) chunkCarry[c] = *memberCarry;
    });
}

// Between the passes: record c receives the sum, modulo 4, of what chunks 0 .. c - 1 left.
template <class Carry>
void ChainChunkCarries(Carry* chunkCarry, int64_t chunks) {
    typedef typename std::remove_reference<decltype(chunkCarry->carry[0])>::type Entry;
    Carry sum = Carry();
    for (int64_t c = 0; c < chunks; ++c) {
        const Carry left = chunkCarry[c];
        chunkCarry[c] = sum;
        for (int i = 0; i < kPyramidCarryEntries; ++i) sum.carry[i] = Entry((sum.carry[i] + left.carry[i]) & 3);
    }
}

template <typename T>
inline T* NewArray(size_t n) {
    return new (std::nothrow) T[n == 0 ? 1 : n];
}

inline int ClampInt(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Low 16 bits of a value, read back as a signed 16-bit sample.
inline int16_t Low16(int64_t v) { return int16_t(uint16_t(uint64_t(v) & 0xFFFFu)); }
inline int16_t Sat16(int32_t v) { return int16_t(v < -32768 ? -32768 : (v > 32767 ? 32767 : v)); }

// Product in wrapping 32-bit arithmetic (the 32-bit kernels form some
// products in 32 bits before widening them).
inline int32_t MulWrap32(int32_t a, int32_t b) { return int32_t(uint32_t(a) * uint32_t(b)); }

// Truncating division of a signed value by 2^s (toward zero).
template <typename T>
inline T DivPow2Trunc(T v, int s) {
    return v / (T(1) << s);
}

}  // namespace xlqpyr

#endif  // FUSE_PYRAMID_PYRAMIDINTERNAL_H
