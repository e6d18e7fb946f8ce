// Heap-backed containers of fixed-size byte elements with optional element callbacks.
#ifndef MOTION_COMMON_COMCONTAINERS_H
#define MOTION_COMMON_COMCONTAINERS_H

#include <stdint.h>

#include "motion/common/ComHeap.h"

// Receives the fresh element bytes and a context; the tree map passes its own context field, which
// defaults to its heap, and the key-value map hands its key and value constructors the map's heap.
typedef void (*ComElemConstruct)(void* element, void* context);
// Runs on an element just before its storage is released or marked free, as in tree erase and
// clear or index-list remove and destroy.
typedef void (*ComElemDestroy)(void* element);
// Every container passes the element size as the third argument.
typedef void (*ComElemCopy)(void* dst, const void* src, int32_t elementSize);
// Returns negative, zero or positive as a orders before, equal to or after b; zero counts as the
// same key, so tree inserts overwrite or skip rather than add a node.
typedef int32_t (*ComElemCompare)(const void* a, const void* b);

struct ComVector {
    ComHeap* heap;
    uint8_t* data;
    int32_t size;
    int32_t capacity;
    int32_t minCapacity;
    int32_t elementSize;
    void* context;
    ComElemConstruct construct;
    ComElemDestroy destroy;
    ComElemCopy copy;
};

uint32_t ComVector_init(ComVector* v, ComHeap* heap, int32_t elementSize);
uint32_t ComVector_setCallbacks(ComVector* v, void* context, ComElemConstruct c, ComElemDestroy d, ComElemCopy cp);
uint32_t ComVector_resize(ComVector* v, int32_t n);
uint32_t ComVector_pushBack(ComVector* v, const void* element);
uint32_t ComVector_insert(ComVector* v, int32_t index, const void* element);
uint32_t ComVector_erase(ComVector* v, int32_t index);
uint32_t ComVector_copyFrom(ComVector* dst, const ComVector* src);
uint32_t ComVector_clear(ComVector* v);
uint32_t ComVector_reset(ComVector* v);
uint32_t ComVector_destroy(ComVector* v);
void* ComVector_at(const ComVector* v, int32_t index);

struct ComHeapQueue {
    ComVector vector;
    ComElemCompare compare;
};

uint32_t ComHeapQueue_init(ComHeapQueue* q, ComHeap* heap, int32_t elementSize);
uint32_t ComHeapQueue_setCallbacks(ComHeapQueue* q, void* context, ComElemConstruct c, ComElemDestroy d,
                                   ComElemCopy cp, ComElemCompare cmp);
uint32_t ComHeapQueue_push(ComHeapQueue* q, const void* element);
void* ComHeapQueue_top(const ComHeapQueue* q);
uint32_t ComHeapQueue_pop(ComHeapQueue* q);
uint32_t ComHeapQueue_clear(ComHeapQueue* q);
uint32_t ComHeapQueue_removeAll(ComHeapQueue* q);
uint32_t ComHeapQueue_reset(ComHeapQueue* q);
uint32_t ComHeapQueue_destroy(ComHeapQueue* q);

// Ring deque with absolute indices (element i at slot i mod capacity).
struct ComRing {
    ComHeap* heap;
    uint8_t* data;
    int32_t begin;
    int32_t end;
    int32_t capacity;
    int32_t minCapacity;
    int32_t elementSize;
    void* context;
    ComElemConstruct construct;
    ComElemDestroy destroy;
    ComElemCopy copy;
};

