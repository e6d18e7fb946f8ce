/*
 * Checks the ComContainers vector, heap queue, ring and integer heaps, mostly by running thousands
 * of seeded random operations against a standard-library twin and comparing size and contents
 * after each step. Every fixture test allocates from a 1 MiB ComHeap, and TearDown's zero status
 * from ComHeap_finalize shows that the test gave back all it took. The Tracked element and the
 * three global counters let a test see how often a container ran its construct, destroy and copy
 * callbacks. SetUp zeroes the counters, so the one test without the fixture zeroes its own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <queue>
#include <random>
#include <set>
#include <cstring>
#include <iterator>
#include <vector>

#include "motion/common/ComContainers.h"

namespace {

struct Tracked {
    int32_t key;
    int32_t payload;
};
int gConstructs = 0, gDestroys = 0, gCopies = 0;
// Sets payload to -1, so an element that was constructed but never copied into can be told apart
// from one holding copied data.
void onConstruct(void* e, void*) {
    ++gConstructs;
    static_cast<Tracked*>(e)->payload = -1;
}
void onDestroy(void*) { ++gDestroys; }
// Copies exactly the byte count the container passes in, which is the element size given at init.
void onCopy(void* d, const void* s, int32_t size) {
    ++gCopies;
    memcpy(d, s, static_cast<size_t>(size));
}

struct ContainerFixture : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 20);
    ComHeap heap{};
    void SetUp() override {
        ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
        gConstructs = gDestroys = gCopies = 0;
    }
    void TearDown() override { EXPECT_EQ(ComHeap_finalize(&heap), 0u); }
};

TEST_F(ContainerFixture, VectorGrowthAndShrinkRules) {
    ComVector v;
    ComVector_init(&v, &heap, 4);
    EXPECT_EQ(v.minCapacity, 4);
    // A negative size is rejected with status 0x80000001.
    EXPECT_EQ(ComVector_resize(&v, -1), 0x80000001u);
    ASSERT_EQ(ComVector_resize(&v, 8), 0u);
    EXPECT_EQ(v.capacity, 16);  // strictly greater than n
    ASSERT_EQ(ComVector_resize(&v, 4), 0u);
    EXPECT_EQ(v.capacity, 16);  // 16 <= 4 * 4: kept
    ASSERT_EQ(ComVector_resize(&v, 3), 0u);
    EXPECT_EQ(v.capacity, 4);  // fewer than a quarter used: shrinks
    ASSERT_EQ(ComVector_resize(&v, 0), 0u);
    EXPECT_EQ(v.capacity, 4);
    uint8_t* data = v.data;
    ASSERT_EQ(ComVector_resize(&v, 0), 0u);
    EXPECT_EQ(v.data, data);  // capacity 4 keeps its storage
    ComVector_clear(&v);
    // pushBack grows differently from resize: a full vector doubles, so 4 elements still fit in
    // capacity 4 (caps[3]) and the fifth moves it to 8, whereas resize(8) above gave 16.
    std::vector<int> caps;
    for (int32_t i = 0; i < 17; ++i) {
        ASSERT_EQ(ComVector_pushBack(&v, &i), 0u);
        caps.push_back(v.capacity);
    }
    EXPECT_EQ(caps[3], 4);
    EXPECT_EQ(caps[4], 8);
    EXPECT_EQ(caps[8], 16);
    EXPECT_EQ(caps[16], 32);
    // resize picks a capacity strictly above the request, so 64 gives 128, and going back to 0
    // drops to the capacity of 4 seen before.
    ASSERT_EQ(ComVector_resize(&v, 64), 0u);
    EXPECT_EQ(v.capacity, 128);
    ASSERT_EQ(ComVector_resize(&v, 0), 0u);
    EXPECT_EQ(v.capacity, 4);
    ComVector_destroy(&v);
}

TEST_F(ContainerFixture, VectorInsertEraseAgainstStd) {
    ComVector v;
    ComVector_init(&v, &heap, 4);
    std::vector<int32_t> ref;
    std::mt19937 rng(4);
    for (int step = 0; step < 3000; ++step) {
        int32_t value = static_cast<int32_t>(rng());
        int op = rng() % 3;
        // Two ops in three insert, and an empty reference forces an insert, so an erase always has
        // a valid index.
        if (op < 2 || ref.empty()) {
            // Insert positions run from 0 to size inclusive, so appending is covered; erase
            // positions below run from 0 to size - 1.
            int32_t idx = static_cast<int32_t>(rng() % (ref.size() + 1));
            ASSERT_EQ(ComVector_insert(&v, idx, &value), 0u);
            ref.insert(ref.begin() + idx, value);
        } else {
            int32_t idx = static_cast<int32_t>(rng() % ref.size());
            ASSERT_EQ(ComVector_erase(&v, idx), 0u);
            ref.erase(ref.begin() + idx);
        }
        ASSERT_EQ(v.size, static_cast<int32_t>(ref.size()));
    }
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(*static_cast<int32_t*>(ComVector_at(&v, static_cast<int32_t>(i))), ref[i]);
    int32_t x = 1;
    // Inserting one past the end and erasing at size are both rejected with 0x80000001, while
    // inserting exactly at size appends.
    EXPECT_EQ(ComVector_insert(&v, v.size + 1, &x), 0x80000001u);
    EXPECT_EQ(ComVector_insert(&v, v.size, &x), 0u);
    EXPECT_EQ(*static_cast<int32_t*>(ComVector_at(&v, v.size - 1)), 1);
    EXPECT_EQ(ComVector_erase(&v, v.size), 0x80000001u);
    ComVector_destroy(&v);
}

TEST_F(ContainerFixture, VectorCallbacksAndCopy) {
    ComVector a, b, c;
    ComVector_init(&a, &heap, sizeof(Tracked));
    ComVector_init(&b, &heap, sizeof(Tracked));
    // c has 8-byte elements and no callbacks, so it differs from a in both element size and
    // callbacks.
    ComVector_init(&c, &heap, 8);
    ComVector_setCallbacks(&a, nullptr, onConstruct, onDestroy, onCopy);
    ComVector_setCallbacks(&b, nullptr, onConstruct, onDestroy, onCopy);
    for (int32_t i = 0; i < 5; ++i) {
        Tracked t{i, i * 10};
        ASSERT_EQ(ComVector_pushBack(&a, &t), 0u);
    }
    // Growth to 8 slots constructed and copied the four old elements and destroyed them.
    EXPECT_EQ(gConstructs, 5 + 4);
    EXPECT_EQ(gDestroys, 4);
    EXPECT_EQ(ComVector_copyFrom(&c, &a), 0x80000001u);  // different element size and callbacks
    EXPECT_EQ(c.size, 0);
    ASSERT_EQ(ComVector_copyFrom(&b, &a), 0u);
    ASSERT_EQ(b.size, 5);
    // The payload reads 40, not the -1 that onConstruct writes, so b's elements hold a's data
    // rather than freshly constructed values.
    EXPECT_EQ(static_cast<Tracked*>(ComVector_at(&b, 4))->payload, 40);
    int before = gDestroys;
    ComVector_clear(&a);
    // clear runs the destroy callback once per element, five here.
    EXPECT_EQ(gDestroys - before, 5);
    ComVector_destroy(&a);
    ComVector_destroy(&b);
    ComVector_destroy(&c);
}

TEST(Containers, FailedGrowthEmptiesTheVector) {
    // Uses its own 512-byte heap so growth soon fails; the counter is zeroed here because this
    // test has no fixture SetUp.
    std::vector<uint8_t> buf(512);
    ComHeap h{};
    ASSERT_EQ(ComHeap_init(&h, buf.data(), 512), 0u);
    gDestroys = 0;
    ComVector v;
    ComVector_init(&v, &h, sizeof(Tracked));
    ComVector_setCallbacks(&v, nullptr, nullptr, onDestroy, nullptr);
    Tracked t{1, 2};
    uint32_t st = 0;
    int pushed = 0, destroysBefore = 0;
    for (;;) {
        // Taken before each push, so after the break the difference counts only the destroys made
        // by the failing call.
        destroysBefore = gDestroys;
        if ((st = ComVector_pushBack(&v, &t)) != 0) break;
        ++pushed;
    }
    EXPECT_EQ(st, 0x80000004u);
    // A failed growth leaves the vector empty with no storage instead of keeping the old elements,
    // and the heap then shows zero bytes used.
    EXPECT_EQ(v.size, 0);
    EXPECT_EQ(v.capacity, 0);
    EXPECT_EQ(v.data, nullptr);
    EXPECT_EQ(gDestroys - destroysBefore, pushed);  // every old element destroyed
    EXPECT_EQ(ComHeap_getUsedBytes(&h), 0u);
    EXPECT_EQ(ComHeap_finalize(&h), 0u);
}

// Returns the difference of the payloads; payloads here stay within 0 to 999, so the subtraction
// cannot overflow.
int32_t byPayload(const void* a, const void* b) {
    return static_cast<const Tracked*>(a)->payload - static_cast<const Tracked*>(b)->payload;
}

TEST_F(ContainerFixture, HeapQueueOrder) {
    ComHeapQueue q;
    ComHeapQueue_init(&q, &heap, 4);
    // Popping an empty queue is rejected with 0x80000002.
    EXPECT_EQ(ComHeapQueue_pop(&q), 0x80000002u);
    // With no compare callback set, these 4-byte ints still come out largest first.
    for (int32_t v : {3, 7, 5}) ComHeapQueue_push(&q, &v);
    std::vector<int32_t> out;
    while (q.vector.size > 0) {
        out.push_back(*static_cast<int32_t*>(ComHeapQueue_top(&q)));
        ComHeapQueue_pop(&q);
    }
    EXPECT_EQ(out, (std::vector<int32_t>{7, 5, 3}));
    ComHeapQueue_destroy(&q);

    // Against the standard priority queue on random data with a compare callback.
    ComHeapQueue_init(&q, &heap, sizeof(Tracked));
    // Only the compare callback is set. byPayload makes the largest payload the top, matching
    // std::priority_queue, which is a max-heap; every key is 0, so only the payload decides.
    ComHeapQueue_setCallbacks(&q, nullptr, nullptr, nullptr, nullptr, byPayload);
    std::priority_queue<int32_t> ref;
    std::mt19937 rng(8);
    for (int step = 0; step < 5000; ++step) {
        // Two pushes in three. A pop happens only when the reference is non-empty, and only after
        // both tops agree.
        if (ref.empty() || rng() % 3) {
            Tracked t{0, static_cast<int32_t>(rng() % 1000)};
            ASSERT_EQ(ComHeapQueue_push(&q, &t), 0u);
            ref.push(t.payload);
        } else {
            ASSERT_EQ(static_cast<Tracked*>(ComHeapQueue_top(&q))->payload, ref.top());
            ASSERT_EQ(ComHeapQueue_pop(&q), 0u);
            ref.pop();
        }
    }
    ComHeapQueue_destroy(&q);
}

TEST_F(ContainerFixture, RingAgainstDeque) {
    ComRing r;
    ComRing_init(&r, &heap, 4);
    std::deque<int32_t> ref;
    std::mt19937 rng(12);
    EXPECT_EQ(ComRing_popFront(&r), 0x80000002u);
    EXPECT_EQ(ComRing_front(&r), nullptr);
    for (int step = 0; step < 5000; ++step) {
        // Ops 0 and 1 push at the back and front, and 2 and 3 pop from the front and back; a pop
        // on an empty ring is skipped.
        int op = rng() % 4;
        int32_t v = static_cast<int32_t>(rng());
        if (op == 0) {
            ASSERT_EQ(ComRing_pushBack(&r, &v), 0u);
            ref.push_back(v);
        } else if (op == 1) {
            ASSERT_EQ(ComRing_pushFront(&r, &v), 0u);
            ref.push_front(v);
        } else if (op == 2 && !ref.empty()) {
            ASSERT_EQ(ComRing_popFront(&r), 0u);
            ref.pop_front();
        } else if (!ref.empty()) {
            ASSERT_EQ(ComRing_popBack(&r), 0u);
            ref.pop_back();
        }
        ASSERT_EQ(ComRing_size(&r), static_cast<int32_t>(ref.size()));
        if (!ref.empty()) {
            ASSERT_EQ(*static_cast<int32_t*>(ComRing_front(&r)), ref.front());
            ASSERT_EQ(*static_cast<int32_t*>(ComRing_back(&r)), ref.back());
        }
        // begin must stay a valid slot index after every wrap, or 0 when there is no storage.
        ASSERT_GE(r.begin, 0);
        ASSERT_LT(r.begin, r.capacity > 0 ? r.capacity : 1);
    }
    ComRing copy;
    ComRing_init(&copy, &heap, 4);
    ASSERT_EQ(ComRing_copyFrom(&copy, &r), 0u);
    // ComRing_at counts from the front, so the copy must match the deque element by element.
    for (size_t i = 0; i < ref.size(); ++i) ASSERT_EQ(*static_cast<int32_t*>(ComRing_at(&copy, static_cast<int32_t>(i))), ref[i]);
    ComRing_destroy(&copy);
    ComRing_destroy(&r);
}

TEST_F(ContainerFixture, IntegerHeaps) {
    ComIntHeap h;
    ComIntHeap_init(&h, &heap);
    // pop on an empty heap returns -1, and removing an absent value returns 0x80000020.
    EXPECT_EQ(ComIntHeap_pop(&h), -1);
    EXPECT_EQ(ComIntHeap_remove(&h, 3), 0x80000020u);
    std::multiset<int32_t> ref;
    std::mt19937 rng(21);
    for (int i = 0; i < 6000; ++i) {  // more than one 4096-slot growth step
        // Values 0 to 499 over 6000 pushes give many duplicates.
        int32_t v = static_cast<int32_t>(rng() % 500);
        ASSERT_EQ(ComIntHeap_push(&h, v), 0u);
        ref.insert(v);
    }
    for (int i = 0; i < 300; ++i) {
        // Draws from 0 to 599, so about one remove in six names a value never pushed; a present
        // value loses only one of its copies, as erasing a single multiset iterator does.
        int32_t v = static_cast<int32_t>(rng() % 600);
        uint32_t st = ComIntHeap_remove(&h, v);
        if (ref.count(v)) {
            ASSERT_EQ(st, 0u);
            ref.erase(ref.find(v));
        } else {
            ASSERT_EQ(st, 0x80000020u);
        }
    }
    while (!ref.empty()) {
        // Pops come largest first.
        ASSERT_EQ(ComIntHeap_pop(&h), *ref.rbegin());
        ref.erase(std::prev(ref.end()));
    }
    ComIntHeap_destroy(&h);
    ComInt64Heap h64;
    ComInt64Heap_init(&h64, &heap);
    // 1 << 40 needs more than 32 bits and must pop first, then 5; -3 is still in the heap when it
    // is destroyed.
    for (int64_t v : {5ll, 1ll << 40, -3ll}) ComInt64Heap_push(&h64, v);
    EXPECT_EQ(ComInt64Heap_pop(&h64), 1ll << 40);
    EXPECT_EQ(ComInt64Heap_pop(&h64), 5);
    ComInt64Heap_destroy(&h64);
}

}  // namespace
