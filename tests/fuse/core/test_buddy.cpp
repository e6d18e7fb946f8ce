// Buddy allocator: block placement, the tree of longest free runs, merging of
// buddies, arena creation, and block and tree states checked by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "fuse/core/BuddyAllocator.h"
#include "tests/MemShadowProbe.h"

namespace {

constexpr uint32_t kKiB = 1024u;
constexpr uint32_t kMiB = 1024u * 1024u;
constexpr uint32_t kPage = 512u * 1024u;

class BuddyTest : public ::testing::Test {
protected:
    void SetUp() override { BuddyAllocator::ReleaseAll(); }
    void TearDown() override { BuddyAllocator::ReleaseAll(); }
};

uint32_t NodeSize(uint32_t node) {
    uint32_t level = 0;
    while (((node + 1) >> (level + 1)) != 0) ++level;
    return 512u >> level;
}

uint32_t NodeFirstPage(uint32_t node) {
    const uint32_t size = NodeSize(node);
    return (node + 1) * size - 512u;
}

// Naive model of one arena: which pages are in use and which blocks were
// handed out. The expected tree entry of a node is the size of the largest
// aligned run of free pages below it; nodes lying inside a handed-out block
// are not looked at (their entries are left from before).
struct ArenaModel {
    std::vector<int> owner = std::vector<int>(512, -1);  // block id per page
    struct Block {
        uint32_t first;
        uint32_t pages;
    };
    std::vector<Block> blocks;

