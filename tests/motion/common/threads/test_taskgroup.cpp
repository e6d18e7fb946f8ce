#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <chrono>
#include <thread>
#include <vector>

#include "motion/common/ComTaskGroup.h"
#include "tests/motion/common/TaskGroupTestSupport.h"

namespace {

struct Counter {
    std::atomic<int> hits[512];
    Counter() {
        for (auto& h : hits) h = 0;
    }
};

struct JobArg {
    Counter* c;
    int index;
    uint32_t result;
};

uint32_t jobFn(void* arg) {
    JobArg* a = static_cast<JobArg*>(arg);
    a->c->hits[a->index].fetch_add(1);
    return a->result;
}

uint32_t rangeFn(void* arg, int32_t index, int32_t count) {
    Counter* c = static_cast<Counter*>(arg);
    if (index < 0 || index >= count || index >= 512) return 0x80000001u;
    c->hits[index].fetch_add(1);
    return index == 3 ? 0x40u : 0u;
}

struct GroupFixture : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 18);
    ComHeap heap{};
    ComWorkerPool* pool = nullptr;
    void SetUp() override { ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u); }
    void TearDown() override {
        if (pool) {
            EXPECT_EQ(ComWorkerPool_finalize(pool), 0u);
            delete pool;
        }
        EXPECT_EQ(ComHeap_finalize(&heap), 0u);
    }
    // callerParticipates 0: the waiting thread runs nothing; timeoutMs bounds every pool wait.
    void startPool(int workers, uint32_t callerParticipates = 1, int32_t timeoutMs = 3000) {
        pool = new ComWorkerPool;
        ASSERT_EQ(ComWorkerPool_init(pool, &heap), 0u);
        pool->requested.workerCount = workers;
        pool->requested.callerParticipates = callerParticipates;
        pool->requested.timeoutMs = timeoutMs;
        ASSERT_EQ(ComWorkerPool_start(pool), 0u);
    }
    // A group in pool mode on the fixture's pool (one thread, queue of 4).
    void initPoolGroup(ComTaskGroup* g) {
        ComTaskGroup_construct(g, &heap);
        g->pool = pool;
        ASSERT_EQ(ComTaskGroup_init(g, 1, 4), 0u);
    }
};

TEST(TaskGroup, NullGroupRunsInlineWithoutCopy) {
    Counter c;
    JobArg a{&c, 5, 0x8u};
    EXPECT_EQ(ComTaskGroup_run(nullptr, jobFn, &a, sizeof a), 0x8u);
    EXPECT_EQ(c.hits[5].load(), 1);
    EXPECT_EQ(ComTaskGroup_run(nullptr, nullptr, &a, sizeof a), 0x80000001u);
    EXPECT_EQ(ComTaskGroup_run(nullptr, jobFn, nullptr, 4), 0x80000001u);
    EXPECT_EQ(ComTaskGroup_wait(nullptr), 0u);
    uint32_t out = 9;
    EXPECT_EQ(ComTaskGroup_runRange(nullptr, rangeFn, &c, 0, &out), 0u);
    EXPECT_EQ(c.hits[0].load(), 1);  // count 0: index 0 with count 1
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(ComTaskGroup_getWorkerCount(nullptr), 1);
}

TEST_F(GroupFixture, InitArguments) {
    ComTaskGroup g;
    ComTaskGroup_construct(&g, &heap);
    EXPECT_EQ(g.threadCount, -1);
    EXPECT_EQ(g.bindThreads, 1u);
    EXPECT_EQ(ComTaskGroup_init(&g, 0, 4), 0x80000001u);
    EXPECT_EQ(ComTaskGroup_init(&g, 2, 0), 0x80000001u);
    g.threadCount = 0;
    EXPECT_EQ(ComTaskGroup_init(&g, 2, 4), 0x80000001u);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
    EXPECT_EQ(ComTaskGroup_getStorageSize(0, 4, 8, 2), 0xFFFFFFFFu);
    EXPECT_EQ(ComTaskGroup_getStorageSize(2, 4, 8, 3), 48u * 2 + 24u * 3 + 2u * (64u + 2u * 88u + 32u));
}

