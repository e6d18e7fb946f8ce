// Bounded blocking queue and task groups (own threads, or jobs on a ComWorkerPool).
#ifndef MOTION_COMMON_COMTASKGROUP_H
#define MOTION_COMMON_COMTASKGROUP_H

#include <stdint.h>

#include "motion/common/ComHeap.h"
#include "motion/common/ComSync.h"
#include "motion/common/ComWorkerPool.h"

struct ComQueueCell {
    void* item;
    ComQueueCell* next;
};

struct ComBlockingQueue {
    ComHeap* heap;
    int32_t capacity;
    ComQueueCell* cells;  // capacity + 2 cells
    ComQueueCell* head;   // consumer side: always a dummy
    ComQueueCell* tail;   // producer side
    int32_t count;        // atomic
    int32_t nextCell;     // next cell to use, 0 .. capacity + 1
    ComMutex producerLock;
    ComMutex consumerLock;
    ComCond notFull;   // on the producer lock
    ComCond notEmpty;  // on the consumer lock
};

uint32_t ComBlockingQueue_construct(ComBlockingQueue* q, ComHeap* heap);
uint32_t ComBlockingQueue_init(ComBlockingQueue* q, int32_t capacity);
uint32_t ComBlockingQueue_destroy(ComBlockingQueue* q);
uint32_t ComBlockingQueue_reset(ComBlockingQueue* q);
int32_t ComBlockingQueue_getCapacity(const ComBlockingQueue* q);
int32_t ComBlockingQueue_getCount(const ComBlockingQueue* q);
uint32_t ComBlockingQueue_getSize(int32_t capacity);
int32_t ComBlockingQueue_push(ComBlockingQueue* q, void* item);
int32_t ComBlockingQueue_tryPush(ComBlockingQueue* q, void* item);
int32_t ComBlockingQueue_pushFor(ComBlockingQueue* q, void* item, int32_t ms);
void* ComBlockingQueue_pop(ComBlockingQueue* q);
void* ComBlockingQueue_tryPop(ComBlockingQueue* q);
void* ComBlockingQueue_popFor(ComBlockingQueue* q, int32_t ms);

typedef uint32_t (*ComTaskFunction)(void* argumentCopy);
typedef uint32_t (*ComTaskRangeFunction)(void* argument, int32_t index, int32_t count);

// A thread-mode job: one heap block holding the result, the function and the argument copy.
struct ComTaskJob {
    uint32_t result;
    ComTaskFunction function;
    // argument bytes follow at offset 16
};

struct ComTaskPoolEntry {
    ComTaskFunction function;
    void* argumentCopy;
    uint32_t inlineResult;  // result of a job that ran on the caller because the pool was stopped
    int32_t ranInline;
};

struct ComTaskPoolRecord {
    ComWorkerPool* pool;
    int32_t capacity;
    int32_t used;  // atomic
    ComTaskPoolEntry* entries;
    uint32_t* ids;
};

struct ComTaskGroup {
    ComHeap* heap;
    int32_t threadCount;
    uint32_t callerParticipates;
    uint32_t bindThreads;
    uint32_t cpuMask;
    uint32_t callerCpuMask;
    ComWorkerPool* pool;
    int32_t cancelled;  // atomic
    int32_t maxThreads;
    int32_t threadsStarted;
    int32_t activeThreads;  // atomic
    int32_t pending;        // atomic
    int32_t queueCapacity;
    ComBlockingQueue posted;
    ComBlockingQueue done;
    ComThread* threads;
    uint8_t cpuList[32];
    int32_t cpuListLength;
    uint32_t rangeStatus;  // atomic
    ComTaskRangeFunction rangeFunction;
    void* rangeArgument;
    int32_t rangeIndex;  // atomic
    int32_t rangeCount;
    ComTaskPoolRecord* poolRecord;
};

uint32_t ComTaskGroup_construct(ComTaskGroup* g, ComHeap* heap);
uint32_t ComTaskGroup_init(ComTaskGroup* g, int32_t maxThreads, int32_t queueCapacity);
uint32_t ComTaskGroup_run(ComTaskGroup* g, ComTaskFunction fn, const void* arg, uint32_t size);
uint32_t ComTaskGroup_wait(ComTaskGroup* g);
uint32_t ComTaskGroup_join(ComTaskGroup* g, uint32_t* results);
// After a failed wait or join (pool mode, whose waits are bounded): every job the wait left is taken
// back from the pool (it never runs) or, when it has begun, waited for without a time limit; its
// result is dropped, its id released and its argument copy freed. Nothing to do in thread mode.
uint32_t ComTaskGroup_settle(ComTaskGroup* g);
uint32_t ComTaskGroup_runRange(ComTaskGroup* g, ComTaskRangeFunction fn, void* arg, int32_t count, uint32_t* out);
uint32_t ComTaskGroup_cancel(ComTaskGroup* g);
uint32_t ComTaskGroup_destroy(ComTaskGroup* g);
uint32_t ComTaskGroup_reset(ComTaskGroup* g);
uint32_t ComTaskGroup_spawnWorkers(ComTaskGroup* g, ComTaskJob* job);
ComTaskJob* ComTaskGroup_allocJob(ComTaskGroup* g, ComTaskFunction fn, const void* arg, uint32_t size);
ComTaskJob* ComTaskGroup_newJob(ComTaskGroup* g, ComTaskFunction fn, uint32_t size);
uint32_t ComTaskGroup_freeJob(ComTaskGroup* g, ComTaskJob* job);
int32_t ComTaskGroup_postJob(ComTaskGroup* g, ComTaskJob* job);
int32_t ComTaskGroup_postJobTimed(ComTaskGroup* g, ComTaskJob* job, int32_t ms);
int32_t ComTaskGroup_tryPostJob(ComTaskGroup* g, ComTaskJob* job);
ComTaskJob* ComTaskGroup_takeDone(ComTaskGroup* g);
ComTaskJob* ComTaskGroup_takeDoneTimed(ComTaskGroup* g, int32_t ms);
ComTaskJob* ComTaskGroup_tryTakeDone(ComTaskGroup* g);
int32_t ComTaskGroup_getPendingCount(const ComTaskGroup* g);
int32_t ComTaskGroup_getQueuedCount(const ComTaskGroup* g);
int32_t ComTaskGroup_getDoneCount(const ComTaskGroup* g);
int32_t ComTaskGroup_getWorkerCount(const ComTaskGroup* g);
uint32_t ComTaskGroup_getStorageSize(int32_t threads, int32_t queueCapacity, int32_t argSize, int32_t jobs);
void* ComTaskGroup_jobArgument(ComTaskJob* job);

#endif
