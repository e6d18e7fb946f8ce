// Process-wide memory pool of libxlqfuse and the image-memory usage counters.
#include "fuse/core/MemPool.h"

#include <android/log.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <new>

#include "fuse/core/DebugLog.h"
#include "platform/memory/MemShadow.h"

namespace {

// A record of the chunk list or the segment list. The records come from the
// general heap, never through the allocation hooks.
struct SegNode {
    MemPoolSegment seg;
    SegNode* prev;
    SegNode* next;
};

// Doubly linked list of records; NULL stands for the list end.
struct SegList {
    SegNode* head;
    SegNode* tail;
    size_t count;

    constexpr SegList() : head(nullptr), tail(nullptr), count(0) {}
    ~SegList() { Clear(); }

    void PushBack(SegNode* n) {
        n->prev = tail;
        n->next = nullptr;
        if (tail != nullptr) {
            tail->next = n;
        } else {
            head = n;
        }
        tail = n;
        ++count;
    }
    void InsertAfter(SegNode* pos, SegNode* n) {
        n->prev = pos;
        n->next = pos->next;
        if (pos->next != nullptr) {
            pos->next->prev = n;
        } else {
            tail = n;
        }
        pos->next = n;
        ++count;
    }
    // Unlinks and deletes the record.
    void Erase(SegNode* n) {
        if (n->prev != nullptr) {
            n->prev->next = n->next;
        } else {
            head = n->next;
        }
        if (n->next != nullptr) {
            n->next->prev = n->prev;
        } else {
            tail = n->prev;
        }
        --count;
        delete n;
    }
    // Deletes every record (records only, no chunk memory).
    void Clear() {
        SegNode* n = head;
        while (n != nullptr) {
            SegNode* next = n->next;
            delete n;
            n = next;
        }
        head = tail = nullptr;
        count = 0;
    }
};

struct PoolState {
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    int32_t refCount = 0;
    SegList chunks;
    SegList segments;
    SegNode* cursor = nullptr;  // NULL = list end
    uint32_t usedSize = 0;      // read as signed 32-bit; wraps like the counter it is
    MemPoolMallocFn pfnMalloc = DefaultMalloc;
    MemPoolFreeFn pfnFree = DefaultFree;
};

PoolState gPool;

class PoolLock {
public:
    PoolLock() { pthread_mutex_lock(&gPool.mutex); }
    ~PoolLock() { pthread_mutex_unlock(&gPool.mutex); }
    PoolLock(const PoolLock&) = delete;
    PoolLock& operator=(const PoolLock&) = delete;
};

// Usage counters (process-wide). Atomic so that concurrent updates from the
// worker threads are neither lost nor a data race; arithmetic wraps at 32 bits.
std::atomic<uint8_t> gbMemUsageEnable{1};
std::atomic<int32_t> gnMemUsageCurrent{0};
std::atomic<int32_t> gnMemUsagePeak{0};

// In the builds that check memory, a chunk's header and its free segments are unaddressable
// and a segment handed out is addressable for its whole rounded length, which callers may use
// (memshadow: nothing in other builds). A chunk goes back to its hook addressable.

// Appends a chunk of usable length len (lock held). The block obtained from the
// hook is len + 128 bytes; its first 128 bytes are never handed out.
bool AddChunkLocked(uint64_t len) {
    if (len > SIZE_MAX - MemPool::kChunkHeader) {
        return false;
    }
    SegNode* chunk = new (std::nothrow) SegNode;
    SegNode* seg = new (std::nothrow) SegNode;
    if (chunk == nullptr || seg == nullptr) {
        delete chunk;
        delete seg;
        return false;
    }
    uint8_t* block = static_cast<uint8_t*>(gPool.pfnMalloc(static_cast<size_t>(len) + MemPool::kChunkHeader));
    if (block == nullptr) {
        delete chunk;
        delete seg;
        return false;
    }
    memshadow::Retire(block, static_cast<size_t>(len) + MemPool::kChunkHeader);
    chunk->seg.pStart = block + MemPool::kChunkHeader;
    chunk->seg.nSize = len;
    chunk->seg.bFree = 1;
    seg->seg = chunk->seg;
    gPool.chunks.PushBack(chunk);
    gPool.segments.PushBack(seg);
    return true;
}

// First fit from the head of the segment list (lock held); NULL when nothing fits.
SegNode* FindFreeSegmentLocked(uint64_t r) {
    for (SegNode* n = gPool.segments.head; n != nullptr; n = n->next) {
        if (n->seg.bFree == 1 && n->seg.nSize >= r) {
            return n;
        }
    }
    return nullptr;
}

// Gives back every chunk that the cursor segment covers wholly (lock held).
void ReturnFreeChunksLocked() {
    SegNode* chunk = gPool.chunks.head;
    while (chunk != nullptr) {
        SegNode* nextChunk = chunk->next;
        SegNode* cur = gPool.cursor;
        if (cur != nullptr && cur->seg.bFree == 1 && cur->seg.pStart == chunk->seg.pStart &&
            cur->seg.nSize == chunk->seg.nSize) {
            SegNode* after = cur->next;
            gPool.segments.Erase(cur);
            gPool.cursor = (after != nullptr) ? after : gPool.segments.head;
            memshadow::GiveBack(chunk->seg.pStart - MemPool::kChunkHeader,
                                static_cast<size_t>(chunk->seg.nSize) + MemPool::kChunkHeader);
            gPool.pfnFree(chunk->seg.pStart - MemPool::kChunkHeader);
            gPool.chunks.Erase(chunk);
        }
        chunk = nextChunk;
    }
}

}  // namespace

