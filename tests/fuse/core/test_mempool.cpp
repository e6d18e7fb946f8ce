// Memory pool and usage counters: rounding, first fit, growth, merging, return
// of whole chunks, reference counting, hooks and concurrent use.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fuse/core/DebugLog.h"
#include "fuse/core/MemPool.h"
#include "platform/testing/PlatformTestHooks.h"
#include "tests/MemShadowProbe.h"

namespace {

// Used for chunk sizes and the growth thresholds the tests expect.
constexpr size_t kMiB = 1024u * 1024u;

// Allocation hooks that record every chunk. Blocks are mapped lazily, so even
// chunks of hundreds of MiB cost no memory until touched. The pool calls the
// hooks under its own lock.
struct HookLog {
    struct Block {
        void* p;
        size_t size;
    };
    std::vector<Block> mallocs;   // every block handed out, in order
    std::vector<void*> frees;     // every block given back, in order
    // Maps each block still mapped to its length. HookFree needs the length for munmap, and
    // TearDown checks that this map ends up empty.
    std::map<void*, size_t> live;
    bool fail = false;            // next mallocs return NULL
};
// The hooks are plain function pointers with no user argument, so they reach the fixture's log
// through this global, which SetUp sets.
HookLog* gHooks = nullptr;

void* HookMalloc(size_t n) {
    // With fail set the hook reports no memory, which lets tests reproduce a failed chunk
    // allocation.
    if (gHooks->fail) {
        return nullptr;
    }
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    // mmap signals failure with MAP_FAILED rather than null, so it is translated into the null the
    // pool expects.
    if (p == MAP_FAILED) {
        return nullptr;
    }
    gHooks->mallocs.push_back({p, n});
    gHooks->live[p] = n;
    return p;
}

void HookFree(void* p) {
    gHooks->frees.push_back(p);
    auto it = gHooks->live.find(p);
    // An ASSERT inside a void function returns from HookFree, so a block it does not know is never
    // unmapped.
    ASSERT_NE(it, gHooks->live.end()) << "pool gave back a block it never obtained";
    // A chunk goes back whole: nothing of it is left poisoned for whoever maps that memory next.
    EXPECT_FALSE(xlqtest::AsanAnyPoisoned(p, it->second)) << "chunk given back with poisoned bytes";
    munmap(p, it->second);
    gHooks->live.erase(it);
}

std::vector<MemPoolSegment> Segments() {
    // The first call, with no buffer, gives the size of the vector. The second fills it, and the
    // vector is trimmed to the count that call reports.
    std::vector<MemPoolSegment> v(MemPool::GetSegments(nullptr, 0));
    v.resize(MemPool::GetSegments(v.data(), v.size()));
    return v;
}

std::vector<MemPoolSegment> Chunks() {
    // Same two-call pattern as Segments, but for the chunks.
    std::vector<MemPoolSegment> v(MemPool::GetChunks(nullptr, 0));
    v.resize(MemPool::GetChunks(v.data(), v.size()));
    return v;
}

MemPoolStats Stats() {
    MemPoolStats s;
    MemPool::GetStats(&s);
    return s;
}

// Structural invariants of the pool: each chunk is tiled exactly by a run of
// consecutive segments in address order, no two free segments touch, and the
// used-bytes counter equals the sum of the segments handed out.
void CheckInvariants() {
    const std::vector<MemPoolSegment> segs = Segments();
    const std::vector<MemPoolSegment> chunks = Chunks();
    // si walks the segment list once across all chunks, so chunks and segments must both come in
    // address order.
    size_t si = 0;
    uint64_t used = 0;
    for (const MemPoolSegment& c : chunks) {
        ASSERT_LT(si, segs.size());
        // Each chunk must open with a segment at its exact start; the header before it is not part
        // of any segment.
        ASSERT_EQ(segs[si].pStart, c.pStart);
        uint8_t* pos = c.pStart;
        bool prevFree = false;
        // The walk has to land exactly on the chunk's end, so segment sizes must add up to the
        // chunk size.
        while (pos != c.pStart + c.nSize) {
            ASSERT_LT(si, segs.size());
            ASSERT_EQ(segs[si].pStart, pos);
            ASSERT_EQ(segs[si].nSize % 64, 0u);
            ASSERT_GT(segs[si].nSize, 0u);
            ASSERT_FALSE(prevFree && segs[si].bFree) << "two free neighbours left unmerged";
            prevFree = segs[si].bFree != 0;
            if (!segs[si].bFree) used += segs[si].nSize;
            pos += segs[si].nSize;
            ++si;
        }
    }
    // Every segment must belong to some chunk; none may be left over after the walk.
    ASSERT_EQ(si, segs.size());
    // nUsedSize is a 32-bit signed counter, so the sum is cut to its low 32 bits before comparing.
    EXPECT_EQ(Stats().nUsedSize, static_cast<int32_t>(static_cast<uint32_t>(used)));
}

class MemPoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Start from an empty pool whatever earlier tests left behind: the
        // Release that reaches a count of 0 gives every chunk back.
        do {
            MemPool::Release();
        } while (Stats().nRefCount > 0);
        // With the count at zero the pool must hold no chunk, or the hook log would miss blocks
        // made before this test.
        ASSERT_EQ(Stats().nChunkCount, 0u);
        // gHooks is set before SetAllocator so that it is already valid by the time any hook runs.
        gHooks = &m_hooks;
        MemPool::SetAllocator(HookMalloc, HookFree);
    }
    void TearDown() override {
        // Releasing before restoring the default allocator lets every chunk made by the hooks go
        // back through HookFree and munmap.
        do {
            MemPool::Release();
        } while (Stats().nRefCount > 0);
        EXPECT_TRUE(m_hooks.live.empty()) << "chunks still held after the last Release";
        MemPool::SetAllocator(nullptr, nullptr);
        gHooks = nullptr;
    }
    HookLog m_hooks;
};

