// Posting jobs by hand and collecting them one by one, the finished-job count, and reset of a task
// group, checked through what they change: every posted job runs once, each collected job carries
// its own function's result, counts follow the jobs, and a reset group holds nothing and keeps its
// settings. No timing is asserted; waits are bounded only so that a fault ends the test.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "motion/common/ComTaskGroup.h"
#include "motion/common/ComWorkerPool.h"

namespace {

struct PostTakeArg {
    std::atomic<int>* hits;
    int index;
};
uint32_t postTakeJob(void* copy) {
    PostTakeArg* a = static_cast<PostTakeArg*>(copy);
    a->hits[a->index].fetch_add(1);
    return 0x100u + static_cast<uint32_t>(a->index);
}

struct PostTakeFixture : ::testing::Test {
    std::vector<uint8_t> postTakeBuf = std::vector<uint8_t>(1 << 18);
    ComHeap heap{};
    void SetUp() override {
        ASSERT_EQ(ComHeap_init(&heap, postTakeBuf.data(), static_cast<uint32_t>(postTakeBuf.size())), 0u);
    }
    void TearDown() override { EXPECT_EQ(ComHeap_finalize(&heap), 0u); }
};

// Polls until the group's finished queue holds n jobs; the bound only keeps a fault from hanging.
bool postTakeAwaitDone(const ComTaskGroup* g, int n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (ComTaskGroup_getDoneCount(g) < n) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::yield();
    }
    return ComTaskGroup_getDoneCount(g) == n;
}

TEST_F(PostTakeFixture, PostedJobsRunOnceAndAreTakenBack) {
    ComTaskGroup g;
    ComTaskGroup_construct(&g, &heap);
    g.threadCount = 2;
    g.bindThreads = 0;
    ASSERT_EQ(ComTaskGroup_init(&g, 2, 16), 0u);
    EXPECT_EQ(ComTaskGroup_getDoneCount(&g), 0);
    EXPECT_EQ(ComTaskGroup_takeDoneTimed(&g, 0), nullptr);  // nothing finished: the timeout result
    EXPECT_EQ(ComTaskGroup_takeDoneTimed(&g, 2), nullptr);
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), 0);

    const int n = 9;
    std::atomic<int> hits[n];
    for (auto& h : hits) h = 0;
    std::vector<ComTaskJob*> posted;
    for (int i = 0; i < n; ++i) {
        PostTakeArg a{hits, i};
        ComTaskJob* job = ComTaskGroup_allocJob(&g, postTakeJob, &a, sizeof a);
        ASSERT_NE(job, nullptr);
        ASSERT_EQ(ComTaskGroup_postJob(&g, job), 1);
        posted.push_back(job);
    }
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), n);  // posted and not yet collected
    ASSERT_TRUE(postTakeAwaitDone(&g, n));
    EXPECT_EQ(ComTaskGroup_getQueuedCount(&g), 0);
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), n);

    std::set<uint32_t> results;
    std::set<ComTaskJob*> taken;
    for (int k = 0; k < n; ++k) {
        ComTaskJob* job = (k % 2) ? ComTaskGroup_takeDone(&g) : ComTaskGroup_takeDoneTimed(&g, 60000);
        ASSERT_NE(job, nullptr);
        // The job's stored result is its own function applied to its own argument copy.
        const PostTakeArg* copy = static_cast<const PostTakeArg*>(ComTaskGroup_jobArgument(job));
        EXPECT_EQ(job->result, 0x100u + static_cast<uint32_t>(copy->index));
        results.insert(job->result);
        taken.insert(job);
        EXPECT_EQ(ComTaskGroup_getDoneCount(&g), n - 1 - k);
        EXPECT_EQ(ComTaskGroup_getPendingCount(&g), n - 1 - k);
    }
    EXPECT_EQ(taken, std::set<ComTaskJob*>(posted.begin(), posted.end()));
    std::set<uint32_t> want;
    for (int i = 0; i < n; ++i) want.insert(0x100u + static_cast<uint32_t>(i));
    EXPECT_EQ(results, want);
    for (int i = 0; i < n; ++i) EXPECT_EQ(hits[i].load(), 1) << i;
    EXPECT_EQ(ComTaskGroup_takeDoneTimed(&g, 1), nullptr);  // all collected
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), 0);
    for (ComTaskJob* job : posted) EXPECT_EQ(ComTaskGroup_freeJob(&g, job), 0u);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
}

// A job that waits at a gate until the test opens it.
struct PostTakeGate {
    std::atomic<int> started{0};
    std::atomic<int> open{0};
};
struct PostTakeGatedArg {
    PostTakeGate* gate;
    uint32_t result;
};
uint32_t postTakeGatedJob(void* copy) {
    PostTakeGatedArg* a = static_cast<PostTakeGatedArg*>(copy);
    a->gate->started.fetch_add(1);
    while (!a->gate->open.load()) std::this_thread::yield();
    return a->result;
}

