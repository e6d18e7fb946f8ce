// Buddy allocator for very large buffers.
#include "fuse/core/BuddyAllocator.h"

#include <stdlib.h>
#include <string.h>

#include "platform/memory/MemShadow.h"

uint32_t gnBuddyArenaCount = 0;
uint32_t gnBuddyArenaMask = 0;
BuddyArena* gBuddyArenas[kBuddyMaxArenas] = {};
uint8_t gbBuddyInitialised = 0;
pthread_mutex_t gBuddyMutex = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Clears the arena table and marks the allocator initialised.
void ResetState() {
    gnBuddyArenaCount = 0;
    gnBuddyArenaMask = 0;
    for (uint32_t i = 0; i < kBuddyMaxArenas; ++i) {
        gBuddyArenas[i] = nullptr;
    }
    gbBuddyInitialised = 1;
}

// Entry i of a fresh tree: 512 >> floor(log2(i + 1)).
void FillFreshTree(BuddyArena* a) {
    for (uint32_t i = 0; i < 1023; ++i) {
        uint32_t level = 0;
        while (((i + 1) >> (level + 1)) != 0) {
            ++level;
        }
        a->nLongest[i] = static_cast<int16_t>(kBuddyPagesPerArena >> level);
    }
    a->nLongest[1023] = 0;
}

// In the builds that check memory the pages no live block owns are unaddressable, and a block
// handed out is addressable for the bytes asked for, not for its rounding up to whole pages
// (memshadow: nothing in other builds). An arena goes back to the system addressable.

BuddyArena* CreateArena() {
    BuddyArena* a = static_cast<BuddyArena*>(calloc(1, sizeof(BuddyArena)));
    if (a == nullptr) {
        return nullptr;
    }
    a->pBase = static_cast<uint8_t*>(malloc(kBuddyArenaSize));
    if (a->pBase == nullptr) {
        free(a);
        return nullptr;
    }
    a->pEnd = a->pBase + kBuddyArenaSize;
    memshadow::Retire(a->pBase, kBuddyArenaSize);
    gnBuddyArenaMask |= 1u << gnBuddyArenaCount;
    gBuddyArenas[gnBuddyArenaCount] = a;
    ++gnBuddyArenaCount;
    a->nPages = kBuddyPagesPerArena;
    FillFreshTree(a);
    return a;
}

// Takes a block of `pages` pages from the arena, or NULL when none is free.
void* AllocFromArena(BuddyArena* a, int32_t pages) {
    if (a->nLongest[0] < pages) {
        return nullptr;
    }
    uint32_t node = 0;
    int32_t size = kBuddyPagesPerArena;
    if (pages == kBuddyPagesPerArena) {
        a->nLongest[0] = 0;
    } else {
        while (size != pages) {
            node = (a->nLongest[BuddyLeft(node)] >= pages) ? BuddyLeft(node) : BuddyRight(node);
            size /= 2;
        }
        a->nLongest[node] = 0;
        uint32_t up = node;
        while (up != 0) {
            up = BuddyParent(up);
            const int16_t l = a->nLongest[BuddyLeft(up)];
            const int16_t r = a->nLongest[BuddyRight(up)];
            a->nLongest[up] = (l > r) ? l : r;
        }
    }
    const uint64_t page = static_cast<uint64_t>(node + 1) * static_cast<uint64_t>(pages) - kBuddyPagesPerArena;
    return a->pBase + page * kBuddyPageSize;
}

}  // namespace

int BuddyAllocator::Init(int32_t nBytes) {
    pthread_mutex_lock(&gBuddyMutex);
    if (gbBuddyInitialised) {
        pthread_mutex_unlock(&gBuddyMutex);
        return 0;
    }
    ResetState();
    pthread_mutex_unlock(&gBuddyMutex);
    if (nBytes <= 0) {
        return 0;
    }
    const uint32_t n = static_cast<uint32_t>((static_cast<uint64_t>(nBytes) + kBuddyArenaSize - 1) / kBuddyArenaSize);
    void* blocks[kBuddyMaxArenas] = {};
    for (uint32_t i = 0; i < n && i < kBuddyMaxArenas; ++i) {
        pthread_mutex_lock(&gBuddyMutex);
        blocks[i] = AllocUnlocked(kBuddyArenaSize);
        pthread_mutex_unlock(&gBuddyMutex);
        if (blocks[i] != nullptr) {
            // Fault the pages in now rather than during a render.
            volatile uint8_t* p = static_cast<uint8_t*>(blocks[i]);
            for (uint32_t k = 0; k < kBuddyArenaSize; k += 4096) {
                p[k] = 0;
            }
        }
    }
    for (uint32_t i = 0; i < n && i < kBuddyMaxArenas; ++i) {
        Free(blocks[i]);
    }
    return 0;
}

