// Test access to the worker pool: a hook that runs on a pool thread after the last worker has
// left a job and before it completes the job, so that a test can hold the thread in that step; a
// hook that runs on the thread starting a pool on its way to block until its threads have
// registered, so that a test can let every pool thread register at either of two points; and a
// hook that runs when a step of the library is about to hand its jobs to a pool, so that a test
// can hold back that step alone. Not part of any library's exported interface.
#ifndef MOTION_COMMON_COM_WORKER_POOL_TESTING_H
#define MOTION_COMMON_COM_WORKER_POOL_TESTING_H

#include <stdint.h>

// Sets (or, with NULL, clears) the hook for every pool of the process; `id` is the job's id.
void ComWorkerPool_setCompletionHookForTest(void (*hook)(void* arg, uint32_t id), void* arg);

struct ComWorkerPool;

// The points of a start at which the registration hook runs, on the starting thread, once its
// short watch of the registration count has ended without every pool thread registered.
enum ComPoolRegistrationPoint {
    COM_POOL_REGISTRATION_BEFORE_LOCK = 0,  // just before the starter takes the pool's slot mutex
    COM_POOL_REGISTRATION_BEFORE_WAIT = 1,  // with the slot mutex held, before each wait on the done
                                            // condition (only while a pool thread has not registered)
};

// Sets (or, with NULL, clears) the hook for every pool of the process; `pool` is the pool being
// started, `point` a ComPoolRegistrationPoint.
void ComWorkerPool_setRegistrationHookForTest(void (*hook)(void* arg, const ComWorkerPool* pool, int32_t point),
                                              void* arg);

// Sets (or, with NULL, clears) the hook for every step of the process: it runs on the thread of
// the step, before the step's first job reaches `pool` (ComWorkerPool_enterStep names the steps).
void ComWorkerPool_setStepHookForTest(void (*hook)(void* arg, ComWorkerPool* pool, const char* step), void* arg);

#endif