// With one worker held at a gate and queues of one place, a post into the full queue waits until
// the worker makes room, and a take waits until a job finishes: nothing is refused or lost. The
// gates open from helper threads after a short pause; a slow machine only makes the waits shorter,
// never the results different.
TEST_F(PostTakeFixture, PostAndTakeWaitForRoomAndForWork) {
    ComTaskGroup g;
    ComTaskGroup_construct(&g, &heap);
    g.threadCount = 1;
    g.bindThreads = 0;
    ASSERT_EQ(ComTaskGroup_init(&g, 1, 1), 0u);
    PostTakeGate gates[3];
    gates[2].open = 1;
    ComTaskJob* jobs[3];
    for (int i = 0; i < 3; ++i) {
        PostTakeGatedArg a{&gates[i], 1u << i};
        jobs[i] = ComTaskGroup_allocJob(&g, postTakeGatedJob, &a, sizeof a);
        ASSERT_NE(jobs[i], nullptr);
    }
    ASSERT_EQ(ComTaskGroup_postJob(&g, jobs[0]), 1);
    while (gates[0].started.load() < 1) std::this_thread::yield();  // the worker holds job 0
    ASSERT_EQ(ComTaskGroup_postJob(&g, jobs[1]), 1);                // the queue is now full
    EXPECT_EQ(ComTaskGroup_tryPostJob(&g, jobs[2]), 0);
    std::atomic<int> posted{0};
    std::thread poster([&] { posted = ComTaskGroup_postJob(&g, jobs[2]); });
    auto openLater = [](PostTakeGate* gate) {
        return std::thread([gate] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            gate->open = 1;
        });
    };
    std::thread opener0 = openLater(&gates[0]);
    ComTaskJob* first = ComTaskGroup_takeDoneTimed(&g, 60000);  // waits for job 0
    opener0.join();
    poster.join();  // job 1 left the queue when the worker took it: job 2 got in
    EXPECT_EQ(posted.load(), 1);
    std::thread opener1 = openLater(&gates[1]);
    ComTaskJob* second = ComTaskGroup_takeDone(&g);  // waits for job 1
    ComTaskJob* third = posted.load() ? ComTaskGroup_takeDone(&g) : nullptr;
    opener1.join();
    EXPECT_EQ(first, jobs[0]);  // one worker: jobs finish in posting order
    EXPECT_EQ(second, jobs[1]);
    EXPECT_EQ(third, jobs[2]);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(first->result | second->result | third->result, 7u);
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), 0);
    for (ComTaskJob* j : jobs) EXPECT_EQ(ComTaskGroup_freeJob(&g, j), 0u);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
}

// Without threads nothing runs: a posted job stays queued, nothing is finished and a timed take
// gives up; the caller's join runs them.
TEST_F(PostTakeFixture, NothingFinishesWithoutWorkers) {
    ComTaskGroup g;
    ComTaskGroup_construct(&g, &heap);
    g.threadCount = 0;
    g.callerParticipates = 1;
    ASSERT_EQ(ComTaskGroup_init(&g, 1, 2), 0u);
    std::atomic<int> hits[4];
    for (auto& h : hits) h = 0;
    ComTaskJob* jobs[3];
    for (int i = 0; i < 3; ++i) {
        PostTakeArg a{hits, i};
        jobs[i] = ComTaskGroup_allocJob(&g, postTakeJob, &a, sizeof a);
        ASSERT_NE(jobs[i], nullptr);
    }
    EXPECT_EQ(ComTaskGroup_postJob(&g, jobs[0]), 1);
    EXPECT_EQ(ComTaskGroup_postJob(&g, jobs[1]), 1);
    EXPECT_EQ(ComTaskGroup_getQueuedCount(&g), 2);
    EXPECT_EQ(ComTaskGroup_getDoneCount(&g), 0);
    EXPECT_EQ(ComTaskGroup_takeDoneTimed(&g, 1), nullptr);
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), 2);  // a failed take leaves pending alone
    EXPECT_EQ(ComTaskGroup_postJob(&g, nullptr), 0);
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), 2);
    EXPECT_EQ(ComTaskGroup_tryPostJob(&g, jobs[2]), 0);  // the queue holds two
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), 2);
    EXPECT_EQ(hits[0].load() + hits[1].load(), 0);
    // The caller participates: its join runs the queued jobs itself, then collects them.
    uint32_t results = 0;
    EXPECT_EQ(ComTaskGroup_join(&g, &results), 0u);
    EXPECT_EQ(results, 0x100u | 0x101u);
    EXPECT_EQ(hits[0].load(), 1);
    EXPECT_EQ(hits[1].load(), 1);
    EXPECT_EQ(ComTaskGroup_getPendingCount(&g), 0);
    EXPECT_EQ(ComTaskGroup_getDoneCount(&g), 0);
    EXPECT_EQ(ComTaskGroup_freeJob(&g, jobs[2]), 0u);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
}

