// Worker pool: 256 job slots, run queue, dependency links, pre-split or work-stealing index
// ranges, helping submitters and waiters.
//
// Locks: the slot mutex guards slots, ids, references, dependency links and counters (paired with
// the done condition, which also wakes a starter waiting for its threads to register); the queue
// mutex guards the run queue and the workers inside a job (paired with the work condition); the
// range mutex serialises range stealing. Lock order: slot, then queue. A worker never takes the
// slot mutex while it holds the queue mutex.
#include "motion/common/ComWorkerPool.h"

#include <sched.h>
#include <string.h>

#include "motion/common/ComSys.h"
#include "motion/common/ComWorkerPoolTesting.h"

namespace {

// The tests' hook before a job's completion (ComWorkerPoolTesting.h).
void (*gCompletionHook)(void*, uint32_t) = nullptr;
void* gCompletionHookArg = nullptr;
// The tests' hook on a starter's way to block until its threads have registered.
void (*gRegistrationHook)(void*, const ComWorkerPool*, int32_t) = nullptr;
void* gRegistrationHookArg = nullptr;
// The tests' hook at the start of a step (ComWorkerPoolTesting.h).
void (*gStepHook)(void*, ComWorkerPool*, const char*) = nullptr;
void* gStepHookArg = nullptr;

ComPoolJob* const kLeftQueue = reinterpret_cast<ComPoolJob*>(static_cast<uintptr_t>(1));
ComPoolDepLink* const kFinished = reinterpret_cast<ComPoolDepLink*>(static_cast<uintptr_t>(1));

inline bool isStarted(const ComWorkerPool* p) { return (__atomic_load_n(&p->flags, __ATOMIC_ACQUIRE) & 1u) != 0; }

inline ComPoolJob* slotOf(ComWorkerPool* p, uint32_t id) { return &p->slots[id & (COM_POOL_SLOTS - 1)]; }

// The run-queue head is written under the queue mutex, always with an atomic store, so that an
// idle thread may watch it without the lock before it blocks.
inline void setQueueHead(ComWorkerPool* p, ComPoolJob* job) { __atomic_store_n(&p->queueHead, job, __ATOMIC_RELEASE); }
inline bool queueNonEmpty(ComWorkerPool* p) { return __atomic_load_n(&p->queueHead, __ATOMIC_ACQUIRE) != nullptr; }

// Idle threads watch for work (workers) or for their jobs' completion (waiters) this long before
// they block: a blocked thread takes tens of microseconds to wake, and a dispatcher pays a system
// call to wake it, while the jobs of one frame follow each other within microseconds. Between
// short bursts of polling the thread yields its processor, so that on a busy machine the spin
// does not hold back threads that have work.
const int64_t kSpinNs = 50000;

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

// Calls done() until it holds or the spin time has passed; true when it held.
template <typename Pred>
bool spinFor(Pred done) {
    const int64_t start = ComTime_nowNs();
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (done()) return true;
            cpuRelax();
        }
        sched_yield();
        const int64_t now = ComTime_nowNs();
        if (now == 0 || now - start > kSpinNs) return done();
    }
}

inline bool jobFinished(ComWorkerPool* p, uint32_t id) {
    ComPoolJob* s = slotOf(p, id);
    if (__atomic_load_n(&s->id, __ATOMIC_ACQUIRE) != id) return true;
    return __atomic_load_n(&s->dependents, __ATOMIC_ACQUIRE) == kFinished;
}

bool idsFinished(ComWorkerPool* p, int32_t n, const uint32_t* ids) {
    for (int32_t i = 0; i < n; ++i)
        if (ids[i] != 0 && !jobFinished(p, ids[i])) return false;
    return true;
}

int32_t workerIndexOf(ComWorkerPool* p, bool* poolThread) {
    uintptr_t self = ComThread_self();
    int32_t lo = 0, hi = p->threadCount - 1;
    while (lo <= hi) {
        int32_t mid = (lo + hi) / 2;
        uintptr_t t = p->regThread[mid];
        if (t == self) {
            if (poolThread) *poolThread = true;
            return p->regIndex[mid];
        }
        if (t < self) lo = mid + 1;
        else hi = mid - 1;
    }
    if (poolThread) *poolThread = false;
    return p->active.callerParticipates ? 0 : -1;
}

// Under the queue mutex.
void appendRun(ComWorkerPool* p, ComPoolJob* job) {
    if (p->queueHead == &p->stopMarker) return;  // stopped: queued work is abandoned
    job->next = nullptr;
    bool wasEmpty = p->queueHead == nullptr;
    if (p->queueTail) p->queueTail->next = job;
    else setQueueHead(p, job);
    p->queueTail = job;
    if (wasEmpty) ComCond_broadcast(&p->workCond);
}

// Under the queue mutex.
void removeHead(ComWorkerPool* p, ComPoolJob* job) {
    setQueueHead(p, job->next);
    if (!p->queueHead) p->queueTail = nullptr;
    job->next = kLeftQueue;
    ++p->taken;
}

// Under the slot mutex.
void freeSlot(ComWorkerPool* p, ComPoolJob* job) {
    __atomic_store_n(&job->id, job->id + 1u, __ATOMIC_RELEASE);
    ++p->freeSlots;
}

