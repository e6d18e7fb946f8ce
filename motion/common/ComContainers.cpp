/*
 * Provides containers of fixed-size elements whose memory comes from a ComHeap: a growable vector
 * with optional construct, destroy and copy callbacks, a binary max-heap queue that keeps its
 * elements in such a vector, a double-ended ring addressed by absolute begin and end positions
 * taken modulo its capacity, and int32 and int64 max-heaps over plain arrays. Most calls return a
 * COM_ status code. The vector and ring run the construct callback before a slot is first copied
 * into, and the destroy callback before a slot is released. Each struct is set up by its init call
 * and zeroed by its destroy call.
 */
#include "motion/common/ComContainers.h"

#include <string.h>

namespace {

// The offset is computed in 64 bits, so index times element size cannot overflow int32.
inline uint8_t* elemAt(uint8_t* base, int32_t i, int32_t es) { return base + static_cast<int64_t>(i) * es; }

// With no copy callback the bytes are moved with memmove, which also tolerates a destination equal
// to the source.
inline void copyElem(ComElemCopy cp, void* d, const void* s, int32_t es) {
    if (cp) cp(d, s, es);
    else memmove(d, s, static_cast<size_t>(es));
}

// Smallest power of two strictly greater than n (n | n>>1 | ... then + 1), at least minCap.
int64_t growCapacity(int32_t n, int32_t minCap) {
    uint32_t v = static_cast<uint32_t>(n);
    v |= v >> 1;
    v |= v >> 2;
    v |= v >> 4;
    v |= v >> 8;
    v |= v >> 16;
    // For n = 5, v becomes 7 and c = 8; for n = 8, v becomes 15 and c = 16; n = 0 gives 1, which
    // is then raised to minCap.
    int64_t c = static_cast<int64_t>(v) + 1;
    return c < minCap ? minCap : c;
}

}  // namespace

// ============================ ComVector ============================
uint32_t ComVector_init(ComVector* v, ComHeap* heap, int32_t elementSize) {
    if (!v || elementSize < 1) return COM_E_INVALID_ARG;
    // The whole struct is zeroed, so an earlier buffer is forgotten, not freed. The context
    // defaults to the heap and the smallest capacity to 4.
    memset(v, 0, sizeof *v);
    v->heap = heap;
    v->minCapacity = 4;
    v->elementSize = elementSize;
    v->context = heap;
    return COM_OK;
}

uint32_t ComVector_setCallbacks(ComVector* v, void* context, ComElemConstruct c, ComElemDestroy d, ComElemCopy cp) {
    if (!v) return COM_E_INVALID_ARG;
    v->construct = c;
    v->destroy = d;
    v->copy = cp;
    // A null context keeps the current one, which is the heap after init.
    if (context) v->context = context;
    return COM_OK;
}

uint32_t ComVector_resize(ComVector* v, int32_t n) {
    if (!v || n < 0) return COM_E_INVALID_ARG;
    int32_t es = v->elementSize;
    if (v->destroy)
        for (int32_t i = n; i < v->size; ++i) v->destroy(elemAt(v->data, i, es));
    int32_t keep = v->size < n ? v->size : n;
    // The buffer is reallocated when it is too small or more than four times n. For example,
    // capacity 16 shrinks to 4 when n is 3 but stays at 16 when n is 4, and n = 0 with capacity 0
    // allocates nothing.
    if (static_cast<int64_t>(v->capacity) > 4ll * n || v->capacity < n) {
        int64_t cap = growCapacity(n, v->minCapacity);
        if (cap != v->capacity) {
            uint64_t bytes = static_cast<uint64_t>(cap) * static_cast<uint64_t>(es);
            // Sizes above 0xFFFFFFE0 bytes are refused because the allocation size is passed as
            // uint32_t.
            uint8_t* nd = bytes <= 0xFFFFFFE0ull ? static_cast<uint8_t*>(ComHeap_alloc(v->heap, static_cast<uint32_t>(bytes)))
                                                  : nullptr;
            if (!nd) {
                // When allocation fails the vector is emptied: the survivors are destroyed, the
                // old buffer is freed, and size and capacity become 0.
                if (v->destroy)
                    for (int32_t i = 0; i < keep; ++i) v->destroy(elemAt(v->data, i, es));
                ComHeap_free(v->heap, v->data);
                v->data = nullptr;
                v->size = 0;
                v->capacity = 0;
                return COM_E_NO_MEMORY;
            }
            // Each survivor's new slot is constructed and then copied into; only afterwards are
            // the old elements destroyed and the old buffer freed.
            if (v->construct)
                for (int32_t i = 0; i < keep; ++i) v->construct(elemAt(nd, i, es), v->context);
            if (v->copy) {
                for (int32_t i = 0; i < keep; ++i) v->copy(elemAt(nd, i, es), elemAt(v->data, i, es), es);
            } else if (keep > 0) {
                memcpy(nd, v->data, static_cast<size_t>(keep) * es);
            }
            if (v->destroy)
                for (int32_t i = 0; i < keep; ++i) v->destroy(elemAt(v->data, i, es));
            ComHeap_free(v->heap, v->data);
            v->data = nd;
            v->capacity = static_cast<int32_t>(cap);
        }
    }
    // v->size is still the old size here, so only the slots added by the growth are constructed,
    // whether or not the buffer moved.
    if (v->construct)
        for (int32_t i = v->size; i < n; ++i) v->construct(elemAt(v->data, i, es), v->context);
    v->size = n;
    return COM_OK;
}

