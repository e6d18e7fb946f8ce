// Lock-free fixed-size slot pool and bounded FIFO queue of pointers. Shared words pack a 20-bit
// slot index (bits 12..31, all ones = none) with a 12-bit modification tag (bits 0..11).
#ifndef MOTION_COMMON_COMLOCKFREE_H
#define MOTION_COMMON_COMLOCKFREE_H

#include <stdint.h>

#include "motion/common/ComHeap.h"

struct ComSlotPool {
    ComHeap* heap;
    uint8_t* storage;
    uint32_t stride;
    uint32_t reciprocal;
    uint32_t head;  // packed
    uint32_t count;
};

uint32_t ComSlotPool_getSize(int32_t elementSize, int32_t count);
uint32_t ComSlotPool_construct(ComSlotPool* p, ComHeap* heap);
uint32_t ComSlotPool_init(ComSlotPool* p, int32_t elementSize, int32_t count);
void* ComSlotPool_alloc(ComSlotPool* p);
uint32_t ComSlotPool_free(ComSlotPool* p, void* element);
uint32_t ComSlotPool_release(ComSlotPool* p);
uint32_t ComSlotPool_destroy(ComSlotPool* p);

struct ComLockFreeQueue {
    ComHeap* heap;
    int32_t capacity;
    uint8_t* storage;
    void** values;    // capacity + 1
    uint32_t* links;  // capacity + 1 packed words
    uint32_t freeHead;
    uint32_t head;
    uint32_t tail;
    int32_t count;
};

uint32_t ComLockFreeQueue_getSize(int32_t n);
uint32_t ComLockFreeQueue_construct(ComLockFreeQueue* q, ComHeap* heap);
uint32_t ComLockFreeQueue_init(ComLockFreeQueue* q, int32_t n);
uint32_t ComLockFreeQueue_destroy(ComLockFreeQueue* q);
uint32_t ComLockFreeQueue_reset(ComLockFreeQueue* q);
int32_t ComLockFreeQueue_getCapacity(const ComLockFreeQueue* q);
int32_t ComLockFreeQueue_getCount(const ComLockFreeQueue* q);
int32_t ComLockFreeQueue_push(ComLockFreeQueue* q, void* value);
void* ComLockFreeQueue_pop(ComLockFreeQueue* q);

#endif
