// General fixed-size pool of POSIX worker threads.
#include "fuse/core/ThreadPool.h"

#include <new>

ThreadPool gThreadPool;

// Runs before Start: m_bRunning = 1 keeps the new thread in its loop, and m_bStarted = 0 makes
// Join and WaitIdle skip a record whose thread never ran.
void ThreadPoolWorker::Reset() {
    m_bIdle = 1;
    m_bRunning = 1;
    m_bStarted = 0;
    m_pPool = nullptr;
}

bool ThreadPoolWorker::Start(ThreadPool* pPool) {
    if (pPool == nullptr) {
        return false;
    }
    // The pool pointer, mutex and condition are set up before pthread_create, because WorkerMain
    // reads m_pPool and locks m_Mutex at once.
    m_pPool = pPool;
    pthread_mutex_init(&m_Mutex, nullptr);
    pthread_cond_init(&m_CondIdle, nullptr);
    // On failure the sync objects are torn down again and m_bStarted stays 0, so the record is
    // never joined.
    if (pthread_create(&m_Thread, nullptr, WorkerMain, this) != 0) {
        pthread_cond_destroy(&m_CondIdle);
        pthread_mutex_destroy(&m_Mutex);
        return false;
    }
    m_bStarted = 1;
    return true;
}

// Blocks until the thread leaves WorkerMain, so it is called only after Destroy has cleared
// m_bRunning and woken the worker.
bool ThreadPoolWorker::Join() {
    if (m_bStarted) {
        pthread_join(m_Thread, nullptr);
        pthread_cond_destroy(&m_CondIdle);
        pthread_mutex_destroy(&m_Mutex);
        m_bStarted = 0;
    }
    return true;
}

void ThreadPoolWorker::WaitIdle() {
    if (!m_bStarted) {
        return;
    }
    pthread_mutex_lock(&m_Mutex);
    while (m_bIdle != 1) {
        pthread_cond_wait(&m_CondIdle, &m_Mutex);
    }
    pthread_mutex_unlock(&m_Mutex);
}

void* WorkerMain(void* pWorker) {
    ThreadPoolWorker* w = static_cast<ThreadPoolWorker*>(pWorker);
    if (w == nullptr || w->m_pPool == nullptr) {
        return nullptr;
    }
    ThreadPool* pool = w->m_pPool;
    pthread_mutex_lock(&w->m_Mutex);
    w->m_bIdle = 1;
    pthread_mutex_unlock(&w->m_Mutex);

    for (;;) {
        pthread_mutex_lock(&pool->m_Mutex);
        // m_bRunning is read under the pool mutex, which Destroy holds while clearing it, so a
        // stopped worker takes no further task.
        if (w->m_bRunning != 1) {
            pthread_mutex_unlock(&pool->m_Mutex);
            break;
        }
        // Each time the ring is found empty, m_CondDrained is signalled before sleeping;
        // WaitDrainedAndIdle waits on it.
        while (pool->RingEmpty()) {
            pthread_cond_signal(&pool->m_CondDrained);
            pthread_cond_wait(&pool->m_CondWork, &pool->m_Mutex);
        }
        // The task is copied before the mutex is released, since once m_nHead moves on, Push may
        // overwrite that slot.
        ThreadTask task = pool->m_pTasks[pool->m_nHead];
        pool->m_nHead = (pool->m_nHead + 1) % pool->m_nCapacity;
        // Busy from the moment the task is taken, while the pool's mutex is
        // still held, so that WaitAll never sees an empty ring and an idle
        // worker while a taken task has yet to run.
        pthread_mutex_lock(&w->m_Mutex);
        w->m_bIdle = 0;
        pthread_mutex_unlock(&w->m_Mutex);
        pthread_mutex_unlock(&pool->m_Mutex);

        if (!task.IsEmpty()) {
            task.Run();
        }
        // Idle again; signalled for empty tasks too, so that a waiter never
        // misses the worker's return to idle.
        pthread_mutex_lock(&w->m_Mutex);
        w->m_bIdle = 1;
        pthread_cond_signal(&w->m_CondIdle);
        pthread_mutex_unlock(&w->m_Mutex);
    }
    return nullptr;
}

ThreadPool::ThreadPool()
    : m_nWorkers(0), m_pWorkers(nullptr), m_pTasks(nullptr), m_nCapacity(0), m_nHead(0), m_nTail(0) {
    pthread_mutex_init(&m_Mutex, nullptr);
    pthread_cond_init(&m_CondDrained, nullptr);
    pthread_cond_init(&m_CondWork, nullptr);
}

ThreadPool::~ThreadPool() {
    Destroy();
    pthread_cond_destroy(&m_CondWork);
    pthread_cond_destroy(&m_CondDrained);
    pthread_mutex_destroy(&m_Mutex);
}

