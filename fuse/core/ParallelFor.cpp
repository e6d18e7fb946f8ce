// The parallel-loop runtime: one pool of helper threads per process image of the
// library, started on first use and joined when the library is unloaded.
#include "fuse/core/ParallelFor.h"

#include <sched.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <new>
#include <thread>

#ifdef _OPENMP
#include <omp.h>
#endif

#include "fuse/core/DebugLog.h"
#include "platform/cpu/CpuPlacement.h"

namespace xlqpar {

namespace {

// Hint to the CPU that the thread is spinning.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield" ::: "memory");
#endif
}

// Spin rounds before a waiting thread blocks: a few microseconds, enough to catch the
// next loop of a stage without a wake-up, far too short to matter when the thread we
// wait for has been descheduled.
constexpr int kSpinRounds = 2000;

// Upper bound of helper threads, whatever the machine reports.
constexpr int kMaxHelpers = 63;

// Nesting depth of the calling thread: above 0 inside a member (helpers stay above 0
// for their whole life), where further calls run inline.
thread_local int tlsDepth = 0;

struct Job;
// The job and member the calling thread is running (null / 0 outside a member).
thread_local Job* tlsJob = nullptr;
thread_local int tlsMember = 0;

struct Job {
    TeamFn fn = nullptr;
    void* ctx = nullptr;
    int team = 1;
    std::atomic<int> next{0};  // next member nobody has claimed
    std::atomic<int> done{0};  // members finished
    std::atomic<bool> failed{false};
    // Members running on helpers now, and how many may: one fewer than the CPUs the caller
    // may use, so that a team never puts more threads on them than they can run at once
    // (on one CPU the caller runs every member itself and nobody waits for a thread that
    // cannot run).
    std::atomic<int> onHelpers{0};
    int helperLimit = 0;
    // The team's worksharing loop (TeamLoopDynamic): set up by the first member to reach it.
    std::once_flag loopOnce;
    ChunkCounter* loop = nullptr;
    alignas(ChunkCounter) unsigned char loopStorage[sizeof(ChunkCounter)];
    Job* prev = nullptr;
    Job* link = nullptr;
#ifdef __linux__
    // CPUs of the caller: helpers running its members move there, as a team started by
    // the caller itself would have been.
    cpu_set_t cpus;
    bool hasCpus = false;
    // Nice value of the caller: helpers running its members take it when it is below their
    // own, so a member runs at its caller's raised priority (a render thread's) rather than
    // sharing its CPU evenly with busy threads of ordinary priority while the caller waits.
    int nice = 0;
    bool hasNice = false;
#endif
};

bool RunMember(Job* job, int member) {
    ++tlsDepth;
    Job* const outerJob = tlsJob;
    const int outerMember = tlsMember;
    tlsJob = job;
    tlsMember = member;
    bool ok = true;
    try {
        job->fn(job->ctx, member, job->team);
    } catch (...) {
        ok = false;
    }
    tlsJob = outerJob;
    tlsMember = outerMember;
    --tlsDepth;
    if (!ok) {
        job->failed.store(true, std::memory_order_relaxed);
        XlqLogError("parallel loop: member %d of %d ended by an exception", member, job->team);
    }
    return ok;
}

void RunInline(int team, TeamFn fn, void* ctx, bool* ok) {
    Job job;
    job.fn = fn;
    job.ctx = ctx;
    job.team = team;
    for (int m = 0; m < team; ++m)
        if (!RunMember(&job, m)) *ok = false;
}

class Pool {
public:
    Pool() : m_pid(getpid()) {
        const unsigned hw = std::thread::hardware_concurrency();
        int cap = (int)(hw < 4u ? 4u : hw) - 1;
        m_nCap = cap > kMaxHelpers ? kMaxHelpers : cap;
    }

    ~Pool() {
        // In a child process made by fork that ran no loop, the helpers and the waiters
        // recorded in the condition variables are the parent's: nothing is touched.
        if (getpid() != m_pid) return;
        {
            std::lock_guard<std::mutex> lk(m_Mutex);
            m_bStopping = true;
        }
        m_CondWork.notify_all();
        for (int i = 0; i < m_nStarted; ++i) {
            if (m_pThreads[i] != nullptr && m_pThreads[i]->joinable()) m_pThreads[i]->join();
            delete m_pThreads[i];
        }
    }