TEST_F(MemPoolTest, InitAddsOneChunkBehindA128ByteHeader) {
    // A 1 MiB Init asks the hook for 1 MiB plus a 128-byte header. The usable chunk starts right
    // after the header, and the first Alloc returns that start.
    ASSERT_TRUE(MemPool::Init(1 * kMiB));
    ASSERT_EQ(m_hooks.mallocs.size(), 1u);
    EXPECT_EQ(m_hooks.mallocs[0].size, 1 * kMiB + 128);
    const std::vector<MemPoolSegment> chunks = Chunks();
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].pStart, static_cast<uint8_t*>(m_hooks.mallocs[0].p) + 128);
    EXPECT_EQ(chunks[0].nSize, 1 * kMiB);
    const MemPoolStats s = Stats();
    EXPECT_EQ(s.nRefCount, 1);
    EXPECT_EQ(s.nSegmentCount, 1u);
    EXPECT_EQ(s.nCursor, 0);
    EXPECT_EQ(MemPool::Alloc(100), chunks[0].pStart);
}

TEST_F(MemPoolTest, RequestsAreRoundedUpToMultiplesOf64) {
    const struct {
        size_t request;
        uint64_t segment;
    } cases[] = {{1, 64}, {63, 64}, {64, 64}, {65, 128}, {1000, 1024}, {4096, 4096}, {0, 64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        // Each case gets its own Init and Release. Freeing the only buffer already returns the
        // chunk, and Release drops the count to zero.
        MemPool::Init(64 * 1024);
        void* p = MemPool::Alloc(c.request);
        ASSERT_NE(p, nullptr);
        const std::vector<MemPoolSegment> segs = Segments();
        ASSERT_EQ(segs.size(), 2u);
        EXPECT_EQ(segs[0].pStart, p);
        EXPECT_EQ(segs[0].nSize, c.segment);
        EXPECT_EQ(segs[0].bFree, 0);
        EXPECT_EQ(segs[1].pStart, static_cast<uint8_t*>(p) + c.segment);
        EXPECT_EQ(segs[1].nSize, 64 * 1024 - c.segment);
        EXPECT_EQ(segs[1].bFree, 1);
        EXPECT_EQ(Stats().nUsedSize, static_cast<int32_t>(c.segment));
        // The cursor stands on the segment after the free remainder: the list end.
        EXPECT_EQ(Stats().nCursor, -1);
        MemPool::Free(p);
        MemPool::Release();
    }
}

// A request equal to the chunk size leaves no free remainder, so only one segment exists.
TEST_F(MemPoolTest, ExactFitTakesTheWholeSegment) {
    MemPool::Init(4096);
    uint8_t* a = static_cast<uint8_t*>(MemPool::Alloc(4096));
    ASSERT_NE(a, nullptr);
    const std::vector<MemPoolSegment> segs = Segments();
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_EQ(segs[0].bFree, 0);
    EXPECT_EQ(Stats().nCursor, 0);  // the cursor moves to the taken segment
}

TEST_F(MemPoolTest, FirstFitSearchesFromTheHead) {
    MemPool::Init(64 * 1024);
    uint8_t* a = static_cast<uint8_t*>(MemPool::Alloc(64));
    uint8_t* b = static_cast<uint8_t*>(MemPool::Alloc(128));
    uint8_t* c = static_cast<uint8_t*>(MemPool::Alloc(64));
    uint8_t* d = static_cast<uint8_t*>(MemPool::Alloc(64));
    // Layout: a at 0 (64 bytes), b at 64 (128), c at 192, d at 256, and free space from 320.
    ASSERT_EQ(b, a + 64);
    ASSERT_EQ(c, a + 192);
    ASSERT_EQ(d, a + 256);
    MemPool::Free(b);  // a 128-byte hole after a
    // Too large for the hole: placed after d.
    uint8_t* e = static_cast<uint8_t*>(MemPool::Alloc(192));
    // The 192-byte request skips the 128-byte hole at 64 and takes the space at 320.
    EXPECT_EQ(e, a + 320);
    // Fits the hole: the first free segment from the head wins, not the cursor.
    uint8_t* f = static_cast<uint8_t*>(MemPool::Alloc(1));
    EXPECT_EQ(f, b);
    uint8_t* g = static_cast<uint8_t*>(MemPool::Alloc(64));
    // The 1-byte request took the first 64 bytes of the hole, so g takes the rest of it. h then
    // follows e at 320 + 192 = 512.
    EXPECT_EQ(g, b + 64);
    uint8_t* h = static_cast<uint8_t*>(MemPool::Alloc(64));
    EXPECT_EQ(h, a + 512);
    CheckInvariants();
    // Used segments: a, c, d, f, g and h at 64 bytes each, plus e at 192, giving 576.
    EXPECT_EQ(Stats().nUsedSize, 64 * 6 + 192);
}

TEST_F(MemPoolTest, FreeingAThenBReturnsTheChunkAndTheNextRequestExtends) {
    MemPool::Init(1 * kMiB);
    // 1000 rounds to 1024 and 5000 rounds to 5056.
    void* a = MemPool::Alloc(1000);
    void* b = MemPool::Alloc(5000);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    MemPool::Free(a);
    EXPECT_EQ(Chunks().size(), 1u);
    EXPECT_TRUE(m_hooks.frees.empty());
    // Once b is freed, the whole chunk is free and goes back to the hook at once, even though the
    // pool's reference is still held.
    MemPool::Free(b);
    EXPECT_EQ(Segments().size(), 0u);
    EXPECT_EQ(Chunks().size(), 0u);
    ASSERT_EQ(m_hooks.frees.size(), 1u);
    EXPECT_EQ(m_hooks.frees[0], m_hooks.mallocs[0].p);
    EXPECT_EQ(Stats().nUsedSize, 0);
    EXPECT_EQ(Stats().nRefCount, 1);  // the reference is still counted

    testing::internal::CaptureStdout();
    // With no chunk left, even a 10-byte request grows the pool, prints the growth message, and
    // takes a chunk of the minimum size.
    void* c = MemPool::Alloc(10);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(out, "Alllocate MemPool extend !!!!\n");
    ASSERT_EQ(m_hooks.mallocs.size(), 2u);
    EXPECT_EQ(m_hooks.mallocs[1].size, MemPool::kMinExtend + 128);
    MemPool::Free(c);
}

TEST_F(MemPoolTest, FreeingBThenAGivesTheSameEndState) {
    MemPool::Init(1 * kMiB);
    void* a = MemPool::Alloc(1000);
    void* b = MemPool::Alloc(5000);
    MemPool::Free(b);
    // b merged with the free remainder: two segments remain.
    const std::vector<MemPoolSegment> segs = Segments();
    // Freeing b merges it with the free remainder after it. The merged segment starts at b and
    // covers 1 MiB - 1024 bytes, because a keeps the first 1024.
    ASSERT_EQ(segs.size(), 2u);
    EXPECT_EQ(segs[1].pStart, b);
    EXPECT_EQ(segs[1].nSize, 1 * kMiB - 1024);
    EXPECT_EQ(segs[1].bFree, 1);
    MemPool::Free(a);
    EXPECT_EQ(Segments().size(), 0u);
    EXPECT_EQ(Chunks().size(), 0u);
    EXPECT_EQ(m_hooks.frees.size(), 1u);
}

TEST_F(MemPoolTest, MiddleSegmentMergesWithBothNeighbours) {
    MemPool::Init(1 * kMiB);
    uint8_t* a = static_cast<uint8_t*>(MemPool::Alloc(64));
    uint8_t* b = static_cast<uint8_t*>(MemPool::Alloc(64));
    uint8_t* c = static_cast<uint8_t*>(MemPool::Alloc(64));
    uint8_t* d = static_cast<uint8_t*>(MemPool::Alloc(64));
    MemPool::Free(a);
    MemPool::Free(c);
    // Five segments: free a, used b, free c, used d, and the free remainder.
    ASSERT_EQ(Segments().size(), 5u);
    // b's free neighbours on both sides fold into one 192-byte segment starting at a.
    MemPool::Free(b);  // joins a and c
    const std::vector<MemPoolSegment> segs = Segments();
    ASSERT_EQ(segs.size(), 3u);
    EXPECT_EQ(segs[0].pStart, a);
    EXPECT_EQ(segs[0].nSize, 192u);
    EXPECT_EQ(segs[0].bFree, 1);
    EXPECT_EQ(segs[1].pStart, d);
    EXPECT_EQ(Stats().nCursor, 0);  // cursor on the merged segment
    CheckInvariants();
    MemPool::Free(d);
    EXPECT_EQ(Chunks().size(), 0u);
}

TEST_F(MemPoolTest, GrowthRuleIsTwiceTheRequestButAtLeast20MiB) {
    MemPool::Init(500 * kMiB);
    testing::internal::CaptureStdout();
    // 600 MiB does not fit the 500 MiB chunk, so the pool grows by twice the request: 1200 MiB
    // plus the header. The buffer starts at the new chunk's first byte.
    void* big = MemPool::Alloc(600 * kMiB);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(out, "Alllocate MemPool extend !!!!\n");
    ASSERT_EQ(m_hooks.mallocs.size(), 2u);
    EXPECT_EQ(m_hooks.mallocs[1].size, 1200 * kMiB + 128);
    EXPECT_EQ(big, static_cast<uint8_t*>(m_hooks.mallocs[1].p) + 128);
    CheckInvariants();
    MemPool::Release();

    MemPool::Init(64 * 1024);
    testing::internal::CaptureStdout();
    // Twice 1 MiB is below the 20 MiB floor, so the new chunk is 20 MiB.
    void* mid = MemPool::Alloc(1 * kMiB);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Alllocate MemPool extend !!!!\n");
    ASSERT_NE(mid, nullptr);
    EXPECT_EQ(m_hooks.mallocs.back().size, 20 * kMiB + 128);
    // The rest of the new chunk serves later requests without growing again.
    testing::internal::CaptureStdout();
    // The 10 MiB request fits the rest of that 20 MiB chunk, so it is placed right after mid with
    // no further growth and no message.
    void* more = MemPool::Alloc(10 * kMiB);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(more, static_cast<uint8_t*>(mid) + 1 * kMiB);
}

TEST_F(MemPoolTest, FailedGrowthReturnsNullAndLeavesThePoolAsItWas) {
    MemPool::Init(64 * 1024);
    void* a = MemPool::Alloc(1000);
    const std::vector<MemPoolSegment> before = Segments();
    const MemPoolStats sb = Stats();
    m_hooks.fail = true;
    testing::internal::CaptureStdout();
    // The growth message appears only when growth succeeds; a refused chunk prints nothing.
    EXPECT_EQ(MemPool::Alloc(1 * kMiB), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    m_hooks.fail = false;
    const std::vector<MemPoolSegment> after = Segments();
    ASSERT_EQ(before.size(), after.size());
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(before[i].pStart, after[i].pStart);
        EXPECT_EQ(before[i].nSize, after[i].nSize);
        EXPECT_EQ(before[i].bFree, after[i].bFree);
    }
    EXPECT_EQ(Stats().nUsedSize, sb.nUsedSize);
    EXPECT_EQ(Stats().nChunkCount, sb.nChunkCount);
    // Sizes that cannot be rounded or doubled are refused, not wrapped.
    EXPECT_EQ(MemPool::Alloc(SIZE_MAX), nullptr);
    EXPECT_EQ(MemPool::Alloc(SIZE_MAX - 100), nullptr);
    EXPECT_EQ(MemPool::Alloc(SIZE_MAX / 2 + 1), nullptr);
    EXPECT_EQ(Stats().nChunkCount, sb.nChunkCount);
    MemPool::Free(a);
}

TEST_F(MemPoolTest, InitWithoutMemoryStillCountsTheReference) {
    m_hooks.fail = true;
    // Init reports success and counts the reference even though its chunk could not be obtained.
    EXPECT_TRUE(MemPool::Init(1 * kMiB));
    m_hooks.fail = false;
    EXPECT_EQ(Stats().nRefCount, 1);
    EXPECT_EQ(Stats().nChunkCount, 0u);
    void* p = MemPool::Alloc(100);  // grows on demand
    ASSERT_NE(p, nullptr);
    // The pool has no chunk, so a 100-byte request grows it by the 20 MiB minimum.
    EXPECT_EQ(m_hooks.mallocs.back().size, 20 * kMiB + 128);
    MemPool::Free(p);
}

TEST_F(MemPoolTest, ReferenceCountedInitAndRelease) {
    MemPool::Init(1 * kMiB);
    // Each Init adds a reference and a chunk, here 1 MiB and 2 MiB.
    MemPool::Init(2 * kMiB);  // a second Init adds one more chunk
    EXPECT_EQ(Stats().nRefCount, 2);
    EXPECT_EQ(Chunks().size(), 2u);
    // Dropping the count to 1 keeps both chunks. Only the Release that reaches 0 hands chunks
    // back.
    EXPECT_TRUE(MemPool::Release());
    EXPECT_EQ(Stats().nRefCount, 1);
    EXPECT_TRUE(m_hooks.frees.empty());
    EXPECT_EQ(Chunks().size(), 2u);
    EXPECT_TRUE(MemPool::Release());
    EXPECT_EQ(Stats().nRefCount, 0);
    EXPECT_EQ(m_hooks.frees.size(), 2u);
    EXPECT_EQ(Chunks().size(), 0u);
    EXPECT_EQ(Segments().size(), 0u);
    EXPECT_EQ(Stats().nCursor, -1);
    // A Release at a count of 0 still succeeds and does not take the count below zero.
    EXPECT_TRUE(MemPool::Release());
    EXPECT_EQ(Stats().nRefCount, 0);
}

TEST_F(MemPoolTest, ReleaseGivesBackChunksWithLiveBuffers) {
    MemPool::Init(1 * kMiB);
    // 3 MiB does not fit the 1 MiB chunk, so a second chunk of the 20 MiB minimum is added.
    void* a = MemPool::Alloc(3 * kMiB);  // second chunk
    ASSERT_NE(a, nullptr);
    // At a count of 0 both chunks go back even though a still points into one of them.
    MemPool::Release();
    EXPECT_EQ(m_hooks.frees.size(), 2u);
    EXPECT_TRUE(m_hooks.live.empty());
    // Pointers from before the Release are unknown now and ignored.
    MemPool::Free(a);
    EXPECT_EQ(Segments().size(), 0u);
    EXPECT_EQ(Stats().nUsedSize, 0);
}

TEST_F(MemPoolTest, AllocBeforeInitGrowsAndInitKeepsThoseChunks) {
    void* early = MemPool::Alloc(1000);
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(Chunks().size(), 1u);
    MemPool::Init(1 * kMiB);
    // The early buffer's chunk is still known, so its buffer can be freed.
    EXPECT_EQ(Chunks().size(), 2u);
    MemPool::Free(early);
    // Its chunk goes back; the walk then meets Init's chunk, wholly free at the
    // new cursor, and gives it back as well.
    EXPECT_EQ(Chunks().size(), 0u);
    ASSERT_EQ(m_hooks.frees.size(), 2u);
    EXPECT_EQ(m_hooks.frees[0], m_hooks.mallocs[0].p);
    EXPECT_EQ(m_hooks.frees[1], m_hooks.mallocs[1].p);
}

TEST_F(MemPoolTest, FreeOfUnknownInteriorOrFreedPointersChangesNothing) {
    MemPool::Init(1 * kMiB);
    uint8_t* a = static_cast<uint8_t*>(MemPool::Alloc(256));
    uint8_t* b = static_cast<uint8_t*>(MemPool::Alloc(256));
    uint8_t* c = static_cast<uint8_t*>(MemPool::Alloc(256));
    MemPool::Free(b);
    const std::vector<MemPoolSegment> before = Segments();
    const int32_t usedBefore = Stats().nUsedSize;
    int local = 0;
    // Each entry is either outside every live segment start or already free: null, addresses
    // inside a, the freed b, a stack address, an address inside freed b, and c's last byte.
    void* bogus[] = {nullptr, a + 64, a + 1, b, &local, b + 64, c + 255};
    for (void* p : bogus) {
        MemPool::Free(p);
        const std::vector<MemPoolSegment> after = Segments();
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i].pStart, before[i].pStart);
            EXPECT_EQ(after[i].nSize, before[i].nSize);
            EXPECT_EQ(after[i].bFree, before[i].bFree);
        }
        EXPECT_EQ(Stats().nUsedSize, usedBefore);
    }
    MemPool::Free(a);
    MemPool::Free(c);
    EXPECT_EQ(Chunks().size(), 0u);
}

