/*
 * Runs work either on the group's own threads or through a worker pool, and supplies the bounded
 * blocking queue that carries work between them. In thread mode, callers post jobs to the posted
 * queue, a worker or a participating caller runs each one, and the finished item goes to the done
 * queue until join collects it. The posted queue holds three kinds of item: a job, the group
 * pointer itself (one range index), or the end sentinel that stops the workers. In pool mode each
 * run fills an entry of a pool record, which join later waits for and frees. The user settings
 * survive init and reset. The expected order is construct, adjust settings, init, post or run,
 * join or wait, then destroy.
 */
#include "motion/common/ComTaskGroup.h"

#include <string.h>

#include "motion/common/ComSys.h"

// ===================== blocking queue =====================
// A linked list with a dummy head whose cells are taken round-robin from an array of capacity + 2
// cells; producers and consumers have separate locks and meet only on the atomic count.

uint32_t ComBlockingQueue_construct(ComBlockingQueue* q, ComHeap* heap) {
    if (!q) return COM_E_INVALID_ARG;
    // Zeroing leaves cells null and count zero, which is what lets destroy and reset accept a
    // queue that was never initialised.
    memset(q, 0, sizeof *q);
    q->heap = heap;
    ComMutex_construct(&q->producerLock, heap);
    ComMutex_construct(&q->consumerLock, heap);
    ComCond_construct(&q->notFull, heap);
    ComCond_construct(&q->notEmpty, heap);
    return COM_OK;
}

uint32_t ComBlockingQueue_init(ComBlockingQueue* q, int32_t capacity) {
    if (!q || capacity < 1) return COM_E_INVALID_ARG;
    // Resetting first tears down any earlier queue. It fails, and init with it, if the old queue
    // still holds items.
    uint32_t st = ComBlockingQueue_reset(q);
    if (st) return st;
    st = ComMutex_create(&q->producerLock, COM_MUTEX_RECURSIVE);
    if (!st) st = ComMutex_create(&q->consumerLock, COM_MUTEX_RECURSIVE);
    if (!st) st = ComCond_create(&q->notFull, &q->producerLock);
    if (!st) st = ComCond_create(&q->notEmpty, &q->consumerLock);
    if (st) return st;
    // The list links at most capacity items plus the dummy head, so the ring of capacity + 2 cells
    // always has a free cell at nextCell. For example, capacity 4 gives 6 cells.
    uint64_t bytes = (static_cast<uint64_t>(capacity) + 2u) * sizeof(ComQueueCell);
    // Caps the byte count so that it fits the 32-bit size passed to the heap.
    if (bytes > 0xFFFFFFF0ull) return COM_E_NO_MEMORY;
    q->cells = static_cast<ComQueueCell*>(ComHeap_alloc(q->heap, static_cast<uint32_t>(bytes)));
    if (!q->cells) return COM_E_NO_MEMORY;
    memset(q->cells, 0, static_cast<size_t>(bytes));
    q->capacity = capacity;
    q->head = q->tail = &q->cells[0];
    q->nextCell = 1;
    __atomic_store_n(&q->count, 0, __ATOMIC_RELEASE);
    return COM_OK;
}

uint32_t ComBlockingQueue_destroy(ComBlockingQueue* q) {
    if (!q) return COM_E_INVALID_ARG;
    // Refuses while items are queued, so that no posted pointer is silently dropped.
    if (__atomic_load_n(&q->count, __ATOMIC_ACQUIRE) > 0) return COM_E_INVALID_STATE;
    uint32_t st = 0;
    if (q->cells) st |= ComHeap_free(q->heap, q->cells);
    st |= ComCond_destroy(&q->notFull);
    st |= ComCond_destroy(&q->notEmpty);
    st |= ComMutex_destroy(&q->producerLock);
    st |= ComMutex_destroy(&q->consumerLock);
    ComHeap* h = q->heap;
    memset(q, 0, sizeof *q);
    // The heap is kept so that construct or init can follow on the same storage.
    q->heap = h;
    return st;
}

uint32_t ComBlockingQueue_reset(ComBlockingQueue* q) {
    if (!q) return COM_E_INVALID_ARG;
    ComHeap* h = q->heap;
    // A non-empty queue makes reset fail and leaves the queue untouched.
    uint32_t st = ComBlockingQueue_destroy(q);
    if (st) return st;
    return ComBlockingQueue_construct(q, h);
}

int32_t ComBlockingQueue_getCapacity(const ComBlockingQueue* q) { return q ? q->capacity : -1; }
int32_t ComBlockingQueue_getCount(const ComBlockingQueue* q) {
    return q ? __atomic_load_n(&q->count, __ATOMIC_ACQUIRE) : -1;
}

// Adds 16 bytes per slot of capacity, two recursive mutexes, two conditions and 32 more bytes. For
// example, capacity 8 gives 128 + 2 × (mutex + condition) + 32.
uint32_t ComBlockingQueue_getSize(int32_t capacity) {
    return 16u * static_cast<uint32_t>(capacity) + 2u * (ComMutex_getSize(COM_MUTEX_RECURSIVE) + ComCond_getSize()) +
           32u;
}

