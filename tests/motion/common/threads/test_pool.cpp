#include <errno.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "motion/common/ComSys.h"
#include "motion/common/ComWorkerPool.h"
#include "motion/common/ComWorkerPoolTesting.h"
#include "tests/motion/GatedJob.h"
#include "tests/motion/RealtimeCaller.h"

namespace {

struct Hits {
    std::vector<std::atomic<int>> counts;
    std::atomic<int> calls{0};
    explicit Hits(int n) : counts(n > 0 ? n : 1) {}
};

uint32_t hitBody(void* arg, int32_t index, const ComJobContext*) {
    Hits* h = static_cast<Hits*>(arg);
    h->counts[index].fetch_add(1, std::memory_order_relaxed);
    return 0;
}
uint32_t hitWrapper(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t mask,
                    uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, mask, bound, hitBody);
}
const ComTaskEntry kHitEntry = {hitWrapper, COM_TASK_BODY(hitBody), 1};

struct PoolFixture : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(1 << 16);
    ComHeap heap{};
    ComWorkerPool* pool = nullptr;
    void SetUp() override {
        ASSERT_EQ(ComHeap_init(&heap, buf.data(), static_cast<uint32_t>(buf.size())), 0u);
        pool = new ComWorkerPool;
        ASSERT_EQ(ComWorkerPool_init(pool, &heap), 0u);
    }
    void TearDown() override {
        EXPECT_EQ(ComWorkerPool_finalize(pool), 0u);
        delete pool;
        EXPECT_EQ(ComHeap_finalize(&heap), 0u);
    }
    void start(int workers, uint32_t singleRange = 0, uint32_t callerParticipates = 1) {
        pool->requested.workerCount = workers;
        pool->requested.singleRange = singleRange;
        pool->requested.callerParticipates = callerParticipates;
        ASSERT_EQ(ComWorkerPool_start(pool), 0u);
    }
};

// Every index runs exactly once, over a table of counts, worker counts and range modes.
TEST_F(PoolFixture, EveryIndexExactlyOnce) {
    const int counts[] = {0, 1, 7, 10, 255, 1000};
    const int workers[] = {1, 2, 3, 16, 20};
    for (uint32_t single : {0u, 1u}) {
        for (int w : workers) {
            start(w, single);
            EXPECT_EQ(ComWorkerPool_getWorkerCount(pool), w > 16 ? 16 : w);
            for (int n : counts) {
                Hits h(n);
                ASSERT_EQ(ComParallelFor(pool, &kHitEntry, &h, n), 0u);
                for (int i = 0; i < n; ++i)
                    ASSERT_EQ(h.counts[i].load(), 1) << "index " << i << " count " << n << " workers " << w;
                if (n == 0) {
                    EXPECT_EQ(h.counts[0].load(), 0);
                }
            }
            ASSERT_EQ(ComWorkerPool_stop(pool), 0u);
        }
    }
}

TEST_F(PoolFixture, WithoutCallerParticipation) {
    start(3, 0, 0);
    Hits h(500);
    ASSERT_EQ(ComParallelFor(pool, &kHitEntry, &h, 500), 0u);
    for (int i = 0; i < 500; ++i) ASSERT_EQ(h.counts[i].load(), 1);
}

struct Order {
    std::atomic<int> seq{0};
    int at[8] = {};
    uint32_t result[8] = {};
};
struct OrderArg {
    Order* o;
    int slot;
};
uint32_t orderOnce(void* arg, const ComJobContext*) {
    OrderArg* a = static_cast<OrderArg*>(arg);
    std::this_thread::sleep_for(std::chrono::milliseconds(a->slot == 0 ? 30 : 1));
    a->o->at[a->slot] = a->o->seq.fetch_add(1);
    return a->o->result[a->slot];
}
uint32_t orderWrapper(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t, uint32_t*) {
    uint32_t st = 0;
    while (__atomic_fetch_add(counter, 1, __ATOMIC_RELAXED) < end) st |= orderOnce(arg, ctx);
    return st;
}
const ComTaskEntry kOrderEntry = {orderWrapper, COM_TASK_BODY(orderOnce), 0};