uint32_t ComRing_init(ComRing* r, ComHeap* heap, int32_t elementSize);
uint32_t ComRing_setCallbacks(ComRing* r, void* context, ComElemConstruct c, ComElemDestroy d, ComElemCopy cp);
uint32_t ComRing_pushBack(ComRing* r, const void* element);
uint32_t ComRing_pushFront(ComRing* r, const void* element);
uint32_t ComRing_popBack(ComRing* r);
uint32_t ComRing_popFront(ComRing* r);
void* ComRing_front(const ComRing* r);
void* ComRing_back(const ComRing* r);
void* ComRing_at(const ComRing* r, int32_t i);  // i-th element from the front
int32_t ComRing_size(const ComRing* r);
uint32_t ComRing_copyFrom(ComRing* dst, const ComRing* src);
uint32_t ComRing_clear(ComRing* r);
uint32_t ComRing_destroy(ComRing* r);

// Binary max-heaps of integers.
struct ComIntHeap {
    ComHeap* heap;
    int32_t* data;
    int32_t size;
    int32_t capacity;
};
struct ComInt64Heap {
    ComHeap* heap;
    int64_t* data;
    int32_t size;
    int32_t capacity;
};

uint32_t ComIntHeap_init(ComIntHeap* h, ComHeap* heap);
uint32_t ComIntHeap_reserve(ComIntHeap* h, int32_t n);
uint32_t ComIntHeap_push(ComIntHeap* h, int32_t v);
int32_t ComIntHeap_pop(ComIntHeap* h);
uint32_t ComIntHeap_remove(ComIntHeap* h, int32_t v);
uint32_t ComIntHeap_destroy(ComIntHeap* h);
uint32_t ComInt64Heap_init(ComInt64Heap* h, ComHeap* heap);
uint32_t ComInt64Heap_reserve(ComInt64Heap* h, int32_t n);
uint32_t ComInt64Heap_push(ComInt64Heap* h, int64_t v);
int64_t ComInt64Heap_pop(ComInt64Heap* h);
uint32_t ComInt64Heap_remove(ComInt64Heap* h, int64_t v);
uint32_t ComInt64Heap_destroy(ComInt64Heap* h);



// ---- ordered map (red-black tree) ----
struct ComTreeNode {
    ComTreeNode* parent;
    ComTreeNode* left;
    ComTreeNode* right;
    int32_t colour;  // 1 red, 0 black
    // With 8-byte pointers the header fills 32 bytes, the same offset kNodeHeader uses to step
    // between a node and its element.
    int32_t pad;
    // element bytes follow (16-byte aligned from the node start + 32)
};

// Red-black tree holding one element per heap-allocated node; lookups pass a key laid out as a
// whole element, since compare sees only element bytes.
struct ComTreeMap {
    ComHeap* heap;
    // Node count, raised by insert and clone, lowered by erase and set to zero by clear.
    int32_t count;
    ComTreeNode* root;
    int32_t elementSize;
    // Second argument to construct; init sets it to the heap and setCallbacks replaces it only
    // when given a non-null pointer.
    void* context;
    ComElemConstruct construct;
    ComElemDestroy destroy;
    ComElemCopy copy;
    // When null, elements order by their first four bytes read as a signed 32-bit integer.
    ComElemCompare compare;
};

uint32_t ComTreeMap_init(ComTreeMap* m, ComHeap* heap, int32_t elementSize);
uint32_t ComTreeMap_setCallbacks(ComTreeMap* m, void* context, ComElemConstruct c, ComElemDestroy d, ComElemCopy cp,
                                 ComElemCompare cmp);
void* ComTreeMap_find(const ComTreeMap* m, const void* key);
// With replace nonzero an equal element's bytes are overwritten through copy; otherwise the stored
// one stays. Both cases return COM_OK without adding a node.
uint32_t ComTreeMap_insert(ComTreeMap* m, const void* element, int32_t replace);
// Returns COM_E_INVALID_ARG when no element compares equal to key.
uint32_t ComTreeMap_erase(ComTreeMap* m, const void* key);
void* ComTreeMap_first(const ComTreeMap* m);
// element must point into a node of this map, as find, first and next return, because its node is
// found by stepping back from the element.
void* ComTreeMap_next(const ComTreeMap* m, const void* element);
// Needs equal element size and identical callbacks, else COM_E_INVALID_ARG; if a node allocation
// fails dst is left empty.
uint32_t ComTreeMap_copyFrom(ComTreeMap* dst, const ComTreeMap* src);
uint32_t ComTreeMap_clear(ComTreeMap* m);
uint32_t ComTreeMap_destroy(ComTreeMap* m);
// Checks the red-black properties; returns the black height, or -1 when they do not hold.
int32_t ComTreeMap_validate(const ComTreeMap* m);