void* DefaultMalloc(size_t nBytes) { return malloc(nBytes); }

void DefaultFree(void* p) { free(p); }

bool MemPool::Init(size_t nBytes) {
    PoolLock lock;
    if (gPool.refCount <= 0) {
        // Chunks that requests made before Init (or after the last Release)
        // added stay in the lists: their buffers may still be in use.
        gPool.refCount = 0;
    }
    AddChunkLocked(nBytes);  // a failure leaves the pool to grow on demand
    gPool.refCount += 1;
    if (gPool.refCount == 1) {
        gPool.cursor = gPool.segments.head;
    }
    return true;
}

bool MemPool::Release() {
    PoolLock lock;
    gPool.refCount -= 1;
    if (gPool.refCount > 0) {
        return true;
    }
    for (SegNode* c = gPool.chunks.head; c != nullptr; c = c->next) {
        memshadow::GiveBack(c->seg.pStart - kChunkHeader, static_cast<size_t>(c->seg.nSize) + kChunkHeader);
        gPool.pfnFree(c->seg.pStart - kChunkHeader);
    }
    gPool.chunks.Clear();
    gPool.segments.Clear();
    gPool.cursor = nullptr;
    gPool.refCount = 0;
    // The segments handed out went with their chunks.
    gPool.usedSize = 0;
    return true;
}

void* MemPool::Alloc(size_t nBytes) {
    PoolLock lock;
    if (nBytes > SIZE_MAX - (kAlign - 1)) {
        return nullptr;
    }
    uint64_t r = (static_cast<uint64_t>(nBytes) + (kAlign - 1)) & ~static_cast<uint64_t>(kAlign - 1);
    if (r == 0) {
        // A request of 0 bytes still gets a segment of its own, so that its
        // address is never that of another live buffer.
        r = kAlign;
    }
    SegNode* seg = FindFreeSegmentLocked(r);
    if (seg == nullptr) {
        if (r > (SIZE_MAX - kChunkHeader) / 2) {
            return nullptr;
        }
        const uint64_t len = (2 * r > kMinExtend) ? 2 * r : kMinExtend;
        if (!AddChunkLocked(len)) {
            return nullptr;
        }
        gPool.cursor = gPool.segments.tail;
        seg = FindFreeSegmentLocked(r);
        puts("Alllocate MemPool extend !!!!");
        if (seg == nullptr) {
            return nullptr;
        }
    }
    const uint64_t s = seg->seg.nSize;
    if (s > r) {
        // Obtain the remainder's record before changing anything.
        SegNode* rest = new (std::nothrow) SegNode;
        if (rest == nullptr) {
            return nullptr;
        }
        seg->seg.bFree = 0;
        seg->seg.nSize = r;
        rest->seg.pStart = seg->seg.pStart + r;
        rest->seg.nSize = s - r;
        rest->seg.bFree = 1;
        gPool.segments.InsertAfter(seg, rest);
        gPool.cursor = rest->next;
    } else {
        seg->seg.bFree = 0;
        gPool.cursor = seg;
    }
    gPool.usedSize += static_cast<uint32_t>(r);
    memshadow::HandOut(seg->seg.pStart, static_cast<size_t>(r));
    return seg->seg.pStart;
}