// Completion of a job by the last worker out (takes the slot mutex, and the queue mutex inside it
// to append ready dependents).
void completeJob(ComWorkerPool* p, ComPoolJob* job) {
    ComMutex_lock(&p->slotMutex);
    uint32_t st = job->status;
    ComPoolDepLink* l = job->dependents;
    while (l && l != kFinished) {
        ComPoolDepLink* next = l->next;
        ComPoolJob* dep = l->job;
        dep->status |= st;
        if (--dep->depPending == 0) {
            ComMutex_lock(&p->queueMutex);
            appendRun(p, dep);
            ComMutex_unlock(&p->queueMutex);
        }
        l->next = p->freeLinks;
        l->job = nullptr;
        p->freeLinks = l;
        ++p->freeLinkCount;
        l = next;
    }
    job->dependentsTail = nullptr;
    __atomic_store_n(&job->dependents, kFinished, __ATOMIC_RELEASE);
    ++p->finished;
    ComCond_broadcast(&p->doneCond);
    if (job->references == 0) freeSlot(p, job);
    ComMutex_unlock(&p->slotMutex);
}

void prepareRanges(ComWorkerPool* p, ComPoolJob* job) {
    int32_t wc = p->active.workerCount;
    job->ranges = job->rangeStore;
    if (p->active.singleRange) {
        job->ranges[0].start = 0;
        job->ranges[0].end = job->count;
        for (int32_t i = 1; i < wc; ++i) {
            job->ranges[i].start = 0;
            job->ranges[i].end = 0;
        }
        return;
    }
    int32_t base = job->count / wc, rest = job->count % wc, a = 0, start = 0;
    for (int32_t i = 0; i < wc; ++i) {
        int32_t extra = 0;
        if (a + rest >= wc) {
            extra = 1;
            a = a + rest - wc;
        } else {
            a = a + rest;
        }
        job->ranges[i].start = start;
        job->ranges[i].end = start + base + extra;
        start += base + extra;
    }
}

uint32_t runPreSplit(ComWorkerPool* p, ComPoolJob* job, const ComJobContext* ctx, uint32_t mask, uint32_t* bound) {
    int32_t wc = p->active.workerCount;
    uint32_t st = 0;
    int32_t own = ctx->workerIndex % wc;
    for (int32_t k = 0; k < wc; ++k) {
        ComPoolRange* r = &job->ranges[(own + k) % wc];
        if (__atomic_load_n(&r->start, __ATOMIC_RELAXED) < r->end)
            st |= job->wrapper(ctx, job->argument, &r->start, r->end, mask, bound);
    }
    return st;
}

uint32_t runStealing(ComWorkerPool* p, ComPoolJob* job, const ComJobContext* ctx, uint32_t mask, uint32_t* bound) {
    int32_t wc = p->active.workerCount;
    ComPoolRange* mine = &job->ranges[ctx->workerIndex % wc];
    uint32_t st = 0;
    for (;;) {
        ComMutex_lock(&p->rangeMutex);
        int32_t myEnd = mine->end;
        ComMutex_unlock(&p->rangeMutex);
        if (__atomic_load_n(&mine->start, __ATOMIC_RELAXED) < myEnd)
            st |= job->wrapper(ctx, job->argument, &mine->start, myEnd, mask, bound);
        // Own range exhausted: take the lower half of the range with the most indices left.
        bool stole = false;
        ComMutex_lock(&p->rangeMutex);
        for (int attempt = 0; attempt < 3 && !stole; ++attempt) {
            ComPoolRange* victim = nullptr;
            int32_t best = 0;
            for (int32_t i = 0; i < wc; ++i) {
                ComPoolRange* r = &job->ranges[i];
                int32_t left = r->end - __atomic_load_n(&r->start, __ATOMIC_RELAXED);
                if (r != mine && left > best) {
                    best = left;
                    victim = r;
                }
            }
            if (!victim) break;
            int32_t s = __atomic_load_n(&victim->start, __ATOMIC_RELAXED);
            int32_t e = victim->end;
            if (s >= e) continue;
            int32_t mid = static_cast<int32_t>((static_cast<int64_t>(s) + e + 1) / 2);
            if (__atomic_compare_exchange_n(&victim->start, &s, mid, false, __ATOMIC_ACQ_REL, __ATOMIC_RELAXED)) {
                mine->end = mid;
                __atomic_store_n(&mine->start, s, __ATOMIC_RELAXED);
                stole = true;
            }
        }
        ComMutex_unlock(&p->rangeMutex);
        if (!stole) break;
    }
    return st;
}

// The CPU set a helping thread had before the pool bound it: read before the first binding, put
// back when the thread stops helping, since a helping thread belongs to the caller.
struct HelperCpus {
    bool helper;
    bool taken = false;
    bool valid = false;
    cpu_set_t set;
    explicit HelperCpus(bool isHelper) : helper(isHelper) {}
    uint32_t bind(uint32_t mask) {
        if (helper && !taken) {
            taken = true;
            CPU_ZERO(&set);
            valid = sched_getaffinity(0, sizeof set, &set) == 0;
        }
        return ComSys_bindCpu(nullptr, mask);
    }
    void restore() {
        if (valid) sched_setaffinity(0, sizeof set, &set);
        taken = valid = false;
    }
};

