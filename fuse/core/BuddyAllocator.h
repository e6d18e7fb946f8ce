// Buddy allocator for very large buffers: arenas of 256 MiB, each a binary buddy
// system of 512 pages of 512 KiB; requests are rounded up to a power-of-two
// number of pages. Arenas can be reserved and pre-faulted in advance.
#ifndef FUSE_CORE_BUDDYALLOCATOR_H
#define FUSE_CORE_BUDDYALLOCATOR_H

#include <pthread.h>
#include <stdint.h>

static constexpr uint32_t kBuddyPageSize = 512u * 1024u;                  // 524,288 bytes
static constexpr int32_t kBuddyPagesPerArena = 512;
static constexpr uint32_t kBuddyArenaSize = 256u * 1024u * 1024u;         // 268,435,456 bytes
static constexpr uint32_t kBuddyMaxArenas = 32;

// Descriptor of one arena. nLongest is a complete binary tree over the 512
// pages in its first 1023 entries: entry 0 is the root, the children of entry i
// are 2i + 1 and 2i + 2, the leaves 511..1022 stand for pages 0..511; each
// entry holds the largest number of free pages available as one aligned block
// below that node.
struct BuddyArena {
    int16_t nLongest[1024];
    int32_t nPages;
    uint8_t* pBase;
    uint8_t* pEnd;
};

extern uint32_t gnBuddyArenaCount;            // arenas created
extern uint32_t gnBuddyArenaMask;             // bit i set when arena i was created
extern BuddyArena* gBuddyArenas[kBuddyMaxArenas];  // arenas in creation order
extern uint8_t gbBuddyInitialised;
extern pthread_mutex_t gBuddyMutex;

inline uint32_t BuddyLeft(uint32_t i) { return 2 * i + 1; }
inline uint32_t BuddyRight(uint32_t i) { return 2 * i + 2; }
inline uint32_t BuddyParent(uint32_t i) { return ((i + 1) >> 1) - 1; }

class BuddyAllocator {
public:
    // Reserves ceil(nBytes / 256 MiB) arenas and touches every 4 KiB page of
    // them; the arenas stay created and free. Does nothing once initialised.
    // Returns 0.
    static int Init(int32_t nBytes);
    // A block of a power-of-two number of pages covering nBytes, or NULL
    // (above 256 MiB, all 32 arenas in use, or no memory).
    static void* Alloc(uint32_t nBytes);
    // The same; the caller holds gBuddyMutex.
    static void* AllocUnlocked(uint32_t nBytes);
    // Frees the whole block containing p; pointers outside every arena and
    // blocks already free change nothing. Returns 0.
    static int Free(void* p);
    // Gives every arena back and forgets the initialisation; for a quiescent
    // allocator. True when at least one arena existed.
    static bool ReleaseAll();

private:
    BuddyAllocator() = delete;
};

#endif  // FUSE_CORE_BUDDYALLOCATOR_H