// Jobs posted to a group of threads (with and without the caller participating) each run once and
// their results are ORed.
TEST_F(GroupFixture, ThreadModeRunsEveryJob) {
    for (uint32_t cp : {0u, 1u}) {
        for (int threads : {0, 1, 3}) {
            if (threads == 0 && !cp) continue;
            ComTaskGroup g;
            ComTaskGroup_construct(&g, &heap);
            g.threadCount = threads;
            g.callerParticipates = cp;
            g.bindThreads = 0;
            ASSERT_EQ(ComTaskGroup_init(&g, 4, 64), 0u);
            EXPECT_EQ(ComTaskGroup_getWorkerCount(&g), threads + static_cast<int>(cp));
            Counter c;
            for (int round = 0; round < 3; ++round) {
                for (int i = 0; i < 40; ++i) {
                    JobArg a{&c, i, i == 7 ? 0x100u : 0u};
                    ASSERT_EQ(ComTaskGroup_run(&g, jobFn, &a, sizeof a), 0u);
                    a.index = 999;  // the group holds its own copy
                }
                EXPECT_EQ(ComTaskGroup_wait(&g), 0x100u);
                EXPECT_EQ(ComTaskGroup_getPendingCount(&g), 0);
            }
            for (int i = 0; i < 40; ++i) ASSERT_EQ(c.hits[i].load(), 3) << threads << " " << cp;
            EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
        }
    }
}

TEST_F(GroupFixture, RangeRunCoversEveryIndexOnce) {
    for (uint32_t cp : {0u, 1u}) {
        ComTaskGroup g;
        ComTaskGroup_construct(&g, &heap);
        g.threadCount = 3;
        g.callerParticipates = cp;
        g.bindThreads = 0;
        ASSERT_EQ(ComTaskGroup_init(&g, 3, 8), 0u);
        for (int n : {1, 5, 8}) {
            Counter c;
            uint32_t out = 0;
            ASSERT_EQ(ComTaskGroup_runRange(&g, rangeFn, &c, n, &out), 0u);
            EXPECT_EQ(out, n > 3 ? 0x40u : 0u);
            for (int i = 0; i < n; ++i) ASSERT_EQ(c.hits[i].load(), 1) << n;
        }
        {
            // More indices than the queue holds: posting stops at the first full queue (the
            // threads may keep up, then every index runs). Indices are handed out in order, so
            // the ones that ran are 0 .. k-1, each once, and the run status is theirs.
            Counter c;
            uint32_t out = 0;
            const uint32_t st = ComTaskGroup_runRange(&g, rangeFn, &c, 100, &out);
            int k = 0;
            while (k < 100 && c.hits[k].load() == 1) ++k;
            for (int i = k; i < 512; ++i) ASSERT_EQ(c.hits[i].load(), 0) << i;
            EXPECT_TRUE(st == 0u ? k == 100 : (st == 0x80000002u && k >= 8 && k < 100)) << st << " " << k;
            EXPECT_EQ(out, k > 3 ? 0x40u : 0u);
            EXPECT_EQ(ComTaskGroup_getQueuedCount(&g), 0);
            EXPECT_EQ(ComTaskGroup_getDoneCount(&g), 0);
        }
        // With posted jobs outstanding a range run is refused instead of dropping them.
        Counter c;
        JobArg a{&c, 0, 0};
        ComTaskGroup_run(&g, jobFn, &a, sizeof a);
        uint32_t out = 0;
        EXPECT_EQ(ComTaskGroup_runRange(&g, rangeFn, &c, 4, &out), 0x80000002u);
        EXPECT_EQ(ComTaskGroup_wait(&g), 0u);
        EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
    }
}