// The job loop: run by pool threads (without ids, until the stop marker) and by helping threads
// (until their ids have finished or no job is queued). A helping thread leaves with the CPU set it
// came with.
uint32_t jobLoop(ComWorkerPool* p, int32_t widx, bool poolThread, int32_t nIds, const uint32_t* ids) {
    const ComWorkerPoolConfig& c = p->active;
    HelperCpus cpus(!poolThread);
    uint32_t jobMask = 0;
    if (c.bindEachWorker && p->cpuListLength > 0)
        jobMask = 1u << p->cpuList[widx & 31];
    else if (c.cpuMask)
        jobMask = c.cpuMask;
    if (jobMask) cpus.bind(jobMask);
    uint32_t defMask = c.cpuMask ? c.cpuMask : 0xFFFFFFFFu;
    ComMutex_lock(&p->queueMutex);
    for (;;) {
        ComPoolJob* job;
        for (;;) {
            job = p->queueHead;
            if (job == &p->stopMarker) goto out;
            if (!poolThread) {
                if (!isStarted(p)) goto out;
                if (nIds > 0 && idsFinished(p, nIds, ids)) goto out;
                if (!job) goto out;  // nothing queued: the helper returns to its own wait
            }
            if (job) break;
            if (poolThread) {
                ComMutex_unlock(&p->queueMutex);
                spinFor([p] { return queueNonEmpty(p); });
                ComMutex_lock(&p->queueMutex);
                // Work queued while the lock was free (its wake-up found no one waiting) is taken now.
                if (p->queueHead) continue;
            }
            ComCond_wait(&p->workCond);
        }
        ++job->active;
        if (!job->prepared) {
            job->prepared = 1;
            if (job->count == 0) removeHead(p, job);
            else prepareRanges(p, job);
        }
        uint32_t st = 0;
        if (!job->wrapper) {
            // a job without work
        } else if (job->status != 0) {
            job->status |= COM_S_NOT_RUN;  // a dependency failed: skip the work
        } else {
            ComJobContext ctx;
            ctx.pool = p;
            ctx.workerIndex = widx;
            ctx.count = job->count;
            ctx.id = job->id;
            ComMutex_unlock(&p->queueMutex);
            uint32_t mask = job->count ? jobMask : defMask;
            uint32_t bound = 1;
            if (mask) bound = cpus.bind(mask) == COM_OK ? 1u : 0u;
            if (job->count == 0) {
                int32_t counter = 0;
                st = job->wrapper(&ctx, job->argument, &counter, 1, mask, &bound);
            } else if (c.singleRange) {
                st = runStealing(p, job, &ctx, mask, &bound);
            } else {
                st = runPreSplit(p, job, &ctx, mask, &bound);
            }
            ComMutex_lock(&p->queueMutex);
        }
        job->status |= st;
        if (p->queueHead == job) removeHead(p, job);
        if (--job->active == 0 && job->next == kLeftQueue) {
            ComMutex_unlock(&p->queueMutex);
            if (void (*hook)(void*, uint32_t) = __atomic_load_n(&gCompletionHook, __ATOMIC_ACQUIRE))
                hook(__atomic_load_n(&gCompletionHookArg, __ATOMIC_RELAXED), job->id);
            completeJob(p, job);
            ComMutex_lock(&p->queueMutex);
        }
    }
out:
    ComMutex_unlock(&p->queueMutex);
    cpus.restore();
    return COM_OK;
}

uint32_t workerMain(void* arg) {
    ComWorkerPool* p = static_cast<ComWorkerPool*>(arg);
    int32_t idx = __atomic_fetch_add(&p->workerIndexCounter, 1, __ATOMIC_ACQ_REL);
    int32_t pos = idx - (p->active.callerParticipates ? 1 : 0);
    p->regThread[pos] = ComThread_self();
    p->regIndex[pos] = idx;
    // The last thread to register wakes the starter, which may have stopped spinning and blocked.
    if (__atomic_add_fetch(&p->startedThreads, 1, __ATOMIC_ACQ_REL) == p->threadCount) {
        ComMutex_lock(&p->slotMutex);
        ComCond_broadcast(&p->doneCond);
        ComMutex_unlock(&p->slotMutex);
    }
    if (p->active.threadStart) p->active.threadStart(p->active.userData);
    uint32_t r = jobLoop(p, idx, true, 0, nullptr);
    if (p->active.threadEnd) p->active.threadEnd(p->active.userData);
    return r;
}