// ---- key-value map over the ordered map ----
struct ComTreeDict {
    ComTreeMap map;
    int32_t keySize;
    int32_t valueSize;
    ComElemConstruct keyConstruct, valueConstruct;
    ComElemDestroy keyDestroy, valueDestroy;
    ComElemCopy keyCopy, valueCopy;
    ComElemCompare keyCompare;
    // Element-sized buffers whose header already names the owner: [0] holds the key for find and
    // erase, [1] stages key and value for insert.
    uint8_t* scratch[2];
};
struct ComTreeDictIter {
    void* element;
    // Zero until the first iterNext, which then yields the first element without advancing.
    int32_t started;
};

uint32_t ComTreeDict_init(ComTreeDict* d, ComHeap* heap, int32_t keySize, int32_t valueSize);
uint32_t ComTreeDict_setKeyCallbacks(ComTreeDict* d, ComElemConstruct c, ComElemDestroy ds, ComElemCopy cp,
                                     ComElemCompare cmp);
uint32_t ComTreeDict_setValueCallbacks(ComTreeDict* d, ComElemConstruct c, ComElemDestroy ds, ComElemCopy cp);
void* ComTreeDict_find(const ComTreeDict* d, const void* key);
// An existing key gets its stored key and value overwritten rather than a second entry.
uint32_t ComTreeDict_insert(ComTreeDict* d, const void* key, const void* value);
uint32_t ComTreeDict_erase(ComTreeDict* d, const void* key);
uint32_t ComTreeDict_iterBegin(const ComTreeDict* d, ComTreeDictIter* it);
// Returns COM_E_INVALID_STATE once the elements are exhausted, and on every call after that.
uint32_t ComTreeDict_iterNext(const ComTreeDict* d, ComTreeDictIter* it, void** key, void** value);
int32_t ComTreeDict_count(const ComTreeDict* d);
uint32_t ComTreeDict_destroy(ComTreeDict* d);

// ---- block pool and its shared handle ----
struct ComBlockPool {
    ComHeap* heap;
    int32_t blockSize;
    // Singly linked through each free block's first word.
    void* freeList;
    // Singly linked through each chunk's first word; freeing the pool walks this chain.
    void* chunks;
    // Blocks handed out and not yet returned.
    int32_t inUse;
    // Blocks across all chunks, free or handed out.
    int32_t total;
    // Handles counted on the pool; destroy refuses while this is above zero.
    int32_t users;
    // When zero, alloc returns null once the free list is empty instead of adding a chunk.
    int32_t growable;
};
uint32_t ComBlockPool_init(ComBlockPool* p, ComHeap* heap, int32_t blockSize, int32_t prealloc, int32_t growable);
void* ComBlockPool_alloc(ComBlockPool* p);
uint32_t ComBlockPool_free(ComBlockPool* p, void* block);
uint32_t ComBlockPool_destroy(ComBlockPool* p);

struct ComBlockPoolHandle {
    ComBlockPool* pool;
    // Nonzero when the handle allocated the pool itself; only then does release destroy and free
    // it, once users reaches zero.
    int32_t owned;
    ComHeap* heap;
};
// With a pool given the handle shares it (user count + 1); without one it creates its own.
uint32_t ComBlockPoolHandle_init(ComBlockPoolHandle* h, ComHeap* heap, ComBlockPool* shared, int32_t blockSize);
uint32_t ComBlockPoolHandle_release(ComBlockPoolHandle* h);