namespace {

enum WaitRule { W_FOREVER, W_NONE, W_TIMED };

// Returns 1 once the item is linked in. It returns 0 for a null queue or item, an uninitialised
// queue, or a wait that ended while the queue was still full. A timed wait uses the full ms again
// on each pass of the loop.
int32_t pushRule(ComBlockingQueue* q, void* item, WaitRule rule, int32_t ms) {
    if (!q || !item || !q->cells) return 0;
    if (ms < 0) ms = 0;
    ComMutex_lock(&q->producerLock);
    while (__atomic_load_n(&q->count, __ATOMIC_ACQUIRE) >= q->capacity) {
        uint32_t w = 0;
        if (rule == W_NONE) w = COM_E_TIMEOUT;
        else if (rule == W_TIMED) w = ComCond_timedWait(&q->notFull, ms);
        else w = ComCond_wait(&q->notFull);
        // A failed wait gives up only if the queue is still full, since a pop may have made room
        // just as the wait ended.
        if (w && __atomic_load_n(&q->count, __ATOMIC_ACQUIRE) >= q->capacity) {
            ComMutex_unlock(&q->producerLock);
            return 0;
        }
    }
    ComQueueCell* cell = &q->cells[q->nextCell];
    // The index wraps at capacity + 2, the size of the cell array.
    q->nextCell = q->nextCell + 1 >= q->capacity + 2 ? 0 : q->nextCell + 1;
    cell->item = item;
    cell->next = nullptr;
    // The cell is filled before this release store links it, and count is raised only after it. A
    // consumer that sees count ≥ 1 therefore finds head->next set, and the item in it, through its
    // acquire load.
    __atomic_store_n(&q->tail->next, cell, __ATOMIC_RELEASE);
    q->tail = cell;
    int32_t before = __atomic_fetch_add(&q->count, 1, __ATOMIC_ACQ_REL);
    // Producers are woken one at a time, so each one passes the signal on while room remains.
    if (before + 1 < q->capacity) ComCond_signal(&q->notFull);
    ComMutex_unlock(&q->producerLock);
    // Only the change from empty can leave consumers waiting. The consumer lock is taken so that
    // the signal cannot fall between a consumer's count check and its wait.
    if (before == 0) {
        ComMutex_lock(&q->consumerLock);
        ComCond_signal(&q->notEmpty);
        ComMutex_unlock(&q->consumerLock);
    }
    return 1;
}

void* popRule(ComBlockingQueue* q, WaitRule rule, int32_t ms) {
    if (!q || !q->cells) return nullptr;
    if (ms < 0) ms = 0;
    ComMutex_lock(&q->consumerLock);
    while (__atomic_load_n(&q->count, __ATOMIC_ACQUIRE) < 1) {
        uint32_t w = 0;
        if (rule == W_NONE) w = COM_E_TIMEOUT;
        else if (rule == W_TIMED) w = ComCond_timedWait(&q->notEmpty, ms);
        else w = ComCond_wait(&q->notEmpty);
        if (w && __atomic_load_n(&q->count, __ATOMIC_ACQUIRE) < 1) {
            ComMutex_unlock(&q->consumerLock);
            return nullptr;
        }
    }
    // The old dummy head is given up, and the popped cell becomes the new dummy head.
    ComQueueCell* next = __atomic_load_n(&q->head->next, __ATOMIC_ACQUIRE);
    void* item = next->item;
    next->item = nullptr;
    q->head = next;
    int32_t before = __atomic_fetch_sub(&q->count, 1, __ATOMIC_ACQ_REL);
    if (before - 1 >= 1) ComCond_signal(&q->notEmpty);
    ComMutex_unlock(&q->consumerLock);
    // A count of capacity before the pop means the queue was full, so a producer may be waiting on
    // notFull.
    if (before >= q->capacity) {
        ComMutex_lock(&q->producerLock);
        ComCond_signal(&q->notFull);
        ComMutex_unlock(&q->producerLock);
    }
    return item;
}

}  // namespace

// The ms argument is ignored by every rule except the timed one.
int32_t ComBlockingQueue_push(ComBlockingQueue* q, void* item) { return pushRule(q, item, W_FOREVER, 0); }
int32_t ComBlockingQueue_tryPush(ComBlockingQueue* q, void* item) { return pushRule(q, item, W_NONE, 0); }
int32_t ComBlockingQueue_pushFor(ComBlockingQueue* q, void* item, int32_t ms) { return pushRule(q, item, W_TIMED, ms); }
void* ComBlockingQueue_pop(ComBlockingQueue* q) { return popRule(q, W_FOREVER, 0); }
void* ComBlockingQueue_tryPop(ComBlockingQueue* q) { return popRule(q, W_NONE, 0); }
void* ComBlockingQueue_popFor(ComBlockingQueue* q, int32_t ms) { return popRule(q, W_TIMED, ms); }

