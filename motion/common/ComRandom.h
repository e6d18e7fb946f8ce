// Mersenne Twister generator with parameters held in the record; state on a ComHeap.
#ifndef MOTION_COMMON_COMRANDOM_H
#define MOTION_COMMON_COMRANDOM_H

#include <stdint.h>

#include "motion/common/ComHeap.h"

struct ComRandom {
    int32_t w, n, m, r;
    uint32_t upperMask, lowerMask;
    int32_t u, l, s, t;
    uint32_t a, b, c;
    int32_t index;
    uint32_t* state;
    int32_t kind;  // 1: MT19937 (set by construction), 0: the second parameter set
    ComHeap* heap;
};

uint32_t ComRandom_construct(ComRandom* g, ComHeap* heap);
uint32_t ComRandom_destroy(ComRandom* g);
uint32_t ComRandom_workSize(void);
uint32_t ComRandom_init(ComRandom* g, uint32_t seed);
uint32_t ComRandom_nextU32(ComRandom* g);
int32_t ComRandom_nextRange(ComRandom* g, int32_t lo, int32_t hi);
float ComRandom_nextFloatClosed(ComRandom* g);
float ComRandom_nextFloat(ComRandom* g);
double ComRandom_nextDoubleClosed(ComRandom* g);
double ComRandom_nextDouble(ComRandom* g);

#endif