TEST_F(GroupFixture, PoolModeRunsJobsAndRanges) {
    startPool(3);
    ComTaskGroup g;
    ASSERT_NO_FATAL_FAILURE(initPoolGroup(&g));
    EXPECT_EQ(ComTaskGroup_getWorkerCount(&g), 3);
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), -1);
    Counter c;
    JobArg a{&c, 0, 0};
    for (int i = 0; i < 8; ++i) {
        a.index = i;
        a.result = i == 2 ? 0x2u : 0u;
        ASSERT_EQ(ComTaskGroup_run(&g, jobFn, &a, sizeof a), 0u);
    }
    EXPECT_EQ(ComTaskGroup_run(&g, jobFn, &a, sizeof a), 0x80000002u);  // the 2 x capacity + 1st
    EXPECT_EQ(ComTaskGroup_wait(&g), 0x2u);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(c.hits[i].load(), 1);
    Counter r;
    uint32_t out = 0;
    EXPECT_EQ(ComTaskGroup_runRange(&g, rangeFn, &r, 0, &out), 0u);  // count 0: the worker count
    for (int i = 0; i < 3; ++i) EXPECT_EQ(r.hits[i].load(), 1);
    EXPECT_EQ(ComTaskGroup_runRange(&g, rangeFn, &r, 10, &out), 0u);
    EXPECT_EQ(out, 0x40u);
    EXPECT_EQ(ComTaskGroup_spawnWorkers(&g, nullptr), 0x80000010u);
    EXPECT_EQ(ComTaskGroup_freeJob(&g, nullptr), 0x80000010u);
    EXPECT_EQ(ComTaskGroup_allocJob(&g, jobFn, &a, sizeof a), nullptr);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
}