bool ThreadPool::Create(uint32_t n) {
    // Checked before Destroy, so an oversized n leaves the current pool running as it was.
    if (n > kMaxWorkers) {
        return false;
    }
    Destroy();
    ThreadTask* tasks = new (std::nothrow) ThreadTask[kCapacity];
    if (tasks == nullptr) {
        return false;
    }
    for (uint32_t i = 0; i < kCapacity; ++i) {
        // The ring starts with every slot cleared, since the array is not otherwise initialised
        // here.
        tasks[i].Clear();
    }
    pthread_mutex_lock(&m_Mutex);
    m_pTasks = tasks;
    m_nCapacity = kCapacity;
    m_nHead = 0;
    m_nTail = 0;
    pthread_mutex_unlock(&m_Mutex);
    // With no workers the ring exists, but Push refuses every task.
    if (n == 0) {
        return true;
    }
    ThreadPoolWorker* workers = new (std::nothrow) ThreadPoolWorker[n];
    if (workers == nullptr) {
        Destroy();
        return false;
    }
    for (uint32_t i = 0; i < n; ++i) {
        workers[i].Reset();
    }
    pthread_mutex_lock(&m_Mutex);
    m_pWorkers = workers;
    m_nWorkers = n;
    pthread_mutex_unlock(&m_Mutex);
    for (uint32_t i = 0; i < n; ++i) {
        if (!workers[i].Start(this)) {
            // Stop the workers that did start; the pool ends up empty.
            pthread_mutex_lock(&m_Mutex);
            // Only the first i records have threads, so Destroy stops and joins just those.
            m_nWorkers = i;
            pthread_mutex_unlock(&m_Mutex);
            Destroy();
            return false;
        }
    }
    return true;
}

bool ThreadPool::Push(ThreadTaskFn pfnFunc, void* pArg) {
    pthread_mutex_lock(&m_Mutex);
    bool queued = false;
    // At most kCapacity - 1 tasks wait. One slot stays unused so that a full ring is told apart
    // from an empty one.
    if (m_pTasks != nullptr && m_pWorkers != nullptr && m_nWorkers > 0 && !RingFull()) {
        m_pTasks[m_nTail].Set(pfnFunc, pArg);
        // With 128 slots, a tail of 127 wraps to 0.
        m_nTail = (m_nTail + 1) % m_nCapacity;
        queued = true;
    }
    pthread_mutex_unlock(&m_Mutex);
    pthread_cond_signal(&m_CondWork);
    return queued;
}

void ThreadPool::WaitDrainedAndIdle() {
    for (;;) {
        pthread_mutex_lock(&m_Mutex);
        while (!RingEmpty()) {
            pthread_cond_wait(&m_CondDrained, &m_Mutex);
        }
        pthread_mutex_unlock(&m_Mutex);
        // Waits on each worker's own idle condition in turn. This does not stop new tasks from
        // being queued meanwhile, hence the recheck below.
        for (uint32_t i = 0; i < m_nWorkers; ++i) {
            m_pWorkers[i].WaitIdle();
        }
        // A task may have queued more work while the workers were waited for
        // one by one: done only when the ring is empty and every worker idle
        // at the same moment.
        pthread_mutex_lock(&m_Mutex);
        bool settled = RingEmpty();
        for (uint32_t i = 0; settled && i < m_nWorkers; ++i) {
            ThreadPoolWorker& w = m_pWorkers[i];
            if (!w.m_bStarted) {
                continue;
            }
            pthread_mutex_lock(&w.m_Mutex);
            settled = (w.m_bIdle == 1);
            pthread_mutex_unlock(&w.m_Mutex);
        }
        pthread_mutex_unlock(&m_Mutex);
        if (settled) {
            return;
        }
    }
}

void ThreadPool::WaitAll() {
    if (m_pWorkers == nullptr || m_nWorkers == 0) {
        return;
    }
    WaitDrainedAndIdle();
}

bool ThreadPool::Destroy() {
    if (m_pWorkers != nullptr) {
        if (m_nWorkers > 0) {
            // Queued work is finished first, so the empty wake-up tasks below find room in the
            // ring.
            WaitDrainedAndIdle();
            pthread_mutex_lock(&m_Mutex);
            for (uint32_t i = 0; i < m_nWorkers; ++i) {
                m_pWorkers[i].m_bRunning = 0;
            }
            // One empty task per worker wakes every one of them.
            for (uint32_t i = 0; i < m_nWorkers && !RingFull(); ++i) {
                m_pTasks[m_nTail].Clear();
                m_nTail = (m_nTail + 1) % m_nCapacity;
            }
            pthread_mutex_unlock(&m_Mutex);
            pthread_cond_broadcast(&m_CondWork);
            for (uint32_t i = 0; i < m_nWorkers; ++i) {
                m_pWorkers[i].Join();
            }
        }
    }
    // The ring is freed only after every worker has been joined, so no thread still reads it.
    pthread_mutex_lock(&m_Mutex);
    ThreadPoolWorker* workers = m_pWorkers;
    m_pWorkers = nullptr;
    m_nWorkers = 0;
    delete[] m_pTasks;
    m_pTasks = nullptr;
    m_nCapacity = 0;
    m_nHead = 0;
    m_nTail = 0;
    pthread_mutex_unlock(&m_Mutex);
    delete[] workers;
    return true;
}

uint32_t ThreadPool::GetQueuedCount() {
    pthread_mutex_lock(&m_Mutex);
    // Counts across the wrap. With head 120, tail 5 and capacity 128, (5 + 128 − 120) % 128 = 13
    // tasks wait: slots 120–127 and 0–4.
    const uint32_t n = (m_nCapacity == 0) ? 0 : (m_nTail + m_nCapacity - m_nHead) % m_nCapacity;
    pthread_mutex_unlock(&m_Mutex);
    return n;
}