TEST_F(MemPoolTest, SetAllocatorWithOneNullHookRestoresTheDefaults) {
    MemPool::SetAllocator(HookMalloc, nullptr);
    MemPool::Init(64 * 1024);
    // With one hook null, the pool uses its default allocator, so the hook log stays empty through
    // Init and Release.
    EXPECT_TRUE(m_hooks.mallocs.empty());
    MemPool::Release();
    EXPECT_TRUE(m_hooks.frees.empty());
    // Setting both hooks again sends the next chunk through HookMalloc, and TearDown's Release
    // returns it through HookFree.
    MemPool::SetAllocator(HookMalloc, HookFree);
    MemPool::Init(64 * 1024);
    EXPECT_EQ(m_hooks.mallocs.size(), 1u);
}

// Random allocations and frees against a model of the live buffers: buffers
// never overlap, keep their contents, the structure stays sound after every
// step, and every chunk goes back once everything is freed.
TEST_F(MemPoolTest, RandomSequencesKeepTheStructureSound) {
    // A fixed seed makes every run take the same sequence of steps.
    std::mt19937 rng(20240611);
    MemPool::Init(256 * 1024);
    struct Live {
        uint8_t* p;
        size_t n;
        uint8_t tag;
    };
    std::vector<Live> live;
    for (int step = 0; step < 3000; ++step) {
        // Allocations win about 55 in 100 steps, and an empty model always allocates, so the live
        // set grows on average.
        const bool doAlloc = live.empty() || (rng() % 100) < 55;
        if (doAlloc) {
            size_t n;
            // The size classes are small requests (including 0), exact multiples of 64, medium
            // sizes, and sizes up to 3 MiB. The largest exceed the 256 KiB initial chunk and force
            // growth.
            switch (rng() % 4) {
                case 0: n = rng() % 200; break;
                case 1: n = 64 * (1 + rng() % 64); break;
                case 2: n = rng() % 100000; break;
                default: n = 1 + rng() % (3 * kMiB); break;
            }
            uint8_t* p = static_cast<uint8_t*>(MemPool::Alloc(n));
            ASSERT_NE(p, nullptr);
            const uint8_t tag = static_cast<uint8_t>(rng());
            // Only the first and last bytes are marked so that large buffers stay cheap.
            const size_t m = std::min<size_t>(n, 256);
            memset(p, tag, m);
            // For n up to 256 the first memset already covers the whole buffer. For n = 0 nothing
            // is written.
            if (n > m) memset(p + n - m, tag, m);
            live.push_back({p, n, tag});
        } else {
            const size_t i = rng() % live.size();
            const Live l = live[i];
            const size_t m = std::min<size_t>(l.n, 256);
            for (size_t k = 0; k < m; ++k) {
                ASSERT_EQ(l.p[k], l.tag);
                ASSERT_EQ(l.p[l.n - 1 - k], l.tag);
            }
            MemPool::Free(l.p);
            // Swap-remove keeps the model compact; the order of live buffers does not matter.
            live[i] = live.back();
            live.pop_back();
        }
        // Checking the structure every 16 steps keeps the cost bounded while still catching a
        // broken merge or tiling soon after it happens.
        if (step % 16 == 0) {
            ASSERT_NO_FATAL_FAILURE(CheckInvariants());
        }
    }
    // No two live buffers overlap.
    std::sort(live.begin(), live.end(), [](const Live& x, const Live& y) { return x.p < y.p; });
    for (size_t i = 1; i < live.size(); ++i) {
        // Zero-length buffers count as one byte, so two of them at the same address are caught as
        // an overlap.
        ASSERT_LE(live[i - 1].p + std::max<size_t>(live[i - 1].n, 1), live[i].p);
    }
    for (const Live& l : live) MemPool::Free(l.p);
    ASSERT_NO_FATAL_FAILURE(CheckInvariants());
    EXPECT_EQ(Chunks().size(), 0u);
    EXPECT_EQ(Stats().nUsedSize, 0);
    EXPECT_TRUE(m_hooks.live.empty());
    // Every chunk obtained through the hook was given back exactly once.
    EXPECT_EQ(m_hooks.frees.size(), m_hooks.mallocs.size());
}