uint32_t ComVector_pushBack(ComVector* v, const void* element) {
    if (!v || !element) return COM_E_INVALID_ARG;
    uint32_t st = ComVector_resize(v, v->size + 1);
    if (st) return st;
    // The new last slot was already constructed by the resize, and the element is copied over it.
    copyElem(v->copy, elemAt(v->data, v->size - 1, v->elementSize), element, v->elementSize);
    return COM_OK;
}

uint32_t ComVector_insert(ComVector* v, int32_t index, const void* element) {
    // index may equal size, which appends.
    if (!v || !element || index < 0 || index > v->size) return COM_E_INVALID_ARG;
    uint32_t st = ComVector_resize(v, v->size + 1);
    if (st) return st;
    int32_t es = v->elementSize;
    // Elements from index onward shift one slot toward the end, last first, so each is copied
    // before its old slot is overwritten.
    for (int32_t i = v->size - 1; i > index; --i) copyElem(v->copy, elemAt(v->data, i, es), elemAt(v->data, i - 1, es), es);
    copyElem(v->copy, elemAt(v->data, index, es), element, es);
    return COM_OK;
}

uint32_t ComVector_erase(ComVector* v, int32_t index) {
    if (!v || index < 0 || index >= v->size) return COM_E_INVALID_ARG;
    int32_t es = v->elementSize;
    // The tail shifts left over the erased slot; the resize then destroys the now-duplicate last
    // slot and may shrink the buffer.
    for (int32_t i = index; i + 1 < v->size; ++i) copyElem(v->copy, elemAt(v->data, i, es), elemAt(v->data, i + 1, es), es);
    return ComVector_resize(v, v->size - 1);
}

uint32_t ComVector_copyFrom(ComVector* dst, const ComVector* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    if (dst == src) return COM_OK;
    // Both vectors must share element size, context and all three callbacks; otherwise INVALID_ARG
    // is returned and dst is untouched.
    if (dst->elementSize != src->elementSize || dst->context != src->context || dst->construct != src->construct ||
        dst->destroy != src->destroy || dst->copy != src->copy)
        return COM_E_INVALID_ARG;
    // minCapacity is taken from src before the resize, so the reallocation uses src's minimum.
    dst->minCapacity = src->minCapacity;
    uint32_t st = ComVector_resize(dst, src->size);
    if (st) return st;
    int32_t es = src->elementSize;
    // Every element in 0..size-1 is then overwritten, including those dst already held.
    if (dst->copy) {
        for (int32_t i = 0; i < src->size; ++i) dst->copy(elemAt(dst->data, i, es), elemAt(src->data, i, es), es);
    } else if (src->size > 0) {
        memcpy(dst->data, src->data, static_cast<size_t>(src->size) * es);
    }
    return COM_OK;
}

uint32_t ComVector_clear(ComVector* v) {
    if (!v) return COM_E_INVALID_ARG;
    if (v->destroy)
        for (int32_t i = 0; i < v->size; ++i) v->destroy(elemAt(v->data, i, v->elementSize));
    // The buffer is freed, so capacity returns to 0, while the heap and callbacks stay set for
    // reuse.
    uint32_t st = ComHeap_free(v->heap, v->data);
    v->data = nullptr;
    v->size = 0;
    v->capacity = 0;
    return st;
}