uint32_t waitIds(ComWorkerPool* p, int32_t n, const uint32_t* ids, bool all) {
    int32_t widx = workerIndexOf(p, nullptr);
    uintptr_t self = ComThread_self();
    uint32_t st = ComMutex_lock(&p->slotMutex);
    if (st) return st;
    for (;;) {
        bool done = all ? (p->finished == p->submitted) : idsFinished(p, n, ids);
        if (done) break;
        if (widx >= 0 && (p->recursion[widx] == 0 || p->owner[widx] == self)) {
            ++p->recursion[widx];
            p->owner[widx] = self;
            ComMutex_unlock(&p->slotMutex);
            jobLoop(p, widx, false, all ? 0 : n, ids);
            ComMutex_lock(&p->slotMutex);
            if (--p->recursion[widx] == 0) p->owner[widx] = 0;
            done = all ? (p->finished == p->submitted) : idsFinished(p, n, ids);
            if (done) break;
        }
        if (!isStarted(p)) break;
        if (!all) {
            // Spin while the awaited jobs run; queued work sends a waiter that may help back to it.
            const bool canHelp = widx >= 0 && (p->recursion[widx] == 0 || p->owner[widx] == self);
            auto ready = [p, n, ids, canHelp] {
                return idsFinished(p, n, ids) || !isStarted(p) || (canHelp && queueNonEmpty(p));
            };
            ComMutex_unlock(&p->slotMutex);
            spinFor(ready);
            ComMutex_lock(&p->slotMutex);
            // Checked again under the lock: a completion signalled while it was free is not missed.
            if (ready()) continue;
        }
        uint32_t w = ComCond_timedWait(&p->doneCond, p->active.timeoutMs);
        if (w) {
            // Time ran out: report it unless the awaited jobs finished meanwhile.
            done = all ? (p->finished == p->submitted) : idsFinished(p, n, ids);
            if (!done) st = w;
            break;
        }
    }
    ComMutex_unlock(&p->slotMutex);
    // A thread that helped has its own CPU set back already (the job loop restores it): it is not
    // rebound to callerCpuMask or to all CPUs, which would override the set its owner gave it.
    return st;
}

// True when the job is reachable from the run-queue head (under the queue mutex).
bool inRunQueue(ComWorkerPool* p, const ComPoolJob* job) {
    for (ComPoolJob* q = p->queueHead; q && q != &p->stopMarker; q = q->next)
        if (q == job) return true;
    return false;
}

// Under the queue mutex: unlinks a queued job that no worker has entered.
void unlinkQueued(ComWorkerPool* p, ComPoolJob* job) {
    ComPoolJob* prev = nullptr;
    for (ComPoolJob* q = p->queueHead; q != job; q = q->next) prev = q;
    if (prev) prev->next = job->next;
    else setQueueHead(p, job->next);
    if (p->queueTail == job) p->queueTail = prev;
    job->next = kLeftQueue;
    ++p->taken;
}

uint32_t runInline(const ComTaskEntry* entry, void* arg, int32_t count, bool onlyMode0) {
    ComJobContext ctx;
    ctx.pool = nullptr;
    ctx.workerIndex = 0;
    ctx.count = count;
    ctx.id = 0;
    uint32_t st = 0;
    if (entry->mode == 0) {
        st = reinterpret_cast<ComTaskBodyOnce>(entry->body)(arg, &ctx);
    } else if (onlyMode0) {
        return COM_OK;
    } else if (entry->mode == 1) {
        ComTaskBodyIndex fn = reinterpret_cast<ComTaskBodyIndex>(entry->body);
        for (int32_t i = 0; i < count; ++i) st |= fn(arg, i, &ctx);
    } else if (entry->mode == 2) {
        if (count >= 1) st = reinterpret_cast<ComTaskBodyRange>(entry->body)(arg, 0, count, &ctx);
    }
    return st;
}

uint32_t checkArgs(const ComTaskEntry* entry, int32_t count, int32_t depCount, const uint32_t* depIds) {
    if (count < 0 || depCount < 0) return COM_E_INVALID_ARG;
    if (entry && !entry->wrapper) return COM_E_INVALID_ARG;
    if (depCount > 0 && !depIds) return COM_E_INVALID_ARG;
    return COM_OK;
}

