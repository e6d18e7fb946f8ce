// Boundary-tag heap: every block carries its size and a used bit at both ends, free blocks form
// one circular doubly linked list (first fit, split, merge with both neighbours on free).
#include "motion/common/ComHeap.h"

#include <string.h>

#include "platform/memory/MemShadow.h"

namespace {

alignas(16) const uint8_t kEmptyMarker[16] = {0};

// Every word of bookkeeping (a tag, a free block's links) sits in an 8-byte granule of its own:
// a header is the granule before a payload, the links fill a free payload's first 16 bytes. In
// the builds that check memory everything but the live blocks' bytes is unaddressable, so each
// access opens the word's granule and closes it again (memshadow: nothing in other builds).
inline uint32_t rd32(const uint8_t* p) {
    memshadow::Scoped open(p, 4);
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}
inline void wr32(uint8_t* p, uint32_t v) {
    memshadow::Scoped open(p, 4);
    memcpy(p, &v, 4);
}

inline uint8_t* headNode(ComHeap* h) { return reinterpret_cast<uint8_t*>(&h->freeNext); }

// The links of a free-list node: a free block's payload, or the head inside the heap record
// (which is the caller's memory and is never closed).
inline uint8_t* rdPtr(ComHeap* h, const void* node, int off) {
    const uint8_t* at = static_cast<const uint8_t*>(node) + off;
    uint8_t* v;
    if (node == headNode(h)) {
        memcpy(&v, at, sizeof v);
    } else {
        memshadow::Scoped open(at, sizeof v);
        memcpy(&v, at, sizeof v);
    }
    return v;
}
inline void wrPtr(ComHeap* h, void* node, int off, void* v) {
    uint8_t* at = static_cast<uint8_t*>(node) + off;
    if (node == headNode(h)) {
        memcpy(at, &v, sizeof v);
    } else {
        memshadow::Scoped open(at, sizeof v);
        memcpy(at, &v, sizeof v);
    }
}

inline uint8_t* nextOf(ComHeap* h, const void* node) { return rdPtr(h, node, 0); }
inline uint8_t* prevOf(ComHeap* h, const void* node) { return rdPtr(h, node, 8); }
inline void setNext(ComHeap* h, void* node, void* v) { wrPtr(h, node, 0, v); }
inline void setPrev(ComHeap* h, void* node, void* v) { wrPtr(h, node, 8, v); }

inline void spinLock(uint32_t* w) {
    for (;;) {
        while (__atomic_load_n(w, __ATOMIC_RELAXED) != 0) {
        }
        uint32_t expected = 0;
        if (__atomic_compare_exchange_n(w, &expected, 1u, true, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) return;
    }
}
inline void spinUnlock(uint32_t* w) { __atomic_store_n(w, 0u, __ATOMIC_RELEASE); }

// A damaged heap structure is a program error: stop at once, holding the lock.
[[noreturn]] inline void fatal() { __builtin_trap(); }

inline bool aligned16(const void* p) { return (reinterpret_cast<uintptr_t>(p) & 15u) == 0; }

// Checks the block whose header is H: bounds, size, footer equal to the header tag.
// Returns the tag.
uint32_t checkBlock(const ComHeap* h, const uint8_t* H) {
    if (!aligned16(H + 8) || H < h->first || H >= h->end) fatal();
    uint32_t tag = rd32(H + 4);
    uint32_t size = tag & ~15u;
    if ((tag & 14u) != 0 || size < 32) fatal();
    if (static_cast<size_t>(h->end - H) < size) fatal();
    if (rd32(H + size) != tag) fatal();
    return tag;
}

bool linkOk(ComHeap* h, const uint8_t* link) {
    if (link == headNode(h)) return true;
    if (!aligned16(link)) return false;
    return link >= h->first + 8 && link < h->end;
}

// Checks a free-list node (payload address) with its links.
uint32_t checkNode(ComHeap* h, uint8_t* node) {
    if (!aligned16(node)) fatal();
    uint32_t tag = checkBlock(h, node - 8);
    if (tag & 1u) fatal();
    uint8_t* n = nextOf(h, node);
    uint8_t* p = prevOf(h, node);
    if (!linkOk(h, n) || !linkOk(h, p)) fatal();
    if (prevOf(h, n) != node || nextOf(h, p) != node) fatal();
    return tag;
}

void unlinkNode(ComHeap* h, uint8_t* node) {
    uint8_t* n = nextOf(h, node);
    uint8_t* p = prevOf(h, node);
    setNext(h, p, n);
    setPrev(h, n, p);
}

void pushFront(ComHeap* h, uint8_t* node) {
    uint8_t* head = headNode(h);
    uint8_t* first = nextOf(h, head);
    setNext(h, node, first);
    setPrev(h, node, head);
    setPrev(h, first, node);
    setNext(h, head, node);
}

// Walks every block from first to end; returns whether a used block was met.
bool walkAll(ComHeap* h) {
    bool anyUsed = false;
    uint8_t* H = h->first;
    while (H != h->end) {
        uint32_t tag = checkBlock(h, H);
        if (tag & 1u) {
            anyUsed = true;
        } else {
            uint8_t* node = H + 8;
            checkNode(h, node);
            uint8_t* cur = nextOf(h, headNode(h));
            for (;;) {
                if (cur == headNode(h)) fatal();  // free block missing from the list
                if (cur == node) break;
                checkNode(h, cur);
                cur = nextOf(h, cur);
            }
        }
        H += tag & ~15u;
    }
    if (rd32(h->end + 4) != 1u) fatal();
    return anyUsed;
}

void clearRecord(ComHeap* h) {
    h->first = nullptr;
    h->end = nullptr;
    h->freeNext = nullptr;
    h->freePrev = nullptr;
    h->used = 0;
    h->peak = 0;
}

}  // namespace

const void* ComHeap_emptyMarker(void) { return kEmptyMarker; }

uint32_t ComHeap_init(ComHeap* heap, void* block, uint32_t size) {
    if (!heap) return COM_E_INVALID_ARG;
    heap->lock = 0;
    spinLock(&heap->lock);
    clearRecord(heap);
    heap->freeNext = headNode(heap);
    heap->freePrev = headNode(heap);
    if (!block) {
        spinUnlock(&heap->lock);
        return size == 0 ? COM_OK : COM_E_INVALID_ARG;
    }
    uintptr_t b = reinterpret_cast<uintptr_t>(block);
    uintptr_t F = ((b + 23u) & ~static_cast<uintptr_t>(15)) - 8u;
    uintptr_t E = ((b + size - 8u) & ~static_cast<uintptr_t>(15)) - 8u;
    if (size < 8 || E < F || E - F < 32) {
        // Too small for one minimum block and the end marker: the heap stays empty.
        heap->first = nullptr;
        heap->end = nullptr;
        spinUnlock(&heap->lock);
        return COM_E_INVALID_ARG;
    }
    uint8_t* f = reinterpret_cast<uint8_t*>(F);
    uint8_t* e = reinterpret_cast<uint8_t*>(E);
    heap->first = f;
    heap->end = e;
    uint32_t bsz = static_cast<uint32_t>(E - F);
    // From the first header to the end marker nothing is addressable until it is handed out.
    memshadow::Retire(f, bsz + 8u);
    wr32(f, 1u);
    wr32(f + 4, bsz);
    wr32(e, bsz);
    wr32(e + 4, 1u);
    pushFront(heap, f + 8);
    spinUnlock(&heap->lock);
    return COM_OK;
}

void* ComHeap_alloc(ComHeap* heap, uint32_t n) {
    if (n == 0) return const_cast<uint8_t*>(kEmptyMarker);
    if (!heap) return nullptr;
    if (n > 0xFFFFFFFFu - 23u) return nullptr;  // the rounded block size would not fit 32 bits
    uint32_t need = n + 8u;
    if (need < 24u) need = 24u;
    need = (need + 15u) & ~15u;
    spinLock(&heap->lock);
    if (!heap->first) {
        spinUnlock(&heap->lock);
        return nullptr;
    }
    uint8_t* head = headNode(heap);
    uint8_t* node = nextOf(heap, head);
    while (node != head) {
        uint32_t tag = checkNode(heap, node);
        uint32_t size = tag;
        if (size >= need) {
            unlinkNode(heap, node);
            uint8_t* H = node - 8;
            uint32_t blockSize = size;
            if (size >= need + 24u) {
                uint8_t* R = H + need;
                uint32_t rest = size - need;
                wr32(R + 4, rest);
                wr32(R + rest, rest);
                wr32(R, need);  // footer of the allocated block (used bit set below)
                pushFront(heap, R + 8);
                blockSize = need;
            }
            heap->used += blockSize;
            if (heap->used > heap->peak) heap->peak = heap->used;
            wr32(H + 4, blockSize | 1u);
            wr32(H + blockSize, blockSize | 1u);
            // The caller owns its n bytes; the rounding up to the block size stays closed.
            memshadow::HandOut(node, n);
            spinUnlock(&heap->lock);
            return node;
        }
        node = nextOf(heap, node);
    }
    spinUnlock(&heap->lock);
    return nullptr;
}

uint32_t ComHeap_free(ComHeap* heap, void* ptr) {
    if (!ptr || ptr == kEmptyMarker) return COM_OK;
    if (!heap) fatal();
    spinLock(&heap->lock);
    if (!heap->first) fatal();
    uint8_t* p = static_cast<uint8_t*>(ptr);
    if (!aligned16(p)) fatal();
    uint8_t* H = p - 8;
    uint32_t tag = checkBlock(heap, H);
    if (!(tag & 1u)) fatal();  // double free
    uint32_t size = tag & ~15u;
    // Nothing of a freed block stays addressable, its rounding included (closed already).
    memshadow::Retire(p, size - 8u);
    heap->used -= size;
    uint8_t* M = H;
    uint32_t msize = size;
    uint32_t prevTag = rd32(H);
    if (!(prevTag & 1u)) {
        uint32_t psize = prevTag & ~15u;
        if (psize < 32 || static_cast<size_t>(H - heap->first) < psize) fatal();
        uint8_t* P = H - psize;
        checkNode(heap, P + 8);
        unlinkNode(heap, P + 8);
        M = P;
        msize += psize;
    }
    uint8_t* N = M + msize;
    uint32_t ntag = rd32(N + 4);
    if (N != heap->end && !(ntag & 1u)) {
        uint32_t nsize = checkNode(heap, N + 8);
        unlinkNode(heap, N + 8);
        msize += nsize;
    }
    wr32(M + 4, msize);
    wr32(M + msize, msize);
    pushFront(heap, M + 8);
    spinUnlock(&heap->lock);
    return COM_OK;
}

uint32_t ComHeap_finalize(ComHeap* heap) {
    if (!heap) return COM_E_INVALID_ARG;
    spinLock(&heap->lock);
    if (!heap->first || heap->first >= heap->end) {
        clearRecord(heap);
        spinUnlock(&heap->lock);
        return COM_OK;
    }
    bool anyUsed = walkAll(heap);
    // The buffer goes back to its owner addressable, live blocks and bookkeeping alike.
    memshadow::GiveBack(heap->first, static_cast<size_t>(heap->end - heap->first) + 8u);
    clearRecord(heap);
    spinUnlock(&heap->lock);
    return anyUsed ? COM_E_INVALID_STATE : COM_OK;
}

uint32_t ComHeap_destroy(ComHeap* heap) { return ComHeap_finalize(heap); }

void ComHeap_swap(ComHeap* a, ComHeap* b) {
    if (!a || !b || a == b) return;
    ComHeap t = *a;
    *a = *b;
    *b = t;
    // The list heads live inside the records: re-point the links that name them.
    ComHeap* hs[2] = {a, b};
    ComHeap* olds[2] = {b, a};
    for (int i = 0; i < 2; ++i) {
        ComHeap* h = hs[i];
        uint8_t* oldHead = reinterpret_cast<uint8_t*>(&olds[i]->freeNext);
        uint8_t* newHead = headNode(h);
        if (h->freeNext == nullptr) {
            // cleared record: nothing to re-point
        } else if (h->freeNext == oldHead) {
            h->freeNext = newHead;
            h->freePrev = newHead;
        } else {
            setPrev(h, h->freeNext, newHead);
            setNext(h, h->freePrev, newHead);
        }
    }
}

uint32_t ComHeap_getUsedBytes(const ComHeap* heap) { return heap ? heap->used : 0; }
uint32_t ComHeap_getPeakBytes(const ComHeap* heap) { return heap ? heap->peak : 0; }

uint32_t ComHeap_getLargestFree(ComHeap* heap) {
    if (!heap) return 0;
    spinLock(&heap->lock);
    uint32_t best = 0;
    if (heap->first) {
        uint8_t* head = headNode(heap);
        for (uint8_t* n = nextOf(heap, head); n != head; n = nextOf(heap, n)) {
            uint32_t s = checkNode(heap, n);
            if (s > best) best = s;
        }
    }
    spinUnlock(&heap->lock);
    return best ? best - 8u : 0u;
}

int32_t ComHeap_isValid(ComHeap* heap) {
    if (!heap) return 1;
    spinLock(&heap->lock);
    if (heap->first && heap->first < heap->end) walkAll(heap);
    spinUnlock(&heap->lock);
    return 1;
}

uint32_t ComHeap_check(ComHeap* heap) {
    ComHeap_isValid(heap);
    return COM_OK;
}