// A job that holds its thread until the gate opens, then counts itself through its argument copy.
std::atomic<bool> gGateOpen{false};
uint32_t gatedFn(void* arg) {
    while (!gGateOpen.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return jobFn(arg);
}

// No thread of its own and the caller taking part: nothing leaves the queue of posted work until
// the caller drains it, so a range of 5 indices on a queue of 2 fills the queue after 2 posts. The
// failed post ends the posting with 0x80000002; the 2 posted indices run and are collected, the
// other 3 never run, and the group is left empty and usable.
TEST_F(GroupFixture, RangeRunOnAFullQueueStopsPosting) {
    ComTaskGroup g;
    taskGroupOfThreads(&g, &heap, 0, 1);
    ASSERT_EQ(ComTaskGroup_init(&g, 1, 2), 0u);
    Counter c;
    uint32_t out = 9;
    EXPECT_EQ(ComTaskGroup_runRange(&g, rangeFn, &c, 5, &out), 0x80000002u);
    EXPECT_EQ(out, 0u);  // indices 0 and 1 ran: neither reports 0x40
    const int want[5] = {1, 1, 0, 0, 0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(c.hits[i].load(), want[i]) << i;
    EXPECT_EQ(ComTaskGroup_getQueuedCount(&g), 0);
    EXPECT_EQ(ComTaskGroup_getDoneCount(&g), 0);
    Counter d;
    EXPECT_EQ(ComTaskGroup_runRange(&g, rangeFn, &d, 2, &out), 0u);
    EXPECT_EQ(d.hits[0].load() + d.hits[1].load(), 2);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
}

// Pool mode: the wait for the first job runs out of time (the job holds the pool's only worker)
// while the second is still queued. The wait ends with the timeout and leaves both entries as they
// were (functions, argument copies, ids and the used count); once the gate opens a second wait
// collects both results and empties the table.
TEST_F(GroupFixture, PoolWaitThatTimesOutLeavesTheEntries) {
    startPool(1, 0, 20);  // one worker thread
    ComTaskGroup g;
    ASSERT_NO_FATAL_FAILURE(initPoolGroup(&g));
    gGateOpen = false;
    Counter c;
    JobArg a{&c, 0, 0x1u}, b{&c, 1, 0x100u};
    ASSERT_EQ(ComTaskGroup_run(&g, gatedFn, &a, sizeof a), 0u);
    ASSERT_EQ(ComTaskGroup_run(&g, jobFn, &b, sizeof b), 0u);
    const ComTaskPoolRecord* r = g.poolRecord;
    ASSERT_NE(r->ids[0], 0u);
    const uint32_t ids[2] = {r->ids[0], r->ids[1]};
    uint32_t results = 7;
    EXPECT_EQ(ComTaskGroup_join(&g, &results), 0x80000080u);
    EXPECT_EQ(results, 0u);
    EXPECT_EQ(r->used, 2);
    EXPECT_EQ(r->entries[0].function, gatedFn);
    EXPECT_EQ(r->entries[1].function, jobFn);
    EXPECT_NE(r->entries[0].argumentCopy, nullptr);
    EXPECT_NE(r->entries[1].argumentCopy, nullptr);
    EXPECT_EQ(r->ids[0], ids[0]);
    EXPECT_EQ(r->ids[1], ids[1]);
    EXPECT_EQ(c.hits[1].load(), 0);  // still queued behind the gate
    gGateOpen = true;
    EXPECT_EQ(ComTaskGroup_wait(&g), 0x101u);
    EXPECT_EQ(c.hits[0].load(), 1);
    EXPECT_EQ(c.hits[1].load(), 1);
    EXPECT_EQ(r->used, 0);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
}

// Pool mode with one worker thread, the caller taking no part and a 1 ms bound on every wait: a call
// whose wait runs out reports 0x80000080 but returns only once no worker can touch what its job
// uses. A job that had begun has finished (its write is visible at the return); a job still queued
// is taken back and never runs, also after the pool is free again. The queued case is made certain
// by a job of a second group that holds the worker until a gate opens.
struct SlowWrite {
    std::atomic<int> started{0};
    int written = 0;  // plain: written by a worker, read by the test after the call
};
uint32_t slowWrite(SlowWrite* s) {
    s->started = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    s->written = 1;
    return 0;
}
uint32_t slowWriteJob(void* copy) { return slowWrite(*static_cast<SlowWrite**>(copy)); }
uint32_t slowWriteRange(void* arg, int32_t, int32_t) { return slowWrite(static_cast<SlowWrite*>(arg)); }

struct TimedOutPoolGroup : GroupFixture {
    ComTaskGroup holder;
    Counter held;
    void SetUp() override {
        GroupFixture::SetUp();
        startPool(1, 0, 1);
        gGateOpen = false;
    }
    void TearDown() override {
        gGateOpen = true;  // a failed check must not leave the worker held at the pool's stop
        GroupFixture::TearDown();
    }
    // Waits bounded by 1 ms are repeated until the pool has finished every job.
    void drainPool() {
        while (ComWorkerPool_waitAll(pool) == 0x80000080u) {
        }
    }
    // The pool's count of free job slots, read under the lock that guards it.
    int32_t freeSlots() {
        ComMutex_lock(&pool->slotMutex);
        const int32_t n = pool->freeSlots;
        ComMutex_unlock(&pool->slotMutex);
        return n;
    }
    void holdTheWorker() {
        ASSERT_NO_FATAL_FAILURE(initPoolGroup(&holder));
        JobArg a{&held, 0, 0};
        ASSERT_EQ(ComTaskGroup_run(&holder, gatedFn, &a, sizeof a), 0u);
    }
    void releaseTheWorker() {
        gGateOpen = true;
        uint32_t res = 0;
        while (ComTaskGroup_join(&holder, &res) == 0x80000080u) {
        }
        EXPECT_EQ(held.hits[0].load(), 1);
        EXPECT_EQ(ComTaskGroup_destroy(&holder), 0u);
    }
    // At the return: begun means finished; not begun means it never runs.
    void expectSettled(SlowWrite& s, uint32_t st) {
        const bool begun = s.started.load() != 0;
        if (begun) {
            EXPECT_EQ(s.written, 1);
        }
        EXPECT_TRUE(st == 0x80000080u || (st == 0u && begun)) << std::hex << st;
        drainPool();
        if (!begun) {
            EXPECT_EQ(s.started.load(), 0);
            EXPECT_EQ(s.written, 0);
        }
    }
};

TEST_F(TimedOutPoolGroup, RangeRunReturnsAfterItsJob) {
    ComTaskGroup g;
    ASSERT_NO_FATAL_FAILURE(initPoolGroup(&g));
    {
        SlowWrite s;  // the index runs on the worker and outlasts the wait
        uint32_t out = 7;
        const uint32_t st = ComTaskGroup_runRange(&g, slowWriteRange, &s, 1, &out);
        expectSettled(s, st);
    }
    holdTheWorker();
    Counter c;
    uint32_t out = 7;
    EXPECT_EQ(ComTaskGroup_runRange(&g, rangeFn, &c, 2, &out), 0x80000080u);
    EXPECT_EQ(out, 0u);
    releaseTheWorker();
    drainPool();
    EXPECT_EQ(c.hits[0].load() + c.hits[1].load(), 0);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
}

TEST_F(TimedOutPoolGroup, DestroyAfterAFailedJoinTakesItsJobsBack) {
    {
        SlowWrite s;  // the job runs on the worker and outlasts the wait
        ComTaskGroup g;
        ASSERT_NO_FATAL_FAILURE(initPoolGroup(&g));
        SlowWrite* arg = &s;
        ASSERT_EQ(ComTaskGroup_run(&g, slowWriteJob, &arg, sizeof arg), 0u);
        const uint32_t st = ComTaskGroup_destroy(&g);
        expectSettled(s, st);
    }
    const uint32_t usedBefore = ComHeap_getUsedBytes(&heap);
    holdTheWorker();
    // Every slot but the holder's is free (256 - 1): the destroy gives the slots of its two jobs back.
    const int32_t freeBefore = freeSlots();
    EXPECT_EQ(freeBefore, COM_POOL_SLOTS - 1);
    SlowWrite s;  // queued behind the held worker
    ComTaskGroup g;
    ASSERT_NO_FATAL_FAILURE(initPoolGroup(&g));
    SlowWrite* arg = &s;
    ASSERT_EQ(ComTaskGroup_run(&g, slowWriteJob, &arg, sizeof arg), 0u);
    ASSERT_EQ(ComTaskGroup_run(&g, slowWriteJob, &arg, sizeof arg), 0u);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0x80000080u);
    EXPECT_EQ(freeSlots(), freeBefore);
    releaseTheWorker();
    drainPool();
    EXPECT_EQ(s.started.load(), 0);
    EXPECT_EQ(s.written, 0);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), usedBefore);  // the records and argument copies went back
    EXPECT_EQ(freeSlots(), COM_POOL_SLOTS);               // and so did every job slot
}

