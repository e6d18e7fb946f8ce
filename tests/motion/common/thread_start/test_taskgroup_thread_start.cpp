// Task groups whose threads cannot all be started. pthread_create is interposed over this program:
// it refuses once its allowance is used up and counts the threads it started that have not ended.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>
#include <vector>

#include "motion/common/ComTaskGroup.h"
#include "tests/motion/common/TaskGroupTestSupport.h"

namespace {

std::atomic<int> gAllowed{-1};  // creations still allowed; negative: no limit
std::atomic<int> gLive{0};      // threads started here whose function has not returned

struct StartRecord {
    void* (*fn)(void*);
    void* arg;
};

void* countedStart(void* p) {
    const StartRecord s = *static_cast<StartRecord*>(p);
    delete static_cast<StartRecord*>(p);
    void* r = s.fn(s.arg);
    gLive.fetch_sub(1);
    return r;
}

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg) noexcept {
    typedef int (*Create)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create real = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    int allowed = gAllowed.load();
    while (allowed > 0 && !gAllowed.compare_exchange_weak(allowed, allowed - 1)) {
    }
    if (allowed == 0) return EAGAIN;
    StartRecord* s = new StartRecord{fn, arg};
    gLive.fetch_add(1);
    const int rc = real(thread, attr, countedStart, s);
    if (rc != 0) {
        gLive.fetch_sub(1);
        delete s;
    }
    return rc;
}

namespace {

struct ThreadStartFixture : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 18);
    ComHeap heap{};
    void SetUp() override {
        gAllowed = -1;
        ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
    }
    void TearDown() override {
        gAllowed = -1;
        EXPECT_EQ(ComHeap_finalize(&heap), 0u);
    }
};

struct CountArg {
    std::atomic<int>* hits;
    uint32_t result;
};
uint32_t countJob(void* copy) {
    CountArg* a = static_cast<CountArg*>(copy);
    a->hits->fetch_add(1);
    return a->result;
}

std::atomic<bool> gGateOpen{false};
uint32_t gateJob(void*) {
    while (!gGateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// Three threads wanted, the second cannot be created: init stops the one it started (end sentinel,
// join), finds nothing else queued, gives its thread records back and returns the creation failure.
// The group is then destroyed cleanly, and a later init with creation allowed works.
TEST_F(ThreadStartFixture, InitStopsTheThreadsItStartedWhenOneCannotStart) {
    for (uint32_t cp : {0u, 1u}) {
        ComTaskGroup g;
        taskGroupOfThreads(&g, &heap, 3, cp);
        const uint32_t base = heap.used;
        gAllowed = 1;
        EXPECT_EQ(ComTaskGroup_init(&g, 3, 8), 0xc0000000u) << cp;
        EXPECT_EQ(gLive.load(), 0) << cp;
        EXPECT_EQ(g.threads, nullptr) << cp;
        EXPECT_EQ(g.threadsStarted, 0) << cp;
        EXPECT_EQ(g.activeThreads, static_cast<int32_t>(cp)) << cp;
        EXPECT_EQ(ComTaskGroup_getQueuedCount(&g), 0) << cp;
        EXPECT_EQ(ComTaskGroup_destroy(&g), 0u) << cp;
        EXPECT_EQ(heap.used, base) << cp;
        gAllowed = -1;
        taskGroupOfThreads(&g, &heap, 3, cp);
        ASSERT_EQ(ComTaskGroup_init(&g, 3, 8), 0u);
        EXPECT_EQ(g.threadsStarted, 3);
        std::atomic<int> hits{0};
        CountArg a{&hits, 0x10u};
        EXPECT_EQ(ComTaskGroup_run(&g, countJob, &a, sizeof a), 0u);
        EXPECT_EQ(ComTaskGroup_wait(&g), 0x10u);
        EXPECT_EQ(hits.load(), 1);
        EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
        EXPECT_EQ(gLive.load(), 0);
    }
}

// A run that wants one more thread than the group has (its thread count raised after init) and
// cannot create it: the job is posted all the same, so it stays in the group's hands; the run
// reports the creation failure and the group keeps the thread it has. The one thread is held by a
// gate job meanwhile, so the new job is still queued when the run returns: its block is still
// taken from the heap. Once the gate opens the job runs once and the wait collects its result.
TEST_F(ThreadStartFixture, RunKeepsItsPostedJobWhenAThreadCannotStart) {
    ComTaskGroup g;
    taskGroupOfThreads(&g, &heap, 1, 0);
    ASSERT_EQ(ComTaskGroup_init(&g, 2, 8), 0u);
    ASSERT_EQ(g.threadsStarted, 1);
    const uint32_t base = heap.used;
    gGateOpen = false;
    ASSERT_EQ(ComTaskGroup_run(&g, gateJob, nullptr, 0), 0u);
    g.threadCount = 2;
    gAllowed = 0;
    std::atomic<int> hits{0};
    CountArg a{&hits, 0x40u};
    const uint32_t before = heap.used;
    EXPECT_EQ(ComTaskGroup_run(&g, countJob, &a, sizeof a), 0xc0000000u);
    EXPECT_GT(heap.used, before);  // the job block is held by the group
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), 2);
    EXPECT_EQ(g.threadsStarted, 1);
    EXPECT_EQ(hits.load(), 0);
    gGateOpen = true;
    EXPECT_EQ(ComTaskGroup_wait(&g), 0x40u);
    EXPECT_EQ(hits.load(), 1);
    EXPECT_EQ(heap.used, base);
    // Creation allowed again: the next run starts the second thread.
    gAllowed = -1;
    EXPECT_EQ(ComTaskGroup_run(&g, countJob, &a, sizeof a), 0u);
    EXPECT_EQ(g.threadsStarted, 2);
    EXPECT_EQ(ComTaskGroup_wait(&g), 0x40u);
    EXPECT_EQ(hits.load(), 2);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
    EXPECT_EQ(gLive.load(), 0);
}

}  // namespace