TEST_F(PoolFixture, DependenciesOrderAndFailurePropagation) {
    start(4);
    Order o;
    OrderArg a0{&o, 0}, a1{&o, 1}, a2{&o, 2}, a3{&o, 3};
    o.result[0] = 0x80000004u;  // the first job fails
    uint32_t id0 = 0, id1 = 0, id2 = 0, id3 = 0;
    ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kOrderEntry, &a0, 0, nullptr, &id0), 0u);
    ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kOrderEntry, &a1, 1, &id0, &id1), 0u);
    ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kOrderEntry, &a2, 1, &id1, &id2), 0u);
    ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kOrderEntry, &a3, 0, nullptr, &id3), 0u);
    uint32_t ids[4] = {id0, id1, id2, id3};
    ASSERT_EQ(ComWorkerPool_wait(pool, 4, ids), 0u);
    uint32_t s = 0;
    EXPECT_EQ(ComWorkerPool_getJobStatus(pool, id0, 0, &s), 0u);
    EXPECT_EQ(s, 0x80000004u);
    EXPECT_EQ(ComWorkerPool_getJobStatus(pool, id1, 0, &s), 0u);
    EXPECT_EQ(s, 0x80000004u | 0x20000u);  // not run, carries the failure bits
    EXPECT_EQ(ComWorkerPool_getJobStatus(pool, id2, 0, &s), 0u);
    EXPECT_EQ(s, 0x80000004u | 0x20000u);
    EXPECT_EQ(ComWorkerPool_getJobStatus(pool, id3, 0, &s), 0u);
    EXPECT_EQ(s, 0u);
    EXPECT_EQ(o.seq.load(), 2);  // only jobs 0 and 3 ran
    EXPECT_EQ(ComWorkerPool_getJobStatus(pool, id0, 1, &s), 0x80000001u);
    for (uint32_t id : ids) EXPECT_EQ(ComWorkerPool_release(pool, id), 0u);
    EXPECT_EQ(ComWorkerPool_release(pool, id0), 0x80000002u);
    EXPECT_EQ(ComWorkerPool_getJobStatus(pool, id0, 0, &s), 0x80000002u);
}

TEST_F(PoolFixture, DependentRunsAfterItsDependency) {
    start(4);
    for (int round = 0; round < 10; ++round) {
        Order o;
        OrderArg a0{&o, 0}, a1{&o, 1};
        uint32_t id0 = 0, id1 = 0;
        ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kOrderEntry, &a0, 0, nullptr, &id0), 0u);
        ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kOrderEntry, &a1, 1, &id0, &id1), 0u);
        ASSERT_EQ(ComWorkerPool_wait(pool, 1, &id1), 0u);
        EXPECT_LT(o.at[0], o.at[1]);
        uint32_t s = 1;
        ComWorkerPool_getJobStatus(pool, id1, 0, &s);
        EXPECT_EQ(s, 0u);
        ComWorkerPool_release(pool, id0);
        ComWorkerPool_release(pool, id1);
    }
}

TEST_F(PoolFixture, PreSplitSpreadsTheRemainder) {
    // count 10 over 4 workers: [0,2), [2,5), [5,7), [7,10). Recorded through the ranges the
    // wrapper is handed.
    start(4);
    struct Rec {
        std::atomic<int> n{0};
        int32_t ends[16];
    } rec;
    auto wrapper = [](const ComJobContext*, void* arg, int32_t* counter, int32_t end, uint32_t, uint32_t*) -> uint32_t {
        Rec* r = static_cast<Rec*>(arg);
        int32_t first = __atomic_load_n(counter, __ATOMIC_RELAXED);
        (void)first;
        int k = r->n.fetch_add(1);
        if (k < 16) r->ends[k] = end;
        while (__atomic_fetch_add(counter, 1, __ATOMIC_RELAXED) < end) {
        }
        return 0;
    };
    ComTaskEntry e = {wrapper, nullptr, 1};
    ASSERT_EQ(ComParallelFor(pool, &e, &rec, 10), 0u);
    std::vector<int32_t> ends(rec.ends, rec.ends + std::min(rec.n.load(), 16));
    std::sort(ends.begin(), ends.end());
    ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
    EXPECT_EQ(ends, (std::vector<int32_t>{2, 5, 7, 10}));
}