// A re-init whose destroy of the old group fails (here its count of active threads is left one
// too high) still builds the new group: the queues are made and jobs run.
TEST_F(GroupFixture, InitGoesOnAfterAFailedDestroy) {
    ComTaskGroup g;
    taskGroupOfThreads(&g, &heap, 1, 1);
    ASSERT_EQ(ComTaskGroup_init(&g, 2, 4), 0u);
    __atomic_fetch_add(&g.activeThreads, 1, __ATOMIC_ACQ_REL);
    EXPECT_EQ(ComTaskGroup_init(&g, 2, 4), 0u);
    EXPECT_EQ(ComBlockingQueue_getCapacity(&g.posted), 4);
    EXPECT_EQ(ComBlockingQueue_getCapacity(&g.done), 4);
    Counter c;
    JobArg a{&c, 3, 0x20u};
    EXPECT_EQ(ComTaskGroup_run(&g, jobFn, &a, sizeof a), 0u);
    EXPECT_EQ(ComTaskGroup_wait(&g), 0x20u);
    EXPECT_EQ(c.hits[3].load(), 1);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
}

uint32_t slowFn(void* arg) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return jobFn(arg);
}

TEST_F(GroupFixture, CancelledJobsReportNotRun) {
    ComTaskGroup g;
    ComTaskGroup_construct(&g, &heap);
    g.threadCount = 1;
    g.bindThreads = 0;
    ASSERT_EQ(ComTaskGroup_init(&g, 1, 16), 0u);
    Counter c;
    for (int i = 0; i < 6; ++i) {
        JobArg a{&c, i, 0};
        ASSERT_EQ(ComTaskGroup_run(&g, slowFn, &a, sizeof a), 0u);
    }
    EXPECT_EQ(ComTaskGroup_cancel(&g), 0u);
    EXPECT_EQ(ComTaskGroup_wait(&g) & 0x20000u, 0x20000u);
    int ran = 0;
    for (int i = 0; i < 6; ++i) ran += c.hits[i].load();
    EXPECT_LT(ran, 6);
    JobArg a{&c, 0, 0};
    EXPECT_EQ(ComTaskGroup_run(&g, jobFn, &a, sizeof a), 0x20000u);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
}

