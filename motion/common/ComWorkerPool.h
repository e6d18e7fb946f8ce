// Fixed set of worker threads running index-range jobs with dependencies; ComParallelFor is the
// synchronous front end. Without a pool every entry point runs the work on the calling thread.
#ifndef MOTION_COMMON_COMWORKERPOOL_H
#define MOTION_COMMON_COMWORKERPOOL_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComSync.h"

struct ComWorkerPool;

// Job context handed to wrappers and bodies.
struct ComJobContext {
    ComWorkerPool* pool;  // null without a pool
    int32_t workerIndex;
    int32_t count;
    uint32_t id;
};

// Wrapper (pool): claims indices by fetch-and-increment of *counter until the claimed value reaches
// end, binds the thread to cpuMask while *bound is 0, returns the OR of the statuses.
typedef uint32_t (*ComTaskWrapper)(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end,
                                   uint32_t cpuMask, uint32_t* bound);
// Bodies (no pool), by mode.
typedef uint32_t (*ComTaskBodyOnce)(void* arg, const ComJobContext* ctx);                        // mode 0
typedef uint32_t (*ComTaskBodyIndex)(void* arg, int32_t index, const ComJobContext* ctx);        // mode 1
typedef uint32_t (*ComTaskBodyRange)(void* arg, int32_t start, int32_t end, const ComJobContext* ctx);  // mode 2
typedef void (*ComTaskFn)(void);

struct ComTaskEntry {
    ComTaskWrapper wrapper;
    ComTaskFn body;  // one of the three body types above, chosen by mode
    int32_t mode;    // 0 once, 1 per index, 2 whole range
};

#define COM_TASK_BODY(fn) reinterpret_cast<ComTaskFn>(fn)

enum { COM_POOL_MAX_WORKERS = 16, COM_POOL_SLOTS = 256, COM_POOL_LINKS = 1024 };

struct ComWorkerPoolConfig {
    int32_t workerCount;
    uint32_t cpuMask;
    uint32_t callerCpuMask;
    uint32_t callerParticipates;
    uint32_t bindEachWorker;
    uint32_t singleRange;
    int32_t timeoutMs;
    void* userData;
    void (*threadStart)(void* userData);
    void (*threadEnd)(void* userData);
};

struct ComPoolRange {
    int32_t start;  // claimed atomically
    int32_t end;
};

struct ComPoolJob;
struct ComPoolDepLink {
    ComPoolDepLink* next;
    ComPoolJob* job;
};

struct ComPoolJob {
    ComPoolJob* next;  // run queue; (ComPoolJob*)1 once the job left the queue
    uint32_t id;
    uint32_t status;
    int32_t references;
    int32_t depPending;  // dependencies not yet finished
    int32_t active;      // workers inside the job
    int32_t count;
    ComTaskWrapper wrapper;
    void* argument;
    ComPoolRange* ranges;
    ComPoolDepLink* dependents;  // (ComPoolDepLink*)1 once finished
    ComPoolDepLink* dependentsTail;
    int32_t prepared;
    ComPoolRange rangeStore[COM_POOL_MAX_WORKERS];
};

struct ComWorkerPool;
struct ComPoolThreadArg {
    ComWorkerPool* pool;
};

struct ComWorkerPool {
    ComWorkerPoolConfig requested;
    ComHeap* heap;
    uint32_t flags;  // bit 0 = started
    ComWorkerPoolConfig active;
    ComPoolJob slots[COM_POOL_SLOTS];
    ComPoolJob stopMarker;
    ComPoolJob* queueHead;
    ComPoolJob* queueTail;
    ComPoolDepLink* freeLinks;
    int32_t freeLinkCount;
    ComPoolDepLink links[COM_POOL_LINKS];
    int32_t threadCount;
    int32_t workerIndexCounter;
    int32_t freeSlots;
    uint32_t nextId;
    uint32_t submitted, taken, finished;
    int32_t recursion[COM_POOL_MAX_WORKERS];
    uintptr_t owner[COM_POOL_MAX_WORKERS];
    uint8_t cpuList[32];
    int32_t cpuListLength;
    ComMutex slotMutex, queueMutex, rangeMutex;
    ComCond workCond, doneCond;
    ComThread threads[COM_POOL_MAX_WORKERS];
    uintptr_t regThread[COM_POOL_MAX_WORKERS];
    int32_t regIndex[COM_POOL_MAX_WORKERS];
    int32_t startedThreads;
};

uint32_t ComWorkerPool_init(ComWorkerPool* pool, ComHeap* heap);
uint32_t ComWorkerPool_setDefaultConfig(ComWorkerPoolConfig* config);
uint32_t ComWorkerPool_getConfig(const ComWorkerPool* pool, ComWorkerPoolConfig* out);
uint32_t ComWorkerPool_start(ComWorkerPool* pool);
uint32_t ComWorkerPool_stop(ComWorkerPool* pool);
uint32_t ComWorkerPool_finalize(ComWorkerPool* pool);
int32_t ComWorkerPool_getWorkerCount(const ComWorkerPool* pool);
uint32_t ComParallelFor(ComWorkerPool* pool, const ComTaskEntry* entry, void* arg, int32_t count);
uint32_t ComWorkerPool_submit(ComWorkerPool* pool, const ComTaskEntry* entry, void* arg, int32_t count,
                              int32_t depCount, const uint32_t* depIds, uint32_t* outId);
uint32_t ComWorkerPool_submitDependent(ComWorkerPool* pool, const ComTaskEntry* entry, void* arg, int32_t depCount,
                                       const uint32_t* depIds, uint32_t* outId);
uint32_t ComWorkerPool_wait(ComWorkerPool* pool, int32_t n, const uint32_t* ids);
// After a failed wait: returns once no worker can run the job any more. A queued job no worker has
// entered is taken off the queue and finished without running (0x20000 in its status); a job being
// run, or being completed by its last worker, is waited for without a time limit, so that it has
// finished when the call returns (unless a stop abandoned it). References are left as they are.
uint32_t ComWorkerPool_settle(ComWorkerPool* pool, uint32_t id);
uint32_t ComWorkerPool_waitAll(ComWorkerPool* pool);
uint32_t ComWorkerPool_getJobStatus(ComWorkerPool* pool, uint32_t id, uint32_t flags, uint32_t* out);
uint32_t ComWorkerPool_addRef(ComWorkerPool* pool, uint32_t id);
uint32_t ComWorkerPool_release(ComWorkerPool* pool, uint32_t id);
uint32_t ComWorkerPool_query(ComWorkerPool* pool, const void* ignored, int32_t kind, uint64_t* out);
uint32_t ComWorkerPool_getSyncStorageSize(void);
// Called by a step of the library on the thread that is about to hand the step's jobs to `pool`
// (`step` names it: "analysis", "coarse alignment", "tracking", "level build", "block search"):
// runs the tests' step hook (ComWorkerPoolTesting.h) when one is set, and does nothing else.
void ComWorkerPool_enterStep(ComWorkerPool* pool, const char* step);

// Helpers for task entries: the standard wrapper loop and its binding rule.
// Claims indices from *counter below end; calls fn(arg, index, ctx) for each; ORs statuses.
uint32_t ComTask_runIndices(const ComJobContext* ctx, void* arg, int32_t* counter, int32_t end, uint32_t cpuMask,
                            uint32_t* bound, ComTaskBodyIndex fn);

#endif