// Several threads allocate, write, check and free at once; afterwards every
// chunk has gone back through the release hook.
TEST_F(MemPoolTest, ConcurrentUseReturnsEveryChunk) {
    MemPool::Init(512 * 1024);
    constexpr int kThreads = 4;
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &errors]() {
            std::mt19937 rng(1000 + t);
            std::vector<std::pair<uint8_t*, size_t>> mine;
            for (int i = 0; i < 2000; ++i) {
                // Each thread holds at most 24 buffers and allocates whenever it has none,
                // otherwise on a coin flip.
                if (mine.size() < 24 && (mine.empty() || rng() % 2 == 0)) {
                    // About one request in eight is large, up to 2 MiB, so threads grow the pool
                    // and return chunks while others are working.
                    const size_t n = (rng() % 8 == 0) ? 1 + rng() % (2 * kMiB) : 1 + rng() % 20000;
                    uint8_t* p = static_cast<uint8_t*>(MemPool::Alloc(n));
                    if (p == nullptr) {
                        ++errors;
                        continue;
                    }
                    const size_t m = std::min<size_t>(n, 512);
                    // Each thread writes its own byte value, so a buffer handed to two threads at
                    // once shows the other thread's value.
                    memset(p, 0x40 + t, m);
                    mine.push_back({p, n});
                } else {
                    const size_t k = rng() % mine.size();
                    const size_t m = std::min<size_t>(mine[k].second, 512);
                    for (size_t j = 0; j < m; ++j) {
                        if (mine[k].first[j] != 0x40 + t) {
                            ++errors;
                            break;
                        }
                    }
                    MemPool::Free(mine[k].first);
                    mine[k] = mine.back();
                    mine.pop_back();
                }
            }
            for (auto& b : mine) MemPool::Free(b.first);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(errors.load(), 0);
    ASSERT_NO_FATAL_FAILURE(CheckInvariants());
    EXPECT_EQ(Chunks().size(), 0u);
    EXPECT_EQ(Segments().size(), 0u);
    EXPECT_EQ(Stats().nUsedSize, 0);
    // More than one chunk shows that growth happened while threads were running.
    EXPECT_GT(m_hooks.mallocs.size(), 1u);
    EXPECT_EQ(m_hooks.frees.size(), m_hooks.mallocs.size());
    EXPECT_TRUE(m_hooks.live.empty());
}