// ---- linked list over a block pool ----
struct ComPoolListNode {
    // Stored pointer only; the list never reads or frees what it points to, and find compares the
    // pointer itself.
    void* value;
    ComPoolListNode* prev;
    ComPoolListNode* next;
};
struct ComPoolList {
    ComBlockPoolHandle pool;
    ComPoolListNode* head;
    ComPoolListNode* tail;
    int32_t count;
};
uint32_t ComPoolList_init(ComPoolList* l, ComHeap* heap, ComBlockPool* shared);
ComPoolListNode* ComPoolList_insertBefore(ComPoolList* l, ComPoolListNode* before, void* value);
uint32_t ComPoolList_remove(ComPoolList* l, ComPoolListNode* node);
ComPoolListNode* ComPoolList_find(const ComPoolList* l, const void* value);
uint32_t ComPoolList_swap(ComPoolList* a, ComPoolList* b);
// Returns every node to the pool; with releasePool nonzero the handle is released too, after which
// inserts return null until init runs again.
uint32_t ComPoolList_clear(ComPoolList* l, int32_t releasePool);

// ---- ordered set (AVL tree) over a block pool ----
typedef int32_t (*ComValueCompare)(const void* a, const void* b);
struct ComAvlNode {
    void* value;
    // A leaf has height 1; an absent child counts as 0.
    int32_t height;
    ComAvlNode* parent;
    ComAvlNode* left;
    ComAvlNode* right;
};
struct ComAvlSet {
    ComBlockPoolHandle pool;
    ComAvlNode* root;
    int32_t count;
    // Required by init; receives the stored value pointers.
    ComValueCompare compare;
};
uint32_t ComAvlSet_init(ComAvlSet* s, ComHeap* heap, ComValueCompare cmp);
uint32_t ComAvlSet_insert(ComAvlSet* s, void* value);
uint32_t ComAvlSet_remove(ComAvlSet* s, const void* value);
ComAvlNode* ComAvlSet_find(const ComAvlSet* s, const void* value);
ComAvlNode* ComAvlSet_first(const ComAvlSet* s);
ComAvlNode* ComAvlSet_successor(const ComAvlNode* n);
int32_t ComAvlSet_validate(const ComAvlSet* s);
uint32_t ComAvlSet_destroy(ComAvlSet* s);

// ---- indexed list: nodes in a vector, free indices in a ring ----
struct ComIndexList {
    ComVector nodes;  // each: i32 prev, i32 next, then the value
    // Holds the int32 indices of removed nodes; takeNode reuses them from the front before growing
    // the vector.
    ComRing freeIndices;
    // head and tail are -1 when the list is empty.
    int32_t head;
    int32_t tail;
    int32_t count;
    int32_t valueSize;
    ComElemCopy copy;
    ComElemDestroy destroy;
};
uint32_t ComIndexList_init(ComIndexList* l, ComHeap* heap, int32_t valueSize);
uint32_t ComIndexList_setCallbacks(ComIndexList* l, ComElemDestroy d, ComElemCopy cp);
int32_t ComIndexList_pushBack(ComIndexList* l, const void* value);
// index -1 inserts at the front; returns the new node's index or -1.
int32_t ComIndexList_insertAfter(ComIndexList* l, int32_t index, const void* value);
uint32_t ComIndexList_remove(ComIndexList* l, int32_t index);
int32_t ComIndexList_first(const ComIndexList* l);
int32_t ComIndexList_next(const ComIndexList* l, int32_t index);
void* ComIndexList_value(const ComIndexList* l, int32_t index);
// Copies raw value bytes in list order, ignoring the copy callback, and stops after maxCount
// values.
uint32_t ComIndexList_copyOut(const ComIndexList* l, void* out, int32_t maxCount, int32_t* written);
uint32_t ComIndexList_destroy(ComIndexList* l);
#endif
