// Process-wide memory pool of libxlqfuse and the image-memory usage counters.
//
// The pool obtains large chunks through a replaceable allocation hook, cuts them
// into segments whose sizes are multiples of 64 bytes, hands them out by first
// fit, merges freed neighbours and gives a chunk back through the release hook
// as soon as the whole chunk is free again. One mutex guards all of it, so the
// pool may be used from any thread (render thread, workers, parallel loop bodies).
//
// Addresses handed out are 64-byte multiples apart inside a chunk but carry only
// the alignment of the hook's result plus 128 (16 bytes with malloc): vector
// code must use unaligned loads.
#ifndef FUSE_CORE_MEMPOOL_H
#define FUSE_CORE_MEMPOOL_H

#include <stddef.h>
#include <stdint.h>

// One record type for chunks and segments.
struct MemPoolSegment {
    uint8_t* pStart;  // first usable byte of the chunk, or first byte of the segment
    uint64_t nSize;   // length in bytes
    uint8_t bFree;    // 1 = free, 0 = handed out (always 1 in chunk records)
};

typedef void* (*MemPoolMallocFn)(size_t nBytes);
typedef void (*MemPoolFreeFn)(void* p);

// Default hooks: the system malloc and free.
void* DefaultMalloc(size_t nBytes);
void DefaultFree(void* p);

// Figures of the pool for diagnostics and tests (taken under the lock).
struct MemPoolStats {
    int32_t nRefCount;      // Init calls not yet matched by Release
    int32_t nUsedSize;      // sum of the sizes of the segments handed out (32-bit, wraps)
    uint64_t nChunkCount;   // chunks currently held
    uint64_t nSegmentCount; // segments of all chunks
    uint64_t nChunkBytes;   // sum of the chunks' usable lengths
    int64_t nCursor;        // index of the cursor segment, -1 at the list end
};

class MemPool {
public:
    // Size of the header kept in front of every chunk; never handed out.
    static constexpr size_t kChunkHeader = 128;
    // Smallest chunk added when the pool has to grow (20 MiB).
    static constexpr size_t kMinExtend = 20u * 1024u * 1024u;
    // Granularity of the segments.
    static constexpr size_t kAlign = 64;

    // Adds a first chunk of nBytes and counts one reference. Always true; a
    // chunk that cannot be obtained leaves the pool to grow on demand.
    static bool Init(size_t nBytes);
    // Drops one reference; the last one gives every chunk back. Always true.
    static bool Release();
    // A buffer of at least nBytes (rounded up to 64), or NULL.
    static void* Alloc(size_t nBytes);
    // Gives a buffer back. NULL, unknown or already freed pointers are ignored.
    static void Free(void* p);
    // Installs both hooks, or the defaults when either is NULL. Meant to be
    // called before Init; affects chunks added and given back afterwards.
    static void SetAllocator(MemPoolMallocFn pfnMalloc, MemPoolFreeFn pfnFree);
    // Prints the segment table (standard output header; one info log line per
    // segment when the logging switch is on).
    static void Dump();
    // Reads one byte of every whole 4 KiB page of every segment and prints the sum.
    static void TouchPages();

    // Diagnostics for tests and tools.
    static void GetStats(MemPoolStats* pStats);
    // Copies up to nMax segment records (in list order) into pOut; returns the
    // total number of segments. pOut may be NULL to ask only for the count.
    static size_t GetSegments(MemPoolSegment* pOut, size_t nMax);
    // The same for the chunk records.
    static size_t GetChunks(MemPoolSegment* pOut, size_t nMax);

private:
    MemPool() = delete;
};

// Image-memory usage counters (process-wide, updated atomically). Nothing in
// the library reads them; they exist for diagnostics.
void MemUsageEnable();   // counters 0, counting on
void MemUsageDisable();  // counters 0, counting off
void MemUsageAdd(size_t nBytes);  // current += n (32-bit wrap), peak follows
void MemUsageSub(size_t nBytes);  // current -= n (32-bit wrap)
int32_t MemUsageCurrent();
int32_t MemUsagePeak();

#endif  // FUSE_CORE_MEMPOOL_H
