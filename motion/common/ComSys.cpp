/*
 * Small platform helpers: processor count and CPU affinity through system calls, byte-wise copy,
 * fill and endian swaps, MurmurHash3 x86 32-bit and 128-bit hashes over little-endian blocks, and
 * a few plain integer functions. The helpers share no state. The hashes take their seed from the
 * caller's words and write their result back into them.
 */
#include "motion/common/ComSys.h"

#include <sys/syscall.h>
#include <unistd.h>

int32_t ComSys_cpuCount(const void* /*context*/) {
    long n = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf returns -1 on failure, so anything below 2, including errors and 0, is reported as
    // one processor; larger values are clamped to INT32_MAX.
    if (n < 2) return 1;
    if (n > 0x7FFFFFFFL) return 0x7FFFFFFF;
    return static_cast<int32_t>(n);
}

uint32_t ComSys_bindCpu(const void* /*thread*/, uint32_t mask) {
    // Raw affinity call for the calling thread with a 4-byte mask (CPUs 0..31).
    long r = syscall(SYS_sched_setaffinity, 0, sizeof(mask), &mask);
    // Bit i of mask selects CPU i; the thread argument is unused, and any non-zero return becomes
    // COM_E_SYSTEM.
    return r == 0 ? COM_OK : COM_E_SYSTEM;
}

uint32_t ComSys_copyBytes(void* dst, const void* src, uint32_t count) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    // Copies forward one byte at a time without null checks; count 0 does nothing.
    for (uint32_t i = 0; i < count; ++i) d[i] = s[i];
    return COM_OK;
}

uint32_t ComSys_fillBytes(void* dst, int32_t value, uint32_t count) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    // Only the low 8 bits of value are used, so 0x1FF fills with 0xFF.
    uint8_t v = static_cast<uint8_t>(value);
    for (uint32_t i = 0; i < count; ++i) d[i] = v;
    return COM_OK;
}

uint32_t ComSys_swapWords(uint32_t* w) {
    if (!w) return COM_E_INVALID_ARG;
    // Exchanges the adjacent 32-bit words w[0] and w[1], reversing their order within a 64-bit
    // pair.
    uint32_t t = w[0];
    w[0] = w[1];
    w[1] = t;
    return COM_OK;
}

uint32_t ComSys_byteSwap32(void* bytes) {
    if (!bytes) return COM_E_INVALID_ARG;
    uint8_t* b = static_cast<uint8_t*>(bytes);
    // Two exchanges swap bytes 0 and 3, then 1 and 2, so bytes 01 02 03 04 become 04 03 02 01,
    // converting a 32-bit value between byte orders in place.
    for (int i = 0; i < 2; ++i) {
        uint8_t t = b[i];
        b[i] = b[3 - i];
        b[3 - i] = t;
    }
    return COM_OK;
}

uint32_t ComSys_byteSwap64(void* bytes) {
    if (!bytes) return COM_E_INVALID_ARG;
    uint8_t* b = static_cast<uint8_t*>(bytes);
    // Four exchanges pair byte i with byte 7 - i, reversing all eight bytes.
    for (int i = 0; i < 4; ++i) {
        uint8_t t = b[i];
        b[i] = b[7 - i];
        b[7 - i] = t;
    }
    return COM_OK;
}

namespace {
// r must lie in 1..31, because a shift by 32 is undefined; the calls here use 13 to 19.
inline uint32_t rotl32(uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }
// Final avalanche step that spreads each input bit over the whole word.
inline uint32_t fmix32(uint32_t h) {
    h ^= h >> 16;
    h *= 0x85ebca6bu;
    h ^= h >> 13;
    h *= 0xc2b2ae35u;
    h ^= h >> 16;
    return h;
}
// Builds words little-endian whatever the host order, so hashes are equal across hosts.
inline uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
}  // namespace

void ComSys_murmur3_32(uint32_t* hash, const void* data, int32_t length) {
    if (!hash) return;
    const uint8_t* d = static_cast<const uint8_t*>(data);
    // A non-positive length or null data hashes zero bytes, which still mixes the seed and the
    // length.
    uint32_t len = length > 0 ? static_cast<uint32_t>(length) : 0u;
    if (!d) len = 0;
    const uint32_t c1 = 0xcc9e2d51u, c2 = 0x1b873593u;
    // *hash supplies the seed and receives the result; because the finalizer runs at the end,
    // hashing two pieces in turn differs from hashing them joined.
    uint32_t h1 = *hash;
    uint32_t nblocks = len / 4;
    for (uint32_t i = 0; i < nblocks; ++i) {
        uint32_t k1 = le32(d + 4 * i);
        k1 *= c1;
        k1 = rotl32(k1, 15);
        k1 *= c2;
        h1 ^= k1;
        h1 = rotl32(h1, 13);
        h1 = h1 * 5u + 0xe6546b64u;
    }
    const uint8_t* tail = d + 4 * nblocks;
    uint32_t k1 = 0;
    // The 0 to 3 trailing bytes fold into one last key; length 7 gives one 4-byte block and a
    // 3-byte tail entering at case 3.
    switch (len & 3u) {
        case 3: k1 ^= static_cast<uint32_t>(tail[2]) << 16; [[fallthrough]];
        case 2: k1 ^= static_cast<uint32_t>(tail[1]) << 8; [[fallthrough]];
        case 1:
            k1 ^= tail[0];
            k1 *= c1;
            k1 = rotl32(k1, 15);
            k1 *= c2;
            h1 ^= k1;
    }
    h1 ^= len;
    *hash = fmix32(h1);
}

