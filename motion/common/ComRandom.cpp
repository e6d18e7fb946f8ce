/*
 * A Mersenne Twister whose word size, shifts, masks and tempering constants live in the record:
 * construct selects kind 1, and init fills the parameter set for the kind, takes n state words
 * from the heap and seeds them. Seeding fills a 4096-word scratch table by iterating x -> (2x +
 * 3)x + 1 and then picks each state word by the top 12 bits of further iterates. nextU32 twists
 * one state word per call and tempers it; the range, float and double draws are all built on it.
 * Drawing before init succeeds returns 0.
 */
#include "motion/common/ComRandom.h"

#include <string.h>

uint32_t ComRandom_construct(ComRandom* g, ComHeap* heap) {
    if (!g) return COM_E_INVALID_ARG;
    memset(g, 0, sizeof *g);
    g->kind = 1;
    g->heap = heap;
    return COM_OK;
}

uint32_t ComRandom_destroy(ComRandom* g) {
    if (!g) return COM_OK;
    if (g->state) {
        // The pointer is cleared only when the heap takes the block back; the status returned is
        // OK either way.
        if (ComHeap_free(g->heap, g->state) == COM_OK) g->state = nullptr;
    }
    return COM_OK;
}

// 624 state words (2496 bytes) plus the 4096-word seeding table (16384 bytes).
uint32_t ComRandom_workSize(void) { return 2496u + 16384u; }

uint32_t ComRandom_init(ComRandom* g, uint32_t seed) {
    if (!g) return COM_E_INVALID_ARG;
    // Any earlier state is released first, so reseeding does not keep two state blocks.
    ComRandom_destroy(g);
    if (g->kind == 1) {
        g->n = 624;
        g->l = 18;
        g->a = 0x9908b0dfu;
        g->b = 0x9d2c5680u;
        g->c = 0xefc60000u;
    } else if (g->kind == 0) {
        g->n = 351;
        g->l = 17;
        g->a = 0xccab8ee7u;
        g->b = 0x31b6ab00u;
        g->c = 0xffe50000u;
    } else {
        return COM_E_FAIL;
    }
    g->w = 32;
    g->m = 397;
    g->r = 31;
    g->upperMask = 0x80000000u;
    g->lowerMask = 0x7fffffffu;
    g->u = 11;
    g->s = 7;
    g->t = 15;
    g->state = static_cast<uint32_t*>(ComHeap_alloc(g->heap, static_cast<uint32_t>(g->n) * 4u));
    if (!g->state) return COM_E_NO_MEMORY;
    uint32_t* table = static_cast<uint32_t*>(ComHeap_alloc(g->heap, 4096u * 4u));
    if (!table) {
        // Seeding cannot run without its scratch table: report it instead of leaving an unseeded state.
        ComHeap_free(g->heap, g->state);
        g->state = nullptr;
        return COM_E_NO_MEMORY;
    }
    uint32_t x = seed;
    for (int i = 0; i < 4096; ++i) {
        uint32_t y = (2u * x + 3u) * x + 1u;
        table[i] = (y & 0xffff0000u) | (x >> 16);
        x = (2u * y + 3u) * y + 1u;
    }
    for (int j = 0; j < g->n; ++j) {
        // x >> 20 is the top 12 bits, an index into the 4096 entries.
        g->state[j] = table[x >> 20];
        x = (2u * x + 3u) * x + 1u;
    }
    ComHeap_free(g->heap, table);
    g->index = 0;
    return COM_OK;
}

uint32_t ComRandom_nextU32(ComRandom* g) {
    if (!g || !g->state || g->n < 1) return 0;  // a generator that was never seeded draws nothing
    int32_t i = g->index;
    int32_t n = g->n;
    // Each call twists only state[i] from its neighbour and state[i + m], wrapping modulo n.
    uint32_t y = (g->state[i] & g->upperMask) | (g->state[(i + 1) % n] & g->lowerMask);
    uint32_t v = y >> 1;
    if (y & 1u) v ^= g->a;
    g->state[i] = g->state[(i + g->m) % n] ^ v;
    uint32_t z = g->state[i];
    z ^= z >> g->u;
    z ^= (z << g->s) & g->b;
    z ^= (z << g->t) & g->c;
    z ^= z >> g->l;
    g->index = (i + 1) % n;
    return z;
}

int32_t ComRandom_nextRange(ComRandom* g, int32_t lo, int32_t hi) {
    uint32_t z = ComRandom_nextU32(g);
    // The span uses unsigned wrap; below 1 means hi <= lo, which returns the raw draw, or a span
    // beyond int32, which retries until a draw falls in [lo, hi).
    int32_t range = static_cast<int32_t>(static_cast<uint32_t>(hi) - static_cast<uint32_t>(lo));
    if (range < 1) {
        if (hi <= lo) return static_cast<int32_t>(z);
        for (;;) {
            int32_t v = static_cast<int32_t>(z);
            if (v >= lo && v < hi) return v;
            z = ComRandom_nextU32(g);
        }
    }
    uint32_t u = z >> 1;
    uint32_t ur = static_cast<uint32_t>(range);
    // For a power-of-two span the top bits of the 31-bit u are used: span 8 gives (u x 8) >> 31 in
    // 0..7.
    if ((ur & (ur - 1u)) == 0) return lo + static_cast<int32_t>((static_cast<uint64_t>(u) * ur) >> 31);
    for (;;) {
        uint32_t rem = u % ur;
        // Accept u unless it falls in the last incomplete block of the 31-bit range.
        if (static_cast<uint64_t>(u - rem) + (ur - 1u) <= 0x7fffffffull) return lo + static_cast<int32_t>(rem);
        u = ComRandom_nextU32(g) >> 1;
    }
}

float ComRandom_nextFloatClosed(ComRandom* g) {
    uint32_t z = ComRandom_nextU32(g);
    // 24 bits divided by 2^24 - 1, so both 0 and 1 can occur.
    return static_cast<float>(z >> 8) / 16777215.0f;
}

float ComRandom_nextFloat(ComRandom* g) {
    uint32_t z = ComRandom_nextU32(g);
    // 24 bits times 2^-24, in [0, 1).
    return static_cast<float>(z >> 8) * (1.0f / 16777216.0f);
}

static uint64_t next53(ComRandom* g) {
    uint64_t z1 = ComRandom_nextU32(g);
    uint64_t z2 = ComRandom_nextU32(g);
    // 32 bits of the first draw and the top 21 of the second make a 53-bit integer.
    return (z1 << 21) | (z2 >> 11);
}

// Dividing by 2^53 - 1 includes 1; nextDouble multiplies by 2^-53 and stays below 1.
double ComRandom_nextDoubleClosed(ComRandom* g) { return static_cast<double>(next53(g)) / 9007199254740991.0; }

double ComRandom_nextDouble(ComRandom* g) { return static_cast<double>(next53(g)) * 1.1102230246251565e-16; }