// ===================== task group =====================
namespace {

const uint8_t kEndSentinel = 0;
// The address of a static byte can never equal a job or group pointer, so it works as the end
// marker.
void* sentinel() { return const_cast<uint8_t*>(&kEndSentinel); }

// The job argument bytes start this many bytes after the job, and jobs are allocated with size +
// 16 bytes.
const uint32_t kJobHeader = 16;

inline uint8_t* argOf(ComTaskJob* job) { return reinterpret_cast<uint8_t*>(job) + kJobHeader; }

void bindToListEntry(ComTaskGroup* g, int32_t index) {
    // Picks entry index modulo the list length from the CPUs in cpuMask. With an empty list, bit
    // index & 31 is used. For example, cpuMask 0b1010 gives the list {1, 3}, and index 2 binds to
    // CPU 1 with mask 0x2.
    uint32_t mask = g->cpuListLength > 0 ? (1u << g->cpuList[index % g->cpuListLength]) : (1u << (index & 31));
    ComSys_bindCpu(nullptr, mask);
}

// Runs one posted item as a worker thread would; returns the item to hand to the finished queue.
void runItem(ComTaskGroup* g, void* item) {
    bool cancelled = __atomic_load_n(&g->cancelled, __ATOMIC_ACQUIRE) != 0;
    // The group pointer stands for one range index. Indices are claimed in the order items are
    // run, not the order they were posted. A cancelled range item claims no index.
    if (item == g) {
        if (cancelled) return;
        int32_t i = __atomic_fetch_add(&g->rangeIndex, 1, __ATOMIC_ACQ_REL);
        uint32_t st = g->rangeFunction(g->rangeArgument, i, g->rangeCount);
        __atomic_fetch_or(&g->rangeStatus, st, __ATOMIC_ACQ_REL);
        return;
    }
    ComTaskJob* job = static_cast<ComTaskJob*>(item);
    job->result = cancelled ? COM_S_NOT_RUN : job->function(argOf(job));
}

uint32_t threadMain(void* arg) {
    ComTaskGroup* g = static_cast<ComTaskGroup*>(arg);
    // When the caller participates, activeThreads starts at 1, so the workers take indices 1 and
    // up and the caller keeps index 0.
    int32_t index = __atomic_fetch_add(&g->activeThreads, 1, __ATOMIC_ACQ_REL);
    if (g->bindThreads) bindToListEntry(g, index);
    for (;;) {
        void* item = ComBlockingQueue_pop(&g->posted);
        if (!item) continue;
        if (item == sentinel()) {
            // A single sentinel stops every thread, because each one puts it back before leaving.
            // stopThreads removes it after the joins.
            ComBlockingQueue_push(&g->posted, item);  // the next thread sees it as well
            __atomic_fetch_sub(&g->activeThreads, 1, __ATOMIC_ACQ_REL);
            return COM_OK;
        }
        runItem(g, item);
        if (g->bindThreads) bindToListEntry(g, index);
        // This blocks while the done queue is full, until a collector makes room.
        ComBlockingQueue_push(&g->done, item);
    }
}

uint32_t startThreads(ComTaskGroup* g) {
    if (!g->threads) return COM_OK;
    int32_t cp = g->callerParticipates ? 1 : 0;
    // A negative threadCount asks for one thread per CPU, minus the caller's share.
    int32_t wanted = g->threadCount < 0 ? ComSys_cpuCount(nullptr) - cp : g->threadCount;
    // Threads are never stopped here, so the target never drops below those already running. For
    // example, with 8 CPUs and a participating caller the target is 7. maxThreads 4 lowers it to
    // 4, and capacity 3 lowers it to 2.
    int32_t target = g->threadsStarted > wanted ? g->threadsStarted : wanted;
    if (target > g->maxThreads) target = g->maxThreads;
    if (target > g->queueCapacity - cp) target = g->queueCapacity - cp;
    while (g->threadsStarted < target) {
        uint32_t st = ComThread_create(&g->threads[g->threadsStarted], threadMain, g);
        // Threads created before a failure keep running and stay counted in threadsStarted.
        if (st) return st;
        ++g->threadsStarted;
    }
    return COM_OK;
}

// Ends the started threads (at destroy, or after a failed init): the end sentinel reaches each of
// them, they are joined, nothing but the sentinel may be left queued, and the thread records are
// given back.
uint32_t stopThreads(ComTaskGroup* g) {
    uint32_t st = 0;
    ComBlockingQueue_push(&g->posted, sentinel());
    for (int32_t i = 0; i < g->threadsStarted; ++i) st |= ComThread_join(&g->threads[i]);
    // Exactly the sentinel should remain once every thread has left. Anything else still queued is
    // flagged.
    if (ComBlockingQueue_tryPop(&g->posted) != sentinel()) st |= COM_E_INVALID_STATE;
    while (ComBlockingQueue_tryPop(&g->posted)) st |= COM_E_INVALID_STATE;
    // Every record up to maxThreads is destroyed, including those never started, because init
    // constructs all of them.
    for (int32_t i = 0; i < g->maxThreads; ++i) ComThread_destroy(&g->threads[i]);
    ComHeap_free(g->heap, g->threads);
    g->threads = nullptr;
    g->threadsStarted = 0;
    return st;
}

void collectOne(ComTaskGroup* g, ComTaskJob* job, uint32_t* results) {
    *results |= job->result;
    ComHeap_free(g->heap, job);
    __atomic_fetch_sub(&g->pending, 1, __ATOMIC_ACQ_REL);
}

// Hands an item the caller ran to the finished queue; a full queue is made room for by collecting
// one finished job first, so that no result is lost.
// During a range run the finished range items are counted in *rangeCollected.
void pushDoneByCaller(ComTaskGroup* g, void* item, uint32_t* results, int32_t* rangeCollected) {
    // The caller cannot wait on a full done queue when it may be the one meant to collect. Instead
    // it pops a finished item, which a full queue yields at once, and tries the push again.
    while (!ComBlockingQueue_tryPush(&g->done, item)) {
        void* d = ComBlockingQueue_pop(&g->done);
        if (d == g) {
            if (rangeCollected) ++*rangeCollected;
        } else if (d) {
            collectOne(g, static_cast<ComTaskJob*>(d), results);
        }
    }
}

void callerDrains(ComTaskGroup* g, uint32_t* results, int32_t* rangeCollected) {
    // While draining, the caller takes list entry 0, the index reserved for it.
    if (g->bindThreads) bindToListEntry(g, 0);
    for (;;) {
        // A non-blocking pop makes the caller stop as soon as the posted queue is empty, rather
        // than waiting for more work.
        void* item = ComBlockingQueue_tryPop(&g->posted);
        if (!item) break;
        if (item == sentinel()) {
            ComBlockingQueue_push(&g->posted, item);
            break;
        }
        runItem(g, item);
        pushDoneByCaller(g, item, results, rangeCollected);
    }
    // Restores the caller's own mask, or all 32 CPUs when none was set.
    if (g->bindThreads) ComSys_bindCpu(nullptr, g->callerCpuMask ? g->callerCpuMask : 0xFFFFFFFFu);
}

// Pool-mode task entries.
uint32_t callJob(void* arg, const ComJobContext*) {
    ComTaskPoolEntry* e = static_cast<ComTaskPoolEntry*>(arg);
    return e->function(e->argumentCopy);
}
uint32_t jobLoop(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t mask, uint32_t* bound) {
    uint32_t st = 0;
    while (__atomic_fetch_add(counter, 1, __ATOMIC_RELAXED) < end) {
        // Binds on the first index claimed. A bind that fails leaves bound at 0, so it is tried
        // again for the next index.
        if (*bound == 0 && (mask == 0 || ComSys_bindCpu(nullptr, mask) == COM_OK)) *bound = 1;
        st |= callJob(arg, ctx);
    }
    return st;
}
const ComTaskEntry kJobEntry = {jobLoop, COM_TASK_BODY(callJob), 0};

// runRange passes a pair on its own stack, so the pool job must be finished or taken back before
// that call returns.
struct RangePair {
    ComTaskRangeFunction function;
    void* argument;
};
uint32_t callRange(void* arg, int32_t index, const ComJobContext* ctx) {
    RangePair* p = static_cast<RangePair*>(arg);
    return p->function(p->argument, index, ctx->count);
}
uint32_t rangeLoop(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t mask, uint32_t* bound) {
    return ComTask_runIndices(ctx, arg, counter, end, mask, bound, callRange);
}
const ComTaskEntry kRangeEntry = {rangeLoop, COM_TASK_BODY(callRange), 1};

// These are the user's configuration, which init and reset carry across the destroy that wipes the
// group.
struct Settings {
    int32_t threadCount;
    uint32_t callerParticipates, bindThreads, cpuMask, callerCpuMask;
    ComWorkerPool* pool;
};
Settings settingsOf(const ComTaskGroup* g) {
    Settings s = {g->threadCount, g->callerParticipates, g->bindThreads, g->cpuMask, g->callerCpuMask, g->pool};
    return s;
}
void restore(ComTaskGroup* g, const Settings& s) {
    g->threadCount = s.threadCount;
    g->callerParticipates = s.callerParticipates;
    g->bindThreads = s.bindThreads;
    g->cpuMask = s.cpuMask;
    g->callerCpuMask = s.callerCpuMask;
    g->pool = s.pool;
}

}  // namespace