uint32_t ComVector_reset(ComVector* v) { return ComVector_clear(v); }

uint32_t ComVector_destroy(ComVector* v) {
    uint32_t st = ComVector_clear(v);
    // Unlike clear, this also wipes the heap pointer and callbacks, so ComVector_init is needed
    // before reuse.
    if (v) memset(v, 0, sizeof *v);
    return st;
}

void* ComVector_at(const ComVector* v, int32_t index) {
    if (!v || index < 0 || index >= v->size) return nullptr;
    return elemAt(v->data, index, v->elementSize);
}

// ============================ ComHeapQueue ============================
namespace {
// With no compare callback, the first 4 bytes of each element are read as int32 through memcpy,
// avoiding unaligned loads, and compared by subtraction.
inline int32_t cmpElem(const ComHeapQueue* q, const void* a, const void* b) {
    if (q->compare) return q->compare(a, b);
    int32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x - y;
}
}  // namespace

uint32_t ComHeapQueue_init(ComHeapQueue* q, ComHeap* heap, int32_t elementSize) {
    if (!q) return COM_E_INVALID_ARG;
    if (elementSize < 4) return COM_E_INVALID_ARG;  // the default order reads the first i32
    q->compare = nullptr;
    return ComVector_init(&q->vector, heap, elementSize);
}

uint32_t ComHeapQueue_setCallbacks(ComHeapQueue* q, void* context, ComElemConstruct c, ComElemDestroy d,
                                   ComElemCopy cp, ComElemCompare cmp) {
    if (!q) return COM_E_INVALID_ARG;
    // A null cmp restores the default first-int32 order.
    q->compare = cmp;
    return ComVector_setCallbacks(&q->vector, context, c, d, cp);
}

uint32_t ComHeapQueue_push(ComHeapQueue* q, const void* element) {
    if (!q || !element) return COM_E_INVALID_ARG;
    ComVector* v = &q->vector;
    int32_t i = v->size;
    uint32_t st = ComVector_resize(v, v->size + 1);
    if (st) return st;
    int32_t es = v->elementSize;
    while (i > 0) {
        int32_t p = (i - 1) / 2;
        // Max-heap sift-up: parents that compare below the new element move down into the hole,
        // and an equal parent stops the climb.
        if (cmpElem(q, elemAt(v->data, p, es), element) >= 0) break;
        copyElem(v->copy, elemAt(v->data, i, es), elemAt(v->data, p, es), es);
        i = p;
    }
    copyElem(v->copy, elemAt(v->data, i, es), element, es);
    return COM_OK;
}

// Index 0 holds the element that compares largest.
void* ComHeapQueue_top(const ComHeapQueue* q) { return q ? q->vector.data : nullptr; }

uint32_t ComHeapQueue_pop(ComHeapQueue* q) {
    if (!q) return COM_E_INVALID_ARG;
    ComVector* v = &q->vector;
    if (v->size == 0) return COM_E_INVALID_STATE;
    int32_t es = v->elementSize;
    // For example, with [9, 7, 8, 5], m is 3 and last is 5. The root's larger child 8 moves up
    // into the hole, and the hole moves to 2, which has no children below 3. So 5 lands there and
    // the resize gives [8, 7, 5].
    int32_t m = v->size - 1;
    const uint8_t* last = elemAt(v->data, m, es);
    int32_t h = 0;
    // Children are taken only from 0..m-1, so the last element, which fills the hole, is never
    // compared with itself.
    while (2 * h + 1 < m) {
        int32_t c = 2 * h + 1;
        if (c + 1 < m && cmpElem(q, elemAt(v->data, c + 1, es), elemAt(v->data, c, es)) >= 0) c = c + 1;
        if (cmpElem(q, last, elemAt(v->data, c, es)) >= 0) break;
        copyElem(v->copy, elemAt(v->data, h, es), elemAt(v->data, c, es), es);
        h = c;
    }
    // h equals m only when one element remained, and then nothing is moved.
    if (h != m) copyElem(v->copy, elemAt(v->data, h, es), last, es);
    // The resize runs after the move because last points into the slot that the resize destroys.
    return ComVector_resize(v, m);
}