uint32_t enqueue(ComWorkerPool* p, const ComTaskEntry* entry, void* arg, int32_t count, int32_t n,
                 const uint32_t* deps, uint32_t* outId) {
    ComTaskWrapper wrapper = (entry && (count > 0 || entry->mode == 0)) ? entry->wrapper : nullptr;
    uint32_t st = ComMutex_lock(&p->slotMutex);
    if (st) return st;
    while (p->freeSlots == 0) {
        if (!isStarted(p)) {
            ComMutex_unlock(&p->slotMutex);
            return COM_OK;
        }
        int32_t widx = workerIndexOf(p, nullptr);
        if (widx >= 0) {
            ComMutex_lock(&p->queueMutex);
            ComPoolJob* head = p->queueHead;
            uint32_t hid = (head && head != &p->stopMarker) ? head->id : 0;
            ComMutex_unlock(&p->queueMutex);
            if (hid) {
                ComMutex_unlock(&p->slotMutex);
                jobLoop(p, widx, false, 1, &hid);
                ComMutex_lock(&p->slotMutex);
                continue;
            }
        }
        uint32_t w = ComCond_timedWait(&p->doneCond, p->active.timeoutMs);
        if (w && p->freeSlots == 0) {
            ComMutex_unlock(&p->slotMutex);
            return w;
        }
    }
    // Dependency links are reserved up front, so that a submission never waits for one while
    // holding the slot mutex.
    if (n > p->freeLinkCount) {
        ComMutex_unlock(&p->slotMutex);
        return COM_E_NO_MEMORY;
    }
    uint32_t id;
    for (;;) {
        id = ++p->nextId;
        if (id == 0) continue;
        ComPoolJob* s = slotOf(p, id);
        if ((s->id & (COM_POOL_SLOTS - 1)) != (id & (COM_POOL_SLOTS - 1))) break;  // free slot
    }
    ComPoolJob* job = slotOf(p, id);
    --p->freeSlots;
    job->next = nullptr;
    job->status = 0;
    job->references = 0;
    job->depPending = 0;
    job->active = 0;
    job->count = count;
    job->wrapper = wrapper;
    job->argument = arg;
    job->ranges = nullptr;
    job->dependentsTail = nullptr;
    job->prepared = 0;
    __atomic_store_n(&job->dependents, static_cast<ComPoolDepLink*>(nullptr), __ATOMIC_RELAXED);
    __atomic_store_n(&job->id, id, __ATOMIC_RELEASE);
    for (int32_t i = 0; i < n; ++i) {
        uint32_t d = deps[i];
        if (d == 0 || d == id) continue;
        ComPoolJob* ds = slotOf(p, d);
        if (ds->id != d || ds->dependents == kFinished) continue;
        if (ds->dependentsTail && ds->dependentsTail->job == job) continue;
        ComPoolDepLink* l = p->freeLinks;
        p->freeLinks = l->next;
        --p->freeLinkCount;
        l->next = nullptr;
        l->job = job;
        if (ds->dependentsTail) ds->dependentsTail->next = l;
        else __atomic_store_n(&ds->dependents, l, __ATOMIC_RELEASE);
        ds->dependentsTail = l;
        ++job->depPending;
    }
    ++p->submitted;
    if (outId) {
        *outId = id;
        job->references = 1;
    }
    bool ready = job->depPending == 0;
    if (ready) {
        ComMutex_lock(&p->queueMutex);
        appendRun(p, job);
        ComMutex_unlock(&p->queueMutex);
    }
    ComMutex_unlock(&p->slotMutex);
    return COM_OK;
}

// Closes the pool's locks and conditions, the conditions first; the statuses or-ed together.
uint32_t closeSyncObjects(ComWorkerPool* p) {
    uint32_t st = ComCond_close(&p->doneCond);
    st |= ComCond_close(&p->workCond);
    st |= ComMutex_close(&p->rangeMutex);
    st |= ComMutex_close(&p->queueMutex);
    st |= ComMutex_close(&p->slotMutex);
    return st;
}

inline bool allRegistered(ComWorkerPool* p) {
    return __atomic_load_n(&p->startedThreads, __ATOMIC_ACQUIRE) >= p->threadCount;
}

// Waits until every created pool thread has registered. The threads usually register within
// microseconds, so the starter first watches the counter for a short while; then it blocks on the
// done condition until the last one wakes it. It never spins for longer: a starter of real-time
// priority would keep workers of ordinary priority (reset when they were created) from running on
// its CPU, and so from registering, until the kernel's real-time throttling stepped in, or for ever.
uint32_t awaitRegistrations(ComWorkerPool* p) {
    if (spinFor([p] { return allRegistered(p); })) return COM_OK;
    // The tests' hook, read once for both of its points.
    void (*const hook)(void*, const ComWorkerPool*, int32_t) = __atomic_load_n(&gRegistrationHook, __ATOMIC_ACQUIRE);
    void* const hookArg = hook ? __atomic_load_n(&gRegistrationHookArg, __ATOMIC_RELAXED) : nullptr;
    if (hook) hook(hookArg, p, COM_POOL_REGISTRATION_BEFORE_LOCK);
    uint32_t st = ComMutex_lock(&p->slotMutex);
    if (st) return st;
    // The count is read under the lock: the last thread to register counts itself and then wakes
    // the starter under the lock, so a count found short here is followed by a wake-up that the
    // wait receives.
    while (!st && !allRegistered(p)) {
        if (hook) hook(hookArg, p, COM_POOL_REGISTRATION_BEFORE_WAIT);
        st = ComCond_wait(&p->doneCond);
    }
    return st | ComMutex_unlock(&p->slotMutex);
}

// A start that cannot complete: the stop marker sends the created threads out of their job loops,
// they are joined and the system objects closed. Returns st ORed with the joins' statuses.
uint32_t abandonStart(ComWorkerPool* p, int32_t created, uint32_t st) {
    ComMutex_lock(&p->queueMutex);
    setQueueHead(p, &p->stopMarker);
    p->queueTail = nullptr;
    ComCond_broadcast(&p->workCond);
    ComMutex_unlock(&p->queueMutex);
    for (int32_t i = 0; i < created; ++i) st |= ComThread_join(&p->threads[i]);
    closeSyncObjects(p);
    return st;
}

}  // namespace

uint32_t ComTask_runIndices(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                            uint32_t* bound, ComTaskBodyIndex fn) {
    uint32_t st = 0;
    for (;;) {
        int32_t i = __atomic_fetch_add(counter, 1, __ATOMIC_RELAXED);
        if (i >= end) break;
        if (bound && *bound == 0) {
            if (cpuMask == 0 || ComSys_bindCpu(nullptr, cpuMask) == COM_OK) *bound = 1;
        }
        st |= fn(arg, i, ctx);
    }
    return st;
}

