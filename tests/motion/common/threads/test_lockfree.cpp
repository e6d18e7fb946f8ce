/*
 * Tests the lock-free slot pool, the bounded lock-free pointer queue and the heap under concurrent
 * use. Single-threaded cases fix sizes, limits and hand-out order. Multi-threaded cases drive each
 * structure from four or eight threads, then check that nothing was handed out twice and
 * everything came back. Each structure is constructed on the fixture heap, initialised, and
 * destroyed before TearDown finalises the heap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "motion/common/ComHeap.h"
#include "motion/common/ComLockFree.h"

namespace {

struct LfFixture : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
    ComHeap heap{};
    void SetUp() override { ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u); }
    void TearDown() override { EXPECT_EQ(ComHeap_finalize(&heap), 0u); }
};

TEST_F(LfFixture, SlotPoolOrderAndLimits) {
    ComSlotPool p;
    ComSlotPool_construct(&p, &heap);
    // Slots of 2 bytes are rounded to a stride of 4, so 10 slots take 40 bytes; a zero slot size
    // or a count of 0x40001 gives 0xFFFFFFFF, and init refuses that count with 0x80000001.
    EXPECT_EQ(ComSlotPool_getSize(2, 10), 40u);
    EXPECT_EQ(ComSlotPool_getSize(0, 10), 0xFFFFFFFFu);
    EXPECT_EQ(ComSlotPool_getSize(4, 0x40001), 0xFFFFFFFFu);
    EXPECT_EQ(ComSlotPool_init(&p, 4, 0x40001), 0x80000001u);
    ASSERT_EQ(ComSlotPool_init(&p, 2, 5), 0u);
    EXPECT_EQ(p.stride, 4u);
    std::vector<uint8_t*> got;
    for (int i = 0; i < 5; ++i) got.push_back(static_cast<uint8_t*>(ComSlotPool_alloc(&p)));
    // A fresh pool hands slots out in ascending address order from storage.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], p.storage + 4 * i);  // address order
    EXPECT_EQ(ComSlotPool_alloc(&p), nullptr);
    EXPECT_EQ(ComSlotPool_free(&p, got[3]), 0u);
    // A freed slot is the next one handed out.
    EXPECT_EQ(ComSlotPool_alloc(&p), got[3]);
    EXPECT_EQ(ComSlotPool_free(&p, nullptr), 0x80000001u);
    EXPECT_EQ(ComSlotPool_destroy(&p), 0u);
}

TEST_F(LfFixture, QueueFifoAndCapacity) {
    ComLockFreeQueue q;
    ComLockFreeQueue_construct(&q, &heap);
    EXPECT_EQ(ComLockFreeQueue_init(&q, 0), 0x80000001u);
    // getSize(4) reports 60 bytes for a queue of capacity 4.
    EXPECT_EQ(ComLockFreeQueue_getSize(4), 60u);
    ASSERT_EQ(ComLockFreeQueue_init(&q, 4), 0u);
    int v[6];
    // A null pointer is refused with 0, which keeps a null pop result distinct from any stored
    // value.
    EXPECT_EQ(ComLockFreeQueue_push(&q, nullptr), 0);
    // Three rounds of fill and drain move the queue's positions past the capacity several times,
    // checking that wraparound keeps FIFO order and the exact capacity.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 4; ++i) EXPECT_EQ(ComLockFreeQueue_push(&q, &v[i]), 1);
        EXPECT_EQ(ComLockFreeQueue_push(&q, &v[4]), 0);  // full
        EXPECT_EQ(ComLockFreeQueue_getCount(&q), 4);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(ComLockFreeQueue_pop(&q), &v[i]);
        EXPECT_EQ(ComLockFreeQueue_pop(&q), nullptr);
    }
    EXPECT_EQ(ComLockFreeQueue_destroy(&q), 0u);
}

// Bounded multi-producer / multi-consumer stress: every value is popped exactly once.
TEST_F(LfFixture, QueueStressEveryValueOnce) {
    ComLockFreeQueue q;
    ComLockFreeQueue_construct(&q, &heap);
    ASSERT_EQ(ComLockFreeQueue_init(&q, 64), 0u);
    const int producers = 4, perProducer = 20000;
    // The queue stores pointers, so values serves only as an address range and a popped pointer's
    // index is its offset from values.
    static int values[producers * perProducer];
    // seen[i] counts how often the pointer to values[i] was popped; each must end at 1.
    std::vector<std::atomic<int>> seen(producers * perProducer);
    std::atomic<int> popped{0};
    std::vector<std::thread> ts;
    for (int p = 0; p < producers; ++p)
        ts.emplace_back([&, p] {
            // With capacity 64 and 80000 values, producers often find the queue full and retry
            // after yielding.
            for (int i = 0; i < perProducer; ++i)
                while (!ComLockFreeQueue_push(&q, &values[p * perProducer + i])) std::this_thread::yield();
        });
    for (int c = 0; c < 4; ++c)
        ts.emplace_back([&] {
            // Consumers stop once the shared popped count reaches the total, so none keeps polling
            // after the last value.
            while (popped.load() < producers * perProducer) {
                int* v = static_cast<int*>(ComLockFreeQueue_pop(&q));
                if (!v) {
                    std::this_thread::yield();
                    continue;
                }
                seen[v - values].fetch_add(1);
                popped.fetch_add(1);
            }
        });
    for (auto& t : ts) t.join();
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
    EXPECT_EQ(ComLockFreeQueue_getCount(&q), 0);
    EXPECT_EQ(ComLockFreeQueue_destroy(&q), 0u);
}

TEST_F(LfFixture, SlotPoolConcurrentAllocFree) {
    ComSlotPool p;
    ComSlotPool_construct(&p, &heap);
    ASSERT_EQ(ComSlotPool_init(&p, 16, 64), 0u);
    // inUse counts the current holders of each of the 64 slots; a non-zero count seen by fetch_add
    // means two threads hold the same slot.
    std::atomic<int> inUse[64];
    for (auto& u : inUse) u = 0;
    std::vector<std::thread> ts;
    std::atomic<bool> bad{false};
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                uint8_t* s = static_cast<uint8_t*>(ComSlotPool_alloc(&p));
                // The pool can be empty while other threads hold every slot; that iteration is
                // then skipped.
                if (!s) continue;
                int idx = static_cast<int>((s - p.storage) / 16);
                if (inUse[idx].fetch_add(1) != 0) bad = true;  // handed out twice
                inUse[idx].fetch_sub(1);
                ComSlotPool_free(&p, s);
            }
        });
    for (auto& t : ts) t.join();
    EXPECT_FALSE(bad.load());
    // With every thread's slots freed, exactly 64 allocations must succeed, so no slot was lost.
    int count = 0;
    while (ComSlotPool_alloc(&p)) ++count;
    EXPECT_EQ(count, 64);
    EXPECT_EQ(ComSlotPool_destroy(&p), 0u);
}

// Concurrent allocation and freeing through one heap from several threads.
TEST(HeapThreads, ConcurrentAllocFree) {
    std::vector<uint8_t> buf(1 << 20);
    ComHeap h{};
    ASSERT_EQ(ComHeap_init(&h, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
    std::vector<std::thread> ts;
    for (int t = 0; t < 8; ++t)
        ts.emplace_back([&, t] {
            std::vector<uint8_t*> mine;
            // Each thread runs its own linear congruential generator from a distinct seed, so each
            // thread's sequence is reproducible.
            uint32_t seed = 1234u + t;
            for (int i = 0; i < 4000; ++i) {
                seed = seed * 1103515245u + 12345u;
                // While fewer than 20 blocks are held, two times in three it allocates 1..500
                // bytes; otherwise it frees the latest block. A failed allocation is skipped.
                if (mine.size() < 20 && (seed >> 16) % 3) {
                    uint32_t n = (seed >> 8) % 500 + 1;
                    uint8_t* p = static_cast<uint8_t*>(ComHeap_alloc(&h, n));
                    if (p) {
                        memset(p, t, n);
                        mine.push_back(p);
                    }
                } else if (!mine.empty()) {
                    ComHeap_free(&h, mine.back());
                    mine.pop_back();
                }
            }
            for (uint8_t* p : mine) ComHeap_free(&h, p);
        });
    for (auto& t : ts) t.join();
    // After every thread has freed its blocks, used bytes are back to 0 and the heap's validity
    // check still passes.
    EXPECT_EQ(ComHeap_getUsedBytes(&h), 0u);
    EXPECT_EQ(ComHeap_isValid(&h), 1);
    EXPECT_EQ(ComHeap_finalize(&h), 0u);
}

}  // namespace