struct LogCapture {
    std::vector<std::string> lines;
    static void Hook(int prio, const char* tag, const char* msg, void* user) {
        // Only messages at priority 4 with the pool's tag are kept; other log traffic is ignored.
        if (prio == 4 && std::string(tag) == "QuorvaneHDR") {
            static_cast<LogCapture*>(user)->lines.push_back(msg);
        }
    }
};

TEST_F(MemPoolTest, DumpListsEverySegmentWhenLoggingIsOn) {
    MemPool::Init(64 * 1024);
    uint8_t* a = static_cast<uint8_t*>(MemPool::Alloc(1000));
    const std::vector<MemPoolSegment> segs = Segments();
    ASSERT_EQ(segs.size(), 2u);

    LogCapture cap;
    PlatformLogSetHook(LogCapture::Hook, &cap);
    // gLogcatEnable is global, so its old value is saved here and restored after the second Dump.
    const uint8_t saved = gLogcatEnable;
    gLogcatEnable = 0;
    testing::internal::CaptureStdout();
    MemPool::Dump();
    // With logging off, Dump writes only the table header to stdout and sends nothing to the log
    // hook.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "  No.   start  size  status\n---------------------------\n\n");
    EXPECT_TRUE(cap.lines.empty());

    gLogcatEnable = 1;
    testing::internal::CaptureStdout();
    MemPool::Dump();
    // The stdout copy of the second Dump is discarded; only the hook lines are checked.
    testing::internal::GetCapturedStdout();
    gLogcatEnable = saved;
    PlatformLogSetHook(nullptr, nullptr);

    ASSERT_EQ(cap.lines.size(), 3u);
    char expect[128];
    // Each line shows index, start address, size in hex and the free flag. Segment 0 is a's 1024
    // bytes in use; segment 1 is the free remainder at a + 1024.
    snprintf(expect, sizeof(expect), "%4d  %8lx  %8x %d\n", 0, (unsigned long)(uintptr_t)a, 1024u, 0);
    EXPECT_EQ(cap.lines[0], expect);
    snprintf(expect, sizeof(expect), "%4d  %8lx  %8x %d\n", 1, (unsigned long)(uintptr_t)(a + 1024), 64u * 1024u - 1024u, 1);
    EXPECT_EQ(cap.lines[1], expect);
    // The third line carries 1024 together with the addresses of segment 1 and segment 0.
    snprintf(expect, sizeof(expect), " ******WARNING******realsize  = %ld  %8lx %8lx \n", 1024L,
             (unsigned long)(uintptr_t)(a + 1024), (unsigned long)(uintptr_t)a);
    EXPECT_EQ(cap.lines[2], expect);
    MemPool::Free(a);
}