void ComWorkerPool_setCompletionHookForTest(void (*hook)(void*, uint32_t), void* arg) {
    __atomic_store_n(&gCompletionHookArg, arg, __ATOMIC_RELAXED);
    __atomic_store_n(&gCompletionHook, hook, __ATOMIC_RELEASE);
}

void ComWorkerPool_setRegistrationHookForTest(void (*hook)(void*, const ComWorkerPool*, int32_t), void* arg) {
    __atomic_store_n(&gRegistrationHookArg, arg, __ATOMIC_RELAXED);
    __atomic_store_n(&gRegistrationHook, hook, __ATOMIC_RELEASE);
}

void ComWorkerPool_setStepHookForTest(void (*hook)(void*, ComWorkerPool*, const char*), void* arg) {
    __atomic_store_n(&gStepHookArg, arg, __ATOMIC_RELAXED);
    __atomic_store_n(&gStepHook, hook, __ATOMIC_RELEASE);
}

void ComWorkerPool_enterStep(ComWorkerPool* pool, const char* step) {
    if (void (*hook)(void*, ComWorkerPool*, const char*) = __atomic_load_n(&gStepHook, __ATOMIC_ACQUIRE))
        hook(__atomic_load_n(&gStepHookArg, __ATOMIC_RELAXED), pool, step);
}

uint32_t ComWorkerPool_settle(ComWorkerPool* p, uint32_t id) {
    if (!p || id == 0) return COM_OK;
    uint32_t st = ComMutex_lock(&p->slotMutex);
    if (st) return st;
    for (;;) {
        ComPoolJob* job = slotOf(p, id);
        if (job->id != id || job->dependents == kFinished) break;
        ComMutex_lock(&p->queueMutex);
        const bool idle = job->active == 0;
        const bool queued = idle && inRunQueue(p, job);
        // Taken from the queue by a worker and left by its last one, which is on its way to
        // completing it (it waits for the slot mutex this call holds).
        const bool completing = idle && job->next == kLeftQueue;
        if (queued) unlinkQueued(p, job);
        ComMutex_unlock(&p->queueMutex);
        if (queued) {
            // No worker can reach it any more: it finishes without running.
            job->status |= COM_S_NOT_RUN;
            completeJob(p, job);
            break;
        }
        // Out of the queue with no worker inside and none completing it: a stop abandoned it, and
        // nothing runs its work again. A job still waiting for its dependencies is queued when they
        // finish and taken back then.
        if (idle && !completing && job->depPending == 0) break;
        // Running, or being completed: wait for it to finish. The completion broadcasts the done
        // condition; the bound only makes the check repeat, the time running out ends nothing.
        ComCond_timedWait(&p->doneCond, p->active.timeoutMs > 0 ? p->active.timeoutMs : 1);
    }
    return ComMutex_unlock(&p->slotMutex);
}

uint32_t ComWorkerPool_setDefaultConfig(ComWorkerPoolConfig* c) {
    if (!c) return COM_E_INVALID_ARG;
    memset(c, 0, sizeof *c);
    c->callerParticipates = 1;
    c->timeoutMs = 3000;
    return COM_OK;
}

uint32_t ComWorkerPool_init(ComWorkerPool* p, ComHeap* heap) {
    if (!p) return COM_E_INVALID_ARG;
    memset(p, 0, sizeof *p);
    p->heap = heap;
    uint32_t st = ComMutex_construct(&p->slotMutex, heap);
    if (!st) st = ComMutex_construct(&p->queueMutex, heap);
    if (!st) st = ComMutex_construct(&p->rangeMutex, heap);
    if (!st) st = ComCond_construct(&p->workCond, heap);
    if (!st) st = ComCond_construct(&p->doneCond, heap);
    for (int i = 0; i < COM_POOL_MAX_WORKERS && !st; ++i) st = ComThread_construct(&p->threads[i], heap);
    ComWorkerPool_setDefaultConfig(&p->requested);
    return st;
}

uint32_t ComWorkerPool_getConfig(const ComWorkerPool* p, ComWorkerPoolConfig* out) {
    if (!out) return COM_E_INVALID_ARG;
    if (p && isStarted(p)) {
        *out = p->active;
        return COM_OK;
    }
    ComWorkerPool_setDefaultConfig(out);
    out->workerCount = 1;
    return COM_OK;
}

