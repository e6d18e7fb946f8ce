// Containers the engine does not call: red-black ordered map, key-value map, block pool, pool
// linked list, AVL ordered set and indexed list.
#include <string.h>

#include "motion/common/ComContainers.h"
#include "platform/memory/MemShadow.h"

namespace {

// Element bytes start this far into a node; nodeOf undoes elemOf, so it is only meaningful on
// pointers that came out of a node.
const uint32_t kNodeHeader = 32;
inline uint8_t* elemOf(ComTreeNode* n) { return reinterpret_cast<uint8_t*>(n) + kNodeHeader; }
inline ComTreeNode* nodeOf(const void* e) {
    return reinterpret_cast<ComTreeNode*>(const_cast<uint8_t*>(static_cast<const uint8_t*>(e)) - kNodeHeader);
}
// Example for the fallback: elements starting with int32 3 and 7 compare as -1, and two starting
// with 5 compare equal whatever their later bytes hold.
inline int32_t cmpMap(const ComTreeMap* m, const void* a, const void* b) {
    if (m->compare) return m->compare(a, b);
    int32_t x, y;
    memcpy(&x, a, 4);
    memcpy(&y, b, 4);
    return x < y ? -1 : (x > y ? 1 : 0);
}
// memmove copes with source and destination overlapping, including both being the same element.
inline void copyInto(const ComTreeMap* m, void* d, const void* s) {
    if (m->copy) m->copy(d, s, m->elementSize);
    else memmove(d, s, static_cast<size_t>(m->elementSize));
}
// Null children count as black, so the fix-ups can test a missing uncle or nephew without separate
// null checks.
inline bool red(const ComTreeNode* n) { return n && n->colour == 1; }

// Moves x's right child y into x's place with x as y's left child; y's old left subtree becomes
// x's right, keeping in-order order. x must have a right child.
void rotateLeft(ComTreeMap* m, ComTreeNode* x) {
    ComTreeNode* y = x->right;
    x->right = y->left;
    if (y->left) y->left->parent = x;
    y->parent = x->parent;
    if (!x->parent) m->root = y;
    else if (x == x->parent->left) x->parent->left = y;
    else x->parent->right = y;
    y->left = x;
    x->parent = y;
}
// Mirror of rotateLeft: x's left child takes its place and x becomes that child's right child.
void rotateRight(ComTreeMap* m, ComTreeNode* x) {
    ComTreeNode* y = x->left;
    x->left = y->right;
    if (y->right) y->right->parent = x;
    y->parent = x->parent;
    if (!x->parent) m->root = y;
    else if (x == x->parent->right) x->parent->right = y;
    else x->parent->left = y;
    y->right = x;
    x->parent = y;
}

// z is a new red node. A red uncle means recolouring parent, uncle and grandparent and continuing
// two levels up; a black uncle ends it with one or two rotations. A red parent is never the root,
// because the root ends black, so g exists.
void insertFixup(ComTreeMap* m, ComTreeNode* z) {
    while (red(z->parent)) {
        ComTreeNode* p = z->parent;
        ComTreeNode* g = p->parent;
        if (p == g->left) {
            ComTreeNode* u = g->right;
            if (red(u)) {
                p->colour = 0, u->colour = 0, g->colour = 1;
                z = g;
            } else {
                // An inner child is first rotated into the outer line so that one rotation at the
                // grandparent finishes.
                if (z == p->right) {
                    z = p;
                    rotateLeft(m, z);
                    p = z->parent;
                }
                p->colour = 0;
                g->colour = 1;
                rotateRight(m, g);
            }
        } else {
            ComTreeNode* u = g->left;
            if (red(u)) {
                p->colour = 0, u->colour = 0, g->colour = 1;
                z = g;
            } else {
                if (z == p->left) {
                    z = p;
                    rotateRight(m, z);
                    p = z->parent;
                }
                p->colour = 0;
                g->colour = 1;
                rotateLeft(m, g);
            }
        }
    }
    // The recolouring case can leave the root red; turning it black adds one to every path
    // equally.
    m->root->colour = 0;
}

// Removal fix-up where x (possibly null) took the place of a removed black node under parent xp.
void eraseFixup(ComTreeMap* m, ComTreeNode* x, ComTreeNode* xp) {
    // x carries one missing black; the loop ends when x is red or the root. xp is tracked
    // separately because x may be null.
    while (x != m->root && !red(x)) {
        if (x == xp->left) {
            ComTreeNode* w = xp->right;
            // A red sibling is rotated above the parent so x gets a black sibling and the cases
            // below apply.
            if (red(w)) {
                w->colour = 0;
                xp->colour = 1;
                rotateLeft(m, xp);
                w = xp->right;
            }
            // Both nephews black: reddening the sibling evens the two sides and moves the shortage
            // up to the parent.
            if (!red(w->left) && !red(w->right)) {
                w->colour = 1;
                x = xp;
                xp = x->parent;
            } else {
                // Near nephew red and far one black: rotating the sibling makes the far nephew
                // red.
                if (!red(w->right)) {
                    w->left->colour = 0;
                    w->colour = 1;
                    rotateRight(m, w);
                    w = xp->right;
                }
                // Far nephew red: rotating the parent gives x's side one more black, and jumping
                // to the root ends the loop.
                w->colour = xp->colour;
                xp->colour = 0;
                if (w->right) w->right->colour = 0;
                rotateLeft(m, xp);
                x = m->root;
                xp = nullptr;
            }
        } else {
            ComTreeNode* w = xp->left;
            if (red(w)) {
                w->colour = 0;
                xp->colour = 1;
                rotateRight(m, xp);
                w = xp->left;
            }
            if (!red(w->left) && !red(w->right)) {
                w->colour = 1;
                x = xp;
                xp = x->parent;
            } else {
                if (!red(w->left)) {
                    w->right->colour = 0;
                    w->colour = 1;
                    rotateLeft(m, w);
                    w = xp->left;
                }
                w->colour = xp->colour;
                xp->colour = 0;
                if (w->left) w->left->colour = 0;
                rotateRight(m, xp);
                x = m->root;
                xp = nullptr;
            }
        }
    }
    // A red x absorbs the missing black by turning black.
    if (x) x->colour = 0;
}

// Recurses on the right subtree and loops down the left one; each element goes through destroy
// before its node is freed.
void freeSubtree(ComTreeMap* m, ComTreeNode* n) {
    while (n) {
        freeSubtree(m, n->right);
        ComTreeNode* l = n->left;
        if (m->destroy) m->destroy(elemOf(n));
        ComHeap_free(m->heap, n);
        n = l;
    }
}

// Returns null when the block would exceed the size limit or allocation fails. The zeroed header
// leaves parent and children null; construct runs before the copy, and the node starts red as
// insertion expects. Example: elementSize 36 gives a 68-byte block.
ComTreeNode* newNode(ComTreeMap* m, const void* element) {
    uint64_t bytes = kNodeHeader + static_cast<uint64_t>(m->elementSize);
    if (bytes > 0xFFFFFF00ull) return nullptr;
    ComTreeNode* n = static_cast<ComTreeNode*>(ComHeap_alloc(m->heap, static_cast<uint32_t>(bytes)));
    if (!n) return nullptr;
    memset(n, 0, kNodeHeader);
    if (m->construct) m->construct(elemOf(n), m->context);
    copyInto(m, elemOf(n), element);
    n->colour = 1;
    return n;
}

// Copies nodes in pre-order with the same colours, so the clone has the source's shape. After a
// failure ok stops further allocations; nodes already made stay linked under their parents, so
// clearing dst frees them all.
ComTreeNode* cloneSubtree(ComTreeMap* dst, const ComTreeNode* s, ComTreeNode* parent, bool* ok) {
    if (!s || !*ok) return nullptr;
    ComTreeNode* n = newNode(dst, elemOf(const_cast<ComTreeNode*>(s)));
    if (!n) {
        *ok = false;
        return nullptr;
    }
    n->colour = s->colour;
    n->parent = parent;
    ++dst->count;
    n->left = cloneSubtree(dst, s->left, n, ok);
    n->right = cloneSubtree(dst, s->right, n, ok);
    return n;
}

// Returns the black nodes on each path from n down, counting the null leaf as 1, or -1 on a red
// node with a red child, a wrong parent link, a left child not below n, a right child not above
// it, or unequal sides. Example: a lone black root gives 1 + 1 = 2.
int32_t blackHeight(const ComTreeMap* m, const ComTreeNode* n) {
    if (!n) return 1;
    if (red(n) && (red(n->left) || red(n->right))) return -1;
    if (n->left && (n->left->parent != n || cmpMap(m, elemOf(n->left), elemOf(const_cast<ComTreeNode*>(n))) >= 0))
        return -1;
    if (n->right && (n->right->parent != n || cmpMap(m, elemOf(n->right), elemOf(const_cast<ComTreeNode*>(n))) <= 0))
        return -1;
    int32_t l = blackHeight(m, n->left), r = blackHeight(m, n->right);
    if (l < 0 || r < 0 || l != r) return -1;
    return l + (red(n) ? 0 : 1);
}

}  // namespace