TEST_F(MemPoolTest, TouchPagesSumsOneByteOfEveryWholePage) {
    MemPool::Init(64 * 1024);
    uint8_t* a = static_cast<uint8_t*>(MemPool::Alloc(10000));  // segment of 10048 bytes
    a[0] = 5;
    a[4096] = 7;
    // Steps of 4096 bytes start at the segment start, and a byte is read only if a whole step fits
    // inside the segment. Offsets 0 and 4096 qualify; 8192 + 4096 = 12288 exceeds 10048. The sum
    // is therefore 5 + 7 = 12.
    a[8192] = 100;  // its page reaches past the segment: not read
    a[1] = 50;      // not on a page start
    testing::internal::CaptureStdout();
    MemPool::TouchPages();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "  No.   start  size  status\n---------------------------\nsum = 12\n");
    MemPool::Free(a);
}

// The memory checkers see inside the pool: a chunk's 128-byte header, its free segments and
// freed segments are unaddressable; a segment handed out is whole for its rounded length.
using MemPoolShadowDeathTest = MemPoolTest;

TEST_F(MemPoolShadowDeathTest, ReadsOutsideTheLiveSegmentsAreReported) {
    if (!memshadow::AsanActive()) GTEST_SKIP() << "an AddressSanitizer build checks this";
    // The threadsafe style re-runs the test binary for each death check instead of forking a
    // process that may hold threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    MemPool::Init(64 * 1024);
    // Layout: a takes 64 bytes, b takes the next 128, and c (rounded to 128) follows at offset
    // 192.
    uint8_t* a = static_cast<uint8_t*>(MemPool::Alloc(1));    // segment of 64 bytes
    uint8_t* b = static_cast<uint8_t*>(MemPool::Alloc(128));  // freed below
    uint8_t* c = static_cast<uint8_t*>(MemPool::Alloc(100));  // segment of 128 bytes
    ASSERT_EQ(a, Chunks()[0].pStart);
    ASSERT_EQ(b, a + 64);
    ASSERT_EQ(c, b + 128);
    // b is written while live, so only the Free that follows can make its bytes unaddressable.
    memset(b, 1, 128);
    MemPool::Free(b);
    xlqtest::ExpectReadsReported({
        {"the chunk header just before the first segment", a - 1},
        {"the first byte of the chunk header", a - 128},
        {"the first byte of a freed segment", b},
        {"the last byte of a freed segment", b + 127},
        {"free space after the last segment", c + 128},
        {"the chunk's last byte", a + 64 * 1024 - 1},
    });
    // The rounding up to 64 bytes belongs to the caller: no report for any byte of a or c.
    memset(a, 2, 64);
    memset(c, 3, 128);
    // a's byte 63 holds 2 and c's byte 127 holds 3, giving 5. Both lie past the requested lengths
    // but inside the rounded segments.
    EXPECT_EQ(a[63] + c[127], 5);
    EXPECT_FALSE(xlqtest::AsanAnyPoisoned(a, 64));
    MemPool::Free(a);
    MemPool::Free(c);
}