uint32_t ComWorkerPool_start(ComWorkerPool* p) {
    if (!p) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    if (isStarted(p)) {
        st = ComWorkerPool_stop(p);
        if (st) return st;
    }
    ComWorkerPoolConfig c = p->requested;
    if (c.workerCount < 1) c.workerCount = ComSys_cpuCount(nullptr);
    if (c.workerCount >= 17) {
        c.workerCount = 16;
        c.cpuMask = 0;
        c.callerCpuMask = 0;
        c.bindEachWorker = 0;
    } else if (c.workerCount < 1) {
        c.workerCount = 1;
    }
    p->active = c;
    p->threadCount = c.callerParticipates ? c.workerCount - 1 : c.workerCount;
    // CPU list: set bits from bit 31 down to 0, repeated cyclically over 32 entries.
    uint32_t mask = c.cpuMask;
    if (c.bindEachWorker && mask == 0) mask = c.workerCount >= 32 ? 0xFFFFFFFFu : ((1u << c.workerCount) - 1u);
    memset(p->cpuList, 0, sizeof p->cpuList);
    p->cpuListLength = 0;
    if (mask) {
        uint8_t bits[32];
        int nb = 0;
        for (int b = 31; b >= 0; --b)
            if (mask & (1u << b)) bits[nb++] = static_cast<uint8_t>(b);
        for (int i = 0; i < 32; ++i) p->cpuList[i] = bits[i % nb];
        p->cpuListLength = 32;
        if (c.bindEachWorker) p->active.cpuMask = c.cpuMask;
    }
    for (int s = 0; s < COM_POOL_SLOTS; ++s) {
        memset(&p->slots[s], 0, sizeof p->slots[s]);
        p->slots[s].id = static_cast<uint32_t>(s + 1);
    }
    memset(&p->stopMarker, 0, sizeof p->stopMarker);
    p->freeSlots = COM_POOL_SLOTS;
    p->nextId = 0;
    p->freeLinks = nullptr;
    for (int i = COM_POOL_LINKS - 1; i >= 0; --i) {
        p->links[i].job = nullptr;
        p->links[i].next = p->freeLinks;
        p->freeLinks = &p->links[i];
    }
    p->freeLinkCount = COM_POOL_LINKS;
    setQueueHead(p, nullptr);
    p->queueTail = nullptr;
    p->submitted = p->taken = p->finished = 0;
    memset(p->recursion, 0, sizeof p->recursion);
    memset(p->owner, 0, sizeof p->owner);
    memset(p->regThread, 0, sizeof p->regThread);
    memset(p->regIndex, 0, sizeof p->regIndex);
    st = ComMutex_create(&p->slotMutex, COM_MUTEX_RECURSIVE);
    if (!st) st = ComMutex_create(&p->queueMutex, COM_MUTEX_RECURSIVE);
    if (!st) st = ComMutex_create(&p->rangeMutex, COM_MUTEX_RECURSIVE);
    if (!st) st = ComCond_create(&p->workCond, &p->queueMutex);
    if (!st) st = ComCond_create(&p->doneCond, &p->slotMutex);
    if (st) {
        closeSyncObjects(p);
        return st;
    }
    p->workerIndexCounter = c.callerParticipates ? 1 : 0;
    p->startedThreads = 0;
    int32_t created = 0;
    for (; created < p->threadCount; ++created) {
        st = ComThread_create(&p->threads[created], workerMain, p);
        if (st) break;
    }
    if (st) return abandonStart(p, created, st);
    st = awaitRegistrations(p);
    if (st) return abandonStart(p, created, st);
    // Sort the registration table by thread id (insertion sort) for the worker-index lookup.
    for (int32_t i = 1; i < p->threadCount; ++i) {
        uintptr_t t = p->regThread[i];
        int32_t x = p->regIndex[i];
        int32_t j = i - 1;
        while (j >= 0 && p->regThread[j] > t) {
            p->regThread[j + 1] = p->regThread[j];
            p->regIndex[j + 1] = p->regIndex[j];
            --j;
        }
        p->regThread[j + 1] = t;
        p->regIndex[j + 1] = x;
    }
    __atomic_fetch_or(&p->flags, 1u, __ATOMIC_RELEASE);
    return COM_OK;
}

uint32_t ComWorkerPool_stop(ComWorkerPool* p) {
    if (!p) return COM_E_INVALID_ARG;
    if (!isStarted(p)) return COM_OK;
    __atomic_fetch_and(&p->flags, ~1u, __ATOMIC_ACQ_REL);
    uint32_t st = ComMutex_lock(&p->queueMutex);
    setQueueHead(p, &p->stopMarker);
    p->queueTail = nullptr;
    st |= ComCond_broadcast(&p->workCond);
    st |= ComMutex_unlock(&p->queueMutex);
    ComMutex_lock(&p->slotMutex);
    ComCond_broadcast(&p->doneCond);
    ComMutex_unlock(&p->slotMutex);
    for (int32_t i = 0; i < p->threadCount; ++i) st |= ComThread_join(&p->threads[i]);
    st |= closeSyncObjects(p);
    p->threadCount = 0;
    return st;
}

uint32_t ComWorkerPool_finalize(ComWorkerPool* p) {
    if (!p) return COM_E_INVALID_ARG;
    uint32_t st = ComWorkerPool_stop(p);
    st |= ComMutex_destroy(&p->slotMutex);
    st |= ComMutex_destroy(&p->queueMutex);
    st |= ComMutex_destroy(&p->rangeMutex);
    st |= ComCond_destroy(&p->workCond);
    st |= ComCond_destroy(&p->doneCond);
    for (int i = 0; i < COM_POOL_MAX_WORKERS; ++i) st |= ComThread_destroy(&p->threads[i]);
    memset(p, 0, sizeof *p);
    return st;
}

