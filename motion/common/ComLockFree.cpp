/*
 * Implements a lock-free pool of fixed-size slots and a bounded FIFO queue of pointers, both
 * driven by compare-and-swap on 32-bit words that pack a cell index with a tag. Each successful
 * swap raises the tag by one, so a word that changed and changed back no longer matches a stale
 * expected value. The pool chains its free slots through the first four bytes of each slot,
 * starting at head. The queue keeps capacity+1 value cells and link words in one heap block: a
 * free list at freeHead holds unused cells, and a dummy cell sits at head, so push links a cell
 * after tail and pop returns the value of the cell after head. Call construct, then init, before
 * alloc, free, push or pop.
 */
#include "motion/common/ComLockFree.h"

#include <string.h>

namespace {

// idxOf reads this word back as -1, because the arithmetic shift of the signed value keeps the
// ones; emptiness tests therefore check for an index below zero.
const uint32_t kNone = 0xFFFFF000u;  // index all ones, tag 0
// With the sign the 20-bit index reaches 524287, so the queue's count+1 cells, at most 262145,
// fit.
const int32_t kMaxCount = 0x40000;

inline int32_t idxOf(uint32_t w) { return static_cast<int32_t>(w) >> 12; }
inline uint32_t tagOf(uint32_t w) { return w & 0xFFFu; }
// Index -1 becomes twenty one-bits, and the tag wraps modulo 4096.
inline uint32_t pack(int32_t index, uint32_t tag) {
    return (static_cast<uint32_t>(index) << 12) | (tag & 0xFFFu);
}
inline uint32_t ld(const uint32_t* w) { return __atomic_load_n(w, __ATOMIC_ACQUIRE); }
// expected is a local copy, so a failed swap leaves the caller's snapshot untouched and the retry
// loops reload it.
inline bool cas(uint32_t* w, uint32_t expected, uint32_t desired) {
    return __atomic_compare_exchange_n(w, &expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

// Free list over the queue cells (the next index of a free cell is kept in its link word).
int32_t qPopFree(ComLockFreeQueue* q) {
    // Returns -1 when the free list is empty. If another thread takes cell i after the loads,
    // freeHead's tag has moved on, the swap fails and the loop reads again.
    for (;;) {
        uint32_t h = ld(&q->freeHead);
        int32_t i = idxOf(h);
        if (i < 0) return -1;
        int32_t next = idxOf(ld(&q->links[i]));
        if (cas(&q->freeHead, h, pack(next, tagOf(h) + 1))) return i;
    }
}
void qPushFree(ComLockFreeQueue* q, int32_t i) {
    for (;;) {
        uint32_t h = ld(&q->freeHead);
        uint32_t l = ld(&q->links[i]);
        // The freed cell's link takes the current free head, with its own tag bumped; the release
        // store makes it visible before i is published as the new head.
        __atomic_store_n(&q->links[i], pack(idxOf(h), tagOf(l) + 1), __ATOMIC_RELEASE);
        if (cas(&q->freeHead, h, pack(i, tagOf(h) + 1))) return;
    }
}

}  // namespace

// ============================ slot pool ============================
uint32_t ComSlotPool_getSize(int32_t elementSize, int32_t count) {
    // Returns the byte size, or 0xFFFFFFFF for bad arguments or a total above 0xFFFFFFFE;
    // elementSize 2 with count 10 gives stride 4 and 40 bytes.
    if (elementSize < 1 || count < 1 || count > kMaxCount) return 0xFFFFFFFFu;
    // A free slot holds the next free index as an int32, so slots are never narrower than four
    // bytes.
    uint64_t stride = elementSize < 4 ? 4u : static_cast<uint32_t>(elementSize);
    uint64_t v = stride * static_cast<uint64_t>(count);
    return v > 0xFFFFFFFEull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}

uint32_t ComSlotPool_construct(ComSlotPool* p, ComHeap* heap) {
    if (!p) return COM_E_INVALID_ARG;
    // Storage stays null after this, so alloc returns null and free refuses until init succeeds.
    memset(p, 0, sizeof *p);
    p->heap = heap;
    return COM_OK;
}

uint32_t ComSlotPool_init(ComSlotPool* p, int32_t elementSize, int32_t count) {
    if (!p || elementSize < 1 || count < 1 || count > kMaxCount) return COM_E_INVALID_ARG;
    // Any earlier storage goes back to the heap first; if the heap rejects it, init stops with
    // that status.
    uint32_t st = ComSlotPool_release(p);
    if (st) return st;
    uint32_t stride = elementSize < 4 ? 4u : static_cast<uint32_t>(elementSize);
    uint64_t bytes = static_cast<uint64_t>(stride) * count;
    if (bytes > 0xFFFFFFE0ull) return COM_E_NO_MEMORY;  // beyond what one heap request can carry
    p->storage = static_cast<uint8_t*>(ComHeap_alloc(p->heap, static_cast<uint32_t>(bytes)));
    if (!p->storage) return COM_E_NO_MEMORY;
    p->stride = stride;
    // Floor of 0xFFFFFFFF / stride, used by free to turn an address into an index; stride 12 gives
    // 357913941.
    p->reciprocal = 0xFFFFFFFFu / stride;
    p->count = static_cast<uint32_t>(count);
    __atomic_store_n(&p->head, kNone, __ATOMIC_RELEASE);
    // Slots are pushed from the last down, so slot 0 ends on top and allocation first hands out
    // slots in address order.
    for (int32_t i = count - 1; i >= 0; --i) ComSlotPool_free(p, p->storage + static_cast<uint64_t>(i) * stride);
    return COM_OK;
}

void* ComSlotPool_alloc(ComSlotPool* p) {
    if (!p || !p->storage) return nullptr;
    for (;;) {
        uint32_t h = ld(&p->head);
        int32_t i = idxOf(h);
        if (i < 0) return nullptr;
        uint8_t* slot = p->storage + static_cast<uint64_t>(i) * p->stride;
        // The slot's first four bytes hold the next free index; if the slot was taken meanwhile
        // the head's tag differs and the swap below fails.
        int32_t next = __atomic_load_n(reinterpret_cast<int32_t*>(slot), __ATOMIC_ACQUIRE);
        if (cas(&p->head, h, pack(next, tagOf(h) + 1))) return slot;
    }
}

uint32_t ComSlotPool_free(ComSlotPool* p, void* element) {
    if (!p || !element || !p->storage) return COM_E_INVALID_ARG;
    uint64_t offset = static_cast<uint64_t>(static_cast<uint8_t*>(element) - p->storage);
    // Slot index by the multiply-shift reciprocal, exact for offsets inside the storage.
    int32_t i = static_cast<int32_t>((offset * p->reciprocal + 0xFFFFFFFFull) >> 32);
    // With stride 12, offset 24 gives (24 x 357913941 + 0xFFFFFFFF) >> 32 = 2. An offset that is
    // no multiple of the stride uses plain division, which truncates to the slot it lies in.
    if (offset % p->stride != 0) i = static_cast<int32_t>(offset / p->stride);
    for (;;) {
        uint32_t h = ld(&p->head);
        // The old head index goes into the element's first four bytes; the swap's release ordering
        // publishes this relaxed store.
        __atomic_store_n(static_cast<int32_t*>(element), idxOf(h), __ATOMIC_RELAXED);
        if (cas(&p->head, h, pack(i, tagOf(h) + 1))) return COM_OK;
    }
}

uint32_t ComSlotPool_release(ComSlotPool* p) {
    if (!p) return COM_E_INVALID_ARG;
    if (p->storage) {
        // If the heap refuses the block, the pool keeps its fields and returns the heap's status.
        uint32_t st = ComHeap_free(p->heap, p->storage);
        if (st) return st;
    }
    p->storage = nullptr;
    p->stride = p->reciprocal = p->count = 0;
    p->head = kNone;
    return COM_OK;
}

uint32_t ComSlotPool_destroy(ComSlotPool* p) {
    uint32_t st = ComSlotPool_release(p);
    // The record is zeroed even when release failed, which also drops the heap pointer.
    if (p) memset(p, 0, sizeof *p);
    return st;
}

// ============================ queue ============================
uint32_t ComLockFreeQueue_getSize(int32_t n) {
    if (n < 1 || n > kMaxCount) return 0xFFFFFFFFu;
    // 12 bytes for each of n+1 cells, matching init's allocation where pointers are 8 bytes: n = 4
    // gives 60.
    return 12u + 12u * static_cast<uint32_t>(n);
}

uint32_t ComLockFreeQueue_construct(ComLockFreeQueue* q, ComHeap* heap) {
    if (!q) return COM_E_INVALID_ARG;
    memset(q, 0, sizeof *q);
    q->heap = heap;
    return COM_OK;
}

uint32_t ComLockFreeQueue_reset(ComLockFreeQueue* q) {
    if (!q) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    // The record is cleared even if the heap reports a failure; that status is returned.
    if (q->storage) st = ComHeap_free(q->heap, q->storage);
    ComHeap* h = q->heap;
    memset(q, 0, sizeof *q);
    q->heap = h;
    return st;
}

uint32_t ComLockFreeQueue_destroy(ComLockFreeQueue* q) {
    uint32_t st = ComLockFreeQueue_reset(q);
    if (q) memset(q, 0, sizeof *q);
    return st;
}

uint32_t ComLockFreeQueue_init(ComLockFreeQueue* q, int32_t n) {
    if (!q || n < 1 || n > kMaxCount) return COM_E_INVALID_ARG;
    uint32_t st = ComLockFreeQueue_reset(q);
    if (st) return st;
    // Value pointers are 8 bytes on 64-bit targets: size the storage for them and the links.
    uint64_t bytes = (static_cast<uint64_t>(n) + 1) * (sizeof(void*) + 4u);
    if (bytes > 0xFFFFFFE0ull) return COM_E_NO_MEMORY;
    q->storage = static_cast<uint8_t*>(ComHeap_alloc(q->heap, static_cast<uint32_t>(bytes)));
    if (!q->storage) return COM_E_NO_MEMORY;
    // Zeroing leaves every value null and every link tag at 0.
    memset(q->storage, 0, static_cast<size_t>(bytes));
    q->capacity = n;
    q->values = reinterpret_cast<void**>(q->storage);
    // The link words follow the n+1 value pointers.
    q->links = reinterpret_cast<uint32_t*>(q->storage + (static_cast<uint64_t>(n) + 1) * sizeof(void*));
    q->freeHead = kNone;
    // All n+1 cells go on the free list from the highest down, leaving cell 0 on top.
    for (int32_t i = n; i >= 0; --i) qPushFree(q, i);
    // Cell 0 becomes the dummy, leaving n cells for values, which is why capacity is n.
    int32_t dummy = qPopFree(q);
    if (dummy < 0) return COM_E_INVALID_STATE;
    q->values[dummy] = nullptr;
    q->links[dummy] = pack(-1, tagOf(q->links[dummy]));
    q->head = pack(dummy, 0);
    q->tail = pack(dummy, 0);
    q->count = 0;
    return COM_OK;
}

int32_t ComLockFreeQueue_getCapacity(const ComLockFreeQueue* q) { return q ? q->capacity : -1; }
int32_t ComLockFreeQueue_getCount(const ComLockFreeQueue* q) {
    return q ? __atomic_load_n(&q->count, __ATOMIC_ACQUIRE) : -1;
}

int32_t ComLockFreeQueue_push(ComLockFreeQueue* q, void* value) {
    // Returns 1 on success and 0 for a null queue or value, an uninitialised queue or a full one,
    // when the free list is empty.
    if (!q || !value || !q->storage) return 0;
    int32_t cell = qPopFree(q);
    if (cell < 0) return 0;
    __atomic_store_n(&q->values[cell], value, __ATOMIC_RELAXED);
    uint32_t l0 = ld(&q->links[cell]);
    // The value and a cleared link are written before the cell is linked, and the release store
    // orders them ahead of the link swap.
    __atomic_store_n(&q->links[cell], pack(-1, tagOf(l0) + 1), __ATOMIC_RELEASE);
    for (;;) {
        uint32_t t = ld(&q->tail);
        int32_t ti = idxOf(t);
        uint32_t link = ld(&q->links[ti]);
        // Rereading tail confirms that the link just read belongs to the current tail.
        if (t != ld(&q->tail)) continue;
        if (idxOf(link) >= 0) {
            cas(&q->tail, t, pack(idxOf(link), tagOf(t) + 1));  // the tail lags: advance it
            continue;
        }
        // Only one pusher can swap the last cell's link from none to its cell; the count is raised
        // afterwards, and the tail swing may fail because any thread that finds a lagging tail
        // advances it.
        if (cas(&q->links[ti], link, pack(cell, tagOf(link) + 1))) {
            __atomic_fetch_add(&q->count, 1, __ATOMIC_ACQ_REL);
            cas(&q->tail, t, pack(cell, tagOf(t) + 1));
            return 1;
        }
    }
}

void* ComLockFreeQueue_pop(ComLockFreeQueue* q) {
    if (!q || !q->storage) return nullptr;
    for (;;) {
        uint32_t h = ld(&q->head);
        uint32_t t = ld(&q->tail);
        int32_t hi = idxOf(h);
        uint32_t link = ld(&q->links[hi]);
        if (h != ld(&q->head)) continue;
        int32_t next = idxOf(link);
        // A head with no successor means the queue is empty.
        if (next < 0) return nullptr;
        if (idxOf(h) == idxOf(t)) {
            // Head and tail on the same cell while a successor exists means tail lags: help it
            // forward before taking the value.
            cas(&q->tail, t, pack(next, tagOf(t) + 1));
            continue;
        }
        // The value is read before the swap: once head moves, next is the dummy and a later pop
        // can return it to the free list, where a push may overwrite it.
        void* value = __atomic_load_n(&q->values[next], __ATOMIC_ACQUIRE);
        if (cas(&q->head, h, pack(next, tagOf(h) + 1))) {
            __atomic_fetch_sub(&q->count, 1, __ATOMIC_ACQ_REL);
            // The old dummy goes back to the free list; next is now the dummy.
            qPushFree(q, hi);
            return value;
        }
    }
}