// context defaults to the heap, so a construct callback set without a context receives the heap.
uint32_t ComTreeMap_init(ComTreeMap* m, ComHeap* heap, int32_t elementSize) {
    if (!m || elementSize < 1) return COM_E_INVALID_ARG;
    memset(m, 0, sizeof *m);
    m->heap = heap;
    m->elementSize = elementSize;
    m->context = heap;
    return COM_OK;
}

uint32_t ComTreeMap_setCallbacks(ComTreeMap* m, void* context, ComElemConstruct c, ComElemDestroy d, ComElemCopy cp,
                                 ComElemCompare cmp) {
    if (!m) return COM_E_INVALID_ARG;
    if (context) m->context = context;
    m->construct = c;
    m->destroy = d;
    m->copy = cp;
    m->compare = cmp;
    return COM_OK;
}

// Returns a pointer into the node's element, usable until that node is freed.
void* ComTreeMap_find(const ComTreeMap* m, const void* key) {
    if (!m || !key) return nullptr;
    ComTreeNode* n = m->root;
    while (n) {
        int32_t c = cmpMap(m, key, elemOf(n));
        if (c == 0) return elemOf(n);
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

uint32_t ComTreeMap_insert(ComTreeMap* m, const void* element, int32_t replace) {
    if (!m || !element) return COM_E_INVALID_ARG;
    ComTreeNode* parent = nullptr;
    ComTreeNode* n = m->root;
    // Keeps the last comparison, which picks the side of parent the new node hangs on.
    int32_t c = 0;
    while (n) {
        c = cmpMap(m, element, elemOf(n));
        if (c == 0) {
            if (replace) copyInto(m, elemOf(n), element);
            return COM_OK;
        }
        parent = n;
        n = c < 0 ? n->left : n->right;
    }
    ComTreeNode* z = newNode(m, element);
    if (!z) return COM_E_NO_MEMORY;
    z->parent = parent;
    if (!parent) m->root = z;
    else if (c < 0) parent->left = z;
    else parent->right = z;
    ++m->count;
    // Runs after linking and counting; its rotations may change m->root.
    insertFixup(m, z);
    return COM_OK;
}

uint32_t ComTreeMap_erase(ComTreeMap* m, const void* key) {
    if (!m || !key) return COM_E_INVALID_ARG;
    void* e = ComTreeMap_find(m, key);
    if (!e) return COM_E_INVALID_ARG;
    ComTreeNode* z = nodeOf(e);
    if (z->left && z->right) {
        // Two children: take the in-order predecessor's content and remove that node instead.
        ComTreeNode* p = z->left;
        while (p->right) p = p->right;
        copyInto(m, elemOf(z), elemOf(p));
        // From here the predecessor's node is the one freed: a pointer taken earlier to the
        // predecessor's element no longer points into the map, while its content now sits in z.
        // destroy below runs on the predecessor's bytes after they were copied.
        z = p;
    }
    // z now has at most one child, possibly null, which takes its place.
    ComTreeNode* child = z->left ? z->left : z->right;
    ComTreeNode* parent = z->parent;
    if (child) child->parent = parent;
    if (!parent) m->root = child;
    else if (z == parent->left) parent->left = child;
    else parent->right = child;
    // Removing a red node changes no black count, so only a black one needs the fix-up; parent is
    // passed because child may be null.
    if (!red(z)) eraseFixup(m, child, parent);
    if (m->destroy) m->destroy(elemOf(z));
    ComHeap_free(m->heap, z);
    --m->count;
    return COM_OK;
}

// The leftmost node holds the smallest element.
void* ComTreeMap_first(const ComTreeMap* m) {
    if (!m || !m->root) return nullptr;
    ComTreeNode* n = m->root;
    while (n->left) n = n->left;
    return elemOf(n);
}

// In-order successor: the leftmost node of the right subtree, else the first ancestor reached from
// a left child; null after the largest.
void* ComTreeMap_next(const ComTreeMap* m, const void* element) {
    if (!m || !element) return nullptr;
    ComTreeNode* n = nodeOf(element);
    if (n->right) {
        n = n->right;
        while (n->left) n = n->left;
        return elemOf(n);
    }
    while (n->parent && n == n->parent->right) n = n->parent;
    return n->parent ? elemOf(n->parent) : nullptr;
}

uint32_t ComTreeMap_clear(ComTreeMap* m) {
    if (!m) return COM_E_INVALID_ARG;
    freeSubtree(m, m->root);
    m->root = nullptr;
    m->count = 0;
    return COM_OK;
}

uint32_t ComTreeMap_copyFrom(ComTreeMap* dst, const ComTreeMap* src) {
    if (!dst || !src) return COM_E_INVALID_ARG;
    // Without this guard, clearing dst would empty the source before it is cloned.
    if (dst == src) return COM_OK;
    if (dst->elementSize != src->elementSize || dst->construct != src->construct || dst->destroy != src->destroy ||
        dst->copy != src->copy || dst->compare != src->compare)
        return COM_E_INVALID_ARG;
    // Clearing first runs destroy on every old element of dst.
    ComTreeMap_clear(dst);
    bool ok = true;
    dst->root = cloneSubtree(dst, src->root, nullptr, &ok);
    if (!ok) {
        ComTreeMap_clear(dst);
        return COM_E_NO_MEMORY;
    }
    return COM_OK;
}

// Zeroing leaves root, heap and callbacks null, so the map must be initialised again before
// further use.
uint32_t ComTreeMap_destroy(ComTreeMap* m) {
    uint32_t st = ComTreeMap_clear(m);
    if (m) memset(m, 0, sizeof *m);
    return st;
}

// Beyond blackHeight's checks, the root must be black and have no parent.
int32_t ComTreeMap_validate(const ComTreeMap* m) {
    if (!m) return -1;
    if (red(m->root)) return -1;
    if (m->root && m->root->parent) return -1;
    return blackHeight(m, m->root);
}

// ============================ ComTreeDict ============================
namespace {
// Every element begins with the owning dict so the compare, destroy and copy callbacks, which
// receive no context, can reach the sizes and key and value callbacks. pad makes the header 16
// bytes with 8-byte pointers.
struct DictHeader {
    ComTreeDict* owner;
    uint64_t pad;
};
inline uint8_t* dKey(void* e) { return static_cast<uint8_t*>(e) + sizeof(DictHeader); }
inline const uint8_t* dKeyC(const void* e) { return static_cast<const uint8_t*>(e) + sizeof(DictHeader); }
// The key is rounded up to 8 bytes: keySize 5 puts the value 8 bytes after the key start.
inline uint8_t* dValue(const ComTreeDict* d, void* e) { return dKey(e) + ((d->keySize + 7) & ~7); }
// Reads the dict from a, so a lookup key must be a full element with its header set, as the
// scratch buffers are. Without keyCompare, keys compare by memcmp of their raw bytes.
int32_t dictCompare(const void* a, const void* b) {
    const ComTreeDict* d = static_cast<const DictHeader*>(a)->owner;
    if (d->keyCompare) return d->keyCompare(dKeyC(a), dKeyC(b));
    return memcmp(dKeyC(a), dKeyC(b), static_cast<size_t>(d->keySize));
}
// ctx is the dict because init passes it as the map's context. The owner word is not set here; the
// copy newNode runs right after fills it from the source.
void dictConstruct(void* e, void* ctx) {
    ComTreeDict* d = static_cast<ComTreeDict*>(ctx);
    if (d->keyConstruct) d->keyConstruct(dKey(e), d->map.heap);
    if (d->valueConstruct) d->valueConstruct(dValue(d, e), d->map.heap);
}
void dictDestroy(void* e) {
    ComTreeDict* d = static_cast<DictHeader*>(e)->owner;
    if (d->keyDestroy) d->keyDestroy(dKey(e));
    if (d->valueDestroy) d->valueDestroy(dValue(d, e));
}
// The size argument is unused; sizes come from the owning dict, whose pointer is copied first so
// the destination names the same owner.
void dictCopy(void* dst, const void* src, int32_t) {
    ComTreeDict* d = static_cast<const DictHeader*>(src)->owner;
    static_cast<DictHeader*>(dst)->owner = d;
    if (d->keyCopy) d->keyCopy(dKey(dst), dKeyC(src), d->keySize);
    else memcpy(dKey(dst), dKeyC(src), static_cast<size_t>(d->keySize));
    uint8_t* dv = dValue(d, dst);
    const uint8_t* sv = dValue(d, const_cast<void*>(src));
    if (d->valueCopy) d->valueCopy(dv, sv, d->valueSize);
    else memcpy(dv, sv, static_cast<size_t>(d->valueSize));
}
}  // namespace

// valueSize 0 is allowed. Example with 8-byte pointers: keySize 5 and valueSize 12 give 16 + 8 +
// 12 = 36-byte elements.
uint32_t ComTreeDict_init(ComTreeDict* d, ComHeap* heap, int32_t keySize, int32_t valueSize) {
    if (!d || keySize < 1 || valueSize < 0) return COM_E_INVALID_ARG;
    memset(d, 0, sizeof *d);
    d->keySize = keySize;
    d->valueSize = valueSize;
    int32_t es = static_cast<int32_t>(sizeof(DictHeader)) + ((keySize + 7) & ~7) + valueSize;
    uint32_t st = ComTreeMap_init(&d->map, heap, es);
    if (st) return st;
    ComTreeMap_setCallbacks(&d->map, d, dictConstruct, dictDestroy, dictCopy, dictCompare);
    for (int i = 0; i < 2; ++i) {
        // The scratch buffers are zeroed and given their owner once; later calls rewrite only key
        // and value bytes.
        d->scratch[i] = static_cast<uint8_t*>(ComHeap_alloc(heap, static_cast<uint32_t>(es)));
        if (!d->scratch[i]) return COM_E_NO_MEMORY;
        memset(d->scratch[i], 0, static_cast<size_t>(es));
        reinterpret_cast<DictHeader*>(d->scratch[i])->owner = d;
    }
    return COM_OK;
}

uint32_t ComTreeDict_setKeyCallbacks(ComTreeDict* d, ComElemConstruct c, ComElemDestroy ds, ComElemCopy cp,
                                     ComElemCompare cmp) {
    if (!d) return COM_E_INVALID_ARG;
    d->keyConstruct = c;
    d->keyDestroy = ds;
    d->keyCopy = cp;
    d->keyCompare = cmp;
    return COM_OK;
}

uint32_t ComTreeDict_setValueCallbacks(ComTreeDict* d, ComElemConstruct c, ComElemDestroy ds, ComElemCopy cp) {
    if (!d) return COM_E_INVALID_ARG;
    d->valueConstruct = c;
    d->valueDestroy = ds;
    d->valueCopy = cp;
    return COM_OK;
}

// Only the key bytes are copied, bypassing keyCopy; the returned value pointer lies inside the
// stored element.
void* ComTreeDict_find(const ComTreeDict* d, const void* key) {
    if (!d || !key || !d->scratch[0]) return nullptr;
    memcpy(dKey(d->scratch[0]), key, static_cast<size_t>(d->keySize));
    void* e = ComTreeMap_find(&d->map, d->scratch[0]);
    return e ? dValue(d, e) : nullptr;
}

// The whole element is staged in scratch[1] and inserted with replace set, so an existing key
// receives the new value through dictCopy. A null value is accepted only when valueSize is 0.
uint32_t ComTreeDict_insert(ComTreeDict* d, const void* key, const void* value) {
    if (!d || !key || (!value && d->valueSize > 0) || !d->scratch[1]) return COM_E_INVALID_ARG;
    uint8_t* s = d->scratch[1];
    memcpy(dKey(s), key, static_cast<size_t>(d->keySize));
    if (d->valueSize) memcpy(dValue(d, s), value, static_cast<size_t>(d->valueSize));
    return ComTreeMap_insert(&d->map, s, 1);
}

// A missing key comes back as COM_E_INVALID_ARG from the map's erase.
uint32_t ComTreeDict_erase(ComTreeDict* d, const void* key) {
    if (!d || !key || !d->scratch[0]) return COM_E_INVALID_ARG;
    memcpy(dKey(d->scratch[0]), key, static_cast<size_t>(d->keySize));
    return ComTreeMap_erase(&d->map, d->scratch[0]);
}

uint32_t ComTreeDict_iterBegin(const ComTreeDict* d, ComTreeDictIter* it) {
    if (!d || !it) return COM_E_INVALID_ARG;
    it->element = ComTreeMap_first(&d->map);
    it->started = 0;
    return COM_OK;
}

// Example with keys 1 and 2: after iterBegin the calls yield 1, then 2, then COM_E_INVALID_STATE.
uint32_t ComTreeDict_iterNext(const ComTreeDict* d, ComTreeDictIter* it, void** key, void** value) {
    if (!d || !it) return COM_E_INVALID_ARG;
    if (it->started && it->element) it->element = ComTreeMap_next(&d->map, it->element);
    it->started = 1;
    if (!it->element) return COM_E_INVALID_STATE;
    if (key) *key = dKey(it->element);
    if (value) *value = dValue(d, it->element);
    return COM_OK;
}

int32_t ComTreeDict_count(const ComTreeDict* d) { return d ? d->map.count : 0; }

uint32_t ComTreeDict_destroy(ComTreeDict* d) {
    if (!d) return COM_E_INVALID_ARG;
    // The heap is saved first because destroying the map zeroes it.
    ComHeap* heap = d->map.heap;
    uint32_t st = ComTreeMap_destroy(&d->map);
    for (int i = 0; i < 2; ++i) ComHeap_free(heap, d->scratch[i]);
    memset(d, 0, sizeof *d);
    return st;
}

// ============================ ComBlockPool ============================
// A chunk is one heap block: a 16-byte header whose first word links the chunks, then the
// blocks, each blockSize bytes (a multiple of 8, so every block starts on a granule of the
// memory checkers). A free block's first word links the free list. In the builds that check
// memory the header and the free blocks are unaddressable; the pool opens the link word it
// reads or writes (memshadow: nothing in other builds).
namespace {
// Opens only the pointer-sized word being read, so the rest of a free block or chunk header stays
// unaddressable.
inline void* readLink(const void* at) {
    memshadow::Scoped open(at, sizeof(void*));
    void* v;
    memcpy(&v, at, sizeof v);
    return v;
}
inline void writeLink(void* at, void* v) {
    memshadow::Scoped open(at, sizeof(void*));
    memcpy(at, &v, sizeof v);
}
// Example: blockSize 16 and n 8 make a 16 + 128 = 144-byte chunk. The whole chunk is retired, then
// links are written through opened words; blocks are pushed from last to first so alloc hands them
// out in address order. n below 1 also yields COM_E_NO_MEMORY.
uint32_t addChunk(ComBlockPool* p, int32_t n) {
    uint64_t bytes = 16u + static_cast<uint64_t>(n) * p->blockSize;
    if (n < 1 || bytes > 0xFFFFFF00ull) return COM_E_NO_MEMORY;
    uint8_t* c = static_cast<uint8_t*>(ComHeap_alloc(p->heap, static_cast<uint32_t>(bytes)));
    if (!c) return COM_E_NO_MEMORY;
    memshadow::Retire(c, static_cast<size_t>(bytes));
    writeLink(c, p->chunks);
    p->chunks = c;
    for (int32_t i = n - 1; i >= 0; --i) {
        uint8_t* b = c + 16 + static_cast<uint64_t>(i) * p->blockSize;
        writeLink(b, p->freeList);
        p->freeList = b;
    }
    p->total += n;
    return COM_OK;
}
// Each chunk's link is read before the chunk is freed; blocks still handed out go with their
// chunks.
void freeChunks(ComBlockPool* p) {
    void* c = p->chunks;
    while (c) {
        void* next = readLink(c);
        ComHeap_free(p->heap, c);
        c = next;
    }
    p->chunks = nullptr;
    p->freeList = nullptr;
    p->total = 0;
}
}  // namespace

uint32_t ComBlockPool_init(ComBlockPool* p, ComHeap* heap, int32_t blockSize, int32_t prealloc, int32_t growable) {
    if (!p || blockSize < 1 || prealloc < 0) return COM_E_INVALID_ARG;
    // Re-initialising is refused while any block is handed out.
    if (p->chunks && p->inUse > 0) return COM_E_INVALID_STATE;
    if (p->chunks) freeChunks(p);
    int32_t users = p->chunks ? p->users : 0;
    memset(p, 0, sizeof *p);
    p->heap = heap;
    // Rounds up to a multiple of 8 and at least a pointer, since a free block holds the list link:
    // 20 becomes 24.
    p->blockSize = (blockSize + 7) & ~7;
    if (p->blockSize < static_cast<int32_t>(sizeof(void*))) p->blockSize = sizeof(void*);
    p->growable = growable;
    p->users = users;
    return prealloc > 0 ? addChunk(p, prealloc) : COM_OK;
}

void* ComBlockPool_alloc(ComBlockPool* p) {
    if (!p) return nullptr;
    if (!p->freeList) {
        if (!p->growable) return nullptr;
        // A growable pool adds max(total, 8) blocks, so totals go 8, 16, 32, 64 as it runs dry.
        if (addChunk(p, p->total > 8 ? p->total : 8)) return nullptr;
    }
    void* b = p->freeList;
    // The link is read before HandOut, while the block is still retired.
    p->freeList = readLink(b);
    memshadow::HandOut(b, static_cast<size_t>(p->blockSize));
    ++p->inUse;
    return b;
}

uint32_t ComBlockPool_free(ComBlockPool* p, void* block) {
    if (!p || !block) return COM_E_INVALID_ARG;
    // Retiring comes first; writeLink then opens only the link word, so the rest of the returned
    // block stays unaddressable in checking builds.
    memshadow::Retire(block, static_cast<size_t>(p->blockSize));
    writeLink(block, p->freeList);
    p->freeList = block;
    --p->inUse;
    return COM_OK;
}

// Refuses while any handle still counts as a user; blocks still handed out are freed with their
// chunks.
uint32_t ComBlockPool_destroy(ComBlockPool* p) {
    if (!p) return COM_E_INVALID_ARG;
    if (p->users > 0) return COM_E_INVALID_STATE;
    freeChunks(p);
    memset(p, 0, sizeof *p);
    return COM_OK;
}

// blockSize applies only to a new pool; a shared pool keeps its own. The new pool is growable and
// holds no blocks until its first alloc.
uint32_t ComBlockPoolHandle_init(ComBlockPoolHandle* h, ComHeap* heap, ComBlockPool* shared, int32_t blockSize) {
    if (!h) return COM_E_INVALID_ARG;
    h->heap = heap;
    if (shared) {
        h->pool = shared;
        h->owned = 0;
        ++shared->users;
        return COM_OK;
    }
    ComBlockPool* p = static_cast<ComBlockPool*>(ComHeap_alloc(heap, sizeof(ComBlockPool)));
    if (!p) return COM_E_NO_MEMORY;
    memset(p, 0, sizeof *p);
    uint32_t st = ComBlockPool_init(p, heap, blockSize, 0, 1);
    if (st) {
        ComHeap_free(heap, p);
        return st;
    }
    p->users = 1;
    h->pool = p;
    h->owned = 1;
    return COM_OK;
}

// A handle without a pool returns COM_OK, so releasing twice is harmless. A shared pool only loses
// a user here; it is destroyed through its owning handle.
uint32_t ComBlockPoolHandle_release(ComBlockPoolHandle* h) {
    if (!h || !h->pool) return COM_OK;
    ComBlockPool* p = h->pool;
    --p->users;
    uint32_t st = COM_OK;
    if (p->users == 0 && h->owned) {
        st = ComBlockPool_destroy(p);
        ComHeap_free(h->heap, p);
    }
    h->pool = nullptr;
    h->owned = 0;
    return st;
}

// ============================ ComPoolList ============================
uint32_t ComPoolList_init(ComPoolList* l, ComHeap* heap, ComBlockPool* shared) {
    // memset comes first, so a failed handle init leaves pool null and inserts return null.
    if (!l) return COM_E_INVALID_ARG;
    memset(l, 0, sizeof *l);
    return ComBlockPoolHandle_init(&l->pool, heap, shared, sizeof(ComPoolListNode));
}

// A null before appends at the tail; otherwise before must be a node of l. Returns null when there
// is no pool or it cannot supply a block.
ComPoolListNode* ComPoolList_insertBefore(ComPoolList* l, ComPoolListNode* before, void* value) {
    if (!l || !l->pool.pool) return nullptr;
    ComPoolListNode* n = static_cast<ComPoolListNode*>(ComBlockPool_alloc(l->pool.pool));
    if (!n) return nullptr;
    n->value = value;
    if (!before) {
        n->prev = l->tail;
        n->next = nullptr;
        if (l->tail) l->tail->next = n;
        else l->head = n;
        l->tail = n;
    } else {
        n->next = before;
        n->prev = before->prev;
        if (before->prev) before->prev->next = n;
        else l->head = n;
        before->prev = n;
    }
    ++l->count;
    return n;
}

// n must be a node of l; it goes back to the pool and its value is left untouched.
uint32_t ComPoolList_remove(ComPoolList* l, ComPoolListNode* n) {
    if (!l || !n) return COM_E_INVALID_ARG;
    if (n->prev) n->prev->next = n->next;
    else l->head = n->next;
    if (n->next) n->next->prev = n->prev;
    else l->tail = n->prev;
    --l->count;
    return ComBlockPool_free(l->pool.pool, n);
}

ComPoolListNode* ComPoolList_find(const ComPoolList* l, const void* value) {
    if (!l) return nullptr;
    for (ComPoolListNode* n = l->head; n; n = n->next)
        if (n->value == value) return n;
    return nullptr;
}

// Swaps whole structs, pool handles included, so each list keeps using the pool its nodes came
// from.
uint32_t ComPoolList_swap(ComPoolList* a, ComPoolList* b) {
    if (!a || !b) return COM_E_INVALID_ARG;
    ComPoolList t = *a;
    *a = *b;
    *b = t;
    return COM_OK;
}

uint32_t ComPoolList_clear(ComPoolList* l, int32_t releasePool) {
    if (!l) return COM_E_INVALID_ARG;
    while (l->head) ComPoolList_remove(l, l->head);
    return releasePool ? ComBlockPoolHandle_release(&l->pool) : COM_OK;
}

// ============================ ComAvlSet ============================
namespace {
inline int32_t ht(const ComAvlNode* n) { return n ? n->height : 0; }
inline void update(ComAvlNode* n) {
    int32_t a = ht(n->left), b = ht(n->right);
    n->height = (a > b ? a : b) + 1;
}
// Points parent's link, or the root when parent is null, at repl and sets repl's parent; old only
// decides which side.
void replaceChild(ComAvlSet* s, ComAvlNode* parent, ComAvlNode* old, ComAvlNode* repl) {
    if (!parent) s->root = repl;
    else if (parent->left == old) parent->left = repl;
    else parent->right = repl;
    if (repl) repl->parent = parent;
}
// Returns y, the new subtree root. x's height is updated before y's because x is now y's child.
ComAvlNode* rotL(ComAvlSet* s, ComAvlNode* x) {
    ComAvlNode* y = x->right;
    replaceChild(s, x->parent, x, y);
    x->right = y->left;
    if (y->left) y->left->parent = x;
    y->left = x;
    x->parent = y;
    update(x);
    update(y);
    return y;
}
ComAvlNode* rotR(ComAvlSet* s, ComAvlNode* x) {
    ComAvlNode* y = x->left;
    replaceChild(s, x->parent, x, y);
    x->left = y->right;
    if (y->right) y->right->parent = x;
    y->right = x;
    x->parent = y;
    update(x);
    update(y);
    return y;
}
// Walks from n to the root recomputing heights. A side taller by 2 is fixed by one rotation,
// preceded by a child rotation when the inner grandchild is taller. Example: inserting 1, 2, 3
// leaves 1 with balance -2 and a right child whose right side is taller, so one rotL makes 2 the
// root. After a rotation n is the new subtree root, so the walk continues above it.
void rebalanceUp(ComAvlSet* s, ComAvlNode* n) {
    while (n) {
        update(n);
        int32_t bal = ht(n->left) - ht(n->right);
        if (bal > 1) {
            if (ht(n->left->left) < ht(n->left->right)) rotL(s, n->left);
            n = rotR(s, n);
        } else if (bal < -1) {
            if (ht(n->right->right) < ht(n->right->left)) rotR(s, n->right);
            n = rotL(s, n);
        }
        n = n->parent;
    }
}
// Returns the subtree height, or -1 on a wrong parent link, a misordered child, a height
// difference above 1 or a stored height that disagrees with the computed one.
int32_t avlCheck(const ComAvlSet* s, const ComAvlNode* n) {
    if (!n) return 0;
    if (n->left && (n->left->parent != n || s->compare(n->left->value, n->value) >= 0)) return -1;
    if (n->right && (n->right->parent != n || s->compare(n->right->value, n->value) <= 0)) return -1;
    int32_t a = avlCheck(s, n->left), b = avlCheck(s, n->right);
    if (a < 0 || b < 0 || a - b > 1 || b - a > 1) return -1;
    int32_t h = (a > b ? a : b) + 1;
    return h == n->height ? h : -1;
}
}  // namespace

// Each set creates its own pool; it is never shared.
uint32_t ComAvlSet_init(ComAvlSet* s, ComHeap* heap, ComValueCompare cmp) {
    if (!s || !cmp) return COM_E_INVALID_ARG;
    memset(s, 0, sizeof *s);
    s->compare = cmp;
    return ComBlockPoolHandle_init(&s->pool, heap, nullptr, sizeof(ComAvlNode));
}

ComAvlNode* ComAvlSet_find(const ComAvlSet* s, const void* value) {
    if (!s) return nullptr;
    ComAvlNode* n = s->root;
    while (n) {
        int32_t c = s->compare(value, n->value);
        if (c == 0) return n;
        n = c < 0 ? n->left : n->right;
    }
    return nullptr;
}

// An equal value replaces the stored pointer without rebalancing. Otherwise the new leaf already
// has height 1, so rebalancing starts at its parent.
uint32_t ComAvlSet_insert(ComAvlSet* s, void* value) {
    if (!s || !s->pool.pool) return COM_E_INVALID_ARG;
    ComAvlNode* parent = nullptr;
    ComAvlNode* n = s->root;
    int32_t c = 0;
    while (n) {
        c = s->compare(value, n->value);
        if (c == 0) {
            n->value = value;  // an equal value is replaced in place
            return COM_OK;
        }
        parent = n;
        n = c < 0 ? n->left : n->right;
    }
    ComAvlNode* z = static_cast<ComAvlNode*>(ComBlockPool_alloc(s->pool.pool));
    if (!z) return COM_E_NO_MEMORY;
    z->value = value;
    z->height = 1;
    z->left = z->right = nullptr;
    z->parent = parent;
    if (!parent) s->root = z;
    else if (c < 0) parent->left = z;
    else parent->right = z;
    ++s->count;
    rebalanceUp(s, parent);
    return COM_OK;
}

// Returns COM_E_INVALID_STATE when nothing compares equal. The value is not freed; only its node
// goes back to the pool.
uint32_t ComAvlSet_remove(ComAvlSet* s, const void* value) {
    ComAvlNode* z = ComAvlSet_find(s, value);
    if (!z) return COM_E_INVALID_STATE;
    ComAvlNode* from;
    if (z->left && z->right) {
        // With two children the in-order successor y takes z's place; rebalancing starts at y's
        // old parent, or at y when it was z's right child, the lowest node whose subtree changed,
        // and passes through y on the way up.
        ComAvlNode* y = z->right;
        while (y->left) y = y->left;
        // Unlink y (no left child) and put it in z's place.
        from = y->parent == z ? y : y->parent;
        if (y->parent != z) {
            replaceChild(s, y->parent, y, y->right);
            y->right = z->right;
            y->right->parent = y;
        }
        replaceChild(s, z->parent, z, y);
        y->left = z->left;
        y->left->parent = y;
    } else {
        from = z->parent;
        replaceChild(s, z->parent, z, z->left ? z->left : z->right);
    }
    ComBlockPool_free(s->pool.pool, z);
    --s->count;
    rebalanceUp(s, from);
    return COM_OK;
}

ComAvlNode* ComAvlSet_first(const ComAvlSet* s) {
    if (!s || !s->root) return nullptr;
    ComAvlNode* n = s->root;
    while (n->left) n = n->left;
    return n;
}

// Same walk as the tree map's next; null after the largest.
ComAvlNode* ComAvlSet_successor(const ComAvlNode* n) {
    if (!n) return nullptr;
    if (n->right) {
        const ComAvlNode* m = n->right;
        while (m->left) m = m->left;
        return const_cast<ComAvlNode*>(m);
    }
    while (n->parent && n == n->parent->right) n = n->parent;
    return n->parent;
}

int32_t ComAvlSet_validate(const ComAvlSet* s) { return s ? avlCheck(s, s->root) : -1; }

// Releasing the pool frees every node with its chunks; the stored values are untouched.
uint32_t ComAvlSet_destroy(ComAvlSet* s) {
    if (!s) return COM_E_INVALID_ARG;
    uint32_t st = ComBlockPoolHandle_release(&s->pool);
    memset(s, 0, sizeof *s);
    return st;
}

// ============================ ComIndexList ============================
namespace {
// Front of each node; the value bytes follow immediately.
struct IdxLinks {
    int32_t prev, next;
};
inline IdxLinks* linksAt(const ComIndexList* l, int32_t i) { return static_cast<IdxLinks*>(ComVector_at(&l->nodes, i)); }
// Rejects out-of-range indices and freed nodes, which remove marks with -2 in both links.
inline bool validIndex(const ComIndexList* l, int32_t i) {
    if (i < 0 || i >= l->nodes.size) return false;
    IdxLinks* k = linksAt(l, i);
    return k->prev != -2;  // -2 marks a free node
}
// Reuses a freed index from the ring's front, else grows the vector by one node; returns -1 if
// growth fails. Links are left to the caller, which fetches the node again after this call.
int32_t takeNode(ComIndexList* l, const void* value) {
    int32_t idx;
    if (ComRing_size(&l->freeIndices) > 0) {
        idx = *static_cast<int32_t*>(ComRing_front(&l->freeIndices));
        ComRing_popFront(&l->freeIndices);
    } else {
        idx = l->nodes.size;
        if (ComVector_resize(&l->nodes, idx + 1)) return -1;
    }
    uint8_t* v = reinterpret_cast<uint8_t*>(linksAt(l, idx)) + sizeof(IdxLinks);
    if (l->copy) l->copy(v, value, l->valueSize);
    else memcpy(v, value, static_cast<size_t>(l->valueSize));
    return idx;
}
}  // namespace

uint32_t ComIndexList_init(ComIndexList* l, ComHeap* heap, int32_t valueSize) {
    if (!l || valueSize < 1) return COM_E_INVALID_ARG;
    memset(l, 0, sizeof *l);
    l->valueSize = valueSize;
    l->head = l->tail = -1;
    uint32_t st = ComVector_init(&l->nodes, heap, static_cast<int32_t>(sizeof(IdxLinks)) + valueSize);
    // Ring elements are 4 bytes, one int32 index each.
    if (!st) st = ComRing_init(&l->freeIndices, heap, 4);
    return st;
}

uint32_t ComIndexList_setCallbacks(ComIndexList* l, ComElemDestroy d, ComElemCopy cp) {
    if (!l) return COM_E_INVALID_ARG;
    l->destroy = d;
    l->copy = cp;
    return COM_OK;
}

// index -1 means insert at the front; any other index must be a live node. Nodes are fetched after
// takeNode because it may grow the vector.
int32_t ComIndexList_insertAfter(ComIndexList* l, int32_t index, const void* value) {
    if (!l || !value) return -1;
    if (index != -1 && !validIndex(l, index)) return -1;
    int32_t i = takeNode(l, value);
    if (i < 0) return -1;
    IdxLinks* n = linksAt(l, i);
    if (index == -1) {  // at the front
        n->prev = -1;
        n->next = l->head;
        if (l->head >= 0) linksAt(l, l->head)->prev = i;
        else l->tail = i;
        l->head = i;
    } else {
        IdxLinks* a = linksAt(l, index);
        n->prev = index;
        n->next = a->next;
        if (a->next >= 0) linksAt(l, a->next)->prev = i;
        else l->tail = i;
        a->next = i;
    }
    ++l->count;
    return i;
}

int32_t ComIndexList_pushBack(ComIndexList* l, const void* value) {
    if (!l) return -1;
    if (l->tail < 0) return ComIndexList_insertAfter(l, -1, value);
    return ComIndexList_insertAfter(l, l->tail, value);
}

// Returns COM_E_INVALID_STATE for an index out of range or already freed. The value is destroyed
// here, so takeNode overwrites a reused slot without calling destroy.
uint32_t ComIndexList_remove(ComIndexList* l, int32_t index) {
    if (!l) return COM_E_INVALID_ARG;
    if (!validIndex(l, index)) return COM_E_INVALID_STATE;
    IdxLinks* n = linksAt(l, index);
    if (n->prev >= 0) linksAt(l, n->prev)->next = n->next;
    else l->head = n->next;
    if (n->next >= 0) linksAt(l, n->next)->prev = n->prev;
    else l->tail = n->prev;
    if (l->destroy) l->destroy(reinterpret_cast<uint8_t*>(n) + sizeof(IdxLinks));
    n->prev = -2;
    n->next = -2;
    --l->count;
    return ComRing_pushBack(&l->freeIndices, &index);
}

int32_t ComIndexList_first(const ComIndexList* l) { return l ? l->head : -1; }
// Returns -1 at the end of the list as well as for an invalid index.
int32_t ComIndexList_next(const ComIndexList* l, int32_t index) {
    return (l && validIndex(l, index)) ? linksAt(l, index)->next : -1;
}
void* ComIndexList_value(const ComIndexList* l, int32_t index) {
    return (l && validIndex(l, index)) ? reinterpret_cast<uint8_t*>(linksAt(l, index)) + sizeof(IdxLinks) : nullptr;
}

// Example: three values and maxCount 2 write the first two and set *written to 2. maxCount 0
// allows a null out.
uint32_t ComIndexList_copyOut(const ComIndexList* l, void* out, int32_t maxCount, int32_t* written) {
    if (!l || (!out && maxCount > 0)) return COM_E_INVALID_ARG;
    int32_t n = 0;
    for (int32_t i = l->head; i >= 0 && n < maxCount; i = linksAt(l, i)->next, ++n)
        memcpy(static_cast<uint8_t*>(out) + static_cast<int64_t>(n) * l->valueSize, ComIndexList_value(l, i),
               static_cast<size_t>(l->valueSize));
    if (written) *written = n;
    return COM_OK;
}

// Only live values go through destroy; freed ones were destroyed on removal. head and tail return
// to -1 after the wipe, matching a freshly initialised list.
uint32_t ComIndexList_destroy(ComIndexList* l) {
    if (!l) return COM_E_INVALID_ARG;
    if (l->destroy)
        for (int32_t i = l->head; i >= 0; i = linksAt(l, i)->next)
            l->destroy(reinterpret_cast<uint8_t*>(linksAt(l, i)) + sizeof(IdxLinks));
    uint32_t st = ComVector_destroy(&l->nodes);
    st |= ComRing_destroy(&l->freeIndices);
    memset(l, 0, sizeof *l);
    l->head = l->tail = -1;
    return st;
}