void* ComTaskGroup_jobArgument(ComTaskJob* job) { return job ? argOf(job) : nullptr; }

uint32_t ComTaskGroup_construct(ComTaskGroup* g, ComHeap* heap) {
    if (!g) return COM_E_INVALID_ARG;
    memset(g, 0, sizeof *g);
    g->heap = heap;
    ComBlockingQueue_construct(&g->posted, heap);
    ComBlockingQueue_construct(&g->done, heap);
    // The defaults are one thread per CPU, no caller participation, and bound threads.
    g->threadCount = -1;
    g->callerParticipates = 0;
    g->bindThreads = 1;
    return COM_OK;
}

uint32_t ComTaskGroup_init(ComTaskGroup* g, int32_t maxThreads, int32_t capacity) {
    // A threadCount of 0 with no participating caller is rejected, since then nothing would run
    // the posted jobs.
    if (!g || maxThreads < 1 || capacity < 1 || (g->threadCount == 0 && !g->callerParticipates))
        return COM_E_INVALID_ARG;
    Settings s = settingsOf(g);
    ComHeap* heap = g->heap;
    // Whatever the old group's teardown reports, it is gone: the new group is built in its place.
    ComTaskGroup_destroy(g);
    uint32_t st = 0;
    ComTaskGroup_construct(g, heap);
    restore(g, s);
    __atomic_store_n(&g->cancelled, 0, __ATOMIC_RELEASE);
    g->queueCapacity = capacity;
    if (g->pool) {
        // The single block holds the record, then 2 × capacity entries, then 2 × capacity 4-byte
        // pool ids. For example, capacity 5 gives room for 10 runs between joins.
        int32_t cap = 2 * capacity;
        uint64_t bytes = sizeof(ComTaskPoolRecord) + static_cast<uint64_t>(cap) * (sizeof(ComTaskPoolEntry) + 4u);
        if (bytes > 0xFFFFFF00ull) return COM_E_NO_MEMORY;
        uint8_t* blk = static_cast<uint8_t*>(ComHeap_alloc(g->heap, static_cast<uint32_t>(bytes)));
        if (!blk) return COM_E_NO_MEMORY;
        memset(blk, 0, static_cast<size_t>(bytes));
        ComTaskPoolRecord* r = reinterpret_cast<ComTaskPoolRecord*>(blk);
        r->pool = g->pool;
        r->capacity = cap;
        r->entries = reinterpret_cast<ComTaskPoolEntry*>(blk + sizeof(ComTaskPoolRecord));
        r->ids = reinterpret_cast<uint32_t*>(blk + sizeof(ComTaskPoolRecord) + cap * sizeof(ComTaskPoolEntry));
        g->poolRecord = r;
        // In pool mode the group's queues and threads are never set up, and maxThreads stays 0.
        return COM_OK;
    }
    g->maxThreads = maxThreads;
    g->activeThreads = g->callerParticipates ? 1 : 0;
    g->pending = 0;
    st = ComBlockingQueue_init(&g->posted, capacity);
    if (!st) st = ComBlockingQueue_init(&g->done, capacity);
    if (st) return st;
    g->cpuListLength = 0;
    // The CPU list is the set bits of cpuMask in ascending order.
    for (int b = 0; b < 32; ++b)
        if (g->cpuMask & (1u << b)) g->cpuList[g->cpuListLength++] = static_cast<uint8_t>(b);
    g->threads = static_cast<ComThread*>(ComHeap_alloc(g->heap, static_cast<uint32_t>(maxThreads) * sizeof(ComThread)));
    if (!g->threads) return COM_E_NO_MEMORY;
    for (int32_t i = 0; i < maxThreads; ++i) ComThread_construct(&g->threads[i], g->heap);
    st = startThreads(g);
    // If starting threads fails, those already started are stopped again, and both statuses are
    // returned.
    if (st) st |= stopThreads(g);
    return st;
}

