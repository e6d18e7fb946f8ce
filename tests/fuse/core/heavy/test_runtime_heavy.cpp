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
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(gBuddyArenas[i]->nLongest[0], 512) << "arena " << i;
    EXPECT_EQ(BuddyAllocator::Init(600 * kMiB), 0);
    EXPECT_EQ(gnBuddyArenaCount, 3u);
    // Requests use the reserved arenas in creation order.
    uint8_t* blocks[3] = {static_cast<uint8_t*>(BuddyAllocator::Alloc(256 * kMiB)),
                          static_cast<uint8_t*>(BuddyAllocator::Alloc(200 * kMiB)),
                          static_cast<uint8_t*>(BuddyAllocator::Alloc(256 * kMiB))};
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(blocks[i], gBuddyArenas[i]->pBase) << "arena " << i;
        // Pre-faulted with zeros, one byte per 4 KiB page (read through the block handed out:
        // the free pages of an arena belong to the allocator).
        EXPECT_EQ(blocks[i][4096 * 1000], 0) << "arena " << i;
    }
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