    // Leftmost aligned run of `pages` free pages, or -1.
    int FirstFit(uint32_t pages) const {
        for (uint32_t j = 0; j + pages <= 512; j += pages) {
            bool free = true;
            for (uint32_t k = j; k < j + pages && free; ++k) free = owner[k] < 0;
            if (free) return static_cast<int>(j);
        }
        return -1;
    }
    uint32_t Longest(uint32_t first, uint32_t size) const {
        bool allFree = true;
        for (uint32_t k = first; k < first + size && allFree; ++k) allFree = owner[k] < 0;
        if (allFree) return size;
        if (size == 1) return 0;
        const uint32_t l = Longest(first, size / 2);
        const uint32_t r = Longest(first + size / 2, size / 2);
        return l > r ? l : r;
    }
    bool InsideBlock(uint32_t first, uint32_t size) const {
        for (const Block& b : blocks) {
            if (b.pages > size && first >= b.first && first + size <= b.first + b.pages) return true;
        }
        return false;
    }
};

void CheckTree(const BuddyArena* a, const ArenaModel& m) {
    for (uint32_t node = 0; node < 1023; ++node) {
        const uint32_t size = NodeSize(node);
        const uint32_t first = NodeFirstPage(node);
        if (m.InsideBlock(first, size)) continue;
        ASSERT_EQ(static_cast<uint32_t>(a->nLongest[node]), m.Longest(first, size))
            << "node " << node << " (pages " << first << ".." << first + size - 1 << ")";
    }
}

uint32_t PagesFor(uint32_t bytes) {
    uint32_t pages = (bytes + kPage - 1) / kPage;
    if (pages == 0) return 2;
    uint32_t p2 = 1;
    while (p2 < pages) p2 <<= 1;
    return p2;
}

TEST(BuddyIndex, ChildrenAndParent) {
    EXPECT_EQ(BuddyLeft(0), 1u);
    EXPECT_EQ(BuddyRight(0), 2u);
    EXPECT_EQ(BuddyLeft(5), 11u);
    EXPECT_EQ(BuddyRight(5), 12u);
    for (uint32_t i = 0; i < 511; ++i) {
        EXPECT_EQ(BuddyParent(BuddyLeft(i)), i);
        EXPECT_EQ(BuddyParent(BuddyRight(i)), i);
    }
}

TEST_F(BuddyTest, FreshArenaTreeAndFirstBlocks) {
    uint8_t* p1 = static_cast<uint8_t*>(BuddyAllocator::Alloc(1));
    ASSERT_NE(p1, nullptr);
    ASSERT_EQ(gnBuddyArenaCount, 1u);
    EXPECT_EQ(gnBuddyArenaMask, 1u);
    const BuddyArena* a = gBuddyArenas[0];
    EXPECT_EQ(a->nPages, 512);
    EXPECT_EQ(a->pEnd - a->pBase, static_cast<ptrdiff_t>(256u * kMiB));
    EXPECT_EQ(p1, a->pBase);
    uint8_t* p2 = static_cast<uint8_t*>(BuddyAllocator::Alloc(1 * kMiB));
    EXPECT_EQ(p2, a->pBase + 1 * kMiB);  // two pages at pages 2 and 3
    // Fresh values away from the touched path: 512 >> floor(log2(i + 1)).
    EXPECT_EQ(a->nLongest[2], 256);
    EXPECT_EQ(a->nLongest[1022], 1);
    EXPECT_EQ(a->nLongest[6], 128);
    ArenaModel m;
    m.owner[0] = 0;
    m.owner[2] = m.owner[3] = 1;
    m.blocks = {{0, 1}, {2, 2}};
    CheckTree(a, m);
    EXPECT_EQ(a->nLongest[0], 256);
}

TEST_F(BuddyTest, ThreeSmallBlocksAndTheirParentAfterFreeing) {
    uint8_t* p[3];
    for (int i = 0; i < 3; ++i) p[i] = static_cast<uint8_t*>(BuddyAllocator::Alloc(300 * kKiB));
    const BuddyArena* a = gBuddyArenas[0];
    for (int i = 0; i < 3; ++i) EXPECT_EQ(p[i], a->pBase + static_cast<size_t>(i) * kPage);
    const uint32_t parent = BuddyParent(511);  // node over pages 0 and 1
    EXPECT_EQ(a->nLongest[parent], 0);
    BuddyAllocator::Free(p[0]);
    EXPECT_EQ(a->nLongest[parent], 1);
    BuddyAllocator::Free(p[1]);
    EXPECT_EQ(a->nLongest[parent], 2);
    ArenaModel m;
    m.owner[2] = 0;
    m.blocks = {{2, 1}};
    CheckTree(a, m);
}

TEST_F(BuddyTest, RequestSizesRoundToPowersOfTwoPages) {
    const struct {
        uint32_t bytes;
        uint32_t pages;
    } cases[] = {{0, 2},          {1, 1},          {kPage, 1},          {kPage + 1, 2},      {3 * kPage, 4},
                 {5 * kPage, 8}, {64 * kMiB, 128}, {100 * kMiB, 256}, {256 * kMiB, 512}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        BuddyAllocator::ReleaseAll();
        uint8_t* p = static_cast<uint8_t*>(BuddyAllocator::Alloc(c.bytes));
        ASSERT_NE(p, nullptr);
        const BuddyArena* a = gBuddyArenas[0];
        EXPECT_EQ(p, a->pBase);
        // The next block of one page lands right after this block (or in a new arena).
        uint8_t* q = static_cast<uint8_t*>(BuddyAllocator::Alloc(1));
        if (c.pages < 512) {
            EXPECT_EQ(q, a->pBase + static_cast<size_t>(c.pages) * kPage);
        } else {
            EXPECT_EQ(gnBuddyArenaCount, 2u);
            EXPECT_EQ(q, gBuddyArenas[1]->pBase);
        }
    }
}

TEST_F(BuddyTest, WholeArenaRequestsAndOversizeRequests) {
    uint8_t* a = static_cast<uint8_t*>(BuddyAllocator::Alloc(256 * kMiB));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(gBuddyArenas[0]->nLongest[0], 0);
    uint8_t* b = static_cast<uint8_t*>(BuddyAllocator::Alloc(256 * kMiB));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(gnBuddyArenaCount, 2u);
    EXPECT_EQ(gnBuddyArenaMask, 3u);
    EXPECT_EQ(b, gBuddyArenas[1]->pBase);
    EXPECT_EQ(BuddyAllocator::Alloc(256 * kMiB + 1), nullptr);
    EXPECT_EQ(BuddyAllocator::Alloc(0xFFFFFFFFu), nullptr);
    EXPECT_EQ(gnBuddyArenaCount, 2u);
    BuddyAllocator::Free(a);
    EXPECT_EQ(gBuddyArenas[0]->nLongest[0], 512);
    // The freed arena serves the next request before any new one is made.
    EXPECT_EQ(BuddyAllocator::Alloc(1), a);
    EXPECT_EQ(gnBuddyArenaCount, 2u);
}

TEST_F(BuddyTest, FreeingAnyPageOfABlockFreesTheWholeBlock) {
    uint8_t* keep = static_cast<uint8_t*>(BuddyAllocator::Alloc(1));  // page 0
    uint8_t* blk = static_cast<uint8_t*>(BuddyAllocator::Alloc(4 * kPage));
    const BuddyArena* a = gBuddyArenas[0];
    ASSERT_EQ(blk, a->pBase + 4 * kPage);  // pages 4..7
    BuddyAllocator::Free(blk + 2 * kPage + 12345);
    ArenaModel m;
    m.owner[0] = 0;
    m.blocks = {{0, 1}};
    CheckTree(a, m);
    EXPECT_EQ(BuddyAllocator::Alloc(4 * kPage), blk);
    BuddyAllocator::Free(keep);
}

TEST_F(BuddyTest, FreeOfForeignOrFreedPointersChangesNothing) {
    uint8_t* p = static_cast<uint8_t*>(BuddyAllocator::Alloc(3 * kPage));
    uint8_t* q = static_cast<uint8_t*>(BuddyAllocator::Alloc(kPage));
    const BuddyArena* a = gBuddyArenas[0];
    BuddyAllocator::Free(p);
    int16_t before[1024];
    memcpy(before, a->nLongest, sizeof(before));
    int local = 0;
    EXPECT_EQ(BuddyAllocator::Free(&local), 0);
    EXPECT_EQ(BuddyAllocator::Free(nullptr), 0);
    EXPECT_EQ(BuddyAllocator::Free(p), 0);         // already free
    EXPECT_EQ(BuddyAllocator::Free(p + kPage), 0);  // inside the freed block
    EXPECT_EQ(BuddyAllocator::Free(a->pEnd), 0);    // one past the arena
    EXPECT_EQ(memcmp(before, a->nLongest, sizeof(before)), 0);
    BuddyAllocator::Free(q);
    EXPECT_EQ(a->nLongest[0], 512);
}

// Random allocations and frees: every block lands where the leftmost-fit model
// says, and the tree matches the model after every step.
TEST_F(BuddyTest, RandomSequencesMatchTheModel) {
    std::mt19937 rng(77);
    ASSERT_NE(BuddyAllocator::Alloc(1), nullptr);  // creates the arena
    BuddyAllocator::Free(gBuddyArenas[0]->pBase);
    const BuddyArena* a = gBuddyArenas[0];
    ArenaModel m;
    std::vector<std::pair<uint8_t*, int>> live;  // pointer, block index
    int nextId = 0;
    for (int step = 0; step < 1500; ++step) {
        if (live.empty() || rng() % 100 < 55) {
            const uint32_t bytes = (rng() % 4 == 0) ? rng() % (40 * kMiB) : rng() % (3 * kMiB);
            const uint32_t pages = PagesFor(bytes);
            const int expectFirst = m.FirstFit(pages);
            uint8_t* p = static_cast<uint8_t*>(BuddyAllocator::Alloc(bytes));
            ASSERT_NE(p, nullptr);
            if (expectFirst < 0) {
                // No room: a second arena serves it; give it back at once.
                ASSERT_EQ(gnBuddyArenaCount, 2u);
                ASSERT_GE(p, gBuddyArenas[1]->pBase);
                BuddyAllocator::Free(p);
                continue;
            }
            ASSERT_EQ(p, a->pBase + static_cast<size_t>(expectFirst) * kPage) << "step " << step;
            const int id = nextId++;
            for (uint32_t k = 0; k < pages; ++k) m.owner[expectFirst + k] = id;
            m.blocks.push_back({static_cast<uint32_t>(expectFirst), pages});
            live.push_back({p, static_cast<int>(m.blocks.size()) - 1});
        } else {
            const size_t i = rng() % live.size();
            const ArenaModel::Block b = m.blocks[live[i].second];
            // Free through a random page of the block.
            BuddyAllocator::Free(live[i].first + static_cast<size_t>(rng() % b.pages) * kPage);
            for (uint32_t k = 0; k < b.pages; ++k) m.owner[b.first + k] = -1;
            m.blocks[live[i].second] = {0, 0};
            live[i] = live.back();
            live.pop_back();
        }
        ASSERT_NO_FATAL_FAILURE(CheckTree(a, m)) << "step " << step;
    }
    for (auto& l : live) BuddyAllocator::Free(l.first);
    EXPECT_EQ(a->nLongest[0], 512);
}

TEST_F(BuddyTest, InitReservesArenasOnceAndLeavesThemFree) {
    EXPECT_EQ(BuddyAllocator::Init(0), 0);
    EXPECT_EQ(gbBuddyInitialised, 1);
    EXPECT_EQ(gnBuddyArenaCount, 0u);
    BuddyAllocator::ReleaseAll();
    EXPECT_EQ(BuddyAllocator::Init(1), 0);
    ASSERT_EQ(gnBuddyArenaCount, 1u);
    EXPECT_EQ(gBuddyArenas[0]->nLongest[0], 512);
    EXPECT_EQ(BuddyAllocator::Init(300 * kMiB), 0);  // already initialised
    EXPECT_EQ(gnBuddyArenaCount, 1u);
    EXPECT_TRUE(BuddyAllocator::ReleaseAll());
    EXPECT_EQ(gbBuddyInitialised, 0);
    EXPECT_FALSE(BuddyAllocator::ReleaseAll());
}

// The memory checkers see inside the arenas: pages no live block owns, freed blocks and the
// rounding of a request up to whole pages are unaddressable.
using BuddyShadowDeathTest = BuddyTest;

TEST_F(BuddyShadowDeathTest, ReadsOutsideTheLiveBlocksAreReported) {
    if (!memshadow::AsanActive()) GTEST_SKIP() << "an AddressSanitizer build checks this";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    uint8_t* a = static_cast<uint8_t*>(BuddyAllocator::Alloc(kPage));      // page 0
    uint8_t* b = static_cast<uint8_t*>(BuddyAllocator::Alloc(2 * kPage));  // pages 2 and 3, freed below
    uint8_t* c = static_cast<uint8_t*>(BuddyAllocator::Alloc(1000));       // page 1: 1000 bytes asked for
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(b, a + 2 * kPage);
    ASSERT_EQ(c, a + kPage);
    memset(b, 1, 2 * kPage);
    BuddyAllocator::Free(b);
    xlqtest::ExpectReadsReported({
        {"the first byte of a freed block", b},
        {"the last byte of a freed block", b + 2 * kPage - 1},
        {"the rounding after the 1000 bytes asked for", c + 1000},
        {"the last byte of that rounding", c + kPage - 1},
        {"a free page next to the live blocks, never handed out", a + 4 * kPage},
        {"the arena's last byte", a + 512u * kPage - 1},
    });
    memset(a, 2, kPage);
    memset(c, 3, 1000);
    EXPECT_EQ(a[kPage - 1] + c[999], 5);
    EXPECT_FALSE(xlqtest::AsanAnyPoisoned(a, kPage));
    EXPECT_FALSE(xlqtest::AsanAnyPoisoned(c, 1000));
    // A block asked for again after it was freed is whole again.
    uint8_t* again = static_cast<uint8_t*>(BuddyAllocator::Alloc(2 * kPage));
    ASSERT_EQ(again, b);
    EXPECT_FALSE(xlqtest::AsanAnyPoisoned(again, 2 * kPage));
    BuddyAllocator::Free(a);
    BuddyAllocator::Free(c);
    BuddyAllocator::Free(again);
}

TEST_F(BuddyTest, MemcheckSeesBlocksHandedOutAndFreed) {
    if (!xlqtest::UnderMemcheck()) GTEST_SKIP() << "a run under valgrind's memcheck checks this";
    using xlqtest::ByteState;
    uint8_t* a = static_cast<uint8_t*>(BuddyAllocator::Alloc(1000));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(xlqtest::MemcheckByte(a + 999), ByteState::Undefined);
    EXPECT_EQ(xlqtest::MemcheckByte(a + 1000), ByteState::NoAccess) << "rounding";
    EXPECT_EQ(xlqtest::MemcheckByte(a + kPage), ByteState::NoAccess) << "free page";
    memset(a, 4, 1000);
    BuddyAllocator::Free(a);
    EXPECT_EQ(xlqtest::MemcheckByte(a + 10), ByteState::NoAccess) << "freed block";
    uint8_t* again = static_cast<uint8_t*>(BuddyAllocator::Alloc(1000));
    ASSERT_EQ(again, a);
    EXPECT_EQ(xlqtest::MemcheckByte(again + 10), ByteState::Undefined) << "the old content reads as unwritten";
    BuddyAllocator::Free(again);
}

}  // namespace
