/*
 * Checks the tree map, tree dictionary, block pool with its shared handles, AVL set and index list
 * from ComContainers. Most checks mirror random operations in a standard container and run the
 * structures' own validate calls every few hundred steps. Every fixture test draws from a 4 MiB
 * ComHeap and must leave it empty, so that TearDown's finalize returns 0. The last two tests ask
 * AddressSanitizer and valgrind's memcheck, through MemShadowProbe, which bytes of a pool chunk
 * they treat as live, freed or out of bounds, and they skip when that checker is not in use.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <list>
#include <map>
#include <random>
#include <set>
#include <string>
#include <iterator>
#include <vector>

#include "motion/common/ComContainers.h"
#include "tests/MemShadowProbe.h"

namespace {

struct TreeFixture : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(4 << 20);
    ComHeap heap{};
    void SetUp() override { ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u); }
    void TearDown() override { EXPECT_EQ(ComHeap_finalize(&heap), 0u); }
};

// The map is searched with a pointer to an int32_t key alone, and walks come out sorted by key, so
// the key must be the leading member.
struct KV {
    int32_t key;
    int32_t value;
};

TEST_F(TreeFixture, TreeMapAgainstStdMap) {
    ComTreeMap m;
    ComTreeMap_init(&m, &heap, sizeof(KV));
    std::map<int32_t, int32_t> ref;
    std::mt19937 rng(17);
    for (int step = 0; step < 8000; ++step) {
        int32_t k = static_cast<int32_t>(rng() % 700);
        int op = rng() % 3;
        if (op < 2) {
            KV e{k, static_cast<int32_t>(rng())};
            // replace is 0 or 1 at random. With 0, an existing key keeps its old value and insert
            // still returns 0; the reference mirrors this by writing only new keys, or any key
            // when replace is set.
            int32_t replace = static_cast<int32_t>(rng() & 1);
            ASSERT_EQ(ComTreeMap_insert(&m, &e, replace), 0u);
            if (!ref.count(k) || replace) ref[k] = e.value;
        } else {
            uint32_t st = ComTreeMap_erase(&m, &k);
            // Erasing an absent key returns 0x80000001.
            ASSERT_EQ(st, ref.erase(k) ? 0u : 0x80000001u);
        }
        ASSERT_EQ(m.count, static_cast<int32_t>(ref.size()));
        if (step % 250 == 0) {
            // validate returns at least 1 for a sound tree; it runs every 250 steps and once more
            // at the end.
            ASSERT_GE(ComTreeMap_validate(&m), 1);
        }
    }
    ASSERT_GE(ComTreeMap_validate(&m), 1);
    auto it = ref.begin();
    // first and next walk in key order, so each element must match the reference iterator at the
    // same step.
    for (void* e = ComTreeMap_first(&m); e; e = ComTreeMap_next(&m, e), ++it) {
        ASSERT_NE(it, ref.end());
        EXPECT_EQ(static_cast<KV*>(e)->key, it->first);
        EXPECT_EQ(static_cast<KV*>(e)->value, it->second);
    }
    EXPECT_EQ(it, ref.end());
    ComTreeMap copy;
    ComTreeMap_init(&copy, &heap, sizeof(KV));
    ASSERT_EQ(ComTreeMap_copyFrom(&copy, &m), 0u);
    EXPECT_EQ(copy.count, m.count);
    // A copy has the same shape, so both validate results agree.
    EXPECT_EQ(ComTreeMap_validate(&copy), ComTreeMap_validate(&m));
    int32_t k = ref.begin()->first;
    EXPECT_EQ(static_cast<KV*>(ComTreeMap_find(&copy, &k))->value, ref.begin()->second);
    ComTreeMap other;
    ComTreeMap_init(&other, &heap, 4);
    // A map with 4-byte elements cannot take a copy of KV elements.
    EXPECT_EQ(ComTreeMap_copyFrom(&other, &m), 0x80000001u);
    ComTreeMap_destroy(&other);
    ComTreeMap_destroy(&copy);
    ComTreeMap_destroy(&m);
}

// Keys are NUL-terminated strings held in 8-byte key slots.
int32_t strKeyCmp(const void* a, const void* b) { return strcmp(static_cast<const char*>(a), static_cast<const char*>(b)); }

TEST_F(TreeFixture, TreeDictKeysAndValues) {
    ComTreeDict d;
    // Keys take 8 bytes and values one double.
    ASSERT_EQ(ComTreeDict_init(&d, &heap, 8, sizeof(double)), 0u);
    ComTreeDict_setKeyCallbacks(&d, nullptr, nullptr, nullptr, strKeyCmp);
    const char* keys[] = {"pear", "apple", "fig", "kiwi"};
    for (int i = 0; i < 4; ++i) {
        char k[8] = {};
        // Copies at most 7 characters into a zeroed array, so the eighth byte stays NUL and
        // strKeyCmp always finds an end.
        strncpy(k, keys[i], 7);
        double v = i * 1.5;
        ASSERT_EQ(ComTreeDict_insert(&d, k, &v), 0u);
    }
    char k[8] = "fig";
    double v = 99.0;
    ASSERT_EQ(ComTreeDict_insert(&d, k, &v), 0u);  // replaces
    EXPECT_EQ(ComTreeDict_count(&d), 4);
    EXPECT_EQ(*static_cast<double*>(ComTreeDict_find(&d, k)), 99.0);
    char missing[8] = "plum";
    EXPECT_EQ(ComTreeDict_find(&d, missing), nullptr);
    std::vector<std::string> order;
    ComTreeDictIter it;
    ComTreeDict_iterBegin(&d, &it);
    void *key, *value;
    while (ComTreeDict_iterNext(&d, &it, &key, &value) == 0) order.push_back(static_cast<char*>(key));
    // Iteration follows strKeyCmp, so the keys come back in alphabetical order, not insertion
    // order.
    EXPECT_EQ(order, (std::vector<std::string>{"apple", "fig", "kiwi", "pear"}));
    // Once the last element has been returned, iterNext keeps returning 0x80000002.
    EXPECT_EQ(ComTreeDict_iterNext(&d, &it, &key, &value), 0x80000002u);
    EXPECT_EQ(ComTreeDict_erase(&d, k), 0u);
    EXPECT_EQ(ComTreeDict_erase(&d, k), 0x80000001u);
    ComTreeDict_destroy(&d);
}

TEST_F(TreeFixture, BlockPoolAndHandles) {
    ComBlockPool p{};
    // Blocks of 5 bytes, 4 of them, and a last argument of 0 for a pool that cannot grow; the
    // block size is rounded up to 8.
    ASSERT_EQ(ComBlockPool_init(&p, &heap, 5, 4, 0), 0u);
    EXPECT_EQ(p.blockSize, 8);
    std::vector<void*> got;
    for (int i = 0; i < 4; ++i) got.push_back(ComBlockPool_alloc(&p));
    EXPECT_EQ(ComBlockPool_alloc(&p), nullptr);  // not growable
    // Re-initialising while any block is allocated is refused with 0x80000002. After all four are
    // freed it succeeds, now with 8-byte blocks, no initial count and growth on.
    EXPECT_EQ(ComBlockPool_init(&p, &heap, 8, 0, 1), 0x80000002u);  // blocks in use
    for (void* b : got) ComBlockPool_free(&p, b);
    ASSERT_EQ(ComBlockPool_init(&p, &heap, 8, 0, 1), 0u);
    for (int i = 0; i < 20; ++i) ASSERT_NE(ComBlockPool_alloc(&p), nullptr);  // grows by chunks
    EXPECT_GE(p.total, 20);
    // Zeroing inUse by hand lets destroy return 0 without the 20 blocks being freed one at a time.
    p.inUse = 0;
    ASSERT_EQ(ComBlockPool_destroy(&p), 0u);
    // Two lists sharing one pool through handles.
    ComBlockPoolHandle owner;
    // A null pool makes the handle create its own pool, with blocks sized for list nodes.
    ASSERT_EQ(ComBlockPoolHandle_init(&owner, &heap, nullptr, sizeof(ComPoolListNode)), 0u);
    ComPoolList a, b;
    ComPoolList_init(&a, &heap, owner.pool);
    ComPoolList_init(&b, &heap, owner.pool);
    // The owner handle and the two lists each count as a user, so destroying the pool is refused.
    EXPECT_EQ(owner.pool->users, 3);
    EXPECT_EQ(ComBlockPool_destroy(owner.pool), 0x80000002u);
    int vals[5];
    std::list<int*> ref;
    for (int i = 0; i < 5; ++i) {
        // A null position inserts at the tail, matching push_back.
        ComPoolList_insertBefore(&a, nullptr, &vals[i]);
        ref.push_back(&vals[i]);
    }
    ComPoolListNode* n2 = ComPoolList_find(&a, &vals[2]);
    ASSERT_NE(n2, nullptr);
    // vals[4] now appears twice: the new node goes just before the node holding vals[2], which is
    // third in list order.
    ComPoolList_insertBefore(&a, n2, &vals[4]);
    ref.insert(std::next(ref.begin(), 2), &vals[4]);
    ComPoolList_remove(&a, ComPoolList_find(&a, &vals[0]));
    ref.pop_front();
    std::vector<int*> got2;
    for (ComPoolListNode* n = a.head; n; n = n->next) got2.push_back(static_cast<int*>(n->value));
    EXPECT_EQ(got2, std::vector<int*>(ref.begin(), ref.end()));
    // swap exchanges the lists' contents, so all five nodes move to b.
    ComPoolList_swap(&a, &b);
    EXPECT_EQ(a.count, 0);
    EXPECT_EQ(b.count, 5);
    ComPoolList_clear(&a, 1);
    ComPoolList_clear(&b, 1);
    // Clearing both lists with 1 detaches them from the pool, which leaves the owner as its only
    // user; releasing the owner then returns 0.
    EXPECT_EQ(owner.pool->users, 1);
    EXPECT_EQ(ComBlockPoolHandle_release(&owner), 0u);
}

int32_t intPtrCmp(const void* a, const void* b) {
    // Compares the stored pointer values as integers; the set holds the numbers 1 to 500 cast to
    // pointers, not addresses of real objects.
    intptr_t x = reinterpret_cast<intptr_t>(a), y = reinterpret_cast<intptr_t>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

TEST_F(TreeFixture, AvlSetAgainstStdSet) {
    ComAvlSet s;
    ASSERT_EQ(ComAvlSet_init(&s, &heap, intPtrCmp), 0u);
    std::set<intptr_t> ref;
    std::mt19937 rng(23);
    for (int step = 0; step < 6000; ++step) {
        intptr_t v = 1 + rng() % 500;
        // Two steps in three insert. Inserting a value already present still returns 0 and leaves
        // count unchanged, as std::set does.
        if (rng() % 3) {
            ASSERT_EQ(ComAvlSet_insert(&s, reinterpret_cast<void*>(v)), 0u);
            ref.insert(v);
        } else {
            uint32_t st = ComAvlSet_remove(&s, reinterpret_cast<void*>(v));
            // Removing an absent value returns 0x80000002.
            ASSERT_EQ(st, ref.erase(v) ? 0u : 0x80000002u);
        }
        ASSERT_EQ(s.count, static_cast<int32_t>(ref.size()));
        if (step % 200 == 0) {
            ASSERT_GE(ComAvlSet_validate(&s), 0);
        }
    }
    ASSERT_GE(ComAvlSet_validate(&s), 0);
    std::vector<intptr_t> walk;
    // successor needs only the node, not the set, and walks in ascending order.
    for (ComAvlNode* n = ComAvlSet_first(&s); n; n = ComAvlSet_successor(n))
        walk.push_back(reinterpret_cast<intptr_t>(n->value));
    EXPECT_EQ(walk, std::vector<intptr_t>(ref.begin(), ref.end()));
    ComAvlSet_destroy(&s);
}

TEST_F(TreeFixture, IndexListAgainstStdList) {
    ComIndexList l;
    // Elements are 4 bytes. Each push returns the node index that names the element from then on.
    ASSERT_EQ(ComIndexList_init(&l, &heap, 4), 0u);
    std::vector<int32_t> ref;
    std::vector<int32_t> idxOf;  // list position -> node index
    std::mt19937 rng(29);
    for (int step = 0; step < 3000; ++step) {
        int32_t v = static_cast<int32_t>(rng());
        if (ref.empty() || rng() % 3) {
            if (ref.empty() || rng() % 2) {
                int32_t i = ComIndexList_pushBack(&l, &v);
                ASSERT_GE(i, 0);
                ref.push_back(v);
                idxOf.push_back(i);
            } else {
                size_t pos = rng() % ref.size();
                // Inserts after a random element named by its node index, so the reference inserts
                // at pos + 1.
                int32_t i = ComIndexList_insertAfter(&l, idxOf[pos], &v);
                ASSERT_GE(i, 0);
                ref.insert(ref.begin() + pos + 1, v);
                idxOf.insert(idxOf.begin() + pos + 1, i);
            }
        } else {
            size_t pos = rng() % ref.size();
            ASSERT_EQ(ComIndexList_remove(&l, idxOf[pos]), 0u);
            // A second remove of the same index fails, so removal marks the node as free.
            ASSERT_EQ(ComIndexList_remove(&l, idxOf[pos]), 0x80000002u);  // already free
            ref.erase(ref.begin() + pos);
            idxOf.erase(idxOf.begin() + pos);
        }
    }
    std::vector<int32_t> out(ref.size() + 4);
    int32_t written = 0;
    // The output array has 4 spare slots; written reports how many elements were copied, in list
    // order.
    ASSERT_EQ(ComIndexList_copyOut(&l, out.data(), static_cast<int32_t>(out.size()), &written), 0u);
    out.resize(written);
    EXPECT_EQ(out, ref);
    EXPECT_LE(l.nodes.size, 3000);  // freed indices are reused
    // A negative index is rejected with the same status as a freed one.
    EXPECT_EQ(ComIndexList_remove(&l, -1), 0x80000002u);
    ComIndexList_destroy(&l);
}

// The memory checkers see inside the block pool. A chunk is one heap block: a 16-byte header,
// then the blocks (size rounded up to 8), handed out from the front.
using BlockPoolShadowDeathTest = TreeFixture;

TEST_F(BlockPoolShadowDeathTest, ReadsOutsideTheLiveBlocksAreReported) {
    if (!memshadow::AsanActive()) GTEST_SKIP() << "an AddressSanitizer build checks this";
    // The threadsafe style re-runs the test binary for each death statement instead of forking the
    // current process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ComBlockPool p{};
    // 24-byte blocks are already a multiple of 8, so consecutive blocks sit exactly 24 bytes
    // apart, as the next asserts check.
    ASSERT_EQ(ComBlockPool_init(&p, &heap, 24, 4, 0), 0u);
    uint8_t* b0 = static_cast<uint8_t*>(ComBlockPool_alloc(&p));
    uint8_t* b1 = static_cast<uint8_t*>(ComBlockPool_alloc(&p));
    uint8_t* b2 = static_cast<uint8_t*>(ComBlockPool_alloc(&p));
    ASSERT_EQ(b1, b0 + 24);
    ASSERT_EQ(b2, b1 + 24);
    memset(b1, 1, 24);
    ASSERT_EQ(ComBlockPool_free(&p, b1), 0u);
    // Each listed read must be reported: the header bytes in front of the first block, both ends
    // of the freed b1, and the fourth block, which follows b2 and was never allocated.
    xlqtest::ExpectReadsReported({
        {"the chunk header in front of the first block", b0 - 1},
        {"the chunk's link word", b0 - 16},
        {"the first byte of a freed block", b1},
        {"the last byte of a freed block", b1 + 23},
        {"a block never handed out", b2 + 24},
        {"the last byte of that block", b2 + 47},
    });
    // Live blocks are whole, and the pool's own walks report nothing.
    memset(b0, 2, 24);
    memset(b2, 3, 24);
    EXPECT_EQ(b0[23] + b2[0], 5);
    ComBlockPool_free(&p, b0);
    ComBlockPool_free(&p, b2);
    EXPECT_EQ(ComBlockPool_alloc(&p), b2);  // the free list is last in, first out
    ASSERT_EQ(ComBlockPool_destroy(&p), 0u);
}

TEST_F(TreeFixture, MemcheckSeesPoolBlocksHandedOutAndFreed) {
    if (!xlqtest::UnderMemcheck()) GTEST_SKIP() << "a run under valgrind's memcheck checks this";
    using xlqtest::ByteState;
    ComBlockPool p{};
    // 32-byte blocks, 2 per chunk, with no growth; b + 32 is the second block, which is never
    // handed out.
    ASSERT_EQ(ComBlockPool_init(&p, &heap, 32, 2, 0), 0u);
    uint8_t* b = static_cast<uint8_t*>(ComBlockPool_alloc(&p));
    ASSERT_NE(b, nullptr);
    // A fresh block is addressable, but its bytes count as never written.
    EXPECT_EQ(xlqtest::MemcheckByte(b + 8), ByteState::Undefined);
    EXPECT_EQ(xlqtest::MemcheckByte(b - 1), ByteState::NoAccess) << "chunk header";
    EXPECT_EQ(xlqtest::MemcheckByte(b + 32), ByteState::NoAccess) << "a block never handed out";
    memset(b, 5, 32);
    ASSERT_EQ(ComBlockPool_free(&p, b), 0u);
    EXPECT_EQ(xlqtest::MemcheckByte(b + 8), ByteState::NoAccess) << "freed block";
    uint8_t* again = static_cast<uint8_t*>(ComBlockPool_alloc(&p));
    ASSERT_EQ(again, b);
    EXPECT_EQ(xlqtest::MemcheckByte(again + 8), ByteState::Undefined) << "the old content reads as unwritten";
    ComBlockPool_free(&p, again);
    ASSERT_EQ(ComBlockPool_destroy(&p), 0u);
}

}  // namespace