uint32_t ComHeapQueue_clear(ComHeapQueue* q) { return q ? ComVector_clear(&q->vector) : COM_E_INVALID_ARG; }
uint32_t ComHeapQueue_removeAll(ComHeapQueue* q) { return ComHeapQueue_clear(q); }
uint32_t ComHeapQueue_reset(ComHeapQueue* q) { return ComHeapQueue_clear(q); }
uint32_t ComHeapQueue_destroy(ComHeapQueue* q) {
    if (!q) return COM_E_INVALID_ARG;
    // The compare callback is cleared too, so a later init starts from the default order.
    uint32_t st = ComVector_destroy(&q->vector);
    q->compare = nullptr;
    return st;
}

// ============================ ComRing ============================
namespace {
inline uint8_t* ringSlot(const ComRing* r, int32_t abs) {
    // The slot is the absolute position modulo capacity, lifted into 0..capacity-1 when the
    // remainder is negative.
    int32_t s = abs % r->capacity;
    if (s < 0) s += r->capacity;
    return elemAt(r->data, s, r->elementSize);
}

uint32_t ringGrow(ComRing* r) {
    int32_t size = r->end - r->begin;
    // The ring grows only when it has no buffer or every slot is full.
    if (r->capacity > 0 && size < r->capacity) return COM_OK;
    // Capacity doubles, 4 becoming 8 and 8 becoming 16, and the first buffer gets minCapacity.
    int64_t cap = growCapacity(r->capacity, r->minCapacity);
    uint64_t bytes = static_cast<uint64_t>(cap) * r->elementSize;
    // Capacities above 2^30 elements or sizes above 0xFFFFFFE0 bytes are refused.
    if (cap > 0x40000000 || bytes > 0xFFFFFFE0ull) return COM_E_NO_MEMORY;
    uint8_t* nd = static_cast<uint8_t*>(ComHeap_alloc(r->heap, static_cast<uint32_t>(bytes)));
    if (!nd) return COM_E_NO_MEMORY;
    int32_t es = r->elementSize;
    for (int32_t i = r->begin; i < r->end; ++i) {
        // Each element keeps its absolute position and moves to that position modulo the new
        // capacity, so begin and end stay valid unchanged.
        uint8_t* d = elemAt(nd, static_cast<int32_t>(((i % cap) + cap) % cap), es);
        if (r->construct) r->construct(d, r->context);
        copyElem(r->copy, d, ringSlot(r, i), es);
        if (r->destroy) r->destroy(ringSlot(r, i));
    }
    ComHeap_free(r->heap, r->data);
    r->data = nd;
    r->capacity = static_cast<int32_t>(cap);
    return COM_OK;
}
}  // namespace

uint32_t ComRing_init(ComRing* r, ComHeap* heap, int32_t elementSize) {
    if (!r || elementSize < 1) return COM_E_INVALID_ARG;
    memset(r, 0, sizeof *r);
    r->heap = heap;
    r->minCapacity = 4;
    r->elementSize = elementSize;
    r->context = heap;
    return COM_OK;
}

uint32_t ComRing_setCallbacks(ComRing* r, void* context, ComElemConstruct c, ComElemDestroy d, ComElemCopy cp) {
    if (!r) return COM_E_INVALID_ARG;
    r->construct = c;
    r->destroy = d;
    r->copy = cp;
    if (context) r->context = context;
    return COM_OK;
}

uint32_t ComRing_pushBack(ComRing* r, const void* element) {
    if (!r || !element) return COM_E_INVALID_ARG;
    uint32_t st = ringGrow(r);
    if (st) return st;
    uint8_t* d = ringSlot(r, r->end);
    if (r->construct) r->construct(d, r->context);
    copyElem(r->copy, d, element, r->elementSize);
    ++r->end;
    return COM_OK;
}

uint32_t ComRing_pushFront(ComRing* r, const void* element) {
    if (!r || !element) return COM_E_INVALID_ARG;
    uint32_t st = ringGrow(r);
    if (st) return st;
    // When begin is 0, both ends are first shifted up by capacity so begin stays non-negative.
    // Positions congruent modulo capacity name the same slot, so with capacity 8, begin 0 and end
    // 3 become 8 and 11, and then begin becomes 7.
    if (r->begin == 0) {
        r->begin += r->capacity;
        r->end += r->capacity;
    }
    --r->begin;
    uint8_t* d = ringSlot(r, r->begin);
    if (r->construct) r->construct(d, r->context);
    copyElem(r->copy, d, element, r->elementSize);
    return COM_OK;
}