int32_t ComTaskGroup_getWorkerCount(const ComTaskGroup* g) {
    // With no group the caller alone does the work, which matches runRange's path for a null
    // group.
    if (!g) return 1;
    if (g->pool) return ComWorkerPool_getWorkerCount(g->pool);
    return g->threadsStarted + (g->callerParticipates ? 1 : 0);
}

ComTaskJob* ComTaskGroup_allocJob(ComTaskGroup* g, ComTaskFunction fn, const void* arg, uint32_t size) {
    if (!g || g->pool || !fn || (!arg && size)) return nullptr;
    // The limit keeps size + 16 from wrapping the 32-bit allocation size.
    if (size > 0xFFFFFFFFu - 64u) return nullptr;
    ComTaskJob* job = static_cast<ComTaskJob*>(ComHeap_alloc(g->heap, size + kJobHeader));
    if (!job) return nullptr;
    job->result = 0;
    job->function = fn;
    if (size) {
        if (arg) memcpy(argOf(job), arg, size);
        else memset(argOf(job), 0, size);
    }
    return job;
}

ComTaskJob* ComTaskGroup_newJob(ComTaskGroup* g, ComTaskFunction fn, uint32_t size) {
    if (!g || g->pool || !fn || size > 0xFFFFFFFFu - 64u) return nullptr;
    ComTaskJob* job = static_cast<ComTaskJob*>(ComHeap_alloc(g->heap, size + kJobHeader));
    if (!job) return nullptr;
    job->result = 0;
    job->function = fn;
    memset(argOf(job), 0, size);
    return job;
}

// This frees jobs that were never posted, or that were taken back with a take call. Posted jobs
// belong to the group until they are collected.
uint32_t ComTaskGroup_freeJob(ComTaskGroup* g, ComTaskJob* job) {
    if (!g) return COM_E_INVALID_ARG;
    if (g->pool) return COM_E_UNSUPPORTED;
    return ComHeap_free(g->heap, job);
}

namespace {
int32_t postBy(ComTaskGroup* g, ComTaskJob* job, int rule, int32_t ms) {
    if (!g || g->pool || !job) return 0;
    // pending is raised before the push so that a worker finishing at once cannot make join see
    // zero early. It is lowered again if the push fails.
    __atomic_fetch_add(&g->pending, 1, __ATOMIC_ACQ_REL);
    int32_t ok = rule == 0 ? ComBlockingQueue_push(&g->posted, job)
                           : (rule == 1 ? ComBlockingQueue_tryPush(&g->posted, job)
                                        : ComBlockingQueue_pushFor(&g->posted, job, ms));
    if (!ok) __atomic_fetch_sub(&g->pending, 1, __ATOMIC_ACQ_REL);
    return ok;
}
ComTaskJob* takeBy(ComTaskGroup* g, int rule, int32_t ms) {
    if (!g || g->pool) return nullptr;
    void* item = rule == 0 ? ComBlockingQueue_pop(&g->done)
                           : (rule == 1 ? ComBlockingQueue_tryPop(&g->done) : ComBlockingQueue_popFor(&g->done, ms));
    // A job that is taken is no longer pending. The caller owns it and frees it with freeJob.
    if (item) __atomic_fetch_sub(&g->pending, 1, __ATOMIC_ACQ_REL);
    return static_cast<ComTaskJob*>(item);
}
}  // namespace