TEST_F(PoolFixture, ConfigurationClamping) {
    ComWorkerPoolConfig c;
    ASSERT_EQ(ComWorkerPool_getConfig(pool, &c), 0u);
    EXPECT_EQ(c.workerCount, 1);
    EXPECT_EQ(c.timeoutMs, 3000);
    EXPECT_EQ(c.callerParticipates, 1u);
    pool->requested.workerCount = 20;
    pool->requested.cpuMask = 0x0F;
    pool->requested.bindEachWorker = 1;
    ASSERT_EQ(ComWorkerPool_start(pool), 0u);
    ASSERT_EQ(ComWorkerPool_getConfig(pool, &c), 0u);
    EXPECT_EQ(c.workerCount, 16);
    EXPECT_EQ(c.cpuMask, 0u);
    EXPECT_EQ(c.bindEachWorker, 0u);
    ASSERT_EQ(ComWorkerPool_stop(pool), 0u);
    pool->requested.workerCount = 0;
    pool->requested.cpuMask = 0x0F;
    pool->requested.bindEachWorker = 1;
    ASSERT_EQ(ComWorkerPool_start(pool), 0u);
    EXPECT_EQ(ComWorkerPool_getWorkerCount(pool), ComSys_cpuCount(nullptr) > 16 ? 16 : ComSys_cpuCount(nullptr));
    const uint8_t want[8] = {3, 2, 1, 0, 3, 2, 1, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(pool->cpuList[i], want[i]);
    Hits h(100);
    EXPECT_EQ(ComParallelFor(pool, &kHitEntry, &h, 100), 0u);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(h.counts[i].load(), 1);
    uint64_t q = 9;
    EXPECT_EQ(ComWorkerPool_query(pool, nullptr, 2, &q), 0u);
    EXPECT_EQ(q, 0u);
    EXPECT_EQ(ComWorkerPool_query(pool, nullptr, 4, &q), 0x80000001u);
    EXPECT_EQ(ComWorkerPool_getSyncStorageSize(), 256u);
}

TEST(Pool, WithoutPoolRunsInline) {
    Hits h(5);
    EXPECT_EQ(ComParallelFor(nullptr, &kHitEntry, &h, 5), 0u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(h.counts[i].load(), 1);
    static std::vector<int> seen;
    seen.clear();
    auto body1 = [](void*, int32_t i, const ComJobContext* c) -> uint32_t {
        seen.push_back(i);
        return c->pool == nullptr ? (i == 2 ? 0x10u : 0u) : 0x80000000u;
    };
    auto body0 = [](void*, const ComJobContext* c) -> uint32_t {
        seen.push_back(100 + c->count);
        return 0x4u;
    };
    auto body2 = [](void*, int32_t s, int32_t e, const ComJobContext*) -> uint32_t {
        seen.push_back(1000 + s * 10 + e);
        return 0;
    };
    ComTaskEntry e1 = {hitWrapper, COM_TASK_BODY(+body1), 1};
    ComTaskEntry e0 = {hitWrapper, COM_TASK_BODY(+body0), 0};
    ComTaskEntry e2 = {hitWrapper, COM_TASK_BODY(+body2), 2};
    EXPECT_EQ(ComParallelFor(nullptr, &e1, nullptr, 4), 0x10u);
    EXPECT_EQ(ComParallelFor(nullptr, &e0, nullptr, 0), 0x4u);  // mode 0 runs even for count 0
    EXPECT_EQ(ComParallelFor(nullptr, &e2, nullptr, 0), 0u);
    EXPECT_EQ(ComParallelFor(nullptr, &e2, nullptr, 3), 0u);
    EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, 3, 100, 1003}));
    EXPECT_EQ(ComParallelFor(nullptr, nullptr, nullptr, 3), 0u);
    EXPECT_EQ(ComParallelFor(nullptr, &e1, nullptr, -1), 0x80000001u);
    ComTaskEntry bad = {nullptr, COM_TASK_BODY(+body1), 1};
    EXPECT_EQ(ComParallelFor(nullptr, &bad, nullptr, 3), 0x80000001u);
    EXPECT_EQ(ComWorkerPool_submit(nullptr, &e1, nullptr, 1, 1, nullptr, nullptr), 0x80000001u);
    seen.clear();
    EXPECT_EQ(ComWorkerPool_submitDependent(nullptr, &e1, nullptr, 0, nullptr, nullptr), 0u);
    EXPECT_TRUE(seen.empty());  // only mode 0 runs inline
    EXPECT_EQ(ComWorkerPool_wait(nullptr, 0, nullptr), 0x80000001u);
    uint32_t id = 1;
    EXPECT_EQ(ComWorkerPool_wait(nullptr, 1, &id), 0u);
    EXPECT_EQ(ComWorkerPool_getWorkerCount(nullptr), 1);
}

TEST_F(PoolFixture, StoppedPoolRunsNothing) {
    Hits h(4);
    EXPECT_EQ(ComParallelFor(pool, &kHitEntry, &h, 4), 0u);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(h.counts[i].load(), 0);
    EXPECT_EQ(ComWorkerPool_getWorkerCount(pool), 1);
}

// A parallel-for issued from inside a job (nested) completes.
struct Nest {
    ComWorkerPool* pool;
    std::atomic<int> inner{0};
};
uint32_t nestInner(void* arg, int32_t, const ComJobContext*) {
    static_cast<Nest*>(arg)->inner.fetch_add(1);
    return 0;
}
uint32_t nestInnerWrapper(const ComJobContext* c, void* a, int32_t* k, int32_t e, uint32_t m, uint32_t* b) {
    return ComTask_runIndices(c, a, k, e, m, b, nestInner);
}
const ComTaskEntry kNestInner = {nestInnerWrapper, COM_TASK_BODY(nestInner), 1};
uint32_t nestOuter(void* arg, int32_t, const ComJobContext*) {
    Nest* n = static_cast<Nest*>(arg);
    return ComParallelFor(n->pool, &kNestInner, n, 10);
}
uint32_t nestOuterWrapper(const ComJobContext* c, void* a, int32_t* k, int32_t e, uint32_t m, uint32_t* b) {
    return ComTask_runIndices(c, a, k, e, m, b, nestOuter);
}
const ComTaskEntry kNestOuter = {nestOuterWrapper, COM_TASK_BODY(nestOuter), 1};

TEST_F(PoolFixture, NestedParallelFor) {
    for (int w : {1, 3}) {
        start(w);
        Nest n{pool};
        EXPECT_EQ(ComParallelFor(pool, &kNestOuter, &n, 8), 0u);
        EXPECT_EQ(n.inner.load(), 80);
        ASSERT_EQ(ComWorkerPool_stop(pool), 0u);
    }
}

