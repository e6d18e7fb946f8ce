/*
 * Tests the synchronisation primitives and system helpers through their status codes and visible
 * effects. A 16384-byte fixture heap backs mutexes, conditions, threads and latches, and TearDown
 * requires ComHeap_finalize to return 0. The codes recur: 0x80000001 for a null argument,
 * 0x80000002 for an object constructed but not created, or already attached, and 0x80000080 when a
 * timed wait runs out. Kind 0 mutexes are recursive and draw from the heap, kind 1 spin locks need
 * none; conditions need a created mutex, and worker threads count latches down.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "motion/common/ComSync.h"
#include "motion/common/ComSys.h"

namespace {

struct SyncFixture : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(16384);
    ComHeap heap{};
    void SetUp() override { ASSERT_EQ(ComHeap_init(&heap, buf.data(), 16384), 0u); }
    void TearDown() override { EXPECT_EQ(ComHeap_finalize(&heap), 0u); }
};

// tryLock with a null result pointer answers 0x80000001 even on an uncreated mutex, so the
// argument is checked before the mutex state; an unknown kind such as 2 is refused with 0x80000010
// and leaves lock null.
TEST_F(SyncFixture, MutexStatusTable) {
    ComMutex m;
    uint32_t got = 7;
    EXPECT_EQ(ComMutex_lock(nullptr), 0x80000001u);
    EXPECT_EQ(ComMutex_tryLock(nullptr, &got), 0x80000001u);
    ComMutex_construct(&m, &heap);
    EXPECT_EQ(ComMutex_lock(&m), 0x80000002u);
    EXPECT_EQ(ComMutex_unlock(&m), 0x80000002u);
    EXPECT_EQ(ComMutex_tryLock(&m, &got), 0x80000002u);
    EXPECT_EQ(ComMutex_tryLock(&m, nullptr), 0x80000001u);
    EXPECT_EQ(ComMutex_create(&m, 2), 0x80000010u);
    EXPECT_EQ(m.lock, nullptr);
    // getSize reports 40 bytes for kind 0, none for the kind 1 spin lock, and 0xFFFFFFFF for an
    // unknown kind.
    EXPECT_EQ(ComMutex_getSize(0), 40u);
    EXPECT_EQ(ComMutex_getSize(1), 0u);
    EXPECT_EQ(ComMutex_getSize(5), 0xFFFFFFFFu);
    EXPECT_EQ(ComCond_getSize(), 48u);
    EXPECT_EQ(ComLatch_getSyncStorageSize(), 88u);
}

TEST_F(SyncFixture, RecursiveMutexAndSpinLock) {
    ComMutex m;
    ComMutex_construct(&m, &heap);
    ASSERT_EQ(ComMutex_create(&m, 0), 0u);
    // Creating the kind 0 mutex takes 48 bytes from the heap.
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 48u);
    EXPECT_EQ(ComMutex_lock(&m), 0u);
    EXPECT_EQ(ComMutex_lock(&m), 0u);  // recursive
    uint32_t got = 0;
    // tryLock returns status 0 either way and reports through got whether it acquired; it is 1
    // here because the owning thread may lock a recursive mutex again.
    EXPECT_EQ(ComMutex_tryLock(&m, &got), 0u);
    EXPECT_EQ(got, 1u);
    // Three unlocks balance the two locks and the successful tryLock.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(ComMutex_unlock(&m), 0u);
    // Re-creating as a spin lock disposes of the system mutex.
    ASSERT_EQ(ComMutex_create(&m, 1), 0u);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);
    EXPECT_EQ(ComMutex_tryLock(&m, &got), 0u);
    EXPECT_EQ(got, 1u);
    // The spin lock is not recursive: a second tryLock by the same thread still returns 0 but sets
    // got to 0.
    EXPECT_EQ(ComMutex_tryLock(&m, &got), 0u);
    EXPECT_EQ(got, 0u);
    EXPECT_EQ(ComMutex_unlock(&m), 0u);
    EXPECT_EQ(ComMutex_destroy(&m), 0u);
}

TEST_F(SyncFixture, ConditionStatusesAndTimedWait) {
    ComCond c;
    ComMutex m;
    ComCond_construct(&c, &heap);
    // On a condition not yet created, broadcast returns 0 while signal and both waits return
    // 0x80000002.
    EXPECT_EQ(ComCond_broadcast(&c), 0u);
    EXPECT_EQ(ComCond_signal(&c), 0x80000002u);
    EXPECT_EQ(ComCond_wait(&c), 0x80000002u);
    EXPECT_EQ(ComCond_timedWait(&c, 1), 0x80000002u);
    EXPECT_EQ(ComCond_create(&c, nullptr), 0x80000001u);
    ComMutex_construct(&m, &heap);
    ASSERT_EQ(ComMutex_create(&m, 0), 0u);
    ASSERT_EQ(ComCond_create(&c, &m), 0u);
    // The mutex is held across the timed waits and no other thread signals, so each wait must run
    // out.
    ComMutex_lock(&m);
    int64_t t0 = ComTime_nowNs();
    EXPECT_EQ(ComCond_timedWait(&c, -5), 0x80000080u);  // negative counts as 0
    EXPECT_EQ(ComCond_timedWait(&c, 20), 0x80000080u);
    // nowNs must have advanced across the 20 ms wait.
    EXPECT_GT(ComTime_nowNs(), t0);
    ComMutex_unlock(&m);
    EXPECT_EQ(ComCond_signal(&c), 0u);
    EXPECT_EQ(ComCond_destroy(&c), 0u);
    EXPECT_EQ(ComMutex_destroy(&m), 0u);
}

TEST(Sync, DeadlineCarriesIntoSeconds) {
    int64_t s, ns;
    // The timeout is in milliseconds: 1500 ms adds 1 s and 500000000 ns, giving 11 s and 500000100
    // ns.
    ComCond_deadline(10, 100, 1500, &s, &ns);
    EXPECT_EQ(s, 11);
    EXPECT_EQ(ns, 500000100);
    // 600000000 + 500000000 ns exceeds a second, so 1 carries: 10 + 1 + 1 = 12 s with 100000000
    // ns.
    ComCond_deadline(10, 600000000, 1500, &s, &ns);
    EXPECT_EQ(s, 12);
    EXPECT_EQ(ns, 100000000);
    // A negative timeout adds nothing.
    ComCond_deadline(3, 999999999, -5, &s, &ns);
    EXPECT_EQ(s, 3);
    EXPECT_EQ(ns, 999999999);
}

uint32_t threadBody(void* arg) { return *static_cast<uint32_t*>(arg); }

TEST_F(SyncFixture, ThreadResultReachesJoiner) {
    ComThread t;
    ComThread_construct(&t, &heap);
    EXPECT_EQ(ComThread_create(nullptr, threadBody, nullptr), 0x80000001u);
    EXPECT_EQ(ComThread_create(&t, nullptr, nullptr), 0x80000001u);
    uint32_t value = 0x1234;
    ASSERT_EQ(ComThread_create(&t, threadBody, &value), 0u);
    // A second create while a thread is still attached is refused with 0x80000002.
    EXPECT_EQ(ComThread_create(&t, threadBody, &value), 0x80000002u);
    EXPECT_EQ(ComThread_join(&t), 0x1234u);
    EXPECT_EQ(ComThread_join(&t), 0u);  // no thread attached any more
    uint32_t zero = 0;
    ASSERT_EQ(ComThread_create(&t, threadBody, &zero), 0u);
    // Destroying a record whose thread was never joined still returns 0.
    EXPECT_EQ(ComThread_destroy(&t), 0u);
    EXPECT_EQ(ComThread_getSize(), 0u);
}

// Each worker returns countDown's status so the joins below can check it was 0.
uint32_t latchCounter(void* arg) { return ComLatch_countDown(static_cast<ComLatch*>(arg)); }

TEST_F(SyncFixture, LatchReleasesWaiters) {
    ComLatch l;
    ComLatch_construct(&l, &heap);
    EXPECT_EQ(ComLatch_init(&l, -1), 0x80000001u);
    ASSERT_EQ(ComLatch_init(&l, 3), 0u);
    // With a count of 3 and no worker started yet, the timed wait runs out.
    EXPECT_EQ(ComLatch_timedWait(&l, 10), 0x80000080u);
    ComThread th[3];
    for (auto& t : th) {
        ComThread_construct(&t, &heap);
        ASSERT_EQ(ComThread_create(&t, latchCounter, &l), 0u);
    }
    EXPECT_EQ(ComLatch_wait(&l), 0u);
    for (auto& t : th) EXPECT_EQ(ComThread_join(&t), 0u);
    int32_t n = -1;
    EXPECT_EQ(ComLatch_getCount(&l, &n), 0u);
    EXPECT_EQ(n, 0);
    // Counting down a latch already at 0 returns 0 and the count does not go negative.
    EXPECT_EQ(ComLatch_countDown(&l), 0u);  // below 1: left alone
    EXPECT_EQ(ComLatch_getCount(&l, &n), 0u);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ComLatch_destroy(&l), 0u);
}

TEST(Sys, CpuCountAndBinding) {
    EXPECT_GE(ComSys_cpuCount(nullptr), 1);
    // A mask naming no processor fails and leaves the affinity as it was.
    cpu_set_t before, after;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    // sched_getaffinity is read before and after, and comparing the masks shows the failed bind
    // changed nothing.
    EXPECT_EQ(ComSys_bindCpu(nullptr, 0u), 0xc0000000u);
    ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
    EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(Sys, ByteUtilities) {
    uint8_t b4[4] = {1, 2, 3, 4};
    // The swaps happen in place and return 0; the expected bytes are the input reversed.
    EXPECT_EQ(ComSys_byteSwap32(b4), 0u);
    EXPECT_EQ(memcmp(b4, "\x04\x03\x02\x01", 4), 0);
    uint8_t b8[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(ComSys_byteSwap64(b8), 0u);
    EXPECT_EQ(memcmp(b8, "\x08\x07\x06\x05\x04\x03\x02\x01", 8), 0);
    uint32_t w[2] = {1, 2};
    EXPECT_EQ(ComSys_swapWords(w), 0u);
    EXPECT_EQ(w[0], 2u);
    EXPECT_EQ(w[1], 1u);
    EXPECT_EQ(ComSys_swapWords(nullptr), 0x80000001u);
    EXPECT_EQ(ComSys_byteSwap32(nullptr), 0x80000001u);
    EXPECT_EQ(ComSys_byteSwap64(nullptr), 0x80000001u);
    uint8_t d[6] = {9, 9, 9, 9, 9, 9};
    // Only the low byte of 0x1AB is written, into the first 4 bytes, leaving the last two at 9.
    ComSys_fillBytes(d, 0x1AB, 4);
    EXPECT_EQ(memcmp(d, "\xAB\xAB\xAB\xAB\x09\x09", 6), 0);
    ComSys_copyBytes(d + 1, "xyz", 3);
    EXPECT_EQ(memcmp(d, "\xABxyz\x09\x09", 6), 0);
    // The sequence starts 1, 1, 2, 3, 5, 8, so index 0 gives 1 and index 5 gives 8.
    EXPECT_EQ(ComSys_fibonacci(0), 1u);
    EXPECT_EQ(ComSys_fibonacci(5), 8u);
    // A non-zero argument, here -3, gives 1.
    EXPECT_EQ(ComSys_isTrue(-3), 1);
    EXPECT_EQ(ComSys_identity64(42), 42u);
}

// The published verification procedure of the hash family: hash bytes 0..i-1 with seed 256 - i
// for i = 0..255, hash the concatenated results with seed 0, take the first word.
TEST(Sys, MurmurVerificationValues) {
    uint8_t key[256];
    uint8_t hashes32[256 * 4];
    uint8_t hashes128[256 * 16];
    for (int i = 0; i < 256; ++i) {
        key[i] = static_cast<uint8_t>(i);
        // The 32-bit hash updates h in place, starting from the seed it holds; the 128-bit variant
        // seeds all four state words with the same value.
        uint32_t h = 256u - i;
        ComSys_murmur3_32(&h, key, i);
        memcpy(hashes32 + 4 * i, &h, 4);
        uint32_t st[4] = {256u - i, 256u - i, 256u - i, 256u - i};
        ComSys_murmur3_128(st, key, i);
        memcpy(hashes128 + 16 * i, st, 16);
    }
    uint32_t final32 = 0;
    ComSys_murmur3_32(&final32, hashes32, sizeof hashes32);
    EXPECT_EQ(final32, 0xB0F57EE3u);
    uint32_t st[4] = {0, 0, 0, 0};
    ComSys_murmur3_128(st, hashes128, sizeof hashes128);
    EXPECT_EQ(st[0], 0xB3ECE62Au);
    uint32_t h = 0;
    // An empty key with seed 0 leaves 0, and a null pointer with length 0 is accepted.
    ComSys_murmur3_32(&h, nullptr, 0);
    EXPECT_EQ(h, 0u);
    h = 1;
    ComSys_murmur3_32(&h, key, 0);
    EXPECT_EQ(h, 0x514E28B7u);  // the finalised seed
}

}  // namespace