void* BuddyAllocator::Alloc(uint32_t nBytes) {
    pthread_mutex_lock(&gBuddyMutex);
    void* p = AllocUnlocked(nBytes);
    pthread_mutex_unlock(&gBuddyMutex);
    return p;
}

void* BuddyAllocator::AllocUnlocked(uint32_t nBytes) {
    if (!gbBuddyInitialised) {
        ResetState();
    }
    if (nBytes > kBuddyArenaSize) {
        return nullptr;
    }
    int32_t pages = static_cast<int32_t>((static_cast<uint64_t>(nBytes) + kBuddyPageSize - 1) / kBuddyPageSize);
    if (pages == 0) {
        pages = 2;  // a request of 0 bytes takes two pages
    } else if ((pages & (pages - 1)) != 0) {
        int32_t p2 = 1;
        while (p2 < pages) {
            p2 <<= 1;
        }
        pages = p2;
    }
    void* p = nullptr;
    for (uint32_t i = 0; i < gnBuddyArenaCount && p == nullptr; ++i) {
        p = AllocFromArena(gBuddyArenas[i], pages);
    }
    if (p == nullptr) {
        if (gnBuddyArenaCount >= kBuddyMaxArenas) {
            return nullptr;
        }
        BuddyArena* a = CreateArena();
        if (a == nullptr) {
            return nullptr;
        }
        p = AllocFromArena(a, pages);
    }
    if (p != nullptr) {
        memshadow::HandOut(p, nBytes);
    }
    return p;
}

int BuddyAllocator::Free(void* p) {
    if (p == nullptr) {
        return 0;
    }
    pthread_mutex_lock(&gBuddyMutex);
    const uint8_t* q = static_cast<const uint8_t*>(p);
    BuddyArena* a = nullptr;
    for (uint32_t i = 0; i < gnBuddyArenaCount; ++i) {
        BuddyArena* c = gBuddyArenas[i];
        if (c != nullptr && c->pBase <= q && q < c->pEnd) {
            a = c;
            break;
        }
    }
    if (a == nullptr) {
        pthread_mutex_unlock(&gBuddyMutex);
        return 0;
    }
    uint32_t node = static_cast<uint32_t>(kBuddyPagesPerArena + (q - a->pBase) / kBuddyPageSize - 1);
    int32_t size = 1;
    if (a->nLongest[node] == 0) {
        a->nLongest[node] = 1;
    } else {
        // Climb to the block that was handed out: the first node marked in use.
        for (;;) {
            if (node == 0) {
                pthread_mutex_unlock(&gBuddyMutex);
                return 0;
            }
            node = BuddyParent(node);
            size *= 2;
            if (a->nLongest[node] == 0) {
                a->nLongest[node] = static_cast<int16_t>(size);
                break;
            }
        }
    }
    // The block freed: `size` pages from the first page below `node`.
    const uint32_t levelFirst = static_cast<uint32_t>(kBuddyPagesPerArena / size) - 1;
    memshadow::Retire(a->pBase + static_cast<uint64_t>(node - levelFirst) * static_cast<uint64_t>(size) * kBuddyPageSize,
                      static_cast<size_t>(size) * kBuddyPageSize);
    // Update the ancestors; two wholly free halves join.
    while (node != 0) {
        node = BuddyParent(node);
        size *= 2;
        const int16_t l = a->nLongest[BuddyLeft(node)];
        const int16_t r = a->nLongest[BuddyRight(node)];
        a->nLongest[node] = (l + r == size) ? static_cast<int16_t>(size) : ((l > r) ? l : r);
    }
    pthread_mutex_unlock(&gBuddyMutex);
    return 0;
}

bool BuddyAllocator::ReleaseAll() {
    const bool any = gnBuddyArenaCount > 0;
    for (uint32_t i = 0; i < gnBuddyArenaCount; ++i) {
        if (gBuddyArenas[i] != nullptr) {
            memshadow::GiveBack(gBuddyArenas[i]->pBase, kBuddyArenaSize);
            free(gBuddyArenas[i]->pBase);
            free(gBuddyArenas[i]);
            gBuddyArenas[i] = nullptr;
        }
    }
    gnBuddyArenaCount = 0;
    gnBuddyArenaMask = 0;
    gbBuddyInitialised = 0;
    return any;
}