TEST_F(GroupFixture, ManualPostAndCollect) {
    ComTaskGroup g;
    ComTaskGroup_construct(&g, &heap);
    g.threadCount = 0;
    g.callerParticipates = 1;
    ASSERT_EQ(ComTaskGroup_init(&g, 1, 2), 0u);
    Counter c;
    JobArg a{&c, 1, 0x4u};
    ComTaskJob* j1 = ComTaskGroup_allocJob(&g, jobFn, &a, sizeof a);
    ComTaskJob* j2 = ComTaskGroup_newJob(&g, jobFn, sizeof a);
    ComTaskJob* j3 = ComTaskGroup_allocJob(&g, jobFn, &a, sizeof a);
    ASSERT_TRUE(j1 && j2 && j3);
    memcpy(ComTaskGroup_jobArgument(j2), &a, sizeof a);
    EXPECT_EQ(ComTaskGroup_tryPostJob(&g, j1), 1);
    EXPECT_EQ(ComTaskGroup_postJobTimed(&g, j2, 5), 1);
    EXPECT_EQ(ComTaskGroup_tryPostJob(&g, j3), 0);  // full
    EXPECT_EQ(ComTaskGroup_postJobTimed(&g, j3, 5), 0);
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), 2);
    EXPECT_EQ(ComTaskGroup_getQueuedCount(&g), 2);
    EXPECT_EQ(ComTaskGroup_tryTakeDone(&g), nullptr);
    EXPECT_EQ(ComTaskGroup_wait(&g), 0x4u);
    EXPECT_EQ(c.hits[1].load(), 2);
    EXPECT_EQ(ComTaskGroup_freeJob(&g, j3), 0u);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
}

TEST_F(GroupFixture, BlockingQueueWaitingRules) {
    ComBlockingQueue q;
    ComBlockingQueue_construct(&q, &heap);
    EXPECT_EQ(ComBlockingQueue_init(&q, 0), 0x80000001u);
    ASSERT_EQ(ComBlockingQueue_init(&q, 3), 0u);
    EXPECT_EQ(ComBlockingQueue_getCapacity(&q), 3);
    EXPECT_EQ(ComBlockingQueue_getCount(nullptr), -1);
    int items[5];
    EXPECT_EQ(ComBlockingQueue_tryPop(&q), nullptr);
    EXPECT_EQ(ComBlockingQueue_popFor(&q, 0), nullptr);
    EXPECT_EQ(ComBlockingQueue_popFor(&q, -3), nullptr);
    EXPECT_EQ(ComBlockingQueue_push(&q, nullptr), 0);
    for (int round = 0; round < 4; ++round) {  // cells are reused round-robin
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ComBlockingQueue_tryPush(&q, &items[i]), 1);
        EXPECT_EQ(ComBlockingQueue_tryPush(&q, &items[3]), 0);
        EXPECT_EQ(ComBlockingQueue_pushFor(&q, &items[3], 5), 0);
        EXPECT_EQ(ComBlockingQueue_getCount(&q), 3);
        EXPECT_EQ(ComBlockingQueue_destroy(&q), 0x80000002u);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(ComBlockingQueue_pop(&q), &items[i]);
    }
    // A blocked producer proceeds once a consumer makes room.
    for (int i = 0; i < 3; ++i) ComBlockingQueue_push(&q, &items[i]);
    std::thread producer([&] { EXPECT_EQ(ComBlockingQueue_push(&q, &items[4]), 1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ComBlockingQueue_pop(&q), &items[0]);
    producer.join();
    EXPECT_EQ(ComBlockingQueue_pop(&q), &items[1]);
    EXPECT_EQ(ComBlockingQueue_pop(&q), &items[2]);
    EXPECT_EQ(ComBlockingQueue_pop(&q), &items[4]);
    EXPECT_EQ(ComBlockingQueue_destroy(&q), 0u);
}

TEST_F(GroupFixture, BlockingQueueManyProducersAndConsumers) {
    ComBlockingQueue q;
    ComBlockingQueue_construct(&q, &heap);
    ASSERT_EQ(ComBlockingQueue_init(&q, 8), 0u);
    const int perProducer = 2000;
    static int values[4 * perProducer];
    std::atomic<int> seen[4 * perProducer];
    for (auto& s : seen) s = 0;
    std::vector<std::thread> ts;
    for (int p = 0; p < 4; ++p)
        ts.emplace_back([&, p] {
            for (int i = 0; i < perProducer; ++i) ComBlockingQueue_push(&q, &values[p * perProducer + i]);
        });
    for (int k = 0; k < 4; ++k)
        ts.emplace_back([&] {
            for (int i = 0; i < perProducer; ++i) {
                int* v = static_cast<int*>(ComBlockingQueue_pop(&q));
                seen[v - values].fetch_add(1);
            }
        });
    for (auto& t : ts) t.join();
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
    EXPECT_EQ(ComBlockingQueue_destroy(&q), 0u);
}

}  // namespace