// The gate of the gated jobs below.
struct Gate {
    std::atomic<int> open{0};
};

// With 256 jobs referenced, the 257th submission waits until a slot is released.
TEST_F(PoolFixture, SlotExhaustionBlocksUntilRelease) {
    start(2, 0, 0);  // the test thread cannot run jobs
    Gate g;
    g.open = 1;
    std::vector<uint32_t> ids(256);
    for (auto& id : ids) ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &g.open, 0, nullptr, &id), 0u);
    ASSERT_EQ(ComWorkerPool_wait(pool, 256, ids.data()), 0u);
    std::atomic<int> done{0};
    uint32_t extra = 0;
    std::thread t([&] {
        EXPECT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &g.open, 0, nullptr, &extra), 0u);
        done = 1;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(done.load(), 0);
    EXPECT_EQ(ComWorkerPool_release(pool, ids[17]), 0u);
    t.join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(ComWorkerPool_wait(pool, 1, &extra), 0u);
    for (size_t i = 0; i < ids.size(); ++i)
        if (i != 17) {
            EXPECT_EQ(ComWorkerPool_release(pool, ids[i]), 0u);
        }
    EXPECT_EQ(ComWorkerPool_release(pool, extra), 0u);
    EXPECT_EQ(ComWorkerPool_waitAll(pool), 0u);
}

// A parallel-for whose timed wait runs out reports 0x80000080, but it returns only once no worker
// can touch its argument any more (callers pass records on their stack).
struct Late {
    std::atomic<int> started{0};
    int written = 0;  // plain: read by the caller after the call, written by a worker
    std::atomic<int> ran{0};
};
uint32_t lateBody(void* arg, int32_t index, const ComJobContext*) {
    Late* l = static_cast<Late*>(arg);
    l->ran.fetch_add(1);
    if (index == 0) {
        // Index 0 (the caller's own range) ends only once index 1 has begun elsewhere, so the
        // caller cannot take index 1 over and waits for it instead.
        while (!l->started.load()) std::this_thread::yield();
        return 0;
    }
    l->started = 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    l->written = 1;
    return 0;
}
uint32_t lateWrapper(const ComJobContext* c, void* a, int32_t* k, int32_t e, uint32_t m, uint32_t* b) {
    return ComTask_runIndices(c, a, k, e, m, b, lateBody);
}
const ComTaskEntry kLate = {lateWrapper, COM_TASK_BODY(lateBody), 1};

TEST_F(PoolFixture, TimedOutParallelForReturnsOnlyAfterItsJob) {
    // Running: 2 workers (the caller and one thread), 1 ms bound, index 1 sleeps 50 ms and then
    // writes through the argument. The write has landed when the call returns; the status is the
    // timeout (or 0 when a loaded machine kept the caller off its wait that long).
    pool->requested.timeoutMs = 1;
    start(2);
    {
        Late l;
        const uint32_t st = ComParallelFor(pool, &kLate, &l, 2);
        EXPECT_TRUE(st == 0x80000080u || st == 0u) << std::hex << st;
        EXPECT_EQ(l.written, 1);
        EXPECT_EQ(l.ran.load(), 2);
    }
    ASSERT_EQ(ComWorkerPool_stop(pool), 0u);
    // Queued: the only worker thread is held by a gated job and the caller does not take part, so
    // the parallel-for's job cannot start before the wait runs out. It is taken back from the
    // queue: no index runs, neither before the return nor after the gate opens.
    pool->requested.timeoutMs = 1;
    start(1, 0, 0);
    Gate g;
    uint32_t busy = 0;
    ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &g.open, 0, nullptr, &busy), 0u);
    Hits h(3);
    EXPECT_EQ(ComParallelFor(pool, &kHitEntry, &h, 3), 0x80000080u);
    int before = 0;
    for (int i = 0; i < 3; ++i) before += h.counts[i].load();
    g.open = 1;
    // Waits bounded by 1 ms are repeated until the job is done; only the outcome is checked.
    auto waitDone = [this](uint32_t id) {
        uint32_t st;
        while ((st = ComWorkerPool_wait(pool, 1, &id)) == 0x80000080u) {
        }
        return st;
    };
    EXPECT_EQ(waitDone(busy), 0u);
    EXPECT_EQ(ComWorkerPool_release(pool, busy), 0u);
    // The queue goes on after the job was taken out of it: a later job runs every index.
    Hits h2(5);
    uint32_t next = 0;
    ASSERT_EQ(ComWorkerPool_submit(pool, &kHitEntry, &h2, 5, 0, nullptr, &next), 0u);
    EXPECT_EQ(waitDone(next), 0u);
    EXPECT_EQ(ComWorkerPool_release(pool, next), 0u);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(h2.counts[i].load(), 1);
    int after = 0;
    for (int i = 0; i < 3; ++i) after += h.counts[i].load();
    EXPECT_EQ(before, 0);
    EXPECT_EQ(after, 0);
    EXPECT_EQ(ComWorkerPool_waitAll(pool), 0u);  // every submitted job counts as finished
}