void ComSys_murmur3_128(uint32_t* st, const void* data, int32_t length) {
    if (!st) return;
    const uint8_t* d = static_cast<const uint8_t*>(data);
    uint32_t len = length > 0 ? static_cast<uint32_t>(length) : 0u;
    if (!d) len = 0;
    // st supplies four seed words and receives the four result words.
    uint32_t h1 = st[0], h2 = st[1], h3 = st[2], h4 = st[3];
    const uint32_t c1 = 0x239b961bu, c2 = 0xab0e9789u, c3 = 0x38b34ae5u, c4 = 0xa1e38b93u;
    uint32_t nblocks = len / 16;
    for (uint32_t i = 0; i < nblocks; ++i) {
        const uint8_t* b = d + 16 * i;
        uint32_t k1 = le32(b), k2 = le32(b + 4), k3 = le32(b + 8), k4 = le32(b + 12);
        k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
        h1 = rotl32(h1, 19); h1 += h2; h1 = h1 * 5u + 0x561ccd1bu;
        k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2;
        h2 = rotl32(h2, 17); h2 += h3; h2 = h2 * 5u + 0x0bcaa747u;
        k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3;
        h3 = rotl32(h3, 15); h3 += h4; h3 = h3 * 5u + 0x96cd1c35u;
        k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4;
        h4 = rotl32(h4, 13); h4 += h1; h4 = h4 * 5u + 0x32ac3b17u;
    }
    const uint8_t* t = d + 16 * nblocks;
    uint32_t k1 = 0, k2 = 0, k3 = 0, k4 = 0;
    // Trailing bytes fill k1 to k4 from byte 0 upward; a 13-byte tail puts t[12] in k4, t[8..11]
    // in k3, t[4..7] in k2 and t[0..3] in k1, and each key is mixed only into its own lane.
    switch (len & 15u) {
        case 15: k4 ^= static_cast<uint32_t>(t[14]) << 16; [[fallthrough]];
        case 14: k4 ^= static_cast<uint32_t>(t[13]) << 8; [[fallthrough]];
        case 13: k4 ^= static_cast<uint32_t>(t[12]); k4 *= c4; k4 = rotl32(k4, 18); k4 *= c1; h4 ^= k4; [[fallthrough]];
        case 12: k3 ^= static_cast<uint32_t>(t[11]) << 24; [[fallthrough]];
        case 11: k3 ^= static_cast<uint32_t>(t[10]) << 16; [[fallthrough]];
        case 10: k3 ^= static_cast<uint32_t>(t[9]) << 8; [[fallthrough]];
        case 9: k3 ^= static_cast<uint32_t>(t[8]); k3 *= c3; k3 = rotl32(k3, 17); k3 *= c4; h3 ^= k3; [[fallthrough]];
        case 8: k2 ^= static_cast<uint32_t>(t[7]) << 24; [[fallthrough]];
        case 7: k2 ^= static_cast<uint32_t>(t[6]) << 16; [[fallthrough]];
        case 6: k2 ^= static_cast<uint32_t>(t[5]) << 8; [[fallthrough]];
        case 5: k2 ^= static_cast<uint32_t>(t[4]); k2 *= c2; k2 = rotl32(k2, 16); k2 *= c3; h2 ^= k2; [[fallthrough]];
        case 4: k1 ^= static_cast<uint32_t>(t[3]) << 24; [[fallthrough]];
        case 3: k1 ^= static_cast<uint32_t>(t[2]) << 16; [[fallthrough]];
        case 2: k1 ^= static_cast<uint32_t>(t[1]) << 8; [[fallthrough]];
        case 1: k1 ^= static_cast<uint32_t>(t[0]); k1 *= c1; k1 = rotl32(k1, 15); k1 *= c2; h1 ^= k1;
    }
    h1 ^= len; h2 ^= len; h3 ^= len; h4 ^= len;
    // The lanes cross-mix before and after the finalizer, so each output word depends on all four
    // lanes.
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    h1 = fmix32(h1); h2 = fmix32(h2); h3 = fmix32(h3); h4 = fmix32(h4);
    h1 += h2; h1 += h3; h1 += h4;
    h2 += h1; h3 += h1; h4 += h1;
    st[0] = h1; st[1] = h2; st[2] = h3; st[3] = h4;
}

uint64_t ComSys_identity64(uint64_t v) { return v; }

uint64_t ComSys_fibonacci(int32_t n) {
    // Same values as the doubly recursive definition (1 for n < 2, else f(n-2) + f(n-1)),
    // computed iteratively so that large n cannot exhaust the stack.
    if (n < 2) return 1;
    // Example n = 5: b goes 2, 3, 5, 8 and 8 is returned; from n = 93 the values wrap modulo 2^64.
    uint64_t a = 1, b = 1;
    for (int32_t i = 2; i <= n; ++i) {
        uint64_t c = a + b;
        a = b;
        b = c;
    }
    return b;
}

// Collapses any non-zero value to 1, so -5 gives 1.
int32_t ComSys_isTrue(int32_t v) { return v != 0 ? 1 : 0; }