int32_t ComTaskGroup_postJob(ComTaskGroup* g, ComTaskJob* job) { return postBy(g, job, 0, 0); }
int32_t ComTaskGroup_tryPostJob(ComTaskGroup* g, ComTaskJob* job) { return postBy(g, job, 1, 0); }
int32_t ComTaskGroup_postJobTimed(ComTaskGroup* g, ComTaskJob* job, int32_t ms) { return postBy(g, job, 2, ms); }
ComTaskJob* ComTaskGroup_takeDone(ComTaskGroup* g) { return takeBy(g, 0, 0); }
ComTaskJob* ComTaskGroup_tryTakeDone(ComTaskGroup* g) { return takeBy(g, 1, 0); }
ComTaskJob* ComTaskGroup_takeDoneTimed(ComTaskGroup* g, int32_t ms) { return takeBy(g, 2, ms); }

namespace {
// Starts threads up to the target, then posts the job without waiting; *posted tells whether the
// job is now the group's (a failure to start a thread does not stop the post).
uint32_t spawnAndPost(ComTaskGroup* g, ComTaskJob* job, bool* posted) {
    uint32_t st = startThreads(g);
    *posted = false;
    if (!job) return st;
    *posted = ComTaskGroup_tryPostJob(g, job) != 0;
    return *posted ? st : st | COM_E_INVALID_STATE;
}
}  // namespace

uint32_t ComTaskGroup_spawnWorkers(ComTaskGroup* g, ComTaskJob* job) {
    if (!g) return COM_E_INVALID_ARG;
    if (g->pool) return COM_E_UNSUPPORTED;
    bool posted;
    return spawnAndPost(g, job, &posted);
}

uint32_t ComTaskGroup_run(ComTaskGroup* g, ComTaskFunction fn, const void* arg, uint32_t size) {
    if (!fn || (!arg && size)) return COM_E_INVALID_ARG;
    // With no group the function runs at once on the caller's thread with the caller's argument,
    // and its result is returned.
    if (!g) return fn(const_cast<void*>(arg));
    // The cancel flag holds until init or reset, so until then no run executes anything.
    if (__atomic_load_n(&g->cancelled, __ATOMIC_ACQUIRE)) return COM_S_NOT_RUN;
    if (g->pool) {
        ComTaskPoolRecord* r = g->poolRecord;
        if (!r) return COM_E_INVALID_STATE;
        int32_t idx = __atomic_load_n(&r->used, __ATOMIC_ACQUIRE);
        // The compare-exchange reserves a distinct entry slot for each concurrent caller. Slots
        // are given back only by a complete join or by settle.
        do {
            if (idx >= r->capacity) return COM_E_INVALID_STATE;
        } while (!__atomic_compare_exchange_n(&r->used, &idx, idx + 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE));
        ComTaskPoolEntry* e = &r->entries[idx];
        e->function = fn;
        e->ranInline = 0;
        e->inlineResult = 0;
        e->argumentCopy = ComHeap_alloc(g->heap, size);
        r->ids[idx] = 0;
        if (!e->argumentCopy) {
            // Clearing the function makes join and settle skip this reserved slot.
            e->function = nullptr;
            return COM_E_NO_MEMORY;
        }
        if (size) memcpy(e->argumentCopy, arg, size);
        uint32_t st = ComWorkerPool_submitDependent(r->pool, &kJobEntry, e, 0, nullptr, &r->ids[idx]);
        if (st == 0 && r->ids[idx] == 0) {
            // The pool is not running: the job runs at once on the calling thread.
            e->inlineResult = fn(e->argumentCopy);
            e->ranInline = 1;
        }
        return st;
    }
    ComTaskJob* job = ComTaskGroup_allocJob(g, fn, arg, size);
    if (!job) return COM_E_NO_MEMORY;
    bool posted;
    uint32_t st = spawnAndPost(g, job, &posted);
    // In thread mode the job's own result is seen only at join. The value returned here reports
    // starting threads and posting.
    if (!posted) ComHeap_free(g->heap, job);  // a posted job belongs to the group until collected
    return st;
}

uint32_t ComTaskGroup_join(ComTaskGroup* g, uint32_t* results) {
    uint32_t res = 0;
    if (results) *results = 0;
    if (!g) return COM_OK;
    if (g->pool) {
        ComTaskPoolRecord* r = g->poolRecord;
        if (!r) return COM_OK;
        int32_t used = __atomic_load_n(&r->used, __ATOMIC_ACQUIRE);
        // Entries are handled in slot order. Each finished one is freed and its function cleared,
        // so that a later join after a failure skips it.
        for (int32_t i = 0; i < used; ++i) {
            ComTaskPoolEntry* e = &r->entries[i];
            if (!e->function) continue;  // collected by an earlier wait that then failed
            if (e->ranInline) {
                res |= e->inlineResult;
            } else if (r->ids[i]) {
                // A failing call ends the wait; this entry and the ones after it stay as they are,
                // since their jobs may still be queued or running on their argument copies.
                uint32_t st = ComWorkerPool_wait(r->pool, 1, &r->ids[i]);
                uint32_t js = 0;
                if (!st) st = ComWorkerPool_getJobStatus(r->pool, r->ids[i], 0, &js);
                if (!st) {
                    res |= js;
                    st = ComWorkerPool_release(r->pool, r->ids[i]);
                }
                if (st) {
                    if (results) *results = res;
                    return st;
                }
            }
            ComHeap_free(g->heap, e->argumentCopy);
            e->argumentCopy = nullptr;
            e->function = nullptr;
        }
        // Only a complete pass gives the slots back for further runs.
        __atomic_store_n(&r->used, 0, __ATOMIC_RELEASE);
        if (results) *results = res;
        return COM_OK;
    }
    if (!g->threads) return COM_OK;
    // A participating caller first runs whatever is still posted, so that jobs get done even when
    // no worker is running.
    if (g->callerParticipates) callerDrains(g, &res, nullptr);
    // Collects until every posted job has been gathered. Range items, marked by the group pointer,
    // are skipped.
    while (__atomic_load_n(&g->pending, __ATOMIC_ACQUIRE) > 0) {
        void* item = ComBlockingQueue_pop(&g->done);
        if (!item || item == g) continue;
        collectOne(g, static_cast<ComTaskJob*>(item), &res);
    }
    if (results) *results = res;
    return COM_OK;
}