// Reset stops the threads, collects and frees every job still held (finished or queued), returns
// all storage to the heap and keeps the settings, so that the group can be initialised again.
TEST_F(PostTakeFixture, ResetReleasesEverythingAndKeepsSettings) {
    EXPECT_EQ(ComTaskGroup_reset(nullptr), 0x80000001u);
    ComTaskGroup g;
    ComTaskGroup_construct(&g, &heap);
    g.threadCount = 1;
    g.callerParticipates = 1;
    g.bindThreads = 0;
    g.cpuMask = 0x3u;
    g.callerCpuMask = 0x1u;
    ASSERT_EQ(ComTaskGroup_init(&g, 2, 8), 0u);
    std::atomic<int> hits[6];
    for (auto& h : hits) h = 0;
    for (int i = 0; i < 4; ++i) {
        PostTakeArg a{hits, i};
        ComTaskJob* job = ComTaskGroup_allocJob(&g, postTakeJob, &a, sizeof a);
        ASSERT_NE(job, nullptr);
        ASSERT_EQ(ComTaskGroup_postJob(&g, job), 1);
    }
    ASSERT_TRUE(postTakeAwaitDone(&g, 4));  // finished, never taken
    EXPECT_GT(ComHeap_getUsedBytes(&heap), 0u);
    EXPECT_EQ(ComTaskGroup_reset(&g), 0u);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);
    EXPECT_EQ(g.heap, &heap);
    EXPECT_EQ(g.threadCount, 1);
    EXPECT_EQ(g.callerParticipates, 1u);
    EXPECT_EQ(g.bindThreads, 0u);
    EXPECT_EQ(g.cpuMask, 0x3u);
    EXPECT_EQ(g.callerCpuMask, 0x1u);
    EXPECT_EQ(g.threadsStarted, 0);
    EXPECT_EQ(g.pending, 0);
    EXPECT_EQ(g.threads, nullptr);
    EXPECT_EQ(ComTaskGroup_getDoneCount(&g), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(hits[i].load(), 1) << i;

    // The kept settings take effect on the next init: one thread plus the caller.
    ASSERT_EQ(ComTaskGroup_init(&g, 2, 8), 0u);
    EXPECT_EQ(ComTaskGroup_getWorkerCount(&g), 2);
    PostTakeArg a{hits, 5};
    ASSERT_EQ(ComTaskGroup_run(&g, postTakeJob, &a, sizeof a), 0u);
    EXPECT_EQ(ComTaskGroup_wait(&g), 0x105u);
    EXPECT_EQ(hits[5].load(), 1);
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
    EXPECT_EQ(ComHeap_getUsedBytes(&heap), 0u);
}

// In pool mode and for a null group the hand-posting operations refuse, and the counts read -1.
TEST_F(PostTakeFixture, PoolModeAndNullGroupRefuse) {
    EXPECT_EQ(ComTaskGroup_postJob(nullptr, nullptr), 0);
    EXPECT_EQ(ComTaskGroup_takeDone(nullptr), nullptr);
    EXPECT_EQ(ComTaskGroup_takeDoneTimed(nullptr, 1), nullptr);
    EXPECT_EQ(ComTaskGroup_getDoneCount(nullptr), -1);
    ComWorkerPool* pool = new ComWorkerPool;
    ASSERT_EQ(ComWorkerPool_init(pool, &heap), 0u);
    pool->requested.workerCount = 1;
    ASSERT_EQ(ComWorkerPool_start(pool), 0u);
    ComTaskGroup g;
    ComTaskGroup_construct(&g, &heap);
    g.pool = pool;
    ASSERT_EQ(ComTaskGroup_init(&g, 1, 4), 0u);
    ComTaskJob fake{};
    EXPECT_EQ(ComTaskGroup_postJob(&g, &fake), 0);
    EXPECT_EQ(ComTaskGroup_takeDone(&g), nullptr);
    EXPECT_EQ(ComTaskGroup_takeDoneTimed(&g, 1), nullptr);
    EXPECT_EQ(ComTaskGroup_getDoneCount(&g), -1);
    EXPECT_EQ(ComTaskGroup_reset(&g), 0u);
    EXPECT_EQ(g.pool, pool);  // the pool setting survives the reset
    EXPECT_EQ(ComTaskGroup_destroy(&g), 0u);
    EXPECT_EQ(ComWorkerPool_finalize(pool), 0u);
    delete pool;
}

}  // namespace