int32_t ComWorkerPool_getWorkerCount(const ComWorkerPool* p) {
    if (!p || !isStarted(p)) return 1;
    return p->active.workerCount;
}

uint32_t ComParallelFor(ComWorkerPool* p, const ComTaskEntry* entry, void* arg, int32_t count) {
    uint32_t st = checkArgs(entry, count, 0, nullptr);
    if (st) return st;
    if (!entry) return COM_OK;
    if (!p) return runInline(entry, arg, count, false);
    if (count < 1 || !isStarted(p)) return COM_OK;
    uint32_t id = 0;
    st = enqueue(p, entry, arg, count, 0, nullptr, &id);
    if (st || id == 0) return st;
    ComMutex_lock(&p->slotMutex);
    ComPoolJob* job = slotOf(p, id);
    if (job->id == id && job->references > 0) {
        if (--job->references == 0 && job->dependents == kFinished) {
            ComCond_broadcast(&p->doneCond);
            freeSlot(p, job);
        }
    }
    ComMutex_unlock(&p->slotMutex);
    st = waitIds(p, 1, &id, false);
    // A failed wait (its time ran out) still reports the failure, but the call does not return
    // while a worker may run the job: the argument is usually the caller's stack record.
    if (st) ComWorkerPool_settle(p, id);
    return st;
}

uint32_t ComWorkerPool_submit(ComWorkerPool* p, const ComTaskEntry* entry, void* arg, int32_t count,
                              int32_t depCount, const uint32_t* depIds, uint32_t* outId) {
    uint32_t st = checkArgs(entry, count, depCount, depIds);
    if (st) return st;
    if (!p) return entry ? runInline(entry, arg, count, false) : COM_OK;
    if (!isStarted(p)) return COM_OK;
    return enqueue(p, entry, arg, count, depCount, depIds, outId);
}

uint32_t ComWorkerPool_submitDependent(ComWorkerPool* p, const ComTaskEntry* entry, void* arg, int32_t depCount,
                                       const uint32_t* depIds, uint32_t* outId) {
    uint32_t st = checkArgs(entry, 0, depCount, depIds);
    if (st) return st;
    if (!p) return entry ? runInline(entry, arg, 0, true) : COM_OK;
    if (!isStarted(p)) return COM_OK;
    return enqueue(p, entry, arg, 0, depCount, depIds, outId);
}

uint32_t ComWorkerPool_wait(ComWorkerPool* p, int32_t n, const uint32_t* ids) {
    if (n < 1 || !ids) return COM_E_INVALID_ARG;
    if (!p || !isStarted(p)) return COM_OK;
    return waitIds(p, n, ids, false);
}

uint32_t ComWorkerPool_waitAll(ComWorkerPool* p) {
    if (!p || !isStarted(p)) return COM_OK;
    return waitIds(p, 0, nullptr, true);
}

uint32_t ComWorkerPool_getJobStatus(ComWorkerPool* p, uint32_t id, uint32_t flags, uint32_t* out) {
    if (flags != 0 || !out) return COM_E_INVALID_ARG;
    if (!p || !isStarted(p)) {
        *out = 0;
        return COM_OK;
    }
    ComPoolJob* s = slotOf(p, id);
    if (__atomic_load_n(&s->id, __ATOMIC_ACQUIRE) != id) return COM_E_INVALID_STATE;
    if (__atomic_load_n(&s->dependents, __ATOMIC_ACQUIRE) == kFinished) {
        ComMutex_lock(&p->slotMutex);
        *out = s->status;
        ComMutex_unlock(&p->slotMutex);
    } else {
        *out = COM_S_PENDING;
    }
    return COM_OK;
}

uint32_t ComWorkerPool_addRef(ComWorkerPool* p, uint32_t id) {
    if (!p || !isStarted(p) || id == 0) return COM_OK;
    uint32_t st = ComMutex_lock(&p->slotMutex);
    if (st) return st;
    ComPoolJob* s = slotOf(p, id);
    if (s->id == id && s->references >= 1) ++s->references;
    else st = COM_E_INVALID_STATE;
    return st | ComMutex_unlock(&p->slotMutex);
}

uint32_t ComWorkerPool_release(ComWorkerPool* p, uint32_t id) {
    if (!p || !isStarted(p) || id == 0) return COM_OK;
    uint32_t st = ComMutex_lock(&p->slotMutex);
    if (st) return st;
    ComPoolJob* s = slotOf(p, id);
    if (s->id != id || s->references < 1) {
        st = COM_E_INVALID_STATE;
    } else if (--s->references == 0 && s->dependents == kFinished) {
        ComCond_broadcast(&p->doneCond);
        freeSlot(p, s);
    }
    return st | ComMutex_unlock(&p->slotMutex);
}

uint32_t ComWorkerPool_query(ComWorkerPool* /*p*/, const void* /*ignored*/, int32_t kind, uint64_t* out) {
    if (kind < 0 || kind > 3 || !out) return COM_E_INVALID_ARG;
    *out = 0;
    return COM_OK;
}

uint32_t ComWorkerPool_getSyncStorageSize(void) {
    return 4u * ComMutex_getSize(COM_MUTEX_RECURSIVE) + 2u * ComCond_getSize();
}