// Settling a job after a failed wait, with the only worker thread held by a gated job and the caller
// taking no part (1 ms bound on every wait). A 3-index job queued behind the gate is taken back:
// settle returns 0, the job has finished with 0x20000 alone, and no index runs, also once the gate
// opens. A 3-index job that depends on the gated one is not yet in the queue: settle waits for the
// dependency (the gate opens 20 ms later from another thread), and then either the worker runs the
// job (status 0, every index once) or settle takes it back (0x20000, no index); it never returns
// with the job unfinished (0x10000), and nothing runs after it returned.
TEST_F(PoolFixture, SettleTakesBackAQueuedJobAndWaitsForAPendingOne) {
    pool->requested.timeoutMs = 1;
    start(1, 0, 0);
    auto waitDone = [this](uint32_t id) {
        uint32_t st;
        while ((st = ComWorkerPool_wait(pool, 1, &id)) == 0x80000080u) {
        }
        return st;
    };
    auto ran = [](const Hits& h) {
        int n = 0;
        for (int i = 0; i < 3; ++i) n += h.counts[i].load();
        return n;
    };
    for (bool dependent : {false, true}) {
        SCOPED_TRACE(dependent ? "waiting" : "queued");
        Gate g;
        uint32_t busy = 0;
        ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &g.open, 0, nullptr, &busy), 0u);
        Hits h(3);
        uint32_t id = 0;
        ASSERT_EQ(ComWorkerPool_submit(pool, &kHitEntry, &h, 3, dependent ? 1 : 0, dependent ? &busy : nullptr, &id),
                  0u);
        std::thread opener;
        if (dependent) {
            opener = std::thread([&g] {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                g.open = 1;
            });
        }
        EXPECT_EQ(ComWorkerPool_settle(pool, id), 0u);
        const int atReturn = ran(h);
        uint32_t status = 0xFFFFFFFFu;
        EXPECT_EQ(ComWorkerPool_getJobStatus(pool, id, 0, &status), 0u);
        if (dependent) {
            opener.join();
            EXPECT_TRUE((status == 0u && atReturn == 3) || (status == 0x20000u && atReturn == 0))
                << std::hex << status << " with " << atReturn << " indices run";
        } else {
            EXPECT_EQ(status, 0x20000u);
            EXPECT_EQ(atReturn, 0);
            g.open = 1;
        }
        EXPECT_EQ(waitDone(busy), 0u);
        EXPECT_EQ(ComWorkerPool_release(pool, busy), 0u);
        EXPECT_EQ(ComWorkerPool_release(pool, id), 0u);
        while (ComWorkerPool_waitAll(pool) == 0x80000080u) {
        }
        EXPECT_EQ(ran(h), atReturn);
        for (int i = 0; i < 3; ++i) EXPECT_LE(h.counts[i].load(), 1);
    }
}

// Settling a job whose last worker has left it but not yet completed it: the completion hook holds
// the worker in that step until settle returns (or 300 ms pass, as they do when settle waits). Settle
// waits for the completion, so the job has finished, with its 3 indices run, when settle returns.
TEST_F(PoolFixture, SettleWaitsForAJobItsLastWorkerIsCompleting) {
    start(1, 0, 0);
    struct Hold {
        std::atomic<uint32_t> id{0};
        std::atomic<int> reached{0}, settled{0};
    } hold;
    struct HookGuard {
        explicit HookGuard(Hold* h) {
            ComWorkerPool_setCompletionHookForTest(
                [](void* a, uint32_t id) {
                    Hold* h = static_cast<Hold*>(a);
                    if (id == 0 || id != h->id.load()) return;
                    h->reached = 1;
                    for (int i = 0; i < 300 && !h->settled.load(); ++i)
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                },
                h);
        }
        ~HookGuard() { ComWorkerPool_setCompletionHookForTest(nullptr, nullptr); }
    } guard(&hold);
    Gate g;
    uint32_t busy = 0, id = 0;
    ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &g.open, 0, nullptr, &busy), 0u);
    Hits h(3);
    ASSERT_EQ(ComWorkerPool_submit(pool, &kHitEntry, &h, 3, 1, &busy, &id), 0u);
    hold.id = id;
    g.open = 1;
    for (int i = 0; i < 60000 && !hold.reached.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(hold.reached.load(), 1) << "the job's last worker never reached its completion";
    EXPECT_EQ(ComWorkerPool_settle(pool, id), 0u);
    uint32_t status = 0xFFFFFFFFu;
    EXPECT_EQ(ComWorkerPool_getJobStatus(pool, id, 0, &status), 0u);
    int atReturn = 0;
    for (int i = 0; i < 3; ++i) atReturn += h.counts[i].load();
    hold.settled = 1;
    EXPECT_EQ(status, 0u) << std::hex << "status " << status << " when settle returned";
    EXPECT_EQ(atReturn, 3);
    while (ComWorkerPool_waitAll(pool) == 0x80000080u) {
    }
    EXPECT_EQ(ComWorkerPool_release(pool, busy), 0u);
    EXPECT_EQ(ComWorkerPool_release(pool, id), 0u);
}