TEST_F(MemPoolTest, MemcheckSeesSegmentsHandedOutAndFreed) {
    if (!xlqtest::UnderMemcheck()) GTEST_SKIP() << "a run under valgrind's memcheck checks this";
    using xlqtest::ByteState;
    MemPool::Init(64 * 1024);
    uint8_t* a = static_cast<uint8_t*>(MemPool::Alloc(100));
    ASSERT_NE(a, nullptr);
    // 100 rounds to 128, so byte 127 is addressable but holds no defined value yet.
    EXPECT_EQ(xlqtest::MemcheckByte(a + 127), ByteState::Undefined) << "the rounding is the caller's";
    EXPECT_EQ(xlqtest::MemcheckByte(a - 1), ByteState::NoAccess) << "chunk header";
    EXPECT_EQ(xlqtest::MemcheckByte(a + 128), ByteState::NoAccess) << "free space";
    memset(a, 9, 128);
    EXPECT_EQ(xlqtest::MemcheckByte(a + 5), ByteState::Defined);
    // This second segment keeps the chunk alive after a is freed, so a's memory stays mapped for
    // the checks that follow.
    uint8_t* keep = static_cast<uint8_t*>(MemPool::Alloc(64));  // keeps the chunk when a is freed
    MemPool::Free(a);
    EXPECT_EQ(xlqtest::MemcheckByte(a + 5), ByteState::NoAccess) << "freed segment";
    uint8_t* again = static_cast<uint8_t*>(MemPool::Alloc(100));
    // First fit puts the new 100-byte request back into a's freed segment.
    ASSERT_EQ(again, a);
    EXPECT_EQ(xlqtest::MemcheckByte(again + 5), ByteState::Undefined) << "the old content reads as unwritten";
    MemPool::Free(again);
    MemPool::Free(keep);
}

