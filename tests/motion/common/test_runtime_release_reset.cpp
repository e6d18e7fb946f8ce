// Thread release, container resets and the lock-free queue's capacity, each checked through what
// it changes: the thread's work is visible and the record can start another thread, the emptied
// containers destroy every element once and stay usable, the capacity is the number of values
// the queue accepts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

#include "motion/common/ComContainers.h"
#include "motion/common/ComLockFree.h"
#include "motion/common/ComSync.h"

namespace {

struct RelResetFixture : ::testing::Test {
    std::vector<uint8_t> relResetBuf = std::vector<uint8_t>(1 << 18);
    ComHeap heap{};
    void SetUp() override {
        ASSERT_EQ(ComHeap_init(&heap, relResetBuf.data(), static_cast<uint32_t>(relResetBuf.size())), 0u);
    }
    void TearDown() override { EXPECT_EQ(ComHeap_finalize(&heap), 0u); }
};

struct RelResetThreadArg {
    std::atomic<int> ran{0};
    uint32_t result = 0;
};
uint32_t relResetThreadBody(void* arg) {
    RelResetThreadArg* a = static_cast<RelResetThreadArg*>(arg);
    a->ran.fetch_add(1);
    return a->result;
}

// Release joins the thread without reading its result: the status is the join's (0 even for a
// thread that returned a non-zero value), the thread has finished, and the record takes a new
// thread afterwards (a record still attached would refuse it with 0x80000002).
TEST_F(RelResetFixture, ThreadReleaseJoinsAndDetachesTheRecord) {
    EXPECT_EQ(ComThread_release(nullptr), 0x80000001u);
    ComThread t;
    ComThread_construct(&t, &heap);
    EXPECT_EQ(ComThread_release(&t), 0u);  // no thread attached: nothing to do

    RelResetThreadArg a;
    a.result = 0x5A5Au;
    ASSERT_EQ(ComThread_create(&t, relResetThreadBody, &a), 0u);
    EXPECT_EQ(ComThread_release(&t), 0u);
    EXPECT_EQ(a.ran.load(), 1);  // joined: the body has run to its end
    EXPECT_EQ(ComThread_join(&t), 0u);  // nothing attached any more, the result is gone with it

    RelResetThreadArg b;
    b.result = 0x21u;
    ASSERT_EQ(ComThread_create(&t, relResetThreadBody, &b), 0u);
    EXPECT_EQ(ComThread_join(&t), 0x21u);
    EXPECT_EQ(b.ran.load(), 1);
    EXPECT_EQ(ComThread_destroy(&t), 0u);
}

struct RelResetElem {
    int32_t key;
    int32_t tag;
};
int gRelResetDestroyed = 0;
void relResetDestroy(void* e) {
    ++gRelResetDestroyed;
    static_cast<RelResetElem*>(e)->tag = -7;
}

// Reset of a vector and of a heap queue: every live element is destroyed exactly once, size and
// capacity drop to 0, the storage goes back to the heap, and the container works again afterwards.
TEST_F(RelResetFixture, ContainerResetsEmptyAndStayUsable) {
    ComVector v;
    ASSERT_EQ(ComVector_init(&v, &heap, sizeof(RelResetElem)), 0u);
    ComVector_setCallbacks(&v, nullptr, nullptr, relResetDestroy, nullptr);
    for (int32_t i = 0; i < 11; ++i) {
        RelResetElem e{i, i * 3};
        ASSERT_EQ(ComVector_pushBack(&v, &e), 0u);
    }
    EXPECT_EQ(v.capacity, 16);
    const uint32_t usedWithVector = ComHeap_getUsedBytes(&heap);
    EXPECT_GT(usedWithVector, 0u);
    gRelResetDestroyed = 0;
    EXPECT_EQ(ComVector_reset(&v), 0u);
    EXPECT_EQ(gRelResetDestroyed, 11);
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.capacity, 0);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);
    EXPECT_EQ(v.elementSize, static_cast<int32_t>(sizeof(RelResetElem)));
    EXPECT_EQ(v.destroy, relResetDestroy);  // callbacks stay
    RelResetElem again{42, 1};
    ASSERT_EQ(ComVector_pushBack(&v, &again), 0u);
    EXPECT_EQ(v.size, 1);
    EXPECT_EQ(static_cast<RelResetElem*>(ComVector_at(&v, 0))->key, 42);
    gRelResetDestroyed = 0;
    EXPECT_EQ(ComVector_destroy(&v), 0u);
    EXPECT_EQ(gRelResetDestroyed, 1);

    ComHeapQueue q;
    ASSERT_EQ(ComHeapQueue_init(&q, &heap, sizeof(RelResetElem)), 0u);
    ComHeapQueue_setCallbacks(&q, nullptr, nullptr, relResetDestroy, nullptr, nullptr);
    for (int32_t k : {3, 7, 5, 1}) {
        RelResetElem e{k, 0};
        ASSERT_EQ(ComHeapQueue_push(&q, &e), 0u);
    }
    gRelResetDestroyed = 0;
    EXPECT_EQ(ComHeapQueue_reset(&q), 0u);
    EXPECT_EQ(gRelResetDestroyed, 4);
    EXPECT_EQ(q.vector.size, 0);
    EXPECT_EQ(q.vector.capacity, 0);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);
    EXPECT_EQ(ComHeapQueue_pop(&q), 0x80000002u);  // empty
    for (int32_t k : {2, 9, 4}) {
        RelResetElem e{k, 0};
        ASSERT_EQ(ComHeapQueue_push(&q, &e), 0u);
    }
    std::vector<int32_t> order;
    while (q.vector.size > 0) {
        order.push_back(static_cast<RelResetElem*>(ComHeapQueue_top(&q))->key);
        ASSERT_EQ(ComHeapQueue_pop(&q), 0u);
    }
    EXPECT_EQ(order, (std::vector<int32_t>{9, 4, 2}));
    EXPECT_EQ(ComHeapQueue_destroy(&q), 0u);
    EXPECT_EQ(ComHeapQueue_reset(nullptr), 0x80000001u);
}

// The capacity is the number of values the queue accepts before a push fails, for several sizes,
// and follows a re-init; a reset queue has none, a null queue answers -1.
TEST_F(RelResetFixture, LockFreeQueueCapacityIsWhatItHolds) {
    EXPECT_EQ(ComLockFreeQueue_getCapacity(nullptr), -1);
    ComLockFreeQueue q;
    ComLockFreeQueue_construct(&q, &heap);
    EXPECT_EQ(ComLockFreeQueue_getCapacity(&q), 0);
    std::vector<int> values(40);
    for (int32_t n : {1, 3, 17, 40}) {
        SCOPED_TRACE(n);
        ASSERT_EQ(ComLockFreeQueue_init(&q, n), 0u);
        int32_t accepted = 0;
        while (accepted < static_cast<int32_t>(values.size()) && ComLockFreeQueue_push(&q, &values[accepted]))
            ++accepted;
        EXPECT_EQ(accepted, n);
        EXPECT_EQ(ComLockFreeQueue_getCapacity(&q), accepted);
        while (ComLockFreeQueue_pop(&q)) {
        }
    }
    EXPECT_EQ(ComLockFreeQueue_reset(&q), 0u);
    EXPECT_EQ(ComLockFreeQueue_getCapacity(&q), 0);
    EXPECT_EQ(ComLockFreeQueue_destroy(&q), 0u);
}

}  // namespace
