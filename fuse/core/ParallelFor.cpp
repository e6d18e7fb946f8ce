// The parallel-loop runtime: one pool of helper threads per process image of the
// library, started on first use and joined when the library is unloaded.
#include "fuse/core/ParallelFor.h"

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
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

// How long a waiting thread spins before it blocks, in time rather than rounds (a pause
// takes from one to a hundred cycles depending on the CPU): enough to catch the next loop
// of a stage without a wake-up when loops follow each other closely, short enough that a
// spinner does not hold a CPU the render's other threads need (longer spins made loaded
// renders slower) and far too short to matter when the thread waited for is descheduled.
constexpr int64_t kHelperSpinNs = 25000;
constexpr int64_t kCallerSpinNs = 20000;
// Pauses between clock reads while spinning.
constexpr int kSpinBatch = 32;

// Upper bound of helper threads, whatever the machine reports.
constexpr int kMaxHelpers = 63;

// Nesting depth of the calling thread: above 0 inside a member (helpers stay above 0
// for their whole life), where further calls run inline.
thread_local int tlsDepth = 0;

int64_t NowNs() {
    return (int64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Spins while `busy()` holds, for at most about `ns` nanoseconds.
template <class Busy>
void SpinWhile(int64_t ns, Busy busy) {
    const int64_t until = NowNs() + ns;
    for (;;) {
        for (int i = 0; i < kSpinBatch; ++i) {
            if (!busy()) return;
            CpuRelax();
        }
        if (NowNs() >= until) return;
    }
}

// Wait accounting (see SetWaitAccounting): a fixed table, no allocation.
constexpr int kMaxRegions = 256;
std::atomic<bool> gAccounting{false};
std::mutex gAccountingMutex;
RegionStats gRegions[kMaxRegions];
int gRegionCount = 0;

// Work memo: per call site and iteration count (0 for an unsized loop), the members' total
// run time of recent calls (a rise is taken at once, a fall halves the distance), keyed by
// a hash whose upper half is kept as a tag. A slot holds two entries, the one updated last
// first: two call sites whose keys share a slot (their code addresses move from run to run)
// are both remembered instead of evicting each other on every call, and a third takes the
// place of the one updated longer ago. An entry is one word, so racing updates of one slot
// may lose or duplicate an entry but never pair a key with another's work: they only cost a
// guess.
constexpr int kMemoSlots = 1024;
struct alignas(16) MemoSlotEntries {
    std::atomic<uint64_t> entry[2];
};
MemoSlotEntries gWorkMemo[kMemoSlots];

// A loop whose members together ran for less than this needs no helper: waking one and
// waiting for it costs more than running the members on the caller (a wake-up takes 20 to
// 45 us before the helper runs, and longer beside busy threads).
constexpr int64_t kInlineWorkNs = 60000;

uint64_t MemoKey(const void* fn, int team, int64_t n) {
    uint64_t h = (uint64_t)(uintptr_t)fn * 0x9E3779B97F4A7C15ull;
    h ^= ((uint64_t)n * 0xC2B2AE3D27D4EB4Full) + (uint64_t)team;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return h ^ (h >> 32);
}

// Slot every key goes to while a test forces one (SetMemoSlotForTest), else -1.
std::atomic<int> gMemoSlotForTest{-1};

size_t MemoSlot(uint64_t key) {
    const int forced = gMemoSlotForTest.load(std::memory_order_relaxed);
    return forced >= 0 ? (size_t)forced : (size_t)(key % kMemoSlots);
}

bool MemoHolds(uint64_t entry, uint64_t key) { return entry != 0 && (entry >> 32) == (key >> 32); }

// The remembered work of the key, or -1 when none is.
int64_t MemoWork(uint64_t key) {
    const MemoSlotEntries& slot = gWorkMemo[MemoSlot(key)];
    for (const std::atomic<uint64_t>& e : slot.entry) {
        const uint64_t v = e.load(std::memory_order_relaxed);
        if (MemoHolds(v, key)) return (int64_t)(v & 0xFFFFFFFFu);
    }
    return -1;
}

void MemoUpdate(uint64_t key, int64_t workNs) {
    MemoSlotEntries& slot = gWorkMemo[MemoSlot(key)];
    const uint64_t first = slot.entry[0].load(std::memory_order_relaxed);
    const uint64_t second = slot.entry[1].load(std::memory_order_relaxed);
    const int64_t old = MemoHolds(first, key)    ? (int64_t)(first & 0xFFFFFFFFu)
                        : MemoHolds(second, key) ? (int64_t)(second & 0xFFFFFFFFu)
                                                 : -1;
    int64_t w = workNs < 0 ? 0 : workNs;
    if (old >= 0 && w < old) w = (old + w) / 2;
    if (w > 0xFFFFFFFFll) w = 0xFFFFFFFFll;
    // The key's entry goes first; the other key's entry that was first moves second, over the
    // key's own older entry or the entry updated longer ago.
    if (first != 0 && !MemoHolds(first, key)) slot.entry[1].store(first, std::memory_order_relaxed);
    slot.entry[0].store(((key >> 32) << 32) | (uint64_t)w, std::memory_order_relaxed);
}

void AtomicMax(std::atomic<int64_t>* a, int64_t v) {
    int64_t cur = a->load(std::memory_order_relaxed);
    while (v > cur && !a->compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
    }
}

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
    // Wait accounting, when on: publish time and what the helpers report.
    bool accounting = false;
    int64_t publishNs = 0;
    std::atomic<int> helperRuns{0};
    // Members' total run time, for the work memo.
    std::atomic<int64_t> workNs{0};
    // A member's run time in recent calls of the loop, -1 when not known.
    int64_t memberNs = -1;
    std::atomic<int64_t> claimDelayNs{0};
    std::atomic<int64_t> maxClaimDelayNs{0};
#ifdef __linux__
    // CPUs of the caller: helpers running its members move there, as a team started by
    // the caller itself would have been.
    cpu_set_t cpus;
    cpu_set_t helperCpus;  // where helpers run its members: the above without the caller's CPU
    int callerCpu = -1;    // the CPU the caller ran on when it listed the job
    bool hasCpus = false;
    int cpuCount = 0;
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

// Adds one call to the wait accounting.
void Account(const Job& job, bool inlined, int64_t startNs, int64_t ownDoneNs, int64_t endNs) {
    std::lock_guard<std::mutex> lk(gAccountingMutex);
    RegionStats* r = nullptr;
    for (int i = 0; i < gRegionCount && r == nullptr; ++i)
        if (gRegions[i].fn == (const void*)job.fn) r = &gRegions[i];
    if (r == nullptr) {
        if (gRegionCount >= kMaxRegions) return;
        r = &gRegions[gRegionCount++];
        *r = RegionStats();
        r->fn = (const void*)job.fn;
    }
    const int64_t wait = endNs - ownDoneNs;
    ++r->calls;
    r->inlineCalls += inlined ? 1 : 0;
    r->members += job.team;
    r->helperMembers += job.helperRuns.load(std::memory_order_relaxed);
    r->wallNs += endNs - startNs;
    r->callerWaitNs += wait;
    if (wait > r->maxCallerWaitNs) r->maxCallerWaitNs = wait;
    r->claimDelayNs += job.claimDelayNs.load(std::memory_order_relaxed);
    const int64_t maxDelay = job.maxClaimDelayNs.load(std::memory_order_relaxed);
    if (maxDelay > r->maxClaimDelayNs) r->maxClaimDelayNs = maxDelay;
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
        // A fork while a helper holds the pool's mutex (helpers take it between a spin and
        // their sleep, moments after a loop) would leave it locked for good in the child:
        // the forking thread holds the locks across the fork instead.
        gForkPool.store(this, std::memory_order_release);
        static const bool registered = pthread_atfork(&Pool::BeforeFork, &Pool::AfterForkParent,
                                                      &Pool::AfterForkChild) == 0;
        (void)registered;
    }

    ~Pool() {
        // In a child process made by fork that ran no loop, the helpers and the waiters
        // recorded in the condition variables are the parent's: nothing is touched.
        if (getpid() != m_pid) return;
        gForkPool.store(nullptr, std::memory_order_release);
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

    bool Run(int team, TeamFn fn, void* ctx, int64_t iterations) {
        bool ok = true;
        Job job;
        job.fn = fn;
        job.ctx = ctx;
        job.team = team;
        job.accounting = gAccounting.load(std::memory_order_relaxed);
        // A sized loop whose recent calls were all small runs on the caller alone.
        // (Unsized loops are remembered too, under size 0, for where helpers run them.)
        const uint64_t memoKey = MemoKey((const void*)fn, team, iterations > 0 ? iterations : 0);
        const int64_t known = MemoWork(memoKey);
        if (iterations > 0 && known >= 0 && known < kInlineWorkNs) {
            const int64_t t0 = NowNs();
            RunInline(team, fn, ctx, &ok);
            const int64_t t1 = NowNs();
            MemoUpdate(memoKey, t1 - t0);
            if (job.accounting) Account(job, true, t0, t1, t1);
            return ok;
        }
        job.helperLimit = team - 1;
        job.memberNs = known >= 0 ? known / team : -1;
        const int64_t startNs = job.accounting ? NowNs() : 0;
#ifdef __linux__
        CPU_ZERO(&job.cpus);
        job.hasCpus = sched_getaffinity(0, sizeof(job.cpus), &job.cpus) == 0;
        if (job.hasCpus) {
            const int cpus = CPU_COUNT(&job.cpus);
            job.cpuCount = cpus;
            if (cpus >= 1 && cpus - 1 < job.helperLimit) job.helperLimit = cpus - 1;
        }
        job.hasNice = xlqplat::GetThreadNice(&job.nice);
        // Helpers run the members on the caller's CPUs other than the one it runs on now:
        // woken onto the caller's own CPU (where a scheduler puts a wakee when no CPU is
        // idle, e.g. beside busy threads) a helper would only run once the caller blocks,
        // its members done one after the other, and then spin there in the caller's way.
        job.helperCpus = job.cpus;
        const int here = sched_getcpu();
        if (job.hasCpus && here >= 0 && CPU_COUNT(&job.cpus) >= 2 && CPU_ISSET(here, &job.cpus))
            CPU_CLR(here, &job.helperCpus);
        job.callerCpu = here;
#endif
        if (job.helperLimit < 1) {
            RunInline(team, fn, ctx, &ok);
            if (job.accounting) {
                const int64_t endNs = NowNs();
                Account(job, true, startNs, endNs, endNs);
            }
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
            if (job.accounting) job.publishNs = NowNs();
            ++m_nWorkSeq;
            m_aWorkSeq.store(m_nWorkSeq, std::memory_order_release);
            // Sleeping helpers are woken for the places the spinning ones will not take
            // (each wake-up is a system call made before the caller starts its members;
            // helpers waking each other in a chain arrived too late for long loops).
            wake = FreeSlotsLocked(&job) - m_aSpinning.load(std::memory_order_relaxed);
            if (m_nSleeping < wake) wake = m_nSleeping;
        }
        for (int i = 0; i < wake; ++i) m_CondWork.notify_one();
        if (want > m_aStarted.load(std::memory_order_acquire)) StartHelpers(want);

        // The caller takes every member nobody has claimed yet.
        for (;;) {
            const int m = job.next.fetch_add(1, std::memory_order_acq_rel);
            if (m >= team) break;
            const int64_t t0 = NowNs();
            if (!RunMember(&job, m)) ok = false;
            job.workNs.fetch_add(NowNs() - t0, std::memory_order_relaxed);
            job.done.fetch_add(1, std::memory_order_acq_rel);
        }
        // Every member is claimed. The job leaves the list now unless helpers still run its
        // members: until they end it stays listed, so that its caller and those helpers keep
        // counting against the CPUs of its set (unlisted at once, another caller on the same
        // CPUs would take a helper beside them, one thread more than the CPUs). Claims are made
        // under the mutex and none is left, so the helper count only falls from here.
        bool listed = true;
        {
            std::lock_guard<std::mutex> lk(m_Mutex);
            m_nDemand -= job.helperLimit;
            if (job.onHelpers.load(std::memory_order_relaxed) == 0) {
                UnlistLocked(&job);
                listed = false;
            }
        }
        const int64_t ownDoneNs = job.accounting ? NowNs() : 0;
        // Members still running on helpers: spin briefly, then block.
        SpinWhile(kCallerSpinNs, [&] { return job.done.load(std::memory_order_acquire) < team; });
        if (job.done.load(std::memory_order_acquire) < team || listed) {
            std::unique_lock<std::mutex> lk(m_Mutex);
            m_CondDone.wait(lk, [&] { return job.done.load(std::memory_order_acquire) >= team; });
            if (listed) UnlistLocked(&job);
        }
        if (job.failed.load(std::memory_order_relaxed)) ok = false;
        MemoUpdate(memoKey, job.workNs.load(std::memory_order_relaxed));
        if (job.accounting) Account(job, false, startNs, ownDoneNs, NowNs());
        return ok;
    }

    int Started() const { return m_aStarted.load(std::memory_order_acquire); }

private:
    // Takes a job off the list of loops. Called with the mutex held.
    void UnlistLocked(Job* job) {
        if (job->prev != nullptr)
            job->prev->link = job->link;
        else
            m_pHead = job->link;
        if (job->link != nullptr) job->link->prev = job->prev;
        job->prev = job->link = nullptr;
    }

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
        m_aSpinning.store(0, std::memory_order_relaxed);
        m_aRunning.store(0, std::memory_order_relaxed);
#ifdef __linux__
        for (auto& n : m_aCpuTaken) n = 0;
#endif
        // Loops of the parent's other threads have no caller here: only the forking
        // thread's own loop (when it forked from inside a member) stays listed.
        Job* keep = nullptr;
        for (Job* j = m_pHead; j != nullptr; j = j->link)
            if (j == tlsJob) keep = j;
        m_pHead = keep;
        m_nDemand = 0;
        if (keep != nullptr) {
            keep->prev = nullptr;
            keep->link = nullptr;
            m_nDemand = keep->helperLimit;
        }
        new (&m_CondWork) std::condition_variable();
        new (&m_CondDone) std::condition_variable();
    }

    static void BeforeFork() {
        Pool* p = gForkPool.load(std::memory_order_acquire);
        if (p == nullptr) return;
        p->m_StartMutex.lock();
        p->m_Mutex.lock();
        gAccountingMutex.lock();
    }

    static void AfterForkParent() {
        Pool* p = gForkPool.load(std::memory_order_acquire);
        if (p == nullptr) return;
        gAccountingMutex.unlock();
        p->m_Mutex.unlock();
        p->m_StartMutex.unlock();
    }

    static void AfterForkChild() {
        Pool* p = gForkPool.load(std::memory_order_acquire);
        if (p == nullptr) return;
        p->ForgetHelpersAfterFork();
        gAccountingMutex.unlock();
        p->m_Mutex.unlock();
        p->m_StartMutex.unlock();
    }

    static std::atomic<Pool*> gForkPool;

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

    // How many more helpers may run members of job `j` now: its own limit less the
    // helpers on it, and (for a caller with a known CPU set) no more than the CPUs of that
    // set leave free of the callers whose jobs are listed with the same set and the helpers
    // running their members. Several render threads calling loops on the same CPUs then
    // share them instead of each putting a full team there. Called with the mutex held.
    int FreeSlotsLocked(const Job* j) const {
        int free = j->helperLimit - j->onHelpers.load(std::memory_order_relaxed);
#ifdef __linux__
        if (j->hasCpus) {
            int busy = 0;
            for (const Job* k = m_pHead; k != nullptr; k = k->link)
                if (k == j || (k->hasCpus && CPU_EQUAL(&k->cpus, &j->cpus)))
                    busy += 1 + k->onHelpers.load(std::memory_order_relaxed);
            const int cpuFree = j->cpuCount - busy;
            if (cpuFree < free) free = cpuFree;
        }
#endif
        return free;
    }

#ifdef __linux__
    // Where a helper now on CPU `here` would run a member of `j` (PickHelperCpu). Called
    // with the mutex held.
    int PickCpuLocked(const Job* j, int here) const {
        if (!j->hasCpus) return -1;
        // CPUs are numbered below the count the system has configured.
        static const int kCpus = [] {
            const long n = sysconf(_SC_NPROCESSORS_CONF);
            return n < 1 ? 1 : (n > CPU_SETSIZE ? CPU_SETSIZE : (int)n);
        }();
        bool helperCpus[CPU_SETSIZE];
        bool callerOn[CPU_SETSIZE];
        int count = here >= 0 && here < CPU_SETSIZE ? here + 1 : 0;
        for (int c = 0; c < kCpus; ++c)
            if (CPU_ISSET(c, &j->helperCpus) && c >= count) count = c + 1;
        for (int c = 0; c < count; ++c) {
            helperCpus[c] = CPU_ISSET(c, &j->helperCpus);
            callerOn[c] = false;
        }
        for (const Job* k = m_pHead; k != nullptr; k = k->link)
            if (k->callerCpu >= 0 && k->callerCpu < count) callerOn[k->callerCpu] = true;
        return PickHelperCpu(helperCpus, callerOn, m_aCpuTaken, count, here, j->memberNs);
    }
#endif

    // First listed job with a member left that a helper now on CPU `here` may run, that
    // member claimed and `*cpu` set to where the helper runs it (PickHelperCpu; marked taken
    // until the member ends when it is a CPU); null when none.
    Job* ClaimLocked(int* member, int here, int* cpu) {
        *cpu = -1;
        for (Job* j = m_pHead; j != nullptr; j = j->link) {
            if (j->next.load(std::memory_order_relaxed) >= j->team) continue;
            // Claims by helpers are made under the mutex: the count cannot pass the limit.
            if (FreeSlotsLocked(j) < 1) continue;
            int pick = -1;
#ifdef __linux__
            pick = PickCpuLocked(j, here);
            if (pick == kLeaveToCaller) continue;
#endif
            j->onHelpers.fetch_add(1, std::memory_order_relaxed);
            const int m = j->next.fetch_add(1, std::memory_order_acq_rel);
            if (m < j->team) {
                *member = m;
#ifdef __linux__
                if (pick >= 0) ++m_aCpuTaken[pick];
#endif
                *cpu = pick;
                return j;
            }
            j->onHelpers.fetch_sub(1, std::memory_order_relaxed);
        }
        return nullptr;
    }

    void HelperMain() {
        tlsDepth = 1;
        // Spinning helpers (this one included) must stay below this count: the CPUs of the
        // helper's set.
        int mySpinLimit = (int)std::thread::hardware_concurrency();
#ifdef __linux__
        cpu_set_t mine;
        CPU_ZERO(&mine);
        bool haveMine = sched_getaffinity(0, sizeof(mine), &mine) == 0;
        mySpinLimit = haveMine ? CPU_COUNT(&mine) : 1;
        cpu_set_t home = mine;  // the set of the last job: where the helper waits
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
#ifdef __linux__
            const int here = sched_getcpu();
#else
            const int here = -1;
#endif
            int cpu = -1;
            Job* job = ClaimLocked(&member, here, &cpu);
            if (job != nullptr) {
                lk.unlock();
                if (job->accounting) {
                    const int64_t delay = NowNs() - job->publishNs;
                    job->helperRuns.fetch_add(1, std::memory_order_relaxed);
                    job->claimDelayNs.fetch_add(delay, std::memory_order_relaxed);
                    AtomicMax(&job->maxClaimDelayNs, delay);
                }
#ifdef __linux__
                if (job->hasCpus) {
                    // The scheduler wakes a helper on an idle CPU of its set or, with none
                    // idle, queues it beside another render thread rather than on a CPU
                    // that a thread of lower priority keeps busy; two members sharing a
                    // CPU then run at half speed until a balancing pass, milliseconds
                    // later. For a member that is not known to be short, the helper holds
                    // to a free CPU of the set (moving there when its own CPU runs another
                    // helper's member or a caller), where it takes the CPU at once and
                    // stays; it goes back to the whole set before it sleeps.
                    cpu_set_t want;
                    if (cpu >= 0 && !IsShortMember(job->memberNs)) {
                        CPU_ZERO(&want);
                        CPU_SET(cpu, &want);
                    } else {
                        want = job->helperCpus;
                    }
                    home = job->helperCpus;
                    if (!haveMine || !CPU_EQUAL(&mine, &want)) {
                        if (sched_setaffinity(0, sizeof(want), &want) == 0) {
                            mine = want;
                            haveMine = true;
                        }
                    }
                    mySpinLimit = CPU_COUNT(&home);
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
                m_aRunning.fetch_add(1, std::memory_order_relaxed);
                const int64_t t0 = NowNs();
                RunMember(job, member);
                job->workNs.fetch_add(NowNs() - t0, std::memory_order_relaxed);
                m_aRunning.fetch_sub(1, std::memory_order_relaxed);
                job->onHelpers.fetch_sub(1, std::memory_order_relaxed);
                // The job may be gone as soon as the last member is counted.
                if (job->done.fetch_add(1, std::memory_order_acq_rel) + 1 == team) {
                    lk.lock();
                    lk.unlock();
                    m_CondDone.notify_all();
                }
                lk.lock();
                // The CPU counts as taken until here: a moment longer than the member ran.
                if (cpu >= 0) --m_aCpuTaken[cpu];
                continue;
            }
            const uint64_t seen = m_nWorkSeq;
            lk.unlock();
            // Spin only while the spinning helpers and those running members leave a CPU
            // of this helper's set to the callers: with more helpers than CPUs (a narrow
            // CPU set, several callers) spinners would otherwise take the working threads'
            // share.
            const int spinners = m_aSpinning.fetch_add(1, std::memory_order_relaxed);
            if (spinners + 1 + m_aRunning.load(std::memory_order_relaxed) < mySpinLimit)
                SpinWhile(kHelperSpinNs, [&] { return m_aWorkSeq.load(std::memory_order_acquire) == seen; });
            m_aSpinning.fetch_sub(1, std::memory_order_relaxed);
#ifdef __linux__
            if (haveMine && !CPU_EQUAL(&mine, &home) && m_aWorkSeq.load(std::memory_order_acquire) == seen) {
                if (sched_setaffinity(0, sizeof(home), &home) == 0) mine = home;
            }
#endif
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
    std::atomic<int> m_aSpinning{0};  // helpers spinning for work
    std::atomic<int> m_aRunning{0};   // helpers running a member
#ifdef __linux__
    unsigned short m_aCpuTaken[CPU_SETSIZE] = {};  // helpers running a member, per CPU
#else
    unsigned short m_aCpuTaken[1] = {};
#endif
    int m_nDemand = 0;
    int m_nCap = 0;
    int m_nStarted = 0;
    std::atomic<int> m_aStarted{0};
    bool m_bStopping = false;
    pid_t m_pid;
    std::thread* m_pThreads[kMaxHelpers] = {};
};

std::atomic<Pool*> Pool::gForkPool{nullptr};

Pool& GetPool() {
    static Pool pool;
    return pool;
}

}  // namespace

int PickHelperCpu(const bool* helperCpus, const bool* callerOn, const unsigned short* taken, int cpuCount,
                  int here, int64_t memberNs) {
    auto isFree = [&](int c) { return helperCpus[c] && !callerOn[c] && taken[c] == 0; };
    const bool hereFree = here >= 0 && here < cpuCount && isFree(here);
    if (IsShortMember(memberNs)) {
        if (hereFree) return here;
        return here < 0 ? -1 : kLeaveToCaller;
    }
    if (hereFree) return here;
    for (int c = 0; c < cpuCount; ++c)
        if (isFree(c)) return c;
    return -1;
}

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

bool RunTeam(int team, TeamFn fn, void* ctx) { return RunLoopTeam(team, fn, ctx, 0); }

bool RunLoopTeam(int team, TeamFn fn, void* ctx, int64_t iterations) {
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
    return GetPool().Run(team, fn, ctx, iterations);
}

void SetMemoSlotForTest(int slot) {
    gMemoSlotForTest.store(slot >= 0 && slot < kMemoSlots ? slot : -1, std::memory_order_relaxed);
}

int HelperCount() { return GetPool().Started(); }

void SetWaitAccounting(bool on) { gAccounting.store(on, std::memory_order_relaxed); }

int TakeWaitAccounting(RegionStats* out, int max) {
    std::lock_guard<std::mutex> lk(gAccountingMutex);
    const int n = gRegionCount;
    // Largest caller wait first (a selection sort: the table is small and this is a diagnostic).
    for (int i = 0; i < n; ++i) {
        int best = i;
        for (int j = i + 1; j < n; ++j)
            if (gRegions[j].callerWaitNs > gRegions[best].callerWaitNs) best = j;
        const RegionStats t = gRegions[i];
        gRegions[i] = gRegions[best];
        gRegions[best] = t;
    }
    for (int i = 0; i < n && i < max && out != nullptr; ++i) out[i] = gRegions[i];
    gRegionCount = 0;
    return n;
}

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