    bool Run(int team, TeamFn fn, void* ctx) {
        bool ok = true;
        Job job;
        job.fn = fn;
        job.ctx = ctx;
        job.team = team;
        job.helperLimit = team - 1;
#ifdef __linux__
        CPU_ZERO(&job.cpus);
        job.hasCpus = sched_getaffinity(0, sizeof(job.cpus), &job.cpus) == 0;
        if (job.hasCpus) {
            const int cpus = CPU_COUNT(&job.cpus);
            if (cpus >= 1 && cpus - 1 < job.helperLimit) job.helperLimit = cpus - 1;
        }
        job.hasNice = xlqplat::GetThreadNice(&job.nice);
#endif
        if (job.helperLimit < 1) {
            RunInline(team, fn, ctx, &ok);
            return ok;
        }
        int want = 0;
        int wake = 0;
        {
            std::unique_lock<std::mutex> lk(m_Mutex);
            if (m_bStopping) {
                // Shutdown: the helpers are gone or going.
                lk.unlock();
                RunInline(team, fn, ctx, &ok);
                return ok;
            }
            ForgetHelpersAfterFork();
            job.link = m_pHead;
            if (m_pHead != nullptr) m_pHead->prev = &job;
            m_pHead = &job;
            m_nDemand += job.helperLimit;
            want = m_nDemand < m_nCap ? m_nDemand : m_nCap;
            ++m_nWorkSeq;
            m_aWorkSeq.store(m_nWorkSeq, std::memory_order_release);
            wake = m_nSleeping < job.helperLimit ? m_nSleeping : job.helperLimit;
        }
        for (int i = 0; i < wake; ++i) m_CondWork.notify_one();
        if (want > m_aStarted.load(std::memory_order_acquire)) StartHelpers(want);

        // The caller takes every member nobody has claimed yet.
        for (;;) {
            const int m = job.next.fetch_add(1, std::memory_order_acq_rel);
            if (m >= team) break;
            if (!RunMember(&job, m)) ok = false;
            job.done.fetch_add(1, std::memory_order_acq_rel);
        }
        {
            std::lock_guard<std::mutex> lk(m_Mutex);
            if (job.prev != nullptr)
                job.prev->link = job.link;
            else
                m_pHead = job.link;
            if (job.link != nullptr) job.link->prev = job.prev;
            m_nDemand -= job.helperLimit;
        }
        // Members still running on helpers: spin briefly, then block.
        for (int i = 0; i < kSpinRounds && job.done.load(std::memory_order_acquire) < team; ++i) CpuRelax();
        if (job.done.load(std::memory_order_acquire) < team) {
            std::unique_lock<std::mutex> lk(m_Mutex);
            m_CondDone.wait(lk, [&] { return job.done.load(std::memory_order_acquire) >= team; });
        }
        if (job.failed.load(std::memory_order_relaxed)) ok = false;
        return ok;
    }

    int Started() const { return m_aStarted.load(std::memory_order_acquire); }

private:
    // After fork only the forking thread exists in the child: the handles of the
    // parent's helpers are abandoned (never joined or destroyed), the condition
    // variables, which still count the parent's waiters, are made afresh, and new
    // helpers start on demand. Called with the mutex held.
    void ForgetHelpersAfterFork() {
        const pid_t pid = getpid();
        if (pid == m_pid) return;
        m_pid = pid;
        for (int i = 0; i < m_nStarted; ++i) m_pThreads[i] = nullptr;  // leaked on purpose
        m_nStarted = 0;
        m_aStarted.store(0, std::memory_order_release);
        m_nSleeping = 0;
        new (&m_CondWork) std::condition_variable();
        new (&m_CondDone) std::condition_variable();
    }

    void StartHelpers(int want) {
        std::lock_guard<std::mutex> startLock(m_StartMutex);
        for (;;) {
            int index = 0;
            {
                std::lock_guard<std::mutex> lk(m_Mutex);
                if (m_bStopping || m_nStarted >= want || m_nStarted >= m_nCap) return;
                index = m_nStarted;
            }
            std::thread* t = nullptr;
            try {
                t = new std::thread(&Pool::HelperMain, this);
            } catch (...) {
                // Nothing was assigned: t is still null and is handled below.
            }
            std::lock_guard<std::mutex> lk(m_Mutex);
            if (t == nullptr) {
                // The callers run the members themselves; no further attempts.
                m_nCap = m_nStarted;
                XlqLogError("parallel loop: helper thread %d could not start; loops run with %d helpers", index,
                            m_nStarted);
                return;
            }
            m_pThreads[index] = t;
            m_nStarted = index + 1;
            m_aStarted.store(m_nStarted, std::memory_order_release);
        }
    }

    // First listed job with a member left, that member claimed; null when none.
    Job* ClaimLocked(int* member) {
        for (Job* j = m_pHead; j != nullptr; j = j->link) {
            if (j->next.load(std::memory_order_relaxed) >= j->team) continue;
            // Claims by helpers are made under the mutex: the count cannot pass the limit.
            if (j->onHelpers.load(std::memory_order_relaxed) >= j->helperLimit) continue;
            j->onHelpers.fetch_add(1, std::memory_order_relaxed);
            const int m = j->next.fetch_add(1, std::memory_order_acq_rel);
            if (m < j->team) {
                *member = m;
                return j;
            }
            j->onHelpers.fetch_sub(1, std::memory_order_relaxed);
        }
        return nullptr;
    }

