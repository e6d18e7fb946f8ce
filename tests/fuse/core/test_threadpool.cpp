// Thread pool: ring capacity, waiting for all work, restarts, empty tasks and
// the stop protocol.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "fuse/core/ThreadPool.h"

namespace {

// A gate that tasks wait on until the test opens it.
struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    int arrived = 0;

    void Arrive() {
        std::unique_lock<std::mutex> lock(m);
        ++arrived;
        cv.notify_all();
        cv.wait(lock, [this] { return open; });
    }
    void WaitArrived(int n) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return arrived >= n; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
};

struct Counter {
    std::atomic<int> done{0};
};

void CountTask(void* arg) {
    // A little work so that tasks overlap.
    volatile int x = 0;
    for (int i = 0; i < 2000; ++i) x += i;
    static_cast<Counter*>(arg)->done.fetch_add(1);
}

struct GatedCounter {
    Gate* gate;
    Counter* counter;
};

void GatedTask(void* arg) {
    GatedCounter* g = static_cast<GatedCounter*>(arg);
    g->gate->Arrive();
    g->counter->done.fetch_add(1);
}

TEST(ThreadPoolTest, RingHolds127WaitingTasksAndRefusesThe128th) {
    ThreadPool pool;
    ASSERT_TRUE(pool.Create(4));
    Gate gate;
    Counter counter;
    GatedCounter gc{&gate, &counter};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.Push(GatedTask, &gc));
    gate.WaitArrived(4);  // every worker is busy now
    EXPECT_EQ(pool.GetQueuedCount(), 0u);
    for (int i = 0; i < 127; ++i) {
        ASSERT_TRUE(pool.Push(CountTask, &counter)) << "push " << i;
    }
    EXPECT_EQ(pool.GetQueuedCount(), 127u);
    EXPECT_FALSE(pool.Push(CountTask, &counter));
    EXPECT_EQ(pool.GetQueuedCount(), 127u);
    gate.Open();
    pool.WaitAll();
    EXPECT_EQ(counter.done.load(), 4 + 127);
    EXPECT_EQ(pool.GetQueuedCount(), 0u);
    EXPECT_TRUE(pool.Destroy());
}

TEST(ThreadPoolTest, WaitAllReturnsAfterEveryTaskHasReturned) {
    ThreadPool pool;
    ASSERT_TRUE(pool.Create(2));
    for (int round = 0; round < 50; ++round) {
        Counter counter;
        for (int i = 0; i < 10; ++i) ASSERT_TRUE(pool.Push(CountTask, &counter));
        pool.WaitAll();
        ASSERT_EQ(counter.done.load(), 10) << "round " << round;
    }
}

TEST(ThreadPoolTest, EmptyTasksAreTakenAndSkippedWithoutStallingWaitAll) {
    ThreadPool pool;
    ASSERT_TRUE(pool.Create(2));
    Counter counter;
    // Many rounds of empty tasks mixed with real ones: a worker that returns to
    // idle after an empty task must wake a WaitAll that waits for it.
    for (int round = 0; round < 2000; ++round) {
        ASSERT_TRUE(pool.Push(nullptr, nullptr));
        if (round % 3 == 0) {
            ASSERT_TRUE(pool.Push(CountTask, &counter));
        }
        pool.WaitAll();
    }
    EXPECT_EQ(counter.done.load(), 667);
}

void RecordThread(void* arg) {
    auto* rec = static_cast<std::pair<std::mutex, std::set<pthread_t>>*>(arg);
    std::lock_guard<std::mutex> lock(rec->first);
    rec->second.insert(pthread_self());
}

TEST(ThreadPoolTest, CreateTwiceLeavesExactlyTheSecondWorkers) {
    ThreadPool pool;
    ASSERT_TRUE(pool.Create(3));
    ASSERT_TRUE(pool.Create(2));
    EXPECT_EQ(pool.GetWorkerCount(), 2u);
    // Both workers exist: two tasks can wait for each other.
    Gate gate;
    Counter counter;
    GatedCounter gc{&gate, &counter};
    ASSERT_TRUE(pool.Push(GatedTask, &gc));
    ASSERT_TRUE(pool.Push(GatedTask, &gc));
    gate.WaitArrived(2);
    gate.Open();
    pool.WaitAll();
    // And no more than two threads ever run tasks.
    std::pair<std::mutex, std::set<pthread_t>> rec;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Push(RecordThread, &rec));
    pool.WaitAll();
    EXPECT_LE(rec.second.size(), 2u);
    // The tasks run on the workers, never on the thread that pushed them.
    EXPECT_EQ(rec.second.count(pthread_self()), 0u);
}

TEST(ThreadPoolTest, DestroyRunsEveryQueuedTaskFirst) {
    ThreadPool pool;
    ASSERT_TRUE(pool.Create(3));
    Counter counter;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.Push(CountTask, &counter));
    EXPECT_TRUE(pool.Destroy());
    EXPECT_EQ(counter.done.load(), 100);
    EXPECT_EQ(pool.GetWorkerCount(), 0u);
    EXPECT_FALSE(pool.Push(CountTask, &counter));  // stopped: nothing would run it
}

TEST(ThreadPoolTest, WorkerCountIsLimitedByTheRing) {
    ThreadPool pool;
    EXPECT_FALSE(pool.Create(128));
    EXPECT_EQ(pool.GetWorkerCount(), 0u);
    ASSERT_TRUE(pool.Create(ThreadPool::kMaxWorkers));
    EXPECT_EQ(pool.GetWorkerCount(), 127u);
    Counter counter;
    for (int i = 0; i < 127; ++i) pool.Push(CountTask, &counter);
    // A refused Create leaves the running pool alone.
    EXPECT_FALSE(pool.Create(1000));
    EXPECT_EQ(pool.GetWorkerCount(), 127u);
    // Stopping sends one empty task per worker through the ring; with 127
    // workers that must still fit.
    EXPECT_TRUE(pool.Destroy());
    EXPECT_EQ(counter.done.load(), 127);
}

TEST(ThreadPoolTest, PoolsWithoutWorkersRefuseWorkAndNeverBlock) {
    ThreadPool never;
    EXPECT_TRUE(never.Destroy());  // never created: only the ring fields reset
    EXPECT_EQ(never.GetWorkerCount(), 0u);
    EXPECT_EQ(never.GetQueuedCount(), 0u);
    Counter counter;
    EXPECT_FALSE(never.Push(CountTask, &counter));
    never.WaitAll();

    ThreadPool none;
    ASSERT_TRUE(none.Create(0));
    EXPECT_FALSE(none.Push(CountTask, &counter));
    none.WaitAll();
    EXPECT_TRUE(none.Destroy());
    EXPECT_EQ(counter.done.load(), 0);
}

struct Nested {
    ThreadPool* pool;
    Counter* counter;
};

void PushingTask(void* arg) {
    Nested* n = static_cast<Nested*>(arg);
    n->pool->Push(CountTask, n->counter);
    n->counter->done.fetch_add(1);
}

TEST(ThreadPoolTest, TasksMayPushMoreTasks) {
    ThreadPool pool;
    ASSERT_TRUE(pool.Create(2));
    Counter counter;
    Nested n{&pool, &counter};
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.Push(PushingTask, &n));
    EXPECT_TRUE(pool.Destroy());
    EXPECT_EQ(counter.done.load(), 40);
}

TEST(ThreadPoolTest, TheLibraryPoolStartsEmpty) {
    EXPECT_EQ(gThreadPool.GetWorkerCount(), 0u);
    EXPECT_EQ(gThreadPool.GetQueuedCount(), 0u);
}

}  // namespace