uint32_t ComTaskGroup_wait(ComTaskGroup* g) {
    uint32_t res = 0;
    uint32_t st = ComTaskGroup_join(g, &res);
    // Status and the ORed job results come back as one value.
    return st | res;
}

uint32_t ComTaskGroup_runRange(ComTaskGroup* g, ComTaskRangeFunction fn, void* arg, int32_t count, uint32_t* out) {
    if (!fn) return COM_E_INVALID_ARG;
    if (!g) {
        // A count below 1 means a single index when there is no group.
        int32_t n = count < 1 ? 1 : count;
        uint32_t st = 0;
        for (int32_t i = 0; i < n; ++i) st |= fn(arg, i, n);
        if (out) *out = st;
        return COM_OK;
    }
    if (g->pool) {
        // A count below 1 in pool mode means one index per pool worker.
        if (count < 1) count = ComWorkerPool_getWorkerCount(g->pool);
        RangePair pair = {fn, arg};
        uint32_t id = 0;
        uint32_t st = ComWorkerPool_submit(g->pool, &kRangeEntry, &pair, count, 0, nullptr, &id);
        if (st) return st;
        if (id == 0) {
            // Pool not running: the indices run on the calling thread.
            uint32_t r = 0;
            for (int32_t i = 0; i < count; ++i) r |= fn(arg, i, count);
            if (out) *out = r;
            return COM_OK;
        }
        st = ComWorkerPool_wait(g->pool, 1, &id);
        // After a failed wait the job may still be queued or running on the pair above: the call
        // does not return before it is taken back or has finished.
        if (st) ComWorkerPool_settle(g->pool, id);
        uint32_t js = 0;
        if (!st) st = ComWorkerPool_getJobStatus(g->pool, id, 0, &js);
        if (out) *out = js;
        uint32_t rs = ComWorkerPool_release(g->pool, id);
        return st ? st : rs;
    }
    // Thread mode needs init to have run. Without it no queue or thread exists.
    if (!g->threads) return COM_E_INVALID_STATE;
    // Posted jobs would be dropped by the final emptying of the queues: refuse instead.
    if (__atomic_load_n(&g->pending, __ATOMIC_ACQUIRE) > 0) return COM_E_INVALID_STATE;
    uint32_t st = startThreads(g);
    __atomic_store_n(&g->rangeStatus, 0u, __ATOMIC_RELEASE);
    g->rangeFunction = fn;
    g->rangeArgument = arg;
    __atomic_store_n(&g->rangeIndex, 0, __ATOMIC_RELEASE);
    // By default there is one index per worker, the caller included. For example, 3 started
    // threads and a participating caller give indices 0 to 3.
    int32_t n = count < 1 ? ComTaskGroup_getWorkerCount(g) : count;
    g->rangeCount = n;
    int32_t posted = 0, collected = 0;
    uint32_t scratch = 0;
    // A full queue ends the posting: the failure is reported, and the indices already posted run
    // and are collected below, so that no thread touches the range once the call has returned.
    for (; posted < n; ++posted)
        if (!ComBlockingQueue_tryPush(&g->posted, g)) {
            st |= COM_E_INVALID_STATE;
            break;
        }
    if (g->callerParticipates) callerDrains(g, &scratch, &collected);
    // Items the caller already collected while draining are not waited for again. Every other
    // posted item must come back as the group pointer.
    for (int32_t i = collected; i < posted; ++i) {
        void* item = ComBlockingQueue_pop(&g->done);
        if (item != g) st |= COM_E_INVALID_STATE;
    }
    while (ComBlockingQueue_tryPop(&g->posted)) st |= COM_E_INVALID_STATE;
    while (ComBlockingQueue_tryPop(&g->done)) st |= COM_E_INVALID_STATE;
    // The ORed statuses of all range indices that ran are reported, excluding any skipped through
    // cancellation.
    if (out) *out = __atomic_load_n(&g->rangeStatus, __ATOMIC_ACQUIRE);
    return st;
}