// A thread that helps run jobs leaves with the CPU set it came with, whatever the pool bound it to
// meanwhile (the pool's CPU mask, one CPU per worker, or all CPUs for a job without a count).
TEST_F(PoolFixture, HelpingThreadKeepsItsOwnCpuSet) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    uint32_t low = 0;  // the allowed CPUs among 0..31, the ones a pool mask can name
    int pin = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &allowed)) {
            pin = c;
            if (c < 32) low |= 1u << c;
        }
    // With one allowed CPU every binding is that CPU, and the set afterwards is the pinned one too.
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    CPU_SET(pin, &pinned);
    struct Row {
        int workers;
        uint32_t cpuMask, bindEachWorker, callerCpuMask;
        bool countZeroJob;  // a job without a count (submitted with a dependency list, then awaited)
    } rows[] = {
        {1, 0, 0, 0, false},      // no binding at all
        {1, low, 0, 0, false},    // bound to the pool mask while helping
        {2, low, 1, low, false},  // bound to one CPU of the list; a caller mask is set
        {1, 0, 0, 0, true},       // bound to all CPUs for the count-0 job
    };
    for (const Row& r : rows) {
        pool->requested.cpuMask = r.cpuMask;
        pool->requested.bindEachWorker = r.bindEachWorker;
        pool->requested.callerCpuMask = r.callerCpuMask;
        start(r.workers);
        cpu_set_t after;
        CPU_ZERO(&after);
        Hits h(8);
        Gate g;
        g.open = 1;
        std::thread host([&] {
            ASSERT_EQ(sched_setaffinity(0, sizeof pinned, &pinned), 0);
            if (r.countZeroJob) {
                uint32_t id = 0;
                EXPECT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &g.open, 0, nullptr, &id), 0u);
                EXPECT_EQ(ComWorkerPool_wait(pool, 1, &id), 0u);
                EXPECT_EQ(ComWorkerPool_release(pool, id), 0u);
            } else {
                EXPECT_EQ(ComParallelFor(pool, &kHitEntry, &h, 8), 0u);
            }
            sched_getaffinity(0, sizeof after, &after);
        });
        host.join();
        EXPECT_TRUE(CPU_EQUAL(&after, &pinned))
            << "workers " << r.workers << " mask " << r.cpuMask << " count0 " << r.countZeroJob << ": "
            << CPU_COUNT(&after) << " CPUs afterwards";
        if (!r.countZeroJob) {
            for (int i = 0; i < 8; ++i) EXPECT_EQ(h.counts[i].load(), 1);
        }
        ASSERT_EQ(ComWorkerPool_stop(pool), 0u);
    }
}

