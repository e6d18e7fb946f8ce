// Locks, condition variables, threads and a count-down latch, as records with installed operations.
#ifndef MOTION_COMMON_COMSYNC_H
#define MOTION_COMMON_COMSYNC_H

#include <pthread.h>
#include <stdint.h>

#include "motion/common/ComHeap.h"

struct ComMutex;
typedef uint32_t (*ComMutexTryLockOp)(ComMutex* m, uint32_t* acquired);
typedef uint32_t (*ComMutexOp)(ComMutex* m);

struct ComMutex {
    ComHeap* heap;
    union {
        void* ptr;      // kind 0: the system mutex (heap storage)
        uint32_t word;  // kind 1: the spin-lock word
    } storage;
    ComMutexTryLockOp tryLock;
    ComMutexOp lock;
    ComMutexOp unlock;
    ComMutexOp destroy;  // kind 0 only
};

enum { COM_MUTEX_RECURSIVE = 0, COM_MUTEX_SPIN = 1 };

uint32_t ComMutex_construct(ComMutex* m, ComHeap* heap);
uint32_t ComMutex_create(ComMutex* m, int32_t kind);
uint32_t ComMutex_lock(ComMutex* m);
uint32_t ComMutex_unlock(ComMutex* m);
uint32_t ComMutex_tryLock(ComMutex* m, uint32_t* acquired);
uint32_t ComMutex_close(ComMutex* m);
uint32_t ComMutex_destroy(ComMutex* m);
uint32_t ComMutex_getSize(int32_t kind);

struct ComCond;
typedef uint32_t (*ComCondOp)(ComCond* c);
typedef uint32_t (*ComCondTimedOp)(ComCond* c, int32_t ms);

struct ComCond {
    ComHeap* heap;
    void* storage;  // the system condition variable (heap storage)
    ComMutex* mutex;
    ComCondOp wait;
    ComCondTimedOp timedWait;
    ComCondOp signal;
    ComCondOp broadcast;
    ComCondOp destroy;
};

uint32_t ComCond_construct(ComCond* c, ComHeap* heap);
uint32_t ComCond_create(ComCond* c, ComMutex* mutex);
uint32_t ComCond_wait(ComCond* c);
uint32_t ComCond_timedWait(ComCond* c, int32_t ms);
uint32_t ComCond_signal(ComCond* c);
uint32_t ComCond_broadcast(ComCond* c);
uint32_t ComCond_close(ComCond* c);
uint32_t ComCond_destroy(ComCond* c);
uint32_t ComCond_getSize(void);

// Computes the absolute monotonic deadline now + ms (negative ms count as 0), normalised.
void ComCond_deadline(int64_t nowSec, int64_t nowNsec, int32_t ms, int64_t* sec, int64_t* nsec);

struct ComThread;
typedef uint32_t (*ComThreadFn)(void* arg);
typedef uint32_t (*ComThreadJoinOp)(ComThread* t, uint32_t* result);

struct ComThread {
    ComHeap* heap;
    ComThreadJoinOp join;  // installed while a thread runs
    pthread_t handle;
    uint32_t result;
    ComThreadFn fn;
    void* arg;
};

uint32_t ComThread_construct(ComThread* t, ComHeap* heap);
uint32_t ComThread_create(ComThread* t, ComThreadFn fn, void* arg);
uint32_t ComThread_join(ComThread* t);
uint32_t ComThread_destroy(ComThread* t);
uint32_t ComThread_release(ComThread* t);
uintptr_t ComThread_self(void);
uint32_t ComThread_getSize(void);

struct ComLatch {
    ComHeap* heap;
    int32_t count;
    ComMutex mutex;
    ComCond cond;
};

uint32_t ComLatch_construct(ComLatch* l, ComHeap* heap);
uint32_t ComLatch_init(ComLatch* l, int32_t count);
uint32_t ComLatch_countDown(ComLatch* l);
uint32_t ComLatch_wait(ComLatch* l);
uint32_t ComLatch_timedWait(ComLatch* l, int32_t ms);
uint32_t ComLatch_getCount(ComLatch* l, int32_t* out);
uint32_t ComLatch_reset(ComLatch* l);
uint32_t ComLatch_destroy(ComLatch* l);
uint32_t ComLatch_getSyncStorageSize(void);

// Monotonic raw clock in nanoseconds, 0 when it cannot be read.
int64_t ComTime_nowNs(void);

#endif