    void HelperMain() {
        tlsDepth = 1;
#ifdef __linux__
        cpu_set_t mine;
        CPU_ZERO(&mine);
        bool haveMine = sched_getaffinity(0, sizeof(mine), &mine) == 0;
        // Nice value the helper started with: it takes a caller's lower (more urgent) value
        // while it runs that caller's members, never a higher one, so that a helper is not
        // left behind at a low priority it may lack the privilege to leave.
        int baseNice = 0;
        const bool haveBase = xlqplat::GetThreadNice(&baseNice);
        int myNice = baseNice;
        // A nice value the helper may not take (raising priority needs a privilege) is not
        // asked for again until another one is wanted.
        int refusedNice = 0;
        bool refused = false;
#endif
        std::unique_lock<std::mutex> lk(m_Mutex);
        for (;;) {
            if (m_bStopping) return;
            int member = 0;
            Job* job = ClaimLocked(&member);
            if (job != nullptr) {
                lk.unlock();
#ifdef __linux__
                if (job->hasCpus && (!haveMine || !CPU_EQUAL(&mine, &job->cpus))) {
                    if (sched_setaffinity(0, sizeof(job->cpus), &job->cpus) == 0) {
                        mine = job->cpus;
                        haveMine = true;
                    }
                }
                if (haveBase && job->hasNice) {
                    const int want = job->nice < baseNice ? job->nice : baseNice;
                    if (want != myNice && !(refused && refusedNice == want)) {
                        if (xlqplat::SetThreadNice(want)) {
                            myNice = want;
                            refused = false;
                        } else {
                            refusedNice = want;
                            refused = true;
                        }
                    }
                }
#endif
                const int team = job->team;
                RunMember(job, member);
                job->onHelpers.fetch_sub(1, std::memory_order_relaxed);
                // The job may be gone as soon as the last member is counted.
                if (job->done.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
                    lk.lock();
                    lk.unlock();
                    m_CondDone.notify_all();
                }
                lk.lock();
                continue;
            }
            const uint64_t seen = m_nWorkSeq;
            lk.unlock();
            for (int i = 0; i < kSpinRounds && m_aWorkSeq.load(std::memory_order_acquire) == seen; ++i) CpuRelax();
            lk.lock();
            if (m_nWorkSeq == seen && !m_bStopping) {
                ++m_nSleeping;
                m_CondWork.wait(lk, [&] { return m_nWorkSeq != seen || m_bStopping; });
                --m_nSleeping;
            }
        }
    }

    std::mutex m_Mutex;  // guards everything below but the atomics
    std::mutex m_StartMutex;
    std::condition_variable m_CondWork;
    std::condition_variable m_CondDone;
    Job* m_pHead = nullptr;
    uint64_t m_nWorkSeq = 0;
    std::atomic<uint64_t> m_aWorkSeq{0};
    int m_nSleeping = 0;
    int m_nDemand = 0;
    int m_nCap = 0;
    int m_nStarted = 0;
    std::atomic<int> m_aStarted{0};
    bool m_bStopping = false;
    pid_t m_pid;
    std::thread* m_pThreads[kMaxHelpers] = {};
};

Pool& GetPool() {
    static Pool pool;
    return pool;
}

}  // namespace

int DefaultTeamSize() {
#ifdef _OPENMP
    const int t = omp_get_max_threads();
#else
    const int t = (int)std::thread::hardware_concurrency();
#endif
    return t < 1 ? 1 : t;
}

void StaticBlock(int64_t n, int T, int m, int64_t* first, int64_t* count) {
    if (n <= 0 || T < 1 || m < 0 || m >= T) {
        *first = 0;
        *count = 0;
        return;
    }
    const int64_t q = n / T;
    const int64_t r = n % T;
    *first = (int64_t)m * q + (m < r ? m : r);
    *count = q + (m < r ? 1 : 0);
}

bool RunTeam(int team, TeamFn fn, void* ctx) {
    if (fn == nullptr) return false;
    if (team < 1) team = 1;
    bool ok = true;
    bool inline_ = team == 1 || tlsDepth > 0;
#ifdef _OPENMP
    // Inside an OpenMP team the loop runs on that team's thread alone, as a nested
    // OpenMP region would.
    if (!inline_ && omp_in_parallel()) inline_ = true;
#endif
    if (inline_) {
        RunInline(team, fn, ctx, &ok);
        return ok;
    }
    return GetPool().Run(team, fn, ctx);
}

int HelperCount() { return GetPool().Started(); }

int CurrentMember() {
    if (tlsJob != nullptr) return tlsMember;
#ifdef _OPENMP
    return omp_get_thread_num();
#else
    return 0;
#endif
}

int CurrentTeam() {
    if (tlsJob != nullptr) return tlsJob->team;
#ifdef _OPENMP
    return omp_get_num_threads();
#else
    return 1;
#endif
}

ChunkCounter* CurrentTeamCounter(int64_t begin, int64_t end, int64_t chunk) {
    Job* job = tlsJob;
    if (job == nullptr) return nullptr;
    std::call_once(job->loopOnce, [&] { job->loop = new (job->loopStorage) ChunkCounter(begin, end, chunk); });
    return job->loop;
}

}  // namespace xlqpar