void MemPool::Free(void* p) {
    PoolLock lock;
    if (p == nullptr || gPool.segments.head == nullptr) {
        return;
    }
    // Search from the cursor to the end, then from the head up to the start.
    SegNode* start = (gPool.cursor != nullptr) ? gPool.cursor : gPool.segments.head;
    SegNode* found = nullptr;
    for (SegNode* n = start; n != nullptr; n = n->next) {
        if (n->seg.bFree == 0 && n->seg.pStart == p) {
            found = n;
            break;
        }
    }
    if (found == nullptr) {
        for (SegNode* n = gPool.segments.head; n != start; n = n->next) {
            if (n->seg.bFree == 0 && n->seg.pStart == p) {
                found = n;
                break;
            }
        }
    }
    if (found == nullptr) {
        return;
    }
    found->seg.bFree = 1;
    memshadow::Retire(found->seg.pStart, static_cast<size_t>(found->seg.nSize));
    gPool.cursor = found;
    gPool.usedSize -= static_cast<uint32_t>(found->seg.nSize);

    SegNode* next = found->next;
    if (next != nullptr && next->seg.bFree == 1 && next->seg.pStart == found->seg.pStart + found->seg.nSize) {
        found->seg.nSize += next->seg.nSize;
        gPool.segments.Erase(next);
    }
    SegNode* prev = found->prev;
    if (prev != nullptr && prev->seg.bFree == 1 && prev->seg.pStart + prev->seg.nSize == found->seg.pStart) {
        prev->seg.nSize += found->seg.nSize;
        gPool.segments.Erase(found);
        gPool.cursor = prev;
    }
    ReturnFreeChunksLocked();
}

void MemPool::SetAllocator(MemPoolMallocFn pfnMalloc, MemPoolFreeFn pfnFree) {
    PoolLock lock;
    if (pfnMalloc != nullptr && pfnFree != nullptr) {
        gPool.pfnMalloc = pfnMalloc;
        gPool.pfnFree = pfnFree;
    } else {
        gPool.pfnMalloc = DefaultMalloc;
        gPool.pfnFree = DefaultFree;
    }
}

void MemPool::Dump() {
    PoolLock lock;
    puts("  No.   start  size  status");
    puts("---------------------------");
    if (gLogcatEnable && gPool.segments.head != nullptr) {
        int i = 0;
        for (SegNode* n = gPool.segments.head; n != nullptr; n = n->next, ++i) {
            __android_log_print(ANDROID_LOG_INFO, XLQ_LOG_TAG, "%4d  %8lx  %8x %d\n", i,
                                static_cast<unsigned long>(reinterpret_cast<uintptr_t>(n->seg.pStart)),
                                static_cast<unsigned>(n->seg.nSize), n->seg.bFree);
        }
        const uintptr_t first = reinterpret_cast<uintptr_t>(gPool.segments.head->seg.pStart);
        const uintptr_t last = reinterpret_cast<uintptr_t>(gPool.segments.tail->seg.pStart);
        __android_log_print(ANDROID_LOG_INFO, XLQ_LOG_TAG, " ******WARNING******realsize  = %ld  %8lx %8lx \n",
                            static_cast<long>(last - first), static_cast<unsigned long>(last),
                            static_cast<unsigned long>(first));
    }
    putchar('\n');
}

