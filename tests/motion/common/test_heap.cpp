/*
 * Checks ComHeap, an allocator that carves blocks out of one caller-supplied buffer. The tests
 * cover how request sizes map to block sizes, merging of freed neighbours, limits on init,
 * requests big enough to overflow, swapping two heaps, and a 20000-step random run against a model
 * of the live blocks. blockSizeFor restates the block-size rule so that tests can predict
 * used-byte counts. Death tests check that a double, interior or foreign free stops the process.
 * The last tests ask AddressSanitizer or valgrind's memcheck, through MemShadowProbe, which bytes
 * they treat as live, freed or unreachable, and skip when that checker is not running.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <vector>

#include "motion/common/ComHeap.h"
#include "tests/MemShadowProbe.h"

namespace {

// Adds the 8-byte header, raises anything under 24 to 24, then rounds up to 16. For n = 1: 9,
// raised to 24, gives 32. For n = 25: 33 gives 48. For n = 100: 108 gives 112.
uint32_t blockSizeFor(uint32_t n) {
    uint32_t need = n + 8 < 24 ? 24 : n + 8;
    return (need + 15) & ~15u;
}

struct HeapFixture : ::testing::Test {
    alignas(16) std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
    ComHeap heap{};
    void SetUp() override { ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u); }
    // Bytes from the first block to the end marker, the part of the buffer that blocks can use.
    uint32_t spanBytes() const { return static_cast<uint32_t>(heap.end - heap.first); }
};

TEST_F(HeapFixture, RequestSizesMapToWholeBlocks) {
    struct Case { uint32_t n, block; } cases[] = {{1, 32}, {24, 32}, {25, 48}, {40, 48}, {41, 64}, {100, 112}};
    for (const Case& c : cases) {
        // Each block is freed before the next request, so the used delta is exactly one block and
        // the peak ends as the largest block, 112.
        uint32_t before = ComHeap_getUsedBytes(&heap);
        void* p = ComHeap_alloc(&heap, c.n);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(ComHeap_getUsedBytes(&heap) - before, c.block) << c.n;
        EXPECT_EQ(ComHeap_free(&heap, p), 0u);
    }
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);
    EXPECT_EQ(ComHeap_getPeakBytes(&heap), 112u);
}

TEST_F(HeapFixture, ZeroRequestReturnsSharedMarker) {
    // Every zero-byte request gets the same marker pointer and uses no block; freeing it, or null,
    // returns 0 and changes nothing.
    void* a = ComHeap_alloc(&heap, 0);
    void* b = ComHeap_alloc(&heap, 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, ComHeap_emptyMarker());
    EXPECT_EQ(ComHeap_free(&heap, a), 0u);
    EXPECT_EQ(ComHeap_free(&heap, nullptr), 0u);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);
}

TEST_F(HeapFixture, NeighboursMergeInEitherOrder) {
    // Freeing a before b merges b into the free block on its left, and b before a merges a into
    // the free block on its right; freeing c then joins everything to the free space after it.
    for (int order = 0; order < 2; ++order) {
        void* a = ComHeap_alloc(&heap, 100);
        void* b = ComHeap_alloc(&heap, 100);
        void* c = ComHeap_alloc(&heap, 100);
        ASSERT_TRUE(a && b && c);
        if (order == 0) {
            ComHeap_free(&heap, a);
            ComHeap_free(&heap, b);
        } else {
            ComHeap_free(&heap, b);
            ComHeap_free(&heap, a);
        }
        ComHeap_free(&heap, c);
        // One free block covers the span again, and span - 8 is the largest request the whole span
        // serves, as the next test shows. The second pass starts on the heap the first pass left
        // behind.
        EXPECT_EQ(ComHeap_getLargestFree(&heap), spanBytes() - 8);
        EXPECT_EQ(ComHeap_isValid(&heap), 1);
    }
}

TEST_F(HeapFixture, WholeBlockHandedOutWhenRemainderTooSmall) {
    uint32_t span = spanBytes();
    void* p = ComHeap_alloc(&heap, span - 8 - 16);  // leaves 16 bytes: below the minimum block
    ASSERT_NE(p, nullptr);
    // For a span that is a multiple of 16, the request needs span - 16, which rounding leaves
    // unchanged. The remaining 16 bytes are below the 32-byte minimum block, so the whole span is
    // handed out.
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), span);
    EXPECT_EQ(ComHeap_alloc(&heap, 1), nullptr);
    ComHeap_free(&heap, p);
    EXPECT_EQ(ComHeap_alloc(&heap, span), nullptr);
    // A request of span needs span + 8 and cannot fit, while span - 8 needs exactly span and does
    // fit.
    EXPECT_NE(p = ComHeap_alloc(&heap, span - 8), nullptr);
    ComHeap_free(&heap, p);
}

TEST_F(HeapFixture, FinalizeReportsLeaks) {
    void* p = ComHeap_alloc(&heap, 10);
    ASSERT_NE(p, nullptr);
    // Even with a live block, finalize returns the heap to its unset state with first null, so the
    // same buffer can be initialised again.
    EXPECT_EQ(ComHeap_finalize(&heap), 0x80000002u);
    EXPECT_EQ(heap.first, nullptr);
    ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
    p = ComHeap_alloc(&heap, 10);
    ComHeap_free(&heap, p);
    EXPECT_EQ(ComHeap_destroy(&heap), 0u);
    EXPECT_EQ(ComHeap_finalize(&heap), 0u);  // an empty heap
}

TEST(Heap, InitArguments) {
    ComHeap h{};
    alignas(16) uint8_t small[64];
    // A null buffer of size 0 is accepted, but that heap can serve nothing.
    EXPECT_EQ(ComHeap_init(&h, nullptr, 0), 0u);
    EXPECT_EQ(ComHeap_alloc(&h, 1), nullptr);
    EXPECT_EQ(ComHeap_init(&h, nullptr, 64), 0x80000001u);
    EXPECT_EQ(ComHeap_init(&h, small, 40), 0x80000001u);  // no room for one 32-byte block
    // After a failed init, allocation returns null.
    EXPECT_EQ(ComHeap_alloc(&h, 1), nullptr);
    EXPECT_EQ(ComHeap_init(&h, small, 48), 0x80000001u);  // a 16-byte span cannot hold a block
    EXPECT_EQ(ComHeap_init(&h, small, 64), 0u);  // exactly one 32-byte block plus the end marker
    // 24 bytes is the largest request whose block is 32, so this fills the only block.
    void* p = ComHeap_alloc(&h, 24);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(ComHeap_alloc(&h, 1), nullptr);
    ComHeap_free(&h, p);
    EXPECT_EQ(ComHeap_finalize(&h), 0u);
}

TEST(Heap, HugeRequestsNeverWrap) {
    std::vector<uint8_t> buf(4096);
    ComHeap h{};
    ASSERT_EQ(ComHeap_init(&h, buf.data(), 4096), 0u);
    // Each size must fail rather than wrap. With blockSizeFor's arithmetic, 0xFFFFFFE9 + 8 + 15 is
    // exactly 2^32, which in 32 bits wraps to a 0-byte block.
    for (uint32_t n : {0xFFFFFFFFu, 0xFFFFFFF0u, 0xFFFFFFE9u, 0xFFFFFFE8u, 0x80000000u})
        EXPECT_EQ(ComHeap_alloc(&h, n), nullptr) << n;
    EXPECT_EQ(ComHeap_getUsedBytes(&h), 0u);
}

TEST(Heap, SwapKeepsBothHeapsUsable) {
    std::vector<uint8_t> b1(4096), b2(8192);
    ComHeap a{}, b{};
    ComHeap_init(&a, b1.data(), 4096);
    ComHeap_init(&b, b2.data(), 8192);
    void* pa = ComHeap_alloc(&a, 100);
    // After the swap, a manages b2's buffer and b manages b1's, so pa, taken from a before the
    // swap, is freed through b, and new blocks from b land in b1.
    ComHeap_swap(&a, &b);
    EXPECT_EQ(ComHeap_isValid(&a), 1);
    EXPECT_EQ(ComHeap_isValid(&b), 1);
    void* pb = ComHeap_alloc(&b, 50);
    ASSERT_NE(pb, nullptr);
    EXPECT_GE(static_cast<uint8_t*>(pb), b1.data());
    EXPECT_LT(static_cast<uint8_t*>(pb), b1.data() + 4096);
    ComHeap_free(&b, pa);
    ComHeap_free(&b, pb);
    EXPECT_EQ(ComHeap_finalize(&a), 0u);
    EXPECT_EQ(ComHeap_finalize(&b), 0u);
}

// Randomised sequence of allocations and frees against a model of what must hold.
TEST(Heap, RandomisedAgainstModel) {
    std::vector<uint8_t> buf(200000);
    ComHeap h{};
    // Offset 3 and 199990 bytes put the buffer off 16-byte alignment, yet payloads must still come
    // out 16-aligned.
    ASSERT_EQ(ComHeap_init(&h, buf.data() + 3, 199990), 0u);  // deliberately misaligned block
    const uint32_t span = static_cast<uint32_t>(h.end - h.first);
    std::mt19937 rng(7);
    std::map<uint8_t*, std::pair<uint32_t, uint8_t>> live;  // pointer -> (request, fill byte)
    uint32_t modelPeak = 0;
    for (int step = 0; step < 20000; ++step) {
        // About 55 steps in 100 allocate, and an empty model forces an allocation.
        bool doAlloc = live.empty() || (rng() % 100) < 55;
        if (doAlloc) {
            // One request in eight ranges up to 3999 bytes and the rest stay under 200, so large
            // blocks come and go among small ones.
            uint32_t n = (rng() % 8 == 0) ? rng() % 4000 : rng() % 200;
            uint8_t* p = static_cast<uint8_t*>(ComHeap_alloc(&h, n));
            if (n == 0) {
                EXPECT_EQ(p, ComHeap_emptyMarker());
                continue;
            }
            if (!p) {
                // A failure is allowed only when the block the request needs is larger than the
                // largest free block could serve.
                EXPECT_GT(blockSizeFor(n), ComHeap_getLargestFree(&h) + 8);
                continue;
            }
            ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
            ASSERT_GE(p, buf.data());
            ASSERT_LE(p + n, buf.data() + buf.size());
            // No overlap with any live block.
            auto it = live.lower_bound(p);
            if (it != live.end()) {
                ASSERT_LE(p + n, it->first);
            }
            if (it != live.begin()) {
                --it;
                ASSERT_LE(it->first + it->second.first, p);
            }
            uint8_t fill = static_cast<uint8_t>(rng());
            memset(p, fill, n);
            live[p] = {n, fill};
        } else {
            auto it = live.begin();
            std::advance(it, rng() % live.size());
            // Every byte must still hold its fill value before the free, which catches writes that
            // strayed into another block.
            for (uint32_t i = 0; i < it->second.first; ++i) ASSERT_EQ(it->first[i], it->second.second);
            EXPECT_EQ(ComHeap_free(&h, it->first), 0u);
            live.erase(it);
        }
        // used counts whole blocks: at least the rounded sizes, at most that plus a small remainder each.
        uint32_t lower = 0;
        for (auto& kv : live) lower += blockSizeFor(kv.second.first);
        uint32_t used = ComHeap_getUsedBytes(&h);
        ASSERT_GE(used, lower);
        ASSERT_LE(used, lower + 16u * static_cast<uint32_t>(live.size()));
        // Used bytes peak right after an allocation, and this runs after every step, so modelPeak
        // must equal the heap's own peak.
        modelPeak = std::max(modelPeak, used);
        if (step % 97 == 0) {
            ASSERT_EQ(ComHeap_isValid(&h), 1);
        }
    }
    EXPECT_EQ(ComHeap_getPeakBytes(&h), modelPeak);
    for (auto& kv : live) ComHeap_free(&h, kv.first);
    EXPECT_EQ(ComHeap_getUsedBytes(&h), 0u);
    EXPECT_EQ(ComHeap_getLargestFree(&h), span - 8);  // one free block spanning first to end again
    EXPECT_EQ(ComHeap_finalize(&h), 0u);
}

using HeapDeathTest = HeapFixture;

TEST_F(HeapDeathTest, DoubleFreeStopsTheProcess) {
    // The threadsafe style re-runs the binary for each death statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    void* p = ComHeap_alloc(&heap, 40);
    ComHeap_free(&heap, p);
    EXPECT_DEATH(ComHeap_free(&heap, p), "");
}

TEST_F(HeapDeathTest, InteriorPointerStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t* p = static_cast<uint8_t*>(ComHeap_alloc(&heap, 200));
    memset(p, 0, 200);
    // p + 32 is 16-aligned and inside a live 200-byte block, so it looks like a payload pointer,
    // yet freeing it must stop the process.
    EXPECT_DEATH(ComHeap_free(&heap, p + 32), "");
}

TEST_F(HeapDeathTest, ForeignPointerStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    alignas(16) static uint8_t other[64];
    // other + 16 is aligned like a payload but lies outside the heap's buffer.
    EXPECT_DEATH(ComHeap_free(&heap, other + 16), "");
}

// The memory checkers see inside the heap. Block layout (see blockSizeFor): an 8-byte header in
// front of each payload, payloads 16-byte aligned, a block of n bytes rounded up to 16.
using HeapShadowDeathTest = HeapFixture;

TEST_F(HeapShadowDeathTest, ReadsOutsideTheLiveBlocksAreReported) {
    if (!memshadow::AsanActive()) GTEST_SKIP() << "an AddressSanitizer build checks this";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t* a = static_cast<uint8_t*>(ComHeap_alloc(&heap, 33));   // block 48: bytes 33..39 are rounding
    uint8_t* b = static_cast<uint8_t*>(ComHeap_alloc(&heap, 100));  // block 112, freed below
    uint8_t* c = static_cast<uint8_t*>(ComHeap_alloc(&heap, 24));   // block 32, no rounding
    ASSERT_TRUE(a && b && c);
    // Blocks follow each other in address order, so each payload starts one block size after the
    // previous one: 48 after a, then 112 after b.
    ASSERT_EQ(b, a + 48);
    ASSERT_EQ(c, b + 112);
    memset(b, 1, 100);
    ASSERT_EQ(ComHeap_free(&heap, b), 0u);
    // Each listed read must be reported: the header and rounding around a, both ends of the freed
    // b, the header after c's last byte, unused free space and the end marker.
    xlqtest::ExpectReadsReported({
        {"the boundary tag just before a live block", a - 1},
        {"the first byte of a live block's header", a - 8},
        {"the rounding after a live block's 33 bytes", a + 33},
        {"the last byte of that rounding", a + 39},
        {"the first byte of a freed block", b},
        {"the last byte of a freed block", b + 99},
        {"the header after a live block's last byte", c + 24},
        {"free space after the last block", c + 32 + 200},
        {"the end marker", heap.end},
    });
}

TEST_F(HeapFixture, LiveBlocksAreWholeAndTheBufferGoesBackWhole) {
    // Every byte of every live block is read and written without a report, and the heap's own
    // walks (its bookkeeping reads) report nothing; after finalize the owner's buffer is whole.
    std::vector<std::pair<uint8_t*, uint32_t>> blocks;
    // The sizes fall below, on and above the 8-byte and 16-byte steps, plus one large block.
    for (uint32_t n : {1u, 7u, 8u, 9u, 16u, 24u, 33u, 100u, 4096u}) {
        uint8_t* p = static_cast<uint8_t*>(ComHeap_alloc(&heap, n));
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(xlqtest::AsanAnyPoisoned(p, n)) << n;
        memset(p, static_cast<int>(n), n);
        blocks.emplace_back(p, n);
    }
    // Freeing the 8-byte block leaves a freed hole between live blocks, and check must still
    // return 0 with it there.
    ASSERT_EQ(ComHeap_free(&heap, blocks[2].first), 0u);
    blocks.erase(blocks.begin() + 2);
    EXPECT_EQ(ComHeap_check(&heap), 0u);
    for (const auto& b : blocks)
        for (uint32_t i = 0; i < b.second; ++i) ASSERT_EQ(b.first[i], static_cast<uint8_t>(b.second));
    if (memshadow::AsanActive()) {
        // Under ASan, some bytes of the span, such as the headers, are poisoned while blocks are
        // live.
        EXPECT_TRUE(xlqtest::AsanAnyPoisoned(heap.first, spanBytes()));
    }
    // finalize with live blocks still hands the whole buffer back, with no byte left poisoned.
    EXPECT_EQ(ComHeap_finalize(&heap), static_cast<uint32_t>(COM_E_INVALID_STATE));  // blocks still live
    EXPECT_FALSE(xlqtest::AsanAnyPoisoned(buf.data(), buf.size()));
    std::vector<uint8_t> copy(buf.begin(), buf.end());  // the owner reads its whole buffer
    EXPECT_EQ(copy.size(), buf.size());
}

TEST_F(HeapFixture, MemcheckSeesBlocksHandedOutAndFreed) {
    if (!xlqtest::UnderMemcheck()) GTEST_SKIP() << "a run under valgrind's memcheck checks this";
    using xlqtest::ByteState;
    uint8_t* a = static_cast<uint8_t*>(ComHeap_alloc(&heap, 64));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(xlqtest::MemcheckByte(a), ByteState::Undefined);
    memset(a, 7, 64);
    EXPECT_EQ(xlqtest::MemcheckByte(a + 63), ByteState::Defined);
    EXPECT_EQ(xlqtest::MemcheckByte(a - 1), ByteState::NoAccess) << "boundary tag";
    // a + 64 is where the next block's header begins, so it has no access.
    EXPECT_EQ(xlqtest::MemcheckByte(a + 64), ByteState::NoAccess) << "next header";
    ASSERT_EQ(ComHeap_free(&heap, a), 0u);
    EXPECT_EQ(xlqtest::MemcheckByte(a + 20), ByteState::NoAccess) << "freed block";
    // First fit hands the same bytes out again: their old content reads as unwritten.
    uint8_t* again = static_cast<uint8_t*>(ComHeap_alloc(&heap, 64));
    ASSERT_EQ(again, a);
    EXPECT_EQ(xlqtest::MemcheckByte(again + 20), ByteState::Undefined);
    ASSERT_EQ(ComHeap_free(&heap, again), 0u);
    EXPECT_EQ(ComHeap_finalize(&heap), 0u);
    // After finalize the buffer belongs to its owner again, and its bytes read as defined, even
    // those inside a freed block.
    EXPECT_EQ(xlqtest::MemcheckByte(a - 1), ByteState::Defined) << "the owner's buffer after finalize";
    EXPECT_EQ(xlqtest::MemcheckByte(a + 20), ByteState::Defined);
}

}  // namespace