TEST(MemUsage, CountersFollowAddSubAndKeepThePeak) {
    MemUsageEnable();
    EXPECT_EQ(MemUsageCurrent(), 0);
    EXPECT_EQ(MemUsagePeak(), 0);
    // Adds of 1000 and 500 reach a peak of 1500. Subtracting 1000 and adding 200 leaves 700.
    MemUsageAdd(1000);
    MemUsageAdd(500);
    MemUsageSub(1000);
    MemUsageAdd(200);
    EXPECT_EQ(MemUsageCurrent(), 700);
    EXPECT_EQ(MemUsagePeak(), 1500);
    MemUsageDisable();
    // Disabling resets both counters to zero.
    EXPECT_EQ(MemUsageCurrent(), 0);
    EXPECT_EQ(MemUsagePeak(), 0);
    MemUsageAdd(100);  // ignored while off
    EXPECT_EQ(MemUsageCurrent(), 0);
    MemUsageEnable();
    // 32-bit arithmetic: the current count wraps, the peak keeps the largest value seen.
    MemUsageAdd(0x7FFFFFFF);
    MemUsageAdd(2);
    // 0x7FFFFFFF + 2 wraps to INT32_MIN + 1. The peak keeps 0x7FFFFFFF, the last value before the
    // wrap.
    EXPECT_EQ(MemUsageCurrent(), INT32_MIN + 1);
    EXPECT_EQ(MemUsagePeak(), 0x7FFFFFFF);
    MemUsageEnable();
}

TEST(MemUsage, ConcurrentUpdatesAreNotLost) {
    MemUsageEnable();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([]() {
            for (int i = 0; i < 20000; ++i) {
                MemUsageAdd(3);
                if (i % 2) MemUsageSub(1);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Each thread adds 3 twenty thousand times and subtracts 1 ten thousand times: 50000 per
    // thread, 200000 in all. The exact total requires the counters to start from zero after
    // MemUsageEnable and no update to be lost between threads.
    EXPECT_EQ(MemUsageCurrent(), 4 * (20000 * 3 - 10000));
    EXPECT_GE(MemUsagePeak(), MemUsageCurrent());
    // The peak can never exceed the sum of every add, 4 * 60000.
    EXPECT_LE(MemUsagePeak(), 4 * 20000 * 3);
    MemUsageEnable();
}

}  // namespace