TEST_F(PoolFixture, ThreadCallbacksAndAddRef) {
    static std::atomic<int> starts{0}, ends{0};
    starts = 0;
    ends = 0;
    pool->requested.threadStart = [](void*) { starts.fetch_add(1); };
    pool->requested.threadEnd = [](void*) { ends.fetch_add(1); };
    start(4);
    // Start returns once every worker has registered; each calls its start hook
    // right after registering, so give the hooks a moment to run.
    for (int i = 0; i < 5000 && starts.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(starts.load(), 3);
    Gate g;
    g.open = 1;
    uint32_t id = 0;
    ASSERT_EQ(ComWorkerPool_submitDependent(pool, &kGatedJob, &g.open, 0, nullptr, &id), 0u);
    EXPECT_EQ(ComWorkerPool_addRef(pool, id), 0u);
    EXPECT_EQ(ComWorkerPool_wait(pool, 1, &id), 0u);
    EXPECT_EQ(ComWorkerPool_release(pool, id), 0u);
    EXPECT_EQ(ComWorkerPool_release(pool, id), 0u);
    EXPECT_EQ(ComWorkerPool_release(pool, id), 0x80000002u);
    ASSERT_EQ(ComWorkerPool_stop(pool), 0u);
    EXPECT_EQ(ends.load(), 3);
}

// The slot mutex of a pool, tried by another thread (the mutex is recursive, so the starter's own
// try would succeed while it holds it): true when that thread could not take it (EBUSY). When it
// could, it gives the mutex back at once.
bool slotMutexHeldElsewhere(const ComWorkerPool* p) {
    pthread_mutex_t* m = static_cast<pthread_mutex_t*>(p->slotMutex.storage.ptr);
    int r = -1;
    std::thread([m, &r] {
        r = pthread_mutex_trylock(m);
        if (r == 0) pthread_mutex_unlock(m);
    }).join();
    return r == EBUSY;
}

// ComWorkerPool_start on the calling thread with a window in which a starter can miss its wake-up
// held open: the registration hook, at the chosen point of the starter's way to block (after its
// short watch of the count ended short: before it takes the slot mutex, or holding it before it
// waits), waits (sleeping, so that pool threads of ordinary priority get the starter's CPU) until
// every pool thread has registered, the last one having sent its wake-up or being about to. A
// watcher beside the starter reports a start that has not returned 1 s after the hook let it go on
// as hung, and then wakes it as the last registrant does (a broadcast of the done condition under
// the slot mutex), 10 ms apart, until it returns: a lost wake-up fails the row without hanging the
// program. A start that even those wake-ups do not bring back ends the program. The hook also
// checks where it runs: holding the slot mutex before the wait (another thread's try-lock gets
// EBUSY), or not holding it before the lock (another thread takes it within 10 s; the registrants
// hold it only to send their wake-up).
struct StartWithRegistrationsHeld {
    explicit StartWithRegistrationsHeld(int32_t where) : point(where) {}
    const int32_t point;  // the ComPoolRegistrationPoint at which the hook holds the starter
    std::mutex m;
    std::condition_variable cv;
    bool hookDone = false, returned = false;
    int hookCalls = 0;                // read after start returns; written by the starter
    bool allRegisteredAtHook = true;  // each hook call saw every pool thread registered in time
    bool lockAsExpected = true;       // each hook call found the slot mutex held or free as above
    bool hung = false;                // written by the watcher, read after it is joined

    static void hook(void* arg, const ComWorkerPool* p, int32_t at) {
        auto* self = static_cast<StartWithRegistrationsHeld*>(arg);
        if (at != self->point) return;
        ++self->hookCalls;
        if (at == COM_POOL_REGISTRATION_BEFORE_WAIT && !slotMutexHeldElsewhere(p)) self->lockAsExpected = false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        bool all = false;
        while (!(all = __atomic_load_n(&p->startedThreads, __ATOMIC_ACQUIRE) >= p->threadCount) &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        self->allRegisteredAtHook = self->allRegisteredAtHook && all;
        if (at == COM_POOL_REGISTRATION_BEFORE_LOCK) {
            bool taken = false;
            while (!(taken = !slotMutexHeldElsewhere(p)) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (!taken) self->lockAsExpected = false;
        }
        std::lock_guard<std::mutex> g(self->m);
        self->hookDone = true;
        self->cv.notify_all();
    }

    uint32_t run(ComWorkerPool* pool) {
        ComWorkerPool_setRegistrationHookForTest(hook, this);
        std::thread watcher([this, pool] {
            std::unique_lock<std::mutex> lk(m);
            cv.wait_for(lk, std::chrono::seconds(60), [this] { return hookDone || returned; });
            if (cv.wait_for(lk, std::chrono::seconds(1), [this] { return returned; })) return;
            hung = true;
            for (int i = 0; i < 1000 && !returned; ++i) {
                lk.unlock();
                ComMutex_lock(&pool->slotMutex);
                ComCond_broadcast(&pool->doneCond);
                ComMutex_unlock(&pool->slotMutex);
                lk.lock();
                cv.wait_for(lk, std::chrono::milliseconds(10), [this] { return returned; });
            }
            if (!returned) {
                fprintf(stderr, "FATAL: a pool start blocked for good although every pool thread registered\n");
                std::_Exit(1);
            }
        });
        const uint32_t st = ComWorkerPool_start(pool);
        ComWorkerPool_setRegistrationHookForTest(nullptr, nullptr);
        {
            std::lock_guard<std::mutex> g(m);
            returned = true;
            cv.notify_all();
        }
        watcher.join();
        return st;
    }
};

// A pool started, used and stopped by a real-time thread confined to one CPU (SCHED_FIFO |
// SCHED_RESET_ON_FORK, as a camera host makes its threads): the pool threads start at ordinary
// priority on that CPU and can register only while the starter does not hold it. Each start and
// stop returns well inside the kernel's real-time throttling period (about 1 s); every created
// thread has registered once under its own index, the table sorted by thread id; every index of a
// parallel-for then runs exactly once. Rows: caller taking part or not, pre-split or one range; and
// every pool thread registering after the starter's watch of the count has ended, either while it
// holds the slot mutex before it blocks or before it takes that mutex (the hook above): the last
// one's wake-up reaches the starter, or the starter sees the full count under the lock, and start
// returns within 1 s of the last registration.
TEST_F(PoolFixture, StartedByARealtimeThreadOnOneCpu) {
    struct Row {
        int workers;
        uint32_t callerParticipates, singleRange;
        int32_t heldAt;  // -1, or the ComPoolRegistrationPoint at which every pool thread registers
    } rows[] = {{4, 1, 0, -1},
                {3, 0, 1, -1},
                {2, 1, 1, -1},
                {4, 1, 0, COM_POOL_REGISTRATION_BEFORE_WAIT},
                {4, 1, 0, COM_POOL_REGISTRATION_BEFORE_LOCK}};
    struct Seen {
        uint32_t startStatus = 1, forStatus = 1, stopStatus = 1;
        int hookCalls = 0;
        bool allRegisteredAtHook = false, lockAsExpected = false, startHung = false;
        double startMs = 0, forMs = 0, stopMs = 0;
        int32_t threadCount = 0;
        std::vector<uintptr_t> threads;
        std::vector<int32_t> indices;
        std::vector<int> hits;
    };
    std::vector<Seen> seen(sizeof rows / sizeof rows[0]);
    const realtime::Outcome run = realtime::runOnRealtimeThread(5, std::chrono::seconds(60), [&] {
        for (size_t k = 0; k < seen.size(); ++k) {
            const Row& r = rows[k];
            Seen& s = seen[k];
            pool->requested.workerCount = r.workers;
            pool->requested.callerParticipates = r.callerParticipates;
            pool->requested.singleRange = r.singleRange;
            if (r.heldAt >= 0) {
                StartWithRegistrationsHeld late(r.heldAt);
                s.startMs = realtime::timedMs([&] { s.startStatus = late.run(pool); });
                s.hookCalls = late.hookCalls;
                s.allRegisteredAtHook = late.allRegisteredAtHook;
                s.lockAsExpected = late.lockAsExpected;
                s.startHung = late.hung;
            } else {
                s.startMs = realtime::timedMs([&] { s.startStatus = ComWorkerPool_start(pool); });
            }
            if (s.startStatus) return;
            s.threadCount = pool->threadCount;
            s.threads.assign(pool->regThread, pool->regThread + pool->threadCount);
            s.indices.assign(pool->regIndex, pool->regIndex + pool->threadCount);
            Hits h(1000);
            s.forMs = realtime::timedMs([&] { s.forStatus = ComParallelFor(pool, &kHitEntry, &h, 1000); });
            for (int i = 0; i < 1000; ++i) s.hits.push_back(h.counts[i].load());
            s.stopMs = realtime::timedMs([&] { s.stopStatus = ComWorkerPool_stop(pool); });
        }
    });
    ASSERT_TRUE(run.refused.empty()) << run.refused;
    EXPECT_FALSE(run.hung) << "the real-time starter did not return within 60 s and was dropped to ordinary priority";
    EXPECT_EQ(run.policyAfter, SCHED_FIFO | SCHED_RESET_ON_FORK);
    EXPECT_TRUE(run.oneCpuAfter);
    const double bound = realtime::callBoundMs();
    for (size_t k = 0; k < seen.size(); ++k) {
        const Row& r = rows[k];
        const Seen& s = seen[k];
        const std::string row = "workers " + std::to_string(r.workers) + " caller " +
                                std::to_string(r.callerParticipates) + " single " + std::to_string(r.singleRange) +
                                (r.heldAt == COM_POOL_REGISTRATION_BEFORE_WAIT   ? " registered before the block"
                                 : r.heldAt == COM_POOL_REGISTRATION_BEFORE_LOCK ? " registered before the lock"
                                                                                 : "");
        if (r.heldAt >= 0) {
            // The real-time starter keeps its CPU while it watches the count, so it always goes on
            // to block: it reaches the point before the lock once, and the point before the wait
            // at least once when it holds the starter there.
            if (r.heldAt == COM_POOL_REGISTRATION_BEFORE_LOCK) {
                EXPECT_EQ(s.hookCalls, 1) << row << ": the starter never came to block";
            } else {
                EXPECT_GE(s.hookCalls, 1) << row << ": the starter never came to block";
            }
            EXPECT_TRUE(s.allRegisteredAtHook) << row << ": the pool threads did not register within 10 s";
            EXPECT_TRUE(s.lockAsExpected) << row << ": the hook ran "
                                          << (r.heldAt == COM_POOL_REGISTRATION_BEFORE_WAIT ? "without" : "with")
                                          << " the slot mutex held";
            EXPECT_FALSE(s.startHung) << row << ": start had not returned 1 s after every pool thread registered "
                                      << "on its way to block (the wake-up was lost; the test woke it)";
        }
        ASSERT_EQ(s.startStatus, 0u) << row;
        EXPECT_LT(s.startMs, bound) << row << ": start on CPU " << run.cpu << " took " << std::lround(s.startMs)
                                    << " ms";
        EXPECT_LT(s.forMs, bound) << row << ": parallel-for took " << std::lround(s.forMs) << " ms";
        EXPECT_LT(s.stopMs, bound) << row << ": stop took " << std::lround(s.stopMs) << " ms";
        EXPECT_EQ(s.forStatus, 0u) << row;
        EXPECT_EQ(s.stopStatus, 0u) << row;
        // Pool threads: workers - 1 with the caller as worker 0, else workers, indices after the caller's.
        const int32_t first = r.callerParticipates ? 1 : 0;
        ASSERT_EQ(s.threadCount, r.workers - first) << row;
        std::vector<int32_t> sortedIdx = s.indices;
        std::sort(sortedIdx.begin(), sortedIdx.end());
        for (int32_t i = 0; i < s.threadCount; ++i) {
            EXPECT_EQ(sortedIdx[i], first + i) << row;
            EXPECT_NE(s.threads[i], 0u) << row;
            if (i > 0) {
                EXPECT_LT(s.threads[i - 1], s.threads[i]) << row;
            }
        }
        ASSERT_EQ(s.hits.size(), 1000u) << row;
        for (int i = 0; i < 1000; ++i) ASSERT_EQ(s.hits[i], 1) << row << " index " << i;
    }
}

}  // namespace