uint32_t ComRing_popBack(ComRing* r) {
    if (!r) return COM_E_INVALID_ARG;
    if (r->end == r->begin) return COM_E_INVALID_STATE;
    --r->end;
    if (r->destroy) r->destroy(ringSlot(r, r->end));
    return COM_OK;
}

uint32_t ComRing_popFront(ComRing* r) {
    if (!r) return COM_E_INVALID_ARG;
    if (r->end == r->begin) return COM_E_INVALID_STATE;
    if (r->destroy) r->destroy(ringSlot(r, r->begin));
    ++r->begin;
    // Once begin reaches capacity, both ends drop by capacity, keeping begin in 0..capacity-1.
    if (r->begin >= r->capacity) {
        r->begin -= r->capacity;
        r->end -= r->capacity;
    }
    return COM_OK;
}

void* ComRing_front(const ComRing* r) { return (r && r->end > r->begin) ? ringSlot(r, r->begin) : nullptr; }
void* ComRing_back(const ComRing* r) { return (r && r->end > r->begin) ? ringSlot(r, r->end - 1) : nullptr; }
// i counts from the front, with 0 the front element.
void* ComRing_at(const ComRing* r, int32_t i) {
    return (r && i >= 0 && i < r->end - r->begin) ? ringSlot(r, r->begin + i) : nullptr;
}
int32_t ComRing_size(const ComRing* r) { return r ? r->end - r->begin : 0; }

uint32_t ComRing_clear(ComRing* r) {
    if (!r) return COM_E_INVALID_ARG;
    if (r->destroy)
        for (int32_t i = r->begin; i < r->end; ++i) r->destroy(ringSlot(r, i));
    uint32_t st = ComHeap_free(r->heap, r->data);
    r->data = nullptr;
    r->begin = r->end = 0;
    r->capacity = 0;
    return st;
}

uint32_t ComRing_copyFrom(ComRing* dst, const ComRing* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    if (dst == src) return COM_OK;
    // Unlike the vector copy, the context is not compared.
    if (dst->elementSize != src->elementSize || dst->construct != src->construct || dst->destroy != src->destroy ||
        dst->copy != src->copy)
        return COM_E_INVALID_ARG;
    // dst is cleared first, and copying stops at the first failed push, leaving dst with the
    // elements pushed so far.
    uint32_t st = ComRing_clear(dst);
    for (int32_t i = src->begin; i < src->end && !st; ++i) st = ComRing_pushBack(dst, ringSlot(src, i));
    return st;
}

uint32_t ComRing_destroy(ComRing* r) {
    uint32_t st = ComRing_clear(r);
    // The heap pointer and callbacks are wiped as well, so ComRing_init is needed before reuse.
    if (r) memset(r, 0, sizeof *r);
    return st;
}

