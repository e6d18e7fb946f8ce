// General fixed-size pool of POSIX worker threads fed through a bounded ring of
// tasks (128 slots, at most 127 waiting), each task a plain function with one
// pointer argument.
#ifndef FUSE_CORE_THREADPOOL_H
#define FUSE_CORE_THREADPOOL_H

#include <pthread.h>
#include <stdint.h>

typedef void (*ThreadTaskFn)(void* pArg);

class ThreadPool;

// One slot of the ring. A NULL function marks an empty task (used to wake a worker).
struct ThreadTask {
    ThreadTaskFn pfnFunc;
    void* pArg;

    void Clear() {
        pfnFunc = nullptr;
        pArg = nullptr;
    }
    void Set(ThreadTaskFn pfn, void* arg) {
        pfnFunc = pfn;
        pArg = arg;
    }
    bool Run() {
        pfnFunc(pArg);
        return true;
    }
    bool IsEmpty() const { return pfnFunc == nullptr; }
};

// One worker thread and its idle state.
struct ThreadPoolWorker {
    pthread_t m_Thread;
    pthread_cond_t m_CondIdle;   // signalled whenever the worker becomes idle
    uint8_t m_bIdle;             // 1 while the worker is not running a task
    uint8_t m_bRunning;          // 0 asks the worker to exit (guarded by the pool's mutex)
    ThreadPool* m_pPool;
    pthread_mutex_t m_Mutex;     // guards m_bIdle
    uint8_t m_bStarted;          // the thread was created and is to be joined

    void Reset();
    bool Start(ThreadPool* pPool);
    bool Join();
    void WaitIdle();
};

class ThreadPool {
public:
    static constexpr uint32_t kCapacity = 128;
    // The ring holds at most kCapacity - 1 waiting tasks, and stopping the pool
    // sends one empty task per worker through it.
    static constexpr uint32_t kMaxWorkers = kCapacity - 1;

    ThreadPool();
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Stops any current workers, then builds an empty ring and starts n workers.
    // Refuses (false, pool unchanged) n above kMaxWorkers; false also when the
    // ring, the worker records or a thread cannot be obtained (the pool is then
    // left stopped and empty).
    bool Create(uint32_t n);
    // Queues a task (a NULL function is queued as an empty task, which a worker
    // takes and skips). False when the ring is full or when the pool has no
    // workers (the task would never run); true when queued.
    bool Push(ThreadTaskFn pfnFunc, void* pArg);
    // Returns when the ring is empty and every worker is idle.
    void WaitAll();
    // Waits for the queued work, stops and joins the workers, frees everything.
    bool Destroy();

    uint32_t GetWorkerCount() const { return m_nWorkers; }
    // Number of tasks waiting in the ring.
    uint32_t GetQueuedCount();

private:
    friend struct ThreadPoolWorker;
    friend void* WorkerMain(void* pWorker);

    bool RingEmpty() const { return m_nHead == m_nTail; }
    bool RingFull() const { return (m_nTail + 1) % m_nCapacity == m_nHead; }
    void WaitDrainedAndIdle();

    pthread_mutex_t m_Mutex;       // guards the ring, its indices and the workers' m_bRunning
    pthread_cond_t m_CondDrained;  // signalled by a worker that finds the ring empty
    pthread_cond_t m_CondWork;     // signalled after every submission
    uint32_t m_nWorkers;
    ThreadPoolWorker* m_pWorkers;
    ThreadTask* m_pTasks;
    uint32_t m_nCapacity;
    uint32_t m_nHead;
    uint32_t m_nTail;
};

// Thread function of every worker.
void* WorkerMain(void* pWorker);

// The library's pool; no stage submits work to it.
extern ThreadPool gThreadPool;

#endif  // FUSE_CORE_THREADPOOL_H