void MemPool::TouchPages() {
    PoolLock lock;
    puts("  No.   start  size  status");
    puts("---------------------------");
    uint32_t sum = 0;
    for (SegNode* n = gPool.segments.head; n != nullptr; n = n->next) {
        const volatile uint8_t* base = n->seg.pStart;
        for (uint64_t k = 0; k + 4095 < n->seg.nSize; k += 4096) {
            if (n->seg.bFree == 1) {
                // A free page is the pool's own: opened for the one read.
                memshadow::Scoped open(n->seg.pStart + k, 1);
                sum += base[k];
            } else {
                sum += base[k];
            }
        }
    }
    // The bytes of live segments may be unwritten; the sum is a figure, not a decision.
    memshadow::Open(&sum, sizeof sum);
    printf("sum = %d\n", static_cast<int32_t>(sum));
}

void MemPool::GetStats(MemPoolStats* pStats) {
    if (pStats == nullptr) {
        return;
    }
    PoolLock lock;
    pStats->nRefCount = gPool.refCount;
    pStats->nUsedSize = static_cast<int32_t>(gPool.usedSize);
    pStats->nChunkCount = gPool.chunks.count;
    pStats->nSegmentCount = gPool.segments.count;
    uint64_t bytes = 0;
    for (SegNode* c = gPool.chunks.head; c != nullptr; c = c->next) {
        bytes += c->seg.nSize;
    }
    pStats->nChunkBytes = bytes;
    int64_t idx = -1;
    int64_t i = 0;
    for (SegNode* n = gPool.segments.head; n != nullptr; n = n->next, ++i) {
        if (n == gPool.cursor) {
            idx = i;
            break;
        }
    }
    pStats->nCursor = idx;
}

static size_t CopyList(const SegList& list, MemPoolSegment* pOut, size_t nMax) {
    size_t i = 0;
    for (SegNode* n = list.head; n != nullptr; n = n->next, ++i) {
        if (pOut != nullptr && i < nMax) {
            pOut[i] = n->seg;
        }
    }
    return i;
}

size_t MemPool::GetSegments(MemPoolSegment* pOut, size_t nMax) {
    PoolLock lock;
    return CopyList(gPool.segments, pOut, nMax);
}

size_t MemPool::GetChunks(MemPoolSegment* pOut, size_t nMax) {
    PoolLock lock;
    return CopyList(gPool.chunks, pOut, nMax);
}

void MemUsageEnable() {
    gnMemUsageCurrent.store(0, std::memory_order_relaxed);
    gnMemUsagePeak.store(0, std::memory_order_relaxed);
    gbMemUsageEnable.store(1, std::memory_order_relaxed);
}

void MemUsageDisable() {
    gbMemUsageEnable.store(0, std::memory_order_relaxed);
    gnMemUsageCurrent.store(0, std::memory_order_relaxed);
    gnMemUsagePeak.store(0, std::memory_order_relaxed);
}

void MemUsageAdd(size_t nBytes) {
    if (gbMemUsageEnable.load(std::memory_order_relaxed) == 0) {
        return;
    }
    // Atomic integer arithmetic wraps, which gives the 32-bit counter behaviour.
    const int32_t delta = static_cast<int32_t>(static_cast<uint32_t>(nBytes));
    const int32_t now = static_cast<int32_t>(
        static_cast<uint32_t>(gnMemUsageCurrent.fetch_add(delta, std::memory_order_relaxed)) +
        static_cast<uint32_t>(delta));
    int32_t peak = gnMemUsagePeak.load(std::memory_order_relaxed);
    while (now > peak && !gnMemUsagePeak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
}

void MemUsageSub(size_t nBytes) {
    if (gbMemUsageEnable.load(std::memory_order_relaxed) == 0) {
        return;
    }
    gnMemUsageCurrent.fetch_sub(static_cast<int32_t>(static_cast<uint32_t>(nBytes)), std::memory_order_relaxed);
}

int32_t MemUsageCurrent() { return gnMemUsageCurrent.load(std::memory_order_relaxed); }

int32_t MemUsagePeak() { return gnMemUsagePeak.load(std::memory_order_relaxed); }