uint32_t ComTaskGroup_cancel(ComTaskGroup* g) {
    if (!g) return COM_E_INVALID_ARG;
    // Workers read this flag in runItem, so items they take later are marked not run, or skipped
    // for range items.
    __atomic_store_n(&g->cancelled, 1, __ATOMIC_RELEASE);
    if (g->pool || !g->threads) return COM_OK;
    uint32_t st = 0;
    for (;;) {
        void* item = ComBlockingQueue_tryPop(&g->posted);
        if (!item) break;
        if (item == sentinel()) {
            ComBlockingQueue_push(&g->posted, item);
            break;
        }
        // Range items are moved without a status, because only jobs carry a result.
        if (item != g) static_cast<ComTaskJob*>(item)->result = COM_S_NOT_RUN;
        if (!ComBlockingQueue_tryPush(&g->done, item)) {
            st |= COM_E_INVALID_STATE;
            // When the done queue is full, the item is put back on the posted queue for a worker
            // to handle, and the sweep stops.
            ComBlockingQueue_push(&g->posted, item);
            break;
        }
    }
    return st;
}

// After a failed join: the entries it left may still have their jobs queued or running on the
// entries and their argument copies (and on whatever the copies point to). Each is taken back from
// the pool or waited for, its reference dropped and its copy freed, so that the record can go and
// the caller may release what the jobs used.
uint32_t ComTaskGroup_settle(ComTaskGroup* g) {
    if (!g || !g->poolRecord) return COM_OK;
    ComTaskPoolRecord* r = g->poolRecord;
    uint32_t st = 0;
    int32_t used = __atomic_load_n(&r->used, __ATOMIC_ACQUIRE);
    for (int32_t i = 0; i < used; ++i) {
        ComTaskPoolEntry* e = &r->entries[i];
        if (!e->function) continue;
        // Entries that ran inline have no pool id to take back.
        if (!e->ranInline && r->ids[i]) {
            st |= ComWorkerPool_settle(r->pool, r->ids[i]);
            st |= ComWorkerPool_release(r->pool, r->ids[i]);
        }
        st |= ComHeap_free(g->heap, e->argumentCopy);
        e->argumentCopy = nullptr;
        e->function = nullptr;
    }
    __atomic_store_n(&r->used, 0, __ATOMIC_RELEASE);
    return st;
}

uint32_t ComTaskGroup_destroy(ComTaskGroup* g) {
    if (!g) return COM_E_INVALID_ARG;
    uint32_t st = 0;
    __atomic_store_n(&g->cancelled, 1, __ATOMIC_RELEASE);
    if (!g->pool && g->threads) {
        // Queued jobs are cancelled, then collected by join, before the threads are stopped, so
        // that each job is freed and pending returns to zero.
        st |= ComTaskGroup_cancel(g);
        uint32_t res = 0;
        st |= ComTaskGroup_join(g, &res);
        st |= stopThreads(g);
        // Once the workers have left, only the caller's own share of activeThreads may remain.
        if (g->callerParticipates && __atomic_sub_fetch(&g->activeThreads, 1, __ATOMIC_ACQ_REL) != 0)
            st |= COM_E_INVALID_STATE;
    }
    st |= ComBlockingQueue_destroy(&g->posted);
    st |= ComBlockingQueue_destroy(&g->done);
    if (g->poolRecord) {
        uint32_t res = 0;
        uint32_t js = ComTaskGroup_join(g, &res);
        // A failed join leaves jobs that may still use the entries, so settle runs before the
        // record is freed.
        if (js) ComTaskGroup_settle(g);
        st |= js;
        ComHeap_free(g->heap, g->poolRecord);
        g->poolRecord = nullptr;
    }
    // The heap and settings are wiped as well. reset and init save them first and put them back.
    memset(g, 0, sizeof *g);
    return st;
}

uint32_t ComTaskGroup_reset(ComTaskGroup* g) {
    if (!g) return COM_E_INVALID_ARG;
    Settings s = settingsOf(g);
    ComHeap* heap = g->heap;
    // Construct also clears the cancel flag, so the group can run work again after a reset.
    uint32_t st = ComTaskGroup_destroy(g);
    ComTaskGroup_construct(g, heap);
    restore(g, s);
    return st;
}

int32_t ComTaskGroup_getPendingCount(const ComTaskGroup* g) {
    // In pool mode these counts are not kept, and -1 is returned, as for a null group.
    if (!g || g->pool) return -1;
    return __atomic_load_n(&g->pending, __ATOMIC_ACQUIRE);
}
int32_t ComTaskGroup_getQueuedCount(const ComTaskGroup* g) {
    if (!g || g->pool) return -1;
    return ComBlockingQueue_getCount(&g->posted);
}
int32_t ComTaskGroup_getDoneCount(const ComTaskGroup* g) {
    if (!g || g->pool) return -1;
    return ComBlockingQueue_getCount(&g->done);
}

uint32_t ComTaskGroup_getStorageSize(int32_t threads, int32_t capacity, int32_t argSize, int32_t jobs) {
    if (threads < 1 || capacity < 1 || argSize < 0 || jobs < 0) return 0xFFFFFFFFu;
    // The total is 48 bytes per thread, argSize + 16 per job, and two queues. For example, 2
    // threads with 4 jobs of 32 bytes give 96 + 192 + 2 × queue size.
    uint64_t v = 48ull * threads + (static_cast<uint64_t>(argSize) + 16u) * jobs +
                 2ull * ComBlockingQueue_getSize(capacity);
    // A total that does not fit in 32 bits saturates to the same all-ones value that marks invalid
    // input.
    return v > 0xFFFFFFFEull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
}
