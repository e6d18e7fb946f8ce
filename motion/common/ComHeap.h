// Boundary-tag allocator over a caller-supplied block: the only allocator of the motion engine.
#ifndef MOTION_COMMON_COMHEAP_H
#define MOTION_COMMON_COMHEAP_H

#include <stddef.h>
#include <stdint.h>

#include "motion/common/ComStatus.h"

// The free-list head is the pair (freeNext, freePrev); both fields must stay adjacent because
// the head is used as a list node whose links sit at offsets 0 and 8.
struct ComHeap {
    uint32_t lock;   // spin-lock word: 0 free, 1 held
    uint8_t* first;  // header of the first block (null when empty)
    uint8_t* end;    // header of the end marker (null when empty)
    void* freeNext;  // first free block (payload address) or the head itself
    void* freePrev;  // last free block or the head itself
    uint32_t used;   // bytes allocated, counted as whole block sizes
    uint32_t peak;   // highest value of used since init
};

uint32_t ComHeap_init(ComHeap* heap, void* block, uint32_t size);
void* ComHeap_alloc(ComHeap* heap, uint32_t n);
uint32_t ComHeap_free(ComHeap* heap, void* p);
uint32_t ComHeap_finalize(ComHeap* heap);
uint32_t ComHeap_destroy(ComHeap* heap);
void ComHeap_swap(ComHeap* a, ComHeap* b);
uint32_t ComHeap_getUsedBytes(const ComHeap* heap);
uint32_t ComHeap_getPeakBytes(const ComHeap* heap);
uint32_t ComHeap_getLargestFree(ComHeap* heap);
int32_t ComHeap_isValid(ComHeap* heap);
uint32_t ComHeap_check(ComHeap* heap);

// The shared marker returned for zero-byte requests (read-only, never written).
const void* ComHeap_emptyMarker(void);

#endif