// ============================ integer heaps ============================
namespace {
template <typename H, typename T>
uint32_t ihReserve(H* h, int32_t n) {
    if (!h) return COM_E_INVALID_ARG;
    // Reserve only grows; a request at or below capacity does nothing, and the size live elements
    // are copied to the new buffer.
    if (n <= h->capacity) return COM_OK;
    uint64_t bytes = static_cast<uint64_t>(n) * sizeof(T);
    if (bytes > 0xFFFFFFE0ull) return COM_E_NO_MEMORY;
    T* nd = static_cast<T*>(ComHeap_alloc(h->heap, static_cast<uint32_t>(bytes)));
    if (!nd) return COM_E_NO_MEMORY;
    if (h->size) memcpy(nd, h->data, sizeof(T) * h->size);
    ComHeap_free(h->heap, h->data);
    h->data = nd;
    h->capacity = n;
    return COM_OK;
}
template <typename H, typename T>
void ihSiftUp(H* h, int32_t i) {
    T v = h->data[i];
    while (i > 0) {
        int32_t p = (i - 1) / 2;
        if (h->data[p] > v) break;  // rise past parents that are not larger
        h->data[i] = h->data[p];
        i = p;
    }
    h->data[i] = v;
}
template <typename H, typename T>
void ihSiftDown(H* h, int32_t i) {
    T v = h->data[i];
    for (;;) {
        int32_t c = 2 * i + 1;
        if (c >= h->size) break;
        if (c + 1 < h->size && h->data[c + 1] > h->data[c]) ++c;  // the left one on ties
        // Only a strictly larger child moves up, so v stops above children equal to it.
        if (!(h->data[c] > v)) break;
        h->data[i] = h->data[c];
        i = c;
    }
    h->data[i] = v;
}
template <typename H, typename T>
uint32_t ihPush(H* h, T v) {
    if (!h) return COM_E_INVALID_ARG;
    if (h->size == h->capacity) {
        // A full heap grows by 4096 elements, so the first push after init reserves 4096.
        uint32_t st = ihReserve<H, T>(h, h->capacity + 4096);
        if (st) return st;
    }
    h->data[h->size] = v;
    ++h->size;
    ihSiftUp<H, T>(h, h->size - 1);
    return COM_OK;
}
template <typename H, typename T>
T ihPop(H* h) {
    // A null or empty heap yields -1, which is also a value the heap can hold.
    if (!h || h->size == 0) return -1;
    T top = h->data[0];
    --h->size;
    if (h->size > 0) {
        // The last element fills the root and sinks back into place.
        h->data[0] = h->data[h->size];
        ihSiftDown<H, T>(h, 0);
    }
    return top;
}
template <typename H, typename T>
uint32_t ihRemove(H* h, T v) {
    if (!h) return COM_E_INVALID_ARG;
    // The search is linear, and only the first element equal to v is removed.
    for (int32_t i = 0; i < h->size; ++i) {
        if (h->data[i] != v) continue;
        --h->size;
        if (i < h->size) {
            h->data[i] = h->data[h->size];
            // The moved-in last element may be smaller than its new children or larger than its
            // new parent, so both sifts run, and at most one of them moves it.
            ihSiftDown<H, T>(h, i);
            ihSiftUp<H, T>(h, i);
        }
        return COM_OK;
    }
    return COM_E_NOT_FOUND;
}
template <typename H>
uint32_t ihDestroy(H* h) {
    if (!h) return COM_E_INVALID_ARG;
    uint32_t st = ComHeap_free(h->heap, h->data);
    // The struct, heap pointer included, is zeroed after freeing, so init is needed before reuse.
    memset(h, 0, sizeof *h);
    return st;
}
}  // namespace

uint32_t ComIntHeap_init(ComIntHeap* h, ComHeap* heap) {
    if (!h) return COM_E_INVALID_ARG;
    // The heap starts with no buffer and capacity 0; nothing is allocated until the first reserve
    // or push.
    memset(h, 0, sizeof *h);
    h->heap = heap;
    return COM_OK;
}
uint32_t ComIntHeap_reserve(ComIntHeap* h, int32_t n) { return ihReserve<ComIntHeap, int32_t>(h, n); }
uint32_t ComIntHeap_push(ComIntHeap* h, int32_t v) { return ihPush<ComIntHeap, int32_t>(h, v); }
int32_t ComIntHeap_pop(ComIntHeap* h) { return ihPop<ComIntHeap, int32_t>(h); }
uint32_t ComIntHeap_remove(ComIntHeap* h, int32_t v) { return ihRemove<ComIntHeap, int32_t>(h, v); }
uint32_t ComIntHeap_destroy(ComIntHeap* h) { return ihDestroy(h); }
uint32_t ComInt64Heap_init(ComInt64Heap* h, ComHeap* heap) {
    if (!h) return COM_E_INVALID_ARG;
    memset(h, 0, sizeof *h);
    h->heap = heap;
    return COM_OK;
}
uint32_t ComInt64Heap_reserve(ComInt64Heap* h, int32_t n) { return ihReserve<ComInt64Heap, int64_t>(h, n); }
uint32_t ComInt64Heap_push(ComInt64Heap* h, int64_t v) { return ihPush<ComInt64Heap, int64_t>(h, v); }
int64_t ComInt64Heap_pop(ComInt64Heap* h) { return ihPop<ComInt64Heap, int64_t>(h); }
uint32_t ComInt64Heap_remove(ComInt64Heap* h, int64_t v) { return ihRemove<ComInt64Heap, int64_t>(h, v); }
uint32_t ComInt64Heap_destroy(ComInt64Heap* h) { return ihDestroy(h); }
