// Runtime-service cases that reserve or pre-fault several hundred MiB.
#include <gtest/gtest.h>

#include <vector>

#include "fuse/core/BuddyAllocator.h"

namespace {

constexpr uint32_t kMiB = 1024u * 1024u;

TEST(BuddyHeavy, InitReservesThreeArenasFor600MiBAndASecondInitDoesNothing) {
    BuddyAllocator::ReleaseAll();
    EXPECT_EQ(BuddyAllocator::Init(600 * kMiB), 0);
    ASSERT_EQ(gnBuddyArenaCount, 3u);
    EXPECT_EQ(gnBuddyArenaMask, 7u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(gBuddyArenas[i]->nLongest[0], 512) << "arena " << i;
        // Pre-faulted with zeros, one byte per 4 KiB page.
        EXPECT_EQ(gBuddyArenas[i]->pBase[4096 * 1000], 0);
    }
    EXPECT_EQ(BuddyAllocator::Init(600 * kMiB), 0);
    EXPECT_EQ(gnBuddyArenaCount, 3u);
    // Requests use the reserved arenas in creation order.
    EXPECT_EQ(BuddyAllocator::Alloc(256 * kMiB), gBuddyArenas[0]->pBase);
    EXPECT_EQ(BuddyAllocator::Alloc(200 * kMiB), gBuddyArenas[1]->pBase);
    EXPECT_EQ(gnBuddyArenaCount, 3u);
    EXPECT_TRUE(BuddyAllocator::ReleaseAll());
}

TEST(BuddyHeavy, AtMost32Arenas) {
    BuddyAllocator::ReleaseAll();
    std::vector<void*> blocks;
    for (int i = 0; i < 32; ++i) {
        void* p = BuddyAllocator::Alloc(256 * kMiB);
        ASSERT_NE(p, nullptr) << "arena " << i;
        blocks.push_back(p);
    }
    EXPECT_EQ(gnBuddyArenaCount, 32u);
    EXPECT_EQ(gnBuddyArenaMask, 0xFFFFFFFFu);
    EXPECT_EQ(BuddyAllocator::Alloc(1), nullptr);
    BuddyAllocator::Free(blocks[17]);
    EXPECT_EQ(BuddyAllocator::Alloc(1), blocks[17]);
    EXPECT_TRUE(BuddyAllocator::ReleaseAll());
}

}  // namespace
